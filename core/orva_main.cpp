// Start-up of the camera process and its reports to the process monitor.
#include "core/orva_main.h"

#include <csignal>
#include <fcntl.h>
#include <malloc.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/datastore/ds.h"
#include "core/datastore/ds_config.h"
#include "platform/idle_worker.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"

// Brings the camera process up, keeps the process monitor told of its state and ends it in order.
// preinit_main sets up the event loop and the message box before main. orva_main then installs the
// signal handlers, starts a detached thread for the slow configuration work and runs the event
// loop itself. That thread loads and starts the modules, and final_start, hooked in as a module's
// start step, reports the end of start-up and arms the alive timer. A termination signal travels
// from the handler through g_exit_pipe to the loop, where exit() triggers the finishing report.
#define ORVA_LOG(level, fn, ...) msg_debug(LOG_ORVA_MAIN, LOG_SUBMOD_NONE, (level), (fn), __LINE__, __VA_ARGS__)

namespace {

// Owns no tables and watches nothing; it exists to have final_start called as a module start hook.
// Registration passes its address, so it needs static lifetime.
const ds_module_desc k_final_stage_desc = {
    .name = "final_stage",
    .init = nullptr,
    .check = nullptr,
    .reload = nullptr,
    .start = final_start,
    .stop = nullptr,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 0,
    .watches = nullptr,
};

// Termination signals only raise a flag through this pipe; the loop then
// leaves through exit(), which runs the exit hook outside any signal context.
int g_exit_pipe[2] = {-1, -1};
// Set by the signal handler and never cleared, so later termination signals write nothing more to
// the pipe.
volatile sig_atomic_t g_exit_requested;

// Any stat() failure counts as absent, not only a missing file.
bool file_exists(const char *abs)
{
    struct stat st;
    return stat(orva_path(abs).c_str(), &st) == 0;
}

// Runs in the event loop, so stdio and exit() are allowed here. The read end is non-blocking: the
// drain loop stops when the pipe is empty instead of hanging.
void exit_pipe_cb(int fd, void *)
{
    char b[16];
    while (read(fd, b, sizeof b) > 0) {
    }
    std::puts("Main exit ...");
    std::fflush(stdout);
    std::exit(0);
}

// Uses write() and not stdio because the signal handler calls it, and stdio is not
// async-signal-safe.
void write_text(const char *s)
{
    ssize_t r = write(STDOUT_FILENO, s, std::strlen(s));
    (void)r;
}

// Returns only string literals, so it can be called in signal context. Null tells the handler to
// build a text with the number.
const char *signal_text(int signo)
{
    switch (signo) {
    case SIGHUP: return "signal SIGHUP caught\n";
    case SIGINT: return "signal SIGINT caught\n";
    case SIGQUIT: return "signal SIGQUIT caught\n";
    case SIGILL: return "signal SIGILL caught\n";
    case SIGTRAP: return "signal SIGTRAP caught\n";
    case SIGABRT: return "signal SIGABRT caught\n";
    case SIGBUS: return "signal SIGBUS caught\n";
    case SIGFPE: return "signal SIGFPE caught\n";
    case SIGSEGV: return "signal SIGSEGV caught\n";
    case SIGPIPE: return "signal SIGPIPE caught\n";
    case SIGTERM: return "signal SIGTERM caught\n";
    case SIGSYS: return "signal SIGSYS caught\n";
    default: return nullptr;
    }
}

// These signals are raised again with their default action; SIGPIPE and the termination signals
// take other paths in the handler.
bool is_crash(int signo)
{
    return signo == SIGILL || signo == SIGTRAP || signo == SIGABRT || signo == SIGBUS || signo == SIGFPE ||
           signo == SIGSEGV || signo == SIGSYS;
}

void orva_print_start()
{
    if (file_exists("/tmp/main_restart"))
        msg_push_log(4, "orva_print_start", __LINE__, "[ORVA]Main progress restart ...");
    else
        msg_push_log(4, "orva_print_start", __LINE__, "[ORVA]Main progress start ...");
}

void orva_print_start_done()
{
    if (file_exists("/tmp/main_restart"))
        msg_push_log(4, "orva_print_start_done", __LINE__, "[ORVA]Main progress restart done");
    else
        msg_push_log(4, "orva_print_start_done", __LINE__, "[ORVA]Main progress start done");
}

// Adapts orva_main_finish to the void signature atexit() wants. It runs on exit(), but not on
// _exit() or death by a signal.
void exit_hook()
{
    orva_main_finish();
}

} // namespace

// A null name sends 64 zero bytes. A name of 64 or more characters fills the field with no
// terminator, so a reader must go by the field length.
extern "C" int orva_report_state(const char *name)
{
    unsigned char rec[ORVA_STATE_REPORT_LEN] = {};
    if (name)
        std::strncpy(reinterpret_cast<char *>(rec), name, ORVA_STATE_NAME_LEN);
    int32_t pid = getpid();
    std::memcpy(rec + ORVA_STATE_NAME_LEN, &pid, 4);
    return msg_send(MSG_PROCESS_STATE, rec, sizeof rec);
}

// The message box must exist before its descriptor is handed to the event loop, hence the order of
// the first three calls.
extern "C" int preinit_main(void)
{
    inet_init(0);
    msg_box_init(10000);
    inet_add_socket(msg_get_fd(), msg_recv_handler, nullptr, 0);
    // Tests move the camera's clock from outside (orva-msg clock-shift).
    msg_attach_handler(MSG_CLOCK_RELOAD, orva_clock_reload_handler);
    if (!ds_register_module_ex("final_stage", &k_final_stage_desc, 1))
        ORVA_LOG(3, "preinit_main", "[ORVA]Fail to register final_stage");
    return 0;
}

// The order matters: the data model and its shared memory come before any configuration, the
// defaults before the user's settings, and the modules start last, when the configuration is
// loaded.
extern "C" void *orva_init_routine(void *)
{
    orva_print_start();
    orva_report_state("ORVA_START");
    ds_cmd_init();
    ds_modeling();
    ds_create_shm(0);
    ds_load_default_config();
    ds_init_module();
    ds_load_usr_cfg();
    ds_start_modules();
    return nullptr;
}

// A failure to drop the caches is only logged; start-up is still reported as done and 0 returned.
// The alive timer is armed after that report, so alive messages follow it.
extern "C" int final_start(void)
{
    int r = orva_drop_caches();
    if (r == -1)
        ORVA_LOG(1, "final_start", "[ORVA]fopen error.");
    else if (r == -2)
        ORVA_LOG(1, "final_start", "[ORVA]fprintf error");
    // The start's transient memory (configuration files read and parsed,
    // the registry's scratch, the first saves) is freed by now but stays
    // resident in the threads' allocator arenas until a trim gives it back.
    malloc_trim(0);
    orva_report_state("ORVA_START_DONE");
    orva_print_start_done();
    inet_add_timer(orva_alive_timer_cb, nullptr, 10, -1);
    return 0;
}

extern "C" void orva_alive_timer_cb(void *)
{
    orva_report_state("ORVA_MAIN_ALIVE");
}

// Releases nothing itself; the kernel reclaims memory and descriptors when the process ends.
extern "C" int orva_main_finish(void)
{
    std::puts("Main finish ...");
    orva_report_state("ORVA_MAIN_FINISH");
    std::puts("Main finish over without recycling resources");
    std::fflush(stdout);
    return 0;
}

// Everything here runs in signal context, so only async-signal-safe calls are used. After the text
// is written there are three ways on: SIGPIPE returns, a crash signal is raised again, and the
// rest ask the loop to exit.
extern "C" void orva_signal_handler(int signo)
{
    const char *text = signal_text(signo);
    if (text) {
        write_text(text);
    } else {
        char buf[40];
        // snprintf is not async-signal-safe; build the number by hand.
        char num[12];
        // Digits come out lowest first: 64 is stored as '4', '6' and copied back in reverse below.
        // The do loop gives 0 its one digit, and at most 11 digits keep num and buf within bounds.
        int n = 0, v = signo < 0 ? -signo : signo;
        do {
            num[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v && n < 11);
        int k = 0;
        const char *pre = "unknown signal ";
        while (*pre)
            buf[k++] = *pre++;
        while (n)
            buf[k++] = num[--n];
        buf[k++] = '\n';
        buf[k] = '\0';
        write_text(buf);
    }
    // Having a handler at all stops a write to a closed peer from killing the process; the write
    // fails with EPIPE instead.
    if (signo == SIGPIPE)
        return;
    if (is_crash(signo)) {
        // Let the monitor see the crash for what it is.
        signal(signo, SIG_DFL);
        // The signal is blocked while its own handler runs, so this one stays pending and the
        // default action strikes on return.
        raise(signo);
        return;
    }
    // Without a pipe the loop cannot be told. _exit() skips the exit hook, since exit() is not
    // async-signal-safe.
    if (g_exit_pipe[1] < 0) {
        write_text("Main exit ...\n");
        _exit(0);
    }
    // A terminal's Ctrl-C reaches the monitor and us at once, and the monitor
    // forwards it too: one exit is enough.
    if (g_exit_requested)
        return;
    g_exit_requested = 1;
    char b = 1;
    ssize_t r = write(g_exit_pipe[1], &b, 1);
    (void)r;
}

extern "C" int orva_main(int, char **)
{
    // The storage's data-sync requests (SIGRTMIN+6, and +7 with a disk id)
    // are taken by its "datasync" thread with sigwaitinfo(); blocked here,
    // before the first thread starts, they reach no other thread.
    sigset_t rt;
    sigemptyset(&rt);
    sigaddset(&rt, SIGRTMIN + 6);
    sigaddset(&rt, SIGRTMIN + 7);
    pthread_sigmask(SIG_BLOCK, &rt, nullptr);
    // Line buffering makes each printed line appear at once even when stdout is a pipe or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Created before the handlers are installed, so they find it ready. If it fails, the
    // descriptors stay -1 and the handler takes its _exit() path. Non-blocking mode also keeps the
    // handler's write from stalling.
    if (pipe2(g_exit_pipe, O_CLOEXEC | O_NONBLOCK) == 0)
        inet_add_socket(g_exit_pipe[0], exit_pipe_cb, nullptr, 0);
    std::atexit(exit_hook);

    struct sigaction sa = {};
    sa.sa_handler = orva_signal_handler;
    sigemptyset(&sa.sa_mask);
    const int caught[] = {SIGINT, SIGQUIT, SIGTERM, SIGSEGV, SIGPIPE, SIGBUS,
                          SIGILL, SIGABRT, SIGFPE, SIGSYS, SIGTRAP, SIGHUP};
    for (int s : caught)
        sigaction(s, &sa, nullptr);
    // The default action of both signals would end the process.
    signal(SIGUSR1, SIG_IGN);
    signal(SIGUSR2, SIG_IGN);

    prctl(PR_SET_NAME, "ORVA", 0, 0, 0);

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        ORVA_LOG(3, "orva_init_thread", "[ORVA]Fail to init pthread attr");
    } else {
        if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
            ORVA_LOG(3, "orva_init_thread", "[ORVA]Fail to detach pthread");
        } else {
            bool ready = false;
            // Ten checks with nine pauses between them, so the wait is about nine seconds at most;
            // the last failed check does not sleep.
            for (int i = 0; i < 10; i++) {
                if (file_exists("/tmp/monitor_ready")) {
                    ready = true;
                    break;
                }
                if (i < 9) {
                    ORVA_LOG(1, "wait_monitor_ready", "[ORVA]Wait monitor ready ......");
                    sleep(1);
                }
            }
            // The init thread starts only once the monitor is ready, as it begins by reporting its
            // state. When it is not started, the main thread still goes on to the event loop.
            if (ready) {
                pthread_t tid;
                if (pthread_create(&tid, &attr, orva_init_routine, nullptr) != 0)
                    std::puts("[ORVA]Init thread create failed.");
            } else {
                ORVA_LOG(3, "orva_init_thread", "[ORVA][ORVA]Monitor is not ready");
            }
        }
        pthread_attr_destroy(&attr);
    }
    idle_worker_init();
    // Blocks for the life of the process; the usual way out is exit() in exit_pipe_cb.
    inet_start_loop();
    return 0;
}
