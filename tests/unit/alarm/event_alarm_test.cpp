// The event-driven alarms (intrusion, line crossing, parking) fed with
// detector results: the rest rule over a minute of events, target-type
// regions, the end 5 s after the last event, suppression by the lens mask,
// the arming schedule, the sound switch of the sound alarm, and mirroring.
#include <cstring>

#include "alarm_fixture.h"
#include "analytics/alarm/alarm_common.h"
#include "analytics/alarm/alarm_models.h"
#include "core/datastore/ds.h"
#include "platform/bytes.h"
#include "platform/msg.h"

namespace {

using V = std::vector<std::vector<uint32_t>>;

const char *k_all_on = "\"notify_list\":{\"record_enabled\":\"on\",\"msg_push_enabled\":\"on\","
                       "\"light_alarm_enabled\":\"on\",\"sound_alarm_enabled\":\"on\",\"AO1_enabled\":\"on\","
                       "\"capture_enabled\":\"on\"}";

// The corners run in order round a square from 1000 to 5000. `extra` goes in just before the
// closing brace, so it must begin with its own comma.
std::string region(int id, const char *extra = "")
{
    return std::string("{\"id\":\"") + std::to_string(id) +
           "\",\"pt1_x\":\"1000\",\"pt1_y\":\"1000\",\"pt2_x\":\"5000\",\"pt2_y\":\"1000\",\"pt3_x\":\"5000\","
           "\"pt3_y\":\"5000\",\"pt4_x\":\"1000\",\"pt4_y\":\"5000\",\"sensitivity\":\"50\",\"threshold\":\"3\","
           "\"percentage\":\"20\"" +
           extra + "}";
}

class IntrusionAlarm : public AlarmTest {
protected:
    // The settle and clear at the end drop the messages caused by the configuration itself, so a
    // test counts only what its own events produce.
    void arm(const char *region_extra = "")
    {
        ASSERT_EQ(request(std::string("{\"method\":\"set\",\"intrusion_detection\":{\"detection\":{\"enabled\":\"on\"},") +
                          k_all_on + "}}"),
                  0);
        ASSERT_EQ(request("{\"method\":\"do\",\"intrusion_detection\":{\"add_regions\":{\"region_info\":[" +
                          region(1, region_extra) + "]}}}"),
                  0);
        settle();
        clear();
    }
    // Calls the alarm callback directly instead of sending the message, so the test sees the
    // callback's return value. The outputs still need settle() before they can be checked. The
    // default id 1 matches the region that arm() stores.
    int event(uint8_t id = 1, int block = 0)
    {
        auto e = detector_event(8, block, id);
        return id_alarm_occur_callback(MSG_ID_EVENT, e.data(), static_cast<uint32_t>(e.size()));
    }
};

// Builds the shape that states() returns for ordinary outputs: pairs(5, {1, 3}) gives {{5, 1}, {5,
// 3}}.
V pairs(uint32_t code, std::initializer_list<uint32_t> states)
{
    V v;
    for (uint32_t s : states)
        v.push_back({code, s});
    return v;
}

} // namespace

TEST_F(IntrusionAlarm, AMinuteOfEventsThenTheEnd)
{
    arm();
    // One event per second of test time, 61 in total. With 30 s of rest between sends, state 1
    // goes out at 0 s and state 3 at 30 s and 60 s; the events between them send nothing. The push
    // has a longer rest of 60 s, hence two pushes and not three.
    for (uint32_t s = 0; s <= 60; s++) {
        g_test_now = 1000 + s;
        ASSERT_EQ(event(), 0) << s;
        // Pending messages are let through during the minute too, not only at its end. This runs
        // the loop for a short while without moving the test clock.
        if (s % 10 == 0)
            settle();
    }
    settle();
    V want = pairs(5, {1, 3, 3});
    for (uint32_t id : {0x7009u, 0x7007u, 0x7006u, 0x7012u, 0x7022u})
        EXPECT_EQ(states(id), want) << std::hex << id;
    EXPECT_EQ(states(MSG_EVENT_CHANGE), (V{{0, 5, 1}, {0, 5, 3}, {0, 5, 3}}));
    ASSERT_EQ(count(0x5003), 2);   // at 0 s and 60 s
    for (const Seen &s : seen) {
        if (s.id == 0x5003) {
            // The text is matched in two pieces, before and after the time value, because that
            // number is not known to the test.
            EXPECT_NE(s.text().find("{\"msgType\":1,\"msgSubType\":5,\"time\":"), std::string::npos) << s.text();
            EXPECT_NE(s.text().find(",\"pushable\":1}"), std::string::npos) << s.text();
        }
    }
    clear();
    // 5 s after the last event: state 0 on the six outputs, 0x34 included.
    run_for(4500);
    // The end does not follow g_test_now, which stands still here; it comes from running the loop.
    // Nothing may arrive in the first 4500, and the end must come within the next 1500, which
    // brackets the 5 s.
    EXPECT_EQ(count(0x7009), 0);
    // The wait watches 0x7022 alone and no settle() follows, so the other outputs must have
    // arrived by the time this one has.
    ASSERT_TRUE(run_until([] { return count(0x7022) == 1; }, 1500));
    for (uint32_t id : {0x7009u, 0x7007u, 0x7006u, 0x7012u, 0x7022u})
        EXPECT_EQ(states(id), pairs(5, {0})) << std::hex << id;
    EXPECT_EQ(states(MSG_EVENT_CHANGE), (V{{0, 5, 0}}));
}

TEST_F(IntrusionAlarm, TargetRegionSendsEveryEventAndNoPush)
{
    arm(",\"people_enabled\":\"on\"");
    // The events at 1 s and 2 s fall inside the 30 s rest and the one at 31 s falls outside it. On
    // 0x7009 and 0x7007 that makes no difference and four sends appear, while the event change
    // goes out only at 0 s (state 4) and 31 s (state 5).
    for (uint32_t s : {0u, 1u, 2u, 31u}) {
        g_test_now = 1000 + s;
        ASSERT_EQ(event(), 0);
    }
    settle();
    EXPECT_EQ(states(0x7009), pairs(5, {4, 4, 4, 4}));
    EXPECT_EQ(states(0x7007), pairs(5, {4, 4, 4, 4}));
    // The recording event keeps the rest rule.
    EXPECT_EQ(states(MSG_EVENT_CHANGE), (V{{0, 5, 4}, {0, 5, 5}}));
    EXPECT_EQ(count(0x5003) + count(0x5004), 0);
}

// The target type counts only when the region id in the event matches a stored region that has
// one. Here it does not match, so the alarm starts with state 1 instead of 4 and a push goes out
// as usual.
TEST_F(IntrusionAlarm, OtherRegionIdOrIdleBlockKeepsOrdinaryAlarm)
{
    arm(",\"people_enabled\":\"on\"");
    ASSERT_EQ(event(2), 0);   // block 0 names region 2, not the stored 1
    settle();
    EXPECT_EQ(states(0x7009), pairs(5, {1}));
    EXPECT_EQ(count(0x5003), 1);
}

// Three refusals: one byte short of 3472, the right length with a null pointer, and a well-formed
// four-block result, whose 1744 bytes fit line crossing but not intrusion. The count after
// settle() shows that a refused payload raises no alarm either.
TEST_F(IntrusionAlarm, PayloadOfAnotherLengthRefused)
{
    arm();
    auto e = detector_event(8, 0, 1);
    EXPECT_EQ(id_alarm_occur_callback(MSG_ID_EVENT, e.data(), 3471), -1);
    EXPECT_EQ(id_alarm_occur_callback(MSG_ID_EVENT, nullptr, 3472), -1);
    auto cd = detector_event(4, 0, 1);
    EXPECT_EQ(id_alarm_occur_callback(MSG_ID_EVENT, cd.data(), static_cast<uint32_t>(cd.size())), -1);
    settle();
    EXPECT_EQ(count(0x7009), 0);
}

TEST_F(IntrusionAlarm, LensMaskEndsAtOnceAndHoldsOutputs)
{
    arm();
    ASSERT_EQ(event(), 0);
    settle();
    clear();
    // Four bytes that read as the little-endian word 1. The same bytes with a length of 3 are
    // refused at the end of the test.
    uint8_t on[4] = {1, 0, 0, 0};
    ASSERT_EQ(alarm_event_family_handle(0, 0x7000, on, 4), 0);
    settle();
    EXPECT_EQ(states(0x7009), pairs(5, {0}));
    EXPECT_EQ(states(MSG_EVENT_CHANGE), (V{{0, 5, 0}}));
    clear();
    // 40 s is more than the 30 s rest, so a missing alarm after this event is due to the mask and
    // not to the rest rule.
    g_test_now += 40;
    ASSERT_EQ(event(), 0);
    settle();
    // Messages may still arrive while the mask is on, but only with state 0. The state is the
    // third word of an event change, which starts with the channel, and the second word of the
    // others.
    for (const Seen &s : seen)
        EXPECT_EQ(s.word(s.id == MSG_EVENT_CHANGE ? 2 : 1), 0u) << std::hex << s.id;
    EXPECT_EQ(count(0x5003), 0);
    // A wrong length changes nothing.
    EXPECT_EQ(alarm_event_family_handle(0, 0x7000, on, 3), -1);
}

// Changing the schedule while an alarm runs must send its end without a further event. Sunday is
// given as an empty text and the other days as an empty list; both mean a day without spans.
TEST_F(IntrusionAlarm, OutOfScheduleAnEventOnlyEnds)
{
    arm();
    ASSERT_EQ(event(), 0);
    settle();
    clear();
    // Not armed on any day: the change ends the running alarm.
    ASSERT_EQ(request("{\"method\":\"set\",\"intrusion_detection\":{\"arming_schedule\":{\"monday\":\"[]\","
                      "\"tuesday\":\"[]\",\"wednesday\":\"[]\",\"thursday\":\"[]\",\"friday\":\"[]\","
                      "\"saturday\":\"[]\",\"sunday\":\"\"}}}"),
              0);
    settle();
    EXPECT_EQ(states(0x7009), pairs(5, {0}));
    clear();
    // Out of schedule the callback itself returns -1, unlike under the lens mask, where it returns
    // 0 and sends state 0. No second end is sent, because the schedule change already ended the
    // alarm.
    EXPECT_EQ(event(), -1);
    settle();
    EXPECT_EQ(count(0x7009), 0);
    EXPECT_EQ(count(0x5003), 0);
}

TEST_F(IntrusionAlarm, ScheduleTextsChecked)
{
    // The first text ends before it starts, the second is not a list, and the third carries a
    // suffix after the span. Both modules must answer with the same error code.
    for (const char *bad : {"[\"0800-0700\"]", "always", "[\"0000-2400:1\"]"}) {
        // The day text travels as a JSON string: escape its quotes.
        std::string esc;
        for (const char *c = bad; *c; c++) {
            if (*c == '"')
                esc += "\\";
            esc += *c;
        }
        std::string r = std::string("{\"method\":\"set\",\"intrusion_detection\":{\"arming_schedule\":{\"friday\":\"") + esc +
            "\"}}}";
        EXPECT_EQ(request(r), -40209) << bad;
        r = std::string("{\"method\":\"set\",\"linecrossing_detection\":{\"arming_schedule\":{\"friday\":\"") + esc +
            "\"}}}";
        EXPECT_EQ(request(r), -40209) << bad;
    }
    // A good text with the same escaping is accepted, which shows that the refusals above come
    // from the content of the text and not from how it was quoted.
    EXPECT_EQ(request("{\"method\":\"set\",\"intrusion_detection\":{\"arming_schedule\":{\"friday\":"
                      "\"[\\\"0800-1700\\\"]\"}}}"),
              0);
}

// The switch is tested in both directions: a message from the sound alarm changes the stored
// notify list, and a user request that changes the list is reported back on 0x701f.
TEST_F(IntrusionAlarm, SoundSwitchOfTheSoundAlarm)
{
    arm();
    ASSERT_EQ(event(), 0);
    settle();
    clear();
    uint8_t sw[2] = {0, 1};
    ASSERT_EQ(alarm_event_family_handle(0, MSG_NOTIFY_LIST_CHANGED, sw, 2), 0);
    settle();
    DetectorNotifyList36 n{};
    ASSERT_NE(ds_read(INTRUSION_NOTIFY_PATH, &n, sizeof n), 0);
    // arm() turned both switches on, so light still being 1 shows that the message changed the
    // sound switch without resetting its neighbour.
    EXPECT_EQ(n.sound_alarm_enabled, 0u);
    EXPECT_EQ(n.light_alarm_enabled, 1u);
    // The alarm is still running when its sound is switched off, so 0x7007 gets state 0 at once.
    // 0x7006 stays silent, as that output was not switched off.
    EXPECT_EQ(states(0x7007), pairs(5, {0}));
    EXPECT_EQ(count(0x7006), 0);
    EXPECT_EQ(states(0x80cc), (V{{3, 0}}));
    // Turned on again by the user: the sound alarm hears of it.
    clear();
    ASSERT_EQ(request("{\"method\":\"set\",\"intrusion_detection\":{\"notify_list\":{\"sound_alarm_enabled\":\"on\"}}}"),
              0);
    settle();
    ASSERT_EQ(count(0x701f), 1);
    for (const Seen &s : seen) {
        if (s.id == 0x701f) {
            EXPECT_EQ(s.data, (std::vector<uint8_t>{1, 0}));
        }
    }
    EXPECT_EQ(alarm_event_family_handle(0, MSG_NOTIFY_LIST_CHANGED, sw, 1), -1);
}

// What the user configuration held at its last save: pt1_x of region 1.
int g_saved_pt1_x = -1;
// Runs as the save hook and reads the region as it stands at the moment of saving. If the hook
// does not run, or the region cannot be read, the value stays as the test set it.
void record_save()
{
    IntrusionRegion r{};
    if (ds_read(INTRUSION_REGION_PATH "_1", &r, sizeof r) > 0)
        g_saved_pt1_x = r.pt1_x;
}

TEST_F(IntrusionAlarm, MirrorTypeChangeMirrorsStoredPoints)
{
    arm();
    // -1 is no possible coordinate, so a hook that did not run cannot be mistaken for a saved
    // point.
    g_saved_pt1_x = -1;
    ds_set_save_usr_cfg_hook(record_save);
    ASSERT_EQ(request("{\"method\":\"set\",\"image\":{\"switch\":{\"flip_type\":\"left_and_right\"}}}"), 0);
    settle();
    ds_set_save_usr_cfg_hook(nullptr);
    // The mirrored points are saved, not only the new mirror type.
    EXPECT_EQ(g_saved_pt1_x, 9000);
    IntrusionRegion r{};
    ASSERT_NE(ds_read(INTRUSION_REGION_PATH "_1", &r, sizeof r), 0);
    // Coordinates run from 0 to 10000 and a mirrored value is 10000 minus the old one: x 1000
    // becomes 9000, while 5000 lies on the middle line and maps to itself. Left and right leaves y
    // alone, so pt1_y is still 1000.
    EXPECT_EQ(r.pt1_x, 9000);
    EXPECT_EQ(r.pt1_y, 1000);
    EXPECT_EQ(r.pt3_x, 5000);
    EXPECT_EQ(states(0x80cc), (V{{2, 0}}));
    clear();
    // 1 -> 3: x back first, then both mirrored.
    ASSERT_EQ(request("{\"method\":\"set\",\"image\":{\"switch\":{\"flip_type\":\"center\"}}}"), 0);
    settle();
    ASSERT_NE(ds_read(INTRUSION_REGION_PATH "_1", &r, sizeof r), 0);
    // The stored points are already mirrored in x, so that has to be undone before the new type is
    // applied: pt1_x goes 9000, 1000, 9000 and pt1_y goes 1000, 9000. Applying type 3 straight to
    // the stored points would give pt1_x 1000.
    EXPECT_EQ(r.pt1_x, 9000);
    EXPECT_EQ(r.pt1_y, 9000);
    EXPECT_EQ(r.pt2_x, 5000);
    EXPECT_EQ(r.pt2_y, 9000);
    EXPECT_EQ(states(0x80cc), (V{{2, 0}}));
}

// Runs two alarms side by side to show that they keep separate codes, 4 and 11, and separate push
// messages. No region is added for either of them.
TEST_F(AlarmTest, LineCrossingAndParking)
{
    ASSERT_EQ(request(std::string("{\"method\":\"set\",\"linecrossing_detection\":{\"detection\":{\"enabled\":\"on\"},") +
                      k_all_on + "}}"),
              0);
    ASSERT_EQ(request("{\"method\":\"set\",\"parking_detection\":{\"detection\":{\"enabled\":\"on\"},"
                      "\"notify_list\":{\"sound_alarm_enabled\":\"on\"}}}"),
              0);
    settle();
    clear();
    auto cd = detector_event(4, 0, 0);
    ASSERT_EQ(cd_alarm_occur_callback(MSG_CD_EVENT, cd.data(), static_cast<uint32_t>(cd.size())), 0);
    // Parking reads only the length.
    std::vector<uint8_t> pk(1744, 0);
    ASSERT_EQ(pkd_alarm_occur_callback(MSG_PKD_EVENT, pk.data(), 1744), 0);
    EXPECT_EQ(pkd_alarm_occur_callback(MSG_PKD_EVENT, pk.data(), 1743), -1);
    settle();
    // Entries are in order of arrival, so line crossing, whose event was given first, must also
    // come first here.
    EXPECT_EQ(states(0x7009), (V{{4, 1}, {11, 1}}));
    EXPECT_EQ(states(0x7007), (V{{4, 1}, {11, 1}}));
    ASSERT_EQ(count(0x5003), 1);
    ASSERT_EQ(count(0x6003), 1);   // parking pushes on its own message
    for (const Seen &s : seen) {
        if (s.id == 0x5003) {
            EXPECT_NE(s.text().find("\"msgSubType\":4,"), std::string::npos);
        }
        if (s.id == 0x6003) {
            EXPECT_NE(s.text().find("\"msgSubType\":11,"), std::string::npos);
        }
    }
    // The clip service moves the line-crossing push to 0x5004, not parking's.
    uint8_t lvl = 1;
    // The first argument selects the alarm: 1 is accepted, while 2 is refused with the same
    // payload. A null payload of length 0 is refused as well.
    EXPECT_EQ(alarm_event_family_handle(1, 0x5018, &lvl, 1), 0);
    EXPECT_EQ(alarm_event_family_handle(1, 0x5018, nullptr, 0), -1);
    EXPECT_EQ(alarm_event_family_handle(2, 0x5018, &lvl, 1), -1);
    // Only 2 s pass, so neither push would be due under a 60 s rest. Line crossing still pushes,
    // on its new message 0x5004, while parking stays silent.
    g_test_now += 2;
    clear();
    ASSERT_EQ(cd_alarm_occur_callback(MSG_CD_EVENT, cd.data(), static_cast<uint32_t>(cd.size())), 0);
    ASSERT_EQ(pkd_alarm_occur_callback(MSG_PKD_EVENT, pk.data(), 1744), 0);
    settle();
    EXPECT_EQ(count(0x5004), 1);
    EXPECT_EQ(count(0x5003), 0);
    EXPECT_EQ(count(0x6003), 0);   // still within its 60 s
}

TEST_F(IntrusionAlarm, MotorMovementEndsTheAlarm)
{
    arm();
    ASSERT_EQ(event(), 0);
    settle();
    clear();
    // The payload is 8 bytes, with the first byte 1 for moving and all zero for standing still; 7
    // bytes are refused at the end of the test.
    uint8_t moving[8] = {1, 0, 0, 0, 0, 0, 0, 0}, still[8] = {};
    ASSERT_EQ(alarm_event_family_handle(0, 0x7004, moving, 8), 0);
    settle();
    EXPECT_EQ(states(0x7009), pairs(5, {0}));
    clear();
    // While the motor moves an event only ends the alarm again.
    g_test_now += 1;
    ASSERT_EQ(event(), 0);
    settle();
    EXPECT_EQ(states(0x7009), pairs(5, {0}));
    EXPECT_EQ(count(0x5003), 0);
    clear();
    // Once it stands, the next event starts a new alarm.
    ASSERT_EQ(alarm_event_family_handle(0, 0x7004, still, 8), 0);
    g_test_now += 1;
    ASSERT_EQ(event(), 0);
    settle();
    // This event comes only 2 s after the first one, well inside the 30 s rest. State 1 therefore
    // shows that ending the alarm also clears the rest, so a new alarm does not have to wait.
    EXPECT_EQ(states(0x7009), pairs(5, {1}));
    EXPECT_EQ(alarm_event_family_handle(0, 0x7004, still, 7), -1);
}

// The ONVIF state (0x7009) of both event alarms fed by the live detectors:
// 1 at the first event, 3 when an event comes 30 s or more after the last
// send, 0 five seconds after the last event; a region with a target type
// gives 4 on every event and still ends with 0.
TEST_F(AlarmTest, OnvifStatesOfIntrusionAndLineCrossing)
{
    // Left open without its closing brace, like the trimmed region below, so that the loop can
    // append a target type before closing it.
    const std::string line = "{\"id\":\"1\",\"pt1_x\":\"5000\",\"pt1_y\":\"0\",\"pt2_x\":\"5000\",\"pt2_y\":\"10000\","
                             "\"sensitivity\":\"50\",\"direction\":\"both\"";
    struct Case {
        const char *module;
        std::string entry;   // without its closing brace
        uint32_t blocks, code;
        int (*occur)(uint32_t, const void *, uint32_t);
    } cases[] = {
        {"intrusion_detection", region(1).substr(0, region(1).size() - 1), 8, 5, id_alarm_occur_callback},
        {"linecrossing_detection", line, 4, 4, cd_alarm_occur_callback},
    };
    for (const Case &c : cases) {
        for (const char *target : {"", ",\"people_enabled\":\"on\""}) {
            SCOPED_TRACE(std::string(c.module) + target);
            ASSERT_EQ(request(std::string("{\"method\":\"set\",\"") + c.module +
                              "\":{\"detection\":{\"enabled\":\"on\"}}}"),
                      0);
            ASSERT_EQ(request(std::string("{\"method\":\"do\",\"") + c.module + "\":{\"add_regions\":{\"region_info\":[" +
                              c.entry + target + "}]}}}"),
                      0);
            settle();
            clear();
            const auto e = detector_event(c.blocks, 0, 1);
            // For a plain region, 0 s sends 1, 10 s and 29 s are within the rest, 30 s is exactly
            // enough and sends 3, and 45 s is only 15 s after that send. With a target type the
            // five events give five sends.
            for (uint32_t s : {0u, 10u, 29u, 30u, 45u}) {
                g_test_now = 5000 + s;
                ASSERT_EQ(c.occur(c.blocks == 8 ? MSG_ID_EVENT : MSG_CD_EVENT, e.data(),
                                  static_cast<uint32_t>(e.size())),
                          0);
                // A short run between events lets messages through while staying far from the 5 s
                // that would end the alarm midway.
                run_for(5);
            }
            settle();
            if (*target)
                EXPECT_EQ(states(0x7009), pairs(c.code, {4, 4, 4, 4, 4}));
            else
                EXPECT_EQ(states(0x7009), pairs(c.code, {1, 3}));
            clear();
            // The window is a little over 5 s, and the single message it waits for must be the end
            // with state 0, with or without a target type.
            ASSERT_TRUE(run_until([] { return count(0x7009) == 1; }, 5600));
            EXPECT_EQ(states(0x7009), pairs(c.code, {0}));
            g_test_now += 100;   // the next round starts afresh
        }
    }
}
