// alarm_clock: the audio alarm clock (see alarm_clock.h).
#include "analytics/alarm/alarm_clock.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "analytics/alarm/alarm_common.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "platform/time_calibration.h"
#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

// Turns four stored plans into one-shot timers and sends the voice library a play message when one
// fires. Plans are read from the datastore into g, and alarm_clock_start_timer then rebuilds every
// timer from those copies at start, after a plan change and after a time message. A ring goes
// through ring_cb to alarm_clock_handle, which either arms the next weekday ring or switches the
// plan off and saves it. The timer slots must hold -1 before anything deletes through them, so
// alarm_clock_start sets them first.
#define AAC_LOG(level, ...) msg_debug(18, 71, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// plans[i] and timers[i] belong together. Rings work from the plan copy held here, not from the
// store, and a timer value of -1 means none is pending.
struct Clock {
    AudioAlarmClockPlan plans[ALARM_CLOCK_PLANS];
    int32_t timers[ALARM_CLOCK_PLANS];
};
Clock g;

// Stored plans count from 1 while the arrays count from 0: index 0 is "/audio_alarm_clock/plan_1".
std::string plan_path(int i) { return std::string(AUDIO_ALARM_CLOCK_PLAN_PATH "_") + std::to_string(i + 1); }

// dst needs ALARM_VOICE_ID_LEN + 1 bytes, because an id of the full 64 characters has no
// terminator in the payload.
void copy_id(char *dst, const uint8_t *src)
{
    size_t n = strnlen(reinterpret_cast<const char *>(src), ALARM_VOICE_ID_LEN);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Refuses an id that is too long instead of cutting it, and leaves dst untouched then. Scanning
// one character past the limit is what tells 64 characters (accepted, no terminator) from 65. The
// zero fill keeps leftover bytes of the caller's buffer out of the message.
bool put_id(uint8_t *dst, const char *id)
{
    size_t n = strnlen(id, ALARM_VOICE_ID_LEN + 1);
    if (n > ALARM_VOICE_ID_LEN)
        return false;
    std::memset(dst, 0, ALARM_VOICE_ID_LEN);
    std::memcpy(dst, id, n);
    return true;
}

// A terminated copy of a fixed text field.
template <size_t N> std::string field(const char (&f)[N]) { return std::string(f, strnlen(f, N)); }

void send_update(int i, const char *id)
{
    AudioLibUpdate u{};
    // Plans 0 to 3 use the user slots 2 to 5.
    u.slot = static_cast<uint32_t>(i + 2);
    std::snprintf(u.id, sizeof u.id, "%s", id);
    uint8_t b[AUDIO_LIB_UPDATE_LEN];
    if (audio_lib_update_pack(&u, b, sizeof b) == 0)
        msg_send(MSG_AUDIO_LIB_UPDATE, b, sizeof b);
}

long seconds_now(const char *time_text)
{
    time_t now = orva_time(nullptr);
    struct tm tm;
    orva_localtime_r(&now, &tm);
    return alarm_clock_next_seconds(time_text, &tm);
}

void ring_cb(void *arg);

// Overwrites the slot without deleting what it held, so the caller must have cleared it; otherwise
// the older timer could no longer be cancelled. The plan index itself travels as the pointer
// value, so there is no object to keep alive. Callers pass only positive seconds, which the
// unsigned cast relies on.
void arm_one(int i, long seconds)
{
    g.timers[i] = inet_add_timer(ring_cb, reinterpret_cast<void *>(static_cast<intptr_t>(i)),
                                 static_cast<uint32_t>(seconds), 1);
}

void alarm_clock_handle(int i)
{
    if (i < 0 || i >= ALARM_CLOCK_PLANS)
        return;
    AudioAlarmClockPlan &p = g.plans[i];
    const std::string lib = field(p.audio_lib_id);
    char id[ALARM_VOICE_ID_LEN + 1] = {};
    alarm_clock_entry_id(lib.c_str(), id, sizeof id);
    AAC_LOG(1, "[AAC]audio_lib_id: %s id:%d", lib.c_str(), i);
    AlarmClockPlay m{};
    std::snprintf(m.id, sizeof m.id, "%s", id);
    m.repeat = 1;
    m.volume = 100;
    m.priority = 0x301;   // bytes 1, 3
    m.word = 0;
    uint8_t b[ALARM_CLOCK_PLAY_LEN];
    if (alarm_clock_play_pack(&m, b, sizeof b) == 0)
        msg_send(MSG_ALARM_CLOCK_PLAY, b, sizeof b);
    // The slot is emptied before the plan is armed again, so a plan that gets no new timer reads
    // as unset.
    g.timers[i] = -1;
    const std::string time_text = field(p.time);
    int hh = 0, mm = 0, mask = 0;
    // A mask of 0, or a text that does not scan, falls through to the switch-off below. With
    // weekdays the next ring is computed from the current time, after the play message has been
    // sent.
    if (std::sscanf(time_text.c_str(), "%2d%2d,%d", &hh, &mm, &mask) == 3 && mask != 0) {
        const long s = seconds_now(time_text.c_str());
        AAC_LOG(1, "[AAC]second: %d", static_cast<int>(s));
        if (s > 0)
            arm_one(i, s);
        return;
    }
    // A plan without weekdays rings once.
    p.enabled = 0;
    // The copy in g is already disabled at this point, so a failed save still keeps the plan quiet
    // until the plans are read again.
    if (!ds_advanced_write(plan_path(i).c_str(), &p, sizeof p, DS_FLAG_SAVE))
        AAC_LOG(3, "[AAC]write %s fail", plan_path(i).c_str());
}

void ring_cb(void *arg)
{
    const int i = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    // The id is dropped without inet_del_timer, since the timer it named is the one running now.
    if (i >= 0 && i < ALARM_CLOCK_PLANS)
        g.timers[i] = -1;
    alarm_clock_handle(i);
}

void alarm_clock_read_config()
{
    for (int i = 0; i < ALARM_CLOCK_PLANS; i++) {
        // Any length other than the full record counts as a failure. The zeroed plan has enabled
        // 0, so it is handled as switched off and no stale copy stays armed.
        if (ds_read(plan_path(i).c_str(), &g.plans[i], sizeof g.plans[i]) != static_cast<int>(sizeof g.plans[i])) {
            AAC_LOG(3, "[AAC]read path %s fail", plan_path(i).c_str());
            std::memset(&g.plans[i], 0, sizeof g.plans[i]);
        }
    }
}

void alarm_clock_start_timer()
{
    for (int i = 0; i < ALARM_CLOCK_PLANS; i++) {
        // Deleting first makes this function repeatable: each reload or time message replaces the
        // pending timer instead of adding a second one.
        alarm_del_timer(&g.timers[i]);
        const AudioAlarmClockPlan &p = g.plans[i];
        if (!p.enabled) {
            send_update(i, AUDIO_ALARM_CLOCK_DISABLED_ID);
            continue;
        }
        const long s = seconds_now(field(p.time).c_str());
        if (s > 0) {
            char id[ALARM_VOICE_ID_LEN + 1] = {};
            alarm_clock_entry_id(field(p.audio_lib_id).c_str(), id, sizeof id);
            send_update(i, id);
            arm_one(i, s);
        }
        AAC_LOG(1, "[AAC]second:%d", static_cast<int>(s));
    }
}

int capability_get(ds_request *req, json_object *answer)
{
    if (!req || !answer)
        return DS_ERR_UNSUPPORTED;
    // The text repeats the value of ALARM_CLOCK_PLANS and has to change with it.
    return jso_add_string(answer, "plan_num", "4") == 0 ? 0 : DS_ERR_INTERNAL;
}

int alarm_clock_start()
{
    // Static storage starts at 0, which alarm_del_timer would take for a real timer id.
    for (int32_t &t : g.timers)
        t = -1;
    msg_attach_handler(MSG_TIME_CALIBRATION, alarm_clock_time_handle);
    if (ds_register_get_json_ex("audio_alarm_clock_capability", "capability", "capability", capability_get,
                                DS_ALLOW_DEFAULT) != 0)
        AAC_LOG(3, "[AAC]register capability failed");
    alarm_clock_read_config();
    alarm_clock_start_timer();
    AAC_LOG(1, "[AAC]alarm_clock_start.");
    return 0;
}

int alarm_clock_stop()
{
    for (int32_t &t : g.timers)
        alarm_del_timer(&t);
    // Without the detach, a later time message would arm the plans again after the stop.
    msg_detach_handler(MSG_TIME_CALIBRATION, alarm_clock_time_handle);
    AAC_LOG(1, "[AAC]alarm_clock_stop.");
    return 0;
}

int alarm_clock_reload(ds_change_notice *notice)
{
    AAC_LOG(1, "[AAC]alarm_clock_reload.");
    // One changed plan rereads and re-arms all four.
    if (alarm_in_notice(notice, AUDIO_ALARM_CLOCK_PLAN_PATH)) {
        alarm_clock_read_config();
        alarm_clock_start_timer();
    }
    return 0;
}

int alarm_clock_check(ds_bin_area *candidate)
{
    if (!candidate)
        return 0;
    for (int i = 0; i < ALARM_CLOCK_PLANS; i++) {
        AudioAlarmClockPlan p{};
        // A plan that the candidate does not hold in full is skipped, not rejected; the first plan
        // that fails its check decides the result.
        if (ds_read_from_blob(candidate, plan_path(i).c_str(), &p, sizeof p) != static_cast<int>(sizeof p))
            continue;
        const int rc = audio_alarm_clock_plan_check(&p);
        if (rc != 0)
            return rc;
    }
    return 0;
}

const ds_watch k_watches[] = {{AUDIO_ALARM_CLOCK_PLAN_PATH, DS_WATCH_CHECK | DS_WATCH_RELOAD}};
const ds_module_desc k_module = {.name = "alarm_clock",
                                 .init = nullptr,
                                 .check = alarm_clock_check,
                                 .reload = alarm_clock_reload,
                                 .start = alarm_clock_start,
                                 .stop = alarm_clock_stop,
                                 .table_count = 0,
                                 .tables = nullptr,
                                 .watch_count = 1,
                                 .watches = k_watches};

// A decimal number of the whole text (no sign, no blanks).
bool decimal(const char *s, long *out)
{
    if (!s || !*s)
        return false;
    long v = 0;
    for (const char *p = s; *p; p++) {
        // The bound is tested before the multiplication: v is at most 100000000 there, so the next
        // value is at most 1000000009 and fits a 32-bit long.
        if (*p < '0' || *p > '9' || v > 100000000)
            return false;
        v = v * 10 + (*p - '0');
    }
    *out = v;
    return true;
}

} // namespace

extern "C" int alarm_clock_play_pack(const AlarmClockPlay *m, uint8_t *out, size_t size)
{
    // Sizes: 64 bytes of id and four 32-bit words make 80. The writer accepts a larger buffer,
    // while the parser insists on the exact length.
    if (!m || !out || size < ALARM_CLOCK_PLAY_LEN || !put_id(out, m->id))
        return -1;
    put_le32(out + 64, static_cast<uint32_t>(m->repeat));
    put_le32(out + 68, static_cast<uint32_t>(m->volume));
    put_le32(out + 72, m->priority);
    put_le32(out + 76, m->word);
    return 0;
}

extern "C" int alarm_clock_play_parse(const uint8_t *data, size_t len, AlarmClockPlay *out)
{
    if (!data || !out || len != ALARM_CLOCK_PLAY_LEN)
        return -1;
    copy_id(out->id, data);
    out->repeat = static_cast<int32_t>(get_le32(data + 64));
    out->volume = static_cast<int32_t>(get_le32(data + 68));
    out->priority = get_le32(data + 72);
    out->word = get_le32(data + 76);
    return 0;
}

extern "C" int audio_lib_update_pack(const AudioLibUpdate *m, uint8_t *out, size_t size)
{
    if (!m || !out || size < AUDIO_LIB_UPDATE_LEN || !put_id(out + 4, m->id))
        return -1;
    put_le32(out, m->slot);
    return 0;
}

extern "C" int audio_lib_update_parse(const uint8_t *data, size_t len, AudioLibUpdate *out)
{
    if (!data || !out || len != AUDIO_LIB_UPDATE_LEN)
        return -1;
    out->slot = get_le32(data);
    copy_id(out->id, data + 4);
    return 0;
}

extern "C" long alarm_clock_next_seconds(const char *time_text, const struct tm *now)
{
    // The length test comes first so that index 4 can be read. Hour and minute ranges are left to
    // audio_alarm_clock_plan_check.
    if (!time_text || !now || strnlen(time_text, 5) < 5 || time_text[4] != ',')
        return -1;
    signed char hh = 0, mm = 0, mask = 0;
    if (std::sscanf(time_text, "%2hhd%2hhd,%hhd", &hh, &mm, &mask) != 3)
        return -1;
    const long delta = hh * 3600L + mm * 60L - (now->tm_hour * 3600L + now->tm_min * 60L + now->tm_sec);
    // A time equal to now gives delta 0 and waits a full day. At 08:00:00, "0700,0" gives -3600 +
    // 86400 = 82800.
    if (mask == 0)
        return delta > 0 ? delta : delta + 86400;
    const int today = now->tm_wday >= 0 && now->tm_wday <= 6 ? now->tm_wday : 0;
    // Mask bit 0 is Sunday, as in tm_wday. Day 7 is included for a plan whose only weekday is
    // today and whose time has passed: on Wednesday (3) at 07:30:15, "0730,8" has delta -15, day 0
    // fails v > 0, and day 7 gives 604785.
    for (int d = 0; d <= 7; d++) {
        const long v = delta + d * 86400L;
        if (((static_cast<unsigned>(mask) >> ((today + d) % 7)) & 1u) && v > 0)
            return v;
    }
    return -1;
}

// Takes everything after the first comma, cut to size: "3,8192" gives "8192". Without a comma, out
// becomes an empty string.
extern "C" int alarm_clock_entry_id(const char *audio_lib_id, char *out, size_t size)
{
    if (!out || size == 0)
        return -1;
    out[0] = '\0';
    const char *comma = audio_lib_id ? std::strchr(audio_lib_id, ',') : nullptr;
    if (!comma)
        return -1;
    std::snprintf(out, size, "%s", comma + 1);
    return 0;
}

extern "C" int audio_alarm_clock_plan_check(const AudioAlarmClockPlan *p)
{
    if (!p)
        return DS_ERR_UNSUPPORTED;
    if (p->enabled > 1)
        return ALARM_CLOCK_ERR_ENABLED;
    const std::string lib = field(p->audio_lib_id);
    int kind = 0;
    char id[64] = {};
    if (std::sscanf(lib.c_str(), "%d,%63s", &kind, id) != 2 || kind < 1 || kind > 4 || !id[0])
        return ALARM_CLOCK_ERR_AUDIO_ID;
    if (kind <= 3) {
        // Kinds 1 to 3 need a decimal id whose bits 12 to 15 match the kind; entry 0 is filler.
        // For "3,8192", 8192 >> 12 is 2, which matches k_nibble[3].
        static const long k_nibble[] = {0, 3, 1, 2};
        long v = 0;
        if (!decimal(id, &v) || ((v >> 12) & 0xF) != k_nibble[kind])
            return ALARM_CLOCK_ERR_AUDIO_ID;
    } else if (std::strlen(id) < 11) {
        return ALARM_CLOCK_ERR_AUDIO_ID;
    }
    if (strnlen(p->audio_name, sizeof p->audio_name) > 95)
        return ALARM_CLOCK_ERR_NAME;
    if (strnlen(p->comment, sizeof p->comment) > 63)
        return ALARM_CLOCK_ERR_COMMENT;
    const std::string t = field(p->time);
    signed char hh = 0, mm = 0, mask = 0;
    // The size tests must stay ahead of t[4], and the signed mask limits the weekdays to 0 to 127.
    if (t.empty() || t.size() > 63 || t.size() < 5 || t[4] != ',' ||
        std::sscanf(t.c_str(), "%2hhd%2hhd,%hhd", &hh, &mm, &mask) != 3 || hh < 0 || hh > 23 || mm < 0 || mm > 59 ||
        mask < 0)
        return ALARM_CLOCK_ERR_TIME;
    return 0;
}

extern "C" int alarm_clock_time_handle(uint32_t, const void *data, uint32_t len)
{
    TimeCalibration tc{};
    // The payload only has to decode; its value is not used, because seconds_now reads the clock
    // afresh. A bad payload leaves the timers as they are.
    if (time_calibration_decode(data, len, &tc) != 0)
        return -1;
    alarm_clock_start_timer();
    return 0;
}

extern "C" int alarm_clock_register(void)
{
    return ds_register_module("audio_alarm_clock", &k_module) ? 0 : -1;
}

extern "C" int alarm_clock_test_start(void) { return alarm_clock_start(); }
extern "C" int alarm_clock_test_stop(void) { return alarm_clock_stop(); }
extern "C" int32_t alarm_clock_test_timer(int plan)
{
    return plan >= 0 && plan < ALARM_CLOCK_PLANS ? g.timers[plan] : -1;
}
extern "C" void alarm_clock_test_ring(int plan)
{
    // alarm_clock_handle overwrites the slot with -1, so a pending timer has to be deleted before
    // it. An index out of range is refused there.
    if (plan >= 0 && plan < ALARM_CLOCK_PLANS)
        alarm_del_timer(&g.timers[plan]);
    alarm_clock_handle(plan);
}
