// The network module: the wired side of the device and the addressing of
// its WAN. It brings the Ethernet device, the bridge and loopback up,
// follows the physical link, applies static settings or DHCP leases, and is
// the only writer of `wan_status`. Everything runs on the event loop except
// the asynchronous IP-conflict probe (idle worker).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/datastore/ds.h"
#include "network/nifc_if.h"
#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

// Start and stop of the DHCP client and its results (52 bytes, the
// device's byte order, the same layout both ways).
typedef struct DhcpcCtrlMsg {
    uint32_t call_bk_id;
    uint32_t ctrl;      // 1 start, 0 stop
    uint32_t status;    // 0 stopped or refused, 1 lease or no answer, 4 (re)started
    uint32_t code;
    uint32_t ipaddr;    // addresses in network order
    uint32_t netmask;
    uint32_t gateway;
    uint32_t mtu;
    uint32_t pri_dns;
    uint32_t snd_dns;
    uint8_t reserved[6];
} DhcpcCtrlMsg;
#define DHCPC_CTRL_MSG_LEN 52
void dhcpc_msg_encode(const DhcpcCtrlMsg *m, uint8_t out[DHCPC_CTRL_MSG_LEN]);
// -1 unless `len` is exactly DHCPC_CTRL_MSG_LEN.
int dhcpc_msg_decode(const void *data, uint32_t len, DhcpcCtrlMsg *m);

typedef struct LinkTypeOps {
    int (*link_up)(void);
    int (*link_down)(uint32_t reason);
} LinkTypeOps;

void link_status_update(uint8_t link_status, uint8_t error_code, uint32_t ipaddr, uint32_t netmask, uint32_t pri_dns,
                        uint32_t snd_dns, uint32_t gateway, uint32_t proto);
void link_type_add(uint32_t type, const LinkTypeOps *ops);
uint32_t nifc_get_link_type(void);
// Wall-clock seconds of the last LINK_UP.
int64_t nifc_link_up_time(void);
int nifc_set_wan_if(uint32_t mtu, uint32_t ip, uint32_t mask, uint32_t gw);

// The resolver file from a DNS pair: "nameserver" lines for the servers and
// the fixed fallbacks. Returns the text (for tests) through `out`.
size_t nifc_resolver_text(uint32_t pri_dns, uint32_t snd_dns, char *out, size_t size);
// Whether a `wan_status` change from (old status, old code) to the new one
// must be announced with a change notice.
int nifc_link_notice(uint8_t old_status, uint8_t old_code, uint32_t old_ip, uint32_t old_gw, uint8_t status,
                     uint8_t code, uint32_t ip, uint32_t gw);

// Message handlers (also for tests and fuzzing).
int dhcpc_status_callback(uint32_t id, const void *data, uint32_t len);
int nifc_network_diagnose_callback(uint32_t id, const void *data, uint32_t len);
int nifc_cloud_sdk_callback(uint32_t id, const void *data, uint32_t len);
int nifc_reset_wifi_callback(uint32_t id, const void *data, uint32_t len);
int nifc_mac_update_handle(uint32_t id, const void *data, uint32_t len);
int nifc_cmd_handler(uint32_t id, const void *data, uint32_t len);
int phy_status_update(struct json_object *param);

// The interface settings side (nifc_proto.cpp).
void nifc_proto_init(void);
void nifc_proto_register_actions(void);
void nifc_register_pre_set_hooks(void);
int get_wan_status(ds_request *req, struct json_object *answer);
int pre_set_static(ds_request *req, int method, const char *section, struct json_object *value, int is_list);
int check_wan_type_change(ds_request *req, int method, const char *section, struct json_object *value,
                          int is_list);
int nifc_get_network_interfaces(ds_request *req, struct json_object *param);
int nifc_set_network_interfaces(ds_request *req, struct json_object *param);
int nifc_check_ip_conflict_async(ds_request *req, struct json_object *param);
int nifc_get_ip_conflict_status(ds_request *req, struct json_object *param);
int nifc_check_ip_conflict(ds_request *req, struct json_object *param);
int get_dhcp_ip(ds_request *req, struct json_object *param);
int release_static_ip(ds_request *req, struct json_object *param);

// Registration of the modules protocol, network and dhcpc.
void network_register(void);

#ifdef __cplusplus
}
#endif
