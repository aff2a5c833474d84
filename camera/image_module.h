// The image module "image" and its messages.
#pragma once

#include <stdint.h>

#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ImageMppCmdMsg {
    uint32_t cmd;   // 1 day/night switch, 2 white-light test
    uint32_t arg;   // low byte: cmd 1 non-zero day, 0 night; cmd 2 non-zero on, 0 off
} ImageMppCmdMsg;

// Registers the module (main registration and the two region-list reload
// registrations); aborts the process on failure.
void image_main(void);

// The module's image-library handle (NULL before init and after stop).
struct LibImageHandle;
struct LibImageHandle *image_module_handle(void);

// Handler of 0x7017 (any process on the bus may send it).
int image_mpp_cmd_handle(uint32_t id, const void *data, uint32_t len);

// The day/night reconfiguration and the lamp initialisation.
int dn_switch_reconfig(void);
int image_init_ir_and_wl(void);
// Schedules: mode 0 lamp windows of switch mode "common", 2 the day window
// of "schedule_switch".
int dn_switch_sched_mode(int mode, uint32_t scene);
int dn_switch_sched_timer_handle(int mode);

#ifdef __cplusplus
}
static_assert(sizeof(ImageMppCmdMsg) == 8, "IMAGE_MPP_CMD_MSG");
#endif
