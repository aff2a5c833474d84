// The TS reader: what our packer wrote and what ffmpeg wrote come back frame
// by frame; broken input (cut packets, lost sync, oversized or malformed
// headers, lost packets, odd tables) is refused or skipped, never read past.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <map>

#include "media/media/frame_queue.h"
#include "media/media/ringbuf.h"
#include "platform/bytes.h"
#include "streaming/ts/ts_demux.h"
#include "streaming/ts/ts_mux.h"
#include "tests/unit/ts/ts_fixture.h"

namespace {

struct Frame {
    bool video;
    Bytes data;
    FrameRecord rec;
};

// A demuxer over a ring with both queues of slot 0 bound; frames are taken
// out as they complete.
class Reader {
public:
    explicit Reader(uint32_t queue_size = 256 * 1024, uint32_t ring_size = 64 * 1024)
    {
        EXPECT_EQ(ringbuf_init(nullptr, 0, 0, ring_size, &ring), 0);
        EXPECT_EQ(framebuf_init(nullptr, queue_size, &vq), 0);
        EXPECT_EQ(framebuf_init(nullptr, queue_size, &aq), 0);
        ts_demux_init(&d);
        ts_demux_set_input(&ring, &d);
        EXPECT_EQ(ts_demux_bind_queues(&vq, &aq, 0, &d), 0);
    }
    ~Reader()
    {
        ringbuf_deinit(1, &ring);
        framebuf_deinit(1, &vq);
        framebuf_deinit(1, &aq);
    }
    // Feeds everything; returns the count of each result.
    std::map<int, int> feed(const Bytes &ts)
    {
        std::map<int, int> results;
        size_t off = 0;
        for (;;) {
            while (off < ts.size()) {
                int room = ringbuf_free_space(&ring);
                if (room <= 0)
                    break;
                size_t n = std::min<size_t>((size_t)room, ts.size() - off);
                memcpy(ringbuf_write_ptr(&ring), ts.data() + off, n);
                ringbuf_produce((uint32_t)n, &ring);
                off += n;
            }
            while (ringbuf_used(&ring) >= 377) {
                int r = ts_demux_step(&d);
                results[r]++;
                if (r == TS_DEMUX_QUEUE_FULL) {
                    take();
                    if (ts_demux_step(&d) == TS_DEMUX_QUEUE_FULL)
                        ts_demux_drop_partial(&d);
                }
                take();
            }
            if (off >= ts.size())
                break;
        }
        return results;
    }
    // Complete frames: every entry but the newest.
    void take()
    {
        for (FrameQueue *q : {&vq, &aq}) {
            while (framebuf_count(q) > 1) {
                Frame f;
                f.video = q == &vq;
                framebuf_get_head_info(&f.rec, q);
                f.data.assign(framebuf_head_data(q), framebuf_head_data(q) + framebuf_head_size(q));
                framebuf_pop(q);
                frames.push_back(f);
            }
        }
    }
    std::vector<Frame> of(bool video) const
    {
        std::vector<Frame> out;
        for (auto &f : frames)
            if (f.video == video)
                out.push_back(f);
        return out;
    }
    RingBuf ring;
    FrameQueue vq, aq;
    TsDemux d;
    std::vector<Frame> frames;
};

// A null packet: pushes the last real packet through (the reader needs the
// next sync byte behind each packet).
Bytes null_packets(int n)
{
    Bytes b;
    for (int i = 0; i < n; i++) {
        Bytes p(188, 0xFF);
        p[0] = 0x47, p[1] = 0x1F, p[2] = 0xFF, p[3] = (uint8_t)(0x10 | (i & 15));
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(TsDemux, ReadsBackWhatThePackerWrote)
{
    TempDir dir;
    auto video = access_units(make_h264(dir, 50));
    Bytes alaw = make_alaw(dir, 2.0);
    auto frames = schedule(video, alaw);
    // Every PES has its length, so each frame completes with its last
    // packet; the null packets push the final packet through.
    Bytes ts = cat({mux(frames), null_packets(3)});
    Reader r;
    auto res = r.feed(ts);
    auto v = r.of(true);
    auto a = r.of(false);
    ASSERT_EQ(v.size(), 50u);
    ASSERT_EQ(a.size(), 100u);
    EXPECT_EQ(res[TS_DEMUX_TABLES_CHANGED], 1);   // the first PMT; repeats change nothing
    EXPECT_EQ(res[TS_DEMUX_VIDEO_FRAME], 50);
    EXPECT_EQ(res[TS_DEMUX_AUDIO_FRAME], 100);
    int keys = 0;
    for (size_t i = 0; i < v.size(); i++) {
        EXPECT_TRUE(v[i].data == video[i]) << i;
        EXPECT_EQ(v[i].rec.time1, (int64_t)(i * 3600)) << i;
        EXPECT_EQ(v[i].rec.time2, (int64_t)(i * 3600)) << i;
        EXPECT_EQ(frameinfo_get_kind(&v[i].rec), 0u);
        EXPECT_TRUE(v[i].rec.flags & (1u << 28));
        bool key = (v[i].rec.flags >> 24) & 1;
        EXPECT_EQ(key, i % 10 == 0) << i;
        // After a key-frame marker the frame carries its time value.
        if (key) {
            EXPECT_TRUE((v[i].rec.flags >> 25) & 1);
            EXPECT_EQ(v[i].rec.value, 1700000000 + keys);
            keys++;
        } else {
            EXPECT_EQ(v[i].rec.value, -1);
        }
    }
    Bytes audio;
    for (size_t i = 0; i < a.size(); i++) {
        EXPECT_EQ(a[i].rec.time1, (int64_t)(i * 1800)) << i;
        audio.insert(audio.end(), a[i].data.begin(), a[i].data.end());
    }
    EXPECT_TRUE(audio == alaw);
}

// ffmpeg's own muxer: H.264 and AAC (stream type 0x0F, split into ADTS
// frames) or MPEG audio (0x03).
TEST(TsDemux, ReadsATransportStreamWrittenByFfmpeg)
{
    TempDir dir;
    make_h264(dir, 50);
    int rc = 0;
    struct Case {
        const char *codec;
        const char *fmt;
        int split;   // 1: one frame per ADTS frame
    } cases[] = {{"aac", "adts", 1}, {"mp2", "mp2", 0}};
    for (const Case &c : cases) {
        std::string ts = dir.file(std::string("ff_") + c.codec + ".ts");
        run("ffmpeg -v error -y -i " + dir.file("src.h264") + " -f lavfi -i sine=frequency=1000:sample_rate=48000 "
            "-t 2 -c:v copy -c:a " + c.codec + " -f mpegts " + ts, &rc);
        ASSERT_EQ(rc, 0);
        run("ffmpeg -v error -y -i " + ts + " -map 0:a -c copy -f " + c.fmt + " " + dir.file("a.raw") +
                " -map 0:v -c copy -f h264 " + dir.file("v.raw"), &rc);
        ASSERT_EQ(rc, 0);
        auto count = ffprobe_streams(ts, "-select_streams a -count_packets -show_entries stream=nb_read_packets");
        ASSERT_EQ(count.size(), 1u);
        Reader r;
        r.feed(cat({read_file(ts), null_packets(3)}));
        // The last PES of each stream has no successor to close it when its
        // length is 0 (video); audio PES have lengths.
        auto v = r.of(true);
        auto a = r.of(false);
        EXPECT_GE(v.size(), 49u) << c.codec;
        Bytes vs, as;
        for (auto &f : v)
            vs.insert(vs.end(), f.data.begin(), f.data.end());
        for (auto &f : a)
            as.insert(as.end(), f.data.begin(), f.data.end());
        Bytes vref = read_file(dir.file("v.raw"));
        ASSERT_LE(vs.size(), vref.size());
        EXPECT_TRUE(std::equal(vs.begin(), vs.end(), vref.begin())) << c.codec;
        EXPECT_TRUE(as == read_file(dir.file("a.raw"))) << c.codec;
        if (c.split) {
            EXPECT_EQ("stream|nb_read_packets=" + std::to_string(a.size()), count[0]) << c.codec;
            for (auto &f : a)
                EXPECT_EQ(f.data[0], 0xFF) << "each frame starts with its ADTS header";
        }
        EXPECT_EQ(r.d.slots[0].audio_type, c.split ? 0x0Fu : 0x03u);
    }
}

// A small stream: a PAT, a PMT and audio PES of known content.
struct Tiny {
    Bytes ts;
    std::vector<Bytes> frames;
};

Bytes packet(uint16_t pid, bool pusi, uint8_t cc, const Bytes &payload)
{
    Bytes p(188, 0xFF);
    p[0] = 0x47;
    p[1] = (uint8_t)((pusi ? 0x40 : 0) | (pid >> 8));
    p[2] = (uint8_t)pid;
    size_t n = std::min<size_t>(payload.size(), 184);
    if (n < 184) {
        p[3] = (uint8_t)(0x30 | (cc & 15));
        p[4] = (uint8_t)(183 - n);
        if (p[4])
            p[5] = 0;
    } else {
        p[3] = (uint8_t)(0x10 | (cc & 15));
    }
    memcpy(p.data() + 188 - n, payload.data(), n);
    return p;
}

Bytes section(uint8_t table_id, const Bytes &body)
{
    Bytes s = {0, table_id, (uint8_t)(0xB0 | ((body.size() + 4) >> 8)), (uint8_t)(body.size() + 4)};
    s.insert(s.end(), body.begin(), body.end());
    uint8_t crc[4];
    put_be32(crc, ts_crc32(s.data() + 1, s.size() - 1));
    s.insert(s.end(), crc, crc + 4);
    return s;
}

Bytes pat(std::vector<std::pair<uint16_t, uint16_t>> programs, uint8_t cc = 0)
{
    Bytes body = {0x00, 0x01, 0xC1, 0x00, 0x00};
    for (auto [num, pid] : programs) {
        body.push_back((uint8_t)(num >> 8));
        body.push_back((uint8_t)num);
        body.push_back((uint8_t)(0xE0 | (pid >> 8)));
        body.push_back((uint8_t)pid);
    }
    return packet(0, true, cc, section(0, body));
}

Bytes pmt(uint16_t pmt_pid, uint16_t number, uint8_t atype, uint16_t apid, uint8_t cc = 0)
{
    Bytes body = {(uint8_t)(number >> 8), (uint8_t)number, 0xC1, 0x00, 0x00, (uint8_t)(0xE0 | (apid >> 8)),
                  (uint8_t)apid, 0xF0, 0x00, atype, (uint8_t)(0xE0 | (apid >> 8)), (uint8_t)apid, 0xF0, 0x00};
    return packet(pmt_pid, true, cc, section(2, body));
}

Bytes pes(uint8_t sid, const Bytes &payload, int64_t pts, bool bounded = true)
{
    uint16_t len = bounded ? (uint16_t)(payload.size() + 8) : 0;
    Bytes h = {0, 0, 1, sid, (uint8_t)(len >> 8), (uint8_t)len, 0x80, 0x80, 5};
    uint8_t t[5];
    t[0] = (uint8_t)(0x21 | ((pts >> 29) & 0x0E));
    t[1] = (uint8_t)(pts >> 22);
    t[2] = (uint8_t)(((pts >> 14) & 0xFE) | 1);
    t[3] = (uint8_t)(pts >> 7);
    t[4] = (uint8_t)(((pts << 1) & 0xFE) | 1);
    h.insert(h.end(), t, t + 5);
    h.insert(h.end(), payload.begin(), payload.end());
    return h;
}

// Audio PES of `n` frames on PID 0x45, one per packet.
Tiny tiny(int n, uint32_t frame = 160)
{
    Tiny t;
    t.ts = cat({pat({{1, 0x12}}), pmt(0x12, 1, 0x90, 0x45)});
    for (int i = 0; i < n; i++) {
        Bytes f(frame);
        for (uint32_t k = 0; k < frame; k++)
            f[k] = (uint8_t)((i * 3 + k) & 0x3F);   // never a sync byte
        t.frames.push_back(f);
        t.ts = cat({t.ts, packet(0x45, true, (uint8_t)i, pes(0xC0, f, i * 1800))});
    }
    t.ts = cat({t.ts, null_packets(2)});
    return t;
}

size_t payload_at(const uint8_t *p)
{
    return (p[3] & 0x20) ? 5u + p[4] : 4u;
}

void expect_frames(const Reader &r, const std::vector<Bytes> &want, const std::string &what)
{
    auto a = r.of(false);
    ASSERT_EQ(a.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_TRUE(a[i].data == want[i]) << what << " frame " << i;
}

TEST(TsDemux, TruncatedInputWaitsAndNeverReadsPast)
{
    Tiny t = tiny(5);
    for (size_t cut : {1ul, 100ul, 187ul, 188ul, 376ul, 377ul, 600ul, t.ts.size() - 1}) {
        Reader r;
        Bytes part(t.ts.begin(), t.ts.begin() + (long)cut);
        r.feed(part);   // ends mid-packet: nothing more is read
        r.feed(Bytes(t.ts.begin() + (long)cut, t.ts.end()));
        expect_frames(r, t.frames, "cut at " + std::to_string(cut));
    }
    // Fewer than two packets never give more than -1.
    Reader r;
    Bytes two(t.ts.begin(), t.ts.begin() + 376);
    memcpy(ringbuf_write_ptr(&r.ring), two.data(), two.size());
    ringbuf_produce(376, &r.ring);
    EXPECT_EQ(ts_demux_step(&r.d), TS_DEMUX_NEED_DATA);
    EXPECT_EQ(ringbuf_used(&r.ring), 376);
}

TEST(TsDemux, GarbageAndBadSyncBytesAreSkipped)
{
    Tiny t = tiny(6);
    struct Case {
        const char *what;
        std::function<Bytes(const Bytes &)> mangle;
        std::vector<int> lost;   // frames that cannot survive
    } cases[] = {
        {"leading garbage", [](const Bytes &b) { return cat({Bytes(77, 0x47), b}); }, {}},
        {"garbage between packets",
         [](const Bytes &b) { return cat({Bytes(b.begin(), b.begin() + 188 * 4), Bytes(50, 0x00),
                                          Bytes(b.begin() + 188 * 4, b.end())}); },
         {1}},   // a packet counts only when the next sync byte confirms it
        {"a sync byte overwritten",
         [](const Bytes &b) { Bytes c = b; c[188 * 4] = 0x48; return c; },
         {1, 2}},   // its packet, and the one before whose sync it no longer confirms
        {"no sync at all for a while",
         [](const Bytes &b) { return cat({Bytes(b.begin(), b.begin() + 188 * 3), Bytes(1000, 0x11),
                                          Bytes(b.begin() + 188 * 3, b.end())}); },
         {0}},
    };
    for (const Case &c : cases) {
        Reader r;
        r.feed(c.mangle(t.ts));
        std::vector<Bytes> want;
        for (size_t i = 0; i < t.frames.size(); i++)
            if (std::find(c.lost.begin(), c.lost.end(), (int)i) == c.lost.end())
                want.push_back(t.frames[i]);
        expect_frames(r, want, c.what);
    }
}

TEST(TsDemux, MalformedPacketsAreRefusedOneByteAtATime)
{
    Tiny t = tiny(4);
    struct Case {
        const char *what;
        size_t packet;        // index in the stream (2 is the first audio packet)
        std::function<void(uint8_t *)> mangle;
        int lost;             // audio frame lost, -1 none
    } cases[] = {
        {"adaptation field past the packet", 3, [](uint8_t *p) { p[3] = 0x30 | (p[3] & 15); p[4] = 184; }, 1},
        {"PES header data length past its fields", 2, [](uint8_t *p) { p[payload_at(p) + 8] = 2; }, 0},
        {"PTS flags forbidden value", 4, [](uint8_t *p) { p[payload_at(p) + 7] = 0x40; }, 2},
        {"PES header longer than the PES", 5,
         [](uint8_t *p) { p[payload_at(p) + 4] = 0; p[payload_at(p) + 5] = 2; }, 3},
        {"section longer than the packet", 0,
         [](uint8_t *p) { p[payload_at(p) + 2] = 0xBF; p[payload_at(p) + 3] = 0xFF; }, -2},
    };
    for (const Case &c : cases) {
        Bytes ts = t.ts;
        c.mangle(ts.data() + c.packet * 188);
        Reader r;
        auto res = r.feed(ts);
        EXPECT_GE(res[TS_DEMUX_NEED_DATA], 1) << c.what;
        std::vector<Bytes> want;
        if (c.lost != -2)
            for (size_t i = 0; i < t.frames.size(); i++)
                if ((int)i != c.lost)
                    want.push_back(t.frames[i]);
        expect_frames(r, want, c.what);
    }
}

TEST(TsDemux, OversizedPesLengthIsRefusedAndTheNextPesIsRead)
{
    // A PES announcing 60,000 bytes into a 6,144-byte queue, then good ones.
    Bytes f(160, 0x5A);
    Bytes big = pes(0xC0, f, 0);
    big[4] = 0xEA, big[5] = 0x60;
    Bytes ts = cat({pat({{1, 0x12}}), pmt(0x12, 1, 0x90, 0x45), packet(0x45, true, 0, big)});
    std::vector<Bytes> want;
    for (int i = 1; i < 4; i++) {
        Bytes g(160, (uint8_t)i);
        want.push_back(g);
        ts = cat({ts, packet(0x45, true, (uint8_t)i, pes(0xC0, g, i * 1800))});
    }
    ts = cat({ts, null_packets(2)});
    Reader r(6144);
    auto res = r.feed(ts);
    EXPECT_EQ(res[TS_DEMUX_NEED_DATA], 1);
    expect_frames(r, want, "after an oversized PES");
}

TEST(TsDemux, AFullQueueConsumesNothingUntilRoomIsMade)
{
    Tiny t = tiny(14);
    Reader r;
    // Feed without taking frames out: after ten entries the queue is full.
    memcpy(ringbuf_write_ptr(&r.ring), t.ts.data(), t.ts.size());
    ringbuf_produce((uint32_t)t.ts.size(), &r.ring);
    int full = 0;
    for (int i = 0; i < 40 && full == 0; i++)
        full = ts_demux_step(&r.d) == TS_DEMUX_QUEUE_FULL;
    ASSERT_EQ(full, 1);
    EXPECT_EQ(framebuf_count(&r.aq), 10u);
    int used = ringbuf_used(&r.ring);
    EXPECT_EQ(ts_demux_step(&r.d), TS_DEMUX_QUEUE_FULL);
    EXPECT_EQ(ringbuf_used(&r.ring), used);
    r.take();
    EXPECT_EQ(ts_demux_step(&r.d), TS_DEMUX_AUDIO_FRAME);
    EXPECT_EQ(ts_demux_drop_partial(&r.d), -1);   // no step reported a full queue since
}

TEST(TsDemux, LostPacketsDropTheFrameTheyBroke)
{
    // Frames of three packets each; the middle packet of frame 1 is lost, and
    // frame 2's first packet is sent twice.
    Bytes ts = cat({pat({{1, 0x12}}), pmt(0x12, 1, 0x90, 0x45)});
    std::vector<Bytes> frames;
    uint8_t cc = 0;
    for (int i = 0; i < 4; i++) {
        Bytes f(500);
        for (size_t k = 0; k < f.size(); k++)
            f[k] = (uint8_t)(i + k * 7);
        frames.push_back(f);
        Bytes p = pes(0xC0, f, i * 1800);
        for (size_t off = 0, n = 0; off < p.size(); off += 184, n++) {
            Bytes chunk(p.begin() + (long)off, p.begin() + (long)std::min(p.size(), off + 184));
            Bytes k = packet(0x45, off == 0, cc++, chunk);
            if (i == 1 && n == 1)
                continue;   // lost
            ts = cat({ts, k});
            if (i == 2 && n == 0)
                ts = cat({ts, k});   // repeated
        }
    }
    ts = cat({ts, null_packets(2)});
    Reader r;
    r.feed(ts);
    expect_frames(r, {frames[0], frames[2], frames[3]}, "continuity");
}

TEST(TsDemux, TablesOnlyCountWhenTheyAddUp)
{
    // A PAT of 33 programs is ignored; a PMT on a PID no PAT named is not
    // parsed, so its stream is unknown.
    std::vector<std::pair<uint16_t, uint16_t>> many;
    for (int i = 1; i <= 33; i++)
        many.push_back({(uint16_t)i, (uint16_t)(0x100 + i)});
    Bytes f(160, 0x77);
    Bytes ts = cat({pat(many), pmt(0x101, 1, 0x90, 0x45), packet(0x45, true, 0, pes(0xC0, f, 0)),
                    pmt(0x12, 1, 0x90, 0x45), null_packets(2)});
    Reader r;
    auto res = r.feed(ts);
    EXPECT_EQ(res[TS_DEMUX_TABLES_CHANGED], 0);
    EXPECT_EQ(res[TS_DEMUX_UNKNOWN_PID], 3);   // both PMTs and the audio
    EXPECT_TRUE(r.of(false).empty());
    // With a proper PAT the same PMT enters slot 0; a second PAT without the
    // program takes it away again.
    Reader r2;
    res = r2.feed(cat({pat({{0, 0x10}, {1, 0x12}}), pmt(0x12, 1, 0x91, 0x45), pat({{2, 0x13}}, 1),
                       null_packets(2)}));
    EXPECT_EQ(res[TS_DEMUX_TABLES_CHANGED], 2);
    EXPECT_EQ(ts_demux_audio_type(0, &r2.d), 0u);
}

TEST(TsDemux, AChangedAudioPidClosesTheFrameInProgress)
{
    Bytes f(300, 0x42);
    Bytes p = pes(0xC0, f, 0, false);   // unbounded: only the next start closes it
    Bytes ts = cat({pat({{1, 0x12}}), pmt(0x12, 1, 0x90, 0x45), packet(0x45, true, 0, Bytes(p.begin(), p.begin() + 184)),
                    packet(0x45, false, 1, Bytes(p.begin() + 184, p.end())), pmt(0x12, 1, 0x90, 0x46, 1),
                    null_packets(2)});
    Reader r;
    auto res = r.feed(ts);
    EXPECT_EQ(res[TS_DEMUX_TABLES_CHANGED], 2);
    expect_frames(r, {f}, "closed by the PMT");
    EXPECT_EQ(r.d.slots[0].audio_pid, 0x46u);
}

TEST(TsDemux, UnboundedPesCompletesWhenTheNextStarts)
{
    Bytes f1(400, 0x01), f2(400, 0x02);
    Bytes p1 = pes(0xC0, f1, 0, false), p2 = pes(0xC0, f2, 1800, false);
    auto pkts = [](const Bytes &p, uint8_t cc0) {
        Bytes out;
        for (size_t off = 0; off < p.size(); off += 184)
            out = cat({out, packet(0x45, off == 0, (uint8_t)(cc0 + off / 184),
                                   Bytes(p.begin() + (long)off, p.begin() + (long)std::min(p.size(), off + 184)))});
        return out;
    };
    Bytes head = cat({pat({{1, 0x12}}), pmt(0x12, 1, 0x90, 0x45), pkts(p1, 0), null_packets(3)});
    Reader r;
    r.feed(head);
    EXPECT_TRUE(r.of(false).empty());   // not before the next PES starts
    r.feed(cat({pkts(p2, 3), null_packets(2)}));
    expect_frames(r, {f1}, "unbounded");
}

TEST(TsDemux, CodecIds)
{
    struct {
        uint32_t type;
        int codec;
    } cases[] = {{15, 200}, {17, 201}, {27, 100}, {36, 101}, {0x90, 210}, {0x91, 211}, {6, -1}, {0, -1}};
    for (auto &c : cases)
        EXPECT_EQ(ts_demux_codec_of(c.type), c.codec) << c.type;
    TsDemux d;
    ts_demux_init(&d);
    EXPECT_EQ(ts_demux_bind_queues(nullptr, nullptr, 32, &d), -1);
    FrameQueue records;
    framebuf_init(nullptr, 0, &records);
    EXPECT_EQ(ts_demux_bind_queues(nullptr, &records, 0, &d), -1);   // frames grow in place: copy mode only
    EXPECT_EQ(ts_demux_step(&d), TS_DEMUX_NEED_DATA);                 // no input
}

}  // namespace
