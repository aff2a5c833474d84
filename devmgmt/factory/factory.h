// Registration of the factory line's modules: `zmpd` (the factory
// management server and its script tool), called once from the process's
// registration list.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void factory_register(void);

#ifdef __cplusplus
}
#endif
