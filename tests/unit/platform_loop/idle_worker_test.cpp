/*
 * Checks the background job queue: jobs run one at a time, in the order they were queued, on a
 * single thread that is not the caller's. Each test starts the worker if needed and queues
 * callbacks that use objects on the test's stack. iw_drain has to return before the test reads
 * those objects or leaves the scope that owns them.
 */
#include "platform/idle_worker.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Log {
    std::mutex lock;
    std::vector<intptr_t> order;
    std::vector<std::thread::id> threads;
};

void record_job(void *log, void *n, void *)
{
    auto *l = static_cast<Log *>(log);
    std::lock_guard<std::mutex> g(l->lock);
    l->order.push_back(reinterpret_cast<intptr_t>(n));
    l->threads.push_back(std::this_thread::get_id());
}

TEST(IdleWorker, RunsJobsInOrderOnItsOwnThread)
{
    ASSERT_EQ(idle_worker_init(), 0);
    ASSERT_EQ(idle_worker_init(), 0);   // once is enough; again is harmless
    Log log;
    for (intptr_t i = 0; i < 200; i++)
        ASSERT_EQ(iw_add_worker(record_job, &log, reinterpret_cast<void *>(i), nullptr), 0);
    iw_drain();
    ASSERT_EQ(log.order.size(), 200u);
    for (intptr_t i = 0; i < 200; i++)
        EXPECT_EQ(log.order[(size_t)i], i);
    for (const auto &t : log.threads) {
        EXPECT_NE(t, std::this_thread::get_id());
        EXPECT_EQ(t, log.threads[0]);
    }
}

void queue_follow_up(void *log, void *, void *)
{
    record_job(log, reinterpret_cast<void *>(1), nullptr);
    EXPECT_EQ(iw_add_worker(record_job, log, reinterpret_cast<void *>(3), nullptr), 0);
    iw_drain();   // from a job: returns at once instead of waiting for itself
}

TEST(IdleWorker, JobQueuedByAJobRunsAfterThoseAlreadyQueued)
{
    ASSERT_EQ(idle_worker_init(), 0);
    Log log;
    ASSERT_EQ(iw_add_worker(queue_follow_up, &log, nullptr, nullptr), 0);
    ASSERT_EQ(iw_add_worker(record_job, &log, reinterpret_cast<void *>(2), nullptr), 0);
    // The follow-up is queued while the first drain is waiting, so a second drain covers it.
    iw_drain();
    iw_drain();
    EXPECT_EQ(log.order, (std::vector<intptr_t>{1, 2, 3}));
}

void block_job(void *f, void *, void *)
{
    static_cast<std::shared_future<void> *>(f)->wait();
}

void nothing_job(void *, void *, void *) {}

TEST(IdleWorker, FullQueueRefusesInsteadOfGrowing)
{
    ASSERT_EQ(idle_worker_init(), 0);
    EXPECT_EQ(iw_add_worker(nullptr, nullptr, nullptr, nullptr), -1);
    // Holds the worker inside block_job, so nothing leaves the queue while it fills.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    ASSERT_EQ(iw_add_worker(block_job, &gate, nullptr, nullptr), 0);
    int accepted = 0;
    // The cap ends the loop if the queue never refuses; accepted is then 100000 and the check
    // below fails.
    while (iw_add_worker(nothing_job, nullptr, nullptr, nullptr) == 0 && accepted < 100000)
        accepted++;
    EXPECT_GT(accepted, 100);
    EXPECT_LT(accepted, 100000);
    // Must come before the drain, which would otherwise wait on the blocked job forever.
    release.set_value();
    iw_drain();
    EXPECT_EQ(iw_add_worker(nothing_job, nullptr, nullptr, nullptr), 0);
    iw_drain();
}

} // namespace
