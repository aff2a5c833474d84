// The event status table: its rows and topics, the alarm message that sets
// it, the 5-s ageing, the console command, and the message content the
// delivery pass builds from it (onvif_pullpoint.cpp delivers).
#include "onvif/onvif_events.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "onvif/onvif.h"
#include "platform/alarm_msg.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

extern "C" {
// Keeps the state of each event code and turns it into ONVIF messages. onvif_event_names_init must
// run first, then onvif_init_supported_event_topic marks what the device offers. Alarm messages
// and the console command set a row's status, and a timer ends alarms that are no longer renewed.
// onvif_sub_collect compares the rows with what a subscription was last told and fills message
// structures, which the writers at the end turn into XML; onvif_pull_told then notes what a pull
// point has received. Status changes and collection run under g_table_lock.
onvif_event_row onvif_event_status[ONVIF_EVENT_ROWS];
// The index is the topic number, so the order must agree with the topic column of k_names and the
// on array in onvif_init_supported_event_topic. Row 0 is a placeholder, which lets 0 mean no
// topic.
onvif_topic_row onvif_topic_table[ONVIF_TOPICS + 1] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {"tns1:RuleEngine/CellMotionDetector/Motion", "MyMotionDetectorRule", "CellMotionDetector", "Motion", "IsMotion",
     0},
    {"tns1:RuleEngine/TamperDetector/Tamper", "MyTamperDetectorRule", "TamperDetector", "Tamper", "IsTamper", 0},
    {"tns1:RuleEngine/IntrusionDetector/Intrusion", "MyIntrusionDetectorRule", "IntrusionDetector", "Intrusion",
     "IsIntrusion", 0},
    {"tns1:RuleEngine/LineCrossDetector/LineCross", "MyLineCrossDetectorRule", "LineCrossDetector", "LineCross",
     "IsLineCross", 0},
    {"tns1:RuleEngine/PeopleDetector/People", "MyPeopleDetectorRule", "PeopleDetector", "People", "IsPeople", 0},
    {"tns1:RuleEngine/ZTSmartEventDetector/ZTSmartEvent", "MyZTSmartEventDetectorRule", "ZTSmartEventDetector",
     "ZTSmartEvent", "IsZTSmartEvent", 0},
};
}

namespace {

// Not recursive: a function that holds it must not call another one here that takes it.
std::mutex g_table_lock;

// Under the table's lock. A row that turns true counts a start, so that a
// pull point told an earlier true can tell an end and a new start apart from
// one alarm going on.
void set_status(onvif_event_row &row, uint8_t status)
{
    const uint8_t on = ONVIF_EVT_TRUE | ONVIF_EVT_RECORD;
    // Counts only the step from off to on. Going from ONVIF_EVT_TRUE to ONVIF_EVT_RECORD, or
    // repeating either, is one alarm going on.
    if (!(row.status & on) && (status & on))
        row.starts++;
    row.status = status;
}

// Values above 0 mean that the timer is running.
int g_monitor_timer = -1;

struct NameRow {
    int code;
    const char *name;
    const char *data_name;   // nullptr: "Is" and the name with a capital first letter
    int topic;
};

// The code is the row's index in onvif_event_status, so it must stay below ONVIF_EVENT_ROWS. Codes
// not listed keep topic 0 and are never marked as supported, so their alarms are refused.
const NameRow k_names[] = {
    {2, "motion", "IsMotion", 1},
    {3, "tamper", "IsTamper", 2},
    {4, "lineCross", "IsLineCross", 4},
    {5, "intrusion", "IsIntrusion", 3},
    {26, "people", "IsPeople", 5},
    {6, "regionEntrance", nullptr, 6},
    {7, "regionExiting", nullptr, 6},
    {8, "loitering", nullptr, 6},
    {9, "gathering", nullptr, 6},
    {10, "fastMoving", nullptr, 6},
    {11, "parking", nullptr, 6},
    {12, "leftDetect", nullptr, 6},
    {13, "takeaway", nullptr, 6},
    {15, "defocus", nullptr, 6},
    {16, "sceneChange", nullptr, 6},
    {17, "face", nullptr, 6},
    {27, "vehicle", nullptr, 6},
    {28, "abandonAndTaken", "IsUnattendedBaggage", 6},
    {32, "motionPeople", nullptr, 6},
    {33, "motionVehicle", nullptr, 6},
    {34, "intrusionPeople", nullptr, 6},
    {35, "intrusionVehicle", nullptr, 6},
    {36, "lineCrossPeople", nullptr, 6},
    {37, "lineCrossVehicle", nullptr, 6},
    {38, "faceComparison", nullptr, 6},
    {39, "faceGallery", nullptr, 6},
    {40, "regionEntrancePeople", nullptr, 6},
    {41, "regionEntranceVehicle", nullptr, 6},
    {42, "regionExitingPeople", nullptr, 6},
    {43, "regionExitingVehicle", nullptr, 6},
    {47, "parkingOccupy", nullptr, 6},
    {48, "crying", nullptr, 6},
    {50, "stranger", nullptr, 6},
    {51, "faceSnapshot", nullptr, 6},
    {52, "licensePlateSnapshot", nullptr, 6},
    {55, "intrusionEbike", nullptr, 6},
    {56, "ebike", nullptr, 6},
    {57, "lingering", nullptr, 6},
    {58, "PIR", nullptr, 6},
    {59, "motionNonVehicle", nullptr, 6},
    {60, "lineCrossNonVehicle", nullptr, 6},
    {61, "intrusionNonVehicle", nullptr, 6},
    {62, "regionEntranceNonVehicle", nullptr, 6},
    {63, "regionExitingNonVehicle", nullptr, 6},
    {64, "nonVehicle", nullptr, 6},
    {66, "fallingObject", nullptr, 6},
};

// Just the exact text "1" counts as set; "10" or an empty text does not.
bool yes(const char *flag) { return flag[0] == '1' && flag[1] == '\0'; }

const char *status_word(int bit) { return bit == ONVIF_EVT_FALSE ? "false" : bit == ONVIF_EVT_TRUE ? "true" : "record"; }

// Items beyond ONVIF_ITEMS_MAX are dropped without an error, and long texts are cut to their
// field.
void add_item(onvif_item_list *l, const char *name, const char *value)
{
    if (l->count >= ONVIF_ITEMS_MAX)
        return;
    onvif_simple_item &it = l->items[l->count++];
    std::snprintf(it.name, sizeof it.name, "%s", name);
    std::snprintf(it.value, sizeof it.value, "%s", value);
}

} // namespace

// Maps a variant for a kind of target to its general event: 34 (intrusionPeople) gives 5
// (intrusion), 32 (motionPeople) gives 2 (motion). Codes without a general event return unchanged.
// onvif_sub_collect uses it for topic matching and for the names shown to ordinary clients.
extern "C" int onvif_event_base(int code)
{
    switch (code) {
    case 32: case 33: case 59: return 2;
    case 34: case 35: case 55: case 61: return 5;
    case 36: case 37: case 60: return 4;
    case 40: case 41: case 62: return 6;
    case 42: case 43: case 63: return 7;
    default: return code;
    }
}

// Clears the whole table, including status and supported marks, so it has to run before
// onvif_init_supported_event_topic and not while events are in use.
extern "C" void onvif_event_names_init(void)
{
    std::lock_guard<std::mutex> g(g_table_lock);
    std::memset(onvif_event_status, 0, sizeof onvif_event_status);
    for (int i = 0; i < ONVIF_EVENT_ROWS; i++)
        onvif_event_status[i].id = i;
    for (const NameRow &r : k_names) {
        onvif_event_row &row = onvif_event_status[r.code];
        row.topic = r.topic;
        std::snprintf(row.name, sizeof row.name, "%s", r.name);
        if (r.data_name)
            std::snprintf(row.data_name, sizeof row.data_name, "%s", r.data_name);
        else
            std::snprintf(row.data_name, sizeof row.data_name, "Is%c%s",
                          std::toupper(static_cast<unsigned char>(r.name[0])), r.name + 1);
    }
}

// Reads the device's capabilities and marks topics and their event rows accordingly. All topics
// are switched off first, so a failed read leaves none enabled.
extern "C" void onvif_init_supported_event_topic(void)
{
    for (int t = 1; t <= ONVIF_TOPICS; t++)
        onvif_topic_table[t].enabled = 0;
    FunctionModuleSpec spec{};
    if (ds_read(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec) <= 0) {
        ONVIF_LOG(2, "[ONVIF]read %s failed: no event topic", FUNCTION_MODULE_SPEC_PATH);
        return;
    }
    int md = 0, od = 0, cd = 0, id = 0, pd = 0, smart = 0;
    for (auto &name : spec.events) {
        // The stored name is a fixed-size field that may fill its array without a NUL; the extra
        // byte makes it a proper string for strstr.
        char n[sizeof name + 1];
        std::memcpy(n, name, sizeof name);
        n[sizeof name] = '\0';
        if (std::strstr(n, "motion"))
            md = 1;
        else if (std::strstr(n, "tamper"))
            od = 1;
    }
    // The detailed smart flags count only if the device claims smart detection at all; otherwise
    // topics 3 to 6 stay off.
    if (yes(spec.smart_detection)) {
        SmartDetectionCapability c{};
        if (ds_read("/smart_detection/capability", &c, sizeof c) > 0) {
            id = yes(c.intrusion_detection);
            cd = yes(c.linecrossing_detection);
            pd = yes(c.people_detection);
            // Any one of these is enough for topic 6, the general smart event. people_detection is
            // in the list too, so a device with people detection offers both topic 5 and topic 6.
            const char *any[] = {c.regionentrance_detection, c.regionexiting_detection, c.loitering_detection,
                                 c.gathering_detection, c.fastmoving_detection, c.parking_detection,
                                 c.unattendedbaggage_detection, c.abandonandtaken_detection,
                                 c.objectremove_detection, c.face_detection, c.scenechange_detection,
                                 c.defocus_detection, c.audioexception_detection, c.overline_detection,
                                 c.vehicle_detection, c.smart_data, c.people_detection,
                                 c.peoplevisit_detection, c.cry_detection, c.fallingobject_detection};
            for (const char *f : any)
                smart |= yes(f);
        }
        // The second smart flag: the AI enhancement capability (docs/onvif.md).
        smart |= yes(spec.ai_enhance_capability);
    }
    // In topic order, not in the order of the log line: intrusion is 3 and line crossing 4.
    // Swapping the two would enable the wrong topics.
    const int on[ONVIF_TOPICS + 1] = {0, md, od, id, cd, pd, smart};
    std::lock_guard<std::mutex> g(g_table_lock);
    for (int t = 1; t <= ONVIF_TOPICS; t++) {
        onvif_topic_table[t].enabled = on[t];
        if (!on[t])
            continue;
        for (onvif_event_row &row : onvif_event_status) {
            if (row.topic != t)
                continue;
            if (row.supported)
                ONVIF_LOG(1, "[ONVIF]event %d is registed!", row.id);
            row.supported = 1;
        }
    }
    ONVIF_LOG(1, "[ONVIF]supported event topic md(%d)-od(%d)-cd(%d)-id(%d)-pd(%d)-smart_det(%d)", md, od, cd, id, pd,
              smart);
}

// The alarm modules send 1 (4 for a target-type alarm) at the start, 3 (5)
// while the alarm goes on and 0 at its end: 3 reads as 1 and 5 as 4, so a
// long alarm stays true and its ageing counter starts again.
extern "C" int onvif_event_alarm_cb(uint32_t, const void *data, uint32_t len)
{
    AlarmActionMsg m{};
    if (alarm_action_msg_parse(data, len, &m) != 0) {
        ONVIF_LOG(2, "[ONVIF]alarm msg length %u error", len);
        return -1;
    }
    // The range test must come before the table access, as the code arrives in a message. Code 0
    // is no event.
    if (m.code == 0 || m.code >= ONVIF_EVENT_ROWS || !onvif_event_status[m.code].supported)
        return -1;
    uint32_t state = m.state;
    if (state == ALARM_STATE_AGAIN)
        state = ALARM_STATE_START;
    else if (state == ALARM_STATE_TARGET_AGAIN)
        state = ALARM_STATE_TARGET_START;
    bool valid = true;
    {
        std::lock_guard<std::mutex> g(g_table_lock);
        onvif_event_row &row = onvif_event_status[m.code];
        uint8_t status = 0;
        if (state == 0)
            status = ONVIF_EVT_FALSE;
        else if (state == 1)
            status = ONVIF_EVT_TRUE;
        else if (state == 4)
            status = ONVIF_EVT_RECORD;
        else
            valid = false;
        set_status(row, status);
        // A valid message restarts the ageing count, which is how a repeated alarm keeps its row
        // true.
        if (valid)
            row.outdated = 0;
    }
    if (!valid) {
        if (state == 2)
            ONVIF_LOG(2, "[ONVIF]current immediate event not supported!!");
        else
            ONVIF_LOG(2, "[ONVIF]event status %u not support!!", state);
        return -1;
    }
    // Called after the lock's scope has ended, because collecting events takes the same lock.
    soap_event_timer(1);
    return 0;
}

// Ends alarms whose end message never came. Each tick raises the count of an active row, and at
// ONVIF_EVT_OUTDATED_TICKS the row turns false, so subscribers are told an end. With a limit of 3,
// for example, the third tick without a new alarm message ends it.
extern "C" void onvif_event_monitor_timer(void *)
{
    std::lock_guard<std::mutex> g(g_table_lock);
    for (onvif_event_row &row : onvif_event_status) {
        if (!row.supported)
            continue;
        if (row.status & (ONVIF_EVT_TRUE | ONVIF_EVT_RECORD)) {
            if (++row.outdated >= ONVIF_EVT_OUTDATED_TICKS) {
                set_status(row, ONVIF_EVT_FALSE);
                row.outdated = 0;
                msg_push_log(4, __func__, __LINE__, "[ONVIF]onvif event type %s status TURE/RECORD is outdate, set FALSE",
                             row.name);
            }
        } else {
            row.outdated = 0;
        }
    }
}

// A second call while the timer runs does nothing, so the rows are not aged twice per period.
// After a failure the id is not above 0 and a later call tries again.
extern "C" int onvif_event_monitor_start(void)
{
    if (g_monitor_timer > 0)
        return 0;
    g_monitor_timer = inet_add_timer(onvif_event_monitor_timer, nullptr, ONVIF_EVT_MONITOR_S, -1);
    ONVIF_LOG(1, "[ONVIF]event status monitor add timer id: %d.", g_monitor_timer);
    return g_monitor_timer > 0 ? 0 : -1;
}

// Sets a row by hand from the JSON fields evt_id and evt_status. The status is a bit mask, not a
// number from an alarm message, and may have several bits set. A status set here ages like a real
// alarm.
extern "C" int onvif_set_event_status_cb(json_object *param)
{
    int64_t id = 0, status = 0;
    if (!param || !json_object_is_type(param, json_type_object) || jso_obj_get_int(param, "evt_id", &id) != 0 ||
        jso_obj_get_int(param, "evt_status", &status) != 0) {
        ONVIF_LOG(2, "[ONVIF]invalid argument.");
        std::printf("invalid argument.\n");
        return -1;
    }
    // Checked while still 64 bits wide, so a huge id can't wrap into a valid index.
    if (id <= 0 || id >= ONVIF_EVENT_ROWS || !onvif_event_status[id].supported) {
        ONVIF_LOG(2, "[ONVIF]event %" PRId64 " is invalid", id);
        std::printf("event %" PRId64 " is invalid\n", id);
        return -1;
    }
    if (status < 0 || status >= 256) {
        ONVIF_LOG(2, "[ONVIF]Invalid status %" PRId64, status);
        std::printf("Invalid status %" PRId64 "\n", status);
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(g_table_lock);
        onvif_event_row &row = onvif_event_status[id];
        set_status(row, static_cast<uint8_t>(status));
        row.outdated = 0;
        for (int bit : {ONVIF_EVT_FALSE, ONVIF_EVT_TRUE, ONVIF_EVT_RECORD})
            if (status & bit) {
                ONVIF_LOG(1, "[ONVIF]ubus call set event %s status %s", row.name, status_word(bit));
                std::printf("event %s status %s\n", row.name, status_word(bit));
            }
    }
    soap_event_timer(1);
    return 0;
}

// ---- termination times and filters

extern "C" int64_t soap_event_get_term_time(const int64_t *now, const char *text)
{
    int64_t base = now ? *now : static_cast<int64_t>(orva_time(nullptr));
    if (!text || !text[0])
        return base + 600;
    if (std::strlen(text) >= 22)
        return -1;
    long long n = 0;
    char unit = 0, tail = 0;
    // Exactly 2 conversions mean a number, a unit and nothing after. "PT10M" with a base of 1000
    // gives 1600; "PT1H30M" also fills tail, makes 3 and ends up refused.
    if (std::sscanf(text, "PT%lld%c%c", &n, &unit, &tail) == 2 && n >= 0) {
        switch (unit) {
        case 'S': case 's': return base + n;
        case 'M': case 'm': return base + n * 60;
        case 'H': case 'h': return base + n * 3600;
        default: return -1;
        }
    }
    int y, mo, d, h, mi, s;
    char z = 0;
    // Again the count rejects leftovers: a whole second followed by Z makes 7. With a fraction
    // such as ".5Z", z takes the dot and tail the 5, which makes 8.
    if (std::sscanf(text, "%d-%d-%dT%d:%d:%d%c%c", &y, &mo, &d, &h, &mi, &s, &z, &tail) == 7 && z == 'Z') {
        if (y < 1970 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
            s < 0 || s > 60)
            return -1;
        return onvif_mktime_utc(y, mo, d, h, mi, s);
    }
    return -1;
}

// Returns the topic number, 0 for no filter or -1 for an unknown one; callers that need a topic
// test for values above 0. It doesn't look at the enabled flag.
extern "C" int soap_event_check_topic(const char *filter)
{
    if (!filter || !filter[0])
        return 0;
    for (int t = 1; t <= ONVIF_TOPICS; t++) {
        const char *e = onvif_topic_table[t].expression;
        // Compares only the length of the table's expression, so a filter may go on after it, as
        // the default motion filter does with "//.".
        if (std::strncmp(filter, e, std::strlen(e)) == 0)
            return t;
    }
    return -1;
}

// The result has 20 characters for four-digit years, so the buffer needs at least 21 bytes.
// strftime returns 0 if the text doesn't fit, which becomes -1.
extern "C" int onvif_utc_text(int64_t t, char *out, size_t size)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    if (!out || !gmtime_r(&tt, &tm))
        return -1;
    return std::strftime(out, size, "%Y-%m-%dT%H:%M:%SZ", &tm) ? 0 : -1;
}

// ---- what to report

namespace {

// Starts by zeroing the message, so code, told_true and starts have to be set after this call.
// Source names and data name must agree with the description that onvif_event_properties_text
// gives.
void fill_message(WSNT_NOTIFY_MESSAGE *m, int topic, const char *data_name, const char *value, int64_t now)
{
    std::memset(m, 0, sizeof *m);
    std::snprintf(m->property_operation, sizeof m->property_operation, "Changed");
    m->created = now;
    std::snprintf(m->dialect, sizeof m->dialect, "%s", ONVIF_TOPIC_DIALECT);
    std::snprintf(m->topic, sizeof m->topic, "%s", onvif_topic_table[topic].expression);
    add_item(&m->source, "VideoSourceConfigurationToken", "vsconf");
    add_item(&m->source, "VideoAnalyticsConfigurationToken", "VideoAnalyticsToken");
    add_item(&m->source, "Rule", onvif_topic_table[topic].rule);
    add_item(&m->data, data_name, value);
}

// The same motion event under a second topic. Its code stays 0 from the memset, and
// onvif_pull_told ignores such a message.
void fill_motion_alarm(WSNT_NOTIFY_MESSAGE *m, const char *value, int64_t now)
{
    std::memset(m, 0, sizeof *m);
    std::snprintf(m->property_operation, sizeof m->property_operation, "Changed");
    m->created = now;
    std::snprintf(m->dialect, sizeof m->dialect, "%s", ONVIF_TOPIC_DIALECT);
    std::snprintf(m->topic, sizeof m->topic, "tns1:VideoSource/MotionAlarm");
    add_item(&m->source, "Source", "raw_vs1");
    add_item(&m->data, "State", value);
}

} // namespace

// Fills out with the messages a subscription is due and returns their count. A basic subscription
// gets true in every pass while an alarm lasts, and false once after it was told true; a pull
// point gets only changes. Pull point state isn't altered here, so a message that never gets
// delivered is found again. For basic ones, the codes reported false go to false_codes, with their
// told mark still set; that array needs room for every code.
extern "C" int onvif_sub_collect(onvif_sub_item *item, int basic, WSNT_NOTIFY_MESSAGE *out, int max, int *false_codes,
                                 int *false_count)
{
    if (!item)
        return -1;
    bool enhanced = basic && std::strstr(item->consumer, ONVIF_ENHANCED_CONSUMER);
    int64_t now = orva_time(nullptr);
    int n = 0, nf = 0;
    const int codes = ONVIF_EVENT_ROWS - 1;
    // A basic subscription resumes where the last pass ran out of room; an unusable cursor falls
    // back to 1.
    int start = basic && item->cursor >= 1 && item->cursor <= codes ? item->cursor : 1;
    bool over = false;
    std::lock_guard<std::mutex> g(g_table_lock);
    for (int k = 0; k < codes && !over; k++) {
        // Goes once round all codes from start and skips 0. If there were 10 codes and start were
        // 9, the order would be 9, 10, 1, 2 and so on.
        int code = 1 + (start - 1 + k) % codes;
        const onvif_event_row &row = onvif_event_status[code];
        if (!row.supported)
            continue;
        int base = onvif_event_base(code);
        const onvif_event_row &b = onvif_event_status[base];
        // A pull point gets a variant under its own topic or its general event's: code 34 has
        // topic 6 and its base 5 has topic 3, so pull points on either see it.
        if (!basic && row.topic != item->topic && b.topic != item->topic)
            continue;
        const char *value = nullptr;
        bool is_true = row.status & (ONVIF_EVT_TRUE | ONVIF_EVT_RECORD);
        bool told = item->reported[code];
        if (basic) {
            // An enhanced consumer learns that only the record bit is set; all others get a plain
            // "true".
            if (is_true)
                value = enhanced && !(row.status & ONVIF_EVT_TRUE) ? "record" : "true";
            else if ((row.status & ONVIF_EVT_FALSE) && told)
                value = "false";
        } else if (is_true && told && item->told_start[code] != row.starts) {
            // It ended and started again while nobody asked: the end first.
            value = "false";
            // Makes told_true 0, so onvif_pull_told clears the mark and the next pass reports the
            // new start. With told_start at 1 and starts at 2, the client gets false first and
            // then true.
            is_true = false;
        } else if (is_true && !told) {
            value = "true";
        } else if (!is_true && (row.status & ONVIF_EVT_FALSE) && told) {
            value = "false";
        }
        if (!value)
            continue;
        // Basic subscribers get motion as two messages, which must go out together. With one place
        // left, the pass stops before the first of them.
        int need = basic && code == 2 ? 2 : 1;
        if (n + need > max) {
            over = true;
            // The code that didn't fit is where the next pass should begin, so late codes are not
            // starved by early ones.
            item->next_cursor = code;
            break;
        }
        // Basic subscriptions are marked at once when told true; a false is left to the caller
        // through false_codes, and a pull point's mark to onvif_pull_told.
        if (basic && is_true)
            item->reported[code] = 1;
        else if (basic && false_codes)
            false_codes[nf++] = code;
        // Ordinary clients see a variant as its general event: code 34 goes out as topic 3 with
        // IsIntrusion. If the general row has no valid topic or data name, the variant's own is
        // used.
        const onvif_event_row &shown = enhanced ? row : b;
        int topic = shown.topic >= 1 && shown.topic <= ONVIF_TOPICS ? shown.topic : row.topic;
        const char *data_name = shown.data_name[0] ? shown.data_name : row.data_name;
        fill_message(&out[n], topic, data_name, value, now);
        out[n].code = code;
        out[n].told_true = is_true ? 1 : 0;
        // Records the start count that this message describes; the row may count further before
        // the client receives it.
        out[n].starts = row.starts;
        n++;
        if (need == 2)
            fill_motion_alarm(&out[n++], value, now);
    }
    if (!over)
        item->next_cursor = start;
    else
        ONVIF_LOG(1, "[ONVIF]more than %d messages in this pass: the rest in the next", max);
    if (false_count)
        *false_count = nf;
    return n;
}

// Call this for a message that really goes to the pull point's client; until then
// onvif_sub_collect keeps offering it. The start count comes from the message and not from the
// table, so an alarm that restarted in between is still noticed.
extern "C" void onvif_pull_told(onvif_sub_item *item, const WSNT_NOTIFY_MESSAGE *m)
{
    if (!item || !m || m->code <= 0 || m->code >= ONVIF_EVENT_ROWS)
        return;
    item->reported[m->code] = m->told_true ? 1 : 0;
    if (m->told_true)
        item->told_start[m->code] = m->starts;
}

// ---- writers

namespace {

// With always set, an empty list still gives an empty element; otherwise it is left out. The Key
// list has no entries from the fill functions here and so is normally omitted.
int items_out(onvif_buf *b, const char *tag, const onvif_item_list &l, bool always)
{
    if (!l.count && !always)
        return 0;
    if (soap_element_begin_out(b, tag, nullptr) != 0)
        return -1;
    for (int i = 0; i < l.count && i < ONVIF_ITEMS_MAX; i++) {
        // Declared inside the loop so that each item starts with empty attributes;
        // onvif_attr_append adds to what is there.
        char attrs[320] = "";
        onvif_attr_append(attrs, sizeof attrs, "Value", l.items[i].value);
        onvif_attr_append(attrs, sizeof attrs, "Name", l.items[i].name);
        if (soap_element(b, "tt:SimpleItem", nullptr, attrs) != 0)
            return -1;
    }
    return soap_element_end_out(b, tag);
}

} // namespace

// Writes one message in schema order: subscription, topic, optional producer, then the content. On
// failure the buffer holds an unfinished element, so the caller has to give up the whole document.
extern "C" int soap_out_wsnt_notify_msg(onvif_buf *b, const WSNT_NOTIFY_MESSAGE *m)
{
    if (!b || !m)
        return -1;
    char attrs[320] = "";
    if (soap_element_begin_out(b, "wsnt:NotificationMessage", nullptr) != 0 ||
        soap_out_wsa5_endpoint_reference(b, "wsnt:SubscriptionReference", m->subscription_ref) != 0)
        return -1;
    onvif_attr_append(attrs, sizeof attrs, "Dialect", m->dialect);
    if (soap_element(b, "wsnt:Topic", m->topic, attrs) != 0)
        return -1;
    if (m->producer_ref[0] && soap_out_wsa5_endpoint_reference(b, "wsnt:ProducerReference", m->producer_ref) != 0)
        return -1;
    char when[32];
    if (onvif_utc_text(m->created, when, sizeof when) != 0)
        return -1;
    // The buffer is reused; without this the Dialect of the topic would appear on the message
    // element too.
    attrs[0] = '\0';
    onvif_attr_append(attrs, sizeof attrs, "PropertyOperation", m->property_operation);
    onvif_attr_append(attrs, sizeof attrs, "UtcTime", when);
    if (soap_element_begin_out(b, "wsnt:Message", nullptr) != 0 || soap_element_begin_out(b, "tt:Message", attrs) != 0 ||
        items_out(b, "tt:Source", m->source, true) != 0 || items_out(b, "tt:Key", m->key, false) != 0 ||
        items_out(b, "tt:Data", m->data, true) != 0 || soap_element_end_out(b, "tt:Message") != 0 ||
        soap_element_end_out(b, "wsnt:Message") != 0)
        return -1;
    return soap_element_end_out(b, "wsnt:NotificationMessage");
}

// Puts all collected messages of a pass into one Notify, in the order they were collected.
extern "C" int soap_out_tev_notify(onvif_buf *b, void *data)
{
    const auto *body = static_cast<const onvif_notify_body *>(data);
    if (!b || !body || soap_element_begin_out(b, "wsnt:Notify", nullptr) != 0)
        return -1;
    for (int i = 0; i < body->count; i++)
        if (soap_out_wsnt_notify_msg(b, &body->messages[i]) != 0)
            return -1;
    return soap_element_end_out(b, "wsnt:Notify");
}

// Both times are converted before anything is written, so a failure there leaves the buffer
// untouched.
extern "C" int soap_out_tev_pull_msg_rsp(onvif_buf *b, void *data)
{
    const auto *r = static_cast<const TEV_PULL_MSG_RSP *>(data);
    char now[32], term[32];
    if (!b || !r || onvif_utc_text(r->current_time, now, sizeof now) != 0 ||
        onvif_utc_text(r->termination_time, term, sizeof term) != 0)
        return -1;
    if (soap_element_begin_out(b, "tev:PullMessagesResponse", nullptr) != 0 ||
        soap_element(b, "tev:CurrentTime", now, nullptr) != 0 ||
        soap_element(b, "tev:TerminationTime", term, nullptr) != 0)
        return -1;
    // A response carries at most one message, and count serves as a yes or no. With 0 the reply
    // holds just the two times, which tells the client that nothing happened within its timeout.
    if (r->count > 0 && soap_out_wsnt_notify_msg(b, &r->message) != 0)
        return -1;
    return soap_element_end_out(b, "tev:PullMessagesResponse");
}
