// The provisionee task's port: the device's identity and keys, its
// cryptography (mbedTLS), the HTTPS transport to the device setup service
// (DSS, on the event loop), Wi-Fi scanning and connecting (a task thread of
// its own, through the Wi-Fi manager only) and the log writer.
//
// Threads: the provisioning thread calls the operations; the Wi-Fi manager
// task ("ffs_wifi") runs queued Wi-Fi events; the DSS connection lives on
// the event loop, and the provisioning thread polls its result word. The
// scan list has its mutex, the provisioning state and the run flag theirs;
// Wi-Fi completions are signalled with a named semaphore.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "platform/ffs_sdk/ffs_sdk.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FFS_DSS_CERT_DIR "/etc/data/dss_certificates/"
#define FFS_DSS_CA_PATH "/etc/data/dss_certificates/StarfieldClass2CertificationAuthority.pem"
#define FFS_DPSS_DEFAULT_PATH "/etc/data/dss_certificates/dpss_public_key.pem"
#define FFS_DEVICE_CERT_PATH "/tmp/data/device_certificate/certificate.pem"
#define FFS_DEVICE_KEY_PATH "/tmp/data/device_certificate/private_key.pem"
#define FFS_DEVICE_PIN_PATH "/tmp/data/device_certificate/device_ffs_pin"
#define FFS_MODEL_INFO_PATH "/etc/data/config/ffs_multi_model_info.config"
#define FFS_USER_NETWORK_CONF "/tmp/ffs_user_network.conf"
#define FFS_SETUP_NETWORK_CONF "/tmp/ffs_set_up.conf"
#define FFS_LOG_MARKER "/tmp/ffslog"
#define FFS_WIFI_SEM_NAME "/wj_task_wifi_semaphore"
#define FFS_SCAN_SEM_NAME "/scan_complete_semaphore"
#define FFS_QUEUE_NAME "Wi-Fi manager"

// Settings of the device that the product leaves open (docs/product-data.md).
#define FFS_CPU_ID "0A1B2C3D4E5F"
#define FFS_DEFAULT_PRODUCT_INDEX "Z0Vx"

enum { FFS_SCAN_MAX = 100, FFS_ATTEMPTS_MAX = 16, FFS_CONFIG_MAX = 16 };

// Connection states (the SDK's).
enum {
    FFS_WIFI_FAILED = -1,
    FFS_WIFI_IDLE = 0,
    FFS_WIFI_DISCONNECTED = 2,
    FFS_WIFI_UNAUTHENTICATED = 3,
    FFS_WIFI_AUTHENTICATED = 4,
    FFS_WIFI_ASSOCIATED = 5,
};

// Wi-Fi manager events.
enum { FFS_EV_STOP = 0, FFS_EV_SCAN = 1, FFS_EV_CONNECT_ONE = 2, FFS_EV_CONNECT_CONFIGURED = 3, FFS_EV_DISCONNECT = 4 };

typedef struct FfsFailureDetails {
    const char *operation;
    const char *cause;
    const char *details;
    const char *code;
} FfsFailureDetails;

extern const FfsFailureDetails ffs_failure_ap_not_found;
extern const FfsFailureDetails ffs_failure_limited_connectivity;
extern const FfsFailureDetails ffs_failure_internal;
extern const FfsFailureDetails ffs_failure_none;

typedef struct FfsConnectionAttempt {
    char ssid[33];
    int32_t security;
    int32_t state;
    FfsFailureDetails failure;
} FfsConnectionAttempt;

struct FfsUserContext_s;
typedef void (*ffs_wifi_callback)(struct FfsUserContext_s *ctx, FFS_RESULT result);

// One queued event of the Wi-Fi manager task.
typedef struct FfsWifiEvent {
    uint32_t event;
    ffs_wifi_callback callback;
    FfsWifiConfiguration_t config;
    int user_network;
} FfsWifiEvent;

typedef struct FfsWifiContext {
    char interface[16];   // "wlan0"
    char driver[16];      // "wext"
    FfsWifiScanResult_t scan[FFS_SCAN_MAX];
    int scan_count;
    pthread_mutex_t scan_mutex;
    clock_t scan_time;
    int scan_done;        // a background scan was performed
    int scan_next;        // next entry to hand out
    FfsWifiConfiguration_t configs[FFS_CONFIG_MAX];
    int config_count;
    FfsWifiConfiguration_t connection;   // SSID and security of the current one
    FfsConnectionAttempt attempts[FFS_ATTEMPTS_MAX];
    int attempt_count;
    int32_t state;
    FfsFailureDetails failure;
    // The task and its queue (3 slots) with the two named semaphores.
    pthread_t task;
    int task_started;
    pthread_mutex_t queue_mutex;
    sem_t *queue_write;
    sem_t *queue_read;
    char queue_write_name[128];
    char queue_read_name[128];
    FfsWifiEvent queue[3];
    int queue_head;
    int queue_count;
} FfsWifiContext;

typedef struct FfsUserContext_s {
    FfsWifiContext wifi;
    int config_map_ready;
    char product_index[5];
    char model_number[66];
    char serial_number[13];
    char pin[10];
    char hardware_version[16];
    char firmware_version[66];
    char *custom_dss_host;        // never set
    int custom_dss_port;
    char *custom_setup_ssid;      // never set
    char *custom_setup_key;
    int32_t provisioning_state;
    pthread_mutex_t state_mutex;
    int32_t run_flag;
    pthread_mutex_t run_mutex;
    const char *dss_cert_dir;
    char dss_public_key_path[65];
    const char *device_cert_path;
    const char *device_key_path;
    uint8_t device_public_key[200];
    uint32_t device_public_key_len;
    uint8_t *dss_buffers[4];
    sem_t *wifi_sem;
    sem_t *scan_sem;
    char wifi_sem_name[128];
    char scan_sem_name[128];
    int initialized;
} FfsUserContext_t;

FFS_RESULT ffsInitializeUserContext(FfsUserContext_t *ctx);
FFS_RESULT ffsDeinitializeUserContext(FfsUserContext_t *ctx);
FFS_RESULT ffsInitializeConfigurationMap(FfsUserContext_t *ctx);
FFS_RESULT ffsSetMultiModelDpssInfo(FfsUserContext_t *ctx);
FFS_RESULT ffsInitializeDevicePublicKey(FfsUserContext_t *ctx);
FFS_RESULT ffsGetDeviceDerEncodedPublicKey(FfsUserContext_t *ctx, FfsStream_t *out);
FFS_RESULT ffsGetCloudDerEncodedPublicKey(FfsUserContext_t *ctx, FfsStream_t *out);

// The value of `key` in the model lookup file: the rest of the first line
// that contains it, at most `max` characters, line end removed. 0, -1
// without such a line.
int ffs_model_info_lookup(const char *file, const char *key, char *out, size_t max);

// Wi-Fi manager task.
FFS_RESULT ffsRaspbianWifiManagerStart(FfsUserContext_t *ctx);
FFS_RESULT ffsWifiManagerPostScan(FfsUserContext_t *ctx, ffs_wifi_callback cb);
FFS_RESULT ffsWifiManagerStop(FfsUserContext_t *ctx, ffs_wifi_callback cb);
FFS_RESULT ffsWifiManagerPost(FfsUserContext_t *ctx, const FfsWifiEvent *ev);
// Waits on the Wi-Fi operation semaphore. 0, -1 when the wait fails.
int ffsWaitWifiOperation(FfsUserContext_t *ctx);
void ffsStartWifiScanCallback(FfsUserContext_t *ctx, FFS_RESULT result);
void ffsWifiManagerOperationCallback(FfsUserContext_t *ctx, FFS_RESULT result);
void ffsDeinitializeWifiManagerCallback(FfsUserContext_t *ctx, FFS_RESULT result);

FFS_RESULT ffsRaspbianPerformBackgroundScan(FfsUserContext_t *ctx);
int ffsWifiScanListIsValid(FfsUserContext_t *ctx);
int ffsWifiScanListContains(FfsUserContext_t *ctx, const char *ssid, int32_t security);
// "iwlist <if> scan essid '<ssid>'" with every quote of the SSID written
// as '\'' (the command line's text; tests).
int ffs_directed_scan_command(const char *ifname, const char *ssid, char *out, size_t size);
// 1 when the directed scan found the SSID, 0 not, -1 error.
int ffsRaspbianPerformDirectedScan(FfsUserContext_t *ctx, const char *ssid);
// The SSID of an "ESSID:\"...\"" line with \xHH escapes decoded. 0, -1.
int ffsRaspbianProcessSsid(const char *line, char *out, size_t size);
int ffsOstrelProcessBssid(const char *text, uint8_t out[6]);
// The supplicant-style network text written for a configuration (the key
// is never part of it).
int ffs_network_conf_text(const FfsWifiConfiguration_t *config, char *out, size_t size);
// Hands out the next connection-attempt record and removes it: 1 with a
// record, 0 when none is left.
int ffsGetNextConnectionAttempt(FfsUserContext_t *ctx, FfsConnectionAttempt *out);

// DSS transport: the answer reader over the bytes gathered so far. Calls the
// request's status, header and body callbacks once each as the parts become
// complete (state in `progress`). 1 when the whole answer (by
// Content-Length or chunked framing) has been handed over, 0 while more
// bytes are needed, -1 refused.
typedef struct FfsDssProgress {
    int status_done;
    int headers_done;
    uint32_t head_len;
} FfsDssProgress;
int ffs_dss_answer_feed(const FfsHttpRequest_t *request, const char *buf, uint32_t len, FfsDssProgress *progress);
// The request head of a DSS call within `size` bytes; its length, -1.
int ffs_dss_request_head(const FfsHttpRequest_t *request, const char *path, const char *host, size_t host_len,
                         char *out, size_t size);
// A chunked body b[0 .. len), every chunk up to the last (empty) one,
// joined into out (NUL-terminated, at most size - 1 bytes): 1 complete with
// *out_len set, 0 while more bytes are needed, -1 malformed or too large.
int ffs_http_dechunk(const char *b, uint32_t len, char *out, uint32_t size, uint32_t *out_len);
// "https://host[:port]/path": 0 with the parts, -1.
int ffs_dss_url_parse(const char *url, char *host, size_t host_size, int *port, char *path, size_t path_size);
FFS_RESULT ffsHttpDestroy(FfsUserContext_t *ctx);

// The log writer's threshold (0 at start).
void ffs_log_set_threshold(int level);

#ifdef __cplusplus
}
#endif
