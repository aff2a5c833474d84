// The port's HTTPS transport to the device setup service (see ffs_port.h).
// The provisioning thread hands a request to the event loop and polls the
// result word; the connection, its callbacks and the answer reading run on
// the loop. The connection is kept open between requests to one host.
//
// An answer counts only once it is complete: by its Content-Length or by
// its chunked framing (every chunk up to the last, empty one). A close
// before that, or an answer with neither, fails the request.
#include "network/ffs/ffs_port.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "cloud/http_head.h"
#include "core/conn/tcp_connection.h"
#include "platform/inet.h"

// Carries one POST at a time over HTTPS and feeds the growing answer to the request's callbacks.
// ffsHttpExecute fills g_job and queues ffsHttpExecuteTimer, which opens or reuses g_conn and arms
// execute_tick. Once connected, head and body go out, and dss_recv_handle appends what arrives and
// runs ffs_dss_answer_feed over the whole buffer again. finish() merely records the outcome in
// g_job; a later execute_tick publishes it as g_result and g_result_gen, which the waiting thread
// matches against its own generation. The URL, head and chunk helpers keep no state between calls.
#define PLOG(level, ...) ffsRaspbianLog((level), __func__, __LINE__, __VA_ARGS__)

namespace {

// Limit for the raw answer as received: head, chunk framing and body together.
const uint32_t k_answer_max = 10240;
const int k_head_max = 1024;

struct DssJob {
    // Borrowed from the caller of ffsHttpExecute; execute_tick clears it when the job ends, so
    // later bytes find no request.
    const FfsHttpRequest_t *request = nullptr;
    char host[128] = {};
    int port = 443;
    char path[256] = {};
    // The extra byte is never written by dss_recv_handle, so the text stays NUL-terminated even at
    // k_answer_max bytes.
    char answer[k_answer_max + 1] = {};
    uint32_t answer_len = 0;
    FfsDssProgress progress{};
    // At or above 0 while execute_tick is armed; ffsHttpExecute waits on this before it reuses the
    // record.
    int timer = -1;
    int ticks = 0;
    int done = 0;
    int ok = 0;
    // Keeps dss_connect_success from sending a request that has already gone out.
    int sent = 0;
};

// Loop-side state; the thread side only starts a job and reads `g_result`.
DssJob g_job;
tcp_connection *g_conn = nullptr;
int g_connected = 0;
std::atomic<int> g_generation{0};
// Generation whose result is in g_result; -1 matches no job, since generations start at 1.
std::atomic<int> g_result_gen{-1};
std::atomic<int> g_result{-1};
std::atomic<int> g_destroyed{0};
std::mutex g_submit_mutex;

void finish(int ok)
{
    // The first verdict stands: a close that follows a complete answer cannot turn success into
    // failure.
    if (g_job.done)
        return;
    g_job.done = 1;
    g_job.ok = ok;
}

// Drops the connection only; the job's verdict is set separately through finish(). With g_conn
// null, the next job opens a new connection.
void conn_close()
{
    if (g_conn) {
        ztssl_conn_free(g_conn);
        g_conn = nullptr;
    }
    g_connected = 0;
}

int send_request()
{
    char head[k_head_max];
    int n = ffs_dss_request_head(g_job.request, g_job.path, g_job.host, strlen(g_job.host), head, sizeof head);
    if (n < 0)
        return -1;
    // A short write counts as failure, because the rest is not queued for another try.
    if (ztssl_conn_send(g_conn, head, n) != n)
        return -1;
    const FfsHttpRequest_t *r = g_job.request;
    if (r->body_len && ztssl_conn_send(g_conn, r->body, (int)r->body_len) != (int)r->body_len)
        return -1;
    g_job.sent = 1;
    return 0;
}

// The server closed the connection before the answer was complete: the
// request fails (a complete answer has finished it already).
void end_of_stream()
{
    finish(0);
    conn_close();
}

int dss_connect_success(tcp_connection *c)
{
    // A callback for a connection that is no longer the current one must not touch the present
    // job.
    if (c != g_conn)
        return 0;
    g_connected = 1;
    if (!g_job.done && !g_job.sent && send_request() < 0) {
        finish(0);
        conn_close();
    }
    return 0;
}

int dss_recv_handle(tcp_connection *c)
{
    if (c != g_conn)
        return 0;
    char buf[2048];
    // Read even when no job is waiting, so that a close of the idle connection is noticed and
    // g_conn dropped.
    int n = ztssl_conn_recv(c, buf, sizeof buf);
    if (n <= 0) {
        end_of_stream();
        return 0;
    }
    if (g_job.done || !g_job.request)
        return 0;
    // Checked before the copy: with 10000 bytes held, a read of 240 still fits and one of 241
    // fails the job.
    if (g_job.answer_len + (uint32_t)n > k_answer_max) {
        PLOG(3, "DSS answer too long");
        finish(0);
        conn_close();
        return 0;
    }
    memcpy(g_job.answer + g_job.answer_len, buf, (size_t)n);
    g_job.answer_len += (uint32_t)n;
    // Each call gets the answer from its first byte; g_job.progress keeps the status and header
    // callbacks from running twice.
    int r = ffs_dss_answer_feed(g_job.request, g_job.answer, g_job.answer_len, &g_job.progress);
    if (r > 0)
        finish(1);
    else if (r < 0) {
        finish(0);
        conn_close();
    }
    return 0;
}

int dss_connect_close(tcp_connection *c)
{
    if (c != g_conn)
        return 0;
    end_of_stream();
    return 0;
}

// Runs as a one-shot that re-arms itself until the job is done or the hundredth tick fails it. A
// finished answer is therefore handed back at the next tick, not at the moment it completes.
void execute_tick(void *arg)
{
    int gen = (int)(intptr_t)arg;
    g_job.timer = -1;
    if (!g_job.done && ++g_job.ticks < 100) {
        g_job.timer = inet_add_high_precision_timer(execute_tick, arg, 500, 1);
        return;
    }
    if (!g_job.done) {
        finish(0);
        conn_close();
    }
    g_job.request = nullptr;
    // The result must be stored before its generation: the polling thread reads g_result as soon
    // as the generation matches.
    g_result = g_job.ok ? 0 : -1;
    g_result_gen = gen;
}

void ffsHttpExecuteTimer(void *arg)
{
    int gen = (int)(intptr_t)arg;
    if (g_conn && strcmp(g_conn->host, g_job.host) != 0) {
        PLOG(1, "host change. destroy http connection firstly");
        conn_close();
    }
    if (!g_conn) {
        g_conn = tcp_connection_new(g_job.host, (uint32_t)g_job.port, 1, FFS_DSS_CA_PATH, dss_connect_success,
                                    dss_recv_handle, dss_connect_close, nullptr);
        if (!g_conn || tcp_connection_start(g_conn) < 0) {
            PLOG(3, "create ffs dss connection failed");
            conn_close();
            // No tick has been armed on this path, so the failure is published here directly.
            g_result = -1;
            g_result_gen = gen;
            return;
        }
    } else if (g_connected && send_request() < 0) {
        finish(0);
        conn_close();
    }
    g_job.timer = inet_add_high_precision_timer(execute_tick, arg, 500, 1);
}

void destroy_timer(void *)
{
    conn_close();
    PLOG(1, "ffsHttpDestroy ok.");
    g_destroyed = 1;
}

} // namespace

// Walks the chunks from the start on each call. For "5\r\nhello\r\n0\r\n\r\n" the first chunk has
// csize 5 and off 3, so 3 + 5 + 2 = 10 bytes are needed; pos moves to 10, and the empty chunk ends
// the body with *out_len 5.
extern "C" int ffs_http_dechunk(const char *b, uint32_t len, char *out, uint32_t size, uint32_t *out_len)
{
    if (!b || !out || size == 0 || !out_len)
        return -1;
    uint32_t pos = 0, o = 0;
    for (;;) {
        uint32_t csize = 0, off = 0;
        int r = http_chunk_first(b + pos, len - pos, &csize, &off);
        if (r <= 0)
            return r;
        if (csize == 0) {
            out[o] = '\0';
            *out_len = o;
            return 1;
        }
        // The chunk's closing CR LF must have arrived too, as the next check reads both bytes.
        if (len - pos < off + csize + 2)
            return 0;
        // Using >= keeps one byte free for the final NUL: with size 10 and 5 bytes written, a
        // chunk may hold at most 4.
        if (b[pos + off + csize] != '\r' || b[pos + off + csize + 1] != '\n' || csize >= size - o)
            return -1;
        memcpy(out + o, b + pos + off, csize);
        o += csize;
        pos += off + csize + 2;
    }
}

extern "C" int ffs_dss_url_parse(const char *url, char *host, size_t host_size, int *port, char *path,
                                 size_t path_size)
{
    if (!url || strncmp(url, "https://", 8) != 0 || !host || !port || !path)
        return -1;
    const char *h = url + 8;
    size_t hl = strcspn(h, ":/");
    // An empty host is refused, and so is one that would leave no room for the NUL.
    if (hl == 0 || hl >= host_size)
        return -1;
    memcpy(host, h, hl);
    host[hl] = '\0';
    const char *p = h + hl;
    *port = 443;
    if (*p == ':') {
        int v = 0, n = 0;
        // %n does not count in sscanf's return value, hence the comparison with 1. For ":8443/x" n
        // is 4, and p moves on by 5 to "/x".
        if (sscanf(p + 1, "%d%n", &v, &n) != 1 || v <= 0 || v > 65535)
            return -1;
        *port = v;
        p += 1 + n;
    }
    // A URL that ends after the host or port asks for the root path.
    if (*p == '\0')
        p = "/";
    if (*p != '/' || strlen(p) >= path_size)
        return -1;
    snprintf(path, path_size, "%s", p);
    return 0;
}

// Writes the head alone; send_request sends the body after it. The host is printed by length and
// needs no NUL. Content-Length is appended last, even for an empty body, so callers should not
// list it among their headers.
extern "C" int ffs_dss_request_head(const FfsHttpRequest_t *r, const char *path, const char *host, size_t host_len,
                                    char *out, size_t size)
{
    if (!r || !path || !host || !out)
        return -1;
    size_t o = 0;
    int n = snprintf(out, size, "POST %s HTTP/1.1\r\nHost: %.*s\r\n", path, (int)host_len, host);
    // snprintf returns the length it wanted, so a value of size or more means the text was cut; a
    // truncated head is refused.
    if (n < 0 || (size_t)n >= size)
        return -1;
    o = (size_t)n;
    for (uint32_t i = 0; i < r->header_count; i++) {
        const char *name = r->headers[i].name, *value = r->headers[i].value;
        // A line break in a name or value would begin another header line, and a colon in a name
        // would move the split between the two.
        if (!name || !value || strpbrk(name, "\r\n:") || strpbrk(value, "\r\n"))
            return -1;
        n = snprintf(out + o, size - o, "%.*s: %.*s\r\n", (int)strlen(name), name, (int)strlen(value), value);
        if (n < 0 || (size_t)n >= size - o)
            return -1;
        o += (size_t)n;
    }
    n = snprintf(out + o, size - o, "Content-Length: %d\r\n\r\n", (int)r->body_len);
    if (n < 0 || (size_t)n >= size - o)
        return -1;
    return (int)(o + (size_t)n);
}

// Once this has returned 1 it must not be called again for the same answer, since the body
// callback has no done flag; dss_recv_handle relies on g_job.done for that. A callback that does
// not return FFS_SUCCESS makes the result -1.
extern "C" int ffs_dss_answer_feed(const FfsHttpRequest_t *r, const char *buf, uint32_t len, FfsDssProgress *pr)
{
    if (!r || !buf || !pr)
        return -1;
    if (!pr->headers_done) {
        http_head_scan scan{};
        if (!http_head_scan_feed(&scan, (const uint8_t *)buf, len))
            return 0;   // "NO header": wait for more
        http_head_info info{};
        if (http_head_parse(buf, scan.head_len, &info) < 0) {
            PLOG(3, "Failed to parse first line of http resp.");
            return -1;
        }
        if (!pr->status_done) {
            pr->status_done = 1;
            if (r->status_callback && r->status_callback(info.status, r->callback_arg) != FFS_SUCCESS)
                return -1;
        }
        // Header lines after the status line, names and values trimmed.
        const char *p = (const char *)memchr(buf, '\n', scan.head_len);
        const char *end = buf + scan.head_len;
        // p stands on the line feed that ended the previous line, so the increment moves it to the
        // start of the next.
        while (p && ++p < end) {
            const char *eol = (const char *)memchr(p, '\n', (size_t)(end - p));
            if (!eol)
                break;
            std::string line(p, (size_t)(eol - p));
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // Splits at the first colon, so a value may contain more of them; the blank line that
            // ends the head has none and is skipped.
            size_t colon = line.find(':');
            if (colon != std::string::npos && r->header_callback) {
                auto trim = [](std::string s) {
                    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
                    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
                };
                std::string name = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
                if (r->header_callback(name.c_str(), value.c_str(), r->callback_arg) != FFS_SUCCESS)
                    return -1;
            }
            p = eol;
        }
        pr->headers_done = 1;
        pr->head_len = scan.head_len;
    }
    http_head_info info{};
    // The framing is not kept in the progress record, so the head is parsed again on each call.
    if (http_head_parse(buf, pr->head_len, &info) < 0)
        return -1;
    const char *b = buf + pr->head_len;
    uint32_t have = len - pr->head_len;
    // Chunked framing is tested first and wins over a Content-Length, as HTTP requires.
    if (info.chunked) {
        std::string body(k_answer_max + 1, '\0');
        uint32_t n = 0;
        int c = ffs_http_dechunk(b, have, body.data(), (uint32_t)body.size(), &n);
        if (c <= 0)
            return c;
        if (r->body_callback && r->body_callback((const uint8_t *)body.data(), n, r->callback_arg) != FFS_SUCCESS)
            return -1;
        return 1;
    }
    if (info.has_length) {
        // With a 120-byte head and Content-Length 50, the body is handed over once len reaches
        // 170; bytes beyond that are ignored.
        if (have < (uint32_t)info.content_length)
            return 0;
        if (r->body_callback &&
            r->body_callback((const uint8_t *)b, (uint32_t)info.content_length, r->callback_arg) != FFS_SUCCESS)
            return -1;
        return 1;
    }
    // Without framing nothing tells a whole body from one cut short.
    PLOG(3, "DSS answer without Content-Length or chunked framing");
    return -1;
}

// Blocks the calling thread, polling every half second for up to 100 rounds. The request is not
// copied, and its callbacks run on the event loop while the caller waits here.
extern "C" FFS_RESULT ffsHttpExecute(FfsUserContext_t *ctx, const FfsHttpRequest_t *request, const char *url)
{
    if (!ctx || !request || !url)
        return FFS_ERROR;
    std::lock_guard<std::mutex> lk(g_submit_mutex);
    // The loop must not be inside a job of ours now: wait for the last one
    // to be handed back before the record is reused.
    for (int i = 0; i < 100 && g_job.timer >= 0; i++)
        usleep(10000);
    // Built aside, so a URL that fails to parse leaves g_job as it was.
    DssJob fresh;
    if (ffs_dss_url_parse(url, fresh.host, sizeof fresh.host, &fresh.port, fresh.path, sizeof fresh.path) < 0) {
        PLOG(3, "bad DSS URL");
        return FFS_ERROR;
    }
    int gen = ++g_generation;
    fresh.request = request;
    g_job = fresh;
    g_result_gen = -1;
    if (inet_add_high_precision_timer(ffsHttpExecuteTimer, (void *)(intptr_t)gen, 1, 1) < 0)
        return FFS_ERROR;
    for (int i = 0; i < 100; i++) {
        if (g_result_gen == gen)
            return g_result == 0 ? FFS_SUCCESS : FFS_ERROR;
        usleep(500000);
    }
    return FFS_ERROR;
}

// The connection belongs to the event loop, so closing it is queued there and this thread waits
// for g_destroyed.
extern "C" FFS_RESULT ffsHttpDestroy(FfsUserContext_t *)
{
    // Cleared before queuing, or the flag of an earlier call would end the wait at once.
    g_destroyed = 0;
    if (inet_add_high_precision_timer(destroy_timer, nullptr, 1, 1) < 0)
        return FFS_ERROR;
    for (int i = 0; i < 1000; i++) {
        if (g_destroyed)
            return FFS_SUCCESS;
        usleep(100);
    }
    return FFS_ERROR;
}
