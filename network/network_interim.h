// Interim form of the Wi-Fi side of the network subsystem: the onboarding
// actions and the Wi-Fi and provisioning sections that the core and the
// legacy configuration conversion read or write. No Wi-Fi is driven yet: a
// scan finds nothing and a connection cannot start. The Wi-Fi subsystem
// replaces this file (and network_interim.cpp) in place. The wired side
// (protocol, network, cet, upnpc) is network_models.h.
#pragma once

#include <stdint.h>

#include "core/datastore/ds_request.h"

#ifdef __cplusplus
extern "C" {
#endif

void network_interim_register(void);

// The time calibration message (0x5005) is network/time_calibration.h.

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

typedef struct __attribute__((packed)) WlanDiagnose {
    uint32_t sta_fail_reason;
} WlanDiagnose;

typedef struct __attribute__((packed)) WlanBasic {
    uint32_t factory_flag;
    uint32_t tx_capability;
    uint32_t rx_capability;
} WlanBasic;

typedef struct __attribute__((packed)) FfsBind {
    uint32_t ffs_status;   // 1 while bound through Frustration-Free Setup
} FfsBind;

#ifdef __cplusplus
}
static_assert(sizeof(WlanAp) == 156, "wlan ap0");
static_assert(sizeof(WlanSta) == 128, "wlan sta0");
static_assert(sizeof(WlanBasic) == 12, "wlan basic");
static_assert(sizeof(WlanDiagnose) == 4, "wlan diagnose");
static_assert(sizeof(FfsBind) == 4, "ffs_bind");
#endif
