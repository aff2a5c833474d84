// System part of the media interface: start and stop of the whole media
// system, the media clock, bindings between module ports, output queues of
// raw frames, and the private memory pools.
#pragma once

#include <stdint.h>

#include "platform/mi/mi_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    char version[64];
} mi_sys_version_t;

// Brings the media system up. Every other module's set-up call fails with
// MI_E_NOT_INIT before it. A second call returns MI_E_EXIST.
int mi_sys_init(void);
// The chip's name for it, as the image code calls it: 0 also when the media
// system is up already (the pipeline brought it up).
int MI_SYS_Init(void);
// Stops everything still running (sensors, encoders, audio) and forgets all
// channels, bindings, regions and pools; MI_E_NOT_INIT when not up.
int mi_sys_exit(void);
int mi_sys_get_version(mi_sys_version_t *out);

// Media clock, in microseconds. It runs with the monotonic clock; its origin
// is set by mi_sys_init_pts_base (the value the clock reads now) and nudged by
// mi_sys_sync_pts. Every frame of the pipeline is stamped with it.
int mi_sys_get_cur_pts(uint64_t *pts_us);
int mi_sys_init_pts_base(uint64_t pts_us);
int mi_sys_sync_pts(uint64_t pts_us);

// Bind types.
enum {
    MI_BIND_FRAME = 1,      // frame by frame through memory
    MI_BIND_REALTIME = 4,   // real-time link between hardware blocks
    MI_BIND_HW_RING = 16,   // hardware ring of `bind_param` lines
};

// Binds an output port to the input of another module: VIF port -> VPE
// channel, VPE port -> VENC channel / DIVP channel, DIVP port -> VENC
// channel. Frames pass at dst_fps out of src_fps (every frame when dst_fps
// is not below src_fps). The destination's port field is ignored.
// MI_E_EXIST when the destination already has a source; MI_E_UNEXIST when
// either end does not exist; MI_E_INVALID for a bad type or a zero rate.
int mi_sys_bind_chn_port(const mi_chn_port_t *src, const mi_chn_port_t *dst,
                         uint32_t src_fps, uint32_t dst_fps, uint32_t bind_type, uint32_t bind_param);
int mi_sys_unbind_chn_port(const mi_chn_port_t *src, const mi_chn_port_t *dst);

// Output depth of a port: the port keeps up to `user_depth` frames for the
// caller to take with mi_sys_chn_output_port_get_buf (0: none are kept; the
// oldest is dropped when full). `queue_depth` is stored. Applies to VIF, VPE
// and DIVP output ports, and to the audio input ({MI_MOD_AI, dev, chn, 0}),
// whose frame queue holds `queue_depth` frames.
int mi_sys_set_chn_output_port_depth(const mi_chn_port_t *port, uint32_t user_depth, uint32_t queue_depth);
int mi_sys_get_chn_output_port_depth(const mi_chn_port_t *port, uint32_t *user_depth, uint32_t *queue_depth);

enum { MI_SYS_BUF_FRAME = 0, MI_SYS_BUF_RAW = 1 };

// One raw frame taken from an output port. The frame is NV12 in one
// contiguous block: plane[0] is the Y plane (stride[0] bytes a row), plane[1]
// the interleaved U/V plane right after it; `size` covers both
// (width * height * 3 / 2). Valid until mi_sys_chn_output_port_put_buf.
typedef struct {
    uint32_t kind;          // MI_SYS_BUF_FRAME (this implementation hands out frames only)
    uint32_t width, height;
    uint32_t pixel_format;  // MI_PIXEL_YUV420SP
    uint8_t *plane[2];
    uint32_t stride[2];
    uint32_t size;
    uint64_t pts_ns;        // media clock, nanoseconds
    uint64_t seq;           // sensor frame number
} mi_sys_buf_t;

typedef uint64_t mi_sys_buf_handle_t;

// Takes the oldest queued frame of a port without waiting: MI_E_NO_DATA when
// none is queued.
int mi_sys_chn_output_port_get_buf(const mi_chn_port_t *port, mi_sys_buf_t *buf, mi_sys_buf_handle_t *handle);
int mi_sys_chn_output_port_put_buf(mi_sys_buf_handle_t handle);

// A descriptor that polls readable while the port has a queued frame. Each
// call returns a new descriptor; close it with mi_sys_close_fd.
int mi_sys_get_fd(const mi_chn_port_t *port, int *fd);
int mi_sys_close_fd(int fd);

// Private memory pools. Configuration types:
enum {
    MI_MMA_CFG_VENC_RING = 0,   // VPE-to-encoder ring pool (size only)
    MI_MMA_CFG_CHN = 1,         // per-channel heap of a module
    MI_MMA_CFG_DEV = 2,         // per-device heap of a module
    MI_MMA_CFG_OUTPUT_PORT = 3, // per-channel-port output pool of a module
};

typedef struct {
    uint32_t config_type;   // MI_MMA_CFG_*
    uint32_t module;        // mi_module_t (not read for MI_MMA_CFG_VENC_RING)
    uint32_t dev, chn, port;
    char heap_name[32];
    uint32_t size;          // bytes
    uint32_t create;        // 1 reserve, 0 release
} mi_sys_mma_config_t;

// Records a pool reservation (create 1) or its release (create 0). No memory
// is reserved here; the recorded sizes are readable with mi_debug_mma_*.
// Releasing a pool that was never reserved returns MI_E_UNEXIST.
int mi_sys_config_private_mma_pool(const mi_sys_mma_config_t *cfg);

#ifdef __cplusplus
}
#endif
