// Registration list of the data-store test camera: the real start-up, a small
// data model with defaults in the test's root, and a console command that
// runs one JSON request through the front end with the rights it is given.
#include "core/datastore/ds.h"
#include "core/orva_main.h"
#include "tests/e2e/common/e2e_console.h"

namespace {

// The three offsets 0, 32 and 36 in k_osd_opts are typed by hand to match this layout, so
// reordering or resizing a field means changing that table too.
struct OsdText {
    char text[32];        // string of 31
    uint32_t enabled;     // switch
    // One byte at offset 36; alignment to the uint32_t pads the struct to 40 bytes, and k_osd_seg
    // takes that figure through sizeof.
    uint8_t size;         // uint8
};
struct Image {
    uint32_t brightness;  // uint32
    uint32_t mode;        // enum
};
struct Zone {
    uint32_t x;
    uint32_t y;
};

const char *const k_modes[] = {"color", "mono"};
// The 2 is the number of strings in k_modes and has to grow with it.
const ds_enum_extra k_mode_enum = {2, k_modes};

const ds_option_desc k_osd_opts[] = {
    {.name = "text", .type = OPT_TYPE_STRING, .flags = 0, .offset = 0, .size = 31, .extra = nullptr},
    {.name = "enabled", .type = OPT_TYPE_SWITCH, .flags = 0, .offset = 32, .size = 4, .extra = nullptr},
    {.name = "size", .type = OPT_TYPE_UINT8, .flags = 0, .offset = 36, .size = 1, .extra = nullptr},
};
const ds_option_desc k_image_opts[] = {
    {.name = "brightness", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0, .size = 4, .extra = nullptr},
    {.name = "mode", .type = OPT_TYPE_ENUM, .flags = 0, .offset = 4, .size = 4, .extra = &k_mode_enum},
};
const ds_option_desc k_zone_opts[] = {
    {.name = "x", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0, .size = 4, .extra = nullptr},
    {.name = "y", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 4, .size = 4, .extra = nullptr},
};
// The closing 3 is the row count of k_osd_opts; k_image_seg and k_zone_tmpl end in 2 for the same
// reason.
const ds_segment_desc k_osd_seg[] = {{"osd_text", 1, 0, DS_LIMIT_RW, 0x7, sizeof(OsdText), k_osd_opts, 3}};
const ds_segment_desc k_image_seg[] = {{"image", 1, 0, DS_LIMIT_RW, 0x6, sizeof(Image), k_image_opts, 2}};
const ds_section_desc k_secs[] = {{"osd_text", 1, k_osd_seg}, {"image", 1, k_image_seg}};
const ds_segment_desc k_zone_tmpl[] = {{"zones", 1, 0, DS_LIMIT_RW, 0x6, sizeof(Zone), k_zone_opts, 2}};
// "cfg" points at the two named sections in k_secs, while "zones" points at a single segment that
// serves as the template for its entries.
const ds_table_desc k_tables[] = {
    {"cfg", DS_ATTR_CONFIG, 0, 0, 2, k_secs},
    {"zones", DS_ATTR_LIST_CONFIG, 0, 4, 1, k_zone_tmpl},
};
int cam_start() { return 0; }
const ds_module_desc k_cam = {.name = "e2e_cam", .init = nullptr, .check = nullptr, .reload = nullptr,
                              .start = cam_start, .stop = nullptr, .table_count = 2, .tables = k_tables,
                              .watch_count = 0, .watches = nullptr};

const dms_cmd_entry k_cmds[] = {{"request", e2e::cmd_request}};

// Runs before main, and can hand out k_cam and k_cmds because both are constant data that needs no
// run-time initialisation.
__attribute__((constructor)) void orva_register_all()
{
    preinit_main();
    ds_register_module("e2e_cam", &k_cam);
    e2e::attach_console(k_cmds, 1);
}

} // namespace
