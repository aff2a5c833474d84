// The recorder: its event state machine (one record per event type with
// its state, post-event delay and 40-second safety timeout, the recording
// mode of the record plan, the record status "pre"/"recording" that wakes
// or parks the record thread), the thread "record" that moves GOP blocks of
// the main video and the audio stream buffers to the card, and its life
// cycle.
//
// Message handlers, console commands and the event timers run on the event
// loop; the records and bitmaps of the channel are guarded by the channel
// mutex, which the record thread takes when it copies the event states. The
// record context has four mutex/condition pairs (status, video, audio, run
// state); the channel mutex is always taken before the status mutex.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "storage/record/rec_gop_block.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    REC_TYPE_PLAN = 1,       // continuous recording of the record plan
    REC_TYPE_ALARM = 2,      // the collective alarm type
    REC_EVENT_TIMEOUT = 40,  // seconds an event lasts without a refresh
};

// Event record states.
enum { REC_EV_IDLE = 0, REC_EV_ACTIVE = 1, REC_EV_ENDED = 3, REC_EV_ENDING = 7 };
// Record status.
enum { REC_STATUS_PRE = 0, REC_STATUS_RECORDING = 1, REC_STATUS_DELAY = 2 };
// Run state.
enum { REC_RUN_RUNNING = 0, REC_RUN_STOPPED = 1, REC_RUN_EXITING = 2 };

typedef struct RecEventRecord {
    uint8_t state;
    uint8_t type;
    uint32_t chn;
    uint32_t entry_open;
    int32_t timer;            // -1 none
    uint32_t start_time;
    uint32_t with_photo;
    uint32_t high_priority;
    uint32_t spare;
    uint32_t no_delay;
    uint8_t kept[16];
    uint8_t pic_result[80];   // the picture entry the photo write made
    uint32_t pic_time;
    uint8_t in_progress;
    uint8_t started_by_plan;
    uint8_t pic_saved;
    uint8_t push_sub_type;
    uint8_t by_plan;
} RecEventRecord;

// ---- state machine (event loop)

int event_change_callback(uint32_t id, const void *data, uint32_t len);
int record_plan_action_callback(uint32_t id, const void *data, uint32_t len);
int event_change(int chn, uint32_t type, uint32_t status, uint32_t time);
int set_event_type_state(int chn, uint32_t type, uint32_t command, uint32_t time);
int start_delay_timer(int chn, uint32_t type, int after_event);
int stop_delay_timer(int chn, uint32_t type);
int change_record_status(int chn, int request);
int reload_record_adv_config(void);
int load_rectime_restriction_cfg(void);
int load_time_jump_threshold_cfg(void);
int reload_record_audio_config(void);
// Console objects "event_change" and "record" on message 36.
int rec_event_cmd(uint32_t id, const void *data, uint32_t len);
int rec_record_cmd(uint32_t id, const void *data, uint32_t len);

// Alarm code as the recorder keeps it (32.. remapped), and the event kind of
// a type (0 .. 20).
uint32_t rec_remap_event_type(uint32_t code);
uint32_t rec_event_kind(uint32_t type);
// "null", "manual", "time", "motion".
const char *rec_mode_name(uint32_t mode);

// ---- life cycle and thread

int record_init(void);
int record_start(void);
int record_stop(void);
int rec_chn_deinit(void);
int record_lens_mask_callback(uint32_t id, const void *data, uint32_t len);
int record_activity_cb(uint32_t id, const void *data, uint32_t len);
void update_index_in_record_thread(void);

// The index-flush rule over the 0x5026 window: 1 when the index is to be
// written now. `t` an uptime of the current event, `now` the uptime.
int rec_index_flush_due(uint32_t t, uint32_t now);

// What lies between the last recorded video block and the next one.
enum RecBlockGap {
    REC_GAP_NONE = 0,      // the next block follows on
    REC_GAP_FORWARD = 1,   // the clock went forward by more than the threshold
    REC_GAP_BACK = 2,      // the clock went back
    REC_GAP_LATE = 3,      // no frames for a while, on both clocks alike: no clock jump
};
// prev_start/prev_end: wall seconds of the last block (prev_end 0: none yet);
// prev_pts/pts: media-clock microseconds (monotonic, untouched by clock
// sets) of the first unit of the last and the next block; start: wall
// seconds of the next block's first unit. A gap above `threshold` counts as
// a clock jump only where the wall clock moved more than the media clock
// (by over 2 s, the rounding of whole seconds and a second's slack); frames
// that came late, as on a loaded machine, leave one recording in one piece.
int rec_block_gap(uint32_t prev_start, uint32_t prev_end, uint64_t prev_pts, uint32_t start, uint64_t pts,
                  uint32_t threshold);
// 1 when a video block's wall-clock span [start, end] is one to record: the
// clock did not go back within it, and it spans at most 5 s or, beyond that,
// no more than its media-clock duration (`gop_duration_us`, up to the key
// frame that closed it) allows, twice over and 2 s: a GOP that took long on
// both clocks (an encoder behind on a loaded machine) is video to keep; a
// clock that jumped within the GOP is a time error.
int rec_gop_time_ok(uint32_t start, uint32_t end, uint64_t gop_duration_us);

// ---- what tests and the thread read

// The state machine's record of a type on channel 0 (copy under the mutex);
// 0, or -1 for a type above 86.
int rec_get_event_record(uint32_t type, RecEventRecord *out);
uint32_t rec_get_mode(void);
uint32_t rec_get_status(void);
uint32_t rec_get_run_state(void);
int rec_is_initialised(void);
// Bitmaps of channel 0 (bit t for type t; low and high 64 bits).
void rec_get_bitmaps(uint64_t photo[2], uint64_t high[2], uint64_t started[2]);
// Clears the records and bitmaps (types 2 .. 86 only when `alarms_only`),
// stopping their timers.
void rec_reset_event_records(int alarms_only);

// Shared between the state machine and the thread.
typedef struct RecChannel RecChannel;
RecChannel *rec_channel(int chn);
void rec_channel_lock(void);
void rec_channel_unlock(void);
RecEventRecord *rec_record_locked(uint32_t type);
// Sets up the state machine's channel (record_init step 6); 0 or -1.
int rec_chn_init(void);
void rec_chn_destroy(void);
// The settings record_init loads.
typedef struct RecSettings {
    uint32_t pre_record;
    uint32_t delay_record;
    uint32_t max_record_time;
    uint32_t time_jump_threshold;
    uint32_t time_jump_enabled;
    uint32_t record_audio;
} RecSettings;
const RecSettings *rec_settings(void);
// Mode change bookkeeping the thread reads: the mode before the last
// change and the time of that change.
uint32_t rec_get_prev_mode(void);
uint32_t rec_get_mode_time(void);
// Sends the push message with a picture for the event of `type` (the
// record's picture result); used at an event's end.
void rec_push_event_picture(uint32_t type);

#ifdef __cplusplus
}
#endif
