// Interim form of the provisioning side of the network subsystem: the
// section "/ffs/ffs_bind" that the core and the legacy configuration
// conversion read or write. The provisioning work replaces this file (and
// network_interim.cpp) in place. The Wi-Fi records are
// network/wlan/wlan_models.h; the wired side (protocol, network, cet,
// upnpc) is network_models.h; onboarding is onboarding.h.
#pragma once

#include <stdint.h>

#include "core/datastore/ds_request.h"
#include "network/wlan/wlan_models.h"

#ifdef __cplusplus
extern "C" {
#endif

void network_interim_register(void);

// The time calibration message (0x5005) is network/time_calibration.h.

typedef struct __attribute__((packed)) FfsBind {
    uint32_t ffs_status;   // 1 while bound through Frustration-Free Setup
} FfsBind;

#ifdef __cplusplus
}
static_assert(sizeof(FfsBind) == 4, "ffs_bind");
#endif
