// NAL parsing of real H.264 and H.265 streams made by ffmpeg (x264, x265),
// checked against what ffprobe and ffmpeg's header tracer read from them:
// access units (sizes, key frames, NAL types), parameter sets (picture size,
// profile, level, chroma format, bit depth, and the bit where the set ends),
// and every cut of the first access unit.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <set>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "media/media/bitreader.h"
#include "media/media/frame_queue.h"
#include "media/media/nal_parse.h"
#include "media_test_util.h"
#include "platform/hevc_nal.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct StreamCase {
    const char *name;
    int codec;
    // Width and height as ffmpeg's testsrc takes them. This is the visible size, which the encoder
    // may pad to whole blocks.
    const char *size;
    // Placed after the input and before the output file, where ffmpeg applies them to the encoder.
    std::vector<std::string> args;   // encoder options
};

// The rows differ in what they put into the parameter sets or the access units. 330x250 is no
// multiple of 16, so the coded picture is larger and the set must carry cropping. The short key
// intervals put several key frames into ten frames, and the slice rows put several NAL units into
// one picture.
std::vector<StreamCase> stream_cases()
{
    // x265 takes its settings as one string joined by colons, so the rows append to this one
    // instead of passing a second -x265-params.
    const std::string x265 = "log-level=error";
    return {
        // The plain command: testsrc's RGB gives 4:4:4 (High 4:4:4 Predictive, Rext).
        {"h264_testsrc_default", NAL_CODEC_H264, "320x240", {"-c:v", "libx264"}},
        {"h264_high", NAL_CODEC_H264, "320x240", {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "4"}},
        {"h264_baseline", NAL_CODEC_H264, "176x144",
         {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-profile:v", "baseline", "-g", "5"}},
        {"h264_cropped", NAL_CODEC_H264, "330x250", {"-pix_fmt", "yuv420p", "-c:v", "libx264"}},
        {"h264_interlaced", NAL_CODEC_H264, "320x240",
         {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-x264-params", "interlaced=1"}},
        {"h264_hrd", NAL_CODEC_H264, "320x240",
         {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-x264-params", "nal-hrd=vbr:vbv-maxrate=500:vbv-bufsize=500"}},
        {"h264_422", NAL_CODEC_H264, "320x240", {"-pix_fmt", "yuv422p", "-c:v", "libx264"}},
        {"h264_slices", NAL_CODEC_H264, "320x240",
         {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-x264-params", "slices=4", "-g", "3"}},
        {"hevc_testsrc_default", NAL_CODEC_H265, "320x240", {"-c:v", "libx265", "-x265-params", x265}},
        {"hevc_main", NAL_CODEC_H265, "320x240",
         {"-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params", x265 + ":keyint=4:open-gop=0"}},
        {"hevc_open_gop", NAL_CODEC_H265, "320x240",
         {"-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params", x265 + ":keyint=4"}},
        {"hevc_main10", NAL_CODEC_H265, "320x240", {"-pix_fmt", "yuv420p10le", "-c:v", "libx265", "-x265-params", x265}},
        {"hevc_cropped", NAL_CODEC_H265, "330x250", {"-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params", x265}},
        {"hevc_hrd", NAL_CODEC_H265, "320x240",
         {"-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params", x265 + ":hrd=1:vbv-maxrate=500:vbv-bufsize=500"}},
        {"hevc_temporal_layers", NAL_CODEC_H265, "320x240",
         {"-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params", x265 + ":temporal-layers=1"}},
        {"hevc_slices", NAL_CODEC_H265, "320x240",
         {"-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params", x265 + ":slices=3"}},
    };
}

// What ffprobe and the tracer report.
struct Probe {
    int width = 0, height = 0;
    std::string profile;
    std::vector<uint32_t> packet_sizes;
    // Runs parallel to packet_sizes and packet_nal_types: index i is the same packet in all three.
    std::vector<bool> key;
    std::vector<std::vector<int>> packet_nal_types;   // per packet, from the tracer
    std::map<std::string, int64_t> sps;                // first SPS: field -> value
    // Stays -1 when the trace shows no complete SPS, which make_stream then treats as a failure.
    int64_t stop_bit = -1;                              // position of rbsp_stop_one_bit
};

// Returns the rest of the line behind key, or an empty string when the line does not begin with
// it.
std::string after(const std::string &line, const std::string &key)
{
    return line.compare(0, key.size(), key) == 0 ? line.substr(key.size()) : std::string();
}

// The output is a flat list of key=value lines, with stream and packet entries mixed. Packet lines
// append, so their order gives the packet index, while stream lines set one value. Packets whose
// flags hold a K are key frames.
void parse_ffprobe(const std::string &out, Probe *p)
{
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("size=", 0) == 0)
            p->packet_sizes.push_back((uint32_t)std::stoul(after(line, "size=")));
        else if (line.rfind("flags=", 0) == 0)
            p->key.push_back(after(line, "flags=").find('K') != std::string::npos);
        else if (line.rfind("width=", 0) == 0)
            p->width = std::stoi(after(line, "width="));
        else if (line.rfind("height=", 0) == 0)
            p->height = std::stoi(after(line, "height="));
        else if (line.rfind("profile=", 0) == 0)
            p->profile = after(line, "profile=");
    }
}

// Lines of ffmpeg's trace_headers filter: "[trace_headers @ 0x..] <text>".
void parse_trace(const std::string &err, Probe *p)
{
    std::istringstream in(err);
    std::string line;
    int sps_state = 0;   // 0 before the first SPS, 1 inside it, 2 after it
    // Headers traced before the first "Packet: " line belong to no packet, so their NAL types are
    // not listed. An SPS among them still counts as the first one, since sps_state does not depend
    // on this flag.
    bool in_packet = false;
    while (std::getline(in, line)) {
        size_t tag = line.find("[trace_headers @ ");
        if (tag == std::string::npos)
            continue;
        size_t close = line.find("] ", tag);
        if (close == std::string::npos)
            continue;
        std::string text = line.substr(close + 2);
        if (text.rfind("Packet: ", 0) == 0) {
            in_packet = true;
            p->packet_nal_types.emplace_back();
            continue;
        }
        // Handled before the heading check below. This line does not start with a digit, so it
        // would otherwise be taken for a heading and end the SPS.
        if (text.rfind("nal_unit_type: ", 0) == 0) {
            if (in_packet)
                p->packet_nal_types.back().push_back(std::stoi(after(text, "nal_unit_type: ")));
            continue;
        }
        // Field lines begin with their bit position, headings with a letter. The first heading
        // after the SPS moves the state to 2, from which there is no way back, so a repeated SPS
        // later in the stream is ignored.
        bool field = !text.empty() && text[0] >= '0' && text[0] <= '9';
        if (!field) {
            if (text == "Sequence Parameter Set" && sps_state == 0)
                sps_state = 1;
            else if (sps_state == 1)
                sps_state = 2;
            continue;
        }
        if (sps_state != 1)
            continue;
        std::istringstream f(text);
        int64_t pos;
        std::string name;
        f >> pos >> name;
        // The value stands after the last " = " of the line; the position and the name are its
        // first two words.
        size_t eq = text.rfind(" = ");
        if (eq == std::string::npos)
            continue;
        int64_t value = std::stoll(text.substr(eq + 3));
        if (name == "rbsp_stop_one_bit")
            p->stop_bit = pos;
        // Some names occur more than once in a set, in loops for example. The first value is kept.
        if (!p->sps.count(name))
            p->sps[name] = value;
    }
}

// Turns ffprobe's profile name into the number the parameter set holds. A name not in the table
// gives -1, which fails the comparison instead of passing unnoticed. Both Baseline names share 66
// because they differ in a constraint flag, not in the number.
int profile_number(int codec, const std::string &name)
{
    static const std::map<std::string, int> h264 = {
        {"Baseline", 66}, {"Constrained Baseline", 66}, {"Main", 77}, {"Extended", 88}, {"High", 100},
        {"High 10", 110}, {"High 4:2:2", 122}, {"High 4:4:4 Predictive", 244},
    };
    static const std::map<std::string, int> hevc = {
        {"Main", 1}, {"Main 10", 2}, {"Main Still Picture", 3}, {"Rext", 4},
    };
    const auto &m = codec == NAL_CODEC_H264 ? h264 : hevc;
    auto it = m.find(name);
    return it == m.end() ? -1 : it->second;
}

struct Stream {
    Bytes data;
    Probe probe;
};

// Encodes ten frames, then reads the file twice: ffprobe gives sizes and flags, the header tracer
// the fields. The ASSERT macros only return from this function, so it is void and its callers wrap
// it in ASSERT_NO_FATAL_FAILURE to stop as well.
void make_stream(const StreamCase &c, const mtest::TempDir &dir, Stream *s)
{
    std::string file = dir.path + (c.codec == NAL_CODEC_H264 ? "/out.h264" : "/out.hevc");
    std::vector<std::string> gen = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    std::string("testsrc=size=") + c.size + ":rate=25", "-frames", "10"};
    gen.insert(gen.end(), c.args.begin(), c.args.end());
    gen.insert(gen.end(), {"-f", c.codec == NAL_CODEC_H264 ? "h264" : "hevc", file});
    auto g = mtest::run(gen, dir.path);
    ASSERT_EQ(g.status, 0) << g.err;
    s->data = mtest::read_file(file);
    ASSERT_FALSE(s->data.empty());

    auto probe = mtest::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "stream=width,height,profile:packet=size,flags", "-of", "default=noprint_wrappers=1", file},
                            dir.path);
    ASSERT_EQ(probe.status, 0) << probe.err;
    parse_ffprobe(probe.out, &s->probe);

    // The tracer's lines are read from the log, which needs the debug level. "repeat" keeps ffmpeg
    // from folding equal lines into one message, which would drop NAL types of packets with
    // several like units.
    auto trace = mtest::run({"ffmpeg", "-nostdin", "-nostats", "-hide_banner", "-loglevel", "repeat+debug", "-i", file, "-c", "copy",
                             "-bsf:v", "trace_headers", "-f", "null", "-"},
                            dir.path);
    // The debug log is long, so a failure shows only its first 2000 characters.
    ASSERT_EQ(trace.status, 0) << trace.err.substr(0, 2000);
    parse_trace(trace.err, &s->probe);
    // The tests index sizes, key flags and NAL types with the same i, so lists of different length
    // must stop the test here.
    ASSERT_EQ(s->probe.packet_sizes.size(), s->probe.key.size());
    ASSERT_EQ(s->probe.packet_nal_types.size(), s->probe.packet_sizes.size());
    ASSERT_GE(s->probe.stop_bit, 0);
}

// Lists the NAL types in order. The finder writes the position of its hit to `at`, and the search
// goes on one byte behind it so that the same unit is not found again. A negative result ends the
// list.
std::vector<int> nal_types(const uint8_t *d, uint32_t n, int codec)
{
    std::vector<int> types;
    uint32_t at = 0, from = 0;
    for (;;) {
        int t = codec == NAL_CODEC_H264 ? h264_find_nal(d, n, from, &at) : hevc_find_nal(d, n, from, &at);
        if (t < 0)
            return types;
        types.push_back(t);
        from = at + 1;
    }
}

// The expected answer of frame_get_nal_type, written out from the nal_unit_type numbers of the two
// standards. Slices have no kind of their own and count as OTHER.
int kind_of(int codec, int type)
{
    if (codec == NAL_CODEC_H264) {
        switch (type) {
        case 7: return NAL_KIND_SPS;
        case 8: return NAL_KIND_PPS;
        case 9: return NAL_KIND_AUD;
        case 6: return NAL_KIND_SEI;
        default: return NAL_KIND_OTHER;
        }
    }
    switch (type) {
    case 32: return NAL_KIND_VPS;
    case 33: return NAL_KIND_SPS;
    case 34: return NAL_KIND_PPS;
    case 35: return NAL_KIND_AUD;
    case 39: case 40: return NAL_KIND_SEI;
    default: return NAL_KIND_OTHER;
    }
}

bool is_slice(int codec, int type)
{
    // H.264 slices and slice partitions are types 1 to 5. In H.265 the types below 32 are the
    // picture data, and parameter sets start at 32.
    return codec == NAL_CODEC_H264 ? (type >= 1 && type <= 5) : type < 32;
}

// Offset and length of the SPS in an access unit.
bool find_sps(const uint8_t *d, uint32_t n, int codec, uint32_t *off, uint32_t *len)
{
    // The fourth argument 0 asks for the units ahead of the picture only, which is where the SPS
    // stands. The first SPS wins, and off and len stay untouched when the result is false.
    uint32_t offs[NAL_LIST_MAX], lens[NAL_LIST_MAX];
    int types[NAL_LIST_MAX], count = 0;
    int rc = codec == NAL_CODEC_H264 ? h264_split_nal_units(d, n, 0, offs, lens, types, &count)
                                     : hevc_split_nal_units(d, n, 0, offs, lens, types, &count);
    if (rc < 0)
        return false;
    for (int i = 0; i < count; i++)
        if (types[i] == (codec == NAL_CODEC_H264 ? 7 : 33)) {
            *off = offs[i];
            *len = lens[i];
            return true;
        }
    return false;
}

// Test names and failure messages show the case by its name.
void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

class StreamTest : public ::testing::TestWithParam<StreamCase> {
protected:
    // Runs before each test, so every test encodes its own stream in its own folder. A fatal
    // failure here makes gtest skip the test body, which may then rely on a filled probe.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_stream(GetParam(), dir_, &s_)); }
    mtest::TempDir dir_;
    Stream s_;
};

TEST_P(StreamTest, AccessUnitsMatchFfprobe)
{
    const StreamCase &c = GetParam();
    const Probe &p = s_.probe;
    EXPECT_EQ(p.packet_sizes.size(), 10u);   // ten frames

    std::vector<uint32_t> sizes;
    FrameQueue q;
    ASSERT_EQ(framebuf_init(nullptr, 0, &q), 0);
    uint32_t pos = 0;
    // The limit of 64 ends the loop when the splitter cuts the ten frames into far too many
    // pieces.
    while (pos < s_.data.size() && sizes.size() < 64) {
        // The unit is measured inside a copy of everything that is left, so its end must be found
        // from the start of the next one, or from the end of the data for the last.
        mtest::ExactBuf au(s_.data.data() + pos, s_.data.size() - pos);
        int64_t n = nal_access_unit_length(au.p, au.n, c.codec);
        ASSERT_GT(n, 0);
        size_t i = sizes.size();
        sizes.push_back((uint32_t)n);
        pos += (uint32_t)n;
        // Units beyond ffprobe's count are still collected, so that the size check after the loop
        // reports them, but there is nothing to compare them with.
        if (i >= p.packet_sizes.size())
            continue;
        SCOPED_TRACE(testing::Message() << "access unit " << i);
        EXPECT_EQ(nal_types(au.p, (uint32_t)n, c.codec), p.packet_nal_types[i]);
        ASSERT_EQ(framebuf_push(au.p, (uint32_t)n, &q), 0);
        EXPECT_EQ(frame_is_keyframe(framebuf_last_index(&q), (uint32_t)n, c.codec, &q) == 1, (bool)p.key[i]);
        framebuf_pop(&q);
    }
    // Where each access unit begins. ffmpeg's H.265 parser leaves the zero
    // byte of a four-byte start code with the access unit before; it belongs
    // to the start code of the next (as its H.264 parser has it).
    ASSERT_EQ(sizes.size(), p.packet_sizes.size());
    // Compares where units begin rather than how long they are: one moved zero byte changes two
    // lengths, but only one start.
    uint32_t ours = 0, theirs = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
        SCOPED_TRACE(testing::Message() << "access unit " << i << " at " << ours);
        bool same = ours == theirs;
        // Say our unit starts at 1000 and ffprobe's at 1001. That is accepted when the codec is
        // H.265 and the bytes at 1000 are 00 00 00 01. The size check comes first, so the four
        // bytes are not read past the end.
        bool zero_byte_moved = c.codec == NAL_CODEC_H265 && theirs == ours + 1 && ours + 4 <= s_.data.size() &&
                               memcmp(&s_.data[ours], "\0\0\0\1", 4) == 0;
        EXPECT_TRUE(same || zero_byte_moved) << "ffprobe: " << theirs;
        ours += sizes[i];
        theirs += p.packet_sizes[i];
    }
    // Both sums must end at the file size, so neither side lost or counted a byte twice.
    EXPECT_EQ(ours, s_.data.size());
    EXPECT_EQ(theirs, s_.data.size());
}

TEST_P(StreamTest, ParameterSetsMatchTheTracer)
{
    const StreamCase &c = GetParam();
    const Probe &p = s_.probe;
    uint32_t au_len = p.packet_sizes.at(0);
    mtest::ExactBuf au(s_.data.data(), au_len);
    uint32_t off = 0, len = 0;
    ASSERT_TRUE(find_sps(au.p, au.n, c.codec, &off, &len));

    // Unescaping only drops bytes, so len is enough room. The result is copied once more into an
    // allocation of exactly n bytes, where a read past the end would show.
    Bytes rbsp(len);
    uint32_t n = 0;
    ASSERT_EQ(nal_unescape_rbsp(rbsp.data(), &n, au.p + off, len), 0);
    mtest::ExactBuf sps(rbsp.data(), n);
    BitReader r;
    bitreader_init(sps.p, sps.n, &r);
    // The default stands in for a field the SPS does not carry. Where the syntax makes a field
    // optional it is the value the standard infers, such as chroma_format_idc 1 in a Baseline set.
    // Where the field must be there it is -1, which matches no parsed value.
    auto field = [&](const char *name, int64_t dflt) {
        auto it = p.sps.find(name);
        return it == p.sps.end() ? dflt : it->second;
    };

    if (c.codec == NAL_CODEC_H264) {
        H264SpsInfo info{};
        info.reader = &r;
        ASSERT_EQ(h264_parse_sps(&info), 0);
        // H264SpsInfo already holds the visible size, so the cropped stream must give 330 here and
        // not the padded width.
        EXPECT_EQ((int)info.width, p.width);
        EXPECT_EQ((int)info.height, p.height);
        EXPECT_EQ((int)info.profile_idc, profile_number(c.codec, p.profile)) << p.profile;
        EXPECT_EQ(info.profile_idc, field("profile_idc", -1));
        EXPECT_EQ(info.level_idc, field("level_idc", -1));
        EXPECT_EQ(info.chroma_format_idc, field("chroma_format_idc", 1));
        EXPECT_EQ(info.bit_depth_luma_minus8, field("bit_depth_luma_minus8", 0));
        EXPECT_EQ(info.frame_mbs_only_flag, field("frame_mbs_only_flag", -1));
    } else {
        HevcSpsInfo info{};
        info.reader = &r;
        ASSERT_EQ(hevc_parse_sps(&info), 0);
        EXPECT_EQ(info.pic_width_in_luma_samples, field("pic_width_in_luma_samples", -1));
        EXPECT_EQ(info.pic_height_in_luma_samples, field("pic_height_in_luma_samples", -1));
        // The H.265 window offsets count in chroma samples, so they are scaled by the chroma
        // subsampling: 2 by 2 for 4:2:0, 2 by 1 for 4:2:2, otherwise 1 by 1. A 4:2:0 picture 336
        // wide with offsets that sum to 3 shows 336 - 2 * 3 = 330.
        uint32_t sub_w = info.chroma_format_idc == 1 || info.chroma_format_idc == 2 ? 2 : 1;
        uint32_t sub_h = info.chroma_format_idc == 1 ? 2 : 1;
        EXPECT_EQ((int)(info.pic_width_in_luma_samples - sub_w * (info.conf_win_left_offset + info.conf_win_right_offset)),
                  p.width);
        EXPECT_EQ((int)(info.pic_height_in_luma_samples - sub_h * (info.conf_win_top_offset + info.conf_win_bottom_offset)),
                  p.height);
        EXPECT_EQ((int)info.general_profile_idc, profile_number(c.codec, p.profile)) << p.profile;
        EXPECT_EQ(info.general_profile_idc, field("general_profile_idc", -1));
        EXPECT_EQ(info.general_level_idc, field("general_level_idc", -1));
        EXPECT_EQ(info.general_tier_flag, field("general_tier_flag", -1));
        EXPECT_EQ(info.chroma_format_idc, field("chroma_format_idc", -1));
        EXPECT_EQ(info.bit_depth_luma_minus8, field("bit_depth_luma_minus8", -1));
        EXPECT_EQ(info.bit_depth_chroma_minus8, field("bit_depth_chroma_minus8", -1));
        EXPECT_EQ(info.sps_max_sub_layers_minus1, field("sps_max_sub_layers_minus1", -1));
        EXPECT_EQ(info.num_short_term_ref_pic_sets, field("num_short_term_ref_pic_sets", -1));
        // Coded only when the VUI has its bitstream restriction part, hence the default 0.
        EXPECT_EQ(info.min_spatial_segmentation_idc, field("min_spatial_segmentation_idc", 0));
    }
    // The parser read up to and with the stop bit the tracer found: the whole
    // set, VUI and HRD included, was walked field by field.
    EXPECT_EQ((int64_t)(8ull * sps.n - bitreader_bits_left(&r)) - 1, p.stop_bit);

    // The escaped form gives the same picture size.
    if (c.codec == NAL_CODEC_H264) {
        H264SpsInfo info{};
        ASSERT_EQ(h264_parse_sps_nal(au.p + off, len, &info), 0);
        EXPECT_EQ((int)info.width, p.width);
    }
}

TEST_P(StreamTest, FirstAccessUnitSplitsIntoParameterSetsAndSlices)
{
    const StreamCase &c = GetParam();
    const Probe &p = s_.probe;
    uint32_t au_len = p.packet_sizes.at(0);
    const std::vector<int> &types = p.packet_nal_types.at(0);
    size_t params = 0;
    // Counts the units ahead of the first slice. This number fixes how many entries the split must
    // make.
    while (params < types.size() && !is_slice(c.codec, types[params]))
        params++;
    ASSERT_LT(params, types.size());

    for (uint32_t size : {1u << 20, 0u}) {
        SCOPED_TRACE(size ? "copy" : "record-only");
        FrameQueue q;
        ASSERT_EQ(framebuf_init(nullptr, size, &q), 0);
        ASSERT_EQ(framebuf_push(s_.data.data(), au_len, &q), 0);
        ASSERT_EQ(nal_split_access_unit(1, au_len, c.codec, &q), 0);
        // One entry for each unit ahead of the picture, one for the picture, and the empty entry
        // that the last commit opens. With SPS, PPS and SEI before the slices that is 3 + 2 = 5.
        // The loop below reads the first 4.
        ASSERT_EQ(framebuf_count(&q), params + 2);
        uint32_t total = 0;
        for (size_t i = 0; i <= params; i++) {
            SCOPED_TRACE(testing::Message() << "entry " << i);
            const FrameRecord *rec = framebuf_head_entry(&q);
            // The split changes the kind of the picture entry to 0, while the entries before it
            // keep the 1 that a push sets.
            EXPECT_EQ(frameinfo_get_kind(rec), i < params ? 1u : 0u);
            const uint8_t *nal = nullptr;
            uint32_t nal_len = 0;
            EXPECT_EQ(frame_get_nal_type(&nal, &nal_len, c.codec, &q), kind_of(c.codec, types[i]));
            total += framebuf_head_size(&q);
            if (i < params) {   // a parameter entry holds exactly one NAL unit
                EXPECT_EQ(nal_types(framebuf_head_data(&q), framebuf_head_size(&q), c.codec).size(), 1u);
            } else {
                // The last entry holds the whole rest of the unit, so with several slices per
                // picture they stay together in one entry.
                EXPECT_EQ(nal_types(framebuf_head_data(&q), framebuf_head_size(&q), c.codec),
                          std::vector<int>(types.begin() + (long)params, types.end()));
            }
            framebuf_pop(&q);
        }
        EXPECT_EQ(total, au_len);   // nothing lost between the entries
        framebuf_deinit(1, &q);
    }
}

// Every cut of the first access unit: the scans stay inside the bytes they
// are given (ASan or valgrind would see a read past the exact allocation),
// and an SPS that is cut is an error.
TEST_P(StreamTest, CutAccessUnitsAreReadSafely)
{
    const StreamCase &c = GetParam();
    uint32_t au_len = s_.probe.packet_sizes.at(0);
    uint32_t sps_off = 0, sps_len = 0;
    {
        // The uncut unit tells where the SPS really lies; the cuts below are judged against this
        // place.
        mtest::ExactBuf au(s_.data.data(), au_len);
        ASSERT_TRUE(find_sps(au.p, au.n, c.codec, &sps_off, &sps_len));
    }
    int truncated = 0;
    for (uint32_t k = 1; k <= au_len; k++) {
        mtest::ExactBuf b(s_.data.data(), k);
        uint32_t offs[NAL_LIST_MAX], lens[NAL_LIST_MAX];
        int types[NAL_LIST_MAX], count = 0;
        // Both modes of the splitter: 0 stops at the picture, 1 goes on through all units.
        for (int all = 0; all < 2; all++) {
            int rc = c.codec == NAL_CODEC_H264 ? h264_split_nal_units(b.p, b.n, all, offs, lens, types, &count)
                                               : hevc_split_nal_units(b.p, b.n, all, offs, lens, types, &count);
            // A cut may make the splitter fail, which is accepted. When it succeeds, its ranges
            // must lie inside the k bytes; the sum is taken in 64 bits so that it cannot wrap and
            // look small.
            if (rc == 0) {
                for (int i = 0; i < count; i++)
                    ASSERT_LE((uint64_t)offs[i] + lens[i], k);
            }
        }
        int64_t au = nal_access_unit_length(b.p, b.n, c.codec);
        // Only the upper bound is checked, because a short cut may hold no complete unit and give
        // a result of 0 or below.
        ASSERT_LE(au, (int64_t)k);
        // The results of these two do not matter here. They run so that a read beyond the exact
        // allocation shows.
        h264_first_nal_ref(b.p, b.n);
        hevc_first_nal_header(b.p, b.n);

        FrameQueue q;
        // Size 0 makes the entry refer to b itself, so the queue functions also read from the
        // exact allocation and not from a roomier buffer.
        framebuf_init(nullptr, 0, &q);
        framebuf_push(b.p, b.n, &q);
        const uint8_t *nal = nullptr;
        uint32_t nal_len = 0;
        frame_get_nal_type(&nal, &nal_len, c.codec, &q);
        // The pointer stays null when the cut data shows no NAL unit.
        if (nal) {
            ASSERT_LE(nal + nal_len, b.p + k);
        }
        frame_is_keyframe(framebuf_last_index(&q), k, c.codec, &q);
        // The split must succeed on any cut, even inside a start code, and the entries together
        // must still hold all k bytes.
        ASSERT_EQ(nal_split_access_unit(1, k, c.codec, &q), 0);
        uint32_t total = 0;
        while (framebuf_count(&q)) {
            total += framebuf_head_size(&q);
            framebuf_pop(&q);
        }
        ASSERT_EQ(total, k);

        // Up to this length not one byte of the SPS is present. From the next byte on, the scan
        // must find it at its real offset.
        if (k <= sps_off)
            continue;
        // The SPS as the scan finds it in the cut data.
        uint32_t off = 0, len = 0;
        ASSERT_TRUE(find_sps(b.p, b.n, c.codec, &off, &len));
        ASSERT_EQ(off, sps_off);
        mtest::ExactBuf nal_cut(b.p + off, len);
        int rc;
        if (c.codec == NAL_CODEC_H264) {
            H264SpsInfo info{};
            rc = h264_parse_sps_nal(nal_cut.p, nal_cut.n, &info);
        } else {
            HevcSpsInfo info{};
            rc = hevc_parse_sps_nal(nal_cut.p, nal_cut.n, &info);
        }
        // k - sps_off is how many bytes of the SPS the cut kept. Anything short of sps_len must
        // give the truncation error, not a half-filled result taken as good.
        if (k - sps_off < sps_len) {
            ASSERT_EQ(rc, SPS_ERR_TRUNCATED) << "cut to " << k;
            truncated++;
        } else {
            ASSERT_EQ(rc, 0) << "cut to " << k;
        }
    }
    // The SPS is cut to 1 up to sps_len - 1 bytes, each once, so a 25-byte SPS gives 24 failures.
    // This shows that the branch above really ran.
    EXPECT_EQ(truncated, (int)sps_len - 1);
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamTest, ::testing::ValuesIn(stream_cases()),
                         [](const auto &p) { return std::string(p.param.name); });

// The H.265 key pictures x265 codes, by its settings: IDR_W_RADL with RADL
// pictures allowed, IDR_N_LP without them, CRA in open GOPs. Each access unit
// is a key frame for the splitter's list and for frame_is_keyframe exactly
// when ffprobe flags it so, and the parameter scan stops at its picture.
TEST(HevcKeyPictures, X265StreamsOfEveryKeyType)
{
    // A key picture every 4 frames gives ten frames several of them, so that types other than the
    // first picture's can appear.
    const std::string x265 = "log-level=error:keyint=4";
    struct Case {
        StreamCase stream;
        // Compared as a whole set at the end: a type that is missing and one that was not expected
        // both fail. The open-GOP rows list an IDR too, because a stream starts with one before
        // its CRA pictures follow.
        std::set<int> key_types;   // what the stream must hold
    } cases[] = {
        {{"idr_n_lp_closed_gop", NAL_CODEC_H265, "320x240",
          {"-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params", x265 + ":open-gop=0:bframes=0"}},
         {HEVC_NAL_IDR_N_LP}},
        {{"idr_w_radl", NAL_CODEC_H265, "320x240",
          {"-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params", x265 + ":open-gop=0:radl=1"}},
         {HEVC_NAL_IDR_W_RADL, HEVC_NAL_IDR_N_LP}},
        {{"cra_open_gop", NAL_CODEC_H265, "320x240",
          {"-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params", x265 + ":open-gop=1"}},
         {HEVC_NAL_IDR_N_LP, HEVC_NAL_CRA}},
        {{"cra_without_b_frames", NAL_CODEC_H265, "320x240",
          {"-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params", x265 + ":open-gop=1:bframes=0"}},
         {HEVC_NAL_IDR_N_LP, HEVC_NAL_CRA}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stream.name);
        mtest::TempDir dir;
        Stream s;
        ASSERT_NO_FATAL_FAILURE(make_stream(c.stream, dir, &s));
        std::set<int> seen;
        uint32_t pos = 0;
        for (size_t i = 0; i < s.probe.packet_sizes.size(); i++) {
            SCOPED_TRACE(testing::Message() << "access unit " << i);
            // Each unit is measured from where our previous one ended, not from ffprobe's sizes,
            // which may differ by the zero byte of a start code.
            mtest::ExactBuf au(s.data.data() + pos, s.data.size() - pos);
            int64_t n = nal_access_unit_length(au.p, au.n, NAL_CODEC_H265);
            ASSERT_GT(n, 0);
            pos += (uint32_t)n;
            bool key = s.probe.key[i];
            uint32_t offs[NAL_LIST_MAX], lens[NAL_LIST_MAX];
            int types[NAL_LIST_MAX], count = 0;

            ASSERT_EQ(hevc_split_nal_units(au.p, (uint32_t)n, 1, offs, lens, types, &count), 0);
            // Keeps the type of the last key unit in the list, or -1 when there is none. The
            // tracer loop below then checks that no key unit of the packet has another type.
            int listed_key = -1;
            for (int k = 0; k < count; k++) {
                if (hevc_nal_is_key(types[k]))
                    listed_key = types[k];
            }
            EXPECT_EQ(listed_key >= 0, key) << "listed types do not show the key frame ffprobe sees";
            if (listed_key >= 0)
                seen.insert(listed_key);
            // The tracer's types of the unit: its key picture is the one listed.
            for (int t : s.probe.packet_nal_types[i]) {
                if (hevc_nal_is_key(t)) {
                    EXPECT_EQ(t, listed_key);
                }
            }

            // The same unit with argument 0: types from 32 up are parameter sets and other units
            // without picture data, so a lower one means the scan ran on into the picture.
            ASSERT_EQ(hevc_split_nal_units(au.p, (uint32_t)n, 0, offs, lens, types, &count), 0);
            for (int k = 0; k < count; k++)
                EXPECT_GE(types[k], 32) << "a picture in the parameter list";

            FrameQueue q;
            ASSERT_EQ(framebuf_init(nullptr, 0, &q), 0);
            ASSERT_EQ(framebuf_push(au.p, (uint32_t)n, &q), 0);
            EXPECT_EQ(frame_is_keyframe(framebuf_last_index(&q), (uint32_t)n, NAL_CODEC_H265, &q) == 1, key);
            framebuf_deinit(1, &q);
        }
        // The loop runs once per ffprobe packet. Ending exactly at the file size shows that our
        // units match them in number and cover the whole stream.
        EXPECT_EQ(pos, s.data.size());
        EXPECT_EQ(seen, c.key_types);
    }
}

}  // namespace
