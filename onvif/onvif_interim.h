// Interim form of the ONVIF server's model: the discovery mode that the
// legacy configuration conversion writes. The ONVIF subsystem replaces this
// file (and onvif_interim.cpp) in place.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void onvif_interim_register(void);

typedef struct __attribute__((packed)) OnvifDisMode {
    int32_t mode;   // 0 discoverable, 1 not discoverable
} OnvifDisMode;

#ifdef __cplusplus
}
static_assert(sizeof(OnvifDisMode) == 4, "onvif dis_mode");
#endif
