// The GOP block record the record thread builds per block and hands to the
// card writers (one for the video block, one for the audio block).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    REC_EVENT_TYPES = 87,
    REC_EVENT_KINDS = 21,
};

// Event states per type: 0 none, 1 starts in this block, 2 goes on, 3 ends
// in this block, 4 ends because the file is split.
typedef struct RecGopBlock {
    uint8_t event_state[REC_EVENT_TYPES];
    uint32_t start_time;       // UTC seconds
    uint32_t end_time;
    uint32_t unit_count;
    uint8_t codec;             // 0 H.264, non-zero H.265
    uint8_t new_file;          // the record thread asks for a new file
    uint32_t total;            // bytes of the block
    const uint8_t *first;      // the first unit, at its 24-byte header
    uint32_t no_detection;     // no alarm type 2 .. 86 is active
    uint32_t timed;            // the plan type 1 is not idle
    uint32_t detection;        // some alarm type 2 .. 86 is active or ending
    uint8_t kinds[REC_EVENT_KINDS];   // per event kind 0 .. 20
    uint32_t reserved[8];      // zero from the record thread; the writers' own results
} RecGopBlock;

#ifdef __cplusplus
}
#endif
