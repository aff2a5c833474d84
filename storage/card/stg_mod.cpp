// StgMod: the write path, pictures and events of the card's own store (see
// stg_mod.h).
#include "storage/card/stg_mod.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "media/jpeg/jpeg_stream.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"
#include "platform/utils.h"
#include "storage/card/stg_console.h"
#include "storage/card/stg_disk.h"
#include "storage/card/stg_eventctx.h"
#include "storage/card/stg_layout.h"
#include "storage/card/stg_memidx.h"
#include "storage/card/stg_snapshot.h"
#include "storage/card/stm_log.h"
#include "storage/record/mp4_storage.h"

namespace {

// Reader position in the JPEG ring, shared by ring_get and ring_release. StgMod_Init attaches it
// and StgMod_Exit detaches it.
ringbuffer_reader_t g_jpeg_reader = 0;
int g_inited = 0;

int ring_get(ringbuffer_unit_t *unit) { return get_newest_jpeg(&g_jpeg_reader, unit); }
int ring_release(ringbuffer_unit_t *unit) { return release_a_jpeg(&g_jpeg_reader, unit); }

const StgModJpegSource k_ring_source = {ring_get, ring_release};
// Where StgMod_WritePic takes its pictures from. It is the ring unless StgMod_SetJpegSource puts
// another source in place.
const StgModJpegSource *g_jpeg = &k_ring_source;

// The disk reference, held for a scope.
struct DiskRef {
    // Constructor and destructor pair the take with the release, so each early return in a scope
    // holding a DiskRef gives the reference back.
    DiskRef() { StgDisk_RefTake(); }
    ~DiskRef() { StgDisk_RefRelease(); }
};

// Reads as 0 while there is no disk manager, so a full card then stops recording and no old file
// is overwritten.
int loop_allowed() { return g_disk_manager && g_disk_manager->loop ? 1 : 0; }

// Copies the index's free figure into the partition record in memory; nothing is written to the
// card here. Call it after a change to the current file or its used size, or the two figures drift
// apart.
void update_free_space()
{
    partition_info *p = stm_get_partition(1, 0);
    if (p)
        p->space_info.avail = IndxMem_GetFreeSize();
}

// Leaves no current file, so the next block given to StgMod_Write takes its first-file branch and
// prepares a file again.
void clear_current_file()
{
    mp4_storage_close();
    IndxMem_SetCurrFileId(-1);
    update_free_space();
}

// The address stays all zero when the settings store gives nothing, and StgMod_Init carries on
// with that.
void read_mac(uint8_t mac[6])
{
    ZtManageInfo info;
    memset(mac, 0, 6);
    if (ds_read(ZT_MANAGE_INFO_PATH, &info, sizeof info) > 0)
        memcpy(mac, info.mac, 6);
}

// The event with start time t that has a picture: search cache first, then
// the index.
int find_pic_event(uint32_t t, event_entry *out)
{
    // The cache answers 1 for a hit while this function answers 0 for found. The cache has its own
    // mutex, so the disk reference is taken only when the index must be searched, and it is
    // released before the caller goes on.
    if (StgSearchBuf_Lookup(t, out))
        return 0;
    DiskRef ref;
    return IndxMem_FindPicEvent(t, out) ? 0 : -1;
}

// Fake-capacity check: the file five places before the new one (wrapping)
// and, when that one is invalid, the file after it.
void check_dilatant(int id)
{
    IndxMem *m = IndxMem_Get();
    if (m->file_nums <= 4)
        return;
    int n = (int)m->file_nums;
    // The second addition of n keeps the result in range when id - 5 is negative: with 100 files
    // and id 2, -3 % 100 is -3, plus 100 gives 97, and the file after it is 98.
    int a = ((id - 5) % n + n) % n;
    // Only -1 counts as a bad file. An unused file gives 1 and ends the check, so the status is
    // set only when both neighbours are in use and invalid.
    if (StgMod_CheckMp4File(a) != -1)
        return;
    if (StgMod_CheckMp4File((a + 1) % n) != -1)
        return;
    StgDisk_SetDetectStatus(4);
    STM_ERR("[STM]The sd may be dilatant!!!");
}

} // namespace

extern "C" void StgMod_SetJpegSource(const StgModJpegSource *src)
{
    g_jpeg = src ? src : &k_ring_source;
}

// A failed step returns -1 with g_inited still 0, so a later call runs the sequence again from the
// top. Once it has succeeded, further calls do nothing.
extern "C" int StgMod_Init(void)
{
    if (g_inited)
        return 0;
    if (StgDisk_Init() != 0) {
        STM_ERR("[STM]StgDisk_Init fail!");
        return -1;
    }
    uint8_t mac[6];
    read_mac(mac);
    if (EventCtx_Init(mac) != 0) {
        STM_ERR("[STM]EventCtx_Init fail!");
        return -1;
    }
    EventCtx_SetPicHook(StgMod_WritePic);
    if (StgMod_InitMemIdx() != 0) {
        STM_ERR("[STM]StgMod_InitMemIdx fail!");
        return -1;
    }
    mp4_storage_context_init();
    // Loop recording (overwrite the oldest files of a full card).
    uint32_t loop = 1;
    // The stored value replaces the manager's loop flag only when it is read at full length. This
    // has to follow StgDisk_Init, since g_disk_manager is tested here.
    if (ds_read("/harddisk_manage/harddisk", &loop, sizeof loop) == (int)sizeof loop && g_disk_manager)
        g_disk_manager->loop = loop ? 1 : 0;
    // A missing picture ring is only a warning: video can be recorded without it.
    if (attach_jpeg_ring_buffer(&g_jpeg_reader) != 0)
        STM_WARN("[STM]attach jpeg ring buffer failed.");
    StgConsole_Attach();
    g_inited = 1;
    return 0;
}

extern "C" void StgMod_Exit(void)
{
    if (!g_inited)
        return;
    StgConsole_Detach();
    mp4_storage_context_deinit();
    detach_jpeg_ring_buffer(&g_jpeg_reader);
    EventCtx_Deinit();
    IndxMem_Deinit();
    StgDisk_Exit();
    g_inited = 0;
}

// Builds the path from the local time of t and the id padded to five digits, so id 7 ends in
// 00007.mp4. Returns -1 when the name does not fit, never a shortened path.
extern "C" int StgMod_MakeMp4FileName(int id, uint32_t t, char *buf, size_t size)
{
    if (id < 0 || !buf || !size)
        return -1;
    time_t tt = (time_t)t;
    struct tm tm;
    if (!orva_localtime_r(&tt, &tm))
        return -1;
    int n = snprintf(buf, size, STM_MOUNT_DIR "/%04d%02d%02d_%02d%02d%02d_" STM_FILE_PREFIX "%05d.mp4",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, id);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

extern "C" int MP4FileWrap_Open(const char *path, uint32_t marks, int h265)
{
    int ret = mp4_storage_mp4_init(marks, path, h265);
    if (ret != 0)
        STM_ERR("[STM]open mp4 file(%s) fail!", path ? path : "");
    return ret;
}

// Loads the partition record from copy 0, changes it and writes it to both index files, then
// brings the in-memory copies in line. A failed load changes nothing. A failure on one copy gives
// -1, but the other copy is still written and the memory still updated.
extern "C" int StgMod_UpdateOverlapStatus(int v)
{
    partition_info p;
    if (Sys01Part_Load(0, &p) != 0)
        return -1;
    if (v)
        p.space_info.avail = 0;
    p.overlap_status = v != 0;
    p.overlap_time = (uint32_t)orva_time(nullptr);
    int ret = 0;
    for (int which = 0; which < 2; which++) {
        int fd = Sys01Index_Open(which, O_RDWR);
        if (fd < 0) {
            STM_ERR("[STM]open sys01.bin fail!");
            ret = -1;
            continue;
        }
        if (Sys01Part_Update(fd, &p) != 0)
            ret = -1;
        fsync(fd);
        close(fd);
    }
    IndxMem_SetOverlapStatus(v != 0);
    stm_index_info *info = stm_get_index_info();
    info->overlap_status = v != 0;
    info->overlap_time = p.overlap_time;
    partition_info *dp = stm_get_partition(1, 0);
    if (dp) {
        dp->overlap_status = v != 0;
        dp->overlap_time = p.overlap_time;
        // The card in overwrite mode has no free video space left, as its
        // partition record now says (the card watch reads this figure).
        if (v)
            dp->space_info.avail = 0;
    }
    STM_INFO("[STM]update overlap_status(%d)", v != 0);
    return ret;
}

// Returns 1 when there is nothing to check (index not built, id out of range, file unused or
// without a path); otherwise the storage check's own result, 0 for valid and negative for invalid.
extern "C" int StgMod_CheckMp4File(int id)
{
    IndxMem *m = IndxMem_Get();
    if (!m->built || id < 0 || (uint32_t)id >= m->file_nums || !m->files[id].used)
        return 1;
    char path[512];
    if (!get_mp4_filepath(id, path, sizeof path))
        return 1;
    int r = mp4_storage_check_file(m->entries_per_file, path);
    if (r == 0)
        STM_INFO("[STM]MP4 file %d valid.", id);
    else if (r < 0)
        STM_ERR("[STM]MP4 file %d invalid.", id);
    return r;
}

extern "C" int StgMod_PrepareNexFile(uint32_t t, int h265)
{
    // Taken before anything changes, because the calendar step at the end needs to know whether
    // the card was full on entry.
    const int full = IndxMem_IsFull();
    const int loop = loop_allowed();
    mp4_storage_close();
    if (full && !loop)
        return STGMOD_FULL;
    char old_path[512];
    int id = -1;
    // The in-memory index counts the card full as soon as its last file is
    // taken, so the step past the last file is looked for while the overlap
    // status is not yet set, full or not; else the card would overwrite its
    // oldest files with the status still saying it does not.
    if (!full || !IndxMem_Get()->overlap_status) {
        id = IndxMem_GetNextFileId(0, old_path, sizeof old_path);
        if (id < 0) {
            STM_INFO("[STM]set disk overlap_status");
            StgMod_UpdateOverlapStatus(1);
            update_free_space();
            if (!loop)
                return STGMOD_FULL;
        }
    }
    // Reached without an id in two cases. On the first pass past the last file, the search without
    // wrap has just failed and set the overlap status; on later passes the card is full with the
    // status set, and that search was skipped. Both now take a file with wrap on.
    if (id < 0) {
        id = IndxMem_GetNextFileId(1, old_path, sizeof old_path);
        if (id < 0) {
            STM_ERR("[STM]get next mp4 file is fail!");
            return STGMOD_FAIL;
        }
    }
    char name[256];
    if (StgMod_MakeMp4FileName(id, t, name, sizeof name) != 0) {
        STM_ERR("[STM]make mp4 file(%d) name fail!", id);
        return STGMOD_FAIL;
    }
    std::string new_path = orva_path(name);
    STM_INFO("[STM]rename:%s -> %s", old_path, new_path.c_str());
    // The chosen file keeps its id and only its name changes to the new start time. Equal names
    // need no rename.
    if (strcmp(old_path, new_path.c_str()) != 0 && rename(old_path, new_path.c_str()) != 0) {
        STM_ERR("[STM]rename file_id(%d) fail! err(%s)", id, strerror(errno));
        return STGMOD_FAIL;
    }
    int ret = MP4FileWrap_Open(name, stm_get_index_info()->max_entries_per_file, h265);
    if (ret != 0)
        return ret;
    // The old events of this id are dropped, and the id made current, only after the rename and
    // the open have worked; an earlier return leaves its index entries in place.
    IndxMem_DeleteFile(id);
    IndxMem_SetCurrFileId(id);
    update_free_space();
    STM_INFO("[STM]curr file_id(%d) name(%s)", id, name);
    // A file taken on a full card held older recordings, so days marked only by them must leave
    // the calendar.
    if (full && IndxMem_RebuildCalendar() == 0)
        STM_INFO("[STM]calendar rebuilt, file_id(%d) taken again", id);
    orva_drop_caches();
    check_dilatant(id);
    return 0;
}

// Writes the MP4 index, clears the written flag so StgMod_Write does not act on it again, then
// syncs the events. With end_events 0 the running events are not ended. The result reports the MP4
// index alone.
extern "C" int StgMod_FinishFile(int end_events)
{
    int ret = mp4_storage_write_index();
    if (ret != 0)
        STM_ERR("[STM]write mp4 index fail!");
    mp4_storage_clear_index_written();
    if (end_events)
        EventCtx_EventEnd();
    EventCtx_Sync();
    return ret;
}

// Stores one block of video with optional audio: it picks or changes the file, writes the media,
// then updates the used size and the events. The disk reference is held from the file choice to
// the end.
extern "C" int StgMod_Write(RecGopBlock *v, RecGopBlock *a)
{
    if (!v) {
        STM_ERR("[STM]video gop is null!");
        return STGMOD_FAIL;
    }
    if (StgDisk_IsAvailable() != 0) {
        STM_ERR("[STM]disk is no available!");
        return STGMOD_FAIL;
    }
    if (!IndxMem_Get()->built) {
        STM_ERR("[STM]mem index is no init!");
        return STGMOD_FAIL;
    }
    DiskRef ref;
    const int h265 = v->codec ? 1 : 0;
    int ret;
    if (!IndxMem_HasCurrFile()) {
        if (IndxMem_IsFull() && !loop_allowed())
            return STGMOD_FULL;
        ret = StgMod_PrepareNexFile(v->start_time, h265);
        if (ret != 0) {
            STM_ERR("[STM]prepare mp4 file fail! ret(%d)", ret);
            if (ret == STGMOD_FULL)
                clear_current_file();
            return ret;
        }
    } else if (v->new_file) {
        StgMod_FinishFile(1);
        if (IndxMem_IsFull() && !loop_allowed()) {
            clear_current_file();
            return STGMOD_FULL;
        }
        ret = StgMod_PrepareNexFile(v->start_time, h265);
        // The old file is already finished and closed here, so any failure must clear it, or the
        // next block would be written as if it were still open.
        if (ret != 0) {
            clear_current_file();
            STM_ERR("[STM]prepare next file fail! ret(%d)", ret);
            return ret;
        }
    }
    const uint8_t *kinds = v->kinds;
    // Counted before the save, because the MP4 writer takes the number of new events along with
    // the data.
    int n = EventCtx_NewEventCnt(v->start_time, v->end_time, v->detection ? 1 : 0, v->timed ? 1 : 0);
    Mp4StorageBlock vb = {v->first, v->total};
    Mp4StorageBlock ab = {a ? a->first : nullptr, a ? a->total : 0};
    // Cleared so that a value left by an earlier call is not taken for a card error when the save
    // fails.
    errno = 0;
    ret = mp4_storage_save_mp4(&vb, a && a->first ? &ab : nullptr, (uint32_t)n);
    if (ret != 0) {
        STM_ERR("[STM]write mp4 data fail! ret(%d)", ret);
        if (errno == EIO || errno == ENOSPC || errno == EROFS) {
            STM_ERR("[STM]io error. %s", strerror(errno));
            return STGMOD_IO;
        }
        return STGMOD_FAIL;
    }
    IndxMem_UpdateCurrFileUsedSize(v->total + (a ? a->total : 0));
    update_free_space();
    // Runs after the save, so a block that failed to reach the card records no event. An error
    // here is only logged, as the media is already stored.
    if (EventCtx_EventProcess(v->start_time, v->end_time, v->detection ? 1 : 0, v->timed ? 1 : 0, kinds) != 0)
        STM_ERR("[STM]process event error!");
    // When the MP4 index was written, the events are synced at the same point and the flag is
    // reset for the next time.
    if (mp4_storage_index_written()) {
        EventCtx_Sync();
        mp4_storage_clear_index_written();
    }
    return 0;
}

extern "C" int StgMod_WritePic(event_entry *entry)
{
    if (!entry || !g_jpeg || !g_jpeg->get)
        return -1;
    ringbuffer_unit_t unit;
    memset(&unit, 0, sizeof unit);
    int got = g_jpeg->get(&unit);
    if (got != 0) {
        STM_ERR("[STM]get jpg fail! ret(%d)", got);
        return -1;
    }
    int ret = -1;
    // This test comes first because the subtraction below is unsigned and would wrap for a unit
    // shorter than its header.
    if (!unit.data || unit.size <= JPEG_UNIT_HEADER) {
        STM_ERR("[STM]jpg len(%u)!", unit.size);
    } else {
        // The picture length is big-endian in bytes 8 to 11 of the unit header: 00 01 86 A0 gives
        // 100000. It must be above zero and fit in what follows the header.
        uint32_t len = (uint32_t)unit.data[8] << 24 | (uint32_t)unit.data[9] << 16 | (uint32_t)unit.data[10] << 8 |
                       unit.data[11];
        if (len == 0 || len > unit.size - JPEG_UNIT_HEADER) {
            STM_ERR("[STM]jpg len(%u)!", len);
        } else if (IndxMem_WritePic(entry, unit.data + JPEG_UNIT_HEADER, len) != 0) {
            STM_ERR("[STM]write jpg fail!");
        } else {
            ret = 0;
        }
    }
    // Each unit obtained is released, whether or not the picture was written; a failed get
    // returned earlier with nothing to release.
    if (g_jpeg->release)
        g_jpeg->release(&unit);
    return ret;
}

// Here id is the start time of the event. The result is emptied first, so after a failure buf is
// null and len 0; on success the malloc'd buffer passes to the caller.
extern "C" int StgMod_ReadPic(uint32_t id, StgPicResult *out)
{
    if (!out)
        return -1;
    out->buf = nullptr;
    out->len = 0;
    event_entry e;
    if (find_pic_event(id, &e) != 0)
        return -1;
    if (e.pic_length == 0) {
        STM_ERR("[STM]pic_id(%u) len(0)", id);
        return -1;
    }
    // Rounds to the next multiple of 16 above the length: 1000 gives 1008, and 1024 gives 1040.
    // The caller still gets the true length in len.
    uint32_t buf_size = e.pic_length / 16 * 16 + 16;
    uint8_t *buf = static_cast<uint8_t *>(malloc(buf_size));
    if (!buf) {
        STM_ERR("[STM]pic_id(%u) malloc buf fail!", id);
        return -1;
    }
    STM_INFO("[STM]pic_id(%u) fid(%u) size(%u) buf_size(%u)", id, (unsigned)e.pic_file_id, e.pic_length, buf_size);
    stm_pic_location loc = {e.pic_file_id, e.start_time, e.pic_offset, e.pic_ext_size, e.pic_length};
    int r;
    {
        DiskRef ref;
        r = Snapshot_Get(&loc, buf);
    }
    if (r != 0) {
        free(buf);
        return -1;
    }
    out->buf = buf;
    out->len = e.pic_length;
    return 0;
}

extern "C" int StgMod_ModifyEvent(uint32_t t, uint64_t mask)
{
    STM_INFO("[STM]events: %llu\n", (unsigned long long)mask);
    event_entry e;
    if (find_pic_event(t, &e) != 0) {
        STM_ERR("[STM]event(%u) no found!", t);
        return -1;
    }
    // An empty mask is stored as 1, so the comparison below is made with the value that would be
    // written.
    if (!mask)
        mask = 1;
    if (e.event_mask == mask)
        return 0;
    e.event_mask = mask;
    DiskRef ref;
    int ret = 0;
    // The whole entry is written back at its own position in both index files. If one fails the
    // other is still tried, and the result is -1.
    for (int which = 0; which < 2; which++) {
        int fd = Sys01Index_Open(which, O_RDWR);
        if (fd < 0) {
            ret = -1;
            continue;
        }
        if (Sys01Index_Write(fd, e.position, &e) != 0)
            ret = -1;
        fsync(fd);
        close(fd);
    }
    return ret;
}

// Works on the descriptors that the index keeps open; a negative one is skipped.
extern "C" void StgMod_DropCache(void)
{
    IndxMem *m = IndxMem_Get();
    if (!m->built) {
        STM_ERR("[STM]memory index no init!");
        return;
    }
    if (m->fd_main >= 0)
        drop_file_cache(m->fd_main, 1);
    if (m->fd_backup >= 0)
        drop_file_cache(m->fd_backup, 1);
}

extern "C" int StgMod_CheckIndexAccess(int)
{
    return 1;
}
