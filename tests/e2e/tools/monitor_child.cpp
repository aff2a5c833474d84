// A main-process stand-in for the monitor tests. On start it reports
// "FIRST_START" or "RESTARTED" (from "/tmp/main_restart"), then "READY_YES"
// or "READY_NO" (from "/tmp/monitor_ready"; after "READY_NO" it reports
// "READY_SEEN" once the marker appears), then "UP". It then obeys text
// commands on message 0x7e000001:
//   exit N       report "EXITING", exit with N
//   kill N       die by signal N
//   reboot       leave the reboot marker, report "REBOOTING", exit 0
//   poweroff     leave the power-off marker, exit 0
//   report NAME  report NAME
//   burst N C    report "B0" .. "B<N-1>", then exit with C
//   ipc          create the log areas and the data-store blob objects, write
//                their keys to "<root>/ipc_keys", report "IPC_DONE"
// On SIGTERM it reports "TERM" and exits with the code of --term-code, or dies
// by the signal without it.
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

constexpr uint32_t kControl = 0x7e000001;
int g_term_code = -1;
int g_ready_timer = -1;

void report(const std::string &name)
{
    uint8_t rec[68] = {};
    memcpy(rec, name.data(), name.size() < 64 ? name.size() : 64);
    int32_t pid = getpid();
    memcpy(rec + 64, &pid, sizeof pid);   // host byte order
    msg_send(MSG_PROCESS_STATE, rec, sizeof rec);
}

bool exists(const char *abs)
{
    struct stat st;
    return stat(orva_path(abs).c_str(), &st) == 0;
}

void touch(const char *abs)
{
    FILE *f = fopen(orva_path(abs).c_str(), "w");
    if (f)
        fclose(f);
}

void die_by(int sig)
{
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(99);
}

void make_ipc()
{
    msg_push_log(4, "make_ipc", __LINE__, "monitor test record");
    msg_push_log(2, "make_ipc", __LINE__, "monitor test abnormal record");
    key_t blob = orva_ipc_key(ORVA_IPC_DS_BLOB);
    shmget(blob, 4096, IPC_CREAT | 0666);
    semget(blob, 1, IPC_CREAT | 0666);
    FILE *f = fopen((std::string(orva_root()) + "/ipc_keys").c_str(), "w");
    if (!f)
        return;
    fprintf(f, "sem %d\nshm %d\nsem %d\nshm %d\nshm %d\nsem %d\n", orva_ipc_key(LOG_MAIN_SEM_KEY),
            orva_ipc_key(LOG_MAIN_SHM_KEY), orva_ipc_key(LOG_ERR_SEM_KEY), orva_ipc_key(LOG_ERR_SHM_KEY), blob, blob);
    fclose(f);
}

int on_control(uint32_t, const void *data, uint32_t len)
{
    std::string cmd(static_cast<const char *>(data), len);
    char word[32] = {};
    char name[80] = {};
    int a = 0, b = 0;
    if (sscanf(cmd.c_str(), "%31s", word) != 1)
        return 0;
    std::string w = word;
    if (w == "exit" && sscanf(cmd.c_str(), "exit %d", &a) == 1) {
        report("EXITING");
        exit(a);
    } else if (w == "kill" && sscanf(cmd.c_str(), "kill %d", &a) == 1) {
        die_by(a);
    } else if (w == "reboot") {
        touch("/tmp/.orva_reboot");
        report("REBOOTING");
        exit(0);
    } else if (w == "poweroff") {
        touch("/tmp/.orva_poweroff");
        exit(0);
    } else if (w == "report" && sscanf(cmd.c_str(), "report %79s", name) == 1) {
        report(name);
    } else if (w == "burst" && sscanf(cmd.c_str(), "burst %d %d", &a, &b) == 2) {
        for (int i = 0; i < a; i++)
            report("B" + std::to_string(i));
        exit(b);
    } else if (w == "ipc") {
        make_ipc();
        report("IPC_DONE");
    }
    return 0;
}

void on_signal(int fd, void *)
{
    signalfd_siginfo si;
    if (read(fd, &si, sizeof si) != sizeof si)
        return;
    report("TERM");
    if (g_term_code >= 0)
        exit(g_term_code);
    die_by(SIGTERM);
}

void on_ready_poll(void *)
{
    if (exists("/tmp/monitor_ready")) {
        report("READY_SEEN");
        inet_del_timer(g_ready_timer);
    }
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i++)
        if (!strcmp(argv[i], "--term-code"))
            g_term_code = atoi(argv[++i]);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC);

    if (inet_init(0) != 0 || msg_box_init(0) != 0)
        return 1;
    msg_attach_handler(kControl, on_control);
    inet_add_socket(msg_get_fd(), msg_recv_handler, nullptr, 0);
    inet_add_socket(sfd, on_signal, nullptr, 0);

    report(exists("/tmp/main_restart") ? "RESTARTED" : "FIRST_START");
    if (exists("/tmp/monitor_ready")) {
        report("READY_YES");
    } else {
        report("READY_NO");
        g_ready_timer = inet_add_high_precision_timer(on_ready_poll, nullptr, 20, -1);
    }
    report("UP");
    inet_start_loop();
    return 0;
}
