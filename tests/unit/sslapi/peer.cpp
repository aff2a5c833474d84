/*
 * Runs helper processes and loopback sockets for the TLS tests, and supplies small hex and file
 * helpers. A command is either run to its end by run, or kept alive in a Child, whose standard
 * output and error share one pipe and collect in seen. SServer builds on Child: it starts openssl
 * s_server and reads the port from that output, so a test can then connect to it. Waits for child
 * processes use deadlines on a monotonic clock.
 */
#include "tests/unit/sslapi/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

extern char **environ;

namespace {

// A TLS peer that goes away must fail a test, not end the test process.
const bool g_sigpipe_ignored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// The pointers refer to the caller's strings, so argv must outlive the result. The null at the end
// is required by the spawn call.
std::vector<char *> argv_of(const std::vector<std::string> &argv)
{
    std::vector<char *> v;
    for (auto &a : argv)
        v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Polls every 2 ms. A normal exit gives its status and a signal gives 128 plus its number, so
// SIGTERM gives 143; a timeout or a waitpid error gives -1, and after a timeout the child still
// has to be reaped.
int wait_exit(pid_t pid, int timeout_ms)
{
    long end = now_ms() + timeout_ms;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0 || now_ms() > end)
            return -1;
        usleep(2000);
    }
}

// A stalled peer makes a blocking read or write fail after 10 seconds instead of hanging the test.
void set_timeouts(int fd)
{
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

} // namespace

TempDir::TempDir()
{
    (void)g_sigpipe_ignored;
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orva-sslapi-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy. If it
    // fails, path stays empty and the destructor removes nothing.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()))
        path = buf.data();
}

TempDir::~TempDir()
{
    if (!path.empty()) {
        // The overload with an error code does not throw on a failed removal, which matters in a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
}

int run(const std::vector<std::string> &argv, const std::string &log)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const char *dst = log.empty() ? "/dev/null" : log.c_str();
    // Append mode lets several runs share one log.
    posix_spawn_file_actions_addopen(&fa, 1, dst, O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The actions run in the order they were added, so descriptor 1 must already be the log when 2
    // is copied from it.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    auto v = argv_of(argv);
    pid_t pid;
    int rc = posix_spawnp(&pid, v[0], &fa, nullptr, v.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    return wait_exit(pid, 60000);
}

Child::Child(const std::vector<std::string> &argv)
{
    // Close-on-exec keeps these ends out of other children; the copies on 0, 1 and 2 lose the flag
    // and survive. The parent also closes the child's ends after the spawn, otherwise reading out
    // would not reach end of file.
    int pin[2], pout[2];
    if (pipe2(pin, O_CLOEXEC) != 0)
        return;
    if (pipe2(pout, O_CLOEXEC) != 0) {
        ::close(pin[0]);
        ::close(pin[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 2);
    auto v = argv_of(argv);
    if (posix_spawnp(&pid, v[0], &fa, nullptr, v.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(pin[0]);
    ::close(pout[1]);
    in = pin[1];
    out = pout[0];
}

Child::~Child()
{
    close_stdin();
    // The guard matters: kill with a pid of -1 would signal every process this user may signal.
    // The child gets two seconds to end on SIGTERM before SIGKILL.
    if (pid > 0) {
        kill(pid, SIGTERM);
        if (wait_exit(pid, 2000) < 0) {
            kill(pid, SIGKILL);
            wait_exit(pid, 2000);
        }
    }
    if (out >= 0)
        ::close(out);
}

void Child::close_stdin()
{
    if (in >= 0) {
        ::close(in);
        in = -1;
    }
}

// A timeout, end of file and a read error all give false, so callers cannot tell them apart.
bool Child::read_some(int timeout_ms)
{
    if (out < 0)
        return false;
    struct pollfd p = {out, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    char buf[4096];
    ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0)
        return false;
    seen.append(buf, (size_t)n);
    return true;
}

bool Child::wait_for(const std::string &text, int timeout_ms)
{
    // One deadline covers all the reads. The search runs over everything seen so far, so text
    // split between two reads, or received earlier, is still found.
    long end = now_ms() + timeout_ms;
    while (seen.find(text) == std::string::npos) {
        long left = end - now_ms();
        if (left <= 0 || !read_some((int)left))
            return seen.find(text) != std::string::npos;
    }
    return true;
}

int Child::finish(int timeout_ms)
{
    long end = now_ms() + timeout_ms;
    // Output is drained to its end before the wait, because a child blocked on a full pipe would
    // not exit.
    while (out >= 0) {
        long left = end - now_ms();
        if (left <= 0)
            return -1;
        struct pollfd p = {out, POLLIN, 0};
        if (poll(&p, 1, (int)left) <= 0)
            return -1;
        char buf[4096];
        ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0)
            break;
        seen.append(buf, (size_t)n);
    }
    long left = end - now_ms();
    int st = wait_exit(pid, left > 0 ? (int)left : 1);
    // Once reaped, the number may be given to another process, so it is cleared to keep the
    // destructor from signalling it.
    if (st >= 0)
        pid = -1;
    return st;
}

SServer::SServer(const std::vector<std::string> &extra_args)
    : child([&] {
          // Port 0 lets the system pick a free port, so servers running side by side do not
          // collide.
          std::vector<std::string> a = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1"};
          a.insert(a.end(), extra_args.begin(), extra_args.end());
          return a;
      }())
{
    const std::string tag = "ACCEPT 127.0.0.1:";
    if (!child.wait_for(tag))
        return;
    size_t p = child.seen.find(tag) + tag.size();
    // The port is complete once its line has ended.
    while (child.seen.find('\n', p) == std::string::npos)
        if (!child.read_some(5000))
            return;
    // atoi stops at the first character that is not a digit. Had just "431" of "43125" arrived, it
    // would give a wrong port, hence the wait for the line end.
    port = atoi(child.seen.c_str() + p);
}

int listen_loopback(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    // getsockname must follow bind, as the system picks the port there.
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, (struct sockaddr *)&a, &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Set before connect, so that the send timeout limits the connection attempt too.
    set_timeouts(fd);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int accept_timeout(int lfd, int timeout_ms)
{
    struct pollfd p = {lfd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return -1;
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        set_timeouts(fd);
    return fd;
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

std::vector<unsigned char> unhex(const std::string &h)
{
    std::vector<unsigned char> v;
    // -1 means that no first digit is waiting. Other characters are skipped even inside a pair,
    // and an unpaired last digit is dropped: "2b 7" gives the single byte 0x2b.
    int hi = -1;
    for (char c : h) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            continue;
        if (hi < 0) {
            hi = d;
        } else {
            v.push_back((unsigned char)(hi << 4 | d));
            hi = -1;
        }
    }
    return v;
}

std::string hex(const unsigned char *p, size_t n)
{
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += k[p[i] >> 4];
        s += k[p[i] & 15];
    }
    return s;
}
