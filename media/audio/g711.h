// G.711 A-law and µ-law, as ITU-T G.711 with the segment tables and bit
// inversions of the published reference implementation. Reentrant; used by
// the microphone capture, the speaker and the RTP packetiser.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { G711_ALAW = 0, G711_ULAW = 1 };

uint8_t linear2alaw(int16_t pcm);
int16_t alaw2linear(uint8_t a);
uint8_t linear2ulaw(int16_t pcm);
int16_t ulaw2linear(uint8_t u);

// Encodes `in_len` bytes of 16-bit samples (law 0 A-law, any other µ-law):
// the bytes written (in_len / 2), or -1 for a null buffer or a zero length.
int g711_encode(uint8_t *out, const int16_t *in, int in_len, int law);
// Decodes `count` bytes into 16-bit samples: 2 x count, or -1 for a null buffer.
int g711_decode(int16_t *out, const uint8_t *in, int count, int law);

// The entry points of the capture and the speaker; the same as above.
int g711_encode_entry(uint8_t *out, const int16_t *in, int in_len, int law);
int g711_decode_entry(int16_t *out, const uint8_t *in, int count, int law);

#ifdef __cplusplus
}
#endif
