// Audio output: playback paced to real time through a virtual device buffer;
// every frame sent is appended to the speaker's WAV file.
#include <cmath>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/mi/mi_audio_dev.h"
#include "platform/mi/mi_internal.h"
#include "platform/mi/mi_wav.h"
#include "platform/orva_root.h"

namespace mi {

// One sent frame as the speaker plays it, after volume and mute. Chunks are queued by
// mi_ao_send_frame and read back by ao_echo_reference, which finds the sample sounding at a given
// moment from start_us, rate and the number of samples.
struct AoChunk {
    uint64_t start_us;      // monotonic time its first sample plays
    // Copied from the device's attributes at send time, so a chunk can be timed on its own.
    // Samples are interleaved: samples.size() / ch is the length in sample frames.
    uint32_t rate, ch;
    std::vector<int16_t> samples;
};

// One lock (mu) guards everything here.
struct AoDev {
    std::mutex mu;
    // Senders wait here for room in the buffer; drop_pending wakes them.
    std::condition_variable cv;
    bool attr_set = false;
    mi_audio_pub_attr_t attr{};
    bool enabled = false, chn_enabled = false;
    int32_t volume = 0;
    uint32_t mute = 0;
    // There is no real queue of sound: the fill level is this time minus now. Each accepted frame
    // moves it forward by its duration, and dropping the buffer pulls it back to now.
    uint64_t play_end_us = 0;   // monotonic time the buffered sound ends
    // Open while the channel is enabled; a null pointer makes wav_append do nothing.
    FILE *wav = nullptr;
    uint32_t wav_data = 0;
    // Oldest first. Holds both sound already played and chunks that have yet to start.
    std::deque<AoChunk> history;
};

namespace {

#define ERR(reason) MI_ERR(MI_MOD_AO, reason)

// With this much or less left to play, a frame is accepted whatever its size.
constexpr uint64_t kSlackUs = 20000;
// Chunks that started longer ago than this are discarded on the next send.
constexpr uint64_t kHistoryUs = 2000000;

// Creates the device on first use. The shared pointer keeps it alive after g_mu is released, so
// callers lock the device's own mutex without holding g_mu. Returns null for a number out of
// range, so callers check dev before dereferencing.
std::shared_ptr<AoDev> get_dev(uint32_t dev)
{
    std::lock_guard<std::mutex> l(g_mu);
    if (dev >= MI_AO_MAX_DEVS)
        return nullptr;
    auto &d = sys().ao[dev];
    if (!d)
        d = std::make_shared<AoDev>();
    return d;
}

void wav_close(AoDev &d)
{
    if (d.wav) {
        fclose(d.wav);
        d.wav = nullptr;
    }
}

// Opens the speaker file: appends to a file of the same format, starts a
// new one otherwise.
void wav_open(AoDev &d, const std::string &path)
{
    wav_close(d);
    const uint32_t rate = d.attr.sample_rate, ch = channels(d.attr);
    // "r+b" fails when the file does not exist and leaves an existing one untouched, so the header
    // can be checked before deciding to append.
    if (FILE *fp = fopen(path.c_str(), "r+b")) {
        uint8_t h[kWavHeaderLen];
        WavInfo w;
        if (fread(h, 1, sizeof h, fp) == sizeof h && wav_parse(h, sizeof h, &w) == 0 && w.data_off == kWavHeaderLen &&
            w.rate == rate && w.channels == ch) {
            // The data length, little-endian, at byte 40 of the header. The top byte is widened to
            // unsigned first because shifting it into the sign bit of an int would go wrong.
            uint32_t data = (uint32_t)(h[40] | (h[41] << 8) | (h[42] << 16) | ((uint32_t)h[43] << 24));
            if (fseek(fp, 0, SEEK_END) == 0) {
                long end = ftell(fp);
                // Append only if the header's length matches the bytes really present. A file cut
                // short or with extra bytes after its samples is started afresh below.
                if (end >= (long)kWavHeaderLen && (uint64_t)(end - (long)kWavHeaderLen) == data) {
                    d.wav = fp;
                    d.wav_data = data;
                    return;
                }
            }
        }
        fclose(fp);
    }
    mkdirs_for(path);
    // "w+b" empties whatever was there. If it fails, wav stays null and mi_ao_enable_chn reports
    // MI_E_IO.
    d.wav = fopen(path.c_str(), "w+b");
    d.wav_data = 0;
    if (!d.wav)
        return;
    uint8_t h[kWavHeaderLen];
    wav_header(h, rate, ch, 0);
    fwrite(h, 1, sizeof h, d.wav);
    fflush(d.wav);
}

void wav_append(AoDev &d, const uint8_t *data, uint32_t len)
{
    if (!d.wav)
        return;
    // The previous call left the position inside the header, so go back to the end before writing.
    // wav_data grows only after a complete write.
    if (fseek(d.wav, 0, SEEK_END) != 0 || fwrite(data, 1, len, d.wav) != len)
        return;
    d.wav_data += len;
    // Keep the header true after every write: the file is read while the
    // camera runs.
    uint8_t h[kWavHeaderLen];
    wav_header(h, d.attr.sample_rate, channels(d.attr), d.wav_data);
    // Only the two length fields change as the file grows: the RIFF size at byte 4 and the data
    // size at byte 40. The rest of the header is left as it is.
    fseek(d.wav, 4, SEEK_SET);
    fwrite(h + 4, 1, 4, d.wav);
    fseek(d.wav, 40, SEEK_SET);
    fwrite(h + 40, 1, 4, d.wav);
    fflush(d.wav);
}

// Duration of one configured frame in microseconds, rounded down: 320 samples at 16000 Hz give
// 20000. The product needs 64 bits, and sample_rate must not be zero, which mi_ao_set_pub_attr
// ensures by its lower limit.
uint64_t frame_us(const AoDev &d)
{
    return (uint64_t)d.attr.samples_per_frame * 1000000 / d.attr.sample_rate;
}

// How much sound the virtual buffer holds: 4 frames of 20000 us make 80000 us.
uint64_t capacity_us(const AoDev &d)
{
    return (uint64_t)d.attr.frame_num * frame_us(d);
}

// Forgets sound that has not started yet; a chunk already under way stays in the history. The
// caller holds d.mu. Waiting senders wake once it is released, then find either room or a disabled
// channel.
void drop_pending(AoDev &d)
{
    uint64_t now = mono_us();
    d.play_end_us = std::min(d.play_end_us, now);
    while (!d.history.empty() && d.history.back().start_us > now)
        d.history.pop_back();
    d.cv.notify_all();
}

int check_chn(uint32_t dev, uint32_t chn)
{
    return dev >= MI_AO_MAX_DEVS || chn != 0 ? ERR(MI_E_INVALID) : 0;
}

} // namespace

// Fills out with n mono samples of what device 0 was playing from t0_us on, resampled to the
// caller's rate by picking the sample sounding at each instant. Moments covered by no chunk stay
// silent, as does everything if the device was never created or rate is zero.
void ao_echo_reference(uint64_t t0_us, uint32_t rate, int16_t *out, uint32_t n)
{
    memset(out, 0, (size_t)n * sizeof *out);
    std::shared_ptr<AoDev> d;
    {
        std::lock_guard<std::mutex> l(g_mu);
        // Read directly rather than through get_dev, so asking for a reference does not create the
        // device.
        d = sys().ao[0];
    }
    if (!d || !rate)
        return;
    std::lock_guard<std::mutex> l(d->mu);
    // Times only increase with i, so k never has to go back and one pass over the history serves
    // the whole frame.
    size_t k = 0;
    for (uint32_t i = 0; i < n && k < d->history.size(); i++) {
        // At 16000 Hz, sample 160 lies 10000 us after t0_us.
        uint64_t t = t0_us + (uint64_t)i * 1000000 / rate;
        while (k < d->history.size()) {
            const AoChunk &c = d->history[k];
            uint64_t frames = c.samples.size() / c.ch;
            uint64_t end = c.start_us + frames * 1000000 / c.rate;
            if (t >= end) {
                k++;
                continue;
            }
            if (t >= c.start_us) {
                // Time into the chunk becomes a position at the chunk's own rate: 10000 us into a
                // 48000 Hz chunk is sample frame 480. Multiplying by c.ch then picks the first
                // channel.
                uint64_t idx = (t - c.start_us) * c.rate / 1000000;
                out[i] = c.samples[std::min<uint64_t>(idx, frames - 1) * c.ch];
            }
            break;
        }
    }
}

// Stops every existing device. The pointers are collected under g_mu and each device is locked
// afterwards, so g_mu is not held while waiting for a busy one.
void ao_stop_all()
{
    std::vector<std::shared_ptr<AoDev>> devs;
    {
        std::lock_guard<std::mutex> l(g_mu);
        for (auto &d : sys().ao)
            if (d)
                devs.push_back(d);
    }
    for (auto &d : devs) {
        std::lock_guard<std::mutex> l(d->mu);
        // Cleared before the mutex is released, so a sender woken by drop_pending sees the channel
        // disabled and returns MI_E_NOT_PERM.
        d->chn_enabled = d->enabled = false;
        drop_pending(*d);
        wav_close(*d);
    }
}

} // namespace mi

using namespace mi;

extern "C" int mi_ao_set_pub_attr(uint32_t dev, const mi_audio_pub_attr_t *attr)
{
    MI_INJECT();
    int r = dev >= MI_AO_MAX_DEVS ? ERR(MI_E_INVALID) : !attr ? ERR(MI_E_NULL) : 0;
    // These limits also keep the later time calculations valid: neither the rate nor the frame
    // length can be zero.
    if (!r && (attr->sample_rate < 8000 || attr->sample_rate > 48000 || attr->sound_mode > MI_AUDIO_SOUND_MODE_QUEUE ||
               attr->frame_num == 0 || attr->frame_num > 64 || attr->samples_per_frame == 0 ||
               attr->samples_per_frame > 8192))
        r = ERR(MI_E_INVALID);
    if (!r && attr->bit_width != MI_AUDIO_BIT_WIDTH_16)
        r = ERR(MI_E_NOT_SUPPORT);
    if (!r)
        r = audio_set_pub_attr(*get_dev(dev), *attr, MI_MOD_AO);
    return trace(__func__, r, "dev=%u rate=%u bits=%u mode=%u frames=%u spf=%u", dev, attr ? attr->sample_rate : 0,
                 attr ? attr->bit_width : 0, attr ? attr->sound_mode : 0, attr ? attr->frame_num : 0,
                 attr ? attr->samples_per_frame : 0);
}

extern "C" int mi_ao_get_pub_attr(uint32_t dev, mi_audio_pub_attr_t *attr)
{
    MI_INJECT();
    int r = dev >= MI_AO_MAX_DEVS ? ERR(MI_E_INVALID) : !attr ? ERR(MI_E_NULL) : 0;
    if (!r)
        r = audio_get_pub_attr(*get_dev(dev), attr, MI_MOD_AO);
    return trace(__func__, r, "dev=%u", dev);
}

extern "C" int mi_ao_enable(uint32_t dev)
{
    MI_INJECT();
    int r = dev >= MI_AO_MAX_DEVS ? ERR(MI_E_INVALID) : 0;
    if (!r)
        r = audio_enable(*get_dev(dev), MI_MOD_AO);
    return trace(__func__, r, "dev=%u", dev);
}

extern "C" int mi_ao_disable(uint32_t dev)
{
    MI_INJECT();
    int r = dev >= MI_AO_MAX_DEVS ? ERR(MI_E_INVALID) : 0;
    if (!r)
        r = audio_disable(*get_dev(dev), MI_MOD_AO);
    return trace(__func__, r, "dev=%u", dev);
}

// The device must be enabled first. Enabling a channel that is already on succeeds and leaves its
// file and play time alone.
extern "C" int mi_ao_enable_chn(uint32_t dev, uint32_t chn)
{
    MI_INJECT();
    int r = check_chn(dev, chn);
    if (!r) {
        std::string path;
        {
            // Settings are read under g_mu, and the path is copied so the lock can be dropped
            // before the device's is taken.
            std::lock_guard<std::mutex> l(g_mu);
            path = orva_path(settings().speaker_device_path);
        }
        auto d = get_dev(dev);
        std::lock_guard<std::mutex> l(d->mu);
        if (!d->enabled)
            r = ERR(MI_E_NOT_PERM);
        else if (!d->chn_enabled) {
            wav_open(*d, path);
            if (!d->wav) {
                r = ERR(MI_E_IO);
            } else {
                d->chn_enabled = true;
                // The buffer starts out empty.
                d->play_end_us = mono_us();
            }
        }
    }
    return trace(__func__, r, "dev=%u chn=%u", dev, chn);
}

extern "C" int mi_ao_disable_chn(uint32_t dev, uint32_t chn)
{
    MI_INJECT();
    int r = check_chn(dev, chn);
    if (!r) {
        auto d = get_dev(dev);
        std::lock_guard<std::mutex> l(d->mu);
        drop_pending(*d);
        wav_close(*d);
        d->chn_enabled = false;
    }
    return trace(__func__, r, "dev=%u chn=%u", dev, chn);
}

// Waits until the virtual buffer has room, applies volume and mute, appends the result to the WAV
// file and records it in the history. A timeout of 0 returns MI_E_FULL at once, a positive one
// ends in MI_E_TIMEOUT, and a negative one waits on until there is room or the channel is
// disabled.
extern "C" int mi_ao_send_frame(uint32_t dev, uint32_t chn, const mi_audio_frame_t *frame, int32_t timeout_ms)
{
    MI_INJECT();
    int r = check_chn(dev, chn);
    if (!r && (!frame || !frame->data))
        r = ERR(MI_E_NULL);
    if (r)
        return trace_data(__func__, r, "dev=%u chn=%u", dev, chn);
    auto d = get_dev(dev);
    std::unique_lock<std::mutex> l(d->mu);
    const uint32_t ch = channels(d->attr);
    if (!d->chn_enabled)
        r = ERR(MI_E_NOT_PERM);
    else if (frame->len == 0 || frame->len % (2 * ch) != 0 || frame->len > (1u << 20))
        r = ERR(MI_E_INVALID);
    if (r)
        return trace_data(__func__, r, "dev=%u chn=%u len=%u", dev, chn, frame->len);
    // Bytes to sample frames to microseconds: 640 bytes of mono at 16000 Hz are 320 samples, or
    // 20000 us.
    const uint64_t dur = (uint64_t)(frame->len / (2 * ch)) * 1000000 / d->attr.sample_rate;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    while (true) {
        // Checked on every round because the wait releases the mutex, and the channel may be
        // disabled meanwhile.
        if (!d->chn_enabled)
            return trace_data(__func__, ERR(MI_E_NOT_PERM), "dev=%u chn=%u", dev, chn);
        uint64_t now = mono_us();
        // After a pause the end time lies in the past. Moving it up to now keeps the subtraction
        // below from wrapping and makes the next frame start now.
        d->play_end_us = std::max(d->play_end_us, now);
        uint64_t buffered = d->play_end_us - now;
        // The device takes the frame once it has room for it; a frame larger
        // than its whole buffer goes in once the buffer has (nearly) run dry.
        if (buffered + dur <= capacity_us(*d) || buffered <= kSlackUs)
            break;
        // The time until the earlier of the two conditions holds. With 80 ms capacity, 75 ms
        // buffered and a 20 ms frame, these are 15 ms and 55 ms, so it waits 15 ms. Neither
        // difference can wrap, as both tests above have just failed.
        uint64_t wait_us = std::min(buffered + dur - capacity_us(*d), buffered - kSlackUs);
        if (timeout_ms == 0)
            return trace_data(__func__, ERR(MI_E_FULL), "dev=%u chn=%u len=%u", dev, chn, frame->len);
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(wait_us);
        if (timeout_ms > 0) {
            if (std::chrono::steady_clock::now() >= deadline)
                return trace_data(__func__, ERR(MI_E_TIMEOUT), "dev=%u chn=%u len=%u", dev, chn, frame->len);
            until = std::min(until, deadline);
        }
        d->cv.wait_until(l, until);
    }
    // The speaker plays at its volume (decibels, 0 = as given) unless muted;
    // the WAV and the echo reference hold what it played.
    std::vector<uint8_t> played(frame->data, frame->data + frame->len);
    // Volume is applied when a frame is sent, so a later change does not affect sound already
    // buffered. The work is done on a copy, leaving the caller's frame unchanged.
    if (d->mute || d->volume != 0) {
        const double gain = d->mute ? 0.0 : std::pow(10.0, d->volume / 20.0);
        for (size_t i = 0; i + 1 < played.size(); i += 2) {
            int16_t v = static_cast<int16_t>(played[i] | (played[i + 1] << 8));
            long scaled = std::lround(v * gain);
            // Gain above 0 dB can leave the 16-bit range: 20000 at +6 dB comes to 39905 and is
            // held at 32767.
            scaled = std::clamp<long>(scaled, -32768, 32767);
            played[i] = static_cast<uint8_t>(scaled & 0xff);
            played[i + 1] = static_cast<uint8_t>((scaled >> 8) & 0xff);
        }
    }
    wav_append(*d, played.data(), frame->len);
    AoChunk c;
    // The chunk starts where the buffered sound ends, so this must be read before play_end_us is
    // moved on below.
    c.start_us = d->play_end_us;
    c.rate = d->attr.sample_rate;
    c.ch = ch;
    c.samples.resize(frame->len / 2);
    for (size_t i = 0; i < c.samples.size(); i++)
        c.samples[i] = (int16_t)(played[2 * i] | (played[2 * i + 1] << 8));
    d->history.push_back(std::move(c));
    d->play_end_us += dur;
    uint64_t now = mono_us();
    while (!d->history.empty() && d->history.front().start_us + kHistoryUs < now)
        d->history.pop_front();
    return trace_data(__func__, 0, "dev=%u chn=%u len=%u", dev, chn, frame->len);
}

// Applies to frames sent from now on; mute overrides it without changing the stored value.
extern "C" int mi_ao_set_volume(uint32_t dev, int32_t db)
{
    MI_INJECT();
    int r = dev >= MI_AO_MAX_DEVS || db < -60 || db > 30 ? ERR(MI_E_INVALID) : 0;
    if (!r) {
        auto d = get_dev(dev);
        std::lock_guard<std::mutex> l(d->mu);
        d->volume = db;
    }
    return trace(__func__, r, "dev=%u db=%d", dev, db);
}

extern "C" int mi_ao_get_volume(uint32_t dev, int32_t *db)
{
    MI_INJECT();
    int r = dev >= MI_AO_MAX_DEVS ? ERR(MI_E_INVALID) : !db ? ERR(MI_E_NULL) : 0;
    if (!r) {
        auto d = get_dev(dev);
        std::lock_guard<std::mutex> l(d->mu);
        *db = d->volume;
    }
    return trace(__func__, r, "dev=%u", dev);
}

extern "C" int mi_ao_set_mute(uint32_t dev, uint32_t mute)
{
    MI_INJECT();
    int r = dev >= MI_AO_MAX_DEVS ? ERR(MI_E_INVALID) : 0;
    if (!r) {
        auto d = get_dev(dev);
        std::lock_guard<std::mutex> l(d->mu);
        d->mute = mute ? 1 : 0;
    }
    return trace(__func__, r, "dev=%u mute=%u", dev, mute);
}

extern "C" int mi_ao_get_mute(uint32_t dev, uint32_t *mute)
{
    MI_INJECT();
    int r = dev >= MI_AO_MAX_DEVS ? ERR(MI_E_INVALID) : !mute ? ERR(MI_E_NULL) : 0;
    if (!r) {
        auto d = get_dev(dev);
        std::lock_guard<std::mutex> l(d->mu);
        *mute = d->mute;
    }
    return trace(__func__, r, "dev=%u", dev);
}

extern "C" int mi_ao_query_chn_stat(uint32_t dev, uint32_t chn, mi_ao_chn_stat_t *stat)
{
    MI_INJECT();
    int r = check_chn(dev, chn);
    if (!r && !stat)
        r = ERR(MI_E_NULL);
    if (!r) {
        auto d = get_dev(dev);
        std::lock_guard<std::mutex> l(d->mu);
        // Cleared first, so a caller who gets MI_E_NOT_PERM still reads zeros.
        memset(stat, 0, sizeof *stat);
        if (!d->chn_enabled) {
            r = ERR(MI_E_NOT_PERM);
        } else {
            uint64_t now = mono_us();
            uint64_t buffered = d->play_end_us > now ? d->play_end_us - now : 0;
            uint64_t fu = std::max<uint64_t>(1, frame_us(*d));
            stat->total_bufs = d->attr.frame_num;
            // Rounded up, so a partly played frame still counts as busy: 50000 us left with 20000
            // us frames gives 3.
            stat->busy_bufs = (uint32_t)((buffered + fu - 1) / fu);
            // A frame larger than the whole buffer can push busy above total; free then stays at 0
            // instead of wrapping.
            stat->free_bufs = stat->total_bufs > stat->busy_bufs ? stat->total_bufs - stat->busy_bufs : 0;
        }
    }
    // stat may be null when r is set, so it is read only on success.
    return trace_data(__func__, r, "dev=%u chn=%u busy=%u", dev, chn, r ? 0 : stat->busy_bufs);
}

// Drops sound that has yet to start and keeps the channel enabled, so senders waiting for room can
// go on at once.
extern "C" int mi_ao_clear_chn_buf(uint32_t dev, uint32_t chn)
{
    MI_INJECT();
    int r = check_chn(dev, chn);
    if (!r) {
        auto d = get_dev(dev);
        std::lock_guard<std::mutex> l(d->mu);
        if (!d->chn_enabled)
            r = ERR(MI_E_NOT_PERM);
        else
            drop_pending(*d);
    }
    return trace(__func__, r, "dev=%u chn=%u", dev, chn);
}
