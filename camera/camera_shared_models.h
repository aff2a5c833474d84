// The camera's shared models: the target-track section that the legacy configuration conversion writes, and
// which no camera module owns, and the headers of the camera's models that
// the media layer, the streaming servers and the conversion read (encoder and
// audio profiles: isp_config.h; cover, lens mask, LEDs, OSD: cover.h,
// led_rule.h, osd_models.h; day/night parameters and the image model:
// image_models.h, image_model.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "camera/image_model.h"
#include "camera/image_models.h"
#include "camera/cover.h"
#include "camera/led_rule.h"
#include "camera/osd_models.h"
#include "camera/isp_config.h"
#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

void camera_shared_models_register(void);

// ---- messages

// ---- image and board

typedef struct __attribute__((packed)) TargetTrackInfo {
    uint32_t enabled;
    uint8_t reserved[8];
} TargetTrackInfo;

#ifdef __cplusplus
}
static_assert(sizeof(TargetTrackInfo) == 12, "target_track_info");
#endif
