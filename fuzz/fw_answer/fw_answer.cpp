// What the firmware download takes from outside: the first byte picks the
// input. 0: the answer head as it grows (every prefix is checked, as the
// download does after each read), then its status; 1: an announced URL;
// 2: a 147 answer payload.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/cloud_upgrade.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t len = size - 1;
    switch (data[0] % 3) {
    case 0: {
        int head = 0, length = 0;
        for (size_t n = 0; n <= len; n += 256)
            if (cloud_fw_head_check(text, n, &head, &length) != 0)
                break;
        cloud_fw_head_check(text, len, &head, &length);
        cloud_fw_head_status(text, len);
        if (length > 0)
            cloud_fw_progress(length, static_cast<int>(len % (static_cast<size_t>(length) + 2)));
        break;
    }
    case 1: {
        std::string url(text, len);
        int https = 0, port = 0;
        char host[256], path[256];
        cloud_fw_url_split(url.c_str(), &https, host, path, &port);
        break;
    }
    default:
        cloud_upgrade_res_cb(MSG_FW_RESULT, len ? text : nullptr, static_cast<uint32_t>(len));
        break;
    }
    return 0;
}
