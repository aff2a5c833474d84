// The "ffs" data model (see ffs_model.h).
#include "network/ffs/ffs_model.h"

#include "core/models/model_desc.h"
#include "core/models/models_internal.h"

namespace {

// Describes the bind record from the inside out, option, segment, section, table and module, each
// level pointing to the one before it; ffs_data_model then hands the finished description to the
// models registry.
const ds_option_desc k_ffs_opts[] = {MD_U32(FfsBind, ffs_status, 0)};
const ds_segment_desc k_ffs_seg[] = {MD_SEG("ffs_bind", DS_LIMIT_RW, DS_ACCESS_ROOT, FfsBind, k_ffs_opts)};
const ds_section_desc k_ffs_secs[] = {{"ffs_bind", 1, k_ffs_seg}};
const ds_table_desc k_ffs_tables[] = {{"ffs_bind", DS_ATTR_CONFIG, 0, 0, 1, k_ffs_secs}};
const ds_module_desc k_ffs_model = MD_TABLES_ONLY("ffs", k_ffs_tables);

} // namespace

extern "C" void ffs_data_model(void)
{
    models_register_module(k_ffs_model.name, &k_ffs_model);
}
