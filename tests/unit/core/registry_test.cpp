/*
 * Tests the registry in which modules, their tables, watches and actions are entered, without
 * laying out a blob. Each test starts from the empty registry of the shared fixture; the first
 * registration also builds a fixed list of modules, which is why several tests register a
 * throwaway name first. Results are checked by walking the linked lists of the nodes, by return
 * values, and by counting log lines where a refusal or a dropped item is reported in a message.
 */
#include <cstring>
#include <string>
#include <vector>

#include "ds_fixture.h"

namespace {

using Registry = DsTest;

std::vector<std::string> module_names()
{
    std::vector<std::string> v;
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) v.emplace_back(m->name);
    return v;
}

std::vector<std::string> dep_names(ds_module_node *m)
{
    std::vector<std::string> v;
    list_for_each_entry(d, &m->deps, ds_dep_node, link) v.emplace_back(d->name);
    return v;
}

// These callbacks matter for being non-null and for their addresses; act_a and act_b have equal
// bodies and are told apart by address.
int noop_reload(ds_change_notice *) { return 0; }
int noop_init() { return 0; }
int noop_start() { return 0; }
int act_a(ds_request *, json_object *) { return 0; }
int act_b(ds_request *, json_object *) { return 0; }

ds_module_desc desc_with(const char *name, ds_init_cb init, ds_reload_cb reload, ds_start_cb start,
                         const ds_watch *w = nullptr, uint32_t nw = 0)
{
    return ds_module_desc{.name = name, .init = init, .check = nullptr, .reload = reload, .start = start,
                          .stop = nullptr, .table_count = 0, .tables = nullptr, .watch_count = nw, .watches = w};
}

TEST_F(Registry, FirstRegistrationBuildsTheFixedOrderWithFinalStageLast)
{
    ds_module_desc d = desc_with("zz_extra", nullptr, nullptr, noop_start);
    ASSERT_NE(ds_register_module("zz_extra", &d), nullptr);
    ASSERT_NE(ds_register_module("zz_two", &d), nullptr);
    auto names = module_names();
    std::vector<std::string> expected;
    std::string text = ds_start_order_text;
    // Splits the text at single spaces and cuts each word before its bracket, so a word like
    // osd(avts) gives osd. A word without a bracket stays whole, as find returns npos and substr
    // then takes everything.
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find(' ', i);
        if (j == std::string::npos)
            j = text.size();
        std::string w = text.substr(i, j - i);
        expected.push_back(w.substr(0, w.find('(')));
        i = j + 1;
    }
    expected.push_back("zz_extra");
    expected.push_back("zz_two");
    expected.push_back("final_stage");
    EXPECT_EQ(names, expected);
    EXPECT_EQ(std::strlen(ds_start_order_text), 377u);
    // Registering a module the text names finds its node instead of adding one.
    ASSERT_EQ(ds_register_module("onboarding", &d), ds_find_module_node("onboarding"));
    EXPECT_EQ(module_names().size(), expected.size());
}

TEST_F(Registry, FixedOrderDependencies)
{
    // A null descriptor is enough to enter a module, and this first registration is what creates
    // the nodes looked up below.
    ds_register_module("zz", nullptr);
    struct { const char *module; std::vector<std::string> deps; } cases[] = {
        {"osd", {"avts"}}, {"onboarding", {"wlan"}}, {"onvif", {"ams"}}, {"avts", {}}, {"system", {}},
    };
    for (auto &c : cases) {
        ds_module_node *m = ds_find_module_node(c.module);
        ASSERT_NE(m, nullptr) << c.module;
        EXPECT_EQ(dep_names(m), c.deps) << c.module;
        EXPECT_EQ(m->pending, c.deps.size()) << c.module;
    }
}

TEST_F(Registry, DependencyTextParsing)
{
    ds_register_module("zz", nullptr);
    std::string long32(32, 'q'), long31(31, 'r');
    // Dependencies come out in reverse of the text: (a, b,c) gives c, b, a, with the blank before
    // b dropped. Empty pieces are skipped. A module name may have 31 characters; with 32 it is
    // refused with null, while a 32-character dependency is just left out and the rest kept.
    struct { std::string text; bool ok; std::string name; std::vector<std::string> deps; } cases[] = {
        {"t1(a, b,c)", true, "t1", {"c", "b", "a"}},
        {"t2(a,,b)", true, "t2", {"b", "a"}},
        {"t3(a b", true, "t3", {}},                 // no ")": no dependency recorded
        {"t4()", true, "t4", {}},
        {"t5(a,a)", true, "t5", {"a", "a"}},        // recorded twice
        {"t6(" + long32 + ",x)", true, "t6", {"x"}},  // over-long piece skipped
        {"(x)", false, "", {}},
        {"", false, "", {}},
        {long32, false, "", {}},
        {long31, true, long31, {}},
    };
    for (auto &c : cases) {
        ds_module_node *m = ds_alloc_module_node(c.text.c_str());
        EXPECT_EQ(m != nullptr, c.ok) << c.text;
        if (!m)
            continue;
        EXPECT_EQ(std::string(m->name), c.name) << c.text;
        EXPECT_EQ(dep_names(m), c.deps) << c.text;
        // Every new node lands just before final_stage.
        EXPECT_EQ(module_names().back(), "final_stage");
    }
}

TEST_F(Registry, ThirtyThreeWatchesKeepThirtyTwo)
{
    std::vector<std::string> paths;
    std::vector<ds_watch> w;
    for (int i = 0; i < 33; i++)
        paths.push_back("/m/s" + std::to_string(i));
    // Pointers are taken in a second loop, after paths has stopped growing; a reallocation would
    // move the strings and could leave earlier c_str results dangling.
    for (auto &p : paths)
        w.push_back({p.c_str(), DS_WATCH_RELOAD});
    ds_module_desc d = desc_with("watcher", nullptr, noop_reload, nullptr, w.data(), 33);
    ds_module_node *m = ds_register_module("watcher", &d);
    ASSERT_NE(m, nullptr);
    ds_module_ctrl *c = list_first_entry(&m->ctrls, ds_module_ctrl, link);
    // The first 32 watches fill the slots in order; the last, /m/s32, finds none and is dropped
    // with one log line while registration still succeeds.
    for (int i = 0; i < 32; i++) {
        uint8_t id[16];
        ds_calc_blob_id(paths[i].c_str(), id);
        EXPECT_EQ(std::memcmp(c->watch[i].id, id, 16), 0) << i;
        EXPECT_EQ(c->watch[i].flags, (uint32_t)DS_WATCH_RELOAD);
    }
    EXPECT_EQ(count_logs("[DS]No idle attribute for now"), 1);
}

TEST_F(Registry, WatchSlotsNeedCheckOrReload)
{
    ds_watch w[] = {{"/m/a", DS_WATCH_RELOAD}, {"/m/b", 0}, {"/m/c", DS_WATCH_CHECK}};
    ds_module_desc plain = desc_with("p", noop_init, nullptr, noop_start, w, 3);
    ds_module_node *m = ds_register_module("plain", &plain);
    ds_module_ctrl *c = list_first_entry(&m->ctrls, ds_module_ctrl, link);
    // This descriptor has init and start but neither check nor reload, so nothing could serve a
    // watch and the slots stay zero.
    for (auto &s : c->watch)
        EXPECT_EQ(s.flags, 0u);

    // A watch with flags 0 leaves its slot free for the next one.
    ds_module_desc r = desc_with("r", nullptr, noop_reload, nullptr, w, 3);
    m = ds_register_module("reloader", &r);
    c = list_first_entry(&m->ctrls, ds_module_ctrl, link);
    uint8_t id_c[16];
    ds_calc_blob_id("/m/c", id_c);
    // The watch on /m/c follows /m/a directly. The descriptor has a reload callback but no check,
    // so having one of the two is enough for a watch of either kind to be stored.
    EXPECT_EQ(c->watch[1].flags, (uint32_t)DS_WATCH_CHECK);
    EXPECT_EQ(std::memcmp(c->watch[1].id, id_c, 16), 0);
    EXPECT_EQ(c->watch[2].flags, 0u);
}

TEST_F(Registry, SeveralDescriptorsGiveSeveralCtrls)
{
    ds_module_desc a = desc_with("sub_a", noop_init, nullptr, nullptr);
    ds_module_desc b = desc_with("sub_b", nullptr, nullptr, noop_start);
    ds_module_desc tables_only = desc_with("model", nullptr, nullptr, nullptr);
    ds_register_module("multi", &a);
    ds_register_module("multi", &b);
    // A descriptor with no callback adds no ctrl, so three registrations give two. Each ctrl takes
    // its name from its descriptor, not from the module, and they stay in order of registration.
    ds_module_node *m = ds_register_module("multi", &tables_only);
    EXPECT_EQ(m->ctrl_count, 2u);
    EXPECT_STREQ(list_first_entry(&m->ctrls, ds_module_ctrl, link)->name, "sub_a");
    EXPECT_STREQ(list_last_entry(&m->ctrls, ds_module_ctrl, link)->name, "sub_b");
}

TEST_F(Registry, Actions)
{
    ds_register_module("zz", nullptr);
    // A null module name stands for final_stage, both when registering and when looking up.
    EXPECT_EQ(ds_register_action(nullptr, "login", act_a), 0);
    EXPECT_EQ(ds_get_action_handler("final_stage", "login"), act_a);
    EXPECT_EQ(ds_get_action_handler(nullptr, "login"), act_a);
    // One action name holds one handler: a second registration is refused, even with another
    // function.
    EXPECT_EQ(ds_register_action(nullptr, "login", act_b), -1);
    EXPECT_EQ(count_logs("[DS]Action [final_stage.login] has exist."), 1);
    EXPECT_EQ(ds_register_action("no_such_module", "x", act_a), -1);
    EXPECT_EQ(ds_register_action("system", "reboot", act_a), 0);
    EXPECT_EQ(ds_find_action_node(ds_find_module_node("system"), "reboot")->allow, DS_ALLOW_DEFAULT);
    EXPECT_EQ(ds_register_action_ex("system", "get_info", act_a, DS_ACCESS_GUEST | DS_ALLOW_DEFAULT), 0);
    // Removal must name the handler that is registered; a different one leaves the action in
    // place, as the successful removal after it shows.
    EXPECT_EQ(ds_unregister_action("system", "reboot", act_b), -1);
    EXPECT_EQ(count_logs("keyword action is not same"), 1);
    EXPECT_EQ(ds_unregister_action("system", "reboot", act_a), 0);
    EXPECT_EQ(ds_get_action_handler("system", "reboot"), nullptr);
    EXPECT_EQ(ds_unregister_action("system", nullptr, act_a), -1);
    EXPECT_EQ(ds_unregister_action("system", "reboot", act_a), -1);
}

const ds_option_desc k_opts[] = {
    {.name = "a", .type = OPT_TYPE_UINT8, .flags = 0, .offset = 0, .size = 1, .extra = nullptr},
    {.name = "bogus", .type = 15, .flags = 0, .offset = 1, .size = 1, .extra = nullptr},
};
const char *const k_enum_names[] = {"x", "y"};
const ds_enum_extra k_enum = {2, k_enum_names};
// Both options share type and names and differ in size, 4 bytes against 2, which is what decides
// whether the names are kept.
const ds_option_desc k_enum_opts[] = {
    {.name = "e4", .type = OPT_TYPE_ENUM, .flags = 0, .offset = 0, .size = 4, .extra = &k_enum},
    {.name = "e2", .type = OPT_TYPE_ENUM, .flags = 0, .offset = 4, .size = 2, .extra = &k_enum},
};
const ds_segment_desc k_seg[] = {{.name = "s", .ver_major = 1, .ver_minor = 0, .limit = DS_LIMIT_RW,
                                  .flags = 7, .size = 8, .options = k_opts, .option_count = 2}};
const ds_segment_desc k_enum_seg[] = {{.name = "e", .ver_major = 1, .ver_minor = 0, .limit = DS_LIMIT_RW,
                                       .flags = 7, .size = 8, .options = k_enum_opts, .option_count = 2}};
const ds_section_desc k_sec1[] = {{"one", 1, k_seg}};
// Repeats one from k_sec1 behind a new section, so a single registration holds both an accepted
// and a refused entry.
const ds_section_desc k_sec2[] = {{"two", 1, k_seg}, {"one", 1, k_seg}};
const ds_section_desc k_enum_sec[] = {{"en", 1, k_enum_seg}};

TEST_F(Registry, TablesAccumulateAndRefuseDuplicates)
{
    ds_module_node *m = ds_register_module("tm", nullptr);
    ds_table_desc t1[] = {{"tab", DS_ATTR_CONFIG, 0, 0, 1, k_sec1}};
    ds_table_desc t2[] = {{"tab", DS_ATTR_CONFIG, 0, 0, 2, k_sec2}};
    EXPECT_EQ(ds_register_table(m, t1, 1), 0);
    // A second descriptor for the same table extends it. The refusal of one is reported as 1, but
    // two is still added, hence a section count of 2.
    EXPECT_EQ(ds_register_table(m, t2, 1), 1);   // "one" again
    EXPECT_EQ(count_logs("[DS]Duplicate register section [one]"), 1);
    ds_table_node *t = ds_find_table_node(m, "tab");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->section_count, 2u);
    // The option of unknown type is skipped without a message.
    ds_segment_node *s = list_first_entry(&ds_find_section_node(t, "one")->segments, ds_segment_node, link);
    EXPECT_EQ(s->option_count, 1u);

    // For a list table the last field holds template segments rather than sections, and giving the
    // same template again is refused.
    ds_table_desc l[] = {{"lst", DS_ATTR_LIST_CONFIG, 0, 4, 1, k_seg}};
    EXPECT_EQ(ds_register_table(m, l, 1), 0);
    EXPECT_EQ(ds_register_table(m, l, 1), 1);
    EXPECT_EQ(count_logs("[DS]Duplicate register table [lst] segment template"), 1);
}

TEST_F(Registry, EnumNamesOnlyForFourByteEnums)
{
    ds_module_node *m = ds_register_module("tm", nullptr);
    ds_table_desc t[] = {{"tab", DS_ATTR_CONFIG, 0, 0, 1, k_enum_sec}};
    ds_register_table(m, t, 1);
    ds_segment_node *s =
        list_first_entry(&ds_find_section_node(ds_find_table_node(m, "tab"), "en")->segments, ds_segment_node, link);
    ds_option_node *e4 = list_first_entry(&s->options, ds_option_node, link);
    ds_option_node *e2 = list_last_entry(&s->options, ds_option_node, link);
    EXPECT_EQ(e4->enum_extra.n, 2u);
    EXPECT_STREQ(e4->enum_extra.names[1], "y");
    EXPECT_EQ(e2->enum_extra.n, 0u);
}

// Names looked up after the fixed order is built, after a late module
// joins, and after a reset of the registry.
TEST_F(Registry, ModulesAreFoundByTheirWholeNameOnly)
{
    ds_register_module("zz", nullptr);
    struct Case {
        const char *name;
        bool found;
    };
    // Several misses sit close to real names: one letter short, one too many, another case, a
    // trailing space, a tab inside. A prefix or case-blind comparison would let some of them
    // through.
    const Case cases[] = {
        {"system", true},       {"final_stage", true}, {"usr_cfg_conv", true}, {"onvif", true},
        {"avts", true},         {"zz", true},          {"syste", false},       {"systems", false},
        {"System", false},      {"method", false},     {"z", false},           {"zzz", false},
        {"final_stage ", false}, {"sys\ttem", false},
    };
    for (const Case &c : cases) {
        ds_module_node *m = ds_find_module_node(c.name);
        EXPECT_EQ(m != nullptr, c.found) << c.name;
        if (m) {
            EXPECT_STREQ(m->name, c.name);
        }
    }
    EXPECT_EQ(ds_lookup_module("system"), ds_find_module_node("system"));
    // After the reset even the fixed modules are gone, until the next registration builds their
    // list again; late_one brings system back that way.
    ds_registry_reset();
    for (const Case &c : cases)
        EXPECT_EQ(ds_find_module_node(c.name), nullptr) << c.name;
    ds_register_module("late_one", nullptr);
    ds_module_node *late = ds_find_module_node("late_one");
    ASSERT_NE(late, nullptr);
    EXPECT_STREQ(late->name, "late_one");
    EXPECT_NE(ds_find_module_node("system"), nullptr);
}

TEST_F(Registry, LookupsRefuseBadNames)
{
    ds_register_module("zz", nullptr);
    EXPECT_EQ(ds_find_module_node(""), nullptr);
    EXPECT_EQ(ds_find_module_node(std::string(33, 'a').c_str()), nullptr);
    EXPECT_EQ(ds_find_table_node(ds_find_module_node("system"), ""), nullptr);
    // At least one message for each of the three bad names: an empty module name, one of 33
    // characters, and an empty table name.
    EXPECT_GE(count_logs("[DS]Invalid param"), 3);
}

} // namespace
