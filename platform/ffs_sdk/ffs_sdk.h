// Our stand-in for the Frustration-Free Setup provisionee SDK: its result
// codes, byte stream, the provisionee task and the port operations the task
// calls by name (implemented by network/ffs/ffs_port*.cpp). The device's
// real SDK is not available here; this stand-in walks the same numbered
// provisioning states over the port so that the port and the module above
// it run end to end (see ffs_sdk.cpp for the device setup service messages
// it exchanges).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    FFS_ERROR = -1,
    FFS_SUCCESS = 0,
    FFS_UNDERRUN = 1,
    FFS_OVERRUN = 2,
    FFS_TIMEOUT = 3,
    FFS_NOT_IMPLEMENTED = 4,
} FFS_RESULT;

// "ERROR", "SUCCESS", "UNDERRUN", "OVERRUN", "TIMEOUT", "NOT_IMPLEMENTED",
// else "UNKNOWN".
const char *ffsGetResultString(int result);

typedef struct FfsStream_t {
    uint32_t capacity;
    uint32_t read;    // read position
    uint32_t write;   // write position
    uint8_t *data;
} FfsStream_t;

static inline FfsStream_t ffsCreateOutputStream(uint8_t *buf, uint32_t size)
{
    FfsStream_t s = {size, 0, 0, buf};
    return s;
}
static inline FfsStream_t ffsCreateInputStream(const uint8_t *buf, uint32_t size)
{
    FfsStream_t s = {size, 0, size, (uint8_t *)buf};
    return s;
}
static inline uint32_t ffsStreamUnread(const FfsStream_t *s) { return s->write - s->read; }
static inline uint32_t ffsStreamSpace(const FfsStream_t *s) { return s->capacity - s->write; }
FFS_RESULT ffsWriteStream(const uint8_t *data, uint32_t len, FfsStream_t *s);

// Provisioning states the task walks (1 .. 16), 16 = done.
enum {
    FFS_STATE_IDLE = 0,
    FFS_STATE_START = 1,
    FFS_STATE_SCAN_SETUP = 2,
    FFS_STATE_JOIN_SETUP = 3,
    FFS_STATE_START_SESSION = 4,
    FFS_STATE_AUTHENTICATE = 5,
    FFS_STATE_REPORT_DEVICE = 6,
    FFS_STATE_POST_SCAN = 7,
    FFS_STATE_GET_CREDENTIALS = 8,
    FFS_STATE_SAVE_CREDENTIALS = 9,
    FFS_STATE_LEAVE_SETUP = 10,
    FFS_STATE_JOIN_USER = 11,
    FFS_STATE_REPORT_RESULT = 12,
    FFS_STATE_SESSION_TOKEN = 13,
    FFS_STATE_COMPLETE_SESSION = 14,
    FFS_STATE_CLEAN_UP = 15,
    FFS_STATE_DONE = 16,
};

// Registration state the port reports (2 = COMPLETE).
enum { FFS_REG_FAILED = -1, FFS_REG_NOT_REGISTERED = 0, FFS_REG_IN_PROGRESS = 1, FFS_REG_COMPLETE = 2 };

// Wi-Fi security of a configuration or scan entry.
enum { FFS_WIFI_SECURITY_OPEN = 0, FFS_WIFI_SECURITY_WPA_PSK = 1, FFS_WIFI_SECURITY_WEP = 2, FFS_WIFI_SECURITY_OTHER = 3 };

typedef struct FfsWifiConfiguration_t {
    char ssid[33];
    char key[65];
    int32_t security;
    int32_t hidden;
    int32_t priority;
} FfsWifiConfiguration_t;

typedef struct FfsWifiScanResult_t {
    char ssid[33];
    uint8_t bssid[6];
    int32_t security;
    int32_t signal;
} FfsWifiScanResult_t;

// One header of a DSS request.
typedef struct FfsHttpHeader_t {
    const char *name;
    const char *value;
} FfsHttpHeader_t;

// A DSS request as the task hands it to the port; the port delivers the
// answer through the three callbacks.
typedef struct FfsHttpRequest_t {
    const char *method;             // "POST"
    const FfsHttpHeader_t *headers;
    uint32_t header_count;
    const uint8_t *body;
    uint32_t body_len;
    void *callback_arg;
    FFS_RESULT (*status_callback)(int status, void *arg);
    FFS_RESULT (*header_callback)(const char *name, const char *value, void *arg);
    FFS_RESULT (*body_callback)(const uint8_t *body, uint32_t len, void *arg);
} FfsHttpRequest_t;

struct FfsUserContext_s;

// The task: runs the provisioning states to their end (see ffs_sdk.cpp).
FFS_RESULT ffsWifiProvisioneeTask(struct FfsUserContext_s *ctx);

// The device setup service the task talks to (its settings file; empty
// without one).
const char *ffs_sdk_dss_host(void);

// Base64 of the SDK (standard alphabet, "=" padding); the length written,
// -1 when it does not fit.
int ffsEncodeBase64(const uint8_t *in, uint32_t len, char *out, uint32_t size);

// ---- port operations the task calls (network/ffs/ffs_port*.cpp)
FFS_RESULT ffsGetConfigurationMapValue(struct FfsUserContext_s *ctx, const char *key, FfsStream_t *value);
FFS_RESULT ffsSetConfigurationMapValue(struct FfsUserContext_s *ctx, const char *key, const char *value);
FFS_RESULT ffsSetRegistrationToken(struct FfsUserContext_s *ctx, const char *token);
FFS_RESULT ffsGetRegistrationState(struct FfsUserContext_s *ctx, int32_t *state);
FFS_RESULT ffsDssClientGetBuffers(struct FfsUserContext_s *ctx, FfsStream_t *host, FfsStream_t *session,
                                  FfsStream_t *nonce, FfsStream_t *body);
FFS_RESULT ffsGetProvisioningState(struct FfsUserContext_s *ctx, int32_t *state);
FFS_RESULT ffsSetProvisioningState(struct FfsUserContext_s *ctx, int32_t state);
FFS_RESULT ffsGetRunFlag(struct FfsUserContext_s *ctx, int32_t *flag);
FFS_RESULT ffsSetRunFlag(struct FfsUserContext_s *ctx, int32_t flag);
FFS_RESULT ffsGetWifiScanPaging(struct FfsUserContext_s *ctx, uint32_t sequence, uint32_t credentials_found,
                                int all_found, int *more);
FFS_RESULT ffsGetCredentialPaging(struct FfsUserContext_s *ctx, uint32_t sequence, int all_returned, int *more);
FFS_RESULT ffsGetSetupNetworkConfiguration(struct FfsUserContext_s *ctx, FfsWifiConfiguration_t *config);
FFS_RESULT ffsRandomFill(struct FfsUserContext_s *ctx, FfsStream_t *out);
FFS_RESULT ffsSha256(struct FfsUserContext_s *ctx, FfsStream_t *in, FfsStream_t *out);
FFS_RESULT ffsHmacSha256(struct FfsUserContext_s *ctx, FfsStream_t *key, FfsStream_t *data, FfsStream_t *out);
FFS_RESULT ffsComputeECDHKey(struct FfsUserContext_s *ctx, FfsStream_t *out);
FFS_RESULT ffsSignPayload(struct FfsUserContext_s *ctx, FfsStream_t *payload, FfsStream_t *signature);
FFS_RESULT ffsVerifySignature(struct FfsUserContext_s *ctx, FfsStream_t *payload, FfsStream_t *signature,
                              int *valid);
FFS_RESULT ffsHttpExecute(struct FfsUserContext_s *ctx, const FfsHttpRequest_t *request, const char *url);
FFS_RESULT ffsWifiScanListGetNext(struct FfsUserContext_s *ctx, FfsWifiScanResult_t *entry, int *done);
FFS_RESULT ffsWifiConfigurationListPush(struct FfsUserContext_s *ctx, const FfsWifiConfiguration_t *config);
FFS_RESULT ffsConnectToWifi(struct FfsUserContext_s *ctx, const FfsWifiConfiguration_t *config, int user_network);
FFS_RESULT ffsConnectToConfiguredNetworks(struct FfsUserContext_s *ctx);
FFS_RESULT ffsRemoveWifiConfiguration(struct FfsUserContext_s *ctx, const char *ssid);
FFS_RESULT ffsGetWifiConnectionState(struct FfsUserContext_s *ctx, int32_t *state);
// The next record of a connection attempt (removed as it is handed out): 1
// with a record, 0 when none is left. `code` is the failure's code text.
typedef struct FfsConnectionAttemptReport {
    char ssid[33];
    int32_t security;
    int32_t state;
    char code[16];
} FfsConnectionAttemptReport;
int ffsNextConnectionAttemptReport(struct FfsUserContext_s *ctx, FfsConnectionAttemptReport *out);
void ffsRaspbianLog(int level, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void ffsRaspbianLogBytes(const char *title, const FfsStream_t *stream);

#ifdef __cplusplus
}
#endif
