/*
 * Builds the world the relay tests run in: a temporary root, a data store with fixed device
 * values, the event loop and message box, and TLS servers on threads of their own. Requests go in
 * as JSON text through api(), the test turns the loop with run_until or run_for, and what comes
 * out is caught in g_relay and g_logs. SetUp brings the layers up in order of dependence and
 * TearDown takes them down again, so each test starts from an empty session table. The peers share
 * only locked or atomic state with the test's thread.
 */
#include "tests/unit/relay/relay_fixture.h"
#include "tests/unit/core/loop_wait.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cloud/cloud_service_models.h"
#include "cloud/cloud_msgs.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_request.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "media/video_models/video_models.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

// Set once for the whole program, because a process that has moved to its own network namespace
// stays there for all later suites.
bool RelayTest::netns_;
RelayShared g_relay;

namespace {
// Exists only between suite set-up and tear-down; relay_cert() dereferences it and must not be
// called outside that time.
TempDir *g_certs;
}

std::string relay_cert(const std::string &name) { return *g_certs / name; }

namespace {

std::vector<LogLine> g_logs;

void log_hook(int module, int, int, const char *, const char *text)
{
    g_logs.push_back({module, text ? text : ""});
}

// Stands in for the streaming server. A non-zero accept_result refuses the connection and keeps
// nothing; on 0 the test takes over param, and it or TearDown must end it through
// relay_http_session_stopped.
int test_accept(int sock, const char *addr, RelayConnParam *param)
{
    if (g_relay.accept_result != 0)
        return g_relay.accept_result;
    Handed h;
    h.sock = sock;
    h.addr = addr ? addr : "";
    h.boundary = param->http.boundary;
    h.pending.assign(reinterpret_cast<const char *>(param->http.pending), param->http.pending_len);
    h.param = param;
    g_relay.handed.push_back(h);
    return 0;
}

int on_stream_msg(uint32_t, const void *data, uint32_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    g_relay.stream_msgs.emplace_back(p, p + len);
    return 0;
}

bool lo_up()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        // The flags were read first and are only added to, so those already set survive.
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(fd);
    return ok;
}

} // namespace

// ---------------------------------------------------------------- stand-ins

std::string PeerConn::read_header(int timeout_ms)
{
    long end = test_mono_ms() + timeout_ms;
    for (;;) {
        size_t at = buffered.find("\r\n\r\n");
        // The match is the start of four bytes, hence at + 4 to include the empty line. Bytes
        // behind it stay in buffered, where a handler finds the start of the body.
        if (at != std::string::npos) {
            std::string h = buffered.substr(0, at + 4);
            buffered.erase(0, at + 4);
            return h;
        }
        long left = end - test_mono_ms();
        if (left <= 0)
            return "";
        std::string more = read_some((int)left);
        if (more.empty())
            return "";
        buffered += more;
    }
}

std::string PeerConn::read_some(int timeout_ms)
{
    // Bytes left over from an earlier header read are older than anything on the socket, so they
    // go out first.
    if (!buffered.empty()) {
        std::string s;
        s.swap(buffered);
        return s;
    }
    long end = test_mono_ms() + timeout_ms;
    char buf[4096];
    for (;;) {
        // Data that mbedTLS has already decrypted is invisible to poll, which would then wait for
        // bytes that are already here.
        if (mbedtls_ssl_get_bytes_avail(&ctx->ssl) == 0) {
            struct pollfd p = {fd, POLLIN, 0};
            long left = end - test_mono_ms();
            if (left <= 0 || poll(&p, 1, (int)left) <= 0)
                return "";
        }
        int n = ztssl_read(ctx, buf, sizeof buf);
        if (n > 0)
            return std::string(buf, (size_t)n);
        // WANT_READ means that no application data is complete yet, so the wait goes on with the
        // time left. Any other result ends the read.
        if (n != MBEDTLS_ERR_SSL_WANT_READ)
            return "";
    }
}

// A TLS write may take only part of the data, so the rest is offered again from the new offset
// until everything is out.
bool PeerConn::write(const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        int n = ztssl_write(ctx, data.data() + off, data.size() - off);
        if (n == MBEDTLS_ERR_SSL_WANT_WRITE)
            continue;
        if (n <= 0)
            return false;
        off += (size_t)n;
    }
    return true;
}

// With port 0 the kernel picks a free one, which getsockname reads back for port().
TlsPeer::TlsPeer(const std::string &cert, const std::string &key, Handler handler, int port)
    : cert_(cert), key_(key), handler_(std::move(handler))
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    socklen_t len = sizeof a;
    // On failure listen_fd_ stays -1 and no thread starts; ok() then returns false and the
    // destructor has nothing to join or close.
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, (struct sockaddr *)&a, &len) != 0) {
        if (fd >= 0)
            close(fd);
        return;
    }
    listen_fd_ = fd;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

TlsPeer::~TlsPeer()
{
    // The accept thread is joined first because it alone adds to conns_; only then can the list be
    // walked. The listener is closed last, as run() polls it until the end.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    for (std::thread &t : conns_)
        if (t.joinable())
            t.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

std::vector<std::string> TlsPeer::requests()
{
    // Returns a copy made under the lock, since connection threads may add requests while the
    // caller looks at them.
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}

void TlsPeer::record(const std::string &request)
{
    std::lock_guard<std::mutex> g(lock_);
    requests_.push_back(request);
}

void TlsPeer::run()
{
    while (!stop_) {
        struct pollfd p = {listen_fd_, POLLIN, 0};
        // The short time-out is what lets the loop notice stop_, so destruction waits about 20 ms
        // at most for this thread.
        if (poll(&p, 1, 20) <= 0)
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Counted before the handshake, so accepted() includes connections that fail TLS or never
        // send a request.
        int index = accepted_++;
        conns_.emplace_back([this, fd, index] {
            // Bounds every blocking read and write on the socket at five seconds, so a silent
            // client cannot hold up the join in the destructor for ever.
            struct timeval tv = {5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            ztssl_client_ctx *ctx = ztssl_server_init(cert_.c_str(), key_.c_str());
            if (!ctx) {
                close(fd);
                return;
            }
            ztssl_server_set_bio(ctx, fd);
            if (ztssl_server_handshake(ctx) == 0) {
                PeerConn c;
                c.ctx = ctx;
                c.fd = fd;
                handler_(c, index);
            }
            ztssl_server_free(ctx);   // closes fd
        });
    }
}

// The caller owns the peer; deleting it waits for its connection handlers to return.
TlsPeer *new_peer(TlsPeer::Handler h, int port)
{
    return new TlsPeer(relay_cert("server.crt"), relay_cert("server.key"), std::move(h), port);
}

// ---------------------------------------------------------------- fixture

void RelayTest::SetUpTestSuite()
{
    g_certs = new TempDir;
    ASSERT_EQ(run({"/bin/sh", std::string(ORVA_TEST_SOURCE_DIR) + "/tests/unit/sslapi/make_certs.sh", g_certs->path},
                  *g_certs / "certs.log"),
              0)
        << read_file(*g_certs / "certs.log");
    // A namespace of our own: loopback only, and port 443 free.
    static bool tried = false;
    // Suite set-up runs again for RelayFail, which inherits it, but the process should change its
    // namespace only once. Without the needed privilege netns_ stays false and tests on port 443
    // skip.
    if (!tried) {
        tried = true;
        netns_ = !getenv("RELAY_NO_NETNS") && unshare(CLONE_NEWNET) == 0 && lo_up();
    }
}

void RelayTest::TearDownTestSuite()
{
    delete g_certs;
    g_certs = nullptr;
}

void RelayTest::SetUp()
{
    saved_root_ = orva_root();
    char tmpl[] = "/tmp/orva-relay-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/tmp");
    std::filesystem::create_directories(root_ + "/etc");
    std::filesystem::create_directories(root_ + "/www/cert");
    std::filesystem::copy_file(relay_cert("ca.crt"), root_ + "/www/cert/cloud.crt");
    write_file(root_ + "/etc/hosts", "127.0.0.1\tlocalhost\n");
    orva_set_root(root_.c_str());
    // The loop must exist before the message box's descriptor can be added to it, and only then do
    // bus messages reach their handlers.
    ASSERT_EQ(inet_init(0), 0);
    ASSERT_EQ(msg_box_init(0), 0);
    ASSERT_GT(inet_add_socket(msg_get_fd(), msg_recv_handler, nullptr, 0), 0);
    ASSERT_EQ(ztssl_conn_module_init(), 0);
    // Models are registered into an empty registry before ds_modeling(), and the ds_write calls
    // below need the paths that it sets up.
    ds_registry_reset();
    device_models_register();
    cloud_service_models_register();
    video_models_register();
    relay_register();
    ASSERT_EQ(ds_modeling(), 0);

    DeviceInfo di{};
    std::strcpy(di.device_model, "C100");
    // The line break is deliberate: the User-Agent expected by the tests is "Device=C100 1.0/1.3",
    // so the module has to drop it.
    std::strcpy(di.hw_version, "1.0\n");
    ASSERT_EQ(ds_write(DEVICE_INFO_INFO_PATH, &di, sizeof di), (int)sizeof di);
    ZtManageInfo zi{};
    std::strcpy(zi.dev_id, "4F52564100000000000000000000000000000001");
    ASSERT_EQ(ds_write(ZT_MANAGE_INFO_PATH, &zi, sizeof zi), (int)sizeof zi);
    CloudIotCloud cc{};
    std::strcpy(cc.server_type, "prd");
    ASSERT_EQ(ds_write("/cloud_iot/cloud", &cc, sizeof cc), (int)sizeof cc);
    // Marks the module as started without relay_start(), which would already ask the balancer for
    // a cookie. Tests that want that call start_module().
    ds_find_module_node("relay")->started = 1;

    // These are globals of the program, so what the previous test left has to be cleared by hand.
    g_relay.handed.clear();
    g_relay.stream_msgs.clear();
    g_relay.accept_result = 0;
    g_logs.clear();
    msg_set_log_hook(log_hook);
    relay_reset_user_agent();
    relay_forget_cloud_notice();
    relay_set_accept(test_accept);
    ASSERT_EQ(relay_init(), 0);
    ASSERT_EQ(msg_attach_handler(RELAY_MSG_STREAM, on_stream_msg), 0);
}

void RelayTest::TearDown()
{
    // Sessions end before the handed records are released below. A test that has ended its record
    // itself sets param to null, and the loop passes over it.
    relay_stop();
    // Records the test took over go the way the streaming server ends them.
    for (Handed &h : g_relay.handed)
        if (h.param)
            relay_http_session_stopped(&h.param->http);
    g_relay.handed.clear();
    relay_set_accept(nullptr);
    msg_detach_handler(RELAY_MSG_STREAM, on_stream_msg);
    msg_set_log_hook(nullptr);
    // The descriptor leaves the loop before it is closed, or the loop would go on watching a dead
    // number.
    inet_del_socket(msg_get_fd());
    msg_box_close();
    if (ds_get_shm()) {
        // Both ids live inside the shared segment, so they are copied before it is detached.
        // Removing them matters because System V objects outlive the process that made them.
        int shmid = ds_get_shm()->shmid, semid = ds_get_shm()->semid;
        ds_destroy_shm();
        shmctl(shmid, IPC_RMID, nullptr);
        semctl(semid, 0, IPC_RMID);
        ds_destory_model();
    }
    ds_registry_reset();
    inet_init(0);
    orva_set_root(saved_root_.c_str());
    // The overload with an error code does not throw, so a file that cannot be removed does not
    // disturb the tear-down.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

std::string RelayTest::api(int rights, const std::string &json)
{
    json_object *a = ds_handle_text(json.c_str(), json.size(), (uint16_t)rights);
    // The text is copied before the put below frees the object it belongs to. A null answer
    // becomes "(none)", which error_code() turns into 12345.
    std::string s = a ? jso_to_string_origin(a) : "(none)";
    json_object_put(a);
    return s;
}

// Lays the given members over a complete valid request, so a test names only what differs. A null
// removes a default: {"token":null} sends a request without a token.
std::string RelayTest::request_relay(const std::string &members, int rights)
{
    JsoPtr p(jso_from_string(R"({"version":"1.3","token":"tok-1","stream_type":0,"protocol":0,)"
                             R"("relay_server":"localhost","relays_port":1,"relay_req_url":"/relay/v1/cam?HD",)"
                             R"("local_req_url":"/stream1","need_cookie":false})"));
    JsoPtr m(jso_from_string(members.empty() ? "{}" : members.c_str()));
    json_object_object_foreach(m.get(), k, v)
    {
        if (json_object_is_type(v, json_type_null))
            jso_obj_del(p.get(), k);
        else
            jso_add_obj(p.get(), k, json_object_get(v));
    }
    return api(rights, std::string(R"({"method":"do","relay":{"request_relay":)") + jso_to_string_origin(p.get()) +
                           "}}");
}

std::string RelayTest::is_prepared(const std::string &sid, int rights)
{
    return api(rights, R"({"method":"do","relay":{"is_relay_prepared":{"sid":")" + sid + "\"}}}");
}

std::string RelayTest::result_field(const std::string &answer, const char *key)
{
    JsoPtr a(jso_from_string(answer.c_str()));
    json_object *r = a ? jso_get(a.get(), "result") : nullptr;
    json_object *v = r ? jso_get(r, key) : nullptr;
    if (!v)
        return "";
    if (json_object_is_type(v, json_type_string))
        return json_object_get_string(v);
    // Values that are not strings come back as JSON text, so a 0 in the answer compares equal to
    // "0".
    return jso_to_string_origin(v);
}

int RelayTest::error_code(const std::string &answer)
{
    JsoPtr a(jso_from_string(answer.c_str()));
    int64_t v = 0;
    // A value that no expectation uses, so a missing code cannot be mistaken for success, which is
    // 0.
    if (!a || jso_obj_get_int(a.get(), "error_code", &v) != 0)
        return 12345;
    return (int)v;
}

void RelayTest::start_module(const std::string &host, int port)
{
    RelayServerCfg cfg{};
    std::snprintf(cfg.relay_host, sizeof cfg.relay_host, "%s", host.c_str());
    std::snprintf(cfg.relay_port, sizeof cfg.relay_port, "%d", port);
    cfg.use_https = 1;
    // Stored before the start, because relay_start() takes the balancer's address from here for
    // its first cookie request.
    ASSERT_EQ(ds_write(RELAY_SERVER_PATH, &cfg, sizeof cfg), (int)sizeof cfg);
    ASSERT_EQ(relay_start(), 0);
}

void RelayTest::send_cloud_notice(const char *service_url, const char *device_token, uint32_t kind,
                                  const char *service_token)
{
    CloudNotifyMsg m{};
    m.kind = kind;
    std::snprintf(m.service_id, sizeof m.service_id, "%s", service_token);
    std::snprintf(m.token, sizeof m.token, "%s", device_token);
    std::snprintf(m.service_url, sizeof m.service_url, "%s", service_url);
    uint8_t buf[CLOUD_CLIENT_OUT_LEN];
    ASSERT_EQ(cloud_notify_msg_pack(&m, buf, sizeof buf), 0);
    // Handed straight to the module's handler and not over the bus, so the notice is in effect on
    // return without turning the loop.
    ASSERT_EQ(relay_cloud_client_msg_handle(CLOUD_CLIENT_OUT_MSG, buf, sizeof buf), 0);
}

bool RelayTest::run_until(const std::function<bool()> &done, int timeout_ms)
{
    return loop_run_until(done, timeout_ms);
}

void RelayTest::run_for(int ms)
{
    loop_run_for(ms);
}

// Counts lines, not matches: a line holding the text twice adds one.
int RelayTest::count_logs(const std::string &part)
{
    int n = 0;
    for (const LogLine &l : g_logs)
        if (l.text.find(part) != std::string::npos)
            n++;
    return n;
}

int RelayTest::in_use_sessions()
{
    int n = 0;
    RelaySession *t = relay_session_table();
    for (int i = 0; i < RELAY_MAX_SESSIONS; i++)
        n += t[i].in_use ? 1 : 0;
    return n;
}
