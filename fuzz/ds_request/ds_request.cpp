// Bytes through the data store's JSON front end, as a peer would send them:
// the first byte picks the caller's rights ('0', '1', '3', '7', or any other
// byte modulo 4), the rest is the request text. One small model, built once
// in a root of its own that is removed at exit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/ds_request/ds_fuzz_root.h"

namespace {

// Builds one small data-store model over a shared record layout, then sends each input through the
// JSON request handler as text with chosen rights. The descriptor tables give the store the offset
// and size of every record field, and the same option list serves every segment. Setup runs once,
// before the first request, and nothing resets the store between inputs, so a later input can meet
// values an earlier one stored.
struct Rec {
    uint8_t level;
    uint8_t pad[3];
    uint32_t mode;
    uint32_t on;
    int32_t list[4];
    char name[16];
    uint8_t addr[4];
    uint8_t mac[6];
    uint8_t pad2[2];
    double ratio;
    uint8_t key[4];
    char tags[2][8];
};

const char *const k_modes[] = {"a", "b"};
const ds_enum_extra k_enum = {2, k_modes};
const ds_array_extra k_list = {4, 0, OPT_TYPE_INT32, 4};
// Each tag holds 7 characters in an 8-byte slot, so the two fill the 16 bytes given for "tags" in
// k_opts.
const ds_array_extra k_tags = {2, 0, OPT_TYPE_STRING, 7};
// Sizes must stay in step with Rec: "name" gives 15 of its 16 bytes, leaving one for the
// terminator. The segments below repeat the entry count, 10, by hand.
const ds_option_desc k_opts[] = {
    {"level", OPT_TYPE_UINT8, 0, offsetof(Rec, level), 1, nullptr},
    {"mode", OPT_TYPE_ENUM, 0, offsetof(Rec, mode), 4, &k_enum},
    {"on", OPT_TYPE_SWITCH, 0, offsetof(Rec, on), 4, nullptr},
    {"list", OPT_TYPE_ARRAY, 0, offsetof(Rec, list), 16, &k_list},
    {"name", OPT_TYPE_STRING, 0, offsetof(Rec, name), 15, nullptr},
    {"addr", OPT_TYPE_IP, 0, offsetof(Rec, addr), 4, nullptr},
    {"mac", OPT_TYPE_MAC, 0, offsetof(Rec, mac), 6, nullptr},
    {"ratio", OPT_TYPE_DOUBLE, 0, offsetof(Rec, ratio), 8, nullptr},
    {"key", OPT_TYPE_HEXSTREAM, 0, offsetof(Rec, key), 4, nullptr},
    {"tags", OPT_TYPE_ARRAY, 0, offsetof(Rec, tags), 16, &k_tags},
};
const ds_segment_desc k_seg[] = {{"rec", 1, 0, DS_LIMIT_RW, 0x7, sizeof(Rec), k_opts, 10}};
const ds_segment_desc k_admin[] = {{"adm", 1, 0, DS_LIMIT_RW, 0x6, sizeof(Rec), k_opts, 10}};
const ds_segment_desc k_two[] = {{"x", 1, 0, DS_LIMIT_RW, 0x7, sizeof(Rec), k_opts, 10},
                                 {"y", 1, 0, DS_LIMIT_RW, 0x4, sizeof(Rec), k_opts, 10}};
const ds_section_desc k_secs[] = {{"rec", 1, k_seg}, {"adm", 1, k_admin}, {"two", 2, k_two}};
// The last pointer depends on the table kind: "cfg" points at sections, while the list tables
// point straight at segments. The count before it must match that array.
const ds_table_desc k_tables[] = {
    {"cfg", DS_ATTR_CONFIG, 0, 0, 3, k_secs},
    {"plan", DS_ATTR_LIST_CONFIG, 0, 4, 1, k_admin},
    {"slot", DS_ATTR_LIST_DYNAMIC, DS_TABLE_PREALLOC, 2, 1, k_seg},
    {"pair", DS_ATTR_LIST_CONFIG, 0, 3, 2, k_two},
};
const ds_module_desc k_desc = {"fz", nullptr, nullptr, nullptr, nullptr, nullptr, 4, k_tables, 0, nullptr};

int get_hook(ds_request *, json_object *answer)
{
    return jso_add_string(answer, "v", "1");
}
int set_hook(ds_request *, int, const char *, json_object *, int)
{
    return 0;
}

void setup()
{
    // The root must exist before start(), which hands its path to the process.
    ds_fuzz::make_root("/tmp/orva-fuzz-ds-XXXXXX");
    ds_fuzz::start();
    ds_register_module("fz", &k_desc);
    ds_register_action("fz", "act", ds_fuzz::echo_action);
    ds_register_action_ex(nullptr, "glob", ds_fuzz::echo_action, DS_ALLOW_ANYONE);
    ds_register_get_json_ex("fz", "hooks", "live", get_hook, DS_ACCESS_GUEST | DS_ALLOW_DEFAULT);
    ds_register_set_json("fz", "hooks", "sink", set_hook);
    ds_register_get_json("fz", "vtab", nullptr, get_hook);
    if (ds_modeling() != 0)
        std::abort();
    ds_fuzz::ready();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    if (size == 0)
        return 0;
    static const uint16_t k_rights[] = {0, DS_RIGHTS_GUEST, DS_RIGHTS_ADMIN, DS_RIGHTS_ROOT};
    uint16_t rights;
    // Only '3' departs from the modulo rule: it is 51, and 51 % 4 = 3 would select root, but its
    // case gives admin.
    switch (data[0]) {
    case '0': rights = 0; break;
    case '1': rights = DS_RIGHTS_GUEST; break;
    case '3': rights = DS_RIGHTS_ADMIN; break;
    case '7': rights = DS_RIGHTS_ROOT; break;
    default: rights = k_rights[data[0] % 4]; break;
    }
    // The input has no terminator, so its length goes along; a one-byte input becomes an empty
    // request.
    json_object *answer = ds_handle_text(reinterpret_cast<const char *>(data + 1), size - 1, rights);
    // Every answer, refused or not, carries an integer "error_code".
    int64_t code = 0;
    if (!answer || jso_obj_get_int(answer, "error_code", &code) != 0)
        std::abort();
    json_object_put(answer);
    inet_run_once(0);   // the change notices this process sent itself
    return 0;
}
