// The DHCP client module `dhcpc`: obtains and keeps an IPv4 lease for the
// WAN interface. The network module starts and stops it with
// MSG_DHCPC_CTRL and applies what it reports with MSG_DHCPC_STATUS. Runs on
// the event loop (socket callback, 1 s timer, message handler).
#pragma once

#include <stdint.h>

#include "core/datastore/ds.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    DHCPC_STOPPED = 0,
    DHCPC_INIT_SELECTING = 1,
    DHCPC_SELECTING = 2,
    DHCPC_REQUESTING = 3,
    DHCPC_BOUND = 4,
    DHCPC_RENEWING = 5,
    DHCPC_REBINDING = 6,
    DHCPC_RECONNECT_RENEWING = 9,
    DHCPC_RECONNECT_REBINDING = 10,
};

extern const ds_module_desc dhcpc_main;

int dhcpc_ctrl_callback(uint32_t id, const void *data, uint32_t len);
// One received DHCP message as the packet socket would hand it over (tests
// and fuzzing feed it directly).
void dhcpc_handle_message(const uint8_t *msg);
// The retransmission table and the current state (tests).
extern const uint8_t dhcpc_discover_table[20];
int dhcpc_state(void);
uint32_t dhcpc_xid(void);
// T1 and T2 of the lease, seconds from its start.
void dhcpc_lease_times(int64_t *t1, int64_t *t2);

#ifdef __cplusplus
}
#endif
