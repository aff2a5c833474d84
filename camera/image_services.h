// Interim stand-ins of the image control's services to the analytics: the
// image library's handle with its lamp-state queries, the paths of the image
// sections the analytics read, and the layouts of the image messages. The
// camera subsystem replaces this file (and image_services.cpp) in place.
//
// The lamp states are read from "/image/light_status" (the image library
// keeps them there for the other modules too), so setting that section
// changes what the analytics read.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "camera/camera_interim.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IMAGE_LIGHT_STATUS_PATH "/image/light_status"
#define IMAGE_SWITCH_PATH "/image/switch"
#define LENS_MASK_INFO_PATH "/lens_mask/lens_mask_info"

// Values of "/image/switch" rotate_type.
enum { ROTATE_CW90 = 0, ROTATE_ACW90 = 1, ROTATE_ACW180 = 2, ROTATE_OFF = 3 };

// ---- messages (COVER_LENS_MASK_RELOAD 0x7000 is in camera_interim.h: u32,
// non-zero when the lens mask was switched on)

// The privacy covers changed; no payload is read.
#define MSG_COVER_CHANGED 0x7013
// The image settings changed; no payload is read.
#define MSG_IMAGE_RELOAD_AMS 0x800c
// Day/night switching window: 4 bytes.
#define MSG_DN_SWITCH_PARAM 0x812d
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

// ---- the image library

// The operations table; slots this stand-in does not provide are null.
typedef struct LibImageOps {
    void *slot0_12[13];
    int (*ir_status)(void);   // slot 13: 1 after the infrared lamps were switched on, 0 off
    void *slot14;
    int (*wl_status)(void);   // slot 15: white lamp 0 off, 1 on, 2 blinking
} LibImageOps;

// A new handle on the operations table, or null when memory runs out.
LibImageOps *libimage_create(void);
void libimage_destroy(LibImageOps *handle);

#ifdef __cplusplus
}
static_assert(offsetof(LibImageOps, ir_status) == 13 * sizeof(void *), "slot 13");
static_assert(offsetof(LibImageOps, wl_status) == 15 * sizeof(void *), "slot 15");
#endif
