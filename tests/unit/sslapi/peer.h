// Helpers of the crypto and TLS tests: a temporary folder, openssl as a
// real peer (run to completion or kept running with pipes), sockets on
// free loopback ports.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A fresh folder under $TMPDIR (or /tmp), removed with its content.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Runs a program (no shell) with stdout and stderr into `log` (or
// discarded). Its exit status, -1 when it could not run.
int run(const std::vector<std::string> &argv, const std::string &log = "");

// A program kept running with its stdin and stdout on pipes. Ended (SIGTERM,
// then SIGKILL) when the object goes.
struct Child {
    pid_t pid = -1;
    int in = -1;    // its stdin
    int out = -1;   // its stdout and stderr
    std::string seen;   // everything read from `out` so far
    explicit Child(const std::vector<std::string> &argv);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    // Reads what is there within the time-out; false on nothing or the end.
    bool read_some(int timeout_ms);
    // Reads until `text` has appeared (true) or the time-out, end of output.
    bool wait_for(const std::string &text, int timeout_ms = 10000);
    // Reads to the end of output; the exit status, or -1 on time-out.
    int finish(int timeout_ms = 10000);
    void close_stdin();
};

// openssl s_server on 127.0.0.1 with a port the kernel picked. port is 0
// when it did not come up.
struct SServer {
    Child child;
    int port = 0;
    explicit SServer(const std::vector<std::string> &extra_args);
};

// A listening TCP socket on 127.0.0.1 with a port the kernel picked.
int listen_loopback(int *port);
// A connected TCP socket to 127.0.0.1:port, -1 on failure. Receives and
// sends time out after 10 s, so a broken peer fails the test, not hangs it.
int connect_loopback(int port);
// accept() with the same time-outs, -1 after `timeout_ms` without a client.
int accept_timeout(int lfd, int timeout_ms = 10000);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);

// Hex text to bytes (white space ignored) and back (lower case).
std::vector<unsigned char> unhex(const std::string &hex);
std::string hex(const unsigned char *p, size_t n);
inline std::string hex(const std::vector<unsigned char> &v) { return hex(v.data(), v.size()); }
