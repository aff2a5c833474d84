// Scaler (DIVP): a channel takes frames bound from a VPE port and hands them
// out of its output port ({MI_MOD_DIVP, 0, chn, 0}) at another size, as raw
// NV12 (mi_sys_chn_output_port_get_buf, mi_sys_get_fd) or to a bound encoder.
#pragma once

#include <stdint.h>

#include "platform/mi/mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MI_DIVP_MAX_CHNS 8

typedef struct {
    uint32_t max_width, max_height; // largest output size
    mi_rect_t crop;                 // part of the input taken; all zero = whole picture
    uint32_t rotate, mirror, flip;  // mirror and flip are applied
    uint32_t tnr_level;             // stored
} mi_divp_chn_attr_t;

typedef struct {
    uint32_t width, height;         // at most the channel's largest size
    uint32_t pixel_format;          // MI_PIXEL_YUV420SP only
} mi_divp_output_port_attr_t;

int mi_divp_create_chn(uint32_t chn, const mi_divp_chn_attr_t *attr);
int mi_divp_destroy_chn(uint32_t chn);
int mi_divp_set_chn_attr(uint32_t chn, const mi_divp_chn_attr_t *attr);
int mi_divp_get_chn_attr(uint32_t chn, mi_divp_chn_attr_t *attr);
int mi_divp_start_chn(uint32_t chn);
int mi_divp_stop_chn(uint32_t chn);
int mi_divp_set_output_port_attr(uint32_t chn, const mi_divp_output_port_attr_t *attr);
int mi_divp_get_output_port_attr(uint32_t chn, mi_divp_output_port_attr_t *attr);

#ifdef __cplusplus
}
#endif
