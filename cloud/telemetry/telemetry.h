// The module "telemetry": usage records of the camera, collected on a timer
// into an in-memory record buffer, statistics lines of the clip-service
// client, the system sampler thread "sysinfo_manager", and the signed HTTPS
// uploads to the cloud's data service. Collection and upload run only while
// the user agreed ("/telemetry/basic" "enabled", set from the cloud's
// "userExperienceImprove" state by the cloud link).
//
// Threads: everything runs on the event loop but the sampler thread, which
// shares its load, memory, uptime and boot-time values (atomic words; the
// read-out and reset of the load figures under one lock).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <json-c/json.h>

#include "core/datastore/ds.h"
#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TELEMETRY_LOG(level, ...) msg_debug(0, 17, (level), __func__, __LINE__, __VA_ARGS__)

#define TELEMETRY_COMMON_INFO_LEN 48
#define TELEMETRY_VIDEO_INFO_LEN 72
#define TELEMETRY_TRACKING_SERVICE "basic.big-data.tracking"
#define TELEMETRY_CA_PATH "/www/cert/cloud.crt"
#define TELEMETRY_DEVICE_TYPE "RIZIZ.AVOVADUV"

enum {
    TELEMETRY_STATIC_ITEMS = 12,
    TELEMETRY_DYNAMIC_ITEMS = 46,
    TELEMETRY_RECORD_BUF = 65537,     // 65 535 characters, terminator
    TELEMETRY_STATS_BUF = 16384,      // 16 383 characters, terminator
    TELEMETRY_LINE_MAX = 4096,
    TELEMETRY_UPLOAD_TRIGGER = 50,
    TELEMETRY_MIN_COLLECT_S = 60,     // floor of the collection period
    TELEMETRY_DEFAULT_POST_MIN = 180,
    TELEMETRY_MAX_RETRIES = 10,
    TELEMETRY_RETRY_CAP_S = 256,
    TELEMETRY_REPLY_MAX = 1024,
};

// Value types of dynamic items and record formats of static items.
enum { TV_TEXT = 0, TV_I8 = 1, TV_I16 = 2, TV_I32 = 3, TV_I64 = 4, TV_DOUBLE = 5, TV_SWITCH = 6 };

typedef struct telemetry_static_item {
    const char *key;
    const char *path;
    uint32_t section_size;
    uint32_t offset;
    uint32_t length;
    int format;
} telemetry_static_item;

typedef struct telemetry_dynamic_item {
    const char *key;
    uint32_t id;
    int type;
    union {
        uint32_t u32;
        uint64_t u64;
        double d;
        char text[24];
    } v;
} telemetry_dynamic_item;

const telemetry_static_item *telemetry_static_table(void);
telemetry_dynamic_item *telemetry_dynamic_table(void);

// Module-wide state of collection and connection accounting.
typedef struct telemetry_collect_state {
    int32_t record_count;
    uint32_t interval_s;
    int32_t timer;                        // -1 when none
    uint32_t record_len;
    uint64_t record_dropped;              // bytes rotated out since start
    char records[TELEMETRY_RECORD_BUF];
    int32_t stats_post;
    int32_t stats_count;
    uint32_t stats_len;
    uint64_t stats_dropped;
    char stats[TELEMETRY_STATS_BUF];
    uint32_t connected;
    uint32_t connect_time;
    uint32_t online_total;
    uint32_t region_component;
    int32_t region_version;
} telemetry_collect_state;

telemetry_collect_state *telemetry_collect_ctx(void);

// ---- module (telemetry.cpp)
void telemetry_main(void);
int telemetry_init(void);
int telemetry_start(void);
int telemetry_stop(void);
int telemetry_reload(ds_change_notice *n);
int telemetry_dms_cmd_handle(uint32_t id, const void *data, uint32_t len);
int telemetry_event_record_handle(uint32_t id, const void *data, uint32_t len);
int telemetry_cloud_status_handle(uint32_t id, const void *data, uint32_t len);
int telemetry_mqtt_reconnect_handle(uint32_t id, const void *data, uint32_t len);
int telemetry_vorncare_level_handle(uint32_t id, const void *data, uint32_t len);
int telemetry_tracking_msg_handle(uint32_t id, const void *data, uint32_t len);
int telemetry_get_vorncare_common_info(uint32_t id, const void *data, uint32_t len);
int telemetry_get_vorncare_video_info(uint32_t id, const void *data, uint32_t len);
// Connection accounting: code 1 connected at `time`, 0 disconnected, 2 a
// reconnect of the MQTT client.
void telemetry_set_cl_in_dynamic_data(uint32_t code, uint32_t time);

// ---- collection (telemetry_collect.cpp)
void telemetry_collect_start(void);
void telemetry_collect_stop(void);
void telemetry_collect_data(void *state);
void telemetry_collect_now(void);
int telemetry_set_dynamic_data(uint32_t id, uint32_t op, const void *value);
int telemetry_get_value(const char *path, uint32_t section_size, int32_t offset, void *out, int32_t length,
                        int clear);
void telemetry_read_alarm_settings(void);
// Builds one record line (with "\n") into out (TELEMETRY_LINE_MAX bytes):
// its length. Exposed for tests; telemetry_collect_data appends it.
int telemetry_build_record_line(char *out, size_t size, uint64_t now_ms);
int telemetry_collect_vorncare_data(const uint8_t *payload, uint32_t len);
int telemetry_collect_vorncare_video_data(const uint8_t *payload, uint32_t len);
// Appends a line to the record or statistics buffer, rotating out the
// oldest lines so the result stays under its size.
void telemetry_append_record(const char *line, uint32_t len);
void telemetry_append_stats(const char *line, uint32_t len);
// After a successful upload: removes the first `sent` bytes (whole lines)
// that an upload took, less whatever rotation removed meanwhile (`dropped`
// is the rotation counter when the upload body was built).
void telemetry_records_sent(uint32_t sent, uint32_t lines, uint64_t dropped);
void telemetry_stats_sent(uint32_t sent, uint32_t lines, uint64_t dropped);
void empty_data_collection(void);
void empty_vorncare_data_collection(void);
void set_vorncare_post_status(int flag);
// The collection period for a collect_interval in minutes (floor one minute).
uint32_t telemetry_collect_period(uint32_t collect_interval);

// ---- system sampler (telemetry_sysinfo.cpp)
int telemetry_sysinfo_init(void);
// Where "/proc" is read (tests point it at fixture files); NULL: "/proc".
void telemetry_sysinfo_set_proc_root(const char *dir);
// One read of "<proc>/meminfo": free kB, 0 without "MemFree:", -1 when the
// file does not open.
int64_t telemetry_sysinfo_read_memfree(void);
// First line of "<proc>/stat": total and idle; total 0 when unopenable.
void telemetry_sysinfo_read_cpu(uint64_t *total, uint64_t *idle);
// One measurement step as the thread does it: memory, then the load from
// two counter readings with the idle percentage, then the load update.
void telemetry_sysinfo_measure(uint64_t total0, uint64_t idle0, uint64_t total1, uint64_t idle1, uint32_t uptime);
void telemetry_sysinfo_refresh_memory(void);
// Read-out into items 0 to 5, then reset of maximum, mean, current, count.
void telemetry_sysinfo_take(void);
// Tests: whether the thread exists; forget every value.
int telemetry_sysinfo_thread_started(void);
void telemetry_sysinfo_reset_values(void);

// ---- upload (telemetry_post.cpp)
void telemetry_post_start(void);
void telemetry_post_stop(void);
int telemetry_handle_post_request(uint32_t type);
void set_upload_data_timer(uint32_t seconds);
void set_upload_vorncare_data_timer(uint32_t seconds);
int telemetry_parse_service_url(const char *url);
// The host of a service URL into out (129 bytes): 0, -1 when none.
int telemetry_service_url_host(const char *url, char *out, size_t size);
// "X-Authorization:Id=..,AccessKey=..,Signature=.." for body and path at
// time t: 0, -1.
int post_add_signature(const char *body, const char *path, uint32_t t, const char *key, const char *secret,
                       char *line, size_t size);
// Retry delay after `failures` earlier failures (0 for the first): the
// first is 2 + rnd % 31, each later one doubles, capped at 256.
int telemetry_retry_delay(int previous, int failures, uint32_t rnd);
// Reads one reply held in buf[0 .. len): 0 with *body and *body_len set; 1
// when the body is shorter than its length (read once more); a negative
// code when it is refused.
int telemetry_reply_check(const char *buf, uint32_t len, const char **body, uint32_t *body_len);
// Handles the JSON reply of a request of `type`: 1 completed, 0 failed.
int telemetry_reply_handle(uint32_t type, const char *body, uint32_t len);
// The request body of `type` (a new object), or NULL. For types 2 and 3
// *sent, *lines and *dropped describe the buffer part it carries.
json_object *build_post_body(uint32_t type, uint32_t *sent, uint32_t *lines, uint64_t *dropped);
// Tests: the request record's state.
typedef struct telemetry_request_view {
    int exists;
    uint32_t completed;
    int32_t delay;
    int32_t failures;
    int32_t retry_timer;
} telemetry_request_view;
telemetry_request_view telemetry_request_state(uint32_t type);
int telemetry_upload_timer(void);
int telemetry_stats_timer(void);
// Tests: the access key and host the uploader holds.
const char *telemetry_post_host(void);
int telemetry_post_has_key(void);
// Closes the request's connection and decides between retry and giving up.
int telemetry_request_close(uint32_t type);

#ifdef __cplusplus
}
#endif
