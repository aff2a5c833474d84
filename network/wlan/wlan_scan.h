// Scanning: the scan command, the parser of its output and the access-point
// list the manager, onboarding and provisioning read.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "network/wlan/wlan_ops.h"

#define SCAN_RESULTS_FILE "/tmp/scan_results"
#define SCAN_MAX_ENTRIES 60

// Parses scan output into entries (deduplicated by SSID, strongest first).
void wlan_iwlist_parse(const char *text, size_t len, std::vector<WlanApEntry> *out);

extern "C" {
int wlan_iwlist_scan(const char *ifname, const uint32_t *channel);
int wlan_iwlist_read_scan_results(WlanApEntry *out, uint32_t capacity, uint32_t *count);
int wlan_scan(const uint32_t *channel);
int wlan_manager_get_ap_list(WlanApList *list, uint32_t capacity);
// The scanning flag (set around a full scan).
extern volatile uint32_t g_wlan_scanning;
}
