// The camera application group: the data store's stop of the flagged
// modules stops `cap`, which stops the started members of its list and
// nothing else, and writes the list to the persistent log.
#include <algorithm>
#include <string>
#include <vector>

#include "camera/cap.h"
#include "ds_fixture.h"

namespace {

std::vector<std::string> g_events;

#define MEMBER(n)                                                                                                    \
    int start_##n() { g_events.push_back("start " #n); return 0; }                                                 \
    int stop_##n() { g_events.push_back("stop " #n); return 0; }                                                   \
    const ds_module_desc desc_##n = {.name = #n, .init = nullptr, .check = nullptr, .reload = nullptr,            \
                                     .start = start_##n, .stop = stop_##n, .table_count = 0, .tables = nullptr,   \
                                     .watch_count = 0, .watches = nullptr};

MEMBER(image)
MEMBER(dn_switch)
MEMBER(cover)
MEMBER(osd)
MEMBER(light_control)
MEMBER(sd_card)
MEMBER(speaker)
MEMBER(system)

class Cap : public DsTest {
protected:
    void SetUp() override
    {
        DsTest::SetUp();
        g_events.clear();
        for (auto &[name, d] : std::vector<std::pair<const char *, const ds_module_desc *>>{
                 {"system", &desc_system}, {"image", &desc_image}, {"dn_switch", &desc_dn_switch},
                 {"cover", &desc_cover}, {"osd", &desc_osd}, {"light_control", &desc_light_control},
                 {"sd_card", &desc_sd_card}, {"speaker", &desc_speaker}})
            ds_register_module(name, d);
        cap_main();
        ds_init_module();
        ds_start_modules();
        ds_set_module_ready("avts");
        ASSERT_TRUE(run_until([] { return ds_start_done() != 0; }));
    }
    bool has(const std::string &e) const { return std::find(g_events.begin(), g_events.end(), e) != g_events.end(); }
};

TEST_F(Cap, StoppingTheFlaggedModulesStopsTheGroupsStartedMembersOnly)
{
    EXPECT_EQ(count_logs("[CAP]CAP start ......"), 1);
    EXPECT_TRUE(has("start light_control"));
    // A member of the list that never started (as the store holds one).
    ds_module_node *card = ds_find_module_node("sd_card");
    list_for_each_entry(c, &card->ctrls, ds_module_ctrl, link)
        c->state = 0;
    card->started = 0;
    g_events.clear();
    EXPECT_EQ(ds_stop_flagged_modules(), 0);
    run_for(50);
    for (const char *m : {"image", "dn_switch", "cover", "osd", "speaker"})
        EXPECT_TRUE(has(std::string("stop ") + m)) << m;
    EXPECT_FALSE(has("stop light_control"));
    EXPECT_FALSE(has("stop system"));
    EXPECT_FALSE(has("stop sd_card"));
    EXPECT_TRUE(ds_find_module_node("light_control")->started);
    EXPECT_EQ(count_logs("[CAP]CAP stop, MODULE_LIST = [hsr gpio osd image dn_switch cover video msg_alarm "
                         "md_alarm od_alarm id_alarm cd_alarm pd_alarm speaker sd_card record_plan led_rule "
                         "alarm_clock audio_library detection_region usr_cfg_conv]"),
              1);
}

TEST_F(Cap, TheGroupStopsItsMembersLastStartedFirst)
{
    g_events.clear();
    ASSERT_EQ(cap_stop(), 0);
    std::vector<std::string> stops;
    for (const auto &e : g_events)
        stops.push_back(e);
    // Each member after the ones started after it (start order: osd with the
    // stream layer, then cover, image, dn_switch, speaker, sd_card).
    std::vector<std::string> expect = {"stop sd_card", "stop speaker", "stop dn_switch", "stop image", "stop cover",
                                       "stop osd"};
    EXPECT_EQ(stops, expect);
}

} // namespace
