// Talk and upload audio: TS from a client (ffmpeg's muxer here) becomes
// speaker play requests on the bus, each within the 2,400 bytes a request
// holds; encrypted parts, the mute signature, the half-duplex microphone mute
// and the stream-type check.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/bytes.h"
#include "platform/msg.h"
#include "streaming/ts/media_crypt.h"
#include "streaming/ts/talk_audio.h"
#include "streaming/ts/ts_mux.h"
#include "tests/unit/ts/ts_fixture.h"

namespace {

struct PlayRequest {
    uint32_t kind, priority, rate, len;
    uint16_t volume;
    uint8_t volume_type, codec;
    Bytes audio;
    bool rest_zero;
};

std::vector<PlayRequest> g_requests;
std::vector<uint32_t> g_sizes;

int on_play(uint32_t, const void *data, uint32_t len)
{
    g_sizes.push_back(len);
    if (len != SPEAKER_PLAY_REQUEST_SIZE)
        return 0;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    PlayRequest r{};
    r.kind = get_le32(p);
    r.priority = get_le32(p + 4);
    r.volume = get_le16(p + 8);
    r.volume_type = p[16];
    r.codec = p[17];
    r.rate = get_le32(p + 20);
    r.len = get_le32(p + 24);
    uint32_t n = std::min<uint32_t>(r.len, SPEAKER_STREAM_BLOCK_MAX);
    r.audio.assign(p + 28, p + 28 + n);
    r.rest_zero = true;
    for (uint32_t i = 28 + n; i < len; i++)
        r.rest_zero = r.rest_zero && p[i] == 0;
    g_requests.push_back(r);
    return 0;
}

class TalkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(msg_box_init(0), 0);
        ASSERT_EQ(msg_attach_handler(MSG_AUDIO_PLAY, on_play), 0);
        pump();   // whatever earlier tests of the process left on the bus
        g_requests.clear();
        g_sizes.clear();
        ts_package_unpack_set_talk_mode(TALK_MODE_HALF_DUPLEX);
    }
    void TearDown() override { msg_detach_handler(MSG_AUDIO_PLAY, on_play); }

    // Delivers what was sent (handlers run when the bus is read).
    void pump()
    {
        for (;;) {
            pollfd p{.fd = msg_get_fd(), .events = POLLIN, .revents = 0};
            if (poll(&p, 1, 100) <= 0)
                return;
            msg_recv_handler(msg_get_fd(), nullptr);
        }
    }

    // An audio-only TS from ffmpeg with the G.711 stream type the camera
    // expects (ffmpeg marks A-law as private data, 0x06: the PMT is patched).
    Bytes client_ts(const TempDir &dir, double seconds, uint8_t type = 0x90)
    {
        int rc = 0;
        run("ffmpeg -v error -y -t " + std::to_string(seconds) + " -f lavfi -i sine=frequency=1000:sample_rate=8000"
                " -c:a pcm_alaw -f mpegts " + dir.file("talk.ts") + " -f alaw " + dir.file("talk.alaw"), &rc);
        EXPECT_EQ(rc, 0);
        Bytes ts = read_file(dir.file("talk.ts"));
        alaw = read_file(dir.file("talk.alaw"));
        patch_pmt(ts, type);
        return ts;
    }

    static void patch_pmt(Bytes &ts, uint8_t type)
    {
        for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
            uint8_t *p = ts.data() + i;
            if ((get_be16(p + 1) & 0x1FFF) != 0x1000 || !(p[1] & 0x40))
                continue;
            size_t off = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
            off += 1 + p[off];
            uint8_t *s = p + off;
            uint32_t sl = get_be16(s + 1) & 0x0FFF;
            uint32_t at = 12 + (get_be16(s + 10) & 0x0FFF);
            while (at + 5 <= 3 + sl - 4) {
                if (s[at] == 0x06)
                    s[at] = type;
                at += 5 + (get_be16(s + at + 3) & 0x0FFF);
            }
            put_be32(s + 3 + sl - 4, ts_crc32(s, 3 + sl - 4));
        }
    }

    static Bytes played()
    {
        Bytes out;
        for (auto &r : g_requests)
            if (r.kind == SPEAKER_KIND_STREAM)
                out.insert(out.end(), r.audio.begin(), r.audio.end());
        return out;
    }

    Bytes alaw;
};

Bytes null_tail()
{
    Bytes b;
    for (int i = 0; i < 3; i++) {
        Bytes p(188, 0xFF);
        p[0] = 0x47, p[1] = 0x1F, p[2] = 0xFF, p[3] = 0x10;
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

void append_tail(Bytes &ts)
{
    Bytes t = null_tail();
    ts.insert(ts.end(), t.begin(), t.end());
}

TEST_F(TalkTest, ClientTsReachesTheSpeakerInRequestsOfAtMost2400Bytes)
{
    TempDir dir;
    Bytes ts = client_ts(dir, 3.0);
    append_tail(ts);
    // In the pieces of at most 5,120 bytes the session hands over.
    for (size_t off = 0; off < ts.size(); off += 5120) {
        size_t n = std::min<size_t>(5120, ts.size() - off);
        EXPECT_EQ(ts_package_unpack_talk(ts.data() + off, (int)n, 0), 0);
    }
    Bytes tail = null_tail();
    ts_package_unpack_talk(tail.data(), (int)tail.size(), 0);
    pump();
    ASSERT_FALSE(g_requests.empty());
    for (uint32_t s : g_sizes)
        EXPECT_EQ(s, (uint32_t)SPEAKER_PLAY_REQUEST_SIZE);
    for (auto &r : g_requests) {
        EXPECT_EQ(r.kind, 2u);
        EXPECT_EQ(r.priority, 0x601u);
        EXPECT_EQ(r.volume, 100);
        EXPECT_EQ(r.volume_type, TALK_MODE_HALF_DUPLEX);
        EXPECT_EQ(r.codec, 0);   // A-law
        EXPECT_EQ(r.rate, 8000u);
        EXPECT_GE(r.len, 1u);
        EXPECT_LE(r.len, 2400u);
        EXPECT_TRUE(r.rest_zero);
    }
    // Every sample, in order: the newest frame is held back until the next
    // feed, and the null packets pushed the last one through.
    Bytes got = played();
    EXPECT_EQ(got.size(), alaw.size());
    EXPECT_TRUE(got == alaw);
    EXPECT_EQ(talk_mute_active(), 1);   // half duplex: the microphone is muted
}

// A feed that drains more than one request holds goes out in several.
TEST_F(TalkTest, OneFeedDrainingMoreThan2400BytesIsSplit)
{
    // PES of 5,000 bytes each (ffmpeg writes up to 2,000): one feed drains
    // a whole one.
    Bytes pat = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00};
    Bytes sec(pat.begin() + 5, pat.end());
    uint8_t crc[4];
    put_be32(crc, ts_crc32(sec.data(), sec.size()));
    pat.insert(pat.end(), crc, crc + 4);
    pat.resize(188, 0xFF);
    Bytes pmt = {0x47, 0x50, 0x00, 0x10, 0x00, 0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00,
                 0xE1, 0x00, 0xF0, 0x00, 0x90, 0xE1, 0x00, 0xF0, 0x00};
    Bytes psec(pmt.begin() + 5, pmt.end());
    put_be32(crc, ts_crc32(psec.data(), psec.size()));
    pmt.insert(pmt.end(), crc, crc + 4);
    pmt.resize(188, 0xFF);
    Bytes ts = pat;
    ts.insert(ts.end(), pmt.begin(), pmt.end());
    Bytes audio;
    uint8_t cc = 0;
    for (int f = 0; f < 3; f++) {
        Bytes frame(5000);
        for (size_t i = 0; i < frame.size(); i++)
            frame[i] = (uint8_t)(0x10 + ((f * 5000 + i) % 0x30));
        audio.insert(audio.end(), frame.begin(), frame.end());
        Bytes pes = {0, 0, 1, 0xC0, (uint8_t)((5000 + 8) >> 8), (uint8_t)(5000 + 8), 0x80, 0x80, 5, 0x21, 0, 1, 0, 1};
        pes.insert(pes.end(), frame.begin(), frame.end());
        for (size_t off = 0; off < pes.size(); off += 184) {
            size_t n = std::min<size_t>(184, pes.size() - off);
            Bytes p(188, 0xFF);
            p[0] = 0x47, p[1] = (uint8_t)((off == 0 ? 0x40 : 0) | 0x01), p[2] = 0x00;
            if (n < 184) {
                p[3] = (uint8_t)(0x30 | (cc++ & 15));
                p[4] = (uint8_t)(183 - n);
                if (p[4])
                    p[5] = 0;
            } else {
                p[3] = (uint8_t)(0x10 | (cc++ & 15));
            }
            memcpy(p.data() + 188 - n, pes.data() + off, n);
            ts.insert(ts.end(), p.begin(), p.end());
        }
    }
    Bytes tail = null_tail();
    ts.insert(ts.end(), tail.begin(), tail.end());
    ts_package_unpack_talk(ts.data(), (int)ts.size(), 0);
    pump();
    std::vector<uint32_t> lens;
    for (auto &r : g_requests)
        lens.push_back(r.len);
    // 15,000 bytes drained by one feed: six full requests and the rest.
    EXPECT_EQ(lens, (std::vector<uint32_t>{2400, 2400, 2400, 2400, 2400, 2400, 600}));
    EXPECT_TRUE(played() == audio);
}

TEST_F(TalkTest, EncryptedPartsAreDecryptedFirst)
{
    TempDir dir;
    Bytes ts = client_ts(dir, 1.0);
    append_tail(ts);
    ASSERT_EQ(http_media_key_derive("9a8b7c6d5e4f30211203f4e5d6c7b8a9", 1, "admin", "pw"), 0);
    // The client encrypts each part with openssl from the same IV.
    int rc = 0;
    for (size_t off = 0, i = 0; off < ts.size(); off += 4096, i++) {
        size_t n = std::min<size_t>(4096, ts.size() - off);
        std::string in = dir.file("p" + std::to_string(i)), out = in + ".enc";
        write_file(in, Bytes(ts.begin() + (long)off, ts.begin() + (long)(off + n)));
        run("openssl enc -aes-128-cbc -K " + hex(http_media_key(), 16) + " -iv " + hex(http_media_iv(), 16) +
                " -in " + in + " -out " + out, &rc);
        ASSERT_EQ(rc, 0);
        Bytes enc = read_file(out);
        ts_package_unpack_talk(enc.data(), (int)enc.size(), 1);
    }
    Bytes tail = null_tail();
    ts_package_unpack_talk(tail.data(), (int)tail.size(), 0);
    pump();
    EXPECT_TRUE(played() == alaw);
    // Parts that are no cipher text, or too long, play nothing.
    g_requests.clear();
    Bytes junk(1000, 0x47);
    ts_package_unpack_talk(junk.data(), 1000, 1);
    Bytes huge(TALK_CIPHER_MAX + 16, 0);
    ts_package_unpack_talk(huge.data(), (int)huge.size(), 1);
    pump();
    EXPECT_TRUE(g_requests.empty());
}

TEST_F(TalkTest, OnlyG711StreamTypesArePlayed)
{
    struct Case {
        uint8_t type;
        bool played;
    } cases[] = {{0x91, true}, {0x0F, false}, {0x90, true}};
    for (const Case &c : cases) {
        TempDir dir;
        Bytes ts = client_ts(dir, 1.0, c.type);
        append_tail(ts);
        g_requests.clear();
        // The stream type is checked on the first PMT report of a feed: a new
        // program or a changed one. Each case changes the type.
        ts_package_unpack_talk(ts.data(), (int)ts.size(), 0);
        pump();
        // Only this stream's own audio: nothing of a refused stream is played,
        // not even what was still buffered from it.
        if (c.played) {
            EXPECT_TRUE(played() == alaw) << (int)c.type;
        } else {
            EXPECT_TRUE(g_requests.empty()) << (int)c.type;
        }
    }
}

Bytes mute_audio(uint32_t len)
{
    Bytes a(len, 0xD4);
    const char *sig = "MUTE";
    for (uint32_t i = 0; i < 32; i++)
        a[2 * i] = (uint8_t)((a[2 * i] & ~1u) | ((sig[i / 8] >> (i % 8)) & 1));
    return a;
}

TEST(TalkMute, SignatureIsTheLowBitsOfTheFirst32Words)
{
    Bytes m = mute_audio(160);
    EXPECT_EQ(talk_audio_is_mute(m.data(), 160), 1);
    EXPECT_EQ(talk_audio_is_mute(m.data(), 63), 0);   // too short to carry it
    m[62] ^= 1;
    EXPECT_EQ(talk_audio_is_mute(m.data(), 160), 0);
    Bytes plain(160, 0xD5);
    EXPECT_EQ(talk_audio_is_mute(plain.data(), 160), 0);
}

// The muxer's own audio packets with a PAT and PMT in front, as a client
// would send them.
Bytes talk_ts(const std::vector<Bytes> &frames)
{
    TsPackage pkg;
    ts_package_init(&pkg, 0);
    Bytes out, buf(188 * 20);
    // One key frame first, for the tables (its video is not bound: skipped).
    Bytes idr = {0, 0, 0, 1, 0x65, 0x88};
    std::vector<std::pair<uint32_t, Bytes>> all = {{TS_NAL_IDR, idr}};
    for (auto &f : frames)
        all.push_back({TS_NAL_AUDIO, f});
    uint64_t t = 0;
    for (auto &[nal, data] : all) {
        TsFrameInfo info{.codec = 0, .nal_kind = nal, .length = (uint32_t)data.size(), .time_ms = t, .key_time = 0};
        t += 20;
        ts_package_set_frame(&pkg, &info);
        TsPackParams p{.nal_kind = nal, .data = data.data(), .length = (int32_t)data.size(), .output = buf.data(),
                       .out_bytes = 0, .left = 0};
        ts_package_pack(&pkg, &p);
        out.insert(out.end(), buf.begin(), buf.begin() + p.out_bytes);
    }
    Bytes tail = null_tail();
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

TEST_F(TalkTest, MuteSignatureIsNotPlayedAndEndsTheMicrophoneMute)
{
    Bytes voice(160, 0x55);
    Bytes ts = talk_ts({voice, voice});
    ts_package_unpack_talk(ts.data(), (int)ts.size(), 0);
    EXPECT_EQ(talk_mute_active(), 1);
    Bytes m = talk_ts({mute_audio(160), mute_audio(160)});
    ts_package_unpack_talk(m.data(), (int)m.size(), 0);
    pump();
    // One request with both voice frames; the mute frames are not played.
    ASSERT_EQ(g_requests.size(), 1u);
    Bytes both = voice;
    both.insert(both.end(), voice.begin(), voice.end());
    EXPECT_TRUE(g_requests[0].audio == both);
    // Still muted for a second after the client's microphone went quiet.
    EXPECT_EQ(talk_mute_active(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    EXPECT_EQ(talk_mute_active(), 0);
}

TEST_F(TalkTest, EchoCancellationLeavesTheMicrophoneOn)
{
    ts_package_unpack_set_talk_mode(TALK_MODE_AEC);
    Bytes voice(160, 0x55);
    Bytes ts = talk_ts({voice, voice, voice});
    ts_package_unpack_talk(ts.data(), (int)ts.size(), 0);
    pump();
    ASSERT_FALSE(g_requests.empty());
    EXPECT_EQ(g_requests[0].volume_type, TALK_MODE_AEC);
    EXPECT_EQ(talk_mute_active(), 0);
}

TEST_F(TalkTest, StopAsksTheSpeakerToEndTheStream)
{
    EXPECT_EQ(ts_package_talk_stop(), 0);
    pump();
    ASSERT_EQ(g_requests.size(), 1u);
    EXPECT_EQ(g_requests[0].kind, (uint32_t)SPEAKER_KIND_STOP_STREAM);
    EXPECT_EQ(g_requests[0].priority, 0u);
    EXPECT_EQ(g_requests[0].len, 0u);
    EXPECT_TRUE(g_requests[0].rest_zero);
}

Bytes g_uploaded;
int on_upload(void *arg, const uint8_t *audio, uint32_t len)
{
    EXPECT_EQ(arg, &g_uploaded);
    g_uploaded.insert(g_uploaded.end(), audio, audio + len);
    return 0;
}

TEST_F(TalkTest, UploadAudioGoesToTheSessionNotTheSpeaker)
{
    TempDir dir;
    Bytes ts = client_ts(dir, 2.0);
    append_tail(ts);
    g_uploaded.clear();
    HttpUploadSink sink{.fn = on_upload, .arg = &g_uploaded};
    for (size_t off = 0; off < ts.size(); off += 5120)
        ts_package_unpack_upload(ts.data() + off, (int)std::min<size_t>(5120, ts.size() - off), 0, &sink);
    Bytes tail = null_tail();
    ts_package_unpack_upload(tail.data(), (int)tail.size(), 0, &sink);
    pump();
    EXPECT_TRUE(g_requests.empty());
    EXPECT_TRUE(g_uploaded == alaw);
    // A muted stretch is not stored.
    g_uploaded.clear();
    Bytes m = talk_ts({mute_audio(160), mute_audio(160), mute_audio(160)});
    ts_package_unpack_upload(m.data(), (int)m.size(), 0, &sink);
    EXPECT_TRUE(g_uploaded.empty());
    ts_package_unpack_upload(m.data(), (int)m.size(), 0, nullptr);   // no sink: nothing happens
}

}  // namespace
