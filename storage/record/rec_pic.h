// The stored picture of an event for the HTTP streaming server's picture
// download: from the picture store on a card of the current layout, from
// the detection-snapshot files on one of the older layout. Any thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RecSnapshot {
    uint8_t *data;       // malloc'd; the caller frees it
    uint32_t size;
    uint32_t valid;      // 1 when a picture was found
} RecSnapshot;

// 0 (valid 1 with a picture, valid 0 without one), -1 for a missing result.
int rec_get_snapshot(uint32_t event_id, RecSnapshot *out);
int rec_get_snapshot_v1(uint32_t event_id, RecSnapshot *out);
int rec_get_snapshot_v2(uint32_t event_id, RecSnapshot *out);

#ifdef __cplusplus
}
#endif
