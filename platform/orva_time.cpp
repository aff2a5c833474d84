// The camera's wall clock: the host's CLOCK_REALTIME plus an offset kept in
// the root's "/tmp/.orva_clock", so a process the monitor restarts keeps the
// camera's time. Local time follows the POSIX rule in the root's "/tmp/TZ",
// as the device's C library does; the host's clock and the TZ environment
// are never changed.
//
// One lock (g_lock) guards loading and saving the clock; the values
// themselves are atomics, read from any thread without it. The zone has a
// lock of its own (g_tz_lock), held while the rule is checked and copied.
#include "platform/orva_time.h"

#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_tz.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

extern char **environ;

namespace {

constexpr int32_t kMaxTzOffset = 24 * 3600 - 1;

std::mutex g_lock;
std::atomic<bool> g_loaded{false};
std::atomic<int64_t> g_offset_ns{0};

int64_t realtime_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Caller holds g_lock. A missing or unreadable file means no offset.
void load_locked()
{
    int64_t offset = 0;
    std::string path = orva_path("/tmp/.orva_clock");
    FILE *f = fopen(path.c_str(), "r");
    if (f) {
        char line[128];
        while (fgets(line, sizeof line, f)) {
            long long v;
            // Lines other than the offset (an older file's zone) are ignored:
            // the zone is "/tmp/TZ"'s alone.
            if (sscanf(line, "offset_ns=%lld", &v) == 1)
                offset = v;
        }
        fclose(f);
    }
    g_offset_ns.store(offset);
    g_loaded.store(true);
}

void ensure_loaded()
{
    if (g_loaded.load())
        return;
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_loaded.load())
        load_locked();
}

// Caller holds g_lock. Written beside and renamed, so a reader (or a restart
// in the middle) sees the old or the new values, never half a file.
int save_locked()
{
    std::string path = orva_path("/tmp/.orva_clock");
    std::string tmp = path + ".new";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f)
        return -1;
    fprintf(f, "offset_ns=%lld\n", (long long)g_offset_ns.load());
    if (fclose(f) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

int set_wall_ns(int64_t target_ns)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_loaded.load())
        load_locked();
    g_offset_ns.store(target_ns - realtime_ns());
    // The clock is set even when the root cannot keep it (no "/tmp").
    save_locked();
    return 0;
}

int64_t wall_ns()
{
    ensure_loaded();
    return realtime_ns() + g_offset_ns.load();
}

[[noreturn]] void end_device(const char *what, const char *marker, const char *reason)
{
    const char *r = reason ? reason : "";
    printf("%s: %s\n", what, r);
    fflush(stdout);
    std::string path = orva_path(marker);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        std::string text = std::string(r) + "\n";
        ssize_t w = write(fd, text.data(), text.size());
        (void)w;   // the marker's existence is what counts
        close(fd);
    }
    const char *status = getenv("ORVA_END_STATUS");
    _exit(status && *status ? atoi(status) : 0);
}

// ------------------------------------------------------------ time zone

// The rule in force, read again only when "/tmp/TZ" (or the root) changes:
// a stat per local-time call, a read only after a change.
struct ZoneState {
    std::string path;   // the file the rule was read from
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {}, ctime {};
    int64_t read_ns = 0;   // host time of the last read
    bool checked = false;
    orva_tz_rule rule{};
    std::string logged;   // the last bad text logged, so it is logged once
};

std::mutex g_tz_lock;
ZoneState g_zone;             // behind g_tz_lock
int32_t g_tz_override = 0;    // behind g_tz_lock; used while the root has no "/tmp/TZ"

constexpr size_t kTzFileMax = 256;

void fixed_rule(int32_t east, orva_tz_rule *r)
{
    orva_tz_parse("UTC", 3, r);
    r->std_east = east;
}

// Caller holds g_tz_lock.
void read_zone_locked(ZoneState *z)
{
    char buf[kTzFileMax];
    size_t n = 0;
    FILE *f = fopen(z->path.c_str(), "re");
    if (f) {
        n = fread(buf, 1, sizeof buf, f);
        fclose(f);
    }
    int rc = orva_tz_parse(buf, n, &z->rule);
    if (rc == 0) {
        z->logged.clear();
        return;
    }
    std::string text(buf, n);
    if (size_t nl = text.find('\n'); nl != std::string::npos)
        text.resize(nl);
    if (text != z->logged) {
        // The text is the zone, not a secret.
        msg_debug(0, LOG_SUBMOD_NONE, LOG_LEVEL_ERROR, __func__, __LINE__, "[TIME]bad time zone rule \"%s\": %s\n",
                  text.c_str(), rc > 0 ? "standard time only" : "UTC");
        z->logged = text;
    }
}

// The rule in force now, copied out.
void current_rule(orva_tz_rule *out)
{
    std::string path = orva_path("/tmp/TZ");
    struct stat st;
    bool present = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    std::lock_guard<std::mutex> g(g_tz_lock);
    ZoneState &z = g_zone;
    if (!present) {
        z.path = path;
        z.present = false;
        z.checked = true;
        fixed_rule(g_tz_override, out);
        return;
    }
    bool same = z.checked && z.present && z.path == path && z.dev == st.st_dev && z.ino == st.st_ino &&
                z.size == st.st_size && z.mtime.tv_sec == st.st_mtim.tv_sec &&
                z.mtime.tv_nsec == st.st_mtim.tv_nsec && z.ctime.tv_sec == st.st_ctim.tv_sec &&
                z.ctime.tv_nsec == st.st_ctim.tv_nsec;
    // File times move in clock ticks: a rewrite within the tick of the last
    // read may leave them as they were, so a file that recent is read again.
    int64_t changed_ns = (int64_t)st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    if (same && z.read_ns - changed_ns < 1000000000LL)
        same = false;
    if (!same) {
        z.path = path;
        z.present = true;
        z.checked = true;
        z.dev = st.st_dev;
        z.ino = st.st_ino;
        z.size = st.st_size;
        z.mtime = st.st_mtim;
        z.ctime = st.st_ctim;
        z.read_ns = realtime_ns();
        read_zone_locked(&z);
    }
    *out = z.rule;
}

// tm_zone must outlive the call: names are kept for the process's life (a
// camera meets a handful; past the bound the name is left empty).
const char *interned(const char *name)
{
    static std::mutex mu;
    static std::set<std::string> names;
    std::lock_guard<std::mutex> g(mu);
    auto it = names.find(name);
    if (it != names.end())
        return it->c_str();
    if (names.size() >= 32)
        return "";
    return names.insert(name).first->c_str();
}

void fill_local(const orva_tz_rule &r, time_t t, struct tm *out, bool *ok)
{
    int dst = 0;
    int32_t east = orva_tz_offset_at(&r, (int64_t)t, &dst);
    time_t local = t + east;
    *ok = gmtime_r(&local, out) != nullptr;
    if (!*ok)
        return;
    out->tm_isdst = dst;
    out->tm_gmtoff = east;
    out->tm_zone = interned(dst ? r.dst_name : r.std_name);
}

} // namespace

extern "C" int orva_clock_gettime(struct timespec *ts)
{
    if (!ts)
        return -1;
    int64_t ns = wall_ns();
    int64_t sec = ns / 1000000000LL;
    int64_t rem = ns % 1000000000LL;
    if (rem < 0) {
        rem += 1000000000LL;
        sec--;
    }
    ts->tv_sec = (time_t)sec;
    ts->tv_nsec = (long)rem;
    return 0;
}

extern "C" time_t orva_time(time_t *out)
{
    struct timespec ts;
    orva_clock_gettime(&ts);
    if (out)
        *out = ts.tv_sec;
    return ts.tv_sec;
}

extern "C" int64_t get_utctime_ms(void)
{
    struct timespec ts;
    orva_clock_gettime(&ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Nanoseconds since 1970, and their offset from the host's clock, must fit
// in 64 bits: about 146 years either side of 1970.
constexpr int64_t kMaxSetSeconds = INT64_MAX / 1000000000LL / 2;

extern "C" int orva_set_time(time_t sec)
{
    if ((int64_t)sec > kMaxSetSeconds || (int64_t)sec < -kMaxSetSeconds)
        return -1;
    return set_wall_ns((int64_t)sec * 1000000000LL);
}

extern "C" int orva_set_time_ts(const struct timespec *ts)
{
    if (!ts || ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000L || (int64_t)ts->tv_sec > kMaxSetSeconds ||
        (int64_t)ts->tv_sec < -kMaxSetSeconds)
        return -1;
    return set_wall_ns((int64_t)ts->tv_sec * 1000000000LL + ts->tv_nsec);
}

extern "C" int orva_hwclock_s(void)
{
    std::lock_guard<std::mutex> g(g_lock);
    load_locked();
    return 0;
}

extern "C" int orva_set_tz_offset(int32_t seconds_east)
{
    if (seconds_east < -kMaxTzOffset || seconds_east > kMaxTzOffset)
        return -1;
    std::lock_guard<std::mutex> g(g_tz_lock);
    g_tz_override = seconds_east;
    return 0;
}

extern "C" int32_t orva_get_tz_offset(void)
{
    orva_tz_rule r;
    current_rule(&r);
    return orva_tz_offset_at(&r, (int64_t)orva_time(nullptr), nullptr);
}

extern "C" struct tm *orva_localtime_r(const time_t *t, struct tm *out)
{
    if (!t || !out)
        return nullptr;
    orva_tz_rule r;
    current_rule(&r);
    bool ok;
    fill_local(r, *t, out, &ok);
    return ok ? out : nullptr;
}

extern "C" void orva_tz_current(struct orva_tz_rule *out)
{
    if (out)
        current_rule(out);
}

extern "C" time_t orva_mktime_local(struct tm *tm)
{
    if (!tm)
        return (time_t)-1;
    orva_tz_rule r;
    current_rule(&r);
    int hint = tm->tm_isdst;
    // timegm normalises the fields, as mktime does; the instant is then
    // broken down again with the offset in force at it.
    errno = 0;
    time_t local = timegm(tm);
    if (local == (time_t)-1 && errno == EOVERFLOW)
        return (time_t)-1;
    time_t t = (time_t)orva_tz_local_to_utc(&r, (int64_t)local, hint);
    bool ok;
    fill_local(r, t, tm, &ok);
    return ok ? t : (time_t)-1;
}

extern "C" uint64_t orva_get_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

extern "C" uint32_t get_sys_uptime(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)ts.tv_sec;
}

extern "C" void orva_reboot(const char *reason)
{
    // A restarted kernel has loaded none of the modules of the last run.
    unlink(orva_path("/proc/modules").c_str());
    end_device("reboot", "/tmp/.orva_reboot", reason);
}

extern "C" void orva_poweroff(const char *reason)
{
    end_device("poweroff", "/tmp/.orva_poweroff", reason);
}

extern "C" int orva_drop_caches(void)
{
    sync();
    std::string path = orva_path("/proc/sys/vm/drop_caches");
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t w = write(fd, "3\n", 2);
    int rc = close(fd);
    return (w == 2 && rc == 0) ? 0 : -2;
}

extern "C" int orva_system(const char *const argv[])
{
    if (!argv || !argv[0])
        return -1;
    pid_t pid;
    // posix_spawnp reports a program that cannot be run as an error here,
    // rather than as a child exiting 127.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0)
        return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Killed by a signal: the shell's convention.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

extern "C" int orva_time_reload(void)
{
    {
        std::lock_guard<std::mutex> g(g_tz_lock);
        g_tz_override = 0;
        g_zone.checked = false;
    }
    std::lock_guard<std::mutex> g(g_lock);
    load_locked();
    return 0;
}

extern "C" int orva_clock_reload_handler(uint32_t, const void *, uint32_t)
{
    return orva_time_reload();
}

extern "C" int orva_clock_file_shift(int64_t seconds)
{
    // The tool's own view of the file: read it fresh, move the offset,
    // write it back whole.
    std::lock_guard<std::mutex> g(g_lock);
    load_locked();
    g_offset_ns.store(g_offset_ns.load() + seconds * 1000000000LL);
    return save_locked();
}
