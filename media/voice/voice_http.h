// Parsers of what the voice server sends (the HTTP answer heads and the
// location list) and of voice ids and URLs. Everything from the network or
// from other modules goes through these bounded functions over byte spans
// before the voice library acts on it. Pure; any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VOICE_ID_MAX 63          // characters of a voice id
#define VOICE_URL_MAX 511        // characters of a download URL
#define VOICE_HOST_MAX 127
#define VOICE_CLOUD_ID_MIN 11    // ids this long or longer are cloud voices

// 1 when `id` is 1 to 63 decimal digits (a voice id is a file name stem).
int audio_lib_id_valid(const char *id);

// The type of a voice id: bits 12 to 15 of its value for an id of fewer than
// 11 characters, 4 (cloud) for a longer one; -1 for an invalid id.
int audio_lib_id_type(const char *id);

typedef struct VoiceHttpHead {
    int status;               // the status code of the status line
    int64_t content_length;   // -1 when the head has none
    size_t head_len;          // bytes up to and including the blank line
} VoiceHttpHead;

enum {
    VOICE_HTTP_OK = 0,
    VOICE_HTTP_BAD_STATUS_LINE = -1,   // not "HTTP/d.d code"
    VOICE_HTTP_NO_END = -2,            // no blank line within the bytes given
    VOICE_HTTP_BAD_LENGTH = -3,        // a Content-Length that is not a number
};

// Reads an answer head from `buf`: the status line and the Content-Length
// header ("Content-Length:" in any letter case). The head ends at the first
// "\r\n\r\n". VOICE_HTTP_* code.
int voice_http_parse_head(const char *buf, size_t len, VoiceHttpHead *out);

// One entry of the location list the server answers with.
typedef struct VoiceLocation {
    char file_id[VOICE_ID_MAX + 1];
    int32_t error_code;
    int alaw;                         // "format" is "alaw"
    char format[16];
    char url[VOICE_URL_MAX + 1];      // empty when missing or unusable
} VoiceLocation;

enum {
    VOICE_LOC_OK = 0,
    VOICE_LOC_NOT_JSON = -1,
    VOICE_LOC_ERROR_CODE = -2,    // "error_code" missing or not 0 (see *error_code)
    VOICE_LOC_NO_RESULT = -3,
    VOICE_LOC_NOT_ARRAY = -4,
    VOICE_LOC_EMPTY = -5,
};

// Parses {"error_code":0,"result":{"voiceFileList":[{"errorCode","fileId",
// "format","voiceUrl"}...]}}. Entries whose "fileId" is not a valid id are
// skipped; at most `max` entries are kept (*count of them). A URL that is
// too long or holds blanks or control characters is left empty.
int voice_locations_parse(const char *body, size_t len, VoiceLocation *out, size_t max, size_t *count,
                          int *error_code);

// The host of a download URL: after "http://" or "https://", up to the
// first "/", without a ":port" suffix. 0, -1 for an empty or too long host.
int voice_url_host(const char *url, char *host, size_t size);

// 1 when `url` is 1 to 511 printable characters without blanks.
int voice_url_valid(const char *url);

#ifdef __cplusplus
}
#endif
