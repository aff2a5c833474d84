// Cloud voices: the location request to the voice server (a managed TLS
// connection on the event loop, driven by a 100 ms check timer) and the
// download thread "audio_lib_download_thread", which fetches each located
// file over its own TLS connection into "/tmp/cloud_audio".
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <json-c/json.h>

#include "core/conn/tcp_connection.h"
#include "core/sslapi/sslapi.h"
#include "media/voice/audio_lib.h"
#include "media/voice/audio_lib_internal.h"
#include "media/voice/voice_http.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

namespace alib {
namespace {

// The location answer's first read and its body are both held to this size: a Content-Length of
// 4095 is accepted, 4096 is refused.
constexpr size_t kRespMax = 4096;
constexpr size_t kHeaderMax = 4096;
// A download's head is collected one byte at a time up to this many bytes; a head that has not
// ended by then fails the download.
constexpr size_t kDlHeaderMax = 2047;
constexpr size_t kDlPiece = 2048;
constexpr int kMaxLocationIds = 6;
// Shared by the handshake, the request write and the idle reads. With kTlsWaitMs, the handshake
// sleeps at most 100 x 50 ms = 5 s, plus the time spent inside the calls themselves.
constexpr int kTlsTries = 100;
constexpr int kTlsWaitMs = 50;
constexpr int kSocketTimeoutS = 10;
// After this many failed downloads the URL is given up and a new location is requested instead of
// a further retry.
constexpr uint32_t kMaxFailures = 2;

// A request goes LOC_IDLE, LOC_REQUESTED, LOC_IN_PROGRESS and back to LOC_REQUESTED through
// end_request. The timer moves it to LOC_IDLE once no voice waits for a location.
enum { LOC_REQUESTED = 0, LOC_IDLE = 1, LOC_IN_PROGRESS = 3 };
enum { DL_RUNNING = 0, DL_IDLE = 1 };

// Atomic because the download thread also changes it, through
// enable_audio_lib_get_locations_thread.
std::atomic<int> g_loc_state{LOC_IDLE};
// -1 means no timer exists; enable_audio_lib_get_locations_thread then ignores requests, since no
// tick would serve them.
std::atomic<int> g_check_timer{-1};
std::atomic<bool> g_stopping{false};
tcp_connection *g_conn = nullptr;   // event loop only

// Never destroyed, for the same reason as the play thread's record: a
// joinable std::thread destroyed at a quick exit aborts the process.
std::thread &g_thread = *new std::thread;
// Set to DL_RUNNING by audio_lib_download_run and back to DL_IDLE by the thread itself when a scan
// finds nothing to fetch.
std::atomic<int> g_dl_state{DL_IDLE};
// Tested in the thread's main loop and in its handshake, head and body loops, so that a stop does
// not have to wait for a whole file.
std::atomic<bool> g_dl_exit{false};

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A URL for the log: without its query, which may carry a signature.
std::string loggable(const std::string &url)
{
    // For example "/v/12?s=9" is logged as "/v/12?...", while a URL without a query is returned
    // unchanged.
    size_t q = url.find('?');
    return q == std::string::npos ? url : url.substr(0, q) + "?...";
}

// ---- location request (event loop)

void end_request(tcp_connection *c)
{
    // Frees the connection, so callers must not touch c afterwards. The callbacks return 0
    // straight after this call for that reason.
    if (c)
        ztssl_conn_free(c);
    if (c == g_conn)
        g_conn = nullptr;
    // Asks again rather than going idle: the next tick checks whether voices still wait, which
    // picks up ids that did not fit in this request or were added while it ran.
    g_loc_state = LOC_REQUESTED;
}

int on_failed(tcp_connection *c)
{
    AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]error: tcp_connect_fail_callback");
    end_request(c);
    return 0;
}

// Builds and sends the POST once the connection is up. The settings and the waiting ids are copied
// under the mutex, which is released before the JSON is serialized and the network is used.
int on_connected(tcp_connection *c)
{
    std::string host, token;
    uint32_t port;
    JsoPtr body(jso_new_obj());
    json_object *ids = jso_new_array();
    {
        std::lock_guard<std::recursive_mutex> l(lib().mu);
        host = lib().host;
        token = lib().token;
        port = lib().port;
        int n = 0;
        for (const CloudItem &it : lib().items) {
            // Takes at most six waiting ids. With eight waiting, six go out now; once their answer
            // has moved them out of CLOUD_AUDIO_NEED_LOCATION, the request that follows carries
            // the other two.
            if (it.state == CLOUD_AUDIO_NEED_LOCATION && n < kMaxLocationIds && ids) {
                jso_array_add(ids, json_object_new_string(it.id.c_str()));
                n++;
            }
        }
    }
    if (!body || !ids || jso_add_obj(body.get(), "fileIdList", ids) != 0) {
        // If the array was not attached to the body it still has to be released here; once
        // attached it belongs to the body, and releasing it again would be a double free.
        if (!body || !jso_get(body.get(), "fileIdList"))
            json_object_put(ids);
        end_request(c);
        return 0;
    }
    const std::string json = jso_to_string_origin(body.get());
    // Only the JSON body is logged. The header holds the token, which must stay out of the log.
    AUDIO_LIB_PUSH("[AUDIO_LIB]get_voice_locations request json_str:%s\n", json.c_str());
    char header[kHeaderMax + 1];
    int n = snprintf(header, sizeof header,
                     "POST %s?deviceBizToken=%s HTTP/1.1\r\nHost:%s:%u\r\nContent-Type: application/json; "
                     "charset=utf-8\r\nContent-Length: %zu\r\nCache-Control: no-cache\r\n\r\n",
                     AUDIO_LIB_LOCATIONS_PATH, token.c_str(), host.c_str(), port, json.size());
    // snprintf returns the length it would have needed, so this detects truncation. The buffer is
    // one byte larger than kHeaderMax, so exactly 4096 characters still fit with their terminator.
    if (n < 0 || static_cast<size_t>(n) > kHeaderMax) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]Not enough buffer!!!!\n");
        end_request(c);
        return 0;
    }
    std::string req(header, static_cast<size_t>(n));
    req += json;
    // A partial send counts as a failure, because the server would wait for the rest of the
    // announced length. On success the connection stays open and on_readable takes over.
    if (ztssl_conn_send(c, req.data(), static_cast<int>(req.size())) != static_cast<int>(req.size())) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]Fail to send http request!!!\n");
        end_request(c);
    }
    return 0;
}

// Applies the location list to the items waiting for one.
void apply_locations(const VoiceLocation *locs, size_t n)
{
    std::lock_guard<std::recursive_mutex> l(lib().mu);
    for (size_t i = 0; i < n; i++) {
        // The list may have changed since the request was sent, so an id that is gone or no longer
        // waiting is skipped. The pointer is used only while the mutex is held.
        CloudItem *it = find_item(locs[i].file_id);
        if (!it || it->state != CLOUD_AUDIO_NEED_LOCATION)
            continue;
        // An unsupported format or an empty URL leaves the voice in CLOUD_AUDIO_NEED_LOCATION, as
        // does an error code other than the one handled below.
        if (locs[i].error_code == 0) {
            if (!locs[i].alaw) {
                AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]unsupport format:%s!!!\n", locs[i].format);
            } else if (locs[i].url[0]) {
                it->url = locs[i].url;
                it->state = CLOUD_AUDIO_LOCATION;
            }
        } else if (locs[i].error_code == -84009) {
            // In this state the voice is picked neither for location requests nor by the download
            // thread's scan.
            it->state = CLOUD_AUDIO_UNKNOWN;
            AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]cloud audio[%s] not exist!!!!!!\n", it->id.c_str());
        }
    }
}

// Reads and checks one answer. 0 when the locations were applied.
int read_locations(tcp_connection *c)
{
    std::vector<char> buf(kRespMax + 1, 0);
    // The complete head has to arrive in this one read; only the body is continued by further
    // reads below.
    int got = ztssl_conn_recv(c, buf.data(), static_cast<int>(kRespMax));
    if (got <= 0) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]Ssl_recv failed.");
        return -1;
    }
    VoiceHttpHead h;
    int r = voice_http_parse_head(buf.data(), static_cast<size_t>(got), &h);
    if (r == VOICE_HTTP_BAD_STATUS_LINE) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]Failed to parse first line of http resp.");
        return -1;
    }
    // Tested before the other parse results, so a refusal is logged with its status code even if
    // the head is also incomplete or lacks a length.
    if (h.status != 200) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]Error code of http resp:%d.", h.status);
        return -1;
    }
    if (r == VOICE_HTTP_NO_END) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]No body is found in http response.");
        return -1;
    }
    if (r != VOICE_HTTP_OK || h.content_length < 0) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]Content-Length is absent from http resp.");
        return -1;
    }
    if (h.content_length == 0) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]http response has no content.\n");
        return -1;
    }
    if (h.content_length >= static_cast<int64_t>(kRespMax)) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]No enough space.");
        return -1;
    }
    // The first read may already hold part of the body. With 700 bytes received, a head of 200 and
    // a length of 900, the body starts with 500 bytes and the loop fetches the other 400.
    std::string body(buf.data() + h.head_len, static_cast<size_t>(got) - h.head_len);
    while (body.size() < static_cast<size_t>(h.content_length)) {
        char more[kRespMax];
        // Asks for no more than what is missing, so the loop cannot run past the announced length.
        int m = ztssl_conn_recv(c, more, static_cast<int>(std::min(sizeof more, h.content_length - body.size())));
        if (m <= 0) {
            AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]Try to read http body error.");
            return -1;
        }
        body.append(more, static_cast<size_t>(m));
    }
    // After the loop the body can only be too long, which happens when the first read brought more
    // bytes than the head announced.
    if (body.size() != static_cast<size_t>(h.content_length)) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]Body_len is not equal to content length, quit.");
        return -1;
    }
    // The answer's URLs may carry signatures: the log gets its size only.
    AUDIO_LIB_PUSH("[AUDIO_LIB]location answer of %zu bytes", body.size());
    std::vector<VoiceLocation> locs(32);
    size_t n = 0;
    int ec = 0;
    r = voice_locations_parse(body.data(), body.size(), locs.data(), locs.size(), &n, &ec);
    switch (r) {
    case VOICE_LOC_OK: break;
    case VOICE_LOC_NOT_JSON: AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]buf is not JSON string.\n"); break;
    case VOICE_LOC_ERROR_CODE: AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]JSON error_code is invalid or %d.\n", ec); break;
    case VOICE_LOC_NO_RESULT: AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]JSON result is invalid.\n"); break;
    case VOICE_LOC_NOT_ARRAY: AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]type is not array!\n"); break;
    default: AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]array length is zero!\n"); break;
    }
    if (r != VOICE_LOC_OK) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]error: failed to parse server response json.\n");
        return -1;
    }
    apply_locations(locs.data(), n);
    AUDIO_LIB_LOG(LOG_LEVEL_INFO, "[AUDIO_LIB]get_voice_locations successfully.\n");
    // Must follow apply_locations: the thread goes idle when its scan finds nothing, so it has to
    // be woken after the voices have reached CLOUD_AUDIO_LOCATION.
    audio_lib_download_run();
    return 0;
}

// One connection serves one request: whether the answer was usable or not, the connection is freed
// and the state returns to LOC_REQUESTED.
int on_readable(tcp_connection *c)
{
    if (read_locations(c) != 0)
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]error: http resp is wrong.\n");
    end_request(c);
    return 0;
}

// Starts one connection with a copy of the current host and port. Returns 0 when started, after
// which the callbacks finish the request; on -1 nothing is left open and the caller sets the
// state.
int request_get_voice_locations()
{
    std::string host;
    uint32_t port;
    {
        std::lock_guard<std::recursive_mutex> l(lib().mu);
        if (!lib().token_valid) {
            AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]error: get device biz token fail.");
            return -1;
        }
        host = lib().host;
        port = lib().port;
    }
    tcp_connection *c =
        tcp_connection_new(host.c_str(), port, 1, AUDIO_LIB_CA_FILE, on_connected, on_readable, on_failed, nullptr);
    if (!c) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]error: tcp_connection_new fail.");
        return -1;
    }
    g_conn = c;
    if (tcp_connection_start(c) != 0) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]error: tcp_connection_new fail.");
        // Cleans up directly instead of through end_request, which would set LOC_REQUESTED and so
        // ask for another attempt.
        ztssl_conn_free(c);
        g_conn = nullptr;
        return -1;
    }
    return 0;
}

// Runs every 100 ms but acts only in LOC_REQUESTED, so a tick during a running request does
// nothing.
void check_timer_cb(void *)
{
    if (g_stopping || g_loc_state.load() != LOC_REQUESTED)
        return;
    bool waiting = false;
    {
        std::lock_guard<std::recursive_mutex> l(lib().mu);
        for (const CloudItem &it : lib().items)
            waiting = waiting || it.state == CLOUD_AUDIO_NEED_LOCATION;
    }
    if (!waiting) {
        g_loc_state = LOC_IDLE;
        return;
    }
    // Set before the request starts, because its callbacks later put LOC_REQUESTED back through
    // end_request.
    g_loc_state = LOC_IN_PROGRESS;
    // A request that could not start waits for the next ask (new server
    // settings, a new voice) instead of retrying every tick.
    if (request_get_voice_locations() != 0)
        g_loc_state = LOC_IDLE;
}

// ---- download (download thread)

// Reads exactly what the head announces into `tmp`; the number of bytes
// written, or -1.
int64_t read_body(ztssl_client_ctx *ctx, FILE *f, int64_t want)
{
    std::vector<uint8_t> piece(kDlPiece);
    int64_t got = 0;
    int idle = 0;
    while (got < want && !g_dl_exit) {
        // The last piece is cut to what remains: for 5000 bytes the largest asks are 2048, 2048
        // and 904. Nothing beyond the announced length reaches the file.
        size_t ask = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece.size()), want - got));
        int n = ztssl_read(ctx, piece.data(), ask);
        // Up to 99 "want" results in a row are retried; the hundredth falls through to the break.
        // Received data resets the count, so a slow but steady transfer is not cut off.
        if ((n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) && ++idle < kTlsTries)
            continue;
        if (n <= 0)
            break;
        idle = 0;
        if (fwrite(piece.data(), 1, static_cast<size_t>(n), f) != static_cast<size_t>(n))
            return -1;
        got += n;
    }
    // May be less than `want` after a closed connection, an error or a stop; the caller compares
    // the two.
    return got;
}

// Fetches one URL over the connected socket and takes over fd, which the caller must not close.
// Returns 0 only when the complete file stands at `target`; otherwise -1, with the partial file
// removed.
int tls_fetch(int fd, const char *host, const std::string &url, const std::string &target)
{
    ztssl_client_ctx *ctx = ztssl_client_init(orva_path(AUDIO_LIB_CA_FILE).c_str(), 1, 0);
    if (!ctx) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]Fail to init cyassl.");
        close(fd);
        return -1;
    }
    ztssl_set_hostname(ctx, host);
    mbedtls_ssl_context *ssl = ztssl_client_setup(ctx, fd);
    if (!ssl) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]Fail to new cyassl.");
        // Hands the descriptor to the context before it is freed. From here on there is no
        // separate close(fd), as the socket goes with the context.
        ctx->net.fd = fd;
        ztssl_client_free(ctx);
        return -1;
    }
    int ret = -1;
    int tries = 0, done = 0;
    for (; tries < kTlsTries && !g_dl_exit; tries++) {
        done = ztssl_connectSSL(ssl);
        if (done == 1)
            break;
        sleep_ms(kTlsWaitMs);
    }
    // The body is written beside the target under another name, so an interrupted transfer does
    // not leave a partial file where a finished voice is expected.
    std::string tmp = target + ".part";
    if (done != 1) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]ssl connect failed, try times: %d, status: %d.", tries, done);
    } else {
        char req[1024 + VOICE_URL_MAX];
        int n = snprintf(req, sizeof req,
                         "GET %s HTTP/1.1\r\nAccept:text/html,application/xhtml+xml,application/xml;q=0.9,image/"
                         "webp,*/*;q=0.8\r\nUser-Agent:IPC\r\nHost:%s\r\nConnection:close\r\n\r\n",
                         url.c_str(), host);
        int w = MBEDTLS_ERR_SSL_WANT_WRITE;
        // Repeats only while the write reports that it would block. The result must equal the full
        // request length, so a short write also ends as a failure.
        for (int i = 0; i < kTlsTries && w == MBEDTLS_ERR_SSL_WANT_WRITE; i++) {
            w = ztssl_write(ctx, req, static_cast<size_t>(n));
            if (w == MBEDTLS_ERR_SSL_WANT_WRITE)
                sleep_ms(kTlsWaitMs);
        }
        std::string head;
        bool head_done = false;
        if (w == n) {
            int idle = 0;
            while (head.size() < kDlHeaderMax && !g_dl_exit) {
                unsigned char ch;
                // Reading single bytes stops exactly at the end of the head, leaving the first
                // body byte in the TLS stream for read_body.
                int r = ztssl_read(ctx, &ch, 1);
                if (r == MBEDTLS_ERR_SSL_WANT_READ && ++idle < kTlsTries)
                    continue;
                if (r != 1)
                    break;
                head.push_back(static_cast<char>(ch));
                size_t k = head.size();
                // The head ends once its last four bytes are all CR or LF, as in "\r\n\r\n".
                if (k >= 4 && std::string_view(head).substr(k - 4).find_first_not_of("\r\n") == std::string_view::npos) {
                    head_done = true;
                    break;
                }
            }
        }
        VoiceHttpHead h{};
        if (w != n) {
            AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]write request failed: %d", w);
        } else if (!head_done) {
            AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]header is too long or no end flag");
        } else {
            // The blank line may have been written with bare line feeds.
            std::string norm = head;
            // voice_http_parse_head gets a head that contains CRLF CRLF, so one is appended if the
            // received ending was a different mix.
            if (norm.find("\r\n\r\n") == std::string::npos)
                norm += "\r\n\r\n";
            int pr = voice_http_parse_head(norm.data(), norm.size(), &h);
            if (pr == VOICE_HTTP_BAD_STATUS_LINE) {
                AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]bad status line of %s", loggable(url).c_str());
            } else if (h.status != 200) {
                // An error page is never kept as a voice.
                AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]download answered %d", h.status);
            } else if (pr != VOICE_HTTP_OK || h.content_length < 0) {
                AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]no Content-Length");
            } else if (h.content_length == 0 || h.content_length > static_cast<int64_t>(AUDIO_LIB_FILE_MAX)) {
                AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]unusable Content-Length %lld",
                              static_cast<long long>(h.content_length));
            } else if (FILE *f = fopen(orva_path(tmp).c_str(), "wb+")) {
                int64_t got = read_body(ctx, f, h.content_length);
                // fclose writes out buffered data and can fail on a full file system, so its
                // result counts as much as the byte count.
                bool ok = fclose(f) == 0 && got == h.content_length;
                // Within one directory rename replaces the target in a single step, so a reader
                // sees either the earlier file or the complete new one.
                if (ok && rename(orva_path(tmp).c_str(), orva_path(target).c_str()) == 0) {
                    ret = 0;
                } else {
                    AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]body of %lld bytes, %lld announced",
                                  static_cast<long long>(got), static_cast<long long>(h.content_length));
                }
            } else {
                AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]fopen %s failed!\n", tmp.c_str());
            }
        }
    }
    // Covers the failures before the file was opened too; unlinking a name that does not exist
    // does no harm.
    if (ret != 0)
        unlink(orva_path(tmp).c_str());
    ztssl_client_free(ctx);
    return ret;
}

// Runs on the download thread without the mutex, except for the moment it copies the port, so a
// slow transfer does not block users of the list. Returns 0 when the file is in place, else -1.
int download_voice_file(const std::string &id, const std::string &url)
{
    AUDIO_LIB_PUSH("[AUDIO_LIB]audio_id;%s url:%s", id.c_str(), loggable(url).c_str());
    // The id becomes part of a file path and the URL part of the request text, so both are checked
    // before either is used.
    if (!audio_lib_id_valid(id.c_str()) || !voice_url_valid(url.c_str()))
        return -1;
    const std::string target = cloud_file_path(id);
    char host[VOICE_HOST_MAX + 1];
    if (voice_url_host(url.c_str(), host, sizeof host) != 0)
        return -1;
    uint32_t port;
    {
        std::lock_guard<std::recursive_mutex> l(lib().mu);
        // The port comes from the voice server's settings; only the host name is taken from the
        // URL.
        port = lib().port;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]invalid socket descriptor: %d", fd);
        return -1;
    }
    // A server that stops answering must not hold the thread (and the
    // module's stop) for ever.
    timeval tv{kSocketTimeoutS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Set before connect because on Linux the send timeout also limits how long connect may block.
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what allows the result to be copied into a sockaddr_in
    // below. Only the first address returned is tried.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]resolve %s failed", host);
        close(fd);
        return -1;
    }
    sockaddr_in addr{};
    memcpy(&addr, res->ai_addr, sizeof addr);
    freeaddrinfo(res);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int r = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    if (r != 0) {
        AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]connect failed, return: %d", r);
        close(fd);
        return -1;
    }
    return tls_fetch(fd, host, url, target);
}

// Polls while idle, and once woken handles one voice per round until a scan finds none. State
// changes happen under the mutex, the transfer itself outside it.
void download_thread_main()
{
    // The kernel keeps 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), std::string("audio_lib_download_thread").substr(0, 15).c_str());
    while (!g_dl_exit) {
        if (g_dl_state.load() == DL_IDLE) {
            sleep_ms(100);
            continue;
        }
        sleep_ms(100);
        std::string id, url;
        bool have = false, ask_locations = false;
        {
            std::lock_guard<std::recursive_mutex> l(lib().mu);
            for (CloudItem &it : lib().items) {
                if (it.state == CLOUD_AUDIO_LOCATION ||
                    (it.state == CLOUD_AUDIO_FAILED && it.failures < kMaxFailures)) {
                    // Marked before the mutex is released, and the id and URL are copied, because
                    // the item may be deleted from the list during the download.
                    it.state = CLOUD_AUDIO_DOWNLOADING;
                    id = it.id;
                    url = it.url;
                    have = true;
                    break;
                }
                // Reached when the retries are used up. With kMaxFailures at 2, the first failure
                // leads to another try with the same URL; after the second, the voice returns to
                // waiting for a location with its count cleared.
                if (it.state == CLOUD_AUDIO_FAILED) {
                    it.state = CLOUD_AUDIO_NEED_LOCATION;
                    it.failures = 0;
                    ask_locations = true;
                }
            }
        }
        if (ask_locations) {
            AUDIO_LIB_LOG(LOG_LEVEL_INFO, "[AUDIO_LIB]enable_audio_lib_get_locations_thread\n");
            // Needed because the event loop's timer looks for waiting voices only after it has
            // been asked to.
            enable_audio_lib_get_locations_thread();
        }
        if (!have) {
            AUDIO_LIB_LOG(LOG_LEVEL_INFO, "[AUDIO_LIB]E_THD_STAT_STOPPED\n");
            g_dl_state = DL_IDLE;
            continue;
        }
        const int r = download_voice_file(id, url);
        std::lock_guard<std::recursive_mutex> l(lib().mu);
        // Looked up again by id, since an earlier pointer could be dangling after the time spent
        // without the mutex.
        CloudItem *it = find_item(id);
        if (r == 0 && it) {
            it->state = CLOUD_AUDIO_READY;
            it->file = cloud_file_path(id);
            AUDIO_LIB_PUSH("[AUDIO_LIB]ENUM_DOWNLOAD_STATUS_SUCCESSED:%s\n", id.c_str());
        } else if (r == 0) {
            // The voice was deleted while it was being fetched, so no list item refers to the new
            // file and it is removed here.
            unlink(orva_path(cloud_file_path(id)).c_str());
        } else if (it) {
            it->state = CLOUD_AUDIO_FAILED;
            it->failures++;
            AUDIO_LIB_PUSH("[AUDIO_LIB]ENUM_DOWNLOAD_STATUS_FAILED:%s\n", id.c_str());
        }
    }
}

} // namespace

void enable_audio_lib_get_locations_thread(void)
{
    // A request in progress is followed by another anyway (every answer and
    // failure asks again), so two never overlap.
    if (g_check_timer.load() >= 0 && g_loc_state.load() == LOC_IDLE)
        g_loc_state = LOC_REQUESTED;
}

// Only sets a flag, which the thread notices within about 100 ms. Calling it while the thread is
// already running changes nothing.
void audio_lib_download_run(void)
{
    g_dl_state = DL_RUNNING;
}

// Resets the states, then starts the timer and the thread. On -1 only the thread is absent: the
// handler and the timer stay registered until deinit_audio_lib_download removes them.
int init_audio_lib_download(void)
{
    ztssl_conn_module_init();
    msg_attach_handler(MSG_VOICE_SERVER_INFO, audio_lib_voice_server_handle);
    g_stopping = false;
    g_loc_state = LOC_IDLE;
    g_check_timer = inet_add_high_precision_timer(check_timer_cb, nullptr, 100, -1);
    g_dl_state = DL_IDLE;
    // Must be cleared before the thread starts, or after an earlier stop the new thread would
    // leave its loop at once.
    g_dl_exit = false;
    int ret = 0;
    if (!g_thread.joinable()) {
        try {
            g_thread = std::thread(download_thread_main);
        } catch (...) {
            AUDIO_LIB_LOG(LOG_LEVEL_ERROR, "[AUDIO_LIB]pthread_create audio_lib_download_thread failed\n");
            ret = -1;
        }
    }
    // The result is ignored, so a directory left from an earlier start is accepted.
    mkdir(orva_path(AUDIO_LIB_CLOUD_DIR).c_str(), 0775);
    return ret;
}

// Must not be called with the library mutex held: the download thread takes that mutex, so the
// join would wait for ever. As it frees g_conn, it belongs on the event loop.
void deinit_audio_lib_download(void)
{
    msg_detach_handler(MSG_VOICE_SERVER_INFO, audio_lib_voice_server_handle);
    g_dl_exit = true;
    if (g_thread.joinable())
        g_thread.join();
    g_stopping = true;
    // Storing -1 first turns later location requests into no-ops, and a second call finds no timer
    // to delete.
    int t = g_check_timer.exchange(-1);
    if (t >= 0)
        inet_del_timer(t);
    // A request still in progress is dropped without end_request, which would ask for another one.
    if (g_conn) {
        ztssl_conn_free(g_conn);
        g_conn = nullptr;
    }
    g_loc_state = LOC_IDLE;
}

} // namespace alib
