// The cloud RTSP session module `rtspd`: a cloud service asks through the
// JSON API ("rtsp"."request_rtsp") for the live stream to be offered to a
// cloud RTSP node. rtspd keeps one session record (session id "alexa"),
// asks the RTSP server module to connect to the node (message 0x600f),
// learns from 0x6011 that the node has taken the stream and from 0x6010 that
// it has gone, and answers whether the stream is prepared with the node URL
// to play. Without 0x6011 within RTSPD_PREPARE_TIMEOUT_S the record is freed.
//
// Everything here runs on the event loop; nothing locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/msg.h"

struct json_object;
struct ds_request;

#ifdef __cplusplus
extern "C" {
#endif

// Log ids: the streaming group and the cloud RTSP daemon ("[RTSPD]").
#define RTSPD_LOG_MODULE 1
#define RTSPD_LOG_SUBMODULE 12

// JSON API results.
#define RTSPD_EC_INIT_FAILED (-52201)
#define RTSPD_EC_NO_SESSION (-52202)
#define RTSPD_EC_BAD_PARAM (-52205)
#define RTSPD_EC_NO_FREE_SESSION (-52208)

// The one session's id.
#define RTSPD_SESSION_ID "alexa"
// Seconds the node has to take the stream (0x6011) before the record goes.
#define RTSPD_PREPARE_TIMEOUT_S 60

#define RTSPD_SID_FIELD 65
#define RTSPD_HOST_MAX 127
#define RTSPD_URL_MAX 255
#define RTSPD_TOKEN_MAX 127

// ---- RTSPD_STREAM_MSG (588 bytes)
#define RTSPD_STREAM_MSG_LEN 588
#define RTSPD_MSG_OFF_SID 0
#define RTSPD_MSG_SID_SIZE 65
#define RTSPD_MSG_OFF_HOST 65
#define RTSPD_MSG_HOST_SIZE 131
#define RTSPD_MSG_OFF_PORT 196
#define RTSPD_MSG_OFF_URL 200
#define RTSPD_MSG_URL_SIZE 257
#define RTSPD_MSG_OFF_TOKEN 457
#define RTSPD_MSG_TOKEN_SIZE 129

// ---- RTSPD_SESSION_INFO_MSG (72 bytes)
#define RTSPD_SESSION_INFO_MSG_LEN 72
#define RTSPD_INFO_OFF_PREPARED 0
#define RTSPD_INFO_OFF_SID 4
#define RTSPD_INFO_SID_SIZE 64

// The fields of RTSPD_STREAM_MSG; texts always terminated.
typedef struct RtspdStreamMsg {
    char session_id[RTSPD_MSG_SID_SIZE];
    char host[RTSPD_MSG_HOST_SIZE];
    uint32_t port;
    char url[RTSPD_MSG_URL_SIZE];
    char token[RTSPD_MSG_TOKEN_SIZE];
} RtspdStreamMsg;

typedef struct RtspdSessionInfoMsg {
    uint32_t prepared;                       // 1 when the POST to the node was sent
    char session_id[RTSPD_INFO_SID_SIZE + 1];
} RtspdSessionInfoMsg;

// Field by field (u32 little-endian, as the device's messages are); the
// payloads are exactly RTSPD_STREAM_MSG_LEN and RTSPD_SESSION_INFO_MSG_LEN
// bytes. decode: 0, or -1 for another length (texts are cut at their
// field's end).
void rtspd_stream_msg_encode(const RtspdStreamMsg *m, uint8_t out[RTSPD_STREAM_MSG_LEN]);
int rtspd_stream_msg_decode(const void *data, uint32_t len, RtspdStreamMsg *m);
void rtspd_session_info_encode(const RtspdSessionInfoMsg *m, uint8_t out[RTSPD_SESSION_INFO_MSG_LEN]);
int rtspd_session_info_decode(const void *data, uint32_t len, RtspdSessionInfoMsg *m);

typedef struct RtspdSession {
    uint32_t in_use;
    uint32_t prepared_uptime;                // get_sys_uptime when prepared
    char session_id[RTSPD_SID_FIELD];
    uint32_t port;                           // of the node
    char url[RTSPD_URL_MAX + 2];             // the request URL (257 bytes)
    char token[RTSPD_TOKEN_MAX + 2];         // 129 bytes
    char host[RTSPD_HOST_MAX + 2];           // the node host (129 bytes)
    uint32_t prepared;
    int32_t timer;                           // -1 none
    uint32_t request_sent;
} RtspdSession;

// Module callbacks of "rtspd".
int rtspd_init(void);
int rtspd_stop(void);

// Actions "rtsp"."request_rtsp" and "rtsp"."is_rtsp_prepared".
int request_rtsp_handle(struct ds_request *req, struct json_object *params);
int is_rtsp_prepared_handle(struct ds_request *req, struct json_object *params);

RtspdSession *rtspd_new_session(void);
void rtspd_free_session(RtspdSession *session);
int sess_init_timer(const RtspdSession *request, RtspdSession *session);
void sess_timeout_timer_cb(void *session);
RtspdSession *rtspd_look_for_session_by_rtsp_req(const char *url);
RtspdSession *rtspd_look_for_sess_by_sid(const char *sid);

// Message handlers of 0x6011 and 0x6010. 0 / -1.
int rtsp_update_session_info_handle(uint32_t id, const void *payload, uint32_t length);
int rtsp_stop_stream_handle(uint32_t id, const void *payload, uint32_t length);

// Registers the modules "rtspd" and "client_info" and the data model
// "srtp", in that order. From the process's registration list.
void rtspd_register(void);

#ifdef __cplusplus
}
#endif
