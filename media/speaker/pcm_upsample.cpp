/*
 * Doubles the sample rate in place by linear interpolation, keeping the last input sample in the
 * state for the next block.
 */
#include "media/speaker/pcm_upsample.h"

extern "C" int audio_pcm_double_upsample_init(AudioPcmUpsampleState *state, int taps)
{
    if (!state)
        return -1;
    state->last = 0;
    state->taps = taps;
    state->primed = 0;
    return 0;
}

extern "C" int audio_pcm_double_upsample(int16_t *pcm, int len, AudioPcmUpsampleState *state)
{
    if (!pcm || !state || len <= 0)
        return 0;
    const int n = len / 2;
    // The first block has no predecessor, so its own first sample stands in: 100, 200 becomes 100,
    // 100, 150, 200.
    const int16_t before = state->primed ? state->last : pcm[0];
    state->last = pcm[n - 1];
    state->primed = 1;
    // From the end, so no input sample is overwritten before it is used.
    for (int i = n - 1; i >= 0; i--) {
        const int32_t prev = i > 0 ? pcm[i - 1] : before;
        const int16_t cur = pcm[i];
        pcm[2 * i + 1] = cur;
        pcm[2 * i] = static_cast<int16_t>((prev + cur) / 2);
    }
    return n * 4;
}
