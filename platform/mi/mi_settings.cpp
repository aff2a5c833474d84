// Settings of the simulation: environment first, then the mi_sim_* calls.
#include <stdio.h>
#include <string.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "platform/mi/mi_internal.h"
#include "platform/mi/mi_script.h"
#include "platform/orva_root.h"
#include "platform/mem_owner.h"

namespace mi {
namespace {

// Empty until settings() is first called, which then fills it from the environment; settings_reset
// empties it again.
std::optional<Settings> g_settings;   // under g_mu

// Used when the variable is not set or does not parse; it has to satisfy parse_sensor_modes
// itself.
const char *kDefaultModes = "1920x1080@30,2592x1944@15";
// The largest blur radius of the simulated lens, in pixels.
constexpr long kMaxFocusPx = 256;

// Reads digits only and moves p past them, so the caller can check the separator that follows.
// Unlike strtoul it takes no sign and no leading blanks.
bool parse_uint(const char *&p, uint32_t *out)
{
    if (*p < '0' || *p > '9')
        return false;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (uint64_t)(*p - '0');
        // Checked after each digit, so v stays far from overflow however long the digits run.
        if (v > 100000)
            return false;
        p++;
    }
    *out = (uint32_t)v;
    return true;
}

bool parse_size(const char *text, uint32_t *w, uint32_t *h)
{
    const char *p = text;
    if (!parse_uint(p, w) || *p++ != 'x' || !parse_uint(p, h) || *p)
        return false;
    // Even sides are needed because the chroma of these pictures has half the resolution in both
    // directions.
    return *w >= 16 && *h >= 16 && *w <= 8192 && *h <= 8192 && !(*w & 1) && !(*h & 1);
}

// A variable that is missing or out of range leaves the default of Settings in place, so a bad
// value never stops the start.
Settings from_env()
{
    Settings s;
    const char *modes = getenv("ORVA_MI_SENSOR_MODES");
    if (!modes || !parse_sensor_modes(modes, &s.modes))
        parse_sensor_modes(kDefaultModes, &s.modes);
    if (const char *lux = getenv("ORVA_MI_LUX")) {
        float v = strtof(lux, nullptr);
        // Also false for NaN, which strtof accepts as text.
        if (v >= 0 && v <= 200000)
            s.lux = v;
    }
    // An empty variable counts as not set.
    if (const char *f = getenv("ORVA_MI_VIDEO_FILE"); f && *f) {
        s.video_file = f;
        if (const char *sz = getenv("ORVA_MI_VIDEO_SIZE"))
            parse_size(sz, &s.video_w, &s.video_h);
        if (const char *fmt = getenv("ORVA_MI_VIDEO_FORMAT"))
            s.video_nv12 = strcmp(fmt, "nv12") == 0;
    }
    if (const char *hz = getenv("ORVA_MI_TONE_HZ")) {
        long v = strtol(hz, nullptr, 10);
        if (v > 0 && v < 24000)
            s.tone_hz = (uint32_t)v;
    }
    if (const char *f = getenv("ORVA_MI_AUDIO_IN_FILE"); f && *f)
        s.audio_in_file = f;
    const char *spk = getenv("ORVA_MI_SPEAKER_FILE");
    // Only an absolute path is accepted; otherwise the default file is used.
    s.speaker_device_path = spk && spk[0] == '/' ? spk : "/tmp/speaker_out.wav";
    if (const char *t = getenv("ORVA_MI_ENC_THREADS")) {
        long v = strtol(t, nullptr, 10);
        if (v >= 0 && v <= 16)
            s.enc_threads = (int)v;   // 0: each codec's own default
    }
    if (const char *f = getenv("ORVA_MI_FOCUS")) {
        long v = strtol(f, nullptr, 10);
        if (v >= 0 && v <= kMaxFocusPx)
            s.focus_px = (uint32_t)v;
    }
    return s;
}

// A control file's last seen change (under g_mu).
struct CtlFile {
    struct timespec mtime{};
    // No file has this size, so the first look at an existing file counts as a change.
    off_t size = -1;
};
CtlFile g_ctl_lux, g_ctl_focus;

// The number in control file `name` under "/tmp/mi_sim" when the file
// changed since it was last read.
bool read_control(const char *name, CtlFile &seen, double *value)
{
    std::string path = orva_path(std::string("/tmp/mi_sim/") + name);
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return false;
    {
        std::lock_guard<std::mutex> l(g_mu);
        if (st.st_mtim.tv_sec == seen.mtime.tv_sec && st.st_mtim.tv_nsec == seen.mtime.tv_nsec &&
            st.st_size == seen.size)
            return false;
        // Noted before reading, so unusable content is not read again at each poll but only after
        // the next change.
        seen.mtime = st.st_mtim;
        seen.size = st.st_size;
    }
    char buf[32] = {};
    FILE *fp = fopen(path.c_str(), "r");
    if (!fp)
        return false;
    // One byte is kept for the terminator strtod needs; anything beyond 31 characters is not read.
    size_t n = fread(buf, 1, sizeof buf - 1, fp);
    fclose(fp);
    buf[n] = 0;
    char *end = nullptr;
    *value = strtod(buf, &end);
    return end != buf;
}

} // namespace

// Must be called without g_mu, which is locked here for each value and is not recursive. The
// values are stored like those of the mi_sim_* calls, so the latest change wins whichever way it
// came.
void sim_poll_controls()
{
    scene_script_poll();
    // The accounting of the large buffers, for bench/memory: rewritten
    // only when a range came or went.
    mem_owner_write(orva_path("/tmp/mi_sim/memory").c_str(), 0);
    double v;
    // Values out of range and NaN are dropped, and the old setting stays.
    if (read_control("lux", g_ctl_lux, &v) && v >= 0 && v <= 200000) {
        std::lock_guard<std::mutex> l(g_mu);
        settings().lux = (float)v;
    }
    if (read_control("focus", g_ctl_focus, &v) && v >= 0 && v <= kMaxFocusPx) {
        std::lock_guard<std::mutex> l(g_mu);
        settings().focus_px = (uint32_t)v;
    }
}

// "1920x1080@30,2592x1944@15" gives two modes. *out is written only when the whole list is valid,
// so callers can fall back or keep what they had.
bool parse_sensor_modes(const char *text, std::vector<SensorMode> *out)
{
    if (!text)
        return false;
    std::vector<SensorMode> modes;
    const char *p = text;
    while (*p) {
        SensorMode m{};
        // Each part is tested in reading order, as parse_uint leaves p on the separator that the
        // next test consumes.
        if (!parse_uint(p, &m.w) || *p++ != 'x' || !parse_uint(p, &m.h) || *p++ != '@' || !parse_uint(p, &m.max_fps))
            return false;
        if (m.w < 16 || m.h < 16 || m.w > 8192 || m.h > 8192 || (m.w & 1) || (m.h & 1) || m.max_fps < 1 ||
            m.max_fps > 120)
            return false;
        modes.push_back(m);
        // A comma leads to the next mode and may also end the list; any other character refuses
        // it.
        if (*p == ',')
            p++;
        else if (*p)
            return false;
        if (modes.size() > 16)
            return false;
    }
    // An empty text has no mode, and a sensor needs at least one.
    if (modes.empty())
        return false;
    *out = modes;
    return true;
}

// Call with g_mu held. The reference is good until settings_reset, so it should not be kept beyond
// the lock.
Settings &settings()
{
    if (!g_settings)
        g_settings = from_env();
    return *g_settings;
}

// Call with g_mu held; the script lock is taken inside it, so code holding the script lock must
// not take g_mu. Afterwards the environment is read afresh and control files count as changed.
void settings_reset()
{
    scene_script_reset();
    g_settings.reset();
    g_ctl_lux = {};
    g_ctl_focus = {};
}

} // namespace mi

using namespace mi;

// Parses before locking; a null or invalid list returns -1 and keeps the present modes.
extern "C" int mi_sim_set_sensor_modes(const char *modes)
{
    std::vector<SensorMode> m;
    if (!parse_sensor_modes(modes, &m))
        return -1;
    std::lock_guard<std::mutex> l(g_mu);
    settings().modes = m;
    return 0;
}

extern "C" int mi_sim_set_light_lux(float lux)
{
    // Written as a negated range so that NaN is refused as well.
    if (!(lux >= 0 && lux <= 200000))
        return -1;
    std::lock_guard<std::mutex> l(g_mu);
    settings().lux = lux;
    return 0;
}

extern "C" int mi_sim_set_focus(uint32_t radius_px)
{
    if (radius_px > kMaxFocusPx)
        return -1;
    std::lock_guard<std::mutex> l(g_mu);
    settings().focus_px = radius_px;
    return 0;
}

extern "C" uint32_t mi_sim_get_focus(void)
{
    std::lock_guard<std::mutex> l(g_mu);
    return settings().focus_px;
}

extern "C" float mi_sim_get_light_lux(void)
{
    std::lock_guard<std::mutex> l(g_mu);
    return settings().lux;
}

// A null or empty path turns the file off and leaves size and format as they were. A null format
// means i420.
extern "C" int mi_sim_set_video_file(const char *path, uint32_t width, uint32_t height, const char *format)
{
    std::lock_guard<std::mutex> l(g_mu);
    Settings &s = settings();
    if (!path || !*path) {
        s.video_file.clear();
        return 0;
    }
    // Checked before the first assignment, so an unknown format changes nothing.
    if (format && strcmp(format, "i420") != 0 && strcmp(format, "nv12") != 0)
        return -1;
    s.video_file = path;
    s.video_w = width;
    s.video_h = height;
    s.video_nv12 = format && strcmp(format, "nv12") == 0;
    return 0;
}

extern "C" int mi_sim_set_audio_tone(uint32_t hz, uint32_t amplitude)
{
    // The amplitude ends at the largest 16-bit sample.
    if (hz == 0 || hz >= 24000 || amplitude > 32767)
        return -1;
    std::lock_guard<std::mutex> l(g_mu);
    settings().tone_hz = hz;
    settings().tone_amplitude = amplitude;
    return 0;
}

// Null clears the file.
extern "C" int mi_sim_set_audio_in_file(const char *path)
{
    std::lock_guard<std::mutex> l(g_mu);
    settings().audio_in_file = path ? path : "";
    return 0;
}

// The path is stored as the device sees it; mi_sim_get_speaker_path maps it below the root. Null
// brings back the default.
extern "C" int mi_sim_set_speaker_file(const char *device_path)
{
    if (device_path && device_path[0] != '/')
        return -1;
    std::lock_guard<std::mutex> l(g_mu);
    settings().speaker_device_path = device_path ? device_path : "/tmp/speaker_out.wav";
    return 0;
}

extern "C" int mi_sim_get_speaker_path(char *out, size_t size)
{
    // The setting is copied under the lock, so that the path can be mapped without holding it.
    std::string dev;
    {
        std::lock_guard<std::mutex> l(g_mu);
        dev = settings().speaker_device_path;
    }
    return orva_path(dev.c_str(), out, size) < 0 ? -1 : 0;
}
