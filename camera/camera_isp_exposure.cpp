// Exposure slots: limits from the exposure settings, AE window weights for
// area compensation, highlight compensation, the stain-test converge
// speed, the AE target curve, face-weighted exposure, anti-flicker and the
// status print.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "camera/camera_isp_internal.h"

using namespace camisp;

namespace {

// Turns picture settings into auto-exposure records for ISP channel 0. The exposure, area,
// highlight and stain-test slots fetch the chip's current record, replace the fields they own with
// values from the image-profile models and write the record back, so the other fields keep what
// the chip had. Where a model holds day, night and white-lamp sets, light() picks one at call
// time, so a change of light reaches these values only through another call. The stain test alone
// keeps state between calls: its flag and the speeds to restore.
constexpr uint32_t kChn = 0;
constexpr uint32_t kMaxFaces = 31;     // rectangles that fit before the count at byte 312
constexpr uint32_t kMaxPoints = 16;    // points of the AE target record

// Decimal digits only, at most a u32.
bool parse_u32(const char *b, const char *e, uint32_t *out)
{
    // An empty range fails, so "/30" and "1/" are both rejected. Ten digits is the length of the
    // largest u32, and any ten-digit number fits the 64-bit accumulator, so the range check after
    // the loop sees the true value and not a wrapped one.
    if (b == e || e - b > 10)
        return false;
    uint64_t v = 0;
    for (const char *p = b; p < e; p++) {
        // Signs, spaces and decimal points fail here too, so "0.5" is no valid shutter. *out is
        // written only on success.
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (uint64_t)(*p - '0');
    }
    if (v > 0xffffffffull)
        return false;
    *out = (uint32_t)v;
    return true;
}

// "/face_snapshot/face_compensation": rectangles of 10 bytes, count at 312.
struct FaceRect {
    // Positions and sizes are 1/10000 of the picture; camera_image_fss_exposure_set scales them to
    // its 16 x 16 grid.
    uint16_t x, y, w, h;
};

// `rec` must hold at least 314 bytes and `out` kMaxFaces entries. The count is checked before any
// rectangle is copied, because a 32nd one would run into the count itself. memcpy is used since a
// byte buffer promises no alignment for 16-bit reads.
bool face_rects(const uint8_t *rec, FaceRect *out, uint32_t *count)
{
    uint16_t n;
    memcpy(&n, rec + 312, 2);
    if (n > kMaxFaces)
        return false;
    for (uint32_t i = 0; i < n; i++)
        memcpy(&out[i], rec + 10 * i, 8);
    *count = n;
    return true;
}

} // namespace

extern "C" int camera_image_shutter_us(const char *text, uint32_t *out)
{
    if (!text || !out)
        return -1;
    // The text must be zero-terminated: strnlen bounds only the end used for parsing, while strchr
    // searches up to the terminator.
    const char *end = text + strnlen(text, 64);
    const char *slash = strchr(text, '/');
    uint32_t n = 0, d = 1;
    if (!slash) {
        // Whole seconds.
        if (!parse_u32(text, end, &n))
            return -1;
        *out = n * 1000000u;
        return 0;
    }
    // "1/25" gives 1 x 1000000 / 25 = 40000 and "1/30" gives 33333, the fraction being dropped.
    // The product is taken in 32 bits, so it wraps once the numerator exceeds 4294.
    if (!parse_u32(text, slash, &n) || !parse_u32(slash + 1, end, &d))
        return -1;
    *out = d == 0 ? 0 : n * 1000000u / d;
    return 0;
}

// Manual mode does not switch the chip to manual exposure. Both modes leave the chip in automatic
// mode and steer it through the upper limits for shutter and gain. Arguments are validated before
// the first Set call, so a bad mode or shutter text returns -1 with the chip's exposure unchanged.
extern "C" int camera_image_exposure_set(uint32_t profile, const CameraExposureSettings *set)
{
    // The backlight profile keeps the exposure of the picture it came from.
    if (profile == 1)
        return 0;
    if (!set) {
        CAM_LOG(3, "[CAMERA]param error when set exposure.");
        return -1;
    }
    AeGainRange g;
    if (!read_profile(profile, "ae_gain_range", &g, sizeof g)) {
        CAM_LOG(2, "[CAMERA]ds read AE_GAIN_RANGE_S failed.");
        return -1;
    }
    // Read for the log only; the mode written further down does not depend on it.
    uint32_t mode = 0;
    CAM_ISP_CALL(MI_ISP_AE_GetExpoMode, kChn, &mode);
    CAM_LOG(1, "[CAMERA]exposure mode %d\n", (int)mode);
    // Fetched before the mode is set and written back right after it, so the compensation in force
    // stays the same across the mode write.
    mi_isp_ae_ev_comp_t ev;
    CAM_ISP_CALL(MI_ISP_AE_GetEVComp, kChn, &ev);
    mi_isp_exposure_limit_t lim;
    CAM_ISP_CALL(MI_ISP_AE_GetExposureLimit, kChn, &lim);
    // The settings field may fill all 16 bytes without a terminator. The zeroed copy is one byte
    // longer, which makes it fit for the log and for the shutter parser.
    char shutter[sizeof set->shutter + 1] = {};
    memcpy(shutter, set->shutter, sizeof set->shutter);
    CAM_LOG(1, "[CAMERA]set_exposure_attr auto(1)/manual(0): %d, %s.", (int)set->mode, shutter);
    // Each gain range is a pair, lower bound first. The day set is the starting choice, and
    // max_shutter is indexed 0 day, 1 night, 2 white lamp.
    const int32_t *sg = g.sensor_gain_range_day, *ig = g.isp_gain_range_day;
    int32_t max_sh = g.max_shutter[0];
    if (light() == Light::Night) {
        sg = g.sensor_gain_range_night;
        ig = g.isp_gain_range_night;
        max_sh = g.max_shutter[1];
    } else if (light() == Light::WhiteLamp) {
        sg = g.sensor_gain_range_wtl;
        ig = g.isp_gain_range_wtl;
        max_sh = g.max_shutter[2];
    }
    uint32_t shutter_us, gain_pct;
    // Automatic mode asks for 100 percent of both gain ranges and the profile's longest shutter
    // for the current light. Manual mode takes the shutter as parsed, without comparing it with
    // that maximum, and clamps the gain to 0..100.
    if (set->mode == 1) {
        gain_pct = 100;
        shutter_us = (uint32_t)max_sh;
    } else if (set->mode == 0) {
        if (camera_image_shutter_us(shutter, &shutter_us) != 0) {
            CAM_LOG(3, "[CAMERA]invalid shutter %s.", shutter);
            return -1;
        }
        gain_pct = (uint32_t)std::clamp(set->gain, 0, 100);
    } else {
        return -1;
    }
    uint32_t expo = MI_ISP_EXPO_MODE_AUTO;
    CAM_ISP_CALL(MI_ISP_AE_SetExpoMode, kChn, &expo);
    CAM_ISP_CALL(MI_ISP_AE_SetEVComp, kChn, &ev);
    CAM_LOG(1, "[CAMERA]MI_ISP_SetExposureAttr exposure_time %d exposure_gain %d.", (int)shutter_us, (int)gain_pct);
    // Only the three maxima are replaced; the rest of the limit record goes back as it was read.
    // One gain percentage drives both the sensor and the ISP range.
    lim.max_shutter_us = shutter_us;
    lim.max_sensor_gain = (uint32_t)camera_image_percent_map(gain_pct, sg[0], sg[1]);
    lim.max_isp_gain = (uint32_t)camera_image_percent_map(gain_pct, ig[0], ig[1]);
    CAM_ISP_CALL(MI_ISP_AE_SetExposureLimit, kChn, &lim);
    return 0;
}

extern "C" int camera_image_area_compensation_set(uint32_t profile, const CameraAreaCompSettings *set)
{
    if (!set) {
        CAM_LOG(3, "[CAMERA]param error when set area compensation.");
        return -1;
    }
    AeWinwgt w;
    if (!read_profile(profile, "ae_winwgt", &w, sizeof w)) {
        CAM_LOG(2, "[CAMERA]ds read AE_WINWGT_S failed.");
        return -1;
    }
    mi_isp_ae_winwgt_t rec;
    memset(&rec, 0, sizeof rec);
    CAM_ISP_CALL(MI_ISP_AE_GetWinWgt, kChn, &rec);
    // Installs a profile table together with its id. The copy length is that of the chip's table,
    // so each profile table passed in must be at least as large.
    auto use = [&](const uint8_t *table, int32_t eid) {
        memcpy(rec.table, table, sizeof rec.table);
        rec.mode_id = (uint32_t)eid;
    };
    // `matched` changes only the log text: type 0 and an unknown type install the same default
    // table for the current light.
    auto defaults = [&](bool matched) {
        Light l = light();
        if (matched)
            CAM_LOG(1, "[CAMERA]switched to default ae DEFAULT_AE_WINWGT.");
        else
            CAM_LOG(1, "[CAMERA]No mathing. will set DEFAULT_AE_WINWGT.");
        if (l == Light::Night) {
            use(w.def_ae_winwgt_night, w.eid[1]);
            if (matched)
                CAM_LOG(1, "[CAMERA][ZT_AC_TYPE_OFF]switched to default ae DEFAULT_AE_WINWGT NIGHT.");
            else
                CAM_LOG(1, "[CAMERA][default]switched to default ae DEFAULT_AE_WINWGT NIGHT.");
        } else if (l == Light::WhiteLamp) {
            use(w.def_ae_winwgt_wtl, w.eid[2]);
            CAM_LOG(1, "[CAMERA][ZT_AC_TYPE_OFF]switched to default ae ZT_AC_TYPE_OFF WTL.");
        } else {
            use(w.def_ae_winwgt_day, w.eid[0]);
            if (matched)
                CAM_LOG(1, "[CAMERA][ZT_AC_TYPE_OFF]switched to default ae DEFAULT_AE_WINWGT DAY.");
            else
                CAM_LOG(1, "[CAMERA][default]switched to default ae DEFAULT_AE_WINWGT DAY.");
        }
    };
    // The eid index does not follow the type number: types 3, 4 and 5 (left, right, middle) use
    // entries 6, 7 and 5, because entries 0 to 2 belong to the day, night and white-lamp defaults.
    switch (set->type) {
    case 0:
        defaults(true);
        break;
    case 1:
        use(w.top_ae_winwgt, w.eid[3]);
        CAM_LOG(1, "[CAMERA]switched to TOP ae TOP_AE_WINWGT.");
        CAM_LOG(1, "[CAMERA][ZT_AC_TYPE_TOP]switched to default ae TOP_AE_WINWGT.");
        break;
    case 2:
        use(w.btm_ae_winwgt, w.eid[4]);
        CAM_LOG(1, "[CAMERA]switched to BOTTOM ae BTM_AE_WINWGT.");
        CAM_LOG(1, "[CAMERA][ZT_AC_TYPE_BOTTOM]switched to default ae BTM_AE_WINWGT.");
        break;
    case 3:
        use(w.left_ae_winwgt, w.eid[6]);
        CAM_LOG(1, "[CAMERA]switched to LEFT ae LEFT_AE_WINWGT.");
        CAM_LOG(1, "[CAMERA][ZT_AC_TYPE_LEFT]switched to default ae LEFT_AE_WINWGT.");
        break;
    case 4:
        use(w.right_ae_winwgt, w.eid[7]);
        CAM_LOG(1, "[CAMERA]switched to RIGHT ae RIGHT_AE_WINWGT.");
        CAM_LOG(1, "[CAMERA][ZT_AC_TYPE_RIGHT]switched to default ae RIGHT_AE_WINWGT.");
        break;
    case 5:
        use(w.mid_ae_winwgt, w.eid[5]);
        CAM_LOG(1, "[CAMERA]switched to MIDDLE ae MID_AE_WINWGT.");
        CAM_LOG(1, "[CAMERA][ZT_AC_TYPE_MIDDLE]switched to default ae MID_AE_WINWGT.");
        break;
    case 6: {
        // The old weights have to be cleared first, since the loops below write only the cells
        // inside the rectangle. A rectangle of four zeros therefore leaves the whole table at 0.
        memset(rec.table, 0, sizeof rec.table);
        rec.mode_id = 0;
        // A rectangle reaching beyond the frame is clipped to it.
        int32_t x = std::clamp(set->x, 0, 10), y = std::clamp(set->y, 0, 10);
        // The size is limited to what remains after the origin: x 8 with w 5 becomes 2. A tenth of
        // the frame is 3.2 cells of the 32 x 32 table; the start is rounded down and a partly
        // covered last cell is included. So x 1, w 1 marks columns 3 to 6, and x 2, w 3 marks
        // columns 6 to 15.
        int32_t wd = std::clamp(set->w, 0, 10 - x), ht = std::clamp(set->h, 0, 10 - y);
        if (set->x || set->y || set->w || set->h)
            for (int row = (int)(3.2 * y); row < 3.2 * (y + ht) && row < 32; row++)
                for (int col = (int)(3.2 * x); col < 3.2 * (x + wd) && col < 32; col++)
                    rec.table[row * 32 + col] = 255;
        break;
    }
    default:
        defaults(false);
        break;
    }
    CAM_ISP_CALL(MI_ISP_AE_SetWinWgt, kChn, &rec);
    return 0;
}

extern "C" int camera_image_hlc_set(uint32_t profile, const int32_t *enable)
{
    if (!enable) {
        CAM_LOG(3, "[CAMERA]param error when set hlc.");
        return -1;
    }
    // Highlight compensation has day values only, so at night or under the white lamp the call
    // succeeds without touching the chip.
    if (light() != Light::Day)
        return 0;
    HlcAttr h;
    if (!read_profile(profile, "hlc", &h, sizeof h)) {
        CAM_LOG(2, "[CAMERA]ds read HLC_ATTR_S failed.");
        return -1;
    }
    mi_isp_ae_strategy_t s;
    CAM_ISP_CALL(MI_ISP_AE_GetStrategy, kChn, &s);
    // Off is not an empty strategy: it loads the profile's default curve, strength and
    // sensitivity. Any value other than 0 or 1 writes the strategy back as it was read.
    if (*enable == 0 || *enable == 1) {
        bool on = *enable == 1;
        s.point_count = on ? h.over_exp_lower_num_day : h.over_exp_lower_num_day_default;
        // All seven points are copied whatever the count; point_count carries the number in use.
        for (int i = 0; i < 7; i++) {
            s.y[i] = (uint32_t)(on ? h.over_exp_lower_y_day[i] : h.over_exp_lower_y_day_default[i]);
            s.x[i] = (uint32_t)(on ? h.over_exp_lower_x_day[i] : h.over_exp_lower_x_day_default[i]);
        }
        s.strength = on ? h.over_exp_strength : h.over_exp_strength_default;
        s.sensitivity = on ? h.over_exp_sensitivity : h.over_exp_sensitivity_default;
    }
    CAM_ISP_CALL(MI_ISP_AE_SetStrategy, kChn, &s);
    return 0;
}

extern "C" int camera_stain_test_handle(uint32_t enable)
{
    State &st = state();
    // Ending a test that is not running does nothing, so the speeds in the chip are left alone.
    if (!enable && st.stain_test.load() == 0)
        return 0;
    mi_isp_ae_converge_t c;
    CAM_ISP_CALL(MI_ISP_AE_GetConverge, kChn, &c);
    // -1 in the first entry means that nothing is saved yet. Saving only then keeps a repeated
    // enable from recording the test speeds as the ones to restore. The entries are not reset when
    // the test ends, so later tests restore the same saved speeds.
    if (st.saved_speed[0].load() == -1)
        for (int i = 0; i < 4; i++)
            st.saved_speed[i] = (int32_t)c.speed_y[i];
    CAM_LOG(1, "[CAMERA]CONVERGE speed y is set from [%d|%d|%d|%d]", (int)c.speed_y[0], (int)c.speed_y[1],
            (int)c.speed_y[2], (int)c.speed_y[3]);
    if (enable) {
        AeConvergeDefault d;
        if (!read_section("/image_profile/ae_converge_default", &d, sizeof d)) {
            CAM_LOG(2, "[CAMERA]ds read AE_CONVERGE_DEFAULT_S failed.");
            return -1;
        }
        memcpy(c.speed_y, d.conv_speed_y, sizeof c.speed_y);
        st.stain_test = 1;
    } else {
        for (int i = 0; i < 4; i++)
            c.speed_y[i] = (uint32_t)st.saved_speed[i].load();
        st.stain_test = 0;
    }
    CAM_LOG(1, "[CAMERA]CONVERGE speed y is set to [%d|%d|%d|%d]", (int)c.speed_y[0], (int)c.speed_y[1],
            (int)c.speed_y[2], (int)c.speed_y[3]);
    CAM_ISP_CALL(MI_ISP_AE_SetConverge, kChn, &c);
    return 0;
}

extern "C" int camera_image_get_ae_target(CameraAeTarget *out)
{
    if (!out) {
        CAM_LOG(2, "[CAMERA] data is null");
        return -1;
    }
    // The chip fills a local record, so *out is untouched when the call fails.
    CameraAeTarget t;
    memset(&t, 0, sizeof t);
    if (MI_ISP_AE_GetTarget(kChn, &t) != 0) {
        CAM_LOG(3, "[CAMERA]MI_ISP_AE_GetTarget FAILED");
        return -1;
    }
    *out = t;
    CAM_LOG(1, "[CAMERA]-----------u16NumOfPoints: %u\n", (unsigned)t.point_count);
    // The count comes from the chip, so the log loop is capped at the 16 points the arrays hold.
    for (uint32_t i = 0; i < std::min<uint32_t>(t.point_count, kMaxPoints); i++)
        CAM_LOG(1, "[CAMERA]u32Y[%d]:%u u32X[%d]:%u\n", (int)i, t.y[i], (int)i, t.x[i]);
    return 0;
}

extern "C" int camera_image_set_ae_target(const CameraAeTarget *in)
{
    if (!in) {
        CAM_LOG(2, "[CAMERA] data is null");
        return -1;
    }
    // The record holds 16 points; a larger count would read past them.
    if (in->point_count > kMaxPoints) {
        CAM_LOG(3, "[CAMERA]AE target of %u points refused.", (unsigned)in->point_count);
        return -1;
    }
    CAM_LOG(1, "[CAMERA]-----------u16NumOfPoints: %u\n", (unsigned)in->point_count);
    for (uint32_t i = 0; i < in->point_count; i++)
        CAM_LOG(1, "[CAMERA]u32Y[%d]:%u u32X[%d]:%u", (int)i, in->y[i], (int)i, in->x[i]);
    CAM_LOG(1, "[CAMERA]-------------------------------------------\n");
    // The platform call gets a copy, so the caller's const record cannot be changed through it.
    CameraAeTarget t = *in;
    if (MI_ISP_AE_SetTarget(kChn, &t) != 0) {
        CAM_LOG(3, "[CAMERA]MI_ISP_AE_SetTarget FAILED");
        return -1;
    }
    return 0;
}

// Enabling replaces both the window weights and the target curve; disabling writes only the
// default curve and leaves the window weights as they are. Every refusal of profile or face data
// comes before the first Set call, so bad data cannot leave the weights changed without the
// matching curve.
extern "C" int camera_image_fss_exposure_set(uint32_t enable)
{
    FssFaceExposure f;
    if (!read_section("/image_profile/fss_face_exposure", &f, sizeof f)) {
        CAM_LOG(2, "[CAMERA]ds read FSS_AE_CONFIG_S failed.");
        return -1;
    }
    uint8_t ae[8];
    if (!read_section("/face_snapshot/auto_exposure", ae, sizeof ae))
        return -1;
    // The compensation level is the second 32-bit word of the section, copied out because the byte
    // buffer has no alignment guarantee.
    uint32_t level;
    memcpy(&level, ae + 4, 4);
    // Read once, so that the point count, the curves and the weight table all belong to the same
    // light even if it changes during the call.
    Light l = light();
    uint32_t n = l == Light::Night ? f.num_of_ae_target_point_night
               : l == Light::WhiteLamp ? f.num_of_ae_target_point_wtl
                                       : f.num_of_ae_target_point_day;
    const int32_t *xs = l == Light::Night ? f.fss_ae_target_x_night
                      : l == Light::WhiteLamp ? f.fss_ae_target_x_wtl
                                              : f.fss_ae_target_x_day;
    const int32_t *ymax = l == Light::Night ? f.fss_ae_target_y_night_max
                        : l == Light::WhiteLamp ? f.fss_ae_target_y_wtl_max
                                                : f.fss_ae_target_y_day_max;
    const int32_t *ydef = l == Light::Night ? f.fss_ae_target_y_night_default
                        : l == Light::WhiteLamp ? f.fss_ae_target_y_wtl_default
                                                : f.fss_ae_target_y_day_default;
    const int32_t *ymin = l == Light::Night ? f.fss_ae_target_y_night_min
                        : l == Light::WhiteLamp ? f.fss_ae_target_y_wtl_min
                                                : f.fss_ae_target_y_day_min;
    const uint8_t *table = l == Light::Night ? f.fss_ae_winwgt_night
                         : l == Light::WhiteLamp ? f.fss_ae_winwgt_wtl
                                                 : f.fss_ae_winwgt_day;
    // Checked before the loops index the 16-entry arrays and before the count is narrowed to 16
    // bits.
    if (n > kMaxPoints) {
        CAM_LOG(3, "[CAMERA]face AE target of %u points refused.", (unsigned)n);
        return -1;
    }
    CameraAeTarget t;
    memset(&t, 0, sizeof t);
    t.point_count = (uint16_t)n;
    if (!enable) {
        for (uint32_t i = 0; i < n; i++) {
            t.x[i] = (uint32_t)xs[i];
            t.y[i] = (uint32_t)ydef[i];
        }
    } else {
        uint8_t comp[320];
        if (!read_section("/face_snapshot/face_compensation", comp, sizeof comp)) {
            CAM_LOG(2, "[CAMERA]ds read FSS_FACE_COMPENSATION failed.");
            return -1;
        }
        FaceRect rects[kMaxFaces];
        uint32_t count = 0;
        if (!face_rects(comp, rects, &count)) {
            CAM_LOG(3, "[CAMERA]face compensation with more than %u faces refused.", (unsigned)kMaxFaces);
            return -1;
        }
        // Fetched so that fields other than the table and mode_id go back unchanged.
        mi_isp_ae_winwgt_t rec;
        CAM_ISP_CALL(MI_ISP_AE_GetWinWgt, kChn, &rec);
        uint8_t grid[16 * 16] = {};
        for (uint32_t k = 0; k < count; k++) {
            // Scales 1/10000 of the picture to sixteenths, rounding down: x 2500 gives column 4
            // and w 1250 gives 2, so the face covers columns 4 to 6, both ends included. A face
            // narrower than 625 units still gets one column. Position and size are rounded
            // separately, which can make the end one cell less than scaling their sum.
            auto a = [](uint16_t v) { return (uint32_t)v * 16 / 10000; };
            uint32_t c0 = a(rects[k].x), c1 = a(rects[k].x) + a(rects[k].w);
            uint32_t r0 = a(rects[k].y), r1 = a(rects[k].y) + a(rects[k].h);
            // The grid ends at cell 15: a face reaching cell 16 lies outside the frame.
            if (c1 > 15 || r1 > 15) {
                CAM_LOG(3, "[CAMERA]face rectangle %u outside the frame refused.", (unsigned)k);
                return -1;
            }
            // Both ends are at most 15 here, so the highest index is 255, the last cell.
            // Overlapping faces do not add up; each writes the same weight.
            for (uint32_t row = r0; row <= r1; row++)
                for (uint32_t col = c0; col <= c1; col++)
                    grid[row * 16 + col] = (uint8_t)(f.face_ae_weight & 0xff);
        }
        for (uint32_t i = 0; i < n; i++) {
            t.x[i] = (uint32_t)xs[i];
            // Each point's target is mapped from the level between the profile's minimum, default
            // and maximum for that point, while x stays the same as in the default curve.
            t.y[i] = (uint32_t)camera_image_percent_map_mid(ymax[i], ydef[i], ymin[i], level);
        }
        // The base table must go in before the face grid is expanded into the same buffer; copied
        // afterwards, it would overwrite the face weights.
        memcpy(rec.table, table, sizeof rec.table);
        image_fss_winwgt_expand(grid, rec.table);
        rec.mode_id = 0;
        CAM_ISP_CALL(MI_ISP_AE_SetWinWgt, kChn, &rec);
    }
    CAM_ISP_CALL(MI_ISP_AE_SetTarget, kChn, &t);
    return 0;
}

// Mode 1 selects automatic operation. Every other mode is manual, with type 1 for mode 2 and type
// 0 for the rest, so an unknown mode acts like mode 0. No mode clears `enable`.
extern "C" int camera_image_flicker_set(uint32_t mode)
{
    mi_isp_ae_flicker_ex_t f;
    memset(&f, 0, sizeof f);
    f.enable = 1;
    f.op_type = mode == 1 ? MI_ISP_OP_AUTO : MI_ISP_OP_MANUAL;
    f.amplitude = 100;
    f.min_frames = 80;
    f.step_a = 2;
    f.step_b = 2;
    f.type = mode == 2 ? 1 : 0;
    int r = MI_ISP_AE_SetFlickerEX(kChn, &f);
    if (r) {
        CAM_LOG(3, "[CAMERA]MI_ISP_AE_SetFlickerEX FAILED with error(%x)\n", (unsigned)r);
        return -1;
    }
    return 0;
}

// Prints to standard output instead of the log. Both white-balance queries must succeed before
// anything is printed.
extern "C" int camera_image_show_ISO_info(void)
{
    mi_isp_awb_info_t info;
    int r = MI_ISP_AWB_QueryInfo(kChn, &info);
    if (r) {
        CAM_LOG(3, "[CAMERA]MI_ISP_AWB_QueryInfo FAILED with error(%x)", (unsigned)r);
        return -1;
    }
    mi_isp_awb_attr_ex_t a;
    r = MI_ISP_AWB_GetAttr(kChn, &a);
    if (r) {
        CAM_LOG(3, "[CAMERA]MI_ISP_AWB_GetAttr FAILED with error(%x)", (unsigned)r);
        return -1;
    }
    printf("[AWB] u2Rgain     = %8d, u2Bgain      = %8d\n", info.r_gain, info.b_gain);
    printf("[AWB] u2Grgain    = %8d, u2Gbgain     = %8d\n", info.gr_gain, info.gb_gain);
    printf("[AWB] redCastGain = %8d, blueCastGain = %8d\n", a.red_cast, a.blue_cast);
    printf("[AWB] u2ColorTemp = %8d\n", info.color_temp);
    printf("\n");
    // Flushed before the exposure query, so the white-balance lines are out even when that query
    // fails and the call returns -1.
    fflush(stdout);
    mi_isp_query_expo_info_t e;
    r = MI_ISP_QueryExposureInfo(kChn, &e);
    if (r) {
        CAM_LOG(3, "[CAMERA]MI_ISP_GetLightness FAILED with error(%x)", (unsigned)r);
        return -1;
    }
    printf("[AE] ApertureGain = %8d, SensorGain = %8d, IspGain  = %8d\n", (int)e.aperture_gain, (int)e.sensor_gain,
           (int)e.isp_gain);
    printf("[AE] nLumY        = %8d, nAvgY      = %8d, BV_value = %8d\n", (int)e.lum_y, (int)e.avg_y, (int)e.bv);
    printf("[AE] ExpTime      = %8d\n", (int)e.exposure_us);
    printf("\n");
    fflush(stdout);
    return 0;
}
