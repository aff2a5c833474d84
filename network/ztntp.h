// The HTTPS time query `ztntp` (log tag "[ZTNTP]"): a second way to set the
// clock. It sleeps until a time-calibration message {1, 1} reports that
// SNTP failed, then asks the maker's time service with one GET of
// "/getNtpTime" over a managed TLS connection, once a second stepping a
// small state machine, until an SNTP success or a "set_date" stops it.
// Registered under module "system" with an init callback only.
//
// Everything runs on the main event loop.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/datastore/ds.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZTNTP_PORT 443
#define ZTNTP_CA_PATH "/www/cert/cloud.crt"
#define ZTNTP_RECV_MAX 2048
#define ZTNTP_PATH_MAX 1024

enum { ZTNTP_START = 0, ZTNTP_WAITING = 1, ZTNTP_CONNECT = 2, ZTNTP_CONNECTED = 3 };

// Results of ztntp_answer_parse.
enum {
    ZTNTP_ANSWER_OK = 0,
    ZTNTP_ANSWER_IGNORED = -1,        // no "{\"" or no JSON there
    ZTNTP_ANSWER_NO_ERROR_CODE = -2,
    ZTNTP_ANSWER_ERROR_CODE = -3,     // a non-zero "error_code"
    ZTNTP_ANSWER_NO_RESULT = -4,
    ZTNTP_ANSWER_NO_TIME = -5,
    ZTNTP_ANSWER_BAD_TIME = -6,       // the number reads as 0
};

extern const ds_module_desc ztntp_main;

// Letters, digits, "-", ".", "_" and "*" stay, every other byte becomes
// "%XX". The length written (without the terminator), or -1 for null
// arguments or an output of fewer than 3 * strlen(in) + 1 bytes.
int url_encode(const char *in, char *out, size_t out_size);
// The answer reader over the received bytes: 0 with the milliseconds, or a
// ZTNTP_ANSWER_ code (*error_code is set for ZTNTP_ANSWER_ERROR_CODE).
int ztntp_answer_parse(const char *data, size_t len, int64_t *ms, int *error_code);
// The whole request text for the device identifiers read from the data
// store; -1 when a section cannot be read or the path is too long.
int ztntp_build_request(const char *host, char *out, size_t out_size);

int ztntp_init(void);
int stop_zt_ntp(uint32_t id, const void *data, uint32_t len);

// Tests: state, and the host name in use.
typedef struct ztntp_state_view {
    int state;
    int counter;
    int target;
    int connecting;
    int timer_running;
    int has_connection;
} ztntp_state_view;
void ztntp_get_state(ztntp_state_view *out);
const char *ztntp_host(void);
// Tests: the receive step over given bytes (as if read from the connection).
int ztntp_handle_answer(const char *data, size_t len);
void ztntp_reset(void);

#ifdef __cplusplus
}
#endif
