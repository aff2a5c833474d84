// What the line-crossing and intrusion nodes share: trajectory helpers, the
// direction of a trajectory across a line, the suppression filter, the hit
// blocks and the configuration sections cd_sys_config and id_sys_config.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "analytics/ams/ams_log.h"
#include "analytics/nodes/detect.h"
#include "core/datastore/ds.h"
#include "core/models/model_desc.h"
#include "core/models/models_internal.h"
#include "platform/bytes.h"
#include "platform/msg.h"

#define LOGD(fmt, ...)                                                                                             \
    msg_debug(AMS_LOG_MODULE, AMS_SUB_CD, LOG_LEVEL_BASE, __func__, __LINE__, AMS_TAG fmt, ##__VA_ARGS__)
#define LOGE(...) AMS_LOGE(AMS_SUB_CD, __VA_ARGS__)

extern "C" void detect_sens_map_init(DetectSensMap *m, const float *values)
{
    for (int k = 0; k < DETECT_SENS_POINTS; k++) {
        m->x[k] = (uint32_t)(20 * k);
        m->y[k] = values[k];
    }
    // map points into m's own x and y arrays, so a plain copy of m would still refer to the first
    // object's points; initialise each copy separately.
    m->map = AmsMapping{};
    m->map.count = DETECT_SENS_POINTS;
    m->map.int_points = m->x;
    m->map.float_values = m->y;
}

// k runs from 0, the oldest object, to count - 1, the newest, and is not checked here. The modulo
// keeps the slot index inside the queue.
extern "C" const ObjectInfo *traj_object(const Trajectory *t, uint32_t k)
{
    return &t->queue.slot[t->order[k] % OBJECT_QUEUE_SLOTS];
}

extern "C" uint64_t traj_desc_timestamp(const TrajDesc *d)
{
    // The newest stamp sits one slot before stamp_index. Adding TRAJ_HISTORY first keeps the sum
    // from wrapping below zero when stamp_index is 0.
    return d->stamps[(d->stamp_index + TRAJ_HISTORY - 1) % TRAJ_HISTORY];
}

extern "C" int detect_take_mask(const TrajRecord *rec, uint16_t *w, uint16_t *h)
{
    if (!rec || !rec->mask_w || !rec->mask_h || (rec->mask_w == *w && rec->mask_h == *h))
        return 0;
    LOGD("trajectory mask %ux%u (was %ux%u)", (unsigned)rec->mask_w, (unsigned)rec->mask_h, (unsigned)*w,
         (unsigned)*h);
    *w = rec->mask_w;
    *h = rec->mask_h;
    return 1;
}

extern "C" AmsPoint detect_scale_point(uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    // Inputs are ten-thousandths of the mask: x = 2500 on a width of 640 gives 160. An input of
    // 10000 gives w, one past the last column.
    return AmsPoint{(int16_t)(x * w / 10000), (int16_t)(y * h / 10000)};
}

extern "C" uint32_t detect_box_area(const AmsRect *r)
{
    // Corners are inclusive, so 0 to 9 is 10 wide; an inverted box yields 0.
    int w = r->x1 - r->x0 + 1, h = r->y1 - r->y0 + 1;
    return w > 0 && h > 0 ? (uint32_t)w * (uint32_t)h : 0;
}

extern "C" int traj_is_static(const TrajDesc *d, const Trajectory *t)
{
    // This is the stamp three before the newest: with stamp_index 5 the newest is in slot 4 and
    // this one in slot 1, given a ring longer than that.
    const uint64_t limit = d->stamps[(d->stamp_index + 2 * TRAJ_HISTORY - 1 - 3) % TRAJ_HISTORY];
    return t->static_time < limit;
}

namespace {

struct Centre {
    float x, y;
};
Centre centre_of(const ObjectInfo *o) { return Centre{(float)o->cx, (float)o->cy}; }

// Box with its border-touching sides pushed out of the mask, against the
// other box of the pair.
AmsRect clamp_border(AmsRect a, const AmsRect &o, int w, int h)
{
    AmsRect r = a;
    // The box touches the left edge while the other reaches further right. Both sides collapse to
    // the column just outside: on a mask 100 wide, 0..20 against a box ending at 60 becomes
    // -1..-1, and the mirrored case becomes 100..100.
    if (a.x0 == 0 && a.x1 < o.x1)
        r.x0 = r.x1 = -1;
    else if (a.x1 == w - 1 && a.x0 > o.x0)
        r.x0 = r.x1 = (int16_t)w;
    if (a.y0 == 0 && a.y1 < o.y1)
        r.y0 = r.y1 = -1;
    else if (a.y1 == h - 1 && a.y0 > o.y0)
        r.y0 = r.y1 = (int16_t)h;
    return r;
}

// Piecewise linear in the box's share of the mask and flat beyond both ends. A share of 0.03 gives
// 3.0 + 0.01 * 2.4 / 0.02 = 4.2.
float lamp_speed_limit(float share)
{
    static const float xs[] = {0.008f, 0.02f, 0.04f, 0.06f, 0.08f, 0.1f};
    static const float ys[] = {2.5f, 3.0f, 5.4f, 8.0f, 11.0f, 14.0f};
    if (share <= xs[0])
        return ys[0];
    for (int k = 0; k + 1 < 6; k++)
        if (share < xs[k + 1])
            return ys[k] + (share - xs[k]) * (ys[k + 1] - ys[k]) / (xs[k + 1] - xs[k]);
    return ys[5];
}

// Set pixels are counted inside the mask but divided by the whole box area, so a box hanging over
// the edge scores lower. With neither bytes nor bits the density is 0.
float mask_density(const DetectFilterIn *in, const AmsRect &b)
{
    const uint32_t a = detect_box_area(&b);
    if (a == 0)
        return 0.0f;
    uint32_t set = 0;
    const int x0 = std::max<int>(b.x0, 0), y0 = std::max<int>(b.y0, 0);
    const int x1 = std::min<int>(b.x1, in->width - 1), y1 = std::min<int>(b.y1, in->height - 1);
    const uint32_t stride = (in->width + 7u) / 8u;
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++) {
            if (in->bytes)
                set += in->bytes[(size_t)y * in->width + x] != 0;
            else if (in->bits)
                set += (in->bits[(size_t)y * stride + x / 8] >> (x % 8)) & 1u;
        }
    return (float)set / (float)a;
}

} // namespace

// The first and last objects decide. The result is -1 on null input, 3 for no crossing, and 0 or 1
// for the two directions. Going by pF and pL, 2 to 1 or 3 gives 0, 1 to 2 gives 1, and 3 to 1 or 2
// gives 1. The move from 1 to 3 gives 0 unless the last ratio test turns it into 1.
extern "C" int get_direction_of_traj(const Trajectory *t, const AmsLine *line, uint32_t w, uint32_t h)
{
    if (!t || !line) {
        LOGE("input is null");
        return -1;
    }
    if (t->count < 2)
        return 3;
    const AmsRect F0 = traj_object(t, 0)->box, L0 = traj_object(t, t->count - 1u)->box;
    const AmsRect F = clamp_border(F0, L0, (int)w, (int)h), L = clamp_border(L0, F0, (int)w, (int)h);
    float rF = 0, rL = 0;
    const uint32_t pF = rect_to_line_area_and_position(&F, line, &rF, 0.5f);
    const uint32_t pL = rect_to_line_area_and_position(&L, line, &rL, 0.5f);
    AmsPoint cF{}, cL{};
    get_rect_center(&F0, &cF);
    get_rect_center(&L0, &cL);
    const AmsLine path{cF.x, cF.y, cL.x, cL.y};
    // If the path between the centres misses the line, the last box can still qualify by holding
    // half of the line's length or by a share of 0.4; falling short of both ends the test.
    if (!if_segments_intersect(&path, line)) {
        float share = 0;
        const int32_t inside = utils_segment_in_rect(line, &L0, &share);
        if ((float)inside < 0.5f * (float)utils_segment_length(line) && share < 0.4f)
            return 3;
    }
    if (pF == 0 || pL == 0)
        return 3;
    if (pF == 1 && pL <= 1)
        return 3;
    const float big = 0.15f * (float)w * (float)h, aL = (float)detect_box_area(&L0);
    if (pF == 2) {
        if (pL != 2)
            return 0;
        // A box still at position 2 counts when its ratio grew enough and the weighted area is
        // large. On a 100 x 100 mask, rF = 0.2, rL = 0.45 and an area of 4000 give 1800, above the
        // 1500 in big, so the result is 0.
        return rL - rF >= 0.1f && rL >= 0.3f && rL <= 0.7f && rL * aL > big ? 0 : 3;
    }
    if (pL != 3)
        return 1;
    // The mirror of the test above: the ratio must fall, and 1 - rL weighs the area. It has to
    // precede the final return, which knows only pF.
    if (rF - rL >= 0.1f && rL >= 0.3f && rL <= 0.7f && (1.0f - rL) * aL > big)
        return 1;
    return pF == 3 ? 3 : 0;
}

extern "C" int detect_object_filter(const Trajectory *t, const DetectFilterIn *in)
{
    const uint32_t n = t->count;
    if (n == 0 || in->pixels == 0)
        return 0;
    const float P = (float)in->pixels;
    const ObjectInfo *newest = traj_object(t, n - 1);
    const AmsRect &B = newest->box;
    const float aB = (float)detect_box_area(&B);
    // 1. density of the foreground inside the box
    const float density = mask_density(in, B);
    if (density < 0.17f)
        return 0;
    // 2. speed over the last five objects, the newest pairs weighing most
    const uint32_t k = std::min<uint32_t>(n, 5);
    // The weights run from k - 1 down to 1. Steps of 10, 10, 0 and 0 pixels, newest first, give
    // (40 + 30) / 10 = 7. A single object has no pair, so its speed stays 0 and the still test
    // drops it.
    float speed = 0, wsum = 0;
    for (uint32_t j = 1; j < k; j++) {
        const Centre a = centre_of(traj_object(t, n - j)), b = centre_of(traj_object(t, n - j - 1));
        const float wgt = (float)(k - j);
        speed += wgt * hypotf(a.x - b.x, a.y - b.y);
        wsum += wgt;
    }
    if (wsum > 0)
        speed /= wsum;
    const uint32_t hist = speed <= 5.0f ? 15 : 5;
    const uint32_t s = n > hist ? n - hist : 0;
    const ObjectInfo *ref = traj_object(t, s);
    const float aR = (float)detect_box_area(&ref->box);
    // 3. still objects
    const float ov = (float)rect_get_overlap(&ref->box, &B);
    // The overlap is held against three quarters of the union. Two boxes of 100 pixels sharing 90
    // have a union of 110, and 90 exceeds 82.5, so they count as still; sharing 80 they pass.
    if (speed < 0.02f || ov > 0.75f * (aR + aB - ov))
        return 0;
    // 4. size jitter
    const Centre cn = centre_of(newest), cr = centre_of(ref);
    const float dx = fabsf(cn.x - cr.x), dy = fabsf(cn.y - cr.y);
    float o1 = 0, o0 = 0;
    // A slow, long trajectory that moved 2 or 3 pixels vertically and hardly sideways gets looser
    // jitter limits: 0.70 instead of 0.38, and 0.7 instead of 0.5.
    if (hist > 10 && hist < n && (dy == 2.0f || dy == 3.0f) && dx <= 1.0f) {
        o1 = 0.32f;
        o0 = 0.2f;
    }
    float A = 0, M = 0;
    for (uint32_t j = s; j < n; j++) {
        const float a = (float)detect_box_area(&traj_object(t, j)->box);
        A += a;
        M = std::max(M, a);
    }
    A /= (float)(n - s);
    // Small boxes skip the jitter test. With P = 100000, a mean of 1000 and a newest box of 3000,
    // dB is 2000, above both 450 and 0.38 * 4000 = 1520, so the trajectory is dropped; the
    // loosened limit of 2800 would let it through.
    if (M > 0.01f * P) {
        const float dB = fabsf(aB - A), dR = fabsf(aR - A);
        if (dB > 0.0045f * P && dB > (0.38f + o1) * (A + aB))
            return 0;
        if (dR > 0.0033f * P && dR > (0.5f + o0) * (A + aR))
            return 0;
    }
    // 5. speed limit under the lamps
    const float share = aB / P, limit = lamp_speed_limit(share);
    const float bw = (float)(B.x1 - B.x0 + 1), bh = (float)(B.y1 - B.y0 + 1);
    if (in->ir_on) {
        if (speed > limit || (bw > 0 && bh / bw > 4.5f))
            return 0;
    } else if (in->wl_on && speed > limit) {
        return 0;
    }
    if (!in->direction)
        return 1;
    // 6. a consistent direction over the last fifteen objects
    const uint32_t s2 = n > 15 ? n - 15 : 0;
    const Centre c0 = centre_of(traj_object(t, s2));
    const float ux = cn.x - c0.x, uy = cn.y - c0.y;
    if (ux == 0 && uy == 0)
        return 0;
    int votes = 0;
    for (uint32_t j = s2 + 1; j + 1 < n; j++) {
        const Centre c = centre_of(traj_object(t, j));
        const float wx = c.x - c0.x, wy = c.y - c0.y;
        float cosv = 1.0f;
        // An object back at the start point has no direction; it keeps a cosine of 1, a vote in
        // favour, and avoids a division by zero.
        if (wx != 0 || wy != 0)
            cosv = (ux * wx + uy * wy) / (hypotf(ux, uy) * hypotf(wx, wy));
        if (cosv >= 0.96f)
            votes++;
        else if (cosv < 0.6f)
            votes--;
    }
    // The two end objects do not vote but count in the span. Fifteen objects need 8 net votes out
    // of 13, and four can reach only 2, which is not more than half, so trajectories under five
    // objects fail.
    if (2 * votes <= (int)(n - s2))
        return 0;
    LOGD("CD region #%d, iNumofObjectsOnTraj   : %d, density %f, speed %f, area %f, limit %f", in->region, (int)n,
         (double)density, (double)speed, (double)share, (double)limit);
    return 1;
}

// Returns 1 only when a hit was stored. With unique set, an equal box is dropped even for a
// different obj, so the first object keeps the hit.
extern "C" int detect_block_append(DetectorResultBlock *b, const AmsRect *box, uint32_t obj, uint64_t ts, int unique)
{
    if (b->hit_count >= DETECTOR_RESULT_MAX_HITS)
        return 0;   // the block is full: further hits of the frame are dropped
    if (unique)
        for (uint32_t k = 0; k < b->hit_count; k++) {
            const DetectorHit &h = b->hits[k];
            if (h.left == box->x0 && h.top == box->y0 && h.right == box->x1 && h.bottom == box->y1)
                return 0;
        }
    DetectorHit &h = b->hits[b->hit_count++];
    h.obj_id = obj;
    h.left = box->x0;
    h.top = box->y0;
    h.right = box->x1;
    h.bottom = box->y1;
    b->timestamp = ts;
    return 1;
}

// ---------------------------------------------------------------- the nodes' front

#define FLOGI(f, ...) AMS_LOGI((f)->log_sub, __VA_ARGS__)
#define FLOGE(f, ...) AMS_LOGE((f)->log_sub, __VA_ARGS__)

extern "C" int detect_read_switch(DetectFront *f, const char *path, const char *what)
{
    uint8_t b[4];
    if (ds_read(path, b, sizeof b) == 0) {
        FLOGE(f, "read %s failed", what);
        return -1;
    }
    // Bit 0 follows the stored switch; a failed read has already returned, leaving the previous
    // setting in force.
    if (get_le32(b))
        f->enable_mask |= 0x01;
    else
        f->enable_mask &= (uint8_t)~0x01;
    return 0;
}

extern "C" int detect_read_tt_link(DetectFront *f, const char *path, const char *what, const char *tag)
{
    uint8_t b[36];
    if (ds_read(path, b, sizeof b) == 0) {
        FLOGE(f, "read %s failed", what);
        return -1;
    }
    f->tt_link = get_le32(b + 32) != 0;
    FLOGI(f, "%s TT link status: %s", tag, f->tt_link ? "on" : "off");
    return 0;
}

extern "C" int detect_control(DetectFront *f, uint32_t type, uint32_t op, const char *text)
{
    // Past this check, an operation that is neither start nor stop requests a reload as state 1. A
    // state 2 found waiting is kept, because detect_take_request collects the region bits only for
    // 2.
    if (type > 1 || op > 2) {
        FLOGE(f, "%s, type: %d, %d", text, (int)type, (int)op);
        return -1;
    }
    const uint8_t bit = type == 0 ? 0x04 : 0x08;
    if (op == AMS_OP_START)
        f->enable_mask |= bit;
    else if (op == AMS_OP_STOP)
        f->enable_mask &= (uint8_t)~bit;
    else if (__atomic_load_n(&f->reload_state, __ATOMIC_SEQ_CST) != 2)
        __atomic_store_n(&f->reload_state, (uint8_t)1, __ATOMIC_SEQ_CST);
    return 0;
}

extern "C" int detect_region_update(DetectFront *f, const void *data, uint32_t len)
{
    if (!data || len != REGION_UPDATE_MSG_LEN)
        return -1;
    const uint32_t reason = get_le32(static_cast<const uint8_t *>(data));
    if (reason > 7)
        return -1;
    // Reason 3 sets 0x08, and updates arriving before one take are merged. The bits must be set
    // before the state, so that a taker seeing 2 also finds them.
    __atomic_fetch_or(&f->reload_bits, (uint8_t)(1u << reason), __ATOMIC_SEQ_CST);
    __atomic_store_n(&f->reload_state, (uint8_t)2, __ATOMIC_SEQ_CST);
    return 0;
}

extern "C" int detect_take_request(DetectFront *f, uint8_t *bits)
{
    *bits = 0;
    // The exchange reads and clears in one step, so a request is handed out once and a later one
    // waits for the next call.
    const uint8_t req = __atomic_exchange_n(&f->reload_state, (uint8_t)0, __ATOMIC_SEQ_CST);
    if (req == 2)
        *bits = __atomic_exchange_n(&f->reload_bits, (uint8_t)0, __ATOMIC_SEQ_CST);
    return req == 1 || req == 2 ? req : 0;
}

extern "C" TrajRecord *detect_frame(DetectFront *f, void *data, uint32_t ch, int *rc)
{
    *rc = 0;
    if (!data) {
        FLOGE(f, "input factor is null");
        *rc = -1;
        return nullptr;
    }
    if (ch == 2) {
        const auto *fg = static_cast<const FgRecord *>(data);
        f->fg_count = fg->fg_count;
        f->fg_timestamp = fg->pts;
    } else if (ch == 7) {
        f->traj = static_cast<TrajRecord *>(data);
    } else {
        FLOGE(f, "message type mismatch");
        *rc = -1;
        return nullptr;
    }
    TrajRecord *rec = f->traj;
    // The channels may arrive in either order, and the call that completes the pair returns the
    // record. Null with rc 0 means wait, not error. Only the pointer from channel 7 is kept, so
    // the record must stay valid until the matching foreground comes.
    if (!rec || !rec->desc || traj_desc_timestamp(rec->desc) != f->fg_timestamp)
        return nullptr;
    return rec;
}

extern "C" void detect_clear_trajectories(TrajDesc *d)
{
    memset(d->traj, 0, sizeof d->traj);
    d->active = 0;
    d->created = 0;
}

extern "C" int detect_global_suppress(DetectFront *f, const FgRecord *src, uint32_t fg_pixels, TrajDesc *d)
{
    // Both counts are the foreground's of this frame: the trajectories'
    // source and channel 2's; the smaller one decides a global change.
    const uint32_t own = src ? src->fg_count : f->fg_count;
    const uint32_t g = own < f->fg_count ? own : f->fg_count;
    if ((double)g > 0.6 * fg_pixels)
        f->suppress_countdown = DETECT_SUPPRESS_GLOBAL;
    // A countdown standing exactly at DETECT_SUPPRESS_INIT ends early once over 1 percent is
    // foreground, 101 of 10000 pixels for example. The 64-bit product cannot overflow.
    if ((uint64_t)f->fg_count * 100u > fg_pixels && f->suppress_countdown == DETECT_SUPPRESS_INIT)
        f->suppress_countdown = 0;
    if (f->suppress_countdown > 0) {
        f->suppress_countdown--;
        detect_clear_trajectories(d);
        return 1;
    }
    // Too little foreground skips the frame as well, but here the trajectories are kept.
    return f->fg_count < 2;
}

extern "C" void detect_request_people(uint32_t idx, const uint32_t *target_mask, uint32_t n)
{
    for (uint32_t r = 0; r < n; r++)
        if (target_mask[r] & DETECT_TARGET_PEOPLE) {
            post_proc_trigger_dev(idx, nullptr, DETECT_PD_REQUEST_LIST);
            return;
        }
}

extern "C" void detect_send_result(DetectFront *f, uint32_t msg_id, DetectorResultMsg *m, uint32_t blocks,
                                   const uint8_t *ids, uint32_t id_count, const char *tag)
{
    uint32_t total = 0;
    for (uint32_t r = 0; r < blocks; r++)
        total += m->blocks[r].hit_count;
    if (!total)
        return;
    // The total saturates to fit its byte, as a wrapped 256 would read as no hits; the blocks keep
    // their own counts.
    m->hit_total = (uint8_t)(total > 255 ? 255 : total);
    m->block_count = blocks;
    for (uint32_t r = 0; r < blocks; r++)
        m->region_ids[r] = r < id_count ? ids[r] : 0;
    // Stored before packing, so f->result changes even if packing then fails, while sent counts
    // only messages passed to msg_send.
    f->result = *m;
    uint8_t out[DETECTOR_RESULT_ID_LEN];
    const uint32_t len = detector_result_len(blocks);
    if (len > sizeof out || detector_result_pack(m, out, len) != 0)
        return;
    msg_send(msg_id, out, len);
    f->sent++;
    for (uint32_t r = 0; r < blocks; r++) {
        const DetectorResultBlock &b = m->blocks[r];
        if (!b.hit_count)
            continue;
        FLOGI(f, "%s region_id #%d alarm obj_num %d time_stamp %llu", tag, (int)m->region_ids[r], (int)b.hit_count,
              (unsigned long long)b.timestamp);
        for (uint32_t k = 0; k < b.hit_count; k++)
            FLOGI(f, "hit_rect: left %d top %d right %d bottom %d obj_ID %d obj_Label %d", b.hits[k].left,
                  b.hits[k].top, b.hits[k].right, b.hits[k].bottom, (int)b.hits[k].obj_id, 0);
    }
}

// ---------------------------------------------------------------- sections

namespace {

// Six doubles of 8 bytes make the 48 bytes given for both sensitivity arrays, so count and size
// must change together.
const ds_array_extra k_dbl6 = MD_INT_ARRAY(6, OPT_TYPE_DOUBLE, 8);
const ds_option_desc k_cd_opts[] = {
    MD_U8(CdSysConfig, cd_freq, 0),
    MD_U8(CdSysConfig, cd_suppress_enable, 1),
    MD_ARR(CdSysConfig, cd_area_sensitivity, 8, 48, k_dbl6),
};
const ds_option_desc k_id_opts[] = {
    MD_U8(IdSysConfig, id_freq, 0),
    MD_U8(IdSysConfig, id_suppress_enable, 1),
    MD_ARR(IdSysConfig, id_area_sensitivity, 8, 48, k_dbl6),
};
const ds_segment_desc k_cd_seg[] = {MD_SEG("cd_sys_config", DS_LIMIT_RO, DS_ACCESS_ROOT, CdSysConfig, k_cd_opts)};
const ds_section_desc k_cd_secs[] = {{"cd_sys_config", 1, k_cd_seg}};
const ds_segment_desc k_id_seg[] = {MD_SEG("id_sys_config", DS_LIMIT_RO, DS_ACCESS_ROOT, IdSysConfig, k_id_opts)};
const ds_section_desc k_id_secs[] = {{"id_sys_config", 1, k_id_seg}};
const ds_table_desc k_detect_tables[] = {
    {"cd_sys_config", DS_ATTR_STATIC, 0, 0, 1, k_cd_secs},
    {"id_sys_config", DS_ATTR_STATIC, 0, 0, 1, k_id_secs},
};
const ds_module_desc k_detect_models = MD_TABLES_ONLY("ams_vdr", k_detect_tables);

} // namespace

extern "C" void detect_models_register(void) { models_register_module("ams_vdr", &k_detect_models); }
