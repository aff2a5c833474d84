// The image library: the layer between the modules that decide about the
// picture and the lamps (the image module, the day/night detector, light
// control, the detection alarms) and the camera ISP layer. Handles point at
// one operations table, `LibImageOps`; the process keeps one shared light
// state (`g_light_state`, behind the light lock) with the delayed-setting,
// blink and white-lamp keep-alive timers, on which the light centre, the lamp
// drivers and the day/night switch work. A second small table, `LibOsdOps`,
// leads the OSD module to the camera OSD text layer.
//
// Every operation returns 0 or -1 unless its comment says otherwise.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "camera/camera_isp.h"

#ifdef __cplusplus
extern "C" {
#endif

// Scene sets of `ImageCap`, in this order.
enum {
    IMAGE_SCENE_SET_COMMON = 0,
    IMAGE_SCENE_SET_SHEDDAY = 1,
    IMAGE_SCENE_SET_SHEDNIGHT = 2,
    IMAGE_SCENE_SET_AUTODAY = 3,
    IMAGE_SCENE_SET_AUTONIGHT = 4,
};

// Lamp-type bits.
#define IMAGE_LAMP_IR 0x01
#define IMAGE_LAMP_WL 0x02

// What the board can do with its picture and lamps (one per process).
typedef struct ImageCap {
    uint8_t loaded;
    uint8_t smart_white_lamp_supported;
    uint8_t smart_ir_exposure_control;
    uint8_t lamp_types;           // IMAGE_LAMP_*
    uint8_t night_vision_modes;   // bit n: mode n of "night_vision_mode"
    uint8_t backlight_coexistence;
    uint8_t daynight_subdivision;
    uint8_t wide_range_inf_sensitivity;
    uint8_t custom_area_compensation;
    uint8_t custom_white_balance;
    uint8_t high_light_compensation_supported;
    uint8_t dehaze_supported;
    uint8_t scene_para_independent;
    uint8_t scene_sets[5];        // bit n: scene n (normal .. square)
    uint8_t license_plate_recognition;
    uint8_t best_view_distance_control;
} ImageCap;

// Picture styles and luma.
typedef struct ImageStyleCap {
    uint8_t style_support;
    uint8_t style_set;            // bit 0 original, 1 soft, 2 vibrant, 3 warm, 4 cool
    uint8_t luma_support;
} ImageStyleCap;

// Argument of `_image_light_center_para_reload`; change-mask bits beside.
typedef struct LightCenterPara {
    uint32_t night_vision_mode;   // 0x01
    uint32_t unused1, unused2;
    uint32_t auto_alarm;          // 0x02
    uint32_t manual_alarm;        // 0x08
    uint32_t motion_event;        // 0x04
    uint32_t doorbell_night_event; // 0x20
    uint32_t unused7;
} LightCenterPara;
#define LIGHT_PARA_NVM 0x01u
#define LIGHT_PARA_AUTO_ALARM 0x02u
#define LIGHT_PARA_MOTION 0x04u
#define LIGHT_PARA_MANUAL_ALARM 0x08u
#define LIGHT_PARA_NONE 0x10u
#define LIGHT_PARA_DOORBELL 0x20u

// The 42 slots; a null member is an empty slot.
typedef struct LibImageOps {
    int (*mirror_set)(uint32_t flip_type);                                   // 0
    int (*luma_set)(uint32_t profile, const int32_t *value);                 // 1
    int (*contrast_set)(uint32_t profile, const int32_t *value);             // 2
    int (*saturation_set)(uint32_t profile, const int32_t *value);           // 3
    int (*sharpness_set)(int32_t type, const int32_t *value);                // 4
    int (*exposure_set)(uint32_t profile, const CameraExposureSettings *s);  // 5
    int (*backlight_set)(uint32_t profile, const void *s);                   // 6
    int (*smartir_set)(uint32_t profile, const void *s);                     // 7
    int (*white_balance_set)(uint32_t profile, const CameraWbSettings *s);   // 8
    int (*ir_request_set)(uint32_t request);                                 // 9
    int (*ir_init)(void);                                                    // 10
    int (*isp_reconfig)(int32_t type);                                       // 11
    int (*switch_day_night)(uint32_t day);                                   // 12
    int (*get_ir_status)(void);                                              // 13
    int (*get_ir_setting_flag)(void);                                        // 14
    int (*get_wl_status)(void);                                              // 15
    int (*wl_init)(void);                                                    // 16
    int (*wl_request_set)(uint32_t request);                                 // 17
    int (*wl_request_store)(uint32_t request);                               // 18
    int (*wl_manual_switch)(uint32_t day, uint32_t status);                  // 19
    void *slot20;                                                            // 20
    int (*factory_wl_set)(uint8_t flag);                                     // 21
    int (*wl_deinit)(void);                                                  // 22
    int (*show_ISO_info)(void);                                              // 23
    int (*stain_test_handle)(uint32_t enable, uint32_t a, uint32_t b);       // 24
    int (*light_center_para_reload)(const LightCenterPara *para, uint32_t mask); // 25
    int (*cmd_set_ir_on)(uint8_t flag);                                      // 26
    const ImageCap *(*get_mpp_cap)(uint32_t reload);                         // 27
    int (*hlc_set)(uint32_t profile, const int32_t *value);                  // 28
    int (*dehaze_set)(uint32_t profile, const int32_t *value);               // 29
    int (*camera_callback_init)(void);                                       // 30
    int (*fss_face_compensation_reconfig)(uint32_t enable);                  // 31
    int (*scene_type_set)(uint32_t scene);                                   // 32
    int (*default_isp_para_reload)(void);                                    // 33
    void *slot34, *slot35, *slot36, *slot37;                                 // 34..37
    int (*flicker_set)(uint32_t light_freq_mode);                            // 38
    int (*camera_op38)(void);                                                // 39
    int (*smart_ir_trigger)(uint32_t arg);                                   // 40
    int (*smart_wtl_trigger)(uint32_t arg);                                  // 41
} LibImageOps;

#define LIBIMAGE_OPS_SLOTS 42

// A handle: one cell holding the table's address.
typedef struct LibImageHandle {
    const LibImageOps *ops;
} LibImageHandle;

LibImageHandle *libimage_create(void);
// Frees the handle (NULL accepted); the shared timers stay, they belong to
// libimage_init and libimage_deinit. Returns 0.
int libimage_destroy(LibImageHandle *handle);
// Creates the delayed-setting and blink timers and binds the camera ISP
// layer; idempotent.
int libimage_init(void);
// Deletes the shared timers (the keep-alive too) and unbinds the camera layer.
void libimage_deinit(void);
const LibImageOps *libimage_ops(void);

// The OSD table: six slots to the camera OSD text layer.
typedef struct CameraOsdOps {
    int (*slot[8])(void *a, void *b, void *c);   // 0..5 operations, 6 init, 7 deinit
} CameraOsdOps;
typedef struct LibOsdOps {
    int (*slot[6])(void *a, void *b, void *c);
} LibOsdOps;
typedef struct LibOsdHandle {
    const LibOsdOps *ops;
} LibOsdHandle;
LibOsdHandle *libosd_create(void);
int libosd_destroy(LibOsdHandle *handle);
int libosd_init(void);
int libosd_deinit(void);
// Where the camera OSD layer will be bound from; none yet (NULL).
void libosd_set_binder(const CameraOsdOps *(*binder)(void));

// 1 when "/lens_mask/lens_mask_info" says the lens mask is on.
uint32_t is_lens_mask_on(void);

// Capability records (slot 27 and the style record).
const ImageCap *_image_get_mpp_cap(uint32_t reload);
const ImageStyleCap *_image_get_style_cap(void);
// The capability record, or an all-zero one when it cannot be loaded: no
// lamp, no night-vision mode, no scene, no feature.
const ImageCap *image_cap_or_zero(void);

// Setting loaders: (image type, record) -> 0 or -1.
typedef struct ImageValueCfg {
    uint32_t value;
} ImageValueCfg;
typedef struct ImageWdrCfg {
    uint32_t wide_dynamic;
    uint32_t wd_gain;
} ImageWdrCfg;
typedef struct ImageBacklightCfg {
    uint32_t backlight;
    uint32_t wd_gain;
} ImageBacklightCfg;
typedef struct ImageExposureCfg {
    uint32_t exp_type;
    uint32_t exp_gain;
    char shutter[21];
    int8_t exp_level;
} ImageExposureCfg;
typedef struct ImageWbCfg {
    uint32_t wb_type;
    uint32_t red_gain;
    uint32_t blue_gain;
    uint32_t x, y, width, height;
} ImageWbCfg;
typedef struct ImageAreaCompCfg {
    uint32_t area_compensation;
    uint32_t x, y, width, height;
} ImageAreaCompCfg;
typedef struct ImageSmartIrCfg {
    uint32_t smartir;
    uint32_t level;
} ImageSmartIrCfg;
typedef struct ImageSmartWtlCfg {
    uint32_t smartwtl;
    uint32_t smartwtl_digital_level;
} ImageSmartWtlCfg;

int image_luma_load_cfg(uint32_t type, ImageValueCfg *out);
int image_contrast_load_cfg(uint32_t type, ImageValueCfg *out);
int image_saturation_load_cfg(uint32_t type, ImageValueCfg *out);
int image_sharpness_load_cfg(uint32_t type, ImageValueCfg *out);
int image_hlc_load_cfg(uint32_t type, ImageValueCfg *out);
int image_dehaze_load_cfg(uint32_t type, ImageValueCfg *out);
int image_wdr_load_cfg(uint32_t type, ImageWdrCfg *out);
int image_backlight_load_cfg(uint32_t type, ImageBacklightCfg *out);
int image_exposure_load_cfg(uint32_t type, ImageExposureCfg *out);
int image_white_balance_load_cfg(uint32_t type, ImageWbCfg *out);
int image_area_compensation_load_cfg(uint32_t type, ImageAreaCompCfg *out);
int image_smartir_load_cfg(uint32_t type, ImageSmartIrCfg *out);
int image_wl_load_smart_wtl_cfg(uint32_t type, ImageSmartWtlCfg *out);

// Lamp modes of an image type's section: 0 off, 1 on, 2 auto, 3 schedule;
// 4 when the common section is unreadable or the type is wrong, -1 when a
// scene section is unreadable. The texts are the caller's (a tag such as
// "[IMAGE]" or "[CAMERA]" and its log module).
typedef struct ImageLampTypeTexts {
    const char *tag;
    int log_module;
    int log_submodule;
} ImageLampTypeTexts;
int image_get_inf_type(uint32_t type, const ImageLampTypeTexts *texts);
int image_get_wtl_type(uint32_t type, const ImageLampTypeTexts *texts);
// The library's own calls ("[CAMERA]").
int get_inf_type(uint32_t type);
int get_wtl_type(uint32_t type);

// Light centre and lamp drivers (also reached through the table).
int light_reload_center(void);
int _image_light_center_para_reload(const LightCenterPara *para, uint32_t mask);
int _image_wl_manual_switch(uint32_t day, uint32_t status);
int _image_isp_reconfig(int32_t type);
int _image_switch_day_night(uint32_t day);
int image_switch_day_night_sche_auto(uint32_t day, int32_t type);
int _image_stain_test_handle(uint32_t enable, uint32_t a, uint32_t b);
int _image_fss_face_compensation_reconfig(uint32_t enable);
int turn_ir_on(void);
int turn_ir_off(void);
int set_white_lamp(uint32_t mode);
int blink_timer_handle(void);
int delay_setting_light_timer_handle(void);
int set_light_parameters_timer_handle(void);
int _image_set_wl_setting_flag(uint8_t flag);
int smart_ir_process_handle(uint32_t arg);
int smart_wtl_process_handle(uint32_t arg);

// Light operations of `light_ops`.
#define LIGHT_OP_IR_ON 0x01u
#define LIGHT_OP_IR_OFF 0x02u
#define LIGHT_OP_WL_ON 0x04u
#define LIGHT_OP_WL_OFF 0x08u
#define LIGHT_OP_WL_BLINK 0x10u

// A copy of the shared light state (tests and diagnostics).
typedef struct LightStateView {
    uint8_t light_ops;
    uint8_t factory_mode_wl_on;
    uint8_t cmd_set_ir_on;
    uint8_t blink_lamp_on;
    uint8_t blink_state;
    uint8_t wtl_manual_start_flag;
    uint8_t ir_setting_flag;
    uint8_t wl_setting_flag;
    uint32_t cur_ir_status;
    uint32_t cur_wl_status;
    uint32_t last_scene_type;
    uint32_t cur_scene_type;
    uint32_t night_vision_mode;
    uint32_t ir_request;
    uint32_t wl_request;
    uint32_t auto_alarm;
    uint32_t manual_alarm;
    uint32_t motion_event;
    uint32_t doorbell_night_event;
} LightStateView;
void libimage_light_state_get(LightStateView *out);
// Tests: overwrite the shared state, bind a camera table of their own (NULL
// unbinds) and read the timers' ids.
void libimage_light_state_set(const LightStateView *in);
void libimage_bind_camera_ops(const CameraImageOps *ops);
const CameraImageOps *libimage_camera_ops(void);
int libimage_delay_timer_id(void);
int libimage_blink_timer_id(void);
int libimage_keepalive_timer_id(void);
// Tests: forget the capability records so the next call loads them again.
void libimage_cap_reset(void);

#ifdef __cplusplus
}
static_assert(sizeof(LibImageOps) == LIBIMAGE_OPS_SLOTS * sizeof(void *), "42 slots");
static_assert(offsetof(LibImageOps, get_mpp_cap) == 27 * sizeof(void *), "slot 27");
static_assert(offsetof(LibImageOps, flicker_set) == 38 * sizeof(void *), "slot 38");
static_assert(sizeof(LightCenterPara) == 32, "eight words");
#endif
