// Interim form of the cloud models and the clip service level (see
// cloud_interim.h). Replaced in place by the cloud subsystem.
#include "cloud/cloud_interim.h"

#include "core/models/model_desc.h"
#include "core/models/models_internal.h"

namespace {

#define SEG_RW(n, S, o) MD_SEG(n, DS_LIMIT_RW, DS_ACCESS_ROOT, S, o)

// Every option of cloud_config stays out of configuration export.
const ds_option_desc k_bind_opts[] = {
    MD_OPTX(CloudBind, username, OPT_TYPE_STRING, 0, 64, nullptr, DS_OPT_NO_EXPORT),
    MD_OPTX(CloudBind, account_id, OPT_TYPE_STRING, 98, 32, nullptr, DS_OPT_NO_EXPORT),
    MD_OPTX(CloudBind, bind_code, OPT_TYPE_STRING, 131, 256, nullptr, DS_OPT_NO_EXPORT),
};
const ds_option_desc k_device_status_opts[] = {
    MD_OPTX(CloudDeviceStatus, bind_status, OPT_TYPE_UINT32, 0, 4, nullptr, DS_OPT_NO_EXPORT),
    MD_OPTX(CloudDeviceStatus, login_status, OPT_TYPE_UINT32, 4, 4, nullptr, DS_OPT_NO_EXPORT),
    MD_OPTX(CloudDeviceStatus, account_status, OPT_TYPE_UINT32, 8, 4, nullptr, DS_OPT_NO_EXPORT),
};
// A uint32 option over the 8-byte field: the low word is what it carries.
const ds_option_desc k_bind_record_opts[] = {
    MD_OPTX(CloudBindRecord, lastBindTimestamp, OPT_TYPE_UINT32, 0, 8, nullptr, DS_OPT_NO_EXPORT),
};
const ds_segment_desc k_bind_seg[] = {SEG_RW("bind", CloudBind, k_bind_opts)};
const ds_segment_desc k_device_status_seg[] = {SEG_RW("device_status", CloudDeviceStatus, k_device_status_opts)};
const ds_segment_desc k_bind_record_seg[] = {SEG_RW("bind_record", CloudBindRecord, k_bind_record_opts)};
const ds_section_desc k_router_post_secs[] = {{"bind", 1, k_bind_seg}};
const ds_section_desc k_cloud_reply_secs[] = {{"device_status", 1, k_device_status_seg},
                                              {"bind_record", 1, k_bind_record_seg}};
const ds_table_desc k_cloud_config_tables[] = {
    {"router_post", DS_ATTR_CONFIG, 0, 0, 1, k_router_post_secs},
    {"cloud_reply", DS_ATTR_CONFIG, 0, 0, 2, k_cloud_reply_secs},
};

const ds_option_desc k_cloud_opts[] = {MD_STR(CloudIotCloud, server_type, 0, 16)};
const ds_segment_desc k_cloud_seg[] = {SEG_RW("cloud", CloudIotCloud, k_cloud_opts)};
const ds_section_desc k_cloud_secs[] = {{"cloud", 1, k_cloud_seg}};
const ds_table_desc k_cloud_iot_tables[] = {{"cloud_iot", DS_ATTR_CONFIG, 0, 0, 1, k_cloud_secs}};

const ds_option_desc k_push_info_opts[] = {
    MD_SW(MsgPushInfo, notification_enabled, 0),
    MD_SW(MsgPushInfo, rich_notification_enabled, 4),
};
const ds_segment_desc k_push_info_seg[] = {SEG_RW("chn1_msg_push_info", MsgPushInfo, k_push_info_opts)};
const ds_section_desc k_push_info_secs[] = {{"chn1_msg_push_info", 1, k_push_info_seg}};
const ds_table_desc k_msg_push_tables[] = {{"on_off", DS_ATTR_CONFIG, 0, 0, 1, k_push_info_secs}};

const ds_option_desc k_push_plan_opts[] = {
    MD_SW(MsgPushPlan, enabled, 0),
    MD_STR(MsgPushPlan, push_plan_1, 4, 15),
};
const ds_segment_desc k_push_plan_seg[] = {SEG_RW("chn1_msg_push_plan", MsgPushPlan, k_push_plan_opts)};
const ds_section_desc k_push_plan_secs[] = {{"chn1_msg_push_plan", 1, k_push_plan_seg}};
const ds_table_desc k_msg_push_plan_tables[] = {{"plan", DS_ATTR_CONFIG, 0, 0, 1, k_push_plan_secs}};

const ds_option_desc k_vorn_care_opts[] = {MD_SW(VornCareInfo, enabled, 0)};
const ds_segment_desc k_vorn_care_seg[] = {SEG_RW("vorn_care_info", VornCareInfo, k_vorn_care_opts)};
const ds_section_desc k_vorn_care_secs[] = {{"vorn_care_info", 1, k_vorn_care_seg}};
const ds_table_desc k_vorn_care_tables[] = {{"info", DS_ATTR_CONFIG, 0, 0, 1, k_vorn_care_secs}};

const ds_option_desc k_telemetry_basic_opts[] = {MD_SW(TelemetryBasic, enabled, 0)};
const ds_option_desc k_telemetry_cloud_opts[] = {MD_STR(TelemetryCloud, cloudUrl, 0, 128)};
const ds_option_desc k_telemetry_strategy_opts[] = {
    MD_STR(TelemetryStrategy, strategyID, 0, 128),
    MD_U32(TelemetryStrategy, collect_interval, 132),
    MD_U32(TelemetryStrategy, post_interval, 136),
};
const ds_segment_desc k_telemetry_basic_seg[] = {SEG_RW("basic", TelemetryBasic, k_telemetry_basic_opts)};
const ds_segment_desc k_telemetry_cloud_seg[] = {SEG_RW("cloud", TelemetryCloud, k_telemetry_cloud_opts)};
const ds_segment_desc k_telemetry_strategy_seg[] = {
    SEG_RW("strategy", TelemetryStrategy, k_telemetry_strategy_opts)};
const ds_section_desc k_telemetry_secs[] = {
    {"basic", 1, k_telemetry_basic_seg},
    {"cloud", 1, k_telemetry_cloud_seg},
    {"strategy", 1, k_telemetry_strategy_seg},
};
const ds_table_desc k_telemetry_tables[] = {{"telemetry", DS_ATTR_CONFIG, 0, 0, 3, k_telemetry_secs}};
#undef SEG_RW

const ds_module_desc k_models[] = {
    MD_TABLES_ONLY("cloud_config", k_cloud_config_tables),
    MD_TABLES_ONLY("cloud_iot", k_cloud_iot_tables),
    MD_TABLES_ONLY("msg_push", k_msg_push_tables),
    MD_TABLES_ONLY("msg_push_plan", k_msg_push_plan_tables),
    MD_TABLES_ONLY("vorn_care", k_vorn_care_tables),
    MD_TABLES_ONLY("telemetry", k_telemetry_tables),
};

} // namespace

extern "C" void cloud_interim_register(void)
{
    // "/cloud_storage/upload_enable" is declared by no module: its readers
    // count the failed read as 0.
    for (const ds_module_desc &m : k_models)
        models_register_module(m.name, &m);
}

extern "C" int vorn_care_get_service_level(void)
{
    return 0;
}
