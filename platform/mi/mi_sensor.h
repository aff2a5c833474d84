// Image sensor of the media interface. On this PC each sensor pad is a
// simulated sensor: a thread that renders a moving scene (or plays a video
// file named in a setting, see mi_debug.h) at the chosen resolution and frame
// rate and feeds it into VIF device `pad`.
#pragma once

#include <stdint.h>

#include "platform/mi/mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MI_SNR_MAX_PADS 2

typedef struct {
    mi_rect_t crop;             // part of the pixel array read out
    uint32_t out_width, out_height;
    uint32_t max_fps, min_fps;
    char desc[32];              // "1920x1080@30"
} mi_snr_res_t;

// How the sensor connects to the video input.
enum { MI_SNR_INTF_PARALLEL = 0, MI_SNR_INTF_MIPI = 4 };

typedef struct {
    uint32_t intf_mode;         // MI_SNR_INTF_*
    uint32_t hdr_mode;          // 0 none
    // Parallel interface (intf_mode 0).
    uint32_t parallel_clk_edge;
    uint32_t parallel_multiplex;
    // MIPI interface (intf_mode 4).
    uint32_t mipi_lane_count;
    uint32_t mipi_data_format;  // the word the video input takes over
} mi_snr_pad_info_t;

typedef struct {
    mi_rect_t capture;          // the picture the sensor delivers
    uint32_t bayer_order;       // 0..3
    uint32_t precision;         // 0 8 bit, 1 10 bit, 2 12 bit ...
} mi_snr_plane_info_t;

int mi_snr_set_plane_mode(uint32_t pad, uint32_t enable);
int mi_snr_get_plane_mode(uint32_t pad, uint32_t *enable);
int mi_snr_query_res_count(uint32_t pad, uint32_t *count);
int mi_snr_get_res(uint32_t pad, uint32_t index, mi_snr_res_t *res);
// Only while the sensor is disabled (MI_E_NOT_PERM otherwise).
int mi_snr_set_res(uint32_t pad, uint32_t index);
int mi_snr_get_cur_res(uint32_t pad, uint32_t *index, mi_snr_res_t *res);
// Frame rate within the chosen resolution's range; may change while running.
int mi_snr_set_fps(uint32_t pad, uint32_t fps);
int mi_snr_get_fps(uint32_t pad, uint32_t *fps);
int mi_snr_get_pad_info(uint32_t pad, mi_snr_pad_info_t *info);
int mi_snr_get_plane_info(uint32_t pad, uint32_t plane, mi_snr_plane_info_t *info);
// Starts and stops the sensor's thread ("mi_snr%d").
int mi_snr_enable(uint32_t pad);
int mi_snr_disable(uint32_t pad);

#ifdef __cplusplus
}
#endif
