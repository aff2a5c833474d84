// The play context: one job slot and the play thread "audio_play", which
// reads a file or takes the queued stream blocks, decodes G.711, converts the
// rate, limits the peak level and writes to the audio output. The output is
// opened by the first job, closed after every file job, kept open across
// stream blocks and closed by a stream stop.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/audio/g711.h"
#include "media/audio/pcm_resample.h"
#include "media/speaker/pcm_upsample.h"
#include "media/speaker/speaker_internal.h"
#include "media/speaker/speaker_log.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/utils.h"

namespace spk {
namespace {

// A ring block counts as free only while the next write index differs from the read index, so nine
// of the ten blocks can wait at once.
constexpr int kRingBlocks = 10;
enum { JOB_FILE = 0, JOB_STREAM = 1 };
enum class Conv { None, Half, Double };

// The job slot, as the handlers fill it and the thread takes it.
struct AudioPlayJob {
    uint32_t kind = JOB_FILE;
    // 0 plays a prompt from the first byte; any other value continues music at `offset`. The
    // choice also decides which enable switch and which playing flag govern the job.
    uint32_t resume = 0;
    uint32_t offset = 0;
    char path[SPEAKER_PATH_SIZE] = {};
    // Nonzero makes finish_job report the path and the end position once the job is over.
    uint8_t notify = 0;
    uint8_t codec = 0;
    uint32_t data_rate = 8000;
    uint32_t device_rate = 8000;
    uint32_t volume = 0;
    uint32_t volume_type = 2;
    uint32_t priority = 0;
    // Stream ring. Each block keeps its own length: a short block among
    // full ones is played as it came, never padded with an older block's
    // bytes.
    uint8_t ring[kRingBlocks][SPEAKER_STREAM_BLOCK_MAX] = {};
    uint32_t ring_len[kRingBlocks] = {};
    // Equal indices mean an empty ring. Both wrap at kRingBlocks, so `write` may be smaller than
    // `read`.
    uint32_t read = 0, write = 0;
};

// Shared by the loop and the play thread. The slot, the request flags and the pending values
// change only under `mu`; the atomics can also be read without it, as the frame loop does for each
// frame.
struct PlayContext {
    // The play mutex and its condition variable.
    std::mutex mu;
    // Both the play thread and play_wait_idle sleep on it, each with its own condition, hence
    // notify_all throughout: notify_one could wake the wrong sleeper.
    std::condition_variable cv;
    AudioPlayJob slot;
    std::atomic<bool> active{false};
    bool stop_request = false;
    bool busy = false;
    bool reinit_request = false;
    // -1 means nothing is pending; a newer request overwrites one not yet applied.
    int pending_volume = -1, pending_volume_type = 2;
    int pending_mute = -1;
    std::thread thread;

    std::atomic<int> prompts_enabled{1}, music_enabled{1};
    // A playing flag is set when the thread takes the file and cleared to stop it; the frame loop
    // looks at it before each read.
    std::atomic<int> prompt_playing{0}, music_playing{0}, prompt_job{0}, draining{0};
    std::atomic<int> output_gpio{-1};
    std::atomic<int> open{0};
    // Borrowed from the caller of play_init: play_deinit forgets it without freeing it.
    SpeakerHandle *handle = nullptr;

    // Owned by the play thread while it runs.
    int frame_bytes = 1024;
    // Device rate of the current opening; a file job compares it with its own rate to decide
    // whether the output must be reopened.
    uint32_t open_rate = 0;
    Conv conv = Conv::None;
    AudioPcmUpsampleState up{};
    std::vector<uint8_t> read_buf;
    std::vector<int16_t> sample_buf;
};

// Never destroyed: a quick exit skips the module stop, and destroying the
// record of a running play thread (its std::thread, mutex, condition
// variable) at exit would abort the process.
PlayContext &g = *new PlayContext;

const AoOps *ops()
{
    return g.handle ? g.handle->ops : nullptr;
}

// A file job exists only through its path, so emptying the path is enough to cancel it; a stream
// job exists while the ring holds blocks.
bool has_work(const AudioPlayJob &s)
{
    return s.kind == JOB_FILE ? s.path[0] != '\0' : s.read != s.write;
}

// Under the play mutex.
void clear_slot_locked()
{
    AudioPlayJob &s = g.slot;
    s.kind = JOB_FILE;
    s.resume = s.offset = 0;
    s.path[0] = '\0';
    s.notify = 0;
    s.read = s.write = 0;
}

void send_speaker_state(uint32_t v)
{
    msg_send(MSG_SPEAKER_STATE, &v, sizeof v);
}

void send_play_state(const char *path, uint32_t state, uint32_t position)
{
    SpeakerPlayState st{};
    snprintf(st.path, sizeof st.path, "%s", path);
    st.state = state;
    st.position = position;
    uint8_t buf[SPEAKER_PLAY_STATE_SIZE];
    if (speaker_play_state_encode(&st, buf) == 0)
        msg_send(MSG_AUDIO_PLAY_STATE, buf, sizeof buf);
}

// Stops a file whose playing flag was just cleared: a drain in progress is
// cut short so the stop takes effect at once (the one output call made off
// the play thread; the device's buffer calls are thread-safe).
void stop_flag(std::atomic<int> &flag)
{
    flag = 0;
    if (g.draining.load() && ops())
        ops()->_clear_buffer();
}

// Rates outside the list, 8000 among them, take the default code.
int rate_code(uint32_t rate)
{
    switch (rate) {
    case 48000: return 3;
    case 44100: return 4;
    case 32000: return 5;
    case 24000: return 6;
    case 22050: return 7;
    case 16000: return 8;
    case 12000: return 9;
    case 11025: return 10;
    default: return 11;
    }
}

// ---- the play thread's output

void close_output()
{
    // Makes a second call harmless, so state 2 is sent once per opening. It runs on the play
    // thread, or in play_deinit after the join.
    if (!g.open.load())
        return;
    if (ops())
        ops()->_close_device_impl();
    send_speaker_state(2);
    g.open = 0;
}

// Opens the device for one pair of rates, picks the matching conversion and sizes the buffers from
// the frame size the device reports. Returns -1 with `open` still 0, so the next job tries again.
int open_output(uint32_t volume, uint32_t type, uint32_t device_rate, uint32_t data_rate)
{
    const AoOps *o = ops();
    int fb = 0;
    if (!o || o->nop() != 0 || o->_init_params(rate_code(device_rate), &fb, g.output_gpio.load()) != 0 || fb <= 0) {
        SPEAKER_LOG(LOG_LEVEL_ERROR, "[SPEAKER]fail to init audio play context\n");
        // The device is closed after a failure at any step, so a half-finished setup does not stay
        // behind for the next attempt.
        if (o)
            o->_close_device_impl();
        return -1;
    }
    o->_set_playback_volume(static_cast<int>(volume), static_cast<int>(type));
    if (device_rate == data_rate) {
        g.conv = Conv::None;
    } else if (device_rate == 8000 && data_rate == 16000) {
        g.conv = Conv::Half;
    } else {
        // Every other pair of differing rates doubles, for example 8000 data on a 16000 device.
        // The filter state is reset once per opening and then carried from frame to frame.
        g.conv = Conv::Double;
        audio_pcm_double_upsample_init(&g.up, 32);
    }
    g.frame_bytes = fb;
    if (g.read_buf.size() < static_cast<size_t>(fb))
        g.read_buf.assign(static_cast<size_t>(fb), 0);
    // The count is in samples of two bytes: a 1024-byte frame gives 2048 bytes here, enough for
    // 1024 G.711 bytes decoded to 16 bits.
    if (g.sample_buf.size() < static_cast<size_t>(fb))
        g.sample_buf.assign(static_cast<size_t>(fb), 0);   // twice the frame bytes
    g.open_rate = device_rate;
    g.open = 1;
    {
        // Requests made before the opening are dropped, since the volume has just been set from
        // the job; only later ones reach apply_pending.
        std::lock_guard<std::mutex> l(g.mu);
        g.pending_volume = g.pending_mute = -1;
    }
    send_speaker_state(1);
    return 0;
}

// Volume and mute the loop asked for while the output is open.
void apply_pending()
{
    int vol, type, mute;
    {
        // The requests are taken under the mutex but applied after it is released, so a slow
        // device call cannot hold up the loop. Taking them resets both to -1, so each is applied
        // at most once, and is lost if the output is closed.
        std::lock_guard<std::mutex> l(g.mu);
        vol = g.pending_volume;
        type = g.pending_volume_type;
        mute = g.pending_mute;
        g.pending_volume = g.pending_mute = -1;
    }
    const AoOps *o = ops();
    if (!o || !g.open.load())
        return;
    if (mute >= 0)
        o->set_mute(mute);
    if (vol >= 0) {
        int reported = -1;
        o->_get_playback_volume(&reported);
        // The device is written only when its reported volume differs; if the query leaves
        // `reported` at -1, the volume is set anyway.
        if (reported != vol)
            o->_set_playback_volume(vol, type);
    }
}

void drain_output()
{
    if (!ops())
        return;
    // The flag is up only around the blocking call: stop_flag reads it to decide whether to clear
    // the device buffer and so end the wait early.
    g.draining = 1;
    ops()->drain();
    g.draining = 0;
}

// G.711 or PCM bytes into samples; the sample bytes.
int decode(uint8_t codec, const uint8_t *in, int n, int16_t *out)
{
    if (codec == SPEAKER_CODEC_ALAW || codec == SPEAKER_CODEC_ULAW) {
        int r = g711_decode_entry(out, in, n, codec == SPEAKER_CODEC_ALAW ? G711_ALAW : G711_ULAW);
        // A decoder error becomes zero bytes, which write_limited skips, so one bad piece does not
        // end the job.
        return r < 0 ? 0 : r;
    }
    // PCM samples are two bytes, so an odd last byte is dropped: 7 bytes in, 6 out.
    int len = n & ~1;
    memcpy(out, in, static_cast<size_t>(len));
    return len;
}

// Works in place and returns the new byte length, which the caller must use from then on: halving
// shrinks the data, doubling needs room for twice as much.
int convert(int16_t *pcm, int len)
{
    switch (g.conv) {
    case Conv::Half: return audio_pcm_half_downsample(pcm, len);
    case Conv::Double: return audio_pcm_double_upsample(pcm, len, &g.up);
    default: return len;
    }
}

void write_limited(int16_t *pcm, int len)
{
    if (len <= 0 || !ops())
        return;
    speaker_peak_limit(pcm, len / 2, SPEAKER_PEAK_LIMIT);
    ops()->_write_sound(pcm, static_cast<uint32_t>(len));
}

// ---- jobs

void finish_job(const AudioPlayJob &job, uint32_t position)
{
    {
        // `busy` is cleared in its own scope, so the play mutex is already free when
        // recover_priority_handle takes the priority mutex. That call uses force 0, so a newer
        // holder of another priority keeps the speaker.
        std::lock_guard<std::mutex> l(g.mu);
        g.busy = false;
    }
    recover_priority_handle(0, job.priority);
    if (job.notify)
        send_play_state(job.path, job.resume ? SPEAKER_STATE_RESUMED : SPEAKER_STATE_FROM_START, position);
}

// Plays one file frame by frame: read, decode, convert, limit, write. Each way out clears the
// flags and calls finish_job, without which the thread would stay busy and the priority would not
// be offered back.
void play_system_state_audio_ex(const AudioPlayJob &job)
{
    const bool from_start = job.resume == 0;
    std::atomic<int> &flag = from_start ? g.prompt_playing : g.music_playing;
    uint32_t offset = from_start ? 0 : job.offset;
    const bool allowed = from_start ? g.prompts_enabled.load() : g.music_enabled.load();
    auto end_flags = [] {
        g.prompt_playing = 0;
        g.prompt_job = 0;
        g.music_playing = 0;
    };
    if (!allowed) {
        end_flags();
        // A job that plays nothing reports the offset it came with, so the resume position is not
        // lost.
        finish_job(job, job.offset);
        return;
    }
    int fd = open(orva_path(job.path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SPEAKER_LOG(LOG_LEVEL_ERROR, "[SPEAKER]%s: open audio file error. (%s)\n", __func__, job.path);
        end_flags();
        finish_job(job, job.offset);
        return;
    }
    if (from_start)
        g.prompt_job = 1;
    lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    // An output left open by a stream at another rate is opened afresh.
    if (g.open.load() && g.open_rate != job.device_rate)
        close_output();
    if (g.open.load())
        ops()->_set_playback_volume(static_cast<int>(job.volume), static_cast<int>(job.volume_type));
    else if (open_output(job.volume, job.volume_type, job.device_rate, job.data_rate) != 0) {
        SPEAKER_LOG(LOG_LEVEL_ERROR, "[SPEAKER]%s: init audio play context fail\n", __func__);
        close(fd);
        end_flags();
        finish_job(job, job.offset);
        return;
    }
    bool eof = false;
    for (;;) {
        // A cleared flag ends the file only if the device buffer could be emptied; otherwise the
        // loop goes on and tries again at the next frame.
        if (!flag.load() && ops()->_clear_buffer() == 0)
            break;
        // This exit needs both switches off and lets the buffered sound finish, unlike the flag
        // above, which discards it.
        if (!g.prompts_enabled.load() && !g.music_enabled.load()) {
            drain_output();
            break;
        }
        if (!g.active.load())
            break;
        apply_pending();
        ssize_t n = read(fd, g.read_buf.data(), static_cast<size_t>(g.frame_bytes));
        if (n < 0) {
            int e = errno;
            SPEAKER_LOG(LOG_LEVEL_ERROR, "[SPEAKER]read_len is %d, errno:%d (%s)", static_cast<int>(n), e,
                        strerror(e));
            break;
        }
        if (n == 0) {
            eof = true;
            break;
        }
        // Counts bytes as read from the file, before decoding and conversion, so the value can
        // serve directly as a later job's seek offset.
        offset += static_cast<uint32_t>(n);
        int len = decode(job.codec, g.read_buf.data(), static_cast<int>(n), g.sample_buf.data());
        len = convert(g.sample_buf.data(), len);
        write_limited(g.sample_buf.data(), len);
    }
    // A file played to its end reports position 0; one cut short reports how far it was read, for
    // example 4096 after four full frames of 1024.
    if (eof)
        offset = 0;
    if (from_start) {
        // Prompts get a pause before the drain: 1024 bytes at 8000 give 128000 microseconds. The
        // 64-bit product matters for large frames, as 8192 times 1000000 exceeds 32 bits.
        usleep(static_cast<useconds_t>(static_cast<uint64_t>(g.frame_bytes) * 1000000 / job.device_rate));
        drain_output();
    }
    end_flags();
    close_output();
    // Uses the descriptor, so it has to come before the close.
    drop_file_cache(fd, 0);
    close(fd);
    finish_job(job, offset);
}

// Plays the blocks captured in the job's copy and leaves the output open, so the next blocks
// continue without a new opening. If the opening fails, these blocks are dropped, but `busy` and
// the priority are still released.
void play_audio_stream_ex(const AudioPlayJob &job)
{
    if (!g.open.load() && open_output(job.volume, job.volume_type, job.device_rate, job.data_rate) != 0) {
        SPEAKER_LOG(LOG_LEVEL_ERROR, "[SPEAKER]%s: init_audio_play_context fail\n", __func__);
    } else {
        // Doubling needs half a frame of input to fill the sample buffer.
        const int piece = g.conv == Conv::Double ? g.frame_bytes / 2 : g.frame_bytes;
        const bool g711 = job.codec == SPEAKER_CODEC_ALAW || job.codec == SPEAKER_CODEC_ULAW;
        // Rounded down to even for PCM so that no sample is split between two pieces: 511 becomes
        // 510.
        const int in_piece = g711 ? piece : piece & ~1;
        // The index wraps like the writer's: read 8 and write 1 play blocks 8, 9 and 0.
        for (uint32_t i = job.read; i != job.write && g.active; i = (i + 1) % kRingBlocks) {
            const uint8_t *b = job.ring[i];
            const int blen = static_cast<int>(job.ring_len[i]);
            for (int off = 0; off < blen && in_piece > 0; off += in_piece) {
                int n = std::min(in_piece, blen - off);
                apply_pending();
                int len = decode(job.codec, b + off, n, g.sample_buf.data());
                len = convert(g.sample_buf.data(), len);
                write_limited(g.sample_buf.data(), len);
            }
        }
    }
    SPEAKER_LOG(LOG_LEVEL_INFO, "[SPEAKER]%s: exit\n", __func__);
    {
        std::lock_guard<std::mutex> l(g.mu);
        g.busy = false;
    }
    recover_priority_handle(0, job.priority);
}

void play_thread_main()
{
    pthread_setname_np(pthread_self(), "audio_play");
    // The job carries the whole ring, so it lives on the heap rather than on the thread's stack.
    // Copying the slot into it lets the handlers queue new work while this one plays.
    auto job = std::make_unique<AudioPlayJob>();
    for (;;) {
        bool reinit = false, stop = false, taken = false;
        {
            std::unique_lock<std::mutex> l(g.mu);
            // A reinit request alone does not wake the thread; it waits for the next job or stop.
            g.cv.wait(l, [] { return !g.active || g.stop_request || has_work(g.slot); });
            reinit = g.reinit_request;
            g.reinit_request = false;
            if (!g.stop_request) {
                taken = has_work(g.slot);
                if (taken) {
                    // `busy` and the playing flag are set in the same locked step that empties the
                    // slot. A preempting call therefore finds the file either still queued or
                    // already stoppable, with no gap between the two.
                    g.busy = true;
                    *job = g.slot;
                    if (job->kind == JOB_FILE)
                        (job->resume ? g.music_playing : g.prompt_playing) = 1;
                }
                clear_slot_locked();
            } else {
                // A stop closes the output, and the next opening reads the current GPIO anyway, so
                // the switch needs no separate call.
                reinit = false;
                g.stop_request = false;
                stop = true;
                // Only stream blocks are discarded by the stop; a queued file stays and is taken
                // on the next round.
                if (g.slot.kind == JOB_STREAM)
                    clear_slot_locked();
            }
        }
        if (!g.active) {
            SPEAKER_LOG(LOG_LEVEL_INFO, "[SPEAKER]%s: active = 0\n", __func__);
            {
                std::lock_guard<std::mutex> l(g.mu);
                g.busy = false;
            }
            // The job was taken but will not be played, so its priority is given back here instead
            // of by the job function.
            if (taken)
                recover_priority_handle(0, job->priority);
            g.prompt_playing = g.music_playing = 0;
            break;
        }
        if (stop) {
            drain_output();
            close_output();
            send_play_state("", SPEAKER_STATE_STREAM_STOPPED, 0);
        } else {
            // Switches an output still open between stream blocks over to the new GPIO before the
            // next job plays.
            if (reinit && g.open.load() && ops())
                ops()->_init_params(AO_RATE_AMP_SWITCH, nullptr, g.output_gpio.load());
            if (taken) {
                if (job->kind == JOB_FILE)
                    play_system_state_audio_ex(*job);
                else
                    play_audio_stream_ex(*job);
            }
        }
        // Wakes play_wait_idle, which can now see the finished job's cleared `busy`.
        g.cv.notify_all();
    }
    g.cv.notify_all();
}

} // namespace

// ---- the loop's side

int play_init(SpeakerHandle *handle)
{
    if (!handle)
        return -1;
    std::unique_lock<std::mutex> l(g.mu);
    // A running thread refuses a second start. The mutex is held throughout, so the new thread
    // cannot look at the slot before the setup is complete.
    if (g.thread.joinable())
        return -1;
    clear_slot_locked();
    g.handle = handle;
    g.active = true;
    g.stop_request = g.busy = g.reinit_request = false;
    g.pending_volume = g.pending_mute = -1;
    g.prompts_enabled = g.music_enabled = 1;
    g.prompt_playing = g.music_playing = g.prompt_job = g.draining = 0;
    try {
        g.thread = std::thread(play_thread_main);
    } catch (...) {
        g.active = false;
        return -1;
    }
    return 0;
}

// Must not run on the play thread, which would then join itself.
void play_deinit(void)
{
    {
        std::lock_guard<std::mutex> l(g.mu);
        if (!g.thread.joinable())
            return;
        // Changed under the mutex so that the thread cannot miss it between testing its condition
        // and going to sleep.
        g.active = false;
        // A file in progress ends at its next frame rather than at its end.
        stop_flag(g.prompt_playing);
        stop_flag(g.music_playing);
    }
    g.cv.notify_all();
    // Joined without the mutex, which the thread needs in order to finish. Only afterwards may the
    // buffers and the output be touched here, and the handle goes last because close_output still
    // calls through it.
    g.thread.join();
    close_output();
    g.read_buf.clear();
    g.read_buf.shrink_to_fit();
    g.sample_buf.clear();
    g.sample_buf.shrink_to_fit();
    std::lock_guard<std::mutex> l(g.mu);
    clear_slot_locked();
    g.handle = nullptr;
}

// The newest request wins: it replaces a queued file or any waiting stream blocks, while a job
// already playing continues from its own copy. A null path leaves the slot without work.
void play_queue_file(const FileJob &job)
{
    {
        std::lock_guard<std::mutex> l(g.mu);
        AudioPlayJob &s = g.slot;
        s.kind = JOB_FILE;
        s.resume = job.resume;
        s.offset = job.offset;
        snprintf(s.path, sizeof s.path, "%s", job.path ? job.path : "");
        s.notify = job.notify;
        s.codec = job.codec;
        s.data_rate = job.data_rate;
        s.device_rate = job.device_rate;
        s.volume = job.volume;
        s.volume_type = job.volume_type;
        s.priority = job.priority;
        s.read = s.write = 0;
    }
    g.cv.notify_all();
}

// Appends one block, or returns -1 for missing, empty or oversized data and for a full ring. A
// file still waiting in the slot is replaced by the stream.
int play_queue_stream(const uint8_t *data, uint32_t len, uint8_t codec, uint32_t data_rate, uint32_t device_rate,
                      uint32_t volume, uint32_t volume_type, uint32_t priority)
{
    if (!data || len == 0 || len > SPEAKER_STREAM_BLOCK_MAX)
        return -1;
    {
        std::lock_guard<std::mutex> l(g.mu);
        AudioPlayJob &s = g.slot;
        if (s.kind != JOB_STREAM) {
            s.read = s.write = 0;
            s.path[0] = '\0';
        }
        if ((s.write + 1) % kRingBlocks == s.read)
            return -1;
        memcpy(s.ring[s.write], data, len);
        s.ring_len[s.write] = len;
        // Format, volume and priority exist once per slot, not per block, so the newest block's
        // values apply to all blocks still waiting.
        s.volume = volume;
        s.volume_type = volume_type;
        s.data_rate = data_rate;
        s.device_rate = device_rate;
        s.codec = codec;
        s.priority = priority;
        s.kind = JOB_STREAM;
        s.resume = 0;
        s.write = (s.write + 1) % kRingBlocks;
    }
    g.cv.notify_all();
    return 0;
}

void play_stop_stream(void)
{
    {
        std::lock_guard<std::mutex> l(g.mu);
        // Only a request: the thread drains and closes the output after its current job.
        g.stop_request = true;
    }
    g.cv.notify_all();
}

void play_disable_prompts(void)
{
    std::lock_guard<std::mutex> l(g.mu);
    if (!g.prompts_enabled.load())
        return;
    g.prompts_enabled = 0;
    // Empties the slot whatever it holds, so stream blocks waiting there go too. Enabling prompts
    // again does not bring anything back.
    clear_slot_locked();
    stop_flag(g.prompt_playing);
}

void play_enable_prompts(void)
{
    g.prompts_enabled = 1;
}

bool play_prompts_enabled(void)
{
    return g.prompts_enabled.load() != 0;
}

void play_disable_music(void)
{
    std::lock_guard<std::mutex> l(g.mu);
    if (!g.music_enabled.load())
        return;
    g.music_enabled = 0;
    clear_slot_locked();
    stop_flag(g.music_playing);
}

void play_enable_music(void)
{
    g.music_enabled = 1;
}

bool play_music_enabled(void)
{
    return g.music_enabled.load() != 0;
}

void play_preempt_prompt(void)
{
    std::lock_guard<std::mutex> l(g.mu);
    // Drops a queued file, prompt or music, but keeps waiting stream blocks.
    if (g.slot.kind == JOB_FILE)
        clear_slot_locked();
    stop_flag(g.prompt_playing);
}

void play_stop_prompt(void)
{
    std::lock_guard<std::mutex> l(g.mu);
    // Ends only the prompt that is playing; a queued file still gets its turn.
    stop_flag(g.prompt_playing);
}

bool play_output_open(void)
{
    return g.open.load() != 0;
}

bool play_prompt_job(void)
{
    return g.prompt_job.load() != 0;
}

void play_request_volume(int volume, int type)
{
    std::lock_guard<std::mutex> l(g.mu);
    g.pending_volume = volume;
    g.pending_volume_type = type;
}

void play_request_mute(int mute)
{
    std::lock_guard<std::mutex> l(g.mu);
    // Reduced to 0 or 1 because a negative value would read as nothing pending.
    g.pending_mute = mute ? 1 : 0;
}

void play_set_output_gpio(int gpio, bool reinit)
{
    std::lock_guard<std::mutex> l(g.mu);
    // Used by the next opening in any case; `reinit` also asks for an output that is already open
    // to be switched.
    g.output_gpio = gpio;
    if (reinit)
        g.reinit_request = true;
}

int play_wait_idle(int ms)
{
    std::unique_lock<std::mutex> l(g.mu);
    // Idle means nothing playing, nothing queued and no stop waiting to be taken; the result is 0
    // if that is not reached in time.
    return g.cv.wait_for(l, std::chrono::milliseconds(ms), [] {
        return !g.busy && !has_work(g.slot) && !g.stop_request;
    }) ? 1 : 0;
}

} // namespace spk

extern "C" void speaker_peak_limit(int16_t *pcm, int samples, int limit)
{
    if (!pcm || samples <= 0)
        return;
    int16_t peak = pcm[0];
    for (int i = 1; i < samples; i++)
        if (pcm[i] > peak)
            peak = pcm[i];
    if (peak <= limit)
        return;
    // One factor for the whole buffer keeps the samples in proportion: peak 20000 and limit 10000
    // give 0.5, so 8000 becomes 4000.
    const float f = static_cast<float>(limit) / static_cast<float>(peak);
    for (int i = 0; i < samples; i++)
        pcm[i] = static_cast<int16_t>(static_cast<float>(pcm[i]) * f);
}
