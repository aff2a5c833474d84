// The partition reader: [u32 partition length as the header says][u64 index
// file size][record bytes].
#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"
#include "storage/card/stg_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 12)
        return 0;
    uint32_t len = get_be32(data);
    uint64_t file_size = get_be64(data + 4);
    partition_info p;
    if (stm_parse_partition(data + 12, size - 12, len, file_size, &p) == 0) {
        // Numbers that passed must size an index file that exists.
        if ((uint64_t)p.data_entry_offset + 80ull * p.total_event_entries > file_size)
            __builtin_trap();
    }
    return 0;
}
