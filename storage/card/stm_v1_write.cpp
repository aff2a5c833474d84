// Write side of the older card layout (see stm_v1_write.h).
#include "storage/card/stm_v1_write.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/orva_root.h"
#include "platform/utils.h"
#include "storage/card/stm_disk.h"
#include "storage/card/stg_io.h"
#include "storage/card/stm_disk_table.h"
#include "storage/card/stm_gallery.h"
#include "storage/card/stm_log.h"
#include "storage/card/stm_v1.h"
#include "storage/card/stm_v1_files.h"
#include "storage/card/stm_v1_ops.h"
#include "storage/card/stm_v1_store.h"
#include "storage/record/mp4_storage.h"
#include "storage/record/snapshot_index.h"

namespace {

// Codec of the data file open in each context (255 none).
uint8_t g_codec[STM_FD_MAX];

// The bound is tested before the lookup because stm_open logs the type name before it has refused
// a type out of range. A value of STM_TYPE_COUNT or more gives "unknown" instead of reaching the
// lookup.
const char *type_name(uint32_t t)
{
    return t < STM_TYPE_COUNT ? stm_get_storage_type_name((int)t) : "unknown";
}

// Turns a caller's descriptor into its context. A number outside 0 to STM_FD_MAX - 1 gives
// nullptr, so the public calls test one pointer instead of repeating the range check.
stm_v1_file *ctx_of(int fd)
{
    return fd >= 0 && fd < STM_FD_MAX ? stm_get_file(fd) : nullptr;
}

// Fetches handler n of a type's row. It returns nullptr both when the type has no row and when the
// slot is empty, so callers must test the result. The index n is not checked here; the callers in
// this file pass constants.
stm_type_op slot(uint32_t type, int n)
{
    const stm_type_ops *ops = stm_get_storage_type_ops((int)type);
    return ops ? ops->op[n] : nullptr;
}

// A disk qualifies when its mode is 1 and its partition for this type is enabled. A full disk
// still qualifies if loop is set, since old files can then be overwritten; without loop the same
// disk is passed over.
bool disk_usable(const stm_disk *d, int type, bool loop)
{
    if (!d || d->id == STM_DISK_NONE || d->mode != 1)
        return false;
    const partition_info *p = stm_get_partition(d->id, type);
    if (!p || !p->enabled)
        return false;
    return d->status == STM_DISK_NORMAL || (d->status == STM_DISK_FULL && loop);
}

// Records that no free file is left. The disk goes to FULL from NORMAL alone, so a stronger state
// such as STM_DISK_BROKEN is not hidden by this call.
void set_partition_full(int disk, int type)
{
    partition_info *p = stm_get_partition(disk, type);
    stm_disk *d = stm_get_disk(disk);
    if (p)
        p->space_info.avail = 0;
    if (d && d->status == STM_DISK_NORMAL)
        set_disk_status(d, STM_DISK_FULL);
}

// Lets go of the data file of a context: its page cache, the descriptor
// and the MP4 writer.
void close_data_file(stm_v1_file *ctx)
{
    // The cache is dropped while the descriptor is still open, because the call needs it. Setting
    // data_fd to -1 is what makes the write paths open a file again. The MP4 writer is closed for
    // the video type even when no descriptor was open.
    if (ctx->data_fd >= 0) {
        drop_file_cache(ctx->data_fd, 0);
        close(ctx->data_fd);
        ctx->data_fd = -1;
    }
    if (ctx->type == STM_TYPE_VIDEO && mp4_storage_close() != 0)
        STM_ERR("[STM]fail to close data stm_fd.");
}

// A fresh index descriptor for the writes of one block, as the backup
// copy gets one for every write: a descriptor kept open across the other
// writes of the card was seen to put later writes 80 bytes off on the
// FAT driver under the simulated card.
int refresh_index_fd(stm_v1_file *ctx)
{
    // The old descriptor is given up before the new one is opened, so after a failed open the
    // context does not keep a closed number. Both write paths call this with the entry cache lock
    // held, just before they change entries.
    if (ctx->index_fd >= 0) {
        drop_file_cache(ctx->index_fd, 0);
        close(ctx->index_fd);
        ctx->index_fd = -1;
    }
    if (open_storage_ctx_index_fd(ctx, O_RDWR) != 0) {
        STM_ERR("[STM]open storage idx failed");
        return -1;
    }
    return 0;
}

// Renames the context's file after the block's start, opens it and starts
// the MP4 writer on it.
int prepare_data_file(int id, stm_v1_file *ctx, const RecGopBlock *v, const partition_info *p)
{
    // Needs a context that already has its disk and file id. The order is fixed: work out the old
    // and new paths, tell the snapshot index, rename, open, start the MP4 writer. A failure on the
    // way returns -1 with data_fd at -1, and stm_write then drops the file id.
    stm_disk *d = stm_get_disk((int)ctx->disk_id);
    char dir[300], old_path[600], prefix[8], name[96], path[600];
    if (!d || ctx->file_id < 0 || get_data_path(d, dir, sizeof dir) != 0) {
        STM_ERR("[STM]disk_id %u type %d invalid", (unsigned)ctx->disk_id, (int)ctx->type);
        return -1;
    }
    if (get_filepath_by_id((uint32_t)ctx->file_id, (int)ctx->type, dir, old_path, sizeof old_path) != 0 ||
        stm_v1_data_prefix(prefix, sizeof prefix) != 0 ||
        get_data_file_name_with_time((uint32_t)ctx->file_id, v->start_time, 0, prefix, "mp4", name, sizeof name) != 0)
        return -1;
    int n = snprintf(path, sizeof path, "%s/%s", dir, name);
    if (n < 0 || (size_t)n >= sizeof path)
        return -1;
    // A non-zero time is the start of the file that follows this one in the ring, available once
    // the partition is overwriting. It is posted to the snapshot index with SNAP_MSG_CLEAN. A
    // failed post is logged and recording goes on.
    if (const uint32_t clean = stm_v1_snapshot_clean_time(ctx))
        if (SnapshotIndexMod_PostMsg(SNAP_MSG_CLEAN, clean) != 0)
            STM_ERR("[STM]send invalid time error!");
    // The name carries the block's start time, so a reused file normally changes name. When old
    // and new paths are equal, the rename and the sync are skipped. The sync asks the system to
    // write the new name out before recording continues.
    if (strcmp(old_path, path) != 0) {
        if (rename(orva_path(old_path).c_str(), orva_path(path).c_str()) != 0) {
            STM_ERR("[STM]%s", strerror(errno));
            return -1;
        }
        sync();
    }
    int fd = open(orva_path(path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        STM_ERR("[STM]fail to open data path:%s, %s", path, strerror(errno));
        return -1;
    }
    ctx->data_fd = fd;
    mp4_storage_set_file_size(p->data_file_size);
    // The writer gets the path and the partition's entry limit after the file size has been set
    // above. If it refuses, the descriptor is closed here and data_fd goes back to -1, so the next
    // block does not take this file as open.
    if (mp4_storage_mp4_init(p->max_entries_per_file, path, v->codec != 0) != 0) {
        STM_ERR("[STM]open mp4 file(%s) fail!", path);
        close(fd);
        ctx->data_fd = -1;
        return -1;
    }
    // Remembered once the writer has started, so that stm_write can compare the next block's codec
    // with it and move to a new file on a change.
    g_codec[id] = v->codec;
    // A negative result means two earlier recordings both failed their check. The disk is marked
    // as suspect, but the new file stays open and the block is still written.
    if (check_dilatant_sd(ctx) < 0) {
        set_disk_detect_status(d, STM_DET_DILATANT_SUSPECT);
        STM_ERR("[STM]The sd may be dilatant!!!");
    }
    drop_sys_cache(0, 0);
    return 0;
}

// The context's next data file: the partition's next free one, or, when
// none is left and overwriting is allowed, the oldest. 0, -1, or -3 when
// the card is full and may not be overwritten.
int take_next_file(stm_v1_file *ctx, bool loop)
{
    // Leaves ctx->file_id and ctx->finfo set for the file taken, without opening it. Handler 17
    // runs under the partition lock, so two writers of the same partition do not pick a free file
    // at once.
    const int disk = (int)ctx->disk_id, type = (int)ctx->type;
    stm_partition_lock(disk, type);
    stm_type_op next = slot(ctx->type, 17);
    int id = next ? next(ctx, nullptr) : -1;
    stm_partition_unlock(disk, type);
    if (id < 0) {
        // No free file is left, so the partition is marked full before deciding what to do.
        // Without loop the caller gets -3, which stm_write and stm_write_photo hand on without
        // logging an error, so a full card can be told from a failure.
        set_partition_full(disk, type);
        if (!loop) {
            STM_INFO("[STM]disk %d is full and may not be overwritten.", disk);
            return -3;
        }
        // The overwrite handler takes the disk number packed into its pointer argument and returns
        // the file id or a negative value. The handlers installed here set file_id and finfo in
        // the context themselves, so nothing is copied afterwards.
        stm_type_op lap = slot(ctx->type, 8);
        if (!lap || lap(ctx, (void *)(intptr_t)disk) < 0) {
            STM_ERR("[STM]do video lap failed");
            STM_ERR("[STM]handle overlap error.");
            return -1;
        }
        return 0;
    }
    // The context works on its own copy of the file record; the entry count and times change there
    // as blocks arrive. After a clear the record is read again, because the first copy still holds
    // the old count.
    ctx->file_id = id;
    const stm_file_info *fi = get_file_info_entry(disk, type, (uint32_t)id);
    if (fi)
        ctx->finfo = *fi;
    if (fi && fi->entry_count) {
        // A file used before: its old entries go first.
        // The clear takes the entry-cache lock itself for its index write.
        int rc = clear_all_entries_in_file_binary(disk, ctx, (uint32_t)id);
        if (rc != 0) {
            STM_ERR("[STM]clear all entries in file %d failed.", id);
            return -1;
        }
        if (const stm_file_info *f2 = get_file_info_entry(disk, type, (uint32_t)id))
            ctx->finfo = *f2;
    }
    return 0;
}

// Picks the current disk, lets go of another one the context holds, and
// takes the disk. 0 / -1.
int update_curr_context(stm_v1_file *ctx, bool loop, bool photo = false)
{
    // Brings the context into line with the disk now chosen for its type. It runs before each
    // block or picture, so a change of disk takes effect at the next write without the caller
    // reopening its descriptor.
    const int type = (int)ctx->type;
    int cur = stm_get_cur_disk_id(type);
    if (cur == STM_DISK_NONE) {
        // No disk is chosen yet, so the choice is made under the semaphore and then read back from
        // the shared state. The second read also finds a disk that another task chose meanwhile.
        if (stm_sem_lock(0) == 0) {
            stm_v1_update_cur_disk(0, type, 0);
            _sem_unlock(0);
        }
        cur = stm_get_cur_disk_id(type);
        if (cur == STM_DISK_NONE) {
            STM_ERR("[STM]no available disk for %s.", type_name(ctx->type));
            return -1;
        }
    }
    // The release sets disk_id to STM_DISK_NONE, and that is what lets the block further down take
    // the new disk. Going from disk 1 to disk 2 therefore runs a release and then a hold within
    // the same call.
    if (ctx->disk_id != STM_DISK_NONE && (int)ctx->disk_id != cur) {
        STM_INFO("[STM]shm curr disk: %u, curr disk: %u", (unsigned)cur, (unsigned)ctx->disk_id);
        if (photo)
            stm_v1_release_curr_disk_photo(ctx);
        else
            stm_v1_release_curr_disk(ctx);
        STM_INFO("[STM]finish releasing curr disk.");
    }
    stm_disk *d = stm_get_disk(cur);
    if (!d || !(d->status == STM_DISK_NORMAL || (d->status == STM_DISK_FULL && loop))) {
        STM_ERR("[STM]disk in abnormal status: %s.", d ? stm_disk_status_name(d->status) : "none");
        STM_ERR("[STM]disk status not normal.");
        return -1;
    }
    // disk_id is set first because the hold functions read it from the context. If the hold fails
    // it is put back to STM_DISK_NONE, so the next write tries the hold again instead of using a
    // disk that was not taken.
    if (ctx->disk_id == STM_DISK_NONE) {
        ctx->disk_id = (uint32_t)cur;
        if ((photo ? stm_v1_hold_curr_disk_photo(ctx) : stm_v1_hold_curr_disk(ctx)) != 0) {
            STM_ERR("[STM]hold curr disk error.");
            ctx->disk_id = STM_DISK_NONE;
            return -1;
        }
    }
    if (d->mode != 1) {
        STM_ERR("[STM]No write permission for disk %d", cur);
        return -1;
    }
    return 0;
}

// States 1 and 4 are the two that make update_event_entry create an index entry. States 1, 2, 4
// and 0 therefore count as 2. stm_write calls this after adjust_event_status, which may have
// turned a 2 or 3 into a new event.
int count_new_events(const RecGopBlock *v)
{
    int n = 0;
    for (int t = 0; t < REC_EVENT_TYPES; t++)
        n += v->event_state[t] == 1 || v->event_state[t] == 4;
    return n;
}

// ---- handler-row wrappers

int op_adjust(void *ctx, void *arg)
{
    const stm_v1_file *f = static_cast<const stm_v1_file *>(ctx);
    uint32_t count = 0;
    return f ? adjust_event_status(static_cast<RecGopBlock *>(arg), f->channel, 0, &count) : -1;
}
// The argument is a disk number packed into the pointer, as take_next_file passes it, and is not
// to be dereferenced.
int op_overlap(void *ctx, void *arg)
{
    return do_overlap((int)(intptr_t)arg, static_cast<stm_v1_file *>(ctx));
}
// A non-null argument becomes flag 1, the value used when a disk is released; null gives 0, the
// value used after a block write.
int op_write_index(void *ctx, void *arg)
{
    return write_cur_index_binary(static_cast<stm_v1_file *>(ctx), arg ? 1 : 0);
}
int op_mp4_index(void *, void *)
{
    return mp4_storage_write_index();
}
int op_overlap_photo(void *ctx, void *arg)
{
    return do_overlap_photo((int)(intptr_t)arg, static_cast<stm_v1_file *>(ctx));
}

// Opens the data file of the context's file and moves to the end of what
// its record says was written. 0 / -1.
int open_photo_data(stm_v1_file *ctx)
{
    // Needs finfo loaded for this file first, since used_bytes sets the position. If the seek
    // fails, the descriptor is closed and the context is left without a data file.
    stm_disk *d = stm_get_disk((int)ctx->disk_id);
    char dir[300], path[600];
    if (!d || ctx->file_id < 0 || get_data_path(d, dir, sizeof dir) != 0 ||
        get_filepath_by_id((uint32_t)ctx->file_id, (int)ctx->type, dir, path, sizeof path) != 0) {
        STM_ERR("[STM]fail to open video data stm_fd.");
        return -1;
    }
    int fd = open(orva_path(path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || lseek(fd, (off_t)ctx->finfo.used_bytes, SEEK_SET) < 0) {
        STM_ERR("[STM]fail to open video data stm_fd.");
        if (fd >= 0)
            close(fd);
        return -1;
    }
    ctx->data_fd = fd;
    return 0;
}

// Bytes a picture of `length` takes in its data file by the type's row.
uint32_t photo_bytes(uint32_t type, uint32_t length, uint32_t file_size)
{
    // The two-element array is both input and output: handler 16 may replace the length in v[0],
    // with the file size in v[1] to work from. It gets no context. Without a handler, the picture
    // counts for its plain length.
    uint32_t v[2] = {length, file_size};
    if (stm_type_op op = slot(type, 16))
        op(nullptr, v);
    return v[0];
}

} // namespace

// ---------------------------------------------------------------- descriptors

extern "C" int stm_open(uint32_t chn, uint32_t type, uint32_t flags, uint32_t mode)
{
    if (mode > 1) {
        STM_ERR("[STM]invalid file mode(0x%x)", (unsigned)mode);
        return -1;
    }
    int id = stm_get_free_id();
    if (id < 0 || id >= STM_FD_MAX || alloc_stm_file(id) != 0) {
        if (id >= 0)
            free_stm_file(id);
        STM_ERR("[STM]fail to alloc stm_fd.");
        return -1;
    }
    stm_v1_file *f = stm_get_file(id);
    if (!f) {
        STM_ERR("[STM]fail to alloc stm_fd.");
        return -1;
    }
    f->channel = chn;
    f->type = type;
    f->flags = flags;
    f->mode = mode;
    // No codec is known until prepare_data_file has opened a file; 255 is the mark for that.
    g_codec[id] = 255;
    STM_INFO("[STM][%d] stm_fd is allocated. channel = %d, type = %s, flags = 0x%x, mode = 0x%x", id, (int)chn,
             type_name(type), (unsigned)flags, (unsigned)mode);
    // A writing descriptor must be accepted by the type's handler 9, while a type without that
    // handler is accepted as it is. On refusal the id is freed again, so the failed open does not
    // use up a descriptor.
    if (mode == 1) {
        stm_type_op open_op = type < STM_TYPE_COUNT ? slot(type, 9) : nullptr;
        if (type >= STM_TYPE_COUNT || (open_op && open_op(f, nullptr) != 0)) {
            STM_ERR("[STM]type %s refused a writing stm_fd.", type_name(type));
            free_stm_file(id);
            return -1;
        }
    }
    return id;
}

static void close_common(int fd)
{
    stm_v1_file *ctx = ctx_of(fd);
    if (!ctx)
        return;
    if (ctx->mode == 1) {
        // The file id must be stored before the release below, which sets it to -1.
        // stm_v1_hold_curr_disk_photo reads it back, so a later descriptor of the same channel
        // goes on filling the same file. Two channels have a place here, 0 and 1.
        if (partition_info *p = stm_get_partition((int)ctx->disk_id, (int)ctx->type))
            if (ctx->channel < 2)
                p->file_in_use[ctx->channel] = ctx->file_id;
        if (ctx->disk_id != STM_DISK_NONE)
            stm_v1_release_curr_disk(ctx);
        if (stm_type_op free_op = slot(ctx->type, 10))
            free_op(ctx, nullptr);
    }
    free_stm_file(fd);
}

extern "C" void stm_close(int fd)
{
    close_common(fd);
}

extern "C" void stm_close_photo(int fd)
{
    close_common(fd);
}

extern "C" int stm_open_count(void)
{
    int n = 0;
    for (int i = 0; i < STM_FD_MAX; i++)
        n += stm_get_file(i) != nullptr;
    return n;
}

// ---------------------------------------------------------------- disks

extern "C" int stm_v1_update_cur_disk(int disk, int type, int replacing)
{
    // Chooses the disk that writers of this type will use. With disk 0 the choice is made anew;
    // with another number it is made only if that disk is the current one. If the type uses disk 2
    // and the call names disk 3, nothing changes and 0 is returned.
    if (!g_disk_manager || type < 0 || type >= STM_TYPE_COUNT)
        return -1;
    if (disk && g_disk_manager->type_disk[type] != disk)
        return 0;
    stm_type_op loop_op = slot((uint32_t)type, 18);
    const bool loop = loop_op && loop_op(nullptr, nullptr);
    // List 0 is searched before list 1 and the first usable disk wins, so list order is the order
    // of preference. The guard stops after STM_DISK_COUNT steps, which ends the walk even if the
    // next links form a circle.
    for (int kind = 0; kind < 2; kind++) {
        const stm_disk_list *l = get_list_head(kind);
        int guard = 0;
        for (int id = l ? (int)l->head : (int)STM_DISK_NONE; id >= 1 && id <= STM_DISK_COUNT && guard < STM_DISK_COUNT;
             guard++) {
            stm_disk *d = stm_get_disk(id);
            // When replacing is set, the named disk is passed over even though it may still look
            // usable, so the choice can move away from it.
            if (!(replacing && id == disk) && disk_usable(d, type, loop)) {
                g_disk_manager->type_disk[type] = (uint8_t)id;
                return 0;
            }
            id = d ? (int)d->next : (int)STM_DISK_NONE;
        }
    }
    // With no candidate the type is left without a disk. update_curr_context sees STM_DISK_NONE
    // and searches again at the next write.
    g_disk_manager->type_disk[type] = STM_DISK_NONE;
    return -1;
}

extern "C" int stm_v1_hold_curr_disk(stm_v1_file *ctx)
{
    if (!ctx)
        return -1;
    stm_disk *d = stm_get_disk((int)ctx->disk_id);
    if (!d)
        return -1;
    // A context that lost its disk starts over: no file, no open entry.
    ctx->file_id = -1;
    memset(&ctx->finfo, 0, sizeof ctx->finfo);
    // Handler 0 gets the channel packed into its pointer argument. The cached entries are then
    // released under the entry cache lock, because positions and file ids from before do not
    // belong to the disk being taken.
    if (stm_type_op close_op = slot(ctx->type, 0))
        close_op(ctx, (void *)(uintptr_t)ctx->channel);
    stm_entry_cache_lock((int)ctx->channel, (int)ctx->type);
    stm_entry_cache_release_all((int)ctx->channel, (int)ctx->type);
    stm_entry_cache_unlock((int)ctx->channel, (int)ctx->type);
    // The index is opened before the disk reference is taken and the context linked. A failed open
    // can therefore return at once with no reference to give back. file_id stays -1, so the first
    // block goes through take_next_file.
    if (open_storage_ctx_index_fd(ctx, O_RDWR) != 0) {
        STM_ERR("[STM]open storage idx failed");
        return -1;
    }
    stm_disk_ref_take(d);
    stm_file_link(ctx);
    return 0;
}

extern "C" int stm_v1_release_curr_disk(stm_v1_file *ctx)
{
    if (!ctx || ctx->disk_id == STM_DISK_NONE)
        return -1;
    stm_file_unlink(ctx);
    STM_INFO("[STM]delete file[%d]", (int)ctx->file_id);
    // The order matters from here on. The index is written while its descriptor, the disk id and
    // the file id are still valid; the descriptors are closed next, and the ids are reset last.
    if (stm_type_op close_op = slot(ctx->type, 0))
        close_op(ctx, (void *)(uintptr_t)ctx->channel);
    stm_entry_cache_lock((int)ctx->channel, (int)ctx->type);
    if (ctx->index_fd >= 0 && write_cur_index_binary(ctx, 1) != 0)
        STM_ERR("[STM]write cur idx failed");
    stm_entry_cache_unlock((int)ctx->channel, (int)ctx->type);
    // Sampled before the closes below, which reset both descriptors to -1. The reference is given
    // back if the context still had a descriptor, and the lookup needs disk_id, which is cleared
    // after it.
    const bool had_fds = ctx->data_fd >= 0 || ctx->index_fd >= 0;
    if (ctx->data_fd >= 0)
        close_data_file(ctx);
    if (ctx->index_fd >= 0) {
        drop_file_cache(ctx->index_fd, 0);
        close(ctx->index_fd);
        ctx->index_fd = -1;
    }
    if (had_fds)
        stm_disk_ref_release(stm_get_disk((int)ctx->disk_id));
    ctx->disk_id = STM_DISK_NONE;
    ctx->file_id = -1;
    return 0;
}

extern "C" int stm_v1_hold_curr_disk_photo(stm_v1_file *ctx)
{
    if (!ctx)
        return -1;
    stm_disk *d = stm_get_disk((int)ctx->disk_id);
    partition_info *p = stm_get_partition((int)ctx->disk_id, (int)ctx->type);
    if (!d || !p || ctx->channel > 1)
        return -1;
    // The channel's current file goes on taking pictures; without one the
    // partition's next free file is taken, and with none left the writer
    // overwrites the oldest.
    const int disk = (int)ctx->disk_id, type = (int)ctx->type;
    // A stored id counts when it lies within the partition. With 10 files, 0 to 9 are resumed,
    // while -1 or 10 leads to handler 17 for a free file. Reading and choosing happen under one
    // partition lock.
    stm_partition_lock(disk, type);
    int id = p->file_in_use[ctx->channel];
    if (id < 0 || (uint32_t)id >= p->data_file_num) {
        stm_type_op next = slot(ctx->type, 17);
        id = next ? next(ctx, nullptr) : -1;
        if (id < 0)
            STM_INFO("[STM]partition %s has no free file left.", type_name(ctx->type));
    }
    stm_partition_unlock(disk, type);
    // An id of -1 is not an error here. The disk is still held with its index open, and
    // stm_write_photo then finds no file that fits and calls take_next_file, which may overwrite.
    ctx->file_id = id;
    memset(&ctx->finfo, 0, sizeof ctx->finfo);
    if (open_storage_ctx_index_fd(ctx, O_RDWR) != 0) {
        STM_ERR("[STM]open storage idx failed");
        ctx->file_id = -1;
        return -1;
    }
    // Loading the record restores used_bytes and entry_count, so the next picture lands behind the
    // ones already stored. If it can't be read, the index is closed by hand, because the context
    // was not linked yet and no reference was taken.
    if (id >= 0) {
        const stm_file_info *fi = get_file_info_entry(disk, type, (uint32_t)id);
        if (!fi) {
            STM_ERR("[STM]fail to read file info");
            close(ctx->index_fd);
            ctx->index_fd = -1;
            ctx->file_id = -1;
            return -1;
        }
        ctx->finfo = *fi;
    }
    stm_disk_ref_take(d);
    stm_file_link(ctx);
    return 0;
}

extern "C" int stm_v1_release_curr_disk_photo(stm_v1_file *ctx)
{
    return stm_v1_release_curr_disk(ctx);
}

static int overlap_common(int disk, stm_v1_file *ctx, bool photo)
{
    partition_info *p = stm_get_partition(disk, ctx ? (int)ctx->type : 0);
    stm_disk *d = stm_get_disk(disk);
    if (!ctx || !p || !d)
        return -1;
    const int type = (int)ctx->type;
    int id = -1;
    // Files are tried from id 0 upwards and the first one for which check_skip_curr_file returns 0
    // is taken. That call alone decides which files are passed over.
    for (uint32_t f = 0; f < p->data_file_num && id < 0; f++) {
        int skip = 0;
        if (check_skip_curr_file(disk, type, f, 0, &skip) == 0)
            id = (int)f;
    }
    // Without a file to overwrite, the picture path just fails. The recording path also marks the
    // disk as broken and sends an exception message, after which update_curr_context refuses the
    // disk.
    if (id < 0) {
        if (photo) {
            STM_ERR("[STM]file id invalid");
            return -1;
        }
        STM_ERR("[STM]file id %d > %d", id, (int)p->data_file_num);
        set_disk_status(d, STM_DISK_BROKEN);
        sd_send_exception_msg(STM_EXC_NO_FILE_TO_OVERWRITE);
        return -1;
    }
    // overlap_status set to 1 is what makes stm_v1_snapshot_clean_time return times from now on.
    // cur_file_id is set one past the file taken, so taking file 4 stores 5. These fields are
    // shared between writers and change under the partition lock.
    set_disk_status(d, STM_DISK_FULL);
    stm_partition_lock(disk, type);
    p->overlap_status = 1;
    p->space_info.avail = 0;
    p->cur_file_id = id + 1;
    if (ctx->channel < 2)
        p->file_in_use[ctx->channel] = id;
    stm_partition_unlock(disk, type);
    ctx->file_id = id;
    STM_INFO("[STM]add file to disk[%d] list", disk);
    // The clear takes the entry-cache lock itself for its index write.
    int rc = clear_all_entries_in_file_binary(disk, ctx, (uint32_t)id);
    if (rc != 0) {
        STM_ERR("[STM]fail to handle overlapped file.");
        return -1;
    }
    STM_INFO("[STM]clear index block data disk %d, file %d, block_type %d", disk, id, type);
    if (const stm_file_info *fi = get_file_info_entry(disk, type, (uint32_t)id))
        ctx->finfo = *fi;
    // handle_new_event only adds days to the calendar. After old entries are cleared, a day may
    // have no recording left, so the calendar is rebuilt from the index. Picture partitions skip
    // this.
    if (!photo)
        rebuild_cal_index(disk, type);
    // The id itself is the result, and 0 is a valid file. Callers must test for a negative value,
    // not for zero.
    return id;
}

extern "C" int do_overlap(int disk, stm_v1_file *ctx)
{
    return overlap_common(disk, ctx, false);
}

extern "C" int do_overlap_photo(int disk, stm_v1_file *ctx)
{
    return overlap_common(disk, ctx, true);
}

extern "C" uint32_t stm_v1_snapshot_clean_time(const stm_v1_file *ctx)
{
    if (!ctx || ctx->file_id < 0)
        return 0;
    const partition_info *p = stm_get_partition((int)ctx->disk_id, (int)ctx->type);
    if (!p || p->overlap_status != 1 || p->data_file_num < 2)
        return 0;
    // The ring wraps at the last file: with 10 files, file 9 is followed by file 0. The next
    // file's start time is returned when it has entries, and 0 stands for nothing to clean.
    const uint32_t next = ((uint32_t)ctx->file_id + 1) % p->data_file_num;
    const stm_file_info *fi = get_file_info_entry((int)ctx->disk_id, (int)ctx->type, next);
    return fi && fi->entry_count ? fi->start_time : 0;
}

extern "C" int check_dilatant_sd(stm_v1_file *ctx)
{
    // Results are 0 when an earlier recording checks out, 1 when nothing can be judged, and -1
    // when two recordings in a row fail. prepare_data_file reacts to the negative value alone, so
    // a short or young ring raises no suspicion.
    if (!ctx || ctx->type != STM_TYPE_VIDEO || ctx->file_id < 0)
        return 1;
    const partition_info *p = stm_get_partition((int)ctx->disk_id, 0);
    if (!p)
        return 1;
    const uint32_t n = p->data_file_num, c = (uint32_t)ctx->file_id;
    if (n < 5 || c >= n)
        return 1;
    // Steps five files back in the ring; adding n first keeps the unsigned value from wrapping
    // below zero. With n = 10 and file 2 this is (2 + 10 - 5) % 10 = 7, and the second candidate
    // below is 8.
    uint32_t cand = (c + n - 5) % n;
    // A file never written holds no recording to read back: nothing to
    // compare it with, so it is not a sign of a fake card.
    const stm_file_info *fi = get_file_info_entry((int)ctx->disk_id, 0, cand);
    if (!fi || fi->entry_count == 0)
        return 1;
    if (check_mp4_file(ctx, (int)cand) == 0)
        return 0;
    cand = (cand + 1) % n;
    fi = get_file_info_entry((int)ctx->disk_id, 0, cand);
    if (!fi || fi->entry_count == 0)
        return 1;
    return check_mp4_file(ctx, (int)cand) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------- entries

extern "C" int stm_v1_entry_assign_type(stm_v1_entry *e, uint32_t type)
{
    if (!e)
        return -1;
    if (type >= 128) {
        STM_ERR("[STM]event type %d exceed max value", (int)type);
        return -1;
    }
    stm_v1_entry_set_type(e, type);
    return 0;
}

extern "C" int adjust_event_status(RecGopBlock *v, uint32_t channel, int forced, uint32_t *count)
{
    // Rewrites the states in the block itself, so it must run before the counting and the entry
    // update that read them. In update_event_entry, 1 opens an entry, 2 extends it, 3 extends and
    // closes it, and 4 opens and closes within one block.
    if (!v)
        return -1;
    if (v->start_time > v->end_time) {
        STM_ERR("[STM]wrong time of event.(start = %u, end = %u)", (unsigned)v->start_time, (unsigned)v->end_time);
        return -1;
    }
    uint32_t left = 0, seen = 0;
    for (uint32_t t = 0; t < STM_V1_EVENT_TYPES; t++) {
        uint8_t &s = v->event_state[t];
        if (s < 1 || s > 4)
            continue;
        seen++;
        if (s == 2 || s == 3) {
            stm_entry_node *n = stm_open_event_get(t, channel);
            const bool open = n && !n->closed;
            // An entry belongs to one data file and one day. When forced by a new file, 2 becomes
            // 1 and 3 becomes 4, so the event goes on as a new entry. An entry begun at 23:50 and
            // continued by a block at 00:10 is split the same way.
            if (forced)
                s = s == 2 ? 1 : 4;
            else if (open)
                s = stm_cal_day_of_time(n->entry.start_time) == stm_cal_day_of_time(v->start_time) ? s
                                                                                                  : (s == 2 ? 1 : 4);
            else {
                STM_LOG(LOG_LEVEL_BASE, s == 2 ? "[STM]receive an process event which may not start yet."
                                               : "[STM]receive an end event which may not start yet.");
                // A continuing or ending event with no open entry has nothing to extend, so it is
                // dropped from the block.
                s = 0;
            }
        }
        if (s)
            left++;
    }
    if (count)
        *count = left;
    // -1 means that the block had events and none survived. A block without events gives 0, and
    // count tells the two kinds of success apart.
    return seen && !left ? -1 : 0;
}

extern "C" stm_entry_node *new_event_entry(uint32_t type, stm_v1_file *ctx, uint32_t offset)
{
    if (!ctx)
        return nullptr;
    // stm_write reaches this with the entry cache lock held. A node taken here has to go back with
    // stm_entry_cache_put on each later failure, or the cache would lose it.
    stm_entry_node *n = get_usable_entry_node_from_cache(ctx);
    if (!n)
        return nullptr;
    if (!stm_get_partition((int)ctx->disk_id, (int)ctx->type)) {
        STM_ERR("[STM]get partition failed");
        stm_entry_cache_put((int)ctx->channel, (int)ctx->type, n);
        return nullptr;
    }
    memset(&n->entry, 0, sizeof n->entry);
    n->closed = 0;
    n->dirty = 0;
    if (stm_v1_entry_assign_type(&n->entry, type) != 0) {
        stm_entry_cache_put((int)ctx->channel, (int)ctx->type, n);
        return nullptr;
    }
    n->entry.length = 0;
    n->entry.data_offset = offset;
    n->entry.disk_id = ctx->disk_id;
    n->entry.file_id = (uint32_t)ctx->file_id;
    // The entry takes the present count as its number and the caller raises the count afterwards,
    // so the first entry of a file is 0 and the second is 1.
    n->entry.entry_id = ctx->finfo.entry_count;
    return n;
}

extern "C" int handle_new_event(uint32_t type, const RecGopBlock *v, uint32_t bytes, uint32_t offset,
                                stm_v1_file *ctx)
{
    if (type >= STM_V1_EVENT_TYPES || !v || !ctx || ctx->disk_id == STM_DISK_NONE || ctx->file_id < 0)
        return -1;
    partition_info *p = stm_get_partition((int)ctx->disk_id, (int)ctx->type);
    if (!p) {
        STM_ERR("[STM]get partition failed");
        return -1;
    }
    stm_partition_lock((int)ctx->disk_id, (int)ctx->type);
    // The index position is reserved before the entry exists, under the partition lock because the
    // block list is shared by the writers of the partition. A negative position means no place was
    // found and no entry is made.
    int64_t pos = stm_v1_block_add((int)ctx->disk_id, (int)ctx->type, (uint32_t)ctx->file_id);
    stm_partition_unlock((int)ctx->disk_id, (int)ctx->type);
    if (pos < 0) {
        STM_ERR("[STM]update index block data failed");
        return -1;
    }
    // An entry still open for this type is about to be replaced as the open one. Marking it dirty
    // first keeps its last changes due for the next index write.
    if (stm_entry_node *old = stm_open_event_get(type, ctx->channel))
        if (!old->closed)
            old->dirty = 1;
    stm_entry_node *n = new_event_entry(type, ctx, offset);
    if (!n) {
        STM_ERR("[STM]fail to allocate an event entry.");
        return -1;
    }
    n->entry.length += bytes;
    n->entry.start_time = v->start_time;
    n->entry.end_time = v->end_time;
    n->entry.position = (uint32_t)pos;
    stm_open_event_set(type, ctx->channel, n);
    n->dirty = 1;
    ctx->finfo.magic = 0;   // a file record in use: the searches walk it
    // The file's start is the earliest start among its entries, with 0 meaning not set yet. If it
    // holds 500, a block starting at 480 lowers it and one starting at 520 leaves it alone.
    if (ctx->finfo.start_time == 0 || v->start_time < ctx->finfo.start_time)
        ctx->finfo.start_time = v->start_time;
    ctx->finfo.entry_count++;
    ctx->changed = 1;
    if (stm_cal_day_of_time(v->start_time) < 0)
        STM_ERR("[STM]set_one_day_cal_index failed.");
    else
        stm_cal_mark(p->calendar, v->start_time);
    return 0;
}

extern "C" int new_face_id_gallery_event_entry(const RecGopBlock *v, stm_gallery_state *g, stm_v1_file *ctx,
                                               uint32_t offset)
{
    if (!v) {
        STM_ERR("[STM]GOP ptr NUL");
        return -1;
    }
    if (!g || !ctx || ctx->disk_id == STM_DISK_NONE || ctx->file_id < 0) {
        STM_ERR("[STM]disk_id invalid.");
        return -1;
    }
    stm_entry_node *n = new_event_entry(STM_GALLERY_EVENT_TYPE, ctx, offset);
    if (!n) {
        STM_ERR("[STM]fail to allocate an event entry.");
        return -1;
    }
    uint32_t start = g->start_time;
    // An earlier open type-39 entry that started later: the gallery entry
    // starts with it.
    if (stm_entry_node *o = stm_open_event_get(STM_GALLERY_EVENT_TYPE, ctx->channel))
        if (!o->closed && o->entry.start_time > start) {
            STM_INFO("[STM]face id %d start time adjust from %d ==> %d", (int)g->face_id, (int)start,
                     (int)o->entry.start_time);
            start = o->entry.start_time;
        }
    if (v->end_time > g->end_time)
        g->end_time = v->end_time;
    n->entry.start_time = start;
    n->entry.end_time = g->end_time;
    // Gallery entries use the high mask words for the face and thumbnail ids instead of event
    // bits, so readers must look at the type before reading these words.
    n->entry.mask_high[0] = g->face_id;
    n->entry.mask_high[1] = g->thumbnail_id;
    stm_partition_lock((int)ctx->disk_id, (int)ctx->type);
    int64_t pos = stm_v1_gallery_add((int)ctx->disk_id, (int)ctx->type, g->face_id, (uint32_t)ctx->file_id);
    stm_partition_unlock((int)ctx->disk_id, (int)ctx->type);
    if (pos < 0) {
        STM_ERR("[STM]update index block data failed");
        stm_entry_cache_put((int)ctx->channel, (int)ctx->type, n);
        return -1;
    }
    // The slot within the face's block (the blocks follow the type's ring).
    const partition_info *p = stm_get_partition((int)ctx->disk_id, (int)ctx->type);
    const uint32_t ring = p ? p->total_event_entries : 0;
    // Gallery positions are counted behind the type's ordinary entries, so that count is taken off
    // first. If it were 1000 and a face's block held 16 entries, position 1037 would give 37 % 16
    // = 5. This replaces the number set by new_event_entry, and the file's entry count is not
    // raised.
    n->entry.entry_id = (uint32_t)(((uint64_t)pos - ring) % STM_GALLERY_BLOCK_ENTRIES);
    n->entry.position = (uint32_t)pos;
    n->dirty = 1;
    // Status 2 with the node attached makes the following blocks extend this entry in
    // update_gallery_entries.
    g->active = 1;
    g->status = 2;
    g->node = n;
    return 0;
}

// The channel's face-gallery states against block v.
static void update_gallery_entries(const RecGopBlock *v, stm_v1_file *ctx, uint32_t offset)
{
    // Status 0 is an idle slot, 1 a face that has just appeared, 2 one that goes on and 3 one that
    // ends with this block. Slots are handled independently, so a failed one is zeroed and the
    // rest go on.
    for (uint32_t i = 0; i < STM_GALLERY_SLOTS; i++) {
        stm_gallery_state *g = stm_gallery_state_of(ctx->channel, i);
        if (!g || g->status == 0)
            continue;
        stm_entry_node *n = g->node;
        if (g->status == 1) {
            // A face seen again on the day of its open entry goes on in it.
            if (n && !n->closed && stm_cal_day_of_time(n->entry.start_time) == stm_cal_day_of_time(v->start_time)) {
                // The face moves to status 2 and falls through to the code below, which extends
                // its entry with this block. A new entry already has the block's end time, so that
                // branch skips the extension.
                g->status = 2;
            } else {
                if (n) {
                    n->closed = 1;
                    n->dirty = 1;
                }
                g->node = nullptr;
                STM_INFO("[STM]new face id %d gallery event entry", (int)g->face_id);
                if (new_face_id_gallery_event_entry(v, g, ctx, offset) != 0)
                    memset(g, 0, sizeof *g);
                continue;
            }
        }
        if (g->status != 2 && g->status != 3)
            continue;
        if (!n) {
            STM_ERR("[STM]face gallery id %d ev_status %d node/entry", (int)g->face_id, (int)g->status);
            memset(g, 0, sizeof *g);
            continue;
        }
        // The end time only moves forward, so a block that ends earlier can't shorten the entry.
        // Closing for status 3 comes afterwards, so the entry includes its last block.
        if (v->end_time > n->entry.end_time) {
            n->entry.end_time = v->end_time;
            g->end_time = v->end_time;
        }
        n->dirty = 1;
        if (g->status == 3)
            stm_gallery_state_close(ctx->channel, i);
    }
}

extern "C" int update_event_entry(const RecGopBlock *v, stm_v1_file *ctx, uint32_t bytes, uint32_t offset)
{
    if (!v || !ctx)
        return -1;
    // The whole block's bytes are added to the entry of each type active in it. With two types in
    // a block of 600 bytes, both entries grow by 600, so entry lengths do not add up to the file
    // size.
    for (uint32_t t = 0; t < STM_V1_EVENT_TYPES; t++) {
        const uint8_t s = v->event_state[t];
        stm_entry_node *n = stm_open_event_get(t, ctx->channel);
        if (s == 1 || s == 4) {
            if (handle_new_event(t, v, bytes, offset, ctx) != 0) {
                STM_ERR("[STM]fail to handle new event.");
                return -1;
            }
            if (s == 4)
                stm_open_event_close(t, ctx->channel);
        } else if ((s == 2 || s == 3) && n) {
            n->entry.length += bytes;
            n->entry.end_time = v->end_time;
            n->dirty = 1;
            if (s == 3)
                stm_open_event_close(t, ctx->channel);
        } else {
            // A type that is absent from the block, or continuing without an entry, has its open
            // event closed. An event must therefore be reported in each block to stay open; a
            // single gap ends it.
            stm_open_event_close(t, ctx->channel);
        }
    }
    update_gallery_entries(v, ctx, offset);
    return 0;
}

extern "C" int update_event_entry_end_status(stm_v1_file *ctx, const RecGopBlock *v)
{
    if (!ctx) {
        STM_ERR("[STM]stm file invalid");
        return -1;
    }
    stm_entry_cache_lock((int)ctx->channel, (int)ctx->type);
    for (uint32_t t = 0; t < STM_V1_EVENT_TYPES; t++) {
        // Without a block every open event is ended; with one, just the types in state 3 are.
        // Gallery slots end by their own status 3 in both cases. The function takes the entry
        // cache lock itself.
        if (v && v->event_state[t] != 3)
            continue;
        if (stm_entry_node *n = stm_open_event_get(t, ctx->channel)) {
            n->dirty = 1;
            stm_open_event_close(t, ctx->channel);
        }
    }
    for (uint32_t i = 0; i < STM_GALLERY_SLOTS; i++) {
        stm_gallery_state *g = stm_gallery_state_of(ctx->channel, i);
        if (g && g->status == 3) {
            if (g->node)
                g->node->dirty = 1;
            stm_gallery_state_close(ctx->channel, i);
        }
    }
    stm_entry_cache_unlock((int)ctx->channel, (int)ctx->type);
    return 0;
}

extern "C" int stm_open_event_longer_than(uint32_t chn, uint32_t seconds)
{
    stm_entry_cache_lock((int)chn, STM_TYPE_VIDEO);
    int r = 0;
    for (uint32_t t = 0; t < STM_V1_EVENT_TYPES && !r; t++) {
        const stm_entry_node *n = stm_open_event_get(t, chn);
        // The end is compared with the start first because the difference is unsigned and would
        // wrap to a huge value. Start 100 and end 160 give 60, which meets a limit of 60. The end
        // is that of the last block written, not the current time.
        r = n && !n->closed && n->entry.end_time >= n->entry.start_time &&
            n->entry.end_time - n->entry.start_time >= seconds;
    }
    stm_entry_cache_unlock((int)chn, STM_TYPE_VIDEO);
    return r;
}

// ---------------------------------------------------------------- the block write

extern "C" int stm_write(int fd, RecGopBlock *v, RecGopBlock *a, void *)
{
    if (!v || !v->first) {
        STM_ERR("[STM]invalid params.");
        return -1;
    }
    stm_v1_file *ctx = ctx_of(fd);
    if (!ctx || ctx->mode != 1) {
        STM_ERR("[STM]invalid file.");
        return -1;
    }
    stm_type_op loop_op = slot(ctx->type, 18);
    const bool loop = loop_op && loop_op(ctx, nullptr);
    if (update_curr_context(ctx, loop) != 0) {
        STM_ERR("[STM]fail to update curr context.");
        return -1;
    }
    if (ctx->disk_id == STM_DISK_NONE) {
        STM_ERR("[STM]no valid disk");
        return -1;
    }
    partition_info *p = stm_get_partition((int)ctx->disk_id, (int)ctx->type);
    if (!p) {
        STM_ERR("[STM]get partition failed");
        return -1;
    }
    const uint32_t units = v->unit_count + (a ? a->unit_count : 0);
    const uint32_t bytes_in = v->total + (a ? a->total : 0);
    bool opened = false;
    if (ctx->data_fd >= 0) {
        // The open file is given up when the caller asks for it, when time goes backwards or when
        // the codec changes. With the file's end at 500, a block starting at 480 forces a new one.
        // A size limit reported by the MP4 writer leads to the same steps.
        const bool roll = v->new_file || v->start_time < ctx->finfo.end_time || v->codec != g_codec[fd];
        if (roll)
            STM_INFO("[STM]Time roll back or encode type changed, force to use new file");
        if (roll || mp4_storage_check_file_size(units, bytes_in)) {
            // The index is written while file_id still names the finished file. Then -1 in file_id
            // makes the code below take the next one.
            stm_entry_cache_lock((int)ctx->channel, (int)ctx->type);
            if (write_cur_index_binary(ctx, 0) != 0)
                STM_ERR("[STM]write cur idx failed");
            stm_entry_cache_unlock((int)ctx->channel, (int)ctx->type);
            close_data_file(ctx);
            ctx->file_id = -1;
        }
    }
    if (ctx->data_fd < 0) {
        if (ctx->file_id < 0) {
            int rc = take_next_file(ctx, loop);
            if (rc != 0) {
                if (rc != -3)
                    STM_ERR("[STM]get next file failed");
                return rc;
            }
        }
        // The id is dropped on failure, so the next block asks for another file instead of trying
        // this one again.
        if (prepare_data_file(fd, ctx, v, p) != 0) {
            ctx->file_id = -1;
            return -1;
        }
        opened = true;
    }
    uint32_t left = 0;
    // A newly opened file forces continuing events to begin again as new entries. This has to come
    // before the count of new events and the entry update, as both read the changed states.
    adjust_event_status(v, ctx->channel, opened, &left);
    // The end of data before and after the save gives the entry's offset and real size: 1000 and
    // then 1600 mean 600 bytes at offset 1000. If the end did not advance, the size of the input
    // is used.
    const uint64_t before = mp4_storage_data_end();
    Mp4StorageBlock vb = {v->first, v->total};
    Mp4StorageBlock ab = {a ? a->first : nullptr, a ? a->total : 0};
    if (mp4_storage_save_mp4(&vb, a && a->first ? &ab : nullptr, (uint32_t)count_new_events(v)) != 0) {
        STM_ERR("[STM]io error. %s", strerror(errno));
        // After a failed save the file is closed and its id dropped, so the next block starts in
        // another file and no entry is made for this one.
        close_data_file(ctx);
        ctx->file_id = -1;
        return -1;
    }
    const uint64_t after = mp4_storage_data_end();
    const uint32_t bytes = after > before ? (uint32_t)(after - before) : bytes_in;
    stm_entry_cache_lock((int)ctx->channel, (int)ctx->type);
    // The block is already in the data file, so a failure here is kept in rc while the entries and
    // the accounting are still brought up to date.
    int rc = refresh_index_fd(ctx);
    if (update_event_entry(v, ctx, bytes, (uint32_t)before) != 0) {
        STM_ERR("[STM]event update failed.");
        rc = -1;
    }
    // Runs after the entries and before the index write, so the record written includes this
    // block.
    stm_v1_account_write(p, &ctx->finfo, bytes, v->end_time, (int *)&ctx->changed);
    if (write_cur_index_binary(ctx, 0) != 0) {
        STM_ERR("[STM]write cur idx failed");
        rc = -1;
    }
    stm_entry_cache_unlock((int)ctx->channel, (int)ctx->type);
    return rc;
}

// ---------------------------------------------------------------- the picture write

extern "C" int update_pic_entry(const StmPhotoRequest *req, uint8_t result[80], stm_v1_file *ctx, uint32_t offset)
{
    if (!req || !result || !ctx || ctx->disk_id == STM_DISK_NONE || ctx->file_id < 0)
        return -1;
    stm_partition_lock((int)ctx->disk_id, (int)ctx->type);
    int64_t pos = stm_v1_block_add((int)ctx->disk_id, (int)ctx->type, (uint32_t)ctx->file_id);
    stm_partition_unlock((int)ctx->disk_id, (int)ctx->type);
    if (pos < 0) {
        STM_ERR("[STM]entry id %d invalid", (int)pos);
        return -1;
    }
    stm_entry_node *n = get_usable_entry_node_from_cache(ctx);
    if (!n) {
        STM_ERR("[STM]no enough cache to store pic data.");
        return -1;
    }
    memset(&n->entry, 0, sizeof n->entry);
    // A picture is complete when stored, so its entry is closed from the start, and the start and
    // end times are the same.
    n->closed = 1;
    n->dirty = 1;
    stm_v1_entry &e = n->entry;
    e.disk_id = ctx->disk_id;
    e.file_id = (uint32_t)ctx->file_id;
    e.entry_id = ctx->finfo.entry_count;
    e.data_offset = offset;
    e.length = req->length;
    e.start_time = e.end_time = req->start_time;
    e.mask_low = req->mask[0];
    // The high words hold other data when type 51 or 52 is set.
    if (!(e.mask_low & ((1ull << 51) | (1ull << 52)))) {
        e.mask_high[0] = (uint32_t)req->mask[1];
        e.mask_high[1] = (uint32_t)(req->mask[1] >> 32);
    }
    e.pic_kind = req->kind;
    e.position = (uint32_t)pos;
    // The caller's copy is made after the position and masks are filled in; a field set later
    // would be absent from result.
    stm_v1_entry_to_mem(&e, result);
    ctx->finfo.magic = 0;
    if (ctx->finfo.start_time == 0 || req->start_time < ctx->finfo.start_time)
        ctx->finfo.start_time = req->start_time;
    ctx->finfo.entry_count++;
    ctx->changed = 1;
    return 0;
}

extern "C" int stm_write_photo(int fd, const StmPhotoRequest *req, uint8_t result[80])
{
    if (!req || !result || !req->data || !req->length) {
        STM_ERR("[STM]invalid params.");
        return -1;
    }
    stm_v1_file *ctx = ctx_of(fd);
    if (!ctx || ctx->mode != 1 || (ctx->type != STM_TYPE_PICTURE && ctx->type != STM_TYPE_MSG_PUSH)) {
        STM_ERR("[STM]invalid file.");
        return -1;
    }
    stm_type_op loop_op = slot(ctx->type, 18);
    const bool loop = loop_op && loop_op(ctx, nullptr);
    if (update_curr_context(ctx, loop, true) != 0) {
        STM_ERR("[STM]fail to update curr context.");
        return -1;
    }
    if (ctx->disk_id == STM_DISK_NONE) {
        STM_ERR("[STM]no valid disk");
        return -1;
    }
    partition_info *p = stm_get_partition((int)ctx->disk_id, (int)ctx->type);
    if (!p || !p->data_file_size) {
        STM_ERR("[STM]get partition failed");
        return -1;
    }
    // A picture larger than a whole data file could fit in none of them. Refusing it here avoids
    // finishing the current file, or overwriting an old one, for nothing.
    if (req->length > p->data_file_size) {
        STM_ERR("[STM]picture of %u bytes exceeds a data file.", (unsigned)req->length);
        return -1;
    }
    const uint32_t bytes = photo_bytes(ctx->type, req->length, p->data_file_size);
    // A file without room for the picture, or without a free slot, is
    // finished: the next one (or the oldest) takes it.
    const bool fits = ctx->file_id >= 0 && (uint64_t)ctx->finfo.used_bytes + bytes <= p->data_file_size &&
                      (!p->max_entries_per_file || ctx->finfo.entry_count < p->max_entries_per_file);
    // The room test adds in 64 bits so the sum can't wrap. With a file size of 1000 and 900 used,
    // a picture counted as 128 gives 1028 and goes to the next file. An entry limit of 0 means no
    // limit.
    if (!fits) {
        if (ctx->file_id >= 0) {
            stm_entry_cache_lock((int)ctx->channel, (int)ctx->type);
            if (write_cur_index_binary(ctx, 0) != 0)
                STM_ERR("[STM]write cur idx failed");
            stm_entry_cache_unlock((int)ctx->channel, (int)ctx->type);
        }
        if (ctx->data_fd >= 0)
            close_data_file(ctx);
        // The finished file is taken off the channel's record, so a later hold does not resume it.
        // The new id is stored at the end, once its first picture and index are written.
        if (ctx->file_id >= 0 && ctx->channel < 2)
            p->file_in_use[ctx->channel] = -1;
        ctx->file_id = -1;
        int rc = take_next_file(ctx, loop);
        if (rc != 0) {
            if (rc != -3)
                STM_ERR("[STM]get next file failed");
            return rc;
        }
    }
    if (ctx->data_fd < 0 && open_photo_data(ctx) != 0)
        return -1;
    const uint32_t offset = ctx->finfo.used_bytes;
    // Reserves the space before writing, so a full card shows up here and not halfway through a
    // picture. EOPNOTSUPP means the file system can't reserve, and the write below then extends
    // the file itself.
    int err = fallocate(ctx->data_fd, 0, (off_t)offset, (off_t)req->length);
    if (err != 0 && errno != EOPNOTSUPP) {
        STM_ERR("[STM]fail to fallocate file : %s", strerror(errno));
        return -1;
    }
    if (stg_io::pwrite_full(ctx->data_fd, req->data, req->length, (off_t)offset) != (ssize_t)req->length) {
        STM_ERR("[STM]fail to write data @ %u [<%p>]: %s", (unsigned)offset, (const void *)req->data, strerror(errno));
        // The file id and used_bytes are left alone. The next picture reopens the same file and
        // writes at the same offset, over the partial data.
        close_data_file(ctx);
        return -1;
    }
    stm_entry_cache_lock((int)ctx->channel, (int)ctx->type);
    int rc = refresh_index_fd(ctx);
    // An entry is made only with a working index descriptor. If this step fails, the accounting
    // and the index write are skipped as well, so the picture is not counted as stored.
    if (rc == 0 && update_pic_entry(req, result, ctx, offset) != 0) {
        STM_ERR("[STM]event update failed.");
        rc = -1;
    }
    if (rc == 0) {
        stm_v1_account_write(p, &ctx->finfo, bytes, req->start_time, (int *)&ctx->changed);
        if (write_cur_index_binary(ctx, 0) != 0) {
            STM_ERR("[STM]write cur idx failed");
            rc = -1;
        }
    }
    stm_entry_cache_unlock((int)ctx->channel, (int)ctx->type);
    if (rc == 0 && ctx->channel < 2)
        p->file_in_use[ctx->channel] = ctx->file_id;
    return rc;
}

extern "C" int stm_flush_index(int fd)
{
    stm_v1_file *ctx = ctx_of(fd);
    // Without an open data file there is no index to bring up to date, and that counts as success.
    // The data sync is woken even when the index write failed, and the write's result is still
    // returned.
    if (!ctx || ctx->data_fd < 0)
        return 0;
    int rc = mp4_storage_write_index();
    stm_wake_data_sync();
    return rc;
}

extern "C" void stm_v1_install_write_ops(void)
{
    // The row is copied, a few slots are changed and the copy is stored, so the handlers already
    // in the other slots stay. This must run before the first write that has to overwrite, since
    // take_next_file gets handler 8 from the row.
    stm_type_ops ops = *stm_get_storage_type_ops(STM_TYPE_VIDEO);
    ops.op[1] = op_adjust;
    ops.op[6] = op_write_index;
    ops.op[8] = op_overlap;
    ops.op[20] = op_mp4_index;
    stm_set_storage_type_ops(STM_TYPE_VIDEO, &ops);
    // Both picture types get the photo overwrite, which neither marks a disk as broken nor
    // rebuilds the calendar.
    for (int t : {STM_TYPE_PICTURE, STM_TYPE_MSG_PUSH}) {
        stm_type_ops row = *stm_get_storage_type_ops(t);
        row.op[6] = op_write_index;
        row.op[8] = op_overlap_photo;
        stm_set_storage_type_ops(t, &row);
    }
}

// The disk layer's entries of these steps.
extern "C" int update_cur_disk(stm_disk *d, int type, int replacing)
{
    // A null disk becomes 0, which asks for a new choice whatever disk the type has now.
    return stm_v1_update_cur_disk(d ? d->id : 0, type, replacing);
}

// The disk layer passes contexts as plain pointers, so file must point to an stm_v1_file; the cast
// can't check it.
extern "C" int hold_curr_disk(void *file)
{
    return stm_v1_hold_curr_disk(static_cast<stm_v1_file *>(file));
}

extern "C" int release_curr_disk(void *file)
{
    return stm_v1_release_curr_disk(static_cast<stm_v1_file *>(file));
}
