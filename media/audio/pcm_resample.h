// 2:1 rate conversion of 16-bit PCM, in place.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Halves the rate of `len` bytes of samples (each output sample the mean of
// two inputs, which also keeps what would fold back above the new Nyquist
// rate low); returns the new length in bytes.
int audio_pcm_half_downsample(int16_t *pcm, int len);

#ifdef __cplusplus
}
#endif
