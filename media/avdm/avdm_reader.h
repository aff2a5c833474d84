// Readers of the stream buffers.
//
// A reader follows one stream buffer with a cursor of its own, either one
// frame (unit) at a time or one GOP (block) at a time. It never blocks in
// these calls: it asks, gets a result code, and waits for its wake callback
// before asking again. What it is given stays valid while it holds the
// reference the call took; nothing is copied on the read side.
//
// Typical unit reader:
//     avdm_reg_unit_cb(idx, wake, arg);
//     for (;;) {
//         while ((r = avdm_attach_next_unit(idx, &cur, &desc)) == 0 || r == -4)
//             send(desc.data + AVDM_UNIT_HEADER_LEN, desc.size - AVDM_UNIT_HEADER_LEN);
//         wait for wake();
//     }
//     avdm_detach_unit(idx, &cur); avdm_unreg_unit_cb(idx, wake);
//
// Every call takes the buffer index first (AVDM_TYPE_*) and returns one of
// the AVDM_E* codes. A cursor is used by one thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result codes of every reader call.
enum {
    AVDM_OK = 0,
    AVDM_EARG = -1,          // bad index, empty slot, missing pointer, cursor still attached
    AVDM_ENOTRUN = -2,       // the buffer's stream is not running
    AVDM_ENONE = -3,         // nothing new (or empty); the cursor keeps its place
    AVDM_EOVERWRITTEN = -4,  // data lost: the cursor now holds the newest unit or block
    AVDM_EINVALID = -5,      // the held unit is no longer valid (or the block has no data)
};

// Buffer indexes.
enum {
    AVDM_TYPE_MAIN = 0,
    AVDM_TYPE_MINOR = 1,
    AVDM_TYPE_THIRD = 2,
    AVDM_TYPE_AUDIO = 3,
    AVDM_TYPE_COUNT = 4,
};

// Every stored frame is preceded in the buffer by this header; multi-byte
// fields are big-endian.
//   0-7   presentation time, u64, microseconds
//   8-11  payload length, u32
//   12    media: 0 video, 1 audio
//   13    video frame type as received (1 key, 2 predicted); 0 for audio
//   14-15 CRC-16 of the payload (platform crc16), key frames only, else 0
//   16-23 zero
#define AVDM_UNIT_HEADER_LEN 24
enum { AVDM_MEDIA_VIDEO = 0, AVDM_MEDIA_AUDIO = 1 };

typedef struct AvdmUnitHeader {
    uint64_t pts;
    uint32_t length;
    uint8_t media;
    uint8_t frame_type;
    uint16_t crc;
} AvdmUnitHeader;

// Reads a header from `len` bytes at `p`: 0, or -1 when fewer than 24 bytes
// are given or a pointer is missing.
int avdm_unit_header_read(const uint8_t *p, size_t len, AvdmUnitHeader *out);
// Writes the 24 bytes of `h` at `p` (reserved bytes zero).
void avdm_unit_header_write(uint8_t *p, const AvdmUnitHeader *h);

// One frame as handed to a reader.
typedef struct AvdmUnitDesc {
    const uint8_t *data;     // its AvdmUnitHeader; the payload follows
    uint32_t size;           // payload length + AVDM_UNIT_HEADER_LEN
    uint64_t pts;            // microseconds
    int64_t time;            // wall-clock seconds when stored
    uint32_t reserved[2];
} AvdmUnitDesc;

// One GOP (video) or the audio of one GOP.
typedef struct AvdmBlockDesc {
    uint32_t start_time;     // wall-clock seconds of the first unit
    uint32_t end_time;       // wall-clock seconds of the last unit
    uint32_t unit_count;     // 0 for a virtual block (no audio during the GOP)
    const uint8_t *data;     // header of the first unit; units follow one another
    uint32_t bytes;          // bytes of its units; 0 for a block without units
    uint32_t reserved;
    uint64_t first_pts;      // presentation time of the first unit, microseconds
    uint32_t codec;          // AVDC_CODEC_*
    union {
        uint32_t frame_type; // video: type of the first frame
        uint32_t channels;   // audio
    };
    union {
        uint32_t first_size; // video: stored size of the first unit
        uint32_t sample_rate;// audio: AVDC_SAMPLE_RATE_*
    };
    uint32_t bits_per_sample;// audio; 0 for video
    uint64_t video_pts;      // video: first presentation time again; audio 0
    uint64_t gop_duration;   // video: microseconds up to the key frame that closed it
} AvdmBlockDesc;

// A reader's place in a buffer; zero it before the first use. The same
// record serves the unit and the block interface.
typedef struct AvdmUnitCursor {
    uint64_t first_pts;      // video: first presentation time of the GOP
    uint32_t start_time;     // wall-clock seconds of the last attached block
    uint32_t end_time;
    uint16_t block_seq;      // sequence of the last attached block
    uint8_t pre_count;       // pre-record blocks found by the last pre attach
    void *node;              // the unit or block it stands on
    uint16_t node_seq;       // that node's sequence when attached
    uint8_t attached;        // 1 while it holds its reference
    uint8_t holds_data;      // block cursor: also holds the data reference
    uint32_t codec;          // AVDC_CODEC_* of the stream, set at every unit attach
    uint8_t node_kind;       // internal: what `node` is
    uint32_t generation;     // internal: the buffer's life `node` belongs to
} AvdmUnitCursor;
typedef AvdmUnitCursor AvdmBlockCursor;

// Wake callback: runs on the writer's thread with the writer's locks held,
// so it must only wake its reader (write a byte to a socket, signal a
// condition) and never call back into the buffers.
typedef void (*AvdmWakeCallback)(void *arg);

// ---- unit interface ----
int avdm_attach_next_unit(int index, AvdmUnitCursor *cursor, AvdmUnitDesc *desc);
int avdm_attach_pre_unit(int index, AvdmUnitCursor *cursor, AvdmUnitDesc *desc);
int avdm_detach_unit(int index, AvdmUnitCursor *cursor);
// One more reference on the cursor's unit, so it stays valid after the
// cursor moves on; released by avdm_detach_one_unit.
int avdm_attach_one_unit(int index, AvdmUnitCursor *cursor);
int avdm_detach_one_unit(int index, AvdmUnitCursor *cursor);
int avdm_unit_is_valid(int index, AvdmUnitCursor *cursor);
int avdm_get_unit_pts(int index, uint64_t *pts);
int avdm_reg_unit_cb(int index, AvdmWakeCallback cb, void *arg);
int avdm_unreg_unit_cb(int index, AvdmWakeCallback cb);

// ---- block interface ----
int avdm_attach_next_block(int index, AvdmBlockCursor *cursor, AvdmBlockDesc *desc);
int avdm_attach_pre_block(int index, AvdmBlockCursor *cursor, AvdmBlockDesc *desc);
int avdm_detach_block(int index, AvdmBlockCursor *cursor);
int avdm_reg_block_cb(int index, AvdmWakeCallback cb, void *arg);
int avdm_unreg_block_cb(int index, AvdmWakeCallback cb);

#ifdef __cplusplus
}
#endif
