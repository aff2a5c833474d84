// vdr_od_bgm: the tamper node, first form. It keeps an edge picture of the
// view (the frame's luma averaged to 160 x 90, mean gradient per block of
// 8 x 8) taken when detection starts, and on every third frame counts how
// many of the blocks that had texture in it have gone flat: a cover, a cap
// or a heavy defocus flattens most of them, a change of light only scales
// them. The decisions go into a shift register over a window of two
// seconds; more than half positive sends 0x8004, fewer than half after that
// 0x8005. 0x80e9 retakes the edge picture; 0x80c9 rereads the switch.
//
// Left for later, with its settings sections: the background and
// foreground records of the mixture node, the block activity statistics,
// the sensitivity curve, the circular view, the day/night window and the
// lamp, lens-mask and pan/tilt inputs.
//
// Threads: the trigger runs on "ams"; the message handlers run on the event
// loop and only set the atomic requests.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "analytics/alarm/alarm_models.h"
#include "analytics/ams/ams.h"
#include "analytics/ams/ams_log.h"
#include "analytics/ams/ams_models.h"
#include "analytics/ams/vframe.h"
#include "core/datastore/ds.h"
#include "platform/msg.h"

#define LOGI(...) AMS_LOGI(16, __VA_ARGS__)
#define LOGE(...) AMS_LOGE(16, __VA_ARGS__)

namespace {

enum {
    EW = 160,
    EH = 90,
    BLOCK = 8,
    BW = EW / BLOCK,
    BH = EH / BLOCK,
    FRAME_STEP = 3,     // frames between two evaluations
    WINDOW = 10,        // evaluations in the decision window (2 s at 15 frames a second)
    START_DELAY = 15,   // frames ignored after start-up
    WARMUP = 3,         // evaluations ignored after a reset
};
// Mean gradient of a block with texture, and of a flat one; the share of
// textured blocks gone flat that makes a positive decision.
const uint32_t k_textured = 6, k_flat = 2;
const uint32_t k_share_pct = 60;

struct Od {
    bool inited = false;
    uint16_t fw = 0, fh = 0;
    std::vector<uint8_t> small;
    uint32_t bg[BW * BH] = {};
    bool have_bg = false;
    uint32_t enabled = 0;
    uint32_t frames = 0, skip = 0, warmup = 0;
    uint64_t history = 0;
    uint32_t evaluations = 0;
    int alarm = 0;
};
Od g;
std::atomic<int> g_bg_request{0}, g_reload{0};

void load_det()
{
    TamperDet d{};
    g.enabled = ds_read(TAMPER_DET_PATH, &d, sizeof d) == (int)sizeof d ? d.enabled : 0;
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

void reset()
{
    g.have_bg = false;
    g.history = 0;
    g.evaluations = 0;
    g.warmup = 0;
}

int decide(const uint8_t *y)
{
    uint32_t cur[BW * BH];
    edges(y, cur);
    if (!g.have_bg) {
        memcpy(g.bg, cur, sizeof g.bg);
        g.have_bg = true;
        return 0;
    }
    uint32_t textured = 0, flat = 0;
    for (int k = 0; k < BW * BH; k++) {
        if (g.bg[k] < k_textured)
            continue;
        textured++;
        flat += cur[k] <= k_flat;
    }
    // A view without texture cannot be judged.
    if (textured < (uint32_t)(BW * BH) / 8)
        return 0;
    return flat * 100 > textured * k_share_pct ? 1 : 0;
}

int od_trigger(void *data, uint32_t ch)
{
    if (!g.inited || ch != 1)
        return 0;
    if (!data) {
        LOGE("od_bgm trigger failed: illegal input.");
        return -1;
    }
    if (g_reload.exchange(0)) {
        load_det();
        reset();
        if (!g.enabled && g.alarm) {
            g.alarm = 0;
            msg_send(MSG_OD_END, nullptr, 0);
        }
    }
    if (g_bg_request.exchange(0))
        g.have_bg = false;
    const auto *f = static_cast<const VframeDesc *>(data);
    if (!f->y || !g.enabled)
        return 0;
    if (g.frames < START_DELAY) {
        g.frames++;
        return 0;
    }
    if (++g.skip < FRAME_STEP)
        return 0;
    g.skip = 0;
    if (g.warmup < WARMUP) {
        g.warmup++;
        return 0;
    }
    const int r = decide(f->y);
    g.history = (g.history << 1 | (uint64_t)r) & ((1ull << WINDOW) - 1);
    if (g.evaluations < WINDOW) {
        g.evaluations++;
        return 0;
    }
    const int positives = __builtin_popcountll(g.history);
    if (!g.alarm && positives > WINDOW / 2) {
        g.alarm = 1;
        LOGI("OD start");
        msg_send(MSG_OD_START, nullptr, 0);
    } else if (g.alarm && positives < WINDOW / 2) {
        g.alarm = 0;
        LOGI("OD end");
        msg_send(MSG_OD_END, nullptr, 0);
    }
    return 0;
}

int on_reload(uint32_t, const void *, uint32_t)
{
    g_reload = 1;
    return 0;
}

int on_bg_update(uint32_t, const void *, uint32_t)
{
    g_bg_request = 1;
    return 0;
}

int od_init_dev(uint32_t)
{
    VframeSysConfig v{};
    if (ds_read(VFRAME_SYS_CONFIG_PATH, &v, sizeof v) != (int)sizeof v || v.frame_width < EW ||
        v.frame_height < EH) {
        LOGE("read vframe system config error");
        return -1;
    }
    g = Od{};
    g.fw = v.frame_width;
    g.fh = v.frame_height;
    g.small.assign((size_t)EW * EH, 0);
    load_det();
    msg_attach_handler(MSG_OD_RELOAD, on_reload);
    msg_attach_handler(MSG_OD_BG_UPDATE, on_bg_update);
    g.inited = true;
    LOGI("OD init over.");
    return 0;
}

void od_deinit_dev(uint32_t)
{
    msg_detach_handler(MSG_OD_RELOAD, on_reload);
    msg_detach_handler(MSG_OD_BG_UPDATE, on_bg_update);
    if (g.alarm)
        msg_send(MSG_OD_END, nullptr, 0);
    g.inited = false;
    g.alarm = 0;
}

int od_control_dev(uint32_t, uint32_t, uint32_t op)
{
    if (op == AMS_OP_RESET)
        g_reload = 1;
    return 0;
}

} // namespace

extern "C" void od_bgm_main(void)
{
    AmsNode *n = ams_vdr_find("vdr_od_bgm");
    if (!n)
        return;
    n->init_dev = od_init_dev;
    n->deinit_dev = od_deinit_dev;
    n->control_dev = od_control_dev;
    n->event_type_mask |= 0x01;
    ams_event_register(nullptr, od_trigger, 1);
}
