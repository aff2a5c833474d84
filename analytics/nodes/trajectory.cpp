// Trajectories: greedy mutual best matching of the objects of successive
// frames to up to 64 tracked things, each keeping its last 24 objects, the
// time it last moved and its velocity; the trajectory node runs one context
// on channel 6, the motion decision two of its own. The id counter is one
// for the whole process (only "ams" touches it).
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "analytics/ams/ams.h"
#include "analytics/ams/ams_log.h"
#include "analytics/ams/ams_models.h"
#include "analytics/nodes/object.h"
#include "core/datastore/ds.h"

// Follows objects from record to record and publishes the resulting tracks. Each update stamps the
// record's time, scores every active track against every object, pairs them in rounds, lets
// unpaired tracks miss and starts new tracks for the objects left over. The slot list is a
// permutation whose first `active` entries are in use and whose rest are free. A track's objects
// sit in a ring queue, and the summary fields derived from it are refreshed at the end of an
// update. The node around this adds start and stop flags, frame skipping and a reset that the
// trigger carries out.
#define LOGI(...) AMS_LOGI(AMS_SUB_TRAJ, __VA_ARGS__)
#define LOGW(...) AMS_LOGW(AMS_SUB_TRAJ, __VA_ARGS__)
#define LOGE(...) AMS_LOGE(AMS_SUB_TRAJ, __VA_ARGS__)

namespace {

// Not touched by a context reset, so tracks made after a reset do not start again from the first
// id.
uint32_t g_next_id;

// Box corners are inclusive: x0 = 10 and x1 = 19 make a width of 10. An inverted box has area 0.
uint32_t area_of(const AmsRect &r)
{
    int w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1;
    return w > 0 && h > 0 ? (uint32_t)w * (uint32_t)h : 0;
}

// count, order and last repeat what the queue holds, and last points into one of its slots, so
// they are out of date after any insert or delete until this runs.
void refresh(Trajectory &t)
{
    t.count = (uint8_t)object_queue_get_index(t.order, &t.queue);
    t.last = object_queue_get_last(&t.queue);
}

// Appends an object to a track, first judging against the previous object whether the thing moved.
// The record's time must already be in the stamp ring, and t.fake must already say whether this is
// a real sighting (0) or a repeat after a miss.
void update_static_time(const ObjectInfo &o, Trajectory &t, TrajCommon &c)
{
    // The queue refuses an insert when full, so the oldest object has to go first.
    if (object_queue_is_full(&t.queue))
        object_queue_delete(&t.queue);
    // A new track has nothing to compare with and keeps the static_time of 0 it was cleared to.
    if (!object_queue_is_empty(&t.queue)) {
        const ObjectInfo *L = object_queue_get_last(&t.queue);
        uint32_t ov = rect_get_overlap(&o.box, &L->box);
        uint32_t u = area_of(o.box) + area_of(L->box) - ov;
        if (u == 0) {
            LOGE("Error: divised by zero.");
        } else {
            // Overlap over union, with a looser limit for objects that fill a quarter of the mask
            // or more. For two small boxes of area 100, an overlap of 97 gives 97/103 = 0.94 and
            // counts as still, while 96 gives 96/104 = 0.92 and counts as moved.
            double th = area_of(o.box) >= (uint32_t)c.mask_w * c.mask_h / 4u ? 0.9 : 0.93;
            if ((double)ov / u < th || t.fake != 0) {
                const TrajDesc &d = *c.desc;
                // The current record's stamp is one before stamp_index, so two before is the
                // previous record's time. A miss counts as movement too.
                t.static_time = d.stamps[(d.stamp_index + 2 * TRAJ_HISTORY - 2) % TRAJ_HISTORY];
            }
        }
    }
    object_queue_insert(&o, &t.queue);
    // Has to have room for a full queue, which is OBJECT_QUEUE_SLOTS - 1 entries.
    uint8_t idx[TRAJ_HISTORY];
    uint32_t k = object_queue_get_index(idx, &t.queue);
    if (t.fake == 0 && k > 1) {
        const ObjectInfo &a = t.queue.slot[idx[0]], &b = t.queue.slot[idx[k - 1]];
        // Mean step per record from the oldest to the newest object, truncated toward zero:
        // centres from 100 to 110 over five objects give 10/4, stored as 2. While a track is
        // missing its velocity is 0.
        t.vx = (int16_t)((float)((int)b.cx - (int)a.cx) / (float)(k - 1));
        t.vy = (int16_t)((float)((int)b.cy - (int)a.cy) / (float)(k - 1));
    } else {
        t.vx = t.vy = 0;
    }
}

// A trajectory at active position *pos misses this record; when it ends
// the last active entry takes its position (the caller looks at it again).
bool miss(TrajCommon &c, uint32_t pos)
{
    TrajDesc &d = *c.desc;
    Trajectory &t = d.traj[d.list[pos]];
    // With max_fake_num 3 the first two misses are bridged and the third ends the track. Bridging
    // repeats the last object, so that the queue keeps one object per record in step with the
    // stamps.
    t.fake++;
    if (t.fake < c.max_fake_num) {
        ObjectInfo *L = object_queue_get_last(&t.queue);
        if (L) {
            ObjectInfo copy = *L;
            update_static_time(copy, t, c);
        } else {
            LOGE("last object in the object queue is null.");
        }
        return false;
    }
    memset(&t, 0, sizeof t);
    // The ended slot moves just behind the active part, where the next new track will take it; the
    // list stays a permutation of the slots.
    std::swap(d.list[pos], d.list[d.active - 1]);
    d.active--;
    return true;
}

// State of the node. flags and pending_reset are atomic because the control slot writes them while
// the trigger reads them. record is the one output record, reused for every publication, and its
// desc is the context's own table.
struct TrajNode {
    TrajCommon common{};
    uint16_t mask_w = 0, mask_h = 0;
    TrajRecord *record = nullptr;
    uint8_t skip_value = 0;
    uint8_t skip = 0;
    std::atomic<uint8_t> flags{0};
    std::atomic<uint8_t> pending_reset{0};
    uint8_t inited = 0;
};
TrajNode g_traj[1];

} // namespace

// ---------------------------------------------------------------- object queue

extern "C" int object_queue_init(ObjectQueue *q)
{
    if (!q) {
        LOGE("Object queue is null.");
        return -1;
    }
    memset(q, 0, sizeof *q);
    return 0;
}

extern "C" int object_queue_reset(ObjectQueue *q) { return object_queue_init(q); }

// Head equal to tail means empty. One slot is therefore always left unused, and the queue holds
// OBJECT_QUEUE_SLOTS - 1 objects. A null queue reports neither empty nor full.
extern "C" int object_queue_is_empty(const ObjectQueue *q) { return q && q->head == q->tail; }

extern "C" int object_queue_is_full(const ObjectQueue *q)
{
    return q && (q->tail + 1) % OBJECT_QUEUE_SLOTS == q->head;
}

extern "C" int object_queue_insert(const ObjectInfo *o, ObjectQueue *q)
{
    if (!o || !q) {
        LOGE("Object queue is null.");
        return -1;
    }
    if (object_queue_is_full(q)) {
        LOGE("Objec queue is full.");
        return -1;
    }
    q->slot[q->tail] = *o;
    q->tail = (uint8_t)((q->tail + 1) % OBJECT_QUEUE_SLOTS);
    return 0;
}

// Drops the oldest object and clears its slot.
extern "C" int object_queue_delete(ObjectQueue *q)
{
    if (!q)
        return -1;
    if (object_queue_is_empty(q)) {
        LOGE("Object queue is empty.");
        return -1;
    }
    memset(&q->slot[q->head], 0, sizeof(ObjectInfo));
    q->head = (uint8_t)((q->head + 1) % OBJECT_QUEUE_SLOTS);
    return 0;
}

// The result points into the queue and is valid only until that slot is deleted or reused.
extern "C" ObjectInfo *object_queue_get_last(ObjectQueue *q)
{
    if (!q || object_queue_is_empty(q))
        return nullptr;
    return &q->slot[(q->tail + OBJECT_QUEUE_SLOTS - 1) % OBJECT_QUEUE_SLOTS];
}

extern "C" uint32_t object_queue_num_of_objects(const ObjectQueue *q)
{
    // Adding the slot count first keeps the difference positive when the tail has wrapped: tail 3
    // with head at OBJECT_QUEUE_SLOTS - 2 gives 5.
    return q ? (uint32_t)(q->tail + OBJECT_QUEUE_SLOTS - q->head) % OBJECT_QUEUE_SLOTS : 0;
}

// Writes the slot numbers from oldest to newest; with a null out it just returns the count.
extern "C" uint32_t object_queue_get_index(uint8_t *out, const ObjectQueue *q)
{
    uint32_t n = object_queue_num_of_objects(q);
    for (uint32_t k = 0; out && k < n; k++)
        out[k] = (uint8_t)((q->head + k) % OBJECT_QUEUE_SLOTS);
    return n;
}

// ---------------------------------------------------------------- contexts

extern "C" uint32_t trajectory_next_id(void) { return g_next_id; }

// Likeness of an object and a track's last object, from 0 to 256. Overlap squared over both areas
// gives up to 1280, the ratio of the smaller to the larger area up to 768, and the sum is divided
// by 8. Two boxes of 1000 that overlap by 500 give (320 + 768) / 8 = 136; without overlap they
// still get 96, so a fast object can be matched by size. A score of 0 means no match.
extern "C" uint16_t trajectory_match_score(const ObjectInfo *o, const ObjectInfo *L)
{
    const uint32_t ov = rect_get_overlap(&o->box, &L->box), ao = area_of(o->box), aL = area_of(L->box);
    if (!ao || !aL)
        return 0;
    const uint32_t c1 = (uint32_t)(((uint64_t)ov * ((uint64_t)ov * 1280 / aL)) / ao);
    const uint32_t c2 = std::min(ao, aL) * 768u / std::max(ao, aL);
    return (uint16_t)((c1 + c2) >> 3);
}

extern "C" int trajectory_common_deinit(TrajCommon *c)
{
    if (!c) {
        LOGE("trajectory_common_deinit parameter is NULL.");
        return -1;
    }
    // Rows come before the array that holds them. The array is zeroed when allocated, so after a
    // partly failed init the missing rows are null and free ignores them.
    if (c->conf_match)
        for (uint32_t k = 0; k < c->size; k++)
            free(c->conf_match[k]);
    free(c->conf_match);
    free(c->best_traj);
    free(c->obj_appended);
    free(c->desc);
    // Cleared pointers make a second call harmless.
    c->conf_match = nullptr;
    c->best_traj = c->obj_appended = nullptr;
    c->desc = nullptr;
    return 0;
}

extern "C" int trajectory_common_reset(TrajCommon *c)
{
    if (!c || !c->desc) {
        LOGE("trajectory_common_reset parameter is NULL.");
        return -1;
    }
    memset(c->desc, 0, sizeof(TrajDesc));
    // Starts the slot list as the identity with nothing active; new tracks take their slot from
    // list[active], so each slot has to appear exactly once.
    for (uint32_t k = 0; k < TRAJ_MAX; k++)
        c->desc->list[k] = (uint8_t)k;
    return 0;
}

// Prepares a context. The caller sets mask_w and mask_h beforehand, and they survive the clearing.
// Other fields, including buffer pointers, are overwritten without being freed, so a context
// already in use has to go through trajectory_common_deinit first.
extern "C" int trajectory_common_init(TrajCommon *c, uint8_t multi_flag, uint8_t max_fake_num, uint16_t sw,
                                      uint16_t sh, uint32_t n)
{
    if (!c) {
        LOGE("Input traj_common_context is NULL.");
        return -1;
    }
    uint16_t mw = c->mask_w, mh = c->mask_h;
    memset(c, 0, sizeof *c);
    c->mask_w = mw;
    c->mask_h = mh;
    if (n == 0 || n > TRAJ_MAX)
        n = TRAJ_MAX;
    // Set before the allocations, as deinit uses it to walk the rows when one of them fails.
    c->size = (uint8_t)n;
    c->multi_flag = multi_flag;
    c->max_fake_num = max_fake_num;
    c->search_rect_w = sw;
    c->search_rect_h = sh;
    c->desc = static_cast<TrajDesc *>(calloc(1, sizeof(TrajDesc)));
    if (!c->desc) {
        LOGE("Traj_common_context desc malloc failed.");
        return -1;
    }
    trajectory_common_reset(c);
    c->best_traj = static_cast<uint8_t *>(calloc(n, 1));
    if (!c->best_traj) {
        LOGE("Traj_common_context best_traj malloc failed.");
        trajectory_common_deinit(c);
        return -1;
    }
    c->obj_appended = static_cast<uint8_t *>(calloc(n, 1));
    if (!c->obj_appended) {
        LOGE("Traj_common_context obj_appended malloc failed.");
        trajectory_common_deinit(c);
        return -1;
    }
    c->conf_match = static_cast<uint16_t **>(calloc(n, sizeof(uint16_t *)));
    if (!c->conf_match) {
        LOGE("Traj_common_context conf_match malloc failed.");
        trajectory_common_deinit(c);
        return -1;
    }
    for (uint32_t k = 0; k < n; k++) {
        c->conf_match[k] = static_cast<uint16_t *>(calloc(n, sizeof(uint16_t)));
        if (!c->conf_match[k]) {
            LOGE("Traj_common_context conf_match[%d] malloc failed.", (int)k);
            trajectory_common_deinit(c);
            return -1;
        }
    }
    return 0;
}

// Takes one record into the context. Scores go into conf_match, with tracks as rows and objects as
// columns. Returns -1 without changing anything on invalid input; a record with no objects is
// valid and makes every active track miss.
extern "C" int trajectory_update_common(ObjectRecord *rec, TrajCommon *c)
{
    if (!rec || !c || !c->desc || !c->conf_match || (rec->count && !rec->objects)) {
        LOGW("trajectory update common failed: illegal input.");
        return -1;
    }
    TrajDesc &d = *c->desc;
    const uint32_t size = c->size;
    memset(c->best_traj, 0, size);
    memset(c->obj_appended, 0, size);
    for (uint32_t k = 0; k < size; k++)
        memset(c->conf_match[k], 0, size * sizeof(uint16_t));
    // Stored before matching, because update_static_time counts back from the advanced index to
    // find the previous record's time.
    d.stamps[d.stamp_index] = rec->pts;
    d.stamp_index = (uint8_t)((d.stamp_index + 1) % TRAJ_HISTORY);
    d.created = 0;
    d.current = rec;
    if (rec->mask_w && rec->mask_h) {
        c->mask_w = rec->mask_w;
        c->mask_h = rec->mask_h;
    }
    // Objects beyond the size of the score table are ignored.
    const uint32_t n = std::min<uint32_t>(rec->count, size);
    if (n == 0) {
        // When a track ends, the last active one takes its position, so the position advances only
        // if the track survived.
        for (uint32_t pos = 0; pos < d.active;)
            if (!miss(*c, pos))
                pos++;
    } else {
        const uint32_t T = d.active;
        // Scores of box overlap and size similarity inside the search window.
        for (uint32_t i = 0; i < T; i++) {
            Trajectory &t = d.traj[d.list[i]];
            const ObjectInfo *L = object_queue_get_last(&t.queue);
            if (!L) {
                LOGE("last object in the object queue is null.");
                continue;
            }
            const uint32_t aL = area_of(L->box);
            for (uint32_t o = 0; o < n; o++) {
                const ObjectInfo &ob = rec->objects[o];
                int cx = ob.cx, cy = ob.cy;
                // The window is half open: with a search width of 20, an object's centre may lie
                // from 20 left to 19 right of the last one. Pairs outside keep score 0 and cannot
                // match.
                if (cx < L->cx - (int)c->search_rect_w || cx >= L->cx + (int)c->search_rect_w ||
                    cy < L->cy - (int)c->search_rect_h || cy >= L->cy + (int)c->search_rect_h)
                    continue;
                (void)aL;
                c->conf_match[i][o] = trajectory_match_score(&ob, L);
            }
        }
        // Strict comparison from 0: a row of zeros yields -1, and on equal scores the lower index
        // wins. col_best does the same for a column.
        auto row_best = [&](uint32_t i) {
            int b = -1;
            uint16_t bs = 0;
            for (uint32_t o = 0; o < n; o++)
                if (c->conf_match[i][o] > bs) {
                    bs = c->conf_match[i][o];
                    b = (int)o;
                }
            return b;
        };
        auto col_best = [&](uint32_t o) {
            int b = -1;
            uint16_t bs = 0;
            for (uint32_t i = 0; i < T; i++)
                if (c->conf_match[i][o] > bs) {
                    bs = c->conf_match[i][o];
                    b = (int)i;
                }
            return b;
        };
        int first_best[TRAJ_MAX];
        bool matched[TRAJ_MAX] = {};
        uint8_t traj_of[TRAJ_MAX];
        for (uint32_t i = 0; i < T; i++) {
            // Remembered now, as the pairing rounds below erase the columns of objects already
            // taken.
            first_best[i] = row_best(i);
            traj_of[i] = d.list[i];
        }
        uint32_t paired_total = 0;
        // Each round joins the pairs that are each other's best and erases their row and column.
        // If track 0 scores 200 and 150 on two objects and track 1 scores 180 and 100, track 0
        // takes the first object and track 1 gets the second in the next round. A round without a
        // pair ends the loop.
        while (paired_total < T) {
            int best_obj[TRAJ_MAX];
            for (uint32_t i = 0; i < T; i++)
                best_obj[i] = matched[i] ? -1 : row_best(i);
            int best_t[TRAJ_MAX];
            for (uint32_t o = 0; o < n; o++)
                best_t[o] = col_best(o);
            uint32_t paired = 0;
            for (uint32_t i = 0; i < T; i++) {
                int o = best_obj[i];
                if (o < 0 || best_t[o] != (int)i)
                    continue;
                Trajectory &t = d.traj[traj_of[i]];
                // Cleared before the update, which would otherwise treat this object as a miss,
                // with velocity 0 and a new static_time.
                t.fake = 0;
                update_static_time(rec->objects[o], t, *c);
                matched[i] = true;
                c->obj_appended[o] = 1;
                memset(c->conf_match[i], 0, size * sizeof(uint16_t));
                for (uint32_t q = 0; q < T; q++)
                    c->conf_match[q][o] = 0;
                paired++;
            }
            paired_total += paired;
            if (paired)
                continue;
            // Things that merge into one object: an unmatched track may share its first choice,
            // which another track has already taken.
            if (c->multi_flag == 1)
                for (uint32_t i = 0; i < T; i++) {
                    int o = first_best[i];
                    if (matched[i] || o < 0)
                        continue;
                    Trajectory &t = d.traj[traj_of[i]];
                    const ObjectInfo *L = object_queue_get_last(&t.queue);
                    if (!L || !area_of(L->box))
                        continue;
                    // Rounded ratio of at least 2, so the object must be 1.5 times the track's
                    // last box or larger: from 2000, 3000 qualifies and 2900 does not.
                    if ((int)((float)area_of(rec->objects[o].box) / (float)area_of(L->box) + 0.5f) > 1) {
                        t.fake = 0;
                        update_static_time(rec->objects[o], t, *c);
                        matched[i] = true;
                    }
                }
            break;
        }
        // Unmatched trajectories miss; walk the slots, as positions move.
        for (uint32_t i = 0; i < T; i++) {
            if (matched[i])
                continue;
            uint32_t pos = 0;
            while (pos < d.active && d.list[pos] != traj_of[i])
                pos++;
            if (pos < d.active)
                miss(*c, pos);
        }
        // Runs after the misses, so slots freed in this record can be used again. New tracks go to
        // the end of the active part, and created tells readers how many of the last entries are
        // new.
        for (uint32_t o = 0; o < n; o++) {
            if (c->obj_appended[o])
                continue;
            // With all slots taken the object is dropped for this record; it can start a track
            // later if it is still there.
            if (d.active >= TRAJ_MAX) {
                LOGW("trajectory number reached the maximum.");
                continue;
            }
            Trajectory &t = d.traj[d.list[d.active]];
            memset(&t, 0, sizeof t);
            object_queue_init(&t.queue);
            t.id = g_next_id++;
            update_static_time(rec->objects[o], t, *c);
            d.active++;
            d.created++;
        }
    }
    for (uint32_t pos = 0; pos < d.active; pos++)
        refresh(d.traj[d.list[pos]]);
    return 0;
}

// ---------------------------------------------------------------- the node

extern "C" int trajectory_control_dev(uint32_t idx, uint32_t type, uint32_t op)
{
    if (idx >= 1)
        return -1;
    TrajNode &n = g_traj[idx];
    if ((type == AMS_EV_GLOBAL || type == AMS_EV_MOVE) && (op == AMS_OP_START || op == AMS_OP_STOP)) {
        // Each event type has its own bit, and the trigger needs all of them set, so stopping
        // either one pauses tracking.
        uint8_t bit = type == AMS_EV_GLOBAL ? 0x04 : 0x08;
        if (op == AMS_OP_START)
            n.flags |= bit;
        else
            n.flags &= (uint8_t)~bit;
        return 0;
    }
    if (op == AMS_OP_RESET) {
        n.pending_reset = 1;
        return 0;
    }
    LOGE("illegal input, type: %d, %d", (int)type, (int)op);
    return -1;
}

extern "C" void trajectory_deinit_dev(uint32_t idx)
{
    if (idx >= 1)
        return;
    TrajNode &n = g_traj[idx];
    // Also frees the table that record->desc points to, so only the record itself is left to free.
    trajectory_common_deinit(&n.common);
    free(n.record);
    n.record = nullptr;
    n.inited = 0;
}

extern "C" int trajectory_init_dev(uint32_t idx)
{
    if (idx >= 1)
        return -1;
    TrajNode &n = g_traj[idx];
    LOGI("Trajectory init call.");
    // Common exit for failures: deinit copes with whatever has been allocated so far.
    auto fail = [&]() {
        LOGE("go to err_exit");
        trajectory_deinit_dev(idx);
        return -1;
    };
    TrajSysConfig t{};
    FgSysConfig f{};
    if (ds_read(TRAJ_SYS_CONFIG_PATH, &t, sizeof t) == 0) {
        LOGE("read TRAJ_SYS_CONFIG failed");
        return fail();
    }
    if (ds_read(FG_SYS_CONFIG_PATH, &f, sizeof f) == 0) {
        LOGE("read FG_SYS_CONFIG failed");
        return fail();
    }
    // Must precede trajectory_common_init, which carries the mask size over.
    n.common.mask_w = f.fg_width;
    n.common.mask_h = f.fg_height;
    if (trajectory_common_init(&n.common, t.multi_flag, t.max_fake_num, t.search_rect_w, t.search_rect_h, 64) != 0) {
        LOGE("Trajectory_common_init failed");
        return fail();
    }
    n.record = static_cast<TrajRecord *>(calloc(1, sizeof(TrajRecord)));
    if (!n.record) {
        LOGE("desc malloc failed");
        return fail();
    }
    n.record->desc = n.common.desc;
    n.record->mask_w = f.fg_width;
    n.record->mask_h = f.fg_height;
    n.mask_w = f.fg_width;
    n.mask_h = f.fg_height;
    n.flags = 0xff;
    ObjectSysConfig o{};
    if (ds_read(OBJECT_SYS_CONFIG_PATH, &o, sizeof o) == 0) {
        LOGE("read OBJECT_SYS_CONFIG error.");
        return fail();
    }
    // Tracks on every k-th object record. traj_freq 5 and object_freq 1 give k = 6/2 = 3 and a
    // skip_value of 2; k of 0 or 1 means no skipping.
    uint32_t k = (t.traj_freq + 1u) / (o.object_freq + 1u);
    n.skip_value = (uint8_t)(k > 1 ? k - 1 : 0);
    n.skip = 0;
    LOGI("Trajectory init over.");
    n.inited = 1;
    return 0;
}

extern "C" int trajectory_trigger_dev(uint32_t idx, void *data, uint32_t ch, AmsCallbackEntry *)
{
    if (idx >= 1 || !g_traj[idx].inited) {
        LOGW("Trajectory has not been inited");
        return 0;
    }
    TrajNode &n = g_traj[idx];
    // Handled before the flags, so a reset takes effect even while tracking is stopped.
    if (n.pending_reset.load()) {
        n.skip = 0;
        trajectory_common_reset(&n.common);
        n.pending_reset = 0;
    }
    if (n.flags.load() != 0xff)
        return 0;
    // With skip_value 2 the first two records return here and the third is processed.
    if (++n.skip <= n.skip_value)
        return 0;
    n.skip = 0;
    if (!data || ch != 6) {
        LOGW("Trajectory trigger failed: illegal input.");
        return -1;
    }
    auto *rec = static_cast<ObjectRecord *>(data);
    n.record->source = rec->source;
    n.record->desc = n.common.desc;
    if (trajectory_update_common(rec, &n.common) == 0) {
        // Copied after the update, as the object record may have brought a different mask size.
        n.record->mask_w = n.common.mask_w;
        n.record->mask_h = n.common.mask_h;
        n.common.desc->updated = 1;
        // Post-processing list 8, which the trajectory enhancement node reads, is triggered before
        // channel 7. A failed update publishes nothing.
        post_proc_trigger_dev(idx, n.record, 8);
        ams_event_trigger(idx, n.record, 7);
    }
    return 0;
}

// The channel 6 handler is registered only if the node is found.
extern "C" void trajectory_main(void)
{
    traj_models_register();
    AmsNode *node = ams_vdr_find("trajectory");
    if (!node)
        return;
    node->event_type_mask |= 0x03;
    node->init_dev = trajectory_init_dev;
    node->deinit_dev = trajectory_deinit_dev;
    node->control_dev = trajectory_control_dev;
    ams_event_register(trajectory_trigger_dev, nullptr, 6);
}
