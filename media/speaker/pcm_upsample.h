// 1:2 rate conversion of 16-bit PCM, in place, for the speaker's talk path
// (the 2:1 direction is audio_pcm_half_downsample of media/audio).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The doubler carries the last sample of a buffer into the next, so blocks
// cut anywhere join without a step.
typedef struct AudioPcmUpsampleState {
    int16_t last;
    int32_t taps;   // length asked for at set-up, kept for the record
    uint8_t primed;
} AudioPcmUpsampleState;

// Prepares the state. 0, -1 for a null state.
int audio_pcm_double_upsample_init(AudioPcmUpsampleState *state, int taps);

// Doubles the rate of `len` bytes of samples at the start of `pcm`, which
// holds room for twice as many: each input sample is preceded by the mean of
// it and the sample before. Returns the new length in bytes (0 for bad
// arguments).
int audio_pcm_double_upsample(int16_t *pcm, int len, AudioPcmUpsampleState *state);

#ifdef __cplusplus
}
#endif
