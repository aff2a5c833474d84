// Person detections fused into the trajectories (see traj_enhance.h).
#include "analytics/nodes/traj_enhance.h"

#include <string.h>

#include <algorithm>

#include "analytics/ams/ams_log.h"
#include "analytics/ams/ams_models.h"
#include "analytics/nodes/detect.h"
#include "core/datastore/ds.h"

// Waits until it holds both a detection set and a trajectory record that reaches the detection's
// time, then marks the trajectories that a detected box covers. The callback keeps pointers to the
// records, not copies, so both must stay valid until the fusion has run. The fusion looks up how
// many records ago the detection's frame was, compares boxes at that point and writes label, score
// and class straight into the trajectory tables. A bit history per trajectory slot, shifted once
// per fusion, decides when a label expires.
#define LOGI(...) AMS_LOGI(AMS_SUB_TRAJ, __VA_ARGS__)
#define LOGE(...) AMS_LOGE(AMS_SUB_TRAJ, __VA_ARGS__)

namespace {

TrajEnState g_state;
uint64_t g_newest;   // timestamp of the newest trajectory record

// Records back from the newest of the ring whose time is nearest to pts
// (the older on a tie), over at most n records; -1 when none brackets it.
int frame_back(const TrajDesc &d, uint64_t pts, uint32_t n)
{
    // stamp_index is the next slot to write, so the newest stamp lies one before it; adding twice
    // the ring length keeps the sum positive. With stamp_index 5, j = 0 reads slot 4 and j = 5
    // wraps to slot TRAJ_HISTORY - 1.
    auto at = [&](uint32_t j) { return d.stamps[(d.stamp_index + 2 * TRAJ_HISTORY - 1 - j) % TRAJ_HISTORY]; };
    if (n > TRAJ_HISTORY)
        n = TRAJ_HISTORY;
    // Needed for n = 1, where the loop below has no pair to compare.
    if (n && at(0) == pts)
        return 0;
    // Between stamps 1000 and 960, a pts of 985 picks the newer (15 against 25) and 980 the older.
    for (uint32_t j = 0; j + 1 < n; j++) {
        const uint64_t newer = at(j), older = at(j + 1);
        if (older <= pts && pts <= newer)
            return newer - pts < pts - older ? (int)j : (int)j + 1;
    }
    return -1;
}

} // namespace

// Only index 0 has a state; the callers treat null as an invalid index.
extern "C" TrajEnState *traj_en_state(uint32_t idx) { return idx == 0 ? &g_state : nullptr; }
extern "C" uint64_t traj_en_newest_timestamp(void) { return g_newest; }

extern "C" int traj_en_init_dev(uint32_t idx)
{
    TrajEnState *s = traj_en_state(idx);
    if (!s)
        return -1;
    LOGI("pd/vc/ebd_enhance_traj init start");
    s->pending = 0;
    ams_post_proc_register(traj_en_cb_dev, nullptr, 7);
    ams_post_proc_register(traj_en_cb_dev, nullptr, 8);
    VframeSysConfig v{};
    if (ds_read(VFRAME_SYS_CONFIG_PATH, &v, sizeof v) == 0) {
        LOGE("read VFRAME_SYS_CONFIG error.");
        return -1;
    }
    FgSysConfig f{};
    if (ds_read(FG_SYS_CONFIG_PATH, &f, sizeof f) == 0) {
        LOGE("read FG_SYS_CONFIG error.");
        return -1;
    }
    s->mask_w = f.fg_width;
    s->mask_h = f.fg_height;
    LOGI("pd/vd/ebd_enhance_traj init over");
    return 0;
}

extern "C" int traj_en_control_dev(uint32_t idx, uint32_t, uint32_t op)
{
    TrajEnState *s = traj_en_state(idx);
    if (s && op == AMS_OP_RESET)
        __atomic_store_n(&s->pending_reset, (uint8_t)1, __ATOMIC_SEQ_CST);
    return 0;
}

extern "C" int info_fusion_proc_one_type(uint32_t idx, uint32_t)
{
    TrajEnState *s = traj_en_state(idx);
    if (!s || !s->pd || !s->traj || !s->traj->desc)
        return -1;
    const PdResultSet &D = *s->pd;
    TrajDesc &T = *s->traj->desc;
    s->fusions++;
    // The trajectory update appends new trajectories at the end of the active list and counts them
    // in created. Their slots may have belonged to ended trajectories, whose history must not
    // carry over.
    for (uint32_t k = T.active >= T.created ? T.active - T.created : 0; k < T.active; k++)
        s->history[T.list[k] % TRAJ_MAX] = 0;
    const uint32_t n = std::min<uint32_t>(D.count, PD_RESULT_MAX);
    AmsRect boxes[PD_RESULT_MAX];
    // Detections come in 1/10000 of the frame, objects in mask pixels: with a mask 320 wide, x0 =
    // 2500 becomes 80.
    for (uint32_t b = 0; b < n; b++)
        boxes[b] = AmsRect{(int16_t)(s->mask_w * D.box[b].x0 / 10000), (int16_t)(s->mask_h * D.box[b].y0 / 10000),
                           (int16_t)(s->mask_w * D.box[b].x1 / 10000), (int16_t)(s->mask_h * D.box[b].y1 / 10000)};
    bool searched = false;
    int back = -1;
    for (uint32_t k = 0; k < T.active; k++) {
        const uint32_t slot = T.list[k] % TRAJ_MAX;
        Trajectory &t = T.traj[slot];
        uint32_t &h = s->history[slot];
        h <<= 1;
        // A sighting leaves the 20-bit window at the twentieth shift after it. This precedes the
        // overlap test, so a sighting in the same fusion sets the label again.
        if (!(h & TRAJ_EN_WINDOW)) {
            t.labels &= ~1u;
            t.person_score = 0;
        }
        if (!searched) {
            searched = true;
            back = frame_back(T, D.pts, t.count);
            if (back < 0 || back >= (int)t.count)
                continue;
        } else {
            // A missed trajectory is filled with copies of its last object, one per miss, so the
            // newest `fake` entries show no real sighting and are not compared.
            if (back < 0 || back < (int)t.fake || back >= (int)t.count)
                continue;
            const uint64_t at = T.stamps[(T.stamp_index + 2 * TRAJ_HISTORY - 1 - back) % TRAJ_HISTORY];
            if ((at > D.pts ? at - D.pts : D.pts - at) >= 110)
                continue;
        }
        if (t.count == 0) {
            LOGE("Get traj obj error");
            return -1;
        }
        // Every record adds one object to each surviving trajectory, so records back equals
        // objects back: count 10 and back 2 give index 7.
        const AmsRect &ob = traj_object(&t, t.count - 1u - (uint32_t)back)->box;
        const uint32_t oa = detect_box_area(&ob);
        uint32_t best_ov = 0;
        int best = -1;
        for (uint32_t b = 0; b < n; b++) {
            const uint32_t ov = rect_get_overlap(&boxes[b], &ob);
            // Measured against the smaller box, so a person inside a much larger object still
            // counts. With areas of 1000 and 4000 the overlap has to exceed 400.
            if ((float)ov > 0.4f * (float)std::min(detect_box_area(&boxes[b]), oa)) {
                h |= 1u;
                t.labels |= 1u;
                if (best < 0 || ov > best_ov) {
                    best = (int)b;
                    best_ov = ov;
                }
            }
        }
        if (!(h & 1u) || best < 0)
            continue;
        // The first sighting in the window takes the score as it is, since there is nothing to
        // smooth with. Later, 0.8 on an old 0.5 gives 0.68.
        if ((h & TRAJ_EN_WINDOW) == 1u) {
            t.person_score = D.score[best];
            t.person_class = D.validity[best];
        } else {
            t.person_score = 0.6f * D.score[best] + 0.4f * t.person_score;
            t.person_class = (uint8_t)(0.6f * (float)D.validity[best] + 0.4f * (float)t.person_class);
        }
    }
    return 0;
}

extern "C" int traj_en_cb_dev(uint32_t idx, void *record, uint32_t list, AmsCallbackEntry *)
{
    TrajEnState *s = traj_en_state(idx);
    if (!s || !record) {
        LOGE("Traj_en_cb, desc is NULL");
        return -1;
    }
    // Reads and clears the mark in one atomic step, so a reset requested meanwhile is kept for the
    // next call. The record in hand is stored afterwards and belongs to the new state.
    if (__atomic_exchange_n(&s->pending_reset, (uint8_t)0, __ATOMIC_SEQ_CST)) {
        s->pending = 0;
        memset(s->history, 0, sizeof s->history);
        LOGI("traj enhance reset over");
    }
    if (list == 7) {
        s->pd = static_cast<PdResultSet *>(record);
        s->pending |= TRAJ_EN_HAVE_PD;
    } else if (list == 8) {
        s->traj = static_cast<TrajRecord *>(record);
        s->pending |= TRAJ_EN_HAVE_TRAJ;
        detect_take_mask(s->traj, &s->mask_w, &s->mask_h);
        if (s->traj->desc)
            g_newest = traj_desc_timestamp(s->traj->desc);
    } else {
        LOGE("error in traj_en_cb_dev: illegal type");
        return -1;
    }
    if ((s->pending & (TRAJ_EN_HAVE_PD | TRAJ_EN_HAVE_TRAJ)) == (TRAJ_EN_HAVE_PD | TRAJ_EN_HAVE_TRAJ)) {
        // A detection newer than the newest trajectory record cannot be placed in time yet. At pts
        // 1040 against 1000 it stays pending and only the trajectory flag is dropped, so the next
        // record tries again.
        if (s->pd->pts <= g_newest) {
            info_fusion_proc_one_type(idx, 0);
            s->pending = 0;
        } else {
            s->pending &= ~(uint32_t)TRAJ_EN_HAVE_TRAJ;
        }
    }
    return 0;
}

// No channel is subscribed here; the input comes through the two post-processing lists that init
// registers for.
extern "C" void traj_enhance_main(void)
{
    AmsNode *n = ams_vdr_find("traj_enhance");
    if (!n)
        return;
    n->event_type_mask |= 0x03;
    n->init_dev = traj_en_init_dev;
    n->control_dev = traj_en_control_dev;
}
