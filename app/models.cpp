// The process's list of data models. Each subsystem offers the function that
// registers its own models; the order is the one the defaults, the
// configuration image and the sections' readers were built against.
#include "app/models.h"

#include "analytics/alarm/alarm_models.h"
#include "analytics/alarm/msg_alarm_models.h"
#include "analytics/analytics_shared_models.h"
#include "analytics/detection_region.h"
#include "camera/camera_shared_models.h"
#include "cloud/cloud_service_models.h"
#include "core/models/models.h"
#include "devmgmt/devmgmt_models.h"
#include "network/ffs/ffs_model.h"
#include "network/network_models.h"
#include "network/wlan/wlan_models.h"
#include "onvif/onvif.h"
#include "storage/storage_api.h"

extern "C" void orva_models_register(void)
{
    core_shared_models_register();

    storage_models_register();
    analytics_shared_models_register();
    detection_region_models_register();
    alarm_models_register();
    msg_alarm_models_register();
    camera_shared_models_register();
    cloud_service_models_register();
    // The network models: wired, Wi-Fi and Frustration-Free Setup.
    network_models_register();
    wlan_models_register();
    ffs_data_model();
    devmgmt_models_register();
    onvif_data_model();
}
