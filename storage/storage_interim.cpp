// Interim form of the storage services (see storage_interim.h). Replaced in place by the storage subsystem;
// the storage models are its own already (storage_api.cpp).
#include "storage/storage_interim.h"

#include "core/models/model_desc.h"
#include "core/models/models_internal.h"
#include "platform/msg.h"
#include "storage/card/stg_disk.h"
#include "storage/storage_api.h"

#define STM_LOG(level, ...) msg_debug(3, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

const ds_option_desc k_channel_opts[] = {MD_SW(RecordPlanChannel, enabled, 0)};
const ds_option_desc k_week_opts[] = {
    MD_U8(RecordPlanSection, type, 0),
    MD_U16(RecordPlanSection, start_minute, 2),
    MD_U16(RecordPlanSection, end_minute, 4),
};
const ds_segment_desc k_channel_seg[] = {
    MD_SEG("chn1_channel", DS_LIMIT_RW, DS_ACCESS_ROOT, RecordPlanChannel, k_channel_opts)};
const ds_segment_desc k_week_tmpl[] = {MD_SEG("week_plan", DS_LIMIT_RW, DS_ACCESS_ROOT, RecordPlanSection, k_week_opts)};
const ds_section_desc k_channel_sec[] = {{"chn1_channel", 1, k_channel_seg}};
const ds_table_desc k_record_plan_tables[] = {
    {"chn1_channel", DS_ATTR_CONFIG, 0, 0, 1, k_channel_sec},
    {"week_plan", DS_ATTR_LIST_CONFIG, 0, 168, 1, k_week_tmpl},
};

const ds_module_desc k_record_plan = MD_TABLES_ONLY("record_plan", k_record_plan_tables);

} // namespace

extern "C" void storage_interim_register(void)
{
    storage_models_register();
    models_register_module("record_plan", &k_record_plan);
}

// Until the SD-card watch publishes the card status: the disk manager's
// own view (status 2 or 3 on a writable card).
extern "C" int stm_sd_is_available(void)
{
    return StgDisk_IsAvailable() == 0 ? 1 : 0;
}

extern "C" const char *stm_get_sd_status_name(void)
{
    return "offline";
}

extern "C" int rec_get_snapshot(uint32_t, RecSnapshot *out)
{
    if (out) {
        out->data = nullptr;
        out->size = 0;
        out->valid = 0;
    }
    return -1;
}
