// Software encoders behind the encoder channels: one table of operations per
// codec. An encoder instance belongs to its channel's thread alone.
#pragma once

#include <stdint.h>

#include <vector>

#include "platform/mi/mi_internal.h"

namespace mi {

// Everything a channel's encoder is built from.
struct EncCfg {
    mi_venc_chn_attr_t attr{};
    bool rc_param_set = false;
    mi_venc_rc_param_t rc_param{};
    mi_venc_roi_cfg_t roi[MI_VENC_MAX_ROI]{};
    bool vui_set = false;
    mi_venc_vui_t vui{};
    mi_venc_h264_entropy_t entropy{};
    uint32_t jpeg_q = 75;
    int threads = 1;
};

// One encoded picture: the bytes of all packs, back to back.
struct EncOut {
    std::vector<uint8_t> data;
    uint32_t pack_count = 0;
    uint32_t pack_off[MI_VENC_MAX_PACKS] = {};
    uint32_t pack_len[MI_VENC_MAX_PACKS] = {};
    uint32_t nal_type[MI_VENC_MAX_PACKS] = {};
    uint32_t nal_count[MI_VENC_MAX_PACKS] = {};
    bool key = false;
};

struct EncoderOps {
    const char *name;
    // Null and *err (an MI_E_* reason) when the settings cannot be encoded.
    void *(*open)(const EncCfg &cfg, int *err);
    // Applies changed settings: 0 done, 1 the encoder must be opened anew.
    int (*reconfig)(void *enc, const EncCfg &old_cfg, const EncCfg &cfg);
    // Encodes one picture (of the configured size); 0 or -1.
    int (*encode)(void *enc, const Frame &f, bool force_idr, EncOut *out);
    void (*close)(void *enc);
};

extern const EncoderOps kX264Ops;
extern const EncoderOps kX265Ops;
extern const EncoderOps kJpegOps;

const EncoderOps *encoder_ops(uint32_t type);

// Groups Annex B NAL units into packs: the parameter sets and other
// non-picture units before the first slice, then the slices.
struct NalRef {
    uint32_t type;
    uint32_t off, len;
    bool vcl;
};
void group_packs(const std::vector<NalRef> &nals, EncOut *out);

// Per-16x16-block QP offsets of the enabled relative regions of interest;
// empty when none is enabled.
std::vector<float> roi_offsets(const EncCfg &cfg, uint32_t block);

// The QP range and I/P ratio the settings ask for.
void qp_range(const EncCfg &cfg, int *qp_min, int *qp_max);
float ip_factor(const EncCfg &cfg);

} // namespace mi
