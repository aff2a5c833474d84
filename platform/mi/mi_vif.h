// Video input (VIF): takes the sensor's picture into the pipeline. Device d
// reads sensor pad d and has one channel (channel d) with output port 0.
#pragma once

#include <stdint.h>

#include "platform/mi/mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MI_VIF_MAX_DEVS 2

typedef struct {
    uint32_t intf_mode;         // as the sensor's pad information
    uint32_t work_mode;         // stored (3 = one channel, real time)
    uint32_t hdr_mode;
    uint32_t parallel_clk_edge;
    uint32_t parallel_multiplex;
    uint32_t mipi_word;         // the MIPI word of the pad information
} mi_vif_dev_attr_t;

typedef struct {
    mi_rect_t capture;          // part of the sensor picture taken
    uint32_t out_width, out_height; // scaled to this size
    uint32_t capture_field;     // stored (3 = frame)
    uint32_t pixel_format;      // a raw Bayer format or MI_PIXEL_YUV420SP; frames are handed on as NV12
} mi_vif_port_attr_t;

int mi_vif_set_dev_attr(uint32_t dev, const mi_vif_dev_attr_t *attr);
int mi_vif_get_dev_attr(uint32_t dev, mi_vif_dev_attr_t *attr);
int mi_vif_enable_dev(uint32_t dev);
int mi_vif_disable_dev(uint32_t dev);
int mi_vif_set_chn_port_attr(uint32_t chn, uint32_t port, const mi_vif_port_attr_t *attr);
int mi_vif_get_chn_port_attr(uint32_t chn, uint32_t port, mi_vif_port_attr_t *attr);
int mi_vif_enable_chn_port(uint32_t chn, uint32_t port);
int mi_vif_disable_chn_port(uint32_t chn, uint32_t port);

#ifdef __cplusplus
}
#endif
