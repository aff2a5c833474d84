// Media list, media count, detection list and detection-clip actions of the
// playback side (see pb_search.h). All run on the event loop.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "core/datastore/ds.h"
#include "core/datastore/ds_request.h"
#include "platform/jso.h"
#include "storage/record/snapshot_index.h"
#include "storage/card/stg_disk.h"
#include "storage/card/stg_memidx.h"
#include "storage/card/stm_file.h"
#include "storage/card/stm_log.h"
#include "storage/playback/pb_search.h"
#include "storage/storage_api.h"
#include "storage/storage_services.h"

namespace {

// Media kinds: answer key and storage type of the older layout's search.
const char *const k_media_keys[3] = {"video_num", "msg_push_num", "picture_num"};
// Indexed by media kind in step with k_media_keys, so both tables must keep the same order: kind 1
// answers under "msg_push_num" and searches storage type 3.
const uint32_t k_media_storage[3] = {0, 3, 1};

// Search capacity of the detection list: the in-memory search of the
// current layout, the detection-snapshot index of the older one.
constexpr int64_t k_detection_cap_v2 = PB_EVENTS_MAX;
constexpr int64_t k_detection_cap_v1 = 1440;

// The parsed request shared by the count and list actions. Type t is bit t % 64 of mask[t / 64],
// so type 70 is bit 6 of mask[1], and PB_EVENT_TYPES must not exceed 128. The count uses mask and
// kinds; the list uses types, where request order matters, and last_kind, which stays -1 until a
// valid kind is met.
struct MediaQuery {
    int64_t user_id = 0;
    uint64_t mask[2] = {0, 0};
    std::vector<uint32_t> types;   // in request order
    bool kinds[3] = {false, false, false};
    int last_kind = -1;
    uint32_t start = 0, end = 0;
};

// Reads a 32-bit number sent as decimal text. A missing, empty or malformed value returns false
// and leaves *out unchanged.
bool decimal(json_object *param, const char *key, uint32_t *out)
{
    const char *t = jso_obj_get_string_origin(param, key);
    if (!t || !*t)
        return false;
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    unsigned long long v = strtoull(t, &end, 10);
    // *end rejects trailing characters, as in "12a". The minus check is needed because strtoull
    // accepts a sign and wraps: "-18446744073709551615" would come out as 1.
    if (*end || errno || v > UINT32_MAX || t[0] == '-') {
        STM_WARN("[STM]strtoul");
        return false;
    }
    *out = (uint32_t)v;
    return true;
}

// Validates in a fixed order, and the first failed check decides the error code. It writes only to
// q, so a refused request leaves the client record and a running playback untouched.
int media_checks(ds_request *req, json_object *param, MediaQuery *q)
{
    if (!req || !req->answer || !param)
        return PB_EC_PARAM;
    if (!stm_sd_is_available()) {
        STM_WARN("[STM]disk is not available.");
        return PB_EC_STORAGE;
    }
    json_object *ch = jso_get(param, "channel");
    if (!ch || !json_object_is_type(ch, json_type_array)) {
        STM_WARN("[STM]Faile to get channel");
        return PB_EC_CHANNEL;
    }
    if (jso_array_length(ch) == 0) {
        STM_WARN("[STM]There is no channel");
        return PB_EC_NO_CHANNEL;
    }
    if (jso_array_length(ch) != 1) {
        STM_WARN("[STM]Channel's count must be only one");
        return PB_EC_CHANNEL;
    }
    int64_t c;
    if (jso_get_int(jso_array_get_idx(ch, 0), &c) != 0 || c != 0) {
        STM_WARN("[STM]Channel id must be 0");
        return PB_EC_CHANNEL;
    }
    if (jso_obj_get_int(param, "user_id", &q->user_id) != 0) {
        STM_WARN("[STM]get user_id failed");
        return PB_EC_BAD_PARAM;
    }
    json_object *ev = jso_get(param, "event_type");
    if (!ev || !json_object_is_type(ev, json_type_array)) {
        STM_WARN("[STM]Faile to get event_type");
        return PB_EC_BAD_PARAM;
    }
    if (jso_array_length(ev) == 0) {
        STM_WARN("[STM]array_len of event_type is 0");
        return PB_EC_BAD_PARAM;
    }
    for (size_t i = 0; i < jso_array_length(ev); i++) {
        int64_t t;
        // Unreadable or out-of-range types are skipped rather than refused; the request fails
        // below only if none is left. The range check also keeps the mask index and shift valid.
        if (jso_get_int(jso_array_get_idx(ev, i), &t) != 0 || t < 0 || t >= PB_EVENT_TYPES)
            continue;
        q->mask[t / 64] |= 1ull << (t % 64);
        // The cap bounds the vector when a long array repeats types; the mask absorbs repeats by
        // itself.
        if (q->types.size() < PB_EVENT_TYPES)
            q->types.push_back((uint32_t)t);
    }
    if (!q->mask[0] && !q->mask[1]) {
        STM_WARN("[STM]There is no event that is wanted");
        return PB_EC_BAD_PARAM;
    }
    json_object *mt = jso_get(param, "media_type");
    if (!mt || !json_object_is_type(mt, json_type_array)) {
        STM_WARN("[STM]Faile to get media_type");
        return PB_EC_BAD_PARAM;
    }
    if (jso_array_length(mt) == 0) {
        STM_WARN("[STM]array_len of media_type is 0");
        return PB_EC_BAD_PARAM;
    }
    for (size_t i = 0; i < jso_array_length(mt); i++) {
        int64_t k;
        // The range check keeps k a valid index for kinds and the k_media tables. The last valid
        // entry wins for the list action: [0, 2] lists kind 2, while the count covers both.
        if (jso_get_int(jso_array_get_idx(mt, i), &k) == 0 && k >= 0 && k <= 2) {
            q->kinds[k] = true;
            q->last_kind = (int)k;
        }
    }
    if (q->last_kind < 0) {
        STM_WARN("[STM]There is no media that is wanted");
        return PB_EC_BAD_PARAM;
    }
    if (!decimal(param, "start_time", &q->start) || !decimal(param, "end_time", &q->end)) {
        STM_WARN("[STM]Time string format is wrong");
        return PB_EC_TIME;
    }
    // Equal times pass here, unlike in the detection list, which refuses them.
    if (q->start > q->end) {
        STM_WARN("[STM]Wrong end time");
        return PB_EC_TIME;
    }
    return 0;
}

// An event of type 51 with a non-zero second part stands for two items, in the counts as well as
// in the list.
bool two_part(const event_entry &e) { return event_entry_has_type(&e, 51) && event_entry_second_part(&e) != 0; }

} // namespace

// Counts events per requested type for each requested media kind. The user id must already hold
// the slot; unlike the list action, this one does not try to claim it. The answer is attached only
// after every search has succeeded.
extern "C" int playback_search_media_cnt(ds_request *req, json_object *param)
{
    MediaQuery q;
    if (int r = media_checks(req, param, &q))
        return r;
    STM_INFO("[STM]user_id[%d]", (int)q.user_id);
    if (q.user_id <= 0 || q.user_id > PB_CLIENT_ID_MAX || client_id_to_seq((uint32_t)q.user_id) != 1) {
        STM_WARN("[STM]Client id is invalid");
        return PB_EC_ID_INVALID;
    }
    client_info *c = get_client_by_id(1);
    pb_client_set_task(1, 2);
    std::vector<uint32_t> wanted;
    // Walking the mask gives distinct types in ascending order, and the counts follow that order:
    // a request of [7, 2, 7] yields the count for 2, then the one for 7.
    for (uint32_t t = 0; t < PB_EVENT_TYPES; t++)
        if (q.mask[t / 64] & (1ull << (t % 64)))
            wanted.push_back(t);
    json_object *media = jso_new_obj();
    // Held across all the searches and counting loops, since each pass replaces the entries that
    // the loops read.
    pb_list_lock(1);
    for (int k = 0; k < 3; k++) {
        if (!q.kinds[k])
            continue;
        // Each kind overwrites the same ev_list, so its counts must be taken before the next pass.
        if (pb_search_into_list(1, &c->ev_list, q.start, q.end, k_media_storage[k]) < 0) {
            pb_list_unlock(1);
            // The object is not part of the answer yet, so it has to be freed here.
            jso_free_obj(media);
            STM_WARN("[STM]Search event count failed");
            return PB_EC_SEARCH;
        }
        c->ev_list.start = q.start;
        c->ev_list.end = q.end;
        json_object *counts = jso_new_array();
        for (uint32_t t : wanted) {
            int64_t n = 0;
            for (uint32_t i = 0; i < c->ev_list.count; i++) {
                const event_entry &e = c->ev_list.entries[i];
                // An event carrying several requested types is counted under each of them.
                if (!event_entry_has_type(&e, t))
                    continue;
                // Three events of type 51, one of them in two parts, give 1 + 1 + 2 = 4.
                n += t == 51 && two_part(e) ? 2 : 1;
            }
            jso_array_add(counts, json_object_new_int64(n));
        }
        json_object *o = jso_new_obj();
        jso_add_obj(o, "channel_0", counts);
        jso_add_obj(media, k_media_keys[k], o);
    }
    pb_list_unlock(1);
    jso_add_obj(req->answer, "media", media);
    STM_INFO("[STM]get media_cnt done");
    return 0;
}

// Returns one page of events of one media kind. It claims the slot if the user id does not hold
// it, stops a running playback, then searches or reuses the stored list and cuts the page out of
// it under the list lock.
extern "C" int playback_search_media_list(ds_request *req, json_object *param)
{
    MediaQuery q;
    if (int r = media_checks(req, param, &q))
        return r;
    int64_t si = 0, mx = 0;
    const bool hs = jso_obj_get_int(param, "start_index", &si) == 0;
    const bool hm = jso_obj_get_int(param, "max_num", &mx) == 0;
    // The two paging fields must come together or not at all. Without them both stay 0, and a
    // max_num of 0 means no limit.
    if (hs != hm || si < 0 || mx < 0) {
        STM_WARN("[STM]Wrong start index or max count");
        return PB_EC_BAD_PARAM;
    }
    const int kind = q.last_kind;
    const int64_t uid = q.user_id;
    if (uid <= 0 || uid > PB_CLIENT_ID_MAX || client_id_to_seq((uint32_t)uid) != 1) {
        STM_WARN("[STM]Client id %d is invalid, try force use it", (int)uid);
        // The range is tested before the call because gen_client_id treats 0 as a request for a
        // new id, and a negative value would change in the cast.
        if (uid <= 0 || uid > PB_CLIENT_ID_MAX || gen_client_id((uint32_t)uid) == 0) {
            STM_WARN("[STM]Force use client_id(%d) failed", (int)uid);
            return PB_EC_NO_ID;
        }
        // gen_client_id has released the registry lock by now, so another caller could have taken
        // the slot in between.
        if (client_id_to_seq((uint32_t)uid) != 1) {
            STM_WARN("[STM]Force use client_id(%d) but get client seq failed", (int)uid);
            return PB_EC_ID_INVALID;
        }
        STM_INFO("[STM]Force use client_id(%d) OK", (int)uid);
    }
    // Playback is stopped before the list lock is taken and the list replaced; a running download
    // is not stopped here.
    if (pb_client_is_playing(1) && cancel_play_thread(1) != 0) {
        STM_WARN("[STM]Stop playback or download failed");
        return PB_EC_STOP;
    }
    client_info *c = get_client_by_id(1);
    pb_list_lock(1);
    c->task = 2;
    // A request with start_index 0 searches afresh. Later pages read the stored finished list, so
    // item numbers stay the same from page to page.
    if (!c->ev_list.search_finished || si == 0) {
        if (pb_search_into_list(1, &c->ev_list, q.start, q.end, k_media_storage[kind]) < 0) {
            pb_list_unlock(1);
            STM_WARN("[STM]Search events failed");
            return PB_EC_SEARCH;
        }
        c->ev_list.start = q.start;
        c->ev_list.end = q.end;
    }
    // Parallel arrays: position i in all seven describes the same item, so every item kept must
    // append to each of them.
    json_object *st = jso_new_array(), *et = jso_new_array(), *sz = jso_new_array(), *fid = jso_new_array(),
                *ty = jso_new_array(), *mt = jso_new_array(), *ch = jso_new_array();
    // Numbers items, not events: a two-part event takes two numbers, and a page border may fall
    // between its parts.
    int64_t item = 0;
    bool done = false;
    for (uint32_t i = 0; i < c->ev_list.count && !done; i++) {
        const event_entry &e = c->ev_list.entries[i];
        int type = -1;
        // Types are tried in request order, so an event with types 2 and 51 is reported as 51 for
        // a request of [51, 2].
        for (uint32_t t : q.types) {
            if (t == 0)
                break;
            if (event_entry_has_type(&e, t)) {
                type = (int)t;
                break;
            }
        }
        if (type < 0) {
            STM_WARN("[STM]event type 0x%llx not found.", (unsigned long long)e.event_mask);
            // A skipped event uses up no item number, so paging counts just the events that match.
            continue;
        }
        const bool parts = type == 51 && two_part(e);
        const uint32_t second = parts ? event_entry_second_part(&e) : 0;
        for (int p = 0; p < (parts ? 2 : 1); p++, item++) {
            // With start_index 10 and max_num 5, items 10 to 14 are kept and item 15 sets done,
            // which ends the outer loop as well.
            if (mx != 0 && item >= si + mx) {
                done = true;
                break;
            }
            // The continue still runs item++ in the loop header, so items before the page are
            // counted.
            if (mx != 0 && item < si)
                continue;
            char b[40];
            snprintf(b, sizeof b, "%u", e.start_time);
            jso_array_add(st, json_object_new_string(b));
            snprintf(b, sizeof b, "%u", e.end_time);
            jso_array_add(et, json_object_new_string(b));
            // The first part is what remains after the second: 1000 bytes with a second part of
            // 300 gives 700 and 300. If the second part is not smaller than the total, the first
            // becomes 0 instead of wrapping.
            uint32_t size = parts ? (p == 0 ? (e.data_size > second ? e.data_size - second : 0) : second) : e.data_size;
            jso_array_add(sz, json_object_new_int64(size));
            char idt[32];
            // On failure an empty id is still appended, which keeps the arrays aligned.
            if (stm_get_id_str_from_event(1, e.file_id, e.entry_id, idt, sizeof idt) != 0)
                idt[0] = 0;
            // Both parts share the event's id and times; the suffix 00 or 01 tells them apart. At
            // most 31 characters plus the two digits fit in b.
            if (parts)
                snprintf(b, sizeof b, "%s%02d", idt, p);
            else
                snprintf(b, sizeof b, "%s", idt);
            jso_array_add(fid, json_object_new_string(b));
            jso_array_add(ty, json_object_new_int(type));
            jso_array_add(mt, json_object_new_int(kind));
            jso_array_add(ch, json_object_new_int(0));
        }
    }
    // Copied while the lock is held. It is the number of events in the stored list, before type
    // matching and paging, with a two-part event counted once.
    const uint32_t total = c->ev_list.count;
    pb_list_unlock(1);
    json_object *media = jso_new_obj();
    jso_add_int(media, "total_num", total);
    jso_add_obj(media, "start_time", st);
    jso_add_obj(media, "end_time", et);
    jso_add_obj(media, "size", sz);
    jso_add_obj(media, "file_id", fid);
    jso_add_obj(media, "event_type", ty);
    jso_add_obj(media, "media_type", mt);
    jso_add_obj(media, "channel", ch);
    jso_add_obj(req->answer, "media", media);
    STM_INFO("[STM]get media_list done");
    return 0;
}

// The older layout's detection list: the detection-snapshot index's clips
// of [st, et), records si .. ei (newest first with `order`), appended to arr.
extern "C" int playback_search_detection_list_v1(uint32_t st, uint32_t et, uint32_t si, uint32_t ei, uint32_t order,
                                                 json_object *arr, int *n)
{
    // The caller must have checked si <= ei and the width, as the unsigned difference would wrap
    // otherwise. Records 20 to 39 need 20 entries.
    SnapSearchEntry *buf = static_cast<SnapSearchEntry *>(calloc((size_t)(ei - si + 1), sizeof(SnapSearchEntry)));
    if (!buf) {
        STM_ERR("[STM]malloc fail.");
        return -1;
    }
    SnapSearchQuery q = {si, ei, order, st, et};
    // The capacity passed on must equal the allocated count, since it tells the search how much
    // room buf has.
    SnapSearchResult r = {0, 0, ei - si + 1, buf};
    if (SnapshotIndexMod_Search(&q, &r) != 0) {
        STM_ERR("[STM]search fail.");
        free(buf);
        return -1;
    }
    for (uint32_t i = 0; i < r.copied; i++) {
        json_object *o = jso_new_obj();
        jso_add_int(o, "start_time", buf[i].start);
        jso_add_int(o, "end_time", buf[i].end);
        jso_add_int(o, "alarm_type", buf[i].type);
        jso_array_add(arr, o);
        ++*n;
    }
    free(buf);
    return 0;
}

// Lists detection clips without needing a client id. The record range comes from total_num or from
// start_index and end_index, and the storage layout decides which search runs; both fill the same
// array of start, end and alarm type.
extern "C" int playback_search_detection_list(ds_request *req, json_object *param)
{
    if (!req || !req->answer || !param)
        return PB_EC_PARAM;
    if (!stm_sd_is_available()) {
        STM_WARN("[STM]disk is not available.");
        return PB_EC_STORAGE;
    }
    int64_t channel, st, et, si = 0, ei = 0, total = 0, order = 0;
    if (jso_obj_get_int(param, "channel", &channel) != 0 || jso_obj_get_int(param, "start_time", &st) != 0 ||
        jso_obj_get_int(param, "end_time", &et) != 0)
        return PB_EC_BAD_PARAM;
    const bool with_total = jso_obj_get_int(param, "total_num", &total) == 0;
    if (with_total) {
        si = 0;
        // A total_num of 20 asks for records 0 to 19; a total_num of 0 gives -1 here and is
        // refused by the range check below.
        ei = total - 1;
    } else if (jso_obj_get_int(param, "start_index", &si) != 0 || jso_obj_get_int(param, "end_index", &ei) != 0) {
        return PB_EC_BAD_PARAM;
    }
    // index_order may be absent and then means 0, but if present it must be 0 or 1.
    if (jso_get(param, "index_order") && (jso_obj_get_int(param, "index_order", &order) != 0 || order < 0 || order > 1))
        return PB_EC_BAD_PARAM;
    const bool v1 = StgDisk_IsV1Layout() != 0;
    const int64_t cap = v1 ? k_detection_cap_v1 : k_detection_cap_v2;
    // Bounds from the request are checked before anything is sized from
    // them: negative, reversed or wider than the search can hold.
    if (si < 0 || ei < 0 || si > ei || ei - si + 1 > cap || ei > UINT32_MAX)
        return PB_EC_BAD_PARAM;
    // The times are cast to 32 bits below, where a larger value would silently become another
    // time.
    if (st < 0 || et < 0 || st > UINT32_MAX || et > UINT32_MAX)
        return PB_EC_BAD_PARAM;
    if (st >= et) {
        STM_WARN("[STM]given time is invalid.");
        return PB_EC_TIME;
    }
    json_object *arr = jso_new_array();
    int n = 0;
    if (v1) {
        if (playback_search_detection_list_v1((uint32_t)st, (uint32_t)et, (uint32_t)si, (uint32_t)ei,
                                              (uint32_t)order, arr, &n) != 0) {
            // The array joins the answer only at the end, so both failure paths free it
            // themselves.
            jso_free_obj(arr);
            return PB_EC_SEARCH;
        }
    } else {
        StgSearchReq sr;
        memset(&sr, 0, sizeof sr);
        sr.type = STM_SEARCH_DETECTION;
        sr.start = (uint32_t)st;
        sr.end = (uint32_t)et;
        sr.descending = (uint32_t)order;
        sr.first = (uint32_t)si;
        sr.last = (uint32_t)ei;
        StgSearchResult res;
        if (StgMod_Search(&sr, &res) != 0) {
            jso_free_obj(arr);
            STM_WARN("[STM]search fail!");
            return PB_EC_SEARCH;
        }
        for (uint32_t i = 0; i < res.count; i++) {
            const event_entry &e = res.events[i];
            json_object *o = jso_new_obj();
            jso_add_int(o, "start_time", e.start_time);
            jso_add_int(o, "end_time", e.end_time);
            jso_add_int(o, "alarm_type", stm_event_type_of_mask(e.event_mask));
            jso_array_add(arr, o);
            n++;
        }
        // The successful search leaves its event array to this function; e refers into it, so it
        // is freed after the loop.
        free(res.events);
    }
    // An existing "playback" object is extended rather than replaced, so fields already in the
    // answer stay.
    json_object *pb = jso_get(req->answer, "playback");
    if (!pb) {
        pb = jso_new_obj();
        jso_add_obj(req->answer, "playback", pb);
    }
    jso_add_bool(pb, "snapshot_enable", 1);
    jso_add_obj(pb, "search_detection_list", arr);
    if (with_total)
        jso_add_int(pb, "index_order", order);
    // The number of records actually returned, which can be lower than the number asked for.
    jso_add_int(pb, "total_num", n);
    if (v1)
        STM_INFO("[STM]search events done. time(%d-%d) index(%d->%d) total=%d", (int)st, (int)et, (int)si, (int)ei, n);
    else
        STM_INFO("[STM]v2 search events done. time(%d-%d) index(%d->%d) total=%d", (int)st, (int)et, (int)si,
                 (int)ei, n);
    return 0;
}

// Reports whether a clip exists for a timestamp. The request is refused while playback is running,
// and the index is asked only after that check.
extern "C" int playback_check_detect_event_state(ds_request *req, json_object *param)
{
    if (!req || !req->answer || !param)
        return PB_EC_PARAM;
    int64_t ts;
    if (jso_obj_get_int(param, "timestamp", &ts) != 0)
        return PB_EC_BAD_PARAM;
    if (ts == 0) {
        STM_WARN("[STM]given time is invalid.");
        return PB_EC_TIME;
    }
    if (!stm_sd_is_available())
        return PB_EC_STORAGE;
    if (pb_client_is_playing(1)) {
        STM_WARN("[STM]playback client reach limitation!");
        return PB_EC_NO_ID;
    }
    // The range tests come first, so the cast cannot turn a negative or oversized timestamp into a
    // different valid one; such values answer "not ready" instead of an error.
    const int ready = ts > 0 && ts <= UINT32_MAX && SnapshotIndexMod_ClipIsExist((uint32_t)ts) ? 1 : 0;
    json_object *o = jso_new_obj();
    jso_add_bool(o, "is_video_ready", ready);
    // Both flags carry the same result, so they cannot differ in the answer.
    jso_add_bool(o, "is_event_finish", ready);
    json_object *pb = jso_get(req->answer, "playback");
    if (!pb) {
        pb = jso_new_obj();
        jso_add_obj(req->answer, "playback", pb);
    }
    jso_add_obj(pb, "check_detect_event_state", o);
    STM_INFO("[STM]timestamp:%ld, is_video_ready:%d, is_event_finish:%d", (long)ts, ready, ready);
    return 0;
}
