// The boosted-tree detector (see acf_detect.h).
#include "analytics/acf/acf_detect.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "analytics/ams/ams_log.h"
#include "analytics/ams/ams_utils.h"

namespace {

// Slides boosted trees over the channel pyramid and turns the windows that pass into boxes on the
// image. The calls go acf_detect_create, acf_detect_set_model, acf_detect_init, then
// acf_detect_set_image and acf_detect for a picture, because the later steps read the cell size,
// padding and scales that create stores. For a scale, acf_detect gets the channels, fills the
// shared feature_map for a slot's model and runs one of two cascades, which append to the slot's
// boxes. These are mapped to image pixels, thinned by nms and merged. scale_index survives between
// calls, so a split scan can go on where it stopped.
constexpr int kSub = 61;

inline int32_t fix16(float v)
{
    return (int32_t)(v * 65536.0f);
}

// Leaf of one tree for the window at `w`: `gt` chooses the comparison of
// the neighbourhood cascade (greater goes right) or of the plain one (not
// less goes right).
template <bool gt>
inline int32_t tree_leaf(const AcfModel *m, uint32_t t, const uint16_t *w, const uint32_t *fmap)
{
    const uint32_t nn = m->n_nodes;
    const uint16_t *fid = m->fids + (size_t)t * nn;
    const uint16_t *thr = m->thrs + (size_t)t * nn;
    uint32_t k = 0;
    // Nodes lie in heap order, so leaving the array means a leaf is reached. With 3 nodes, going
    // right at 0 gives 2, then left gives 5, which is leaf 5 - 3 = 2.
    while (k < nn) {
        const uint16_t v = w[fmap[fid[k]]];
        const bool right = gt ? v > thr[k] : v >= thr[k];
        k = right ? 2 * k + 2 : 2 * k + 1;
    }
    return m->hs[(size_t)t * (nn + 1) + (k - nn)];
}

// tree_leaf needs complete trees of 3 or 7 nodes, and fill_feature_map writes one entry per padded
// cell and channel, which must fit its buffer. acf_detect skips a slot that fails this, without an
// error.
bool model_usable(const AcfModel *m)
{
    return m && m->n_trees && m->fids && m->thrs && m->hs && (m->n_nodes == 3 || m->n_nodes == 7) &&
           m->model_pad_w && m->model_pad_h && m->model_pad_w * m->model_pad_h * m->n_channels <= ACF_FEATURE_MAP;
}

// Turns feature ids, numbered within the model's padded window, into offsets in planes of out_w x
// out_h, so it must be refilled for each slot and scale. With a 4 x 8 window on 100 x 50 planes,
// id 43 (channel 1, row 2, column 3) becomes 5000 + 200 + 3 = 5203.
void fill_feature_map(uint32_t *fmap, const AcfModel *m, uint32_t out_w, uint32_t out_h)
{
    const uint32_t pw = m->model_pad_w, ph = m->model_pad_h;
    for (uint32_t c = 0; c < m->n_channels; c++)
        for (uint32_t y = 0; y < ph; y++)
            for (uint32_t x = 0; x < pw; x++)
                fmap[c * ph * pw + y * pw + x] = c * out_w * out_h + y * out_w + x;
}

// The corner is still in pixels of the scaled picture; acf_detect later maps it, fills x1 and y1
// and sets the real slot number.
void add_box(AcfSlot *s, int x, int y, int32_t sum)
{
    if (s->count >= s->cfg.max_boxes || s->count >= ACF_SLOT_BOXES)
        return;
    AcfBox &b = s->boxes[s->count++];
    b.slot = 0;
    b.detector = s->cfg.detector;
    b.score = (float)sum / 65536.0f;
    b.x0 = (int16_t)x;
    b.y0 = (int16_t)y;
    b.x1 = b.y1 = 0;
}

// A full slot ends the scan, so the boxes kept are the first found in scan order, not the best
// scored.
bool slot_full(const AcfSlot *s)
{
    return s->count >= s->cfg.max_boxes || s->count >= ACF_SLOT_BOXES;
}

// Every window: trees in order, running score of leaf - thr, stop at or
// below the cascade threshold.
void plain_cascade(AcfDetect *d, AcfSlot *s, const uint16_t *chns, uint32_t out_w, uint32_t rows, uint32_t cols)
{
    const AcfModel *m = s->cfg.model;
    const int32_t thr = fix16(s->cfg.thr), casc = fix16(s->cfg.casc_thr);
    const uint32_t stride = s->cfg.stride, shrink = s->cfg.shrink;
    for (uint32_t r = 0; r < rows && !slot_full(s); r++)
        for (uint32_t c = 0; c < cols && !slot_full(s); c++) {
            // The position in scaled pixels divided by shrink gives the cell. With shrink 4 and
            // stride 2, windows 0 and 1 both read cell 0.
            const uint16_t *w = chns + (size_t)(r * stride / shrink) * out_w + c * stride / shrink;
            int32_t sum = 0;
            d->windows++;
            uint32_t t = 0;
            for (; t < m->n_trees; t++) {
                // thr is already divided by the tree count, so after the last tree the sum is the
                // margin over the whole threshold.
                sum += tree_leaf<false>(m, t, w, d->feature_map) - thr;
                if (sum <= casc)
                    break;
            }
            if (t == m->n_trees && sum > 0)
                add_box(s, (int)(c * stride), (int)(r * stride), sum);
        }
}

// Blocks of 3 x 3 neighbouring windows: the block goes when its first
// window fails the first 8 trees; then eight stages, each window rejected
// at or below the cascade threshold or below 0.8 of the block's best.
void neighbourhood_cascade(AcfDetect *d, AcfSlot *s, const uint16_t *chns, uint32_t out_w, uint32_t rows,
                           uint32_t cols)
{
    const AcfModel *m = s->cfg.model;
    const int32_t casc = fix16(s->cfg.casc_thr);
    // Undoes the division by n_trees from acf_detect_set_model. Leaves are summed here without
    // subtracting thr, so the score is the raw sum, not the margin that plain_cascade stores.
    const int64_t final_thr = (int64_t)((double)m->n_trees * s->cfg.thr * 65536.0);
    const uint32_t stride = s->cfg.stride, shrink = s->cfg.shrink;
    const uint32_t per_stage = std::max<uint32_t>(1, m->n_trees / 8);
    const uint32_t first = std::min<uint32_t>(8, m->n_trees);
    for (uint32_t br = 0; br < (rows + 2) / 3; br++)
        for (uint32_t bc = 0; bc < (cols + 2) / 3; bc++) {
            if (slot_full(s))
                return;
            // Block test on the block's first window.
            {
                const uint16_t *w = chns + (size_t)(3 * br * stride / shrink) * out_w + 3 * bc * stride / shrink;
                int32_t sum = 0;
                bool skip = false;
                d->windows++;
                for (uint32_t t = 0; t < first; t++) {
                    sum += tree_leaf<true>(m, t, w, d->feature_map);
                    // An integer sum below -32767 is -0.5 or less in 16.16. This looks at the
                    // first window alone, so its neighbours are dropped with it.
                    if (sum < -32767) {
                        skip = true;
                        break;
                    }
                }
                if (skip)
                    continue;
            }
            // The sums start from zero, so the first window's opening trees are scored again and
            // d->windows counts that window twice.
            int32_t sums[9] = {0};
            bool alive[9];
            const uint16_t *wins[9];
            for (int k = 0; k < 9; k++) {
                const uint32_t r = 3 * br + k / 3, c = 3 * bc + k % 3;
                alive[k] = r < rows && c < cols;
                wins[k] = alive[k] ? chns + (size_t)(r * stride / shrink) * out_w + c * stride / shrink : nullptr;
                if (alive[k])
                    d->windows++;
            }
            uint32_t t0 = 0;
            for (int stage = 0; stage < 8; stage++) {
                // The last stage takes the remainder: 100 trees give 12 per stage, 84 after seven
                // stages and 16 in the eighth. With fewer than 8 trees a stage has one tree, and
                // the loop ends once t0 reaches n_trees.
                const uint32_t t1 = stage == 7 ? m->n_trees : std::min(m->n_trees, t0 + per_stage);
                int32_t best = INT32_MIN;
                bool any = false;
                for (int k = 0; k < 9; k++) {
                    if (!alive[k])
                        continue;
                    int32_t sum = sums[k];
                    for (uint32_t t = t0; t < t1; t++) {
                        sum += tree_leaf<true>(m, t, wins[k], d->feature_map);
                        if (sum <= casc) {
                            alive[k] = false;
                            break;
                        }
                    }
                    sums[k] = sum;
                    if (alive[k]) {
                        any = true;
                        best = std::max(best, sum);
                    }
                }
                if (!any)
                    break;
                // Relative rejection keeps the windows near the local best.
                const int32_t rel = best > 0 ? (int32_t)(0.8 * best) : best;
                // For a best of 1000 the limit is 800. For a best of -1000, 0.8 of it would be
                // -800 and reject the best window itself, so there the limit is the best and only
                // ties with it survive.
                for (int k = 0; k < 9; k++)
                    if (alive[k] && sums[k] < rel)
                        alive[k] = false;
                t0 = t1;
                if (t0 >= m->n_trees)
                    break;
            }
            for (int k = 0; k < 9 && !slot_full(s); k++)
                if (alive[k] && (int64_t)sums[k] > final_thr)
                    add_box(s, (int)((3 * bc + k % 3) * stride), (int)((3 * br + k / 3) * stride), sums[k]);
        }
}

int cmp_score(const AcfBox &a, const AcfBox &b)
{
    return (int)(b.score - a.score);
}

// Measured against either box's own area, so a small box inside a large one is a repeat: 10 x 10
// within 100 x 100 shares 100, more than 0.6 x 100.
bool overlaps_merged(const AcfDetect *d, const AcfBox &b)
{
    const int ab = (b.x1 - b.x0) * (b.y1 - b.y0);
    for (uint32_t i = 0; i < d->merged_count; i++) {
        const AcfBox &m = d->merged[i];
        const int iw = std::min(b.x1, m.x1) - std::max(b.x0, m.x0);
        const int ih = std::min(b.y1, m.y1) - std::max(b.y0, m.y0);
        if (iw <= 0 || ih <= 0)
            continue;
        const int am = (m.x1 - m.x0) * (m.y1 - m.y0);
        const double inter = (double)iw * ih;
        if (inter > 0.6 * ab || inter > 0.6 * am)
            return true;
    }
    return false;
}

} // namespace

// The full sum, with no early exit and no threshold subtracted. `chns` must point at the window's
// first cell, and `fmap` must be filled for the same plane size.
int32_t acf_score_window(const AcfModel *m, const uint16_t *chns, const uint32_t *fmap)
{
    int32_t sum = 0;
    for (uint32_t t = 0; t < m->n_trees; t++)
        sum += tree_leaf<true>(m, t, chns, fmap);
    return sum;
}

int32_t acf_tree_leaf(const AcfModel *m, uint32_t t, const uint16_t *chns, const uint32_t *fmap)
{
    return tree_leaf<true>(m, t, chns, fmap);
}

int nms(AcfBox *boxes, uint32_t *count, int greedy, int mode, float threshold)
{
    if (!boxes || !count)
        return -1;
    uint32_t n = *count;
    if (n > ACF_NMS_MAX) {
        // The work lists hold 20 boxes: keep the best-scored 20.
        std::stable_sort(boxes, boxes + n, [](const AcfBox &a, const AcfBox &b) { return a.score > b.score; });
        n = ACF_NMS_MAX;
    }
    // Scores less than 1 apart compare equal; stable, so such boxes keep
    // their scan order.
    std::stable_sort(boxes, boxes + n, [](const AcfBox &a, const AcfBox &b) { return cmp_score(a, b) < 0; });
    int area[ACF_NMS_MAX];
    bool gone[ACF_NMS_MAX];
    for (uint32_t i = 0; i < n; i++) {
        area[i] = (boxes[i].x1 - boxes[i].x0) * (boxes[i].y1 - boxes[i].y0);
        gone[i] = false;
    }
    for (uint32_t i = 0; i < n; i++) {
        // With greedy set, a suppressed box no longer suppresses others; without it, the box still
        // knocks out later ones.
        if (greedy && gone[i])
            continue;
        for (uint32_t j = i + 1; j < n; j++) {
            if (gone[j])
                continue;
            const int iw = std::min(boxes[i].x1, boxes[j].x1) - std::max(boxes[i].x0, boxes[j].x0);
            const int ih = std::min(boxes[i].y1, boxes[j].y1) - std::max(boxes[i].y0, boxes[j].y0);
            if (iw <= 0 || ih <= 0)
                continue;
            const double inter = (double)iw * ih;
            // Two 10 x 20 boxes shifted by 3 in x share 140. Against the smaller area that is 0.7,
            // above a threshold of 0.65; against the union of 260 it is 0.54, below it.
            const double den = mode == 0 ? std::min(area[i], area[j]) : (double)area[i] + area[j] - inter;
            if (inter > threshold * den)
                gone[j] = true;
        }
    }
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; i++)
        if (!gone[i])
            boxes[k++] = boxes[i];
    *count = k;
    return 0;
}

uint32_t acf_merge_boxes(AcfDetect *d, const AcfBox *boxes, uint32_t n)
{
    uint32_t taken = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (d->merged_count < ACF_MERGED_BOXES) {
            d->merged[d->merged_count++] = boxes[i];
            taken++;
            continue;
        }
        // Full: the new box replaces the lowest-scored one if it is better.
        uint32_t lo = 0;
        for (uint32_t k = 1; k < ACF_MERGED_BOXES; k++)
            if (d->merged[k].score < d->merged[lo].score)
                lo = k;
        if (boxes[i].score > d->merged[lo].score) {
            d->merged[lo] = boxes[i];
            taken++;
        }
    }
    return taken;
}

int acf_detect_create(AcfDetect *d, const ChnsConfig *chns, uint32_t width, uint32_t height)
{
    d->scale_index = 0;
    d->split = 0;
    d->resume = 0;
    d->split_level = 3;
    d->image_w = width;
    d->image_h = height;
    d->cap_w = width;
    d->cap_h = height;
    return chns_pyramid_setup(&d->pyramid, chns, width, height);
}

int acf_detect_resize(AcfDetect *d, uint32_t width, uint32_t height)
{
    if (width == 0 || height == 0 || width > d->cap_w || height > d->cap_h)
        return -1;
    if (width == d->image_w && height == d->image_h)
        return 0;
    const ChnsConfig c = d->pyramid.cfg;
    if (chns_pyramid_setup(&d->pyramid, &c, width, height) != 0)
        return -1;
    // base_chns still holds channels of the old size; -1 forces a new computation.
    d->pyramid.base_index = -1;
    d->image_w = width;
    d->image_h = height;
    d->scale_index = 0;
    d->resume = 0;
    return 0;
}

int acf_detect_set_person_models(AcfDetect *d, uint32_t fb_id, uint32_t ub_id, float casc_thr)
{
    AcfSlotConfig fb, ub;
    fb.model_id = fb_id;
    fb.detector = 0;
    fb.casc_thr = casc_thr;
    ub.model_id = ub_id;
    ub.detector = 1;
    ub.casc_thr = casc_thr;
    const int a = acf_detect_set_model(d, 0, &fb);
    const int b = acf_detect_set_model(d, 1, &ub);
    return a == 0 && b == 0 ? 0 : -1;
}

// Needs pyramid.cfg from acf_detect_create. A slot left without a model still returns 0. The box
// buffer is not touched, so a model can be replaced after acf_detect_init.
int acf_detect_set_model(AcfDetect *d, uint32_t slot, const AcfSlotConfig *cfg)
{
    if (slot >= ACF_MAX_SLOTS)
        return -1;
    AcfSlot &s = d->slots[slot];
    s.cfg = cfg ? *cfg : AcfSlotConfig{};
    if (!s.cfg.model)
        s.cfg.model = acf_model_get(s.cfg.model_id);
    if (s.cfg.shrink == 0)
        s.cfg.shrink = d->pyramid.cfg.shrink ? d->pyramid.cfg.shrink : 2;
    if (s.cfg.stride == 0)
        s.cfg.stride = 2;
    if (s.cfg.max_boxes == 0 || s.cfg.max_boxes > ACF_SLOT_BOXES)
        s.cfg.max_boxes = ACF_SLOT_BOXES;
    const AcfModel *m = s.cfg.model;
    if (m && m->n_trees) {
        s.cfg.window_w = m->model_w * s.cfg.shrink;
        s.cfg.window_h = m->model_h * s.cfg.shrink;
        s.cfg.model_px_w = m->model_pad_w * s.cfg.shrink;
        s.cfg.model_px_h = m->model_pad_h * s.cfg.shrink;
        // The caller passes the threshold for the whole sum: 2.0 with 100 trees is stored as 0.02.
        // Passing a stored config in again would divide it twice.
        s.cfg.thr /= (float)m->n_trees;
        // Half the margin of the padded model, less the channel padding: 48 and 40 pixels with
        // pad_w 3 and shrink 2 give 4 - 6 = -2. The cast precedes the halving, so a difference
        // below zero keeps its sign.
        s.shift_x = (int)(s.cfg.model_px_w - s.cfg.window_w) / 2 - (int)d->pyramid.cfg.pad_w * s.cfg.shrink;
        s.shift_y = (int)(s.cfg.model_px_h - s.cfg.window_h) / 2 - (int)d->pyramid.cfg.pad_h * s.cfg.shrink;
    }
    if (slot + 1 > d->n_slots)
        d->n_slots = slot + 1;
    return 0;
}

int acf_detect_init(AcfDetect *d)
{
    if (chns_pyramid_init(&d->pyramid) != 0)
        return -1;
    d->feature_map = (uint32_t *)calloc(ACF_FEATURE_MAP, sizeof(uint32_t));
    d->merged = (AcfBox *)calloc(ACF_MERGED_BOXES, sizeof(AcfBox));
    bool ok = d->feature_map && d->merged;
    for (int i = 0; i < ACF_MAX_SLOTS && ok; i++) {
        d->slots[i].boxes = (AcfBox *)calloc(ACF_SLOT_BOXES, sizeof(AcfBox));
        ok = d->slots[i].boxes != nullptr;
    }
    if (!ok) {
        AMS_LOGW(kSub, "memory allocation error.");
        acf_detect_free(d);
        return -1;
    }
    d->merged_count = 0;
    return 0;
}

// Rewinds the scan. Planes that are not converted are kept as pointers, so they must stay valid
// until this picture's scan is done.
int acf_detect_set_image(AcfDetect *d, const uint8_t *p0, const uint8_t *p1, const uint8_t *p2)
{
    d->scale_index = 0;
    d->resume = 0;
    return chns_set_image(&d->pyramid, p0, p1, p2);
}

// Starts at scale_index and does not rewind it, so after a full scan another call on the same
// picture scores no windows. Slot counts restart at zero, while the merged list is carried on.
int acf_detect(AcfDetect *d)
{
    if (!d->merged || !d->feature_map)
        return -1;
    d->windows = 0;
    for (uint32_t i = 0; i < d->n_slots; i++)
        d->slots[i].count = 0;
    ChnsPyramid &p = d->pyramid;
    int last = p.n_scales;
    // The first part of a split scan stops before split_level. resume is not set here; with it set
    // by the caller, the next call goes on to the last scale.
    if (d->split && !d->resume)
        last = std::min<int>(last, d->split_level);
    for (int si = d->scale_index; si < last; si++) {
        bool want = false;
        for (uint32_t k = 0; k < d->n_slots; k++)
            want = want || (model_usable(d->slots[k].cfg.model) && !slot_full(&d->slots[k]));
        // No slot can take a box, so the channels are not computed, but the scale still counts as
        // done for a resumed scan.
        if (!want) {
            d->scale_index = (uint8_t)(si + 1);
            continue;
        }
        if (chns_pyramid_scale(si, &p) != 0)
            return -1;
        const ChnsScale &sc = p.scales[si];
        for (uint32_t k = 0; k < d->n_slots; k++) {
            AcfSlot *s = &d->slots[k];
            const AcfModel *m = s->cfg.model;
            if (!model_usable(m) || slot_full(s) || m->n_channels > (uint32_t)chns_channel_count(&p))
                continue;
            // Keeps the unsigned subtractions below from wrapping.
            if (p.out_w < m->model_pad_w || p.out_h < m->model_pad_h)
                continue;
            // Steps that fit, rounded up. For 40 cells, a padded model of 32, and shrink and
            // stride of 2, (16 + 1 + 1) / 2 = 9 windows start at cells 0 to 8.
            const uint32_t rows = (s->cfg.shrink * (p.out_h - m->model_pad_h) + 1 + s->cfg.stride - 1) / s->cfg.stride;
            const uint32_t cols = (s->cfg.shrink * (p.out_w - m->model_pad_w) + 1 + s->cfg.stride - 1) / s->cfg.stride;
            fill_feature_map(d->feature_map, m, p.out_w, p.out_h);
            const uint32_t before = s->count;
            if (s->cfg.crosstalk)
                neighbourhood_cascade(d, s, p.out, p.out_w, rows, cols);
            else
                plain_cascade(d, s, p.out, p.out_w, rows, cols);
            for (uint32_t b = before; b < s->count; b++) {
                AcfBox &bx = s->boxes[b];
                // With a 640-wide image and a 320-wide scale, fx is 2: a window at 100 with shift
                // -2 starts at 196, and a 48 pixel model ends at 292. Nothing is clipped to the
                // image, so corners can be negative.
                const double fx = (double)d->image_w / sc.w, fy = (double)d->image_h / sc.h;
                const int x0 = (int)((s->shift_x + bx.x0) * fx);
                const int y0 = (int)((s->shift_y + bx.y0) * fy);
                bx.x0 = (int16_t)x0;
                bx.y0 = (int16_t)y0;
                bx.x1 = (int16_t)(int)(x0 + s->cfg.model_px_w * fx);
                bx.y1 = (int16_t)(int)(y0 + s->cfg.model_px_h * fy);
                bx.slot = (uint8_t)k;
                bx.detector = s->cfg.detector;
            }
        }
        d->scale_index = (uint8_t)(si + 1);
    }
    // Slot 0 straight into the merged list; the others only where they do
    // not repeat a box already there.
    for (uint32_t k = 0; k < d->n_slots; k++) {
        AcfSlot *s = &d->slots[k];
        nms(s->boxes, &s->count, 1, 0, 0.65f);
        if (k == 0) {
            acf_merge_boxes(d, s->boxes, s->count);
            continue;
        }
        // One at a time, so a box is also tested against those of its own slot merged just before
        // it.
        for (uint32_t b = 0; b < s->count; b++)
            if (!overlaps_merged(d, s->boxes[b]))
                acf_merge_boxes(d, &s->boxes[b], 1);
    }
    return 0;
}

// Pointers are cleared, so a second call frees nothing and acf_detect returns -1. Sizes, scales
// and slot configs stay, which lets acf_detect_init run again.
void acf_detect_free(AcfDetect *d)
{
    chns_pyramid_free(&d->pyramid);
    free(d->feature_map);
    free(d->merged);
    d->feature_map = nullptr;
    d->merged = nullptr;
    d->merged_count = 0;
    for (auto &s : d->slots) {
        free(s.boxes);
        s.boxes = nullptr;
        s.count = 0;
    }
}

// tmp holds first the blur, then the difference; the copy into y comes last, after both steps that
// can fail. A luma of 100 where the blur is 110 becomes 138.
int acf_night_highpass(FastBlurCtx *blur, uint8_t *y, uint8_t *tmp, uint32_t w, uint32_t h)
{
    if (!blur || !y || !tmp || update_fast_blur_config(blur, w, h) != 0)
        return -1;
    if (fast_blur(blur, y, tmp, 5) != 0)
        return -1;
    utils_highpass_diff(y, tmp, (int32_t)w, (int32_t)h);
    memcpy(y, tmp, (size_t)w * h);
    return 0;
}
