// The Realtek driver's two contexts (one access point, one station), shared
// by the driver operations, the hostapd side and the supplicant side.
#pragma once

#include "network/wlan/wlan_hostapd.h"
#include "network/wlan/wlan_ops.h"
#include "network/wlan/wlan_supplicant.h"

struct RtlApCtx {
    uint32_t index;
    char mac[18];
    WlanApConfig config;
    char ifname[32];
    uint32_t status;
    HostapdCtx hostapd;
};

struct RtlStaCtx {
    uint32_t index;
    uint32_t connected;
    WlanStaConfig config;
    char ifname[33];
    uint32_t status;
    uint32_t connect_status;
    uint32_t password_error;
    SupplicantCtx supplicant;
};

extern RtlApCtx g_rtl_ap;
extern RtlStaCtx g_rtl_sta;

// Rounds of the station start (power cycle, module, supplicant) before it
// reports failure, and how long the module may take to create "wlan0".
#define RTL_STA_START_ROUNDS 3
#define RTL_WLAN0_WAIT_SECONDS 10
