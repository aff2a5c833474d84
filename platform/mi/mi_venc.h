// Video encoder (VENC). Channels encode the frames bound to them for real:
// H.264 with x264, H.265 with x265, JPEG with libjpeg-turbo. Each channel has
// its own encoding thread ("mi_venc%d"), a bounded queue of finished frames,
// and a descriptor that polls readable while frames are queued.
//
// Devices: H.264 and H.265 channels belong to encoder device 0, JPEG channels
// to device 1 (mi_venc_get_chn_devid); bindings to a channel name its device.
#pragma once

#include <stdint.h>

#include "platform/mi/mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MI_VENC_MAX_CHNS 8
#define MI_VENC_MAX_DEVS 2
#define MI_VENC_MAX_ROI 8
#define MI_VENC_MAX_PACKS 16

// Encoder types.
enum { MI_VENC_TYPE_H264 = 2, MI_VENC_TYPE_H265 = 3, MI_VENC_TYPE_JPEG = 4 };

// Profiles (H.264: 0 baseline, 1 main, 2 high; H.265: 0 main).
enum { MI_VENC_PROFILE_H264_BASELINE = 0, MI_VENC_PROFILE_H264_MAIN = 1, MI_VENC_PROFILE_H264_HIGH = 2,
       MI_VENC_PROFILE_H265_MAIN = 0 };

// Rate-control modes.
enum {
    MI_VENC_RC_H264_CBR = 1,
    MI_VENC_RC_H264_VBR = 2,
    MI_VENC_RC_H264_FIXQP = 3,
    MI_VENC_RC_MJPEG_FIXQP = 7,
    MI_VENC_RC_H265_CBR = 8,
    MI_VENC_RC_H265_VBR = 9,
    MI_VENC_RC_H265_FIXQP = 10,
};

typedef struct {
    uint32_t max_width, max_height;
} mi_venc_dev_attr_t;

typedef struct {
    uint32_t mode;              // MI_VENC_RC_*
    uint32_t gop;               // frames from one key frame to the next (>= 1)
    uint32_t fps_num, fps_den;  // source frame rate
    uint32_t bitrate;           // bit/s: the target (CBR) or the ceiling (VBR)
    uint32_t max_qp, min_qp;    // VBR; 0 and 0 = encoder defaults
    uint32_t i_qp, p_qp;        // FIXQP
} mi_venc_rc_attr_t;

typedef struct {
    uint32_t type;              // MI_VENC_TYPE_*
    uint32_t profile;
    uint32_t by_frame;          // 1: one output frame per picture (stored)
    uint32_t max_width, max_height;
    uint32_t width, height;     // encoded picture; even numbers
    uint32_t buf_size;          // bytes of the stream buffer (0: width * height * 3 / 2)
    mi_venc_rc_attr_t rc;
} mi_venc_chn_attr_t;

// Fine rate-control settings of an H.264/H.265 channel (the records of the
// camera's rate-control tables). min_qp/max_qp bound the encoder's QP;
// ip_qp_delta makes key frames that many QP steps finer than predicted ones
// (ratio 2^(delta/6)); the other fields are stored.
typedef struct {
    uint32_t thrd_i;
    uint32_t thrd_p;
    uint32_t row_qp_delta;
    uint32_t max_qp;
    uint32_t min_qp;
    int32_t ip_qp_delta;
    int32_t change_pos;         // VBR only
    uint32_t max_i_qp;
    uint32_t min_i_qp;
    uint32_t max_ip_prop;
} mi_venc_rc_param_t;

enum { MI_VENC_SUPER_FRAME_NONE = 0, MI_VENC_SUPER_FRAME_DISCARD = 1, MI_VENC_SUPER_FRAME_REENCODE = 2 };

typedef struct {
    uint32_t mode;              // MI_VENC_SUPER_FRAME_* (stored)
    uint32_t i_bits, p_bits, b_bits;
} mi_venc_super_frame_t;

// Region of interest, in pixels of the encoded picture.
typedef struct {
    uint32_t index;             // 0 .. MI_VENC_MAX_ROI-1
    uint32_t enable;
    uint32_t abs_qp;            // 0: qp is relative to the frame's QP
    int32_t qp;                 // relative QP (negative = finer) or absolute QP
    mi_rect_t rect;
} mi_venc_roi_cfg_t;

// Video usability information written into the sequence parameters.
typedef struct {
    uint32_t timing_info_present;
    uint32_t fixed_frame_rate;          // H.264
    uint32_t num_units_in_tick;
    uint32_t time_scale;
    uint32_t video_full_range;
    uint32_t colour_description_present;
    uint32_t colour_primaries, transfer_characteristics, matrix_coefficients;
    uint32_t aspect_ratio_present;
    uint32_t sar_width, sar_height;
} mi_venc_vui_t;

enum { MI_VENC_ENTROPY_CAVLC = 0, MI_VENC_ENTROPY_CABAC = 1 };

typedef struct {
    uint32_t entropy_i;         // MI_VENC_ENTROPY_*
    uint32_t entropy_p;
} mi_venc_h264_entropy_t;

enum { MI_VENC_INPUT_FRAME = 0, MI_VENC_INPUT_RING = 2 };

typedef struct {
    uint32_t mode;              // MI_VENC_INPUT_* (stored)
} mi_venc_input_source_t;

typedef struct {
    uint32_t qfactor;           // 1 .. 100
} mi_venc_jpeg_param_t;

typedef struct {
    uint32_t left_pics;         // pictures waiting to be encoded
    uint32_t left_stream_frames;// finished frames queued
    uint32_t left_stream_bytes;
    uint32_t cur_packs;         // packs of the oldest queued frame (0 when none)
    uint64_t dropped_pics;      // pictures not encoded because the queue was full
} mi_venc_chn_stat_t;

// Reference type of a frame: 0 an IDR (or JPEG) picture, 1 a predicted
// picture referring to the previous one.
enum { MI_VENC_REF_IDR = 0, MI_VENC_REF_P = 1 };

typedef struct {
    uint8_t *data;
    uint32_t len;
    uint64_t pts_us;            // media clock of the picture
    uint32_t nal_type;          // type of the pack's first NAL unit (0 for JPEG)
    uint32_t nal_count;
    uint32_t frame_end;         // 1 on the frame's last pack
} mi_venc_pack_t;

// One finished frame. A key frame comes as two packs (parameter sets, then
// the slice data); any other frame as one pack. The caller provides the pack
// storage: set `packs` and `pack_capacity` (up to MI_VENC_MAX_PACKS) before
// mi_venc_get_stream.
typedef struct {
    mi_venc_pack_t *packs;
    uint32_t pack_capacity;
    uint32_t pack_count;
    uint64_t seq;               // frame number of the channel
    uint32_t ref_type;          // MI_VENC_REF_*
    uint32_t key_frame;         // 1 for IDR and JPEG pictures
    uint32_t width, height;
    uint32_t type;              // MI_VENC_TYPE_* of the channel when encoded
} mi_venc_stream_t;

int mi_venc_create_dev(uint32_t dev, const mi_venc_dev_attr_t *attr);
int mi_venc_destroy_dev(uint32_t dev);
int mi_venc_create_chn(uint32_t chn, const mi_venc_chn_attr_t *attr);
int mi_venc_destroy_chn(uint32_t chn);
int mi_venc_get_chn_devid(uint32_t chn, uint32_t *dev);
// Changes a running channel: bit rate, rate-control mode and QPs, GOP, frame
// rate and picture size. A new size starts with a key frame at that size;
// frames of another size that are still bound are dropped until the source
// follows. The type may not change (MI_E_NOT_SUPPORT).
int mi_venc_set_chn_attr(uint32_t chn, const mi_venc_chn_attr_t *attr);
int mi_venc_get_chn_attr(uint32_t chn, mi_venc_chn_attr_t *attr);
int mi_venc_start_recv_pic(uint32_t chn);
int mi_venc_stop_recv_pic(uint32_t chn);
// The next picture encoded is an IDR picture (`instant` is stored; the IDR
// comes with the next picture either way).
int mi_venc_request_idr(uint32_t chn, uint32_t instant);
int mi_venc_get_rc_param(uint32_t chn, mi_venc_rc_param_t *param);
int mi_venc_set_rc_param(uint32_t chn, const mi_venc_rc_param_t *param);
int mi_venc_get_super_frame_cfg(uint32_t chn, mi_venc_super_frame_t *cfg);
int mi_venc_set_super_frame_cfg(uint32_t chn, const mi_venc_super_frame_t *cfg);
int mi_venc_set_roi_cfg(uint32_t chn, const mi_venc_roi_cfg_t *cfg);
int mi_venc_get_roi_cfg(uint32_t chn, uint32_t index, mi_venc_roi_cfg_t *cfg);
int mi_venc_set_h264_vui(uint32_t chn, const mi_venc_vui_t *vui);
int mi_venc_get_h264_vui(uint32_t chn, mi_venc_vui_t *vui);
int mi_venc_set_h265_vui(uint32_t chn, const mi_venc_vui_t *vui);
int mi_venc_get_h265_vui(uint32_t chn, mi_venc_vui_t *vui);
int mi_venc_set_h264_entropy(uint32_t chn, const mi_venc_h264_entropy_t *e);
int mi_venc_get_h264_entropy(uint32_t chn, mi_venc_h264_entropy_t *e);
int mi_venc_set_input_source_config(uint32_t chn, const mi_venc_input_source_t *cfg);
int mi_venc_get_input_source_config(uint32_t chn, mi_venc_input_source_t *cfg);
int mi_venc_set_jpeg_param(uint32_t chn, const mi_venc_jpeg_param_t *param);
int mi_venc_get_jpeg_param(uint32_t chn, mi_venc_jpeg_param_t *param);

int mi_venc_query(uint32_t chn, mi_venc_chn_stat_t *stat);
// Takes the oldest finished frame. timeout_ms 0 returns MI_E_NO_DATA at once
// when none is queued; a positive value waits that long (MI_E_TIMEOUT); -1
// waits for ever. MI_E_SIZE (frame left queued) when the frame has more packs
// than pack_capacity. The packs stay valid until mi_venc_release_stream.
int mi_venc_get_stream(uint32_t chn, mi_venc_stream_t *stream, int32_t timeout_ms);
int mi_venc_release_stream(uint32_t chn, const mi_venc_stream_t *stream);
// A new descriptor, readable while the channel has finished frames queued;
// close it with mi_venc_close_fd.
int mi_venc_get_fd(uint32_t chn, int *fd);
int mi_venc_close_fd(uint32_t chn, int fd);

#ifdef __cplusplus
}
#endif
