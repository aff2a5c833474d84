// Playback searches (see pb_search.h): list loading, the 6 s search cache,
// the month calendar, the calendar, video-list and event-list actions and
// "system"."get_user_id".
//
// All actions run on the event loop.
#include "storage/playback/pb_search.h"
#include "storage/card/stm_disk.h"
#include "storage/card/stm_v1_store.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/datastore/ds.h"
#include "core/datastore/ds_request.h"
#include "platform/bytes.h"
#include "platform/jso.h"
#include "platform/orva_time.h"
#include "storage/card/stg_disk.h"
#include "storage/card/stg_memidx.h"
#include "storage/card/stm_file.h"
#include "storage/card/stm_log.h"
#include "storage/storage_services.h"

namespace {

// The cache of check_search_event.
struct SearchCache {
    // The key of one cached search, not its result: the events themselves stay in the client's
    // ev_list. A hit needs the same seq, start and end, and an age measured from `time`, which is
    // in wall-clock seconds.
    uint32_t seq = 0;
    uint32_t time = 0;
    uint32_t start = 0;
    uint32_t end = 0;
};
SearchCache g_cache;

const uint16_t k_viewer = DS_ACCESS_GUEST | DS_ACCESS_ADMIN | DS_ACCESS_ROOT;

uint32_t now_s() { return (uint32_t)orva_time(nullptr); }

// Turns the 0-on-success result into a bool, so that handlers can chain several required fields in
// one condition.
bool get_int(json_object *o, const char *key, int64_t *v) { return jso_obj_get_int(o, key, v) == 0; }

// Local 00:00:00 and 23:59:59 of a date; false when not valid.
bool day_window(int y, int m, int d, uint32_t *start, uint32_t *end)
{
    // Only a coarse range check: it lets day 31 through for every month. The year stops at 2037
    // because signed 32-bit time runs out early in 2038.
    if (y < 1970 || y > 2037 || m < 1 || m > 12 || d < 1 || d > 31)
        return false;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    // -1 leaves the question of summer time to the conversion. Both ends of the day are converted
    // on their own, rather than by adding 86399 to the first, so a day with a clock change still
    // ends at its own 23:59:59.
    tm.tm_isdst = -1;
    time_t s = orva_mktime_local(&tm);
    // The struct is built again from zero because a mktime-style call may rewrite the fields it
    // was given.
    memset(&tm, 0, sizeof tm);
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 59;
    tm.tm_isdst = -1;
    time_t e = orva_mktime_local(&tm);
    // Besides a failed conversion, this refuses a day whose midnight is at or before the epoch: in
    // UTC, 1970-01-01 gives s = 0 and returns false. The outputs are written only on success.
    if (s <= 0 || e == (time_t)-1 || e <= s)
        return false;
    *start = (uint32_t)s;
    *end = (uint32_t)e;
    return true;
}

bool parse_date8(const char *t, int *y, int *m, int *d)
{
    // Takes exactly eight digits: "20240305" gives 2024, 3 and 5. Month and day are not
    // range-checked, so "20241399" passes here, and callers must check them through day_window or
    // in their own loop. On false the outputs are untouched.
    if (!t || strlen(t) != 8)
        return false;
    for (int i = 0; i < 8; i++)
        if (t[i] < '0' || t[i] > '9')
            return false;
    *y = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
    *m = (t[4] - '0') * 10 + (t[5] - '0');
    *d = (t[6] - '0') * 10 + (t[7] - '0');
    return true;
}

// An event clipped to the day that starts at `day` (local midnight).
void clip_to_day(const event_entry &e, uint32_t day, uint32_t day_end, uint32_t *s, uint32_t *t)
{
    *s = e.start_time;
    *t = e.end_time;
    // Only an event that crosses a local midnight is changed. One from 23:50 the evening before to
    // 00:10 gets `day` as its start; one from 23:50 on this day to 00:10 on the next gets
    // `day_end`, 23:59:59, as its end.
    if (pb_local_midnight(e.start_time) != pb_local_midnight(e.end_time)) {
        if (e.start_time < day)
            *s = day;
        else if (e.start_time <= day_end)
            *t = day_end;
    }
}

int ensure_storage()
{
    if (!stm_sd_is_available()) {
        STM_WARN("[STM]disk is not available.");
        return PB_EC_STORAGE;
    }
    return 0;
}

json_object *section(ds_request *req, const char *module)
{
    // Finds or creates the module's object inside the answer. A second call with the same module
    // gives the same object, which is how several years end up in one section. The answer owns the
    // object, so callers must not free it.
    json_object *o = jso_get(req->answer, module);
    if (o)
        return o;
    o = jso_new_obj();
    if (o && jso_add_obj(req->answer, module, o) != 0)
        return nullptr;
    return o;
}

std::string numbered(const char *base, int n)
{
    char k[64];
    // numbered("search_results", 3) gives "search_results_3". snprintf cuts the key off at 63
    // characters.
    snprintf(k, sizeof k, "%s_%d", base, n);
    return k;
}

// Client of a text id: registered or newly allocated with `force`.
int client_of_text(const char *text, uint32_t force, bool event_list)
{
    // Success is exactly 1, the only client seq these actions work with, so callers must compare
    // with 1 and pass anything else on as an error code. A text that is already registered returns
    // here, before the event-list setup below can run again.
    if (client_id_str_to_seq(text) == 1)
        return 1;
    STM_INFO("[STM]alloc seq for %s", text);
    uint32_t id = gen_client_id(force);
    // An id of 0 means the allocation failed, so it is not looked up and seq stays 0, which the
    // next test turns into an error.
    int seq = id ? client_id_to_seq(id) : 0;
    if (seq != 1) {
        STM_WARN("[STM]invalid id[%d] or seq[%d]", (int)id, seq);
        return PB_EC_NO_ID;
    }
    set_client_id_str(id, text);
    STM_INFO("[STM]player_id(%s) user_id(%d)", text, (int)id);
    // Only playback_get_event_list asks for this. It prepares the newly bound client record once,
    // and the timestamp of 0 means that the order check there cannot refuse the client's first
    // request.
    if (event_list) {
        if (!get_client_by_id(1)) {
            STM_WARN("[STM]invalid client info");
            return PB_EC_NO_CLIENT;
        }
        set_playback_version(1, 2);
        pb_client_set_timestamp(1, 0);
    }
    return 1;
}

bool text_id_ok(const char *t) { return t && t[0] && strlen(t) <= PB_ID_TEXT_MAX; }

// ---- calendar actions ----

int year_array(int year, json_object **out)
{
    // On success the array passes to the caller. On failure it is freed here and *out is not
    // written, so the caller has nothing to release.
    json_object *arr = jso_new_array();
    if (!arr)
        return PB_EC_SEARCH;
    for (int m = 1; m <= 12; m++) {
        uint32_t days, bits;
        // One failed month fails the whole year. year_of admits 0 to 9999, but pb_month_calendar
        // takes only 2000 to 2037, so a year such as 1999 ends here with PB_EC_SEARCH.
        if (pb_month_calendar(year, m, &days, &bits) != 0) {
            STM_WARN("[STM]get month map failed");
            jso_free_obj(arr);
            return PB_EC_SEARCH;
        }
        // Bit 0 stands for day 1. For March, bits 0x11 give "0301001" and "0305001". The `d < 32`
        // limit keeps the shift defined even if the reported day count were larger.
        for (uint32_t d = 0; d < days && d < 32; d++) {
            if (!(bits & (1u << d)))
                continue;
            char t[16];
            snprintf(t, sizeof t, "%02d%02d001", m, (int)d + 1);
            jso_array_add(arr, json_object_new_string(t));
        }
    }
    *out = arr;
    return 0;
}

bool year_of(json_object *v, int *year)
{
    const char *t = jso_get_string_origin(v);
    if (!t)
        return false;
    char *end = nullptr;
    long y = strtol(t, &end, 10);
    // The whole text must be a number: "2024" passes and "2024x" does not. The *t test is needed
    // for an empty text, where strtol returns 0 and leaves `end` on the terminator, so *end alone
    // would accept it as year 0.
    if (!*t || *end || y < 0 || y > 9999)
        return false;
    *year = (int)y;
    return true;
}

// The month maps of the first five of the `n` years (texts) in `years`,
// each handed to `add(key, array)`, which takes the array and says whether
// it found its place.
template <typename Add>
int add_years(json_object *years, size_t n, Add add)
{
    // Years after the fifth are dropped without an error. When a later year fails, those already
    // handed to `add` stay in the answer although an error code is returned.
    for (size_t i = 0; i < n && i < 5; i++) {
        int year;
        if (!year_of(jso_array_get_idx(years, i), &year)) {
            STM_WARN("[STM]yearIdx[%d]", (int)i);
            return PB_EC_BAD_PARAM;
        }
        json_object *arr;
        int r = year_array(year, &arr);
        if (r != 0)
            return r;
        // The key is made from the parsed number and not from the request text, so "02024" is
        // answered under "2024".
        char k[16];
        snprintf(k, sizeof k, "%d", year);
        if (!add(k, arr))
            return PB_EC_SEARCH;
    }
    return 0;
}

int playback_search_year(ds_request *req, json_object *param)
{
    if (!req || !req->answer || !param)
        return PB_EC_PARAM;
    // Here the parameter is itself the array of years, and each result goes straight into the
    // answer under its year. The dulo variant below reads a "year" member instead and nests its
    // results in a section.
    if (!json_object_is_type(param, json_type_array)) {
        STM_WARN("[STM]not array");
        return PB_EC_BAD_PARAM;
    }
    const size_t n = jso_array_length(param);
    if (n == 0) {
        STM_WARN("[STM]array_len is 0");
        return PB_EC_BAD_PARAM;
    }
    return add_years(param, n, [&](const char *key, json_object *arr) {
        jso_add_obj(req->answer, key, arr);
        return true;
    });
}

int playback_search_year_dulo(ds_request *req, json_object *param)
{
    if (!req || !req->answer || !param)
        return PB_EC_PARAM;
    json_object *years = jso_get(param, "year");
    if (!years || !json_object_is_type(years, json_type_array)) {
        STM_WARN("[STM]Failed to get year");
        return PB_EC_BAD_PARAM;
    }
    const size_t n = jso_array_length(years);
    if (n == 0) {
        STM_WARN("[STM]There is no year");
        return PB_EC_BAD_PARAM;
    }
    return add_years(years, n, [&](const char *key, json_object *arr) {
        json_object *sec = section(req, "dulo_playback");
        if (!sec) {
            // add_years gives the array away whatever the outcome, so it has to be freed here when
            // there is no section to hold it.
            jso_free_obj(arr);
            return false;
        }
        jso_add_obj(sec, key, arr);
        return true;
    });
}

int playback_search_year_utility(ds_request *req, json_object *param)
{
    if (!req || !req->answer || !param)
        return PB_EC_PARAM;
    if (int r = ensure_storage())
        return r;
    const char *a = jso_obj_get_string_origin(param, "start_date");
    const char *b = jso_obj_get_string_origin(param, "end_date");
    json_object *pb = section(req, "playback");
    json_object *arr = jso_new_array();
    if (!pb || !arr) {
        jso_free_obj(arr);
        return PB_EC_SEARCH;
    }
    // The empty array is attached before the dates are looked at, so a request without one of the
    // dates succeeds with an empty "search_results". From here on the answer holds the array, and
    // for that reason the error returns below do not free it.
    jso_add_obj(pb, "search_results", arr);
    if (!a || !b)
        return 0;
    int y0, m0, d0, y1, m1, d1;
    if (!parse_date8(a, &y0, &m0, &d0) || !parse_date8(b, &y1, &m1, &d1)) {
        STM_WARN("[STM]string format is wrong.");
        return PB_EC_BAD_PARAM;
    }
    STM_INFO("[STM]search (%04d-%02d-%02d -> %04d-%02d-%02d)", y0, m0, d0, y1, m1, d1);
    int n = 0;
    // Steps by whole months and ignores the day parts: 20231115 to 20240203 visits 2023-11,
    // 2023-12, 2024-01 and 2024-02 and reports recorded days from all of each month. A start month
    // after the end month gives no pass and an empty list.
    for (int y = y0, m = m0; y < y1 || (y == y1 && m <= m1); m == 12 ? (y++, m = 1) : m++) {
        // parse_date8 lets a start month such as 00 or 13 through. Caught here, it is reported as
        // a bad parameter and not as the search failure that pb_month_calendar would cause.
        if (m < 1 || m > 12)
            return PB_EC_BAD_PARAM;
        uint32_t days, bits;
        if (pb_month_calendar(y, m, &days, &bits) != 0) {
            STM_WARN("[STM]get month map failed");
            return PB_EC_SEARCH;
        }
        for (uint32_t d = 0; d < days && d < 32; d++) {
            if (!(bits & (1u << d)))
                continue;
            // Each day is wrapped in an object of its own with a numbered key, for example
            // search_results_3 holding the date "20240305". The number runs on across months and
            // does not restart.
            json_object *el = jso_new_obj(), *inner = jso_new_obj();
            char t[16];
            snprintf(t, sizeof t, "%d%02d%02d", y, m, (int)d + 1);
            jso_add_string(inner, "date", t);
            jso_add_obj(el, numbered("search_results", ++n).c_str(), inner);
            jso_array_add(arr, el);
        }
    }
    return 0;
}

// ---- video lists ----

int stop_running(uint32_t seq)
{
    // Returns 0 at once when nothing is playing, so it can be called before any search. If the
    // thread cannot be cancelled the caller has to give up, as the search would replace the list
    // under a running playback.
    if (pb_client_is_playing(seq) && cancel_play_thread(seq) != 0) {
        STM_WARN("[STM]Stop playback failed");
        return PB_EC_STOP;
    }
    return 0;
}

// Fills `ev_list` for a date unless it holds it already (start_index != 0).
int video_list_for_date(uint32_t seq, const char *date, uint32_t start, uint32_t end, int64_t start_index)
{
    client_info *c = get_client_by_id(seq);
    if (!c)
        return PB_EC_NO_CLIENT;
    EventList &l = c->ev_list;
    // Must be called with the list lock held. A start_index of 0 forces a new search; later pages
    // of the same date reuse the list, so their indexes refer to the entries the first page was
    // cut from.
    if (l.search_finished && memcmp(l.date, date, 8) == 0 && start_index != 0)
        return 0;
    if (pb_search_into_list(seq, &l, start, end + 1, 0) < 0) {
        STM_WARN("[STM]search events failed.");
        return PB_EC_SEARCH;
    }
    // The window is recorded only after a successful search, with the same end + 1 that was
    // searched. For 2024-03-05 in UTC that is 1709596800 to 1709683200, the next midnight. The
    // date is kept as eight bytes without a terminator, hence memcmp above.
    l.start = start;
    l.end = end + 1;
    l.search_uptime = get_sys_uptime();
    memcpy(l.date, date, 8);
    return 0;
}

int video_utility(ds_request *req, json_object *param, bool dulo)
{
    if (!req || !req->answer || !param)
        return PB_EC_PARAM;
    int64_t id = 0, channel, si, ei;
    const char *date = jso_obj_get_string_origin(param, "date");
    if ((!dulo && !get_int(param, "id", &id)) || !get_int(param, "channel", &channel) ||
        !get_int(param, "start_index", &si) || !get_int(param, "end_index", &ei) || !date || strlen(date) != 8)
        return PB_EC_BAD_PARAM;
    // Both indexes are inclusive, so equal values ask for one entry.
    if (si < 0 || ei < 0 || si > ei)
        return PB_EC_BAD_PARAM;
    int y, m, d;
    if (!parse_date8(date, &y, &m, &d))
        return PB_EC_BAD_PARAM;
    // A dulo request carries no id. It is refused while the previous dulo client is playing;
    // otherwise each request, later pages included, allocates a new id and stores it as the
    // current one. This happens before the storage check, so the id changes even when no disk is
    // available.
    if (dulo) {
        uint32_t prev = pb_get_dulo_id();
        if (prev && client_id_to_seq(prev) == 1 && pb_client_is_playing(1))
            return PB_EC_NO_ID;
        uint32_t nid = gen_client_id(0);
        if (!nid)
            return PB_EC_NO_ID;
        pb_set_dulo_id(nid);
        id = nid;
    } else if (id <= 0 || id > PB_CLIENT_ID_MAX || client_id_to_seq((uint32_t)id) != 1) {
        STM_WARN("[STM]invalid id %u.", (unsigned)id);
        return PB_EC_ID_INVALID;
    }
    if (int r = ensure_storage())
        return r;
    STM_INFO("[STM]search %04d-%02d-%02d", y, m, d);
    uint32_t ds, de;
    if (!day_window(y, m, d, &ds, &de)) {
        STM_WARN("[STM]given time is invalid.");
        return PB_EC_TIME;
    }
    const uint32_t seq = 1;
    pb_client_set_task(seq, 1);
    // This search ends a running playback, where playback_search_video refuses to run during one.
    // The thread is cancelled before the list lock is taken.
    if (int r = stop_running(seq))
        return r;
    client_info *c = get_client_by_id(seq);
    pb_list_lock(seq);
    // A request for the first page clears search_finished, so video_list_for_date cannot take the
    // old list for a complete one. For later pages the flag keeps its value.
    if (!pb_client_is_playing(seq))
        c->ev_list.search_finished = c->ev_list.search_finished && si != 0;
    int r = video_list_for_date(seq, date, ds, de, si);
    if (r != 0) {
        pb_list_unlock(seq);
        return r;
    }
    json_object *arr = jso_new_array();
    const EventList &l = c->ev_list;
    // With si = 0 and ei = 9 this yields at most ten events. A page that starts beyond the list
    // gives an empty array and still succeeds.
    for (int64_t i = si; i <= ei && i < l.count && i < PB_EVENTS_MAX; i++) {
        const event_entry &e = l.entries[i];
        uint32_t s, t;
        clip_to_day(e, ds, de, &s, &t);
        json_object *o = jso_new_obj();
        // The two reply formats differ in more than key names: the dulo one is a flat list that
        // includes the size, while the other wraps each event under a numbered key and leaves the
        // size out.
        if (dulo) {
            jso_add_int(o, "start_time", s);
            jso_add_int(o, "end_time", t);
            jso_add_int(o, "video_type", pb_event_type_number(e.event_mask));
            jso_add_int(o, "size", e.data_size);
            jso_array_add(arr, o);
        } else {
            jso_add_int(o, "startTime", s);
            jso_add_int(o, "endTime", t);
            jso_add_int(o, "vedio_type", pb_event_type_number(e.event_mask));
            json_object *el = jso_new_obj();
            // Numbering restarts on each page: with si = 10 the first event is
            // search_video_results_1.
            jso_add_obj(el, numbered("search_video_results", (int)(i - si + 1)).c_str(), o);
            jso_array_add(arr, el);
        }
    }
    // The array holds plain values by now and nothing that points into the list, so the lock can
    // go before the answer is put together.
    pb_list_unlock(seq);
    json_object *sec = section(req, dulo ? "dulo_playback" : "playback");
    if (!sec) {
        jso_free_obj(arr);
        return PB_EC_SEARCH;
    }
    if (dulo) {
        jso_add_obj(sec, "search_video_utility", arr);
    } else {
        jso_add_obj(sec, "search_video_results", arr);
        jso_add_bool(sec, "filter_enable", 0);
    }
    return 0;
}

int playback_search_video_utility(ds_request *req, json_object *param) { return video_utility(req, param, false); }
int playback_search_video_dulo(ds_request *req, json_object *param) { return video_utility(req, param, true); }

int playback_search_video(ds_request *req, json_object *param)
{
    if (!req || !req->answer || !param)
        return PB_EC_PARAM;
    const char *date = jso_obj_get_string_origin(param, "search_video");
    if (!date) {
        STM_WARN("[STM]get str failed");
        return PB_EC_BAD_PARAM;
    }
    int y, m, d;
    if (!parse_date8(date, &y, &m, &d)) {
        STM_WARN("[STM]parse time failed.\n%s\ny[%d] m[%d] d[%d]", date, 0, 0, 0);
        return PB_EC_BAD_PARAM;
    }
    int64_t id;
    if (!get_int(param, "id", &id)) {
        STM_WARN("[STM]get id failed");
        return PB_EC_BAD_PARAM;
    }
    // The range is tested on the 64-bit value before the cast. Otherwise 4294967297 would wrap to
    // 1 and could pass as a different client.
    const int seq = id > 0 && id <= PB_CLIENT_ID_MAX ? client_id_to_seq((uint32_t)id) : 0;
    if (seq != 1) {
        STM_WARN("[STM]invalid id[%d], client_seq[%d]", (int)id, seq);
        return PB_EC_ID_INVALID;
    }
    uint32_t ds, de;
    if (!day_window(y, m, d, &ds, &de)) {
        STM_WARN("[STM]given time is invalid.");
        return PB_EC_TIME;
    }
    if (pb_client_is_playing(1)) {
        STM_WARN("[STM]client %d is playing, searching events is not allowed.", (int)id);
        return PB_EC_PLAYING;
    }
    if (int r = ensure_storage())
        return r;
    client_info *c = get_client_by_id(1);
    pb_list_lock(1);
    // Always searches afresh and returns the whole day, without paging or reuse of a loaded list.
    // The lock is held until the last entry has been read.
    if (pb_search_into_list(1, &c->ev_list, ds, de + 1, 0) < 0) {
        pb_list_unlock(1);
        STM_WARN("[STM]search events failed.");
        return PB_EC_SEARCH;
    }
    c->ev_list.start = ds;
    c->ev_list.end = de + 1;
    c->ev_list.search_uptime = get_sys_uptime();
    memcpy(c->ev_list.date, date, 8);
    json_object *arr = jso_new_array();
    int rc = 0;
    for (uint32_t i = 0; i < c->ev_list.count; i++) {
        const event_entry &e = c->ev_list.entries[i];
        uint32_t s, t;
        clip_to_day(e, ds, de, &s, &t);
        char idt[32], mask[24];
        // The id text comes from the event's file and entry ids. If one event cannot get its text,
        // the loop stops and the whole array is discarded, so the client never receives a partial
        // day.
        if (stm_get_id_str_from_event(1, e.file_id, e.entry_id, idt, sizeof idt) != 0) {
            STM_WARN("[STM]stm_get_id_str_from_event failed.\n");
            rc = -1;
            break;
        }
        // This action sends the full event mask as decimal text, not the type number that the
        // paged searches send. The largest 64-bit value has 20 digits and fits the 24-byte buffer.
        snprintf(mask, sizeof mask, "%llu", (unsigned long long)e.event_mask);
        json_object *o = jso_new_obj();
        jso_add_int(o, "startTime", s);
        jso_add_int(o, "endTime", t);
        jso_add_string(o, "vedio_type", mask);
        jso_add_int(o, "size", e.data_size);
        jso_add_string(o, "id_str", idt);
        jso_array_add(arr, o);
    }
    pb_list_unlock(1);
    if (rc != 0) {
        jso_free_obj(arr);
        return rc;
    }
    jso_add_obj(req->answer, "channel1", arr);
    STM_INFO("[STM]search events done.");
    return 0;
}

// "1" a timed recording, "2" a detection event.
const char *utc_type(uint64_t mask)
{
    // A mask with no bit above bit 1 counts as timed: 2 gives "1", while 6 has bit 2 set and gives
    // "2". An empty mask also yields type number 0, so it is tested separately and gives "2".
    int t = pb_event_type_number(mask);
    return t <= 1 && mask ? "1" : "2";
}

int resolve_utc_client(json_object *param, uint32_t force, bool *text)
{
    // A player_id takes precedence over a numeric id, and `text` tells the caller which form was
    // used, because utc_element picks a key by it. As in client_of_text, only 1 means success.
    const char *pid = jso_obj_get_string_origin(param, "player_id");
    *text = pid != nullptr;
    if (pid) {
        if (!text_id_ok(pid))
            return PB_EC_BAD_PARAM;
        int r = client_of_text(pid, force, false);
        if (r != 1)
            return r;
    } else {
        int64_t id;
        if (!get_int(param, "id", &id))
            return PB_EC_BAD_PARAM;
        if (id <= 0 || id > PB_CLIENT_ID_MAX || client_id_to_seq((uint32_t)id) != 1) {
            STM_WARN("[STM]invalid id %u.", (unsigned)id);
            return PB_EC_ID_INVALID;
        }
    }
    // Checked here once, so that the two callers can use the record of client 1 without a null
    // test of their own.
    if (!get_client_by_id(1)) {
        STM_WARN("[STM]invalid client info");
        return PB_EC_NO_CLIENT;
    }
    return 1;
}

json_object *utc_element(const event_entry &e, uint32_t st, uint32_t et, bool text, int n, bool current)
{
    json_object *o = jso_new_obj();
    // Clips to the requested range and not to a day: an event from 100 to 200 in a range of 150 to
    // 400 is reported as 150 to 200.
    jso_add_int(o, "startTime", std::max(e.start_time, st));
    jso_add_int(o, "endTime", std::min(e.end_time, et));
    jso_add_string(o, current || text ? "video_type" : "vedio_type", utc_type(e.event_mask));
    json_object *el = jso_new_obj();
    jso_add_obj(el, numbered("search_video_results", n).c_str(), o);
    return el;
}

int playback_search_video_with_utc(ds_request *req, json_object *param)
{
    if (!req || !req->answer || !param)
        return PB_EC_PARAM;
    if (int r = ensure_storage())
        return r;
    int64_t channel, si, ei, st, et;
    if (!get_int(param, "channel", &channel) || !get_int(param, "start_index", &si) ||
        !get_int(param, "end_index", &ei) || !get_int(param, "start_time", &st) || !get_int(param, "end_time", &et))
        return PB_EC_BAD_PARAM;
    // The values are cast to uint32_t further down, so anything outside that range has to be
    // refused first.
    if (si < 0 || ei < 0 || st < 0 || et < 0 || st > UINT32_MAX || et > UINT32_MAX)
        return PB_EC_BAD_PARAM;
    if (et <= st) {
        STM_WARN("[STM]given time is invalid.");
        return PB_EC_TIME;
    }
    bool text;
    int r = resolve_utc_client(param, 0, &text);
    if (r != 1)
        return r;
    pb_client_set_task(1, 1);
    // Only the first page asks for a refresh. Later pages with the same range keep the loaded
    // list, so their indexes stay in step with the first page. The call takes and releases the
    // list lock itself, so it is made before the lock below.
    r = stg_playback_load_playlist(1, (uint32_t)st, (uint32_t)et, si == 0);
    if (r != 0)
        return r;
    client_info *c = get_client_by_id(1);
    json_object *arr = jso_new_array();
    pb_list_lock(1);
    for (int64_t i = si; i <= ei && i < c->ev_list.count && i < PB_EVENTS_MAX; i++)
        jso_array_add(arr, utc_element(c->ev_list.entries[i], (uint32_t)st, (uint32_t)et, text, (int)(i - si + 1),
                                       false));
    pb_list_unlock(1);
    json_object *sec = section(req, "playback");
    if (!sec) {
        jso_free_obj(arr);
        return PB_EC_SEARCH;
    }
    jso_add_obj(sec, "search_video_results", arr);
    return 0;
}

int playback_search_current_video_with_utc(ds_request *req, json_object *param)
{
    if (!req || !req->answer || !param)
        return PB_EC_PARAM;
    if (int r = ensure_storage())
        return r;
    int64_t channel, st, et, total, order;
    if (!get_int(param, "channel", &channel) || !get_int(param, "start_time", &st) ||
        !get_int(param, "end_time", &et) || !get_int(param, "total_num", &total) ||
        !get_int(param, "index_order", &order))
        return PB_EC_BAD_PARAM;
    if (st < 0 || et < 0 || st > UINT32_MAX || et > UINT32_MAX)
        return PB_EC_BAD_PARAM;
    if (et <= st) {
        STM_WARN("[STM]given time is invalid.");
        return PB_EC_TIME;
    }
    // Zero is allowed and gives an empty array with total_num 0.
    if (total < 0) {
        STM_WARN("[STM]total num is invalid.");
        return PB_EC_TIME;
    }
    if (order != 0 && order != 1) {
        STM_WARN("[STM]index order is invalid.");
        return PB_EC_TIME;
    }
    // The id is optional at this point: if it is missing, `force` stays 0. It acts as the
    // wished-for id only when a player_id is given that has no client yet; without a player_id,
    // resolve_utc_client reads the same field as the client's id.
    int64_t force = 0;
    get_int(param, "id", &force);
    bool text;
    int r = resolve_utc_client(param, force > 0 && force <= PB_CLIENT_ID_MAX ? (uint32_t)force : 0, &text);
    if (r != 1)
        return r;
    pb_client_set_task(1, 1);
    // The refresh flag is always set because this action has no pages whose indexes must stay
    // stable.
    r = stg_playback_load_playlist(1, (uint32_t)st, (uint32_t)et, 1);
    if (r != 0)
        return r;
    client_info *c = get_client_by_id(1);
    json_object *arr = jso_new_array();
    int n = 0;
    pb_list_lock(1);
    const int64_t count = std::min<int64_t>(c->ev_list.count, PB_EVENTS_MAX);
    for (int64_t k = 0; k < count && n < total; k++) {
        // Order 0 walks from the front of the list and order 1 from its end. With 5 events, total
        // 2 and order 1, entries 4 and 3 are returned, numbered 1 and 2.
        const int64_t i = order == 0 ? k : count - 1 - k;
        n++;
        jso_array_add(arr, utc_element(c->ev_list.entries[i], (uint32_t)st, (uint32_t)et, text, n, true));
    }
    pb_list_unlock(1);
    json_object *sec = section(req, "playback");
    if (!sec) {
        jso_free_obj(arr);
        return PB_EC_SEARCH;
    }
    jso_add_obj(sec, "search_video_results", arr);
    jso_add_bool(sec, "filter_enable", 0);
    // Reports how many events were returned, which may be fewer than the total_num asked for.
    jso_add_int(sec, "total_num", n);
    jso_add_int(sec, "index_order", order);
    return 0;
}

// Accepts a number either as decimal text or as a JSON integer. `present` is reported apart from
// the result, so a caller can tell a missing field from a malformed one. On false, *out keeps its
// earlier value.
bool decimal_text(json_object *param, const char *key, int64_t *out, bool *present)
{
    json_object *v = jso_get(param, key);
    *present = v != nullptr;
    if (!v)
        return false;
    const char *t = jso_get_string_origin(v);
    if (!t)
        return jso_get_int(v, out) == 0;
    char *end = nullptr;
    long long x = strtoll(t, &end, 10);
    if (!*t || *end)
        return false;
    *out = x;
    return true;
}

int playback_get_event_list(ds_request *req, json_object *param)
{
    if (!req || !req->answer || !param)
        return PB_EC_PARAM;
    const char *cid = jso_obj_get_string_origin(param, "client_id");
    if (!cid) {
        STM_WARN("[STM]client_id is null");
        return PB_EC_BAD_PARAM;
    }
    if (strlen(cid) > PB_ID_TEXT_MAX) {
        STM_WARN("[STM]client_id(%.64s) strlen(%ld) is longer than 64", cid, (long)strlen(cid));
        return PB_EC_BAD_PARAM;
    }
    int64_t st, et, ts = 0, si, mx;
    bool ps, pe, pt;
    const bool okst = decimal_text(param, "start_time", &st, &ps);
    const bool oket = decimal_text(param, "end_time", &et, &pe);
    if (!ps || !pe) {
        STM_WARN("[STM]start_time(%p) or end_time(%p) is null", (void *)jso_get(param, "start_time"),
                 (void *)jso_get(param, "end_time"));
        return PB_EC_BAD_PARAM;
    }
    if (!okst || !oket || st < 0 || et < 0 || st > UINT32_MAX || et > UINT32_MAX)
        return PB_EC_BAD_PARAM;
    // The timestamp is optional: missing, it stays 0; present but unreadable, it fails the
    // request.
    if (!decimal_text(param, "timestamp", &ts, &pt) && pt)
        return PB_EC_BAD_PARAM;
    if (!get_int(param, "start_index", &si) || !get_int(param, "max_num", &mx) || si < 0 || mx < 0)
        return PB_EC_BAD_PARAM;
    if (!cid[0])
        return PB_EC_BAD_PARAM;
    int r = client_of_text(cid, 0, true);
    if (r != 1)
        return r;
    if (int e = ensure_storage())
        return e;
    client_info *c = get_client_by_id(1);
    if (!c)
        return PB_EC_SEARCH;
    pb_client_set_task(1, 1);
    // The search covers the whole local day of start_time, and the narrower window is applied
    // afterwards. Requests for different hours of one day can therefore share a cached search.
    const uint32_t day = pb_local_midnight((uint32_t)st);
    // The stored timestamp is only ever 0 (attach and registration clear
    // it), so an out-of-order request is never refused in practice; the
    // check is kept for a client record that ever carries one.
    const uint64_t stored = pb_client_get_timestamp(1);
    // Even a late request may go on when the cached search starts on the same day, since it would
    // not swap the list for that of another day.
    if (stored > (uint64_t)ts && !(g_cache.start == day)) {
        STM_WARN("[STM]out of order:%lld %llu (%lu:%lu)", (long long)ts, (unsigned long long)stored,
                 (unsigned long)day, (unsigned long)g_cache.start);
        return PB_EC_SEARCH;
    }
    pb_list_lock(1);
    // check_search_event replaces the list without locking it, so the lock must be held here and
    // kept until the entries have been read.
    if (check_search_event(1, day, day + 86400) != 0) {
        pb_list_unlock(1);
        STM_WARN("[STM]check_search_event failed");
        return PB_EC_SEARCH;
    }
    if (!c->ev_list.entries) {
        pb_list_unlock(1);
        STM_WARN("[STM]NULL == client_info->ev_list.evlist.entries");
        return PB_EC_SEARCH;
    }
    json_object *s_arr = jso_new_array(), *e_arr = jso_new_array(), *t_arr = jso_new_array(),
                *c_arr = jso_new_array(), *list = jso_new_obj();
    if (!s_arr || !e_arr || !t_arr || !c_arr || !list) {
        pb_list_unlock(1);
        for (json_object *o : {s_arr, e_arr, t_arr, c_arr, list})
            jso_free_obj(o);
        STM_WARN("[STM]json fail");
        return PB_EC_SEARCH;
    }
    const uint32_t day_end = day + 86399;
    // The index window is applied before the time filter. With si = 0 and mx = 10, entries 0 to 9
    // are examined, and if three lie outside the time window, seven come back. A short result thus
    // does not mean that the list has ended.
    for (int64_t i = si; i < si + mx && i < c->ev_list.count && i < PB_EVENTS_MAX; i++) {
        const event_entry &e = c->ev_list.entries[i];
        uint32_t s, t;
        clip_to_day(e, day, day_end, &s, &t);
        // Keeps only events that lie wholly inside the window after clipping. For 08:00 to 09:00,
        // an event from 07:59 to 08:01 is left out although it overlaps.
        if (s < (uint32_t)st || t > (uint32_t)et)
            continue;
        char b[24];
        // The four arrays are parallel: position k in each describes the same event. An event must
        // add one element to all four or to none, so the filter has to stay above the first
        // append.
        snprintf(b, sizeof b, "%ld", (long)s);
        jso_array_add(s_arr, json_object_new_string(b));
        snprintf(b, sizeof b, "%ld", (long)t);
        jso_array_add(e_arr, json_object_new_string(b));
        snprintf(b, sizeof b, "%d", pb_event_type_number(e.event_mask));
        jso_array_add(t_arr, json_object_new_string(b));
        jso_array_add(c_arr, json_object_new_int(0));
    }
    pb_list_unlock(1);
    jso_add_obj(list, "start_time", s_arr);
    jso_add_obj(list, "end_time", e_arr);
    jso_add_obj(list, "event_type", t_arr);
    jso_add_obj(list, "channel", c_arr);
    json_object *sec = section(req, "playback");
    if (!sec) {
        jso_free_obj(list);
        return PB_EC_SEARCH;
    }
    jso_add_obj(sec, "event_list", list);
    STM_INFO("[STM]get event list done. %d~%d start_time:%d seq:%d", (int)si, (int)(si + mx), (int)st, 1);
    return 0;
}

int playback_get_user_id(ds_request *req, json_object *)
{
    if (!req || !req->answer)
        return PB_EC_PARAM;
    uint32_t id = gen_client_id(0);
    if (!id) {
        STM_LOG(LOG_LEVEL_BASE, "[STM]alloc client id failed");
        // Separates a registry that is busy at the moment from one that has no id to give.
        return pb_registry_busy() ? PB_EC_BUSY : PB_EC_NO_ID;
    }
    jso_add_int(req->answer, "user_id", id);
    return 0;
}

} // namespace

// Declared at global scope, between the two unnamed namespaces, so that k_actions can refer to
// these handlers by their external C names.
extern "C" int playback_search_media_cnt(ds_request *req, json_object *param);
extern "C" int playback_search_media_list(ds_request *req, json_object *param);
extern "C" int playback_search_detection_list(ds_request *req, json_object *param);
extern "C" int playback_check_detect_event_state(ds_request *req, json_object *param);

namespace {

struct ActionRow {
    const char *module, *action;
    ds_action_handler fn;
};
// Registration, removal and pb_action_handler all read this one table. A row's position is the
// index pb_action_handler takes, so inserting a row shifts those after it. A handler may serve two
// names, and one action name may appear under two modules with different handlers.
const ActionRow k_actions[] = {
    {"playback", "search_year", playback_search_year},
    {"playback", "search_year_utility", playback_search_year_utility},
    {"dulo_playback", "search_year", playback_search_year_dulo},
    {"playback", "search_video", playback_search_video},
    {"playback", "search_video_utility", playback_search_video_utility},
    {"dulo_playback", "search_video_utility", playback_search_video_dulo},
    {"playback", "search_video_with_utc", playback_search_video_with_utc},
    {"playback", "search_current_video_with_utc", playback_search_current_video_with_utc},
    {"playback", "get_event_list", playback_get_event_list},
    {"system", "get_user_id", playback_get_user_id},
    {"playback", "search_detection_list", playback_search_detection_list},
    {"playback", "search_current_detection_list_with_utc", playback_search_detection_list},
    {"playback", "check_detect_event_state", playback_check_detect_event_state},
    {"media", "get_media_list", playback_search_media_list},
    {"media", "get_media_cnt", playback_search_media_cnt},
};

} // namespace

extern "C" int playback_register_actions(void)
{
    int failed = 0;
    // Goes on after a failure, so -1 means that at least one row failed while others may be
    // registered. playback_unregister_actions walks the same rows to remove them.
    for (const ActionRow &a : k_actions)
        failed |= ds_register_action_ex(a.module, a.action, a.fn, k_viewer) != 0;
    return failed ? -1 : 0;
}

extern "C" void playback_unregister_actions(void)
{
    for (const ActionRow &a : k_actions)
        ds_unregister_action(a.module, a.action, a.fn);
}

// The default seq of 0 does not match client 1, so the next check_search_event for it searches
// again. The client's list itself is not touched.
extern "C" void playback_search_reset(void) { g_cache = SearchCache(); }

extern "C" pb_action_fn pb_action_handler(unsigned index, const char **module, const char **action)
{
    // Callers can count up from 0 until nullptr comes back. The name outputs are optional and are
    // not written for an index past the end.
    if (index >= sizeof k_actions / sizeof k_actions[0])
        return nullptr;
    if (module)
        *module = k_actions[index].module;
    if (action)
        *action = k_actions[index].action;
    return k_actions[index].fn;
}

extern "C" uint32_t pb_local_midnight(uint32_t t)
{
    time_t tt = (time_t)t;
    struct tm tm;
    orva_localtime_r(&tt, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // The offset in force at `t` may not be the one at midnight if the clock changed in between,
    // so it is worked out anew and not carried over from the conversion above.
    tm.tm_isdst = -1;
    return (uint32_t)orva_mktime_local(&tm);
}

extern "C" int pb_event_type_number(uint64_t mask)
{
    int t = 0;
    // Finds the highest set bit, so the highest type wins when an event carries several: mask 12
    // has bits 2 and 3 and gives 3. An empty mask gives 0, the same as mask 1, so callers who care
    // must test the mask itself.
    for (int b = 63; b >= 0; b--)
        if (mask & (1ull << b)) {
            t = b;
            break;
        }
    return t;
}

extern "C" int pb_month_calendar(int year, int month, uint32_t *days, uint32_t *bitmap)
{
    if (!pb_is_enabled() || year < 2000 || year > 2037 || month < 1 || month > 12 || !days || !bitmap)
        return -1;
    // In this layout *days is the true length of the month and the bitmap comes from a search
    // between its first and last second. February 2024 is a leap month, so n is 29 and the range
    // ends on the 29th at 23:59:59.
    if (StgDisk_IsV1Layout()) {
        static const int mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        int n = mdays[month - 1] + (month == 2 && leap ? 1 : 0);
        struct tm a = {}, z = {};
        a.tm_year = z.tm_year = year - 1900;
        a.tm_mon = z.tm_mon = month - 1;
        a.tm_mday = 1;
        z.tm_mday = n;
        z.tm_hour = 23;
        z.tm_min = 59;
        z.tm_sec = 59;
        a.tm_isdst = z.tm_isdst = -1;
        uint32_t bits = 0;
        if (stm_get_calendar((uint32_t)orva_mktime_local(&a), (uint32_t)orva_mktime_local(&z), 0, &bits) != 0)
            return -1;
        *days = (uint32_t)n;
        *bitmap = bits;
        return 0;
    }
    // In this layout *days is no month length: it is 32 when any day is marked and 0 otherwise.
    // Callers must use it only as a loop bound and let the bits decide which days exist.
    const uint32_t bits = IndxMem_GetCalendar(year, month);
    *bitmap = bits;
    *days = bits ? 32 : 0;
    return 0;
}

extern "C" int pb_search_into_list(uint32_t, EventList *list, uint32_t start, uint32_t end, uint32_t media_kind)
{
    if (!pb_is_enabled() || !list)
        return -1;
    // The list is reset before the search, so a failure does not leave the previous result to fall
    // back on. The callers in this file hold the client's list lock around the call. A negative
    // result means failure; success is 0 in the V1 layout but the event count in the other, so
    // test only for a value below 0.
    eventlist_reset(list);
    if (StgDisk_IsV1Layout()) {
        stm_event_table table;
        if (stm_event_table_init(&table, PB_EVENTS_MAX, 64, 0) != 0)
            return -1;
        stm_search_req sr;
        memset(&sr, 0, sizeof sr);
        sr.disk = 255;
        sr.start = start;
        sr.end = end;
        sr.type = media_kind;   // the storage type of the media kind
        if (search_event_on_all_disks(&sr, &table) != 0) {
            stm_event_table_free(&table);
            STM_WARN("[STM]search fail!");
            return -1;
        }
        // The table is a linked list, but eventlist_assign takes a contiguous array, so the nodes
        // are converted into a vector first. After that the table can be freed before anything
        // else is able to fail.
        std::vector<event_entry> evs;
        for (stm_event_node *n = table.first; n; n = n->next) {
            const stm_v1_entry &v = n->entry;
            event_entry e;
            // Zeroing first gives a defined value to the fields that have no V1 source.
            memset(&e, 0, sizeof e);
            e.seq = v.seq;
            e.file_id = v.file_id;
            e.entry_id = v.entry_id;
            e.position = v.position;
            e.start_time = v.start_time;
            e.end_time = v.end_time;
            e.data_size = v.length;
            e.reserved4 = v.data_offset;
            e.event_mask = v.mask_low;
            // Timed means that bit 1 is the only one set: mask 2 qualifies, while mask 6 also
            // carries bit 2 and does not.
            e.timed = v.mask_low == 2;
            evs.push_back(e);
        }
        stm_event_table_free(&table);
        uint32_t n = (uint32_t)evs.size();
        // Finding nothing is not an error: the assignment is skipped, and the list is still marked
        // finished with a count of 0.
        if (n && eventlist_assign(list, evs.data(), n) != 0)
            return -1;
        list->total = n;
        list->count = n;
        list->search_finished = 1;
        return 0;
    }
    StgSearchReq sr;
    memset(&sr, 0, sizeof sr);
    sr.type = STM_SEARCH_BRIEF;
    sr.start = start;
    sr.end = end;
    StgSearchResult res;
    if (StgMod_Search(&sr, &res) != 0) {
        STM_WARN("[STM]search fail!");
        return -1;
    }
    // The result may hold more events than a list is allowed to, so the surplus is cut off here.
    uint32_t n = std::min<uint32_t>(res.count, PB_EVENTS_MAX);
    uint32_t det = 0, tim = 0;
    for (uint32_t i = 0; i < n; i++)
        (res.events[i].event_mask == 2 ? tim : det)++;
    if (n && eventlist_assign(list, res.events, n) != 0) {
        free(res.events);
        return -1;
    }
    // The result array belongs to this function and is freed on the failure path too. The list is
    // used after this point, so eventlist_assign must not keep the pointer it was given.
    free(res.events);
    list->total = n;
    list->count = n;
    list->search_finished = 1;
    STM_INFO("[STM]search_range(%u-%u) total(%d) det(%d) tim(%d)", start, end, (int)n, (int)det, (int)tim);
    return (int)n;
}

extern "C" int stg_playback_load_playlist(uint32_t seq, uint32_t start, uint32_t end, int refresh)
{
    client_info *c = get_client_by_id(seq);
    if (!c) {
        STM_WARN("[STM]invalid id %u.", seq);
        return PB_EC_ID_INVALID;
    }
    pb_list_lock(seq);
    EventList &l = c->ev_list;
    const uint32_t up = get_sys_uptime();
    // Reloads when there is no finished search, when the range differs, or when a refresh is asked
    // for and the list is older than 7 on the uptime counter: an age of 7 keeps it, 8 reloads.
    // Without `refresh` the age does not matter, which keeps later pages on the same list.
    const bool need = !l.search_finished || l.start != start || l.end != end || (refresh && up - l.search_uptime > 7);
    if (need) {
        if (pb_search_into_list(seq, &l, start, end, 0) < 0) {
            pb_list_unlock(seq);
            STM_WARN("[STM]playback_search_events fail.");
            return PB_EC_SEARCH;
        }
        l.start = start;
        l.end = end;
        l.search_uptime = up;
        STM_INFO("[STM]clint_seq(%d) need_load(%s) search_finished(%d) time(%u)-(%u)", (int)seq, "yes",
                 (int)l.search_finished, start, end);
    }
    pb_list_unlock(seq);
    return 0;
}

extern "C" int check_search_event(uint32_t seq, uint32_t start, uint32_t end)
{
    client_info *c = get_client_by_id(seq);
    if (!c) {
        STM_WARN("[STM]web_client NULL client_seq=%d", (int)seq);
        return -1;
    }
    STM_LOG(LOG_LEVEL_BASE, "[STM]client_seq[%d] %d %d\n%d %d\n%d %d\n%d\nsearch_finished:%d", (int)seq,
            (int)g_cache.seq, (int)g_cache.time, (int)g_cache.start, (int)g_cache.end, (int)start, (int)end,
            (int)now_s(), (int)c->ev_list.search_finished);
    const uint32_t now = now_s();
    // A search made at 100 is reused at 105 and repeated at 106. The subtraction is unsigned, so
    // if the clock is set back from 100 to 90 the age becomes a huge number and the search runs
    // again.
    if (c->ev_list.search_finished && g_cache.seq == seq && g_cache.start == start && g_cache.end == end &&
        now - g_cache.time < 6)
        return 0;
    const bool playing = pb_client_is_playing(seq);
    // Playback is paused while its list is replaced and resumed on both the failure and the
    // success path. Any return added between here and the end has to resume it as well. If the
    // pause fails, the list has not been touched yet.
    if (playing && pause_or_restore_play_thread(seq, 1) != 0) {
        STM_WARN("[STM]Pause playback failed");
        return -1;
    }
    int r = pb_search_into_list(seq, &c->ev_list, start, end, 0);
    if (r < 0) {
        STM_WARN("[STM]search events failed.");
        if (playing)
            pause_or_restore_play_thread(seq, 0);
        return PB_EC_SEARCH;
    }
    c->ev_list.start = start;
    c->ev_list.end = end;
    c->ev_list.search_uptime = get_sys_uptime();
    g_cache.seq = seq;
    // `now` was read before the search, so the time the search itself took counts towards the age
    // of the cache entry.
    g_cache.time = now;
    g_cache.start = start;
    g_cache.end = end;
    if (playing)
        pause_or_restore_play_thread(seq, 0);
    return 0;
}

// ---- event-type helpers ----

namespace {

// With bit 51 or 52 set, the words from offset 64 are not type bits, and event_entry_high_mask
// must not read them as such.
bool two_part_word(const event_entry *e) { return (e->event_mask & ((1ull << 51) | (1ull << 52))) != 0; }

uint32_t mem_word(const event_entry *e, size_t off)
{
    // Writes the entry out in its stored byte form and reads one little-endian word from that, so
    // `off` is an offset in the image and not in the struct. It must leave four bytes before
    // STM_EVENT_ENTRY_SIZE.
    uint8_t img[STM_EVENT_ENTRY_SIZE];
    stm_event_entry_to_mem(e, img);
    return get_le32(img + off);
}

} // namespace

extern "C" uint64_t event_entry_high_mask(const event_entry *e)
{
    if (!e || two_part_word(e))
        return 0;
    // The word at 64 holds types 64 to 95 and the word at 68 holds types 96 to 127. Type 70 is
    // therefore bit 6 of the result.
    return ((uint64_t)mem_word(e, 68) << 32) | mem_word(e, 64);
}

extern "C" int event_entry_has_type(const event_entry *e, uint32_t type)
{
    // The limit of 127 also keeps the shift below within 0 to 63.
    if (!e || type > 127)
        return 0;
    if (type < 64)
        return (e->event_mask >> type) & 1 ? 1 : 0;
    return (event_entry_high_mask(e) >> (type - 64)) & 1 ? 1 : 0;
}

extern "C" int event_entry_match_mask(const event_entry *e, const uint64_t mask[2])
{
    if (!e || !mask)
        return 0;
    // An all-zero mask means no filter and matches any entry. Otherwise one shared bit is enough:
    // mask[0] covers types 0 to 63 and mask[1] types 64 to 127.
    if (!mask[0] && !mask[1])
        return 1;
    if (e->event_mask & mask[0])
        return 1;
    return (event_entry_high_mask(e) & mask[1]) != 0;
}

extern "C" int event_entry_assign_type(event_entry *e, uint32_t type)
{
    if (!e || type > 127) {
        STM_WARN("[STM]event type %d exceed max value", (int)type);
        return -1;
    }
    if (type >= 64)
        return -1;   // the current layout keeps other data in the high words
    // Adds the type and keeps those already set: assigning type 3 to mask 2 gives 10, and
    // pb_event_type_number then reports 3. Types 64 to 127 can be queried through
    // event_entry_has_type but are refused above, leaving the entry unchanged.
    e->event_mask |= 1ull << type;
    return 0;
}

extern "C" uint32_t event_entry_second_part(const event_entry *e)
{
    // Only bit 51 marks a second part; bit 52 alone gives 0. The word read is the one that
    // event_entry_high_mask declines to treat as types for such an entry. A result of 0 can mean
    // either no second part or a stored value of 0.
    if (!e || !((e->event_mask >> 51) & 1))
        return 0;
    return mem_word(e, 64);
}
