// The shared blob: one System V segment holding every packed section value,
// guarded by one System V semaphore, laid out once from the module list.
//
// The semaphore orders the processes that share the blob. Inside this
// process a mutex is taken with it, first and released last: the threads of
// the process (the event loop, the idle worker's saves, readers) then meet
// in a lock that ThreadSanitizer and the compiler understand, which a
// semaphore operation is not.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <mbedtls/md5.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include "core/datastore/ds.h"
#include "core/datastore/ds_log.h"
#include "platform/orva_root.h"

namespace {

ds_shm_handle *g_shm;
uint32_t g_config_size;
std::mutex g_blob_mutex;   // taken with the semaphore (see above)
ds_save_hook g_save_hook;

// Blob id -> offset of its entry in the blob: what the entry walk would find
// first, for every entry with a non-zero id (free list slots have none). Built
// once the blob is laid out; the tree changes that give or take a list slot
// keep it in step. Guarded by the blob lock, like the entries it points at.
struct IdHash {
    size_t operator()(const std::array<uint8_t, DS_BLOB_ID_LEN> &id) const
    {
        uint64_t v;
        std::memcpy(&v, id.data(), sizeof v);   // an MD5: any 8 bytes of it are well spread
        return static_cast<size_t>(v);
    }
};
using BlobId = std::array<uint8_t, DS_BLOB_ID_LEN>;
std::unordered_map<BlobId, uint32_t, IdHash> g_index;
bool g_indexed;
int g_index_shmid = -1;   // the segment the index describes (offsets hold in any mapping of it)
uint8_t *g_index_area;    // its mapping when the index was built, where the tree's values point

BlobId blob_id(const uint8_t *p)
{
    BlobId id;
    std::memcpy(id.data(), p, DS_BLOB_ID_LEN);
    return id;
}

bool id_is_zero(const uint8_t *id)
{
    static const uint8_t zero[DS_BLOB_ID_LEN] = {};
    return std::memcmp(id, zero, DS_BLOB_ID_LEN) == 0;
}

uint8_t *walk_blob(uint8_t *area, uint32_t size, const uint8_t id[DS_BLOB_ID_LEN])
{
    uint32_t off = 0;
    while (off + DS_ENTRY_HEADER <= size) {
        uint8_t *e = area + off;
        if (std::memcmp(e, id, DS_BLOB_ID_LEN) == 0)
            return e;
        uint32_t span = ds_entry_span(e);
        if (off + span > size)
            break;
        off += span;
    }
    return nullptr;
}

void build_index()
{
    g_index.clear();
    uint32_t off = 0;
    while (off + DS_ENTRY_HEADER <= g_shm->size) {
        uint8_t *e = g_shm->area + off;
        if (!id_is_zero(e))
            g_index.emplace(blob_id(e), off);   // the first of equal ids wins, as in the walk
        uint32_t span = ds_entry_span(e);
        if (off + span > g_shm->size)
            break;
        off += span;
    }
    g_indexed = true;
    g_index_shmid = g_shm->shmid;
    g_index_area = g_shm->area;
}

void drop_index()
{
    g_index.clear();
    g_indexed = false;
    g_index_shmid = -1;
    g_index_area = nullptr;
}

union semun_arg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

uint32_t seg_span(const ds_segment_node *s)
{
    return DS_ENTRY_HEADER + DS_PAD4(s->size);
}

void write_header(uint8_t *e, const uint8_t *id, uint32_t type, uint32_t seg, uint32_t len)
{
    if (id)
        std::memcpy(e, id, DS_BLOB_ID_LEN);
    else
        std::memset(e, 0, DS_BLOB_ID_LEN);
    ds_entry_set_u32(e, 16, type);
    ds_entry_set_u32(e, 20, seg);
    ds_entry_set_u32(e, 24, len);
}

// Writes the entries of one table at `cur` and returns the new cursor.
uint8_t *format_table(uint8_t *cur, ds_table_node *t)
{
    char path[160];
    uint8_t id[DS_BLOB_ID_LEN];
    if (DS_ATTR_IS_LIST(t->attribute)) {
        if (!t->tmpl)
            return cur;
        list_for_each_entry(ts, &t->tmpl->segments, ds_segment_node, link) {
            if (ds_table_header_path(t, ts, path, sizeof path) < 0)
                continue;
            ds_calc_blob_id(path, id);
            write_header(cur, id, DS_ENTRY_LIST_HEADER, ts->index, t->table_size * seg_span(ts));
            cur += DS_ENTRY_HEADER;
            ts->value = cur + DS_ENTRY_HEADER;
            for (uint32_t i = 0; i < t->table_size; i++) {
                write_header(cur, nullptr, DS_ENTRY_VALUE_TYPE, ts->index, ts->size);
                cur += seg_span(ts);
            }
        }
        return cur;
    }
    list_for_each_entry(sec, &t->sections, ds_section_node, link) {
        list_for_each_entry(s, &sec->segments, ds_segment_node, link) {
            if (ds_segment_path(s, path, sizeof path) < 0)
                continue;
            ds_calc_blob_id(path, id);
            write_header(cur, id, DS_ENTRY_VALUE_TYPE, s->index, s->size);
            s->value = DS_ENTRY_VALUE(cur);
            cur += seg_span(s);
        }
    }
    return cur;
}

uint32_t table_bytes(ds_table_node *t)
{
    uint32_t n = 0;
    if (DS_ATTR_IS_LIST(t->attribute)) {
        if (t->tmpl) {
            list_for_each_entry(ts, &t->tmpl->segments, ds_segment_node, link)
                n += DS_ENTRY_HEADER + t->table_size * seg_span(ts);
        }
        return n;
    }
    list_for_each_entry(sec, &t->sections, ds_section_node, link) {
        list_for_each_entry(s, &sec->segments, ds_segment_node, link)
            n += seg_span(s);
    }
    return n;
}

void preallocate()
{
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
        list_for_each_entry(t, &m->tables, ds_table_node, link) {
            if (!DS_ATTR_IS_LIST(t->attribute) || !(t->flags & DS_TABLE_PREALLOC))
                continue;
            DS_LOG(1, "Preallocate [%s/%s] %d sections", m->name, t->name, (int)t->table_size);
            for (uint32_t i = 1; i <= t->table_size; i++) {
                char name[DS_SECTION_NAME_MAX + 1];
                std::snprintf(name, sizeof name, "%s_%u", t->name, i);
                if (ds_find_section_node(t, name))
                    continue;
                ds_section_node *s = ds_alloc_section(name);
                if (!s) {
                    DS_LOG(3, "[DS]Create section [%s/%s/%s] failed", m->name, t->name, name);
                    continue;
                }
                if (ds_add_section(t, s) != 0) {
                    DS_LOG(3, "[DS]Add section [%s/%s/%s] failed", m->name, t->name, name);
                    ds_del_section(s);
                    ds_free_section(s);
                }
            }
        }
    }
}

// The ids of the paths read and written lately: a path's id is its MD5,
// which costs more than the indexed lookup it leads to, and the same few
// dozen paths are read over and over. Direct-mapped by a hash of the path;
// a slot only ever holds a path with its own id, so a collision costs an
// MD5 and nothing else. Guarded by the blob lock.
struct IdCacheSlot {
    char path[88];
    uint8_t id[DS_BLOB_ID_LEN];
};
constexpr size_t kIdCacheSlots = 256;
IdCacheSlot g_id_cache[kIdCacheSlots];

void blob_id_of(const char *path, uint8_t id[DS_BLOB_ID_LEN])
{
    uint32_t h = 2166136261u;   // FNV-1a
    size_t len = 0;
    for (const char *p = path; *p; p++, len++)
        h = (h ^ static_cast<uint8_t>(*p)) * 16777619u;
    IdCacheSlot &slot = g_id_cache[h % kIdCacheSlots];
    if (len > 0 && len < sizeof slot.path && std::memcmp(slot.path, path, len + 1) == 0) {
        std::memcpy(id, slot.id, DS_BLOB_ID_LEN);
        return;
    }
    ds_calc_blob_id(path, id);
    if (len > 0 && len < sizeof slot.path) {
        std::memcpy(slot.path, path, len + 1);
        std::memcpy(slot.id, id, DS_BLOB_ID_LEN);
    }
}

uint8_t *find_entry_locked(const char *path)
{
    uint8_t id[DS_BLOB_ID_LEN];
    blob_id_of(path, id);
    return ds_find_blob(g_shm->area, g_shm->size, id);
}

ds_table_node *entry_table(const uint8_t *e)
{
    ds_segment_node *s = ds_segment_by_index(DS_ENTRY_SEGMENT(e));
    return s && s->section ? s->section->table : nullptr;
}

// The candidate of a write: the entry with its would-be value, and for a
// section of a list table the table's headers (length 0) so that whoever
// watches the table path sees it touched.
ds_bin_area *build_candidate(const uint8_t *entry, const void *buf, uint32_t n)
{
    uint32_t len = DS_ENTRY_LENGTH(entry);
    ds_table_node *t = entry_table(entry);
    ds_segment_node *seg = ds_segment_by_index(DS_ENTRY_SEGMENT(entry));
    uint32_t headers = 0;
    bool list = t && DS_ATTR_IS_LIST(t->attribute) && t->tmpl && seg && seg->section != t->tmpl;
    if (list)
        headers = t->tmpl->segment_count;
    uint32_t payload = DS_ENTRY_HEADER + DS_PAD4(len) + headers * DS_ENTRY_HEADER;
    auto *a = static_cast<ds_bin_area *>(std::calloc(1, 4 + payload));
    if (!a)
        return nullptr;
    a->size = payload;
    uint8_t *cur = a->data;
    std::memcpy(cur, entry, DS_ENTRY_HEADER);
    std::memcpy(cur + DS_ENTRY_HEADER, DS_ENTRY_VALUE(entry), len);   // what the write leaves untouched
    std::memcpy(cur + DS_ENTRY_HEADER, buf, n);
    cur += DS_ENTRY_HEADER + DS_PAD4(len);
    if (list) {
        char path[160];
        list_for_each_entry(ts, &t->tmpl->segments, ds_segment_node, link) {
            uint8_t id[DS_BLOB_ID_LEN];
            if (ds_table_header_path(t, ts, path, sizeof path) < 0)
                continue;
            ds_calc_blob_id(path, id);
            write_header(cur, id, DS_ENTRY_LIST_HEADER, ts->index, 0);
            cur += DS_ENTRY_HEADER;
        }
    }
    return a;
}

} // namespace

extern "C" void ds_calc_blob_id(const char *path, uint8_t id[DS_BLOB_ID_LEN])
{
    mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(path), std::strlen(path), id);
}

extern "C" uint8_t *ds_find_blob(uint8_t *area, uint32_t size, const uint8_t id[DS_BLOB_ID_LEN])
{
    if (!area || !id)
        return nullptr;
    if (g_indexed && g_shm && area == g_shm->area && size == g_shm->size) {
        if (id_is_zero(id))
            return walk_blob(area, size, id);   // free slots are not indexed
        auto it = g_index.find(blob_id(id));
        return it == g_index.end() ? nullptr : area + it->second;
    }
    return walk_blob(area, size, id);
}

extern "C" void ds_blob_index_slot(uint8_t *entry, const uint8_t old_id[DS_BLOB_ID_LEN])
{
    if (!g_indexed || !g_shm || !entry)
        return;
    // Segments laid out before a second attach keep pointing into the first mapping.
    uint8_t *base = g_shm->area;
    if ((entry < base || entry >= base + g_shm->size) && g_index_area)
        base = g_index_area;
    if (entry < base || entry >= base + g_shm->size)
        return;
    auto off = static_cast<uint32_t>(entry - base);
    if (old_id && !id_is_zero(old_id)) {
        auto it = g_index.find(blob_id(old_id));
        if (it != g_index.end() && it->second == off) {
            g_index.erase(it);
            // Another entry may carry the same id further on: the walk would now find it.
            uint8_t *next = walk_blob(g_shm->area, g_shm->size, old_id);
            if (next)
                g_index.emplace(blob_id(old_id), static_cast<uint32_t>(next - g_shm->area));
        }
    }
    if (!id_is_zero(entry)) {
        auto [it, fresh] = g_index.emplace(blob_id(entry), off);
        if (!fresh && off < it->second)
            it->second = off;
    }
}

extern "C" ds_shm_handle *ds_create_shm(uint32_t size)
{
    auto *h = static_cast<ds_shm_handle *>(std::calloc(1, sizeof(ds_shm_handle)));
    if (!h)
        return nullptr;
    key_t key = orva_ipc_key(ORVA_IPC_DS_BLOB);
    int id = shmget(key, size + 4, IPC_CREAT | 0640);
    if (id < 0 && errno == EINVAL && size > 0) {
        // A segment left by an older build is too small for this model.
        int old = shmget(key, 0, 0640);
        if (old >= 0)
            shmctl(old, IPC_RMID, nullptr);
        id = shmget(key, size + 4, IPC_CREAT | 0640);
    }
    if (id < 0) {
        std::free(h);
        return nullptr;
    }
    void *p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) {
        std::free(h);
        return nullptr;
    }
    auto *base = static_cast<uint8_t *>(p);
    if (size > 0) {
        std::memset(base, 0, size + 4);
        std::memcpy(base, &size, 4);
    }
    h->shmid = id;
    h->area = base + 4;
    std::memcpy(&h->size, base, 4);
    int sem = semget(key, 1, 0666);
    if (sem < 0 && errno == ENOENT) {
        sem = semget(key, 1, IPC_CREAT | 0666);
        if (sem >= 0) {
            semun_arg arg{};
            arg.val = 1;
            if (semctl(sem, 0, SETVAL, arg) < 0)
                sem = -1;
        }
    }
    if (sem < 0) {
        shmdt(base);
        std::free(h);
        return nullptr;
    }
    h->semid = sem;
    g_shm = h;
    // Attaching again to the laid-out segment (size 0) keeps its index.
    if (size > 0 || id != g_index_shmid)
        drop_index();
    return h;
}

extern "C" int ds_destroy_shm(void)
{
    if (!g_shm)
        return -1;
    shmdt(g_shm->area - 4);
    drop_index();
    std::free(g_shm);
    g_shm = nullptr;
    return 0;
}

extern "C" int ds_destory_model(void)
{
    DS_LOG(1, "Destory model");
    if (g_shm)
        ds_destroy_shm();
    return 0;
}

extern "C" ds_shm_handle *ds_get_shm(void)
{
    return g_shm;
}

extern "C" uint32_t ds_config_area_size(void)
{
    return g_config_size;
}

// Not recursive: a thread that holds the lock must not take it again.
extern "C" int ds_lock(void)
{
    if (!g_shm)
        return -1;
    g_blob_mutex.lock();
    struct sembuf op = {0, -1, SEM_UNDO};
    while (semop(g_shm->semid, &op, 1) < 0) {
        if (errno != EINTR) {
            int e = errno;
            g_blob_mutex.unlock();
            errno = e;
            return -1;
        }
    }
    return 0;
}

extern "C" int ds_unlock(void)
{
    if (!g_shm)
        return -1;
    struct sembuf op = {0, 1, SEM_UNDO};
    int r = 0;
    while (semop(g_shm->semid, &op, 1) < 0) {
        if (errno != EINTR) {
            r = -1;
            break;
        }
    }
    // The process-local half goes in any case: the caller holds it.
    int e = errno;
    g_blob_mutex.unlock();
    errno = e;
    return r;
}

extern "C" int ds_modeling(void)
{
    uint32_t config = 0, runtime = 0;
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
        list_for_each_entry(t, &m->tables, ds_table_node, link) {
            if (DS_ATTR_IS_CONFIG(t->attribute))
                config += table_bytes(t);
            else
                runtime += table_bytes(t);
        }
    }
    DS_LOG(1, "Size: config=%u runtime=%u", config, runtime);
    if (!ds_create_shm(config + runtime)) {
        DS_LOG(3, "[DS]ds_create_shm failed, errno.%02d is: %s", errno, std::strerror(errno));
        ds_destory_model();
        return -1;
    }
    g_config_size = config;
    DS_LOG(1, "Formatting blob");
    uint8_t *ccur = g_shm->area, *rcur = g_shm->area + config;
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
        list_for_each_entry(t, &m->tables, ds_table_node, link) {
            if (DS_ATTR_IS_CONFIG(t->attribute))
                ccur = format_table(ccur, t);
            else
                rcur = format_table(rcur, t);
        }
    }
    preallocate();
    build_index();
    return 0;
}

namespace {

uint32_t read_locked(const char *path, void *buf, uint32_t size)
{
    uint8_t *e = find_entry_locked(path);
    uint32_t n = 0;
    if (e && DS_ENTRY_TYPE(e) == DS_ENTRY_VALUE_TYPE) {
        n = size < DS_ENTRY_LENGTH(e) ? size : DS_ENTRY_LENGTH(e);
        std::memcpy(buf, DS_ENTRY_VALUE(e), n);
    }
    return n;
}

} // namespace

extern "C" int ds_read(const char *path, void *buf, uint32_t size)
{
    if (!path || !buf || !g_shm || ds_lock() != 0)
        return 0;
    uint32_t n = read_locked(path, buf, size);
    ds_unlock();
    return static_cast<int>(n);
}

extern "C" int ds_read_many(ds_read_item *items, uint32_t count)
{
    if (!items)
        return 0;
    for (uint32_t i = 0; i < count; i++)
        items[i].got = 0;
    if (!g_shm || ds_lock() != 0)
        return 0;
    int read = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (!items[i].path || !items[i].buf)
            continue;
        items[i].got = read_locked(items[i].path, items[i].buf, items[i].size);
        read += items[i].got != 0;
    }
    ds_unlock();
    return read;
}

extern "C" int ds_write(const char *path, const void *buf, uint32_t size)
{
    if (!path || !buf || !g_shm || ds_lock() != 0)
        return 0;
    uint8_t *e = find_entry_locked(path);
    uint32_t n = 0;
    if (e && DS_ENTRY_TYPE(e) == DS_ENTRY_VALUE_TYPE) {
        n = size < DS_ENTRY_LENGTH(e) ? size : DS_ENTRY_LENGTH(e);
        if (std::memcmp(DS_ENTRY_VALUE(e), buf, n) != 0)
            std::memcpy(DS_ENTRY_VALUE(e), buf, n);
    }
    ds_unlock();
    return static_cast<int>(n);
}

extern "C" int ds_advanced_write(const char *path, const void *buf, uint32_t size, uint32_t flags)
{
    if (!path || !buf || !g_shm || ds_lock() != 0)
        return 0;
    uint8_t *e = find_entry_locked(path);
    if (!e || DS_ENTRY_TYPE(e) != DS_ENTRY_VALUE_TYPE) {
        ds_unlock();
        return 0;
    }
    uint32_t n = size < DS_ENTRY_LENGTH(e) ? size : DS_ENTRY_LENGTH(e);
    bool changed = std::memcmp(DS_ENTRY_VALUE(e), buf, n) != 0;
    if (!changed && !(flags & DS_FLAG_NOTIFY)) {
        DS_LOG(1, "[DS]Data not change, %s flag operation %x is ignored\n", path, flags);
        ds_unlock();
        return static_cast<int>(n);
    }
    ds_bin_area *cand = nullptr;
    if (flags & (DS_FLAG_CHECK | DS_FLAG_NOTIFY))
        cand = build_candidate(e, buf, n);
    if ((flags & DS_FLAG_CHECK) && cand) {
        ds_unlock();
        if (ds_check_data(cand) != 0) {
            std::free(cand);
            return 0;
        }
        if (ds_lock() != 0) {
            std::free(cand);
            return 0;
        }
        // List slots may have been given to other sections meanwhile.
        e = find_entry_locked(path);
        if (!e || DS_ENTRY_TYPE(e) != DS_ENTRY_VALUE_TYPE) {
            ds_unlock();
            std::free(cand);
            return 0;
        }
        n = size < DS_ENTRY_LENGTH(e) ? size : DS_ENTRY_LENGTH(e);
    }
    std::memcpy(DS_ENTRY_VALUE(e), buf, n);
    ds_table_node *t = entry_table(e);
    ds_unlock();
    if (changed && (flags & DS_FLAG_SAVE) && t && DS_ATTR_IS_CONFIG(t->attribute))
        ds_save_usr_cfg();
    if ((flags & DS_FLAG_NOTIFY) && cand)
        do_srvcb_async(cand);
    std::free(cand);
    return static_cast<int>(n);
}

extern "C" int ds_read_from_blob(ds_bin_area *area, const char *path, void *buf, uint32_t size)
{
    if (!area || !path || !buf)
        return 0;
    uint8_t id[DS_BLOB_ID_LEN];
    ds_calc_blob_id(path, id);
    uint8_t *e = ds_find_blob(area->data, area->size, id);
    if (!e || DS_ENTRY_TYPE(e) != DS_ENTRY_VALUE_TYPE)
        return 0;
    uint32_t n = size < DS_ENTRY_LENGTH(e) ? size : DS_ENTRY_LENGTH(e);
    std::memcpy(buf, DS_ENTRY_VALUE(e), n);
    return static_cast<int>(n);
}

extern "C" int ds_path_in_changed_list(const uint8_t (*ids)[DS_BLOB_ID_LEN], uint32_t count, const char *path)
{
    if (!ids || !path)
        return 0;
    uint8_t id[DS_BLOB_ID_LEN];
    ds_calc_blob_id(path, id);
    for (uint32_t i = 0; i < count; i++) {
        if (std::memcmp(ids[i], id, DS_BLOB_ID_LEN) == 0)
            return 1;
    }
    return 0;
}

extern "C" void do_srvcb_async(ds_bin_area *area)
{
    if (!area)
        return;
    uint32_t count = 0;
    for (uint32_t off = 0; off + DS_ENTRY_HEADER <= area->size; off += ds_entry_span(area->data + off))
        count++;
    DS_LOG(1, "Modify %u blob", count);
    uint32_t len = 4 + DS_BLOB_ID_LEN * count;
    auto *msg = static_cast<uint8_t *>(std::malloc(len));
    if (!msg) {
        DS_LOG(3, "[DS]Malloc %u failed", len);
        return;
    }
    std::memcpy(msg, &count, 4);
    uint32_t i = 0;
    for (uint32_t off = 0; off + DS_ENTRY_HEADER <= area->size && i < count; off += ds_entry_span(area->data + off))
        std::memcpy(msg + 4 + DS_BLOB_ID_LEN * i++, area->data + off, DS_BLOB_ID_LEN);
    if (msg_send(MSG_DS_CHANGE_NOTICE, msg, len) != 0)
        DS_LOG(2, "[DS]Notify modify failed");
    std::free(msg);
}

extern "C" void ds_set_save_usr_cfg_hook(ds_save_hook hook)
{
    g_save_hook = hook;
}

extern "C" void ds_save_usr_cfg(void)
{
    if (g_save_hook)
        g_save_hook();
}
