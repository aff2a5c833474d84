// The "p2p" module: direct UDP paths to remote clients through both sides'
// NATs.
//
// A client learns its public and private addresses from a STUN server and
// asks the camera, through the cloud, with the action "request_p2p". The
// camera learns its own addresses from the same STUN server, sends
// footprints with a small TTL to open its own NAT, then punches with SYN and
// SYN ACK datagrams on several candidate paths at once. The first path that
// completes wins: the punched socket and the peer's address go to the HTTP
// streaming server in P2P_HTTP_MSG (p2p_udt.h), which runs UDT over it.
//
// Everything here runs on the event loop (actions, timers, socket watches,
// message handlers); the session table has no lock.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <time.h>

#include "core/datastore/ds_request.h"
#include "streaming/p2p/p2p_udt.h"
#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

// Registers the module (called once from the process's registration list).
void p2p_register(void);

#define P2P_CTRL_MSG_LEN 72   // char[65] sid at 0, u32 value at 68 (0 frees the session)

#define P2P_MAX_SESSIONS 16
#define P2P_SESSION_TIMEOUT_S 15   // a session not ready after this many ticks is dropped
#define P2P_NAT_TYPE 14

// Error codes of the module's actions.
enum {
    P2P_ERR_INVALID_PARAM = -52001,
    P2P_ERR_NO_SUCH_SESSION = -52005,
    P2P_ERR_SETUP = -52007,
    P2P_ERR_NO_SESSION = -52008,
    P2P_ERR_V1_UNSUPPORTED = -52016,
};

enum P2pStatus {
    P2P_STATUS_FREE = 0,
    P2P_STATUS_INITIAL = 1,
    P2P_STATUS_DNS_NSLOOKUP = 2,
    P2P_STATUS_STUN_QUERY = 3,
    P2P_STATUS_UDP_SEND_FP = 4,
    P2P_STATUS_UDP_WAIT_REPLY = 5,
    P2P_STATUS_UDP_PUNCH = 6,
    P2P_STATUS_P2P_READY = 7,
};

// Punch paths, and the index of each one's state in `path_state`.
enum P2pPath {
    P2P_PATH_NONE = -1,
    P2P_PATH_LAN = 0,
    P2P_PATH_PUNCH_RANGE = 1,   // public port range, punch socket
    P2P_PATH_PUNCH_FIXED = 2,   // peer's fixed port, punch socket
    P2P_PATH_FIXED_RANGE = 3,   // public port range, fixed socket
    P2P_PATH_FIXED_FIXED = 4,   // peer's fixed port, fixed socket
    P2P_PATH_OTHER = 5,
    P2P_PATH_COUNT = 5,
};

// Path states.
enum { P2P_PATH_IDLE = 0, P2P_PATH_SYN_SENT = 1, P2P_PATH_SYN_RECVD = 2, P2P_PATH_SYNACK_RECVD = 3 };

typedef struct P2pRequest {
    char version[16];      // not filled
    char app_version[16];  // not filled
    char stun_host[128];
    uint16_t stun_port;
    char pub_ip[16];
    uint16_t pub_port;
    char pri_ip[16];
    uint16_t pri_port;
    int32_t nat_type;
    uint32_t is_video_share;
    char share_id[P2P_SHARE_ID_LEN + 1];
    int32_t seq_num;
} P2pRequest;

typedef struct P2pResponse {
    char sid[P2P_SID_LEN + 1];
    char pub_ip[16];       // the camera's own addresses
    uint16_t pub_port;
    char pri_ip[16];
    uint16_t pri_port;
    int32_t nat_type;
    uint32_t is_ready;
    int32_t footprint_ttl;
    uint32_t punch_started;
} P2pResponse;

typedef struct P2pSession {
    int32_t status;
    char sid[P2P_SID_LEN + 1];
    P2pRequest req;
    P2pResponse resp;
    // punch context
    const char *syn_text;              // the sid
    struct sockaddr_in peer_private;
    struct sockaddr_in peer_public;
    uint32_t own_port_preserved;
    uint32_t peer_port_preserved;
    int32_t path_state[P2P_PATH_COUNT];
    int fixed_sock;
    int fixed_watch;
    struct sockaddr_in peer_fixed;
    struct sockaddr_in winner;
    uint32_t winner_on_fixed;
    int32_t winning_path;
    uint32_t footprints_sent;
    uint32_t range_syn_count;
    // the rest
    char wan_ifname[64];
    struct sockaddr_in stun_server;
    int punch_watch;
    int punch_sock;
    int timer;
    uint32_t seconds;
    uint32_t wait_ticks;
} P2pSession;

// Actions of module "p2p" (method "do").
int req_request_p2p_handle(ds_request *req, struct json_object *param);
int req_is_p2p_ready_handle(ds_request *req, struct json_object *param);
int req_p2p_v1_handle(ds_request *req, struct json_object *param);

// Message 0x6004.
int p2p_ctrl_notify_handle(uint32_t id, const void *data, uint32_t len);
// Message 0x98: the punched socket becomes a UDT client of the HTTP
// streaming server (P2PStart), unless the message's ignore flag is set.
// Only a socket this module handed over and that is still in flight is
// taken; any other number in the message is left alone.
int p2p_http_msg_handle(uint32_t id, const void *data, uint32_t len);
// Takes a socket in flight out of the module's hands (a receiver of the
// hand-over other than p2p_http_msg_handle): 1 when it was in flight.
int p2p_handover_take(int fd);

// 0 when the share may be watched now, else -1.
int vs_check_time(int32_t seq_num, const char *share_id);

// ---- rules of the sessions, for the module and its tests

// "host[:port]" (at most 127 characters) into host and port (3478 when
// absent or not a port number). 0, or -1 for an empty or over-long text.
int p2p_parse_stun_url(const char *url, char *host, size_t host_size, uint16_t *port);
// The "fixed" port that belongs to a private port: p + 1000, wrapped into
// 49152 and up past 64535.
uint16_t p2p_fixed_port(uint16_t port);
// 1 for 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16 (network order in).
int p2p_is_private_addr(uint32_t addr_be);
// Which path a datagram came on, from the socket it arrived at and its
// source (P2P_PATH_LAN ... P2P_PATH_OTHER).
int p2p_classify_path(const P2pSession *s, int on_fixed_socket, const struct sockaddr_in *src);
// The share period text against a local time: 0 allowed, -1 not.
int vs_check_period(const char *period, const struct tm *now);
// "MAC-seconds-16 random letters and digits" into `out` (65 bytes). 0 or -1.
int p2p_make_sid(char *out, size_t size, const char *mac, long seconds);

// ---- tests

P2pSession *p2p_session_slot(int slot);
// One run of a session's one-second timer.
void p2p_session_tick(P2pSession *s);
// The module's start and stop callbacks.
int p2p_start(void);
int p2p_stop(void);

#ifdef __cplusplus
}
#endif
