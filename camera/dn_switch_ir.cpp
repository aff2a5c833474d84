// The day/night detector's configuration (sensitivity level, the two
// thresholds and the switch delay, from the picture parameters in force and
// the threshold tables of "/dn_params") and the infrared-lamp algorithm,
// which splits the light into its natural and infrared parts by the colour
// ratios of each and decides on the natural part alone.
//
// Scene modes that have no parameter section of their own in this lookup
// ("portrait", "clear_licence" and "square" in the common and the day sets)
// take the "normal" section of their set.
#include <cmath>
#include <cstring>

#include "camera/dn_switch_internal.h"
#include "core/datastore/ds.h"

namespace {

constexpr const char *k_day_path = "/dn_params/day";
constexpr const char *k_night_path = "/dn_params/night";

// The options of a parameter section the detector reads; the common sets
// and the scene sets hold them at other offsets.
struct SectionFields {
    // fields_of() fills this by position, so the order here and the order there must change
    // together. The wtl_ members are used for a pure white-lamp setup, the inf_ members otherwise.
    uint8_t inf_delay, wtl_delay;
    uint32_t inf_sensitivity, wtl_sensitivity;
    uint32_t inf_d2n, inf_n2d, wtl_d2n, wtl_n2d;
};

// Both section types share these member names but not their layout, so each instantiation picks up
// the offsets of its own type.
template <typename T> SectionFields fields_of(const T &p)
{
    return {p.inf_delay,
            p.wtl_delay,
            p.inf_sensitivity,
            p.wtl_sensitivity,
            p.inf_sensitivity_day2night,
            p.inf_sensitivity_night2day,
            p.wtl_sensitivity_day2night,
            p.wtl_sensitivity_night2day};
}

// Enum index of "0".."7", "-1", "low", "medium", "high" -> level.
int32_t level_of(uint32_t e)
{
    if (e <= 7)
        return static_cast<int32_t>(e);
    // From 8 up the index stands for a word, not a number: 8 ("-1") is the custom level, 9 to 11
    // become 0, 4 and 7. An unknown index counts as medium, so the result stays within 0..8.
    switch (e) {
    case 8:
        return 8;
    case 9:
        return 0;
    case 10:
        return 4;
    case 11:
        return 7;
    default:
        return 4;
    }
}

// Views the table as one flat array, so that a level plus a block offset (12, 24 or 36) picks the
// entry: level 4 is entry 4, 16, 28 or 40. An index outside the table gives 0, which the
// white-lamp lookup also takes as "no entry".
uint32_t entry(const DnThresholds &t, int idx)
{
    uint32_t flat[48];
    static_assert(sizeof flat == sizeof(DnThresholds), "48 entries");
    std::memcpy(flat, &t, sizeof flat);
    return idx >= 0 && idx < 48 ? flat[idx] : 0;
}

// The stored values are unsigned but compared as signed; without the cap, 0x80000000 would turn
// into a negative threshold that any light exceeds.
int32_t clamp_i32(uint32_t v) { return v > 0x7fffffffu ? 0x7fffffff : static_cast<int32_t>(v); }

} // namespace

// The version must be set before this call, since it selects which half of the constants is
// copied.
void dn_switch_take_basic(DnSwitchContext &c, const DnBasicParams &bp)
{
    if (c.version == DN_VERSION_WL) {
        c.area2illumin_factor_r = bp.area2illumin_factor_r;
        c.area2illumin_factor_g = bp.area2illumin_factor_g;
        c.area2illumin_factor_b = bp.area2illumin_factor_b;
        c.irlight_rg_min = bp.irlight_rg_min;
        c.irlight_rg_max = bp.irlight_rg_max;
        c.irlight_bg_min = bp.irlight_bg_min;
        c.irlight_bg_max = bp.irlight_bg_max;
    } else {
        c.Rgain_static = bp.Rgain_static;
        c.Bgain_static = bp.Bgain_static;
        c.natural_rate_thresh = bp.natural_rate_thresh;
    }
    // A zero bound means "not configured" and takes the default. The bounds are 256ths of the
    // green change: 230..358 accepts a red change of about 0.90 to 1.40 times the green one.
    c.base_judge_rg_min = bp.base_judge_rg_min ? bp.base_judge_rg_min : 230;
    c.base_judge_rg_max = bp.base_judge_rg_max ? bp.base_judge_rg_max : 358;
    c.base_judge_bg_min = bp.base_judge_bg_min ? bp.base_judge_bg_min : 200;
    c.base_judge_bg_max = bp.base_judge_bg_max ? bp.base_judge_bg_max : 307;
    c.dn_setted_before_dn_switch = bp.dn_setted_before_dn_switch;
}

// Picks the parameter section from the switch mode and, outside common mode, from the current
// verdict, so the thresholds depend on c.result at the time of the call.
int dn_switch_ir_load_thresh(DnSwitchContext &c, const ImageSwitch &sw)
{
    uint32_t type, scene;
    if (sw.switch_mode == DN_MODE_COMMON) {
        scene = sw.image_scene_mode_common;
        type = scene == 1 ? IMAGE_TYPE_COMMON_BACK_LIGHT : IMAGE_TYPE_COMMON;
    } else if (c.result == 1) {
        scene = sw.image_scene_mode_autoday;
        type = scene == 1 ? IMAGE_TYPE_AUTO_DAY + 1 : IMAGE_TYPE_AUTO_DAY;
    } else {
        scene = sw.image_scene_mode_autonight;
        // A night scene above 4 has no section here and falls back to the base night section.
        type = IMAGE_TYPE_AUTO_NIGHT + (scene <= 4 ? scene : 0);
    }
    SectionFields f{};
    bool ok;
    if (type <= IMAGE_TYPE_COMMON_BACK_LIGHT) {
        ImageCommonPara p;
        ok = dn_read(image_type_section_path(type), &p, sizeof p);
        f = fields_of(p);
    } else {
        ImageScenePara p;
        ok = dn_read(image_type_section_path(type), &p, sizeof p);
        f = fields_of(p);
    }
    DnThresholds day, night;
    // All reads come before the first write to cfg, so a failure here leaves the earlier level,
    // thresholds and delay in force.
    if (!ok || !dn_read(k_day_path, &day, sizeof day) || !dn_read(k_night_path, &night, sizeof night)) {
        DN_LOG(3, "[DN_SWITCH]read error when load ir thresh");
        return -1;
    }
    // Lamp type 2, with both lamps, uses the infrared options; just the pure white-lamp type takes
    // the wtl_ ones.
    bool wl = c.version == DN_VERSION_WL;
    bool wtl = wl && c.cfg.lamp_type == DN_LAMP_WTL;
    c.cfg.back_light = wl && scene == 1 ? 1 : 0;
    int32_t level = level_of(wtl ? f.wtl_sensitivity : f.inf_sensitivity);
    c.cfg.level = level;
    if (level == 8) {
        c.cfg.day2night_threshold = clamp_i32(wtl ? f.wtl_d2n : f.inf_d2n);
        c.cfg.night2day_threshold = clamp_i32(wtl ? f.wtl_n2d : f.inf_n2d);
    } else {
        int idx = level;
        if (wtl) {
            // White-lamp entries start at 24, or at 36 with back light. They are used when both
            // tables hold a non-zero value: level 4 with back light tries entry 40 and otherwise
            // stays at entry 4.
            int w = level + (c.cfg.back_light ? 36 : 24);
            if (entry(day, w) && entry(night, w))
                idx = w;
        } else if (wl && c.cfg.back_light) {
            idx = level + 12;
        }
        // The tables cross over: the day table holds the threshold for leaving night, the night
        // table the one for leaving day.
        c.cfg.night2day_threshold = clamp_i32(entry(day, idx));
        c.cfg.day2night_threshold = clamp_i32(entry(night, idx));
    }
    // Factory mode overrides the configured delay with 2, which means four batches for IR and two
    // seconds for WL.
    uint32_t factory = 0;
    if (dn_read("/zt_manage/factory_mode", &factory, sizeof factory) && factory == 1)
        c.cfg.delay = 2;
    else
        c.cfg.delay = wtl ? f.wtl_delay : f.inf_delay;
    return 0;
}

int dn_switch_load_ds_sys_config(DnSwitchContext &c)
{
    DnBasicParams bp;
    if (!dn_read(DN_PARAMS_BASIC_PATH, &bp, sizeof bp)) {
        DN_LOG(3, "[DN_SWITCH]read DN_PARAMS_CONFIG failed");
        return -1;
    }
    // The gains are stored before the later reads, so a return of -1 from those can leave new
    // gains beside old thresholds.
    c.cfg.gain_I_red = bp.gain_I_red;
    c.cfg.gain_I_blue = bp.gain_I_blue;
    c.cfg.gain_N_red = bp.gain_N_red;
    c.cfg.gain_N_blue = bp.gain_N_blue;
    if (c.version == DN_VERSION_WL) {
        c.cfg.day_illumin_factor = bp.day_illumin_factor;
        c.cfg.night_illumin_factor = bp.night_illumin_factor;
        c.area2illumin_factor_r = bp.area2illumin_factor_r;
        c.area2illumin_factor_g = bp.area2illumin_factor_g;
        c.area2illumin_factor_b = bp.area2illumin_factor_b;
        c.irlight_rg_min = bp.irlight_rg_min;
        c.irlight_rg_max = bp.irlight_rg_max;
        c.irlight_bg_min = bp.irlight_bg_min;
        c.irlight_bg_max = bp.irlight_bg_max;
    }
    ImageSwitch sw;
    if (!dn_read(IMAGE_SWITCH_PATH, &sw, sizeof sw)) {
        DN_LOG(3, "[DN_SWITCH]read IMAGE_SWITCH_PATH failed");
        return -1;
    }
    c.cfg.switch_mode = static_cast<int32_t>(sw.switch_mode);
    if (dn_switch_ir_load_thresh(c, sw) != 0)
        return -1;
    // In auto mode the current verdict is sent after every successful load, even when it has not
    // changed.
    if (c.cfg.switch_mode == DN_MODE_AUTO)
        dn_send_cmd(c, c.result);
    return 0;
}

int dn_switch_write_factory_illumin(DnSwitchContext &c)
{
    if (c.factory_mode != 1 || c.illumin == c.last_written_illumin)
        return 0;
    int32_t old;
    // The old value is not used; the read checks that the entry exists with the expected size
    // before it is written.
    if (!dn_read(IMAGE_DN_ILLUMIN_PATH, &old, sizeof old))
        return -1;
    ds_write(IMAGE_DN_ILLUMIN_PATH, &c.illumin, sizeof c.illumin);
    c.last_written_illumin = c.illumin;
    return 0;
}

namespace {

// Natural and infrared parts of the light at night; false when the gains or
// the light leave nothing to split.
bool get_illumin(DnSwitchContext &c, double ratio, double p, double q, double R, double G, double B)
{
    const DnSwitchConfig &k = c.cfg;
    if (k.gain_N_blue == 0 || k.gain_I_red == 0 || k.gain_I_blue == 0 || k.gain_N_red == 0) {
        DN_LOG(3, "[DN_SWITCH]The params of gain_N/gain_I is zero");
        return false;
    }
    // The caller guarantees gain_I_blue < ratio < gain_N_blue, so kk is positive and finite. It is
    // infrared blue over natural blue, and m the same for green. With gains 2 and 1, G = 300 and B
    // = 200, the ratio is 1.5, kk is 1 and m is 0.5, giving Gn = 200 and Bn = 100.
    double kk = (k.gain_N_blue - ratio) / (ratio - k.gain_I_blue);
    double m = (k.gain_I_blue / k.gain_N_blue) * kk;
    double Gn = G / (m + 1);
    double Rn = R / ((k.gain_N_red / k.gain_I_red) * m + 1);
    double Bn = B / (kk + 1);
    double natural = std::trunc(0.6 * Gn + 0.3 * Rn * p + 0.1 * Bn * q);
    double infrared = std::trunc(0.6 * (G - Gn) + 0.3 * (R - Rn) + 0.1 * (B - Bn));
    if (natural + infrared == 0) {
        DN_LOG(3, "[DN_SWITCH]The sum of illumin_ir&illumin_nature is zero");
        return false;
    }
    // A small natural share counts as darkness: 30 natural against 90 infrared is a rate of 0.25,
    // so a threshold of 0.3 gives 0 and one of 0.2 gives 30.
    c.nature_rate = natural / (natural + infrared);
    c.illumin = c.nature_rate > c.natural_rate_thresh ? static_cast<int32_t>(natural) : 0;
    return true;
}

int32_t to_i32(double v)
{
    // Converting an out-of-range double is undefined, hence the clamps. The negated test also
    // catches NaN.
    if (!(v > -2147483648.0))
        return INT32_MIN;
    if (v >= 2147483647.0)
        return INT32_MAX;
    return static_cast<int32_t>(v);
}

} // namespace

int dn_switch_process_ir(DnSwitchContext &c)
{
    c.cur_status = c.ir_status == 1 ? 0 : 1;
    // prev_night holds the inverse of the last status, so equality means the lamp has just
    // changed. Counting from 8 skips seven batches, this one included, and evaluates the eighth,
    // so the picture can settle.
    if (c.prev_night == c.cur_status)
        c.settle = 8;
    c.prev_night = c.cur_status == 0 ? 1 : 0;
    c.settle--;
    if (c.settle > 0) {
        c.new_data = 0;
        return -1;
    }
    c.settle = 0;
    if (c.ir_setting_flag == 1)
        return -1;
    double p = c.Rgain_static / 1024, q = c.Bgain_static / 1024;
    double R = c.avg_r, G = c.avg_g, B = c.avg_b;
    // Avoids dividing by zero; with positive gains, a ratio of 0 at night then lands in the
    // all-infrared case below.
    double ratio = (c.avg_r == 0 || c.avg_b == 0) ? 0.0 : G / B;
    int32_t full = to_i32(std::trunc(0.6 * G + 0.3 * R * p + 0.1 * B * q));
    if (c.cur_status == 1) {
        c.illumin = full;
    } else if (ratio >= c.cfg.gain_N_blue) {
        c.illumin = full;
    } else if (ratio <= c.cfg.gain_I_blue) {
        c.illumin = 0;
    } else if (!get_illumin(c, ratio, p, q, R, G, B)) {
        DN_LOG(3, "[DN_SWITCH]Get illumin error");
        return -1;
    }
    // With two records a second, a delay of 5 means 10 consecutive batches. A single batch on the
    // other side of the threshold clears the count.
    int limit = 2 * c.cfg.delay;
    auto verdict = [&] { return static_cast<uint8_t>(c.illumin >= c.cfg.day2night_threshold ? 1 : 0); };
    if (c.cur_status == 1) {
        if (c.illumin >= c.cfg.day2night_threshold) {
            c.ir_count = 0;
            c.result = 1;
        } else if (++c.ir_count >= limit) {
            c.ir_count = 0;
            c.result = verdict();
        }
    } else {
        // Leaving night takes a full run above night2day_threshold and then a final value that
        // also reaches day2night_threshold, because verdict() tests the latter. With thresholds
        // 900 and 300, a light of 1000 passes both.
        if (c.illumin <= c.cfg.night2day_threshold) {
            c.ir_count = 0;
            c.result = 0;
        } else if (++c.ir_count >= limit) {
            c.ir_count = 0;
            c.result = verdict();
        }
    }
    if (dn_switch_write_factory_illumin(c) != 0)
        return -1;
    return 0;
}
