// The arming schedule, the quadrangle test and point mirroring of the alarm
// modules (see alarm_utils.h).
#include "platform/alarm_utils.h"

#include <cstring>

#include "platform/orva_time.h"

namespace {

// Turns the day texts of a weekly schedule into minute spans and tells whether a local minute
// falls in one; also checks and mirrors region points. The parser walks a bounded text with a
// cursor that stops at its end, so it needs no terminator. The schedule conversion runs it once
// per day into a local record and hands that over only when all seven days convert. The quadrangle
// test rests on the sign of a cross product, worked in 64 bits.
struct Cursor {
    const char *p;
    const char *end;
    void blanks()
    {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
            p++;
    }
    bool take(char c)
    {
        blanks();
        if (p < end && *p == c) {
            p++;
            return true;
        }
        return false;
    }
    // Takes exactly n digits and skips no blanks first, so a blank inside a span fails. On failure
    // p stays past the digits already read, and parsing has to end there.
    bool digits(int n, int *out)
    {
        int v = 0;
        for (int i = 0; i < n; i++) {
            if (p >= end || *p < '0' || *p > '9')
                return false;
            v = v * 10 + (*p++ - '0');
        }
        *out = v;
        return true;
    }
    // "HHMM": minutes since midnight; 2400 is allowed as an end only.
    bool clock(int *minutes)
    {
        int h, m;
        if (!digits(2, &h) || !digits(2, &m) || m > 59 || h > 24 || (h == 24 && m != 0))
            return false;
        *minutes = h * 60 + m;
        return true;
    }
};

int64_t cross(int64_t ax, int64_t ay, int64_t bx, int64_t by, int64_t cx, int64_t cy)
{
    // Positive when c lies on one side of the line ab, negative on the other, zero on it.
    return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
}

int sign(int64_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

bool on_segment(int64_t ax, int64_t ay, int64_t bx, int64_t by, int64_t px, int64_t py)
{
    // Tests only the box around ab, so it answers for the segment just when p is already known to
    // lie on its line.
    return px >= (ax < bx ? ax : bx) && px <= (ax > bx ? ax : bx) && py >= (ay < by ? ay : by) &&
           py <= (ay > by ? ay : by);
}

// Segments ab and cd share at least one point.
bool segments_meet(const int32_t *x, const int32_t *y, int a, int b, int c, int d)
{
    int d1 = sign(cross(x[c], y[c], x[d], y[d], x[a], y[a]));
    int d2 = sign(cross(x[c], y[c], x[d], y[d], x[b], y[b]));
    int d3 = sign(cross(x[a], y[a], x[b], y[b], x[c], y[c]));
    int d4 = sign(cross(x[a], y[a], x[b], y[b], x[d], y[d]));
    // Each segment has the other's ends strictly on opposite sides: a true crossing. Touching ends
    // and overlaps have a zero sign and are caught below.
    if (d1 * d2 < 0 && d3 * d4 < 0)
        return true;
    return (d1 == 0 && on_segment(x[c], y[c], x[d], y[d], x[a], y[a])) ||
           (d2 == 0 && on_segment(x[c], y[c], x[d], y[d], x[b], y[b])) ||
           (d3 == 0 && on_segment(x[a], y[a], x[b], y[b], x[c], y[c])) ||
           (d4 == 0 && on_segment(x[a], y[a], x[b], y[b], x[d], y[d]));
}

} // namespace

extern "C" int arming_day_parse(const char *text, size_t len, ArmingSpan *spans, size_t max)
{
    if (!text)
        return -1;
    Cursor c{text, text + len};
    c.blanks();
    if (c.p == c.end)
        return 0;   // the empty text: not armed
    if (!c.take('['))
        return -1;
    size_t n = 0;
    if (c.take(']')) {
        c.blanks();
        return c.p == c.end ? 0 : -1;
    }
    for (;;) {
        int s, e;
        if (!c.take('"') || !c.clock(&s) || c.p >= c.end || *c.p++ != '-' || !c.clock(&e) || c.p >= c.end ||
            *c.p++ != '"')
            return -1;
        if (s == 1440)
            return -1;
        // An empty span takes no slot: ["0000-0000","0800-1200"] returns 1 with {480, 720} in
        // spans[0].
        if (!(s == 0 && e == 0)) {
            if (s >= e || n >= max)
                return -1;
            // Without an array the spans are still checked and counted, up to max.
            if (spans)
                spans[n] = {static_cast<uint16_t>(s), static_cast<uint16_t>(e)};
            n++;
        }
        // A comma must be followed by another span, so a trailing one fails at the next quote.
        if (c.take(','))
            continue;
        if (!c.take(']'))
            return -1;
        break;
    }
    c.blanks();
    return c.p == c.end ? static_cast<int>(n) : -1;
}

extern "C" int transform_arming_schedule(const char *days, size_t stride, ArmingScheduleRecord *out)
{
    if (!days || !out || stride == 0)
        return -1;
    ArmingScheduleRecord r;
    std::memset(&r, 0, sizeof r);
    // The length limit plus its terminator caps the scan, even in a wider field.
    size_t field = stride < ARMING_DAY_TEXT_MAX + 1 ? stride : ARMING_DAY_TEXT_MAX + 1;
    for (int d = 0; d < 7; d++) {
        const char *t = days + d * stride;
        size_t len = strnlen(t, field);
        if (len == field)
            return -1;   // no terminator within the day's field
        int n = arming_day_parse(t, len, r.spans[d], ARMING_SPANS_PER_DAY);
        if (n < 0)
            return -1;
        r.count[d] = static_cast<uint8_t>(n);
    }
    *out = r;
    return 0;
}

extern "C" int check_arming_schedule_at(const ArmingScheduleRecord *rec, const struct tm *local)
{
    if (!rec || !local)
        return 0;
    // tm_wday counts from Sunday as 0: Sunday gives (0 + 6) % 7 = 6, Monday 0.
    int day = (local->tm_wday + 6) % 7;   // Monday first
    if (day < 0 || day > 6)
        return 0;
    int minute = local->tm_hour * 60 + local->tm_min;
    // The second bound keeps a record with too large a count inside the array. An end of 1440
    // covers the day's last minute, 1439.
    for (int i = 0; i < rec->count[day] && i < ARMING_SPANS_PER_DAY; i++)
        if (minute >= rec->spans[day][i].start && minute < rec->spans[day][i].end)
            return 1;
    return 0;
}

extern "C" int check_arming_schedule(const ArmingScheduleRecord *rec)
{
    time_t now = orva_time(nullptr);
    struct tm local;
    if (!orva_localtime_r(&now, &local))
        return 0;
    return check_arming_schedule_at(rec, &local);
}

extern "C" int is_valid_quadrangle(const int32_t x[4], const int32_t y[4])
{
    if (!x || !y)
        return 0;
    for (int i = 0; i < 4; i++)
        if (x[i] < 0 || x[i] > REGION_COORD_MAX || y[i] < 0 || y[i] > REGION_COORD_MAX)
            return 0;
    // Opposite edges must not meet; adjacent edges must meet only at their
    // shared corner (a corner lying on its neighbour edge folds the shape).
    if (segments_meet(x, y, 0, 1, 2, 3) || segments_meet(x, y, 1, 2, 3, 0))
        return 0;
    for (int i = 0; i < 4; i++) {
        int a = i, b = (i + 1) % 4, c = (i + 2) % 4;
        if (cross(x[a], y[a], x[b], y[b], x[c], y[c]) == 0) {
            // a, b, c in a line: b between them is a straight corner (a
            // triangle with a point on an edge), anything else folds back.
            if (!on_segment(x[a], y[a], x[c], y[c], x[b], y[b]) || (x[a] == x[b] && y[a] == y[b]))
                return 0;
        }
    }
    // Twice the signed area; its sign is the direction. (0,0), (100,0), (100,100), (0,100) gives
    // 20000.
    int64_t area2 = 0;
    for (int i = 0; i < 4; i++) {
        int j = (i + 1) % 4;
        area2 += static_cast<int64_t>(x[i]) * y[j] - static_cast<int64_t>(x[j]) * y[i];
    }
    return area2 != 0 ? 1 : 0;
}

extern "C" int region_flip(uint32_t type, uint16_t *x, uint16_t *y)
{
    if (!x || !y)
        return REGION_FLIP_NULL;
    // Values above 10000 are left alone, as the subtraction would wrap in 16 bits.
    if ((type == 1 || type == 3) && *x <= REGION_COORD_MAX)
        *x = static_cast<uint16_t>(REGION_COORD_MAX - *x);
    if ((type == 2 || type == 3) && *y <= REGION_COORD_MAX)
        *y = static_cast<uint16_t>(REGION_COORD_MAX - *y);
    return 0;
}
