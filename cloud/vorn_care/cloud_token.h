// The event client's device token and its logger.
//
// The cloud link obtains a device token for the service "hqa.vorncare-cloud"
// and hands it over in a CloudNotifyMsg of kind 1; the record below keeps it
// with its service address and lifetime. A new one is asked for with message
// 0x5008 (kind 1), at most once every 7 s of uptime.
//
// The logger prints one line per message on standard output with its own
// threshold (0..4, 2 at start); every file of the client and of its clip
// upload layer logs through it. The token never reaches a log.
//
// Threads: the token functions run on the event loop; the logger is also
// called from the clip thread (its threshold is a plain word).
#pragma once

#include <stdint.h>

#include <json-c/json.h>

#include "cloud/cloud_log.h"
#include "cloud/cloud_msgs.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VORN_CARE_SERVICE_ID "hqa.vorncare-cloud"
#define CLOUD_TOKEN_REQ_SERVICE 1
#define CLOUD_TOKEN_REQ_MIN_INTERVAL_S 7

enum {
    VORN_CARE_TOKEN_MAX = 256,
    VORN_CARE_URL_MAX = 256,
};

typedef struct vorn_care_token {
    char token[VORN_CARE_TOKEN_MAX + 1];
    char url[VORN_CARE_URL_MAX + 1];
    char host[VORN_CARE_URL_MAX + 1];
    int32_t port;
    uint32_t valid;
    uint32_t expire;        // lifetime in seconds
    uint32_t timestamp;     // uptime (s) at which it was issued
} vorn_care_token;

// Fills the record from a kind-1 notice (cleared first). 0, -1 for null.
int cloud_token_update(const CloudNotifyMsg *notice, vorn_care_token *record);
// "scheme://host[:port][/...]" or "host[:port]"; 443 without a port.
// 0, or -1 (host and port untouched) when neither form matches.
int parse_server_url(const char *url, char *host, int host_size, int32_t *port);
// 1 while valid and timestamp + expire is not below the current uptime; a
// record found expired is marked invalid. 0 otherwise.
int vorn_care_token_valid(vorn_care_token *record);
int vorn_care_token_valid_at(vorn_care_token *record, uint32_t uptime);
void cloud_token_invalidate(vorn_care_token *record);
// Message 0x5008 {1, force, service id}, unless one went out less than 7 s
// ago (then nothing, 0). -1 for a missing or over-long service id.
int cloud_token_req_send(const char *service_id, int force);
int cloud_token_req_send_at(const char *service_id, int force, uint32_t uptime);
// Forgets when the last request went out (module start, tests).
void cloud_token_req_reset(void);
// The 268-byte request; -1 for a missing or over-long id or a short buffer.
int cloud_token_req_pack(const char *service_id, int force, uint8_t *out, int size);

// Levels as the cloud logger's (0 LOW .. 3 ERROR); 0 printed or filtered,
// -1 for a level of 4 or more or a missing function or format.
int vorn_care_log(int level, const char *module, const char *file, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
int vorn_care_set_log_level(json_object *obj);
cloud_logger *vorn_care_logger(void);

#ifdef __cplusplus
}
#endif

// VC_LOG(CLOUD_LOG_WARN, "text %d", n) from a file that defines VC_SRC.
#define VC_LOG(level, ...) vorn_care_log((level), "vornCare", VC_SRC, __func__, __LINE__, __VA_ARGS__)
#define VC_PLOG(level, ...) msg_push_log((level), __func__, __LINE__, __VA_ARGS__)
