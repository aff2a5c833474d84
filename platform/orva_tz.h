// POSIX time-zone rules ("std offset [dst [offset] [,start[/time],end[/time]]]")
// as the device's C library reads them from "/tmp/TZ": the zone names, the
// standard and daylight offsets and the two transition dates (Jn, n and
// Mm.w.d forms). Pure functions over the rule text: the local time of the
// camera is computed from them without touching the process's TZ variable.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORVA_TZ_NAME_MAX 15

// One transition date: kind 'J' (Jn, 1..365, 29 February never counted),
// 'D' (n, 0..365, zero-based day of the year) or 'M' (Mm.w.d: day d, 0
// Sunday, of week w, 5 the last, of month m); `secs` is the local time of
// day of the change (the default 02:00:00; -167 to 167 hours).
struct orva_tz_date {
    char kind;
    int16_t day;        // J and D
    int8_t month, week, wday;   // M
    int32_t secs;
};

struct orva_tz_rule {
    char std_name[ORVA_TZ_NAME_MAX + 1];
    char dst_name[ORVA_TZ_NAME_MAX + 1];
    int32_t std_east;   // seconds east of UTC in standard time
    int32_t dst_east;   // and in daylight time (when has_dst)
    int has_dst;
    struct orva_tz_date start, end;   // start in standard, end in daylight time
};

// Parses a rule from `len` bytes (not necessarily terminated; leading and
// trailing blanks and line ends ignored). 0: the whole text is a rule. 1:
// the standard part is a rule but what follows is not; `out` then holds the
// standard zone alone. -1: not a rule; `out` holds UTC.
int orva_tz_parse(const char *text, size_t len, struct orva_tz_rule *out);

// Offset east of UTC in effect at `utc` (seconds since 1970); *isdst (may
// be NULL) is 1 in daylight time.
int32_t orva_tz_offset_at(const struct orva_tz_rule *r, int64_t utc, int *isdst);

// The instant of a local wall time (seconds since 1970 counted as if the
// local calendar were UTC). A local time that happens twice (the hour the
// clocks go back) is taken as daylight time when `isdst_hint` is not 0
// (positive or unknown), else as standard time; a local time that never
// happens (the hour skipped) is read with the offset before the change when
// the hint is not positive, so it lands after the change, as mktime does.
int64_t orva_tz_local_to_utc(const struct orva_tz_rule *r, int64_t local, int isdst_hint);

#ifdef __cplusplus
}
#endif
