/*
 * Locates the samples in a RIFF/WAVE image held in memory and builds the matching 44-byte header
 * for writing. wav_parse walks the chunks in order, takes the format from "fmt " and ends at the
 * "data" chunk, which must come later; *out is written only on success. Neither function keeps
 * state or copies samples.
 */
#include "platform/mi/mi_wav.h"

#include <string.h>

#include "platform/bytes.h"

namespace mi {

int wav_parse(const uint8_t *p, size_t n, WavInfo *out)
{
    if (!p || n < 12 || memcmp(p, "RIFF", 4) != 0 || memcmp(p + 8, "WAVE", 4) != 0)
        return -1;
    WavInfo w;
    bool have_fmt = false;
    size_t off = 12;
    while (off + 8 <= n) {
        const uint8_t *c = p + off;
        uint32_t len = get_le32(c + 4);
        size_t body = off + 8;
        if (memcmp(c, "fmt ", 4) == 0) {
            if (len < 16 || body + 16 > n)
                return -1;
            uint16_t format = get_le16(p + body);
            w.channels = get_le16(p + body + 2);
            w.rate = get_le32(p + body + 4);
            w.bits = get_le16(p + body + 14);
            // WAVE_FORMAT_EXTENSIBLE carries the PCM sub-format further on;
            // its 16-bit PCM reads the same.
            if ((format != 1 && format != 0xfffe) || w.bits != 16 || w.channels < 1 || w.channels > 2 ||
                w.rate < 1000 || w.rate > 192000)
                return -1;
            have_fmt = true;
        } else if (memcmp(c, "data", 4) == 0) {
            if (!have_fmt)
                return -1;
            w.data_off = body;
            // A length running past the input is clipped, then cut to whole frames: 1003 bytes of
            // stereo give 1000.
            w.data_len = len <= n - body ? len : n - body;
            w.data_len -= w.data_len % (2 * w.channels);
            *out = w;
            return 0;
        }
        // The loop condition keeps body at or below n, so this subtraction cannot wrap.
        if (len > n - body)
            return -1;
        // Chunks are padded to even length: 17 bytes of body advance by 18.
        off = body + len + (len & 1);
    }
    return -1;
}

void wav_header(uint8_t out[kWavHeaderLen], uint32_t rate, uint32_t channels, uint32_t data_bytes)
{
    memcpy(out, "RIFF", 4);
    // The RIFF length leaves out the first 8 bytes of the file: 44 - 8 = 36, plus the samples.
    put_le32(out + 4, 36 + data_bytes);
    memcpy(out + 8, "WAVEfmt ", 8);
    put_le32(out + 16, 16);
    put_le16(out + 20, 1);
    put_le16(out + 22, (uint16_t)channels);
    put_le32(out + 24, rate);
    put_le32(out + 28, rate * channels * 2);
    put_le16(out + 32, (uint16_t)(channels * 2));
    put_le16(out + 34, 16);
    memcpy(out + 36, "data", 4);
    put_le32(out + 40, data_bytes);
}

} // namespace mi
