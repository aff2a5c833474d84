// The motion alarm on the motion node's start and end messages: the outputs
// and their states, telemetry and the cloud motion state, the clip service's
// push message, target-type alarms, suppression, the sensitivity hook and
// the empty-region memory.
#include "alarm_fixture.h"
#include "analytics/alarm/alarm_common.h"
#include "analytics/alarm/alarm_models.h"
#include "core/datastore/ds.h"
#include "platform/msg.h"

namespace {

using V = std::vector<std::vector<uint32_t>>;

// Base for the tests that need the outputs switched on. The tests here that derive straight from
// AlarmTest work on settings and regions and never send a motion start.
class MotionAlarm : public AlarmTest {
protected:
    // Switches on all the notifications in one request. The function returns void because a
    // failing ASSERT_ macro leaves by a plain return.
    void all_on()
    {
        ASSERT_EQ(request("{\"method\":\"set\",\"motion_detection\":{\"motion_notif_list\":{\"sound_alarm_enabled\":"
                          "\"on\",\"light_alarm_enabled\":\"on\",\"msg_push_enabled\":\"on\",\"AO1_enabled\":\"on\","
                          "\"record_enabled\":\"on\",\"capture_enabled\":\"on\"}}}"),
                  0);
        // The settings change may itself cause messages. They are let through first and then
        // dropped, so a test counts only what its own steps send; clearing before settling would
        // leave late ones in the record.
        settle();
        clear();
    }
};

} // namespace

TEST_F(MotionAlarm, StartAndEnd)
{
    all_on();
    ASSERT_EQ(md_alarm_handle(0x8000, nullptr, 0), 0);
    settle();
    // states() gives the complete list for an id, so this checks the content and also that each
    // output was told exactly once. The last word is 1 for a start and 0 for an end.
    for (uint32_t id : {0x7009u, 0x7007u, 0x7006u, 0x7012u, 0x7022u})
        EXPECT_EQ(states(id), (V{{2, 1}})) << std::hex << id;
    EXPECT_EQ(states(MSG_EVENT_CHANGE), (V{{0, 2, 1}}));
    // The sound alarm, woken by the sound switch, reports its own item 20.
    int motion_items = 0;
    // Both alarms report under 0x5027, so the first word has to tell them apart: 37 is the motion
    // item.
    for (const Seen &s : seen)
        motion_items += s.id == 0x5027 && s.word(0) == 37;
    // Exactly one is required before the loop below compares contents; with none, that loop would
    // pass without checking anything.
    ASSERT_EQ(motion_items, 1);
    for (const Seen &s : seen) {
        if (s.id == 0x5027 && s.word(0) == 37) {
            // The payload is 32 bytes: three little-endian words 37, 1 and 1, then 20 zero bytes.
            EXPECT_EQ(s.data, (std::vector<uint8_t>{37, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                                                     0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        }
    }
    EXPECT_EQ(states(0x703d), (V{{2, 1}}));
    ASSERT_EQ(count(0x5003), 1);
    // A second start within the alarm sends the outputs again but no second
    // cloud state.
    clear();
    // Start and end go in without a settle between them, so the lists below also show that the two
    // are handled in the order they came.
    ASSERT_EQ(md_alarm_handle(0x8000, nullptr, 0), 0);
    ASSERT_EQ(md_alarm_handle(0x8001, nullptr, 0), 0);
    settle();
    EXPECT_EQ(states(0x703d), V{});
    EXPECT_EQ(states(0x7009), (V{{2, 1}, {2, 0}}));
    EXPECT_EQ(states(MSG_EVENT_CHANGE), (V{{0, 2, 1}, {0, 2, 0}}));
    EXPECT_EQ(count(0x5003), 0);   // the minute is not over
}

// Message 0x5018 with level 1 moves the push from 0x5003 to 0x5004 and shortens the gap between
// pushes.
TEST_F(MotionAlarm, ClipServicePushesOnItsMessage)
{
    all_on();
    uint8_t on = 1;
    ASSERT_EQ(md_alarm_handle(0x5018, &on, 1), 0);
    // The refusal must also leave the level set just above in place, because the pushes below
    // still go out as 0x5004.
    EXPECT_EQ(md_alarm_handle(0x5018, nullptr, 0), -1);   // without payload: ignored
    ASSERT_EQ(md_alarm_handle(0x8000, nullptr, 0), 0);
    // Only one start was sent, so the second and third push come from the alarm repeating by
    // itself. At one push a second, three fit into 3500 ms with some slack.
    ASSERT_TRUE(run_until([] { return count(0x5004) >= 3; }, 3500));
    EXPECT_EQ(count(0x5003), 0);
    ASSERT_EQ(md_alarm_handle(0x8001, nullptr, 0), 0);
}

// With a target switch on, the same plain start message 0x8000 yields state 4 instead of 1, on the
// outputs and in the cloud state alike.
TEST_F(MotionAlarm, PeopleSwitchMakesTargetAlarm)
{
    all_on();
    ASSERT_EQ(request("{\"method\":\"set\",\"motion_detection\":{\"motion_det\":{\"people_enabled\":\"on\"}}}"), 0);
    settle();
    clear();
    ASSERT_EQ(md_alarm_handle(0x8000, nullptr, 0), 0);
    settle();
    EXPECT_EQ(states(0x7009), (V{{2, 4}}));
    EXPECT_EQ(states(0x7007), (V{{2, 4}}));
    EXPECT_EQ(states(0x703d), (V{{2, 4}}));
    // No push goes out by either route, although msg_push_enabled is on. Counts cannot be
    // negative, so a sum of 0 means that both are 0.
    EXPECT_EQ(count(0x5003) + count(0x5004), 0);
    ASSERT_EQ(md_alarm_handle(0x8001, nullptr, 0), 0);
}

TEST_F(MotionAlarm, LensMaskEndsAndRestarts)
{
    all_on();
    ASSERT_EQ(md_alarm_handle(0x8000, nullptr, 0), 0);
    settle();
    clear();
    // The first byte carries the mask: 1 covers the lens, 0 uncovers it.
    uint8_t on[4] = {1, 0, 0, 0}, off[4] = {0, 0, 0, 0};
    ASSERT_EQ(md_alarm_handle(0x7000, on, 4), 0);
    settle();
    EXPECT_EQ(states(0x7009), (V{{2, 0}}));
    clear();
    // The start is accepted and returns 0, but the outputs are told to end once more instead of to
    // start.
    ASSERT_EQ(md_alarm_handle(0x8000, nullptr, 0), 0);   // still masked
    settle();
    EXPECT_EQ(states(0x7009), (V{{2, 0}}));
    clear();
    // No new start is sent here. The detector never reported an end, so lifting the mask alone
    // must bring the outputs back.
    ASSERT_EQ(md_alarm_handle(0x7000, off, 4), 0);
    settle();
    EXPECT_EQ(states(0x7009), (V{{2, 1}}));
    // Three bytes are too short for these messages: 0x7000 is taken at 4 bytes above, and the
    // tests below send 0x7004 with 8 and 0x700a with 36.
    for (uint32_t id : {0x7000u, 0x7004u, 0x700au, 0x701eu})
        EXPECT_EQ(md_alarm_handle(id, on, 3), -1) << std::hex << id;
    ASSERT_EQ(md_alarm_handle(0x8001, nullptr, 0), 0);
}

// Keeps the named level and the digital value in step: a name sets the number, a number alone sets
// the name. The cases share one store and run in order, so each expectation builds on the cases
// before it.
TEST_F(MotionAlarm, SensitivityHook)
{
    // A fragment placed inside motion_det, the answer expected for it, and the name and number
    // that must be in the store afterwards.
    struct Case {
        const char *set;
        int code;
        const char *sensitivity;
        int digital;
    } cases[] = {
        {"\"enabled\":\"on\"", 0, "high", 50},   // no value: taken as above every cut-off
        {"\"sensitivity\":\"low\"", 0, "low", 25},
        {"\"sensitivity\":\"medium\",\"digital_sensitivity\":\"90\"", 0, "medium", 50},
        {"\"digital_sensitivity\":\"10\"", 0, "low", 10},
        {"\"digital_sensitivity\":\"34\"", 0, "medium", 34},
        {"\"digital_sensitivity\":\"66\"", 0, "medium", 66},
        {"\"digital_sensitivity\":\"67\"", 0, "high", 67},
        {"\"digital_sensitivity\":\"101\"", -61303, "high", 67},
        {"\"digital_sensitivity\":\"0\"", -61303, "high", 67},
        {"\"sensitivity\":\"extreme\"", -61303, "high", 67},
    };
    // When both are given the name wins: medium with 90 stores 50. Numbers alone are sorted by
    // size: 10 is low, 34 and 66 are medium, 67 is high. The last three cases are refused, so the
    // store must still hold the high and 67 of the case before them.
    for (const Case &c : cases) {
        EXPECT_EQ(request(std::string("{\"method\":\"set\",\"motion_detection\":{\"motion_det\":{") + c.set + "}}}"),
                  c.code)
            << c.set;
        MotionDet d{};
        ASSERT_NE(ds_read(MOTION_DET_PATH, &d, sizeof d), 0);
        // The index is checked first, so a stored value of 3 or more shows up as a wrong name and
        // not as a read past the table.
        EXPECT_STREQ(alarm_sensitivity_names[d.sensitivity < 3 ? d.sensitivity : 0], c.sensitivity) << c.set;
        EXPECT_EQ(d.digital_sensitivity, c.digital) << c.set;
    }
    // The hook needs root, as the section does.
    EXPECT_NE(request("{\"method\":\"set\",\"motion_detection\":{\"motion_det\":{\"enabled\":\"on\"}}}", 3), 0);
}

// 101 is refused and 100 accepted, so the upper bound is inclusive. The refusal has a code of its
// own, not the -61303 of the motion section.
TEST_F(AlarmTest, TamperSensitivityChecked)
{
    EXPECT_EQ(request("{\"method\":\"set\",\"tamper_detection\":{\"tamper_det\":{\"digital_sensitivity\":\"101\"}}}"),
              -61503);
    EXPECT_EQ(request("{\"method\":\"set\",\"tamper_detection\":{\"tamper_det\":{\"digital_sensitivity\":\"100\"}}}"),
              0);
}

TEST_F(AlarmTest, LastMotionRegionRemovedIsRemembered)
{
    ASSERT_EQ(request("{\"method\":\"delete\",\"motion_detection\":{\"table\":\"region_info\"}}"), 0);
    settle();
    EXPECT_EQ(states(0x80c8), (V{{2, 0}}));
    RegionTableStatus st{};
    // The flag is polled for up to 2.5 s because it need not be in the store as soon as the
    // messages have settled.
    ASSERT_TRUE(run_until(
        [&] { return ds_read(MOTION_TABLE_STATUS_PATH, &st, sizeof st) != 0 && st.user_set_null_table == 1; }, 2500));
    // Adding a region has to take the flag back to 0. If it stayed at 1, the next start would
    // delete the regions just added, as the next test shows.
    ASSERT_EQ(request("{\"method\":\"do\",\"motion_detection\":{\"add_md_regions\":{\"region_info\":[{\"x_coor\":"
                      "\"0\",\"y_coor\":\"0\",\"width\":\"5000\",\"height\":\"5000\"}]}}}"),
              0);
    ASSERT_TRUE(run_until(
        [&] { return ds_read(MOTION_TABLE_STATUS_PATH, &st, sizeof st) != 0 && st.user_set_null_table == 0; }, 2500));
}

// With C linkage the linker matches these by name alone, so a changed signature has to be carried
// over here by hand.
extern "C" int md_alarm_test_start(void);
extern "C" int md_alarm_test_stop(void);

// Plays a restart after the user emptied the table: the flag says empty while the store holds the
// default region again. The start must side with the flag.
TEST_F(AlarmTest, EmptyTableRememberedAtStartDeletesDefaults)
{
    RegionTableStatus st{1};
    ASSERT_NE(ds_write(MOTION_TABLE_STATUS_PATH, &st, sizeof st), 0);
    MotionRegion r{};
    ASSERT_NE(ds_read(MOTION_REGION_PATH "_1", &r, sizeof r), 0);   // the default region
    // The flag is acted on when the alarm starts, so writing it is not enough; the alarm has to be
    // stopped and started again.
    md_alarm_test_stop();
    ASSERT_EQ(md_alarm_test_start(), 0);
    EXPECT_EQ(ds_read(MOTION_REGION_PATH "_1", &r, sizeof r), 0);
}

// A rectangle is stored as corner, width and height, so mirroring must subtract the size too: new
// x = 10000 - x - width. The size itself stays the same.
TEST_F(AlarmTest, MotionRegionsMirrorAsRectangles)
{
    ASSERT_EQ(request("{\"method\":\"do\",\"motion_detection\":{\"add_md_regions\":{\"region_info\":[{\"x_coor\":"
                      "\"1000\",\"y_coor\":\"2000\",\"width\":\"3000\",\"height\":\"4000\"}]}}}"),
              0);
    settle();
    clear();
    ASSERT_EQ(request("{\"method\":\"set\",\"image\":{\"switch\":{\"flip_type\":\"up_and_down\"}}}"), 0);
    settle();
    MotionRegion r{};
    ASSERT_NE(ds_read(MOTION_REGION_PATH "_1", &r, sizeof r), 0);
    EXPECT_EQ(r.x_coor, 1000);
    EXPECT_EQ(r.y_coor, 4000);   // 10000 - 2000 - 4000
    // Only the difference to the previous flip type is applied. The picture is already upside
    // down, so going to center turns x alone; turning y again would give 10000 - 4000 - 4000 =
    // 2000.
    ASSERT_EQ(request("{\"method\":\"set\",\"image\":{\"switch\":{\"flip_type\":\"center\"}}}"), 0);
    settle();
    ASSERT_NE(ds_read(MOTION_REGION_PATH "_1", &r, sizeof r), 0);
    EXPECT_EQ(r.x_coor, 6000);   // 10000 - 1000 - 3000
    EXPECT_EQ(r.y_coor, 4000);
    EXPECT_EQ(r.width, 3000);
    // Two flips were made since the record was cleared. At least one reload message is asked for,
    // without fixing how many.
    bool restart = false;
    for (const Seen &s : seen)
        restart |= s.id == 0x80c8 && s.word(0) == 2;
    EXPECT_TRUE(restart);
}

TEST_F(MotionAlarm, MovementWithoutPermissionHoldsOutputsUntilItStops)
{
    all_on();
    ASSERT_EQ(md_alarm_handle(0x8000, nullptr, 0), 0);
    settle();
    clear();
    // The motor moves (no permission to alarm during the move): outputs end.
    uint8_t moving[8] = {1, 0, 0, 0, 0, 0, 0, 0}, still[8] = {};
    // Word 1 is 0 here as well, yet 0x7004 holds the outputs, whereas 0x700a with the same word 1
    // lets the alarm go on (see the next test).
    ASSERT_EQ(md_alarm_handle(0x7004, moving, 8), 0);
    settle();
    EXPECT_EQ(states(0x7009), (V{{2, 0}}));
    clear();
    ASSERT_EQ(md_alarm_handle(0x8000, nullptr, 0), 0);   // the detector goes on: still held
    settle();
    EXPECT_EQ(states(0x7009), (V{{2, 0}}));
    clear();
    // Stopped: 2 s later the outputs start again.
    ASSERT_EQ(md_alarm_handle(0x7004, still, 8), 0);
    // The two waits bracket the 2 s delay: nothing after 1.5 s, and one message before 3 s have
    // passed.
    run_for(1500);
    EXPECT_EQ(count(0x7009), 0);
    ASSERT_TRUE(run_until([] { return count(0x7009) == 1; }, 1500));
    EXPECT_EQ(states(0x7009), (V{{2, 1}}));
    ASSERT_EQ(md_alarm_handle(0x8001, nullptr, 0), 0);
}

TEST_F(MotionAlarm, MovementWithPermissionGoesOnAsTargetAlarm)
{
    all_on();
    ASSERT_EQ(md_alarm_handle(0x8000, nullptr, 0), 0);
    settle();
    clear();
    uint8_t ptz[36] = {1};   // moving, word 1 = 0: alarms allowed during the move
    ASSERT_EQ(md_alarm_handle(0x700a, ptz, 36), 0);
    settle();
    // The running alarm is ended before it starts again, and the new state is 4 even though this
    // test turns on no target switch.
    EXPECT_EQ(states(0x7009), (V{{2, 0}, {2, 4}}));
    EXPECT_EQ(states(0x7007), (V{{2, 0}, {2, 4}}));
    ASSERT_EQ(md_alarm_handle(0x8001, nullptr, 0), 0);
}

TEST_F(MotionAlarm, SettingsChangedDuringAnAlarm)
{
    all_on();
    ASSERT_EQ(md_alarm_handle(0x8000, nullptr, 0), 0);
    settle();
    clear();
    // A target switch turned on re-issues the outputs as a target alarm.
    ASSERT_EQ(request("{\"method\":\"set\",\"motion_detection\":{\"motion_det\":{\"vehicle_enabled\":\"on\"}}}"), 0);
    settle();
    EXPECT_EQ(states(0x7007), (V{{2, 0}, {2, 4}}));
    EXPECT_EQ(states(0x7009), (V{{2, 0}, {2, 4}}));
    // First word 1 goes with changed detection settings; the region tests see 2 in its place.
    EXPECT_EQ(states(0x80c8), (V{{1, 0}}));
    clear();
    // Light off ends that output alone; sound off and on again restarts it
    // and tells the sound alarm.
    ASSERT_EQ(request("{\"method\":\"set\",\"motion_detection\":{\"motion_notif_list\":{\"light_alarm_enabled\":"
                      "\"off\",\"sound_alarm_enabled\":\"off\"}}}"),
              0);
    settle();
    EXPECT_EQ(states(0x7006), (V{{2, 0}}));
    EXPECT_EQ(states(0x7007), (V{{2, 0}}));
    // The output that was not switched off must not be disturbed, not even by a repeated start.
    EXPECT_EQ(count(0x7009), 0);
    clear();
    ASSERT_EQ(request("{\"method\":\"set\",\"motion_detection\":{\"motion_notif_list\":{\"sound_alarm_enabled\":"
                      "\"on\"}}}"),
              0);
    settle();
    // The restart carries state 4 and not 1, because vehicle_enabled is still on from the first
    // step.
    EXPECT_EQ(states(0x7007), (V{{2, 4}}));
    ASSERT_GE(count(0x701f), 1);
    for (const Seen &s : seen) {
        if (s.id == 0x701f) {
            EXPECT_EQ(s.data, (std::vector<uint8_t>{1, 0}));
        }
    }
    ASSERT_EQ(md_alarm_handle(0x8001, nullptr, 0), 0);
}
