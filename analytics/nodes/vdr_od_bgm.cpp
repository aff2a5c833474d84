// vdr_od_bgm: the tamper node. It decides whether the view has been
// covered, blinded or turned away, on the analytics frame (sub_vframe's
// size) and the mixture node's records: channel 3 (foreground), channel 4
// (background image and the frame it was made from) and, with the fast
// background model, channel 29.
//
// An evaluation (every (od_freq + 1)-th complete set of records) compares
// the edge pictures of a stored background and of the current frame: the
// squared Sobel magnitudes, normalised per 8 x 8 cell against the cell's
// mean (at least 900, a magnitude of 30). Where the mixture saw foreground
// lately (the activity bits of the 11 x 9 blocks), pixels whose edge
// strength moved by 128 or more mark their block changed; when those pixels
// make at least half the strong edges of the busier picture the scene has
// changed, and the flatness test decides: the share of the view, over the
// changed blocks, that has lost its texture (a weighted gradient sum per
// block against the threshold, 20, or 22 under infrared) must reach the
// sensitivity's share and exceed the share that was flat in the
// background already. The first 29 evaluations after start-up have no
// trusted background yet: then nearly the whole view (93 %) must be flat.
// A quiet scene (little foreground for long enough) takes a new background
// from the mixture's; so do a lamp switch, a pan/tilt stop (one second
// after the last), the end of the lens mask and 0x80e9.
//
// The decisions go into a shift register of up to 64 bits over a window of
// `eval_time` seconds (or the day/night switch's window while one is in
// force); more than half of the window positive sends 0x8004, fewer than
// half after that 0x8005.
//
// Threads: the trigger runs on "ams"; the message handlers and the pan/tilt
// timer run on the event loop and only set atomic requests and run bits,
// except the day/night record, which is passed under a try-lock on both
// sides so that neither waits.
#include "analytics/nodes/od.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "analytics/alarm/alarm_models.h"
#include "analytics/ams/ams.h"
#include "analytics/ams/ams_log.h"
#include "analytics/ams/ams_models.h"
#include "analytics/ams/ams_utils.h"
#include "analytics/ams/vframe.h"
#include "analytics/nodes/bgm.h"
#include "camera/cover.h"
#include "camera/image_services.h"
#include "camera/libimage.h"
#include "core/datastore/ds.h"
#include "core/models/model_desc.h"
#include "core/models/models_internal.h"
#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/msg.h"

#define LOGI(...) AMS_LOGI(16, __VA_ARGS__)
#define LOGW(...) AMS_LOGW(16, __VA_ARGS__)
#define LOGE(...) AMS_LOGE(16, __VA_ARGS__)

namespace {

// Run bits: 0 switched on, 2 global start, 3 motor start, 4 not held back
// by a pan/tilt move or the lens mask. Detection runs only with all set.
const uint8_t RUN_ON = 0x01, RUN_T0 = 0x04, RUN_T1 = 0x08, RUN_T3 = 0x10;
// Channel bits of `received` / `expected`.
const uint32_t CH3_BIT = 0x1, CH4_BIT = 0x2, CH29_BIT = 0x20000000;
const uint32_t BLOCK_W = 11, BLOCK_H = 9, CELL = 8;
const uint32_t FIRST_MODE_EVALS = 29;   // evaluations judged on flatness alone
const uint32_t EDGE_FLOOR = 900;        // squared magnitude 30

struct OdContext {
    std::mutex lock;
    std::atomic<uint8_t> alarm_state{0}, run_flags{0xff}, reset_request{0};
    uint8_t od_freq = 0, skip_count = 0, warmup_count = 0;
    uint32_t eval_count = 0;
    uint16_t delay_count = 0, delay_times = 0;
    uint8_t first_frame = 1, dn_switching = 0, force_history = 0;
    std::atomic<uint8_t> dn_result_pending{0};
    uint8_t just_reset = 0;
    std::atomic<uint8_t> bg_update_request{0};
    uint8_t fast_bg_ready = 0;
    uint8_t eval_time_active = 0, eval_time = 0;
    uint8_t ir_state = 0, wl_state = 0;
    uint8_t window = 0, half_window = 0;
    uint8_t inited = 0;
    uint8_t col_rest = 0, row_rest = 0;
    uint16_t quiet_total = 0;
    uint8_t stats_warmup = 0;
    uint16_t quiet_003 = 0, quiet_03 = 0, quiet_10 = 0, quiet_20 = 0;
    uint32_t received = 0, expected = 0;
    uint8_t dn_result[DN_SWITCH_PARAM_LEN] = {};
    uint16_t width = 0, height = 0;
    uint16_t cols = 0, rows = 0, block_w = 0, block_h = 0;
    uint32_t nblocks = 0;
    uint32_t fps = 0;
    std::vector<uint8_t> block_diff, block_fg, block_activity;
    const uint8_t *bg_record_image = nullptr, *frame_luma = nullptr;
    std::vector<uint8_t> background;
    std::vector<int32_t> grad_bg, grad_cur;
    std::vector<uint8_t> edge_bg, edge_cur;
    const uint8_t *fast_bg_image = nullptr;
    float diff_ratio = 0.08f, fg_ratio = 0.06f, flat_bg_ratio = 0.4f;
    uint8_t bg_flat = 0;
    uint8_t fast_bgm_support = 0;
    std::atomic<int> ptz_timer{-1};
    const FgRecord *fg_record = nullptr;
    uint32_t view_radius = 0, radius_sq = 0;
    float flat_threshold = 0;
    uint8_t sensitivity = 0;
    uint32_t sens_x[6] = {0, 20, 40, 60, 80, 100};
    float sens_y[6] = {};
    AmsMapping sens_map{};
    LibImageHandle *image_lib = nullptr;
    uint64_t history = 0;
    // The last decision was positive: the view is being judged a cover.
    uint8_t judging = 0;
    uint32_t block_offsets[64] = {};
    OdLastEval last{};
};
OdContext g;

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
    if (g.alarm_state.exchange(0)) {
        LOGI("OD end");
        msg_send(MSG_OD_END, nullptr, 0);
    }
}

int od_load_det_dev()
{
    TamperDet d{};
    if (ds_read(TAMPER_DET_PATH, &d, sizeof d) != (int)sizeof d) {
        LOGE("read OD_ALARM failed");
        return -1;
    }
    if (d.enabled) {
        g.run_flags |= RUN_ON;
    } else {
        g.run_flags &= (uint8_t)~RUN_ON;
        send_end();
    }
    g.sensitivity = d.digital_sensitivity;
    LOGI("OD switch = %d, sensitivity: %d", (int)g.run_flags.load(), (int)g.sensitivity);
    g.flat_threshold = mapping_i2f(g.sensitivity, &g.sens_map);
    return 0;
}

void set_window()
{
    g.window = (uint8_t)(g.fps / (g.od_freq + 1u) * g.eval_time_active);
    g.half_window = (uint8_t)(g.window / 2);
}

void od_reset_dev()
{
    g.history = 0;
    g.judging = 0;
    g.warmup_count = 0;
    g.skip_count = 0;
    g.force_history = 0;
    g.quiet_003 = g.quiet_03 = g.quiet_10 = g.quiet_20 = 0;
    g.quiet_total = 0;
    g.stats_warmup = 0;
    g.just_reset = 1;
    g.eval_time_active = g.eval_time;
    set_window();
    LOGI("OD reset over.");
}

void take_background(const uint8_t *image)
{
    if (image)
        memcpy(g.background.data(), image, g.background.size());
    std::fill(g.block_fg.begin(), g.block_fg.end(), 0);
    std::fill(g.block_activity.begin(), g.block_activity.end(), 0);
}

uint32_t block_origin(uint32_t b, uint32_t *x)
{
    *x = b % g.cols * BLOCK_W;
    return b / g.cols * BLOCK_H;
}

// Edge strength of every pixel against its 8 x 8 cell; the pixels above
// the cell's level are the strong edges counted.
uint32_t od_edge_strength_map(const int32_t *grad, uint8_t *edge)
{
    const uint32_t w = g.width, h = g.height;
    memset(edge, 0, (size_t)w * h);
    uint32_t strong = 0;
    for (uint32_t y = 0; y + 7 < h; y += CELL)
        for (uint32_t x = 0; x + 7 < w; x += CELL) {
            const size_t base = (size_t)y * w + x;
            uint64_t sum = 0;
            for (uint32_t o : g.block_offsets)
                sum += (uint32_t)grad[base + o];
            const uint32_t m = (uint32_t)(sum / 64);
            const uint32_t lo = m < EDGE_FLOOR ? m : EDGE_FLOOR, t = m > EDGE_FLOOR ? m : EDGE_FLOOR;
            const uint32_t hi = (uint32_t)(1.8 * t), low = (uint32_t)(0.2 * t);
            for (uint32_t o : g.block_offsets) {
                const uint32_t v = (uint32_t)grad[base + o];
                if (v <= lo)
                    continue;
                if (v > hi)
                    edge[base + o] = 255;
                else if (v > low)
                    edge[base + o] = (uint8_t)((v - 0.2 * t) * 255 / 1.5999999 / t);
                if (v > t)
                    strong++;
            }
        }
    return strong;
}

// 1 when the edges of the current frame differ from the background's over
// at least half of the strong edges, else 0. Also refreshes the blocks'
// foreground counts, activity bits and changed flags.
int od_is_scene_change_comp_bg()
{
    const uint32_t w = g.width;
    sobel_3x3_square_sum(g.grad_bg.data(), g.width, g.height, g.background.data());
    sobel_3x3_square_sum(g.grad_cur.data(), g.width, g.height, g.frame_luma);
    const uint32_t nb = od_edge_strength_map(g.grad_bg.data(), g.edge_bg.data());
    const uint32_t nc = od_edge_strength_map(g.grad_cur.data(), g.edge_cur.data());
    const uint32_t n = nb > nc ? nb : nc;
    g.last.strong_edges = n;
    if (n == 0)
        return 0;
    // A view being judged a cover keeps its blocks' activity and is not
    // learnt as the background (below): under a cap the mixture soon shows
    // no foreground, and the day/night switch a dark view brings lengthens
    // the window past both.
    if (!g.alarm_state && !g.judging && (uint8_t)g.quiet_total % 3 == 0)
        for (uint8_t &a : g.block_activity)
            a = (uint8_t)(a << 1);
    const uint8_t *mask = g.fg_record ? g.fg_record->fg_corse_data : nullptr;
    const uint32_t fg_limit = (uint32_t)(99 * g.fg_ratio);
    for (uint32_t b = 0; b < g.nblocks; b++) {
        uint32_t x0, y0 = block_origin(b, &x0), count = 0;
        if (mask)
            for (uint32_t y = y0; y < y0 + BLOCK_H; y++)
                for (uint32_t x = x0; x < x0 + BLOCK_W; x++)
                    count += mask[(size_t)y * w + x] != 0;
        g.block_fg[b] = (uint8_t)count;
        if (count > fg_limit)
            g.block_activity[b] |= 1;
    }
    const bool gating = !g.fast_bgm_support || g.eval_count > 8;
    const uint32_t diff_limit = (uint32_t)(99 * g.diff_ratio);
    uint32_t total = 0;
    for (uint32_t b = 0; b < g.nblocks; b++) {
        uint32_t x0, y0 = block_origin(b, &x0), count = 0;
        if (!gating || g.block_activity[b])
            for (uint32_t y = y0; y < y0 + BLOCK_H; y++)
                for (uint32_t x = x0; x < x0 + BLOCK_W; x++) {
                    const size_t i = (size_t)y * w + x;
                    count += abs((int)g.edge_bg[i] - (int)g.edge_cur[i]) >= 128;
                }
        total += count;
        g.block_diff[b] = count >= diff_limit ? 1 : 0;
    }
    g.last.changed_edges = total;
    return 100ull * total >= 50ull * n ? 1 : 0;
}

// Weight of a squared gradient: slow below a magnitude of 80, steep above.
uint32_t grad_weight(int32_t g2)
{
    uint32_t k = (uint32_t)std::sqrt((double)(g2 > 0 ? g2 : 0)) / 10;
    if (k > 144)
        k = 144;
    return k < 8 ? 10 * k + 5 : 127 + 15 * (k - 8);
}

uint32_t round_half_up(float v) { return (uint32_t)std::floor(v + 0.5f); }

// Mode 1: 1 when nearly the whole view is flat. Mode 0: 1 when the changed
// blocks' flat share reaches the sensitivity's and exceeds the share that
// was flat in the background.
int od_calc_flat_num_by_sobel_grad_bg(int mode, float t)
{
    const float q = mode == 1 ? 0.93f : g.flat_threshold;
    const uint32_t w = g.width;
    const int32_t cx = g.width / 2, cy = g.height / 2;
    const uint32_t v_min = (uint32_t)(99 * 0.9);
    float valid = 0, flat_cur = 0, flat_bg = 0;
    for (uint32_t b = 0; b < g.nblocks; b++) {
        uint32_t x0, y0 = block_origin(b, &x0);
        const bool judged = mode == 1 || g.block_diff[b] == 1;
        uint32_t v = 0, in = 0, sc = 0, sb = 0;
        for (uint32_t y = y0; y < y0 + BLOCK_H; y++)
            for (uint32_t x = x0; x < x0 + BLOCK_W; x++) {
                const size_t i = (size_t)y * w + x;
                if (!g.frame_luma[i])
                    continue;
                v++;
                if (g.view_radius) {
                    const int32_t dx = (int32_t)x - cx, dy = (int32_t)y - cy;
                    if ((uint32_t)(dx * dx + dy * dy) >= g.radius_sq)
                        continue;
                }
                in++;
                if (judged) {
                    sc += grad_weight(g.grad_cur[i]);
                    sb += grad_weight(g.grad_bg[i]);
                }
            }
        sc /= 4;
        sb /= 4;
        if (g.ir_state == 1) {
            sc = (uint32_t)(sc * 1.5);
            sb = (uint32_t)(sb * 1.5);
        }
        if (v < v_min)
            continue;
        const float wt = (float)in / (float)v;
        valid += wt;
        if (judged) {
            if ((float)sc <= t * (float)in)
                flat_cur += wt;
            if ((float)sb <= t * (float)in)
                flat_bg += wt;
        }
    }
    const uint32_t v = round_half_up(valid), fb = round_half_up(flat_bg);
    g.bg_flat = mode == 0 && (float)fb >= (float)v * g.flat_bg_ratio ? 1 : 0;
    const uint32_t fc = round_half_up(flat_cur);
    g.last.valid = v;
    g.last.flat_cur = fc;
    g.last.flat_bg = fb;
    if (v == 0)
        return 0;
    if (fc < (uint32_t)((float)v * q))
        return 0;
    if (mode == 1)
        return 1;
    return fc > fb ? 1 : 0;
}

void od_change_thres_dev()
{
    if (!g.dn_result_pending)
        return;
    std::unique_lock<std::mutex> l(g.lock, std::try_to_lock);
    if (!l.owns_lock()) {
        LOGW("lock is used!");
        return;
    }
    const uint8_t t = g.dn_result[0], switching = g.dn_result[1];
    g.dn_result_pending = 0;
    l.unlock();
    if (switching == 1) {
        g.dn_switching = 1;
        g.eval_time_active = (uint8_t)((t + 2) * 2);
    } else {
        g.dn_switching = 0;
        g.eval_time_active = g.eval_time;
    }
    set_window();
}

// A lamp that switched changes the whole picture: a new background, except
// inside a day/night switch window, which has its own handling.
void od_check_lamps()
{
    const uint8_t wl = (uint8_t)image_wl_state(g.image_lib), ir = (uint8_t)image_ir_on(g.image_lib);
    if (wl == g.wl_state && ir == g.ir_state)
        return;
    if (!g.dn_switching)
        g.bg_update_request = 1;
    LOGI("lamps: infrared %d -> %d, white %d -> %d", (int)g.ir_state, (int)ir, (int)g.wl_state, (int)wl);
    g.wl_state = wl;
    g.ir_state = ir;
}

void od_stability_statistics()
{
    if (g.stats_warmup <= 19) {
        g.stats_warmup++;
        return;
    }
    const uint64_t f = g.fg_record ? g.fg_record->fg_count : 0, p = (uint64_t)g.width * g.height;
    // Shares 0.3 %, 3 %, 10 % and 20 % in thousandths.
    if (f * 1000 < 3 * p) {
        g.quiet_003++, g.quiet_03++, g.quiet_10++, g.quiet_20++;
    } else if (f * 1000 < 30 * p) {
        g.quiet_003 = 0;
        g.quiet_03++, g.quiet_10++, g.quiet_20++;
    } else if (f * 1000 < 100 * p) {
        g.quiet_003 = g.quiet_03 = 0;
        g.quiet_10++, g.quiet_20++;
    } else if (f * 1000 < 200 * p) {
        g.quiet_003 = g.quiet_03 = g.quiet_10 = 0;
        g.quiet_20++;
    } else {
        g.quiet_003 = g.quiet_03 = g.quiet_10 = g.quiet_20 = 0;
    }
    g.quiet_total++;
    if ((g.quiet_003 > 20 || g.quiet_03 > 50 || g.quiet_10 > 600 || g.quiet_20 > 1200 || g.quiet_total > 2400) &&
        !g.just_reset && !g.alarm_state && !g.judging) {
        take_background(g.bg_record_image);
        g.quiet_003 = g.quiet_03 = g.quiet_10 = g.quiet_20 = 0;
        g.quiet_total = 0;
        g.last.quiet_refreshes++;
    }
}

int od_decide()
{
    if (g.run_flags != 0xff)
        return 0;
    if (g.bg_update_request.exchange(0)) {
        take_background(g.bg_record_image);
        g.last.kind = OD_EVAL_BG_UPDATE;
        return 0;
    }
    if (g.warmup_count <= 2) {
        g.warmup_count++;
        g.last.kind = OD_EVAL_WARMUP;
        return 0;
    }
    if (g.first_frame) {
        g.first_frame = 0;
        g.dn_switching = 0;
        g.force_history = 0;
        if (g.fast_bgm_support && g.fast_bg_ready) {
            take_background(g.fast_bg_image);
            g.fast_bg_ready = 0;
        } else {
            take_background(g.bg_record_image);
        }
        g.last.kind = OD_EVAL_FIRST;
        return 0;
    }
    const float t = g.ir_state == 1 ? 22.0f : 20.0f;
    if (g.bg_flat && !g.alarm_state) {
        g.fg_ratio = 0.12f;
        g.diff_ratio = 0.15f;
    } else {
        g.fg_ratio = 0.06f;
        g.diff_ratio = 0.08f;
    }
    g.eval_count++;
    const int s = od_is_scene_change_comp_bg();
    g.last.scene_change = s;
    if (!g.fast_bgm_support && g.eval_count <= FIRST_MODE_EVALS) {
        g.last.kind = OD_EVAL_FLAT_ONLY;
        return od_calc_flat_num_by_sobel_grad_bg(1, t);
    }
    g.last.kind = OD_EVAL_FULL;
    od_stability_statistics();
    const bool lamp = g.ir_state == 1 || g.wl_state == 1;
    int r = 0;
    if (s == 1) {
        if (g.dn_switching && g.just_reset && lamp) {
            g.dn_switching = 0;
            g.just_reset = 0;
            r = od_calc_flat_num_by_sobel_grad_bg(0, t);
            if (r)
                g.force_history = 1;
        } else {
            r = od_calc_flat_num_by_sobel_grad_bg(0, t);
        }
    }
    if (g.dn_switching && lamp)
        g.dn_switching = 0;
    g.just_reset = 0;
    return r;
}

void od_push_decision(int r)
{
    // The register keeps the last N decisions, at most 64.
    const uint32_t n = g.window;
    const uint64_t m = n >= 1 && n - 1 < 64 ? (1ull << (n - 1)) - 1 : ~0ull;
    if (g.force_history) {
        g.history = m;
        g.force_history = 0;
    } else {
        g.history = ((g.history & m) << 1) | (uint64_t)(r ? 1 : 0);
    }
    g.judging = r ? 1 : 0;
    const uint8_t count = (uint8_t)__builtin_popcountll(g.history);
    if (!g.alarm_state && count > g.half_window) {
        g.alarm_state = 1;
        LOGI("OD start");
        msg_send(MSG_OD_START, nullptr, 0);
    } else if (g.alarm_state && count < g.half_window) {
        send_end();
    }
}

int on_reload(uint32_t, const void *, uint32_t)
{
    g.reset_request = 2;
    return 0;
}

int on_bg_update(uint32_t, const void *, uint32_t)
{
    g.bg_update_request = 1;
    return 0;
}

int od_start_cb(uint32_t, const void *, uint32_t)
{
    msg_push_log(4, __func__, __LINE__, "[AMS] OD start");
    return 0;
}

int od_end_cb(uint32_t, const void *, uint32_t)
{
    msg_push_log(4, __func__, __LINE__, "[AMS] OD end");
    return 0;
}

void motor_enable_timer(void *) { od_switch_motor_enable(0); }

struct Handler {
    uint32_t id;
    int (*fn)(uint32_t, const void *, uint32_t);
};
const Handler k_handlers[] = {
    {MSG_OD_RELOAD, on_reload},
    {MSG_OD_START, od_start_cb},
    {MSG_OD_END, od_end_cb},
    {MSG_DN_SWITCH_PARAM, od_change_thres_cb},
    {MSG_OD_BG_UPDATE, on_bg_update},
    {COVER_LENS_MASK_RELOAD, od_lens_mask_update},
    {MSG_PTZ_STATUS_EVENT, od_ptz_event},
};

void free_context()
{
    g.block_diff.clear();
    g.block_fg.clear();
    g.block_activity.clear();
    g.grad_bg.clear();
    g.grad_cur.clear();
    g.edge_bg.clear();
    g.edge_cur.clear();
    g.background.clear();
    g.block_diff.shrink_to_fit();
    g.block_fg.shrink_to_fit();
    g.block_activity.shrink_to_fit();
    g.grad_bg.shrink_to_fit();
    g.grad_cur.shrink_to_fit();
    g.edge_bg.shrink_to_fit();
    g.edge_cur.shrink_to_fit();
    g.background.shrink_to_fit();
}

} // namespace

extern "C" int od_trigger_dev(uint32_t, void *data, uint32_t ch, AmsCallbackEntry *)
{
    if (!g.inited) {
        LOGW("od_bgm has not been inited");
        return 0;
    }
    if (const uint8_t rq = g.reset_request.load()) {
        if (rq == 2) {
            g.eval_count = FIRST_MODE_EVALS + 1;
            od_load_det_dev();
        }
        od_reset_dev();
        g.reset_request = 0;
    }
    // A running alarm keeps being fed so that it can end.
    if ((g.run_flags | RUN_T3) != 0xff && !g.alarm_state)
        return 0;
    if (!data) {
        LOGE("od_bgm trigger failed: illegal input.");
        return -1;
    }
    switch (ch) {
    case 4: {
        const auto *bg = static_cast<const BgmBackground *>(data);
        if (!bg->bg_data || !bg->frame || !bg->frame->y)
            return 0;
        g.bg_record_image = bg->bg_data;
        g.frame_luma = bg->frame->y;
        g.received |= CH4_BIT;
        break;
    }
    case 3: {
        const auto *fg = static_cast<const FgRecord *>(data);
        if (!fg->fg_corse_data)
            return 0;
        g.fg_record = fg;
        g.received |= CH3_BIT;
        break;
    }
    case 29: {
        const auto *p = static_cast<const uint8_t *>(data);
        g.fast_bg_ready = p[0];
        g.fast_bg_image = p + 1;
        g.expected &= ~CH29_BIT;
        break;
    }
    default: LOGW("illegal type"); return 0;
    }
    if (g.received != g.expected)
        return 0;
    g.received = 0;
    if (g.delay_count < g.delay_times) {
        g.delay_count++;
        return 0;
    }
    if (++g.skip_count <= g.od_freq)
        return 0;
    g.skip_count = 0;
    od_change_thres_dev();
    od_check_lamps();
    const uint32_t refreshes = g.last.quiet_refreshes, evaluations = g.last.evaluations;
    g.last = OdLastEval{};
    g.last.evaluations = evaluations + 1;
    g.last.kind = OD_EVAL_HELD;
    g.last.scene_change = -1;
    g.last.quiet_refreshes = refreshes;
    const int r = od_decide();
    g.last.result = r;
    od_push_decision(r);
    return 0;
}

extern "C" int od_change_thres_cb(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != DN_SWITCH_PARAM_LEN) {
        LOGE("msg buf is NULL");
        return -1;
    }
    std::unique_lock<std::mutex> l(g.lock, std::try_to_lock);
    if (!l.owns_lock()) {
        LOGE("lock is used!");
        return -1;
    }
    memcpy(g.dn_result, data, DN_SWITCH_PARAM_LEN);
    g.dn_result_pending = 1;
    return 0;
}

extern "C" int od_lens_mask_update(uint32_t, const void *data, uint32_t len)
{
    uint32_t on = 0;
    if (!data || lens_mask_reload_parse(static_cast<const uint8_t *>(data), len, &on) != 0)
        return -1;
    if (on) {
        od_control_dev(0, AMS_EV_LENS_MASK, AMS_OP_STOP);
        LOGI("lens mask enable: stop od alarm.");
        send_end();
    } else {
        od_control_dev(0, AMS_EV_LENS_MASK, AMS_OP_RESET);
        od_control_dev(0, AMS_EV_LENS_MASK, AMS_OP_START);
        g.bg_update_request = 1;
        LOGI("bg_update: lens mask disable.");
    }
    return 0;
}

extern "C" void od_switch_motor_enable(uint32_t idx)
{
    od_control_dev(idx, AMS_EV_LENS_MASK, AMS_OP_RESET);
    od_control_dev(idx, AMS_EV_LENS_MASK, AMS_OP_START);
    g.bg_update_request = 1;
    g.ptz_timer = -1;
}

extern "C" int od_ptz_event(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != PTZ_STATUS_EVENT_LEN) {
        LOGE("msg buf is NULL");
        return -1;
    }
    if (get_le32(static_cast<const uint8_t *>(data))) {
        od_control_dev(0, AMS_EV_LENS_MASK, AMS_OP_STOP);
        return 0;
    }
    // Stopped: detection resumes on a new background one second after the
    // last stop, once the picture has settled.
    const int pending = g.ptz_timer.exchange(-1);
    if (pending != -1 && inet_del_timer(pending) != 0) {
        LOGE("delete timer failed");
        return -1;
    }
    const int id = inet_add_timer(motor_enable_timer, nullptr, 1, 1);
    if (id < 0) {
        LOGE("od_switch_motor_enable inet add timer failed");
        od_switch_motor_enable(0);
        return 0;
    }
    g.ptz_timer = id;
    return 0;
}

extern "C" int od_init_dev(uint32_t idx)
{
    LOGI("od init call.");
    free_context();
    g.alarm_state = 0;
    g.run_flags = 0xff;
    g.reset_request = 0;
    g.od_freq = g.skip_count = g.warmup_count = 0;
    g.eval_count = 0;
    g.delay_count = g.delay_times = 0;
    g.first_frame = 1;
    g.dn_switching = g.force_history = 0;
    g.dn_result_pending = 0;
    g.just_reset = 0;
    g.bg_update_request = 0;
    g.fast_bg_ready = 0;
    g.ir_state = g.wl_state = 0;
    g.quiet_total = 0;
    g.stats_warmup = 0;
    g.quiet_003 = g.quiet_03 = g.quiet_10 = g.quiet_20 = 0;
    g.received = 0;
    memset(g.dn_result, 0, sizeof g.dn_result);
    g.bg_record_image = g.frame_luma = g.fast_bg_image = nullptr;
    g.fg_record = nullptr;
    g.bg_flat = 0;
    g.ptz_timer = -1;
    g.history = 0;
    g.judging = 0;
    g.last = OdLastEval{};

    OdSysConfig c{};
    if (ds_read(OD_SYS_CONFIG_PATH, &c, sizeof c) != (int)sizeof c) {
        LOGE("read od_freq error.");
        od_deinit_dev(idx);
        return -1;
    }
    g.od_freq = c.od_freq;
    g.delay_times = c.delay_times;
    g.eval_time = g.eval_time_active = c.eval_time;

    SubVframeSysConfig sub{};
    ViewRadius vr{};
    if (ds_read(SUB_VFRAME_SYS_CONFIG_PATH, &sub, sizeof sub) != (int)sizeof sub || sub.width < BLOCK_W ||
        sub.height < BLOCK_H) {
        LOGE("read sub_vframe system config error");
        od_deinit_dev(idx);
        return -1;
    }
    if (ds_read(VIEW_RADIUS_PATH, &vr, sizeof vr) != (int)sizeof vr) {
        LOGE("read VIEW_RADIUS error");
        od_deinit_dev(idx);
        return -1;
    }
    g.width = sub.width;
    g.height = sub.height;
    g.view_radius = vr.view_radius;
    const uint32_t r = (uint32_t)g.width * g.view_radius / 2000;
    g.radius_sq = r * r;
    for (uint32_t y = 0; y < CELL; y++)
        for (uint32_t x = 0; x < CELL; x++)
            g.block_offsets[y * CELL + x] = x + y * g.width;
    g.block_w = BLOCK_W;
    g.block_h = BLOCK_H;
    g.cols = (uint16_t)(g.width / BLOCK_W);
    g.rows = (uint16_t)(g.height / BLOCK_H);
    g.col_rest = (uint8_t)(g.width % BLOCK_W);
    g.row_rest = (uint8_t)(g.height % BLOCK_H);
    g.nblocks = (uint32_t)g.cols * g.rows;

    const size_t px = (size_t)g.width * g.height;
    g.block_diff.assign(g.nblocks, 0);
    g.block_fg.assign(g.nblocks, 0);
    g.block_activity.assign(g.nblocks, 0);
    g.grad_bg.assign(px, 0);
    g.grad_cur.assign(px, 0);
    g.edge_bg.assign(px, 0);
    g.edge_cur.assign(px, 0);
    g.background.assign(px, 0);

    BgmSysConfig b{};
    if (ds_read(BGM_SYS_CONFIG_PATH, &b, sizeof b) != (int)sizeof b) {
        LOGE("read bgm system config error");
        od_deinit_dev(idx);
        return -1;
    }
    g.fast_bgm_support = b.fast_bgm_support;
    g.expected = CH3_BIT | CH4_BIT | (g.fast_bgm_support ? CH29_BIT : 0);

    g.fg_ratio = 0.06f;
    g.diff_ratio = 0.08f;
    g.flat_bg_ratio = 0.4f;
    OdSensitivity s{};
    if (ds_read(TAMPER_SENSITIVITY_PATH, &s, sizeof s) != (int)sizeof s) {
        LOGE("read OD_SENSITIVITY error.");
        od_deinit_dev(idx);
        return -1;
    }
    for (int k = 0; k < 6; k++)
        g.sens_y[k] = (float)s.area_sensitivity[k];
    g.sens_map = AmsMapping{};
    g.sens_map.count = 6;
    g.sens_map.int_points = g.sens_x;
    g.sens_map.float_values = g.sens_y;
    if (od_load_det_dev() != 0) {
        od_deinit_dev(idx);
        return -1;
    }

    VframeSysConfig v{};
    if (ds_read(VFRAME_SYS_CONFIG_PATH, &v, sizeof v) != (int)sizeof v) {
        LOGE("read vframe system config error");
        od_deinit_dev(idx);
        return -1;
    }
    const uint32_t num = v.frame_rate & 0xffff, den = v.frame_rate >> 16;
    g.fps = den ? num / den : num;
    set_window();

    g.image_lib = libimage_create();
    if (!g.image_lib) {
        LOGE("Create pd image handler error.");
        od_deinit_dev(idx);
        return -1;
    }
    for (const Handler &h : k_handlers)
        msg_attach_handler(h.id, h.fn);
    g.inited = 1;
    LOGI("od init over.");
    return 0;
}

extern "C" void od_deinit_dev(uint32_t)
{
    for (const Handler &h : k_handlers)
        msg_detach_handler(h.id, h.fn);
    const int pending = g.ptz_timer.exchange(-1);
    if (pending != -1)
        inet_del_timer(pending);
    if (g.inited)
        send_end();
    free_context();
    if (g.image_lib) {
        libimage_destroy(g.image_lib);
        g.image_lib = nullptr;
    }
    g.bg_record_image = g.frame_luma = g.fast_bg_image = nullptr;
    g.fg_record = nullptr;
    g.inited = 0;
}

extern "C" int od_control_dev(uint32_t, uint32_t type, uint32_t op)
{
    uint8_t bit = 0;
    switch (type) {
    case AMS_EV_GLOBAL: bit = RUN_T0; break;
    case AMS_EV_MOVE: bit = RUN_T1; break;
    case AMS_EV_LENS_MASK: bit = RUN_T3; break;
    default: LOGE("illegal input, type: %d, %d", (int)type, (int)op); return -1;
    }
    switch (op) {
    case AMS_OP_START: g.run_flags |= bit; break;
    case AMS_OP_STOP: g.run_flags &= (uint8_t)~bit; break;
    case AMS_OP_RESET: {
        uint8_t none = 0;   // a pending reload (2) stays
        g.reset_request.compare_exchange_strong(none, 1);
        break;
    }
    default: LOGE("illegal input, type: %d, %d", (int)type, (int)op); return -1;
    }
    return 0;
}

extern "C" uint32_t od_window(void) { return g.window; }
extern "C" int od_alarm_state(void) { return g.alarm_state; }
extern "C" int od_ptz_timer(void) { return g.ptz_timer; }
extern "C" OdLastEval od_last_eval(void) { return g.last; }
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
    ams_event_register(od_trigger_dev, nullptr, 4);
    ams_event_register(od_trigger_dev, nullptr, 3);
    ams_event_register(od_trigger_dev, nullptr, 29);
}
