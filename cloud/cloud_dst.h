// Daylight-saving rules from the cloud: the answer of getDstRule becomes a
// POSIX rule text in "/system/dst" and the time-zone file "/tmp/TZ".
//
// The cloud's "startDST" and "endDST" are "year:month:week:weekday:minutes"
// in UTC (week -1 the last; weekday 1 Sunday .. 7 Saturday). The rule names
// the start in local standard time and the end in local daylight time, as
// POSIX wants: the device's standard zone is "UTC+hh:mm" of "/system/basic",
// the instants are computed with explicit offsets (no TZ environment).
//
// Threads: the event loop (the cloud link). The calendar helpers are pure.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <json-c/json.h>

#ifdef __cplusplus
extern "C" {
#endif

// Days of the month (1..12) of the year; 0 for another month.
int dst_days_of_month(int year, int month);
// Weekday of the first of the month, 0 Sunday .. 6 Saturday.
int dst_first_weekday(int year, int month);

// The rule text of one start/end pair for the zone text ("UTC+08:00") and
// the savings in minutes, at most `size` - 1 characters. A malformed
// start or end gives the two separators only (",M,M" after the name).
// 0, -1 for bad arguments.
int dst_rule_text(const char *zone, int savings, const char *start, const char *end, char *out, size_t size);

// The getDstRule answer {"result": {"rules": [...]}}: writes "/system/dst"
// (save only) and "/tmp/TZ", and marks the rule as obtained. 0, or -1 when
// the answer has no "result" or no "rules" (nothing written).
int dst_parser(json_object *answer);

// "/tmp/TZ" under the root from "/system/dst" and the device zone. 0 or -1.
int write_tz_file(void);
// The line write_tz_file would write (without the newline); 0 or -1.
int dst_tz_line(char *out, size_t size);

#ifdef __cplusplus
}
#endif
