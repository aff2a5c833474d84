// Encoder channels checked with ffprobe/ffmpeg: real streams of the
// configured size, codec, frame count and GOP; key-frame requests; changes
// while running.
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/unit/mi/mi_fixture.h"

using namespace mitest;

namespace {

// Each row drives every VencCodec test once. type and cbr go to add_venc together, so they must
// name the same codec. name becomes the file extension and the test's suffix, while codec_name is
// ffprobe's word for the codec, which is why H.265 is listed as "hevc".
struct CodecCase {
    const char *name;
    uint32_t type;
    uint32_t cbr;
    const char *codec_name;
    uint32_t key_nal;     // NAL type that starts a key frame's first pack
};

// The longest a count of pictures may take: on a loaded machine the
// software encoders fall far behind the sensor's pace (the counts are what
// the checks are about, not how fast they come).
constexpr double kLoadedBoundS = 30.0;

// H.264 key frames open with a sequence parameter set, NAL type 7; H.265 ones open with a video
// parameter set, NAL type 32.
const CodecCase kCodecs[] = {
    {"h264", MI_VENC_TYPE_H264, MI_VENC_RC_H264_CBR, "h264", 7},
    {"h265", MI_VENC_TYPE_H265, MI_VENC_RC_H265_CBR, "hevc", 32},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CodecCase. Without it a failing test would print the raw bytes of the struct.
void PrintTo(const CodecCase &c, std::ostream *os)
{
    *os << c.name;
}

class VencCodec : public MiTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(VencCodec, StreamHasConfiguredSizeCodecFramesAndGop)
{
    const CodecCase &c = GetParam();
    pipeline_up(320, 240, 20);
    add_venc(0, 1, c.type, 320, 240, 20, 10, c.cbr, 300000);
    std::string file = path(std::string("main.") + c.name);
    // 40 pictures (2 s at 20 a second), however long a loaded machine's
    // encoder takes for them.
    std::vector<Frame> frames = collect(0, kLoadedBoundS, file, 40);
    // Up to five pictures may be missing at the end of the time limit. The checks below therefore
    // use frames.size(), not 40.
    ASSERT_GE(frames.size(), 35u) << "within " << kLoadedBoundS << " s";

    // Our own view: a key frame every 10 pictures, as two packs starting with
    // the parameter sets; every other frame one pack of slice data.
    for (size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE(i);
        // Numbers start at 0, so collect has to deliver the channel's very first picture and skip
        // none after it. Key frames then fall on 0, 10, 20 and 30.
        EXPECT_EQ(frames[i].seq, i);
        EXPECT_EQ(frames[i].key, i % 10 == 0);
        EXPECT_EQ(frames[i].packs, frames[i].key ? 2u : 1u);
        if (frames[i].key) {
            EXPECT_EQ(frames[i].first_nal[0], c.key_nal);
        }
        EXPECT_EQ(frames[i].width, 320u);
        EXPECT_EQ(frames[i].height, 240u);
        if (i) {
            EXPECT_GT(frames[i].pts_us, frames[i - 1].pts_us);
        }
    }

    // The peers' view.
    auto st = probe_stream(file);
    EXPECT_EQ(st["codec_name"], c.codec_name);
    EXPECT_EQ(st["width"], "320");
    EXPECT_EQ(st["height"], "240");
    EXPECT_EQ(st["nb_read_frames"], std::to_string(frames.size()));
    auto pf = probe_frames(file);
    ASSERT_EQ(pf.size(), frames.size());
    for (size_t i = 0; i < pf.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pf[i].key, i % 10 == 0 ? 1 : 0);
        // Anything between key frames has to be a P picture; a B picture would fail here.
        EXPECT_EQ(pf[i].type, i % 10 == 0 ? 'I' : 'P');
    }
    EXPECT_EQ(decode_errors(file), "");
}

TEST_P(VencCodec, IdrRequestArrivesWithinTwoFrames)
{
    const CodecCase &c = GetParam();
    pipeline_up(320, 240, 20);
    // A key-frame interval of 200 pictures is 10 s at 20 a second. The three rounds use up far
    // fewer at that pace, so a key frame seen below comes from the request and not from the
    // regular schedule.
    add_venc(0, 1, c.type, 320, 240, 20, 200, c.cbr, 300000);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        // Mid-GOP: drain what is there, ask, then look at the next two.
        collect(0, 0.3, "");
        Frame f;
        // Empties the queue without waiting, so that old pictures are not counted among the next
        // two. One picture may already be in the encoder when the request is made, which is why
        // the second may be the key frame.
        while (fetch_one(0, 0, &f)) {
        }
        ASSERT_EQ(mi_venc_request_idr(0, 1), 0);
        Frame a, b;
        ASSERT_TRUE(fetch_one(0, 1000, &a));
        ASSERT_TRUE(fetch_one(0, 1000, &b));
        EXPECT_TRUE(a.key || b.key) << "seq " << a.seq << "/" << b.seq;
        EXPECT_EQ(a.key ? a.packs : b.packs, 2u);
    }
}

TEST_P(VencCodec, BitrateFollowsReconfiguration)
{
    const CodecCase &c = GetParam();
    pipeline_up(640, 360, 20);
    add_venc(0, 1, c.type, 640, 360, 20, 20, c.cbr, 150000);
    // Bits per second over the pictures' own times. First to last time stamp spans one interval
    // too few, so one picture's 0.05 s is added: 40 pictures span 1.95 s and count as 2.0 s, and
    // 37500 bytes then give 150000. The vector must not be empty, as front() and back() are used;
    // the size checks below come before the calls for that reason.
    auto rate = [](const std::vector<Frame> &v) {
        uint64_t bytes = 0;
        for (auto &f : v)
            bytes += f.bytes;
        double secs = (double)(v.back().pts_us - v.front().pts_us) / 1e6 + 0.05;
        return (double)bytes * 8 / secs;
    };
    // Counted in pictures, not seconds: the rate is taken over the
    // pictures' own times.
    collect(0, kLoadedBoundS, "", 6);
    std::vector<Frame> low = collect(0, kLoadedBoundS, "", 40);
    mi_venc_chn_attr_t a;
    ASSERT_EQ(mi_venc_get_chn_attr(0, &a), 0);
    // The attributes are read first and written back whole, so the bitrate is the only setting
    // that changes.
    a.rc.bitrate = 600000;
    ASSERT_EQ(mi_venc_set_chn_attr(0, &a), 0);
    // These six are thrown away: they may have been encoded at the old rate or while the rate
    // control was still settling.
    collect(0, kLoadedBoundS, "", 6);
    std::vector<Frame> high = collect(0, kLoadedBoundS, "", 40);
    ASSERT_GE(low.size(), 30u);
    ASSERT_GE(high.size(), 30u);
    double r1 = rate(low), r2 = rate(high);
    EXPECT_GT(r1, 150000 * 0.5);
    EXPECT_LT(r1, 150000 * 1.6);
    EXPECT_GT(r2, 600000 * 0.5);
    EXPECT_LT(r2, 600000 * 1.6);
    // The separate bounds would let 240000 and 300000 nearly pass together, a ratio of only 1.25,
    // so the step itself is checked too.
    EXPECT_GT(r2 / r1, 2.0);
}

TEST_P(VencCodec, ResolutionChangeShowsInNextKeyFrame)
{
    const CodecCase &c = GetParam();
    pipeline_up(640, 360, 20);
    add_venc(0, 1, c.type, 320, 180, 20, 100, c.cbr, 300000);
    std::string file = path(std::string("resize.") + c.name);
    std::vector<Frame> before = collect(0, kLoadedBoundS, file, 16);
    ASSERT_FALSE(before.empty());

    mi_vpe_port_mode_t pm{};
    ASSERT_EQ(mi_vpe_get_port_mode(0, 1, &pm), 0);
    pm.width = 640;
    pm.height = 360;
    ASSERT_EQ(mi_vpe_set_port_mode(0, 1, &pm), 0);
    mi_venc_chn_attr_t a;
    ASSERT_EQ(mi_venc_get_chn_attr(0, &a), 0);
    a.width = a.max_width = 640;
    a.height = a.max_height = 360;
    ASSERT_EQ(mi_venc_set_chn_attr(0, &a), 0);
    // Goes to the same file as the first collect. The probe below expects before.size() +
    // after.size() frames, so collect must append and not start the file again.
    std::vector<Frame> after = collect(0, kLoadedBoundS, file, 16);
    ASSERT_FALSE(after.empty());

    // Frames change size exactly at a key frame, and stay changed.
    size_t first_big = after.size();
    // The port and the channel are changed by separate calls and pictures may still be queued, so
    // the first ones here can have the old size. If none is 640 wide, first_big keeps the value
    // after.size() and the assertion below stops the test.
    for (size_t i = 0; i < after.size(); i++)
        if (after[i].width == 640) {
            first_big = i;
            break;
        }
    ASSERT_LT(first_big, after.size());
    EXPECT_TRUE(after[first_big].key);
    EXPECT_EQ(after[first_big].packs, 2u);
    for (size_t i = first_big; i < after.size(); i++)
        EXPECT_EQ(after[i].height, 360u);

    auto pf = probe_frames(file);
    ASSERT_EQ(pf.size(), before.size() + after.size());
    // Position of the first large frame in the whole file: with 16 frames before and first_big 2
    // it is 18. k - 1 is a valid index because before is not empty.
    size_t k = before.size() + first_big;
    EXPECT_EQ(pf[k].key, 1);
    EXPECT_EQ(pf[k].width, 640);
    EXPECT_EQ(pf[k - 1].width, 320);
    EXPECT_EQ(pf.back().width, 640);
    EXPECT_EQ(decode_errors(file), "");
}

// Gives the tests readable endings, h264 and h265, in place of 0 and 1. GoogleTest needs these to
// be unique and made of letters, digits or underscores.
std::string codec_name(const ::testing::TestParamInfo<CodecCase> &p)
{
    return p.param.name;
}

INSTANTIATE_TEST_SUITE_P(Codecs, VencCodec, ::testing::ValuesIn(kCodecs), codec_name);

class Venc : public MiTest {};

TEST_F(Venc, JpegPicturesOpenWithFfprobeAtSizeAndQuality)
{
    pipeline_up(640, 360, 20);
    add_venc(2, 0, MI_VENC_TYPE_JPEG, 640, 360, 5, 0, MI_VENC_RC_MJPEG_FIXQP, 0);
    uint32_t dev = 0;
    ASSERT_EQ(mi_venc_get_chn_devid(2, &dev), 0);
    EXPECT_EQ(dev, 1u);
    mi_venc_jpeg_param_t q{90};
    ASSERT_EQ(mi_venc_set_jpeg_param(2, &q), 0);
    Frame f;
    std::vector<uint8_t> hi, lo;
    // The first picture may have been encoded before the change.
    ASSERT_TRUE(fetch_one(2, 2000, &f));
    ASSERT_TRUE(fetch_one(2, 2000, &f, &hi));
    EXPECT_EQ(f.packs, 1u);
    EXPECT_TRUE(f.key);
    q.qfactor = 20;
    ASSERT_EQ(mi_venc_set_jpeg_param(2, &q), 0);
    ASSERT_TRUE(fetch_one(2, 2000, &f));
    ASSERT_TRUE(fetch_one(2, 2000, &f, &lo));
    ASSERT_GT(hi.size(), 4u);
    // 0xff 0xd8 is the JPEG start-of-image marker. The size check above makes these two reads
    // valid.
    EXPECT_EQ(hi[0], 0xff);
    EXPECT_EQ(hi[1], 0xd8);
    EXPECT_LT(lo.size() * 2, hi.size()) << "quality 20 should be far smaller than 90";

    std::string file = path("snap.jpg");
    FILE *fp = fopen(file.c_str(), "wb");
    fwrite(hi.data(), 1, hi.size(), fp);
    fclose(fp);
    auto st = probe_stream(file, false);
    EXPECT_EQ(st["codec_name"], "mjpeg");
    EXPECT_EQ(st["width"], "640");
    EXPECT_EQ(st["height"], "360");
    EXPECT_EQ(decode_errors(file), "");
}

TEST_F(Venc, DescriptorIsReadableExactlyWhileFramesAreQueued)
{
    pipeline_up(320, 240, 20);
    add_venc(0, 1, MI_VENC_TYPE_H264, 320, 240, 20, 20, MI_VENC_RC_H264_CBR, 200000);
    int fd = -1;
    ASSERT_EQ(mi_venc_get_fd(0, &fd), 0);
    struct pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    // Stopping the sensor ends the supply of pictures. Otherwise a new one could arrive between
    // the drain and the poll that expects nothing to read.
    ASSERT_EQ(mi_snr_disable(0), 0);
    // Let the encoder finish what it has, then drain.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    mi_venc_chn_stat_t st;
    ASSERT_EQ(mi_venc_query(0, &st), 0);
    EXPECT_GT(st.left_stream_frames, 0u);
    EXPECT_GT(st.cur_packs, 0u);
    Frame f;
    while (fetch_one(0, 0, &f)) {
    }
    p.revents = 0;
    EXPECT_EQ(poll(&p, 1, 0), 0);
    ASSERT_EQ(mi_venc_query(0, &st), 0);
    EXPECT_EQ(st.left_stream_frames, 0u);
    EXPECT_EQ(st.cur_packs, 0u);
    mi_venc_pack_t packs[2];
    mi_venc_stream_t s{};
    s.packs = packs;
    s.pack_capacity = 2;
    // An empty queue gives two different errors: no data when the call may not wait, timeout when
    // it waited 100 ms in vain.
    EXPECT_EQ(mi_err_reason(mi_venc_get_stream(0, &s, 0)), MI_E_NO_DATA);
    EXPECT_EQ(mi_err_reason(mi_venc_get_stream(0, &s, 100)), MI_E_TIMEOUT);
    EXPECT_EQ(mi_venc_close_fd(0, fd), 0);
}

TEST_F(Venc, KeyFrameLargerThanPackStorageStaysQueued)
{
    pipeline_up(320, 240, 20);
    add_venc(0, 1, MI_VENC_TYPE_H264, 320, 240, 20, 20, MI_VENC_RC_H264_CBR, 200000);
    mi_venc_pack_t packs[MI_VENC_MAX_PACKS];
    mi_venc_stream_t s{};
    s.packs = packs;
    s.pack_capacity = 1;
    int r;
    // Only a timeout repeats the call, so a slow first picture is waited for and any other result
    // ends the loop.
    while ((r = mi_venc_get_stream(0, &s, 1000)) == MI_ERR(MI_MOD_VENC, MI_E_TIMEOUT)) {
    }
    // The first frame is a key frame of two packs: refused, and still there.
    EXPECT_EQ(r, MI_ERR(MI_MOD_VENC, MI_E_SIZE));
    s.pack_capacity = MI_VENC_MAX_PACKS;
    // With no waiting allowed, this succeeds only if the refused frame is still queued; sequence
    // number 0 shows it is that first one.
    ASSERT_EQ(mi_venc_get_stream(0, &s, 0), 0);
    EXPECT_EQ(s.seq, 0u);
    EXPECT_EQ(s.pack_count, 2u);
    EXPECT_EQ(mi_venc_release_stream(0, &s), 0);
    // The first release gave the frame back, so a second one for the same stream finds nothing to
    // release.
    EXPECT_EQ(mi_err_reason(mi_venc_release_stream(0, &s)), MI_E_UNEXIST);
}

TEST_F(Venc, UnreadChannelDropsNewPicturesAndKeepsItsStreamDecodable)
{
    pipeline_up(320, 240, 20);
    add_venc(0, 1, MI_VENC_TYPE_H264, 320, 240, 20, 10, MI_VENC_RC_H264_CBR, 2000000);
    mi_venc_chn_attr_t a;
    ASSERT_EQ(mi_venc_get_chn_attr(0, &a), 0);
    // Nobody reads for a while: the stream buffer fills up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    mi_venc_chn_stat_t st;
    ASSERT_EQ(mi_venc_query(0, &st), 0);
    EXPECT_GT(st.dropped_pics, 0u);
    // The limit here is 320 * 240 * 3 / 2 + 200000 = 315200 bytes. At the full 2000000 bits a
    // second, 1.5 s would make 375000 bytes, more than may be queued.
    EXPECT_LE(st.left_stream_bytes, a.width * a.height * 3 / 2 + 200000);
    // What was queued is a whole stream from its first key frame.
    std::string file = path("full.h264");
    std::vector<Frame> frames = collect(0, 0.3, file);
    ASSERT_FALSE(frames.empty());
    // Pictures dropped for lack of room must not leave a gap in the references: the file has to
    // start at a key frame and decode without errors.
    EXPECT_TRUE(frames[0].key);
    EXPECT_EQ(decode_errors(file), "");
}

TEST_F(Venc, VuiColourSettingsReachTheStream)
{
    pipeline_up(320, 240, 20);
    add_venc(0, 1, MI_VENC_TYPE_H264, 320, 240, 20, 10, MI_VENC_RC_H264_CBR, 200000);
    mi_venc_vui_t v{};
    ASSERT_EQ(mi_venc_get_h264_vui(0, &v), 0);
    EXPECT_EQ(v.timing_info_present, 1u);
    EXPECT_EQ(v.num_units_in_tick, 1u);
    // H.264 timing counts two ticks to a frame, so 20 pictures a second appear as 40 / (2 * 1).
    EXPECT_EQ(v.time_scale, 40u);
    v.colour_description_present = 1;
    v.colour_primaries = v.transfer_characteristics = v.matrix_coefficients = 1;
    v.video_full_range = 1;
    ASSERT_EQ(mi_venc_set_h264_vui(0, &v), 0);
    // Discards pictures encoded before the change. The 1.2 s that follow are about 24 pictures,
    // enough for key frames, every 10 pictures, to bring the new parameter sets.
    collect(0, 0.3, "");
    std::string file = path("vui.h264");
    collect(0, 1.2, file);
    auto st = probe_stream(file, false);
    EXPECT_EQ(st["color_primaries"], "bt709");
    EXPECT_EQ(st["color_range"], "pc");
    mi_venc_vui_t back{};
    ASSERT_EQ(mi_venc_get_h264_vui(0, &back), 0);
    EXPECT_EQ(back.colour_primaries, 1u);
    // The channel encodes H.264, so the H.265 call must be refused.
    EXPECT_EQ(mi_err_reason(mi_venc_set_h265_vui(0, &v)), MI_E_NOT_SUPPORT);
}

TEST_F(Venc, RegionOfInterestSpendsMoreBitsOnTheRegion)
{
    pipeline_up(320, 240, 20);
    // Constant quality under a high ceiling: only the region's offset
    // changes the frame sizes.
    add_venc(0, 1, MI_VENC_TYPE_H264, 320, 240, 20, 10, MI_VENC_RC_H264_VBR, 20000000);
    // Mean bytes per picture. An empty vector gives 0.0 / 0.0, which is not a number, and the
    // comparison below then fails as it should.
    auto bytes = [](const std::vector<Frame> &v) {
        uint64_t b = 0;
        for (auto &f : v)
            b += f.bytes;
        return (double)b / (double)v.size();
    };
    collect(0, kLoadedBoundS, "", 4);
    // Twenty pictures are two whole key-frame intervals of 10, so both samples hold two key frames
    // wherever they begin. An uneven count would distort the comparison.
    double plain = bytes(collect(0, kLoadedBoundS, "", 20));
    mi_venc_roi_cfg_t roi{};
    roi.index = 0;
    roi.enable = 1;
    // A lower QP means finer quantisation. The H.264 step size doubles every 6, so 13 less makes
    // it over four times finer. The region covers the whole picture, so the mean frame size shows
    // the full effect.
    roi.qp = -13;
    roi.rect = {0, 0, 320, 240};
    ASSERT_EQ(mi_venc_set_roi_cfg(0, &roi), 0);
    collect(0, kLoadedBoundS, "", 4);
    double with_roi = bytes(collect(0, kLoadedBoundS, "", 20));
    EXPECT_GT(with_roi, plain * 1.5);
    mi_venc_roi_cfg_t back{};
    ASSERT_EQ(mi_venc_get_roi_cfg(0, 0, &back), 0);
    EXPECT_EQ(back.qp, -13);
    EXPECT_EQ(back.rect.width, 320u);
}

TEST_F(Venc, RecreatedChannelStartsAFreshStream)
{
    // What a stream reconfiguration by stop, exit, init and start does.
    pipeline_up(320, 240, 20);
    add_venc(0, 1, MI_VENC_TYPE_H264, 320, 240, 20, 10, MI_VENC_RC_H264_CBR, 200000);
    ASSERT_FALSE(collect(0, 0.5, "").empty());
    mi_chn_port_t src = port(MI_MOD_VPE, 0, 0, 1), dst = port(MI_MOD_VENC, 0, 0, 0);
    // Undoes the set-up from the receiving end: stop the channel, cut its link to the port,
    // disable the port, and only then destroy the channel. add_venc below uses the same channel
    // and port numbers again.
    ASSERT_EQ(mi_venc_stop_recv_pic(0), 0);
    ASSERT_EQ(mi_sys_unbind_chn_port(&src, &dst), 0);
    ASSERT_EQ(mi_vpe_disable_port(0, 1), 0);
    ASSERT_EQ(mi_venc_destroy_chn(0), 0);
    add_venc(0, 1, MI_VENC_TYPE_H265, 320, 240, 20, 10, MI_VENC_RC_H265_CBR, 200000);
    std::string file = path("again.h265");
    std::vector<Frame> frames = collect(0, 0.8, file);
    ASSERT_FALSE(frames.empty());
    // Pictures were already taken from the old channel, so number 0 shows that counting restarted
    // with the new one.
    EXPECT_EQ(frames[0].seq, 0u);
    EXPECT_TRUE(frames[0].key);
    EXPECT_EQ(probe_stream(file, false)["codec_name"], "hevc");
}

} // namespace
