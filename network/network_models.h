// Packed records of the data models `protocol`, `network`, `upnpc` and
// `cet`: the WAN settings, the link records every module follows, and the
// service ports. IPv4 addresses are four bytes in network order.
#pragma once

#include <stdint.h>
#include <string.h>

#include "core/models/shared_sections.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PROTOCOL_WAN_PATH "/protocol/wan"
#define PROTOCOL_STATIC_PATH "/protocol/static"
#define PROTOCOL_DHCP_PATH "/protocol/dhcp"
#define PROTOCOL_PPPOE_PATH "/protocol/pppoe"
#define PROTOCOL_STATUS_PATH "/protocol/status"
#define PROTOCOL_WAN_CAP_PATH "/protocol/wan_capability"
#define IF_CONFIG_PATH "/network/if_config"
#define RESOLV_CONF_PATH "/tmp/resolv.conf"

// Link types (index of the link-operation table) and proto values.
enum { LINK_TYPE_DHCP = 0, LINK_TYPE_STATIC = 1, LINK_TYPE_PPPOE = 2, LINK_TYPE_MAX = 3 };
// Link status values of `wan_status`.
enum { LINK_DOWN = 0, LINK_UP = 1, LINK_LINKING_UP = 2, LINK_LINKING_DOWN = 3 };
// WAN rates ("/protocol/wan" `wan_rate`).
enum { WAN_RATE_AUTO = 0, WAN_RATE_10F, WAN_RATE_10H, WAN_RATE_100F, WAN_RATE_100H, WAN_RATE_1000F };

typedef struct __attribute__((packed)) ProtocolWan {
    uint32_t wan_type;   // dhcp, static, pppoe
    uint32_t wan_rate;   // auto, 10F, 10H, 100F, 100H, 1000F
    uint8_t fac_macaddr[6];
    uint8_t reserved[2];
    uint32_t proto;      // dhcp, static, pppoe
    int32_t operator_info;
} ProtocolWan;

typedef struct __attribute__((packed)) ProtocolStatic {
    uint8_t ipaddr[4];
    uint8_t netmask[4];
    uint8_t gateway[4];
    uint32_t mtu;
    uint8_t pri_dns[4];
    uint8_t snd_dns[4];
    int32_t operator_info;
    uint32_t auto_ip;
    uint8_t fac_ipaddr[4];
} ProtocolStatic;

typedef struct __attribute__((packed)) ProtocolDhcp {
    char hostname[65];
    uint8_t reserved[3];
    uint32_t mtu;
    uint32_t dns_mode;   // manual, dynamic
    uint32_t enable_broadcast;
} ProtocolDhcp;

typedef struct __attribute__((packed)) ProtocolStatus {
    uint32_t ip_change_forbidden;
} ProtocolStatus;

typedef struct __attribute__((packed)) WanCapability {
    uint32_t wan_max_rate;   // DEFAULT, 10H, 10F, 100H, 100F, 1000H, 1000F
} WanCapability;

typedef struct __attribute__((packed)) IfConfig {
    int32_t support_bridge;
    char ifname[9];
    char ethname[9];
    uint8_t reserved[2];
} IfConfig;

typedef struct __attribute__((packed)) StreamOffered {
    uint32_t stream_offerd;
} StreamOffered;

typedef struct __attribute__((packed)) CetPort {
    uint16_t port;
} CetPort;

typedef struct __attribute__((packed)) CetMediaEncrypt {
    uint32_t enabled;
} CetMediaEncrypt;

typedef struct __attribute__((packed)) UpnpcInfo {
    uint32_t enabled;
    uint32_t mode;   // auto, manual
} UpnpcInfo;

typedef struct __attribute__((packed)) UpnpcEntry {
    uint16_t ext_port;
} UpnpcEntry;

// Error codes of the checks.
enum {
    PROTO_ERR_MTU = -50101,
    PROTO_ERR_PRI_DNS = -50102,
    PROTO_ERR_SND_DNS = -50103,
    PROTO_ERR_WAN_RATE = -50109,
    PROTO_ERR_PROTO = -50120,
    PROTO_ERR_WAN_TYPE = -50121,
    PROTO_ERR_HOSTNAME = -40201,
    UPNPC_ERR_PORT_CONFLICT = -62505,
    CET_ERR_FACTORY_PASSWD = -66802,
};

// The data models (tables and checks); called from the models list.
void network_models_register(void);

// Check callbacks (also for tests and fuzzing).
struct ds_bin_area;
struct ds_module_desc;
// The init and check callbacks of `protocol` (its tables are in the models
// list).
extern const struct ds_module_desc protocol_data_model;
int protocol_check(struct ds_bin_area *candidate);
int upnpc_port_check(struct ds_bin_area *candidate);
int cet_check_cb(struct ds_bin_area *candidate);

static inline uint32_t ip4_get(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
static inline void ip4_set(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

#ifdef __cplusplus
}
static_assert(sizeof(ProtocolWan) == 24, "protocol wan");
static_assert(sizeof(ProtocolStatic) == 36, "protocol static");
static_assert(sizeof(ProtocolDhcp) == 80, "protocol dhcp");
static_assert(sizeof(ProtocolStatus) == 4, "protocol status");
static_assert(sizeof(WanCapability) == 4, "wan_capability");
static_assert(sizeof(IfConfig) == 24, "if_config");
static_assert(sizeof(StreamOffered) == 4, "stream_offerd");
static_assert(sizeof(CetPort) == 2, "cet port");
static_assert(sizeof(CetMediaEncrypt) == 4, "cet media_encrypt");
static_assert(sizeof(UpnpcInfo) == 8, "upnpc_info");
static_assert(sizeof(UpnpcEntry) == 2, "upnpc entry");
#endif
