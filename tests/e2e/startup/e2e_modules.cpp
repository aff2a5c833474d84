// Registration list of the test camera: the real start-up plus two modules
// that let a test drive a change notice from outside.
#include <cstdio>
#include <cstring>

#include "core/datastore/ds.h"
#include "core/orva_main.h"
#include "tests/e2e/common/e2e_console.h"

namespace {

// Registers two data-store modules and two console commands that together show whether a change
// notice arrives. The write command raises a counter in e2e_writer's section with the notify flag
// set; e2e_watcher watches that path and its reload handler counts the notices in g_reloads. The
// reloads command prints that count, which is not reset here, so a test compares values before and
// after a write.
int g_reloads;

const ds_option_desc k_opts[] = {
    {.name = "counter", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0, .size = 4, .extra = nullptr},
};
const ds_segment_desc k_seg[] = {{"section", 1, 0, DS_LIMIT_RW, 7, 4, k_opts, 1}};
const ds_section_desc k_secs[] = {{"section", 1, k_seg}};
const ds_table_desc k_tables[] = {{"main", DS_ATTR_CONFIG, 0, 0, 1, k_secs}};
const ds_module_desc k_writer = {.name = "e2e_writer", .init = nullptr, .check = nullptr, .reload = nullptr,
                                 .start = nullptr, .stop = nullptr, .table_count = 1, .tables = k_tables,
                                 .watch_count = 0, .watches = nullptr};

int watcher_reload(ds_change_notice *n)
{
    // A notice that does not list the section is still accepted with 0 but leaves the count alone.
    if (ds_path_in_changed_list(n->ids, n->count, "/e2e_writer/section"))
        g_reloads++;
    return 0;
}
int watcher_start() { return 0; }
const ds_watch k_watch[] = {{"/e2e_writer/section", DS_WATCH_RELOAD}};
const ds_module_desc k_watcher = {.name = "e2e_watcher", .init = nullptr, .check = nullptr,
                                  .reload = watcher_reload, .start = watcher_start, .stop = nullptr,
                                  .table_count = 0, .tables = nullptr, .watch_count = 1, .watches = k_watch};

int cmd_write(json_object *)
{
    // The section's one option has offset 0 and size 4, so a bare uint32_t serves as its whole
    // buffer.
    uint32_t v = 0;
    ds_read("/e2e_writer/section", &v, 4);
    v++;
    int n = ds_advanced_write("/e2e_writer/section", &v, 4, DS_FLAG_NOTIFY);
    std::printf("wrote %d\n", n);
    // Only a full write of four bytes counts as success; the result is printed either way.
    return n == 4 ? 0 : -1;
}
int cmd_reloads(json_object *)
{
    std::printf("reloads %d\n", g_reloads);
    return 0;
}
const dms_cmd_entry k_cmds[] = {{"write", cmd_write}, {"reloads", cmd_reloads}};

// As a constructor this runs before main, so both modules and the commands are registered by the
// time main begins.
__attribute__((constructor)) void orva_register_all()
{
    preinit_main();
    ds_register_module("e2e_writer", &k_writer);
    ds_register_module("e2e_watcher", &k_watcher);
    e2e::attach_console(k_cmds, 2);
}

} // namespace
