/*
 * Gives connection tests a private root directory, an event loop they can drive and a record of
 * what happened. Certificates are made once per suite, while the root, its hosts file and the log
 * list are renewed for each test. Connections carry a Recorder as their user pointer; the
 * callbacks fill it while run_until or run_for turns the loop, and the test then reads it. Log
 * lines go to one list shared by the whole file, which the find and count functions search.
 */
#include "tests/unit/conn/conn_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>

#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

TempDir *ConnTest::certs_;

namespace {

// The find functions return pointers into this list, so a result is valid only until the next line
// is added or the list is cleared.
std::vector<LogLine> g_logs;
std::string g_saved_root;

void log_hook(int module, int, int level, const char *func, const char *text)
{
    // Persistent log lines come with module -1.
    if (module == -1 && level == 4)
        g_logs.push_back({func, text, mono_ms()});
}

Recorder *rec_of(tcp_connection *c) { return static_cast<Recorder *>(c->user); }

// Counts every call but keeps the time of the first, so a repeated callback shows up without
// spoiling the measured time.
int on_connected(tcp_connection *c)
{
    Recorder *r = rec_of(c);
    if (r->connected++ == 0)
        r->connected_ms = mono_ms();
    return 0;
}

int on_readable(tcp_connection *c)
{
    Recorder *r = rec_of(c);
    r->readable++;
    // Leaving the data unread lets a test see how the connection behaves while input is still
    // waiting.
    if (!r->read_in_readable)
        return 0;
    char buf[4096];
    int n = ztssl_conn_recv_once(c, buf, sizeof buf);
    if (n > 0)
        r->data.append(buf, (size_t)n);
    return 0;
}

int on_failed(tcp_connection *c)
{
    Recorder *r = rec_of(c);
    // The state is captured before the connection is closed or freed below, since both would
    // change or destroy it. Only the first failure is kept; later ones just raise the count.
    if (r->failed++ == 0) {
        r->error = c->error_type;
        r->state_at_fail = c->state;
        r->tcp_state_at_fail = sock_get_tcp_state(c->socket);
        r->timer_at_fail = c->check_timer;
        r->watch_at_fail = c->socket_watch;
        r->fd_at_fail = c->watched_fd;
        r->fail_ms = mono_ms();
    }
    if (r->on_fail == Recorder::CLOSE)
        ztssl_conn_close(c);
    else if (r->on_fail == Recorder::FREE)
        ztssl_conn_free(c);
    return 0;
}

// System V semaphores and shared memory outlive the process and are not files under the root, so
// deleting the directory would leave them behind. Their keys are derived from the current root, so
// this has to run before the old root is restored.
void remove_root_ipc()
{
    if (!orva_root()[0])
        return;   // never the host's own objects
    for (key_t base : {LOG_MAIN_SEM_KEY, LOG_MAIN_SHM_KEY, LOG_ERR_SEM_KEY, LOG_ERR_SHM_KEY}) {
        key_t key = orva_ipc_key(base);
        int shmid = shmget(key, 0, 0);
        // With no create flag the call only looks up an existing object, and a negative id means
        // there is nothing to remove.
        if (shmid >= 0)
            shmctl(shmid, IPC_RMID, nullptr);
        int semid = semget(key, 0, 0);
        if (semid >= 0)
            semctl(semid, 0, IPC_RMID);
    }
}

} // namespace

// The monotonic clock is not moved by changes to the system time, so deadlines and differences
// stay valid. 2 s and 345000000 ns give 2345.
long mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void ConnTest::SetUpTestSuite()
{
    certs_ = new TempDir;
    ASSERT_FALSE(certs_->path.empty());
    ASSERT_EQ(run({"/bin/sh", std::string(SSLAPI_TEST_DIR) + "/make_certs.sh", certs_->path}, *certs_ / "certs.log"),
              0)
        << read_file(*certs_ / "certs.log");
    // A server certificate that names itself as its issuer.
    ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", *certs_ / "self.key", "-out", *certs_ / "self.crt", "-days", "30", "-subj",
                   "/CN=Self Signed Camera Peer"},
                  *certs_ / "certs.log"),
              0)
        << read_file(*certs_ / "certs.log");
}

void ConnTest::TearDownTestSuite()
{
    delete certs_;
    certs_ = nullptr;
}

void ConnTest::SetUp()
{
    g_saved_root = orva_root();
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X characters inside the string itself,
    // which is why it gets the writable buffer.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orva-conn-XXXXXX";
    if (char *p = mkdtemp(tmpl.data()))
        root_ = p;
    ASSERT_FALSE(root_.empty());
    std::filesystem::create_directories(root_ + "/etc");
    std::filesystem::create_directories(root_ + "/tmp");
    // The root is switched before the modules are initialised, so whatever they open by path
    // belongs to this test.
    orva_set_root(root_.c_str());
    // Names the tests resolve through the root's hosts file.
    write_root("/etc/hosts", "127.0.0.1\tlocalhost\n127.0.0.1\tcam-cloud.test relay.test\n");
    ASSERT_EQ(inet_init(0), 0);
    ASSERT_EQ(ztssl_conn_module_init(), 0);
    g_logs.clear();
    msg_set_log_hook(log_hook);
}

void ConnTest::TearDown()
{
    msg_set_log_hook(nullptr);
    remove_root_ipc();
    inet_init(0);
    orva_set_root(g_saved_root.c_str());
    std::error_code ec;
    // The root is empty if creating it failed. The error code overload keeps a failed removal from
    // throwing during teardown.
    if (!root_.empty())
        std::filesystem::remove_all(root_, ec);
}

void ConnTest::install(const std::string &name, const std::string &abs) const
{
    std::filesystem::path dst(root_ + abs);
    std::filesystem::create_directories(dst.parent_path());
    // Recursive copying lets the name be a file or a directory. Installing a file over an existing
    // one throws.
    std::filesystem::copy(cert(name), dst, std::filesystem::copy_options::recursive);
}

void ConnTest::write_root(const std::string &abs, const std::string &text) const
{
    std::filesystem::path dst(root_ + abs);
    std::filesystem::create_directories(dst.parent_path());
    write_file(dst.string(), text);
}

tcp_connection *ConnTest::make(const char *host, int port, int tls, const char *ca, Recorder *rec, bool with_readable)
{
    return tcp_connection_new(host, (uint32_t)port, (uint32_t)tls, ca, on_connected,
                              with_readable ? on_readable : nullptr, on_failed, rec);
}

// The loop runs in slices of at most 20, so a condition that changes outside it is noticed soon.
// It is tested once more after the deadline, so a success in the last slice still counts.
bool ConnTest::run_until(const std::function<bool()> &done, int timeout_ms)
{
    long end = mono_ms() + timeout_ms;
    while (!done()) {
        long left = end - mono_ms();
        if (left <= 0)
            return done();
        inet_run_once(left < 20 ? (int)left : 20);
    }
    return true;
}

void ConnTest::run_for(int ms)
{
    long end = mono_ms() + ms;
    for (long left = ms; left > 0; left = end - mono_ms())
        inet_run_once(left < 20 ? (int)left : 20);
}

const LogLine *ConnTest::find_log(const std::string &func, const std::string &text)
{
    for (const LogLine &l : g_logs) {
        // Each line starts with "[ztssl][seconds]".
        size_t p = l.text.find(']', l.text.find(']') + 1);
        // The text after the second bracket must match completely: "[ztssl][12]closed" matches
        // "closed" but not "close". Lines with fewer than two brackets never match.
        if (l.func == func && p != std::string::npos && l.text.compare(p + 1, std::string::npos, text) == 0)
            return &l;
    }
    return nullptr;
}

const LogLine *ConnTest::find_log_part(const std::string &part)
{
    for (const LogLine &l : g_logs)
        if (l.text.find(part) != std::string::npos)
            return &l;
    return nullptr;
}

int ConnTest::count_logs(const std::string &part)
{
    int n = 0;
    for (const LogLine &l : g_logs)
        if (l.text.find(part) != std::string::npos)
            n++;
    return n;
}

// Port 0 lets the system choose a free port, which getsockname then reads back. The socket is
// bound but not listening, so connecting to it is refused until the caller listens. The caller
// owns the descriptor, which also keeps the port taken.
int bound_port(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || getsockname(fd, (struct sockaddr *)&a, &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}
