// The ISP header reader over any bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "devmgmt/isp_loader.h"

// Parses any bytes as an ISP header and, when the declared data fits behind it, runs the MD5 check
// over that data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> b(data, data + size);
    IspHeader h;
    if (isp_header_parse(b.data(), b.size(), &h) == 0) {
        if (std::strlen(h.dev_name) > ISP_DEV_NAME_LEN || std::strlen(h.sw_version) > ISP_SW_VERSION_LEN)
            __builtin_trap();
        if (h.data_len <= b.size() - ISP_HEADER_LEN)
            isp_data_md5_ok(&h, b.data() + ISP_HEADER_LEN, h.data_len);
    } else if (size >= ISP_HEADER_LEN) {
        // Only input shorter than the header may be refused.
        __builtin_trap();
    }
    return 0;
}
