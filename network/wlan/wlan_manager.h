// The Wi-Fi manager: the layer between the rest of the system and the
// driver operations. Mode wrappers, mode switching, loading and saving the
// configuration, the start pass, the 500 ms supervision with the diagnose
// code, resets and the driver restart. Runs on the event loop and on its
// start and restart threads; the manager itself takes no lock.
#pragma once

#include <stdint.h>

#include "network/wlan/wlan_ops.h"

#ifdef __cplusplus
extern "C" {
#endif

int wlan_manager_ap_start(uint32_t index);
int wlan_manager_ap_stop(uint32_t index, int unload);
int wlan_manager_ap_get_config(uint32_t index, WlanApConfig *config);
int wlan_manager_ap_set_config(uint32_t index, const WlanApConfig *config);
int wlan_manager_ap_get_bssid(uint32_t index, size_t size, char *out);
int wlan_manager_sta_start(uint32_t index);
int wlan_manager_sta_stop(uint32_t index, int unload);
int wlan_manager_sta_get_config(uint32_t index, WlanStaConfig *config);
int wlan_manager_sta_set_config(uint32_t index, const WlanStaConfig *config);
int wlan_manager_sta_disconnect(uint32_t index);
int wlan_manager_sta_connect(uint32_t index, const WlanStaConfig *config);
int wlan_manager_monitor_start(uint32_t index);
int wlan_manager_monitor_stop(uint32_t index, int unload);
int wlan_manager_monitor_get_config(uint32_t index, uint32_t *on_boot);
int wlan_manager_monitor_set_config(uint32_t index, const uint32_t *on_boot);
int wlan_manager_cascade_start(uint32_t index);
int wlan_manager_cascade_stop(uint32_t index, int unload);
int wlan_manager_cascade_get_config(uint32_t index, uint32_t *on_boot);
int wlan_manager_cascade_set_config(uint32_t index, const uint32_t *on_boot);
int wlan_manager_init_reconnect_ctx(uint32_t index, int a, int b);
int wlan_manager_ap_get_status(uint32_t index, uint32_t *status);
int wlan_manager_sta_get_status(uint32_t index, uint32_t *status);
int wlan_manager_monitor_get_status(uint32_t index, uint32_t *status);
int wlan_manager_cascade_get_status(uint32_t index, uint32_t *status);
int wlan_manager_sta_get_connect_status(uint32_t index, uint32_t *status);

int wlan_manager_set_init_status(uint32_t index, int ap_on, int sta_on, int connect, int monitor_on);
int wlan_manager_switch_mode(int mode);
int wlan_manager_load_config(void);
int wlan_manager_save_config(void);
void *wlan_manager_start(void *unused);
void wlan_manager_stop(void);
int wlan_manager_reset(uint32_t id, const void *data, uint32_t len);
int wlan_manager_reset_wifi_config(uint32_t id, const void *data, uint32_t len);
int wlan_manager_cmd_33128_handle(uint32_t id, const void *data, uint32_t len);
int wlan_manager_cmd_33129_handle(uint32_t id, const void *data, uint32_t len);
int wlan_manager_reboot(int delay);
void wlan_timer_handle(void *arg);
// The seconds the restart thread waits for a delay request.
int wlan_manager_reboot_delay(int delay);

// The data-store actions and hooks of the manager (wlan_actions.cpp).
int wlan_manager_register_actions(void);

int wlan_get_mac_str(char *out);
int wlan_ap_default_ssid(char *out, size_t size);
int wlan_ap_generate_default_config(uint32_t index);
int wlan_ap_update_ssid(uint32_t index);
int wlan_get_factory_mode(void);
int wlan_sta_cascade_flag_read(uint32_t index);

// The driver copies from the data-store sections (and back).
void wlan_ap_config_read(uint32_t index, WlanApConfig *config);
void wlan_sta_config_read(uint32_t index, WlanStaConfig *config);

// Manager state shared with the module and the scanning code.
extern volatile uint32_t g_wlan_started;
extern volatile uint32_t g_wlan_pending_eth;

// Entry points of onboarding that the manager calls (the onboarding module
// fills them in).
void wlan_onboarding_arm(int mode);
void onboarding_reset(void);
void onboarding_restart(void);
void onboarding_stop(void);
void onboarding_module_start(void);
void onboarding_phy_link_status_change_handle(uint16_t ether);
void onboarding_clear_need_start(void);
void onboarding_set_after_reset(int on);
int onboarding_module_started(void);
extern uint32_t g_onboarding_cloud_bind_status;

#ifdef __cplusplus
}
#endif
