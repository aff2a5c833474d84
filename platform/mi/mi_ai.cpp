// Audio input: a tone or a WAV file, cut into frames at the device's rate by
// the thread "mi_ai%d", queued for mi_ai_get_frame, with an eventfd that
// polls readable while frames are queued.
#include <fcntl.h>
#include <inttypes.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/mi/mi_audio_dev.h"
#include "platform/mi/mi_internal.h"
#include "platform/mi/mi_wav.h"

namespace mi {

// Simulates audio input devices that produce 16-bit frames from a sine tone or a WAV file. A
// device needs its attributes set, then the device enabled, then the channel, which starts a
// thread. That thread paces itself by the steady clock and queues each frame with a reference of
// what the speaker played, dropping the oldest when the queue is full. mi_ai_get_frame moves a
// frame from the queue to a held list and lends its buffers until mi_ai_release_frame. An eventfd
// is kept in step with the queue for callers that poll.
struct AiFrame {
    std::vector<uint8_t> data;
    std::vector<uint8_t> echo;
    uint64_t pts_us = 0;
    uint64_t seq = 0;
};

// One lock (mu) guards the device's settings and queues. The thread's
// sound source (tone phase, file position) is its own.
struct AiDev {
    uint32_t dev = 0;
    std::mutex mu;
    // cv_stop wakes the thread from its wait for the next frame; cv_q wakes callers waiting for a
    // frame, or for the news that the thread stops.
    std::condition_variable cv_stop, cv_q;
    bool attr_set = false;
    mi_audio_pub_attr_t attr{};
    bool enabled = false, chn_enabled = false;
    mi_ai_chn_param_t chn_param{};
    int32_t volume = 0;
    bool vqe_set = false;
    mi_ai_vqe_attr_t vqe{};
    bool vqe_enabled = false;
    uint32_t user_depth = 4, queue_depth = 8;
    std::deque<std::unique_ptr<AiFrame>> q;
    // Frames lent to callers. They stay here, outside the queue, so that dropping or clearing
    // queued frames cannot free a buffer in use.
    std::list<std::unique_ptr<AiFrame>> held;
    int efd = -1;
    bool signalled = false;
    bool run = false;
    std::thread th;
    uint64_t dropped = 0;
};

namespace {

#define ERR(reason) MI_ERR(MI_MOD_AI, reason)

// Limits the frames lent out at once; a caller that holds this many gets MI_E_BUSY until it
// releases one.
constexpr size_t kMaxHeld = 8;

bool rate_ok(uint32_t r)
{
    switch (r) {
    case 8000: case 11025: case 12000: case 16000: case 22050: case 24000: case 32000: case 44100: case 48000:
        return true;
    default:
        return false;
    }
}

// The device, made on first use (under g_mu).
std::shared_ptr<AiDev> dev_locked(uint32_t dev)
{
    if (dev >= MI_AI_MAX_DEVS)
        return nullptr;
    auto &d = sys().ai[dev];
    if (!d) {
        d = std::make_shared<AiDev>();
        d->dev = dev;
        // Non-blocking, so reading the descriptor while no frame is signalled returns at once.
        d->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    return d;
}

// Takes g_mu for the lookup only; the shared pointer keeps the device alive afterwards. The result
// is NULL for a number out of range, so callers check dev before they use it.
std::shared_ptr<AiDev> get_dev(uint32_t dev)
{
    std::lock_guard<std::mutex> l(g_mu);
    return dev_locked(dev);
}

// The state of the sound being made. It is moved into the thread when the channel is enabled, so
// it needs no lock, and later changes to the tone or file settings apply from the next enable.
struct Source {
    uint32_t rate = 8000, ch = 1;
    uint32_t tone_hz = 1000, amp = 16384;
    double phase = 0;
    std::vector<int16_t> file;  // mono, at the device's rate
    size_t pos = 0;
};

// Loads a WAV file as mono samples at `rate` (linear interpolation).
bool load_wav(const std::string &path, uint32_t rate, std::vector<int16_t> *out)
{
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp)
        return false;
    std::vector<uint8_t> b;
    uint8_t tmp[65536];
    size_t n;
    // Reading stops once 64 MiB have been gathered, which bounds the memory a large file can take.
    while ((n = fread(tmp, 1, sizeof tmp, fp)) > 0 && b.size() < (64u << 20))
        b.insert(b.end(), tmp, tmp + n);
    fclose(fp);
    WavInfo w;
    // At least one complete frame is required: 2 bytes for mono, 4 for stereo. The interpolation
    // below relies on this when it uses frames - 1.
    if (wav_parse(b.data(), b.size(), &w) < 0 || w.data_len < 2 * w.channels)
        return false;
    size_t frames = w.data_len / (2 * w.channels);
    std::vector<int16_t> mono(frames);
    for (size_t i = 0; i < frames; i++) {
        const uint8_t *s = b.data() + w.data_off + i * 2 * w.channels;
        // Samples are little-endian; the cast to int16_t restores the sign, so FF FF is -1 and not
        // 65535.
        int v = (int16_t)(s[0] | (s[1] << 8));
        // Stereo is mixed down by averaging, which cannot overflow 16 bits: 32767 and 32767 give
        // 32767.
        if (w.channels == 2)
            v = (v + (int16_t)(s[2] | (s[3] << 8))) / 2;
        mono[i] = (int16_t)v;
    }
    if (w.rate == rate) {
        *out = std::move(mono);
        return true;
    }
    // The duration is kept and the sample count scaled: 16000 frames at 16000 Hz become 8000 at
    // 8000 Hz.
    size_t m = (size_t)((double)frames * rate / w.rate);
    // At least one sample is kept, because fill takes an empty file buffer to mean the tone.
    out->resize(std::max<size_t>(m, 1));
    for (size_t i = 0; i < out->size(); i++) {
        // t is the position in the source. From 8000 to 16000 Hz, output sample 3 falls at t = 1.5
        // and is half of source sample 1 plus half of sample 2. At the end both indices stay on
        // the last sample.
        double t = (double)i * w.rate / rate;
        size_t k = std::min((size_t)t, frames - 1);
        size_t k1 = std::min(k + 1, frames - 1);
        double f = t - (double)k;
        (*out)[i] = (int16_t)lround(mono[k] * (1 - f) + mono[k1] * f);
    }
    return true;
}

void fill(Source &s, int16_t *out, uint32_t samples)
{
    for (uint32_t i = 0; i < samples; i++) {
        int16_t v;
        if (!s.file.empty()) {
            v = s.file[s.pos];
            // The file repeats without a gap, even in the middle of a frame.
            s.pos = (s.pos + 1) % s.file.size();
        } else {
            v = (int16_t)lround(s.amp * sin(s.phase));
            // The phase carries over between calls, so the tone runs smoothly from frame to frame.
            // At 1000 Hz and a rate of 8000 each step is a quarter of pi, and sample 2 of a new
            // source is the peak, equal to amp.
            s.phase += 2 * M_PI * s.tone_hz / s.rate;
            // Taking off whole turns keeps the phase small, so it does not lose precision as the
            // device runs on.
            if (s.phase > 2 * M_PI)
                s.phase -= 2 * M_PI;
        }
        for (uint32_t c = 0; c < s.ch; c++)
            out[i * s.ch + c] = v;
    }
}

// Call with d.mu held after each change that can make the queue empty or non-empty; otherwise
// pollers would miss frames or wake for none.
void sync_fd(AiDev &d)
{
    efd_set(d.efd, &d.signalled, !d.q.empty());
}

// Thread "mi_ai%d".
void ai_thread(std::shared_ptr<AiDev> dp, Source src, uint32_t spf)
{
    // The thread's own shared pointer keeps the device alive for as long as the thread runs.
    AiDev &d = *dp;
    // Linux limits a thread name to 16 bytes with its terminator.
    char name[16];
    snprintf(name, sizeof name, "mi_ai%u", d.dev);
    pthread_setname_np(pthread_self(), name);
    // Two bytes a sample: 320 samples a frame in stereo make 1280 bytes.
    const uint32_t bytes = spf * src.ch * 2;
    const double period_us = spf * 1e6 / src.rate;
    const auto start = std::chrono::steady_clock::now();
    const uint64_t start_mono = mono_us();
    std::vector<int16_t> echo(spf);
    for (uint64_t seq = 0;; seq++) {
        // Each deadline is computed from the start and not from the previous one, so delays do not
        // add up. With 320 samples at 8000 Hz, frames 0 and 2 are due at 40 ms and 120 ms, when
        // their last sample would have been recorded. A thread that is late makes the overdue
        // frames without waiting.
        auto due = start + std::chrono::microseconds((int64_t)((double)(seq + 1) * period_us));
        {
            std::unique_lock<std::mutex> l(d.mu);
            // Stopping ends this wait at once, so a join does not have to sit out a whole frame
            // period.
            d.cv_stop.wait_until(l, due, [&] { return !d.run; });
            if (!d.run)
                break;
        }
        auto f = std::make_unique<AiFrame>();
        f->seq = seq;
        uint64_t t0_mono = start_mono + (uint64_t)((double)seq * period_us);
        // The timestamp belongs to the first sample and not to the moment of waking. If the thread
        // wakes 40.3 ms after t0_mono, 40.3 ms are taken off the current media time, so a late
        // wake does not shift it.
        f->pts_us = media_now_us() - (mono_us() - t0_mono);
        f->data.resize(bytes);
        fill(src, reinterpret_cast<int16_t *>(f->data.data()), spf);
        // What the speaker played meanwhile, for echo cancellation.
        ao_echo_reference(t0_mono, src.rate, echo.data(), spf);
        f->echo.resize(bytes);
        auto *e = reinterpret_cast<int16_t *>(f->echo.data());
        // The reference is mono and is copied to each channel, giving it the same layout and size
        // as the recorded data.
        for (uint32_t i = 0; i < spf; i++)
            for (uint32_t c = 0; c < src.ch; c++)
                e[i * src.ch + c] = echo[i];
        // The frame was built without the lock, so callers were not held up by it. The lock is
        // needed from here on for the queue.
        std::lock_guard<std::mutex> l(d.mu);
        // A depth of 0 still leaves room for one frame.
        uint32_t depth = std::max(1u, d.queue_depth);
        // The oldest frames go first, so a slow reader gets recent sound. It is a loop because
        // ai_set_depth may have lowered the limit by more than one.
        while (d.q.size() >= depth) {
            d.q.pop_front();
            d.dropped++;
        }
        d.q.push_back(std::move(f));
        sync_fd(d);
        d.cv_q.notify_all();
    }
}

// Expects l to hold d.mu and returns with it held again, but releases it in between, so callers
// must not rely on state they read before the call.
void stop_thread(AiDev &d, std::unique_lock<std::mutex> &l)
{
    if (!d.run)
        return;
    d.run = false;
    d.cv_stop.notify_all();
    // Callers blocked in mi_ai_get_frame also wait for run to turn false, so they return now
    // instead of waiting for a frame that will not come.
    d.cv_q.notify_all();
    // Taking the thread out under the lock leaves its join to this caller alone; a second one
    // finds run already false and returns.
    std::thread t = std::move(d.th);
    // The thread needs d.mu to notice the stop and to queue a frame it is finishing, so joining
    // with the lock held would deadlock.
    l.unlock();
    if (t.joinable())
        t.join();
    l.lock();
    // Cleared after the join, because the thread may have queued one more frame after run was set
    // to false.
    d.q.clear();
    sync_fd(d);
}

int check_chn(uint32_t dev, uint32_t chn)
{
    return dev >= MI_AI_MAX_DEVS || chn >= MI_AI_MAX_CHNS ? ERR(MI_E_INVALID) : 0;
}

} // namespace

int ai_set_depth(uint32_t dev, uint32_t chn, uint32_t user_depth, uint32_t queue_depth)
{
    if (check_chn(dev, chn) || user_depth > 64 || queue_depth > 64)
        return ERR(MI_E_INVALID);
    auto d = get_dev(dev);
    std::lock_guard<std::mutex> l(d->mu);
    d->user_depth = user_depth;
    // The thread reads the depth for each frame, so a new limit applies from the next one. Frames
    // beyond it stay queued until then.
    d->queue_depth = queue_depth;
    return 0;
}

int ai_get_depth(uint32_t dev, uint32_t chn, uint32_t *user_depth, uint32_t *queue_depth)
{
    if (check_chn(dev, chn))
        return ERR(MI_E_INVALID);
    auto d = get_dev(dev);
    std::lock_guard<std::mutex> l(d->mu);
    *user_depth = d->user_depth;
    *queue_depth = d->queue_depth;
    return 0;
}

void ai_stop_all()
{
    std::vector<std::shared_ptr<AiDev>> devs;
    {
        // The devices are copied first so that g_mu is not held during the joins below, which can
        // take a while.
        std::lock_guard<std::mutex> l(g_mu);
        for (auto &d : sys().ai)
            if (d)
                devs.push_back(d);
    }
    for (auto &d : devs) {
        std::unique_lock<std::mutex> l(d->mu);
        stop_thread(*d, l);
        // Frames still lent out are freed here as well, so the pointers callers got from
        // mi_ai_get_frame end with this call.
        d->held.clear();
        if (d->efd >= 0) {
            // Descriptors from mi_ai_get_fd are duplicates and stay open.
            close(d->efd);
            d->efd = -1;
        }
    }
}

} // namespace mi

using namespace mi;

extern "C" int mi_ai_set_pub_attr(uint32_t dev, const mi_audio_pub_attr_t *attr)
{
    MI_INJECT();
    // The device number is checked before the pointer, so a bad device with a NULL attr gives
    // MI_E_INVALID. The later checks run only while r is 0, which guarantees that attr can be
    // read.
    int r = dev >= MI_AI_MAX_DEVS ? ERR(MI_E_INVALID) : !attr ? ERR(MI_E_NULL) : 0;
    if (!r && (!rate_ok(attr->sample_rate) || attr->sound_mode > MI_AUDIO_SOUND_MODE_QUEUE || attr->frame_num == 0 ||
               attr->frame_num > 64 || attr->samples_per_frame == 0 || attr->samples_per_frame > 8192 ||
               attr->chn_cnt > 2))
        r = ERR(MI_E_INVALID);
    // Samples are made and stored as 16-bit integers throughout, so another width gets its own
    // error.
    if (!r && attr->bit_width != MI_AUDIO_BIT_WIDTH_16)
        r = ERR(MI_E_NOT_SUPPORT);
    if (!r)
        r = audio_set_pub_attr(*get_dev(dev), *attr, MI_MOD_AI);
    return trace(__func__, r, "dev=%u rate=%u bits=%u mode=%u frames=%u spf=%u chns=%u", dev,
                 attr ? attr->sample_rate : 0, attr ? attr->bit_width : 0, attr ? attr->sound_mode : 0,
                 attr ? attr->frame_num : 0, attr ? attr->samples_per_frame : 0, attr ? attr->chn_cnt : 0);
}

extern "C" int mi_ai_get_pub_attr(uint32_t dev, mi_audio_pub_attr_t *attr)
{
    MI_INJECT();
    int r = dev >= MI_AI_MAX_DEVS ? ERR(MI_E_INVALID) : !attr ? ERR(MI_E_NULL) : 0;
    if (!r)
        r = audio_get_pub_attr(*get_dev(dev), attr, MI_MOD_AI);
    return trace(__func__, r, "dev=%u", dev);
}

extern "C" int mi_ai_enable(uint32_t dev)
{
    MI_INJECT();
    int r = dev >= MI_AI_MAX_DEVS ? ERR(MI_E_INVALID) : 0;
    if (!r)
        r = audio_enable(*get_dev(dev), MI_MOD_AI);
    return trace(__func__, r, "dev=%u", dev);
}

extern "C" int mi_ai_disable(uint32_t dev)
{
    MI_INJECT();
    int r = dev >= MI_AI_MAX_DEVS ? ERR(MI_E_INVALID) : 0;
    if (!r)
        r = audio_disable(*get_dev(dev), MI_MOD_AI);
    return trace(__func__, r, "dev=%u", dev);
}

extern "C" int mi_ai_enable_chn(uint32_t dev, uint32_t chn)
{
    MI_INJECT();
    int r = check_chn(dev, chn);
    if (!r) {
        Source src;
        std::string file;
        {
            // The settings are copied under g_mu and the lock is released before the device's lock
            // is taken.
            std::lock_guard<std::mutex> l(g_mu);
            src.tone_hz = settings().tone_hz;
            src.amp = settings().tone_amplitude;
            file = settings().audio_in_file;
        }
        auto d = get_dev(dev);
        std::unique_lock<std::mutex> l(d->mu);
        // Enabling a channel that is already on succeeds and changes nothing, so no second thread
        // is started.
        if (!d->enabled)
            r = ERR(MI_E_NOT_PERM);
        else if (!d->chn_enabled) {
            src.rate = d->attr.sample_rate;
            src.ch = channels(d->attr);
            // When a file is set but cannot be loaded, the call fails and the channel stays off;
            // it does not fall back to the tone.
            if (!file.empty() && !load_wav(file, src.rate, &src.file))
                r = ERR(MI_E_IO);
            if (!r) {
                d->chn_enabled = true;
                // Set before the thread starts, because the thread ends as soon as it finds run
                // false.
                d->run = true;
                d->q.clear();
                sync_fd(*d);
                d->th = std::thread(ai_thread, d, std::move(src), d->attr.samples_per_frame);
            }
        }
    }
    return trace(__func__, r, "dev=%u chn=%u", dev, chn);
}

extern "C" int mi_ai_disable_chn(uint32_t dev, uint32_t chn)
{
    MI_INJECT();
    int r = check_chn(dev, chn);
    if (!r) {
        auto d = get_dev(dev);
        std::unique_lock<std::mutex> l(d->mu);
        // Queued frames are discarded, but those already lent out stay valid until they are
        // released.
        stop_thread(*d, l);
        d->chn_enabled = false;
    }
    return trace(__func__, r, "dev=%u chn=%u", dev, chn);
}

extern "C" int mi_ai_set_chn_param(uint32_t dev, uint32_t chn, const mi_ai_chn_param_t *param)
{
    MI_INJECT();
    int r = check_chn(dev, chn);
    if (!r && !param)
        r = ERR(MI_E_NULL);
    // Both gains are checked even when gain_enable is 0.
    if (!r && (param->front_gain < -60 || param->front_gain > 30 || param->rear_gain < -60 || param->rear_gain > 30))
        r = ERR(MI_E_INVALID);
    if (!r) {
        auto d = get_dev(dev);
        std::lock_guard<std::mutex> l(d->mu);
        d->chn_param = *param;
    }
    return trace(__func__, r, "dev=%u chn=%u enable=%u front=%d rear=%d", dev, chn, param ? param->gain_enable : 0,
                 param ? param->front_gain : 0, param ? param->rear_gain : 0);
}

extern "C" int mi_ai_get_chn_param(uint32_t dev, uint32_t chn, mi_ai_chn_param_t *param)
{
    MI_INJECT();
    int r = check_chn(dev, chn);
    if (!r && !param)
        r = ERR(MI_E_NULL);
    if (!r) {
        auto d = get_dev(dev);
        std::lock_guard<std::mutex> l(d->mu);
        *param = d->chn_param;
    }
    return trace(__func__, r, "dev=%u chn=%u", dev, chn);
}

extern "C" int mi_ai_set_volume(uint32_t dev, uint32_t chn, int32_t db)
{
    MI_INJECT();
    int r = check_chn(dev, chn);
    if (!r && (db < -60 || db > 30))
        r = ERR(MI_E_INVALID);
    if (!r) {
        auto d = get_dev(dev);
        std::lock_guard<std::mutex> l(d->mu);
        d->volume = db;
    }
    return trace(__func__, r, "dev=%u chn=%u db=%d", dev, chn, db);
}

extern "C" int mi_ai_get_volume(uint32_t dev, uint32_t chn, int32_t *db)
{
    MI_INJECT();
    int r = check_chn(dev, chn);
    if (!r && !db)
        r = ERR(MI_E_NULL);
    if (!r) {
        auto d = get_dev(dev);
        std::lock_guard<std::mutex> l(d->mu);
        *db = d->volume;
    }
    return trace(__func__, r, "dev=%u chn=%u", dev, chn);
}

extern "C" int mi_ai_set_vqe_attr(uint32_t dev, uint32_t chn, const mi_ai_vqe_attr_t *attr)
{
    MI_INJECT();
    int r = check_chn(dev, chn);
    if (!r && !attr)
        r = ERR(MI_E_NULL);
    if (!r && (attr->chn_cnt < 1 || attr->chn_cnt > 2 || attr->frame_samples < 64 || attr->frame_samples > 1024 ||
               attr->anr.mode > 3))
        r = ERR(MI_E_INVALID);
    if (!r) {
        auto d = get_dev(dev);
        std::lock_guard<std::mutex> l(d->mu);
        // The engine runs at the device's rate.
        if (!d->attr_set || attr->sample_rate != d->attr.sample_rate) {
            r = ERR(MI_E_INVALID);
        } else {
            d->vqe = *attr;
            d->vqe_set = true;
        }
    }
    return trace(__func__, r, "dev=%u chn=%u aec=%u anr=%u agc=%u hpf=%u eq=%u chns=%u frame=%u rate=%u", dev, chn,
                 attr ? attr->enable_aec : 0, attr ? attr->enable_anr : 0, attr ? attr->enable_agc : 0,
                 attr ? attr->enable_hpf : 0, attr ? attr->enable_eq : 0, attr ? attr->chn_cnt : 0,
                 attr ? attr->frame_samples : 0, attr ? attr->sample_rate : 0);
}

extern "C" int mi_ai_get_vqe_attr(uint32_t dev, uint32_t chn, mi_ai_vqe_attr_t *attr)
{
    MI_INJECT();
    int r = check_chn(dev, chn);
    if (!r && !attr)
        r = ERR(MI_E_NULL);
    if (!r) {
        auto d = get_dev(dev);
        std::lock_guard<std::mutex> l(d->mu);
        if (d->vqe_set) {
            *attr = d->vqe;
        } else {
            // The engine's settings before any set: everything off.
            memset(attr, 0, sizeof *attr);
            attr->chn_cnt = 1;
            attr->frame_samples = 128;
            attr->sample_rate = d->attr_set ? d->attr.sample_rate : 8000;
        }
    }
    return trace(__func__, r, "dev=%u chn=%u", dev, chn);
}

extern "C" int mi_ai_enable_vqe(uint32_t dev, uint32_t chn)
{
    MI_INJECT();
    int r = check_chn(dev, chn);
    if (!r) {
        auto d = get_dev(dev);
        std::lock_guard<std::mutex> l(d->mu);
        // With neither step done, the missing engine settings are reported before the device that
        // is not enabled.
        if (!d->vqe_set)
            r = ERR(MI_E_NOT_INIT);
        else if (!d->enabled)
            r = ERR(MI_E_NOT_PERM);
        else
            d->vqe_enabled = true;
    }
    return trace(__func__, r, "dev=%u chn=%u", dev, chn);
}

extern "C" int mi_ai_disable_vqe(uint32_t dev, uint32_t chn)
{
    MI_INJECT();
    int r = check_chn(dev, chn);
    if (!r) {
        auto d = get_dev(dev);
        std::lock_guard<std::mutex> l(d->mu);
        d->vqe_enabled = false;
    }
    return trace(__func__, r, "dev=%u chn=%u", dev, chn);
}

extern "C" int mi_ai_get_vqe_state(uint32_t dev, uint32_t chn, uint32_t *enabled)
{
    MI_INJECT();
    int r = check_chn(dev, chn);
    if (!r && !enabled)
        r = ERR(MI_E_NULL);
    if (!r) {
        auto d = get_dev(dev);
        std::lock_guard<std::mutex> l(d->mu);
        *enabled = d->vqe_enabled;
    }
    return trace(__func__, r, "dev=%u chn=%u", dev, chn);
}

extern "C" int mi_ai_get_frame(uint32_t dev, uint32_t chn, mi_audio_frame_t *frame, mi_audio_frame_t *echo_ref,
                               int32_t timeout_ms)
{
    MI_INJECT();
    int r = check_chn(dev, chn);
    if (!r && !frame)
        r = ERR(MI_E_NULL);
    if (r)
        return trace_data(__func__, r, "dev=%u chn=%u", dev, chn);
    auto d = get_dev(dev);
    std::unique_lock<std::mutex> l(d->mu);
    // A stopped thread counts as ready too; the checks below then turn the empty queue into an
    // error.
    auto ready = [&] { return !d->q.empty() || !d->run; };
    // A negative timeout waits without limit, 0 only looks, and a positive one is in milliseconds.
    if (timeout_ms < 0)
        d->cv_q.wait(l, ready);
    else if (timeout_ms > 0)
        d->cv_q.wait_for(l, std::chrono::milliseconds(timeout_ms), ready);
    // Checked after the wait, since the channel may have been disabled meanwhile. When too many
    // frames are held, the queued frame stays where it is for a later call.
    if (!d->chn_enabled)
        r = ERR(MI_E_NOT_PERM);
    else if (d->q.empty())
        r = ERR(timeout_ms == 0 ? MI_E_NO_DATA : MI_E_TIMEOUT);
    else if (d->held.size() >= kMaxHeld)
        r = ERR(MI_E_BUSY);
    if (r)
        return trace_data(__func__, r, "dev=%u chn=%u timeout=%d", dev, chn, timeout_ms);
    std::unique_ptr<AiFrame> f = std::move(d->q.front());
    d->q.pop_front();
    sync_fd(*d);
    // The pointers lead into the AiFrame itself, without a copy. Moving its unique_ptr to the held
    // list does not move the buffers, so they stay valid until release.
    frame->data = f->data.data();
    frame->len = (uint32_t)f->data.size();
    frame->pts_us = f->pts_us;
    frame->seq = f->seq;
    if (echo_ref) {
        echo_ref->data = f->echo.data();
        echo_ref->len = (uint32_t)f->echo.size();
        echo_ref->pts_us = f->pts_us;
        echo_ref->seq = f->seq;
    }
    // Saved for the trace, since f is empty after the move.
    uint64_t seq = f->seq;
    d->held.push_back(std::move(f));
    return trace_data(__func__, 0, "dev=%u chn=%u seq=%" PRIu64, dev, chn, seq);
}

extern "C" int mi_ai_release_frame(uint32_t dev, uint32_t chn, const mi_audio_frame_t *frame,
                                   const mi_audio_frame_t *echo_ref)
{
    MI_INJECT();
    (void)echo_ref;
    int r = check_chn(dev, chn);
    if (!r && !frame)
        r = ERR(MI_E_NULL);
    if (!r) {
        auto d = get_dev(dev);
        std::lock_guard<std::mutex> l(d->mu);
        r = ERR(MI_E_UNEXIST);
        for (auto it = d->held.begin(); it != d->held.end(); ++it) {
            // Sequence numbers start at 0 again each time the channel is enabled, so the data
            // address is compared too, to tell a frame held from an earlier run from a new one.
            // The echo buffer goes with its frame, and releasing the frame a second time gives
            // MI_E_UNEXIST.
            if ((*it)->seq == frame->seq && (*it)->data.data() == frame->data) {
                d->held.erase(it);
                r = 0;
                break;
            }
        }
    }
    return trace_data(__func__, r, "dev=%u chn=%u seq=%" PRIu64, dev, chn, frame ? frame->seq : 0);
}

extern "C" int mi_ai_get_fd(uint32_t dev, uint32_t chn, int *fd)
{
    MI_INJECT();
    int r = check_chn(dev, chn);
    if (!r && !fd)
        r = ERR(MI_E_NULL);
    if (!r) {
        // Takes g_mu before the device's lock, as the device table and user_fds both belong to it.
        // Code that needs both locks must keep this order.
        std::lock_guard<std::mutex> g(g_mu);
        auto d = dev_locked(dev);
        std::lock_guard<std::mutex> l(d->mu);
        // The caller gets a duplicate it can close without affecting the device. Both refer to the
        // same eventfd, so the duplicate polls readable at the same times.
        int nfd = d->efd >= 0 ? fcntl(d->efd, F_DUPFD_CLOEXEC, 0) : -1;
        if (nfd < 0) {
            r = ERR(MI_E_NO_MEM);
        } else {
            sys().user_fds[nfd] = {MI_MOD_AI, dev, chn, 0};
            *fd = nfd;
        }
    }
    return trace(__func__, r, "dev=%u chn=%u fd=%d", dev, chn, r ? -1 : *fd);
}
