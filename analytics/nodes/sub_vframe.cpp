// sub_vframe: every frame of channel 1 shrunk by whole-number factors with
// block averaging, published on channel 9.
#include <stdlib.h>
#include <string.h>

#include "analytics/ams/ams.h"
#include "analytics/ams/ams_log.h"
#include "analytics/ams/ams_models.h"
#include "analytics/nodes/bgm.h"
#include "core/datastore/ds.h"

// Shrinks each incoming picture by averaging whole blocks of pixels and passes the small copy on.
// Init reads both picture sizes, insists that the source is an exact multiple of the small one and
// allocates one buffer for the planes. The trigger then refills that buffer and publishes the same
// descriptor for every frame, so a receiver that needs the picture beyond the next frame has to
// copy it. A reset is only marked by the control slot; the next trigger carries it out.
#define LOGI(...) AMS_LOGI(AMS_SUB_SUB_VFRAME, __VA_ARGS__)
#define LOGW(...) AMS_LOGW(AMS_SUB_SUB_VFRAME, __VA_ARGS__)
#define LOGE(...) AMS_LOGE(AMS_SUB_SUB_VFRAME, __VA_ARGS__)

namespace {

struct SubVframe {
    uint8_t collect_type = 0;
    std::atomic<uint8_t> pending_reset{0};
    std::atomic<uint8_t> flags{0};
    uint8_t inited = 0;
    uint32_t size = 0;
    uint16_t src_w = 0, src_h = 0, w = 0, h = 0;
    VframeDesc out{};
    uint8_t *buf = nullptr;
};

SubVframe g_sub[1];

// Bytes of one chroma plane for a given luma size. A 320x180 picture has 57600 luma bytes; with
// chroma halved both ways each chroma plane takes 14400, so init allocates 86400.
uint32_t chroma_of(uint32_t type, uint32_t luma)
{
    if (type == FC_Y)
        return 0;
    if (type == FC_YUV444)
        return luma;
    return luma / 4;
}

// Block average of a plane (sums in 32 bits: any block size is exact).
void shrink(const uint8_t *src, uint32_t sw, uint32_t sh, uint8_t *dst, uint32_t dw, uint32_t dh)
{
    // Both divisions have to be exact, which init checks for the luma size. 1920x1080 to 480x270
    // gives 4x4 blocks and n = 16; a block sum of 1000 is stored as 62, since the mean is rounded
    // down.
    uint32_t bx = sw / dw, by = sh / dh, n = bx * by;
    for (uint32_t j = 0; j < dh; j++) {
        for (uint32_t i = 0; i < dw; i++) {
            uint32_t s = 0;
            const uint8_t *p = src + (size_t)j * by * sw + (size_t)i * bx;
            for (uint32_t y = 0; y < by; y++, p += sw)
                for (uint32_t x = 0; x < bx; x++)
                    s += p[x];
            dst[(size_t)j * dw + i] = (uint8_t)(s / n);
        }
    }
}

} // namespace

extern "C" int sub_vframe_init_dev(uint32_t idx)
{
    if (idx >= 1)
        return -1;
    SubVframe &s = g_sub[idx];
    LOGI("sub vframe init call.");
    s.pending_reset = 0;
    s.flags = 0xff;
    VframeSysConfig vc{};
    SubVframeSysConfig sc{};
    // A return of 0 from ds_read counts as a failed read.
    if (ds_read(VFRAME_SYS_CONFIG_PATH, &vc, sizeof vc) == 0 || ds_read(SUB_VFRAME_SYS_CONFIG_PATH, &sc, sizeof sc) == 0) {
        LOGE("\tread vframe_sys_config / sub vframe system config error");
        sub_vframe_deinit_dev(idx);
        return -1;
    }
    s.src_w = vc.frame_width;
    s.src_h = vc.frame_height;
    s.w = sc.width;
    s.h = sc.height;
    if (s.w == 0 || s.h == 0 || s.src_w % s.w != 0 || s.src_h % s.h != 0) {
        LOGE("\tsrc width/height can't be divised by sub frame width/height");
        sub_vframe_deinit_dev(idx);
        return -1;
    }
    if (vc.support_type > FC_Y_UV420_SEPERATED_NV12) {
        LOGE("\tVideo frame ring init error: undefined collect_type.");
        return -1;
    }
    s.collect_type = (uint8_t)vc.support_type;
    uint32_t luma = (uint32_t)s.w * s.h, chroma = chroma_of(s.collect_type, luma);
    s.size = luma + 2 * chroma;
    s.buf = static_cast<uint8_t *>(calloc(s.size, 1));
    if (!s.buf) {
        sub_vframe_deinit_dev(idx);
        return -1;
    }
    s.out = VframeDesc{};
    s.out.y = s.buf;
    // The planes lie one after another in the single buffer, so deinit frees buf alone and merely
    // clears the plane pointers.
    s.out.u = s.buf + luma;
    s.out.v = s.out.u + chroma;
    LOGI("sub vframe init over.");
    s.inited = 1;
    return 0;
}

extern "C" void sub_vframe_deinit_dev(uint32_t idx)
{
    if (idx >= 1)
        return;
    SubVframe &s = g_sub[idx];
    free(s.buf);
    s.buf = nullptr;
    s.out.y = s.out.u = s.out.v = nullptr;
    s.inited = 0;
}

extern "C" int sub_vframe_control_dev(uint32_t idx, uint32_t type, uint32_t op)
{
    if (idx >= 1)
        return -1;
    SubVframe &s = g_sub[idx];
    // Reset is accepted with any event type, start and stop with the global one alone.
    if (op == AMS_OP_RESET) {
        s.pending_reset = 1;
        return 0;
    }
    if (type == AMS_EV_GLOBAL && op == AMS_OP_START) {
        s.flags |= 0x04;
        return 0;
    }
    if (type == AMS_EV_GLOBAL && op == AMS_OP_STOP) {
        s.flags &= (uint8_t)~0x04;
        return 0;
    }
    LOGE("illegal input, type: %d, %d", (int)type, (int)op);
    return -1;
}

extern "C" int sub_vframe_trigger_dev(uint32_t idx, void *data, uint32_t ch, AmsCallbackEntry *)
{
    if (idx >= 1 || !g_sub[idx].inited) {
        LOGW("sub_vframe has not been inited");
        return 0;
    }
    SubVframe &s = g_sub[idx];
    // Done here and not in the control slot, so the buffer is not cleared while a frame is being
    // shrunk. It comes before the input checks, so a rejected frame still uses up the reset.
    if (s.pending_reset.load()) {
        s.out.pts = 0;
        s.out.ref_count = 0;
        memset(s.buf, 0, s.size);
        s.pending_reset = 0;
    }
    auto *desc = static_cast<VframeDesc *>(data);
    if (!desc || ch != 1) {
        LOGE("vframe(sub) trigger failed: illegal input.");
        return -1;
    }
    // The plane sizes were fixed at init for one collect type; a frame of another type would have
    // its chroma read with the wrong dimensions.
    if (desc->collect_type != s.collect_type) {
        LOGE("error collect type");
        return -1;
    }
    shrink(desc->y, s.src_w, s.src_h, s.out.y, s.w, s.h);
    if (s.collect_type == FC_YUV444) {
        shrink(desc->u, s.src_w, s.src_h, s.out.u, s.w, s.h);
        shrink(desc->v, s.src_w, s.src_h, s.out.v, s.w, s.h);
    } else if (s.collect_type != FC_Y) {
        // Halving both source and target keeps the block size: 960x540 to 240x135 is again 4x4.
        shrink(desc->u, s.src_w / 2u, s.src_h / 2u, s.out.u, s.w / 2u, s.h / 2u);
        shrink(desc->v, s.src_w / 2u, s.src_h / 2u, s.out.v, s.w / 2u, s.h / 2u);
    }
    s.out.pts = desc->pts;
    ams_event_trigger(idx, &s.out, 9);
    return 0;
}

extern "C" void sub_vframe_main(void)
{
    sub_vframe_models_register();
    AmsNode *n = ams_vdr_find("sub_vframe");
    if (!n)
        return;
    n->event_type_mask |= 0x01;
    n->init_dev = sub_vframe_init_dev;
    n->deinit_dev = sub_vframe_deinit_dev;
    n->control_dev = sub_vframe_control_dev;
    ams_event_register(sub_vframe_trigger_dev, nullptr, 1);
}
