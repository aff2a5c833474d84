// Audio output (AO): the speaker. Frames sent are paced to real time like the
// device's playback (mi_ao_send_frame blocks while the device's buffer is
// full) and appended to a WAV file under the camera root
// ("/tmp/speaker_out.wav" unless a setting names another, mi_debug.h).
#pragma once

#include <stdint.h>

#include "platform/mi/mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MI_AO_MAX_DEVS 1

typedef struct {
    uint32_t total_bufs;        // frames the device buffers
    uint32_t free_bufs;
    uint32_t busy_bufs;         // frames not yet played
} mi_ao_chn_stat_t;

int mi_ao_set_pub_attr(uint32_t dev, const mi_audio_pub_attr_t *attr);
int mi_ao_get_pub_attr(uint32_t dev, mi_audio_pub_attr_t *attr);
int mi_ao_enable(uint32_t dev);
int mi_ao_disable(uint32_t dev);
int mi_ao_enable_chn(uint32_t dev, uint32_t chn);
int mi_ao_disable_chn(uint32_t dev, uint32_t chn);
// Queues 16-bit PCM for playback. timeout_ms -1 blocks until the device
// takes it, 0 returns MI_E_FULL at once when the buffer is full, a positive
// value waits that long (MI_E_TIMEOUT). An odd length is MI_E_INVALID.
int mi_ao_send_frame(uint32_t dev, uint32_t chn, const mi_audio_frame_t *frame, int32_t timeout_ms);
// dB, -60 .. 30 (stored; the WAV file holds the samples as sent).
int mi_ao_set_volume(uint32_t dev, int32_t db);
int mi_ao_get_volume(uint32_t dev, int32_t *db);
int mi_ao_set_mute(uint32_t dev, uint32_t mute);
int mi_ao_get_mute(uint32_t dev, uint32_t *mute);
int mi_ao_query_chn_stat(uint32_t dev, uint32_t chn, mi_ao_chn_stat_t *stat);
// Drops what is buffered and not yet played.
int mi_ao_clear_chn_buf(uint32_t dev, uint32_t chn);

#ifdef __cplusplus
}
#endif
