// Areas, run-time sections, user-configuration texts and hook registration.
#include <cstring>
#include <string>
#include <vector>

#include "model.h"
#include "platform/jso.h"

namespace {

using Tree = DsJson;

// These tests drive the datastore's binary areas, list-table sections, user-configuration loading
// and hook registration through direct ds_ calls, mixed with whole requests sent through the front
// end. Areas are built from JSON, inspected or written into the store, and then freed by the test.
// Results are read back as stored structs, as answers to a get request, or as the section names of
// a table. Many steps build on the sections left by the step before them in the same test, so
// their order matters.
std::vector<std::string> section_names(const char *table)
{
    std::vector<std::string> v;
    list_for_each_entry(s, &ds_find_table("tcam", table)->sections, ds_section_node, link) v.emplace_back(s->name);
    return v;
}

// Returns null when the conversion fails. Otherwise the caller owns the area and must release it
// with ds_free_bin; the parsed JSON is local to this call, while the area is used after it.
ds_bin_area *area_of(const char *json, int keep)
{
    JsoPtr o(jso_from_string(json));
    ds_bin_area *a = nullptr;
    if (ds_to_multi_bin(o.get(), &a, keep) != 0)
        return nullptr;
    return a;
}

TEST_F(Tree, KeepDecidesWhatUnnamedOptionsBecome)
{
    for (int keep = 0; keep < 2; keep++) {
        // Both passes start from level 5 and port 80. The keep=0 pass leaves port at 0, so without
        // this rewrite the keep=1 pass would have no 80 to preserve.
        TcamBasic b{};
        b.level = 5;
        b.port = 80;
        ASSERT_EQ(ds_write("/tcam/basic", &b, sizeof b), (int)sizeof b);
        ds_bin_area *a = area_of(R"({"tcam":{"basic":{"level":"6"}}})", keep);
        ASSERT_NE(a, nullptr);
        // The area carries the whole section behind a 28-byte header, although the JSON names only
        // level.
        EXPECT_EQ(a->size, 28u + sizeof(TcamBasic));
        EXPECT_EQ(ds_write_bin(a), 1);   // a configuration table
        ds_free_bin(a);
        TcamBasic out{};
        ds_read("/tcam/basic", &out, sizeof out);
        EXPECT_EQ(out.level, 6);
        EXPECT_EQ(out.port, keep ? 80 : 0) << "keep " << keep;
    }
    // A run-time section is not configuration.
    ds_bin_area *a = area_of(R"({"tcam":{"status":{"v":"1"}}})", 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ds_write_bin(a), 0);
    ds_free_bin(a);
    // Nothing the model knows: no area.
    EXPECT_EQ(area_of(R"({"tcam":{"nosuch":{}},"nomod":{"basic":{}}})", 1), nullptr);
}

TEST_F(Tree, TableFormPairsNamesWithParaByPosition)
{
    ASSERT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"add","tcam":{"table":"plan","name":["plan_1","plan_2"],)"
                                   R"("para":[{"start":"1"},{"start":"2"}]}})"),
              0);
    // Lengths that differ convert nothing and still succeed.
    ds_bin_area *a = area_of(R"({"tcam":{"table":"plan","name":["plan_1","plan_2"],"para":[{"start":"9"}]}})", 1);
    // Two names against one para still yield an area, so success here does not mean that anything
    // was converted. The get below shows start still at 1 and 2 after the write.
    ASSERT_NE(a, nullptr);
    ds_write_bin(a);
    ds_free_bin(a);
    EXPECT_EQ(run(DS_RIGHTS_ROOT, R"({"method":"get","tcam":{"table":"plan"}})"),
              R"({"tcam":{"plan":[{"plan_1":{"start":"1"}},{"plan_2":{"start":"2"}}]},"error_code":0})");
    a = area_of(R"({"tcam":{"table":"plan","name":["plan_2","plan_1"],"para":[{"start":"20"},{"start":"10"}]}})", 1);
    ASSERT_NE(a, nullptr);
    // One header, then both sections in the order named.
    EXPECT_EQ(a->size, 28u + 2 * (28 + 20));
    EXPECT_EQ(DS_ENTRY_TYPE(a->data), (uint32_t)DS_ENTRY_LIST_HEADER);
    // Offset 28 skips the list header, and the next 16 bytes are the id that opens the first
    // section's entry. It is plan_2 because the request names it first.
    EXPECT_EQ(std::vector<uint8_t>(a->data + 28, a->data + 44), blob_id("/tcam/plan_2"));
    ds_write_bin(a);
    ds_free_bin(a);
    // The answer follows the table's order, not the area's: plan_1 comes first with 10, although
    // plan_2 was written before it.
    EXPECT_EQ(run(DS_RIGHTS_ROOT, R"({"method":"get","tcam":{"table":"plan"}})"),
              R"({"tcam":{"plan":[{"plan_1":{"start":"10"}},{"plan_2":{"start":"20"}}]},"error_code":0})");
}

TEST_F(Tree, ArrayTransferCreatesAtMostTableSizeSections)
{
    json_object *arr = jso_from_string(R"([{"plan_1":{"start":"1"}},{"plan_2":{}},{"plan_3":{}},{"plan_4":{}},)"
                                       R"({"plan_5":{}},{"plan_6":{}}])");
    // The pointer is passed by address because the call replaces what it refers to: an array goes
    // in, and one object keyed by section name comes out. Of the six elements only the first four
    // survive, and the later put releases the object that arr then holds.
    ASSERT_EQ(ds_array_transfer("tcam", "plan", &arr), 0);
    EXPECT_EQ(std::string(jso_to_string_origin(arr)),
              R"({"plan_1":{"start":"1"},"plan_2":{},"plan_3":{},"plan_4":{}})");
    json_object_put(arr);
    EXPECT_EQ(section_names("plan"), (std::vector<std::string>{"plan_1", "plan_2", "plan_3", "plan_4"}));
    json_object *empty = jso_new_array();
    // An empty array gets its own result, 1, distinct from the -1 given for a value that is no
    // array or for an element that is no object.
    EXPECT_EQ(ds_array_transfer("tcam", "plan", &empty), 1);
    json_object_put(empty);
    json_object *notarr = jso_new_obj();
    EXPECT_EQ(ds_array_transfer("tcam", "plan", &notarr), -1);
    json_object_put(notarr);
    json_object *bad = jso_from_string(R"([7])");
    EXPECT_EQ(ds_array_transfer("tcam", "plan", &bad), -1);
    json_object_put(bad);
}

TEST_F(Tree, UserTextDecidesTheSectionsOfAListTable)
{
    ASSERT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"add","tcam":{"table":"plan","name":["plan_1","plan_2","plan_3"],)"
                                   R"("para":[{"start":"1"},{"start":"2"},{"start":"3"}]}})"),
              0);
    // The text names plan_2 before plan_1: both stay, with its values; plan_3 goes.
    ASSERT_EQ(ds_from_string(R"({"tcam":{"plan":[{"plan_2":{"name":"b%20b"}},{"plan_1":{"start":"11"}}]}})"), 0);
    EXPECT_EQ(section_names("plan"), (std::vector<std::string>{"plan_1", "plan_2"}));
    // The text gave plan_2 only a name, so its start keeps the earlier 2, while plan_1 takes the
    // new 11. The %20 arrives decoded as a space.
    EXPECT_EQ(run(DS_RIGHTS_ROOT, R"({"method":"get","tcam":{"table":"plan"}})"),
              R"({"tcam":{"plan":[{"plan_1":{"start":"11"}},{"plan_2":{"name":"b b","start":"2"}}]},"error_code":0})");
    // A freed slot is reused.
    ASSERT_EQ(ds_from_string(R"({"tcam":{"plan":[{"plan_1":{}},{"plan_2":{}},{"plan_4":{"start":"4"}}]}})"), 0);
    EXPECT_EQ(section_names("plan"), (std::vector<std::string>{"plan_1", "plan_2", "plan_4"}));
    // An empty array loads nothing and deletes nothing.
    ASSERT_EQ(ds_from_string(R"({"tcam":{"plan":[]}})"), 0);
    EXPECT_EQ(section_names("plan").size(), 3u);
    // Normal tables: object form, URL-decoded.
    ASSERT_EQ(ds_from_string(R"({"tcam":{"cfg":{"basic":{"name":"a%2Fb"}}}})"), 0);
    TcamBasic b{};
    ds_read("/tcam/basic", &b, sizeof b);
    EXPECT_STREQ(b.name, "a/b");
    // Three different failures share the result -1: text that does not parse, a table the model
    // does not have, and a malformed percent escape.
    EXPECT_EQ(ds_from_string("{nope"), -1);
    EXPECT_EQ(ds_from_string(R"({"tcam":{"nosuch":{}}})"), -1);
    EXPECT_EQ(ds_from_string(R"({"tcam":{"cfg":{"basic":{"name":"%zz"}}}})"), -1);
}

TEST_F(Tree, StaticTablesAreNeverLoadedFromUserText)
{
    // The descriptors nest by pointer, from table to section to segment to option, so they are
    // built innermost first. Static storage keeps those pointers valid beyond this function.
    static const ds_option_desc v[] = {{.name = "v", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0, .size = 4, .extra = nullptr}};
    static const ds_segment_desc seg[] = {{"fixed", 1, 0, DS_LIMIT_RO, 7, 4, v, 1}};
    static const ds_section_desc sec[] = {{"fixed", 1, seg}};
    static const ds_table_desc tab[] = {{"info", DS_ATTR_STATIC, 0, 0, 1, sec}};
    ds_module_node *m = ds_find_module_node("tcam");
    ASSERT_EQ(ds_register_table(m, tab, 1), 0);
    EXPECT_EQ(ds_from_string(R"({"tcam":{"info":{"fixed":{"v":"1"}}}})"), -1);
    // The -1 alone could also mean an unknown table, so the log line proves that the refusal came
    // from the table's attribute.
    EXPECT_EQ(count_logs("attribute is 4, cannot load as user config"), 1);
}

TEST_F(Tree, ParsePathCountsTheSectionsOfATemplate)
{
    EXPECT_EQ(ds_parse_path("/tcam/slot"), 3u);
    EXPECT_EQ(ds_parse_path("/tcam/plan"), 0u);
    ASSERT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"add","tcam":{"table":"plan","name":["plan_1","plan_4"],"para":[{},{}]}})"), 0);
    // Existing sections are counted, not the highest number in a name: plan_1 and plan_4 give 2.
    EXPECT_EQ(ds_parse_path("/tcam/plan"), 2u);
    EXPECT_EQ(ds_parse_path("/tcam/basic"), 0u);
    EXPECT_EQ(ds_parse_path("tcam/plan"), 0u);
    // A module name of 33 characters yields 0, the same result as a path without its leading
    // slash.
    EXPECT_EQ(ds_parse_path(("/" + std::string(33, 'm') + "/plan").c_str()), 0u);
}

// The section is unlinked before it is freed, so the table's list never holds a released node. A
// walk that calls this must fetch the next node beforehand, since the current one is gone on
// return.
void delete_it(ds_section_node *s, void *arg)
{
    ++*static_cast<int *>(arg);
    ds_del_section(s);
    ds_free_section(s);
}

TEST_F(Tree, ForeachMayDeleteTheSectionItIsGiven)
{
    ASSERT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"add","tcam":{"table":"plan","name":["plan_1","plan_2","plan_3"],)"
                                   R"("para":[{},{},{}]}})"),
              0);
    int n = 0;
    EXPECT_EQ(ds_foreach_table_section("tcam", "plan", delete_it, &n), 3);
    EXPECT_EQ(n, 3);
    EXPECT_TRUE(section_names("plan").empty());
    EXPECT_EQ(ds_foreach_table_section("tcam", "nope", delete_it, &n), -1);
}

int any_get(ds_request *, json_object *) { return 0; }
// Same body as any_get, but a separate function, so that registration sees a different pointer and
// must report a conflict.
int other_get(ds_request *, json_object *) { return 0; }
int any_set(ds_request *, int, const char *, json_object *, int) { return 0; }

TEST_F(Tree, HookRegistration)
{
    // A table no descriptor declares: a hook-only "listDynamic" table.
    ASSERT_EQ(ds_register_get_json("tcam", "virtual", nullptr, any_get), 0);
    ds_table_node *t = ds_find_table("tcam", "virtual");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->attribute, (uint16_t)DS_ATTR_LIST_DYNAMIC);
    EXPECT_EQ(ds_register_get_json("tcam", "virtual", nullptr, any_get), 0);    // the same again
    EXPECT_EQ(ds_register_get_json("tcam", "virtual", nullptr, other_get), -1); // another one
    // Exactly one message after three registrations: repeating the same hook is accepted silently,
    // and only the differing one is logged.
    EXPECT_EQ(count_logs("[DS]Table virtual get_json is set already."), 1);
    // Table hooks on list tables only, section hooks on normal tables only.
    EXPECT_EQ(ds_register_set_json("tcam", "cfg", nullptr, any_set), -1);
    EXPECT_EQ(ds_register_set_json("tcam", "plan", "plan_1", any_set), -1);
    // A section hook on an existing normal table adds a hook-only section.
    ASSERT_EQ(ds_register_set_json_ex("tcam", "cfg", "extra", any_set, DS_ALLOW_ROOT), 0);
    ds_section_node *s = ds_lookup_section("tcam", "extra");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->hook_allow[DS_HOOK_SET_JSON], DS_ALLOW_ROOT);
    EXPECT_EQ(s->segment_count, 0u);
    // A new table for a section hook is "dynamic".
    ASSERT_EQ(ds_register_pre_set_json("tcam", "fresh", "one", any_set), 0);
    EXPECT_EQ(ds_find_table("tcam", "fresh")->attribute, (uint16_t)DS_ATTR_DYNAMIC);
    // Hooks may be registered before any module is: the module list keeps final_stage last.
    ds_registry_reset();
    ASSERT_EQ(ds_register_get_json("early", "t", nullptr, any_get), 0);
    EXPECT_STREQ(list_last_entry(ds_module_list(), ds_module_node, link)->name, "final_stage");
}

TEST_F(Tree, HookOnlyTableAnswersThroughItsHook)
{
    // The lambda captures nothing, so it can be passed as a plain function pointer. What it
    // appends to the array becomes the value under the table's name in the answer, and the guest
    // access bit goes with the guest request below.
    ASSERT_EQ(ds_register_get_json_ex("tcam", "virtual", nullptr,
                                      [](ds_request *, json_object *arr) {
                                          return jso_array_add(arr, json_object_new_string("v"));
                                      },
                                      DS_ACCESS_GUEST | DS_ALLOW_DEFAULT),
              0);
    EXPECT_EQ(run(DS_RIGHTS_GUEST, R"({"method":"get","tcam":{"table":"virtual"}})"),
              R"({"tcam":{"virtual":["v"]},"error_code":0})");
}

TEST_F(Tree, DeleteAreaHoldsTheTemplateHeaders)
{
    ASSERT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"add","tcam":{"table":"plan","name":"plan_1","para":{}}})"), 0);
    JsoPtr req(jso_from_string(R"({"method":"delete","tcam":{"name":"plan_1","table":"slot"}})"));
    ds_bin_area *a = nullptr;
    ASSERT_EQ(ds_new_del_bin(req.get(), &a), 0);
    // Two headers of 28 bytes and no section data make 56: first the list that loses the section,
    // then the template named by the request's table member.
    ASSERT_EQ(a->size, 56u);
    EXPECT_EQ(std::vector<uint8_t>(a->data, a->data + 16), blob_id("/tcam/plan"));
    EXPECT_EQ(std::vector<uint8_t>(a->data + 28, a->data + 44), blob_id("/tcam/slot"));
    ds_free_bin(a);
    JsoPtr normal(jso_from_string(R"({"tcam":{"name":"basic"}})"));
    // Deleting a section of a normal table is refused. The earlier area was already freed, so a is
    // not released again here.
    EXPECT_EQ(ds_new_del_bin(normal.get(), &a), -1);
}

} // namespace
