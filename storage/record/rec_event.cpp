// The recorder's event state machine: the 0x34 and 0x7002 handlers, the
// event records and their timers, the record status, the settings and the
// console objects "event_change" and "record" (see recorder.h).
//
// Everything here runs on the event loop, under the channel mutex where it
// touches records or bitmaps.
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "core/datastore/ds.h"
#include "media/avdm/avdm.h"
#include "media/avts/avts.h"
#include "platform/alarm_msg.h"
#include "platform/bytes.h"
#include "platform/dms_cmd.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"
#include "storage/card/stg_disk.h"
#include "storage/card/stg_eventctx.h"
#include "storage/card/stm_log.h"
#include "storage/record/rec_internal.h"
#include "storage/card/stm_v1_write.h"
#include "storage/record/snapshot_index.h"
#include "storage/record/record_plan.h"
#include "storage/record/sd_watch.h"

struct RecChannel {
    pthread_mutex_t mutex;
    int initialised;
    RecEventRecord rec[REC_EVENT_TYPES];
    uint64_t photo[2];
    uint64_t high[2];
    uint64_t started[2];
};

namespace {

// 0x34 as the recorder reads it: words 3 .. 13 of EventChangeMsg.
struct RecEventMsg {
    int32_t chn;
    uint32_t event_type;
    uint32_t status;
    uint32_t high_priority;
    uint32_t spare;
    uint32_t no_delay;
    uint8_t kept[16];
    uint32_t by_plan;
    uint32_t with_photo;
    uint32_t push_sub_type;
};

// Read here field by field from the layout of EventChangeMsg (the store
// does not link the alarm side's helpers).
int rec_event_msg_parse(const void *data, uint32_t len, RecEventMsg *out)
{
    if (!data || len != EVENT_CHANGE_MSG_LEN)
        return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    out->chn = (int32_t)get_le32(p);
    out->event_type = get_le32(p + 4);
    out->status = get_le32(p + 8);
    out->high_priority = get_le32(p + 12);
    out->spare = get_le32(p + 16);
    out->no_delay = get_le32(p + 20);
    memcpy(out->kept, p + 24, sizeof out->kept);
    out->by_plan = get_le32(p + 40);
    out->with_photo = get_le32(p + 44);
    out->push_sub_type = get_le32(p + 48);
    return 0;
}

RecChannel g_chn;
RecSettings g_settings = {5, 10, 0, 3, 0, 1};
std::atomic<uint32_t> g_mode{REC_TYPE_NONE};
std::atomic<uint32_t> g_prev_mode{REC_TYPE_NONE};
std::atomic<uint32_t> g_mode_time{0};

void bit_set(uint64_t m[2], uint32_t t) { m[t / 64] |= 1ull << (t % 64); }
void bit_clear(uint64_t m[2], uint32_t t) { m[t / 64] &= ~(1ull << (t % 64)); }

uint32_t now_s() { return (uint32_t)orva_time(nullptr); }

bool active_state(uint8_t s) { return s == REC_EV_ACTIVE || s == REC_EV_ENDING; }

void clear_bits_locked(uint32_t t)
{
    bit_clear(g_chn.photo, t);
    bit_clear(g_chn.high, t);
    bit_clear(g_chn.started, t);
}

int lowest_bit(const uint64_t m[2])
{
    for (int t = 0; t < 128; t++)
        if (m[t / 64] >> (t % 64) & 1)
            return t;
    return -1;
}

// Expiry of a record's delay or safety timer (event loop).
void delay_expire_cb(void *arg)
{
    auto *r = static_cast<RecEventRecord *>(arg);
    pthread_mutex_lock(&g_chn.mutex);
    r->timer = -1;
    set_event_type_state(0, r->type, 3, 0);
    r->in_progress = 0;
    clear_bits_locked(r->type);
    bool running = false;
    for (uint32_t t = 1; t < REC_EVENT_TYPES && !running; t++)
        running = g_chn.rec[t].state != REC_EV_IDLE && g_chn.rec[t].state != REC_EV_ENDED;
    if (!running)
        change_record_status(0, 2);
    pthread_mutex_unlock(&g_chn.mutex);
}

void report_mode_telemetry()
{
    if (!stm_sd_is_available())
        return;
    uint32_t mode = g_mode.load();
    uint8_t d[24] = {};
    uint32_t on = mode == REC_TYPE_TIME || mode == REC_TYPE_MOTION ? 1 : 0;
    memcpy(d, &on, 4);
    stream_telemetry_report(39, 0, d);
    memset(d, 0, sizeof d);
    const char *text = mode == REC_TYPE_TIME ? "7/24" : mode == REC_TYPE_MOTION ? "clips" : "";
    memcpy(d, text, strlen(text));
    stream_telemetry_report(40, 6, d);
}

// "Stop": end the plan type and ask the status back to "pre".
void stop_locked()
{
    set_event_type_state(0, REC_TYPE_PLAN, 3, 0);
    change_record_status(0, 2);
}

int read_plan_advance()
{
    uint8_t b[4];
    if (ds_read("/plan_advance/plan_advance", b, sizeof b) != (int)sizeof b) {
        STM_ERR("[STM]Read PLAN_ADVANCE_PATH failed");
        g_settings.pre_record = 5;
        g_settings.delay_record = 10;
        return -1;
    }
    uint16_t pre, delay;
    memcpy(&pre, b, 2);
    memcpy(&delay, b + 2, 2);
    g_settings.pre_record = pre;
    g_settings.delay_record = delay;
    return 0;
}

// ---- console

int cmd_motion(json_object *param)
{
    int64_t status = -1;
    if (!param || jso_obj_get_int(param, "status", &status) != 0) {
        STM_ERR("[STM]invalid argument.");
        return -1;
    }
    if (status < 0 || status > 1) {
        STM_ERR("[STM]invalid event status %d", (int)status);
        return -1;
    }
    uint32_t now = now_s();
    if (status == 1) {
        pthread_mutex_lock(&g_chn.mutex);
        g_chn.rec[REC_TYPE_ALARM].in_progress = 1;
        pthread_mutex_unlock(&g_chn.mutex);
    }
    event_change(0, REC_TYPE_ALARM, (uint32_t)status, now);
    STM_INFO("[STM]ubus post motion event status %s", status ? "start" : "end");
    return 0;
}

int cmd_get_status(json_object *)
{
    printf("record_status:%d\n", rec_get_status() == REC_STATUS_RECORDING ? 1 : 0);
    return 0;
}

int cmd_show_snapshot_info(json_object *)
{
    SnapshotIndex_Show();
    return 0;
}

// "%d-%d" (event number, status).
int cmd_dbg_trigger_event(json_object *param)
{
    const char *t = param ? jso_obj_get_string_origin(param, "event") : nullptr;
    unsigned n = 0, st = 0;
    char tail = 0;
    if (!t || sscanf(t, "%u-%u%c", &n, &st, &tail) != 2) {
        STM_ERR("[STM]error event param!(%s)", t ? t : "");
        return -1;
    }
    return event_change(0, SnapshotIndex_TypeOfNumber(n), st, 0);
}

bool parse_pair(json_object *param, const char *key, uint32_t *a, uint32_t *b)
{
    const char *t = jso_obj_get_string_origin(param, key);
    if (!t)
        return true;
    unsigned x = 0, y = 0;
    char tail = 0;
    if (sscanf(t, "%u-%u%c", &x, &y, &tail) != 2) {
        STM_ERR("[STM]error(%d) event param!(%s) ", -1, t);
        return false;
    }
    *a = x;
    *b = y;
    return true;
}

int cmd_dbg_search_events(json_object *param)
{
    uint32_t t0 = 0, t1 = 0xffffffffu, i0 = 0, i1 = 1439;
    if (param && json_object_is_type(param, json_type_object) &&
        (!parse_pair(param, "time", &t0, &t1) || !parse_pair(param, "index", &i0, &i1)))
        return -1;
    printf(" time: %u -> %u\n", (unsigned)t0, (unsigned)t1);
    printf(" index: %u -> %u\n", (unsigned)i0, (unsigned)i1);
    if (SnapshotIndex_Search(t0, t1, i0, i1) < 0) {
        printf("search error!\n");
        return -1;
    }
    return 0;
}

const dms_cmd_entry k_event_cmds[] = {{"motion", cmd_motion}};
const dms_cmd_table k_event_tables[] = {{"event_change", k_event_cmds, 1}};
const dms_cmd_object k_event_object = {"event_change", k_event_tables, 1};
const dms_cmd_entry k_record_cmds[] = {
    {"get_status", cmd_get_status},
    {"show_snapshot_info", cmd_show_snapshot_info},
    {"dbg_trigger_event", cmd_dbg_trigger_event},
    {"dbg_search_events", cmd_dbg_search_events},
};
const dms_cmd_table k_record_tables[] = {{"record", k_record_cmds, 4}};
const dms_cmd_object k_record_object = {"record", k_record_tables, 1};

} // namespace

// ---- shared with the thread

extern "C" RecChannel *rec_channel(int chn)
{
    return chn == 0 ? &g_chn : nullptr;
}

extern "C" void rec_channel_lock(void)
{
    pthread_mutex_lock(&g_chn.mutex);
}

extern "C" void rec_channel_unlock(void)
{
    pthread_mutex_unlock(&g_chn.mutex);
}

extern "C" RecEventRecord *rec_record_locked(uint32_t type)
{
    return type < REC_EVENT_TYPES ? &g_chn.rec[type] : nullptr;
}

extern "C" int rec_chn_init(void)
{
    memset(g_chn.rec, 0, sizeof g_chn.rec);
    memset(g_chn.photo, 0, sizeof g_chn.photo);
    memset(g_chn.high, 0, sizeof g_chn.high);
    memset(g_chn.started, 0, sizeof g_chn.started);
    if (pthread_mutex_init(&g_chn.mutex, nullptr) != 0) {
        STM_ERR("[STM]event_mutex init failed\n");
        STM_ERR("[STM]record operate rec chn init failed");
        return -1;
    }
    for (uint32_t t = 0; t < REC_EVENT_TYPES; t++) {
        g_chn.rec[t].type = (uint8_t)t;
        g_chn.rec[t].timer = -1;
    }
    g_chn.initialised = 1;
    return 0;
}

extern "C" void rec_chn_destroy(void)
{
    if (!g_chn.initialised)
        return;
    pthread_mutex_lock(&g_chn.mutex);
    for (uint32_t t = 0; t < REC_EVENT_TYPES; t++)
        stop_delay_timer(0, t);
    g_chn.initialised = 0;
    pthread_mutex_unlock(&g_chn.mutex);
    if (pthread_mutex_destroy(&g_chn.mutex) != 0)
        STM_ERR("[STM]event_mutex destroy failed\n");
}

extern "C" int rec_chn_ready(void)
{
    return g_chn.initialised;
}

extern "C" void rec_reset_event_records_locked(int alarms_only)
{
    for (uint32_t t = alarms_only ? 2 : 0; t < REC_EVENT_TYPES; t++) {
        RecEventRecord &r = g_chn.rec[t];
        stop_delay_timer(0, t);
        r.state = REC_EV_IDLE;
        r.entry_open = 0;
        if (!alarms_only) {
            r.in_progress = 0;
            clear_bits_locked(t);
        }
    }
}

extern "C" void rec_reset_event_records(int alarms_only)
{
    if (!g_chn.initialised)
        return;
    pthread_mutex_lock(&g_chn.mutex);
    rec_reset_event_records_locked(alarms_only);
    pthread_mutex_unlock(&g_chn.mutex);
}

extern "C" const RecSettings *rec_settings(void)
{
    return &g_settings;
}

extern "C" uint32_t rec_get_mode(void)
{
    return g_mode.load();
}

extern "C" uint32_t rec_get_prev_mode(void)
{
    return g_prev_mode.load();
}

extern "C" uint32_t rec_get_mode_time(void)
{
    return g_mode_time.load();
}

extern "C" int rec_get_event_record(uint32_t type, RecEventRecord *out)
{
    if (type >= REC_EVENT_TYPES || !out || !g_chn.initialised)
        return -1;
    pthread_mutex_lock(&g_chn.mutex);
    *out = g_chn.rec[type];
    pthread_mutex_unlock(&g_chn.mutex);
    return 0;
}

extern "C" void rec_get_bitmaps(uint64_t photo[2], uint64_t high[2], uint64_t started[2])
{
    pthread_mutex_lock(&g_chn.mutex);
    memcpy(photo, g_chn.photo, 16);
    memcpy(high, g_chn.high, 16);
    memcpy(started, g_chn.started, 16);
    pthread_mutex_unlock(&g_chn.mutex);
}

extern "C" int rec_photo_pending_locked(uint32_t t)
{
    return t < 128 && (g_chn.photo[t / 64] >> (t % 64) & 1) ? 1 : 0;
}

// ---- settings

extern "C" int reload_record_adv_config(void)
{
    int r = read_plan_advance();
    if (rec_ctx_ready())
        rec_ctx_set_delays(g_settings.pre_record, g_settings.delay_record);
    return r;
}

extern "C" int load_rectime_restriction_cfg(void)
{
    uint32_t v[2];
    if (ds_read("/plan_advance/record_time_restriction", v, sizeof v) != (int)sizeof v) {
        STM_ERR("[STM]Read RECORD_TIME_RESTRICTION_PATH failed");
        g_settings.max_record_time = 0;
        return -1;
    }
    g_settings.max_record_time = v[0] ? v[1] : 0;
    return 0;
}

extern "C" int rec_block_gap(uint32_t prev_start, uint32_t prev_end, uint64_t prev_pts, uint32_t start, uint64_t pts,
                             uint32_t threshold)
{
    if (prev_end > start)
        return REC_GAP_BACK;
    if (start - prev_end <= threshold)
        return REC_GAP_NONE;
    if (prev_end == 0 || pts <= prev_pts || start < prev_start)
        return REC_GAP_FORWARD;
    const int64_t wall = (int64_t)start - (int64_t)prev_start;
    const int64_t media = (int64_t)((pts - prev_pts) / 1000000u);
    return wall - media > 2 || media - wall > 2 ? REC_GAP_FORWARD : REC_GAP_LATE;
}

extern "C" int rec_gop_time_ok(uint32_t start, uint32_t end, uint64_t gop_duration_us)
{
    if (end < start)
        return 0;
    const uint64_t span = end - start;
    if (span <= 5)
        return 1;
    return gop_duration_us && span <= 2 * (gop_duration_us / 1000000u) + 2 ? 1 : 0;
}

extern "C" int load_time_jump_threshold_cfg(void)
{
    uint32_t v[2];
    if (ds_read("/plan_advance/time_jump_threshold", v, sizeof v) != (int)sizeof v) {
        STM_ERR("[STM]Read RECORD_TIME_RESTRICTION_PATH failed");
        g_settings.time_jump_enabled = 0;
        g_settings.time_jump_threshold = 3;
        return -1;
    }
    g_settings.time_jump_enabled = v[0] ? 1 : 0;
    g_settings.time_jump_threshold = v[1];
    return 0;
}

extern "C" int reload_record_audio_config(void)
{
    uint32_t v = 1;
    if (ds_read("/audio_config/record_audio", &v, sizeof v) != (int)sizeof v) {
        STM_ERR("[STM]Read PLAN_ADVANCE_PATH failed");
        g_settings.record_audio = 1;
        return -1;
    }
    g_settings.record_audio = v ? 1 : 0;
    return 0;
}

// ---- the state machine

extern "C" uint32_t rec_remap_event_type(uint32_t c)
{
    switch (c) {
    case 32: case 34: case 36: case 40: case 42:
        return 26;
    case 33: case 35: case 37: case 41: case 43:
        return 27;
    case 59: case 60: case 61: case 62: case 63:
        return 64;
    case 55:
        return 56;
    default:
        return c;
    }
}

extern "C" uint32_t rec_event_kind(uint32_t t)
{
    switch (t) {
    case 2: case 3: case 4: case 5:
        return t;
    case 26: return 6;
    case 27: return 8;
    case 45: return 10;
    case 70: return 9;
    case 73: return 7;
    case 74: return 11;
    case 75: return 12;
    case 76: return 13;
    case 77: return 14;
    case 78: case 79: case 80: case 81: case 82:
        return 19;
    case 83: case 84:
        return 20;
    case 85: return 15;
    case 86: return 16;
    default:
        return 0;
    }
}

extern "C" const char *rec_mode_name(uint32_t m)
{
    static const char *const names[] = {"null", "manual", "time", "motion"};
    return m < 4 ? names[m] : "unknown";
}

extern "C" int start_delay_timer(int chn, uint32_t type, int after_event)
{
    if (chn != 0 || type >= REC_EVENT_TYPES)
        return -1;
    RecEventRecord &r = g_chn.rec[type];
    if (r.timer != -1) {
        inet_del_timer(r.timer);
        r.timer = -1;
    }
    uint32_t delay = after_event == 0 ? (uint32_t)REC_EVENT_TIMEOUT : r.no_delay == 1 ? 0u : g_settings.delay_record;
    int id = inet_add_high_precision_timer(delay_expire_cb, &r, (uint64_t)delay * 1000 + 1, 1);
    if (id < 0) {
        STM_ERR("[STM]add timer for event_type %d failed\n", (int)type);
        return -1;
    }
    r.timer = id;
    return id;
}

extern "C" int stop_delay_timer(int chn, uint32_t type)
{
    if (chn != 0 || type >= REC_EVENT_TYPES)
        return -1;
    RecEventRecord &r = g_chn.rec[type];
    int ret = 0;
    if (r.timer != -1 && inet_del_timer(r.timer) != 0) {
        STM_ERR("[STM]stop_delay_timer event_type%d failed\n", (int)type);
        ret = -1;
    }
    r.timer = -1;
    return ret;
}

extern "C" int set_event_type_state(int chn, uint32_t type, uint32_t command, uint32_t time)
{
    if (chn != 0 || type >= REC_EVENT_TYPES)
        return -1;
    RecEventRecord &r = g_chn.rec[type];
    auto timer_failed = [&r]() {
        r.state = REC_EV_ENDED;
        r.in_progress = 0;
        r.start_time = 0;
    };
    switch (command) {
    case 0:
        r.state = REC_EV_IDLE;
        r.start_time = time;
        if (stop_delay_timer(chn, type) != 0)
            r.start_time = 0;
        break;
    case 1:
        r.state = REC_EV_ACTIVE;
        r.start_time = time;
        if (type != REC_TYPE_PLAN && start_delay_timer(chn, type, 0) < 0)
            timer_failed();
        break;
    case 2:
        if (start_delay_timer(chn, type, 0) < 0)
            timer_failed();
        break;
    case 3:
        if (r.state != REC_EV_IDLE)
            r.state = REC_EV_ENDED;
        r.start_time = time;
        break;
    case 7:
        if (start_delay_timer(chn, type, 1) < 0) {
            timer_failed();
        } else if (r.state != REC_EV_ENDING) {
            r.state = REC_EV_ENDING;
            r.start_time = time;
        }
        break;
    default:
        break;
    }
    if (active_state(r.state) && (type == REC_TYPE_PLAN || g_mode.load() == REC_TYPE_MOTION))
        change_record_status(chn, 0);
    return 0;
}

extern "C" int change_record_status(int chn, int request)
{
    if (chn != 0)
        return 0;
    if (request == 2) {
        int t = lowest_bit(g_chn.high);
        if (t >= 0) {
            STM_INFO("[STM]don't stop record because high_priority event [%d] is in progress", t);
            return 0;
        }
    }
    rec_ctx_request_status(request);
    return 0;
}

extern "C" int event_change(int chn, uint32_t type, uint32_t status, uint32_t time)
{
    if (type >= REC_EVENT_TYPES) {
        STM_ERR("[STM]event type wrong \n");
        return -1;
    }
    if (chn != 0 || !g_chn.initialised || rec_get_run_state() != REC_RUN_RUNNING)
        return -1;
    pthread_mutex_lock(&g_chn.mutex);
    if (g_chn.rec[type].by_plan == 1) {
        pthread_mutex_unlock(&g_chn.mutex);
        STM_INFO("[STM]event_type[%d] is type by plan", (int)type);
        return 0;
    }
    const uint32_t kind = type >= 2 ? rec_event_kind(type) : 0;
    const uint32_t t = type == REC_TYPE_PLAN ? REC_TYPE_PLAN : REC_TYPE_ALARM;
    const uint32_t st = status == 6 ? 0 : status;
    const uint32_t s = st & 3;
    if (StgDisk_IsV1Layout()) {
        bool any = false;
        for (uint32_t k = 2; k < REC_EVENT_TYPES && !any; k++)
            any = active_state(g_chn.rec[k].state);
        if (!any)
            SnapshotIndex_ClipEnd();
    }
    RecEventRecord &r = g_chn.rec[t];
    if (s == 3) {
        if (t == REC_TYPE_ALARM) {
            if (r.state == REC_EV_ACTIVE)
                set_event_type_state(0, t, 2, 0);
            else if (r.state == REC_EV_IDLE || r.state == REC_EV_ENDED || r.state == REC_EV_ENDING)
                set_event_type_state(0, t, 1, time);
        }
    } else if (r.state == REC_EV_IDLE || r.state == REC_EV_ENDED || r.state == REC_EV_ENDING) {
        if (s == 1)
            set_event_type_state(0, t, 1, time);
        else if (s == 2)
            set_event_type_state(0, t, 7, time);
    } else if (s == 0 && r.state == REC_EV_ACTIVE) {
        set_event_type_state(0, t, 7, 0);
    }
    if (StgDisk_IsV1Layout())
        SnapshotIndex_EventState(kind, status);
    EventCtx_SetTypeState((int)kind, (int)status);
    pthread_mutex_unlock(&g_chn.mutex);
    return 0;
}

extern "C" int event_change_callback(uint32_t, const void *data, uint32_t len)
{
    RecEventMsg m;
    if (rec_event_msg_parse(data, len, &m) != 0)
        return -1;
    if (m.event_type >= REC_EVENT_TYPES) {
        STM_ERR("[STM]invalid event_type [%d]", (int)m.event_type);
        return -1;
    }
    // Only channel 0 exists: a negative channel is refused as well, it would
    // index records that are not there.
    if (m.chn != 0) {
        STM_ERR("[STM]invalid chn [%d], by event_type %d status %d", (int)m.chn, (int)m.event_type, (int)m.status);
        return -1;
    }
    if (!g_chn.initialised)
        return -1;
    uint32_t status = m.status == 4 ? 1 : m.status == 5 ? 3 : m.status;
    const uint32_t type = rec_remap_event_type(m.event_type);
    if (status == 1) {
        pthread_mutex_lock(&g_chn.mutex);
        RecEventRecord &r = g_chn.rec[type];
        r.with_photo = m.with_photo;
        r.high_priority = m.high_priority;
        r.spare = m.spare;
        r.no_delay = m.no_delay;
        memcpy(r.kept, m.kept, sizeof r.kept);
        r.in_progress = 1;
        r.by_plan = (uint8_t)m.by_plan;
        if (m.with_photo) {
            bit_set(g_chn.photo, type);
            r.pic_saved = 0;
            r.started_by_plan = 0;
            r.push_sub_type = (uint8_t)m.push_sub_type;
        }
        if (m.high_priority == 1)
            bit_set(g_chn.high, type);
        bit_set(g_chn.started, type);
        const uint8_t by_plan = r.by_plan;
        pthread_mutex_unlock(&g_chn.mutex);
        if (m.by_plan) {
            STM_INFO("[STM]event_id[%d] start", (int)type);
            if (by_plan == 0) {
                STM_INFO("[STM]type_by_plan_flag_of_event(chn, %d) is 0", (int)type);
                return 0;
            }
            uint32_t now = now_s();
            avdm_request_idr(0);
            pthread_mutex_lock(&g_chn.mutex);
            r.started_by_plan = 1;
            r.in_progress = 1;
            r.pic_saved = 0;
            r.pic_time = now;
            r.start_time = now;
            pthread_mutex_unlock(&g_chn.mutex);
            event_change(0, g_mode.load() == REC_TYPE_MOTION ? REC_TYPE_ALARM : REC_TYPE_PLAN, 1, now);
            return 0;
        }
        event_change(0, type, 1, 0);
        return 0;
    }
    if (status != 0) {
        event_change(0, type, status, 0);
        return 0;
    }
    pthread_mutex_lock(&g_chn.mutex);
    const bool was_high = (g_chn.high[type / 64] >> (type % 64) & 1) != 0;
    clear_bits_locked(type);
    const uint32_t had_photo = g_chn.rec[type].with_photo;
    const uint8_t saved = g_chn.rec[type].pic_saved;
    // A stop that the event vetoed while it lasted is made now: with the
    // last high-priority event gone and nothing else running, recording
    // would otherwise go on until some later event's expiry.
    if (was_high && lowest_bit(g_chn.high) < 0) {
        bool running = false;
        for (uint32_t t = 1; t < REC_EVENT_TYPES && !running; t++)
            running = active_state(g_chn.rec[t].state);
        if (!running)
            change_record_status(0, 2);
    }
    pthread_mutex_unlock(&g_chn.mutex);
    if (had_photo && m.with_photo == 1) {
        update_index_in_record_thread();
        STM_INFO("[STM]set need_update_index TRUE");
        if (saved)
            rec_push_event_picture(type);
        else
            STM_INFO("[STM]no photo saved for event_id %d", (int)type);
    }
    if (m.by_plan == 1) {
        const uint32_t mode = g_mode.load();
        avdm_request_idr(0);
        uint32_t now = now_s();
        if (mode == REC_TYPE_TIME) {
            pthread_mutex_lock(&g_chn.mutex);
            set_event_type_state(0, REC_TYPE_PLAN, 3, 0);
            pthread_mutex_unlock(&g_chn.mutex);
            event_change(0, REC_TYPE_PLAN, 1, now);
        } else if (mode == REC_TYPE_MOTION) {
            pthread_mutex_lock(&g_chn.mutex);
            set_event_type_state(0, REC_TYPE_PLAN, 3, 0);
            pthread_mutex_unlock(&g_chn.mutex);
            event_change(0, REC_TYPE_ALARM, 0, now);
            pthread_mutex_lock(&g_chn.mutex);
            bool other = false;
            for (uint32_t t = 0; t < REC_EVENT_TYPES && !other; t++)
                other = t != type && g_chn.rec[t].in_progress;
            if (!other)
                stop_locked();
            pthread_mutex_unlock(&g_chn.mutex);
        } else {
            pthread_mutex_lock(&g_chn.mutex);
            stop_locked();
            pthread_mutex_unlock(&g_chn.mutex);
        }
        pthread_mutex_lock(&g_chn.mutex);
        g_chn.rec[type].in_progress = 0;
        pthread_mutex_unlock(&g_chn.mutex);
        avdm_request_idr(0);
        return 0;
    }
    event_change(0, type, 0, 0);
    return 0;
}

extern "C" int record_plan_action_callback(uint32_t, const void *data, uint32_t len)
{
    uint32_t v;
    if (!data || len != 4)
        return -1;
    memcpy(&v, data, 4);
    if (v > 3)
        return -1;
    if (!g_chn.initialised)
        return -1;
    uint32_t now = now_s();
    if (v != REC_TYPE_MANUAL) {
        g_prev_mode = g_mode.load();
        g_mode = v;
        g_mode_time = now;
    }
    report_mode_telemetry();
    STM_INFO("[STM]record_plan new rec type:(%s)", rec_mode_name(v));
    pthread_mutex_lock(&g_chn.mutex);
    if (v == REC_TYPE_NONE) {
        set_event_type_state(0, REC_TYPE_PLAN, 3, 0);
        change_record_status(0, 2);
    } else if (v == REC_TYPE_TIME) {
        set_event_type_state(0, REC_TYPE_PLAN, 1, now);
        change_record_status(0, 0);
    } else if (v == REC_TYPE_MOTION) {
        int by_plan_type = -1;
        for (uint32_t t = 0; t < REC_EVENT_TYPES && by_plan_type < 0; t++)
            if (g_chn.rec[t].in_progress && g_chn.rec[t].by_plan)
                by_plan_type = (int)t;
        if (by_plan_type >= 0)
            STM_INFO("[STM]event_type[%d] is in process and it's type_by_plan_flag_of_event is 1", by_plan_type);
        else
            set_event_type_state(0, REC_TYPE_PLAN, 3, 0);
        int busy = -1;
        for (uint32_t t = 0; t <= 2 && busy < 0; t++)
            if (active_state(g_chn.rec[t].state) || g_chn.rec[t].in_progress)
                busy = (int)t;
        if (busy >= 0) {
            STM_INFO("[STM]event_type[%d] is in process", busy);
            change_record_status(0, 0);
        } else {
            change_record_status(0, 2);
        }
    } else {
        STM_ERR("[STM]invalid rec type %d", (int)v);
    }
    pthread_mutex_unlock(&g_chn.mutex);
    report_mode_telemetry();
    return 0;
}

extern "C" int rec_event_cmd(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_event_object);
}

extern "C" int rec_record_cmd(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_record_object);
}

extern "C" void rec_push_event_picture(uint32_t type)
{
    if (type >= REC_EVENT_TYPES)
        return;
    pthread_mutex_lock(&g_chn.mutex);
    RecEventRecord r = g_chn.rec[type];
    pthread_mutex_unlock(&g_chn.mutex);
    // The picture entry of the older layout, in memory order: file id at
    // 20, entry id at 24.
    uint32_t file_id, entry_id;
    memcpy(&file_id, r.pic_result + 20, 4);
    memcpy(&entry_id, r.pic_result + 24, 4);
    mp_push_event(1, file_id, entry_id, 1, 1ull << (r.push_sub_type & 63), r.pic_time);
}
