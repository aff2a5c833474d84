// The daylight-saving rule builder: calendar helpers, the rule texts of
// known cases, and glibc itself reading the rules it writes: daylight time
// begins exactly at the cloud's start instant and ends at its end instant
// (the cloud's fields read as UTC).
#include "cloud/cloud_dst.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>

namespace {

// Expects 0 for malformed fields too, because the builder reports those through the text ",M,M"
// and not through its result. A failed check here doesn't stop the calling test.
std::string rule(const char *zone, int savings, const char *start, const char *end)
{
    char out[160];
    EXPECT_EQ(dst_rule_text(zone, savings, start, end, out, sizeof out), 0);
    return out;
}

TEST(CloudDst, CalendarHelpers)
{
    // `first` counts from 0 for Sunday, so March 2024, which began on a Friday, has 5. February
    // covers the century rule: 2000 has 29 days, 2100 only 28.
    struct { int y, m, first, days; } rows[] = {
        {2024, 3, 5, 31}, {2024, 11, 5, 30}, {2024, 2, 4, 29}, {2023, 2, 3, 28}, {2000, 1, 6, 31},
        {2000, 2, 2, 29}, {2100, 2, 1, 28}, {2023, 1, 0, 31}, {2024, 7, 1, 31}, {2024, 8, 4, 31},
        {2024, 9, 0, 30}, {2024, 12, 0, 31},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.y) + "-" + std::to_string(r.m));
        EXPECT_EQ(dst_first_weekday(r.y, r.m), r.first);
        EXPECT_EQ(dst_days_of_month(r.y, r.m), r.days);
    }
    EXPECT_EQ(dst_days_of_month(2024, 13), 0);
    // Against gmtime for every month of 1990..2060.
    for (int y = 1990; y <= 2060; y++)
        for (int m = 1; m <= 12; m++) {
            struct tm tm {};
            tm.tm_year = y - 1900;
            tm.tm_mon = m - 1;
            tm.tm_mday = 1;
            time_t t = timegm(&tm);
            struct tm g {};
            gmtime_r(&t, &g);
            ASSERT_EQ(dst_first_weekday(y, m), g.tm_wday) << y << "-" << m;
        }
}

TEST(CloudDst, RuleTexts)
{
    // The fields are year:month:week:weekday:minutes, with weekday 1 for Sunday and week -1 for
    // the last. In the first row, Saturday 18:00 UTC plus 8 hours is Sunday 02:00, hence M3.2.0.
    // The end, 17:00 UTC, is shifted by 9 hours because daylight time still runs then. The offset
    // sign is reversed in TZ texts. One bad field in either half empties both halves.
    struct { const char *zone; int savings; const char *start, *end, *want; } rows[] = {
        {"UTC+08:00", 60, "2024:3:2:7:1080", "2024:11:1:7:1020", "DST-09:00,M3.2.0/02:00:00,M11.1.0/02:00:00"},
        {"UTC-05:00", 60, "2024:3:2:1:120", "2024:11:1:1:120", "DST+04:00,M3.2.6/21:00:00,M11.1.6/22:00:00"},
        {"UTC+00:00", 60, "2024:3:-1:1:60", "2024:10:-1:1:60", "DST-01:00,M3.5.0/01:00:00,M10.5.0/02:00:00"},
        {"UTC-00:30", 60, "2024:3:-1:1:60", "2024:10:-1:1:60", "DST-00:30,M3.5.0/00:30:00,M10.5.0/01:30:00"},
        {"UTC", 60, "2024:3:-1:1:60", "2024:10:-1:1:60", "DST00:00,M3.5.0/01:00:00,M10.5.0/02:00:00"},
        {"UTC+08:00", 60, "2024", "2024:11:1:7:1020", ",M,M"},
        {"UTC+08:00", 60, "2024:3:2:7", "2024:11:1:7:1020", ",M,M"},
        {"UTC+08:00", 60, "2024:3:2:7:1080", "2024:13:1:7:1020", ",M,M"},
        {"UTC+08:00", 60, "2024:3:9:7:1080", "2024:11:1:7:1020", ",M,M"},
        {"UTC+08:00", 60, "2024:3:2:0:1080", "2024:11:1:7:1020", ",M,M"},
        {"UTC+08:00", 60, "2024:3:2:7:x", "2024:11:1:7:1020", ",M,M"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.zone) + " " + r.start + " " + r.end);
        EXPECT_EQ(rule(r.zone, r.savings, r.start, r.end), r.want);
    }
    // Eight bytes hold seven characters and the terminator: a text that doesn't fit is cut and
    // still returns 0.
    char small[8];
    EXPECT_EQ(dst_rule_text("UTC+08:00", 60, "2024:3:2:7:1080", "2024:11:1:7:1020", small, sizeof small), 0);
    EXPECT_STREQ(small, "DST-09:");
    EXPECT_EQ(dst_rule_text(nullptr, 60, "a", "b", small, sizeof small), -1);
}

// The instant of the n-th (5: last) weekday wd (1 Sunday) of y-m at `mins`
// UTC, computed without the code under test.
time_t nth_weekday(int y, int m, int week, int wd, int mins)
{
    time_t pick = -1;
    int count = 0;
    for (int d = 1; d <= 31; d++) {
        struct tm tm {};
        tm.tm_year = y - 1900;
        tm.tm_mon = m - 1;
        tm.tm_mday = d;
        time_t t = timegm(&tm);
        struct tm g {};
        gmtime_r(&t, &g);
        // timegm turns day 31 of a 30-day month into the 1st of the next month, which ends the
        // loop.
        if (g.tm_mon != m - 1)
            break;
        // For week 5 each match overwrites the one before, so the last stays: Sundays in March
        // 2024 run 3, 10, 17, 24, 31 and 31 is kept.
        if (g.tm_wday == wd - 1 && (++count == week || week == 5))
            pick = t + mins * 60;
    }
    return pick;
}

bool is_dst_at(const std::string &tz, time_t t)
{
    setenv("TZ", tz.c_str(), 1);
    // localtime_r need not look at TZ again by itself, so the new value has to be loaded first.
    tzset();
    struct tm lt {};
    localtime_r(&t, &lt);
    return lt.tm_isdst > 0;
}

TEST(CloudDst, GlibcEntersAndLeavesDaylightTimeAtTheCloudsInstants)
{
    const char *old = getenv("TZ");
    // setenv may invalidate the pointer from getenv, so the text is copied; `old` later tells only
    // whether TZ was set.
    const std::string saved = old ? old : "";
    struct { const char *zone, *name; int savings; } zones[] = {
        {"UTC+08:00", "GMT-08:00", 60}, {"UTC-05:00", "GMT+05:00", 60}, {"UTC+01:00", "GMT-01:00", 60},
        {"UTC+10:30", "GMT-10:30", 30}, {"UTC-03:30", "GMT+03:30", 60}, {"UTC+00:00", "GMT-00:00", 60},
        {"UTC-00:30", "GMT+00:30", 60}, {"UTC+05:45", "GMT-05:45", 120},
    };
    int checked = 0;
    for (auto &z : zones)
        for (int year : {2024, 2025, 2027})
            for (int week : {1, 2, 4, 5})
                for (int wd : {1, 4, 7})
                    for (int mins : {0, 90, 1020, 1439}) {
                        // The builder takes the last week as -1, nth_weekday as 5. The minutes
                        // reach both ends of the day so that the shift to local time crosses
                        // midnight, and at times a month: 1 March 2025 is a Saturday, and its
                        // minute 0 is still 28 February in UTC-05:00.
                        char s[40], e[40];
                        snprintf(s, sizeof s, "%d:3:%d:%d:%d", year, week == 5 ? -1 : week, wd, mins);
                        snprintf(e, sizeof e, "%d:10:%d:%d:%d", year, week == 5 ? -1 : week, wd, mins);
                        const std::string tz = std::string(z.name) + rule(z.zone, z.savings, s, e);
                        const time_t t0 = nth_weekday(year, 3, week, wd, mins);
                        const time_t t1 = nth_weekday(year, 10, week, wd, mins);
                        SCOPED_TRACE(tz + " " + s + " " + e);
                        // Probing one second either side of both instants pins each change to the
                        // exact second.
                        ASSERT_FALSE(is_dst_at(tz, t0 - 1));
                        ASSERT_TRUE(is_dst_at(tz, t0));
                        ASSERT_TRUE(is_dst_at(tz, t1 - 1));
                        ASSERT_FALSE(is_dst_at(tz, t1));
                        checked++;
                    }
    // An empty TZ is not the same as an unset one, so the two are restored differently.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_EQ(checked, 8 * 3 * 4 * 3 * 4);
}

} // namespace
