// The recorder without a card: the record plan (evaluation, day-strings,
// hooks, check, 0x7002), the event state machine on its handlers with the
// post-event delay and the vetoes, the index-flush rule, the card watch's
// pass on an injectable clock, the snapshot parameters and the push texts.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "analytics/alarm/alarm_msgs.h"
#include "models_fixture.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"
#include "storage/record/rec_internal.h"
#include "storage/record/record_plan.h"
#include "storage/record/recorder.h"
#include "storage/record/sd_snapshot.h"
#include "storage/record/sd_watch.h"

namespace {

RecordPlanSection sec(uint8_t type, int sm, int em)
{
    return RecordPlanSection{type, 0, (uint16_t)sm, (uint16_t)em};
}

TEST(RecordPlanDecide, SectionsAndTimers)
{
    struct Case {
        std::vector<RecordPlanSection> day;
        int minute, second;
        int type, timer, section;
    } cases[] = {
        // 08:00-17:00 continuous, at 08:00:00: 2 until 17:00 (32400 s).
        {{sec(1, 480, 1020)}, 480, 0, REC_TYPE_TIME, 32400, 0},
        // At 17:00 the section is over: 0 until midnight.
        {{sec(1, 480, 1020)}, 1020, 0, REC_TYPE_NONE, 60 * (1440 - 1020), -1},
        // Before it: 0 until it starts, seconds counted off.
        {{sec(1, 480, 1020)}, 479, 30, REC_TYPE_NONE, 30, -1},
        // Clips, the last minute of the section.
        {{sec(2, 0, 1440)}, 1439, 59, REC_TYPE_MOTION, 1, 0},
        // Overlapping sections: the first in order wins.
        {{sec(2, 0, 600), sec(1, 0, 1440)}, 100, 0, REC_TYPE_MOTION, 60 * (600 - 100 - 1) + 60, 0},
        // A type-0 section is not active; the next start counts only used ones.
        {{sec(0, 0, 1440), sec(1, 900, 1000), sec(2, 700, 800)}, 600, 0, REC_TYPE_NONE, 6000, -1},
        // An invalid type: nothing to send.
        {{sec(3, 0, 1440)}, 10, 0, -1, -1, 0},
    };
    for (const Case &c : cases) {
        RecordPlanSection day[REC_PLAN_DAY_SECTIONS] = {};
        for (size_t i = 0; i < c.day.size(); i++)
            day[i] = c.day[i];
        RecPlanDecision d = rec_plan_decide(day, c.minute, c.second);
        EXPECT_EQ(d.rec_type, c.type) << c.minute;
        EXPECT_EQ(d.section, c.section) << c.minute;
        if (c.type >= 0) {
            EXPECT_EQ(d.timer_seconds, c.timer) << c.minute;
        }
    }
}

TEST(RecordPlanDayString, ParseAndBuild)
{
    struct Case {
        const char *text;
        int ret;
        std::vector<RecordPlanSection> want;
        const char *built;
    } cases[] = {
        {"[\"0000-0800:2\",\"0800-2400:1\"]", 0, {sec(2, 0, 480), sec(1, 480, 1440)},
         "[\"0000-0800:2\",\"0800-2400:1\"]"},
        {"[\"0000-0000:0\"]", 0, {}, "[\"0000-0000:0\"]"},
        {"[]", 0, {}, "[\"0000-0000:0\"]"},
        // A type above 2 is stored as 0 with its times.
        {"[\"0100-0200:7\"]", -1, {sec(0, 60, 120)}, "[\"0100-0200:0\"]"},
        // Unreadable items are skipped, the others kept in order.
        {"[\"08x0-1200:1\",\"1200-1300:2\"]", -1, {sec(2, 720, 780)}, "[\"1200-1300:2\"]"},
        {"[\"1200-1300:\"]", -1, {}, "[\"0000-0000:0\"]"},
        {"[\"1", -1, {}, "[\"0000-0000:0\"]"},
    };
    for (const Case &c : cases) {
        RecordPlanSection day[REC_PLAN_DAY_SECTIONS];
        EXPECT_EQ(parse_day_plan_str(c.text, day), c.ret) << c.text;
        for (size_t i = 0; i < REC_PLAN_DAY_SECTIONS; i++) {
            RecordPlanSection w = i < c.want.size() ? c.want[i] : RecordPlanSection{};
            EXPECT_EQ(day[i].type, w.type) << c.text << " " << i;
            EXPECT_EQ(day[i].start_minute, w.start_minute) << c.text << " " << i;
            EXPECT_EQ(day[i].end_minute, w.end_minute) << c.text << " " << i;
        }
        char buf[REC_PLAN_DAY_TEXT];
        build_day_plan_str(day, buf, sizeof buf);
        EXPECT_STREQ(buf, c.built) << c.text;
    }
    // More than 24 items: the first 24, and the text of 24 fits 380 bytes.
    std::string many = "[";
    for (int i = 0; i < 30; i++) {
        char item[32];
        snprintf(item, sizeof item, "%s\"%02d00-%02d30:1\"", i ? "," : "", i % 24, i % 24);
        many += item;
    }
    many += "]";
    RecordPlanSection day[REC_PLAN_DAY_SECTIONS];
    EXPECT_EQ(parse_day_plan_str(many.c_str(), day), 0);
    EXPECT_EQ(day[23].start_minute, 23 * 60);
    char buf[REC_PLAN_DAY_TEXT];
    build_day_plan_str(day, buf, sizeof buf);
    EXPECT_EQ(std::string(buf).size(), 24 * 14 + 1u);
    // The listing stops at the first all-zero section.
    RecordPlanSection gap[REC_PLAN_DAY_SECTIONS] = {sec(1, 0, 60), {}, sec(2, 120, 180)};
    build_day_plan_str(gap, buf, sizeof buf);
    EXPECT_STREQ(buf, "[\"0000-0100:1\"]");
}

// Collects the messages of some ids on the loop.
struct Bus {
    static std::vector<std::pair<uint32_t, std::string>> got;
    static int on(uint32_t id, const void *d, uint32_t n)
    {
        got.emplace_back(id, std::string(static_cast<const char *>(d), n));
        return 0;
    }
    static int count(uint32_t id)
    {
        int c = 0;
        for (auto &g : got)
            c += g.first == id;
        return c;
    }
    static std::string last(uint32_t id)
    {
        for (auto it = got.rbegin(); it != got.rend(); ++it)
            if (it->first == id)
                return it->second;
        return "";
    }
};
std::vector<std::pair<uint32_t, std::string>> Bus::got;

uint32_t u32_of(const std::string &s)
{
    uint32_t v = 0;
    if (s.size() == 4)
        memcpy(&v, s.data(), 4);
    return v;
}

class RecorderTest : public ModelsTest {
protected:
    void SetUp() override
    {
        ModelsTest::SetUp();
        Bus::got.clear();
        for (uint32_t id : {(uint32_t)MSG_RECORD_PLAN_CHANGED, (uint32_t)MSG_PUSH_ALARM, 0x5006u})
            msg_attach_handler(id, Bus::on);
    }
    void TearDown() override
    {
        rec_chn_deinit();
        record_plan_stop();
        disk_status_set(1, STM_SD_OFFLINE);
        for (uint32_t id : {(uint32_t)MSG_RECORD_PLAN_CHANGED, (uint32_t)MSG_PUSH_ALARM, 0x5006u})
            msg_detach_handler(id, Bus::on);
        ModelsTest::TearDown();
    }
    std::string plan_request(const char *day, bool with_sunday = true)
    {
        std::string body = R"("enabled":"on")";
        for (const char *d : {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"}) {
            if (!with_sunday && !strcmp(d, "sunday"))
                continue;
            body += std::string(",\"") + d + "\":\"" + day + "\"";
        }
        return R"({"method":"set","record_plan":{"chn1_channel":{)" + body + "}}}";
    }
    // A recorder context without thread and JPEG stream, running.
    void recorder(uint16_t delay_record)
    {
        uint16_t adv[2] = {5, delay_record};
        ASSERT_NE(ds_write("/plan_advance/plan_advance", adv, sizeof adv), 0);
        ASSERT_EQ(rec_ctx_create(), 0);
        ASSERT_EQ(rec_chn_init(), 0);
        reload_record_adv_config();
        disk_status_set(1, STM_SD_NORMAL);
        record_start();
        ASSERT_EQ(rec_get_run_state(), (uint32_t)REC_RUN_RUNNING);
    }
    static int send_event(int32_t chn, uint32_t type, uint32_t status, uint32_t high = 0, uint32_t no_delay = 0,
                          size_t len = EVENT_CHANGE_MSG_LEN)
    {
        EventChangeMsg m{};
        m.chn = chn;
        m.code = type;
        m.state = status;
        m.words[0] = high;       // word 3: high priority
        m.words[2] = no_delay;   // word 5: no post-event delay
        uint8_t buf[64] = {};
        event_change_msg_pack(&m, buf, sizeof buf);
        return event_change_callback(MSG_EVENT_CHANGE, buf, (uint32_t)len);
    }
    static int mode(uint32_t v, uint32_t len = 4)
    {
        return record_plan_action_callback(MSG_RECORD_PLAN_CHANGED, &v, len);
    }
};

TEST_F(RecorderTest, PlanSetGetAndMode)
{
    EXPECT_EQ(code(DS_RIGHTS_ROOT, plan_request("[\\\"0000-2400:2\\\"]")), 0);
    ASSERT_TRUE(run_until([] { return Bus::count(MSG_RECORD_PLAN_CHANGED) >= 1; }));
    EXPECT_EQ(u32_of(Bus::last(MSG_RECORD_PLAN_CHANGED)), (uint32_t)REC_TYPE_MOTION);
    EXPECT_NE(record_plan_timer_id(), -1);
    std::string got = run(DS_RIGHTS_ROOT, R"({"method":"get","record_plan":{"name":["chn1_channel"]}})");
    EXPECT_NE(got.find(R"("enabled":"on")"), std::string::npos) << got;
    EXPECT_NE(got.find(R"("sunday":"[\"0000-2400:2\"]")"), std::string::npos) << got;
    std::vector<uint8_t> s = raw("/record_plan/week_plan_145", 6);   // Sunday 00:00
    ASSERT_EQ(s.size(), 6u);
    EXPECT_EQ(s[0], 2);
    EXPECT_EQ(s[4] | s[5] << 8, 1440);
    // The hooks are admin's and root's: a guest is refused both.
    EXPECT_NE(code(DS_RIGHTS_GUEST, R"({"method":"get","record_plan":{"name":["chn1_channel"]}})"), 0);
    EXPECT_NE(code(DS_RIGHTS_GUEST, plan_request("[\\\"0000-2400:1\\\"]")), 0);
    EXPECT_EQ(raw("/record_plan/week_plan_145", 6)[0], 2);
    // Without "sunday" only the switch is written; the week stays.
    EXPECT_EQ(code(DS_RIGHTS_ROOT, plan_request("[\\\"0000-2400:1\\\"]", false)), 0);
    EXPECT_EQ(raw("/record_plan/week_plan_1", 6)[0], 2);
    // Off: 0 is sent and no timer is left.
    Bus::got.clear();
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","record_plan":{"chn1_channel":{"enabled":"off"}}})"), 0);
    ASSERT_TRUE(run_until([] { return Bus::count(MSG_RECORD_PLAN_CHANGED) >= 1; }));
    EXPECT_EQ(u32_of(Bus::last(MSG_RECORD_PLAN_CHANGED)), 0u);
    EXPECT_EQ(record_plan_timer_id(), -1);
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","record_plan":{"chn1_channel":{"monday":"x"}}})"), -40209);
}

TEST_F(RecorderTest, CheckRefusesMinutesAbove1440)
{
    struct Case {
        const char *para;
        int code;
    } cases[] = {
        {R"("type":"1","start_minute":"0","end_minute":"1441")", -40209},
        {R"("type":"1","start_minute":"1441","end_minute":"1440")", -40209},
        {R"("type":"1","start_minute":"0","end_minute":"1440")", 0},
    };
    for (const Case &c : cases) {
        std::string req = std::string(R"({"method":"set","record_plan":{"week_plan_7":{)") + c.para + "}}}";
        EXPECT_EQ(code(DS_RIGHTS_ROOT, req), c.code) << c.para;
    }
    std::vector<uint8_t> s = raw("/record_plan/week_plan_7", 6);
    EXPECT_EQ(s[4] | s[5] << 8, 1440);
}

TEST_F(RecorderTest, TimeCalibrationEvaluatesAgain)
{
    uint32_t on = 1;
    ASSERT_NE(ds_write("/record_plan/chn1_channel", &on, 4), 0);
    ASSERT_EQ(load_record_plan_cfg(), 0);
    uint32_t cal[2] = {0, 1};
    EXPECT_EQ(record_plan_time_calibration_cb(0x5005, cal, 8), 0);
    EXPECT_EQ(Bus::count(MSG_RECORD_PLAN_CHANGED), 0);   // sent, not yet delivered
    ASSERT_TRUE(run_until([] { return Bus::count(MSG_RECORD_PLAN_CHANGED) >= 1; }));
    uint32_t later[2] = {1, 1};
    EXPECT_EQ(record_plan_time_calibration_cb(0x5005, later, 8), 0);
    EXPECT_EQ(record_plan_time_calibration_cb(0x5005, cal, 7), -1);
    run_for(50);
    EXPECT_EQ(Bus::count(MSG_RECORD_PLAN_CHANGED), 1);
    EXPECT_EQ(notify_outer_module(4), -1);
}

TEST_F(RecorderTest, HandlersRefuseBadMessages)
{
    recorder(10);
    EXPECT_EQ(send_event(0, 2, 1, 0, 0, 55), -1);
    EXPECT_EQ(send_event(0, 87, 1), -1);
    EXPECT_EQ(send_event(1, 2, 1), -1);
    EXPECT_EQ(send_event(-1, 2, 1), -1);          // 0xffffffff: no negative channel
    EXPECT_EQ(send_event(INT32_MIN, 2, 1), -1);
    EXPECT_EQ(event_change_callback(MSG_EVENT_CHANGE, nullptr, 56), -1);
    EXPECT_EQ(mode(4), -1);
    EXPECT_EQ(mode(3, 3), -1);
    EXPECT_EQ(record_plan_action_callback(MSG_RECORD_PLAN_CHANGED, nullptr, 4), -1);
    uint32_t on = 1;
    EXPECT_EQ(record_lens_mask_callback(0x7000, nullptr, 4), -1);
    EXPECT_EQ(record_lens_mask_callback(0x7000, &on, 0), -1);
    // Nothing of them started anything.
    RecEventRecord r;
    ASSERT_EQ(rec_get_event_record(2, &r), 0);
    EXPECT_EQ(r.state, REC_EV_IDLE);
    EXPECT_EQ(rec_get_status(), (uint32_t)REC_STATUS_PRE);
}

TEST_F(RecorderTest, ClipsStartAndEndAfterTheDelay)
{
    recorder(1);
    ASSERT_EQ(mode(REC_TYPE_MOTION), 0);
    EXPECT_EQ(rec_get_status(), (uint32_t)REC_STATUS_PRE);
    ASSERT_EQ(send_event(0, 2, 1), 0);
    EXPECT_EQ(rec_get_status(), (uint32_t)REC_STATUS_RECORDING);
    ASSERT_EQ(send_event(0, 2, 0), 0);
    RecEventRecord r;
    ASSERT_EQ(rec_get_event_record(2, &r), 0);
    EXPECT_EQ(r.state, REC_EV_ENDING);
    EXPECT_EQ(rec_get_status(), (uint32_t)REC_STATUS_RECORDING);
    uint64_t t0 = now_ms();
    ASSERT_TRUE(run_until([] { return rec_get_status() == REC_STATUS_PRE; }, 3000));
    uint64_t waited = now_ms() - t0;
    EXPECT_GE(waited, 900u);
    ASSERT_EQ(rec_get_event_record(2, &r), 0);
    EXPECT_EQ(r.state, REC_EV_ENDED);
    // With no_delay the end takes no delay.
    ASSERT_EQ(send_event(0, 2, 1, 0, 1), 0);
    EXPECT_EQ(rec_get_status(), (uint32_t)REC_STATUS_RECORDING);
    ASSERT_EQ(send_event(0, 2, 0), 0);
    t0 = now_ms();
    ASSERT_TRUE(run_until([] { return rec_get_status() == REC_STATUS_PRE; }, 1000));
    EXPECT_LT(now_ms() - t0, 500u);
}

TEST_F(RecorderTest, ModesDecideWhatAnAlarmDoes)
{
    recorder(1);
    // Mode 0: the alarm's record goes active, recording does not start.
    ASSERT_EQ(mode(REC_TYPE_NONE), 0);
    ASSERT_EQ(send_event(0, 2, 1), 0);
    RecEventRecord r;
    ASSERT_EQ(rec_get_event_record(2, &r), 0);
    EXPECT_EQ(r.state, REC_EV_ACTIVE);
    EXPECT_EQ(rec_get_status(), (uint32_t)REC_STATUS_PRE);
    ASSERT_EQ(send_event(0, 2, 0), 0);
    // Mode 2: continuous; an alarm's end does not stop it.
    ASSERT_EQ(mode(REC_TYPE_TIME), 0);
    EXPECT_EQ(rec_get_status(), (uint32_t)REC_STATUS_RECORDING);
    ASSERT_EQ(send_event(0, 2, 1), 0);
    ASSERT_EQ(send_event(0, 2, 0), 0);
    run_for(1500);
    EXPECT_EQ(rec_get_status(), (uint32_t)REC_STATUS_RECORDING);
    ASSERT_EQ(rec_get_event_record(1, &r), 0);
    EXPECT_EQ(r.state, REC_EV_ACTIVE);
    // Back to 0: the plan type ends and recording stops.
    ASSERT_EQ(mode(REC_TYPE_NONE), 0);
    EXPECT_EQ(rec_get_status(), (uint32_t)REC_STATUS_PRE);
    EXPECT_EQ(rec_get_mode(), (uint32_t)REC_TYPE_NONE);
    // Mode 1 changes nothing.
    ASSERT_EQ(mode(REC_TYPE_MANUAL), 0);
    EXPECT_EQ(rec_get_mode(), (uint32_t)REC_TYPE_NONE);
}

TEST_F(RecorderTest, HighPriorityEventVetoesTheStop)
{
    recorder(1);
    ASSERT_EQ(mode(REC_TYPE_MOTION), 0);
    ASSERT_EQ(send_event(0, 5, 1, 1), 0);
    uint64_t photo[2], high[2], started[2];
    rec_get_bitmaps(photo, high, started);
    EXPECT_EQ(high[0], 1ull << 5);
    ASSERT_EQ(send_event(0, 2, 1), 0);
    ASSERT_EQ(send_event(0, 2, 0), 0);
    run_for(1500);
    EXPECT_EQ(rec_get_status(), (uint32_t)REC_STATUS_RECORDING);
    EXPECT_GE(count_logs("don't stop record because high_priority event [5] is in progress"), 1);
    // Its end lifts the veto; the next expiry stops.
    ASSERT_EQ(send_event(0, 5, 0), 0);
    rec_get_bitmaps(photo, high, started);
    EXPECT_EQ(high[0], 0u);
    ASSERT_TRUE(run_until([] { return rec_get_status() == REC_STATUS_PRE; }, 3000));
}

TEST_F(RecorderTest, CodesAreRemappedAndStoppedRecorderIgnoresEvents)
{
    recorder(1);
    ASSERT_EQ(send_event(0, 34, 1), 0);
    uint64_t photo[2], high[2], started[2];
    rec_get_bitmaps(photo, high, started);
    EXPECT_EQ(started[0], 1ull << 26);
    RecEventRecord r;
    ASSERT_EQ(rec_get_event_record(26, &r), 0);
    EXPECT_EQ(r.in_progress, 1);
    ASSERT_EQ(send_event(0, 34, 0), 0);
    rec_get_bitmaps(photo, high, started);
    EXPECT_EQ(started[0], 0u);
    struct Case {
        uint32_t code, type, kind;
    } cases[] = {{32, 26, 6}, {43, 27, 8}, {61, 64, 0}, {55, 56, 0}, {2, 2, 2}, {45, 45, 10},
                 {79, 79, 19}, {84, 84, 20}, {86, 86, 16}, {1, 1, 0}, {0, 0, 0}, {30, 30, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(rec_remap_event_type(c.code), c.type) << c.code;
        EXPECT_EQ(rec_event_kind(rec_remap_event_type(c.code)), c.kind) << c.code;
    }
    record_stop();
    EXPECT_EQ(event_change(0, 2, 1, 0), -1);
    // The lens mask keeps it stopped; its end starts it again.
    uint32_t on = 1, off = 0;
    EXPECT_EQ(record_lens_mask_callback(0x7000, &on, 4), 0);
    record_start();
    EXPECT_EQ(rec_get_run_state(), (uint32_t)REC_RUN_STOPPED);
    EXPECT_EQ(record_lens_mask_callback(0x7000, &off, 4), 0);
    EXPECT_EQ(rec_get_run_state(), (uint32_t)REC_RUN_RUNNING);
    // Without an available card record_start leaves it stopped.
    record_stop();
    disk_status_set(1, STM_SD_UNFORMATTED);
    record_start();
    EXPECT_EQ(rec_get_run_state(), (uint32_t)REC_RUN_STOPPED);
}

TEST_F(RecorderTest, IndexFlushRule)
{
    // No 0x5026 yet: no deadline, no flush.
    uint32_t now = get_sys_uptime();
    EXPECT_EQ(rec_index_flush_due(now, now + 100), 0);
    ASSERT_EQ(record_activity_cb(MSG_CLOUD_UPLOAD_READY, nullptr, 0), 0);
    const uint32_t L = get_sys_uptime();   // deadline L + 10
    // An event that began long before: before the deadline no flush, at it one.
    EXPECT_EQ(rec_index_flush_due(L - 100, L + 5), 0);
    EXPECT_EQ(rec_index_flush_due(L - 100, L + 10), 1);
    // The next deadline is none (L is below the old one): no more flushes.
    EXPECT_EQ(rec_index_flush_due(L - 100, L + 11), 0);
    ASSERT_EQ(record_activity_cb(MSG_CLOUD_UPLOAD_READY, nullptr, 0), 0);
    // Uploads that stopped 18 s ago end the window.
    EXPECT_EQ(rec_index_flush_due(L - 100, L + 18), 0);
    EXPECT_EQ(rec_index_flush_due(L - 100, L + 10), 0);
    // An event that began just before the deadline: no flush, the window closes.
    ASSERT_EQ(record_activity_cb(MSG_CLOUD_UPLOAD_READY, nullptr, 0), 0);
    EXPECT_EQ(rec_index_flush_due(L + 5, L + 10), 0);
    EXPECT_EQ(rec_index_flush_due(L - 100, L + 10), 0);
}

// Between two video blocks: a clock jump splits the recording, frames that
// came late (the wall and the media clock moved alike) do not.
TEST(RecBlockGap, ClockJumpsSplitAndLateFramesDoNot)
{
    constexpr uint64_t S = 1000000;   // media-clock microseconds a second
    struct Case {
        const char *what;
        uint32_t prev_start, prev_end;
        uint64_t prev_pts;
        uint32_t start;
        uint64_t pts;
        int want;
    } cases[] = {
        // 2-second GOPs at the sensor's pace.
        {"next GOP on time", 100, 101, 50 * S, 102, 52 * S, REC_GAP_NONE},
        {"gap at the threshold", 100, 101, 50 * S, 104, 54 * S, REC_GAP_NONE},
        {"encoder stalled 4 s", 100, 101, 50 * S, 106, 56 * S, REC_GAP_LATE},
        {"frames 30 s late", 100, 101, 50 * S, 132, 82 * S, REC_GAP_LATE},
        {"late, the seconds rounded apart", 100, 101, 50 * S + 999999, 107, 56 * S, REC_GAP_LATE},
        {"late and a second of slack", 100, 101, 50 * S, 108, 56 * S, REC_GAP_LATE},
        {"clock forward an hour", 100, 101, 50 * S, 3702, 52 * S, REC_GAP_FORWARD},
        {"clock forward 10 s, frames on time", 100, 101, 50 * S, 112, 52 * S, REC_GAP_FORWARD},
        {"clock forward 3 s beyond a 4-s stall", 100, 101, 50 * S, 109, 56 * S, REC_GAP_FORWARD},
        {"clock back 5 s during a 10-s stall", 100, 101, 50 * S, 105, 60 * S, REC_GAP_FORWARD},
        {"clock back an hour", 3700, 3701, 50 * S, 102, 52 * S, REC_GAP_BACK},
        {"clock back a second", 100, 101, 50 * S, 100, 52 * S, REC_GAP_BACK},
        {"first block", 0, 0, 0, 1700000000, 1 * S, REC_GAP_FORWARD},
        {"media clock restarted", 100, 101, 50 * S, 106, 1 * S, REC_GAP_FORWARD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rec_block_gap(c.prev_start, c.prev_end, c.prev_pts, c.start, c.pts, 3), c.want);
    }
    // A larger threshold is a larger gap before anything is decided.
    EXPECT_EQ(rec_block_gap(100, 101, 50 * S, 112, 52 * S, 20), REC_GAP_NONE);
}

// A long GOP is kept when both clocks say it took long; a clock that went
// back or jumped within it makes it a time error.
TEST(RecGopTime, SlowGopsAreKeptAndClockJumpsAreNot)
{
    constexpr uint64_t S = 1000000;
    struct Case {
        const char *what;
        uint32_t start, end;
        uint64_t gop_us;
        int want;
    } cases[] = {
        {"2-s GOP", 100, 102, 2 * S, 1},
        {"5 s, no media duration", 100, 105, 0, 1},
        {"12-s GOP of a slow encoder", 100, 112, 12 * S, 1},
        {"7 s on the wall, 4.5 s of media", 100, 107, 4 * S + S / 2, 1},
        {"10 s on the wall, 4 s of media", 100, 110, 4 * S, 1},
        {"11 s on the wall, 4 s of media", 100, 111, 4 * S, 0},
        {"6 s, no media duration", 100, 106, 0, 0},
        {"clock back within the GOP", 100, 99, 2 * S, 0},
        {"clock forward an hour within the GOP", 100, 3702, 2 * S, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rec_gop_time_ok(c.start, c.end, c.gop_us), c.want);
    }
}

TEST_F(RecorderTest, PushTexts)
{
    ASSERT_EQ(push_sd_msg(2), 0);
    EXPECT_EQ(push_sd_msg(3), -1);
    ASSERT_TRUE(run_until([] { return Bus::count(MSG_PUSH_ALARM) >= 1; }));
    std::string t = Bus::last(MSG_PUSH_ALARM);
    EXPECT_EQ(t.find(R"({"msgSubType":2,"msgType":3,"time":)"), 0u) << t;
    EXPECT_EQ(t.back(), '}');
    char buf[300];
    int n = mp_push_event_text(buf, sizeof buf, 1, 12, 3, 1, 1ull << 40, 1800000000u);
    EXPECT_STREQ(buf, "F{\"msgType\":1,\"msgSubType\":[1099511627776],\"time\":1800000000,\"resources\":"
                      "[\"00010001200003\"],\"cloudStorageStatus\":0}");
    EXPECT_EQ(n, (int)strlen(buf));
    EXPECT_EQ(mp_push_event_text(buf, 20, 1, 2, 3, 1, 1, 1), 19);
}

TEST(SdStatus, NamesAndAvailability)
{
    struct Case {
        uint32_t status;
        const char *name;
        int available;
    } cases[] = {{0, "offline", 0},    {1, "unformatted", 0}, {2, "normal", 1},   {3, "normal", 1},
                 {4, "abnormal", 0},   {5, "formatting", 0},  {6, "insufficient", 0}, {9, "abnormal", 0}};
    for (const Case &c : cases) {
        disk_status_set(1, c.status);
        EXPECT_STREQ(stm_get_sd_status_name(), c.name) << c.status;
        EXPECT_EQ(stm_sd_is_available(), c.available) << c.status;
    }
    disk_status_set(2, STM_SD_NORMAL);   // only disk 1 counts
    EXPECT_EQ(stm_get_sd_status(), 9u);
    disk_status_set(1, 0);
}

TEST(SdSnapshot, StreamParameters)
{
    struct Case {
        const char *res;
        int have;
        uint32_t word;
        uint32_t h, num, den;
    } cases[] = {
        {"2560*1920", 1, 0x0001000f, 480, 15, 1},
        {"1920*1080", 1, 0x00020005, 360, 5, 2},
        {"640*480", 0, 0x12345678, 480, 1, 1},
        {"1920x1080", 1, 1, 360, 1, 0},
        {nullptr, 0, 0, 360, 1, 1},
    };
    for (const Case &c : cases) {
        JpegStreamParams p;
        sd_jpeg_params(c.res, c.have, c.word, &p);
        EXPECT_EQ(p.width, 640u);
        EXPECT_EQ(p.height, c.h) << (c.res ? c.res : "null");
        EXPECT_EQ(p.ring_param, 0x40000u);
        EXPECT_EQ(p.fps_num, c.num);
        EXPECT_EQ(p.fps_den, c.den);
    }
    // Without a stream there is nothing to hold or save.
    SdSnapshot s;
    EXPECT_EQ(sd_snapshot_build_data(&s), -1);
    EXPECT_EQ(sd_snapshot_save(""), -1);
    EXPECT_EQ(sd_snapshot_save(nullptr), -1);
}

// ---- the card watch on an injectable clock

DiskWatchInput watch_in(int present, int32_t status, int32_t detect, uint32_t now, int connected = 1,
                        int calibrated = 1, int has_free = 1)
{
    DiskWatchInput in{};
    in.disk[0] = {present, status, detect, has_free};
    in.now = now;
    in.connected = connected;
    in.calibrated = calibrated;
    in.overwrite = 1;
    in.recorder_ready = 1;
    return in;
}

TEST(DiskWatch, UnformattedCardPromptAndAbnormalPushes)
{
    DiskWatchState st{};
    DiskWatchActions a;
    std::vector<int> prompt_at, push_at;
    uint32_t t0 = 1000;
    // Blank card: status 1, detect "abnormal" (10), neither connected nor
    // calibrated (the abnormal push does not need them).
    for (uint32_t t = t0; t < t0 + 86400 + 2000; t++) {
        DiskWatchInput in = watch_in(1, 1, 10, t, 0, 0);
        disk_watch_step(&st, &in, &a);
        if (t == t0) {
            EXPECT_EQ(a.apply, 1);
            EXPECT_EQ(a.s1, 1);
        }
        if (a.prompt) {
            EXPECT_STREQ(a.prompt, SD_PROMPT_NOT_FORMATTED);
            prompt_at.push_back((int)(t - t0));
        }
        if (a.push_kind) {
            EXPECT_EQ(a.push_kind, 1);
            push_at.push_back((int)(t - t0));
        }
    }
    EXPECT_EQ(prompt_at, std::vector<int>({2}));
    ASSERT_EQ(push_at.size(), 2u);
    EXPECT_EQ(push_at[0], 601);
    EXPECT_EQ(push_at[1], 601 + 86401);
    // Removal forgets the push times: a new card starts over.
    DiskWatchInput gone = watch_in(0, 0, 0, t0 + 90000);
    disk_watch_step(&st, &gone, &a);
    EXPECT_EQ(st.abnormal_time, 0u);
    EXPECT_EQ(st.abnormal_sent, 0);
}

TEST(DiskWatch, DetectStatusPrompts)
{
    struct Case {
        int32_t detect;
        const char *prompt;
    } cases[] = {{3, SD_PROMPT_ABNORMAL}, {6, SD_PROMPT_ABNORMAL}, {8, nullptr}, {1, nullptr}};
    for (const Case &c : cases) {
        DiskWatchState st{};
        DiskWatchActions a;
        DiskWatchInput in = watch_in(1, 2, c.detect, 10);
        disk_watch_step(&st, &in, &a);
        if (c.prompt) {
            EXPECT_STREQ(a.prompt, c.prompt) << c.detect;
        } else {
            EXPECT_EQ(a.prompt, nullptr) << c.detect;
        }
        in.now++;
        disk_watch_step(&st, &in, &a);
        EXPECT_EQ(a.prompt, nullptr) << "once per change, detect " << c.detect;
        EXPECT_EQ(a.apply, 0);
    }
}

TEST(DiskWatch, SpacePushOnceWhileConnectedAndCalibrated)
{
    struct Case {
        int32_t status;
        int has_free, overwrite, connected, calibrated;
        int pushes;
    } cases[] = {
        {3, 1, 0, 1, 1, 1},   // full with overwriting off
        {3, 1, 1, 1, 1, 0},   // full, overwriting: normal
        {2, 0, 1, 1, 1, 1},   // no free video space
        {6, 1, 1, 1, 1, 1},   // insufficient
        {6, 1, 1, 0, 1, 0},   // not connected
        {6, 1, 1, 1, 0, 0},   // clock not calibrated
        {2, 1, 1, 1, 1, 0},
    };
    for (const Case &c : cases) {
        DiskWatchState st{};
        DiskWatchActions a;
        int pushes = 0;
        for (uint32_t t = 1; t < 200; t++) {
            DiskWatchInput in = watch_in(1, c.status, 1, t, c.connected, c.calibrated, c.has_free);
            in.overwrite = c.overwrite;
            disk_watch_step(&st, &in, &a);
            if (a.push_kind) {
                EXPECT_EQ(a.push_kind, 2);
                pushes++;
            }
        }
        EXPECT_EQ(pushes, c.pushes) << c.status << " free " << c.has_free << " ow " << c.overwrite;
    }
}

TEST(DiskWatch, StatusIsAppliedOnlyOnceTheRecorderIsReady)
{
    DiskWatchState st{};
    DiskWatchActions a;
    DiskWatchInput in = watch_in(1, 2, 1, 5);
    in.recorder_ready = 0;
    disk_watch_step(&st, &in, &a);
    EXPECT_EQ(a.apply, 0);
    in.now++;
    disk_watch_step(&st, &in, &a);
    EXPECT_EQ(a.apply, 0);
    in.recorder_ready = 1;
    in.now++;
    disk_watch_step(&st, &in, &a);
    EXPECT_EQ(a.apply, 1);
    in.now++;
    disk_watch_step(&st, &in, &a);
    EXPECT_EQ(a.apply, 0);
    in.disk[0].status = 5;
    disk_watch_step(&st, &in, &a);
    EXPECT_EQ(a.apply, 1);
    EXPECT_EQ(a.s1, 5);
}

// A card removed and another inserted between two passes: both passes see
// the same status. The add and removal events make the second pass hand
// the status over again and start the new card's push and prompt state
// afresh; a pass without an event hands nothing over.
TEST(DiskWatch, ACardSwappedBetweenTwoPassesIsTakenAsNew)
{
    struct Case {
        const char *name;
        int32_t status, detect;
        uint32_t events;   // card events between the two passes
        int apply;
        const char *prompt_later;   // what the countdown plays after the swap
    } cases[] = {
        {"normal card, no swap", 2, 1, 0, 0, nullptr},
        {"normal card swapped (removal and add)", 2, 1, 2, 1, nullptr},
        {"only the add seen", 2, 1, 1, 1, nullptr},
        {"unformatted card swapped for another", 1, 10, 2, 1, SD_PROMPT_NOT_FORMATTED},
    };
    for (const Case &c : cases) {
        DiskWatchState st{};
        DiskWatchActions a;
        DiskWatchInput in = watch_in(1, c.status, c.detect, 100);
        disk_watch_step(&st, &in, &a);
        ASSERT_EQ(a.apply, 1) << c.name;
        for (int i = 0; i < 4; i++) {   // the first card's prompt countdown runs out
            in.now++;
            disk_watch_step(&st, &in, &a);
        }
        st.abnormal_time = 50;   // the first card's push state
        in.card_events += c.events;
        in.now++;
        disk_watch_step(&st, &in, &a);
        EXPECT_EQ(a.apply, c.apply) << c.name;
        EXPECT_EQ(a.s1, c.status) << c.name;
        if (c.events) {
            EXPECT_NE(st.abnormal_time, 50u) << c.name << ": the new card keeps the old card's push time";
        }
        const char *played = nullptr;
        for (int i = 0; i < 4; i++) {
            in.now++;
            disk_watch_step(&st, &in, &a);
            EXPECT_EQ(a.apply, 0) << c.name << ": handed over once";
            if (a.prompt)
                played = a.prompt;
        }
        if (c.prompt_later) {
            EXPECT_STREQ(played, c.prompt_later) << c.name;
        } else {
            EXPECT_EQ(played, nullptr) << c.name;
        }
    }
}

} // namespace
