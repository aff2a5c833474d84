// The access point's daemon: the configuration file "/tmp/hostapd.conf"
// (reader, merger of the manager's settings, writer), its MAC access
// lists, the automatic channel, and starting, reaching and stopping
// hostapd. Runs on the thread that starts or stops the access point.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "network/wlan/wlan_ops.h"

struct wpa_ctrl;

#define HOSTAPD_DEFAULT_CONF "/etc/default/hostapd_default.conf"
#define HOSTAPD_DEFAULT_ACCEPT "/etc/default/hostapd.accept"
#define HOSTAPD_DEFAULT_DENY "/etc/default/hostapd.deny"
#define HOSTAPD_CONF "/tmp/hostapd.conf"
#define HOSTAPD_ACCEPT "/tmp/hostapd.accept"
#define HOSTAPD_DENY "/tmp/hostapd.deny"
#define HOSTAPD_PID "/tmp/hostapd_pid"
#define HOSTAPD_CTRL_DIR "/var/run/hostapd"
#define AUTO_CHANNEL_SCAN_FILE "/tmp/auto_channel_scan.file"
#define RTL_BEST_CHANNEL_FILE "/proc/net/rtl8192eu/wlan0/best_channel"

// One lock guards both control connections.
struct HostapdCtx {
    int32_t pid;
    char ctrl_path[256];   // the directory plus the socket's name (host path)
    wpa_ctrl *cmd;
    wpa_ctrl *evt;
    pthread_mutex_t lock;
    int lock_ready;
    uint32_t running;
};

struct HostapdBssConfig {
    char ssid[33];
    int32_t ignore_broadcast_ssid;
    char country_code[3];
    char hw_mode[33];
    int32_t channel;
    int32_t auth_algs;
    int32_t ieee80211n;
    char ht_capab[65];
    int32_t require_ht;
    int32_t ieee80211ac;
    int32_t require_vht;
    int32_t vht_oper_chwidth;
    char reserved[65];
    int32_t wpa;
    char wpa_key_mgmt[33];
    char wpa_pairwise[33];
    char wpa_psk[65];
    char wpa_passphrase[65];
    int32_t eap_server;
    int32_t ap_isolate;
    int32_t macaddr_acl;
    char accept_mac_file[257];
    char deny_mac_file[257];
    HostapdMacEntry accept[10];
    uint32_t accept_count;
    HostapdMacEntry deny[10];
    uint32_t deny_count;
    char interface[36];
    std::vector<std::string> others;   // unknown key=value lines, in the order read
};

// Reader: 0, or -1 when a line is in error (each logged) or the file
// cannot be read. Paths are the device's (mapped under the root).
int wlan_hostapd_read_conf(const char *path, HostapdBssConfig *bss);
// Parses configuration text (the reader's core; fuzzed).
int wlan_hostapd_parse_conf(const char *text, size_t len, HostapdBssConfig *bss);
// Writer: 0, -2 for missing arguments, -1 when the file cannot be created.
int wlan_hostapd_write_conf(const char *path, const HostapdBssConfig *bss);
// MAC lists: the reader keeps up to 10 entries.
int wlan_hostapd_parse_maclist(const char *text, size_t len, std::vector<HostapdMacEntry> *out);
int wlan_hostapd_read_maclist(const char *path, std::vector<HostapdMacEntry> *out);
int wlan_hostapd_write_maclist(const char *path, const HostapdMacEntry *entries, uint32_t count);
// Overlays the manager's access-point settings on a read configuration.
void wlan_hostapd_merge(HostapdBssConfig *bss, const WlanApConfig *config, const char *ifname);
int wlan_hostapd_set_config(const char *path, const WlanApConfig *config);
// 2 secondary channel above, 1 below, 0 none.
int rtl_ht40_direction(uint32_t channel);
// The best channel named in the driver's file text for the band, or
// `fallback`.
int rtl_best_channel(const char *text, uint32_t band, int fallback);
int rtl_ap_hostapd_conf(WlanApConfig *config);

int wlan_hostapd_start(const char *conf, const char *pidfile, HostapdCtx *ctx);
void wlan_hostapd_stop(int32_t pid, HostapdCtx *ctx);
