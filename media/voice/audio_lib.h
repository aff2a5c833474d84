// The voice library `audio_lib`: which voice each feature of the phone
// application uses (seven user slots, slot 6 the test slot), built-in voices
// under "/lib/audio" and "/tmp", and custom voices recorded in the cloud,
// downloaded on demand into "/tmp/cloud_audio" (the voice server names each
// file's location over HTTPS, then each file is fetched over TLS) and played
// through the speaker with MSG_AUDIO_PLAY.
//
// Voice ids are decimal digits only: a cloud voice's id is its file name, so
// nothing else is ever accepted as one. A download is kept only when the
// server answered 200 and sent exactly the Content-Length it announced.
//
// Threads: handlers, actions and timers run on the event loop, the location
// request on managed connections of the loop; the downloads run on the
// thread "audio_lib_download_thread". The cloud voice list and the voice
// server's settings are guarded by one recursive mutex.
#pragma once

#include <stdint.h>

#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AUDIO_LIB_CHANGED_SIZE 52
#define ALARM_CLOCK_PLAY_SIZE 80
#define VOICE_SERVER_INFO_SIZE 772
#define AUDIO_LIB_UPDATE_SIZE 68

#define AUDIO_LIB_USER_SLOTS 7
#define AUDIO_LIB_CLOUD_DIR "/tmp/cloud_audio"
#define AUDIO_LIB_CA_FILE "/www/cert/cloud.crt"
#define AUDIO_LIB_LOCATIONS_PATH "/biz/customVoice/v1/getVoiceLocations"
#define AUDIO_LIB_GREETING "/lib/audio/hello.g711"
// Largest voice file kept (bytes); a bigger announced length is refused.
#define AUDIO_LIB_FILE_MAX (8u * 1024 * 1024)

// States of a cloud voice.
enum {
    CLOUD_AUDIO_NEED_LOCATION = 0,
    CLOUD_AUDIO_LOCATION = 1,
    CLOUD_AUDIO_DOWNLOADING = 2,
    CLOUD_AUDIO_FAILED = 3,
    CLOUD_AUDIO_READY = 4,
    CLOUD_AUDIO_UNKNOWN = 5,
};

// Registers the data model and the module (registration list).
void audio_lib_data_model(void);
void audio_lib_main(void);

// Plays a voice once (see the module): 0, or -40209 for an id that is not a
// voice id or of an unknown type.
int audio_lib_play_audio_once(const char *id, uint8_t interrupt, int placeholder, uint32_t volume, uint32_t priority);

// Message handlers (0 or -1).
int audio_lib_alarm_clock_handle(uint32_t id, const void *data, uint32_t len);
int update_audio_lib_info(uint32_t id, const void *data, uint32_t len);
int audio_lib_voice_server_handle(uint32_t id, const void *data, uint32_t len);

// Tests: the state of a listed cloud voice (-1 when not listed), the number
// of listed voices, a slot's id ("" when empty).
int audio_lib_cloud_state(const char *id);
int audio_lib_cloud_count(void);
const char *audio_lib_slot_id(uint32_t slot);

#ifdef __cplusplus
}
#endif
