// Arbitration between play requests by priority: who holds the speaker,
// since when, and for how long a holder of the same class keeps it.
//
// The functions work on a state the caller owns and locks; the speaker
// module keeps one under its priority mutex (update_audio_priority_param,
// recover_priority_handle). `now` is the system up-time in seconds.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SpeakerPriorityState {
    int32_t current;         // -1 none
    uint32_t last_time;      // up-time of the last accepted request
    uint8_t lock_interval;   // seconds
} SpeakerPriorityState;

void speaker_priority_reset(SpeakerPriorityState *s);

// The class of a priority: bits 8..15 as a signed byte (0xFFFFFFFF is -1).
int speaker_priority_class(uint32_t priority);

// Decides one request; 0 accepted (the state then names it), -1 refused.
// A priority above 0x700 other than 0xFFFFFFFF is always refused.
int speaker_priority_update(SpeakerPriorityState *s, uint32_t priority, uint8_t interrupt, uint8_t unlock,
                            uint8_t lock_interval, uint32_t now);

// Gives the speaker back: always with force 1; with force 0 only when
// `priority` holds it and its lock interval has run out. -1 for a force
// other than 0 and 1, 1 when released, 0 when kept.
int speaker_priority_release(SpeakerPriorityState *s, int force, uint32_t priority, uint32_t now);

#ifdef __cplusplus
}
#endif
