// EventCtx: event entries from recorded blocks (see stg_eventctx.h).
#include "storage/card/stg_eventctx.h"

#include <pthread.h>
#include <string.h>

#include <initializer_list>

#include "platform/orva_time.h"
#include "storage/card/stg_layout.h"
#include "storage/card/stg_memidx.h"
#include "storage/card/stm_disk_table.h"
#include "storage/card/stm_log.h"
#include "platform/utils.h"

namespace {

// Turns recorded blocks into event entries for the index and keeps a table of recent alarm types.
// EventCtx_EventProcess extends, splits or closes the open timed and detection entries in g_ctx
// and queues finished ones; EventCtx_EventEnd closes both, and EventCtx_Sync writes the queue and
// the open entries to the index. The mutex in g_ctx exists only between EventCtx_Init and
// EventCtx_Deinit, so the functions that lock it test initialised first. The type table has its
// own static lock and works without EventCtx_Init.
struct OpenEntry {
    // Changed since it was last written or queued. A sync clears this but leaves the entry open,
    // and the next block that extends the entry sets it again.
    int dirty;
    int open;
    event_entry e;
};

struct EventCtx {
    int initialised;
    OpenEntry timed;
    OpenEntry det;
    uint32_t last_sync;
    uint8_t mac[6];
    RingObject queue;
    pthread_mutex_t mutex;
};

EventCtx g_ctx;
pthread_mutex_t g_init_lock = PTHREAD_MUTEX_INITIALIZER;
EventCtxPicFn g_pic_hook = nullptr;

struct TypeState {
    // 0 is inactive. 1 and 2 last 40 seconds and 3 lasts 60, as expire_locked applies it.
    uint32_t state;
    uint32_t time;
};
struct TypeTable {
    int last_type;
    TypeState s[EVENT_CTX_TYPES];
};
TypeTable g_types;

uint32_t mono_now() { return get_sys_uptime(); }

// With the previous end at 100, a start of 100 to 104 continues the entry. 105 starts a new one,
// and so does 99, as after a clock set back. The sum is 64-bit so that an end near the 32-bit
// limit does not wrap.
bool continues(uint32_t start, uint32_t end_before)
{
    return start >= end_before && (uint64_t)start < (uint64_t)end_before + EVENT_CTX_GAP;
}

// Type t sets bit t - 1, so types 2 and 5 give 0x12. Types 0 and 1 are skipped. A null or empty
// array gives the bit of type 2, so a mask is never zero.
uint64_t mask_of(const uint8_t *types)
{
    uint64_t m = 0;
    for (int t = 2; t < EVENT_CTX_TYPES && types; t++)
        if (types[t])
            m |= 1ull << (t - 1);
    return m ? m : 1ull << 1;
}

void new_entry(OpenEntry &o, uint32_t start, uint32_t end, int timed)
{
    memset(&o.e, 0, sizeof o.e);
    o.e.magic = STM_EVENT_MAGIC_BLANK;
    o.e.kind = 1;
    o.e.timed = timed ? 1 : 0;
    memcpy(o.e.mac, g_ctx.mac, 6);
    int cur = IndxMem_Get()->cur_file;
    o.e.file_id = cur >= 0 ? (uint32_t)cur : 0;
    o.e.start_time = start;
    o.e.end_time = end;
    o.open = 1;
    o.dirty = 1;
}

// Copies the entry into the queue. If the add fails, the entry is lost apart from the log line.
void queue_entry(const event_entry &e)
{
    if (RingObject_Add(&g_ctx.queue, &e) != 0)
        STM_ERR("[STM]add event fail!");
}

// The hook gets the open entry itself, after its mask is set, so what it changes there is what
// gets written later. It runs with the context mutex held and must not call a function here that
// takes it. A failed picture does not cancel the entry.
void new_detection(uint32_t start, uint32_t end, uint64_t mask)
{
    new_entry(g_ctx.det, start, end, 0);
    g_ctx.det.e.event_mask = mask;
    if (g_pic_hook && g_pic_hook(&g_ctx.det.e) != 0)
        STM_ERR("[STM]save pic fail!");
}

// The caller holds g_type_lock. An age of exactly 40 or 60 seconds is kept; the next second clears
// the state.
void expire_locked(uint32_t now)
{
    for (auto &p : g_types.s) {
        if (p.state > 3) {
            p.state = 0;
            continue;
        }
        uint32_t age = now - p.time;
        if (((p.state == 1 || p.state == 2) && age > 40) || (p.state == 3 && age > 60))
            p.state = 0;
    }
}

pthread_mutex_t g_type_lock = PTHREAD_MUTEX_INITIALIZER;

} // namespace

extern "C" void EventCtx_SetPicHook(EventCtxPicFn fn)
{
    g_pic_hook = fn;
}

// g_init_lock makes two callers at once set the context up a single time. A later call returns 0
// and keeps the first mac.
extern "C" int EventCtx_Init(const uint8_t *mac)
{
    pthread_mutex_lock(&g_init_lock);
    if (g_ctx.initialised) {
        pthread_mutex_unlock(&g_init_lock);
        return 0;
    }
    memset(&g_ctx.timed, 0, sizeof g_ctx.timed);
    memset(&g_ctx.det, 0, sizeof g_ctx.det);
    g_ctx.last_sync = 0;
    memset(g_ctx.mac, 0, sizeof g_ctx.mac);
    if (mac)
        memcpy(g_ctx.mac, mac, 6);
    if (RingObject_Init(&g_ctx.queue, sizeof(event_entry), EVENT_CTX_QUEUE) != 0) {
        STM_ERR("[STM]RingObject_Init sync_clips fail!");
        pthread_mutex_unlock(&g_init_lock);
        return -1;
    }
    pthread_mutex_init(&g_ctx.mutex, nullptr);
    g_ctx.initialised = 1;
    pthread_mutex_unlock(&g_init_lock);
    return 0;
}

extern "C" void EventCtx_Deinit(void)
{
    pthread_mutex_lock(&g_init_lock);
    if (g_ctx.initialised) {
        RingObject_Deinit(&g_ctx.queue);
        pthread_mutex_destroy(&g_ctx.mutex);
        memset(&g_ctx.timed, 0, sizeof g_ctx.timed);
        memset(&g_ctx.det, 0, sizeof g_ctx.det);
        g_ctx.initialised = 0;
    }
    pthread_mutex_unlock(&g_init_lock);
}

// What was queued or open is discarded unwritten. The mac, the last sync time and the type table
// stay.
extern "C" void EventCtx_Reset(void)
{
    if (!g_ctx.initialised)
        return;
    pthread_mutex_lock(&g_ctx.mutex);
    RingObject_Clear(&g_ctx.queue);
    memset(&g_ctx.timed, 0, sizeof g_ctx.timed);
    memset(&g_ctx.det, 0, sizeof g_ctx.det);
    pthread_mutex_unlock(&g_ctx.mutex);
}

// Predicts what EventCtx_EventProcess would start, without changing anything. While an entry is
// open its flag is ignored and only continuity and length count: with a detection entry 100-280, a
// block starting at 280 counts one, as 100 + 180 has been reached. With no entry open, the flag
// decides.
extern "C" int EventCtx_NewEventCnt(uint32_t start, uint32_t end, int detection, int timed)
{
    if (!g_ctx.initialised)
        return 0;
    pthread_mutex_lock(&g_ctx.mutex);
    int tim = 0, det = 0;
    const OpenEntry &t = g_ctx.timed, &d = g_ctx.det;
    if (t.open)
        tim = continues(start, t.e.end_time) ? 0 : 1;
    else
        tim = timed ? 1 : 0;
    if (d.open)
        det = ((uint64_t)d.e.start_time + EVENT_CTX_PIECE <= d.e.end_time || !continues(start, d.e.end_time)) ? 1 : 0;
    else
        det = detection ? 1 : 0;
    pthread_mutex_unlock(&g_ctx.mutex);
    if (tim + det)
        STM_INFO("[STM]new event(%u-%u) det(%d) tim(%d)", start, end, det, tim);
    return tim + det;
}

extern "C" int EventCtx_EventProcess(uint32_t start, uint32_t end, int detection, int timed,
                                     const uint8_t types[EVENT_CTX_TYPES])
{
    if (!g_ctx.initialised)
        return -1;
    pthread_mutex_lock(&g_ctx.mutex);
    OpenEntry &t = g_ctx.timed;
    if (t.open) {
        if (!continues(start, t.e.end_time)) {
            // A clean entry has already been written by a sync, so queuing it would write it a
            // second time.
            if (t.dirty) {
                STM_INFO("[STM]add tim event(%ld-%ld) to sync_clip!", (long)t.e.start_time, (long)t.e.end_time);
                queue_entry(t.e);
            }
            new_entry(t, start, end, 1);
        }
        t.e.end_time = end;
        t.dirty = 1;
        // A block with the flag off still lengthens the open entry and then closes it; the flag
        // says whether the stretch goes on after this block.
        if (!timed) {
            queue_entry(t.e);
            t.open = t.dirty = 0;
        }
    } else if (timed) {
        new_entry(t, start, end, 1);
    }
    OpenEntry &d = g_ctx.det;
    const uint64_t mask = mask_of(types);
    if (d.open) {
        if (!continues(start, d.e.end_time)) {
            if (d.dirty) {
                STM_INFO("[STM]add det event(%ld-%ld) to sync_clip!", (long)d.e.start_time, (long)d.e.end_time);
                queue_entry(d.e);
            }
            new_detection(start, end, mask);
        } else if ((uint64_t)d.e.start_time + EVENT_CTX_PIECE > d.e.end_time) {
            d.e.event_mask |= mask;
            d.e.end_time = end;
            d.dirty = 1;
        } else {
            // The length test uses the end before this block, so an entry can have grown past the
            // limit. An entry 100-283 is cut back to 100-280, and the next piece runs from 280 to
            // this block's end, so no second is lost. It is queued whether dirty or not, since its
            // end has just changed.
            uint32_t split = d.e.start_time + EVENT_CTX_PIECE;
            d.e.end_time = split;
            queue_entry(d.e);
            new_detection(split, end, mask);
        }
        if (!detection) {
            if (d.dirty)
                queue_entry(d.e);
            d.open = d.dirty = 0;
        }
    } else if (detection) {
        new_detection(start, end, mask);
    }
    pthread_mutex_unlock(&g_ctx.mutex);
    return 0;
}

// Only queues; a sync must follow for the entries to reach the card. An open entry that has not
// changed since the last sync is not queued again.
extern "C" int EventCtx_EventEnd(void)
{
    if (!g_ctx.initialised)
        return 0;
    pthread_mutex_lock(&g_ctx.mutex);
    for (OpenEntry *o : {&g_ctx.timed, &g_ctx.det}) {
        if (o->open && o->dirty)
            queue_entry(o->e);
        o->open = o->dirty = 0;
    }
    pthread_mutex_unlock(&g_ctx.mutex);
    return 0;
}

// Writes open entries as well as finished ones, so a sudden power loss costs little more than what
// came after the last sync. The mutex is held during the card writes, so block processing on
// another thread would wait.
extern "C" int EventCtx_Sync(void)
{
    if (!g_ctx.initialised) {
        STM_ERR("[STM]event ctx no init!");
        return -1;
    }
    pthread_mutex_lock(&g_ctx.mutex);
    int wrote = 0;
    if (g_ctx.timed.open && g_ctx.timed.dirty) {
        if (IndxMem_WriteEvent(&g_ctx.timed.e) != 0)
            STM_ERR("[STM]write event fail!");
        g_ctx.timed.dirty = 0;
        wrote = 1;
    }
    event_entry e;
    while (RingObject_Get(&g_ctx.queue, &e) == 0) {
        // An entry with a zero start or end is dropped with a log line, and the loop goes on with
        // the next.
        if (!e.start_time || !e.end_time) {
            STM_ERR("[STM]event start_time(%u) end_time(%u) fail!", e.start_time, e.end_time);
            continue;
        }
        if (IndxMem_WriteEvent(&e) != 0)
            STM_ERR("[STM]write event fail!");
        wrote = 1;
    }
    if (g_ctx.det.open && g_ctx.det.dirty) {
        if (IndxMem_WriteEvent(&g_ctx.det.e) != 0)
            STM_ERR("[STM]write event fail!");
        g_ctx.det.dirty = 0;
        wrote = 1;
    }
    if (wrote) {
        IndxMem *m = IndxMem_Get();
        if (m->fd_main >= 0)
            drop_file_cache(m->fd_main, 1);
        if (m->fd_backup >= 0)
            drop_file_cache(m->fd_backup, 1);
    }
    // Set even when there was nothing to write, so it tells when a sync last ran, not when the
    // index last changed.
    g_ctx.last_sync = mono_now();
    pthread_mutex_unlock(&g_ctx.mutex);
    STM_INFO("[STM]sync index");
    return 0;
}

extern "C" uint32_t EventCtx_GetDetEventLength(void)
{
    if (!g_ctx.initialised)
        return 0;
    pthread_mutex_lock(&g_ctx.mutex);
    const event_entry &e = g_ctx.det.e;
    // The comparison guards the unsigned subtraction, which would otherwise wrap when the end is
    // not after the start.
    uint32_t v = g_ctx.det.open && e.end_time > e.start_time ? e.end_time - e.start_time : 0;
    pthread_mutex_unlock(&g_ctx.mutex);
    return v;
}

extern "C" uint32_t EventCtx_GetLastSync(void)
{
    return g_ctx.last_sync;
}

// *out is filled even when 0 is returned; it then holds whatever the closed entry last contained.
extern "C" int EventCtx_PeekOpen(int timed, event_entry *out)
{
    if (!g_ctx.initialised || !out)
        return 0;
    pthread_mutex_lock(&g_ctx.mutex);
    const OpenEntry &o = timed ? g_ctx.timed : g_ctx.det;
    int open = o.open;
    *out = o.e;
    pthread_mutex_unlock(&g_ctx.mutex);
    return open;
}

extern "C" uint32_t EventCtx_QueueCount(void)
{
    return g_ctx.initialised ? g_ctx.queue.count : 0;
}

extern "C" void EventCtx_SetTypeState(int type, int state)
{
    if (type < 2 || type > 20)
        return;
    pthread_mutex_lock(&g_type_lock);
    // Type 10 is split by state: 0 is recorded as type 18 and 6 as type 17, both clearing 10
    // itself. Any other state stays on type 10 and clears 17 and 18.
    if (type == 10) {
        if (state == 0) {
            g_types.s[10].state = 0;
            type = 18;
        } else if (state == 6) {
            g_types.s[10].state = 0;
            type = 17;
        } else {
            g_types.s[17].state = 0;
            g_types.s[18].state = 0;
        }
    }
    // The stored value picks the lifetime and is not the incoming state: 1 stays 1, 3 becomes 2
    // and the rest become 3. So state 0 on type 5 stores 3, and the type stays active until more
    // than 60 seconds have passed.
    uint32_t stored;
    if ((type == 17 || type == 18) && (state == 0 || state == 6))
        stored = 3;
    else if (state == 1)
        stored = 1;
    else if (state == 3)
        stored = 2;
    else
        stored = 3;
    uint32_t now = mono_now();
    g_types.last_type = type;
    g_types.s[type].state = stored;
    g_types.s[type].time = now;
    expire_locked(now);
    pthread_mutex_unlock(&g_type_lock);
}

extern "C" void EventCtx_ExpireTypeStates(uint32_t now)
{
    pthread_mutex_lock(&g_type_lock);
    expire_locked(now);
    pthread_mutex_unlock(&g_type_lock);
}

// Reports the states as they stand and expires nothing, so a caller that needs fresh ones calls
// EventCtx_ExpireTypeStates first.
extern "C" void EventCtx_GetActiveTypes(uint8_t out[EVENT_CTX_TYPES])
{
    if (!out)
        return;
    pthread_mutex_lock(&g_type_lock);
    memset(out, 0, EVENT_CTX_TYPES);
    int any = 0;
    for (int t = 2; t <= 20; t++) {
        if (g_types.s[t].state) {
            out[t] = 1;
            any = 1;
        }
    }
    // With nothing active, the type set last is reported. The result is thus empty only if no
    // valid type was set since the start or the last clear.
    if (!any && g_types.last_type >= 2 && g_types.last_type <= 20)
        out[g_types.last_type] = 1;
    pthread_mutex_unlock(&g_type_lock);
}

// Also forgets the last type, so the fallback in EventCtx_GetActiveTypes has nothing to report.
extern "C" void EventCtx_ClearTypeStates(void)
{
    pthread_mutex_lock(&g_type_lock);
    memset(&g_types, 0, sizeof g_types);
    pthread_mutex_unlock(&g_type_lock);
}
