// The speaker's bus interface: the play request every module sends on
// MSG_AUDIO_PLAY (prompts, music, blocks of a live talk stream, stops) and
// the play state the speaker answers with on MSG_AUDIO_PLAY_STATE.
//
// Both payloads are little-endian byte layouts, written and read field by
// field here; senders fill a SpeakerPlayRequest and encode it, so nobody
// copies the record itself onto the bus.
//
//   offset size  field
//   0      4     kind (SPEAKER_KIND_*)
//   4      4     priority: 0..0x700 or 0xFFFFFFFF; its class is bits 8..15
//   8      2     volume in percent (0: the default)
//   10     1     interrupt: a request of the same priority may take over
//   11     1     0
//   12     4     kind 3: file offset to resume from
//   16     1     kinds 1, 3: unlock; kind 2: talk volume type flag
//   17     1     kinds 1, 3: lock interval in seconds; kind 2: codec
//   18     1     flag (set by the voice library; read by no receiver)
//   19     129   kinds 1, 3: file path (a device path), NUL-terminated
//   20     4     kind 2: sample rate of the data in Hz
//   24     4     kind 2: data length, 1..2400
//   28     2400  kind 2: the data
//
// Pure functions; any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPEAKER_PLAY_REQUEST_SIZE 2428
#define SPEAKER_PLAY_STATE_SIZE 140
// Bytes of the path field, terminator included.
#define SPEAKER_PATH_SIZE 129
// Most audio bytes one live-stream play request carries.
#define SPEAKER_STREAM_BLOCK_MAX 2400
#define SPEAKER_PRIORITY_MAX 0x700
#define SPEAKER_PRIORITY_LOWEST 0xFFFFFFFFu

// Kinds (macros, so that older senders' identical definitions may coexist).
#define SPEAKER_KIND_PROMPT 1           // play a prompt file
#define SPEAKER_KIND_STREAM 2           // queue a block of a live stream
#define SPEAKER_KIND_MUSIC 3            // play a music file (resumable)
#define SPEAKER_KIND_STOP_STREAM 4      // stop the live stream (prompts come back)
#define SPEAKER_KIND_STOP_MUSIC 5
#define SPEAKER_KIND_DISABLE_PROMPTS 6  // until the next kind 4
#define SPEAKER_KIND_STOP_PROMPT 7      // stop the prompt now playing

// Codec byte of a stream block.
enum { SPEAKER_CODEC_ALAW = 0, SPEAKER_CODEC_ULAW = 1, SPEAKER_CODEC_PCM = 2 };

// States of the play state.
enum { SPEAKER_STATE_FROM_START = 0, SPEAKER_STATE_STREAM_STOPPED = 1, SPEAKER_STATE_RESUMED = 2 };

typedef struct SpeakerPlayRequest {
    uint32_t kind;
    uint32_t priority;
    uint16_t volume;
    uint8_t interrupt;
    uint32_t resume_offset;      // kind 3
    uint8_t unlock;              // kinds 1, 3 (byte 16)
    uint8_t lock_interval;       // kinds 1, 3 (byte 17), seconds
    uint8_t talk_volume_type;    // kind 2 (byte 16): nonzero = talk curve and microphone rate
    uint8_t codec;               // kind 2 (byte 17): SPEAKER_CODEC_*
    uint8_t flag;
    char path[SPEAKER_PATH_SIZE];   // kinds 1, 3
    uint32_t rate;               // kind 2
    uint32_t length;             // kind 2
    uint8_t data[SPEAKER_STREAM_BLOCK_MAX];   // kind 2
} SpeakerPlayRequest;

// Writes the 2428-byte payload. Kind 2 writes bytes 16 and 17 from
// talk_volume_type and codec and the rate, length and data; every other kind
// writes them from unlock and lock_interval, and the path. 0; -1 for a null
// argument, a path without terminator within 129 bytes, or a kind-2 length
// above 2400.
int speaker_play_request_encode(const SpeakerPlayRequest *req, uint8_t out[SPEAKER_PLAY_REQUEST_SIZE]);

// Reads a payload of exactly 2428 bytes. Bytes 16 and 17 fill both of their
// meanings. For kinds 1 and 3 the path must be terminated within its 129
// bytes; for kind 2 the length must be at most 2400 (only its bytes are
// copied). 0, or -1 for a malformed payload (the record is then zeroed).
int speaker_play_request_decode(const uint8_t *data, size_t len, SpeakerPlayRequest *out);

// MSG_AUDIO_PLAY_STATE: {char path[132]; u32 state; u32 position}.
typedef struct SpeakerPlayState {
    char path[SPEAKER_PATH_SIZE];
    uint32_t state;      // SPEAKER_STATE_*
    uint32_t position;   // 0 when the file was read to its end, else the byte offset reached
} SpeakerPlayState;

int speaker_play_state_encode(const SpeakerPlayState *st, uint8_t out[SPEAKER_PLAY_STATE_SIZE]);
int speaker_play_state_decode(const uint8_t *data, size_t len, SpeakerPlayState *out);

#ifdef __cplusplus
}
#endif
