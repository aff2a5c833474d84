// The picture header reader: [u32 wanted picture id][64 header bytes].
#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"
#include "platform/msg.h"
#include "storage/card/stg_snapshot.h"
#include "storage/card/stm_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (msg_set_debug_level(STM_LOG_MODULE, 99), true);
    (void)quiet;
    if (size < 4 + STM_PIC_HEADER_SIZE)
        return 0;
    pic_header h;
    stm_parse_pic_header(data + 4, get_be32(data), &h);
    return 0;
}
