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

// A write of `text` into a file under "/sys/class/gpio" (a device path,
// mapped under the camera root) as the kernel takes it, done at once:
// "N" into "export" creates "gpioN" (direction "in", value "0"; -EBUSY when
// it exists), "N" into "unexport" removes it (-EINVAL when it does not);
// "in", "out", "low" and "high" into "gpioN/direction" (the last three make
// an output at 0, 0 and 1); a number into "gpioN/value" sets an output to 0
// or 1 (-EPERM for an input). Returns the bytes taken, -ENOENT when the file
// does not exist (the open fails), another negative errno when the write
// is refused.
int mi_gpio_sysfs_write(const char *device_path, const char *text);

#ifdef __cplusplus
}
#endif
