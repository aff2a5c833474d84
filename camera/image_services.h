// What the analytics read of the image control: the paths of the image
// sections and the layouts of the image messages. The lamp states come
// from the image library's handle (camera/libimage.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "camera/camera_shared_models.h"
#include "camera/libimage.h"   // the image library the analytics ask for lamp states
#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IMAGE_LIGHT_STATUS_PATH "/image/light_status"
#define IMAGE_SWITCH_PATH "/image/switch"
#define LENS_MASK_INFO_PATH "/lens_mask/lens_mask_info"

// Values of "/image/switch" rotate_type.
enum { ROTATE_CW90 = 0, ROTATE_ACW90 = 1, ROTATE_ACW180 = 2, ROTATE_OFF = 3 };

// ---- messages (COVER_LENS_MASK_RELOAD 0x7000 and MSG_COVER_CHANGED 0x7013
// are the cover module's, camera/cover.h)
enum { DN_SWITCH_PARAM_LEN = 4, COVER_LENS_MASK_RELOAD_LEN = 4 };

typedef struct DnSwitchParam {
    uint8_t time_value;   // byte 0: a time value of the switch's settings
    uint8_t switching;    // byte 1: 1 when a switch window begins, 0 when it ends
} DnSwitchParam;

// 0 or -1 for another length.
int dn_switch_param_parse(const uint8_t *data, size_t len, DnSwitchParam *out);
int dn_switch_param_pack(const DnSwitchParam *p, uint8_t out[DN_SWITCH_PARAM_LEN]);
int lens_mask_reload_parse(const uint8_t *data, size_t len, uint32_t *on);
void lens_mask_reload_pack(uint32_t on, uint8_t out[COVER_LENS_MASK_RELOAD_LEN]);

// The lamp states as the analytics read them through an image-library
// handle: infrared 1 once switched on, else 0 (also for a null handle or
// "not switched yet"); white lamp 0 off, 1 on, 2 blinking.
int image_ir_on(const LibImageHandle *h);
int image_wl_state(const LibImageHandle *h);

#ifdef __cplusplus
}
#endif
