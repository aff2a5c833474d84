/*
 * Describes two small modules in static tables and provides the fixture that runs tests against
 * them. SetUp writes the layout and key files, resets the flash state, then registers and models
 * the modules. A test changes values through requests or direct writes, and checks the result in
 * the store, in the raw flash copies or in the texts unpacked from an image. The flash operations
 * and the save hook outlive a single test, so TearDown drains the idle worker and then clears
 * them.
 */
#include "uc_model.h"

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/datastore/ds_request.h"
#include "core/flash/flash.h"
#include "platform/idle_worker.h"
#include "platform/jso.h"

// Sixteen hex digits give the eight bytes of a DES key. The known-answer bytes in the key file
// test depend on this value.
const char *const kUcKeyHex = "0e4979abf1839734";

namespace {

// Offsets follow UcNet. The string sizes 31 and 15 are one less than their fields, which leaves
// room for the terminator.
const ds_option_desc k_net_opts[] = {
    {.name = "name", .type = OPT_TYPE_STRING, .flags = 0, .offset = offsetof(UcNet, name), .size = 31, .extra = nullptr},
    {.name = "port", .type = OPT_TYPE_UINT16, .flags = 0, .offset = offsetof(UcNet, port), .size = 2, .extra = nullptr},
    {.name = "enabled", .type = OPT_TYPE_SWITCH, .flags = 0, .offset = offsetof(UcNet, enabled), .size = 4,
     .extra = nullptr},
    {.name = "secret", .type = OPT_TYPE_PASSWORD, .flags = DS_OPT_NO_EXPORT, .offset = offsetof(UcNet, secret),
     .size = 15, .extra = nullptr},
};
const ds_option_desc k_token[] = {
    {.name = "token", .type = OPT_TYPE_STRING, .flags = 0, .offset = 0, .size = 15, .extra = nullptr}};
const ds_option_desc k_serial[] = {
    {.name = "serial", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0, .size = 4, .extra = nullptr}};
const ds_option_desc k_x[] = {{.name = "x", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0, .size = 4, .extra = nullptr}};
const ds_option_desc k_y[] = {{.name = "y", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0, .size = 4, .extra = nullptr}};
// y sits behind the four bytes of x and is marked, so an export of a zone shows x alone while a
// save keeps both.
const ds_option_desc k_xy[] = {
    {.name = "x", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0, .size = 4, .extra = nullptr},
    {.name = "y", .type = OPT_TYPE_UINT32, .flags = DS_OPT_NO_EXPORT, .offset = 4, .size = 4, .extra = nullptr},
};
const ds_option_desc k_v[] = {{.name = "v", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0, .size = 4, .extra = nullptr}};
const ds_option_desc k_level[] = {
    {.name = "level", .type = OPT_TYPE_UINT8, .flags = 0, .offset = 0, .size = 1, .extra = nullptr}};

// The last number is the length of the option array and must change with it.
const ds_segment_desc k_net_seg[] = {{"net", 1, 0, DS_LIMIT_RW, 0x7, sizeof(UcNet), k_net_opts, 4}};
// The mark is on the segment here, not on an option, so an export drops the whole section.
const ds_segment_desc k_private_seg[] = {{"private", 1, 0, DS_LIMIT_RW, 0x7 | DS_SEG_NO_EXPORT, 16, k_token, 1}};
// Read-only: a packed image shows this section as an empty object whatever serial holds.
const ds_segment_desc k_fixed_seg[] = {{"fixed", 1, 0, DS_LIMIT_RO, 0x7, 4, k_serial, 1}};
// Two segments in one section: they are read by separate paths, such as /ucm/multi/a, but x and y
// share one JSON object.
const ds_segment_desc k_multi_segs[] = {{"a", 1, 0, DS_LIMIT_RW, 0x7, 4, k_x, 1}, {"b", 1, 0, DS_LIMIT_RW, 0x7, 4, k_y, 1}};
const ds_section_desc k_cfg_secs[] = {
    {"net", 1, k_net_seg}, {"private", 1, k_private_seg}, {"fixed", 1, k_fixed_seg}, {"multi", 2, k_multi_segs}};
const ds_segment_desc k_zone_tmpl[] = {{"zones", 1, 0, DS_LIMIT_RW, 0x7, 8, k_xy, 2}};
const ds_segment_desc k_hidden_tmpl[] = {{"hidden", 1, 0, DS_LIMIT_RW, 0x7 | DS_SEG_NO_EXPORT, 4, k_v, 1}};
const ds_segment_desc k_status_seg[] = {{"status", 1, 0, DS_LIMIT_RW, 0x7, 4, k_v, 1}};
const ds_section_desc k_state_secs[] = {{"status", 1, k_status_seg}};
// The order matters to the tests. The dynamic table gives no text, so a packed image holds cfg,
// zones and hidden, followed by misc of the other module: four texts.
const ds_table_desc k_ucm_tables[] = {
    {"state", DS_ATTR_DYNAMIC, 0, 0, 1, k_state_secs},
    {"cfg", DS_ATTR_CONFIG, 0, 0, 4, k_cfg_secs},
    {"zones", DS_ATTR_LIST_CONFIG, 0, 4, 1, k_zone_tmpl},
    {"hidden", DS_ATTR_LIST_CONFIG, 0, 2, 1, k_hidden_tmpl},
};
const ds_segment_desc k_misc_seg[] = {{"misc", 1, 0, DS_LIMIT_RW, 0x7, 4, k_level, 1}};
const ds_section_desc k_misc_secs[] = {{"misc", 1, k_misc_seg}};
const ds_table_desc k_ucn_tables[] = {{"misc", DS_ATTR_CONFIG, 0, 0, 1, k_misc_secs}};

const ds_module_desc k_ucm = {.name = "ucm", .init = nullptr, .check = nullptr, .reload = nullptr, .start = nullptr,
                              .stop = nullptr, .table_count = 4, .tables = k_ucm_tables, .watch_count = 0,
                              .watches = nullptr};
const ds_module_desc k_ucn = {.name = "ucn", .init = nullptr, .check = nullptr, .reload = nullptr, .start = nullptr,
                              .stop = nullptr, .table_count = 1, .tables = k_ucn_tables, .watch_count = 0,
                              .watches = nullptr};

} // namespace

void UcTest::write_file(const std::string &abs, const std::string &bytes) const
{
    // Plain concatenation is needed because abs starts with a slash, and joining it as a path
    // would discard root_.
    std::filesystem::create_directories(std::filesystem::path(root_ + abs).parent_path());
    std::ofstream(root_ + abs, std::ios::binary | std::ios::trunc) << bytes;
}

void UcTest::SetUp()
{
    DsTest::SetUp();
    write_file("/etc/flash_layout", "part 3 " + std::to_string(kUcPartSize) + "\n");
    write_file(USR_CFG_KEY_PATH, std::string(kUcKeyHex) + "\n");
    flash_size_cache_reset();
    usr_cfg_set_flash_ops(nullptr);
    // Virtual, so a derived fixture can supply other modules before the modeling step.
    register_models();
    ASSERT_EQ(ds_modeling(), 0);
    list_for_each_entry(m, ds_module_list(), ds_module_node, link)
        m->started = 1;
}

void UcTest::register_models()
{
    ASSERT_NE(ds_register_module("ucm", &k_ucm), nullptr);
    ASSERT_NE(ds_register_module("ucn", &k_ucn), nullptr);
}

void UcTest::TearDown()
{
    // Comes first, so that no queued save is still running when the flash operations change.
    iw_drain();
    ds_set_save_usr_cfg_hook(nullptr);
    usr_cfg_set_flash_ops(nullptr);
    flash_size_cache_reset();
    DsTest::TearDown();
}

int UcTest::request(const std::string &text)
{
    json_object *answer = ds_handle_text(text.c_str(), text.size(), DS_RIGHTS_ROOT);
    int64_t code = -1;
    // A missing answer and an answer without an error code both come out as -1.
    if (!answer || jso_obj_get_int(answer, "error_code", &code) != 0)
        code = -1;
    json_object_put(answer);
    return static_cast<int>(code);
}

void UcTest::load_text(const std::string &text)
{
    ASSERT_EQ(ds_from_string(text.c_str()), 0) << text;
}

UcNet UcTest::net()
{
    UcNet n{};
    EXPECT_EQ(ds_read("/ucm/net", &n, sizeof n), static_cast<int>(sizeof n));
    return n;
}

std::vector<uint8_t> UcTest::partition()
{
    std::vector<uint8_t> p(kUcPartSize);
    EXPECT_EQ(flash_read_user_config(p.data(), kUcPartSize, 0), 0);
    return p;
}

std::vector<uint8_t> UcTest::copy(int n)
{
    std::vector<uint8_t> c(kUcCopySize);
    EXPECT_EQ(flash_read_user_config(c.data(), kUcCopySize, static_cast<uint32_t>(n) * kUcCopySize), 0);
    return c;
}

// Fills the rest of the copy with 0xff, as erased flash reads. Input longer than a copy is cut
// off.
void UcTest::put_copy(int n, const std::vector<uint8_t> &bytes)
{
    std::vector<uint8_t> c(bytes);
    c.resize(kUcCopySize, 0xff);
    ASSERT_EQ(flash_write_user_config(c.data(), kUcCopySize, static_cast<uint32_t>(n) * kUcCopySize), 0);
}

std::vector<std::string> UcTest::texts_of(const std::vector<uint8_t> &image)
{
    std::vector<std::string> out;
    usr_cfg_texts t{};
    if (usr_cfg_unpack(image.data(), static_cast<uint32_t>(image.size()), &t) != 0)
        return out;
    uint32_t pos = 0;
    // Stops at the count or at the end of the data, whichever comes first. For "ab", NUL, "cd",
    // NUL the length is 6 and pos goes 0, 3, 6. strnlen keeps a last text without a terminator
    // inside the buffer.
    for (uint32_t i = 0; i < t.count && pos < t.len; i++) {
        const char *s = reinterpret_cast<const char *>(t.data + pos);
        size_t n = strnlen(s, t.len - pos);
        out.emplace_back(s, n);
        pos += static_cast<uint32_t>(n) + 1;
    }
    usr_cfg_texts_free(&t);
    return out;
}
