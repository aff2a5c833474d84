// The event loop of the platform: sockets and timers on one thread.
//
// Callbacks may add and delete sockets and timers, their own included. Any
// other thread may add or delete a timer; the loop wakes for it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*inet_socket_cb)(int fd, void *arg);
typedef void (*inet_timer_cb)(void *arg);

// Prepares the loop (the argument is accepted unchanged). Returns 0 or -1.
// Calling it again discards every socket and timer (tests).
int inet_init(int param);

// Runs the loop on the calling thread until inet_stop_loop. Returns 0.
int inet_start_loop(void);

// Makes inet_start_loop return after the current callback (any thread).
void inet_stop_loop(void);

// Runs one pass: waits at most `timeout_ms` (-1 for ever) for a socket or a
// timer, then runs what is due. Returns the number of callbacks run (tests);
// -1 when called from inside a callback of the loop.
int inet_run_once(int timeout_ms);

// Watches `fd` for readability; `cb(fd, arg)` runs on the loop each time it is
// readable. `flags` is reserved (0). Returns a watch id (> 0) or -1 (bad fd,
// fd already watched).
int inet_add_socket(int fd, inet_socket_cb cb, void *arg, int flags);

// Stops watching `fd`. Returns 0 or -1 when it was not watched.
int inet_del_socket(int fd);

// Adds a timer of `seconds` (inet_add_timer) or `ms` milliseconds
// (inet_add_high_precision_timer). `repeat` is the number of runs, -1 for
// ever (0 and values below -1 are refused). Returns a timer id (> 0) or -1;
// ids are never reused within the process. The first run is one period after
// the call. A timer whose runs are used up is deleted by the loop before its
// last callback runs. A repeating timer that fell behind runs once and is
// then due a full period later (no catch-up burst).
int inet_add_timer(inet_timer_cb cb, void *arg, uint32_t seconds, int repeat);
int inet_add_high_precision_timer(inet_timer_cb cb, void *arg, uint64_t ms, int repeat);

// Deletes a timer of either kind. Returns 0 or -1 when the id is unknown.
// From another thread it does not wait for a callback already running.
int inet_del_timer(int id);

// Milliseconds until the timer's next run, or -1 when the id is unknown.
int64_t inet_get_timeout_remaining(int id);

// True when called on the thread that runs the loop.
int inet_in_loop_thread(void);

#ifdef __cplusplus
}
#endif
