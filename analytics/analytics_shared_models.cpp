// The analytics section no analytics module owns (see
// analytics_shared_models.h).
#include "analytics/analytics_shared_models.h"

#include "core/datastore/ds.h"
#include "core/models/model_desc.h"
#include "core/models/models_internal.h"

namespace {

// Describes the sound detector's notify list to the data store as constant tables, which the one
// function at the end registers under the module name "sound_detection".
#define SEG_RW(n, S, o) MD_SEG(n, DS_LIMIT_RW, DS_ACCESS_ROOT, S, o)
#define ONE_SECTION(var, n, seg) const ds_section_desc var[] = {{n, 1, seg}}

// ---- sound_detection

using N32 = DetectorNotifyList32;
// Exposes a single option of DetectorNotifyList32, the push switch at byte 8; the record's other
// bytes get no option here.
const ds_option_desc k_sound_notify_opts[] = {MD_SW(N32, msg_push_enabled, 8)};
const ds_segment_desc k_sound_notify_seg[] = {SEG_RW("notify_list", N32, k_sound_notify_opts)};
ONE_SECTION(k_sound_notify_sec, "notify_list", k_sound_notify_seg);
const ds_table_desc k_sound_tables[] = {{"notify_list", DS_ATTR_CONFIG, 0, 0, 1, k_sound_notify_sec}};

#undef SEG_RW
#undef ONE_SECTION

const ds_module_desc k_models[] = {
    MD_TABLES_ONLY("sound_detection", k_sound_tables),
};

} // namespace

extern "C" void analytics_shared_models_register(void)
{
    for (const ds_module_desc &m : k_models)
        models_register_module(m.name, &m);
}
