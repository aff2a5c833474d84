// Video streams: encoded frames checked by ffprobe and ffmpeg, key frames and
// IDR requests, reconfiguration, encoder settings, region of interest,
// statistics records, analytics frames, the stream buffers as consumers.
#include <string.h>

#include <algorithm>
#include <thread>

#include "media/avdm/avdm.h"
#include "media/mpp/mpp.h"
#include "platform/mi/mi.h"
#include "tests/unit/capture/capture_fixture.h"
#include "tests/unit/capture/capture_models.h"

namespace captest {
namespace {

// Handles made through start() are released here after the test body, also when an ASSERT ended it
// early. Tests that call avdc_video_handler_create themselves must stop, exit and free the handle
// on their own.
class VideoTest : public CaptureTest {
protected:
    // A gtest ASSERT needs a void function, so a failed creation is only recorded and a null
    // handle comes back. A test that goes on to use the handle checks it first.
    AvdcHandler *start(const AvdcVideoAttr &a)
    {
        AvdcHandler *h = avdc_video_handler_create(&a);
        EXPECT_NE(h, nullptr);
        if (h) {
            EXPECT_EQ(avdc_video_start(h), 0);
        }
        handles_.push_back(h);
        return h;
    }
    void TearDown() override
    {
        // The order is stop, exit, free, and the streams go before the base fixture is torn down.
        // start() also stores null handles, hence the skip.
        for (AvdcHandler *h : handles_) {
            if (!h)
                continue;
            avdc_video_stop(h);
            avdc_video_exit(h);
            avdc_handler_free(h);
        }
        CaptureTest::TearDown();
    }
    std::vector<AvdcHandler *> handles_;
};

TEST_F(VideoTest, MainStreamIsDecodableH264WithItsGopAndRate)
{
    load();
    VideoSink sink;
    start(video_attr(0, 320, 240, 10, AVDC_CODEC_H264, 256, &sink));
    // 42 frames at 10 a second cover two full GOPs of 20 and the start of a third, so key frames
    // are due at 0, 20 and 40.
    ASSERT_TRUE(wait_for([&] { return sink.size() >= 42; }, 8000));
    auto frames = sink.take();
    // More frames can arrive between the wait and take(), so the list is cut to a fixed length
    // before it is compared with what ffprobe finds.
    frames.resize(42);
    for (size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE(i);
        // A GOP of two seconds; key frames come as parameter sets plus slices.
        EXPECT_EQ(frames[i].type, i % 20 == 0 ? 1u : 2u);
        EXPECT_EQ(frames[i].packs, i % 20 == 0 ? 2u : 1u);
        if (i) {
            // Time stamps are in microseconds: 10 frames a second puts them 100000 apart, with 30
            // ms of play for scheduling.
            EXPECT_NEAR(static_cast<double>(frames[i].pts - frames[i - 1].pts), 100000.0, 30000.0);
        }
    }
    std::string file = path("main.h264");
    write_file(file, frames);
    auto st = probe_stream(file, "h264");
    EXPECT_EQ(st["codec_name"], "h264");
    EXPECT_EQ(st["width"], "320");
    EXPECT_EQ(st["height"], "240");
    EXPECT_EQ(st["r_frame_rate"], "10/1");
    auto probed = probe_frames(file, "h264");
    // One callback has to carry exactly one coded picture. If a picture were split over two
    // callbacks or two were joined, the counts would differ and the indexes below would no longer
    // match.
    ASSERT_EQ(probed.size(), frames.size());
    for (size_t i = 0; i < probed.size(); i++) {
        EXPECT_EQ(probed[i].key, i % 20 == 0 ? 1 : 0) << i;
    }
    std::string err;
    int status = -1;
    // ffmpeg can conceal damage and still exit with 0, so its error output must be empty as well.
    // The null muxer makes it decode the whole file without writing a result.
    run({"ffmpeg", "-v", "error", "-f", "h264", "-i", file, "-f", "null", "-"}, &status, &err);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "");
}

TEST_F(VideoTest, MinorStreamIsDecodableH265)
{
    load();
    VideoSink sink;
    start(video_attr(1, 160, 120, 10, AVDC_CODEC_H265, 128, &sink));
    // 22 frames hold one GOP of 20, the key frame at index 20 that opens the next, and one frame
    // after it.
    ASSERT_TRUE(wait_for([&] { return sink.size() >= 22; }, 8000));
    auto frames = sink.take();
    frames.resize(22);
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].type, i % 20 == 0 ? 1u : 2u) << i;
    }
    std::string file = path("minor.h265");
    write_file(file, frames);
    auto st = probe_stream(file, "hevc");
    EXPECT_EQ(st["codec_name"], "hevc");
    EXPECT_EQ(st["width"], "160");
    EXPECT_EQ(st["height"], "120");
    EXPECT_EQ(st["r_frame_rate"], "10/1");
    auto probed = probe_frames(file, "hevc");
    ASSERT_EQ(probed.size(), frames.size());
    for (size_t i = 0; i < probed.size(); i++) {
        EXPECT_EQ(probed[i].key, i % 20 == 0 ? 1 : 0) << i;
    }
    std::string err;
    int status = -1;
    run({"ffmpeg", "-v", "error", "-f", "hevc", "-i", file, "-f", "null", "-"}, &status, &err);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "");
    bool named = false;
    for (auto &n : thread_names())
        named |= n == "video_recv1";
    EXPECT_TRUE(named);
}

TEST_F(VideoTest, RequestedIdrArrivesWithinTwoFrames)
{
    load();
    VideoSink sink;
    AvdcHandler *h = start(video_attr(0, 320, 240, 20, AVDC_CODEC_H264, 256, &sink));
    ASSERT_NE(h, nullptr);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        // Well inside a GOP of 40 frames.
        size_t at = sink.size() + 7;
        ASSERT_TRUE(wait_for([&] { return sink.size() >= at; }, 3000));
        // Read before the request, so this is the index of the next frame to arrive, which may
        // already be in the encoder. With asked at 7, a key frame at 7 or 8 passes and one at 9
        // fails.
        size_t asked = sink.size();
        ASSERT_EQ(avdc_video_request_idr(h), 0);
        ASSERT_TRUE(wait_for([&] { return sink.size() >= asked + 3; }, 3000));
        auto frames = sink.take();
        // Zero stands for "not found". It can't be a real hit, because the search starts at asked,
        // which is at least 7.
        size_t key = 0;
        for (size_t i = asked; i < frames.size() && !key; i++)
            if (frames[i].type == AVDC_FRAME_KEY)
                key = i;
        ASSERT_NE(key, 0u);
        EXPECT_LT(key - asked, 2u) << "IDR after " << key - asked + 1 << " frames";
    }
    // Streams without an encoder have nothing to ask.
    const MppOps *ops = nullptr;
    ASSERT_EQ(mpp_get_ops(&ops), 0);
    EXPECT_EQ(ops->mpp_video_requestIDR(2), -1);
    EXPECT_EQ(ops->mpp_video_requestIDR(4), -1);
    // The failure is planted in the call beneath the handle, which shows that an encoder error
    // comes back to the caller as -1 and leaves one log line.
    mi_debug_fail_next("mi_venc_request_idr", MI_ERR(MI_MOD_VENC, MI_E_BUSY));
    EXPECT_EQ(avdc_video_request_idr(h), -1);
    EXPECT_EQ(count_logs("[MPP]MI_VENC_RequestIDR err 0x8002000"), 1);
}

// kbit/s of frames [from, to): two seconds at 20 frames a second, one GOP
// with its key frame.
double kbps(const std::vector<VideoFrame> &f, size_t from, size_t to)
{
    // The frame at `to` adds no bytes, but its time stamp closes the interval, so `to` must be a
    // valid index. That is why the callers wait for 61 frames to measure up to 60.
    uint64_t bytes = 0;
    for (size_t i = from; i < to; i++)
        bytes += f[i].data.size();
    // Bits over seconds, then over 1000. For example, 64000 bytes in 2 s are 512000 bits, or 256
    // kbit/s.
    return bytes * 8.0 / (static_cast<double>(f[to].pts - f[from].pts) / 1e6) / 1000;
}

TEST_F(VideoTest, ReconfiguredBitrateIsFollowed)
{
    load();
    VideoSink sink;
    AvdcVideoAttr a = video_attr(0, 320, 240, 20, AVDC_CODEC_H264, 256, &sink);
    AvdcHandler *h = start(a);
    ASSERT_TRUE(wait_for([&] { return sink.size() >= 61; }, 6000));
    a.bitrate = 1024;
    ASSERT_EQ(avdc_video_reconfig(h, &a), 0);
    // Taken right after the call returns, so this works only if the old encoder delivers nothing
    // later. f[mark] then has to be the first frame of the new one.
    size_t mark = sink.size();
    ASSERT_TRUE(wait_for([&] { return sink.size() >= mark + 61; }, 6000));
    auto f = sink.take();
    // The reconfigured encoder starts with a key frame; measured from the
    // middle of each first GOP over one whole GOP, within 20 %.
    EXPECT_EQ(f[mark].type, 1u);
    // A span of 40 frames holds one key frame wherever it starts, here the one at 40. A shorter
    // span would give too high or too low a rate, depending on whether the large key frame fell
    // inside it.
    EXPECT_NEAR(kbps(f, 20, 60), 256, 256 * 0.2) << "kbit/s before";
    EXPECT_NEAR(kbps(f, mark + 20, mark + 60), 1024, 1024 * 0.2) << "kbit/s after";
    mi_venc_chn_attr_t ca{};
    // The attributes take kbit/s and the encoder channel holds bit/s, so 1024 becomes 1024000.
    ASSERT_EQ(mi_venc_get_chn_attr(0, &ca), 0);
    EXPECT_EQ(ca.rc.bitrate, 1024000u);
}

TEST_F(VideoTest, ReconfiguredSizeStartsAtTheNextKeyFrame)
{
    load();
    VideoSink sink;
    AvdcVideoAttr a = video_attr(0, 320, 240, 20, AVDC_CODEC_H264, 256, &sink);
    AvdcHandler *h = start(a);
    // Frame 15 lies inside the first GOP of 40, so a key frame at mark is due to the
    // reconfiguration and not to the regular schedule.
    ASSERT_TRUE(wait_for([&] { return sink.size() >= 15; }, 4000));
    a.width = 160;
    a.height = 120;
    ASSERT_EQ(avdc_video_reconfig(h, &a), 0);
    size_t mark = sink.size();
    ASSERT_TRUE(wait_for([&] { return sink.size() >= mark + 10; }, 4000));
    auto f = sink.take();
    std::string file = path("resized.h264");
    write_file(file, f);
    auto probed = probe_frames(file, "h264");
    // ffprobe gives the size of each decoded frame. With equal counts, index i means the same
    // frame in both lists, so mark separates the old size from the new one.
    ASSERT_EQ(probed.size(), f.size());
    for (size_t i = 0; i < probed.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(probed[i].width, i < mark ? 320 : 160);
        EXPECT_EQ(probed[i].height, i < mark ? 240 : 120);
    }
    EXPECT_EQ(probed[mark].key, 1);
    std::string err;
    int status = -1;
    // Both sizes sit in one file, so the decoder has to switch in midstream, which it can do only
    // if the new key frame brings its own parameter sets.
    run({"ffmpeg", "-v", "error", "-f", "h264", "-i", file, "-f", "null", "-"}, &status, &err);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "");
}

TEST_F(VideoTest, EncoderSettingsFromTheAttributes)
{
    sensor_modes("320x240@30");
    load();
    // The first row of members is the request, the second what the encoder must report. The GOP is
    // two seconds of frames (15 gives 30), but at 1 fps it is 1. On stream 0, a VBR rate above
    // 1332 is scaled by height over max_height: 2048 * 720 / 1080 is 1365 after truncation.
    // Qualities 0, 1 and 2 give the QP ranges 24-44, 20-40 and 16-36.
    struct Case {
        const char *what;
        uint32_t id, codec, rc, fps, kbps, quality, w, h, max_h;
        uint32_t type, profile, mode, gop, bitrate, min_qp, max_qp, input;
    } cases[] = {
        {"main H.264 CBR", 0, AVDC_CODEC_H264, AVDC_RC_CBR, 15, 512, 1, 320, 240, 1080, MI_VENC_TYPE_H264, 2,
         MI_VENC_RC_H264_CBR, 30, 512000, 0, 0, MI_VENC_INPUT_RING},
        {"main H.264 VBR scaled to the height", 0, AVDC_CODEC_H264, AVDC_RC_VBR, 20, 2048, 1, 1280, 720, 1080,
         MI_VENC_TYPE_H264, 2, MI_VENC_RC_H264_VBR, 40, 1365000, 20, 40, MI_VENC_INPUT_RING},
        {"main H.264 VBR at or below 1332 kbit/s", 0, AVDC_CODEC_H264, AVDC_RC_VBR, 20, 1332, 0, 1280, 720, 1080,
         MI_VENC_TYPE_H264, 2, MI_VENC_RC_H264_VBR, 40, 1332000, 24, 44, MI_VENC_INPUT_RING},
        {"main H.265 VBR high", 0, AVDC_CODEC_H265, AVDC_RC_VBR, 10, 1024, 2, 320, 240, 1080, MI_VENC_TYPE_H265, 0,
         MI_VENC_RC_H265_VBR, 20, 1024000, 16, 36, MI_VENC_INPUT_RING},
        {"minor H.265 CBR at 1 fps", 1, AVDC_CODEC_H265, AVDC_RC_CBR, 1, 128, 0, 160, 120, 120, MI_VENC_TYPE_H265,
         0, MI_VENC_RC_H265_CBR, 1, 128000, 0, 0, MI_VENC_INPUT_FRAME},
        {"minor H.264 VBR is not scaled", 1, AVDC_CODEC_H264, AVDC_RC_VBR, 10, 2048, 1, 160, 120, 240,
         MI_VENC_TYPE_H264, 2, MI_VENC_RC_H264_VBR, 20, 2048000, 20, 40, MI_VENC_INPUT_FRAME},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VideoSink sink;
        AvdcVideoAttr a = video_attr(c.id, c.w, c.h, c.fps, c.codec, c.kbps, &sink);
        a.rc_mode = c.rc;
        a.quality = c.quality;
        // The encoder device takes the largest size of the first stream 0.
        a.max_width = 1920;
        a.max_height = c.max_h;
        // The stream is never started: the settings must already be in the encoder channel when
        // creation returns.
        AvdcHandler *h = avdc_video_handler_create(&a);
        ASSERT_NE(h, nullptr);
        mi_venc_chn_attr_t ca{};
        ASSERT_EQ(mi_venc_get_chn_attr(c.id, &ca), 0);
        EXPECT_EQ(ca.type, c.type);
        EXPECT_EQ(ca.profile, c.profile);
        EXPECT_EQ(ca.width, c.w);
        EXPECT_EQ(ca.height, c.h);
        EXPECT_EQ(ca.rc.mode, c.mode);
        EXPECT_EQ(ca.rc.gop, c.gop);
        EXPECT_EQ(ca.rc.fps_num, c.fps);
        EXPECT_EQ(ca.rc.bitrate, c.bitrate);
        // The table has zeros for the QP range in its CBR rows. They are placeholders and are not
        // compared.
        if (c.rc == AVDC_RC_VBR) {
            EXPECT_EQ(ca.rc.min_qp, c.min_qp);
            EXPECT_EQ(ca.rc.max_qp, c.max_qp);
        }
        if (c.id == 0) {
            // The buffer follows the largest size and not the current one: 1920 * 1080 * 2 / 5 is
            // 829440 bytes, even for a 320x240 stream.
            EXPECT_EQ(ca.buf_size, 1920u * c.max_h * 2 / 5);
        }
        mi_venc_input_source_t in{};
        ASSERT_EQ(mi_venc_get_input_source_config(c.id, &in), 0);
        EXPECT_EQ(in.mode, c.input);
        // The fine rate control: the CBR record whole, of the VBR record all but the QP range.
        mi_venc_rc_param_t p{};
        ASSERT_EQ(mi_venc_get_rc_param(c.id, &p), 0);
        EXPECT_EQ(p.row_qp_delta, 1u);
        EXPECT_EQ(p.ip_qp_delta, 2);
        if (c.rc == AVDC_RC_CBR) {
            EXPECT_EQ(p.max_qp, 48u);
            EXPECT_EQ(p.min_qp, 12u);
            EXPECT_EQ(p.max_i_qp, 48u);
            EXPECT_EQ(p.min_i_qp, 12u);
        } else {
            // The QP range is left out here, as it depends on the quality and was compared through
            // the channel attributes above.
            EXPECT_EQ(p.change_pos, 80);
            EXPECT_EQ(p.max_i_qp, 44u);
            EXPECT_EQ(p.min_i_qp, 16u);
        }
        EXPECT_EQ(p.max_ip_prop, 10u);
        mi_venc_vui_t vui{};
        if (c.codec == AVDC_CODEC_H264) {
            ASSERT_EQ(mi_venc_get_h264_vui(c.id, &vui), 0);
            // H.264 timing counts two ticks for a frame, so 15 fps needs a time scale of 30 with
            // one unit in a tick. H.265 counts one tick for a picture, and there the scale is the
            // frame rate itself.
            EXPECT_EQ(vui.time_scale, 2 * c.fps);
            EXPECT_EQ(vui.fixed_frame_rate, 1u);
            mi_venc_h264_entropy_t e{};
            ASSERT_EQ(mi_venc_get_h264_entropy(c.id, &e), 0);
            EXPECT_EQ(e.entropy_i, 1u);
            EXPECT_EQ(e.entropy_p, 1u);
        } else {
            ASSERT_EQ(mi_venc_get_h265_vui(c.id, &vui), 0);
            EXPECT_EQ(vui.time_scale, c.fps);
        }
        EXPECT_EQ(vui.timing_info_present, 1u);
        EXPECT_EQ(vui.num_units_in_tick, 1u);
        EXPECT_EQ(vui.colour_description_present, 0u);
        // The next case may use the same channel, so this one has to be gone before it is created.
        ASSERT_EQ(avdc_video_exit(h), 0);
        avdc_handler_free(h);
    }
    VideoSink sink;
    AvdcVideoAttr bad = video_attr(0, 320, 240, 10, 2, 256, &sink);
    EXPECT_EQ(avdc_video_handler_create(&bad), nullptr);
    EXPECT_EQ(count_logs("[MPP]encode_type not supported"), 1);
    AvdcVideoAttr nofps = video_attr(0, 320, 240, 10, AVDC_CODEC_H264, 256, &sink);
    // A rate with a zero denominator can't be computed, so creation has to fail and return null.
    nofps.fps_den = 0;
    EXPECT_EQ(avdc_video_handler_create(&nofps), nullptr);
}

TEST_F(VideoTest, SuperFrameLimit)
{
    use_store();
    // The stored value comes out eight times as large, 100 as 800 bits, and the same limit applies
    // to I, P and B frames.
    ASSERT_EQ(capture_models_set_u32("/isp_config/basic_venc_params", 0, 100), 0);
    load();
    VideoSink sink;
    AvdcVideoAttr a = video_attr(0, 320, 240, 10, AVDC_CODEC_H264, 256, &sink);
    AvdcHandler *h = avdc_video_handler_create(&a);
    ASSERT_NE(h, nullptr);
    mi_venc_super_frame_t s{};
    ASSERT_EQ(mi_venc_get_super_frame_cfg(0, &s), 0);
    EXPECT_EQ(s.mode, static_cast<uint32_t>(MI_VENC_SUPER_FRAME_REENCODE));
    EXPECT_EQ(s.i_bits, 800u);
    EXPECT_EQ(s.p_bits, 800u);
    EXPECT_EQ(s.b_bits, 800u);
    avdc_video_exit(h);
    avdc_handler_free(h);
    // Written after load(), so the second creation passes only if the value is read anew for each
    // handle. Zero turns the limit off instead of setting a limit of no bits.
    ASSERT_EQ(capture_models_set_u32("/isp_config/basic_venc_params", 0, 0), 0);
    h = avdc_video_handler_create(&a);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(mi_venc_get_super_frame_cfg(0, &s), 0);
    EXPECT_EQ(s.mode, static_cast<uint32_t>(MI_VENC_SUPER_FRAME_NONE));
    EXPECT_EQ(count_logs("[MPP]Not set super frame limit."), 1);
    avdc_video_exit(h);
    avdc_handler_free(h);
}

TEST_F(VideoTest, RegionOfInterestOnStart)
{
    load();
    // Positions are in ten-thousandths of the picture: 2500 and 5000 on 320x240 give x 80, y 60,
    // width 160 and height 120. Each value is then rounded down to the step, so in steps of 16 the
    // 60 becomes 48 and the 120 becomes 112, while in steps of 64 the 80 becomes 64 and the 60
    // becomes 0.
    struct {
        uint32_t codec, level, enable;
        int32_t qp;
        mi_rect_t rect;
    } cases[] = {
        {AVDC_CODEC_H265, 6, 1, -13, {64, 0, 128, 64}},    // 64-pixel steps
        {AVDC_CODEC_H264, 1, 1, -2, {80, 48, 160, 112}},   // 16-pixel steps
        {AVDC_CODEC_H264, 3, 0, 0, {0, 0, 0, 0}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.level);
        VideoSink sink;
        AvdcVideoAttr a = video_attr(1, 320, 240, 10, c.codec, 256, &sink);
        a.roi_enable = c.enable;
        a.roi_count = 1;
        a.roi_level = c.level;
        a.roi_x = 2500;
        a.roi_y = 2500;
        a.roi_width = 5000;
        a.roi_height = 5000;
        AvdcHandler *h = avdc_video_handler_create(&a);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(avdc_video_start(h), 0);
        mi_venc_roi_cfg_t r{};
        ASSERT_EQ(mi_venc_get_roi_cfg(1, 0, &r), 0);
        EXPECT_EQ(r.enable, c.enable);
        if (c.enable) {
            EXPECT_EQ(r.qp, c.qp);
            // The QP is an offset to the one the rate control picks, which is why the expected
            // values are negative.
            EXPECT_EQ(r.abs_qp, 0u);
            EXPECT_EQ(r.rect.x, c.rect.x);
            EXPECT_EQ(r.rect.y, c.rect.y);
            EXPECT_EQ(r.rect.width, c.rect.width);
            EXPECT_EQ(r.rect.height, c.rect.height);
        } else {
            EXPECT_EQ(count_logs("[MPP]ROI is not enabled!!!"), 1);
        }
        avdc_video_stop(h);
        avdc_video_exit(h);
        avdc_handler_free(h);
    }
}

TEST(AeAwbRecord, ComputedFromExposureAndBlocks)
{
    const uint64_t n = MPP_AWB_BLOCKS;
    // The scale is 300000000 * 16 / shutter / gain_x100, which is 48000 for 1 ms at unit gain, so
    // a mean of 100 gives 4800000. A gain of 1024 is unity: 2048 twice makes 4x, stored as 400.
    // The three block sums come out in reverse order, and the fifth input comes back inverted in
    // the last word. The last two rows would divide by zero: 1024 * 10 is about 0.0098, which
    // truncates to 0 in hundredths.
    struct {
        const char *what;
        MppAeAwbInput in;
        uint32_t factor;
        int result;
        AeAwbStatsRecord want;
    } cases[] = {
        {"unit gain, 1 ms", {1000, 1024, 1024, 100, 1, n * 100, n * 120, n * 80}, 1, 0,
         {3840000, 5760000, 4800000, 80, 120, 100, 1000, 100, 100, 4800000, 0, 0}},
        {"day factor scales the illumination only, up to its cap", {1000, 1024, 1024, 100, 0, n * 100, n * 120, n * 80},
         30, 0, {3840000, 5760000, 4800000, 80, 120, 100, 1000, 100, 100, 100000000, 0, 1}},
        {"gain 4x, 20 ms", {20000, 2048, 2048, 118, 1, n * 10, n * 20, n * 30}, 1, 0,
         {18000, 12000, 6000, 30, 20, 10, 20000, 400, 118, 70800, 0, 0}},
        {"no shutter", {0, 1024, 1024, 100, 1, n, n, n}, 1, -1, {}},
        {"gain below 1/100", {1000, 1024, 10, 100, 1, n, n, n}, 1, -1, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        AeAwbStatsRecord r{};
        ASSERT_EQ(mpp_aeawb_compute(&c.in, c.factor, &r), c.result);
        if (c.result)
            continue;
        // Compared word by word so that a failure names the word. This needs a record of twelve
        // 32-bit words without padding, and the size assertion below guards that.
        const uint32_t *got = reinterpret_cast<const uint32_t *>(&r);
        const uint32_t *want = reinterpret_cast<const uint32_t *>(&c.want);
        for (int w = 0; w < 12; w++) {
            EXPECT_EQ(got[w], want[w]) << "word " << w;
        }
    }
    static_assert(sizeof(AeAwbStatsRecord) == AEAWB_STATS_RECORD_SIZE, "48 bytes");
}

TEST_F(VideoTest, StatisticsRecordEveryFourthMainFrame)
{
    load();
    VideoSink main, stats;
    AvdcVideoAttr sa{};
    sa.stream_id = AVDC_STREAM_STATS;
    sa.callback = VideoSink::callback;
    sa.user = &stats;
    sa.fps_num = 5;
    sa.fps_den = 1;
    AvdcHandler *s = avdc_video_handler_create(&sa);
    ASSERT_NE(s, nullptr);
    // The statistics stream runs before the main stream starts, otherwise the first main frame
    // could pass without a record. 5 records a second from 20 frames a second means every fourth
    // frame.
    ASSERT_EQ(avdc_video_start(s), 0);
    start(video_attr(0, 320, 240, 20, AVDC_CODEC_H264, 256, &main));
    ASSERT_TRUE(wait_for([&] { return stats.size() >= 8; }, 6000));
    auto recs = stats.take();
    auto frames = main.take();
    std::vector<size_t> at;
    for (auto &r : recs) {
        EXPECT_EQ(r.packs, 1u);
        ASSERT_EQ(r.data.size(), 48u);
        // Records have no frame number, so the time stamp, which must match exactly, is what ties
        // a record to its main frame.
        auto it = std::find_if(frames.begin(), frames.end(), [&](const VideoFrame &f) { return f.pts == r.pts; });
        ASSERT_NE(it, frames.end()) << "a record carries its frame's time";
        EXPECT_EQ(r.type, it->type);
        at.push_back(static_cast<size_t>(it - frames.begin()));
        AeAwbStatsRecord rec;
        // The payload is a plain byte buffer with no promise of alignment for the record type, so
        // it is copied and not cast.
        memcpy(&rec, r.data.data(), sizeof rec);
        EXPECT_GT(rec.shutter_us, 0u);
        EXPECT_GE(rec.gain_x100, 100u);
        EXPECT_GT(rec.mean_y, 0u);
        EXPECT_GT(rec.illumination, 0u);
        EXPECT_GT(rec.bright_g, 0u);
    }
    EXPECT_EQ(at[0], 0u) << "the first frame gives a record at once";
    // Frame times jitter (by milliseconds on a busy machine); the rate holds all the same.
    for (size_t i = 1; i < at.size(); i++) {
        EXPECT_EQ(at[i] - at[i - 1], 4u) << "record " << i;
        EXPECT_NEAR(static_cast<double>(recs[i].pts - recs[i - 1].pts), 200000.0, 25000.0);
    }
    avdc_video_stop(s);
    avdc_video_exit(s);
    // A stopped statistics stream gets nothing more.
    size_t n = stats.size();
    size_t m = main.size();
    // Eight more main frames would have brought two records at the old rate, so an unchanged count
    // shows that the stream has really stopped.
    ASSERT_TRUE(wait_for([&] { return main.size() >= m + 8; }, 3000));
    EXPECT_EQ(stats.size(), n);
    avdc_handler_free(s);
}

TEST_F(VideoTest, StatisticsFollowTheLight)
{
    load();
    VideoSink main, stats;
    AvdcVideoAttr sa{};
    sa.stream_id = AVDC_STREAM_STATS;
    sa.callback = VideoSink::callback;
    sa.user = &stats;
    sa.fps_num = 10;
    sa.fps_den = 1;
    AvdcHandler *s = avdc_video_handler_create(&sa);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(avdc_video_start(s), 0);
    start(video_attr(0, 320, 240, 20, AVDC_CODEC_H264, 256, &main));
    // Mean illumination of the settled records that came in `ms`.
    auto settled = [&](int ms) {
        stats.take();
        {
            // The callback adds frames from another thread, so the list is cleared under the
            // sink's own lock.
            std::lock_guard<std::mutex> l(stats.mu);
            stats.frames.clear();
        }
        pump(ms);
        double sum = 0;
        int n = 0;
        for (auto &r : stats.take()) {
            AeAwbStatsRecord rec;
            memcpy(&rec, r.data.data(), sizeof rec);
            // Word 9 from words 6 to 8 and the day-illumination factor 2.
            uint64_t want = 2ull * 300000000 * (rec.mean_y * 16ull) / rec.shutter_us / rec.gain_x100;
            EXPECT_EQ(rec.illumination, std::min<uint64_t>(want, 100000000u));
            // Records made while the exposure is still adjusting must satisfy the formula too, but
            // they would distort the mean.
            if (!rec.unstable) {
                sum += rec.illumination;
                n++;
            }
        }
        return n ? sum / n : 0.0;
    };
    ASSERT_TRUE(wait_for([&] { return stats.size() >= 5; }, 3000));
    double bright = settled(800);
    ASSERT_EQ(mi_sim_set_light_lux(100), 0);
    // Gives the exposure time to adapt to the new light before the second measurement.
    pump(700);
    double dim = settled(800);
    ASSERT_GT(dim, 0);
    // Shutter and gain are divided out, so the result follows the light and not the exposure: a
    // quarter of the lux gives a quarter of the value. The check on dim above keeps this from
    // dividing by zero.
    EXPECT_NEAR(bright / dim, 4.0, 0.4) << bright << " at 400 lux, " << dim << " at 100 lux";
    avdc_video_stop(s);
    avdc_video_exit(s);
    avdc_handler_free(s);
}

TEST_F(VideoTest, StatisticsRateRefused)
{
    load();
    VideoSink stats;
    // The rate is an integer division, so 1/2 becomes 0 and is refused as such. 0/0 has to be
    // caught before the division and gets its own message.
    struct {
        uint32_t num, den;
        const char *text;
    } cases[] = {{0, 0, "[MPP]wrong AE AWB sample rate params"}, {26, 1, "[MPP]AE AWB sample rate(26) wrong"},
                 {1, 2, "[MPP]AE AWB sample rate(0) wrong"}};
    for (auto &c : cases) {
        AvdcVideoAttr sa{};
        sa.stream_id = AVDC_STREAM_STATS;
        sa.callback = VideoSink::callback;
        sa.user = &stats;
        sa.fps_num = c.num;
        sa.fps_den = c.den;
        EXPECT_EQ(avdc_video_handler_create(&sa), nullptr);
        EXPECT_EQ(count_logs(c.text), 1) << c.text;
    }
}

TEST_F(VideoTest, AnalyticsFramesFromTheScaler)
{
    load();
    VideoSink sink;
    start(video_attr(2, 160, 120, 5, AVDC_CODEC_H264, 0, &sink));
    ASSERT_TRUE(wait_for([&] { return sink.size() >= 6; }, 4000));
    bool named = false;
    for (auto &n : thread_names())
        named |= n == "algo_recv";
    EXPECT_TRUE(named);
    auto f = sink.take();
    for (size_t i = 0; i < f.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f[i].packs, 1u);
        // Raw pictures are neither key frames (1) nor dependent frames (2), so their type is 0.
        EXPECT_EQ(f[i].type, 0u);
        // 8-bit 4:2:0: 19200 bytes of luma and half as many of chroma, 28800 in all. The contrast
        // check below looks at the luma part alone.
        ASSERT_EQ(f[i].data.size(), 160u * 120 * 3 / 2);
        if (i) {
            EXPECT_NEAR(static_cast<double>(f[i].pts - f[i - 1].pts), 200000.0, 60000.0);
        }
    }
    // A real picture, not a flat buffer.
    auto [lo, hi] = std::minmax_element(f[0].data.begin(), f[0].data.begin() + 160 * 120);
    EXPECT_GT(*hi - *lo, 50);
}

TEST_F(VideoTest, FramesAreDrainedWhileNobodyTakesThem)
{
    load();
    VideoSink sink;
    AvdcHandler *h = start(video_attr(0, 320, 240, 20, AVDC_CODEC_H264, 256, &sink));
    ASSERT_TRUE(wait_for([&] { return sink.size() >= 5; }, 3000));
    ASSERT_EQ(avdc_unset_callback(h), 0);
    // About 20 frames are encoded in this second. If nobody read them they would pile up in the
    // channel, so a count of at most 2 shows that they are fetched and dropped.
    pump(1000);
    size_t idle = sink.size();
    mi_venc_chn_stat_t st{};
    ASSERT_EQ(mi_venc_query(0, &st), 0);
    EXPECT_LE(st.left_stream_frames, 2u) << "the encoder's output backs up";
    uint64_t now = 0;
    ASSERT_EQ(h->ops->avdc_video_set_callback(h, reinterpret_cast<const void *>(VideoSink::callback), &sink), 0);
    // Read after the callback is set, so the first delivered frame may be slightly older than
    // this. The 150000 us allowed below are three frame intervals.
    ASSERT_EQ(mi_sys_get_cur_pts(&now), 0);
    ASSERT_TRUE(wait_for([&] { return sink.size() >= idle + 3; }, 3000));
    auto f = sink.take();
    // Fresh frames, not the ones of the second without a callback.
    EXPECT_GE(f[idle].pts + 150000, now);
    // A backlog from the idle second would arrive in one burst of about 20 frames and break this
    // bound.
    EXPECT_LE(sink.size(), idle + 8);
}

TEST_F(VideoTest, StreamBuffersTakeTheirFramesFromHandles)
{
    load();
    VideoSink unused;
    AvdcVideoAttr a = video_attr(0, 320, 240, 20, AVDC_CODEC_H264, 256, &unused);
    ASSERT_EQ(avdm_create_context(AVDM_TYPE_MAIN, &a), 0);
    ASSERT_EQ(avdm_start_context(AVDM_TYPE_MAIN), 0);
    uint64_t pts = 0;
    ASSERT_TRUE(wait_for([&] { return avdm_get_unit_pts(AVDM_TYPE_MAIN, &pts) == 0 && pts > 0; }, 4000));
    AvdmUnitCursor cur{};
    AvdmUnitDesc d{};
    // The unit stays attached while its header is read through d.data, and is given back with the
    // same cursor.
    ASSERT_TRUE(wait_for([&] { return avdm_attach_next_unit(AVDM_TYPE_MAIN, &cur, &d) == AVDM_OK; }, 2000));
    AvdmUnitHeader hd{};
    ASSERT_EQ(avdm_unit_header_read(d.data, d.size, &hd), 0);
    EXPECT_EQ(hd.media, AVDM_MEDIA_VIDEO);
    EXPECT_GT(hd.length, 0u);
    avdm_detach_unit(AVDM_TYPE_MAIN, &cur);
    EXPECT_EQ(avdm_request_idr(AVDM_TYPE_MAIN), 0);
    a.bitrate = 512;
    EXPECT_EQ(avdm_set_context_attr(AVDM_TYPE_MAIN, &a), 0);
    mi_venc_chn_attr_t ca{};
    // The new rate is read from the encoder itself, which shows that the change passed through the
    // context to the running channel.
    ASSERT_EQ(mi_venc_get_chn_attr(0, &ca), 0);
    EXPECT_EQ(ca.rc.bitrate, 512000u);
    EXPECT_EQ(avdm_stop_context(AVDM_TYPE_MAIN), 0);
    EXPECT_EQ(avdm_destroy_context(AVDM_TYPE_MAIN), 0);
    // Destroying the context must also release the video handle it made, so the encoder channel no
    // longer exists.
    EXPECT_EQ(mi_venc_get_chn_attr(0, &ca), MI_ERR(MI_MOD_VENC, MI_E_UNEXIST));
}

} // namespace
} // namespace captest
