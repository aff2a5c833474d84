// Older-layout data files: names by id and time (local time of the platform
// clock), the date helpers of the store, the next usable data file and the
// skip rule, the write accounting of a data file and its partition, and the
// cache helpers.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "storage/card/stm_records.h"
#include "storage/card/stm_v1.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct stm_date {
    int year, month, day, hour, minute, second;
} stm_date;

// "%s%05d.%s": 0 or -1 (a name of another length than expected is refused).
int get_data_file_name(uint32_t file_id, const char *prefix, const char *ext, char *buf, size_t size);
// With start and end, with start only (end 0), or "xxxxxxxx_000000_" (both 0).
int get_data_file_name_with_time(uint32_t file_id, uint32_t start, uint32_t end, const char *prefix,
                                 const char *ext, char *buf, size_t size);

int stm_date_valid(const stm_date *d);
// Local time <-> UTC seconds (0 / -1 for an invalid date).
int stm_date_to_utc(const stm_date *d, uint32_t *out);
int stm_date_from_utc(uint32_t t, stm_date *out);
// 00:00:00 and 23:59:59 of a date; 0 for an invalid one.
uint32_t stm_day_start(int year, int month, int day);
uint32_t stm_day_end(int year, int month, int day);
// "%d%d%d" of year, month and day (no zero padding) into 9 bytes.
int stm_date_text(int year, int month, int day, char out[9]);

// The next usable data file from the partition's cur_file_id: the first
// regular, readable and writable file by id; sets file_in_use of the
// channel and cur_file_id. -1 when none is left (no wrap).
int stm_v1_next_file(int disk, int type, int channel);

// One write of `length` bytes at time `t` into the context's file record
// and the partition (free space unless overlapping).
void stm_v1_account_write(partition_info *p, stm_file_info *f, uint32_t length, uint32_t t, int *changed);

// Drops the page cache when free memory is below `threshold` bytes (0:
// always), through the platform; sync first when asked.
void drop_sys_cache(uint64_t threshold, int sync_first);
// Reads min(a, b) bytes at offset; 0 when read whole, -1 otherwise. The
// range is dropped from the page cache.
int selective_read(int fd, uint64_t offset, uint32_t a, uint32_t b, void *buf);

#ifdef __cplusplus
}
#endif

#include "storage/card/stm_disk_table.h"
#include "storage/card/stm_v1_pool.h"

#ifdef __cplusplus
extern "C" {
#endif

// Opens the directory, a "/" and the name joined (device path), with
// close-on-exec and mode 0777 when the flags create the file; -1 on failure.
int open_file_path(const char *dir, const char *name, int flags);
int access_file_path(const char *dir, const char *name, int mode);
// 1 when the data file `file_id` of the disk's type is to be skipped (no
// registered disk, no data path, missing, unreadable, a directory, or, with
// mode 1, a video file the MP4 check refuses), 0 to use it. The skip flag
// is set where the file itself is missing or unnamed.
int check_skip_curr_file(int disk, int type, uint32_t file_id, int mode, int *skip);
// The context's index descriptor alone. 0 / -1.
int open_storage_ctx_index_fd(stm_v1_file *ctx, int flags);
// The context's index file and, unless index_only, its data file, both
// with `flags`. Never leaves one of them open: 0 with both, -1 with none.
int open_storage_ctx_fd_photo(stm_v1_file *ctx, int flags, int index_only);
// Closes both descriptors (pages dropped, a video file being written let go
// by the MP4 writer); -1 when both were closed already.
int close_storage_ctx_fd(stm_v1_file *ctx);
int close_storage_ctx_fd_quiet(stm_v1_file *ctx);
// Asks the process of `rec` to let go of the disk (SIGRTMIN+7, the disk
// id as its value). 0 sent, -1 otherwise.
int send_close_fd_signal(const stm_subscriber *rec, int disk);
// The storage types this process writes (set by the module init, 0 at
// its end); the release below needs write credentials.
void stm_v1_set_write_mask(uint32_t mask);
uint32_t stm_v1_write_mask(void);
// The release on the data-sync thread: with write credentials, sync, then
// close every open context of the disk, dropping one user of the disk per
// context closed, and unlink them (disk 255). Disks outside 1..2 are left.
void stm_v1_release_disk_contexts(int disk);

#ifdef __cplusplus
}
#endif
