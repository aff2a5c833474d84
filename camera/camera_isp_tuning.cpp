// Picture tuning slots: brightness, contrast, saturation, sharpness, WDR,
// white balance and mirror/flip. Each maps the user value through the
// profile's range for the current light (day, infrared night, white-lamp
// night) onto the ISP records of channel 0.
#include <string.h>

#include "camera/camera_isp_internal.h"

using namespace camisp;

namespace {

// The ISP calls in these setters all go to this one channel, so a later set replaces what an
// earlier one wrote there.
constexpr uint32_t kChn = 0;

// Ties user values 0, 50 and 100 to y0, y1 and y2. Callers cast the result to uint8_t or uint32_t
// without a check of their own, so the profile's numbers have to fit the target field.
int32_t curve(int32_t v, int32_t y0, int32_t y1, int32_t y2)
{
    return camera_image_curve_map(v, 0, 50, 100, y0, y1, y2);
}

// Reset of the white balance to automatic with neutral cast gains.
int reset_wb()
{
    mi_isp_awb_attr_ex_t a;
    memset(&a, 0, sizeof a);
    CAM_ISP_CALL(MI_ISP_AWB_GetAttr, kChn, &a);
    a.op_type = MI_ISP_OP_AUTO;
    a.red_cast = a.blue_cast = 128;
    CAM_ISP_CALL(MI_ISP_AWB_SetAttr, kChn, &a);
    return 0;
}

} // namespace

extern "C" int camera_image_luma_set(uint32_t profile, const int32_t *value)
{
    if (!value) {
        CAM_LOG(3, "[CAMERA]param error when set luma.");
        return -1;
    }
    CscRange csc;
    if (!read_profile(profile, "csc_range", &csc, sizeof csc)) {
        CAM_LOG(2, "[CAMERA]ds read CSC_RANGE_S failed.");
        return -1;
    }
    // Unlike the contrast and saturation setters, this one builds the record from zero instead of
    // reading it from the ISP, so every field not set below is written as 0.
    mi_isp_brightness_t b;
    memset(&b, 0, sizeof b);
    b.enable = 1;
    b.op_type = MI_ISP_OP_MANUAL;
    b.manual_level = (uint32_t)curve(*value, csc.luma_range[0], csc.luma_range[1], csc.luma_range[2]);
    CAM_ISP_CALL(MI_ISP_SetBrightness, kChn, &b);
    return 0;
}

extern "C" int camera_image_contrast_set(uint32_t profile, const int32_t *value)
{
    if (!value) {
        CAM_LOG(3, "[CAMERA]param error when set contrast.");
        return -1;
    }
    CscRange csc;
    if (!read_profile(profile, "csc_range", &csc, sizeof csc)) {
        CAM_LOG(2, "[CAMERA]ds read CSC_RANGE_S failed.");
        return -1;
    }
    // The day anchors are the default. Night and white lamp each replace all three pointers
    // together, so a curve never mixes anchors from different light states.
    const int32_t *mn = csc.contrast_day_range_min, *md = csc.contrast_day_range_middle,
                  *mx = csc.contrast_day_range_max;
    if (light() == Light::Night) {
        mn = csc.contrast_night_range_min;
        md = csc.contrast_night_range_middle;
        mx = csc.contrast_night_range_max;
    } else if (light() == Light::WhiteLamp) {
        mn = csc.contrast_wtl_range_min;
        md = csc.contrast_wtl_range_middle;
        mx = csc.contrast_wtl_range_max;
    }
    // The current record is read first, so the fields not assigned below go back to the ISP
    // unchanged.
    mi_isp_contrast_t c;
    CAM_ISP_CALL(MI_ISP_IQ_GetContrast, kChn, &c);
    c.enable = 1;
    c.op_type = MI_ISP_OP_AUTO;
    // One user value fills a table of 16 entries. Each entry has its own three anchors, so the
    // same value can give a different strength in each.
    for (int i = 0; i < 16; i++)
        c.auto_value[i] = (uint32_t)curve(*value, mn[i], md[i], mx[i]);
    CAM_ISP_CALL(MI_ISP_IQ_SetContrast, kChn, &c);
    return 0;
}

extern "C" int camera_image_saturation_set(uint32_t profile, const int32_t *value)
{
    if (!value) {
        CAM_LOG(3, "[CAMERA]param error when set saturation.");
        return -1;
    }
    // The infrared night picture has no colour to saturate.
    if (light() == Light::Night)
        return 0;
    CscRange csc;
    if (!read_profile(profile, "csc_range", &csc, sizeof csc)) {
        CAM_LOG(2, "[CAMERA]ds read CSC_RANGE_S failed.");
        return -1;
    }
    // Night has already returned above, so what is left to choose is the white-lamp anchors or the
    // normal ones.
    bool wl = light() == Light::WhiteLamp;
    const int32_t *mn = wl ? csc.sat_all_str_wtl_min : csc.sat_all_str_min;
    const int32_t *md = wl ? csc.sat_all_str_wtl_middle : csc.sat_all_str_middle;
    const int32_t *mx = wl ? csc.sat_all_str_wtl_max : csc.sat_all_str_max;
    mi_isp_saturation_t s;
    CAM_ISP_CALL(MI_ISP_IQ_GetSaturation, kChn, &s);
    s.enable = 1;
    s.op_type = MI_ISP_OP_AUTO;
    for (int i = 0; i < 16; i++)
        s.auto_entry[i].strength = (uint8_t)curve(*value, mn[i], md[i], mx[i]);
    CAM_ISP_CALL(MI_ISP_SetSaturation, kChn, &s);
    return 0;
}

// Maps the value onto the overshoot and undershoot limits of 16 entries. The light state selects
// only the middle anchor; the anchors for 0 and 100 are shared by day, night and white lamp.
extern "C" int camera_image_sharpness_set(uint32_t profile, const int32_t *value)
{
    if (!value) {
        CAM_LOG(3, "[CAMERA]param error when set sharpness.");
        return -1;
    }
    SharpnessPara sp;
    if (!read_profile(profile, "sharpness_para", &sp, sizeof sp)) {
        CAM_LOG(2, "[CAMERA]ds read SHARPNESS_PARA_S failed.");
        return -1;
    }
    // camera_image_wdr_set writes two tables in this same ISP record. Reading it before the change
    // keeps those tables intact.
    mi_isp_sharpness_ex_t s;
    CAM_ISP_CALL(MI_ISP_GetSharpness_EX, kChn, &s);
    s.enable = 1;
    s.op_type = MI_ISP_OP_AUTO;
    // Read once before the loop, so that all 16 entries are built for the same light state.
    Light l = light();
    for (int i = 0; i < 16; i++) {
        // A zero in the white-lamp table means "not set" and falls back to the day middle, entry
        // by entry. With white-lamp values {0, 50} and day values {40, 45}, entry 0 uses 40 and
        // entry 1 uses 50.
        int32_t over_wtl = sp.edgectrl_overshootlimit_middle_wtl[i] ? sp.edgectrl_overshootlimit_middle_wtl[i]
                                                                    : sp.edgectrl_overshootlimit_middle[i];
        int32_t under_wtl = sp.edgectrl_undershootlimit_middle_wtl[i] ? sp.edgectrl_undershootlimit_middle_wtl[i]
                                                                      : sp.edgectrl_undershootlimit_middle[i];
        int32_t over_mid = l == Light::Night       ? sp.edgectrl_overshootlimit_middle_night[i]
                         : l == Light::WhiteLamp ? over_wtl
                                                   : sp.edgectrl_overshootlimit_middle[i];
        int32_t under_mid = l == Light::Night       ? sp.edgectrl_undershootlimit_middle_night[i]
                          : l == Light::WhiteLamp ? under_wtl
                                                    : sp.edgectrl_undershootlimit_middle[i];
        s.auto_entry[i].edge_overshoot =
            (uint8_t)curve(*value, sp.edgectrl_overshootlimit_min[i], over_mid, sp.edgectrl_overshootlimit_max[i]);
        s.auto_entry[i].edge_undershoot =
            (uint8_t)curve(*value, sp.edgectrl_undershootlimit_min[i], under_mid, sp.edgectrl_undershootlimit_max[i]);
    }
    CAM_ISP_CALL(MI_ISP_SetSharpness_EX, kChn, &s);
    return 0;
}

// Mode 0 loads the profile's defaults for the current light and ignores the level; mode 1 maps the
// level through the profile's ranges. The values are gathered in local arrays first, then written
// to the WDR record and, when wdr_improved is set, to the sharpness record as well.
extern "C" int camera_image_wdr_set(uint32_t profile, const CameraWdrSettings *set)
{
    if (!set) {
        CAM_LOG(3, "[CAMERA]param error when set wdr attr.");
        return -1;
    }
    WdrPara wp;
    if (!read_profile(profile, "wdr_para", &wp, sizeof wp)) {
        CAM_LOG(2, "[CAMERA]ds read WDR_PARA_S failed.");
        return -1;
    }
    uint8_t strength[16] = {}, detail[16] = {}, lut[16][6] = {}, by_y[16][6] = {};
    // For any other mode the arrays stay zero and must not reach the ISP. The WDR record is then
    // not touched, and the sharpness record is at most read and written back without new tables.
    bool values = set->mode == 0 || set->mode == 1;
    if (set->mode == 0) {
        Light l = light();
        const int32_t *st = l == Light::Night       ? wp.wdr_strength_def_night
                          : l == Light::WhiteLamp ? wp.wdr_strength_def_wtl
                                                    : wp.wdr_strength_def_day;
        const int32_t *de = l == Light::Night       ? wp.detail_enhance_def_night
                          : l == Light::WhiteLamp ? wp.detail_enhance_def_wtl
                                                    : wp.detail_enhance_def_day;
        // These two tables are flat in the profile: 16 rows of 6 bytes, row after row. Entry i,
        // column j sits at 6 * i + j, so row 2, column 3 is element 15.
        const uint8_t *sl = l == Light::Night       ? wp.sharpeness_scl_lut_def_night
                          : l == Light::WhiteLamp ? wp.sharpeness_scl_lut_def_wtl
                                                    : wp.sharpeness_scl_lut_def_day;
        const uint8_t *dy = l == Light::Night       ? wp.sharpeness_detail_by_y_def_night
                          : l == Light::WhiteLamp ? wp.sharpeness_detail_by_y_def_wtl
                                                    : wp.sharpeness_detail_by_y_def_day;
        for (int i = 0; i < 16; i++) {
            strength[i] = (uint8_t)st[i];
            detail[i] = (uint8_t)de[i];
            for (int j = 0; j < 6; j++) {
                lut[i][j] = sl[6 * i + j];
                by_y[i][j] = dy[6 * i + j];
            }
        }
    } else if (set->mode == 1) {
        // The manual level uses one set of min, middle and max anchors, whatever the light state
        // is.
        int32_t v = set->level;
        for (int i = 0; i < 16; i++) {
            strength[i] = (uint8_t)curve(v, wp.wdr_strength_min[i], wp.wdr_strength_middle[i], wp.wdr_strength_max[i]);
            detail[i] = (uint8_t)curve(v, wp.detail_enhance_min[i], wp.detail_enhance_middle[i],
                                       wp.detail_enhance_max[i]);
            for (int j = 0; j < 6; j++) {
                int k = 6 * i + j;
                lut[i][j] = (uint8_t)curve(v, wp.sharpeness_scl_lut_min[k], wp.sharpeness_scl_lut_middle[k],
                                           wp.sharpeness_scl_lut_max[k]);
                by_y[i][j] = (uint8_t)curve(v, wp.sharpeness_detail_by_y_min[k], wp.sharpeness_detail_by_y_middle[k],
                                            wp.sharpeness_detail_by_y_max[k]);
            }
        }
    }
    mi_isp_sharpness_ex_t sh;
    // The sharpness record is read before WDR is written, so a failed read returns while the ISP
    // is still unchanged. A failed sharpness write further down comes after the new WDR values are
    // already set.
    if (wp.wdr_improved) {
        int r = MI_ISP_GetSharpness_EX(kChn, &sh);
        if (r) {
            CAM_LOG(3, "[CAMERA]MI_ISP_GetSharpeness FAILED with error(%x)\n", (unsigned)r);
            return -1;
        }
    }
    if (values) {
        mi_isp_wdr_t wdr;
        int r = MI_ISP_GetWDR(kChn, &wdr);
        if (r) {
            // Only mode 1 logs a failed WDR call. Mode 0 returns -1 without a message.
            if (set->mode == 1)
                CAM_LOG(3, "[CAMERA]MI_ISP_GetWDR FAILED with error(%x)\n", (unsigned)r);
            return -1;
        }
        // Whether WDR is on comes from the profile, not from the mode, so neither mode can switch
        // it on when the profile has it off.
        wdr.enable = (uint32_t)wp.wdr_enable;
        wdr.op_type = MI_ISP_OP_AUTO;
        for (int i = 0; i < 16; i++) {
            wdr.auto_entry[i].strength = strength[i];
            wdr.auto_entry[i].detail_enhance = detail[i];
        }
        r = MI_ISP_SetWDR(kChn, &wdr);
        if (r) {
            if (set->mode == 1)
                CAM_LOG(3, "[CAMERA]MI_ISP_SetWDR FAILED with error(%x)\n", (unsigned)r);
            return -1;
        }
    }
    if (wp.wdr_improved) {
        // Only these two tables are replaced. The edge limits set by camera_image_sharpness_set
        // are part of the record read above and go back unchanged.
        if (values)
            for (int i = 0; i < 16; i++) {
                memcpy(sh.auto_entry[i].scale_lut, lut[i], 6);
                memcpy(sh.auto_entry[i].detail_by_y, by_y[i], 6);
            }
        int r = MI_ISP_SetSharpness_EX(kChn, &sh);
        if (r) {
            CAM_LOG(3, "[CAMERA]MI_ISP_SetSharpeness FAILED with error(%x)\n", (unsigned)r);
            return -1;
        }
    }
    return 0;
}

// Modes 0 and 6 run automatic balance, mode 1 holds the gains in use now, and modes 2 to 5 load
// fixed gains from the profile. In infrared night it returns success without touching the ISP.
extern "C" int camera_image_white_balance_set(uint32_t profile, const CameraWbSettings *set)
{
    if (!set) {
        CAM_LOG(3, "[CAMERA]param error when set white balance attr.");
        return -1;
    }
    if (light() == Light::Night)
        return 0;
    WbPara wb;
    if (!read_profile(profile, "wb_para", &wb, sizeof wb)) {
        CAM_LOG(2, "[CAMERA]ds read WB_PARA_S failed.");
        return -1;
    }
    // 128 is the neutral cast that reset_wb also writes. Of the modes below, only 6 copies these
    // two values into the record.
    uint8_t red_cast = 128, blue_cast = 128;
    if (set->mode != 1) {
        red_cast = (uint8_t)curve(set->red, wb.rgbg_strength_range[0], wb.rgbg_strength_range[1],
                                  wb.rgbg_strength_range[2]);
        blue_cast = (uint8_t)curve(set->blue, wb.rgbg_strength_range[0], wb.rgbg_strength_range[1],
                                   wb.rgbg_strength_range[2]);
    }
    // The reset clears casts left by an earlier mode 6, which would otherwise stay in the record
    // under the new mode. Mode 6 can skip it because it sets both casts itself.
    if (set->mode != 6 && reset_wb() != 0)
        return -1;
    mi_isp_awb_attr_ex_t a;
    int r;
    // This read has to follow the reset, or the old casts would be written back by the final set.
    CAM_ISP_CALL(MI_ISP_AWB_GetAttr, kChn, &a);
    // Switches the local record to manual and loads the four gains in the order R, Gr, Gb, B.
    // Nothing reaches the ISP until MI_ISP_AWB_SetAttr after the switch.
    auto gains = [&](const int32_t g[4]) {
        a.op_type = MI_ISP_OP_MANUAL;
        a.manual_r = (uint16_t)g[0];
        a.manual_gr = (uint16_t)g[1];
        a.manual_gb = (uint16_t)g[2];
        a.manual_b = (uint16_t)g[3];
    };
    switch (set->mode) {
    case 0:
        a.op_type = MI_ISP_OP_AUTO;
        break;
    case 1: {
        a.op_type = MI_ISP_OP_MANUAL;
        mi_isp_awb_info_t info;
        // Copying the gains in use at this moment freezes the present colour. If the query fails,
        // manual mode is still set, with the gains that MI_ISP_AWB_GetAttr returned.
        r = MI_ISP_AWB_QueryInfo(kChn, &info);
        if (r) {
            CAM_LOG(3, "[CAMERA]MI_ISP_AWB_QueryInfo FAILED with error(%x).", (unsigned)r);
        } else {
            a.manual_r = info.r_gain;
            a.manual_gr = info.gr_gain;
            a.manual_gb = info.gb_gain;
            a.manual_b = info.b_gain;
        }
        break;
    }
    case 2: gains(wb.rgb_gain_lcd); break;
    case 3: gains(wb.rgb_gain_nature); break;
    case 4: gains(wb.rgb_gain_incand); break;
    case 5: gains(wb.rgb_gain_warm); break;
    case 6:
        a.op_type = MI_ISP_OP_AUTO;
        a.red_cast = red_cast;
        a.blue_cast = blue_cast;
        break;
    // An unknown mode writes back the record as reset_wb left it, so the result is automatic
    // balance with neutral casts.
    default:
        break;
    }
    CAM_ISP_CALL(MI_ISP_AWB_SetAttr, kChn, &a);
    return 0;
}

// Combines the requested orientation with the one in the profile and writes it to the sensor only
// when needed. In both values bit 0 is mirror and bit 1 is flip, so the valid range is 0 to 3.
extern "C" int camera_image_mirror_set(uint32_t requested)
{
    MrAttr mr;
    if (!read_section("/image_profile/mr_attr", &mr, sizeof mr)) {
        CAM_LOG(2, "[CAMERA]ds read MR_ATTR_S failed.");
        // A zeroed record has mr_enable off, so after a failed read the request is used as it is.
        memset(&mr, 0, sizeof mr);
    }
    uint32_t final_type = requested;
    if (mr.mr_enable) {
        uint32_t t = mr.mirror_type;
        if (t <= 3 && requested <= 3) {
            // XOR applies the request on top of the profile's orientation. With profile type 3 and
            // request 1 the result is 2, flip only; with request 3 the two cancel out and give 0.
            final_type = t ^ requested;
        } else if (t == 4) {
            CAM_LOG(3, "[CAMERA]ini_type is FLIP_TYPE_MAX, ERROR!!");
            CAM_LOG(3, "[CAMERA]default set final_Type = web_type.");
        } else if (t > 4) {
            CAM_LOG(3, "[CAMERA]default set final_Type = web_type.");
        }
        CAM_LOG(1, "[CAMERA][ISP]FLIP ini_type=%d, web_type=%d, final_type=%d.", (int)t, (int)requested,
                (int)final_type);
    }
    // Also catches a request above 3, which skips the XOR and arrives here unchanged.
    if (final_type > 3) {
        CAM_LOG(3, "[CAMERA]invalid mirror type.");
        return -1;
    }
    uint8_t mirror = final_type & 1, flip = (final_type >> 1) & 1;
    uint8_t cur_m = 0, cur_f = 0;
    int r = MI_SENSOR_GetOrien(0, &cur_m, &cur_f);
    if (r) {
        CAM_LOG(3, "[CAMERA]MI_VIF_GetDevAttr Mirror FAILED with error(%x).", (unsigned)r);
        return -1;
    }
    // The sensor is left alone when it already has the wanted orientation. A nonzero mirror_first
    // overrides this, so one write goes out even if the values match.
    if (state().mirror_first.load() == 0 && cur_m == mirror && cur_f == flip)
        return 0;
    state().mirror_first = 0;
    r = MI_SENSOR_SetOrien(0, mirror, flip);
    if (r) {
        CAM_LOG(3, "[CAMERA]MI_VIF_SetDevAttr Mirror FAILED with error(%x).", (unsigned)r);
        return -1;
    }
    return 0;
}
