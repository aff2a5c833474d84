// What the recorder's state machine and its thread share (see recorder.h).
#pragma once

#include <stdint.h>

#include "storage/record/recorder.h"

#ifdef __cplusplus
extern "C" {
#endif

// Record context (record thread side, rec_thread.cpp): record_init step 2
// (tests make it alone, without thread or JPEG stream; rec_chn_deinit
// removes it).
int rec_ctx_create(void);
// record_init steps 8 and 9: the block callbacks and the thread.
int rec_thread_start(void);
int rec_ctx_ready(void);
void rec_ctx_set_delays(uint32_t pre_record, uint32_t delay_record);
// The status transition of change_record_status under the status mutex.
void rec_ctx_request_status(int request);

// Event records (rec_event.cpp); the _locked forms need the channel mutex.
int rec_chn_ready(void);
void rec_reset_event_records_locked(int alarms_only);
int rec_photo_pending_locked(uint32_t type);

#ifdef __cplusplus
}
#endif
