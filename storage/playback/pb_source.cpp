// Playback and download source operations of the transmit layer
// (storage/stg_play.h), the start helpers that hand requests to the play
// lanes, and the life cycle of the playback layer.
//
// Attach, dettach, start and pause run on the streaming servers' threads
// and the transmit thread; get-next-unit runs on the transmit thread.
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "platform/orva_time.h"
#include "storage/card/stm_file.h"
#include "storage/card/stm_log.h"
#include "storage/playback/pb_search.h"
#include "storage/playback/playback.h"
#include "storage/storage_services.h"

namespace {

// One supported speed: a fraction num/den and the code the play lane uses for it.
struct ScaleRow {
    uint32_t num, den, code;
};
// Codes 1 to 9 double the speed at each step, with 5 as normal speed. The play thread computes
// with the code itself, shifting time steps right by code minus 5, so 4/1 (code 7) shifts by 2 and
// divides by 4. A new row must keep that relation and stay inside the 1 to 9 that
// pb_lane_set_speed accepts.
const ScaleRow k_scales[] = {{1, 16, 1}, {1, 8, 2}, {1, 4, 3}, {1, 2, 4}, {1, 1, 5},
                             {2, 1, 6},  {4, 1, 7}, {8, 1, 8}, {16, 1, 9}};

void sleep_ms(int ms) { usleep((useconds_t)ms * 1000); }

// Spreads the low 64 bits of an event mask into one byte per type, the form a lane keeps. Mask 0x5
// sets flags 0 and 2. Types from 64 up stay 0, and an empty mask clears every flag.
void fill_type_flags(uint64_t mask, uint8_t flags[PB_EVENT_TYPES])
{
    memset(flags, 0, PB_EVENT_TYPES);
    for (int t = 0; t < 64 && t < PB_EVENT_TYPES; t++)
        if (mask & (1ull << t))
            flags[t] = 1;
}

// A text id longer than 64 characters is refused.
bool id_text_ok(const char *t)
{
    // The terminator must lie within the first PB_ID_TEXT_MAX + 1 bytes, so the scan stops there
    // even when the text has no end.
    return t && memchr(t, 0, PB_ID_TEXT_MAX + 1) != nullptr;
}

// Binds a caller to client sequence 1 and registers its wake callback on the lane. The client is
// found by text id (kind 2), by number on the play lane, or by an already known number on the
// download lane. Returns the client id, or a negative code. `priv` is read here as the attach
// argument and is also stored as the callback's argument, so it must stay valid until the lane is
// detached.
int attach_common(int lane, AvdmWakeCallback cb, void *priv)
{
    if (!cb || !priv) {
        STM_WARN("[STM]cb(%p) priv(%p)", (void *)cb, priv);
        return -1;
    }
    if (!pb_is_enabled())
        return -1;
    const StgAttachArg *arg = static_cast<const StgAttachArg *>(priv);
    int id;
    if (arg->kind == 2) {
        const char *uid = static_cast<const char *>(arg->ptr);
        if (!uid) {
            STM_WARN("[STM]playback v2 priv->data is null");
            return -1;
        }
        if (!id_text_ok(uid)) {
            STM_WARN("[STM]client_id(%.64s...) is longer than 64", uid);
            return -1;
        }
        STM_INFO("[STM]priv->uid:%s", uid);
        // A text id that does not yet map to sequence 1 gets a freshly generated number, and the
        // text is bound to it. Any sequence other than 1 is refused, because the lanes serve only
        // that one.
        if (client_id_str_to_seq(uid) != 1) {
            STM_INFO("[STM]alloc seq for %s", uid);
            uint32_t nid = gen_client_id(0);
            int seq = nid ? client_id_to_seq(nid) : 0;
            if (seq != 1) {
                STM_WARN("[STM]invalid id[%d] or seq[%d]", (int)nid, seq);
                return PB_EC_NO_CLIENT;
            }
            set_client_id_str(nid, uid);
        }
        if (!get_client_by_id(1)) {
            STM_WARN("[STM]invalid client info");
            return PB_EC_NO_CLIENT;
        }
        // Clients with a text id are marked version 2, numeric ones version 1. The start operation
        // reads this back and refuses a client whose version is -1.
        set_playback_version(1, 2);
        pb_client_set_timestamp(1, 0);
        id = (int)seq_to_client_id(1);
        if (id == 0)
            return -1;
    } else if (lane == PB_LANE_PLAY) {
        const int32_t *pid = static_cast<const int32_t *>(arg->ptr);
        // A null pointer or the value 0 both leave cid at 0, which selects the DULO id below.
        uint32_t cid = pid && *pid > 0 ? (uint32_t)*pid : 0;
        if (pid && *pid < 0)
            cid = (uint32_t)PB_CLIENT_ID_MAX + 1;   // refused by the forcing below
        if (cid == 0) {
            cid = pb_get_dulo_id();
            if (cid == 0) {
                STM_WARN("[STM]client id is 0 but DULO id not generated yet");
                return -1;
            }
        }
        // On the play lane an unknown number is taken over by generating a client with exactly
        // that id. The sequence is looked up again afterwards, since the id is usable only if it
        // landed on sequence 1.
        if (client_id_to_seq(cid) != 1) {
            if (gen_client_id(cid) == 0) {
                STM_WARN("[STM]Force use client_id(%d) failed", (int)cid);
                return -1;
            }
            if (client_id_to_seq(cid) != 1) {
                STM_WARN("[STM]Force use client_id(%d) but get client seq failed", (int)cid);
                return -1;
            }
            STM_INFO("[STM]Force use client_id(%d) OK", (int)cid);
        }
        if (!get_client_by_id(1)) {
            STM_WARN("[STM]invalid client info");
            return -1;
        }
        set_playback_version(1, 1);
        pb_client_set_timestamp(1, 0);
        id = (int)cid;
    } else {
        const int32_t *pid = static_cast<const int32_t *>(arg->ptr);
        if (!pid)
            return -1;
        // The download lane does not create clients: the number must already belong to sequence 1,
        // for example from an earlier playback attach.
        if (*pid <= 0 || client_id_to_seq((uint32_t)*pid) != 1) {
            STM_WARN("[STM]invalid client info");
            return -1;
        }
        set_playback_version(1, 1);
        pb_client_set_timestamp(1, 0);
        id = *pid;
    }
    // Registered last, so a refused attach leaves the lane's previous callback in place. This also
    // fails while the lanes are not initialised.
    if (pb_lane_set_callback(1, lane, cb, priv) != 0)
        return -1;
    if (lane == PB_LANE_PLAY)
        STM_INFO("[STM]client id(%d) attached over", id);
    else
        STM_INFO("[STM]client id(%d) download attached over", id);
    return id;
}

// Only the id that currently maps to sequence 1 may detach. The lane is then stopped and its
// callback cleared by pb_lane_detach, which reports no result, so a known client gets 0.
int dettach_common(int lane, int client_id)
{
    if (client_id <= 0 || client_id_to_seq((uint32_t)client_id) != 1)
        return -1;
    pb_lane_detach(lane);
    if (lane == PB_LANE_PLAY)
        STM_INFO("[STM]client id(%d) dettached over", client_id);
    else
        STM_INFO("[STM]download: client id(%d) dettached over", client_id);
    return 0;
}

// Checks the request before asking the lane for a frame: -1 for missing pointers, -2 without a
// card, -5 for an unknown client. The card is tested before the client, so a removed card gives -2
// even for a stale id. Other results come from pb_lane_take, where -3 means nothing new yet.
int get_next_common(int lane, int client_id, AvdmUnitCursor *cursor, AvdmUnitDesc *unit)
{
    if (!cursor || !unit)
        return -1;
    if (!stm_sd_is_available())
        return -2;
    if (client_id <= 0 || client_id_to_seq((uint32_t)client_id) != 1) {
        STM_LOG(LOG_LEVEL_BASE, "[STM]client_id:%d not found", client_id);
        return -5;
    }
    return pb_lane_take(lane, cursor, unit);
}

// Gives the play lane its request and a copy of the client's event list, then starts it. The lane
// must be idle on entry, because the play thread reads the request without a lock;
// playback_restart cancels it first.
int playback_start(uint32_t seq, const PlaybackRequest *req)
{
    if (!pb_is_enabled() || !play_thread_running())
        return -1;
    client_info *c = get_client_by_id(seq);
    pb_list_lock(seq);
    // The request goes in before start_play raises the start flag, so the thread cannot begin with
    // the old one. Without a client record the list is null and the lane gets an empty copy.
    pb_lane_set_request(PB_LANE_PLAY, seq, req, c ? &c->ev_list : nullptr);
    pb_list_unlock(seq);
    if (start_play(seq) != 0)
        return -1;
    STM_INFO("[STM]playback started.");
    return 0;
}

// Same order as playback_start, but on the download lane and with the client's separate download
// list.
int download_start(uint32_t seq, const PlaybackRequest *req)
{
    if (!pb_is_enabled() || !play_thread_running())
        return -1;
    client_info *c = get_client_by_id(seq);
    pb_list_lock(seq);
    pb_lane_set_request(PB_LANE_DOWNLOAD, seq, req, c ? &c->dl_list : nullptr);
    pb_list_unlock(seq);
    if (start_download(seq) != 0)
        return -1;
    STM_INFO("[STM]download started.");
    return 0;
}

// Applies a speed and a new start time, each optional. A scale of 0 keeps the speed. A start time
// of 0 stops after the speed change, so a running playback goes on from where it is. Otherwise the
// lane is cancelled and started again with the new request.
int playback_restart(uint32_t seq, const PlaybackRequest *req)
{
    if (!req)
        return 0;
    if (req->scale) {
        // The thread is held in its paused state while the speed changes, so a frame is not timed
        // partly by the old code and partly by the new. On an idle lane both calls return at once.
        pause_or_restore_play_thread(seq, 1);
        pb_lane_set_speed(seq, PB_LANE_PLAY, (uint32_t)req->scale);
        pause_or_restore_play_thread(seq, 0);
    }
    if (req->start_time == 0)
        return 0;
    pb_lane_set_type_flags(seq, PB_LANE_PLAY, req->type_flags);
    if (cancel_play_thread(seq) != 0) {
        STM_ERR("[STM]Stop playback or download failed");
        return -1;
    }
    sleep_ms(40);
    if (playback_start(seq, req) != 0) {
        STM_ERR("[STM]Start playback or download failed");
        return -1;
    }
    return 0;
}

// The download counterpart has no speed step, so a start time of 0 does nothing and returns
// success.
int download_restart(uint32_t seq, const PlaybackRequest *req)
{
    if (!req || req->start_time == 0)
        return 0;
    pb_lane_set_type_flags(seq, PB_LANE_DOWNLOAD, req->type_flags);
    if (cancel_download(seq) != 0) {
        STM_ERR("[STM]Stop download failed");
        return -1;
    }
    sleep_ms(40);
    if (download_start(seq, req) != 0) {
        STM_ERR("[STM]Start download failed");
        return -1;
    }
    return 0;
}

// Start-time adjustment of a play request with vod_type / auto_seek.
void prepare_playlist(uint32_t seq, int32_t *start, int32_t vod_type, int32_t auto_seek)
{
    client_info *c = get_client_by_id(seq);
    if (!c) {
        STM_WARN("[STM]param error!");
        return;
    }
    const uint32_t t = (uint32_t)*start;
    // The start operation already holds this lock when it calls here, so the list lock has to be
    // one that its owner can take again.
    pb_list_lock(seq);
    int found = 0;
    const event_entry *before = nullptr, *after = nullptr;
    uint32_t dbefore = 0, dafter = 0;
    // Stays at the requested time unless a rule below changes it, so an empty list leaves the
    // start as it was.
    int32_t next = *start;
    // An event that covers the time ends the search. Until then the loop remembers the event that
    // ended closest before the time and the one that starts closest after it, so the list order
    // does not matter for those two.
    for (uint32_t i = 0; i < c->ev_list.count && c->ev_list.entries; i++) {
        const event_entry &e = c->ev_list.entries[i];
        if (e.start_time <= t && t <= e.end_time) {
            found = 1;
            // Starts 4 s early but not before the event. With an event from 100 to 200, a request
            // for 150 starts at 146 and a request for 103 starts at 100.
            if (vod_type == 1)
                next = e.start_time + 4 < t ? (int32_t)(t - 4) : (int32_t)e.start_time;
            break;
        }
        if (e.end_time < t && (!before || t - e.end_time < dbefore)) {
            before = &e;
            dbefore = t - e.end_time;
        }
        if (e.start_time > t && (!after || e.start_time - t < dafter)) {
            after = &e;
            dafter = e.start_time - t;
        }
    }
    // The time falls in a gap. With vod_type 1 the last 15 s of the previous event are played: 100
    // to 200 gives 185, while the short 100 to 110 gives its start, 100. Otherwise auto_seek 1
    // goes to the start of the previous event and auto_seek 2 to the start of the next. If the
    // wanted neighbour does not exist, the time stays unchanged.
    if (!found) {
        if (vod_type == 1 && before)
            next = before->end_time - before->start_time > 15 ? (int32_t)(before->end_time - 15)
                                                              : (int32_t)before->start_time;
        else if (auto_seek == 1 && before)
            next = (int32_t)before->start_time;
        else if (auto_seek == 2 && after)
            next = (int32_t)after->start_time;
    }
    pb_list_unlock(seq);
    STM_INFO("[STM]vod_type(%d) auto_seek(%d) found(%d) start_time: %ld -> %ld", vod_type, auto_seek, found,
             (long)*start, (long)next);
    *start = next;
}

} // namespace

extern "C" int stg_playback_attach(int, AvdmWakeCallback cb, void *priv)
{
    return attach_common(PB_LANE_PLAY, cb, priv);
}

extern "C" int stg_download_attach(int, AvdmWakeCallback cb, void *priv)
{
    return attach_common(PB_LANE_DOWNLOAD, cb, priv);
}

extern "C" int stg_playback_dettach(int client_id) { return dettach_common(PB_LANE_PLAY, client_id); }
extern "C" int stg_download_dettach(int client_id) { return dettach_common(PB_LANE_DOWNLOAD, client_id); }

// The fraction must match a row exactly: 2/1 gives 6, but 2/2 is not reduced to 1/1 and gives 0.
// playback_restart takes 0 as no change of speed.
extern "C" uint32_t stg_playback_scale_code(uint32_t num, uint32_t den)
{
    for (const ScaleRow &r : k_scales)
        if (r.num == num && r.den == den)
            return r.code;
    return 0;
}

// Starts or resumes work on the play lane. Task 1 plays from a time; task 2 sends a time range, or
// a single event when an event id is given. Both go through playback_restart and use the client's
// playback list, unlike stg_download_startdownload with its own lane and list.
extern "C" int stg_playback_startplay(StgPlayRequest *param)
{
    if (!param) {
        STM_WARN("[STM]param is NULL!");
        return -1;
    }
    if (param->task != 1 && param->task != 2) {
        STM_WARN("[STM]wrong param task type: %d", param->task);
        return -1;
    }
    if (param->task == 2 && param->end_time == 0) {
        STM_WARN("[STM]Download end time is NULL");
        return -1;
    }
    const uint32_t cid = param->stream_handle;
    if (!cid || client_id_to_seq(cid) != 1) {
        STM_WARN("[STM]faile get seq for client_id[%d]", (int)cid);
        return -1;
    }
    const uint32_t seq = 1;
    if (param->event_mask == 0)
        STM_WARN("[STM]Event type is empty");
    // Clearing the lowest set bit leaves something only when several bits are set: 0x6 & 0x5 is
    // 0x4 and is refused, 0x4 & 0x3 is 0 and passes. A single event is looked up by one type, so
    // more than one makes no sense here.
    if (param->task == 2 && param->event_id && (param->event_mask & (param->event_mask - 1))) {
        STM_WARN("[STM]Download specified media, but event type is wrong");
        return -1;
    }
    int32_t start = (int32_t)param->start_time;
    {
        time_t tt = start;
        struct tm tm;
        orva_localtime_r(&tt, &tm);
        if (param->task == 1)
            STM_INFO("[STM]client seq/id(%d/%d), scale(%d/%d), start time(%ld[%04d-%02d-%02d %02d:%02d:%02d]), "
                     "event type(%llx) timestamp:(%llu)",
                     (int)seq, (int)cid, (int)param->scale_num, (int)param->scale_den, (long)start,
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     (unsigned long long)param->event_mask, (unsigned long long)param->time);
        else
            STM_INFO("[STM]client seq/id(%d/%d), start-end(%ld-%ld), event type(%llx), file id(%s)", (int)seq,
                     (int)cid, (long)start, (long)param->end_time, (unsigned long long)param->event_mask,
                     param->event_id ? param->event_id : "");
    }
    if (!stm_sd_is_available()) {
        STM_WARN("[STM]Storage is not available.");
        return -1;
    }
    pb_client_set_task(seq, param->task);
    // A start time of -1 means resume. It needs a lane that is still active, and it only lifts the
    // pause: no list is loaded and the position is kept.
    if (param->task == 1 && start == -1) {
        if (!pb_client_is_playing(seq)) {
            STM_WARN("[STM]First time to play should specify start time");
            return -1;
        }
        if (pause_or_restore_play_thread(seq, 0) == 0) {
            STM_INFO("[STM]Client Id %d continue to play", (int)cid);
            return 0;
        }
        STM_WARN("[STM]Client Id %d continue to play failed", (int)cid);
        return -1;
    }
    int32_t event_index = -1;
    client_info *c = get_client_by_id(seq);
    // Finds the wanted event in the list left by an earlier search; nothing is searched here. The
    // id, both times and the type must all agree. The lookup runs before playback is cancelled, so
    // an unknown event leaves the current playback running.
    if (param->task == 2 && param->event_id) {
        uint32_t type = 1;
        // Takes the lowest set bit as the type, so mask 0x8 gives 3. With an empty mask the type
        // stays 1.
        for (uint32_t b = 0; b < 64; b++)
            if (param->event_mask & (1ull << b)) {
                type = b;
                break;
            }
        pb_list_lock(seq);
        for (uint32_t i = 0; c && c->ev_list.entries && i < c->ev_list.count; i++) {
            const event_entry &e = c->ev_list.entries[i];
            char id[32];
            if (stm_get_id_str_from_event(1, e.file_id, e.entry_id, id, sizeof id) != 0)
                continue;
            // Only as many characters as the rebuilt id has are compared, so the caller's id may
            // carry further text behind it.
            if (strncmp(param->event_id, id, strlen(id)) == 0 && e.start_time == (uint32_t)start &&
                e.end_time == param->end_time && event_entry_has_type(&e, type)) {
                event_index = (int32_t)i;
                break;
            }
        }
        pb_list_unlock(seq);
        if (event_index < 0) {
            STM_WARN("[STM]Download check content failed");
            return -1;
        }
    }
    if (param->task == 2 && pb_client_is_playing(seq) && cancel_play_thread(seq) != 0) {
        STM_WARN("[STM]Stop playback failed");
        return -1;
    }
    const int version = get_playback_version(seq);
    if (version == -1) {
        STM_WARN("[STM]get version for client_seq[%d] invalid", (int)seq);
        return -1;
    }
    STM_LOG(LOG_LEVEL_BASE, "[STM]version:%d param->change_day:%d", version, 0);
    // From the list load to the lane's copy of it the list lock is held, so
    // a search in between cannot swap the list under the request.
    pb_list_lock(seq);
    if (param->task == 1) {
        // Play works on the whole local day of the start time, up to its last second (midnight
        // plus 86399). Plain play accepts the list already loaded for that day. Adjusting the
        // start needs a fresh list, and is skipped if loading fails.
        const uint32_t day = pb_local_midnight((uint32_t)start);
        if (param->vod_type == 0 && param->auto_seek == 0) {
            stg_playback_load_playlist(seq, day, day + 86399, 0);
        } else if (stg_playback_load_playlist(seq, day, day + 86399, 1) == 0) {
            prepare_playlist(seq, &start, (int32_t)param->vod_type, (int32_t)param->auto_seek);
        }
    }
    // This one test covers both tasks: a failed load for play, and a download request with no
    // finished search before it.
    const bool loaded = c && c->ev_list.search_finished;
    if (!loaded) {
        pb_list_unlock(seq);
        STM_WARN("[STM]there's no event in this client");
        return -1;
    }
    PlaybackRequest req;
    memset(&req, 0, sizeof req);
    req.start_time = start;
    // An index of -1 makes the lane walk the list; 0 or more selects that single entry. The scale
    // stays 0 for task 2, which leaves the speed alone.
    req.event_index = -1;
    if (param->task == 1) {
        req.scale = (int32_t)stg_playback_scale_code(param->scale_num, param->scale_den);
    } else {
        req.end_time = (int32_t)param->end_time;
        req.event_index = event_index;
    }
    fill_type_flags(param->event_mask, req.type_flags);
    if (param->task == 1)
        STM_INFO("[STM]client id(%d) start play, start time is %ld, scale enum is %d", (int)cid, (long)start,
                 req.scale);
    else
        STM_INFO("[STM]client id(%d) start download, start time is %ld, end time is %d, event index is %d",
                 (int)cid, (long)start, (int)req.end_time, (int)req.event_index);
    int r = playback_restart(seq, &req);
    pb_list_unlock(seq);
    return r;
}

// Downloads a time range on the download lane, from the client's own download list. Playback on
// the other lane is not stopped. No single event can be chosen here, so the request's index is
// always -1.
extern "C" int stg_download_startdownload(StgPlayRequest *param)
{
    if (!param || (param->task != 1 && param->task != 2)) {
        STM_WARN("[STM]wrong param task type: %d", param ? param->task : 0);
        return -1;
    }
    if (param->task == 2 && param->end_time == 0) {
        STM_WARN("[STM]Download end time is NULL");
        return -1;
    }
    const uint32_t cid = param->stream_handle;
    if (!cid || client_id_to_seq(cid) != 1) {
        STM_WARN("[STM]faile get seq for client_id[%d]", (int)cid);
        return -1;
    }
    if (!stm_sd_is_available()) {
        STM_WARN("[STM]Storage is not available.");
        return -1;
    }
    const uint32_t seq = 1;
    pb_client_set_task(seq, param->task);
    if (param->task == 2 && pb_client_is_downloading(seq) && cancel_download(seq) != 0) {
        STM_WARN("[STM]Stop download failed");
        return -1;
    }
    client_info *c = get_client_by_id(seq);
    const uint32_t start = param->start_time;
    const uint32_t day = pb_local_midnight(start);
    pb_list_lock(seq);
    EventList &dl = c->dl_list;
    // The list of an earlier download is reused when its search finished, it covers the same day,
    // and it is empty or its last event ends after the wanted end. If the last event ends at 1000,
    // a request up to 900 reuses the list and one up to 1200 searches again, since newer events
    // may have been recorded.
    const bool same = dl.search_finished && dl.start == day && dl.end == day + 86400 &&
                      (dl.count == 0 || (dl.entries && dl.entries[dl.count - 1].end_time > param->end_time));
    if (!same) {
        if (pb_search_into_list(seq, &dl, day, day + 86400, 0) < 0) {
            pb_list_unlock(seq);
            STM_WARN("[STM]search events failed.");
            return PB_EC_SEARCH;
        }
        // The range is noted only after a successful search, because the reuse test above relies
        // on it.
        dl.start = day;
        dl.end = day + 86400;
    }
    const bool loaded = dl.search_finished;
    if (!loaded) {
        pb_list_unlock(seq);
        STM_WARN("[STM]there's no event in this client");
        return -1;
    }
    PlaybackRequest req;
    memset(&req, 0, sizeof req);
    req.start_time = (int32_t)start;
    req.end_time = (int32_t)param->end_time;
    req.event_index = -1;
    fill_type_flags(param->event_mask, req.type_flags);
    STM_INFO("[STM]client id(%d) start download, start time is %ld, end time is %d, event index is %d", (int)cid,
             (long)start, (int)req.end_time, -1);
    int r = download_restart(seq, &req);
    pb_list_unlock(seq);
    return r;
}

// Pauses the play lane only. Playback is resumed by a start request with a start time of -1. An
// idle lane also counts as paused and gives 0.
extern "C" int stg_playback_pause(int client_id)
{
    if (client_id <= 0 || client_id_to_seq((uint32_t)client_id) != 1)
        return -1;
    if (pause_or_restore_play_thread(1, 1) == 0) {
        STM_INFO("[STM]Client Id %d is paused.", client_id);
        return 0;
    }
    STM_WARN("[STM]Client Id %d pause failed.", client_id);
    return -1;
}

extern "C" int stg_playback_get_next_unit(int client_id, AvdmUnitCursor *cursor, AvdmUnitDesc *unit)
{
    return get_next_common(PB_LANE_PLAY, client_id, cursor, unit);
}

extern "C" int stg_download_get_next_unit(int client_id, AvdmUnitCursor *cursor, AvdmUnitDesc *unit)
{
    return get_next_common(PB_LANE_DOWNLOAD, client_id, cursor, unit);
}

// The lanes must exist before the thread that walks them. A thread that fails to start is logged
// but does not fail the call; start requests are then refused because play_thread_running gives 0.
extern "C" int playback_init(void)
{
    pb_set_enabled(1);
    pb_lanes_init();
    pb_registry_reset();
    playback_search_reset();
    if (start_play_thread() != 0)
        STM_ERR("[STM]Start play thread error");
    playback_register_actions();
    STM_INFO("[STM]playback init over.");
    return 0;
}

// The order matters. The lanes are cancelled while the thread still runs, because the cancel waits
// for the thread to finish them. The thread is then joined, and only after that are the buffers
// and locks it uses released.
extern "C" int playback_exit(void)
{
    cancel_play_thread(1);
    cancel_download(1);
    stop_play_thread();
    playback_unregister_actions();
    playback_search_reset();
    pb_registry_clear_lists();
    pb_lanes_release();
    pb_set_enabled(0);
    STM_INFO("[STM]playback exit.");
    return 0;
}

extern "C" void playback_set_enable(int flag) { pb_set_enabled(flag); }

// Stops only the play lane and returns 0 even when the cancel timed out.
extern "C" int playback_stop_client(void)
{
    cancel_play_thread(1);
    return 0;
}
