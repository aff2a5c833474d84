// The one ordered registration list of the process. It runs from a single
// constructor before main, so the start sequence sees every module and data
// model whatever the link order; preinit_main comes first.
#include "app/models.h"
#include "camera/cap.h"
#include "camera/cover.h"
#include "camera/dn_switch.h"
#include "camera/fv_test.h"
#include "camera/image_models.h"
#include "camera/image_module.h"
#include "camera/image_profile.h"
#include "camera/led_rule.h"
#include "camera/light_control.h"
#include "camera/osd.h"
#include "analytics/alarm/alarm_common.h"
#include "analytics/ams/ams.h"
#include "analytics/detection_region.h"
#include "cloud/cloud_iot.h"
#include "cloud/telemetry/telemetry.h"
#include "cloud/vorn_care/vorn_care.h"
#include "core/orva_main.h"
#include "core/usr_cfg_conv/usr_cfg_conv.h"
#include "core/webapi/uhttpd.h"
#include "devmgmt/devmgmt.h"
#include "devmgmt/factory/factory.h"
#include "devmgmt/isp_loader.h"
#include "media/media_modules.h"
#include "media/speaker/speaker_register.h"
#include "network/dhcps.h"
#include "network/ffs/ffs.h"
#include "network/nifc.h"
#include "network/onboarding.h"
#include "network/sntpc.h"
#include "onvif/onvif.h"
#include "network/wlan/wlan_module.h"
#include "streaming/http/http_server.h"
#include "streaming/p2p/p2p.h"
#include "streaming/relay/relay.h"
#include "streaming/rtsp_server/rtsp_server.h"
#include "streaming/rtspd/rtspd.h"
#include "storage/storage_module.h"

namespace {

__attribute__((constructor)) void orva_register_all()
{
    preinit_main();
    orva_models_register();
    dn_params_data_model();
    image_capability_data_model();
    image_style_capability_data_model();
    // isp_config, the image profiles and audio_profile: with the model
    // list (camera_shared_models_register); the tuning files they read their
    // defaults from are unpacked here, before any default is loaded.
    system_load_isp();
    fv_test_register_models();
    // Modules and data models, in this order:

    network_register();
    dhcps_register();
    uhttpd_register();
    media_register();
    relay_register();
    speaker_audio_register();
    http_server_register();
    rtsp_server_register();
    p2p_register();
    rtspd_register();
    ams_register();
    onvif_main();
    alarm_register();
    detection_region_register();
    devmgmt_register();
    factory_register();
    telemetry_main();
    cloud_iot_register();
    vorn_care_main();
    wlan_register();
    ffs_register();
    onboarding_register();
    cap_main();
    cover_main();
    image_main();
    dn_switch_main();
    led_rule_main();
    light_control_data_model();
    osd_main();
    storage_register();
    network_time_register();
    usr_cfg_conv_main();
    // Not in the fixed start order: starts after the modules above.
    fv_test_register_module();
}

} // namespace
