// Audio that clients send as MPEG-TS ("audio/mp2t" parts): talk audio for
// the speaker and user audio uploads. Each part is decrypted when it says
// so, demultiplexed, and the G.711 payload of its complete frames goes to
// the speaker as live-stream play requests (message 0x5006), or to the
// upload session's data callback.
//
// A client whose microphone is muted sends audio whose first 32 16-bit
// words carry the bits of "MUTE" in their lowest bits; such audio is not
// played. While a half-duplex talk runs the camera's own microphone audio
// is muted in every HTTP stream (talk_mute_active), until a MUTE packet
// arrives or the talk stops, plus one second.
//
// Threads: the transmit thread feeds and stops; talk_mute_active is read
// when packing, on the same thread, without a lock.
#pragma once

#include <stdint.h>

#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPEAKER_PLAY_REQUEST_SIZE 2428
// Most audio bytes one live-stream play request carries.
#define SPEAKER_STREAM_BLOCK_MAX 2400
#define SPEAKER_KIND_STREAM 2
#define SPEAKER_KIND_STOP_STREAM 4
#define TALK_PRIORITY 0x601
// Largest (encrypted) audio part a feed accepts.
#define TALK_CIPHER_MAX 10240

enum { TALK_MODE_HALF_DUPLEX = 0, TALK_MODE_AEC = 1 };

// Where an upload session's audio goes.
typedef int (*http_upload_data_fn)(void *arg, const uint8_t *audio, uint32_t len);
typedef struct HttpUploadSink {
    http_upload_data_fn fn;
    void *arg;
} HttpUploadSink;

void ts_package_unpack_set_talk_mode(uint32_t mode);
// Talk audio of a talk session. 0.
int ts_package_unpack_talk(const uint8_t *data, int len, int encrypted);
// User audio of an upload session: its sink gets the audio. 0.
int ts_package_unpack_upload(const uint8_t *data, int len, int encrypted, const HttpUploadSink *session);
// End of an upload ("finish"): what the demuxer still holds of complete
// frames goes to the sink, then the upload decoder starts afresh. 0.
int ts_package_upload_finish(const HttpUploadSink *session);
// Drops whatever an earlier (stopped or broken) upload left in the decoder,
// so that nothing of it reaches the next upload's file.
void ts_package_upload_reset(void);
// End of a talk: the speaker stops the stream. 0.
int ts_package_talk_stop(void);
// 1 while the microphone audio of the HTTP streams is to be muted.
int talk_mute_active(void);

// 1 when `audio` starts with the client's mute signature.
int talk_audio_is_mute(const uint8_t *audio, uint32_t len);

#ifdef __cplusplus
}
#endif
