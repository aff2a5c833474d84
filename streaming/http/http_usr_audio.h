// User audio upload of the HTTP streaming sessions: G.711 files for alarm
// sounds ("/tmp/usr_def_audio") and quick responses
// ("/tmp/usr_def_audio/quick_resp"), each folder with a JSON list file
// "id_audio_name" (one member per file: key the file number as decimal
// text, value {"name": display name, "index": entry count as text}) and the
// last assigned file number in "assigned_id". An upload is written to
// "/tmp/usr_def_audio.g711" first and copied to "<dir>/<n>.g711" when the
// client says "finish".
//
// One upload runs at a time in the whole process (the temporary file is
// shared). Threads: the transmit thread only; the message announcing a new
// file set is only posted.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define USR_AUDIO_DIR "/tmp/usr_def_audio"
#define USR_AUDIO_QUICK_DIR "/tmp/usr_def_audio/quick_resp"
#define USR_AUDIO_TMP_FILE "/tmp/usr_def_audio.g711"
#define USR_AUDIO_LIST_NAME "id_audio_name"
#define USR_AUDIO_ASSIGNED_NAME "assigned_id"
#define USR_AUDIO_ALARM_HIGHEST 13055
#define USR_AUDIO_QUICK_HIGHEST 16383
#define USR_AUDIO_CAPABILITY_PATH "/alarm_audio_type_capability/capability"
#define USR_AUDIO_CAPABILITY_SIZE 68
#define USR_AUDIO_CAP_LIMIT_OFFSET 52
#define USR_AUDIO_CAP_LIMIT_LEN 3
#define USR_AUDIO_CAP_FIRST_ID_OFFSET 62

enum { USR_AUDIO_ALARM = 0, USR_AUDIO_QUICK = 1 };

// Open results.
#define USR_AUDIO_EC_FILE (-1)       // folder, list full or file error
#define USR_AUDIO_EC_BUSY (-2)       // another upload runs
#define USR_AUDIO_EC_NAME (-3)       // the name is already in the list

// What the client asked for: a new file (name given, file_id < 0) or the
// replacement of the file it reports as file_id.
typedef struct UsrAudioRequest {
    int32_t type;                 // USR_AUDIO_ALARM or USR_AUDIO_QUICK
    const char *name;             // may be null when replacing
    int32_t has_file_id;
    int32_t file_id;              // as the client reports it
} UsrAudioRequest;

// Opens the temporary file for an upload: its descriptor, or a
// USR_AUDIO_EC_* code.
int http_open_remote_audio(const UsrAudioRequest *req);
// First free file number from `start` (wrapping once to 1) in the current
// type's folder, up to `highest`; -1 when every one is taken.
int look_up_min_available_file_id(const char *dir, int start, int highest);
int http_write_remote_audio(int fd, const uint8_t *data, uint32_t len);
// Stores the upload as its numbered file and updates the list. 0 or -1.
int http_finish_remote_audio(int fd);
// Drops an unfinished upload: descriptor closed, temporary file removed.
int http_remove_remote_audio(int fd);

// The id the client knows the upload by, and the list index of the
// response.
int32_t http_usr_audio_reported_id(void);
uint32_t http_usr_audio_index(void);
// 1 while an upload is open.
int http_usr_audio_busy(void);
// Tests: forget the upload state.
void http_usr_audio_reset(void);

#ifdef __cplusplus
}
#endif
