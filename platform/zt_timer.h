// Timer library: nanosecond timers whose callbacks run on one timer thread
// ("zt_timer"), outside the event loop; a slow callback delays the others.
// A periodic timer that fell behind runs once and is then due a period later.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zt_timer {
    int id;                        // -1 until created
    void (*callback)(void *arg);
    void *arg;
} zt_timer_t;

// Creates the timer (callback and arg filled by the caller). Returns 0 or -1.
// On a timer created already it only takes the new callback and arg.
int zt_create_timer(zt_timer_t *t);
// Arms it: first run after `first_ns`, then every `period_ns` (0: one shot).
// Setting again re-arms from now; callback and arg are taken again from `t`.
int zt_set_timer(zt_timer_t *t, uint64_t first_ns, uint64_t period_ns);
// Disarms it (it can be set again). Returns 0 or -1.
int zt_stop_timer(zt_timer_t *t);
// Deletes it; its id becomes -1. A callback running on the timer thread
// finishes before zt_del_timer returns, unless called from that callback.
int zt_del_timer(zt_timer_t *t);

#ifdef __cplusplus
}
#endif
