// The station's daemon: starting and stopping wpa_supplicant, its command
// and event connections, configuring the network to join, the thread
// "wpa_client" that turns its events into the connect status, and status
// reporting into "/network/phy_status" and "/wlan/diagnose".
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "network/wlan/wlan_ops.h"

struct wpa_ctrl;
struct RtlStaCtx;

#define SUPPLICANT_PID "/tmp/supplicant_pid"
#define SUPPLICANT_CTRL_DIR "/var/run/wpa_supplicant"
// The driver and bridge the supplicant is started with (product data).
#define SUPPLICANT_SETTINGS "/etc/default/wlan_supplicant_opts"

// The command mutex serialises every command and the closing of the
// command connection; the event mutex each event and the closing of the
// event connection.
struct SupplicantCtx {
    int32_t pid;
    char ctrl_path[256];
    wpa_ctrl *cmd;
    wpa_ctrl *evt;
    pthread_t thread;
    int thread_known;
    volatile uint32_t running;
    pthread_mutex_t cmd_lock;
    pthread_mutex_t evt_lock;
    int locks_ready;
    uint32_t last;
};

// Network fields of "SET_NETWORK".
enum {
    NET_SSID = 0, NET_BSSID, NET_KEY_MGMT, NET_PAIRWISE, NET_PSK, NET_PROTO, NET_GROUP, NET_IP, NET_GATEWAY,
    NET_SCAN_SSID, NET_BSSID_STRICT, NET_WEP_KEY0, NET_WEP_TX_KEYIDX, NET_AUTH_ALG, NET_IEEE80211W,
};

#ifdef __cplusplus
extern "C" {
#endif

int wlan_wpa_start(struct RtlStaCtx *sta, const char *ifname, const char *pidfile);
int wlan_wpa_stop(SupplicantCtx *ctx);
int wlan_wpa_cmd(SupplicantCtx *ctx, const char *command, char *reply, int reply_size);
// The command as it may be logged: the values of key fields masked.
void wlan_wpa_log_text(const char *command, char *out, size_t size);
int wlan_wpa_init_network(SupplicantCtx *ctx, uint32_t id);
int wlan_wpa_add_network(SupplicantCtx *ctx);
int wlan_wpa_set_network(SupplicantCtx *ctx, int field, const char *value, uint32_t id);
int wlan_wpa_switch_network(SupplicantCtx *ctx, int select, uint32_t id);
int wlan_wpa_enable_network(SupplicantCtx *ctx, uint32_t id);
int rtl_sta_connect(uint32_t index, int *result);
int wlan_wpa_send_led_status(uint32_t index, uint32_t status);
// The value of field "ssid" for an SSID of `len` bytes: quoted printable
// ASCII, else lower-case hex pairs; -1 for one too long.
int wpa_ssid_encode(const uint8_t *ssid, size_t len, char *out, size_t size);
// Decodes a "GET_NETWORK n ssid" reply (quoted text or hex pairs); -1 when
// empty or not decodable.
int wlan_wpa_decode_ssid(const char *reply, char *out, size_t size);
// The code of one event text: the state number of "WLAN_WPA_STATUS", 10
// authentication time-out, 11 wrong key, 12 anything else.
uint32_t wlan_wpa_event_code(const char *event, size_t len);
int wlan_ssid_utf8_to_gb2312(const char *text, char *out, size_t size);
void *wlan_supplicant_client_thread(void *arg);

#ifdef __cplusplus
}
#endif
