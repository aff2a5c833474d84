// The play thread "playback" and its two lanes (see playback.h): event
// walk, file access per lane, seek and overlap guard, pacing, speeds, one
// output timeline across events and files, and the two-buffer hand-over to
// the transmit layer.
//
// Locks of a lane: the state lock serialises start, cancel and pause with
// each other (the play thread never takes it); the frame lock orders the
// hand-over with the transmit thread. Flags the thread reads without a lock
// are atomics. The thread owns the lane's event state, frame record,
// reader and its copy of the events it walks.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "media/avdc/avdc_types.h"
#include "platform/orva_time.h"
#include "storage/card/stg_disk.h"
#include "storage/card/stg_layout.h"
#include "storage/card/stm_log.h"
#include "storage/playback/playback.h"
#include "storage/card/stm_v1_store.h"
#include "platform/orva_root.h"
#include "storage/record/mp4_storage_read.h"

namespace {

// Lane numbers PB_LANE_PLAY and PB_LANE_DOWNLOAD index g_lanes, and both belong to client sequence
// 1.
constexpr int k_lanes = 2;
// The longest sleep in one pass of a lane, 10 ms. Longer waits are split into passes, so the other
// lane gets its turn and stop or pause requests are seen quickly.
constexpr int64_t k_slice_us = 10000;
// The smallest step of the video timeline when a new event's own times lie behind what was already
// sent. Fast speeds shift it down.
constexpr int64_t k_min_step_us = 66667;
// At codes 7 and up, the time that must pass after a frame was read and handed over in one pass
// before the next read.
constexpr uint64_t k_throttle_ms = 250;
// Number of 10 ms polls that cancel and pause make, so each gives up after about 10 s.
constexpr int k_control_polls = 1001;

int64_t mono_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// nanosleep writes the remaining time back into ts, so a sleep broken by a signal continues with
// what is left rather than starting over.
void sleep_us(int64_t us)
{
    if (us <= 0)
        return;
    struct timespec ts = {(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The one frame read from the file but not yet handed over. It survives across passes while it
// waits for its time or for a free buffer. The data is borrowed from the reader and copied only at
// hand-over, so no further read may happen while it is pending.
struct Frame {
    bool pending = false;
    bool pace = false;
    const uint8_t *data = nullptr;
    uint32_t length = 0;
    uint64_t pts = 0;
    uint64_t ms = 0;
    int32_t utc = 0;
    uint8_t kind = 0;
    uint8_t type = 0;
};

// The part of one event being sent. `ev` points into the lane's own events vector, so that vector
// must not change while an event is open.
struct EventDesc {
    const event_entry *ev = nullptr;
    uint32_t start = 0, end = 0;
    // With 1, the normal end of this event also ends the lane's output.
    uint32_t last = 0;
    // Mode 1 sends frames in real time (play); mode 2 sends them as fast as they are taken
    // (download).
    uint32_t mode = 0;
};

struct Lane {
    pthread_mutex_t state_lock;
    // Set by lane_start and cleared by the thread when the walk is over. Cancel and pause poll it.
    std::atomic<uint32_t> active{0};
    pthread_mutex_t frame_lock;
    pthread_cond_t cond;
    AvdmWakeCallback cb = nullptr;     // under the frame lock
    void *priv = nullptr;
    // A non-null data pointer means the frame is filled but not yet taken. pb_lane_take clears the
    // descriptor, which is what lets the thread go on.
    AvdmUnitDesc desc[2] = {};
    // The buffers grow as needed and are kept between frames; destroy_playback_buf frees them.
    uint8_t *buf[2] = {nullptr, nullptr};
    uint32_t buf_size[2] = {0, 0};
    uint8_t media[2] = {255, 255};
    // Number of the buffer filled last: 1 or 2, with 0 for none. The buffer index is this minus 1.
    uint8_t last_filled = 0;
    // How the output ended: 0 not ended, 1 ran to its end, 2 broken off by a stop or an error.
    // pb_lane_take resets it once it has seen it.
    uint32_t end_state = 0;
    // Output times of video and audio in microseconds. They run on across events and files and
    // restart at 0 with each walk.
    uint64_t out_v = 0, out_a = 0;
    std::atomic<uint32_t> speed{PB_SPEED_NORMAL};
    uint64_t handover_ms = 0;
    int32_t open_file_id = -1;
    // pause_req is the wish of the control side and paused is the thread's answer, so a pause is
    // complete only when both agree.
    std::atomic<uint8_t> force_stop{0}, pause_req{0}, paused{0};
    std::atomic<uint32_t> start_flag{0};
    uint8_t type_flags[PB_EVENT_TYPES];
    // request (written by the start operations before the lane starts)
    uint32_t req_seq = 1;
    int32_t req_start = 0, req_end = 0, req_index = -1;
    // walk
    bool walking = false;
    // The time up to which the walk has got. Events that end at or before it are passed over,
    // which avoids repeating overlapping parts.
    uint32_t walk_time = 0;
    // Counts failed events of a play walk. A negative value marks the download of one single
    // event.
    int walk_errors = 0;
    uint32_t index = 0;
    std::vector<event_entry> events;   // the lane's own copy of the list it walks
    std::vector<event_entry> next_events;  // the copy taken with the request
    bool next_filled = false;
    bool list_has_array = false;
    // True when the search behind the list finished, which tells a day without events from a list
    // that was never loaded.
    bool list_filled = false;
    // event state
    bool file_open = false;
    EventDesc ed;
    // File times of the last frames of this event; -1 means none has been read yet.
    int64_t last_raw_v = -1, last_raw_a = -1;
    // File time in microseconds since the event's first video frame. It decides when the part is
    // over.
    int64_t acc = 0;
    uint64_t cur_ms = 0;
    uint32_t key_count = 0;
    uint32_t ev_utc = 0;
    int32_t seek_pos = 0;
    // Seconds of this event still wanted, counted from its first frame.
    uint32_t remaining = 0;
    // Decode end of the last video frame handed over from the open file, in 90 kHz ticks. It is
    // compared at the next seek to avoid sending the same pictures twice.
    uint32_t cmp_video_sample_time = 0;
    Frame frame;
    int64_t due_us = 0;
    int64_t wait_us = 0;
    uint64_t read_ms = 0;             // clock reading of the throttle check of this pass
    // file
    Mp4StorageReader reader{};
    bool reader_open = false;
    int video_code = 0, audio_code = 0;
    uint32_t last_decode_end = 0;
    PbLaneStats stats{};
};

Lane g_lanes[k_lanes];
std::atomic<int> g_exit{0};
pthread_t g_thread;
std::atomic<int> g_running{0};
bool g_inited = false;

const char *tf(bool v) { return v ? "true" : "false"; }

// Rebuilds the 64-bit mask from the flag bytes, to be compared with an event's mask. Types from 64
// up play no part in it.
uint64_t lane_mask(const Lane &l)
{
    uint64_t m = 0;
    for (int t = 0; t < 64; t++)
        if (l.type_flags[t])
            m |= 1ull << t;
    return m;
}

uint32_t local_day(uint32_t t)
{
    time_t tt = (time_t)t;
    struct tm tm;
    orva_localtime_r(&tt, &tm);
    return (uint32_t)tm.tm_mday;
}

uint32_t end_of_local_day(uint32_t t)
{
    time_t tt = (time_t)t;
    struct tm tm;
    orva_localtime_r(&tt, &tm);
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 59;
    return (uint32_t)orva_mktime_local(&tm);
}

// ---- file access per lane (current layout; the older layout finds no file) ----

int file_open(Lane &l, const event_entry *ev)
{
    char path[512];
    if (StgDisk_IsV1Layout()) {
        // Older-layout data files are found by their short name.
        char dev[600];
        if (get_filepath_by_id(ev->file_id, 0, STM_MOUNT_DIR, dev, sizeof dev) != 0)
            return -1;
        if (orva_path(dev, path, sizeof path) < 0)
            return -1;
    } else if (!get_mp4_filepath((int)ev->file_id, path, sizeof path)) {
        return -1;
    }
    if (mp4_storage_open_read(0, path, &l.reader) != 0)
        return -1;
    // Set only once the open succeeded, so file_close never closes a reader that was not opened.
    l.reader_open = true;
    mp4_storage_get_codec(&l.reader, &l.video_code, &l.audio_code);
    l.stats.files_opened++;
    return 0;
}

void file_close(Lane &l)
{
    if (l.reader_open)
        mp4_storage_close_read(&l.reader);
    l.reader_open = false;
}

// Seconds from the event's mark at which reading starts, or -1.
int file_seek(Lane &l, const event_entry *ev, uint32_t second)
{
    if (!l.reader_open)
        return -1;
    // Offset into the event: start 1000 and second 1030 give 30. A second of 0, or one at or
    // before the event's start, gives 0.
    uint32_t pos = second && second > ev->start_time ? second - ev->start_time : 0;
    if (StgDisk_IsV1Layout()) {
        // From the file's start (no event marks in these files): the
        // recorded seconds before the time; the frames' times count from
        // the same origin.
        uint32_t at = (uint32_t)stm_v1_seek_seconds(1, ev->file_id, ev->start_time + pos);
        if (mp4_storage_seek(&l.reader, 0, at, 0) != 0)
            return -1;
        return (int)at;
    }
    // The offset counts from the mark of this entry in the file, which can hold several events.
    // The frame code later adds the mark's time to work out which time the first frame should
    // have.
    if (mp4_storage_seek(&l.reader, 1, pos, ev->entry_id) != 0)
        return -1;
    return (int)pos;
}

// ---- hand-over ----

int fill_frame_info_to_ps(Lane &l, int li)
{
    // The two buffers alternate: after buffer 1 the second is filled, otherwise the first. The
    // frame taken last therefore stays readable while the next one is written.
    const int b = l.last_filled == 1 ? 1 : 0;
    // This is the length plus 24, rounded up to a multiple of 4: 100 gives 124 and 101 gives 128.
    // The sum is done in 64 bits so that a huge length is refused below and does not wrap to a
    // small size.
    const uint64_t need = ((uint64_t)l.frame.length + 27) & ~3ull;
    if (need > UINT32_MAX)
        return -1;
    if (!l.buf[b]) {
        l.buf[b] = static_cast<uint8_t *>(calloc(1, (size_t)need));
        if (!l.buf[b]) {
            STM_ERR("[STM]index%d playback buffer%d calloc size 0x%x failed", li, b, (unsigned)need);
            return -1;
        }
        l.buf_size[b] = (uint32_t)need;
    } else if (l.buf_size[b] < need) {
        // The result goes to a separate pointer, because a failed realloc leaves the old buffer
        // allocated and it must still be freed later.
        uint8_t *nb = static_cast<uint8_t *>(realloc(l.buf[b], (size_t)need));
        if (!nb) {
            STM_ERR("[STM]index%d playback buffer%d realloc size 0x%x failed", li, b, (unsigned)need);
            return -1;
        }
        l.buf[b] = nb;
        l.buf_size[b] = (uint32_t)need;
    }
    memset(l.buf[b], 0, AVDM_UNIT_HEADER_LEN);
    l.buf[b][12] = l.frame.kind;
    l.buf[b][13] = l.frame.type;
    memcpy(l.buf[b] + AVDM_UNIT_HEADER_LEN, l.frame.data, l.frame.length);
    AvdmUnitDesc &d = l.desc[b];
    d.data = l.buf[b];
    d.size = l.frame.length + AVDM_UNIT_HEADER_LEN;
    d.pts = l.frame.pts;
    d.time = (int64_t)l.frame.utc;
    // The 64-bit millisecond time travels in two 32-bit words, the low half first.
    d.reserved[0] = (uint32_t)l.frame.ms;
    d.reserved[1] = (uint32_t)(l.frame.ms >> 32);
    if (l.frame.kind == 0)
        l.media[b] = l.video_code == 27 ? AVDC_CODEC_H264 : AVDC_CODEC_H265;
    else
        l.media[b] = l.audio_code == 144 ? AVDC_CODEC_G711A : AVDC_CODEC_G711U;
    l.last_filled = (uint8_t)(b + 1);
    return 0;
}

// ---- events ----

int event_stop_parse_mp4(Lane &l, int result)
{
    // Ends the current event. Result 0 means it was played normally: for the last event this
    // becomes 1 and ends the output, for others the walk goes on. Any other result breaks the
    // output off with end state 2, closes the file and is returned unchanged.
    l.file_open = false;
    pthread_mutex_lock(&l.frame_lock);
    if (result == 0 && l.ed.last) {
        l.end_state = 1;
        result = 1;
    } else if (result == 0) {
        pthread_mutex_unlock(&l.frame_lock);
        return 0;   // the data file stays open for the next event
    } else {
        l.end_state = 2;
    }
    l.last_filled = 0;
    pthread_mutex_unlock(&l.frame_lock);
    // Dropped before the file is closed, because its data still points to what the reader
    // supplied.
    l.frame.pending = false;
    if (l.reader_open)
        STM_INFO("[STM]close current file, id: %u", (unsigned)l.open_file_id);
    file_close(l);
    l.open_file_id = -1;
    return result;
}

int event_play_mp4(Lane &l, bool skip)
{
    // A skipped event goes through the normal stop. If it is the last one, the output still ends
    // properly and the walk gets 1; otherwise it gets 0 and moves on.
    if (skip) {
        STM_LOG(LOG_LEVEL_BASE, "[STM]skip event");
        return event_stop_parse_mp4(l, 0);
    }
    const event_entry *ev = l.ed.ev;
    if (!ev) {
        STM_ERR("[STM]EVENT PLAY ERROR!");
        return -1;
    }
    uint32_t search = std::max(ev->start_time, l.ed.start);
    if (l.ed.start > ev->end_time)
        return 0;
    bool was_open = true;
    // Neighbouring events often share a data file, so the open reader is kept when the id matches.
    // A new file also resets the overlap mark, because times of different files cannot be
    // compared.
    if ((int32_t)ev->file_id != l.open_file_id || !l.reader_open) {
        was_open = false;
        l.cmp_video_sample_time = 0;
        if (l.reader_open) {
            STM_INFO("[STM]close current file, id: %u", (unsigned)l.open_file_id);
            file_close(l);
        }
        STM_INFO("[STM]Playback or download opens new file, id: %u", (unsigned)ev->file_id);
        if (file_open(l, ev) != 0) {
            STM_ERR("[STM]STM_OPEN ERROR!");
            l.open_file_id = -1;
            return -1;
        }
        l.open_file_id = (int32_t)ev->file_id;
    }
    // Allows a single corrected seek, so the loop runs at most twice.
    bool guarded = false;
    int pos;
    uint32_t duration;
    for (;;) {
        // The seconds from the search time to the wanted end: end 1060 and search 1030 give 30. At
        // or past the end it is 0, and the first video frame then ends the event without being
        // sent.
        if (search >= l.ed.end && l.ed.end > l.ed.start) {
            duration = 0;
        } else {
            duration = l.ed.end > search ? l.ed.end - search : 0;
        }
        STM_INFO("[STM]event:starttime:%u endtime:%u \tsearch time : %u, event duration: %u", ev->start_time,
                 ev->end_time, search, duration);
        pos = file_seek(l, ev, search);
        if (pos < 0) {
            STM_ERR("[STM]Fail to seek\n");
            return event_stop_parse_mp4(l, -1);
        }
        if (!was_open || guarded)
            break;
        guarded = true;
        // How far the last sent picture reaches beyond the seek point, in 90 kHz ticks. With a
        // last end of 1000000, a position of 10 s (900000) and a mark at 50000, the overlap is
        // 50000. That is less than a second, so fix becomes 0 + 1 and the search moves on by 1 s.
        const int64_t diff = (int64_t)l.cmp_video_sample_time - 90000ll * pos -
                             (int64_t)mp4_storage_seek_mark_time(&l.reader);
        if (diff <= 0)
            break;
        const uint32_t fix = (uint32_t)(diff / 90000 + 1);
        STM_INFO("[STM]Time jump forword, search again.cmp_video_sample_time = %d, diff_time = %d, fix_time = %d\n",
                 (int)l.cmp_video_sample_time, (int)diff, (int)fix);
        search += fix;
    }
    l.last_raw_v = l.last_raw_a = -1;
    l.file_open = true;
    l.ev_utc = search;
    l.seek_pos = pos;
    l.remaining = duration;
    l.acc = 0;
    l.key_count = 0;
    // Pacing counts from now, so time spent opening and seeking does not have to be caught up.
    l.due_us = mono_us();
    l.wait_us = 0;
    l.frame.pending = false;
    return 2;
}

// 2 keep going, 3 paused, else the result of stopping the event.
int event_deal_next_frame(Lane &l, int li)
{
    // One pass first answers control requests, then hands over a waiting frame, and reads a new
    // one only when none waits. After a read the loop comes round again, so a frame that is due
    // goes out in the same pass.
    for (;;) {
        // Pausing keeps the file open and any pending frame in place, so playback resumes with
        // exactly the next frame.
        if (l.pause_req) {
            STM_LOG(LOG_LEVEL_BASE, "[STM]Client %d is paused.", li + 1);
            l.paused = 1;
            return 3;
        }
        if (l.paused) {
            STM_INFO("[STM]Client %d is restored.", li + 1);
            l.paused = 0;
            // The schedule restarts at the moment of resuming; otherwise the length of the pause
            // would be made up by sending frames without any wait.
            l.due_us = mono_us();
        }
        // This comes after the pause test, which returns early. lane_cancel therefore clears
        // pause_req before it sets force_stop.
        if (l.force_stop) {
            STM_INFO("[STM]Client %d's playback is forced to be stopped", li + 1);
            return event_stop_parse_mp4(l, 1);
        }
        if (l.frame.pending && l.frame.pace) {
            const int64_t now = mono_us();
            // If more than one slice is left, the lane sleeps one slice and returns with the frame
            // still pending. A shorter rest is slept here and the frame goes out in this pass.
            if (l.due_us > now) {
                l.wait_us = l.due_us - now;
                if (l.wait_us > k_slice_us) {
                    sleep_us(k_slice_us);
                    l.read_ms = 0;   // handed over in a later pass: no throttle time
                    return 2;
                }
                sleep_us(l.wait_us);
            }
            l.wait_us = 0;
            // Its waiting is done, so later passes that only wait for a free buffer do not pace it
            // again.
            l.frame.pace = false;
        }
        if (l.frame.pending) {
            pthread_mutex_lock(&l.frame_lock);
            const int prev = l.last_filled;
            // Waits until the previous frame has been taken. Together with the alternating buffers
            // this keeps the data of a taken unit untouched until the next one is taken.
            while (prev && l.desc[prev - 1].data) {
                struct timespec ts;
                clock_gettime(CLOCK_MONOTONIC, &ts);
                // Waits at most 10 ms and then returns with the frame pending, so a slow reader on
                // one lane does not hold up the other. The deadline uses the monotonic clock,
                // which pb_lanes_init also set for the condition.
                ts.tv_nsec += 10 * 1000000;
                if (ts.tv_nsec >= 1000000000) {
                    ts.tv_sec++;
                    ts.tv_nsec -= 1000000000;
                }
                int r = pthread_cond_timedwait(&l.cond, &l.frame_lock, &ts);
                if (r == ETIMEDOUT) {
                    pthread_mutex_unlock(&l.frame_lock);
                    l.read_ms = 0;
                    return 2;
                }
                if (r != 0) {
                    pthread_mutex_unlock(&l.frame_lock);
                    STM_ERR("[STM]pthread_cond_timedwait return errno(%d)", r);
                    return event_stop_parse_mp4(l, -1);
                }
                if (l.force_stop || g_exit) {
                    pthread_mutex_unlock(&l.frame_lock);
                    return 2;
                }
            }
            if (fill_frame_info_to_ps(l, li) != 0) {
                pthread_mutex_unlock(&l.frame_lock);
                STM_ERR("[STM]fill_frame_info_to_ps failed due to memory lack");
                return event_stop_parse_mp4(l, -1);
            }
            if (l.frame.kind == 0) {
                l.cmp_video_sample_time = l.last_decode_end;
                l.stats.last_video_pts = l.frame.pts;
            }
            l.stats.frames++;
            // The callback runs with the frame lock held. It may wake another thread, but it must
            // not take a unit or change the callback itself, because both need this lock.
            if (l.cb)
                l.cb(l.priv);
            pthread_mutex_unlock(&l.frame_lock);
            l.frame = Frame();
            l.wait_us = 0;
            // The throttle counts a frame handed over in the pass that read
            // it; one that waited records 0, so the next check passes.
            l.handover_ms = l.read_ms;
            l.read_ms = 0;
            return 2;
        }
        const uint32_t speed = l.speed;
        if (speed >= 7) {
            const uint64_t now_ms = (uint64_t)(mono_us() / 1000);
            // Avoids an unsigned wrap in the subtraction below if the stored time were ever ahead
            // of the clock.
            if (l.handover_ms > now_ms)
                l.handover_ms = 0;
            if (now_ms - l.handover_ms < k_throttle_ms) {
                sleep_us(k_slice_us);
                return 2;
            }
            l.read_ms = now_ms;
        } else {
            l.read_ms = (uint64_t)(mono_us() / 1000);
        }
        Mp4StorageFrame f;
        int r = mp4_storage_next_frame(&l.reader, &f);
        if (r == 1) {
            STM_INFO("[STM]Finish to play current mp4 file");
            return event_stop_parse_mp4(l, 0);
        }
        if (r != 0 || !f.data || !f.length) {
            STM_ERR("[STM]Parse mp4 failed (%d, %u bytes)", r, f.length);
            return event_stop_parse_mp4(l, -1);
        }
        const int64_t raw = (int64_t)f.pts_us;
        if (f.kind == 0) {
            int64_t delta = 0;
            uint32_t utc = 0;
            // The first video frame of an event sets where the event joins the output timeline and
            // which clock time it carries.
            if (l.last_raw_v < 0) {
                if (l.remaining == 0)
                    return event_stop_parse_mp4(l, 0);
                if (l.out_v == 0) {
                    l.out_v = (uint64_t)raw;
                } else if (speed <= 5) {
                    // Up to normal speed the timeline follows the file's times when they lie
                    // ahead. When they lie behind, it steps on by the distance between video and
                    // audio, at least 66667. With video at 10000000, audio at 9900000 and a file
                    // time of 2000000, the new time is 10100000, so it never runs backwards.
                    if ((uint64_t)raw >= l.out_v) {
                        l.out_v = (uint64_t)raw;
                    } else {
                        uint64_t gap = l.out_v > l.out_a ? l.out_v - l.out_a : l.out_a - l.out_v;
                        l.out_v += std::max<uint64_t>(gap, k_min_step_us);
                    }
                } else {
                    // At fast speeds events join by a fixed short step: 33333 at code 6 and 4166
                    // at code 9.
                    l.out_v += (uint64_t)(k_min_step_us >> (speed - 5));
                }
                STM_INFO("[STM]pts: %llu, I:%d", (unsigned long long)l.out_v, f.key == 1);
                // The file time the first frame should have: the seek second plus the event's
                // mark, turned from 90 kHz ticks into microseconds. A mark of 90000 gives 1000000.
                const int64_t expected = 1000000ll * l.seek_pos +
                                         (int64_t)mp4_storage_seek_mark_time(&l.reader) * 100 / 9;
                // The reader may start elsewhere than asked. A frame 2.5 s late moves the clock
                // time on by 2 s and shortens the part by 2 s, as long as more than that remains.
                if (raw > expected) {
                    const uint32_t add = (uint32_t)((raw - expected) / 1000000);
                    l.ev_utc += add;
                    if (add < l.remaining)
                        l.remaining -= add;
                    if (add)
                        STM_INFO("[STM]add %d s", (int)add);
                } else if (raw < expected) {
                    // A frame 3.2 s early moves the clock time back by 3 s and lengthens the part
                    // by 3 s, so the event still ends at the same moment.
                    const uint32_t minus = (uint32_t)((expected - raw) / 1000000);
                    l.ev_utc -= minus;
                    l.remaining += minus;
                    if (minus)
                        STM_INFO("[STM]minus %d s", (int)minus);
                }
                utc = l.ev_utc;
                l.key_count++;
                l.cur_ms = 1000ull * l.ev_utc;
            } else {
                delta = raw - l.last_raw_v;
                l.acc += delta;
                // A part is ended only at a key frame, so the frames between the wanted end and
                // the next key frame are still sent. Only key frames, and the first frame of an
                // event, carry a clock time; the others keep 0.
                if (f.key == 1) {
                    // Half a second is added for rounding. With 10 s wanted, a key frame at 9.4 s
                    // is sent with clock time plus 9, and one at 9.6 s ends the part.
                    if (l.remaining && l.acc + 500000 < (int64_t)l.remaining * 1000000) {
                        utc = l.ev_utc + (uint32_t)((l.acc + 500000) / 1000000);
                        l.key_count++;
                    } else {
                        return event_stop_parse_mp4(l, 0);   // the part is over; this key frame is not sent
                    }
                }
                // The recorded time advances by the full step, while the output time is shortened
                // for fast speeds below: 40000 becomes 10000 at code 7.
                l.cur_ms += (uint64_t)(delta / 1000);
                if (speed > 5)
                    delta >>= (speed - 5);
                l.out_v += (uint64_t)delta;
            }
            // Updated even for frames that are then left out, because the next step is measured
            // from the frame before it.
            l.last_raw_v = raw;
            l.last_decode_end = (uint32_t)f.decode_end;
            // Code 7 sends key frames only, code 8 every second and code 9 every fourth. The count
            // starts at 1 in each event, so code 8 begins with its second key frame.
            bool send = true;
            if (speed == 7)
                send = f.key == 1;
            else if (speed == 8)
                send = f.key == 1 && l.key_count % 2 == 0;
            else if (speed == 9)
                send = f.key == 1 && l.key_count % 4 == 0;
            if (!send)
                continue;
            l.frame.pending = true;
            l.frame.data = f.data;
            l.frame.length = f.length;
            l.frame.pts = l.out_v;
            l.frame.ms = l.cur_ms;
            l.frame.utc = (int32_t)utc;
            l.frame.kind = 0;
            l.frame.type = (uint8_t)(f.key == 1 ? 1 : 2);
            // Only play is paced, and the first frame of an event goes out at once because its
            // step is 0. The due time grows by the step and is not set from the clock, so small
            // delays even out over the following frames.
            if (l.ed.mode == 1 && delta != 0) {
                l.due_us += delta;
                l.frame.pace = true;
            }
            continue;
        }
        // audio: only at the normal speed
        if (speed != PB_SPEED_NORMAL)
            continue;
        // Audio that starts behind its own timeline is moved to the video's, keeping its distance
        // to the picture. With file times 2050000 for audio and 2000000 for video and a video
        // output time of 10100000, it becomes 10150000.
        if (l.last_raw_a < 0) {
            if (l.out_a && (uint64_t)raw < l.out_a)
                l.out_a = (uint64_t)(raw + (int64_t)l.out_v - (l.last_raw_v < 0 ? 0 : l.last_raw_v));
            else
                l.out_a = (uint64_t)raw;
        } else if (raw > l.last_raw_a) {
            l.out_a += (uint64_t)(raw - l.last_raw_a);
        }
        l.last_raw_a = raw;
        l.frame.pending = true;
        // Audio has no schedule of its own. It follows the video frames around it, which are
        // paced, and shares their recorded time.
        l.frame.pace = false;
        l.frame.data = f.data;
        l.frame.length = f.length;
        l.frame.pts = l.out_a;
        l.frame.ms = l.cur_ms;
        l.frame.utc = 0;
        l.frame.kind = 1;
        l.frame.type = 0;
    }
}

// ---- walks ----

// The lane's own copy of the list it walks, taken by the start operation
// with the request (under the client's list lock), so a search that
// replaces the client's list later changes nothing here.
void copy_list(Lane &l, int)
{
    // Takes over the list left by pb_lane_set_request and drops the one of the previous walk. This
    // is done only at the start of a walk, when no event points into the vector.
    l.events.swap(l.next_events);
    l.next_events.clear();
    l.list_filled = l.next_filled;
    l.list_has_array = !l.events.empty();
}

// First-event rule: index and second to start from.
uint32_t first_event(const Lane &l, uint32_t second, uint32_t *index)
{
    const uint64_t mask = lane_mask(l);
    // The first wanted event in list order decides. With events 100 to 200 and 300 to 400, second
    // 150 gives entry 0 at 150, and 250 gives entry 1 at 300. For 500 the index is the list size,
    // which ends the walk at once.
    for (uint32_t i = 0; i < l.events.size(); i++) {
        const event_entry &e = l.events[i];
        if (!(e.event_mask & mask))
            continue;
        if (e.start_time >= second) {
            *index = i;
            return e.start_time;
        }
        if (e.start_time < second && e.end_time >= second) {
            *index = i;
            return second;
        }
    }
    *index = (uint32_t)l.events.size();
    return second;
}

// Marks the walk as over. lane_step then clears the lane's active flag, once no file event is open
// either.
void lane_end(Lane &l) { l.walking = false; }

// Advances lane 0's walk after an event ended with `r` until an event is
// being played (the file open) or the walk is over.
void play_walk(Lane &l, int li, int r, bool after_event, bool skipped)
{
    for (;;) {
        if (after_event) {
            if (r == 1) {
                lane_end(l);
                return;
            }
            // Up to three failed events in one walk are passed over; the fourth ends it. Successes
            // in between do not reset the count.
            if (r == -1 && ++l.walk_errors > 3) {
                STM_ERR("[STM]%s: Client %d's event play error!\n", __func__, li + 1);
                lane_end(l);
                return;
            }
            // Moves forward only. An event that overlaps the one just played then starts where
            // that one ended.
            if (!skipped && l.ed.end > l.walk_time)
                l.walk_time = l.ed.end;
            l.index++;
        }
        after_event = true;
        if (l.index >= l.events.size() || g_exit || l.force_stop) {
            lane_end(l);
            return;
        }
        if (!l.list_has_array) {
            STM_ERR("[STM]fatal error");
            lane_end(l);
            return;
        }
        const event_entry &e = l.events[l.index];
        // An event is passed over when it is already covered by the walk or when none of its types
        // is wanted.
        skipped = l.walk_time >= e.end_time || !(e.event_mask & lane_mask(l));
        l.ed.ev = &e;
        l.ed.start = l.walk_time;
        l.ed.end = e.end_time;
        l.ed.mode = 1;
        // An event that runs past midnight is cut at 23:59:59 of its first day if the walk is
        // still in that day. For 23:50 to 00:10, a start at 23:55 ends at 23:59:59, while a start
        // at 00:05 plays on to 00:10.
        const uint32_t dend = local_day(e.end_time);
        if (dend != local_day(e.start_time) && dend != local_day(l.walk_time))
            l.ed.end = end_of_local_day(e.start_time);
        // This goes by the place in the list, not by type. An unwanted final event still counts as
        // last, and skipping it ends the output.
        l.ed.last = l.index + 1 == l.events.size() ? 1 : 0;
        if (!skipped || l.ed.last)
            STM_INFO("[STM]client_index:%d start time: %u, end time: %u, playback start time: %ld, end time: %ld, "
                     "event type: %llu, skip event: %s, last event: %s\n",
                     li, e.start_time, e.end_time, (long)l.ed.start, (long)l.ed.end,
                     (unsigned long long)e.event_mask, tf(skipped), tf(l.ed.last));
        r = event_play_mp4(l, skipped);
        if (r == 2 || r == 3)
            return;
    }
}

void play_walk_start(Lane &l, int li)
{
    copy_list(l, li);
    l.walking = true;
    l.out_v = l.out_a = 0;
    l.walk_errors = 0;
    // A finished search without events is treated as a last event that is already over, so the
    // reader is told of a normal end rather than waiting for frames.
    if (l.list_filled && l.events.empty()) {
        STM_INFO("[STM]stop because event_cnt 0");
        l.ed = EventDesc();
        l.ed.last = 1;
        event_stop_parse_mp4(l, 0);
        lane_end(l);
        return;
    }
    uint32_t idx;
    l.walk_time = first_event(l, (uint32_t)l.req_start, &idx);
    l.index = idx;
    play_walk(l, li, 0, false, false);
}

// Lane 1 over a time range.
void download_walk(Lane &l, int li, int r, bool after_event, bool skipped)
{
    // Works like play_walk, with two differences: any failed event ends the whole download, and
    // the walk is bounded by the requested end.
    for (;;) {
        if (after_event) {
            if (r == -1) {
                STM_ERR("[STM]%s: Client %d's event download error!\n", __func__, li + 1);
                lane_end(l);
                return;
            }
            if (r == 1) {
                STM_LOG(LOG_LEVEL_BASE, "[STM]PFLAG_END");
                lane_end(l);
                return;
            }
            if (!skipped && l.ed.end > l.walk_time)
                l.walk_time = l.ed.end;
            STM_LOG(LOG_LEVEL_BASE, "[STM]Download event num %d over", (int)l.index);
            l.index++;
        }
        after_event = true;
        if (l.index >= l.events.size() || g_exit || l.force_stop) {
            lane_end(l);
            return;
        }
        const event_entry &e = l.events[l.index];
        skipped = e.end_time <= l.walk_time;
        if (!skipped && e.start_time >= (uint32_t)l.req_end) {
            STM_INFO("[STM]Find all events, Start time: %lu, end time: %lu", (unsigned long)l.req_start,
                     (unsigned long)l.req_end);
            lane_end(l);
            return;
        }
        l.ed.ev = &e;
        // Both ends are clipped to the request: for an event from 100 to 200 and a request from
        // 150 to 180, only 150 to 180 is sent.
        l.ed.start = std::max(l.walk_time, e.start_time);
        l.ed.end = std::min(e.end_time, (uint32_t)l.req_end);
        l.ed.mode = 2;
        const bool last_entry = l.index + 1 == l.events.size();
        const bool next_after = !last_entry && (uint32_t)l.req_end <= l.events[l.index + 1].start_time;
        // The event is last when the list ends with it, when the requested end falls inside it, or
        // when the next event starts at or after that end. The output then ends with this event,
        // without touching the next one.
        l.ed.last = last_entry || (uint32_t)l.req_end <= e.end_time || next_after ? 1 : 0;
        if (skipped && !l.ed.last)
            continue;   // nothing of it is wanted: the next one
        r = event_play_mp4(l, skipped);
        if (r == 2 || r == 3)
            return;
    }
}

void download_walk_start(Lane &l, int li)
{
    copy_list(l, li);
    l.walking = true;
    l.out_v = l.out_a = 0;
    if (!l.list_has_array) {
        STM_WARN("[STM]no events for download");
        lane_end(l);
        return;
    }
    // The range lies wholly before or after the listed events. Merely touching at a boundary
    // counts as outside.
    if ((uint32_t)l.req_start >= l.events.back().end_time || (uint32_t)l.req_end <= l.events.front().start_time) {
        STM_WARN("[STM]time error");
        lane_end(l);
        return;
    }
    // A single chosen event is sent from its start to its end, whatever times the request holds.
    // It is marked last, so its end also ends the output.
    if (l.req_index >= 0) {
        if ((size_t)l.req_index >= l.events.size()) {
            lane_end(l);
            return;
        }
        const event_entry &e = l.events[(size_t)l.req_index];
        l.ed.ev = &e;
        l.ed.start = e.start_time;
        l.ed.end = e.end_time;
        l.ed.last = 1;
        l.ed.mode = 2;
        l.index = (uint32_t)l.req_index;
        l.walk_errors = -1000;   // one event: no walk after it
        int r = event_play_mp4(l, false);
        if (r != 2 && r != 3) {
            if (r == -1)
                STM_ERR("[STM]%s: Client %d's event download error!\n", __func__, li + 1);
            lane_end(l);
        }
        return;
    }
    l.walk_errors = 0;
    uint32_t idx;
    l.walk_time = first_event(l, (uint32_t)l.req_start, &idx);
    // The walk starts at the first entry and passes over those that end by walk_time, so only the
    // time found by first_event is needed.
    l.index = 0;
    download_walk(l, li, 0, false, false);
}

// Does one short piece of work for a lane: starts a walk, or handles the open event and moves on
// when it has ended.
void lane_step(Lane &l, int li)
{
    // The exchange makes each start count once. What an earlier run left behind is closed before
    // the new walk copies its list, because that copy replaces the entries the open event points
    // to.
    if (l.start_flag.exchange(0)) {
        l.cmp_video_sample_time = 0;
        if (li == PB_LANE_PLAY)
            STM_INFO("[STM]Client %d start to play.", 1);
        else
            STM_INFO("[STM]Client %d start to download.", 1);
        if (l.file_open)
            event_stop_parse_mp4(l, 2);
        l.walking = false;
        pthread_mutex_lock(&l.frame_lock);
        // Cleared after the close above, which sets it to 2; otherwise the new run would report
        // the old one's break.
        l.end_state = 0;
        pthread_mutex_unlock(&l.frame_lock);
        l.stats = PbLaneStats();
    }
    if (!l.walking && !l.file_open) {
        l.open_file_id = -1;
        if (li == PB_LANE_PLAY)
            play_walk_start(l, li);
        else
            download_walk_start(l, li);
    } else if (l.file_open) {
        int r = event_deal_next_frame(l, li);
        if (r != 2 && r != 3) {
            if (li == PB_LANE_PLAY)
                play_walk(l, li, r, true, false);
            else if (l.walk_errors < 0) {
                if (r == -1)
                    STM_ERR("[STM]%s: Client %d's event download error!\n", __func__, li + 1);
                else
                    STM_INFO("[STM]Download event, size: %u ret:%d ps[client_index].force_stop:%d\n",
                             l.ed.ev ? l.ed.ev->data_size : 0, r, (int)l.force_stop);
                lane_end(l);
            } else {
                download_walk(l, li, r, true, false);
            }
        }
    }
    if (!l.walking && !l.file_open) {
        pthread_mutex_lock(&l.frame_lock);
        // Kept in the statistics as well, because pb_lane_take resets the lane's own value.
        l.stats.end_state = l.end_state;
        pthread_mutex_unlock(&l.frame_lock);
        // Comes last: lane_cancel waits for this flag, and the caller may replace the request as
        // soon as it drops.
        l.active = 0;
    }
}

// A single thread serves both lanes in turn, one step each, so a step must never block for long.
void *play_thread(void *)
{
    pthread_setname_np(pthread_self(), "playback");
    while (!g_exit) {
        bool busy = false;
        for (int i = 0; i < k_lanes; i++)
            if (g_lanes[i].active && !g_lanes[i].paused)
                busy = true;
        if (!busy) {
            // a paused lane still notices its restore and stop requests
            for (int i = 0; i < k_lanes; i++) {
                Lane &l = g_lanes[i];
                if (l.active && l.paused && (!l.pause_req || l.force_stop))
                    lane_step(l, i);
            }
            sleep_us(k_slice_us);
            continue;
        }
        for (int i = 0; i < k_lanes; i++) {
            Lane &l = g_lanes[i];
            if (l.active)
                lane_step(l, i);
        }
    }
    // The thread closes its files itself on the way out, as it owns the readers. Clearing the
    // active flags also frees anyone still polling them.
    for (Lane &l : g_lanes) {
        if (l.file_open || l.reader_open)
            event_stop_parse_mp4(l, 2);
        l.walking = false;
        l.active = 0;
    }
    return nullptr;
}

// Checks both numbers in one place: only client sequence 1 has lanes, and any other gives null.
Lane *lane_of(uint32_t seq, int lane)
{
    if (seq != 1 || lane < 0 || lane >= k_lanes)
        return nullptr;
    return &g_lanes[lane];
}

int lane_start(uint32_t seq, int lane)
{
    Lane *l = lane_of(seq, lane);
    if (!l)
        return -1;
    if (pthread_mutex_lock(&l->state_lock) != 0)
        return -1;
    l->force_stop = 0;
    l->pause_req = 0;
    l->paused = 0;
    // Set before active. The thread steps a lane only when it is active, so it cannot begin the
    // run without seeing the start flag and clearing the old state.
    l->start_flag = 1;
    l->active = 1;
    pthread_mutex_unlock(&l->state_lock);
    return 0;
}

int lane_cancel(uint32_t seq, int lane)
{
    Lane *l = lane_of(seq, lane);
    if (!l)
        return -1;
    STM_INFO("[STM]client_id is %d", (int)seq);
    if (pthread_mutex_lock(&l->state_lock) != 0)
        return -1;
    int rc = 0;
    // An idle lane is already stopped and gives 0. Otherwise the thread is asked to stop and the
    // call waits until it has, or returns -1 after about 10 s. The state lock is held throughout,
    // so no start or pause can come in between.
    if (l->active) {
        l->pause_req = 0;
        l->force_stop = 1;
        // Wakes the thread if it is waiting for a buffer to be taken.
        pthread_cond_broadcast(&l->cond);
        int i;
        for (i = 0; i < k_control_polls && l->active; i++)
            sleep_us(10000);
        if (l->active)
            rc = -1;
        l->force_stop = 0;
    }
    pthread_mutex_unlock(&l->state_lock);
    return rc;
}

} // namespace

extern "C" void pb_lanes_init(void)
{
    // Both playback_init and start_play_thread call this, so the second call must leave the locks
    // alone.
    if (g_inited)
        return;
    for (Lane &l : g_lanes) {
        pthread_mutex_init(&l.state_lock, nullptr);
        pthread_mutex_init(&l.frame_lock, nullptr);
        pthread_condattr_t ca;
        pthread_condattr_init(&ca);
        // Must match the clock used for the deadline in event_deal_next_frame; with the default
        // clock those waits would be measured against the wrong time.
        pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
        pthread_cond_init(&l.cond, &ca);
        pthread_condattr_destroy(&ca);
        l.speed = PB_SPEED_NORMAL;
        // Every event type is accepted until a request sets its own flags.
        memset(l.type_flags, 1, sizeof l.type_flags);
        memset(l.desc, 0, sizeof l.desc);
        l.last_filled = 0;
        l.media[0] = l.media[1] = 255;
        l.open_file_id = -1;
        l.end_state = 0;
        l.active = 0;
        l.cb = nullptr;
        l.priv = nullptr;
    }
    g_inited = true;
}

// Call only after the thread has been joined, because this destroys the locks it uses.
extern "C" void pb_lanes_release(void)
{
    if (!g_inited)
        return;
    for (int i = 0; i < k_lanes; i++) {
        destroy_playback_buf(i);
        Lane &l = g_lanes[i];
        l.events.clear();
        l.events.shrink_to_fit();
        pthread_mutex_destroy(&l.frame_lock);
        pthread_cond_destroy(&l.cond);
        pthread_mutex_destroy(&l.state_lock);
    }
    g_inited = false;
}

extern "C" int start_play_thread(void)
{
    if (g_running)
        return 0;
    pb_lanes_init();
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        STM_ERR("[STM]Thread attr init error");
        return -1;
    }
    if (pthread_attr_setstacksize(&attr, 524288) != 0) {
        STM_ERR("[STM]Thread attr set stack size error");
        pthread_attr_destroy(&attr);
        return -1;
    }
    // Cleared before the thread is created; a value left from an earlier stop would make the new
    // thread leave at once.
    g_exit = 0;
    if (pthread_create(&g_thread, &attr, play_thread, nullptr) != 0) {
        STM_ERR("[STM]Start play thread error");
        pthread_attr_destroy(&attr);
        return -1;
    }
    pthread_attr_destroy(&attr);
    g_running = 1;
    return 0;
}

extern "C" int stop_play_thread(void)
{
    if (!g_running)
        return 0;
    // Set before the wake-up below, so a thread that was waiting for a buffer sees it and leaves
    // its wait.
    g_exit = 1;
    for (Lane &l : g_lanes) {
        pthread_mutex_lock(&l.frame_lock);
        pthread_cond_broadcast(&l.cond);
        pthread_mutex_unlock(&l.frame_lock);
    }
    pthread_join(g_thread, nullptr);
    g_running = 0;
    return 0;
}

extern "C" int play_thread_running(void) { return g_running ? 1 : 0; }

extern "C" int start_play(uint32_t seq) { return lane_start(seq, PB_LANE_PLAY); }
extern "C" int start_download(uint32_t seq) { return lane_start(seq, PB_LANE_DOWNLOAD); }
extern "C" int cancel_play_thread(uint32_t seq) { return lane_cancel(seq, PB_LANE_PLAY); }
extern "C" int cancel_download(uint32_t seq) { return lane_cancel(seq, PB_LANE_DOWNLOAD); }

extern "C" int pause_or_restore_play_thread(uint32_t seq, int pause)
{
    Lane *l = lane_of(seq, PB_LANE_PLAY);
    if (!l || pthread_mutex_lock(&l->state_lock) != 0)
        return -1;
    // Only the value 1 pauses; anything else restores.
    const uint8_t want = pause == 1 ? 1 : 0;
    if (!l->active) {
        l->pause_req = 0;
        pthread_mutex_unlock(&l->state_lock);
        return 0;
    }
    l->pause_req = want;
    int i;
    // Waits for the thread's answer. A lane that finishes meanwhile also counts as success, since
    // there is nothing left to pause or restore.
    for (i = 0; i < k_control_polls; i++) {
        if (l->paused == want || !l->active)
            break;
        sleep_us(10000);
    }
    const bool ok = l->paused == want || !l->active;
    pthread_mutex_unlock(&l->state_lock);
    if (!ok) {
        STM_ERR("[STM]fail client_id:%d", (int)seq);
        return -1;
    }
    return 0;
}

extern "C" int pb_lane_active(uint32_t seq, int lane)
{
    Lane *l = lane_of(seq, lane);
    return l && g_inited && l->active ? 1 : 0;
}

extern "C" int pb_client_is_playing(uint32_t seq) { return pb_lane_active(seq, PB_LANE_PLAY); }
extern "C" int pb_client_is_downloading(uint32_t seq) { return pb_lane_active(seq, PB_LANE_DOWNLOAD); }

extern "C" int pb_lane_set_speed(uint32_t seq, int lane, uint32_t code)
{
    Lane *l = lane_of(seq, lane);
    // The limits protect the thread's arithmetic, which uses code minus 5 as a shift count.
    if (!l || code < 1 || code > 9)
        return -1;
    l->speed = code;
    return 0;
}

extern "C" uint32_t pb_lane_get_speed(int lane) { return lane >= 0 && lane < k_lanes ? g_lanes[lane].speed.load() : 0; }

extern "C" int pb_lane_set_type_flags(uint32_t seq, int lane, const uint8_t flags[PB_EVENT_TYPES])
{
    Lane *l = lane_of(seq, lane);
    if (!l || !flags)
        return -1;
    memcpy(l->type_flags, flags, PB_EVENT_TYPES);
    return 0;
}

extern "C" int pb_lane_set_callback(uint32_t seq, int lane, AvdmWakeCallback cb, void *priv)
{
    Lane *l = lane_of(seq, lane);
    if (!l || !g_inited)
        return -1;
    // The thread calls back under this same lock, so once this returns, the old callback is not
    // running and will not be called again.
    pthread_mutex_lock(&l->frame_lock);
    l->cb = cb;
    l->priv = priv;
    pthread_mutex_unlock(&l->frame_lock);
    return 0;
}

extern "C" int pb_lane_set_request(int lane, uint32_t seq, const PlaybackRequest *req, const EventList *list)
{
    Lane *l = lane_of(seq, lane);
    if (!l || !req)
        return -1;
    // Copies the entries, so the caller may change its list afterwards. The caller holds the list
    // lock, and the lane must be idle because the thread takes this copy without a lock.
    l->next_events.clear();
    l->next_filled = list && list->search_finished;
    if (list && list->entries && list->count)
        l->next_events.assign(list->entries, list->entries + list->count);
    l->req_seq = seq;
    l->req_start = req->start_time;
    l->req_end = req->end_time;
    l->req_index = req->event_index;
    return 0;
}

// Frees both buffers of a lane and forgets what they held. The thread must not be filling one:
// pb_lane_detach calls this under the frame lock for an inactive lane, pb_lanes_release after the
// thread has ended.
extern "C" void destroy_playback_buf(int lane)
{
    if (lane < 0 || lane >= k_lanes)
        return;
    Lane &l = g_lanes[lane];
    l.last_filled = 0;
    STM_INFO("[STM]Free data_buf 0, size is 0x%x", l.buf_size[0]);
    STM_INFO("[STM]Free data_buf 1, size is 0x%x", l.buf_size[1]);
    for (int b = 0; b < 2; b++) {
        free(l.buf[b]);
        l.buf[b] = nullptr;
        l.buf_size[b] = 0;
        memset(&l.desc[b], 0, sizeof l.desc[b]);
        l.media[b] = 255;
    }
}

extern "C" void pb_lane_detach(int lane)
{
    if (lane < 0 || lane >= k_lanes || !g_inited)
        return;
    Lane &l = g_lanes[lane];
    pthread_mutex_lock(&l.frame_lock);
    pthread_cond_broadcast(&l.cond);
    pthread_mutex_unlock(&l.frame_lock);
    if (lane == PB_LANE_PLAY)
        play_client_clear(1);
    else
        download_client_clear(1);
    pb_lane_set_callback(1, lane, nullptr, nullptr);
    pthread_mutex_lock(&l.frame_lock);
    // A later client must not be told of the end of this one's output.
    l.end_state = 0;
    // Buffers go only once the lane has stopped; a lane that did not stop
    // keeps them (the play thread may still fill one).
    if (!l.active)
        destroy_playback_buf(lane);
    pthread_mutex_unlock(&l.frame_lock);
}

// The cursor's last-taken buffer number (0 none, 1 or 2) lives in its
// `block_seq`, a field the playback source has no other use for; its media
// code goes into `codec`.
extern "C" int pb_lane_take(int lane, AvdmUnitCursor *cursor, AvdmUnitDesc *unit)
{
    if (lane < 0 || lane >= k_lanes || !g_inited)
        return -5;
    Lane &l = g_lanes[lane];
    pthread_mutex_lock(&l.frame_lock);
    // A normal end is reported once, as -5, and takes priority over a frame still in a buffer.
    if (l.end_state == 1) {
        l.end_state = 0;
        pthread_mutex_unlock(&l.frame_lock);
        return -5;
    }
    if (l.end_state == 2) {
        l.end_state = 0;
        // A break is reported as -1 once, and only to a cursor that has already taken a frame. A
        // fresh cursor goes on to the tests below.
        if (cursor->block_seq != 0) {
            cursor->block_seq = 0;
            pthread_mutex_unlock(&l.frame_lock);
            return -1;
        }
    }
    const int f = l.last_filled;
    // Nothing is filled. A cursor that has taken frames is reset and told -1 once; after that it
    // gets -3, which means try again later.
    if (f == 0) {
        int r = -3;
        if (cursor->block_seq != 0) {
            cursor->block_seq = 0;
            r = -1;
        }
        pthread_mutex_unlock(&l.frame_lock);
        return r;
    }
    // The buffer filled last is the one this cursor already took, or its frame is gone, so there
    // is nothing new yet.
    if (f == cursor->block_seq || !l.desc[f - 1].data) {
        pthread_mutex_unlock(&l.frame_lock);
        return -3;
    }
    *unit = l.desc[f - 1];
    // The unit points into the lane's buffer and is not a copy; its data stays unchanged until the
    // next frame is taken.
    cursor->codec = l.media[f - 1];
    l.media[f - 1] = 255;
    cursor->block_seq = (uint16_t)f;
    // Clearing the descriptor is what marks the frame as taken, and the signal lets the thread
    // fill the other buffer.
    memset(&l.desc[f - 1], 0, sizeof l.desc[f - 1]);
    pthread_cond_signal(&l.cond);
    pthread_mutex_unlock(&l.frame_lock);
    return 0;
}

extern "C" void pb_lane_stats(int lane, PbLaneStats *out)
{
    if (!out || lane < 0 || lane >= k_lanes)
        return;
    Lane &l = g_lanes[lane];
    pthread_mutex_lock(&l.frame_lock);
    *out = l.stats;
    // Shows the live end state if it is still set, otherwise the one saved when the lane finished.
    out->end_state = l.end_state ? l.end_state : l.stats.end_state;
    pthread_mutex_unlock(&l.frame_lock);
}
