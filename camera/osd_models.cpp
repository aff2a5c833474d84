// The "OSD" and "osd_capability" data models (osd_models.h).
#include "camera/osd_models.h"

#include "camera/camera_register.h"
#include "camera/osd.h"
#include "core/models/model_desc.h"

namespace {

// Describes two data models as constant tables: "OSD", the writable settings, and
// "osd_capability", the read-only limits and default positions. Each is built upwards: options map
// struct fields to offsets, segments group options, and sections, tables and a module wrap them.
// The two functions at the end pass the modules to camera_register_or_abort. Only "OSD" has a
// hook, osd_check, together with the paths it watches.
#define SEG_RO(n, S, o) MD_SEG(n, DS_LIMIT_RO, DS_ACCESS_ROOT, S, o)
#define SEG_RW(n, S, o) MD_SEG(n, DS_LIMIT_RW, DS_ACCESS_ROOT, S, o)
// Builds both the section name and the array name from n: SEC(font) gives {"font", 1, k_seg_font}.
// A segment array must therefore be called k_seg_ plus its section name, and the 1 fits arrays of
// a single segment.
#define SEC(n) {#n, 1, k_seg_##n}

// ---- osd_capability

const ds_array_extra k_arr_4_7 = MD_STR_ARRAY(4, 7);
// Five strings of 7 characters, each with a terminator, take 5 * 8 = 40 bytes, the size given for
// font_size below. The other arrays follow the same sum.
const ds_array_extra k_arr_5_7 = MD_STR_ARRAY(5, 7);
const ds_array_extra k_arr_6_7 = MD_STR_ARRAY(6, 7);
const ds_array_extra k_arr_8_7 = MD_STR_ARRAY(8, 7);
// Here an entry takes 16 bytes, so 5 * 16 = 80.
const ds_array_extra k_arr_5_15 = MD_STR_ARRAY(5, 15);
// Offsets and sizes are written by hand and must follow the layout of OsdCapability. Each array
// starts where the one before ends: 32 + 40 = 72, 72 + 48 = 120, up to 344 + 80 = 424. A string of
// length 1 takes two bytes with its terminator, hence the steps of 2 at the end.
const ds_option_desc k_cap_opts[] = {
    MD_ARR(OsdCapability, display_mode, 0, 32, k_arr_4_7),
    MD_ARR(OsdCapability, font_size, 32, 40, k_arr_5_7),
    MD_ARR(OsdCapability, font_color, 72, 48, k_arr_6_7),
    MD_ARR(OsdCapability, label_info_max_length, 120, 64, k_arr_8_7),
    MD_ARR(OsdCapability, zoom_display_range, 184, 80, k_arr_5_15),
    MD_ARR(OsdCapability, azimuth_display_range, 264, 80, k_arr_5_15),
    MD_ARR(OsdCapability, preset_display_range, 344, 80, k_arr_5_15),
    MD_U16(OsdCapability, label_info_num, 424),
    MD_STR(OsdCapability, position_lock, 426, 1),
    MD_STR(OsdCapability, date_support, 428, 1),
    MD_STR(OsdCapability, week_support, 430, 1),
    MD_STR(OsdCapability, zoom_support, 432, 1),
    MD_STR(OsdCapability, azimuth_support, 434, 1),
    MD_STR(OsdCapability, preset_support, 436, 1),
    MD_STR(OsdCapability, link_chn_to_dev_support, 438, 1),
    MD_STR(OsdCapability, limit_size_to_64_support, 440, 1),
};
// Shared by the three default positions below, so a change here alters all of them.
const ds_option_desc k_default_opts[] = {MD_U16(OsdDefaultPlace, x_coor, 0), MD_U16(OsdDefaultPlace, y_coor, 2)};
const ds_segment_desc k_seg_capability[] = {SEG_RO("capability", OsdCapability, k_cap_opts)};
const ds_segment_desc k_seg_date_default[] = {SEG_RO("date_default", OsdDefaultPlace, k_default_opts)};
const ds_segment_desc k_seg_logo_default[] = {SEG_RO("logo_default", OsdDefaultPlace, k_default_opts)};
const ds_segment_desc k_seg_label_info_default[] = {SEG_RO("label_info_default", OsdDefaultPlace, k_default_opts)};
const ds_section_desc k_cap_secs[] = {SEC(capability)};
const ds_section_desc k_date_default_secs[] = {SEC(date_default)};
const ds_section_desc k_logo_default_secs[] = {SEC(logo_default)};
const ds_section_desc k_label_default_secs[] = {SEC(label_info_default)};
const ds_table_desc k_cap_tables[] = {
    {"capability", DS_ATTR_STATIC, 0, 0, 1, k_cap_secs},
    {"date_default", DS_ATTR_STATIC, 0, 0, 1, k_date_default_secs},
    {"logo_default", DS_ATTR_STATIC, 0, 0, 1, k_logo_default_secs},
    {"label_info_default", DS_ATTR_STATIC, 0, 0, 1, k_label_default_secs},
};
// Has tables only: no check function and no watches, unlike the OSD model.
const ds_module_desc k_cap_model = MD_TABLES_ONLY("osd_capability", k_cap_tables);

// ---- OSD

MD_NAMES(k_font_display, "ntnb", "tnb", "ntb", "tb");
MD_NAMES(k_font_size, "auto", "16*16", "32*32", "48*48", "64*64");
// "auto" is a colour type here, not one of the colours in the next list.
MD_NAMES(k_color_type, "auto", "user_defined");
// This order differs from the colour classes in osd_font.h, where white is 1 and black is 2, so a
// position in this list must not be used as a colour class.
MD_NAMES(k_color, "black", "white", "blue", "green", "red");
MD_NAMES(k_display, "2", "5", "10", "always_open", "always_close");
const ds_option_desc k_font_opts[] = {
    MD_ENUM(OsdFont, display, 0, k_font_display),
    MD_ENUM(OsdFont, size, 4, k_font_size),
    MD_ENUM(OsdFont, color_type, 8, k_color_type),
    MD_ENUM(OsdFont, color, 12, k_color),
};
// Used for date, week and logo, which are switched on or off.
const ds_option_desc k_place_opts[] = {
    MD_U16(OsdPlace, x_coor, 0),
    MD_U16(OsdPlace, y_coor, 2),
    MD_SW(OsdPlace, enabled, 4),
};
// Same coordinates as a place, but offset 4 holds a choice from k_display instead of a switch.
const ds_option_desc k_display_opts[] = {
    MD_U16(OsdDisplay, x_coor, 0),
    MD_U16(OsdDisplay, y_coor, 2),
    MD_ENUM(OsdDisplay, display, 4, k_display),
};
// The text with its terminator takes bytes 12 to 108; align_type is at 110. A longer text would
// need the offset after it moved together with the struct.
const ds_option_desc k_label_opts[] = {
    MD_U16(OsdLabel, x_coor, 0),
    MD_U16(OsdLabel, y_coor, 2),
    MD_SW(OsdLabel, enabled, 4),
    MD_SW(OsdLabel, link_chn_to_dev, 8),
    MD_STR(OsdLabel, text, 12, 96),
    MD_U8(OsdLabel, align_type, 110),
};
const ds_option_desc k_state_opts[] = {MD_SW(OsdState, is_default_state, 0)};
const ds_segment_desc k_seg_font[] = {SEG_RW("font", OsdFont, k_font_opts)};
const ds_segment_desc k_seg_date[] = {SEG_RW("date", OsdPlace, k_place_opts)};
const ds_segment_desc k_seg_week[] = {SEG_RW("week", OsdPlace, k_place_opts)};
const ds_segment_desc k_seg_logo[] = {SEG_RW("logo", OsdPlace, k_place_opts)};
const ds_segment_desc k_seg_zoom[] = {SEG_RW("zoom", OsdDisplay, k_display_opts)};
const ds_segment_desc k_seg_azimuth[] = {SEG_RW("azimuth", OsdDisplay, k_display_opts)};
const ds_segment_desc k_seg_preset[] = {SEG_RW("preset", OsdDisplay, k_display_opts)};
const ds_segment_desc k_seg_osd_state[] = {SEG_RW("osd_state", OsdState, k_state_opts)};
// The label table is a list, so it takes this segment directly as the pattern for its entries
// instead of a section made with SEC.
const ds_segment_desc k_label_tmpl[] = {SEG_RW("label_info", OsdLabel, k_label_opts)};
const ds_section_desc k_font_secs[] = {SEC(font)};
// Date and week are two sections of one table, yet each is watched by its own path below.
const ds_section_desc k_date_secs[] = {SEC(date), SEC(week)};
const ds_section_desc k_display_secs[] = {SEC(zoom), SEC(azimuth), SEC(preset)};
const ds_section_desc k_state_secs[] = {SEC(osd_state)};
const ds_section_desc k_logo_secs[] = {SEC(logo)};
// The section counts 1, 2 and 3 are typed by hand and must match the arrays beside them; a section
// added to k_date_secs, for example, needs its count raised here. OSD_LABELS_MAX bounds the label
// list.
const ds_table_desc k_osd_tables[] = {
    {"font_info", DS_ATTR_CONFIG, 0, 0, 1, k_font_secs},
    {"date_info", DS_ATTR_CONFIG, 0, 0, 2, k_date_secs},
    {"display_info", DS_ATTR_CONFIG, 0, 0, 3, k_display_secs},
    {"label_info", DS_ATTR_LIST_CONFIG, DS_TABLE_PREALLOC, OSD_LABELS_MAX, 1, k_label_tmpl},
    {"osd_state", DS_ATTR_CONFIG, 0, 0, 1, k_state_secs},
    {"logo_info", DS_ATTR_CONFIG, 0, 0, 1, k_logo_secs},
};
// The tables display_info and osd_state have no entry here. A new setting that osd_check must
// judge needs its path added.
const ds_watch k_check_watches[] = {
    {OSD_DATE_PATH, DS_WATCH_CHECK},
    {OSD_LOGO_PATH, DS_WATCH_CHECK},
    {OSD_WEEK_PATH, DS_WATCH_CHECK},
    {OSD_FONT_PATH, DS_WATCH_CHECK},
    {OSD_LABEL_TABLE_PATH, DS_WATCH_CHECK},
};
// Only the check hook is set. The table and watch counts come from the arrays, so additions there
// are picked up without a change here.
const ds_module_desc k_osd_model = {
    .name = "OSD",
    .init = nullptr,
    .check = osd_check,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = md::count(k_osd_tables),
    .tables = k_osd_tables,
    .watch_count = md::count(k_check_watches),
    .watches = k_check_watches,
};

} // namespace

// The descriptors have static storage, so the pointer passed on stays valid for the whole run. The
// name given is the same as the module's own.
extern "C" void osd_data_model(void)
{
    camera_register_or_abort("OSD", &k_osd_model, "osd_data_model", __LINE__);
}

// Registers the capabilities separately from the settings, so each model needs its own call.
extern "C" void osd_capability_data_model(void)
{
    camera_register_or_abort("osd_capability", &k_cap_model, "osd_capability_data_model", __LINE__);
}
