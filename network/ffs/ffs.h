// The module `ffs`: Frustration-Free Setup beside onboarding.
//
// When onboarding announces its start (0x816c {1}) a provisioning thread
// runs the provisionee task over the port (ffs_port.h): the device joins a
// setup network, hands the device setup service its scan results, receives
// the user's network and joins it. On success the session token the task
// stored is signed with the device key, and a bind state machine on the
// event loop talks to the camera's own cloud service over three HTTPS
// exchanges:
//   POST /v1/public/ffs/sdae      {"sessionToken","signature","deviceId",
//                                  "deviceType","deviceMac","deviceToken",
//                                  "model"[,"regionUrl"][,"alexaEventGatewayEndpoint"]}
//                                  -> {"status":0}
//   GET  /v1/public/ffs/state?deviceToken=..&deviceId=..
//                                  -> {"state":"LINKING"|"LINKED"|"DONE", ...}
//                                     LINKED carries "accountToken", "email"
//                                     and optionally "friendlyName"
//   POST /v1/public/ffs/finished  {"deviceId","deviceToken"} -> any 200 answer
// The host and port come from the service token the cloud client hands
// over (0x5009 kind 1, service "hqa.event.ffs"); the web-service URL and
// the account binding go through the web-service binding (0x5016, 0x5015,
// answered on 0x5017).
//
// Bind states: 0 idle, 1 URL and token requested, 2 token wait, 3 SDAE,
// 4 state polling, 5 account binding, 6 finished notice, 7 done, 8 fallback
// to the soft access point. A step in the same state as the one before
// counts a retry; at 10 the machine falls back. Polling an owner who never
// links: the SDAE answer leads into state 4, whose first step only waits
// 3 s; each later step sends one state request, and the step that would
// send the tenth finds the retry count at 10 instead, so nine state
// requests go out before the fallback.
//
// Binding writes the owner into "/cloud_config/bind", the bind status, the
// device alias, "/ffs/ffs_bind" and ends onboarding. The root account's
// password is left as it is (docs/accounts.md).
//
// Threads: the message handlers, the bind machine and the exchanges run on
// the event loop; the provisioning thread ("ffs") runs the task and the
// port and writes only the session token, its signature and the gateway
// before it starts the cloud part.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/datastore/ds.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FFS_SERVICE_NAME "hqa.event.ffs"
#define FFS_CLOUD_CA_PATH "/www/cert/cloud.crt"
#define FFS_SDAE_PATH "/v1/public/ffs/sdae"
#define FFS_STATE_PATH "/v1/public/ffs/state"
#define FFS_FINISHED_PATH "/v1/public/ffs/finished"

enum {
    FFS_BIND_IDLE = 0,
    FFS_BIND_WAIT_URL = 1,
    FFS_BIND_WAIT_TOKEN = 2,
    FFS_BIND_SDAE = 3,
    FFS_BIND_POLL_STATE = 4,
    FFS_BIND_ACCOUNT = 5,
    FFS_BIND_FINISHED = 6,
    FFS_BIND_DONE = 7,
    FFS_BIND_FALLBACK = 8,
    FFS_RETRY_MAX = 10,
};

// Progress words of 0x816f.
enum { FFS_PROGRESS_SETUP_JOINED = 1, FFS_PROGRESS_BOUND = 2, FFS_PROGRESS_FAILED = 3 };

extern const ds_module_desc ffs_main;
void ffs_register(void);

// Message handlers.
int ffs_onboarding_status_callback(uint32_t id, const void *data, uint32_t len);
int ffs_cloud_client_msg_notify_callback(uint32_t id, const void *data, uint32_t len);
int ffs_webservice_notify_callback(uint32_t id, const void *data, uint32_t len);
int ffs_dms_cmd_handle(uint32_t id, const void *data, uint32_t len);

// ---- what the port shares with the module (provisioning thread)
// 1 while provisioning runs; the task and the Wi-Fi manager task stop when
// it is cleared.
int ffs_provisioning_running(void);
// The port joined the setup network.
void ffs_set_setup_joined(void);
// Stored through "FFS.SessionToken" (at most 127 characters) and
// "SmartHome.AlexaEventGatewayEndpoint" (at most 63); 0, -1 when too long.
int ffs_store_session_token(const char *token);
int ffs_store_alexa_endpoint(const char *endpoint);

// After a provisioning run that reached the last state: signs the session
// token, starts the cloud part and lights LED 5. 0, -1 (nothing started)
// when the token is empty, cannot be signed or the device's records cannot
// be read. Runs on the provisioning thread (tests: any thread, before the
// loop runs the machine); only the device key path of the context is used.
struct FfsUserContext_s;
int ffs_provisioning_succeeded_with(struct FfsUserContext_s *ctx);

// ---- answer reading of the cloud exchanges
// Reads an answer held in buf[0 .. len): the status line must say 200; a
// chunked answer gives its chunks joined once the last (empty) one is
// there, any other needs Content-Length and that many body bytes. Bodies over `size` - 1 bytes are refused. 1 with the
// body (NUL-terminated) in `body` and its length in *body_len; 0 while more
// bytes are needed; -1 refused (bad status line, status other than 200, no
// Content-Length, a length that is not positive or too large).
int ffs_http_answer_parse(const char *buf, uint32_t len, char *body, uint32_t size, uint32_t *body_len);

// Outcome of the answers' bodies (1 linking, 2 linked, 3 done, -1 error)
// and the state the machine moves to; the LINKED fields are kept.
int ffs_sdae_answer(const char *body);
int ffs_state_answer(const char *body);

// Tests: the machine's state, retry count and the kept owner fields.
int ffs_bind_state(void);
int ffs_retry_count(void);
const char *ffs_owner_email(void);
const char *ffs_token_signature(void);
// Ends the bind machine and forgets the provisioning run (tests).
void ffs_reset_for_test(void);
// Puts the bind machine in a state without running it (tests).
void ffs_set_bind_state_for_test(int state);

#ifdef __cplusplus
}
#endif
