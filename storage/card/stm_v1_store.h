// The older card layout on the card: index-file paths and creation, the
// card header with its two-phase update, checks and repair of the index
// copies, the predecessor conversion, the rebuild of file records and blocks
// at card add, the disk-wide searches, the card's add and removal, and the
// data-sync thread "datasync".
//
// The card-wide steps run under storage semaphore 0; the per-disk tables
// below have one mutex (g_v1_lock, taken by the accessors), which ranks
// after semaphore 0 and before the entry-cache locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "storage/card/stm_disk_table.h"
#include "storage/card/stm_v1.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { STM_SYS_PSEUDO_TYPE = 255 };
// Storage exceptions of the older layout.
enum {
    STM_EXC_V1_NO_INDEX_LEFT = 200,
    STM_EXC_V1_PARTITION = 201,
    STM_EXC_V1_ENTRIES = 202,
    STM_EXC_V1_SYS00_MISSING = 205,
    STM_EXC_V1_HEADER = 206,
    STM_EXC_V1_HEADER_RO = 224,
};

int get_binary_index_file_path(int disk, int type, char *buf, size_t size);
int get_backup_binary_index_file_path(int disk, int type, char *buf, size_t size);
// Creates dir/name through a hidden name and a rename; dir is a device
// path (mapped under the camera root). 0 or -1.
int create_invisible_file(const char *dir, const char *name);
// Writes the type's partition of the disk and its blank entries; `path` is
// a device path. 0 or -1.
int _padding_index_file(int disk, const char *path, int type);
// Creates the store of the older layout on the disk: the index files of
// every type with index blocks (one worker a type, from the disk's
// partitions), then "sys00.bin" from `dev` (the device's default header when
// NULL) with the factory MAC. 0 or -1.
int create_binary_index_file(int disk, int unused, const sys_info *dev);

int read_sys_info_binary(const char *dir, int disk, sys_info *out);
int write_sys_info(const char *dir, int disk, const sys_info *h);
int write_sys_info_b(int disk, const sys_info *h);
int check_sys_info_b(int disk);
// Header load: recovery from the backup, read, copyright, access rules;
// sets the disk's mode (1 writable, 0 read-only). 0 or -1.
int load_sys_info(int disk, int backend);
int change_and_rewrite_sys_info(int disk);

int _check_binary_index_file(int disk, int type, int no_reopen);
int check_binary_index_file(int disk, int type, int no_reopen);
int _check_binary_index_data(int disk, const char *path, int type);
int check_binary_index_data(int disk, int type, int no_repair, int reopen);
int index_file_transform(int disk);
int read_partition_info_binary(int disk, const char *path, int type, partition_info *out);
int calc_file_info_and_index_block_by_event_entry(int disk, int flag);

// The rebuilt tables of a disk and type (NULL when none).
stm_file_info *get_file_info_entry(int disk, int type, uint32_t file_id);
// A copy of the type's block (ranges malloc'ed; free with
// stm_index_block_free). 0 or -1.
int stm_v1_get_block(int disk, int type, stm_index_block *out);
// Takes the next slot of data file `file_id` in the type's block (the
// update of the index block for a new entry): its ring position, or -1.
int64_t stm_v1_block_add(int disk, int type, uint32_t file_id);

// Face-gallery blocks (kind 5): the video type has stm_kind_blocks(video, 5)
// of them when the kind table enables kind 5 (never with the built-in one),
// each a ring of 200 slots (stm_gallery.h). In the index file they follow
// the type's ring: block n's slots are total_event_entries + n x 200 onward.
uint32_t stm_gallery_block_count(int type);
uint32_t stm_gallery_slots(int type);
// Copies of the disk's rebuilt gallery blocks (free with
// stm_gallery_blocks_free). 0, or -1 when the type has none.
int stm_v1_get_gallery_blocks(int disk, int type, stm_index_block **out, uint32_t *count);
void stm_gallery_blocks_free(stm_index_block *blocks, uint32_t count);
// Takes the next slot of the face's gallery block (the face's own, else a
// free one now given to it) for data file `file_id`: the slot number in the
// entry area, or -1.
int64_t stm_v1_gallery_add(int disk, int type, uint32_t face_id, uint32_t file_id);

// Whole-disk search of one type into the table (paging by the table's
// fields). 0 or -1.
int search_events_on_disk_binary(int fd, int disk, int type, const stm_time_range *range, const stm_mask128 *mask,
                                 stm_event_table *table);
int search_starttime_on_disk_binary(int disk, int type, uint32_t *out);
int search_endtime_on_disk_binary(int unused, int disk, int type, uint32_t *out);

// Request of search_event_on_all_disks.
typedef struct stm_search_req {
    uint32_t disk;          // 1, 2 or 255 for all
    uint64_t mask[2];       // event types 0..63, 64..127
    uint32_t start;
    uint32_t end;
    uint32_t page;          // page number, with page_size > 0
    uint32_t page_size;     // 0: no paging
    uint32_t reverse;
    uint32_t type;          // storage type (the media kind's)
} stm_search_req;

// The month calendar: bitmap of the days start..end (one month). 0 or -1.
int stm_get_calendar(uint32_t start, uint32_t end, int type, uint32_t *bitmap);

// Data file path by id: the first entry of the data directory whose name
// holds the short name. 0 or -1.
int get_filepath_by_id(uint32_t file_id, int type, const char *dir, char *buf, size_t size);
int stm_v1_data_prefix(char *out, size_t size);
// Seconds into data file `file_id` at which time t is found.
int stm_v1_seek_seconds(int disk, uint32_t file_id, uint32_t t);

// The older layout's part of a card add (header, conversion, index checks
// and repair, rebuild) and of its removal. 0 or -1.
int stm_v1_add_disk_card(stm_disk *d);
int stm_v1_delete_disk(int disk);

// Data sync.
// Blocks SIGRTMIN+6 and +7 in the calling thread; main runs it before any
// thread starts, so every thread inherits the mask.
void stm_block_data_sync_signals(void);
int init_write_data_sync_signals(void);
void cancel_write_data_sync_signals(void);
void stm_wake_data_sync(void);
// Sync passes (disks synced) and signals handled so far (tests).
uint32_t stm_data_sync_passes(void);
uint32_t stm_data_sync_signals(void);
// Runs one sync of every listed disk as the thread does (tests).
void stm_data_sync_all(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- index writes

// Writes the partition in card order at offset 0 unless the stored record
// differs only in the free space, cur_file_id, the two file_in_use words and
// the CRC. 1 skipped, 0 written, -1 failed.
int write_partition_info_binary(int fd, partition_info *p);
// Writers over `count` slots at `offset`: blank them, or mark them deleted
// (deleted word 1, CRC recomputed). 0 or -1.
typedef int (*stm_slot_writer)(int fd, uint64_t offset, uint32_t count);
int _clear_event_entries(int fd, uint64_t offset, uint32_t count);
int mark_event_entries_deleted(int fd, uint64_t offset, uint32_t count);
// Runs the writer over file f's range of the block, in the main and then
// the backup descriptor (-1: skipped). 0, or -1 when a writer failed.
int clear_event_entries_by_file_id(const stm_index_block *b, uint32_t data_entry_offset, int fd_main, int fd_backup,
                                   uint32_t f, stm_slot_writer writer);
// Marks one entry deleted (disk 0, deleted 1) at its slot.
int mark_event_deleted(int fd, uint32_t data_entry_offset, stm_v1_entry *e);
// The process utilities: a program and its arguments as a list (no shell).
int formatted_exec(const char *const argv[]);
int start_detached_thread(void *(*routine)(void *), void *arg);
uint64_t stm_monotonic_ms(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif
// Rebuilds the calendar of a disk's type from its index file into the
// partition. 0 or -1.
int rebuild_cal_index(int disk, int type);
#ifdef __cplusplus
}
#endif

#include "storage/card/stm_v1_pool.h"

#ifdef __cplusplus
extern "C" {
#endif
// Writes one cached entry at its slot (CRC, card order). 0 or -1.
int write_event_entry(int fd, uint32_t data_entry_offset, stm_entry_node *n);
// Writes the dirty nodes of the context's cache to the main and backup
// descriptors (-1: none) and puts closed nodes (all with flush_all) back on
// the free list; counts a failed main write in *main_err and a write that
// failed on both in *backup_err. The caller holds the cache lock.
int write_entry_cache(stm_v1_file *ctx, int fd_main, int fd_backup, int flush_all, int *main_err, int *backup_err);
// Brings both index files of the context's disk and type up to date (after
// asking the detection-snapshot task to index its clips): the entries, the
// file record, the partition; a copy with errors is replaced by
// the other (file_recovery). 0 or -1. The caller holds the cache lock.
int write_cur_index_binary(stm_v1_file *ctx, int force);
#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif
// Gives every open context of the disk's type a new index descriptor on
// `path` (a device path), after the file was restored under it. 0 / -1.
int reopen_index_fd(int disk, int type, const char *path);
// Reads the backup's partition (checked) into `out` and copies the backup
// over the main file `path` (file_recovery). 0 / -1.
int try_backup_index_file(int disk, int type, const char *path, partition_info *out);
// Empties data file `file_id` of the context's type: a blank file record,
// its slots blanked in both index files, its ranges cleared in the block,
// then the context's index state written. 0 / -1.
int clear_all_entries_in_file_binary(int disk, stm_v1_file *ctx, uint32_t file_id);
#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif
// Reads the type's block-info records from its index file into *table
// (resized to the partition's block_info_num), each checked against its
// position; a bad one frees the table (NULL) and raises exception 201.
// 0 / -1.
int read_index_block_info_binary(int fd, int disk, int type, stm_block_info **table);
#ifdef __cplusplus
}
#endif
