// The SD card watch, its prompts and the storage push messages (see
// sd_watch.h).
#include "storage/record/sd_watch.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include <atomic>

#include "core/datastore/ds.h"
#include "media/speaker/speaker.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"
#include "storage/card/stm_disk.h"
#include "storage/card/stm_disk_table.h"
#include "storage/card/stm_log.h"
#include "storage/record/recorder.h"

namespace {

constexpr const char *k_sd_available_path = "/sd_available/sd_available";
constexpr const char *k_uploading_path = "/cloud_storage/is_uploading";

// Guards g_status and g_logged. It is not recursive, so code holding it must not call
// stm_get_sd_status or anything built on that.
pthread_mutex_t g_status_lock = PTHREAD_MUTEX_INITIALIZER;
uint32_t g_status = STM_SD_OFFLINE;
uint32_t g_logged = STM_SD_OFFLINE;

// Message handlers and card events store these from other threads while the watch reads them; each
// is a single word, so atomics do without a lock.
std::atomic<uint32_t> g_connected{0};
std::atomic<uint32_t> g_calibrated{0};
std::atomic<uint32_t> g_uploading{0};
std::atomic<uint32_t> g_card_events{0};

void (*g_rtsp_close)(void) = nullptr;
int (*g_clip_level)(void) = nullptr;

void default_start() { record_start(); }
void default_stop() { record_stop(); }
void default_close()
{
    if (g_rtsp_close)
        g_rtsp_close();
}
int default_level() { return g_clip_level ? g_clip_level() : 0; }

const DiskWatchHooks k_default_hooks = {default_start, default_stop, default_close, default_level};
DiskWatchHooks g_hooks = k_default_hooks;
pthread_mutex_t g_hooks_lock = PTHREAD_MUTEX_INITIALIZER;

// The lock covers started and stop and pairs with cond. The condition exists only between a
// successful init and the deinit, which is why started is tested before signalling it. poll_once
// works on state without taking this lock.
struct Watch {
    pthread_t thread{};
    bool started = false;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    bool stop = false;
    DiskWatchState state{};
};
Watch g_watch;

// Takes three candidates; a caller with fewer repeats one, as in (1, 4, 4). An absent disk matches
// nothing, whatever its status field holds.
bool present_status_in(const DiskWatchDisk &d, int32_t a, int32_t b, int32_t c)
{
    return d.present && (d.status == a || d.status == b || d.status == c);
}

void play_prompt(const char *path)
{
    uint32_t lang = 0;
    // Prompts play for language word 0 only. An unreadable setting counts as 0, so the prompt is
    // still heard.
    if (ds_read("/audio_config/language_info", &lang, sizeof lang) != (int)sizeof lang)
        lang = 0;
    if (lang != 0)
        return;
    SpeakerPlayRequest req;
    memset(&req, 0, sizeof req);
    req.kind = 1;
    req.priority = SD_PROMPT_PRIORITY;
    snprintf(req.path, sizeof req.path, "%s", path);
    uint8_t buf[SPEAKER_PLAY_REQUEST_SIZE];
    if (speaker_play_request_encode(&req, buf) != 0)
        return;
    // One send: a failed send may still have reached the speaker (the bus
    // reports a failure when any endpoint missed it), and a repeat would
    // play the prompt again.
    if (msg_send(MSG_AUDIO_PLAY, buf, sizeof buf) != 0)
        STM_WARN("[STM]prompt %s: not every endpoint took it", path);
}

// Fills disk[0] from disk 1 and disk[1] from disk 2. A missing or offline disk leaves its entry
// zeroed, which disk_watch_step reads as absent with status 0.
void read_disks(DiskWatchInput *in)
{
    for (int n = 1; n <= 2; n++) {
        DiskWatchDisk &d = in->disk[n - 1];
        memset(&d, 0, sizeof d);
        stm_disk *disk = stm_get_disk(n);
        if (!disk || !disk->online)
            continue;
        d.present = 1;
        d.status = disk->status;
        d.detect = disk->detect_status;
        partition_info *p = stm_get_partition(n, 0);
        d.has_free = p && p->space_info.avail > 0 ? 1 : 0;
    }
    in->overwrite = g_disk_manager && g_disk_manager->loop ? 1 : 0;
}

// The hooks are copied under their lock and called after it is dropped, so a slow hook blocks
// nobody and may itself replace the hooks.
void apply_status(int32_t s1)
{
    DiskWatchHooks h;
    pthread_mutex_lock(&g_hooks_lock);
    h = g_hooks;
    pthread_mutex_unlock(&g_hooks_lock);
    // Published before the recorder is started or stopped, so code run by those hooks already sees
    // the new status through stm_sd_is_available.
    disk_status_set(1, (uint32_t)s1);
    if (s1 == STM_SD_NORMAL || s1 == STM_SD_FULL) {
        // With a non-zero clip service level the open RTSP sessions are closed before recording
        // starts.
        if (h.clip_service_level && h.clip_service_level() != 0 && h.close_rtsp_sessions)
            h.close_rtsp_sessions();
        if (h.record_start)
            h.record_start();
    } else {
        if (h.record_stop)
            h.record_stop();
        // The older layout's video entry cache of channel 0 is emptied here.
    }
}

// One pass: collect the inputs, let disk_watch_step decide, then carry out its actions in the
// order push, recorder, prompt. The decision itself sends and plays nothing, so it can be
// exercised with made-up inputs.
void poll_once()
{
    DiskWatchInput in;
    memset(&in, 0, sizeof in);
    read_disks(&in);
    in.now = get_sys_uptime();
    in.connected = g_connected.load() ? 1 : 0;
    in.calibrated = g_calibrated.load() ? 1 : 0;
    in.recorder_ready = rec_is_initialised();
    in.card_events = g_card_events.load();
    DiskWatchActions act;
    disk_watch_step(&g_watch.state, &in, &act);
    if (act.push_kind) {
        STM_INFO("[STM]id: 0 sdcard_status: %d; id: 1 sdcard_status: %d\n", (int)act.s1, (int)act.s2);
        push_sd_msg(act.push_kind);
    }
    if (act.apply)
        apply_status(act.s1);
    if (act.prompt)
        play_prompt(act.prompt);
}

void *watch_thread(void *)
{
    prctl(PR_SET_NAME, "disk_exception", 0, 0, 0);
    pthread_mutex_lock(&g_watch.lock);
    while (!g_watch.stop) {
        // Dropped for the length of the pass, so that disk_exception_deinit and
        // disk_watch_card_event need not wait for pushes, recorder calls or disk reads.
        pthread_mutex_unlock(&g_watch.lock);
        poll_once();
        pthread_mutex_lock(&g_watch.lock);
        // A stop set during the pass broadcast to nobody; without this second test the thread
        // would sleep out the full second first.
        if (g_watch.stop)
            break;
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        ts.tv_sec += 1;
        // The deadline is absolute and on the monotonic clock, matching the condition's clock set
        // in disk_exception_init. An early or spurious wake just starts the next pass sooner. A
        // card event signalled during a pass is not lost either: its count is compared on the next
        // one.
        pthread_cond_timedwait(&g_watch.cond, &g_watch.lock, &ts);
    }
    pthread_mutex_unlock(&g_watch.lock);
    return nullptr;
}

} // namespace

// Compares this pass with the last_* values of the previous one and decides up to one push, one
// prompt and whether the status goes to the recorder. The state must be kept between calls and
// start zeroed; applied == 0 then makes the first pass hand the status over even if nothing
// changed.
extern "C" void disk_watch_step(DiskWatchState *st, const DiskWatchInput *in, DiskWatchActions *out)
{
    memset(out, 0, sizeof *out);
    const DiskWatchDisk &d1 = in->disk[0], &d2 = in->disk[1];
    const int32_t s1 = d1.present ? d1.status : 0, s2 = d2.present ? d2.status : 0;
    const int32_t det1 = d1.present ? d1.detect : 0;
    out->s1 = s1;
    out->s2 = s2;
    // Comes from disk 1's detect status alone, while needs_format looks at the disk status of both
    // disks.
    const bool abnormal = det1 == 3 || det1 == 4 || det1 == 5 || det1 == 6;
    const bool needs_format = present_status_in(d1, 1, 4, 4) || present_status_in(d2, 1, 4, 4);
    // A card added or removed since the last pass is a new card even when
    // its status reads as the old one did.
    const bool card_event = in->card_events != st->last_card_events;
    const bool s1_changed = s1 != st->last_s1 || card_event, det_changed = det1 != st->last_detect || card_event;
    if (card_event) {
        // The push times belong to the card that went.
        st->insufficient_time = 0;
        st->abnormal_time = 0;
        st->abnormal_sent = 0;
    }

    // Card pushes.
    const DiskWatchDisk *normal = present_status_in(d1, 2, 3, 3) ? &d1 : present_status_in(d2, 2, 3, 3) ? &d2 : nullptr;
    // Space counts as short when either disk reports 6, when the disk in use has nothing free, or
    // when it is full and loop recording is off. Status 3 with free space thus raises it with
    // overwrite 0 but not with overwrite 1.
    const bool space = s1 == 6 || s2 == 6 || (normal && (!normal->has_free || (normal->status == 3 && !in->overwrite)));
    if (space) {
        // While the cloud is unconnected or the clock not set, insufficient_time stays 0 and later
        // passes try again. Once pushed it stays non-zero until a card event or until both disks
        // are gone, so one card gives one push.
        if (in->connected && in->calibrated && st->insufficient_time == 0) {
            out->push_kind = 2;
            // 0 means "not pushed", so a push made at uptime 0 is stored as 1.
            st->insufficient_time = in->now ? in->now : 1;
        }
    } else if (present_status_in(d1, 1, 4, 5) || present_status_in(d2, 1, 4, 5)) {
        if (st->abnormal_time == 0) {
            // The first sighting only notes the time; a push needs more than 600 seconds after it,
            // then repeats after more than 86400. Noted at 1000, the first push comes at 1601 at
            // the earliest and the next at 88002.
            st->abnormal_time = in->now ? in->now : 1;
        } else if (!st->abnormal_sent && in->now - st->abnormal_time > 600) {
            out->push_kind = 1;
            st->abnormal_sent = 1;
            st->abnormal_time = in->now;
        } else if (st->abnormal_sent && in->now - st->abnormal_time > 86400) {
            out->push_kind = 1;
            st->abnormal_time = in->now;
        }
    }
    if (!d1.present && !d2.present) {
        st->insufficient_time = 0;
        st->abnormal_time = 0;
        st->abnormal_sent = 0;
    }

    // Prompt countdown.
    if (st->countdown == 1 || st->countdown == 2)
        st->countdown = d1.present ? st->countdown + 1 : 0;
    // Set to 1 by a status change, the countdown reaches 3 two passes later, or drops to 0 if disk
    // 1 has gone. The conditions are judged afresh here: an abnormal card wins over an unformatted
    // one, and a card that has recovered gets no prompt.
    if (st->countdown == 3) {
        out->prompt = abnormal ? SD_PROMPT_ABNORMAL : needs_format ? SD_PROMPT_NOT_FORMATTED : nullptr;
        st->countdown = 0;
    }

    const bool was_applied = st->applied != 0;
    if (s1_changed || !was_applied) {
        // While the recorder is not initialised nothing is handed over and applied stays 0, so the
        // following passes keep offering the status until it is taken.
        if (in->recorder_ready)
            out->apply = 1;
        st->applied = in->recorder_ready ? 1 : 0;
    }
    if (d1.present && (s1_changed || det_changed || !was_applied)) {
        // An unformatted or abnormal status waits for the countdown. A change of the detect status
        // alone is prompted at once; the else keeps one change from giving both.
        if (s1_changed && needs_format)
            st->countdown = 1;
        else if (det_changed && abnormal)
            out->prompt = SD_PROMPT_ABNORMAL;
    }
    // Stored last, since the tests above need the previous pass's values.
    st->last_s1 = s1;
    st->last_detect = det1;
    st->last_card_events = in->card_events;
}

extern "C" void disk_watch_set_hooks(const DiskWatchHooks *hooks)
{
    pthread_mutex_lock(&g_hooks_lock);
    g_hooks = hooks ? *hooks : k_default_hooks;
    pthread_mutex_unlock(&g_hooks_lock);
}

extern "C" void stm_set_rtsp_close_hooks(void (*close_all)(void), int (*clip_level)(void))
{
    pthread_mutex_lock(&g_hooks_lock);
    g_rtsp_close = close_all;
    g_clip_level = clip_level;
    pthread_mutex_unlock(&g_hooks_lock);
}

extern "C" void disk_watch_card_event(void)
{
    // Counted before the signal, so that the pass woken by it sees the new number. The count alone
    // is enough when no thread runs yet.
    g_card_events.fetch_add(1);
    pthread_mutex_lock(&g_watch.lock);
    if (g_watch.started)
        pthread_cond_broadcast(&g_watch.cond);
    pthread_mutex_unlock(&g_watch.lock);
}

extern "C" void disk_watch_poll(void)
{
    poll_once();
}

extern "C" int disk_watch_cloud_cb(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != 4)
        return -1;
    uint32_t v;
    memcpy(&v, data, 4);
    g_connected = v;
    return 0;
}

// The payload is two 32-bit words, copied out because its alignment is not known. Kind 0 with
// source 1 to 3 marks the clock as set; other values are accepted without effect, and nothing here
// clears the mark again.
extern "C" int disk_watch_time_cb(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != 8)
        return -1;
    uint32_t kind, source;
    memcpy(&kind, data, 4);
    memcpy(&source, static_cast<const uint8_t *>(data) + 4, 4);
    if (kind == 0 && source >= 1 && source <= 3)
        g_calibrated = 1;
    return 0;
}

extern "C" int disk_exception_init(void)
{
    if (g_watch.started)
        return 0;
    msg_attach_handler(MSG_CLOUD_CONNECT_STATUS, disk_watch_cloud_cb);
    msg_attach_handler(MSG_TIME_CALIBRATION, disk_watch_time_cb);
    // Zeroed before the thread exists, so the first pass treats the card's status as not yet
    // handed over.
    memset(&g_watch.state, 0, sizeof g_watch.state);
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&g_watch.cond, &a);
    pthread_condattr_destroy(&a);
    g_watch.stop = false;
    if (pthread_create(&g_watch.thread, nullptr, watch_thread, nullptr) != 0) {
        STM_ERR("[STM]disk exception detect thread start error.");
        // Undoes the steps above, so that a failed init can simply be called again.
        pthread_cond_destroy(&g_watch.cond);
        msg_detach_handler(MSG_CLOUD_CONNECT_STATUS, disk_watch_cloud_cb);
        msg_detach_handler(MSG_TIME_CALIBRATION, disk_watch_time_cb);
        return -1;
    }
    pthread_mutex_lock(&g_watch.lock);
    g_watch.started = true;
    pthread_mutex_unlock(&g_watch.lock);
    return 0;
}

// The thread is stopped by a flag and joined rather than cancelled: it takes
// mutexes (status, hooks, data store) that a cancellation could leave held.
extern "C" void disk_exception_deinit(void)
{
    msg_detach_handler(MSG_CLOUD_CONNECT_STATUS, disk_watch_cloud_cb);
    msg_detach_handler(MSG_TIME_CALIBRATION, disk_watch_time_cb);
    if (!g_watch.started)
        return;
    pthread_mutex_lock(&g_watch.lock);
    // Set under the lock: the thread tests stop and begins its wait without letting the lock go in
    // between, so it cannot miss this broadcast.
    g_watch.stop = true;
    pthread_cond_broadcast(&g_watch.cond);
    pthread_mutex_unlock(&g_watch.lock);
    pthread_join(g_watch.thread, nullptr);
    // Cleared under the lock before the condition goes: a card event on
    // another thread no longer signals it.
    pthread_mutex_lock(&g_watch.lock);
    g_watch.started = false;
    pthread_mutex_unlock(&g_watch.lock);
    pthread_cond_destroy(&g_watch.cond);
}

extern "C" void disk_status_set(int disk_id, uint32_t status)
{
    if (disk_id != 1)
        return;
    pthread_mutex_lock(&g_status_lock);
    if (status != g_logged) {
        STM_INFO("[STM] **** disk status: %d -> %d", (int)g_logged, (int)status);
        g_logged = status;
    }
    g_status = status;
    pthread_mutex_unlock(&g_status_lock);
    // Called after unlocking because it reads the status back through stm_get_sd_status, which
    // takes the same mutex and would deadlock.
    ds_update_sd_available_info();
}

extern "C" uint32_t stm_get_sd_status(void)
{
    pthread_mutex_lock(&g_status_lock);
    uint32_t s = g_status;
    pthread_mutex_unlock(&g_status_lock);
    return s;
}

extern "C" int stm_sd_is_available(void)
{
    uint32_t s = stm_get_sd_status();
    return s == STM_SD_NORMAL || s == STM_SD_FULL ? 1 : 0;
}

extern "C" const char *stm_get_sd_status_name(void)
{
    switch (stm_get_sd_status()) {
    case STM_SD_OFFLINE: return "offline";
    case STM_SD_UNFORMATTED: return "unformatted";
    case STM_SD_NORMAL:
    case STM_SD_FULL: return "normal";
    case STM_SD_FORMATTING: return "formatting";
    case STM_SD_INSUFFICIENT: return "insufficient";
    default: return "abnormal";
    }
}

// Writes only when the stored word is unreadable or differs, so setting the same status repeatedly
// causes no further writes or notifications.
extern "C" void ds_update_sd_available_info(void)
{
    uint32_t want = (uint32_t)stm_sd_is_available();
    uint32_t have = 0;
    if (ds_read(k_sd_available_path, &have, sizeof have) == (int)sizeof have && have == want)
        return;
    if (ds_advanced_write(k_sd_available_path, &want, sizeof want, DS_FLAG_NOTIFY))
        STM_INFO("[STM]sd_available[%d]", (int)want);
}

extern "C" int push_msg(int msg_type, uint64_t sub_type, uint32_t time)
{
    json_object *o = jso_new_obj();
    if (!o) {
        STM_ERR("[STM]new res json obj error");
        return -1;
    }
    jso_add_int(o, "msgSubType", (int64_t)sub_type);
    jso_add_int(o, "msgType", msg_type);
    jso_add_int(o, "time", time);
    const char *text = jso_to_string_origin(o);
    int ret = -1;
    if (text) {
        STM_WARN("[STM]%s", text);
        // The length leaves out the terminating zero, so the receiver must go by the length.
        ret = msg_send(MSG_PUSH_ALARM, text, (uint32_t)strlen(text)) == 0 ? 0 : -1;
    }
    jso_free_obj(o);
    return ret;
}

extern "C" int push_sd_msg(int kind)
{
    if (kind != 1 && kind != 2) {
        STM_ERR("[STM]sd_msg type %d invalid", kind);
        return -1;
    }
    return push_msg(3, (uint64_t)kind, (uint32_t)orva_time(nullptr));
}

// The resource id is the three numbers zero-padded and joined: disk 1, file 23, entry 456 give
// "00010002300456". The text is limited to 256 bytes with its terminator, even in a larger buffer.
extern "C" int mp_push_event_text(char *buf, size_t size, uint32_t disk_id, uint32_t file_id, uint32_t entry_id,
                                  int msg_type, uint64_t sub_type, uint32_t time)
{
    if (!buf || size == 0)
        return -1;
    int n = snprintf(buf, size < 256 ? size : 256,
                     "F{\"msgType\":%d,\"msgSubType\":[%lld],\"time\":%d,\"resources\":[\"%04d%05d%05d\"],"
                     "\"cloudStorageStatus\":%d}",
                     msg_type, (long long)sub_type, (int)time, (int)disk_id, (int)file_id, (int)entry_id,
                     (int)g_uploading.load());
    if (n < 0)
        return -1;
    // snprintf returns the length the full text would have had. When it was cut, the result is
    // what the buffer really holds: a size of 100 and a full length of 130 give 99.
    size_t cap = size < 256 ? size : 256;
    return (size_t)n < cap ? n : (int)cap - 1;
}

// Returns 0 whether or not the text was built or sent, so callers learn nothing about delivery.
extern "C" int mp_push_event(uint32_t disk_id, uint32_t file_id, uint32_t entry_id, int msg_type, uint64_t sub_type,
                             uint32_t time)
{
    char buf[256];
    int n = mp_push_event_text(buf, sizeof buf, disk_id, file_id, entry_id, msg_type, sub_type, time);
    if (n > 0)
        msg_send(MSG_PUSH_ALARM, buf, (uint32_t)n);
    return 0;
}

// A failed read leaves the previous flag in place.
extern "C" int cstg_is_uploading_reload(void)
{
    uint32_t v = 0;
    if (ds_read(k_uploading_path, &v, sizeof v) != (int)sizeof v) {
        STM_ERR("[STM]Read CSTG_IS_UPLOADING_PATH failed");
        return -1;
    }
    g_uploading = v;
    return 0;
}

extern "C" uint32_t cstg_is_uploading(void)
{
    return g_uploading.load();
}
