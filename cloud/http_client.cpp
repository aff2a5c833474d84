// The cloud link's one-shot HTTPS client (see http_client.h).
#include "cloud/http_client.h"

#include <mbedtls/ssl.h>

#include <cstdlib>
#include <cstring>

#include "cloud/cloud_log.h"
#include "platform/msg.h"

// Sends one prepared request over a TLS connection and gathers the answer in a fixed buffer until
// it can be handed to the owner as an event. The connection calls back on connect, data and close,
// and each callback finds its client through the connection's user pointer. Received bytes go
// through process, which waits, delivers the response or reports an error. Since an event callback
// may destroy the client, delivery is the last step on each path.
#define HTTP_LOG(level, ...) CLOUD_IOT_LOG(level, __VA_ARGS__)
#define HTTP_PLOG(...) msg_push_log(2, __func__, __LINE__, __VA_ARGS__)

namespace {

constexpr int k_tls_want_read = MBEDTLS_ERR_SSL_WANT_READ;   // -0x6900

// Null becomes an empty string, so host, path and request can be measured and logged without null
// checks; a null result means no memory.
char *dup_text(const char *s)
{
    if (!s)
        s = "";
    size_t n = std::strlen(s);
    auto *d = static_cast<char *>(std::malloc(n + 1));
    if (d)
        std::memcpy(d, s, n + 1);
    return d;
}

// The scan state describes positions in the buffer, so both are reset together.
void clear_receive(http_client_ctx *c)
{
    c->response = http_response{};
    std::memset(c->recv_buf, 0, sizeof c->recv_buf);
    c->recv_len = 0;
    c->scan = http_head_scan{};
    c->head_complete = 0;
}

// Delivers one event; the owner may destroy the client inside the callback,
// so nothing of it is touched afterwards.
void deliver(http_client_ctx *c, int event, void *data)
{
    if (c->event_cb)
        c->event_cb(c, event, data);
}

// The receive state is cleared before the callback, so the owner sees an empty response and not a
// half-read one. Returns 1 because an event was delivered, the value process passes on.
int fail(http_client_ctx *c, int code)
{
    HTTP_PLOG("[CloudIot]http recv err: %d", code);
    clear_receive(c);
    deliver(c, HTTP_EVENT_ERROR, &c->response);
    return 1;
}

http_client_ctx *new_client(const http_client_config *cfg)
{
    if (!cfg)
        return nullptr;
    // Zeroed memory matters: conn and any string not yet copied are null, which lets
    // http_client_destroy clean up a half-built client.
    auto *c = static_cast<http_client_ctx *>(std::calloc(1, sizeof(http_client_ctx)));
    if (!c)
        return nullptr;
    c->event_cb = cfg->event_cb;
    c->request_type = cfg->request_type;
    c->port = cfg->port;
    c->user = cfg->user;
    c->host = dup_text(cfg->host);
    c->path = dup_text(cfg->path);
    c->request = dup_text(cfg->request);
    if (!c->host || !c->path || !c->request) {
        http_client_destroy(c, 0);
        return nullptr;
    }
    return c;
}

// The answer reader over what is buffered: 1 an event was delivered, 0 more
// bytes are wanted.
int process(http_client_ctx *c, bool read_error)
{
    // A full buffer is treated like a read error where an answer is incomplete: no further byte
    // can be taken in, so waiting would never end.
    const bool full = c->recv_len >= HTTP_RECV_BUF_SIZE;
    if (!c->head_complete) {
        if (http_head_scan_feed(&c->scan, reinterpret_cast<const uint8_t *>(c->recv_buf), c->recv_len))
            c->head_complete = 1;
        if (!c->head_complete) {
            if (!read_error && !full)
                return 0;
            HTTP_LOG(CLOUD_LOG_ERROR, "http read header fail, ret=%d recv_len=%u", -1, c->recv_len);
            return fail(c, -1);
        }
    }
    // Parsed again on each call, since only the end of the head is remembered between calls.
    http_head_info info;
    if (http_head_parse(c->recv_buf, c->scan.head_len, &info) != 0) {
        HTTP_LOG(CLOUD_LOG_ERROR, "failed to parse first line of http resp.\n");
        HTTP_LOG(CLOUD_LOG_ERROR, "http parse header failed.\n");
        return fail(c, -2);
    }
    http_response &r = c->response;
    r.status_code = info.status;
    r.chunked = info.chunked ? 1 : 0;
    // With -1 the length is unknown, and the comparison further down then accepts any body text.
    r.expected_len = info.chunked || info.other_encoding ? -1 : info.content_length;
    r.content_length = info.content_length;

    const uint32_t avail = c->recv_len - c->scan.head_len;
    if (avail == 0)
        return 0;   // no body byte yet
    char *body = c->recv_buf + c->scan.head_len;
    if (r.chunked) {
        uint32_t size = 0, off = 0;
        int got = http_chunk_first(body, avail, &size, &off);
        // A chunk that is still incomplete is waited for only while more bytes can come; otherwise
        // it fails like a malformed one.
        if (got == 0 && !read_error && !full)
            return 0;
        if (got != 1) {
            HTTP_LOG(CLOUD_LOG_ERROR, "http read body fail, ret=%d recv_len=%u", -3, c->recv_len);
            return fail(c, -3);
        }
        // Within what was received: off + size <= avail.
        body[off + size] = '\0';
        r.body = body + off;
        r.content_length = static_cast<int32_t>(size);
        deliver(c, HTTP_EVENT_RESPONSE, &r);
        return 1;
    }
    const size_t text_len = std::strlen(body);
    // Compared as signed values, because an expected length of -1 would turn into a huge number as
    // size_t. With a declared length of 10, 4 characters wait for more, while 12 are cut at index
    // 10.
    if (static_cast<long>(text_len) >= static_cast<long>(r.expected_len)) {
        // A body longer than its declared length ends there.
        if (info.has_length)
            body[r.expected_len] = '\0';
        r.body = body;
        deliver(c, HTTP_EVENT_RESPONSE, &r);
        return 1;
    }
    HTTP_LOG(CLOUD_LOG_WARN, "payload len[%d] is not equal to Content-Length[%d]\n", (int)text_len, r.expected_len);
    HTTP_LOG(CLOUD_LOG_WARN, "http content reception incomplete, continue to receive...\n");
    if (!read_error && !full)
        return 0;
    HTTP_LOG(CLOUD_LOG_ERROR, "http read body fail, ret=%d recv_len=%u", -3, c->recv_len);
    return fail(c, -3);
}

} // namespace

// Returns null on failure with everything already released; otherwise the caller owns the client
// and ends it with http_client_destroy.
extern "C" http_client_ctx *http_client_create(const http_client_config *cfg)
{
    http_client_ctx *c = new_client(cfg);
    if (!c)
        return nullptr;
    HTTP_LOG(CLOUD_LOG_TRACE, "pstCtx->ps8Host(%s:%u)", c->host, c->port);
    c->conn = tcp_connection_new(c->host, c->port, 1, HTTP_CLIENT_CA_FILE, http_client_connect,
                                 http_client_dataHandler, http_client_connect_close, c);
    if (!c->conn) {
        http_client_destroy(c, 0);
        HTTP_LOG(CLOUD_LOG_ERROR, "create http connection failed\n");
        return nullptr;
    }
    // Started only after conn is stored, so a callback finds a complete client.
    tcp_connection_start(c->conn);
    return c;
}

// Has no connection, so its answer bytes come in through http_client_feed; http_client_destroy
// accepts it as it is.
extern "C" http_client_ctx *http_client_new_unconnected(const http_client_config *cfg)
{
    return new_client(cfg);
}

// Null is accepted. The free_dns argument chooses between the two ways of giving up the
// connection, ztssl_conn_free when set and ztssl_conn_release when 0.
extern "C" void http_client_destroy(http_client_ctx *c, int free_dns)
{
    if (!c)
        return;
    std::free(c->host);
    std::free(c->path);
    if (c->request) {
        // The request may carry the device's secrets.
        std::memset(c->request, 0, std::strlen(c->request));
        std::free(c->request);
    }
    if (c->conn) {
        if (free_dns)
            ztssl_conn_free(c->conn);
        else
            ztssl_conn_release(c->conn);
    }
    HTTP_LOG(CLOUD_LOG_TRACE, "http client destroy and free, dns_clear(%d).\n", free_dns);
    // The answer may hold sensitive data too, so the buffer is cleared before the memory goes
    // back.
    std::memset(c->recv_buf, 0, sizeof c->recv_buf);
    std::free(c);
}

extern "C" int http_client_connect(tcp_connection *conn)
{
    auto *c = conn ? static_cast<http_client_ctx *>(conn->user) : nullptr;
    if (!c)
        return -1;
    HTTP_LOG(CLOUD_LOG_TRACE, "http connection to %s is up, sending %u bytes\n", c->host,
             (unsigned)std::strlen(c->request));
    const int len = static_cast<int>(std::strlen(c->request));
    // Anything but the full length counts as a send error and is recorded as connect error 4; no
    // event is delivered from here.
    if (ztssl_conn_send(conn, c->request, len) != len) {
        cloud_iot_set_connect_error(4);
        HTTP_PLOG("[CloudIot]http conn, send err.");
    }
    return 0;
}

extern "C" int http_client_dataHandler(tcp_connection *conn)
{
    auto *c = conn ? static_cast<http_client_ctx *>(conn->user) : nullptr;
    if (!c) {
        HTTP_LOG(CLOUD_LOG_ERROR, "http_client recv data failed.\n");
        return -1;
    }
    bool read_error = false;
    // Reads until the TLS layer wants more input, because it can hold decrypted bytes that the
    // socket would no longer signal. A return of 0 or another negative value ends the loop as a
    // read error, but what arrived before is still processed, so a complete answer followed by a
    // close is delivered.
    for (;;) {
        const int room = HTTP_RECV_BUF_SIZE - static_cast<int>(c->recv_len);
        if (room <= 0)
            break;
        int n = ztssl_conn_recv_once(conn, c->recv_buf + c->recv_len, room);
        if (n == k_tls_want_read)
            break;
        if (n < 1) {
            HTTP_LOG(CLOUD_LOG_ERROR, "http_client read data failed, ret %d.\n", n);
            read_error = true;
            break;
        }
        c->recv_len += static_cast<uint32_t>(n);
    }
    // The length can reach HTTP_RECV_BUF_SIZE, so the buffer needs one byte more than that for the
    // terminator the text functions rely on.
    c->recv_buf[c->recv_len] = '\0';
    HTTP_LOG(CLOUD_LOG_TRACE, "http_client received %u bytes\n", c->recv_len);
    // The client may be gone after this call, so its result is not used to look at it again.
    process(c, read_error);
    return 0;
}

// Does the work of the data handler for bytes supplied by the caller: 1 when an event was
// delivered, 0 when more is wanted, -1 for bad arguments. Bytes beyond the free room are dropped;
// a length of 0 with read_error set signals the end of input.
extern "C" int http_client_feed(http_client_ctx *c, const uint8_t *data, uint32_t len, int read_error)
{
    if (!c || (!data && len))
        return -1;
    const uint32_t room = HTTP_RECV_BUF_SIZE - c->recv_len;
    if (len > room)
        len = room;
    if (len)
        std::memcpy(c->recv_buf + c->recv_len, data, len);
    c->recv_len += len;
    c->recv_buf[c->recv_len] = '\0';
    return process(c, read_error != 0);
}

extern "C" int http_client_connect_close(tcp_connection *conn)
{
    auto *c = conn ? static_cast<http_client_ctx *>(conn->user) : nullptr;
    if (!c) {
        HTTP_LOG(CLOUD_LOG_ERROR, "http_connect_close failed.\n");
        return -1;
    }
    HTTP_PLOG("[CloudIot]http %d conn err: %d.", c->request_type, conn->error_type);
    // Recorded before the event, so the owner's callback can already rely on it.
    cloud_iot_set_connect_error(conn->error_type);
    deliver(c, HTTP_EVENT_CLOSED, &c->response);
    return 0;
}

// Encodes only the characters listed in k_special; all others, including bytes above 127, are
// copied as they are.
extern "C" int http_url_encode(const char *in, char *out, int size)
{
    if (!in || !out) {
        HTTP_LOG(CLOUD_LOG_ERROR, "ptr is null, input:%p, output:%p\n", (const void *)in, (void *)out);
        return -1;
    }
    static const char k_special[] = " +/?%#&=";
    static const char k_hex[] = "0123456789ABCDEF";
    int need = 0;
    for (const char *p = in; *p; p++)
        need += std::strchr(k_special, *p) ? 3 : 1;
    // Equality is refused as well, to leave room for the terminator: "a b" needs 5 characters, so
    // a size of 6 works and 5 does not. The output is untouched on refusal.
    if (need >= size) {
        HTTP_LOG(CLOUD_LOG_ERROR, "Encode URL length: %d, exceeds output max length: %d \n", need, size);
        return -1;
    }
    int o = 0;
    for (const char *p = in; *p; p++) {
        if (std::strchr(k_special, *p)) {
            const auto b = static_cast<unsigned char>(*p);
            out[o++] = '%';
            // High half first: a space is 0x20, so the digits are 2 and 0 and the result is %20.
            out[o++] = k_hex[b >> 4];
            out[o++] = k_hex[b & 15];
        } else {
            out[o++] = *p;
        }
    }
    out[o] = '\0';
    return 0;
}
