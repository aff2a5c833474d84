// StgDisk: the disk manager of the card's own store. This file holds what
// the write path needs of it: the manager record, availability of the card
// for recording, the disk reference that every user of the card holds while
// it works on it, and the wait for that reference to drop.
//
// StgDisk_Init and StgDisk_Exit also start and stop the "disk_manager"
// thread with its message queue (card add, remove and format,
// stg_diskmgr.h).
//
// The reference count lives in the disk object and changes under the disk
// table's mutex; status, detect status and mode are plain words.
#pragma once

#include <stdint.h>

#include "storage/card/stm_disk_table.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct StgDiskManager {
    int initialised;
    int running;
    int v1_layout;        // the mounted card uses the older layout
    stm_disk *disk;
} StgDiskManager;

StgDiskManager *StgDisk_GetManager(void);
int StgDisk_Init(void);
void StgDisk_Exit(void);
// 0 when the manager is initialised, the disk is writable and its status is
// 2 (normal) or 3 (full); else -1.
int StgDisk_IsAvailable(void);
void StgDisk_RefTake(void);
void StgDisk_RefRelease(void);
int32_t StgDisk_RefCount(void);
// 0 when the reference count is or becomes 0; 1 after min(seconds, 30) s.
int StgDisk_WaitDiskFree(uint32_t seconds);
void StgDisk_SetStatus(int32_t status);
void StgDisk_SetDetectStatus(int32_t value);
void StgDisk_SetMode(int32_t mode);
void StgDisk_SetOnline(int32_t online);
// Disk status names: "offline" .. "insufficient", else "invalid".
const char *StgDisk_StatusName(int32_t status);
// 1 when the mounted card uses the older layout.
int StgDisk_IsV1Layout(void);

#ifdef __cplusplus
}
#endif
