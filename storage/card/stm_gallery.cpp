// Face-ID gallery search (see stm_gallery.h).
#include "storage/card/stm_gallery.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "core/datastore/ds.h"
#include "core/datastore/ds_request.h"
#include "platform/jso.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"
#include "storage/card/stm_disk.h"
#include "storage/card/stm_disk_table.h"
#include "storage/card/stm_log.h"
#include "storage/card/stm_v1_store.h"

namespace {

// The card's kind-5 blocks: none unless the kind table enables kind 5 for
// video, which the built-in table never does. Each block's ring is read from
// its first to its next position (the whole ring when they meet in a block
// that is not empty), unfiltered, up to the search's 5000 entries.
} // namespace

// Answers face gallery searches page by page from a cached result. The action checks its
// parameters and calls stm_gallery_search, which for index 0 or a changed query lets the current
// reader fetch the blocks and stm_gallery_collect filter them into the cache; later pages are cut
// from that cache without reading the card. The card reader finds the video disk, opens its index
// file and copies out the entries, and has to release both the block list and the descriptor. The
// action and stm_gallery_set_reader share g_reader and g_cache.
bool stm_gallery_card_reader(std::vector<StmGalleryBlock> &out)
{
    // Cleared first, so that an early refusal leaves no blocks from a previous call.
    out.clear();
    if (!stm_kind_present(0, STM_GALLERY_KIND)) {
        STM_ERR("[STM]storage type %d not support event type %d!", 0, STM_GALLERY_EVENT_TYPE);
        return false;
    }
    const int disk = get_face_gallery_disk_id();
    if (disk < 0)
        return false;
    const int fd = open_face_gallery_index_file(disk);
    if (fd < 0)
        return false;
    stm_index_block *blocks = nullptr;
    uint32_t count = 0;
    const partition_info *p = stm_get_partition(disk, 0);
    // The partition is tested first because its data offset is needed below. From here on each
    // exit has to close fd.
    if (!p || stm_v1_get_gallery_blocks(disk, 0, &blocks, &count) != 0) {
        STM_ERR("[STM]index block info is NULL");
        close_face_gallery_index_file(disk, fd);
        return false;
    }
    // Room for one full block, reused for each block in turn.
    std::vector<uint8_t> buf((size_t)STM_GALLERY_BLOCK_ENTRIES * STM_V1_ENTRY_SIZE);
    uint32_t found = 0;
    bool ok = true;
    for (uint32_t i = 0; i < count && found < STM_GALLERY_MAX; i++) {
        const stm_index_block &b = blocks[i];
        StmGalleryBlock g{b.sub, {}};
        const int empty = if_index_block_data_empty(&b);
        // A block that is empty or has another entry count is not read, yet it is still passed on
        // with its face id and no entries; stm_gallery_collect skips it.
        if (empty == 0 && b.block_entry_num == STM_GALLERY_BLOCK_ENTRIES) {
            event_search_ctx req;
            memset(&req, 0, sizeof req);
            // The last block read may be cut: with 4900 entries found, cap is min(200, 100) = 100.
            const uint32_t cap = std::min<uint32_t>(STM_GALLERY_BLOCK_ENTRIES, STM_GALLERY_MAX - found);
            // base_pos counts entries, not bytes. The operands are widened before the
            // multiplication so that the offset cannot wrap at 32 bits.
            const uint64_t base = (uint64_t)p->data_entry_offset + (uint64_t)b.base_pos * STM_V1_ENTRY_SIZE;
            int n = read_events_in_index_block_with_filter(buf.data(), cap, fd, base, b.block_entry_num, b.first_pos,
                                                           b.next_pos, &req, 1);
            if (n < 0) {
                STM_ERR("[STM]read events in index block failed");
                ok = false;
                // Leaves the loop instead of returning, so that the free and the close below still
                // run. Blocks already gathered stay in out, and the false result tells the caller
                // to ignore them.
                break;
            }
            for (int k = 0; k < n; k++) {
                std::array<uint8_t, STM_V1_ENTRY_SIZE> e;
                memcpy(e.data(), buf.data() + (size_t)k * STM_V1_ENTRY_SIZE, STM_V1_ENTRY_SIZE);
                g.entries.push_back(e);
            }
            found += (uint32_t)n;
        }
        out.push_back(std::move(g));
    }
    stm_gallery_blocks_free(blocks, count);
    close_face_gallery_index_file(disk, fd);
    return ok;
}

namespace {

StmGalleryReader g_reader = stm_gallery_card_reader;
// Lives between calls, which is what lets a later page continue the result of an earlier one.
StmGalleryCache g_cache;

const uint16_t k_viewer = DS_ACCESS_GUEST | DS_ACCESS_ADMIN | DS_ACCESS_ROOT;

// Numbers leave as JSON strings. The largest, 4294967295, takes 10 digits and a terminator of the
// 16 bytes.
json_object *strings_of(const std::vector<uint32_t> &v)
{
    json_object *a = jso_new_array();
    for (uint32_t x : v) {
        char t[16];
        snprintf(t, sizeof t, "%u", (unsigned)x);
        jso_array_add(a, json_object_new_string(t));
    }
    return a;
}

// Missing request parts give -40209, bad parameters or a failed search give -1. The answer is
// filled only on success.
int gallery_action(ds_request *req, json_object *param)
{
    if (!req || !req->answer || !param)
        return -40209;
    int64_t face, st, et, si, mx;
    // The chain stops at the first missing value, so the range tests see only values that were
    // read. They run on 64 bits, before the casts below: a start_index of 4294967296 would
    // otherwise turn into 0.
    if (jso_obj_get_int(param, "face_id", &face) != 0 || jso_obj_get_int(param, "start_time", &st) != 0 ||
        jso_obj_get_int(param, "end_time", &et) != 0 || jso_obj_get_int(param, "start_index", &si) != 0 ||
        jso_obj_get_int(param, "max_num", &mx) != 0 || si < 0 || mx < 0 || st < 0 || et < 0 || st > UINT32_MAX ||
        et > UINT32_MAX || si > UINT32_MAX || mx > UINT32_MAX || face < -1 || face > INT32_MAX) {
        // A negative start index would page before the result buffer: it is
        // refused like a missing one.
        STM_ERR("[STM]invalid argument.");
        return -1;
    }
    STM_INFO("[STM]face gallery search query face_id %d, start_time %d, end_time %d, start_index %d, max_num %d",
             (int)face, (int)st, (int)et, (int)si, (int)mx);
    StmGalleryQuery q = {(int32_t)face, (uint32_t)st, (uint32_t)et};
    uint32_t first = 0;
    int count = -1;
    if (stm_gallery_search(g_reader, q, (uint32_t)si, (uint32_t)mx, g_cache, &first, &count) != 0) {
        STM_ERR("[STM]_stm_read_face_id_gallery_event error");
        return -1;
    }
    // A start index past the end is no error: the page lists stay empty while total_num, date and
    // face_list still describe the whole result.
    if (count < 0)
        STM_INFO("[STM]search result no entry");
    STM_INFO("[STM]begin fill json");
    json_object *o = jso_new_obj();
    // total_num is sent as an array too, with a single string in it.
    std::vector<uint32_t> total = {(uint32_t)g_cache.found.size()};
    std::vector<uint32_t> s, e, th;
    for (int i = 0; i < count; i++) {
        // Stays in range because the page count never exceeds the entries left after first.
        const stm_v1_entry &x = g_cache.found[first + (uint32_t)i];
        s.push_back(x.start_time);
        e.push_back(x.end_time);
        th.push_back(x.mask_high[1]);
    }
    jso_add_obj(o, "total_num", strings_of(total));
    jso_add_obj(o, "start_time", strings_of(s));
    jso_add_obj(o, "end_time", strings_of(e));
    jso_add_obj(o, "thumbnail_path", strings_of(th));
    json_object *dates = jso_new_array();
    // Dates and faces cover the whole result, not just this page.
    for (const std::string &d : g_cache.dates)
        jso_array_add(dates, json_object_new_string(d.c_str()));
    jso_add_obj(o, "date", dates);
    jso_add_obj(o, "face_list", strings_of(g_cache.faces));
    jso_add_obj(req->answer, "face_gallery", o);
    STM_INFO("[STM]end fill json");
    return 0;
}

} // namespace

bool stm_gallery_add_date(StmGalleryCache &c, uint32_t t)
{
    time_t tt = (time_t)t;
    struct tm tm;
    if (!orva_localtime_r(&tt, &tm))
        return false;
    // For 2024-01-15 this gives 20240000 + 100 + 15 = 20240115; the zero-padded places keep the
    // days apart.
    const uint32_t key = (uint32_t)((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
    if (std::find(c.date_keys.begin(), c.date_keys.end(), key) != c.date_keys.end())
        return true;
    char text[16];
    int n = snprintf(text, sizeof text, "%d%d%d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    if (n < 0 || n > 8) {
        STM_ERR("[STM]date string %s is invalid", text);
        return false;
    }
    // Both lists grow together and only after the text passed, so index i means the same day in
    // each.
    c.date_keys.push_back(key);
    c.dates.push_back(text);
    return true;
}

// Rebuilds the cache from nothing. Entries keep the order of the blocks and of the entries within
// them; nothing is sorted by time.
void stm_gallery_collect(const std::vector<StmGalleryBlock> &blocks, const StmGalleryQuery &q, StmGalleryCache &c)
{
    c.found.clear();
    c.date_keys.clear();
    c.dates.clear();
    c.faces.clear();
    for (const StmGalleryBlock &b : blocks) {
        if (c.found.size() >= STM_GALLERY_MAX)
            break;
        if ((q.face_id != -1 && (uint32_t)q.face_id != b.face_id) || b.entries.empty())
            continue;
        for (const auto &img : b.entries) {
            if (c.found.size() >= STM_GALLERY_MAX)
                break;
            stm_v1_entry e;
            stm_v1_entry_from_card(img.data(), &e);
            // Keeps entries that overlap the query, with both ends exclusive. For a query of 100
            // to 200, an entry of 150 to 250 stays, while 50 to 100 and 200 to 220 are dropped.
            if (!(e.start_time < q.end && e.end_time > q.start))
                continue;
            const uint32_t face = e.mask_high[0];
            if (std::find(c.faces.begin(), c.faces.end(), face) == c.faces.end())
                c.faces.push_back(face);
            // The result is ignored on purpose of the flow: an entry whose date is refused is
            // still found, only its day is absent from the list.
            stm_gallery_add_date(c, e.start_time);
            c.found.push_back(e);
        }
    }
    // Stored with the result so that stm_gallery_search can tell whether a later page belongs to
    // it.
    c.query = q;
    c.valid = true;
}

// With 5 found, s = 3 and m = 10 the page starts at 3 and holds min(2, 10) = 2. An empty result
// gives -1 even for s = 0, and m = 0 gives a count of 0.
int stm_gallery_page(const StmGalleryCache &c, uint32_t s, uint32_t m, uint32_t *first)
{
    const uint32_t n = (uint32_t)c.found.size();
    if (s >= n)
        return -1;
    if (first)
        *first = s;
    return (int)std::min(n - s, m);
}

int stm_gallery_search(StmGalleryReader reader, const StmGalleryQuery &q, uint32_t s, uint32_t m,
                       StmGalleryCache &c, uint32_t *first, int *count)
{
    const bool same = c.valid && c.query.face_id == q.face_id && c.query.start == q.start && c.query.end == q.end;
    // Index 0 always reads again, so a new search sees fresh entries; later indexes stay on the
    // same snapshot and so do not shift between pages.
    if (s == 0 || !same) {
        std::vector<StmGalleryBlock> blocks;
        if (!reader || !reader(blocks)) {
            // Without this, a later page of the earlier query could still be served from the old
            // result. first and count are left untouched.
            c.valid = false;
            return -1;
        }
        stm_gallery_collect(blocks, q, c);
    }
    *count = stm_gallery_page(c, s, m, first);
    return 0;
}

void stm_gallery_set_reader(StmGalleryReader reader)
{
    // The cache is dropped together with the reader, so results of the old one cannot be paged
    // under the new one.
    g_reader = reader ? reader : stm_gallery_card_reader;
    g_cache = StmGalleryCache();
}

extern "C" stm_index_block *locate_face_gallery_index_block_data(void *first, uint32_t count, size_t block_size,
                                                                 uint32_t face_id)
{
    if (!first || block_size < sizeof(stm_index_block))
        return nullptr;
    // Steps by block_size, which may be larger than the struct; the check above refuses a smaller
    // one.
    auto at = [&](uint32_t i) { return reinterpret_cast<stm_index_block *>(static_cast<uint8_t *>(first) + i * block_size); };
    stm_index_block *free_block = nullptr;
    for (uint32_t i = 0; i < count; i++) {
        stm_index_block *b = at(i);
        if (b->sub == face_id)
            return b;
        // Only remembered here, because the face's own block may come later. With subs 7, 0, 9 a
        // search for 9 returns the third block, and one for 4 takes the second.
        if (!free_block && b->sub == 0)
            free_block = b;
    }
    if (!free_block) {
        STM_ERR("[STM]face id %d gallery not found matched index block", (int)face_id);
        return nullptr;
    }
    // Claims the block in the caller's memory; nothing is written to the card here.
    free_block->sub = face_id;
    return free_block;
}

// The semaphore covers only the lookup, so the id is a snapshot of the moment it was read.
extern "C" int get_face_gallery_disk_id(void)
{
    if (stm_sem_lock(0) != 0) {
        STM_ERR("[STM]no avaliable disk for STORAGE_TYPE_VIDEO");
        return -1;
    }
    const int disk = stm_get_cur_disk_id(0);
    _sem_unlock(0);
    if (disk != 1 && disk != 2) {
        STM_ERR("[STM]no avaliable disk for STORAGE_TYPE_VIDEO");
        return -1;
    }
    return disk;
}

// On success the caller owns the descriptor and hands it to close_face_gallery_index_file.
extern "C" int open_face_gallery_index_file(int disk)
{
    if (disk != 1 && disk != 2) {
        STM_ERR("[STM]disk id %d invalid", disk);
        return -1;
    }
    stm_disk *d = stm_get_disk(disk);
    if (!d) {
        STM_ERR("[STM]sys info NULL");
        return -1;
    }
    if (d->status != STM_DISK_NORMAL) {
        STM_ERR("[STM]disk offline.");
        return -1;
    }
    char path[512];
    if (get_binary_index_file_path(disk, 0, path, sizeof path) != 0) {
        STM_ERR("[STM]Fail to get index file path.");
        return -1;
    }
    // O_CLOEXEC keeps the descriptor from leaking into programs this process executes.
    const int fd = open(orva_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        STM_ERR("[STM]Fail to open index file.");
    return fd;
}

extern "C" int close_face_gallery_index_file(int disk, int fd)
{
    (void)disk;
    if (fd < 0) {
        STM_ERR("[STM]index fd %d invalid", fd);
        return -1;
    }
    return close(fd);
}

extern "C" int stm_gallery_register_action(void)
{
    return ds_register_action_ex("storage", "face_gallery_event_search", gallery_action, k_viewer);
}

extern "C" void stm_gallery_unregister_action(void)
{
    ds_unregister_action("storage", "face_gallery_event_search", gallery_action);
}
