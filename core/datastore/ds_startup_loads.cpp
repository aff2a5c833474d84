// Start-up loads that the default-configuration files, the user-configuration
// image and the full console will fill in. Until then the camera starts from
// the model's zero values, and the console answers "help" only.
#include <cstdio>

#include "core/datastore/ds.h"
#include "core/datastore/ds_config.h"
#include "core/datastore/ds_log.h"
#include "platform/dms_cmd.h"
#include "platform/msg.h"

namespace {

int cmd_help(json_object *)
{
    std::puts("Usage:\n    ubus call ds [help | module.list]");
    return 0;
}

// Modules that own blob entries, in blob order.
int cmd_module_list(json_object *)
{
    ds_shm_handle *h = ds_get_shm();
    if (!h || ds_lock() != 0)
        return 0;
    const char *prev = nullptr;
    int n = 0;
    for (uint32_t off = 0; off + DS_ENTRY_HEADER <= h->size;) {
        uint8_t *e = h->area + off;
        ds_segment_node *s = ds_segment_by_index(DS_ENTRY_SEGMENT(e));
        const char *mod = s && s->section && s->section->table ? s->section->table->module_name : nullptr;
        if (mod && mod != prev)
            std::printf("module[%d]:%s\n", n++, mod);
        prev = mod;
        if (DS_ENTRY_TYPE(e) == DS_ENTRY_LIST_HEADER)
            off += DS_ENTRY_HEADER + DS_ENTRY_LENGTH(e);   // top-level entries only
        else
            off += ds_entry_span(e);
    }
    ds_unlock();
    return 0;
}

const dms_cmd_entry k_ds_cmds[] = {
    {"help", cmd_help},
    {"module.list", cmd_module_list},
};
const dms_cmd_table k_ds_tables[] = {{"ds", k_ds_cmds, 2}};
const dms_cmd_object k_ds_object = {"ds", k_ds_tables, 1};

int ds_cmd_msg_handler(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_ds_object);
}

} // namespace

extern "C" int ds_cmd_init(void)
{
    return msg_attach_handler(MSG_DMS_CMD, ds_cmd_msg_handler);
}

extern "C" int ds_load_default_config(void)
{
    return 0;
}

extern "C" int ds_load_usr_cfg(void)
{
    return 0;
}
