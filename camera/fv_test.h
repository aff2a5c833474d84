// The factory focus test: in factory mode the module `fv_test` registers as
// the ISP's autofocus client, programs nine AF windows and, every 40 ms on
// its thread "af_main", turns the AF statistics into nine focus values and
// copies the exposure figures into "/fv_test/fv_result",
// "/fv_test/fv_result_sep" and "/fv_test/ae_info" for the lens-focus
// station. Its console object "CET" (message 36) lets the station move the
// windows and steer the exposure while the test runs.
#pragma once

#include <json-c/json.h>
#include <stddef.h>
#include <stdint.h>

#include "platform/mi/mi_isp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FV_TEST_WINDOWS 9
#define FV_RESULT_PATH "/fv_test/fv_result"
#define FV_RESULT_SEP_PATH "/fv_test/fv_result_sep"
#define FV_AE_INFO_PATH "/fv_test/ae_info"

// "/fv_test/fv_result": the nine focus values, windows row by row.
typedef struct __attribute__((packed)) FvResult {
    int32_t atl, atr, btl, btr, ct, bbl, bbr, abl, abr;
} FvResult;

// "/fv_test/ae_info": the exposure figures of the last pass.
typedef struct __attribute__((packed)) FvAeInfo {
    int32_t ApertureGain;
    int32_t SensorGain;
    int32_t IspGain;
    int32_t nLumY;
    int32_t nAvgY;
    int32_t BV_value;
    int32_t ExpTime;
    int32_t IsStable;
} FvAeInfo;

// "/fv_test/fv_result_sep": V and H of the four corner windows and the centre.
typedef struct __attribute__((packed)) FvResultSep {
    int32_t atl_v, atl_h, atr_v, atr_h, ct_v, ct_h, abl_v, abl_h, abr_v, abr_h;
} FvResultSep;

void fv_test_register_models(void);
void fv_test_register_module(void);

// Module callbacks (event loop).
int fv_focus_test_start(void);
int fv_focus_test_stop(void);

// One measuring pass each; 0 or -1.
int af_get_statistic(void);
int get_ae_info(void);
// Sets the AF configuration and programs windows 0..n-1 of the region table.
int af_hw_init_normal(int n);

// Focus values of one statistics block: the nine values and the ten
// separated ones (the low 32 bits of V and H of windows 0, 1, 4, 7, 8).
void fv_values_of_block(const mi_isp_af_stats_t *block, FvResult *values, FvResultSep *sep);

// The region table (process-wide): window k's record. Tests and the console.
void fv_region_get(mi_isp_af_win_t out[FV_TEST_WINDOWS]);
void fv_region_reset(void);
// Stores windows 0..n-1 (console command).
void fv_region_store(const mi_isp_af_win_t *win, int n);

// ---- console commands (fv_test_cmd.cpp)

int fv_test_cmd_parse(uint32_t id, const void *data, uint32_t len);

// Parsers of the station's lists; each returns one of FV_LIST_*.
enum { FV_LIST_OK = 0, FV_LIST_EXCEED = 1, FV_LIST_BAD = 2 };
// "bv": signed decimal integers, a "-" only at the start of a value.
int fv_parse_bv(const char *text, int32_t out[16], int *count);
// "target": unsigned decimal integers.
int fv_parse_target(const char *text, uint32_t out[16], int *count);
// "threshold": decimal numbers, each reduced to 8 bits digit by digit.
int fv_parse_threshold(const char *text, uint8_t out[16], int *count);
// "region_info": up to nine objects in ten-thousandths of the picture,
// converted to AF windows; every object is checked before any is stored.
// 0 and the windows (count in *n), or -1.
int fv_parse_regions(json_object *region_info, mi_isp_af_win_t out[FV_TEST_WINDOWS], int *n);

// Command handlers (parameters object); print the answer and return 0, or
// return -1 without an answer.
int camera_image_ae_iothd_set(json_object *param);
int camera_image_ae_state_set(json_object *param);
int cmd_set_ae_target(json_object *param);
int cmd_set_iq_crosstalk(json_object *param);
int cmd_set_fv_region(json_object *param);
int camera_image_iq_crosstalk_set(const char *text);

#ifdef __cplusplus
}
static_assert(sizeof(FvResult) == 36, "fv_result");
static_assert(sizeof(FvAeInfo) == 32, "ae_info");
static_assert(sizeof(FvResultSep) == 40, "fv_result_sep");
#endif
