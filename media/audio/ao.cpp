// Audio output over the media interface's audio-out device, the amplifier
// lines, the volume curve, and the speaker handles. Only the speaker's play
// thread runs the operations (speaker_init runs at the pipeline start), so
// the output state has no lock.
#include "media/audio/ao.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "media/mpp/mpp_internal.h"

#define AO_LOG(level, ...) msg_debug(AO_LOG_MODULE, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// Level that stands for silence: volume 0 maps to it, and ao_set_mute leaves a device set to it
// alone.
constexpr int kMuteDb = -60;
constexpr int kGpioNone = 999;
constexpr uint32_t kAoHeap = 0x8000;
constexpr useconds_t kDrainPollUs = 100000;

struct AoState {
    uint32_t dev = 0, chn = 0;
    uint32_t rate = 8000;
    uint8_t mute = 0;
    int amp1 = -1;
    int amp2 = kGpioNone;
    bool inited = false;
    uint8_t *work = nullptr;
};

AoState g_ao;
std::atomic<const AoOps *> g_loaded{nullptr};

// The sysfs file a step stands for, for the log.
void gpio_step(int r, int gpio, const char *leaf)
{
    // A failing step is only logged, so callers carry on: a line whose export fails still gets its
    // direction and value.
    if (r == 0)
        return;
    char path[64];
    if (strcmp(leaf, "export") == 0 || strcmp(leaf, "unexport") == 0)
        snprintf(path, sizeof path, "/sys/class/gpio/%s", leaf);
    else
        snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/%s", gpio, leaf);
    AO_LOG(LOG_LEVEL_ERROR, "write %s error:%s\n", path, mi_err_str(r));
}

// The kernel's sequence for one line: export, direction, value.
void line_set(int gpio, uint32_t value)
{
    uint32_t g = static_cast<uint32_t>(gpio);
    gpio_step(mi_gpio_export(g), gpio, "export");
    // Sysfs rejects a value written to a line still set as input, so the direction comes first.
    gpio_step(mi_gpio_set_direction(g, MI_GPIO_DIR_OUT), gpio, "direction");
    gpio_step(mi_gpio_set_value(g, value), gpio, "value");
}

// Drives the line low before giving it up, since its value file goes away with the unexport.
void line_release(int gpio)
{
    uint32_t g = static_cast<uint32_t>(gpio);
    gpio_step(mi_gpio_set_value(g, 0), gpio, "value");
    gpio_step(mi_gpio_unexport(g), gpio, "unexport");
}

// Codes 3 to 10 index the table after subtracting 3, so 3 is 48000 and 8 is 16000; other codes
// fall back to 8000.
uint32_t rate_of(int code)
{
    static const uint32_t k[] = {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025};
    return code >= 3 && code <= 10 ? k[code - 3] : 8000;
}

void ao_heap(uint8_t create)
{
    MmaHeapRequest r{.kind = MPP_HEAP_AO_DEV, .device = 0, .channel = 0, .size = kAoHeap, .port = 0,
                     .create = create};
    mpp_config_mma_heap(&r);
}

// Loads four 32-bit integers in the order max, min, default level, default percentage. Unless
// exactly 16 bytes are read, *p stays unset.
int read_volume_param(int type, AoVolumeParam *p)
{
    const char *path = type == AO_VOLUME_TYPE_TALK ? "/audio_profile/ao_param" : "/audio_profile/sys_ao_param";
    uint8_t b[16];
    if (ds_read(path, b, sizeof b) != static_cast<int>(sizeof b)) {
        AO_LOG(LOG_LEVEL_ERROR, "read %s from ds failed.", path);
        return -1;
    }
    int32_t v[4];
    memcpy(v, b, sizeof v);
    *p = {v[0], v[1], v[2], v[3]};
    return 0;
}

// ---- the operations ----

int ao_get_playback_volume(int *vol)
{
    if (!vol) {
        AO_LOG(LOG_LEVEL_ERROR, "*vol == NULL");
        return -1;
    }
    // The device's volume is not read back: callers apply what they want.
    *vol = -1;
    return 0;
}

// Turns a percentage into decibels through the curve of the given type. Volume 0 skips the
// datastore read, so silence can be set even when the stored curve is missing.
int ao_set_playback_volume(int volume, int type)
{
    if (volume > 100) {
        AO_LOG(LOG_LEVEL_ERROR, "vol(%d) error, vol must be 0~100.", volume);
        return -1;
    }
    int db = kMuteDb;
    if (volume != 0) {
        AoVolumeParam p;
        if (read_volume_param(type, &p) != 0)
            return -1;
        db = calculate_volume_2_dbvalue(&p, volume);
    }
    AO_LOG(LOG_LEVEL_ERROR, "The audio transform volume percent is %d \n", db);
    int r = MPP_STEP(mi_ao_set_volume(g_ao.dev, db));
    if (r != 0)
        return r;
    // The silent level mutes the device whatever was asked for; any other level restores the
    // stored request, so a mute set through ao_set_mute survives a volume change.
    return MPP_STEP(mi_ao_set_mute(g_ao.dev, db == kMuteDb ? 1u : g_ao.mute));
}

int ao_nop(void)
{
    return 0;
}

// Has two uses. A null frame_bytes with code 16 only switches the amplifiers; otherwise the device
// and its channel are brought up as 16-bit mono, and *frame_bytes becomes 1024 whatever the rate.
int ao_init_params(int rate_code, int *frame_bytes, int gpio)
{
    if (!frame_bytes) {
        if (rate_code != AO_RATE_AMP_SWITCH)
            return -1;
        if (gpio < 0) {
            // speaker_amp_disable returns early on a negative amp1, so the number is cleared only
            // after the lines are released.
            speaker_amp_disable();
            g_ao.amp1 = -1;
        } else {
            g_ao.amp1 = gpio;
            speaker_amp_enable();
        }
        return 0;
    }
    g_ao.rate = rate_of(rate_code);
    ao_heap(1);
    mi_audio_pub_attr_t a{};
    a.sample_rate = g_ao.rate;
    a.bit_width = MI_AUDIO_BIT_WIDTH_16;
    a.sound_mode = MI_AUDIO_SOUND_MODE_MONO;
    a.frame_num = 6;
    // At 48 kHz a tenth of a second is 4800 samples, rounded up to a multiple of 128: 4927 / 128 =
    // 38, and 38 * 128 = 4864. The other codes use 64.
    a.samples_per_frame = rate_code == 3 ? (48000 / 10 + 127) / 128 * 128 : 64;
    a.chn_cnt = 1;
    int r = MPP_STEP(mi_ao_set_pub_attr(g_ao.dev, &a));
    if (r == 0)
        r = MPP_STEP(mi_ao_enable(g_ao.dev));
    if (r == 0)
        r = MPP_STEP(mi_ao_enable_chn(g_ao.dev, g_ao.chn));
    if (r != 0)
        return r;
    if (!g_ao.work)
        g_ao.work = static_cast<uint8_t *>(malloc(AO_MAX_WRITE));
    if (!g_ao.work) {
        AO_LOG(LOG_LEVEL_ERROR, "malloc failed!\n");
        return -1;
    }
    // Reached only when device, channel and buffer are all there, so a failed start leaves the
    // amplifiers as they were.
    g_ao.inited = true;
    g_ao.amp1 = gpio;
    speaker_amp_enable();
    *frame_bytes = 1024;
    return 0;
}

// Copies the samples into the work buffer and sends them as one frame. The buffer holds
// AO_MAX_WRITE bytes, 10240 samples or 1.28 s at 8 kHz, so the caller must split longer sound.
int ao_write_sound(const void *pcm, uint32_t len)
{
    if (len > AO_MAX_WRITE) {
        AO_LOG(LOG_LEVEL_ERROR, "output audio len  > %d Bytes \n", AO_MAX_WRITE);
        return -1;
    }
    if (!g_ao.inited || !g_ao.work) {
        AO_LOG(LOG_LEVEL_ERROR, "output buffer is null\n");
        return -1;
    }
    if (!pcm)
        return -1;
    memcpy(g_ao.work, pcm, len);
    mi_audio_frame_t f{};
    f.data = g_ao.work;
    f.len = len;
    return MPP_STEP(mi_ao_send_frame(g_ao.dev, g_ao.chn, &f, -1));
}

// Waits for the queued buffers to play out, returning 0 however the wait ends. With counts 5, 3, 3
// it stops after the second sleep.
int ao_drain(void)
{
    mi_ao_chn_stat_t st{};
    if (mi_ao_query_chn_stat(g_ao.dev, g_ao.chn, &st) != 0)
        return 0;
    while (st.busy_bufs != 0) {
        uint32_t before = st.busy_bufs;
        usleep(kDrainPollUs);
        // A count unchanged after one poll is taken as a stalled device; without this test the
        // play thread could loop forever.
        if (mi_ao_query_chn_stat(g_ao.dev, g_ao.chn, &st) != 0 || st.busy_bufs == before)
            break;
    }
    return 0;
}

int ao_clear_buffer(void)
{
    mi_ao_chn_stat_t st{};
    int r = MPP_STEP(mi_ao_query_chn_stat(g_ao.dev, g_ao.chn, &st));
    if (r != 0)
        return r;
    AO_LOG(LOG_LEVEL_ERROR, "ChnBuf remain:%u", st.busy_bufs);
    if (st.busy_bufs == 0)
        return 0;
    return MPP_STEP(mi_ao_clear_chn_buf(g_ao.dev, g_ao.chn));
}

// Switches the amplifiers off while their numbers are still known, then the channel, device, heap
// and buffer. Each step runs even if an earlier one failed, and the first error is returned. amp2
// is kept for the next start.
int ao_close_device_impl(void)
{
    g_ao.mute = 0;
    g_ao.inited = false;
    speaker_amp_disable();
    g_ao.amp1 = -1;
    int r = MPP_STEP(mi_ao_disable_chn(g_ao.dev, g_ao.chn));
    int r2 = MPP_STEP(mi_ao_disable(g_ao.dev));
    ao_heap(0);
    free(g_ao.work);
    g_ao.work = nullptr;
    return r != 0 ? r : r2;
}

const AoOps k_ao_ops = {
    ._get_playback_volume = ao_get_playback_volume,
    ._set_playback_volume = ao_set_playback_volume,
    .set_mute = ao_set_mute,
    .nop = ao_nop,
    ._init_params = ao_init_params,
    ._write_sound = ao_write_sound,
    .drain = ao_drain,
    ._clear_buffer = ao_clear_buffer,
    ._close_device_impl = ao_close_device_impl,
};

// ---- the speaker handle's adapter ----

const AoOps *loaded()
{
    return g_loaded.load();
}

int ad_get_volume(int *v)
{
    const AoOps *o = loaded();
    return o && o->_get_playback_volume ? o->_get_playback_volume(v) : -1;
}
int ad_set_volume(int v, int t)
{
    const AoOps *o = loaded();
    return o && o->_set_playback_volume ? o->_set_playback_volume(v, t) : -1;
}
int ad_set_mute(int m)
{
    const AoOps *o = loaded();
    return o && o->set_mute ? o->set_mute(m) : -1;
}
int ad_nop(void)
{
    const AoOps *o = loaded();
    return o && o->nop ? o->nop() : -1;
}
int ad_init_params(int rate, int *bytes, int gpio)
{
    const AoOps *o = loaded();
    return o && o->_init_params ? o->_init_params(rate, bytes, gpio) : -1;
}
int ad_write_sound(const void *pcm, uint32_t len)
{
    const AoOps *o = loaded();
    return o && o->_write_sound ? o->_write_sound(pcm, len) : -1;
}
int ad_drain(void)
{
    const AoOps *o = loaded();
    return o && o->drain ? o->drain() : -1;
}
int ad_clear_buffer(void)
{
    const AoOps *o = loaded();
    return o && o->_clear_buffer ? o->_clear_buffer() : -1;
}
int ad_close(void)
{
    const AoOps *o = loaded();
    return o && o->_close_device_impl ? o->_close_device_impl() : -1;
}

// The loaded table is looked up at each call and not stored in the handle, so a handle may be
// created before speaker_driver_load.
const AoOps k_adapter = {
    ._get_playback_volume = ad_get_volume,
    ._set_playback_volume = ad_set_volume,
    .set_mute = ad_set_mute,
    .nop = ad_nop,
    ._init_params = ad_init_params,
    ._write_sound = ad_write_sound,
    .drain = ad_drain,
    ._clear_buffer = ad_clear_buffer,
    ._close_device_impl = ad_close,
};

} // namespace

extern "C" int ao_get_ops(const AoOps **out)
{
    if (!out)
        return -1;
    *out = &k_ao_ops;
    return 0;
}

extern "C" int speaker_driver_load(void)
{
    if (!g_loaded.load()) {
        const AoOps *o = nullptr;
        if (ao_get_ops(&o) == 0)
            g_loaded = o;
    }
    return g_loaded.load() ? 0 : -1;
}

extern "C" SpeakerHandle *speaker_handle_create(void)
{
    auto *h = static_cast<SpeakerHandle *>(calloc(1, sizeof(SpeakerHandle)));
    if (h)
        h->ops = &k_adapter;
    return h;
}

extern "C" int speaker_handle_free(SpeakerHandle *h)
{
    free(h);
    return 0;
}

// Joins two straight lines at the default point. With max 20, min -40 and default 0 at 50 percent,
// volume 25 gives -40 + 40 * 25 / 50 = -20 and volume 75 gives 0 + 20 * 25 / 50 = 10.
extern "C" int calculate_volume_2_dbvalue(const AoVolumeParam *p, int volume)
{
    if (volume == 0)
        return kMuteDb;
    float M = static_cast<float>(p->max_ao_volume), m = static_cast<float>(p->min_ao_volume);
    float D = static_cast<float>(p->default_ao_volume), K = static_cast<float>(p->default_ao_user_volume);
    float v = static_cast<float>(volume);
    float db;
    // A default at either end leaves no two segments to join, so one line from min to max is used
    // and the default level is ignored.
    if (p->default_ao_user_volume == 0 || p->default_ao_user_volume == 100)
        db = m + (M - m) * v / 100.0f;
    else if (volume <= p->default_ao_user_volume)
        db = m + (D - m) * v / K;
    else
        db = D + (M - D) * (v - K) / (100.0f - K);
    if (db > M)
        db = M;
    if (db < m)
        db = m;
    return static_cast<int>(db);
}

extern "C" int ao_set_mute(int mute)
{
    // Stored before the device is asked, so the request is kept for the next volume change even if
    // a query fails.
    g_ao.mute = mute ? 1 : 0;
    uint32_t cur = 0;
    int32_t vol = 0;
    int r = MPP_STEP(mi_ao_get_mute(g_ao.dev, &cur));
    if (r == 0)
        r = MPP_STEP(mi_ao_get_volume(g_ao.dev, &vol));
    if (r != 0)
        return r;
    // At the silent level the device keeps its mute state; lifting the mute is left to
    // ao_set_playback_volume.
    if (cur == g_ao.mute || vol == kMuteDb)
        return 0;
    return MPP_STEP(mi_ao_set_mute(g_ao.dev, g_ao.mute));
}

extern "C" void speaker_amp_enable(void)
{
    // Without a first line the second is left alone too.
    if (g_ao.amp1 < 0)
        return;
    line_set(g_ao.amp1, 1);
    if (g_ao.amp2 != kGpioNone)
        line_set(g_ao.amp2, 1);
}

extern "C" void speaker_amp_disable(void)
{
    if (g_ao.amp1 < 0)
        return;
    if (g_ao.amp2 != kGpioNone)
        line_release(g_ao.amp2);
    line_release(g_ao.amp1);
}

extern "C" int speaker_init(void)
{
    uint8_t b[sizeof(GpioCfg)];
    if (ds_read(GPIO_CFG_PATH, b, sizeof b) != static_cast<int>(sizeof b)) {
        AO_LOG(LOG_LEVEL_ERROR, "read %s from ds failed.", GPIO_CFG_PATH);
        return -1;
    }
    uint32_t speaker, ext;
    memcpy(&speaker, b + offsetof(GpioCfg, audio_speaker_enable_gpio), sizeof speaker);
    memcpy(&ext, b + offsetof(GpioCfg, ext_speaker_enable_gpio), sizeof ext);
    // Both amplifiers start off, whatever the boot loader left.
    g_ao.amp2 = kGpioNone;
    // The first line is only switched off here; its number reaches amp1 later through
    // ao_init_params, while the second line's is kept in amp2 now.
    if (speaker != kGpioNone) {
        line_set(static_cast<int>(speaker), 0);
        gpio_step(mi_gpio_unexport(speaker), static_cast<int>(speaker), "unexport");
    }
    if (ext != kGpioNone) {
        line_set(static_cast<int>(ext), 0);
        gpio_step(mi_gpio_unexport(ext), static_cast<int>(ext), "unexport");
        g_ao.amp2 = static_cast<int>(ext);
    }
    return 0;
}

extern "C" int speaker_exit(void)
{
    return 0;
}

extern "C" int ao_first_amp_gpio(void)
{
    return g_ao.amp1;
}

extern "C" int ao_second_amp_gpio(void)
{
    return g_ao.amp2;
}
