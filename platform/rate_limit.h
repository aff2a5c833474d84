// A token bucket for what peers may make the camera do (answers, log
// records): `burst` at once, then one more every `interval_ms`. The caller
// owns the bucket and its locking. Any thread.
#pragma once

#include <stdint.h>

typedef struct orva_rate {
    uint32_t tokens;
    uint32_t started;    // 0 until the first take: the bucket starts full
    uint64_t stamp_ms;   // last refill
} orva_rate;

// 1 when one more may go at `now_ms` (a token is taken), 0 when it may not.
static inline int orva_rate_take(orva_rate *r, uint64_t now_ms, uint32_t burst, uint32_t interval_ms)
{
    if (!r->started) {
        r->started = 1;
        r->tokens = burst;
        r->stamp_ms = now_ms;
    } else if (now_ms < r->stamp_ms) {
        r->stamp_ms = now_ms;   // a clock set back: the interval starts again
    } else if (now_ms > r->stamp_ms && interval_ms > 0) {
        uint64_t gained = (now_ms - r->stamp_ms) / interval_ms;
        if (gained > 0) {
            r->tokens = gained >= burst || r->tokens + gained >= burst ? burst : r->tokens + (uint32_t)gained;
            r->stamp_ms += gained * interval_ms;
        }
    }
    if (r->tokens == 0)
        return 0;
    r->tokens--;
    return 1;
}
