// StgDisk, the disk manager's thread "disk_manager": it takes "online",
// "offline" and "format" messages from its queue and brings the card up
// (mount, layout choice, card checks, index checks and build), takes it down
// (stop the card's users, wait for them, unmount) or formats it (FAT32 with
// preallocated files, index files and header, checks and build), keeping the
// disk object's status, detect status, online flag, mode and progress.
//
// Every card change runs on that thread, one message at a time. The queue
// is a RingObject with a counting semaphore; status words are plain words
// read by other threads.
#pragma once

#include <stdint.h>

#include "storage/card/stg_disk.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { STGDISK_MSG_ONLINE = 1, STGDISK_MSG_OFFLINE = 2, STGDISK_MSG_FORMAT = 3, STGDISK_QUEUE = 30 };

typedef struct StgDiskMsg {
    int32_t type;
    int32_t value;
} StgDiskMsg;

// Starts the thread and its queue (StgDisk_Init calls it); 0 or -1.
int StgDisk_TaskStart(void);
// Stops and joins it (StgDisk_Exit calls it).
void StgDisk_TaskStop(void);

int StgDisk_PostMsg(int32_t type, int32_t value);
int StgDisk_PostFormatMsg(void);
// "unknown", "online", "offline", "format", "invalid".
const char *StgDisk_MsgName(int32_t type);
void StgDisk_SetFormatProgress(int32_t percent);
// Messages the thread has finished (tests wait on it).
uint32_t StgDisk_Processed(void);

int StgDisk_CheckCid(void);
int StgDisk_CheckCsd(void);
int StgDisk_MountDisk(void);
int StgDisk_UnmountDisk(void);
int StgDisk_Add(void);
int StgDisk_AddDiskV2(void);
int StgDisk_Format(void);
// Zeroes the first eight bytes of each of the `count` data files a format
// made, so that none reads as a recording; stops at the first that fails.
// 0 or -1.
int StgDisk_CleanDataFiles(uint32_t count);
// The card leaves: users stopped, index closed, unmounted, online 0.
void StgDisk_Remove(void);
void StgDisk_ShowManager(void);
void StgDisk_ShowDisk(void);
// The checks a card passes before use: sys.bin, the sys01.bin layout and
// its CRC, then the memory index built. 0, or -1 with the failed check's
// exception code in *exc.
int StgDisk_CardChecks(int *exc);

// What the card's users (recorder, playback) do when the card comes and
// goes; the recording and playback code fill it. Empty slots do nothing.
typedef struct StgDiskUsers {
    void (*stop)(void);          // recording and playback stop, files closed
    void (*start)(void);         // playback allowed, recording started
} StgDiskUsers;
void StgDisk_SetUsers(const StgDiskUsers *users);

#ifdef __cplusplus
}
#endif
