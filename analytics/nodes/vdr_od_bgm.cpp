// vdr_od_bgm: the tamper node. It keeps an edge picture of the view (the
// frame's luma averaged to 160 x 90, mean gradient per block of 8 x 8)
// taken when detection starts, and at every (od_freq + 1)-th frame weighs
// how many of the blocks that had texture in it have gone flat: a cover, a
// cap or a heavy defocus flattens most of them, a change of light only
// scales them. The share that makes a positive decision comes from the
// sensitivity curve ("area_sensitivity" at 0, 20, ... 100). Only the part
// of a block inside the usable circular view (`view_radius`) counts, and
// black pixels count for nothing: a block that is mostly black is left out.
// The decisions go into a shift register of up to 64 bits over a window of
// `eval_time` seconds (or the day/night switch's window while one is in
// force); more than half of the window positive sends 0x8004, fewer than
// half after that 0x8005.
//
// Inputs: 0x80c9 rereads the switch and resets, 0x80e9 retakes the edge
// picture, 0x812d carries the day/night switch's window, 0x7000 holds the
// detection back while the lens mask is on (ending a running alarm).
// Still a first form in its decision: it does not use the mixture node's
// foreground and background records or the block activity statistics, and
// reads neither the lamp states nor the pan/tilt input.
//
// Threads: the trigger runs on "ams"; the message handlers run on the event
// loop and only set atomic requests, except the day/night record, which is
// passed under a try-lock on both sides.
#include "analytics/nodes/od.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

#include "analytics/alarm/alarm_models.h"
#include "analytics/ams/ams.h"
#include "analytics/ams/ams_log.h"
#include "analytics/ams/ams_models.h"
#include "analytics/ams/ams_utils.h"
#include "analytics/ams/vframe.h"
#include "camera/cover.h"
#include "camera/image_services.h"
#include "core/datastore/ds.h"
#include "core/models/model_desc.h"
#include "core/models/models_internal.h"
#include "platform/msg.h"

#define LOGI(...) AMS_LOGI(16, __VA_ARGS__)
#define LOGW(...) AMS_LOGW(16, __VA_ARGS__)
#define LOGE(...) AMS_LOGE(16, __VA_ARGS__)

namespace {

enum {
    EW = 160,
    EH = 90,
    BLOCK = 8,
    BW = EW / BLOCK,
    BH = EH / BLOCK,
    NB = BW * BH,
    WARMUP = 3,   // evaluations ignored after a reset
};
// Mean gradient of a block with texture, and of a flat one.
const uint32_t k_textured = 6, k_flat = 2;
// Run bits: 0 switched on, 2 global start, 3 motor start, 4 not held back
// by the lens mask. Detection runs only with all bits set.
const uint8_t RUN_ON = 0x01, RUN_T0 = 0x04, RUN_T1 = 0x08, RUN_T3 = 0x10;

struct Od {
    bool inited = false;
    uint16_t fw = 0, fh = 0;
    uint8_t od_freq = 0, eval_time = 0, eval_time_active = 0;
    uint16_t delay_times = 0, delay_count = 0;
    uint32_t fps = 0;
    uint8_t window = 0, half_window = 0;
    uint32_t view_radius = 0;
    std::vector<uint8_t> small;
    std::vector<uint8_t> inside;   // per small pixel: within the usable view
    uint32_t bg[NB] = {};
    bool have_bg = false;
    uint8_t sensitivity = 0;
    float flat_threshold = 0.6f;
    uint32_t sens_x[6] = {0, 20, 40, 60, 80, 100};
    float sens_y[6] = {};
    AmsMapping sens_map{};
    uint32_t skip = 0, warmup = 0;
    bool dn_switching = false;
    uint64_t history = 0;
    uint8_t dn_result[4] = {};
};
Od g;
std::atomic<uint8_t> g_run{0xff}, g_alarm{0}, g_reset{0}, g_bg_request{0}, g_dn_pending{0};
std::mutex g_lock;

const ds_option_desc k_od_opts[] = {
    MD_U8(OdSysConfig, od_freq, 0),
    MD_U16(OdSysConfig, delay_times, 2),
    MD_U8(OdSysConfig, eval_time, 4),
};
const ds_option_desc k_radius_opts[] = {MD_U16(ViewRadius, view_radius, 0)};
const ds_segment_desc k_od_seg[] = {MD_SEG("od_sys_config", DS_LIMIT_RW, DS_ACCESS_ROOT, OdSysConfig, k_od_opts)};
const ds_segment_desc k_radius_seg[] = {MD_SEG("view_radius", DS_LIMIT_RW, DS_ACCESS_ROOT, ViewRadius, k_radius_opts)};
const ds_section_desc k_od_secs[] = {{"od_sys_config", 1, k_od_seg}};
const ds_section_desc k_radius_secs[] = {{"view_radius", 1, k_radius_seg}};
const ds_table_desc k_od_tables[] = {
    {"od_sys_config", DS_ATTR_STATIC, 0, 0, 1, k_od_secs},
    {"view_radius", DS_ATTR_STATIC, 0, 0, 1, k_radius_secs},
};
const ds_module_desc k_od_models = MD_TABLES_ONLY("ams_vdr", k_od_tables);

void send_end()
{
    if (g_alarm.exchange(0)) {
        LOGI("OD end");
        msg_send(MSG_OD_END, nullptr, 0);
    }
}

int load_det()
{
    TamperDet d{};
    if (ds_read(TAMPER_DET_PATH, &d, sizeof d) != (int)sizeof d) {
        LOGE("read OD_ALARM failed");
        return -1;
    }
    if (d.enabled) {
        g_run |= RUN_ON;
    } else {
        g_run &= (uint8_t)~RUN_ON;
        send_end();
    }
    g.sensitivity = d.digital_sensitivity;
    g.flat_threshold = mapping_i2f(g.sensitivity, &g.sens_map);
    LOGI("OD switch = %d, sensitivity: %d", (int)g_run.load(), (int)g.sensitivity);
    return 0;
}

void set_window()
{
    g.window = (uint8_t)(g.fps / (g.od_freq + 1u) * g.eval_time_active);
    g.half_window = (uint8_t)(g.window / 2);
}

void reset()
{
    g.history = 0;
    g.warmup = 0;
    g.skip = 0;
    g.eval_time_active = g.eval_time;
    set_window();
    LOGI("OD reset over.");
}

void edges(const uint8_t *y, uint32_t *out)
{
    // Block averages of the luma down to 160 x 90.
    const uint32_t fx = g.fw / EW, fy = g.fh / EH;
    for (int j = 0; j < EH; j++)
        for (int i = 0; i < EW; i++) {
            uint32_t s = 0;
            for (uint32_t b = 0; b < fy; b++)
                for (uint32_t a = 0; a < fx; a++)
                    s += y[(size_t)(j * fy + b) * g.fw + i * fx + a];
            g.small[(size_t)j * EW + i] = (uint8_t)(s / (fx * fy));
        }
    for (int by = 0; by < BH; by++)
        for (int bx = 0; bx < BW; bx++) {
            uint32_t s = 0;
            for (int j = by * BLOCK; j < by * BLOCK + BLOCK; j++)
                for (int i = bx * BLOCK; i < bx * BLOCK + BLOCK; i++) {
                    const int xa = i > 0 ? i - 1 : i, xb = i < EW - 1 ? i + 1 : i;
                    const int ya = j > 0 ? j - 1 : j, yb = j < EH - 1 ? j + 1 : j;
                    s += (uint32_t)abs(g.small[(size_t)j * EW + xb] - g.small[(size_t)j * EW + xa]) +
                         (uint32_t)abs(g.small[(size_t)yb * EW + i] - g.small[(size_t)ya * EW + i]);
                }
            out[by * BW + bx] = s / (BLOCK * BLOCK);
        }
}

// 1 when the textured part of the view has gone flat by more than the
// sensitivity's share.
int decide(const uint8_t *y)
{
    uint32_t cur[NB];
    edges(y, cur);
    if (!g.have_bg) {
        memcpy(g.bg, cur, sizeof g.bg);
        g.have_bg = true;
        return 0;
    }
    float valid = 0, flat = 0;
    uint32_t blocks = 0;
    for (int by = 0; by < BH; by++)
        for (int bx = 0; bx < BW; bx++) {
            const int k = by * BW + bx;
            uint32_t v = 0, in = 0;
            for (int j = by * BLOCK; j < by * BLOCK + BLOCK; j++)
                for (int i = bx * BLOCK; i < bx * BLOCK + BLOCK; i++) {
                    if (!g.small[(size_t)j * EW + i])
                        continue;
                    v++;
                    in += g.inside[(size_t)j * EW + i];
                }
            // Mostly black blocks and blocks without texture in the
            // stored view are not judged.
            if (v < BLOCK * BLOCK * 9 / 10 || g.bg[k] < k_textured || !in)
                continue;
            const float w = (float)in / (float)v;
            blocks++;
            valid += w;
            if (cur[k] <= k_flat)
                flat += w;
        }
    if (blocks < (uint32_t)NB / 8 || valid <= 0)
        return 0;
    return flat > valid * g.flat_threshold ? 1 : 0;
}

void take_dn_record()
{
    if (!g_dn_pending)
        return;
    std::unique_lock<std::mutex> l(g_lock, std::try_to_lock);
    if (!l.owns_lock()) {
        LOGW("lock is used!");
        return;
    }
    const uint8_t t = g.dn_result[0], switching = g.dn_result[1];
    g_dn_pending = 0;
    l.unlock();
    g.dn_switching = switching == 1;
    g.eval_time_active = g.dn_switching ? (uint8_t)((t + 2) * 2) : g.eval_time;
    set_window();
}

void push_decision(int r)
{
    // The register keeps the last N decisions, at most 64.
    const uint32_t n = g.window;
    const uint64_t m = n >= 1 && n - 1 < 64 ? (1ull << (n - 1)) - 1 : ~0ull;
    g.history = ((g.history & m) << 1) | (uint64_t)(r ? 1 : 0);
    const int count = __builtin_popcountll(g.history);
    // Held back (lens mask, a stop), the decisions left in the register
    // must not start again the alarm that was just ended.
    if (!g_alarm && count > g.half_window && g_run == 0xff) {
        g_alarm = 1;
        LOGI("OD start");
        msg_send(MSG_OD_START, nullptr, 0);
    } else if (g_alarm && count < g.half_window) {
        send_end();
    }
}

int on_reload(uint32_t, const void *, uint32_t)
{
    g_reset = 2;
    return 0;
}

int on_bg_update(uint32_t, const void *, uint32_t)
{
    g_bg_request = 1;
    return 0;
}

int on_od_start(uint32_t, const void *, uint32_t)
{
    LOGI("[AMS] OD start");
    return 0;
}

int on_od_end(uint32_t, const void *, uint32_t)
{
    LOGI("[AMS] OD end");
    return 0;
}

struct Handler {
    uint32_t id;
    int (*fn)(uint32_t, const void *, uint32_t);
};
const Handler k_handlers[] = {
    {MSG_OD_RELOAD, on_reload},           {MSG_OD_BG_UPDATE, on_bg_update},
    {MSG_OD_START, on_od_start},          {MSG_OD_END, on_od_end},
    {MSG_DN_SWITCH_PARAM, od_change_thres_cb}, {COVER_LENS_MASK_RELOAD, od_lens_mask_update},
};

} // namespace

extern "C" int od_trigger_dev(void *data, uint32_t ch)
{
    if (!g.inited) {
        LOGW("od_bgm has not been inited");
        return 0;
    }
    if (ch != 1)
        return 0;
    if (const uint8_t r = g_reset.exchange(0)) {
        if (r == 2) {
            load_det();
            g.have_bg = false;   // the view may have changed while off
        }
        reset();
    }
    // A running alarm keeps being fed so that it can end.
    if ((g_run | RUN_T3) != 0xff && !g_alarm)
        return 0;
    if (!data) {
        LOGE("od_bgm trigger failed: illegal input.");
        return -1;
    }
    const auto *f = static_cast<const VframeDesc *>(data);
    if (!f->y)
        return 0;
    if (g.delay_count < g.delay_times) {
        g.delay_count++;
        return 0;
    }
    if (++g.skip <= g.od_freq)
        return 0;
    g.skip = 0;
    take_dn_record();
    int r = 0;
    if (g_run != 0xff) {
        r = 0;
    } else if (g_bg_request.exchange(0)) {
        g.have_bg = false;
        r = decide(f->y);   // takes the new picture, decides nothing
    } else if (g.warmup < WARMUP) {
        g.warmup++;
    } else {
        r = decide(f->y);
    }
    push_decision(r);
    return 0;
}

extern "C" int od_change_thres_cb(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != DN_SWITCH_PARAM_LEN) {
        LOGE("msg buf is NULL");
        return -1;
    }
    std::unique_lock<std::mutex> l(g_lock, std::try_to_lock);
    if (!l.owns_lock()) {
        LOGE("lock is used!");
        return -1;
    }
    memcpy(g.dn_result, data, 4);
    g_dn_pending = 1;
    return 0;
}

extern "C" int od_lens_mask_update(uint32_t, const void *data, uint32_t len)
{
    uint32_t on = 0;
    if (!data || lens_mask_reload_parse(static_cast<const uint8_t *>(data), len, &on) != 0)
        return -1;
    if (on) {
        g_run &= (uint8_t)~RUN_T3;
        LOGI("lens mask enable: stop od alarm.");
        send_end();
    } else {
        if (g_reset != 2)
            g_reset = 1;
        g_run |= RUN_T3;
        g_bg_request = 1;
        LOGI("bg_update: lens mask disable.");
    }
    return 0;
}

extern "C" int od_init_dev(uint32_t idx)
{
    LOGI("od init call.");
    g = Od{};
    g_run = 0xff;
    g_alarm = 0;
    g_reset = 0;
    g_bg_request = 0;
    g_dn_pending = 0;
    OdSysConfig c{};
    if (ds_read(OD_SYS_CONFIG_PATH, &c, sizeof c) != (int)sizeof c) {
        LOGE("read od_freq error.");
        od_deinit_dev(idx);
        return -1;
    }
    g.od_freq = c.od_freq;
    g.delay_times = c.delay_times;
    g.eval_time = g.eval_time_active = c.eval_time;
    VframeSysConfig v{};
    if (ds_read(VFRAME_SYS_CONFIG_PATH, &v, sizeof v) != (int)sizeof v || v.frame_width < EW ||
        v.frame_height < EH) {
        LOGE("read vframe system config error");
        od_deinit_dev(idx);
        return -1;
    }
    g.fw = v.frame_width;
    g.fh = v.frame_height;
    const uint32_t num = v.frame_rate & 0xffff, den = v.frame_rate >> 16;
    g.fps = den ? num / den : num;
    ViewRadius vr{};
    if (ds_read(VIEW_RADIUS_PATH, &vr, sizeof vr) != (int)sizeof vr) {
        LOGE("read VIEW_RADIUS error");
        od_deinit_dev(idx);
        return -1;
    }
    g.view_radius = vr.view_radius;
    g.small.assign((size_t)EW * EH, 0);
    g.inside.assign((size_t)EW * EH, 1);
    if (g.view_radius) {
        // Radius in the 160-wide picture; pixel centres against the frame's.
        const double r = (double)EW * g.view_radius / 2000.0;
        for (int j = 0; j < EH; j++)
            for (int i = 0; i < EW; i++) {
                const double dx = i + 0.5 - (double)EW / 2, dy = j + 0.5 - (double)EH / 2;
                g.inside[(size_t)j * EW + i] = dx * dx + dy * dy < r * r;
            }
    }
    OdSensitivity s{};
    if (ds_read(TAMPER_SENSITIVITY_PATH, &s, sizeof s) != (int)sizeof s) {
        LOGE("read OD_SENSITIVITY error.");
        od_deinit_dev(idx);
        return -1;
    }
    for (int k = 0; k < 6; k++)
        g.sens_y[k] = (float)s.area_sensitivity[k];
    g.sens_map.count = 6;
    g.sens_map.int_points = g.sens_x;
    g.sens_map.float_values = g.sens_y;
    if (load_det() != 0) {
        od_deinit_dev(idx);
        return -1;
    }
    set_window();
    for (const Handler &h : k_handlers)
        msg_attach_handler(h.id, h.fn);
    g.inited = true;
    LOGI("od init over.");
    return 0;
}

extern "C" void od_deinit_dev(uint32_t)
{
    for (const Handler &h : k_handlers)
        msg_detach_handler(h.id, h.fn);
    if (g.inited)
        send_end();
    g.inited = false;
}

extern "C" int od_control_dev(uint32_t, uint32_t type, uint32_t op)
{
    uint8_t bit = 0;
    switch (type) {
    case 0: bit = RUN_T0; break;
    case 1: bit = RUN_T1; break;
    case 3: bit = RUN_T3; break;
    default: LOGE("illegal input, type: %d, %d", (int)type, (int)op); return -1;
    }
    switch (op) {
    case AMS_OP_START: g_run |= bit; break;
    case AMS_OP_STOP: g_run &= (uint8_t)~bit; break;
    case AMS_OP_RESET:
        if (g_reset != 2)
            g_reset = 1;
        break;
    default: LOGE("illegal input, type: %d, %d", (int)type, (int)op); return -1;
    }
    return 0;
}

extern "C" uint32_t od_window(void) { return g.window; }
extern "C" int od_alarm_state(void) { return g_alarm; }
extern "C" void od_models_register(void) { models_register_module("ams_vdr", &k_od_models); }

extern "C" void od_bgm_main(void)
{
    od_models_register();
    AmsNode *n = ams_vdr_find("vdr_od_bgm");
    if (!n)
        return;
    n->init_dev = od_init_dev;
    n->deinit_dev = od_deinit_dev;
    n->control_dev = od_control_dev;
    n->event_type_mask |= 0x01;
    ams_event_register(nullptr, od_trigger_dev, 1);
}
