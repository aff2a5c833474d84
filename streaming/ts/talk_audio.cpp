#include "streaming/ts/talk_audio.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "media/media/bytebuf.h"
#include "media/media/frame_queue.h"
#include "media/media/ringbuf.h"
#include "media/speaker/speaker.h"
#include "platform/bytes.h"
#include "platform/msg.h"
#include "streaming/ts/media_crypt.h"
#include "streaming/ts/ts_demux.h"
#include "streaming/ts/ts_log.h"

namespace {

constexpr uint32_t RING_SIZE = 4136;
constexpr uint32_t QUEUE_DATA = 6144;
constexpr uint32_t KEEP_FRAMES = 3;
constexpr uint32_t MUTE_HOLD_MS = 1000;
// Drained audio of one feed: at most what was fed plus what the queue held.
constexpr uint32_t OUT_CAP = TALK_CIPHER_MAX + QUEUE_DATA + 2048;

// One client audio path: ring, queue and demuxer, set up on first use and
// kept for the process. Talk and upload each have their own, so that two
// clients' streams never mix in one demuxer.
struct AudioDecoder {
    uint32_t type;   // audio stream type the queued frames belong to
    RingBuf ring;
    FrameQueue queue;
    TsDemux demux;
    bool ready;
    std::mutex queue_lock;
    uint8_t plain[TALK_CIPHER_MAX];
    uint8_t out[OUT_CAP];
    uint32_t out_len;
};

AudioDecoder g_talk;
AudioDecoder g_upload;

// Uploads store every frame; talk drops old frames to keep its latency.
bool keeps_all(const AudioDecoder *a) { return a == &g_upload; }

std::atomic<uint32_t> g_mute{0};
std::atomic<uint64_t> g_mute_hold_ms{0};
std::atomic<uint32_t> g_talk_mode{TALK_MODE_HALF_DUPLEX};

uint64_t now_ms() { return (uint64_t)util_get_monotonic_ms(); }

void release(AudioDecoder *a)
{
    ringbuf_deinit(1, &a->ring);
    framebuf_deinit(1, &a->queue);
    ts_demux_deinit(&a->demux);
    a->ready = false;
}

bool setup(AudioDecoder *a)
{
    if (a->ready)
        return true;
    memset(&a->ring, 0, sizeof(a->ring));
    memset(&a->queue, 0, sizeof(a->queue));
    if (ringbuf_init(nullptr, 0, 0, RING_SIZE, &a->ring) < 0 || framebuf_init(nullptr, QUEUE_DATA, &a->queue) < 0) {
        release(a);
        return false;
    }
    ts_demux_init(&a->demux);
    ts_demux_set_input(&a->ring, &a->demux);
    if (ts_demux_bind_queues(nullptr, &a->queue, 0, &a->demux) < 0) {
        release(a);
        return false;
    }
    a->ready = true;
    return true;
}

bool is_g711(uint32_t type) { return type == 0x90 || type == 0x91; }

// Drops every complete frame (all but the newest entry). Queue lock held.
void discard_locked(AudioDecoder *a)
{
    while (framebuf_count(&a->queue) > 1)
        framebuf_pop(&a->queue);
}

// Moves every complete frame (all but the newest entry, which is still being
// collected) to the output; what does not fit is dropped. Queue lock held.
void drain_locked(AudioDecoder *a)
{
    FrameQueue *q = &a->queue;
    while (framebuf_count(q) > 1) {
        const uint8_t *p = framebuf_head_data(q);
        uint32_t n = framebuf_head_size(q);
        uint32_t room = OUT_CAP - a->out_len;
        if (p && n) {
            uint32_t k = std::min(n, room);
            memcpy(a->out + a->out_len, p, k);
            a->out_len += k;
        }
        framebuf_pop(q);
    }
}

void feed(AudioDecoder *a, const uint8_t *data, uint32_t len)
{
    bool pmt_checked = false;
    uint32_t off = 0;
    for (;;) {
        while (off < len) {
            int room = ringbuf_free_space(&a->ring);
            if (room <= 0)
                break;
            uint32_t n = std::min((uint32_t)room, len - off);
            memcpy(ringbuf_write_ptr(&a->ring), data + off, n);
            ringbuf_produce(n, &a->ring);
            off += n;
        }
        while (ringbuf_used(&a->ring) >= 2 * 188 + 1) {
            DemuxResult r = ts_demux_step(&a->demux);
            if (r == TS_DEMUX_AUDIO_FRAME) {
                std::lock_guard<std::mutex> l(a->queue_lock);
                // Audio of a stream that is not G.711 never reaches the
                // speaker, in this feed or a later one.
                if (!is_g711(a->type))
                    discard_locked(a);
                else if (keeps_all(a))
                    drain_locked(a);
                while (framebuf_count(&a->queue) > KEEP_FRAMES + 1)
                    framebuf_pop(&a->queue);
            } else if (r == TS_DEMUX_TABLES_CHANGED) {
                uint32_t t = ts_demux_audio_type(0, &a->demux);
                if (!is_g711(a->type)) {
                    // A changed PMT closes the old stream's last frame.
                    std::lock_guard<std::mutex> l(a->queue_lock);
                    discard_locked(a);
                }
                a->type = t;
                if (!pmt_checked) {
                    pmt_checked = true;
                    if (!is_g711(t)) {
                        TS_LOG(LOG_LEVEL_ERROR, "[HTTP]talk audio stream type 0x%x is not G.711", t);
                        return;
                    }
                }
            } else if (r == TS_DEMUX_QUEUE_FULL) {
                // Never retry without making room: hand the complete frames
                // on, else give up the frame being collected.
                std::lock_guard<std::mutex> l(a->queue_lock);
                if (framebuf_count(&a->queue) > 1 && a->out_len < OUT_CAP)
                    drain_locked(a);
                else if (framebuf_count(&a->queue) > 1)
                    framebuf_pop(&a->queue);
                else
                    ts_demux_drop_partial(&a->demux);
            }
        }
        if (off >= len)
            return;
    }
}

// Decrypts and demultiplexes one part; the audio ends up in a->out.
void decode(AudioDecoder *a, const uint8_t *data, int len, int encrypted)
{
    a->out_len = 0;
    if (!data || len <= 0)
        return;
    if (encrypted) {
        if (len > (int)TALK_CIPHER_MAX) {
            TS_LOG(LOG_LEVEL_ERROR, "[HTTP]encrypted audio part too long (%d)", len);
            return;
        }
        int n = http_media_decrypt(data, len, a->plain);
        if (n <= 0) {
            TS_LOG(LOG_LEVEL_ERROR, "[HTTP]audio part does not decrypt (%d)", len);
            return;
        }
        data = a->plain;
        len = n;
    }
    if (!setup(a)) {
        TS_LOG(LOG_LEVEL_ERROR, "[HTTP]talk demuxer set-up failed");
        return;
    }
    feed(a, data, (uint32_t)len);
    std::lock_guard<std::mutex> l(a->queue_lock);
    drain_locked(a);
}

// True while the demuxer is collecting an audio PES, i.e. the newest queue
// entry is not a complete frame yet.
bool collecting_audio(const TsDemux *d)
{
    for (uint32_t i = 0; i < d->program_count && i < TS_DEMUX_MAX_PROGRAMS; i++)
        if (d->programs[i].pes[0].collecting)
            return true;
    return false;
}

void send_speaker_request(uint32_t kind, const uint8_t *audio, uint32_t len)
{
    SpeakerPlayRequest r{};
    r.kind = kind;
    if (kind == SPEAKER_KIND_STREAM) {
        r.priority = TALK_PRIORITY;
        r.volume = 100;                               // percent
        r.talk_volume_type = (uint8_t)g_talk_mode.load();
        r.codec = SPEAKER_CODEC_ALAW;
        r.rate = 8000;
        r.length = std::min<uint32_t>(len, SPEAKER_STREAM_BLOCK_MAX);
        if (audio && r.length)
            memcpy(r.data, audio, r.length);
    }
    uint8_t req[SPEAKER_PLAY_REQUEST_SIZE];
    if (speaker_play_request_encode(&r, req) == 0)
        msg_send(MSG_AUDIO_PLAY, req, sizeof(req));
}

}  // namespace

extern "C" {

int talk_audio_is_mute(const uint8_t *audio, uint32_t len)
{
    if (!audio || len < 64)
        return 0;
    uint8_t sig[4] = {0};
    for (uint32_t i = 0; i < 32; i++)
        sig[i / 8] |= (uint8_t)((audio[2 * i] & 1u) << (i % 8));
    return memcmp(sig, "MUTE", 4) == 0;
}

void ts_package_unpack_set_talk_mode(uint32_t mode)
{
    g_talk_mode = mode;
}

int ts_package_unpack_talk(const uint8_t *data, int len, int encrypted)
{
    AudioDecoder *a = &g_talk;
    decode(a, data, len, encrypted);
    if (a->out_len == 0)
        return 0;
    bool mute = talk_audio_is_mute(a->out, a->out_len);
    if (!mute && g_talk_mode.load() == TALK_MODE_HALF_DUPLEX) {
        g_mute = 1;
        g_mute_hold_ms = 0;
    } else if (g_mute_hold_ms.load() == 0) {
        g_mute_hold_ms = now_ms() + MUTE_HOLD_MS;
    }
    if (mute)
        return 0;
    // One play request holds at most 2,400 bytes: a feed that drained more
    // goes out in as many requests as it needs.
    for (uint32_t off = 0; off < a->out_len; off += SPEAKER_STREAM_BLOCK_MAX) {
        uint32_t n = std::min<uint32_t>(SPEAKER_STREAM_BLOCK_MAX, a->out_len - off);
        send_speaker_request(SPEAKER_KIND_STREAM, a->out + off, n);
    }
    return 0;
}

int ts_package_unpack_upload(const uint8_t *data, int len, int encrypted, const HttpUploadSink *session)
{
    AudioDecoder *a = &g_upload;
    decode(a, data, len, encrypted);
    if (a->out_len == 0 || talk_audio_is_mute(a->out, a->out_len))
        return 0;
    if (session && session->fn)
        session->fn(session->arg, a->out, a->out_len);
    return 0;
}

int ts_package_upload_finish(const HttpUploadSink *session)
{
    AudioDecoder *a = &g_upload;
    if (!a->ready)
        return 0;
    a->out_len = 0;
    // The demuxer reads a packet only with the one after it buffered: two
    // null packets push the upload's last packets through.
    uint8_t nulls[2 * 188];
    for (int i = 0; i < 2; i++) {
        uint8_t *p = nulls + i * 188;
        memset(p, 0xFF, 188);
        p[0] = 0x47;
        p[1] = 0x1F;
        p[2] = 0xFF;
        p[3] = 0x10;
    }
    feed(a, nulls, sizeof nulls);
    {
        std::lock_guard<std::mutex> l(a->queue_lock);
        drain_locked(a);
        // The last frame of the upload: complete once its PES is.
        if (framebuf_count(&a->queue) == 1 && !collecting_audio(&a->demux) && is_g711(a->type)) {
            const uint8_t *p = framebuf_head_data(&a->queue);
            uint32_t n = std::min(framebuf_head_size(&a->queue), OUT_CAP - a->out_len);
            if (p && n) {
                memcpy(a->out + a->out_len, p, n);
                a->out_len += n;
            }
            framebuf_pop(&a->queue);
        }
    }
    if (a->out_len && !talk_audio_is_mute(a->out, a->out_len) && session && session->fn)
        session->fn(session->arg, a->out, a->out_len);
    a->out_len = 0;
    release(a);
    return 0;
}

void ts_package_upload_reset(void)
{
    AudioDecoder *a = &g_upload;
    if (a->ready)
        release(a);
    a->out_len = 0;
}

int ts_package_talk_stop(void)
{
    if (g_mute_hold_ms.load() == 0)
        g_mute_hold_ms = now_ms() + MUTE_HOLD_MS;
    send_speaker_request(SPEAKER_KIND_STOP_STREAM, nullptr, 0);
    return 0;
}

int talk_mute_active(void)
{
    uint64_t hold = g_mute_hold_ms.load();
    if (hold == 0)
        return (int)g_mute.load();
    if (now_ms() >= hold) {
        g_mute = 0;
        g_mute_hold_ms = 0;
        return 0;
    }
    return (int)g_mute.load();
}

}  // extern "C"
