// Interface objects of the network module (bridge, Ethernet, loopback) and
// their ioctl operations. Every operation reaches the kernel through the
// host-safe layer (platform/netsafe.h). Each returns 0 on success and -1 on
// a null argument or a failed ioctl, after logging the failure.
#pragma once

#include <stdint.h>

#include "platform/msg.h"

// Log module of the network services group and the network module's
// submodule.
#define NSD_LOG_MODULE 0
#define NIFC_SUBMODULE 10
#define NIFC_LOG(level, ...) msg_debug(NSD_LOG_MODULE, NIFC_SUBMODULE, (level), __func__, __LINE__, __VA_ARGS__)

#ifdef __cplusplus
extern "C" {
#endif

enum { IF_TYPE_DEVICE = 0, IF_TYPE_BRIDGE = 1 };

typedef struct nifc_if {
    uint32_t type;
    char name[17];
    int32_t ifindex;          // -1 when the device is absent
    uint32_t host_route;      // gateway of the host route added here, 0 none
    uint32_t gateway_route;   // gateway of the default route added here, 0 none
} nifc_if;

int system_if_init(nifc_if *obj, uint32_t type, const char *name);
int system_if_sock_open(void);
int system_if_sock_close(void);
int system_if_set_flags(const char *name, uint32_t set, uint32_t clear);
int system_if_up(nifc_if *obj);
int system_if_down(nifc_if *obj);
int system_if_resolve(nifc_if *obj);
int system_if_set_mac(nifc_if *obj, const uint8_t *mac);
int system_if_set_ip_mask(nifc_if *obj, uint32_t ip, uint32_t mask);
int system_if_set_mtu(nifc_if *obj, uint32_t mtu);
int system_if_add_gateway_route(nifc_if *obj, uint32_t gw);
int system_if_add_host_route(nifc_if *obj, uint32_t gw);
int system_if_del_gateway_route(nifc_if *obj, uint32_t gw);
int system_if_del_host_route(nifc_if *obj, uint32_t gw);
int system_br_add_bridge(nifc_if *obj);
int system_br_del_bridge(nifc_if *obj);
int system_br_add_if(nifc_if *bridge, nifc_if *member);
int system_br_del_if(nifc_if *bridge, nifc_if *member);
int system_if_config(nifc_if *obj, uint32_t mtu, uint32_t ip, uint32_t mask, uint32_t gw);
int system_if_setup_speed_duplex(nifc_if *obj, int speed, int duplex, int autoneg);
// 0, -40101 (ioctl) or -40209 (unknown rate).
int system_set_wan_rate(nifc_if *obj, uint32_t wan_rate);
// 1 link, 0 no link, -1 ioctl failure.
int system_get_wan_phy_status(const char *name);
// `ifname` of "/network/if_config" (buf of at least 9 bytes). 0 or -1.
int get_wan_dev_name(char *buf);

#ifdef __cplusplus
}
#endif
