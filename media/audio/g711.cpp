/*
 * Converts 16-bit PCM to and from 8-bit companded bytes, one sample at a time and with no shared
 * mutable state. The encoders scale a sample down, find its segment and pack sign, segment and
 * four step bits; the decoders undo the bit inversion and rebuild a mid-step value. The buffer
 * functions pick the law and loop over these.
 */
#include "media/audio/g711.h"

namespace {

const int16_t kALawSegEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
const int16_t kULawSegEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
constexpr int kULawBias = 0x84;
constexpr int kULawClip = 8159;

int segment(int v, const int16_t *ends)
{
    for (int i = 0; i < 8; i++)
        if (v <= ends[i])
            return i;
    return 8;
}

} // namespace

// 1000 becomes 125 after the shift, segment 2, step bits 15, so 0x2F, and 0xFA after the mask;
// alaw2linear(0xFA) gives 1008.
extern "C" uint8_t linear2alaw(int16_t pcm)
{
    int v = pcm >> 3;
    int mask;
    if (v >= 0) {
        mask = 0xD5;
    } else {
        mask = 0x55;
        // Maps -1 to 0 and -4096 to 4095, which still fits the last segment.
        v = -v - 1;
    }
    int seg = segment(v, kALawSegEnd);
    if (seg >= 8)
        return static_cast<uint8_t>(0x7F ^ mask);
    int a = seg << 4;
    a |= seg < 2 ? (v >> 1) & 0x0F : (v >> seg) & 0x0F;
    return static_cast<uint8_t>(a ^ mask);
}

extern "C" int16_t alaw2linear(uint8_t a)
{
    int v = a ^ 0x55;
    int t = (v & 0x0F) << 4;
    int seg = (v & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else if (seg == 1)
        t += 0x108;
    else
        t = (t + 0x108) << (seg - 1);
    return static_cast<int16_t>(v & 0x80 ? t : -t);
}

// 1000 becomes 250, plus 33 is 283, segment 3, step bits 1, so 0x31, and 0xCE after the mask;
// ulaw2linear(0xCE) gives 988.
extern "C" uint8_t linear2ulaw(int16_t pcm)
{
    int v = pcm >> 2;
    int mask;
    if (v < 0) {
        v = -v;
        mask = 0x7F;
    } else {
        mask = 0xFF;
    }
    if (v > kULawClip)
        v = kULawClip;
    v += kULawBias >> 2;
    int seg = segment(v, kULawSegEnd);
    // Reached by clipped input: 8159 + 33 = 8192 is just past the last segment end.
    if (seg >= 8)
        return static_cast<uint8_t>(0x7F ^ mask);
    int u = (seg << 4) | ((v >> (seg + 1)) & 0x0F);
    return static_cast<uint8_t>(u ^ mask);
}

extern "C" int16_t ulaw2linear(uint8_t u)
{
    int v = ~u & 0xFF;
    int t = ((v & 0x0F) << 3) + kULawBias;
    t <<= (v & 0x70) >> 4;
    return static_cast<int16_t>(v & 0x80 ? kULawBias - t : t - kULawBias);
}

extern "C" int g711_encode(uint8_t *out, const int16_t *in, int in_len, int law)
{
    if (!out || !in || in_len <= 0)
        return -1;
    // An odd last byte is dropped.
    int n = in_len / 2;
    for (int i = 0; i < n; i++)
        out[i] = law == G711_ALAW ? linear2alaw(in[i]) : linear2ulaw(in[i]);
    return n;
}

extern "C" int g711_decode(int16_t *out, const uint8_t *in, int count, int law)
{
    if (!out || !in || count < 0)
        return -1;
    for (int i = 0; i < count; i++)
        out[i] = law == G711_ALAW ? alaw2linear(in[i]) : ulaw2linear(in[i]);
    return 2 * count;
}

extern "C" int g711_encode_entry(uint8_t *out, const int16_t *in, int in_len, int law)
{
    return g711_encode(out, in, in_len, law);
}

extern "C" int g711_decode_entry(int16_t *out, const uint8_t *in, int count, int law)
{
    return g711_decode(out, in, count, law);
}
