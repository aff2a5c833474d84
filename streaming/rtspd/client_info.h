// The client list of the RTSP server (module `client_info`): the actions
// "client_info"."get_client_num" and "client_info"."get_client".
//
// The session table belongs to the RTSP server; it hands this module a
// source of its slots when it starts (and takes it back when it stops), so
// the list is answered without this module knowing the server's records.
// Runs on the event loop; the source's read_slot takes the server's
// session-table lock itself, per slot.
#pragma once

#include <stdint.h>

struct json_object;
struct ds_request;

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RtspClientEntry {
    char ip[32];       // the client's dotted address
    char uuid[65];     // its X-Client-UUID header
    char model[65];    // its X-Client-Model header
} RtspClientEntry;

typedef struct RtspClientSource {
    // Number of RTSP sessions (read without the lock).
    int (*session_count)(void);
    // Number of slots of the session table.
    int (*slot_count)(void);
    // Copies slot `index` under the session-table lock: 1 occupied, 0 free.
    int (*read_slot)(int index, RtspClientEntry *out);
} RtspClientSource;

// The running RTSP server's slots; null while none runs. The table is kept
// by pointer.
void client_info_set_source(const RtspClientSource *source);

int client_info_init(void);
int get_client_num_handle(struct ds_request *req, struct json_object *params);
int get_client_handle(struct ds_request *req, struct json_object *params);

#ifdef __cplusplus
}
#endif
