/*
 * Drives an event loop with timers, socket watches and calls from other threads. Tests either step
 * the loop by hand with inet_run_once, which returns the number of callbacks it ran, or block in
 * inet_start_loop until something calls inet_stop_loop. Callbacks get a pointer to an object on
 * the test's stack, which records what ran and carries the ids or descriptors to act on. The loop
 * is shared by the whole process, so the fixture initialises it before and after each test.
 */
#include "platform/inet.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Gives each test a freshly initialised loop and closes the descriptors it listed in fds_.
class InetTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(inet_init(0), 0); }
    void TearDown() override
    {
        for (int fd : fds_)
            close(fd);
        // Drops timers the test left pending, such as an unused guard; their arguments point into
        // a stack frame that is gone by now.
        inet_init(0);
    }
    // Runs the loop until `done` holds or `ms` pass.
    template <typename F> void run_until(F done, int ms = 1000)
    {
        // Running out of time is not reported here, so callers check the condition again
        // afterwards. The condition is tested before each pass, so nothing runs if it already
        // holds.
        auto end = SteadyClock::now() + Ms(ms);
        while (!done() && SteadyClock::now() < end)
            inet_run_once(10);
    }
    void run_for(int ms)
    {
        // Keeps stepping for the whole span even when nothing is due, which lets a test show that
        // a callback does not run again.
        auto end = SteadyClock::now() + Ms(ms);
        while (SteadyClock::now() < end)
            inet_run_once(5);
    }
    void pair(int sv[2])
    {
        // Non-blocking ends keep a read in a callback from hanging the loop when there is no data.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        fds_.push_back(sv[0]);
        fds_.push_back(sv[1]);
    }
    // Descriptors to close in TearDown; a test that opens its own adds them here.
    std::vector<int> fds_;
};

void count_cb(void *arg)
{
    ++*static_cast<int *>(arg);
}

TEST_F(InetTest, RepeatCountsRunThatOftenThenTheTimerIsGone)
{
    struct Case {
        int repeat;
        int expect_runs;   // for -1: at least this many, and the timer stays
    };
    // A positive repeat is the exact number of runs, and -1 repeats until the timer is deleted.
    const Case cases[] = {{1, 1}, {3, 3}, {-1, 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE("repeat " + std::to_string(c.repeat));
        int runs = 0;
        int id = inet_add_high_precision_timer(count_cb, &runs, 1, c.repeat);
        ASSERT_GT(id, 0);
        if (c.repeat > 0) {
            // With a 1 ms period, 40 ms leaves ample room for a fourth run of the three-run case
            // to show up.
            run_for(40);
            EXPECT_EQ(runs, c.expect_runs);
            // A timer that has used up its runs is unknown to the loop, so both calls answer -1 as
            // they would for an id that never existed.
            EXPECT_EQ(inet_get_timeout_remaining(id), -1);
            EXPECT_EQ(inet_del_timer(id), -1);
        } else {
            run_until([&] { return runs >= c.expect_runs; });
            EXPECT_GE(runs, c.expect_runs);
            EXPECT_GE(inet_get_timeout_remaining(id), 0);
            EXPECT_EQ(inet_del_timer(id), 0);
            // Several more periods pass after the deletion, and the count must stay where it was.
            int seen = runs;
            run_for(15);
            EXPECT_EQ(runs, seen);
        }
    }
}

TEST_F(InetTest, RefusesBadArguments)
{
    int runs = 0;
    EXPECT_EQ(inet_add_high_precision_timer(count_cb, &runs, 1, 0), -1);
    EXPECT_EQ(inet_add_high_precision_timer(count_cb, &runs, 1, -2), -1);
    EXPECT_EQ(inet_add_high_precision_timer(nullptr, &runs, 1, 1), -1);
    EXPECT_EQ(inet_add_timer(nullptr, &runs, 1, -1), -1);
    // Adding this period to the current time would overflow 64 bits, so it has to be refused
    // instead of wrapping round to an early due time.
    EXPECT_EQ(inet_add_high_precision_timer(count_cb, &runs, UINT64_MAX, 1), -1);
    EXPECT_EQ(inet_del_timer(123456), -1);
    EXPECT_EQ(inet_get_timeout_remaining(123456), -1);
}

struct Order {
    std::vector<int> seen;
};
// Lets several timers share one callback and one list while still showing which of them ran.
struct Tagged {
    Order *order;
    int tag;
};

void tagged_cb(void *arg)
{
    auto *t = static_cast<Tagged *>(arg);
    t->order->seen.push_back(t->tag);
}

TEST_F(InetTest, MillisecondTimersRunInDueOrder)
{
    Order order;
    // t10b has the same 10 ms period as t10 but carries tag 11, so the list shows which of the two
    // came first.
    Tagged t30{&order, 30}, t10{&order, 10}, t20{&order, 20}, t0{&order, 0}, t10b{&order, 11};
    ASSERT_GT(inet_add_high_precision_timer(tagged_cb, &t30, 30, 1), 0);
    ASSERT_GT(inet_add_high_precision_timer(tagged_cb, &t10, 10, 1), 0);
    ASSERT_GT(inet_add_high_precision_timer(tagged_cb, &t20, 20, 1), 0);
    ASSERT_GT(inet_add_high_precision_timer(tagged_cb, &t0, 0, 1), 0);
    ASSERT_GT(inet_add_high_precision_timer(tagged_cb, &t10b, 10, 1), 0);
    // Everything due by the time the loop looks: the order still follows the
    // due times, and equal periods keep the order they were added in.
    std::this_thread::sleep_for(Ms(35));
    // With a wait of 0 the pass only handles what is already due, and after 35 ms that is all five
    // timers.
    EXPECT_EQ(inet_run_once(0), 5);
    EXPECT_EQ(order.seen, (std::vector<int>{0, 10, 11, 20, 30}));
}

TEST_F(InetTest, TimerWaitsItsPeriod)
{
    int runs = 0;
    // Taken before the timer is added, so the measured time cannot come out shorter than the
    // period.
    auto start = SteadyClock::now();
    ASSERT_GT(inet_add_high_precision_timer(count_cb, &runs, 30, 1), 0);
    run_until([&] { return runs == 1; });
    auto took = std::chrono::duration_cast<Ms>(SteadyClock::now() - start).count();
    EXPECT_EQ(runs, 1);
    EXPECT_GE(took, 30);
    // The upper bound is loose to allow for a busy machine.
    EXPECT_LT(took, 200);
}

TEST_F(InetTest, TimeoutRemaining)
{
    int runs = 0;
    int sec = inet_add_timer(count_cb, &runs, 1, 1);
    int ms = inet_add_high_precision_timer(count_cb, &runs, 250, -1);
    ASSERT_GT(sec, 0);
    ASSERT_GT(ms, 0);
    // The remaining time is in milliseconds for both kinds of timer, so the one-second timer
    // reports just under 1000.
    int64_t r1 = inet_get_timeout_remaining(sec);
    int64_t r2 = inet_get_timeout_remaining(ms);
    EXPECT_GT(r1, 900);
    EXPECT_LE(r1, 1000);
    EXPECT_GT(r2, 150);
    EXPECT_LE(r2, 250);
    // No pass runs meanwhile: the remaining time falls with the clock alone, from 250 to at most
    // 200.
    std::this_thread::sleep_for(Ms(50));
    EXPECT_LE(inet_get_timeout_remaining(ms), 200);
    ASSERT_EQ(inet_del_timer(ms), 0);
    EXPECT_EQ(inet_get_timeout_remaining(ms), -1);
    // Time passed but the loop was never stepped, so no callback can have run.
    EXPECT_EQ(runs, 0);
}

// ---- timers changing timers from their callbacks ----

struct SelfDelete {
    int id = -1;
    int runs = 0;
    // 99 is neither of the results the tests expect from a deletion, so a callback that never got
    // that far is noticed.
    int del_result = 99;
};

void self_delete_on_second_cb(void *arg)
{
    auto *s = static_cast<SelfDelete *>(arg);
    // The first run leaves the timer alone, which shows that it repeats; the second deletes it
    // from inside its own callback.
    if (++s->runs == 2)
        s->del_result = inet_del_timer(s->id);
}

TEST_F(InetTest, RepeatingTimerDeletesItself)
{
    SelfDelete s;
    s.id = inet_add_high_precision_timer(self_delete_on_second_cb, &s, 1, -1);
    ASSERT_GT(s.id, 0);
    run_for(40);
    // A 1 ms timer would run far more often in 40 ms, so exactly two runs means the deletion took
    // effect at once and the timer was not armed again after the callback returned.
    EXPECT_EQ(s.runs, 2);
    EXPECT_EQ(s.del_result, 0);
    EXPECT_EQ(inet_del_timer(s.id), -1);
}

void self_delete_once_cb(void *arg)
{
    auto *s = static_cast<SelfDelete *>(arg);
    s->runs++;
    s->del_result = inet_del_timer(s->id);
}

TEST_F(InetTest, OneShotTimerIsGoneWhenItsCallbackRuns)
{
    SelfDelete s;
    s.id = inet_add_high_precision_timer(self_delete_once_cb, &s, 1, 1);
    ASSERT_GT(s.id, 0);
    run_for(20);
    EXPECT_EQ(s.runs, 1);
    // The last run removes the timer before calling back, so deleting it from inside the callback
    // finds nothing. In contrast, the repeating timer above is still registered during its
    // callback and gets 0.
    EXPECT_EQ(s.del_result, -1);
}

// Shared by the deleting timer and its victim. The test fills in victim_id before it steps the
// loop, because the victim is added second.
struct Victim {
    int victim_id = -1;
    int victim_runs = 0;
    int del_result = 99;
};

void delete_victim_cb(void *arg)
{
    auto *v = static_cast<Victim *>(arg);
    v->del_result = inet_del_timer(v->victim_id);
}

void victim_cb(void *arg)
{
    static_cast<Victim *>(arg)->victim_runs++;
}

TEST_F(InetTest, CallbackDeletesAnotherTimerDueInTheSamePass)
{
    for (int repeat : {1, -1}) {
        SCOPED_TRACE("victim repeat " + std::to_string(repeat));
        Victim v;
        // Added first with the same period, so it runs ahead of the victim.
        ASSERT_GT(inet_add_high_precision_timer(delete_victim_cb, &v, 1, 1), 0);
        v.victim_id = inet_add_high_precision_timer(victim_cb, &v, 1, repeat);
        ASSERT_GT(v.victim_id, 0);
        std::this_thread::sleep_for(Ms(5));   // both due in one pass
        // Both timers are due, yet only the deleter is counted: a timer deleted during a pass must
        // be skipped even if that pass had already found it due.
        EXPECT_EQ(inet_run_once(0), 1);
        EXPECT_EQ(v.del_result, 0);
        run_for(15);
        EXPECT_EQ(v.victim_runs, 0);
    }
}

struct Rearm {
    int runs = 0;
    int limit = 3;
    std::vector<int> ids;
};

// The usual one-shot chain: each run arms the next one.
void rearm_cb(void *arg)
{
    auto *r = static_cast<Rearm *>(arg);
    // With a limit of 3, runs 1 and 2 each arm a successor and run 3 does not. Together with the
    // id the test stored, that makes three ids.
    if (++r->runs < r->limit)
        r->ids.push_back(inet_add_high_precision_timer(rearm_cb, r, 1, 1));
}

TEST_F(InetTest, CallbackArmsTheNextTimer)
{
    Rearm r;
    r.ids.push_back(inet_add_high_precision_timer(rearm_cb, &r, 1, 1));
    run_until([&] { return r.runs == r.limit; });
    // Gives a wrongly armed fourth timer time to run before the count is checked.
    run_for(10);
    EXPECT_EQ(r.runs, 3);
    ASSERT_EQ(r.ids.size(), 3u);
    for (int id : r.ids)
        EXPECT_GT(id, 0);
    // Each one-shot is already gone when its successor is added, and its id must still not be
    // handed out again.
    EXPECT_NE(r.ids[0], r.ids[1]);
    EXPECT_NE(r.ids[1], r.ids[2]);
}

void add_zero_timer_cb(void *arg)
{
    // A period of 0 is due immediately, the case most likely to slip into the pass that is still
    // running.
    inet_add_high_precision_timer(count_cb, arg, 0, 1);
}

TEST_F(InetTest, TimersAddedByACallbackRunInALaterPass)
{
    int runs = 0;
    ASSERT_GT(inet_add_high_precision_timer(add_zero_timer_cb, &runs, 0, 1), 0);
    // The count of 1 is the adding callback itself; the new timer, though already due, waits for
    // the next call. Otherwise a chain of zero timers could keep a single pass going forever.
    EXPECT_EQ(inet_run_once(0), 1);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(inet_run_once(0), 1);
    EXPECT_EQ(runs, 1);
}

TEST_F(InetTest, ZeroPeriodRepeatingTimerRunsOncePerPass)
{
    int runs = 0;
    int id = inet_add_high_precision_timer(count_cb, &runs, 0, -1);
    ASSERT_GT(id, 0);
    // The timer is due again as soon as it has run, so a pass that kept looking for due timers
    // would never return. Two passes give two runs.
    EXPECT_EQ(inet_run_once(0), 1);
    EXPECT_EQ(inet_run_once(0), 1);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(inet_del_timer(id), 0);
}

TEST_F(InetTest, InitDiscardsTimersAndIdsAreNotReused)
{
    int runs = 0;
    int before = inet_add_high_precision_timer(count_cb, &runs, 0, 1);
    ASSERT_GT(before, 0);
    // Initialising again in mid-test discards the pending timer, so the next pass runs nothing
    // although it was due.
    ASSERT_EQ(inet_init(0), 0);
    EXPECT_EQ(inet_run_once(0), 0);
    EXPECT_EQ(runs, 0);
    int after = inet_add_high_precision_timer(count_cb, &runs, 0, 1);
    EXPECT_NE(after, before);
    // The old id must not reach the new timer, or a caller holding a stale id would delete someone
    // else's.
    EXPECT_EQ(inet_del_timer(before), -1);
}

// ---- other threads ----

struct Wake {
    // Written before ran is set, so whoever sees ran as true can also read this time.
    SteadyClock::time_point fired;
    std::atomic<bool> ran{false};
};

void wake_cb(void *arg)
{
    auto *w = static_cast<Wake *>(arg);
    w->fired = SteadyClock::now();
    w->ran = true;
    inet_stop_loop();
}

void stop_cb(void *)
{
    inet_stop_loop();
}

TEST_F(InetTest, TimerAddedFromAnotherThreadWakesTheSleepingLoop)
{
    // The loop has only a far timer to sleep for; the guard ends it should
    // the wake-up be lost.
    int guard = inet_add_timer(stop_cb, nullptr, 2, 1);
    // Without a wake-up the loop would sleep until this guard fires after two seconds, and the
    // delay check below would fail instead of the test hanging.
    ASSERT_GT(guard, 0);
    Wake w;
    SteadyClock::time_point added;
    std::thread other([&] {
        std::this_thread::sleep_for(Ms(50));
        added = SteadyClock::now();
        EXPECT_GT(inet_add_high_precision_timer(wake_cb, &w, 0, 1), 0);
    });
    EXPECT_EQ(inet_start_loop(), 0);
    // The join comes before added is read, since the other thread writes it without a lock.
    other.join();
    ASSERT_TRUE(w.ran.load());
    EXPECT_LT(std::chrono::duration_cast<Ms>(w.fired - added).count(), 100);
    // Deleting the guard succeeds only if it is still pending, which confirms that the wake timer
    // ended the loop.
    EXPECT_EQ(inet_del_timer(guard), 0);
}

TEST_F(InetTest, StopFromAnotherThreadEndsTheLoop)
{
    int runs = 0;
    // This timer only counts and does not stop the loop. It gives the loop a long sleep, which the
    // stop call has to interrupt for the elapsed time to stay under 500 ms.
    int guard = inet_add_timer(count_cb, &runs, 2, 1);
    ASSERT_GT(guard, 0);
    auto start = SteadyClock::now();
    std::thread other([] {
        std::this_thread::sleep_for(Ms(30));
        inet_stop_loop();
    });
    EXPECT_EQ(inet_start_loop(), 0);
    other.join();
    EXPECT_LT(std::chrono::duration_cast<Ms>(SteadyClock::now() - start).count(), 500);
}

TEST_F(InetTest, StopBeforeStartIsNotLost)
{
    // The request is remembered while no loop is running. Were it dropped, the next line would
    // block for good, as there is no timer or socket to end it.
    inet_stop_loop();
    EXPECT_EQ(inet_start_loop(), 0);
}

TEST_F(InetTest, TimerDeletedFromAnotherThreadNeverRuns)
{
    int runs = 0;
    int id = inet_add_high_precision_timer(count_cb, &runs, 60, 1);
    ASSERT_GT(id, 0);
    // Ends the loop at 120 ms, well after the 60 ms at which the deleted timer would have run. The
    // deletion comes at about 10 ms, while the loop is asleep.
    ASSERT_GT(inet_add_high_precision_timer(stop_cb, nullptr, 120, 1), 0);
    std::thread other([id] {
        std::this_thread::sleep_for(Ms(10));
        EXPECT_EQ(inet_del_timer(id), 0);
    });
    EXPECT_EQ(inet_start_loop(), 0);
    other.join();
    EXPECT_EQ(runs, 0);
}

void atomic_count_cb(void *arg)
{
    ++*static_cast<std::atomic<int> *>(arg);
}

TEST_F(InetTest, ManyTimersFromAnotherThreadWhileTheLoopRuns)
{
    std::atomic<int> runs{0};
    std::atomic<bool> done{false};
    // The 1000 timers with an even index are never deleted and must run. The 1000 with an odd
    // index may run before their deletion arrives, so the total lies between 1000 and 2000.
    const int n = 2000;
    std::thread other([&] {
        for (int i = 0; i < n; i++) {
            int id = inet_add_high_precision_timer(atomic_count_cb, &runs, 0, 1);
            EXPECT_GT(id, 0);
            // Every other one is deleted again right away; it may have run.
            if (i % 2)
                inet_del_timer(id);
        }
        done = true;
    });
    auto end = SteadyClock::now() + std::chrono::seconds(3);
    // Stops once the adding thread has finished and the guaranteed half has run; the three-second
    // limit keeps a lost timer from hanging the test.
    while ((!done || runs < n / 2) && SteadyClock::now() < end)
        inet_run_once(5);
    other.join();
    // Runs what is still pending before the counter is checked, so that an extra run would show
    // up.
    run_for(5);
    EXPECT_GE(runs.load(), n / 2);
    EXPECT_LE(runs.load(), n);
}

void loop_thread_cb(void *arg)
{
    *static_cast<int *>(arg) = inet_in_loop_thread();
}

TEST_F(InetTest, InLoopThread)
{
    // Starts at -1 because 0 and 1 are both possible answers.
    int in_cb = -1;
    ASSERT_GT(inet_add_high_precision_timer(loop_thread_cb, &in_cb, 0, 1), 0);
    inet_run_once(0);
    EXPECT_EQ(in_cb, 1);
    // The thread still counts as the loop's thread between passes, not just inside a callback.
    EXPECT_EQ(inet_in_loop_thread(), 1);
    int other = -1;
    std::thread([&] { other = inet_in_loop_thread(); }).join();
    EXPECT_EQ(other, 0);
}

void reenter_cb(void *arg)
{
    *static_cast<int *>(arg) = inet_run_once(0);
}

TEST_F(InetTest, RunOnceFromACallbackIsRefused)
{
    int result = 0;
    ASSERT_GT(inet_add_high_precision_timer(reenter_cb, &result, 0, 1), 0);
    EXPECT_EQ(inet_run_once(0), 1);
    // The nested call gets -1 and runs nothing, while the outer pass carries on and counts its one
    // callback.
    EXPECT_EQ(result, -1);
}

// ---- sockets ----

struct Reader {
    int reads = 0;
    std::string got;
    bool delete_self = false;
    int del_result = 99;
    int other_fd = -1;          // deleted by this callback when >= 0
    int readd_fd = -1;          // watched again by this callback with reader_cb
    struct Reader *readd_arg = nullptr;
};

void reader_cb(int fd, void *arg)
{
    auto *r = static_cast<Reader *>(arg);
    char buf[64];
    // Takes the data first, so the descriptor does not stay readable and trigger the callback
    // again in the next pass.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
        r->got.append(buf, (size_t)n);
    r->reads++;
    if (r->delete_self)
        r->del_result = inet_del_socket(fd);
    // Must come before the re-add below, because a descriptor that is already watched is refused.
    if (r->other_fd >= 0)
        r->del_result = inet_del_socket(r->other_fd);
    if (r->readd_fd >= 0)
        inet_add_socket(r->readd_fd, reader_cb, r->readd_arg, 0);
}

TEST_F(InetTest, SocketCallbackRunsWhenReadable)
{
    int sv[2];
    pair(sv);
    Reader r;
    int id = inet_add_socket(sv[0], reader_cb, &r, 0);
    ASSERT_GT(id, 0);
    // Nothing has been written yet, so the pass finds no event.
    EXPECT_EQ(inet_run_once(0), 0);
    ASSERT_EQ(write(sv[1], "hi", 2), 2);
    EXPECT_EQ(inet_run_once(100), 1);
    EXPECT_EQ(r.got, "hi");
    EXPECT_EQ(inet_del_socket(sv[0]), 0);
    EXPECT_EQ(inet_del_socket(sv[0]), -1);
}

TEST_F(InetTest, PipeReadableWakesRunOnce)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    fds_.push_back(p[0]);
    fds_.push_back(p[1]);
    Reader r;
    ASSERT_GT(inet_add_socket(p[0], reader_cb, &r, 0), 0);
    std::thread other([&] {
        std::this_thread::sleep_for(Ms(20));
        EXPECT_EQ(write(p[1], "x", 1), 1);
    });
    // May wait up to a second, but returns as soon as the byte arrives after about 20 ms.
    EXPECT_EQ(inet_run_once(1000), 1);
    other.join();
    EXPECT_EQ(r.got, "x");
}

TEST_F(InetTest, SocketDeletesItselfInItsCallback)
{
    int sv[2];
    pair(sv);
    Reader r;
    r.delete_self = true;
    ASSERT_GT(inet_add_socket(sv[0], reader_cb, &r, 0), 0);
    ASSERT_EQ(write(sv[1], "a", 1), 1);
    EXPECT_EQ(inet_run_once(100), 1);
    EXPECT_EQ(r.del_result, 0);
    // This byte makes the descriptor readable again, yet with its watch gone the pass runs nothing
    // and reads stays at 1.
    ASSERT_EQ(write(sv[1], "b", 1), 1);
    EXPECT_EQ(inet_run_once(20), 0);
    EXPECT_EQ(r.reads, 1);
}

TEST_F(InetTest, SocketCallbackDeletesAnotherReadySocket)
{
    int a[2], b[2];
    // Either socket may be reported first, so the checks add up both readers instead of naming
    // one.
    pair(a);
    pair(b);
    Reader ra, rb;
    ASSERT_GT(inet_add_socket(a[0], reader_cb, &ra, 0), 0);
    ASSERT_GT(inet_add_socket(b[0], reader_cb, &rb, 0), 0);
    // Whichever runs first deletes the other, whose event is already queued.
    ra.other_fd = b[0];
    rb.other_fd = a[0];
    ASSERT_EQ(write(a[1], "a", 1), 1);
    ASSERT_EQ(write(b[1], "b", 1), 1);
    std::this_thread::sleep_for(Ms(5));
    // Both are readable, but the second event is dropped because its watch was deleted while the
    // first was being handled.
    EXPECT_EQ(inet_run_once(100), 1);
    EXPECT_EQ(ra.reads + rb.reads, 1);
    EXPECT_EQ(ra.reads == 1 ? ra.del_result : rb.del_result, 0);
    // The deleted one's byte is still unread, but nobody watches it now.
    EXPECT_EQ(inet_run_once(20), 0);
    EXPECT_EQ(ra.reads + rb.reads, 1);
}

TEST_F(InetTest, WatchReplacedInACallbackIgnoresTheOldEvent)
{
    int a[2], b[2];
    pair(a);
    pair(b);
    Reader ra, rb, new_a, new_b;
    ASSERT_GT(inet_add_socket(a[0], reader_cb, &ra, 0), 0);
    ASSERT_GT(inet_add_socket(b[0], reader_cb, &rb, 0), 0);
    // Whichever runs first replaces the other's watch (same descriptor, new
    // callback argument) while the other's event is queued in the same pass.
    ra.other_fd = ra.readd_fd = b[0];
    ra.readd_arg = &new_b;
    rb.other_fd = rb.readd_fd = a[0];
    rb.readd_arg = &new_a;
    ASSERT_EQ(write(a[1], "a", 1), 1);
    ASSERT_EQ(write(b[1], "b", 1), 1);
    std::this_thread::sleep_for(Ms(5));
    EXPECT_EQ(inet_run_once(100), 1);
    EXPECT_EQ(ra.reads + rb.reads, 1);
    // The queued event belongs to the watch that was removed. Matching it by descriptor number
    // alone would wrongly hand it to the new watch.
    EXPECT_EQ(new_a.reads + new_b.reads, 0);
    // The next pass gives the replaced descriptor to its new watch.
    EXPECT_EQ(inet_run_once(100), 1);
    EXPECT_EQ(ra.reads + rb.reads, 1);
    // If ra ran, it replaced the watch on b[0], so new_b reads the "b" still waiting there;
    // otherwise new_a reads the "a".
    if (ra.reads == 1) {
        EXPECT_EQ(new_b.got, "b");
    } else {
        EXPECT_EQ(new_a.got, "a");
    }
}

TEST_F(InetTest, AddSocketRefusals)
{
    int sv[2];
    pair(sv);
    Reader r;
    EXPECT_EQ(inet_add_socket(-1, reader_cb, &r, 0), -1);
    EXPECT_EQ(inet_add_socket(sv[0], nullptr, &r, 0), -1);
    int id = inet_add_socket(sv[0], reader_cb, &r, 0);
    EXPECT_GT(id, 0);
    // A descriptor can have one watch at a time; a second add is refused and leaves the first in
    // place.
    EXPECT_EQ(inet_add_socket(sv[0], reader_cb, &r, 0), -1);
    int id2 = inet_add_socket(sv[1], reader_cb, &r, 0);
    EXPECT_GT(id2, 0);
    EXPECT_NE(id, id2);
    // epoll cannot watch a regular file.
    char path[] = "/tmp/orva-inet-XXXXXX";
    int f = mkstemp(path);
    ASSERT_GE(f, 0);
    // The open descriptor keeps the file alive, so the name can go at once and nothing is left
    // behind.
    unlink(path);
    fds_.push_back(f);
    EXPECT_EQ(inet_add_socket(f, reader_cb, &r, 0), -1);
    // A refused add must leave no entry behind that could be deleted later.
    EXPECT_EQ(inet_del_socket(f), -1);
}

struct SockAndTimer {
    int timer_id = -1;
    int timer_runs = 0;
    int del_result = 99;
};

void sock_deletes_timer_cb(int fd, void *arg)
{
    char c;
    ssize_t n = read(fd, &c, 1);
    (void)n;
    auto *s = static_cast<SockAndTimer *>(arg);
    s->del_result = inet_del_timer(s->timer_id);
}

void sat_timer_cb(void *arg)
{
    static_cast<SockAndTimer *>(arg)->timer_runs++;
}

TEST_F(InetTest, SocketCallbackDeletesADueTimer)
{
    int sv[2];
    pair(sv);
    SockAndTimer s;
    s.timer_id = inet_add_high_precision_timer(sat_timer_cb, &s, 1, 1);
    ASSERT_GT(s.timer_id, 0);
    ASSERT_GT(inet_add_socket(sv[0], sock_deletes_timer_cb, &s, 0), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    // Makes the timer due before the pass, so that the socket and the timer compete in it.
    std::this_thread::sleep_for(Ms(5));
    // The count of 1 is the socket callback. Sockets are served before due timers, so its deletion
    // still comes in time to keep the timer from running.
    EXPECT_EQ(inet_run_once(0), 1);
    EXPECT_EQ(s.del_result, 0);
    EXPECT_EQ(s.timer_runs, 0);
}

} // namespace
