// Interim form of the network subsystem: the onboarding actions and the
// Wi-Fi, provisioning, WAN, port and port-mapping sections that the core,
// the streaming servers and the legacy configuration conversion read or
// write. No Wi-Fi is driven yet: a scan finds nothing and a connection
// cannot start. The network subsystem replaces this file (and
// network_interim.cpp) in place.
#pragma once

#include <stdint.h>

#include "core/datastore/ds_request.h"

#ifdef __cplusplus
extern "C" {
#endif

void network_interim_register(void);

// Interim: the time calibration message, {u32 kind, u32 source}; kind 0 the
// clock is now valid. Sources 1, 2 and 3 are real time sources; the storage
// sends source 0 after setting the clock from the card.
#define MSG_TIME_CALIBRATION 0x5005
typedef struct MsgTimeCalibration {
    uint32_t kind;
    uint32_t source;
} MsgTimeCalibration;

// Actions of module "onboarding".
int onboarding_scan(ds_request *req, struct json_object *param);
int onboarding_connect(ds_request *req, struct json_object *param);
int onboarding_get_connect_status(ds_request *req, struct json_object *param);

typedef struct __attribute__((packed)) WlanAp {
    uint32_t on_boot;   // the soft access point is on
    uint8_t reserved[152];
} WlanAp;

typedef struct __attribute__((packed)) WlanSta {
    uint32_t on_boot;
    uint32_t connect_onboot;
    char key[65];
    char ssid[33];
    uint8_t reserved[18];
    uint32_t security;   // none, wep, psk, psk2, psk-mixed, psk-sae
} WlanSta;

typedef struct __attribute__((packed)) WlanBasic {
    uint32_t factory_flag;
    uint32_t tx_capability;
    uint32_t rx_capability;
} WlanBasic;

typedef struct __attribute__((packed)) FfsBind {
    uint32_t ffs_status;   // 1 while bound through Frustration-Free Setup
} FfsBind;

typedef struct __attribute__((packed)) ProtocolWan {
    uint32_t wan_type;   // dhcp, static, pppoe
    uint8_t reserved[12];
    uint32_t proto;      // dhcp, static, pppoe
    uint8_t reserved1[4];
} ProtocolWan;

// IPv4 addresses in network byte order.
typedef struct __attribute__((packed)) ProtocolStatic {
    uint8_t ipaddr[4];
    uint8_t netmask[4];
    uint8_t gateway[4];
    uint8_t reserved0[4];
    uint8_t pri_dns[4];
    uint8_t snd_dns[4];
    uint8_t reserved1[12];
} ProtocolStatic;

typedef struct __attribute__((packed)) ProtocolStatus {
    uint32_t ip_change_forbidden;
} ProtocolStatus;

typedef struct __attribute__((packed)) WanStatus {
    uint32_t proto;   // dhcp, static, pppoe
    uint8_t link_status;
    uint8_t error_code;
    uint8_t reserved0[2];
    uint8_t ipaddr[4];
    uint8_t netmask[4];
    uint8_t gateway[4];
    uint8_t pri_dns[4];
    uint8_t snd_dns[4];
    uint32_t up_time;
    uint32_t up_speed;
    uint32_t down_speed;
    uint8_t phy_status;
    uint8_t pppoe_link_status;
    uint8_t reserved1[2];
    uint8_t pppoe_ipv4[4];
    uint8_t mac[6];
    uint8_t reserved2[2];
} WanStatus;

typedef struct __attribute__((packed)) PhyStatus {
    uint16_t ether;
    uint16_t wlan;
    uint32_t diag_wlan;
    uint8_t diag_phy;
    uint8_t reserved[3];
} PhyStatus;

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

#ifdef __cplusplus
}
static_assert(sizeof(WlanAp) == 156, "wlan ap0");
static_assert(sizeof(WlanSta) == 128, "wlan sta0");
static_assert(sizeof(WlanBasic) == 12, "wlan basic");
static_assert(sizeof(FfsBind) == 4, "ffs_bind");
static_assert(sizeof(ProtocolWan) == 24, "protocol wan");
static_assert(sizeof(ProtocolStatic) == 36, "protocol static");
static_assert(sizeof(ProtocolStatus) == 4, "protocol status");
static_assert(sizeof(WanStatus) == 56, "wan_status");
static_assert(sizeof(PhyStatus) == 12, "phy_status");
static_assert(sizeof(IfConfig) == 24, "if_config");
static_assert(sizeof(StreamOffered) == 4, "stream_offerd");
static_assert(sizeof(CetPort) == 2, "cet port");
static_assert(sizeof(CetMediaEncrypt) == 4, "cet media_encrypt");
static_assert(sizeof(UpnpcInfo) == 8, "upnpc_info");
static_assert(sizeof(UpnpcEntry) == 2, "upnpc entry");
#endif
