// Interim form of the older card layout's entries that the recorder calls:
// storage descriptors (stm_open and its closes) over a plain descriptor
// table, the older layout's block and picture writes (stm_write,
// stm_write_photo: no older-layout writer exists, so both fail), the
// open-event table's longest entry, and the detection-snapshot index
// calls (they do nothing). The older-layout issues replace this file (and
// rec_v1_interim.cpp) with the storage-context pool, the writers and the
// snapshot index.
//
// Descriptors are taken and given back on the record thread and the event
// loop; the table has a mutex.
#pragma once

#include <stdint.h>

#include "storage/record/rec_gop_block.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { STM_FD_MAX = 1024 };
// Storage types.
enum { STM_TYPE_VIDEO = 0, STM_TYPE_PICTURE = 1, STM_TYPE_CROSSLINE = 2, STM_TYPE_MSG_PUSH = 3 };

// Descriptor 0 .. 1023, or -1 (mode above 1, no free descriptor).
int stm_open(uint32_t chn, uint32_t type, uint32_t flags, uint32_t mode);
// Descriptors of 1024 or more, and free ones, are ignored.
void stm_close(int fd);
void stm_close_photo(int fd);
// Open descriptors (tests).
int stm_open_count(void);

// The picture handed to stm_write_photo.
typedef struct StmPhotoRequest {
    const uint8_t *data;
    uint32_t length;
    uint32_t start_time;
    uint32_t kind;            // 0 H.264, 2 H.265 key frame
    uint64_t mask[2];         // event bit of the type
} StmPhotoRequest;
int stm_write(int fd, RecGopBlock *video, RecGopBlock *audio, void *result);
int stm_write_photo(int fd, const StmPhotoRequest *req, uint8_t result[80]);
// 1 when an open event entry of the older layout spans `seconds` or more.
int stm_open_event_longer_than(uint32_t chn, uint32_t seconds);
// The older-layout index write of the open MP4 file (index flush).
int stm_flush_index(int fd);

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
