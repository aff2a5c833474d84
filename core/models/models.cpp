// The registration of the shared models, in one fixed order: device
// identity, accounts, system, capabilities and audio; then the interim
// models of the subsystems that are not built yet, each from its own folder.
#include <cstdio>
#include <cstdlib>

#include "analytics/alarm/alarm_models.h"
#include "analytics/analytics_interim.h"
#include "analytics/alarm/msg_alarm_models.h"
#include "analytics/detection_region.h"
#include "camera/camera_interim.h"
#include "cloud/cloud_interim.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "devmgmt/devmgmt_models.h"
#include "network/ffs/ffs_model.h"
#include "network/network_models.h"
#include "network/wlan/wlan_models.h"
#include "onvif/onvif.h"
#include "storage/storage_interim.h"

extern "C" void models_register_module(const char *name, const ds_module_desc *desc)
{
    ds_module_node *module_node = ds_register_module(name, desc);
    if (NULL == module_node) {
        std::printf("ASSERT %s failed.\n", "NULL != module_node");
        std::fflush(stdout);
        std::abort();
    }
}

extern "C" void core_models_register(void)
{
    device_models_register();
    account_models_register();
    system_models_register();
    capability_models_register();
    audio_models_register();

    storage_interim_register();
    analytics_interim_register();
    detection_region_models_register();
    alarm_models_register();
    msg_alarm_models_register();
    camera_interim_register();
    cloud_interim_register();
    // The network models: wired, Wi-Fi and Frustration-Free Setup.
    network_models_register();
    wlan_models_register();
    ffs_data_model();
    devmgmt_models_register();
    onvif_data_model();
}
