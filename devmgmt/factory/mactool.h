// MacTool, the factory station's main application on the factory management
// server (application 2): reads and writes the factory fields, loads ISP
// data, runs the production tests (GPIO, USB, reset button, line in and
// out, alarm input and output, screen, auto focus, focus values, Wi-Fi
// power cycle), moves files with the station by TFTP, resets and reboots.
//
// The device's tools (ubus, iwpriv, gpio_operate, usb_operate_*, tftp, the
// "interface" kernel module) run through the device-command layer; values
// from the station are single arguments, never a shell line. Event loop
// only; the test flags are shared with the message handlers unlocked.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "devmgmt/factory/zmpd.h"

#ifdef __cplusplus
extern "C" {
#endif

// Messages of the production tests.
#define MACTOOL_TFTP_SERVER "192.168.1.120"
#define MACTOOL_EFUSE_DEVID_PATH "/tmp/base-files/etc/get_efuse_devid"
#define MACTOOL_RESET_HOOK "/hooks/post_reset_hook.sh"

// The ZmpAppHandler of application 2.
int mactool_handle(uint8_t *payload, int len, uint8_t *reply, ZmpLaterCallback *later);

// Reply TLV for a read data type at `out` (16360 bytes free): its length,
// or -1.
int fill_mt_tlv_data(uint16_t data_type, uint8_t *out);
// One write: the first TLV record at `rec` (`avail` bytes): 0 or the
// writer's / tool's result (1, 2, 3, 4, -1).
int execute_mt_tlv_data(const uint8_t *rec, size_t avail);

// Message handlers: screen-test results (0x9002), intermediate results
// (0x9003), GPIO events (40).
int mactool_screen_result_handle(uint32_t id, const void *data, uint32_t len);
int mactool_screen_state_handle(uint32_t id, const void *data, uint32_t len);
int mactool_gpio_handle(uint32_t id, const void *data, uint32_t len);

// Registers application 2 with the server (the module's start).
int mactool_start(void);

// Tests and fuzzing: what operation 6 runs in place of "reboot -f" (null:
// the reboot again).
void mactool_set_reboot_hook(void (*fn)(void));

// Tests: the test flags, the screen results and the ISP transfer as at
// start.
void mactool_reset_state(void);

#ifdef __cplusplus
}
#endif
