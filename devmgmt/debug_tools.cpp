// The module `debug_tools`: core dumps of the camera process, from the saved
// setting at start or at run time on SIGUSR1, after which the setting is
// kept. The signal handler only wakes the event loop (through a pipe): the
// steps that follow read the data store, run a command and send a message,
// none of which may run inside a signal handler.
#include "devmgmt/debug_tools.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/datastore/ds.h"
#include "core/models/model_desc.h"
#include "core/models/models_internal.h"
#include "core/orva_main.h"
#include "platform/devcmd.h"
#include "platform/inet.h"

namespace {

#define DT_PRINT(fmt, ...) std::printf("%s()-%d - [DEBUG_TOOLS]" fmt, __func__, __LINE__, ##__VA_ARGS__)

const ds_option_desc k_coredump_opts[] = {MD_I32(DebugToolsCoredump, enabled, 0)};
const ds_segment_desc k_coredump_seg[] = {
    MD_SEG("coredump", DS_LIMIT_RW, DS_ACCESS_ROOT, DebugToolsCoredump, k_coredump_opts)};
const ds_section_desc k_coredump_secs[] = {{"coredump", 1, k_coredump_seg}};
const ds_table_desc k_debug_tools_tables[] = {{"coredump", DS_ATTR_CONFIG, 0, 0, 1, k_coredump_secs}};

// Both ends stay -1 until debug_tools_coredump_start makes the pipe, so the handler can tell from
// the write end whether there is a loop to wake.
int g_signal_pipe[2] = {-1, -1};
// Also set when the saved setting enables dumps, so it means "enabled in this process" and not
// only "enabled by a signal".
volatile sig_atomic_t g_by_signal = 0;

void signal_pipe_cb(int fd, void *)
{
    char buf[16];
    bool woke = false;
    // The read end is non-blocking, so this drains the pipe and stops once it is empty; several
    // signals that arrive close together cause one pass of the steps below.
    while (read(fd, buf, sizeof buf) > 0)
        woke = true;
    if (!woke)
        return;
    DT_PRINT("signal SIGUSR1 caught, enable coredump\n\n");
    // Must be set before update_core_dump_config, which saves the setting only when it finds this
    // flag. That branch does not raise the limits itself, hence the separate enable_core_dump
    // call.
    g_by_signal = 1;
    enable_core_dump();
    update_core_dump_config();
}

const ds_module_desc k_debug_tools = {
    .name = "debug_tools",
    .init = debug_tools_init,
    .check = nullptr,
    .reload = nullptr,
    .start = debug_tools_coredump_start,
    .stop = nullptr,
    .table_count = 1,
    .tables = k_debug_tools_tables,
    .watch_count = 0,
    .watches = nullptr,
};

} // namespace

extern "C" void debug_tools_register(void)
{
    models_register_module("debug_tools", &k_debug_tools);
}

extern "C" int debug_tools_init(void)
{
    DT_PRINT("debug_tools init over.\n");
    return 0;
}

extern "C" void core_dump_debug_signal_handle(int signo)
{
    if (signo != SIGUSR1) {
        static const char msg[] = "[DEBUG_TOOLS]unknown signal\n";
        // Plain write, because printf is not async-signal-safe.
        ssize_t w = write(2, msg, sizeof msg - 1);
        (void)w;
        return;
    }
    // The write below may change errno, which the interrupted code could be about to read, so it
    // is put back before returning. If the pipe is full the byte is lost, but the bytes already in
    // it still wake the loop.
    int saved = errno;
    char b = 1;
    if (g_signal_pipe[1] >= 0) {
        ssize_t w = write(g_signal_pipe[1], &b, 1);
        (void)w;
    }
    errno = saved;
}

extern "C" int debug_tools_coredump_start(void)
{
    // The pipe is made once even if start runs again, and before sigaction, so that a signal
    // caught by the handler finds its write end open.
    if (g_signal_pipe[0] < 0 && pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0)
        inet_add_socket(g_signal_pipe[0], signal_pipe_cb, nullptr, 0);
    struct sigaction sa = {};
    sa.sa_handler = core_dump_debug_signal_handle;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
    update_core_dump_config();
    DT_PRINT("USAGE:input \"killall -%d main\" to enable coredump \n", 10);
    return 0;
}

extern "C" int update_core_dump_config(void)
{
    DebugToolsCoredump c{};
    // A result of 0 means the read failed; nothing is enabled or saved then.
    if (ds_read(DEBUG_TOOLS_COREDUMP_PATH, &c, sizeof c) == 0) {
        DT_PRINT("ds read core dump debug config failed\n\n");
        return -1;
    }
    // The setting is already stored as 1, so this branch applies it without writing it again.
    if (c.enabled == 1) {
        DT_PRINT("enable coredump\n");
        enable_core_dump();
        g_by_signal = 1;
        orva_report_state("ORVA_NO_RESTART");
        return 0;
    }
    // Reached when the stored value is not 1 but dumps were enabled at run time: the setting is
    // saved so that the next start takes the branch above.
    if (g_by_signal) {
        DT_PRINT("enable coredump and save config\n");
        orva_report_state("ORVA_NO_RESTART");
        c.enabled = 1;
        ds_advanced_write(DEBUG_TOOLS_COREDUMP_PATH, &c, sizeof c, DS_FLAG_SAVE);
    }
    return 0;
}

extern "C" int enable_core_dump(void)
{
    // The default action of these signals is to end the process with a core dump; a handler
    // installed earlier would prevent that.
    for (int s : {SIGQUIT, SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE})
        signal(s, SIG_DFL);
    struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &rl) != 0)
        DT_PRINT("set rlimit failed.\n\n");
    // Reads the limits back, since a refused setrlimit is only logged and the values printed below
    // should be those in force.
    if (getrlimit(RLIMIT_CORE, &rl) != 0) {
        DT_PRINT("get rlimit failed.\n\n");
        return -1;
    }
    // The device's kernel setting: under the root on this PC, never the host's.
    orva_devcmd("echo \"/tmp/core-%e-%p-%t\" > /proc/sys/kernel/core_pattern");
    DT_PRINT("new core dump file size: cur %lu, max %lu\n\n", static_cast<unsigned long>(rl.rlim_cur),
             static_cast<unsigned long>(rl.rlim_max));
    return 0;
}

extern "C" int debug_tools_signal_enabled(void)
{
    return g_by_signal ? 1 : 0;
}
