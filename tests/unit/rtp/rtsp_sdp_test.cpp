// The session description, line by line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/msg.h"
#include "streaming/rtsp/rtsp_sdp.h"
#include "tests/unit/rtp/rtsp_store_fixture.h"

namespace {

// Reads two digits at a time, skipping spaces, and stops at the first text that is not hex: "68
// ce" gives the bytes 68 and CE. Write every byte with two digits, because the pointer moves on by
// two however many sscanf took.
std::vector<uint8_t> hex(const char *text)
{
    std::vector<uint8_t> v;
    unsigned b;
    for (const char *p = text; *p;) {
        while (*p == ' ')
            p++;
        if (!*p || sscanf(p, "%2x", &b) != 1)
            break;
        v.push_back((uint8_t)b);
        p += 2;
    }
    return v;
}

// These sets keep their emulation prevention bytes, the 03 after two zeros, and the sprop values
// below encode them unstripped. Bytes 1 to 3 of this SPS, 42 c0 1e, are the profile-level-id
// expected in kH264Fmtp.
const char *const kSps = "67 42 c0 1e 8c 8d 40 50 17 fc b8 08 80 00 00 03 00 80 00 00 1e 07 8a 15 50";
const char *const kPps = "68 ce 3c 80";
// With the 03 bytes dropped, offset 6 holds 01 (profile space 0, tier 0, profile 1), offsets 11 to
// 16 hold the constraints 90 00 00 00 00 00, and offset 17 holds 5d, which is the level-id 93 in
// kH265Fmtp.
const char *const kVps = "40 01 0c 01 ff ff 01 60 00 00 03 00 90 00 00 03 00 00 03 00 5d 95 98 09";
const char *const kHSps = "42 01 01 01 60 00 00 03 00 90 00 00 03 00 00 03 00 5d a0 02 80 80 2d 16 59 59 a4 93 2b c0 "
                          "5a 02 00 00 03 00 02 00 00 03 00 32 10";
const char *const kHPps = "44 01 c1 72 b4 62 40";

// Base64 of the sets above, computed apart from the code under test.
const std::string kH264Fmtp = "a=fmtp:96 packetization-mode=1; profile-level-id=42C01E; "
                              "sprop-parameter-sets=Z0LAHoyNQFAX/LgIgAAAAwCAAAAeB4oVUA==,aM48gA==";
const std::string kH265Fmtp = "a=fmtp:96 profile-space=0;profile-id=1;tier-flag=0;level-id=93;"
                              "interop-constraints=900000000000;sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwBdlZgJ;"
                              "sprop-sps=QgEBAWAAAAMAkAAAAwAAAwBdoAKAgC0WWVmkkyvAWgIAAAMAAgAAAwAyEA==;"
                              "sprop-pps=RAHBcrRiQA==";

// Lays the sets out back to back, each behind a big-endian 32-bit length. For kSps (25 bytes) and
// kPps the second length lands at offset 29 and its data at 33. Nothing checks the room in
// param_sets, and no end mark is written after the last set.
void put_sets(RtspMediaInfo *m, const std::vector<std::vector<uint8_t>> &sets)
{
    size_t pos = 0;
    for (auto &s : sets) {
        put_be32(m->param_sets + pos, (uint32_t)s.size());
        std::memcpy(m->param_sets + pos + 4, s.data(), s.size());
        pos += 4 + s.size();
    }
}

// The last line gets its CRLF as well, so the result can be compared with a whole description.
std::string join(const std::vector<std::string> &lines)
{
    std::string out;
    for (auto &l : lines)
        out += l + "\r\n";
    return out;
}

// Gives each test an open store and a context with a server address but no codec; video() and
// audio() then add the media. The manufacturer "Acme" put into the store is what the session name
// in kHead expects.
class SdpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        msg_set_log_hook([](int, int, int, const char *, const char *) {});
        std::string err;
        ASSERT_TRUE(store.open("Acme", 0, &err)) << err;
        ASSERT_EQ(SDPInit(&ctx), 0);
        SDPSetServerIP(&ctx, "192.168.1.20");
    }
    // Runs even when an assertion in SetUp fails, which works because close() copes with a store
    // that is only partly open.
    void TearDown() override
    {
        store.close();
        msg_set_log_hook(nullptr);
    }

    // Any codec name other than "H264" gets the three H.265 sets, so pass only "H264" or "H265".
    void video(const char *codec)
    {
        snprintf(ctx.media.video_codec, sizeof ctx.media.video_codec, "%s", codec);
        if (std::string(codec) == "H264")
            put_sets(&ctx.media, {hex(kSps), hex(kPps)});
        else
            put_sets(&ctx.media, {hex(kVps), hex(kHSps), hex(kHPps)});
    }
    void audio(const char *codec, uint32_t clock)
    {
        snprintf(ctx.media.audio_codec, sizeof ctx.media.audio_codec, "%s", codec);
        ctx.media.audio_clock = clock;
    }
    // The text is cut at the buffer position and not at the return value, because an abandoned
    // description returns 0 while its first lines are already in the buffer.
    std::string encode(int multicast, int *len = nullptr)
    {
        uint8_t mem[SDP_OUT_LEN];
        ByteBuf out;
        bytebuf_init(mem, 0, sizeof mem, sizeof mem, &out);
        int n = SDPEncode(&ctx, multicast, &out);
        if (len)
            *len = n;
        return std::string(reinterpret_cast<char *>(mem), bytebuf_get_pos(&out));
    }

    RtspStore store;
    SdpContext ctx{};
};

const std::vector<std::string> kHead = {"v=0", "o=- 14665860 31787219 1 IN IP4 192.168.1.20",
                                        "s=Session streamed by \"Acme RTSP Server\"", "t=0 0"};

// Takes a by value, so kHead and the shared line lists stay unchanged from row to row.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(SdpTest, DescriptionsLineByLine)
{
    const std::vector<std::string> unicast_video_h264 = {
        "m=video 0 RTP/AVP 96", "c=IN IP4 0.0.0.0", "b=AS:4096", "a=range:npt=0-", "a=control:track1",
        "a=rtpmap:96 H264/90000", kH264Fmtp};
    const std::vector<std::string> unicast_video_h265 = {
        "m=video 0 RTP/AVP 96", "c=IN IP4 0.0.0.0", "b=AS:4096", "a=range:npt=0-", "a=control:track1",
        "a=rtpmap:96 H265/90000", kH265Fmtp};
    const std::vector<std::string> unicast_pcma = {"m=audio 0 RTP/AVP 8", "a=rtpmap:8 PCMA/8000",
                                                   "a=control:track2"};
    struct Case {
        const char *name;
        const char *video;
        const char *audio;
        int multicast;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"H.264 with audio", "H264", "PCMA", 0, with(with(kHead, unicast_video_h264), unicast_pcma)},
        {"H.264 alone", "H264", "", 0, with(kHead, unicast_video_h264)},
        {"H.265 with audio", "H265", "PCMA", 0, with(with(kHead, unicast_video_h265), unicast_pcma)},
        {"H.265 alone", "H265", "", 0, with(kHead, unicast_video_h265)},
        {"audio alone", "", "PCMA", 0, with(kHead, unicast_pcma)},
        {"H.264 with mu-law", "H264", "PCMU", 0,
         with(with(kHead, unicast_video_h264), {"m=audio 0 RTP/AVP 0", "a=rtpmap:0 PCMU/8000", "a=control:track2"})},
        {"multicast H.264 with audio", "H264", "PCMA", 1,
         with(kHead, {"m=video 6000 RTP/AVP 96", "c=IN IP4 239.0.0.5", "b=AS:4096", "a=range:npt=0-",
                      "a=control:track1", "a=rtpmap:96 H264/90000", "a=rtcp-mux", kH264Fmtp, "m=audio 6002 RTP/AVP 8",
                      "a=rtpmap:8 PCMA/8000", "a=rtcp-mux", "a=control:track2"})},
        {"multicast H.265 alone", "H265", "", 1,
         with(kHead, {"m=video 6000 RTP/AVP 96", "c=IN IP4 239.0.0.5", "b=AS:4096", "a=range:npt=0-",
                      "a=control:track1", "a=rtpmap:96 H265/90000", "a=rtcp-mux", kH265Fmtp})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one ctx, and "audio alone" comes after an H.265 row, so that row passes
        // only if SDPInit drops the earlier codec.
        ASSERT_EQ(SDPInit(&ctx), 0);
        SDPSetServerIP(&ctx, "192.168.1.20");
        SDPSetMultiCastConfig(&ctx, "239.0.0.5", 6000, 6002);
        if (c.video[0])
            video(c.video);
        if (c.audio[0])
            audio(c.audio, 8000);
        int len = 0;
        std::string text = encode(c.multicast, &len);
        EXPECT_EQ(text, join(c.lines));
        EXPECT_EQ(len, (int)text.size());
        // Track numbers belong to the medium, not to its position: audio is track 2 even when it
        // is alone, and a missing medium has -1.
        EXPECT_EQ(ctx.video_track, c.video[0] ? 1 : -1);
        EXPECT_EQ(ctx.audio_track, c.audio[0] ? 2 : -1);
    }
}

// A set too short for the fmtp values stops the encoder after the rtpmap line with a result of 0,
// and the configured audio is left out too. The SPS row shrinks to 67 00 00, one byte short of the
// three that follow the header in profile-level-id. The 17-byte VPS ends just before the level at
// offset 17.
TEST_F(SdpTest, ShortParameterSetsEndTheDescription)
{
    struct Case {
        const char *name;
        const char *codec;
        std::vector<std::vector<uint8_t>> sets;
        const char *last;
    };
    const Case cases[] = {
        {"SPS of three bytes once unescaped", "H264", {hex("67 00 00 03"), hex(kPps)}, "a=rtpmap:96 H264/90000"},
        {"no SPS", "H264", {hex(kPps)}, "a=rtpmap:96 H264/90000"},
        {"VPS of 17 bytes", "H265", {hex("40 01 0c 01 ff ff 01 60 00 00 00 90 00 00 00 00 00"), hex(kHSps)},
         "a=rtpmap:96 H265/90000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SDPInit(&ctx), 0);
        SDPSetServerIP(&ctx, "192.168.1.20");
        snprintf(ctx.media.video_codec, sizeof ctx.media.video_codec, "%s", c.codec);
        put_sets(&ctx.media, c.sets);
        audio("PCMA", 8000);
        int len = -1;
        std::string text = encode(0, &len);
        EXPECT_EQ(len, 0);
        // Keeps the subtraction in the next line from wrapping when the text is too short; the 2
        // is the CRLF.
        ASSERT_GE(text.size(), std::string(c.last).size() + 2);
        EXPECT_EQ(text.substr(text.size() - std::string(c.last).size() - 2), std::string(c.last) + "\r\n");
        EXPECT_EQ(text.find("m=audio"), std::string::npos);
    }
}

// The session name is the first line that needs the manufacturer, so without the store the text
// ends before it. TearDown closes the store a second time, which does nothing.
TEST_F(SdpTest, WithoutTheDeviceSectionNothingFollowsTheOrigin)
{
    store.close();
    video("H264");
    int len = -1;
    std::string text = encode(0, &len);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(text, join({"v=0", "o=- 14665860 31787219 1 IN IP4 192.168.1.20"}));
}

// A 03 is dropped only after two zeros, also when it is the last byte; after a single zero it is
// data and stays.
TEST_F(SdpTest, EmulationPreventionBytesAreRemoved)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"00 00 03 01", "00 00 01"},
        {"67 00 00 03 00 00 03 00", "67 00 00 00 00 00"},
        {"00 00 03", "00 00"},
        {"00 03 00", "00 03 00"},
        {"00 00", "00 00"},
        {"", ""},
    };
    for (const auto &c : cases) {
        auto in = hex(c.in);
        // The extra byte gives the empty row a real output buffer too.
        std::vector<uint8_t> out(in.size() + 1);
        uint32_t n = sdp_remove_emulation_prevention(out.data(), in.data(), (uint32_t)in.size());
        out.resize(n);
        EXPECT_EQ(out, hex(c.out)) << c.in;
    }
}

// The result -1 sets a null context apart from the 0 that an unfinished description returns.
TEST_F(SdpTest, NullContextIsRefused)
{
    EXPECT_EQ(SDPInit(nullptr), -1);
    EXPECT_EQ(SDPSetServerIP(nullptr, "1.2.3.4"), -1);
    EXPECT_EQ(SDPSetMultiCastConfig(nullptr, "239.0.0.1", 1, 2), -1);
    uint8_t mem[16];
    ByteBuf out;
    bytebuf_init(mem, 0, sizeof mem, sizeof mem, &out);
    EXPECT_EQ(SDPEncode(nullptr, 0, &out), -1);
}

}  // namespace
