// The current layout of the recording store on the card: the card header
// "sys.bin", the index file "sys01.bin" and its backup "sys01b.bin", the data
// files and the picture store files, and the routines that create, load,
// check, repair and update them. Paths are those of the mounted card,
// "/tmp/mnt/harddisk_1", under the camera root.
//
// The index routines run on the disk-manager and record threads; callers hold
// the disk reference around them.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "storage/card/stm_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STM_MOUNT_DIR "/tmp/mnt/harddisk_1"
#define STM_CARD_DEV "/dev/mmcblk0"
#define STM_SYS_BIN "sys.bin"
#define STM_SYS00_BIN "sys00.bin"
#define STM_DATA_ENTRY_OFFSET 2048u
// The current layout names its files with "zt"; the brand's data-file prefix
// names only files of the older layout.
#define STM_FILE_PREFIX "zt"

// One row of the storage-type parameters.
typedef struct stm_type_param {
    uint32_t entry_size;
    uint32_t data_file_size;
    uint32_t file_count;
    uint32_t min_event_size;
    uint32_t event_overlay_factor;
    uint32_t event_cache_wr_intv;
    uint32_t event_min_duration;
    const char *ext;
    uint32_t ratio;
    uint8_t backup;
    uint8_t general_event_table;
} stm_type_param;
// The row of a storage type 0 .. 3 (built-in values until the store loads
// its settings), NULL for another type.
stm_type_param *stm_get_type_param(int type);

// Filled from the partition once "sys01.bin" passes its check.
typedef struct stm_index_info {
    int initialised;
    uint32_t entry_size;
    uint32_t data_entry_offset;
    uint32_t data_file_num;
    uint32_t max_entries_per_file;
    uint32_t data_file_size;
    uint32_t total_event_entries;
    uint32_t pic_file_num;
    uint64_t total;
    uint64_t capacity;
    int32_t overlap_status;
    uint32_t overlap_time;
} stm_index_info;
stm_index_info *stm_get_index_info(void);
// Fills the index information from a partition (and marks it set).
void stm_set_index_info(const partition_info *p);
void stm_clear_index_info(void);

// The mapped path of a file in the card's root.
int stm_card_path(const char *name, char *out, size_t size);

// Card header. `rest` receives the bytes behind the 124-byte header when the
// card says the header file is longer; a file longer than 124 + rest_size is
// refused.
int SysBin_Load(sys_info *out, void *rest, size_t rest_size);
int SysBin_Write(const sys_info *hdr);
int SysBin_Create(void);
int SysBin_Check(void);
// The same, giving the header it checked.
int SysBin_CheckInto(sys_info *out);
// Holds a header the calling thread just loaded for a run of checks: until
// released (NULL), its SysBin_Load calls without a `rest` buffer answer the
// held header instead of opening the card's file again (each open makes the
// FUSE driver scan the card's directory). A header write ends the hold for
// every thread.
void stm_hold_header(const sys_info *hdr);
void SysBin_Show(void);
int stg_card_is_v1_layout(void);
// Parses a header file's bytes (what SysBin_Load read): 0, or -1 when the
// size does not match the length field or the header is short.
int stm_parse_sys_bin(const uint8_t *data, size_t size, sys_info *out);

uint64_t get_disk_total_space(void);

int Sys01Part_LayoutInit(partition_info *out);
// The same from an explicit card size and type row (no device involved).
int stm_layout_compute(uint64_t total, const stm_type_param *row, partition_info *out, uint64_t *reserve_out);
int Sys01Part_Create(int which, const partition_info *p);
int Sys01Part_Load(int which, partition_info *out);
// The same from `fd`, an index file `which` the caller opened and has not
// read yet (the partition is its first access; later reads go forward).
int Sys01Part_LoadFd(int fd, int which, partition_info *out);
int Sys01Part_Check(void);
int Sys01Part_Update(int fd, partition_info *p);
void Sys01Part_Show(int which);
// Reads a partition record of `partition_len` bytes (as the header says)
// from the start of an index file image of `file_size` bytes; checks its
// CRC when the length is the current one, and its numbers against each other
// and the file size. 0 or -1.
int stm_parse_partition(const uint8_t *data, size_t size, uint32_t partition_len, uint64_t file_size,
                        partition_info *out);
// 0 when a partition's numbers fit each other and an index file of that size.
int stm_partition_sane(const partition_info *p, uint64_t file_size);

int Sys01Index_Open(int which, int flags);
int Sys01Index_Write(int fd, uint32_t position, event_entry *entry);
// Slot reads. Sys01Index_Read may come from anywhere in the file (it reads
// through a descriptor opened again for the one read); Sys01Index_ReadForward
// reads `fd` itself, for a walk that only ever moves on to later slots on a
// descriptor it opened, and saves the FUSE driver a directory scan per read.
int Sys01Index_Read(int fd, uint32_t position, uint32_t count, event_entry *out);
int Sys01Index_ReadForward(int fd, uint32_t position, uint32_t count, event_entry *out);
int Sys01Index_Clean(int which, uint32_t position, uint32_t count);
int Sys01Index_CheckCRC(int which);
int Sys01Index_Check(void);
// Reads and checks one card-order slot: 1 blank, 0 written and CRC good,
// -1 CRC bad.
int stm_parse_event_slot(const uint8_t card[STM_EVENT_ENTRY_SIZE], event_entry *out);

int file_recovery(const char *target, const char *source);
int get_mp4_filepath(int file_id, char *out, size_t size);
int get_next_mp4_file(int curr_id, int file_count, int wrap, char *out, size_t size);

// Writes the whole buffer, retrying short writes and interruptions; returns
// the bytes written, or the error when a write fails before any.
ssize_t stm_write_all(int fd, const void *buf, size_t len);

// Chunk reader over an open data file.
typedef struct stm_chunk_reader {
    int fd;
    uint64_t pos;           // file position it keeps
    uint64_t file_size;
    uint32_t chunk_len;
    uint8_t *buf;           // chunk_len bytes
    uint32_t got;           // bytes of the last piece
    int end;                // set with the last piece
} stm_chunk_reader;
// 0 a piece, -5 the last piece, -1 a failed read.
int stm_chunk_read(stm_chunk_reader *r);

#ifdef __cplusplus
}
#endif
