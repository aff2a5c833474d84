// The layer's lists under load from every side at once: encoder threads
// storing frames and waking the transmit thread, an "event loop" thread
// registering, attaching, requesting key frames, detaching and
// unregistering, and the servers' serve hook doing the same on the transmit
// thread. Run under ThreadSanitizer as well (-DORVA_TSAN=ON).
#include <thread>

#include "tests/unit/trans/trans_live_fixture.h"

namespace {

// ---- what the serve hook does on the transmit thread ----
std::atomic<int> g_hook_calls{0};
int g_hook_base = -1;                 // stream the hook's endpoint joins
int g_hook_tmp = -1;                  // a stream the hook owns now and then
LiveClient *g_hook_ep = nullptr;
bool g_hook_attached = false;
trans_stream_cbs g_hook_cbs{};

int busy_serve(fd_set *)
{
    // Only the transmit thread runs this: its state needs no lock of its own.
    const int n = g_hook_calls++;
    if (!g_hook_ep)
        return 0;
    if (!g_hook_attached) {
        g_hook_ep->desc.stream_id = static_cast<uint32_t>(g_hook_base);
        g_hook_ep->desc.priv = g_hook_ep;
        g_hook_attached = trans_attach_to_stream(&g_hook_ep->desc, &k_live_client_ops) >= 0;
    } else if (n % 7 == 0) {
        trans_deteach_from_stream(&g_hook_ep->desc);
        g_hook_attached = false;
    }
    if (g_hook_tmp < 0) {
        g_hook_tmp = trans_register_rtsp_stream(TRANS_TYPE_MINOR, &g_hook_cbs, nullptr);
    } else if (n % 3 == 0) {
        trans_unregister_stream(g_hook_tmp);
        g_hook_tmp = -1;
    }
    return 0;
}

// Drops the hook's own endpoint and stream (on the transmit thread).
std::atomic<bool> g_hook_cleanup{false};
std::atomic<bool> g_hook_clean{false};
int cleanup_serve(fd_set *)
{
    if (g_hook_cleanup.load() && !g_hook_clean.load()) {
        if (g_hook_attached)
            trans_deteach_from_stream(&g_hook_ep->desc);
        g_hook_attached = false;
        if (g_hook_tmp >= 0)
            trans_unregister_stream(g_hook_tmp);
        g_hook_tmp = -1;
        g_hook_clean.store(true);
    }
    return 0;
}

class TransStress : public TransLiveTest {
protected:
    // Frames into the main and minor buffers until told to stop, ~800 a
    // second each: the pools never wrap within a test, so every unit an
    // endpoint is sent is still intact.
    void start_writer()
    {
        writer_ = std::thread([this] {
            uint32_t s = 1;
            while (!stop_.load()) {
                push_video(AVDM_TYPE_MAIN, s, s % 25 == 1, 700);
                push_video(AVDM_TYPE_MINOR, s, s % 25 == 1, 500);
                s++;
                struct timespec ts = {0, 1250000};
                nanosleep(&ts, nullptr);
            }
        });
    }
    void stop_writer()
    {
        stop_.store(true);
        if (writer_.joinable())
            writer_.join();
    }
    void TearDown() override
    {
        stop_writer();
        TransLiveTest::TearDown();
    }

    std::atomic<bool> stop_{false};
    std::thread writer_;
};

TEST_F(TransStress, ListsChangeFromEveryThreadWhileTheThreadSends)
{
    open_buffer(AVDM_TYPE_MAIN);
    open_buffer(AVDM_TYPE_MINOR);
    g_live_packets.store(3);
    trans_stream_cbs cbs = live_cbs(trans_hold_unit);
    trans_stream_cbs other = live_cbs_other();
    g_hook_cbs = other;
    int main_id = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &cbs, nullptr);
    int minor_id = trans_register_rtsp_stream(TRANS_TYPE_MINOR, &cbs, nullptr);
    ASSERT_GE(main_id, 0);
    ASSERT_GE(minor_id, 0);
    LiveClient steady, flaky, hook_ep;
    ASSERT_GE(live_attach(steady, main_id), 0);
    ASSERT_GE(live_attach(flaky, minor_id), 0);
    g_hook_base = minor_id;
    g_hook_tmp = -1;
    g_hook_ep = &hook_ep;
    g_hook_attached = false;
    g_hook_calls.store(0);
    trans_set_rtsp_serve_hook(busy_serve);
    ASSERT_EQ(trans_start(), 0);
    start_writer();

    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    // The event loop: the calls the servers make from it while the thread runs.
    std::thread loop([&] {
        LiveClient x, y;
        while (!done.load()) {
            int shared = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &cbs, nullptr);   // the main stream again
            EXPECT_EQ(shared, main_id);
            x.desc = trans_endpoint_desc{};
            EXPECT_GE(live_attach(x, shared), 0);
            trans_set_iframe_force(&x.desc);
            EXPECT_EQ(trans_start_play(&x.desc), 0);
            int own = trans_register_rtsp_stream(TRANS_TYPE_MINOR, &other, nullptr);
            y.desc = trans_endpoint_desc{};
            if (own >= 0 && live_attach(y, own) >= 0) {
                trans_unregister_stream(own);   // closing: runs until y leaves
                std::this_thread::yield();
                EXPECT_EQ(trans_deteach_from_stream(&y.desc), 0);
            }
            EXPECT_EQ(trans_deteach_from_stream(&x.desc), 0);
            EXPECT_EQ(trans_unregister_stream(shared), 0);
            rounds++;
        }
    });
    // A client that keeps failing and recovering: holds, catch-up, release.
    std::thread toggler([&] {
        while (!done.load()) {
            flaky.fail.store(!flaky.fail.load());
            struct timespec ts = {0, 3000000};
            nanosleep(&ts, nullptr);
        }
        flaky.fail.store(false);
    });

    const uint64_t end = now_ms() + 1500;
    while (now_ms() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done.store(true);
    loop.join();
    toggler.join();

    // The hook lets go of its own endpoint and stream on the thread.
    trans_set_rtsp_serve_hook(cleanup_serve);
    g_hook_cleanup.store(true);
    ASSERT_TRUE(wait_for([] { return g_hook_clean.load(); }));
    trans_set_rtsp_serve_hook(nullptr);
    g_hook_ep = nullptr;

    EXPECT_GT(rounds.load(), 10);
    EXPECT_GT(g_hook_calls.load(), 10);
    EXPECT_GT(steady.snapshot().size(), 100u);
    EXPECT_GT(flaky.snapshot().size(), 20u);
    EXPECT_EQ(steady.corrupt.load() + flaky.corrupt.load() + hook_ep.corrupt.load(), 0);
    {
        auto u = steady.snapshot();
        for (size_t i = 1; i < u.size(); i++)
            ASSERT_EQ(u[i], u[i - 1] + 1) << "steady client skipped or repeated at " << i;
    }
    {
        // A failing client never gets a unit twice or out of order.
        auto u = flaky.snapshot();
        for (size_t i = 1; i < u.size(); i++)
            ASSERT_LT(u[i - 1], u[i]) << "at " << i;
    }

    stop_writer();
    EXPECT_EQ(trans_deteach_from_stream(&steady.desc), 0);
    EXPECT_EQ(trans_deteach_from_stream(&flaky.desc), 0);
    EXPECT_EQ(trans_unregister_stream(main_id), 0);
    EXPECT_EQ(trans_unregister_stream(minor_id), 0);
    // With no wakes left the thread's time-out still brings the pass that frees them.
    EXPECT_TRUE(wait_for([] { return trans_stream_count() == 0; }, 5000)) << trans_stream_count();
    EXPECT_EQ(trans_deinit(), 0);
    g_hook_cleanup.store(false);
    g_hook_clean.store(false);
}

TEST_F(TransStress, RestartsDoNotRaceTheThread)
{
    open_buffer(AVDM_TYPE_MAIN);
    start_writer();
    trans_stream_cbs cbs = live_cbs(trans_hold_unit);
    std::atomic<int> current{-1};
    std::atomic<bool> done{false};
    // Key-frame requests and attach attempts from another thread against
    // whatever stream id is current, across every restart.
    std::thread poker([&] {
        LiveClient c;
        while (!done.load()) {
            c.desc = trans_endpoint_desc{};
            c.desc.stream_id = static_cast<uint32_t>(current.load());
            c.desc.priv = &c;
            trans_set_iframe_force(&c.desc);
            if (trans_attach_to_stream(&c.desc, &k_live_client_ops) >= 0)
                trans_deteach_from_stream(&c.desc);
            std::this_thread::yield();
        }
    });
    int delivered = 0;
    for (int round = 0; round < 12; round++) {
        ASSERT_EQ(trans_init(), 0);
        ASSERT_EQ(trans_start(), 0);
        int id = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &cbs, nullptr);
        ASSERT_GE(id, 0);
        current.store(id);
        LiveClient c;
        ASSERT_GE(live_attach(c, id), 0);
        wait_for([&] { return c.snapshot().size() >= 3; }, 2000);
        delivered += c.snapshot().size() >= 3 ? 1 : 0;
        EXPECT_EQ(c.corrupt.load(), 0);
        // The server's stop, as it runs on the event loop: the endpoints
        // and streams are freed only after the thread has been joined.
        trans_stop_unit_wakeups();
        ASSERT_EQ(trans_deinit(), 0);
        EXPECT_EQ(trans_stream_count(), 0);
        EXPECT_EQ(trans_deteach_from_stream(&c.desc), -2);   // already gone with the layer
    }
    done.store(true);
    poker.join();
    EXPECT_EQ(delivered, 12);
}

} // namespace
