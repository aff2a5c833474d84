// Bytes from an HTTP streaming client through the session parser: the POST
// request with its headers, the multipart parts (boundary lines, part
// headers, JSON requests, "audio/mp2t" talk and upload audio), received in
// pieces of any size.
//
// Input: byte 0 picks the session's situation (no request yet, logged in,
// talking, uploading),
// byte 1 the receive piece size, the rest is what the client sends. In the
// first situation bit 2 of byte 0 says whether the client must authenticate.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/msg.h"
#include "platform/orva_root.h"
#include "streaming/http/http_server.h"
#include "streaming/http/http_session.h"
#include "streaming/rtsp/rtsp_auth.h"

namespace {

int discard_audio(int, const uint8_t *, uint32_t len) { return (int)len; }
int keep_fd(int) { return 0; }

AuthManager *auth()
{
    static AuthManager m;
    static bool ready = false;
    if (!ready) {
        initAuthManager(&m, RTSP_AUTH_MAX_FAILURES, RTSP_AUTH_LOCK_SECONDS);
        ready = true;
    }
    return &m;
}

std::string g_root;

void remove_root() { std::filesystem::remove_all(g_root); }

void setup_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // Upload requests write their files under the root: a private one.
    char dir[] = "/tmp/orva-fuzz-http-XXXXXX";
    if (mkdtemp(dir)) {
        g_root = dir;
        orva_set_root(dir);
        atexit(remove_root);
    }
    msg_set_debug_level(1, 9);   // quiet: the parser logs every refusal
    http_server_set_realm("ORVA IP-Camera");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    if (size < 2)
        return 0;
    auto *s = (HTTPSession *)calloc(1, sizeof(HTTPSession));
    if (!s)
        return 0;
    HTTPSessionInit(s);
    s->server = http_server_instance();
    s->auth_manager = auth();
    s->close_req = 1;
    snprintf(s->client_ip, sizeof s->client_ip, "127.0.0.1");
    switch (data[0] & 3) {
    case 0:
        s->need_auth = data[0] & 4 ? 1 : 0;
        break;
    case 1:
        s->request = 1;
        s->state = HTTP_STATE_INIT;
        snprintf(s->boundary, sizeof s->boundary, "--client-stream-boundary--");
        break;
    case 2:
    case 3:
        s->request = 1;
        s->state = HTTP_STATE_PLAYING;
        snprintf(s->boundary, sizeof s->boundary, "--client-stream-boundary--");
        if ((data[0] & 3) == 2) {
            s->stream = HTTP_STREAM_TALK;
        } else {
            s->stream = HTTP_STREAM_USR_DEF_AUDIO;
            s->audio_fd = 3;   // never written: the writer below discards
            s->audio_write = discard_audio;
            s->audio_close = keep_fd;
            s->audio_finish = keep_fd;
        }
        break;
    }
    size_t piece = data[1] ? data[1] * 37u : HTTP_SESSION_BUF_SIZE;
    size_t off = 2;
    while (off < size) {
        size_t room = HTTP_SESSION_BUF_SIZE - s->rx_len;
        size_t n = std::min({piece, size - off, room});
        if (n == 0) {
            // A full buffer that the parser did not drain: the real session
            // is closed then.
            break;
        }
        // The receive buffer exists only while it holds bytes, as in the
        // server's passes.
        if (!s->rx && !(s->rx = (uint8_t *)malloc(HTTP_SESSION_BUF_SIZE)))
            break;
        memcpy(s->rx + s->rx_len, data + off, n);
        s->rx_len += (uint32_t)n;
        off += n;
        if (HTTPSessionProcessBuffer(s) < 0)
            break;
        HTTPSessionReleaseIdleBuffers(s);
    }
    HTTPSessionDeinit(s);
    free(s);
    return 0;
}
