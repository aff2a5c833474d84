// Alarm push (see cloud_iot_push.h).
#include "cloud/cloud_iot_push.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud/cloud_iot.h"
#include "cloud/cloud_iot_common.h"
#include "cloud/cloud_log.h"
#include "cloud/cloud_models.h"
#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

// Turns an alarm text into a cloud event and a last-alarm record. save_msg drives it: it checks
// the connection and binding, parses the text into a push_request, lets push_decide settle the
// pushable value, uploads the event and records the alarm; a text starting with "F" skips the
// decision and the upload. The decision uses a cached copy of the push switch and schedule, so
// stored changes count only after push_cache_load has run. The name, schedule and alarm-bit
// helpers depend on their arguments and constant tables alone.
#define PUSH_LOG(level, ...) CLOUD_IOT_LOG(level, __VA_ARGS__)
#define PUSH_PLOG(...) msg_push_log(2, __func__, __LINE__, __VA_ARGS__)
#define PUSH_PLOG_INFO(...) msg_push_log(4, __func__, __LINE__, __VA_ARGS__)

namespace {

struct Named {
    int type;
    int sub;
    const char *name;
};
// Not every valid pair has a name: {1, 53} passes push_pair_valid but is missing here, so
// build_event_payload refuses it and its last-alarm text becomes "1_53".
const Named k_names[] = {
    {1, 2, "Motion"},
    {1, 3, "vornCameraCameraTampering"},
    {1, 4, "vornCameraLinecrossingDetection"},
    {1, 5, "vornCameraAreaIntrusionDetection"},
    {1, 21, "PersonDetected"},
    {1, 22, "VehicleDetected"},
    {1, 36, "PetDetected"},
    {1, 39, "BabyCry"},
    {1, 40, "vornBarkDetected"},
    {1, 41, "vornMeowDetected"},
    {1, 42, "vornGlassBreakingDetected"},
    {1, 43, "vornSmokeAlarmDetected"},
    {1, 51, "ringEvent"},
    {1, 52, "missRingEvent"},
    {1, 54, "deliverPackageDetected"},
    {1, 55, "pickUpPackageDetected"},
    {3, 1, "vornCameraSDNeedInitialization"},
    {3, 2, "vornCameraSDInsufficientStorage"},
};

// Highest bit first.
struct CodeBit {
    int code;
    uint32_t bit;
};
// The order is part of the logic, because cloud_alarm_code_of_bits returns the first match. A mask
// of 0x220 holds 0x200 and 0x20 and gives code 21, not 2. A new entry must keep the bits
// descending.
const CodeBit k_back[] = {
    {53, 0x400000}, {52, 0x200000}, {51, 0x100000}, {55, 0x80000}, {54, 0x40000}, {40, 0x20000},
    {41, 0x10000},  {43, 0x8000},   {42, 0x4000},   {36, 0x2000},  {22, 0x1000},  {4, 0x800},
    {5, 0x400},     {21, 0x200},    {39, 0x100},    {3, 0x40},     {2, 0x20},     {1, 0x10},
};

struct PushCache {
    MsgPushInfo info;
    MsgPushPlan plan;
};
// Written by push_cache_load and read by push_decide.
PushCache g_cache;

// Reads the fields as 64-bit values and fills out only after all checks have passed, so a failed
// parse leaves it untouched. With bits set, the subtype is an array holding an alarm mask;
// otherwise it is the plain code.
int parse_object(json_object *o, push_request *out, bool bits)
{
    int64_t type = 0, sub = 0, t = 0, push = 1;
    if (jso_obj_get_int(o, "msgType", &type) != 0) {
        PUSH_LOG(CLOUD_LOG_ERROR, "json parse \"msgType\" failed.\n");
        return -1;
    }
    if (bits) {
        json_object *arr = jso_get(o, "msgSubType");
        int64_t mask = 0;
        // Only the first array element is used: [32] is 0x20 and becomes subtype 2. An empty array
        // fails.
        if (!arr || !json_object_is_type(arr, json_type_array) || jso_array_length(arr) < 1 ||
            jso_get_int(jso_array_get_idx(arr, 0), &mask) != 0) {
            PUSH_LOG(CLOUD_LOG_ERROR, "json parse \"msgSubType\" failed.\n");
            return -1;
        }
        sub = cloud_alarm_code_of_bits(static_cast<uint32_t>(mask));
        // No known bit was set, so there is no alarm code to report.
        if (sub == 0)
            return -1;
    } else if (jso_obj_get_int(o, "msgSubType", &sub) != 0) {
        PUSH_LOG(CLOUD_LOG_ERROR, "json parse \"msgSubType\" failed.\n");
        return -1;
    }
    if (jso_obj_get_int(o, "time", &t) != 0) {
        PUSH_LOG(CLOUD_LOG_ERROR, "json parse \"time\" failed.\n");
        return -1;
    }
    // The one optional field: when it is missing or unreadable the event counts as pushable and
    // only a warning is logged.
    if (jso_obj_get_int(o, "pushable", &push) != 0) {
        PUSH_LOG(CLOUD_LOG_WARN, "json parse \"pushable\" failed.\n");
        push = 1;
    }
    // The ranges are checked on the 64-bit values before the casts, so a huge number cannot wrap
    // into a valid code. Type 0 gets past the range test but is rejected by push_pair_valid.
    if (type < 0 || type > 3 || sub < 0 || sub > 0x7fffffff || !push_pair_valid((int)type, (int)sub)) {
        PUSH_LOG(CLOUD_LOG_ERROR, "msg type invalid.\n");
        return -1;
    }
    out->msg_type = static_cast<int>(type);
    out->sub_type = static_cast<int>(sub);
    out->time = t;
    out->pushable = push != 0 ? 1 : 0;
    return 0;
}

int parse_text(const char *text, uint32_t len, push_request *out, bool bits)
{
    if (!text || !out || len == 0)
        return -1;
    // A longer text is cut, not refused; the JSON parser then sees only the first 255 bytes.
    if (len > CLOUD_PUSH_TEXT_MAX)
        len = CLOUD_PUSH_TEXT_MAX;
    json_object *o = jso_from_string_len(text, len);
    if (!o || !json_object_is_type(o, json_type_object)) {
        PUSH_LOG(CLOUD_LOG_ERROR, "Buf is not JSON string.\n");
        if (o)
            json_object_put(o);
        return -1;
    }
    int rc = parse_object(o, out, bits);
    // The document can be released here because out holds only copied numbers.
    json_object_put(o);
    return rc;
}

void record_last_alarm(const push_request &r)
{
    SystemLastAlarmInfo li{};
    li.last_alarm_time = static_cast<uint32_t>(r.time);
    push_last_alarm_type(r.msg_type, r.sub_type, li.last_alarm_type, sizeof li.last_alarm_type);
    ds_write("/system/last_alarm_info", &li, sizeof li);
}

// Sends the event over MQTT or as an HTTPS request, as auth.via_mqtt selects. It returns nothing,
// so save_msg goes on to record the alarm whatever the outcome. The event document is a heap text
// owned here and freed on both routes.
void upload_push_msg(const push_request &r)
{
    cloud_iot_ctx *c = cloud_iot_context();
    char *doc = build_event_payload(&r, c->config.device.deviceId, c->config.device.zoneId,
                                    cloud_iot_time_unsynced() ? 0 : 1);
    if (!doc) {
        PUSH_PLOG("[CloudIot]event bulid err.");
        return;
    }
    if (c->auth.via_mqtt) {
        PUSH_LOG(CLOUD_LOG_TRACE, "MQTT event_via_mqtt true, push event directly.");
        if (mqtt_push_event(doc) != 0)
            PUSH_PLOG("[CloudIot]MQTT push event err.");
        else
            msg_send(MSG_CLOUD_UPLOAD_READY, nullptr, 0);
        std::free(doc);
        return;
    }
    PUSH_LOG(CLOUD_LOG_TRACE, "MQTT event_via_mqtt flase, create client to push event.");
    // The 8 extra bytes hold "Bearer " (7 characters) and the terminator.
    char auth[CLOUD_IOT_JWT_MAX + 8];
    std::snprintf(auth, sizeof auth, "Bearer %s", c->auth.jwt);
    char request[2049];
    int n = std::snprintf(request, sizeof request,
                          "%s %s %s\r\nHost: %s\r\nContent-Length: %d\r\nContent-Type: application/json\r\n"
                          "Authorization: %s\r\n\r\n%s",
                          "POST", c->auth.event_path, "HTTP/1.1", c->auth.event_host, (int)std::strlen(doc), auth,
                          doc);
    std::memset(auth, 0, sizeof auth);
    // The request now has its own copy of the document, so the original can go before the length
    // check and its early return.
    std::free(doc);
    // A cut request must not be sent: its Content-Length would promise more body than follows. The
    // limit is 2048 characters for headers, token and document together.
    if (n < 0 || n >= static_cast<int>(sizeof request)) {
        std::memset(request, 0, sizeof request);
        PUSH_LOG(CLOUD_LOG_ERROR, "event request too long.\n");
        PUSH_PLOG("[CloudIot]event bulid err.");
        return;
    }
    // Host, path and request are passed as pointers, and the request buffer is a local that is
    // overwritten right after the call. The send must therefore not rely on it once it has
    // returned.
    http_client_config cfg{cloud_http_message_handler, HTTP_REQ_ALARM_PUSH, 443, c->auth.event_host,
                           c->auth.event_path, request, c};
    if (cloud_http_send_request(&cfg) != 0)
        PUSH_LOG(CLOUD_LOG_ERROR, "send event request failed\n");
    std::memset(request, 0, sizeof request);
    msg_send(MSG_CLOUD_UPLOAD_READY, nullptr, 0);
}

} // namespace

// Type 1 takes any subtype from 0 up, type 2 takes 0 to 127, type 3 only 1 and 2, and any other
// type is refused. This is wider than the name table, so a valid pair may still have no name.
extern "C" int push_pair_valid(int type, int sub)
{
    if (type == 1)
        return sub >= 0;
    if (type == 2)
        return sub >= 0 && sub <= 127;
    if (type == 3)
        return sub == 1 || sub == 2;
    return 0;
}

extern "C" const char *push_event_name(int type, int sub)
{
    for (const Named &n : k_names)
        if (n.type == type && n.sub == sub)
            return n.name;
    return nullptr;
}

extern "C" void push_last_alarm_type(int type, int sub, char *out, size_t size)
{
    if (!out || size == 0)
        return;
    // Motion is the exception to the name table, which spells it "Motion". Other examples: (1, 21)
    // gives "PersonDetected", and the unnamed (2, 5) gives "2_5".
    const char *name = type == 1 && sub == 2 ? "motion" : push_event_name(type, sub);
    if (name)
        std::snprintf(out, size, "%s", name);
    else
        std::snprintf(out, size, "%d_%d", type, sub);
}

extern "C" int push_plan_inside(int enabled, const char *plan, const struct tm *now)
{
    // Tested before the plan, so a schedule that is off allows pushes even with a missing or
    // malformed plan text.
    if (!enabled)
        return 1;
    if (!plan || !now)
        return 0;
    int sh, sm, eh, em, mask;
    // The widths of 2 split "0830" into 8 and 30. All five numbers must be read; a malformed plan
    // counts as outside the schedule.
    if (std::sscanf(plan, "%2d%2d-%2d%2d,%d", &sh, &sm, &eh, &em, &mask) != 5)
        return 0;
    // Bit 0 is Sunday, as in tm_wday, so a mask of 62 means Monday to Friday. The bit tested is
    // that of the current day, also after midnight in a window that began the evening before.
    if (now->tm_wday < 0 || now->tm_wday > 6 || !(mask & (1 << now->tm_wday)))
        return 0;
    const int start = sh * 60 + sm, end = eh * 60 + em, cur = now->tm_hour * 60 + now->tm_min;
    // Both ends count: with 0800-2200 the limits are minutes 480 and 1320, so 22:00 is still
    // inside and 22:01 is not.
    if (start < end)
        return start <= cur && cur <= end;
    // The window crosses midnight or covers the whole day. For 2200-0600, 23:00 passes as 1380 >=
    // 1320 and 05:00 as 300 <= 360, while noon fails both. Equal start and end allow any time of
    // an enabled day.
    return start == end || cur >= start || cur <= end;
}

extern "C" int cloud_alarm_code_of_bits(uint32_t bits)
{
    for (const CodeBit &c : k_back)
        if (bits & c.bit)
            return c.code;
    return 0;
}

extern "C" int parse_msg_buf(const char *text, uint32_t len, push_request *out)
{
    return parse_text(text, len, out, false);
}

extern "C" int parse_msg_bits_buf(const char *text, uint32_t len, push_request *out)
{
    return parse_text(text, len, out, true);
}

// Both records are read into a zeroed local and then copied over the cache as a whole, so nothing
// of the earlier values remains.
extern "C" void push_cache_load(void)
{
    PushCache c{};
    ds_read(MSG_PUSH_INFO_PATH, &c.info, sizeof c.info);
    ds_read(MSG_PUSH_PLAN_PATH, &c.plan, sizeof c.plan);
    g_cache = c;
}

// Can only lower the request: a requested 0 stays 0, and a 1 survives only if notifications are on
// and now lies inside the schedule.
extern "C" int push_decide(int requested, const struct tm *now)
{
    // One byte longer than the stored field and zeroed, so the copy is terminated even when the
    // field is filled to its last byte.
    char plan[sizeof g_cache.plan.push_plan_1 + 1] = {};
    std::memcpy(plan, g_cache.plan.push_plan_1, sizeof g_cache.plan.push_plan_1);
    PUSH_LOG(CLOUD_LOG_TRACE, "msg_push_info->enabled[%d] msg_push_plan->enabled[%d] msg_push_plan->push_plan_1[%s]",
             (int)g_cache.info.notification_enabled, (int)g_cache.plan.enabled, plan);
    int pushable = requested ? 1 : 0;
    if (!g_cache.info.notification_enabled || !push_plan_inside((int)g_cache.plan.enabled, plan, now)) {
        PUSH_LOG(CLOUD_LOG_TRACE, "msg push is disabled or not in schedule of msg push.\n");
        pushable = 0;
    }
    return pushable;
}

// Builds {"events":[{...}],"thingName":...,"region":...} with a single event. Returns null for a
// null argument, an invalid or unnamed pair, or a failed JSON step.
extern "C" char *build_event_payload(const push_request *req, const char *thing, const char *region, int ntp_ok)
{
    if (!req || !thing || !region) {
        PUSH_LOG(CLOUD_LOG_ERROR, "PTR NULL, msg: %p, devInfo: %p, req: %p\n", (const void *)req,
                 (const void *)thing, (const void *)region);
        return nullptr;
    }
    const char *name = push_event_name(req->msg_type, req->sub_type);
    if (!push_pair_valid(req->msg_type, req->sub_type)) {
        PUSH_LOG(CLOUD_LOG_ERROR, "msg_subtype err, msg_type:%d, msg_subtype:%d.\n", req->msg_type, req->sub_type);
        return nullptr;
    }
    if (!name) {
        if (req->msg_type == 1)
            PUSH_LOG(CLOUD_LOG_ERROR, "unknow event msg_subtype: %d\n", req->sub_type);
        else if (req->msg_type == 3)
            PUSH_LOG(CLOUD_LOG_ERROR, "unknow sdcard msg_subtype: %d\n", req->sub_type);
        else
            PUSH_LOG(CLOUD_LOG_ERROR, "unknow msg_type: %d\n", req->msg_type);
        return nullptr;
    }
    PUSH_LOG(CLOUD_LOG_TRACE, "pushable :%d.\n", req->pushable);
    json_object *root = jso_new_obj();
    json_object *events = jso_new_array();
    json_object *ev = jso_new_obj();
    // Each step ORs its result in, so one failure anywhere discards the text at the end while the
    // steps after it still run.
    int failed = !root || !events || !ev;
    if (!failed) {
        failed |= jso_add_string(ev, "name", name);
        failed |= jso_add_string(ev, "source", "local");
        failed |= jso_add_int(ev, "timestamp", req->time);
        failed |= jso_add_int(ev, "pushable", req->pushable);
        // The "ntp" member appears only as false, when the clock is not synchronised; its absence
        // means the time is good.
        if (!ntp_ok)
            failed |= jso_add_bool(ev, "ntp", 0);
        failed |= jso_array_add(events, ev);
        // The array has taken the event over. Clearing the pointer keeps the cleanup below from
        // releasing it twice; the same goes for events and root.
        ev = nullptr;
        failed |= jso_add_obj(root, "events", events);
        events = nullptr;
        failed |= jso_add_string(root, "thingName", thing);
        failed |= jso_add_string(root, "region", region);
    }
    // The text has to be made before root is released below.
    char *text = failed ? nullptr : cloud_json_to_text(root);
    if (ev)
        json_object_put(ev);
    if (events)
        json_object_put(events);
    if (root)
        json_object_put(root);
    return text;
}

// Each negative result names the step that stopped it: -1 empty input, -2 not connected or not
// bound, -3 a bad record-only text, -4 a bad push text.
extern "C" int save_msg(const char *text, uint32_t len)
{
    if (!text || len == 0) {
        PUSH_LOG(CLOUD_LOG_ERROR, "Param error");
        PUSH_PLOG("[CloudIot]msg push err: %d", -1);
        return -1;
    }
    cloud_iot_ctx *c = cloud_iot_context();
    // This comes before the "F" test, so a record-only alarm is also dropped while the device is
    // offline or unbound.
    if (!c->mqtt || !mqtt_client_is_connected(c->mqtt) || !cloud_iot_is_bound()) {
        PUSH_LOG(CLOUD_LOG_ERROR, "save msg failed: not bind yet!\n");
        PUSH_PLOG("[CloudIot]msg push err: %d", -2);
        return -2;
    }
    if (len > CLOUD_PUSH_TEXT_MAX)
        len = CLOUD_PUSH_TEXT_MAX;
    push_request r{};
    if (text[0] == 'F') {
        // Record only. The storage's picture push carries its alarm bits
        // as an array; both forms are taken here.
        if (parse_msg_buf(text + 1, len - 1, &r) != 0 && parse_msg_bits_buf(text + 1, len - 1, &r) != 0) {
            PUSH_LOG(CLOUD_LOG_ERROR, "msg parse err.");
            PUSH_PLOG("[CloudIot]msg push err: %d", -3);
            return -3;
        }
    } else {
        if (parse_msg_buf(text, len, &r) != 0) {
            PUSH_LOG(CLOUD_LOG_ERROR, "msg parse err.");
            PUSH_PLOG("[CloudIot]msg push err: %d", -4);
            return -4;
        }
        // The schedule is written in local hours, so the current time is converted to local time
        // first.
        time_t now = orva_time(nullptr);
        struct tm tm{};
        orva_localtime_r(&now, &tm);
        r.pushable = push_decide(r.pushable, &tm);
        // The upload happens even when pushable is 0; the value only travels inside the event and
        // does not hold it back.
        upload_push_msg(r);
        PUSH_PLOG_INFO("[CloudIot]event: %d, utc: %d, is_push: %d", r.sub_type, (int)r.time, r.pushable);
    }
    // Reached by both forms, and also after a failed upload.
    record_last_alarm(r);
    return 0;
}
