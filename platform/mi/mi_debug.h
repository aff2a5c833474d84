// Test and simulation controls of the media interface: the call log, failure
// injection, the simulated scene and audio sources, and read-outs of state
// that the device keeps internally (pools, bindings).
//
// Settings read from the environment when the media system first needs them
// (each has a call that overrides it):
//   ORVA_MI_SENSOR_MODES  sensor resolutions "WxH@FPS[,WxH@FPS...]"
//                         (default "1920x1080@30,2592x1944@15")
//   ORVA_MI_LUX           initial light level of the scene in lux (default 400)
//   ORVA_MI_VIDEO_FILE    play this Y4M or raw YUV file instead of the scene
//   ORVA_MI_VIDEO_SIZE    WxH of a raw file
//   ORVA_MI_VIDEO_FORMAT  "i420" (default) or "nv12" for a raw file
//   ORVA_MI_TONE_HZ       microphone tone frequency (default 1000)
//   ORVA_MI_AUDIO_IN_FILE play this WAV file (16-bit PCM) as the microphone
//   ORVA_MI_SPEAKER_FILE  device path of the speaker's WAV file
//                         (default "/tmp/speaker_out.wav", under ORVA_ROOT)
//   ORVA_MI_CALL_LOG      device path of a call-log file under ORVA_ROOT
//   ORVA_MI_CALL_LOG_DATA 1: also log the per-frame data calls
//   ORVA_MI_ENC_THREADS   threads per H.264/H.265 encoder (default 0: x264 1, x265 2)
// Input files are paths on this PC; output files are device paths mapped with
// orva_path() so that nothing is written outside the camera root.
//
// From another process: writing a number of lux to "/tmp/mi_sim/lux" under
// the camera's root changes the light level within half a second, and a
// scene script in "/tmp/mi_sim/scene" (mi_script.h) what the sensor sees.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/mi/mi_common.h"
#include "platform/mi/mi_isp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- call log ----

typedef struct {
    uint64_t seq;           // 1, 2, 3 ... since the last clear
    uint64_t time_us;       // monotonic
    char func[40];          // "mi_venc_create_chn"
    char args[200];         // "chn=0 type=2 1920x1080 ..."
    int32_t result;
    uint32_t injected;      // 1 when the result came from mi_debug_fail_*
} mi_call_record_t;

// The log is a ring of the last MI_DEBUG_LOG_RING calls. Calls on the data
// path (get/release of frames and buffers, queries, audio frames) are counted
// but only recorded when they fail with anything but "no data" or when data
// logging is on.
#define MI_DEBUG_LOG_RING 4096

// Copies up to `max` records, oldest first; returns the number copied.
size_t mi_debug_log_snapshot(mi_call_record_t *out, size_t max);
// Records in the ring now.
size_t mi_debug_log_size(void);
// Number of calls of `func` since the last clear (data calls included).
uint64_t mi_debug_call_count(const char *func);
// Last record of `func`; 0, or -1 when the ring holds none.
int mi_debug_log_last(const char *func, mi_call_record_t *out);
void mi_debug_log_clear(void);
// Also append each record as one text line to this device path (mapped with
// orva_path); NULL stops. 0 or -1.
int mi_debug_set_log_file(const char *device_path);
void mi_debug_set_log_data_calls(int on);

// ---- failure injection ----

// The next call of `func` returns `err` without doing anything.
int mi_debug_fail_next(const char *func, int err);
// The next `count` calls of `func` return `err`.
int mi_debug_fail_count(const char *func, int err, uint32_t count);
void mi_debug_fail_clear(void);

// ---- the simulated scene ----

// Sensor resolutions offered by every pad, as "WxH@FPS[,WxH@FPS...]".
// Takes effect for sensors not enabled yet. 0 or -1 for bad text.
int mi_sim_set_sensor_modes(const char *modes);
// Light level of the scene in lux (0 .. 200000); may change at any time.
int mi_sim_set_light_lux(float lux);
float mi_sim_get_light_lux(void);
// Focus of the simulated lens: the blur radius in pixels (0 sharp, at most
// 256) of every picture from the next one on; -1 beyond the range.
int mi_sim_set_focus(uint32_t radius_px);
uint32_t mi_sim_get_focus(void);
// The AF statistics block of a given picture (its luma plane, w x h) with
// channel `chn`'s AF windows, as MI_ISP_CUS3A_GetAFStats computes it for a
// rendered one; 0 or -1. For benchmarks and tools.
int mi_debug_af_stats(uint32_t chn, const uint8_t *luma, uint32_t w, uint32_t h, mi_isp_af_stats_t *out);
// Scene script (text as in mi_script.h; "" a still street): replaces the
// moving objects and the clock from the next picture on; NULL brings back
// the usual scene. 0, or -1 for a script that does not parse (the one in
// force stays).
int mi_sim_set_scene(const char *text);
// Play a video file instead of the rendered scene (NULL: back to the
// scene). Y4M files (4:2:0) carry their size; for raw files give width,
// height and "i420" or "nv12". The file loops; frames of another size are
// scaled to the sensor's. Checked when a sensor is enabled.
int mi_sim_set_video_file(const char *path, uint32_t width, uint32_t height, const char *format);
// Microphone: a sine tone of `hz` (amplitude 0..32767), or a WAV file
// (NULL: back to the tone). The file loops and is resampled to the device's
// rate. Checked when the device is enabled.
int mi_sim_set_audio_tone(uint32_t hz, uint32_t amplitude);
int mi_sim_set_audio_in_file(const char *path);
// Device path of the speaker's WAV file (NULL: the default).
int mi_sim_set_speaker_file(const char *device_path);
// Host path of the speaker's WAV file now in use (for tests).
int mi_sim_get_speaker_path(char *out, size_t size);
// Pictures a sensor delivers after it starts before the ISP reports its
// tuning parameters ready (MI_ISP_IQ_GetParaInitStatus). Default 3.
int mi_sim_set_isp_ready_frames(uint32_t frames);
// GPIO lines of the scene's lamps: the IR-cut filter (1 = night position),
// the IR LEDs (1 = lit) and the white lamp (an output at 0 = lit); 999 or 0
// for none. Defaults 70, {71, 73}, 72.
int mi_sim_set_lamp_gpios(int ircut, const int *irleds, uint32_t count, int white);

// ---- read-outs ----

// Pool reserved for the address (as given to mi_sys_config_private_mma_pool):
// its size, or MI_E_UNEXIST.
int mi_debug_mma_get(uint32_t config_type, uint32_t module, uint32_t dev, uint32_t chn, uint32_t port,
                     uint32_t *size);
// Sum of all reserved pools and their number.
uint64_t mi_debug_mma_total(uint32_t *count);
// Source bound to `dst` (port field ignored): 0 and the bind's values, or MI_E_UNEXIST.
int mi_debug_bind_get(const mi_chn_port_t *dst, mi_chn_port_t *src, uint32_t *src_fps, uint32_t *dst_fps,
                      uint32_t *bind_type, uint32_t *bind_param);
// Frames rendered by a sensor pad since it was enabled.
uint64_t mi_debug_sensor_frames(uint32_t pad);

// Stops every thread and forgets all state, settings and pools (the call
// log and the failure table too): a fresh media system for the next test.
void mi_debug_reset(void);

#ifdef __cplusplus
}
#endif
