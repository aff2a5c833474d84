// Firmware download: the announced image ("/cloud_config/upgrade_info") is
// fetched over HTTP or HTTPS into a System V shared-memory segment and
// handed to the upgrade module with 0x5012; its answer on 147 is recorded
// in "/upgrade/status" and the device restarts. Progress and state are in
// "/cloud_status/client_info". Also the calls device management makes into
// the cloud link (firmware list, download).
//
// Threads: firmwareUpgrade, name resolution, 147 and the timers on the event
// loop; the download itself and the 147 follow-up on the idle worker. The
// running flag keeps a second download out.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cloud/cloud_models.h"
#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLOUD_UPGRADE_FORCED 4
#define CLOUD_FW_SHM_BASE 0x6c1234
#define CLOUD_FW_LED_DOWNLOAD 35

enum {
    CLOUD_FW_ERR_DNS = -90400,
    CLOUD_FW_ERR_TCP = -90401,
    CLOUD_FW_ERR_HTTP = -90402,
    CLOUD_FW_ERR_SLOW = -90403,
    CLOUD_FW_ERR_MEMORY = -90000,
    CLOUD_FW_ERR_SYSTEM = -40101,
    CLOUD_FW_ERR_NOMEM = -40103,
    CLOUD_FW_ERR_START = -40109,
};

// Payload of 0x5012 (112 bytes) and of 147 (12 bytes).
typedef struct CloudFwReady {
    uint32_t type;   // 1 cloud download
    uint32_t id;
    uint32_t length;
    uint32_t shm_key;
    uint8_t zero[96];
} CloudFwReady;

typedef struct CloudFwResult {
    uint32_t type;
    uint32_t id;
    int32_t result;  // 0 success
} CloudFwResult;

struct ds_request;

// Starts the download of the announced image: 0, -90106, -40101, -40103,
// -40109. With a request, its answer gets "wait_time".
int firmwareUpgrade(struct ds_request *req);

// The URL after its scheme: host (256 bytes) and path (256 bytes) out, the
// port (0 in: the scheme's default, 443 with https, 80 without). 0 or -1.
int parse_url(const char *rest, int https, char *host, char *path, int *port);
// The download's URL check and parse: 0, or -1 for anything but "http://"
// and "https://" URLs and malformed ones (no name resolution is started).
int cloud_fw_url_split(const char *url, int *https, char *host, char *path, int *port);
// The head check over the bytes read so far: 1 complete (head size and
// content length out), 0 read on, -1 failed (longer than 1024 bytes without
// its end, no Content-Length, a length of 0).
int cloud_fw_head_check(const char *buf, size_t len, int *head_size, int *content_length);
// The status code of an answer head: 200 when characters 9 to 11 say so,
// else the code read from the status line (-1 none).
int cloud_fw_head_status(const char *buf, size_t len);
// Percent of `length` received when `missing` bytes are still due; -1 when
// `missing` is more than the length.
int cloud_fw_progress(int length, int missing);
// The key of the hand-over segment under the current root.
int cloud_fw_shm_key(void);
// The 147 handler.
int cloud_upgrade_res_cb(uint32_t id, const void *data, uint32_t len);
// Marks that a firmware-list answer was processed.
void cloud_upgrade_fw_list_done(void);

// Device management's calls into the cloud link.
int cloud_iot_request_fw_list(int a, int b);
int cloud_iot_request_download_fw(int a, int b);
int cloud_iot_fw_list_processed(void);

#ifdef __cplusplus
}
static_assert(sizeof(CloudFwReady) == 112, "0x5012 payload");
static_assert(sizeof(CloudFwResult) == 12, "147 payload");
#endif
