// Internals of the transmit layer that its tests drive directly: one pass of
// the transmit thread without the thread, the catch-up and resync steps, and
// replacement source operations.
#pragma once

#include "streaming/trans/trans.h"

#ifdef __cplusplus
extern "C" {
#endif

// One pass of the transmit thread (serve hooks, the HTTP pass, the RTSP
// pass) on the calling thread, under the layer lock. Returns the pass's
// work flag (1: a unit was fetched, run again without waiting).
int trans_run_pass(void);
int trans_catch_up(TransStream *stream, int first);
int trans_find_resync_slot(TransStream *stream);
// Frees the stream when it has no endpoint and no owner left: 1 freed, 0 kept,
// -1 null stream.
int trans_rm_empty_stream(TransStream *stream);

// Source operations used from the next trans_start on (and at once for
// streams registered from now on); null restores the stream buffers and the
// storage subsystem.
void trans_set_source_ops(const trans_stream_ops *live, const trans_stream_ops *playback);

// The stream with this id whatever its ref_cnt, or null. The record may be
// freed by the transmit thread: use it under trans_lock() or with no thread.
TransStream *trans_find_stream(int id);
int trans_stream_count(void);
int trans_get_state(void);

#ifdef __cplusplus
}
#endif
