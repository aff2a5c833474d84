// The storage's own reader on the JPEG snapshot stream, so detection
// snapshots can be written to the card as JPEG files. The recorder starts
// it in record_init and stops it in rec_chn_deinit; one snapshot is held at
// a time.
//
// The hold is guarded by a mutex: saves come from the record thread and the
// console.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "media/jpeg/jpeg_stream.h"
#include "platform/mi/ringbuffer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SdSnapshot {
    const uint8_t *data;      // the JPEG bytes (16 bytes into the ring unit)
    uint32_t length;
    ringbuffer_unit_t unit;
} SdSnapshot;

int sd_init_jpeg_stream(void);
// Detaches the reader and drops one reference of the stream.
void sd_deinit_jpeg_stream(void);
// Holds the newest JPEG; -1 while another is held or when there is none.
int sd_snapshot_build_data(SdSnapshot *out);
void sd_snapshot_release(SdSnapshot *snap);
// Writes the newest JPEG to `path` (a device path); 0 or -1.
int sd_snapshot_save(const char *path);

// The stream parameters for the main stream's resolution text ("W*H") and
// the first word of "/picture/jpeg" (`have_jpeg` 0 when unreadable).
void sd_jpeg_params(const char *resolution, int have_jpeg, uint32_t jpeg_word, JpegStreamParams *out);

#ifdef __cplusplus
}
#endif
