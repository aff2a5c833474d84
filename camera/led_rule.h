// The LED rule engine "led_rule" and the LED data models. Any module shows a
// device state by sending MSG_LED_STATE (62, u32 state 0..38); the engine
// looks the state up in its fixed rule table, adjusts the choice for the LED
// switch ("/led/config"), factory mode and the lens mask, and sends the LED
// drive request MSG_LED_DRIVE (37, 24 bytes) to the LED service, a process
// of its own that switches the lines. The last steady state is remembered so
// that a change of the switch or the lens mask shows it again. Event loop
// only; the handler stays attached while the module is stopped.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ds_bin_area;
struct ds_change_notice;

#define LED_CONFIG_PATH "/led/config"
#define LED_CAPABILITY_PATH "/led_capability/config"
#define LED_STATE_COUNT 39
#define LED_DRIVE_MSG_LEN 24
#define LED_ERR_PARAM (-60305)

enum { LED_RED = 0x1, LED_GREEN = 0x2, LED_WHITE = 0x4, LED_BLUE = 0x8 };
enum { LED_SWITCH_OFF = 0, LED_SWITCH_ON = 1, LED_SWITCH_AUTO = 2 };

typedef struct __attribute__((packed)) LedConfig {
    uint32_t enabled;   // "off", "on", "auto"
} LedConfig;

// The values of "enabled" the device accepts.
typedef struct __attribute__((packed)) LedCapability {
    char status[3][8];
} LedCapability;

typedef struct LedRuleRow {
    uint32_t leds;   // LED_* bits; 0 sends nothing
    uint32_t led_mode, led_arg, led_hold, led_period;
    uint16_t led_ext_a, led_ext_b;
} LedRuleRow;

typedef struct LedDriveMsg {
    uint32_t gpio_list;   // one GPIO number a byte, red first (the highest)
    uint32_t led_mode, led_hold, led_period;
    uint16_t led_ext_a, led_ext_b;
    uint32_t led_arg;
} LedDriveMsg;

extern const LedRuleRow g_led_rule_table[LED_STATE_COUNT];

void led_data_model(void);
void led_capability_data_model(void);
void led_rule_main(void);

int led_rule_call_handle(uint32_t id, const void *data, uint32_t len);
int led_rule_reload(struct ds_change_notice *notice);
int led_check_string(struct ds_bin_area *candidate);

// The row shown for `state` under the switch, factory mode and lens mask.
uint32_t led_rule_choose(uint32_t state, uint32_t led_switch, uint32_t factory, uint32_t lens_mask);
// The drive request of a row with the four GPIO numbers (red, green, white, blue).
void led_drive_build(const LedRuleRow *row, const uint32_t gpio[4], LedDriveMsg *out);
void led_drive_pack(const LedDriveMsg *m, uint8_t out[LED_DRIVE_MSG_LEN]);
uint32_t led_rule_remembered(void);
// Tests: forgets the remembered state and the GPIO copies.
void led_rule_reset(void);

#ifdef __cplusplus
}
static_assert(sizeof(LedConfig) == 4, "led config");
static_assert(sizeof(LedCapability) == 24, "led capability");
#endif
