// The ISP records under the chip's call names: each Set stores its record
// (the picture and the exposure loop read it, mi_isp_fx.cpp), each Get
// returns the stored one. Every call is in the call log with the fields the
// image layer uses.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <cmath>

#include <algorithm>
#include <optional>

#include "platform/mi/mi_isp_fx.h"
#include "platform/orva_root.h"

namespace mi {
namespace {

// Holds one set of ISP records per channel and moves them in and out for the exported calls. A Set
// or Get takes g_mu, checks channel, pointer and init state, copies the record through a pointer
// to member and traces the result, also when it failed. Calls that accept a limited range test the
// value between the check and the store. isp_records() creates a channel's defaults on first use
// and isp_records_reset() drops them, so a Get before any Set returns defaults. The query calls
// combine these records with the exposure state in sys().isp.
#define ERR(reason) MI_ERR(MI_MOD_ISP, reason)

// Empty until the first isp_records() call for the channel, and empty again after a reset.
std::optional<IspRecords> g_rec[MI_ISP_MAX_CHNS];   // under g_mu

// Settings of a channel nobody has configured. Each record is zeroed before its fields are set, so
// fields not named here read as 0 in a Get. Levels of 50 are the middle of the scale and gains of
// 1024 are 1x.
IspRecords defaults()
{
    IspRecords r;
    memset(&r.brightness, 0, sizeof r.brightness);
    r.brightness.enable = 1;
    r.brightness.op_type = MI_ISP_OP_MANUAL;
    r.brightness.manual_level = 50;
    memset(&r.contrast, 0, sizeof r.contrast);
    r.contrast.enable = 1;
    r.contrast.manual_value = 50;
    memset(&r.saturation, 0, sizeof r.saturation);
    r.saturation.enable = 1;
    r.saturation.manual_entry.strength = 50;
    for (int i = 0; i < MI_ISP_AUTO_LEVELS; i++) {
        r.brightness.auto_level[i] = 50;
        r.contrast.auto_value[i] = 50;
        r.saturation.auto_entry[i].strength = 50;
    }
    memset(&r.sharpness, 0, sizeof r.sharpness);
    r.sharpness.enable = 1;
    memset(&r.wdr, 0, sizeof r.wdr);
    memset(&r.awb, 0, sizeof r.awb);
    r.awb.enable = 1;
    r.awb.manual_r = r.awb.manual_gr = r.awb.manual_gb = r.awb.manual_b = 1024;
    r.awb.speed = 100;
    r.awb.alg_type = 1;
    r.awb.red_cast = r.awb.blue_cast = 128;
    r.expo_mode = MI_ISP_EXPO_MODE_AUTO;
    // Value 0 over base 10, no compensation. The base must not be 0, which MI_ISP_AE_SetEVComp()
    // refuses as well.
    r.ev = {0, 10};
    // Filled by position, so the order must follow the struct's declaration. The last four are
    // gains in 1/1024: lower limits of 1x, upper limits of 16x and 4x, 64x together.
    r.limit = {30, 1000000, 0, 0, 1024, 1024, 16 * 1024, 4 * 1024};
    memset(&r.winwgt, 0, sizeof r.winwgt);
    // The same value in every byte gives all cells equal weight.
    memset(r.winwgt.table, 1, sizeof r.winwgt.table);
    memset(&r.strategy, 0, sizeof r.strategy);
    memset(&r.converge, 0, sizeof r.converge);
    for (auto &s : r.converge.speed_y)
        s = 64;
    memset(&r.target, 0, sizeof r.target);
    memset(&r.flicker, 0, sizeof r.flicker);
    r.iq_mode = MI_ISP_IQ_MODE_DAY;
    r.ae_state = MI_ISP_AE_STATE_RUN;
    memset(&r.crosstalk, 0, sizeof r.crosstalk);
    r.crosstalk.enable = 1;
    r.crosstalk.op_type = MI_ISP_OP_AUTO;
    r.mirror = r.flip = 0;
    return r;
}

// Requires g_mu. A null pointer is reported ahead of a missing init here, the other way round from
// check_ptr() in mi_isp.cpp.
int check(uint32_t chn, const void *p)
{
    if (chn >= MI_ISP_MAX_CHNS)
        return ERR(MI_E_INVALID);
    if (!p)
        return ERR(MI_E_NULL);
    if (!sys().inited)
        return ERR(MI_E_NOT_INIT);
    return 0;
}

// Set and Get of one whole record.
template <class T>
int set_rec(uint32_t chn, const T *in, T IspRecords::*field)
{
    // The type of the pointer must match that of the member, so a record cannot land in the wrong
    // field type. Values are not looked at; a caller with a limited range does that itself. On an
    // error the stored record stays unchanged.
    int r = check(chn, in);
    if (!r)
        isp_records(chn).*field = *in;
    return r;
}

template <class T>
int get_rec(uint32_t chn, T *out, T IspRecords::*field)
{
    // On an error *out is not written.
    int r = check(chn, out);
    if (!r)
        *out = isp_records(chn).*field;
    return r;
}

// "a,b,c,..." of 16 values for the log.
template <class F>
std::string levels(F value)
{
    std::string s;
    for (int i = 0; i < MI_ISP_AUTO_LEVELS; i++) {
        if (i)
            s += ',';
        s += std::to_string(value(i));
    }
    return s;
}

} // namespace

// Requires g_mu, also for as long as the reference is used, because a reset destroys the record
// behind it. A channel out of range gets the record of channel 0 instead of reading past the
// array, so callers that must refuse it check first.
IspRecords &isp_records(uint32_t chn)
{
    auto &r = g_rec[chn < MI_ISP_MAX_CHNS ? chn : 0];
    if (!r)
        r = defaults();
    return *r;
}

// Requires g_mu. The next isp_records() call builds the defaults again.
void isp_records_reset()
{
    for (auto &r : g_rec)
        r.reset();
}

} // namespace mi

using namespace mi;

// Holds g_mu to the end of the enclosing scope, trace included. The mutex is not recursive, so
// code below it must not call anything that locks g_mu again, such as another exported call of
// this kind.
#define LOCK std::lock_guard<std::mutex> lock_(g_mu)

extern "C" int MI_ISP_SetBrightness(uint32_t chn, mi_isp_brightness_t *rec)
{
    MI_INJECT();
    LOCK;
    int r = set_rec(chn, rec, &IspRecords::brightness);
    // The log line is written for refused calls too, so each field is guarded against a null rec.
    return trace(__func__, r, "chn=%u enable=%u op=%u level=%u", chn, rec ? rec->enable : 0, rec ? rec->op_type : 0,
                 rec ? rec->manual_level : 0);
}

extern "C" int MI_ISP_GetBrightness(uint32_t chn, mi_isp_brightness_t *rec)
{
    MI_INJECT();
    LOCK;
    return trace(__func__, get_rec(chn, rec, &IspRecords::brightness), "chn=%u", chn);
}

extern "C" int MI_ISP_IQ_SetContrast(uint32_t chn, mi_isp_contrast_t *rec)
{
    MI_INJECT();
    LOCK;
    int r = set_rec(chn, rec, &IspRecords::contrast);
    // The temporary string from levels() lives until the whole trace call has ended, so its
    // c_str() is valid there. Keeping that pointer in a variable first would leave it dangling.
    return trace(__func__, r, "chn=%u enable=%u op=%u auto=%s", chn, rec ? rec->enable : 0, rec ? rec->op_type : 0,
                 rec ? levels([&](int i) { return rec->auto_value[i]; }).c_str() : "");
}

extern "C" int MI_ISP_IQ_GetContrast(uint32_t chn, mi_isp_contrast_t *rec)
{
    MI_INJECT();
    LOCK;
    return trace(__func__, get_rec(chn, rec, &IspRecords::contrast), "chn=%u", chn);
}

extern "C" int MI_ISP_SetSaturation(uint32_t chn, mi_isp_saturation_t *rec)
{
    MI_INJECT();
    LOCK;
    int r = set_rec(chn, rec, &IspRecords::saturation);
    return trace(__func__, r, "chn=%u enable=%u op=%u auto=%s", chn, rec ? rec->enable : 0, rec ? rec->op_type : 0,
                 rec ? levels([&](int i) { return (unsigned)rec->auto_entry[i].strength; }).c_str() : "");
}

extern "C" int MI_ISP_IQ_GetSaturation(uint32_t chn, mi_isp_saturation_t *rec)
{
    MI_INJECT();
    LOCK;
    return trace(__func__, get_rec(chn, rec, &IspRecords::saturation), "chn=%u", chn);
}

extern "C" int MI_ISP_SetSharpness_EX(uint32_t chn, mi_isp_sharpness_ex_t *rec)
{
    MI_INJECT();
    LOCK;
    int r = set_rec(chn, rec, &IspRecords::sharpness);
    // Of each level's scale_lut just the first entry is logged, to keep the line short.
    return trace(__func__, r, "chn=%u enable=%u op=%u overshoot=%s undershoot=%s lut0=%s", chn, rec ? rec->enable : 0,
                 rec ? rec->op_type : 0,
                 rec ? levels([&](int i) { return (unsigned)rec->auto_entry[i].edge_overshoot; }).c_str() : "",
                 rec ? levels([&](int i) { return (unsigned)rec->auto_entry[i].edge_undershoot; }).c_str() : "",
                 rec ? levels([&](int i) { return (unsigned)rec->auto_entry[i].scale_lut[0]; }).c_str() : "");
}

extern "C" int MI_ISP_GetSharpness_EX(uint32_t chn, mi_isp_sharpness_ex_t *rec)
{
    MI_INJECT();
    LOCK;
    return trace(__func__, get_rec(chn, rec, &IspRecords::sharpness), "chn=%u", chn);
}

extern "C" int MI_ISP_SetWDR(uint32_t chn, mi_isp_wdr_t *rec)
{
    MI_INJECT();
    LOCK;
    int r = set_rec(chn, rec, &IspRecords::wdr);
    // Logs strength and detail for each automatic level; the other fields are stored but do not
    // show up in the log.
    return trace(__func__, r, "chn=%u enable=%u op=%u strength=%s detail=%s", chn, rec ? rec->enable : 0,
                 rec ? rec->op_type : 0,
                 rec ? levels([&](int i) { return (unsigned)rec->auto_entry[i].strength; }).c_str() : "",
                 rec ? levels([&](int i) { return (unsigned)rec->auto_entry[i].detail_enhance; }).c_str() : "");
}

extern "C" int MI_ISP_GetWDR(uint32_t chn, mi_isp_wdr_t *rec)
{
    MI_INJECT();
    LOCK;
    return trace(__func__, get_rec(chn, rec, &IspRecords::wdr), "chn=%u", chn);
}

extern "C" int MI_ISP_AWB_SetAttr(uint32_t chn, mi_isp_awb_attr_ex_t *rec)
{
    MI_INJECT();
    LOCK;
    // The gains are stored in either mode, but MI_ISP_AWB_QueryInfo() reports them in manual mode
    // alone.
    int r = set_rec(chn, rec, &IspRecords::awb);
    return trace(__func__, r, "chn=%u op=%u gains=%u/%u/%u/%u speed=%u alg=%u cast=%u/%u", chn, rec ? rec->op_type : 0,
                 rec ? rec->manual_r : 0, rec ? rec->manual_gr : 0, rec ? rec->manual_gb : 0, rec ? rec->manual_b : 0,
                 rec ? rec->speed : 0, rec ? rec->alg_type : 0, rec ? rec->red_cast : 0, rec ? rec->blue_cast : 0);
}

extern "C" int MI_ISP_AWB_GetAttr(uint32_t chn, mi_isp_awb_attr_ex_t *rec)
{
    MI_INJECT();
    LOCK;
    return trace(__func__, get_rec(chn, rec, &IspRecords::awb), "chn=%u", chn);
}

extern "C" int MI_ISP_AWB_QueryInfo(uint32_t chn, mi_isp_awb_info_t *rec)
{
    MI_INJECT();
    LOCK;
    int r = check(chn, rec);
    if (!r) {
        // The gains the automatic balance settles on for the light of the
        // last picture; the manual ones in manual mode.
        const IspRecords &s = isp_records(chn);
        memset(rec, 0, sizeof *rec);
        // There is no separate white-balance loop to settle: the flag is that of the exposure.
        rec->stable = sys().isp[chn].stable ? 1 : 0;
        if (s.awb.op_type == MI_ISP_OP_MANUAL) {
            rec->r_gain = s.awb.manual_r;
            rec->gr_gain = s.awb.manual_gr;
            rec->gb_gain = s.awb.manual_gb;
            rec->b_gain = s.awb.manual_b;
        } else {
            // Here gr and gb are the red and blue gains, not the two green ones. Each light counts
            // by its share, and the rest of the light has gain 1: with no IR or lamp share both
            // are 1, stored as 1024, and a lamp share of 0.5 gives 0.5 * kLampGR + 0.5 for red.
            double gr = s.share_ir * kIrGR + s.share_lamp * kLampGR + (1 - s.share_ir - s.share_lamp);
            double gb = s.share_ir * kIrGB + s.share_lamp * kLampGB + (1 - s.share_ir - s.share_lamp);
            rec->gr_gain = rec->gb_gain = 1024;
            rec->r_gain = (uint16_t)lround(1024 * gr);
            rec->b_gain = (uint16_t)lround(1024 * gb);
        }
        // One of two fixed values, chosen by the white lamp whatever the balance mode is.
        rec->color_temp = s.lamps.white_on ? 4000 : 5500;
    }
    return trace_data(__func__, r, "chn=%u gains=%u/%u/%u/%u", chn, r ? 0 : rec->r_gain, r ? 0 : rec->gr_gain,
                      r ? 0 : rec->gb_gain, r ? 0 : rec->b_gain);
}

extern "C" int MI_ISP_AE_SetExpoMode(uint32_t chn, uint32_t *mode)
{
    MI_INJECT();
    LOCK;
    int r = check(chn, mode);
    // Automatic is the one mode accepted; another gives MI_E_NOT_SUPPORT and the stored mode
    // stays.
    if (!r && *mode != MI_ISP_EXPO_MODE_AUTO)
        r = ERR(MI_E_NOT_SUPPORT);
    if (!r)
        isp_records(chn).expo_mode = *mode;
    return trace(__func__, r, "chn=%u mode=%u", chn, mode ? *mode : 0);
}

extern "C" int MI_ISP_AE_GetExpoMode(uint32_t chn, uint32_t *mode)
{
    MI_INJECT();
    LOCK;
    return trace(__func__, get_rec(chn, mode, &IspRecords::expo_mode), "chn=%u", chn);
}

extern "C" int MI_ISP_AE_SetEVComp(uint32_t chn, mi_isp_ae_ev_comp_t *rec)
{
    MI_INJECT();
    LOCK;
    int r = check(chn, rec);
    // The compensation is the fraction value / base, so a base of 0 has no meaning and is refused.
    if (!r && rec->base == 0)
        r = ERR(MI_E_INVALID);
    if (!r)
        isp_records(chn).ev = *rec;
    return trace(__func__, r, "chn=%u ev=%d/%u", chn, rec ? rec->value : 0, rec ? rec->base : 0);
}

extern "C" int MI_ISP_AE_GetEVComp(uint32_t chn, mi_isp_ae_ev_comp_t *rec)
{
    MI_INJECT();
    LOCK;
    return trace(__func__, get_rec(chn, rec, &IspRecords::ev), "chn=%u", chn);
}

extern "C" int MI_ISP_AE_SetExposureLimit(uint32_t chn, mi_isp_exposure_limit_t *rec)
{
    MI_INJECT();
    LOCK;
    // The record is replaced in one copy under the lock, so a reader that holds g_mu sees either
    // the old limits or the new ones, not a mix.
    int r = set_rec(chn, rec, &IspRecords::limit);
    return trace(__func__, r, "chn=%u shutter=%u..%u sensor_gain=%u..%u isp_gain=%u..%u", chn,
                 rec ? rec->min_shutter_us : 0, rec ? rec->max_shutter_us : 0, rec ? rec->min_sensor_gain : 0,
                 rec ? rec->max_sensor_gain : 0, rec ? rec->min_isp_gain : 0, rec ? rec->max_isp_gain : 0);
}

extern "C" int MI_ISP_AE_GetExposureLimit(uint32_t chn, mi_isp_exposure_limit_t *rec)
{
    MI_INJECT();
    LOCK;
    return trace(__func__, get_rec(chn, rec, &IspRecords::limit), "chn=%u", chn);
}

extern "C" int MI_ISP_AE_SetWinWgt(uint32_t chn, mi_isp_ae_winwgt_t *rec)
{
    MI_INJECT();
    LOCK;
    int r = set_rec(chn, rec, &IspRecords::winwgt);
    unsigned nonzero = 0, sum = 0;
    // The table is summed up for the log instead of being printed whole: the number of cells with
    // a weight, and the total. With the default table of ones the two are equal.
    if (rec)
        for (uint8_t w : rec->table) {
            nonzero += w != 0;
            sum += w;
        }
    return trace(__func__, r, "chn=%u mode=%u cells=%u sum=%u first=%u", chn, rec ? rec->mode_id : 0, nonzero, sum,
                 rec ? rec->table[0] : 0);
}

extern "C" int MI_ISP_AE_GetWinWgt(uint32_t chn, mi_isp_ae_winwgt_t *rec)
{
    MI_INJECT();
    LOCK;
    return trace(__func__, get_rec(chn, rec, &IspRecords::winwgt), "chn=%u", chn);
}

extern "C" int MI_ISP_AE_SetStrategy(uint32_t chn, mi_isp_ae_strategy_t *rec)
{
    MI_INJECT();
    LOCK;
    int r = set_rec(chn, rec, &IspRecords::strategy);
    // Just the first point of the curve is logged; the stored record has them all.
    return trace(__func__, r, "chn=%u points=%u y0=%u x0=%u strength=%u sensitivity=%u", chn,
                 rec ? rec->point_count : 0, rec ? rec->y[0] : 0, rec ? rec->x[0] : 0, rec ? rec->strength : 0,
                 rec ? rec->sensitivity : 0);
}

extern "C" int MI_ISP_AE_GetStrategy(uint32_t chn, mi_isp_ae_strategy_t *rec)
{
    MI_INJECT();
    LOCK;
    return trace(__func__, get_rec(chn, rec, &IspRecords::strategy), "chn=%u", chn);
}

extern "C" int MI_ISP_AE_SetConverge(uint32_t chn, mi_isp_ae_converge_t *rec)
{
    MI_INJECT();
    LOCK;
    int r = set_rec(chn, rec, &IspRecords::converge);
    // Logs the four speeds and both thresholds, which are stored without a range check.
    return trace(__func__, r, "chn=%u speed=%u|%u|%u|%u thd=%u/%u", chn, rec ? rec->speed_y[0] : 0,
                 rec ? rec->speed_y[1] : 0, rec ? rec->speed_y[2] : 0, rec ? rec->speed_y[3] : 0,
                 rec ? rec->in_thd : 0, rec ? rec->out_thd : 0);
}

extern "C" int MI_ISP_AE_GetConverge(uint32_t chn, mi_isp_ae_converge_t *rec)
{
    MI_INJECT();
    LOCK;
    return trace(__func__, get_rec(chn, rec, &IspRecords::converge), "chn=%u", chn);
}

extern "C" int MI_ISP_AE_SetTarget(uint32_t chn, mi_isp_ae_target_t *rec)
{
    MI_INJECT();
    LOCK;
    int r = check(chn, rec);
    // The record holds 16 points.
    if (!r && rec->point_count > 16)
        r = ERR(MI_E_INVALID);
    if (!r)
        isp_records(chn).target = *rec;
    // The curve's points as set: x (brightness values) signed, y unsigned.
    std::string xs, ys;
    // Runs for refused records too, so the limit of 16 is needed again: a point_count of 20 logs
    // 16 points and does not read past the arrays.
    for (uint32_t i = 0; rec && i < rec->point_count && i < 16; i++) {
        // x is stored unsigned, so a negative brightness needs the cast: 0xFFFFFFF0 is logged as
        // -16.
        xs += (i ? "," : "") + std::to_string((int32_t)rec->x[i]);
        ys += (i ? "," : "") + std::to_string(rec->y[i]);
    }
    return trace(__func__, r, "chn=%u points=%u y0=%u x0=%u x=%s y=%s", chn, rec ? rec->point_count : 0,
                 rec ? rec->y[0] : 0, rec ? rec->x[0] : 0, xs.c_str(), ys.c_str());
}

extern "C" int MI_ISP_AE_GetTarget(uint32_t chn, mi_isp_ae_target_t *rec)
{
    MI_INJECT();
    LOCK;
    return trace(__func__, get_rec(chn, rec, &IspRecords::target), "chn=%u", chn);
}

extern "C" int MI_ISP_AE_SetFlickerEX(uint32_t chn, mi_isp_ae_flicker_ex_t *rec)
{
    MI_INJECT();
    LOCK;
    int r = set_rec(chn, rec, &IspRecords::flicker);
    return trace(__func__, r, "chn=%u enable=%u op=%u bytes=%u,%u,%u,%u type=%u", chn, rec ? rec->enable : 0,
                 rec ? rec->op_type : 0, rec ? rec->amplitude : 0, rec ? rec->min_frames : 0, rec ? rec->step_a : 0,
                 rec ? rec->step_b : 0, rec ? rec->type : 0);
}

extern "C" int MI_ISP_AE_GetFlickerEX(uint32_t chn, mi_isp_ae_flicker_ex_t *rec)
{
    MI_INJECT();
    LOCK;
    return trace(__func__, get_rec(chn, rec, &IspRecords::flicker), "chn=%u", chn);
}

extern "C" int MI_ISP_QueryExposureInfo(uint32_t chn, mi_isp_query_expo_info_t *rec)
{
    MI_INJECT();
    LOCK;
    int r = check(chn, rec);
    if (!r) {
        const IspChn &c = sys().isp[chn];
        const IspRecords &s = isp_records(chn);
        memset(rec, 0, sizeof *rec);
        rec->stable = c.stable;
        rec->reach_boundary = c.boundary;
        rec->exposure_us = c.shutter_us;
        // A fixed 1x: no aperture is simulated.
        rec->aperture_gain = 1024;
        rec->sensor_gain = c.sensor_gain;
        rec->isp_gain = c.isp_gain;
        rec->avg_y = c.mean_y;
        // A weighted mean of 0 counts as not available, and the plain mean takes its place.
        rec->lum_y = s.weighted_y ? s.weighted_y : c.mean_y;
        double lux = std::max(0.001, fx_scene_lux(chn, settings().lux));
        // Sixteen steps per doubling of light: 1 lux is 0 and 400 lux is 8.64 * 16 = 138. The
        // floor of 0.001 lux keeps the logarithm finite and bounds the value at -159.
        rec->bv = (int32_t)lround(log2(lux) * 16);
        // Must stay equal to kDefaultTargetY in mi_isp.cpp, which the exposure loop uses for a
        // target of 0.
        rec->scene_target = c.ae.target_y ? c.ae.target_y : 118;
        rec->frame_count = (uint32_t)c.frames;
    }
    return trace_data(__func__, r, "chn=%u exposure=%u gain=%u/%u y=%u", chn, r ? 0 : rec->exposure_us,
                      r ? 0 : rec->sensor_gain, r ? 0 : rec->isp_gain, r ? 0 : rec->avg_y);
}

extern "C" int MI_ISP_AE_SetState(uint32_t chn, uint32_t *state)
{
    MI_INJECT();
    LOCK;
    int r = check(chn, state);
    // Pausing takes effect in isp_after_frame() at the next picture, which then holds shutter and
    // gains; after a resume the loop goes on from the held exposure. Manual mode is tested first
    // there, so a pause does not affect it.
    if (!r && *state > MI_ISP_AE_STATE_PAUSE)
        r = ERR(MI_E_INVALID);
    if (!r)
        isp_records(chn).ae_state = *state;
    return trace(__func__, r, "chn=%u state=%u", chn, state ? *state : 0);
}

extern "C" int MI_ISP_AE_GetState(uint32_t chn, uint32_t *state)
{
    MI_INJECT();
    LOCK;
    return trace(__func__, get_rec(chn, state, &IspRecords::ae_state), "chn=%u", chn);
}

extern "C" int MI_ISP_IQ_SetCrossTalk(uint32_t chn, mi_isp_crosstalk_t *rec)
{
    MI_INJECT();
    LOCK;
    int r = set_rec(chn, rec, &IspRecords::crosstalk);
    return trace(__func__, r, "chn=%u enable=%u op=%u threshold=%s", chn, rec ? rec->enable : 0,
                 rec ? rec->op_type : 0,
                 rec ? levels([&](int i) { return (unsigned)rec->auto_entry[i].threshold; }).c_str() : "");
}

extern "C" int MI_ISP_IQ_GetCrossTalk(uint32_t chn, mi_isp_crosstalk_t *rec)
{
    MI_INJECT();
    LOCK;
    return trace(__func__, get_rec(chn, rec, &IspRecords::crosstalk), "chn=%u", chn);
}

extern "C" int MI_ISP_IQ_SetIQMode(uint32_t chn, uint32_t *mode)
{
    MI_INJECT();
    LOCK;
    int r = check(chn, mode);
    // Day and night are the modes accepted; a refused value leaves the stored mode alone.
    if (!r && *mode > MI_ISP_IQ_MODE_NIGHT)
        r = ERR(MI_E_INVALID);
    if (!r)
        isp_records(chn).iq_mode = *mode;
    return trace(__func__, r, "chn=%u mode=%u", chn, mode ? *mode : 0);
}

extern "C" int MI_ISP_IQ_GetIQMode(uint32_t chn, uint32_t *mode)
{
    MI_INJECT();
    LOCK;
    return trace(__func__, get_rec(chn, mode, &IspRecords::iq_mode), "chn=%u", chn);
}

extern "C" int MI_ISP_IQ_GetParaInitStatus(uint32_t chn, mi_isp_iq_init_status_t *rec)
{
    MI_INJECT();
    LOCK;
    int r = check(chn, rec);
    if (!r) {
        // The pad test comes first so that snr[] is not indexed out of range.
        bool running = chn < MI_SNR_MAX_PADS && sys().snr[chn].run.load();
        // Ready means the sensor runs and enough pictures have passed since the last reset.
        // isp_reset_chn() zeroes the count, so a caller that polls sees the flag fall back to 0
        // after it.
        rec->flag = running && sys().isp[chn].frames >= fx_ready_frames() ? 1 : 0;
    }
    return trace(__func__, r, "chn=%u flag=%u", chn, r ? 0 : rec->flag);
}

extern "C" int CUS3A_GetAlgoStatus(uint32_t chn, mi_isp_algo_status_t *rec)
{
    MI_INJECT();
    LOCK;
    int r = check(chn, rec);
    if (!r) {
        bool running = chn < MI_SNR_MAX_PADS && sys().snr[chn].run.load();
        // Both follow the sensor's run flag alone, not whether the exposure has settled; af is
        // reported as 0 in every case.
        rec->ae = rec->awb = running ? 1 : 0;
        rec->af = 0;
    }
    return trace(__func__, r, "chn=%u ae=%u awb=%u", chn, r ? 0 : rec->ae, r ? 0 : rec->awb);
}

extern "C" int MI_ISP_API_CmdLoadBinFile(uint32_t chn, char *path, uint32_t key)
{
    MI_INJECT();
    // The path is one of the device and must be absolute; an empty string is invalid too. These
    // errors come before any channel or init error.
    if (!path || path[0] != '/')
        return trace(__func__, ERR(path ? MI_E_INVALID : MI_E_NULL), "chn=%u", chn);
    // The file is read without the lock: it is the caller's.
    std::string host = orva_path(std::string(path));
    struct stat st;
    // stat() comes before the open so that a directory or a pipe is turned down without opening
    // it; opening a pipe could block. An empty mapped path counts as a missing file.
    long bytes = !host.empty() && stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (long)st.st_size : -1;
    // A size alone does not show that the file can be read, so it is opened once and closed again.
    if (bytes > 0) {
        FILE *fp = fopen(host.c_str(), "rb");
        if (fp)
            fclose(fp);
        else
            bytes = -1;
    }
    LOCK;
    int r = chn >= MI_ISP_MAX_CHNS ? ERR(MI_E_INVALID) : !sys().inited ? ERR(MI_E_NOT_INIT) : 0;
    if (!r && (bytes <= 0 || bytes > (16 << 20)))
        r = ERR(MI_E_IO);
    if (!r) {
        // Both names are kept: the device path as the caller gave it, and the mapped one, which
        // mi_isp_get_bin_file() returns.
        isp_records(chn).bin_device_path = path;
        sys().isp[chn].bin_path = host;
        sys().isp[chn].bin_bytes = (uint32_t)bytes;
    }
    return trace(__func__, r, "chn=%u path=%s key=%u bytes=%ld", chn, path, key, bytes);
}

extern "C" int MI_SENSOR_SetOrien(uint32_t chn, uint8_t mirror, uint8_t flip)
{
    MI_INJECT();
    LOCK;
    // The channel is a sensor pad here, so the limit is the number of pads.
    int r = chn >= MI_SNR_MAX_PADS ? ERR(MI_E_INVALID) : !sys().inited ? ERR(MI_E_NOT_INIT) : 0;
    if (!r) {
        // Any nonzero argument is stored as 1; the log shows the values as passed.
        isp_records(chn).mirror = mirror ? 1 : 0;
        isp_records(chn).flip = flip ? 1 : 0;
    }
    return trace(__func__, r, "chn=%u mirror=%u flip=%u", chn, mirror, flip);
}

extern "C" int MI_SENSOR_GetOrien(uint32_t chn, uint8_t *mirror, uint8_t *flip)
{
    MI_INJECT();
    LOCK;
    // Both pointers are required; with one missing neither is written.
    int r = chn >= MI_SNR_MAX_PADS ? ERR(MI_E_INVALID) : !mirror || !flip ? ERR(MI_E_NULL)
          : !sys().inited ? ERR(MI_E_NOT_INIT) : 0;
    if (!r) {
        *mirror = isp_records(chn).mirror;
        *flip = isp_records(chn).flip;
    }
    // After an error the pointers may be null, so they are read on success alone.
    return trace(__func__, r, "chn=%u mirror=%u flip=%u", chn, r ? 0 : *mirror, r ? 0 : *flip);
}
