// The idle worker: one thread, "idle_worker", running queued jobs in the
// order they were queued. One lock (Worker::lock) guards the queue and the
// counters; a job runs without it, so a job may queue further jobs.
#include "platform/idle_worker.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

struct Job {
    iw_job_t fn;
    void *a1, *a2, *a3;
};

// Enough for every save request a burst of changes can make; beyond it a
// caller is told at once rather than the memory growing without bound.
constexpr size_t kMaxQueued = 1024;

struct Worker {
    std::mutex lock;
    std::condition_variable work;   // a job was queued
    std::condition_variable done;   // a job finished
    std::deque<Job> queue;
    uint64_t queued = 0;     // jobs ever queued
    uint64_t finished = 0;   // jobs ever run to their end
    bool started = false;
    std::thread::id thread_id;
};

Worker &worker()
{
    static Worker *w = new Worker;   // the thread outlives static destructors
    return *w;
}

void run(Worker *w)
{
    pthread_setname_np(pthread_self(), "idle_worker");
    std::unique_lock<std::mutex> l(w->lock);
    for (;;) {
        w->work.wait(l, [w] { return !w->queue.empty(); });
        Job j = w->queue.front();
        w->queue.pop_front();
        l.unlock();
        j.fn(j.a1, j.a2, j.a3);
        l.lock();
        w->finished++;
        w->done.notify_all();
    }
}

} // namespace

extern "C" int idle_worker_init(void)
{
    Worker &w = worker();
    std::lock_guard<std::mutex> g(w.lock);
    if (w.started)
        return 0;
    try {
        std::thread t(run, &w);
        w.thread_id = t.get_id();
        t.detach();
    } catch (...) {
        return -1;
    }
    w.started = true;
    return 0;
}

extern "C" int iw_add_worker(iw_job_t job, void *a1, void *a2, void *a3)
{
    if (!job)
        return -1;
    Worker &w = worker();
    std::lock_guard<std::mutex> g(w.lock);
    if (!w.started || w.queue.size() >= kMaxQueued)
        return -1;
    w.queue.push_back(Job{job, a1, a2, a3});
    w.queued++;
    w.work.notify_one();
    return 0;
}

extern "C" void iw_drain(void)
{
    Worker &w = worker();
    std::unique_lock<std::mutex> l(w.lock);
    // From a job itself the wait could never end.
    if (!w.started || std::this_thread::get_id() == w.thread_id)
        return;
    uint64_t target = w.queued;
    w.done.wait(l, [&w, target] { return w.finished >= target; });
}
