// orva-monitor: the process monitor of the device, for this PC.
//
//   orva-monitor [--ready-after SECONDS] [--no-restart] -- PROGRAM [ARGS]
//
// Starts PROGRAM as its child under the root of ORVA_ROOT, creates
// "/tmp/monitor_ready" (at once, or SECONDS later), prints one line
// "STATE <name> <pid>" per state report of message 38, and restarts the child
// on message 154. When the child ends on its own it prints "EXIT <pid> code N"
// or "EXIT <pid> signal N" and then: starts it again after a simulated reboot
// ("/tmp/.orva_reboot"), ends after a simulated power-off
// ("/tmp/.orva_poweroff"), else restarts it unless told not to (--no-restart,
// or a report "ORVA_NO_RESTART"), in which case it ends with the child's
// status. Before each start the bootloader stand-in (boot_standin.h) picks
// the image to boot; with none it prints "BOOT none" and nothing starts. SIGTERM, SIGINT, SIGHUP and SIGQUIT are passed on to the child and
// the monitor then ends with the child's status (128 + signal for a child
// killed by a signal).
//
// Everything runs on the platform event loop of the main thread; signals
// arrive through a signalfd on that loop.
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "tools/boot_standin.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr int kStateLen = 68;
constexpr int kStateNameLen = 64;
// A child that does not end this long after being asked is killed.
constexpr uint64_t kKillAfterMs = 10000;
// A child that keeps dying right after its start is restarted more slowly.
constexpr int64_t kQuickExitMs = 1000;
constexpr int kQuickExitsBeforeDelay = 3;
constexpr uint64_t kRestartDelayMs = 1000;

enum Pending { PENDING_NONE, PENDING_RESTART, PENDING_TERMINATE };

struct Monitor {
    std::vector<char *> argv;        // PROGRAM and its arguments, NULL-terminated
    double ready_after = -1;         // seconds; < 0 means at once
    bool no_restart_opt = false;
    bool no_restart_report = false;  // a child asked for it
    pid_t child = -1;
    int64_t child_started_ms = 0;
    Pending pending = PENDING_NONE;
    int kill_timer = -1;
    int restart_timer = -1;
    int quick_exits = 0;
    sigset_t old_mask;
};

Monitor g;

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fprintf(stderr, "orva-monitor: %s\n", buf);
}

bool marker_exists(const char *abs)
{
    struct stat st;
    return stat(orva_path(abs).c_str(), &st) == 0;
}

int make_dirs(const std::string &path)
{
    for (size_t pos = 1; pos <= path.size(); pos++) {
        if (pos == path.size() || path[pos] == '/') {
            std::string cur = path.substr(0, pos);
            if (mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST)
                return -1;
        }
    }
    return 0;
}

void create_marker(const char *abs)
{
    std::string path = orva_path(abs);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        note("cannot create %s: %s", path.c_str(), strerror(errno));
        return;
    }
    close(fd);
}

void remove_marker(const char *abs)
{
    unlink(orva_path(abs).c_str());
}

// The System V objects this root's processes create: the log areas with their
// semaphores and the data-store blob with its semaphore. Only under a root of
// our own: on a device root they belong to the system, not to us.
void remove_ipc_objects()
{
    if (!orva_root()[0])
        return;
    const key_t bases[] = {LOG_MAIN_SEM_KEY, LOG_MAIN_SHM_KEY, LOG_ERR_SEM_KEY, LOG_ERR_SHM_KEY, ORVA_IPC_DS_BLOB};
    for (key_t base : bases) {
        key_t key = orva_ipc_key(base);
        int shmid = shmget(key, 0, 0);
        if (shmid >= 0)
            shmctl(shmid, IPC_RMID, nullptr);
        int semid = semget(key, 0, 0);
        if (semid >= 0)
            semctl(semid, 0, IPC_RMID);
    }
}

[[noreturn]] void finish(int status)
{
    fflush(stdout);
    remove_ipc_objects();
    msg_box_close();
    exit(status);
}

// Everything already queued on the bus, so that what a child reported just
// before it ended is printed before its end is.
void drain_bus()
{
    int fd = msg_get_fd();
    if (fd < 0)
        return;
    for (int i = 0; i < 64; i++) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
            return;
        msg_recv_handler(fd, nullptr);
    }
}

void stop_kill_timer()
{
    if (g.kill_timer > 0)
        inet_del_timer(g.kill_timer);
    g.kill_timer = -1;
}

void on_kill_timer(void *arg)
{
    (void)arg;
    g.kill_timer = -1;
    if (g.child > 0) {
        note("child %d did not end, killing it", static_cast<int>(g.child));
        kill(g.child, SIGKILL);
    }
}

void arm_kill_timer()
{
    stop_kill_timer();
    g.kill_timer = inet_add_high_precision_timer(on_kill_timer, nullptr, kKillAfterMs, 1);
}

// Starts PROGRAM. Returns false when it cannot be run at all (then there is
// nothing to supervise and restarting would only repeat the failure).
bool start_child()
{
    // The device's bootloader runs first: with no bootable image there is
    // nothing to start.
    if (boot_standin_check(nullptr) != 0)
        return false;
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0) {
        note("pipe: %s", strerror(errno));
        return false;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        note("fork: %s", strerror(errno));
        close(pfd[0]);
        close(pfd[1]);
        return false;
    }
    if (pid == 0) {
        // The signals we pass on must mean something to the child, even when
        // we were started with them ignored (as background jobs are).
        for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
            signal(s, SIG_DFL);
        sigprocmask(SIG_SETMASK, &g.old_mask, nullptr);
        if (orva_root()[0] && chdir(orva_root()) != 0)
            _exit(127);
        execvp(g.argv[0], g.argv.data());
        int e = errno;
        ssize_t w = write(pfd[1], &e, sizeof e);
        (void)w;
        _exit(127);
    }
    close(pfd[1]);
    int err = 0;
    ssize_t r;
    do {
        r = read(pfd[0], &err, sizeof err);
    } while (r < 0 && errno == EINTR);
    close(pfd[0]);
    if (r == static_cast<ssize_t>(sizeof err)) {
        waitpid(pid, nullptr, 0);
        note("cannot run %s: %s", g.argv[0], strerror(err));
        return false;
    }
    g.child = pid;
    g.child_started_ms = now_ms();
    note("started %s as %d", g.argv[0], static_cast<int>(pid));
    return true;
}

void start_or_finish()
{
    if (!start_child())
        finish(127);
}

void on_restart_timer(void *arg)
{
    (void)arg;
    g.restart_timer = -1;
    start_or_finish();
}

int status_code(int st)
{
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return 1;
}

void child_ended(pid_t pid, int st)
{
    g.child = -1;
    stop_kill_timer();
    drain_bus();
    int code = status_code(st);

    if (g.pending == PENDING_TERMINATE)
        finish(code);
    if (g.pending == PENDING_RESTART) {
        g.pending = PENDING_NONE;
        create_marker("/tmp/main_restart");
        start_or_finish();
        return;
    }

    if (WIFSIGNALED(st))
        printf("EXIT %d signal %d\n", static_cast<int>(pid), WTERMSIG(st));
    else
        printf("EXIT %d code %d\n", static_cast<int>(pid), code);
    fflush(stdout);

    if (marker_exists("/tmp/.orva_reboot")) {
        remove_marker("/tmp/.orva_reboot");
        g.quick_exits = 0;
        create_marker("/tmp/main_restart");
        start_or_finish();
        return;
    }
    if (marker_exists("/tmp/.orva_poweroff")) {
        remove_marker("/tmp/.orva_poweroff");
        finish(0);
    }
    if (g.no_restart_opt || g.no_restart_report)
        finish(code);

    create_marker("/tmp/main_restart");
    if (now_ms() - g.child_started_ms < kQuickExitMs)
        g.quick_exits++;
    else
        g.quick_exits = 0;
    if (g.quick_exits > kQuickExitsBeforeDelay) {
        note("child keeps ending at once; next start in %llu ms", static_cast<unsigned long long>(kRestartDelayMs));
        g.restart_timer = inet_add_high_precision_timer(on_restart_timer, nullptr, kRestartDelayMs, 1);
        if (g.restart_timer < 0)
            start_or_finish();
        return;
    }
    start_or_finish();
}

void reap()
{
    int st;
    pid_t pid;
    while ((pid = waitpid(-1, &st, WNOHANG)) > 0)
        if (pid == g.child)
            child_ended(pid, st);
}

void terminate(int sig)
{
    if (g.child <= 0)
        finish(128 + sig);
    g.pending = PENDING_TERMINATE;
    kill(g.child, sig);
    if (g.kill_timer < 0)
        arm_kill_timer();
}

void on_signal(int fd, void *arg)
{
    (void)arg;
    signalfd_siginfo si;
    while (read(fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        int sig = static_cast<int>(si.ssi_signo);
        if (sig == SIGCHLD)
            reap();
        else
            terminate(sig);
    }
}

int on_state(uint32_t id, const void *data, uint32_t len)
{
    (void)id;
    if (len != kStateLen) {
        note("state report of %u bytes ignored", len);
        return 0;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    size_t n = strnlen(reinterpret_cast<const char *>(p), kStateNameLen);
    std::string name(reinterpret_cast<const char *>(p), n);
    for (char &c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';   // one report, one line
    int32_t pid;
    memcpy(&pid, p + kStateNameLen, sizeof pid);   // host byte order by definition
    printf("STATE %s %d\n", name.c_str(), static_cast<int>(pid));
    fflush(stdout);
    if (name == "ORVA_NO_RESTART")
        g.no_restart_report = true;
    return 0;
}

int on_restart_request(uint32_t id, const void *data, uint32_t len)
{
    (void)id;
    (void)data;
    (void)len;
    if (g.child <= 0 || g.pending != PENDING_NONE)
        return 0;
    note("restart requested, stopping %d", static_cast<int>(g.child));
    g.pending = PENDING_RESTART;
    kill(g.child, SIGTERM);
    arm_kill_timer();
    return 0;
}

void on_ready_timer(void *arg)
{
    (void)arg;
    create_marker("/tmp/monitor_ready");
}

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: orva-monitor [--ready-after SECONDS] [--no-restart] -- PROGRAM [ARGS]\n");
    exit(64);
}

} // namespace

int main(int argc, char **argv)
{
    int i = 1;
    for (; i < argc; i++) {
        if (!strcmp(argv[i], "--")) {
            i++;
            break;
        }
        if (!strcmp(argv[i], "--no-restart")) {
            g.no_restart_opt = true;
        } else if (!strcmp(argv[i], "--ready-after")) {
            if (++i >= argc)
                usage();
            char *end = nullptr;
            g.ready_after = strtod(argv[i], &end);
            if (!end || *end || g.ready_after < 0 || g.ready_after > 86400)
                usage();
        } else if (argv[i][0] == '-') {
            usage();
        } else {
            break;
        }
    }
    if (i >= argc)
        usage();
    // The camera runs with the root as its working directory (a core file
    // from a relative pattern stays in the root): a program named by a
    // relative path is made absolute first.
    static std::string program;
    if (strchr(argv[i], '/') && argv[i][0] != '/') {
        char *abs = realpath(argv[i], nullptr);
        if (abs) {
            program = abs;
            free(abs);
        }
    }
    for (int first = i; i < argc; i++)
        g.argv.push_back(i == first && !program.empty() ? program.data() : argv[i]);
    g.argv.push_back(nullptr);

    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &g.old_mask);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) {
        note("signalfd: %s", strerror(errno));
        return 1;
    }

    if (make_dirs(orva_path("/tmp")) != 0) {
        note("cannot create %s: %s", orva_path("/tmp").c_str(), strerror(errno));
        return 1;
    }
    if (inet_init(0) != 0 || msg_box_init(0) != 0) {
        note("cannot join the bus: %s", strerror(errno));
        return 1;
    }
    msg_attach_handler(MSG_PROCESS_STATE, on_state);
    msg_attach_handler(MSG_SYSTEM_RESTART, on_restart_request);
    inet_add_socket(msg_get_fd(), msg_recv_handler, nullptr, 0);
    inet_add_socket(sfd, on_signal, nullptr, 0);

    // Markers of an earlier run of this root say nothing about this one.
    remove_marker("/tmp/main_restart");
    if (g.ready_after > 0) {
        remove_marker("/tmp/monitor_ready");
        uint64_t ms = static_cast<uint64_t>(g.ready_after * 1000.0 + 0.5);
        if (inet_add_high_precision_timer(on_ready_timer, nullptr, ms, 1) < 0)
            create_marker("/tmp/monitor_ready");
    } else {
        create_marker("/tmp/monitor_ready");
    }

    start_or_finish();
    inet_start_loop();
    finish(0);
}
