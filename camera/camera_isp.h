// The camera ISP layer: the lowest layer of image control. One fixed table
// of operations, `CameraImageOps`, through which the image library drives the
// chip's ISP (picture tuning, exposure, tuning files), the sensor
// orientation, the infrared-cut filter and the infrared and white lamps
// (sysfs GPIO). Every operation runs on the caller's thread and returns 0 or
// -1; tuning ranges and GPIO numbers come from the image-profile models.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/mi/mi_isp_api.h"
#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CAMERA_OPS_SLOTS 38

typedef struct CameraWdrSettings {
    int32_t mode;    // 0 profile defaults, 1 user level
    int32_t level;   // 0..100 (mode 1)
} CameraWdrSettings;

typedef struct CameraWbSettings {
    int32_t mode;    // 0 auto, 1 lock current, 2 lcd, 3 nature, 4 incandescent, 5 warm, 6 custom
    int32_t red;     // 0..100 (mode 6)
    int32_t blue;    // 0..100 (mode 6)
} CameraWbSettings;

typedef struct CameraExposureSettings {
    int32_t mode;        // 1 automatic, 0 manual
    int32_t gain;        // 0..100 (manual)
    char shutter[16];    // "N/D" seconds (manual)
} CameraExposureSettings;

typedef struct CameraAreaCompSettings {
    int32_t type;        // 0 default, 1 top, 2 bottom, 3 left, 4 right, 5 middle, 6 custom
    int32_t x, y, w, h;  // type 6: tenths of the frame
} CameraAreaCompSettings;

// The platform's AE target record (132 bytes).
typedef mi_isp_ae_target_t CameraAeTarget;

// The 38 slots in their order; a null member is an empty slot.
typedef struct CameraImageOps {
    int (*mirror_set)(uint32_t flip_type);                                         // 0
    int (*luma_set)(uint32_t profile, const int32_t *value);                       // 1
    int (*contrast_set)(uint32_t profile, const int32_t *value);                   // 2
    int (*saturation_set)(uint32_t profile, const int32_t *value);                 // 3
    int (*sharpness_set)(uint32_t profile, const int32_t *value);                  // 4
    int (*exposure_set)(uint32_t profile, const CameraExposureSettings *s);        // 5
    void *slot6;                                                                   // 6
    int (*wdr_set)(uint32_t profile, const CameraWdrSettings *s);                  // 7
    void *slot8, *slot9;                                                           // 8, 9
    int (*area_compensation_set)(uint32_t profile, const CameraAreaCompSettings *s); // 10
    int (*white_balance_set)(uint32_t profile, const CameraWbSettings *s);         // 11
    int (*ir_on)(void);                                                            // 12
    int (*ir_off_request)(void);                                                   // 13
    int (*ir_init)(void);                                                          // 14
    int (*wl_init)(void);                                                          // 15
    int (*wl_deinit)(void);                                                        // 16
    int (*wl_on)(uint32_t light_only);                                             // 17
    int (*wl_off)(uint32_t light_only);                                            // 18
    int (*nop19)(uint32_t any);                                                    // 19
    void *slot20, *slot21, *slot22;                                                // 20..22
    int (*show_iso_info)(void);                                                    // 23
    int (*stain_test)(uint32_t enable);                                            // 24
    int (*hlc_set)(uint32_t profile, const int32_t *enable);                       // 25
    int (*nop26)(uint32_t any);                                                    // 26
    void *slot27, *slot28, *slot29;                                                // 27..29
    int (*init_once)(void);                                                        // 30
    int (*fss_exposure_set)(uint32_t enable);                                      // 31
    int (*set_isp_flag)(uint32_t variant);                                         // 32
    int (*default_isp_para_reload)(void);                                          // 33
    int (*deinit)(void);                                                           // 34
    int (*get_ae_target)(CameraAeTarget *out);                                     // 35
    int (*set_ae_target)(const CameraAeTarget *in);                                // 36
    int (*flicker_set)(uint32_t light_freq_mode);                                  // 37
} CameraImageOps;

int camera_image_get_ops(const CameraImageOps **out);
// Calls slot `slot` of a table as the image library does for its handles:
// `arg` is the slot's u32 (flip type, profile index, flag ...), `data` its
// pointer; an empty slot or one outside the table answers -1.
int camera_image_ops_call(const CameraImageOps *ops, uint32_t slot, uint32_t arg, void *data);

// Slots 0..37 (Parts of the table above).
int camera_image_mirror_set(uint32_t flip_type);
int camera_image_luma_set(uint32_t profile, const int32_t *value);
int camera_image_contrast_set(uint32_t profile, const int32_t *value);
int camera_image_saturation_set(uint32_t profile, const int32_t *value);
int camera_image_sharpness_set(uint32_t profile, const int32_t *value);
int camera_image_exposure_set(uint32_t profile, const CameraExposureSettings *s);
int camera_image_wdr_set(uint32_t profile, const CameraWdrSettings *s);
int camera_image_area_compensation_set(uint32_t profile, const CameraAreaCompSettings *s);
int camera_image_white_balance_set(uint32_t profile, const CameraWbSettings *s);
int camera_image_ir_on(void);
int camera_image_ir_off_request(void);
int camera_image_ir_off(void);
int camera_image_ir_off_without_loading_params(void);
int camera_image_ir_init(void);
int camera_image_wl_init(void);
int camera_image_wl_deinit(void);
int camera_image_wl_on(uint32_t light_only);
int camera_image_wl_off(uint32_t light_only);
int camera_image_op_nop(uint32_t any);
int camera_image_show_ISO_info(void);
int camera_stain_test_handle(uint32_t enable);
int camera_image_hlc_set(uint32_t profile, const int32_t *enable);
int camera_image_init_once(void);
int camera_image_init(void);
int camera_image_fss_exposure_set(uint32_t enable);
int camera_image_set_isp_flag(uint32_t variant);
int camera_image_default_isp_para_reload(void);
int camera_image_deinit(void);
int camera_image_get_ae_target(CameraAeTarget *out);
int camera_image_set_ae_target(const CameraAeTarget *in);
int camera_image_flicker_set(uint32_t light_freq_mode);

// Layer state and helpers.
int camera_image_ir_led_lock_callback(uint32_t id, const void *data, uint32_t len);
int camera_image_is_ir_night(void);
int camera_image_set_iq_mode(uint32_t night);
uint32_t camera_image_state_word(void);
uint32_t camera_image_wl_night_flag(void);
uint32_t camera_image_ir_led_lock(void);

// Value mappings of user values 0..100 (double precision, truncated).
int32_t camera_image_curve_map(double v, double x0, double x1, double x2, double y0, double y1, double y2);
int32_t camera_image_percent_map(double p, double min, double max);
int32_t camera_image_percent_map_mid(double max, double def, double min, double p);

// Exposure helpers: the shutter text "N/D" as microseconds (N x 1000000 / D
// in unsigned 32-bit arithmetic, D 0 gives 0). A text without "/" is whole
// seconds ("2" = 2000000); a text that is not a number gives -1.
int camera_image_shutter_us(const char *text, uint32_t *out_us);

// Sysfs GPIO access (999: no such GPIO, every call answers 0).
int camera_init_gpio_out_device(int32_t gpio);
int camera_init_switch_gpio_out_device(int32_t gpio);
int camera_uninit_gpio_out_device(int32_t gpio);
int camera_set_gpio_output_value(int32_t gpio, int32_t value);
struct IrGpioAttr;
int camera_init_gpio(const struct IrGpioAttr *attr);
int image_fss_winwgt_expand(const uint8_t *src16x16, uint8_t *dst32x32);

// ISP tuning files. N: 1 infrared night, 0 not, -1 unchanged; W: 1 white-lamp
// night, 2 lamp as a light, 0 lamp off, -1 unchanged.
int image_load_ispcmd_bin_file(int32_t night, int32_t wl);
// The file due for (N, W) with the variant, the last arguments and factory
// mode given (no state is read or changed): its path, or NULL when none.
const char *image_isp_file_choice(int32_t night, int32_t wl, uint32_t variant, int32_t last_night, int32_t last_wl,
                                  int factory_files);
int isp_file_proc_for_Multiple_lens(const char *path, const char *lens);
// The per-lens file of a standard tuning file: "/config/isp_extra/" + its
// name up to the last "." + "_" + lens + the rest. 0 and the path, 1 when the
// name has no "." (nothing to substitute), -1 when the path would not fit in
// 127 characters or `out` (the standard file stays).
int isp_lens_file_path(const char *path, const char *lens, char *out, size_t size);
// The substitution with the caller's log texts (each a format with one %s:
// unlink failure and symlink failure at level 3, replaced at level 2) under
// the caller's log module and submodule; NULL texts log nothing.
struct IspLensTexts {
    const char *unlink_failed;
    const char *symlink_failed;
    const char *replaced;
};
int isp_lens_substitute(const char *path, const char *lens, const struct IspLensTexts *texts, int log_module,
                        int log_submodule);

// Tests: replaces the layer's sleeps (NULL: sleep for real) and forgets the
// layer state.
void camera_isp_set_sleep_hook(void (*hook)(uint32_t ms));
void camera_isp_reset_state(void);

#ifdef __cplusplus
}
static_assert(sizeof(CameraImageOps) == CAMERA_OPS_SLOTS * sizeof(void *), "38 slots");
static_assert(offsetof(CameraImageOps, flicker_set) == 37 * sizeof(void *), "slot 37");
static_assert(offsetof(CameraImageOps, init_once) == 30 * sizeof(void *), "slot 30");
static_assert(sizeof(CameraAeTarget) == 132, "AE target record");
#endif
