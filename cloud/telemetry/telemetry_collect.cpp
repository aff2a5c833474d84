// The collection side of the module "telemetry": the record line of twelve
// settings and 46 counters, the record buffer and its rotation, the
// dynamic items other modules report (message 0x5027), and the statistics
// lines of the clip-service client (0x6012, 0x6013). Event loop only, but
// for the sampler values (telemetry_sysinfo.cpp).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <sys/time.h>

#include "cloud/cloud_service_models.h"
#include "cloud/telemetry/telemetry.h"
#include "core/datastore/ds_request.h"
#include "core/models/shared_sections.h"
#include "core/webapi/ds_vorn.h"
#include "core/models/app_component.h"
#include "platform/inet.h"
#include "platform/jso.h"

namespace {

// Everything starts at zero but the timer. The code counts a handle above 0 as a live timer, and
// -1 is the value it stores whenever none is pending.
telemetry_collect_state g_c = [] {
    telemetry_collect_state s{};
    s.timer = -1;
    return s;
}();

// Columns are key, section path, section size, offset, length and format. "res", for example, is
// bytes 29 to 44 of a 72-byte section. The record line carries values without keys, so the row
// order fixes the column order, and moving a row changes the meaning of the columns.
const telemetry_static_item k_static[TELEMETRY_STATIC_ITEMS] = {
    {"res", "/video/main", 72, 29, 16, TV_TEXT},
    {"sp_vol", "/audio_config/speaker", 12, 0, 1, TV_I8},
    {"mi_vol", "/audio_config/microphone", 48, 28, 1, TV_I8},
    {"sa_typ", "/msg_alarm/chn1_msg_alarm_info", 40, 22, 1, TV_I8},
    {"ca_son", "/msg_alarm_plan/chn1_msg_alarm_plan", 24, 0, 4, TV_SWITCH},
    {"ca_sch", "/msg_alarm_plan/chn1_msg_alarm_plan", 24, 4, 16, TV_TEXT},
    {"mo_on", "/motion_detection/motion_det", 28, 0, 4, TV_SWITCH},
    {"mo_sen", "/motion_detection/motion_det", 28, 8, 1, TV_I8},
    {"pe_on", "/people_detection/detection", 12, 0, 4, TV_SWITCH},
    {"bc_on", "/sound_detection/bcd", 12, 0, 4, TV_SWITCH},
    {"pz_on", "/cover/cover", 4, 0, 4, TV_SWITCH},
    {"rn_on", "/msg_push/chn1_msg_push_info", 8, 4, 4, TV_SWITCH},
};

#define DI(id, key, type) {key, id, type, {0}}
// The id of a row must equal its index, because telemetry_set_dynamic_data uses the id directly as
// a subscript. The row order is also the column order at the end of the record line.
telemetry_dynamic_item g_dyn[TELEMETRY_DYNAMIC_ITEMS] = {
    DI(0, "cpu_um", TV_DOUBLE), DI(1, "cpu_ua", TV_DOUBLE), DI(2, "cpu_uc", TV_DOUBLE),
    DI(3, "de_fm", TV_I32),     DI(4, "de_od", TV_I32),     DI(5, "de_ol", TV_I64),
    DI(6, "cn_typ", TV_I32),    DI(7, "cl_rc", TV_I32),     DI(8, "cl_cc", TV_I32),
    DI(9, "on_dc", TV_I32),     DI(10, "on_dt", TV_I32),    DI(11, "wi_rs", TV_I32),
    DI(12, "wi_chn", TV_I32),   DI(13, "wi_bs", TV_I32),    DI(14, "wi_rc", TV_I32),
    DI(15, "ss_cnt", TV_I32),   DI(16, "ss_dur", TV_DOUBLE), DI(17, "sf_cnt", TV_I32),
    DI(18, "sf_dur", TV_DOUBLE), DI(19, "sa_on", TV_I32),   DI(20, "sa_cnt", TV_I32),
    DI(21, "la_on", TV_I32),    DI(22, "la_cnt", TV_I32),   DI(23, "re_cnt", TV_I32),
    DI(24, "re_dur", TV_DOUBLE), DI(25, "p2_cnt", TV_I32),  DI(26, "p2_dur", TV_DOUBLE),
    DI(27, "lo_cnt", TV_I32),   DI(28, "lo_dur", TV_DOUBLE), DI(29, "rp_cnt", TV_I32),
    DI(30, "rp_dur", TV_DOUBLE), DI(31, "pp_cnt", TV_I32),  DI(32, "pp_dur", TV_DOUBLE),
    DI(33, "lp_cnt", TV_I32),   DI(34, "lp_dur", TV_DOUBLE), DI(35, "rt_cnt", TV_I32),
    DI(36, "rt_dur", TV_DOUBLE), DI(37, "mo_cnt", TV_I32),  DI(38, "az_cnt", TV_I32),
    DI(39, "sd_rec", TV_I32),   DI(40, "sd_typ", TV_TEXT),  DI(41, "sd_cp", TV_TEXT),
    DI(42, "cl_sto", TV_I32),   DI(43, "cl_cnt", TV_I32),   DI(44, "cl_fcnt", TV_I32),
    DI(45, "cl_dur", TV_DOUBLE),
};
#undef DI

// Wall-clock milliseconds. The seconds are widened to 64 bits before the multiplication, which
// would overflow a 32-bit type.
uint64_t now_ms()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

// The comma separates the fields of a line, so one inside a value would shift the columns after
// it: "a,b" becomes "a$b". The length stays the same, which allows the change in place.
void commas_to_dollars(char *s)
{
    for (; *s; s++)
        if (*s == ',')
            *s = '$';
}

void del_collect_timer()
{
    if (g_c.timer > 0)
        inet_del_timer(g_c.timer);
    g_c.timer = -1;
}

// Does not cancel a pending timer, so a caller first makes sure that none is left, or its handle
// would be lost. &g_c goes along as the state because telemetry_collect_data returns early on a
// null one.
void arm_collect_timer(uint32_t seconds)
{
    g_c.timer = inet_add_timer(telemetry_collect_data, &g_c, seconds, 1);
}

// Removes whole lines from the front of buf until len + need < limit.
void rotate(char *buf, uint32_t *len, uint64_t *dropped, uint32_t need, uint32_t limit)
{
    // Ends with room for the new line or with an empty buffer. With limit 65536, length 65500 and
    // need 300 the sum is 65800; dropping a first line of 290 bytes gives 65510, and the loop
    // stops. If need alone reaches the limit, the buffer is emptied and the caller has to check
    // again.
    while (*len > 0 && *len + need >= limit) {
        char *nl = static_cast<char *>(std::memchr(buf, '\n', *len));
        // The cut includes the newline, so the buffer still starts at the beginning of a line.
        // Without any newline the whole content goes, which also guarantees that the loop ends.
        uint32_t cut = nl ? static_cast<uint32_t>(nl - buf) + 1 : *len;
        std::memmove(buf, buf + cut, *len - cut);
        *len -= cut;
        buf[*len] = '\0';
        *dropped += cut;
    }
}

// Cuts what an upload delivered from the front of a buffer that may have been rotated since the
// body was built. If the body held 1000 bytes and the counter went from 5000 to 5300 meanwhile,
// 300 of them are already gone and 700 are cut.
void remove_sent(char *buf, uint32_t *len, uint64_t *dropped, uint32_t sent, uint64_t dropped_then)
{
    uint64_t gone = *dropped - dropped_then;   // rotated out since the body was built
    // Rotation has already removed all the uploaded bytes. What stands at the front now was never
    // sent and must stay.
    if (gone >= sent)
        return;
    uint32_t cut = sent - static_cast<uint32_t>(gone);
    // Keeps the subtraction below from wrapping around, as the lengths are unsigned.
    if (cut > *len)
        cut = *len;
    std::memmove(buf, buf + cut, *len - cut);
    *len -= cut;
    buf[*len] = '\0';
    *dropped += cut;
}

// The line builders end a line with exactly one newline, so counting newlines counts lines.
int32_t count_lines(const char *buf, uint32_t len)
{
    int32_t n = 0;
    for (uint32_t i = 0; i < len; i++)
        n += buf[i] == '\n';
    return n;
}

// Refreshes item 6 (0 wifi, 1 ethernet, 2 disconnected) and items 11 to 13 (signal strength,
// channel, number of access points). When the status or the link type can't be obtained, the items
// keep the values of the previous round.
void update_link_items()
{
    WanStatus ws{};
    if (ds_read(WAN_STATUS_PATH, &ws, sizeof ws) != static_cast<int>(sizeof ws)) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]ds read %s erro", WAN_STATUS_PATH);
        return;
    }
    if (ws.link_status == 0) {
        TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]link type: disconnect");
        g_dyn[6].v.u32 = 2;
        g_dyn[11].v.u32 = g_dyn[12].v.u32 = g_dyn[13].v.u32 = 0;
        return;
    }
    // The link type is asked for through the same JSON request interface that ds_vorn_handle
    // serves, wrapped as a multipleRequest with one entry. Hence the answer is looked up under
    // result, responses, first element, result.
    ds_request req{};
    req.rights = 7;
    req.request = jso_from_string(
        R"({"method":"multipleRequest","params":{"requests":[{"method":"getConnectionType",)"
        R"("params":{"network":{"get_connection_type":"null"}}}]}})");
    if (!req.request)
        return;
    json_object *link = nullptr;
    if (ds_parse(&req) == 0 && ds_vorn_handle(&req) == 0 && req.answer) {
        json_object *res = nullptr, *resps = nullptr;
        if (json_object_object_get_ex(req.answer, "result", &res) &&
            json_object_object_get_ex(res, "responses", &resps) && json_object_is_type(resps, json_type_array) &&
            json_object_array_length(resps) > 0) {
            json_object *one = json_object_array_get_idx(resps, 0);
            json_object *r = nullptr;
            // link is a borrowed reference into req.answer, so the answer may be released only
            // after the last use of link at the end of the function.
            if (json_object_object_get_ex(one, "result", &r) && json_object_is_type(r, json_type_object))
                link = r;
        }
    }
    if (!link) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]cannot get link data");
    } else {
        json_object *v = nullptr;
        int rssi = 0;
        if (json_object_object_get_ex(link, "rssiValue", &v) && json_object_is_type(v, json_type_int))
            rssi = json_object_get_int(v);
        char type[31] = "";
        if (json_object_object_get_ex(link, "link_type", &v) && json_object_is_type(v, json_type_string))
            std::snprintf(type, sizeof type, "%s", json_object_get_string(v));
        if (std::strcmp(type, "ethernet") == 0) {
            TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]link type: ethernet");
            g_dyn[6].v.u32 = 1;
            g_dyn[11].v.u32 = g_dyn[12].v.u32 = g_dyn[13].v.u32 = 0;
        } else if (std::strcmp(type, "wifi") == 0) {
            TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]link type: wifi");
            g_dyn[6].v.u32 = 0;
            // The defaults stand if the second request fails: the record then shows 0 for both
            // values instead of those of an earlier round.
            int channel = 0, ap_num = 0;
            ds_request wr{};
            wr.rights = 7;
            wr.method = DS_METHOD_DO;
            wr.request = jso_from_string(R"({"telemetry":{"get_wifi_info":"NULL"},"method":"do"})");
            if (wr.request && ds_parse(&wr) == 0 && ds_handle(&wr) == 0 && wr.answer) {
                json_object *x = nullptr;
                if (json_object_object_get_ex(wr.answer, "channel", &x))
                    channel = json_object_get_int(x);
                if (json_object_object_get_ex(wr.answer, "ap_num", &x))
                    ap_num = json_object_get_int(x);
            }
            if (wr.request)
                json_object_put(wr.request);
            if (wr.answer)
                json_object_put(wr.answer);
            TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]rssi: %d  channel: %d  ap_num: %d", rssi, channel, ap_num);
            // A negative value survives the unsigned storage, because format_dynamic casts it back
            // to int: -60 is held as 4294967236 and printed as "-60".
            g_dyn[11].v.u32 = static_cast<uint32_t>(rssi);
            g_dyn[12].v.u32 = static_cast<uint32_t>(channel);
            g_dyn[13].v.u32 = static_cast<uint32_t>(ap_num);
        } else {
            TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]get link type erro(type: %s)", type);
        }
    }
    json_object_put(req.request);
    if (req.answer)
        json_object_put(req.answer);
}

// Picks the sections to count by the component data that load_region_component found: the motion
// detection regions without the component, one section for version 1, the sum of two for version
// 2, and 0 for another version.
uint32_t region_count()
{
    if (!g_c.region_component)
        return ds_parse_path("/motion_detection/region_info");
    if (g_c.region_version == 1)
        return ds_parse_path("/detection_region/region_info");
    if (g_c.region_version == 2)
        return ds_parse_path("/detection_region/region_info") + ds_parse_path("/detection_region/global_region_info");
    return 0;
}

void load_region_component()
{
    // Reset first, so that a failed load or a list without a match leaves "no component", and
    // region_count falls back to the motion detection section.
    g_c.region_component = 0;
    g_c.region_version = 0;
    json_object *arr = jso_new_array();
    if (!arr)
        return;
    if (app_component_list_load(arr, "name", "version") == 0) {
        size_t n = json_object_array_length(arr);
        for (size_t i = 0; i < n; i++) {
            json_object *e = json_object_array_get_idx(arr, i), *v = nullptr;
            // A substring match, so a longer name that contains "detectionRegion" counts too. The
            // first match ends the search.
            if (!json_object_object_get_ex(e, "name", &v) || !std::strstr(json_object_get_string(v), "detectionRegion"))
                continue;
            g_c.region_component = 1;
            if (json_object_object_get_ex(e, "version", &v))
                g_c.region_version = json_object_get_int(v);
            break;
        }
    }
    json_object_put(arr);
}

// The type in the table decides which member of the union is read. It has to agree with the op
// that telemetry_set_dynamic_data was given for this item, since nothing compares the two.
void format_dynamic(const telemetry_dynamic_item &it, char *out, size_t size)
{
    switch (it.type) {
    case TV_TEXT: {
        // At most 16 characters are taken, and the local copy adds the terminator.
        char t[17];
        std::memcpy(t, it.v.text, 16);
        t[16] = '\0';
        std::snprintf(out, size, "%s", t);
        break;
    }
    case TV_I8:
    case TV_I16:
    case TV_I32:
        std::snprintf(out, size, "%d", static_cast<int>(it.v.u32));
        break;
    case TV_I64:
        std::snprintf(out, size, "%lld", static_cast<long long>(it.v.u64));
        break;
    case TV_DOUBLE:
        std::snprintf(out, size, "%.2f", it.v.d);
        break;
    default:
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]unsupport data type: %d.\n", it.type);
        // An empty text still yields a column, so the fields after it keep their position.
        out[0] = '\0';
    }
    commas_to_dollars(out);
}

// v must point to at least 32 readable bytes whatever the length of the item, because the text and
// 64-bit cases copy 32. ok matters to the switch format alone.
void format_static(const telemetry_static_item &it, const unsigned char *v, int ok, char *out, size_t size)
{
    switch (it.format) {
    case TV_TEXT: {
        char t[33];
        std::memcpy(t, v, 32);
        t[32] = '\0';
        std::snprintf(out, size, "%s", t);
        commas_to_dollars(out);
        break;
    }
    case TV_I8:
        // Read as a signed byte: 0xFF gives "-1".
        std::snprintf(out, size, "%d", static_cast<int>(static_cast<int8_t>(v[0])));
        break;
    case TV_I16: {
        int16_t x;
        std::memcpy(&x, v, 2);
        std::snprintf(out, size, "%d", x);
        break;
    }
    case TV_I32: {
        int32_t x;
        std::memcpy(&x, v, 4);
        std::snprintf(out, size, "%d", x);
        break;
    }
    // Unlike the narrower integers, this format expects decimal digits as text in the section, not
    // a binary number.
    case TV_I64: {
        char t[33];
        std::memcpy(t, v, 32);
        t[32] = '\0';
        std::snprintf(out, size, "%lld", std::strtoll(t, nullptr, 10));
        break;
    }
    case TV_DOUBLE: {
        double x;
        std::memcpy(&x, v, 8);
        std::snprintf(out, size, "%.2f", x);
        break;
    }
    case TV_SWITCH:
        // Three states: "2" when the section could not be read, "1" when the first byte is 1, "0"
        // for another first byte. The remaining bytes of the field are not looked at.
        std::snprintf(out, size, "%s", !ok ? "2" : v[0] == 1 ? "1" : "0");
        break;
    default:
        out[0] = '\0';
    }
}

// "%d" of a field, or nothing when it is 0 and `empty_zero`.
void add_field(std::string &s, long long v, bool empty_zero)
{
    // The comma is added even when the value is left out, so a reader can still find fields by
    // position: 0 gives "," with empty_zero and "0," without.
    if (!(empty_zero && v == 0))
        s += std::to_string(v);
    s += ',';
}

// Copying the bytes avoids an unaligned access to the message payload. There is no bounds check
// here; the callers compare the payload length with the full structure size first.
template <typename T> T field(const uint8_t *p, size_t off)
{
    T v;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}

void stats_append_checked(const std::string &line)
{
    // A line of 4096 bytes or more is dropped before it can push older lines out. A shorter one
    // fits into the 16384-byte buffer once rotation has made room.
    if (line.size() >= TELEMETRY_LINE_MAX)
        return;
    telemetry_append_stats(line.c_str(), static_cast<uint32_t>(line.size()));
}

} // namespace

extern "C" const telemetry_static_item *telemetry_static_table(void) { return k_static; }
// Hands out the live table, not a copy: a change made through this pointer shows up in the next
// record line.
extern "C" telemetry_dynamic_item *telemetry_dynamic_table(void) { return g_dyn; }
extern "C" telemetry_collect_state *telemetry_collect_ctx(void) { return &g_c; }

extern "C" uint32_t telemetry_collect_period(uint32_t collect_interval)
{
    // A stored 0 would make a timer that fires without pause.
    uint64_t s = static_cast<uint64_t>(collect_interval) * 60u;
    if (s < TELEMETRY_MIN_COLLECT_S)
        s = TELEMETRY_MIN_COLLECT_S;
    // The product is formed in 64 bits so that this limit can work: 71582789 minutes are
    // 4294967340 seconds, which 32 bits would wrap to 44.
    if (s > 0xffffffffu)
        s = 0xffffffffu;
    return static_cast<uint32_t>(s);
}

// Loads the region component, then the consent, then the strategy. If either section can't be read
// in full, it returns with the timer and the buffer as they were. Without consent it cancels the
// timer and leaves the collected records alone.
extern "C" void telemetry_collect_start(void)
{
    load_region_component();
    TelemetryBasic tb{};
    if (ds_read(TELEMETRY_BASIC_PATH, &tb, sizeof tb) != static_cast<int>(sizeof tb)) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]Read %s info error", TELEMETRY_BASIC_PATH);
        return;
    }
    if (!tb.enabled) {
        del_collect_timer();
        return;
    }
    TelemetryStrategy ts{};
    if (ds_read(TELEMETRY_STRATEGY_PATH, &ts, sizeof ts) != static_cast<int>(sizeof ts)) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]Read %s info error", TELEMETRY_STRATEGY_PATH);
        return;
    }
    // A start with consent begins with an empty record buffer, whether or not a timer is already
    // running.
    g_c.record_len = 0;
    g_c.records[0] = '\0';
    g_c.record_count = 0;
    g_c.interval_s = telemetry_collect_period(ts.collect_interval);
    // A running timer is kept. The new period then takes effect after its next firing, when
    // telemetry_collect_data arms the timer again from interval_s.
    if (g_c.timer <= 0)
        arm_collect_timer(g_c.interval_s);
}

extern "C" void telemetry_collect_stop(void) { del_collect_timer(); }

// Replaces the pending timer by one of a second. The regular period returns by itself, since
// telemetry_collect_data arms the next timer from interval_s.
extern "C" void telemetry_collect_now(void)
{
    del_collect_timer();
    arm_collect_timer(1);
}

// Joins the time, the 12 settings and the 46 counters into 59 fields separated by commas. It reads
// the dynamic items as they stand, so the caller refreshes them beforehand.
extern "C" int telemetry_build_record_line(char *out, size_t size, uint64_t ms)
{
    std::string line = std::to_string(ms) + ",";
    for (const telemetry_static_item &it : k_static) {
        unsigned char v[32];
        std::memset(v, 0, sizeof v);
        v[0] = '0';
        // Limits the read to the local buffer, whatever length the table gives.
        uint32_t n = it.length < sizeof v ? it.length : sizeof v;
        int ok = telemetry_get_value(it.path, it.section_size, static_cast<int32_t>(it.offset), v,
                                     static_cast<int32_t>(n), 0) == 0;
        // A failed read turns into zero bytes, which gives "0" for a number and an empty field for
        // text. Switches are left out because format_static reports their failure as "2".
        if (!ok && it.format != TV_SWITCH) {
            TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]telemetry_get_value error");
            std::memset(v, 0, sizeof v);
        }
        if (ok && n < sizeof v)
            std::memset(v + n, 0, sizeof v - n);
        char f[64];
        format_static(it, v, ok, f, sizeof f);
        line += f;
        line += ',';
    }
    for (int i = 0; i < TELEMETRY_DYNAMIC_ITEMS; i++) {
        char f[32];
        format_dynamic(g_dyn[i], f, sizeof f);
        line += f;
        line += i + 1 < TELEMETRY_DYNAMIC_ITEMS ? "," : "\n";
    }
    // The comparison with size is strict enough to leave room for the terminator. On -1 nothing
    // has been written to out.
    if (line.size() >= size || line.size() >= TELEMETRY_LINE_MAX)
        return -1;
    std::memcpy(out, line.c_str(), line.size() + 1);
    return static_cast<int>(line.size());
}

extern "C" void telemetry_collect_data(void *state)
{
    if (!state) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]param error");
        return;
    }
    // The timer that led here has fired, so its handle is forgotten and not deleted. The function
    // arms a new one at its end, even when no line could be built.
    g_c.timer = -1;
    uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    if (g_c.connected) {
        // Item 9 is the share of the current connection already contained in the total, so it is
        // taken out before the new share goes in. With a total of 500, item 9 at 200 and 260
        // seconds connected now, the total becomes 560.
        uint32_t cur = now - g_c.connect_time;
        g_c.online_total = g_c.online_total - g_dyn[9].v.u32 + cur;
        g_dyn[9].v.u32 = cur;
    } else {
        // With item 9 at 0 the next connection has nothing to subtract, and the time of the ended
        // one stays in the total.
        g_dyn[9].v.u32 = 0;
    }
    g_dyn[10].v.u32 = g_c.online_total;
    update_link_items();
    telemetry_sysinfo_take();
    g_dyn[38].v.u32 = region_count();
    // empty_data_collection sets just the count to 0, and the text is discarded here. Adding its
    // length to the rotation counter tells remove_sent that these bytes are gone, so a late upload
    // reply does not cut new lines.
    if (g_c.record_count == 0) {
        g_c.record_dropped += g_c.record_len;
        g_c.record_len = 0;
        g_c.records[0] = '\0';
    }
    char line[TELEMETRY_LINE_MAX];
    int n = telemetry_build_record_line(line, sizeof line, now_ms());
    if (n > 0) {
        telemetry_append_record(line, static_cast<uint32_t>(n));
        TELEMETRY_LOG(LOG_LEVEL_BASE, "[telemetry]%s", line);
        g_c.record_count++;
        // True from the 50th record on. Rotation does not lower the count, so the upload is
        // requested again after every further record until the count is reset or taken anew.
        if (g_c.record_count > TELEMETRY_UPLOAD_TRIGGER - 1)
            set_upload_data_timer(1);
    }
    // The fallback covers a period that was never set, as when telemetry_collect_now runs before a
    // successful telemetry_collect_start.
    arm_collect_timer(g_c.interval_s ? g_c.interval_s : static_cast<uint32_t>(TELEMETRY_MIN_COLLECT_S));
}

extern "C" void telemetry_append_record(const char *line, uint32_t len)
{
    // The limit of 65536 leaves at most 65535 characters after the append, with the terminator
    // behind them still inside the 65537-byte array.
    rotate(g_c.records, &g_c.record_len, &g_c.record_dropped, len, TELEMETRY_RECORD_BUF - 1);
    // Reached with an oversized line, for which rotation has emptied the buffer in vain. The line
    // is dropped.
    if (g_c.record_len + len >= TELEMETRY_RECORD_BUF)
        return;
    std::memcpy(g_c.records + g_c.record_len, line, len);
    g_c.record_len += len;
    g_c.records[g_c.record_len] = '\0';
}

extern "C" void telemetry_append_stats(const char *line, uint32_t len)
{
    rotate(g_c.stats, &g_c.stats_len, &g_c.stats_dropped, len, TELEMETRY_STATS_BUF);
    if (g_c.stats_len + len >= TELEMETRY_STATS_BUF)
        return;
    std::memcpy(g_c.stats + g_c.stats_len, line, len);
    g_c.stats_len += len;
    g_c.stats[g_c.stats_len] = '\0';
    // Counts lines appended, not lines held: rotation does not lower it, and telemetry_stats_sent
    // recounts from the buffer.
    g_c.stats_count++;
    TELEMETRY_LOG(LOG_LEVEL_BASE, "[telemetry]data count %d\n====================\n%s==================",
                  g_c.stats_count, g_c.stats);
    // stats_post marks an upload as already requested. While it is 1, further lines do not set the
    // upload timer again; telemetry_stats_sent and empty_vorncare_data_collection clear it.
    if (g_c.stats_count >= TELEMETRY_UPLOAD_TRIGGER && g_c.stats_post != 1) {
        set_vorncare_post_status(1);
        set_upload_vorncare_data_timer(1);
    }
}

extern "C" void telemetry_records_sent(uint32_t sent, uint32_t lines, uint64_t dropped)
{
    (void)lines;
    remove_sent(g_c.records, &g_c.record_len, &g_c.record_dropped, sent, dropped);
    // The lines left are the ones collected meanwhile: count them anew.
    g_c.record_count = count_lines(g_c.records, g_c.record_len);
    TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]empty_data_collection %d", g_c.record_count);
}

extern "C" void telemetry_stats_sent(uint32_t sent, uint32_t lines, uint64_t dropped)
{
    (void)lines;
    remove_sent(g_c.stats, &g_c.stats_len, &g_c.stats_dropped, sent, dropped);
    g_c.stats_count = count_lines(g_c.stats, g_c.stats_len);
    TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]empty_data_collection %d", g_c.stats_count);
    // Reopens the trigger in telemetry_append_stats, where a count of 50 or more requests the next
    // upload.
    set_vorncare_post_status(0);
}

extern "C" void empty_data_collection(void)
{
    g_c.record_count = 0;
    TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]empty_data_collection %d", g_c.record_count);
}

extern "C" void empty_vorncare_data_collection(void)
{
    TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]empty_data_collection %d", g_c.stats_count);
    // The discarded bytes count as rotated out, so that the reply to an upload built earlier does
    // not remove lines added after this point.
    g_c.stats_dropped += g_c.stats_len;
    g_c.stats_len = 0;
    g_c.stats[0] = '\0';
    g_c.stats_count = 0;
    g_c.stats_post = 0;
}

extern "C" void set_vorncare_post_status(int flag)
{
    g_c.stats_post = flag;
    TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]post status turn to %d", flag);
}

// An even op replaces the value and an odd one adds to it: 0 and 1 for 32 bits, 2 and 3 for 64
// bits, 4 and 5 for a double; 6 replaces a text. value must point to as many bytes as the op
// reads. A refused id, null value or unknown op returns -1 and leaves the item unchanged.
extern "C" int telemetry_set_dynamic_data(uint32_t id, uint32_t op, const void *value)
{
    if (id >= TELEMETRY_DYNAMIC_ITEMS) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR,
                      "[telemetry]telemetry collect dynamic data err, does not have the data: %d\n",
                      static_cast<int>(id));
        return -1;
    }
    if (!value)
        return -1;
    telemetry_dynamic_item &it = g_dyn[id];
    TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]TELEMETRY_KEY: %s", it.key);
    uint32_t u32;
    uint64_t u64;
    double d;
    switch (op) {
    case 0:
    case 1:
        std::memcpy(&u32, value, 4);
        // The sum is unsigned and wraps, so a negative step works too: adding 0xFFFFFFFF lowers
        // the value by 1.
        it.v.u32 = op == 0 ? u32 : it.v.u32 + u32;
        TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]TELEMETRY_DATA: %d", static_cast<int>(it.v.u32));
        break;
    case 2:
    case 3:
        std::memcpy(&u64, value, 8);
        it.v.u64 = op == 2 ? u64 : it.v.u64 + u64;
        TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]TELEMETRY_DATA: %lld", static_cast<long long>(it.v.u64));
        break;
    case 4:
    case 5:
        std::memcpy(&d, value, 8);
        it.v.d = op == 4 ? d : it.v.d + d;
        TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]TELEMETRY_DATA: %f", it.v.d);
        break;
    case 6: {
        std::memset(it.v.text, 0, 16);
        const char *t = static_cast<const char *>(value);
        // The source needs no terminator when it has 16 bytes or more; longer text is cut to 16.
        // The item has 24 bytes, so the terminator at index 16 fits.
        size_t n = strnlen(t, 16);
        std::memcpy(it.v.text, t, n);
        it.v.text[16] = '\0';
        TELEMETRY_LOG(LOG_LEVEL_INFO, "[telemetry]TELEMETRY_DATA: %s", it.v.text);
        break;
    }
    default:
        TELEMETRY_LOG(LOG_LEVEL_ERROR,
                      "[telemetry]telemetry collect dynamic data err, does not have the data type: %dd\n",
                      static_cast<int>(op));
        return -1;
    }
    return 0;
}

extern "C" int telemetry_get_value(const char *path, uint32_t section_size, int32_t offset, void *out,
                                   int32_t length, int clear)
{
    // The sum is formed in 64 bits and can't wrap. Together with length >= 1 the check also
    // ensures that section_size is not 0 and that the copy stays inside the section.
    if (!path || !out || offset < 0 || length < 1 ||
        static_cast<uint64_t>(offset) + static_cast<uint64_t>(length) > section_size) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]param error");
        return -1;
    }
    unsigned char *buf = static_cast<unsigned char *>(std::calloc(1, section_size));
    if (!buf) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]malloc failed");
        return -1;
    }
    if (ds_read(path, buf, section_size) != static_cast<int>(section_size)) {
        TELEMETRY_LOG(LOG_LEVEL_ERROR, "[telemetry]Read %s info error", path);
        std::free(buf);
        return -1;
    }
    std::memcpy(out, buf + offset, static_cast<size_t>(length));
    // Zeroes just the requested field and writes the whole section back, the other bytes as they
    // were read.
    if (clear) {
        std::memset(buf + offset, 0, static_cast<size_t>(length));
        ds_write(path, buf, section_size);
    }
    std::free(buf);
    return 0;
}

extern "C" void telemetry_read_alarm_settings(void)
{
    unsigned char a[40];
    // Both items are cleared first, so an unreadable section or a first byte other than 1 reports
    // both as off.
    g_dyn[19].v.u32 = 0;
    g_dyn[21].v.u32 = 0;
    if (ds_read("/msg_alarm/chn1_msg_alarm_info", a, sizeof a) != static_cast<int>(sizeof a))
        return;
    if (a[0] != 1)
        return;
    // Two mode fields of 7 bytes each, at 8 to 14 and 15 to 21. The eighth byte of the local copy
    // stays 0 as terminator, and either field may hold either word.
    for (size_t off : {8u, 15u}) {
        char mode[8] = {};
        std::memcpy(mode, a + off, 7);
        if (std::strncmp(mode, "sound", 7) == 0)
            g_dyn[19].v.u32 = 1;
        if (std::strncmp(mode, "light", 7) == 0)
            g_dyn[21].v.u32 = 1;
    }
}

// Turns the fixed-offset payload into one statistics line whose column order differs from the byte
// order: the value at offset 4 comes first, that at offset 0 fourth. The result is 0 for a null or
// short payload too, which adds no line.
extern "C" int telemetry_collect_vorncare_data(const uint8_t *p, uint32_t len)
{
    if (!p || len < TELEMETRY_COMMON_INFO_LEN)
        return 0;
    std::string s;
    add_field(s, static_cast<int32_t>(field<uint32_t>(p, 4)), false);       // reqType
    add_field(s, static_cast<long long>(field<uint64_t>(p, 32)), false);    // reqTime
    add_field(s, static_cast<long long>(field<uint64_t>(p, 40)), true);     // tid
    add_field(s, static_cast<int32_t>(field<uint32_t>(p, 0)), false);       // succ_flag
    add_field(s, static_cast<int32_t>(field<uint32_t>(p, 8)), true);        // conn_cost
    add_field(s, static_cast<int32_t>(field<uint32_t>(p, 12)), false);      // total_cost
    add_field(s, static_cast<int32_t>(field<uint32_t>(p, 16)), true);       // http_status
    add_field(s, static_cast<int32_t>(field<uint32_t>(p, 20)), true);       // recv_code
    add_field(s, static_cast<int32_t>(field<uint32_t>(p, 24)), true);       // trans_fail
    s += '\n';
    stats_append_checked(s);
    return 0;
}

extern "C" int telemetry_collect_vorncare_video_data(const uint8_t *p, uint32_t len)
{
    if (!p || len < TELEMETRY_VIDEO_INFO_LEN)
        return 0;
    // The constant 6 stands in the column where the other kind of statistics line has its reqType,
    // so both kinds can share one buffer.
    std::string s = "6,";
    add_field(s, static_cast<long long>(field<uint64_t>(p, 32)), false);    // reqTime
    add_field(s, static_cast<long long>(field<uint64_t>(p, 64)), true);     // tid
    add_field(s, static_cast<int32_t>(field<uint32_t>(p, 0)), false);       // nodeIpCost
    add_field(s, static_cast<int32_t>(field<uint32_t>(p, 4)), true);        // nodeIpFail
    add_field(s, static_cast<int32_t>(field<uint32_t>(p, 8)), true);        // elbCost
    add_field(s, static_cast<int32_t>(field<uint32_t>(p, 12)), true);       // elbFailReason
    add_field(s, static_cast<long long>(field<uint64_t>(p, 40)), false);    // uploadStartTime
    add_field(s, static_cast<int32_t>(field<uint32_t>(p, 28)), false);      // uploadCostTime
    add_field(s, static_cast<long long>(field<uint64_t>(p, 48)), false);    // videoStartTime
    add_field(s, static_cast<long long>(field<uint64_t>(p, 56)), false);    // videoEndTime
    add_field(s, static_cast<int32_t>(field<uint32_t>(p, 16)), false);      // videoDuration
    add_field(s, static_cast<int32_t>(field<uint32_t>(p, 20)), false);      // videoSize
    add_field(s, static_cast<int32_t>(field<uint32_t>(p, 24)), false);      // videoStopMsg
    s += '\n';
    stats_append_checked(s);
    return 0;
}
