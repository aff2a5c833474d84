// The hand-over of punched sockets to the HTTP streaming server: the p2p
// module takes message 0x98 (P2P_HTTP_MSG) itself and makes a UDT client of
// it (P2PStart); this glue lets the server take the client as a session of
// connection type "p2p" (its accept and stop hooks) and gives the server's
// sessions their transport over UDT.
//
// Built against the HTTP streaming server when it is part of the build;
// otherwise there is no accept hook and P2PStart closes the socket, so that
// no punched socket outlives its message.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The p2p module's start and stop (event loop).
void p2p_http_attach(void);
void p2p_http_detach(void);

#ifdef __cplusplus
}
#endif
