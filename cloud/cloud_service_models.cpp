// The telemetry data model ("telemetry_data_model"); the clip-service model
// and level are the event client's (cloud/vorn_care) (see cloud_service_models.h).
#include "cloud/cloud_service_models.h"

#include <cstdio>
#include <cstdlib>

#include "core/models/model_desc.h"
#include "core/models/models_internal.h"
#include "cloud/vorn_care/vorn_care.h"

namespace {

// Describes the telemetry settings and the cloud storage upload flag to the data store as nested
// constant tables, and registers them. Each option gives a field's offset in a packed record of
// cloud_service_models.h; options form segments, segments sections, sections tables, and a module
// descriptor wraps the tables. The functions at the end hand the descriptors over, so a change to
// a record's layout has to be made in its option list too.
#define SEG_RW(n, S, o) MD_SEG(n, DS_LIMIT_RW, DS_ACCESS_ROOT, S, o)

const ds_option_desc k_telemetry_basic_opts[] = {MD_SW(TelemetryBasic, enabled, 0)};
// Length 128 in a 129-byte array leaves one byte for the terminating zero.
const ds_option_desc k_telemetry_cloud_opts[] = {MD_STR(TelemetryCloud, cloudUrl, 0, 128)};
// The key and the secret never leave in a configuration export.
const ds_option_desc k_telemetry_key_opts[] = {
    MD_OPTX(TelemetryKey, accessKey, OPT_TYPE_STRING, 0, 128, nullptr, DS_OPT_NO_EXPORT),
    MD_OPTX(TelemetryKey, accessSecret, OPT_TYPE_STRING, 129, 128, nullptr, DS_OPT_NO_EXPORT),
};
// The offsets follow the packed record: 129 bytes of strategyID and 3 reserved bytes put
// collect_interval at 132 and post_interval at 136, 140 bytes in all.
const ds_option_desc k_telemetry_strategy_opts[] = {
    MD_STR(TelemetryStrategy, strategyID, 0, 128),
    MD_U32(TelemetryStrategy, collect_interval, 132),
    MD_U32(TelemetryStrategy, post_interval, 136),
};
const ds_segment_desc k_telemetry_basic_seg[] = {SEG_RW("basic", TelemetryBasic, k_telemetry_basic_opts)};
const ds_segment_desc k_telemetry_cloud_seg[] = {SEG_RW("cloud", TelemetryCloud, k_telemetry_cloud_opts)};
const ds_segment_desc k_telemetry_key_seg[] = {SEG_RW("key", TelemetryKey, k_telemetry_key_opts)};
const ds_segment_desc k_telemetry_strategy_seg[] = {
    SEG_RW("strategy", TelemetryStrategy, k_telemetry_strategy_opts)};
const ds_section_desc k_telemetry_secs[] = {
    {"basic", 1, k_telemetry_basic_seg},
    {"cloud", 1, k_telemetry_cloud_seg},
    {"key", 1, k_telemetry_key_seg},
    {"strategy", 1, k_telemetry_strategy_seg},
};
// The 4 is the number of entries in k_telemetry_secs and has to change with that array.
const ds_table_desc k_telemetry_tables[] = {{"telemetry", DS_ATTR_CONFIG, 0, 0, 4, k_telemetry_secs}};
// "/cloud_storage/is_uploading": non-zero while the cloud clip client
// (cloud/vorn_care) uploads; the storage pushes carry it.
const ds_option_desc k_uploading_opts[] = {MD_U32(CloudStorageUploading, is_uploading, 0)};
const ds_segment_desc k_uploading_seg[] = {SEG_RW("is_uploading", CloudStorageUploading, k_uploading_opts)};
const ds_section_desc k_uploading_secs[] = {{"is_uploading", 1, k_uploading_seg}};
const ds_table_desc k_cloud_storage_tables[] = {{"is_uploading", DS_ATTR_CONFIG, 0, 0, 1, k_uploading_secs}};
#undef SEG_RW

const ds_module_desc k_telemetry_model = MD_TABLES_ONLY("telemetry", k_telemetry_tables);
const ds_module_desc k_cloud_storage_model = MD_TABLES_ONLY("cloud_storage", k_cloud_storage_tables);

} // namespace

extern "C" void telemetry_data_model(void)
{
    // A refused registration ends the process instead of leaving it to run without the telemetry
    // sections.
    if (!ds_register_module("telemetry", &k_telemetry_model)) {
        std::printf("[SYSTEM]func=%s, line=%d ASSERT %s failed.\n", "telemetry_data_model", __LINE__,
                    "NULL != module_node");
        // abort() need not flush stdio buffers, so the message could be lost without this.
        std::fflush(stdout);
        std::abort();
    }
}

extern "C" void cloud_service_models_register(void)
{
    cloud_models_register();
    // "/cloud_storage/upload_enable" is declared by no module: its readers
    // count the failed read as 0.
    vorn_care_data_model();
    models_register_module("cloud_storage", &k_cloud_storage_model);
    telemetry_data_model();
}
