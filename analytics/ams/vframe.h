// vframe: the frame source of the analytics. It opens the analytics video
// stream (stream 2, small YUV pictures), copies each picture into a ring of
// four frame slots on the media thread, wakes "ams", and on "ams" publishes
// every queued frame on channel 1 as a VframeDesc. It follows the lens mask
// (no stream while the lens is masked), the rotation of the picture and the
// framework's stop, start and reset requests.
//
// Threads: the media thread ("algo_recv") writes slots and moves the tail;
// "ams" reads slots and moves the head. Each side moves only its own index
// (atomics); the frame source's one mutex guards the reference counts and
// the slot being written, so a ring reset on "ams" never meets a copy in
// progress.
#pragma once

#include <stdint.h>

#include <atomic>

#include "media/avdc/avdc_types.h"

struct AvdcHandler;

extern "C" {

typedef struct VframeDesc {
    uint64_t pts;
    uint16_t ref_count;
    uint16_t collect_type;
    uint8_t *y;
    uint8_t *u;
    uint8_t *v;
} VframeDesc;

#define VFRAME_RING_SLOTS 4

typedef struct VframeRing {
    VframeDesc slot[VFRAME_RING_SLOTS];
    std::atomic<uint8_t> head;   // oldest queued frame ("ams")
    std::atomic<uint8_t> tail;   // slot written next (media thread)
    uint8_t *data;
    uint32_t slot_size;          // luma + 2 x chroma
    uint32_t frame_size;         // the collect size
} VframeRing;

uint32_t vframe_calc_len(uint32_t type, uint32_t width, uint32_t height);
int vframe_ring_init(uint32_t collect_type, uint32_t width, uint32_t height, VframeRing *ring);
int vframe_ring_deinit(VframeRing *ring);
int vframe_ring_reset(VframeRing *ring);
VframeDesc *vframe_ring_get_tail(VframeRing *ring);
int vframe_ring_move_tail(VframeRing *ring);
VframeDesc *vframe_ring_get_first(VframeRing *ring);
int vframe_ring_move_head(VframeRing *ring);
int vframe_ring_get_num(VframeRing *ring);
int vframe_ring_set_desc(uint32_t idx, uint64_t pts, uint32_t type, const uint8_t *data, uint32_t len,
                         VframeDesc *slot);
int vframe_ring_set_desc_seperate(uint32_t idx, uint64_t pts, uint32_t type, const uint8_t *ydata,
                                  const uint8_t *uvdata, uint32_t ylen, uint32_t uvlen, VframeDesc *slot);

int vframe_init_dev(uint32_t idx);
void vframe_deinit_dev(uint32_t idx);
int vframe_control_dev(uint32_t idx, uint32_t type, uint32_t op);
struct AmsCallbackEntry;
int vframe_new_data_cb(uint32_t idx, void *data, uint32_t ch, struct AmsCallbackEntry *entry);
int vframe_recv_cb(void *arg, const AvdcVideoFrame *frame);
int vframe_lens_mask_cb(uint32_t id, const void *data, uint32_t len);
int vframe_stream_control(uint32_t idx, int on);
int vframe_ring_attach_desc_dev(uint32_t idx, VframeDesc *desc);
int vframe_ring_detach_desc_dev(uint32_t idx, VframeDesc *desc);

// The driver's registration: the configuration section, the data driver
// "vframe" and its channel-0 subscription.
void vframe_main(void);

// Tests: the ring of a device, whether the stream is open, the pending reset.
VframeRing *vframe_test_ring(uint32_t idx);
int vframe_stream_running(uint32_t idx);
int vframe_pending_reset(uint32_t idx);
uint32_t vframe_frame_size(uint32_t idx);
}
