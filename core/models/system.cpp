// Basic system settings: time zone and time mode, NTP server, daylight-saving
// rules, alias, avatar and location, onboarding state, clock and last alarm;
// and the smart-data switch.
//
// The time-zone and alias sections are read and written by their own hooks
// (they validate the texts and save with a change notice); the check keeps
// internal writers and the NTP server honest.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "core/models/model_desc.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "platform/jso.h"
#include "platform/utils.h"

namespace {

// Describes the system and smart_data sections to the data store and supplies the code that checks
// and serves them. The constant tables build upward from options through segments, sections and
// tables to a module, and registration hands over the two finished modules. JSON requests for the
// basic, sys and last-alarm sections go through hooks that convert between JSON members and the
// stored record, while the check judges a candidate area before it is accepted. Two return
// conventions meet here: data store reads and writes give 0 on failure, but hooks, checks and the
// JSON add calls give 0 on success.
MD_NAMES(k_timing_mode, "manual", "ntp");

const ds_option_desc k_device_status_opts[] = {MD_U8(SystemDeviceStatus, device_status, 0)};
const ds_option_desc k_clock_status_opts[] = {MD_U32(SystemClockStatus, seconds_from_1970, 0)};
// The last number of a text option leaves out the terminating NUL, and the offsets must match the
// struct. The alias takes bytes 0 to 32, so the switch starts at the next multiple of four, 36.
const ds_option_desc k_sys_opts[] = {
    MD_STR(SystemSys, dev_alias, 0, 32),
    MD_SW(SystemSys, diagnose_mode, 36),
    MD_STR(SystemSys, avatar, 40, 32),
    MD_I32(SystemSys, longitude, 76),
    MD_I32(SystemSys, latitude, 80),
};
// The stored timing mode is the index into the name list, so 0 is manual and 1 is ntp. The check
// and both basic hooks use these numbers directly, so reordering the names would break them.
// Nothing is padded between the texts: 4 + 32 + 1 gives 37 for the zone id.
const ds_option_desc k_basic_opts[] = {
    MD_ENUM(SystemBasic, timing_mode, 0, k_timing_mode),
    MD_STR(SystemBasic, timezone, 4, 32),
    MD_STR(SystemBasic, zone_id, 37, 64),
};
const ds_option_desc k_ntp_opts[] = {MD_STR(SystemNtp, server, 0, 255)};
const ds_option_desc k_dst_opts[] = {
    MD_I32(SystemDst, enabled, 0),
    MD_I32(SystemDst, synced, 4),
    MD_I32(SystemDst, has_rule, 8),
    MD_STR(SystemDst, dst_rule, 12, 64),
};
// Each text takes 65 bytes with its NUL, so the offsets step by 65 from 12: 77, 142, 207 and on to
// 532. Changing one length moves all the fields after it.
const ds_option_desc k_dst_manual_opts[] = {
    MD_SW(SystemDstManual, enabled, 0),
    MD_I32(SystemDstManual, synced, 4),
    MD_I32(SystemDstManual, dst_savings, 8),
    MD_STR(SystemDstManual, dst_offset, 12, 64),
    MD_STR(SystemDstManual, start_month, 77, 64),
    MD_STR(SystemDstManual, start_week, 142, 64),
    MD_STR(SystemDstManual, start_day, 207, 64),
    MD_STR(SystemDstManual, start_hour, 272, 64),
    MD_STR(SystemDstManual, end_month, 337, 64),
    MD_STR(SystemDstManual, end_week, 402, 64),
    MD_STR(SystemDstManual, end_day, 467, 64),
    MD_STR(SystemDstManual, end_hour, 532, 64),
};
const ds_option_desc k_onboarding_opts[] = {
    MD_I32(SystemOnboardingStatus, finished, 0),
    MD_I32(SystemOnboardingStatus, eth_plugged, 4),
    MD_I32(SystemOnboardingStatus, wifi_reset, 8),
};
const ds_option_desc k_last_alarm_opts[] = {
    MD_U32(SystemLastAlarmInfo, last_alarm_time, 0),
    MD_STR(SystemLastAlarmInfo, last_alarm_type, 4, 32),
};

// One access rule for the nine segments below: read and write, root.
#define SYS_SEG(n, S, o) MD_SEG(n, DS_LIMIT_RW, DS_ACCESS_ROOT, S, o)
const ds_segment_desc k_device_status_seg[] = {SYS_SEG("device_status", SystemDeviceStatus, k_device_status_opts)};
const ds_segment_desc k_clock_status_seg[] = {SYS_SEG("clock_status", SystemClockStatus, k_clock_status_opts)};
const ds_segment_desc k_sys_seg[] = {SYS_SEG("sys", SystemSys, k_sys_opts)};
const ds_segment_desc k_basic_seg[] = {SYS_SEG("basic", SystemBasic, k_basic_opts)};
const ds_segment_desc k_ntp_seg[] = {SYS_SEG("ntp", SystemNtp, k_ntp_opts)};
const ds_segment_desc k_dst_seg[] = {SYS_SEG("dst", SystemDst, k_dst_opts)};
const ds_segment_desc k_dst_manual_seg[] = {SYS_SEG("dst_manual", SystemDstManual, k_dst_manual_opts)};
const ds_segment_desc k_onboarding_seg[] = {SYS_SEG("onboarding_status", SystemOnboardingStatus, k_onboarding_opts)};
const ds_segment_desc k_last_alarm_seg[] = {SYS_SEG("last_alarm_info", SystemLastAlarmInfo, k_last_alarm_opts)};
#undef SYS_SEG

const ds_section_desc k_device_status_sec[] = {{"device_status", 1, k_device_status_seg}};
const ds_section_desc k_clock_status_sec[] = {{"clock_status", 1, k_clock_status_seg}};
const ds_section_desc k_sys_sec[] = {{"sys", 1, k_sys_seg}};
const ds_section_desc k_basic_sec[] = {{"basic", 1, k_basic_seg}};
const ds_section_desc k_ntp_sec[] = {{"ntp", 1, k_ntp_seg}};
const ds_section_desc k_dst_sec[] = {{"dst", 1, k_dst_seg}};
const ds_section_desc k_dst_manual_sec[] = {{"dst_manual", 1, k_dst_manual_seg}};
const ds_section_desc k_onboarding_sec[] = {{"onboarding_status", 1, k_onboarding_seg}};
const ds_section_desc k_last_alarm_sec[] = {{"last_alarm_info", 1, k_last_alarm_seg}};
// Table and section names can differ, as in "setting" with "basic" or "timing" with "ntp", and the
// hooks are registered by both. The sections that the set hooks save sit in DS_ATTR_CONFIG tables;
// the two status tables and the last alarm are DS_ATTR_DYNAMIC.
const ds_table_desc k_system_tables[] = {
    {"device_status", DS_ATTR_DYNAMIC, 0, 0, 1, k_device_status_sec},
    {"clock_status", DS_ATTR_DYNAMIC, 0, 0, 1, k_clock_status_sec},
    {"system", DS_ATTR_CONFIG, 0, 0, 1, k_sys_sec},
    {"setting", DS_ATTR_CONFIG, 0, 0, 1, k_basic_sec},
    {"timing", DS_ATTR_CONFIG, 0, 0, 1, k_ntp_sec},
    {"dst", DS_ATTR_CONFIG, 0, 0, 1, k_dst_sec},
    {"dst_manual", DS_ATTR_CONFIG, 0, 0, 1, k_dst_manual_sec},
    {"onboarding", DS_ATTR_CONFIG, 0, 0, 1, k_onboarding_sec},
    {"last_alarm_info", DS_ATTR_DYNAMIC, 0, 0, 1, k_last_alarm_sec},
};

int system_init_hooks()
{
    // Results are or-ed together, so a failed registration does not keep the later ones from being
    // tried, and one failure is enough to return -1.
    int failed = 0;
    // Admin or root by the hooks; the root-only segments narrow it to root.
    failed |= ds_register_get_json_ex("system", "setting", "basic", system_basic_get, DS_ALLOW_DEFAULT);
    failed |= ds_register_set_json_ex("system", "setting", "basic", system_basic_set, DS_ALLOW_DEFAULT);
    failed |= ds_register_get_json_ex("system", "system", "sys", system_sys_get, DS_ALLOW_DEFAULT);
    failed |= ds_register_set_json_ex("system", "system", "sys", system_sys_set, DS_ALLOW_DEFAULT);
    // The last alarm gets a read hook and no set hook.
    failed |= ds_register_get_json_ex("system", "last_alarm_info", "last_alarm_info", system_last_alarm_get,
                                      DS_ALLOW_DEFAULT);
    if (failed)
        MODELS_LOG(3, "[SYSTEM]register system hooks failed.");
    return failed ? -1 : 0;
}

// The NTP server is watched too: a set of it alone reaches the check only
// through its own watch.
const ds_watch k_system_watch[] = {
    {SYSTEM_SYS_PATH, DS_WATCH_CHECK}, {SYSTEM_BASIC_PATH, DS_WATCH_CHECK}, {SYSTEM_NTP_PATH, DS_WATCH_CHECK}};
// The check runs for the three watched paths and covers exactly those sections; a rule for another
// section, such as dst, would need a watch as well.
const ds_module_desc k_system = {
    .name = "system",
    .init = system_init_hooks,
    .check = system_check,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = md::count(k_system_tables),
    .tables = k_system_tables,
    .watch_count = md::count(k_system_watch),
    .watches = k_system_watch,
};

// ---- smart_data

const ds_option_desc k_smart_data_opts[] = {MD_SW(SmartDataStatus, enabled, 0)};
const ds_segment_desc k_smart_data_seg[] = {
    MD_SEG("status", DS_LIMIT_RW, DS_ACCESS_ROOT, SmartDataStatus, k_smart_data_opts)};
const ds_section_desc k_smart_data_sec[] = {{"status", 1, k_smart_data_seg}};
const ds_table_desc k_smart_data_tables[] = {{"smart_data", DS_ATTR_CONFIG, 0, 0, 1, k_smart_data_sec}};
// Accepts any candidate: the switch has no rule that depends on other settings.
int smart_data_check(ds_bin_area *)
{
    return 0;
}
const ds_watch k_smart_data_watch[] = {{"/smart_data/status", DS_WATCH_CHECK}};
const ds_module_desc k_smart_data = {
    .name = "smart_data",
    .init = nullptr,
    .check = smart_data_check,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = md::count(k_smart_data_tables),
    .tables = k_smart_data_tables,
    .watch_count = md::count(k_smart_data_watch),
    .watches = k_smart_data_watch,
};

// ---- helpers

size_t text_len(const char *field, size_t size)
{
    // Stops at the field's end, so a text without a NUL yields the full field size instead of
    // running into the next member. The alias check relies on this to see an overlong text.
    return strnlen(field, size);
}

void copy_text(char *field, size_t size, const char *text)
{
    // Clearing the whole field first removes the tail of a longer old text and leaves the last
    // byte as NUL. Records can then be compared byte by byte.
    std::memset(field, 0, size);
    size_t n = std::strlen(text);
    // A longer text is cut to size - 1 bytes, so size must be at least 1. The set hooks check the
    // length beforehand, to report an error rather than store a cut text.
    std::memcpy(field, text, n < size - 1 ? n : size - 1);
}

// A text member of `lo` to `hi` characters, or null.
const char *text_member(json_object *obj, const char *key, size_t lo, size_t hi)
{
    const char *s = jso_obj_get_string_origin(obj, key);
    if (!s)
        return nullptr;
    // The length counts bytes, so a UTF-8 character of three bytes uses up three of the limit.
    // Null stands for a missing member and for a bad length alike; callers with optional members
    // test for presence first.
    size_t n = std::strlen(s);
    return n >= lo && n <= hi ? s : nullptr;
}

// Digits and dots only: the text means an IPv4 address.
bool looks_ipv4(const char *s)
{
    // An empty text is no address and goes on to the domain check.
    if (!*s)
        return false;
    for (; *s; s++) {
        if (!((*s >= '0' && *s <= '9') || *s == '.'))
            return false;
    }
    return true;
}

int check_ntp_server(const char *server)
{
    if (looks_ipv4(server)) {
        if (!valid_ip_addr(server) || is_multi_ip(server)) {
            MODELS_LOG(2, "[SYSTEM]invalid ntp server address.");
            return MODELS_ERR_INVALID_IP;
        }
        return 0;
    }
    if (!valid_domain(server)) {
        MODELS_LOG(2, "[SYSTEM]invalid ntp server name.");
        return MODELS_ERR_INVALID_DOMAIN;
    }
    return 0;
}

} // namespace

extern "C" int system_check(ds_bin_area *cand)
{
    SystemBasic basic;
    // A zero return means the section could not be taken from the candidate, and its rules are
    // skipped. The same holds for the two sections below.
    if (ds_read_from_blob(cand, SYSTEM_BASIC_PATH, &basic, sizeof basic) != 0) {
        if (basic.timing_mode > 1)
            return MODELS_ERR_TIME_MODE;
        uint32_t upload = 0;
        // An unreadable upload switch counts as off, so it does not block manual time.
        if (ds_read(CLOUD_STORAGE_UPLOAD_ENABLE_PATH, &upload, sizeof upload) == 0)
            upload = 0;
        // Manual time is refused while cloud storage upload is enabled: mode 0 with upload 1
        // fails, mode 1 with upload 1 passes.
        if (upload != 0 && basic.timing_mode == 0)
            return MODELS_ERR_MANUAL_TIME;
    }
    SystemSys sys;
    if (ds_read_from_blob(cand, SYSTEM_SYS_PATH, &sys, sizeof sys) != 0) {
        SystemSys stored;
        // The alias rule needs the stored value for comparison, so the candidate is refused if
        // that cannot be read.
        if (ds_read(SYSTEM_SYS_PATH, &stored, sizeof stored) == 0)
            return DS_ERR_INTERNAL;
        size_t n = text_len(sys.dev_alias, sizeof sys.dev_alias);
        // The lengths are compared first, so the byte comparison runs over n bytes that both texts
        // have.
        bool differs = n != text_len(stored.dev_alias, sizeof stored.dev_alias) ||
                       std::memcmp(sys.dev_alias, stored.dev_alias, n) != 0;
        // Only a changed alias must have 1 to 32 bytes. A stored empty alias therefore does not
        // block a change to the avatar or location in the same record.
        if (differs && (n == 0 || n > 32))
            return MODELS_ERR_TEXT_LENGTH;
    }
    SystemNtp ntp;
    if (ds_read_from_blob(cand, SYSTEM_NTP_PATH, &ntp, sizeof ntp) != 0) {
        // The server is used as a C string from here on, so the local copy is closed at its last
        // byte first.
        ntp.server[sizeof ntp.server - 1] = '\0';
        int r = check_ntp_server(ntp.server);
        if (r != 0)
            return r;
    }
    return 0;
}

extern "C" int system_basic_get(ds_request *, json_object *answer)
{
    SystemBasic b;
    if (!answer || ds_read(SYSTEM_BASIC_PATH, &b, sizeof b) == 0)
        return DS_ERR_INTERNAL;
    // The record comes back as raw bytes; closing both texts keeps the JSON calls inside their
    // fields.
    b.timezone[sizeof b.timezone - 1] = '\0';
    b.zone_id[sizeof b.zone_id - 1] = '\0';
    // A single | makes all the adds run and leaves a nonzero result if one fails. A mode other
    // than 1 is shown as manual.
    int r = jso_add_string(answer, "timing_mode", b.timing_mode == 1 ? "ntp" : "manual") |
            jso_add_string(answer, "zone_id", b.zone_id) | jso_add_string(answer, "timezone", b.timezone);
    return r == 0 ? 0 : DS_ERR_INTERNAL;
}

extern "C" int system_basic_set(ds_request *, int, const char *, json_object *obj, int)
{
    if (!obj)
        return DS_ERR_UNSUPPORTED;
    // Both texts are required in every request, even one meant to change just the mode. They are
    // checked before anything is read or written.
    const char *tz = text_member(obj, "timezone", 1, 31);
    const char *zone = text_member(obj, "zone_id", 1, 63);
    if (!tz || !zone)
        return MODELS_ERR_TEXT_LENGTH;
    // A request without timing_mode selects ntp, even when manual is stored. A member that is
    // present must be one of the two names; a value with no text is refused too.
    uint32_t mode = 1;
    if (jso_get(obj, "timing_mode")) {
        const char *m = jso_obj_get_string_origin(obj, "timing_mode");
        if (m && std::strcmp(m, "ntp") == 0)
            mode = 1;
        else if (m && std::strcmp(m, "manual") == 0)
            mode = 0;
        else
            return MODELS_ERR_UNKNOWN_TIME_MODE;
    }
    SystemBasic b;
    if (ds_read(SYSTEM_BASIC_PATH, &b, sizeof b) == 0)
        return DS_ERR_INTERNAL;
    copy_text(b.timezone, sizeof b.timezone, tz);
    copy_text(b.zone_id, sizeof b.zone_id, zone);
    b.timing_mode = mode;
    // This write comes before the dst update, so an error returned further down does not mean the
    // new zone was left unstored.
    if (ds_advanced_write(SYSTEM_BASIC_PATH, &b, sizeof b, DS_FLAG_NOTIFY | DS_FLAG_SAVE) == 0)
        return DS_ERR_INTERNAL;
    // A new zone invalidates the rule learnt for the old one.
    SystemDst dst;
    if (ds_read(SYSTEM_DST_PATH, &dst, sizeof dst) == 0)
        return DS_ERR_INTERNAL;
    // Just the flag changes; the rule text and the enabled state are written back as read. It is
    // cleared even when the request repeats the current zone, and this write is saved without a
    // change notice.
    dst.synced = 0;
    if (ds_advanced_write(SYSTEM_DST_PATH, &dst, sizeof dst, DS_FLAG_SAVE) == 0)
        return DS_ERR_INTERNAL;
    return 0;
}

extern "C" int system_sys_get(ds_request *, json_object *answer)
{
    SystemSys s;
    if (!answer || ds_read(SYSTEM_SYS_PATH, &s, sizeof s) == 0)
        return DS_ERR_INTERNAL;
    s.dev_alias[sizeof s.dev_alias - 1] = '\0';
    s.avatar[sizeof s.avatar - 1] = '\0';
    // The switch goes out as "on" or "off", the coordinates as plain integers in the stored unit.
    int r = jso_add_string(answer, "dev_alias", s.dev_alias) |
            jso_add_string(answer, "diagnose_mode", s.diagnose_mode ? "on" : "off") |
            jso_add_string(answer, "avatar", s.avatar) | jso_add_int(answer, "longitude", s.longitude) |
            jso_add_int(answer, "latitude", s.latitude);
    return r == 0 ? 0 : DS_ERR_INTERNAL;
}

extern "C" int system_sys_set(ds_request *, int, const char *, json_object *obj, int)
{
    if (!obj)
        return DS_ERR_UNSUPPORTED;
    SystemSys s;
    if (ds_read(SYSTEM_SYS_PATH, &s, sizeof s) == 0)
        return DS_ERR_INTERNAL;
    // Kept to tell at the end whether the request changed anything.
    SystemSys before = s;
    struct {
        const char *key;
        char *field;
        size_t size;
    } texts[] = {{"avatar", s.avatar, sizeof s.avatar}, {"dev_alias", s.dev_alias, sizeof s.dev_alias}};
    // Absent members keep their stored value, so a request may carry any subset. An error in one
    // member returns before the write, so nothing of the request is stored.
    for (auto &t : texts) {
        if (!jso_get(obj, t.key))
            continue;
        const char *v = text_member(obj, t.key, 1, 32);
        if (!v)
            return MODELS_ERR_TEXT_LENGTH;
        // An equal text is not copied again: that could alter leftover bytes behind its NUL and
        // make the final comparison see a change where there is none.
        if (std::strncmp(t.field, v, t.size) != 0)
            copy_text(t.field, t.size, v);
    }
    if (jso_get(obj, "diagnose_mode")) {
        const char *d = jso_obj_get_string_origin(obj, "diagnose_mode");
        // Unlike the texts, a wrong value gives no error: whatever is not exactly "on" turns the
        // mode off.
        s.diagnose_mode = d && std::strcmp(d, "on") == 0 ? 1 : 0;
    }
    // The range is tested at 64 bits, before narrowing. Cut to 32 bits first, 4294967297 would
    // turn into 1 and pass.
    int64_t lon = s.longitude, lat = s.latitude;
    struct {
        const char *key;
        int64_t *value;
        int64_t limit;
    } coords[] = {{"longitude", &lon, 1800000}, {"latitude", &lat, 900000}};
    for (auto &c : coords) {
        if (!jso_get(obj, c.key))
            continue;
        // The limits themselves are allowed: latitude 900000 passes, 900001 is refused.
        if (jso_obj_get_int(obj, c.key, c.value) != 0 || *c.value < -c.limit || *c.value > c.limit)
            return DS_ERR_UNSUPPORTED;
    }
    s.longitude = static_cast<int32_t>(lon);
    s.latitude = static_cast<int32_t>(lat);
    // A request that changes nothing succeeds without a save or a change notice.
    if (std::memcmp(&s, &before, sizeof s) == 0)
        return 0;
    if (ds_advanced_write(SYSTEM_SYS_PATH, &s, sizeof s, DS_FLAG_NOTIFY | DS_FLAG_SAVE) == 0)
        return DS_ERR_INTERNAL;
    return 0;
}

extern "C" int system_last_alarm_get(ds_request *, json_object *answer)
{
    SystemLastAlarmInfo a;
    if (!answer || ds_read(SYSTEM_LAST_ALARM_PATH, &a, sizeof a) == 0)
        return DS_ERR_INTERNAL;
    a.last_alarm_type[sizeof a.last_alarm_type - 1] = '\0';
    // The largest 32-bit value, 4294967295, needs 10 digits and a NUL, so 16 bytes suffice. The
    // time is sent as text, not as a JSON number.
    char time[16];
    std::snprintf(time, sizeof time, "%u", static_cast<unsigned>(a.last_alarm_time));
    int r = jso_add_string(answer, "last_alarm_type", a.last_alarm_type) | jso_add_string(answer, "last_alarm_time", time);
    return r == 0 ? 0 : DS_ERR_INTERNAL;
}

extern "C" void system_models_register(void)
{
    // The descriptors are constants at file level, so the pointers passed here stay valid for the
    // life of the process.
    models_register_module("system", &k_system);
    models_register_module("smart_data", &k_smart_data);
}
