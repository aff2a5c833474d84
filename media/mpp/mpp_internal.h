// Internals of MPP shared by its source files: logging, the wrappers of the
// media-interface calls, the stream contexts and the statistics settings.
//
// Threads: the operations run on the event loop (the module that loads the
// pipeline); each started video stream has its receive thread, which reads
// its context's running flag and callback and, for the main stream, the
// statistics settings and stream 4's callback. Those words are atomics; the
// rest of a context changes only while its thread is not running. No lock
// is taken on the video side.
#pragma once

#include <stdint.h>

#include <pthread.h>

#include <atomic>

#include "media/mpp/mpp.h"
#include "platform/mi/mi.h"
#include "platform/msg.h"

#define MPP_LOG(level, ...) msg_debug(MPP_LOG_MODULE, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)

// Logs the result of one media-interface step: the failure with the code,
// which is passed on unchanged, or the pass at information level.
int mpp_step(int result, const char *func, int line);
#define MPP_STEP(call) mpp_step((call), __func__, __LINE__)
// Runs a step and returns its code from the calling function on failure.
#define MPP_EXEC(call)                    \
    do {                                  \
        int step_rc_ = MPP_STEP(call);    \
        if (step_rc_ != 0)                \
            return step_rc_;              \
    } while (0)

// Bind record: source and destination ports, both rates, type, parameter.
struct MppBind {
    mi_chn_port_t src;
    mi_chn_port_t dst;
    uint32_t src_fps;
    uint32_t dst_fps;
    uint32_t type;      // MI_BIND_*
    uint32_t param;
};

int ST_Sys_Init(void);
int ST_Sys_Exit(void);
int ST_Sys_Bind(const MppBind *bind);
int ST_Sys_UnBind(const MppBind *bind);
int ST_Vif_EnableDev(uint32_t dev, uint32_t hdr_mode, const mi_snr_pad_info_t *pad);
int ST_Vif_DisableDev(uint32_t dev);
int ST_Vif_CreatePort(uint32_t chn, uint32_t port, const mi_vif_port_attr_t *attr);
int ST_Vif_StartPort(uint32_t dev, uint32_t chn, uint32_t port);
int ST_Vif_StopPort(uint32_t chn, uint32_t port);

struct MppVpeChnCfg {
    uint32_t max_width, max_height;
    uint32_t pixel_format;
    uint32_t run_mode;
    uint32_t rotate, mirror, flip;
    uint32_t nr;
};
int ST_Vpe_CreateChannel(uint32_t chn, const MppVpeChnCfg *cfg);
int ST_Vpe_StartChannel(uint32_t chn);
int ST_Vpe_StopChannel(uint32_t chn);
int ST_Vpe_DestroyChannel(uint32_t chn);

struct MppVpePortCfg {
    uint32_t chn;
    uint32_t width, height;
    uint32_t pixel_format;
};
int ST_Vpe_StartPort(uint32_t port, const MppVpePortCfg *cfg, uint32_t depth);
int ST_Vpe_StopPort(uint32_t chn, uint32_t port);
int ST_Venc_CreateChannel(uint32_t chn, const mi_venc_chn_attr_t *attr);
int ST_Venc_DestoryChannel(uint32_t chn);
int ST_Venc_StartChannel(uint32_t chn);
int ST_Venc_StopChannel(uint32_t chn);

// ---- rate-control records read at the pipeline start ----

struct MppRcRecord {
    uint32_t thrd_i, thrd_p, row_qp_delta, max_qp, min_qp;
    int32_t ip_qp_delta;
    int32_t change_pos;     // VBR only
    uint32_t max_i_qp, min_i_qp, max_ip_prop;
};

struct MppRcSet {
    MppRcRecord cbr[2];     // by codec: 0 H.264, 1 H.265
    MppRcRecord vbr[2][3];  // by codec and quality level
};

// 0 main (stream 0), 1 minor (stream 1).
extern MppRcSet g_mpp_rc[2];

// A capture thread. Plain pthreads: a thread still running when the process
// exits must not abort the exit from a static destructor.
struct MppThread {
    pthread_t id{};
    bool live = false;
    bool joinable() const { return live; }
    int start(void *(*fn)(void *), void *arg)
    {
        if (pthread_create(&id, nullptr, fn, arg) != 0)
            return -1;
        live = true;
        return 0;
    }
    void join()
    {
        if (live)
            pthread_join(id, nullptr);
        live = false;
    }
};

// ---- stream contexts ----

struct MppStreamCtx {
    uint32_t id;
    uint32_t codec;         // AVDC_CODEC_* (streams 0 and 1)
    uint32_t vpe_chn;
    uint32_t vpe_port;
    int32_t venc_chn;       // stream 2: the scaler output's descriptor (-1 none)
    uint32_t venc_dev;
    uint32_t bind_mode;     // 0 encoder on a VPE port, 1 through a scaler
    uint32_t width, height;
    uint32_t fps;
    uint32_t mma_configured;
    uint32_t initialised;
    uint32_t has_scaler;
    MppThread thread;
    std::atomic<uint32_t> running{0};
    std::atomic<AvdcVideoCallback> callback{nullptr};
    std::atomic<void *> user{nullptr};
    uint32_t roi_enable, roi_count, roi_level, roi_x, roi_y, roi_w, roi_h;
};

extern MppStreamCtx g_mpp_streams[MPP_STREAM_CTX_COUNT];

// Statistics of stream 4, sampled on stream 0's thread.
struct MppStatsCfg {
    int32_t rate;                       // records a second, -1 after exit
    std::atomic<uint64_t> interval_us{0};
    std::atomic<uint32_t> enabled{0};
    std::atomic<uint64_t> last_us{0};
};
extern MppStatsCfg g_mpp_stats;
extern std::atomic<uint32_t> g_mpp_day_illumin_factor;

// Set at the end of a successful video_init, cleared by video_exit.
extern std::atomic<uint32_t> g_mpp_video_inited;

// Zeroes every context and gives it the fixed channel plan.
void mpp_streams_reset(void);
// Stops the receive threads still running (pipeline teardown).
void mpp_streams_stop_all(void);

int video_init(void);
int video_exit(void);

// The video operations (MppOps slots 2 to 9).
int mpp_video_stream_init(uint32_t id, const AvdcVideoAttr *attr);
int mpp_video_stream_start(uint32_t id);
int mpp_video_stream_stop(uint32_t id);
int mpp_video_stream_exit(uint32_t id);
int mpp_video_requestIDR(uint32_t id);
int mpp_video_stream_reconfig(uint32_t id, const AvdcVideoAttr *attr);
int mpp_video_set_callback(uint32_t id, AvdcVideoCallback callback, void *user);
int mpp_video_unset_callback(uint32_t id);

// Fills a statistics record from the media interface; -1 on failure.
int get_aeawb_data(AeAwbStatsRecord *record);

// Names a capture thread.
void mpp_name_thread(const char *name);

// The audio operations (MppOps slots 10 to 17).
int mpp_audio_stream_init(uint32_t id, const AvdcAudioAttr *attr);
int mpp_audio_stream_start(uint32_t id);
int mpp_audio_stream_stop(uint32_t id);
int mpp_audio_stream_exit(uint32_t id);
int mpp_audio_set_attr(uint32_t id, const AvdcAudioAttr *attr);
int mpp_audio_set_callback(uint32_t id, AvdcAudioCallback callback, void *user);
int mpp_audio_unset_callback(uint32_t id);
int mpp_audioin_device_update(uint32_t device);

int mpp_sys_init(void);
int mpp_sys_exit(void);
