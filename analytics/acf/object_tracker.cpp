// The object tracker (see object_tracker.h).
#include "analytics/acf/object_tracker.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <vector>

#include "analytics/ams/ams_log.h"
#include "analytics/ams/ams_utils.h"

namespace {

// Follows people between detector runs by normalised cross-correlation on 8-bit planes. ot_process
// assigns detections to a fixed array of units and derives a step, search margins and template box
// for the active ones. ot_ncc_process then searches the current plane around each template, moves
// the boxes and ages the units. The state field orders the calls: 0 is unusable, 1 is initialised
// or reset, 2 means ot_process has run and tracking may start. Box corners are inclusive, hence
// the + 1 in sizes.
constexpr int kSub = 62;

uint32_t area(const uint16_t b[4])
{
    return (uint32_t)(b[2] - b[0] + 1) * (uint32_t)(b[3] - b[1] + 1);
}

// Intersection over union, 0 for boxes that do not touch. Two 10 x 10 boxes shifted by 5 columns
// share 50 pixels of a union of 150, which gives 1/3.
float iou(const uint16_t a[4], const uint16_t b[4])
{
    const int iw = std::min(a[2], b[2]) - std::max(a[0], b[0]) + 1;
    const int ih = std::min(a[3], b[3]) - std::max(a[1], b[1]) + 1;
    if (iw <= 0 || ih <= 0)
        return 0.0f;
    const double inter = (double)iw * ih;
    return (float)(inter / ((double)area(a) + area(b) - inter));
}

void set_box(uint16_t dst[4], const uint16_t src[4])
{
    memcpy(dst, src, 4 * sizeof(uint16_t));
}

void deactivate(OtTracker *t, OtUnit &u)
{
    if (u.active && t->n_active)
        t->n_active--;
    u.active = 0;
}

// Age returns to 0 with a detection and grows by one per tracked pass. With max_age 3 a unit is
// tracked at ages 0 to 3 and dropped by the next call that sees age 4.
void age_units(OtTracker *t)
{
    for (int i = 0; i < t->cfg.max_units; i++) {
        OtUnit &u = t->units[i];
        if (u.active && u.age > t->cfg.max_age)
            deactivate(t, u);
    }
}

void set_margins(const OtConfig &c, OtUnit &u)
{
    // Margins run left, right, top, bottom, while ext follows box order (left, top, right,
    // bottom). A positive ext shrinks the left or top margin and widens the opposite one, so the
    // window leans towards the motion at unchanged size as long as both ext values are equal.
    const int b = c.search_base;
    u.margin[0] = (int16_t)(u.step * (b - u.ext[0]));
    u.margin[1] = (int16_t)(u.step * (b + u.ext[2]));
    u.margin[2] = (int16_t)(u.step * (b - u.ext[1]));
    u.margin[3] = (int16_t)(u.step * (b + u.ext[3]));
}

void set_step(const OtConfig &c, OtUnit &u)
{
    const int w = u.box[2] - u.box[0] + 1, h = u.box[3] - u.box[1] + 1;
    int a = 0, b = 0;
    const int n = std::min<int>(c.n_size_classes, OT_MAX_CLASSES);
    // The last class the box exceeds wins, so the table order matters. A box that exceeds no class
    // in width or height gets step 0, which ot_ncc_process skips.
    for (int k = 0; k < n; k++) {
        if (c.class_width[k] < w)
            a = c.step_base + c.class_step[k];
        if (c.class_height[k] < h)
            b = c.step_base + c.class_step[k];
    }
    u.step = (uint8_t)std::max(a, b);
    set_margins(c, u);
}

void set_template(OtTracker *t, OtUnit &u)
{
    OtTemplateBox fn = t->cfg.template_box ? t->cfg.template_box : ot_template_box;
    fn(u.tmpl, u.box);
    // The template's corner relative to the box; ot_ncc_process subtracts it from the matched
    // position to recover the box.
    u.offset[0] = (int16_t)(u.tmpl[0] - u.box[0]);
    u.offset[1] = (int16_t)(u.tmpl[1] - u.box[1]);
    if (ot_if_rect_out_of_img_bound(u.tmpl, t->width, t->height) != 0)
        AMS_LOGW(kSub, "ot_cal_tracking_box: tracking_box error");
}

// clear_ext is false when a unit meets its own object again, so the lean of its search window
// survives. It is true when the slot passes to another object. Step and template are left stale
// here; the end of ot_process renews them.
void take_detection(OtUnit &u, const uint16_t det[4], bool clear_ext)
{
    u.active = 1;
    set_box(u.box, det);
    u.age = 0;
    if (clear_ext)
        memset(u.ext, 0, sizeof u.ext);
}

} // namespace

// Picks the part of a box to correlate. Width 30 gives 20 columns starting 5 in; width 60 gives
// the central 50. With height 90 and 20 columns, the rows are min(45, 30, 60) = 30, starting 15
// down. Narrow or low boxes keep their full extent in that direction.
void ot_template_box(uint16_t out[4], const uint16_t box[4])
{
    const int w = box[2] - box[0] + 1, h = box[3] - box[1] + 1;
    int left, tw;
    if (w < 21) {
        left = box[0];
        tw = w;
    } else if (w > 50) {
        left = box[0] - 25 + w / 2;
        tw = 50;
    } else {
        left = box[0] + w / 6;
        tw = 2 * w / 3;
    }
    int top, th;
    if (h > 39) {
        top = box[1] + h / 6;
        th = std::min(std::min(h / 2, 3 * tw / 2), 60);
    } else {
        top = box[1];
        th = h;
    }
    out[0] = (uint16_t)left;
    out[1] = (uint16_t)top;
    out[2] = (uint16_t)(left + tw - 1);
    out[3] = (uint16_t)(top + th - 1);
}

// Sum over an inclusive box from four corners of an integral image whose row length is width. For
// a 3 x 3 image of ones, box 1,1..2,2 gives 9 + 1 - 3 - 3 = 4. Corners left of or above the image
// count as 0, and signed 64-bit terms keep the subtraction from wrapping. Real sums are not
// negative, so -1 marks an error.
int64_t ot_cal_sum_from_integral_img(const uint32_t *img, int width, const int box[4])
{
    const int l = box[0], tp = box[1], r = box[2], b = box[3];
    if (!img || r < l || b < tp || width <= 0) {
        AMS_LOGW(kSub, "ot_cal_sum_from_integral_img: box coordinate error");
        return -1;
    }
    auto at = [&](int x, int y) -> int64_t { return x < 0 || y < 0 ? 0 : img[(size_t)y * width + x]; };
    return at(r, b) + at(l - 1, tp - 1) - at(l - 1, b) - at(r, tp - 1);
}

int ot_if_rect_out_of_img_bound(const uint16_t *box, int width, int height)
{
    if (!box) {
        AMS_LOGW(kSub, "ot_if_rect_out_of_img_bound: NULL");
        return -1;
    }
    // Coordinates are unsigned, so a small negative left or top shows up as a value of 32768 or
    // more.
    if (box[0] >= 32768 || box[1] >= 32768 || box[2] >= width || box[3] >= height)
        return -1;
    if ((int)box[2] - box[0] + 1 <= 0 || (int)box[3] - box[1] + 1 <= 0)
        return -1;
    return 0;
}

int ot_init(const uint8_t *plane, uint16_t width, uint16_t height, const OtConfig *cfg, OtTracker *t)
{
    if (!cfg || !t) {
        AMS_LOGW(kSub, "ERROR：OT init NULL input");
        return -1;
    }
    // Clearing first lets ot_free run after a partial allocation failure, since unallocated
    // pointers are null. It also discards old pointers, so a live tracker needs ot_free before
    // another init.
    memset((void *)t, 0, sizeof *t);
    t->cfg = *cfg;
    if (t->cfg.max_units == 0)
        t->cfg.max_units = 10;
    // Only the pointer is kept, so the plane must outlive its use by the tracker.
    t->cur = plane;
    t->width = width;
    t->height = height;
    t->units = (OtUnit *)calloc(t->cfg.max_units, sizeof(OtUnit));
    t->integral = (uint32_t *)calloc(t->cfg.max_template + 1, sizeof(uint32_t));
    t->integral_sq = (uint32_t *)calloc(t->cfg.max_template + 1, sizeof(uint32_t));
    if (!t->units || !t->integral || !t->integral_sq) {
        ot_free(t);
        return -1;
    }
    t->state = 1;
    return 0;
}

// Keeps the buffers and planes but empties the units. Back in state 1, ot_ncc_process does no
// tracking until ot_process has run again.
void ot_reset(OtTracker *t)
{
    if (!t || !t->units)
        return;
    t->det_count = 0;
    for (int i = 0; i < t->cfg.max_units; i++)
        t->units[i].active = 0;
    t->n_active = 0;
    t->state = 1;
}

void ot_free(OtTracker *t)
{
    if (!t)
        return;
    free(t->units);
    free(t->integral);
    free(t->integral_sq);
    // State becomes 0 and the pointers null, so later process calls return -1 and a second ot_free
    // does nothing harmful.
    memset((void *)t, 0, sizeof *t);
}

// Null boxes count as no detections; existing units are still checked, aged and given fresh
// templates. A null plane keeps the previous one.
int ot_process(const uint8_t *plane, const uint16_t (*boxes)[4], uint32_t count, OtTracker *t)
{
    if (!t || t->state == 0)
        return -1;
    if (t->state == 1)
        t->state = 2;
    if (plane)
        t->cur = plane;
    const OtConfig &c = t->cfg;
    const int nu = c.max_units;
    // Detections: beyond max_units the largest, by a stable insertion sort.
    std::vector<std::array<uint16_t, 4>> d;
    for (uint32_t i = 0; boxes && i < count; i++)
        d.push_back({boxes[i][0], boxes[i][1], boxes[i][2], boxes[i][3]});
    if (d.size() > (size_t)nu) {
        for (size_t i = 1; i < d.size(); i++) {
            auto v = d[i];
            size_t j = i;
            // The strict comparison leaves equal areas in input order. Areas 100, 300, 200 with
            // two units keep 300 and 200. Cutting to the number of units also guarantees a slot
            // for every detection below.
            while (j > 0 && area(d[j - 1].data()) < area(v.data())) {
                d[j] = d[j - 1];
                j--;
            }
            d[j] = v;
        }
        d.resize(nu);
    }
    d.resize(std::min<size_t>(d.size(), OT_MAX_DETECTIONS));
    t->det_count = (uint16_t)d.size();
    for (size_t i = 0; i < d.size(); i++)
        set_box(t->dets[i], d[i].data());

    // Matching.
    t->n_active = 0;
    std::vector<uint8_t> matched(nu, 0);
    std::vector<int> owner(d.size(), -1);
    for (size_t k = 0; k < d.size(); k++) {
        float best = -1.0f;
        int bi = -1;
        for (int i = 0; i < nu; i++) {
            OtUnit &u = t->units[i];
            if (!u.active || matched[i])
                continue;
            const float v = iou(d[k].data(), u.box);
            if (v > c.match_iou) {
                // Each free-standing unit above the threshold is switched off, not just the best
                // one. The best is revived by take_detection; the others were duplicates of the
                // same object, and their slots become free for the next pass.
                u.active = 0;
                if (v > best) {
                    best = v;
                    bi = i;
                }
            }
        }
        if (bi >= 0) {
            take_detection(t->units[bi], d[k].data(), false);
            matched[bi] = 1;
            owner[k] = bi;
        }
    }
    // Detections without a match start new tracks in inactive slots.
    for (size_t k = 0; k < d.size(); k++) {
        if (owner[k] >= 0)
            continue;
        for (int i = 0; i < nu; i++)
            if (!t->units[i].active) {
                take_detection(t->units[i], d[k].data(), true);
                matched[i] = 1;
                owner[k] = i;
                break;
            }
    }
    // With no inactive slot left, a new detection replaces an active unit that nothing matched in
    // this call.
    for (size_t k = 0; k < d.size(); k++) {
        if (owner[k] >= 0)
            continue;
        for (int i = 0; i < nu; i++)
            if (t->units[i].active && !matched[i]) {
                take_detection(t->units[i], d[k].data(), true);
                matched[i] = 1;
                owner[k] = i;
                break;
            }
    }
    // The passes above write active directly, so the count is rebuilt here. It has to precede
    // age_units, whose deactivate decrements it. Unmatched units stay active and keep their age.
    for (int i = 0; i < nu; i++) {
        OtUnit &u = t->units[i];
        if (!u.active)
            continue;
        if (ot_if_rect_out_of_img_bound(u.box, t->width, t->height) != 0) {
            AMS_LOGW(kSub, "ot_match_track_unit_and_origin_objs: update_object error");
            u.active = 0;
            continue;
        }
        t->n_active++;
    }
    age_units(t);
    for (int i = 0; i < nu; i++) {
        OtUnit &u = t->units[i];
        if (!u.active)
            continue;
        set_step(c, u);
        set_template(t, u);
    }
    return 0;
}

// Each unit's template is read from tmpl_plane at u.tmpl, and u.tmpl moves to the match found in
// cur. The caller therefore has to supply as tmpl the picture in which the current positions are
// valid, normally the previous cur. Null arguments keep the planes set earlier.
int ot_ncc_process(const uint8_t *cur, const uint8_t *tmpl, OtTracker *t)
{
    if (!t || t->state == 0)
        return -1;
    if (cur)
        t->cur = cur;
    if (tmpl)
        t->tmpl_plane = tmpl;
    if (t->state == 1)
        return 0;
    const OtConfig &c = t->cfg;
    const int W = t->width, H = t->height;
    age_units(t);
    if (!t->cur || !t->tmpl_plane)
        return -1;
    for (int i = 0; i < c.max_units; i++) {
        OtUnit &u = t->units[i];
        if (!u.active)
            continue;
        // The edge loops below advance by the step and would not end with 0, and the search
        // divides by it.
        if (u.step == 0) {
            AMS_LOGW(kSub, "ot_ncc_process: Error, stride = 0");
            continue;
        }
        // Search region: the template grown by the margins, edges brought
        // inside the frame by whole steps.
        int sl = u.tmpl[0] - u.margin[0], sr = u.tmpl[2] + u.margin[1];
        int st = u.tmpl[1] - u.margin[2], sb = u.tmpl[3] + u.margin[3];
        // Whole steps keep the region's corner on the template's grid, so zero motion stays a
        // candidate. Left edge -11 with step 4 becomes -7, -3, then 1.
        while (sl < 0)
            sl += u.step;
        while (st < 0)
            st += u.step;
        while (sr >= W)
            sr -= u.step;
        while (sb >= H)
            sb -= u.step;
        const int sw = sr - sl + 1, sh = sb - st + 1;
        // The integral buffers are sized from max_template, so a larger region would write past
        // them.
        if (sw <= 0 || sh <= 0 || (uint64_t)sw * sh > c.max_template) {
            AMS_LOGW(kSub, "ot_cal_searching_box: searching_box error");
            deactivate(t, u);
            continue;
        }
        u.search[0] = (uint16_t)sl;
        u.search[1] = (uint16_t)st;
        u.search[2] = (uint16_t)sr;
        u.search[3] = (uint16_t)sb;
        // Integral images of the search region (region-relative).
        for (int y = 0; y < sh; y++) {
            uint32_t rs = 0, rq = 0;
            const uint8_t *row = t->cur + (size_t)(st + y) * W + sl;
            for (int x = 0; x < sw; x++) {
                rs += row[x];
                rq += (uint32_t)row[x] * row[x];
                // Rows are packed with stride sw, not the frame width, so later lookups use region
                // coordinates.
                t->integral[(size_t)y * sw + x] = rs + (y ? t->integral[(size_t)(y - 1) * sw + x] : 0);
                t->integral_sq[(size_t)y * sw + x] = rq + (y ? t->integral_sq[(size_t)(y - 1) * sw + x] : 0);
            }
        }
        const int tl = u.tmpl[0], tt = u.tmpl[1];
        const int tw = u.tmpl[2] - u.tmpl[0] + 1, th = u.tmpl[3] - u.tmpl[1] + 1;
        double T = 0, Q = 0;
        for (int y = 0; y < th; y++)
            for (int x = 0; x < tw; x++) {
                const double v = t->tmpl_plane[(size_t)(tt + y) * W + tl + x];
                T += v;
                Q += v * v;
            }
        const float n = (float)(tw * th);
        const float m = (float)T / n;
        // Sum of squared deviations from the mean. Pixels 1 and 3 give T = 4, Q = 10, m = 2 and V
        // = 10 - 8 = 2.
        const float V = (float)Q - m * (float)T;
        float best = -1.0f;
        int bx = -1, by = -1;
        if (sw >= tw && sh >= th) {
            // The division rounds down, so the last candidate still fits inside the region. With 8
            // spare rows and step 4, j runs over 0, 1, 2.
            for (int j = 0; j <= (sh - th) / u.step; j++)
                for (int k = 0; k <= (sw - tw) / u.step; k++) {
                    const int cx = k * u.step, cy = j * u.step;
                    const int rb[4] = {cx, cy, cx + tw - 1, cy + th - 1};
                    const float C = (float)ot_cal_sum_from_integral_img(t->integral, sw, rb);
                    const float C2 = (float)ot_cal_sum_from_integral_img(t->integral_sq, sw, rb);
                    const float Wt = C2 - (C / n) * C;
                    double P = 0;
                    for (int y = 0; y < th; y++) {
                        const uint8_t *a = t->cur + (size_t)(st + cy + y) * W + sl + cx;
                        const uint8_t *b = t->tmpl_plane + (size_t)(tt + y) * W + tl;
                        // One row fits 32 bits: even 65535 pixels of 255 * 255 stay below 2^32.
                        // The total over rows goes into a double.
                        uint32_t acc = 0;
                        for (int x = 0; x < tw; x++)
                            acc += (uint32_t)a[x] * b[x];
                        P += acc;
                    }
                    const float den = utils_sqrt(Wt * V);
                    // A flat template or candidate has no correlation.
                    if (!(den > 0.0f))
                        continue;
                    const float ncc = ((float)P - C * m) / den;
                    // Ties keep the first candidate in row order. There is no minimum score, so a
                    // weak best match still moves the unit.
                    if (ncc > best) {
                        best = ncc;
                        bx = sl + cx;
                        by = st + cy;
                    }
                }
        }
        if (bx >= 0) {
            // Displacement in steps; the division is exact because candidates lie on the
            // template's grid.
            const int dx = (bx - tl) / u.step, dy = (by - tt) / u.step;
            const int b = c.search_base;
            // Small motion recentres the window. With b = 4 and ext 0, dx from -2 to 2 resets; dx
            // = 3 makes ext 1, giving margins of 3 steps left and 5 right; dx = -3 does the
            // reverse. With ext already 2, dx = 3 is below 4 + 2 - 1 = 5 and eases the lean back
            // to 1.
            if (1 - b < dx && dx < b - 1) {
                u.ext[0] = u.ext[2] = 0;
            } else if (dx >= b + u.ext[2] - 1) {
                u.ext[0]++;
                u.ext[2]++;
            } else {
                u.ext[0]--;
                u.ext[2]--;
            }
            if (1 - b < dy && dy < b - 1) {
                u.ext[1] = u.ext[3] = 0;
            } else if (dy >= b + u.ext[3] - 1) {
                u.ext[1]++;
                u.ext[3]++;
            } else {
                u.ext[1]--;
                u.ext[3]--;
            }
            // The bounds b - 1 and 1 - b leave at least one step of margin on the side the window
            // leans away from.
            u.ext[0] = (int8_t)std::clamp<int>(u.ext[0], -6, b - 1);
            u.ext[1] = (int8_t)std::clamp<int>(u.ext[1], -6, b - 1);
            u.ext[2] = (int8_t)std::clamp<int>(u.ext[2], 1 - b, 6);
            u.ext[3] = (int8_t)std::clamp<int>(u.ext[3], 1 - b, 6);
            set_margins(c, u);
            u.tmpl[0] = (uint16_t)bx;
            u.tmpl[1] = (uint16_t)by;
            u.tmpl[2] = (uint16_t)(bx + tw - 1);
            u.tmpl[3] = (uint16_t)(by + th - 1);
        }
        // Without a match u.tmpl is unchanged, so the box stays where it was, but the unit still
        // ages.
        set_box(u.prev_box, u.box);
        const int bw = u.box[2] - u.box[0], bh = u.box[3] - u.box[1];
        int l = u.tmpl[0] - u.offset[0], tp = u.tmpl[1] - u.offset[1];
        int r = l + bw, btm = tp + bh;
        // Clipping shortens the box itself, and the next pass takes its size from there, so lost
        // width or height returns only with a new detection.
        l = std::max(l, 0);
        tp = std::max(tp, 0);
        r = std::min(r, W - 1);
        btm = std::min(btm, H - 1);
        u.box[0] = (uint16_t)l;
        u.box[1] = (uint16_t)tp;
        u.box[2] = (uint16_t)r;
        u.box[3] = (uint16_t)btm;
        // The clipped corner may have moved relative to the template, so the offset is taken
        // again. Template left 3 with offset 5 puts the box at -2, clipped to 0, and the offset
        // becomes 3.
        u.offset[0] = (int16_t)(u.tmpl[0] - u.box[0]);
        u.offset[1] = (int16_t)(u.tmpl[1] - u.box[1]);
        u.age++;
        if (ot_if_rect_out_of_img_bound(u.tmpl, W, H) != 0 || ot_if_rect_out_of_img_bound(u.box, W, H) != 0) {
            AMS_LOGW(kSub, "ot_ncc_process: update_object error");
            deactivate(t, u);
        }
    }
    return 0;
}

namespace {

// Packs active units in slot order, up to max, and returns how many were passed to f. The three
// getters share this order, so entry n means the same unit in all of them as long as no processing
// or reset comes between. A null or freed tracker yields 0.
template <typename F>
int read_units(const OtTracker *t, int max, F f)
{
    int n = 0;
    for (int i = 0; t && t->units && i < t->cfg.max_units && n < max; i++)
        if (t->units[i].active)
            f(n++, t->units[i]);
    return n;
}

} // namespace

int ot_get_boxes(const OtTracker *t, uint16_t (*out)[4], int max)
{
    return read_units(t, max, [&](int n, const OtUnit &u) { memcpy(out[n], u.box, sizeof u.box); });
}

// These are the boxes from before each unit's latest tracking update; ot_process does not refresh
// them.
int ot_get_prev_boxes(const OtTracker *t, uint16_t (*out)[4], int max)
{
    return read_units(t, max, [&](int n, const OtUnit &u) { memcpy(out[n], u.prev_box, sizeof u.prev_box); });
}

int ot_get_ages(const OtTracker *t, uint8_t *out, int max)
{
    return read_units(t, max, [&](int n, const OtUnit &u) { out[n] = u.age; });
}
