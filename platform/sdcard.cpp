// The card's mount layer over fusefat (see sdcard.h).
#include "platform/sdcard.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mntent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/orva_root.h"

namespace {

struct Driver {
    std::string dir;
    pid_t pid;
};
std::mutex g_lock;
std::vector<Driver> g_drivers;

constexpr int k_mount_wait_ms = 10000;
constexpr int k_exit_wait_ms = 10000;

void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Polls for a mount or a driver's end: every millisecond for the first 50
// (a driver mounts and ends within a few), then every 10.
int poll_step(int waited)
{
    return waited < 50 ? 1 : 10;
}

std::string real(const std::string &p)
{
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

bool in_mount_table(const std::string &dir)
{
    FILE *f = setmntent("/proc/self/mounts", "r");
    if (!f)
        return false;
    struct mntent ent;
    char buf[4096];
    bool found = false;
    while (!found && getmntent_r(f, &ent, buf, sizeof buf))
        found = dir == ent.mnt_dir;
    endmntent(f);
    return found;
}

// A fixed program with its argument list, stdio on /dev/null and none of
// the caller's descriptors: a driver outlives the call, and an inherited
// listening socket would keep its port bound.
pid_t spawn(const char *const argv[])
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(argv[0], const_cast<char *const *>(argv));
    _exit(127);
}

// Waits up to `ms` for a child; 1 when it ended (status filled), 0 not yet.
int wait_child(pid_t pid, int ms, int *status)
{
    for (int waited = 0;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return 1;
        if (waited >= ms)
            return 0;
        int step = poll_step(waited);
        sleep_ms(step);
        waited += step;
    }
}

int run(const char *const argv[])
{
    pid_t pid = spawn(argv);
    if (pid < 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int unmount_dir(const std::string &dir, bool lazy)
{
    const char *lazy_argv[] = {"fusermount", "-u", "-z", dir.c_str(), nullptr};
    const char *plain_argv[] = {"fusermount", "-u", dir.c_str(), nullptr};
    return run(lazy ? lazy_argv : plain_argv) == 0 ? 0 : -1;
}

// Waits for the driver of `dir` to end; ends it after the bound.
void reap_driver(const std::string &dir, bool force)
{
    pid_t pid = -1;
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (auto it = g_drivers.begin(); it != g_drivers.end(); ++it) {
            if (it->dir == dir) {
                pid = it->pid;
                g_drivers.erase(it);
                break;
            }
        }
    }
    if (pid <= 0)
        return;
    int status;
    if (wait_child(pid, k_exit_wait_ms, &status))
        return;
    if (!force) {
        // Files still open on a lazily detached mount keep the driver; it
        // ends when they close. Keep it to reap later.
        std::lock_guard<std::mutex> g(g_lock);
        g_drivers.push_back({dir, pid});
        return;
    }
    kill(pid, SIGTERM);
    if (!wait_child(pid, 2000, &status)) {
        kill(pid, SIGKILL);
        wait_child(pid, 2000, &status);
    }
}

} // namespace

extern "C" int orva_is_block_device(const char *path)
{
    if (!path)
        return 0;
    struct stat st;
    if (stat(orva_path(path).c_str(), &st) != 0)
        return 0;
    return S_ISBLK(st.st_mode) || S_ISREG(st.st_mode);
}

extern "C" int orva_is_mounted(const char *target)
{
    return target && in_mount_table(real(orva_path(target)));
}

extern "C" int orva_mount(const char *source, const char *target, const char *fstype, unsigned long flags,
                          const char *data)
{
    (void)data;
    if (!source || !target || !fstype) {
        errno = EINVAL;
        return -1;
    }
    if (strcmp(fstype, "vfat") != 0) {
        errno = ENODEV;
        return -1;
    }
    std::string image = real(orva_path(source));
    std::string dir = real(orva_path(target));
    struct stat st;
    if (stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = ENOENT;
        return -1;
    }
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = ENOENT;
        return -1;
    }
    if (in_mount_table(dir)) {
        errno = EBUSY;
        return -1;
    }
    const char *argv[] = {"fusefat", "-f", "-o", (flags & MS_RDONLY) ? "ro" : "rw+", image.c_str(), dir.c_str(),
                          nullptr};
    pid_t pid = spawn(argv);
    if (pid < 0)
        return -1;
    for (int waited = 0, step = 0; waited < k_mount_wait_ms; waited += step) {
        if (in_mount_table(dir)) {
            std::lock_guard<std::mutex> g(g_lock);
            g_drivers.push_back({dir, pid});
            return 0;
        }
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // The driver gave up (fusefat ends on a blank image): no mount.
            errno = EIO;
            return -1;
        }
        step = poll_step(waited);
        sleep_ms(step);
    }
    kill(pid, SIGKILL);
    int status;
    wait_child(pid, 2000, &status);
    if (in_mount_table(dir))
        unmount_dir(dir, true);
    errno = ETIMEDOUT;
    return -1;
}

extern "C" int orva_umount2(const char *target, int flags)
{
    if (!target) {
        errno = EINVAL;
        return -1;
    }
    std::string dir = real(orva_path(target));
    if (!in_mount_table(dir)) {
        reap_driver(dir, true);
        errno = EINVAL;
        return -1;
    }
    if (unmount_dir(dir, (flags & MNT_DETACH) != 0) != 0) {
        errno = EBUSY;
        return -1;
    }
    reap_driver(dir, false);
    return 0;
}

extern "C" void orva_umount_all(void)
{
    std::vector<Driver> all;
    {
        std::lock_guard<std::mutex> g(g_lock);
        all = g_drivers;
    }
    for (const Driver &d : all) {
        if (in_mount_table(d.dir))
            unmount_dir(d.dir, true);
        reap_driver(d.dir, true);
    }
}
