/*
 * Builds the model the JSON tests run against. Static descriptors give module tcam its sections,
 * list tables and access masks, and a second module, tidle, that is left unstarted. The actions
 * and hooks do little but count themselves and note their order in g_hooks, through which a test
 * can also make them refuse. SetUp resets that state, registers everything, models the store and
 * marks tcam started; run(), code(), blob() and notices() then send requests and show what they
 * did.
 */
#include "model.h"

#include <cstddef>
#include <cstring>
#include <fstream>
#include <filesystem>

#include "platform/jso.h"
#include "platform/msg.h"

// Global because the callbacks are plain functions with no pointer to the fixture. SetUp replaces
// it, so counts and forced refusals do not carry over to the next test.
HookLog g_hooks;

namespace {

const char *const k_modes[] = {"auto", "day", "night"};
// The stored number is the index in k_modes, so the order of the names matters: "night" is kept as
// 2.
const ds_enum_extra k_mode_enum = {3, k_modes};
const ds_array_extra k_list_extra = {.max_count = 4, .count = 0, .elem_type = OPT_TYPE_INT32, .elem_size = 4};
// String sizes leave out the terminator: 7 characters take 8 bytes, and three elements fill the 24
// bytes of tags.
const ds_array_extra k_tags_extra = {.max_count = 3, .count = 0, .elem_type = OPT_TYPE_STRING, .elem_size = 7};

// The offset follows the struct, but the size is given by hand and has to be kept in step with the
// field. For strings it is one less than the array, as with name[16] and 15.
#define OPT(n, t, field, sz, x)                                                                                      \
    ds_option_desc                                                                                                   \
    {                                                                                                                \
        .name = n, .type = t, .flags = 0, .offset = offsetof(TcamBasic, field), .size = sz, .extra = x               \
    }
// Answers list the options in this order, and the request tests compare exact text, so moving an
// entry changes what they expect.
const ds_option_desc k_basic_opts[] = {
    OPT("level", OPT_TYPE_UINT8, level, 1, nullptr),
    OPT("port", OPT_TYPE_UINT16, port, 2, nullptr),
    OPT("count", OPT_TYPE_UINT32, count, 4, nullptr),
    OPT("offs", OPT_TYPE_INT8, offs, 1, nullptr),
    OPT("temp", OPT_TYPE_INT16, temp, 2, nullptr),
    OPT("lat", OPT_TYPE_INT32, lat, 4, nullptr),
    OPT("addr", OPT_TYPE_IP, addr, 4, nullptr),
    OPT("mac", OPT_TYPE_MAC, mac, 6, nullptr),
    OPT("mode", OPT_TYPE_ENUM, mode, 4, &k_mode_enum),
    OPT("enabled", OPT_TYPE_SWITCH, enabled, 4, nullptr),
    OPT("list", OPT_TYPE_ARRAY, list, 16, &k_list_extra),
    OPT("name", OPT_TYPE_STRING, name, 15, nullptr),
    OPT("pwd", OPT_TYPE_PASSWORD, pwd, 15, nullptr),
    OPT("ratio", OPT_TYPE_DOUBLE, ratio, 8, nullptr),
    OPT("key", OPT_TYPE_HEXSTREAM, key, 4, nullptr),
    OPT("tags", OPT_TYPE_ARRAY, tags, 24, &k_tags_extra),
};
#undef OPT

const ds_option_desc k_v[] = {{.name = "v", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0, .size = 4, .extra = nullptr}};
const ds_option_desc k_x[] = {{.name = "x", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0, .size = 4, .extra = nullptr}};
const ds_option_desc k_y[] = {{.name = "y", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0, .size = 4, .extra = nullptr}};
// The 15 characters of "name" and their terminator fill bytes 0 to 15, "start" follows at 16, and
// together they make the 20-byte record that plan and gplan declare.
const ds_option_desc k_plan_opts[] = {
    {.name = "name", .type = OPT_TYPE_STRING, .flags = 0, .offset = 0, .size = 15, .extra = nullptr},
    {.name = "start", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 16, .size = 4, .extra = nullptr},
};

// The mask before the size sets who gets in: 0x7 includes guests, 0x6 starts at admin, and 0x4
// leaves root alone. The closing 16 has to match the number of entries in k_basic_opts.
const ds_segment_desc k_basic_seg[] = {{"basic", 1, 0, DS_LIMIT_RW, 0x7, sizeof(TcamBasic), k_basic_opts, 16}};
const ds_segment_desc k_admin_seg[] = {{"admin_only", 1, 0, DS_LIMIT_RW, 0x6, 4, k_v, 1}};
const ds_segment_desc k_root_seg[] = {{"root_only", 1, 0, DS_LIMIT_RW, 0x4, 4, k_v, 1}};
// Two segments with their own storage under one section; a get merges them into one object with
// both "x" and "y".
const ds_segment_desc k_multi_segs[] = {{"a", 1, 0, DS_LIMIT_RW, 0x7, 4, k_x, 1}, {"b", 1, 0, DS_LIMIT_RW, 0x7, 4, k_y, 1}};
const ds_segment_desc k_status_seg[] = {{"status", 1, 0, DS_LIMIT_RO, 0x7, 4, k_v, 1}};
const ds_section_desc k_cfg_secs[] = {
    {"basic", 1, k_basic_seg}, {"admin_only", 1, k_admin_seg}, {"root_only", 1, k_root_seg}, {"multi", 2, k_multi_segs}};
const ds_section_desc k_state_secs[] = {{"status", 1, k_status_seg}};
const ds_segment_desc k_plan_tmpl[] = {{"plan", 1, 0, DS_LIMIT_RW, 0x6, 20, k_plan_opts, 2}};
const ds_segment_desc k_slot_tmpl[] = {{"slot", 1, 0, DS_LIMIT_RW, 0x7, 4, k_v, 1}};
const ds_segment_desc k_gplan_tmpl[] = {{"gplan", 1, 0, DS_LIMIT_RW, 0x7, 20, k_plan_opts, 2}};
// For a list table the fourth value is its capacity, and the section entry is the pattern for its
// members. plan takes four sections and starts empty; slot is preallocated, so its three exist
// from the start and an add overwrites one.
const ds_table_desc k_tables[] = {
    {"cfg", DS_ATTR_CONFIG, 0, 0, 4, k_cfg_secs},
    {"state", DS_ATTR_DYNAMIC, 0, 0, 1, k_state_secs},
    {"plan", DS_ATTR_LIST_CONFIG, 0, 4, 1, k_plan_tmpl},
    {"slot", DS_ATTR_LIST_CONFIG, DS_TABLE_PREALLOC, 3, 1, k_slot_tmpl},
    {"gplan", DS_ATTR_LIST_CONFIG, 0, 2, 1, k_gplan_tmpl},
};

// Any result but 0 refuses the write and becomes the request's error code.
int check_cb(ds_bin_area *)
{
    g_hooks.check++;
    return g_hooks.check_result;
}
// basic is not watched, so the many tests that set it do not depend on check_result.
const ds_watch k_watch[] = {{"/tcam/plan", DS_WATCH_CHECK}, {"/tcam/admin_only", DS_WATCH_CHECK}};
const ds_module_desc k_tcam = {.name = "tcam", .init = nullptr, .check = check_cb, .reload = nullptr, .start = nullptr,
                               .stop = nullptr, .table_count = 5, .tables = k_tables, .watch_count = 2, .watches = k_watch};

const ds_section_desc k_idle_secs[] = {{"s", 1, k_slot_tmpl}};
const ds_table_desc k_idle_tables[] = {{"cfg", DS_ATTR_CONFIG, 0, 0, 1, k_idle_secs}};
// Registered so that requests can meet a module that exists but is not running.
const ds_module_desc k_tidle = {.name = "tidle", .init = nullptr, .check = nullptr, .reload = nullptr, .start = nullptr,
                                .stop = nullptr, .table_count = 1, .tables = k_idle_tables, .watch_count = 0,
                                .watches = nullptr};

int act_ping(ds_request *req, json_object *)
{
    g_hooks.ping++;
    g_hooks.trail.push_back("ping");
    jso_add_string(req->answer, "pong", "1");
    return 0;
}
int act_info(ds_request *req, json_object *)
{
    g_hooks.info++;
    g_hooks.trail.push_back("info");
    jso_add_string(req->answer, "info", "ok");
    return 0;
}
int act_keys(ds_request *, json_object *)
{
    g_hooks.keys++;
    g_hooks.trail.push_back("keys");
    return 0;
}
// The failing code ends up in "error_code", while members that earlier actions put in the answer
// stay there.
int act_fail(ds_request *, json_object *)
{
    g_hooks.trail.push_back("fail");
    return -52000;
}
int act_login(ds_request *req, json_object *)
{
    g_hooks.login++;
    jso_add_string(req->answer, "stok", "x");
    return 0;
}
int act_guarded(ds_request *, json_object *)
{
    g_hooks.guarded++;
    return 0;
}

// No table holds a "live" section; what a get returns for it is made here.
int live_get(ds_request *, json_object *answer)
{
    g_hooks.live_get++;
    return jso_add_string(answer, "x", "1");
}
// Reports success without storing anything, so a set of "sink" leaves the blob as it was.
int sink_set(ds_request *, int, const char *, json_object *, int)
{
    g_hooks.sink_set++;
    return 0;
}
// A trail entry such as "pre_set 2 plan_1 1" holds the method number, the section and the list
// flag. Naming a section in refuse_plan makes the hook fail for that one, so a test can stop an
// add after earlier sections have passed.
int plan_pre_set(ds_request *, int method, const char *section, json_object *, int is_list)
{
    g_hooks.plan_pre_set++;
    g_hooks.trail.push_back(std::string("pre_set ") + std::to_string(method) + " " + section + " " +
                            std::to_string(is_list));
    return g_hooks.refuse_plan == section ? -60601 : 0;
}
// Gets one name per call, unlike plan_del below, which gets the request's whole array at once.
int plan_pre_del(ds_request *, json_object *name, int is_table)
{
    g_hooks.plan_pre_del++;
    g_hooks.trail.push_back(std::string("pre_del ") + jso_to_string_origin(name) + " " + std::to_string(is_table));
    return 0;
}
int plan_del(ds_request *, json_object *name, int is_table)
{
    g_hooks.plan_del++;
    g_hooks.trail.push_back(std::string("del ") + jso_to_string_origin(name) + " " + std::to_string(is_table));
    return 0;
}

std::vector<std::vector<uint8_t>> g_notices;
// The payload is a count followed by 16-byte blob ids, which are copied out because the data
// belongs to the message.
int notice_cb(uint32_t, const void *data, uint32_t len)
{
    auto *p = static_cast<const uint8_t *>(data);
    uint32_t count;
    std::memcpy(&count, p, 4);
    // The length limits the loop as well as the count: a count of 3 in 36 bytes gives two ids,
    // since the third would need 52.
    for (uint32_t i = 0; i < count && 4 + 16 * (i + 1) <= len; i++)
        g_notices.emplace_back(p + 4 + 16 * i, p + 4 + 16 * (i + 1));
    return 0;
}

} // namespace

std::vector<uint8_t> blob_id(const char *path)
{
    std::vector<uint8_t> id(16);
    ds_calc_blob_id(path, id.data());
    return id;
}

void DsJson::SetUp()
{
    DsTest::SetUp();
    g_hooks = HookLog{};
    g_notices.clear();
    ASSERT_NE(ds_register_module("tcam", &k_tcam), nullptr);
    ASSERT_NE(ds_register_module("tidle", &k_tidle), nullptr);
    // Without explicit flags an action is open to admin and root but not to guests; the _ex form
    // widens that for "info" and narrows it to root for "keys".
    ASSERT_EQ(ds_register_action("tcam", "ping", act_ping), 0);
    ASSERT_EQ(ds_register_action_ex("tcam", "info", act_info, DS_ACCESS_GUEST | DS_ALLOW_DEFAULT), 0);
    ASSERT_EQ(ds_register_action_ex("tcam", "keys", act_keys, DS_ALLOW_ROOT), 0);
    ASSERT_EQ(ds_register_action("tcam", "fail", act_fail), 0);
    // A null module makes the action global: a request names it where the module would stand, as
    // in {"method":"do","tlogin":{}}.
    ASSERT_EQ(ds_register_action_ex(nullptr, "tlogin", act_login, DS_ALLOW_ANYONE), 0);
    ASSERT_EQ(ds_register_action(nullptr, "guarded", act_guarded), 0);
    ASSERT_EQ(ds_register_get_json_ex("tcam", "hooked", "live", live_get, DS_ACCESS_GUEST | DS_ALLOW_DEFAULT), 0);
    ASSERT_EQ(ds_register_set_json("tcam", "hooked", "sink", sink_set), 0);
    ASSERT_EQ(ds_register_pre_set_json("tcam", "plan", nullptr, plan_pre_set), 0);
    ASSERT_EQ(ds_register_pre_del_json("tcam", "plan", plan_pre_del), 0);
    ASSERT_EQ(ds_register_del_json("tcam", "plan", plan_del), 0);
    // New modules, actions and hooks belong above this call.
    ASSERT_EQ(ds_modeling(), 0);
    // Everything but tidle is running, as after the start sequence.
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
        if (std::strcmp(m->name, "tidle") != 0)
            m->started = 1;
    }
    msg_attach_handler(MSG_DS_CHANGE_NOTICE, notice_cb);
}

void DsJson::TearDown()
{
    msg_detach_handler(MSG_DS_CHANGE_NOTICE, notice_cb);
    DsTest::TearDown();
}

std::string DsJson::run(uint16_t rights, const std::string &text)
{
    // The answer is owned here, and its text is copied into s before the object is released.
    json_object *answer = ds_handle_text(text.data(), text.size(), rights);
    std::string s = answer ? jso_to_string_origin(answer) : "(null)";
    json_object_put(answer);
    return s;
}

int DsJson::code(uint16_t rights, const std::string &text)
{
    json_object *answer = ds_handle_text(text.data(), text.size(), rights);
    // Starting from 1 keeps an answer without an error code from passing as success.
    int64_t c = 1;
    jso_obj_get_int(answer, "error_code", &c);
    json_object_put(answer);
    return static_cast<int>(c);
}

std::vector<uint8_t> DsJson::blob() const
{
    ds_shm_handle *h = ds_get_shm();
    return std::vector<uint8_t>(h->area, h->area + h->size);
}

std::vector<std::vector<uint8_t>> DsJson::notices()
{
    // Notices arrive through the message loop, so it runs for a moment before the list is taken
    // and cleared. Tests also call this just to drop what their own preparation caused.
    run_for(30);
    auto v = g_notices;
    g_notices.clear();
    return v;
}

void DsJson::write_file(const std::string &abs, const std::string &text) const
{
    // Joined as strings: the path operator "/" would let an absolute right side replace the root.
    std::filesystem::path p(root_ + abs);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}
