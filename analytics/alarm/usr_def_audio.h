// The user's alarm sounds of msg_alarm (see usr_def_audio.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct ds_request;
struct json_object;

#ifdef __cplusplus
extern "C" {
#endif

#define USR_DEF_AUDIO_DIR "/tmp/usr_def_audio"
#define USR_DEF_AUDIO_INDEX "/tmp/usr_def_audio/id_audio_name"
enum {
    USR_DEF_AUDIO_MAX = 16,                // entries listed; removed positions remembered
    USR_DEF_AUDIO_INDEX_MAX = 64 * 1024,   // largest index file read
    USR_DEF_AUDIO_TEST_PRIORITY = 1280,
};

typedef struct UsrDefAudioEntry {
    uint16_t number;     // file number
    char name[103];      // display name (up to 102 bytes)
    uint32_t index;      // list position
    uint32_t duration;   // milliseconds (file size / 8)
} UsrDefAudioEntry;

// The index file's text: a new JSON object, or NULL when the text is not
// one (the caller frees it).
struct json_object *usr_def_audio_index_parse(const char *text, size_t len);
// The listing, in directory order: up to `max` entries; their count.
int usr_def_audio_list(UsrDefAudioEntry *out, int max);

int get_usr_def_audio_table(struct ds_request *req, struct json_object *answer);
int do_usr_def_audio_test_audio_action(struct ds_request *req, struct json_object *params);
int do_usr_def_audio_modify_audio_action(struct ds_request *req, struct json_object *params);
int do_usr_def_audio_delete_audio_action(struct ds_request *req, struct json_object *params);

#ifdef __cplusplus
}
#endif
