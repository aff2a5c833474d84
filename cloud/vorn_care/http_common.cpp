// The event client's HTTP layer (see http_common.h).
#include "cloud/vorn_care/http_common.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "cloud/vorn_care/cloud_token.h"
#include "core/conn/tcp_connection.h"
#include "platform/dns_query.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"

// Opens TLS connections to the event service, sends data over them and checks the replies.
// http_connect_server obtains a TCP socket from tcp_connect_server, which uses an IPv4 literal
// directly or goes through a small address cache and the resolver, and then runs the handshake on
// it. The resulting context is passed to the send functions and ends in http_close.
// http_resp_header_check works on reply text the caller has already received. The dump functions
// mask token values before logging a message.
#define VC_SRC "http/http_common"

namespace {

constexpr int kMaxAddrs = 16;

// One resolved name. Host and port text together form the key, and the addresses are kept in
// network byte order, ready for connect.
struct AddrEntry {
    char host[129];
    char port[16];
    uint32_t addrs[kMaxAddrs];
    int count;              // 0: empty entry
    uint32_t stored;        // uptime (s)
};

AddrEntry g_cache[VC_ADDR_CACHE_SIZE];
int g_lookups = 0;

// The unsigned difference gives the age in seconds; an entry whose age equals
// VC_ADDR_CACHE_FRESH_S is already too old.
bool fresh(const AddrEntry &e, uint32_t now) { return e.count > 0 && now - e.stored < VC_ADDR_CACHE_FRESH_S; }

AddrEntry *cache_find(const char *host, const char *port, uint32_t now)
{
    for (AddrEntry &e : g_cache)
        if (fresh(e, now) && std::strcmp(e.host, host) == 0 && std::strcmp(e.port, port) == 0)
            return &e;
    return nullptr;
}

// Prefers an empty entry, then one that is too old. When all are in use and fresh, the last entry
// is overwritten and the others keep their places.
AddrEntry *cache_slot(uint32_t now)
{
    for (AddrEntry &e : g_cache)
        if (e.count == 0)
            return &e;
    for (AddrEntry &e : g_cache)
        if (now - e.stored >= VC_ADDR_CACHE_FRESH_S)
            return &e;
    return &g_cache[VC_ADDR_CACHE_SIZE - 1];
}

// Ignores age, so an entry that became too old during the connection attempts is removed as well.
void cache_drop(const char *host, const char *port)
{
    for (AddrEntry &e : g_cache)
        if (e.count > 0 && std::strcmp(e.host, host) == 0 && std::strcmp(e.port, port) == 0)
            std::memset(&e, 0, sizeof e);
}

// An IPv4 literal whose first octet is 1 to 239 is connected to directly.
bool direct_literal(const char *host, uint32_t *addr_be)
{
    in_addr a{};
    if (inet_pton(AF_INET, host, &a) != 1)
        return false;
    // In host byte order the first octet is the top 8 bits. Literals starting with 0 or with 240
    // and above are refused here and take the resolver path in tcp_connect_server.
    uint32_t first = ntohl(a.s_addr) >> 24;
    if (first < 1 || first > 239)
        return false;
    *addr_be = a.s_addr;
    return true;
}

void copy_text(char *out, size_t size, const char *in)
{
    size_t n = strnlen(in, size - 1);
    std::memcpy(out, in, n);
    out[n] = '\0';
}

// Case-sensitive search bounded by `len`.
const char *find(const char *text, size_t len, const char *what)
{
    size_t w = std::strlen(what);
    if (w > len)
        return nullptr;
    for (size_t i = 0; i + w <= len; i++)
        if (std::memcmp(text + i, what, w) == 0)
            return text + i;
    return nullptr;
}

} // namespace

// Returns 0 once connected, -1 if connect fails at once, -2 on timeout, -3 for an error reported
// by the socket and -4 if the wait itself fails. The socket is left non-blocking in each case, and
// closing it after a failure is up to the caller.
extern "C" int connect_non_block(int sock, uint32_t addr_be, int port)
{
    int flags = fcntl(sock, F_GETFL, 0);
    fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr_be;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(sock, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
        return 0;
    // On a non-blocking socket EINPROGRESS is the normal answer: the connection is still being set
    // up and poll below waits for it.
    if (errno != EINPROGRESS) {
        VC_LOG(CLOUD_LOG_ERROR, "sockfd is wrong!!socket: %d, errno: %d.", sock, errno);
        return -1;
    }
    pollfd p{sock, POLLIN | POLLOUT, 0};
    int n;
    do {
        // A signal restarts the wait with the full timeout, so interruptions can stretch the
        // total.
        n = poll(&p, 1, VC_CONNECT_TIMEOUT_MS);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
        VC_LOG(CLOUD_LOG_ERROR, "NonBlock, select timeout.");
        errno = ETIMEDOUT;
        return -2;
    }
    // POLLERR and POLLHUP are let through, because a refused connection shows up that way and
    // SO_ERROR below gives the actual cause.
    if (n < 0 || !(p.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP))) {
        VC_LOG(CLOUD_LOG_ERROR, "select error: sockfd not set.");
        return -4;
    }
    int err = 0;
    socklen_t l = sizeof err;
    // A ready socket does not yet mean a connected one; the outcome of the connect is held in
    // SO_ERROR.
    int r = getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &l);
    if (r != 0 || err != 0) {
        VC_LOG(CLOUD_LOG_ERROR, "sockfd error, getsockopt: %d, error: %d.", r, err);
        errno = r != 0 ? errno : err;
        return -3;
    }
    return 0;
}

// Writes sock_out on success and leaves it alone otherwise. For a literal the code of
// connect_non_block is passed on. For a name, both a failed lookup and a list of addresses that
// all fail give VC_ERR_RESOLVE.
extern "C" int tcp_connect_server(const char *host, int port, int *sock_out)
{
    char port_text[16];
    std::snprintf(port_text, sizeof port_text, "%d", port);
    if (!host || !sock_out) {
        VC_LOG(CLOUD_LOG_ERROR, "cannot resolve %s:%s.", host ? host : "(null)", port_text);
        return VC_ERR_RESOLVE;
    }
    uint32_t lit = 0;
    if (direct_literal(host, &lit)) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return VC_ERR_MISSING;
        int r = connect_non_block(s, lit, port);
        if (r != 0) {
            close(s);
            return r;
        }
        *sock_out = s;
        return 0;
    }
    uint32_t now = get_sys_uptime();
    AddrEntry *e = cache_find(host, port_text, now);
    if (!e) {
        uint32_t addrs[kMaxAddrs];
        g_lookups++;
        int n = dns_resolve_blocking(host, addrs, kMaxAddrs);
        if (n <= 0) {
            VC_LOG(CLOUD_LOG_ERROR, "Fail to getaddrinfo of %s : error[%d], msg[%s]", host, -n,
                   n == -DNS_ERR_BAD_NAME ? "bad name" : "name not known");
            VC_LOG(CLOUD_LOG_ERROR, "cannot resolve %s:%s.", host, port_text);
            return VC_ERR_RESOLVE;
        }
        // The addresses are stored before one of them has been tried; if none connects, the entry
        // is dropped again below.
        e = cache_slot(now);
        std::memset(e, 0, sizeof *e);
        copy_text(e->host, sizeof e->host, host);
        copy_text(e->port, sizeof e->port, port_text);
        std::memcpy(e->addrs, addrs, sizeof(uint32_t) * static_cast<size_t>(n));
        e->count = n;
        e->stored = now;
    }
    // Addresses are tried in the order the resolver gave them, and the first that connects wins.
    // Each failed attempt may take the whole connect timeout, so a long list can block for a
    // multiple of it.
    for (int i = 0; i < e->count; i++) {
        char text[INET_ADDRSTRLEN] = {};
        in_addr a{e->addrs[i]};
        inet_ntop(AF_INET, &a, text, sizeof text);
        VC_LOG(CLOUD_LOG_TRACE, "connecting to %s:%s -- %s.\n", host, port_text, text);
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            continue;
        if (connect_non_block(s, e->addrs[i], port) == 0) {
            *sock_out = s;
            return 0;
        }
        close(s);
        VC_PLOG(2, "[VornCare]connecting to %s:%s -- %s failed.\n", host, port_text, text);
    }
    // Dropping the entry makes the next call resolve the name again instead of repeating addresses
    // that just failed. This call does not retry.
    cache_drop(host, port_text);
    return VC_ERR_RESOLVE;
}

// Returns a context with a finished handshake, to be released with http_close, or null with the
// reason in err. A non-empty direct replaces host for the TCP connection alone; the TLS name is
// still taken from host.
extern "C" ztssl_client_ctx *http_connect_server(const char *host, int port, const char *direct, int *err)
{
    int dummy = 0;
    // Lets the rest write the code without testing whether the caller wanted it.
    if (!err)
        err = &dummy;
    if (!host || !host[0]) {
        *err = VC_ERR_ARG;
        return nullptr;
    }
    int sock = -1;
    int r;
    if (direct && direct[0]) {
        r = tcp_connect_server(direct, port, &sock);
        if (r != 0) {
            VC_LOG(CLOUD_LOG_ERROR, "Fail to tcp connect to server with ip_direct.");
            *err = r;
            return nullptr;
        }
    } else {
        r = tcp_connect_server(host, port, &sock);
        if (r != 0) {
            VC_LOG(CLOUD_LOG_ERROR, "Fail to tcp connect to server.");
            *err = r;
            return nullptr;
        }
    }
    VC_LOG(CLOUD_LOG_TRACE, "tcp_connect_server %s:%d done.", host, port);
    std::string ca = orva_path(VORN_CARE_CA_PATH);
    ztssl_client_ctx *ctx = ztssl_client_init(ca.c_str(), 1, 0);
    if (!ctx) {
        VC_LOG(CLOUD_LOG_ERROR, "Fail to init ssl ctx.");
        // No context exists to take over the socket, so it must be closed here.
        close(sock);
        *err = VC_ERR_TLS_SETUP;
        return nullptr;
    }
    mbedtls_ssl_context *ssl = nullptr;
    // The order matters: the name is set before the setup, and a failure there skips the setup,
    // leaving the socket with this function.
    if (ztssl_set_hostname(ctx, host) != 0 || !(ssl = ztssl_client_setup(ctx, sock))) {
        VC_LOG(CLOUD_LOG_ERROR, "Fail to init ssl.");
        // The context owns the socket once set up; before that it is ours.
        if (ztssl_get_fd(ctx) != sock)
            close(sock);
        ztssl_client_free(ctx);
        *err = VC_ERR_TLS_SETUP;
        return nullptr;
    }
    ztssl_pre_connect_hook();
    ztssl_check_domain_hook(ssl, host);
    int status = ztssl_connectSSL(ssl);
    // The socket is non-blocking, so one call may not finish the handshake. Counting the call
    // above, at most VC_HANDSHAKE_STEPS calls are made with a pause between them. A status other
    // than 1 leads to another try, so a handshake that fails early still uses up all the steps.
    for (int i = 1; status != 1 && i < VC_HANDSHAKE_STEPS; i++) {
        usleep(VC_HANDSHAKE_STEP_MS * 1000);
        status = ztssl_connectSSL(ssl);
    }
    if (status != 1) {
        VC_LOG(CLOUD_LOG_ERROR, "ssl connect failed, try times: %d, status: %d.", VC_HANDSHAKE_STEPS, status);
        // After a successful setup the context owns the socket, so freeing the context is enough.
        ztssl_client_free(ctx);
        *err = VC_ERR_TLS_HANDSHAKE;
        return nullptr;
    }
    *err = 0;
    return ctx;
}

extern "C" void http_close(ztssl_client_ctx *ctx)
{
    if (ctx)
        ztssl_client_free(ctx);
}

// A null context, or one without a socket, counts as not connected.
extern "C" int http_conn_check(ztssl_client_ctx *ctx)
{
    int fd = ctx ? ztssl_get_fd(ctx) : -1;
    if (fd < 0)
        return 0;
    return sock_get_tcp_state(fd) == 1 ? 1 : 0;
}

// Returns the number of bytes written, which may be less than len or even 0 when the socket cannot
// take more. With 1000 bytes to send and room for 600 it returns 600, and the caller goes on from
// there later. An error gives -1 even if some bytes went out before it.
extern "C" int http_send_data(ztssl_client_ctx *ctx, const void *data, int len)
{
    if (!ctx || !data || len < 1) {
        VC_LOG(CLOUD_LOG_ERROR, "invalid input params.");
        return -1;
    }
    const uint8_t *p = static_cast<const uint8_t *>(data);
    int done = 0;
    while (done < len) {
        int r = ztssl_write(ctx, p + done, static_cast<size_t>(len - done));
        // MBEDTLS_ERR_SSL_WANT_WRITE is negative, so it must be tested before the general error
        // check, which would otherwise treat a full socket as a failure.
        if (r == MBEDTLS_ERR_SSL_WANT_WRITE)
            break;
        if (r < 1) {
            VC_LOG(CLOUD_LOG_ERROR, "ssl write error(%d).", ztssl_get_err(ctx, r));
            return -1;
        }
        done += r;
    }
    return done;
}

// Keeps trying for up to VC_SEND_BLOCK_TRIES writes with 1 ms after each incomplete one. It
// returns len when all is written, a smaller count when the tries run out, and the value of
// ztssl_get_err on an error, so callers must compare the result with len.
extern "C" int http_send_data_block(ztssl_client_ctx *ctx, const void *data, int len)
{
    if (!ctx || !data || len < 1) {
        VC_LOG(CLOUD_LOG_ERROR, "invalid input params.");
        return -1;
    }
    const uint8_t *p = static_cast<const uint8_t *>(data);
    int done = 0;
    for (int i = 0; i < VC_SEND_BLOCK_TRIES; i++) {
        int r = ztssl_write(ctx, p + done, static_cast<size_t>(len - done));
        if (r < 0 && r != MBEDTLS_ERR_SSL_WANT_WRITE)
            return ztssl_get_err(ctx, r);
        // A partial write uses up a try just as a full socket does.
        if (r > 0)
            done += r;
        if (done >= len)
            return len;
        usleep(1000);
    }
    return done;
}

extern "C" int http_mask_secrets(const char *in, char *out, size_t size)
{
    if (!in || !out || size == 0)
        return -1;
    std::string s(in);
    // Skips the separators after the key and replaces the text up to the next stop character.
    // "X-token: abc" becomes "X-token: ***", and a quoted deviceToken value of abc becomes ***
    // with its quotes kept.
    auto mask_after = [&s](const std::string &key, const char *stop) {
        size_t pos = 0;
        while ((pos = s.find(key, pos)) != std::string::npos) {
            size_t v = pos + key.size();
            while (v < s.size() && (s[v] == ' ' || s[v] == '\t' || s[v] == ':' || s[v] == '"'))
                v++;
            size_t end = s.find_first_of(stop, v);
            // A value without a stop character reaches to the end of the text and is masked whole.
            if (end == std::string::npos)
                end = s.size();
            s.replace(v, end - v, "***");
            // Going on behind the three stars makes the search move forward past each value, so
            // the loop ends.
            pos = v + 3;
        }
    };
    mask_after("X-token", "\r\n");
    mask_after("\"deviceToken\"", "\"");
    // Masking is done on the full text before it is cut to the output size, so the cut cannot
    // separate a key from its value beforehand.
    copy_text(out, size, s.c_str());
    return 0;
}

namespace {

std::string masked(const char *text)
{
    std::string out(std::strlen(text) + 64, '\0');
    // Each masked value shrinks to "***" or grows by at most 3 characters
    // (an empty value); 64 covers the few tokens a message holds.
    http_mask_secrets(text, out.data(), out.size());
    // The buffer was filled with zeros beyond the text; this trims it to the masked length.
    out.resize(std::strlen(out.c_str()));
    return out;
}

} // namespace

extern "C" void http_dump_send_msg(const char *first, const char *second)
{
    // The threshold is tested first, so the copying and masking are skipped when the line would
    // not be printed.
    if (vorn_care_logger()->threshold > CLOUD_LOG_TRACE || !first)
        return;
    std::string a = masked(first);
    if (second) {
        std::string b = masked(second);
        VC_LOG(CLOUD_LOG_TRACE,
               "\n**************************************************\nhttp msg to be sent out is:\n%s%s\n"
               "**************************************************\n",
               a.c_str(), b.c_str());
    } else {
        VC_LOG(CLOUD_LOG_TRACE,
               "\n**************************************************\nhttp msg to be sent out is:\n%s\n"
               "**************************************************\n",
               a.c_str());
    }
}

extern "C" void http_dump_recv_msg(const char *text)
{
    if (vorn_care_logger()->threshold > CLOUD_LOG_TRACE || !text)
        return;
    std::string a = masked(text);
    VC_LOG(CLOUD_LOG_TRACE,
           "\n**************************************************\nhttp msg received size: %d\nhttp msg received:\n%s\n"
           "**************************************************\n",
           static_cast<int>(std::strlen(text)), a.c_str());
}

// Checks a complete reply and returns 0 or a negative code for the first thing that fails. status
// is set as soon as the status line is read, so it is filled even when a later check fails.
// Without a Content-Length header the result is 0 with xtoken untouched and json null, so the
// caller must not take 0 as proof that either was delivered.
extern "C" int http_resp_header_check(const char *text, size_t len, char *xtoken, int *status, json_object **json)
{
    if (!text || !status)
        return VC_ERR_ARG;
    if (json)
        *json = nullptr;
    // "HTTP /%d.%d %d": any white space (or none) between "HTTP" and "/".
    std::string head(text, strnlen(text, len));
    int major = 0, minor = 0, code = 0;
    // "HTTP/1.1 200 OK" yields 1, 1 and 200; all three numbers are required.
    if (std::sscanf(head.c_str(), "HTTP /%d.%d %d", &major, &minor, &code) != 3) {
        VC_LOG(CLOUD_LOG_ERROR, "parse HTTP status Code Faild.\n");
        return -1;
    }
    *status = code;
    const char *t = head.c_str();
    size_t n = head.size();
    const char *cl = find(t, n, "Content-Length:");
    if (!cl)
        cl = find(t, n, "content-length:");
    if (!cl) {
        VC_LOG(CLOUD_LOG_WARN, "token \"Content-Length\" not found in http resp.\n");
        return 0;
    }
    int length = -1;
    // 15 is the length of the header name with its colon, the same for both spellings. A value
    // that is not a number becomes -1 and fails the body check.
    if (std::sscanf(cl + 15, "%d", &length) != 1)
        length = -1;
    VC_LOG(CLOUD_LOG_TRACE, "Content length is %d.\n", length);
    const char *blank = find(t, n, "\r\n\r\n");
    if (!blank) {
        VC_LOG(CLOUD_LOG_ERROR, "http boundary not found.\n");
        return -3;
    }
    const char *body = blank + 4;
    size_t body_len = n - static_cast<size_t>(body - t);
    // The body must match the announced length exactly: 20 bytes received of 25 announced give -4,
    // as does an empty body. The caller therefore has to read the whole reply before calling.
    if (body_len == 0 || length < 0 || body_len != static_cast<size_t>(length)) {
        VC_LOG(CLOUD_LOG_ERROR, "payload or content-length err, payload:%d, content_length:%d\n",
               static_cast<int>(body_len), length);
        return -4;
    }
    if (code == 200 && xtoken) {
        // The 2 extra bytes take in the line end of the last header line. A match in the body lies
        // outside this range and is not found.
        size_t head_len = static_cast<size_t>(blank - t) + 2;
        const char *x = find(t, head_len, "X-token:");
        if (!x) {
            VC_LOG(CLOUD_LOG_ERROR, "X-token is absent from HTTP header.\n");
            VC_LOG(CLOUD_LOG_ERROR, "http \"x-token\" not found.\n");
            return -5;
        }
        x += 8;
        while (*x == ' ' || *x == '\t')
            x++;
        const char *end = std::strstr(x, "\r\n");
        if (!end || end > blank + 2) {
            VC_LOG(CLOUD_LOG_ERROR, "\"X-token\" parse error.\n");
            VC_LOG(CLOUD_LOG_ERROR, "http \"x-token\" not found.\n");
            return -5;
        }
        size_t k = static_cast<size_t>(end - x);
        // A longer value is cut, so xtoken must have room for VC_XTOKEN_MAX + 1 bytes.
        if (k > VC_XTOKEN_MAX)
            k = VC_XTOKEN_MAX;
        std::memcpy(xtoken, x, k);
        xtoken[k] = '\0';
    }
    if (json) {
        json_tokener *tok = json_tokener_new();
        json_object *o = tok ? json_tokener_parse_ex(tok, body, static_cast<int>(body_len)) : nullptr;
        if (tok)
            json_tokener_free(tok);
        // Invalid or incomplete JSON gives no object, and so does a body of plain null.
        if (!o) {
            VC_LOG(CLOUD_LOG_ERROR, "HTTP rsp parse json obj failed.\n");
            return -6;
        }
        *json = o;
    }
    return 0;
}

extern "C" int http_local_time_text(int64_t seconds, char *buf, size_t size)
{
    if (!buf || size < VC_LOCAL_TIME_LEN + 1)
        return -1;
    time_t t = static_cast<time_t>(seconds);
    struct tm tm{};
    orva_localtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 100 and 0 print as 2000-01.
    std::snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return 0;
}

extern "C" void http_addr_cache_reset(void)
{
    std::memset(g_cache, 0, sizeof g_cache);
    g_lookups = 0;
}

// Counts calls of the resolver since the last reset, failed ones included; connections to a
// literal or from a cached entry do not add to it.
extern "C" int http_addr_cache_lookups(void) { return g_lookups; }
