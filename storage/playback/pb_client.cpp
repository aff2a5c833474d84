// The playback client registry: one client slot (sequence number 1), ids
// 1..32 handed out in turn, forced ids, id texts, the dulo id, and the one
// client record with its playback and download lists (see playback.h).
//
// The registry lock guards the slot; the list lock guards the record's
// lists, task, timestamp and version. Both are taken from the event loop
// (actions) and from the streaming threads (attach).
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "storage/card/stm_log.h"
#include "storage/playback/playback.h"

namespace {

// Decides who may use the single playback slot and keeps that client's record. gen_client_id
// claims the slot while both lanes are idle, and client_id_to_seq, seq_to_client_id and
// client_id_str_to_seq then translate between the id, its text and slot 1. Slot ownership ends
// lazily: in_use is cleared by pb_registry_reset or by the next gen_client_id that finds the lanes
// idle, not when a stream ends. Where both locks are needed, the registry lock is taken first and
// the list lock inside it; the opposite order could deadlock. The atomics are read and written
// without relying on either lock.
struct Registry {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // Recursive: a start operation holds it from the list load to the
    // lane's copy of the list, across the helpers that take it themselves.
    pthread_mutex_t list_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    uint32_t client_id = 0;
    uint32_t in_use = 0;
    char id_text[PB_ID_TEXT_MAX + 1] = {};
    std::atomic<uint32_t> dulo_id{0};
    uint32_t last_seq = 0;
    uint32_t last_id = 0;
    std::atomic<int> busy{0};
    std::atomic<int> enabled{0};
    client_info client{};
};
Registry g;

bool lanes_idle() { return !pb_client_is_playing(1) && !pb_client_is_downloading(1); }

} // namespace

extern "C" void eventlist_reset(EventList *l)
{
    if (!l)
        return;
    // Clears every field, not just the entries, so the time range and search_finished go too and a
    // later page request has to search again. A repeated reset does nothing, since free accepts
    // null.
    free(l->entries);
    memset(l, 0, sizeof *l);
}

// Replaces the list with its own copy of the entries; the caller keeps its array. The old block is
// freed before the copy, so entries must not point into this same list. More than PB_EVENTS_MAX
// entries are cut to that number, and a failed allocation returns -1 with the list empty. The
// other fields, such as start and end, are left as they were.
extern "C" int eventlist_assign(EventList *l, event_entry *entries, uint32_t n)
{
    if (!l)
        return -1;
    free(l->entries);
    l->entries = nullptr;
    l->count = 0;
    if (n > PB_EVENTS_MAX)
        n = PB_EVENTS_MAX;
    if (n) {
        l->entries = static_cast<event_entry *>(malloc((size_t)n * sizeof(event_entry)));
        if (!l->entries)
            return -1;
        memcpy(l->entries, entries, (size_t)n * sizeof(event_entry));
    }
    l->count = n;
    return 0;
}

// The sequence number is ignored because there is one slot. The mutex is recursive, so the same
// thread has to unlock as many times as it locked.
extern "C" void pb_list_lock(uint32_t) { pthread_mutex_lock(&g.list_lock); }
extern "C" void pb_list_unlock(uint32_t) { pthread_mutex_unlock(&g.list_lock); }

// Stops the lanes first, without holding the list lock that the streaming threads also take. If
// playback cannot be stopped the record stays as it was, while a failed download stop is only
// logged. The playback list ev_list is kept on purpose of paging and goes only through
// pb_registry_clear_lists.
extern "C" void reset_client_info(uint32_t seq)
{
    if (seq != 1)
        return;
    if (pb_client_is_playing(1) && cancel_play_thread(1) != 0) {
        STM_WARN("[STM]Stop playback or download failed");
        return;
    }
    if (pb_client_is_downloading(1) && cancel_download(1) != 0)
        STM_WARN("[STM]Stop download failed");
    pthread_mutex_lock(&g.list_lock);
    g.client.seq = 1;
    eventlist_reset(&g.client.dl_list);
    g.client.task = 0;
    g.client.timestamp = 0;
    g.client.version = 2;
    pthread_mutex_unlock(&g.list_lock);
}

extern "C" void pb_registry_reset(void)
{
    // Done before the registry lock is taken, as it calls into the lanes and takes the list lock
    // itself.
    reset_client_info(1);
    pthread_mutex_lock(&g.lock);
    g.client_id = 0;
    g.in_use = 0;
    g.id_text[0] = 0;
    g.last_seq = 0;
    // With last_id back at 0, the next generated id is 1.
    g.last_id = 0;
    g.dulo_id = 0;
    pthread_mutex_unlock(&g.lock);
}

// Tests and the layer's restart: drops the playback list too.
extern "C" void pb_registry_clear_lists(void)
{
    pthread_mutex_lock(&g.list_lock);
    eventlist_reset(&g.client.ev_list);
    eventlist_reset(&g.client.dl_list);
    pthread_mutex_unlock(&g.list_lock);
}

// Claims the slot for a given id, or for a generated one when id is 0, and returns the id, or 0
// when it is out of range or a lane is active. A successful call displaces the previous holder,
// whose id no longer maps to slot 1.
extern "C" uint32_t gen_client_id(uint32_t id)
{
    // Cleared before the range check, so the flag describes the latest call, even a refused one.
    g.busy = 0;
    if (id > PB_CLIENT_ID_MAX) {
        STM_WARN("[STM]Invalid client id(%d)", (int)id);
        return 0;
    }
    pthread_mutex_lock(&g.lock);
    // Runs with the registry lock held, and that mutex is not recursive, so nothing called from
    // here may enter a function that takes it.
    if (lanes_idle() && g.in_use) {
        pb_lane_set_speed(1, PB_LANE_PLAY, PB_SPEED_NORMAL);
        pb_lane_set_speed(1, PB_LANE_DOWNLOAD, PB_SPEED_NORMAL);
        STM_INFO("[STM]Current client id %d is occupied but not playing, we need to release it", (int)g.client_id);
        g.in_use = 0;
    }
    if (g.last_seq != 1)
        STM_INFO("[STM]lastSeqId:%d", (int)g.last_seq);
    else
        STM_INFO("[STM]set i:%d from lastSeqId", (int)g.last_seq);
    if (lanes_idle()) {
        STM_INFO("[STM]seqId:%d is not playing, occupy it", 1);
        g.last_seq = 1;
        uint32_t out;
        if (id) {
            STM_INFO("[STM]occupy seqid:%d(old client id %d) for client_id:%d", 1, (int)g.client_id, (int)id);
            out = id;
        } else {
            // Generated ids go round: after 4 comes 5, and after PB_CLIENT_ID_MAX comes 1. A given
            // id does not touch last_id, so generating after a forced 9 still continues from 4 to
            // 5.
            out = g.last_id + 1 > PB_CLIENT_ID_MAX ? 1 : g.last_id + 1;
            g.last_id = out;
        }
        // The lanes are idle: resetting the record stops nothing.
        pthread_mutex_lock(&g.list_lock);
        g.client.seq = 1;
        eventlist_reset(&g.client.dl_list);
        g.client.task = 0;
        g.client.timestamp = 0;
        g.client.version = 2;
        pthread_mutex_unlock(&g.list_lock);
        g.in_use = 1;
        g.client_id = out;
        // The id text belonged to the previous holder; left in place, it would still map to the
        // slot under the new id.
        g.id_text[0] = 0;
        pthread_mutex_unlock(&g.lock);
        if (!id)
            STM_INFO("[STM]Distribute client id %d (seq %d)", (int)out, 1);
        return out;
    }
    STM_LOG(LOG_LEVEL_BASE, "[STM]seq:%d is playing or downloading, cannot occupy it", 1);
    STM_WARN("[STM]Clients reaches limit");
    // Busy is reported just for the case where a download alone holds the slot, not when playback
    // is running.
    if (pb_client_is_downloading(1) && !pb_client_is_playing(1))
        g.busy = 1;
    pthread_mutex_unlock(&g.lock);
    return 0;
}

extern "C" int client_id_to_seq(uint32_t id)
{
    pthread_mutex_lock(&g.lock);
    // The result is true at the moment of the check; once the lock is dropped, another
    // gen_client_id may hand the slot on.
    int r = g.in_use && id && g.client_id == id ? 1 : 0;
    pthread_mutex_unlock(&g.lock);
    if (!r)
        STM_LOG(4, "[STM]Client Id %d is released or not exist.", (int)id);
    return r;
}

extern "C" uint32_t seq_to_client_id(uint32_t seq)
{
    if (seq != 1) {
        STM_WARN("[STM]seq id %d is not exist.", (int)seq);
        return 0;
    }
    pthread_mutex_lock(&g.lock);
    uint32_t id = g.in_use ? g.client_id : 0;
    pthread_mutex_unlock(&g.lock);
    if (!id)
        STM_WARN("[STM]seq id %d is released", (int)seq);
    return id;
}

extern "C" int client_id_str_to_seq(const char *text)
{
    // Refusing empty text matters because a freshly claimed slot has an empty id_text, which would
    // otherwise match.
    if (!text || !text[0]) {
        STM_WARN("[STM]invalid client_id_str[%p]", (const void *)text);
        return 0;
    }
    pthread_mutex_lock(&g.lock);
    int r = g.in_use && strcmp(g.id_text, text) == 0 ? 1 : 0;
    pthread_mutex_unlock(&g.lock);
    if (!r)
        STM_WARN("[STM]Client Id str %s is released or not exist.", text);
    return r;
}

// Stores the text if this id holds the slot. For any other id nothing is stored and the result is
// still 0; -1 means a null text.
extern "C" int set_client_id_str(uint32_t id, const char *text)
{
    if (!text) {
        STM_WARN("[STM]null ptr");
        return -1;
    }
    pthread_mutex_lock(&g.lock);
    if (g.in_use && g.client_id == id) {
        strncpy(g.id_text, text, PB_ID_TEXT_MAX);
        // strncpy writes no terminator when the text fills the limit; the array has one extra byte
        // for it.
        g.id_text[PB_ID_TEXT_MAX] = 0;
    }
    pthread_mutex_unlock(&g.lock);
    return 0;
}

// Returns the static record itself, not a copy, so the pointer stays valid, but its lists and task
// must be touched under pb_list_lock.
extern "C" client_info *get_client_by_id(uint32_t seq)
{
    if (seq != 1) {
        STM_WARN("[STM]invalid id %d", (int)seq);
        return nullptr;
    }
    g.client.seq = 1;
    return &g.client;
}

extern "C" void play_client_clear(uint32_t seq)
{
    if (cancel_play_thread(seq) != 0) {
        STM_WARN("[STM]Stop playback or download failed");
        return;
    }
    // The speed goes back to normal only after the lane has stopped; on failure the lane keeps its
    // speed.
    pb_lane_set_speed(seq, PB_LANE_PLAY, PB_SPEED_NORMAL);
}

extern "C" void download_client_clear(uint32_t seq)
{
    if (cancel_download(seq) != 0) {
        STM_WARN("[STM]Stop download failed");
        return;
    }
    pb_lane_set_speed(seq, PB_LANE_DOWNLOAD, PB_SPEED_NORMAL);
}

extern "C" int get_playback_version(uint32_t seq)
{
    client_info *c = seq == 1 ? &g.client : nullptr;
    if (!c) {
        STM_WARN("[STM]invalid client info");
        return -1;
    }
    pthread_mutex_lock(&g.list_lock);
    int v = (int)c->version;
    pthread_mutex_unlock(&g.list_lock);
    return v;
}

extern "C" void set_playback_version(uint32_t seq, uint32_t version)
{
    if (seq != 1)
        return;
    pthread_mutex_lock(&g.list_lock);
    g.client.version = version;
    pthread_mutex_unlock(&g.list_lock);
}

extern "C" void pb_client_set_timestamp(uint32_t seq, uint64_t ts)
{
    if (seq != 1)
        return;
    pthread_mutex_lock(&g.list_lock);
    g.client.timestamp = ts;
    pthread_mutex_unlock(&g.list_lock);
}

extern "C" uint64_t pb_client_get_timestamp(uint32_t seq)
{
    if (seq != 1)
        return 0;
    // Without the lock, a 32-bit target could read the two halves of this 64-bit value from
    // different writes.
    pthread_mutex_lock(&g.list_lock);
    uint64_t v = g.client.timestamp;
    pthread_mutex_unlock(&g.list_lock);
    return v;
}

extern "C" void pb_client_set_task(uint32_t seq, uint32_t task)
{
    if (seq != 1)
        return;
    pthread_mutex_lock(&g.list_lock);
    g.client.task = task;
    pthread_mutex_unlock(&g.list_lock);
}

extern "C" uint32_t pb_get_dulo_id(void) { return g.dulo_id; }
extern "C" void pb_set_dulo_id(uint32_t id) { g.dulo_id = id; }
extern "C" int pb_registry_busy(void) { return g.busy; }
extern "C" int pb_is_enabled(void) { return g.enabled; }
extern "C" void pb_set_enabled(int on) { g.enabled = on ? 1 : 0; }
