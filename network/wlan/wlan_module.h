// The module `wlan`: the Wi-Fi manager in the module life cycle, and the
// switching between wired and wireless operation as the cable comes and
// goes. Runs on the event loop (reload, messages) and on the manager's
// start thread; the plug and unplug steps hold the switch mutex.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Registers the module (from the process's registration list).
void wlan_register(void);

int wlan_init(void);
int wlan_reload(struct ds_change_notice *notice);
int wlan_start(void);
int wlan_stop(void);

void wlan_mode_switch_init(void);
void wlan_switch_to_wifi(void);
void wlan_switch_to_ethernet(void);
void wlan_phy_link_status_change_handle(uint16_t ether);
void wlan_restart_all(void);
void wlan_ap_side_up(void);
void wlan_ap_side_down(void);
void wlan_sta_side_up(void);
void wlan_sta_side_down(void);

int wlan_network_diagnose_cb(uint32_t id, const void *data, uint32_t len);
int wlan_dhcpc_timeout_cb(uint32_t id, const void *data, uint32_t len);

// The factory default MAC: a device whose MAC was never programmed.
extern const uint8_t k_wlan_factory_default_mac[6];
extern uint32_t g_support_cascade;

#ifdef __cplusplus
}
#endif
