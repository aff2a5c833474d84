// EventCtx: turns the recorded GOP blocks into event entries of the index.
// At most two entries are open, one timed (plan) stretch and one detection
// event; each is extended block by block, closed when the recording stops
// being continuous (a gap of 5 s or more), and a detection event is split
// into pieces of at most 180 s, each with its own picture. Finished entries
// wait in a queue of 20 ("sync_clips") until the next sync writes them.
//
// The per-type alarm state (types 0 .. 20, each with its state and the
// monotonic time of its last change) is kept here too.
//
// Block processing, ending and syncing run on the record thread; the
// per-type table is changed by the recorder's alarm handling under the
// recorder's own lock. The context has one mutex.
#pragma once

#include <stdint.h>

#include "storage/card/stm_records.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    EVENT_CTX_QUEUE = 20,
    EVENT_CTX_GAP = 5,          // seconds: a later block starts a new entry
    EVENT_CTX_PIECE = 180,      // seconds of one detection entry at most
    EVENT_CTX_TYPES = 21,
};

int EventCtx_Init(const uint8_t *mac);
void EventCtx_Deinit(void);
// Empties the queue and forgets both open entries (card added, formatted or
// removed).
void EventCtx_Reset(void);
// Entries (0, 1 or 2) that a block [start, end] would start.
int EventCtx_NewEventCnt(uint32_t start, uint32_t end, int detection, int timed);
int EventCtx_EventProcess(uint32_t start, uint32_t end, int detection, int timed, const uint8_t types[EVENT_CTX_TYPES]);
int EventCtx_EventEnd(void);
int EventCtx_Sync(void);
// Seconds of the open detection entry (0 when none is open).
uint32_t EventCtx_GetDetEventLength(void);
uint32_t EventCtx_GetLastSync(void);

// Per-type alarm state.
void EventCtx_SetTypeState(int type, int state);
// Expires the states against `now` (monotonic seconds).
void EventCtx_ExpireTypeStates(uint32_t now);
void EventCtx_GetActiveTypes(uint8_t out[EVENT_CTX_TYPES]);
void EventCtx_ClearTypeStates(void);

// Tests: a copy of the open entries (0 none open, 1 open).
int EventCtx_PeekOpen(int timed, event_entry *out);
uint32_t EventCtx_QueueCount(void);

// The picture hook used for each new detection entry (the store's
// StgMod_WritePic by default).
typedef int (*EventCtxPicFn)(event_entry *entry);
void EventCtx_SetPicHook(EventCtxPicFn fn);

#ifdef __cplusplus
}
#endif
