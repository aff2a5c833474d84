// The wire format of the event client's requests: the heads of the seven
// request types, their JSON bodies, the summary with its detection lists
// and the multipart event body.
//
// The texts are built from the device information cache and the device
// token below, which the module fills at start and on reload.
//
// Threads: the event loop builds every request; the clip thread builds the
// head of type 6 (it reads cache fields that only change on the loop while
// no clip runs, and the head's own arguments).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cloud/vorn_care/cloud_token.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VC_REQ_STORAGE = 0,
    VC_REQ_EVENT = 1,
    VC_REQ_SUMMARY = 2,
    VC_REQ_IMAGE = 3,
    VC_REQ_ALERT = 4,
    VC_REQ_TRANSITION = 5,
    VC_REQ_VIDEO = 6,
    VC_REQ_TYPE_COUNT = 7,
};

enum {
    VC_HEAD_BUF = 1024,
    VC_BODY_BUF = 5120,
    VC_SUMMARY_STEP = 3600,
    VC_SUMMARY_CLASSES = 7,
    VC_SUMMARY_ITEMS = 180,
};

#define VC_BOUNDARY "motionDetection"
#define VC_CLOUD_SOURCE "VORN.IOTCAMERA"

typedef struct vorn_care_dev_info {
    char mac[13];               // twelve upper-case hex digits
    char dev_id[41];
    char device_model[65];
    char dev_alias[33];
    char main_resolution[17];
    char encode_type[17];
    char minor_resolution[17];
    char zone_id[65];
    char account_id[33];
    char mac_digest[17];        // first 16 upper-case hex digits of MD5(mac)
} vorn_care_dev_info;

typedef struct vc_summary_item {
    int32_t start;
    int32_t end;
    int32_t value;
} vc_summary_item;

typedef struct vc_summary_class {
    vc_summary_item items[VC_SUMMARY_ITEMS];
    uint32_t count;
    uint32_t supported;
} vc_summary_class;

// Classes in order: motion, person, vehicle, pet, cross, invasion, ring.
typedef struct vc_summary_lists {
    vc_summary_class cls[VC_SUMMARY_CLASSES];
    uint32_t base;              // uptime (s) of the event's first alarm
} vc_summary_lists;

typedef struct vc_summary_buf {
    int capacity;
    char *text;
} vc_summary_buf;

// The cache and the token every builder reads.
vorn_care_dev_info *vorn_care_dev(void);
vorn_care_token *vorn_care_dev_token(void);

const char *vc_req_name(int type);
const char *vc_summary_class_name(int idx);
// MAC digest of `mac` into out (17 bytes); empty for an empty MAC. 0 / -1.
int vc_mac_digest(const char *mac, char out[17]);

int http_build_header(int type, const char *host, const char *xtoken, uint32_t event_type, int64_t event_time,
                      int64_t tid, int content_length, char *buf, int size);
int http_build_json_data(int type, const char *event_id, uint32_t event_type, int64_t event_time, char *buf,
                         int size);
int summary_http_build_json_data(const char *event_id, uint32_t event_type, int64_t event_time, vc_summary_buf *out,
                                 const vc_summary_lists *lists);
void vc_summary_buf_free(vc_summary_buf *b);

// The multipart pieces of the event body: the image part's head and the
// closing line.
int vc_event_image_head(char *buf, int size);
int vc_event_tail(char *buf, int size);

#ifdef __cplusplus
}
#endif
