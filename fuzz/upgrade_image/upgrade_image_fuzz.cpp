// The image walks past the signature: header, HwID list, embedded header,
// changed parts and extension blocks of a crafted image, with the signature
// taken as valid. Input: [u16 device uboot_len][u8 flags][image bytes].
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "devmgmt/fw_check.h"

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
    fw_decision d;
    if (check_firmware(img.data(), img.size(), &id, precheck, &d) == 0 && d.isp_entry) {
        if (d.isp_entry < img.data() || d.isp_entry + d.isp_entry_len > img.data() + img.size())
            __builtin_trap();
    }
    return 0;
}
