// The SD card watch: the thread "disk_exception" looks at the disks once a
// second, publishes the card status (StmSdStatus, "/sd_available"), starts
// and stops the recorder when the card becomes usable or unusable, plays
// the voice prompts for an abnormal or unformatted card and sends the card
// push messages (0x5003). The storage's other push texts (event with a
// picture, message without one) and the cloud-storage uploading flag they
// carry live here too.
//
// The thread runs alone; StmSdStatus has its own mutex (readers run on many
// threads); the 0x500a and 0x5005 handlers run on the event loop and only
// store words.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// StmSdStatus
enum {
    STM_SD_OFFLINE = 0,
    STM_SD_UNFORMATTED = 1,
    STM_SD_NORMAL = 2,
    STM_SD_FULL = 3,
    STM_SD_ABNORMAL = 4,
    STM_SD_FORMATTING = 5,
    STM_SD_INSUFFICIENT = 6,
};

#define SD_PROMPT_ABNORMAL "/lib/audio/sd_abnormal.g711"
#define SD_PROMPT_NOT_FORMATTED "/lib/audio/sd_not_formated.g711"
enum { SD_PROMPT_PRIORITY = 770 };

int disk_exception_init(void);
void disk_exception_deinit(void);
// Only disk 1 counts.
void disk_status_set(int disk_id, uint32_t status);
// 1 while StmSdStatus is 2 or 3.
int stm_sd_is_available(void);
uint32_t stm_get_sd_status(void);
// "offline", "unformatted", "normal" (2 and 3), "abnormal", "formatting",
// "insufficient"; "abnormal" for anything else.
const char *stm_get_sd_status_name(void);
void ds_update_sd_available_info(void);

// {"msgSubType":..,"msgType":..,"time":..} on 0x5003; 0 or -1.
int push_msg(int msg_type, uint64_t msg_sub_type, uint32_t time);
// Kind 1 card abnormal or unformatted, 2 space insufficient; 0 or -1.
int push_sd_msg(int kind);
// "F" + the event push text with the picture's resource id, on 0x5003.
int mp_push_event(uint32_t disk_id, uint32_t file_id, uint32_t entry_id, int msg_type, uint64_t msg_sub_type,
                  uint32_t time);
// Builds the text of mp_push_event into `buf`; its length, or -1.
int mp_push_event_text(char *buf, size_t size, uint32_t disk_id, uint32_t file_id, uint32_t entry_id, int msg_type,
                       uint64_t msg_sub_type, uint32_t time);
int cstg_is_uploading_reload(void);
uint32_t cstg_is_uploading(void);

int disk_watch_cloud_cb(uint32_t id, const void *data, uint32_t len);
int disk_watch_time_cb(uint32_t id, const void *data, uint32_t len);

// ---- one pass of the watch, without threads, clocks or messages

typedef struct DiskWatchDisk {
    int present;              // online
    int32_t status;           // disk status 0 .. 6
    int32_t detect;           // detect status
    int has_free;             // the video partition has space left
} DiskWatchDisk;

typedef struct DiskWatchState {
    int32_t last_s1;
    int32_t last_detect;
    int applied;              // the status of disk 1 was handed to the recorder
    uint32_t insufficient_time;   // monotonic seconds of the space push, 0 none
    uint32_t abnormal_time;       // of the first note or the last abnormal push, 0 none
    int abnormal_sent;
    int countdown;            // prompt countdown 0 .. 3
    uint32_t last_card_events;    // card_events of the previous pass
} DiskWatchState;

typedef struct DiskWatchInput {
    DiskWatchDisk disk[2];
    uint32_t now;             // monotonic seconds
    int connected;            // cloud connection state
    int calibrated;           // clock set by a real time source
    int overwrite;            // loop recording allowed
    int recorder_ready;       // the recorder is initialised
    uint32_t card_events;     // the storage module's card adds and removals so far
} DiskWatchInput;

typedef struct DiskWatchActions {
    int push_kind;            // 0 none, 1 abnormal, 2 insufficient
    const char *prompt;       // a prompt to play now, or NULL
    int apply;                // hand status s1 to the recorder
    int32_t s1;
    int32_t s2;
} DiskWatchActions;

void disk_watch_step(DiskWatchState *st, const DiskWatchInput *in, DiskWatchActions *out);

// What the watch does with the status (the storage module fills them:
// recorder start and stop, the RTSP sessions' close); tests replace them.
typedef struct DiskWatchHooks {
    void (*record_start)(void);
    void (*record_stop)(void);
    void (*close_rtsp_sessions)(void);
    int (*clip_service_level)(void);
} DiskWatchHooks;
// NULL restores the defaults (the recorder, and the RTSP server's hooks
// below).
void disk_watch_set_hooks(const DiskWatchHooks *hooks);
// The RTSP server gives its "close all sessions" and the cloud clip-service
// level it reads at its start (the store does not link the servers or the
// cloud client); without them the level counts as 0.
void stm_set_rtsp_close_hooks(void (*close_all)(void), int (*clip_level)(void));
// The storage module's card add or removal (its disk users' start and
// stop). A card swapped between two passes of the watch shows the same
// status on both, so presence and status alone would miss it: the next pass
// treats the card as new, hands its status over again and runs at once.
void disk_watch_card_event(void);
// Runs one pass of the thread's loop body now (tests).
void disk_watch_poll(void);

#ifdef __cplusplus
}
#endif
