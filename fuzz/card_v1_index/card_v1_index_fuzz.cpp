// The older layout's index-file readers: [mode byte][file image].
//   mode 0: an index file (partition record, numbers checked against the
//           image, then the rebuild of file records and ranges from the
//           entries, and the block validation);
//   mode 1: a predecessor index (validity check and conversion);
//   mode 2: backup header, block-info records and file records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "storage/card/stm_v1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0] % 3;
    const uint8_t *img = data + 1;
    const size_t len = size - 1;
    if (mode == 0) {
        if (len < STM_PARTITION_SIZE)
            return 0;
        partition_info p;
        stm_partition_from_card(img, &p);
        if (stm_v1_partition_sane(&p, len) != 0)
            return 0;
        // Numbers that passed fit the image.
        if ((uint64_t)p.data_entry_offset + 80ull * p.total_event_entries > len)
            __builtin_trap();
        std::vector<stm_file_info> files(p.data_file_num);
        stm_index_block b;
        if (stm_index_block_init(&b, 0, p.data_file_num, p.total_event_entries) != 0)
            return 0;
        if (stm_v1_rebuild(&p, img + p.data_entry_offset, p.total_event_entries, files.data(), &b) == 0) {
            for (uint32_t f = 0; f < b.data_file_num; f++)
                // positions run 0..ring-1: an end on the last slot wraps to 0
                if (b.range[f].first_pos >= b.block_entry_num || b.range[f].next_pos >= b.block_entry_num)
                    __builtin_trap();
            int valid = 0;
            uint32_t o = 0, n = 0;
            stm_index_blocks_validate(&b, 1, &valid, &o, &n);
            if (valid && (o >= b.data_file_num || n >= b.data_file_num))
                __builtin_trap();
        }
        stm_index_block_free(&b);
    } else if (mode == 1) {
        stm_pred_index_valid(img, len);
        uint8_t *out = nullptr;
        size_t out_size = 0;
        if (stm_pred_convert(img, len, 1, 1, &out, &out_size) == 0) {
            partition_info p;
            stm_partition_from_card(out, &p);
            if (out_size != 2048 + 80ull * p.total_event_entries || stm_partition_check_crc(&p) != 0)
                __builtin_trap();
            free(out);
        }
    } else {
        if (len >= STM_V1_BACKUP_HDR_SIZE) {
            sys_info h;
            stm_v1_backup_header_parse(img, &h);
        }
        for (size_t off = 0; off + STM_V1_BLOCK_INFO_SIZE <= len && off < 4096; off += STM_V1_BLOCK_INFO_SIZE) {
            stm_block_info bi;
            stm_block_info_from_card(img + off, &bi);
            stm_block_info_check(&bi, 0, (int)(off / STM_V1_BLOCK_INFO_SIZE));
        }
        for (size_t off = 0; off + STM_V1_FILE_INFO_SIZE <= len && off < 4096; off += STM_V1_FILE_INFO_SIZE) {
            stm_file_info fi;
            stm_file_info_from_card(img + off, &fi);
            stm_file_info_check_crc(&fi);
        }
    }
    return 0;
}
