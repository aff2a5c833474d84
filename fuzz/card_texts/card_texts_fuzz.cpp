// Text parsers of the card code: the first byte chooses the kernel version
// text, the card registers (CID and CSD), the "format_hd" disk text or the
// console's dash-separated numbers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <time.h>

#include "storage/card/stg_console.h"
#include "storage/card/stm_disk.h"
#include "storage/storage_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const char *t = reinterpret_cast<const char *>(data + 1);
    const size_t n = size - 1;
    std::string z(t, n);
    switch (data[0] % 4) {
    case 0: {
        struct tm tm;
        stm_parse_kernel_version(t, n, &tm);
        break;
    }
    case 1:
        stm_parse_cid(t, n);
        stm_parse_csd_wp(t, n);
        break;
    case 2: {
        int64_t v;
        stm_parse_disk_text(z.c_str(), &v);
        break;
    }
    default: {
        int64_t v[6];
        stg_parse_dash_ints(z.c_str(), 1 + (int)(data[0] / 4 % 6), v);
        break;
    }
    }
    return 0;
}
