// The idle worker: one thread running queued jobs in order.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*iw_job_t)(void *a1, void *a2, void *a3);

// Starts the worker thread (once). Returns 0 or -1.
int idle_worker_init(void);

// Queues a job. Returns 0, or -1 when refused (no job, no worker, or 1024
// jobs already waiting). Any thread, jobs included.
int iw_add_worker(iw_job_t job, void *a1, void *a2, void *a3);

// Tests: waits until every job queued so far has run (returns at once when
// called from a job).
void iw_drain(void);

#ifdef __cplusplus
}
#endif
