// The OSD font files and bitmaps made from unifont, and the UTF-8 to GB2312
// conversion the label texts go through.
#include <gtest/gtest.h>
#include <iconv.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/utils.h"

namespace {

// Compares the generated font, time strip and logo files with independent references: glyphs from
// the system's unifont table and code points from glibc's iconv. Each font test loads a file
// whole, works out where a glyph must lie and compares it with the unifont bitmap at that place.
// The last test needs no files and runs the label conversion through a table of inputs, buffer
// sizes and expected bytes.
const std::string kData = std::string(ORVA_TEST_BUILD_DIR) + "/osd";

// A file that cannot be opened yields an empty vector, which the size assertions in the tests then
// catch.
std::vector<uint8_t> slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The table is parsed on first use and then shared by the tests. Indexing it with an unknown code
// inserts an empty glyph, so code that must detect a missing one uses find instead.
std::map<uint32_t, std::vector<uint8_t>> &unifont()
{
    static std::map<uint32_t, std::vector<uint8_t>> g = [] {
        std::map<uint32_t, std::vector<uint8_t>> m;
        std::ifstream f("/usr/share/unifont/unifont.hex");
        std::string line;
        while (std::getline(f, line)) {
            auto c = line.find(':');
            std::vector<uint8_t> b;
            // Two hex digits make one byte: a line of 32 digits is an 8x16 glyph of 16 bytes, one
            // of 64 digits a 16x16 glyph of 32.
            for (size_t i = c + 1; i + 1 < line.size() + 1 && i + 2 <= line.size(); i += 2)
                b.push_back((uint8_t)std::stoul(line.substr(i, 2), nullptr, 16));
            m[(uint32_t)std::stoul(line.substr(0, c), nullptr, 16)] = b;
        }
        return m;
    }();
    return g;
}

// The code point glibc gives a two-byte GB2312 code, or 0 for none.
uint32_t gb_to_ucs(uint8_t z, uint8_t p)
{
    // UTF-32LE writes no byte order mark, so on a little-endian host the four output bytes are the
    // code point itself.
    iconv_t cd = iconv_open("UTF-32LE", "GB2312");
    char in[2] = {(char)z, (char)p};
    uint32_t out = 0;
    char *ip = in, *op = reinterpret_cast<char *>(&out);
    size_t il = 2, ol = 4;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    return r == (size_t)-1 ? 0 : out;
}

TEST(OsdFonts, SingleByteGlyphsSitOneByteIntoTheFile)
{
    auto f = slurp(kData + "/usr/bin/8x16-iso8859-1.bin");
    ASSERT_EQ(f.size(), 1u + 256 * 16);
    // "A" at 16 * 0x41 + 1 = 1041.
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 1041, f.begin() + 1057), unifont()[0x41]);
    // Control codes, delete and the soft hyphen must have blank cells.
    for (uint32_t c : {0u, 0x1Fu, 0x7Fu, 0x9Fu, 0xADu})
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(f[16 * c + 1 + i], 0) << "code " << c;
    // ISO 8859-1 codes equal the Unicode code points, so the same number indexes both the file and
    // the unifont table.
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 16 * 0xE9 + 1, f.begin() + 16 * 0xE9 + 17), unifont()[0xE9]);
}

TEST(OsdFonts, GbGlyphsFollowGlibcForEveryCode)
{
    auto f = slurp(kData + "/usr/bin/song-16-gb2312.bin");
    // The file covers zones 0xA7 to 0xF7: 81 zones of 94 positions at 32 bytes each. The 564 taken
    // off in the offsets is the six skipped zones, 6 * 94.
    ASSERT_EQ(f.size(), 243648u);
    // Zone 0xB0, position 0xA1 at 32 * (94 * 15 - 564) = 27072.
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 27072, f.begin() + 27104), unifont()[0x554A]);
    int drawn = 0;
    for (int z = 0xA7; z <= 0xF7; z++)
        for (int p = 0xA1; p <= 0xFE; p++) {
            size_t off = 32 * (94 * (z - 0xA1) + (p - 0xA1) - 564);
            std::vector<uint8_t> cell(f.begin() + off, f.begin() + off + 32);
            uint32_t u = gb_to_ucs((uint8_t)z, (uint8_t)p);
            auto it = u ? unifont().find(u) : unifont().end();
            // A code without a character, or one that unifont lacks, must have a blank cell rather
            // than leftover data.
            if (it == unifont().end()) {
                EXPECT_EQ(cell, std::vector<uint8_t>(32, 0)) << std::hex << z << p;
                continue;
            }
            std::vector<uint8_t> want = it->second;
            if (want.size() == 16) {   // 8 wide: centred
                std::vector<uint8_t> w;
                for (uint8_t b : want) {
                    // Each source byte is moved four columns to the right across two bytes: 0x81
                    // becomes 0x08 0x10.
                    w.push_back(b >> 4);
                    w.push_back((uint8_t)(b << 4));
                }
                want = w;
            }
            EXPECT_EQ(cell, want) << std::hex << z << p;
            drawn++;
        }
    // Shows that the bulk of the 7614 cells went through the glyph comparison and not the blank
    // one.
    EXPECT_GT(drawn, 6700);
}

TEST(OsdFonts, TimeStripsAre66GlyphsScaledPerHeight)
{
    struct Case {
        const char *name;
        uint32_t k;
    } cases[] = {{"360P", 1}, {"720P", 2}, {"1080P", 2}, {"2304x1296", 3}, {"2560x1440", 3}};
    for (auto &c : cases) {
        auto f = slurp(kData + "/etc/OSD/time" + c.name + ".bin");
        ASSERT_GE(f.size(), 8u) << c.name;
        // The header is two little-endian 32-bit numbers, height first and then width.
        uint32_t h = f[0] | f[1] << 8 | f[2] << 16 | (uint32_t)f[3] << 24;
        uint32_t w = f[4] | f[5] << 8 | f[6] << 16 | (uint32_t)f[7] << 24;
        EXPECT_EQ(h, 16 * c.k) << c.name;
        EXPECT_EQ(w, 66 * 8 * c.k) << c.name;
        // Rows are padded to whole bytes. At k = 1 a row is 528 pixels or 66 bytes, so the file
        // has 8 + 16 * 66 = 1064 bytes.
        EXPECT_EQ(f.size(), 8 + h * ((w + 7) / 8)) << c.name;
        // Glyph 40 ("A"), source row 5, is unifont's row scaled k times.
        const uint32_t stride = (w + 7) / 8, gw = w / 66;
        uint8_t src = unifont()[0x41][5];
        for (uint32_t x = 0; x < gw; x++) {
            uint32_t px = 40 * gw + x;
            // Bits run from the high end of each byte. At k = 3, source row 5 starts at strip row
            // 15, and x 0 to 2 all show source column 0.
            bool on = f[8 + (5 * c.k) * stride + px / 8] & (0x80 >> (px % 8));
            EXPECT_EQ(on, (bool)(src & (0x80 >> (x / c.k)))) << c.name << " x " << x;
        }
        auto logo = slurp(kData + "/etc/OSD/logo" + c.name + ".bin");
        ASSERT_GE(logo.size(), 8u);
        EXPECT_EQ(logo[0] | logo[1] << 8, (int)(24 * c.k));
        EXPECT_EQ(logo[4] | logo[5] << 8, (int)(48 * c.k));
    }
}

TEST(Charset, Utf8ToGb2312)
{
    // size is the room in the output including the terminator, and want is the returned length
    // without it. An error and an empty input both return 0.
    struct Case {
        std::string in;
        size_t size;
        int want;
        std::string out;
    } cases[] = {
        {"Front Door 7", 64, 12, "Front Door 7"},
        {"\xe4\xb8\xad", 64, 2, "\xd6\xd0"},                    // 中
        {"\xe3\x80\x81", 64, 2, "\xa1\xa2"},                    // 、 (zone 0xA1)
        {"a\xe4\xb8\xad", 3, 1, "a"},                           // the wide character does not fit
        {std::string(96, 'x'), 64, 63, std::string(63, 'x')},   // cut to the buffer
        {std::string(80, 'x') + "\xf0\x9f\x98\x80", 64, 0, ""}, // an emoji past the room still fails
        {"\xff\xfe", 64, 0, ""},                                 // bad UTF-8
        {"\xe4\xb8", 64, 0, ""},                                 // cut sequence
        {"\xed\x95\x9c", 64, 0, ""},                            // a Hangul syllable: not in GB2312
        {"", 64, 0, ""},
    };
    for (auto &c : cases) {
        char out[128];
        // The filler is not zero, so the terminator found at out[r] must have been written by the
        // conversion.
        memset(out, 0x55, sizeof out);
        int r = charsetUTF8ToGB2312String(out, c.size, c.in.data(), c.in.size());
        EXPECT_EQ(r, c.want) << c.in;
        if (r > 0) {
            EXPECT_EQ(std::string(out, (size_t)r), c.out);
            EXPECT_EQ(out[r], 0);
        }
    }
    EXPECT_EQ(charsetUTF8ToGB2312String(nullptr, 8, "a", 1), 0);
}

} // namespace
