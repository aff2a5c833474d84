// vdr_pd_acf: the person node. On frames with motion (objects on channel 6)
// it runs the boosted-tree detector (analytics/acf/) over detection
// windows: one window per group of near objects (grown around them, cut to
// the configured window), or the configured window over the whole motion
// area when their scan would cost more; each is shrunk by the configured
// factor (half as much for small windows at high levels). The scan is
// split over the first two records of each detection cycle of
// `pd_acf_detect_interval` records (the first frame up to half of the
// scanned pixels, or 3 scales of the fixed window; the second the rest). In
// continuous mode the prediction windows of list 27 are scanned at position
// 3 of the cycle instead.
//
// It keeps the boxes that are moving (more than 0.22 of the foreground byte
// mask under them set; without a mask, over a moving object), lie in the
// person regions (10 x 10 grid test, at least half of it) and score above the
// threshold that the sensitivity curves give at the configured level and
// light mode (with `pd_use_tracking`, the object tracker's units replace the
// detections first, each with the detector and score of the box it came
// from), and drives the person alarm: 0x8024 after the first evaluation
// with a person, 0x8025 after five evaluations without one. Every
// evaluation hands its result set (boxes in 1/10000 of the frame, each with
// its validity: the level that the inverse curve of its detector gives for
// its score) to list 7; a people request on list 32 makes it evaluate the
// next five frames even while person detection is off (sets, no alarm).
// The lamp states of the object record choose the models (day, infrared,
// white lamp; none while a lamp blinks) and, with a lamp on, the window's
// luma goes through the night high-pass before the scan.
//
// With `pd_enable_suppress`, small boxes are dropped at low and mid levels,
// upper bodies at night against the objects' upper halves, and weak boxes
// that stand exactly where they stood at the last evaluation. At night
// under the infrared lamp, at a low level with a still camera and target
// tracking off, a person must also lie on a long trajectory (channel 7; the
// evaluation does not wait for that record, it takes the last one).
//
// Messages: 0x80d8 rereads the detection settings (reason 1) or the regions
// (reason 2) and resets the node; a motor or pan/tilt movement (0x7004,
// 0x700a) resets it and ends a running alarm; the lens mask (0x7000) ends
// it; 0x80ca rereads the target-tracking switch.
//
// Threads: the trigger and the list callbacks run on "ams"; the message
// handlers run on the event loop and only set the atomic requests that the
// next trigger takes.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "analytics/acf/acf_detect.h"
#include "analytics/acf/object_tracker.h"
#include "analytics/ams/ams.h"
#include "analytics/ams/ams_log.h"
#include "analytics/ams/ams_models.h"
#include "analytics/ams/ams_utils.h"
#include "analytics/ams/vframe.h"
#include "analytics/detection_region.h"
#include "analytics/nodes/md.h"
#include "analytics/nodes/object.h"
#include "analytics/nodes/pd.h"
#include "analytics/nodes/traj_enhance.h"
#include "camera/image_services.h"
#include "camera/libimage.h"
#include "core/datastore/ds.h"
#include "core/models/model_desc.h"
#include "core/models/models_internal.h"
#include "platform/msg.h"

#define LOGI(...) AMS_LOGI(15, __VA_ARGS__)
#define LOGW(...) AMS_LOGW(15, __VA_ARGS__)
#define LOGE(...) AMS_LOGE(15, __VA_ARGS__)

namespace {

enum {
    MAX_POLYGONS = 8,
    POLY_POINTS = 8,
    END_MISSES = 5,
    PD_REGION_BIT = 0x2,
};

const ds_array_extra k_dbl10 = MD_INT_ARRAY(10, OPT_TYPE_DOUBLE, 8);
using PC = PdAcfSysConfig;
const ds_option_desc k_pd_opts[] = {
    MD_ARR(PC, pd_score_thresh_fb_day, 0, 80, k_dbl10),
    MD_ARR(PC, pd_score_thresh_ub_day, 80, 80, k_dbl10),
    MD_ARR(PC, pd_score_thresh_fb_ir, 160, 80, k_dbl10),
    MD_ARR(PC, pd_score_thresh_ub_ir, 240, 80, k_dbl10),
    MD_ARR(PC, pd_score_thresh_fb_wl, 320, 80, k_dbl10),
    MD_ARR(PC, pd_score_thresh_ub_wl, 400, 80, k_dbl10),
    MD_ARR(PC, pd_sensitivity_step, 480, 80, k_dbl10),
    MD_ARR(PC, pd_validity_step, 560, 80, k_dbl10),
    MD_U16(PC, pd_acf_ctn_enabled, 640),
    MD_U16(PC, pd_use_tracking, 642),
    MD_U16(PC, pd_acf_detect_interval, 644),
    MD_U16(PC, max_window_width, 646),
    MD_U16(PC, max_window_height, 648),
    MD_U16(PC, image_width_scale, 650),
    MD_U16(PC, image_height_scale, 652),
    MD_U16(PC, max_window_width_low_cost, 654),
    MD_U16(PC, max_window_height_low_cost, 656),
    MD_U16(PC, image_width_scale_low_cost, 658),
    MD_U16(PC, image_height_scale_low_cost, 660),
    MD_U8(PC, sensitivity_step, 662),
    MD_U8(PC, low_sensitivity, 663),
    MD_U8(PC, mid_sensitivity, 664),
    MD_U8(PC, scale_low_sensitivity, 665),
    MD_U8(PC, pd_enable_suppress, 666),
};
const ds_segment_desc k_pd_seg[] = {MD_SEG("pd_acf_sys_config", DS_LIMIT_RO, DS_ACCESS_ROOT, PC, k_pd_opts)};
const ds_section_desc k_pd_secs[] = {{"pd_acf_sys_config", 1, k_pd_seg}};
const ds_table_desc k_pd_tables[] = {{"pd_acf_sys_config", DS_ATTR_STATIC, 0, 0, 1, k_pd_secs}};
const ds_module_desc k_pd_models = MD_TABLES_ONLY("ams_vdr", k_pd_tables);

// Curve k of the settings (0 full body by day, 1 upper body by day, 2, 3
// infrared, 4, 5 white lamp) at `level`, piecewise linear between the first
// `sensitivity_step` points.
float curve_at(const PdAcfSysConfig *c, int curve, uint8_t level)
{
    double y[10];
    memcpy(y, reinterpret_cast<const uint8_t *>(c) + sizeof y * curve, sizeof y);
    uint32_t xs[10];
    float ys[10];
    const uint8_t n = c->sensitivity_step < 10 ? c->sensitivity_step : 10;
    for (int k = 0; k < n; k++) {
        xs[k] = (uint32_t)c->pd_sensitivity_step[k];
        ys[k] = (float)y[k];
    }
    AmsMapping m{};
    m.count = n;
    m.int_points = xs;
    m.float_values = ys;
    return mapping_i2f(level, &m);
}

enum : uint32_t {
    PD_RX_FRAME = 0x2,
    PD_RX_OBJECTS = 0x40,
    PD_RX_PREDICTION = 0x10000000,
};

enum {
    WIN_MAX = 20,          // object-based windows
    WIN_GROW = 20,         // pixels added on each side of an object's box
    WIN_LEVELS = 18,       // pyramid levels counted in a window's cost
    FIXED_SPLIT = 3,       // levels of the fixed window scanned on the first frame
    DETS_MAX = ACF_MERGED_BOXES,
};
// Object-based windows cost more than the fixed one beyond this many scanned
// pixels (all windows, all levels).
const uint64_t k_cost_limit = 17413750;

// One detection window: where it is in the frame, its shrink factor and
// the size of the prepared image; per level, the pixels its scan covers.
struct PdWin {
    int16_t x = 0, y = 0;
    uint16_t w = 0, h = 0;
    uint8_t f = 2;
    uint16_t iw = 0, ih = 0;
    uint8_t levels = 0;
    uint32_t level_px[WIN_LEVELS] = {};
    uint64_t cost = 0;
};

// The three planes of one prepared window.
struct PdImage {
    std::vector<uint8_t> y, u, v;
};

struct Pd {
    bool inited = false;
    uint16_t fw = 0, fh = 0; // frame
    uint16_t mw = 0, mh = 0; // foreground map of the objects
    uint16_t win_w = 0, win_h = 0, factor = 1; // configured window in the frame, shrink factor
    std::vector<uint8_t> cut;                  // a window's plane, cut from the frame
    PdAcfSysConfig cfg{};
    uint8_t level = 0;
    float thr[6] = {17.5f, 17.0f, 18.0f, 17.3f, 16.5f, 17.5f};
    // Tracking: the tracker, the luma of the last evaluation and its
    // detections (frame pixels).
    OtTracker ot{};
    bool ot_ready = false;
    std::vector<uint8_t> prev_luma;
    std::vector<AcfBox> prev_dets;
    // The result set of the evaluation (list 7) and the people requests of
    // the line and intrusion nodes (list 32).
    PdResultSet result{};
    // Lamps: (white lamp << 1) | infrared, read from the image library at
    // each reset (a lamp change resets the nodes); the models are set for
    // `models_mode`.
    uint8_t light_mode = 0, models_mode = 0xff;
    LibImageHandle *image = nullptr;
    bool have_models = true;
    FastBlurCtx blur{};
    bool blur_ready = false;
    std::vector<uint8_t> tmp;
    bool requested = false;
    uint32_t request_age = 0;
    AcfDetect det;
    uint32_t min_w = 32, min_h = 40; // the smallest image the models scan
    std::vector<uint16_t> row;
    uint32_t received = 0;
    const VframeDesc *frame = nullptr;
    const ObjectRecord *obj = nullptr;
    std::vector<AmsRect> moving; // object boxes of the window's frame, frame pixels
    // The detection cycle: object records since the last reset (wraps at
    // six cycles), the one being evaluated, and the last record evaluated.
    uint32_t frame_count = 0, cycle_pos = 0;
    uint64_t seq = 0, evaluated_seq = 0;
    // The windows chosen at the start of a cycle and the split of their
    // scan: windows before `pend_win` were scanned whole on the first frame,
    // `pend_win` up to level `pend_level` (its image kept in `pend_img`).
    PdWin wins[WIN_MAX];
    int nwins = 0;
    int pend_win = 0, pend_level = 0;
    bool pending = false;
    PdImage pend_img, work_img;
    std::vector<AcfBox> dets; // this cycle's detections, frame pixels (at most DETS_MAX)
    AmsPoint polys[MAX_POLYGONS][POLY_POINTS];
    uint8_t npts[MAX_POLYGONS] = {};
    int npoly = 0;
    uint32_t enabled = 0;
    int hits = 0, misses = 0;
    // Evaluations since the camera last moved (up to 100).
    uint8_t ptz_still = 0;
    // Continuous mode: the prediction windows of list 27 (frame pixels) and
    // the time of the last frame evaluated.
    AmsRect predicted[PD_PREDICT_MAX] = {};
    uint32_t npredicted = 0;
    uint64_t last_pts = UINT64_MAX;
    // The trajectories of channel 7 (the last record).
    const TrajRecord *traj = nullptr;
    // The inverse curves, score to validity level: full and upper body by
    // day, under the white lamp.
    float inv_x[4][10] = {};
    uint32_t inv_y[4][10] = {};
    uint8_t inv_n = 0;
    // The boxes (pixels, x y w h) of the last evaluation, for the weak-box
    // check; kept over resets.
    std::vector<AmsRect> prev_motion;
};
Pd g;
std::atomic<int> g_reload{0};
// Requests of the message handlers (event loop), taken by the next trigger
// on "ams": reset after a camera movement, the pan/tilt or motor moving,
// the lens mask ending the alarm, the prediction result dropped.
std::atomic<int> g_reset{0}, g_moved{0}, g_drop_prediction{0}, g_lamps{0};
// The person alarm is on. The lens-mask handler ends it on the event loop:
// with the mask set through the settings the frame source stops, and no
// record would come to end it on "ams".
std::atomic<int> g_alarm{0};
std::atomic<uint32_t> g_target_track{0};
uint64_t g_cost_limit = k_cost_limit;

void load_det()
{
    uint8_t d[12] = {};
    if (ds_read(PD_DETECT_PATH, d, sizeof d) != (int)sizeof d) {
        LOGW("read PD_DETECT failed, PD module config file not found.");
        memset(d, 0, sizeof d);
    }
    g.enabled = (uint32_t)(d[0] | d[1] << 8 | d[2] << 16 | d[3] << 24);
    g.level = d[4];
    LOGI("PD det switch: %d, sensitivity: %hhu", (int)g.enabled, g.level);
    pd_thresholds(&g.cfg, g.level, g.thr);
    LOGI("pd sensitivity %d: day %.2f %.2f, grey %.2f %.2f, night %.2f %.2f", (int)g.level, g.thr[0], g.thr[1],
         g.thr[2], g.thr[3], g.thr[4], g.thr[5]);
}

// The person regions of the shared detection regions (flag bit 1). A stored
// point count outside 4..8 is refused: the section holds eight points.
int load_region()
{
    g.npoly = 0;
    DetectionRegionMode mode{1};
    ds_read("/detection_region/mode_status", &mode, sizeof mode);
    const bool custom = mode.status == 1;
    const int max = custom ? 64 : 16;
    for (int n = 1; n <= max && g.npoly < MAX_POLYGONS; n++) {
        const std::string path =
            std::string(custom ? "/detection_region/region_info_" : "/detection_region/global_region_info_") +
            std::to_string(n);
        DetectionRegion r;
        if (ds_read(path.c_str(), &r, sizeof r) != (int)sizeof r)
            break;
        if (!(mode.status == 2 || (r.activeZone_bitmap & PD_REGION_BIT)))
            continue;
        if (r.point_num < 4 || r.point_num > POLY_POINTS) {
            LOGW("pd dr polygon region invaild.");
            continue;
        }
        uint32_t pts[2 * POLY_POINTS];
        memcpy(pts, reinterpret_cast<const uint8_t *>(&r) + 4, sizeof pts);
        for (uint32_t k = 0; k < r.point_num; k++) {
            g.polys[g.npoly][k].x = (int16_t)(pts[2 * k] * g.fw / 10000);
            g.polys[g.npoly][k].y = (int16_t)(pts[2 * k + 1] * g.fh / 10000);
        }
        g.npts[g.npoly] = (uint8_t)r.point_num;
        g.npoly++;
    }
    return g.npoly;
}

// 0x80d8 {u32 reason}: reason 1 rereads the detection settings, 2 the
// regions, any other only resets the node; another length is ignored.
int reload_cb(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != 4)
        return 0;
    uint32_t reason;
    memcpy(&reason, data, 4);
    g_reload |= reason < 31 ? (int)(1u << reason) : 0;
    g_reload |= 1; // the reset itself
    return 0;
}

// At least half of the box's 10 x 10 grid lies in the regions.
bool in_regions(const AmsRect &b)
{
    const int bw = b.x1 - b.x0 + 1, bh = b.y1 - b.y0 + 1;
    if (bw <= 0 || bh <= 0)
        return false;
    int count = 0;
    for (int p = 0; p < g.npoly; p++) {
        AmsPoint grid[POLY_POINTS];
        for (int k = 0; k < g.npts[p]; k++) {
            grid[k].x = (int16_t)((g.polys[p][k].x - b.x0) * 10 / bw);
            grid[k].y = (int16_t)((g.polys[p][k].y - b.y0) * 10 / bh);
        }
        for (int j = 0; j < 10; j++)
            for (int i = 0; i < 10; i++)
                if (point_in_polygon(ams_point_pack(AmsPoint{(int16_t)i, (int16_t)j}), g.npts[p], grid))
                    if (++count >= 50)
                        return true;
    }
    return false;
}

// A box is moving when more than 0.22 of the foreground byte mask's cells
// under it are set. Without a mask (records that carry none) it is moving
// when it overlaps a moving object.
bool overlaps_moving(const AmsRect &b)
{
    const FgRecord *src = g.obj ? g.obj->source : nullptr;
    const int mw = g.obj && g.obj->mask_w ? g.obj->mask_w : g.mw, mh = g.obj && g.obj->mask_h ? g.obj->mask_h : g.mh;
    if (src && src->fg_corse_data && mw && mh) {
        const int x0 = std::clamp(b.x0 * mw / g.fw, 0, mw), x1 = std::clamp((b.x1 + 1) * mw / g.fw, 0, mw);
        const int y0 = std::clamp(b.y0 * mh / g.fh, 0, mh), y1 = std::clamp((b.y1 + 1) * mh / g.fh, 0, mh);
        const int cells = (x1 - x0) * (y1 - y0);
        if (cells <= 0)
            return false;
        int set = 0;
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++)
                set += src->fg_corse_data[(size_t)y * mw + x] != 0;
        return set > 0.22 * cells;
    }
    LOGW("mark_motion_pd_result: empty fg!");
    for (const AmsRect &m : g.moving)
        if (rect_get_overlap(&b, &m) > 0)
            return true;
    return false;
}

// Ends a running alarm once, whichever thread gets there first.
void end_alarm()
{
    if (g_alarm.exchange(0)) {
        LOGI("PD end");
        msg_send(MSG_PD_END, nullptr, 0);
    }
}

// The lamps of the image library; the models follow at the next scan.
void update_light_mode()
{
    if (g.image)
        g.light_mode = (uint8_t)(image_wl_state(g.image) << 1 | (image_ir_on(g.image) ? 1 : 0));
}

void alarm_step(bool person)
{
    if (person) {
        g.misses = 0;
        // A person still in view after the lens mask ended the alarm starts
        // none until a miss.
        if (++g.hits == 1 && !g_alarm.exchange(1)) {
            LOGI("PD start");
            msg_send(MSG_PD_START, nullptr, 0);
        }
        return;
    }
    g.hits = 0;
    if (++g.misses >= END_MISSES && g_alarm.load()) {
        g.misses = 0;
        end_alarm();
    }
}

// Start of `size` centred on [lo, hi] and kept inside [0, full), even (for
// the half-size chroma planes).
int16_t centre(int lo, int hi, int size, int full)
{
    int x = (lo + hi + 1) / 2 - size / 2;
    x = x + size > full ? full - size : x;
    x = x < 0 ? 0 : x;
    return (int16_t)(x & ~1);
}

int16_t keep_in(int x, int size, int full)
{
    x = x + size > full ? full - size : x;
    x = x < 0 ? 0 : x;
    return (int16_t)(x & ~1);
}

// Horizontal start of a window of `size` over [lo, hi]: centred when the
// area is not wider; otherwise it moves over the area cycle by cycle, by day
// between its right and left edges, under a lamp between left edge, centre
// and right edge.
int16_t place_x(int lo, int hi, int size, int full, uint8_t light_mode, uint32_t cycle)
{
    if (hi - lo + 1 <= size)
        return centre(lo, hi, size, full);
    if (light_mode == 0)
        return keep_in(cycle % 2 == 0 ? hi + 1 - size : lo, size, full);
    switch (cycle % 3) {
    case 0: return keep_in(lo, size, full);
    case 1: return centre(lo, hi, size, full);
    default: return keep_in(hi + 1 - size, size, full);
    }
}

// Shrink factor, prepared size and per-level scan pixels of a window; false
// when the prepared image is smaller than the models.
bool finish_window(PdWin &w, const PdAcfSysConfig &cfg, uint8_t level, uint16_t fw, uint16_t fh,
                   const ChnsConfig &chns)
{
    w.f = (uint8_t)(1000 / cfg.image_width_scale);
    // A small window at a high level is looked at twice as closely, where
    // the closer image still fits in the frame.
    if (level >= cfg.scale_low_sensitivity && w.f >= 2) {
        const uint64_t win_px = (uint64_t)(w.w / w.f) * (w.h / w.f);
        const uint64_t frame_px = (uint64_t)(fw / w.f) * (fh / w.f);
        if (win_px * 4 < frame_px && (uint32_t)w.w * 2 / w.f <= fw && (uint32_t)w.h * 2 / w.f <= fh)
            w.f = (uint8_t)(w.f / 2);
    }
    // Sizes that the luma and the half-size chroma planes divide evenly.
    const uint16_t step = (uint16_t)(2 * w.f);
    w.w = (uint16_t)(w.w - w.w % step);
    w.h = (uint16_t)(w.h - w.h % step);
    w.iw = (uint16_t)(w.w / w.f);
    w.ih = (uint16_t)(w.h / w.f);
    if (w.iw < chns.min_w || w.ih < chns.min_h || w.iw == 0 || w.ih == 0)
        return false;
    ChnsPyramid p;
    if (chns_pyramid_setup(&p, &chns, w.iw, w.ih) != 0)
        return false;
    w.levels = (uint8_t)std::min(p.n_scales, (int)WIN_LEVELS);
    w.cost = 0;
    for (int l = 0; l < w.levels; l++) {
        w.level_px[l] = (uint32_t)p.scales[l].w * p.scales[l].h;
        w.cost += w.level_px[l];
    }
    return true;
}

// The fixed-size window over the motion area `a` (frame pixels).
bool fixed_window(const AmsRect &a, PdWin &w, const PdAcfSysConfig &cfg, uint8_t level, uint8_t light_mode,
                  uint32_t cycle, uint16_t fw, uint16_t fh, const ChnsConfig &chns)
{
    if (a.x1 - a.x0 + 1 <= 3 || a.y1 - a.y0 + 1 <= 3)
        return false;
    w = PdWin{};
    w.w = (uint16_t)(cfg.max_window_width & ~1u);
    w.h = (uint16_t)(cfg.max_window_height & ~1u);
    w.y = centre(a.y0, a.y1, w.h, fh);
    w.x = place_x(a.x0, a.x1, w.w, fw, light_mode, cycle);
    return finish_window(w, cfg, level, fw, fh, chns);
}

// Object-based windows over `boxes` (frame pixels): near boxes merged while
// the union stays small, or fits the configured window and is mostly
// covered by the two; each grown by WIN_GROW, made even, cut to the
// configured window when larger. Returns the count, at most WIN_MAX.
int object_windows(std::vector<AmsRect> boxes, PdWin *out, const PdAcfSysConfig &cfg, uint8_t level,
                   uint8_t light_mode, uint32_t cycle, uint16_t fw, uint16_t fh, const ChnsConfig &chns)
{
    const int W = cfg.max_window_width & ~1, H = cfg.max_window_height & ~1;
    for (bool merged = true; merged;) {
        merged = false;
        for (size_t i = 0; i < boxes.size() && !merged; i++)
            for (size_t j = i + 1; j < boxes.size() && !merged; j++) {
                const AmsRect &a = boxes[i], &b = boxes[j];
                const int aw = a.x1 - a.x0 + 1, ah = a.y1 - a.y0 + 1, bw = b.x1 - b.x0 + 1, bh = b.y1 - b.y0 + 1;
                const int dx = std::abs((a.x0 + a.x1) - (b.x0 + b.x1)) / 2;
                const int dy = std::abs((a.y0 + a.y1) - (b.y0 + b.y1)) / 2;
                if (dx > std::max(80, aw + bw) || dy > std::max(80, ah + bh))
                    continue;
                const AmsRect u{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1),
                                std::max(a.y1, b.y1)};
                const int uw = u.x1 - u.x0 + 1, uh = u.y1 - u.y0 + 1;
                const bool small = uw <= 176 && uh <= 144;
                const bool covered = uw <= W && uh <= H &&
                                     (double)aw * ah + (double)bw * bh >= 0.8 * (double)uw * uh;
                if (!small && !covered)
                    continue;
                boxes[i] = u;
                boxes.erase(boxes.begin() + (long)j);
                merged = true;
            }
    }
    int n = 0;
    for (const AmsRect &b : boxes) {
        if (n == WIN_MAX)
            break;
        int x0 = std::max(0, b.x0 - WIN_GROW), y0 = std::max(0, b.y0 - WIN_GROW);
        int x1 = std::min(fw - 1, b.x1 + WIN_GROW), y1 = std::min(fh - 1, b.y1 + WIN_GROW);
        if ((x1 - x0 + 1) % 2)
            x1 < fw - 1 ? x1++ : x0--;
        if ((y1 - y0 + 1) % 2)
            y1 < fh - 1 ? y1++ : y0--;
        PdWin w;
        const int bw = x1 - x0 + 1, bh = y1 - y0 + 1;
        if (bw > W || bh > H || bw * bh > W * H) {
            w.w = (uint16_t)W;
            w.h = (uint16_t)H;
            w.y = centre(y0, y1, H, fh);
            w.x = place_x(x0, x1, W, fw, light_mode, cycle);
        } else {
            w.w = (uint16_t)bw;
            w.h = (uint16_t)bh;
            w.x = (int16_t)(x0 & ~1);
            w.y = (int16_t)(y0 & ~1);
        }
        if (finish_window(w, cfg, level, fw, fh, chns))
            out[n++] = w;
    }
    return n;
}

// Where the scan of `n` windows is cut between the two frames: windows
// before `*win` whole, `*win` up to level `*lev`. The cut falls where the
// scanned pixels reach half the total, on the side of that level which
// leaves the halves closer.
void split_point(const PdWin *w, int n, int *win, int *lev)
{
    uint64_t total = 0;
    for (int k = 0; k < n; k++)
        total += w[k].cost;
    uint64_t acc = 0;
    for (int k = 0; k < n; k++)
        for (int l = 0; l < w[k].levels; l++) {
            const uint64_t next = acc + w[k].level_px[l];
            if (2 * next >= total) {
                const uint64_t before = total > 2 * acc ? total - 2 * acc : 2 * acc - total;
                const uint64_t after = 2 * next - total;
                int L = after <= before ? l + 1 : l;
                int K = k;
                if (L >= w[k].levels) {
                    K = k + 1;
                    L = 0;
                }
                *win = K;
                *lev = L;
                return;
            }
            acc = next;
        }
    *win = n;
    *lev = 0;
}

// The motion area: the union of the object boxes, or without an object list
// the bounding box of the foreground bits; in frame pixels.
bool motion_area(AmsRect *a)
{
    g.moving.clear();
    AmsRect area{INT16_MAX, INT16_MAX, INT16_MIN, INT16_MIN};
    auto add = [&area](const AmsRect &r) {
        area = AmsRect{std::min(area.x0, r.x0), std::min(area.y0, r.y0), std::max(area.x1, r.x1),
                       std::max(area.y1, r.y1)};
    };
    if (g.obj->objects) {
        for (uint32_t i = 0; i < g.obj->count; i++) {
            const AmsRect &o = g.obj->objects[i].box;
            const AmsRect r{(int16_t)(o.x0 * g.fw / g.mw), (int16_t)(o.y0 * g.fh / g.mh),
                            (int16_t)((o.x1 + 1) * g.fw / g.mw - 1), (int16_t)((o.y1 + 1) * g.fh / g.mh - 1)};
            g.moving.push_back(r);
            add(r);
        }
    } else if (g.obj->source && g.obj->source->fg_data) {
        const uint8_t *bits = g.obj->source->fg_data;
        const uint32_t stride = (g.mw + 7u) / 8;
        for (uint32_t j = 0; j < g.mh; j++)
            for (uint32_t i = 0; i < g.mw; i++)
                if (bits[j * stride + i / 8] & (1u << (i % 8)))
                    add(AmsRect{(int16_t)(i * g.fw / g.mw), (int16_t)(j * g.fh / g.mh),
                                (int16_t)((i + 1) * g.fw / g.mw - 1), (int16_t)((j + 1) * g.fh / g.mh - 1)});
        if (area.x0 <= area.x1)
            g.moving.push_back(area);
    } else {
        LOGE("Neither fg nor obj is inited. Calculate fixed-size detection window error.");
        return false;
    }
    *a = area;
    return area.x0 <= area.x1 && area.y0 <= area.y1;
}

// The windows of a cycle: object-based when the record lists objects and
// their scan is not dearer than the limit, the fixed-size one otherwise.
int choose_windows(uint64_t limit)
{
    g.nwins = 0;
    AmsRect area;
    if (!motion_area(&area))
        return 0;
    const ChnsConfig &chns = g.det.pyramid.cfg;
    const uint32_t phase = g.cycle_pos / std::max<uint32_t>(g.cfg.pd_acf_detect_interval, 2);
    if (g.obj->objects && !g.moving.empty()) {
        PdWin w[WIN_MAX];
        const int n = object_windows(g.moving, w, g.cfg, g.level, g.light_mode, phase, g.fw, g.fh, chns);
        uint64_t cost = 0;
        for (int k = 0; k < n; k++)
            cost += w[k].cost;
        if (n == 0) {
            LOGE("Calculate object-based detection window error. PD detection skipped!");
            return 0;
        }
        if (cost <= limit) {
            std::copy(w, w + n, g.wins);
            g.nwins = n;
            return n;
        }
    }
    if (!fixed_window(area, g.wins[0], g.cfg, g.level, g.light_mode, phase, g.fw, g.fh, chns)) {
        LOGI("No detection window");
        return 0;
    }
    g.nwins = 1;
    return 1;
}

// The buffers hold the largest prepared window: the frame itself (a small
// window at a high level may be looked at unshrunk). Sized, zeroed, on the
// first scan after the start rather than at it: half a dozen frame-sized
// planes that would otherwise be cleared, and so resident, from the start
// on a camera that may never see a person.
void size_scan_buffers()
{
    const size_t px = (size_t)g.fw * g.fh;
    if (g.cut.size() == px && g.row.size() == 2u * g.fw)
        return;
    for (PdImage *img : {&g.pend_img, &g.work_img}) {
        img->y.assign(px, 0);
        img->u.assign(px, 0);
        img->v.assign(px, 0);
    }
    g.cut.assign(px, 0);
    g.row.assign(2u * g.fw, 0);
    g.tmp.assign(px, 0);
}

// Cuts window `w` from the frame into `img`: luma shrunk by the window's
// factor, the half-size chroma planes brought to the luma's size; with a
// lamp on, the night models see the high-pass of the luma and no colour.
void prepare(const PdWin &w, PdImage &img)
{
    const VframeDesc *fr = g.frame;
    for (uint32_t j = 0; j < w.h; j++)
        memcpy(g.cut.data() + (size_t)j * w.w, fr->y + (size_t)(w.y + j) * g.fw + w.x, w.w);
    if (w.f == 1)
        memcpy(img.y.data(), g.cut.data(), (size_t)w.w * w.h);
    else
        resample_by_shrink_u8(img.y.data(), w.iw, w.ih, g.cut.data(), w.w, w.h, 1, g.row.data());
    const uint32_t cw = w.w / 2, ch = w.h / 2;
    for (int p = 0; p < 2; p++) {
        const uint8_t *src = p ? fr->v : fr->u;
        uint8_t *dst = p ? img.v.data() : img.u.data();
        if (!src || g.light_mode != 0) {
            memset(dst, 128, (size_t)w.iw * w.ih);
            continue;
        }
        for (uint32_t j = 0; j < ch; j++)
            memcpy(g.cut.data() + (size_t)j * cw, src + (size_t)(w.y / 2 + j) * (g.fw / 2) + w.x / 2, cw);
        if (w.f == 1) {
            for (uint32_t j = 0; j < w.ih; j++)
                for (uint32_t i = 0; i < w.iw; i++)
                    dst[(size_t)j * w.iw + i] = g.cut[(size_t)(j / 2) * cw + i / 2];
        } else if (w.f == 2) {
            memcpy(dst, g.cut.data(), (size_t)cw * ch);
        } else {
            resample_by_shrink_u8(dst, w.iw, w.ih, g.cut.data(), cw, ch, 1, g.row.data());
        }
    }
    if (g.light_mode != 0 && g.blur_ready)
        acf_night_highpass(&g.blur, img.y.data(), g.tmp.data(), w.iw, w.ih);
}

// The models of the light mode: by day ids 4 and 10, infrared 5 and 11
// (cascade threshold 0), white lamp 12 and 13; a blinking lamp runs none.
void set_models()
{
    if (g.models_mode == g.light_mode)
        return;
    g.models_mode = g.light_mode;
    uint32_t fb_id = 4, ub_id = 10;
    float casc = -1.0f;
    switch (g.light_mode) {
    case 0: break;
    case 1:
    case 3: fb_id = 5, ub_id = 11, casc = 0.0f; break;
    case 2: fb_id = 12, ub_id = 13; break;
    default:
        g.have_models = false;
        LOGI("pd light mode %d: no model", (int)g.light_mode);
        return;
    }
    g.have_models = acf_detect_set_person_models(&g.det, fb_id, ub_id, casc) == 0;
    LOGI("pd light mode %d: models %u, %u", (int)g.light_mode, fb_id, ub_id);
}

// Keeps the best-scored DETS_MAX detections.
void keep_detection(const AcfBox &b)
{
    if (g.dets.size() < DETS_MAX) {
        g.dets.push_back(b);
        return;
    }
    auto low = std::min_element(g.dets.begin(), g.dets.end(),
                                [](const AcfBox &x, const AcfBox &y) { return x.score < y.score; });
    if (low->score < b.score)
        *low = b;
}

// Scans window `w` (prepared in `img` unless resuming) from the detector's
// current level: up to level `upto` (whole when negative); its boxes join
// the cycle's detections in frame pixels.
void scan(const PdWin &w, PdImage &img, bool resume, int upto)
{
    size_scan_buffers();
    if (!resume) {
        if (acf_detect_resize(&g.det, w.iw, w.ih) != 0)
            return;
        prepare(w, img);
        acf_detect_set_image(&g.det, img.y.data(), img.u.data(), img.v.data());
    }
    g.det.merged_count = 0;
    g.det.split = upto >= 0 ? 1 : 0;
    g.det.split_level = (uint8_t)(upto >= 0 ? upto : 0);
    g.det.resume = resume ? 1 : 0;
    acf_detect(&g.det);
    const int f = w.f;
    for (uint32_t i = 0; i < g.det.merged_count; i++) {
        AcfBox b = g.det.merged[i];
        b.x0 = (int16_t)(w.x + b.x0 * f);
        b.y0 = (int16_t)(w.y + b.y0 * f);
        b.x1 = (int16_t)(w.x + b.x1 * f - 1);
        b.y1 = (int16_t)(w.y + b.y1 * f - 1);
        keep_detection(b);
    }
}

// The first frame of a cycle: windows chosen, scanned up to the split.
void scan_first(uint64_t limit)
{
    g.dets.clear();
    g.pending = false;
    if (choose_windows(limit) == 0)
        return;
    if (g.nwins == 1) {
        g.pend_win = 0;
        g.pend_level = std::min<int>(FIXED_SPLIT, g.wins[0].levels);
    } else {
        split_point(g.wins, g.nwins, &g.pend_win, &g.pend_level);
    }
    for (int k = 0; k < g.pend_win; k++)
        scan(g.wins[k], g.work_img, false, -1);
    if (g.pend_win < g.nwins && g.pend_level > 0)
        scan(g.wins[g.pend_win], g.pend_img, false, g.pend_level);
    g.pending = true;
}

// The second frame: the rest of the split window, the other windows whole,
// then one suppression over all detections (frame pixels).
std::vector<AcfBox> scan_rest()
{
    g.pending = false;
    for (int k = g.pend_win; k < g.nwins; k++) {
        const bool resume = k == g.pend_win && g.pend_level > 0;
        scan(g.wins[k], resume ? g.pend_img : g.work_img, resume, -1);
    }
    uint32_t n = (uint32_t)g.dets.size();
    nms(g.dets.data(), &n, 1, 0, 0.65f);
    std::vector<AcfBox> out(g.dets.begin(), g.dets.begin() + n);
    for (const AcfBox &b : out)
        LOGI("pd_hw_postprocess, Detector %s, Confid %.2f, Top %d, Bottom %d, Left %d, Right %d",
             b.detector ? "UPPER_BODY" : "FULL_BODY", b.score, b.y0, b.y1, b.x0, b.x1);
    LOGI("Total people num, %d", (int)out.size());
    return out;
}

bool same_box(const AcfBox &b, const uint16_t p[4])
{
    return b.x0 == p[0] && b.y0 == p[1] && b.x1 == p[2] && b.y1 == p[3];
}

// The tracker's units replace the detections: each unit's box, with the
// detector and score of the entry whose box is the unit's previous box (a
// young unit's among this evaluation's detections, an older one's among the
// last evaluation's).
std::vector<AcfBox> track(const std::vector<AcfBox> &dets)
{
    uint16_t boxes[OT_MAX_DETECTIONS][4];
    uint32_t n = 0;
    for (const AcfBox &b : dets) {
        if (n == OT_MAX_DETECTIONS)
            break;
        const int16_t c[4] = {b.x0, b.y0, b.x1, b.y1};
        const int lim[4] = {g.fw - 1, g.fh - 1, g.fw - 1, g.fh - 1};
        for (int k = 0; k < 4; k++)
            boxes[n][k] = (uint16_t)std::clamp((int)c[k], 0, lim[k]);
        n++;
    }
    const uint8_t *cur = g.frame->y;
    // The last evaluation's luma is all zeros until the first one: taken on
    // the first tracked evaluation, not at the start.
    if (g.prev_luma.size() != (size_t)g.fw * g.fh)
        g.prev_luma.assign((size_t)g.fw * g.fh, 0);
    ot_process(cur, boxes, n, &g.ot);
    ot_ncc_process(cur, g.prev_luma.data(), &g.ot);
    uint16_t ub[32][4], up[32][4];
    uint8_t ages[32];
    const int units = ot_get_boxes(&g.ot, ub, 32);
    ot_get_prev_boxes(&g.ot, up, 32);
    ot_get_ages(&g.ot, ages, 32);
    std::vector<AcfBox> out;
    for (int u = 0; u < units; u++) {
        AcfBox b{};
        b.x0 = (int16_t)ub[u][0];
        b.y0 = (int16_t)ub[u][1];
        b.x1 = (int16_t)ub[u][2];
        b.y1 = (int16_t)ub[u][3];
        const std::vector<AcfBox> &from = ages[u] <= (g.cfg.pd_enable_suppress ? 3 : 1) ? dets : g.prev_dets;
        bool found = false;
        for (const AcfBox &d : from)
            if (same_box(d, up[u])) {
                b.detector = d.detector;
                b.score = d.score;
                found = true;
                break;
            }
        if (!found)
            LOGW("[ZTPDAlignPDResult] error!!");
        out.push_back(b);
    }
    memcpy(g.prev_luma.data(), cur, g.prev_luma.size());
    return out;
}

// The inverse curves of the settings: for each curve the thresholds of its
// first `sensitivity_step` points and the validity levels there.
void build_inverse_curves()
{
    const int curves[4] = {0, 1, 4, 5}; // fb, ub by day; fb, ub under the white lamp
    g.inv_n = (uint8_t)std::min<int>(g.cfg.sensitivity_step, 10);
    for (int c = 0; c < 4; c++) {
        double y[10];
        memcpy(y, reinterpret_cast<const uint8_t *>(&g.cfg) + sizeof y * curves[c], sizeof y);
        for (int k = 0; k < g.inv_n; k++) {
            g.inv_x[c][k] = (float)y[k];
            g.inv_y[c][k] = (uint32_t)std::clamp(g.cfg.pd_validity_step[k], 0.0, 255.0);
        }
    }
}

// The validity of a box: the level the inverse curve of its detector gives
// for its score (the thresholds fall as the sensitivity rises: a score
// above the strictest threshold gets the first level). Day curves by day
// and under the white lamp, the white-lamp curves otherwise.
uint8_t validity_of(float score, uint8_t detector, uint8_t light_mode)
{
    if (g.inv_n == 0)
        return 0;
    const int c = (light_mode == 0 || light_mode == 2 ? 0 : 2) + (detector ? 1 : 0);
    AmsMapping m{};
    m.count = g.inv_n;
    m.float_points = g.inv_x[c];
    m.int_values = g.inv_y[c];
    const uint32_t v = mapping_f2i(&m, score);
    return (uint8_t)std::min<uint32_t>(v, 255);
}

// The size filters of `pd_enable_suppress`: small boxes at low and mid
// levels; at night an upper body against the objects: A its area in the
// objects' map, O its overlap with the upper half of the object it overlaps
// most (the later one on a tie; none: no overlap).
std::vector<AcfBox> size_filter(const std::vector<AcfBox> &in, uint8_t level, uint8_t light_mode,
                                const ObjectRecord *obj)
{
    if (!g.cfg.pd_enable_suppress)
        return in;
    std::vector<AcfBox> out;
    for (const AcfBox &b : in) {
        const int area = (b.x1 - b.x0 + 1) * (b.y1 - b.y0 + 1);
        if (area <= 2499 && level <= g.cfg.low_sensitivity)
            continue;
        if (area < 800 && level <= g.cfg.mid_sensitivity)
            continue;
        if (light_mode != 0 && b.detector == 1) {
            const AmsRect r{(int16_t)(b.x0 * g.mw / g.fw), (int16_t)(b.y0 * g.mh / g.fh),
                            (int16_t)(b.x1 * g.mw / g.fw), (int16_t)(b.y1 * g.mh / g.fh)};
            const int a = (r.x1 - r.x0 + 1) * (r.y1 - r.y0 + 1);
            uint32_t o = 0;
            if (obj && obj->objects && obj->count) {
                int best = 0;
                uint32_t most = 0;
                for (int i = 0; i < obj->count; i++) {
                    const uint32_t v = rect_get_overlap(&r, &obj->objects[i].box);
                    if (v >= most) {
                        most = v;
                        best = i;
                    }
                }
                AmsRect half = obj->objects[best].box;
                half.y1 = (int16_t)(half.y0 + (half.y1 - half.y0) / 2);
                o = rect_get_overlap(&r, &half);
            }
            const double ratio = a > 0 ? (double)o / a : 0.0;
            if (level <= 90 && a < 450)
                continue;
            if (level == 100 && ((ratio >= 0.35 && a <= 129) || (ratio < 0.35 && a < 450)))
                continue;
        }
        out.push_back(b);
    }
    return out;
}

// The trajectory check applies at night under the infrared lamp, with a
// still camera, at a low level and target tracking off.
bool traj_check_applies()
{
    return g_target_track == 0 && g.level <= g.cfg.low_sensitivity && g.ptz_still >= 100 && g.light_mode == 1;
}

// Some box covers the last box of a long (more than 14 points), seen
// trajectory by more than half of it (a quarter for an upper body).
bool traj_confirms(const std::vector<AcfBox> &set, const TrajRecord *tr)
{
    if (!tr || !tr->desc)
        return false;
    const TrajDesc *d = tr->desc;
    const uint32_t mw = tr->mask_w ? tr->mask_w : g.mw, mh = tr->mask_h ? tr->mask_h : g.mh;
    for (int k = 0; k < d->active && k < TRAJ_MAX; k++) {
        const uint8_t idx = d->list[k];
        if (idx >= TRAJ_MAX)
            continue;
        const Trajectory &t = d->traj[idx];
        if (t.count <= 14 || t.fake || !t.last)
            continue;
        const AmsRect &o = t.last->box;
        const AmsRect tb{(int16_t)(o.x0 * g.fw / mw), (int16_t)(o.y0 * g.fh / mh),
                         (int16_t)((o.x1 + 1) * g.fw / mw - 1), (int16_t)((o.y1 + 1) * g.fh / mh - 1)};
        const double area = (double)(tb.x1 - tb.x0 + 1) * (tb.y1 - tb.y0 + 1);
        for (const AcfBox &b : set) {
            const AmsRect r{b.x0, b.y0, b.x1, b.y1};
            if (rect_get_overlap(&r, &tb) > (b.detector ? 0.25 : 0.5) * area)
                return true;
        }
    }
    return false;
}

// The weak-box check of `pd_enable_suppress` at mid and low levels: a weak
// box (small and scoring low) at exactly the place and size of a box of the
// last evaluation stands still, and is taken for a still object, not a
// person. Returns which boxes stay; the set before the check becomes the
// last evaluation's.
std::vector<bool> weak_box_check(const std::vector<AcfBox> &set, uint8_t level, uint8_t light_mode)
{
    std::vector<bool> keep(set.size(), true);
    if (!g.cfg.pd_enable_suppress)
        return keep;
    std::vector<AmsRect> now;
    for (const AcfBox &b : set)
        now.push_back(AmsRect{b.x0, b.y0, (int16_t)(b.x1 - b.x0 + 1), (int16_t)(b.y1 - b.y0 + 1)});
    if (level <= g.cfg.mid_sensitivity)
        for (size_t i = 0; i < set.size(); i++) {
            const int area = now[i].x1 * now[i].y1;
            const bool weak = area <= 2500 && set[i].score < (light_mode == 0 ? 20.5f : 23.0f);
            if (!weak)
                continue;
            for (const AmsRect &p : g.prev_motion)
                if (p.x0 == now[i].x0 && p.y0 == now[i].y0 && p.x1 == now[i].x1 && p.y1 == now[i].y1)
                    keep[i] = false;
        }
    g.prev_motion = now;
    return keep;
}

// Some box of the set overlaps a region polygon by at least a tenth of its
// area (frame pixels).
bool near_regions(const std::vector<AcfBox> &set)
{
    for (const AcfBox &b : set) {
        const int64_t area = (int64_t)(b.x1 - b.x0 + 1) * (b.y1 - b.y0 + 1);
        if (area <= 0)
            continue;
        const AmsRect r{b.x0, b.y0, b.x1, b.y1};
        for (int p = 0; p < g.npoly; p++) {
            const AmsPolygon poly{g.npts[p], g.polys[p]};
            const int32_t ov = polygon_rect_get_overlap(&poly, &r, nullptr, 0);
            if (ov >= 0 && 10 * (int64_t)ov >= area)
                return true;
        }
    }
    return false;
}

int evaluate(std::vector<AcfBox> set)
{
    set = size_filter(set, g.level, g.light_mode, g.obj);
    if (g.ot_ready) {
        const std::vector<AcfBox> dets = set;
        set = track(dets);
        g.prev_dets = dets;
    }
    PdResultSet &rs = g.result;
    rs.count = 0;
    auto unit = [](int v, int full) { return (int16_t)(((int64_t)v * 20000 + full) / (2 * full)); };
    for (const AcfBox &b : set) {
        if (rs.count == PD_RESULT_MAX)
            break;
        rs.box[rs.count] = AmsRect{unit(b.x0, g.fw), unit(b.y0, g.fh), unit(b.x1, g.fw), unit(b.y1, g.fh)};
        rs.detector[rs.count] = b.detector;
        rs.score[rs.count] = b.score;
        rs.validity[rs.count] = 0;
        rs.count++;
    }
    // At night with a still camera and a low level a person must also be
    // on a long trajectory.
    if (traj_check_applies() && !traj_confirms(set, g.traj)) {
        LOGI("pd: no trajectory under the boxes");
        return 0;
    }
    for (uint16_t i = 0; i < rs.count; i++)
        rs.validity[i] = validity_of(rs.score[i], (uint8_t)rs.detector[i], g.light_mode);
    const std::vector<bool> keep = weak_box_check(set, g.level, g.light_mode);
    // Nothing counts unless some box lies a tenth in a region.
    if (!g.enabled || !near_regions(set))
        return 0;
    int hits = 0;
    for (size_t i = 0; i < set.size(); i++) {
        const AcfBox &b = set[i];
        if (!keep[i])
            continue;
        const AmsRect r{b.x0, b.y0, b.x1, b.y1};
        // The day thresholds by day and under the white lamp, the
        // white-lamp ones otherwise.
        const int base = g.light_mode == 0 || g.light_mode == 2 ? 0 : 2;
        if (b.score > g.thr[base + (b.detector ? 1 : 0)] && overlaps_moving(r) && in_regions(r))
            hits++;
    }
    return hits;
}

// Hands the evaluation's set to list 7: the detector's boxes when it ran
// (from_detector 1), an empty set otherwise.
void post_result(bool from_detector)
{
    g.result.pts = g.frame ? g.frame->pts : 0;
    g.result.from_detector = from_detector ? 1 : 0;
    if (!from_detector)
        g.result.count = 0;
    post_proc_trigger_dev(0, &g.result, 7);
}

// A camera movement starts the node afresh: cycle, detections, tracker and
// the alarm counters; a running alarm ends.
void pd_reset()
{
    LOGI("pd reset");
    g.frame_count = 0;
    g.pending = false;
    g.nwins = 0;
    g.dets.clear();
    g.prev_dets.clear();
    g.result.count = 0;
    g.hits = g.misses = 0;
    if (g.ot_ready)
        ot_reset(&g.ot);
}

void pd_msg_status_reset()
{
    LOGI("pd msg status reset");
    g.hits = g.misses = 0;
    end_alarm();
}

// The handlers' requests, on "ams" before the records are taken.
void take_requests()
{
    if (g_moved.exchange(0))
        g.ptz_still = 0;
    if (g_lamps.exchange(0))
        update_light_mode();
    if (g_drop_prediction.exchange(0))
        g.received &= ~0x10000000u;
    if (g_reset.exchange(0)) {
        update_light_mode();
        pd_reset();
        pd_msg_status_reset();
    }
}

// 0x7004 {u32 moving, u32 mode}: the motor moved.
int pd_motor_event(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != MOTORD_STATUS_EVENT_LEN) {
        LOGE("msg buf is NULL");
        return -1;
    }
    uint32_t moving;
    memcpy(&moving, data, 4);
    if ((uint8_t)moving)
        g_moved = 1;
    g_reset = 1;
    return 0;
}

// 0x700a (36 bytes, u32 moving and u32 mode first): pan/tilt. In continuous
// mode a tracking move (moving and mode 1) keeps the node as it is.
int pd_ptz_event(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != PTZ_STATUS_EVENT_LEN) {
        LOGE("msg buf is NULL");
        return -1;
    }
    LOGI("PTZ_EVENT_STATUS");
    uint32_t moving, mode;
    memcpy(&moving, data, 4);
    memcpy(&mode, static_cast<const uint8_t *>(data) + 4, 4);
    if ((uint8_t)moving)
        g_moved = 1;
    if (g.cfg.pd_acf_ctn_enabled && moving == 1 && mode == 1)
        return 0;
    g_drop_prediction = 1;
    g_reset = 1;
    return 0;
}

// 0x7000 {u32}: with the lens masked nobody can be seen; a running alarm
// ends.
int pd_acf_cover_mask_handler(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < 4) {
        LOGE("lens mask mbuf is NULL.");
        return -1;
    }
    uint32_t on;
    memcpy(&on, data, 4);
    if (on) {
        LOGI("lens mask enable: stop pd_acf alarm.");
        end_alarm();
    }
    return 0;
}

// The target-tracking switch: the first word of its section.
int read_target_track()
{
    uint8_t tt[12];
    if (ds_read(TARGET_TRACK_INFO_PATH, tt, sizeof tt) != (int)sizeof tt)
        return -1;
    uint32_t on;
    memcpy(&on, tt, 4);
    g_target_track = on;
    return 0;
}

// 0x80ca: the target-tracking switch changed.
int pd_tt_reload_cb(uint32_t, const void *, uint32_t)
{
    if (read_target_track() != 0) {
        LOGE("read TARGET_TRACK_INFO_PATH failed");
        return -1;
    }
    return 0;
}

struct PdMsg {
    uint32_t id;
    msg_handler_t fn;
};
const PdMsg k_msgs[] = {
    {MSG_PD_REGION_RESTART, reload_cb},
    {MSG_MOTORD_STATUS_EVENT, pd_motor_event},
    {MSG_PTZ_STATUS_EVENT, pd_ptz_event},
    {MSG_COVER_LENS_MASK_RELOAD, pd_acf_cover_mask_handler},
    {MSG_TARGET_TRACK_RELOAD, pd_tt_reload_cb},
};

// List 27: prediction windows for the continuous mode ({u32 count; boxes in
// frame pixels}, at most PD_PREDICT_MAX). Runs on "ams" like the nodes
// that post the lists.
int pd_hw_cb(void *data, uint32_t list)
{
    if (list != 27) {
        LOGE("illegal input.");
        return -1;
    }
    if (!data) {
        LOGE("data in factor is null");
        return -1;
    }
    const auto *p = static_cast<const PdPrediction *>(data);
    LOGI("recieve tt_en_acf_result: detect_win_num = %d", (int)p->count);
    g.npredicted = 0;
    for (uint32_t k = 0; k < p->count && k < PD_PREDICT_MAX; k++) {
        const auto &b = p->box[k];
        const int x0 = std::max<int>(b.x0, 0), y0 = std::max<int>(b.y0, 0);
        const int x1 = std::min<int>(b.x1, g.fw - 1), y1 = std::min<int>(b.y1, g.fh - 1);
        if (x1 - x0 + 1 <= 3 || y1 - y0 + 1 <= 3)
            continue;
        g.predicted[g.npredicted++] = AmsRect{(int16_t)x0, (int16_t)y0, (int16_t)x1, (int16_t)y1};
    }
    g.received |= PD_RX_PREDICTION;
    g.last_pts = UINT64_MAX;
    return 0;
}

// A people request on list 32: the node evaluates the next five frames even
// while person detection is off (result sets, no alarm).
int pd_request_cb(void *, uint32_t list)
{
    if (list != 32) {
        LOGE("pd_request_cb(): illegal input.");
        return -1;
    }
    g.requested = true;
    g.request_age = 0;
    return 0;
}

// One evaluation on a complete set of records. The detection cycle of
// `pd_acf_detect_interval` records: at position 0 the windows are chosen
// and their scan started, at 1 it is finished and decided; the other
// positions only wait.
// Continuous mode, position 3 of the cycle with a prediction: the predicted
// windows are scanned whole on this frame and decided at once.
void scan_predicted()
{
    g.pending = false;
    g.dets.clear();
    g.nwins = 0;
    const ChnsConfig chns = chns_person_config();
    for (uint32_t k = 0; k < g.npredicted && g.nwins < WIN_MAX; k++) {
        const AmsRect &b = g.predicted[k];
        PdWin w;
        w.x = (int16_t)(b.x0 & ~1);
        w.y = (int16_t)(b.y0 & ~1);
        w.w = (uint16_t)((b.x1 - w.x + 1) & ~1);
        w.h = (uint16_t)((b.y1 - w.y + 1) & ~1);
        if (finish_window(w, g.cfg, g.level, g.fw, g.fh, chns))
            g.wins[g.nwins++] = w;
    }
    g.npredicted = 0;
    g.received &= ~PD_RX_PREDICTION;
    if (g.nwins == 0) {
        LOGE("Calculate predict detection window error. PD detection skipped!");
        return;
    }
    for (int k = 0; k < g.nwins; k++)
        scan(g.wins[k], g.work_img, false, -1);
    // Nothing left for scan_rest but the suppression.
    g.pend_win = g.nwins;
    g.pend_level = 0;
}

void decide(std::vector<AcfBox> dets)
{
    const int hits = evaluate(std::move(dets));
    if (hits)
        LOGI("Filtered Result Num = %d", hits);
    if (g.enabled)
        alarm_step(hits > 0);
    post_result(true);
}

void evaluate_step(uint64_t limit)
{
    const uint32_t interval = std::max<uint32_t>(g.cfg.pd_acf_detect_interval, 2);
    const uint32_t pos = g.cycle_pos % interval;
    const bool fresh = g.seq != g.evaluated_seq;
    g.evaluated_seq = g.seq;
    if (g.ptz_still < 100)
        g.ptz_still++;
    if (g.cfg.pd_acf_ctn_enabled && pos == 3 && fresh) {
        if (g.received & PD_RX_PREDICTION) {
            if (g.npredicted == 0) {
                LOGE("error detect_win_state!");
                g.received &= ~PD_RX_PREDICTION;
            } else {
                set_models();
                if (g.have_models) {
                    scan_predicted();
                    if (g.nwins > 0) {
                        decide(scan_rest());
                        return;
                    }
                }
            }
        }
    }
    if (pos == 1 && g.pending && fresh) {
        decide(scan_rest());
        return;
    }
    g.pending = false;
    if (pos != 0 || !fresh || !g.obj) {
        if (g.enabled)
            LOGI("skip pd");
        post_result(false);
        return;
    }
    set_models();
    bool window = false;
    if (g.have_models) {
        scan_first(limit);
        window = g.nwins > 0;
    }
    // No motion (or no model): an evaluation without a person.
    if (!window && g.enabled)
        alarm_step(false);
    post_result(false);
}

int pd_trigger(void *data, uint32_t ch)
{
    if (!g.inited)
        return 0;
    take_requests();
    if (const int r = g_reload.exchange(0)) {
        LOGI("PD reload");
        if (r & 0x2)
            load_det();
        if (r & 0x4)
            load_region();
        update_light_mode();
        pd_reset();
        pd_msg_status_reset();
    }
    if (!data) {
        LOGE("pd trigger failed: illegal input.");
        return -1;
    }
    if (ch == 1) {
        g.frame = static_cast<const VframeDesc *>(data);
        g.received = (g.received & PD_RX_PREDICTION) | PD_RX_FRAME;
        if (g.requested && g.request_age++ >= 5) {
            g.requested = false;
            g.request_age = 0;
        }
    } else if (ch == 6) {
        g.obj = static_cast<const ObjectRecord *>(data);
        g.received |= PD_RX_OBJECTS;
    } else if (ch == 7) {
        // Kept for the trajectory check; the evaluation does not wait for it.
        g.traj = static_cast<const TrajRecord *>(data);
        return 0;
    } else {
        return 0;
    }
    // A frame and its objects; in continuous mode a frame and a prediction
    // will do. Each frame is evaluated once.
    const bool records = (g.received & ~PD_RX_PREDICTION) == (PD_RX_FRAME | PD_RX_OBJECTS);
    const bool predicted = g.cfg.pd_acf_ctn_enabled &&
                           (g.received & (PD_RX_FRAME | PD_RX_PREDICTION)) == (PD_RX_FRAME | PD_RX_PREDICTION);
    if (!records && !predicted)
        return 0;
    g.received &= PD_RX_PREDICTION;
    if (g.frame && g.frame->pts == g.last_pts && g.last_pts != UINT64_MAX)
        return 0;
    if ((!g.enabled && !g.requested) || !g.frame || !g.frame->y) {
        g.pending = false;
        g.frame_count = 0;
        if (!g.enabled) {
            g.hits = g.misses = 0;
            end_alarm();
        }
        return 0;
    }
    // The cycle position of this record; the count wraps after six cycles.
    const uint32_t interval = std::max<uint32_t>(g.cfg.pd_acf_detect_interval, 2);
    g.cycle_pos = g.frame_count;
    g.frame_count = (g.frame_count + 1) % (interval * 6);
    g.seq++;
    g.last_pts = g.frame->pts;
    evaluate_step(g_cost_limit);
    return 0;
}

int pd_init_node()
{
    LOGI("PD init call.");
    VframeSysConfig v{};
    SubVframeSysConfig s{};
    if (ds_read(VFRAME_SYS_CONFIG_PATH, &v, sizeof v) != (int)sizeof v) {
        LOGE("read VFRAME_SYS_CONFIG failed");
        return -1;
    }
    if (ds_read(SUB_VFRAME_SYS_CONFIG_PATH, &s, sizeof s) != (int)sizeof s || !s.width || !s.height) {
        LOGE("read SUB_VFRAME_SYS_CONFIG failed");
        return -1;
    }
    libimage_destroy(g.image);
    g = Pd{};
    g.image = libimage_create();
    if (!g.image) {
        LOGE("Create pd image handler error.");
        return -1;
    }
    g.fw = v.frame_width;
    g.fh = v.frame_height;
    g.mw = s.width;
    g.mh = s.height;
    if (ds_read(PD_ACF_SYS_CONFIG_PATH, &g.cfg, sizeof g.cfg) != (int)sizeof g.cfg) {
        LOGE("read pd_acf system config error");
        return -1;
    }
    if (pd_check_config(&g.cfg, g.fw, g.fh) != 0) {
        LOGE("pd init failed.");
        return -1;
    }
    g.win_w = (uint16_t)(g.cfg.max_window_width & ~1u);
    g.win_h = (uint16_t)(g.cfg.max_window_height & ~1u);
    g.factor = (uint16_t)(1000 / g.cfg.image_width_scale);
    // The window buffers are sized by the first scan (size_scan_buffers):
    // a camera nobody walks past never needs them.
    g.dets.reserve(DETS_MAX);
    const ChnsConfig c = chns_person_config();
    if (acf_detect_create(&g.det, &c, g.fw, g.fh) != 0)
        return -1;
    update_light_mode();
    set_models();
    g.blur_ready = fast_blur_init(&g.blur, g.fw, g.fh) == 0;
    if (acf_detect_init(&g.det) != 0) {
        LOGE("pd init failed.");
        return -1;
    }
    if (g.cfg.pd_use_tracking) {
        OtConfig oc;
        g.ot_ready = ot_init(nullptr, g.fw, g.fh, &oc, &g.ot) == 0;
        if (!g.ot_ready)
            LOGE("pd tracker init error.");
    }
    build_inverse_curves();
    load_det();
    load_region();
    if (read_target_track() != 0)
        LOGW("tt read TARGET_TRACK_INFO failed");
    g_reset = g_moved = g_drop_prediction = g_lamps = 0;
    g_alarm = 0;
    for (const PdMsg &m : k_msgs)
        msg_attach_handler(m.id, m.fn);
    ams_post_proc_register(nullptr, pd_request_cb, 32);
    ams_post_proc_register(nullptr, pd_hw_cb, 27);
    g.inited = true;
    LOGI("pd init over.");
    return 0;
}

// A failed start keeps no image handle.
int pd_init()
{
    const int r = pd_init_node();
    if (r != 0) {
        libimage_destroy(g.image);
        g.image = nullptr;
    }
    return r;
}

int pd_init_dev(uint32_t) { return pd_init(); }

void pd_deinit_dev(uint32_t)
{
    for (const PdMsg &m : k_msgs)
        msg_detach_handler(m.id, m.fn);
    end_alarm();
    libimage_destroy(g.image);
    g.image = nullptr;
    acf_detect_free(&g.det);
    if (g.blur_ready)
        fast_blur_deinit(&g.blur);
    g.blur_ready = false;
    if (g.ot_ready)
        ot_free(&g.ot);
    g.ot_ready = false;
    g.inited = false;
}

int pd_control_dev(uint32_t, uint32_t type, uint32_t op)
{
    if (op == AMS_OP_RESET || op == AMS_OP_START) {
        g.pending = false;
        g.received = 0;
    }
    // The framework resets the nodes on a lamp change: the light mode is
    // read again (the reset leaves a running alarm alone).
    if (op == AMS_OP_RESET)
        g_lamps = 1;
    (void)type;
    return 0;
}

} // namespace

extern "C" int pd_trigger_for_test(void *data, uint32_t ch) { return pd_trigger(data, ch); }
extern "C" int pd_init_for_test(void) { return pd_init(); }
extern "C" void pd_deinit_for_test(void) { pd_deinit_dev(0); }
extern "C" int pd_control_for_test(uint32_t type, uint32_t op) { return pd_control_dev(0, type, op); }
// The model ids of the two slots, 0 when no model runs.
extern "C" void pd_models_for_test(uint32_t ids[2])
{
    ids[0] = g.have_models ? g.det.slots[0].cfg.model_id : 0;
    ids[1] = g.have_models ? g.det.slots[1].cfg.model_id : 0;
}

extern "C" int pd_check_config(const PdAcfSysConfig *c, uint16_t fw, uint16_t fh)
{
    if (c->max_window_width > fw || c->max_window_height > fh || c->max_window_width < 2 ||
        c->max_window_height < 2) {
        LOGE("set_pd_hw_image_paras error: Detect window is bigger than frame size.");
        return -1;
    }
    // The resized window keeps the frame's shape; the resize is a shrink by
    // a power of two, the same both ways.
    const double sw = c->image_width_scale / 1000.0, sh = c->image_height_scale / 1000.0;
    const double frame_shape = (double)fw / fh;
    const double win_shape = (c->max_window_width * sw) / (c->max_window_height * (sh > 0 ? sh : 1));
    const uint32_t f = c->image_width_scale ? 1000u / c->image_width_scale : 0;
    if (!c->image_width_scale || c->image_width_scale != c->image_height_scale || f * c->image_width_scale != 1000 ||
        f < 2 || (f & (f - 1)) != 0 || win_shape - frame_shape > 0.01 || frame_shape - win_shape > 0.01) {
        LOGE("set_pd_hw_image_paras error: invalid size scale.");
        return -1;
    }
    if (c->sensitivity_step < 2 || c->sensitivity_step > 10) {
        LOGE("pd sensitivity curve: %d points", (int)c->sensitivity_step);
        return -1;
    }
    for (int k = 1; k < c->sensitivity_step; k++)
        if (!(c->pd_sensitivity_step[k] > c->pd_sensitivity_step[k - 1]) || c->pd_sensitivity_step[k - 1] < 0) {
            LOGE("pd sensitivity curve: levels not rising");
            return -1;
        }
    return 0;
}

extern "C" void pd_thresholds(const PdAcfSysConfig *c, uint8_t level, float out[6])
{
    const int curves[6] = {0, 1, 4, 5, 2, 3};
    for (int k = 0; k < 6; k++)
        out[k] = curve_at(c, curves[k], level);
}

extern "C" void pd_acf_main(void)
{
    models_register_module("ams_vdr", &k_pd_models);
    AmsNode *n = ams_vdr_find("vdr_pd_acf");
    if (!n)
        return;
    n->init_dev = pd_init_dev;
    n->deinit_dev = pd_deinit_dev;
    n->control_dev = pd_control_dev;
    n->event_type_mask |= 0x01;
    ams_event_register(nullptr, pd_trigger, 6);
    ams_event_register(nullptr, pd_trigger, 1);
    ams_event_register(nullptr, pd_trigger, 7);
}

extern "C" int pd_load_region_for_test(uint16_t fw, uint16_t fh)
{
    g.fw = fw;
    g.fh = fh;
    return load_region();
}

// Tests: one tracking step of the node on a luma plane of fw x fh (the
// tracker is made at the first call); the set that replaces the detections.
// `fresh` starts a new tracker (and forgets the last evaluation) with the
// given `pd_enable_suppress`.
extern "C" int pd_track_for_test(const uint8_t *luma, uint16_t fw, uint16_t fh, const AcfBox *dets, int n,
                                 AcfBox *out, int max, int fresh, uint8_t suppress)
{
    static VframeDesc f;
    if (fresh)
        g.cfg.pd_enable_suppress = suppress;
    if (fresh || !g.ot_ready || g.fw != fw || g.fh != fh) {
        if (g.ot_ready)
            ot_free(&g.ot);
        g.fw = fw;
        g.fh = fh;
        OtConfig oc;
        g.prev_luma.assign((size_t)fw * fh, 0);
        g.prev_dets.clear();
        g.ot_ready = ot_init(nullptr, fw, fh, &oc, &g.ot) == 0;
        if (!g.ot_ready)
            return -1;
    }
    f = VframeDesc{};
    f.y = const_cast<uint8_t *>(luma);
    g.frame = &f;
    const std::vector<AcfBox> d(dets, dets + n);
    const std::vector<AcfBox> set = track(d);
    g.prev_dets = d;
    int k = 0;
    for (; k < (int)set.size() && k < max; k++)
        out[k] = set[k];
    return k;
}

namespace {
PdWindowInfo info_of(const PdWin &w)
{
    PdWindowInfo i{};
    i.x = w.x;
    i.y = w.y;
    i.w = w.w;
    i.h = w.h;
    i.f = w.f;
    i.levels = w.levels;
    i.iw = w.iw;
    i.ih = w.ih;
    i.cost = w.cost;
    return i;
}
} // namespace

// Tests: the object-based windows over `boxes` (frame pixels) and the split
// of their scan.
extern "C" int pd_object_windows_for_test(const AmsRect *boxes, int n, const PdAcfSysConfig *c, uint8_t level,
                                          uint8_t light_mode, uint32_t cycle, uint16_t fw, uint16_t fh,
                                          PdWindowInfo *out, int *split_win, int *split_level)
{
    PdWin w[WIN_MAX];
    const int k = object_windows(std::vector<AmsRect>(boxes, boxes + n), w, *c, level, light_mode, cycle, fw, fh,
                                 chns_person_config());
    for (int i = 0; i < k; i++)
        out[i] = info_of(w[i]);
    split_point(w, k, split_win, split_level);
    return k;
}

// Tests: the fixed-size window over the motion area `a`; 0 when none.
extern "C" int pd_fixed_window_for_test(AmsRect a, const PdAcfSysConfig *c, uint8_t level, uint8_t light_mode,
                                        uint32_t cycle, uint16_t fw, uint16_t fh, PdWindowInfo *out)
{
    PdWin w;
    if (!fixed_window(a, w, *c, level, light_mode, cycle, fw, fh, chns_person_config()))
        return 0;
    *out = info_of(w);
    return 1;
}

// Tests: the windows of the node's last cycle, and the cost above which it
// takes the fixed window (0: the built-in limit).
extern "C" int pd_windows_for_test(PdWindowInfo *out, int max)
{
    int k = 0;
    for (; k < g.nwins && k < max; k++)
        out[k] = info_of(g.wins[k]);
    return k;
}
extern "C" void pd_cost_limit_for_test(uint64_t limit) { g_cost_limit = limit ? limit : k_cost_limit; }

// Tests: the node's message handlers, its alarm state (set it with 0 or 1,
// read it with -1) and the evaluations since the camera last moved.
extern "C" int pd_msg_for_test(uint32_t id, const void *data, uint32_t len)
{
    for (const PdMsg &m : k_msgs)
        if (m.id == id)
            return m.fn(id, data, len);
    return -2;
}
extern "C" int pd_alarm_for_test(int set)
{
    if (set >= 0)
        g_alarm = set;
    return g_alarm;
}
extern "C" uint32_t pd_target_track_for_test(void) { return g_target_track; }

// Tests: the validity of a score, the size filters, the trajectory check
// and its conditions, the weak-box check (after pd_init_for_test).
extern "C" uint8_t pd_validity_for_test(float score, uint8_t detector, uint8_t light_mode)
{
    return validity_of(score, detector, light_mode);
}
extern "C" int pd_size_filter_for_test(const AcfBox *in, int n, uint8_t level, uint8_t light_mode,
                                       const ObjectRecord *obj, AcfBox *out)
{
    const std::vector<AcfBox> r = size_filter(std::vector<AcfBox>(in, in + n), level, light_mode, obj);
    std::copy(r.begin(), r.end(), out);
    return (int)r.size();
}
extern "C" int pd_traj_confirms_for_test(const AcfBox *set, int n, const TrajRecord *tr)
{
    return traj_confirms(std::vector<AcfBox>(set, set + n), tr) ? 1 : 0;
}
extern "C" int pd_traj_applies_for_test(uint32_t target_track, uint8_t level, uint8_t still, uint8_t light_mode)
{
    g_target_track = target_track;
    g.level = level;
    g.ptz_still = still;
    g.light_mode = light_mode;
    return traj_check_applies() ? 1 : 0;
}
extern "C" void pd_weak_for_test(const AcfBox *set, int n, uint8_t level, uint8_t light_mode, uint8_t *keep)
{
    const std::vector<bool> k = weak_box_check(std::vector<AcfBox>(set, set + n), level, light_mode);
    for (int i = 0; i < n; i++)
        keep[i] = k[i] ? 1 : 0;
}

extern "C" int pd_hw_cb_for_test(void *data, uint32_t list) { return pd_hw_cb(data, list); }

// Tests: the sensitivity level and the number of person regions in force.
extern "C" void pd_state_for_test(uint8_t *level, int *regions)
{
    *level = g.level;
    *regions = g.npoly;
}

// Tests: the moving mark of a box (frame pixels) against an object record.
extern "C" int pd_moving_for_test(AmsRect box, const ObjectRecord *obj)
{
    const ObjectRecord *keep = g.obj;
    g.obj = obj;
    g.moving.clear();
    for (uint32_t i = 0; obj && obj->objects && i < obj->count; i++) {
        const AmsRect &o = obj->objects[i].box;
        g.moving.push_back(AmsRect{(int16_t)(o.x0 * g.fw / g.mw), (int16_t)(o.y0 * g.fh / g.mh),
                                   (int16_t)((o.x1 + 1) * g.fw / g.mw - 1), (int16_t)((o.y1 + 1) * g.fh / g.mh - 1)});
    }
    const int r = overlaps_moving(box) ? 1 : 0;
    g.obj = keep;
    return r;
}

// Tests: some box (frame pixels) lies a tenth in the loaded regions.
extern "C" int pd_near_regions_for_test(const AcfBox *set, int n)
{
    return near_regions(std::vector<AcfBox>(set, set + n)) ? 1 : 0;
}
