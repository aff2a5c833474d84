// Internals of the ISP records (mi_isp_api.cpp) and of what they do to the
// picture and the simulated exposure (mi_isp_fx.cpp). The hooks are called
// by the sensor thread (mi_video.cpp) and the exposure loop (mi_isp.cpp).
#pragma once

#include <stdint.h>

#include "platform/mi/mi_internal.h"
#include "platform/mi/mi_isp_api.h"

namespace mi {

// The lamps of the scene, read from their GPIO lines.
struct LampState {
    bool filter_night = false;  // IR-cut line at 1: the filter lets infrared through
    uint32_t ir_leds_on = 0;    // IR LED lines at 1
    uint32_t ir_leds = 0;       // IR LED lines named
    bool white_on = false;      // white-lamp line an output at 0
};

// What one picture gets after it is rendered (decided under g_mu).
struct FxParams {
    bool mirror = false, flip = false;
    bool gray = false;          // IQ night mode
    double saturation = 1.0;    // chroma scale
    double tint_u = 0, tint_v = 0;  // chroma shift per luma step above 16 (white balance, lamp)
    bool measure_weights = false;   // AE window weights are not uniform
    uint8_t weights[32 * 32] = {};
    // Light of the picture, shares of the total (for the statistics).
    double share_natural = 1, share_ir = 0, share_lamp = 0;
};

// The records of one ISP channel, stored as set (under g_mu).
struct IspRecords {
    mi_isp_brightness_t brightness;
    mi_isp_contrast_t contrast;
    mi_isp_saturation_t saturation;
    mi_isp_sharpness_ex_t sharpness;
    mi_isp_wdr_t wdr;
    mi_isp_awb_attr_ex_t awb;
    uint32_t expo_mode;
    mi_isp_ae_ev_comp_t ev;
    mi_isp_exposure_limit_t limit;
    mi_isp_ae_winwgt_t winwgt;
    mi_isp_ae_strategy_t strategy;
    mi_isp_ae_converge_t converge;
    mi_isp_ae_target_t target;
    mi_isp_ae_flicker_ex_t flicker;
    uint32_t iq_mode;
    uint32_t ae_state = MI_ISP_AE_STATE_RUN;
    mi_isp_crosstalk_t crosstalk;
    uint8_t mirror, flip;
    std::string bin_device_path;
    // Measured by the effects stage from the last picture.
    double weight_factor = 1.0;     // plain over weighted mean luminance (above black)
    uint32_t weighted_y = 0;
    LampState lamps;
    double share_ir = 0, share_lamp = 0;     // of the last picture's light
    std::shared_ptr<mi_isp_awb_stats_t> stats;   // before the colour effects
};

// Under g_mu.
IspRecords &isp_records(uint32_t chn);
void isp_records_reset();

// Settings of the effects (documented in docs/media-interface.md).
constexpr double kIrLux = 15.0;         // all IR LEDs lit, filter at night
constexpr double kLampLux = 1.2;        // white lamp lit (below the day/night detector's bright level)
// Green/red and green/blue ratios of each light as the AWB statistics see a
// grey surface.
constexpr double kIrGR = 0.90, kIrGB = 0.80;
constexpr double kLampGR = 1.15, kLampGB = 1.45;

// Pictures after a sensor start until the ISP takes tuning files.
uint32_t fx_ready_frames();
// Forgets the effect settings (mi_debug_reset).
void fx_settings_reset();

// Exposure-loop hooks (mi_isp.cpp), under g_mu.
double fx_scene_lux(uint32_t pad, double scene_lux);
double fx_max_shutter(uint32_t pad, double shutter_us);
void fx_max_gains(uint32_t pad, double *sensor, double *isp);
// Factor on the exposure the AE aims at (EV compensation, window weights).
double fx_target_factor(uint32_t pad);
// Mains period the shutter steps by (0 none), from the anti-flicker record
// when one was set, else `fallback`.
double fx_flicker_period(uint32_t pad, double fallback);
// Settings and effects of the next picture, from the records and the last
// exposure; also adjusts the rendering's brightness and contrast.
void fx_scene_params(uint32_t pad, SceneParams *sp, FxParams *fx);

// Autofocus (mi_isp_af.cpp): the sensor thread tells the 3A host of a new
// picture (under g_mu); af_reset ends the host and forgets the windows and
// the client (without g_mu; mi_debug_reset).
void af_frame_ready_locked(uint32_t pad);
void af_reset();

// Sensor thread, without g_mu: orientation, statistics and colour effects
// of a rendered picture; reads the lamps for the next one.
void fx_apply(uint32_t pad, const FxParams &fx, Frame *f);

} // namespace mi
