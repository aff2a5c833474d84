// StgMod: the entry of the card's own store for the rest of the system. The
// record thread hands it one GOP block at a time (StgMod_Write); it picks and
// prepares the data file, has the recording glue append the block, accounts
// the bytes in the in-memory index and feeds the event context. It also
// stores and reads event pictures, changes the event mask of a stored event
// and switches the card into overwrite (loop) mode once every data file has
// been used.
//
// StgMod_Write, the file preparation and the event processing run on the
// record thread; picture reads and event changes come from the API and
// console threads. Every card access holds the disk reference.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/mi/ringbuffer.h"
#include "storage/card/stm_records.h"
#include "storage/record/rec_gop_block.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    STGMOD_OK = 0,
    STGMOD_FAIL = -1,
    STGMOD_FULL = -3,
    STGMOD_IO = -4,
};

int StgMod_Init(void);
void StgMod_Exit(void);
int StgMod_Write(RecGopBlock *video, RecGopBlock *audio);
int StgMod_PrepareNexFile(uint32_t start_time, int h265);
// Writes the MP4 index and syncs the events; with end_events the open
// events are ended first.
int StgMod_FinishFile(int end_events);
int StgMod_WritePic(event_entry *entry);

typedef struct StgPicResult {
    uint8_t *buf;     // malloc'd, the caller frees it
    uint32_t len;
} StgPicResult;
int StgMod_ReadPic(uint32_t pic_id, StgPicResult *out);
int StgMod_ModifyEvent(uint32_t start_time, uint64_t mask);
int StgMod_UpdateOverlapStatus(int value);
// 0 valid, -1 invalid, 1 not checked.
int StgMod_CheckMp4File(int file_id);
void StgMod_DropCache(void);
// "/tmp/mnt/harddisk_1/%04d%02d%02d_%02d%02d%02d_zt%05d.mp4" of the local
// time of `start_time`; -1 for a negative id or no buffer.
int StgMod_MakeMp4FileName(int file_id, uint32_t start_time, char *buf, size_t size);
int MP4FileWrap_Open(const char *path, uint32_t marks, int h265);
// Whether the disk's index file of the older layout is readable and
// writable: 0 yes, 1 no. Needs the older layout's index operations, which
// are not in this store yet: answers 1.
int StgMod_CheckIndexAccess(int disk_id);

// Where event pictures come from: the JPEG snapshot ring through the JPEG
// stream by default. A tool that fills the ring itself gives its own.
typedef struct StgModJpegSource {
    int (*get)(ringbuffer_unit_t *unit);
    int (*release)(ringbuffer_unit_t *unit);
} StgModJpegSource;
void StgMod_SetJpegSource(const StgModJpegSource *src);

#ifdef __cplusplus
}
#endif
