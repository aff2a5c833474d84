// Internals of the simulated media interface, shared by its source files.
//
// Locks (never taken in another order than listed):
// 1. g_mu: the pipeline's configuration and its frame delivery: system
//    state, sensors, VIF, VPE, DIVP, bindings, raw output queues, regions,
//    ISP, pools, the encoder channel table. The sensor threads deliver every
//    frame through the pipeline under it.
// 2. VencChn::mu, AiDev::mu, AoDev::mu: one per encoder channel / audio
//    device, guarding that object's queues and settings; taken under g_mu
//    or alone, never the other way round. An encoder thread takes only its
//    channel's lock; the audio-input thread takes its device's lock and,
//    briefly and alone, the audio output's (for the echo reference).
// 3. The call log's and the frame pool's own leaf locks.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/mi/mi.h"

namespace mi {

// ---- call log and failure injection (mi_trace.cpp) ----

// True when the call is to fail on purpose; *err is the code to return
// (already logged by trace_injected).
bool trace_enter(const char *func, int *err);
int trace_injected(const char *func, int err);
// Logs a configuration call and returns `result`.
int trace(const char *func, int result, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Logs a data-path call: always counted, recorded only on a real failure or
// with data logging on.
int trace_data(const char *func, int result, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void trace_reset();

// The first line of every exported call: honours an injected failure.
#define MI_INJECT()                                  \
    do {                                             \
        int inj_err_;                                \
        if (::mi::trace_enter(__func__, &inj_err_))  \
            return ::mi::trace_injected(__func__, inj_err_); \
    } while (0)

// ---- settings (mi_settings.cpp) ----

struct SensorMode {
    uint32_t w, h, max_fps;
};

struct Settings {
    std::vector<SensorMode> modes;
    float lux = 400.0f;
    std::string video_file;
    uint32_t video_w = 0, video_h = 0;
    bool video_nv12 = false;
    uint32_t tone_hz = 1000;
    uint32_t tone_amplitude = 16384;
    std::string audio_in_file;
    std::string speaker_device_path;    // "/tmp/speaker_out.wav"
    int enc_threads = 0;    // 0: x264 one thread, x265 two
    uint32_t focus_px = 0;  // blur radius of the lens in pixels (0 sharp)
};

// Parses "WxH@FPS[,...]"; false on bad text.
bool parse_sensor_modes(const char *text, std::vector<SensorMode> *out);
// The settings; read from the environment on first use. Under g_mu.
Settings &settings();
void settings_reset();
// Reads the control files "/tmp/mi_sim/lux" and "/tmp/mi_sim/focus" under
// the root when they changed and applies them (takes g_mu; call without it).
void sim_poll_controls();

// ---- frames (mi_frame.cpp) ----

// One NV12 picture in one block: Y rows of `w` bytes, then h/2 rows of
// interleaved U/V pairs.
struct Frame {
    uint32_t w = 0, h = 0;
    uint64_t pts_us = 0;
    uint64_t seq = 0;
    std::vector<uint8_t> buf;
    uint8_t *y() { return buf.data(); }
    uint8_t *uv() { return buf.data() + (size_t)w * h; }
    const uint8_t *y() const { return buf.data(); }
    const uint8_t *uv() const { return buf.data() + (size_t)w * h; }
    size_t size() const { return (size_t)w * h * 3 / 2; }
};
using FrameRef = std::shared_ptr<Frame>;

// A frame of w x h from the pool (contents undefined).
FrameRef frame_alloc(uint32_t w, uint32_t h);
// `f` itself when nobody else holds it, else a copy.
FrameRef frame_writable(const FrameRef &f);
FrameRef frame_copy(const Frame &f);
void frame_pool_clear();

struct ScaleOpts {
    mi_rect_t crop{};   // all zero: whole picture
    bool mirror = false;
    bool flip = false;
};
// Scales (part of) src into dst's size.
void scale_nv12(const Frame &src, const ScaleOpts &o, Frame *dst);
// True when scale_nv12 would copy src unchanged.
bool scale_is_identity(const Frame &src, const ScaleOpts &o, uint32_t w, uint32_t h);
// NV12 -> planar 4:2:0 with the given strides and padding up to pw x ph
// (edge pixels repeated).
void nv12_to_i420(const Frame &src, uint8_t *y, uint32_t ys, uint8_t *u, uint8_t *v, uint32_t cs, uint32_t pw,
                  uint32_t ph);

// ---- output queues of raw frames ----

struct OutQueue {
    uint32_t user_depth = 0, queue_depth = 0;
    std::deque<FrameRef> q;
    int efd = -1;           // eventfd, readable while q is not empty
    bool signalled = false;
};
void outq_push(OutQueue *oq, const FrameRef &f);
void outq_sync(OutQueue *oq);
void outq_clear(OutQueue *oq);
// Sets the eventfd to match `readable`.
void efd_set(int efd, bool *signalled, bool readable);

// ---- the scene (mi_scene.cpp) ----

struct SceneParams {
    uint32_t w = 0, h = 0;
    double t_s = 0;             // the picture's time, drives the moving objects
    double exposure = 1.0;      // picture brightness relative to a proper exposure
    uint32_t noise = 1;         // temporal noise amplitude (luma steps)
    mi_isp_image_attr_t image{50, 50, 50, 50, 50};
    bool gray = false;
};

struct Scene;
Scene *scene_create();
void scene_destroy(Scene *s);
// Renders frame number `seq` into f (already of the scene's size). Returns
// the mean luminance of the picture.
uint32_t scene_render(Scene *s, const SceneParams &p, uint64_t seq, Frame *f);

// Video-file source (Y4M or raw 4:2:0); loops at the end.
struct VideoFile;
VideoFile *video_file_open(const std::string &path, uint32_t w, uint32_t h, bool nv12, int *err);
void video_file_close(VideoFile *v);
// Reads the next picture, scaled to f's size. Returns 0 or -1.
int video_file_read(VideoFile *v, Frame *f);
// Parses a Y4M stream header line ("YUV4MPEG2 W.. H.. ..."); 0 or -1.
int y4m_parse_header(const uint8_t *p, size_t n, uint32_t *w, uint32_t *h, size_t *header_len);
uint32_t mean_luma(const Frame &f);

// ---- the pipeline (mi_sys.cpp) ----

struct Bind {
    mi_chn_port_t src{}, dst{};
    uint32_t src_fps = 0, dst_fps = 0, type = 0, param = 0;
    uint32_t acc = 0;   // frame-rate gate
};

struct SensorPad {
    uint32_t plane_mode = 0;
    uint32_t res_index = 0;
    bool res_chosen = false;
    uint32_t fps = 30;
    bool enabled = false;
    std::atomic<bool> run{false};
    std::condition_variable cv;     // wakes the thread's frame-time wait on stop
    std::thread th;
    VideoFile *file = nullptr;   // owned by the thread while it runs
    std::atomic<uint64_t> frames{0};
};

struct VifDev {
    bool attr_set = false;
    mi_vif_dev_attr_t attr{};
    bool enabled = false;
    bool port_attr_set = false;
    mi_vif_port_attr_t port_attr{};
    bool port_enabled = false;
    OutQueue out;
};

struct VpePort {
    bool mode_set = false;
    mi_vpe_port_mode_t mode{};
    bool enabled = false;
    OutQueue out;
};

struct VpeChn {
    bool created = false;
    mi_vpe_chn_attr_t attr{};
    mi_vpe_chn_param_t param{};
    mi_vpe_rotation_t rot{};
    bool started = false;
    VpePort port[MI_VPE_MAX_PORTS];
};

struct DivpChn {
    bool created = false;
    mi_divp_chn_attr_t attr{};
    bool out_set = false;
    mi_divp_output_port_attr_t out_attr{};
    bool started = false;
    OutQueue out;
};

struct IspChn {
    mi_isp_ae_attr_t ae{MI_ISP_MODE_AUTO, 10000, 1024, 118, 0, 0, MI_ISP_FLICKER_OFF};
    mi_isp_awb_attr_t awb{MI_ISP_MODE_AUTO, 1024, 1024, 1024};
    mi_isp_image_attr_t image{50, 50, 50, 50, 50};
    uint32_t gray = 0;
    std::string bin_path;
    uint32_t bin_bytes = 0;
    // Auto-exposure state: exposure in microseconds x gain.
    double exposure = 0;
    uint32_t shutter_us = 0, sensor_gain = 1024, isp_gain = 1024;
    uint32_t stable = 0, boundary = 0;
    uint32_t mean_y = 0;
    uint64_t frames = 0;
    FrameRef last;      // the last picture, for the statistics
};

struct RgnAttach {
    mi_chn_port_t target{};
    mi_rgn_chn_param_t param{};
};

struct Region {
    mi_rgn_attr_t attr{};
    std::vector<uint8_t> canvas;    // the bitmap in its own format
    uint32_t stride = 0;
    // The bitmap converted for drawing: luma, alpha (0..255) per pixel,
    // chroma and its alpha per 2x2 block.
    std::vector<uint8_t> ly, la, cu, cv, ca;
    std::vector<RgnAttach> attach;
};

struct MmaKey {
    uint32_t type, module, dev, chn, port;
    bool operator<(const MmaKey &o) const;
};

struct VencChn;
struct AiDev;
struct AoDev;

struct System {
    bool inited = false;
    std::vector<Bind> binds;
    SensorPad snr[MI_SNR_MAX_PADS];
    VifDev vif[MI_VIF_MAX_DEVS];
    VpeChn vpe[MI_VPE_MAX_CHNS];
    DivpChn divp[MI_DIVP_MAX_CHNS];
    IspChn isp[MI_ISP_MAX_CHNS];
    bool venc_dev_created[MI_VENC_MAX_DEVS] = {};
    mi_venc_dev_attr_t venc_dev[MI_VENC_MAX_DEVS] = {};
    std::shared_ptr<VencChn> venc[MI_VENC_MAX_CHNS];
    bool rgn_inited = false;
    mi_rgn_palette_t palette{};
    std::map<uint32_t, Region> regions;
    std::map<MmaKey, uint32_t> mma;
    std::shared_ptr<AiDev> ai[MI_AI_MAX_DEVS];
    std::shared_ptr<AoDev> ao[MI_AO_MAX_DEVS];
    std::map<int, mi_chn_port_t> user_fds;  // descriptors handed out by mi_sys_get_fd / mi_ai_get_fd
};

extern std::mutex g_mu;
System &sys();
// Frames handed out by mi_sys_chn_output_port_get_buf (under g_mu).
std::map<uint64_t, FrameRef> &held_bufs();
// Replaces the whole state with a fresh one (threads must be stopped).
void sys_replace();

uint64_t mono_us();
uint64_t media_now_us();    // media clock = monotonic + the offset set by mi_sys_*_pts

// Frame delivery out of a port / into a channel (under g_mu).
void deliver(const mi_chn_port_t &from, const FrameRef &f);
// Called by a sensor thread for each new picture (under g_mu).
void vif_input(uint32_t dev, const FrameRef &f);

// Sensor threads (mi_video.cpp).
void sensor_stop_all_locked(std::unique_lock<std::mutex> &l);
// Frame delivery into a VPE or DIVP channel (mi_video.cpp), under g_mu.
void vpe_input(uint32_t chn, const FrameRef &f);
void divp_input(uint32_t chn, const FrameRef &f);
// The raw output queue of a VIF, VPE or DIVP port; null for any other.
OutQueue *outq_of(const mi_chn_port_t &p);

// Encoders (mi_venc.cpp).
void venc_input(const std::shared_ptr<VencChn> &c, const FrameRef &f);
void venc_destroy_all_locked();
bool venc_chn_exists(uint32_t dev, uint32_t chn);

// Regions (mi_rgn.cpp): draws what is shown on `target` into f (writable).
bool rgn_has_target(const mi_chn_port_t &target);
void rgn_draw(const mi_chn_port_t &target, Frame *f);
void rgn_detach_target(const mi_chn_port_t &target);

// ISP (mi_isp.cpp), under g_mu.
// Scene parameters for the next picture of pad `pad`.
void isp_scene_params(uint32_t pad, uint32_t fps, SceneParams *p);
// After a picture: measured mean luminance, the picture itself.
void isp_after_frame(uint32_t pad, uint32_t fps, uint32_t mean_y, const FrameRef &f);
void isp_reset_chn(uint32_t chn);

// Audio (mi_ai.cpp, mi_ao.cpp).
int ai_set_depth(uint32_t dev, uint32_t chn, uint32_t user_depth, uint32_t queue_depth);
int ai_get_depth(uint32_t dev, uint32_t chn, uint32_t *user_depth, uint32_t *queue_depth);
void ai_stop_all();
void ao_stop_all();
// Fills n samples of what the speaker plays from media time t0 at `rate`
// (silence when idle).
void ao_echo_reference(uint64_t t0_us, uint32_t rate, int16_t *out, uint32_t n);

// Small helpers.
bool port_eq(const mi_chn_port_t &a, const mi_chn_port_t &b);
std::string port_str(const mi_chn_port_t &p);
int mkdirs_for(const std::string &file_path);

} // namespace mi
