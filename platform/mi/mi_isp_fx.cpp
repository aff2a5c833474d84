// What the ISP records do to the simulated picture and exposure, and the
// lamps of the scene: brightness and contrast through the renderer's luma
// table, then after rendering the sensor orientation, the AWB statistics
// (taken here, before any colour effect, so they keep the light's colour),
// saturation, white balance, the lamp's tint and the black-and-white night
// mode. The lamps are the GPIO lines' sysfs files under the camera root,
// read once a picture.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/mi/mi_isp_fx.h"
#include "platform/orva_root.h"

namespace mi {
namespace {

// Lamp lines and start-up picture count in use. The initial values stand unless fx_settings finds
// an override in the environment or a mi_sim_set_* call replaces them. A GPIO number of 0 or
// below, or 999, stands for no line.
struct FxSettings {
    uint32_t ready_frames = 3;
    int ircut = 70;
    std::vector<int> irleds{71, 73};
    int white = 72;
};

std::optional<FxSettings> g_fx;   // under g_mu

// Unset, empty, negative or too large values give the default. Text without a leading number
// parses as 0, which line_level then treats as no line.
int gpio_env(const char *name, int def)
{
    const char *v = getenv(name);
    if (!v || !*v)
        return def;
    long n = strtol(v, nullptr, 10);
    return n >= 0 && n < 100000 ? (int)n : def;
}

// Reads the environment on first use and caches the result in g_fx, so later changes of the
// variables have no effect until fx_settings_reset. It takes no lock: the caller must hold g_mu,
// also while using the returned reference.
FxSettings &fx_settings()
{
    if (!g_fx) {
        FxSettings s;
        if (const char *v = getenv("ORVA_MI_ISP_READY_FRAMES"); v && *v) {
            long n = strtol(v, nullptr, 10);
            if (n >= 0 && n < 100000)
                s.ready_frames = (uint32_t)n;
        }
        s.ircut = gpio_env("ORVA_MI_LAMP_IRCUT_GPIO", s.ircut);
        s.white = gpio_env("ORVA_MI_LAMP_WHITE_GPIO", s.white);
        if (const char *v = getenv("ORVA_MI_LAMP_IRLED_GPIOS"); v && *v) {
            // A non-empty variable replaces the default list instead of adding to it, so a value
            // of "0" leaves no infrared lines at all.
            s.irleds.clear();
            for (const char *p = v; *p;) {
                char *end = nullptr;
                long n = strtol(p, &end, 10);
                // No digits were consumed, so p would never advance; stopping here keeps the
                // entries read so far. "71,73" gives both lines, "71,x,73" only 71.
                if (end == p)
                    break;
                if (n > 0 && n != 999 && s.irleds.size() < 8)
                    s.irleds.push_back((int)n);
                p = *end == ',' ? end + 1 : end;
            }
        }
        g_fx = s;
    }
    return *g_fx;
}

// The level of an output line: -1 when the line is not exported or is an
// input.
int line_level(int gpio)
{
    if (gpio <= 0 || gpio == 999)
        return -1;
    char p[64];
    snprintf(p, sizeof p, "/sys/class/gpio/gpio%d/direction", gpio);
    char b[16] = "";
    FILE *fp = fopen(orva_path(std::string(p)).c_str(), "r");
    if (!fp)
        return -1;
    size_t n = fread(b, 1, sizeof b - 1, fp);
    fclose(fp);
    // fread leaves no terminator; reading at most sizeof b - 1 bytes keeps room for it.
    b[n] = 0;
    if (strncmp(b, "out", 3) != 0)
        return -1;
    snprintf(p, sizeof p, "/sys/class/gpio/gpio%d/value", gpio);
    fp = fopen(orva_path(std::string(p)).c_str(), "r");
    if (!fp)
        return -1;
    n = fread(b, 1, sizeof b - 1, fp);
    fclose(fp);
    b[n] = 0;
    return b[0] == '1' ? 1 : 0;
}

// The lines differ in polarity: the filter and the infrared lamps count as on at level 1, the
// white lamp at level 0. A line that is not exported gives -1 and so matches neither. ir_leds
// counts every configured infrared line, readable or not.
LampState read_lamps(const FxSettings &s)
{
    LampState l;
    l.filter_night = line_level(s.ircut) == 1;
    for (int g : s.irleds) {
        l.ir_leds++;
        l.ir_leds_on += line_level(g) == 1;
    }
    l.white_on = line_level(s.white) == 0;
    return l;
}

// Automatic level of the 16-entry tables: two levels a stop of total gain.
int gain_level(const IspChn &c)
{
    // Both gains are in 1/1024 units, hence the squared divisor. 4096 and 1024 make 4x, two stops,
    // so level 4. Gains below 1x give level 0, and from about 181x up the level stays at 15.
    double g = (double)c.sensor_gain * c.isp_gain / (1024.0 * 1024.0);
    return std::clamp((int)floor(2 * log2(std::max(1.0, g))), 0, MI_ISP_AUTO_LEVELS - 1);
}

// Light in lux by source, kept apart because each source colours the picture differently.
struct LightParts {
    double natural, ir, lamp;
};

LightParts light_parts(const IspRecords &s, double scene_lux)
{
    LightParts p{std::max(0.0, scene_lux), 0, 0};
    // Infrared reaches the sensor only with the filter in its night position, in proportion to the
    // lamps lit: one of two gives half of kIrLux. The ir_leds test also guards the division.
    if (s.lamps.filter_night && s.lamps.ir_leds)
        p.ir = kIrLux * s.lamps.ir_leds_on / s.lamps.ir_leds;
    if (s.lamps.white_on)
        p.lamp = kLampLux;
    return p;
}

uint8_t clamp255(double v)
{
    return (uint8_t)std::clamp((int)lround(v), 0, 255);
}

// Works in place on a luma plane followed by interleaved chroma at half height, both with rows of
// w bytes.
void mirror_flip(Frame *f, bool mirror, bool flip)
{
    const uint32_t w = f->w, h = f->h;
    if (mirror) {
        // Eight bytes at a time from both ends: a byte swap reverses luma
        // samples, a swap of 16-bit halves keeps each U/V pair together.
        auto rev_row = [](uint8_t *row, uint32_t n, bool pairs) {
            uint32_t lo = 0, hi = n;
            // With at least 16 bytes left the two 8-byte blocks cannot overlap, and both are
            // loaded before either is stored. A 20-byte row takes one round and leaves its middle
            // 4 bytes to std::reverse.
            while (hi - lo >= 16) {
                uint64_t a, b;
                memcpy(&a, row + lo, 8);
                memcpy(&b, row + hi - 8, 8);
                if (pairs) {
                    // Swapping the 32-bit halves, then the 16-bit halves within each, turns pairs
                    // 0 1 2 3 into 3 2 1 0. A plain byte swap would exchange U and V.
                    a = (a >> 32) | (a << 32);
                    a = ((a & 0xffff0000ffff0000ull) >> 16) | ((a & 0x0000ffff0000ffffull) << 16);
                    b = (b >> 32) | (b << 32);
                    b = ((b & 0xffff0000ffff0000ull) >> 16) | ((b & 0x0000ffff0000ffffull) << 16);
                } else {
                    a = __builtin_bswap64(a);
                    b = __builtin_bswap64(b);
                }
                memcpy(row + lo, &b, 8);
                memcpy(row + hi - 8, &a, 8);
                lo += 8;
                hi -= 8;
            }
            if (pairs) {
                uint16_t *p = reinterpret_cast<uint16_t *>(row + lo);
                std::reverse(p, p + (hi - lo) / 2);
            } else {
                std::reverse(row + lo, row + hi);
            }
        };
        for (uint32_t j = 0; j < h; j++)
            rev_row(f->y() + (size_t)j * w, w, false);
        for (uint32_t j = 0; j < h / 2; j++)
            rev_row(f->uv() + (size_t)j * w, w & ~1u, true);
    }
    if (flip) {
        std::vector<uint8_t> tmp(w);
        auto swap_rows = [&](uint8_t *plane, uint32_t rows) {
            // Rows trade places from the outside in; with an odd count the middle row stays where
            // it is.
            for (uint32_t j = 0; j < rows / 2; j++) {
                uint8_t *a = plane + (size_t)j * w, *b = plane + (size_t)(rows - 1 - j) * w;
                memcpy(tmp.data(), a, w);
                memcpy(a, b, w);
                memcpy(b, tmp.data(), w);
            }
        };
        swap_rows(f->y(), h);
        swap_rows(f->uv(), h / 2);
    }
}

// Mean colour of each of 128 x 90 blocks (four samples each), as the light
// of the picture colours it on the sensor.
std::shared_ptr<mi_isp_awb_stats_t> awb_stats(const Frame &f, const FxParams &fx)
{
    auto st = std::make_shared<mi_isp_awb_stats_t>();
    st->blocks_x = MI_ISP_AWB_BLOCKS_X;
    st->blocks_y = MI_ISP_AWB_BLOCKS_Y;
    const double sn = fx.share_natural, si = fx.share_ir, sl = fx.share_lamp;
    // The lamp's red and blue are divided by its balance gains, so the statistics show its
    // uncorrected colour. Infrared is left out here because it is added from luma alone below.
    const double kr = sn + sl / kLampGR, kg = sn + sl, kb = sn + sl / kLampGB;
    for (uint32_t by = 0; by < MI_ISP_AWB_BLOCKS_Y; by++) {
        for (uint32_t bx = 0; bx < MI_ISP_AWB_BLOCKS_X; bx++) {
            double ys = 0, us = 0, vs = 0;
            for (uint32_t k = 0; k < 4; k++) {
                // Samples sit at one and three quarters of the block: at width 1920 a block is 15
                // pixels wide and block 0 reads x = 3 and 11. The 64-bit product cannot overflow.
                uint32_t x = (uint32_t)(((uint64_t)bx * 4 + 1 + 2 * (k & 1)) * f.w / (4 * MI_ISP_AWB_BLOCKS_X));
                uint32_t y = (uint32_t)(((uint64_t)by * 4 + 1 + 2 * (k >> 1)) * f.h / (4 * MI_ISP_AWB_BLOCKS_Y));
                x = std::min(x, f.w - 1);
                y = std::min(y, f.h - 1);
                ys += f.y()[(size_t)y * f.w + x];
                // Chroma has half the rows, and clearing the low bit of x lands on the U byte of
                // the pair, with V next to it.
                const uint8_t *c = f.uv() + (size_t)(y / 2) * f.w + (x & ~1u);
                us += c[0];
                vs += c[1];
            }
            // Limited-range BT.601 conversion, with black at 16 and neutral chroma at 128.
            double Y = 1.164 * (ys / 4 - 16), U = us / 4 - 128, V = vs / 4 - 128;
            double R = Y + 1.596 * V, G = Y - 0.392 * U - 0.813 * V, B = Y + 2.017 * U;
            mi_isp_awb_block_t &b = st->block[by * MI_ISP_AWB_BLOCKS_X + bx];
            // Infrared lights every surface alike: grey in the light's colour.
            b.red = clamp255(R * kr + Y * si / kIrGR);
            b.green = clamp255(G * kg + Y * si);
            b.blue = clamp255(B * kb + Y * si / kIrGB);
        }
    }
    return st;
}

// Plain and weighted mean luminance above black, sampled every 4th pixel.
void weighted_means(const Frame &f, const uint8_t *weights, double *plain, double *weighted)
{
    double cell_sum[32 * 32] = {}, cell_n[32 * 32] = {};
    for (uint32_t y = 0; y < f.h; y += 4) {
        // Maps the row to one of 32 weight rows whatever the picture size: at height 1080, y = 540
        // falls in row 16.
        uint32_t cy = y * 32 / f.h;
        const uint8_t *row = f.y() + (size_t)y * f.w;
        for (uint32_t x = 0; x < f.w; x += 4) {
            uint32_t c = cy * 32 + x * 32 / f.w;
            cell_sum[c] += row[x] - 16.0;
            cell_n[c] += 1;
        }
    }
    // Sums are weighted per cell together with their sample counts, so cells of unequal size do
    // not skew the mean. If the weights add up to nothing, the plain mean is used.
    double all = 0, n = 0, ws = 0, wn = 0;
    for (int c = 0; c < 32 * 32; c++) {
        all += cell_sum[c];
        n += cell_n[c];
        ws += cell_sum[c] * weights[c];
        wn += cell_n[c] * weights[c];
    }
    *plain = n ? all / n : 0;
    *weighted = wn ? ws / wn : *plain;
}

void colour_stage(Frame *f, const FxParams &fx)
{
    const uint32_t w = f->w, h = f->h;
    // Chroma 128 is neutral, so the picture turns grey and saturation and tint no longer matter.
    if (fx.gray) {
        memset(f->uv(), 128, (size_t)w * (h / 2));
        return;
    }
    // Tables of the two terms (chroma scaled, tint by luma), 1/256 units.
    const int s256 = (int)lround(fx.saturation * 256);
    const int tu = (int)lround(fx.tint_u * 256), tv = (int)lround(fx.tint_v * 256);
    int cs[256], lu[256], lv[256];
    for (int i = 0; i < 256; i++) {
        // At saturation 1.5 the scale is 384, so chroma 138 gives 10 * 384 + 32896 = 36736, and
        // the shift by 8 makes 143.
        cs[i] = (i - 128) * s256 + 128 * 256 + 128;   // rounded, offset to 128
        // The tint grows with luma above black, as a gain on a colour channel would, so black
        // stays neutral.
        lu[i] = (i - 16) * tu;
        lv[i] = (i - 16) * tv;
    }
    // Results lie within -1024..1279 (scale at most 4, tint at most 1/2).
    static thread_local uint8_t clampc[2304];
    // The entry for 128 is nonzero once the table is filled, so it serves as the filled mark. Each
    // thread fills its own copy, which needs no lock.
    if (!clampc[1024 + 128])
        for (int i = 0; i < 2304; i++)
            clampc[i] = (uint8_t)std::clamp(i - 1024, 16, 240);
    const uint8_t *cl = clampc + 1024;
    for (uint32_t j = 0; j < h / 2; j++) {
        uint8_t *c = f->uv() + (size_t)j * w;
        // One chroma row covers two luma rows; the upper one, at the left pixel of each pair,
        // supplies the luma for the tint.
        const uint8_t *yr = f->y() + (size_t)(2 * j) * w;
        for (uint32_t i = 0; i + 1 < w; i += 2) {
            const uint8_t l = yr[i];
            c[i] = cl[(cs[c[i]] + lu[l]) >> 8];
            c[i + 1] = cl[(cs[c[i + 1]] + lv[l]) >> 8];
        }
    }
}

} // namespace

// Takes no lock, so g_mu must be held by the caller.
uint32_t fx_ready_frames()
{
    return fx_settings().ready_frames;
}

// Also drops values set through the mi_sim_set_* calls; the next use reads the environment again.
void fx_settings_reset()
{
    g_fx.reset();
}

// The lamps are those fx_apply read after the last picture, so a switched lamp changes the light
// one picture later.
double fx_scene_lux(uint32_t pad, double scene_lux)
{
    LightParts p = light_parts(isp_records(pad), scene_lux);
    return p.natural + p.ir + p.lamp;
}

// A limit of 0 means no limit.
double fx_max_shutter(uint32_t pad, double shutter_us)
{
    uint32_t lim = isp_records(pad).limit.max_shutter_us;
    return lim ? std::min(shutter_us, (double)lim) : shutter_us;
}

// Converts from 1/1024 units; a limit below 1024, 0 included, still allows 1x.
void fx_max_gains(uint32_t pad, double *sensor, double *isp)
{
    const mi_isp_exposure_limit_t &l = isp_records(pad).limit;
    *sensor = std::max(1.0, l.max_sensor_gain / 1024.0);
    *isp = std::max(1.0, l.max_isp_gain / 1024.0);
}

// Compensation is in stops: value 10 with base 10 doubles the target, -20 quarters it. A base of 0
// counts as no compensation. weight_factor comes from the last weighted measurement in fx_apply.
double fx_target_factor(uint32_t pad)
{
    const IspRecords &s = isp_records(pad);
    double ev = s.ev.base ? (double)s.ev.value / s.ev.base : 0;
    return exp2(std::clamp(ev, -4.0, 4.0)) * s.weight_factor;
}

double fx_flicker_period(uint32_t pad, double fallback)
{
    const mi_isp_ae_flicker_ex_t &f = isp_records(pad).flicker;
    if (!f.enable || f.op_type != MI_ISP_OP_MANUAL)
        return fallback;
    // Mains light pulses twice per cycle, so the period in microseconds is 10000 at 50 Hz and
    // about 8333 at 60 Hz.
    return f.type == 1 ? 10000.0 : 1e6 / 120;
}

// Runs before rendering and gathers in fx what fx_apply needs afterwards, so that stage works from
// one consistent set of values. It reads and writes the shared records without locking, so g_mu
// must be held.
void fx_scene_params(uint32_t pad, SceneParams *sp, FxParams *fx)
{
    IspRecords &s = isp_records(pad);
    const IspChn &c = sys().isp[pad < MI_ISP_MAX_CHNS ? pad : 0];
    int lv = gain_level(c);
    int bright = !s.brightness.enable ? 50
               : s.brightness.op_type == MI_ISP_OP_MANUAL ? (int)s.brightness.manual_level
                                                          : (int)s.brightness.auto_level[lv];
    int contrast = !s.contrast.enable ? 50
                 : s.contrast.op_type == MI_ISP_OP_MANUAL ? (int)s.contrast.manual_value
                                                          : (int)s.contrast.auto_value[lv];
    int sat = !s.saturation.enable ? 50
            : s.saturation.op_type == MI_ISP_OP_MANUAL ? s.saturation.manual_entry.strength
                                                       : s.saturation.auto_entry[lv].strength;
    // The record acts as an offset from its neutral 50 on top of the level already set: 60 with a
    // record of 40 gives 50.
    sp->image.brightness = (uint32_t)std::clamp((int)sp->image.brightness + bright - 50, 0, 100);
    sp->image.contrast = (uint32_t)std::clamp((int)sp->image.contrast + contrast - 50, 0, 100);
    fx->saturation = sat / 50.0;
    fx->gray = s.iq_mode == MI_ISP_IQ_MODE_NIGHT;
    fx->mirror = s.mirror;
    fx->flip = s.flip;

    LightParts p = light_parts(s, settings().lux);
    // The small floor avoids dividing by zero; in complete darkness all three shares are 0.
    double total = std::max(1e-6, p.natural + p.ir + p.lamp);
    fx->share_natural = p.natural / total;
    fx->share_ir = p.ir / total;
    fx->share_lamp = p.lamp / total;
    s.share_ir = fx->share_ir;
    s.share_lamp = fx->share_lamp;

    // White balance: manual gains as they are (green 1x), automatic with the
    // cast gains; the automatic balance leaves a little of the lamp's warmth.
    double kv, ku, lamp_v, lamp_u;
    if (s.awb.op_type == MI_ISP_OP_MANUAL) {
        // Red gain becomes a V shift and blue gain a U shift, each relative to green: 2048 over
        // 1024 gives 0.5. The floor of 1 guards against a green gain of 0.
        kv = 0.5 * (s.awb.manual_r / std::max(1.0, (double)s.awb.manual_gr) - 1);
        ku = 0.5 * (s.awb.manual_b / std::max(1.0, (double)s.awb.manual_gb) - 1);
        lamp_v = 0.15;
        lamp_u = -0.20;
    } else {
        // A cast gain of 128 gives no shift; 160 gives 0.125.
        kv = 0.5 * (s.awb.red_cast / 128.0 - 1);
        ku = 0.5 * (s.awb.blue_cast / 128.0 - 1);
        lamp_v = 0.05;
        lamp_u = -0.06;
    }
    // Only the gain part is limited to half; the lamp's tint is added after the clamp, scaled by
    // its share of the light.
    fx->tint_v = std::clamp(kv, -0.5, 0.5) + lamp_v * fx->share_lamp;
    fx->tint_u = std::clamp(ku, -0.5, 0.5) + lamp_u * fx->share_lamp;

    // Equal weights would give the plain mean, so the extra measurement is skipped and the factor
    // returns to 1; otherwise the correction of an earlier table would linger.
    bool uniform = true;
    for (uint8_t w : s.winwgt.table)
        uniform = uniform && w == s.winwgt.table[0];
    fx->measure_weights = !uniform;
    if (fx->measure_weights)
        memcpy(fx->weights, s.winwgt.table, sizeof fx->weights);
    else
        s.weight_factor = 1.0;
}

// Runs on the rendered picture and must be called without g_mu, which it takes twice for short
// spells. Orientation comes first, so that the AWB blocks and AE weights refer to the picture as
// delivered.
void fx_apply(uint32_t pad, const FxParams &fx, Frame *f)
{
    if (fx.mirror || fx.flip)
        mirror_flip(f, fx.mirror, fx.flip);
    auto stats = awb_stats(*f, fx);
    double plain = 0, weighted = 0;
    if (fx.measure_weights)
        weighted_means(*f, fx.weights, &plain, &weighted);
    // With neutral settings the chroma would come out unchanged, so the pass is skipped.
    if (fx.gray || fx.saturation != 1.0 || fx.tint_u != 0 || fx.tint_v != 0)
        colour_stage(f, fx);

    // The settings are copied under the lock so that the sysfs files can be read without holding
    // it.
    FxSettings fs;
    {
        std::lock_guard<std::mutex> l(g_mu);
        fs = fx_settings();
    }
    LampState lamps = read_lamps(fs);

    std::lock_guard<std::mutex> l(g_mu);
    IspRecords &s = isp_records(pad);
    s.stats = stats;
    s.lamps = lamps;
    if (fx.measure_weights) {
        // Expresses the weighting as a correction of the target: a plain mean of 100 and a
        // weighted one of 50 give 2, which doubles it. The floors of 1 keep dark pictures from
        // dividing by zero.
        s.weight_factor = std::clamp(std::max(1.0, plain) / std::max(1.0, weighted), 0.125, 8.0);
        // The means are measured above black, so 16 is added back to get a luma level.
        s.weighted_y = (uint32_t)lround(16 + weighted);
    } else {
        s.weighted_y = 0;
    }
}

} // namespace mi

using namespace mi;

// fx_settings loads the environment first, so this value overrides it until the next reset.
extern "C" int mi_sim_set_isp_ready_frames(uint32_t frames)
{
    std::lock_guard<std::mutex> l(g_mu);
    fx_settings().ready_frames = frames;
    return 0;
}

extern "C" int mi_sim_set_lamp_gpios(int ircut, const int *irleds, uint32_t count, int white)
{
    // Bad arguments are refused before anything changes. A count of 0 is valid even with a null
    // list and leaves no infrared lamps.
    if (count > 8 || (count && !irleds))
        return -1;
    std::lock_guard<std::mutex> l(g_mu);
    FxSettings &s = fx_settings();
    s.ircut = ircut;
    s.white = white;
    s.irleds.clear();
    // Drops entries that stand for no line, as the environment list does, so they do not count
    // towards ir_leds and dilute the infrared share.
    for (uint32_t i = 0; i < count; i++)
        if (irleds[i] > 0 && irleds[i] != 999)
            s.irleds.push_back(irleds[i]);
    return 0;
}
