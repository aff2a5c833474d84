// The people alarm (hsr) on the person node's start and end, its console
// commands and the lens mask; the tamper alarm (od_alarm) on the tamper
// node's start and end, its 30-s repeat and its five-minute background
// request.
#include "alarm_fixture.h"
#include "analytics/alarm/alarm_common.h"
#include "analytics/alarm/alarm_models.h"
#include "core/datastore/ds.h"
#include "platform/dms_cmd.h"
#include "platform/inet.h"
#include "platform/msg.h"

namespace {

using V = std::vector<std::vector<uint32_t>>;

// Settings helper and push reader for the people alarm. The tamper fixture derives from it as
// well, to reuse pushes().
class PeopleAlarm : public AlarmTest {
protected:
    // With enabled false the notifications are still switched on, so silence afterwards can only
    // be due to the detection switch.
    void on(bool enabled = true)
    {
        ASSERT_EQ(request(std::string("{\"method\":\"set\",\"people_detection\":{\"detection\":{\"enabled\":\"") +
                          (enabled ? "on" : "off") + "\"},\"notify_list\":{\"sound_alarm_enabled\":\"on\","
                          "\"light_alarm_enabled\":\"on\",\"msg_push_enabled\":\"on\",\"AO1_enabled\":\"on\","
                          "\"record_enabled\":\"on\",\"capture_enabled\":\"on\"}}}"),
                  0);
        settle();
        clear();
    }
    // Returns the texts of the recorded messages with this id, in the order recorded. It does not
    // wait, so call settle() first.
    std::vector<std::string> pushes(uint32_t id)
    {
        std::vector<std::string> v;
        for (const Seen &s : seen)
            if (s.id == id)
                v.push_back(s.text());
        return v;
    }
};

class TamperAlarm : public PeopleAlarm {
protected:
    // The argument is the inside of the notify list. Switches it does not name keep their stored
    // values.
    void tamper_on(const char *notify = "\"sound_alarm_enabled\":\"on\",\"AO1_enabled\":\"on\"")
    {
        ASSERT_EQ(request(std::string("{\"method\":\"set\",\"tamper_detection\":{\"tamper_det\":{\"enabled\":\"on\"},"
                                      "\"tamper_notif_list\":{") +
                          notify + "}}}"),
                  0);
        settle();
        clear();
    }
};

} // namespace

TEST_F(PeopleAlarm, StartAndEnd)
{
    on();
    ASSERT_EQ(hsr_alarm_handle(MSG_PD_START, nullptr, 0), 0);
    settle();
    for (uint32_t id : {0x7009u, 0x7007u, 0x7006u, 0x7012u, 0x7022u})
        EXPECT_EQ(states(id), (V{{26, 1}})) << std::hex << id;
    EXPECT_EQ(states(MSG_EVENT_CHANGE), (V{{0, 26, 1}}));
    auto p = pushes(0x5003);
    ASSERT_EQ(p.size(), 1u);
    // The comma after 21 is part of the search text, so that a longer number beginning with 21
    // would not match.
    EXPECT_NE(p[0].find("\"msgType\":1,\"msgSubType\":21,"), std::string::npos) << p[0];
    EXPECT_NE(p[0].find("\"pushable\":1}"), std::string::npos) << p[0];
    clear();
    ASSERT_EQ(hsr_alarm_handle(MSG_PD_END, nullptr, 0), 0);
    settle();
    for (uint32_t id : {0x7009u, 0x7007u, 0x7006u, 0x7012u, 0x7022u})
        EXPECT_EQ(states(id), (V{{26, 0}})) << std::hex << id;
    EXPECT_EQ(states(MSG_EVENT_CHANGE), (V{{0, 26, 0}}));
    EXPECT_EQ(count(0x5003), 0);
}

TEST_F(PeopleAlarm, ConsoleStartsAndStopsWithoutADetector)
{
    on();
    uint8_t buf[256];
    for (const char *cmd : {"start", "stop"}) {
        // The builder returns the length of the request it wrote into buf; that length is passed
        // on to the handler, not the size of the buffer.
        int n = dms_cmd_build_request(7, "hsr", cmd, "", buf, sizeof buf);
        ASSERT_GT(n, 0);
        ASSERT_EQ(hsr_alarm_handle(MSG_DMS_CMD, buf, (uint32_t)n), 0) << cmd;
        settle();
    }
    // The record is not cleared between the two commands, so one list shows both the start and the
    // stop.
    EXPECT_EQ(states(0x7009), (V{{26, 1}, {26, 0}}));
    // Another object's command is not ours.
    int n = dms_cmd_build_request(7, "ds", "config.print", "", buf, sizeof buf);
    // 1 means not handled, which is distinct from 0 for done and -1 for a refused payload.
    EXPECT_EQ(hsr_alarm_handle(MSG_DMS_CMD, buf, (uint32_t)n), 1);
}

TEST_F(PeopleAlarm, DisabledSendsNothingAndLensMaskEndsTheOutputs)
{
    on(false);
    ASSERT_EQ(hsr_alarm_handle(MSG_PD_START, nullptr, 0), 0);
    settle();
    EXPECT_EQ(count(0x7009), 0);
    EXPECT_EQ(count(0x5003), 0);
    // Closes the detection begun while disabled, so that the start after on(true) is a fresh one.
    ASSERT_EQ(hsr_alarm_handle(MSG_PD_END, nullptr, 0), 0);
    on(true);
    ASSERT_EQ(hsr_alarm_handle(MSG_PD_START, nullptr, 0), 0);
    uint8_t mask[4] = {1, 0, 0, 0};
    // Mask on and mask off follow without a settle, and neither change may be lost or merged: the
    // lists below must hold all three states.
    ASSERT_EQ(hsr_alarm_handle(0x7000, mask, 4), 0);
    mask[0] = 0;
    ASSERT_EQ(hsr_alarm_handle(0x7000, mask, 4), 0);
    settle();
    // Start, end by the mask, start again (held: state 3 on the outputs).
    EXPECT_EQ(states(0x7009), (V{{26, 1}, {26, 0}, {26, 1}}));
    EXPECT_EQ(states(0x7007), (V{{26, 1}, {26, 0}, {26, 1}}));
    // Bad payloads are refused.
    EXPECT_EQ(hsr_alarm_handle(0x7000, mask, 3), -1);
    EXPECT_EQ(hsr_alarm_handle(0x700a, mask, 4), -1);
    // The length given is not zero, so it is the null pointer that has to be caught.
    EXPECT_EQ(hsr_alarm_handle(0x7004, nullptr, 8), -1);
    ASSERT_EQ(hsr_alarm_handle(MSG_PD_END, nullptr, 0), 0);
}

TEST_F(TamperAlarm, StartRepeatAndEnd)
{
    tamper_on();
    ASSERT_EQ(od_alarm_handle(MSG_OD_START, nullptr, 0), 0);
    settle();
    EXPECT_EQ(states(0x7009), (V{{3, 1}}));
    EXPECT_EQ(states(0x7007), (V{{3, 1}}));
    EXPECT_EQ(states(0x7012), (V{{3, 1}}));
    EXPECT_EQ(count(0x34), 0);
    // tamper_on() did not name the light, and its output stays silent.
    EXPECT_EQ(count(0x7006), 0);
    auto p = pushes(0x5003);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_NE(p[0].find("\"msgSubType\":3,"), std::string::npos) << p[0];
    // The five-minute background request: a one-shot of 300 000 ms.
    const int bg = od_alarm_bg_timer();
    ASSERT_GT(bg, 0);
    // The upper limit is the full period; the lower one allows a second for the settle above.
    const int64_t left = inet_get_timeout_remaining(bg);
    EXPECT_GT(left, 299000);
    EXPECT_LE(left, 300000);
    clear();
    ASSERT_EQ(od_alarm_handle(MSG_OD_END, nullptr, 0), 0);
    settle();
    EXPECT_EQ(od_alarm_bg_timer(), -1);
    // Asking with the old id shows that the timer itself is gone, and not just that the alarm
    // forgot its number.
    EXPECT_EQ(inet_get_timeout_remaining(bg), -1);
    // The end goes out on all three whatever the switches.
    EXPECT_EQ(states(0x7009), (V{{3, 0}}));
    EXPECT_EQ(states(0x7007), (V{{3, 0}}));
    EXPECT_EQ(states(0x7012), (V{{3, 0}}));
}

// Runs the five-minute step by direct call, so the test does not have to wait 300 s for the timer.
TEST_F(TamperAlarm, FiveMinutesAskForABackgroundAndPushAgain)
{
    tamper_on("\"msg_push_enabled\":\"on\"");
    uint8_t level = 1; // pushes every second: the second push is not held back
    ASSERT_EQ(od_alarm_handle(0x5018, &level, 1), 0);
    ASSERT_EQ(od_alarm_handle(MSG_OD_START, nullptr, 0), 0);
    settle();
    EXPECT_EQ(count(0x5004), 1);
    EXPECT_EQ(count(0x7007), 0);
    // 1100 ms is just more than the one-second spacing of level 1, so the push made by the
    // background request is due.
    run_for(1100);
    clear();
    od_alarm_run_bg_request();
    settle();
    EXPECT_EQ(count(0x80e9), 1);
    EXPECT_EQ(count(0x5004), 1);
    // The timer is a one-shot: once the request has run, no new one is armed.
    EXPECT_EQ(od_alarm_bg_timer(), -1);
    ASSERT_EQ(od_alarm_handle(MSG_OD_END, nullptr, 0), 0);
}

TEST_F(TamperAlarm, NothingWhileOffOrMasked)
{
    ASSERT_EQ(od_alarm_handle(MSG_OD_START, nullptr, 0), 0); // tamper_det off by default
    settle();
    EXPECT_EQ(count(0x7009), 0);
    // A start that is ignored must not arm the background timer either.
    EXPECT_EQ(od_alarm_bg_timer(), -1);
    ASSERT_EQ(od_alarm_handle(MSG_OD_END, nullptr, 0), 0);
    tamper_on();
    uint8_t mask[4] = {1, 0, 0, 0};
    ASSERT_EQ(od_alarm_handle(0x7000, mask, 4), 0);
    settle();
    clear();
    ASSERT_EQ(od_alarm_handle(MSG_OD_START, nullptr, 0), 0);
    settle();
    // The list is empty: a masked start sends no end state here, unlike the motion alarm, which
    // repeats its end.
    EXPECT_EQ(states(0x7009), V{});
    mask[0] = 0;
    // The start that came in under the mask was kept, so uncovering the lens raises the alarm
    // without a second start message.
    ASSERT_EQ(od_alarm_handle(0x7000, mask, 4), 0);
    settle();
    EXPECT_EQ(states(0x7009), (V{{3, 1}}));
    ASSERT_EQ(od_alarm_handle(MSG_OD_END, nullptr, 0), 0);
    // A settings change tells the node to reload.
    clear();
    ASSERT_EQ(request("{\"method\":\"set\",\"tamper_detection\":{\"tamper_det\":{\"enabled\":\"off\"}}}"), 0);
    settle();
    EXPECT_EQ(count(0x80c9), 1);
}

namespace {
// The save hook takes no argument, so its result has to go through a global. -1 is no valid
// coordinate and means that no save was seen.
int g_saved_people_pt1_x = -1;
// Runs at the moment of the save and notes what the store holds then, which is what a restart
// would find.
void record_people_save()
{
    PeopleRegion r{};
    if (ds_read(PEOPLE_REGION_PATH "_1", &r, sizeof r) > 0)
        g_saved_people_pt1_x = r.pt1_x;
}
} // namespace

TEST_F(PeopleAlarm, MirrorChangeSavesTheMirroredRegions)
{
    on();
    ASSERT_EQ(request("{\"method\":\"do\",\"people_detection\":{\"add_regions\":{\"region_info\":[{\"id\":\"1\","
                      "\"pt1_x\":\"1000\",\"pt1_y\":\"1000\",\"pt2_x\":\"3000\",\"pt2_y\":\"1000\",\"pt3_x\":\"3000\","
                      "\"pt3_y\":\"5000\",\"pt4_x\":\"1000\",\"pt4_y\":\"5000\"}]}}}"),
              0);
    settle();
    PeopleRegion r{};
    // Reset and hooked only after the add has settled, so that a save made for the add cannot be
    // mistaken for the one after the flip.
    g_saved_people_pt1_x = -1;
    ds_set_save_usr_cfg_hook(record_people_save);
    ASSERT_EQ(request("{\"method\":\"set\",\"image\":{\"switch\":{\"flip_type\":\"left_and_right\"}}}"), 0);
    settle();
    // The hook is taken out again so that saves in later tests do not call into this one.
    ds_set_save_usr_cfg_hook(nullptr);
    ASSERT_GT(ds_read(PEOPLE_REGION_PATH "_1", &r, sizeof r), 0);
    // Each point is mirrored by itself, with no width to subtract: 10000 - 1000 = 9000 and 10000 -
    // 3000 = 7000. Point 1 now lies to the right of point 2.
    EXPECT_EQ(r.pt1_x, 9000);
    EXPECT_EQ(r.pt2_x, 7000);
    // A restart must find the points that go with the new mirror type.
    EXPECT_EQ(g_saved_people_pt1_x, 9000);
}
