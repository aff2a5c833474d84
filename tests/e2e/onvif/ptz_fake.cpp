// A PTZ board for the test camera only: the data-store modules "ptz",
// "motor", "preset", "tour" and "pattern" with the sections the ONVIF server
// reads ("/ptz/capability", "/ptz/basic_config", "/tour/tour_N", filled from
// the test root's defaults, so they are readable before any module's init),
// every action the PTZ rows send, and hooks for their get/add/delete/set
// requests. Nothing moves: each request is appended as one JSON line
//   {"kind": "do"|"get"|"add"|"delete"|"set", "module": M, "name": N, "json": ...}
// to <root>/ptz_fake/received.log, and answered from
// <root>/ptz_fake/answers.json, read afresh every time:
//   {"<action or section>": {"error_code": n, ...members added to the answer}}
// with "preset" (the parallel arrays of a preset get), "tour" and "pattern"
// (the arrays a table get answers) and "get_ptz_status" ({"status": {...}}).
// Never part of the product's registration list.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/datastore/ds.h"
#include "core/datastore/ds_request.h"
#include "core/models/model_desc.h"
#include "onvif/onvif_ptz.h"
#include "platform/jso.h"
#include <cstdlib>
#include <utility>

#include <json-c/json.h>

namespace {

// With ORVA_ROOT unset the path starts at the file system root: "/ptz_fake/received.log".
std::string fake_path(const char *file)
{
    const char *root = std::getenv("ORVA_ROOT");
    return std::string(root ? root : "") + "/ptz_fake/" + file;
}

void record(const char *kind, const char *module, const char *name, json_object *json)
{
    json_object *line = jso_new_obj();
    jso_add_string(line, "kind", kind);
    jso_add_string(line, "module", module);
    jso_add_string(line, "name", name ? name : "");
    // The extra reference belongs to `line` and goes with it at the end, leaving the caller's own
    // reference intact. A null json is logged as null.
    jso_add_obj(line, "json", json ? json_object_get(json) : nullptr);
    // Opened and closed for each record, so a test can read the line as soon as the request has
    // been handled. If the file cannot be opened the record is dropped and the request is still
    // answered.
    FILE *f = std::fopen(fake_path("received.log").c_str(), "a");
    if (f) {
        // The plain format puts no line breaks inside the object, which keeps one record to one
        // line.
        std::fprintf(f, "%s\n", json_object_to_json_string_ext(line, JSON_C_TO_STRING_PLAIN));
        std::fclose(f);
    }
    json_object_put(line);
}

// The answer file's entry for `name` (a new reference, or null).
json_object *answer_for(const char *name)
{
    json_object *all = jso_from_file(fake_path("answers.json").c_str());
    json_object *e = jso_get(all, name);
    // Taken before `all` is released, because the entry would otherwise be freed along with the
    // tree.
    json_object *r = e ? json_object_get(e) : nullptr;
    json_object_put(all);
    return r;
}

// The entry's error code (0 without one); its other members go into `into`.
int apply_answer(const char *name, json_object *into)
{
    // With a null `into` only the code counts. An entry {"error_code": 0, "x": 5} returns 0 and
    // puts just "x" into the answer.
    json_object *e = answer_for(name);
    int64_t code = 0;
    if (e && json_object_is_type(e, json_type_object)) {
        jso_obj_get_int(e, "error_code", &code);
        json_object_object_foreach(e, k, v)
        {
            // error_code is the return value, so it is not copied as a member. Copied values get
            // their own reference because `e` is released below.
            if (std::strcmp(k, "error_code") != 0 && into)
                jso_add_obj(into, k, v ? json_object_get(v) : nullptr);
        }
    }
    json_object_put(e);
    return static_cast<int>(code);
}

struct Action {
    const char *module, *name;
};
const Action k_actions[] = {
    {"ptz", "absolute_move"},   {"ptz", "relative_move"},      {"ptz", "continuous_move"},
    {"ptz", "stop"},            {"ptz", "set_home_position"},  {"ptz", "position3D"},
    {"motor", "get_ptz_status"}, {"preset", "set_preset"},     {"preset", "remove_preset"},
    {"preset", "goto_preset"},  {"preset", "goto_home_position"}, {"tour", "modify_tour"},
    {"tour", "operate_tour"},   {"pattern", "operate_pattern"},
};

// One handler per action: the table tells it which one it is.
template <size_t I>
int act(ds_request *req, json_object *param)
{
    // Logged before the answer is looked up, so a request that is answered with an error is on
    // record as well.
    record("do", k_actions[I].module, k_actions[I].name, param);
    // The status goes one level deeper than other answers: the entry {"status": {...}} becomes
    // "motor": {"status": {...}} in the answer. The "motor" object is added even when the code is
    // non-zero.
    if (std::strcmp(k_actions[I].name, "get_ptz_status") == 0) {
        json_object *m = jso_new_obj();
        int code = apply_answer(k_actions[I].name, m);
        jso_add_obj(req->answer, "motor", m);
        return code;
    }
    return apply_answer(k_actions[I].name, req->answer);
}

// Turns a run-time index into a template instance. A plain function pointer cannot carry a row
// number, so the pack expands to act<0>, act<1> and so on, and `i` picks one: 0 gives the handler
// for absolute_move. `i` must be below the length of the sequence.
template <size_t... I>
constexpr ds_action_handler handler_at(size_t i, std::index_sequence<I...>)
{
    constexpr ds_action_handler k[] = {act<I>...};
    return k[i];
}

// ---- the sections

const ds_array_extra k_range = MD_STR_ARRAY(2, 15);
// Element counts and string lengths here must agree with the byte sizes in k_cap_opts. Each string
// takes its length plus a terminator: 2 * (7 + 1) = 16 for eflip_modes, 3 * 8 = 24 for
// reverse_modes and 2 * 16 = 32 for each k_range field.
const ds_array_extra k_eflip = MD_STR_ARRAY(2, 7);
const ds_array_extra k_reverse = MD_STR_ARRAY(3, 7);
const ds_array_extra k_i32_2 = MD_INT_ARRAY(2, OPT_TYPE_INT32, 4);
// Offsets are literal and follow ptz_capability_section, not each other. Bytes between rows are
// simply not described: zoom_range ends at 64 + 32 = 96 and the next row starts at 256.
const ds_option_desc k_cap_opts[] = {
    MD_ARR(ptz_capability_section, pan_range, 0, 32, k_range),
    MD_ARR(ptz_capability_section, tilt_range, 32, 32, k_range),
    MD_ARR(ptz_capability_section, zoom_range, 64, 32, k_range),
    MD_STR(ptz_capability_section, pan_speed_max, 256, 15),
    MD_STR(ptz_capability_section, tilt_speed_max, 272, 15),
    MD_STR(ptz_capability_section, zoom_speed_max, 288, 15),
    MD_STR(ptz_capability_section, home_mode, 320, 55),
    MD_U32(ptz_capability_section, preset_supported, 376),
    MD_U32(ptz_capability_section, preset_number_max, 380),
    MD_U32(ptz_capability_section, tour_supported, 388),
    MD_U32(ptz_capability_section, tour_number_max, 392),
    MD_ARR(ptz_capability_section, tour_stay_time_range, 400, 8, k_i32_2),
    MD_ARR(ptz_capability_section, tour_recurring_duration_range, 416, 8, k_i32_2),
    MD_ARR(ptz_capability_section, eflip_modes, 500, 16, k_eflip),
    MD_ARR(ptz_capability_section, reverse_modes, 516, 24, k_reverse),
    MD_U32(ptz_capability_section, pattern_supported, 988),
    MD_U32(ptz_capability_section, pattern_number_max, 992),
};
const ds_segment_desc k_cap_seg[] = {
    MD_SEG("capability", DS_LIMIT_RO, DS_ACCESS_ROOT, ptz_capability_section, k_cap_opts)};

// Here too there is a gap: timeout_default ends at 24 + 4 = 28, while reverse_mode starts at 40
// and its 8 bytes lead up to eflip_mode at 48.
const ds_option_desc k_basic_opts[] = {
    MD_DBL(ptz_basic_config, speed_pan_default, 0),   MD_DBL(ptz_basic_config, speed_tilt_default, 8),
    MD_DBL(ptz_basic_config, speed_zoom_default, 16), MD_I32(ptz_basic_config, timeout_default, 24),
    MD_STR(ptz_basic_config, reverse_mode, 40, 7),    MD_STR(ptz_basic_config, eflip_mode, 48, 15),
};
const ds_segment_desc k_basic_seg[] = {
    MD_SEG("basic_config", DS_LIMIT_RW, DS_ACCESS_ROOT, ptz_basic_config, k_basic_opts)};

// One character and its terminator, hence the maximum length of 1 in k_limit_opts.
struct __attribute__((packed)) LimitConfig {
    char enabled[2];
};
const ds_option_desc k_limit_opts[] = {MD_STR(LimitConfig, enabled, 0, 1)};
const ds_segment_desc k_limit_seg[] = {MD_SEG("limit_config", DS_LIMIT_RW, DS_ACCESS_ROOT, LimitConfig, k_limit_opts)};

const ds_section_desc k_ptz_secs[] = {
    {"capability", 1, k_cap_seg}, {"basic_config", 1, k_basic_seg}, {"limit_config", 1, k_limit_seg}};
// The 3 counts the rows of k_ptz_secs.
const ds_table_desc k_ptz_tables[] = {{"ptz", DS_ATTR_CONFIG, 0, 0, 3, k_ptz_secs}};

// Gives the "preset" section a layout to register; preset_get takes what it answers from the
// answer file, not from this field.
struct __attribute__((packed)) PresetList {
    char name[2];
};
const ds_option_desc k_preset_opts[] = {MD_STR(PresetList, name, 0, 1)};
const ds_segment_desc k_preset_seg[] = {MD_SEG("preset", DS_LIMIT_RO, DS_ACCESS_ROOT, PresetList, k_preset_opts)};
const ds_section_desc k_preset_secs[] = {{"preset", 1, k_preset_seg}};
const ds_table_desc k_preset_tables[] = {{"preset", DS_ATTR_DYNAMIC, 0, 0, 1, k_preset_secs}};

const ds_array_extra k_ids = MD_STR_ARRAY(PTZ_LIST_MAX, 31);
const ds_array_extra k_stays = MD_INT_ARRAY(PTZ_LIST_MAX, OPT_TYPE_INT32, 4);
const ds_array_extra k_speeds = MD_INT_ARRAY(PTZ_LIST_MAX, OPT_TYPE_DOUBLE, 8);
// The fields follow each other without gaps: 32 + 1024 = 1056, + 128 = 1184, + 256 = 1440, + 256 =
// 1696. The sizes fit 32 elements each (32 * 32, 32 * 4, 32 * 8), so a different PTZ_LIST_MAX
// would mean redoing both columns.
const ds_option_desc k_tour_opts[] = {
    MD_STR(tour_item, name, 0, 31),
    MD_ARR(tour_item, id, 32, 1024, k_ids),
    MD_ARR(tour_item, stay_time, 1056, 128, k_stays),
    MD_ARR(tour_item, speed_pan, 1184, 256, k_speeds),
    MD_ARR(tour_item, speed_tilt, 1440, 256, k_speeds),
    MD_ARR(tour_item, speed_zoom, 1696, 256, k_speeds),
};
const ds_segment_desc k_tour_tmpl[] = {MD_SEG("tour", DS_LIMIT_RW, DS_ACCESS_ROOT, tour_item, k_tour_opts)};
const ds_table_desc k_tour_tables[] = {{"tour", DS_ATTR_LIST_CONFIG, 0, 8, 1, k_tour_tmpl}};

struct __attribute__((packed)) PatternItem {
    char name[32];
};
const ds_option_desc k_pattern_opts[] = {MD_STR(PatternItem, name, 0, 31)};
const ds_segment_desc k_pattern_tmpl[] = {MD_SEG("pattern", DS_LIMIT_RW, DS_ACCESS_ROOT, PatternItem, k_pattern_opts)};
const ds_table_desc k_pattern_tables[] = {{"pattern", DS_ATTR_LIST_CONFIG, 0, 8, 1, k_pattern_tmpl}};

// Has to remain constant data: the early constructor below reads it before this file's ordinary
// run-time initialisers would have run. "motor" has no tables and is listed because get_ptz_status
// is registered under its name.
const ds_module_desc k_modules[] = {
    MD_TABLES_ONLY("ptz", k_ptz_tables),
    {.name = "motor", .init = nullptr, .check = nullptr, .reload = nullptr, .start = nullptr, .stop = nullptr,
     .table_count = 0, .tables = nullptr, .watch_count = 0, .watches = nullptr},
    MD_TABLES_ONLY("preset", k_preset_tables),
    MD_TABLES_ONLY("tour", k_tour_tables),
    MD_TABLES_ONLY("pattern", k_pattern_tables),
};

// ---- hooks

int preset_get(ds_request *req, json_object *answer)
{
    record("get", "preset", "preset", req->request);
    json_object *e = answer_for("preset");
    // Unlike apply_answer, this copies every member, error_code included, and returns 0
    // regardless. Without an entry the answer stays as it was passed in.
    if (e) {
        json_object_object_foreach(e, k, v)
        {
            jso_add_obj(answer, k, v ? json_object_get(v) : nullptr);
        }
    }
    json_object_put(e);
    return 0;
}

// Module 0 is "tour" and any other value "pattern"; the name serves as both log label and answer
// key. Each element is added with its own reference, since the array it came from is released
// before returning.
template <int Module>
int table_get(ds_request *req, json_object *arr)
{
    const char *m = Module == 0 ? "tour" : "pattern";
    record("get", m, m, req->request);
    json_object *e = answer_for(m);
    for (size_t i = 0; i < jso_array_length(e); i++)
        jso_array_add(arr, json_object_get(jso_array_get_idx(e, i)));
    json_object_put(e);
    return 0;
}

// Logs the whole request and returns only a code, looked up under "add_tour" or "add_pattern" so
// that it stays apart from the arrays table_get reads. {"add_tour": {"error_code": -5}} makes the
// hook return -5.
template <int Module>
int table_add(ds_request *req, int, const char *section, json_object *, int)
{
    const char *m = Module == 0 ? "tour" : "pattern";
    record("add", m, section, req->request);
    return apply_answer(Module == 0 ? "add_tour" : "add_pattern", nullptr);
}

// Registered for tours only; patterns get no delete hook here.
int tour_del(ds_request *req, json_object *, int)
{
    record("delete", "tour", "tour", req->request);
    return apply_answer("delete_tour", nullptr);
}

// Logs just the new value, under the section name passed in. The answer key comes from the
// template argument instead, so each registration below must pair its section with the right
// number.
template <int Section>
int ptz_set(ds_request *, int, const char *section, json_object *value, int)
{
    record("set", "ptz", section, value);
    return apply_answer(Section == 0 ? "basic_config" : "limit_config", nullptr);
}

// Ahead of the product's registration list (a prioritised constructor runs
// before the default ones), so these modules stand before "onvif" in the
// module order; their sections hold the defaults before any init runs.
__attribute__((constructor(1000))) void ptz_fake_register()
{
    // Iterates by reference because the address is handed over: a copy would give the store a
    // pointer to a loop variable.
    for (const ds_module_desc &d : k_modules)
        ds_register_module(d.name, &d);
    // Must be a compile-time constant, as make_index_sequence builds the handler table from it.
    constexpr size_t n = sizeof k_actions / sizeof k_actions[0];
    for (size_t i = 0; i < n; i++)
        ds_register_action(k_actions[i].module, k_actions[i].name, handler_at(i, std::make_index_sequence<n>{}));
    ds_register_get_json("preset", "preset", "preset", preset_get);
    ds_register_get_json("tour", "tour", nullptr, table_get<0>);
    ds_register_get_json("pattern", "pattern", nullptr, table_get<1>);
    ds_register_pre_set_json("tour", "tour", nullptr, table_add<0>);
    ds_register_pre_set_json("pattern", "pattern", nullptr, table_add<1>);
    ds_register_pre_del_json("tour", "tour", tour_del);
    ds_register_set_json("ptz", "ptz", "basic_config", ptz_set<0>);
    ds_register_set_json("ptz", "ptz", "limit_config", ptz_set<1>);
}

} // namespace
