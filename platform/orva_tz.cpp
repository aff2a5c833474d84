// POSIX time-zone rules (see orva_tz.h).
#include "platform/orva_tz.h"

#include <string.h>

namespace {

// A read position over text that need not be NUL-terminated. peek() gives '\0' at the end, so
// testing for a character needs no separate bounds check; at_end() tells the real end from a NUL
// inside the text.
struct Cursor {
    const char *p, *end;
    bool at_end() const { return p >= end; }
    char peek() const { return p < end ? *p : '\0'; }
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Up to `max_digits` decimal digits, at least one.
bool number(Cursor *c, int max_digits, int *out)
{
    int v = 0, n = 0;
    while (n < max_digits && is_digit(c->peek())) {
        v = v * 10 + (*c->p - '0');
        c->p++;
        n++;
    }
    if (n == 0)
        return false;
    *out = v;
    return true;
}

// A name: three or more letters, or "<...>" of letters, digits, '+' and '-'.
bool name(Cursor *c, char out[ORVA_TZ_NAME_MAX + 1])
{
    size_t n = 0;
    // The quoted form lets a name hold signs and digits, which would otherwise start the offset:
    // "<+03>-3" gives "+03" and leaves "-3" for hms().
    if (c->peek() == '<') {
        c->p++;
        while (!c->at_end() && *c->p != '>') {
            char ch = *c->p;
            if (!is_alpha(ch) && !is_digit(ch) && ch != '+' && ch != '-')
                return false;
            if (n >= ORVA_TZ_NAME_MAX)
                return false;
            out[n++] = ch;
            c->p++;
        }
        if (c->peek() != '>')
            return false;
        c->p++;
    } else {
        while (is_alpha(c->peek())) {
            if (n >= ORVA_TZ_NAME_MAX)
                return false;
            out[n++] = *c->p++;
        }
    }
    out[n] = '\0';
    return n >= 3;
}

// [+|-]hh[:mm[:ss]] with hh up to `max_hours`; seconds, sign applied.
bool hms(Cursor *c, int max_hours, int32_t *out)
{
    int sign = 1;
    if (c->peek() == '+' || c->peek() == '-') {
        sign = *c->p == '-' ? -1 : 1;
        c->p++;
    }
    int h = 0, m = 0, s = 0;
    // Three digits leave room for the 167 hours a change time may have; zone offsets pass 24. The
    // sign covers the whole sum, so "-5:30" is -(18000 + 1800) = -19800.
    if (!number(c, 3, &h) || h > max_hours)
        return false;
    if (c->peek() == ':') {
        c->p++;
        if (!number(c, 2, &m) || m > 59)
            return false;
        if (c->peek() == ':') {
            c->p++;
            if (!number(c, 2, &s) || s > 59)
                return false;
        }
    }
    *out = sign * (h * 3600 + m * 60 + s);
    return true;
}

// Reads one date and its optional "/time". On failure *d may already be partly filled, so the
// caller must discard it.
bool date(Cursor *c, orva_tz_date *d)
{
    int a = 0, b = 0, e = 0;
    if (c->peek() == 'M') {
        c->p++;
        if (!number(c, 2, &a) || a < 1 || a > 12 || c->peek() != '.')
            return false;
        c->p++;
        if (!number(c, 1, &b) || b < 1 || b > 5 || c->peek() != '.')
            return false;
        c->p++;
        if (!number(c, 1, &e) || e > 6)
            return false;
        d->kind = 'M';
        d->month = static_cast<int8_t>(a);
        d->week = static_cast<int8_t>(b);
        d->wday = static_cast<int8_t>(e);
    } else if (c->peek() == 'J') {
        c->p++;
        if (!number(c, 3, &a) || a < 1 || a > 365)
            return false;
        d->kind = 'J';
        d->day = static_cast<int16_t>(a);
    } else {
        if (!number(c, 3, &a) || a > 365)
            return false;
        d->kind = 'D';
        d->day = static_cast<int16_t>(a);
    }
    d->secs = 2 * 3600;
    if (c->peek() == '/') {
        c->p++;
        if (!hms(c, 167, &d->secs))
            return false;
    }
    return true;
}

void set_utc(orva_tz_rule *r)
{
    memset(r, 0, sizeof *r);
    memcpy(r->std_name, "UTC", 4);
}

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int m, int d)
{
    // Years are counted from March, which puts 29 February last; January and February belong to
    // the year before. 1970-01-01 becomes y 1969, era 4, yoe 369, doy 306, doe 135080, and 584388
    // + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Plain division rounds toward zero, which would put instants before 1970 in the wrong day: -1 /
// 86400 is 0, but the day wanted is -1.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t year_of(int64_t secs)
{
    // Civil year of a day count (inverse of days_from_civil, year only).
    int64_t z = floor_div(secs, 86400) + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t m = mp + (mp < 10 ? 3 : -9);
    return yoe + era * 400 + (m <= 2);
}

const int k_month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Day count (since 1970) of the date in year y.
int64_t date_day(int64_t y, const orva_tz_date &d)
{
    const int64_t jan1 = days_from_civil(y, 1, 1);
    // J60 is 1 March in leap years too, so from day 60 on they add one to step over 29 February.
    if (d.kind == 'J')
        return jan1 + d.day - 1 + (leap(y) && d.day >= 60 ? 1 : 0);
    if (d.kind == 'D')
        return jan1 + d.day;
    const int64_t first = days_from_civil(y, d.month, 1);
    const int first_wday = static_cast<int>(((first % 7) + 7 + 4) % 7);   // 1970-01-01 was a Thursday
    // First matching weekday of the month, then whole weeks. For M3.2.0 in 2024, 1 March is a
    // Friday (5), so 1 + 2 + 7 gives the 10th.
    int mday = 1 + (d.wday - first_wday + 7) % 7 + (d.week - 1) * 7;
    const int mdays = k_month_days[d.month - 1] + (d.month == 2 && leap(y) ? 1 : 0);
    // Week 5 means the last one and may overshoot: M10.5.0 in 2024 gives 1 + 5 + 28 = 34, brought
    // back to the 27th.
    while (mday > mdays)
        mday -= 7;
    return first + mday - 1;
}

// The UTC instants of the year's two changes.
void transitions(const orva_tz_rule *r, int64_t y, int64_t *start, int64_t *end)
{
    *start = date_day(y, r->start) * 86400 + r->start.secs - r->std_east;
    *end = date_day(y, r->end) * 86400 + r->end.secs - r->dst_east;
}

bool in_dst(const orva_tz_rule *r, int64_t utc)
{
    if (!r->has_dst)
        return false;
    int64_t s, e;
    // The rule's dates are local, so the year is taken from local standard time; near New Year the
    // UTC year can differ.
    transitions(r, year_of(utc + r->std_east), &s, &e);
    // A southern rule ends before it starts in the calendar year.
    return s < e ? (utc >= s && utc < e) : !(utc >= e && utc < s);
}

} // namespace

extern "C" int orva_tz_parse(const char *text, size_t len, orva_tz_rule *out)
{
    if (!out)
        return -1;
    // Written before the text is looked at, so that a later -1 leaves UTC in *out.
    set_utc(out);
    if (!text)
        return -1;
    const char *b = text, *e = text + len;
    // Only the first line counts.
    if (const void *nl = memchr(b, '\n', len))
        e = static_cast<const char *>(nl);
    while (b < e && is_blank(*b))
        b++;
    while (e > b && is_blank(e[-1]))
        e--;
    Cursor c{b, e};
    orva_tz_rule r;
    memset(&r, 0, sizeof r);
    if (!name(&c, r.std_name))
        return -1;
    if (c.at_end()) {
        // A bare name ("UTC", "GMT"): no offset.
        *out = r;
        return 0;
    }
    if (!hms(&c, 24, &r.std_east))
        return -1;
    r.std_east = -r.std_east;   // POSIX counts west as positive
    // Kept apart because the steps below write daylight fields into r before the rest of the text
    // is known to be valid; a return of 1 leaves this copy in *out.
    orva_tz_rule std_only = r;
    if (c.at_end()) {
        *out = r;
        return 0;
    }
    *out = std_only;
    if (!name(&c, r.dst_name))
        return 1;
    r.has_dst = 1;
    // Daylight time defaults to one hour ahead: "EST5EDT" gives std_east -18000 and dst_east
    // -14400.
    r.dst_east = r.std_east + 3600;
    if (!c.at_end() && c.peek() != ',') {
        int32_t off;
        if (!hms(&c, 24, &off))
            return 1;
        r.dst_east = -off;
    }
    if (c.at_end()) {
        // No dates given: the rule the C library falls back on.
        r.start = {.kind = 'M', .day = 0, .month = 3, .week = 2, .wday = 0, .secs = 7200};
        r.end = {.kind = 'M', .day = 0, .month = 11, .week = 1, .wday = 0, .secs = 7200};
        *out = r;
        return 0;
    }
    if (c.peek() != ',')
        return 1;
    c.p++;
    if (!date(&c, &r.start) || c.peek() != ',')
        return 1;
    c.p++;
    if (!date(&c, &r.end) || !c.at_end())
        return 1;
    *out = r;
    return 0;
}

extern "C" int32_t orva_tz_offset_at(const orva_tz_rule *r, int64_t utc, int *isdst)
{
    if (!r) {
        if (isdst)
            *isdst = 0;
        return 0;
    }
    const bool d = in_dst(r, utc);
    if (isdst)
        *isdst = d ? 1 : 0;
    return d ? r->dst_east : r->std_east;
}

extern "C" int64_t orva_tz_local_to_utc(const orva_tz_rule *r, int64_t local, int isdst_hint)
{
    if (!r)
        return local;
    // The local time is tried under both offsets, and a reading counts only if the rule has that
    // offset in force at the resulting instant.
    const int64_t as_std = local - r->std_east;
    if (!r->has_dst)
        return as_std;
    const int64_t as_dst = local - r->dst_east;
    const bool std_ok = !in_dst(r, as_std);
    const bool dst_ok = in_dst(r, as_dst);
    // Both hold when the clocks go back: with "EST5EDT", 01:30 that night is 05:30 UTC by daylight
    // time and 06:30 by standard time, either side of the change at 06:00.
    if (std_ok && dst_ok)
        return isdst_hint != 0 ? as_dst : as_std;
    if (std_ok)
        return as_std;
    if (dst_ok)
        return as_dst;
    // Neither holds in the skipped hour: with "EST5EDT", 02:30 becomes 07:30 UTC by the standard
    // offset, shown as 03:30, or 06:30 UTC by the daylight one, shown as 01:30.
    return isdst_hint > 0 ? as_dst : as_std;
}
