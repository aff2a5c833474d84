// H.264 channels with x264. Speed first: preset "ultrafast", tune
// "zerolatency" (no look-ahead, no B frames: every picture comes out of the
// encoder as it goes in, so a key-frame request shows on the next picture).
#include <math.h>
#include <string.h>

#include <algorithm>

#include <stdint.h>

extern "C" {
#include <x264.h>
}

#include "platform/mi/mi_encoder.h"

namespace mi {
namespace {

// Feeds NV12 frames to x264 without conversion and returns H.264 NAL units in one buffer, with
// references that group_packs turns into packs. fill maps the channel settings to x264 parameters
// for both open and reconfig, so a new and a changed encoder follow the same rules. encode uses
// the handle's frame counter as time stamp and its stored region offsets, so calls on one handle
// must run one after another.
struct X264Enc {
    x264_t *h = nullptr;
    x264_param_t p{};
    std::vector<float> qoff;
    int64_t frames = 0;
};

const char *profile_name(uint32_t profile)
{
    switch (profile) {
    case MI_VENC_PROFILE_H264_BASELINE: return "baseline";
    case MI_VENC_PROFILE_H264_MAIN: return "main";
    default: return "high";
    }
}

// Returns a negative value for an unknown rate mode or settings x264 refuses. The preset comes
// first because it overwrites the whole structure, the profile last because it restricts what was
// set before it.
int fill(const EncCfg &cfg, x264_param_t *p)
{
    const mi_venc_chn_attr_t &a = cfg.attr;
    if (x264_param_default_preset(p, "ultrafast", "zerolatency") < 0)
        return -1;
    p->i_log_level = X264_LOG_NONE;
    p->i_threads = cfg.threads > 0 ? cfg.threads : 1;
    p->b_sliced_threads = p->i_threads > 1;
    p->i_width = (int)a.width;
    p->i_height = (int)a.height;
    p->i_csp = X264_CSP_NV12;
    p->i_fps_num = a.rc.fps_num;
    p->i_fps_den = a.rc.fps_den;
    // The time base is the inverse of the frame rate, so one tick is one frame and encode can
    // simply count: at 15/1 a tick is 1/15 s.
    p->i_timebase_num = a.rc.fps_den;
    p->i_timebase_den = a.rc.fps_num;
    p->b_vfr_input = 0;
    p->i_keyint_max = (int)a.rc.gop;
    p->i_keyint_min = (int)a.rc.gop;
    p->i_scenecut_threshold = 0;
    p->b_intra_refresh = 0;
    // Parameter sets go out with each key frame, so a decoder can join the stream there.
    p->b_repeat_headers = 1;
    p->b_annexb = 1;
    p->b_aud = 0;
    // x264 adds per-block offsets (regions of interest) only with adaptive
    // quantisation on; a token strength keeps its own effect negligible.
    if (!roi_offsets(cfg, 16).empty()) {
        p->rc.i_aq_mode = X264_AQ_VARIANCE;
        p->rc.f_aq_strength = 0.01f;
    }
    p->b_cabac = cfg.entropy.entropy_i == MI_VENC_ENTROPY_CABAC || cfg.entropy.entropy_p == MI_VENC_ENTROPY_CABAC;

    // x264 takes kbit/s. The minimum of 1 matters because a VBV rate of 0 would mean no limit.
    int kbps = (int)std::max(1u, a.rc.bitrate / 1000);
    int qmin, qmax;
    qp_range(cfg, &qmin, &qmax);
    p->rc.i_qp_min = qmin;
    p->rc.i_qp_max = qmax;
    p->rc.f_ip_factor = ip_factor(cfg);
    // For 2000000 bit/s, CBR gets a 2000 kbit buffer, one second at the target rate, and VBR gets
    // 4000 kbit, two seconds.
    switch (a.rc.mode) {
    case MI_VENC_RC_H264_CBR:
        p->rc.i_rc_method = X264_RC_ABR;
        p->rc.i_bitrate = kbps;
        p->rc.i_vbv_max_bitrate = kbps;
        p->rc.i_vbv_buffer_size = kbps;
        break;
    case MI_VENC_RC_H264_VBR:
        p->rc.i_rc_method = X264_RC_CRF;
        // The quality target is kept inside the channel's QP range: with 30 to 40 it becomes 30.
        p->rc.f_rf_constant = (float)std::clamp(26, qmin, qmax);
        p->rc.i_vbv_max_bitrate = kbps;
        p->rc.i_vbv_buffer_size = kbps * 2;
        break;
    case MI_VENC_RC_H264_FIXQP:
        p->rc.i_rc_method = X264_RC_CQP;
        p->rc.i_qp_constant = (int)std::clamp(a.rc.p_qp, 0u, 51u);
        // x264 sets the I QP to the P QP minus 6 * log2(factor). P 30 and I 24 give 2^(6/6) = 2,
        // hence I 24. An i_qp of 0 keeps the factor from ip_factor.
        p->rc.f_ip_factor = a.rc.i_qp ? (float)exp2(((double)a.rc.p_qp - a.rc.i_qp) / 6.0) : p->rc.f_ip_factor;
        break;
    default:
        return -1;
    }
    if (cfg.vui_set) {
        const mi_venc_vui_t &v = cfg.vui;
        p->vui.b_fullrange = v.video_full_range ? 1 : 0;
        if (v.colour_description_present) {
            p->vui.i_colorprim = (int)v.colour_primaries;
            p->vui.i_transfer = (int)v.transfer_characteristics;
            p->vui.i_colmatrix = (int)v.matrix_coefficients;
        }
        if (v.aspect_ratio_present && v.sar_width && v.sar_height) {
            p->vui.i_sar_width = (int)v.sar_width;
            p->vui.i_sar_height = (int)v.sar_height;
        }
    }
    return x264_param_apply_profile(p, profile_name(a.profile));
}

void *open(const EncCfg &cfg, int *err)
{
    auto *e = new X264Enc;
    if (fill(cfg, &e->p) < 0) {
        delete e;
        *err = MI_E_INVALID;
        return nullptr;
    }
    e->h = x264_encoder_open(&e->p);
    if (!e->h) {
        delete e;
        *err = MI_E_INVALID;
        return nullptr;
    }
    e->qoff = roi_offsets(cfg, 16);
    return e;
}

// Returns 0 when the running encoder took the change and 1 when the caller has to build a new one.
int reconfig(void *enc, const EncCfg &o, const EncCfg &n)
{
    auto *e = static_cast<X264Enc *>(enc);
    const mi_venc_chn_attr_t &a = o.attr, &b = n.attr;
    // The rate control can change on the fly; anything else builds a new
    // encoder (which starts with a key frame).
    bool same = a.width == b.width && a.height == b.height && a.profile == b.profile && a.rc.mode == b.rc.mode &&
                a.rc.gop == b.rc.gop && a.rc.fps_num == b.rc.fps_num && a.rc.fps_den == b.rc.fps_den &&
                o.threads == n.threads && memcmp(&o.entropy, &n.entropy, sizeof o.entropy) == 0 &&
                o.vui_set == n.vui_set && memcmp(&o.vui, &n.vui, sizeof o.vui) == 0 && a.rc.mode != MI_VENC_RC_H264_FIXQP &&
                roi_offsets(o, 16).empty() == roi_offsets(n, 16).empty();
    // Regions may move on the fly, but going from none to some or back switches adaptive
    // quantisation in fill, so it needs a rebuild. Fixed-QP channels get 1 for any change.
    if (!same)
        return 1;
    x264_param_t p;
    if (fill(n, &p) < 0)
        return 1;
    if (x264_encoder_reconfig(e->h, &p) < 0)
        return 1;
    // Stored only once x264 has accepted the settings.
    e->p = p;
    e->qoff = roi_offsets(n, 16);
    return 0;
}

int encode(void *enc, const Frame &f, bool force_idr, EncOut *out)
{
    auto *e = static_cast<X264Enc *>(enc);
    x264_picture_t in, pic_out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = const_cast<uint8_t *>(f.y());
    in.img.plane[1] = const_cast<uint8_t *>(f.uv());
    // Both strides are the luma width, since a row of U/V pairs has half the samples at two bytes
    // each. x264 reads the size given at open, so the frame must not be smaller.
    in.img.i_stride[0] = in.img.i_stride[1] = (int)f.w;
    in.i_pts = e->frames++;
    in.i_type = force_idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    // x264 only borrows the offsets; the vector keeps ownership.
    if (!e->qoff.empty())
        in.prop.quant_offsets = e->qoff.data();
    x264_nal_t *nals = nullptr;
    int n = 0;
    int bytes = x264_encoder_encode(e->h, &nals, &n, &in, &pic_out);
    if (bytes < 0)
        return -1;
    out->pack_count = 0;
    out->key = false;
    // No output is a success with zero packs and empty data.
    if (bytes == 0 || n == 0) {
        out->data.clear();
        return 0;
    }
    // x264 lays the payloads of one call end to end, so one copy takes them all and pointer
    // differences give the offsets. They must be copied now, as the next encode call reuses the
    // memory.
    out->data.assign(nals ? nals[0].p_payload : nullptr, nals ? nals[0].p_payload + bytes : nullptr);
    std::vector<NalRef> refs;
    for (int i = 0; i < n; i++) {
        NalRef r;
        r.type = (uint32_t)nals[i].i_type;
        r.off = (uint32_t)(nals[i].p_payload - nals[0].p_payload);
        r.len = (uint32_t)nals[i].i_payload;
        // H.264 types 1 to 5 carry slice data; SEI (6), SPS (7) and PPS (8) do not.
        r.vcl = r.type >= 1 && r.type <= 5;
        refs.push_back(r);
    }
    group_packs(refs, out);
    out->key = pic_out.b_keyframe != 0;
    return 0;
}

void close(void *enc)
{
    auto *e = static_cast<X264Enc *>(enc);
    if (e->h)
        x264_encoder_close(e->h);
    delete e;
}

} // namespace

// The functions share their names with those of the other encoders, so they stay in the unnamed
// namespace and are reached through this table.
const EncoderOps kX264Ops = {
    .name = "x264",
    .open = open,
    .reconfig = reconfig,
    .encode = encode,
    .close = close,
};

} // namespace mi
