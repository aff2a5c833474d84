/*
 * Drives the timer calls and judges them by return codes, the id field and atomics that the
 * callbacks change on the timer's thread. A typical test points a zt_timer_t at a local state
 * struct, creates and arms it, polls the atomics with wait_for, and deletes the timer while the
 * struct is still alive. The two numbers given to zt_set_timer are nanoseconds, first delay and
 * then period, so 5000000 with 0 is one run after 5 ms.
 */
#include "platform/zt_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Ms = std::chrono::milliseconds;

struct Counter {
    std::atomic<int> runs{0};
    // Starts true and is only ever cleared, so a single run on the creating thread leaves it false
    // for good.
    std::atomic<bool> other_thread{true};
    std::thread::id creator = std::this_thread::get_id();
};

void count_cb(void *arg)
{
    auto *c = static_cast<Counter *>(arg);
    if (std::this_thread::get_id() == c->creator)
        c->other_thread = false;
    // Counted last, so a test that has seen the new count also sees the thread flag of that run.
    c->runs++;
}

// Polls every millisecond. The condition is tested again after each sleep, before the clock, so
// one that turns true during the last sleep still counts as success.
template <typename F> bool wait_for(F cond, int ms = 1000)
{
    auto end = std::chrono::steady_clock::now() + Ms(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(Ms(1));
    }
    return true;
}

TEST(ZtTimer, OneShotRunsOnceOnTheTimerThread)
{
    Counter c;
    zt_timer_t t = {.id = -1, .callback = count_cb, .arg = &c};
    ASSERT_EQ(zt_create_timer(&t), 0);
    EXPECT_GT(t.id, 0);
    ASSERT_EQ(zt_set_timer(&t, 5000000, 0), 0);
    EXPECT_TRUE(wait_for([&] { return c.runs == 1; }));
    // wait_for returns at the first run; 30 ms more is six times the delay, enough for an unwanted
    // second run to show.
    std::this_thread::sleep_for(Ms(30));
    EXPECT_EQ(c.runs, 1);
    EXPECT_TRUE(c.other_thread);
    // Armed again after it ran.
    ASSERT_EQ(zt_set_timer(&t, 1, 0), 0);
    EXPECT_TRUE(wait_for([&] { return c.runs == 2; }));
    EXPECT_EQ(zt_del_timer(&t), 0);
    EXPECT_EQ(t.id, -1);
}

TEST(ZtTimer, PeriodicUntilStoppedThenSetAgain)
{
    Counter c;
    zt_timer_t t = {.id = -1, .callback = count_cb, .arg = &c};
    ASSERT_EQ(zt_create_timer(&t), 0);
    ASSERT_EQ(zt_set_timer(&t, 1, 2000000), 0);
    EXPECT_TRUE(wait_for([&] { return c.runs >= 5; }));
    ASSERT_EQ(zt_stop_timer(&t), 0);
    std::this_thread::sleep_for(Ms(10));   // a run in progress at the stop ends
    // Sampled only after the pause, otherwise a callback still running at the stop would look like
    // a run after it.
    int seen = c.runs;
    std::this_thread::sleep_for(Ms(30));
    EXPECT_EQ(c.runs, seen);
    ASSERT_EQ(zt_set_timer(&t, 1000000, 1000000), 0);
    EXPECT_TRUE(wait_for([&] { return c.runs >= seen + 3; }));
    EXPECT_EQ(zt_del_timer(&t), 0);
}

TEST(ZtTimer, FirstRunWaitsItsTime)
{
    Counter c;
    zt_timer_t t = {.id = -1, .callback = count_cb, .arg = &c};
    ASSERT_EQ(zt_create_timer(&t), 0);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(zt_set_timer(&t, 50000000, 0), 0);
    ASSERT_TRUE(wait_for([&] { return c.runs == 1; }));
    auto took = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start).count();
    // The clock was read before arming, so an early run shows as less than 50; the cast drops
    // fractions, so 49.9 ms fails as 49.
    EXPECT_GE(took, 50);
    EXPECT_LT(took, 300);
    zt_del_timer(&t);
}

struct Slow {
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
};

void slow_cb(void *arg)
{
    auto *s = static_cast<Slow *>(arg);
    s->inside = true;
    std::this_thread::sleep_for(Ms(80));
    s->finished = true;
}

TEST(ZtTimer, DeleteWaitsForARunningCallback)
{
    Slow s;
    zt_timer_t t = {.id = -1, .callback = slow_cb, .arg = &s};
    ASSERT_EQ(zt_create_timer(&t), 0);
    ASSERT_EQ(zt_set_timer(&t, 1, 0), 0);
    // The callback must be inside its 80 ms sleep before the delete. Deleting earlier could cancel
    // the run, and finished would stay false.
    ASSERT_TRUE(wait_for([&] { return s.inside.load(); }));
    EXPECT_EQ(zt_del_timer(&t), 0);
    // What the callback uses may be freed now, so it must have ended.
    EXPECT_TRUE(s.finished);
    EXPECT_EQ(t.id, -1);
}

struct SelfDel {
    zt_timer_t t;
    // 99 means that the delete inside the callback has not returned yet.
    std::atomic<int> result{99};
    std::atomic<int> runs{0};
};

void self_del_cb(void *arg)
{
    auto *s = static_cast<SelfDel *>(arg);
    s->runs++;
    s->result = zt_del_timer(&s->t);
}

TEST(ZtTimer, DeleteFromItsOwnCallbackDoesNotHang)
{
    SelfDel s;
    s.t = {.id = -1, .callback = self_del_cb, .arg = &s};
    ASSERT_EQ(zt_create_timer(&s.t), 0);
    // Periodic on purpose: if the delete did not stop it, the 20 ms pause below would let about
    // twenty more runs show.
    ASSERT_EQ(zt_set_timer(&s.t, 1, 1000000), 0);
    ASSERT_TRUE(wait_for([&] { return s.result.load() != 99; }));
    EXPECT_EQ(s.result, 0);
    std::this_thread::sleep_for(Ms(20));
    EXPECT_EQ(s.runs, 1);
    EXPECT_EQ(s.t.id, -1);
}

TEST(ZtTimer, Refusals)
{
    zt_timer_t t = {.id = -1, .callback = nullptr, .arg = nullptr};
    EXPECT_EQ(zt_create_timer(&t), -1);
    EXPECT_EQ(zt_create_timer(nullptr), -1);
    EXPECT_EQ(zt_set_timer(&t, 1, 0), -1);
    EXPECT_EQ(zt_stop_timer(&t), -1);
    EXPECT_EQ(zt_del_timer(&t), -1);
    Counter c;
    zt_timer_t u = {.id = -1, .callback = count_cb, .arg = &c};
    ASSERT_EQ(zt_create_timer(&u), 0);
    // Keeps the id that the delete resets in u, to show that a dead timer's id is refused too.
    zt_timer_t copy = u;
    ASSERT_EQ(zt_del_timer(&u), 0);
    EXPECT_EQ(zt_set_timer(&copy, 1, 0), -1);
    EXPECT_EQ(zt_del_timer(&copy), -1);
}

TEST(ZtTimer, TimersRunIndependently)
{
    Counter a, b;
    zt_timer_t ta = {.id = -1, .callback = count_cb, .arg = &a};
    zt_timer_t tb = {.id = -1, .callback = count_cb, .arg = &b};
    ASSERT_EQ(zt_create_timer(&ta), 0);
    ASSERT_EQ(zt_create_timer(&tb), 0);
    EXPECT_NE(ta.id, tb.id);
    ASSERT_EQ(zt_set_timer(&ta, 1, 1000000), 0);
    // Due at 200 ms, far behind the few milliseconds that five runs of ta take, so its count must
    // still be 0 then.
    ASSERT_EQ(zt_set_timer(&tb, 200000000, 0), 0);
    EXPECT_TRUE(wait_for([&] { return a.runs >= 5; }));
    EXPECT_EQ(b.runs, 0);
    ASSERT_EQ(zt_del_timer(&tb), 0);
    ASSERT_EQ(zt_del_timer(&ta), 0);
}

} // namespace
