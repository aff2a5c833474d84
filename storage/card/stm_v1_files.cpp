// Older-layout data files, dates and accounting (see stm_v1_files.h).
#include "storage/card/stm_v1_files.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <string>

#include "platform/orva_root.h"
#include "platform/orva_time.h"
#include "platform/utils.h"
#include "storage/card/stg_layout.h"
#include "storage/card/stm_disk.h"
#include "storage/card/stm_disk_table.h"
#include "storage/card/stm_log.h"
#include "storage/card/stm_v1_store.h"

namespace {

// Names, picks, opens and closes the data files of the older layout, and converts between local
// dates and UTC seconds. A context carries the disk, type and file id; its index file and data
// file are normally opened as a pair and are let go together through close_ctx. Picking a file
// records the chosen id and the next one to try in the partition, whose free space the write
// accounting lowers. When a disk is released, its contexts are closed and their disk references
// given back, but only while the process-wide write mask is not zero.
bool local(uint32_t t, struct tm *tm)
{
    time_t tt = (time_t)t;
    return orva_localtime_r(&tt, tm) != nullptr;
}

// With two times the name has 38 fixed characters: 15 for each time, an underscore after each, 5
// id digits and the dot. The caller checks the result against that number.
int two_times(char *buf, size_t size, const struct tm &a, const struct tm &z, const char *prefix, uint32_t id,
              const char *ext)
{
    return snprintf(buf, size, "%04d%02d%02d_%02d%02d%02d_%04d%02d%02d_%02d%02d%02d_%s%05u.%s", a.tm_year + 1900,
                    a.tm_mon + 1, a.tm_mday, a.tm_hour, a.tm_min, a.tm_sec, z.tm_year + 1900, z.tm_mon + 1, z.tm_mday,
                    z.tm_hour, z.tm_min, z.tm_sec, prefix, id, ext);
}

} // namespace

extern "C" int get_data_file_name(uint32_t file_id, const char *prefix, const char *ext, char *buf, size_t size)
{
    if (!prefix || !ext || !buf)
        return -1;
    // The exact length is checked as well as truncation: %05u pads but does not cut, so id 100000
    // would give six digits and is refused.
    int n = snprintf(buf, size, "%s%05u.%s", prefix, file_id, ext);
    if (n < 0 || (size_t)n >= size || (size_t)n != 6 + strlen(prefix) + strlen(ext)) {
        STM_ERR("[STM]snprintf error. ret = %d", n);
        return -1;
    }
    return 0;
}

extern "C" int get_data_file_name_with_time(uint32_t file_id, uint32_t start, uint32_t end, const char *prefix,
                                            const char *ext, char *buf, size_t size)
{
    if (!prefix || !ext || !buf)
        return -1;
    const size_t extra = strlen(prefix) + strlen(ext);
    int n;
    size_t want;
    struct tm a, z;
    if (start && end) {
        if (!local(start, &a) || !local(end, &z))
            return -1;
        n = two_times(buf, size, a, z, prefix, file_id, ext);
        want = 38 + extra;
    } else if (start) {
        if (!local(start, &a))
            return -1;
        n = snprintf(buf, size, "%04d%02d%02d_%02d%02d%02d_%s%05u.%s", a.tm_year + 1900, a.tm_mon + 1, a.tm_mday,
                     a.tm_hour, a.tm_min, a.tm_sec, prefix, file_id, ext);
        want = 22 + extra;
    } else {
        // Without a start time the end is ignored. The placeholder has 15 characters, as many as a
        // real time, so the name still has 22 fixed ones.
        n = snprintf(buf, size, "%s_%s%05u.%s", "xxxxxxxx_000000", prefix, file_id, ext);
        want = 22 + extra;
    }
    if (n < 0 || (size_t)n >= size || (size_t)n != want) {
        STM_ERR("[STM]snprintf error.");
        return -1;
    }
    return 0;
}

extern "C" int stm_date_valid(const stm_date *d)
{
    if (!d || d->year < 1970 || d->month < 1 || d->month > 12 || d->day < 1 || d->hour < 0 || d->hour > 23 ||
        d->minute < 0 || d->minute > 59 || d->second < 0 || d->second > 59)
        return 0;
    static const int mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (d->year % 4 == 0 && d->year % 100 != 0) || d->year % 400 == 0;
    // February 2024 allows 29 days but February 2100 only 28, as 2100 divides by 100 and not by
    // 400.
    int max = mdays[d->month - 1] + (d->month == 2 && leap ? 1 : 0);
    return d->day <= max ? 1 : 0;
}

extern "C" int stm_date_to_utc(const stm_date *d, uint32_t *out)
{
    if (!out || !stm_date_valid(d))
        return -1;
    struct tm tm = {};
    tm.tm_year = d->year - 1900;
    tm.tm_mon = d->month - 1;
    tm.tm_mday = d->day;
    tm.tm_hour = d->hour;
    tm.tm_min = d->minute;
    tm.tm_sec = d->second;
    tm.tm_isdst = -1;
    time_t t = orva_mktime_local(&tm);
    if (t < 0)
        return -1;
    *out = (uint32_t)t;
    return 0;
}

extern "C" int stm_date_from_utc(uint32_t t, stm_date *out)
{
    struct tm tm;
    if (!out || !local(t, &tm))
        return -1;
    *out = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    return 0;
}

// Returns 0 for an invalid date, so callers have to treat 0 as a failure and not as a time.
extern "C" uint32_t stm_day_start(int year, int month, int day)
{
    stm_date d{year, month, day, 0, 0, 0};
    uint32_t t = 0;
    if (stm_date_to_utc(&d, &t) != 0) {
        printf("date: %d/%d/%d invalid\n", year, month, day);
        return 0;
    }
    return t;
}

extern "C" uint32_t stm_day_end(int year, int month, int day)
{
    stm_date d{year, month, day, 23, 59, 59};
    uint32_t t = 0;
    if (stm_date_to_utc(&d, &t) != 0) {
        printf("date: %d/%d/%d invalid\n", year, month, day);
        return 0;
    }
    return t;
}

// Nine bytes hold eight digits and the terminator: 2024, 3, 7 gives "202437", and a text that does
// not fit returns -1.
extern "C" int stm_date_text(int year, int month, int day, char out[9])
{
    // Unpadded, as the gallery search that reads it expects.
    int n = snprintf(out, 9, "%d%d%d", year, month, day);
    return n > 0 && n < 9 ? 0 : -1;
}

// Searches upward from cur_file_id and does not wrap, so -1 can mean that no usable file is left
// below data_file_num; the partition is then unchanged. If cur_file_id is 3, file 3 is missing and
// file 4 is usable, the result is 4, file_in_use[channel] becomes 4 and cur_file_id 5. It takes no
// partition lock itself.
extern "C" int stm_v1_next_file(int disk, int type, int channel)
{
    partition_info *p = stm_get_partition(disk, type);
    stm_disk *d = stm_get_disk(disk);
    stm_type_param *row = stm_get_type_param(type);
    if (!p || !d || !row || channel < 0 || channel > 1)
        return -1;
    STM_INFO("[STM]partition fctrl cur file id = %d", (int)p->cur_file_id);
    char dir[300];
    if (get_data_path(d, dir, sizeof dir) != 0)
        return -1;
    for (int64_t id = p->cur_file_id < 0 ? 0 : p->cur_file_id; id < (int64_t)p->data_file_num; id++) {
        char path[600];
        if (get_filepath_by_id((uint32_t)id, type, dir, path, sizeof path) != 0) {
            STM_ERR("[STM]get file id %d name fail", (int)id);
            continue;
        }
        std::string m = orva_path(path);
        if (access(m.c_str(), R_OK | W_OK) != 0) {
            STM_ERR("[STM]access %s error", path);
            continue;
        }
        struct stat st;
        // lstat looks at the name itself, so a symbolic link is skipped even when its target
        // passed the access test.
        if (lstat(m.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        p->file_in_use[channel] = (int32_t)id;
        p->cur_file_id = (int32_t)(id + 1);
        STM_INFO("[STM]next file id = %d", (int)id);
        return (int)id;
    }
    return -1;
}

extern "C" void stm_v1_account_write(partition_info *p, stm_file_info *f, uint32_t length, uint32_t t, int *changed)
{
    if (!p || !f)
        return;
    if (p->overlap_time == 0)
        p->overlap_time = t;
    if (changed)
        *changed = 1;
    f->used_bytes += length;
    if (t > f->end_time)
        f->end_time = t;
    // While overlap_status is 1 the free space stays as it is. Otherwise it falls by length and
    // stops at 0, where an unsigned subtraction would wrap.
    if (p->overlap_status != 1)
        p->space_info.avail = p->space_info.avail > length ? p->space_info.avail - length : 0;
}

extern "C" void drop_sys_cache(uint64_t threshold, int sync_first)
{
    struct sysinfo si;
    uint64_t before = 0;
    if (sysinfo(&si) == 0)
        before = (uint64_t)si.freeram * si.mem_unit;
    // A threshold of 0 always drops. If sysinfo failed, before is 0 and cannot exceed the
    // threshold, so the drop goes ahead too.
    if (threshold && before > threshold)
        return;
    // The kernel drops only clean pages, so writing the dirty ones out first lets more memory go.
    if (sync_first)
        sync();
    orva_drop_caches();
    uint64_t after = before;
    if (sysinfo(&si) == 0)
        after = (uint64_t)si.freeram * si.mem_unit;
    STM_INFO("[STM]Dropped cache: %lu kB-> %lu kB", (unsigned long)(before / 1024), (unsigned long)(after / 1024));
}

extern "C" int selective_read(int fd, uint64_t offset, uint32_t a, uint32_t b, void *buf)
{
    // The smaller of the two limits is read: 1000 bytes for 4096 and 1000. Anything short of that,
    // end of file included, returns -1 with buf possibly filled in part.
    uint32_t n = a < b ? a : b;
    if (fd < 0 || !buf)
        return -1;
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, (uint8_t *)buf + done, n - done, (off_t)(offset + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        done += (size_t)r;
    }
    drop_file_cache_range(fd, (int64_t)offset, n, 0);
    if (done != n) {
        STM_ERR("[STM]read error.[%s]", strerror(errno));
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- storage contexts

#include <fcntl.h>
#include <signal.h>

#include <atomic>

#include "storage/record/mp4_storage.h"

namespace {

int join_path(const char *dir, const char *name, char *buf, size_t size)
{
    int n = snprintf(buf, size, "%s/%s", dir, name);
    if (n < 0 || (size_t)n >= size) {
        STM_ERR("[STM]%s", strerror(ENAMETOOLONG));
        return -1;
    }
    return 0;
}

// The data file's device path: by id for video (its name carries times),
// the short name for the other types.
int data_file_path(int type, uint32_t file_id, const char *dir, char *buf, size_t size)
{
    if (type == 0) {
        if (get_filepath_by_id(file_id, type, dir, buf, size) != 0) {
            STM_ERR("[STM]get_filepath_by_id:%u fail", file_id);
            return -1;
        }
        return 0;
    }
    stm_type_param *row = stm_get_type_param(type);
    char prefix[8], name[64];
    if (!row || stm_v1_data_prefix(prefix, sizeof prefix) != 0 ||
        get_data_file_name(file_id, prefix, row->ext, name, sizeof name) != 0) {
        STM_ERR("[STM]get_data_file_name:%u fail", file_id);
        return -1;
    }
    return join_path(dir, name, buf, size);
}

// The cache is dropped before the close because that step needs the descriptor, and the -1 makes a
// second call do nothing.
void close_fd(int *fd, int drop)
{
    if (*fd < 0)
        return;
    if (drop)
        drop_file_cache(*fd, 0);
    close(*fd);
    *fd = -1;
}

// Returns 0 only when at least one descriptor was open and has been closed; release_one relies on
// this before it gives back a disk reference. When the disk or its system info cannot be had, it
// returns before closing anything. The quiet flag changes only the logging.
int close_ctx(stm_v1_file *ctx, bool quiet)
{
    if (!ctx) {
        if (!quiet)
            STM_ERR("[STM]file is null");
        return -1;
    }
    if (!stm_get_disk((int)ctx->disk_id)) {
        if (!quiet)
            STM_ERR("[STM]get disk failed");
        return -1;
    }
    if (!stm_get_disk_sys_info((int)ctx->disk_id)) {
        if (!quiet)
            STM_ERR("[STM]get sys info failed");
        return -1;
    }
    if (ctx->data_fd < 0 && ctx->index_fd < 0) {
        if (!quiet)
            STM_ERR("[STM]fd has been already closed");
        return -1;
    }
    if (ctx->data_fd >= 0) {
        close_fd(&ctx->data_fd, 1);
        // A video file being recorded through this context: the MP4 writer
        // lets go of it too.
        if (ctx->type == 0 && ctx->mode == 1)
            mp4_storage_close();
    }
    close_fd(&ctx->index_fd, 1);
    return 0;
}

std::atomic<uint32_t> g_write_mask{0};

// A context with nothing open fails the close and leaves the reference count as it is, so one
// context cannot release twice for the same open.
void release_one(stm_v1_file *f, void *)
{
    if (close_ctx(f, true) == 0)
        stm_disk_ref_release(stm_get_disk((int)f->disk_id));
}

} // namespace

extern "C" int open_file_path(const char *dir, const char *name, int flags)
{
    char path[600];
    if (!dir || !name || join_path(dir, name, path, sizeof path) != 0)
        return -1;
    std::string m = orva_path(path);
    if (flags & O_CREAT)
        return open(m.c_str(), flags | O_CLOEXEC, 0777);
    return open(m.c_str(), flags | O_CLOEXEC);
}

extern "C" int access_file_path(const char *dir, const char *name, int mode)
{
    char path[600];
    if (!dir || !name || join_path(dir, name, path, sizeof path) != 0)
        return -1;
    return access(orva_path(path).c_str(), mode);
}

// Returns 0 when the file can be used and 1 otherwise. *skip is set to 1 only when the name cannot
// be built or the file is not accessible; it is never cleared here, so the caller must give it a
// start value.
extern "C" int check_skip_curr_file(int disk, int type, uint32_t file_id, int mode, int *skip)
{
    stm_disk *d = stm_get_disk(disk);
    if (!d || d->id != (uint8_t)disk)
        return 1;
    char dir[300], path[600];
    if (get_data_path(d, dir, sizeof dir) != 0) {
        STM_ERR("[STM]fail to get data path");
        return 1;
    }
    if (data_file_path(type, file_id, dir, path, sizeof path) != 0) {
        if (skip)
            *skip = 1;
        return 1;
    }
    std::string m = orva_path(path);
    if (access(m.c_str(), R_OK | W_OK) != 0) {
        STM_ERR("[STM]file \"%s\" not exsit, skip to next.", path);
        if (skip)
            *skip = 1;
        return 1;
    }
    struct stat st;
    if (lstat(m.c_str(), &st) != 0)
        return 1;
    if (S_ISDIR(st.st_mode)) {
        STM_ERR("[STM]file is a dir, skip to next.");
        return 1;
    }
    // Mode 1 goes on to the MP4 check with the partition's entries per file; for other modes the
    // file's presence is enough.
    if (mode != 1)
        return 0;
    partition_info *p = stm_get_partition(disk, type);
    if (!p) {
        STM_ERR("[STM]partition_info is NULL.");
        return 1;
    }
    if (mp4_storage_check_file(p->max_entries_per_file, m.c_str()) != 0) {
        STM_INFO("[STM]skip to next unused file.");
        return 1;
    }
    return 0;
}

// On failure index_fd keeps its old value, and on success it is overwritten without a close, so an
// old descriptor must be closed beforehand.
extern "C" int open_storage_ctx_index_fd(stm_v1_file *ctx, int flags)
{
    if (!ctx)
        return -1;
    const int disk = (int)ctx->disk_id;
    if (!stm_get_disk_sys_info(disk) || !stm_get_disk(disk)) {
        STM_ERR("[STM]sys_info is null");
        return -1;
    }
    char path[600];
    if (get_binary_index_file_path(disk, (int)ctx->type, path, sizeof path) != 0) {
        STM_ERR("[STM]get_index_file_path failed");
        return -1;
    }
    int fd = open(orva_path(path).c_str(), (flags & ~O_CREAT) | O_CLOEXEC);
    if (fd < 0) {
        STM_ERR("[STM]open_index_file failed");
        return -1;
    }
    ctx->index_fd = fd;
    return 0;
}

// Unless index_only is set, it is both files or neither: after the two tries a lone open
// descriptor is closed again and both fields are -1. A failed index open does not stop the data
// try, so the log can tell which of the two opened. The early returns on a missing disk or data
// path leave both fields as they were.
extern "C" int open_storage_ctx_fd_photo(stm_v1_file *ctx, int flags, int index_only)
{
    if (!ctx)
        return -1;
    const int disk = (int)ctx->disk_id;
    stm_disk *d = stm_get_disk(disk);
    if (!d || !stm_get_disk_sys_info(disk)) {
        STM_ERR("[STM]sys_info is null");
        return -1;
    }
    char dir[300];
    if (get_data_path(d, dir, sizeof dir) != 0) {
        STM_ERR("[STM]get data path failed");
        return -1;
    }
    // An index file is never created here: a missing one is the check's
    // to restore.
    if (open_storage_ctx_index_fd(ctx, flags) != 0) {
        ctx->index_fd = -1;
        if (index_only)
            return -1;
    }
    if (index_only) {
        ctx->data_fd = -1;
        return 0;
    }
    char path[600];
    int fd = -1;
    if (ctx->file_id >= 0 && data_file_path((int)ctx->type, (uint32_t)ctx->file_id, dir, path, sizeof path) == 0)
        fd = open(orva_path(path).c_str(), (flags & ~O_CREAT) | O_CLOEXEC);   // never created either
    ctx->data_fd = fd;
    if (fd >= 0 && ctx->index_fd >= 0)
        return 0;
    if (fd >= 0) {
        STM_LOG(LOG_LEVEL_BASE, "[STM]data fd open successfully.");
        close_fd(&ctx->data_fd, 1);
    } else if (ctx->index_fd >= 0) {
        STM_LOG(LOG_LEVEL_BASE, "[STM]index fd open successfully.");
        close_fd(&ctx->index_fd, 1);
    }
    return -1;
}

extern "C" int close_storage_ctx_fd(stm_v1_file *ctx) { return close_ctx(ctx, false); }
extern "C" int close_storage_ctx_fd_quiet(stm_v1_file *ctx) { return close_ctx(ctx, true); }

// The disk number travels in the signal's value, where a handler installed with SA_SIGINFO can
// read it. A result of 0 means the signal was queued, not that the process has let go of the disk.
extern "C" int send_close_fd_signal(const stm_subscriber *rec, int disk)
{
    if (!rec || !rec->pid)
        return -1;
    STM_INFO("[STM]send SIGPRIV_RELEASE_DISK to pid(%d) to release disk %d", (int)rec->pid, disk);
    union sigval v;
    v.sival_int = disk;
    return sigqueue((pid_t)rec->pid, SIGRTMIN + 7, v) == 0 ? 0 : -1;
}

// Acts only on disks 1 and 2, and with a zero write mask returns without syncing or detaching. The
// sync comes first so that pending data heads for the card before release_one closes the
// descriptors.
extern "C" void stm_v1_release_disk_contexts(int disk)
{
    if (disk != 1 && disk != 2)
        return;
    if (!stm_v1_write_mask())
        return;
    sync();
    stm_files_detach_disk((uint32_t)disk, release_one, nullptr);
}

extern "C" void stm_v1_set_write_mask(uint32_t mask) { g_write_mask = mask; }
extern "C" uint32_t stm_v1_write_mask(void) { return g_write_mask.load(); }
