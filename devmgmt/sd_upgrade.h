// SD-card upgrade of the factory line (see sd_upgrade.cpp): the card's
// "factory_up_boot.bin", when a card is inserted before start-up is done.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Reads the result LEDs (words 7 and 8 of "/gpio/gpio_cfg") and attaches
// 0x7001, 38 and 147. 0 or -1.
int sd_upgrade_init(void);

int sd_upgrade(const char *device);
int sd_fw_ready_cb(uint32_t id, const void *data, uint32_t len);
int upgrade_main_pinfo_cb_sd(uint32_t id, const void *data, uint32_t len);
int sd_upgrade_res_cb(uint32_t id, const void *data, uint32_t len);

// Tests: what replaces the manual-restart wait, and the request id of a
// card upgrade the test stands for.
void sd_upgrade_set_wait_hook(void (*hook)(int success));
void sd_upgrade_set_request_id(uint32_t id);

#ifdef __cplusplus
}
#endif
