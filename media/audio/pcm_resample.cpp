/*
 * Averages neighbouring sample pairs in place; the write index never overtakes unread input.
 */
#include "media/audio/pcm_resample.h"

extern "C" int audio_pcm_half_downsample(int16_t *pcm, int len)
{
    if (!pcm || len <= 0)
        return 0;
    int n = len / 4;
    for (int i = 0; i < n; i++)
        pcm[i] = static_cast<int16_t>((static_cast<int32_t>(pcm[2 * i]) + pcm[2 * i + 1]) / 2);
    return n * 2;
}
