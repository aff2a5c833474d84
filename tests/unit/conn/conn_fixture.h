// Managed-connection tests: a fresh camera root and event loop per test,
// certificates made once per test program, a recorder for the callbacks and
// the log lines, and openssl or plain loopback sockets as the servers.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/conn/tcp_connection.h"
#include "tests/unit/sslapi/peer.h"

// What the callbacks of one connection saw. Used as the connection's user.
struct Recorder {
    enum Action { KEEP, CLOSE, FREE };
    Action on_fail = CLOSE;      // what on_failed does with the connection afterwards
    bool read_in_readable = true;
    int connected = 0;
    int failed = 0;
    int readable = 0;
    int error = 0;               // error type at the first on_failed
    int state_at_fail = 0;       // record state then
    int tcp_state_at_fail = 0;   // kernel TCP state of its socket then (-1 without socket)
    int timer_at_fail = -1;      // check timer and watched descriptor then
    int watch_at_fail = -1;
    int fd_at_fail = -1;
    long fail_ms = 0;            // monotonic time of the first on_failed
    long connected_ms = 0;
    std::string data;            // what on_readable read
};

struct LogLine {
    std::string func;
    std::string text;
    long ms;
};

long mono_ms();

class ConnTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // A certificate file made for this program run.
    static std::string cert(const std::string &name) { return *certs_ / name; }
    // Copies a made certificate (or folder) into the root at `abs`.
    void install(const std::string &name, const std::string &abs) const;
    void write_root(const std::string &abs, const std::string &text) const;

    // A connection whose callbacks fill `rec`.
    static tcp_connection *make(const char *host, int port, int tls, const char *ca, Recorder *rec,
                                bool with_readable = true);

    // Runs the loop until `done` holds or the time-out passes.
    static bool run_until(const std::function<bool()> &done, int timeout_ms = 10000);
    // Runs the loop for a while regardless.
    static void run_for(int ms);

    // The log line of `func` with exactly this text, or one containing `part`.
    static const LogLine *find_log(const std::string &func, const std::string &text);
    static const LogLine *find_log_part(const std::string &part);
    static int count_logs(const std::string &part);

    std::string root_;
    static TempDir *certs_;
};

// A socket bound to a loopback port without listening, so the port stays
// ours and every connect to it is refused. The descriptor, -1 on failure.
int bound_port(int *port);
