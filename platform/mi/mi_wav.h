// WAV (RIFF, 16-bit PCM) reading and writing for the simulated microphone
// and speaker.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mi {

struct WavInfo {
    uint32_t rate = 0;
    uint32_t channels = 0;
    uint32_t bits = 0;
    size_t data_off = 0;    // first sample byte
    size_t data_len = 0;    // bytes of samples present (clipped to the file)
};

// Parses a RIFF/WAVE file held in memory; 16-bit PCM, 1 or 2 channels only.
// 0 or -1.
int wav_parse(const uint8_t *p, size_t n, WavInfo *out);

constexpr size_t kWavHeaderLen = 44;
// The canonical 44-byte header of a 16-bit PCM file.
void wav_header(uint8_t out[kWavHeaderLen], uint32_t rate, uint32_t channels, uint32_t data_bytes);

} // namespace mi
