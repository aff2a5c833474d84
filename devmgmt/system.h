// The module `system`: reboot, the resets (Wi-Fi only, user configuration
// only, full), restore, configuration recovery per module, the factory test
// actions, the console-login switch, the device-header mirror, the LED
// driver line and the factory adjustment of the main stream; its buttons,
// the timed reboot and the automatic-upgrade window (system_schedule.cpp).
//
// Everything runs on the main event loop: actions, console commands,
// message handlers and timers.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "core/datastore/ds_request.h"
#include "platform/time_calibration.h"

#ifdef __cplusplus
extern "C" {
#endif

// Messages the module sends and receives.
#include "platform/msg.h"

// LED states sent here.
enum {
    SYSTEM_LED_FACTORY_HOLD = 13,
    SYSTEM_LED_RESET = 16,
    SYSTEM_LED_RESET_WIFI = 31,
    SYSTEM_LED_NOT_CAL = 36,
};

// Error codes of the module's actions.
enum {
    SYSTEM_ERR_PARAM = -60305,
    SYSTEM_ERR_NOT_FACTORY = -40105,
    SYSTEM_ERR_NO_CONTEXT = -40102,
    SYSTEM_ERR_BAD_DAY = -64002,
    SYSTEM_ERR_BAD_TIME = -64003,
};

#define SYSTEM_RECOVERY_MARKER "/tmp/recovery_mode"
#define SYSTEM_WIFI_NOT_RESET_MARKER "/tmp/wifi_not_reset"
#define SYSTEM_RESET_BUTTON_MARKER "/tmp/reset_button_pressed"
#define SYSTEM_RING_BUTTON_MARKER "/tmp/ring_button_pressed"
#define SYSTEM_PRIVACY_BUTTON_MARKER "/tmp/private_button_pressed"
#define SYSTEM_CONSOLE_DEBUG_MARKER "/etc/_debug_console_tmp"
#define SYSTEM_POST_RESET_HOOK "/hooks/post_reset_hook.sh"
#define SYSTEM_USR_AUDIO_DIR "/tmp/usr_def_audio"
#define UPGRADE_IS_UPGRADING_PATH "/upgrade/is_upgrading"

// What the module uses of the world, so the tests can run its timers, clocks
// and the device's actions on their own terms. Any member left NULL takes
// the platform's own.
typedef struct system_env {
    time_t (*wall_time)(void);                  // the camera clock
    void (*monotonic)(struct timespec *ts);
    uint64_t (*usec)(void);                     // microsecond clock (random salt)
    // One-shot timer of `ms` milliseconds: an id > 0 or -1.
    int (*add_timer)(void (*cb)(void *), void *arg, uint64_t ms);
    int (*del_timer)(int id);
    void (*sleep_s)(unsigned seconds);          // a wait on the loop
    void (*restart_kernel)(const char *reason);  // returns only in tests
    int (*devcmd)(const char *line);
    int (*fw_list)(void);                       // ask the cloud for the firmware list
    int (*download_fw)(void);                   // start the firmware download
    int (*fw_list_processed)(void);             // the cloud has answered a list request
} system_env;

// NULL: the platform's own for everything.
void system_set_env(const system_env *env);

void system_register(void);

// Module callbacks.
int system_init(void);
int system_start(void);
int system_reload(ds_change_notice *notice);

// The 16 actions of module "system".
int system_reboot(ds_request *req, struct json_object *param);
int system_reset_nothing(ds_request *req, struct json_object *param);
int system_restore(ds_request *req, struct json_object *param);
int system_soft_reset(ds_request *req, struct json_object *param);
int system_config_recovery(ds_request *req, struct json_object *param);
int system_check_diagnose_status(ds_request *req, struct json_object *param);
int system_speaker_test(ds_request *req, struct json_object *param);
int system_reset_config_only(ds_request *req, struct json_object *param);
int system_reset_wifi_supported(ds_request *req, struct json_object *param);
int system_ircut_test(ds_request *req, struct json_object *param);
int system_lens_mask_test(ds_request *req, struct json_object *param);
int system_irled_lock(ds_request *req, struct json_object *param);
int system_white_lamp_start(ds_request *req, struct json_object *param);
int system_white_lamp_stop(ds_request *req, struct json_object *param);
int system_gpio_status(ds_request *req, struct json_object *param);
int system_set_console_debug(ds_request *req, struct json_object *param);

// Message handlers.
int system_net_event_cb(uint32_t id, const void *data, uint32_t len);
int system_cmd_msg_handler(uint32_t id, const void *data, uint32_t len);

// Runs a JSON request text with rights 7 (method "set" or "do" taken from
// the text): its error code, -40103 when the text does not parse.
int system_internal_request(const char *text);

// The keep-configuration writer: a user configuration of exactly the three
// kept sections. 0, or -1 when it could not be saved.
int system_keep_config_save(void);
// Builds the three kept texts (the JSON library quotes every value). 0 or -1.
int system_keep_config_texts(char *osd, size_t osd_size, char *proto, size_t proto_size, char *bind,
                             size_t bind_size);

// The onboarding reset: onboarding_status {0, eth_plugged, 1}, then 0x816b.
void system_onboarding_reset(void);
// The main stream's factory adjustment for a change of factory mode.
int system_factory_video_adjust(int factory_mode);

// ---- buttons, timed reboot and automatic upgrade (system_schedule.cpp)

void timing_reboot_register(void);
void auto_upgrade_register(void);
int timing_reboot_check(ds_bin_area *candidate);
int auto_upgrade_check(ds_bin_area *candidate);
int timing_reboot_pre_set(ds_request *req, int method, const char *section, struct json_object *value, int is_list);
int auto_upgrade_pre_set(ds_request *req, int method, const char *section, struct json_object *value, int is_list);

int set_timing_reboot(void);
int set_auto_upgrade(void);
void ctrl_timing_reboot(void *arg);
void ctrl_auto_upgrade(void *arg);
void download_check(void *arg);
uint32_t generate_random_time(uint32_t salt, uint32_t range);
int ntp_time_update_cb(uint32_t id, const void *data, uint32_t len);
int system_gpio_irq_cb(uint32_t id, const void *data, uint32_t len);
int lens_mask_gpio_irq_cb(uint32_t id, const void *data, uint32_t len);
// Button set-up from "/gpio/gpio_cfg" (system_start).
void system_buttons_setup(void);
void system_schedule_stop(void);

// Tests: the scheduler's state.
typedef struct system_schedule_state {
    int timing_timer, upgrade_timer, poll_timer, led_timer, hold_timer;
    uint32_t upgrade_window;    // seconds since 1970 of the next window
    int poll_count, postpone_count;
    uint32_t reboot_offset, reboot_range, upgrade_offset, upgrade_range;
    int factory_reset_armed;
} system_schedule_state;
void system_schedule_get_state(system_schedule_state *out);
void system_schedule_reset_state(void);

#ifdef __cplusplus
}
#endif
