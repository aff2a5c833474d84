// The transmit layer over real stream buffers and with its real thread:
// delivery in order to every endpoint, the wake datagram, the history and
// resynchronisation over a buffer that overwrites, and the servers' hooks
// running on the thread named "rtsp".
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/unit/trans/trans_live_fixture.h"

namespace {

// Only a step other than +1 fails the check. An empty or one-element vector passes, so tests that
// need delivered units also check size or emptiness.
bool consecutive(const std::vector<uint32_t> &v)
{
    for (size_t i = 1; i < v.size(); i++)
        if (v[i] != v[i - 1] + 1)
            return false;
    return true;
}

TEST_F(TransLiveTest, ThreadDeliversEveryUnitInOrderToEveryEndpoint)
{
    open_buffer(AVDM_TYPE_MAIN);
    ASSERT_EQ(trans_start(), 0);
    EXPECT_EQ(trans_start(), 0);   // the second server's call does nothing
    EXPECT_EQ(count_logs("TRANStransmit starts."), 1);
    // Three packets per unit is the factor in the packet check at the end of the test.
    g_live_packets.store(3);
    trans_stream_cbs cbs = live_cbs(trans_hold_unit);
    int id = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &cbs, nullptr);
    ASSERT_GE(id, 0);
    LiveClient a, b;
    ASSERT_GE(live_attach(a, id), 0);
    ASSERT_GE(live_attach(b, id), 0);
    for (uint32_t s = 1; s <= 60; s++) {
        // Key units are 1, 11, 21, 31, 41 and 51, so an endpoint that needs a key frame to start
        // meets one every ten units.
        ASSERT_EQ(push_video(AVDM_TYPE_MAIN, s, s % 10 == 1), 0);
        struct timespec ts = {0, 500000};
        nanosleep(&ts, nullptr);
    }
    // Waits for the serial of the last unit instead of a count of 60, because units stored before
    // the thread's first pass may be missing from the list.
    auto got_last = [](LiveClient &c) {
        auto u = c.snapshot();
        return !u.empty() && u.back() == 60;
    };
    ASSERT_TRUE(wait_for([&] { return got_last(a) && got_last(b); }));
    for (LiveClient *c : {&a, &b}) {
        auto u = c->snapshot();
        EXPECT_TRUE(consecutive(u));
        EXPECT_GE(u.size(), 50u);   // only units stored before the first pass may be missed
        EXPECT_EQ(c->corrupt.load(), 0);
        // A unit is recorded on its last packet only, so equality shows that no unit was cut short
        // or sent twice in part.
        EXPECT_EQ(static_cast<size_t>(c->packets.load()), 3 * u.size());
    }
    // The endpoints refer to descriptors inside the local clients, so both must leave before a and
    // b go out of scope.
    EXPECT_EQ(trans_deteach_from_stream(&a.desc), 0);
    EXPECT_EQ(trans_deteach_from_stream(&b.desc), 0);
}

TEST_F(TransLiveTest, WakeDatagramBringsEachUnitWithoutWaitingForTheTimeout)
{
    open_buffer(AVDM_TYPE_MINOR);
    ASSERT_EQ(trans_start(), 0);
    trans_stream_cbs cbs = live_cbs(trans_hold_unit);
    int id = trans_register_rtsp_stream(TRANS_TYPE_MINOR, &cbs, nullptr);
    LiveClient c;
    ASSERT_GE(live_attach(c, id), 0);
    for (uint32_t s = 1; s <= 6; s++) {
        const uint64_t t0 = now_ms();
        ASSERT_EQ(push_video(AVDM_TYPE_MINOR, s, s == 1), 0);
        // The wait allows 3000 ms, more than the 500 ms limit below, so a late unit shows up as a
        // latency failure and not as a lost one.
        ASSERT_TRUE(wait_for([&] { return c.snapshot().size() == s; }, 3000)) << "unit " << s;
        EXPECT_LT(now_ms() - t0, 500u) << "unit " << s;
    }
    EXPECT_EQ(c.snapshot(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    // Without wake-ups the thread still finds new units within its time-out.
    ASSERT_EQ(trans_stop_unit_wakeups(), 0);
    ASSERT_EQ(push_video(AVDM_TYPE_MINOR, 7, false), 0);
    EXPECT_TRUE(wait_for([&] { return c.snapshot().size() == 7; }, 3000));
}

// The thread is not started here. The test runs one pass after each push, so every unit is fetched
// before the next is stored.
TEST_F(TransLiveTest, HistoryHoldsNinetyNineRealUnits)
{
    open_buffer(AVDM_TYPE_MAIN);
    trans_stream_cbs cbs = live_cbs(trans_hold_unit);
    int id = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &cbs, nullptr);
    LiveClient c;
    ASSERT_GE(live_attach(c, id), 0);
    for (uint32_t s = 1; s <= 100; s++) {
        ASSERT_EQ(push_video(AVDM_TYPE_MAIN, s, s % 25 == 1), 0);
        trans_run_pass();
    }
    TransStream *st = trans_find_stream(id);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->count, 99);
    // With 100 units fed and 99 kept, unit 1 has left the ring and the oldest is 100 - 99 + 1 = 2.
    EXPECT_EQ(live_unit_serial(&st->history[st->start].unit), 2u);
    EXPECT_EQ(c.snapshot().size(), 100u);
    EXPECT_TRUE(consecutive(c.snapshot()));
    EXPECT_EQ(c.corrupt.load(), 0);
}

TEST_F(TransLiveTest, EndpointWhoseUnitWasOverwrittenResumesAtAKeyFrame)
{
    // The minor buffer holds about five GOPs of these frames.
    open_buffer(AVDM_TYPE_MINOR);
    trans_stream_cbs cbs = live_cbs(note_send_failed);
    int id = trans_register_rtsp_stream(TRANS_TYPE_MINOR, &cbs, nullptr);
    LiveClient stuck, fine;
    ASSERT_GE(live_attach(stuck, id), 0);
    ASSERT_GE(live_attach(fine, id), 0);
    // Set before the first push, so this client completes no unit until the flag is cleared; its
    // first recorded serial is then the point where it resumed.
    stuck.fail.store(true);
    uint32_t s = 1;
    for (; s <= 60; s++) {
        ASSERT_EQ(push_video(AVDM_TYPE_MINOR, s, s % 5 == 1, 40000), 0);
        trans_run_pass();
    }
    // Sixty units do not fill the 99-entry history, so slot 0 still describes unit 1 although the
    // buffer has reused its storage. A nonzero answer below means the cursor is no longer valid.
    AvdmUnitCursor probe = trans_find_stream(id)->history[0].cursor;
    ASSERT_NE(avdm_unit_is_valid(AVDM_TYPE_MINOR, &probe), 0) << "unit 1 should have been overwritten";
    // While it failed it was already moved on whenever its unit went.
    const int moved = stuck.discontinuities.load();
    EXPECT_GE(moved, 1);
    stuck.fail.store(false);
    // The serial runs on from 61; units 61 and 66 are keys.
    for (; s <= 66; s++) {
        ASSERT_EQ(push_video(AVDM_TYPE_MINOR, s, s % 5 == 1, 40000), 0);
        trans_run_pass();
    }
    auto u = stuck.snapshot();
    ASSERT_FALSE(u.empty());
    EXPECT_LE(stuck.discontinuities.load(), moved + 1);
    EXPECT_EQ(u.front() % 5, 1u) << "resumed at " << u.front();
    // Keys are 1, 6, 11 and so on, so the earliest resume point that passes is 41: the client must
    // skip the old part of the stream.
    EXPECT_GT(u.front(), 40u);
    EXPECT_TRUE(consecutive(u));
    EXPECT_EQ(stuck.corrupt.load(), 0);
    EXPECT_EQ(fine.snapshot().size(), 66u);
}

// ---- hooks on the thread ----

int g_pair[2] = {-1, -1};
// The hooks write these on the transmit thread while the test thread reads them, hence the
// atomics. The -100 start value matches none of the expected results, so a hook that never ran
// cannot pass.
std::atomic<int> g_hook_round{0};
std::atomic<int> g_hook_attach{-100};
std::atomic<int> g_hook_detach{-100};
std::atomic<int> g_hook_deinit{-100};
std::atomic<bool> g_hook_named_rtsp{false};
std::atomic<int> g_bad_fd_calls{0};
std::atomic<bool> g_add_bad_fd{false};
int g_hook_stream = -1;
LiveClient *g_hook_client = nullptr;
int kBadFd = -1;

int pair_fill(int max_fd, fd_set *rs, fd_set *)
{
    FD_SET(g_pair[0], rs);
    if (g_add_bad_fd.load())
        FD_SET(kBadFd, rs);
    return std::max(max_fd, g_add_bad_fd.load() ? kBadFd : g_pair[0]);
}

// Each byte is one command: 'a' attaches the client and tries trans_deinit from this thread,
// anything else detaches the client.
int pair_serve(fd_set *rs)
{
    if (!FD_ISSET(g_pair[0], rs))
        return 0;
    char b;
    if (read(g_pair[0], &b, 1) != 1)
        return 0;
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    g_hook_named_rtsp.store(std::strcmp(name, TRANS_THREAD_NAME) == 0);
    if (b == 'a') {
        g_hook_client->desc.stream_id = static_cast<uint32_t>(g_hook_stream);
        g_hook_client->desc.priv = g_hook_client;
        g_hook_attach.store(trans_attach_to_stream(&g_hook_client->desc, &k_live_client_ops));
        g_hook_deinit.store(trans_deinit());
    } else {
        g_hook_detach.store(trans_deteach_from_stream(&g_hook_client->desc));
    }
    // Counted last, so a test that sees the new round also sees the results stored before it.
    g_hook_round++;
    return 0;
}

int drop_bad_fd(fd_set *rs)
{
    if (FD_ISSET(kBadFd, rs))
        g_bad_fd_calls++;
    // Stops pair_fill from adding the bad descriptor again, so the next select can succeed.
    g_add_bad_fd.store(false);
    return 0;
}

TEST_F(TransLiveTest, ServeHooksRunOnTheTransmitThreadAndMayCallTheLayer)
{
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, g_pair), 0);
    open_buffer(AVDM_TYPE_MAIN);
    trans_stream_cbs cbs = live_cbs(trans_hold_unit);
    g_hook_stream = trans_register_rtsp_stream(TRANS_TYPE_MAIN, &cbs, nullptr);
    LiveClient hc;
    g_hook_client = &hc;
    g_hook_round.store(0);
    // The stream id, client pointer and hooks are set before the thread starts, since the first
    // two are plain variables that the hook reads there.
    trans_set_rtsp_fill_set_hook(pair_fill);
    trans_set_rtsp_serve_hook(pair_serve);
    ASSERT_EQ(trans_start(), 0);

    ASSERT_EQ(write(g_pair[1], "a", 1), 1);
    ASSERT_TRUE(wait_for([] { return g_hook_round.load() == 1; }));
    EXPECT_TRUE(g_hook_named_rtsp.load());
    EXPECT_GE(g_hook_attach.load(), 0);
    EXPECT_EQ(g_hook_deinit.load(), -1);   // not from the thread itself
    EXPECT_EQ(trans_get_state(), TRANS_STATE_STARTED);

    // The endpoint the hook attached gets the stream.
    ASSERT_EQ(push_video(AVDM_TYPE_MAIN, 1, true), 0);
    EXPECT_TRUE(wait_for([&] { return hc.snapshot().size() == 1; }));

    ASSERT_EQ(write(g_pair[1], "d", 1), 1);
    ASSERT_TRUE(wait_for([] { return g_hook_round.load() == 2; }));
    EXPECT_EQ(g_hook_detach.load(), 0);

    // A descriptor the kernel does not know makes select fail: the HTTP
    // server's bad-descriptor hook gets the set to find it in.
    // (A closed number below an open one: select ignores numbers beyond the
    // process's descriptor table.)
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    kBadFd = p[0];
    // Confirms that the number is still closed and was not reused by another open.
    ASSERT_EQ(fcntl(kBadFd, F_GETFD), -1);
    trans_set_http_bad_fd_hook(drop_bad_fd);
    // Set after kBadFd and the hook, so the thread uses the number only once both are in place.
    g_add_bad_fd.store(true);
    ASSERT_EQ(write(g_pair[1], "d", 1), 1);   // wake the thread out of its current select
    EXPECT_TRUE(wait_for([] { return g_bad_fd_calls.load() >= 1; }));

    // The hooks go first and the layer stops next; only then are the sockets closed, so the thread
    // does not select on a closed pair.
    trans_set_rtsp_fill_set_hook(nullptr);
    trans_set_rtsp_serve_hook(nullptr);
    trans_set_http_bad_fd_hook(nullptr);
    EXPECT_EQ(trans_deinit(), 0);
    close(p[1]);
    close(g_pair[0]);
    close(g_pair[1]);
}

// The socket exists without any trans_start call, and trans_deinit removes its path.
TEST_F(TransLiveTest, WakeSocketLivesUnderTheRoot)
{
    ASSERT_EQ(access((root_ + TRANS_WAKE_SOCK_PATH).c_str(), F_OK), 0);
    ASSERT_EQ(trans_deinit(), 0);
    EXPECT_NE(access((root_ + TRANS_WAKE_SOCK_PATH).c_str(), F_OK), 0);
}

} // namespace
