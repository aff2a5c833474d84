// ISP: the simulated auto exposure, white-balance statistics of the last
// picture, and the image settings the renderer applies.
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>

#include "platform/mi/mi_internal.h"
#include "platform/mi/mi_isp_fx.h"
#include "platform/mi/mi_script.h"

namespace mi {
namespace {

// Runs a simulated exposure loop per channel and answers calls about it. isp_scene_params() turns
// the current exposure into the brightness ratio and noise level for the renderer;
// isp_after_frame() then stores the finished picture and moves the exposure towards its target,
// and split() divides the result into shutter, sensor gain and ISP gain. Both share sys().isp[]
// with the mi_isp_* calls, which work on it under g_mu, so a new setting acts from the next
// picture on. isp_reset_chn() zeroes the exposure, which isp_scene_params() takes as the sign to
// start afresh.
#define ERR(reason) MI_ERR(MI_MOD_ISP, reason)

// Exposure (microseconds x gain) that gives a proper picture at 1 lux; at
// 400 lux a proper picture takes 1 ms at unit gain.
constexpr double kExposureLux = 400000.0;
// Lower bound of the automatic target, in microseconds x gain. It keeps the exposure positive, as
// the logarithms in isp_after_frame() need.
constexpr double kMinExposure = 10.0;
constexpr uint32_t kDefaultTargetY = 118;

// The channel of an IspChn (the records of the ISP calls are kept per channel).
uint32_t chn_of(const IspChn &c)
{
    // The index comes from pointer subtraction, so c must be the element inside sys().isp and not
    // a copy of it.
    return (uint32_t)(&c - sys().isp);
}

// Exposure that gives a proper picture in the present light: 400 lux without lamps or cover gives
// 400000 / 400 = 1000 us at unit gain. The floor on lux keeps the division finite in full
// darkness.
double needed_exposure(const IspChn &c)
{
    // The lamps of the scene add to its light; a lens cover of the scene
    // script lets only part of it through.
    double lux = std::max(0.0001, fx_scene_lux(chn_of(c), (double)settings().lux) * scene_script_light_factor());
    return kExposureLux / lux;
}

double max_shutter(const IspChn &c, uint32_t fps)
{
    // A shutter cannot stay open longer than one frame: 25 fps allows 40000 us. An fps of 0 counts
    // as 1.
    double frame = 1e6 / std::max(1u, fps);
    double sh = c.ae.max_shutter_us ? std::min<double>(c.ae.max_shutter_us, frame) : frame;
    return fx_max_shutter(chn_of(c), sh);
}

// Largest shutter times largest total gain. The fx gains are plain factors while max_gain is in
// 1/1024, hence the scaling: max_gain 8192 at a 40000 us shutter gives 320000. A limit below 1x
// counts as 1x.
double max_exposure(const IspChn &c, uint32_t fps)
{
    double sg, ig;
    fx_max_gains(chn_of(c), &sg, &ig);
    double g = c.ae.max_gain ? std::min<double>(c.ae.max_gain, sg * ig * 1024) : sg * ig * 1024;
    return max_shutter(c, fps) * std::max(1024.0, g) / 1024.0;
}

double target_exposure(const IspChn &c)
{
    uint32_t t = c.ae.target_y ? c.ae.target_y : kDefaultTargetY;
    // Luma 16 is black in video range, so brightness is scaled above it: a target of 67 gives 51 /
    // 102, half the exposure of the default 118. Subtracting 16.0 makes this floating point, so a
    // target below 16 turns negative instead of wrapping, and the callers clamp it to
    // kMinExposure.
    return needed_exposure(c) * (t - 16.0) / (kDefaultTargetY - 16.0) * fx_target_factor(chn_of(c));
}

// Shutter first, then sensor gain, then ISP gain.
void split(IspChn &c, uint32_t fps)
{
    double e = c.exposure;
    double sh = std::min(e, max_shutter(c, fps));
    double period = c.ae.anti_flicker == MI_ISP_FLICKER_50HZ ? 10000.0
                  : c.ae.anti_flicker == MI_ISP_FLICKER_60HZ ? 1e6 / 120 : 0;
    period = fx_flicker_period(chn_of(c), period);
    // Whole mains periods only, so that each row gathers the same lamp light. With 50 Hz and an
    // exposure of 35000 the shutter drops to 30000 us and the gain makes up 1.167x, stored as
    // 1195. A shutter shorter than one period stays as it is, since rounding down would give 0.
    if (period > 0 && sh >= period)
        sh = floor(sh / period) * period;
    sh = std::max(1.0, sh);
    double gain = std::max(1.0, e / sh);
    double max_sg, max_ig;
    fx_max_gains(chn_of(c), &max_sg, &max_ig);
    double sg = std::min(gain, max_sg);
    // The ISP gain takes what the sensor gain could not; whatever exceeds both limits is dropped
    // here, while c.exposure keeps its value.
    double ig = std::min(gain / sg, max_ig);
    c.shutter_us = (uint32_t)lround(sh);
    c.sensor_gain = (uint32_t)lround(sg * 1024);
    c.isp_gain = (uint32_t)lround(ig * 1024);
}

// Requires g_mu, as it reads the shared state. The channel is tested first, so a bad one gives
// MI_E_INVALID even before init.
int check(uint32_t chn)
{
    if (chn >= MI_ISP_MAX_CHNS)
        return ERR(MI_E_INVALID);
    if (!sys().inited)
        return ERR(MI_E_NOT_INIT);
    return 0;
}

// check() for a call that also takes a pointer it needs.
int check_ptr(uint32_t chn, const void *p)
{
    // A channel or init error outranks a null pointer.
    int r = check(chn);
    return !r && !p ? ERR(MI_E_NULL) : r;
}

// The stored copy of one setting, for its getter (under g_mu).
template <class T>
int get_setting(uint32_t chn, T *out, T IspChn::*field)
{
    int r = check_ptr(chn, out);
    if (!r)
        *out = sys().isp[chn].*field;
    return r;
}

// Rounds before clamping, so 254.6 becomes 255 and negative colour values become 0.
uint8_t clamp255(double v)
{
    return (uint8_t)std::clamp((int)lround(v), 0, 255);
}

} // namespace

// Forgets the run but keeps the settings (ae, awb, image, gray and the tuning file). Dropping the
// last picture makes the statistics calls answer MI_E_NO_DATA until a new one arrives.
void isp_reset_chn(uint32_t chn)
{
    if (chn >= MI_ISP_MAX_CHNS)
        return;
    IspChn &c = sys().isp[chn];
    c.exposure = 0;
    c.frames = 0;
    c.stable = 0;
    c.last.reset();
}

// Fills in *p for the next picture; a pad out of range leaves it untouched.
void isp_scene_params(uint32_t pad, uint32_t fps, SceneParams *p)
{
    if (pad >= MI_ISP_MAX_CHNS)
        return;
    IspChn &c = sys().isp[pad];
    if (c.exposure <= 0) {
        // The first picture starts from a settled exposure.
        c.exposure = std::clamp(target_exposure(c), kMinExposure, max_exposure(c, fps));
        if (c.ae.mode == MI_ISP_MODE_MANUAL)
            c.exposure = std::max(1.0, (double)c.ae.manual_shutter_us * c.ae.manual_gain / 1024.0);
        split(c, fps);
    }
    // 1.0 is a proper picture. The target is not part of the divisor, so a target of 67 settles at
    // 0.5, and an exposure stuck at its limit gives a darker picture.
    p->exposure = c.exposure / needed_exposure(c);
    double gain = (double)c.sensor_gain * c.isp_gain / (1024.0 * 1024.0);
    // Two noise steps per doubling of gain: 1x gives 1, 8x gives 1 + 2 * 3 = 7, and 128x reaches
    // the top value 15.
    p->noise = (uint32_t)std::clamp(1 + (int)lround(2 * log2(std::max(1.0, gain))), 1, 15);
    p->image = c.image;
    p->gray = c.gray != 0;
}

// Takes in a finished picture and sets the exposure for the next one. isp_scene_params() must have
// run since the last reset: the automatic branch divides by c.exposure and scales it, so from 0 it
// would not get away.
void isp_after_frame(uint32_t pad, uint32_t fps, uint32_t mean_y, const FrameRef &f)
{
    if (pad >= MI_ISP_MAX_CHNS)
        return;
    IspChn &c = sys().isp[pad];
    c.mean_y = mean_y;
    c.last = f;
    c.frames++;
    double emax = max_exposure(c, fps);
    if (c.ae.mode == MI_ISP_MODE_MANUAL) {
        c.exposure = std::max(1.0, (double)c.ae.manual_shutter_us * c.ae.manual_gain / 1024.0);
        c.stable = 1;
    } else if (isp_records(pad).ae_state == MI_ISP_AE_STATE_PAUSE) {
        // A paused AE holds shutter and gain whatever the light does.
        double want = std::clamp(target_exposure(c), kMinExposure, emax);
        c.stable = fabs(log(want / c.exposure)) < 0.03;
        c.boundary = c.exposure >= emax * 0.999;
        // Returns ahead of split(), so the reported shutter and gains stay as they were; stable
        // and boundary still tell how the held exposure compares with the light.
        return;
    } else {
        double want = std::clamp(target_exposure(c), kMinExposure, emax);
        double step = log(want / c.exposure);
        // Settle over a few frames, as an exposure loop does.
        c.exposure *= exp(std::clamp(step * 0.35, -1.0, 1.0));
        if (fabs(step) < 0.03)
            c.exposure = want;
        c.stable = fabs(log(want / c.exposure)) < 0.03;
    }
    // The 0.1% margin lets an exposure that is still creeping up to the limit count as having
    // reached it.
    c.boundary = c.exposure >= emax * 0.999;
    split(c, fps);
}

} // namespace mi

using namespace mi;

extern "C" int mi_isp_query_exposure_info(uint32_t chn, mi_isp_exposure_info_t *info)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = check_ptr(chn, info);
    if (!r) {
        const IspChn &c = sys().isp[chn];
        memset(info, 0, sizeof *info);
        info->stable = c.stable;
        info->reach_boundary = c.boundary;
        info->shutter_us = c.shutter_us;
        info->sensor_gain = c.sensor_gain;
        info->isp_gain = c.isp_gain;
        info->mean_y = c.mean_y;
        // Reports the target in force, so a stored 0 shows as 118.
        info->target_y = c.ae.target_y ? c.ae.target_y : kDefaultTargetY;
        info->frame_count = c.frames;
    }
    // With r set, info may be null or unfilled, so the log prints zeros instead of reading it.
    return trace_data(__func__, r, "chn=%u shutter=%u gain=%u/%u y=%u", chn, r ? 0 : info->shutter_us,
                      r ? 0 : info->sensor_gain, r ? 0 : info->isp_gain, r ? 0 : info->mean_y);
}

extern "C" int mi_isp_get_awb_hw_stats(uint32_t chn, mi_isp_awb_stats_t *stats)
{
    MI_INJECT();
    FrameRef f;
    {
        std::lock_guard<std::mutex> l(g_mu);
        int r = check(chn);
        if (!r && !stats)
            r = ERR(MI_E_NULL);
        if (!r && !sys().isp[chn].last)
            r = ERR(MI_E_NO_DATA);
        if (r)
            return trace_data(__func__, r, "chn=%u", chn);
        // This reference keeps the picture alive after the lock is released, even if a newer one
        // replaces it as the last.
        f = sys().isp[chn].last;
        // Taken before the picture's colour effects, in the light's colour.
        if (auto st = isp_records(chn).stats) {
            *stats = *st;
            return trace_data(__func__, 0, "chn=%u seq=%" PRIu64, chn, f->seq);
        }
    }
    // Frames are never written once delivered, so the picture is read
    // without the lock.
    stats->blocks_x = MI_ISP_AWB_BLOCKS_X;
    stats->blocks_y = MI_ISP_AWB_BLOCKS_Y;
    for (uint32_t by = 0; by < MI_ISP_AWB_BLOCKS_Y; by++) {
        for (uint32_t bx = 0; bx < MI_ISP_AWB_BLOCKS_X; bx++) {
            double ys = 0, us = 0, vs = 0;
            for (uint32_t k = 0; k < 4; k++) {
                // Four samples stand for a block, at 1/4 and 3/4 of its width and height. For a
                // 1920 wide picture block 0 is 15 pixels wide and is sampled at x = 3 and 11.
                uint32_t x = (uint32_t)(((uint64_t)bx * 4 + 1 + 2 * (k & 1)) * f->w / (4 * MI_ISP_AWB_BLOCKS_X));
                uint32_t y = (uint32_t)(((uint64_t)by * 4 + 1 + 2 * (k >> 1)) * f->h / (4 * MI_ISP_AWB_BLOCKS_Y));
                x = std::min(x, f->w - 1);
                y = std::min(y, f->h - 1);
                ys += f->y()[(size_t)y * f->w + x];
                // Chroma is interleaved U, V at half resolution with rows of w bytes; clearing the
                // low bit of x lands on the U of the pair.
                const uint8_t *c = f->uv() + (size_t)(y / 2) * f->w + (x & ~1u);
                us += c[0];
                vs += c[1];
            }
            // Video-range BT.601 to RGB: luma 118 with neutral chroma 128 gives 1.164 * 102 = 119
            // in all three colours.
            double Y = 1.164 * (ys / 4 - 16), U = us / 4 - 128, V = vs / 4 - 128;
            mi_isp_awb_block_t &b = stats->block[by * MI_ISP_AWB_BLOCKS_X + bx];
            b.red = clamp255(Y + 1.596 * V);
            b.green = clamp255(Y - 0.392 * U - 0.813 * V);
            b.blue = clamp255(Y + 2.017 * U);
        }
    }
    return trace_data(__func__, 0, "chn=%u seq=%" PRIu64, chn, f->seq);
}

extern "C" int mi_isp_set_ae_attr(uint32_t chn, const mi_isp_ae_attr_t *attr)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = check_ptr(chn, attr);
    // The manual fields are checked in manual mode alone, so an automatic setting may leave them
    // 0. A gain under 1024 would be less than 1x. target_y 0 passes and selects the default.
    if (!r && (attr->mode > MI_ISP_MODE_MANUAL || attr->target_y > 235 || attr->anti_flicker > MI_ISP_FLICKER_60HZ ||
               (attr->mode == MI_ISP_MODE_MANUAL && (attr->manual_shutter_us == 0 || attr->manual_gain < 1024))))
        r = ERR(MI_E_INVALID);
    if (!r)
        sys().isp[chn].ae = *attr;
    return trace(__func__, r, "chn=%u mode=%u shutter=%u gain=%u target=%u flicker=%u", chn, attr ? attr->mode : 0,
                 attr ? attr->manual_shutter_us : 0, attr ? attr->manual_gain : 0, attr ? attr->target_y : 0,
                 attr ? attr->anti_flicker : 0);
}

extern "C" int mi_isp_get_ae_attr(uint32_t chn, mi_isp_ae_attr_t *attr)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = get_setting(chn, attr, &IspChn::ae);
    return trace(__func__, r, "chn=%u", chn);
}

extern "C" int mi_isp_set_awb_attr(uint32_t chn, const mi_isp_awb_attr_t *attr)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = check_ptr(chn, attr);
    if (!r && attr->mode > MI_ISP_MODE_MANUAL)
        r = ERR(MI_E_INVALID);
    if (!r)
        sys().isp[chn].awb = *attr;
    return trace(__func__, r, "chn=%u mode=%u gains=%u/%u/%u", chn, attr ? attr->mode : 0, attr ? attr->red_gain : 0,
                 attr ? attr->green_gain : 0, attr ? attr->blue_gain : 0);
}

extern "C" int mi_isp_get_awb_attr(uint32_t chn, mi_isp_awb_attr_t *attr)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = get_setting(chn, attr, &IspChn::awb);
    return trace(__func__, r, "chn=%u", chn);
}

extern "C" int mi_isp_set_image_attr(uint32_t chn, const mi_isp_image_attr_t *attr)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = check_ptr(chn, attr);
    // One value over 100 refuses the whole record, and the stored one stays in force.
    if (!r && (attr->brightness > 100 || attr->contrast > 100 || attr->saturation > 100 || attr->sharpness > 100 ||
               attr->hue > 100))
        r = ERR(MI_E_INVALID);
    if (!r)
        sys().isp[chn].image = *attr;
    return trace(__func__, r, "chn=%u bright=%u contrast=%u sat=%u sharp=%u hue=%u", chn, attr ? attr->brightness : 0,
                 attr ? attr->contrast : 0, attr ? attr->saturation : 0, attr ? attr->sharpness : 0,
                 attr ? attr->hue : 0);
}

extern "C" int mi_isp_get_image_attr(uint32_t chn, mi_isp_image_attr_t *attr)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = get_setting(chn, attr, &IspChn::image);
    return trace(__func__, r, "chn=%u", chn);
}

extern "C" int mi_isp_set_color_to_gray(uint32_t chn, uint32_t enable)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = check(chn);
    // Any nonzero value is stored as 1, so the getter answers 0 or 1.
    if (!r)
        sys().isp[chn].gray = enable ? 1 : 0;
    return trace(__func__, r, "chn=%u enable=%u", chn, enable);
}

extern "C" int mi_isp_get_color_to_gray(uint32_t chn, uint32_t *enable)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = get_setting(chn, enable, &IspChn::gray);
    return trace(__func__, r, "chn=%u", chn);
}

extern "C" int mi_isp_load_bin_file(uint32_t chn, const char *path, uint32_t user_key)
{
    MI_INJECT();
    if (!path)
        return trace(__func__, ERR(MI_E_NULL), "chn=%u", chn);
    // Read outside the lock: the file is the caller's.
    long bytes = -1;
    // Opening proves the file readable and seeking to the end gives its size; the content is not
    // read. A failure leaves bytes at -1, which becomes MI_E_IO below.
    if (FILE *fp = fopen(path, "rb")) {
        if (fseek(fp, 0, SEEK_END) == 0)
            bytes = ftell(fp);
        fclose(fp);
    }
    std::lock_guard<std::mutex> l(g_mu);
    int r = check(chn);
    // An empty file is refused; 16 MiB exactly is still accepted. The bound also makes the cast to
    // 32 bits lossless.
    if (!r && (bytes <= 0 || bytes > (16 << 20)))
        r = ERR(MI_E_IO);
    if (!r) {
        sys().isp[chn].bin_path = path;
        sys().isp[chn].bin_bytes = (uint32_t)bytes;
    }
    return trace(__func__, r, "chn=%u path=%s key=%u bytes=%ld", chn, path, user_key, bytes);
}

extern "C" int mi_isp_get_bin_file(uint32_t chn, char *path, uint32_t size, uint32_t *bytes)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = check(chn);
    if (!r && (!path || size == 0))
        r = ERR(MI_E_NULL);
    if (!r && sys().isp[chn].bin_path.empty())
        r = ERR(MI_E_UNEXIST);
    // The terminator needs room too: a path of 10 characters takes a buffer of 11. A shorter
    // buffer is left untouched instead of getting a cut path.
    if (!r && sys().isp[chn].bin_path.size() >= size)
        r = ERR(MI_E_SIZE);
    if (!r) {
        snprintf(path, size, "%s", sys().isp[chn].bin_path.c_str());
        if (bytes)
            *bytes = sys().isp[chn].bin_bytes;
    }
    return trace(__func__, r, "chn=%u", chn);
}
