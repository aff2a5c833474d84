// Interim form of the older card layout's entries that the recorder calls
// and that are not built yet: the picture write (stm_write_photo fails: no
// older-layout picture writer exists yet) and the detection-snapshot index
// calls (they do nothing). The older-layout work that builds the picture
// writer and the snapshot index replaces this file and rec_v1_interim.cpp.
// Descriptors and the block write are stm_v1_write.h.
#pragma once

#include <stdint.h>

#include "storage/card/stm_v1_write.h"
#include "storage/record/rec_gop_block.h"

#ifdef __cplusplus
extern "C" {
#endif

// The picture handed to stm_write_photo.
typedef struct StmPhotoRequest {
    const uint8_t *data;
    uint32_t length;
    uint32_t start_time;
    uint32_t kind;            // 0 H.264, 2 H.265 key frame
    uint64_t mask[2];         // event bit of the type
} StmPhotoRequest;
int stm_write_photo(int fd, const StmPhotoRequest *req, uint8_t result[80]);

// Detection-snapshot index.
int SnapshotIndexMod_Init(void);
void SnapshotIndexMod_Exit(void);
void SnapshotIndex_ClipEnd(void);
void SnapshotIndex_EventState(uint32_t kind, uint32_t status);
void SnapshotIndex_BlockWritten(uint32_t start, uint32_t end, uint32_t no_detection);
uint32_t SnapshotIndex_EventTime(void);
// The snapshot index's event-type switch (console "dbg_trigger_event").
uint32_t SnapshotIndex_TypeOfNumber(uint32_t n);
void SnapshotIndex_Show(void);
int SnapshotIndex_Search(uint32_t t0, uint32_t t1, uint32_t i0, uint32_t i1);

#ifdef __cplusplus
}
#endif
