// The system sampler of the module "telemetry": the thread
// "sysinfo_manager" measures the processor load over 5-second windows,
// reads the free memory, and keeps a table of up to 32 user process names
// to notice one that disappears (then it samples more often). The values
// are shared with the collection on the event loop: single words read and
// written atomically, and the load figures' read-out and reset under the
// one lock that also guards the thread's load update.
//
// On this PC the sampler reads the host's /proc, read only (the root of the
// simulated camera has no process table of its own); tests point it at
// fixture files with telemetry_sysinfo_set_proc_root.
#include <dirent.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "cloud/telemetry/telemetry.h"
#include "platform/orva_time.h"

namespace {

// Measures processor load, free memory, uptime and vanished processes on a thread that never
// returns, and hands the figures out on request. Each pass turns two counter readings taken 5 s
// apart into an idle share, which load_update folds into the current, maximum and mean load. A
// pass may also run process_scan, which refreshes the name table and adds a load sample of its
// own. telemetry_sysinfo_take copies the results into the dynamic item table and starts a new load
// period. Once the thread runs, it alone touches the name table, so that table has no lock.
struct Sampler {
    std::mutex load_lock;           // current, max, mean and count
    float current = 0;
    float max = 0;
    float mean = 0;
    int count = 0;
    std::atomic<float> idle{0};
    std::atomic<int32_t> memfree{0};
    std::atomic<uint32_t> uptime{0};
    std::atomic<uint64_t> boot_ms{0};
    std::atomic<uint32_t> last_scan{0};
    std::atomic<int> all_alive{1};
};
Sampler g_s;

std::atomic<long> g_thread{-1};     // -1 until the thread exists
std::mutex g_root_lock;
std::string g_proc_root = "/proc";

// One tracked process name. A pid of 0 marks a free slot, and used slots stay packed at the front
// so that a walk can stop at the first free one. first_seen is in seconds of uptime and belongs to
// the name, so it survives a change of pid.
struct Slot {
    char name[32];
    int pid;
    int alive;
    uint32_t first_seen;
};
enum { SLOTS = 32 };
Slot g_slots[SLOTS];

std::string proc_path(const std::string &rel)
{
    // The path is built as a copy under the lock, so it stays usable when the root is changed
    // afterwards.
    std::lock_guard<std::mutex> l(g_root_lock);
    return g_proc_root + rel;
}

void refresh_times()
{
    uint32_t up = get_sys_uptime();
    g_s.uptime.store(up);
    uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    // Derived afresh from the wall clock on each call, so it follows a clock correction: a clock
    // of 1,000,000 s with 400 s of uptime gives 999,600,000 ms.
    g_s.boot_ms.store((now - up) * 1000u);
}

void load_update(float idle_pct, uint32_t uptime)
{
    std::lock_guard<std::mutex> l(g_s.load_lock);
    float load = 100.0f - idle_pct;
    g_s.current = load;
    // Up to 90 s of uptime a sample sets just the current load, so start-up work does not enter
    // the mean and maximum.
    if (uptime > 90) {
        int n = g_s.count + 1;
        // A running mean needs no stored samples: a mean of 30 over 2 samples and a new load of 60
        // give (60 + 30 * 2) / 3 = 40. The old count must be used here before it is replaced.
        g_s.mean = (load + g_s.mean * static_cast<float>(g_s.count)) / static_cast<float>(n);
        g_s.count = n;
        if (load > g_s.max)
            g_s.max = load;
    }
}

float idle_percent(uint64_t t0, uint64_t i0, uint64_t t1, uint64_t i1)
{
    // A total that did not advance, as when the second reading failed and gave 0, offers no usable
    // divisor, so the last idle share is repeated.
    if (t1 <= t0)
        return g_s.idle.load();
    // Totals of 1000 and 1500 with idle counts of 400 and 800 give 400 * 100 / 500 = 80 % idle,
    // which load_update turns into a load of 20.
    return static_cast<float>(static_cast<double>(i1 - i0) * 100.0 / static_cast<double>(t1 - t0));
}

bool pid_runs_as(int pid, const char *name)
{
    FILE *f = std::fopen(proc_path("/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f)
        return false;
    char line[128], n[64] = "";
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "Name: %63s", n) == 1)
            break;
    std::fclose(f);
    // Slot names hold at most 31 characters, so the comparison stops there. Without a Name line n
    // stays empty and matches no slot, because empty names are not stored.
    return std::strncmp(n, name, 31) == 0;
}

bool dir_exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns whether a new name was added.
bool process_scan()
{
    bool added = false;
    // A name counts as gone until the walk below meets it again.
    for (Slot &s : g_slots)
        s.alive = 0;
    uint64_t t0, i0, t1, i1;
    telemetry_sysinfo_read_cpu(&t0, &i0);
    DIR *d = opendir(proc_path("").c_str());
    if (d) {
        struct dirent *e;
        bool full = false;
        while (!full && (e = readdir(d)) != nullptr) {
            if (!std::isdigit(static_cast<unsigned char>(e->d_name[0])))
                continue;
            std::string dir = proc_path(std::string("/") + e->d_name);
            if (!dir_exists(dir))
                continue;
            FILE *f = std::fopen((dir + "/status").c_str(), "r");
            if (!f)
                continue;
            char line[128], name[32] = "";
            int rss = -1;
            bool have_rss = false;
            // Reading can stop at Threads because the kernel prints that line after Name and
            // VmRSS.
            while (std::fgets(line, sizeof line, f)) {
                if (std::strncmp(line, "Name:", 5) == 0)
                    std::sscanf(line, "%*s %31s", name);
                else if (std::strncmp(line, "VmRSS:", 6) == 0)
                    have_rss = std::sscanf(line, "%*s %d", &rss) == 1;
                else if (std::strncmp(line, "Threads:", 8) == 0)
                    break;
            }
            std::fclose(f);
            // Kernel threads have no VmRSS line, so requiring one keeps the table to user
            // processes. Its presence decides, not the size read.
            if (!have_rss || !name[0])
                continue;
            int pid = std::atoi(e->d_name);
            int idx = -1;
            // Processes are told apart by name, so several with the same name share one slot.
            for (int i = 0; i < SLOTS && g_slots[i].pid != 0; i++)
                if (std::strcmp(g_slots[i].name, name) == 0) {
                    idx = i;
                    break;
                }
            if (idx < 0) {
                for (int i = 0; i < SLOTS; i++)
                    if (g_slots[i].pid == 0) {
                        idx = i;
                        break;
                    }
                if (idx < 0) {
                    full = true;
                    break;
                }
                std::snprintf(g_slots[idx].name, sizeof g_slots[idx].name, "%s", name);
                g_slots[idx].pid = pid;
                g_slots[idx].first_seen = g_s.uptime.load();
                added = true;
            }
            Slot &s = g_slots[idx];
            // The slot keeps its pid while that process still runs under the name; otherwise it
            // moves to the one just met. With 200 stored and 350 found, 350 takes over if 200 has
            // ended or now bears another name.
            if (!(s.pid != pid && pid_runs_as(s.pid, s.name)))
                s.pid = pid;
            s.alive = 1;
        }
        closedir(d);
    }
    // The load window of the scan spans the walk above and this pause. Processes that end in the
    // meantime are caught by the stat check below.
    sleep(5);
    telemetry_sysinfo_read_cpu(&t1, &i1);
    refresh_times();
    uint32_t up = g_s.uptime.load();
    for (int i = 0; i < SLOTS && g_slots[i].pid != 0;) {
        Slot &s = g_slots[i];
        FILE *f = std::fopen(proc_path("/" + std::to_string(s.pid) + "/stat").c_str(), "r");
        if (f)
            std::fclose(f);
        if (!s.alive || !f) {
            s.alive = 0;
            // A name that goes less than 36 s after it was first seen is forgotten; an older one
            // stays in the table with alive 0. First seen at 200, it is dropped at 230 but kept at
            // 240.
            if (up - s.first_seen < 36) {
                // Closing the gap keeps the used slots packed. The index does not advance, because
                // the next entry has just moved into this place.
                std::memmove(&g_slots[i], &g_slots[i + 1], sizeof(Slot) * (SLOTS - 1 - i));
                std::memset(&g_slots[SLOTS - 1], 0, sizeof(Slot));
                continue;
            }
        }
        i++;
    }
    float idle = idle_percent(t0, i0, t1, i1);
    g_s.idle.store(idle);
    load_update(idle, up);
    g_s.last_scan.store(up);
    return added;
}

void *sysinfo_manager(void *)
{
    prctl(PR_SET_NAME, "sysinfo_manager", 0, 0, 0);
    pthread_detach(pthread_self());
    int prev_level = 1;   // the first loop counts as after a non-zero level
    bool added = false;
    for (;;) {
        refresh_times();
        telemetry_sysinfo_refresh_memory();
        uint64_t t0, i0, t1, i1;
        telemetry_sysinfo_read_cpu(&t0, &i0);
        sleep(5);
        telemetry_sysinfo_read_cpu(&t1, &i1);
        float idle = idle_percent(t0, i0, t1, i1);
        g_s.idle.store(idle);
        bool lost = false;
        for (int i = 0; i < SLOTS && g_slots[i].pid != 0; i++) {
            // A slot still marked alive whose directory is gone is a loss. The scan that follows
            // either finds the name under another pid or clears alive, so one loss does not raise
            // the level on pass after pass.
            if (g_slots[i].alive && !dir_exists(proc_path("/" + std::to_string(g_slots[i].pid)))) {
                lost = true;
                break;
            }
        }
        g_s.all_alive.store(lost ? 0 : 1);
        // The level is 0 when quiet, 2 below 10 % idle, 4 for a lost process and 6 for both. The
        // code below tells just zero from non-zero.
        int level = idle < 10 ? 2 : 0;
        if (lost)
            level = idle < 10 ? 6 : 4;
        uint32_t up = g_s.uptime.load();
        // No scan runs up to 90 s of uptime. After that a raised level on this pass or the
        // previous one, a name added by the scan of the previous pass, or a last scan more than 30
        // s old starts one.
        if (up > 90 && (level != 0 || prev_level != 0 || added || up - g_s.last_scan.load() > 30))
            added = process_scan();
        else
            added = false;
        // Adds the window measured at the start of this pass. If a scan ran, its own window is
        // already in, so such a pass contributes two samples.
        load_update(idle, g_s.uptime.load());
        prev_level = level;
        sleep(level != 0 ? 30 : 60);
    }
    return nullptr;
}

} // namespace

extern "C" void telemetry_sysinfo_set_proc_root(const char *dir)
{
    std::lock_guard<std::mutex> l(g_root_lock);
    g_proc_root = dir ? dir : "/proc";
}

// Gives the free memory in kB, -1 when the file cannot be opened, and 0 when it holds no MemFree
// line.
extern "C" int64_t telemetry_sysinfo_read_memfree(void)
{
    FILE *f = std::fopen(proc_path("/meminfo").c_str(), "r");
    if (!f)
        return -1;
    char line[64];
    int64_t kb = 0;
    while (std::fgets(line, sizeof line, f)) {
        const char *p = std::strstr(line, "MemFree:");
        if (!p)
            continue;
        p += 8;
        while (*p && !std::isdigit(static_cast<unsigned char>(*p)))
            p++;
        kb = std::strtoll(p, nullptr, 10);
        break;
    }
    std::fclose(f);
    return kb;
}

// Adds up the first line of the stat file: "cpu 100 0 50 800 50" gives a total of 1000 and an idle
// count of 800. The fifth number, time spent waiting for I/O, is in the total but not in idle, so
// it shows as load. Both results are 0 when the file cannot be opened or yields fewer than four
// numbers.
extern "C" void telemetry_sysinfo_read_cpu(uint64_t *total, uint64_t *idle)
{
    *total = 0;
    *idle = 0;
    FILE *f = std::fopen(proc_path("/stat").c_str(), "r");
    if (!f)
        return;
    char word[16];
    unsigned long long v[10] = {};
    int n = std::fscanf(f, "%15s %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", word, &v[0], &v[1], &v[2],
                        &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]);
    std::fclose(f);
    if (n < 5)
        return;
    for (unsigned long long x : v)
        *total += x;
    *idle = v[3];
}

extern "C" void telemetry_sysinfo_refresh_memory(void)
{
    int64_t kb = telemetry_sysinfo_read_memfree();
    // A failed read leaves the last known value in place.
    if (kb >= 0)
        g_s.memfree.store(static_cast<int32_t>(kb));
}

// Takes one sample from counters and an uptime supplied by the caller, so it runs the same
// calculation as the thread without the 5 s wait.
extern "C" void telemetry_sysinfo_measure(uint64_t total0, uint64_t idle0, uint64_t total1, uint64_t idle1,
                                          uint32_t uptime)
{
    telemetry_sysinfo_refresh_memory();
    float idle = idle_percent(total0, idle0, total1, idle1);
    g_s.idle.store(idle);
    load_update(idle, uptime);
}

extern "C" void telemetry_sysinfo_take(void)
{
    refresh_times();
    telemetry_dynamic_item *d = telemetry_dynamic_table();
    {
        // Copying and clearing under one lock puts each sample of the thread wholly into this
        // period or wholly into the next.
        std::lock_guard<std::mutex> l(g_s.load_lock);
        d[0].v.d = g_s.max;
        d[1].v.d = g_s.mean;
        d[2].v.d = g_s.current;
        g_s.max = g_s.mean = g_s.current = 0;
        g_s.count = 0;
    }
    // These three are latest values, not figures of a period, so they are not cleared.
    d[3].v.u32 = static_cast<uint32_t>(g_s.memfree.load());
    d[4].v.u32 = g_s.uptime.load();
    d[5].v.u64 = g_s.boot_ms.load();
}

extern "C" int telemetry_sysinfo_init(void)
{
    // The process table belongs to the thread once it runs; it is emptied
    // here only before that.
    if (g_thread.load() != -1)
        return 0;
    std::memset(g_slots, 0, sizeof g_slots);
    pthread_t t;
    // On failure g_thread stays -1, so a later call can try again.
    if (pthread_create(&t, nullptr, sysinfo_manager, nullptr) != 0) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]pthread_create sysinfo_manager error\n");
        return -1;
    }
    g_thread.store(static_cast<long>(t));
    return 0;
}

extern "C" int telemetry_sysinfo_thread_started(void) { return g_thread.load() != -1; }

// Uptime, boot time and the process table keep their contents; the table may be in use by the
// thread.
extern "C" void telemetry_sysinfo_reset_values(void)
{
    std::lock_guard<std::mutex> l(g_s.load_lock);
    g_s.max = g_s.mean = g_s.current = 0;
    g_s.count = 0;
    g_s.memfree.store(0);
    g_s.idle.store(0);
}
