// Storage-context pool, entry caches and open-event table (see stm_v1_pool.h).
#include "storage/card/stm_v1_pool.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "storage/card/stg_layout.h"
#include "storage/card/stm_disk_table.h"
#include "storage/card/stm_log.h"

namespace {

// Guards the id flags, the context array, its capacity and the hint. Where both are needed, this
// lock is taken before g_list_lock; the reverse order could deadlock.
pthread_mutex_t g_pool_lock = PTHREAD_MUTEX_INITIALIZER;
// Guards the per-disk list heads and the prev and next links of the contexts.
pthread_mutex_t g_list_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_part_lock[STM_DISK_COUNT][STM_TYPE_COUNT];
bool g_part_lock_ready = false;
// One flag per id. An id can be taken here before the context array is large enough to hold it;
// alloc_stm_file closes that gap.
uint8_t g_used[STM_POOL_IDS];
stm_v1_file *g_files = nullptr;
uint32_t g_capacity = 0;
// No id below the hint is free, so the search for a free id can start here.
uint32_t g_hint = 0;
// List heads, indexed by disk id - 1. They point into g_files and have to be moved along whenever
// that array is replaced.
stm_v1_file *g_disk_list[STM_DISK_COUNT];

// A fixed array of nodes threaded onto two lists, free and used, by index instead of by pointer.
// The value `capacity` stands for "no node", so an empty list has head and tail equal to capacity.
// `used` counts the nodes on the used list.
struct EntryCache {
    stm_entry_node *nodes = nullptr;
    uint32_t capacity = 0;
    uint32_t used = 0;
    uint32_t free_head = 0, free_tail = 0;
    uint32_t used_head = 0, used_tail = 0;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
};
EntryCache g_cache[STM_CACHE_CHANNELS][STM_TYPE_COUNT];
// The open node per event type and channel. The pointers lead into the entry cache of type 0 and
// do not own their nodes.
stm_entry_node *g_open[STM_V1_EVENT_TYPES][STM_CACHE_CHANNELS];

bool ct_ok(int channel, int type)
{
    return channel >= 0 && channel < STM_CACHE_CHANNELS && type >= 0 && type < STM_TYPE_COUNT;
}

// Gives a node a blank entry and clears its flags. Links that point to the node itself mean it is
// on neither list.
void node_reset(stm_entry_node *n, uint32_t self)
{
    memset(&n->entry, 0, sizeof n->entry);
    n->entry.magic = STM_EVENT_MAGIC_BLANK;
    n->closed = n->dirty = 0;
    n->self = n->prev = n->next = self;
}

// Index lists: capacity marks the end.
void list_append(EntryCache &c, uint32_t &head, uint32_t &tail, uint32_t i)
{
    stm_entry_node &n = c.nodes[i];
    n.next = c.capacity;
    n.prev = tail;
    if (tail == c.capacity)
        head = i;
    else
        c.nodes[tail].next = i;
    tail = i;
}

// The node must be on the list whose head and tail are passed, since a node at either end rewrites
// them. Its links then point to itself again, as after node_reset.
void list_unlink(EntryCache &c, uint32_t &head, uint32_t &tail, uint32_t i)
{
    stm_entry_node &n = c.nodes[i];
    if (n.prev == c.capacity)
        head = n.next;
    else
        c.nodes[n.prev].next = n.next;
    if (n.next == c.capacity)
        tail = n.prev;
    else
        c.nodes[n.next].prev = n.prev;
    n.prev = n.next = i;
}

// Call with g_pool_lock held, so that two threads cannot both find the flag unset. The locks are
// set up once only, because initialising a mutex that is already in use is undefined.
void part_locks_init()
{
    if (g_part_lock_ready)
        return;
    for (auto &row : g_part_lock)
        for (auto &m : row)
            pthread_mutex_init(&m, nullptr);
    g_part_lock_ready = true;
}

} // namespace

// Starts over with an empty pool, and may be called again because the old array is freed first. If
// the allocation fails the capacity stays 0 and alloc_stm_file refuses to work.
extern "C" int init_stm_files_structure(void)
{
    STM_INFO("[STM]sizeof(struct stm_file) = %d", (int)sizeof(stm_v1_file));
    pthread_mutex_lock(&g_pool_lock);
    part_locks_init();
    memset(g_used, 0, sizeof g_used);
    free(g_files);
    g_files = (stm_v1_file *)calloc(STM_POOL_INITIAL, sizeof(stm_v1_file));
    g_capacity = g_files ? STM_POOL_INITIAL : 0;
    // Zeroed memory is not enough: descriptor 0 is a valid one, so every idle slot needs its
    // descriptors at -1.
    for (uint32_t i = 0; i < g_capacity; i++)
        stm_file_reset(&g_files[i], 1);
    g_hint = 0;
    memset(g_disk_list, 0, sizeof g_disk_list);
    pthread_mutex_unlock(&g_pool_lock);
    return g_files ? 0 : -1;
}

// Frees the array only. Descriptors and disk references of contexts still in use are not released
// here, so free_stm_file has to come first for those ids.
extern "C" void deinit_stm_files_structure(void)
{
    pthread_mutex_lock(&g_pool_lock);
    free(g_files);
    g_files = nullptr;
    g_capacity = 0;
    memset(g_used, 0, sizeof g_used);
    memset(g_disk_list, 0, sizeof g_disk_list);
    pthread_mutex_unlock(&g_pool_lock);
}

// Reserves the lowest free id, or gives -1 when all are taken. The slot behind it is ready only
// after alloc_stm_file(id), which also grows the array when the id lies past its end.
extern "C" int stm_get_free_id(void)
{
    pthread_mutex_lock(&g_pool_lock);
    int id = -1;
    for (uint32_t i = g_hint; i < STM_POOL_IDS; i++)
        if (!g_used[i]) {
            g_used[i] = 1;
            id = (int)i;
            g_hint = i + 1;
            break;
        }
    pthread_mutex_unlock(&g_pool_lock);
    return id;
}

// Makes sure slot `id` exists and is reset. Growing moves the whole array, so a pointer from
// stm_get_file is good only until the next growth and should be fetched again by id.
extern "C" int alloc_stm_file(int id)
{
    if (id < 0 || id >= STM_POOL_IDS)
        return -1;
    pthread_mutex_lock(&g_pool_lock);
    int rc = 0;
    if (!g_files || g_capacity == 0) {
        STM_ERR("[STM]You may not call stm_module_init().\n");
        rc = -1;
    } else if ((uint32_t)id >= g_capacity) {
        // Doubles until the id fits: from a capacity of 4, id 9 goes 4, 8, 16. The result is then
        // capped at STM_POOL_IDS, which still covers the id because of the range check at the top.
        uint32_t grow = g_capacity;
        while ((uint32_t)id >= grow)
            grow *= 2;
        if (grow > STM_POOL_IDS)
            grow = STM_POOL_IDS;
        STM_INFO("[STM]pre allocated %ld files are not enough, realloc to %ld.", (long)g_capacity, (long)grow);
        // The per-disk lists point into the array: relink after the move.
        stm_v1_file *n = (stm_v1_file *)calloc(grow, sizeof(stm_v1_file));
        if (!n) {
            rc = -1;
        } else {
            memcpy(n, g_files, sizeof(stm_v1_file) * g_capacity);
            for (uint32_t i = g_capacity; i < grow; i++)
                stm_file_reset(&n[i], 1);
            // Keeps each pointer's index and moves it to the new array; NULL stays NULL.
            auto fix = [&](stm_v1_file *p) { return p ? n + (p - g_files) : nullptr; };
            // The links and heads are rewritten under the list lock, so a list walk sees either
            // none of the move or all of the relinking. The old array is freed after that.
            pthread_mutex_lock(&g_list_lock);
            for (uint32_t i = 0; i < g_capacity; i++) {
                n[i].prev = fix(g_files[i].prev);
                n[i].next = fix(g_files[i].next);
            }
            for (auto &h : g_disk_list)
                h = fix(h);
            pthread_mutex_unlock(&g_list_lock);
            free(g_files);
            g_files = n;
            g_capacity = grow;
        }
    }
    if (rc == 0)
        stm_file_reset(&g_files[id], 1);
    pthread_mutex_unlock(&g_pool_lock);
    return rc;
}

extern "C" uint32_t stm_pool_capacity(void)
{
    pthread_mutex_lock(&g_pool_lock);
    uint32_t n = g_capacity;
    pthread_mutex_unlock(&g_pool_lock);
    return n;
}

// NULL for an id that is out of range, not reserved, or reserved but still beyond the array.
extern "C" stm_v1_file *stm_get_file(int id)
{
    pthread_mutex_lock(&g_pool_lock);
    stm_v1_file *f = id >= 0 && (uint32_t)id < g_capacity && g_used[id] ? &g_files[id] : nullptr;
    pthread_mutex_unlock(&g_pool_lock);
    return f;
}

// Mode 0 clears part of the context and leaves data_fd and the list links alone. Mode 1 returns it
// to the idle state; it wipes the links without repairing the neighbours, so a linked context must
// be unlinked first. Other modes change nothing.
extern "C" void stm_file_reset(stm_v1_file *f, int mode)
{
    if (!f)
        return;
    if (mode == 0) {
        f->disk_id = STM_DISK_NONE;
        f->file_id = 0;
        f->index_fd = 0;
        f->changed = 0;
        f->finfo.magic = 0;
        f->finfo.entry_count = 0;
    } else if (mode == 1) {
        f->disk_id = STM_DISK_NONE;
        f->file_id = -1;
        f->index_fd = -1;
        f->data_fd = -1;
        f->changed = 0;
        memset(&f->finfo, 0, sizeof f->finfo);
        f->prev = f->next = nullptr;
    }
}

// Puts the context at the head of its disk's list. disk_id must be set beforehand, since it picks
// the list, and the context must not be on a list already: linking the head a second time would
// make it point to itself.
extern "C" void stm_file_link(stm_v1_file *f)
{
    if (!f || f->disk_id < 1 || f->disk_id > STM_DISK_COUNT)
        return;
    pthread_mutex_lock(&g_list_lock);
    stm_v1_file *&head = g_disk_list[f->disk_id - 1];
    f->prev = nullptr;
    f->next = head;
    if (head)
        head->prev = f;
    head = f;
    pthread_mutex_unlock(&g_list_lock);
}

// Call with g_list_lock held and disk_id still as it was at linking, because it selects the head
// to repair. For a context on no list this changes nothing: its links are NULL and the head is
// another context.
static void unlink_file(stm_v1_file *f)
{
    if (f->disk_id < 1 || f->disk_id > STM_DISK_COUNT)
        return;
    stm_v1_file *&head = g_disk_list[f->disk_id - 1];
    if (f->prev)
        f->prev->next = f->next;
    else if (head == f)
        head = f->next;
    if (f->next)
        f->next->prev = f->prev;
    f->prev = f->next = nullptr;
}

extern "C" void stm_file_unlink(stm_v1_file *f)
{
    if (!f)
        return;
    pthread_mutex_lock(&g_list_lock);
    unlink_file(f);
    pthread_mutex_unlock(&g_list_lock);
}

// Gives back everything the context holds: descriptors, its user of the disk, its place in the
// disk's list and finally its id. An id that is not in use is ignored, so a second call does
// nothing.
extern "C" void free_stm_file(int id)
{
    pthread_mutex_lock(&g_pool_lock);
    if (id < 0 || id >= STM_POOL_IDS || (uint32_t)id >= g_capacity || !g_used[id]) {
        pthread_mutex_unlock(&g_pool_lock);
        return;
    }
    g_used[id] = 0;
    stm_v1_file *f = &g_files[id];
    // The index descriptor is closed here only when the context's mode is 1; the data descriptor
    // is closed in any mode.
    if (f->mode == 1 && f->index_fd >= 0)
        close(f->index_fd);
    if (f->data_fd >= 0)
        close(f->data_fd);
    if (stm_disk *d = stm_get_disk((int)f->disk_id))
        stm_disk_ref_release(d);
    // The unlinking needs disk_id and the links, and the reset below wipes both, so the order
    // matters.
    pthread_mutex_lock(&g_list_lock);
    unlink_file(f);
    pthread_mutex_unlock(&g_list_lock);
    stm_file_reset(f, 1);
    // Lowering the hint keeps its rule: with the hint at 7, freeing id 3 moves it to 3, while
    // freeing id 9 leaves it.
    if ((uint32_t)id < g_hint)
        g_hint = (uint32_t)id;
    STM_INFO("[STM]next stm_fd = %ld after stm_fd(%d) closed.", (long)g_hint, id);
    pthread_mutex_unlock(&g_pool_lock);
}

extern "C" void stm_files_lock(void) { pthread_mutex_lock(&g_list_lock); }
extern "C" void stm_files_unlock(void) { pthread_mutex_unlock(&g_list_lock); }

// Runs fn with the list lock held. The lock is not recursive, so fn must not link or unlink
// contexts through the public calls, nor take the pool lock, which comes first in the lock order.
extern "C" void stm_files_for_disk(uint32_t disk, void (*fn)(stm_v1_file *f, void *arg), void *arg)
{
    if (!fn || disk < 1 || disk > STM_DISK_COUNT)
        return;
    stm_files_lock();
    for (stm_v1_file *f = g_disk_list[disk - 1]; f; f = f->next)
        fn(f, arg);
    stm_files_unlock();
}

// Empties the disk's list, calling fn for each context while its disk_id and links are still
// intact. The rules for fn are those of stm_files_for_disk.
extern "C" void stm_files_detach_disk(uint32_t disk, void (*fn)(stm_v1_file *f, void *arg), void *arg)
{
    if (disk < 1 || disk > STM_DISK_COUNT)
        return;
    stm_files_lock();
    stm_v1_file *f = g_disk_list[disk - 1];
    while (f) {
        // Saved first, because unlink_file clears f->next.
        stm_v1_file *next = f->next;
        if (fn)
            fn(f, arg);
        unlink_file(f);
        // Only after the unlinking, which finds the list head through disk_id.
        f->disk_id = STM_DISK_NONE;
        f = next;
    }
    stm_files_unlock();
}

// The pool lock covers just the one-time setup and is released before waiting, so a busy partition
// does not hold up the pool. A bad disk or type takes no lock, and the unlock ignores the same
// values, so pairs stay balanced.
extern "C" void stm_partition_lock(int disk, int type)
{
    if (disk < 1 || disk > STM_DISK_COUNT || type < 0 || type >= STM_TYPE_COUNT)
        return;
    pthread_mutex_lock(&g_pool_lock);
    part_locks_init();
    pthread_mutex_unlock(&g_pool_lock);
    pthread_mutex_lock(&g_part_lock[disk - 1][type]);
}

extern "C" void stm_partition_unlock(int disk, int type)
{
    if (disk < 1 || disk > STM_DISK_COUNT || type < 0 || type >= STM_TYPE_COUNT || !g_part_lock_ready)
        return;
    pthread_mutex_unlock(&g_part_lock[disk - 1][type]);
}

// ---------------------------------------------------------------- entry caches

extern "C" uint32_t stm_entry_cache_capacity(int type)
{
    const stm_type_param *row = stm_get_type_param(type);
    if (!row || row->event_min_duration == 0)
        return 0;
    // The division is done first and drops its remainder: a factor of 2, an interval of 60 and a
    // duration of 7 give 2 * 8 = 16. A duration longer than the interval gives 0, and
    // stm_entry_cache_alloc then fails.
    return row->event_overlay_factor * (row->event_cache_wr_intv / row->event_min_duration);
}

// Replaces the channel's cache, so pointers to its earlier nodes become invalid. All nodes start
// on the free list in index order.
extern "C" int stm_entry_cache_alloc(int channel, int type)
{
    if (!ct_ok(channel, type))
        return -1;
    EntryCache &c = g_cache[channel][type];
    uint32_t cap = stm_entry_cache_capacity(type);
    pthread_mutex_lock(&c.lock);
    free(c.nodes);
    c.nodes = cap ? (stm_entry_node *)calloc(cap, sizeof(stm_entry_node)) : nullptr;
    c.capacity = c.nodes ? cap : 0;
    c.used = 0;
    // Both lists must hold the end mark before the first append, which looks at the tail to see
    // whether the list is empty.
    c.free_head = c.free_tail = c.used_head = c.used_tail = c.capacity;
    for (uint32_t i = 0; i < c.capacity; i++) {
        node_reset(&c.nodes[i], i);
        list_append(c, c.free_head, c.free_tail, i);
    }
    int rc = c.nodes ? 0 : -1;
    pthread_mutex_unlock(&c.lock);
    return rc;
}

extern "C" void stm_entry_cache_free(int channel, int type)
{
    if (!ct_ok(channel, type))
        return;
    EntryCache &c = g_cache[channel][type];
    pthread_mutex_lock(&c.lock);
    free(c.nodes);
    c.nodes = nullptr;
    c.capacity = c.used = 0;
    // With capacity 0 the end mark is 0 too, so these zeros describe two empty lists.
    c.free_head = c.free_tail = c.used_head = c.used_tail = 0;
    pthread_mutex_unlock(&c.lock);
    // The open-event table points into the video cache.
    if (type == 0)
        for (auto &row : g_open)
            row[channel] = nullptr;
}

// The lookup, take and put calls below do not lock by themselves, so this pair is there to be held
// around them. Do not call the alloc or free of the same cache while holding it: they take this
// same lock, which is not recursive.
extern "C" void stm_entry_cache_lock(int channel, int type)
{
    if (ct_ok(channel, type))
        pthread_mutex_lock(&g_cache[channel][type].lock);
}

extern "C" void stm_entry_cache_unlock(int channel, int type)
{
    if (ct_ok(channel, type))
        pthread_mutex_unlock(&g_cache[channel][type].lock);
}

// The node's address stays the same until the cache is allocated again or freed, since the array
// never grows.
extern "C" stm_entry_node *stm_entry_cache_node(int channel, int type, uint32_t index)
{
    if (!ct_ok(channel, type))
        return nullptr;
    EntryCache &c = g_cache[channel][type];
    return c.nodes && index < c.capacity ? &c.nodes[index] : nullptr;
}

extern "C" uint32_t stm_entry_cache_used(int channel, int type)
{
    return ct_ok(channel, type) ? g_cache[channel][type].used : 0;
}

// Moves a node from the used to the free list and blanks it. Pointers outside the array are
// ignored, but the node is not checked for being in use, so the caller must pass one taken from
// the cache and not yet put back.
extern "C" void stm_entry_cache_put(int channel, int type, stm_entry_node *n)
{
    if (!ct_ok(channel, type) || !n)
        return;
    EntryCache &c = g_cache[channel][type];
    if (!c.nodes || n < c.nodes || n >= c.nodes + c.capacity)
        return;
    uint32_t i = (uint32_t)(n - c.nodes);
    list_unlink(c, c.used_head, c.used_tail, i);
    node_reset(n, i);
    list_append(c, c.free_head, c.free_tail, i);
    // The guard keeps the unsigned count from wrapping below 0.
    if (c.used)
        c.used--;
}

extern "C" void stm_entry_cache_release_all(int channel, int type)
{
    if (!ct_ok(channel, type))
        return;
    EntryCache &c = g_cache[channel][type];
    // Each put removes the head, so the head is read anew on every round until it reaches the end
    // mark.
    while (c.nodes && c.used_head != c.capacity)
        stm_entry_cache_put(channel, type, &c.nodes[c.used_head]);
}

// Takes the oldest free node and appends it to the used list, so the used list runs in the order
// of taking. The entry is already blank, because nodes are reset at allocation and when put back.
// NULL means no cache or no free node.
extern "C" stm_entry_node *get_usable_entry_node_from_cache(stm_v1_file *ctx)
{
    if (!ctx || !ct_ok((int)ctx->channel, (int)ctx->type))
        return nullptr;
    EntryCache &c = g_cache[ctx->channel][ctx->type];
    if (!c.nodes) {
        STM_ERR("[STM]cache was not allocated yet.");
        return nullptr;
    }
    if (c.used >= c.capacity || c.free_head == c.capacity) {
        STM_WARN("[STM]entry cache of data(type = %s) is full(entry_num = %u)!", stm_get_storage_type_name((int)ctx->type),
                 c.capacity);
        // On a full cache the type's handlers in slots 20 and 6 run, if set, and the free list is
        // then looked at once more. Only a list that is still empty ends in NULL.
        const stm_type_ops *ops = stm_get_storage_type_ops((int)ctx->type);
        if (ops && ops->op[20])
            ops->op[20](ctx, nullptr);
        if (ops && ops->op[6])
            ops->op[6](ctx, nullptr);
        if (c.free_head == c.capacity)
            return nullptr;
    }
    // Read after the handlers, as they may have changed the free list.
    uint32_t i = c.free_head;
    stm_entry_node *n = &c.nodes[i];
    list_unlink(c, c.free_head, c.free_tail, i);
    list_append(c, c.used_head, c.used_tail, i);
    c.used++;
    return n;
}

// ---------------------------------------------------------------- open events

extern "C" stm_entry_node *stm_open_event_get(uint32_t event_type, uint32_t channel)
{
    return event_type < STM_V1_EVENT_TYPES && channel < STM_CACHE_CHANNELS ? g_open[event_type][channel] : nullptr;
}

// Replaces the pointer without marking an earlier node closed; stm_open_event_close does that.
// NULL is accepted and empties the place.
extern "C" void stm_open_event_set(uint32_t event_type, uint32_t channel, stm_entry_node *n)
{
    if (event_type < STM_V1_EVENT_TYPES && channel < STM_CACHE_CHANNELS)
        g_open[event_type][channel] = n;
}

// Marks the node closed and forgets it here. The node itself stays on the used list until it is
// put back.
extern "C" void stm_open_event_close(uint32_t event_type, uint32_t channel)
{
    if (event_type >= STM_V1_EVENT_TYPES || channel >= STM_CACHE_CHANNELS)
        return;
    if (stm_entry_node *n = g_open[event_type][channel])
        n->closed = 1;
    g_open[event_type][channel] = nullptr;
}

namespace {
stm_gallery_state g_gallery[STM_CACHE_CHANNELS][STM_GALLERY_SLOTS];
} // namespace

extern "C" stm_gallery_state *stm_gallery_state_of(uint32_t channel, uint32_t i)
{
    return channel < STM_CACHE_CHANNELS && i < STM_GALLERY_SLOTS ? &g_gallery[channel][i] : nullptr;
}

// Marks the slot's node closed, if it has one, and zeroes the whole slot, so closing twice does no
// harm.
extern "C" void stm_gallery_state_close(uint32_t channel, uint32_t i)
{
    stm_gallery_state *g = stm_gallery_state_of(channel, i);
    if (!g)
        return;
    if (g->node)
        g->node->closed = 1;
    memset(g, 0, sizeof *g);
}

extern "C" void stm_open_event_close_all(uint32_t channel)
{
    if (channel >= STM_CACHE_CHANNELS)
        return;
    for (uint32_t t = 0; t < STM_V1_EVENT_TYPES; t++)
        stm_open_event_close(t, channel);
    // An open gallery entry must not outlive its node (a full flush puts
    // every node back).
    for (uint32_t i = 0; i < STM_GALLERY_SLOTS; i++)
        if (g_gallery[channel][i].node)
            stm_gallery_state_close(channel, i);
}

// ---------------------------------------------------------------- handler rows

#include "storage/card/stm_v1_files.h"
#include "storage/card/stm_v1_crossline.h"

namespace {

// The channel travels as a number inside the pointer argument, so `arg` is never dereferenced.
int op_close_channel(void *, void *arg)
{
    stm_open_event_close_all((uint32_t)(uintptr_t)arg);
    return 0;
}
int op_cache_alloc(void *ctx, void *)
{
    const stm_v1_file *f = static_cast<const stm_v1_file *>(ctx);
    return f ? stm_entry_cache_alloc((int)f->channel, (int)f->type) : -1;
}
int op_cache_free(void *ctx, void *)
{
    const stm_v1_file *f = static_cast<const stm_v1_file *>(ctx);
    if (f)
        stm_entry_cache_free((int)f->channel, (int)f->type);
    return 0;
}
// Lowers the count in place, so 600 becomes 512 and 100 stays.
// search_and_collect_event_in_file_binary reaches it through slot 14.
int op_crossline_limit(void *, void *arg)
{
    uint32_t *n = static_cast<uint32_t *>(arg);
    if (n && *n > 512)
        *n = 512;
    return 0;
}
int op_msg_push_bytes(void *, void *arg)
{
    uint32_t *v = static_cast<uint32_t *>(arg);   // {length, data-file size}
    // Rounds the length up to whole data files: 100 with a file size of 64 gives (100 + 63) / 64 =
    // 2 files, so 128. The sum is made in 64 bits so that it cannot wrap, and a size of 0 leaves
    // the length alone.
    if (v && v[1])
        v[0] = (uint32_t)(((uint64_t)v[0] + v[1] - 1) / v[1] * v[1]);
    return 0;
}
int op_next_file(void *ctx, void *)
{
    const stm_v1_file *f = static_cast<const stm_v1_file *>(ctx);
    return f ? stm_v1_next_file((int)f->disk_id, (int)f->type, (int)f->channel) : -1;
}
int op_close_crossline(void *, void *arg)
{
    stm_crossline_entry_reset((uint32_t)(uintptr_t)arg);
    return 0;
}
// Gives 0 as well when there is no disk manager yet.
int op_loop(void *, void *) { return g_disk_manager && g_disk_manager->loop ? 1 : 0; }
int op_one(void *, void *) { return 1; }

} // namespace

// Builds the handler row of every type. Slots not set here remain NULL, so code calling through a
// row tests the slot first. Type 2 gets no cache handlers and no next-file handler, and type 3
// answers slot 18 with a fixed 1 where the others report the loop setting.
extern "C" void stm_v1_install_type_ops(void)
{
    for (int t = 0; t < STM_TYPE_COUNT; t++) {
        stm_type_ops ops;
        memset(&ops, 0, sizeof ops);
        if (t == 0)
            ops.op[0] = op_close_channel;
        if (t != 2) {
            ops.op[9] = op_cache_alloc;
            ops.op[10] = op_cache_free;
            ops.op[17] = op_next_file;
        }
        if (t == 2) {
            ops.op[0] = op_close_crossline;
            ops.op[14] = op_crossline_limit;
        }
        if (t == 3) {
            ops.op[16] = op_msg_push_bytes;
            ops.op[18] = op_one;
            ops.op[19] = op_one;
        } else {
            ops.op[18] = op_loop;
        }
        stm_set_storage_type_ops(t, &ops);
    }
}

// Starts a walk over the used nodes, oldest first; NULL when none is in use or the cache is not
// allocated.
extern "C" stm_entry_node *stm_entry_cache_first_used(int channel, int type)
{
    if (!ct_ok(channel, type))
        return nullptr;
    EntryCache &c = g_cache[channel][type];
    return c.nodes && c.used_head < c.capacity ? &c.nodes[c.used_head] : nullptr;
}

// Fetch the next node before putting the current one back: a put moves the node to the end of the
// free list, where its next is the end mark, and the walk would stop early.
extern "C" stm_entry_node *stm_entry_cache_next_used(int channel, int type, const stm_entry_node *n)
{
    if (!ct_ok(channel, type) || !n)
        return nullptr;
    EntryCache &c = g_cache[channel][type];
    return c.nodes && n->next < c.capacity ? &c.nodes[n->next] : nullptr;
}
