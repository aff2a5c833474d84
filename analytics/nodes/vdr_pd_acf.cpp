// vdr_pd_acf: the person node, first form. On frames with motion (objects
// on channel 6) it runs the boosted-tree detector (analytics/acf/) over the
// detection window of `pd_acf_sys_config` (its size centred on the moving
// objects and kept in the frame, shrunk by the configured factor), with the
// scan split over two frames (3 scales, then the rest); it keeps the boxes
// that overlap a moving object, lie in the person regions (10 x 10 grid
// test, at least half of it) and score above the threshold that the
// sensitivity curves give at the configured level and light mode (with `pd_use_tracking`,
// the object tracker's units replace the detections first, each with the
// detector and score of the box it came from), and drives the person
// alarm: 0x8024 after the first evaluation with a person, 0x8025 after five
// evaluations without one. Every evaluation hands its result set (boxes in
// 1/10000 of the frame) to list 7; a people request on list 32 makes it
// evaluate the next five frames even while person detection is off (sets,
// no alarm). The lamp states of the object record choose the models (day,
// infrared, white lamp; none while a lamp blinks) and, with a lamp on, the
// window's luma goes through the night high-pass before the scan.
//
// Left for later: the object-based and cost-limited windows and the
// alternating alignment, the detection interval beyond the two-frame split,
// the validity curves, the trajectory
// check and the suppression filters; a list-32 request is taken at the next
// complete set of records, not run at once.
//
// Threads: the trigger runs on "ams"; the reload handler runs on the event
// loop and only sets the atomic request.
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

struct Pd {
    bool inited = false;
    uint16_t fw = 0, fh = 0; // frame
    uint16_t mw = 0, mh = 0; // foreground map of the objects
    uint16_t ww = 0, wh = 0; // detection image
    uint16_t win_w = 0, win_h = 0, factor = 1; // detection window in the frame, shrink factor
    int16_t win_x = 0, win_y = 0;
    std::vector<uint8_t> cut;                  // the window's luma, cut from the frame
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
    // Lamps: (white lamp << 1) | infrared from the object record; the
    // models are set for `models_mode`.
    uint8_t light_mode = 0, models_mode = 0xff;
    bool have_models = true;
    FastBlurCtx blur{};
    bool blur_ready = false;
    std::vector<uint8_t> tmp;
    bool requested = false;
    uint32_t request_age = 0;
    AcfDetect det;
    std::vector<uint8_t> y, u, v;
    std::vector<uint16_t> row;
    uint32_t received = 0;
    const VframeDesc *frame = nullptr;
    const ObjectRecord *obj = nullptr;
    std::vector<AmsRect> moving; // object boxes of the window's frame, frame pixels
    bool pending = false;
    AmsPoint polys[MAX_POLYGONS][POLY_POINTS];
    uint8_t npts[MAX_POLYGONS] = {};
    int npoly = 0;
    uint32_t enabled = 0;
    int alarm = 0;
    int misses = 0;
};
Pd g;
std::atomic<int> g_reload{0};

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

int reload_cb(uint32_t, const void *, uint32_t)
{
    g_reload = 1;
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

bool overlaps_moving(const AmsRect &b)
{
    for (const AmsRect &m : g.moving)
        if (rect_get_overlap(&b, &m) > 0)
            return true;
    return false;
}

void alarm_step(bool person)
{
    if (person) {
        g.misses = 0;
        if (!g.alarm) {
            g.alarm = 1;
            LOGI("PD start");
            msg_send(MSG_PD_START, nullptr, 0);
        }
        return;
    }
    if (g.alarm && ++g.misses >= END_MISSES) {
        g.alarm = 0;
        g.misses = 0;
        LOGI("PD end");
        msg_send(MSG_PD_END, nullptr, 0);
    }
}

// Start of a window of `size` centred on [lo, hi] and kept inside [0, full).
int16_t centre(int lo, int hi, int size, int full)
{
    int x = (lo + hi + 1) / 2 - size / 2;
    x = x < 0 ? 0 : x;
    x = x + size > full ? full - size : x;
    return (int16_t)(x & ~1);   // even, for the half-size chroma planes
}

void prepare_window()
{
    g.moving.clear();
    AmsRect area{INT16_MAX, INT16_MAX, INT16_MIN, INT16_MIN};
    for (uint32_t i = 0; g.obj->objects && i < g.obj->count; i++) {
        const AmsRect &o = g.obj->objects[i].box;
        const AmsRect r{(int16_t)(o.x0 * g.fw / g.mw), (int16_t)(o.y0 * g.fh / g.mh),
                        (int16_t)((o.x1 + 1) * g.fw / g.mw - 1), (int16_t)((o.y1 + 1) * g.fh / g.mh - 1)};
        g.moving.push_back(r);
        area = AmsRect{std::min(area.x0, r.x0), std::min(area.y0, r.y0), std::max(area.x1, r.x1),
                       std::max(area.y1, r.y1)};
    }
    // The window of the configured size over the motion area.
    g.win_x = g.moving.empty() ? 0 : centre(area.x0, area.x1, g.win_w, g.fw);
    g.win_y = g.moving.empty() ? 0 : centre(area.y0, area.y1, g.win_h, g.fh);
    for (uint32_t j = 0; j < g.win_h; j++)
        memcpy(g.cut.data() + (size_t)j * g.win_w, g.frame->y + (size_t)(g.win_y + j) * g.fw + g.win_x, g.win_w);
    resample_by_shrink_u8(g.y.data(), g.ww, g.wh, g.cut.data(), g.win_w, g.win_h, 1, g.row.data());
    // The frame's chroma planes are at half size: the window's part of
    // them, shrunk like the luma.
    const uint32_t cw = g.win_w / 2, ch = g.win_h / 2, cf = g.factor / 2;
    for (int p = 0; p < 2; p++) {
        const uint8_t *src = p ? g.frame->v : g.frame->u;
        std::vector<uint8_t> &dst = p ? g.v : g.u;
        if (!src) {
            memset(dst.data(), 128, dst.size());
            continue;
        }
        for (uint32_t j = 0; j < ch; j++)
            memcpy(g.cut.data() + (size_t)j * cw, src + (size_t)(g.win_y / 2 + j) * (g.fw / 2) + g.win_x / 2, cw);
        if (cf <= 1)
            memcpy(dst.data(), g.cut.data(), (size_t)cw * ch);
        else
            resample_by_shrink_u8(dst.data(), cw / cf, ch / cf, g.cut.data(), cw, ch, 1, g.row.data());
    }
    // With a lamp on, the night models see the high-pass of the luma and
    // no colour.
    if (g.light_mode != 0 && g.blur_ready) {
        memset(g.u.data(), 128, g.u.size());
        memset(g.v.data(), 128, g.v.size());
        acf_night_highpass(&g.blur, g.y.data(), g.tmp.data(), g.ww, g.wh);
    }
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
    AcfSlotConfig fb, ub;
    fb.model_id = fb_id;
    fb.detector = 0;
    fb.casc_thr = casc;
    ub.model_id = ub_id;
    ub.detector = 1;
    ub.casc_thr = casc;
    g.have_models = acf_detect_set_model(&g.det, 0, &fb) == 0 && acf_detect_set_model(&g.det, 1, &ub) == 0;
    LOGI("pd light mode %d: models %u, %u", (int)g.light_mode, fb_id, ub_id);
}

// The detections of this evaluation in frame pixels.
std::vector<AcfBox> detections()
{
    std::vector<AcfBox> out;
    const int f = g.factor;
    for (uint32_t i = 0; i < g.det.merged_count; i++) {
        AcfBox b = g.det.merged[i];
        b.x0 = (int16_t)(g.win_x + b.x0 * f);
        b.y0 = (int16_t)(g.win_y + b.y0 * f);
        b.x1 = (int16_t)(g.win_x + b.x1 * f - 1);
        b.y1 = (int16_t)(g.win_y + b.y1 * f - 1);
        LOGI("pd_hw_postprocess, Detector %s, Confid %.2f, Top %d, Bottom %d, Left %d, Right %d",
             b.detector ? "UPPER_BODY" : "FULL_BODY", b.score, b.y0, b.y1, b.x0, b.x1);
        out.push_back(b);
    }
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

int evaluate()
{
    std::vector<AcfBox> set = detections();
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
    int hits = 0;
    for (const AcfBox &b : set) {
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

int pd_trigger(void *data, uint32_t ch)
{
    if (!g.inited)
        return 0;
    if (g_reload.exchange(0)) {
        load_det();
        load_region();
    }
    if (!data) {
        LOGE("pd trigger failed: illegal input.");
        return -1;
    }
    if (ch == 1) {
        g.frame = static_cast<const VframeDesc *>(data);
        g.received |= 0x2;
        if (g.requested && g.request_age++ >= 5) {
            g.requested = false;
            g.request_age = 0;
        }
    } else if (ch == 6) {
        g.obj = static_cast<const ObjectRecord *>(data);
        g.received |= 0x40;
    } else {
        return 0;
    }
    if (g.received != 0x42)
        return 0;
    g.received = 0;
    if ((!g.enabled && !g.requested) || !g.frame || !g.frame->y) {
        g.pending = false;
        if (g.alarm && !g.enabled) {
            g.alarm = 0;
            g.misses = 0;
            msg_send(MSG_PD_END, nullptr, 0);
        }
        return 0;
    }
    if (g.pending) {
        // Second frame: the rest of the scales, then the decision.
        g.det.resume = 1;
        acf_detect(&g.det);
        g.pending = false;
        const int hits = evaluate();
        if (hits)
            LOGI("Filtered Result Num = %d", hits);
        if (g.enabled)
            alarm_step(hits > 0);
        post_result(true);
        return 0;
    }
    if (!g.obj || g.obj->count == 0) {
        if (g.enabled)
            alarm_step(false); // no motion: an evaluation without a person
        post_result(false);
        return 0;
    }
    g.light_mode = (uint8_t)(g.obj->wl_state << 1 | g.obj->ir_state);
    set_models();
    if (!g.have_models) {
        if (g.enabled)
            alarm_step(false);
        post_result(false);
        return 0;
    }
    prepare_window();
    acf_detect_set_image(&g.det, g.y.data(), g.u.data(), g.v.data());
    g.det.merged_count = 0;
    g.det.split = 1;
    acf_detect(&g.det);
    g.pending = true;
    post_result(false);
    return 0;
}

int pd_init()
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
    g = Pd{};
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
    g.ww = (uint16_t)(g.win_w / g.factor);
    g.wh = (uint16_t)(g.win_h / g.factor);
    g.y.resize((size_t)g.ww * g.wh);
    g.u.resize(g.y.size());
    g.v.resize(g.y.size());
    g.cut.resize((size_t)g.win_w * g.win_h);
    g.row.resize(g.fw);
    ChnsConfig c;
    c.input_type = 1;
    c.color_mode = 1;
    c.min_w = 32;
    c.min_h = 40;
    c.pad_w = c.pad_h = 0;
    c.hi_res = 1;
    if (acf_detect_create(&g.det, &c, g.ww, g.wh) != 0)
        return -1;
    g.light_mode = 0;
    set_models();
    g.tmp.resize(g.y.size());
    g.blur_ready = fast_blur_init(&g.blur, g.ww, g.wh) == 0;
    if (acf_detect_init(&g.det) != 0) {
        LOGE("pd init failed.");
        return -1;
    }
    if (g.cfg.pd_use_tracking) {
        OtConfig oc;
        g.prev_luma.assign((size_t)g.fw * g.fh, 0);
        g.ot_ready = ot_init(nullptr, g.fw, g.fh, &oc, &g.ot) == 0;
        if (!g.ot_ready)
            LOGE("pd tracker init error.");
    }
    load_det();
    load_region();
    msg_attach_handler(MSG_PD_REGION_RESTART, reload_cb);
    ams_post_proc_register(nullptr, pd_request_cb, 32);
    g.inited = true;
    LOGI("pd init over.");
    return 0;
}

int pd_init_dev(uint32_t) { return pd_init(); }

void pd_deinit_dev(uint32_t)
{
    msg_detach_handler(MSG_PD_REGION_RESTART, reload_cb);
    if (g.alarm)
        msg_send(MSG_PD_END, nullptr, 0);
    acf_detect_free(&g.det);
    if (g.blur_ready)
        fast_blur_deinit(&g.blur);
    g.blur_ready = false;
    if (g.ot_ready)
        ot_free(&g.ot);
    g.ot_ready = false;
    g.inited = false;
    g.alarm = 0;
}

int pd_control_dev(uint32_t, uint32_t type, uint32_t op)
{
    if (op == AMS_OP_RESET || op == AMS_OP_START) {
        g.pending = false;
        g.received = 0;
    }
    (void)type;
    return 0;
}

} // namespace

extern "C" int pd_trigger_for_test(void *data, uint32_t ch) { return pd_trigger(data, ch); }
extern "C" int pd_init_for_test(void) { return pd_init(); }
extern "C" void pd_deinit_for_test(void) { pd_deinit_dev(0); }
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
}

extern "C" int pd_load_region_for_test(uint16_t fw, uint16_t fh)
{
    g.fw = fw;
    g.fh = fh;
    return load_region();
}

// Tests: one tracking step of the node on a luma plane of fw x fh (the
// tracker is made at the first call); the set that replaces the detections.
extern "C" int pd_track_for_test(const uint8_t *luma, uint16_t fw, uint16_t fh, const AcfBox *dets, int n,
                                 AcfBox *out, int max)
{
    static VframeDesc f;
    if (!g.ot_ready || g.fw != fw || g.fh != fh) {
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
