// The per-frame motion decision: the frame's luma scaled to the motion
// frame, its own Gaussian-mixture background, connected components (63
// labels at most), the blob tests, tracking with the shared trajectory
// machinery, the moving-object tests, and the region and whole-frame
// decisions; plus the more sensitive low-light pass. Runs on "ams".
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "analytics/ams/ams_log.h"
#include "analytics/nodes/md.h"

// image_ccl drives one frame through a fixed chain in which each step reads what the one before
// left in MdDevState: scaled luma, foreground mask, refined mask, labelled components, filtered
// objects, trajectories, and finally the boxes of a record. md_decision_init has to succeed first,
// because the buffers, trajectory contexts and start values come from it. When the
// frame-difference mask is at least 90% full, tracking is cleared and the frame raises no motion,
// except during the first frames of a fast start. The low-light pass reuses the same frame's
// components and masks but keeps its own thresholds, objects, trajectories and large-object queue.
#define LOGE(...) AMS_LOGE(AMS_SUB_MD, __VA_ARGS__)

namespace {

// Both corners count as part of the box, hence the + 1: x0 = 2 and x1 = 5 make a width of 4.
// Crossed corners give 0 rather than a product that wraps to a huge unsigned area.
uint32_t box_area(const AmsRect &b)
{
    int w = b.x1 - b.x0 + 1, h = b.y1 - b.y0 + 1;
    return w > 0 && h > 0 ? (uint32_t)w * (uint32_t)h : 0;
}

uint32_t box_area(const MdBox &b)
{
    int w = b.right - b.left + 1, h = b.bottom - b.top + 1;
    return w > 0 && h > 0 ? (uint32_t)w * (uint32_t)h : 0;
}

AmsRect rect_of(const MdBox &b) { return AmsRect{b.left, b.top, b.right, b.bottom}; }

bool night(const MdDevState *s) { return s->ir_on || s->wl_on; }
// While this holds, the scene-change resets and the plausible-movement tests are switched off, so
// a model that is still settling does not suppress everything.
bool fast(const MdDevState *s) { return s->fast_bgm && s->frames_done < 15; }

// Tall thin boxes at night are insects in the lamp's light.
bool tall_thin(const MdBox &b)
{
    int w = b.right - b.left + 1, h = b.bottom - b.top + 1;
    // The division is on integers, so a box 10 wide needs a height of 70 to match; 69 gives 6 and
    // passes as a normal box.
    return w > 0 && h / w >= 7 && w <= 13;
}

// A trajectory is static once it has not moved for this many records.
constexpr uint32_t kStaticRecords = 3;

bool traj_static(const TrajDesc &d, const Trajectory &t)
{
    // Steps back 1 + kStaticRecords slots from stamp_index in the ring of stamps. Adding 2 *
    // TRAJ_HISTORY leaves the slot unchanged after the modulo but keeps the subtraction from going
    // below zero when stamp_index is small.
    uint64_t limit = d.stamps[(d.stamp_index + 2 * TRAJ_HISTORY - 1 - kStaticRecords) % TRAJ_HISTORY];
    return t.static_time < limit;
}

// Whether the 8 bytes at p are all zero.
bool zero8(const uint8_t *p)
{
    // Copying through memcpy allows p to have any alignment, which the callers need because they
    // start at arbitrary pixels.
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v == 0;
}

float fill_ratio_of_mask(const MdDevState *s)
{
    // Without a frame-difference mask the ratio is 0, so the frame cannot be taken for a scene
    // change on this measure.
    if (!s->fg_mask_bytes || !s->fg_width || !s->fg_height)
        return 0.0f;
    return md_mask_fill_ratio(s->fg_mask_bytes, s->fg_width, 0, 0, s->fg_width, s->fg_height);
}

} // namespace

extern "C" float md_motion_ratio(const MdDevState *s, const MdBoxRecord *rp)
{
    const MdBoxRecord &r = *rp;
    const double P = (double)s->md_width * s->md_height;
    double sum = 0;
    for (uint32_t k = 0; k < r.box_count; k++) {
        const MdBox &b = r.boxes[k];
        // The same boxes are skipped in the region test of image_ccl, so that neither the
        // whole-frame ratio nor a region reacts to them.
        if (night(s) && tall_thin(b))
            continue;
        sum += (double)(b.right - b.left + 1) * (b.bottom - b.top + 1);
    }
    double v = sum / P;
    // Overlapping boxes are summed without removing the shared part, so the sum can exceed the
    // frame area and has to be limited to 1.
    return (float)std::clamp(v, 0.0, 1.0);
}

namespace {

// Tracking step shared by both passes; returns whether the frame is global.
bool track(MdDevState *s, float g, uint8_t countdown_was, MdObjects &objs, TrajCommon &ctx, ObjectQueue &q,
           uint8_t &seen, uint8_t &misses)
{
    // A nearly full difference mask means the whole picture changed. Old trajectories and large
    // objects would not match the new scene, so both are dropped before any box is chosen from
    // them.
    if (g >= 0.9f && !fast(s)) {
        trajectory_common_reset(&ctx);
        object_queue_reset(&q);
        seen = 0;
        misses = 0;
        return true;
    }
    // Takes the countdown as it was before this frame's decrement, so a countdown of 10 pauses
    // tracking for ten whole frames, including the one on which it reaches 0.
    if (countdown_was)
        return true;
    // The record lives on the stack and points at the caller's object array, which must already
    // hold this frame's filtered blobs.
    ObjectRecord rec{};
    rec.pts = s->frame_timestamp;
    rec.objects = objs.obj;
    rec.count = objs.count;
    trajectory_update_common(&rec, &ctx);
    return false;
}

void append_large(MdBoxRecord &r, uint8_t seen, ObjectQueue &q)
{
    // A large object must have been seen in this frame and the queue must hold at least three of
    // them, so one or two isolated hits add no box.
    if (!seen || object_queue_num_of_objects(&q) <= 2)
        return;
    const ObjectInfo *o = object_queue_get_last(&q);
    if (!o)
        return;
    MdBox b{o->box.x0, o->box.y0, o->box.x1, o->box.y1};
    md_box_append(&r, &b);
}

} // namespace

extern "C" int md_box_append(MdBoxRecord *r, const MdBox *b)
{
    // A full record refuses the box with -1. The callers in this file ignore that result, so boxes
    // beyond MD_MAX_BOXES are dropped silently.
    if (!r || !b || r->box_count >= MD_MAX_BOXES)
        return -1;
    r->boxes[r->box_count++] = *b;
    return 0;
}

// Counts nonzero bytes in a mask of one byte per pixel. The rectangle is not clipped here, so the
// caller must keep it inside the mask; an empty one gives 0 and avoids dividing by zero.
extern "C" float md_mask_fill_ratio(const uint8_t *mask, uint32_t stride, int32_t x, int32_t y, int32_t w,
                                    int32_t h)
{
    if (!mask || w <= 0 || h <= 0)
        return 0.0f;
    uint32_t n = 0;
    for (int32_t j = y; j < y + h; j++) {
        const uint8_t *row = mask + (size_t)j * stride;
        for (int32_t i = x; i < x + w; i++)
            n += row[i] != 0;
    }
    return (float)n / (float)(w * h);
}

// Two-pass labelling with 8-way neighbours. The first pass gives provisional labels and notes in
// eq which of them touch; the second resolves each label to its root and gathers box and pixel
// count. A U shape starts with labels 1 and 2 for its arms, and the bottom row links 2 to 1,
// leaving one component. It reads refined_mask and may clear its tail.
extern "C" uint32_t md_label_components(MdDevState *s)
{
    const uint32_t W = s->md_width, H = s->md_height;
    uint8_t *m = s->gmm.refined_mask, *lab = s->labels;
    uint8_t eq[MD_LABELS] = {};
    auto root = [&](uint8_t a) {
        // An entry of 0 marks a root. Links run from a larger label to a smaller one, so the walk
        // cannot loop.
        while (eq[a])
            a = eq[a];
        return a;
    };
    uint8_t next = 1;
    bool cut = false;
    memset(lab, 0, (size_t)W * H);
    for (uint32_t y = 0; y < H && !cut; y++)
        for (uint32_t x = 0; x < W; x++) {
            size_t i = (size_t)y * W + x;
            if (!m[i]) {
                // Most of the mask is background: step over 8 empty pixels
                // at a time.
                while (x + 9 <= W && zero8(m + i + 1)) {
                    // Lands on the last of the eight empty pixels, and the loop's own x++ then
                    // moves on to the first untested one. The bound x + 9 <= W keeps the
                    // eight-byte read inside the row.
                    x += 8;
                    i += 8;
                }
                continue;
            }
            // Only neighbours already visited in this scan can hold a label: left, upper left,
            // above and upper right, which is at most four.
            uint8_t nb[4];
            int k = 0;
            if (x > 0 && lab[i - 1])
                nb[k++] = lab[i - 1];
            if (y > 0) {
                if (x > 0 && lab[i - W - 1])
                    nb[k++] = lab[i - W - 1];
                if (lab[i - W])
                    nb[k++] = lab[i - W];
                if (x + 1 < W && lab[i - W + 1])
                    nb[k++] = lab[i - W + 1];
            }
            if (k == 0) {
                lab[i] = next;
                // The limit counts provisional labels, not finished components, so a ragged mask
                // can reach it with far fewer real blobs. The pixel that takes the last label
                // still counts.
                if (next == MD_LABELS - 1) {
                    // Out of labels: the rest of the picture is dropped.
                    memset(m + i + 1, 0, (size_t)W * H - i - 1);
                    cut = true;
                    break;
                }
                next++;
                continue;
            }
            // The pixel takes the smallest neighbouring label, and every other neighbour's root is
            // joined to it, larger root under smaller.
            uint8_t lo = nb[0];
            for (int q = 1; q < k; q++)
                lo = std::min(lo, nb[q]);
            lab[i] = lo;
            for (int q = 0; q < k; q++) {
                uint8_t a = root(nb[q]), b = root(lo);
                if (a != b) {
                    if (a > b)
                        eq[a] = b;
                    else
                        eq[b] = a;
                }
            }
        }
    // If the labels did not run out, next itself was never assigned; its pixel count stays 0 and
    // the loop below skips it.
    const uint32_t used = next;   // labels 1 .. next (the cut one included)
    struct Acc {
        int32_t x0, y0, x1, y1;
        uint32_t n;
    } acc[MD_LABELS];
    // Starts with an inside-out box so that the first pixel sets all four sides.
    for (auto &a : acc)
        a = Acc{INT32_MAX, INT32_MAX, -1, -1, 0};
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) {
            uint8_t l = lab[(size_t)y * W + x];
            if (!l) {
                while (x + 9 <= W && zero8(lab + (size_t)y * W + x + 1))
                    x += 8;
                continue;
            }
            l = root(l);
            Acc &a = acc[l];
            a.x0 = std::min<int32_t>(a.x0, (int32_t)x);
            a.y0 = std::min<int32_t>(a.y0, (int32_t)y);
            // Right and bottom are stored one past the last pixel, so width is x1 - x0 here and in
            // md_filter_blobs.
            a.x1 = std::max<int32_t>(a.x1, (int32_t)x + 1);
            a.y1 = std::max<int32_t>(a.y1, (int32_t)y + 1);
            a.n++;
        }
    uint32_t nc = 0;
    for (uint32_t l = 1; l <= used && l < MD_LABELS; l++) {
        const Acc &a = acc[l];
        if (!a.n)
            continue;
        if (a.x1 <= a.x0 || a.y1 <= a.y0) {
            LOGE("Error in connect component\n");
            continue;
        }
        // Components are packed without gaps in order of their root label, which is the order in
        // which the scan first met them. At most MD_LABELS - 1 entries are written.
        s->comps[nc++] = MdComponent{{(int16_t)a.x0, (int16_t)a.y0, (int16_t)a.x1, (int16_t)a.y1}, a.n};
    }
    s->comp_count = nc;
    return nc;
}

// Turns components into tracked-object candidates. Each blob goes through size, glare,
// frame-difference and shape tests, and a sufficiently large one goes to its own queue instead. A
// nonzero pass selects the low-light thresholds and state; the components and masks are the same
// for both passes.
extern "C" int md_filter_blobs(MdDevState *s, uint32_t n, const MdComponent *comps, uint32_t pass)
{
    MdObjects &objs = pass ? s->ll_objects : s->objects;
    const MdSensitivityLevel &t = pass ? s->low_light_table : s->table;
    uint8_t &seen = pass ? s->ll_large_seen : s->large_seen;
    uint8_t &misses = pass ? s->ll_large_misses : s->large_misses;
    ObjectQueue &q = pass ? s->ll_large_queue : s->large_queue;
    const int32_t W = s->md_width, H = s->md_height;
    const double P = (double)W * H;
    objs.count = 0;
    for (uint32_t k = 0; k < n; k++) {
        const MdComponent &c = comps[k];
        if (c.count < t.md_blob_area_thresh)
            continue;
        // 1. The box in whole 4 x 4 blocks.
        int32_t l = c.box.left, r = c.box.right, tp = c.box.top, b = c.box.bottom;
        // Grows a side to a multiple of 4, first towards the far edge, then the near one, else to
        // the full range. For 3..9 the width 6 needs 2 more, giving 3..11; with a limit of 10 that
        // does not fit, so it becomes 1..9.
        auto align = [](int32_t &lo, int32_t &hi, int32_t lim) {
            int32_t d = (hi - lo) % 4 ? 4 - (hi - lo) % 4 : 0;
            if (!d)
                return;
            if (hi + d <= lim)
                hi += d;
            else if (lo - d >= 0)
                lo -= d;
            else {
                lo = 0;
                hi = lim;
            }
        };
        align(l, r, W);
        align(tp, b, H);
        // 2. Block density of the model's foreground.
        uint32_t active = 0, sum = 0;
        for (int32_t by = tp; by + 4 <= b; by += 4)
            for (int32_t bx = l; bx + 4 <= r; bx += 4) {
                uint32_t cnt = 0;
                for (int32_t y = by; y < by + 4; y++) {
                    const uint8_t *row = s->gmm.fg_mask + (size_t)y * W;
                    for (int32_t x = bx; x < bx + 4; x++)
                        cnt += row[x] != 0;
                }
                // Blocks with fewer than block_min foreground pixels are left out of both sums, so
                // empty corners of the box do not dilute the density. Two active blocks with 8 and
                // 12 pixels give 20 / 32 = 0.625.
                if (cnt >= s->block_min) {
                    active++;
                    sum += cnt;
                }
            }
        const double D = active ? (double)sum / (16.0 * active) : 0.0;
        // 3. Lamp glare on a bright surface.
        if (s->ir_on) {
            uint32_t fgp = 0, bright = 0;
            for (int32_t y = tp; y < b; y++)
                for (int32_t x = l; x < r; x++) {
                    size_t i = (size_t)y * W + x;
                    if (s->gmm.fg_mask[i]) {
                        fgp++;
                        bright += s->scaled[i] > 214;
                    }
                }
            // Drops the blob when more than a quarter of its foreground is very bright, but only
            // below 4.5% of the frame, so a big object lit by the lamp survives.
            if (fgp && (double)bright / fgp > 0.25 && c.count < 0.045 * P)
                continue;
        }
        // 4. Frame-difference support.
        float F = 0.0f;
        // Without a frame-difference mask F stays 0, which fails both the large-object test and
        // the shape test, so no blob is accepted.
        if (s->fg_mask_bytes && W && H) {
            int32_t mx0 = l * s->fg_width / W, my0 = tp * s->fg_height / H;
            int32_t mx1 = r * s->fg_width / W, my1 = b * s->fg_height / H;
            // The mask may be coarser than the motion frame and a small box can shrink to nothing,
            // so each side is forced to at least one mask pixel and then held inside the mask.
            mx1 = std::min<int32_t>(std::max(mx1, mx0 + 1), s->fg_width);
            my1 = std::min<int32_t>(std::max(my1, my0 + 1), s->fg_height);
            F = md_mask_fill_ratio(s->fg_mask_bytes, s->fg_width, mx0, my0, mx1 - mx0, my1 - my0);
        }
        // 5. A large close object.
        if (c.count >= s->large_min && c.count <= 0.6 * P && (b - tp) >= 0.6 * H && D >= s->large_density &&
            F >= 0.01f) {
            ObjectInfo o{};
            o.box = AmsRect{(int16_t)l, (int16_t)tp, (int16_t)r, (int16_t)b};
            // Makes room before inserting, so a full queue still takes the newest large object.
            if (object_queue_is_full(&q))
                object_queue_delete(&q);
            object_queue_insert(&o, &q);
            seen = 1;
        }
        // Once a large object has been seen in this frame, the remaining blobs skip the shape
        // test, since they are likely to be pieces of the same object. Candidates accepted earlier
        // in the loop stay. image_ccl clears the flag for each frame.
        if (seen) {
            misses = 0;
            continue;
        }
        // 6. Shape test.
        if (++misses > 2)
            object_queue_reset(&q);
        double ratio = (double)(b - tp) / (double)(r - l ? r - l : 1);
        double t0 = t.pd_fg_area_ratio, t1 = t.ve_fg_area_ratio, t2 = t.other_fg_area_ratio;
        // At high sensitivity, blobs of 200 pixels or more must be 0.07 denser in the main pass.
        // The local copies keep the shared table unchanged.
        if (pass == 0 && s->sensitivity_raw >= 80 && c.count >= 200) {
            t0 += 0.07;
            t1 += 0.07;
            t2 += 0.07;
        }
        // Height over width picks the density limit: at least 2 uses t0, at most 0.5 uses t1,
        // anything between uses t2. A blob 20 wide and 50 high has ratio 2.5 and must reach t0.
        bool shape = (ratio >= 2.0 && D >= t0) || (ratio <= 0.5 && D >= t1) || (ratio > 0.5 && ratio < 2.0 && D >= t2);
        if (!shape || F < 0.01f || objs.count >= OBJECT_MAX)
            continue;
        ObjectInfo &o = objs.obj[objs.count++];
        // The slot still holds an object from an earlier frame, so it is cleared before the box
        // and centre are filled in.
        o = ObjectInfo{};
        o.box = AmsRect{(int16_t)l, (int16_t)tp, (int16_t)r, (int16_t)b};
        o.cx = (uint16_t)((l + r) / 2.0 + 0.5);
        o.cy = (uint16_t)((tp + b) / 2.0 + 0.5);
    }
    return 0;
}

// Appends the newest box of each trajectory that has enough objects, is not static and moves
// plausibly. It must run after track has updated or cleared the same context.
extern "C" int md_select_moving_objects(MdDevState *s, MdBoxRecord *rec, uint32_t pass)
{
    TrajCommon &ctx = pass ? s->ll_traj_ctx : s->traj_ctx;
    if (!ctx.desc || !rec)
        return 0;
    TrajDesc &d = *ctx.desc;
    const double P = (double)s->md_width * s->md_height;
    for (uint32_t pos = 0; pos < d.active; pos++) {
        Trajectory &t = d.traj[d.list[pos]];
        uint8_t order[TRAJ_HISTORY];
        const uint32_t n = object_queue_get_index(order, &t.queue);
        if (n < s->md_min_object_on_trajectory || n == 0 || traj_static(d, t))
            continue;
        auto obj = [&](uint32_t k) -> const ObjectInfo & { return t.queue.slot[order[k]]; };
        // order lists queue slots from oldest to newest, so n - 1 is the latest object. The check
        // on n above keeps this index valid.
        const ObjectInfo &B = obj(n - 1);
        // 1. Weighted speed of the newest centres.
        const uint32_t k = std::min<uint32_t>(n, 3);
        double ws = 0, wsum = 0;
        for (uint32_t j = 1; j < k; j++) {
            const ObjectInfo &a = obj(n - j), &p = obj(n - j - 1);
            double dx = (double)a.cx - p.cx, dy = (double)a.cy - p.cy;
            // The newest step weighs 2 and the one before it 1. Steps of 12 and 6 pixels give 24 +
            // 6 = 30 over 3 * 3, a speed of about 3.3. A single object has no step and gets speed
            // 0.
            double w = (double)(k - j);
            ws += w * sqrt(dx * dx + dy * dy);
            wsum += w;
        }
        const double speed = wsum > 0 ? ws / (3.0 * wsum) : 0.0;
        // 2. The window of the last h objects.
        const uint32_t h = speed <= 5.0 ? 4 : 2;
        const uint32_t st = n > h ? n - h : 0;
        const ObjectInfo &S = obj(st);
        const double aB = box_area(B.box), aS = box_area(S.box);
        const double ov = rect_get_overlap(&S.box, &B.box);
        double A = 0, M = 0;
        for (uint32_t j = st; j < n; j++) {
            double a = box_area(obj(j).box);
            A += a;
            M = std::max(M, a);
        }
        A /= (double)(n - st);
        // 3. Plausible movement.
        if (!fast(s)) {
            // The bracket is the union of the first and last box. Two boxes of 100 pixels sharing
            // 90 have a union of 110, and 90 exceeds 82.5, so the track counts as standing still.
            if (speed < 0.02 || ov > 0.75 * (aB + aS - ov))
                continue;
            // For larger objects a sudden jump in size suggests a lighting change or merged blobs
            // rather than movement. The newest and the oldest box are each compared with the
            // window's mean area.
            if (M > 0.01 * P) {
                if (aB - A > 0.0045 * P && aB - A > 0.38 * (A + aB))
                    continue;
                if (aS - A > 0.0033 * P && aS - A > 0.5 * std::max(A, aS))
                    continue;
            }
        }
        // 4. Speed limit with a lamp on.
        static const double xs[5] = {0.008, 0.02, 0.04, 0.06, 0.08};
        const double rel = aB / P;
        double v;
        if (rel <= xs[0])
            v = s->md_area_speed[0];
        else if (rel >= xs[4])
            v = s->md_area_speed[4];
        else {
            // Finds the interval holding rel and interpolates linearly. A box covering 0.03 of the
            // frame lies halfway between 0.02 and 0.04, so its limit is the mean of
            // md_area_speed[1] and [2]. The outer branches above guarantee that the search ends
            // inside the table.
            int j = 0;
            while (rel > xs[j + 1])
                j++;
            v = s->md_area_speed[j] + (s->md_area_speed[j + 1] - s->md_area_speed[j]) * (rel - xs[j]) / (xs[j + 1] - xs[j]);
        }
        if (night(s) && speed > v)
            continue;
        MdBox b{B.box.x0, B.box.y0, B.box.x1, B.box.y1};
        md_box_append(rec, &b);
    }
    return 0;
}

// Returns -1 on a zero-sized frame or when a step fails. What was allocated by then stays in s,
// for md_decision_release to free.
extern "C" int md_decision_init(MdDevState *s)
{
    const uint32_t W = s->md_width, H = s->md_height, P = W * H;
    if (!W || !H)
        return -1;
    s->block_min = 3;
    s->refine_ratio = 0.9f;
    s->large_min = (uint32_t)(s->md_height * 0.1 * s->md_width);
    s->large_density = 0.6f;
    // Starts above the reset limit of 2 in md_filter_blobs, so the first ordinary blob clears the
    // large-object queue.
    s->large_misses = s->ll_large_misses = 3;
    object_queue_init(&s->large_queue);
    object_queue_init(&s->ll_large_queue);
    GmmContext &g = s->gmm;
    g.width = (uint16_t)W;
    g.height = (uint16_t)H;
    g.background_ratio = 0.7f;
    g.var_thresh = 5;
    g.noise_sigma = 10;
    g.weight_init = 12;
    g.K = 2;
    g.history = 200;
    s->scaled = static_cast<uint8_t *>(calloc(P, 1));
    g.fg_mask = static_cast<uint8_t *>(calloc(P, 1));
    g.refined_mask = static_cast<uint8_t *>(calloc(P, 1));
    // Two components per pixel; md_decision_reset clears the same size, so the two factors must
    // change together.
    g.model = static_cast<GmmComponent *>(calloc((size_t)P * 2, sizeof(GmmComponent)));
    s->labels = static_cast<uint8_t *>(calloc(P, 1));
    s->block_counts = static_cast<uint16_t *>(calloc(P / 16 + 1, sizeof(uint16_t)));
    s->x_map = static_cast<uint32_t *>(calloc(W, sizeof(uint32_t)));
    if (!s->scaled || !g.fg_mask || !g.refined_mask || !g.model || !s->labels || !s->block_counts || !s->x_map)
        return -1;
    g.pixel_count = P;
    if (refine_init(&g.refine, W, H, 3, 0) != 0)
        return -1;
    // The mask size is set in both contexts before trajectory_common_init is called on them.
    s->traj_ctx.mask_w = s->ll_traj_ctx.mask_w = (uint16_t)W;
    s->traj_ctx.mask_h = s->ll_traj_ctx.mask_h = (uint16_t)H;
    if (trajectory_common_init(&s->traj_ctx, s->multi_flag, s->max_fake_num, s->search_rect_w, s->search_rect_h,
                               64) != 0 ||
        trajectory_common_init(&s->ll_traj_ctx, s->multi_flag, s->max_fake_num, s->search_rect_w,
                               s->search_rect_h, 64) != 0)
        return -1;
    return 0;
}

extern "C" void md_decision_release(MdDevState *s)
{
    free(s->scaled);
    free(s->gmm.fg_mask);
    free(s->gmm.refined_mask);
    free(s->gmm.model);
    free(s->labels);
    free(s->block_counts);
    free(s->x_map);
    // Clearing the pointers makes a repeated release harmless for these buffers, and image_ccl
    // returns early once scaled is null.
    s->scaled = s->gmm.fg_mask = s->gmm.refined_mask = s->labels = nullptr;
    s->gmm.model = nullptr;
    s->block_counts = nullptr;
    s->x_map = nullptr;
    refine_deinit(&s->gmm.refine);
    trajectory_common_deinit(&s->traj_ctx);
    trajectory_common_deinit(&s->ll_traj_ctx);
}

// Forgets the learned background and all tracking but keeps the buffers. frames_done is not
// touched here, although image_ccl derives the start-up learning rate from it.
extern "C" void md_decision_reset(MdDevState *s)
{
    if (s->gmm.model)
        memset(s->gmm.model, 0, (size_t)s->md_width * s->md_height * 2 * sizeof(GmmComponent));
    if (s->traj_ctx.desc)
        trajectory_common_reset(&s->traj_ctx);
    if (s->ll_traj_ctx.desc)
        trajectory_common_reset(&s->ll_traj_ctx);
    object_queue_reset(&s->large_queue);
    object_queue_reset(&s->ll_large_queue);
    s->large_seen = s->ll_large_seen = 0;
    s->large_misses = s->ll_large_misses = 3;
    s->settle_countdown = s->ll_settle_countdown = 0;
    s->objects.count = s->ll_objects.count = 0;
}

extern "C" int image_ccl(uint32_t idx, const uint8_t *luma)
{
    MdDevState *s = md_state(idx);
    if (!s || !luma || !s->scaled)
        return 0;
    const uint32_t W = s->md_width, H = s->md_height;
    const double P = (double)W * H;
    memset(&s->record, 0, sizeof s->record);
    s->ll_large_seen = s->large_seen = 0;
    s->objects.count = 0;
    float lr = (float)s->table.learning_rate;
    // Keeps the value before the decrement, because track must still see the last frame of the
    // pause.
    const uint8_t c = s->settle_countdown;
    if (s->settle_countdown)
        s->settle_countdown--;
    // Nearest-neighbour scaling into the motion frame (a copy when the
    // motion frame is the frame's own size).
    if (W == s->frame_width && H == s->frame_height) {
        memcpy(s->scaled, luma, (size_t)W * H);
    } else {
        for (uint32_t x = 0; x < W; x++)
            s->x_map[x] = x * s->frame_width / W;
        for (uint32_t y = 0; y < H; y++) {
            // Integer division picks the source row and column. From 640 to 320 columns, x = 5
            // reads column 10.
            const uint8_t *src = luma + (size_t)(y * s->frame_height / H) * s->frame_width;
            uint8_t *dst = s->scaled + (size_t)y * W;
            for (uint32_t x = 0; x < W; x++)
                dst[x] = src[s->x_map[x]];
        }
    }
    GmmContext &g = s->gmm;
    // Copied from the settings for every frame, so the values set in md_decision_init are replaced
    // before the model uses them.
    g.var_thresh = s->gmm_var_thresh;
    g.noise_sigma = s->gmm_noise_sigma;
    bool automatic;
    if (!s->fast_bgm && !s->lmd_fast_bgm) {
        automatic = lr < 0 || s->frames_done == 0;
    } else {
        // A fast start takes the first picture as the background itself, so there is nothing to
        // compare yet and the frame ends without a decision.
        if (s->frames_done == 0) {
            gmm_model_init(s->scaled, &g);
            s->record.state = 0;
            return 0;
        }
        automatic = lr < 0;
    }
    // Learns quickly at first and then slows down: frames_done 0 gives 1/2, 4 gives 1/10, and from
    // 99 on the history of 200 holds it at 1/200.
    if (automatic)
        lr = 1.0f / (float)std::min<uint32_t>(2 * (s->frames_done + 1), g.history ? g.history : 1);
    gmm_model_update(s->scaled, &g, g.fg_mask, lr);
    refine_process_char(&g.refine, g.fg_mask, g.refined_mask, s->refine_ratio);
    const uint32_t nc = md_label_components(s);
    md_filter_blobs(s, nc, s->comps, 0);
    const float gfill = fill_ratio_of_mask(s);
    bool global = track(s, gfill, c, s->objects, s->traj_ctx, s->large_queue, s->large_seen, s->large_misses);
    md_select_moving_objects(s, &s->record, 0);
    append_large(s->record, s->large_seen, s->large_queue);
    s->record.motion_ratio = md_motion_ratio(s, &s->record);
    // Regions.
    const uint32_t nregions = s->rect_count + s->polygon_count;
    // One index runs over the rectangles first and the polygons after them, so a region hit in a
    // rectangle ends the loop before any polygon is tested.
    for (uint32_t j = 0; j < nregions; j++) {
        const bool poly = j >= s->rect_count;
        const uint32_t r = poly ? j - s->rect_count : j;
        if (s->cover_on && (poly ? s->covered_poly[r] : s->covered_rect[r]))
            continue;
        const double RA = poly ? (double)s->region_area[r]
                               : (double)(s->rects[r].x1 - s->rects[r].x0 + 1) * (s->rects[r].y1 - s->rects[r].y0 + 1);
        double S = 0, T = 0;
        for (uint32_t k = 0; k < s->record.box_count; k++) {
            const MdBox &b = s->record.boxes[k];
            if (night(s) && tall_thin(b))
                continue;
            const AmsRect br = rect_of(b);
            const double ab = box_area(b);
            double ov;
            uint32_t fg = 0, inside = 0;
            AmsRect mr{(int16_t)(br.x0 * s->fg_width / W), (int16_t)(br.y0 * s->fg_height / H),
                       (int16_t)(br.x1 * s->fg_width / W), (int16_t)(br.y1 * s->fg_height / H)};
            // These corners are inclusive, so the last valid column is fg_width - 1.
            mr.x1 = std::min<int16_t>(mr.x1, (int16_t)(s->fg_width - 1));
            mr.y1 = std::min<int16_t>(mr.y1, (int16_t)(s->fg_height - 1));
            if (poly) {
                int32_t o = polygon_rect_get_overlap(&s->polygons[r], &br, nullptr, 0);
                ov = o > 0 ? o : 0;
                int32_t tot = polygon_rect_get_fg_and_total_overlap(&s->fg_polygons[r], &mr, s->fg_mask_bits,
                                                                    s->fg_width, &fg);
                inside = tot > 0 ? (uint32_t)tot : 0;
            } else {
                ov = rect_get_overlap(&br, &s->rects[r]);
                AmsRect rm{(int16_t)(s->rects[r].x0 * s->fg_width / W), (int16_t)(s->rects[r].y0 * s->fg_height / H),
                           (int16_t)(s->rects[r].x1 * s->fg_width / W), (int16_t)(s->rects[r].y1 * s->fg_height / H)};
                AmsRect in{};
                if (get_overlap_rect(&mr, &rm, &in) == 0 && s->fg_mask_bits) {
                    const uint32_t stride = (s->fg_width + 7u) / 8u;
                    for (int y = in.y0; y <= in.y1; y++)
                        for (int x = in.x0; x <= in.x1; x++) {
                            inside++;
                            // fg_mask_bits packs eight pixels to a byte, lowest bit first, with
                            // rows padded to whole bytes. Column 10 is bit 2 of byte 1.
                            fg += s->fg_mask_bits[(size_t)y * stride + x / 8] >> (x % 8) & 1;
                        }
                }
            }
            // Requires real frame-difference support inside the shared area. An empty intersection
            // is rejected first, as 0 < 0 would let it through.
            if (inside == 0 || (double)fg < s->fg_overlap_ratio * inside)
                continue;
            // Adds the share of the box inside the region to the share of the region it covers, so
            // both a small box well inside and a big box over a small region can pass. Half a box
            // covering a tenth of the region scores 0.6.
            if (ov / ab + ov / RA > s->table.md_edge_area_thresh) {
                S += ov;
                T += ab;
            }
        }
        // Such a wide change is treated as a scene change: tracking is cleared and the next ten
        // frames are paused. The test sits inside the region loop, so it does not run when there
        // are no regions or all are covered.
        if ((gfill >= 0.85f || T >= 0.9 * P) && !fast(s)) {
            s->record.state = 0;
            s->settle_countdown = 10;
            trajectory_common_reset(&s->traj_ctx);
            object_queue_reset(&s->large_queue);
            s->large_seen = 0;
            s->large_misses = 0;
            continue;
        }
        if (!global && S > RA * s->table.md_area_thresh) {
            s->record.state = 1;
            break;
        }
    }
    // The whole-frame result applies when no region was hit. Checking the countdown again also
    // catches one started by the region loop in this same frame.
    if (s->settle_countdown == 0 && s->record.state == 0 && !global && s->record.motion_ratio > s->table.md_area_thresh)
        s->record.state = 2;
    s->global_frame = global;
    // The low-light pass.
    if (s->low_light_mode == 2 && !s->wl_on && s->ai_det_on == 1 && (s->level != 10 || !(s->enable_mask & 1))) {
        memset(&s->low_light_record, 0, sizeof s->low_light_record);
        s->ll_objects.count = 0;
        const uint8_t lc = s->ll_settle_countdown;
        if (s->ll_settle_countdown)
            s->ll_settle_countdown--;
        md_filter_blobs(s, nc, s->comps, 1);
        bool llg = track(s, gfill, lc, s->ll_objects, s->ll_traj_ctx, s->ll_large_queue, s->ll_large_seen,
                         s->ll_large_misses);
        md_select_moving_objects(s, &s->low_light_record, 1);
        append_large(s->low_light_record, s->ll_large_seen, s->ll_large_queue);
        s->low_light_record.motion_ratio = md_motion_ratio(s, &s->low_light_record);
        // The event is set here but not cleared, so it stays up until other code takes it.
        if (s->ll_settle_countdown == 0 && !llg && s->low_light_record.motion_ratio > s->low_light_table.md_area_thresh)
            s->low_light_event = 1;
    }
    return 0;
}
