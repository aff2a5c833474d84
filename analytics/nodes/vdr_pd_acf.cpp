// vdr_pd_acf: the person node, first form. On frames with motion (objects
// on channel 6) it runs the boosted-tree detector (analytics/acf/) over the
// detection window, the whole frame halved, with the scan split over two
// frames (3 scales, then the rest); it keeps the boxes that overlap a moving
// object, lie in the person regions (10 x 10 grid test, at least half of it)
// and score above the day threshold, and drives the person alarm: 0x8024
// after the first evaluation with a person, 0x8025 after five evaluations
// without one.
//
// Left for later, with their settings section: the object-based and
// cost-limited windows, the night models and lamp modes, the tracker's use,
// the result lists 7 and 32, the sensitivity curves and the suppression
// filters.
//
// Threads: the trigger runs on "ams"; the reload handler runs on the event
// loop and only sets the atomic request.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "analytics/acf/acf_detect.h"
#include "analytics/ams/ams.h"
#include "analytics/ams/ams_log.h"
#include "analytics/ams/ams_models.h"
#include "analytics/ams/ams_utils.h"
#include "analytics/ams/vframe.h"
#include "analytics/detection_region.h"
#include "analytics/nodes/md.h"
#include "analytics/nodes/object.h"
#include "core/datastore/ds.h"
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

// Score thresholds of the day models (full body, upper body), tuned with
// the stand-in models on the simulated scene (docs/person-model.md).
const float k_thr[2] = {1.0f, 1.0f};
// The detection window: the frame scaled by one half.
const uint32_t k_scale_div = 2;

struct Pd {
    bool inited = false;
    uint16_t fw = 0, fh = 0; // frame
    uint16_t mw = 0, mh = 0; // foreground map of the objects
    uint16_t ww = 0, wh = 0; // detection image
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
    uint8_t d[12];
    g.enabled = ds_read(PD_DETECT_PATH, d, sizeof d) == (int)sizeof d ? (d[0] | d[1] << 8 | d[2] << 16 | d[3] << 24) : 0;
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

void prepare_window()
{
    resample_by_shrink_u8(g.y.data(), g.ww, g.wh, g.frame->y, g.fw, g.fh, 1, g.row.data());
    // Chroma planes of the frame are already at half size.
    if (g.frame->u && g.frame->v) {
        memcpy(g.u.data(), g.frame->u, g.u.size());
        memcpy(g.v.data(), g.frame->v, g.v.size());
    } else {
        memset(g.u.data(), 128, g.u.size());
        memset(g.v.data(), 128, g.v.size());
    }
    g.moving.clear();
    for (uint32_t i = 0; g.obj->objects && i < g.obj->count; i++) {
        const AmsRect &o = g.obj->objects[i].box;
        g.moving.push_back(AmsRect{(int16_t)(o.x0 * g.fw / g.mw), (int16_t)(o.y0 * g.fh / g.mh),
                                   (int16_t)((o.x1 + 1) * g.fw / g.mw - 1), (int16_t)((o.y1 + 1) * g.fh / g.mh - 1)});
    }
}

int evaluate()
{
    int hits = 0;
    for (uint32_t i = 0; i < g.det.merged_count; i++) {
        const AcfBox &b = g.det.merged[i];
        const AmsRect r{(int16_t)(b.x0 * (int)k_scale_div), (int16_t)(b.y0 * (int)k_scale_div),
                        (int16_t)(b.x1 * (int)k_scale_div - 1), (int16_t)(b.y1 * (int)k_scale_div - 1)};
        LOGI("pd_hw_postprocess, Detector %s, Confid %.2f, Top %d, Bottom %d, Left %d, Right %d",
             b.detector ? "UPPER_BODY" : "FULL_BODY", b.score, r.y0, r.y1, r.x0, r.x1);
        if (b.score > k_thr[b.detector ? 1 : 0] && overlaps_moving(r) && in_regions(r))
            hits++;
    }
    return hits;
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
    } else if (ch == 6) {
        g.obj = static_cast<const ObjectRecord *>(data);
        g.received |= 0x40;
    } else {
        return 0;
    }
    if (g.received != 0x42)
        return 0;
    g.received = 0;
    if (!g.enabled || !g.frame || !g.frame->y) {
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
        alarm_step(hits > 0);
        return 0;
    }
    if (!g.obj || g.obj->count == 0) {
        alarm_step(false); // no motion: an evaluation without a person
        return 0;
    }
    prepare_window();
    acf_detect_set_image(&g.det, g.y.data(), g.u.data(), g.v.data());
    g.det.merged_count = 0;
    g.det.split = 1;
    acf_detect(&g.det);
    g.pending = true;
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
    g.ww = (uint16_t)(g.fw / k_scale_div);
    g.wh = (uint16_t)(g.fh / k_scale_div);
    if (!g.ww || !g.wh)
        return -1;
    g.y.resize((size_t)g.ww * g.wh);
    g.u.resize(g.y.size());
    g.v.resize(g.y.size());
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
    AcfSlotConfig fb, ub;
    fb.model_id = 4;
    fb.detector = 0;
    ub.model_id = 10;
    ub.detector = 1;
    acf_detect_set_model(&g.det, 0, &fb);
    acf_detect_set_model(&g.det, 1, &ub);
    if (acf_detect_init(&g.det) != 0) {
        LOGE("pd init failed.");
        return -1;
    }
    load_det();
    load_region();
    msg_attach_handler(MSG_PD_REGION_RESTART, reload_cb);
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

extern "C" void pd_acf_main(void)
{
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

// Tests: the person regions the node would load for a frame of fw x fh.
extern "C" int pd_load_region_for_test(uint16_t fw, uint16_t fh)
{
    g.fw = fw;
    g.fh = fh;
    return load_region();
}
