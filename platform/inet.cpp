// The event loop: one epoll set for the watched sockets and an eventfd that
// wakes it, and one list of timers sorted by due time on the monotonic clock.
//
// One lock (Loop::lock) guards the socket table and the timer list; it is
// never held while a callback runs. A callback is looked up again by its id
// right before it runs, so anything a previous callback deleted (its own
// registration included) is simply skipped, and nothing the loop still holds
// can point at a freed entry.
#include "platform/inet.h"

#include <errno.h>
#include <limits.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace {

struct Sock {
    int fd;
    int id;
    inet_socket_cb cb;
    void *arg;
};

struct Timer {
    int id;
    inet_timer_cb cb;
    void *arg;
    int64_t period_ns;
    int remaining;   // runs left, -1 for ever
    int64_t due_ns;
    uint64_t seq;    // keeps timers due at the same time in the order they were armed
};

using TimerKey = std::tuple<int64_t, uint64_t, int>;   // due, seq, id

struct Loop {
    std::mutex lock;
    int epfd = -1;
    int wakefd = -1;
    std::unordered_map<int, Sock> socks;     // by descriptor
    std::unordered_map<int, Timer> timers;   // by id
    std::set<TimerKey> order;
    uint64_t seq = 0;
    // Ids are never reused within the process, not even across inet_init, so
    // a stale id kept by a caller can never name someone else's timer.
    int next_sock_id = 1;
    int next_timer_id = 1;
    std::atomic<bool> stop{false};
    std::atomic<std::thread::id> loop_thread{};
    std::atomic<bool> running{false};   // a pass is dispatching (no re-entry)
};

// Never destroyed: other threads may still add timers while the process exits,
// and the event loop is prepared from a static constructor.
Loop &loop()
{
    static Loop *l = new Loop;
    return *l;
}

int64_t mono_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int64_t ns_to_ms_ceil64(int64_t ns)
{
    return ns <= 0 ? 0 : ns / 1000000 + (ns % 1000000 != 0);
}

int ns_to_ms_ceil(int64_t ns)
{
    int64_t ms = ns_to_ms_ceil64(ns);
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

// Caller holds the lock.
int open_fds_locked(Loop &l)
{
    if (l.epfd >= 0)
        return 0;
    l.epfd = epoll_create1(EPOLL_CLOEXEC);
    if (l.epfd < 0)
        return -1;
    l.wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (l.wakefd < 0) {
        close(l.epfd);
        l.epfd = -1;
        return -1;
    }
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;   // watch ids start at 1, so 0 is the wake descriptor
    if (epoll_ctl(l.epfd, EPOLL_CTL_ADD, l.wakefd, &ev) < 0) {
        close(l.wakefd);
        close(l.epfd);
        l.wakefd = l.epfd = -1;
        return -1;
    }
    return 0;
}

void close_fds_locked(Loop &l)
{
    if (l.wakefd >= 0)
        close(l.wakefd);
    if (l.epfd >= 0)
        close(l.epfd);
    l.wakefd = l.epfd = -1;
}

void wake(Loop &l)
{
    int fd;
    {
        std::lock_guard<std::mutex> g(l.lock);
        fd = l.wakefd;
    }
    if (fd >= 0) {
        uint64_t one = 1;
        ssize_t r = write(fd, &one, sizeof one);
        (void)r;   // a full counter already means "wake up"
    }
}

void drain_wake(int fd)
{
    uint64_t v;
    while (read(fd, &v, sizeof v) > 0) {
    }
}

bool on_loop_thread(Loop &l)
{
    return l.loop_thread.load() == std::this_thread::get_id();
}

int next_id(int &counter, bool (*in_use)(Loop &, int), Loop &l)
{
    for (;;) {
        int id = counter;
        counter = counter == INT_MAX ? 1 : counter + 1;
        if (!in_use(l, id))
            return id;
    }
}

bool timer_in_use(Loop &l, int id)
{
    return l.timers.count(id) != 0;
}

bool sock_in_use(Loop &l, int id)
{
    for (const auto &kv : l.socks)
        if (kv.second.id == id)
            return true;
    return false;
}

int add_timer(inet_timer_cb cb, void *arg, int64_t period_ns, int repeat)
{
    if (!cb || repeat == 0 || repeat < -1 || period_ns < 0)
        return -1;
    Loop &l = loop();
    int id;
    {
        std::lock_guard<std::mutex> g(l.lock);
        if (open_fds_locked(l) < 0)
            return -1;
        id = next_id(l.next_timer_id, timer_in_use, l);
        Timer t = {
            .id = id,
            .cb = cb,
            .arg = arg,
            .period_ns = period_ns,
            .remaining = repeat,
            .due_ns = mono_ns() + period_ns,
            .seq = ++l.seq,
        };
        l.order.insert(TimerKey(t.due_ns, t.seq, id));
        l.timers.emplace(id, t);
    }
    // A loop asleep in epoll_wait computed its time-out without this timer.
    if (!on_loop_thread(l))
        wake(l);
    return id;
}

// Runs the timers due at the start of the pass, each looked up again right
// before it runs. Timers armed by these callbacks wait for the next pass, so
// a 0 ms repeating timer cannot hold the loop in one pass for ever.
int run_timers(Loop &l, bool stoppable)
{
    std::vector<int> due;
    int64_t now = mono_ns();
    {
        std::lock_guard<std::mutex> g(l.lock);
        for (const auto &k : l.order) {
            if (std::get<0>(k) > now)
                break;
            due.push_back(std::get<2>(k));
        }
    }
    int ran = 0;
    for (int id : due) {
        if (stoppable && l.stop.load())
            break;
        inet_timer_cb cb;
        void *arg;
        {
            std::lock_guard<std::mutex> g(l.lock);
            auto it = l.timers.find(id);
            if (it == l.timers.end())
                continue;   // deleted by an earlier callback of this pass
            Timer &t = it->second;
            if (t.due_ns > now)
                continue;
            l.order.erase(TimerKey(t.due_ns, t.seq, t.id));
            cb = t.cb;
            arg = t.arg;
            if (t.remaining == 1) {
                // The last run: the timer is gone before its callback runs, so
                // the callback may forget or delete its id either way.
                l.timers.erase(it);
            } else {
                if (t.remaining > 0)
                    t.remaining--;
                t.due_ns += t.period_ns;
                if (t.due_ns <= now)   // fell behind: no burst of catch-up runs
                    t.due_ns = now + t.period_ns;
                t.seq = ++l.seq;
                l.order.insert(TimerKey(t.due_ns, t.seq, t.id));
            }
        }
        cb(arg);
        ran++;
    }
    return ran;
}

// One wait of at most `timeout_ms` (-1 for ever) and what is due after it.
int pass(Loop &l, int timeout_ms, bool stoppable)
{
    int epfd;
    int wakefd;
    int wait_ms = timeout_ms;
    {
        std::lock_guard<std::mutex> g(l.lock);
        if (open_fds_locked(l) < 0)
            return -1;
        epfd = l.epfd;
        wakefd = l.wakefd;
        if (!l.order.empty()) {
            int ms = ns_to_ms_ceil(std::get<0>(*l.order.begin()) - mono_ns());
            if (wait_ms < 0 || ms < wait_ms)
                wait_ms = ms;
        }
    }
    if (stoppable && l.stop.load())
        return 0;

    struct epoll_event evs[64];
    int n = epoll_wait(epfd, evs, 64, wait_ms);
    if (n < 0)
        n = 0;   // EINTR: the timers below still run

    int ran = 0;
    for (int i = 0; i < n; i++) {
        if (stoppable && l.stop.load())
            return ran;
        uint64_t key = evs[i].data.u64;
        if (key == 0) {
            drain_wake(wakefd);
            continue;
        }
        int fd = (int)(uint32_t)key;
        int id = (int)(key >> 32);
        inet_socket_cb cb;
        void *arg;
        {
            std::lock_guard<std::mutex> g(l.lock);
            auto it = l.socks.find(fd);
            // A watch deleted by an earlier callback, or deleted and replaced
            // by a new watch of the same descriptor: not this event's.
            if (it == l.socks.end() || it->second.id != id)
                continue;
            cb = it->second.cb;
            arg = it->second.arg;
        }
        cb(fd, arg);
        ran++;
    }
    return ran + run_timers(l, stoppable);
}

} // namespace

extern "C" int inet_init(int param)
{
    (void)param;
    Loop &l = loop();
    std::lock_guard<std::mutex> g(l.lock);
    close_fds_locked(l);
    l.socks.clear();
    l.timers.clear();
    l.order.clear();
    l.stop.store(false);
    l.loop_thread.store(std::this_thread::get_id());
    return open_fds_locked(l);
}

extern "C" int inet_start_loop(void)
{
    Loop &l = loop();
    if (l.running.exchange(true))
        return -1;
    l.loop_thread.store(std::this_thread::get_id());
    // A stop requested before the loop started is honoured, not lost.
    while (!l.stop.load())
        if (pass(l, -1, true) < 0)
            break;
    l.stop.store(false);
    l.running.store(false);
    return 0;
}

extern "C" void inet_stop_loop(void)
{
    Loop &l = loop();
    l.stop.store(true);
    wake(l);
}

extern "C" int inet_run_once(int timeout_ms)
{
    Loop &l = loop();
    if (l.running.exchange(true))
        return -1;
    l.loop_thread.store(std::this_thread::get_id());
    int64_t deadline = timeout_ms >= 0 ? mono_ns() + (int64_t)timeout_ms * 1000000 : 0;
    int ran;
    // A wake-up with nothing to run (a timer added or deleted from another
    // thread) goes back to waiting for the rest of the time.
    for (;;) {
        int wait_ms = timeout_ms < 0 ? -1 : ns_to_ms_ceil(deadline - mono_ns());
        ran = pass(l, wait_ms, false);
        if (ran != 0 || timeout_ms == 0)
            break;
        if (timeout_ms > 0 && mono_ns() >= deadline)
            break;
    }
    l.running.store(false);
    return ran < 0 ? 0 : ran;
}

extern "C" int inet_add_socket(int fd, inet_socket_cb cb, void *arg, int flags)
{
    (void)flags;
    if (fd < 0 || !cb)
        return -1;
    Loop &l = loop();
    std::lock_guard<std::mutex> g(l.lock);
    if (open_fds_locked(l) < 0 || l.socks.count(fd))
        return -1;
    int id = next_id(l.next_sock_id, sock_in_use, l);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = ((uint64_t)(uint32_t)id << 32) | (uint32_t)fd;
    if (epoll_ctl(l.epfd, EPOLL_CTL_ADD, fd, &ev) < 0)
        return -1;
    l.socks.emplace(fd, Sock{.fd = fd, .id = id, .cb = cb, .arg = arg});
    return id;
}

extern "C" int inet_del_socket(int fd)
{
    Loop &l = loop();
    std::lock_guard<std::mutex> g(l.lock);
    auto it = l.socks.find(fd);
    if (it == l.socks.end())
        return -1;
    // Fails harmlessly when the owner closed the descriptor first.
    epoll_ctl(l.epfd, EPOLL_CTL_DEL, fd, nullptr);
    l.socks.erase(it);
    return 0;
}

extern "C" int inet_add_timer(inet_timer_cb cb, void *arg, uint32_t seconds, int repeat)
{
    return add_timer(cb, arg, (int64_t)seconds * 1000000000LL, repeat);
}

extern "C" int inet_add_high_precision_timer(inet_timer_cb cb, void *arg, uint64_t ms, int repeat)
{
    // Beyond about 290 years the due time would overflow the clock's range.
    if (ms > (uint64_t)INT64_MAX / 2000000)
        return -1;
    return add_timer(cb, arg, (int64_t)ms * 1000000, repeat);
}

extern "C" int inet_del_timer(int id)
{
    Loop &l = loop();
    std::lock_guard<std::mutex> g(l.lock);
    auto it = l.timers.find(id);
    if (it == l.timers.end())
        return -1;
    l.order.erase(TimerKey(it->second.due_ns, it->second.seq, id));
    l.timers.erase(it);
    return 0;
}

extern "C" int64_t inet_get_timeout_remaining(int id)
{
    Loop &l = loop();
    std::lock_guard<std::mutex> g(l.lock);
    auto it = l.timers.find(id);
    if (it == l.timers.end())
        return -1;
    return ns_to_ms_ceil64(it->second.due_ns - mono_ns());
}

extern "C" int inet_in_loop_thread(void)
{
    return on_loop_thread(loop()) ? 1 : 0;
}
