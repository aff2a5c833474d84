// STM, the storage manager's file layer as far as the current layout uses
// it: the module init and deinit (semaphores, write credential, MP4 writer
// context), the format entry, the card add and remove entries of the older
// layout, and the event id text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "storage/card/stm_disk_table.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct stm_module_param {
    uint32_t types_mask;        // bit n: storage type n is written by this module
    uint32_t reserved;
    const char *name;
} stm_module_param;

int stm_module_init(const stm_module_param *p);
int stm_module_deinit(void);
// Only disk 1; posts a format to the disk manager. 0 also while formatting.
int stm_format_disk(uint32_t disk_id);
// Card add and remove of the older layout.
int stm_add_disk(stm_disk *d);
int stm_delete_disk(int disk_id);
// "%04d%05d%05d" of disk id, file id and entry id.
int stm_get_id_str_from_event(uint32_t disk_id, uint32_t file_id, uint32_t entry_id, char *buf, size_t size);

#ifdef __cplusplus
}
#endif
