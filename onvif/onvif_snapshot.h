// The still picture at "/snapshot" of the web port, the address media2's
// GetSnapshotUri hands out (onvif_snapshot.cpp).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define ONVIF_SNAPSHOT_PATH "/snapshot"

// Registers the route with the local HTTP server: 0 or -1.
int onvif_snapshot_register(void);

#ifdef __cplusplus
}
#endif
