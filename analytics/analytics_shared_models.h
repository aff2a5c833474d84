// The analytics models no analytics module owns: the sound detector's
// notify list. The detector alarm models are in analytics/alarm/alarm_models.h,
// the sound alarm's and the alarm clock's in analytics/alarm/msg_alarm_models.h,
// the detection regions in analytics/detection_region.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "analytics/alarm/alarm_models.h"

#ifdef __cplusplus
extern "C" {
#endif

void analytics_shared_models_register(void);

#ifdef __cplusplus
}
#endif
