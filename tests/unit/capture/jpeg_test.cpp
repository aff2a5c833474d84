// The JPEG snapshot ring over stream 9, and the stills of the main picture
// over stream 10.
#include <fstream>

#include <unistd.h>

#include <cstdlib>

#include "media/jpeg/jpeg_still.h"
#include "media/jpeg/jpeg_stream.h"
#include "media/mpp/mpp.h"
#include "platform/bytes.h"
#include "platform/mi/mi.h"
#include "tests/unit/capture/capture_fixture.h"

namespace captest {
namespace {

class JpegTest : public CaptureTest {
protected:
    // Waits for the next picture of `reader`; the unit stays held.
    bool newest(ringbuffer_reader_t *reader, ringbuffer_unit_t *unit, int ms = 4000)
    {
        // A nonzero result counts as "not yet", errors included, so a reader that was never
        // attached shows up as a timeout after `ms` and not as an immediate failure.
        return wait_for([&] { return get_newest_jpeg(reader, unit) == 0; }, ms);
    }
};

TEST_F(JpegTest, PicturesInTheRingOpenAsJpeg)
{
    load();
    // The fields are width, height, ring size parameter and the picture rate as a fraction, here
    // 4/1. The odd size is deliberate: 323x243 must come out as 320x242.
    JpegStreamParams p{323, 243, 262144, 4, 1};
    ASSERT_EQ(start_jpeg_stream(&p), 0);
    uint32_t res[2] = {0, 0};
    ASSERT_EQ(jpeg_stream_get_resolution(res), 0);
    EXPECT_EQ(res[0], 320u);
    EXPECT_EQ(res[1], 242u);
    ringbuffer_reader_t reader = 0;
    ASSERT_EQ(attach_jpeg_ring_buffer(&reader), 0);
    uint64_t last_pts = 0;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ringbuffer_unit_t u{};
        ASSERT_TRUE(newest(&reader, &u));
        // A unit is a 16-byte header followed by the JPEG. The smallest size accepted here leaves
        // room for the two markers at the start and the two at the end, which are read below.
        ASSERT_GE(u.size, 16u + 4);
        // The header holds a big-endian 64-bit timestamp at offset 0 and a big-endian 32-bit JPEG
        // length at offset 8. That length leaves out the header, hence len + 16 for the whole
        // unit.
        uint64_t pts = get_be64(u.data);
        uint32_t len = get_be32(u.data + 8);
        EXPECT_EQ(len + 16, u.size);
        // A JPEG starts with FF D8 and ends with FF D9. Finding the end marker exactly at len - 2
        // shows that the length is right and that the picture was not cut short.
        EXPECT_EQ(u.data[16], 0xFF);
        EXPECT_EQ(u.data[17], 0xD8);
        EXPECT_EQ(u.data[16 + len - 2], 0xFF);
        EXPECT_EQ(u.data[16 + len - 1], 0xD9);
        if (i) {
            // Timestamps count microseconds, so four pictures a second lie 250000 apart. With a
            // margin of 80000, a skipped picture, 500000 apart, fails. The first round has no
            // predecessor to compare with.
            EXPECT_NEAR(static_cast<double>(pts - last_pts), 250000.0, 80000.0);
        }
        last_pts = pts;
        std::string file = path("snap" + std::to_string(i) + ".jpg");
        {
            // The inner block closes the file before it is probed. The write also has to come
            // before release_a_jpeg, because the data is still the held unit in the ring.
            std::ofstream o(file, std::ios::binary);
            o.write(reinterpret_cast<const char *>(u.data + 16), len);
        }
        ASSERT_EQ(release_a_jpeg(&reader, &u), 0);
        auto st = probe_stream(file, "");
        EXPECT_EQ(st["codec_name"], "mjpeg");
        EXPECT_EQ(st["width"], "320");
        EXPECT_EQ(st["height"], "242");
        std::string kind = run({"file", "-b", file});
        EXPECT_NE(kind.find("JPEG image data"), std::string::npos) << kind;
    }
    // The encoder's quality as the stream sets it.
    mi_venc_jpeg_param_t jp{};
    // Channel 2 is the encoder channel of stream 9, the one behind the snapshot ring.
    ASSERT_EQ(mi_venc_get_jpeg_param(2, &jp), 0);
    EXPECT_EQ(jp.qfactor, 80u);
    EXPECT_EQ(detach_jpeg_ring_buffer(&reader), 0);
    // Detaching resets the reader to 0, the value that marks it as not attached.
    EXPECT_EQ(reader, 0u);
    EXPECT_EQ(stop_jpeg_stream(), 0);
}

// 360 lines is the size the card snapshots and the cloud event client ask
// for: the VPE port then delivers 352 lines, which the JPEG channel of 360
// lines must still encode (it did not: no picture ever reached the ring).
TEST_F(JpegTest, A360LineStreamStillGivesPictures)
{
    load();
    JpegStreamParams p{640, 360, 262144, 5, 1};
    ASSERT_EQ(start_jpeg_stream(&p), 0);
    mi_vpe_port_mode_t m{};
    ASSERT_EQ(mi_vpe_get_port_mode(0, 0, &m), 0);
    EXPECT_EQ(m.height, 352u);
    ringbuffer_reader_t reader = 0;
    ASSERT_EQ(attach_jpeg_ring_buffer(&reader), 0);
    ringbuffer_unit_t u{};
    ASSERT_TRUE(newest(&reader, &u));
    uint32_t len = get_be32(u.data + 8);
    std::string file = path("snap360.jpg");
    {
        std::ofstream o(file, std::ios::binary);
        o.write(reinterpret_cast<const char *>(u.data + 16), len);
    }
    ASSERT_EQ(release_a_jpeg(&reader, &u), 0);
    auto st = probe_stream(file, "");
    EXPECT_EQ(st["codec_name"], "mjpeg");
    EXPECT_EQ(st["width"], "640");
    // The picture must carry the 360 lines of the encoder channel, not the 352 the port delivers,
    // so a caller gets the size it asked for.
    EXPECT_EQ(st["height"], "360");
    EXPECT_EQ(detach_jpeg_ring_buffer(&reader), 0);
    EXPECT_EQ(stop_jpeg_stream(), 0);
}

TEST_F(JpegTest, SizesRoundDownAndBadRatesFallBack)
{
    load();
    // Widths go down to a multiple of 8 (1283 to 1280, 207 to 200) and heights to an even number
    // (723 to 722, 101 to 100). The rate is a whole division, so 5/2 gives 2. Both 60/1 and 0/0
    // fall back to 1, and 0/0 must be caught before the division.
    struct {
        JpegStreamParams p;
        uint32_t w, h, fps;
        const char *log;
    } cases[] = {
        {{1283, 723, 262144, 1, 1}, 1280, 722, 1, "[JPEG_STREAM]set jpeg framerate 1!"},
        {{200, 100, 65536, 60, 1}, 200, 100, 1, "[JPEG_STREAM]ERROR framerate = 60"},
        {{200, 100, 65536, 0, 0}, 200, 100, 1, "[JPEG_STREAM]Check jpeg framerate error, set as default!"},
        {{207, 101, 65536, 5, 2}, 200, 100, 2, "[JPEG_STREAM]set jpeg framerate 2!"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.w);
        // The expected message is counted as exactly one, so messages left from the case before
        // must go first.
        clear_logs();
        ASSERT_EQ(start_jpeg_stream(&c.p), 0);
        uint32_t res[2];
        ASSERT_EQ(jpeg_stream_get_resolution(res), 0);
        EXPECT_EQ(res[0], c.w);
        EXPECT_EQ(res[1], c.h);
        mi_venc_chn_attr_t a{};
        ASSERT_EQ(mi_venc_get_chn_attr(2, &a), 0);
        EXPECT_EQ(a.type, static_cast<uint32_t>(MI_VENC_TYPE_JPEG));
        EXPECT_EQ(a.width, c.w);
        EXPECT_EQ(a.rc.fps_num, c.fps);
        EXPECT_EQ(count_logs(c.log), 1);
        // The stream has to stop before the next case, because a start with other parameters is
        // refused while one is running.
        EXPECT_EQ(stop_jpeg_stream(), 0);
    }
    EXPECT_EQ(jpeg_stream_get_resolution(nullptr), -1);
}

TEST_F(JpegTest, SharedByReference)
{
    load();
    JpegStreamParams p{320, 240, 262144, 1, 1};
    ASSERT_EQ(start_jpeg_stream(&p), 0);
    JpegStreamParams other = p;
    other.width = 160;
    // A refused start takes no reference. If it did, the two stops further down would no longer
    // bring the count to zero.
    EXPECT_EQ(start_jpeg_stream(&other), -1);
    EXPECT_EQ(count_logs("[JPEG_STREAM]jpeg stream param is not same. start fail."), 1);
    // A user with other parameters joins with those of the running stream.
    JpegStreamParams running{};
    ASSERT_EQ(jpeg_stream_get_params(&running), 0);
    EXPECT_EQ(running.width, 320u);
    EXPECT_EQ(running.ring_param, 262144u);
    EXPECT_EQ(jpeg_stream_get_params(nullptr), -1);
    uint32_t res[2];
    ASSERT_EQ(jpeg_stream_get_resolution(res), 0);
    EXPECT_EQ(res[0], 320u);
    // A start with the same parameters succeeds and adds a second reference to the running stream,
    // which the first stop below gives back without ending it.
    EXPECT_EQ(start_jpeg_stream(&p), 0);
    EXPECT_EQ(count_logs("[JPEG_STREAM]jpeg stream param same."), 1);
    ASSERT_EQ(stop_jpeg_stream(), 0);
    ringbuffer_reader_t reader = 0;
    ASSERT_EQ(attach_jpeg_ring_buffer(&reader), 0) << "one reference left";
    ringbuffer_unit_t u{};
    ASSERT_TRUE(newest(&reader, &u));
    release_a_jpeg(&reader, &u);
    detach_jpeg_ring_buffer(&reader);
    ASSERT_EQ(stop_jpeg_stream(), 0);
    EXPECT_EQ(jpeg_stream_get_params(&running), -1) << "no stream runs";
    EXPECT_EQ(attach_jpeg_ring_buffer(&reader), -1);
    EXPECT_EQ(count_logs("[JPEG_STREAM]start jpeg stream first."), 1);
    // A stop without a running stream only logs and still returns 0, so an extra stop is not
    // reported as a failure.
    EXPECT_EQ(stop_jpeg_stream(), 0);
    EXPECT_EQ(count_logs("[JPEG_STREAM]jpeg stream is not ready yet."), 1);
    // The error is expected to be "does not exist" despite the null pointer, which shows that the
    // last stop destroyed the encoder channel.
    EXPECT_EQ(mi_venc_get_chn_attr(2, nullptr), MI_ERR(MI_MOD_VENC, MI_E_UNEXIST));
}

TEST_F(JpegTest, ReaderArguments)
{
    load();
    ringbuffer_reader_t reader = 0;
    ringbuffer_unit_t u{};
    EXPECT_EQ(attach_jpeg_ring_buffer(nullptr), -1);
    // Detaching a reader that was never attached is logged but counts as success; only a null
    // pointer gives -1.
    EXPECT_EQ(detach_jpeg_ring_buffer(&reader), 0);
    EXPECT_EQ(count_logs("[JPEG_STREAM]ring buffer has not been attach."), 1);
    EXPECT_EQ(detach_jpeg_ring_buffer(nullptr), -1);
    EXPECT_EQ(get_newest_jpeg(&reader, &u), -1);
    EXPECT_EQ(get_newest_jpeg(nullptr, &u), -1);
    EXPECT_EQ(release_a_jpeg(&reader, nullptr), -1);
    JpegStreamParams p{160, 120, 65536, 2, 1};
    ASSERT_EQ(start_jpeg_stream(&p), 0);
    ASSERT_EQ(attach_jpeg_ring_buffer(&reader), 0);
    EXPECT_EQ(get_newest_jpeg(&reader, nullptr), -1);
    ASSERT_TRUE(newest(&reader, &u));
    // The same picture is not handed twice.
    ringbuffer_unit_t again{};
    // The answer here is "no data" and not -1, so callers can tell waiting from misuse. At two
    // pictures a second the next one is about 500 ms away, so an immediate second call finds
    // nothing new.
    EXPECT_EQ(get_newest_jpeg(&reader, &again), RINGBUFFER_ERR_NO_DATA);
    release_a_jpeg(&reader, &u);
    detach_jpeg_ring_buffer(&reader);
}

TEST_F(JpegTest, FailedStartLeavesNothing)
{
    load();
    JpegStreamParams p{320, 240, 262144, 1, 1};
    // The injected error hits only the next call of this function, so the later starts in this
    // test can succeed.
    mi_debug_fail_next("mi_venc_create_chn", MI_ERR(MI_MOD_VENC, MI_E_NO_MEM));
    EXPECT_EQ(start_jpeg_stream(&p), -1);
    EXPECT_EQ(count_logs("[JPEG_STREAM]init_jpeg_content error."), 1);
    ringbuffer_reader_t reader = 0;
    // The ring is attached by its id, past the JPEG layer, to prove that the ring itself is gone
    // and not just that the stream is marked as stopped.
    EXPECT_EQ(ringbuffer_attach(JPEG_RING_ID, &reader), RINGBUFFER_ERR_NO_RING);
    // A ring too small for any picture: pictures are dropped, the stream goes on.
    JpegStreamParams tiny{320, 240, 64, 4, 1};
    ASSERT_EQ(start_jpeg_stream(&tiny), 0);
    // Waiting for a second drop shows that the stream survived the first one. At four pictures a
    // second this takes about half a second.
    ASSERT_TRUE(wait_for([] { return count_logs("[JPEG_STREAM]ringbuffer_get_empty_buffer fail.") >= 2; }, 3000));
    EXPECT_EQ(stop_jpeg_stream(), 0);
    // The normal start right after the tiny ring must get a ring of its own size; a leftover
    // 64-byte ring would never deliver a picture here.
    ASSERT_EQ(start_jpeg_stream(&p), 0);
    ASSERT_EQ(attach_jpeg_ring_buffer(&reader), 0);
    ringbuffer_unit_t u{};
    EXPECT_TRUE(newest(&reader, &u));
    release_a_jpeg(&reader, &u);
    detach_jpeg_ring_buffer(&reader);
}

// Takes the picture of `ticket` (pumping the loop meanwhile) into `file`;
// false when none came.
bool take_still(uint32_t ticket, const std::string &file, int ms = 4000)
{
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int r = 1;
    // jpeg_still_take returns 1 while the picture is pending, 0 with the data, and another value
    // on failure, which ends the loop at once. The time is counted in sleeps of 10 ms, so the
    // default allows 400 tries.
    for (int waited = 0; r == 1 && waited < ms; waited += 10) {
        r = jpeg_still_take(ticket, &data, &len);
        if (r == 1)
            usleep(10000);
    }
    if (r != 0)
        return false;
    // The temporary stream closes at the end of this statement, so the file is complete when the
    // caller probes it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(data), len);
    // The taken buffer belongs to the caller and is released with free; each ticket gets its own.
    free(data);
    return true;
}

// A still is the main stream's picture at the main stream's size while the
// snapshot ring runs on at the card's 640x360; its JPEG channel and memory
// exist only while a request waits.
TEST_F(JpegTest, StillsOfTheMainPictureAtItsSizeBesideTheRing)
{
    load();
    VideoSink sink;
    // The main stream must exist before a still is requested, since the still takes its picture
    // from the main stream's port.
    AvdcVideoAttr a = video_attr(AVDC_STREAM_MAIN, 1280, 720, 10, AVDC_CODEC_H264, 1024, &sink);
    AvdcHandler *main_stream = avdc_video_handler_create(&a);
    ASSERT_NE(main_stream, nullptr);
    ASSERT_EQ(avdc_video_start(main_stream), 0);
    JpegStreamParams card{640, 360, 262144, 1, 1};
    ASSERT_EQ(start_jpeg_stream(&card), 0);
    uint32_t size = 0;
    // Stills use channel 3 of encoder device 1, beside the ring's channel 2 on the same device, so
    // both can run at once.
    const mi_chn_port_t still_chn{MI_MOD_VENC, 1, 3, 0};
    // The second round shows that channel, binding and memory pool can be built again after the
    // first round has torn them down.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        // Two requests at once share one picture of one run.
        uint32_t t1 = 0, t2 = 0;
        ASSERT_EQ(jpeg_still_request(&t1), 0);
        ASSERT_EQ(jpeg_still_request(&t2), 0);
        EXPECT_EQ(jpeg_still_running(), 1);
        mi_chn_port_t src{};
        uint32_t sf = 0, df = 0, type = 0, param = 0;
        ASSERT_EQ(mi_debug_bind_get(&still_chn, &src, &sf, &df, &type, &param), 0);
        EXPECT_EQ(src.module, static_cast<uint32_t>(MI_MOD_VPE));
        // Sharing the main stream's VPE port is what gives the still the main stream's size.
        EXPECT_EQ(src.port, static_cast<uint32_t>(mpp_stream_get_vpe_port(AVDC_STREAM_MAIN)));
        // A result of 0 means the pool is reserved. The same query must fail once both tickets
        // have been served.
        EXPECT_EQ(mi_debug_mma_get(MI_MMA_CFG_CHN, MI_MOD_VENC, 1, 3, 0, &size), 0);
        std::string f1 = path("still" + std::to_string(round) + "a.jpg");
        std::string f2 = path("still" + std::to_string(round) + "b.jpg");
        ASSERT_TRUE(take_still(t1, f1));
        EXPECT_EQ(jpeg_still_running(), 1) << "the second request still waits";
        ASSERT_TRUE(take_still(t2, f2));
        for (const std::string &f : {f1, f2}) {
            auto st = probe_stream(f, "");
            EXPECT_EQ(st["codec_name"], "mjpeg") << f;
            EXPECT_EQ(st["width"], "1280") << f;
            EXPECT_EQ(st["height"], "720") << f;
        }
        // Nothing is left running or reserved once the requests have their pictures.
        EXPECT_EQ(jpeg_still_running(), 0);
        mi_venc_chn_attr_t ca{};
        EXPECT_EQ(mi_venc_get_chn_attr(3, &ca), MI_ERR(MI_MOD_VENC, MI_E_UNEXIST));
        EXPECT_NE(mi_debug_mma_get(MI_MMA_CFG_CHN, MI_MOD_VENC, 1, 3, 0, &size), 0);
        // The ring keeps the card's size and goes on giving pictures.
        uint32_t res[2] = {0, 0};
        ASSERT_EQ(jpeg_stream_get_resolution(res), 0);
        EXPECT_EQ(res[0], 640u);
        EXPECT_EQ(res[1], 360u);
        ringbuffer_reader_t reader = 0;
        ASSERT_EQ(attach_jpeg_ring_buffer(&reader), 0);
        ringbuffer_unit_t u{};
        ASSERT_TRUE(newest(&reader, &u));
        std::string ring_file = path("ring" + std::to_string(round) + ".jpg");
        std::ofstream(ring_file, std::ios::binary)
            .write(reinterpret_cast<const char *>(u.data + 16), get_be32(u.data + 8));
        release_a_jpeg(&reader, &u);
        detach_jpeg_ring_buffer(&reader);
        auto st = probe_stream(ring_file, "");
        EXPECT_EQ(st["width"], "640");
        EXPECT_EQ(st["height"], "360");
    }
    // A still channel that cannot be bound or made leaves nothing behind.
    uint32_t t = 0;
    // Each step fails in turn, so the request has to undo whatever it had set up before that step:
    // neither the channel nor its memory pool may remain.
    for (const char *step : {"mi_sys_bind_chn_port", "mi_venc_create_chn", "mi_venc_set_input_source_config"}) {
        SCOPED_TRACE(step);
        mi_debug_fail_next(step, MI_ERR(MI_MOD_SYS, MI_E_NO_MEM));
        EXPECT_EQ(jpeg_still_request(&t), -1);
        EXPECT_EQ(jpeg_still_running(), 0);
        mi_venc_chn_attr_t ca{};
        EXPECT_EQ(mi_venc_get_chn_attr(3, &ca), MI_ERR(MI_MOD_VENC, MI_E_UNEXIST));
        EXPECT_NE(mi_debug_mma_get(MI_MMA_CFG_CHN, MI_MOD_VENC, 1, 3, 0, &size), 0);
    }
    // A request that gives up stops the stream as well.
    ASSERT_EQ(jpeg_still_request(&t), 0);
    // Cancelling the only waiting request has the same effect as collecting its picture: the run
    // ends.
    jpeg_still_cancel(t);
    EXPECT_EQ(jpeg_still_running(), 0);
    EXPECT_EQ(stop_jpeg_stream(), 0);
    avdc_video_stop(main_stream);
    avdc_video_exit(main_stream);
    avdc_handler_free(main_stream);
    // Without a main stream there is no still to take.
    EXPECT_EQ(jpeg_still_request(&t), -1);
    EXPECT_EQ(count_logs("[MPP]stream10 needs the main stream"), 1);
    EXPECT_EQ(jpeg_still_running(), 0);
    uint8_t *data = nullptr;
    uint32_t len = 0;
    // Nothing is waiting under this ticket, so the take fails and leaves the pointer null; there
    // is no buffer to free.
    EXPECT_EQ(jpeg_still_take(t, &data, &len), -1);
    EXPECT_EQ(data, nullptr);
}

} // namespace
} // namespace captest
