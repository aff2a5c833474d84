// The storage settings as the store reads them: the disk sections
// "/harddisk_manage/harddisk_N", the per-type space sections, the loop
// switch of "/harddisk_manage/harddisk", this device's MAC and the main
// video stream. Read on the "disk_manager" thread and at storage start.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "storage/card/stg_layout.h"
#include "storage/card/stm_disk_table.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HARDDISK_PATH "/harddisk_manage/harddisk"
#define HARDDISK_DISK_PATH "/harddisk_manage/harddisk_"

// "/harddisk_manage/harddisk_N", 548 bytes.
typedef struct __attribute__((packed)) HarddiskManageDisk {
    uint32_t type;              // 0 local, 1 remote
    char host[9];               // texts with their terminator
    char path[257];
    char mnt[257];
    char username[9];
    char password[9];
    uint8_t reserved[3];
} HarddiskManageDisk;

// "/harddisk_manage/video" and the other storage types, 24 bytes.
typedef struct __attribute__((packed)) HarddiskManageType {
    uint32_t ratio;
    uint32_t data_file_size;
    uint32_t min_event_size;
    uint32_t event_overlay_factor;
    uint32_t event_cache_wr_intv;
    uint32_t event_min_duration;
} HarddiskManageType;

// Copies the configured texts of disk `n` into the disk object and sets its
// id; `changed` (or NULL) tells whether they differ from before. 0, or -1
// for a disk that is not local or lacks its path or mount directory.
int ds_read_disk_info(stm_disk *d, int n, int *changed);
// The disk number (1 or 2) of the first local disk section whose path is
// `path`; -1 when none.
int stm_disk_id_by_path(const char *path);
// A disk section's path: the part of the value up to its terminator.
int stm_disk_config_path(int n, char *out, size_t size);
// Reads "/harddisk_manage/<type name>" into the type's row (type 0..3).
int ds_read_partition_spec(stm_type_param *row, int type);
// Reads the loop switch into the disk table.
int ds_load_common_config(void);
int ds_read_mac(uint8_t *buf, size_t size);
// The 16-bit word at 2 and the byte at 48 of "/video/main".
int ds_read_video_cfg(uint16_t *a, uint8_t *b);

#ifdef __cplusplus
}
static_assert(sizeof(HarddiskManageDisk) == 548, "harddisk_N");
static_assert(sizeof(HarddiskManageType) == 24, "storage type section");
#endif
