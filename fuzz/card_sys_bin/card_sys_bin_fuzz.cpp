// The card header reader over the bytes of a "sys.bin".
#include <cstddef>
#include <cstdint>

#include "storage/card/stg_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    sys_info s;
    if (stm_parse_sys_bin(data, size, &s) == 0) {
        uint8_t img[STM_SYS_INFO_SIZE];
        stm_sys_info_to_card(&s, img);
    }
    return 0;
}
