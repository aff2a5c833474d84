// The wireless tool, application 4 of the factory management server: reads
// and sets the access point's settings ("/wlan/ap0") and drives the Wi-Fi
// chip's calibration and test modes through "wlan_operate", every value a
// single argument of it, never a shell line. The module `wirelesstool`
// registers it at start. Event loop only; the commands block it while they
// run.
#pragma once

#include <stdint.h>

#include "devmgmt/factory/zmpd.h"

#ifdef __cplusplus
extern "C" {
#endif

// ZmpAppHandler of application 4.
int wireless_tool_handle(uint8_t *payload, int len, uint8_t *reply, ZmpLaterCallback *later);
void wirelesstool_main(void);

#ifdef __cplusplus
}
#endif
