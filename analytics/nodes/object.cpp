// The object node: run-length labelling of a foreground bit mask with
// union-find (8-connectivity), grouping of the components that belong to one
// object of the previous frame, extreme points and centroid per object, and
// at night the marking of small bright blobs (dust or insects near the lens).
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "analytics/ams/ams.h"
#include "analytics/ams/ams_log.h"
#include "analytics/ams/ams_models.h"
#include "analytics/nodes/object.h"
#include "camera/image_services.h"
#include "core/datastore/ds.h"

// Turns each foreground mask the trigger accepts into an object record for channel 6. object_main
// installs the hooks, init reads the configuration, sizes the buffers and subscribes to the input
// channels, and object_trigger then drives the work: it picks the frame, has the detection context
// label and group it, adds dust marks in night dust mode and sends the record. The context holds
// two slice and list pairs that swap roles per frame, so grouping can look back one frame. Control
// requests only change atomic bytes; the next trigger call carries out a reset.
#define LOGI(...) AMS_LOGI(AMS_SUB_OBJECT, __VA_ARGS__)
#define LOGW(...) AMS_LOGW(AMS_SUB_OBJECT, __VA_ARGS__)
#define LOGE(...) AMS_LOGE(AMS_SUB_OBJECT, __VA_ARGS__)

namespace {

// Marks a component that belongs to no object. Zero cannot serve, since it is a valid object
// index.
constexpr uint16_t kNone = 0xffff;

// On failure one of the two arrays may already be allocated; the caller releases it through
// slice_release, which accepts null pointers.
bool slice_init(SliceInfo &s, uint32_t w, uint32_t h)
{
    memset(&s, 0, sizeof s);
    s.capacity = SLICE_COMPONENTS;
    s.width = (uint16_t)w;
    s.height = (uint16_t)h;
    // Runs in a row are separated by at least one clear bit, so a row holds at most (w + 1) / 2 of
    // them: width 5 gives 3, as in 10101. Over h rows that is (w * h + h) / 2, which lets the
    // labelling append runs without a bounds check.
    s.runs = static_cast<SliceRun *>(calloc((w * h + h) / 2 + 1, sizeof(SliceRun)));
    s.row_runs = static_cast<uint16_t *>(calloc(h ? h : 1, sizeof(uint16_t)));
    return s.runs && s.row_runs;
}

void slice_release(SliceInfo &s)
{
    free(s.runs);
    free(s.row_runs);
    s.runs = nullptr;
    s.row_runs = nullptr;
}

void slice_reset(SliceInfo &s)
{
    s.count = 0;
    if (s.row_runs)
        memset(s.row_runs, 0, (size_t)s.height * sizeof(uint16_t));
}

void list_reset(ObjectList &l)
{
    l.capacity = OBJECT_MAX;
    l.comp_capacity = SLICE_COMPONENTS;
    l.count = 0;
    for (auto &o : l.object_of)
        o = kNone;
}

// A zero entry marks a root, which is why labels start at 1. The walk ends because union_labels
// links only two different roots and so cannot form a cycle.
uint32_t root_of(uint32_t a, const uint16_t *t)
{
    while (t[a])
        a = t[a];
    return a;
}

// State of one node instance. The two atomic bytes are written by control requests while the
// trigger may be running; the other fields belong to init, deinit and the trigger.
struct ObjectNode {
    ObjectRecord record{};
    uint8_t skip_value = 0;
    uint8_t trigger_type = 0;
    uint8_t skip = 0;
    std::atomic<uint8_t> flags{0};
    std::atomic<uint8_t> pending_reset{0};
    uint8_t dust_flag = 0;
    uint8_t inited = 0;
    uint8_t ir_state = 0, wl_state = 0;
    // Bits of the inputs held for the night dust pass: 1 for channel 4, 2 for channel 3, 4 for
    // channel 2.
    uint8_t received = 0;
    uint16_t fg_w = 0, fg_h = 0, sub_w = 0, sub_h = 0;
    // The channel pointers and input are borrowed from the senders and are not freed here, so a
    // record must stay valid while the node waits for its partners.
    BgmBackground *ch4 = nullptr;
    FgRecord *ch2 = nullptr;
    FgRecord *ch3 = nullptr;
    ObjectDetection *det = nullptr;
    FgRecord *input = nullptr;
    LibImageHandle *image = nullptr;
};
ObjectNode g_obj[1];

// Runs at init and when a pending reset is handled, so the day or night choice in object_trigger
// stays fixed between those points.
void read_lights(ObjectNode &n, bool log)
{
    if (!n.image)
        return;
    uint8_t ir = (uint8_t)image_ir_on(n.image);
    uint8_t wl = (uint8_t)image_wl_state(n.image);
    if (log && ir != n.ir_state)
        LOGI("ir_state = %d", ir);
    if (log && wl != n.wl_state)
        LOGI("wl_state = %d", wl);
    n.ir_state = ir;
    n.wl_state = wl;
}

} // namespace

// ---------------------------------------------------------------- labelling

extern "C" int union_labels(uint32_t a, uint32_t b, uint32_t max, uint16_t *table)
{
    // The table needs max + 1 entries, because label max itself is a valid index.
    if (a > max || b > max || !table) {
        LOGE("union label failed: idx is out of range.");
        return -1;
    }
    // Linking root to root, not label to label, keeps earlier unions intact: with 2 under 1,
    // joining 3 and 2 puts 1 under 3, and 2 still reaches 3 through 1.
    uint32_t ra = root_of(a, table), rb = root_of(b, table);
    if (ra != rb)
        table[rb] = (uint16_t)ra;
    return 0;
}

// Flattens the table so that each non-root label among 1..n points straight at its root; the
// return value is just n. The component numbering in slice_info_process relies on this, as it
// follows a single link.
extern "C" uint32_t find_root(uint32_t n, uint16_t *table)
{
    for (uint32_t i = 1; i <= n; i++) {
        uint32_t p = table[i];
        if (p && table[p])
            table[i] = (uint16_t)root_of(i, table);
    }
    return n;
}

// Leaves the components in s->comp, largest first. Too many labels or components is not an error:
// the result is 0 with count still 0, so a very fragmented mask yields no objects. The mask must
// have the width and height given to slice_init, with rows padded to whole bytes and the lowest
// bit leftmost.
extern "C" int slice_info_process(const uint8_t *bits, SliceInfo *s)
{
    if (!bits || !s || !s->runs || !s->row_runs)
        return -1;
    const uint32_t w = s->width, h = s->height, stride = (w + 7) / 8;
    s->count = 0;
    // 1. Runs of set bits, row by row.
    uint32_t nr = 0;
    for (uint32_t y = 0; y < h; y++) {
        const uint8_t *row = bits + (size_t)y * stride;
        uint32_t first = nr;
        uint32_t x = 0;
        while (x < w) {
            // A clear byte is skipped in one step, which pays off on mostly empty masks. This is
            // done only for widths that are whole bytes; other widths go bit by bit.
            if ((w % 8) == 0 && (x % 8) == 0 && row[x / 8] == 0) {
                x += 8;
                continue;
            }
            if (!(row[x / 8] >> (x % 8) & 1)) {
                x++;
                continue;
            }
            uint32_t st = x;
            while (x < w && (row[x / 8] >> (x % 8) & 1))
                x++;
            // Both ends are inclusive, so a single pixel has start equal to end and the length is
            // end - start + 1.
            s->runs[nr++] = SliceRun{(uint16_t)st, (uint16_t)(x - 1), 0, 0};
        }
        s->row_runs[y] = (uint16_t)(nr - first);
    }
    // 2. Labels against the row above.
    uint16_t table[SLICE_LABELS + 1] = {};
    uint32_t labels = 0;
    bool failed = false;
    // Gives a run a new label unless a run above has already passed one on, so it can be called on
    // any run that has no further neighbours to check.
    auto fresh = [&](SliceRun &r) {
        if (r.label)
            return;
        if (labels >= SLICE_LABELS) {
            failed = true;
            return;
        }
        r.label = (uint16_t)++labels;
    };
    uint32_t prev_first = 0, prev_n = 0, cur_first = 0;
    for (uint32_t y = 0; y < h && !failed; y++) {
        uint32_t cur_n = s->row_runs[y];
        uint32_t i = 0, j = 0;
        // Merges two sorted run lists, the current row and the row above. The first row has prev_n
        // of 0, so its runs all get fresh labels in the loop below.
        while (i < cur_n && j < prev_n && !failed) {
            SliceRun &c = s->runs[cur_first + i];
            const SliceRun &p = s->runs[prev_first + j];
            // The margin of one pixel makes diagonal contact count. With a run 3..5 above, a run
            // 6..8 joins it because 6 <= 5 + 1, while 7..8 does not and moves on to the next run
            // above.
            if ((int)c.end < (int)p.start - 1) {
                fresh(c);
                i++;
            } else if ((int)c.start <= (int)p.end + 1) {
                if (!c.label)
                    c.label = p.label;
                else if (union_labels(c.label, p.label, SLICE_LABELS, table) != 0)
                    failed = true;
                // The run that ends first can touch nothing further, so it is the one to step
                // past. The other stays, as it may also touch the next run; that is how a wide run
                // joins several labels through union_labels.
                if (c.end < p.end)
                    i++;
                else
                    j++;
            } else {
                j++;
            }
        }
        for (; i < cur_n && !failed; i++)
            fresh(s->runs[cur_first + i]);
        prev_first = cur_first;
        prev_n = cur_n;
        cur_first += cur_n;
    }
    if (failed)
        return 0;
    // 3. Roots in label order become the components.
    find_root(labels, table);
    uint16_t comp_of[SLICE_LABELS + 1];
    uint32_t nc = 0;
    // Roots are numbered first because a root can have a higher label than its members: joining 3
    // and 1 puts 1 under 3. The second loop can then copy from any root.
    for (uint32_t l = 1; l <= labels; l++)
        if (!table[l]) {
            if (nc >= SLICE_COMPONENTS)
                return 0;
            comp_of[l] = (uint16_t)nc++;
        }
    for (uint32_t l = 1; l <= labels; l++)
        if (table[l])
            comp_of[l] = comp_of[table[l]];
    // 4. Every run adds to its component.
    uint64_t sx[SLICE_COMPONENTS] = {}, sy[SLICE_COMPONENTS] = {};
    bool seen[SLICE_COMPONENTS] = {};
    uint32_t r = 0;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t k = 0; k < s->row_runs[y]; k++, r++) {
            const SliceRun &run = s->runs[r];
            uint32_t c = comp_of[run.label];
            SliceComponent &m = s->comp[c];
            uint32_t len = run.end - run.start + 1u;
            // Runs arrive top to bottom and left to right, so the first run of a component fixes
            // min_y and top_x for good.
            if (!seen[c]) {
                seen[c] = true;
                m = SliceComponent{run.start, (uint16_t)y, run.end, (uint16_t)y, 0, 0, 0,
                                   run.start, run.start, (uint16_t)y, (uint16_t)y};
            } else {
                // Only the first run of a new lowest row sets bottom_x. The strict comparisons
                // here and below keep the leftmost start on the bottom row and the topmost row for
                // the left and right extremes.
                if (y > m.max_y) {
                    m.max_y = (uint16_t)y;
                    m.bottom_x = run.start;
                }
                if (run.start < m.min_x) {
                    m.min_x = run.start;
                    m.left_y = (uint16_t)y;
                }
                if (run.end > m.max_x) {
                    m.max_x = run.end;
                    m.right_y = (uint16_t)y;
                }
            }
            m.area += len;
            // Sum of the x values in the run, always whole because len or start + end is even. Run
            // 2..5 gives 4 * 7 / 2 = 14, which is 2 + 3 + 4 + 5.
            sx[c] += (uint64_t)len * (run.start + run.end) / 2;
            sy[c] += (uint64_t)len * y;
        }
    for (uint32_t c = 0; c < nc; c++) {
        SliceComponent &m = s->comp[c];
        // Adding half the area rounds to the nearest pixel. The area cannot be zero, since each
        // component owns at least one run.
        m.cx = (uint16_t)((sx[c] + m.area / 2) / m.area);
        m.cy = (uint16_t)((sy[c] + m.area / 2) / m.area);
    }
    // 5. Largest first; equal areas keep their order.
    std::stable_sort(s->comp, s->comp + nc,
                     [](const SliceComponent &a, const SliceComponent &b) { return a.area > b.area; });
    s->count = (uint16_t)nc;
    return 0;
}

// ---------------------------------------------------------------- objects

extern "C" void find_hull_points(AmsPoint *q, const AmsRect *box, uint32_t n, const uint16_t *members,
                                 const SliceComponent *comps)
{
    // Each point has one coordinate fixed by its side of the box; only the other is looked up. The
    // box must be the union of the members' boxes, so that some member touches each side and
    // replaces the starting corner.
    AmsPoint top{box->x1, box->y0}, right{box->x1, box->y1}, bottom{box->x1, box->y1}, left{box->x0, box->y1};
    bool t = false, r = false, b = false, l = false;
    for (uint32_t k = 0; k < n; k++) {
        const SliceComponent &c = comps[members[k]];
        // On a tie the leftmost start wins for top and bottom, and the topmost row wins for right
        // and left.
        if (c.min_y == box->y0 && (!t || c.top_x < top.x)) {
            top.x = (int16_t)c.top_x;
            t = true;
        }
        if (c.max_x == box->x1 && (!r || c.right_y < right.y)) {
            right.y = (int16_t)c.right_y;
            r = true;
        }
        if (c.max_y == box->y1 && (!b || c.bottom_x < bottom.x)) {
            bottom.x = (int16_t)c.bottom_x;
            b = true;
        }
        if (c.min_x == box->x0 && (!l || c.left_y < left.y)) {
            left.y = (int16_t)c.left_y;
            l = true;
        }
    }
    q[0] = top;
    q[1] = right;
    q[2] = bottom;
    q[3] = left;
}

// Takes the centroid of the quadrangle, not of the pixels, by summing its rows. The quad must
// already be filled by find_hull_points; a quad without any usable row gets centre 0, 0.
extern "C" int calc_center(ObjectInfo *o)
{
    if (!o)
        return -1;
    const AmsPoint top = o->quad[0], right = o->quad[1], bottom = o->quad[2], left = o->quad[3];
    // Edge slopes are in 1/256 pixel per row. A flat edge has dy of 0 and divides by 1 instead.
    auto slope = [](int dx, int dy) { return (dx * 256) / (dy ? dy : 1); };
    const int sl_up = slope(top.x - left.x, left.y - top.y), sl_down = slope(bottom.x - left.x, left.y - bottom.y);
    const int sr_up = slope(right.x - top.x, right.y - top.y),
              sr_down = slope(right.x - bottom.x, right.y - bottom.y);
    int64_t sx = 0, sy = 0, n = 0;
    for (int y = top.y; y <= bottom.y; y++) {
        // Each side bends at its extreme point, so the slope changes at left.y and right.y. For
        // top (4,0), right (8,4) and left (0,4), both upper slopes are 256; row 2 runs from 0 + 2
        // to 8 - 2, which is 5 pixels from 2 to 6.
        int lb = left.x + (((left.y - y) * (y < left.y ? sl_up : sl_down)) >> 8);
        int rb = right.x - (((right.y - y) * (y < right.y ? sr_up : sr_down)) >> 8);
        if (rb < lb)
            continue;
        int64_t cnt = rb - lb + 1;
        n += cnt;
        sx += cnt * (lb + rb) / 2;   // always whole: cnt or lb + rb is even
        sy += cnt * y;
    }
    if (n == 0) {
        o->cx = o->cy = 0;
        return 0;
    }
    o->cx = (uint16_t)((sx + n / 2) / n);
    o->cy = (uint16_t)((sy + n / 2) / n);
    return 0;
}

// Slot i holds the frame just labelled and slot 1 - i the one before. Components are joined only
// if they lay in the same object last time, so after a reset or an empty frame each component
// starts as its own object.
extern "C" int object_info_process(uint32_t i, uint32_t, SliceInfo *slices, ObjectList *lists)
{
    if (!slices || !lists || i > 1)
        return -1;
    SliceInfo &cur = slices[i], &prev = slices[1 - i];
    ObjectList &out = lists[i], &before = lists[1 - i];
    // Smaller components beyond this limit make no object and keep kNone in object_of.
    const uint32_t n = std::min<uint32_t>(cur.count, OBJECT_GROUPED);
    int match[OBJECT_GROUPED];
    for (uint32_t a = 0; a < n; a++) {
        match[a] = -1;
        const SliceComponent &c = cur.comp[a];
        AmsRect ca{(int16_t)c.min_x, (int16_t)c.min_y, (int16_t)c.max_x, (int16_t)c.max_y};
        uint32_t best = 0;
        for (uint32_t b = 0; b < prev.count; b++) {
            const SliceComponent &p = prev.comp[b];
            AmsRect pb{(int16_t)p.min_x, (int16_t)p.min_y, (int16_t)p.max_x, (int16_t)p.max_y};
            uint32_t ov = rect_get_overlap(&ca, &pb);
            // The strict test keeps the first of equal overlaps, which is the larger component as
            // the list is sorted by area. No overlap leaves the match at -1.
            if (ov > best) {
                best = ov;
                match[a] = (int)b;
            }
        }
    }
    uint16_t table[OBJECT_GROUPED + 1] = {};
    for (uint32_t a = 0; a < n; a++)
        for (uint32_t b = a + 1; b < n; b++) {
            const SliceComponent &A = cur.comp[a], &B = cur.comp[b];
            // The centroids may be at most half the summed extents apart. Boxes 0..10 and 12..20
            // with centroids 5 and 16 fail, since 2 * 11 = 22 exceeds 10 + 8 = 18.
            bool near_x = 2 * abs((int)A.cx - (int)B.cx) <= (int)A.max_x + B.max_x - A.min_x - B.min_x;
            bool near_y = 2 * abs((int)A.cy - (int)B.cy) <= (int)A.max_y + B.max_y - A.min_y - B.min_y;
            if (!near_x || !near_y || match[a] < 0 || match[b] < 0)
                continue;
            uint16_t oa = before.object_of[match[a]], ob = before.object_of[match[b]];
            if (oa == kNone || oa != ob)
                continue;
            // Shifted by one because table entry 0 is reserved and a zero value means root.
            union_labels(a + 1, b + 1, OBJECT_GROUPED, table);
        }
    out.count = 0;
    bool done[OBJECT_GROUPED] = {};
    for (uint32_t a = 0; a < n && out.count < OBJECT_MAX; a++) {
        if (done[a])
            continue;
        uint16_t members[OBJECT_GROUPED];
        uint32_t m = 0;
        uint32_t root = root_of(a + 1, table);
        for (uint32_t b = a; b < n; b++)
            if (!done[b] && root_of(b + 1, table) == root) {
                members[m++] = (uint16_t)b;
                done[b] = true;
            }
        auto box_of = [&](const uint16_t *mem, uint32_t k) {
            // Starts inverted, so the first component replaces all four sides.
            AmsRect r{32767, 32767, -1, -1};
            for (uint32_t q = 0; q < k; q++) {
                const SliceComponent &c = cur.comp[mem[q]];
                r.x0 = std::min<int16_t>(r.x0, (int16_t)c.min_x);
                r.y0 = std::min<int16_t>(r.y0, (int16_t)c.min_y);
                r.x1 = std::max<int16_t>(r.x1, (int16_t)c.max_x);
                r.y1 = std::max<int16_t>(r.y1, (int16_t)c.max_y);
            }
            return r;
        };
        ObjectInfo o{};
        o.box = box_of(members, m);
        find_hull_points(o.quad, &o.box, m, members, cur.comp);
        // A joined group whose quadrangle overlaps an object already output is broken up again,
        // one object per component. Groups of one are not tested, as there is nothing to split.
        bool split = false;
        if (m > 1)
            for (uint32_t k = 0; k < out.count && !split; k++)
                split = if_2_convex_clockwise_quads_overlap(o.quad, out.objects[k].quad, 1.0f) != 0;
        if (split) {
            for (uint32_t k = 0; k < m && out.count < OBJECT_MAX; k++) {
                ObjectInfo s{};
                s.box = box_of(&members[k], 1);
                find_hull_points(s.quad, &s.box, 1, &members[k], cur.comp);
                calc_center(&s);
                // Remembered for the next frame, whose components look up their former object
                // here.
                out.object_of[members[k]] = out.count;
                out.objects[out.count++] = s;
            }
        } else {
            calc_center(&o);
            for (uint32_t k = 0; k < m; k++)
                out.object_of[members[k]] = out.count;
            out.objects[out.count++] = o;
        }
    }
    return 0;
}

// The limits match the 16-bit sizes in SliceInfo. Because the block is zeroed, a failure in the
// first slice can go through the normal destroy while the second still has null pointers.
extern "C" ObjectDetection *object_detection_create(uint32_t w, uint32_t h)
{
    if (w == 0 || h == 0 || w > 0xffff || h > 0xffff) {
        LOGE("illegal attr.");
        return nullptr;
    }
    auto *d = static_cast<ObjectDetection *>(calloc(1, sizeof(ObjectDetection)));
    if (!d) {
        LOGE("object detection malloc failed.");
        return nullptr;
    }
    static const char *const slice_err[] = {"slice info init 0 failed.", "slice info init 1 failed."};
    for (int k = 0; k < 2; k++)
        if (!slice_init(d->slices[k], w, h)) {
            LOGE("%s", slice_err[k]);
            LOGE("object detection init failed.");
            object_detection_destroy(d);
            return nullptr;
        }
    // Needed even after calloc, since zeros in object_of would mean object 0.
    list_reset(d->lists[0]);
    list_reset(d->lists[1]);
    return d;
}

extern "C" void object_detection_destroy(ObjectDetection *d)
{
    if (!d)
        return;
    slice_release(d->slices[0]);
    slice_release(d->slices[1]);
    free(d);
}

extern "C" void object_detection_reset(ObjectDetection *d)
{
    if (!d)
        return;
    for (int k = 0; k < 2; k++) {
        slice_reset(d->slices[k]);
        list_reset(d->lists[k]);
    }
}

// Fills the record's count and objects; dust_count is left to the caller. The record's arrays must
// hold OBJECT_MAX entries.
extern "C" int object_detection_process(ObjectRecord *rec, const FgRecord *fg, ObjectDetection *d)
{
    if (!rec || !fg || !d)
        return -1;
    rec->count = 0;
    // The swap comes before the early return for an empty mask, so an empty frame also becomes the
    // previous one and breaks the link to older objects.
    d->current = (uint8_t)(1 - d->current);
    slice_reset(d->slices[d->current]);
    list_reset(d->lists[d->current]);
    if (fg->fg_count == 0)
        return 0;
    if (slice_info_process(fg->fg_data, &d->slices[d->current]) != 0) {
        LOGE("object detection process failed: slice info process error.");
        return -1;
    }
    if (object_info_process(d->current, 2, d->slices, d->lists) != 0) {
        LOGE("object detection process failed: object info process error.");
        return -1;
    }
    const ObjectList &l = d->lists[d->current];
    rec->count = (uint8_t)std::min<uint32_t>(l.count, OBJECT_MAX);
    memcpy(rec->objects, l.objects, rec->count * sizeof(ObjectInfo));
    return 0;
}

// ---------------------------------------------------------------- dust

extern "C" int dust_filter_process(ObjectRecord *rec, const ObjectDustState *st)
{
    if (!rec || !st || !st->bgm || !st->diff || !st->fg) {
        LOGE("dust_filter_process illegal input: dust_det->bgm = %p, dust_det->fg_diff2 = %p, dust_det->fg_bgm = %p.",
             st ? (const void *)st->bgm : nullptr, st ? (const void *)st->diff : nullptr,
             st ? (const void *)st->fg : nullptr);
        return -1;
    }
    // One stride and one set of coordinates index both masks, so their sizes must agree.
    if (st->diff_w != st->bgm_w || st->diff_h != st->bgm_h) {
        LOGE("dust_filter_process: diff_size is not equal to bgm_size.");
        return -1;
    }
    const uint32_t w = st->bgm_w, h = st->bgm_h, stride = (w + 7) / 8;
    auto bit = [&](const uint8_t *b, int x, int y) { return b[(size_t)y * stride + x / 8] >> (x % 8) & 1; };
    // Without a frame the darkness count C stays 0 and that test passes.
    const uint8_t *luma = st->bgm->frame ? st->bgm->frame->y : nullptr;
    for (uint32_t k = 0; k < rec->count && rec->dust_count < OBJECT_MAX; k++) {
        const ObjectInfo &o = rec->objects[k];
        int x0 = std::max<int>(o.box.x0, 0), y0 = std::max<int>(o.box.y0, 0);
        int x1 = std::min<int>(o.box.x1, (int)w - 1), y1 = std::min<int>(o.box.y1, (int)h - 1);
        if (x1 < x0 || y1 < y0)
            continue;
        // Within the box, A counts frame difference bits, B foreground bits, and C foreground
        // pixels darker than the background.
        uint32_t A = 0, B = 0, C = 0;
        for (int y = y0; y <= y1; y++)
            for (int x = x0; x <= x1; x++) {
                A += bit(st->diff->fg_data, x, y);
                if (bit(st->fg->fg_data, x, y)) {
                    B++;
                    if (luma && luma[(size_t)y * w + x] < st->bgm->bg_data[(size_t)y * w + x])
                        C++;
                }
            }
        uint32_t area = (uint32_t)(x1 - x0 + 1) * (uint32_t)(y1 - y0 + 1);
        // Counts value changes along a line, starting from 0. One run gives at most 2, while 11011
        // gives 3, so more than 2 means the line crosses at least two separate runs.
        auto edges = [&](int fx, int fy, int dx, int dy, int len) {
            int e = 0, last = 0;
            for (int q = 0; q < len; q++) {
                int v = bit(st->fg->fg_data, fx + q * dx, fy + q * dy);
                if (v != last)
                    e++;
                last = v;
            }
            return e;
        };
        int complex_rows = 0, complex_cols = 0;
        for (int y = y0; y <= y1; y++)
            complex_rows += edges(x0, y, 1, 0, x1 - x0 + 1) > 2;
        for (int x = x0; x <= x1; x++)
            complex_cols += edges(x, y0, 0, 1, y1 - y0 + 1) > 2;
        // A marked blob is small, nearly all brighter than the background, mostly moving and
        // compact. With B = 21 the limit is 12.6, so A must be 13 or more; a 10 x 15 box just fits
        // at 150. The object is copied, so it also stays in the objects list.
        if ((double)A > 0.6 * B && area >= 8 && area <= 150 && C < 3 && complex_rows < 2 && complex_cols < 2)
            rec->dust[rec->dust_count++] = o;
    }
    return 0;
}

// ---------------------------------------------------------------- the node

extern "C" int object_control_dev(uint32_t idx, uint32_t type, uint32_t op)
{
    if (idx >= 1)
        return -1;
    ObjectNode &n = g_obj[idx];
    if (type != AMS_EV_GLOBAL && type != AMS_EV_MOVE) {
        LOGE("illegal input, type: %d, %d", (int)type, (int)op);
        return -1;
    }
    // START sets and STOP clears the bit for the given event type; init begins with all bits set.
    uint8_t bit = type == AMS_EV_GLOBAL ? 0x04 : 0x08;
    if (op == AMS_OP_START)
        n.flags |= bit;
    else if (op == AMS_OP_STOP)
        n.flags &= (uint8_t)~bit;
    else if (op == AMS_OP_RESET)
        n.pending_reset = 1;
    else
        LOGE("illegal input, type: %d, %d", (int)type, (int)op);
    return 0;
}

// Also the error path of init, so it has to cope with a half-built node. Clearing inited makes
// later trigger calls return early.
extern "C" void object_deinit_dev(uint32_t idx)
{
    if (idx >= 1)
        return;
    ObjectNode &n = g_obj[idx];
    free(n.record.objects);
    free(n.record.dust);
    n.record.objects = n.record.dust = nullptr;
    object_detection_destroy(n.det);
    n.det = nullptr;
    libimage_destroy(n.image);
    n.image = nullptr;
    n.inited = 0;
}

extern "C" int object_init_dev(uint32_t idx)
{
    if (idx >= 1)
        return -1;
    ObjectNode &n = g_obj[idx];
    LOGI("object init call.");
    n.pending_reset = 0;
    n.flags = 0xff;
    n.received = 0;
    n.ch2 = n.ch3 = nullptr;
    n.ch4 = nullptr;
    ObjectSysConfig c{};
    uint16_t w = 0, h = 0;
    auto fail = [&]() {
        LOGE("go to err_exit");
        object_deinit_dev(idx);
        return -1;
    };
    // ds_read returns 0 on failure, here and in the reads below.
    if (ds_read(OBJECT_SYS_CONFIG_PATH, &c, sizeof c) == 0) {
        LOGE("\tread OBJECT_SYS_CONFIG failed");
        return fail();
    }
    n.dust_flag = c.dust_filter_flag;
    n.trigger_type = c.trigger_type;
    LOGI("object_sys_config.dust_filter_flag = %d.", c.dust_filter_flag);
    LOGI("object_sys_config.trigger_type = %d.", c.trigger_type);
    auto bgm_skip = [&](const char *err) {
        BgmSysConfig b{};
        if (ds_read(BGM_SYS_CONFIG_PATH, &b, sizeof b) == 0) {
            LOGE("%s", err);
            return false;
        }
        // Converts the object rate into background model steps to leave out. With object_freq 5
        // and bgm_freq 1, k is 6 / 2 = 3 and two of three records are skipped; a k of 0 or 1 skips
        // none.
        uint32_t k = (c.object_freq + 1u) / (b.bgm_freq + 1u);
        n.skip_value = (uint8_t)(k > 1 ? k - 1 : 0);
        return true;
    };
    FgSysConfig f{};
    SubVframeSysConfig s{};
    if (!n.dust_flag) {
        if (c.trigger_type == 2) {
            LOGI("\tobject focus on DATA_TYPE_FG_DIFF2");
            n.skip_value = c.object_freq;
            if (ds_read(FG_SYS_CONFIG_PATH, &f, sizeof f) == 0) {
                LOGE("\tread FG_SYS_CONFIG failed");
                return fail();
            }
            w = f.fg_width;
            h = f.fg_height;
        } else if (c.trigger_type == 3) {
            LOGI("\tobject focus on DATA_TYPE_FG_BGM");
            if (!bgm_skip("\tread BGM_SYS_CONFIG error."))
                return fail();
            if (ds_read(SUB_VFRAME_SYS_CONFIG_PATH, &s, sizeof s) == 0) {
                LOGE("\tread SUB_VFRAME_SYS_CONFIG error");
                return fail();
            }
            w = s.width;
            h = s.height;
        } else {
            LOGE("\ttrigger_type error");
            return fail();
        }
        ams_event_register(object_trigger, nullptr, c.trigger_type);
    } else {
        LOGI("\tdust_filter: object focus on DATA_TYPE_FG_BGM");
        if (!bgm_skip("\tdust_filter: read BGM_SYS_CONFIG error."))
            return fail();
        if (ds_read(SUB_VFRAME_SYS_CONFIG_PATH, &s, sizeof s) == 0) {
            LOGE("\tdust_filter: read SUB_VFRAME_SYS_CONFIG error");
            return fail();
        }
        w = s.width;
        h = s.height;
        if (ds_read(FG_SYS_CONFIG_PATH, &f, sizeof f) == 0) {
            LOGE("\tdust_filter:read FG_SYS_CONFIG failed");
            return fail();
        }
        // Kept apart from w and h, which come from the sub frame, so that dust_filter_process can
        // compare the two mask sizes.
        n.fg_w = f.fg_width;
        n.fg_h = f.fg_height;
        // Dust mode listens to all three channels whatever trigger_type says; by day the trigger
        // uses channel 3 alone.
        ams_event_register(object_trigger, nullptr, 3);
        ams_event_register(object_trigger, nullptr, 4);
        ams_event_register(object_trigger, nullptr, 2);
    }
    n.sub_w = w;
    n.sub_h = h;
    n.record.mask_w = w;
    n.record.mask_h = h;
    LOGI("\twidth, height = %d, %d", w, h);
    n.record.objects = static_cast<ObjectInfo *>(calloc(OBJECT_MAX, sizeof(ObjectInfo)));
    n.record.dust = static_cast<ObjectInfo *>(calloc(OBJECT_MAX, sizeof(ObjectInfo)));
    if (!n.record.objects || !n.record.dust) {
        LOGE("\tobject malloc error");
        return fail();
    }
    n.det = object_detection_create(w, h);
    if (!n.det) {
        LOGE("\tobject detection create failed.");
        return fail();
    }
    n.image = libimage_create();
    if (!n.image) {
        LOGE("Create object image handler error.");
        return fail();
    }
    read_lights(n, false);
    n.record.dust_flag = n.dust_flag;
    LOGI("object init over.");
    // Set last: the callbacks were registered before the buffers existed, and object_trigger turns
    // calls away until this is 1.
    n.inited = 1;
    return 0;
}

extern "C" int object_trigger(uint32_t idx, void *data, uint32_t ch, AmsCallbackEntry *)
{
    if (idx >= 1 || !g_obj[idx].inited) {
        LOGW("Object has not been inited");
        return 0;
    }
    ObjectNode &n = g_obj[idx];
    // Handled before the data check and before any input is used, so grouping and input pairing
    // start afresh with the current light state.
    if (n.pending_reset.load()) {
        read_lights(n, true);
        object_detection_reset(n.det);
        n.received = 0;
        n.ch2 = n.ch3 = nullptr;
        n.ch4 = nullptr;
        n.pending_reset = 0;
    }
    if (!data) {
        LOGE("object trigger failed: illegal input, NULL == factor.");
        return -1;
    }
    const bool night = n.ir_state || n.wl_state;
    if (!n.dust_flag || !night) {
        uint32_t want = n.dust_flag ? 3 : n.trigger_type;
        if (ch != want)
            return 0;
        // With skip_value 2 the counter returns at 1 and 2 and lets the third record through.
        if (++n.skip <= n.skip_value)
            return 0;
        n.skip = 0;
        n.input = static_cast<FgRecord *>(data);
    } else {
        if (ch == 2) {
            n.ch2 = static_cast<FgRecord *>(data);
            n.received |= 4;
        } else if (ch == 4) {
            n.ch4 = static_cast<BgmBackground *>(data);
            n.received |= 1;
        } else if (ch == 3) {
            n.ch3 = static_cast<FgRecord *>(data);
            n.input = n.ch3;
            n.received |= 2;
        } else {
            return 0;
        }
        // Both masks must show the same moment. If channel 2 has pts 100 and channel 3 has 140,
        // bit 4 is dropped and the node waits for a newer channel 2 record.
        if ((n.received & 6) == 6 && n.ch2->pts != n.ch3->pts)
            n.received &= (uint8_t)(n.ch2->pts < n.ch3->pts ? ~4 : ~2);
        if (n.received != 7)
            return 0;
        if (++n.skip <= n.skip_value)
            return 0;
        n.skip = 0;
        // The background is kept for the next pass, while both masks must arrive anew.
        n.received = 1;
    }
    // A failed detection sends nothing, but a frame without objects still goes out with a count of
    // 0.
    if (!n.input || object_detection_process(&n.record, n.input, n.det) != 0)
        return 0;
    n.record.source = n.input;
    n.record.pts = n.input->pts;
    // dust_filter_process appends to this count, so it must be cleared for each frame.
    n.record.dust_count = 0;
    if (n.dust_flag && night) {
        ObjectDustState st{n.ch2, n.ch3, n.ch4, n.fg_w, n.fg_h, n.sub_w, n.sub_h};
        if (dust_filter_process(&n.record, &st) == 0 && n.record.dust_count)
            LOGI("after: obj_desc->common_desc.dust_num = %d", n.record.dust_count);
        n.record.difference = n.ch2;
        n.record.background = n.ch4;
        n.record.ir_state = n.ir_state;
        n.record.wl_state = n.wl_state;
    }
    // Receivers get the node's own record and arrays, which the next processed frame overwrites.
    ams_event_trigger(idx, &n.record, 6);
    return 0;
}

extern "C" void object_main(void)
{
    object_models_register();
    AmsNode *node = ams_vdr_find("object");
    if (!node)
        return;
    // The trigger is not installed here; object_init_dev subscribes it once the configuration
    // tells which channels are needed.
    node->event_type_mask |= 0x03;
    node->init_dev = object_init_dev;
    node->deinit_dev = object_deinit_dev;
    node->control_dev = object_control_dev;
}
