// The LAN discovery module `zdpd`: answers ZDP requests of the phone
// application on UDP 20002 from its thread "zdpd_listen" (the camera's
// identity and address, and an information block encrypted for the asker).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ds_change_notice;

void zdpd_register(void);
int zdpd_init(void);
int zdpd_start(void);
int zdpd_stop(void);
int zdpd_reload(struct ds_change_notice *notice);
// Message 20489 (the cloud client's notice): kind 2 re-reads the device data.
int zdpd_cloud_msg_handler(uint32_t id, const void *data, uint32_t len);
// Re-reads the factory MAC and the WAN address; an address change opens the
// 60 s in which the extension filters are ignored. Any thread.
void zdpd_get_local_ip(void);

// What one discovery request may cost: the asker's RSA key at most
// ZDP_KEY_MAX_BITS of modulus and ZDP_KEY_MAX_EXPONENT of exponent, and
// keyed answers (every answer is) at most ZDP_KEYED_PER_SECOND in total
// after a burst of ZDP_KEYED_BURST. Refusals are logged at most once per
// ZDP_REFUSAL_LOG_INTERVAL_MS.
#define ZDP_KEY_MAX_BITS 2048
#define ZDP_KEY_MAX_EXPONENT 0x100000000ull
#define ZDP_KEYED_PER_SECOND 5
#define ZDP_KEYED_BURST 5
#define ZDP_REFUSAL_LOG_INTERVAL_MS 10000
#define ZDP_REFUSED (-2)

// Builds the reply text of a version-2 discovery request (`req` is the
// request's JSON text) for a peer at `peer_ip` (host order). 0 and the text
// in `out` (at most `size` - 1 characters), -1: nothing is sent, or
// ZDP_REFUSED: the request's key or the keyed rate refused it (logged within
// a ration) and nothing is sent.
int zdpd_build_discovery_app_packet(const char *req, size_t req_len, uint32_t peer_ip, char *out, size_t size);

// Handles one received datagram as the listener does (answer now, queue a
// delayed answer, or drop) and sends on `fd`. For the listener and tests.
void zdpd_handle_datagram(int fd, const uint8_t *buf, size_t n, const void *peer, uint32_t peer_len);

// Tests: the port the next listener binds (default 20002; 0 any), the port
// bound, the key and IV of this start, the number of queued answers, the
// extension-ignore flag, and an end to the listener thread (joined).
void zdpd_set_listen_port(uint16_t port);
uint16_t zdpd_bound_port(void);
void zdpd_get_aes(uint8_t key[16], uint8_t iv[16]);
int zdpd_delayed_count(void);
int zdpd_ignoring_ext(void);
void zdpd_shutdown(void);
// Tests: the monotonic clock in microseconds (NULL: the platform's).
void zdpd_set_clock(uint64_t (*now_us)(void));

#ifdef __cplusplus
}
#endif
