// The packer against real peers (ffprobe and ffmpeg read what it writes)
// and field by field: markers, PAT, PMT, PES headers, PCR, stuffing, frames
// cut over several calls, and the clip path over stream-buffer units.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "media/avdm/avdm_reader.h"
#include "platform/bytes.h"
#include "streaming/ts/ts_mux.h"
#include "tests/unit/ts/ts_fixture.h"

namespace {

class TsMuxPeers : public ::testing::Test {
protected:
    void SetUp() override
    {
        Bytes es = make_h264(dir, 50);
        video = access_units(es);
        alaw = make_alaw(dir, 2.0);
        ASSERT_EQ(video.size(), 50u);
        ASSERT_EQ(alaw.size(), 16000u);
        frames = schedule(video, alaw);
        ts = mux(frames);
        write_file(dir.file("out.ts"), ts);
    }
    TempDir dir;
    std::vector<Bytes> video;
    Bytes alaw;
    std::vector<MuxFrame> frames;
    Bytes ts;
};

TEST_F(TsMuxPeers, FfprobeFindsBothStreamsWithTheirFrameCounts)
{
    auto l = ffprobe_streams(dir.file("out.ts"), "-count_frames -count_packets -show_entries "
                             "stream=index,id,codec_type,codec_name,codec_tag,width,height,nb_read_frames,nb_read_packets");
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "stream|index=0|codec_name=h264|codec_type=video|codec_tag=0x001b|width=320|height=240|id=0x44|"
                    "nb_read_frames=50|nb_read_packets=50");
    // Stream type 0x90 is ours: ffprobe reads its packets (one PES per
    // 20 ms frame) without knowing the codec.
    EXPECT_EQ(l[1], "stream|index=1|codec_name=unknown|codec_type=unknown|codec_tag=0x0090|id=0x45|"
                    "nb_read_frames=N/A|nb_read_packets=100");
}

TEST_F(TsMuxPeers, FfmpegDecodesWithoutAWord)
{
    int rc = 0;
    // Sample by sample on the file's own times, then ffmpeg's decode.
    std::string out = run(std::string("/usr/bin/python3 ") + ORVA_TEST_SOURCE_DIR + "/tests/e2e/common/decode_check.py " +
                              dir.file("out.ts") + " 2>&1",
                          &rc);
    EXPECT_EQ(rc, 0) << out;
}

TEST_F(TsMuxPeers, TimestampsAreTheFrameTimes)
{
    auto l = ffprobe_streams(dir.file("out.ts"), "-select_streams 0 -show_entries frame=pts,key_frame");
    ASSERT_EQ(l.size(), 50u);
    for (size_t i = 0; i < l.size(); i++)
        EXPECT_EQ(l[i], "frame|key_frame=" + std::string(i % 10 == 0 ? "1" : "0") + "|pts=" + std::to_string(i * 3600))
            << i;
    l = ffprobe_streams(dir.file("out.ts"), "-select_streams 1 -show_entries packet=pts");
    ASSERT_EQ(l.size(), 100u);
    for (size_t i = 0; i < l.size(); i++)
        EXPECT_EQ(l[i], "packet|pts=" + std::to_string(i * 1800)) << i;
}

TEST_F(TsMuxPeers, ElementaryStreamsComeBackByteForByte)
{
    int rc = 0;
    run("ffmpeg -v error -y -i " + dir.file("out.ts") + " -map 0:0 -c copy -f h264 " + dir.file("back.h264"), &rc);
    ASSERT_EQ(rc, 0);
    Bytes es;
    for (auto &au : video)
        es.insert(es.end(), au.begin(), au.end());
    EXPECT_TRUE(read_file(dir.file("back.h264")) == es);
    Bytes back = ffprobe_packet_data(dir.file("out.ts"), 1);
    EXPECT_TRUE(back == alaw);
    // And that audio decodes as A-law to the tone at its level (sine amplitude
    // 1/8: -21.16 dB RMS).
    write_file(dir.file("back.alaw"), back);
    std::string stats = run("ffmpeg -v info -f alaw -ar 8000 -ac 1 -i " + dir.file("back.alaw") +
                            " -af astats=measure_overall=RMS_level:measure_perchannel=none -f null - 2>&1");
    EXPECT_NE(stats.find("RMS level dB: -21.16"), std::string::npos) << stats;
}

TEST_F(TsMuxPeers, ContinuityCountersRunPerPid)
{
    std::map<uint16_t, int> last;
    for (const TsPacketView &k : packets_of(ts)) {
        if (k.pid == TS_PID_MARKER)
            continue;   // markers count per program, not per PID
        auto it = last.find(k.pid);
        if (it != last.end()) {
            EXPECT_EQ(k.cc, (it->second + 1) & 15) << "pid " << k.pid << " packet " << k.index;
        }
        last[k.pid] = k.cc;
    }
    EXPECT_EQ(last.size(), 4u);   // PAT, PMT, video, audio
}

TEST(TsMux, FirstKeyFrameOpensWithMarkersTablesAndPcr)
{
    Bytes idr = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    idr.resize(400, 0x5A);
    std::vector<MuxFrame> f = {{false, true, 1000, 0x0102030405060708LL, idr}};
    Bytes ts = mux(f);
    ASSERT_EQ(ts.size(), 7u * 188);
    const uint8_t *p = ts.data();
    // Interval marker: counter 0, nothing since a key-frame marker.
    EXPECT_EQ(hex(p, 15), "471fff1000" "0000" "ffffffffffffffff");
    for (int i = 15; i < 188; i++)
        ASSERT_EQ(p[i], 0xFF);
    // Key-frame marker: one packet since the start, then the time value.
    p += 188;
    EXPECT_EQ(hex(p, 15), "471fff1101" "0001" "0102030405060708");
    // PAT: program 1 on PMT PID 0x12, version 7, stream id 0x2E66.
    p += 188;
    Bytes pat_sec = {0x00, 0xB0, 0x0D, 0x2E, 0x66, 0xCF, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x12};
    // A section shorter than the packet sits at its end behind stuffing.
    EXPECT_EQ(hex(p, 6), "474000" "30" "a6" "00");
    for (int i = 6; i < 171; i++)
        ASSERT_EQ(p[i], 0xFF);
    EXPECT_EQ(p[171], 0);   // pointer field
    EXPECT_EQ(hex(p + 172, 12), hex(pat_sec.data(), 12));
    uint8_t crc[4];
    put_be32(crc, ts_crc32(pat_sec.data(), pat_sec.size()));
    EXPECT_EQ(hex(p + 184, 4), hex(crc, 4));
    EXPECT_EQ(hex(p + 184, 4), "5705669f");   // computed apart from the packer
    // PMT: PCR PID 0x44, version 24, H.264 on 0x44, 0x90 on 0x45.
    p += 188;
    EXPECT_EQ(hex(p, 6), "474012" "30" "9c" "00");
    EXPECT_EQ(p[161], 0);   // pointer field
    EXPECT_EQ(hex(p + 162, 22), "02b0170001f10000e044f0001be044f00090e045f000");
    Bytes pmt_sec(p + 162, p + 184);
    put_be32(crc, ts_crc32(pmt_sec.data(), pmt_sec.size()));
    EXPECT_EQ(hex(p + 184, 4), hex(crc, 4));
    EXPECT_EQ(hex(p + 184, 4), "2014664a");
    // First PES packet: payload-unit-start, an adaptation field with the PCR.
    p += 188;
    EXPECT_EQ(hex(p, 6), "474044300710");
    uint64_t pts = 1000 * 90;
    uint64_t pcr = ((uint64_t)p[6] << 25) | ((uint64_t)p[7] << 17) | ((uint64_t)p[8] << 9) | ((uint64_t)p[9] << 1) |
                   (p[10] >> 7);
    EXPECT_EQ(pcr, pts);
    EXPECT_EQ(p[10] & 0x7F, 0x7E);   // reserved bits
    EXPECT_EQ(p[11], 0);             // extension
    // PES header right after: length 400 + 8, PTS only.
    EXPECT_EQ(hex(p + 12, 9), "000001e00198808005");
    EXPECT_EQ(p[21] >> 4, 2);
    EXPECT_EQ(hex(p + 26, 5), hex(idr.data(), 5));
}

TEST(TsMux, PatCrcMatchesTheStandardCheckValue)
{
    // CRC-32/MPEG-2 of "123456789" is 0x0376E6E7.
    const char *s = "123456789";
    EXPECT_EQ(ts_crc32(reinterpret_cast<const uint8_t *>(s), 9), 0x0376E6E7u);
}

// Stuffing: a payload that fills the packet needs none; one byte less gives
// the shortest adaptation field.
TEST(TsMux, StuffingFillsOnlyTheGap)
{
    struct Case {
        bool key;            // a key frame's first packet carries the PCR
        uint32_t frame;      // payload bytes (the PES header adds 14)
        int af_len;          // adaptation field length of the frame's last packet (-1: none)
    } cases[] = {
        {true, 176 - 14, 7},     // with PCR, exactly 176 bytes
        {true, 175 - 14, 8},
        {false, 184 - 14, -1},   // without PCR, exactly 184
        {false, 183 - 14, 0},
        {false, 182 - 14, 1},
        {false, 184 - 14 + 184, -1},
        {false, 184 - 14 + 183, 0},
    };
    for (const Case &c : cases) {
        Bytes data(c.frame, 0x11);
        Bytes ts = mux({{false, c.key, 0, 0, data}});
        auto pk = packets_of(ts);
        std::vector<TsPacketView> pes;
        for (auto &k : pk)
            if (k.pid == TS_PID_VIDEO)
                pes.push_back(k);
        ASSERT_FALSE(pes.empty());
        EXPECT_EQ(pes.back().af_len, c.af_len) << c.frame;
        if (c.af_len >= 1 && !c.key) {
            EXPECT_EQ(ts[pes.back().index * 188 + 5], 0x00) << c.frame;
        }
        int total = 0;
        for (auto &k : pes)
            total += k.payload_len;
        EXPECT_EQ(total, (int)c.frame + 14) << c.frame;
    }
}

TEST(TsMux, LongFramesGetAnUnboundedPesLength)
{
    for (uint32_t len : {65500u, 65501u}) {
        Bytes ts = mux({{false, false, 0, 0, Bytes(len, 0x22)}});
        auto pes = pes_of(ts, TS_PID_VIDEO);
        ASSERT_EQ(pes.size(), 1u);
        EXPECT_EQ(pes[0].pes_len, len <= 65500 ? len + 8 : 0u) << len;
        EXPECT_EQ(pes[0].payload.size(), len);
    }
}

TEST(TsMux, AFrameLargerThanTheLimitContinuesInTheNextCall)
{
    // The limit of a 32,768-byte HTTP output buffer.
    const int32_t limit = 32768 - 276;
    Bytes data(100000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 31);
    std::vector<uint32_t> calls;
    Bytes ts = mux({{false, true, 40, 7, data}}, limit, &calls);
    ASSERT_GE(calls.size(), 4u);
    for (uint32_t c : calls)
        EXPECT_LE(c, 172u * 188);
    EXPECT_EQ(calls[0], 172u * 188);
    // Only the first call starts the PES; later calls carry payload alone.
    auto pk = packets_of(ts);
    int starts = 0;
    for (auto &k : pk)
        if (k.pid == TS_PID_VIDEO && k.pusi)
            starts++;
    EXPECT_EQ(starts, 1);
    auto pes = pes_of(ts, TS_PID_VIDEO);
    ASSERT_EQ(pes.size(), 1u);
    EXPECT_TRUE(pes[0].payload == data);
}

TEST(TsMux, IntervalMarkerEvery1024PacketsEvenInsideAFrame)
{
    // About 1,500 packets of one frame, with the default limit of 1,000 per call.
    Bytes data(1500 * 184, 0x33);
    std::vector<uint32_t> calls;
    Bytes ts = mux({{false, true, 0, 1, data}}, 0, &calls);
    EXPECT_EQ(calls[0], 1000u * 188);   // 1,000 packets at most per call
    auto pk = packets_of(ts);
    std::vector<size_t> markers;
    for (auto &k : pk)
        if (k.pid == TS_PID_MARKER && ts[k.index * 188 + 4] == TS_MARKER_INTERVAL)
            markers.push_back(k.index);
    ASSERT_EQ(markers.size(), 2u);
    EXPECT_EQ(markers[0], 0u);
    EXPECT_EQ(markers[1], 1024u);
    // Between two payload packets, and it counts from the key-frame marker.
    EXPECT_EQ(pk[1023].pid, TS_PID_VIDEO);
    EXPECT_EQ(pk[1025].pid, TS_PID_VIDEO);
    EXPECT_EQ(get_be16(ts.data() + 1024 * 188 + 5), 1023);
    auto pes = pes_of(ts, TS_PID_VIDEO);
    ASSERT_EQ(pes.size(), 1u);
    EXPECT_TRUE(pes[0].payload == data);
}

TEST(TsMux, AMarkerNeverPushesAPacketPastTheLimit)
{
    // 172 packets fit under the limit of a 32,768-byte output buffer. With
    // the count 171 short of a multiple of 1024 the interval marker takes
    // the 172nd slot: the payload packet must wait for the next call.
    const int32_t limit = 32768 - 276;
    for (uint32_t before : {171u, 170u, 172u, 1u, 0u}) {
        TsPackage pkg;
        ts_package_init(&pkg, limit);
        pkg.video.packet_count = 5 * 1024 - before;
        Bytes frame(40000, 0x44);
        TsFrameInfo info{.codec = 0, .nal_kind = TS_NAL_PICTURE, .length = (uint32_t)frame.size(), .time_ms = 0,
                         .key_time = 0};
        ts_package_set_frame(&pkg, &info);
        Bytes buf(32768 - 256, 0xEE);
        TsPackParams p{.nal_kind = TS_NAL_PICTURE, .data = frame.data(), .length = (int32_t)frame.size(),
                       .output = buf.data(), .out_bytes = 0, .left = 0};
        ASSERT_EQ(ts_package_pack(&pkg, &p), 0);
        EXPECT_LE(p.out_bytes, (uint32_t)limit) << before;
        EXPECT_EQ(p.out_bytes, 172u * 188) << before;
        EXPECT_EQ(buf[p.out_bytes], 0xEE) << before;
        auto pk = packets_of(Bytes(buf.begin(), buf.begin() + p.out_bytes));
        int markers = 0;
        for (auto &k : pk)
            markers += k.pid == TS_PID_MARKER;
        EXPECT_EQ(markers, before < 172 ? 1 : 0) << before;
    }
}

TEST(TsMux, AudioCarriesAPcrEveryHundredFrames)
{
    std::vector<MuxFrame> f;
    for (int i = 0; i < 250; i++)
        f.push_back({true, false, (uint64_t)i * 20, 0, Bytes(160, 0xD5)});
    auto pk = packets_of(mux(f));
    std::vector<size_t> with_pcr;
    size_t n = 0;
    for (auto &k : pk)
        if (k.pid == TS_PID_AUDIO) {
            if (k.has_pcr) {
                with_pcr.push_back(n);
                EXPECT_EQ(k.pcr_base, n * 20 * 90);
            }
            n++;
        }
    EXPECT_EQ(n, 250u);
    EXPECT_EQ(with_pcr, (std::vector<size_t>{0, 100, 200}));
}

TEST(TsMux, KeyFrameMarkersCountThePacketsBetweenThem)
{
    TempDir dir;
    auto frames = schedule(access_units(make_h264(dir, 30, 10)), Bytes(8000, 0xD5));
    Bytes ts = mux(frames);
    auto pk = packets_of(ts);
    std::vector<size_t> keys;
    int64_t expect_time = 1700000000;
    for (auto &k : pk) {
        if (k.pid != TS_PID_MARKER || ts[k.index * 188 + 4] != TS_MARKER_KEYFRAME)
            continue;
        uint32_t since = get_be16(ts.data() + k.index * 188 + 5);
        if (!keys.empty()) {
            EXPECT_EQ(since, (k.index - keys.back()) & 0xFFFF);
        }
        EXPECT_EQ((int64_t)get_be64(ts.data() + k.index * 188 + 7), expect_time++);
        // Then the PAT and the PMT.
        EXPECT_EQ(pk[k.index + 1].pid, TS_PID_PAT);
        EXPECT_EQ(pk[k.index + 2].pid, TS_PID_PMT);
        keys.push_back(k.index);
    }
    EXPECT_EQ(keys.size(), 3u);
}

TEST(TsMux, H265FramesChangeTheVideoStreamType)
{
    Bytes idr = {0, 0, 0, 1, 0x26, 0x01, 0xAF};
    idr.resize(300, 1);
    Bytes ts = mux({{false, true, 0, 0, idr}}, 0, nullptr, 1);
    auto pk = packets_of(ts);
    for (auto &k : pk)
        if (k.pid == TS_PID_PMT) {
            EXPECT_EQ(k.payload[13], TS_STREAM_TYPE_H265);
        }
}

TEST(TsMux, BadArgumentsAreRefused)
{
    TsPackage pkg;
    ts_package_init(&pkg, 0);
    uint8_t out[188 * 4], d[4] = {1, 2, 3, 4};
    TsPackParams ok{.nal_kind = TS_NAL_AUDIO, .data = d, .length = 4, .output = out, .out_bytes = 0, .left = 0};
    TsPackParams p = ok;
    EXPECT_EQ(ts_package_pack(nullptr, &p), -1);
    EXPECT_EQ(ts_package_pack(&pkg, nullptr), -1);
    p = ok, p.data = nullptr;
    EXPECT_EQ(ts_package_pack(&pkg, &p), -1);
    p = ok, p.length = 0;
    EXPECT_EQ(ts_package_pack(&pkg, &p), -1);
    p = ok, p.output = nullptr;
    EXPECT_EQ(ts_package_pack(&pkg, &p), -1);
    TsPackage before = pkg;
    ts_package_init(&pkg, -1);   // negative limit: untouched
    EXPECT_EQ(memcmp(&before.video, &pkg.video, sizeof(pkg.video)), 0);
}

// ------------------------------------------------------------ clip path

Bytes unit_of(uint8_t media, uint8_t type, uint64_t pts_us, const Bytes &payload)
{
    Bytes u(AVDM_UNIT_HEADER_LEN + payload.size());
    AvdmUnitHeader h{.pts = pts_us, .length = (uint32_t)payload.size(), .media = media, .frame_type = type, .crc = 0};
    avdm_unit_header_write(u.data(), &h);
    memcpy(u.data() + AVDM_UNIT_HEADER_LEN, payload.data(), payload.size());
    return u;
}

TEST(TsClips, UnitsArePackedUntilNothingIsLeft)
{
    TempDir dir;
    auto video = access_units(make_h264(dir, 10, 10));
    TsClipPackage *clip = nullptr;
    ASSERT_EQ(ts_clips_package_init(&clip), 0);
    Bytes ts;
    Bytes big(400000, 0x55);   // more than one call's 188,000 bytes
    std::vector<Bytes> units;
    for (size_t i = 0; i < video.size(); i++)
        units.push_back(unit_of(AVDM_MEDIA_VIDEO, i == 0 ? 1 : 2, i * 40000, video[i]));
    units.push_back(unit_of(AVDM_MEDIA_AUDIO, 0, 400000, Bytes(320, 0x12)));
    units.push_back(unit_of(AVDM_MEDIA_VIDEO, 2, 440000, big));
    int calls_for_big = 0;
    for (size_t i = 0; i < units.size(); i++) {
        AvdmUnitDesc d{.data = units[i].data(), .size = (uint32_t)units[i].size(), .pts = 0, .time = 1234567,
                       .reserved = {0, 0}};
        AvdmUnitHeader h;
        avdm_unit_header_read(d.data, d.size, &h);
        d.pts = h.pts;
        do {
            ASSERT_EQ(ts_clips_get_send_data(&d, clip, 0), 0);
            ts.insert(ts.end(), clip->data, clip->data + clip->ts_len);
            if (i + 1 == units.size())
                calls_for_big++;
        } while (clip->left != 0);
    }
    EXPECT_EQ(calls_for_big, 3);
    // The key frame's marker carries the unit's wall-clock seconds.
    auto pk = packets_of(ts);
    ASSERT_EQ(ts[pk[1].index * 188 + 4], TS_MARKER_KEYFRAME);
    EXPECT_EQ(get_be64(ts.data() + 188 + 7), 1234567u);
    auto pes = pes_of(ts, TS_PID_VIDEO);
    ASSERT_EQ(pes.size(), video.size() + 1);
    for (size_t i = 0; i < video.size(); i++) {
        EXPECT_TRUE(pes[i].payload == video[i]) << i;
        EXPECT_EQ(pes[i].pts, (int64_t)(i * 40 * 90));
    }
    EXPECT_TRUE(pes.back().payload == big);
    // Without the record-audio setting clips carry A-law silence.
    auto audio = pes_of(ts, TS_PID_AUDIO);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].payload, Bytes(320, 0xD5));
    EXPECT_EQ(ts_clips_package_free(&clip), 0);
    EXPECT_EQ(clip, nullptr);
}

TEST(TsClips, BrokenUnitsAreRefused)
{
    TsClipPackage *clip = nullptr;
    ASSERT_EQ(ts_clips_package_init(&clip), 0);
    EXPECT_EQ(ts_clips_get_send_data(nullptr, clip, 0), -1);
    AvdmUnitDesc d{.data = nullptr, .size = 0, .pts = 0, .time = 0, .reserved = {0, 0}};
    EXPECT_EQ(ts_clips_get_send_data(&d, clip, 0), -1);
    Bytes shortu(10, 0);
    d.data = shortu.data();
    d.size = 10;
    EXPECT_EQ(ts_clips_get_send_data(&d, clip, 0), -1);
    Bytes u = unit_of(7, 0, 0, Bytes(10, 1));   // unknown media byte
    d.data = u.data();
    d.size = (uint32_t)u.size();
    EXPECT_EQ(ts_clips_get_send_data(&d, clip, 0), -1);
    EXPECT_EQ(ts_clips_package_init(nullptr), -1);
    ts_clips_package_free(&clip);
}

}  // namespace
