// The record thread "record" and the recorder's life cycle (see
// recorder.h): record_init, record_start, record_stop, rec_chn_deinit, the
// lens-mask and 0x5026 handlers, the index-flush window.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <new>

#include "core/datastore/ds.h"
#include "media/avdm/avdm.h"
#include "media/avdm/avdm_reader.h"
#include "platform/bytes.h"
#include "platform/msg.h"
#include "platform/orva_time.h"
#include "storage/card/stg_disk.h"
#include "storage/card/stg_eventctx.h"
#include "storage/card/stg_mod.h"
#include "storage/card/stm_log.h"
#include "storage/record/mp4_storage.h"
#include "storage/record/rec_internal.h"
#include "storage/card/stm_v1_write.h"
#include "storage/record/snapshot_index.h"
#include "storage/record/sd_snapshot.h"
#include "storage/record/sd_watch.h"

namespace {


// A condition variable with a counter. A waiter takes the counter with pair_seq, then tests its
// condition, then calls pair_wait with the value taken. If pair_wake ran in between, the counters
// differ and the wait returns at once.
struct WaitPair {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint64_t seq;          // counts the wake-ups, so one between check and wait is not lost
};

// The record context. The state words are atomics so the thread and the
// handlers may read them at any time; every change of run state or status
// happens under the pair's mutex that the thread waits on.
struct RecordCtx {
    uint32_t video_id;
    // Is -1 until record_init has opened it; rec_chn_deinit closes it only when it is not
    // negative.
    int32_t stm_fd;
    pthread_t thread;
    bool thread_created;
    std::atomic<uint32_t> run_state;
    std::atomic<uint32_t> status;
    // The last status written to the log; rec_ctx_request_status compares against it so that only
    // changes are logged.
    uint32_t logged_status;
    std::atomic<uint32_t> pre_record;
    std::atomic<uint32_t> delay_record;
    std::atomic<uint32_t> initialised;
    std::atomic<uint32_t> lens_mask;
    // Wall seconds at which the lens mask was last switched off. take_video passes over blocks
    // that start earlier; 0 passes over none.
    std::atomic<uint32_t> lens_off_time;
    WaitPair status_w, video_w, audio_w, run_w;
    bool pairs_made;
    // Raised by handlers or by the flush window and consumed by the record thread, which does the
    // flush after a block.
    std::atomic<uint32_t> flush_request;
};

RecordCtx *g_record = nullptr;
pthread_mutex_t g_ctx_lock = PTHREAD_MUTEX_INITIALIZER;

// Index-flush window.
pthread_mutex_t g_window_lock = PTHREAD_MUTEX_INITIALIZER;
// Uptime of the last upload message. Both window words are guarded by g_window_lock.
uint32_t g_last_upload = 0;
// Uptime at which a flush falls due; 0 means the window is closed.
uint32_t g_flush_deadline = 0;

// Older layout: set by its format, cleared by the first good write.
std::atomic<int> g_newly_formatted{0};

const char *status_name(uint32_t s)
{
    static const char *const names[] = {"pre", "recording", "delay"};
    return s < 3 ? names[s] : "unknown";
}

// The condition uses the monotonic clock, and pair_wait computes its deadline on the same one, so
// setting the wall clock neither stretches nor cuts a wait.
void pair_init(WaitPair *w)
{
    pthread_mutex_init(&w->mutex, nullptr);
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&w->cond, &a);
    pthread_condattr_destroy(&a);
    w->seq = 0;
}

void pair_destroy(WaitPair *w)
{
    pthread_mutex_destroy(&w->mutex);
    pthread_cond_destroy(&w->cond);
}

void pair_wake(WaitPair *w)
{
    pthread_mutex_lock(&w->mutex);
    // Must change under the mutex: pair_wait compares it under the same mutex, so a wake falls
    // either before the comparison or into the wait.
    w->seq++;
    pthread_cond_broadcast(&w->cond);
    pthread_mutex_unlock(&w->mutex);
}

// One wait of at most `ms`, unless a wake-up came since `seq` was taken.
void pair_wait(WaitPair *w, uint64_t seq, int ms)
{
    pthread_mutex_lock(&w->mutex);
    // Waits once, without a loop, so an early return is possible. Callers go back to their own
    // checks afterwards and must not take a return as proof of a new block or state.
    if (w->seq == seq) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        ts.tv_sec += ms / 1000;
        ts.tv_nsec += (long)(ms % 1000) * 1000000L;
        // Keeps tv_nsec below one second, as pthread_cond_timedwait requires. With 700 ms added to
        // 500000000 ns the sum is 1200000000, which becomes one more second and 200000000 ns.
        if (ts.tv_nsec >= 1000000000L) {
            ts.tv_sec++;
            ts.tv_nsec -= 1000000000L;
        }
        pthread_cond_timedwait(&w->cond, &w->mutex, &ts);
    }
    pthread_mutex_unlock(&w->mutex);
}

uint64_t pair_seq(WaitPair *w)
{
    pthread_mutex_lock(&w->mutex);
    uint64_t s = w->seq;
    pthread_mutex_unlock(&w->mutex);
    return s;
}

// Only wakes the thread; the block itself is fetched later by take_video. The argument is the
// context given in rec_thread_start, so the callback must be unregistered before the context is
// deleted.
void video_block_cb(void *arg)
{
    auto *c = static_cast<RecordCtx *>(arg);
    pair_wake(&c->video_w);
}

void audio_block_cb(void *arg)
{
    auto *c = static_cast<RecordCtx *>(arg);
    pair_wake(&c->audio_w);
}

void window_clear()
{
    pthread_mutex_lock(&g_window_lock);
    g_flush_deadline = 0;
    g_last_upload = 0;
    pthread_mutex_unlock(&g_window_lock);
}

// Wraps after about 49.7 days, so use it only for differences: unsigned subtraction stays right
// across one wrap.
uint32_t mono_ms() { return (uint32_t)(orva_get_us() / 1000); }

// Record thread state.
struct Reader {
    // The cursors hold the blocks in the stream buffers. The descriptors point into those blocks,
    // so vd.data and ad.data may be used only while the matching cursor is attached.
    AvdmBlockCursor vcur{};
    AvdmBlockCursor acur{};
    AvdmBlockDesc vd{};
    AvdmBlockDesc ad{};
    bool have_audio = false;     // ad holds a block
    // The last_ values describe the last block that passed the time checks in record_block,
    // whether or not its write succeeded.
    uint32_t last_end = 0;
    uint32_t last_start = 0;     // wall seconds of the last written block
    uint64_t last_pts = 0;       // media-clock time of its first unit
    // 255 means no block yet, which keeps the first block from counting as a codec change.
    uint32_t last_codec = 255;
    bool first_video = true;
    bool first_audio = true;
    // The held audio starts more than a second after the current video block and is kept for a
    // later one.
    bool future_audio = false;
    int last_ret = 0;
    bool write_error = false;
    bool file_dirty = false;     // something was written since the file was last finished
};

// Detaches what is attached and zeroes both cursors, so a second call does nothing more and the
// next attach starts from an empty cursor.
void release_blocks(Reader &r)
{
    if (r.vcur.attached)
        avdm_detach_block(AVDM_TYPE_MAIN, &r.vcur);
    if (r.acur.attached)
        avdm_detach_block(AVDM_TYPE_AUDIO, &r.acur);
    memset(&r.vcur, 0, sizeof r.vcur);
    memset(&r.acur, 0, sizeof r.acur);
    r.have_audio = false;
}

void drop_audio(Reader &r)
{
    if (r.acur.attached)
        avdm_detach_block(AVDM_TYPE_AUDIO, &r.acur);
    memset(&r.acur, 0, sizeof r.acur);
    r.have_audio = false;
}

// Finishes the open data file with its events ended (current layout), or
// tells the snapshot index the clip ended (older layout).
void end_recording(Reader &r)
{
    if (StgDisk_IsV1Layout()) {
        SnapshotIndex_ClipEnd();
        return;
    }
    // The availability call returns 0 when the card can be used. With the card away file_dirty
    // stays set, so a later call tries again.
    if (!r.file_dirty || StgDisk_IsAvailable() != 0)
        return;
    // The reference is held over both the open check and the finish, and must be released on every
    // path.
    StgDisk_RefTake();
    if (mp4_storage_is_open())
        StgMod_FinishFile(1);
    StgDisk_RefRelease();
    r.file_dirty = false;
}

// Decides whether the first block comes from the pre-record part. An alarm that is ending still
// counts; a record that cannot be read counts as no alarm.
bool alarm_active()
{
    RecEventRecord rec;
    if (rec_get_event_record(REC_TYPE_ALARM, &rec) != 0)
        return false;
    return rec.state == REC_EV_ACTIVE || rec.state == REC_EV_ENDING;
}

bool running(RecordCtx *c)
{
    return c->run_state.load() == REC_RUN_RUNNING;
}

// Takes the next video block. 1 a block, 0 start over.
int take_video(RecordCtx *c, Reader &r)
{
    // Taken before the attach. A block that arrives after a failed attach but before the wait
    // changes the counter, and the wait ends at once.
    uint64_t seq = pair_seq(&c->video_w);
    int ret;
    if (r.first_video) {
        if (r.vcur.attached)
            avdm_detach_block(AVDM_TYPE_MAIN, &r.vcur);
        memset(&r.vcur, 0, sizeof r.vcur);
        // With an alarm already active the recording begins at an earlier, pre-record block, so
        // the lead-up to the event is kept; otherwise it takes what the plain attach gives.
        const bool pre = alarm_active();
        ret = pre ? avdm_attach_pre_block(AVDM_TYPE_MAIN, &r.vcur, &r.vd)
                  : avdm_attach_next_block(AVDM_TYPE_MAIN, &r.vcur, &r.vd);
        STM_LOG(LOG_LEVEL_BASE, "[STM]first video block (%s): %d", pre ? "pre-record" : "newest", ret);
    } else {
        ret = avdm_attach_next_block(AVDM_TYPE_MAIN, &r.vcur, &r.vd);
    }
    // Only OK and OVERWRITTEN deliver a block; all other results wait up to a second and go back
    // to the main loop, which reads the run state and status again. A stopped recorder skips the
    // wait.
    if (ret == AVDM_ENONE || ret == AVDM_ENOTRUN || (ret != AVDM_OK && ret != AVDM_EOVERWRITTEN)) {
        if (running(c))
            pair_wait(&c->video_w, seq, 1000);
        r.first_video = false;
        return 0;
    }
    // The block began while the lens was still masked. With the mask switched off at 1000, a block
    // starting at 999 is passed over and one starting at 1000 is recorded.
    if (r.vd.start_time < c->lens_off_time.load()) {
        r.future_audio = false;
        r.first_video = false;
        r.first_audio = false;
        return 0;
    }
    // The reader fell behind and blocks were lost. The block now in vd is still recorded, but held
    // audio was matched against the older position and is dropped.
    if (ret == AVDM_EOVERWRITTEN) {
        STM_WARN("[STM]video gop overlap, current start_time(%d)", (int)r.vd.start_time);
        r.future_audio = false;
        drop_audio(r);
    }
    r.first_video = false;
    return 1;
}

// Takes the next audio block unless the held one waits for a later video
// block. 1 audio to consider, 0 none, -1 start over.
int take_audio(RecordCtx *c, Reader &r)
{
    // The held block has not been written yet; attaching the next one here would lose it.
    if (r.future_audio && r.have_audio)
        return 1;
    // Up to three tries with 700 ms each, so missing audio delays a video block by about 2.1
    // seconds at most before it goes out alone.
    for (int tries = 0; tries < 3; tries++) {
        uint64_t seq = pair_seq(&c->audio_w);
        int ret;
        if (r.first_audio) {
            drop_audio(r);
            ret = alarm_active() ? avdm_attach_pre_block(AVDM_TYPE_AUDIO, &r.acur, &r.ad)
                                 : avdm_attach_next_block(AVDM_TYPE_AUDIO, &r.acur, &r.ad);
        } else {
            ret = avdm_attach_next_block(AVDM_TYPE_AUDIO, &r.acur, &r.ad);
        }
        if (ret == AVDM_OK || ret == AVDM_EOVERWRITTEN) {
            if (ret == AVDM_EOVERWRITTEN)
                STM_WARN("[STM]audio gop overlap, current start_time(%d)", (int)r.ad.start_time);
            r.first_audio = false;
            r.have_audio = true;
            return 1;
        }
        // ENONE means no block yet and is worth a wait; other errors end the search at once.
        if (ret != AVDM_ENONE) {
            // No audio stream: the video goes out alone.
            r.have_audio = false;
            return 0;
        }
        // The audio of a GOP is packed with it; wait for it a little.
        if (!running(c))
            return -1;
        pair_wait(&c->audio_w, seq, 700);
        r.first_audio = false;
    }
    r.have_audio = false;
    return 0;
}

// Plain a - b would wrap to a huge value when b is the larger, since the times are unsigned.
uint32_t diff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Aligns the audio block with the video block: true when it goes with it.
bool align_audio(Reader &r)
{
    if (!r.have_audio)
        return false;
    const uint32_t v = r.vd.start_time;
    uint32_t a = r.ad.start_time;
    bool carry = false;
    bool logged = false;
    // The times are whole seconds, so a difference of one is taken as matching: video at 100 goes
    // with audio at 99, 100 or 101.
    if (diff(v, a) <= 1) {
        carry = true;
    } else if (a > v + 1) {
        // Audio at 102 or later for video at 100: this video block is written without sound, and
        // take_audio returns the same audio block for the next one.
        r.future_audio = true;
        logged = true;
    } else {
        STM_INFO("[STM]video(%d) audio(%d) interval(%d)", (int)v, (int)a, (int)(v - a));
        logged = true;
        // Audio is behind, so older blocks are passed over. With video at 100 and audio at 95, the
        // blocks 96 to 98 are skipped and 99 is carried.
        for (;;) {
            int ret = avdm_attach_next_block(AVDM_TYPE_AUDIO, &r.acur, &r.ad);
            // The audio ran out before it caught up; the video goes out alone and nothing is held.
            if (ret != AVDM_OK && ret != AVDM_EOVERWRITTEN) {
                r.have_audio = false;
                carry = false;
                r.future_audio = false;
                break;
            }
            a = r.ad.start_time;
            // Also ends when the audio leaps past the video, say from 95 to 104. That block is
            // then carried now and not held.
            if (diff(v, a) <= 1 || a > v + 1) {
                carry = true;
                break;
            }
        }
    }
    // Every audio block goes out once: a block written now is not held for
    // the next video block.
    if (carry)
        r.future_audio = false;
    if (logged)
        STM_INFO("[STM]carry_audio(%d) future_audio(%d) v(%d)-a(%d) %d", carry ? 1 : 0, r.future_audio ? 1 : 0,
                 (int)v, (int)a, (int)diff(v, a));
    return carry;
}

// Copies no media data: first points into the attached block, so the cursor must stay attached
// until the writer has returned. The memset also clears the flags and the reserved words for the
// writers.
void fill_block(RecGopBlock *b, const AvdmBlockDesc &d)
{
    memset(b, 0, sizeof *b);
    b->start_time = d.start_time;
    b->end_time = d.end_time;
    b->unit_count = d.unit_count;
    b->codec = d.codec ? 1 : 0;
    b->total = d.bytes;
    b->first = d.data;
}

bool rec_active(uint8_t s) { return s == REC_EV_ACTIVE || s == REC_EV_ENDING; }

// Step 6 and 11 of a block: the event states under the channel mutex.
void take_event_states(RecGopBlock *vb, bool split)
{
    rec_channel_lock();
    RecEventRecord *plan = rec_record_locked(REC_TYPE_PLAN);
    // Read before anything below can change the plan record, so the flag and the copied states
    // come from the same moment.
    const bool timed = plan->state != REC_EV_IDLE;
    bool detection = false, any_alarm = false;
    // An ending alarm counts for detection but not for any_alarm. With one alarm ending and no
    // other active, the block therefore carries both detection 1 and no_detection 1.
    for (uint32_t t = 2; t < REC_EVENT_TYPES; t++) {
        uint8_t s = rec_record_locked(t)->state;
        any_alarm |= s == REC_EV_ACTIVE;
        detection |= rec_active(s);
    }
    uint8_t raw[REC_EVENT_TYPES] = {};
    // While the plan is not idle only the plan's own state goes into the block and the other types
    // stay 0; otherwise each type's state is copied.
    if (timed) {
        raw[REC_TYPE_PLAN] = plan->state;
        // The ended state is already in raw, so this block still reports it whatever the call does
        // to the record.
        if (plan->state == REC_EV_ENDED)
            set_event_type_state(0, REC_TYPE_PLAN, 0, 0);
    } else {
        for (uint32_t t = 0; t < REC_EVENT_TYPES; t++)
            raw[t] = rec_record_locked(t)->state;
    }
    for (uint32_t t = 0; t < REC_EVENT_TYPES; t++) {
        RecEventRecord *r = rec_record_locked(t);
        uint8_t s = raw[t];
        // On a split an event with an open entry is cut. One that just ended becomes 4; one still
        // going, and the plan even when ended, is treated as active. As entry_open is now 0, the
        // latter comes out below as 1, a new start.
        if (split && r->entry_open) {
            if (s == REC_EV_ENDED && t != REC_TYPE_PLAN)
                s = 4;
            else if (s != 0)
                s = REC_EV_ACTIVE;
            r->entry_open = 0;
        }
        // entry_open tells a start from a continuation: an active type gives 1 without an open
        // entry and 2 with one. An ended type without an open entry gives 0, since there is
        // nothing to close.
        if (s == REC_EV_ACTIVE || s == REC_EV_ENDING)
            vb->event_state[t] = r->entry_open ? 2 : 1;
        else if (s == REC_EV_ENDED)
            vb->event_state[t] = r->entry_open ? 3 : 0;
        else if (s == 4)
            vb->event_state[t] = 4;
        else
            vb->event_state[t] = 0;
    }
    rec_channel_unlock();
    vb->no_detection = any_alarm ? 0 : 1;
    vb->timed = timed ? 1 : 0;
    vb->detection = detection ? 1 : 0;
    EventCtx_ExpireTypeStates(get_sys_uptime());
    // Must come before the clearing below, so that the last block of a detection still carries its
    // kinds.
    EventCtx_GetActiveTypes(vb->kinds);
    if (!detection)
        EventCtx_ClearTypeStates();
}

// Step 12: the event pictures of the push messages.
void take_event_pictures(RecGopBlock *vb)
{
    for (uint32_t t = 0; t < REC_EVENT_TYPES; t++) {
        // The mutex is taken per type and released before the picture is written, so handlers that
        // need it do not wait for the card.
        rec_channel_lock();
        RecEventRecord *r = rec_record_locked(t);
        if (!rec_photo_pending_locked(t) || !r->in_progress || r->pic_saved) {
            rec_channel_unlock();
            continue;
        }
        // The picture is meant for a later moment than this block; the record stays as it is and a
        // later block can serve it.
        if (r->pic_time > vb->start_time) {
            rec_channel_unlock();
            break;
        }
        r->pic_time = vb->start_time;
        // Turns "goes on" into "starts in this block" for the alarm type, so that an entry begins
        // at the block the picture is taken from. take_event_states must have filled the states
        // before.
        if (t != REC_TYPE_ALARM && vb->event_state[REC_TYPE_ALARM] == 2)
            vb->event_state[REC_TYPE_ALARM] = 1;
        // Clears the result of an earlier picture, so a failed write leaves zeros and not old
        // data.
        memset(r->pic_result, 0, sizeof r->pic_result);
        const uint8_t sub = r->push_sub_type;
        rec_channel_unlock();
        int fd = stm_open(0, STM_TYPE_MSG_PUSH, 0, 1);
        if (fd < 0) {
            // Without a descriptor the message is pushed anyway, without a saved picture. The & 63
            // keeps the shift inside the 64-bit mask.
            push_msg(1, 1ull << (sub & 63), vb->start_time);
            STM_ERR("[STM]Open stm fd failed");
            continue;
        }
        StmPhotoRequest req{};
        // Takes the first unit of the block, past its 24-byte header, with the length from the
        // big-endian word at offset 8. The length is cut to what the block holds: with total 1000
        // and a stated 2000, 976 bytes are used. A shorter block leaves the request without data.
        if (vb->first && vb->total >= 24) {
            req.data = vb->first + 24;
            req.length = get_be32(vb->first + 8);
            if (req.length > vb->total - 24)
                req.length = vb->total - 24;
        }
        req.start_time = vb->start_time;
        req.kind = vb->codec ? 2 : 0;
        // One bit per type over 64-bit words: type 70 sets bit 6 of word 1.
        req.mask[t / 64] = 1ull << (t % 64);
        // Filled without the mutex and copied into the record under it, so other readers see the
        // result and pic_saved change together.
        uint8_t result[80] = {};
        if (stm_write_photo(fd, &req, result) != 0) {
            STM_ERR("[STM]Save photo failed");
        } else {
            rec_channel_lock();
            memcpy(r->pic_result, result, sizeof result);
            r->pic_saved = 1;
            rec_channel_unlock();
        }
        stm_close_photo(fd);
    }
}

// Aftercare of a write on the older layout: keeps the snapshot index, the open-entry marks and the
// index flush in step with what reached the card.
void after_write_v1(RecordCtx *c, Reader &r, RecGopBlock *vb, int ret)
{
    if (ret == 0) {
        SnapshotIndex_BlockWritten(vb->start_time, vb->end_time, vb->no_detection);
        uint32_t now = get_sys_uptime();
        if (rec_index_flush_due(SnapshotIndex_EventTime(), now))
            c->flush_request = 1;
        r.write_error = false;
        if (g_newly_formatted.load()) {
            STM_INFO("[STM]stm_write success, reset flag g_newly_formatted!");
            g_newly_formatted = 0;
        }
        rec_channel_lock();
        // The marks move only after a good write. If the block that starts an event fails,
        // entry_open stays 0 and the next block reports the start again. State 4 needs no branch,
        // because the split already cleared its mark.
        for (uint32_t t = 0; t < REC_EVENT_TYPES; t++) {
            uint8_t s = vb->event_state[t];
            if (s == 1 || s == 2)
                rec_record_locked(t)->entry_open = 1;
            else if (s == 0 || s == 3)
                rec_record_locked(t)->entry_open = 0;
        }
        rec_channel_unlock();
    } else {
        SnapshotIndex_ClipEnd();
        STM_ERR("[STM]write data to storage error!");
        r.write_error = true;
    }
    // Runs after a failed write too, so a requested flush does not wait for the next good block.
    if (c->flush_request.load()) {
        stm_flush_index(c->stm_fd);
        c->flush_request = 0;
    }
}

void after_write_v2(RecordCtx *c)
{
    uint32_t len = EventCtx_GetDetEventLength();
    // Only a detection longer than 5 is checked against the flush window. Its start is now minus
    // its length, so uptime 1000 and length 30 give 970; the guard keeps the subtraction from
    // wrapping.
    if (len > 5) {
        uint32_t now = get_sys_uptime();
        if (rec_index_flush_due(now > len ? now - len : 0, now))
            c->flush_request = 1;
    }
    if (c->flush_request.load()) {
        StgDisk_RefTake();
        // Finishing the file is this layout's answer to a flush request. The argument is 0 here,
        // unlike the 1 in end_recording, because the recording goes on.
        if (StgDisk_IsAvailable() == 0 && mp4_storage_is_open())
            StgMod_FinishFile(0);
        StgDisk_RefRelease();
        c->flush_request = 0;
    }
}

// One recorded block (steps 5 to 15). The blocks stay held by the cursors.
void record_block(RecordCtx *c, Reader &r)
{
    // Comes before the checks that may reject the video block, so audio matched to a rejected
    // block is not held for the next one.
    const bool carry = align_audio(r);
    RecGopBlock vb, ab;
    fill_block(&vb, r.vd);
    fill_block(&ab, r.ad);
    // ad may hold an old or empty descriptor; ab is handed to the writers only when this is true.
    const bool with_audio = carry && r.have_audio && r.ad.unit_count > 0 && r.ad.data;
    const RecSettings *set = rec_settings();

    // Step 7: the first blocks of continuous recording that started before
    // the plan said so. Only until a block from after the change has been
    // written: a clock set back later would otherwise put every new block
    // "before" the change and stop continuous recording for as long.
    if (rec_get_mode() == 2 && rec_get_prev_mode() == 0 && vb.end_time < rec_get_mode_time() &&
        r.last_end < rec_get_mode_time()) {
        STM_INFO("[STM]time record set time %u, gop start/end time: %u ~ %u, abandon", (unsigned)rec_get_mode_time(),
                 (unsigned)vb.start_time, (unsigned)vb.end_time);
        // An early return leaves the last_ values alone, so the next block is still measured
        // against the last accepted one.
        return;
    }
    if (!rec_gop_time_ok(vb.start_time, vb.end_time, r.vd.gop_duration)) {
        STM_ERR("[STM]gop time error, start_time: %u, end_time: %u", (unsigned)vb.start_time, (unsigned)vb.end_time);
        return;
    }
    bool split = false;
    const uint32_t p = r.last_end;
    const int gap =
        rec_block_gap(r.last_start, p, r.last_pts, vb.start_time, r.vd.first_pts, set->time_jump_threshold);
    if (gap == REC_GAP_LATE) {
        // The frames stopped for a while (a stalled encoder, a loaded
        // machine) while the clock kept its pace: the same recording goes on.
        STM_INFO("[STM]late frames, gop start_time: %u, stopped time: %u, no time jump", (unsigned)vb.start_time,
                 (unsigned)p);
    } else if (gap != REC_GAP_NONE) {
        STM_INFO("[STM]time jump, gop start_time: %u, stopped time: %u", (unsigned)vb.start_time, (unsigned)p);
        // The clock went back: the new times would overlap those in the open file, so a new one is
        // always asked for.
        if (p > vb.start_time)
            vb.new_file = 1;
        // Forward jumps need the setting and more than the threshold. With a threshold of 10 and a
        // last end of 1000, a block starting at 1011 asks for a new file and one at 1010 does not.
        if (set->time_jump_enabled && vb.start_time > p && vb.start_time - p > set->time_jump_threshold) {
            if (g_newly_formatted.load())
                STM_INFO("[STM]Newly formatted, not force new file evenif time jump.");
            else
                vb.new_file = 1;
        }
        // The events are split at the jump even when the file goes on, so no entry spans the hole
        // in time.
        split = true;
    }
    if (r.last_codec != 255 && r.last_codec != vb.codec) {
        vb.new_file = 1;
        STM_INFO("[STM]codec changed from %d to %d", (int)r.last_codec, (int)vb.codec);
        split = true;
    }
    // Needs the final value of split, and must run before the pictures, which may still change the
    // alarm state it sets.
    take_event_states(&vb, split);
    take_event_pictures(&vb);
    r.last_codec = vb.codec;
    r.last_end = vb.end_time;
    r.last_start = vb.start_time;
    r.last_pts = r.vd.first_pts;
    // A max_record_time of 0 switches this limit off.
    if (set->max_record_time && stm_open_event_longer_than(0, set->max_record_time))
        vb.new_file = 1;
    // Counts the audio only when it will be written, so the size check sees what the writer will
    // get.
    if (mp4_storage_check_file_size(vb.unit_count + (with_audio ? ab.unit_count : 0),
                                    vb.total + (with_audio ? ab.total : 0)))
        vb.new_file = 1;

    // Read once, so the write call, the name in the log and the aftercare belong to the same
    // layout.
    const bool v1 = StgDisk_IsV1Layout();
    uint32_t t0 = mono_ms();
    int ret = v1 ? stm_write(c->stm_fd, &vb, with_audio ? &ab : nullptr, nullptr)
                 : StgMod_Write(&vb, with_audio ? &ab : nullptr);
    uint32_t cost = mono_ms() - t0;
    const char *name = v1 ? "stm_write" : "StgMod_Write";
    if (cost > 600)
        STM_WARN("[STM]%s time_cost(%dms) ret(%d) new(%d) v_gop(%dKB) a_gop(%dKB) ", name, (int)cost, ret,
                 (int)vb.new_file, (int)(vb.total / 1024), (int)(with_audio ? ab.total / 1024 : 0));
    // Logged only when the result changes; a card that keeps failing would otherwise add a line
    // for each block.
    if (ret != r.last_ret)
        STM_INFO("[STM]%s ret: %d -> %d", name, r.last_ret, ret);
    if (ret == 0)
        r.file_dirty = true;
    if (v1)
        after_write_v1(c, r, &vb, ret);
    else
        after_write_v2(c);
    r.last_ret = ret;
}

// Each pass reads the state afresh and takes one of three ways: stopped, it closes the recording
// and sleeps on run_w; in "pre" it closes and sleeps on status_w; otherwise it fetches video, then
// audio, and writes one block. The helpers return to this loop instead of waiting on, so a stop or
// exit is noticed soon.
void *record_thread(void *arg)
{
    auto *c = static_cast<RecordCtx *>(arg);
    prctl(PR_SET_NAME, "record", 0, 0, 0);
    Reader r;
    while (c->run_state.load() != REC_RUN_EXITING) {
        if (c->run_state.load() == REC_RUN_STOPPED) {
            // Taken before the clean-up, which may be slow: a record_start during it changes the
            // counter and the wait below returns at once.
            uint64_t seq = pair_seq(&c->run_w);
            release_blocks(r);
            end_recording(r);
            rec_reset_event_records(1);
            if (rec_get_mode() == 3) {
                // rec_ctx_request_status reads and rewrites the status under this mutex; storing
                // without it could be overwritten by a transition already under way.
                pthread_mutex_lock(&c->status_w.mutex);
                c->status = REC_STATUS_PRE;
                pthread_mutex_unlock(&c->status_w.mutex);
            }
            if (c->run_state.load() == REC_RUN_STOPPED)
                pair_wait(&c->run_w, seq, 1000);
            // The next run picks its first blocks anew, with the pre-record choice made again.
            r.first_video = r.first_audio = true;
            r.future_audio = false;
            continue;
        }
        if (c->status.load() == REC_STATUS_PRE) {
            uint64_t seq = pair_seq(&c->status_w);
            if (StgDisk_IsV1Layout()) {
                SnapshotIndex_ClipEnd();
                rec_channel_lock();
                // No clip is open any more, so the first block of the next recording must report
                // its events as starting and not as going on.
                for (uint32_t t = 0; t < REC_EVENT_TYPES; t++)
                    rec_record_locked(t)->entry_open = 0;
                rec_channel_unlock();
                stm_flush_index(c->stm_fd);
            } else {
                end_recording(r);
            }
            // The index flush or file finish above has just done what a pending request would ask
            // for.
            c->flush_request = 0;
            release_blocks(r);
            if (running(c) && c->status.load() == REC_STATUS_PRE)
                pair_wait(&c->status_w, seq, 1000);
            r.future_audio = false;
            r.first_video = r.first_audio = true;
            continue;
        }
        if (take_video(c, r) != 1)
            continue;
        // 0 still records the video, without sound; only -1, given when the recorder stopped
        // during the wait, goes back to the top.
        int a = take_audio(c, r);
        if (a < 0)
            continue;
        record_block(c, r);
    }
    // The cursors live on this thread's stack, so their holds on the stream buffers must be given
    // back before it returns.
    release_blocks(r);
    return nullptr;
}

// Also runs when record_init failed halfway, with some handlers not yet attached. MSG_DMS_CMD
// carries two handlers and is detached once for each.
void detach_handlers()
{
    msg_detach_handler(MSG_RECORD_PLAN_CHANGED, record_plan_action_callback);
    msg_detach_handler(MSG_DMS_CMD, rec_event_cmd);
    msg_detach_handler(MSG_DMS_CMD, rec_record_cmd);
    msg_detach_handler(MSG_EVENT_CHANGE, event_change_callback);
    msg_detach_handler(MSG_COVER_LENS_MASK, record_lens_mask_callback);
    msg_detach_handler(MSG_CLOUD_UPLOAD_READY, record_activity_cb);
}

// Undoes whatever record_init had reached; rec_chn_deinit copes with a missing context, thread or
// descriptor.
int init_fail()
{
    rec_chn_deinit();
    return -1;
}

} // namespace

extern "C" int rec_ctx_create(void)
{
    // A second call keeps the existing context, so record_init can follow a caller that made one
    // alone.
    if (g_record)
        return 0;
    auto *c = new (std::nothrow) RecordCtx();
    if (!c) {
        STM_ERR("[STM]g_record malloc failed");
        return -1;
    }
    pair_init(&c->status_w);
    pair_init(&c->video_w);
    pair_init(&c->audio_w);
    pair_init(&c->run_w);
    c->pairs_made = true;
    c->video_id = AVDM_TYPE_MAIN;
    c->run_state = REC_RUN_STOPPED;
    c->status = REC_STATUS_PRE;
    c->logged_status = REC_STATUS_PRE;
    // The zero left by the constructor would count as an open descriptor in rec_chn_deinit.
    c->stm_fd = -1;
    pthread_mutex_lock(&g_ctx_lock);
    // Published last, when the pairs and the states are set, because other threads reach the
    // context through this pointer.
    g_record = c;
    pthread_mutex_unlock(&g_ctx_lock);
    return 0;
}

// Needs the context from rec_ctx_create. Nothing is undone here on failure: the caller goes
// through rec_chn_deinit, which unregisters the callbacks.
extern "C" int rec_thread_start(void)
{
    RecordCtx *c = g_record;
    if (!c)
        return -1;
    if (avdm_reg_block_cb(AVDM_TYPE_MAIN, video_block_cb, c) != 0) {
        STM_ERR("[STM]record register avdm video block callback failed");
        return -1;
    }
    if (avdm_reg_block_cb(AVDM_TYPE_AUDIO, audio_block_cb, c) != 0) {
        STM_ERR("[STM]record register avdm audio block callback failed");
        return -1;
    }
    if (pthread_create(&c->thread, nullptr, record_thread, c) != 0) {
        STM_ERR("[STM]pthread_create record thread func failed");
        c->run_state = REC_RUN_EXITING;
        return -1;
    }
    // Set only after a successful create, as rec_chn_deinit joins the thread on this flag.
    c->thread_created = true;
    return 0;
}

extern "C" int rec_ctx_ready(void)
{
    return g_record && g_record->pairs_made ? 1 : 0;
}

extern "C" void rec_ctx_set_delays(uint32_t pre, uint32_t delay)
{
    if (!g_record)
        return;
    g_record->pre_record = pre;
    g_record->delay_record = delay;
}

extern "C" void rec_ctx_request_status(int request)
{
    RecordCtx *c = g_record;
    if (!c || !c->pairs_made)
        return;
    // Covers the whole read, decision and store, so two requests at once cannot both act on the
    // same old status.
    pthread_mutex_lock(&c->status_w.mutex);
    uint32_t s = c->status.load();
    bool wake = false;
    // Request 0 leads to recording from "pre" and from "delay". Request 2 leads back to "pre",
    // from recording only while the recorder runs. Other combinations keep the status but still
    // wake the thread.
    if (s == REC_STATUS_PRE && request == 0) {
        s = REC_STATUS_RECORDING;
        wake = true;
    } else if (s == REC_STATUS_RECORDING && request == 2 && c->run_state.load() == REC_RUN_RUNNING) {
        s = REC_STATUS_PRE;
    } else if (s == REC_STATUS_DELAY && request == 2) {
        s = REC_STATUS_PRE;
    } else if (s == REC_STATUS_DELAY && request == 0) {
        s = REC_STATUS_RECORDING;
    }
    c->status = s;
    if (s != c->logged_status) {
        STM_INFO("[STM]rec status change: %s => %s\n", status_name(c->logged_status), status_name(s));
        c->logged_status = s;
    }
    // Every request wakes the thread: a stop while "pre" must be seen too.
    (void)wake;
    // Does the work of pair_wake by hand, since the mutex is already held and pair_wake would lock
    // it again.
    c->status_w.seq++;
    pthread_cond_broadcast(&c->status_w.cond);
    pthread_mutex_unlock(&c->status_w.mutex);
}

extern "C" uint32_t rec_get_status(void)
{
    return g_record ? g_record->status.load() : (uint32_t)REC_STATUS_PRE;
}

extern "C" uint32_t rec_get_run_state(void)
{
    return g_record ? g_record->run_state.load() : (uint32_t)REC_RUN_EXITING;
}

extern "C" int rec_is_initialised(void)
{
    return g_record && g_record->initialised.load() ? 1 : 0;
}

// Only raises the flag. The flush stays with the record thread, which owns the writes, and happens
// after its next block or when it enters "pre".
extern "C" void update_index_in_record_thread(void)
{
    if (g_record)
        g_record->flush_request = 1;
}

// Says whether the index must be flushed now, for an event that began at t, and moves or closes
// the window on the way. An upload message at 100 sets the deadline to 110. For an event from 50,
// calls before 110 return 0, the one at 110 returns 1 and closes the window.
extern "C" int rec_index_flush_due(uint32_t t, uint32_t now)
{
    pthread_mutex_lock(&g_window_lock);
    int flush = 0;
    const uint32_t L = g_last_upload;
    if (g_flush_deadline == 0) {
        flush = 0;
    } else if (L + 17 < now) {
        // The window lapses without a flush once the last upload message is more than 17 back:
        // with that message at 100 it holds at 117 and closes at 118.
        g_flush_deadline = 0;
    } else if (t + 9 >= g_flush_deadline) {
        // The event began less than 10 before the deadline. With deadline 110 and t 103, a last
        // upload at 100 closes the window, as it came before the event; one at 105 moves the
        // deadline to 115.
        if (L < t)
            g_flush_deadline = 0;
        else
            g_flush_deadline = L + 10;
    } else if (now >= g_flush_deadline) {
        flush = 1;
        // An upload message at or after the deadline opens the next round: with both at 110 the
        // new deadline is 120.
        g_flush_deadline = L >= g_flush_deadline ? L + 10 : 0;
    }
    pthread_mutex_unlock(&g_window_lock);
    return flush;
}

extern "C" int record_activity_cb(uint32_t, const void *, uint32_t)
{
    uint32_t now = get_sys_uptime();
    pthread_mutex_lock(&g_window_lock);
    // Only the first message sets the deadline. Later ones move just g_last_upload, so a steady
    // stream of messages cannot keep pushing the flush away.
    if (g_flush_deadline == 0)
        g_flush_deadline = now + 10;
    g_last_upload = now;
    pthread_mutex_unlock(&g_window_lock);
    return 0;
}

extern "C" int record_start(void)
{
    RecordCtx *c = g_record;
    // Returns 0 here as well, so the result does not tell whether recording began;
    // rec_get_run_state does.
    if (!c || !c->pairs_made || !stm_sd_is_available() || c->lens_mask.load())
        return 0;
    pthread_mutex_lock(&c->run_w.mutex);
    uint32_t expected = REC_RUN_STOPPED;
    // Moves only from stopped to running, so a late start cannot call back a thread that is told
    // to exit.
    c->run_state.compare_exchange_strong(expected, REC_RUN_RUNNING);
    c->run_w.seq++;
    pthread_cond_broadcast(&c->run_w.cond);
    pthread_mutex_unlock(&c->run_w.mutex);
    STM_INFO("[STM]record started");
    return 0;
}

// Returns without waiting for the thread, which releases its blocks and closes the recording on
// its next pass.
extern "C" int record_stop(void)
{
    RecordCtx *c = g_record;
    if (!c || !c->pairs_made)
        return 0;
    pthread_mutex_lock(&c->status_w.mutex);
    uint32_t expected = REC_RUN_RUNNING;
    c->run_state.compare_exchange_strong(expected, REC_RUN_STOPPED);
    pthread_mutex_unlock(&c->status_w.mutex);
    // The thread may be asleep on any of these three. run_w is left out, because it sleeps there
    // only when already stopped.
    pair_wake(&c->status_w);
    pair_wake(&c->video_w);
    pair_wake(&c->audio_w);
    // A deadline left from this run must not cause a flush in the next one.
    window_clear();
    STM_INFO("[STM]record stopped");
    return 0;
}

extern "C" int record_lens_mask_callback(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < 4) {
        STM_ERR("[STM]lens mask mbuf is NULL.");
        return -1;
    }
    RecordCtx *c = g_record;
    if (!c)
        return -1;
    uint32_t v;
    // Copied, because the message data need not be aligned for a 32-bit read.
    memcpy(&v, data, 4);
    // Stored before the branch, since record_start refuses to start while the mask is set.
    c->lens_mask = v;
    if (v) {
        STM_INFO("[STM]lens mask enabled, stop record");
        record_stop();
    } else {
        STM_INFO("[STM]lens mask disabled, start record");
        time_t now = orva_time(nullptr);
        // Set before the start, so the running thread already passes over blocks filmed behind the
        // mask. A failed or negative time becomes 0, which passes over nothing.
        c->lens_off_time = now < 0 ? 0 : (uint32_t)now;
        record_start();
    }
    return 0;
}

// Builds the recorder from the inside out: context, settings, channel, thread, descriptor and last
// the message handlers, which may then rely on all of it. Most failures undo everything through
// init_fail; an existing context makes the call return 0 without doing anything.
extern "C" int record_init(void)
{
    if (g_record)
        return 0;
    if (sd_init_jpeg_stream() != 0) {
        STM_ERR("[STM]init jpeg stream failed.\n");
        return init_fail();
    }
    if (rec_ctx_create() != 0)
        return init_fail();
    RecordCtx *c = g_record;
    snapshot_set_card(stm_sd_is_available, sd_snapshot_save);
    // A failure here is only logged: recording goes on without the snapshot index.
    if (SnapshotIndexMod_Init() != 0)
        STM_ERR("[STM]SnapshotIndexMod_Init() fail.");
    uint32_t lens = 0;
    if (ds_read("/lens_mask/lens_mask_info", &lens, sizeof lens) != (int)sizeof lens) {
        STM_LOG(LOG_LEVEL_BASE, "[STM]record get lens mask info failed.");
        // A short read may have filled part of the value, so it is set back to "not masked".
        lens = 0;
    }
    c->lens_mask = lens;
    load_rectime_restriction_cfg();
    load_time_jump_threshold_cfg();
    reload_record_adv_config();
    reload_record_audio_config();
    ds_update_sd_available_info();
    // Must precede the thread, which takes the channel mutex even while stopped.
    if (rec_chn_init() != 0)
        return init_fail();
    if (rec_thread_start() != 0)
        return init_fail();
    // May come after the thread start, because the thread uses the descriptor only past its
    // stopped branch.
    c->stm_fd = stm_open(0, STM_TYPE_VIDEO, 1, 1);
    if (c->stm_fd < 0) {
        STM_ERR("[STM]storage is not prepared for writing");
        return init_fail();
    }
    if (msg_attach_handler(MSG_RECORD_PLAN_CHANGED, record_plan_action_callback) != 0) {
        STM_ERR("[STM]record plan event msg handler attached failed");
        return init_fail();
    }
    if (msg_attach_handler(MSG_EVENT_CHANGE, event_change_callback) != 0) {
        STM_ERR("[STM]event_change msg handler attached failed");
        return init_fail();
    }
    if (msg_attach_handler(MSG_COVER_LENS_MASK, record_lens_mask_callback) != 0) {
        STM_ERR("[STM]record lens mask event msg handler attached failed.");
        return init_fail();
    }
    if (msg_attach_handler(MSG_DMS_CMD, rec_event_cmd) != 0) {
        STM_ERR("[STM]face gallery dms cmd handle attached failed.");
        return init_fail();
    }
    if (msg_attach_handler(MSG_DMS_CMD, rec_record_cmd) != 0) {
        STM_ERR("[STM]record dms cmd handle attached failed.");
        return init_fail();
    }
    if (msg_attach_handler(MSG_CLOUD_UPLOAD_READY, record_activity_cb) != 0) {
        STM_ERR("[STM]event push msg handler attached failed.");
        return init_fail();
    }
    c->initialised = 1;
    c->flush_request = 0;
    return 0;
}

// Takes the recorder apart in reverse: handlers and callbacks go first, so nothing new reaches the
// context; then the thread is joined, and only after that are the mutexes, the descriptor and the
// context freed.
extern "C" int rec_chn_deinit(void)
{
    detach_handlers();
    SnapshotIndexMod_Exit();
    RecordCtx *c = g_record;
    if (c) {
        if (avdm_unreg_block_cb(AVDM_TYPE_MAIN, video_block_cb) != 0)
            STM_LOG(LOG_LEVEL_BASE, "[STM]record unregister avdm video block callback failed");
        if (avdm_unreg_block_cb(AVDM_TYPE_AUDIO, audio_block_cb) != 0)
            STM_LOG(LOG_LEVEL_BASE, "[STM]record unregister avdm audio block callback failed");
        if (c->thread_created && c->run_state.load() != REC_RUN_EXITING) {
            // Stored before the wakes. The thread either sees the new state in its check or finds
            // the counter changed in pair_wait, so the join need not sit out a full wait.
            c->run_state = REC_RUN_EXITING;
            pair_wake(&c->run_w);
            pair_wake(&c->status_w);
            pair_wake(&c->video_w);
            pair_wake(&c->audio_w);
        }
        if (c->thread_created)
            pthread_join(c->thread, nullptr);
        // The thread takes the channel mutex: it goes once the thread is gone.
        rec_chn_destroy();
        pthread_mutex_lock(&g_ctx_lock);
        g_record = nullptr;
        pthread_mutex_unlock(&g_ctx_lock);
        if (c->pairs_made) {
            pair_destroy(&c->status_w);
            pair_destroy(&c->video_w);
            pair_destroy(&c->audio_w);
            pair_destroy(&c->run_w);
        }
        // After the join, because the thread writes and flushes through this descriptor.
        if (c->stm_fd >= 0)
            stm_close(c->stm_fd);
        delete c;
    } else {
        rec_chn_destroy();
    }
    window_clear();
    sd_deinit_jpeg_stream();
    STM_INFO("[STM]record_exit over");
    return 0;
}
