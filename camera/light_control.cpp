// The light control module (light_control.h).
#include "camera/light_control.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "analytics/alarm/msg_alarm.h"
#include "camera/camera_register.h"
#include "camera/image_model.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/models/models.h"
#include "media/avts/avts.h"
#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/msg.h"

// Turns alarm messages into lamp demands, one tick at a time. Alarm and pan/tilt messages merely
// change the state in g; light_control_tick later reads the tables, runs the countdowns and
// derives the demands from the flags they leave. The doorbell notice and the factory lamp test do
// not wait for the tick and call the image library at once. light_control_init has to create the
// handle before light_control_start arms the timer, and light_control_stop removes handlers and
// tick before it destroys the handle.
#define LC_LOG(level, ...) msg_debug(3, 31, (level), __func__, __LINE__, __VA_ARGS__)
#define LC_LOGF(func, level, ...) msg_debug(3, 31, (level), (func), __LINE__, __VA_ARGS__)
#define LC_PLOG(...) msg_push_log(4, __func__, __LINE__, __VA_ARGS__)

namespace {

constexpr uint32_t k_alarm_len = 8, k_sd_len = 136, k_notify_len = 4, k_ptz_len = 36;
// Counted in evaluations of the table, not in seconds. An entry of status 1 triggers 41 times: 40
// passes count it down to 0, and the next one still triggers while it clears the entry.
constexpr int32_t k_entry_life = 40;

// No lock guards this state; handlers and timer callbacks rely on sharing one event loop.
LightControlState g;

void smart_full_color_off()
{
    g.sfc_on = 0;
}

void light_alarm_rest_end()
{
    g.alarm_busy = 0;
}

// End of a lamp run; it starts the rest, during which alarm_busy stays set. The rest comes after
// the run in g.cd, so the same pass already takes its first step. If the alarm starts at tick 0,
// alarm_on drops at tick 5, alarm_busy at tick 12, and tick 13 is the first that can start a new
// run.
void light_alarm_off()
{
    g.alarm_on = 0;
    if (g.cd[LIGHT_CD_ALARM_REST].countdown == 0)
        g.cd[LIGHT_CD_ALARM_REST].countdown = g.cd[LIGHT_CD_ALARM_REST].reload;
}

void reset_state(LibImageHandle *handle)
{
    std::memset(&g, 0, sizeof g);
    g.handle = handle;
    g.cd[LIGHT_CD_SFC_OFF] = {0, smart_full_color_off, 60, 0};
    g.cd[LIGHT_CD_ALARM_RUN] = {0, light_alarm_off, 6, 0};
    g.cd[LIGHT_CD_ALARM_REST] = {0, light_alarm_rest_end, 8, 0};
    // -1 means no timer. The zero left by memset would look like an armed one, and
    // light_control_start would then not arm the tick.
    g.timer = -1;
    g.ptz_timer = -1;
}

// Runs the reset during static initialisation, before the module functions can look at the timer
// ids.
const bool g_reset = (reset_state(nullptr), true);

uint32_t factory_mode()
{
    uint32_t v = 0;
    // A failed or short read counts as not being in factory mode.
    if (ds_read(ZT_MANAGE_FACTORY_MODE_PATH, &v, sizeof v) != (int)sizeof v)
        return 0;
    return v;
}

// Sets or clears the test bit of the white lamp's holders.
void set_wl_test_bit(bool on)
{
    LightStatus ls;
    std::memset(&ls, 0, sizeof ls);
    // The record is read first so that the other holders' bits are written back with it: clearing
    // the test bit in 0x05 leaves 0x01. light_control_reload reads the same record, so a set test
    // bit counts there as a manual hold.
    ds_read(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls);
    if (on)
        ls.wl_user_bitmap |= 0x04;
    else
        ls.wl_user_bitmap &= static_cast<uint8_t>(~0x04);
    ds_advanced_write(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls, DS_FLAG_NOTIFY);
}

// Checks handle, ops table and entry together, so a caller may use the entry right after true. An
// unlisted number gives false.
bool has_slot(int slot)
{
    if (!g.handle || !g.handle->ops)
        return false;
    switch (slot) {
    case 16: return g.handle->ops->wl_init != nullptr;
    case 21: return g.handle->ops->factory_wl_set != nullptr;
    case 22: return g.handle->ops->wl_deinit != nullptr;
    case 25: return g.handle->ops->light_center_para_reload != nullptr;
    default: return false;
    }
}

// The state rules of an event on one table; true when the event entered it.
bool register_entry(LightEventEntry &e, uint32_t state)
{
    switch (state) {
    case 0: case 4: case 5: e = {0, state, 0}; return false;
    // State 3 is stored as status 1 and ages like it; light_alarm_register_event still tells it
    // apart, by the message's own state, to leave out the telemetry.
    case 3: e = {1, 1, k_entry_life}; return true;
    // A repeated event restarts the full life of its entry. Status 2 does not use the countdown,
    // because evaluate clears it on the first pass.
    case 1: case 2: e = {1, state, k_entry_life}; return true;
    default: return false;
    }
}

bool parse_alarm(const void *data, uint32_t len, uint32_t *code, uint32_t *state)
{
    // The length must match exactly. The bytes 05 00 00 00 01 00 00 00 give code 5 and state 1.
    if (!data || len != k_alarm_len)
        return false;
    const auto *p = static_cast<const uint8_t *>(data);
    *code = get_le32(p);
    *state = get_le32(p + 4);
    return true;
}

// Walks a table once: true when an entry triggers.
bool evaluate(LightEventEntry *table)
{
    bool trigger = false;
    // The walk does not stop at the first trigger, since the remaining active entries must age in
    // the same pass.
    for (int i = 0; i < LIGHT_EVENT_CODES; i++) {
        LightEventEntry &e = table[i];
        if (!e.active)
            continue;
        if (e.status == 2) {
            e.active = 0;
            trigger = true;
        } else if (e.status == 1) {
            trigger = true;
            if (e.countdown <= 0)
                e.active = 0;
            else
                e.countdown--;
        }
    }
    return trigger;
}

void send_telemetry()
{
    uint8_t rec[32];
    std::memset(rec, 0, sizeof rec);
    put_le32(rec, 22);
    put_le32(rec + 4, 1);
    put_le32(rec + 8, 1);
    msg_send(MSG_TELEMETRY_EVENT, rec, sizeof rec);
}

void tick_cb(void *)
{
    g.timer = -1;
    light_control_constant_timer();
}

void ptz_idle_cb(void *)
{
    g.ptz_timer = -1;
    g.ptz_moving = 0;
    LC_LOGF("ptz_idle_state_delay_processing", LOG_LEVEL_INFO, "[MSG_ALARM]PTZ status switches to idle");
}

} // namespace

extern "C" const LightControlState *light_control_state(void)
{
    return &g;
}

extern "C" void light_control_test_reset(LibImageHandle *handle)
{
    // The timers go first, because reset_state overwrites the ids needed to delete them.
    if (g.timer != -1)
        inet_del_timer(g.timer);
    if (g.ptz_timer != -1)
        inet_del_timer(g.ptz_timer);
    reset_state(handle);
    g.initialised = handle ? 1 : 0;
}

extern "C" int light_alarm_allowed(void)
{
    const msg_alarm_info *s = msg_alarm_get_info();
    // Asked again at each tick with alarm_on set, so a change of settings or plan also affects a
    // run already under way.
    return s && s->enabled && (s->alarm_type & MSG_ALARM_SWITCH_LIGHT) && msg_alarm_check_plan(0) ? 1 : 0;
}

extern "C" int light_alarm_register_event(uint32_t, const void *data, uint32_t len)
{
    uint32_t code, state;
    if (!parse_alarm(data, len, &code, &state))
        return -1;
    if (code >= LIGHT_EVENT_CODES)
        return 0;
    // The event enters the table even when light alarms are not allowed; the permission is tested
    // here for the telemetry and in the tick for the lamp.
    if (register_entry(g.alarm[code], state) && state != 3 && light_alarm_allowed())
        send_telemetry();
    return 0;
}

extern "C" int smart_full_color_register_event(uint32_t, const void *data, uint32_t len)
{
    uint32_t code, state;
    if (!parse_alarm(data, len, &code, &state))
        return -1;
    // This range is narrower than that of the light alarm, which also takes codes 0 and 86 from
    // the same message.
    if (code < 1 || code > 85)
        return 0;
    LC_LOG(LOG_LEVEL_INFO, "[MSG_ALARM]event type: [%d], msg_status:[%d].", (int)code, (int)state);
    register_entry(g.sfc[code], state);
    return 0;
}

extern "C" int light_control_tick(void)
{
    // 1. The light alarm, evaluated only between runs.
    if (!g.alarm_busy && evaluate(g.alarm)) {
        LC_LOGF("light_alarm_dispatch_timer_func", LOG_LEVEL_INFO, "[MSG_ALARM]auto alarm event start.");
        // While this is set the alarm table is not evaluated, so its entries neither age nor clear
        // during run and rest.
        g.alarm_busy = 1;
        g.alarm_on = 1;
        if (g.cd[LIGHT_CD_ALARM_RUN].countdown == 0)
            g.cd[LIGHT_CD_ALARM_RUN].countdown = g.cd[LIGHT_CD_ALARM_RUN].reload;
    }
    // 2. Smart full colour: nothing triggers while the pan/tilt moves.
    const bool sfc = !g.ptz_moving && evaluate(g.sfc);
    // sfc_active follows the trigger itself, while sfc_on is the lamp demand and outlasts it by
    // the off countdown.
    if (sfc && !g.sfc_active) {
        g.sfc_active = 1;
        LC_LOGF("smart_full_color_dispatch_timer_func", LOG_LEVEL_INFO, "[MSG_ALARM]smart full color detection start.");
        g.sfc_on = 1;
        // New motion cancels a pending switch-off, so the lamp does not go dark between two close
        // events.
        g.cd[LIGHT_CD_SFC_OFF].countdown = 0;
    } else if (!sfc && g.sfc_active) {
        g.sfc_active = 0;
        LC_LOGF("smart_full_color_dispatch_timer_func", LOG_LEVEL_INFO, "[MSG_ALARM]smart full color detection stop.");
        // Set to 60 here and stepped in this same tick, the countdown clears sfc_on 59 ticks
        // later.
        if (g.cd[LIGHT_CD_SFC_OFF].countdown == 0)
            g.cd[LIGHT_CD_SFC_OFF].countdown = g.cd[LIGHT_CD_SFC_OFF].reload;
    }
    // 3. Countdowns, in order: smart full colour off, run, rest.
    for (LightCountdown &c : g.cd) {
        // Zero means idle; decrementing it would wrap the unsigned counter.
        if (c.countdown == 0)
            continue;
        if (--c.countdown == 0 && c.callback)
            c.callback();
    }
    // 4. The demands.
    LightCenterPara para;
    std::memset(&para, 0, sizeof para);
    // m names the demands being reported and para holds their values, so a set bit with a zero
    // field withdraws a demand. With nothing active and no manual hold, a tick sends both the
    // alarm and the motion bit with zeros.
    uint32_t m = 0;
    // When the alarm is on but held off or not allowed, neither branch below sets the alarm bit,
    // and the light centre hears nothing about it.
    const bool allowed = g.alarm_on && !g.manual_off && light_alarm_allowed();
    if (allowed) {
        m |= LIGHT_PARA_AUTO_ALARM;
        para.auto_alarm = 1;
    } else if (!g.alarm_on && !g.manual_on) {
        m |= LIGHT_PARA_AUTO_ALARM;
    }
    if (g.sfc_on && !g.manual_off) {
        m |= LIGHT_PARA_MOTION;
        para.motion_event = 1;
    } else if (!g.sfc_on && !g.manual_on) {
        m |= LIGHT_PARA_MOTION;
    }
    // Withdraws the doorbell demand of light_control_notify_cb once motion no longer asks for the
    // lamp; the field is still zero here.
    if (g.doorbell_reported && para.motion_event != 1) {
        m |= LIGHT_PARA_DOORBELL;
        g.doorbell_reported = 0;
    }
    if (m) {
        if (!has_slot(25) || g.handle->ops->light_center_para_reload(&para, m) != 0) {
            LC_LOG(LOG_LEVEL_ERROR, "[MSG_ALARM]reload lamp failed.");
            return -1;
        }
    }
    return 0;
}

extern "C" int light_control_constant_timer(void)
{
    // A failed light-centre call is logged by the tick; the dispatch goes on,
    // so later alarms still reach the lamps.
    int r = light_control_tick();
    g.timer = inet_add_timer(tick_cb, nullptr, 1, 1);
    if (g.timer < 0) {
        // Back to the one value that means no timer, so light_control_start can arm the tick
        // again.
        g.timer = -1;
        LC_LOG(LOG_LEVEL_ERROR, "[MSG_ALARM]add timer failed.");
        return -1;
    }
    return r;
}

extern "C" int light_control_notify_cb(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != k_notify_len)
        return -1;
    if (!has_slot(25))
        return -1;
    const uint32_t v = get_le32(static_cast<const uint8_t *>(data));
    // Just the value 0 counts, and just while smart full colour is on. The flag holds back a
    // second demand until the tick has withdrawn the first.
    if (v == 0 && g.sfc_on && !g.doorbell_reported) {
        g.doorbell_reported = 1;
        LightCenterPara para;
        std::memset(&para, 0, sizeof para);
        para.doorbell_night_event = 1;
        return g.handle->ops->light_center_para_reload(&para, LIGHT_PARA_DOORBELL);
    }
    return 0;
}

extern "C" int reload_ptz_status_info_callback(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != k_ptz_len)
        return -1;
    if (get_le32(static_cast<const uint8_t *>(data)) == 0) {
        // Idle takes effect after a delay; repeated idle messages do not restart the wait.
        if (g.ptz_timer == -1) {
            g.ptz_timer = inet_add_timer(ptz_idle_cb, nullptr, 2, 1);
            if (g.ptz_timer < 0) {
                g.ptz_timer = -1;
                LC_LOG(LOG_LEVEL_ERROR, "[MSG_ALARM]set cloud_md_timer error");
            }
        }
    } else {
        // Movement cancels the pending idle, which would otherwise clear ptz_moving in the middle
        // of the move.
        if (g.ptz_timer != -1) {
            inet_del_timer(g.ptz_timer);
            g.ptz_timer = -1;
        }
        g.ptz_moving = 1;
        LC_LOG(LOG_LEVEL_INFO, "[MSG_ALARM]PTZ status switches to moving");
    }
    return 0;
}

extern "C" int sd_card_in_callback(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != k_sd_len)
        return -1;
    if (!has_slot(21)) {
        LC_LOG(LOG_LEVEL_ERROR, "[MSG_ALARM]g_lc_mpp_handler is not inited.");
        return -1;
    }
    const bool in = get_le32(static_cast<const uint8_t *>(data)) != 0;
    LC_LOG(LOG_LEVEL_INFO, in ? "[MSG_ALARM]sd card in." : "[MSG_ALARM]sd card out.");
    // Remembered outside factory mode too, so that light_control_reload can light the lamp if
    // factory mode is entered with the card already in.
    g.sd_in = in ? 1 : 0;
    if (factory_mode()) {
        set_wl_test_bit(in);
        g.handle->ops->factory_wl_set(in ? 1 : 0);
    }
    return 0;
}

namespace {

int white_lamp_switch(bool on)
{
    // Factory mode is tested before the handle, so a caller outside it gets LIGHT_ERR_NOT_FACTORY
    // even when the library is not ready.
    if (!factory_mode()) {
        LC_LOG(LOG_LEVEL_ERROR, "[MSG_ALARM]ipc is not in factory_mode");
        return LIGHT_ERR_NOT_FACTORY;
    }
    if (!has_slot(21))
        return DS_ERR_INTERNAL;
    set_wl_test_bit(on);
    g.handle->ops->factory_wl_set(on ? 1 : 0);
    return 0;
}

} // namespace

extern "C" int white_lamp_start_handle(ds_request *, json_object *)
{
    return white_lamp_switch(true);
}

extern "C" int white_lamp_stop_handle(ds_request *, json_object *)
{
    return white_lamp_switch(false);
}

extern "C" int light_control_reload(ds_change_notice *notice)
{
    if (!g.initialised || !notice)
        return 0;
    if (ds_path_in_changed_list(notice->ids, notice->count, IMAGE_LIGHT_STATUS_PATH)) {
        LightStatus ls;
        std::memset(&ls, 0, sizeof ls);
        ds_read(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls);
        // An empty holder bitmap ends both manual states. With a holder present, wl_status decides
        // whether the lamp counts as held off or held on.
        if (ls.wl_user_bitmap == 0) {
            g.manual_off = 0;
            g.manual_on = 0;
        } else if (ls.wl_status == 0) {
            g.manual_off = 1;
        } else {
            g.manual_on = 1;
        }
    }
    if (ds_path_in_changed_list(notice->ids, notice->count, ZT_MANAGE_FACTORY_MODE_PATH) && g.sd_in &&
        factory_mode() && has_slot(21)) {
        set_wl_test_bit(true);
        g.handle->ops->factory_wl_set(1);
    }
    return 0;
}

namespace {

struct Handler {
    uint32_t id;
    msg_handler_t fn;
};
// MSG_ALARM_LIGHT appears twice because one alarm feeds both tables. Init and stop walk this same
// list, so what is attached is also detached.
const Handler k_handlers[] = {
    {MSG_SD_CARD_EVENT, sd_card_in_callback},
    {MSG_ALARM_LIGHT, light_alarm_register_event},
    {MSG_ALARM_LIGHT, smart_full_color_register_event},
    {MSG_LIGHT_CONTROL_NOTIFY, light_control_notify_cb},
    {PTZ_STATUS_EVENT, reload_ptz_status_info_callback},
};

} // namespace

extern "C" int light_control_init(void)
{
    for (const Handler &h : k_handlers)
        msg_attach_handler(h.id, h.fn);
    ds_register_action_ex("light_control", "white_lamp_start", white_lamp_start_handle, DS_ALLOW_ROOT);
    ds_register_action_ex("light_control", "white_lamp_stop", white_lamp_stop_handle, DS_ALLOW_ROOT);
    if (libimage_init() != 0) {
        LC_LOG(LOG_LEVEL_ERROR, "[MSG_ALARM]Lib Image init failed.");
        return -1;
    }
    g.handle = libimage_create();
    // has_slot(16) also proves that the ops table exists, which the wl_init call below relies on.
    if (!g.handle || !has_slot(16)) {
        LC_LOG(LOG_LEVEL_ERROR, "[MSG_ALARM]Create image handler error.");
        return -1;
    }
    LC_LOG(LOG_LEVEL_INFO, "[MSG_ALARM]try init white lamp.");
    if (g.handle->ops->wl_init() != 0) {
        LC_LOG(LOG_LEVEL_ERROR, "[MSG_ALARM]init image handler error.");
        g.initialised = 0;
        return -1;
    }
    g.initialised = 1;
    LC_PLOG("[MSG_ALARM]light control init over.");
    return 0;
}

extern "C" int light_control_start(void)
{
    // The timer test keeps a second start from running two ticks side by side.
    if (g.initialised && g.timer == -1)
        light_control_constant_timer();
    return 0;
}

extern "C" int light_control_stop(void)
{
    // Handlers and tick go before the handle, since they call through it. Setting g.handle to null
    // afterwards makes has_slot answer false.
    for (const Handler &h : k_handlers)
        msg_detach_handler(h.id, h.fn);
    if (g.timer != -1) {
        inet_del_timer(g.timer);
        g.timer = -1;
    }
    if (has_slot(22))
        g.handle->ops->wl_deinit();
    libimage_destroy(g.handle);
    g.handle = nullptr;
    libimage_deinit();
    LC_PLOG("[MSG_ALARM]light control stop over.");
    return 0;
}

namespace {

const ds_watch k_watches[] = {{IMAGE_LIGHT_STATUS_PATH, DS_WATCH_RELOAD}, {ZT_MANAGE_FACTORY_MODE_PATH, DS_WATCH_RELOAD}};
const ds_module_desc k_module = {
    .name = "light_control",
    .init = light_control_init,
    .check = nullptr,
    .reload = light_control_reload,
    .start = light_control_start,
    .stop = light_control_stop,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 2,
    .watches = k_watches,
};

} // namespace

extern "C" void light_control_data_model(void)
{
    (void)g_reset;
    camera_register_or_abort("light_control", &k_module, "light_control_data_model", __LINE__);
}
