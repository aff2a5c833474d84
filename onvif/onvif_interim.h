// Interim form of the ONVIF server's model: the discovery mode that the
// legacy configuration conversion writes. The ONVIF subsystem replaces this
// file (and onvif_interim.cpp) in place.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void onvif_interim_register(void);

// MSG_ALARM_ONVIF_EVENT (0x7009, platform/msg.h): an AlarmActionMsg
// (platform/alarm_msg.h) {alarm event code, state} from the alarm modules.
// States: 1 (4 for a target-type alarm) when an alarm starts, 3 (5) when it
// is sent again while it goes on, 0 when it ends. The ONVIF event handler,
// still to come, turns it into the state of the code's event topic: any
// non-zero state is "active".
static inline int onvif_alarm_state_active(uint32_t state) { return state != 0; }

typedef struct __attribute__((packed)) OnvifDisMode {
    int32_t mode;   // 0 discoverable, 1 not discoverable
} OnvifDisMode;

#ifdef __cplusplus
}
static_assert(sizeof(OnvifDisMode) == 4, "onvif dis_mode");
#endif
