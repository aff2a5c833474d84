// The index operations of the older card layout, as one table per index
// back end; the card header's back-end word chooses the row (0, the binary
// index files, is the only one). Callers reach the index files of an
// older-layout card through this table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "storage/card/stm_v1_store.h"

#ifdef __cplusplus
extern "C" {
#endif

// One data file of one disk and type, and the index descriptor to read.
typedef struct stm_file_ref {
    int fd;
    uint32_t disk;
    uint32_t file_id;
    uint32_t type;
} stm_file_ref;

typedef struct stm_index_ops {
    int (*get_path)(int disk, int type, char *buf, size_t size);
    int (*open_file)(int disk, int type, const char *path, int flags);
    void (*close_file)(int fd);
    int (*create)(int disk, int unused, const sys_info *dev);
    int (*check_file)(int disk, int type, int no_reopen);
    int (*read_sys_info)(const char *dir, int disk, sys_info *out);
    int (*read_partition)(int disk, const char *path, int type, partition_info *out);
    int (*read_file_info)(const stm_file_ref *ref, stm_file_info *out);
    int (*read_block_info)(int fd, int disk, int type, stm_block_info **table);
    int (*read_block_data)(int fd, int disk, int type, uint8_t **table, size_t *size);
    int (*read_all_events)(const stm_file_ref *ref, uint8_t **buf, size_t size);
    int (*clear_file)(int disk, stm_v1_file *ctx, uint32_t file_id);
    int (*mark_file_deleted)(int disk, stm_v1_file *ctx, uint32_t file_id);
    int (*write_cur_index)(stm_v1_file *ctx, int force);
    int (*drop_cache)(int fd, int flag);
    int (*search_disk)(int fd, int disk, int type, const stm_time_range *range, const stm_mask128 *mask,
                       stm_event_table *table);
    int (*mark_deleted)(int fd, int type, stm_v1_entry *e);
    int (*check_data)(int disk, int type, int no_repair, int reopen);
} stm_index_ops;

extern const stm_index_ops binary_index_ops;
// The row of back end `backend`; NULL for one this store does not have.
const stm_index_ops *stm_get_index_ops(uint32_t backend);
// The row the disk's loaded header names; NULL (logged) without a header
// or for an unknown back end.
const stm_index_ops *stm_disk_index_ops(int disk);

// Opens the type's index file (`path`, or the type's own path when NULL or
// empty) with close-on-exec. The descriptor or -1.
int open_binary_index_file(int disk, int type, const char *path, int flags);
// Closes the descriptor unless it is -1.
void close_binary_index_file(int fd);
// The data file's record from the disk's table. 0 / -1 (also for fd -1).
int read_file_info_binary(const stm_file_ref *ref, stm_file_info *out);
// Copies the type's blocks (the shared-table form, index_block_num of them)
// into *table, resized; *size gets the bytes. 0 / -1.
int read_index_block_data_binary(int fd, int disk, int type, uint8_t **table, size_t *size);
// Every entry of the data file (card order) into *buf, resized, reading at
// most size / 80 entries (2048 when size is 0). Entries read, or -1.
int read_all_events_in_file_binary(const stm_file_ref *ref, uint8_t **buf, size_t size);
// Marks every slot of the file's ranges deleted in both index copies and
// wakes the data-sync thread. 0 / -1.
int mark_all_entries_deleted_by_file_id(int disk, stm_v1_file *ctx, uint32_t file_id);
// Every block of the type searched with the request (a 2048-entry buffer a
// block), the results appended into *buf (resized to the request's
// capacity) until it is full; the request's capacity is left as it was.
// Entries (card order) or -1.
int read_events_with_filter(const stm_file_ref *ref, uint8_t **buf, size_t size, event_search_ctx *req);
// Every wanted event of one data file (range NULL: any time; mask NULL or
// zero: every type) added to the table in the order read, with its disk
// set. A full table ends it with 0; a file record that fails its CRC or a
// failed read gives -1.
int search_and_collect_event_in_file_binary(const stm_file_ref *ref, const stm_time_range *range,
                                            const stm_mask128 *mask, stm_event_table *table);
// Drops the whole file from the page cache.
int drop_binary_index_file_cache(int fd, int flag);
// Marks one entry deleted at its slot, located by its disk and `type`.
int mark_event_deleted_of_type(int fd, int type, stm_v1_entry *e);

#ifdef __cplusplus
}
#endif
