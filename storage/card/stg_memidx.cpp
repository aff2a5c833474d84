// In-memory index of the current layout and the event search.
#include "storage/card/stg_memidx.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/orva_time.h"
#include "platform/orva_tz.h"
#include "storage/card/stg_layout.h"
#include "storage/card/stg_snapshot.h"
#include "storage/card/stm_disk_table.h"
#include "storage/card/stm_log.h"

namespace {

// Keeps a copy in memory of what the card's index file says about each data file, so that choosing
// a file, free space and the calendar are answered without reading slots. IndxMem_Build fills this
// one record from the main index, or from the backup when that fails, and only then do the
// functions guarded by ready() work. Event writes change the record and both index files together,
// while deleting a file blanks its slots and forgets its counts. Searches use the per-file time
// ranges held here to pick which slots to read, then answer from a separate cache with its own
// lock.
IndxMem g_mem;

// Result of the last range load. The lock covers every other field. While valid is set, events is
// in ascending start_time order and detection plus timed equals its size. load_time is in
// monotonic seconds, so setting the wall clock does not change the cache's age.
struct SearchCache {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    int valid = 0;
    uint64_t load_time = 0;
    uint32_t start = 0;
    uint32_t end = 0;
    uint32_t detection = 0;
    uint32_t timed = 0;
    std::vector<event_entry> events;
};
SearchCache g_cache;


// Gate for functions that need a finished build; it logs, whereas the plain getters test built
// themselves and quietly return 0.
bool ready()
{
    if (!g_mem.built) {
        STM_ERR("[STM]memory index is not initial!");
        return false;
    }
    return true;
}

uint64_t mono_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec;
}

int local_day(uint32_t t, struct tm *out)
{
    time_t tt = (time_t)t;
    return orva_localtime_r(&tt, out) ? 0 : -1;
}

// One 32-bit word per month from January 2000, with bit 0 for the first day. 15 March 2024 goes to
// word 24 * 12 + 3 - 1 = 290, bit 14. The year check keeps the index within 0 to 455.
void mark_day(uint32_t *cal, const struct tm &tm)
{
    int year = tm.tm_year + 1900, month = tm.tm_mon + 1;
    if (year < 2000 || year > 2037 || month < 1 || month > 12)
        return;
    cal[(year - 2000) * 12 + month - 1] |= 1u << (tm.tm_mday - 1);
}

// Marks the local days of many events with the zone in force when it was
// made: one look at "/tmp/TZ" for a whole walk instead of one per event, and
// no calendar work for an event on the day just marked.
class DayMarker {
public:
    DayMarker() { orva_tz_current(&rule_); }
    void mark(uint32_t *cal, uint32_t t)
    {
        // The zone offset is added first, so the gmtime_r call below yields the local date without
        // a zone lookup of its own.
        int64_t local = (int64_t)t + orva_tz_offset_at(&rule_, (int64_t)t, nullptr);
        // Rounds down for negative values too: -1 gives (-1 - 86399) / 86400 = -1, where plain
        // division would give 0 and merge the day before the epoch with the first one.
        int64_t day = local >= 0 ? local / 86400 : (local - 86399) / 86400;
        if (day == last_day_)
            return;
        last_day_ = day;
        time_t lt = (time_t)local;
        struct tm tm;
        if (gmtime_r(&lt, &tm))
            mark_day(cal, tm);
    }

private:
    orva_tz_rule rule_{};
    // A value no real day number reaches, so the first event is not mistaken for a repeat.
    int64_t last_day_ = INT64_MIN;
};

// Any open index descriptor, for reads.
int read_fd()
{
    // Prefers the main index and falls back to the backup; the result is negative when neither is
    // open.
    return g_mem.fd_main >= 0 ? g_mem.fd_main : g_mem.fd_backup;
}

void close_fds()
{
    if (g_mem.fd_main >= 0)
        close(g_mem.fd_main);
    if (g_mem.fd_backup >= 0)
        close(g_mem.fd_backup);
    // Forgetting the numbers keeps a second call from closing a descriptor that has since been
    // given to something else.
    g_mem.fd_main = g_mem.fd_backup = -1;
}

// Builds the index from index file `which`, read through one descriptor from
// its partition record on, forward only. With `keep`, a descriptor that could
// be opened for writing is handed over there (the index's own, saving the
// driver another directory scan) instead of closed.
int build_from(int which, int *keep)
{
    char path[512];
    int fd = -1, writable = 0;
    if (stm_card_path(which == 0 ? "sys01.bin" : "sys01b.bin", path, sizeof path) > 0) {
        // Write access is tried first because the descriptor may be kept for event writes; a file
        // that opens only for reading can still be loaded, but is then closed at the end.
        fd = open(path, O_RDWR | O_CLOEXEC);
        writable = fd >= 0;
        if (fd < 0)
            fd = open(path, O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        STM_ERR("[STM]open sys01.bin fail!");
        return -1;
    }
    partition_info p;
    if (Sys01Part_LoadFd(fd, which, &p) != 0) {
        STM_ERR("[STM]load partiton fail!");
        close(fd);
        return -1;
    }
    stm_set_index_info(&p);
    IndxMem &m = g_mem;
    m.file_nums = p.data_file_num;
    m.entries_per_file = p.max_entries_per_file;
    m.file_size = p.data_file_size;
    m.total_entries = p.total_event_entries;
    m.entry_offset = p.data_entry_offset;
    m.pic_file_nums = p.pic_file_num;
    m.total = p.space_info.total;
    m.capacity = p.space_info.capacity;
    free(m.files);
    // The partition's numbers were checked against the file's size, so this
    // allocation is bounded by what the card holds.
    m.files = static_cast<IndxMemFile *>(calloc(m.file_nums ? m.file_nums : 1, sizeof(IndxMemFile)));
    if (!m.files) {
        close(fd);
        return -1;
    }
    uint32_t lowest = UINT32_MAX, highest = 0, highest_pic = 0;
    bool any = false;
    // The slots are read in order, a data file's worth at a time, on this
    // descriptor alone.
    std::vector<event_entry> batch(std::max<uint32_t>(m.entries_per_file, 1));
    DayMarker days;
    for (uint32_t f = 0; f < m.file_nums; f++) {
        IndxMemFile &rec = m.files[f];
        const uint32_t n = m.entries_per_file, pos = f * m.entries_per_file;
        // A file whose slots cannot be read is logged and stays without events; the walk goes on
        // with the next one.
        if (n && Sys01Index_ReadForward(fd, pos, n, batch.data()) != 0) {
            STM_ERR("[STM]read file_id(%d) pos(%d) fail!", (int)f, (int)pos);
        } else {
            for (uint32_t i = 0; i < n; i++) {
                const event_entry &e = batch[i];
                // Events fill a file's slots from the first one on without gaps, so the first
                // blank slot or zero sequence number ends the file. event_nums is therefore also
                // the entry number of the next free slot.
                if (e.magic == STM_EVENT_MAGIC_BLANK || e.seq == 0)
                    break;
                // Oldest and newest go by sequence number, not by time or file id, since a wrapped
                // store reuses low file ids for newer events.
                if (e.seq < lowest) {
                    lowest = e.seq;
                    m.oldest_file = (int32_t)f;
                }
                if (e.seq >= highest) {
                    highest = e.seq;
                    m.newest_file = (int32_t)f;
                }
                // The next picture goes behind the newest picture. Files are
                // walked in id order, so after the store wrapped a newer event
                // without a picture can come before the event with the newest
                // picture; judged against the running highest seq that event
                // would be skipped and the next picture would go to offset 0,
                // over a picture still in use.
                if (e.has_pic && e.seq >= highest_pic) {
                    highest_pic = e.seq;
                    m.pic_file = e.pic_file_id;
                    // First byte behind the newest picture and its header. IndxMem_WritePic rounds
                    // it up to a 512-byte boundary before use.
                    m.pic_offset = (uint64_t)e.pic_offset + e.pic_length + e.pic_ext_size;
                }
                // The first event seeds the range; comparing with the zeroed field would leave
                // earliest at 0.
                if (!any || e.start_time < m.earliest)
                    m.earliest = e.start_time;
                if (!any || e.end_time > m.latest)
                    m.latest = e.end_time;
                if (!rec.used) {
                    rec.used = 1;
                    rec.file_id = f;
                    rec.earliest = e.start_time;
                    rec.latest = e.end_time;
                    m.used_files++;
                }
                rec.earliest = std::min(rec.earliest, e.start_time);
                rec.latest = std::max(rec.latest, e.end_time);
                rec.event_nums++;
                rec.used_size += e.data_size;
                days.mark(m.calendar, e.start_time);
                any = true;
            }
        }
        m.total_events += rec.event_nums;
    }
    // The next new event gets this value plus one, so numbering carries on across rebuilds.
    m.last_seq = highest;
    m.full = m.used_files >= m.file_nums;
    m.overlap_status = p.overlap_status;
    // Counts whole unused files only: with 100 files and 40 used, 60 times the file size. The room
    // left in a current file is added by IndxMem_GetFreeSize.
    m.free = (uint64_t)(m.file_nums - m.used_files) * m.file_size;
    // A store that has wrapped counts as full even if some of its files hold no events at the
    // moment.
    if (m.overlap_status) {
        m.free = 0;
        m.full = 1;
    }
    // On this path the caller owns the descriptor. On every failure above it is closed here and
    // *keep is left untouched.
    if (keep && writable)
        *keep = fd;
    else
        close(fd);
    return 0;
}

void reset_record()
{
    // Descriptors and the file array must be released before the memset, which wipes the only
    // record of them.
    close_fds();
    free(g_mem.files);
    memset(&g_mem, 0, sizeof g_mem);
    // The memset leaves zeros, but 0 is a valid file id and a valid descriptor, so "none" has to
    // be set to -1 explicitly.
    g_mem.cur_file = -1;
    g_mem.fd_main = g_mem.fd_backup = -1;
    g_mem.oldest_file = g_mem.newest_file = -1;
}

void extend_file(IndxMemFile &rec, const event_entry &e)
{
    // A zeroed record takes its range from its first event. For an event from 1000 to 1010, the
    // minimum below would otherwise keep earliest at 0.
    if (rec.event_nums <= 1 && rec.earliest == 0 && rec.latest == 0) {
        rec.earliest = e.start_time;
        rec.latest = e.end_time;
    }
    rec.earliest = std::min(rec.earliest, e.start_time);
    rec.latest = std::max(rec.latest, e.end_time);
    // Zero means no earliest time is known yet.
    if (g_mem.earliest == 0 || e.start_time < g_mem.earliest)
        g_mem.earliest = e.start_time;
    g_mem.latest = std::max(g_mem.latest, e.end_time);
}

} // namespace

// Gives the live record, not a copy. A rebuild or deinit frees the files array, so a pointer into
// it must not be kept across those calls.
extern "C" IndxMem *IndxMem_Get(void)
{
    return &g_mem;
}

extern "C" void stm_calendar_mark(uint32_t *calendar, uint32_t t)
{
    struct tm tm;
    if (calendar && local_day(t, &tm) == 0)
        mark_day(calendar, tm);
}

// Leaves an empty record with built still 0, so functions that go through ready() refuse to work
// until IndxMem_Build succeeds.
extern "C" int StgMod_InitMemIdx(void)
{
    reset_record();
    g_mem.created = 1;
    return 0;
}

extern "C" void IndxMem_Deinit(void)
{
    reset_record();
}

extern "C" int IndxMem_Build(void)
{
    IndxMem_Deinit();
    StgMod_InitMemIdx();
    int kept = -1;
    if (build_from(0, &kept) != 0) {
        STM_WARN("[STM]Memory index(%d) build fail!", 0);
        // A failed first attempt may have left counters, calendar marks or a file array behind, so
        // everything is reset before the backup is read.
        IndxMem_Deinit();
        StgMod_InitMemIdx();
        // No descriptor is kept here: this one belongs to the backup file, and fd_main must refer
        // to the main one.
        if (build_from(1, nullptr) != 0) {
            STM_ERR("[STM]Memory index build fail!");
            IndxMem_Deinit();
            StgMod_InitMemIdx();
            return -1;
        }
    }
    // An index file that cannot be opened does not fail the build. Its descriptor stays negative,
    // and IndxMem_WriteEvent skips that copy.
    g_mem.fd_main = kept >= 0 ? kept : Sys01Index_Open(0, O_RDWR);
    if (g_mem.fd_main < 0)
        STM_ERR("[STM]open main index fail!");
    g_mem.fd_backup = Sys01Index_Open(1, O_RDWR);
    if (g_mem.fd_backup < 0)
        STM_ERR("[STM]open backup index fail!");
    g_mem.built = 1;
    return 0;
}

extern "C" int StgMod_BuildMemIdx(void)
{
    if (IndxMem_Build() != 0) {
        STM_ERR("[STM]Memory index build fail!");
        return -1;
    }
    return 0;
}

// A blank magic asks for a new slot; any other value rewrites the slot the entry already names.
// With 100 entries per file, 7 events in file 3 and last_seq 41, a new event gets seq 42, entry_id
// 7 and position 3 * 100 + 7 = 307. The caller's entry is updated with these numbers.
extern "C" int IndxMem_WriteEvent(event_entry *entry)
{
    if (!entry || !ready())
        return -1;
    if (entry->file_id >= g_mem.file_nums) {
        STM_ERR("[STM]file_id(%d) file_nums(%d)", (int)entry->file_id, (int)g_mem.file_nums);
        return -1;
    }
    IndxMemFile &rec = g_mem.files[entry->file_id];
    if (entry->magic == STM_EVENT_MAGIC_BLANK) {
        // A full file is refused before any counter moves; one slot more would fall into the next
        // file's range.
        if (rec.event_nums >= g_mem.entries_per_file) {
            STM_ERR("[STM]file_id(%d) event_nums(%d) file_entrys(%d)", (int)entry->file_id, (int)rec.event_nums,
                    (int)g_mem.entries_per_file);
            return -1;
        }
        entry->magic = 0;
        entry->seq = ++g_mem.last_seq;
        entry->entry_id = rec.event_nums;
        rec.event_nums++;
        g_mem.total_events++;
    }
    // A rewrite may only name a slot that was handed out before, otherwise it would leave a gap
    // that ends the file early at the next build.
    if (entry->entry_id >= rec.event_nums) {
        STM_ERR("[STM]file_id(%d) entry_id(%d) event_nums(%d)", (int)entry->file_id, (int)entry->entry_id,
                (int)rec.event_nums);
        return -1;
    }
    // The slot follows from file and entry; a position from elsewhere would
    // land in another file's slots.
    entry->position = entry->file_id * g_mem.entries_per_file + entry->entry_id;
    // The backup is still written when the main copy fails. The time ranges and calendar are
    // updated in either case, and the result reports the failure.
    int ret = 0;
    if (g_mem.fd_main >= 0 && Sys01Index_Write(g_mem.fd_main, entry->position, entry) != 0)
        ret = -1;
    if (g_mem.fd_backup >= 0 && Sys01Index_Write(g_mem.fd_backup, entry->position, entry) != 0)
        ret = -1;
    extend_file(rec, *entry);
    stm_calendar_mark(g_mem.calendar, entry->start_time);
    STM_INFO("[STM]event(%u->%u) seq(%d) file_id(%d) entry_id(%d)", entry->start_time, entry->end_time,
             (int)entry->seq, (int)entry->file_id, (int)entry->entry_id);
    return ret;
}

// Stores the picture and notes its place in the caller's entry only. The index on the card learns
// of it when the entry then goes through IndxMem_WriteEvent.
extern "C" int IndxMem_WritePic(event_entry *entry, const void *jpeg, uint32_t length)
{
    if (!entry || !jpeg || !ready())
        return -1;
    // Rounds up to the next multiple of 512: 1000 becomes 1024, and 1024 stays.
    uint64_t pos = (g_mem.pic_offset + 511) / 512 * 512;
    uint32_t file = g_mem.pic_file;
    // Header and picture must lie within one file. If they do not fit behind the last picture, the
    // next picture file is used from its start.
    if (pos + STM_PIC_HEADER_SIZE + length > g_mem.file_size) {
        int next = Snapshot_NextId((int)file);
        if (next < 0) {
            STM_ERR("[STM]get next pic file fail!");
            return -1;
        }
        file = (uint32_t)next;
        pos = 0;
        // A picture too big even for an empty file is refused before the write position changes.
        if (STM_PIC_HEADER_SIZE + (uint64_t)length > g_mem.file_size)
            return -1;
    }
    stm_pic_location loc = {file, entry->start_time, (uint32_t)pos, STM_PIC_HEADER_SIZE, length};
    if (Snapshot_Add(&loc, jpeg) != 0) {
        STM_ERR("[STM]write pic data fail!");
        return -1;
    }
    // Entry and write position change only after the data is stored, so a failed write leaves the
    // same place for the next picture.
    entry->has_pic = 1;
    entry->pic_file_id = (uint16_t)file;
    entry->pic_ext_size = STM_PIC_HEADER_SIZE;
    entry->pic_offset = (uint32_t)pos;
    entry->pic_length = length;
    g_mem.pic_file = file;
    g_mem.pic_offset = pos + STM_PIC_HEADER_SIZE + length;
    return 0;
}

// Blanks the file's written slots in both index copies and returns its record to unused. A failed
// clean is logged but does not stop the file being forgotten. The calendar is not touched here;
// IndxMem_RebuildCalendar drops days that no longer have events.
extern "C" int IndxMem_DeleteFile(int file_id)
{
    if (!ready())
        return -1;
    if (file_id < 0 || (uint32_t)file_id >= g_mem.file_nums) {
        STM_ERR("[STM]file_id(%d) file_nums(%d)", file_id, (int)g_mem.file_nums);
        return -1;
    }
    IndxMemFile &rec = g_mem.files[file_id];
    if (rec.used && rec.event_nums) {
        STM_INFO("[STM]del file_id(%d) events(%d)", file_id, (int)rec.event_nums);
        uint32_t pos = (uint32_t)file_id * g_mem.entries_per_file;
        if (Sys01Index_Clean(0, pos, rec.event_nums) != 0)
            STM_ERR("[STM]clean file(%d) index fail!", file_id);
        if (Sys01Index_Clean(1, pos, rec.event_nums) != 0)
            STM_ERR("[STM]clean backup file(%d) index fail!", file_id);
        // The minimum keeps the unsigned total from wrapping below zero.
        g_mem.total_events -= std::min(g_mem.total_events, rec.event_nums);
    }
    // A file made current that never got an event is counted as used too;
    // forgetting it must uncount it, or its next use counts it twice.
    if (rec.used && g_mem.used_files)
        g_mem.used_files--;
    memset(&rec, 0, sizeof rec);
    return 0;
}

// Passing -1 means no file is being recorded. Any other valid id becomes the newest file as well,
// and its first use counts it as used before it has an event.
extern "C" int IndxMem_SetCurrFileId(int file_id)
{
    if (!ready())
        return -1;
    if (file_id == -1) {
        g_mem.cur_file = -1;
        return 0;
    }
    if (file_id < 0 || (uint32_t)file_id >= g_mem.file_nums) {
        STM_ERR("[STM]file_id(%d) file_nums(%d)", file_id, (int)g_mem.file_nums);
        return -1;
    }
    g_mem.cur_file = file_id;
    g_mem.newest_file = file_id;
    IndxMemFile &rec = g_mem.files[file_id];
    if (!rec.used) {
        rec.used = 1;
        rec.file_id = (uint32_t)file_id;
        g_mem.used_files++;
        if (!g_mem.full && g_mem.used_files >= g_mem.file_nums)
            g_mem.full = 1;
    }
    return 0;
}

extern "C" int IndxMem_UpdateCurrFileUsedSize(uint32_t bytes)
{
    if (!ready() || g_mem.cur_file < 0)
        return -1;
    IndxMemFile &rec = g_mem.files[g_mem.cur_file];
    // Capped at the file size, which bounds what IndxMem_GetCurrFileRemain subtracts.
    rec.used_size = std::min<uint64_t>(rec.used_size + bytes, g_mem.file_size);
    return 0;
}

// A nonzero status also marks the store full; setting it back to 0 does not undo that.
extern "C" int IndxMem_SetOverlapStatus(int value)
{
    if (!ready())
        return -1;
    g_mem.overlap_status = value;
    if (value)
        g_mem.full = 1;
    return 0;
}

extern "C" int IndxMem_GetNextFileId(int wrap, char *path, size_t size)
{
    if (!ready())
        return -1;
    // Continues from the current file, or from the newest one when nothing is being recorded, for
    // example after a restart. On an unused store it passes -1.
    int from = g_mem.cur_file >= 0 ? g_mem.cur_file : g_mem.used_files ? g_mem.newest_file : -1;
    int id = get_next_mp4_file(from, (int)g_mem.file_nums, wrap, path, size);
    if (id < 0)
        STM_ERR("[STM]prepare next file fail! curr_id(%d)!", from);
    return id;
}

// Works from the per-file time ranges where it can and reads slots only where a range does not
// settle the days.
extern "C" int IndxMem_RebuildCalendar(void)
{
    if (!ready())
        return -1;
    int fd = read_fd();
    if (fd < 0) {
        STM_ERR("[STM]fd is not open!");
        return -1;
    }
    memset(g_mem.calendar, 0, sizeof g_mem.calendar);
    std::vector<event_entry> buf(g_mem.entries_per_file ? g_mem.entries_per_file : 1);
    for (uint32_t f = 0; f < g_mem.file_nums; f++) {
        const IndxMemFile &rec = g_mem.files[f];
        if (!rec.used || !rec.event_nums)
            continue;
        struct tm a, b;
        if (local_day(rec.earliest, &a) != 0 || local_day(rec.latest, &b) != 0)
            continue;
        // When the whole range falls on one local day, that day is marked without a card read.
        bool same_day = a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
        if (same_day) {
            mark_day(g_mem.calendar, a);
        } else if (rec.latest - rec.earliest <= 86400) {
            // A short range across midnight, say 23:50 to 00:20, does not show on which days
            // events began, so each start time is marked.
            uint32_t n = std::min(rec.event_nums, g_mem.entries_per_file);
            if (Sys01Index_Read(fd, f * g_mem.entries_per_file, n, buf.data()) != 0) {
                STM_ERR("[STM]read file_id(%d) fail!", (int)f);
                continue;
            }
            DayMarker days;
            for (uint32_t i = 0; i < n; i++)
                days.mark(g_mem.calendar, buf[i].start_time);
        } else {
            mark_day(g_mem.calendar, a);
            mark_day(g_mem.calendar, b);
        }
    }
    return 0;
}

// Finds an event by its exact start time, provided it has a picture. It returns 1 and fills out,
// or 0 when there is no match or the index cannot be read.
extern "C" int IndxMem_FindPicEvent(uint32_t t, event_entry *out)
{
    if (!out || !ready())
        return 0;
    // Uses a descriptor of its own, closed below, so it does not depend on the ones the build
    // opened.
    int fd = Sys01Index_Open(0, O_RDONLY);
    if (fd < 0)
        fd = Sys01Index_Open(1, O_RDONLY);
    if (fd < 0) {
        STM_ERR("[STM]can't open fd!");
        return 0;
    }
    int found = 0;
    std::vector<event_entry> buf(g_mem.entries_per_file ? g_mem.entries_per_file : 1);
    for (uint32_t f = 0; f < g_mem.file_nums && !found; f++) {
        const IndxMemFile &rec = g_mem.files[f];
        // The range check avoids reading slots of files that cannot hold the time.
        if (!rec.used || !rec.event_nums || t < rec.earliest || t > rec.latest)
            continue;
        // The buffer holds one file's worth of entries, so the count must not exceed that.
        uint32_t n = std::min(rec.event_nums, g_mem.entries_per_file);
        uint32_t pos = f * g_mem.entries_per_file;
        if (Sys01Index_Read(fd, pos, n, buf.data()) != 0) {
            STM_ERR("[STM]read file_id(%d) file_pos(%d) nums(%d) fail!", (int)f, (int)pos, (int)n);
            break;
        }
        for (uint32_t i = 0; i < n; i++) {
            if (buf[i].start_time == t && buf[i].has_pic) {
                *out = buf[i];
                found = 1;
                break;
            }
        }
    }
    close(fd);
    STM_INFO("[STM]event start_time(%u) is_found(%d)", t, found);
    return found;
}

extern "C" void IndxMem_ShowFile(int file_id)
{
    if (!ready() || file_id < 0 || (uint32_t)file_id >= g_mem.file_nums)
        return;
    const IndxMemFile &rec = g_mem.files[file_id];
    STM_INFO("**** file_id(%d) event_nums(%d) time(%u-%u) *****", file_id, (int)rec.event_nums, rec.earliest,
             rec.latest);
    STM_INFO("(seq, entry_id, entry_pos) event(start, end, duration) pic(fid, extsize, offset, datasize)");
    int fd = read_fd();
    uint32_t n = std::min(rec.event_nums, g_mem.entries_per_file);
    if (fd < 0 || n == 0)
        return;
    std::vector<event_entry> buf(n);
    if (Sys01Index_Read(fd, (uint32_t)file_id * g_mem.entries_per_file, n, buf.data()) != 0)
        return;
    char line[256];
    for (const event_entry &e : buf) {
        stm_event_entry_format(&e, line, sizeof line);
        STM_INFO("%s\t", line);
    }
}

extern "C" uint64_t IndxMem_GetCurrFileRemain(void)
{
    if (!g_mem.built || g_mem.cur_file < 0)
        return 0;
    uint64_t used = g_mem.files[g_mem.cur_file].used_size;
    return used < g_mem.file_size ? g_mem.file_size - used : 0;
}

extern "C" uint64_t IndxMem_GetFreeSize(void)
{
    if (!g_mem.built)
        return 0;
    // Unused files plus the rest of the current one: with 10 files of 256 MB, 4 of them used and
    // 100 MB left in the current, 6 * 256 + 100 = 1636 MB. Once the store is full, only the
    // current file's rest counts.
    uint64_t base = g_mem.full ? 0 : (uint64_t)(g_mem.file_nums - g_mem.used_files) * g_mem.file_size;
    return base + IndxMem_GetCurrFileRemain();
}

// Scans the files because g_mem.earliest does not move forward when the oldest file is deleted.
// Returns 0 when there are no events.
extern "C" uint32_t IndxMem_GetEarliestTime(void)
{
    if (!g_mem.built)
        return 0;
    uint32_t best = 0;
    bool any = false;
    for (uint32_t f = 0; f < g_mem.file_nums; f++) {
        const IndxMemFile &rec = g_mem.files[f];
        if (rec.used && rec.event_nums && (!any || rec.earliest < best)) {
            best = rec.earliest;
            any = true;
        }
    }
    return best;
}

// Bit 0 stands for the first of the month, so 0x4001 means events on the 1st and the 15th. Months
// outside the table give 0.
extern "C" uint32_t IndxMem_GetCalendar(int year, int month)
{
    if (year < 2000 || year > 2037 || month < 1 || month > 12)
        return 0;
    return g_mem.calendar[(year - 2000) * 12 + month - 1];
}

extern "C" int IndxMem_HasCurrFile(void)
{
    return g_mem.built && g_mem.cur_file >= 0;
}

extern "C" int IndxMem_IsFull(void)
{
    return g_mem.built && g_mem.full;
}

extern "C" uint64_t IndxMem_GetTotalCapacity(void)
{
    return (uint64_t)g_mem.file_nums * g_mem.file_size;
}

// ---------------------------------------------------------------- search

namespace {

// Collects the events overlapping the range from every file into g_cache. The caller must hold
// g_cache.lock.
int load_cache(uint32_t start, uint32_t end)
{
    stm_disk *disk = stm_get_disk(1);
    // Held while slots are read from the card and released on success and failure alike.
    stm_disk_ref_take(disk);
    g_cache.events.clear();
    // Invalid until the load completes, so a failed load cannot leave old events to be served for
    // the new range.
    g_cache.valid = 0;
    int ret = 0;
    int fd = read_fd();
    std::vector<event_entry> list;
    std::vector<event_entry> buf(g_mem.entries_per_file ? g_mem.entries_per_file : 1);
    if (fd < 0) {
        ret = -1;
    }
    for (uint32_t f = 0; ret == 0 && f < g_mem.file_nums; f++) {
        const IndxMemFile &rec = g_mem.files[f];
        // Both ends are exclusive: a file whose last event ends exactly at start is skipped, and
        // so is one that begins exactly at end. The check on single events below follows the same
        // rule.
        if (!rec.used || !rec.event_nums || rec.latest <= start || rec.earliest >= end)
            continue;
        if (rec.event_nums > g_mem.entries_per_file) {
            STM_ERR("[STM]file_id(%d) event nums(%d) more than %d", (int)f, (int)rec.event_nums,
                    (int)g_mem.entries_per_file);
            continue;
        }
        if (Sys01Index_Read(fd, f * g_mem.entries_per_file, rec.event_nums, buf.data()) != 0) {
            STM_ERR("[STM]read file_id(%d) fail!", (int)f);
            ret = -1;
            break;
        }
        for (uint32_t i = 0; i < rec.event_nums; i++) {
            const event_entry &e = buf[i];
            if (!(e.end_time > start && e.start_time < end))
                continue;
            // At the limit, further events are left out with a warning; those found first in file
            // order stay.
            if (list.size() >= STM_SEARCH_MAX) {
                STM_WARN("[STM]add event fail!nums(%d) max_nums(%d)", (int)list.size(), STM_SEARCH_MAX);
                continue;
            }
            // Files are visited by id, which is not time order once the store has wrapped. Events
            // usually go at the end; otherwise, with starts 100 and 200 in the list, 150 is placed
            // before 200.
            if (list.empty() || e.start_time >= list.back().start_time) {
                list.push_back(e);
            } else {
                auto at = std::find_if(list.begin(), list.end(),
                                       [&](const event_entry &x) { return x.start_time >= e.start_time; });
                list.insert(at, e);
            }
        }
    }
    stm_disk_ref_release(disk);
    if (ret != 0) {
        STM_ERR("[STM]Load search buf fail!");
        STM_ERR("[STM]StgSearchBuf_Load fail");
        return -1;
    }
    g_cache.events = std::move(list);
    g_cache.detection = g_cache.timed = 0;
    for (const event_entry &e : g_cache.events)
        (e.timed ? g_cache.timed : g_cache.detection)++;
    g_cache.start = start;
    g_cache.end = end;
    g_cache.load_time = mono_seconds();
    g_cache.valid = 1;
    STM_INFO("[STM]search range(%u-%u) total(%u) det(%u) tim(%u)", start, end, (unsigned)g_cache.events.size(),
             g_cache.detection, g_cache.timed);
    if (g_cache.events.empty())
        STM_INFO("[STM]search nums = 0!");
    return 0;
}

} // namespace

// Answers from the cache, loading it when needed. On success the events array is allocated here
// and belongs to the caller; it is NULL when count is 0.
extern "C" int StgMod_Search(const StgSearchReq *req, StgSearchResult *out)
{
    if (!req || !out)
        return -1;
    memset(out, 0, sizeof *out);
    // Checking start against end first keeps the unsigned difference from wrapping.
    if (req->start == 0 || req->start >= req->end || req->end - req->start > STM_SEARCH_MAX_RANGE)
        return -1;
    if (req->type > STM_SEARCH_TIMED || (req->type == STM_SEARCH_DETECTION && req->last < req->first))
        return -1;
    if (!ready())
        return -1;
    pthread_mutex_lock(&g_cache.lock);
    bool stale = mono_seconds() - g_cache.load_time > 10;
    // A new range always loads. For the same range, age matters only for a brief list or the first
    // page of detections; later pages keep using the same snapshot, so their indexes still match
    // the first page.
    bool reload = !g_cache.valid || req->start != g_cache.start || req->end != g_cache.end ||
                  (stale && (req->type == STM_SEARCH_BRIEF || (req->type == STM_SEARCH_DETECTION && req->first == 0)));
    if (reload && load_cache(req->start, req->end) != 0) {
        pthread_mutex_unlock(&g_cache.lock);
        return -1;
    }
    uint32_t total = (uint32_t)g_cache.events.size();
    // Upper bound for the result, not its exact size: asking for detections 20 to 39 out of 25
    // gives min(20, 25) = 20, though only indexes 20 to 24 are returned.
    uint32_t cap = req->type == STM_SEARCH_BRIEF       ? total
                   : req->type == STM_SEARCH_DETECTION ? std::min(req->last - req->first + 1, g_cache.detection)
                                                       : g_cache.timed;
    STM_INFO("[STM]search_type(%d) event_nums(%d) buf_size(%d)", (int)req->type, (int)total, (int)cap);
    out->type = req->type;
    out->cached = total;
    out->timed = g_cache.timed;
    out->detection = g_cache.detection;
    out->capacity = cap;
    event_entry *res = cap ? static_cast<event_entry *>(calloc(cap, sizeof(event_entry))) : nullptr;
    if (cap && !res) {
        pthread_mutex_unlock(&g_cache.lock);
        return -1;
    }
    uint32_t n = 0, det_index = 0;
    for (uint32_t k = 0; k < total && n < cap; k++) {
        // The cache is stored oldest first, so descending order simply reads it from the back.
        const event_entry &e = g_cache.events[req->descending ? total - 1 - k : k];
        if (req->type == STM_SEARCH_BRIEF) {
            // A brief entry carries identity, times and size; its mask is derived from the timed
            // flag, and the picture fields stay zero.
            event_entry b;
            memset(&b, 0, sizeof b);
            b.kind = e.kind;
            b.file_id = e.file_id;
            b.entry_id = e.entry_id;
            b.position = e.position;
            b.start_time = e.start_time;
            b.end_time = e.end_time;
            b.event_mask = e.timed ? 2 : 4;
            b.data_size = e.data_size;
            b.timed = e.timed;
            res[n++] = b;
        } else if (req->type == STM_SEARCH_DETECTION) {
            if (e.timed)
                continue;
            // Counts detections only, in the requested direction, so timed events in between do
            // not shift the page limits.
            uint32_t idx = det_index++;
            if (idx < req->first)
                continue;
            if (idx > req->last)
                break;
            res[n++] = e;
        } else if (e.timed) {
            res[n++] = e;
        }
    }
    pthread_mutex_unlock(&g_cache.lock);
    out->count = n;
    if (n == 0) {
        free(res);
        res = nullptr;
    }
    out->events = res;
    return 0;
}

// Looks only at what the last search loaded, whatever its age, and never reads the card. Timed
// events and those without a picture do not match; out may be null for a plain existence test.
extern "C" int StgSearchBuf_Lookup(uint32_t start_time, event_entry *out)
{
    pthread_mutex_lock(&g_cache.lock);
    int found = 0;
    if (g_cache.valid) {
        for (const event_entry &e : g_cache.events) {
            if (!e.timed && e.has_pic && e.start_time == start_time) {
                if (out)
                    *out = e;
                found = 1;
                break;
            }
        }
    }
    pthread_mutex_unlock(&g_cache.lock);
    return found;
}

// Clearing valid forces the next search to load from the card, even for the same range.
extern "C" void StgSearchBuf_Clear(void)
{
    pthread_mutex_lock(&g_cache.lock);
    g_cache.events.clear();
    g_cache.valid = 0;
    g_cache.start = g_cache.end = 0;
    pthread_mutex_unlock(&g_cache.lock);
}

// Makes the cache look older by moving its load time back: 11 seconds is enough to pass the
// 10-second limit at once. If the subtraction wraps, the unsigned age computed in StgMod_Search
// still comes out right.
extern "C" void StgSearchBuf_Age(uint32_t seconds)
{
    pthread_mutex_lock(&g_cache.lock);
    g_cache.load_time -= seconds;
    pthread_mutex_unlock(&g_cache.lock);
}
