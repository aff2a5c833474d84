// Registration of the device-management modules, called once from the
// process's registration list: `system` (first in the start order), the
// network-services group `nsd` and `debug_tools`. Their data models
// `timing_reboot` and `auto_upgrade` register with the shared models.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void devmgmt_register(void);

#ifdef __cplusplus
}
#endif
