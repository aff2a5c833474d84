// The day/night detector's life cycle, its thread and the part of a batch
// both algorithms share: the low-light notice, the decision, the
// anti-oscillation lock, the face-detection hold-back, the white lamp's 25 s
// hold, the reload of the lamp record and the console.
#include "camera/dn_switch.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "camera/dn_switch_internal.h"
#include "camera/image_module.h"
#include "camera/libimage.h"
#include "core/datastore/ds.h"
#include "media/avdc/avdc.h"
#include "platform/dms_cmd.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

namespace {

// Never destroyed: the process may exit (a signal, a restart) while the
// thread still runs, and a joinable thread's destructor would abort it.
DnSwitchContext &g_ctx = *new DnSwitchContext;

// orva_get_us counts microseconds; 2500000 becomes 2500 ms.
uint64_t default_now_ms() { return orva_get_us() / 1000; }

constexpr const char *k_factory_mode_path = "/zt_manage/factory_mode";

const char *lamp_name(uint8_t t)
{
    switch (t) {
    case DN_LAMP_IR:
        return "IR";
    case DN_LAMP_WTL:
        return "WTL";
    default:
        return "IR_WTL";
    }
}

} // namespace

DnSwitchContext &dn_switch_context() { return g_ctx; }

// A clock set in the context replaces the system one; null, as after a reset, means the real
// clock.
uint64_t dn_now_ms(DnSwitchContext &c) { return c.now_ms ? c.now_ms() : default_now_ms(); }

// Like the clock, the sender can be replaced through the context; otherwise the message goes to
// msg_send.
int dn_send(DnSwitchContext &c, uint32_t id, const void *data, uint32_t len)
{
    return c.send ? c.send(id, data, len) : msg_send(id, data, len);
}

// Any nonzero day is sent as 1, so c.result can be passed directly: 1 asks for day, 0 for night.
int dn_send_cmd(DnSwitchContext &c, uint32_t day)
{
    ImageMppCmdMsg m{1, day ? 1u : 0u};
    return dn_send(c, MSG_IMAGE_MPP_CMD, &m, sizeof m);
}

// Reduces the user bitmaps to 0 or 1: a single bit set by the user is enough to count as manual
// control in dn_switch_batch.
void dn_light_status_take(DnSwitchContext &c, const LightStatus &ls, bool wl)
{
    c.cfg.ir_user = ls.ir_user_bitmap ? 1 : 0;
    c.ir_setting_flag = ls.ir_setting_flag;
    c.ir_status = static_cast<uint8_t>(ls.ir_status);
    // The white-light fields change only for the WL algorithm; with IR they keep their former
    // values.
    if (wl) {
        c.cfg.wl_user = ls.wl_user_bitmap ? 1 : 0;
        c.wl_status = static_cast<uint8_t>(ls.wl_status);
        c.wl_setting_flag = ls.wl_setting_flag;
    }
}

// Forgets the stream and the timer ids without releasing them and takes no lock, so the stream
// must be freed, no timer pending and the thread not running.
void dn_switch_context_reset(DnSwitchContext &c)
{
    c.version = DN_VERSION_NONE;
    c.avg_b = c.avg_g = c.avg_r = c.raw_b = c.raw_g = c.raw_r = 0;
    c.exp_time = c.iso = c.word8 = c.word9 = 0;
    c.exp_status = c.new_data = 0;
    // Day is the starting assumption for both the current status and the result.
    c.cur_status = 1;
    c.prev_night = 0;
    c.result = 1;
    c.illumin = c.last_written_illumin = 0;
    c.nature_rate = 0;
    c.ir_setting_flag = c.wl_setting_flag = c.ir_status = c.wl_status = 0;
    c.cfg = DnSwitchConfig{};
    c.Rgain_static = c.Bgain_static = c.natural_rate_thresh = 0;
    c.area2illumin_factor_r = c.area2illumin_factor_g = c.area2illumin_factor_b = 0;
    c.irlight_rg_min = c.irlight_rg_max = c.irlight_bg_min = c.irlight_bg_max = 0;
    c.base_judge_rg_min = 230;
    c.base_judge_rg_max = 358;
    c.base_judge_bg_min = 200;
    c.base_judge_bg_max = 307;
    c.dn_setted_before_dn_switch = 0;
    c.settle = 0;
    c.ir_count = 0;
    c.locker = c.switch_count = 0;
    c.hold = 0;
    c.fd_suppress = 0;
    // -1 marks "no timer pending" here and for wtl_timer; the code that arms or deletes a timer
    // tests for it.
    c.fd_timer = -1;
    c.wtl_switched = 0;
    c.wtl_timer = -1;
    c.factory_mode = 0;
    c.low_light_delay = c.low_light = 0;
    dn_switch_ST_buff_init(c);
    dn_switch_LT_buff_init(c);
    c.st_count = 0;
    std::memset(c.smoothed, 0, sizeof c.smoothed);
    c.visible_rgb = DnRgb{};
    c.wl_day = 1;
    c.delta_rgb_model = c.lamp_open_label = c.lamp_changed = 0;
    c.lamp_open = DnLampOpen{};
    c.since_ms = c.state_since_ms = c.last_base_update_ms = 0;
    c.base_off = 0;
    c.setting_wait_done = 0;
    c.setting_wait = 6;
    c.bright_count = 10;
    c.wl_settle = 0;
    c.running = 0;
    c.stream = nullptr;
    // Null hooks bring back the real clock and msg_send.
    c.now_ms = nullptr;
    c.send = nullptr;
}

// The caller holds c.mu, since the detector thread reads the same fields.
void dn_switch_take_record(DnSwitchContext &c, const uint8_t *rec, size_t len)
{
    // A short record is dropped whole, leaving the previous values and new_data as they were.
    if (!rec || len < 48)
        return;
    // The copy avoids reading the bytes through a possibly misaligned pointer. It covers bytes 0
    // to 39; exp_status is taken separately from byte 44.
    int32_t w[10];
    std::memcpy(w, rec, sizeof w);   // the record is the host's, written by our own capture layer
    c.avg_b = w[0];
    c.avg_g = w[1];
    c.avg_r = w[2];
    c.raw_b = w[3];
    c.raw_g = w[4];
    c.raw_r = w[5];
    c.exp_time = w[6];
    c.iso = w[7];
    c.word8 = w[8];
    c.word9 = w[9];
    c.exp_status = rec[44];
    // This is what the thread's wait looks for; without it the notification would be ignored.
    c.new_data = 1;
}

// ---------------------------------------------------------------- one batch

namespace {

// Sends a message only when the state turns, not on every batch. With threshold 50, brightness 50
// sends 1 once, further dark batches send nothing, and 51 sends 0.
void low_light_notice(DnSwitchContext &c)
{
    // Only watched in day state, in automatic mode or in common mode without the user holding the
    // IR lamp.
    bool watch = c.cur_status == 1 &&
                 (c.cfg.switch_mode == DN_MODE_AUTO || (c.cfg.switch_mode == DN_MODE_COMMON && !c.cfg.ir_user));
    if (!watch) {
        // Leaving the watched state clears the flag silently, so darkness found on return is
        // announced again.
        c.low_light = 0;
        return;
    }
    uint8_t want;
    if (c.illumin > c.cfg.day2night_threshold && c.low_light == 1)
        want = 0;
    else if (c.illumin <= c.cfg.day2night_threshold && c.low_light == 0)
        want = 1;
    else
        return;
    c.low_light = want;
    c.low_light_delay = c.cfg.delay;
    // The payload is four bytes: the configured delay, the new state and two zeros.
    uint8_t p[4] = {c.cfg.delay, want, 0, 0};
    dn_send(c, MSG_DN_LOW_LIGHT, p, sizeof p);
}

// Covers the plain night type and the five consecutive values from IMAGE_TYPE_AUTO_NIGHT on.
bool night_type(uint32_t t)
{
    return t == IMAGE_TYPE_NIGHT || (t >= IMAGE_TYPE_AUTO_NIGHT && t <= IMAGE_TYPE_AUTO_NIGHT + 4);
}

bool day_type(uint32_t t) { return t == IMAGE_TYPE_DAY || t == IMAGE_TYPE_AUTO_DAY || t == IMAGE_TYPE_AUTO_DAY + 1; }

void wtl_timer_cb(void *)
{
    // Takes the lock because the detector thread reads these fields. Clearing the id lets decide
    // arm the timer for the next lamp switch.
    DnSwitchContext &c = g_ctx;
    std::lock_guard<std::mutex> l(c.mu);
    c.wtl_timer = -1;
    c.wtl_switched = 0;
}

// The sign and threshold shown follow the direction: day2night_threshold for night,
// night2day_threshold for day.
void switch_log(DnSwitchContext &c)
{
    bool night = c.result == 0;
    DN_PLOG("[DN_SWITCH]Switch to %s %s (%d %s %s[%d]_ %d)", night ? "NIGHT" : "DAY", lamp_name(c.cfg.lamp_type),
            c.illumin, night ? "<" : ">", night ? "d2n" : "n2d", c.cfg.level,
            night ? c.cfg.day2night_threshold : c.cfg.night2day_threshold);
}

// locker is counted in batches, two a second at the rate the stream asks for. With delay 5 each
// switch adds 30, about 15 seconds' worth of draining.
void raise_lock(DnSwitchContext &c)
{
    c.locker = static_cast<uint16_t>(c.locker + (c.cfg.delay + 10) * 2);
    c.switch_count++;
}

// false: the pass ends before the lock.
bool decide(DnSwitchContext &c)
{
    // Automatic mode compares the result with the image type in the data store, not with
    // cur_status, so a switch is repeated until the stored type follows.
    if (c.cfg.switch_mode == DN_MODE_AUTO) {
        uint32_t type;
        if (!dn_read(IMAGE_TYPE_STATUS_PATH, &type, sizeof type)) {
            DN_LOG(3, "[DN_SWITCH]read IMAGE_TYPE_STATUS_PATH failed");
            return false;
        }
        // A type that is neither day nor night leads to no command.
        if ((c.result == 1 && night_type(type)) || (c.result == 0 && day_type(type))) {
            dn_send_cmd(c, c.result);
            switch_log(c);
            raise_lock(c);
        }
        return true;
    }
    // Elsewhere the current status decides, and a recent face result blocks the switch in both
    // directions. The result is kept, so the switch can still happen once the block ends.
    if (c.result != c.cur_status && !c.fd_suppress) {
        dn_send_cmd(c, c.result);
        // Going to night with the white lamp raises wtl_switched for 25 seconds; wtl_timer_cb
        // lowers it. A timer already pending is not restarted.
        if (c.result == 0 && c.cfg.lamp_type == DN_LAMP_WTL && c.wtl_timer == -1) {
            c.wtl_switched = 1;
            int id = inet_add_timer(wtl_timer_cb, nullptr, 25, 1);
            if (id < 0) {
                DN_LOG(3, "[DN_SWITCH]inet add timer failed");
                return false;
            }
            c.wtl_timer = id;
        }
        switch_log(c);
        raise_lock(c);
    }
    return true;
}

// Ends the flapping: both counters restart and decisions pause for 7200 used batches, about an
// hour at two a second. Manual control ends the pause early, as dn_switch_batch clears hold.
void force_night(DnSwitchContext &c, const char *why)
{
    c.locker = 0;
    c.switch_count = 0;
    c.hold = 7200;
    dn_send_cmd(c, 0);
    DN_LOG(3, "%s", why);
}

void anti_oscillation(DnSwitchContext &c)
{
    // Rapid switching adds to locker faster than it drains. With delay 5 a switch adds 30 and the
    // limit is 210, so it takes several switches close together.
    if (c.locker >= (c.cfg.delay + 100) * 2) {
        force_night(c, "[DN_SWITCH]In dn_switch_new_data_cb, locker is too large, force to night mode. ");
    } else if (c.locker == 0) {
        // Only a fully drained lock forgets the earlier switches.
        c.switch_count = 0;
    } else {
        c.locker--;
        // The second trigger: ten switches without the lock ever draining to 0, even if they are
        // too spread out to reach the limit above.
        if (c.switch_count >= 10)
            force_night(c, "[DN_SWITCH]In dn_switch_new_data_cb,too much ir_cut_time,force to night mode. ");
    }
}

} // namespace

// Runs with c.mu held. The order matters: the algorithm first sets the result, then come the
// low-light notice, the pause, the decision and the lock.
void dn_switch_batch(DnSwitchContext &c)
{
    // While the user controls a lamp, no switch is decided here. Clearing the counters lets
    // automatic switching start afresh afterwards.
    bool manual = c.cfg.ir_user || (c.version == DN_VERSION_WL && c.cfg.wl_user);
    if (manual) {
        c.locker = 0;
        c.switch_count = 0;
        c.hold = 0;
    }
    int r = c.version == DN_VERSION_IR ? dn_switch_process_ir(c) : dn_switch_process_wl(c);
    // -1 means the batch yields no judgement, so no notice is sent and neither hold nor locker
    // counts down.
    if (r == -1)
        return;
    // Placed before the manual and hold exits, so low light can still be reported while switching
    // is suspended.
    low_light_notice(c);
    c.new_data = 0;
    if (manual)
        return;
    // Each used batch takes one off; the batch that brings hold to 0 still returns, and the next
    // one decides.
    if (c.hold > 0) {
        c.hold--;
        return;
    }
    if (!decide(c))
        return;
    anti_oscillation(c);
}

// ---------------------------------------------------------------- thread and statistics

int cap_video_aeawb_recv_cb(void *, const AvdcVideoFrame *frame)
{
    DnSwitchContext &c = g_ctx;
    if (!frame || frame->pack_count < 1 || !frame->packs[0].data) {
        DN_LOG(3, "[DN_SWITCH]cap_video_aeawb_recv_cb：dn_switch_stream is null.");
        return -1;
    }
    // A lock held by a running batch or a handler means this record is dropped instead of making
    // the stream's callback wait; the next record takes its place.
    std::unique_lock<std::mutex> l(c.mu, std::try_to_lock);
    if (!l.owns_lock()) {
        DN_LOG(1, "[DN_SWITCH]lock is used");
        return -1;
    }
    dn_switch_take_record(c, frame->packs[0].data, frame->packs[0].len);
    // Sent while the lock is held; the thread goes on once this function returns and releases it.
    c.cond.notify_one();
    return 0;
}

namespace {

// Holds c.mu except while waiting, so handlers and timers that need the context wait for a running
// batch to finish.
void dn_switch_new_data_cb()
{
    pthread_setname_np(pthread_self(), "dn_switch");
    DnSwitchContext &c = g_ctx;
    std::unique_lock<std::mutex> l(c.mu);
    while (c.running) {
        // The test covers spurious wake-ups as well as a record or a stop that came before the
        // wait began.
        c.cond.wait(l, [&] { return !c.running || c.new_data; });
        // A stop takes precedence over a record still waiting to be used.
        if (!c.running)
            break;
        if (c.version == DN_VERSION_NONE) {
            DN_LOG(3, "[DN_SWITCH] Please set dn_switch_version");
            c.new_data = 0;
            continue;
        }
        dn_switch_batch(c);
        // A skipped batch waits for the next record, as a used one does.
        c.new_data = 0;
    }
}

// ---------------------------------------------------------------- handlers

void fd_timer_cb(void *)
{
    // No face result came for five seconds, so decide may switch again.
    DnSwitchContext &c = g_ctx;
    std::lock_guard<std::mutex> l(c.mu);
    c.fd_suppress = 0;
    c.fd_timer = -1;
}

} // namespace

// Each face result starts the five seconds anew: results at 0 s and 3 s hold switching back until
// 8 s.
int fd_result_cb(uint32_t, const void *, uint32_t)
{
    DnSwitchContext &c = g_ctx;
    std::lock_guard<std::mutex> l(c.mu);
    c.fd_suppress = 1;
    // The old timer has to go first; left pending, it would lift the block too early.
    if (c.fd_timer != -1) {
        if (inet_del_timer(c.fd_timer) != 0) {
            DN_LOG(3, "[DN_SWITCH]delete timer failed");
            return -1;
        }
        c.fd_timer = -1;
    }
    int id = inet_add_timer(fd_timer_cb, nullptr, 5, 1);
    if (id < 0) {
        DN_LOG(3, "[DN_SWITCH]inet add timer failed");
        // Without a timer nothing would ever clear the flag, and switching would stay blocked, so
        // it is cleared at once.
        c.fd_suppress = 0;
        c.fd_timer = -1;
        return -1;
    }
    c.fd_timer = id;
    return 0;
}

int dn_switch_reload_params_cb(uint32_t, const void *, uint32_t)
{
    DnSwitchContext &c = g_ctx;
    // The lock keeps the thread from seeing a half-loaded configuration in the middle of a batch.
    std::lock_guard<std::mutex> l(c.mu);
    return dn_switch_load_ds_sys_config(c);
}

namespace {

int dn_switch_alarm_reload(ds_change_notice *n)
{
    if (!n)
        return -1;
    DnSwitchContext &c = g_ctx;
    std::lock_guard<std::mutex> l(c.mu);
    if (ds_path_in_changed_list(n->ids, n->count, k_factory_mode_path)) {
        uint32_t f = 0;
        // An unreadable value counts as factory mode off.
        c.factory_mode = dn_read(k_factory_mode_path, &f, sizeof f) ? f : 0;
    }
    bool wl = c.version == DN_VERSION_WL;
    if (ds_path_in_changed_list(n->ids, n->count, IMAGE_LIGHT_STATUS_PATH)) {
        LightStatus ls;
        if (!dn_read(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls)) {
            DN_LOG(3, "[DN_SWITCH]read LIGHT_STATUS_PATH failed");
            return -1;
        }
        dn_light_status_take(c, ls, wl);
    }
    // What follows concerns the lamp type, which only the WL algorithm takes from the data store.
    if (!wl)
        return 0;
    if (ds_path_in_changed_list(n->ids, n->count, IMAGE_DN_LAMP_STATE_PATH)) {
        uint32_t s;
        if (!dn_read(IMAGE_DN_LAMP_STATE_PATH, &s, sizeof s)) {
            DN_LOG(3, "[DN_SWITCH]read DN_LAMP_STATE_PATH error");
            return -1;
        }
        // A notice that repeats the present lamp type does not raise lamp_changed.
        if (s != c.cfg.lamp_type) {
            c.lamp_changed = 1;
            c.cfg.lamp_type = static_cast<uint8_t>(s);
        }
    }
    DN_LOG(2, "[DN_SWITCH]inf type %u wtl type %u", (unsigned)c.cfg.ir_user, (unsigned)c.cfg.wl_user);
    return 0;
}

} // namespace

// ---------------------------------------------------------------- console

json_object *dn_switch_dn_param_object(DnSwitchContext &c)
{
    // The caller holds c.mu and must free the returned object; null means it could not be created.
    json_object *o = jso_new_obj();
    if (!o) {
        DN_LOG(3, "[DN_SWITCH]Create new jso obj failed.");
        return nullptr;
    }
    DnRgb cur{}, vis{};
    int loc = 0;
    // Equal head and tail mean that the short-term ring is empty; the base values and the location
    // are then reported as 0.
    if (c.st_head != c.st_tail) {
        // tail is the next free slot, so the newest entry lies just before it. Adding DN_ST_SLOTS
        // - 1 avoids a negative index: tail 0 gives the last slot.
        const DnStEntry &newest = c.st[(c.st_tail + DN_ST_SLOTS - 1) % DN_ST_SLOTS];
        loc = dn_switch_find_base_location(c, newest.rgb);
        cur = c.lt_cur[loc];
        vis = c.lt_vis[loc];
    }
    struct {
        const char *k;
        int64_t v;
    } const ints[] = {
        {"dn_version", c.version},
        {"dn_current_status", c.cur_status},
        {"dn_lock", c.hold},
        {"day2night_threshold", c.cfg.day2night_threshold},
        {"night2day_threshold", c.cfg.night2day_threshold},
        {"exp_time", c.exp_time},
        {"iso", c.iso},
        {"exp_status", c.exp_status},
        {"avg_r", c.avg_r},
        {"avg_g", c.avg_g},
        {"avg_b", c.avg_b},
        {"delta_rgb_model", c.delta_rgb_model},
        {"lamp_open_label", c.lamp_open_label},
        {"longterm_current_r", cur.r},
        {"longterm_current_g", cur.g},
        {"longterm_current_b", cur.b},
        {"longterm_visible_r", vis.r},
        {"longterm_visible_g", vis.g},
        {"longterm_visible_b", vis.b},
        {"base_location", loc},
        {"dn_result_status", c.result},
        {"visible_rgb_r", c.visible_rgb.r},
        {"visible_rgb_g", c.visible_rgb.g},
        {"visible_rgb_b", c.visible_rgb.b},
        {"illumin", c.illumin},
    };
    for (const auto &e : ints)
        jso_add_int(o, e.k, e.v);
    // A channel mean of 0 (a black picture) has no ratio: 0 rather than a
    // value JSON cannot carry.
    jso_add_double(o, "nature_rate", c.nature_rate);
    // The cast makes this a real division: green 120 and red 80 give 1.5, where integers would
    // give 1.
    jso_add_double(o, "gain_red", c.avg_r ? static_cast<double>(c.avg_g) / c.avg_r : 0.0);
    jso_add_double(o, "gain_blue", c.avg_b ? static_cast<double>(c.avg_g) / c.avg_b : 0.0);
    return o;
}

namespace {

int dn_switch_get_dn_param(json_object *)
{
    DnSwitchContext &c = g_ctx;
    json_object *o;
    {
        // The lock covers only the snapshot; printing happens afterwards, so slow output does not
        // hold up the detector.
        std::lock_guard<std::mutex> l(c.mu);
        o = dn_switch_dn_param_object(c);
    }
    if (!o)
        return -1;
    std::printf("%s\n", jso_to_string_origin(o));
    std::fflush(stdout);
    jso_free_obj(o);
    return 0;
}

const dms_cmd_entry k_cmds[] = {{"get_dn_param", dn_switch_get_dn_param}};
const dms_cmd_table k_cmd_tables[] = {{"dn_switch", k_cmds, 1}};
const dms_cmd_object k_cmd_object = {"dn_switch", k_cmd_tables, 1};

int dn_switch_cmd_msg_parse(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_cmd_object);
}

// ---------------------------------------------------------------- life cycle

void dn_switch_deinit(DnSwitchContext &c)
{
    // These handlers go first, so that no new face timer or reload is started during the teardown.
    msg_detach_handler(MSG_DN_PARAMS_RELOAD, dn_switch_reload_params_cb);
    msg_detach_handler(MSG_FD_RESULT, fd_result_cb);
    // The stream ends before the thread does, and the pointer is cleared so that a second teardown
    // skips it.
    if (c.stream) {
        avdc_video_stop(c.stream);
        avdc_video_exit(c.stream);
        avdc_handler_free(c.stream);
        c.stream = nullptr;
    }
    // Not joinable when the set-up failed, because the thread is created only after it.
    if (c.thread.joinable()) {
        {
            // The flag changes under the lock, so the thread cannot miss the wake-up between its
            // test and its wait. The lock must be released before the join, since the thread needs
            // it to leave the wait.
            std::lock_guard<std::mutex> l(c.mu);
            c.running = 0;
            c.cond.notify_all();
        }
        c.thread.join();
    }
    msg_detach_handler(MSG_DMS_CMD, dn_switch_cmd_msg_parse);
    std::lock_guard<std::mutex> l(c.mu);
    // Done after the join, when no batch can arm the lamp timer any more.
    for (int *t : {&c.fd_timer, &c.wtl_timer}) {
        if (*t != -1)
            inet_del_timer(*t);
        *t = -1;
    }
}

// The set-up of dn_switch_init; false when it ended early. `torn` tells
// whether the teardown already ran.
bool dn_switch_setup(DnSwitchContext &c, bool &torn)
{
    torn = false;
    DN_PLOG("[DN_SWITCH]dn_switch init start.\n");
    c.result = 1;
    c.last_written_illumin = 0;
    DnBasicParams bp;
    if (!dn_read(DN_PARAMS_BASIC_PATH, &bp, sizeof bp)) {
        std::printf("read DN_PARAMS_CONFIG failed\n");
        std::fflush(stdout);
        return false;
    }
    // The bound keeps the comparison inside the field, and the end of the string is compared too,
    // so "IR2" would not match "IR".
    if (std::strncmp(bp.dn_switch_version, "IR", sizeof bp.dn_switch_version) == 0) {
        c.version = DN_VERSION_IR;
        DN_LOG(2, "[DN_SWITCH]dn_switch,choose IR algorithm");
    } else if (std::strncmp(bp.dn_switch_version, "WL", sizeof bp.dn_switch_version) == 0) {
        c.version = DN_VERSION_WL;
        DN_LOG(2, "[DN_SWITCH]dn_switch,choose WL algorithm");
    } else {
        c.version = DN_VERSION_NONE;
        DN_LOG(3, "[DN_SWITCH]dn_switch version is not defined,please check your config");
        return false;
    }
    dn_switch_take_basic(c, bp);
    c.cur_status = 1;
    c.ir_setting_flag = c.wl_setting_flag = 0;
    c.fd_suppress = 0;
    c.exp_status = 0;
    c.wl_day = 1;
    c.lamp_changed = 0;

    AvdcVideoAttr a;
    std::memset(&a, 0, sizeof a);
    a.stream_id = AVDC_STREAM_STATS;
    a.callback = cap_video_aeawb_recv_cb;
    a.user = nullptr;
    // Two records a second; locker and hold count batches and so depend on this rate.
    a.fps_num = 2;
    a.fps_den = 1;
    c.stream = avdc_video_handler_create(&a);
    if (!c.stream) {
        DN_LOG(3, "[DN_SWITCH]aeawb create video handler error\n");
        dn_switch_deinit(c);
        torn = true;
        return false;
    }
    if (avdc_video_start(c.stream) != 0) {
        dn_switch_deinit(c);
        torn = true;
        return false;
    }
    if (libimage_init() != 0) {
        DN_LOG(3, "[DN_SWITCH]Lib Image init failed.");
        dn_switch_deinit(c);
        torn = true;
        return false;
    }
    // Taken only now, because the started stream may already be delivering records through the
    // callback.
    std::unique_lock<std::mutex> l(c.mu);
    bool wl = c.version == DN_VERSION_WL;
    if (wl) {
        uint32_t s;
        if (!dn_read(IMAGE_DN_LAMP_STATE_PATH, &s, sizeof s)) {
            DN_LOG(3, "[DN_SWITCH]read DN_LAMP_STATE_PATH error");
            return false;
        }
        c.cfg.lamp_type = static_cast<uint8_t>(s);
    }
    LightStatus ls;
    if (!dn_read(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls)) {
        DN_LOG(3, "[DN_SWITCH]read LIGHT_STATUS_PATH failed");
        return false;
    }
    dn_light_status_take(c, ls, wl);
    if (dn_switch_load_ds_sys_config(c) != 0) {
        // dn_switch_deinit takes c.mu itself, and the mutex is not recursive, so it must be
        // released first.
        l.unlock();
        dn_switch_deinit(c);
        torn = true;
        return false;
    }
    dn_switch_ST_buff_init(c);
    dn_switch_LT_buff_init(c);
    bool manual = c.cfg.ir_user || (wl && c.cfg.wl_user);
    // Under manual control no command is sent. Otherwise day is requested, unless the IR algorithm
    // finds the mode already set before start; it then adopts the lamp state, and ir_status 1
    // means night.
    if (!manual) {
        LightStatus again;
        if (!wl && c.dn_setted_before_dn_switch && dn_read(IMAGE_LIGHT_STATUS_PATH, &again, sizeof again))
            c.cur_status = again.ir_status == 1 ? 0 : 1;
        else
            dn_send_cmd(c, 1);
    }
    return true;
}

int dn_switch_start()
{
    DN_LOG(2, "[DN_SWITCH]start dn_switch_start  ");
    DnSwitchContext &c = g_ctx;
    bool torn = false;
    // A set-up that ended early attaches nothing.
    if (dn_switch_setup(c, torn)) {
        uint32_t f = 0;
        {
            std::lock_guard<std::mutex> l(c.mu);
            c.factory_mode = dn_read(k_factory_mode_path, &f, sizeof f) ? f : 0;
        }
        // Attached after the set-up, so the handlers work on a loaded configuration.
        msg_attach_handler(MSG_DN_PARAMS_RELOAD, dn_switch_reload_params_cb);
        msg_attach_handler(MSG_FD_RESULT, fd_result_cb);
        msg_attach_handler(MSG_DMS_CMD, dn_switch_cmd_msg_parse);
    }
    // The thread runs whatever the set-up's outcome: without a stream it
    // waits for records that never come.
    {
        std::lock_guard<std::mutex> l(c.mu);
        // Must be set before the thread is created, or its loop could find 0 and end at once.
        c.running = 1;
    }
    // std::thread reports a failed creation by throwing; this turns it into an error code for the
    // data store.
    try {
        c.thread = std::thread(dn_switch_new_data_cb);
    } catch (...) {
        DN_LOG(3, "[DN_SWITCH]create dn_switch_thread failed.");
        std::lock_guard<std::mutex> l(c.mu);
        c.running = 0;
        return -40101;
    }
    return 0;
}

int dn_switch_stop()
{
    dn_switch_deinit(g_ctx);
    DN_PLOG("[DN_SWITCH]dn_switch stop over.");
    return 0;
}

const ds_watch k_watches[] = {
    {IMAGE_LIGHT_STATUS_PATH, DS_WATCH_RELOAD},
    {IMAGE_DN_LAMP_STATE_PATH, DS_WATCH_RELOAD},
    {k_factory_mode_path, DS_WATCH_RELOAD},
};

// The reload function receives changes of the three watched paths; watch_count must match
// k_watches.
const ds_module_desc k_desc = {
    .name = "dn_switch",
    .init = nullptr,
    .check = nullptr,
    .reload = dn_switch_alarm_reload,
    .start = dn_switch_start,
    .stop = dn_switch_stop,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 3,
    .watches = k_watches,
};

} // namespace

void dn_switch_main(void)
{
    // A null result means the module was not registered; the message is flushed before the process
    // aborts.
    if (NULL == ds_register_module("dn_switch", &k_desc)) {
        std::printf("[SYSTEM]func=%s, line=%d ASSERT %s failed.\n", "dn_switch_main", __LINE__,
                    "NULL != module_node");
        std::fflush(stdout);
        std::abort();
    }
}
