// JPEG_STREAM: the newest JPEG pictures of stream 9 in a ring that several
// readers share. The first start creates the stream and the ring, later
// starts with the same parameters count a reference, the last stop tears it
// down. Readers attach by the ring's number and take the newest picture.
//
// Threads: start, stop, attach and detach run on the callers' threads (event
// loop, storage and cloud threads); pictures are pushed from stream 9's
// capture thread; the ring service serialises units between them.
#pragma once

#include <stdint.h>

#include "platform/mi/ringbuffer.h"

#ifdef __cplusplus
extern "C" {
#endif

// The ring's number, also the number readers attach by.
#define JPEG_RING_ID 200910

// What a caller starts the stream with.
typedef struct JpegStreamParams {
    uint32_t width;
    uint32_t height;
    uint32_t ring_param;    // size of the ring (the memory-card snapshots pass 262144)
    uint32_t fps_num;
    uint32_t fps_den;
} JpegStreamParams;

// One ring unit per picture, multi-byte fields big-endian:
// 0 u64 presentation time (µs), 8 u32 JPEG length, 12 u32 (not written),
// 16 the JPEG bytes.
#define JPEG_UNIT_HEADER 16

int start_jpeg_stream(const JpegStreamParams *params);
int stop_jpeg_stream(void);
int attach_jpeg_ring_buffer(ringbuffer_reader_t *reader);
int detach_jpeg_ring_buffer(ringbuffer_reader_t *reader);
// Clears the descriptor and fills it with the newest unit for this reader:
// the ring service's result.
int get_newest_jpeg(ringbuffer_reader_t *reader, ringbuffer_unit_t *unit);
int release_a_jpeg(ringbuffer_reader_t *reader, ringbuffer_unit_t *unit);
// The parameters the running stream was first started with (a start with
// them counts one more reference): 0, or -1 when no stream runs.
int jpeg_stream_get_params(JpegStreamParams *out);
// Width and height of the running stream (after rounding); -1 for null.
int jpeg_stream_get_resolution(uint32_t out[2]);

#ifdef __cplusplus
}
#endif
