// Crossline records on an older-layout card (see stm_v1_crossline.h).
#include "storage/card/stm_v1_crossline.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "platform/utils.h"
#include "storage/card/stg_layout.h"
#include "storage/card/stm_disk.h"
#include "storage/card/stm_log.h"
#include "storage/card/stm_v1_files.h"
#include "storage/card/stm_v1_ops.h"

namespace {

// Keeps one growing index entry per channel in memory and can write it to its slot in the index
// file. A record goes into update_crossline_info, which opens an entry when the channel's is
// blank, widens it, and adjusts the context's file record and the partition's free space before
// the index is written. When a record falls on another day, handle_cross_day_crossline_data has to
// run first: it blanks the entry so that the next update opens a new one. do_crossline_overlap
// sends a context back to data file 0.
stm_v1_entry g_pending[STM_CACHE_CHANNELS];

// Blank entries from the first use on (initialised once, thread-safe).
stm_v1_entry *pending()
{
    // Static storage starts as zeros, and a zero magic would read as an open entry, so each one is
    // blanked before the first pointer is handed out.
    static const bool ready = [] {
        for (uint32_t c = 0; c < STM_CACHE_CHANNELS; c++)
            stm_v1_entry_blank(&g_pending[c]);
        return true;
    }();
    (void)ready;
    return g_pending;
}

} // namespace

extern "C" stm_v1_entry *stm_crossline_entry(uint32_t channel)
{
    if (channel >= STM_CACHE_CHANNELS)
        return nullptr;
    return &pending()[channel];
}

extern "C" void stm_crossline_entry_reset(uint32_t channel)
{
    stm_v1_entry *e = stm_crossline_entry(channel);
    if (e) {
        memset(e, 0, sizeof *e);
        e->magic = STM_EVENT_MAGIC_BLANK;
    }
}

extern "C" int _write_crossline_entry(int fd, const stm_v1_file *ctx)
{
    if (fd < 0 || !ctx)
        return -1;
    const partition_info *p = stm_get_partition((int)ctx->disk_id, (int)ctx->type);
    stm_v1_entry *pe = stm_crossline_entry(ctx->channel);
    if (!p || !pe)
        return -1;
    stm_v1_entry e = *pe;
    // The id must lie in the 512 crossline slots and also in the partition's own slot count, or
    // the write would land outside the entry area.
    if (e.entry_id >= STM_CROSSLINE_ENTRIES || e.entry_id >= p->total_event_entries)
        return -1;
    stm_v1_entry_set_crc(&e);
    uint8_t card[STM_V1_ENTRY_SIZE];
    stm_v1_entry_to_card(&e, card);
    const off_t off = (off_t)p->data_entry_offset + (off_t)STM_V1_ENTRY_SIZE * e.entry_id;
    if (lseek(fd, off, SEEK_SET) != off) {
        STM_ERR("[STM](lseek error)%s", strerror(errno));
        return -1;
    }
    if (write(fd, card, sizeof card) != (ssize_t)sizeof card) {
        STM_ERR("[STM](write error)%s", strerror(errno));
        return -1;
    }
    drop_file_cache_range(fd, off, sizeof card, 0);
    return 0;
}

extern "C" int update_crossline_info(const stm_crossline_record *rec, int unused, stm_v1_file *ctx, uint32_t length)
{
    (void)unused;
    if (!rec || !ctx || ctx->channel >= STM_CACHE_CHANNELS) {
        STM_ERR("[STM]illegal parameters.");
        return -1;
    }
    const int disk = (int)ctx->disk_id, type = (int)ctx->type;
    stm_disk *d = stm_get_disk(disk);
    if (!d || !stm_get_disk_sys_info(disk) || !d->online) {
        STM_ERR("[STM]disk or sys_info is null");
        return -1;
    }
    const stm_index_ops *ops = stm_disk_index_ops(disk);
    if (!ops || ops->check_file(disk, type, 0) != 0) {
        STM_ERR("[STM]check index file failed");
        return -1;
    }
    partition_info *p = stm_get_partition(disk, type);
    if (!p) {
        STM_ERR("[STM]get partition failed");
        return -1;
    }
    stm_v1_entry *e = stm_crossline_entry(ctx->channel);
    stm_partition_lock(disk, type);
    // A blank entry means this record opens one. Its slot is the count before the increment,
    // modulo 512, so count 513 gives slot 1, and its data starts where the file's used bytes end.
    // The memset also clears the blank magic, which makes later records grow this entry instead of
    // opening another.
    if (e->magic == STM_EVENT_MAGIC_BLANK) {
        memset(e, 0, sizeof *e);
        e->entry_id = ctx->finfo.entry_count % STM_CROSSLINE_ENTRIES;
        e->data_offset = ctx->finfo.used_bytes;
        e->start_time = rec->start_time;
        e->end_time = rec->end_time;
        // At the top of the range the count goes to 512, not 0: 4294967295 mod 512 is 511 and 512
        // mod 512 is 0, so the slot order runs on unbroken.
        ctx->finfo.entry_count = ctx->finfo.entry_count == UINT32_MAX ? (uint32_t)STM_CROSSLINE_ENTRIES
                                                                      : ctx->finfo.entry_count + 1;
    }
    e->seq++;
    e->length += rec->length;
    if (rec->start_time < e->start_time)
        e->start_time = rec->start_time;
    if (rec->end_time > e->end_time)
        e->end_time = rec->end_time;
    stm_file_info &fi = ctx->finfo;
    fi.used_bytes += length;
    // A record that has held no data yet has no start time to widen.
    if (fi.start_time == 0 || rec->start_time < fi.start_time)
        fi.start_time = rec->start_time;
    if (rec->end_time > fi.end_time)
        fi.end_time = rec->end_time;
    p->space_info.avail = p->space_info.avail > length ? p->space_info.avail - length : 0;
    ctx->changed = 1;
    stm_partition_unlock(disk, type);
    // The values in memory are already changed here, so repeating the call after a -1 from the
    // write adds the same record twice.
    return write_cur_index_binary(ctx, 1);
}

extern "C" int handle_cross_day_crossline_data(const stm_crossline_record *rec, stm_v1_file *ctx)
{
    if (!rec || !ctx || ctx->channel >= STM_CACHE_CHANNELS) {
        STM_ERR("[STM]illegal parameters.");
        return -1;
    }
    const int type = (int)ctx->type;
    const partition_info *p = stm_get_partition((int)ctx->disk_id, type);
    const stm_type_param *row = stm_get_type_param(type);
    if (!p || !row) {
        STM_ERR("[STM]get partition failed");
        return -1;
    }
    stm_v1_entry *e = stm_crossline_entry(ctx->channel);
    STM_INFO("[STM]data start_time =  %u, entry start_time = %u", rec->start_time, e->start_time);
    // Nothing changes while no entry is open or the day is the same. With days from 16:00 UTC,
    // records at 15:59 and 16:01 UTC belong to different days.
    if (e->magic == STM_EVENT_MAGIC_BLANK || stm_same_day_utc8(rec->start_time, e->start_time))
        return 0;
    // The count was raised when the open entry was made, so it already names the following slot:
    // entry 0 leaves a count of 1, and the new offset is one min_event_size.
    const uint32_t offset = (ctx->finfo.entry_count % STM_CROSSLINE_ENTRIES) * row->min_event_size;
    ctx->finfo.used_bytes = offset;
    STM_INFO("[STM][ctx file] index_entry_cnt = %u, offset = %u", ctx->finfo.entry_count, offset);
    // After the file's last slot there is no next place to seek to, so used_bytes goes to the
    // file's end instead. The test for 0 comes first because 0 - 1 would wrap.
    if (p->max_entries_per_file == 0 || e->entry_id != p->max_entries_per_file - 1) {
        if (lseek(ctx->data_fd, (off_t)offset, SEEK_SET) != (off_t)offset) {
            STM_ERR("[STM](lseek error)%s", strerror(errno));
            return -1;
        }
    } else {
        ctx->finfo.used_bytes = p->data_file_size;
        STM_INFO("[STM]last entry, set file offset to %u", p->data_file_size);
    }
    stm_crossline_entry_reset(ctx->channel);
    return 0;
}

extern "C" int do_crossline_overlap(int disk, stm_v1_file *ctx)
{
    if (!ctx || ctx->channel >= STM_CACHE_CHANNELS) {
        STM_ERR("[STM]illegal parameters.");
        return -1;
    }
    partition_info *p = stm_get_partition(disk, (int)ctx->type);
    stm_disk *d = stm_get_disk(disk);
    if (!p || !d) {
        STM_ERR("[STM]get partition failed");
        return -1;
    }
    stm_partition_lock(disk, (int)ctx->type);
    ctx->file_id = 0;
    p->cur_file_id = 1;
    p->file_in_use[ctx->channel] = 0;
    stm_partition_unlock(disk, (int)ctx->type);
    set_disk_status(d, STM_DISK_NORMAL);
    // The descriptors of the file left behind are let go first.
    if (ctx->data_fd >= 0 || ctx->index_fd >= 0)
        close_storage_ctx_fd_quiet(ctx);
    // This overwrites both descriptor fields, so descriptors still open at this point would be
    // lost without the close above.
    if (open_storage_ctx_fd_photo(ctx, O_RDWR, 0) != 0)
        return -1;
    if (lseek(ctx->data_fd, 0, SEEK_SET) != 0) {
        STM_ERR("[STM](lseek error)%s", strerror(errno));
        return -1;
    }
    return 0;
}
