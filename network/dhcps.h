// The DHCP server module `dhcps`: hands out addresses to the clients of the
// device's own access point. The Wi-Fi manager starts it with
// MSG_DHCPS_START (a DhcpsStartMsg, the layout of "/wlan/dhcps_def") when
// the access point is up and stops it with MSG_DHCPS_STOP. One UDP socket
// on port 67, 128 leases in memory (never stored), ARP probes before an
// address is given, a one-second ageing timer; everything on the event loop.
// The socket is opened only where the network may be reached (see
// platform/netsafe.h).
#pragma once

#include <stdint.h>

#include "core/datastore/ds.h"
#include "network/wlan/wlan_models.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef WlanDhcpsDef DhcpsStartMsg;

enum {
    DHCPS_LEASES = 128,
    DHCPS_OFFERED = 2,
    DHCPS_ACKED = 5,
    DHCPS_RESERVED = 0,
};

typedef struct DhcpsLease {
    char hostname[32];
    uint8_t chaddr[6];
    uint32_t state;
    uint32_t yiaddr;   // network order; 0: unused entry
    int32_t expires;   // seconds left; 0 expired; -1 never
} DhcpsLease;

extern const ds_module_desc dhcps_main;
void dhcps_register(void);

int dhcps_start_cb(uint32_t id, const void *data, uint32_t len);
int dhcps_stop_cb(uint32_t id, const void *data, uint32_t len);

// Tests and fuzzing: one received message (DHCP_MSG_SIZE bytes, as the
// socket read leaves it), the lease table and its ageing tick, and the
// sender that replies go through (NULL: the packet socket).
void dhcps_handle_message(uint8_t *msg);
const DhcpsLease *dhcps_leases(void);
void dhcps_tick(void);
typedef int (*dhcps_sender)(const uint8_t *msg, uint32_t dst_ip, const uint8_t *dst_mac);
void dhcps_set_sender(dhcps_sender s);
// Starts from the given configuration without socket or timer (tests).
int dhcps_configure(const DhcpsStartMsg *m, const uint8_t mac[6]);
// Option 12 as stored: at most 31 bytes, 30 when the 31st would split a
// two-byte character.
void dhcps_host_name(const uint8_t *opt, int len, char out[32]);

#ifdef __cplusplus
}
#endif
