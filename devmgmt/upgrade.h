// The module `upgrade`: takes a firmware image from any source through
// message 0x5012 (web upload, cloud download, SD card, console file), checks
// it (fw_check.h), writes it to flash on the idle worker and reports the
// result on message 147. It also publishes whether an upgrade is running,
// which reboot and reset refuse to interrupt.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/models/shared_sections.h"
#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPGRADE_IS_UPGRADING_PATH_ "/upgrade/is_upgrading"

enum {
    FW_READY_LEN = 112,
    FW_RESULT_LEN = 12,
    FW_SRC_SD = 0,
    FW_SRC_SHM = 1,
    FW_SRC_MEMORY = 2,
    FW_SRC_CONSOLE = 3,
    FW_PATH_MAX = 100,
};

typedef struct __attribute__((packed)) UpgradeProcess {
    uint32_t state;   // 1 while an image is being processed
} UpgradeProcess;

// The module descriptor with its two tables, registered in the models'
// order.
void upgrade_register(void);

// Message handlers and the special-URL handlers (event loop).
int fw_upgrade_ready_cb(uint32_t id, const void *data, uint32_t len);
int http_upgrade_res_cb(uint32_t id, const void *data, uint32_t len);
struct http_context;
int precheck_firmware_required_size(struct http_context *ctx);
int precheck_firmware(struct http_context *ctx);
int image_upgrade_handle(struct http_context *ctx);

// Checks the image and queues its write. 0 when queued, else the code.
int firmware_upgrade_core(uint8_t *image, size_t length);

// Tests: what a restart of the device would do instead of restarting, and
// the module's state back to idle.
void upgrade_set_restart_hook(void (*hook)(const char *reason));
void upgrade_reset_state(void);

#ifdef __cplusplus
}
static_assert(sizeof(UpgradeProcess) == 4, "upgrade is_upgrading");
#endif
