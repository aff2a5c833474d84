// The LED rule engine and the LED data models (led_rule.h).
#include "camera/led_rule.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera/camera_register.h"
#include "camera/cover.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/models/model_desc.h"
#include "core/models/models.h"
#include "platform/bytes.h"
#include "platform/msg.h"

// Turns a device state number into a drive message for the LEDs, and describes the LED switch
// setting to the data store. A MSG_LED_STATE message enters led_rule_call_handle, which may
// remember the state, picks a table row, fills in the GPIO numbers and sends the packed result.
// When the switch or the lens mask changes, led_rule_reload sends the remembered state again as a
// new message. The remembered state and the GPIO copies are plain globals without a lock, so the
// handler and the reload must share one thread. led_check_string stands apart and judges a
// proposed switch value.
#define LEDRULE_LOG(level, ...) msg_debug(3, 23, (level), __func__, __LINE__, __VA_ARGS__)
#define LED_LOG(level, ...) msg_debug(3, 49, (level), __func__, __LINE__, __VA_ARGS__)

#define RG (LED_RED | LED_GREEN)

// Indexed by state, so the rows must stay in order. The columns follow LedRuleRow, where led_arg
// comes before led_hold: row 14 means green, mode 2, arg 0, hold 1000, period 125. A row with no
// LED bits sends nothing.
extern "C" const LedRuleRow g_led_rule_table[LED_STATE_COUNT] = {
    /* 0 */ {RG, 0, 5, 0, 0, 0, 0},
    /* 1 */ {RG, 1, 0, 0, 0, 0, 0},
    /* 2 */ {RG, 3, 0, 0, 1000, 0, 0},
    /* 3 */ {RG, 3, 0, 0, 1000, 0, 0},
    /* 4 */ {LED_RED, 2, 0, 0, 1000, 0, 0},
    /* 5 */ {RG, 1, 0, 0, 0, 0, 0},
    /* 6 */ {LED_GREEN, 2, 0, 0, 125, 0, 0},
    /* 7 */ {LED_GREEN, 2, 0, 0, 125, 0, 0},
    /* 8 */ {RG, 3, 0, 0, 1000, 0, 0},
    /* 9 */ {LED_GREEN, 2, 2, 0, 125, 0, 0},
    /* 10 */ {LED_GREEN, 1, 2, 0, 0, 0, 0},
    /* 11 */ {LED_GREEN, 1, 2, 0, 0, 0, 0},
    /* 12 */ {LED_RED, 1, 2, 0, 0, 0, 0},
    /* 13 */ {LED_RED, 1, 3, 0, 0, 0, 0},
    /* 14 */ {LED_GREEN, 2, 0, 1000, 125, 0, 0},
    /* 15 */ {RG, 1, 2, 0, 130, 0, 0},
    /* 16 */ {LED_RED, 2, 2, 0, 125, 0, 0},
    /* 17 */ {0, 0, 0, 0, 0, 0, 0},
    /* 18 */ {0, 0, 0, 0, 0, 0, 0},
    /* 19 */ {0, 0, 0, 0, 0, 0, 0},
    /* 20 */ {RG, 3, 0, 0, 1000, 0, 0},
    /* 21 */ {LED_GREEN, 1, 0, 0, 0, 0, 0},
    /* 22 */ {LED_GREEN, 2, 0, 0, 1000, 0, 0},
    /* 23 */ {LED_RED, 2, 0, 0, 1000, 0, 0},
    /* 24 */ {LED_GREEN, 2, 0, 0, 125, 0, 0},
    /* 25 */ {0, 0, 0, 0, 0, 0, 0},
    /* 26 */ {0, 0, 0, 0, 0, 0, 0},
    /* 27 */ {0, 0, 0, 0, 0, 0, 0},
    /* 28 */ {0, 0, 0, 0, 0, 0, 0},
    /* 29 */ {0, 0, 0, 0, 0, 0, 0},
    /* 30 */ {LED_GREEN, 1, 0, 0, 0, 0, 0},
    /* 31 */ {LED_RED, 2, 0, 0, 250, 0, 0},
    /* 32 */ {RG, 2, 2, 0, 1000, 0, 0},
    /* 33 */ {RG, 2, 5, 0, 1000, 0, 0},
    /* 34 */ {LED_RED, 2, 0, 0, 400, 0, 0},
    /* 35 */ {LED_GREEN, 2, 2, 0, 125, 0, 0},
    /* 36 */ {LED_RED, 2, 2, 0, 125, 0, 0},
    /* 37 */ {0, 0, 0, 0, 0, 0, 0},
    /* 38 */ {0, 0, 0, 0, 0, 0, 0},
};
#undef RG

namespace {

// ---- data models

MD_NAMES(k_led_mode, "off", "on", "auto");
// The position of a name is its stored value: off 0, on 1, auto 2. The LED_SWITCH_ constants and
// k_names in led_check_string rely on the same order.
const ds_option_desc k_led_opts[] = {MD_ENUM(LedConfig, enabled, 0, k_led_mode)};
const ds_segment_desc k_seg_config[] = {MD_SEG("config", DS_LIMIT_RW, DS_ACCESS_ROOT, LedConfig, k_led_opts)};
const ds_section_desc k_led_secs[] = {{"config", 1, k_seg_config}};
const ds_table_desc k_led_tables[] = {{"config", DS_ATTR_CONFIG, 0, 0, 1, k_led_secs}};
const ds_watch k_check_watches[] = {{LED_CONFIG_PATH, DS_WATCH_CHECK}};
// This module only checks /led/config; reacting to a change of it is the work of the led_rule
// module below. The two counts are written by hand and must match the arrays.
const ds_module_desc k_led_model = {
    .name = "led",
    .init = nullptr,
    .check = led_check_string,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = 1,
    .tables = k_led_tables,
    .watch_count = 1,
    .watches = k_check_watches,
};

// Three strings of up to 7 characters, each in an 8-byte slot with its terminator: 3 * 8 = 24, the
// length given in k_cap_opts.
const ds_array_extra k_status_extra = MD_STR_ARRAY(3, 7);
const ds_option_desc k_cap_opts[] = {MD_ARR(LedCapability, status, 0, 24, k_status_extra)};
const ds_segment_desc k_seg_cap[] = {MD_SEG("config", DS_LIMIT_RW, DS_ACCESS_ROOT, LedCapability, k_cap_opts)};
const ds_section_desc k_cap_secs[] = {{"config", 1, k_seg_cap}};
const ds_table_desc k_cap_tables[] = {{"config", DS_ATTR_CONFIG, 0, 0, 1, k_cap_secs}};
const ds_module_desc k_cap_model = MD_TABLES_ONLY("led_capability", k_cap_tables);

// ---- state

uint32_t g_led_state = 0;
// The index order must match k_bits in led_drive_build, which pairs the two arrays by position.
uint32_t g_gpio[4] = {0, 0, 0, 0};   // red, green, white, blue

// A missing or short value reads as 0. For the callers below that means switch off, no factory
// mode and no lens mask.
uint32_t read_u32(const char *path)
{
    uint32_t v = 0;
    if (ds_read(path, &v, sizeof v) != (int)sizeof v)
        return 0;
    return v;
}

// Keeps the numbers once all four are nonzero. While one of them is 0, the record is read again
// for each drive request.
void load_gpio()
{
    if (g_gpio[0] && g_gpio[1] && g_gpio[2] && g_gpio[3])
        return;
    uint8_t buf[76];
    // Cleared first, so that a read that delivers nothing leaves zeros, and the test above lets
    // the next call try again.
    std::memset(buf, 0, sizeof buf);
    ds_read(GPIO_CFG_PATH, buf, sizeof buf);
    g_gpio[0] = get_le32(buf + 28);
    g_gpio[1] = get_le32(buf + 32);
    // The record holds blue at 36 before white at 40, while g_gpio wants white first, hence the
    // crossed offsets.
    g_gpio[2] = get_le32(buf + 40);
    g_gpio[3] = get_le32(buf + 36);
}

} // namespace

// The result is an index into g_led_rule_table. With the switch off, state 1 becomes 0 and state 6
// stays 6; with the switch on and factory mode set, state 6 becomes 15.
extern "C" uint32_t led_rule_choose(uint32_t state, uint32_t led_switch, uint32_t factory, uint32_t lens_mask)
{
    if (led_switch == LED_SWITCH_OFF || lens_mask) {
        switch (state) {
        case 1: case 5: case 21: case 30: case 37: case 38:
            return 0;
        default:
            break;
        }
        // A switch that is off ends the choice here, ahead of factory mode. With the lens mask
        // alone, the states not listed above still go on to the factory test.
        if (led_switch == LED_SWITCH_OFF)
            return state;
    }
    // States 13, 16 and 36 keep their own red rows in factory mode; the rest are shown as row 15.
    if (factory && state != 13 && state != 16 && state != 36)
        return 15;
    return state;
}

extern "C" void led_drive_build(const LedRuleRow *row, const uint32_t gpio[4], LedDriveMsg *out)
{
    std::memset(out, 0, sizeof *out);
    static const uint32_t k_bits[4] = {LED_RED, LED_GREEN, LED_WHITE, LED_BLUE};
    // Earlier numbers move up a byte as later ones join. Red on 10 and green on 11 give 10 * 256 +
    // 11 = 2571, while a single LED sits in the lowest byte. The mask keeps a number from spilling
    // into its neighbour.
    for (int i = 0; i < 4; i++)
        if (row->leds & k_bits[i])
            out->gpio_list = (out->gpio_list << 8) | (gpio[i] & 0xff);
    out->led_mode = row->led_mode;
    out->led_hold = row->led_hold;
    out->led_period = row->led_period;
    out->led_ext_a = row->led_ext_a;
    out->led_ext_b = row->led_ext_b;
    out->led_arg = row->led_arg;
}

// Writes the fields one by one in little-endian order, so the message does not depend on struct
// padding or host byte order. Four words, two halves and a last word make 16 + 4 + 4 = 24 bytes.
extern "C" void led_drive_pack(const LedDriveMsg *m, uint8_t out[LED_DRIVE_MSG_LEN])
{
    put_le32(out, m->gpio_list);
    put_le32(out + 4, m->led_mode);
    put_le32(out + 8, m->led_hold);
    put_le32(out + 12, m->led_period);
    put_le16(out + 16, m->led_ext_a);
    put_le16(out + 18, m->led_ext_b);
    put_le32(out + 20, m->led_arg);
}

extern "C" uint32_t led_rule_remembered(void)
{
    return g_led_state;
}

extern "C" void led_rule_reset(void)
{
    // Zeroed GPIO copies also make load_gpio read the record again.
    g_led_state = 0;
    std::memset(g_gpio, 0, sizeof g_gpio);
}

// Returns -1 for a malformed message, 0 when the chosen row has no LEDs, and otherwise the result
// of msg_send.
extern "C" int led_rule_call_handle(uint32_t, const void *data, uint32_t len)
{
    if (!data) {
        LEDRULE_LOG(LOG_LEVEL_ERROR, "[LEDRULE]mbuf is null");
        return -1;
    }
    if (len != 4) {
        LEDRULE_LOG(LOG_LEVEL_ERROR, "[LEDRULE]mlen is wrong");
        return -1;
    }
    const uint32_t state = get_le32(static_cast<const uint8_t *>(data));
    // Bounds the index for the table accesses below, so it must change together with
    // LED_STATE_COUNT. The value is unsigned, so 0xffffffff is refused too.
    if (state > 38) {
        LEDRULE_LOG(LOG_LEVEL_ERROR, "[LEDRULE]state is wrong: [%d]", (int)state);
        return -1;
    }
    LEDRULE_LOG(LOG_LEVEL_ERROR, "[LEDRULE]receive led_state: [%d]", (int)state);
    // The test uses the row of the requested state, not of the one shown. If state 1 arrives while
    // the switch is off, row 0 is shown but 1 is remembered, and switching on brings it back.
    const LedRuleRow &own = g_led_rule_table[state];
    // With the present table this leaves out state 14 alone, the one row with a hold time; empty
    // rows are remembered as well.
    if ((own.led_hold == 0 && own.led_mode != 5) || own.led_mode == 1)
        g_led_state = state;
    // The three settings are read afresh for each message, which is why the reload needs only to
    // send the state again.
    const uint32_t sw = read_u32(LED_CONFIG_PATH);
    const uint32_t factory = read_u32(ZT_MANAGE_FACTORY_MODE_PATH);
    const uint32_t mask = read_u32(LENS_MASK_PATH);
    const LedRuleRow &row = g_led_rule_table[led_rule_choose(state, sw, factory, mask)];
    if (!row.leds)
        return 0;
    load_gpio();
    LedDriveMsg m;
    led_drive_build(&row, g_gpio, &m);
    uint8_t out[LED_DRIVE_MSG_LEN];
    led_drive_pack(&m, out);
    return msg_send(MSG_LED_DRIVE, out, sizeof out);
}

// Goes through the message path, so the choice is made anew with the current settings. Before a
// state has been remembered it sends 0. The result of the send does not affect the return value.
extern "C" int led_rule_reload(ds_change_notice *)
{
    msg_push_log(4, __func__, __LINE__, "[LEDRULE]led_rule_reload, g_led_state is %d ", (int)g_led_state);
    uint8_t b[4];
    put_le32(b, g_led_state);
    msg_send(MSG_LED_STATE, b, sizeof b);
    return 0;
}

extern "C" int led_check_string(ds_bin_area *candidate)
{
    LedConfig c;
    std::memset(&c, 0, sizeof c);
    // A candidate from which the section cannot be read in full is accepted, as there is no value
    // to judge.
    if (ds_read_from_blob(candidate, LED_CONFIG_PATH, &c, sizeof c) != (int)sizeof c)
        return 0;
    LedCapability cap;
    std::memset(&cap, 0, sizeof cap);
    // The accepted values come from the live store, not from the candidate.
    if (ds_read(LED_CAPABILITY_PATH, &cap, sizeof cap) != (int)sizeof cap)
        return DS_ERR_INTERNAL;
    static const char *const k_names[3] = {"off", "on", "auto"};
    // Must come before the loop, which uses the value as an index into the three names.
    if (c.enabled > 2) {
        LED_LOG(LOG_LEVEL_ERROR, "[LED]parameter wrong.");
        return LED_ERR_PARAM;
    }
    // The slot size limits the comparison to 8 bytes, so a slot without a terminator is not read
    // past its end. A name must match as a whole, because the terminator is compared too.
    for (const auto &s : cap.status)
        if (std::strncmp(s, k_names[c.enabled], sizeof s) == 0)
            return 0;
    return LED_ERR_PARAM;
}

namespace {

int led_rule_init()
{
    msg_attach_handler(MSG_LED_STATE, led_rule_call_handle);
    LEDRULE_LOG(LOG_LEVEL_INFO, "[LEDRULE]led_rule init over.");
    return 0;
}

int led_rule_start()
{
    LEDRULE_LOG(LOG_LEVEL_INFO, "[LEDRULE]led_rule start over.");
    return 0;
}

int led_rule_stop()
{
    LEDRULE_LOG(LOG_LEVEL_INFO, "[LEDRULE]led_rule stop over.");
    return 0;
}

// Factory mode is not watched here, so a change of it shows up only with the next state message or
// reload.
const ds_watch k_watches[] = {{LED_CONFIG_PATH, DS_WATCH_RELOAD}, {LENS_MASK_PATH, DS_WATCH_RELOAD}};
const ds_module_desc k_led_rule = {
    .name = "led_rule",
    .init = led_rule_init,
    .check = nullptr,
    .reload = led_rule_reload,
    .start = led_rule_start,
    .stop = led_rule_stop,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 2,
    .watches = k_watches,
};

} // namespace

extern "C" void led_data_model(void)
{
    camera_register_or_abort("led", &k_led_model, "led_data_model", __LINE__);
}

extern "C" void led_capability_data_model(void)
{
    camera_register_or_abort("led_capability", &k_cap_model, "led_capability_data_model", __LINE__);
}

extern "C" void led_rule_main(void)
{
    camera_register_or_abort("led_rule", &k_led_rule, "led_rule_main", __LINE__);
}
