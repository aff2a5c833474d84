// Interim form of the telemetry models; the clip-service model and level
// are the event client's (cloud/vorn_care) (see cloud_interim.h).
#include "cloud/cloud_interim.h"

#include "core/models/model_desc.h"
#include "core/models/models_internal.h"
#include "cloud/vorn_care/vorn_care.h"

namespace {

#define SEG_RW(n, S, o) MD_SEG(n, DS_LIMIT_RW, DS_ACCESS_ROOT, S, o)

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
    MD_TABLES_ONLY("telemetry", k_telemetry_tables),
};

} // namespace

extern "C" void cloud_interim_register(void)
{
    cloud_models_register();
    // "/cloud_storage/upload_enable" is declared by no module: its readers
    // count the failed read as 0.
    vorn_care_data_model();
    for (const ds_module_desc &m : k_models)
        models_register_module(m.name, &m);
}
