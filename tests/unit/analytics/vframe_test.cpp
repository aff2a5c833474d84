// The frame source: frame sizes, the NV12 split and the length check, the
// ring's capacity, stop and start, the reset kinds, and the console.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "camera/image_services.h"

#include "ams_fixture.h"

// Feeds made-up pictures to the frame source and checks what reaches the subscriber and what stays
// in the ring. The frame tests share one path: init_nodes builds the ring, feed stores a frame,
// and the node publishes it to the subscription made in SetUp, which count and seen report.
// Stopping the node splits storing from publishing, so a test can look at the ring in between; a
// start followed by ams_event_trigger lets it publish again. The last test runs this path across
// real threads, with its own callback and counters.
class VframeTest : public AmsTest {
protected:
    void SetUp() override
    {
        AmsTest::SetUp();
        subscribe(1);
    }
};

TEST(VframeCalc, FrameSizes)
{
    // For 640 x 360 luma is 230400 bytes; 4:2:0 adds half of that and 4:4:4 adds twice that. Type
    // 5 has no size and gives 0.
    const struct {
        uint32_t type, w, h, len;
    } cases[] = {{FC_Y, 640, 360, 230400},           {FC_YUV420_I420, 640, 360, 345600},
                 {FC_YUV420_NV12, 640, 360, 345600}, {FC_YUV444, 640, 360, 691200},
                 {FC_Y_UV420_SEPERATED_NV12, 16, 8, 192}, {5, 640, 360, 0}};
    for (auto &c : cases)
        EXPECT_EQ(vframe_calc_len(c.type, c.w, c.h), c.len) << c.type;
}

TEST(VframeRingInit, Errors)
{
    VframeRing r{};
    EXPECT_EQ(vframe_ring_init(FC_YUV420_NV12, 0, 360, &r), -1);
    EXPECT_EQ(vframe_ring_init(9, 640, 360, &r), -1);
    EXPECT_EQ(vframe_ring_init(FC_YUV420_NV12, 640, 360, nullptr), -1);
    ASSERT_EQ(vframe_ring_init(FC_YUV420_NV12, 640, 360, &r), 0);
    // The two slots lie back to back and are planar, though the type is NV12: 230400 bytes of Y,
    // 57600 of U, then V, so the next slot starts 345600 on.
    EXPECT_EQ(r.slot[1].y - r.slot[0].y, 345600);
    EXPECT_EQ(r.slot[0].u - r.slot[0].y, 230400);
    EXPECT_EQ(r.slot[0].v - r.slot[0].u, 57600);
    EXPECT_EQ(vframe_ring_get_num(&r), 0);
    EXPECT_EQ(vframe_ring_deinit(&r), 0);
    EXPECT_EQ(vframe_ring_get_first(nullptr), nullptr);
}

TEST_F(VframeTest, Nv12SplitAndShortPack)
{
    init_nodes();
    EXPECT_EQ(vframe_frame_size(0), 345600u);
    std::vector<uint8_t> p(345600);
    // Neighbouring bytes differ, so swapped U and V or an offset of one would show.
    for (size_t i = 0; i < p.size(); i++)
        p[i] = static_cast<uint8_t>(i * 7);
    feed(p, 1000);
    ASSERT_EQ(count(1), 1);
    VframeRing *r = vframe_test_ring(0);
    const VframeDesc &d = r->slot[0];
    EXPECT_EQ(d.collect_type, FC_YUV420_NV12);
    EXPECT_EQ(std::memcmp(d.y, p.data(), 230400), 0);
    for (size_t k = 0; k < 57600; k += 997) {
        EXPECT_EQ(d.u[k], p[230400 + 2 * k]);
        EXPECT_EQ(d.v[k], p[230400 + 2 * k + 1]);
    }
    std::vector<uint8_t> short_pack(345599, 1);
    feed(short_pack, 2000);
    EXPECT_EQ(count(1), 1);
    EXPECT_EQ(count_logs("input data len is wrong. collect_size = 345600, len = 345599"), 1);
}

TEST_F(VframeTest, RingHoldsThreeAndStopKeepsThem)
{
    init_nodes();
    ASSERT_EQ(vframe_control_dev(0, AMS_EV_GLOBAL, AMS_OP_STOP), 0);
    // With the node stopped, frames 100 to 102 fill the three places and the later ones are
    // refused, so the oldest survive, not the newest.
    for (int i = 0; i < 6; i++)
        feed(picture((uint8_t)(10 * i)), 100 + i);
    EXPECT_EQ(count(1), 0);
    EXPECT_EQ(vframe_ring_get_num(vframe_test_ring(0)), 3);   // the rest were dropped
    ASSERT_EQ(vframe_control_dev(0, AMS_EV_GLOBAL, AMS_OP_START), 0);
    ams_event_trigger(0, nullptr, 0);
    ASSERT_EQ(count(1), 3);
    EXPECT_EQ(seen[0].pts, 100u);
    EXPECT_EQ(seen[2].pts, 102u);
}

TEST_F(VframeTest, RotationResetWinsOverAPlainReset)
{
    init_nodes();
    EXPECT_EQ(vframe_control_dev(0, AMS_EV_ROTATE, AMS_OP_RESET), 0);
    // The plain reset comes second, yet the pending value stays the rotation's: a later plain
    // request does not overwrite it.
    EXPECT_EQ(vframe_control_dev(0, AMS_EV_GLOBAL, AMS_OP_RESET), 0);
    EXPECT_EQ(vframe_pending_reset(0), 4);
    feed(picture(50), 1);
    EXPECT_EQ(count_logs("Video frame rotate reinit call"), 1);
    EXPECT_EQ(vframe_pending_reset(0), 0);
    EXPECT_EQ(count(1), 1);
    // A plain reset empties the ring before publishing.
    EXPECT_EQ(vframe_control_dev(0, AMS_EV_GLOBAL, AMS_OP_STOP), 0);
    feed(picture(60), 2);
    // Frame 60 is already in the ring, held by the stop; the reset discards it once the node runs,
    // so count stays at 1.
    EXPECT_EQ(vframe_control_dev(0, AMS_EV_LENS_MASK, AMS_OP_RESET), 0);
    EXPECT_EQ(vframe_control_dev(0, AMS_EV_GLOBAL, AMS_OP_START), 0);
    ams_event_trigger(0, nullptr, 0);
    EXPECT_EQ(count(1), 1);
    EXPECT_EQ(vframe_ring_get_num(vframe_test_ring(0)), 0);
}

TEST_F(VframeTest, ControlTable)
{
    init_nodes();
    const struct {
        uint32_t type, op;
        int result;
    } cases[] = {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {3, 2, 0}, {4, 2, 0}, {1, 2, -1},
                 {2, 2, -1}, {2, 0, -1}, {1, 1, -1}, {0, 3, -1}, {0, 9, -1}};
    for (auto &c : cases)
        EXPECT_EQ(vframe_control_dev(0, c.type, c.op), c.result) << c.type << "," << c.op;
    EXPECT_EQ(count_logs("illegal input, event_type: 1,2"), 1);
    EXPECT_EQ(count_logs("illegal input, type: 2, 0"), 1);
}

TEST_F(VframeTest, RotatedPictureSwapsTheStreamSize)
{
    ASSERT_EQ(set(R"({"method":"set","image":{"switch":{"rotate_type":"clockwise_90"}}})"), 0);
    init_nodes();
    // 360 x 640 has the same collect size; the ring is built for it.
    EXPECT_EQ(vframe_frame_size(0), 345600u);
    feed(picture(80, 360, 640), 5);
    EXPECT_EQ(count(1), 1);
}

TEST_F(VframeTest, AttachAndDetach)
{
    init_nodes();
    VframeDesc d{};
    EXPECT_EQ(vframe_ring_attach_desc_dev(0, nullptr), -1);
    EXPECT_EQ(vframe_ring_detach_desc_dev(0, nullptr), -1);
    // d starts with a count of 0, so detach fails and logs instead of going negative. The null
    // call above does not log this message, hence the single entry.
    EXPECT_EQ(vframe_ring_detach_desc_dev(0, &d), -1);
    EXPECT_EQ(count_logs("vframe desc is not attached"), 1);
    EXPECT_EQ(vframe_ring_attach_desc_dev(0, &d), 0);
    EXPECT_EQ(d.ref_count, 1);
    EXPECT_EQ(vframe_ring_detach_desc_dev(0, &d), 0);
}

TEST_F(VframeTest, UninitialisedSourceRefusesFrames)
{
    auto p = picture(1);
    AvdcVideoFrame f{};
    f.packs[0].data = p.data();
    f.packs[0].len = static_cast<uint32_t>(p.size());
    f.pack_count = 1;
    // init_nodes was not called, so both entry points meet a source without a ring: the receiving
    // side returns -1, the publishing side logs and returns 0.
    EXPECT_EQ(vframe_recv_cb(nullptr, &f), -1);
    EXPECT_EQ(count_logs("vframe no inited"), 1);
    EXPECT_EQ(vframe_new_data_cb(0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(count_logs("vframe has not been inited"), 1);
}

namespace {

// Frames of one luma value each: a torn copy shows as two values in one frame.
std::atomic<int> g_ring_frames{0};
std::atomic<int> g_ring_torn{0};
std::atomic<int> g_ring_disorder{0};
uint64_t g_ring_last_pts;   // "ams" thread only
int check_frame(uint32_t, void *data, uint32_t, AmsCallbackEntry *)
{
    auto *d = static_cast<VframeDesc *>(data);
    // pts % 251 fits a byte and differs between nearby frames, so a slot overwritten while it is
    // read can disagree between the three samples or with its own pts.
    if (d->y[0] != d->y[640 * 360 - 1] || d->y[0] != d->u[57599] || d->pts % 251 != d->y[0])
        g_ring_torn++;
    // Equal counts as disorder too, which catches a frame published twice; gaps pass, since frames
    // may be dropped.
    if (d->pts <= g_ring_last_pts)
        g_ring_disorder++;
    g_ring_last_pts = d->pts;
    g_ring_frames++;
    return 0;
}

} // namespace

// The media thread writes the ring while "ams" publishes it and the event
// loop stops, starts and resets the nodes: every published frame is whole
// and in order. Run under ThreadSanitizer too (see tests/unit/analytics/README).
TEST_F(VframeTest, RingAcrossTheMediaAndAmsThreads)
{
    g_ring_frames = g_ring_torn = g_ring_disorder = 0;
    g_ring_last_pts = 0;
    ams_event_register(check_frame, nullptr, 1);
    ASSERT_EQ(ams_start(), 0);
    ASSERT_TRUE(run_until([] { return ams_thread_state() == 2; }));
    std::atomic<bool> done{false};
    std::thread media([&] {
        std::vector<uint8_t> p(345600);
        for (uint64_t pts = 1; pts <= 600; pts++) {
            std::memset(p.data(), (int)(pts % 251), p.size());
            AvdcVideoFrame f{};
            f.packs[0].data = p.data();
            f.packs[0].len = (uint32_t)p.size();
            f.pack_count = 1;
            f.pts = pts;
            // The result is ignored: a full ring refuses frames while the node is stopped.
            vframe_recv_cb(nullptr, &f);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        done = true;
    });
    int k = 0;
    while (!done) {
        // What the event loop does on a reset request and on movement.
        if (k % 3 == 0)
            ams_reset_all_nodes();
        else if (k % 3 == 1)
            ams_vdr_control_all(0, AMS_EV_MOVE, AMS_OP_STOP);
        else
            ams_vdr_control_all(0, AMS_EV_MOVE, AMS_OP_START);
        vframe_lens_mask_cb(COVER_LENS_MASK_RELOAD, nullptr, 0);
        k++;
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
    // Joined before ams_stop, so the media thread writes no frame during shutdown.
    media.join();
    ams_data_driver_notify(0, nullptr);
    EXPECT_EQ(ams_stop(), 0);
    // Without published frames the two zero checks below would prove nothing.
    EXPECT_GT(g_ring_frames.load(), 20);
    EXPECT_EQ(g_ring_torn.load(), 0);
    EXPECT_EQ(g_ring_disorder.load(), 0);
}
