// The clip upload thread "vorn_care" and the snapshot object (see media.h).
//
// The thread's stack holds the 188232-byte send buffer (one chunk: the
// length in hex, "\r\n", the TS bytes of one unit or piece, "\r\n"); it is
// created with a stack large enough for it.
//
// Audio: every audio unit whose presentation time is not after the video
// unit just sent is carried with it while it lies within 1 s of the video;
// audio further behind is dropped, audio ahead waits for its video.
#include "cloud/vorn_care/media.h"

#include <pthread.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cloud/cloud_msgs.h"
#include "cloud/vorn_care/http_common.h"
#include "cloud/vorn_care/http_request.h"
#include "core/datastore/ds.h"
#include "media/avdm/avdm_reader.h"
#include "media/jpeg/jpeg_stream.h"
#include "media/video_models/video_models.h"
#include "platform/bytes.h"
#include "platform/msg.h"
#include "platform/orva_time.h"
#include "streaming/ts/ts_mux.h"

// Streams a camera clip to a storage server while it is being recorded, and hands out the newest
// JPEG picture for alarms. media_init creates one Clip object and its worker thread;
// start_clips_upload fills in the parameters and moves the state to run, which wakes the thread.
// For that clip the thread builds an Upload that connects, sends the request head, and then loops
// reading video units, packing them and the matching audio, and sending chunks until the state
// leaves run. It closes by filling the statistics and passing them to the report hook. Callers
// steer a running clip through shared fields guarded by the clip lock, such as the end time and
// the state. The snapshot part keeps one attachment to the JPEG ring, separate from the clip
// thread.
#define VC_SRC "media/media"

namespace {

struct Clip {
    pthread_t thread{};
    bool thread_ok = false;
    std::mutex lock;                 // state, step, parameters, end time, stats
    std::condition_variable start_cv;
    int state = CLIP_STATE_EXIT;
    // Progress marker set along the upload: 0 outside an upload, 1 connecting, 2 sending the head,
    // 3 fetching video, 4 packing, 5 sending a chunk. It is atomic because clip_set_step writes it
    // from outside the thread without the lock.
    std::atomic<int> step{0};
    std::mutex send_lock;
    // Non-zero from the moment the head is sent until run() has released everything, so it
    // outlasts the run state while a clip is being wound up.
    int sending = 0;
    std::mutex vlock;
    std::condition_variable vcv;
    // Counts wake-ups, not units. A reader samples it before looking for a unit and waits for it
    // to differ, so a wake-up that falls between the look and the wait is not lost.
    uint64_t vseq = 0;
    std::mutex alock;
    std::condition_variable acv;
    uint64_t aseq = 0;

    uint32_t head_param = 0;
    int64_t start_time = 0;
    char node_url[CLIP_URL_MAX + 1] = {};
    int node_port = 0;
    char standby_url[CLIP_URL_MAX + 1] = {};
    int standby_port = 0;
    char node_ip[16] = {};
    char xtoken[VC_XTOKEN_MAX + 1] = {};
    // 0 means no end is known yet, and the clip runs on until one is set or it is stopped.
    int64_t end_time = 0;
    int64_t first_video_time = 0;
    int encode_type = 0;
    clip_stats stats{};
    clip_debug_info debug{};
};

// Null before media_init and again after media_deinit; the public clip functions test it first.
Clip *g_clip = nullptr;
void (*g_report)(const clip_stats *) = nullptr;

ringbuffer_reader_t g_jpeg = 0;
bool g_jpeg_attached = false;
// True only when the JPEG stream was started here, so that media_deinit does not stop a stream
// that somebody else runs.
bool g_jpeg_started = false;

uint64_t now_ms() { return static_cast<uint64_t>(get_utctime_ms()); }
uint64_t mono_ms() { return orva_get_us() / 1000; }

int state_of(Clip *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->state;
}

// Exit is final: once media_deinit has set it, an upload that ends and asks for idle cannot
// overwrite it. Otherwise the thread would go back to waiting and the join in media_deinit would
// not return.
void set_state(Clip *c, int s)
{
    std::lock_guard<std::mutex> g(c->lock);
    if (c->state != CLIP_STATE_EXIT)
        c->state = s;
}

void set_sending(Clip *c, int v)
{
    std::lock_guard<std::mutex> g(c->send_lock);
    c->sending = v;
}

// Raises the counter under the lock before notifying, so a waiter cannot miss the change between
// testing its condition and going to sleep. It also serves clip_stop and media_deinit as a way to
// cut a wait short.
void video_wake(void *arg)
{
    Clip *c = static_cast<Clip *>(arg);
    {
        std::lock_guard<std::mutex> g(c->vlock);
        c->vseq++;
    }
    c->vcv.notify_all();
}

void audio_wake(void *arg)
{
    Clip *c = static_cast<Clip *>(arg);
    {
        std::lock_guard<std::mutex> g(c->alock);
        c->aseq++;
    }
    c->acv.notify_all();
}

void wait_video(Clip *c, uint64_t seen)
{
    std::unique_lock<std::mutex> g(c->vlock);
    // The 100 ms limit lets the caller look at the clip state again even when no unit arrives or
    // the buffer callback could not be registered.
    c->vcv.wait_for(g, std::chrono::milliseconds(100), [&] { return c->vseq != seen; });
}

// Turns a connection error into the code stored in node_fail and standby_fail: 1 for name
// resolution, 3 for TLS setup or handshake, 2 for the rest.
int fail_class(int err)
{
    if (err == VC_ERR_RESOLVE)
        return 1;
    if (err == VC_ERR_TLS_HANDSHAKE || err == VC_ERR_TLS_SETUP)
        return 3;
    return 2;
}

void telemetry_count(uint32_t item)
{
    uint8_t b[TELEMETRY_EVENT_LEN];
    telemetry_event_pack_count(item, b, sizeof b);
    msg_send(MSG_TELEMETRY_EVENT, b, sizeof b);
}

void telemetry_duration(uint32_t item, double s)
{
    uint8_t b[TELEMETRY_EVENT_LEN];
    telemetry_event_pack_duration(item, s, b, sizeof b);
    msg_send(MSG_TELEMETRY_EVENT, b, sizeof b);
}

// Copies the record under the lock and calls the hook after letting go of it, so the hook may
// itself call functions that take the clip lock.
void report(Clip *c)
{
    clip_stats copy;
    {
        std::lock_guard<std::mutex> g(c->lock);
        copy = c->stats;
    }
    if (g_report)
        g_report(&copy);
}

// One upload, from the connection to the end of the body.
class Upload {
public:
    Upload(Clip *c, TsClipPackage *pkg, uint8_t *buf) : c_(c), pkg_(pkg), buf_(buf) {}
    void run();

private:
    bool connect();
    bool send_head();
    void stream();
    int fetch_video();
    void fetch_audio();
    bool pack_send(const AvdmUnitDesc &u, int codec);
    bool send_chunk(int size);
    void finish();
    void release();

    // The clip, the package and the buffer are borrowed from the thread function and outlive this
    // object. conn_ belongs to the upload and is closed in send_head or finish.
    Clip *c_;
    TsClipPackage *pkg_;
    uint8_t *buf_;
    ztssl_client_ctx *conn_ = nullptr;
    char url_[CLIP_URL_MAX + 1] = {};
    int port_ = 0;
    AvdmUnitCursor vcur_{}, acur_{};
    AvdmUnitDesc vd_{}, ad_{};
    bool v_attached_ = false, a_attached_ = false;
    bool v_first_ = true, a_first_ = true;
    // An audio unit is held in ad_ and not yet dealt with; fetch_audio must not read another over
    // it.
    bool a_pending_ = false;
    // Set at the start and after every break in the stream: video units are skipped until a key
    // frame comes, since the frames in between refer to pictures the receiver does not have.
    bool need_key_ = true;
    // Presentation time of the last video unit handled. It is kept across cursor restarts, which
    // go back to older units, so that these are not sent twice.
    uint64_t last_vpts_ = 0;
    int64_t last_vtime_ = 0;
    int64_t first_vtime_ = 0;
    // Whole seconds of video missing from the clip because of breaks, taken off the reported
    // duration.
    int lost_ = 0;
    uint64_t size_ = 0;
    uint64_t video_bytes_ = 0;
    uint64_t head_ms_ = 0;
    uint32_t end_reason_ = 0;
};

// Detaches only what was attached, so it can be called at any point and more than once. The
// pending audio unit is forgotten with its cursor. To start over, the caller must also set
// v_first_ and a_first_, which are left alone here.
void Upload::release()
{
    if (v_attached_)
        avdm_detach_unit(AVDM_TYPE_MAIN, &vcur_);
    if (a_attached_)
        avdm_detach_unit(AVDM_TYPE_AUDIO, &acur_);
    vcur_ = AvdmUnitCursor{};
    acur_ = AvdmUnitCursor{};
    v_attached_ = a_attached_ = false;
    a_pending_ = false;
}

// Tries the node first, with its known address if there is one, then the standby server by name.
// The cost is stored whether the attempt worked or not; standby_cost stays 0 when the node
// answered. If both fail, the report is sent from here, because finish() does nothing without a
// connection.
bool Upload::connect()
{
    char ip[16];
    {
        std::lock_guard<std::mutex> g(c_->lock);
        std::memcpy(url_, c_->node_url, sizeof url_);
        port_ = c_->node_port;
        std::memcpy(ip, c_->node_ip, sizeof ip);
    }
    c_->step = 1;
    uint64_t t0 = mono_ms();
    int err = 0;
    conn_ = http_connect_server(url_, port_, ip[0] ? ip : nullptr, &err);
    {
        std::lock_guard<std::mutex> g(c_->lock);
        c_->stats.node_cost = static_cast<uint32_t>(mono_ms() - t0);
        if (!conn_)
            c_->stats.node_fail = static_cast<uint32_t>(fail_class(err));
    }
    if (conn_)
        return true;
    VC_PLOG(2, "[VornCare]conn node url err: %d", err);
    {
        std::lock_guard<std::mutex> g(c_->lock);
        // The standby takes the place of the node in the clip and in url_, since send_head builds
        // the request from url_ and must name the server actually connected.
        std::memcpy(c_->node_url, c_->standby_url, sizeof c_->node_url);
        c_->node_port = c_->standby_port;
        std::memcpy(url_, c_->node_url, sizeof url_);
        port_ = c_->node_port;
    }
    t0 = mono_ms();
    conn_ = http_connect_server(url_, port_, nullptr, &err);
    {
        std::lock_guard<std::mutex> g(c_->lock);
        c_->stats.standby_cost = static_cast<uint32_t>(mono_ms() - t0);
        if (!conn_)
            c_->stats.standby_fail = static_cast<uint32_t>(fail_class(err));
    }
    if (conn_)
        return true;
    report(c_);
    set_state(c_, CLIP_STATE_IDLE);
    VC_PLOG(2, "[VornCare]conn stanby server err %d", err);
    return false;
}

bool Upload::send_head()
{
    c_->step = 2;
    char head[VC_HEAD_BUF];
    uint32_t param;
    int64_t start;
    char xt[VC_XTOKEN_MAX + 1];
    {
        std::lock_guard<std::mutex> g(c_->lock);
        param = c_->head_param;
        start = c_->start_time;
        std::memcpy(xt, c_->xtoken, sizeof xt);
    }
    int n = http_build_header(VC_REQ_VIDEO, url_, xt, param, start, 0, 0, head, sizeof head);
    // The head must go out whole: a short write counts as a failure just like an error.
    int w = n > 0 ? http_send_data_block(conn_, head, n) : -1;
    if (n <= 0 || w != n) {
        VC_PLOG(2, "[VornCare]send head err: %d, buf: %d", w, n);
        {
            std::lock_guard<std::mutex> g(c_->lock);
            c_->stats.head_result = 4;
            c_->stats.stop_msg = 4;
        }
        http_close(conn_);
        // Clearing the pointer makes finish() return at once, so the failed clip is reported once
        // and the connection is not closed twice.
        conn_ = nullptr;
        report(c_);
        set_state(c_, CLIP_STATE_IDLE);
        return false;
    }
    // Start of the time span from which finish() works out the upload cost and the transfer rate.
    head_ms_ = mono_ms();
    {
        std::lock_guard<std::mutex> g(c_->lock);
        c_->stats.upload_start = now_ms();
        c_->debug.clips++;
        c_->debug.bytes = 0;
    }
    set_sending(c_, 1);
    VC_LOG(CLOUD_LOG_TRACE, "http clips send head success!\n");
    telemetry_count(43);
    return true;
}

// 0 with a video unit in vd_, 1 to wait, -1 to stop.
int Upload::fetch_video()
{
    c_->step = 3;
    uint64_t seen;
    {
        std::lock_guard<std::mutex> g(c_->vlock);
        // Must be read before the buffer is asked for a unit. Read afterwards, it would already
        // include a unit that arrived in between, and the wait would sleep although there is work.
        seen = c_->vseq;
    }
    int r;
    if (v_first_) {
        // The first read, and each one after a restart, goes back to the start of the pre-record
        // span; later reads follow on from the cursor.
        r = avdm_attach_pre_unit(AVDM_TYPE_MAIN, &vcur_, &vd_);
        if (r == 0) {
            VC_LOG(CLOUD_LOG_TRACE, "after avdm_get_pre_unit, vu: %llu", (unsigned long long)vd_.pts);
            v_first_ = false;
        } else if (r != AVDM_ENONE && r != AVDM_ENOTRUN) {
            VC_PLOG(2, "[VornCare]pre vu err: %d, cnt %d", r, 0);
        }
    } else {
        r = avdm_attach_next_unit(AVDM_TYPE_MAIN, &vcur_, &vd_);
    }
    if (r == AVDM_ENONE || r == AVDM_ENOTRUN || r == AVDM_EINVALID || r == AVDM_EARG) {
        if (r == AVDM_EARG && !v_first_) {
            // A cursor the buffer no longer knows: start over.
            release();
            v_first_ = a_first_ = true;
            need_key_ = true;
        }
        wait_video(c_, seen);
        return 1;
    }
    if (r == AVDM_EOVERWRITTEN) {
        VC_PLOG(2, "[VornCare]video frame overwritten,vu: %lld, au: %lld", (long long)vd_.pts, (long long)ad_.pts);
        // The writer has overtaken the cursor, so reading starts again from the pre-record span.
        // There is no wait here because units are ready; those already sent are filtered out by
        // their presentation time below.
        release();
        v_first_ = a_first_ = true;
        need_key_ = true;
        return 1;
    }
    v_attached_ = true;
    AvdmUnitHeader h{};
    // A unit whose header cannot be read is passed over. The cursor has already moved on, so the
    // next call fetches the following unit.
    if (avdm_unit_header_read(vd_.data, vd_.size, &h) != 0)
        return 1;
    if (vd_.pts <= last_vpts_)
        return 1;   // already sent before a restart
    if (need_key_ && !(h.media == AVDM_MEDIA_VIDEO && h.frame_type == 1))
        return 1;
    // Counts the hole left by a break, measured from the last unit sent to the new key frame. With
    // the last unit at second 100 and the key frame at 105, 105 - 100 - 1 = 4 seconds are lost;
    // neighbouring seconds count as no loss.
    if (need_key_ && last_vtime_ && vd_.time - last_vtime_ > 1)
        lost_ += static_cast<int>(vd_.time - last_vtime_ - 1);
    need_key_ = false;
    if (!first_vtime_) {
        first_vtime_ = vd_.time;
        VC_LOG(CLOUD_LOG_TRACE, "[VornCare]get start unit, vu: %llu", (unsigned long long)vd_.pts);
        std::lock_guard<std::mutex> g(c_->lock);
        c_->first_video_time = vd_.time;
        c_->stats.video_start = static_cast<uint64_t>(vd_.time);
    }
    int64_t end;
    {
        std::lock_guard<std::mutex> g(c_->lock);
        // Read again for each unit, so an end time moved later while the clip runs takes effect at
        // once.
        end = c_->end_time;
    }
    // A unit in the end second itself is still sent: with an end of 200, the first unit at 201
    // ends the clip.
    if (end && vd_.time > end) {
        end_reason_ = CLIP_END_TIME;
        set_state(c_, CLIP_STATE_IDLE);
        return -1;
    }
    return 0;
}

void Upload::fetch_audio()
{
    // A unit still waiting for its video is kept; reading on would overwrite ad_ and lose it.
    if (a_pending_)
        return;
    int r;
    if (a_first_) {
        r = avdm_attach_pre_unit(AVDM_TYPE_AUDIO, &acur_, &ad_);
        if (r == 0) {
            a_first_ = false;
            VC_LOG(CLOUD_LOG_TRACE, "after avdm_get_pre_unit, au: %llu", (unsigned long long)ad_.pts);
        } else if (r != AVDM_ENONE && r != AVDM_ENOTRUN) {
            VC_LOG(CLOUD_LOG_TRACE, "[VornCare]pre au err: %d, cnt %d", r, 0);
        }
    } else {
        r = avdm_attach_next_unit(AVDM_TYPE_AUDIO, &acur_, &ad_);
        if (r == AVDM_EOVERWRITTEN) {
            VC_LOG(CLOUD_LOG_WARN, "[VornCare]audio frame overwritten,vu: %lld,au: %lld", (long long)vd_.pts,
                   (long long)ad_.pts);
            r = 0;
        }
    }
    if (r == 0) {
        a_attached_ = true;
        a_pending_ = true;
    }
}

// Sends the chunk in as many pieces as the link takes. It returns false when the clip was stopped,
// the send failed or the link stood still too long; in the last two cases it also sets the state
// to idle. Only chunks sent in full are added to size_, framing included.
bool Upload::send_chunk(int size)
{
    c_->step = 5;
    int sent = 0;
    uint64_t block_start = 0;
    while (sent < size) {
        // Tested before each attempt, so a stop or a shutdown does not have to wait for a blocked
        // chunk to get through.
        if (state_of(c_) != CLIP_STATE_RUN)
            return false;
        int w = http_send_data(conn_, buf_ + sent, size - sent);
        if (w < 0) {
            if (!http_conn_check(conn_))
                end_reason_ = CLIP_END_LOST;
            VC_PLOG(2, "[VornCare]clips upload err: %d.", w);
            set_state(c_, CLIP_STATE_IDLE);
            return false;
        }
        if (w > 0) {
            sent += w;
            // Any progress restarts the clock: the 50 s limit applies to a link that takes nothing
            // at all, not to a slow one.
            block_start = 0;
        }
        if (sent >= size)
            break;
        uint64_t now = mono_ms();
        if (!block_start)
            block_start = now;
        if (now - block_start >= CLIP_BLOCK_LIMIT_S * 1000ULL) {
            VC_PLOG(2, "[VornCare]clips upload timeout.");
            end_reason_ = CLIP_END_TIMEOUT;
            set_state(c_, CLIP_STATE_IDLE);
            return false;
        }
        VC_LOG(CLOUD_LOG_LOW, "Upload blocking, ts(%d) size(%d) sent(%d)", static_cast<int>(pkg_->ts_len), size, sent);
        // Retry 500 ms later, looking every 100 ms whether the link drains.
        int fd = ztssl_get_fd(conn_);
        for (int i = 0; i < 5; i++) {
            pollfd p{fd, POLLOUT, 0};
            // An error or hang-up also ends the wait, so the next send attempt runs into it
            // straight away.
            if (poll(&p, 1, 100) > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP)))
                break;
        }
    }
    size_ += static_cast<uint64_t>(size);
    std::lock_guard<std::mutex> g(c_->lock);
    c_->debug.bytes = size_;
    return true;
}

// Packs one unit into TS and sends it, going round again while left says that a part of it
// remains. Codec 144 marks audio; other values are the video encode type. False means the upload
// must end.
bool Upload::pack_send(const AvdmUnitDesc &u, int codec)
{
    do {
        c_->step = 4;
        if (ts_clips_get_send_data(&u, pkg_, codec) != 0) {
            VC_LOG(CLOUD_LOG_ERROR, codec == 144 ? "[VornCare]audio pack error." : "[VornCare]video pack error.");
            VC_LOG(CLOUD_LOG_ERROR, "[VornCare]pack err: %d, v(%d) a(%d).", -1, codec != 144, codec == 144);
            // A unit that cannot be packed is given up, but the clip goes on: left is cleared so
            // that nothing of it is carried over, and true is returned. Video then resumes at the
            // next key frame.
            pkg_->left = 0;
            need_key_ = true;
            return true;
        }
        // An empty chunk must not be sent, because a length of 0 marks the end of a chunked body.
        // The continue jumps to the loop condition, so any remaining part is still fetched.
        if (pkg_->ts_len == 0)
            continue;
        // With 376 TS bytes the length line is "178\r\n", so n is 5 and the whole chunk is 5 + 376
        // + 2 = 383 bytes. Eight hex digits, the line end and the terminating zero fit into the 16
        // bytes allowed.
        int n = std::snprintf(reinterpret_cast<char *>(buf_), 16, "%x\r\n", static_cast<unsigned>(pkg_->ts_len));
        std::memcpy(buf_ + n, pkg_->data, pkg_->ts_len);
        std::memcpy(buf_ + n + pkg_->ts_len, "\r\n", 2);
        if (!send_chunk(n + static_cast<int>(pkg_->ts_len) + 2))
            return false;
        if (codec != 144)
            video_bytes_ += pkg_->ts_len;
    } while (pkg_->left > 0);
    return true;
}

void Upload::stream()
{
    int codec;
    {
        std::lock_guard<std::mutex> g(c_->lock);
        // Taken once per clip: a change through set_clips_encode_type applies from the next
        // upload.
        codec = c_->encode_type;
    }
    while (state_of(c_) == CLIP_STATE_RUN) {
        int r = fetch_video();
        if (r < 0)
            break;
        if (r > 0)
            continue;
        if (!pack_send(vd_, codec))
            break;
        // Set only after the whole unit was handled. fetch_video uses these two values to skip
        // repeats and to measure gaps after a restart.
        last_vpts_ = vd_.pts;
        last_vtime_ = vd_.time;
        {
            std::lock_guard<std::mutex> g(c_->lock);
            c_->stats.video_end = static_cast<uint64_t>(vd_.time);
        }
        // The audio up to this video unit.
        bool ok = true;
        // The bound keeps a long backlog of audio from holding up the video; what is left over is
        // taken after the next video unit.
        for (int guard = 0; guard < 256 && ok; guard++) {
            fetch_audio();
            if (!a_pending_)
                break;
            if (ad_.pts > vd_.pts)
                break;   // ahead: waits for its video
            int64_t d = vd_.time - ad_.time;
            // Cleared before the age test, so that a dropped unit also makes room for the next
            // one.
            a_pending_ = false;
            // Times are whole seconds: with video at 100, audio at 99 is still sent and audio at
            // 98 is dropped.
            if (d > 1) {
                VC_LOG(CLOUD_LOG_LOW, "[VornCare]video(%d) audio(%d) interval(%d)", (int)vd_.time, (int)ad_.time,
                       (int)d);
                continue;   // too far behind: dropped
            }
            ok = pack_send(ad_, 144);
        }
        if (!ok)
            break;
    }
}

// Ends the body, works out the figures of the clip, reports them and closes the connection.
// Without a connection there is nothing to do, because connect and send_head have already reported
// their own failures.
void Upload::finish()
{
    if (!conn_)
        return;
    uint64_t planned_end;
    {
        std::lock_guard<std::mutex> g(c_->lock);
        planned_end = static_cast<uint64_t>(c_->end_time);
    }
    if (http_conn_check(conn_)) {
        // The zero-length chunk that ends a chunked body; it is sent only while the link is still
        // up.
        http_send_data_block(conn_, "0\r\n\r\n", 5);
        telemetry_duration(45, static_cast<double>(static_cast<int64_t>(planned_end) - first_vtime_));
    } else {
        telemetry_count(44);
    }
    // With the first unit at second 100, the last at 160 and 4 seconds lost, the length is 160 -
    // 100 - 4 = 56 seconds.
    int final_len = static_cast<int>(last_vtime_ - first_vtime_) - lost_;
    double secs = static_cast<double>(mono_ms() - head_ms_) / 1000.0;
    double kb = static_cast<double>(size_) / 1024.0;
    VC_PLOG(4, "[VornCare]clips upload stop, cur:%lld, vu:%lld, expect:%lld - %lld, last:%ds",
            (long long)orva_time(nullptr), (long long)last_vtime_, (long long)first_vtime_, (long long)planned_end,
            static_cast<int>(secs));
    VC_PLOG(4, "[VornCare]actual clip end:%lld, lost:%ds, final:%ds", (long long)last_vtime_, lost_, final_len);
    VC_PLOG(4, "[VornCare]upload size:%.2fKB, last:%.2fs, trans:%.2fKB/s, video:%.2fKB/s", kb, secs,
            secs > 0 ? kb / secs : 0.0, final_len > 0 ? video_bytes_ / 1024.0 / final_len : 0.0);
    {
        std::lock_guard<std::mutex> g(c_->lock);
        // Lost video becomes the end reason only when nothing more definite, such as the end time
        // or a timeout, was noted.
        if (lost_ > 0 && !end_reason_)
            end_reason_ = CLIP_END_RESTARTS;
        // A reason already in the record, put there through clip_get_stats_record while the clip
        // ran, takes precedence over the one found here.
        if (c_->stats.stop_msg == 0)
            c_->stats.stop_msg = end_reason_;
        c_->stats.duration = final_len > 0 ? static_cast<uint32_t>(final_len) : 0;
        c_->stats.size = static_cast<uint32_t>(size_);
        c_->stats.upload_cost = static_cast<uint32_t>(mono_ms() - head_ms_);
        c_->debug.end_reason = c_->stats.stop_msg;
    }
    report(c_);
    http_close(conn_);
    conn_ = nullptr;
}

// Runs one clip from a cleared record to the last cleanup. finish and release are called whatever
// happened before, as both cope with a connection or cursors that were never opened.
void Upload::run()
{
    {
        std::lock_guard<std::mutex> g(c_->lock);
        std::memset(&c_->stats, 0, sizeof c_->stats);
        c_->stats.req_time = now_ms();
        c_->stats.tid = static_cast<uint64_t>(c_->start_time);
        // Makes clip_get_start_time return 0 until the first video unit of this clip is accepted.
        c_->first_video_time = 0;
    }
    pkg_->left = 0;
    c_->step = 0;
    if (connect() && send_head())
        stream();
    finish();
    release();
    c_->step = 0;
    // Comes last, so clip_is_uploading does not report the clip as over while its connection or
    // cursors are still in use.
    set_sending(c_, 0);
}

// "/cloud_storage/is_uploading": 1 while a clip uploads, with change
// notice, which the storage follows. Only this flag of the cloud
// storage's sections is written here; a camera whose model does not declare
// the section yet just fails the write.
void set_uploading_flag(uint32_t on)
{
    uint32_t v = on;
    if (ds_advanced_write("/cloud_storage/is_uploading", &v, sizeof v, DS_FLAG_NOTIFY) != static_cast<int>(sizeof v))
        VC_LOG(CLOUD_LOG_TRACE, "write /cloud_storage/is_uploading %u failed.", on);
}

void *clip_upload_thd_func(void *arg)
{
    Clip *c = static_cast<Clip *>(arg);
    // The clip package (180 KiB, cleared) is taken by the first upload: a
    // camera without cloud clips never needs it.
    TsClipPackage *pkg = nullptr;
    VC_LOG(CLOUD_LOG_TRACE, "vorn care thread create");
    uint8_t buf[CLIP_SEND_BUF];
    for (;;) {
        {
            std::unique_lock<std::mutex> g(c->lock);
            // The condition is tested before sleeping, so a start or an exit that came while the
            // last clip was being finished is picked up without a new notification.
            c->start_cv.wait(g, [c] { return c->state != CLIP_STATE_IDLE; });
            if (c->state == CLIP_STATE_EXIT)
                break;
        }
        if (!pkg && ts_clips_package_init(&pkg) != 0) {
            VC_LOG(CLOUD_LOG_ERROR, "ts clips package init failed");
            // Back to idle, or the loop would retry without pause. The next start tries the
            // allocation again.
            set_state(c, CLIP_STATE_IDLE);
            continue;
        }
        VC_LOG(CLOUD_LOG_TRACE, "clips thread start running!");
        set_uploading_flag(1);
        // A new object per clip gives fresh cursors, counters and flags; only the package and the
        // buffer are reused.
        Upload u(c, pkg, buf);
        // Every way out of the upload leaves the state idle (or exit), so
        // a start taken while the last one was finishing is not lost.
        u.run();
        set_uploading_flag(0);
    }
    ts_clips_package_free(&pkg);
    VC_LOG(CLOUD_LOG_TRACE, "clips upload exit.");
    return nullptr;
}

// Reads "1280*720" as 1280 and 720. Other text, such as "1280x720", or a zero side gives -1 and
// leaves both outputs as they were, so the caller's defaults stand.
int parse_resolution(const char *text, uint32_t *w, uint32_t *h)
{
    unsigned a = 0, b = 0;
    if (std::sscanf(text, "%u*%u", &a, &b) != 2 || !a || !b)
        return -1;
    *w = a;
    *h = b;
    return 0;
}

// Prefers a JPEG stream that already runs and starts one only when attaching fails and the caller
// allows it. It can be called repeatedly: once attached it returns at once, and after a failure
// the next call tries again.
void snapshot_attach(bool may_start)
{
    if (g_jpeg_attached)
        return;
    if (attach_jpeg_ring_buffer(&g_jpeg) == 0) {
        g_jpeg_attached = true;
        return;
    }
    // At module start capture is not running yet (it starts after this
    // module): the stream is started later, when a subscription is known.
    if (!may_start)
        return;
    // Nobody runs the JPEG stream yet: run it for the snapshots, at the
    // minor stream's size, one picture a second, in a ring that holds a few.
    VideoMinor vn{};
    JpegStreamParams p{640, 360, 1048576, 1, 1};
    if (ds_read("/video/minor", &vn, sizeof vn) == static_cast<int>(sizeof vn))
        parse_resolution(vn.resolution, &p.width, &p.height);
    // The flag keeps a retry from starting the stream a second time when the start worked but the
    // attach after it did not.
    if (!g_jpeg_started && start_jpeg_stream(&p) == 0)
        g_jpeg_started = true;
    if (attach_jpeg_ring_buffer(&g_jpeg) == 0)
        g_jpeg_attached = true;
    else
        VC_LOG(CLOUD_LOG_ERROR, "attach jpeg ring buffer failed.\n");
}

} // namespace

// Writes each field at a fixed little-endian offset, so the result depends neither on struct
// padding nor on the processor. Eight 32-bit and five 64-bit values make 8 * 4 + 5 * 8 = 72 bytes.
// head_result is not part of the wire form. Returns the length, or -1 for a null pointer or too
// small a buffer.
extern "C" int clip_stats_pack(const clip_stats *s, uint8_t *out, size_t size)
{
    if (!s || !out || size < CLIP_STATS_WIRE_LEN)
        return -1;
    std::memset(out, 0, CLIP_STATS_WIRE_LEN);
    put_le32(out, s->node_cost);
    put_le32(out + 4, s->node_fail);
    put_le32(out + 8, s->standby_cost);
    put_le32(out + 12, s->standby_fail);
    put_le32(out + 16, s->duration);
    put_le32(out + 20, s->size);
    put_le32(out + 24, s->stop_msg);
    put_le32(out + 28, s->upload_cost);
    put_le64(out + 32, s->req_time);
    put_le64(out + 40, s->upload_start);
    put_le64(out + 48, s->video_start);
    put_le64(out + 56, s->video_end);
    put_le64(out + 64, s->tid);
    return CLIP_STATS_WIRE_LEN;
}

// May be set before media_init, as the hook is kept outside the clip object. Null turns the
// reports off.
extern "C" void clip_set_report_hook(void (*fn)(const clip_stats *)) { g_report = fn; }

// Has no effect on the type before media_init, which reads the setting from the data store itself.
extern "C" void set_clips_encode_type(const char *text)
{
    int t = 0;
    if (text && std::strcmp(text, "H265") == 0)
        t = 1;
    else if (!text || std::strcmp(text, "H264") != 0)
        VC_LOG(CLOUD_LOG_ERROR, "unknown video encode type: %s.\n", text ? text : "");
    if (g_clip) {
        std::lock_guard<std::mutex> g(g_clip->lock);
        g_clip->encode_type = t;
    }
}

extern "C" int media_init(void)
{
    if (g_clip)
        return 0;
    Clip *c = new Clip;
    // Must be set before the thread is created: the object starts out in the exit state, and the
    // thread would quit at once on seeing it.
    c->state = CLIP_STATE_IDLE;
    VideoMain vm{};
    if (ds_read("/video/main", &vm, sizeof vm) == static_cast<int>(sizeof vm)) {
        if (std::strcmp(vm.encode_type, "H265") == 0)
            c->encode_type = 1;
        else if (std::strcmp(vm.encode_type, "H264") != 0)
            VC_LOG(CLOUD_LOG_ERROR, "unknown video encode type: %s.\n", vm.encode_type);
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The send buffer lives on the stack, with room for the TLS writes below it.
    size_t stack = CLIP_SEND_BUF + 256 * 1024;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    stack += 4 * 1024 * 1024;   // instrumented frames are much larger
#endif
    pthread_attr_setstacksize(&attr, stack);
    if (pthread_create(&c->thread, &attr, clip_upload_thd_func, c) != 0) {
        VC_LOG(CLOUD_LOG_ERROR, "clip thread create failed.");
        VC_LOG(CLOUD_LOG_ERROR, "clip object init failed.");
        pthread_attr_destroy(&attr);
        // Nobody else knows the object yet, since g_clip is set only after the thread exists, so
        // it can simply be deleted and media_init called again.
        delete c;
        return -1;
    }
    pthread_attr_destroy(&attr);
    pthread_setname_np(c->thread, "vorn_care");
    c->thread_ok = true;
    g_clip = c;
    VC_LOG(CLOUD_LOG_TRACE, "clip object init.");
    // A failed attach does not fail the init: snapshot_prepare and snapshot_get_newest try again
    // later and may then start the stream.
    snapshot_attach(false);
    if (!g_jpeg_attached)
        VC_LOG(CLOUD_LOG_WARN, "snapshot object init failed.");
    else
        VC_LOG(CLOUD_LOG_TRACE, "snapshot object init.");
    if (avdm_reg_unit_cb(AVDM_TYPE_MAIN, video_wake, c) < 0)
        VC_LOG(CLOUD_LOG_ERROR, "clip register avdm video block callback failed");
    if (avdm_reg_unit_cb(AVDM_TYPE_AUDIO, audio_wake, c) < 0)
        VC_LOG(CLOUD_LOG_ERROR, "clip register avdm audio block callback failed");
    return 0;
}

// The order matters. The callbacks go first, as they carry a pointer to the clip; then the exit
// state is set and the thread is woken and joined; only then is the object deleted. The JPEG ring
// is detached before its stream is stopped.
extern "C" void media_deinit(void)
{
    Clip *c = g_clip;
    if (!c)
        return;
    if (avdm_unreg_unit_cb(AVDM_TYPE_MAIN, video_wake) < 0)
        VC_LOG(CLOUD_LOG_ERROR, "clip unregister avdm video block callback failed");
    if (avdm_unreg_unit_cb(AVDM_TYPE_AUDIO, audio_wake) < 0)
        VC_LOG(CLOUD_LOG_ERROR, "clip unregister avdm audio block callback failed");
    {
        std::lock_guard<std::mutex> g(c->lock);
        c->state = CLIP_STATE_EXIT;
    }
    set_sending(c, 0);
    c->start_cv.notify_all();
    // Cuts short a wait for video, so the thread sees the exit state without waiting out the 100
    // ms.
    video_wake(c);
    audio_wake(c);
    if (c->thread_ok)
        pthread_join(c->thread, nullptr);
    g_clip = nullptr;
    delete c;
    VC_LOG(CLOUD_LOG_TRACE, "clip object exit.");
    if (g_jpeg_attached)
        detach_jpeg_ring_buffer(&g_jpeg);
    g_jpeg_attached = false;
    if (g_jpeg_started)
        stop_jpeg_stream();
    g_jpeg_started = false;
    VC_LOG(CLOUD_LOG_TRACE, "snapshot object exit.");
    VC_LOG(CLOUD_LOG_TRACE, "[VornCare]media deinit over.");
}

// Only the run state and the exit state refuse a start. A clip that is idle but still finishing is
// accepted, and the thread takes up the new one when it comes back to its wait.
extern "C" int start_clips_upload(uint32_t head_param, int64_t start_time, const char *node_url, int node_port,
                                  const char *standby_url, int standby_port, const char *xtoken, const char *node_ip)
{
    Clip *c = g_clip;
    if (!c || !node_url || !node_url[0] || !xtoken || !xtoken[0])
        return -1;
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (c->state == CLIP_STATE_RUN) {
            VC_LOG(CLOUD_LOG_ERROR, "start clips upload failed: clips upload thd is running.\n");
            return -1;
        }
        if (c->state == CLIP_STATE_EXIT)
            return -1;
        c->head_param = head_param;
        c->start_time = start_time;
        // Longer text is cut to the field and still ends in a zero, which connect relies on when
        // it copies the whole array.
        std::snprintf(c->node_url, sizeof c->node_url, "%s", node_url);
        c->node_port = node_port;
        std::snprintf(c->standby_url, sizeof c->standby_url, "%s", standby_url ? standby_url : "");
        c->standby_port = standby_port;
        std::snprintf(c->xtoken, sizeof c->xtoken, "%s", xtoken);
        std::snprintf(c->node_ip, sizeof c->node_ip, "%s", node_ip ? node_ip : "");
        // Wipes the end time of the last clip, so clip_set_end_time must be called after the
        // start, not before it.
        c->end_time = 0;
        if (node_ip && node_ip[0])
            VC_LOG(CLOUD_LOG_TRACE, "[VornCare]video node ip: %s.", node_ip);
        else
            VC_LOG(CLOUD_LOG_TRACE, "[VornCare]video node url: %s.", node_url);
        // Changed under the same lock as the parameters, so the thread cannot see the run state
        // with only some of them filled in.
        c->state = CLIP_STATE_RUN;
    }
    c->start_cv.notify_all();
    return 0;
}

extern "C" void clip_set_end_time(int64_t t)
{
    if (!g_clip)
        return;
    std::lock_guard<std::mutex> g(g_clip->lock);
    g_clip->end_time = t;
}

// Only asks for the end and returns at once; the thread still finishes the body, reports and
// closes. The wake-up spares it the rest of a wait for video.
extern "C" void clip_stop(void)
{
    if (!g_clip)
        return;
    set_state(g_clip, CLIP_STATE_IDLE);
    video_wake(g_clip);
}

extern "C" int clip_is_uploading(void)
{
    Clip *c = g_clip;
    if (!c)
        return 0;
    int st;
    {
        std::lock_guard<std::mutex> g(c->lock);
        st = c->state;
    }
    std::lock_guard<std::mutex> g(c->send_lock);
    // The run state covers the time before the head is sent, the sending flag the time after the
    // state has gone idle. The two locks are taken one after the other and not nested.
    return st == CLIP_STATE_RUN || c->sending;
}

extern "C" void clip_set_step(int step)
{
    if (g_clip)
        g_clip->step = step;
}

extern "C" int clip_get_state(void) { return g_clip ? state_of(g_clip) : CLIP_STATE_EXIT; }

extern "C" int64_t clip_get_start_time(void)
{
    if (!g_clip)
        return 0;
    std::lock_guard<std::mutex> g(g_clip->lock);
    return g_clip->first_video_time;
}

// fn runs with the clip lock held, so it must be short and must not call functions that take the
// same lock, such as clip_get_state or clip_stop, or it would block itself.
extern "C" void clip_get_stats_record(void (*fn)(clip_stats *, void *), void *arg)
{
    if (!g_clip || !fn)
        return;
    std::lock_guard<std::mutex> g(g_clip->lock);
    fn(&g_clip->stats, arg);
}

extern "C" void clip_get_debug_info(clip_debug_info *out)
{
    if (!out)
        return;
    *out = clip_debug_info{};
    if (!g_clip)
        return;
    std::lock_guard<std::mutex> g(g_clip->lock);
    *out = g_clip->debug;
}

// Copies the picture into a buffer that belongs to the record, grows when needed and is reused by
// later calls; snapshot_free gives it back. When the ring has no usable unit, a picture already
// held still counts as a success.
extern "C" int snapshot_get_newest(vorn_care_snapshot *rec)
{
    if (!rec)
        return -1;
    snapshot_attach(true);
    if (!g_jpeg_attached)
        return -2;
    ringbuffer_unit_t u{};
    int r = get_newest_jpeg(&g_jpeg, &u);
    if (r != 0 || !u.data || u.size < JPEG_UNIT_HEADER) {
        // A unit that was handed out but cannot be used must still be given back to the ring.
        if (r == 0)
            release_a_jpeg(&g_jpeg, &u);
        VC_LOG(CLOUD_LOG_TRACE, "no new jpeg: %d", r);
        // Nothing newer than the picture already held: it is still the newest.
        return rec->data && rec->length ? 0 : -2;
    }
    // The unit begins with a 64-bit time, followed at offset 8 by the picture length, both
    // big-endian. The length is cut to what the unit really holds: if it says 1200 but only 1000
    // bytes follow the header, 1000 are copied. The size test above keeps the subtraction from
    // wrapping.
    uint32_t len = get_be32(u.data + 8);
    if (len > u.size - JPEG_UNIT_HEADER)
        len = u.size - JPEG_UNIT_HEADER;
    if (len > rec->capacity) {
        // The result goes to a separate pointer first: if memory runs out, the record keeps its
        // old picture, length and capacity.
        uint8_t *p = static_cast<uint8_t *>(std::realloc(rec->data, len));
        if (!p) {
            release_a_jpeg(&g_jpeg, &u);
            return -3;
        }
        rec->data = p;
        rec->capacity = len;
    }
    std::memcpy(rec->data, u.data + JPEG_UNIT_HEADER, len);
    rec->length = len;
    rec->timestamp = static_cast<int64_t>(get_be64(u.data));
    // Only now may the unit go back, as the picture and its time were read straight from its
    // memory.
    release_a_jpeg(&g_jpeg, &u);
    return 0;
}

extern "C" int snapshot_prepare(void)
{
    snapshot_attach(true);
    return g_jpeg_attached ? 0 : -1;
}

extern "C" void snapshot_free(vorn_care_snapshot *rec)
{
    if (!rec)
        return;
    // Freeing a null pointer does nothing, and the cleared record can be freed again or filled
    // anew.
    std::free(rec->data);
    *rec = vorn_care_snapshot{};
}
