// The media half of an HTTP streaming session over the real stream buffers:
// x264 video and G.711 audio go into the buffers, StreamTrans_Process packs
// and sends them through a stand-in session, and what the session received is
// read back as a client would (multipart parts, decryption by an independent
// implementation, ffprobe and ffmpeg on the TS). Also the flow meter, the
// part aggregation, downloads and send failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "media/avdm/avdm.h"
#include "platform/bytes.h"
#include "platform/msg.h"
#include "platform/orva_time.h"
#include "streaming/ts/media_crypt.h"
#include "streaming/ts/stream_pack.h"
#include "streaming/ts/talk_audio.h"
#include "tests/unit/ts/ts_fixture.h"

namespace {

// ---------------------------------------------------------------- sources

struct Source {
    // Copy of the attributes handed over at creation. It carries the callback and user pointer
    // through which push() later delivers frames.
    AvdcVideoAttr v{};
    AvdcAudioAttr a{};
    // Counts the key frame requests that reach this source.
    int idr = 0;
};
// One slot per stream id. The create functions return a slot's address as the source handle, so
// src_idr can cast the handle straight back to a Source.
Source g_src[AVDC_STREAM_COUNT];

void *src_video_create(const AvdcVideoAttr *a)
{
    g_src[a->stream_id].v = *a;
    return &g_src[a->stream_id];
}
void *src_audio_create(const AvdcAudioAttr *a)
{
    g_src[a->stream_id].a = *a;
    return &g_src[a->stream_id];
}
int src_ok(void *) { return 0; }
int src_reconfig(void *, const AvdcVideoAttr *) { return 0; }
int src_set_attr(void *, const AvdcAudioAttr *) { return 0; }
int src_idr(void *h)
{
    static_cast<Source *>(h)->idr++;
    return 0;
}

const AvdmSourceOps k_src_ops = {
    .video_create = src_video_create,
    .audio_create = src_audio_create,
    .video_start = src_ok,
    .video_stop = src_ok,
    .video_exit = src_ok,
    .video_reconfig = src_reconfig,
    .video_request_idr = src_idr,
    .audio_start = src_ok,
    .audio_stop = src_ok,
    .audio_exit = src_ok,
    .audio_set_attr = src_set_attr,
    .handler_free = src_ok,
};

// ---------------------------------------------------------------- session

struct FakeSession {
    // Only the bytes that fs_send accepted, in order, which is exactly what a client would have
    // received.
    Bytes sent;
    // Shared with the code under test by pointer through fs_close_word. It starts at 1, and a
    // broken connection turns it into 2.
    uint32_t close_word = 1;
    int send_calls = 0;
    int reply_calls = 0;
    int finished = 0;
    int sdcard = 0;
    bool relay = false;
    // Scripted send results, consumed in order; then everything is taken.
    std::vector<int> script;
    std::vector<uint32_t> call_sizes;
};

// Plays the socket. Each call uses up one scripted result, and once the script is empty the whole
// length is accepted. With {1000, -3} the first call takes up to 1000 bytes, the second fails with
// -3 and the third takes all it is offered.
int fs_send(void *s, const uint8_t *data, uint32_t len)
{
    auto *f = static_cast<FakeSession *>(s);
    f->send_calls++;
    f->call_sizes.push_back(len);
    int r = (int)len;
    if (!f->script.empty()) {
        r = f->script.front();
        f->script.erase(f->script.begin());
        // A scripted count larger than the offer is cut to len, so the insert below can't read
        // past the caller's data. Negative results pass through as errors.
        if (r >= 0)
            r = std::min<int>(r, (int)len);
    }
    if (r > 0)
        f->sent.insert(f->sent.end(), data, data + r);
    return r;
}
int fs_reply(void *s)
{
    static_cast<FakeSession *>(s)->reply_calls++;
    return 0;
}
int fs_finished(void *s, int)
{
    static_cast<FakeSession *>(s)->finished++;
    return 0;
}
int fs_sdcard(void *s)
{
    static_cast<FakeSession *>(s)->sdcard++;
    return 0;
}
uint32_t *fs_close_word(void *s) { return &static_cast<FakeSession *>(s)->close_word; }
int fs_is_relay(void *s) { return static_cast<FakeSession *>(s)->relay; }
// Handed out by fs_budget as the byte rate for downloads. The download test lowers it, so SetUp
// restores it before each test of the fixture.
uint32_t g_budget = 1572864;
uint32_t fs_budget() { return g_budget; }

// Download units handed out one by one.
std::vector<Bytes> g_dl_units;
size_t g_dl_next;
// Hands out g_dl_units in order, and returns -5 on each call after the last one. The descriptor
// points into the stored unit instead of copying it, so g_dl_units must stay unchanged while a
// session is reading.
int fs_download_next(int, AvdmUnitCursor *, AvdmUnitDesc *d)
{
    if (g_dl_next >= g_dl_units.size())
        return -5;   // the download ended
    const Bytes &u = g_dl_units[g_dl_next];
    AvdmUnitHeader h;
    avdm_unit_header_read(u.data(), u.size(), &h);
    // Milliseconds, 40 apart for successive units. The value needs more than 32 bits, so it
    // travels as low word, then high word, in the descriptor's reserved fields, and comes out
    // again as X-Data-PTS.
    uint64_t utc = 1700000000000ull + g_dl_next * 40;   // the storage's UTC time value
    *d = AvdmUnitDesc{.data = u.data(), .size = (uint32_t)u.size(), .pts = h.pts, .time = 1700000000,
                      .reserved = {(uint32_t)utc, (uint32_t)(utc >> 32)}};
    g_dl_next++;
    return 0;
}

const HttpStreamSessionOps k_session_ops = {
    .send_reply = fs_reply,
    .send = fs_send,
    .notify_finished = fs_finished,
    .notify_sdcard = fs_sdcard,
    .close_word = fs_close_word,
    .is_relay = fs_is_relay,
    .rate_budget = fs_budget,
    .playback_next_unit = nullptr,
    .download_next_unit = fs_download_next,
};

// ---------------------------------------------------------------- parts

struct Part {
    // Keyed by header name, so a repeated header would leave just its last value and show up as a
    // wrong header count.
    std::map<std::string, std::string> headers;
    Bytes body;
};

// Reads the device's multipart stream as a client does; fails the test on
// anything out of form.
std::vector<Part> parts_of(const Bytes &b)
{
    std::vector<Part> out;
    // The closing dashes belong to the line that opens every part here; they do not mark the end
    // of the stream.
    const std::string line = "----device-stream-boundary--\r\n";
    size_t at = 0;
    std::string s(b.begin(), b.end());
    while (at < s.size()) {
        if (s.compare(at, line.size(), line) != 0) {
            ADD_FAILURE() << "no boundary at " << at;
            return out;
        }
        at += line.size();
        size_t end = s.find("\r\n\r\n", at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "headers never end";
            return out;
        }
        Part p;
        // The CR LF that ends the last header is the first half of the blank line, so e equals end
        // there, l moves past end and the loop stops.
        for (size_t l = at; l < end;) {
            size_t e = s.find("\r\n", l);
            if (e == std::string::npos || e > end)
                e = end;
            std::string h = s.substr(l, e - l);
            size_t colon = h.find(": ");
            p.headers[h.substr(0, colon)] = h.substr(colon + 2);
            l = e + 2;
        }
        at = end + 4;
        size_t len = std::stoul(p.headers["Content-Length"]);
        // The body is measured by Content-Length and not searched for, because media bytes may
        // themselves contain CR LF or the boundary. The size test comes first so that the compare
        // stays within the string.
        if (at + len + 2 > s.size() || s.compare(at + len, 2, "\r\n") != 0) {
            ADD_FAILURE() << "body or CR LF missing at " << at;
            return out;
        }
        p.body.assign(b.begin() + (long)at, b.begin() + (long)(at + len));
        at += len + 2;
        out.push_back(p);
    }
    return out;
}

const std::string kPeer = std::string("/usr/bin/python3 ") + ORVA_TEST_SOURCE_DIR + "/tests/unit/ts/media_crypt_peer.py";
// Used by SetUp to derive the key and by decrypt() to let the peer derive the same one, so the two
// must agree.
const char *kNonce = "c0ffee00c0ffee00c0ffee00c0ffee00";

// Puts a scripted source below the real stream buffers and a FakeSession above the real packer.
// Frames enter through push(), drive() runs the packer, and parts_of() reads back what the session
// took.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto &s : g_src)
            s = Source{};
        avdm_set_source_ops(&k_src_ops);
        StreamTrans_SetSessionOps(&k_session_ops);
        g_budget = 1572864;
        ASSERT_EQ(http_media_key_derive(kNonce, 1, "admin", "secret"), 0);
    }
    // Contexts go down while the source operations are still installed, since stop and exit are
    // entries of that table. This also runs after the download test, which opens no buffers.
    void TearDown() override
    {
        for (int i : {AVDM_TYPE_AUDIO, AVDM_TYPE_MAIN}) {
            avdm_stop_context(i);
            avdm_destroy_context(i);
        }
        avdm_set_source_ops(nullptr);
        StreamTrans_SetSessionOps(nullptr);
    }

    // Must run before push(): creating the contexts is what fills g_src with the callbacks. The
    // assertions here return from this helper only, not from the test that called it.
    void open_buffers()
    {
        AvdcVideoAttr v{};
        v.stream_id = AVDC_STREAM_MAIN;
        v.width = v.max_width = 320;
        v.height = v.max_height = 240;
        v.fps_num = 25;
        v.fps_den = 1;
        v.bitrate = 512;
        v.codec = AVDC_CODEC_H264;
        ASSERT_EQ(avdm_create_context(AVDM_TYPE_MAIN, &v), 0);
        ASSERT_EQ(avdm_start_context(AVDM_TYPE_MAIN), 0);
        AvdcAudioAttr a{};
        a.stream_id = AVDC_STREAM_AUDIO_G711;
        a.codec = AVDC_CODEC_G711A;
        a.channels = 1;
        a.sample_rate = AVDC_SAMPLE_RATE_8000;
        a.bits_per_sample = 16;
        ASSERT_EQ(avdm_create_context(AVDM_TYPE_AUDIO, &a), 0);
        ASSERT_EQ(avdm_start_context(AVDM_TYPE_AUDIO), 0);
    }

    // Delivers one frame as an encoder would, through the callback saved at creation. A video
    // access unit goes in as a single pack, so pack length and total length are equal. Buffer
    // times are microseconds, so 40 ms becomes 40000.
    static void push(const MuxFrame &f)
    {
        if (f.audio) {
            const Source &s = g_src[AVDC_STREAM_AUDIO_G711];
            AvdcAudioFrame a{.data = f.data.data(), .len = (uint32_t)f.data.size(), .pts = f.time_ms * 1000};
            s.a.callback(s.a.user, &a);
        } else {
            const Source &s = g_src[AVDC_STREAM_MAIN];
            AvdcVideoFrame v{};
            v.packs[0].data = f.data.data();
            v.packs[0].len = (uint32_t)f.data.size();
            v.pack_count = 1;
            v.total_len = (uint32_t)f.data.size();
            v.pts = f.time_ms * 1000;
            v.frame_type = f.key ? AVDC_FRAME_KEY : AVDC_FRAME_P;
            s.v.callback(s.v.user, &v);
        }
    }

    // Steps both endpoints until neither moves.
    static void drive(StreamTransStream *video, StreamTransStream *audio, FakeSession *fs)
    {
        // Progress shows as more bytes sent, a new sequence number or another state; both
        // endpoints share one context, so looking at the video side covers the audio too. A part
        // held back for aggregation or for a retry counts as standing still. The cap of 200 rounds
        // ends a test that would otherwise spin.
        for (int i = 0; i < 200; i++) {
            size_t before = fs->sent.size();
            uint32_t seq = video->ctx->seq, state = video->ctx->state;
            StreamTrans_Process(video);
            StreamTrans_Process(audio);
            if (fs->sent.size() == before && video->ctx->seq == seq && video->ctx->state == state)
                return;
        }
    }

    // Decrypts the media parts with the peer and returns the TS.
    Bytes decrypt(const std::vector<Part> &parts)
    {
        // The peer joins its inputs in argument order, so the files are listed in the order of the
        // parts. The result stays in out.ts for later ffprobe runs.
        std::string files;
        for (size_t i = 0; i < parts.size(); i++) {
            std::string f = dir.file("part" + std::to_string(i));
            write_file(f, parts[i].body);
            files += " " + f;
        }
        int rc = 0;
        run(kPeer + " decrypt " + kNonce + " admin secret " + dir.file("out.ts") + files, &rc);
        EXPECT_EQ(rc, 0);
        return read_file(dir.file("out.ts"));
    }

    TempDir dir;
};

TEST_F(StreamTest, PreviewPartsDecryptToAStreamFfprobeReads)
{
    open_buffers();
    auto video = access_units(make_h264(dir, 50));
    Bytes alaw = make_alaw(dir, 2.0);
    auto frames = schedule(video, alaw);
    // Audio before the first key frame is skipped: the preview starts with
    // the key frame.
    std::vector<MuxFrame> early = {{true, false, 0, 0, Bytes(160, 0xD5)}};

    FakeSession fs;
    HttpStreamCtx ctx{};
    // 4711 comes back as X-Session-Id, the 1 turns encryption on, and the 0 after it leaves
    // aggregation off, so each part is sent without being held.
    ASSERT_EQ(HttpStreamCtx_Init(&ctx, HTTP_STREAM_PREVIEW, 4711, 1, 0, &fs), 0);
    EXPECT_EQ(ctx.out_size, 32768u);
    // With 276 bytes set aside, 32492 remain. That fits 172 TS packets of 188 bytes, 32336 in all,
    // while 173 would need 32524.
    EXPECT_EQ(ctx.ts.video.out_limit, 32768 - 276);
    StreamTransStream sv, sa;
    ASSERT_EQ(StreamTrans_Init(&sv, AVDM_TYPE_MAIN, &ctx), 0);
    ASSERT_EQ(StreamTrans_Init(&sa, AVDM_TYPE_AUDIO, &ctx), 0);
    EXPECT_EQ(g_src[AVDC_STREAM_MAIN].idr, 1);   // a preview asks for a key frame at once

    push(early[0]);
    drive(&sv, &sa, &fs);
    EXPECT_TRUE(fs.sent.empty());
    for (const MuxFrame &f : frames) {
        push(f);
        drive(&sv, &sa, &fs);
    }
    ASSERT_EQ(fs.close_word, 1u);
    auto parts = parts_of(fs.sent);
    // 50 video frames plus 100 audio frames: two seconds at 8000 bytes per second, cut into
    // 160-byte frames.
    ASSERT_EQ(parts.size(), 150u);   // one part per unit: none is larger than a part
    uint32_t seq = 0;
    for (auto &p : parts) {
        EXPECT_EQ(p.headers.size(), 5u);
        EXPECT_EQ(p.headers["Content-Type"], "video/mp2t");
        EXPECT_EQ(p.headers["X-Session-Id"], "4711");
        EXPECT_EQ(p.headers["X-If-Encrypt"], "1");
        // Video and audio draw from one counter in the shared context, so the numbers run on
        // without gaps across both.
        EXPECT_EQ(p.headers["X-Data-Sequence"], std::to_string(seq++));
        EXPECT_EQ(p.body.size() % 16, 0u);
    }
    Bytes ts = decrypt(parts);
    ASSERT_FALSE(ts.empty());
    // The first part starts with the markers and tables of the key frame.
    EXPECT_EQ(ts[188 + 4], TS_MARKER_KEYFRAME);
    // The PID is the low 13 bits of bytes 1 and 2 of a TS packet. The mask drops the three flag
    // bits above it, here in the third packet.
    EXPECT_EQ(get_be16(ts.data() + 2 * 188 + 1) & 0x1FFF, TS_PID_PAT);
    auto l = ffprobe_streams(dir.file("out.ts"), "-count_frames -count_packets -show_entries "
                             "stream=index,id,codec_name,codec_tag,nb_read_frames,nb_read_packets");
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "stream|index=0|codec_name=h264|codec_tag=0x001b|id=0x44|nb_read_frames=50|nb_read_packets=50");
    // ffprobe knows no codec for this stream type, so it counts packets but no frames. The audio
    // is therefore compared byte by byte further down.
    EXPECT_EQ(l[1], "stream|index=1|codec_name=unknown|codec_tag=0x0090|id=0x45|nb_read_frames=N/A|nb_read_packets=100");
    int rc = 0;
    std::string out = run(std::string("/usr/bin/python3 ") + ORVA_TEST_SOURCE_DIR + "/tests/e2e/common/decode_check.py " +
                              dir.file("out.ts") + " 2>&1",
                          &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(ffprobe_packet_data(dir.file("out.ts"), 1) == alaw);

    StreamTrans_DeInit(&sv);
    StreamTrans_DeInit(&sa);
    HttpStreamCtx_DeInit(&ctx);
    EXPECT_EQ(ctx.initialised, 0u);
}

TEST_F(StreamTest, AKeyFrameLargerThanAPartGoesOutInPartsOfOneSequence)
{
    open_buffers();
    FakeSession fs;
    HttpStreamCtx ctx{};
    // Encryption is off, so the part bodies can be joined and parsed as TS directly.
    ASSERT_EQ(HttpStreamCtx_Init(&ctx, HTTP_STREAM_PREVIEW, 1, 0, 0, &fs), 0);
    StreamTransStream sv, sa;
    StreamTrans_Init(&sv, AVDM_TYPE_MAIN, &ctx);
    StreamTrans_Init(&sa, AVDM_TYPE_AUDIO, &ctx);
    Bytes big = {0, 0, 0, 1, 0x65};
    big.resize(100000, 0x3C);
    push({false, true, 0, 0, big});
    drive(&sv, &sa, &fs);
    push({false, false, 40, 0, Bytes{0, 0, 0, 1, 0x41, 1, 2, 3}});
    drive(&sv, &sa, &fs);
    auto parts = parts_of(fs.sent);
    // A part of 172 packets carries at most 172 * 184 = 31648 payload bytes, so 100000 bytes need
    // four parts. The small frame after them makes the fifth.
    ASSERT_EQ(parts.size(), 5u);
    for (size_t i = 0; i < 4; i++) {
        // The sequence number counts units, not parts: all four pieces of the key frame carry 0,
        // and the next frame gets 1.
        EXPECT_EQ(parts[i].headers["X-Data-Sequence"], "0");
        EXPECT_EQ(parts[i].headers["X-If-Encrypt"], "0");
        EXPECT_LE(parts[i].body.size(), 172u * 188);
    }
    EXPECT_EQ(parts[0].body.size(), 172u * 188);
    EXPECT_EQ(parts[4].headers["X-Data-Sequence"], "1");
    Bytes ts;
    for (auto &p : parts)
        ts.insert(ts.end(), p.body.begin(), p.body.end());
    auto pes = pes_of(ts, TS_PID_VIDEO);
    ASSERT_EQ(pes.size(), 2u);
    EXPECT_TRUE(pes[0].payload == big);
    StreamTrans_DeInit(&sv);
    StreamTrans_DeInit(&sa);
    HttpStreamCtx_DeInit(&ctx);
}

TEST_F(StreamTest, SmallPartsAreAggregatedButKeyFramesGoAlone)
{
    open_buffers();
    FakeSession fs;
    HttpStreamCtx ctx{};
    // The last number, 1, turns aggregation on; the other preview tests pass 0.
    ASSERT_EQ(HttpStreamCtx_Init(&ctx, HTTP_STREAM_PREVIEW, 9, 0, 1, &fs), 0);
    StreamTransStream sv, sa;
    StreamTrans_Init(&sv, AVDM_TYPE_MAIN, &ctx);
    StreamTrans_Init(&sa, AVDM_TYPE_AUDIO, &ctx);
    Bytes idr = {0, 0, 0, 1, 0x65};
    idr.resize(2000, 0x11);
    push({false, true, 0, 0, idr});
    drive(&sv, &sa, &fs);
    EXPECT_EQ(fs.send_calls, 1);   // the key frame at once
    // Ten small audio frames within the 100 ms window are held and go out
    // together once 12,288 bytes or the window are passed.
    for (int i = 0; i < 10; i++) {
        push({true, false, (uint64_t)(i * 20), 0, Bytes(160, (uint8_t)i)});
        drive(&sv, &sa, &fs);
    }
    // Still one call: the ten audio parts are packed but held in the output buffer.
    EXPECT_EQ(fs.send_calls, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(110));
    // The frame that arrives after the window takes the ten held parts along in the same send,
    // which gives 12 parts in two calls.
    push({true, false, 200, 0, Bytes(160, 0x0A)});
    drive(&sv, &sa, &fs);
    EXPECT_EQ(fs.send_calls, 2);
    auto parts = parts_of(fs.sent);
    ASSERT_EQ(parts.size(), 12u);
    for (size_t i = 0; i < parts.size(); i++)
        EXPECT_EQ(parts[i].headers["X-Data-Sequence"], std::to_string(i));
    StreamTrans_DeInit(&sv);
    StreamTrans_DeInit(&sa);
    HttpStreamCtx_DeInit(&ctx);
}

TEST_F(StreamTest, SendResultsDriveTheRetryAndTheFailure)
{
    open_buffers();
    Bytes idr = {0, 0, 0, 1, 0x65};
    idr.resize(3000, 0x22);
    {
        // A short send, then a full socket: the rest waits 500 ms, and the
        // part goes out whole and in order.
        FakeSession fs;
        fs.script = {1000, -3};
        HttpStreamCtx ctx{};
        ASSERT_EQ(HttpStreamCtx_Init(&ctx, HTTP_STREAM_PREVIEW, 2, 0, 0, &fs), 0);
        StreamTransStream sv, sa;
        StreamTrans_Init(&sv, AVDM_TYPE_MAIN, &ctx);
        StreamTrans_Init(&sa, AVDM_TYPE_AUDIO, &ctx);
        push({false, true, 0, 0, idr});
        StreamTrans_Process(&sv);
        EXPECT_EQ(fs.sent.size(), 1000u);
        EXPECT_EQ(ctx.wait, 1u);
        EXPECT_EQ(HttpStreamCtx_IsSending(&ctx), 1);   // replies must wait for the part
        // A reply written now would land in the middle of the part's body, so the count must not
        // move while the part is unfinished.
        int replies = fs.reply_calls;
        StreamTrans_Process(&sv);                       // the short send counted as would-block
        StreamTrans_Process(&sa);
        // The wait belongs to the shared context, so neither endpoint tries the socket again
        // before the deadline.
        EXPECT_EQ(fs.send_calls, 1);
        EXPECT_EQ(fs.reply_calls, replies);
        ctx.wait_deadline = 0;   // as if 500 ms had passed
        StreamTrans_Process(&sv);
        EXPECT_EQ(fs.send_calls, 2);   // the -3
        ctx.wait_deadline = 0;
        // The script is used up, so this third send takes everything left. One well-formed part
        // afterwards shows that sending resumed at byte 1000, with nothing lost or repeated.
        StreamTrans_Process(&sv);
        EXPECT_EQ(HttpStreamCtx_IsSending(&ctx), 0);
        auto parts = parts_of(fs.sent);
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(fs.close_word, 1u);
        StreamTrans_DeInit(&sv);
        StreamTrans_DeInit(&sa);
        HttpStreamCtx_DeInit(&ctx);
    }
    {
        // A broken connection: the session is asked to close, and stays so.
        FakeSession fs;
        fs.script = {-1};
        HttpStreamCtx ctx{};
        ASSERT_EQ(HttpStreamCtx_Init(&ctx, HTTP_STREAM_PREVIEW, 3, 0, 0, &fs), 0);
        StreamTransStream sv;
        StreamTrans_Init(&sv, AVDM_TYPE_MAIN, &ctx);
        push({false, true, 40, 0, idr});
        StreamTrans_Process(&sv);
        EXPECT_EQ(ctx.state, (uint32_t)STREAM_TRANS_FAILED);
        EXPECT_EQ(fs.close_word, 2u);
        // Resetting the word by hand shows that a failed context asks for the close again on the
        // next Process call, and does so without another send.
        fs.close_word = 1;
        StreamTrans_Process(&sv);
        EXPECT_EQ(fs.close_word, 2u);
        EXPECT_EQ(fs.send_calls, 1);
        StreamTrans_DeInit(&sv);
        HttpStreamCtx_DeInit(&ctx);
    }
}

TEST_F(StreamTest, AReaderFarBehindJumpsToTheNextKeyFrame)
{
    open_buffers();
    FakeSession fs;
    HttpStreamCtx ctx{};
    ASSERT_EQ(HttpStreamCtx_Init(&ctx, HTTP_STREAM_PREVIEW, 5, 0, 0, &fs), 0);
    StreamTransStream sv, sa;
    StreamTrans_Init(&sv, AVDM_TYPE_MAIN, &ctx);
    StreamTrans_Init(&sa, AVDM_TYPE_AUDIO, &ctx);
    Bytes idr = {0, 0, 0, 1, 0x65, 1};
    push({false, true, 0, 0, idr});
    // Opening the preview has already requested a key frame, so the check below compares with this
    // count instead of zero.
    int idr_before = g_src[AVDC_STREAM_MAIN].idr;
    // The camera's clock moves on: the buffered units are 10 s old.
    time_t now = orva_time(nullptr);
    orva_set_time(now + 10);
    drive(&sv, &sa, &fs);
    orva_set_time(now);
    EXPECT_TRUE(fs.sent.empty());
    // Units this old are skipped, not sent late. Starting again in the middle of a picture group
    // could not be decoded, so the context waits for a key frame and asks the source for one.
    EXPECT_EQ(ctx.wait_key, 1u);
    EXPECT_GT(g_src[AVDC_STREAM_MAIN].idr, idr_before);
    push({false, true, 80, 0, idr});
    drive(&sv, &sa, &fs);
    EXPECT_EQ(parts_of(fs.sent).size(), 1u);
    StreamTrans_DeInit(&sv);
    StreamTrans_DeInit(&sa);
    HttpStreamCtx_DeInit(&ctx);
}

// Builds a stored unit, header first and payload right behind it, the layout fs_download_next
// reads the header from.
Bytes unit_of(uint8_t media, uint8_t type, uint64_t pts_us, const Bytes &payload)
{
    Bytes u(AVDM_UNIT_HEADER_LEN + payload.size());
    AvdmUnitHeader h{.pts = pts_us, .length = (uint32_t)payload.size(), .media = media, .frame_type = type, .crc = 0};
    avdm_unit_header_write(u.data(), &h);
    memcpy(u.data() + AVDM_UNIT_HEADER_LEN, payload.data(), payload.size());
    return u;
}

TEST_F(StreamTest, DownloadPartsCarryTheUnitTimeAndEndWithOneNotice)
{
    // The unit list and its index are globals that outlive a test, so both start over here.
    g_dl_units.clear();
    g_dl_next = 0;
    Bytes idr = {0, 0, 0, 1, 0x65, 7};
    g_dl_units.push_back(unit_of(AVDM_MEDIA_VIDEO, 1, 0, idr));
    g_dl_units.push_back(unit_of(AVDM_MEDIA_VIDEO, 2, 40000, {0, 0, 0, 1, 0x41, 8}));
    g_dl_units.push_back(unit_of(AVDM_MEDIA_AUDIO, 0, 40000, Bytes(160, 0xD5)));
    FakeSession fs;
    HttpStreamCtx ctx{};
    ASSERT_EQ(HttpStreamCtx_Init(&ctx, HTTP_STREAM_DOWNLOAD, 77, 1, 0, &fs), 0);
    EXPECT_EQ(ctx.rate_limited, 1u);
    EXPECT_EQ(ctx.meter.limit, 1572864u);
    StreamTransStream s;
    StreamTrans_Init(&s, 12, &ctx);
    // Three units need fewer than ten calls; the rest run into the end of the source and would
    // reveal a repeated notice.
    for (int i = 0; i < 10; i++)
        StreamTrans_Process(&s);
    EXPECT_EQ(fs.finished, 1);   // once, though the source keeps saying it ended
    auto parts = parts_of(fs.sent);
    ASSERT_EQ(parts.size(), 3u);
    const char *iframe[] = {"1", "0", "0"};
    for (size_t i = 0; i < 3; i++) {
        // Two more headers than in a preview part: the unit's time and the key frame flag.
        EXPECT_EQ(parts[i].headers.size(), 7u);
        // The time comes from the descriptor's UTC value, not from the unit's own pts: the audio
        // unit has pts 40000 like the frame before it, yet reports 80 ms after the start.
        EXPECT_EQ(parts[i].headers["X-Data-PTS"], std::to_string(1700000000000ull + i * 40));
        EXPECT_EQ(parts[i].headers["X-If-IFrame"], iframe[i]);
        EXPECT_EQ(parts[i].headers["X-Session-Id"], "77");
    }
    // The meter counts every byte sent, part headers and boundaries included.
    EXPECT_EQ(ctx.meter.total, (uint64_t)fs.sent.size());
    // A budget change of the stream limits reaches the meter.
    g_budget = 262144;
    StreamTransWrap_AutoSpeedLimit(&ctx);
    EXPECT_EQ(ctx.meter.limit, 262144u);
    // One 250 ms slot gets a quarter of the limit: 262144 / 4 = 65536.
    EXPECT_EQ(ctx.meter.nominal, 65536u);
    StreamTrans_DeInit(&s);
    HttpStreamCtx_DeInit(&ctx);
}

// Last of its suite: the microphone stays muted for a second afterwards.
TEST_F(StreamTest, HalfDuplexTalkMutesTheMicrophoneInTheStream)
{
    open_buffers();
    FakeSession fs;
    HttpStreamCtx ctx{};
    ASSERT_EQ(HttpStreamCtx_Init(&ctx, HTTP_STREAM_PREVIEW, 6, 0, 0, &fs), 0);
    StreamTransStream sv, sa;
    StreamTrans_Init(&sv, AVDM_TYPE_MAIN, &ctx);
    StreamTrans_Init(&sa, AVDM_TYPE_AUDIO, &ctx);
    Bytes idr = {0, 0, 0, 1, 0x65, 1};
    push({false, true, 0, 0, idr});
    push({true, false, 0, 0, Bytes(160, 0x2A)});
    drive(&sv, &sa, &fs);
    // A half-duplex talk begins: its audio arrives as TS.
    msg_box_init(0);
    ts_package_unpack_set_talk_mode(TALK_MODE_HALF_DUPLEX);
    {
        TsPackage pkg;
        ts_package_init(&pkg, 0);
        Bytes out(188 * 40), voice(160, 0x55);
        std::vector<std::pair<uint32_t, Bytes>> frames = {{TS_NAL_IDR, idr}, {TS_NAL_AUDIO, voice},
                                                          {TS_NAL_AUDIO, voice}};
        Bytes ts;
        for (auto &[nal, d] : frames) {
            TsFrameInfo info{.codec = 0, .nal_kind = nal, .length = (uint32_t)d.size(), .time_ms = 0, .key_time = 0};
            // The packer takes codec, kind, length and times from here, so this has to precede the
            // pack call for each frame.
            ts_package_set_frame(&pkg, &info);
            TsPackParams p{.nal_kind = nal, .data = d.data(), .length = (int32_t)d.size(), .output = out.data(),
                           .out_bytes = 0, .left = 0};
            ts_package_pack(&pkg, &p);
            ts.insert(ts.end(), out.begin(), out.begin() + p.out_bytes);
        }
        // Two null packets follow the voice: sync byte 0x47, PID 0x1FFF, payload only, filled with
        // 0xFF.
        ts.resize(ts.size() + 188 * 2, 0xFF);
        for (size_t i = ts.size() - 376; i < ts.size(); i += 188)
            ts[i] = 0x47, ts[i + 1] = 0x1F, ts[i + 2] = 0xFF, ts[i + 3] = 0x10;
        ts_package_unpack_talk(ts.data(), (int)ts.size(), 0);
    }
    ASSERT_EQ(talk_mute_active(), 1);
    push({true, false, 20, 0, Bytes(160, 0x2A)});
    drive(&sv, &sa, &fs);
    Bytes ts;
    for (auto &p : parts_of(fs.sent))
        ts.insert(ts.end(), p.body.begin(), p.body.end());
    auto audio = pes_of(ts, TS_PID_AUDIO);
    // Still two audio units: muting replaces the payload with the same number of bytes and does
    // not drop the frame.
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0].payload, Bytes(160, 0x2A));
    EXPECT_EQ(audio[1].payload, Bytes(160, 0xFF));   // muted while the client talks
    StreamTrans_DeInit(&sv);
    StreamTrans_DeInit(&sa);
    HttpStreamCtx_DeInit(&ctx);
}

TEST(StreamTrans, ConfigAndSetUpRefuseBadValues)
{
    int32_t d = 0, r = 0;
    ASSERT_EQ(StreamTrans_SetConfig(32768, 65536), 0);
    EXPECT_EQ(StreamTrans_SetConfig(32767, 65536), -1);
    EXPECT_EQ(StreamTrans_SetConfig(65536, 100), -1);
    // The two refused calls must leave the accepted pair in place. 32768 is accepted as the direct
    // size, while one byte less is refused.
    StreamTrans_GetConfig(&d, &r);
    EXPECT_EQ(d, 32768);
    EXPECT_EQ(r, 65536);
    StreamTrans_SetSessionOps(&k_session_ops);
    FakeSession relay;
    relay.relay = true;
    HttpStreamCtx ctx{};
    EXPECT_EQ(HttpStreamCtx_Init(nullptr, 0, 0, 0, 0, &relay), -1);
    EXPECT_EQ(HttpStreamCtx_Init(&ctx, 6, 0, 0, 0, &relay), -1);
    EXPECT_EQ(HttpStreamCtx_Init(&ctx, 0, 0, 0, 0, nullptr), -1);
    ASSERT_EQ(HttpStreamCtx_Init(&ctx, 0, 0, 0, 0, &relay), 0);
    EXPECT_EQ(ctx.out_size, 65536u);   // relay sessions get the relay size
    EXPECT_EQ(ctx.ts.video.out_limit, 65536 - 276);
    // A second set-up reports success but ignores its arguments, so kind stays 0 instead of
    // becoming 1.
    EXPECT_EQ(HttpStreamCtx_Init(&ctx, 1, 0, 0, 0, &relay), 0);   // already set up: untouched
    EXPECT_EQ(ctx.kind, 0u);
    HttpStreamCtx_DeInit(&ctx);
    EXPECT_EQ(HttpStreamCtx_IsSending(&ctx), 0);
    // The sizes are global, and the preview test counts on 32768 for a direct session.
    StreamTrans_SetConfig(32768, 32768);
    StreamTrans_SetSessionOps(nullptr);
    EXPECT_EQ(StreamTrans_Pack(nullptr), -1);
    EXPECT_EQ(StreamTrans_Process(nullptr), 0);
}

TEST(StreamTrans, IovPackHoldsTenEntries)
{
    IovPack p{};
    uint8_t b[4];
    for (int i = 0; i < IOV_PACK_MAX; i++)
        ASSERT_EQ(IovPack_Add(&p, b, 4), 0);
    EXPECT_EQ(IovPack_Add(&p, b, 4), -1);
    // Ten entries of 4 bytes; the refused eleventh added nothing to the total.
    EXPECT_EQ(p.total, 40u);
    EXPECT_EQ(IovPack_Add(&p, nullptr, 4), -1);
    EXPECT_EQ(IovPack_Add(nullptr, b, 4), -1);
}

TEST(FlowMeter, SlotBudgetsPaceTheBytes)
{
    FlowMeter m;
    flow_meter_init(&m, 400000);   // 100,000 bytes per 250 ms slot
    EXPECT_EQ(m.nominal, 100000u);
    // Slots begin at multiples of 250 ms, so with this start the boundaries fall on t0, t0 + 250
    // and so on, and the table can use plain offsets.
    uint64_t t0 = 1000000;         // a multiple of 250
    struct Step {
        uint64_t at;        // ms after t0
        uint32_t bytes;
        uint64_t hold;      // expected hold-off, ms after t0 (0: none)
        uint32_t budget;    // of the slot after the step
    } steps[] = {
        {0, 50000, 0, 100000},
        {100, 50000, 250, 100000},       // the slot's budget is reached: wait for the next slot
        {250, 10000, 250, 100000},       // next slot: on budget, no error
        {500, 0, 250, 100000 + 50000},   // a slot that sent 10,000 of 100,000: the next may send more, capped at +50%
        {4000, 1000, 250, 100000},       // 2 s idle: the meter starts afresh
    };
    for (const Step &s : steps) {
        flow_meter_update(&m, s.bytes, t0 + s.at);
        // A hold of 0 means none and is kept apart, as subtracting t0 from it would wrap around. A
        // hold that has passed stays stored, which is why later steps still show 250.
        uint64_t hold = m.hold_ms ? m.hold_ms - t0 : 0;
        if (s.at == 4000)
            hold = m.hold_ms;   // restart cleared it
        EXPECT_EQ(hold, s.at == 4000 ? 0 : s.hold) << s.at;
        EXPECT_EQ(m.budget, s.budget) << s.at;
    }
    EXPECT_EQ(m.start_ms, t0 + 4000);
    // 50000 + 50000 + 10000 + 0 + 1000: the fresh start after the idle time does not clear the
    // total.
    EXPECT_EQ(m.total, 111000u);
    EXPECT_TRUE(flow_meter_must_wait(&m, t0 + 4000) == 0);
    // Over budget: wait until the next slot boundary.
    flow_meter_update(&m, 200000, t0 + 4010);
    EXPECT_EQ(m.hold_ms, t0 + 4250);
    EXPECT_TRUE(flow_meter_must_wait(&m, t0 + 4249));
    // The hold time itself is already free to send.
    EXPECT_FALSE(flow_meter_must_wait(&m, t0 + 4250));
    // A sent-too-much slot: the next budget shrinks, at most by half.
    flow_meter_update(&m, 0, t0 + 4260);
    // The slot took 1000 + 200000 bytes, 101000 over its budget. The cut stops at half of the
    // nominal 100000.
    EXPECT_EQ(m.budget, 50000u);
    // Setting the same limit changes nothing; a new one starts over.
    flow_meter_set_limit(&m, 400000);
    EXPECT_EQ(m.total, 311000u);
    flow_meter_set_limit(&m, 0);
    // A limit of 0 is ignored, and the old one stays in force.
    EXPECT_EQ(m.limit, 400000u);
    flow_meter_set_limit(&m, 800000);
    EXPECT_EQ(m.total, 0u);
    EXPECT_EQ(m.nominal, 200000u);
}

}  // namespace
