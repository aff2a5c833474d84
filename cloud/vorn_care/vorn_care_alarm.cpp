// The event client's alarm intake: the alarm message of 0x5004, alarm bits
// and flags, the push plan, the event id, the summary lists and the forward
// to the regular push (see vorn_care.h).
#include "cloud/vorn_care/vorn_care.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "cloud/cloud_iot_push.h"
#include "core/models/models.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

// Turns each alarm message into work for the event client. parse_msg_alarm_buf checks the message,
// has create_alarm_type translate it into a class bit with push flags, and enters it in the
// summary lists. It then opens an event with a snapshot, adds to the open one with a further
// request, or only lengthens the clip. The decision rests on the shared state: s.main marks a
// request in progress, and nonzero acc_bits an open event.
#define VC_SRC "vorn_care"

namespace {

vorn_care_state &S() { return *vorn_care_ctx(); }

struct CodeBit {
    int code;
    uint32_t bit;
};
// Each sub type maps to one bit of 0x10 or higher, which keeps the low four bits free for the push
// flags of create_alarm_type.
const CodeBit k_bits[] = {
    {1, 0x10},     {2, 0x20},      {3, 0x40},      {4, 0x800},     {5, 0x400},      {21, 0x200},
    {22, 0x1000},  {36, 0x2000},   {39, 0x100},    {40, 0x20000},  {41, 0x10000},   {42, 0x4000},
    {43, 0x8000},  {51, 0x100000}, {52, 0x200000}, {53, 0x400000}, {54, 0x40000},   {55, 0x80000},
};

// With rich notifications on, these codes get flag 0x2 instead of 0x1. In an open event they also
// choose the image request, except 52 and 53, which are tested earlier.
bool rich_code(int c) { return c == 21 || c == 22 || c == 36 || c == 51 || c == 52 || c == 53 || c == 54 || c == 55; }

// Summary classes in the order they are tested.
const uint32_t k_class_bits[VC_SUMMARY_CLASSES] = {0x20, 0x200, 0x1000, 0x2000, 0x800, 0x400, 0x100000};

void record_last_alarm(const vc_alarm_msg &m)
{
    SystemLastAlarmInfo li{};
    li.last_alarm_time = static_cast<uint32_t>(m.time);
    vc_alarm_type_name(&m, li.last_alarm_type, sizeof li.last_alarm_type);
    ds_write("/system/last_alarm_info", &li, sizeof li);
}

void make_event_id(vorn_care_state &s, uint32_t bits, int64_t t)
{
    // The sequence runs from 1 to 65535 and then restarts at 1; the 0 left by vorn_care_init also
    // becomes 1.
    if (s.event_seq == 0 || s.event_seq > 65535)
        s.event_seq = 1;
    // Bits 0x25 at time 1700000000 with sequence 1 give "0x25_1700000000_<mac>_1". With a 12-digit
    // MAC the longest result is 50 characters, within VC_EVENT_ID_MAX.
    std::snprintf(s.event_id, sizeof s.event_id, "%#x_%lld_%s_%d", bits, static_cast<long long>(t),
                  vorn_care_dev()->mac, static_cast<int>(s.event_seq));
    s.event_seq = s.event_seq >= 65535 ? 1 : s.event_seq + 1;
}

} // namespace

extern "C" void vc_alarm_type_name(const vc_alarm_msg *m, char *out, size_t size)
{
    if (m)
        push_last_alarm_type(m->msg_type, m->sub_type, out, size);
}

extern "C" int vc_alarm_msg_parse(const char *text, uint32_t len, vc_alarm_msg *out)
{
    if (!text || !out || len == 0 || len > 255)
        return -1;
    json_object *o = jso_from_string_len(text, len);
    if (!o || !json_object_is_type(o, json_type_object)) {
        VC_LOG(CLOUD_LOG_ERROR, "Buf is not JSON string.\n");
        if (o)
            json_object_put(o);
        return -1;
    }
    // push starts at 1 because a missing "pushable" is only warned about and counts as pushable;
    // the other three fields are required.
    int64_t type = 0, sub = 0, t = 0, push = 1;
    int rc = 0;
    if (jso_obj_get_int(o, "msgType", &type) != 0) {
        VC_LOG(CLOUD_LOG_ERROR, "json parse \"msgType\" failed.\n");
        rc = -1;
    } else if (jso_obj_get_int(o, "msgSubType", &sub) != 0) {
        VC_LOG(CLOUD_LOG_ERROR, "json parse \"msgSubType\" failed.\n");
        rc = -1;
    } else if (jso_obj_get_int(o, "time", &t) != 0) {
        VC_LOG(CLOUD_LOG_ERROR, "json parse \"time\" failed.\n");
        rc = -1;
    } else if (jso_obj_get_int(o, "pushable", &push) != 0) {
        VC_LOG(CLOUD_LOG_WARN, "json parse \"pushable\" failed.\n");
        push = 1;
    }
    json_object_put(o);
    if (rc != 0)
        return -1;
    bool ok = true;
    // Type 3 passes here but has no entry in k_bits, so such an alarm is noted as the last alarm
    // and opens no event. The same goes for type 1 codes without an entry, such as 6.
    if (type == 1) {
        if (sub < 1 || sub > 55) {
            VC_LOG(CLOUD_LOG_ERROR, "[msgType]: MSG_TYPE_EVENT(%d), unkown [msgSubType]: %d.\n", 1,
                   static_cast<int>(sub));
            ok = false;
        }
    } else if (type == 3) {
        if (sub < 1 || sub > 2) {
            VC_LOG(CLOUD_LOG_ERROR, "[msgType]: MSG_TYPE_SDCARD(%d), unkown [msgSubType]: %d.\n", 3,
                   static_cast<int>(sub));
            ok = false;
        }
    } else {
        VC_LOG(CLOUD_LOG_ERROR, "unknown [msgType] %d.\n", static_cast<int>(type));
        ok = false;
    }
    if (!ok) {
        VC_LOG(CLOUD_LOG_ERROR, "msg type invalid.\n");
        return -1;
    }
    // out is written only after all checks, so a rejected message leaves it untouched.
    out->msg_type = static_cast<int>(type);
    out->sub_type = static_cast<int>(sub);
    out->time = t;
    out->pushable = push != 0 ? 1 : 0;
    return 0;
}

extern "C" int vorn_care_push_plan_check_at(int enabled, const char *plan, const struct tm *now)
{
    return push_plan_inside(enabled, plan, now);
}

extern "C" int vorn_care_push_plan_check(void)
{
    time_t t = orva_time(nullptr);
    struct tm tm{};
    orva_localtime_r(&t, &tm);
    return vorn_care_push_plan_check_at(static_cast<int>(S().plan_enabled), S().push_plan, &tm);
}

extern "C" uint32_t create_alarm_type(int msg_type, int sub_type, int pushable)
{
    uint32_t bit = 0;
    if (msg_type == 1)
        for (const CodeBit &c : k_bits)
            if (c.code == sub_type)
                bit = c.bit;
    if (!bit) {
        VC_LOG(CLOUD_LOG_WARN, "create alarm_type failed, event type:%d, event subType:%d.\n", msg_type, sub_type);
        return 0;
    }
    vorn_care_state &s = S();
    const int inside = vorn_care_push_plan_check();
    if (pushable) {
        // Rich codes return early with 0x2, plus 0x8 inside the push plan, and so never carry 0x1
        // or 0x4. Sub type 51 inside the plan gives 0x10000a.
        if (s.rich_enabled && rich_code(sub_type))
            return bit | 0x2 | (inside ? 0x8u : 0u);
        if (s.notify_enabled)
            bit |= 0x1;
    }
    // Set inside the plan even if the alarm is not pushable. Sub type 2, pushable, with plain
    // notifications on and inside the plan, gives 0x20 | 0x1 | 0x4 = 0x25.
    if (inside)
        bit |= 0x4;
    return bit;
}

extern "C" int summary_info_add(int is_new, uint32_t uptime, uint32_t bits)
{
    vorn_care_state &s = S();
    int cls = -1;
    for (int i = 0; i < VC_SUMMARY_CLASSES && cls < 0; i++)
        if (bits & k_class_bits[i])
            cls = i;
    if (cls < 0 || !s.lists.cls[cls].supported)
        return -1;
    ringbuffer_unit_t unit{};
    float measure = 0;
    if (cls == 0) {
        // Class 0 needs a measurement from the ring buffer; without one the detection is not
        // listed. A unit too short for a float counts as 0.
        if (!s.rb_attached || ringbuffer_get_latest_unit(s.rb, &unit) != 0)
            return -1;
        if (unit.data && unit.size >= sizeof measure)
            std::memcpy(&measure, unit.data, sizeof measure);
    }
    // A new event moves the time base and empties the lists of all classes, not just this one.
    if (is_new) {
        s.lists.base = uptime;
        for (vc_summary_class &c : s.lists.cls)
            c.count = 0;
    }
    vc_summary_class &c = s.lists.cls[cls];
    if (c.count >= VC_SUMMARY_ITEMS) {
        VC_LOG(CLOUD_LOG_WARN, "summary_list not enough! sub_type: %d \n", cls);
    } else {
        int t = static_cast<int>(uptime - s.lists.base);
        vc_summary_item &it = c.items[c.count++];
        // Times are relative to the base: uptime 107 with base 100 gives 7. Class 0 stores its
        // measurement times 1000, so 0.25 becomes 250; classes 1 to 3 get an end of 8, and the
        // others keep 0.
        it = {t, 0, 0};
        if (cls == 0)
            it.value = static_cast<int32_t>(measure * 1000);
        else if (cls <= 3)
            it.end = t + 1;
    }
    // The unit taken above has to be returned even if the list was full.
    if (cls == 0)
        ringbuffer_put_unit(s.rb, &unit);
    return 0;
}

extern "C" int vorn_care_alarm_code_of(uint32_t bits)
{
    const int code = cloud_alarm_code_of_bits(bits);
    if (code == 0)
        VC_LOG(CLOUD_LOG_ERROR, "create event type failed, alarm_type: 0x%x.\n", bits);
    return code;
}

extern "C" void vorn_care_forward_msg(uint32_t bits, int64_t event_time)
{
    int code = vorn_care_alarm_code_of(bits);
    // Only 0x1 and 0x2 make the forwarded alarm pushable; the plan flags 0x4 and 0x8 do not.
    int pushable = (bits & 0x3) ? 1 : 0;
    char text[160];
    int n = std::snprintf(text, sizeof text, "{\"msgType\":%d,\"msgSubType\":%d,\"time\":%lld,\"pushable\":%d}", 1,
                          code, static_cast<long long>(event_time), pushable);
    VC_LOG(CLOUD_LOG_TRACE, "%s", text);
    msg_send(0x5003, text, static_cast<uint32_t>(n));
}

extern "C" int parse_msg_alarm_buf(uint32_t, const void *data, uint32_t len)
{
    vorn_care_state &s = S();
    if (!data || len == 0 || len > 255)
        return -1;
    // Without a connection or subscription the message is dropped before parsing, so it is not
    // recorded as the last alarm either.
    if (!vorn_care_ready() || s.service_level == 0)
        return 0;
    vc_alarm_msg m{};
    if (vc_alarm_msg_parse(static_cast<const char *>(data), len, &m) != 0)
        return -1;
    VC_LOG(CLOUD_LOG_TRACE, "recv msg alarm, msgType:%d, msgSubType:%d, time:%lld, pushable:%d.\n", m.msg_type,
           m.sub_type, static_cast<long long>(m.time), m.pushable);
    record_last_alarm(m);
    const uint32_t uptime = get_sys_uptime();
    // No second request starts while one is running. The alarm still enters the summary, and
    // during an image or alert request it also lengthens the clip.
    if (s.main) {
        if (s.req_type == VC_REQ_IMAGE || s.req_type == VC_REQ_ALERT)
            vorn_care_clip_len_update(&s.clip_target, 0);
        VC_LOG(CLOUD_LOG_TRACE, "req [%s] in progress, msg alarm ignore.\n", vc_req_name(s.req_type));
        uint32_t bits = create_alarm_type(m.msg_type, m.sub_type, m.pushable);
        VC_LOG(CLOUD_LOG_TRACE, "req in progress, videoInfo type %d time %lld.\n", static_cast<int>(bits),
               static_cast<long long>(m.time));
        summary_info_add(0, uptime, bits);
        return 0;
    }
    // With no clip target left but an upload still running, the upload is stopped with
    // CLIP_END_NEW_ALARM as its reason. This alarm is given up; only a later one can open an
    // event.
    if (s.clip_target == 0 && clip_is_uploading()) {
        clip_stop();
        clip_get_stats_record([](clip_stats *r, void *) { r->stop_msg = CLIP_END_NEW_ALARM; }, nullptr);
        VC_LOG(CLOUD_LOG_TRACE, "clips is still uploading, msg alarm ignore.\n");
        return 0;
    }
    uint32_t bits = create_alarm_type(m.msg_type, m.sub_type, m.pushable);
    if (!bits) {
        VC_LOG(CLOUD_LOG_WARN, "create alarm type failed.\n");
        return 0;
    }
    // Set before any request is posted, since the state describes the alarm of the current
    // request.
    s.event_time = m.time;
    s.alarm_bits = bits;
    VC_LOG(CLOUD_LOG_TRACE, "\npower_on:%d   utc:%lld\n\n", static_cast<int>(uptime), static_cast<long long>(m.time));
    const bool open = s.acc_bits != 0;
    summary_info_add(open ? 0 : 1, uptime, bits);
    if (!open) {
        s.event_start_time = m.time;
        // An event cannot open without a snapshot; on failure acc_bits is not touched here, so the
        // next alarm can try again.
        int rc = snapshot_get_newest(&s.snap);
        if (rc != 0) {
            VC_PLOG(2, "[VornCare]snapshot err: %d", rc);
            return 0;
        }
        make_event_id(s, bits, m.time);
        rc = http_post_alarm_request(VC_REQ_EVENT, s.event_host, s.event_port);
        if (rc != 0)
            VC_PLOG(2, "[VornCare]post event err: %d", rc);
        return 0;
    }
    const uint32_t cls = bits & ~0xfu;
    // A request is sent only for a class the event does not have yet, and never for 0x20. With
    // acc_bits 0x25, bits 0x200005 leave class 0x200000, which is new.
    if (!(bits & 0x20) && (cls & ~s.acc_bits)) {
        int rc;
        // Tested before rich_code, which also accepts 52 and 53 and would send them as images.
        if (m.sub_type == 52 || m.sub_type == 53) {
            rc = http_post_alarm_request(VC_REQ_TRANSITION, s.media_host, s.media_port);
            if (rc != 0) {
                VC_PLOG(2, "[VornCare]post trans err: %d", rc);
                return 0;
            }
        } else if (rich_code(m.sub_type)) {
            rc = snapshot_get_newest(&s.snap);
            if (rc != 0) {
                VC_PLOG(2, "[VornCare]RN sanpshot err: %d", rc);
                return 0;
            }
            rc = http_post_alarm_request(VC_REQ_IMAGE, s.media_host, s.media_port);
            if (rc != 0) {
                VC_PLOG(2, "[VornCare]post image err: %d", rc);
                return 0;
            }
        } else {
            rc = http_post_alarm_request(VC_REQ_ALERT, s.media_host, s.media_port);
            if (rc != 0) {
                VC_PLOG(2, "[VornCare]post alert err: %d", rc);
                return 0;
            }
        }
    }
    // Reached after a successful request, and also for 0x20 or a repeated class that needed none.
    // A failed request returns earlier and leaves the clip length alone.
    vorn_care_clip_len_update(&s.clip_target, 0);
    return 0;
}
