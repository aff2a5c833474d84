// Managed outgoing connections.
//
// One recursive mutex (Manager::lock) guards the list and every record. The
// name answers, the check ticks and the socket events run on the event loop
// and hold it for their whole run, callbacks included. It is let go around
// every call into the event loop's registration functions and into the name
// resolver, which have locks of their own.
//
// A record is only ever reached through the list: each handler looks its
// record up again under the lock, so an answer, tick or event that arrives
// after the record was closed or freed finds nothing to act on.
#include "core/conn/tcp_connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/dns_query.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"
#include "platform/utils.h"

namespace {

constexpr int kLogLevel = 4;
constexpr int kSendTries = 100;
constexpr int kRecvTries = 30;
constexpr socklen_t kTcpInfoAsked = 104;

struct Manager {
    std::recursive_mutex lock;
    list_head list;
    bool initialised = false;
    Manager() { list_init(&list); }
};

Manager &mgr()
{
    static Manager *m = new Manager;
    return *m;
}

double now_s() { return (double)orva_get_us() / 1e6; }

#define CONN_LOG(func, fmt, ...) \
    msg_push_log(kLogLevel, func, __LINE__, "[ztssl][%.3f]" fmt, now_s() __VA_OPT__(, ) __VA_ARGS__)

// Runs `f` with the manager's lock let go once; the caller holds it.
template <class F>
auto unlocked(F &&f)
{
    Manager &m = mgr();
    m.lock.unlock();
    auto r = f();
    m.lock.lock();
    return r;
}

tcp_connection *find(const void *p)
{
    list_for_each_entry(c, &mgr().list, tcp_connection, link)
        if (c == p)
            return c;
    return nullptr;
}

tcp_connection *find_by_socket(int fd)
{
    list_for_each_entry(c, &mgr().list, tcp_connection, link)
        if (c->socket == fd)
            return c;
    return nullptr;
}

bool is_tls(const tcp_connection *c) { return c->tls != 0; }

void sleep_1ms() { usleep(1000); }

// Lock held. The watch goes before its descriptor is closed or handed over,
// so a later socket that gets the same number can be watched by its owner
// and is never unwatched on our behalf.
void drop_watch(tcp_connection *c)
{
    if (c->socket_watch < 0)
        return;
    int fd = c->watched_fd;
    c->socket_watch = -1;
    c->watched_fd = -1;
    unlocked([fd] { return inet_del_socket(fd); });
}

void drop_timer(tcp_connection *c)
{
    if (c->check_timer < 0)
        return;
    int id = c->check_timer;
    c->check_timer = -1;
    unlocked([id] { return inet_del_timer(id); });
}

void tcp_connect_timeout_handle(void *arg);

// Lock held. The old timer goes only once the new one is in place, so a
// refused registration leaves the connection watched at the old pace.
void replace_timer(tcp_connection *c, uint64_t ms)
{
    int id = unlocked([c, ms] { return inet_add_high_precision_timer(tcp_connect_timeout_handle, c, ms, -1); });
    if (id < 0)
        return;
    int old = c->check_timer;
    c->check_timer = id;
    if (old >= 0)
        unlocked([old] { return inet_del_timer(old); });
}

// Lock held. The context closes its socket when it goes; the socket is then
// no longer ours to close or watch.
void release_tls(tcp_connection *c)
{
    if (!c->tls_ctx)
        return;
    if (c->socket >= 0 && ztssl_get_fd(c->tls_ctx) == c->socket) {
        drop_watch(c);
        c->socket = -1;
    }
    ztssl_client_free(c->tls_ctx);
    c->tls_ctx = nullptr;
    c->session = nullptr;
}

// Lock held. The record may be gone when this returns.
void report_failed(tcp_connection *c)
{
    if (!c->on_failed)
        return;
    dns_response_update(c->host, c->addr_text);
    c->on_failed(c);
}

// A failure found by a tick or a socket event. The watch and the timer stay
// until the owner closes or frees the connection. The record may be gone
// when this returns.
void fail_connection(tcp_connection *c, int type, const char *func, bool release)
{
    c->error_type = type;
    CONN_LOG(func, "connect with server: %s --> %s:%d failed, connect status: %d, error_type: %d.", c->host,
             c->addr_text, (int)c->port, (int)c->state, type);
    if (release)
        release_tls(c);
    c->state = TCP_CONN_FAILED;
    report_failed(c);
}

// The record may be gone when this returns.
void tls_connected(tcp_connection *c, const char *func)
{
    CONN_LOG(func, "ip:%s ssl connecting --> ssl connected.", c->addr_text);
    c->state = TCP_CONN_SSL_CONNECTED;
    replace_timer(c, TCP_CONN_TICK_CONNECTED_MS);
    if (c->on_connected)
        c->on_connected(c);
}

// One handshake step: completed, or refused for the server's certificate
// (the record may be gone after either), or still under way.
void tls_step(tcp_connection *c, const char *func)
{
    if (ztssl_connectSSL(c->session) == 1) {
        tls_connected(c, func);
        return;
    }
    // Said at once: the peer would only drop the connection after our alert,
    // which reads as a broken connection on the next tick.
    if (ztssl_cert_refused(c->session))
        fail_connection(c, TCP_CONN_ERR_SSL_CERT, func, true);
}

// The TCP connection is up: make the TLS client and take the first step.
void tls_start(tcp_connection *c, const char *func)
{
    bool check = strcmp(c->ca_path, SSL_CERT_NO_CHECK_SERVER) != 0;
    std::string ca;
    if (check)
        ca = c->ca_path[0] == '/' ? orva_path(c->ca_path) : std::string(c->ca_path);
    c->tls_ctx = ztssl_client_init(check ? ca.c_str() : nullptr, check ? 1 : 0, c->tolerate_cert_time ? 1 : 0);
    if (c->tls_ctx && ztssl_set_hostname(c->tls_ctx, c->host) == 0)
        c->session = ztssl_client_setup(c->tls_ctx, c->socket);
    if (!c->session) {
        fail_connection(c, TCP_CONN_ERR_SSL_INIT, func, true);
        return;
    }
    CONN_LOG(func, "ip:%s tcp connected --> ssl connecting.", c->addr_text);
    c->state = TCP_CONN_SSL_CONNECTING;
    tls_step(c, func);
}

// A plain connection, or a TLS one after its handshake: has the peer gone?
void closed_socket_check(tcp_connection *c, int st, const char *func)
{
    if (st == TCP_CLOSE_WAIT) {
        if (--c->close_wait_budget < 0)
            fail_connection(c, TCP_CONN_ERR_CLOSED, func, true);
    } else if (st == TCP_CLOSE || st == TCP_LISTEN) {
        fail_connection(c, TCP_CONN_ERR_CLOSED, func, true);
    }
}

void tcp_connect_timeout_handle(void *arg)
{
    static const char *const kFunc = "tcp_connect_timeout_handle";
    std::lock_guard<std::recursive_mutex> g(mgr().lock);
    tcp_connection *c = find(arg);
    if (!c)
        return;
    int st = sock_get_tcp_state(c->socket);
    switch (c->state) {
    case TCP_CONN_TCP_CONNECTING:
        if (st == TCP_ESTABLISHED || st == TCP_SYN_RECV) {
            CONN_LOG(kFunc, "ip:%s tcp connecting --> tcp connected.", c->addr_text);
            c->state = TCP_CONN_TCP_CONNECTED;
            if (is_tls(c)) {
                tls_start(c, kFunc);
                return;
            }
            replace_timer(c, TCP_CONN_TICK_CONNECTED_MS);
            if (c->on_connected)
                c->on_connected(c);
            // The owner may have closed or restarted it meanwhile.
            if (c->state == TCP_CONN_TCP_CONNECTED)
                closed_socket_check(c, sock_get_tcp_state(c->socket), kFunc);
        } else if (st == TCP_SYN_SENT) {
            c->tcp_timeout_left -= TCP_CONN_TICK_CONNECTING_MS;
            if (c->tcp_timeout_left <= 0)
                fail_connection(c, TCP_CONN_ERR_TCP_TIMEOUT, kFunc, true);
        } else {
            CONN_LOG(kFunc, "ip:%s tcp connecting error, sock status: %d.", c->addr_text, st);
            fail_connection(c, TCP_CONN_ERR_CLOSED, kFunc, true);
        }
        break;
    case TCP_CONN_TCP_CONNECTED:
        if (is_tls(c))
            tls_start(c, kFunc);
        else
            closed_socket_check(c, st, kFunc);
        break;
    case TCP_CONN_SSL_CONNECTING:
        c->tls_timeout_left -= TCP_CONN_TICK_CONNECTING_MS;
        if (c->tls_timeout_left <= 0)
            fail_connection(c, TCP_CONN_ERR_SSL_TIMEOUT, kFunc, true);
        else if (st != TCP_ESTABLISHED)
            fail_connection(c, TCP_CONN_ERR_SSL_BROKEN, kFunc, true);
        else
            tls_step(c, kFunc);
        break;
    case TCP_CONN_SSL_CONNECTED:
        closed_socket_check(c, st, kFunc);
        break;
    default:
        break;
    }
}

void tcp_recv_handle(int fd, void *)
{
    static const char *const kFunc = "tcp_recv_handle";
    std::lock_guard<std::recursive_mutex> g(mgr().lock);
    tcp_connection *c = find_by_socket(fd);
    if (!c)
        return;
    int st = sock_get_tcp_state(fd);
    if (st == TCP_CLOSE || st == TCP_LISTEN) {
        // A peer that drops the connection during the handshake (as one
        // does after the client refused its certificate) is a TLS failure,
        // as the check tick reports it.
        int type = c->state == TCP_CONN_SSL_CONNECTING ? TCP_CONN_ERR_SSL_BROKEN : TCP_CONN_ERR_CLOSED;
        fail_connection(c, type, kFunc, false);
        return;
    }
    if (c->state == TCP_CONN_SSL_CONNECTING) {
        tls_step(c, kFunc);
        return;
    }
    bool usable = is_tls(c) ? c->state == TCP_CONN_SSL_CONNECTED : c->state == TCP_CONN_TCP_CONNECTED;
    if (usable && c->on_readable) {
        c->close_wait_budget = 1;
        c->on_readable(c);
    }
}

// Lock held. Steps 2 to 5 of a connect after the name was resolved. The
// record may be gone when this returns.
void tcp_connect(tcp_connection *c)
{
    static const char *const kFunc = "tcp_connect";
    int type = 0;
    int fd = -1;
    if (c->addr == 0) {
        type = TCP_CONN_ERR_ADDR_ZERO;
    } else if ((fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0) {
        type = TCP_CONN_ERR_SOCKET;
    } else if (sock_non_block(fd) != 0) {
        close(fd);
        fd = -1;
        type = TCP_CONN_ERR_SOCKET;
    }
    if (fd >= 0) {
        c->socket = fd;
        int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
            type = TCP_CONN_ERR_SOCKOPT;
    }
    if (!type) {
        int id = unlocked([fd] { return inet_add_socket(fd, tcp_recv_handle, nullptr, 0); });
        if (id < 0) {
            type = TCP_CONN_ERR_WATCH;
        } else {
            c->socket_watch = id;
            c->watched_fd = fd;
        }
    }
    if (!type) {
        int id = unlocked([c] {
            return inet_add_high_precision_timer(tcp_connect_timeout_handle, c, TCP_CONN_TICK_CONNECTING_MS, -1);
        });
        if (id < 0)
            type = TCP_CONN_ERR_TIMER;
        else
            c->check_timer = id;
    }
    if (!type) {
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = c->addr;
        sa.sin_port = htons((uint16_t)c->port);
        if (connect(fd, (struct sockaddr *)&sa, sizeof sa) == 0 || errno == EINPROGRESS) {
            c->state = TCP_CONN_TCP_CONNECTING;
            return;
        }
        type = TCP_CONN_ERR_CONNECT;
    }

    c->error_type = type;
    if (type != TCP_CONN_ERR_ADDR_ZERO && type != TCP_CONN_ERR_SOCKET) {
        CONN_LOG(kFunc, "TCP connect with server: %s --> %s:%d fail, connect status: %d, error_type: %d.", c->host,
                 c->addr_text, (int)c->port, (int)c->state, type);
        drop_watch(c);
        if (c->socket >= 0) {
            close(c->socket);
            c->socket = -1;
        }
        drop_timer(c);
    }
    c->state = TCP_CONN_FAILED;
    report_failed(c);
}

void dns_query_success_handle(uint32_t addr, void *user)
{
    static const char *const kFunc = "dns_query_success_handle";
    std::lock_guard<std::recursive_mutex> g(mgr().lock);
    tcp_connection *c = find(user);
    if (!c || c->state != TCP_CONN_DNS_QUERY)
        return;
    c->addr = addr;
    char text[INET_ADDRSTRLEN] = "";
    struct in_addr a = {.s_addr = addr};
    inet_ntop(AF_INET, &a, text, sizeof text);
    // Address 0 is no answer worth keeping for later restarts.
    if (!c->addr_text[0] && addr != 0)
        snprintf(c->addr_text, sizeof c->addr_text, "%s", text);
    CONN_LOG(kFunc, "DNS %s --> %s", c->host, text);
    tcp_connect(c);
}

void dns_query_fail_handle(void *user, int error_type)
{
    static const char *const kFunc = "dns_query_fail_handle";
    std::lock_guard<std::recursive_mutex> g(mgr().lock);
    tcp_connection *c = find(user);
    if (!c || c->state != TCP_CONN_DNS_QUERY)
        return;
    c->state = TCP_CONN_FAILED;
    c->error_type = error_type;
    CONN_LOG(kFunc, "domain: %s DNS failed, error_type: %d.", c->host, error_type);
    if (c->on_failed)
        c->on_failed(c);
}

bool copy_text(char *dst, size_t size, const char *src)
{
    size_t n = strlen(src);
    if (n >= size)
        return false;
    memcpy(dst, src, n + 1);
    return true;
}

void unlink_and_free(tcp_connection *c)
{
    {
        std::lock_guard<std::recursive_mutex> g(mgr().lock);
        list_del(&c->link);
    }
    free(c);
}

} // namespace

int ztssl_conn_module_init(void)
{
    Manager &m = mgr();
    std::lock_guard<std::recursive_mutex> g(m.lock);
    m.initialised = true;
    return 0;
}

tcp_connection *tcp_connection_new(const char *host, uint32_t port, uint32_t tls, const char *ca,
                                   tcp_connection_cb on_connected, tcp_connection_cb on_readable,
                                   tcp_connection_cb on_failed, void *user)
{
    if (!host || !on_connected || !on_failed || (tls == 1 && !ca))
        return nullptr;
    auto *c = static_cast<tcp_connection *>(calloc(1, sizeof(tcp_connection)));
    if (!c) {
        msg_push_log(kLogLevel, "tcp_connection_new", __LINE__, "memory deficiency when %s", "tcp_connection_new");
        return nullptr;
    }
    // A name or path cut short would reach another server or trust other
    // certificates than the owner asked for.
    if (!copy_text(c->host, sizeof c->host, host) ||
        (tls == 1 && !copy_text(c->ca_path, sizeof c->ca_path, ca))) {
        free(c);
        return nullptr;
    }
    c->tls = tls == 1 ? 1 : 0;
    c->port = port;
    c->socket = -1;
    c->socket_watch = -1;
    c->watched_fd = -1;
    c->check_timer = -1;
    c->state = TCP_CONN_IDLE;
    c->close_wait_budget = 1;
    c->on_connected = on_connected;
    c->on_readable = on_readable;
    c->on_failed = on_failed;
    c->user = user;
    std::lock_guard<std::recursive_mutex> g(mgr().lock);
    list_add_tail(&c->link, &mgr().list);
    return c;
}

int tcp_connection_set_callbacks(tcp_connection *c, tcp_connection_cb on_connected, tcp_connection_cb on_readable,
                                 tcp_connection_cb on_failed, void *user)
{
    if (!c)
        return -1;
    std::lock_guard<std::recursive_mutex> g(mgr().lock);
    c->on_connected = on_connected;
    c->on_readable = on_readable;
    c->on_failed = on_failed;
    c->user = user;
    return 0;
}

int ztssl_conn_tolerate_cert_time(tcp_connection *c)
{
    if (!c)
        return -1;
    std::lock_guard<std::recursive_mutex> g(mgr().lock);
    c->tolerate_cert_time = 1;
    return 0;
}

int tcp_connection_start(tcp_connection *c)
{
    if (!c)
        return -1;
    ztssl_conn_close(c);
    std::lock_guard<std::recursive_mutex> g(mgr().lock);
    c->tcp_timeout_left = TCP_CONN_TIMEOUT_MS;
    c->tls_timeout_left = TCP_CONN_TIMEOUT_MS;
    c->state = TCP_CONN_DNS_QUERY;
    c->close_wait_budget = 1;
    std::string name;
    if (!c->addr_text[0]) {
        CONN_LOG("tcp_connection_start", "domain:%s idle --> dns query.\n", c->host);
        name = c->host;
        c->query_by_addr = 0;
    } else {
        // A restart goes back to the address of the first resolution.
        name = c->addr_text;
        c->query_by_addr = 1;
    }
    return unlocked([&name, c] { return dns_query_start(name.c_str(), dns_query_success_handle, dns_query_fail_handle, c); });
}

int ztssl_conn_send(tcp_connection *c, const void *buf, int len)
{
    if (!c || !buf || len < 0)
        return -1;
    if (is_tls(c)) {
        if (!c->session)
            return -1;
        return ztssl_write_all(c->session, buf, len, kSendTries);
    }
    int fd = c->socket;
    if (fd < 0)
        return -1;
    int ret = -1;
    for (int i = 0; i < kSendTries; i++) {
        ret = (int)send(fd, buf, (size_t)len, MSG_NOSIGNAL);
        if (ret > 0)
            return ret;
        if (i + 1 < kSendTries)
            sleep_1ms();
    }
    return ret;
}

int ztssl_conn_recv(tcp_connection *c, void *buf, int len)
{
    if (!c || !buf || len <= 0)
        return -1;
    std::lock_guard<std::recursive_mutex> g(mgr().lock);
    if (is_tls(c)) {
        if (!c->session)
            return -1;
        return ztssl_read_retry(c->session, buf, len, kRecvTries);
    }
    if (c->socket < 0)
        return -1;
    int ret = -1;
    for (int i = 0; i < kRecvTries; i++) {
        ret = (int)recv(c->socket, buf, (size_t)len, 0);
        if (ret > 0)
            return ret;
        if (i + 1 < kRecvTries)
            sleep_1ms();
    }
    return ret;
}

int ztssl_conn_recv_once(tcp_connection *c, void *buf, int len)
{
    if (!c || !buf || len <= 0)
        return -1;
    if (is_tls(c)) {
        if (!c->tls_ctx || !c->session)
            return -1;
        return ztssl_read(c->tls_ctx, buf, (size_t)len);
    }
    if (c->socket < 0)
        return -1;
    return (int)recv(c->socket, buf, (size_t)len, 0);
}

int ztssl_conn_close(tcp_connection *c)
{
    if (!c)
        return -1;
    Manager &m = mgr();
    std::lock_guard<std::recursive_mutex> g(m.lock);
    // Only a pending query is stopped, and under the name it was started
    // with: the resolver cancels by name, so stopping it otherwise would
    // cancel another connection's query for the same server.
    if (c->state == TCP_CONN_DNS_QUERY) {
        std::string name = c->query_by_addr ? c->addr_text : c->host;
        unlocked([&name] { return dns_query_stop(name.c_str()); });
    }
    drop_watch(c);
    release_tls(c);
    if (c->socket >= 0) {
        close(c->socket);
        c->socket = -1;
    }
    drop_timer(c);
    c->addr = 0;
    c->tcp_timeout_left = 0;
    c->tls_timeout_left = 0;
    c->state = TCP_CONN_IDLE;
    return 0;
}

int ztssl_conn_free(tcp_connection *c)
{
    if (!c)
        return -1;
    ztssl_conn_close(c);
    dns_query_free(c->host);
    unlink_and_free(c);
    return 0;
}

int ztssl_conn_release(tcp_connection *c)
{
    if (!c)
        return -1;
    ztssl_conn_close(c);
    unlink_and_free(c);
    return 0;
}

int ztssl_conn_detach_free(tcp_connection *c)
{
    if (!c)
        return -1;
    {
        std::lock_guard<std::recursive_mutex> g(mgr().lock);
        c->socket = -1;
        c->session = nullptr;
        c->user = nullptr;
    }
    return ztssl_conn_free(c);
}

int sock_get_tcp_state(int fd)
{
    if (fd < 0)
        return -1;
    unsigned char info[kTcpInfoAsked] = {};
    socklen_t len = kTcpInfoAsked;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &len) != 0 || len < 1)
        return -1;
    return info[0];
}
