// ISP of the media interface: exposure and white-balance state, statistics
// and image settings of channel `chn` (the VPE channel fed by sensor pad
// `chn`). The simulated auto exposure follows the scene's light level
// (mi_sim_set_light_lux): shutter first, then gain, converging over a few
// frames; the picture gets darker once the exposure is at its limits.
#pragma once

#include <stdint.h>

#include "platform/mi/mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MI_ISP_MAX_CHNS 2
#define MI_ISP_AWB_BLOCKS_X 128
#define MI_ISP_AWB_BLOCKS_Y 90

// Gains are in units of 1/1024 (1024 = 1x).
typedef struct {
    uint32_t stable;            // 1 once the exposure has settled
    uint32_t reach_boundary;    // 1 when at the largest shutter and gain
    uint32_t shutter_us;
    uint32_t sensor_gain;
    uint32_t isp_gain;
    uint32_t mean_y;            // mean luminance of the last picture (0..255)
    uint32_t target_y;
    uint64_t frame_count;
} mi_isp_exposure_info_t;

typedef struct {
    uint8_t red, green, blue;
} mi_isp_awb_block_t;

// Mean colour of each of 128 x 90 blocks of the last picture, row by row.
typedef struct {
    uint32_t blocks_x, blocks_y;
    mi_isp_awb_block_t block[MI_ISP_AWB_BLOCKS_X * MI_ISP_AWB_BLOCKS_Y];
} mi_isp_awb_stats_t;

enum { MI_ISP_MODE_AUTO = 0, MI_ISP_MODE_MANUAL = 1 };
enum { MI_ISP_FLICKER_OFF = 0, MI_ISP_FLICKER_50HZ = 1, MI_ISP_FLICKER_60HZ = 2 };

typedef struct {
    uint32_t mode;              // MI_ISP_MODE_*
    uint32_t manual_shutter_us;
    uint32_t manual_gain;       // total gain, 1/1024
    uint32_t target_y;          // auto: wanted mean luminance (default 118)
    uint32_t max_shutter_us;    // auto: 0 = one frame time
    uint32_t max_gain;          // auto: 0 = 64x
    uint32_t anti_flicker;      // MI_ISP_FLICKER_*: the shutter steps by the mains period
} mi_isp_ae_attr_t;

typedef struct {
    uint32_t mode;              // MI_ISP_MODE_* (stored)
    uint32_t red_gain, green_gain, blue_gain; // manual, 1/1024 (stored)
} mi_isp_awb_attr_t;

// 0..100, 50 neutral. Brightness, contrast and saturation change the picture.
typedef struct {
    uint32_t brightness, contrast, saturation, sharpness, hue;
} mi_isp_image_attr_t;

int mi_isp_query_exposure_info(uint32_t chn, mi_isp_exposure_info_t *info);
// MI_E_NO_DATA before the first picture.
int mi_isp_get_awb_hw_stats(uint32_t chn, mi_isp_awb_stats_t *stats);
int mi_isp_set_ae_attr(uint32_t chn, const mi_isp_ae_attr_t *attr);
int mi_isp_get_ae_attr(uint32_t chn, mi_isp_ae_attr_t *attr);
int mi_isp_set_awb_attr(uint32_t chn, const mi_isp_awb_attr_t *attr);
int mi_isp_get_awb_attr(uint32_t chn, mi_isp_awb_attr_t *attr);
int mi_isp_set_image_attr(uint32_t chn, const mi_isp_image_attr_t *attr);
int mi_isp_get_image_attr(uint32_t chn, mi_isp_image_attr_t *attr);
// Black-and-white picture (night mode): the chroma of every frame is neutral.
int mi_isp_set_color_to_gray(uint32_t chn, uint32_t enable);
int mi_isp_get_color_to_gray(uint32_t chn, uint32_t *enable);
// Loads an image-tuning file (a path on this PC). MI_E_IO when it cannot be
// read; the last loaded path and its size are kept.
int mi_isp_load_bin_file(uint32_t chn, const char *path, uint32_t user_key);
int mi_isp_get_bin_file(uint32_t chn, char *path, uint32_t size, uint32_t *bytes);

#ifdef __cplusplus
}
#endif
