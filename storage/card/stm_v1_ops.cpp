// The index operations of the older card layout (see stm_v1_ops.h).
#include "storage/card/stm_v1_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/orva_root.h"
#include "platform/utils.h"
#include "storage/card/stg_layout.h"
#include "storage/card/stm_disk.h"
#include "storage/card/stm_log.h"

namespace {

// Callers cast a signed id to uint32_t first, so -1 becomes 4294967295 and fails this test just as
// 0 and 3 do.
bool disk_ok(uint32_t disk) { return disk == 1 || disk == 2; }
bool type_ok(uint32_t type) { return type < STM_TYPE_COUNT; }

// Opens the main or the backup index file at its path under orva_path. No mode argument is passed
// to open, so `flags` must not contain O_CREAT. O_CLOEXEC keeps the descriptor out of programs the
// process starts.
int open_index(int disk, int type, bool backup, int flags)
{
    char path[300];
    int rc = backup ? get_backup_binary_index_file_path(disk, type, path, sizeof path)
                    : get_binary_index_file_path(disk, type, path, sizeof path);
    if (rc != 0)
        return -1;
    return open(orva_path(path).c_str(), flags | O_CLOEXEC);
}

} // namespace

// The disk id is checked even when `path` is given, although disk and type then play no part in
// choosing the file.
extern "C" int open_binary_index_file(int disk, int type, const char *path, int flags)
{
    if (!disk_ok((uint32_t)disk))
        return -1;
    if (path && path[0])
        return open(orva_path(path).c_str(), flags | O_CLOEXEC);
    return open_index(disk, type, false, flags);
}

extern "C" void close_binary_index_file(int fd)
{
    if (fd != -1)
        close(fd);
}

// The descriptor only has to be set; nothing is read through it. The record is copied out of the
// table, so the caller holds a snapshot that later table changes do not reach.
extern "C" int read_file_info_binary(const stm_file_ref *ref, stm_file_info *out)
{
    if (!ref || !out || ref->fd == -1)
        return -1;
    stm_file_info *fi = get_file_info_entry((int)ref->disk, (int)ref->type, ref->file_id);
    if (!fi) {
        STM_ERR("[STM]get_file_info_entry error");
        return -1;
    }
    *out = *fi;
    return 0;
}

// Turns the block held in memory into its flat image. *table must be NULL or a heap pointer,
// because it goes through realloc, and it stays the caller's to free on success and on failure.
extern "C" int read_index_block_data_binary(int fd, int disk, int type, uint8_t **table, size_t *size)
{
    (void)fd;   // the blocks live in the disk's table, not in the file
    if (!table || !disk_ok((uint32_t)disk) || !type_ok((uint32_t)type))
        return -1;
    const partition_info *p = stm_get_partition(disk, type);
    stm_index_block b;
    if (!p || stm_v1_get_block(disk, type, &b) != 0) {
        STM_ERR("[STM]get event entry block failed");
        return -1;
    }
    // The store keeps one block per type; a partition that counts another
    // number of blocks does not describe the table held.
    const size_t one = stm_index_block_image_size(b.data_file_num);
    // From here on b holds a block that every return path has to free. The counts must agree
    // because read_events_with_filter steps through the image with a stride worked out from the
    // partition's data_file_num, not from the block's.
    if (p->index_block_num != 1 || b.data_file_num != p->data_file_num) {
        STM_ERR("[STM]index block num %u of type %d does not match the blocks held", p->index_block_num, type);
        stm_index_block_free(&b);
        return -1;
    }
    uint8_t *t = static_cast<uint8_t *>(realloc(*table, one));
    // A failed realloc leaves the old buffer alive, so *table is replaced only after this test.
    if (!t) {
        STM_ERR("[STM]realloc g_index_block_data failed");
        stm_index_block_free(&b);
        return -1;
    }
    *table = t;
    stm_index_block_image(&b, t, one);
    stm_index_block_free(&b);
    if (size)
        *size = one;
    return 0;
}

// Takes the blocks as images, rebuilds each one, searches it into a scratch buffer and appends the
// hits to *buf. *buf must be NULL or a heap pointer; once resized it belongs to the caller even
// when -1 is returned.
extern "C" int read_events_with_filter(const stm_file_ref *ref, uint8_t **buf, size_t size, event_search_ctx *req)
{
    (void)size;   // the buffer is sized from the request's capacity
    if (!ref || !buf || !req || ref->fd < 0 || !disk_ok(ref->disk) || !type_ok(ref->type))
        return -1;
    const partition_info *p = stm_get_partition((int)ref->disk, (int)ref->type);
    uint8_t *blocks = nullptr;
    size_t blocks_size = 0;
    if (!p || read_index_block_data_binary(ref->fd, (int)ref->disk, (int)ref->type, &blocks, &blocks_size) != 0) {
        STM_ERR("[STM]read index block data failed.");
        free(blocks);
        return -1;
    }
    // Kept aside because the request's capacity field is lent to the per-block search further
    // down.
    const uint32_t capacity = req->capacity;
    if (capacity == 0) {
        free(blocks);
        return 0;
    }
    uint8_t *out = static_cast<uint8_t *>(realloc(*buf, (size_t)capacity * STM_V1_ENTRY_SIZE));
    if (!out) {
        STM_ERR("[STM]realloc buf failed");
        free(blocks);
        return -1;
    }
    *buf = out;
    enum { BLOCK_BUF = 2048 };
    std::vector<uint8_t> one;
    try {
        one.resize((size_t)BLOCK_BUF * STM_V1_ENTRY_SIZE);
    } catch (...) {
        STM_ERR("[STM]single_block_event_buf malloc failed");
        free(blocks);
        return -1;
    }
    // The file records, for the time-range walk of an all-files request.
    std::vector<stm_file_info> files(p->data_file_num);
    for (uint32_t f = 0; f < p->data_file_num; f++) {
        // A file without a record keeps its zeroed element, so the index in `files` still equals
        // the file id.
        const stm_file_info *fi = get_file_info_entry((int)ref->disk, (int)ref->type, f);
        if (fi)
            files[f] = *fi;
    }
    const size_t each = stm_index_block_image_size(p->data_file_num);
    uint32_t copied = 0;
    int rc = 0;
    // The per-block search writes into the scratch buffer, so the request has to state that
    // buffer's size. Leave the loop with break, not return: the caller's capacity is put back only
    // after it.
    req->capacity = BLOCK_BUF;
    // A tail shorter than one whole image is not read, and the search stops as soon as the output
    // is full.
    for (size_t off = 0; off + each <= blocks_size && copied < capacity; off += each) {
        stm_index_block b;
        if (stm_index_block_from_image(blocks + off, each, &b) != 0) {
            STM_ERR("[STM]p_block_header is NULL");
            rc = -1;
            break;
        }
        int n = read_single_block_events_with_filter(&b, files.data(), p->data_entry_offset, ref->fd, one.data(),
                                                     BLOCK_BUF, req);
        stm_index_block_free(&b);
        if (n < 0) {
            rc = -1;
            break;
        }
        // Cuts the last batch to the room left. With capacity 3000, a first block giving 2048 and
        // a second giving 2048, the second adds only 3000 - 2048 = 952.
        uint32_t take = (uint32_t)n < capacity - copied ? (uint32_t)n : capacity - copied;
        memcpy(out + (size_t)copied * STM_V1_ENTRY_SIZE, one.data(), (size_t)take * STM_V1_ENTRY_SIZE);
        copied += take;
    }
    req->capacity = capacity;
    free(blocks);
    // One failed block makes the whole call -1, even if earlier blocks had already put entries
    // into *buf.
    return rc < 0 ? -1 : (int)copied;
}

extern "C" int read_all_events_in_file_binary(const stm_file_ref *ref, uint8_t **buf, size_t size)
{
    if (!ref || !buf)
        return -1;
    // `size` is in bytes: 800 allows 10 entries of 80 bytes, while 79 gives 0 and is refused
    // below.
    const uint32_t cap = size ? (uint32_t)(size / STM_V1_ENTRY_SIZE) : 2048u;
    if (cap == 0)
        return -1;
    // The zeroed request carries neither a block filter nor an entry filter; only the file id
    // narrows the search.
    event_search_ctx req;
    memset(&req, 0, sizeof req);
    req.capacity = cap;
    req.all_files = 0;
    req.file_id = ref->file_id;
    return read_events_with_filter(ref, buf, size, &req);
}

// Tests the file record first (CRC, blank magic, time span), so a file that cannot match costs no
// entry reads. Only then are the entries read, trimmed by the type's handler and added to the
// table.
extern "C" int search_and_collect_event_in_file_binary(const stm_file_ref *ref, const stm_time_range *range,
                                                       const stm_mask128 *mask, stm_event_table *table)
{
    if (!ref || !table || table->maximum == 0)
        return -1;
    stm_file_info fi;
    if (read_file_info_binary(ref, &fi) != 0) {
        STM_ERR("[STM]fail to read file info");
        return -1;
    }
    // A card of another record size keeps records this CRC does not cover.
    const sys_info *h = stm_get_disk_sys_info((int)ref->disk), *dev = stm_get_default_sys_info();
    // Without a loaded header the default record size is assumed, so the CRC is checked.
    if ((!h || h->file_entry_size == dev->file_entry_size) && stm_file_info_check_crc(&fi) != 0) {
        STM_ERR("[STM]crc fail for disk(%u), finfo(%u) of finfo(%s)", ref->disk, ref->file_id,
                stm_get_storage_type_name((int)ref->type));
        return -1;
    }
    if (fi.magic == STM_EVENT_MAGIC_BLANK)
        return 0;
    // Touching ends do not count as overlap. For a file covering 100 to 200, a range starting at
    // 200 or ending at 100 is skipped, while one starting at 199 is searched.
    if (range && (range->start >= fi.end_time || range->end <= fi.start_time))
        return 0;
    event_filter filter;
    memset(&filter, 0, sizeof filter);
    filter.range = range;
    if (mask)
        filter.mask = *mask;
    // The same rule one level down: entries of another size than the default are taken without the
    // CRC check.
    filter.no_crc_check = h && h->event_entry_size != dev->event_entry_size;
    event_search_ctx req;
    memset(&req, 0, sizeof req);
    // This is the table's full size, not the room left in it; the adding loop below stops by
    // itself when the table is full.
    req.capacity = table->maximum;
    req.all_files = 0;
    req.file_id = ref->file_id;
    req.block_filter = stm_default_block_filter;
    req.entry_filter = &filter;
    uint8_t *events = nullptr;
    // `events` starts as NULL and is allocated by the call, so it is freed on the failure path as
    // well.
    int n = read_events_with_filter(ref, &events, 0, &req);
    if (n < 0) {
        STM_ERR("[STM]fail to read all events in file, event_num = %d.", n);
        free(events);
        return -1;
    }
    uint32_t count = (uint32_t)n;
    const stm_type_ops *ops = stm_get_storage_type_ops((int)ref->type);
    // Slot 14 may lower the count, as the crossline handler does with its limit of 512. The clamp
    // after it keeps a handler from raising the count past the entries really read.
    if (ops && ops->op[14])
        ops->op[14](nullptr, &count);
    if (count > (uint32_t)n)
        count = (uint32_t)n;
    for (uint32_t i = 0; i < count; i++) {
        stm_v1_entry e;
        stm_v1_entry_from_card(events + (size_t)i * STM_V1_ENTRY_SIZE, &e);
        e.disk_id = ref->disk;
        // Set after the disk id, so that the CRC is computed over the entry as it goes into the
        // table.
        stm_v1_entry_set_crc(&e);
        const uint32_t before = table->count;
        if (add_general_event_to_table(&e, table) == before)
            break;   // the table is full
    }
    free(events);
    return 0;
}

// The context must belong to `disk`, because its type chooses the partition and its index
// descriptor, if open, is the one written through.
extern "C" int mark_all_entries_deleted_by_file_id(int disk, stm_v1_file *ctx, uint32_t file_id)
{
    if (!ctx || !disk_ok((uint32_t)disk) || ctx->disk_id != (uint32_t)disk || !type_ok(ctx->type)) {
        STM_ERR("[STM]invalid param");
        return -1;
    }
    const int type = (int)ctx->type;
    const partition_info *p = stm_get_partition(disk, type);
    const stm_type_param *row = stm_get_type_param(type);
    stm_index_block b;
    if (!p || !row || stm_v1_get_block(disk, type, &b) != 0) {
        STM_ERR("[STM]clear_event_entries_by_file_id failed");
        return -1;
    }
    // own_main is set only when the file is opened here. A descriptor taken from the context
    // remains the context's and must stay open.
    int fd_main = ctx->index_fd, own_main = -1;
    if (fd_main < 0)
        fd_main = own_main = open_index(disk, type, false, O_RDWR);
    int fd_backup = row->backup ? open_index(disk, type, true, O_RDWR) : -1;
    int rc = 0;
    // The file id is compared with the block's file count before the block is used with it.
    if (fd_main < 0 || file_id >= b.data_file_num ||
        clear_event_entries_by_file_id(&b, p->data_entry_offset, fd_main, fd_backup, file_id,
                                       mark_event_entries_deleted) != 0) {
        STM_ERR("[STM]clear_event_entries_by_file_id failed");
        rc = -1;
    }
    stm_index_block_free(&b);
    if (own_main >= 0)
        close(own_main);
    if (fd_backup >= 0) {
        // Needs the descriptor, so it comes before the close.
        drop_file_cache(fd_backup, 0);
        close(fd_backup);
    }
    if (rc == 0)
        stm_wake_data_sync();
    return rc;
}

extern "C" int drop_binary_index_file_cache(int fd, int flag)
{
    return drop_file_cache(fd, flag);
}

// The disk comes from the entry itself, so e->disk_id has to be filled in by the caller.
extern "C" int mark_event_deleted_of_type(int fd, int type, stm_v1_entry *e)
{
    if (!e || !type_ok((uint32_t)type))
        return -1;
    const partition_info *p = disk_ok(e->disk_id) && stm_get_disk((int)e->disk_id)
                                  ? stm_get_partition((int)e->disk_id, type)
                                  : nullptr;
    if (!p) {
        STM_ERR("[STM]fail to get disk.");
        return -1;
    }
    // Slots run from 0 to total_event_entries - 1; a position beyond that would address a place
    // outside this type's entries.
    if (e->position >= p->total_event_entries)
        return -1;
    return mark_event_deleted(fd, p->data_entry_offset, e);
}

namespace {

int path_op(int disk, int type, char *buf, size_t size)
{
    return get_binary_index_file_path(disk, type, buf, size);
}

} // namespace

// The initialisers are positional and must follow the member order of stm_index_ops. clear_file
// and mark_file_deleted have the same signature, so swapping those two would still compile.
extern "C" const stm_index_ops binary_index_ops = {
    path_op,
    open_binary_index_file,
    close_binary_index_file,
    create_binary_index_file,
    check_binary_index_file,
    read_sys_info_binary,
    read_partition_info_binary,
    read_file_info_binary,
    read_index_block_info_binary,
    read_index_block_data_binary,
    read_all_events_in_file_binary,
    clear_all_entries_in_file_binary,
    mark_all_entries_deleted_by_file_id,
    write_cur_index_binary,
    drop_binary_index_file_cache,
    search_events_on_disk_binary,
    mark_event_deleted_of_type,
    check_binary_index_data,
};

extern "C" const stm_index_ops *stm_get_index_ops(uint32_t backend)
{
    return backend == 0 ? &binary_index_ops : nullptr;
}

// Valid only while the disk's header is loaded, since the row is looked up from its index_backend
// at each call. Callers must test for NULL.
extern "C" const stm_index_ops *stm_disk_index_ops(int disk)
{
    const sys_info *h = disk_ok((uint32_t)disk) ? stm_get_disk_sys_info(disk) : nullptr;
    if (!h) {
        STM_ERR("[STM]sys_info is null");
        return nullptr;
    }
    const stm_index_ops *ops = stm_get_index_ops(h->index_backend);
    if (!ops)
        STM_ERR("[STM]index_fop is null");
    return ops;
}
