// Waiting in tests that drive the event loop themselves: run the loop in
// slices of at most 10 ms until a condition holds or the time is up.
#pragma once

#include <time.h>

#include "platform/inet.h"

inline long test_mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// True once `done()` holds; after `timeout_ms` the last answer of `done()`.
template <typename F> bool loop_run_until(F &&done, int timeout_ms)
{
    long end = test_mono_ms() + timeout_ms;
    while (!done()) {
        long left = end - test_mono_ms();
        if (left <= 0)
            return done();
        inet_run_once(left < 10 ? (int)left : 10);
    }
    return true;
}

// Runs the loop for about `ms` milliseconds.
inline void loop_run_for(int ms)
{
    long end = test_mono_ms() + ms;
    for (long left = ms; left > 0; left = end - test_mono_ms())
        inet_run_once(left < 10 ? (int)left : 10);
}
