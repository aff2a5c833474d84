// The record plan module (see record_plan.h).
#include "storage/record/record_plan.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/datastore/ds_errors.h"
#include "core/models/model_desc.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

// Turns a stored week of minute ranges into the recording mode for the present moment and arms one
// timer for the next moment that mode can change. Settings go from the data store through
// load_record_plan_cfg into g_plan, and do_rec_plan picks today's slice, lets rec_plan_decide
// choose, sends the result and rearms. Start, reload, a clock calibration and the timer itself all
// lead to do_rec_plan, sharing g_week and g_timer without a lock, so they must stay on one thread.
// The JSON hooks convert between the same week array and text, and a change is written to the
// store before it is reloaded from there.
#define PLAN_LOG(level, ...) msg_debug(3, 41, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

constexpr const char *k_channel_path = "/record_plan/chn1_channel";
constexpr const char *k_week_prefix = "/record_plan/week_plan";

const char *const k_days[REC_PLAN_DAYS] = {"monday", "tuesday", "wednesday", "thursday",
                                            "friday", "saturday", "sunday"};

// week points at g_week, so filling it through this pointer also changes what record_plan_week
// returns.
struct RecPlan {
    uint32_t enable;
    RecordPlanSection *week;
};

RecordPlanSection g_week[REC_PLAN_SECTIONS];
RecPlan g_plan = {0, g_week};
// Holds -1 whenever no timer is pending. Every path that adds, cancels or consumes the timer has
// to keep this true, because record_plan_start and delete_timer decide by it.
int g_timer = -1;

const ds_option_desc k_channel_opts[] = {MD_SW(RecordPlanChannel, enabled, 0)};
// The numbers agree with the byte offsets in the 6-byte packed section: type at 0, start_minute at
// 2, end_minute at 4. Byte 1 is the reserved field and has no option here, so a change of the
// struct layout must be matched in this table.
const ds_option_desc k_week_opts[] = {
    MD_U8(RecordPlanSection, type, 0),
    MD_U16(RecordPlanSection, start_minute, 2),
    MD_U16(RecordPlanSection, end_minute, 4),
};
const ds_segment_desc k_channel_seg[] = {
    MD_SEG("chn1_channel", DS_LIMIT_RW, DS_ACCESS_ROOT, RecordPlanChannel, k_channel_opts)};
const ds_segment_desc k_week_tmpl[] = {MD_SEG("week_plan", DS_LIMIT_RW, DS_ACCESS_ROOT, RecordPlanSection, k_week_opts)};
const ds_section_desc k_channel_sec[] = {{"chn1_channel", 1, k_channel_seg}};
const ds_table_desc k_tables[] = {
    {"chn1_channel", DS_ATTR_CONFIG, 0, 0, 1, k_channel_sec},
    // All 168 sections exist from the start: the day-string hook writes them
    // in place.
    {"week_plan", DS_ATTR_LIST_CONFIG, DS_TABLE_PREALLOC, REC_PLAN_SECTIONS, 1, k_week_tmpl},
};
const ds_watch k_watches[] = {{"/record_plan/chn1_channel", DS_WATCH_CHECK}, {"/record_plan/week_plan", DS_WATCH_CHECK}};

// There is no reload callback in this table; ds_cb_set_plan calls record_plan_reload itself once
// it has written the new values.
const ds_module_desc k_record_plan = {
    .name = "record_plan",
    .init = record_plan_init,
    .check = record_plan_check,
    .reload = nullptr,
    .start = record_plan_start,
    .stop = record_plan_stop,
    .table_count = md::count(k_tables),
    .tables = k_tables,
    .watch_count = md::count(k_watches),
    .watches = k_watches,
};

// n counts from 1, while the week array counts from 0, so callers pair path n with element n - 1.
void section_path(int n, char *buf, size_t size)
{
    snprintf(buf, size, "%s_%d", k_week_prefix, n);
}

// A section that is absent or has another size becomes all zero, which means type 0 and is skipped
// by rec_plan_decide. One unreadable section therefore never keeps an older value in the array.
void read_week(RecordPlanSection *week)
{
    for (int n = 1; n <= REC_PLAN_SECTIONS; n++) {
        // Exactly large enough: the prefix has 22 characters, "_168" adds 4 and the terminator 1.
        // A longer prefix or a four-digit section number needs a bigger buffer, or snprintf cuts
        // the path short.
        char path[27];
        section_path(n, path, sizeof path);
        if (ds_read(path, &week[n - 1], sizeof(RecordPlanSection)) != (int)sizeof(RecordPlanSection))
            memset(&week[n - 1], 0, sizeof(RecordPlanSection));
    }
}

void delete_timer()
{
    if (g_timer != -1) {
        inet_del_timer(g_timer);
        g_timer = -1;
    }
}

// The id is cleared before the evaluation because do_rec_plan calls delete_timer, which would
// otherwise cancel an id that has already expired.
void plan_timer_cb(void *)
{
    // A one-shot timer is gone once it runs.
    g_timer = -1;
    do_rec_plan();
}

// Writes all sections, including the zero ones, so that entries dropped from the schedule are
// overwritten in the store; only the log leaves out empty ones. It stops at the first failed
// write, and the sections before that one stay written.
int week_plan_ds_write(const RecordPlanSection *week)
{
    int ret = 0;
    for (int n = 1; n <= REC_PLAN_SECTIONS; n++) {
        char path[64];
        section_path(n, path, sizeof path);
        const RecordPlanSection *s = &week[n - 1];
        if (s->type || s->start_minute || s->end_minute)
            PLAN_LOG(LOG_LEVEL_INFO, "[RECORD_PLAN]%s section[%d] type[%u] sm[%u] em[%u] ", path, n,
                     (unsigned)s->type, (unsigned)s->start_minute, (unsigned)s->end_minute);
        // A return of 0 is treated as the failure here, unlike the int functions of this module,
        // where 0 means success.
        if (ds_write(path, s, sizeof *s) == 0) {
            PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]ds_write return 0. path[%s] plan_section[%d] addr[%p]", path, n,
                     (const void *)s);
            ret = -1;
            break;
        }
    }
    PLAN_LOG(LOG_LEVEL_INFO, "[RECORD_PLAN]week_plan_ds_write ret[%d]", ret);
    return ret;
}

} // namespace

extern "C" void record_plan_main(void)
{
    ds_module_node *module_node = ds_register_module("record_plan", &k_record_plan);
    if (NULL == module_node) {
        printf("[SYSTEM]func=%s, line=%d ASSERT %s failed.\n", "record_plan_main", __LINE__, "NULL != module_node");
        // abort does not flush stdio buffers, so without this the message could be lost.
        fflush(stdout);
        abort();
    }
}

extern "C" const RecordPlanSection *record_plan_week(void)
{
    return g_week;
}

extern "C" int record_plan_timer_id(void)
{
    return g_timer;
}

extern "C" int record_plan_init(void)
{
    // The hooks take over the JSON of the whole schedule: admin and root only.
    if (ds_register_get_json_ex("record_plan", "chn1_channel", "chn1_channel", ds_cb_get_plan, DS_ALLOW_DEFAULT) != 0) {
        PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]ds_register_get_json return error");
        PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]rec_plan_init fail");
        return -1;
    }
    if (ds_register_set_json_ex("record_plan", "chn1_channel", "chn1_channel", ds_cb_set_plan, DS_ALLOW_DEFAULT) != 0) {
        PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]registe_ds_cb error");
        PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]rec_plan_init fail");
        return -1;
    }
    g_plan.enable = 0;
    memset(g_week, 0, sizeof g_week);
    int ret = msg_attach_handler(MSG_TIME_CALIBRATION, record_plan_time_calibration_cb);
    if (ret != 0)
        PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]msg_attach_handler fail");
    PLAN_LOG(LOG_LEVEL_INFO, "[RECORD_PLAN]init over, ret[%d]", ret);
    return ret;
}

// Returning 0 accepts the candidate configuration. Sections it does not contain are skipped, and a
// null candidate passes.
extern "C" int record_plan_check(ds_bin_area *candidate)
{
    if (!candidate)
        return 0;
    for (int n = 1; n <= REC_PLAN_SECTIONS; n++) {
        char path[64];
        section_path(n, path, sizeof path);
        RecordPlanSection s;
        if (ds_read_from_blob(candidate, path, &s, sizeof s) != (int)sizeof s)
            continue;
        // 1440 is allowed because an end is exclusive: a section up to midnight ends at 24 * 60.
        // The order of start and end is not compared; a section whose end is not after its start
        // can never be the active one in rec_plan_decide.
        if (s.start_minute > 1440 || s.end_minute > 1440) {
            PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]%s start_minute[%u] end_minute[%u] invalid", path,
                     (unsigned)s.start_minute, (unsigned)s.end_minute);
            return DS_ERR_UNSUPPORTED;
        }
    }
    return 0;
}

// On a failed read g_plan keeps its former contents. With the switch off the week is not read
// either, so g_week may be older than the store until the next enabled load or a call of
// ds_cb_get_plan.
extern "C" int load_record_plan_cfg(void)
{
    RecordPlanChannel ch;
    if (ds_read(k_channel_path, &ch, sizeof ch) != (int)sizeof ch) {
        PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]record read config error, init fail.\n");
        return -1;
    }
    g_plan.enable = ch.enabled;
    if (g_plan.enable)
        read_week(g_plan.week);
    else
        PLAN_LOG(LOG_LEVEL_INFO, "[RECORD_PLAN]s_rec_plan.b_enable==0, dont read week_plan config");
    return 0;
}

extern "C" int record_plan_start(void)
{
    int ret = 0;
    if (load_record_plan_cfg() != 0) {
        PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]load_record_plan_cfg error.");
        // A pending timer means the plan has already been evaluated, so a repeated start only
        // refreshes the settings.
        ret = -10000;
    } else if (g_timer == -1 && do_rec_plan() == -1) {
        PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]load_record_plan_cfg error.");
        ret = -10000;
    }
    PLAN_LOG(LOG_LEVEL_INFO, "[RECORD_PLAN]start over, ret[%d]", ret);
    return ret;
}

extern "C" int record_plan_stop(void)
{
    msg_detach_handler(MSG_TIME_CALIBRATION, record_plan_time_calibration_cb);
    delete_timer();
    PLAN_LOG(LOG_LEVEL_INFO, "[RECORD_PLAN]record plan stop over.");
    return 0;
}

// The old timer is dropped only after the settings have loaded, so a failed load leaves the
// current schedule running. It has to go before do_rec_plan, which returns without touching the
// timer when the plan is disabled.
extern "C" int record_plan_reload(void)
{
    int ret = 0;
    if (load_record_plan_cfg() != 0) {
        PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]load_record_plan_cfg error.");
        ret = -10000;
    } else {
        delete_timer();
        if (do_rec_plan() != 0)
            ret = -10000;
    }
    PLAN_LOG(LOG_LEVEL_INFO, "[RECORD_PLAN]reload over, ret[%d]", ret);
    return ret;
}

extern "C" int notify_outer_module(uint32_t type)
{
    // The comparison is unsigned, so a negative mode cast to uint32_t, such as -1, is rejected
    // here too.
    if (type >= REC_TYPE_COUNT) {
        PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]invalid rec_type");
        return -1;
    }
    uint8_t buf[4];
    memcpy(buf, &type, 4);
    int ret = msg_send(MSG_RECORD_PLAN_CHANGED, buf, sizeof buf);
    PLAN_LOG(LOG_LEVEL_INFO, "[RECORD_PLAN]REC_TYPE_E type[%d], return %d", (int)type, ret);
    return ret;
}

extern "C" int record_plan_time_calibration_cb(uint32_t, const void *data, uint32_t len)
{
    // The message must be exactly 8 bytes, of which only the first word is used. A nonzero word is
    // accepted with 0 and changes nothing.
    if (!data || len != 8)
        return -1;
    uint32_t kind;
    memcpy(&kind, data, 4);
    if (kind != 0)
        return 0;
    // The pending delay was computed from the clock before calibration, so it no longer points at
    // the right boundary and is replaced.
    delete_timer();
    return do_rec_plan();
}

// Uses no module state: the result depends only on the arguments. The first match in array order
// wins, so with overlapping sections the lower index decides until its own end, even if another
// one starts meanwhile.
extern "C" RecPlanDecision rec_plan_decide(const RecordPlanSection day[REC_PLAN_DAY_SECTIONS], int minute, int second)
{
    RecPlanDecision d = {REC_TYPE_NONE, -1, -1};
    for (int i = 0; i < REC_PLAN_DAY_SECTIONS; i++) {
        const RecordPlanSection &s = day[i];
        // Start is inclusive and end exclusive, so of two adjoining sections 480-540 and 540-600
        // only the second is active at minute 540.
        if (s.type != 0 && (int)s.start_minute <= minute && (int)s.end_minute > minute) {
            d.section = i;
            if (s.type == 1)
                d.rec_type = REC_TYPE_TIME;
            else if (s.type == 2)
                d.rec_type = REC_TYPE_MOTION;
            else {
                // Leaves timer_seconds at -1, and section tells the caller which entry was at
                // fault.
                d.rec_type = -1;
                return d;
            }
            // Seconds left until the end minute begins. At 10:00:15 with an end of 660 this is 60
            // * (660 - 600 - 1) + 45 = 3585, which lands on 11:00:00.
            d.timer_seconds = 60 * ((int)s.end_minute - minute - 1) + (60 - second);
            return d;
        }
    }
    // With nothing active, the nearest later start is sought, whatever the array order. Midnight
    // is the fallback, so that the next day's sections get evaluated: at 10:00:15 with no later
    // start the delay is 60 * 840 - 15 = 50385 seconds.
    int next = 1440;
    for (int i = 0; i < REC_PLAN_DAY_SECTIONS; i++) {
        const RecordPlanSection &s = day[i];
        if (s.type != 0 && (int)s.start_minute > minute && (int)s.start_minute < next)
            next = s.start_minute;
    }
    d.timer_seconds = 60 * (next - minute) - second;
    return d;
}

extern "C" int do_rec_plan(void)
{
    if (!g_plan.week) {
        PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]get_rec_plan_cfg failed");
        return -1;
    }
    // With the plan off the mode is sent once and no timer is set; the next evaluation has to come
    // from a reload, a calibration or a start.
    if (!g_plan.enable) {
        notify_outer_module(REC_TYPE_NONE);
        return 0;
    }
    time_t now = orva_time(nullptr);
    struct tm tm;
    if (!orva_localtime_r(&now, &tm))
        return -1;
    const int minute = tm.tm_hour * 60 + tm.tm_min;
    // tm_wday counts from Sunday as 0, the week array from Monday: Monday 1 becomes 0, Sunday 0
    // becomes 6. Wednesday gives 2, so its slice starts at element 48.
    const int day = (tm.tm_wday + 6) % 7;
    const RecordPlanSection *sections = &g_plan.week[day * REC_PLAN_DAY_SECTIONS];
    for (int i = 0; i < REC_PLAN_DAY_SECTIONS; i++)
        PLAN_LOG(LOG_LEVEL_INFO, "[RECORD_PLAN]section[%d] type[%u] sm[%u] em[%u]", i, (unsigned)sections[i].type,
                 (unsigned)sections[i].start_minute, (unsigned)sections[i].end_minute);
    RecPlanDecision d = rec_plan_decide(sections, minute, tm.tm_sec);
    if (d.section >= 0) {
        const RecordPlanSection &s = sections[d.section];
        PLAN_LOG(LOG_LEVEL_INFO, "[RECORD_PLAN]section:%d start_minute:%d end_minute:%d now:%d", d.section,
                 (int)s.start_minute, (int)s.end_minute, minute);
        // Returns before anything is sent and before the timer is touched.
        if (d.rec_type < 0) {
            PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]do_rec_plan: [%d-%d] invalid record type [%u]", (int)s.start_minute,
                     (int)s.end_minute, (unsigned)s.type);
            return -1;
        }
    }
    notify_outer_module((uint32_t)d.rec_type);
    delete_timer();
    // The delay can be 0 when tm_sec is 60 in a leap second, so it is raised to at least one
    // second.
    int id = inet_add_timer(plan_timer_cb, nullptr, (uint32_t)(d.timer_seconds > 0 ? d.timer_seconds : 1), 1);
    if (id < 0)
        PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]inet_add_timer return ERROR");
    else
        g_timer = id;
    return 0;
}

// Produces text such as ["0800-0930:1","1000-1200:2"], the form parse_day_plan_str reads. With
// one-digit types a full day takes 13 + 23 * 14 characters plus brackets and terminator, 338 bytes
// in all. A buffer under 3 bytes is left untouched.
extern "C" void build_day_plan_str(const RecordPlanSection day[REC_PLAN_DAY_SECTIONS], char *buf, size_t size)
{
    if (!buf || size < 3)
        return;
    size_t n = 0;
    buf[n++] = '[';
    buf[n] = '\0';
    for (int i = 0; i < REC_PLAN_DAY_SECTIONS; i++) {
        const RecordPlanSection &s = day[i];
        // The first section with both minutes zero ends the list. The parser fills a day from
        // index 0 without gaps, so the unused tail looks like this.
        if (s.start_minute == 0 && s.end_minute == 0)
            break;
        char item[48];
        int len = snprintf(item, sizeof item, "%s\"%02d%02d-%02d%02d:%u\"", i ? "," : "", s.start_minute / 60,
                           s.start_minute % 60, s.end_minute / 60, s.end_minute % 60, (unsigned)s.type);
        // The 2 keeps room for the closing bracket and the terminator. An item that does not fit
        // is left out whole, so the text stays well formed.
        if (len < 0 || n + (size_t)len + 2 > size)
            break;
        memcpy(buf + n, item, (size_t)len);
        n += (size_t)len;
    }
    buf[n++] = ']';
    buf[n] = '\0';
    // An empty day is shown as one zero item, which parses back into an all-zero section.
    if (strcmp(buf, "[]") == 0)
        snprintf(buf, size, "%s", "[\"0000-0000:0\"]");
}

// Scans for quotes instead of parsing JSON, so brackets, commas and spaces between items do not
// matter. Items that fail are skipped without using up a slot, and items beyond the 24th are
// ignored.
extern "C" int parse_day_plan_str(const char *text, RecordPlanSection day[REC_PLAN_DAY_SECTIONS])
{
    memset(day, 0, sizeof(RecordPlanSection) * REC_PLAN_DAY_SECTIONS);
    if (!text)
        return -1;
    int ret = 0, count = 0;
    const size_t len = strlen(text);
    for (size_t q = 0; q < len && count < REC_PLAN_DAY_SECTIONS; q++) {
        // Only a quote followed by a digit opens an item; this passes over closing quotes, which
        // are followed by a comma, a bracket or the end.
        if (text[q] != '"' || q + 1 >= len || text[q + 1] < '0' || text[q + 1] > '9')
            continue;
        int sh, sm, eh, em, type;
        if (sscanf(text + q + 1, "%02d%02d-%02d%02d", &sh, &sm, &eh, &em) != 4) {
            PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]time parse_rec_plan_section parse error\n");
            ret = -1;
            continue;
        }
        // The type sits at a fixed distance from the opening quote: in "0800-0930:1" the times
        // fill offsets 1 to 9, the colon is at 10 and the type at 11. Shorter hour or minute
        // fields would shift it.
        if (q + 11 >= len || sscanf(text + q + 11, "%d", &type) != 1) {
            PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]type parse_rec_plan_section parse error\n");
            ret = -1;
            continue;
        }
        RecordPlanSection &s = day[count];
        // An unknown type keeps its slot and times but is stored as unused, and the whole string
        // is reported with -1.
        if (type < 0 || type > 2) {
            PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]day[%s] section[%d] qel_rec_type[%d] error ", text, count, type);
            type = 0;
            ret = -1;
        }
        s.type = (uint8_t)type;
        s.start_minute = (uint16_t)(sh * 60 + sm);
        s.end_minute = (uint16_t)(eh * 60 + em);
        count++;
    }
    return ret;
}

extern "C" int ds_cb_get_plan(ds_request *, json_object *answer)
{
    if (!answer)
        return -1;
    // Refreshes the shared week first, since load_record_plan_cfg skips it while the plan is
    // disabled and the answer must still show the stored schedule.
    read_week(g_plan.week);
    RecordPlanChannel ch;
    if (ds_read(k_channel_path, &ch, sizeof ch) != (int)sizeof ch) {
        PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]ds_read %s fail.", k_channel_path);
        return -1;
    }
    jso_add_string(answer, "enabled", ch.enabled ? "on" : "off");
    for (int d = 0; d < REC_PLAN_DAYS; d++) {
        char buf[REC_PLAN_DAY_TEXT];
        build_day_plan_str(&g_plan.week[d * REC_PLAN_DAY_SECTIONS], buf, sizeof buf);
        jso_add_string(answer, k_days[d], buf);
    }
    PLAN_LOG(LOG_LEVEL_INFO, "[RECORD_PLAN] JSON %s", jso_to_string_origin(answer));
    return 0;
}

// The switch is written first and takes effect even when the days are incomplete. The week is
// replaced only if all seven day keys are present.
extern "C" int ds_cb_set_plan(ds_request *, int, const char *, json_object *value, int)
{
    if (!value || !json_object_is_type(value, json_type_object)) {
        PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]ptr is null");
        return DS_ERR_UNSUPPORTED;
    }
    const char *en = jso_obj_get_string_origin(value, "enabled");
    if (!en) {
        PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]jso_obj_get_string_origin key-enable  return NULL");
        return DS_ERR_UNSUPPORTED;
    }
    // Only the exact text "on" enables the plan; any other string turns it off.
    RecordPlanChannel ch = {strcmp(en, "on") == 0 ? 1u : 0u};
    if (ds_write(k_channel_path, &ch, sizeof ch) == 0) {
        PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]ds_write %s error", k_channel_path);
        return DS_ERR_UNSUPPORTED;
    }
    // Days are parsed into a local copy, so a key missing halfway through cannot leave g_plan.week
    // with some days new and others old.
    RecordPlanSection week[REC_PLAN_SECTIONS];
    memcpy(week, g_plan.week, sizeof week);
    bool all_days = true;
    for (int d = 0; d < REC_PLAN_DAYS; d++) {
        const char *t = jso_obj_get_string_origin(value, k_days[d]);
        if (!t) {
            PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]jso_obj_get_string_origin key[%s]\treturn NULL", k_days[d]);
            all_days = false;
            break;
        }
        int r = parse_day_plan_str(t, &week[d * REC_PLAN_DAY_SECTIONS]);
        PLAN_LOG(LOG_LEVEL_INFO, "[RECORD_PLAN]parse %s, %s return[%d]", k_days[d], t, r);
        // A bad item does not reject the request: the items that could be read are kept and the
        // day is stored with them.
        if (r != 0)
            PLAN_LOG(LOG_LEVEL_ERROR, "[RECORD_PLAN]%s parse_day_plan_str():%s error", k_days[d], t);
    }
    if (all_days) {
        memcpy(g_plan.week, week, sizeof week);
        week_plan_ds_write(g_plan.week);
    }
    ds_save_usr_cfg();
    PLAN_LOG(LOG_LEVEL_INFO, "[RECORD_PLAN]ds_save_usr_cfg() ret[%d]", 0);
    // Runs after the store has been written, because it reads the settings back from there; it
    // then replaces the timer and sends the new mode at once.
    record_plan_reload();
    return 0;
}
