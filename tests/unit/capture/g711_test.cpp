// G.711 against the reference values at the segment boundaries, and over the
// whole range against ffmpeg's codecs.
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "media/audio/g711.h"
#include "tests/unit/capture/capture_fixture.h"

namespace captest {
namespace {

// Pairs such as 255 and 256 sit on either side of a segment edge, so an edge that is off by one
// shows up as a wrong code. On the negative side the edge lies one further out: 256 opens the next
// segment, while -256 still belongs to the lower one and -257 is the first past it.
TEST(G711, ALawAtTheSegmentBoundaries)
{
    // XOR with 0x55 undoes A-law's bit inversion and shows the segment: 255 gives 0xDA, which
    // becomes 0x8F, the last level of segment 0; 256 gives 0xC5, which becomes 0x90, the first
    // level of segment 1.
    const struct {
        int16_t pcm;
        uint8_t code;
    } enc[] = {
        {255, 0xDA},    {256, 0xC5},    {-256, 0x5A},   {-257, 0x45},   {511, 0xCA},    {512, 0xF5},
        {-512, 0x4A},   {-513, 0x75},   {1023, 0xFA},   {1024, 0xE5},   {-1024, 0x7A},  {-1025, 0x65},
        {2047, 0xEA},   {2048, 0x95},   {-2048, 0x6A},  {-2049, 0x15},  {4095, 0x9A},   {4096, 0x85},
        {-4096, 0x1A},  {-4097, 0x05},  {8191, 0x8A},   {8192, 0xB5},   {-8192, 0x0A},  {-8193, 0x35},
        {16383, 0xBA},  {16384, 0xA5},  {-16384, 0x3A}, {-16385, 0x25}, {0, 0xD5},      {7, 0xD5},
        {8, 0xD5},      {15, 0xD5},     {16, 0xD4},     {32767, 0xAA},  {-1, 0x55},     {-8, 0x55},
        {-9, 0x55},     {-32768, 0x2A},
    };
    for (auto &c : enc) {
        EXPECT_EQ(linear2alaw(c.pcm), c.code) << c.pcm;
    }
    // A code decodes to the middle of its interval, not to its lower end: 0xD5 covers 0 to 15 and
    // gives 8, 0xD4 starts at 16 and gives 24.
    const struct {
        uint8_t code;
        int16_t pcm;
    } dec[] = {
        {0x00, -5504}, {0x0F, -6784}, {0x10, -2752}, {0x1F, -3392}, {0x20, -22016}, {0x2A, -32256},
        {0x55, -8},    {0x54, -24},   {0x7F, -848},  {0x80, 5504},  {0xD5, 8},      {0xD4, 24},
        {0xAA, 32256}, {0xFF, 848},   {0x45, -264},  {0xC5, 264},
    };
    for (auto &c : dec) {
        // The cast prints the code as a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(alaw2linear(c.code), c.pcm) << static_cast<int>(c.code);
    }
}

TEST(G711, MuLawAtTheSegmentBoundaries)
{
    // The mu-law edges lie 132 below a power of two because the law adds that bias first: 124 +
    // 132 = 256 and 380 + 132 = 512. At the top, 32767 + 132 no longer fits 16 bits and must still
    // give the largest code, 0x80.
    const struct {
        int16_t pcm;
        uint8_t code;
    } enc[] = {
        {123, 0xF0},    {124, 0xEF},     {-124, 0x6F},    {-125, 0x6F},   {379, 0xE0},    {380, 0xDF},
        {-380, 0x5F},   {-381, 0x5F},    {891, 0xD0},     {892, 0xCF},    {-892, 0x4F},   {-893, 0x4F},
        {1915, 0xC0},   {1916, 0xBF},    {-1916, 0x3F},   {-1917, 0x3F},  {3963, 0xB0},   {3964, 0xAF},
        {-3964, 0x2F},  {-3965, 0x2F},   {8059, 0xA0},    {8060, 0x9F},   {-8060, 0x1F},  {-8061, 0x1F},
        {16251, 0x90},  {16252, 0x8F},   {-16252, 0x0F},  {-16253, 0x0F}, {32507, 0x80},  {-32508, 0x00},
        {0, 0xFF},      {3, 0xFF},       {4, 0xFE},       {-1, 0x7E},     {-4, 0x7E},     {-5, 0x7E},
        {32639, 0x80},  {32640, 0x80},   {32767, 0x80},   {-32768, 0x00},
    };
    for (auto &c : enc) {
        EXPECT_EQ(linear2ulaw(c.pcm), c.code) << c.pcm;
    }
    // Both 0x7F and 0xFF decode to 0, so encoding a decoded sample need not return the code it
    // came from.
    const struct {
        uint8_t code;
        int16_t pcm;
    } dec[] = {
        {0x00, -32124}, {0x0F, -16764}, {0x10, -15996}, {0x1F, -8316}, {0x70, -120}, {0x7E, -8}, {0x7F, 0},
        {0x80, 32124},  {0x8F, 16764},  {0xEF, 132},    {0xF0, 120},   {0xFE, 8},    {0xFF, 0},
    };
    for (auto &c : dec) {
        EXPECT_EQ(ulaw2linear(c.code), c.pcm) << static_cast<int>(c.code);
    }
}

// Every 16-bit sample through the encoder, compared with the reference
// implementation by the CRC-32 of the 65536 codes, and every code through
// the decoder, compared with ffmpeg's pcm_alaw / pcm_mulaw decoders.
// (ffmpeg's encoders round to the nearest level in places where the
// reference truncates, so they are no reference for encoding.)
void check_whole_range(const char *fmt, int law, uint32_t reference_crc)
{
    std::vector<int16_t> all(65536);
    // Index 0 holds -32768 and index 65535 holds 32767. The reference CRC belongs to this order,
    // so another order would need another CRC.
    for (int i = 0; i < 65536; i++)
        all[i] = static_cast<int16_t>(i - 32768);
    std::vector<uint8_t> ours(all.size());
    // The length is passed in bytes, 131072 here, while the result counts the codes written.
    ASSERT_EQ(g711_encode(ours.data(), all.data(), static_cast<int>(all.size() * 2), law), 65536);
    EXPECT_EQ(crc32(0, ours.data(), static_cast<uInt>(ours.size())), reference_crc) << fmt << " encoding";
    // Each sample goes to the nearest level below or at it in magnitude:
    // never further than one step of its segment.
    for (size_t i = 0; i < all.size(); i++) {
        int16_t back = law == G711_ALAW ? alaw2linear(ours[i]) : ulaw2linear(ours[i]);
        int mag = std::abs(static_cast<int>(all[i]));
        // The bound follows the top bit of the magnitude: 1000 has it at position 9, which gives 1
        // << 5 = 32 for A-law and 1 << 6 = 64 for mu-law. The fixed 16 for small magnitudes also
        // keeps zero away from __builtin_clz, which is undefined for it.
        int step = law == G711_ALAW ? (mag < 512 ? 16 : 1 << (31 - __builtin_clz(static_cast<unsigned>(mag)) - 4))
                                    : (mag < 256 ? 16 : 1 << (31 - __builtin_clz(static_cast<unsigned>(mag)) - 3));
        ASSERT_LE(std::abs(back - all[i]), step) << fmt << " sample " << all[i];
    }

    std::string codes(256, 0);
    for (int c = 0; c < 256; c++)
        codes[c] = static_cast<char>(c);
    int status = -1;
    std::string dec = run({"ffmpeg", "-v", "error", "-f", fmt, "-ar", "8000", "-ac", "1", "-i", "pipe:0", "-f",
                           "s16le", "pipe:1"},
                          &status, nullptr, codes);
    ASSERT_EQ(status, 0);
    // One code becomes one 16-bit sample, so 256 codes give 512 bytes. The check must be fatal,
    // because the loop below copies from this buffer up to byte 511.
    ASSERT_EQ(dec.size(), 512u);
    std::vector<int16_t> pcm(256);
    ASSERT_EQ(g711_decode(pcm.data(), reinterpret_cast<const uint8_t *>(codes.data()), 256, law), 512);
    for (int c = 0; c < 256; c++) {
        int16_t want;
        // The bytes are little-endian (s16le), so this comparison relies on a little-endian host.
        memcpy(&want, dec.data() + 2 * c, 2);
        EXPECT_EQ(pcm[c], want) << fmt << " code " << c;
    }
}

TEST(G711, ALawOverTheWholeRange)
{
    check_whole_range("alaw", G711_ALAW, 0x9133796eu);
}

TEST(G711, MuLawOverTheWholeRange)
{
    check_whole_range("mulaw", G711_ULAW, 0x3b7c3a3eu);
}

TEST(G711, BufferArguments)
{
    int16_t pcm[3] = {100, -100, 5000};
    uint8_t out[3] = {0, 0, 0};
    EXPECT_EQ(g711_encode(nullptr, pcm, 6, G711_ALAW), -1);
    EXPECT_EQ(g711_encode(out, nullptr, 6, G711_ALAW), -1);
    EXPECT_EQ(g711_encode(out, pcm, 0, G711_ALAW), -1);
    // An odd byte is not a sample.
    EXPECT_EQ(g711_encode_entry(out, pcm, 5, 7), 2);
    // Five bytes hold two whole samples, so the third output byte must keep its 0. The law
    // argument 7 is expected to encode as mu-law.
    EXPECT_EQ(out[0], linear2ulaw(100));
    EXPECT_EQ(out[2], 0);
    int16_t back[3];
    EXPECT_EQ(g711_decode(nullptr, out, 2, G711_ALAW), -1);
    EXPECT_EQ(g711_decode(back, nullptr, 2, G711_ALAW), -1);
    EXPECT_EQ(g711_decode_entry(back, out, 2, 1), 4);
    EXPECT_EQ(back[0], ulaw2linear(out[0]));
}

} // namespace
} // namespace captest
