// JPEG_STILL: single JPEG pictures of the main stream's current picture at
// the main stream's size, for clients that ask for a still now and then (the
// snapshot address of the ONVIF media service). The pictures come from
// stream 10, a JPEG channel of its own fed by the main stream's picture; it
// runs only while a request waits and is torn down as soon as the last
// waiting request has its picture, so nothing is encoded while nobody asks.
// The JPEG snapshot ring (stream 9, jpeg_stream.h) and its size are not
// touched.
//
// Threads: request, take and cancel run on the event loop; pictures arrive
// on stream 10's capture thread and are kept under a lock of this module.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Asks for the next picture: starts stream 10 unless it runs already and
// counts one waiting request. *ticket names the first picture that answers
// it (one taken after this call). 0, or -1 when the stream cannot run (no
// main stream, capture layer refused).
int jpeg_still_request(uint32_t *ticket);

// The picture for `ticket`: 0 with *data (allocated with malloc, the caller
// frees it) and *length, which ends the request; 1 while the picture is
// still to come; -1 when no stream runs or no memory is left (the request
// ends). Every request ends once, by a take that is not 1 or by a cancel;
// the stream stops when no request is left waiting.
int jpeg_still_take(uint32_t ticket, uint8_t **data, uint32_t *length);

// Ends a waiting request without a picture (a client that went, a timeout).
void jpeg_still_cancel(uint32_t ticket);

// Whether stream 10 runs (tests and diagnostics).
int jpeg_still_running(void);

#ifdef __cplusplus
}
#endif
