// Footprint TTL: the IP TTL of the P2P footprint datagrams, large enough to
// open the camera's own NAT and small enough not to reach the peer's.
//
// The tracker measures hop counts to the camera's own public address (the
// local NAT) and to peers' public addresses with ICMP echo requests on raw
// sockets, remembers a TTL that once led to a successful punch, and
// otherwise cycles through guesses.
//
// Everything here runs on the event loop (actions, timer, socket watches);
// the tracker's state has no lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { FPTTL_IDLE = 0, FPTTL_PING_PENDING = 1, FPTTL_HOPS_KNOWN = 2, FPTTL_PING_FAILED = 3 };
enum { FPTTL_TRY_SAVED = 0, FPTTL_TRY_LOCALNAT = 1, FPTTL_TRY_REMOTENAT = 2, FPTTL_TRY_GUESS = 3 };
enum {
    FPTTL_MAX_REMOTE = 8,
    FPTTL_TICK_MS = 1500,
    FPTTL_ECHO_LEN = 64,
    FPTTL_FIRST_GUESS = 2,
    FPTTL_LAST_GUESS = 7,
};

typedef struct FootprintTtlItem {
    int32_t state;
    int32_t pings;          // echo requests sent on the current socket
    int watch;              // socket watch id, -1 none
    int sock;               // raw ICMP socket, -1 none
    int32_t hops;           // measured hop count, -1 unknown
    int32_t try_state;      // FPTTL_TRY_*
    int32_t saved_ttl;      // -1 none
    uint32_t saved_use_time;   // seconds
    int32_t saved_use_count;
    int32_t next_guess;
    uint32_t addr;          // IPv4, network order
} FootprintTtlItem;

// Resets every item and starts the 1,500 ms tick. 0 or -1.
int fpttl_init_timer(void);
// Deletes the tick, closes every item's ping socket, resets.
void fpttl_stop(void);
// The camera's own public address (from STUN): probed again when it changed
// or was never probed.
void fpttl_set_localnat_ipstr(const char *ip);
// A peer's public address: gets an item (and probes) unless it has one.
void fpttl_add_remote_ipstr(const char *ip);
// The footprint TTL for a punch towards the peer's public address; an
// address that does not parse gives 2.
int fpttl_get(const char *peer_ip);
// A punch towards the peer succeeded with `ttl`: it is tried first next time.
void fpttl_set(const char *peer_ip, int ttl);

// ---- steps of the probing, for the tracker and its tests

// The 64-byte echo request: type 8, code 0, checksum, identifier (host
// order), big-endian sequence number, the marker 0x12345678 (host order).
void fpttl_build_echo_request(uint8_t out[FPTTL_ECHO_LEN], uint16_t ident, uint16_t seq);
// Hop count from the TTL of an echo reply: the distance below the nearest
// common initial TTL (32, 64, 128, 255); -1 for none (255 itself, or a
// count of 31 and more).
int fpttl_hops_from_ttl(int ttl);
// Reads an IPv4 datagram from a raw ICMP socket: the IP TTL when it is an
// echo reply of at least 76 bytes with a sane header, else -1.
int fpttl_parse_echo_reply(const uint8_t *data, size_t len);

// ---- tests

// The items (local first, then the 8 remote slots); never NULL.
FootprintTtlItem *fpttl_local_item(void);
FootprintTtlItem *fpttl_remote_item(int slot);
int fpttl_remote_count(void);
// Replaces the seconds clock used for saved-TTL aging (NULL: the monotonic
// clock).
void fpttl_set_clock(uint32_t (*now)(void));
// Feeds a reply datagram as if read from `item`'s socket from `src` (network
// order): 0 taken, -1 ignored.
int fpttl_handle_reply(FootprintTtlItem *item, uint32_t src, const uint8_t *data, size_t len);

#ifdef __cplusplus
}
#endif
