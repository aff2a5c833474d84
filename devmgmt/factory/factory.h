// Registration of the factory line's modules, called once from the
// process's registration list: `zmpd` (the factory management server and
// its script tool), `mactool` with `lens_switch`, and `wirelesstool`.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void factory_register(void);

#ifdef __cplusplus
}
#endif
