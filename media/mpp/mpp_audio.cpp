// Microphone capture: the audio input (device 0, channel 0) and its
// voice-quality engine, the capture thread "ai_recv" feeding streams 14 (PCM)
// and 15 (G.711), the mute, and the echo-cancellation hooks. The locks are
// described in mpp_audio.h.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "core/datastore/ds.h"
#include "media/audio/g711.h"
#include "media/audio/pcm_resample.h"
#include "media/mpp/mpp_audio.h"
#include "media/mpp/mpp_internal.h"
#include "platform/bytes.h"

namespace {

// Sleep at the end of each capture pass, whether or not a frame came. g_running is tested once per
// pass, so stopping the thread can take one full pass including this 10 ms.
constexpr useconds_t kPollUs = 10000;

// One record of the input profile ("/audio_profile/ai_param" and
// "/audio_profile/linein_ai_param").
struct AiProfile {
    // default_ai_user_volume is a percentage: the point of the user scale at which
    // default_ai_volume applies. The other volumes are gains handed to the input. duration is the
    // frame length in milliseconds.
    int32_t gain, max_ai_volume, min_ai_volume, default_ai_volume, default_ai_user_volume;
    int32_t max_ai_data_threshold, analog_volume, duration;
};

struct AnrParam {
    uint32_t mode;
    int32_t intensity, smooth_level;
    uint32_t speed;
};

// Filled from a 60-byte record: two words, six frequencies from offset 8 and seven intensities
// from offset 32 (8 + 24 + 28 = 60).
struct AecParam {
    uint32_t b_noise_enable;
    int32_t delay_sample;
    uint32_t sup_freq[6];
    uint32_t sup_intensity[7];
};

// A null fn means that nobody listens to the stream.
struct Callback {
    AvdcAudioCallback fn = nullptr;
    void *user = nullptr;
};

// Where locks nest, the order is g_audio_mu, g_cb_mu, g_vqe_mu. The playback hook, for example,
// runs under g_cb_mu and its default takes g_vqe_mu, so taking g_cb_mu with g_vqe_mu held could
// deadlock.
std::mutex g_audio_mu;   // capture state, stored attributes
std::mutex g_cb_mu;      // callbacks and the hook pair
std::mutex g_vqe_mu;     // frame taking and voice-quality writes

// ---- under g_audio_mu ----
std::atomic<uint32_t> g_state{0};
AvdcAudioAttr g_attr{};
MppThread g_thread;

// Words of the stored attributes that the capture thread reads.
std::atomic<uint32_t> g_cap_rate{0};
std::atomic<uint32_t> g_cap_codec{0};
std::atomic<uint32_t> g_cap_volume{0};
// Rate at which stream 15 was initialised. It stays when the PCM stream reopens the input at
// another rate, and that difference tells ai_recv to halve the samples.
std::atomic<uint32_t> g_g711_rate{0};
std::atomic<uint32_t> g_running{0};

// Index into g_profile: 1 selects "ai_param", 0 "linein_ai_param".
std::atomic<uint32_t> g_input_device{1};
std::atomic<uint32_t> g_mute{0};
// Set by a play request and cleared by a play-state message; it decides whether the playback hook
// gets a reference signal.
std::atomic<uint32_t> g_speaker_playing{0};

// Profiles, read at the pipeline start: index = input device.
AiProfile g_profile[2];
AnrParam g_anr;
AecParam g_aec;

// ---- under g_cb_mu ----
Callback g_cb14, g_cb15;
AecStateHook g_state_hook = aec_hook_default_state;
AecPlaybackHook g_play_hook = aec_hook_default_play;

// ---- echo cancellation (event loop) ----
uint32_t g_aec_rate = 0;
// Rate and noise-reduction flag of the last aec_init, kept so that aec_deinit can hand the state
// hook the same values.
uint32_t g_aec_nr = 0;
// Keeps the two message handlers from being attached twice when aec_init runs again, or detached
// when they were not attached.
bool g_aec_attached = false;

// ---- under g_vqe_mu ----
int g_last_nr = 0;
// Last value the input accepted. The default playback hook asks for a state with each frame, and
// this cache turns the repeats into a plain comparison.
std::atomic<uint32_t> g_last_aec{0};

// memcpy allows any alignment of p + off; the word is taken in the machine's own byte order.
int32_t rdi32(const uint8_t *p, size_t off)
{
    uint32_t v;
    memcpy(&v, p + off, sizeof v);
    return static_cast<int32_t>(v);
}

const AiProfile &active_profile()
{
    return g_profile[g_input_device.load() ? 1 : 0];
}

uint32_t rate_hz(uint32_t code)
{
    switch (code) {
    case AVDC_SAMPLE_RATE_48000: return 48000;
    case AVDC_SAMPLE_RATE_32000: return 32000;
    case AVDC_SAMPLE_RATE_16000: return 16000;
    case AVDC_SAMPLE_RATE_8000: return 8000;
    default: return 96001;   // a rate the input refuses
    }
}

int read_profile(const char *path, AiProfile *p)
{
    uint8_t b[32];
    // A record of any other length is refused before *p is touched, so the caller's old values
    // survive a failure.
    if (ds_read(path, b, sizeof b) != static_cast<int>(sizeof b))
        return -1;
    // The order of these pointers is the layout of the record: gain at offset 0, max_ai_volume at
    // 4, and so on to duration at 28.
    int32_t *f[8] = {&p->gain, &p->max_ai_volume, &p->min_ai_volume, &p->default_ai_volume,
                     &p->default_ai_user_volume, &p->max_ai_data_threshold, &p->analog_volume, &p->duration};
    for (size_t i = 0; i < 8; i++)
        *f[i] = rdi32(b, i * 4);
    return 0;
}

// Caller holds g_audio_mu. The atomic copies spare the capture thread that lock, which
// stop_thread's caller holds while it joins the thread.
void store_attr(const AvdcAudioAttr &a)
{
    g_attr = a;
    g_cap_rate = a.sample_rate;
    g_cap_codec = a.codec;
    g_cap_volume = a.volume;
}

AecStateHook state_hook_of(const AvdcAudioAttr &a)
{
    return reinterpret_cast<AecStateHook>(a.aec_state_hook);
}

AecPlaybackHook play_hook_of(const AvdcAudioAttr &a)
{
    return reinterpret_cast<AecPlaybackHook>(a.aec_playback_hook);
}

// Opens the input from an attribute set. A failing step is logged and the
// opening goes on: the caller counts the input as open either way.
void ai_open(const AvdcAudioAttr &a)
{
    uint32_t rate = rate_hz(a.sample_rate);
    mi_audio_pub_attr_t pub{};
    pub.sample_rate = rate;
    pub.bit_width = a.bits_per_sample == 16 ? 0 : a.bits_per_sample == 24 ? 1 : 2;
    pub.sound_mode = a.channels == 1 ? MI_AUDIO_SOUND_MODE_MONO
                   : a.channels == 2 ? MI_AUDIO_SOUND_MODE_STEREO
                                     : MI_AUDIO_SOUND_MODE_QUEUE;
    pub.frame_num = 16;
    // Fewer than 8 bits would give 0 bytes per sample and a division by zero below, so 2 bytes are
    // assumed.
    uint32_t bytes = a.bits_per_sample / 8 ? a.bits_per_sample / 8 : 2;
    pub.samples_per_frame = MPP_AI_MAX_FRAME / bytes;
    int32_t duration = active_profile().duration;
    // The upper bound keeps 1000 / duration at 1 or more. With 16000 Hz and 40 ms: 1000 / 40 = 25
    // and 16000 / 25 = 640 samples. The division is whole, so 30 ms gives 33 and 484 samples, not
    // 480. Outside the range the frame size from MPP_AI_MAX_FRAME stands.
    if (duration > 0 && duration <= 1000)
        pub.samples_per_frame = rate / static_cast<uint32_t>(1000 / duration);
    pub.chn_cnt = 1;
    MPP_STEP(mi_ai_set_pub_attr(0, &pub));
    MPP_STEP(mi_ai_enable(0));
    MPP_STEP(mi_ai_enable_chn(0, 0));
    mi_chn_port_t port{MI_MOD_AI, 0, 0, 0};
    MPP_STEP(mi_sys_set_chn_output_port_depth(&port, 4, 8));
    audio_set_volume(audio_trans_volume(static_cast<int>(a.volume)));
    mi_ai_vqe_attr_t v{};
    // The attributes are read first so that the fields not set here keep the input's values; when
    // the read fails, the voice-quality engine is not enabled.
    if (MPP_STEP(mi_ai_get_vqe_attr(0, 0, &v)) == 0) {
        v.chn_cnt = pub.sound_mode == MI_AUDIO_SOUND_MODE_MONO ? 1 : 2;
        v.frame_samples = 128;
        v.sample_rate = rate;
        std::lock_guard<std::mutex> l(g_vqe_mu);
        if (MPP_STEP(mi_ai_set_vqe_attr(0, 0, &v)) == 0)
            MPP_STEP(mi_ai_enable_vqe(0, 0));
    }
    audio_set_mute(a.mute);
}

int ai_close()
{
    int first = 0;
    // The list is evaluated left to right, so the engine goes off before the channel and the
    // channel before the device. A failing step does not stop the later ones; the first error is
    // returned.
    for (int r : {MPP_STEP(mi_ai_disable_vqe(0, 0)), MPP_STEP(mi_ai_disable_chn(0, 0)), MPP_STEP(mi_ai_disable(0))})
        if (r != 0 && first == 0)
            first = r;
    return first;
}

// Caps the frame's peak at the profile's threshold.
void limit_peak(int16_t *s, size_t n, int32_t threshold)
{
    int32_t peak = 0;
    for (size_t i = 0; i < n; i++) {
        // Widened before the negation: -32768 has no positive counterpart in 16 bits.
        int32_t v = s[i] < 0 ? -static_cast<int32_t>(s[i]) : s[i];
        if (v > peak)
            peak = v;
    }
    if (peak <= threshold)
        return;
    // One factor for the whole frame keeps the shape of the wave. With a threshold of 16000 and a
    // peak of 32000, k is 0.5 and a sample of -32000 becomes -16000.
    float k = static_cast<float>(threshold) / static_cast<float>(peak);
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<int16_t>(static_cast<float>(s[i]) * k);
}

// Each pass takes one frame, runs the playback hook and the peak limit on a copy, hands that to
// stream 14, then reduces, mutes and encodes the same buffer for stream 15. Callbacks run under
// g_cb_mu, so they must not set or remove callbacks or hooks themselves.
void *ai_recv(void *)
{
    mpp_name_thread("ai_recv");
    // Aligned because the bytes are also used as 16-bit samples.
    alignas(int16_t) uint8_t pcm[MPP_AI_MAX_FRAME];
    // G.711 turns each 16-bit sample into one byte, so half the PCM size is enough.
    uint8_t g711[MPP_AI_MAX_FRAME / 2];
    // Lives outside the loop: a stored codec that is neither G.711 variant leaves the law of the
    // previous frame in force.
    int law = G711_ALAW;
    while (g_running.load()) {
        bool wanted;
        {
            std::lock_guard<std::mutex> l(g_cb_mu);
            // Without a listener no frame is taken. This is a snapshot: a callback can go away
            // before delivery, hence the second test of each fn under the lock.
            wanted = g_cb14.fn || g_cb15.fn;
        }
        mi_audio_frame_t fr{}, ref{};
        int r = -1;
        if (wanted) {
            // Held so that audio_enable_NR and audio_enable_aec cannot change the engine while a
            // frame is being taken.
            std::lock_guard<std::mutex> l(g_vqe_mu);
            r = mi_ai_get_frame(0, 0, &fr, &ref, 0);
        }
        // The length is checked against the fixed buffer before the copy. A frame refused here is
        // still released at the end of the pass.
        if (r == 0 && fr.data && fr.len > 0 && fr.len <= MPP_AI_MAX_FRAME) {
            // Drops an odd last byte so that whole samples remain: 641 becomes 640.
            uint32_t len = fr.len & ~1u;
            memcpy(pcm, fr.data, len);
            int16_t *samples = reinterpret_cast<int16_t *>(pcm);
            {
                std::lock_guard<std::mutex> l(g_cb_mu);
                uint8_t playing = g_speaker_playing.load() ? 1 : 0;
                AecPlaybackRecord rec{};
                rec.mic_data = pcm;
                rec.mic_pts = fr.pts_us;
                // A null reference tells the hook that nothing is being played; the default hook
                // then switches echo cancellation off. The reference points into the input's own
                // frame, which is released at the end of the pass, so a hook must not keep the
                // pointer.
                rec.ref_data = playing ? ref.data : nullptr;
                rec.ref_pts = ref.pts_us;
                rec.len = len;
                // Input and output are the same buffer: what the hook writes is what both streams
                // go on with.
                rec.mic_out = pcm;
                rec.speaker_playing = playing;
                if (g_play_hook)
                    g_play_hook(&rec);
                int32_t threshold = active_profile().max_ai_data_threshold;
                // Done after the hook, so the cap also covers what the hook wrote. A threshold of
                // 0 or less switches it off.
                if (threshold > 0)
                    limit_peak(samples, len / 2, threshold);
                // Stream 14 gets its data before the downsampling and the mute below, so the mute
                // does not silence the PCM stream.
                if (g_cb14.fn) {
                    AvdcAudioFrame f{.data = pcm, .len = len, .pts = fr.pts_us};
                    g_cb14.fn(g_cb14.user, &f);
                }
            }
            uint32_t out = len;
            // The input runs at one rate for both streams. When PCM needs 16000 Hz and G.711 was
            // set up for 8000, the samples are halved in place: 1280 bytes become 640. out counts
            // bytes.
            if (g_cap_rate.load() == AVDC_SAMPLE_RATE_16000 && g_g711_rate.load() == AVDC_SAMPLE_RATE_8000)
                out = static_cast<uint32_t>(audio_pcm_half_downsample(samples, static_cast<int>(len)));
            // 0xFF in both bytes makes each sample -1, which is practically silence. The frame is
            // still encoded and delivered, so a muted stream keeps its flow of timestamps.
            if (g_mute.load() || g_cap_volume.load() < 1)
                memset(pcm, 0xFF, out);
            uint32_t codec = g_cap_codec.load();
            if (codec == AVDC_CODEC_G711A)
                law = G711_ALAW;
            else if (codec == AVDC_CODEC_G711U)
                law = G711_ULAW;
            int n = g711_encode_entry(g711, samples, static_cast<int>(out), law);
            if (n > 0) {
                std::lock_guard<std::mutex> l(g_cb_mu);
                if (g_cb15.fn) {
                    AvdcAudioFrame f{.data = g711, .len = static_cast<uint32_t>(n), .pts = fr.pts_us};
                    g_cb15.fn(g_cb15.user, &f);
                }
            }
        }
        // Pairs with each successful take, including frames that were refused. It comes last
        // because the hook reads the reference data from the frame itself.
        if (r == 0)
            mi_ai_release_frame(0, 0, &fr, &ref);
        usleep(kPollUs);
    }
    return nullptr;
}

// Caller holds g_audio_mu.
int start_thread()
{
    // Set before the thread starts: ai_recv tests it first and would return at once on 0.
    g_running = 1;
    if (g_thread.start(ai_recv, nullptr) != 0) {
        g_running = 0;
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]create pthread receive audio frame failed");
        return -1;
    }
    return 0;
}

// Caller holds g_audio_mu.
void stop_thread()
{
    // A thread that was not started is skipped, so the call does no harm then. The join happens
    // with g_audio_mu held, so a stream callback or hook that waits for that mutex would block the
    // stop for good.
    if (g_thread.joinable()) {
        g_running = 0;
        g_thread.join();
    }
}

// Caller holds g_audio_mu: closes an open input (capture thread, echo
// cancellation, device).
void close_input()
{
    // g_state is 2 while the capture thread runs, 1 with the input open but no thread, and 0 when
    // closed. The teardown steps down through these values, so it can start from any of them.
    if (g_state.load() == 2) {
        stop_thread();
        g_state = 1;
    }
    if (g_state.load() >= 1) {
        // Before ai_close, because the default state hook still writes to the voice-quality engine
        // of the open input.
        aec_deinit();
        ai_close();
        g_state = 0;
    }
}

int on_audio_set_mute(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < 4)
        return -1;
    return audio_set_mute(get_le32(static_cast<const uint8_t *>(data)));
}

int on_play_request(uint32_t, const void *data, uint32_t len)
{
    // The exact size makes the fixed offsets below valid, byte 16 included.
    if (!data || len != SPEAKER_PLAY_REQUEST_SIZE)
        return -1;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Other requests leave the flag as it is; clearing it is left to on_play_state.
    if (get_le32(p) == 2 && p[16] != 0)
        g_speaker_playing = 1;
    return 0;
}

int on_play_state(uint32_t, const void *, uint32_t)
{
    // Any play-state message clears the flag; its content is not looked at.
    g_speaker_playing = 0;
    return 0;
}

} // namespace

// ---- building blocks ----

extern "C" int audio_trans_volume(int percent)
{
    uint32_t dev = g_input_device.load();
    MPP_LOG(LOG_LEVEL_INFO, "[MPP]### s_cur_input_device_type in audio_trans_volume: %u", dev);
    const AiProfile &p = g_profile[dev ? 1 : 0];
    if (percent >= 100)
        return p.max_ai_volume;
    // The bottom of the scale bypasses the curve: 0 for a profile with analog_volume set, -60
    // otherwise.
    if (percent < 1)
        return p.analog_volume ? 0 : -60;
    float v;
    float pc = static_cast<float>(percent), k = static_cast<float>(p.default_ai_user_volume);
    // Two straight lines meet at the default user volume. With k = 50 and gains of -20, 0 and 20
    // for min, default and max, 75 % gives 0 + 25/50 * 20 = 10 and 25 % gives -20 + 25/50 * 20 =
    // -10. Neither line divides by zero: the first needs k below a percent of at most 99, the
    // second k of at least 1.
    if (percent > p.default_ai_user_volume)
        v = static_cast<float>(p.default_ai_volume) +
            (pc - k) / (100.0f - k) * static_cast<float>(p.max_ai_volume - p.default_ai_volume);
    else
        v = static_cast<float>(p.min_ai_volume) + pc / k * static_cast<float>(p.default_ai_volume - p.min_ai_volume);
    // Matters for a profile whose default gain lies outside its own minimum and maximum.
    if (v > static_cast<float>(p.max_ai_volume))
        v = static_cast<float>(p.max_ai_volume);
    if (v < static_cast<float>(p.min_ai_volume))
        v = static_cast<float>(p.min_ai_volume);
    // The cast cuts toward zero: -10.5 becomes -10.
    int db = static_cast<int>(v);
    MPP_LOG(LOG_LEVEL_INFO, "[MPP]The audio transform volume percent is %d", db);
    return db;
}

extern "C" int audio_set_volume(int gain)
{
    mi_ai_chn_param_t p{};
    // The parameters are read first so that the fields not set here keep their values.
    if (mi_ai_get_chn_param(0, 0, &p) != 0) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]MI_AI_GetChnParam failed!");
        return -1;
    }
    const AiProfile &prof = active_profile();
    p.gain_enable = 1;
    // One gain stage is fixed at the profile's gain and the other follows the user's volume;
    // analog_volume decides which, with the front stage following when it is set.
    if (prof.analog_volume == 0) {
        p.front_gain = prof.gain;
        p.rear_gain = gain;
    } else {
        p.front_gain = gain;
        p.rear_gain = prof.gain;
    }
    if (mi_ai_set_chn_param(0, 0, &p) != 0) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]MI_AI_SetChnParam failed!");
        return -1;
    }
    return 0;
}

extern "C" int audio_set_mute(uint32_t flag)
{
    MPP_LOG(LOG_LEVEL_INFO, flag ? "[MPP]Audio is mute now" : "[MPP]Audio is normal now");
    // Nothing is sent to the device: the capture thread looks at this flag for each frame and
    // blanks the G.711 data.
    g_mute = flag != 0;
    return 0;
}

extern "C" int audio_enable_NR(uint32_t dev, uint32_t chn, uint32_t enable)
{
    std::lock_guard<std::mutex> l(g_vqe_mu);
    int want = enable ? 1 : 0;
    if (want == g_last_nr)
        return 0;
    mi_ai_vqe_attr_t v{};
    int r = MPP_STEP(mi_ai_get_vqe_attr(dev, chn, &v));
    if (r != 0)
        return r;
    v.enable_anr = static_cast<uint32_t>(want);
    if (want) {
        // A mode outside 1 to 3 becomes 0.
        v.anr.mode = g_anr.mode >= 1 && g_anr.mode <= 3 ? g_anr.mode : 0;
        v.anr.intensity = static_cast<uint32_t>(g_anr.intensity);
        v.anr.smooth_level = static_cast<uint32_t>(g_anr.smooth_level);
        v.anr.speed = g_anr.speed;
    }
    // The engine is off while its attributes change. It is enabled again even when the write
    // fails, so a failed change does not leave voice processing off.
    MPP_STEP(mi_ai_disable_vqe(dev, chn));
    r = MPP_STEP(mi_ai_set_vqe_attr(dev, chn, &v));
    MPP_STEP(mi_ai_enable_vqe(dev, chn));
    // After a failed write the old value stays, so the next call with the same wish tries again
    // instead of returning early.
    if (r == 0)
        g_last_nr = want;
    return r;
}

// The state others read (mpp_audio_aec_enabled) changes only once the input
// has it: a write that fails is made again with the next frame.
extern "C" int audio_enable_aec(uint32_t enable)
{
    std::lock_guard<std::mutex> l(g_vqe_mu);
    uint32_t want = enable ? 1 : 0;
    if (want == g_last_aec.load())
        return 0;
    mi_ai_vqe_attr_t v{};
    int r = MPP_STEP(mi_ai_get_vqe_attr(0, 0, &v));
    if (r != 0)
        return r;
    v.enable_aec = want;
    // The tuning values are filled in just for switching on; switching off changes the enable flag
    // and leaves the rest as read.
    if (want) {
        v.aec.comfort_noise = g_aec.b_noise_enable;
        v.aec.delay_sample = g_aec.delay_sample;
        memcpy(v.aec.sup_freq, g_aec.sup_freq, sizeof v.aec.sup_freq);
        memcpy(v.aec.sup_intensity, g_aec.sup_intensity, sizeof v.aec.sup_intensity);
    }
    r = MPP_STEP(mi_ai_set_vqe_attr(0, 0, &v));
    if (r == 0)
        g_last_aec = want;
    return r;
}

// ---- echo-cancellation hooks ----

extern "C" int aec_hook_default_state(AecStateRecord *rec)
{
    if (!rec)
        return -1;
    // Noise reduction needs both an active state and the flag. Its result is dropped, so with this
    // hook aec_init does not fail because of noise reduction.
    audio_enable_NR(0, 0, rec->state != 0 && rec->noise_reduction != 0);
    // Switching on is left to the playback hook, which knows whether there is a reference signal.
    if (rec->state == 0)
        audio_enable_aec(0);
    return 0;
}

extern "C" int aec_hook_default_play(AecPlaybackRecord *rec)
{
    if (!rec)
        return -1;
    audio_enable_aec(rec->ref_data != nullptr);
    return 0;
}

extern "C" int aec_set_hooks(AecStateHook state, AecPlaybackHook playback)
{
    std::lock_guard<std::mutex> l(g_cb_mu);
    // The hooks are taken as a pair: if either is null, both defaults are installed, so a custom
    // hook is not mixed with a default one.
    if (state && playback) {
        g_state_hook = state;
        g_play_hook = playback;
    } else {
        g_state_hook = aec_hook_default_state;
        g_play_hook = aec_hook_default_play;
    }
    return 0;
}

extern "C" int aec_hooks_differ(AecStateHook state, AecPlaybackHook playback)
{
    std::lock_guard<std::mutex> l(g_cb_mu);
    // A pair of nulls stands for the defaults, as in aec_set_hooks; without this case such
    // attributes would look like a change each time and restart echo cancellation.
    if (!state && !playback && g_state_hook == aec_hook_default_state && g_play_hook == aec_hook_default_play)
        return 0;
    if (state != g_state_hook)
        return 1;
    return playback != g_play_hook ? 1 : 0;
}

extern "C" int aec_notify_play(AecPlaybackRecord *rec)
{
    // The hook runs with the lock held, which keeps this call apart from those of the capture
    // thread. Calling it from a stream callback or a hook run under this lock would deadlock.
    std::lock_guard<std::mutex> l(g_cb_mu);
    return g_play_hook ? g_play_hook(rec) : 0;
}

extern "C" int aec_init(uint32_t rate_code, uint32_t nr_flag)
{
    g_aec_rate = rate_code;
    g_aec_nr = nr_flag;
    AecStateRecord rec{.state = 1, .reserved1 = 0, .sample_rate = rate_code, .noise_reduction = nr_flag,
                       .reserved4 = 0, .reserved5 = 0, .active = 1, .reserved7 = 0, .mask = 0xffff, .one = 1,
                       .reserved8 = 0};
    // The hook is copied under the lock and called after its release, so a state hook may use
    // functions that take g_cb_mu.
    AecStateHook hook;
    {
        std::lock_guard<std::mutex> l(g_cb_mu);
        hook = g_state_hook;
    }
    // A failing hook ends the setup before the handlers are attached, so play messages do not
    // reach this module.
    if (hook && hook(&rec) != 0) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]AEC init failed.\n");
        return -1;
    }
    if (!g_aec_attached) {
        msg_attach_handler(MSG_AUDIO_PLAY, on_play_request);
        msg_attach_handler(MSG_AUDIO_PLAY_STATE, on_play_state);
        g_aec_attached = true;
    }
    return 0;
}

extern "C" int aec_deinit(void)
{
    // The reverse of aec_init: the messages stop first, then the hook learns of the end through a
    // record with state 0.
    if (g_aec_attached) {
        msg_detach_handler(MSG_AUDIO_PLAY, on_play_request);
        msg_detach_handler(MSG_AUDIO_PLAY_STATE, on_play_state);
        g_aec_attached = false;
    }
    AecStateRecord rec{.state = 0, .reserved1 = 0, .sample_rate = g_aec_rate, .noise_reduction = g_aec_nr,
                       .reserved4 = 0, .reserved5 = 0, .active = 0, .reserved7 = 0, .mask = 0, .one = 0,
                       .reserved8 = 0};
    AecStateHook hook;
    {
        std::lock_guard<std::mutex> l(g_cb_mu);
        hook = g_state_hook;
    }
    return hook ? hook(&rec) : 0;
}

// ---- start and stop with the pipeline ----

extern "C" int audio_init(void)
{
    if (read_profile("/audio_profile/ai_param", &g_profile[1]) != 0) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]read %s from ds failed.", "/audio_profile/ai_param");
        return -1;
    }
    // The line-in profile is optional. Should its read fail, it stays all zero, which means no
    // peak limit and the default frame size. The other three records are required.
    g_profile[0] = AiProfile{};
    if (read_profile("/audio_profile/linein_ai_param", &g_profile[0]) != 0)
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]read %s from ds failed.", "/audio_profile/linein_ai_param");
    // Sized for the largest record read into it, the 60 bytes of aec_param; anr_param uses the
    // first 16.
    uint8_t b[60];
    if (ds_read("/audio_profile/anr_param", b, 16) != 16) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]read %s from ds failed.", "/audio_profile/anr_param");
        return -1;
    }
    g_anr = {static_cast<uint32_t>(rdi32(b, 0)), rdi32(b, 4), rdi32(b, 8), static_cast<uint32_t>(rdi32(b, 12))};
    if (ds_read("/audio_profile/aec_param", b, 60) != 60) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]read %s from ds failed.", "/audio_profile/aec_param");
        return -1;
    }
    g_aec.b_noise_enable = static_cast<uint32_t>(rdi32(b, 0));
    g_aec.delay_sample = rdi32(b, 4);
    for (size_t i = 0; i < 6; i++)
        g_aec.sup_freq[i] = static_cast<uint32_t>(rdi32(b, 8 + 4 * i));
    for (size_t i = 0; i < 7; i++)
        g_aec.sup_intensity[i] = static_cast<uint32_t>(rdi32(b, 32 + 4 * i));
    {
        // Clears the remembered engine state of an earlier run; otherwise the first request to
        // switch something on could be taken for a repeat and skipped.
        std::lock_guard<std::mutex> l(g_vqe_mu);
        g_last_nr = 0;
        g_last_aec = 0;
    }
    g_input_device = 1;
    g_speaker_playing = 0;
    if (msg_attach_handler(AUDIO_SET_MUTE, on_audio_set_mute) != 0)
        MPP_LOG(LOG_LEVEL_WARN, "[MPP]msg attach handler for AUDIO_SET_MUTE failed.");
    MmaHeapRequest dev{.kind = MPP_HEAP_AI_DEV, .device = 0, .channel = 0, .size = 0x8000, .port = 0, .create = 1};
    mpp_config_mma_heap(&dev);
    MmaHeapRequest port{.kind = MPP_HEAP_AI_PORT, .device = 0, .channel = 0,
                        .size = static_cast<uint32_t>(mpp_audio_buf_size(4, 2, 1024)), .port = 0, .create = 1};
    mpp_config_mma_heap(&port);
    return 0;
}

extern "C" int audio_deinit(void)
{
    msg_detach_handler(AUDIO_SET_MUTE, on_audio_set_mute);
    // A capture left running would outlive the media system.
    std::lock_guard<std::mutex> l(g_audio_mu);
    close_input();
    return 0;
}

// ---- MppOps slots 10 to 17 ----

int mpp_audio_stream_init(uint32_t id, const AvdcAudioAttr *a)
{
    if (!a)
        return -1;
    std::lock_guard<std::mutex> l(g_audio_mu);
    // Both streams share one input. A stream that asks for the rate already in use joins it, and
    // from its attributes just the hooks (PCM) are taken over; volume, mute and codec stay as
    // stored.
    if (g_state.load() >= 1 && a->sample_rate == g_attr.sample_rate) {
        if (id == AVDC_STREAM_AUDIO_G711) {
            g_g711_rate = g_attr.sample_rate;
        } else if (id == AVDC_STREAM_AUDIO_PCM && aec_hooks_differ(state_hook_of(*a), play_hook_of(*a))) {
            // The order matters: the old state hook must see state 0 before the new pair replaces
            // it and is started.
            aec_deinit();
            aec_set_hooks(state_hook_of(*a), play_hook_of(*a));
            aec_init(g_attr.sample_rate, g_attr.noise_reduction);
        }
        return 0;
    }
    // Another rate means closing the input for both streams. A running capture stops too, and the
    // state ends at 1, so mpp_audio_stream_start has to follow.
    close_input();
    if (id == AVDC_STREAM_AUDIO_PCM)
        aec_set_hooks(state_hook_of(*a), play_hook_of(*a));
    ai_open(*a);
    aec_init(a->sample_rate, a->noise_reduction);
    store_attr(*a);
    if (id == AVDC_STREAM_AUDIO_G711)
        g_g711_rate = a->sample_rate;
    g_state = 1;
    return 0;
}

int mpp_audio_stream_start(uint32_t)
{
    std::lock_guard<std::mutex> l(g_audio_mu);
    // The id plays no part: one thread serves both streams, and a second start finds it running.
    if (g_state.load() != 2) {
        if (start_thread() != 0) {
            MPP_LOG(LOG_LEVEL_ERROR, "[MPP]audio stream start failed");
            return -1;
        }
    }
    g_state = 2;
    return 0;
}

int mpp_audio_stream_stop(uint32_t id)
{
    // The PCM stream does not stop the shared capture, since stream 15 may still need it.
    if (id == AVDC_STREAM_AUDIO_PCM)
        return 0;
    std::lock_guard<std::mutex> l(g_audio_mu);
    if (g_state.load() == 2) {
        stop_thread();
        g_state = 1;
    }
    return 0;
}

int mpp_audio_stream_exit(uint32_t id)
{
    std::lock_guard<std::mutex> l(g_audio_mu);
    {
        // The callback goes first, and its lock waits out a call in progress: afterwards the user
        // pointer is no longer used by the capture thread.
        std::lock_guard<std::mutex> c(g_cb_mu);
        (id == AVDC_STREAM_AUDIO_PCM ? g_cb14 : g_cb15) = Callback{};
    }
    // The G.711 stream owns the closing of the input, and only from state 1, so
    // mpp_audio_stream_stop comes before this call.
    if (id != AVDC_STREAM_AUDIO_PCM && g_state.load() == 1) {
        aec_deinit();
        ai_close();
        g_state = 0;
    }
    return 0;
}

int mpp_audio_set_attr(uint32_t id, const AvdcAudioAttr *a)
{
    if (!a)
        return -1;
    std::lock_guard<std::mutex> l(g_audio_mu);
    if (id == AVDC_STREAM_AUDIO_G711) {
        // Each value is stored once it has been applied, so a failed volume is tried again next
        // time. That failure also returns before noise reduction and mute are looked at.
        if (a->volume != g_attr.volume) {
            if (audio_set_volume(audio_trans_volume(static_cast<int>(a->volume))) != 0) {
                MPP_LOG(LOG_LEVEL_ERROR, "[MPP]MI_AI_SetVolume volum=%u failed!", a->volume);
                return -1;
            }
            g_attr.volume = a->volume;
            g_cap_volume = a->volume;
        }
        if (a->noise_reduction != g_attr.noise_reduction) {
            // Goes through a full stop and start because the state hook learns the flag from its
            // record.
            aec_deinit();
            aec_init(g_attr.sample_rate, a->noise_reduction);
            g_attr.noise_reduction = a->noise_reduction;
        }
        if (a->mute != g_attr.mute) {
            audio_set_mute(a->mute);
            g_attr.mute = a->mute;
        }
        return 0;
    }
    bool open = g_state.load() >= 1;
    // From here on it is the PCM stream: at an unchanged rate just the hooks can change, and on a
    // closed input they are merely stored for the next opening.
    if (a->sample_rate == g_attr.sample_rate) {
        if (aec_hooks_differ(state_hook_of(*a), play_hook_of(*a))) {
            if (open)
                aec_deinit();
            aec_set_hooks(state_hook_of(*a), play_hook_of(*a));
            if (open)
                aec_init(g_attr.sample_rate, g_attr.noise_reduction);
        }
        return 0;
    }
    close_input();
    // Only the rate is taken over; the input reopens with the other stored values. g_g711_rate is
    // left alone, so with PCM moving from 8000 to 16000 the G.711 stream stays at 8000 through the
    // downsampling.
    g_attr.sample_rate = a->sample_rate;
    g_cap_rate = a->sample_rate;
    aec_set_hooks(state_hook_of(*a), play_hook_of(*a));
    ai_open(g_attr);
    aec_init(g_attr.sample_rate, g_attr.noise_reduction);
    g_state = 1;
    // This path starts the capture itself, without mpp_audio_stream_start. On failure the state
    // stays 1, and a later start can try again.
    if (start_thread() != 0) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]audio set attr stream start failed");
        return -1;
    }
    g_state = 2;
    return 0;
}

int mpp_audio_set_callback(uint32_t id, AvdcAudioCallback callback, void *user)
{
    if (id != AVDC_STREAM_AUDIO_PCM && id != AVDC_STREAM_AUDIO_G711)
        return -1;
    // Function and user pointer change together, so the capture thread cannot pair a new function
    // with an old pointer.
    std::lock_guard<std::mutex> l(g_cb_mu);
    Callback &c = id == AVDC_STREAM_AUDIO_PCM ? g_cb14 : g_cb15;
    c.fn = callback;
    c.user = user;
    return 0;
}

int mpp_audio_unset_callback(uint32_t id)
{
    std::lock_guard<std::mutex> l(g_cb_mu);
    (id == AVDC_STREAM_AUDIO_PCM ? g_cb14 : g_cb15) = Callback{};
    return 0;
}

int mpp_audioin_device_update(uint32_t device)
{
    MPP_LOG(LOG_LEVEL_INFO, "[MPP]### audioin_device_update here, input_device: %u\n", device);
    if (device > 1) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]input_device invalid.");
        return -1;
    }
    std::lock_guard<std::mutex> l(g_audio_mu);
    // Set before the volume is computed, because audio_trans_volume and audio_set_volume pick
    // their profile by it. The new peak threshold applies from the next frame, the frame duration
    // at the next ai_open. A failed volume does not switch the device back.
    g_input_device = device;
    MPP_LOG(LOG_LEVEL_INFO, "[MPP]### s_cur_input_device_type in audioin_device_update: %u", device);
    int r = audio_set_volume(audio_trans_volume(static_cast<int>(g_attr.volume)));
    if (r != 0) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]set volume fail (ret=%d)", r);
        return -1;
    }
    return 0;
}

// ---- read-outs ----

extern "C" uint32_t mpp_audio_state(void)
{
    return g_state.load();
}

extern "C" uint32_t mpp_audio_muted(void)
{
    return g_mute.load();
}

extern "C" uint32_t mpp_audio_speaker_playing(void)
{
    return g_speaker_playing.load();
}

extern "C" uint32_t mpp_audio_aec_enabled(void)
{
    return g_last_aec.load();
}
