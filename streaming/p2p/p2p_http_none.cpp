// Without the HTTP streaming server in the build nothing takes punched
// sockets: P2PStart finds no accept hook and closes them (see p2p_http.h).
#include "streaming/p2p/p2p_http.h"

extern "C" void p2p_http_attach(void) {}

extern "C" void p2p_http_detach(void) {}
