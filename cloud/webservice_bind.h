// Web-service bind: during Frustration-Free Setup the setup glue sends an
// account-manager token on 0x5015; the cloud link posts {"deviceId",
// "accountManagerToken"} to "/common/v2/bind" of the web service (the
// second service of the device-token store) over TLS and reports the
// outcome with the account id on 0x5017. 0x5016 asks for the service's URL,
// answered on 0x5017 too.
//
// Runs on the event loop: message handlers, timers, connection callbacks.
#pragma once

#include <stdint.h>

#include "core/conn/tcp_connection.h"
#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WEBSERVICE_TOKEN_LEN 128

typedef struct __attribute__((packed)) WebServiceResultMsg {
    char url[513];
    char account_id[33];
    uint8_t zero[2];
    uint32_t bind_succeeded;
    uint32_t url_valid;
} WebServiceResultMsg;

enum { WEBSERVICE_IDLE = 0, WEBSERVICE_REQUESTED = 1, WEBSERVICE_SUCCEEDED = 2, WEBSERVICE_FAILED = 3 };

int webservice_bind_callback(uint32_t id, const void *data, uint32_t len);
int webservice_url_callback(uint32_t id, const void *data, uint32_t len);
// The bind state (tests).
int webservice_bind_state(void);
// Host and port of a web-service URL: 0, or -1 ("url is invalid.").
int webservice_url_host(const char *url, char *host, int size, int *port);
// Reads one answer: the bytes of the first read, or -1. The body (NUL
// terminated) and its Content-Length come out; *content_len is -1 without
// one. Bodies that do not fit `size` are refused.
int recv_http_resp(tcp_connection *conn, int *content_len, char *body, int size);
// The answer rules of recv_http_resp over bytes already read (the fuzz
// target and tests): 1 a body of Content-Length bytes was copied; 0 the
// body is short (more bytes are needed); -1 refused.
int webservice_answer_parse(const char *buf, int len, int *content_len, char *body, int size);
// The body's outcome: 0 with the account id (33 bytes) out, else the
// "error_code" (or -1 for a bad body).
int webservice_answer_result(const char *body, char *account_id);
// Module start and stop: attach and detach 0x5015 and 0x5016.
void webservice_bind_attach(void);
void webservice_bind_detach(void);

#ifdef __cplusplus
}
static_assert(sizeof(WebServiceResultMsg) == 556, "0x5017 payload");
#endif
