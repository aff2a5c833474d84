// Microphone capture of MPP: the audio input with its voice-quality engine,
// the two consumers (stream 15 G.711, stream 14 16-bit PCM), the mute of
// AUDIO_SET_MUTE, and the echo-cancellation hooks that follow the speaker's
// play requests on the message bus.
//
// Locks: the audio mutex (capture state and stored attributes; taken by the
// operations on the event loop), the callback mutex (the two callbacks and
// the hook pair; taken by the operations and by "ai_recv" around each
// callback) and the voice-quality mutex (around taking a frame and around
// every write of the engine's settings). Order: audio, callback,
// voice-quality. The capture thread never takes the audio mutex.
#pragma once

#include <stdint.h>

#include "media/avdc/avdc_types.h"
#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

// Size of the speaker's play requests (MSG_AUDIO_PLAY, platform/msg.h).
#define SPEAKER_PLAY_REQUEST_SIZE 2428

// Largest microphone frame handed on, bytes.
#define MPP_AI_MAX_FRAME 2048

// Part of the pipeline start and stop (sys_init / sys_exit).
int audio_init(void);
int audio_deinit(void);

// Input volume in decibels for a percentage, from the profile of the current
// input device (ai_param for device 1, linein_ai_param for device 0).
int audio_trans_volume(int percent);
int audio_set_volume(int gain);
int audio_set_mute(uint32_t flag);
int audio_enable_aec(uint32_t enable);
int audio_enable_NR(uint32_t dev, uint32_t chn, uint32_t enable);

// Echo cancellation.
int aec_init(uint32_t rate_code, uint32_t nr_flag);
int aec_deinit(void);
// Both non-null installs them, otherwise the defaults.
int aec_set_hooks(AecStateHook state, AecPlaybackHook playback);
// 0 when both are null and the defaults are installed; otherwise 1 when the
// state hook differs from the installed one, else whether the playback hook does.
int aec_hooks_differ(AecStateHook state, AecPlaybackHook playback);
// Tells the installed playback hook about one captured frame.
int aec_notify_play(AecPlaybackRecord *record);
int aec_hook_default_state(AecStateRecord *record);
int aec_hook_default_play(AecPlaybackRecord *record);

// Read-outs: the capture state (0 closed, 1 open, 2 capturing), the mute flag,
// the speaker-playing flag, and the last echo-cancellation switch applied.
uint32_t mpp_audio_state(void);
uint32_t mpp_audio_muted(void);
uint32_t mpp_audio_speaker_playing(void);
uint32_t mpp_audio_aec_enabled(void);

#ifdef __cplusplus
}
#endif
