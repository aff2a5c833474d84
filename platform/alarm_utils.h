// Helpers of the alarm modules: the weekly arming schedule, the quadrangle
// test of region points and the mirroring of points (coordinates 0 .. 10000
// of the frame).
//
// Threads: pure functions; check_arming_schedule reads the platform clock.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ARMING_DAY_TEXT_MAX = 336,    // characters of one day text
    ARMING_SPANS_PER_DAY = 32,
    REGION_COORD_MAX = 10000,
    REGION_FLIP_NULL = -60106,
};

// One armed span of a day, minutes since local midnight: [start, end).
typedef struct ArmingSpan {
    uint16_t start;
    uint16_t end;
} ArmingSpan;

// The converted weekly schedule; day 0 is Monday.
typedef struct ArmingScheduleRecord {
    uint8_t count[7];
    ArmingSpan spans[7][ARMING_SPANS_PER_DAY];
} ArmingScheduleRecord;

// One day text: a JSON array of "HHMM-HHMM" spans in the camera's local
// time, for example ["0000-0800","1800-2400"]. ["0000-2400"] arms the whole
// day; [] and the empty text arm nothing. A span starts before it ends (an
// end of 2400 is midnight), minutes are below 60; "0000-0000" is an empty
// span and is skipped. Blanks between the items are allowed. Returns the
// span count, or -1 for a text that does not convert.
int arming_day_parse(const char *text, size_t len, ArmingSpan *spans, size_t max);

// `days` points to the seven day texts of an arming_schedule section, each
// in a field of `stride` bytes (at most ARMING_DAY_TEXT_MAX characters; a
// field without its terminator is refused). 0 with `out` filled, non-zero
// when a day does not convert.
int transform_arming_schedule(const char *days, size_t stride, ArmingScheduleRecord *out);

// Non-zero when the schedule arms the camera's current local time.
int check_arming_schedule(const ArmingScheduleRecord *rec);
// The same for a given local time (tests).
int check_arming_schedule_at(const ArmingScheduleRecord *rec, const struct tm *local);

// 1 when the four points, in order, make a simple quadrangle: every
// coordinate 0 .. 10000, no two edges that do not share a corner touching
// or crossing (a bow-tie), and an area above zero. Convex and concave
// shapes are accepted in either direction; 0 otherwise.
int is_valid_quadrangle(const int32_t x[4], const int32_t y[4]);

// Mirrors a point: type 1 x = 10000 - x, 2 y = 10000 - y, 3 both, any other
// type leaves it. Applying the same type again undoes it. 0, or
// REGION_FLIP_NULL for a null pointer.
int region_flip(uint32_t type, uint16_t *x, uint16_t *y);

#ifdef __cplusplus
}
#endif
