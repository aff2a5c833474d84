// MPP: the capture layer over the media interface. It brings the chip's media
// system up and down (sys_init / sys_exit), runs the video streams (main and
// minor encoders, the analytics scaler, the JPEG encoders of the snapshot
// stream and of the stills of the main picture, the AE/AWB statistics) and
// the microphone, and hands their frames to the stream callbacks on its
// capture threads ("video_recv%d", "algo_recv", "ai_recv").
// The stream handles of media/avdc reach it only through MppOps.
//
// Log module 11, tag "[MPP]".
#pragma once

#include <stdint.h>

#include "media/avdc/avdc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MPP_LOG_MODULE 11

// The operations table, 19 slots in this order.
typedef struct MppOps {
    int (*sys_init)(void);
    int (*sys_exit)(void);
    int (*mpp_video_stream_init)(uint32_t id, const AvdcVideoAttr *attr);
    int (*mpp_video_stream_start)(uint32_t id);
    int (*mpp_video_stream_stop)(uint32_t id);
    int (*mpp_video_stream_exit)(uint32_t id);
    int (*mpp_video_requestIDR)(uint32_t id);
    int (*mpp_video_stream_reconfig)(uint32_t id, const AvdcVideoAttr *attr);
    int (*mpp_video_set_callback)(uint32_t id, AvdcVideoCallback callback, void *user);
    int (*mpp_video_unset_callback)(uint32_t id);
    int (*mpp_audio_stream_init)(uint32_t id, const AvdcAudioAttr *attr);
    int (*mpp_audio_stream_start)(uint32_t id);
    int (*mpp_audio_stream_stop)(uint32_t id);
    int (*mpp_audio_stream_exit)(uint32_t id);
    int (*mpp_audio_set_attr)(uint32_t id, const AvdcAudioAttr *attr);
    int (*mpp_audio_set_callback)(uint32_t id, AvdcAudioCallback callback, void *user);
    int (*mpp_audio_unset_callback)(uint32_t id);
    int (*mpp_audioin_device_update)(uint32_t device);
    int (*mpp_op_nop)(void);
} MppOps;

#define MPP_OPS_SLOTS 19

// Stores the address of the one static table; 0.
int mpp_get_ops(const MppOps **out);

// ---- the pipeline (event loop) ----

// Pipeline frame rate: sensor, VIF -> VPE, and the source rate of every
// VPE binding.
#define MPP_PIPELINE_FPS 20
// Stream contexts: ids 0 to 12.
#define MPP_STREAM_CTX_COUNT 13

// Fields of a stream's context, for the on-screen display and covers. With
// bind mode 1 their regions attach to the scaler (module 1 of the region
// calls), channel 3, or 4 for the analytics stream, port 0; otherwise to the
// stream's VPE channel and port (module 0). -1 for an id without a context.
int mpp_stream_get_vpe_chn(uint32_t id);
int mpp_stream_get_vpe_port(uint32_t id);
int mpp_stream_get_venc_chn(uint32_t id);
int mpp_stream_get_bind_mode(uint32_t id);

// Private memory pools of the chip's modules.
typedef struct MmaHeapRequest {
    uint32_t kind;      // MPP_HEAP_*
    uint32_t device;
    uint32_t channel;
    uint32_t size;      // bytes, rounded up to 4096
    uint8_t port;
    uint8_t create;     // 1 create, 0 release
} MmaHeapRequest;

enum {
    MPP_HEAP_VPE_DEV = 0,        // VPE working memory
    MPP_HEAP_VENC_RING = 1,      // VPE-to-encoder ring of the main stream
    MPP_HEAP_VPE_PORT = 2,       // VPE output port (minor, JPEG)
    MPP_HEAP_DIVP_PORT = 3,      // scaler output (analytics)
    MPP_HEAP_VENC0_CHN = 4,      // main and minor encoders
    MPP_HEAP_VENC1_CHN = 5,      // JPEG encoders (channel 2 snapshots, 3 stills)
    MPP_HEAP_RGN_DEV = 6,        // on-screen display
    MPP_HEAP_AI_DEV = 7,         // microphone
    MPP_HEAP_AI_PORT = 8,        // microphone frames
    MPP_HEAP_AO_DEV = 9,         // audio output
};

#define MPP_MMA_HEAP_NAME "mma_heap_name0"

void mpp_config_mma_heap(const MmaHeapRequest *req);
int32_t mpp_vpe_mma_size(int32_t w, int32_t h, int32_t level_3dnr, int32_t rot, int32_t hdr);
int32_t mpp_venc_mma_size(int32_t w, int32_t h, int32_t flag);
int32_t mpp_audio_buf_size(int32_t a, int32_t b, int32_t c);

// The on-screen-display palette given to the region module.
typedef struct MppPaletteEntry {
    uint8_t alpha, red, green, blue;
} MppPaletteEntry;
#define MPP_PALETTE_ENTRIES 256
const MppPaletteEntry *mpp_osd_palette(void);

// Day-illumination factor read by the pipeline start (1 by default).
uint32_t mpp_day_illumin_factor(void);

// ---- image statistics ----

// Blocks of the white-balance statistics (128 x 90).
#define MPP_AWB_BLOCKS 11520

// The inputs of one statistics record: the exposure information and the
// sums of the AWB blocks' colours.
typedef struct MppAeAwbInput {
    uint32_t shutter_us;
    uint32_t sensor_gain;   // 1/1024
    uint32_t isp_gain;      // 1/1024
    uint32_t mean_y;
    uint32_t stable;
    uint64_t sum_r, sum_g, sum_b;
} MppAeAwbInput;

// Computes a record; -1 when the shutter or the total gain is below 1.
int mpp_aeawb_compute(const MppAeAwbInput *in, uint32_t day_illumin_factor, AeAwbStatsRecord *out);

#ifdef __cplusplus
}
#endif
