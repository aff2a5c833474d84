// Daylight-saving rules (see cloud_dst.h).
#include "cloud/cloud_dst.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cloud/cloud_iot_proxy.h"
#include "cloud/cloud_log.h"
#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"

// Turns the cloud's start and end instants into a POSIX rule text and keeps the time-zone file in
// step with it. dst_parser checks the answer, picks one start, one end and one savings value, has
// dst_rule_text build the text and stores it in the data store. write_tz_file then reads that
// section back through dst_tz_line, so the section must be written before the file. The calendar
// work rests on dst_first_weekday and dst_days_of_month, which rule_part uses both to find a date
// and to name it again after the shift to local time.
#define DST_LOG(level, ...) CLOUD_IOT_LOG(level, __VA_ARGS__)

namespace {

constexpr size_t k_rule_max = 64;

// One parsed instant in UTC. After parse_fields, week is 1 to 5, where 5 means the last one of the
// month, day is 1 for Sunday to 7 for Saturday, and mins is the minute of the day, 0 to 1439.
struct DstFields {
    int year, month, week, day, mins;
};

// One entry of the answer's "rules". The savings are minutes, held to -1440..1440 by read_rule, so
// the later cast to int cannot lose anything.
struct DstRule {
    int64_t savings;
    std::string start, end;
};

// Up to five non-empty ':'-separated decimal fields; the index of the first
// missing or malformed field, or 5.
int split_fields(const char *text, int out[5])
{
    const char *p = text;
    for (int i = 0; i < 5; i++) {
        // Runs of colons count as one separator, so an empty field is not seen as missing: the
        // next number moves up into its place.
        while (*p == ':')
            p++;
        if (!*p)
            return i;
        char *end = nullptr;
        // strtol reports overflow only through errno and does not clear it on success, so an old
        // value would make a good number look bad.
        errno = 0;
        long v = std::strtol(p, &end, 10);
        if (end == p || (*end && *end != ':') || errno || v < -100000 || v > 100000)
            return i;
        out[i] = static_cast<int>(v);
        p = end;
    }
    return 5;
}

// Returns false with a log for text without a colon, for fewer than five good fields and for
// values outside the calendar. The index from split_fields doubles as the index of the field name
// in the log, so names must keep the order of the text.
bool parse_fields(const char *text, bool is_start, DstFields *f)
{
    static const char *const names[] = {"year", "month", "week", "day", "mins"};
    int v[5] = {};
    if (!std::strchr(text, ':')) {
        DST_LOG(CLOUD_LOG_ERROR, "strtok: %s error.\n", text);
        return false;
    }
    int n = split_fields(text, v);
    if (n < 5) {
        DST_LOG(CLOUD_LOG_ERROR, "strtok: %s_%s error.\n", is_start ? "start" : "end", names[n]);
        return false;
    }
    *f = {v[0], v[1], v[2] == -1 ? 5 : v[2], v[3], v[4]};
    // Fields outside the calendar would move the instant anywhere: refused.
    if (f->year < 1970 || f->year > 9999 || f->month < 1 || f->month > 12 || f->week < 1 || f->week > 5 ||
        f->day < 1 || f->day > 7 || f->mins < 0 || f->mins >= 1440) {
        DST_LOG(CLOUD_LOG_ERROR, "dst %s fields out of range: %s\n", is_start ? "start" : "end", text);
        return false;
    }
    return true;
}

// The instant of the rule's day and minute, read as UTC, plus `extra`
// seconds, broken down at the standard zone's offset into "m.w.d/hh:mm:00".
std::string rule_part(const DstFields &f, int32_t zone_off_s, int64_t extra_s)
{
    // Finds the day of the month for the wanted weekday. March 2024 starts on a Friday (5); its
    // second Sunday has d = 0, which is before 5, so dom = 7 * 2 + 0 - 5 + 1 = 10.
    const int first = dst_first_weekday(f.year, f.month);
    const int d = f.day - 1;
    int dom = d >= first ? 7 * (f.week - 1) + d - first + 1 : 7 * f.week + d - first + 1;
    // Week 5 can run past the end of a month that has the weekday only four times. The last Sunday
    // of April 2024 first gives 35, and 35 - 7 = 28 is the right day.
    if (dom > dst_days_of_month(f.year, f.month))
        dom -= 7;
    struct tm tm {};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = dom;
    tm.tm_hour = f.mins / 60;
    tm.tm_min = f.mins % 60;
    // timegm reads the fields as UTC whatever the process's time zone is. Adding the zone offset
    // and breaking the sum down with gmtime_r then gives local fields without touching TZ.
    const time_t instant = timegm(&tm) + static_cast<time_t>(extra_s);
    const time_t local = instant + zone_off_s;
    struct tm lt {};
    gmtime_r(&local, &lt);
    // The shift can cross midnight or a month end, so month, week and weekday are worked out again
    // from the local date. For 10 March 2024, a Sunday, week = (5 + 10 - 1 - 0) / 7 + 0 = 2.
    const int month = lt.tm_mon + 1, day = lt.tm_mday, wday = lt.tm_wday;
    const int f2 = dst_first_weekday(lt.tm_year + 1900, month);
    int week = (f2 + day - 1 - wday) / 7 + (wday >= f2 ? 1 : 0);
    // A day within the last seven of its month is written as week 5, which POSIX reads as the last
    // such weekday. In a month of 31 days this starts at day 25.
    if (day + 6 >= dst_days_of_month(lt.tm_year + 1900, month))
        week = 5;
    char out[40];
    std::snprintf(out, sizeof out, "%d.%d.%d/%02d:%02d:00", month, week, wday, lt.tm_hour, lt.tm_min);
    return out;
}

// The device's zone text ("UTC+08:00") of "/system/basic".
std::string device_zone()
{
    SystemBasic sb{};
    ds_read(SYSTEM_BASIC_PATH, &sb, sizeof sb);
    char tz[33] = {};
    std::memcpy(tz, sb.timezone, 32);
    return tz;
}

// Clears the field first so that no tail of a longer old rule remains, then stores at most 64
// bytes. No terminator is added, which is why readers copy the field into a buffer of k_rule_max +
// 1 zeroed bytes.
void copy_rule(SystemDst *dst, const char *text)
{
    std::memset(dst->dst_rule, 0, sizeof dst->dst_rule);
    std::memcpy(dst->dst_rule, text, strnlen(text, k_rule_max));
}

// Fills r from entry i and returns false at the first field that is absent, empty or out of range.
// The texts are copied into strings, so the rule does not depend on the JSON object afterwards.
bool read_rule(json_object *rules, size_t i, DstRule *r)
{
    json_object *e = jso_array_get_idx(rules, i);
    if (!e) {
        DST_LOG(CLOUD_LOG_ERROR, "no rule entry index : %d.\n", static_cast<int>(i));
        return false;
    }
    if (jso_obj_get_int(e, "dstSavings", &r->savings) != 0 || r->savings < -1440 || r->savings > 1440) {
        DST_LOG(CLOUD_LOG_ERROR, "no dstSavings.\n");
        return false;
    }
    const char *s = jso_obj_get_string_origin(e, "startDST");
    if (!s || !*s) {
        DST_LOG(CLOUD_LOG_ERROR, "no startDST.\n");
        return false;
    }
    const char *en = jso_obj_get_string_origin(e, "endDST");
    if (!en || !*en) {
        DST_LOG(CLOUD_LOG_ERROR, "no endDST.\n");
        return false;
    }
    r->start = s;
    r->end = en;
    return true;
}

} // namespace

extern "C" int dst_days_of_month(int year, int month)
{
    if (month == 2)
        return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 29 : 28;
    if (month >= 1 && month <= 7)
        return month % 2 ? 31 : 30;
    if (month >= 8 && month <= 12)
        return month % 2 ? 30 : 31;
    return 0;
}

// Zeller-style weekday formula in which January and February count as months 13 and 14 of the year
// before, so a leap day falls at the end of the counted year. March 2024 gives 2524 % 7 = 4, a
// Friday counted from Monday, and is returned as 5.
extern "C" int dst_first_weekday(int year, int month)
{
    int m = month, y = year;
    if (m < 3) {
        m += 12;
        y -= 1;
    }
    // 0 Monday .. 6 Sunday, turned into 0 Sunday .. 6 Saturday.
    const int r = (1 + 2 * m + 3 * (m + 1) / 5 + y + y / 4 - y / 100 + y / 400) % 7;
    return (r + 1) % 7;
}

// Reads the zone by position: the sign at index 3, the hours at 4 and the minutes at 7.
// "UTC-08:00" with 60 minutes of savings, start "2024:3:2:1:600" and end "2024:11:1:1:540" gives
// "DST+07:00,M3.2.0/02:00:00,M11.1.0/02:00:00". The savings are added to the end only, because
// POSIX states the end in daylight time.
extern "C" int dst_rule_text(const char *zone, int savings, const char *start, const char *end, char *out,
                             size_t size)
{
    if (!zone || !start || !end || !out || size == 0)
        return -1;
    char hh[3] = {}, mm[3] = {};
    const size_t zl = std::strlen(zone);
    const char sign = zl > 3 ? zone[3] : 0;
    if (zl >= 9) {
        std::memcpy(hh, zone + 4, 2);
        std::memcpy(mm, zone + 7, 2);
    }
    const int z = std::atoi(hh) * 60 + std::atoi(mm);
    int32_t zone_off = 0;
    int day_off = 0;
    const char *day_sign = "";
    // POSIX offsets are positive west of Greenwich, so the signs turn round: UTC+01:00 with 60
    // minutes becomes DST-02:00. West of Greenwich the savings reduce the offset and can carry it
    // past zero, as UTC-00:30 with 60 minutes becomes DST-00:30.
    if (sign == '+') {
        zone_off = z * 60;
        day_off = z + savings;
        day_sign = "-";
    } else if (sign == '-') {
        zone_off = -z * 60;
        if (savings > z) {
            day_off = savings - z;
            day_sign = "-";
        } else {
            day_off = z - savings;
            day_sign = "+";
        }
    }
    DstFields fs{}, fe{};
    std::string text;
    if (parse_fields(start, true, &fs) && parse_fields(end, false, &fe)) {
        char name[32];
        std::snprintf(name, sizeof name, "DST%s%02d:%02d", day_sign, day_off / 60, day_off % 60);
        text = std::string(name) + ",M" + rule_part(fs, zone_off, 0) + ",M" +
               rule_part(fe, zone_off, static_cast<int64_t>(savings) * 60);
    } else {
        text = ",M,M";
    }
    std::snprintf(out, size, "%s", text.c_str());
    return 0;
}

extern "C" int dst_tz_line(char *out, size_t size)
{
    if (!out || size == 0)
        return -1;
    SystemDst dst{};
    ds_read(SYSTEM_DST_PATH, &dst, sizeof dst);
    std::string zone = device_zone();
    if (size_t p = zone.find("UTC"); p != std::string::npos)
        zone.replace(p, 3, "GMT");
    // The same sign reversal for the standard zone: "UTC+08:00" becomes "GMT-08:00". A zone text
    // with neither sign is refused.
    if (size_t p = zone.find('+'); p != std::string::npos) {
        zone[p] = '-';
    } else if (size_t q = zone.find('-'); q != std::string::npos) {
        zone[q] = '+';
    } else {
        DST_LOG(CLOUD_LOG_ERROR, "illegal timezone format: %s\n", zone.c_str());
        return -1;
    }
    char rule[k_rule_max + 1] = {};
    std::memcpy(rule, dst.dst_rule, k_rule_max);
    // The rule follows the zone directly, without a separator, and only when daylight saving is
    // enabled, an answer has been processed and that answer held a rule.
    const bool with_rule = dst.enabled && dst.synced && dst.has_rule;
    std::snprintf(out, size, "%s%s", zone.c_str(), with_rule ? rule : "");
    return 0;
}

// The line is made before the file is opened, because opening with "w" empties it: an illegal zone
// leaves the existing file as it was.
extern "C" int write_tz_file(void)
{
    char line[160];
    if (dst_tz_line(line, sizeof line) != 0)
        return -1;
    const std::string path = orva_path(std::string_view("/tmp/TZ"));
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) {
        DST_LOG(CLOUD_LOG_ERROR, "fp open error: %d, %s\n", errno, std::strerror(errno));
        return -1;
    }
    std::fprintf(f, "%s\n", line);
    std::fclose(f);
    return 0;
}

// Starts from the stored record so that fields the answer does not carry, such as enabled, survive
// the write. Once "rules" is present the section is marked synced and written even if the rules
// were refused; has_rule is then 0 and the old text stays, while an empty array also clears the
// text.
extern "C" int dst_parser(json_object *answer)
{
    if (!answer)
        return -1;
    SystemDst dst{};
    ds_read(SYSTEM_DST_PATH, &dst, sizeof dst);
    json_object *result = jso_get(answer, "result");
    if (!result) {
        DST_LOG(CLOUD_LOG_ERROR, "no result.\n");
        return -1;
    }
    json_object *rules = jso_get(result, "rules");
    if (!rules) {
        DST_LOG(CLOUD_LOG_ERROR, "no rules.\n");
        return -1;
    }
    bool log_rule = false;
    if (!json_object_is_type(rules, json_type_array)) {
        DST_LOG(CLOUD_LOG_ERROR, "json parse array \"rules\" failed.\n");
        dst.has_rule = 0;
    } else {
        const size_t n = jso_array_length(rules);
        DstRule r[2];
        bool ok = true;
        // The count is checked before the loop because r has room for two entries; ok then keeps
        // the loop from running.
        if (n > 2) {
            DST_LOG(CLOUD_LOG_ERROR, "num of DST rules error, rules_count: %d.\n", static_cast<int>(n));
            ok = false;
        }
        for (size_t i = 0; ok && i < n; i++)
            ok = read_rule(rules, i, &r[i]);
        if (!ok) {
            DST_LOG(CLOUD_LOG_ERROR, "get dst form json obj failed.\n");
            dst.has_rule = 0;
        } else if (n == 0) {
            dst.has_rule = 0;
            copy_rule(&dst, "");
            log_rule = true;
        } else {
            dst.has_rule = static_cast<int32_t>(n);
            std::string start = r[0].start, end = r[0].end;
            int64_t savings = r[0].savings;
            // With two entries the start comes from the one with the later start year and the end
            // from the other. For start years 2023 and 2024, s is 1: the start is from the 2024
            // entry and the end from the 2023 entry. From July on the savings are those of the
            // later entry, before that those of the earlier one.
            if (n == 2) {
                const time_t now = orva_time(nullptr);
                struct tm lt {};
                orva_localtime_r(&now, &lt);
                const int month = lt.tm_mon + 1;
                msg_push_log(4, __func__, __LINE__, "[CloudIot]current month :%d", month);
                const int y0 = std::atoi(r[0].start.c_str()), y1 = std::atoi(r[1].start.c_str());
                const int s = y0 < y1 ? 1 : 0;
                start = r[s].start;
                end = r[1 - s].end;
                savings = month > 6 ? r[s].savings : r[1 - s].savings;
            }
            char text[160];
            dst_rule_text(device_zone().c_str(), static_cast<int>(savings), start.c_str(), end.c_str(), text,
                          sizeof text);
            copy_rule(&dst, text);
            log_rule = true;
        }
    }
    if (log_rule) {
        char rule[k_rule_max + 1] = {};
        std::memcpy(rule, dst.dst_rule, k_rule_max);
        msg_push_log(4, __func__, __LINE__, "[CloudIot]DST: %s", rule);
    }
    dst.synced = 1;
    // Saved without DS_FLAG_NOTIFY: cloud_iot watches this section and restarts its rule timer
    // when told of a change.
    ds_advanced_write(SYSTEM_DST_PATH, &dst, sizeof dst, DS_FLAG_SAVE);
    write_tz_file();
    cloud_iot_set_dst_obtained(1);
    return 0;
}
