// GPIO lines of the board (the speaker amplifiers, lamps, IR cut). The state
// of a line lives in the sysfs files under the camera root
// ("/sys/class/gpio/gpio%d/direction" and ".../value"), so code that writes
// those files and code that uses these calls see the same lines.
#pragma once

#include <stdint.h>

#include "platform/mi/mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MI_GPIO_MAX 1024

enum { MI_GPIO_DIR_IN = 0, MI_GPIO_DIR_OUT = 1 };

// Creates the line's sysfs folder with direction "in" and value "0", as the
// kernel does on an export. Exporting an exported line changes nothing.
int mi_gpio_export(uint32_t gpio);
// Removes the line's folder. MI_E_UNEXIST when it is not exported.
int mi_gpio_unexport(uint32_t gpio);
int mi_gpio_set_direction(uint32_t gpio, uint32_t dir);
int mi_gpio_get_direction(uint32_t gpio, uint32_t *dir);
// Only for an output line (MI_E_NOT_PERM otherwise).
int mi_gpio_set_value(uint32_t gpio, uint32_t value);
int mi_gpio_get_value(uint32_t gpio, uint32_t *value);

#ifdef __cplusplus
}
#endif
