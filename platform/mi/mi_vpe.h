// Video processing engine (VPE): the ISP stage of the pipeline. A channel
// takes the VIF picture and hands it, scaled, out of up to four output ports
// (each with its own size), to bound encoders and scalers.
#pragma once

#include <stdint.h>

#include "platform/mi/mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MI_VPE_MAX_CHNS 4
#define MI_VPE_MAX_PORTS 4

typedef struct {
    uint32_t max_width, max_height;
    uint32_t pixel_format;      // input format (raw Bayer or MI_PIXEL_YUV420SP)
    uint32_t run_mode;          // stored
    uint32_t sensor_pad;        // stored
    uint32_t hdr_mode;          // stored
    uint32_t enable_isp;        // stored
    uint32_t enable_3dnr;       // stored
} mi_vpe_chn_attr_t;

typedef struct {
    uint32_t nr_enable;         // noise reduction, stored
    uint32_t nr_level;
} mi_vpe_chn_param_t;

enum { MI_VPE_ROTATE_0 = 0, MI_VPE_ROTATE_90 = 1, MI_VPE_ROTATE_180 = 2, MI_VPE_ROTATE_270 = 3 };

typedef struct {
    uint32_t rotate;            // MI_VPE_ROTATE_*: 180 is applied; 90 and 270 are stored only
    uint32_t mirror;            // applied to every port
    uint32_t flip;              // applied to every port
} mi_vpe_rotation_t;

typedef struct {
    uint32_t width, height;     // output size of the port (any size, scaled)
    uint32_t pixel_format;      // MI_PIXEL_YUV420SP only
    uint32_t compress_mode;     // stored
} mi_vpe_port_mode_t;

int mi_vpe_create_channel(uint32_t chn, const mi_vpe_chn_attr_t *attr);
int mi_vpe_destroy_channel(uint32_t chn);
int mi_vpe_get_channel_attr(uint32_t chn, mi_vpe_chn_attr_t *attr);
int mi_vpe_set_channel_attr(uint32_t chn, const mi_vpe_chn_attr_t *attr);
int mi_vpe_set_channel_param(uint32_t chn, const mi_vpe_chn_param_t *param);
int mi_vpe_get_channel_param(uint32_t chn, mi_vpe_chn_param_t *param);
int mi_vpe_set_channel_rotation(uint32_t chn, const mi_vpe_rotation_t *rot);
int mi_vpe_get_channel_rotation(uint32_t chn, mi_vpe_rotation_t *rot);
int mi_vpe_start_channel(uint32_t chn);
int mi_vpe_stop_channel(uint32_t chn);
// The port mode may change while the port is enabled (the next frame has the
// new size).
int mi_vpe_set_port_mode(uint32_t chn, uint32_t port, const mi_vpe_port_mode_t *mode);
int mi_vpe_get_port_mode(uint32_t chn, uint32_t port, mi_vpe_port_mode_t *mode);
int mi_vpe_enable_port(uint32_t chn, uint32_t port);
int mi_vpe_disable_port(uint32_t chn, uint32_t port);

#ifdef __cplusplus
}
#endif
