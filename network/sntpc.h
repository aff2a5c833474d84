// The SNTP client (log tag "[SNTPC]"): sets the camera's clock at init from
// the hardware clock or the firmware's file date, follows an SNTP server
// with back-off while the timing mode is NTP, once a day after a success,
// and offers the date actions "set_date" and "boot_set_date" and the
// "clock_status" answer of module "system". It registers under "system"
// beside the system module, and holds the data model `sntp_config`.
//
// Everything runs on the main event loop: timer, socket, name answers,
// messages, actions and hooks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/datastore/ds.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SNTPC_SERVER_COUNT 10
#define SNTPC_REQUEST_LEN 48
#define SNTPC_PORT 123
// Seconds from 1900 (NTP) to 1970.
#define SNTPC_NTP_EPOCH_DIFF 2208988800u
// 1999-12-31 16:00:00 UTC: earlier clocks are not plausible.
#define SNTPC_MIN_PLAUSIBLE 946656000
// Product data: the fixed servers (entries 1 to 9) and the time service of
// the HTTPS time query.
#define TIME_SERVICES_PATH "/etc/time_services.json"
#define SNTPC_FIXTIME_PATH "/etc/init.d/luci_fixtime"
#define SNTP_CONFIG_PATH "/sntp_config/interval_config"

enum {
    SNTPC_ERR_PARAM = -60102,
    SNTPC_ERR_MISSING_SECONDS = -40205,
    SNTPC_ERR_BAD_SECONDS = -60105,
};

enum { SNTPC_TRYING = 1, SNTPC_SYNCED = 2, SNTPC_MANUAL = 3 };

typedef struct __attribute__((packed)) SntpIntervalConfig {
    int32_t silent_retry_interval;
} SntpIntervalConfig;

extern const ds_module_desc sntp_config_data_model;
extern const ds_module_desc sntpc_main;

// The 48-byte request: 0x1b, then zeros.
void sntp_request_build(uint8_t out[SNTPC_REQUEST_LEN]);
// Checks a reply: at least 48 bytes, leap indicator not 3, version 1 to 3,
// transmit seconds non-zero. 0 with the time (seconds since 1970, the
// fraction dropped), or -1.
int sntp_reply_parse(const uint8_t *data, size_t len, uint32_t *unix_seconds);

int sntpc_init(void);
int sntpc_start(void);
int sntpc_stop(void);
int sntpc_reload(ds_change_notice *notice);
int sntpc_time_calibration_cb(uint32_t id, const void *data, uint32_t len);
int sntpc_set_date(ds_request *req, struct json_object *param);
int sntpc_boot_set_date(ds_request *req, struct json_object *param);
int sntpc_clock_status_get(ds_request *req, struct json_object *answer);

// Registers `sntp_config`, the SNTP client and the time query; run after the
// system module's registration.
void network_time_register(void);

// Tests: a snapshot of the client state, and handling one reply datagram
// from `from_be` as if it had arrived on the socket.
typedef struct sntpc_state_view {
    int state;
    int countdown;
    int retry_interval;
    int index;
    int last_good;
    int boot_set_date_allowed;
    int timer_running;
    int socket_open;
    uint32_t last_addr_be;
    int silent_retry_interval;
} sntpc_state_view;
void sntpc_get_state(sntpc_state_view *out);
void sntpc_handle_reply(const uint8_t *data, size_t len, uint32_t from_be);
// Tests: the server table entry `i`'s host ("" past the table).
const char *sntpc_server_host(int i);
// Tests: forget everything (timer and socket closed).
void sntpc_reset(void);

#ifdef __cplusplus
}
#endif
