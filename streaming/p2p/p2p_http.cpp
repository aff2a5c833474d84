// Hand-over of punched sockets to the HTTP streaming server (see p2p_http.h).
#include "streaming/p2p/p2p_http.h"

#include <limits.h>
#include <stdint.h>

#include "streaming/http/http_server.h"
#include "streaming/http/http_session.h"
#include "streaming/p2p/p2p_log.h"
#include "streaming/p2p/p2p_udt.h"
#include "streaming/trans/trans.h"

namespace {

P2pUdtClient *client_of(void *p) { return static_cast<P2pUdtClient *>(p); }
int len_of(uint32_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// The session transport, called by the HTTP sessions on the transmit thread.
int ops_state(void *p) { return p2p_udt_state(client_of(p)); }
int ops_recv(void *p, uint8_t *buf, uint32_t len) { return P2PUdtGetBuffer(client_of(p), buf, len_of(len)); }
int ops_send(void *p, const uint8_t *buf, uint32_t len) { return p2p_send(client_of(p), buf, len_of(len)); }
void ops_mark_closed(void *p) { p2p_udt_mark_closed(client_of(p)); }
void ops_free(void *p) { P2PFree(client_of(p)); }
// The UDP socket belongs to UDT's receiving thread: nothing to select on.
int ops_fd(void *) { return -1; }

const HttpP2pOps k_transport = {ops_state, ops_recv, ops_send, ops_mark_closed, ops_free, ops_fd};

// Event loop (P2PStart): the session table belongs to the transmit thread,
// so its lock is taken around the accept.
int on_accept(void *server, int udp_sock, const char *peer_ip, P2pUdtClient *c)
{
    trans_lock();
    int r = ZTHttpOnAccept(static_cast<ZTHttpServer *>(server), udp_sock, peer_ip, nullptr, c, 1);
    trans_unlock();
    return r;
}

// Event loop (P2PStop).
int stop_owner(void *server, P2pUdtClient *c)
{
    auto *srv = static_cast<ZTHttpServer *>(server);
    int found = 0;
    for (int i = 0; i < HTTP_MAX_SESSIONS && !found; i++) {
        http_session_lock();
        HTTPSession *s = srv->sessions[i];
        if (s && s->conn_type == HTTP_CONN_P2P && s->p2p == c) {
            s->close_req = 2;
            found = 1;
        }
        http_session_unlock();
    }
    return found;
}

} // namespace

extern "C" void p2p_http_attach(void)
{
    http_session_set_p2p_ops(&k_transport);
    p2p_http_ops ops{on_accept, stop_owner, http_server_instance()};
    p2p_udt_set_http_ops(&ops);
}

extern "C" void p2p_http_detach(void)
{
    // The transport stays: sessions already handed over keep running until
    // the HTTP server closes them.
    p2p_udt_set_http_ops(nullptr);
}
