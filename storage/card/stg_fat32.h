// The card's FAT32 file system, written directly onto the card device
// together with the root-directory entries and cluster chains of every MP4
// data file and picture store file, each one contiguous run of its final
// size. Only metadata is written; the files' contents never are.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "storage/card/stm_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// `device` is a system path ("/dev/mmcblk0"), mapped under the camera root.
int do_format_with_create_data_file(const char *device, const partition_info *p);

// Writes the whole buffer, retrying after interruptions; a write that
// returns fewer bytes logs "[STM]short write." and ends it. Returns the bytes
// written.
ssize_t xwrite(int fd, const void *buf, size_t len);

// The numbers the writer chose, for its callers' logs and for tests.
typedef struct stm_fat32_geometry {
    uint32_t sector_size;
    uint32_t total_sectors;
    uint32_t fat_sectors;       // per FAT
    uint32_t clusters;          // data clusters, numbered 2 .. clusters + 1
    uint32_t root_clusters;
    uint32_t next_free;         // first cluster after the last file
} stm_fat32_geometry;
// 0 when the device's sector size gives a usable volume (1 .. 4096 bytes and
// a 64-sector cluster of at most 32 KiB), -1 with the reason logged.
int stm_fat32_check_sector_size(uint32_t sector_size);
// Sizes of a FAT32 volume of `total_sectors` sectors of `sector_size` bytes
// (64 reserved sectors, 2 FATs, 64 sectors a cluster). 0 or -1.
int stm_fat32_plan(uint64_t total_sectors, uint32_t sector_size, stm_fat32_geometry *out);
// The last format's numbers.
const stm_fat32_geometry *stm_fat32_last(void);

// File names the format gives data file and picture file `i`.
int stm_fat32_long_name(int pic, uint32_t i, char *out, size_t size);
// The 11-byte short name (8 + 3, blank-padded, upper case).
void stm_fat32_short_name(int pic, uint32_t i, uint8_t out[11]);
uint8_t stm_fat32_lfn_checksum(const uint8_t short_name[11]);

#ifdef __cplusplus
}
#endif
