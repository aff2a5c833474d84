// H.265 channels with x265: preset "ultrafast", tune "zerolatency", one
// frame thread, so every picture comes out as it goes in.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <string>

#include <x265.h>

#include "platform/hevc_nal.h"
#include "platform/mi/mi_encoder.h"
#include "platform/mem_owner.h"

namespace mi {
namespace {

// Converts each NV12 frame to planar I420, encodes it with x265 and joins the resulting NAL units
// into one buffer that group_packs divides into packs. make_param turns the channel settings into
// x265 parameters; open builds the encoder, a reusable picture and the plane buffer from them.
// Those objects, the frame counter and the region offsets belong to the handle and are reused by
// each encode, so calls on one handle must not overlap. close releases them all.
struct X265Enc {
    x265_encoder *e = nullptr;
    x265_param *p = nullptr;
    x265_picture *pic = nullptr;
    std::vector<uint8_t> planes;
    std::vector<float> qoff;
    uint32_t w = 0, h = 0;
    int64_t frames = 0;
};

// The caller owns the result and frees it with x265_param_free. Failures return null, after
// freeing anything already allocated.
x265_param *make_param(const EncCfg &cfg)
{
    const mi_venc_chn_attr_t &a = cfg.attr;
    x265_param *p = x265_param_alloc();
    if (!p)
        return nullptr;
    if (x265_param_default_preset(p, "ultrafast", "zerolatency") < 0) {
        x265_param_free(p);
        return nullptr;
    }
    p->logLevel = X265_LOG_NONE;
    p->frameNumThreads = 1;
    // x265 needs a second thread (wavefront rows) to keep 1080p at 15
    // frames a second; x264 does with one.
    const int threads = cfg.threads > 0 ? cfg.threads : 2;
    // One thread means no pool at all, and wavefront rows are switched off with it because they
    // run on pool threads.
    std::string pools = threads > 1 ? std::to_string(threads) : "none";
    x265_param_parse(p, "pools", pools.c_str());
    p->bEnableWavefront = threads > 1;
    p->sourceWidth = (int)a.width;
    p->sourceHeight = (int)a.height;
    p->internalCsp = X265_CSP_I420;
    p->fpsNum = a.rc.fps_num;
    p->fpsDenom = a.rc.fps_den;
    p->keyframeMax = (int)a.rc.gop;
    p->keyframeMin = (int)a.rc.gop;
    p->scenecutThreshold = 0;
    // With closed GOPs no picture refers back past a key frame, so decoding can start at any of
    // them.
    p->bOpenGOP = 0;
    p->bRepeatHeaders = 1;
    p->bAnnexB = 1;
    p->bEmitInfoSEI = 0;

    int kbps = (int)std::max(1u, a.rc.bitrate / 1000);
    int qmin, qmax;
    qp_range(cfg, &qmin, &qmax);
    p->rc.qpMin = qmin;
    p->rc.qpMax = qmax;
    p->rc.ipFactor = ip_factor(cfg);
    // For 1500000 bit/s, CBR gets a 1500 kbit buffer, one second at the target rate, and VBR gets
    // 3000 kbit, two seconds.
    switch (a.rc.mode) {
    case MI_VENC_RC_H265_CBR:
        p->rc.rateControlMode = X265_RC_ABR;
        p->rc.bitrate = kbps;
        p->rc.vbvMaxBitrate = kbps;
        p->rc.vbvBufferSize = kbps;
        break;
    case MI_VENC_RC_H265_VBR:
        p->rc.rateControlMode = X265_RC_CRF;
        p->rc.rfConstant = std::clamp(28, qmin, qmax);
        p->rc.vbvMaxBitrate = kbps;
        p->rc.vbvBufferSize = kbps * 2;
        break;
    case MI_VENC_RC_H265_FIXQP:
        p->rc.rateControlMode = X265_RC_CQP;
        p->rc.qp = (int)std::clamp(a.rc.p_qp, 0u, 51u);
        if (a.rc.i_qp)
            p->rc.ipFactor = exp2(((double)a.rc.p_qp - a.rc.i_qp) / 6.0);
        break;
    default:
        x265_param_free(p);
        return nullptr;
    }
    if (cfg.vui_set) {
        const mi_venc_vui_t &v = cfg.vui;
        p->vui.bEnableVideoFullRangeFlag = v.video_full_range ? 1 : 0;
        if (v.colour_description_present) {
            p->vui.bEnableVideoSignalTypePresentFlag = 1;
            p->vui.bEnableColorDescriptionPresentFlag = 1;
            p->vui.colorPrimaries = (int)v.colour_primaries;
            p->vui.transferCharacteristics = (int)v.transfer_characteristics;
            p->vui.matrixCoeffs = (int)v.matrix_coefficients;
        }
        // The range flag is written inside the video signal type block, so full range needs that
        // block even without a colour description.
        if (v.video_full_range)
            p->vui.bEnableVideoSignalTypePresentFlag = 1;
        if (v.aspect_ratio_present && v.sar_width && v.sar_height) {
            // 255 is the H.265 code for an aspect ratio given explicitly as width and height; a
            // zero in either skips the whole block.
            p->vui.aspectRatioIdc = 255;
            p->vui.sarWidth = (int)v.sar_width;
            p->vui.sarHeight = (int)v.sar_height;
        }
        p->bEmitVUITimingInfo = v.timing_info_present ? 1 : 0;
    }
    // Comes last so that the profile is checked against the finished settings.
    if (x265_param_apply_profile(p, "main") < 0) {
        x265_param_free(p);
        return nullptr;
    }
    return p;
}

void *open(const EncCfg &cfg, int *err)
{
    auto *e = new X265Enc;
    e->p = make_param(cfg);
    if (e->p)
        e->e = x265_encoder_open(e->p);
    if (e->e)
        e->pic = x265_picture_alloc();
    // Each step above runs only if the one before it succeeded, so a null picture covers all three
    // failures, and what was created is released here.
    if (!e->pic) {
        if (e->e)
            x265_encoder_close(e->e);
        if (e->p)
            x265_param_free(e->p);
        delete e;
        *err = MI_E_INVALID;
        return nullptr;
    }
    // Takes bit depth and colour format from the parameters, so encode need not set them.
    x265_picture_init(e->p, e->pic);
    e->w = cfg.attr.width;
    e->h = cfg.attr.height;
    // One block holds all three planes: 1920x1080 needs 2073600 bytes of Y and 518400 each of U
    // and V. It is not resized later, so the registered address stays valid until close.
    e->planes.resize((size_t)e->w * e->h * 3 / 2);
    mem_owner_add(MEM_OWNER_CHIP_ENCODER, e->planes.data(), e->planes.size());
    e->qoff = roi_offsets(cfg, 16);
    return e;
}

int reconfig(void *enc, const EncCfg &o, const EncCfg &n)
{
    auto *e = static_cast<X265Enc *>(enc);
    // x265 does not take a new bit rate reliably on the fly: any change but
    // the regions of interest builds a new encoder, which starts with a key
    // frame.
    bool same = memcmp(&o.attr, &n.attr, sizeof o.attr) == 0 && o.rc_param_set == n.rc_param_set &&
                memcmp(&o.rc_param, &n.rc_param, sizeof o.rc_param) == 0 && o.vui_set == n.vui_set &&
                memcmp(&o.vui, &n.vui, sizeof o.vui) == 0 && o.threads == n.threads;
    if (!same)
        return 1;
    // Enough on its own, because encode passes the offsets along with each picture.
    e->qoff = roi_offsets(n, 16);
    return 0;
}

int encode(void *enc, const Frame &f, bool force_idr, EncOut *out)
{
    auto *e = static_cast<X265Enc *>(enc);
    uint8_t *y = e->planes.data();
    // The planes lie back to back: at 1920x1080 U starts at byte 2073600 and V at 2592000.
    uint8_t *u = y + (size_t)e->w * e->h;
    uint8_t *v = u + (size_t)e->w * e->h / 4;
    nv12_to_i420(f, y, e->w, u, v, e->w / 2, e->w, e->h);
    x265_picture *pic = e->pic;
    pic->planes[0] = y;
    pic->planes[1] = u;
    pic->planes[2] = v;
    pic->stride[0] = (int)e->w;
    pic->stride[1] = pic->stride[2] = (int)e->w / 2;
    pic->pts = e->frames++;
    pic->sliceType = force_idr ? X265_TYPE_IDR : X265_TYPE_AUTO;
    // x265 reads offsets only with adaptive quantisation on; without it the
    // regions stay stored settings.
    pic->quantOffsets = e->qoff.empty() || e->p->rc.aqMode == 0 ? nullptr : e->qoff.data();
    x265_nal *nals = nullptr;
    uint32_t n = 0;
    int r = x265_encoder_encode(e->e, &nals, &n, pic, nullptr);
    if (r < 0)
        return -1;
    // Cleared before the early return, so a picture without output leaves zero packs and not the
    // previous contents.
    out->pack_count = 0;
    out->key = false;
    out->data.clear();
    if (r == 0 || n == 0)
        return 0;
    std::vector<NalRef> refs;
    for (uint32_t i = 0; i < n; i++) {
        NalRef ref;
        ref.type = (uint32_t)nals[i].type;
        // Taken before the payload is appended, so it is the start of this unit in out->data:
        // units of 30 and 40 bytes get offsets 0 and 30.
        ref.off = (uint32_t)out->data.size();
        ref.len = nals[i].sizeBytes;
        // H.265 types below 32 are slice data; VPS, SPS and PPS start at 32.
        ref.vcl = ref.type < 32;
        out->data.insert(out->data.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
        // One key unit marks the whole picture as key. The type is read here because no output
        // picture is requested from x265.
        if (hevc_nal_is_key((int)ref.type))
            out->key = true;
        refs.push_back(ref);
    }
    group_packs(refs, out);
    return 0;
}

void close(void *enc)
{
    auto *e = static_cast<X265Enc *>(enc);
    if (e->pic)
        x265_picture_free(e->pic);
    if (e->e)
        x265_encoder_close(e->e);
    if (e->p)
        x265_param_free(e->p);
    // Must come before the delete, while the vector still has its address.
    mem_owner_remove(e->planes.data());
    delete e;
}

} // namespace

const EncoderOps kX265Ops = {
    .name = "x265",
    .open = open,
    .reconfig = reconfig,
    .encode = encode,
    .close = close,
};

} // namespace mi
