// The sound alarm: plan windows and checks, the play steps on the speaker,
// cloud rings and their pre-emption, switch sync, the detector switch list,
// the user's sounds, and the alarm clock.
#include <cstring>
#include <filesystem>
#include <fstream>

#include "alarm_fixture.h"
#include "analytics/alarm/alarm_clock.h"
#include "analytics/alarm/alarm_models.h"
#include "analytics/alarm/msg_alarm.h"
#include "analytics/alarm/msg_alarm_models.h"
#include "analytics/alarm/usr_def_audio.h"
#include "media/speaker/speaker.h"
#include "platform/bytes.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

namespace {

namespace fs = std::filesystem;

// Only the weekday and the clock fields are filled in; the rest of the struct stays zero. Weekdays
// count from 0 for Sunday, as struct tm does.
struct tm at(int wday, int hour, int min, int sec = 0)
{
    struct tm t{};
    t.tm_wday = wday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return t;
}

// A plan reads "start-end,mask", where bit n of the mask stands for weekday n: 2 is bit 1, so
// Monday passes and Tuesday does not. The end minute still belongs to the window, so 06:00 is
// allowed and 06:01 is not. Equal start and end do not make an empty window: "0000-0000" allows
// Thursday 13:00. Text that is not a plan allows nothing.
TEST(SoundPlan, Windows)
{
    const struct {
        const char *plan;
        int wday, hour, min, allowed;
    } cases[] = {
        {"2200-0600,127", 2, 23, 30, 1}, {"2200-0600,127", 2, 5, 59, 1},  {"2200-0600,127", 2, 12, 0, 0},
        {"2200-0600,127", 2, 6, 0, 1},   {"2200-0600,127", 2, 6, 1, 0},   {"0800-1800,127", 3, 18, 0, 1},
        {"0800-1800,127", 3, 7, 59, 0},  {"0800-1800,2", 1, 12, 0, 1},    {"0800-1800,2", 2, 12, 0, 0},
        // Sunday only, across midnight: Sunday late and Monday early
        // (yesterday's bit), not Sunday early.
        {"2200-0600,1", 0, 23, 0, 1},    {"2200-0600,1", 1, 1, 0, 1},     {"2200-0600,1", 0, 1, 0, 0},
        // Saturday's bit carries into Sunday morning.
        {"2200-0600,64", 0, 2, 0, 1},    {"2200-0600,64", 6, 2, 0, 0},    {"0000-0000,127", 4, 13, 0, 1},
        {"bad", 2, 12, 0, 0},
    };
    for (const auto &c : cases) {
        struct tm t = at(c.wday, c.hour, c.min);
        EXPECT_EQ(msg_alarm_plan_allows(c.plan, &t), c.allowed) << c.plan << " day " << c.wday << " " << c.hour
                                                                << ":" << c.min;
    }
    // The zeroed window has its enabled flag at 0, which is what makes the check pass, whatever
    // the times and day bits say.
    MsgAlarmPlanWindow off{};
    struct tm t = at(0, 3, 0);
    EXPECT_EQ(msg_alarm_window_allows(&off, &t), 1) << "a disabled plan allows";
}

// The limits lie at hour 23, minute 59 and mask 127. A mask of 0 passes although it names no day.
// "-100" is as wide as a four-digit time but is refused for its sign.
TEST(SoundPlan, TextCheck)
{
    const struct {
        const char *text;
        int rc;
    } cases[] = {
        {"2200-0600,127", 0},     {"0000-2359,0", 0},        {"2400-0600,127", -60305}, {"2260-0600,127", -60305},
        {"2200-0600,128", -60305}, {"2200-0600,-1", -60305}, {"2200-06", -60305},       {"", -60305},
        {"-100-0600,1", -60305},
    };
    for (const auto &c : cases)
        EXPECT_EQ(msg_alarm_plan_text_check(c.text), c.rc) << c.text;
}

// The text is "HHMM,mask" with the weekday bits of the plans: 62 is bits 1 to 5, Monday to Friday,
// and 0 means the next time the clock shows that minute. A ring is strictly in the future, so
// asking at exactly 07:30:00 gives a full day, or a full week when one weekday is set. Text of the
// wrong shape gives -1.
TEST(AlarmClock, NextRing)
{
    // 2026-12-25 is a Friday (wday 5).
    const struct {
        const char *time;
        struct tm now;
        // Friday 08:00 to Monday 07:30 with mask 62 is three days less half an hour: 259200 - 1800
        // = 257400 seconds, as Saturday and Sunday have no bit.
        long seconds;
    } cases[] = {
        {"0730,0", at(5, 7, 29, 45), 15},
        {"0730,0", at(5, 7, 31, 0), 86400 - 60},
        {"0730,0", at(5, 7, 30, 0), 86400},
        {"0730,62", at(5, 8, 0, 0), 2 * 86400 + 86400 - 1800},   // Friday 08:00 -> Monday 07:30
        {"0730,62", at(1, 7, 0, 0), 1800},
        {"0730,1", at(0, 7, 30, 0), 7 * 86400},                   // the same day a week later
        {"0730,127", at(3, 23, 0, 0), 8 * 3600 + 1800},
        {"730,0", at(1, 7, 0, 0), -1},
        {"07300", at(1, 7, 0, 0), -1},
        {"", at(1, 7, 0, 0), -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(alarm_clock_next_seconds(c.time, &c.now), c.seconds) << c.time;
}

// Each refused row breaks a single field, so the return code tells which one: -67701 the enabled
// flag, -67702 the time, -67703 the library id. Which check runs first is therefore not fixed by
// this table.
TEST(AlarmClock, PlanCheck)
{
    const struct {
        uint32_t enabled;
        // The library id is "group,id", and the group decides which ids are valid: 8192 passes in
        // group 3 but not in group 2, and group 4 takes an 11-character text but refuses "short".
        // Trailing characters, as in "12544x", are refused too.
        const char *time, *lib, *comment, *name;
        int rc;
    } cases[] = {
        {1, "0730,0", "1,12544", "", "", 0},
        {0, "0730,62", "2,4096", "wake", "ring", 0},
        {1, "0730,0", "3,8192", "", "", 0},
        {1, "0730,0", "4,abcdefghijk", "", "", 0},
        {2, "0730,0", "1,12544", "", "", -67701},
        {1, "0730,0", "2,8192", "", "", -67703},
        {1, "0730,0", "5,123", "", "", -67703},
        {1, "0730,0", "4,short", "", "", -67703},
        {1, "0730,0", "1,", "", "", -67703},
        {1, "0730,0", "1,12544x", "", "", -67703},
        {1, "0730,0", "nothing", "", "", -67703},
        {1, "2460,1", "1,12544", "", "", -67702},
        {1, "2400,1", "1,12544", "", "", -67702},
        {1, "0730", "1,12544", "", "", -67702},
        {1, "073,01", "1,12544", "", "", -67702},
        {1, "0730,-1", "1,12544", "", "", -67702},
        {1, "", "1,12544", "", "", -67702},
    };
    for (const auto &c : cases) {
        // A fresh zeroed plan for each row keeps bytes of a longer text in an earlier row from
        // staying behind.
        AudioAlarmClockPlan p{};
        p.enabled = c.enabled;
        std::snprintf(p.time, sizeof p.time, "%s", c.time);
        std::snprintf(p.audio_lib_id, sizeof p.audio_lib_id, "%s", c.lib);
        std::snprintf(p.comment, sizeof p.comment, "%s", c.comment);
        std::snprintf(p.audio_name, sizeof p.audio_name, "%s", c.name);
        EXPECT_EQ(audio_alarm_clock_plan_check(&p), c.rc) << c.time << " " << c.lib;
    }
}

// The packers write fixed-length messages, so the buffers have exactly the length constants as
// their size.
TEST(AlarmClock, Payloads)
{
    AlarmClockPlay p{};
    std::strcpy(p.id, "12544");
    p.repeat = 1;
    p.volume = 100;
    // 0x301 has two different non-zero bytes, which lets the checks below tell the byte order: the
    // low byte 0x01 comes first, at offset 72.
    p.priority = 0x301;
    uint8_t b[ALARM_CLOCK_PLAY_LEN];
    ASSERT_EQ(alarm_clock_play_pack(&p, b, sizeof b), 0);
    EXPECT_EQ(b[72], 1) << "byte 72 is 1, byte 73 is 3";
    EXPECT_EQ(b[73], 3);
    AudioLibUpdate u{};
    u.slot = 2;
    // The terminator on the next line replaces the last of the 65 bytes, leaving an id of 64
    // characters; packing must accept that length.
    std::memset(u.id, 'z', 65);
    u.id[64] = '\0';
    uint8_t ub[AUDIO_LIB_UPDATE_LEN];
    EXPECT_EQ(audio_lib_update_pack(&u, ub, sizeof ub), 0);
}

// Runs the alarm module on top of the base fixture. Requests change the stored settings, sound()
// raises events, and plays() reads back what the module asked of the speaker, so no sound hardware
// takes part.
class SoundAlarm : public AlarmTest {
protected:
    void SetUp() override
    {
        AlarmTest::SetUp();
        ASSERT_EQ(msg_alarm_test_start(), 0);
        // Drops what starting the module sent, so that the tests count from zero.
        clear();
    }
    void TearDown() override
    {
        // The module is stopped before the base fixture is torn down, the reverse of the set-up
        // order.
        msg_alarm_test_stop();
        AlarmTest::TearDown();
    }
    // The body must be a complete JSON object; the two braces added after it close "msg_alarm" and
    // the request. A failed assertion leaves this helper only, and the calling test goes on.
    void set_info(const std::string &body)
    {
        ASSERT_EQ(request(R"({"method":"set","msg_alarm":{"chn1_msg_alarm_info":)" + body + "}}"), 0) << body;
        // The messages raised by the request are handled first, and then the module loads its
        // settings again.
        settle();
        msg_alarm_test_load();
    }
    // Clears the module names of the module spec: not spec-driven.
    static void plain_form()
    {
        std::vector<uint8_t> spec(4156);
        ASSERT_EQ(ds_read(MODULE_SPEC_PATH, spec.data(), 4156), 4156);
        // Blanks bytes 793 to 824 and writes the whole record back, so the other fields of the
        // module spec keep their values. The load afterwards is needed for the running module to
        // take the new form.
        std::memset(spec.data() + 793, 0, 32);
        ASSERT_EQ(ds_write(MODULE_SPEC_PATH, spec.data(), 4156), 4156);
        msg_alarm_test_load();
    }
    // Changes the stored capability without loading the module again, so call it before set_info,
    // which does load.
    static void per_event_sounds()
    {
        AlarmAudioTypeCapability cap{};
        ASSERT_EQ(ds_read(ALARM_AUDIO_CAPABILITY_PATH, &cap, sizeof cap), static_cast<int>(sizeof cap));
        std::strcpy(cap.event_separate_audio_alarm_support, "1");
        ASSERT_EQ(ds_write(ALARM_AUDIO_CAPABILITY_PATH, &cap, sizeof cap), static_cast<int>(sizeof cap));
    }
    static void send(uint32_t id, std::vector<uint8_t> b) { msg_send(id, b.data(), static_cast<uint32_t>(b.size())); }
    // Calls the handler directly instead of going through the message queue. The payload is two
    // little-endian words, the event code and then the state. Tests still call settle() before
    // looking at what the handler sent.
    static void sound(uint32_t code, uint32_t state)
    {
        uint8_t b[8];
        put_le32(b, code);
        put_le32(b + 4, state);
        msg_alarm_sound_alarm_handle(MSG_ALARM_SOUND, b, 8);
    }
    // The speaker requests seen: {kind, priority, path}.
    struct Play {
        uint32_t kind, priority;
        std::string path;
        uint16_t volume;
        uint8_t interrupt, flag;
    };
    // Keeps the order in which the requests were sent. A message that does not decode is left out,
    // so the result can be shorter than count(MSG_AUDIO_PLAY).
    static std::vector<Play> plays()
    {
        std::vector<Play> out;
        for (const Seen &s : seen) {
            if (s.id != MSG_AUDIO_PLAY)
                continue;
            SpeakerPlayRequest r{};
            if (speaker_play_request_decode(s.data.data(), s.data.size(), &r) == 0)
                out.push_back({r.kind, r.priority, r.path, r.volume, r.interrupt, r.flag});
        }
        return out;
    }
    // The tests use kind 1 for playing a file and kind 7 for a stop.
    static int count_kind(uint32_t kind)
    {
        int n = 0;
        for (const Play &p : plays())
            n += p.kind == kind;
        return n;
    }
};

// With a duration of 2 the file is requested twice at 0 s, once at 1 s and once at 2 s, four in
// all, and then comes one stop.
TEST_F(SoundAlarm, PlaysForTheDurationAndStops)
{
    set_info(R"({"sound_alarm_enabled":"on","alarm_duration":"2","alarm_type":"0","alarm_volume":"high"})");
    sound(2, 1);
    settle();
    auto p = plays();
    ASSERT_EQ(p.size(), 2u) << "the first step runs twice at once";
    EXPECT_EQ(p[0].kind, 1u);
    EXPECT_EQ(p[0].priority, 513u);
    EXPECT_EQ(p[0].path, "/lib/audio/motion_deteck_alarm.g711");
    EXPECT_EQ(p[0].volume, 100) << "the high volume level";
    EXPECT_EQ(p[0].flag, 0);
    // One notice goes out for the alarm, although the speaker already got two requests.
    ASSERT_EQ(states(0x5027).size(), 1u);
    for (const Seen &s : seen) {
        if (s.id == 0x5027) {
            EXPECT_EQ((std::vector<uint32_t>{s.word(0), s.word(1), s.word(2), s.word(3)}),
                      (std::vector<uint32_t>{20, 1, 1, 0}));
        }
    }
    // Passes the steps at 1, 2 and 3 seconds with 300 ms to spare, so a slightly late timer does
    // not change the counts.
    run_for(3300);
    EXPECT_EQ(count_kind(1), 4) << "then at 1 s and 2 s";
    EXPECT_EQ(count_kind(7), 1) << "and a stop once the duration ran out";
    EXPECT_EQ(plays().back().kind, 7u);
}

// The count of 3 ends the sound here, not the duration of 10. The doubled request at 0 s counts as
// one time: 2 + 1 + 1 gives four requests for three times.
TEST_F(SoundAlarm, TimesOfThePerEventSound)
{
    per_event_sounds();
    ASSERT_EQ(request(R"({"method":"set","motion_detection":{"sound_alarm_info":{"sound_alarm_type":"3","sound_alarm_times":"3"}}})"),
              0);
    set_info(R"({"sound_alarm_enabled":"on","alarm_duration":"10"})");
    sound(2, 1);
    settle();
    ASSERT_EQ(count_kind(1), 2);
    EXPECT_EQ(plays()[0].path, "/lib/audio/personalized_audio_alarm/danger_zone.g711");
    run_for(3400);
    EXPECT_EQ(count_kind(1), 4) << "twice at 0 s, at 1 s and at 2 s, then no more";
}

TEST_F(SoundAlarm, NothingWithoutSwitchOrForTargetStates)
{
    sound(2, 1);   // sound switch off by default
    settle();
    EXPECT_EQ(count_kind(1), 0);
    set_info(R"({"sound_alarm_enabled":"on","alarm_duration":"10"})");
    // The switch is on by now, so the silence comes from the states 4 and 5 and not from the
    // settings.
    sound(2, 4);
    sound(2, 5);
    settle();
    // Counts raw speaker messages, so a stop or a request that does not decode would fail the test
    // too.
    EXPECT_EQ(count(MSG_AUDIO_PLAY), 0);
    EXPECT_EQ(count(0x5027), 0);
    // One byte short of the two words that both handlers read. The sync message below needs two
    // bytes and gets one.
    uint8_t seven[7] = {};
    EXPECT_EQ(msg_alarm_sound_alarm_handle(MSG_ALARM_SOUND, seven, 7), -1);
    EXPECT_EQ(msg_alarm_iot_ring_handle(MSG_IOT_RING, seven, 7), -1);
    EXPECT_EQ(msg_alarm_sync_notify_flags(MSG_ALARM_SOUND_INFO, seven, 1), -1);
}

// The plain form obeys the plan, and a sound raised outside it is kept rather than dropped.
TEST_F(SoundAlarm, PlainFormFollowsThePlan)
{
    plain_form();
    set_info(R"({"enabled":"on","alarm_mode":["sound"],"alarm_duration":"10"})");
    time_t now = orva_time(nullptr);
    struct tm t;
    orva_localtime_r(&now, &t);
    // A window that closed an hour ago (and opens in two hours).
    char plan[32];
    // At 14:xx this gives "1600-1300,127", which runs across midnight and is closed from 13:01 to
    // 15:59. The test therefore stays outside the window even if the hour changes while it runs,
    // and the modulo keeps that true late in the evening. With all seven day bits set the weekday
    // does not matter.
    std::snprintf(plan, sizeof plan, "%02d00-%02d00,127", (t.tm_hour + 2) % 24, (t.tm_hour + 23) % 24);
    ASSERT_EQ(request(std::string(R"({"method":"set","msg_alarm_plan":{"chn1_msg_alarm_plan":{"enabled":"on","alarm_plan_1":")") +
                      plan + "\"}}}"),
              0);
    settle();
    MsgAlarmTestState st{};
    msg_alarm_test_state(&st);
    EXPECT_EQ(st.spec_driven, 0);
    sound(2, 1);
    settle();
    EXPECT_EQ(count_kind(1), 0) << "outside the plan the sound waits";
    EXPECT_EQ(count(0x5027), 0);
    ASSERT_EQ(request(R"({"method":"set","msg_alarm_plan":{"chn1_msg_alarm_plan":{"enabled":"off"}}})"), 0);
    // No new event is raised after the plan is switched off, so what plays now is the sound that
    // was waiting.
    run_for(1300);
    EXPECT_GE(count_kind(1), 1) << "and plays once the plan allows";
    // A bad plan text, duration or alarm type gives -60305, while an unknown light type or mode
    // name gives -40209. Type 21 is a user sound and is accepted although this test created no
    // such file.
    EXPECT_EQ(request(R"({"method":"set","msg_alarm_plan":{"chn1_msg_alarm_plan":{"alarm_plan_1":"2500-0600,127"}}})"),
              -60305);
    EXPECT_EQ(request(R"({"method":"set","msg_alarm":{"chn1_msg_alarm_info":{"alarm_duration":"6001"}}})"), -60305);
    EXPECT_EQ(request(R"({"method":"set","msg_alarm":{"chn1_msg_alarm_info":{"alarm_type":"5"}}})"), -60305);
    EXPECT_EQ(request(R"({"method":"set","msg_alarm":{"chn1_msg_alarm_info":{"alarm_type":"21"}}})"), 0);
    EXPECT_EQ(request(R"({"method":"set","msg_alarm":{"chn1_msg_alarm_info":{"light_type":"2"}}})"), -40209);
    EXPECT_EQ(request(R"({"method":"set","msg_alarm":{"chn1_msg_alarm_info":{"alarm_mode":["blink"]}}})"), -40209);
}

// The fixture starts in the spec-driven form, since plain_form() is not called. Type 19 is the
// last one accepted here; the user sounds begin at 20.
TEST_F(SoundAlarm, SpecFormChecks)
{
    EXPECT_EQ(request(R"({"method":"set","msg_alarm":{"chn1_msg_alarm_info":{"alarm_type":"19"}}})"), 0);
    EXPECT_EQ(request(R"({"method":"set","msg_alarm":{"chn1_msg_alarm_info":{"alarm_type":"20"}}})"), -60305);
    EXPECT_EQ(request(R"({"method":"set","msg_alarm_plan":{"chn1_msg_alarm_plan":{"alarm_plan_1":"2500-0600,127"}}})"),
              0)
        << "the plan text is not used in the sound form";
}

// The speaker goes to whoever came last: a ring stops the camera sound, and a later camera sound
// stops the ring. In both directions the stop has to be sent before the new file.
TEST_F(SoundAlarm, CloudRingPreemption)
{
    fs::create_directories(root_ + "/lib/audio");
    std::ofstream(root_ + "/lib/audio/motion_deteck_cue.g711") << "cue";
    std::ofstream(root_ + "/lib/audio/motion_deteck_alarm.g711") << "alarm";
    set_info(R"({"sound_alarm_enabled":"on","alarm_duration":"10"})");
    sound(2, 1);
    settle();
    ASSERT_EQ(count_kind(1), 2);
    clear();
    // The payload is two little-endian words, here 0 and 1.
    send(MSG_IOT_RING, {0, 0, 0, 0, 1, 0, 0, 0});
    run_for(2400);
    auto p = plays();
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(p[0].kind, 7u) << "the camera sound is stopped first";
    EXPECT_EQ(count_kind(1), 1) << "the ring's file plays once";
    EXPECT_EQ(p[1].path, "/lib/audio/motion_deteck_cue.g711");
    MsgAlarmTestState st{};
    msg_alarm_test_state(&st);
    // The state is 2 while the ring holds the speaker and goes back to 1 once a camera sound has
    // taken over.
    EXPECT_EQ(st.ring_state, 2);
    EXPECT_EQ(st.pending_lowest, 0) << "the camera's pending sounds are dropped";
    clear();
    send(MSG_IOT_RING, {3, 0, 0, 0, 0, 0, 0, 0});
    run_for(1300);
    // Forgets the second ring's own requests, so that p[0] and p[1] below come from the camera
    // sound alone.
    clear();
    sound(5, 1);
    settle();
    p = plays();
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(p[0].kind, 7u) << "a camera sound stops the ring first";
    EXPECT_EQ(p[1].kind, 1u);
    msg_alarm_test_state(&st);
    EXPECT_EQ(st.ring_state, 1);
    EXPECT_EQ(st.ring_left, 0u);
    msg_alarm_timer_del_handle(MSG_SYSTEM_ALARM_TIMER_DEL, nullptr, 0);
    msg_alarm_test_state(&st);
    EXPECT_EQ(st.seconds_left, 0);
    // Deleting the timer sets the ring counter to all ones, unlike the 0 left when a camera sound
    // displaced the ring.
    EXPECT_EQ(st.ring_left, 0xFFFFFFFFu);
}

TEST_F(SoundAlarm, SwitchSyncIn)
{
    // The first byte is the sound switch and the second the light switch; in the spec-driven form
    // they are stored separately.
    send(MSG_ALARM_SOUND_INFO, {1, 0});
    settle();
    MsgAlarmInfo s{};
    ASSERT_EQ(ds_read(MSG_ALARM_INFO_PATH, &s, sizeof s), 40);
    EXPECT_EQ(s.sound_alarm_enabled, 1u);
    EXPECT_EQ(s.light_alarm_enabled, 0u);
    plain_form();
    // Switched off first, so that the 1 read at the end must come from the message. The plain form
    // has one common switch, and the light byte alone turns it on.
    ASSERT_EQ(request(R"({"method":"set","msg_alarm":{"chn1_msg_alarm_info":{"enabled":"off"}}})"), 0);
    settle();
    msg_alarm_test_load();
    send(MSG_ALARM_SOUND_INFO, {0, 1});
    settle();
    ASSERT_EQ(ds_read(MSG_ALARM_INFO_PATH, &s, sizeof s), 40);
    EXPECT_EQ(s.enabled, 1u);
}

// The second request names the sound switch only, so the light switch keeps its value and the
// notice carries {0, 1}: sound off, light on.
TEST_F(SoundAlarm, SwitchOffTellsTheDetectors)
{
    set_info(R"({"sound_alarm_enabled":"on","light_alarm_enabled":"on"})");
    clear();
    set_info(R"({"sound_alarm_enabled":"off"})");
    ASSERT_EQ(count(MSG_NOTIFY_LIST_CHANGED), 1);
    for (const Seen &s : seen) {
        if (s.id == MSG_NOTIFY_LIST_CHANGED) {
            EXPECT_EQ(s.data, (std::vector<uint8_t>{0, 1}));
        }
    }
}

TEST_F(SoundAlarm, DetectorSwitchList)
{
    std::string a = answer(R"({"method":"get","msg_alarm":{"table":["msg_alarm_type"]}})");
    for (const char *m : {"motion_detection", "intrusion_detection", "linecrossing_detection", "parking_detection"})
        EXPECT_NE(a.find(std::string("\"name\":\"") + m + "\""), std::string::npos) << m << " in " << a;
    ParkingNotifyList before{};
    ASSERT_EQ(ds_read(PARKING_NOTIFY_PATH, &before, sizeof before), 32);
    // The entry with an unknown name and the bare number are skipped; they neither fail the
    // request nor keep the valid entry from being stored. One "enabled" sets both the sound and
    // the light switch of the detector.
    ASSERT_EQ(request(R"({"method":"do","msg_alarm":{"msg_alarm_type":[{"name":"parking_detection","enabled":"on"},{"name":"x"},7]}})"),
              0);
    settle();
    ParkingNotifyList after{};
    ASSERT_EQ(ds_read(PARKING_NOTIFY_PATH, &after, sizeof after), 32);
    EXPECT_EQ(after.sound_alarm_enabled, 1u);
    EXPECT_EQ(after.light_alarm_enabled, 1u);
    EXPECT_EQ(after.record_enabled, before.record_enabled) << "bytes 0 and 4 are not the switches";
    EXPECT_EQ(after.reserved, before.reserved);
    a = answer(R"({"method":"get","msg_alarm":{"table":["msg_alarm_type"]}})");
    EXPECT_NE(a.find(R"({"name":"parking_detection","enabled":"on"})"), std::string::npos) << a;
    // An object in place of the array is refused as a whole, unlike a bad entry inside an array.
    EXPECT_EQ(request(R"({"method":"do","msg_alarm":{"msg_alarm_type":{"name":"x"}}})"), -40209);
    EXPECT_EQ(request(R"({"method":"do","msg_alarm":{"msg_alarm_type":[]}})", 1), -40107) << "guests may not";
}

// Five sounds from id 20 on take the ids 20 to 24.
TEST_F(SoundAlarm, Capability)
{
    std::string a = answer(R"({"method":"get","msg_alarm":{"name":["capability"]}})");
    EXPECT_NE(a.find(R"("usr_def_start_file_id":"20")"), std::string::npos) << a;
    EXPECT_NE(a.find(R"("usr_def_audio_alarm_max_num":"5")"), std::string::npos) << a;
}

class UserSounds : public SoundAlarm {
protected:
    void SetUp() override
    {
        SoundAlarm::SetUp();
        dir_ = root_ + "/tmp/usr_def_audio";
        fs::create_directories(dir_);
    }
    // File n belongs to sound id 19 + n. G.711 takes 8000 bytes per second, so 8000 bytes are
    // listed as a duration of 1000 ms and 16000 as 2000.
    void file(int n, size_t bytes)
    {
        std::ofstream(dir_ + "/" + std::to_string(n) + ".g711") << std::string(bytes, '\x55');
    }
    void index(const std::string &text) { std::ofstream(dir_ + "/id_audio_name") << text; }
    // A missing index reads as an empty text, in which no entry is found. A check that an entry is
    // gone therefore needs one beside it that another entry is still there.
    std::string index_text()
    {
        std::ifstream in(dir_ + "/id_audio_name");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir_;
};

TEST_F(UserSounds, ListRenameDelete)
{
    file(1, 8000);
    file(3, 16000);
    file(2, 800);
    index(R"({"1":{"name":"bell","index":"1"},"2":{"name":"dog","index":"2"},"3":{"name":"door","index":"3"}})");
    std::string a = answer(R"({"method":"get","msg_alarm":{"table":["usr_def_audio"]}})");
    EXPECT_NE(a.find(R"("id":20,"name":"bell","index":"1","duration":"1000")"), std::string::npos) << a;
    EXPECT_NE(a.find(R"("id":22,"name":"door","index":"3","duration":"2000")"), std::string::npos) << a;

    // Id 22 is file 3. The name arrives percent-encoded and is stored decoded, while the index "0"
    // sent along does not replace the stored "3".
    ASSERT_EQ(request(R"({"method":"do","msg_alarm":{"modify_audio":[{"file_1":{"id":"22","name":"front%20door%21","index":"0"}}]}})"),
              0);
    settle();
    EXPECT_EQ(count(MSG_USR_AUDIO_CHANGED), 1);
    EXPECT_NE(index_text().find(R"("3":{"name":"front door!","index":"3"})"), std::string::npos) << index_text();

    ASSERT_EQ(request(R"({"method":"set","msg_alarm":{"chn1_msg_alarm_info":{"alarm_type":"20"}}})"), -60305)
        << "user sounds are for the plain form";
    plain_form();
    // Makes the sound that is about to be deleted the alarm's own, so that the deletion has to put
    // the type back to 0.
    ASSERT_EQ(request(R"({"method":"set","msg_alarm":{"chn1_msg_alarm_info":{"alarm_type":"20"}}})"), 0);
    clear();
    // Id 20 is file 1. The remaining sounds keep their keys, and with them their file names and
    // ids, but their index moves up to close the gap: 2 becomes 1 and 3 becomes 2.
    ASSERT_EQ(request(R"({"method":"do","msg_alarm":{"delete_usr_def_audio":{"id":[20]}}})"), 0);
    settle();
    EXPECT_FALSE(fs::exists(dir_ + "/1.g711"));
    EXPECT_EQ(count(MSG_USR_AUDIO_CHANGED), 1);
    const std::string idx = index_text();
    EXPECT_EQ(idx.find(R"("1":)"), std::string::npos) << idx;
    EXPECT_NE(idx.find(R"("2":{"name":"dog","index":"1"})"), std::string::npos) << idx;
    EXPECT_NE(idx.find(R"("3":{"name":"front door!","index":"2"})"), std::string::npos) << idx;
    MsgAlarmInfo s{};
    ASSERT_EQ(ds_read(MSG_ALARM_INFO_PATH, &s, sizeof s), 40);
    EXPECT_EQ(s.alarm_type, 0) << "the deleted sound no longer is the alarm's";

    EXPECT_EQ(request(R"({"method":"do","msg_alarm":{"delete_usr_def_audio":{"id":[]}}})"), -40209);
    EXPECT_EQ(request(R"({"method":"do","msg_alarm":{"modify_audio":[]}})"), -40209);
    fs::remove(dir_ + "/id_audio_name");
    EXPECT_EQ(request(R"({"method":"do","msg_alarm":{"modify_audio":[{"id":"21"}]}})"), -40209);
}

// The four accepted requests give three speaker messages, in the order they were made. Id 21 is
// file 2 and "force" becomes the interrupt flag; id 25 lies past the user range and plays a
// built-in file.
TEST_F(UserSounds, TestPlay)
{
    file(2, 800);
    EXPECT_EQ(request(R"({"method":"do","msg_alarm":{"test_usr_def_audio":{"id":"21"}}})"), -40209)
        << "force is required";
    ASSERT_EQ(request(R"({"method":"do","msg_alarm":{"test_usr_def_audio":{"id":"21","force":1}}})"), 0);
    ASSERT_EQ(request(R"({"method":"do","msg_alarm":{"test_usr_def_audio":{"id":"25","force":0}}})"), 0);
    ASSERT_EQ(request(R"({"method":"do","msg_alarm":{"test_usr_def_audio":{"id":"4","force":0}}})"), 0);
    // A stop needs neither "force" nor a valid id.
    ASSERT_EQ(request(R"({"method":"do","msg_alarm":{"test_usr_def_audio":{"action":"stop","id":"x"}}})"), 0);
    settle();
    auto p = plays();
    ASSERT_EQ(p.size(), 3u) << "a missing file plays nothing";
    EXPECT_EQ(p[0].path, "/tmp/usr_def_audio/2.g711");
    EXPECT_EQ(p[0].priority, 1280u);
    EXPECT_EQ(p[0].interrupt, 1);
    EXPECT_EQ(p[0].flag, 1);
    EXPECT_EQ(p[1].path, "/lib/audio/personalized_audio_alarm/no_parking.g711");
    EXPECT_EQ(p[1].interrupt, 0);
    EXPECT_EQ(p[2].kind, 7u);
}

TEST(UserSoundIndex, Parse)
{
    // The array and the string are valid JSON but not objects, and the last two are cut off; all
    // must give null rather than a partial result.
    const char *bad[] = {"", "[]", "\"x\"", "{", "{\"1\":"};
    for (const char *b : bad) {
        json_object *o = usr_def_audio_index_parse(b, std::strlen(b));
        EXPECT_EQ(o, nullptr) << b;
        // json-c ignores a null pointer here, so this matters only when a bad text was parsed
        // after all, and then it prevents a leak.
        json_object_put(o);
    }
    const char good[] = R"({"1":{"name":"a","index":"1"}})";
    JsoPtr o(usr_def_audio_index_parse(good, sizeof good - 1));
    EXPECT_NE(o, nullptr);
}

class ClockTest : public SoundAlarm {
protected:
    // The clock is started inside the test, once its plan is stored, but stopped here so that a
    // failed assertion cannot leave it running into the base tear-down.
    void TearDown() override
    {
        alarm_clock_test_stop();
        SoundAlarm::TearDown();
    }
};

TEST_F(ClockTest, ArmsRingsAndSwitchesOff)
{
    ASSERT_EQ(request(R"({"method":"set","audio_alarm_clock":{"plan_1":{"enabled":"on","time":"0730,0","audio_lib_id":"1,12544"}}})"),
              0);
    // Both requests are refused, so plan 2 must stay unarmed; its timer is checked for -1 further
    // down.
    EXPECT_EQ(request(R"({"method":"set","audio_alarm_clock":{"plan_2":{"time":"2460,1"}}})"), -67702);
    EXPECT_EQ(request(R"({"method":"set","audio_alarm_clock":{"plan_2":{"audio_lib_id":"5,123"}}})"), -67703);
    settle();
    clear();
    ASSERT_EQ(alarm_clock_test_start(), 0);
    settle();
    std::vector<std::pair<uint32_t, std::string>> updates;
    for (const Seen &s : seen) {
        AudioLibUpdate u{};
        if (s.id == MSG_AUDIO_LIB_UPDATE && audio_lib_update_parse(s.data.data(), s.data.size(), &u) == 0)
            updates.push_back({u.slot, u.id});
    }
    // Plans 1 to 4 use the slots 2 to 5. Plan 1 sends the id after the comma of its library id,
    // and the three plans that were not set send "12288". The comparison covers the order as well.
    const std::vector<std::pair<uint32_t, std::string>> want = {
        {2, "12544"}, {3, "12288"}, {4, "12288"}, {5, "12288"}};
    EXPECT_EQ(updates, want);
    EXPECT_NE(alarm_clock_test_timer(0), -1);
    EXPECT_EQ(alarm_clock_test_timer(1), -1);
    clear();
    // Fires plan 1 directly instead of waiting for 07:30.
    alarm_clock_test_ring(0);
    settle();
    ASSERT_EQ(count(MSG_ALARM_CLOCK_PLAY), 1);
    AlarmClockPlay play{};
    for (const Seen &s : seen) {
        if (s.id == MSG_ALARM_CLOCK_PLAY) {
            ASSERT_EQ(alarm_clock_play_parse(s.data.data(), s.data.size(), &play), 0);
        }
    }
    EXPECT_STREQ(play.id, "12544");
    EXPECT_EQ(play.repeat, 1);
    EXPECT_EQ(play.volume, 100);
    EXPECT_EQ(play.priority, 0x301u);
    AudioAlarmClockPlan p{};
    ASSERT_EQ(ds_read("/audio_alarm_clock/plan_1", &p, sizeof p), 260);
    EXPECT_EQ(p.enabled, 0u) << "a plan without weekdays switches itself off";
    // Switching itself off also clears the timer, otherwise the plan would ring again the next
    // day.
    EXPECT_EQ(alarm_clock_test_timer(0), -1);
    std::string a = answer(R"({"method":"get","audio_alarm_clock_capability":{"name":["capability"]}})");
    EXPECT_NE(a.find(R"("plan_num":"4")"), std::string::npos) << a;
    clear();
    // Plan 1 is off by now, yet four updates are expected: each plan sends its sound again whether
    // it is enabled or not.
    send(0x5005, {0, 0, 0, 0, 1, 0, 0, 0});
    settle();
    EXPECT_EQ(count(MSG_AUDIO_LIB_UPDATE), 4) << "the time set re-arms every plan";
}

} // namespace
