// The registration of the core's shared models, in one fixed order: device
// identity, accounts, system, capabilities and audio. The subsystems'
// models follow from the process's model list (app/models.cpp).
#include <cstdio>
#include <cstdlib>

#include "core/models/models.h"
#include "core/models/models_internal.h"

extern "C" void models_register_module(const char *name, const ds_module_desc *desc)
{
    ds_module_node *module_node = ds_register_module(name, desc);
    if (NULL == module_node) {
        std::printf("ASSERT %s failed.\n", "NULL != module_node");
        std::fflush(stdout);
        std::abort();
    }
}

extern "C" void core_shared_models_register(void)
{
    device_models_register();
    account_models_register();
    system_models_register();
    capability_models_register();
    audio_models_register();
}
