// H.265 NAL unit types that every layer must judge alike: which pictures are
// key frames (random-access points a decoder can start at). The encoder, the
// stream buffers, the NAL splitter, the RTP packetiser and the TS muxer all
// ask here, so a stream never counts as keyed in one place and not another.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum hevc_nal_type {
    HEVC_NAL_TRAIL_N = 0,
    HEVC_NAL_TRAIL_R = 1,
    HEVC_NAL_RASL_N = 8,
    HEVC_NAL_BLA_W_LP = 16,
    HEVC_NAL_BLA_W_RADL = 17,
    HEVC_NAL_BLA_N_LP = 18,
    HEVC_NAL_IDR_W_RADL = 19,
    HEVC_NAL_IDR_N_LP = 20,
    HEVC_NAL_CRA = 21,
    HEVC_NAL_VPS = 32,
    HEVC_NAL_SPS = 33,
    HEVC_NAL_PPS = 34,
};

// The key-frame types: BLA (16-18), IDR with or without leading pictures
// (19, 20) and CRA (21). x265 codes IDR_N_LP without B-frames and CRA with
// open GOPs, not only IDR_W_RADL.
static inline int hevc_nal_is_key(int type)
{
    return type >= HEVC_NAL_BLA_W_LP && type <= HEVC_NAL_CRA;
}

#ifdef __cplusplus
}
#endif
