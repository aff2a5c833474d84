// Registration list of the user-configuration test camera: the real
// start-up, a small configuration model with defaults in the test's root,
// a console command that changes a value with the save flag, and one that
// runs a JSON request through the front end.
#include <cstdio>
#include <cstring>

#include "core/datastore/ds.h"
#include "core/orva_main.h"
#include "platform/jso.h"
#include "tests/e2e/common/e2e_console.h"

namespace {

struct Net {
    char name[32];        // string of 31
    uint16_t port;        // uint16
    uint8_t pad[2];
    uint32_t enabled;     // switch
};
struct Zone {
    uint32_t x;
    uint32_t y;
};

const ds_option_desc k_net_opts[] = {
    {.name = "name", .type = OPT_TYPE_STRING, .flags = 0, .offset = 0, .size = 31, .extra = nullptr},
    {.name = "port", .type = OPT_TYPE_UINT16, .flags = 0, .offset = 32, .size = 2, .extra = nullptr},
    {.name = "enabled", .type = OPT_TYPE_SWITCH, .flags = 0, .offset = 36, .size = 4, .extra = nullptr},
};
const ds_option_desc k_level_opts[] = {
    {.name = "level", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0, .size = 4, .extra = nullptr},
};
const ds_option_desc k_zone_opts[] = {
    {.name = "x", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0, .size = 4, .extra = nullptr},
    {.name = "y", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 4, .size = 4, .extra = nullptr},
};
const ds_segment_desc k_net_seg[] = {{"net", 1, 0, DS_LIMIT_RW, 0x7, sizeof(Net), k_net_opts, 3}};
const ds_segment_desc k_audio_seg[] = {{"audio", 1, 0, DS_LIMIT_RW, 0x7, 4, k_level_opts, 1}};
const ds_section_desc k_secs[] = {{"net", 1, k_net_seg}, {"audio", 1, k_audio_seg}};
const ds_segment_desc k_zone_tmpl[] = {{"zones", 1, 0, DS_LIMIT_RW, 0x7, sizeof(Zone), k_zone_opts, 2}};
const ds_table_desc k_tables[] = {
    {"cfg", DS_ATTR_CONFIG, 0, 0, 2, k_secs},
    {"zones", DS_ATTR_LIST_CONFIG, 0, 4, 1, k_zone_tmpl},
};
int uc_start() { return 0; }
const ds_module_desc k_uc = {.name = "e2e_uc", .init = nullptr, .check = nullptr, .reload = nullptr,
                             .start = uc_start, .stop = nullptr, .table_count = 2, .tables = k_tables,
                             .watch_count = 0, .watches = nullptr};

// {"name": text, "port": n}: writes /e2e_uc/net with the save flag.
int cmd_write(json_object *param)
{
    Net net{};
    if (ds_read("/e2e_uc/net", &net, sizeof net) != sizeof net) {
        std::puts("read failed");
        return -1;
    }
    if (const char *name = jso_obj_get_string_origin(param, "name")) {
        std::memset(net.name, 0, sizeof net.name);
        std::strncpy(net.name, name, sizeof net.name - 1);
    }
    int64_t port = 0;
    if (jso_obj_get_int(param, "port", &port) == 0)
        net.port = static_cast<uint16_t>(port);
    int n = ds_advanced_write("/e2e_uc/net", &net, sizeof net, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
    std::printf("wrote %d\n", n);
    return 0;
}

const dms_cmd_entry k_cmds[] = {{"write", cmd_write}, {"request", e2e::cmd_request}};

__attribute__((constructor)) void orva_register_all()
{
    preinit_main();
    ds_register_module("e2e_uc", &k_uc);
    e2e::attach_console(k_cmds, 2);
}

} // namespace
