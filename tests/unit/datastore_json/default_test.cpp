// Default configuration from the module folders and the ".config" files.
#include <dirent.h>

#include <string>
#include <vector>

#include "core/datastore/ds_config.h"
#include "model.h"
#include "platform/jso.h"

namespace {

using Defaults = DsJson;

// Checks how the default configuration is put together: first the files in each module's folder,
// then the ".config" files, with later values written over earlier ones. Test files go in under
// the fixture's root, a loader runs, and the store is read back as JSON or as the packed struct.
// Input that is skipped shows up in the log counts. The last test merges the same kinds of file
// into a JSON object instead.
constexpr uint16_t R = DS_RIGHTS_ROOT;

// The files of a folder in the order the loader meets them.
std::vector<std::string> dir_order(const std::string &dir)
{
    std::vector<std::string> v;
    DIR *d = opendir(dir.c_str());
    // readdir gives the directory's own order, not a sorted one. A folder that cannot be opened
    // leaves d null and gives an empty list.
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] != '.')
            v.emplace_back(e->d_name);
    }
    if (d)
        closedir(d);
    return v;
}

TEST_F(Defaults, ModuleFoldersThenConfigFiles)
{
    // An option the model does not know is passed over without harm to its neighbours, and "%20"
    // is decoded to a space.
    write_file("/etc/default/tcam/basic.json",
               R"({"basic":{"level":"3","name":"front%20door","nosuch":"ignored"},"multi":{"x":"1"}})");
    write_file("/etc/default/tcam/plan", R"([{"plan_1":{"name":"a%2Bb","start":"1"}},{"plan_2":{}},{"plan_3":{"start":"3"}}])");
    // An empty array adds no section and leaves a log line, yet the load as a whole still returns
    // 0.
    write_file("/etc/default/tcam/gplan", "[]");
    write_file("/etc/default/tcam/slot.json", R"([{"slot_2":{"v":"22"}}])");
    // Cut off in the middle of a value: this file is logged and skipped, and the others still
    // load.
    write_file("/etc/default/tcam/broken.json", R"({"basic":{"level":)");
    write_file("/etc/default/nomodule/x.json", R"({"a":{"b":"1"}})");
    write_file("/tmp/base-files/etc/oem.config", R"({"tcam":{"basic":{"port":"8080","name":"raw%20text"}}})");
    // The name does not end in ".config", so port stays 8080 and does not become 1.
    write_file("/tmp/base-files/etc/notes.txt", R"({"tcam":{"basic":{"port":"1"}}})");
    ASSERT_EQ(ds_load_default_config(), 0);
    EXPECT_EQ(run(R, R"({"method":"get","tcam":{"name":["multi"],"table":["plan","gplan","slot"]}})"),
              R"({"tcam":{"multi":{"x":"1","y":"0"},"plan":[{"plan_1":{"name":"a+b","start":"1"}},)"
              R"({"plan_2":{"start":"0"}},{"plan_3":{"start":"3"}}],"gplan":[],)"
              R"("slot":[{"slot_1":{"v":"0"}},{"slot_2":{"v":"22"}},{"slot_3":{"v":"0"}}]},"error_code":0})");
    TcamBasic b{};
    ds_read("/tcam/basic", &b, sizeof b);
    EXPECT_EQ(b.level, 3);
    EXPECT_EQ(b.port, 8080);                  // the ".config" file comes last
    EXPECT_STREQ(b.name, "raw%20text");       // and is taken as it is
    EXPECT_EQ(count_logs("[ORVA]Parsing broken.json failed"), 1);
    EXPECT_EQ(count_logs("[ORVA]ds_array_transfer failed, module_name=tcam, file=gplan."), 1);
}

TEST_F(Defaults, LaterFileOfAFolderWins)
{
    write_file("/etc/default/tcam/one.json", R"({"basic":{"level":"1","port":"1"}})");
    write_file("/etc/default/tcam/two.json", R"({"basic":{"level":"2"}})");
    ASSERT_EQ(load_default_cfg(), 0);
    auto order = dir_order(root_path("/etc/default/tcam"));
    ASSERT_EQ(order.size(), 2u);
    TcamBasic b{};
    ds_read("/tcam/basic", &b, sizeof b);
    // Which file wins depends on the folder order, so the expected level is worked out from it: 1
    // if one.json was met last, otherwise 2.
    EXPECT_EQ(b.level, order.back() == "one.json" ? 1 : 2);
    EXPECT_EQ(b.port, 1);   // options a later file does not name stay
}

TEST_F(Defaults, MissingFoldersAreReported)
{
    EXPECT_EQ(load_default_cfg(), -1);
    EXPECT_EQ(count_logs("[ORVA]Open dir /etc/default failed"), 1);
    EXPECT_EQ(load_etc_cfg(), -1);
    EXPECT_EQ(count_logs("[ORVA]Open dir /tmp/base-files/etc failed"), 1);
}

TEST_F(Defaults, ModuleObjectsForTheConsole)
{
    write_file("/etc/default/tcam/a.json", R"({"basic":{"level":"1","name":"x%20y"}})");
    write_file("/etc/default/tcam/b.json", R"({"basic":{"level":"2"},"multi":{"x":"5"}})");
    write_file("/etc/default/tcam/plan", R"([{"plan_2":{"start":"2"}}])");
    JsoPtr root(jso_new_obj());
    ASSERT_EQ(ds_add_default_mod_obj(root.get(), "tcam"), 0);
    // Borrowed from root, which keeps ownership. The oem merge changes this same object in place,
    // so the checks after it can go on using the pointer.
    json_object *basic = jso_get(jso_get(root.get(), "tcam"), "basic");
    ASSERT_NE(basic, nullptr);
    EXPECT_STREQ(jso_obj_get_string_origin(basic, "name"), "x y");
    EXPECT_NE(jso_get(jso_get(root.get(), "tcam"), "plan_2"), nullptr);
    EXPECT_NE(ds_lookup_section("tcam", "plan_2"), nullptr);   // the array file made its section
    JsoPtr oem(jso_from_string(R"({"tcam":{"basic":{"level":"9"},"extra":{"v":"1"}},"other":{}})"));
    // "level" is replaced, "name" is kept, and "extra" is added although the model has no such
    // section.
    ASSERT_EQ(ds_add_oem_mod_obj(root.get(), "tcam", oem.get()), 0);
    EXPECT_STREQ(jso_obj_get_string_origin(basic, "level"), "9");
    EXPECT_STREQ(jso_obj_get_string_origin(basic, "name"), "x y");
    EXPECT_NE(jso_get(jso_get(root.get(), "tcam"), "extra"), nullptr);
    // The merge copied: the oem object is untouched by later merges.
    EXPECT_EQ(jso_get(jso_get(jso_get(oem.get(), "tcam"), "basic"), "name"), nullptr);
    // No folder: nothing added. A name that is no module name: refused.
    EXPECT_EQ(ds_add_default_mod_obj(root.get(), "nomodule"), 0);
    EXPECT_EQ(ds_add_default_mod_obj(root.get(), "../tcam"), DS_ERR_BAD_REQUEST);
    // A broken file is an error here, while ds_load_default_config logs it and carries on.
    write_file("/etc/default/tcam/c.json", "not json");
    EXPECT_EQ(ds_add_default_mod_obj(root.get(), "tcam"), DS_ERR_INTERNAL);
}

} // namespace
