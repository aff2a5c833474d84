// POSIX zone rules: the parser's answers, the offsets and broken-down times
// of a table of rules checked against the C library's reading of the same
// rule over two years (every transition to the second), the days of a
// northern and a southern change written out by hand, and the camera's
// local-time calls following the root's "/tmp/TZ" as it changes.
#include "platform/orva_time.h"
#include "platform/orva_tz.h"

#include "temp_root.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

namespace {

int parse(const std::string &text, orva_tz_rule *r) { return orva_tz_parse(text.data(), text.size(), r); }

// The C library's offset and fields under the rule, TZ put back afterwards.
class LibcZone {
public:
    explicit LibcZone(const char *rule)
    {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            saved_ = old;
        setenv("TZ", rule, 1);
        tzset();
    }
    ~LibcZone()
    {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    struct tm at(time_t t) const
    {
        struct tm tm {};
        localtime_r(&t, &tm);
        return tm;
    }

private:
    bool had_ = false;
    std::string saved_;
};

const char *const k_rules[] = {
    "UTC",
    "GMT-05:30",                                          // India, as the cloud link writes it
    "<+0545>-5:45",                                       // Nepal
    "GMT+03:30",                                          // west of UTC with minutes
    "CET-1CEST,M3.5.0,M10.5.0/3",                         // Europe (northern)
    "EST5EDT,M3.2.0,M11.1.0",                             // US (northern)
    "GMT-08:00DST-09:00,M3.2.0/02:00:00,M11.1.0/02:00:00",   // the cloud's form
    "AEST-10AEDT,M10.1.0,M4.1.0/3",                       // Sydney (southern)
    "<-04>4<-03>,M9.1.6/24,M4.1.6/24",                    // Santiago (southern, changes at 24:00)
    "NZST-12NZDT,M9.5.0,M4.1.0/3",                        // New Zealand (southern)
    "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",                    // a change at a negative hour
    "XXX3YYY,J60/1,J300",                                 // Julian days without 29 February
    "XXX3YYY,59,299",                                     // zero-based days
    "EST5EDT",                                            // daylight time without dates
};

TEST(OrvaTz, RulesAgreeWithTheCLibraryOverTwoYears)
{
    const time_t from = 1704067200;   // 2024-01-01 00:00:00 UTC
    const time_t to = from + 2 * 366 * 86400;
    for (const char *rule : k_rules) {
        SCOPED_TRACE(rule);
        orva_tz_rule r;
        ASSERT_EQ(parse(rule, &r), 0);
        LibcZone libc(rule);
        int changes = 0;
        time_t prev = from;
        long prev_off = libc.at(from).tm_gmtoff;
        for (time_t t = from; t < to; t += 3 * 3600 + 17) {
            struct tm want = libc.at(t);
            int dst = -1;
            ASSERT_EQ(orva_tz_offset_at(&r, t, &dst), want.tm_gmtoff) << t;
            EXPECT_EQ(dst, want.tm_isdst > 0 ? 1 : 0) << t;
            if (want.tm_gmtoff != prev_off) {
                // Down to the second of the change.
                time_t lo = prev, hi = t;
                while (hi - lo > 1) {
                    time_t mid = lo + (hi - lo) / 2;
                    (libc.at(mid).tm_gmtoff == prev_off ? lo : hi) = mid;
                }
                EXPECT_EQ(orva_tz_offset_at(&r, lo, nullptr), prev_off) << "before the change at " << hi;
                EXPECT_EQ(orva_tz_offset_at(&r, hi, nullptr), libc.at(hi).tm_gmtoff) << "at the change " << hi;
                changes++;
            }
            prev = t;
            prev_off = want.tm_gmtoff;
        }
        EXPECT_EQ(changes, r.has_dst ? 4 : 0);
    }
}

TEST(OrvaTz, LocalToUtcRoundTripsAndMatchesMktime)
{
    const time_t from = 1704067200;
    for (const char *rule : k_rules) {
        SCOPED_TRACE(rule);
        orva_tz_rule r;
        ASSERT_EQ(parse(rule, &r), 0);
        LibcZone libc(rule);
        for (time_t t = from; t < from + 366 * 86400; t += 5 * 3600 + 7) {
            int dst = 0;
            int64_t local = t + orva_tz_offset_at(&r, t, &dst);
            EXPECT_EQ(orva_tz_local_to_utc(&r, local, dst), t) << t;
            // The same local fields as the C library's.
            struct tm tm = libc.at(t);
            EXPECT_EQ((int64_t)timegm(&tm), local) << t;
        }
    }
}

TEST(OrvaTz, DaysOfTheChangeByHand)
{
    struct Case {
        const char *rule;
        time_t utc;
        int32_t east;
        int isdst;
    };
    const Case cases[] = {
        // Europe, 31 March 2024: 02:00 CET becomes 03:00 CEST at 01:00 UTC.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846799, 3600, 0},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846800, 7200, 1},
        // and back on 27 October 2024 at 01:00 UTC.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1729990799, 7200, 1},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1729990800, 3600, 0},
        // Sydney, 7 April 2024: 03:00 AEDT becomes 02:00 AEST at 16:00 UTC the day before.
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1712419199, 39600, 1},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1712419200, 36000, 0},
        // and 6 October 2024: 02:00 AEST becomes 03:00 AEDT at 16:00 UTC the day before.
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1728143999, 36000, 0},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1728144000, 39600, 1},
        // Fixed zones with minutes.
        {"GMT-05:30", 1728144000, 19800, 0},
        {"GMT+03:30", 1728144000, -12600, 0},
        {"UTC", 1728144000, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " @" + std::to_string(c.utc));
        orva_tz_rule r;
        ASSERT_EQ(parse(c.rule, &r), 0);
        int dst = -1;
        EXPECT_EQ(orva_tz_offset_at(&r, c.utc, &dst), c.east);
        EXPECT_EQ(dst, c.isdst);
    }
    // The hour the clocks go back happens twice: the hint picks one; the
    // hour skipped lands after the change.
    orva_tz_rule eu;
    ASSERT_EQ(parse("CET-1CEST,M3.5.0,M10.5.0/3", &eu), 0);
    const int64_t oct27_0230 = 1729996200;   // 2024-10-27 02:30 as local fields
    EXPECT_EQ(orva_tz_local_to_utc(&eu, oct27_0230, 1), oct27_0230 - 7200);
    EXPECT_EQ(orva_tz_local_to_utc(&eu, oct27_0230, 0), oct27_0230 - 3600);
    const int64_t mar31_0230 = 1711852200;   // 2024-03-31 02:30 as local fields: never shown
    EXPECT_EQ(orva_tz_local_to_utc(&eu, mar31_0230, -1), mar31_0230 - 3600);
    EXPECT_EQ(orva_tz_offset_at(&eu, mar31_0230 - 3600, nullptr), 7200);
}

TEST(OrvaTz, ParserAnswers)
{
    struct Case {
        std::string text;
        int rc;
        int32_t std_east;
        int has_dst;
    };
    const Case cases[] = {
        {"GMT-05:30\n", 0, 19800, 0},
        {"  GMT-05:30  \r\n", 0, 19800, 0},
        {"GMT-05:30\nEST5EDT\n", 0, 19800, 0},                 // the first line alone
        {"GMT-08:00DST-09:00,M3.2.0/02:00:00,M11.1.0/02:00:00\n", 0, 28800, 1},
        {"<UTC+3>-3", 0, 10800, 0},
        {"GMT-08:00,M,M\n", 1, 28800, 0},                      // the cloud's rule of bad fields
        {"GMT-08:00DST-09:00,M13.1.0,M11.1.0", 1, 28800, 0},
        {"EST5EDT,M3.2.0", 1, -18000, 0},
        {"EST5EDT,M3.6.0,M11.1.0", 1, -18000, 0},
        {"EST5EDT,M3.2.7,M11.1.0", 1, -18000, 0},
        {"EST5EDT,J0,J100", 1, -18000, 0},
        {"EST5EDT,366,100", 1, -18000, 0},
        {"EST5EDT,M3.2.0/168,M11.1.0", 1, -18000, 0},
        {"EST5EDT,M3.2.0,M11.1.0junk", 1, -18000, 0},
        {"EST5x", 1, -18000, 0},
        {"EST5", 0, -18000, 0},
        {"", -1, 0, 0},
        {"\n", -1, 0, 0},
        {"Asia/Kolkata", -1, 0, 0},
        {":Europe/London", -1, 0, 0},
        {"GM-1", -1, 0, 0},
        {"GMT-25", -1, 0, 0},
        {"GMT-05:60", -1, 0, 0},
        {"GMT-", -1, 0, 0},
        {"<+05", -1, 0, 0},
        {"<+0/5>-5", -1, 0, 0},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ-1", -1, 0, 0},
        {std::string("GMT\0-1", 6), -1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        orva_tz_rule r;
        memset(&r, 0x5a, sizeof r);
        EXPECT_EQ(parse(c.text, &r), c.rc);
        EXPECT_EQ(r.std_east, c.std_east);
        EXPECT_EQ(r.has_dst, c.has_dst);
    }
    orva_tz_rule r;
    EXPECT_EQ(orva_tz_parse(nullptr, 4, &r), -1);
    EXPECT_EQ(r.std_east, 0);
    EXPECT_EQ(orva_tz_parse("UTC", 3, nullptr), -1);
    // Bounded by the length given: nothing past it is read.
    const char unterminated[3] = {'U', 'T', 'C'};
    EXPECT_EQ(orva_tz_parse(unterminated, sizeof unterminated, &r), 0);
    EXPECT_STREQ(r.std_name, "UTC");
}

class CameraZone : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(orva_time_reload(), 0); }
    void TearDown() override { orva_time_reload(); }
    int32_t offset_at(time_t t)
    {
        struct tm tm;
        EXPECT_NE(orva_localtime_r(&t, &tm), nullptr);
        return (int32_t)tm.tm_gmtoff;
    }
    TempRoot root_;
};

TEST_F(CameraZone, LocalTimeFollowsTheRootsZoneFile)
{
    const time_t t = 1711846800;   // 2024-03-31 01:00:00 UTC, the European change
    EXPECT_EQ(offset_at(t), 0);     // no file: UTC
    ASSERT_EQ(orva_set_tz_offset(3600), 0);
    EXPECT_EQ(offset_at(t), 3600);  // the test zone, while there is no file
    root_.write("/tmp/TZ", "GMT-05:30\n");
    EXPECT_EQ(offset_at(t), 19800);   // the file wins
    struct tm tm;
    ASSERT_NE(orva_localtime_r(&t, &tm), nullptr);
    EXPECT_EQ(tm.tm_hour, 6);
    EXPECT_EQ(tm.tm_min, 30);
    EXPECT_STREQ(tm.tm_zone, "GMT");
    // Rewritten in place with a text of the same length: taken at once.
    root_.write("/tmp/TZ", "GMT-06:30\n");
    EXPECT_EQ(offset_at(t), 23400);
    root_.write("/tmp/TZ", "CET-1CEST,M3.5.0,M10.5.0/3\n");
    EXPECT_EQ(offset_at(t - 1), 3600);
    EXPECT_EQ(offset_at(t), 7200);
    ASSERT_NE(orva_localtime_r(&t, &tm), nullptr);
    EXPECT_EQ(tm.tm_isdst, 1);
    EXPECT_STREQ(tm.tm_zone, "CEST");
    EXPECT_EQ(tm.tm_hour, 3);
    // mktime of the local fields gives the instant back.
    EXPECT_EQ(orva_mktime_local(&tm), t);
    // A rule that is no rule: UTC, and the process goes on.
    root_.write("/tmp/TZ", "Asia/Kolkata\n");
    EXPECT_EQ(offset_at(t), 0);
    root_.write("/tmp/TZ", std::string(4096, '<'));
    EXPECT_EQ(offset_at(t), 0);
    // The file gone: the test zone again.
    std::filesystem::remove(root_.path("/tmp/TZ"));
    EXPECT_EQ(offset_at(t), 3600);
    // The process's TZ is never touched.
    EXPECT_EQ(getenv("TZ"), nullptr);
}

TEST_F(CameraZone, GetTzOffsetIsTheOffsetInForceNow)
{
    root_.write("/tmp/TZ", "GMT+03:30\n");
    EXPECT_EQ(orva_get_tz_offset(), -12600);
    // The camera's clock put in daylight time of a northern rule.
    root_.write("/tmp/TZ", "CET-1CEST,M3.5.0,M10.5.0/3\n");
    ASSERT_EQ(orva_set_time(1719792000), 0);   // 2024-07-01
    EXPECT_EQ(orva_get_tz_offset(), 7200);
    ASSERT_EQ(orva_set_time(1704067200), 0);   // 2024-01-01
    EXPECT_EQ(orva_get_tz_offset(), 3600);
}

} // namespace
