// The alarm helpers on their own: the day texts of the arming schedule and
// when a schedule is in force, the quadrangle test, point mirroring, the
// rest rule, and the payloads the alarm modules exchange.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "analytics/alarm/alarm_common.h"
#include "analytics/alarm/alarm_msgs.h"
#include "platform/alarm_utils.h"
#include "platform/bytes.h"

namespace {

// Returns the number of spans, 0 for a day without any, or -1 for a refused text. `out` is filled
// only when there are spans; otherwise it keeps its old content.
int parse(const std::string &t, std::vector<ArmingSpan> *out = nullptr)
{
    ArmingSpan spans[ARMING_SPANS_PER_DAY];
    int n = arming_day_parse(t.data(), t.size(), spans, ARMING_SPANS_PER_DAY);
    if (out && n > 0)
        out->assign(spans, spans + n);
    return n;
}

} // namespace

// Blanks are allowed around brackets, commas and quoted spans, but not inside a span. A span must
// end after it starts; the one exception is 0000-0000, which is accepted and counts as nothing.
TEST(ArmingDay, Texts)
{
    struct Case {
        const char *text;
        int count;
    } cases[] = {
        {"", 0},
        {"[]", 0},
        {" [ ] ", 0},
        {"[\"0000-2400\"]", 1},
        {"[\"0000-0800\",\"1800-2400\"]", 2},
        {"[ \"0000-0800\" , \"1800-2359\" ]", 2},
        {"[\"0000-0000\"]", 0},   // an empty span
        {"[\"0930-0931\"]", 1},
        // refused
        {"[\"0800-0800\"]", -1},   // empty but not the empty span
        {"[\"1800-0800\"]", -1},   // ends before it starts
        {"[\"0000-2401\"]", -1},
        {"[\"2400-2400\"]", -1},
        {"[\"0060-0100\"]", -1},   // minute 60
        {"[\"2500-2600\"]", -1},
        {"[\"000-2400\"]", -1},
        {"[\"0000-2400:1\"]", -1},   // the record plan's type suffix
        {"[\"0000-2400\",]", -1},
        {"[\"0000-2400\"", -1},
        {"\"0000-2400\"", -1},
        {"[0000-2400]", -1},
        {"[\"0000-2400\"]x", -1},
        {"all day", -1},
        {"[\"0000 - 2400\"]", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parse(c.text), c.count) << c.text;
    std::vector<ArmingSpan> s;
    ASSERT_EQ(parse("[\"0000-0800\",\"1830-2400\"]", &s), 2);
    // Times are held as minutes of the day: 0800 is 8 * 60 = 480, 1830 is 1110, and 2400 is 1440,
    // one past the last minute.
    EXPECT_EQ(s[0].start, 0);
    EXPECT_EQ(s[0].end, 480);
    EXPECT_EQ(s[1].start, 18 * 60 + 30);
    EXPECT_EQ(s[1].end, 1440);
}

TEST(ArmingDay, TooManySpansRefused)
{
    std::string t = "[";
    // One span more than fits. Each is well formed by itself, such as 0000-0030 and then
    // 0100-0130, and the remainder keeps the hour below 24, so it is the number of spans that
    // causes the refusal.
    for (int i = 0; i < ARMING_SPANS_PER_DAY + 1; i++) {
        char b[16];
        std::snprintf(b, sizeof b, "%s\"%02d00-%02d30\"", i ? "," : "", i % 24, i % 24);
        t += b;
    }
    t += "]";
    EXPECT_EQ(parse(t), -1);
}

TEST(ArmingSchedule, InForceByWeekdayAndMinute)
{
    // Seven fields of 338 bytes in one block, Monday first. The function gets only the address of
    // the first field and the field size, and steps from day to day by that size.
    char days[7][338] = {};
    std::strcpy(days[0], "[\"0800-1200\"]");   // Monday
    std::strcpy(days[2], "[\"0000-2400\"]");   // Wednesday
    std::strcpy(days[6], "[\"2330-2400\"]");   // Sunday
    ArmingScheduleRecord rec;
    ASSERT_EQ(transform_arming_schedule(days[0], 338, &rec), 0);
    struct Case {
        int wday, hour, min, in_force;
    } cases[] = {
        {1, 7, 59, 0}, {1, 8, 0, 1},   {1, 11, 59, 1}, {1, 12, 0, 0},  // Monday
        {2, 10, 0, 0},                                                  // Tuesday: nothing
        {3, 0, 0, 1},  {3, 23, 59, 1},                                  // Wednesday: all day
        {0, 23, 29, 0}, {0, 23, 30, 1}, {0, 23, 59, 1},                 // Sunday (tm_wday 0)
    };
    // The start minute belongs to the span and the end minute does not: 11:59 is in force, 12:00
    // is not. An end of 2400 therefore covers 23:59. tm_wday counts from Sunday as 0, so 3 reads
    // row 2 and 0 reads row 6.
    for (const Case &c : cases) {
        struct tm tm{};
        tm.tm_wday = c.wday;
        tm.tm_hour = c.hour;
        tm.tm_min = c.min;
        EXPECT_EQ(check_arming_schedule_at(&rec, &tm), c.in_force) << c.wday << " " << c.hour << ":" << c.min;
    }
}

TEST(ArmingSchedule, OneBadDayRefusesTheWeek)
{
    char days[7][338] = {};
    for (auto &d : days)
        std::strcpy(d, "[\"0000-2400\"]");
    ArmingScheduleRecord rec;
    // The good week must pass first, so that the refusal below can only come from the single day
    // changed after it.
    ASSERT_EQ(transform_arming_schedule(days[0], 338, &rec), 0);
    std::strcpy(days[4], "[\"2400-0000\"]");
    EXPECT_NE(transform_arming_schedule(days[0], 338, &rec), 0);
    // A day field without its terminator.
    std::strcpy(days[4], "[]");
    // Friday was put right just before, which leaves this field as the only bad one. All 338 bytes
    // are filled and it is the last row, so the reader has to stop at the field size instead of
    // looking for a terminator.
    std::memset(days[6], '[', sizeof days[6]);
    EXPECT_NE(transform_arming_schedule(days[0], 338, &rec), 0);
}

// Corners are taken in order and joined back to the first. Either turning direction and an inward
// corner are fine; crossing edges, repeated corners and corners all on one line are not. In the
// first bow-tie the edges from (1000,1000) to (5000,5000) and from (1000,5000) to (5000,1000)
// cross at (3000,3000). Coordinates 0 and 10000 are still valid, 10001 and -1 are not.
TEST(Quadrangle, Shapes)
{
    struct Case {
        const char *what;
        int32_t x[4], y[4];
        int ok;
    } cases[] = {
        {"square clockwise", {1000, 5000, 5000, 1000}, {1000, 1000, 5000, 5000}, 1},
        {"square anticlockwise", {1000, 1000, 5000, 5000}, {1000, 5000, 5000, 1000}, 1},
        {"whole frame", {0, 10000, 10000, 0}, {0, 0, 10000, 10000}, 1},
        {"concave dart", {0, 5000, 10000, 5000}, {0, 10000, 0, 3000}, 1},
        {"concave dart reversed", {5000, 10000, 5000, 0}, {3000, 0, 10000, 0}, 1},
        {"bow-tie", {1000, 5000, 1000, 5000}, {1000, 5000, 5000, 1000}, 0},
        {"bow-tie other diagonal", {1000, 5000, 5000, 1000}, {1000, 5000, 1000, 5000}, 0},
        {"all on a line", {0, 1000, 2000, 3000}, {0, 1000, 2000, 3000}, 0},
        {"one point four times", {500, 500, 500, 500}, {500, 500, 500, 500}, 0},
        {"repeated corner", {1000, 1000, 5000, 1000}, {1000, 1000, 5000, 5000}, 0},
        {"corner folded back onto an edge", {0, 10000, 5000, 10000}, {0, 0, 0, 10000}, 0},
        {"x above 10000", {1000, 10001, 5000, 1000}, {1000, 1000, 5000, 5000}, 0},
        {"negative y", {1000, 5000, 5000, 1000}, {-1, 1000, 5000, 5000}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(is_valid_quadrangle(c.x, c.y), c.ok) << c.what;
}

// Type 1 mirrors x, 2 mirrors y and 3 both, each as 10000 minus the value, so 2000 becomes 8000
// and 0 becomes 10000. Type 0 and the unknown type 7 change nothing and still return 0.
TEST(RegionFlip, TypesAndUndo)
{
    struct Case {
        uint32_t type;
        uint16_t x, y, wx, wy;
    } cases[] = {{0, 1000, 2000, 1000, 2000}, {1, 1000, 2000, 9000, 2000}, {2, 1000, 2000, 1000, 8000},
                 {3, 1000, 2000, 9000, 8000}, {7, 1000, 2000, 1000, 2000}, {3, 0, 10000, 10000, 0}};
    for (const Case &c : cases) {
        uint16_t x = c.x, y = c.y;
        ASSERT_EQ(region_flip(c.type, &x, &y), 0);
        EXPECT_EQ(x, c.wx) << c.type;
        EXPECT_EQ(y, c.wy) << c.type;
        // The same flip a second time must restore the point. A change of mirror type depends on
        // this, as it first undoes the old type on the stored points.
        region_flip(c.type, &x, &y);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
    }
    uint16_t v = 0;
    EXPECT_EQ(region_flip(1, nullptr, &v), -60106);
    EXPECT_EQ(region_flip(1, &v, nullptr), -60106);
}

namespace {
uint32_t g_fake_now;
uint32_t fake_now() { return g_fake_now; }
} // namespace

TEST(RestRule, ThirtySecondsBetweenSends)
{
    alarm_set_rest_clock(fake_now);
    uint32_t last = 0;
    uint8_t rem = 0;
    // Seconds after start-up, below the interval: a first send still goes.
    g_fake_now = 3;
    // A last time of 0 stands for no send yet. Without that rule, 3 - 0 would be below 30 and the
    // first alarm after start-up would be held back.
    EXPECT_EQ(update_rest_time(&last, &rem, 30), 0);
    EXPECT_EQ(last, 3u);
    struct Step {
        uint32_t now;
        int result;
        uint8_t remaining;
    } steps[] = {{4, -1, 29}, {20, -1, 13}, {32, -1, 1}, {33, 0, 1}, {34, -1, 29}, {63, 0, 29}};
    for (const Step &s : steps) {
        g_fake_now = s.now;
        EXPECT_EQ(update_rest_time(&last, &rem, 30), s.result) << s.now;
        EXPECT_EQ(rem, s.remaining) << s.now;
    }
    EXPECT_EQ(last, 63u);
    EXPECT_EQ(update_rest_time(nullptr, &rem, 30), -1);
    EXPECT_EQ(update_rest_time(&last, nullptr, 30), -1);
    // Takes the fake clock out again, so that it does not stay in force for tests that run later
    // in the same process.
    alarm_set_rest_clock(nullptr);
}

TEST(AlarmPayloads, EventChangeAndAction)
{
    EventChangeMsg m{};
    m.chn = 0;
    m.code = 5;
    m.state = 3;
    uint8_t b[EVENT_CHANGE_MSG_LEN];
    ASSERT_EQ(event_change_msg_pack(&m, b, sizeof b), 0);
    EXPECT_EQ(get_le32(b + 4), 5u);
    EXPECT_EQ(get_le32(b + 8), 3u);
    // The buffer was not initialised, so the zeros from byte 12 to 55 must have been written by
    // the pack function.
    for (int i = 12; i < 56; i++)
        EXPECT_EQ(b[i], 0) << i;
    EventChangeMsg back{};
    EXPECT_EQ(event_change_msg_parse(b, 55, &back), -1);
    ASSERT_EQ(event_change_msg_parse(b, 56, &back), 0);
    EXPECT_EQ(back.code, 5u);
    AlarmActionMsg a{2, 4}, a2{};
    uint8_t ab[8];
    ASSERT_EQ(alarm_action_msg_pack(&a, ab, sizeof ab), 0);
    // The length has to match exactly: one byte too many is refused, just as one too few is for
    // the event change above.
    EXPECT_EQ(alarm_action_msg_parse(ab, 9, &a2), -1);
    ASSERT_EQ(alarm_action_msg_parse(ab, 8, &a2), 0);
    EXPECT_EQ(a2.code, 2u);
    EXPECT_EQ(a2.state, 4u);
}

TEST(AlarmPayloads, DetectorResultLayout)
{
    for (uint32_t n : {4u, 8u}) {
        DetectorResultMsg m{};
        m.block_count = n;
        m.hit_total = 2;
        // The last block is used so that a wrong block size or count would shift the fields
        // checked below. A hit in block 0 would not show that.
        m.blocks[n - 1].hit_count = 2;
        m.blocks[n - 1].hits[1] = {77, -1, 2, 300, 400};
        m.blocks[n - 1].timestamp = 0x0102030405060708ull;
        m.region_ids[n - 1] = 9;
        std::vector<uint8_t> b(detector_result_len(n));
        // An 8-byte head, n blocks of 432 bytes and n region ids: 8 + 3456 + 8 = 3472 for eight
        // blocks. Four blocks give 8 + 1728 + 4 = 1740, and the length is 4 bytes more.
        ASSERT_EQ(b.size(), n == 4 ? 1744u : 3472u);
        ASSERT_EQ(detector_result_pack(&m, b.data(), b.size()), 0);
        const uint8_t *blk = b.data() + 8 + 432 * (n - 1);
        EXPECT_EQ(blk[0], 2);
        // Ids and boxes are packed as two separate arrays: ids from byte 36 in steps of 4, boxes
        // from byte 164 in steps of 8. Hit 1 thus has its id at 40 and its left edge at 172, where
        // -1 is stored as 0xffff. Parsing must turn that back into -1, not 65535.
        EXPECT_EQ(get_le32(blk + 36 + 4), 77u);
        EXPECT_EQ(get_le16(blk + 164 + 8), 0xffff);
        EXPECT_EQ(get_le64(blk + 424), 0x0102030405060708ull);
        EXPECT_EQ(b[8 + 432 * n + n - 1], 9);
        DetectorResultMsg back{};
        EXPECT_EQ(detector_result_parse(b.data(), b.size() - 1, n, &back), -1);
        ASSERT_EQ(detector_result_parse(b.data(), b.size(), n, &back), 0);
        EXPECT_EQ(back.blocks[n - 1].hits[1].left, -1);
        EXPECT_EQ(back.blocks[n - 1].hits[1].bottom, 400);
        EXPECT_EQ(back.region_ids[n - 1], 9);
    }
    // A length of 0 marks a block count that has no layout.
    EXPECT_EQ(detector_result_len(5), 0u);
}

TEST(AlarmPayloads, PushText)
{
    char t[ALARM_PUSH_TEXT_MAX];
    int n = alarm_push_text(t, sizeof t, 2, 1700000000L, 1);
    // The return value is the length of the text, used here to build the string. A buffer too
    // small for the whole text gives -1 and not a shortened text.
    EXPECT_EQ(std::string(t, n), "{\"msgType\":1,\"msgSubType\":2,\"time\":1700000000,\"pushable\":1}");
    EXPECT_EQ(alarm_push_text(t, 10, 2, 1, 1), -1);
}

#include "cloud/cloud_msgs.h"

TEST(AlarmPayloads, IotRing)
{
    IotRingMsg m{30, 7}, back{};
    uint8_t b[IOT_RING_LEN];
    ASSERT_EQ(iot_ring_pack(&m, b, sizeof b), 0);
    EXPECT_EQ(get_le32(b), 30u);
    EXPECT_EQ(get_le16(b + 4), 7);
    // The sound type takes 2 bytes at offset 4, and the 2 bytes after it are written as zero to
    // fill the 8-byte message. Parsing refuses a length of 7.
    EXPECT_EQ(get_le16(b + 6), 0);
    EXPECT_EQ(iot_ring_parse(b, 7, &back), -1);
    ASSERT_EQ(iot_ring_parse(b, 8, &back), 0);
    EXPECT_EQ(back.seconds, 30u);
    EXPECT_EQ(back.sound_type, 7);
}
