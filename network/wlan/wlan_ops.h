// The Wi-Fi manager's driver operations: the root table `WlanOps` reached
// through `g_wlan_ops`, one table per mode, and the driver's working copies
// of the configuration. A NULL table or slot is an operation the attached
// driver does not have. In-memory structures only (never a wire format).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "platform/msg.h"

// Log module of the Wi-Fi code (WLAN) and its submodule.
#define WLAN_LOG_MODULE 4
#define WLAN_LOG(level, ...) msg_debug(WLAN_LOG_MODULE, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)
#define WLAN_PUSH(...) msg_push_log(4, __func__, __LINE__, __VA_ARGS__)

#ifdef __cplusplus
extern "C" {
#endif

// Mode status: 0 off, 1 on, 2 starting, 4 stopping.
enum { WLAN_OFF = 0, WLAN_ON = 1, WLAN_STARTING = 2, WLAN_STOPPING = 4 };
// Station connect status.
enum {
    STA_DISCONNECTED = 0,
    STA_SCANNING = 1,
    STA_CONNECTING = 2,
    STA_CONNECTED = 3,
    STA_PASSWORD_ERROR = 4,
    STA_CONNECT_FAILED = 5,
};

typedef struct HostapdMacEntry {
    char mac[18];
    char description[33];
} HostapdMacEntry;

typedef struct WlanApConfig {
    uint32_t on_boot;
    char ssid[33];
    uint32_t broadcast_ssid;
    char region[3];
    uint32_t band;
    uint32_t channel;
    uint32_t hwmode;
    uint32_t channel_width;
    uint32_t security;
    uint32_t encryption;
    char key[65];
    uint32_t acl;
    HostapdMacEntry acl_list[10];
    uint32_t acl_count;
    uint32_t wps;
    uint32_t isolation;
    uint32_t auto_disable_time;
} WlanApConfig;

typedef struct WlanStaConfig {
    uint32_t on_boot;
    uint32_t connect_onboot;
    uint32_t network_a;
    uint32_t network_b;
    uint32_t cascade;
    char key[68];
    char ssid[33];
    char bssid[18];
    uint32_t security;
    uint32_t encryption;
} WlanStaConfig;

typedef struct WlanApInfo {
    char ssid[33];
    int32_t level;
    int32_t rssi;
} WlanApInfo;

typedef struct WlanApEntry {
    char ssid[33];
    char bssid[18];
    uint32_t auth;
    uint32_t encryption;
    int32_t level;
    int32_t rssi;
    uint32_t channel;
} WlanApEntry;

typedef struct WlanApList {
    uint32_t count;
    uint32_t capacity;
    WlanApEntry entries[];
} WlanApList;

typedef struct WlanApOps {
    int (*start)(uint32_t index, int *out);
    int (*stop)(uint32_t index, int *unload);
    int (*get_status)(uint32_t index, uint32_t *status);
    int (*get_config)(uint32_t index, WlanApConfig *config);
    int (*set_config)(uint32_t index, const WlanApConfig *config);
    int (*get_ifname)(uint32_t index, size_t size, char *out);
    int (*set_mac)(uint32_t index, const char *mac);
    int (*is_hostap)(uint32_t index);
    int (*get_bssid)(uint32_t index, size_t size, char *out);
} WlanApOps;

typedef struct WlanStaOps {
    int (*start)(uint32_t index, int *out);
    int (*stop)(uint32_t index, int *unload);
    int (*get_status)(uint32_t index, uint32_t *status);
    int (*connect)(uint32_t index, int *result);
    int (*disconnect)(uint32_t index, int *result);
    int (*get_connect_status)(uint32_t index, uint32_t *status);
    int (*get_config)(uint32_t index, WlanStaConfig *config);
    int (*set_config)(uint32_t index, const WlanStaConfig *config);
    int (*get_ifname)(uint32_t index, size_t size, char *out);
    int (*get_ap_info)(WlanApInfo *info, int *result);
    int (*keep_sta_mode)(uint32_t index);
    int (*set_gpio_direction)(int gpio, int direction);
    int (*set_gpio_value)(int gpio, int value);
    int (*get_channel_info)(int *channel, int *ap_num);
} WlanStaOps;

// Monitor and cascade modes.
typedef struct WlanModeOps {
    int (*start)(uint32_t index, int *out);
    int (*stop)(uint32_t index, int *unload);
    int (*get_status)(uint32_t index, uint32_t *status);
    int (*get_config)(uint32_t index, uint32_t *on_boot);
    int (*set_config)(uint32_t index, const uint32_t *on_boot);
} WlanModeOps;

typedef struct WlanDriverOps {
    int (*start)(void);
} WlanDriverOps;

typedef struct WlanOps {
    int (*init)(void);
    const WlanApOps *ap;
    const WlanStaOps *sta;
    const WlanModeOps *monitor;
    const WlanDriverOps *driver;
    const WlanModeOps *cascade;
    int (*scan)(const char *ifname, const uint32_t *channel);
    int (*scan_results)(WlanApEntry *entries, uint32_t capacity, uint32_t *count);
    void *unused[2];
    int (*init_reconnect_ctx)(uint32_t index, int a, int b);
} WlanOps;

extern const WlanOps *g_wlan_ops;

// ---- the Realtek driver (wlan_rtl.cpp)

// Attaches the Realtek tables when the chip is there (its USB driver
// directory in the root, under the namespace opt-in), else none (*out NULL,
// 0): a device without the chip. -1 without an out pointer.
int wlan_drv_attach(const WlanOps **out);
int do_ctrl_wlan_module(uint32_t action, int32_t mode);
int rtl_driver_start(void);
int rtl_gpio_reset(void);
// The country number of the driver's module for a region ("US" 1, "JP" 2,
// else 0).
const char *rtl_country_number(const char *region);
// Parsers of the driver's files and tools (outside input, fuzzed):
// the rssi line of rx_signal (result 0 or -1, level and rssi), the ESSID of
// "iwconfig", the "cur_channel" of ap_info, and the mac_addr line.
int rtl_parse_rssi(const char *text, int32_t *rssi, int32_t *level);
int32_t rtl_rssi_level(int32_t rssi);
int rtl_parse_essid(const char *text, char *ssid, size_t size);
int rtl_parse_cur_channel(const char *text, int *channel);
int rtl_parse_bssid(const char *text, size_t size, char *out);
int rtl_sta_get_ap_info(WlanApInfo *info, int *result);
int rtl_sta_get_channel_info(int *channel, int *ap_num);
int rtl_ap_get_bssid(uint32_t index, size_t size, char *out);

// ---- shell helpers (wlan_shell.cpp): fixed command lines through the
// device-command layer.
int wlan_run_system(const char *command);
int wlan_run_orva_system(const char *command);
int wlan_popen_read(const char *command, char *buffer, size_t size);
int execute_shell_cmd_with_priority(const char *command, char *buffer, size_t size, const char *name, int priority);
int wlan_get_pid_by_name(const char *name, int *pid);
int wlan_copy_default_config(const char *destination, const char *source);
int wlan_format_mac(char *text, char separator);
int hex_char_value(char c);
void wlan_msleep(uint32_t ms);
void wlan_set_thread_name(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Brings an interface up, a second between tries; -1 after the last.
int enable_interface(const char *ifname, const char *address);
int disable_interface(const char *ifname);
// 1 when the path (a device path, under the root) exists.
int wlan_path_exists(const char *path);
// The pid a daemon wrote to its pid file (a device path), 0 when none.
int wlan_read_pid(const char *pidfile, const char *what);
// The first entry of a daemon's control directory (a device path) as a host
// path: its control socket. 0 or -1.
int wlan_find_ctrl_socket(const char *dir, char *out, size_t size);

// ---- LED events of the Wi-Fi code (wlan_module.cpp)
int wlan_set_led_state(int event);

#ifdef __cplusplus
}
#endif
