// Timer library: every timer's callback runs on one thread, "zt_timer",
// started with the first timer. One lock (Timers::lock) guards the table; a
// callback runs without it, so it may set, stop or delete any timer, its own
// included.
#include "platform/zt_timer.h"

#include <limits.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
    void (*callback)(void *);
    void *arg;
    bool armed = false;
    Clock::time_point due;
    Clock::duration period{};
};

struct Timers {
    std::mutex lock;
    std::condition_variable changed;    // the table changed: the thread looks again
    std::condition_variable finished;   // a callback returned
    std::map<int, Entry> table;
    int next_id = 1;
    int running_id = -1;   // id whose callback runs now, or -1
    bool started = false;
    std::thread::id thread_id;
};

Timers &timers()
{
    static Timers *t = new Timers;   // the thread outlives static destructors
    return *t;
}

void run(Timers *ts)
{
    pthread_setname_np(pthread_self(), "zt_timer");
    std::unique_lock<std::mutex> l(ts->lock);
    for (;;) {
        auto next = ts->table.end();
        for (auto it = ts->table.begin(); it != ts->table.end(); ++it)
            if (it->second.armed && (next == ts->table.end() || it->second.due < next->second.due))
                next = it;
        if (next == ts->table.end()) {
            ts->changed.wait(l);
            continue;
        }
        Clock::time_point due = next->second.due;
        if (Clock::now() < due) {
            ts->changed.wait_until(l, due);
            continue;   // something may have changed meanwhile: look again
        }
        Entry &e = next->second;
        if (e.period.count() > 0) {
            e.due += e.period;
            Clock::time_point now = Clock::now();
            if (e.due <= now)   // fell behind: no burst of catch-up runs
                e.due = now + e.period;
        } else {
            e.armed = false;
        }
        int id = next->first;
        void (*cb)(void *) = e.callback;
        void *arg = e.arg;
        ts->running_id = id;
        l.unlock();
        if (cb)
            cb(arg);
        l.lock();
        ts->running_id = -1;
        ts->finished.notify_all();
    }
}

// Caller holds the lock.
int start_locked(Timers &ts)
{
    if (ts.started)
        return 0;
    try {
        std::thread t(run, &ts);
        ts.thread_id = t.get_id();
        t.detach();
    } catch (...) {
        return -1;
    }
    ts.started = true;
    return 0;
}

// The timer's entry, or null when `id` names none (under ts.lock).
Entry *entry_locked(Timers &ts, int id)
{
    auto it = ts.table.find(id);
    return it == ts.table.end() ? nullptr : &it->second;
}

} // namespace

extern "C" int zt_create_timer(zt_timer_t *t)
{
    if (!t || !t->callback)
        return -1;
    Timers &ts = timers();
    std::lock_guard<std::mutex> g(ts.lock);
    if (start_locked(ts) < 0)
        return -1;
    auto it = t->id > 0 ? ts.table.find(t->id) : ts.table.end();
    if (it != ts.table.end()) {
        // Created already: take the new callback, keep the timer.
        it->second.callback = t->callback;
        it->second.arg = t->arg;
        return 0;
    }
    int id;
    do {
        id = ts.next_id;
        ts.next_id = ts.next_id == INT_MAX ? 1 : ts.next_id + 1;
    } while (ts.table.count(id));
    Entry e;
    e.callback = t->callback;
    e.arg = t->arg;
    ts.table.emplace(id, e);
    t->id = id;
    return 0;
}

extern "C" int zt_set_timer(zt_timer_t *t, uint64_t first_ns, uint64_t period_ns)
{
    if (!t)
        return -1;
    Timers &ts = timers();
    std::lock_guard<std::mutex> g(ts.lock);
    Entry *e = entry_locked(ts, t->id);
    if (!e)
        return -1;
    // Beyond a century the time point arithmetic would overflow.
    const uint64_t max_ns = 100ull * 365 * 24 * 3600 * 1000000000ull;
    if (first_ns > max_ns || period_ns > max_ns)
        return -1;
    if (t->callback) {
        e->callback = t->callback;
        e->arg = t->arg;
    }
    e->armed = true;
    e->due = Clock::now() + std::chrono::nanoseconds(first_ns);
    e->period = std::chrono::nanoseconds(period_ns);
    ts.changed.notify_all();
    return 0;
}

extern "C" int zt_stop_timer(zt_timer_t *t)
{
    if (!t)
        return -1;
    Timers &ts = timers();
    std::lock_guard<std::mutex> g(ts.lock);
    Entry *e = entry_locked(ts, t->id);
    if (!e)
        return -1;
    e->armed = false;
    ts.changed.notify_all();
    return 0;
}

extern "C" int zt_del_timer(zt_timer_t *t)
{
    if (!t)
        return -1;
    Timers &ts = timers();
    std::unique_lock<std::mutex> l(ts.lock);
    int id = t->id;
    if (ts.table.erase(id) == 0)
        return -1;
    t->id = -1;
    ts.changed.notify_all();
    // The caller may free what the callback uses once this returns, so a run
    // in progress must end first; from the callback itself it cannot.
    if (std::this_thread::get_id() != ts.thread_id)
        ts.finished.wait(l, [&ts, id] { return ts.running_id != id; });
    return 0;
}
