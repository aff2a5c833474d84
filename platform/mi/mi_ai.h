// Audio input (AI): the microphone. On this PC it plays a synthetic tone
// (1 kHz by default) or a WAV file named in a setting (mi_debug.h), cut into
// frames of the configured size and delivered at the configured rate by a
// thread per device ("mi_ai%d"), with the voice-quality engine's settings
// kept as state.
#pragma once

#include <stdint.h>

#include "platform/mi/mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MI_AI_MAX_DEVS 2
#define MI_AI_MAX_CHNS 1

typedef struct {
    uint32_t gain_enable;
    int32_t front_gain;         // dB (stored)
    int32_t rear_gain;          // dB (stored)
} mi_ai_chn_param_t;

typedef struct {
    uint32_t comfort_noise;
    int32_t delay_sample;
    uint32_t sup_freq[6];
    uint32_t sup_intensity[7];
} mi_ai_aec_cfg_t;

typedef struct {
    uint32_t mode;              // 0..3
    uint32_t intensity;
    uint32_t smooth_level;
    uint32_t speed;
} mi_ai_anr_cfg_t;

typedef struct {
    uint32_t enable_aec, enable_anr, enable_agc, enable_hpf, enable_eq;
    uint32_t chn_cnt;           // 1 or 2
    uint32_t frame_samples;     // 128
    uint32_t sample_rate;       // Hz
    mi_ai_aec_cfg_t aec;
    mi_ai_anr_cfg_t anr;
} mi_ai_vqe_attr_t;

int mi_ai_set_pub_attr(uint32_t dev, const mi_audio_pub_attr_t *attr);
int mi_ai_get_pub_attr(uint32_t dev, mi_audio_pub_attr_t *attr);
int mi_ai_enable(uint32_t dev);
int mi_ai_disable(uint32_t dev);
// Starts capturing: frames are queued from now on.
int mi_ai_enable_chn(uint32_t dev, uint32_t chn);
int mi_ai_disable_chn(uint32_t dev, uint32_t chn);
int mi_ai_set_chn_param(uint32_t dev, uint32_t chn, const mi_ai_chn_param_t *param);
int mi_ai_get_chn_param(uint32_t dev, uint32_t chn, mi_ai_chn_param_t *param);
// dB, -60 .. 30 (stored).
int mi_ai_set_volume(uint32_t dev, uint32_t chn, int32_t db);
int mi_ai_get_volume(uint32_t dev, uint32_t chn, int32_t *db);
int mi_ai_set_vqe_attr(uint32_t dev, uint32_t chn, const mi_ai_vqe_attr_t *attr);
int mi_ai_get_vqe_attr(uint32_t dev, uint32_t chn, mi_ai_vqe_attr_t *attr);
int mi_ai_enable_vqe(uint32_t dev, uint32_t chn);
int mi_ai_disable_vqe(uint32_t dev, uint32_t chn);
int mi_ai_get_vqe_state(uint32_t dev, uint32_t chn, uint32_t *enabled);
// Takes the oldest captured frame: timeout_ms 0 does not wait (MI_E_NO_DATA),
// a positive value waits that long (MI_E_TIMEOUT), -1 for ever. `echo_ref`
// (may be null) receives the speaker's output of the same length: what the
// audio output was playing, or silence. Release both with mi_ai_release_frame.
int mi_ai_get_frame(uint32_t dev, uint32_t chn, mi_audio_frame_t *frame, mi_audio_frame_t *echo_ref, int32_t timeout_ms);
int mi_ai_release_frame(uint32_t dev, uint32_t chn, const mi_audio_frame_t *frame, const mi_audio_frame_t *echo_ref);
// A new descriptor, readable while frames are queued; mi_sys_close_fd closes it.
int mi_ai_get_fd(uint32_t dev, uint32_t chn, int *fd);

#ifdef __cplusplus
}
#endif
