// The small shell helpers of the Wi-Fi code. Every command line is a fixed
// text run by the device-command layer (platform/devcmd.h): no shell, and
// on this PC only the simulated device and a test's namespace are touched.
#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "network/wlan/wlan_ops.h"
#include "platform/devcmd.h"
#include "platform/orva_root.h"

// Runs device commands for the Wi-Fi code, reads their output, finds processes and files, and
// brings interfaces up and down. Command lines go to the device-command layer and file paths
// through orva_path, so callers pass paths as the device knows them. wlan_run_system treats a
// nonzero exit code as a failure, while wlan_popen_read fails only when the line could not be run;
// the interface helpers build on the first and the process lookup on the second. Nothing is kept
// between calls.
extern "C" int wlan_run_system(const char *command)
{
    if (!command) {
        WLAN_LOG(3, "cmd not find!");
        return -1;
    }
    int rc = orva_devcmd(command);
    if (rc < 0) {
        WLAN_LOG(3, "system error!");
        return -1;
    }
    if (rc != 0) {
        WLAN_LOG(2, "run shell script fail, script exit code: %d\n", rc);
        return -1;
    }
    WLAN_LOG(1, "run shell script successfully.\n");
    return 0;
}

// The platform's system() is the same command layer here.
extern "C" int wlan_run_orva_system(const char *command)
{
    return wlan_run_system(command);
}

extern "C" int wlan_popen_read(const char *command, char *buffer, size_t size)
{
    if (!command || !buffer || size == 0)
        return -1;
    // Cleared first, so a command that prints nothing leaves an empty string.
    std::memset(buffer, 0, size);
    int rc = orva_devcmd_read(command, buffer, size);
    size_t n = std::strlen(buffer);
    // Only the last newline goes; those between lines stay for the caller.
    if (n > 0 && buffer[n - 1] == '\n')
        buffer[n - 1] = '\0';
    // Only a line that did not run fails: a program's own status, or a grep
    // that found nothing, leaves the output (empty or not) to the caller.
    return orva_devcmd_not_run(rc) ? -1 : 0;
}

// pgrep prints one number per line and atoi stops at the first, so with several matches the first
// one is returned. No match leaves empty output, which becomes pid 0 and a return of -1.
extern "C" int wlan_get_pid_by_name(const char *name, int *pid)
{
    if (!name || !pid)
        return -1;
    char cmd[64], out[64];
    std::snprintf(cmd, sizeof cmd, "pgrep %s", name);
    *pid = 0;
    if (wlan_popen_read(cmd, out, sizeof out) != 0)
        return -1;
    *pid = std::atoi(out);
    return *pid > 0 ? 0 : -1;
}

// The return value is that of the command alone; a failed lookup or priority change is only
// logged.
extern "C" int execute_shell_cmd_with_priority(const char *command, char *buffer, size_t size, const char *name,
                                               int priority)
{
    // The loader of this device runs to its end before the lookup can see it;
    // the priority is set when the process is still there.
    char tmp[64];
    // wlan_popen_read refuses a null buffer, so a caller that does not want the output gets this
    // one, along with its size.
    if (!buffer) {
        buffer = tmp;
        size = sizeof tmp;
    }
    int rc = wlan_popen_read(command, buffer, size);
    int pid = 0;
    if (wlan_get_pid_by_name(name, &pid) != 0)
        WLAN_LOG(1, "can't find pid.");
    else if (setpriority(PRIO_PROCESS, static_cast<id_t>(pid), priority) != 0)
        WLAN_LOG(2, "setpriority error.");
    return rc;
}

extern "C" int wlan_path_exists(const char *path)
{
    struct stat st;
    return path && stat(orva_path(path).c_str(), &st) == 0 ? 1 : 0;
}

// Replaces destination with a fresh copy of source. The old file is removed first, so the copy is
// a new file and not a rewrite of the old one.
extern "C" int wlan_copy_default_config(const char *destination, const char *source)
{
    if (!destination || !source)
        return -1;
    std::string dst = orva_path(destination), src = orva_path(source);
    if (access(dst.c_str(), F_OK) == 0 && unlink(dst.c_str()) != 0) {
        WLAN_LOG(3, "Cannot delete conf file before restore defaults.");
        return -1;
    }
    FILE *in = std::fopen(src.c_str(), "re");
    if (!in) {
        WLAN_LOG(3, "%s open fail!", source);
        return -1;
    }
    FILE *out = std::fopen(dst.c_str(), "we");
    if (!out) {
        WLAN_LOG(3, "%s open fail!", destination);
        std::fclose(in);
        return -1;
    }
    char line[256];
    // A line longer than 255 characters comes in pieces; fputs adds no newline, so they join up
    // again unchanged.
    while (std::fgets(line, sizeof line, in))
        std::fputs(line, out);
    std::fclose(in);
    std::fclose(out);
    // The mode fopen gives a new file depends on the process's umask, so it is set explicitly.
    if (chmod(dst.c_str(), 0644) != 0) {
        WLAN_LOG(3, "chmod %s fail!", destination);
        return -1;
    }
    return 0;
}

// Returns 0 to 15, or -1 for any other character, so callers test for a negative value.
extern "C" int hex_char_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Rewrites the text in place: with '-' as separator, 0a:1b:2c:3d:4e:5f becomes 0A-1B-2C-3D-4E-5F.
// Either separator is accepted on input. When it returns -1 from inside the loop, the characters
// before the bad one have already been changed.
extern "C" int wlan_format_mac(char *text, char separator)
{
    if (!text || (separator != '-' && separator != ':') || std::strlen(text) != 17)
        return -1;
    for (int i = 0; i < 17; i++) {
        char &c = text[i];
        if (i % 3 == 2) {
            if (c != '-' && c != ':')
                return -1;
            c = separator;
        } else if (std::isalnum(static_cast<unsigned char>(c))) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        } else {
            return -1;
        }
    }
    return 0;
}

extern "C" void wlan_msleep(uint32_t ms)
{
    // 1500 ms becomes 1 second and 500000000 nanoseconds, which keeps the nanosecond part below
    // one second as nanosleep requires.
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time left back into ts, so a signal neither shortens the wait nor
    // starts it over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

extern "C" void wlan_set_thread_name(const char *fmt, ...)
{
    char name[32];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(name, sizeof name, fmt, ap);
    va_end(ap);
    // pthread_setname_np refuses a longer name instead of cutting it, so the cut is made here.
    name[15] = '\0';   // the kernel's limit
    pthread_setname_np(pthread_self(), name);
}

// Bounded: an interface that never appears must not hold the caller (the
// event loop among them) for ever.
extern "C" int enable_interface(const char *ifname, const char *address)
{
    char cmd[96];
    std::snprintf(cmd, sizeof cmd, "ifconfig %s %s up", ifname, address ? address : "");
    // Five tries with a second after each failure, so the caller waits about five seconds plus the
    // commands' own time. A null address leaves the address out of the command.
    for (int i = 0; i < 5; i++) {
        WLAN_LOG(1, "%s", cmd);
        if (wlan_run_system(cmd) == 0)
            return 0;
        wlan_msleep(1000);
    }
    WLAN_LOG(3, "%s: interface did not come up", ifname);
    return -1;
}

// Clears the address along with taking the interface down.
extern "C" int disable_interface(const char *ifname)
{
    char cmd[96];
    std::snprintf(cmd, sizeof cmd, "ifconfig %s 0.0.0.0 down", ifname);
    return wlan_run_system(cmd);
}

// Returns 0 for a missing file, for one without a number and for a number that is not positive, so
// callers need only one test. what is used for the log text alone.
extern "C" int wlan_read_pid(const char *pidfile, const char *what)
{
    FILE *f = std::fopen(orva_path(pidfile).c_str(), "re");
    if (!f) {
        WLAN_LOG(2, "Error opening %s pid file: %s", what, std::strerror(errno));
        return 0;
    }
    int pid = 0;
    if (std::fscanf(f, "%d", &pid) != 1) {
        WLAN_LOG(2, "Error reading %s file: %s", what, "no number");
        pid = 0;
    }
    std::fclose(f);
    return pid > 0 ? pid : 0;
}

// Takes the first entry of dir other than "." and "..", and writes its full path, already passed
// through orva_path. An empty directory, or a path that does not fit with its terminator, gives
// -1; the entries after the first are not tried.
extern "C" int wlan_find_ctrl_socket(const char *dir, char *out, size_t size)
{
    DIR *d = opendir(orva_path(dir).c_str());
    if (!d)
        return -1;
    int rc = -1;
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        std::string full = orva_path(dir) + "/" + e->d_name;
        if (full.size() < size) {
            std::memcpy(out, full.c_str(), full.size() + 1);
            rc = 0;
        }
        break;
    }
    closedir(d);
    return rc;
}
