// The device-management models in their place of the model order: the
// upgrade module's, the app components and the system module's two
// schedules (system_schedule.cpp).
#include "devmgmt/devmgmt_models.h"
#include "core/models/app_component.h"
#include "devmgmt/system.h"

#include "core/models/model_desc.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"


extern "C" void devmgmt_models_register(void)
{
    upgrade_register();
    app_component_register();
    // The two schedules of the system module, with their checks and hooks.
    auto_upgrade_register();
    timing_reboot_register();
}
