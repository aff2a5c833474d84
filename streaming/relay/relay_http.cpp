// The hand-over to the HTTP streaming server, when it is in the build.
//
// relay_http_accept runs on the event loop; the server serves its sessions
// on the transmit thread, so the session table is entered under the
// transmit layer's lock. The server hands each relay-backed session back
// when it ends, through the relay ops.
#include "streaming/http/http_server.h"
#include "streaming/relay/relay.h"
#include "streaming/trans/trans.h"

extern "C" int relay_http_accept(int sock, const char *addr, RelayConnParam *param)
{
    if (!param)
        return -1;
    trans_lock();
    int rc = ZTHttpOnAccept(http_server_instance(), sock, addr, &param->http, nullptr, 0);
    trans_unlock();
    return rc;
}

namespace {

// Called on the transmit thread once per relay-backed session the server
// destroys; the record and its TLS client are ours again from then on.
const HttpRelayOps k_relay_ops = {.stopped = relay_http_session_stopped};

} // namespace

extern "C" void relay_http_attach(void) { http_session_set_relay_ops(&k_relay_ops); }
