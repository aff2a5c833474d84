// The image walks past the signature: header, HwID list, embedded header,
// changed parts and extension blocks of a crafted image, with the signature
// taken as valid; and the web upload's pre-check on the first bytes of an
// upload. Input: [u16 device uboot_len][u8 flags][image bytes]; flags bit 0
// the pre-check flag of the image check, bit 1 the upload's pre-check
// instead (bits 2..7 how many of the bytes have arrived, in eighths, 0 all).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/webapi/uhttpd.h"
#include "devmgmt/fw_check.h"
#include "devmgmt/upgrade.h"

namespace {
int accept_all(uint8_t *, size_t, int, size_t)
{
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    fw_check_set_signature_hook(accept_all);
    origin_info id{};
    id.uboot_len = uint32_t(data[0]) << 8 | data[1];
    id.zthead_len = 232;
    std::memcpy(id.hw_id, "ORVAC100\0\0\0\0\0\0\0\1", 16);
    int precheck = data[2] & 1;
    // An exact-size copy: a read past the image is a read past the heap block.
    std::vector<uint8_t> img(data + 3, data + size);
    if (data[2] & 2) {
        size_t eighths = data[2] >> 2 & 7;
        http_context ctx{};
        ctx.content_length = int64_t(img.size());
        ctx.body_have = eighths ? img.size() * eighths / 8 : img.size();
        std::vector<char> got(img.begin(), img.begin() + ptrdiff_t(ctx.body_have));
        ctx.content_buf = got.empty() ? nullptr : got.data();
        precheck_firmware_required_size(&ctx);
        precheck_firmware(&ctx);
        return 0;
    }
    fw_decision d;
    if (check_firmware(img.data(), img.size(), &id, precheck, &d) == 0 && d.isp_entry) {
        if (d.isp_entry < img.data() || d.isp_entry + d.isp_entry_len > img.data() + img.size())
            __builtin_trap();
    }
    return 0;
}
