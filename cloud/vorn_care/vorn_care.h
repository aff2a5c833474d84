// The cloud event client, module "vorn_care": the device side of the cloud
// event and clip storage service. While the camera is bound and connected to
// its cloud and holds a device token for "hqa.vorncare-cloud", it asks the
// service for its subscription (the storage request); with one, every alarm
// on 0x5004 opens or extends an event: snapshot and event request, image,
// alert and transition requests for further classes, the clip of the
// pre-record span and the event (media.h), and a summary of the detections
// when the clip ends. Without one, alarms go to the regular push (0x5003).
//
// Files: vorn_care.cpp the module shell (model, life cycle, notices,
// console, dispatcher, device cache); vorn_care_req.cpp the requests and
// replies; vorn_care_alarm.cpp the alarm intake; media.cpp the clip thread
// and the snapshot; http_common.cpp and http_request.cpp the HTTP layer and
// the wire format; cloud_token.cpp the token and the logger.
//
// Threads: everything here runs on the event loop (handlers, timers,
// connection callbacks); the clip thread is reached only through media.h.
#pragma once

#include <stdint.h>

#include "cloud/vorn_care/cloud_token.h"
#include "cloud/vorn_care/http_common.h"
#include "cloud/vorn_care/http_request.h"
#include "cloud/vorn_care/media.h"
#include "core/conn/tcp_connection.h"
#include "core/datastore/ds.h"
#include "platform/mi/ringbuffer.h"
#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VORN_CARE_INFO_PATH "/vorn_care/vorn_care_info"
#define VORN_CARE_RING_ID 10200
#define VC_COMMON_INFO_LEN 48

enum {
    VC_RECV_MAX = 2048,
    VC_REPLY_TIMEOUT_S = 40,
    VC_RETRY_CAP_S = 256,
    VC_RESOLVE_RETRY_S = 5,
    VC_CLIP_STEP_S = 10,
    VC_CLIP_MAX_S = 180,
    VC_DNS_REFRESH_S = 3600,
    VC_EVENT_ID_MAX = 63,
};

// Failure classes of "trans_fail".
enum {
    VC_FAIL_OTHER = 0,
    VC_FAIL_RESOLVE = 1,
    VC_FAIL_TCP = 2,
    VC_FAIL_TLS = 3,
    VC_FAIL_SEND = 4,
    VC_FAIL_NO_REPLY = 5,
    VC_FAIL_RECV = 7,
    VC_FAIL_SNAPSHOT = 8,
};

typedef struct vc_common_info {
    uint32_t succ_flag;
    uint32_t req_type;
    uint32_t conn_cost;
    uint32_t total_cost;
    uint32_t http_status;
    int32_t recv_code;
    uint32_t trans_fail;
    uint64_t req_time;          // ms since the epoch
    uint64_t tid;
} vc_common_info;
int vc_common_info_pack(const vc_common_info *r, uint8_t *out, size_t size);

// A connection of the client with its receive buffer.
typedef struct vc_conn {
    tcp_connection *tcp;
    int type;
    int summary;
    int len;
    char buf[VC_RECV_MAX + 1];
} vc_conn;

typedef struct vorn_care_state {
    uint32_t service_level;
    uint32_t bound;
    uint32_t connected;
    uint32_t subscribed;
    uint32_t stats;
    uint32_t lens_mask;
    uint32_t notify_enabled;
    uint32_t rich_enabled;
    uint32_t plan_enabled;
    char push_plan[17];

    int32_t req_type;           // of the main connection, -1 none
    vc_conn *main;
    vc_conn *summary;
    int32_t retry_timer;
    int32_t reply_timer;
    int32_t clip_timer;
    int32_t retry_delay;

    int64_t event_time;
    int64_t sum_event_time;
    uint32_t alarm_bits;        // of the current request
    uint32_t acc_bits;          // of the open event, 0 none
    uint32_t sum_bits;
    uint32_t clip_target;
    uint32_t clip_armed;
    uint32_t clip_record_start; // uptime, 0 none
    int64_t event_start_time;
    char event_host[129];
    int32_t event_port;
    char media_host[129];
    int32_t media_port;
    char media_ip[16];
    char xtoken[VC_XTOKEN_MAX + 1];
    char event_id[VC_EVENT_ID_MAX + 1];
    char sum_event_id[VC_EVENT_ID_MAX + 1];
    uint32_t event_seq;

    vc_common_info main_rec;
    vc_common_info sum_rec;
    vorn_care_snapshot snap;
    vc_summary_lists lists;
    vc_summary_lists sum_lists;
    vc_summary_buf sum_buf;

    ringbuffer_reader_t rb;
    uint32_t rb_attached;
    int32_t rb_timer;
    uint32_t started;
} vorn_care_state;

vorn_care_state *vorn_care_ctx(void);

void vorn_care_main(void);
void vorn_care_data_model(void);
int vorn_care_init(void);
int vorncare_box_start(void);
int vorn_care_stop(void);
int vorn_care_reload(ds_change_notice *notice);
int vorn_care_get_service_level(void);

int vorn_care_dms_cmd_handle(uint32_t id, const void *data, uint32_t len);
int vorn_care_cloud_notify_handle(uint32_t id, const void *data, uint32_t len);
int cloud_sdk_msg_handle(uint32_t id, const void *data, uint32_t len);
int vorn_care_do_event_handle(int event);
void vorn_care_req_reset(void);
int vorn_care_ready(void);

// Requests and replies (vorn_care_req.cpp).
int http_post_alarm_request(int type, const char *host, int port);
int vorn_care_error_handle(int status, int *code, json_object *reply);
void set_clips_record_timer(void *state);
void vorn_care_clip_len_update(uint32_t *target, int restart);
void vorn_care_report_common_info(int type);
void vorn_care_report_video_info(const clip_stats *rec);
int vorn_care_retry_delay(int previous);
void vorn_care_req_clear(void);
void vorn_care_set_random(int (*draw)(void));
// Tests and fuzzing: a whole reply of a storage or event request, as it
// came off the connection, checked and handled: its result code (0 done).
int vorn_care_reply_feed(int type, const char *text, uint32_t len);
// Failure class of a managed connection's error code.
int vc_trans_fail_class(int error_type);

// Alarm intake (vorn_care_alarm.cpp).
int parse_msg_alarm_buf(uint32_t id, const void *data, uint32_t len);
uint32_t create_alarm_type(int msg_type, int sub_type, int pushable);
int vorn_care_push_plan_check(void);
int vorn_care_push_plan_check_at(int enabled, const char *plan, const struct tm *now);
int summary_info_add(int is_new, uint32_t uptime, uint32_t bits);
void vorn_care_forward_msg(uint32_t bits, int64_t event_time);
int vorn_care_alarm_code_of(uint32_t bits);
// The alarm message's fields: 0, or -1 (not JSON, a field missing, invalid type).
typedef struct vc_alarm_msg {
    int msg_type;
    int sub_type;
    int64_t time;
    int pushable;
} vc_alarm_msg;
int vc_alarm_msg_parse(const char *text, uint32_t len, vc_alarm_msg *out);
// "motion" for motion, the push name of other named events, else
// "<type>_<subtype>".
void vc_alarm_type_name(const vc_alarm_msg *m, char *out, size_t size);

#ifdef __cplusplus
}
#endif
