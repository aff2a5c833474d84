// Call log and failure injection. One leaf lock (g_log.mu) guards both.
#include <stdio.h>
#include <string.h>

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/mi/mi_internal.h"
#include "platform/orva_root.h"

namespace mi {
namespace {

// Keeps a log of media-interface calls and makes chosen calls fail on demand. The trace functions
// count a call by name, write its result and formatted arguments into a bounded ring and, when a
// log file is open, add a text line to it. Armed failures wait in a list: trace_enter uses one up
// and gives its error code, and trace_injected logs that call as injected. The mi_debug_*
// functions read, clear and steer this state, which lives in a single LogState. The log settings
// come from the environment on the first logged call, unless a log file was set before it.
struct Fail {
    std::string func;
    int err;
    uint32_t left;
};

struct LogState {
    std::mutex mu;
    // Room for MI_DEBUG_LOG_RING records (1 MiB) is reserved, and records are
    // appended until it is full: an idle camera logs a few hundred set-up
    // calls, and a ring cleared in full at start would keep all of it
    // resident.
    std::vector<mi_call_record_t> ring;
    LogState() { ring.reserve(MI_DEBUG_LOG_RING); }
    // The records in use are the count slots from start on, wrapping at MI_DEBUG_LOG_RING; start
    // is the oldest one.
    size_t start = 0, count = 0;
    uint64_t seq = 0;
    // Calls by name. It also counts calls that trace_data leaves out of the ring, so it can exceed
    // the number of records.
    std::unordered_map<std::string, uint64_t> counts;
    FILE *file = nullptr;
    bool env_read = false;
    bool data = false;
    std::vector<Fail> fails;
    // Mirrors "fails is not empty", so that trace_enter can return without taking the lock when
    // nothing is armed. Any code that changes fails must update it too.
    std::atomic<bool> any_fail{false};
};

LogState &lg()
{
    static LogState *s = new LogState;   // lives for the process: threads may log at exit
    return *s;
}

// Closes the current file first, so a null path simply turns file logging off. If the file can't
// be opened, file stays null and calls are logged to the ring alone.
void open_file_locked(LogState &s, const char *device_path)
{
    if (s.file) {
        fclose(s.file);
        s.file = nullptr;
    }
    if (!device_path || !*device_path)
        return;
    std::string p = orva_path(device_path);
    if (p.empty())
        return;
    mkdirs_for(p);
    s.file = fopen(p.c_str(), "a");
    // Line buffering hands each finished line to the system at once, so the lines before a crash
    // are not lost.
    if (s.file)
        setvbuf(s.file, nullptr, _IOLBF, 0);
}

void read_env_locked(LogState &s)
{
    if (s.env_read)
        return;
    s.env_read = true;
    if (const char *f = getenv("ORVA_MI_CALL_LOG"))
        open_file_locked(s, f);
    if (const char *d = getenv("ORVA_MI_CALL_LOG_DATA"))
        s.data = atoi(d) != 0;
}

// Adds one record; s.mu must be held. With a full ring of N records and start 0, idx is 0: the
// oldest record is overwritten and start moves to 1. Names and arguments too long for their fields
// are cut off, in the file as well.
void record_locked(LogState &s, const char *func, int result, bool injected, const char *fmt, va_list ap)
{
    mi_call_record_t r{};
    r.seq = ++s.seq;
    r.time_us = mono_us();
    snprintf(r.func, sizeof r.func, "%s", func);
    if (fmt)
        vsnprintf(r.args, sizeof r.args, fmt, ap);
    r.result = result;
    r.injected = injected;
    // Slots below the ring's size are reused (after a clear); the next one
    // past it is appended.
    size_t idx = (s.start + s.count) % MI_DEBUG_LOG_RING;
    if (s.count == MI_DEBUG_LOG_RING)
        s.start = (s.start + 1) % MI_DEBUG_LOG_RING;
    else
        s.count++;
    if (idx < s.ring.size())
        s.ring[idx] = r;
    else
        s.ring.push_back(r);
    if (s.file)
        fprintf(s.file, "%llu %llu %s(%s) = %d%s\n", (unsigned long long)r.seq, (unsigned long long)r.time_us,
                r.func, r.args, r.result, injected ? " injected" : "");
}

void record(const char *func, int result, bool injected, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void record(const char *func, int result, bool injected, const char *fmt, ...)
{
    LogState &s = lg();
    std::lock_guard<std::mutex> l(s.mu);
    read_env_locked(s);
    s.counts[func]++;
    va_list ap;
    va_start(ap, fmt);
    record_locked(s, func, result, injected, fmt, ap);
    va_end(ap);
}

} // namespace

// Returns true with the armed error in *err when this call is to fail, using up one of the
// remaining failures. An entry leaves the list when its count reaches 0.
bool trace_enter(const char *func, int *err)
{
    LogState &s = lg();
    if (!s.any_fail.load(std::memory_order_relaxed))
        return false;
    std::lock_guard<std::mutex> l(s.mu);
    for (size_t i = 0; i < s.fails.size(); i++) {
        if (s.fails[i].func != func)
            continue;
        *err = s.fails[i].err;
        if (--s.fails[i].left == 0)
            s.fails.erase(s.fails.begin() + (std::ptrdiff_t)i);
        s.any_fail = !s.fails.empty();
        return true;
    }
    return false;
}

int trace_injected(const char *func, int err)
{
    record(func, err, true, "%s", "");
    return err;
}

int trace(const char *func, int result, const char *fmt, ...)
{
    LogState &s = lg();
    std::lock_guard<std::mutex> l(s.mu);
    read_env_locked(s);
    s.counts[func]++;
    va_list ap;
    va_start(ap, fmt);
    record_locked(s, func, result, false, fmt, ap);
    va_end(ap);
    return result;
}

// For calls made per frame or in a polling loop. Success, "no data" and "timed out" are counted
// but recorded only when data logging is on, so they don't push set-up calls out of the ring;
// other errors are recorded in either case.
int trace_data(const char *func, int result, const char *fmt, ...)
{
    LogState &s = lg();
    std::lock_guard<std::mutex> l(s.mu);
    read_env_locked(s);
    s.counts[func]++;
    int reason = mi_err_reason(result);
    bool quiet_failure = result == 0 || reason == MI_E_NO_DATA || reason == MI_E_TIMEOUT;
    if (s.data || !quiet_failure) {
        va_list ap;
        va_start(ap, fmt);
        record_locked(s, func, result, false, fmt, ap);
        va_end(ap);
    }
    return result;
}

void trace_reset()
{
    LogState &s = lg();
    std::lock_guard<std::mutex> l(s.mu);
    s.start = s.count = 0;
    s.seq = 0;
    s.counts.clear();
    s.fails.clear();
    s.any_fail = false;
    if (s.file) {
        fclose(s.file);
        s.file = nullptr;
    }
    // Makes the next logged call read the environment again, which may reopen the log file.
    s.env_read = false;
    s.data = false;
}

} // namespace mi

using namespace mi;

// An error code has the top bit set, bits 24 to 30 clear, the module in bits 16 to 23 and the
// reason in the low 16. 0x80050007 gives module 5 and reason 7; anything of another shape gives
// -1.
extern "C" int mi_err_module(int err)
{
    uint32_t u = (uint32_t)err;
    if (err >= 0 || !(u & 0x80000000u) || (u & 0x7f000000u))
        return -1;
    return (int)((u >> 16) & 0xff);
}

extern "C" int mi_err_reason(int err)
{
    if (mi_err_module(err) < 0)
        return -1;
    return (int)((uint32_t)err & 0xffff);
}

extern "C" const char *mi_err_str(int err)
{
    if (err == 0)
        return "ok";
    switch (mi_err_reason(err)) {
    case MI_E_INVALID: return "invalid argument";
    case MI_E_NULL: return "null pointer";
    case MI_E_NOT_INIT: return "not initialised";
    case MI_E_UNEXIST: return "does not exist";
    case MI_E_EXIST: return "already exists";
    case MI_E_NOT_PERM: return "not permitted now";
    case MI_E_NO_MEM: return "out of memory";
    case MI_E_BUSY: return "busy";
    case MI_E_NO_DATA: return "no data";
    case MI_E_FULL: return "full";
    case MI_E_NOT_SUPPORT: return "not supported";
    case MI_E_IO: return "file error";
    case MI_E_TIMEOUT: return "timed out";
    case MI_E_SIZE: return "storage too small";
    default: return "unknown error";
    }
}

// Copies the oldest records first, up to max of them, and returns how many were copied.
extern "C" size_t mi_debug_log_snapshot(mi_call_record_t *out, size_t max)
{
    LogState &s = lg();
    std::lock_guard<std::mutex> l(s.mu);
    size_t n = 0;
    for (; out && n < max && n < s.count; n++)
        out[n] = s.ring[(s.start + n) % MI_DEBUG_LOG_RING];
    return n;
}

extern "C" size_t mi_debug_log_size(void)
{
    LogState &s = lg();
    std::lock_guard<std::mutex> l(s.mu);
    return s.count;
}

extern "C" uint64_t mi_debug_call_count(const char *func)
{
    if (!func)
        return 0;
    LogState &s = lg();
    std::lock_guard<std::mutex> l(s.mu);
    auto it = s.counts.find(func);
    return it == s.counts.end() ? 0 : it->second;
}

// Searches from the newest record back. It finds only what is still in the ring, so a call that is
// counted may have no record here.
extern "C" int mi_debug_log_last(const char *func, mi_call_record_t *out)
{
    if (!func || !out)
        return -1;
    LogState &s = lg();
    std::lock_guard<std::mutex> l(s.mu);
    for (size_t i = s.count; i-- > 0;) {
        const mi_call_record_t &r = s.ring[(s.start + i) % MI_DEBUG_LOG_RING];
        if (strcmp(r.func, func) == 0) {
            *out = r;
            return 0;
        }
    }
    return -1;
}

// Drops records and counts but keeps the log file, the data setting and the armed failures, unlike
// trace_reset.
extern "C" void mi_debug_log_clear(void)
{
    LogState &s = lg();
    std::lock_guard<std::mutex> l(s.mu);
    s.start = s.count = 0;
    s.seq = 0;
    s.counts.clear();
}

extern "C" int mi_debug_set_log_file(const char *device_path)
{
    LogState &s = lg();
    std::lock_guard<std::mutex> l(s.mu);
    // Marks the environment as read, so that a later call can't replace this file with the one
    // named there.
    s.env_read = true;
    open_file_locked(s, device_path);
    return device_path && !s.file ? -1 : 0;
}

extern "C" void mi_debug_set_log_data_calls(int on)
{
    LogState &s = lg();
    std::lock_guard<std::mutex> l(s.mu);
    // The environment has to be read first, or the first logged call would overwrite the value set
    // here.
    read_env_locked(s);
    s.data = on != 0;
}

// Arms the next count calls of func to fail with err. Arming the same name again replaces its
// error and count instead of adding to them.
extern "C" int mi_debug_fail_count(const char *func, int err, uint32_t count)
{
    if (!func || !*func || count == 0)
        return -1;
    LogState &s = lg();
    std::lock_guard<std::mutex> l(s.mu);
    for (auto &f : s.fails) {
        if (f.func == func) {
            f.err = err;
            f.left = count;
            return 0;
        }
    }
    s.fails.push_back({func, err, count});
    s.any_fail = true;
    return 0;
}

extern "C" int mi_debug_fail_next(const char *func, int err)
{
    return mi_debug_fail_count(func, err, 1);
}

extern "C" void mi_debug_fail_clear(void)
{
    LogState &s = lg();
    std::lock_guard<std::mutex> l(s.mu);
    s.fails.clear();
    s.any_fail = false;
}
