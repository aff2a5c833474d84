// NAL parsing over hand-built input: start-code scans, RBSP unescaping,
// sequence parameter sets built field by field (every cut of them must be an
// error), NAL lists, key-frame tests and the frame-queue splitting of access
// units and ADTS frames.
#include <gtest/gtest.h>

#include <string.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "media/media/bitreader.h"
#include "media/media/frame_queue.h"
#include "media/media/nal_parse.h"
#include "platform/hevc_nal.h"
#include "media_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using mtest::BitWriter;
using mtest::ExactBuf;

// ----------------------------------------------------------- bit reader

TEST(BitReader, ReadsAndStopsAtTheEnd)
{
    // After the first two reads twelve bits are gone, so the 24-bit read starts at the low nibble
    // of 0x0F: F, F0, 12 and the 3 of 0x34 make 0xFF0123, and the final nibble is what bits_left
    // still counts.
    const uint8_t data[] = {0xA5, 0x0F, 0xF0, 0x12, 0x34};
    ExactBuf b(data, sizeof(data));
    BitReader r;
    ASSERT_EQ(bitreader_init(b.p, b.n, &r), 0);
    EXPECT_EQ(bitreader_read_bits(&r, 4), 0xAu);
    EXPECT_EQ(bitreader_read_bits(&r, 8), 0x50u);
    EXPECT_EQ(bitreader_read_bits(&r, 24), 0xFF0123u);   // across the cache refill
    EXPECT_EQ(bitreader_bits_left(&r), 4u);
    EXPECT_EQ(bitreader_failed(&r), 0);
    // A read that asks for too much takes nothing usable: it returns 0, sets the failed state and
    // drops the four remaining bits, which is why bits_left is 0 two checks later.
    EXPECT_EQ(bitreader_read_bits(&r, 5), 0u);   // one bit more than there is
    EXPECT_EQ(bitreader_failed(&r), 1);
    EXPECT_EQ(bitreader_read_bit(&r), 0u);       // stays failed
    EXPECT_EQ(bitreader_bits_left(&r), 0u);

    // A second reader over only the first four bytes checks the full-width read. Taking 32 of 32
    // bits must not count as running over; only the next single bit does.
    BitReader w;
    ASSERT_EQ(bitreader_init(b.p, 4, &w), 0);
    EXPECT_EQ(bitreader_read_bits(&w, 32), 0xA50FF012u);
    EXPECT_EQ(bitreader_failed(&w), 0);
    bitreader_read_bit(&w);
    EXPECT_EQ(bitreader_failed(&w), 1);
}

TEST(BitReader, ExpGolomb)
{
    // The code for v is written as v + 1 in binary with one leading zero fewer than it has digits.
    // 0xFFFFFFFE becomes 0xFFFFFFFF behind 31 zeros, 63 bits in all, and is the largest value 31
    // leading zeros can carry.
    struct Case {
        uint32_t ue;
    } values[] = {{0}, {1}, {2}, {3}, {7}, {254}, {65535}, {0x7FFFFFFE}, {0xFFFFFFFE}};
    BitWriter w;
    for (auto v : values)
        w.ue(v.ue);
    // Signed values map to 2v - 1 when positive and to -2v otherwise, so INT32_MAX is code
    // 0xFFFFFFFD and -INT32_MAX is 0xFFFFFFFE. INT32_MIN would need a code beyond that range.
    const int32_t se_values[] = {0, 1, -1, 2, -2, 1000, -1000, INT32_MAX, -INT32_MAX};
    for (auto v : se_values)
        w.se(v);
    Bytes bytes = w.bytes;
    ExactBuf b(bytes);
    BitReader r;
    bitreader_init(b.p, b.n, &r);
    for (auto v : values)
        EXPECT_EQ(bitreader_read_ue(&r), v.ue);
    // The signed codes follow the unsigned ones in the same stream, so one code read with the
    // wrong length would shift all the values after it.
    for (auto v : se_values)
        EXPECT_EQ(bitreader_read_se(&r), v);
    EXPECT_EQ(bitreader_failed(&r), 0);

    // 32 leading zeros give 0; a code cut in its suffix is an error.
    const uint8_t zeros[] = {0, 0, 0, 0, 0x80};
    // The four zero bytes are exactly 32 zero bits and 0x80 supplies the 1 after them. The value
    // is 0 as it is on failure, so only the failed state tells the two apart.
    bitreader_init(zeros, sizeof(zeros), &r);
    EXPECT_EQ(bitreader_read_ue(&r), 0u);
    EXPECT_EQ(bitreader_failed(&r), 0);
    const uint8_t cut[] = {0x00, 0x01};   // 15 zeros, the 1, then no suffix
    ExactBuf c(cut, sizeof(cut));
    // The suffix would need 15 bits and none are left, so the value is 0 and, unlike above, the
    // reader is marked failed.
    bitreader_init(c.p, c.n, &r);
    EXPECT_EQ(bitreader_read_ue(&r), 0u);
    EXPECT_EQ(bitreader_failed(&r), 1);
}

// ---------------------------------------------------------- start codes

TEST(StartCodes, FirstNal)
{
    // All expectations come from the bytes after the first start code. ref is the whole first
    // byte, h264_type its low five bits and hevc_type the six bits below the top one: 0x67 gives 7
    // and 0x33. hevc_header joins two bytes and is 0 when only one is there.
    struct Case {
        const char *name;
        Bytes data;
        int ref, h264_type, hevc_type;
        uint32_t hevc_header;
    } cases[] = {
        {"four_byte", {0, 0, 0, 1, 0x67, 0x42}, 0x67, 7, 0x33, 0x6742},
        {"three_byte", {0, 0, 1, 0x67, 0x42}, 0x67, 7, 0x33, 0x6742},
        {"hevc_vps", {0, 0, 1, 0x40, 0x01}, 0x40, 0, 32, 0x4001},
        {"junk_before", {9, 9, 0, 0, 1, 0x65}, 0x65, 5, 0x32, 0},   // one header byte only
        {"at_length_minus_4", {7, 0, 0, 1, 0x41}, 0x41, 1, 0x20, 0},
        {"start_code_at_the_end", {7, 7, 0, 0, 1}, 0, 0, 0, 0},
        {"none", {1, 2, 3, 4, 5, 6}, 0, 0, 0, 0},
        {"empty", {}, 0, 0, 0, 0},
    };
    // A result of 0 means that no NAL header was found, but it is also a real type number: the
    // hevc_vps row has H.264 type 0 although its start code was found.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ExactBuf b(c.data);
        EXPECT_EQ(h264_first_nal_ref(b.p, b.n), c.ref);
        EXPECT_EQ(h264_first_nal_type(b.p, b.n), c.h264_type);
        EXPECT_EQ(hevc_first_nal_type(b.p, b.n), c.hevc_type);
        EXPECT_EQ(hevc_first_nal_header(b.p, b.n), c.hevc_header);
    }
}

TEST(StartCodes, Finders)
{
    // The NAL headers sit at offsets 3, 9 and 14, after a three-byte, a four-byte and another
    // three-byte start code. The finders report the offset of the header and not that of the start
    // code.
    const Bytes data = {0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x06};
    ExactBuf b(data);
    uint32_t at = 0;
    EXPECT_EQ(h264_find_nal(b.p, b.n, 0, &at), 7);
    EXPECT_EQ(at, 3u);
    // Searching again from at + 1 steps past the header just found. That is the way to walk a
    // buffer with this function, and the last such call starts at the end of the data and returns
    // -1.
    EXPECT_EQ(h264_find_nal(b.p, b.n, at + 1, &at), 8);
    EXPECT_EQ(at, 9u);
    EXPECT_EQ(h264_find_nal(b.p, b.n, at + 1, &at), 6);
    EXPECT_EQ(at, 14u);
    EXPECT_EQ(h264_find_nal(b.p, b.n, at + 1, &at), -1);
    // Starting at 4 skips the first NAL unit, so the header found is 0x68 at offset 9, which read
    // as HEVC is type 52.
    EXPECT_EQ(hevc_find_nal(b.p, b.n, 4, &at), (0x68 & 0x7F) >> 1);
}

TEST(Rbsp, Unescape)
{
    // A 03 after two zeros is dropped only when another byte follows it. In the case "two" the
    // zero count starts again after the first dropped byte, so the second 00 00 03 is recognised
    // as well; a 03 that ends the input stays.
    struct Case {
        const char *name;
        Bytes in, out;
    } cases[] = {
        {"one", {0x67, 0, 0, 3, 1, 0x22}, {0x67, 0, 0, 1, 0x22}},
        {"two", {0, 0, 3, 0, 0, 3, 0, 9}, {0, 0, 0, 0, 0, 9}},
        {"shortest", {0, 0, 3, 1}, {0, 0, 1}},
        {"in_the_last_three", {0x11, 0, 0, 3}, {0x11, 0, 0, 3}},
        {"not_03", {0, 0, 4, 0, 0, 2}, {0, 0, 4, 0, 0, 2}},
        {"empty", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ExactBuf src(c.in);
        // The extra byte keeps dst non-empty for the empty case. n starts at a value far too
        // large, so the function must set it even for empty input, or the range built from it
        // below would run past dst.
        Bytes dst(c.in.size() + 1, 0xEE);
        uint32_t n = 12345;
        ASSERT_EQ(nal_unescape_rbsp(dst.data(), &n, src.p, src.n), 0);
        EXPECT_EQ(Bytes(dst.begin(), dst.begin() + n), c.out);
        // In place gives the same.
        ASSERT_EQ(nal_unescape_rbsp(src.p, &n, src.p, src.n), 0);
        // The output is never longer than the input and is written from the front, so source and
        // destination may be the same buffer. src is changed by this, so the in-place run has to
        // come after the one into dst.
        EXPECT_EQ(Bytes(src.p, src.p + n), c.out);
    }
}

// ------------------------------------------------------------ H.264 SPS

struct H264Sps {
    const char *name;
    // Only 100, 110, 122 and 244 make the builder write the chroma format, bit depths and scaling
    // lists. With another profile those members are not coded and must keep their defaults, since
    // the test still compares the luma depth.
    uint32_t profile = 100;
    uint32_t chroma = 1;
    uint32_t bd_luma = 0, bd_chroma = 0;
    // Per scaling list: empty = not present, else the deltas as coded.
    std::vector<std::vector<int>> lists = {};
    // Type 0 codes one length field, type 1 codes offsets and the cycle below, and for another
    // value the builder writes nothing more.
    uint32_t poc_type = 0;
    std::vector<int> poc_cycle = {};
    // Sizes are coded in 16-sample macroblocks less one: 19 and 14 give 20 * 16 = 320 by 15 * 16 =
    // 240, which is the picture most cases start from.
    uint32_t w_mbs_m1 = 19, h_map_m1 = 14;
    bool frame_mbs_only = true;
    // Empty clears the cropping flag. Otherwise exactly four values are needed, because the
    // builder writes as many as the vector holds and a parser reads four. The values are in crop
    // units, whose size depends on chroma format and frame_mbs_only.
    std::vector<uint32_t> crop = {};   // left, right, top, bottom
    bool vui = false;
    // expected
    uint32_t width = 0, height = 0;
    // Expected result of the parse. For a value other than 0 the test ends after checking it, so
    // width and height need not be filled in.
    int rc = 0;
};

// The SPS as an RBSP; *stop_bits gets the bit count up to and with the stop bit.
Bytes build_h264(const H264Sps &s, uint64_t *stop_bits)
{
    BitWriter w;
    // The NAL header byte is part of the buffer, so the parser sees the unit from its type on. All
    // fields after it must stay in the order of the standard, as nothing in the stream marks where
    // one begins.
    w.u(8, 0x67);
    w.u(8, s.profile);
    w.u(8, 0x0C);   // constraint flags
    w.u(8, 31);     // level
    w.ue(0);
    // These are the profiles for which the extra fields are written. The test has its own
    // condition for the same thing, which names 66 and 77 instead, so a case with a new profile
    // must suit both.
    bool high = s.profile == 100 || s.profile == 110 || s.profile == 122 || s.profile == 244;
    if (high) {
        w.ue(s.chroma);
        // The separate colour plane flag exists only for 4:4:4; writing it for other formats would
        // shift everything behind it by one bit.
        if (s.chroma == 3)
            w.flag(false);
        w.ue(s.bd_luma);
        w.ue(s.bd_chroma);
        w.flag(false);
        w.flag(!s.lists.empty());
        // One presence flag is written per element, so lists must hold 8 elements, or 12 when
        // chroma is 3, the fixed numbers that the syntax demands. An empty element still costs its
        // flag.
        for (const auto &l : s.lists) {
            w.flag(!l.empty());
            for (int d : l)
                w.se(d);
        }
    }
    w.ue(0);   // log2_max_frame_num_minus4
    w.ue(s.poc_type);
    if (s.poc_type == 0) {
        w.ue(2);
    } else if (s.poc_type == 1) {
        // For type 1 the order is the always-zero flag, the offset for non-reference pictures, the
        // offset from top to bottom field, the cycle length and then that many signed offsets.
        w.flag(false);
        w.se(-3);
        w.se(5);
        w.ue((uint32_t)s.poc_cycle.size());
        for (int v : s.poc_cycle)
            w.se(v);
    }
    w.ue(1);   // max_num_ref_frames
    w.flag(false);
    w.ue(s.w_mbs_m1);
    w.ue(s.h_map_m1);
    w.flag(s.frame_mbs_only);
    // The frame/field adaptive flag is coded only when field coding is possible, that is when
    // frame_mbs_only is 0.
    if (!s.frame_mbs_only)
        w.flag(true);
    w.flag(true);
    w.flag(!s.crop.empty());
    for (uint32_t c : s.crop)
        w.ue(c);
    w.flag(s.vui);
    if (s.vui) {
        w.flag(true);
        // Aspect ratio code 255 means that width and height follow as two 16-bit numbers, here 4
        // and 3. With a code from the table they would be absent.
        w.u(8, 255);
        w.u(16, 4);
        w.u(16, 3);   // extended SAR
        w.flag(true);
        w.flag(false);   // overscan
        w.flag(true);
        w.u(3, 5);
        w.flag(false);
        w.flag(true);
        w.u(8, 1);
        w.u(8, 1);
        w.u(8, 1);   // colour description
        w.flag(true);
        w.ue(1);
        w.ue(1);   // chroma location
        w.flag(true);
        w.u(32, 1);
        w.u(32, 50);
        w.flag(true);   // timing
        // The NAL and the VCL parameters have the same layout, each behind its own presence flag.
        // The entry count is coded less one, so the 1 announces the two entries that the inner
        // loop writes.
        for (int hrd = 0; hrd < 2; hrd++) {
            w.flag(true);
            w.ue(1);   // two CPB entries
            w.u(4, 2);
            w.u(4, 3);
            for (int i = 0; i < 2; i++) {
                w.ue(1000 + i);
                w.ue(2000 + i);
                w.flag(i == 0);
            }
            w.u(5, 23);
            w.u(5, 23);
            w.u(5, 23);
            w.u(5, 24);
        }
        // This flag is in the stream only because at least one of the two HRD blocks is present;
        // without them it would have to go too.
        w.flag(false);   // low_delay_hrd_flag
        w.flag(true);    // pic_struct_present_flag
        // The bitstream restriction flag and the vectors-over-boundaries flag come first, then six
        // Exp-Golomb numbers end the VUI. They hold 1 to 6, codes of different lengths, so a
        // skipped one shifts the end position.
        w.flag(true);
        w.flag(true);
        for (int i = 0; i < 6; i++)
            w.ue(i + 1);
    }
    *stop_bits = w.bits + 1;
    // finish() completes the buffer, so the bit count is taken just before it, with one added for
    // the stop bit.
    return w.finish();
}

// Builds a list whose entries all have the same value. Decoding starts at 8, so a first delta of 0
// gives 8 throughout and a first delta of 8 gives 16, with zeros for the rest. n of 0 gives an
// empty vector, which means a list that is not present.
std::vector<int> deltas(size_t n, int first) { std::vector<int> d(n, 0); if (n) d[0] = first; return d; }

std::vector<H264Sps> h264_cases()
{
    std::vector<H264Sps> v;
    {
        // 120 by 68 macroblocks are 1920 by 1088. For 4:2:0 frames a vertical crop unit is two
        // rows, so 4 units take 8 rows off the bottom and leave 1080.
        H264Sps s{.name = "coded_1088_cropped_to_1080"};
        s.w_mbs_m1 = 119;
        s.h_map_m1 = 67;
        s.crop = {0, 0, 0, 4};
        s.width = 1920;
        s.height = 1080;
        v.push_back(s);
    }
    {
        // Profile 66 codes no chroma format, so the parser has to supply 1 by itself. The size is
        // 11 * 16 = 176 by 9 * 16 = 144.
        H264Sps s{.name = "baseline_poc_type_1"};
        s.profile = 66;
        s.poc_type = 1;
        s.poc_cycle = {1, -2, 3};
        s.w_mbs_m1 = 10;
        s.h_map_m1 = 8;
        s.width = 176;
        s.height = 144;
        v.push_back(s);
    }
    {
        // Eight lists, as 4:2:0 requires: six of 16 entries, then two of 64. A list ends early
        // once the running value reaches 0, and no further deltas are coded for it, so the parser
        // must stop there or lose its place.
        H264Sps s{.name = "scaling_lists"};
        s.lists = {
            {-8},                    // next becomes 0 at once: the default list
            {},                      // not present
            deltas(16, 0),           // flat, every delta coded
            {1, 2, -11},             // 8 -> 9 -> 11 -> 0
            {}, {},
            deltas(64, 8),           // 64 entries of 16
            {5, -13},                // 8 -> 13 -> 0
        };
        s.width = 320;
        s.height = 240;
        v.push_back(s);
    }
    {
        // At 4:4:4 a crop unit is a single sample both ways, so 320 - 3 = 317 and 240 - 1 = 239.
        // The twelve flags and the 64-entry list at index 8 lie beyond the eight lists of other
        // formats.
        H264Sps s{.name = "high_444_twelve_lists"};
        s.profile = 244;
        s.chroma = 3;
        s.bd_luma = s.bd_chroma = 2;
        s.lists.assign(12, {});
        s.lists[0] = deltas(16, 0);
        s.lists[8] = deltas(64, 0);   // only 4:4:4 has lists 8 to 11
        s.lists[11] = {-8};
        s.crop = {0, 3, 0, 1};        // crop units of one sample
        s.width = 317;
        s.height = 239;
        v.push_back(s);
    }
    {
        // With frame_mbs_only 0 the height counts field map units, so 8 units are 8 * 16 * 2 = 256
        // rows. The crop unit doubles as well, and 4 * 4 = 16 rows leave 240.
        H264Sps s{.name = "interlaced_cropped"};
        s.profile = 77;
        s.frame_mbs_only = false;
        s.h_map_m1 = 7;
        s.crop = {0, 0, 0, 4};   // 4 units of 4 rows
        s.width = 320;
        s.height = 240;
        v.push_back(s);
    }
    {
        // 4:2:2 halves the chroma only horizontally: one unit on the right is two columns, 320 - 2
        // = 318, and two units at the bottom are two rows, 240 - 2 = 238.
        H264Sps s{.name = "chroma_422"};
        s.profile = 122;
        s.chroma = 2;
        s.crop = {0, 1, 0, 2};   // 2 columns, 1 row per unit
        s.width = 318;
        s.height = 238;
        v.push_back(s);
    }
    {
        // Without chroma a unit is one sample in both directions. Cropping left and top here
        // instead of right and bottom must reduce the size in the same way.
        H264Sps s{.name = "monochrome"};
        s.chroma = 0;
        s.crop = {1, 0, 1, 0};
        s.width = 319;
        s.height = 239;
        v.push_back(s);
    }
    {
        H264Sps s{.name = "full_vui_with_hrd"};
        s.vui = true;
        s.width = 320;
        s.height = 240;
        v.push_back(s);
    }
    {
        // chroma_format_idc runs from 0 to 3, so 4 is refused as out of range and not as
        // truncated, although the rest of the SPS is there.
        H264Sps s{.name = "chroma_format_4"};
        s.chroma = 4;
        s.rc = SPS_ERR_RANGE;
        v.push_back(s);
    }
    {
        // The cycle length may be at most 255. All 256 offsets really are in the stream, so the
        // error comes from the count and not from lack of data.
        H264Sps s{.name = "poc_cycle_256"};
        s.poc_type = 1;
        s.poc_cycle.assign(256, 1);
        s.rc = SPS_ERR_RANGE;
        v.push_back(s);
    }
    {
        // One macroblock is 16 columns wide, and 4 + 4 units of two columns remove all 16. A crop
        // that leaves nothing is an error, not a picture of width 0.
        H264Sps s{.name = "crop_beyond_picture"};
        s.w_mbs_m1 = 0;
        s.crop = {4, 4, 0, 0};
        s.rc = SPS_ERR_RANGE;
        v.push_back(s);
    }
    return v;
}

// Test names and failure messages show the case by its name.
void PrintTo(const H264Sps &c, std::ostream *os) { *os << c.name; }

class H264SpsTest : public ::testing::TestWithParam<H264Sps> {};

// Each case goes through three stages: the raw bytes, the same bytes with emulation prevention
// added, and every shorter prefix. The error cases leave after the first, because a prefix of a
// bad SPS could fail with either code.
TEST_P(H264SpsTest, ParsesEveryFieldAndRefusesEveryCut)
{
    const H264Sps &s = GetParam();
    uint64_t stop_bits = 0;
    Bytes rbsp = build_h264(s, &stop_bits);
    {
        ExactBuf b(rbsp);
        BitReader r;
        bitreader_init(b.p, b.n, &r);
        // The struct starts zeroed, which the width check on failure in the last loop relies on.
        // The reader is lent by the caller and carries the position, so the test can ask it
        // afterwards how far the parse went.
        H264SpsInfo info{};
        info.reader = &r;
        ASSERT_EQ(h264_parse_sps(&info), s.rc);
        if (s.rc != 0)
            return;
        EXPECT_EQ(info.width, s.width);
        EXPECT_EQ(info.height, s.height);
        EXPECT_EQ(info.profile_idc, s.profile);
        EXPECT_EQ(info.constraint_flags, 0x0Cu);
        EXPECT_EQ(info.level_idc, 31u);
        EXPECT_EQ(info.frame_mbs_only_flag, s.frame_mbs_only ? 1u : 0u);
        bool high = s.profile != 66 && s.profile != 77;
        // For profiles without the field the expected value is 1, the 4:2:0 that the standard
        // infers, whatever the case holds.
        EXPECT_EQ(info.chroma_format_idc, high ? s.chroma : 1u);
        EXPECT_EQ(info.bit_depth_luma_minus8, s.bd_luma);
        // Read exactly up to the stop bit: every field was walked.
        EXPECT_EQ(8ull * b.n - bitreader_bits_left(&r), stop_bits);
    }
    // The escaped NAL unit gives the same.
    Bytes nal = mtest::escape_rbsp(rbsp);
    // This entry point takes the escaped bytes itself and needs no reader from the caller. The
    // pointer is null afterwards, so the result does not refer to anything used during the parse.
    H264SpsInfo from_nal{};
    ASSERT_EQ(h264_parse_sps_nal(nal.data(), (uint32_t)nal.size(), &from_nal), 0);
    EXPECT_EQ(from_nal.width, s.width);
    EXPECT_EQ(from_nal.height, s.height);
    EXPECT_EQ(from_nal.reader, nullptr);

    // Starts at 1 because an empty buffer is a different error. The parse above consumed the stop
    // bit too, so even the longest prefix, which may lack nothing but the trailing bits, has to be
    // reported as truncated.
    for (uint32_t cut = 1; cut < rbsp.size(); cut++) {
        SCOPED_TRACE(testing::Message() << "cut to " << cut << " of " << rbsp.size());
        ExactBuf b(rbsp.data(), cut);
        BitReader r;
        bitreader_init(b.p, b.n, &r);
        H264SpsInfo info{};
        info.reader = &r;
        ASSERT_EQ(h264_parse_sps(&info), SPS_ERR_TRUNCATED);
        EXPECT_EQ(info.width, 0u);   // nothing written on failure
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, H264SpsTest, ::testing::ValuesIn(h264_cases()),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(H264Sps, WrongTypeAndNoData)
{
    // The low five bits of 0x68 are 8, a picture parameter set, so the type check fails before any
    // field is read.
    const uint8_t pps[] = {0x68, 0xEB, 0xE3, 0xCB};
    BitReader r;
    bitreader_init(pps, sizeof(pps), &r);
    H264SpsInfo info{};
    info.reader = &r;
    EXPECT_EQ(h264_parse_sps(&info), SPS_ERR_NOT_SPS);
    // A zero length, a null reader, a null struct and a null NAL pointer all give the same no-data
    // code. The results of the bitreader_init calls are not looked at here; the parser has to
    // notice the state by itself.
    bitreader_init(pps, 0, &r);
    EXPECT_EQ(h264_parse_sps(&info), SPS_ERR_NO_DATA);
    info.reader = nullptr;
    EXPECT_EQ(h264_parse_sps(&info), SPS_ERR_NO_DATA);
    EXPECT_EQ(h264_parse_sps(nullptr), SPS_ERR_NO_DATA);
    EXPECT_EQ(h264_parse_sps_nal(nullptr, 4, &info), SPS_ERR_NO_DATA);
}

// ------------------------------------------------------------ H.265 SPS

struct Rps {
    // Ignored for the first set: the builder writes this flag only from the second on, because the
    // first has nothing to be predicted from. A first set with inter true would produce a stream
    // that does not match its flags.
    bool inter = false;
    // Needs one pair per picture of the set before, plus one for that set itself. The second value
    // is written only when the first is false, since a used picture is kept in any case.
    std::vector<std::pair<bool, bool>> flags = {};   // inter: (used, use_delta)
    uint32_t neg = 0, pos = 0;                  // explicit
    // The number of pictures the parser must arrive at: neg + pos for an explicit set, and the
    // number of pairs with either value true for a predicted one. A wrong count here would make
    // the parser read the wrong number of pairs in the next set.
    uint32_t expect_pocs = 0;
};

// The defaults alone describe a valid 320 by 240 picture, 4:2:0 with 8 bits, so a case sets only
// what it is about.
struct HevcSps {
    const char *name;
    uint32_t sub_layers_m1 = 0;
    // Must have at least sub_layers_m1 elements, as the builder indexes it up to that number
    // without a check.
    std::vector<std::pair<bool, bool>> sub_present = {};   // (profile, level) per lower sub-layer
    bool ordering_all = true;
    uint32_t chroma = 1;
    uint32_t width = 320, height = 240;
    std::vector<uint32_t> conf = {};   // left, right, top, bottom
    uint32_t bd_luma = 0, bd_chroma = 0;
    // The picture order count uses this plus 4 bits, 8 by default. Long-term entries are written
    // with the same width, so the value also decides how much the parser reads for them.
    uint32_t log2_poc_m4 = 4;
    bool scaling_data = false;
    bool pcm = false;
    std::vector<Rps> rps = {};
    // Allows a count that does not match the sets that follow. UINT32_MAX stands for not set.
    uint32_t num_rps_coded = UINT32_MAX;   // overrides rps.size() when set
    uint32_t long_term = 0;
    bool vui = false;
    bool range_ext = false;
    int rc = 0;
};

Bytes build_hevc(const HevcSps &s, uint64_t *stop_bits)
{
    BitWriter w;
    // The HEVC header has two bytes: 0x42 >> 1 is type 33, the SPS, and the low bits of 0x01 are
    // the temporal id plus one.
    w.u(16, 0x4201);
    w.u(4, 0);
    w.u(3, s.sub_layers_m1);
    w.flag(true);
    // profile_tier_level
    w.u(2, 0);
    w.flag(false);
    w.u(5, 1);
    w.u(32, 0x60000000);
    // These 16 bits are the upper part of the 48-bit constraint field and the next 32 are zero,
    // which is where the expected 0x900000000000 comes from.
    w.u(16, 0x9000);
    w.u(32, 0);   // 48 constraint bits
    w.u(8, 93);
    for (uint32_t i = 0; i < s.sub_layers_m1; i++) {
        w.flag(s.sub_present[i].first);
        w.flag(s.sub_present[i].second);
    }
    // Once there is any lower sub-layer, the flag pairs are padded to eight. With two sub-layers
    // that is 4 bits of flags and 12 of padding, 16 together; with none, neither is coded.
    if (s.sub_layers_m1 > 0)
        for (uint32_t i = s.sub_layers_m1; i < 8; i++)
            w.u(2, 0);
    for (uint32_t i = 0; i < s.sub_layers_m1; i++) {
        // A sub-layer profile takes 88 bits, written as 32 + 32 + 24, and the level takes 8. Each
        // is there only if its own flag was set, so the parser must keep the flags of all
        // sub-layers before it can skip this part.
        if (s.sub_present[i].first) {
            w.u(32, 0x12345678);
            w.u(32, 0x9ABCDEF0);
            w.u(24, 0x112233);
        }
        if (s.sub_present[i].second)
            w.u(8, 90);
    }
    w.ue(0);
    w.ue(s.chroma);
    if (s.chroma == 3)
        w.flag(false);
    w.ue(s.width);
    w.ue(s.height);
    w.flag(!s.conf.empty());
    for (uint32_t c : s.conf)
        w.ue(c);
    w.ue(s.bd_luma);
    w.ue(s.bd_chroma);
    w.ue(s.log2_poc_m4);
    w.flag(s.ordering_all);
    // With ordering_all there is one triple for each sub-layer, otherwise only one for the
    // highest. For sub_layers_m1 of 2 that means three triples or one.
    for (uint32_t i = s.ordering_all ? 0 : s.sub_layers_m1; i <= s.sub_layers_m1; i++) {
        w.ue(4);
        w.ue(2);
        w.ue(5);
    }
    for (int i = 0; i < 6; i++)
        w.ue(i % 3);
    w.flag(s.scaling_data);
    if (s.scaling_data) {
        w.flag(true);
        for (int size_id = 0; size_id < 4; size_id++) {
            // The largest size has only matrices 0 and 3, hence the step of 3; the three smaller
            // sizes have six each.
            for (int m = 0; m < 6; m += size_id == 3 ? 3 : 1) {
                // Alternates coded and predicted lists across sizes and matrices: size 0 codes 1,
                // 3 and 5, size 1 codes 0, 2 and 4, and size 3 codes only matrix 0.
                bool explicit_list = (m + size_id) % 2 == 1;
                w.flag(explicit_list);
                if (!explicit_list) {
                    // A predicted list gives the distance to its reference. 0 means the default
                    // list, and 1 the matrix before it, which for the largest size is matrix 0
                    // seen from matrix 3. Matrix 0 has none before it and can only use 0.
                    w.ue(m ? 1 : 0);
                    continue;
                }
                // The two larger sizes code a separate DC value ahead of the coefficients.
                if (size_id > 1)
                    w.se(8);
                // Sizes 0 to 3 would have 16, 64, 256 and 1024 coefficients, but at most 64 are
                // coded, so the counts are 16, 64, 64 and 64.
                int coefs = std::min(64, 1 << (4 + 2 * size_id));
                for (int i = 0; i < coefs; i++)
                    w.se(i == 0 ? 8 : (i % 5) - 2);
            }
        }
    }
    w.flag(true);    // amp
    w.flag(true);    // sao
    w.flag(s.pcm);
    if (s.pcm) {
        // Two 4-bit depths coded less one, so 7 is 8 bits, then the smallest block size, the
        // difference to the largest and the loop filter flag.
        w.u(4, 7);
        w.u(4, 7);
        w.ue(0);
        w.ue(1);
        w.flag(true);
    }
    w.ue(s.num_rps_coded != UINT32_MAX ? s.num_rps_coded : (uint32_t)s.rps.size());
    for (size_t i = 0; i < s.rps.size(); i++) {
        const Rps &r = s.rps[i];
        // The prediction flag is absent for set 0, so a parser that reads it there is one bit off
        // from the first set onwards.
        if (i != 0)
            w.flag(r.inter);
        if (r.inter) {
            // Sign and distance less one: the set is shifted by -1 relative to the one before it.
            // Only then come the flag pairs, whose number is not coded but follows from the
            // previous set.
            w.flag(true);
            w.ue(0);
            for (auto f : r.flags) {
                w.flag(f.first);
                if (!f.first)
                    w.flag(f.second);
            }
        } else {
            w.ue(r.neg);
            w.ue(r.pos);
            // Negative and positive pictures have the same layout, a distance less one and a used
            // flag, so one loop writes both groups.
            for (uint32_t k = 0; k < r.neg + r.pos; k++) {
                w.ue(k);
                w.flag(k % 2 == 0);
            }
        }
    }
    w.flag(s.long_term > 0);
    if (s.long_term) {
        w.ue(s.long_term);
        for (uint32_t i = 0; i < s.long_term; i++) {
            // A fixed-width field, not Exp-Golomb: its width is the order count length coded much
            // earlier, 4 + 4 = 8 bits by default.
            w.u(s.log2_poc_m4 + 4, i + 1);
            w.flag(true);
        }
    }
    w.flag(true);
    w.flag(true);
    w.flag(s.vui);
    if (s.vui) {
        w.flag(true);
        w.u(8, 255);
        w.u(16, 16);
        w.u(16, 11);
        w.flag(true);
        w.flag(true);
        w.flag(true);
        w.u(3, 5);
        w.flag(true);
        w.flag(true);
        w.u(8, 9);
        w.u(8, 16);
        w.u(8, 9);
        w.flag(true);
        w.ue(0);
        w.ue(2);
        w.flag(false);
        w.flag(false);
        w.flag(true);   // the three field flags
        w.flag(true);
        for (int i = 0; i < 4; i++)
            w.ue(i);   // default display window
        w.flag(true);
        w.u(32, 1001);
        w.u(32, 60000);
        w.flag(true);
        w.ue(0);        // poc proportional to timing
        w.flag(true);   // HRD
        w.flag(true);
        w.flag(true);   // NAL and VCL
        // Setting this flag adds the four fields directly below and the third scale value, and
        // later two more numbers in each CPB entry.
        w.flag(true);   // sub-picture parameters
        w.u(8, 23);
        w.u(5, 4);
        w.flag(true);
        w.u(5, 4);
        w.u(4, 1);
        w.u(4, 2);
        w.u(4, 3);
        w.u(5, 23);
        w.u(5, 23);
        w.u(5, 23);
        for (uint32_t i = 0; i <= s.sub_layers_m1; i++) {
            // The first sub-layer has a fixed picture rate and the others do not, so a case with
            // several sub-layers covers both layouts.
            bool fixed = i == 0;
            w.flag(fixed);
            uint32_t cpb = 1;
            if (fixed) {
                w.ue(0);   // elemental duration; low delay not coded
                // The count is coded less one: with cpb at 1 this writes 1, and the line below
                // raises cpb to the two entries that are then written.
                w.ue(cpb - 1 + 1);
                cpb = 2;
            } else {
                w.flag(false);   // not fixed within the CVS
                w.flag(true);    // low delay: one CPB, count not coded
            }
            for (int hrd = 0; hrd < 2; hrd++)
                for (uint32_t k = 0; k < cpb; k++) {
                    // Bit rate and CPB size, then the same two for sub-pictures, which are present
                    // only because the sub-picture flag was set, and the constant rate flag.
                    w.ue(300 + k);
                    w.ue(600 + k);
                    w.ue(30);
                    w.ue(60);
                    w.flag(true);
                }
        }
        w.flag(true);   // bitstream restriction
        w.flag(true);
        w.flag(true);
        w.flag(false);
        w.ue(7);        // min_spatial_segmentation_idc
        w.ue(2);
        w.ue(1);
        w.ue(15);
        w.ue(15);
    }
    w.flag(s.range_ext);
    // The first flag selects the range extension, the next 7 bits leave the other extensions off,
    // and 0x155 sets its nine flags alternately to 1 and 0.
    if (s.range_ext) {
        w.flag(true);
        w.u(7, 0);
        w.u(9, 0x155);
    }
    *stop_bits = w.bits + 1;
    return w.finish();
}

std::vector<HevcSps> hevc_cases()
{
    std::vector<HevcSps> v;
    v.push_back(HevcSps{.name = "plain"});
    {
        // Combines the optional parts, so that a misread in one shows up in all that follow. The
        // first lower sub-layer has profile and level, the second only a level, and the ordering
        // triple is coded for the top layer alone.
        HevcSps s{.name = "everything"};
        s.sub_layers_m1 = 2;
        s.sub_present = {{true, true}, {false, true}};
        s.ordering_all = false;
        s.conf = {0, 3, 0, 3};
        s.scaling_data = true;
        s.pcm = true;
        s.rps = {
            Rps{.neg = 2, .pos = 1, .expect_pocs = 3},
            // predicted from the 3 POCs before: 4 flag pairs, 3 of them kept
            Rps{.inter = true, .flags = {{true, false}, {false, true}, {false, false}, {true, false}},
                .expect_pocs = 3},
            Rps{.inter = true, .flags = {{false, false}, {false, false}, {false, false}, {true, true}},
                .expect_pocs = 1},
            Rps{.inter = false, .neg = 4, .pos = 0, .expect_pocs = 4},
        };
        s.long_term = 2;
        s.vui = true;
        v.push_back(s);
    }
    {
        // Here 4:4:4 adds the separate plane flag near the start, and the extension adds bits at
        // the very end, after an absent VUI.
        HevcSps s{.name = "main10_444_range_extension"};
        s.chroma = 3;
        s.bd_luma = s.bd_chroma = 2;
        s.range_ext = true;
        v.push_back(s);
    }
    {
        // 64 sets are the limit. The stream holds no 65 sets, so the count must be checked as soon
        // as it is read, or the result would depend on the unrelated bits that follow.
        HevcSps s{.name = "too_many_rps"};
        s.num_rps_coded = 65;
        s.rc = SPS_ERR_RANGE;
        v.push_back(s);
    }
    {
        // 13 + 4 = 17 bits, one more than the 16 allowed.
        HevcSps s{.name = "poc_lsb_too_long"};
        s.log2_poc_m4 = 13;
        s.rc = SPS_ERR_RANGE;
        v.push_back(s);
    }
    {
        HevcSps s{.name = "chroma_format_4"};
        s.chroma = 4;
        s.rc = SPS_ERR_RANGE;
        v.push_back(s);
    }
    {
        // A set may refer to at most 16 pictures. The 17 entries are all coded, so the range check
        // and not the end of the data must stop the parse.
        HevcSps s{.name = "rps_with_17_pictures"};
        s.rps = {Rps{.neg = 17, .pos = 0}};
        s.rc = SPS_ERR_RANGE;
        v.push_back(s);
    }
    return v;
}

// Test names and failure messages show the case by its name.
void PrintTo(const HevcSps &c, std::ostream *os) { *os << c.name; }

class HevcSpsTest : public ::testing::TestWithParam<HevcSps> {};

// The same three stages as for H.264, with the picture set counts and the HRD walk as the parts
// most likely to lose the position.
TEST_P(HevcSpsTest, ParsesEveryFieldAndRefusesEveryCut)
{
    const HevcSps &s = GetParam();
    uint64_t stop_bits = 0;
    Bytes rbsp = build_hevc(s, &stop_bits);
    {
        ExactBuf b(rbsp);
        BitReader r;
        bitreader_init(b.p, b.n, &r);
        HevcSpsInfo info{};
        info.reader = &r;
        ASSERT_EQ(hevc_parse_sps(&info), s.rc);
        if (s.rc != 0)
            return;
        EXPECT_EQ(info.reader, &r);
        // The coded size is expected here, not the cropped one: the case with a conformance window
        // still gives 320 by 240, and the window is reported in its own members.
        EXPECT_EQ(info.pic_width_in_luma_samples, s.width);
        EXPECT_EQ(info.pic_height_in_luma_samples, s.height);
        EXPECT_EQ(info.chroma_format_idc, s.chroma);
        EXPECT_EQ(info.bit_depth_luma_minus8, s.bd_luma);
        EXPECT_EQ(info.bit_depth_chroma_minus8, s.bd_chroma);
        EXPECT_EQ(info.sps_max_sub_layers_minus1, s.sub_layers_m1);
        EXPECT_EQ(info.general_profile_idc, 1u);
        EXPECT_EQ(info.general_profile_compatibility_flags, 0x60000000u);
        EXPECT_EQ(info.general_constraint_indicator_flags, 0x900000000000ull);
        EXPECT_EQ(info.general_level_idc, 93u);
        // This value lies near the end of the VUI, behind timing and HRD, so 7 comes out only if
        // everything before it was skipped by the right number of bits. Without a VUI it stays 0.
        EXPECT_EQ(info.min_spatial_segmentation_idc, s.vui ? 7u : 0u);
        if (!s.conf.empty()) {
            EXPECT_EQ(info.conf_win_right_offset, s.conf[1]);
            EXPECT_EQ(info.conf_win_bottom_offset, s.conf[3]);
        }
        // Stops the test on a wrong count, since the loop after it compares the sets one by one.
        ASSERT_EQ(info.num_short_term_ref_pic_sets, s.rps.size());
        for (size_t i = 0; i < s.rps.size(); i++)
            EXPECT_EQ(info.num_delta_pocs[i], s.rps[i].expect_pocs) << "set " << i;
        EXPECT_EQ(8ull * b.n - bitreader_bits_left(&r), stop_bits);
    }
    Bytes nal = mtest::escape_rbsp(rbsp);
    HevcSpsInfo from_nal{};
    ASSERT_EQ(hevc_parse_sps_nal(nal.data(), (uint32_t)nal.size(), &from_nal), 0);
    EXPECT_EQ(from_nal.pic_width_in_luma_samples, s.width);

    // A cut at 1 leaves half of the two-byte header, which has to count as truncated like all the
    // later cuts.
    for (uint32_t cut = 1; cut < rbsp.size(); cut++) {
        SCOPED_TRACE(testing::Message() << "cut to " << cut << " of " << rbsp.size());
        ExactBuf b(rbsp.data(), cut);
        BitReader r;
        bitreader_init(b.p, b.n, &r);
        HevcSpsInfo info{};
        info.reader = &r;
        ASSERT_EQ(hevc_parse_sps(&info), SPS_ERR_TRUNCATED);
        EXPECT_EQ(info.pic_width_in_luma_samples, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HevcSpsTest, ::testing::ValuesIn(hevc_cases()),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(HevcSps, WrongTypeAndNoData)
{
    // 0x44 >> 1 is 34, a picture parameter set.
    const uint8_t pps[] = {0x44, 0x01, 0xC1, 0x72};
    BitReader r;
    bitreader_init(pps, sizeof(pps), &r);
    HevcSpsInfo info{};
    info.reader = &r;
    EXPECT_EQ(hevc_parse_sps(&info), SPS_ERR_NOT_SPS);
    // A null pointer with a length other than 0 must end as no data and not be read.
    bitreader_init(nullptr, 4, &r);
    EXPECT_EQ(hevc_parse_sps(&info), SPS_ERR_NO_DATA);
    // The type is already visible in this byte and is that of an SPS, but the header needs a
    // second one, so the answer is truncated and not wrong type.
    const uint8_t one[] = {0x42};
    bitreader_init(one, 1, &r);
    EXPECT_EQ(hevc_parse_sps(&info), SPS_ERR_TRUNCATED);
}

// ------------------------------------------------------------ NAL lists

// Start code (3 or 4 bytes) and NAL bytes, one after the other.
Bytes annexb(const std::vector<std::pair<int, Bytes>> &nals)
{
    // Only the value 4 adds the extra zero in front; the other numbers used give the three-byte
    // form. The NAL bytes are copied unescaped, so they must not contain a start code themselves.
    Bytes out;
    for (const auto &[sc, nal] : nals) {
        if (sc == 4)
            out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

// The list and queue tests look only at the header byte and the start codes, so these units need
// not be complete. Each ends in a byte other than 0, which keeps its end distinct from the zeros
// of a following start code. The low five bits give the types 7, 8, 6, 5, 1 and 9.
const Bytes SPS264 = {0x67, 0x64, 0x00, 0x1F, 0xAC};
const Bytes PPS264 = {0x68, 0xEB, 0xE3, 0xCB};
const Bytes SEI264 = {0x06, 0x05, 0x01, 0x80};
const Bytes IDR264 = {0x65, 0x88, 0x84, 0x00, 0x21};
const Bytes SLICE264 = {0x41, 0x9A, 0x22};
const Bytes AUD264 = {0x09, 0xF0};

struct NalList {
    int rc;
    std::vector<uint32_t> offsets, lengths;
    std::vector<int> types;
};

// Copies the C arrays into vectors for comparison. n starts at -1, so if the splitter fails
// without setting it the vectors stay empty. The arrays have NAL_LIST_MAX elements, the room the
// splitter is expected to keep to.
NalList list264(const Bytes &au, int all)
{
    ExactBuf b(au);
    uint32_t off[NAL_LIST_MAX], len[NAL_LIST_MAX];
    int types[NAL_LIST_MAX], n = -1;
    NalList l;
    l.rc = h264_split_nal_units(b.p, b.n, all, off, len, types, &n);
    for (int i = 0; i < n; i++) {
        l.offsets.push_back(off[i]);
        l.lengths.push_back(len[i]);
        l.types.push_back(types[i]);
    }
    return l;
}

// The HEVC twin of list264, with the same arrays and the same meaning of all.
NalList list265(const Bytes &au, int all)
{
    ExactBuf b(au);
    uint32_t off[NAL_LIST_MAX], len[NAL_LIST_MAX];
    int types[NAL_LIST_MAX], n = -1;
    NalList l;
    l.rc = hevc_split_nal_units(b.p, b.n, all, off, len, types, &n);
    for (int i = 0; i < n; i++) {
        l.offsets.push_back(off[i]);
        l.lengths.push_back(len[i]);
        l.types.push_back(types[i]);
    }
    return l;
}

TEST(NalList, H264AccessUnit)
{
    // Offsets add up from start codes and lengths: 4, then 4 + 5 + 4 = 13, then 13 + 4 + 3 = 20,
    // then 20 + 4 + 3 = 27.
    Bytes au = annexb({{4, SPS264}, {4, PPS264}, {3, SEI264}, {3, IDR264}});
    NalList p = list264(au, 0);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.offsets, (std::vector<uint32_t>{4, 13, 20}));
    EXPECT_EQ(p.lengths, (std::vector<uint32_t>{5, 4, 4}));   // no start code, no fourth zero
    EXPECT_EQ(p.types, (std::vector<int>{7, 8, 6}));

    // With all set the slice is listed too; without it the scan ended there and gave only the
    // units before it.
    NalList a = list264(au, 1);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.offsets, (std::vector<uint32_t>{4, 13, 20, 27}));
    EXPECT_EQ(a.lengths, (std::vector<uint32_t>{5, 4, 4, 5}));
    EXPECT_EQ(a.types, (std::vector<int>{7, 8, 6, 5}));

    NalList s = list264(annexb({{3, AUD264}, {3, SLICE264}, {3, SLICE264}}), 1);
    ASSERT_EQ(s.rc, 0);
    // The delimiter is reported as 31 and not as 9, the type in its header byte, while the slices
    // keep their own type 1.
    EXPECT_EQ(s.types, (std::vector<int>{31, 1, 1}));
}

TEST(NalList, Limits)
{
    // Eight entries fill the list. One more must be refused as a whole with -1 and not cut off
    // quietly, but only if it is a unit that would be listed.
    std::vector<std::pair<int, Bytes>> nals;
    for (int i = 0; i < 8; i++)
        nals.push_back({3, SEI264});
    NalList eight = list264(annexb(nals), 0);
    EXPECT_EQ(eight.rc, 0);
    EXPECT_EQ(eight.types.size(), 8u);
    nals.push_back({3, PPS264});
    EXPECT_EQ(list264(annexb(nals), 0).rc, -1);   // a ninth entry
    // Eight parameter sets and then the slice, which is not listed.
    nals.back() = {3, IDR264};
    EXPECT_EQ(list264(annexb(nals), 0).rc, 0);
    // Data without a start code is an error and not an empty list, and so is an empty buffer.
    EXPECT_EQ(list264(Bytes{1, 2, 3, 4, 5}, 1).rc, -1);
    EXPECT_EQ(list264(Bytes{}, 1).rc, -1);
}

// The type is the first byte shifted right by one: 32, 33, 34, 39 and 40 for the parameter sets
// and SEI, 19, 20 and 21 for the key pictures, and 1, 0 and 8 for the last three.
const Bytes VPS265 = {0x40, 0x01, 0x0C, 0x01};
const Bytes SPS265 = {0x42, 0x01, 0x01, 0x01};
const Bytes PPS265 = {0x44, 0x01, 0xC1, 0x72};
const Bytes SEI265 = {0x4E, 0x01, 0x05, 0x10};
const Bytes SUFFIX_SEI265 = {0x50, 0x01, 0x84, 0x31};
const Bytes IDR_W_RADL = {0x26, 0x01, 0xAF, 0x09};
const Bytes IDR_N_LP = {0x28, 0x01, 0xAF, 0x0E};
const Bytes CRA = {0x2A, 0x01, 0xAC, 0x10};
const Bytes TRAIL_R = {0x02, 0x01, 0xD0, 0x09};
const Bytes TRAIL_N = {0x00, 0x01, 0xE0, 0x08};
const Bytes RASL_N = {0x10, 0x01, 0xE0, 0x04};

TEST(NalList, HevcAccessUnit)
{
    Bytes au = annexb({{4, VPS265}, {4, SPS265}, {4, PPS265}, {4, SEI265}, {4, IDR_W_RADL}, {3, SUFFIX_SEI265}});
    NalList p = list265(au, 0);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.types, (std::vector<int>{32, 33, 34, 39}));
    EXPECT_EQ(p.offsets, (std::vector<uint32_t>{4, 12, 20, 28}));
    EXPECT_EQ(p.lengths, (std::vector<uint32_t>{4, 4, 4, 4}));
    NalList a = list265(au, 1);
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.types, (std::vector<int>{32, 33, 34, 39, 19}));   // the suffix SEI is not listed

}

// Every key picture (BLA, IDR with or without leading pictures, CRA) ends the
// parameter scan and is listed; other pictures are passed over.
TEST(NalList, HevcKeyPicturesOfEveryType)
{
    const Bytes RADL_R = {0x0E, 0x01, 0xE0, 0x04};
    struct Case {
        const char *name;
        Bytes picture;
        int type;   // listed with `all`, -1 when passed over
    } cases[] = {
        {"BLA_W_LP", {0x20, 0x01, 0xAF, 0x01}, 16}, {"BLA_W_RADL", {0x22, 0x01, 0xAF, 0x02}, 17},
        {"BLA_N_LP", {0x24, 0x01, 0xAF, 0x03}, 18}, {"IDR_W_RADL", IDR_W_RADL, 19},
        {"IDR_N_LP", IDR_N_LP, 20},                 {"CRA", CRA, 21},
        {"RADL_R", RADL_R, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // For the row that is passed over this asks about type -1, so a negative type must give 0
        // as well.
        EXPECT_EQ(hevc_nal_is_key(c.type), c.type >= 0 ? 1 : 0);
        // The next access unit's parameter sets follow in the same buffer.
        Bytes au = annexb({{4, VPS265}, {4, SPS265}, {4, PPS265}, {4, c.picture}, {4, VPS265}, {4, SPS265}});
        NalList p = list265(au, 0);
        ASSERT_EQ(p.rc, 0);
        std::vector<int> params = {32, 33, 34};
        if (c.type < 0)
            params.insert(params.end(), {32, 33});   // not a stop: the scan goes on
        EXPECT_EQ(p.types, params);
        NalList a = list265(au, 1);
        ASSERT_EQ(a.rc, 0);
        std::vector<int> all = {32, 33, 34};
        if (c.type >= 0)
            all.push_back(c.type);
        // With all set a key picture is listed but does not end the scan, so the following VPS and
        // SPS appear in both kinds of row.
        all.insert(all.end(), {32, 33});
        EXPECT_EQ(a.types, all);
    }
    // Types outside 16..21 are no key pictures, the reserved IRAP types included.
    for (int t = 0; t < 64; t++)
        EXPECT_EQ(hevc_nal_is_key(t), t >= 16 && t <= 21 ? 1 : 0) << t;
}

// ------------------------------------------------------ frame-queue helpers

struct Queue {
    // Ties init and deinit of a queue to a scope, so an ASSERT that leaves the test early still
    // releases it. A size of 0 selects the record-only mode used further down.
    explicit Queue(uint32_t size = 4096) { framebuf_init(nullptr, size, &q); }
    ~Queue() { framebuf_deinit(1, &q); }
    FrameQueue q;
};

TEST(FrameNal, FirstNalKind)
{
    // offset is where the NAL header stands inside the head entry. length stops before the next
    // start code, leaving out the fourth zero: 5 for the SPS although a zero byte follows it. For
    // a codec without NAL units the kind is OTHER, yet position and length are still filled in.
    struct Case {
        const char *name;
        int codec;
        Bytes data;
        int kind;
        uint32_t offset, length;
    } cases[] = {
        {"sps_trailing_zeros", NAL_CODEC_H264, annexb({{4, SPS264}, {4, PPS264}}), NAL_KIND_SPS, 4, 5},
        {"pps", NAL_CODEC_H264, annexb({{3, PPS264}}), NAL_KIND_PPS, 3, 4},
        {"aud", NAL_CODEC_H264, annexb({{3, AUD264}, {3, IDR264}}), NAL_KIND_AUD, 3, 2},
        {"sei", NAL_CODEC_H264, annexb({{3, SEI264}}), NAL_KIND_SEI, 3, 4},
        {"slice", NAL_CODEC_H264, annexb({{3, IDR264}}), NAL_KIND_OTHER, 3, 5},
        {"vps", NAL_CODEC_H265, annexb({{4, VPS265}, {4, SPS265}}), NAL_KIND_VPS, 4, 4},
        {"hevc_sps", NAL_CODEC_H265, annexb({{4, SPS265}}), NAL_KIND_SPS, 4, 4},
        {"hevc_pps", NAL_CODEC_H265, annexb({{4, PPS265}}), NAL_KIND_PPS, 4, 4},
        {"hevc_suffix_sei", NAL_CODEC_H265, annexb({{3, SUFFIX_SEI265}}), NAL_KIND_SEI, 3, 4},
        {"hevc_slice", NAL_CODEC_H265, annexb({{3, CRA}}), NAL_KIND_OTHER, 3, 4},
        {"other_codec", NAL_CODEC_AAC, annexb({{3, SPS264}}), NAL_KIND_OTHER, 3, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Queue q;
        ASSERT_EQ(framebuf_push(c.data.data(), (uint32_t)c.data.size(), &q.q), 0);
        const uint8_t *d = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(frame_get_nal_type(&d, &n, c.codec, &q.q), c.kind);
        EXPECT_EQ(d, framebuf_head_data(&q.q) + c.offset);
        EXPECT_EQ(n, c.length);
    }
    Queue empty;
    // Both outputs start with values that are not empty, so the checks below prove that an empty
    // queue clears them.
    const uint8_t *d = reinterpret_cast<const uint8_t *>(1);
    uint32_t n = 9;
    EXPECT_EQ(frame_get_nal_type(&d, &n, NAL_CODEC_H264, &empty.q), NAL_KIND_OTHER);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(FrameNal, KeyFrames)
{
    // 0x05 is an IDR slice with a reference value of 0. It does not make a key frame and does not
    // end the search either: the unit after it decides, as the two cases that use it show.
    const Bytes idr_no_ref = {0x05, 0x88, 0x80};
    struct Case {
        const char *name;
        int codec;
        Bytes data;
        int key;
    } cases[] = {
        {"h264_idr", NAL_CODEC_H264, annexb({{4, SPS264}, {4, PPS264}, {3, IDR264}}), 1},
        {"h264_p", NAL_CODEC_H264, annexb({{3, SEI264}, {3, SLICE264}}), 0},
        {"h264_idr_without_ref_then_slice", NAL_CODEC_H264, annexb({{3, idr_no_ref}, {3, SLICE264}}), 0},
        {"h264_idr_without_ref_then_idr", NAL_CODEC_H264, annexb({{3, idr_no_ref}, {3, IDR264}}), 1},
        {"h264_parameters_only", NAL_CODEC_H264, annexb({{4, SPS264}, {4, PPS264}}), 0},
        {"hevc_idr_w_radl", NAL_CODEC_H265, annexb({{4, VPS265}, {4, SPS265}, {4, PPS265}, {4, IDR_W_RADL}}), 1},
        {"hevc_idr_n_lp", NAL_CODEC_H265, annexb({{4, VPS265}, {4, SEI265}, {4, IDR_N_LP}}), 1},
        {"hevc_cra", NAL_CODEC_H265, annexb({{4, SEI265}, {4, CRA}}), 1},
        {"hevc_trail_r", NAL_CODEC_H265, annexb({{4, TRAIL_R}, {4, IDR_N_LP}}), 0},
        {"hevc_trail_n", NAL_CODEC_H265, annexb({{4, TRAIL_N}}), 0},
        {"hevc_rasl", NAL_CODEC_H265, annexb({{4, RASL_N}}), 0},
        {"other_codec", NAL_CODEC_AAC, annexb({{3, IDR264}}), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Queue q;
        ASSERT_EQ(framebuf_push(c.data.data(), (uint32_t)c.data.size(), &q.q), 0);
        // The function takes a slot and not a position counted from the head, so the slot of the
        // entry just pushed is looked up.
        uint32_t slot = framebuf_last_index(&q.q);
        EXPECT_EQ(frame_is_keyframe(slot, (uint32_t)c.data.size(), c.codec, &q.q), c.key);
    }
    // Only the first `length` bytes count; a slot without an entry is no key frame.
    Queue q;
    // SPS and PPS with their start codes take 9 + 8 = 17 bytes and the IDR header is at offset 20.
    // A length of 17 therefore hides the slice, while 22 includes its header and one more byte.
    Bytes au = annexb({{4, SPS264}, {4, PPS264}, {3, IDR264}});
    ASSERT_EQ(framebuf_push(au.data(), (uint32_t)au.size(), &q.q), 0);
    EXPECT_EQ(frame_is_keyframe(0, 17, NAL_CODEC_H264, &q.q), 0);
    EXPECT_EQ(frame_is_keyframe(0, 22, NAL_CODEC_H264, &q.q), 1);
    EXPECT_EQ(frame_is_keyframe(1, (uint32_t)au.size(), NAL_CODEC_H264, &q.q), 0);
}

// Returns the bytes of the i-th entry counted from the head. The records form a ring, so the slot
// wraps at FRAMEBUF_SLOTS. It does not check i against the count.
std::string entry(const FrameQueue *q, uint32_t i)
{
    uint32_t slot = (q->head + i) % FRAMEBUF_SLOTS;
    const uint8_t *d = framebuf_entry_data(q, slot);
    return std::string(reinterpret_cast<const char *>(d), framebuf_entry_size(q, slot));
}

std::string str(const Bytes &b) { return std::string(b.begin(), b.end()); }

TEST(FrameNal, SplitAccessUnitMode1)
{
    // Leading parameter units are split off until the first slice, and what is left stays
    // together, as do both IDR slices of the first case. An SEI after a slice is not split off,
    // and neither is the last unit when no start code follows it, hence 1 for two parameter sets.
    struct Case {
        const char *name;
        int codec;
        std::vector<std::pair<int, Bytes>> nals;
        size_t params;   // leading NAL units that get their own entries
    } cases[] = {
        {"h264", NAL_CODEC_H264, {{4, SPS264}, {4, PPS264}, {3, SEI264}, {3, IDR264}, {3, IDR264}}, 3},
        {"h264_slice_first", NAL_CODEC_H264, {{3, SLICE264}, {3, SEI264}}, 0},
        {"hevc", NAL_CODEC_H265, {{4, VPS265}, {4, SPS265}, {4, PPS265}, {4, SEI265}, {4, IDR_N_LP}}, 4},
        {"hevc_parameters_only", NAL_CODEC_H265, {{4, VPS265}, {4, SPS265}}, 1},
    };
    for (uint32_t size : {4096u, 0u}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (size ? " copy" : " record-only"));
            Queue q(size);
            Bytes au = annexb(c.nals);
            ASSERT_EQ(framebuf_push(au.data(), (uint32_t)au.size(), &q.q), 0);
            // The record set on the whole access unit must reach all the pieces: the loop at the
            // end expects the same times and value in each closed entry.
            FrameRecord rec{.size = (uint32_t)au.size(), .flags = 0, .time1 = 9000, .time2 = 6000, .value = 77};
            ASSERT_EQ(framebuf_set_last_info(&rec, &q.q), 0);
            ASSERT_EQ(nal_split_access_unit(1, (uint32_t)au.size(), c.codec, &q.q), 0);
            // One entry per parameter unit, one for the rest and the open entry behind them.
            ASSERT_EQ(framebuf_count(&q.q), c.params + 2);   // and the open entry
            std::string rest = str(au);
            for (size_t i = 0; i < c.params; i++) {
                // Each parameter entry holds its start code and NAL; a fourth
                // zero byte belongs to the next start code.
                Bytes one = annexb({c.nals[i]});
                EXPECT_EQ(entry(&q.q, (uint32_t)i), str(one)) << "entry " << i;
                rest = rest.substr(one.size());
            }
            EXPECT_EQ(entry(&q.q, (uint32_t)c.params), rest);
            EXPECT_EQ(entry(&q.q, (uint32_t)c.params + 1), "");
            // Kind 1 marks a parameter entry and 0 the remainder. The open entry is left out, as
            // it has no record to compare yet.
            for (size_t i = 0; i <= c.params; i++) {
                const FrameRecord &r = q.q.rec[(q.q.head + i) % FRAMEBUF_SLOTS];
                EXPECT_EQ(frameinfo_get_kind(&r), i < c.params ? 1u : 0u);
                EXPECT_EQ(r.time1, 9000);
                EXPECT_EQ(r.time2, 6000);
                EXPECT_EQ(r.value, 77);
            }
        }
    }
}

TEST(FrameNal, SplitAccessUnitOtherModes)
{
    Bytes au = annexb({{4, SPS264}, {4, PPS264}, {3, IDR264}});
    {
        // Mode 2 drops what stands before the slice: the first entry then begins at the three-byte
        // start code of the IDR.
        Queue q;
        ASSERT_EQ(framebuf_push(au.data(), (uint32_t)au.size(), &q.q), 0);
        ASSERT_EQ(nal_split_access_unit(2, (uint32_t)au.size(), NAL_CODEC_H264, &q.q), 0);
        ASSERT_EQ(framebuf_count(&q.q), 2u);
        EXPECT_EQ(entry(&q.q, 0), str(annexb({{3, IDR264}})));
    }
    {
        // No slice: closed as it is.
        Bytes params = annexb({{4, SPS264}, {4, PPS264}});
        Queue q;
        ASSERT_EQ(framebuf_push(params.data(), (uint32_t)params.size(), &q.q), 0);
        ASSERT_EQ(nal_split_access_unit(2, (uint32_t)params.size(), NAL_CODEC_H264, &q.q), 0);
        EXPECT_EQ(entry(&q.q, 0), str(params));
    }
    {
        // Mode 2 with H.265 and the unknown mode 3 return 0 but leave the queue alone, so a return
        // of 0 does not mean that an entry was closed. Mode 0 closes the entry at the given
        // length; 9 bytes are the SPS with its start code.
        Queue q;
        ASSERT_EQ(framebuf_push(au.data(), (uint32_t)au.size(), &q.q), 0);
        EXPECT_EQ(nal_split_access_unit(2, (uint32_t)au.size(), NAL_CODEC_H265, &q.q), 0);
        EXPECT_EQ(framebuf_count(&q.q), 1u);   // H.264 only
        EXPECT_EQ(nal_split_access_unit(3, 5, NAL_CODEC_H264, &q.q), 0);
        EXPECT_EQ(framebuf_count(&q.q), 1u);
        ASSERT_EQ(nal_split_access_unit(0, 9, NAL_CODEC_H264, &q.q), 0);
        ASSERT_EQ(framebuf_count(&q.q), 2u);
        EXPECT_EQ(entry(&q.q, 0), str(au).substr(0, 9));
    }
    {
        // For a codec without NAL units mode 1 closes the entry whole, with kind 0.
        Queue q;
        ASSERT_EQ(framebuf_push(au.data(), (uint32_t)au.size(), &q.q), 0);
        ASSERT_EQ(nal_split_access_unit(1, (uint32_t)au.size(), NAL_CODEC_AAC, &q.q), 0);
        ASSERT_EQ(framebuf_count(&q.q), 2u);
        EXPECT_EQ(frameinfo_get_kind(framebuf_head_entry(&q.q)), 0u);
    }
    {
        // Splitting stops, with an error, when the queue runs out of slots.
        Queue q;
        // The 16 small entries plus the four that this unit needs would make 20. The split stops
        // at 19 with SPS and PPS already separated, so an error leaves the queue partly changed
        // and is not undone.
        for (int i = 0; i < 16; i++)
            ASSERT_EQ(framebuf_push("x", 1, &q.q), 0);
        ASSERT_EQ(framebuf_push(au.data(), (uint32_t)au.size(), &q.q), 0);
        EXPECT_EQ(nal_split_access_unit(1, (uint32_t)au.size(), NAL_CODEC_H264, &q.q), -1);
        EXPECT_EQ(framebuf_count(&q.q), 19u);
        // With nothing pushed there is no entry to split, which is an error as well.
        Queue none;
        EXPECT_EQ(nal_split_access_unit(1, 1, NAL_CODEC_H264, &none.q), -1);
    }
}

// --------------------------------------------------------------- ADTS

Bytes adts(uint32_t len, uint32_t index, uint32_t raw_blocks, uint8_t fill)
{
    // Writes the seven header bytes over the filler, so len must be at least 7, and it has to fit
    // 13 bits. It counts the header too.
    Bytes f(len, fill);
    f[0] = 0xFF;
    f[1] = 0xF1;
    f[2] = (uint8_t)((1 << 6) | (index << 2));
    // The length is spread over three bytes: two bits here, eight in the next and three at the top
    // of the one after. For 30 they are 0, 3 and 6, and f[5] becomes 0xC0 | 0x1F = 0xDF.
    f[3] = (uint8_t)((2 << 6) | ((len >> 11) & 3));
    f[4] = (uint8_t)(len >> 3);
    f[5] = (uint8_t)(((len & 7) << 5) | 0x1F);
    // The low two bits hold the number of raw blocks less one, so 1 means two blocks and 2048
    // samples.
    f[6] = (uint8_t)(0xFC | raw_blocks);
    return f;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(Adts, SplitsFramesAndTimesThem)
{
    // times are in 90 kHz ticks, rounded down: 1024 * 90000 / 48000 is 1920. Each entry starts
    // where the one before it ends. If a header cannot be used, all the remaining bytes form one
    // last entry, as with 30 + 25 = 55 after the reserved index.
    struct Case {
        const char *name;
        int codec;
        Bytes data;
        std::vector<uint32_t> sizes;   // closed entries
        std::vector<int64_t> times;
    } cases[] = {
        {"three_frames", NAL_CODEC_AAC, cat({adts(20, 4, 0, 1), adts(30, 4, 1, 2), adts(25, 3, 0, 3)}),
         {20, 30, 25},
         // 1024 samples at 44100 Hz are 2089 ticks, 2048 are 4179
         {1000, 1000 + 2089, 1000 + 2089 + 4179}},
        {"trailing_bytes", NAL_CODEC_AAC, cat({adts(20, 3, 0, 1), Bytes(5, 9)}), {20, 5}, {1000, 1000 + 1920}},
        {"reserved_index_ends_splitting", NAL_CODEC_AAC, cat({adts(20, 4, 0, 1), adts(30, 13, 0, 2), adts(25, 3, 0, 3)}),
         {20, 55}, {1000, 1000 + 2089}},
        {"zero_frame_length", NAL_CODEC_AAC, cat({adts(20, 4, 0, 1)}), {20}, {1000}},
        {"frame_longer_than_data", NAL_CODEC_AAC, adts(40, 4, 0, 1), {30}, {1000}},
        {"not_adts", NAL_CODEC_AAC, Bytes(30, 0x55), {30}, {1000}},
        {"other_codec", NAL_CODEC_H264, cat({adts(20, 4, 0, 1), adts(30, 4, 0, 2)}), {50}, {1000}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data = c.data;
        // Clears all 13 length bits and leaves the neighbouring fields alone. A frame that claims
        // 0 bytes would never move the position forward, so the splitter has to stop there and
        // close the entry as it is.
        if (std::string(c.name) == "zero_frame_length") {
            data[3] &= 0xFC;
            data[4] = 0;
            data[5] &= 0x1F;
        }
        // Only 30 bytes of the 40-byte frame are pushed, so its header claims more than the entry
        // holds.
        uint32_t length = std::string(c.name) == "frame_longer_than_data" ? 30 : (uint32_t)data.size();
        Queue q;
        ASSERT_EQ(framebuf_push(data.data(), length, &q.q), 0);
        FrameRecord rec{.size = length, .flags = 0, .time1 = 1000, .time2 = 1000, .value = 5};
        ASSERT_EQ(framebuf_set_last_info(&rec, &q.q), 0);
        ASSERT_EQ(aac_adts_split(length, c.codec, &q.q), 0);
        // The closed entries and the open one after them, which must be empty.
        ASSERT_EQ(framebuf_count(&q.q), c.sizes.size() + 1);
        uint32_t at = 0;
        for (size_t i = 0; i < c.sizes.size(); i++) {
            SCOPED_TRACE(testing::Message() << "entry " << i);
            EXPECT_EQ(entry(&q.q, (uint32_t)i), std::string(data.begin() + at, data.begin() + at + c.sizes[i]));
            at += c.sizes[i];
            const FrameRecord &r = q.q.rec[(q.q.head + i) % FRAMEBUF_SLOTS];
            EXPECT_EQ(r.time1, c.times[i]);
            EXPECT_EQ(r.time2, c.times[i]);
            // Entries after the first get a record of their own: the time moves on, but the value
            // 5 of the pushed record is not carried over.
            if (i > 0) {
                EXPECT_EQ(r.flags, 1u << 28);
                EXPECT_EQ(r.value, 0);
            }
        }
        EXPECT_EQ(entry(&q.q, (uint32_t)c.sizes.size()), "");
    }
}

TEST(Adts, SampleRates)
{
    // The index is a 4-bit field of the header and only 0 to 12 have a rate. 13 to 15 are
    // representable but give -1, and 16 checks a value outside the field.
    const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    for (uint32_t i = 0; i < 13; i++)
        EXPECT_EQ(aac_sample_rate_from_index(i), rates[i]);
    for (uint32_t i = 13; i < 17; i++)
        EXPECT_EQ(aac_sample_rate_from_index(i), -1);
}

}  // namespace
