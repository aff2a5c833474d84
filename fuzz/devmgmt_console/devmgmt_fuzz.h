// The camera root of the device-management fuzz targets: a store with the
// shared models, the system module and the network-services group, on an
// environment where nothing happens to the device: timers are never due,
// commands and restarts are only counted, the clock moves on by itself.
#pragma once

#include <cstdint>
#include <cstring>

#include "app/models.h"
#include "core/models/models.h"
#include "devmgmt/debug_tools.h"
#include "devmgmt/system.h"
#include "fuzz/ds_request/ds_fuzz_root.h"

namespace devmgmt_fuzz {

inline int64_t g_mono_ms = 1000000;
inline int g_next_timer = 1;

inline time_t wall()
{
    return 1797984000 + 12 * 3600;
}
inline void mono(struct timespec *ts)
{
    g_mono_ms += 700;
    ts->tv_sec = g_mono_ms / 1000;
    ts->tv_nsec = (g_mono_ms % 1000) * 1000000;
}
inline uint64_t usec()
{
    return 1;
}
inline int add_timer(void (*)(void *), void *, uint64_t)
{
    return g_next_timer++;
}
inline int del_timer(int)
{
    return 0;
}
inline void no_sleep(unsigned) {}
inline void no_restart(const char *) {}
inline int no_cmd(const char *)
{
    return 0;
}
inline int fails()
{
    return -1;
}
inline int none()
{
    return 0;
}

inline void setup(const char *tmpl)
{
    static const system_env env = {wall, mono, usec, add_timer, del_timer, no_sleep, no_restart, no_cmd,
                                   fails, fails, none};
    ds_fuzz::make_root(tmpl);
    ds_fuzz::start();
    system_set_env(&env);
    orva_models_register();
    system_register();
    nsd_register();
    if (ds_modeling() != 0)
        std::abort();
    ds_init_module();
    ds_fuzz::ready();
    // Both buttons present.
    GpioCfg cfg{};
    cfg.reset_gpio = 62;
    cfg.reset_gpio_press = 0;
    cfg.lens_mask_gpio = 63;
    cfg.lens_mask_gpio_press = 1;
    ds_write(GPIO_CFG_PATH, &cfg, sizeof cfg);
    system_buttons_setup();
}

} // namespace devmgmt_fuzz
