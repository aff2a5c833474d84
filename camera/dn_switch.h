// The day/night detector, module "dn_switch". It decides from the image
// pipeline's AE/AWB statistics (media stream 4, two records a second) when
// the camera goes from day to night and back, and sends the decision to the
// image module on 0x7017; it switches nothing itself. Two algorithms, chosen
// once at start by "dn_switch_version" of "/dn_params/basic_params": "IR"
// (infrared-lamp boards, dn_switch_ir.cpp) and "WL" (boards with an infrared
// and a white lamp, dn_switch_wl.cpp).
//
// Threads: the statistics callback runs on the main stream's capture thread
// and only tries the lock; the decision runs on the thread "dn_switch", which
// holds the lock for a whole batch; message handlers, timers and the reload
// run on the event loop and take the lock for the fields they write. One
// lock (`mu`) guards the whole context.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "camera/image_model.h"
#include "camera/image_models.h"
#include "platform/msg.h"

struct AvdcHandler;
struct json_object;

enum { DN_VERSION_IR = 0, DN_VERSION_WL = 1, DN_VERSION_NONE = 2 };
enum { DN_LAMP_IR = 0, DN_LAMP_WTL = 1, DN_LAMP_IR_WTL = 2 };
enum { DN_MODE_COMMON = 0, DN_MODE_AUTO = 1, DN_MODE_SCHEDULE = 2 };

// Rings of the white-lamp algorithm: one slot stays free.
enum { DN_ST_SLOTS = 21, DN_ST_MAX = 20, DN_LT_SLOTS = 145, DN_LT_MAX = 144 };

// Blue, green, red: the order of the statistics record.
struct DnRgb {
    int32_t b, g, r;
};

struct DnStEntry {
    DnRgb rgb;
    uint32_t lum;   // word 9 of the record
};

struct DnSwitchConfig {
    uint8_t lamp_type;          // DN_LAMP_*
    uint8_t delay;              // IR: 2 * delay batches; WL: delay seconds
    int32_t level;              // 0..7, 8 custom
    int32_t day2night_threshold;
    int32_t night2day_threshold;
    int32_t switch_mode;        // DN_MODE_*
    int32_t ir_user, wl_user;
    double gain_I_red, gain_I_blue, gain_N_red, gain_N_blue;
    uint32_t day_illumin_factor, night_illumin_factor;
    int32_t back_light;
};

struct DnLampOpen {
    int32_t db, dg, dr;
    DnRgb before;
};

struct DnSwitchContext {
    std::mutex mu;
    std::condition_variable cond;

    uint8_t version = DN_VERSION_NONE;
    // The last statistics record.
    int32_t avg_b = 0, avg_g = 0, avg_r = 0;
    int32_t raw_b = 0, raw_g = 0, raw_r = 0;
    int32_t exp_time = 0, iso = 0, word8 = 0, word9 = 0;
    uint8_t exp_status = 0;
    uint8_t new_data = 0;

    uint8_t cur_status = 1;     // 1 day, 0 night: what the lamps show
    uint8_t prev_night = 0;
    uint8_t result = 1;         // the verdict
    int32_t illumin = 0;
    int32_t last_written_illumin = 0;
    double nature_rate = 0;

    uint8_t ir_setting_flag = 0, wl_setting_flag = 0;
    uint8_t ir_status = 0, wl_status = 0;   // 0 off, 1 on, 2 blink

    DnSwitchConfig cfg{};
    double Rgain_static = 0, Bgain_static = 0, natural_rate_thresh = 0;
    double area2illumin_factor_r = 0, area2illumin_factor_g = 0, area2illumin_factor_b = 0;
    uint16_t irlight_rg_min = 0, irlight_rg_max = 0, irlight_bg_min = 0, irlight_bg_max = 0;
    uint16_t base_judge_rg_min = 230, base_judge_rg_max = 358, base_judge_bg_min = 200, base_judge_bg_max = 307;
    uint8_t dn_setted_before_dn_switch = 0;

    int8_t settle = 0;
    uint8_t ir_count = 0;

    // Anti-oscillation lock.
    uint16_t locker = 0, switch_count = 0;
    int32_t hold = 0;

    uint8_t fd_suppress = 0;
    int fd_timer = -1;
    uint32_t wtl_switched = 0;
    int wtl_timer = -1;
    uint32_t factory_mode = 0;
    uint8_t low_light_delay = 0, low_light = 0;   // the notice last sent

    // White-lamp algorithm.
    DnStEntry st[DN_ST_SLOTS]{};
    uint8_t st_head = 0, st_tail = 0;
    DnRgb lt_cur[DN_LT_SLOTS]{}, lt_vis[DN_LT_SLOTS]{};
    uint8_t lt_head = 0, lt_tail = 0;
    uint16_t st_count = 0;
    DnRgb smoothed[DN_ST_MAX]{};
    DnRgb visible_rgb{};
    uint8_t wl_day = 1, delta_rgb_model = 0, lamp_open_label = 0, lamp_changed = 0;
    DnLampOpen lamp_open{};
    uint64_t since_ms = 0, state_since_ms = 0, last_base_update_ms = 0;
    uint8_t base_off = 0;
    uint8_t setting_wait_done = 0, setting_wait = 6, bright_count = 10;
    int8_t wl_settle = 0;

    uint32_t running = 0;
    std::thread thread;
    AvdcHandler *stream = nullptr;

    // Milliseconds of the monotonic clock and the bus; tests replace them.
    uint64_t (*now_ms)() = nullptr;
    int (*send)(uint32_t id, const void *data, uint32_t len) = nullptr;
};

// Registers the module; the process aborts when it cannot.
void dn_switch_main(void);

// The module's context (one per process).
DnSwitchContext &dn_switch_context();
// Puts a context back to its state before start (tests).
void dn_switch_context_reset(DnSwitchContext &c);

// One pass of the thread after a record was copied (new_data set), with the
// lock held: the algorithm, the low-light notice, the decision and the lock.
void dn_switch_batch(DnSwitchContext &c);
// Copies one 48-byte statistics record into the context (lock held).
void dn_switch_take_record(DnSwitchContext &c, const uint8_t *rec, size_t len);

// Configuration (thresholds, delay, gains) from the data store; 0 or -1.
int dn_switch_load_ds_sys_config(DnSwitchContext &c);
int dn_switch_ir_load_thresh(DnSwitchContext &c, const ImageSwitch &sw);
// The algorithms: 0 when the batch was evaluated, -1 when it was skipped.
int dn_switch_process_ir(DnSwitchContext &c);
int dn_switch_process_wl(DnSwitchContext &c);
// Writes `illumin` to "/image/dn_switch_illumin" in factory mode when it
// changed; 0 or -1.
int dn_switch_write_factory_illumin(DnSwitchContext &c);

// White-lamp helpers.
void dn_switch_ST_buff_init(DnSwitchContext &c);
int dn_switch_ST_buff_free_count(const DnSwitchContext &c);
int dn_switch_ST_buff_append_data(DnSwitchContext &c, const DnStEntry &e);
int dn_switch_ST_buff_advance(DnSwitchContext &c);
int dn_switch_ST_buff_push(DnSwitchContext &c, const DnStEntry &e);
void dn_switch_LT_buff_init(DnSwitchContext &c);
int dn_switch_LT_buff_free_count(const DnSwitchContext &c);
int dn_switch_LT_buff_append_data(DnSwitchContext &c, const DnRgb &cur, const DnRgb &vis);
int dn_switch_LT_buff_advance(DnSwitchContext &c);
int dn_switch_lt_count(const DnSwitchContext &c);
bool dn_switch_visible_illumin(DnSwitchContext &c);
int dn_switch_base_judge(const DnSwitchContext &c, const DnRgb &a, const DnRgb &b);
int dn_switch_find_base_location(const DnSwitchContext &c, const DnRgb &v);
void dn_switch_update_visible_rgb(DnSwitchContext &c, const DnRgb &e, const DnRgb &d);
DnRgb dn_switch_remove_ir_light(const DnSwitchContext &c, const DnRgb &d);

// The statistics callback of stream 4 (media capture thread).
struct AvdcVideoFrame;
int cap_video_aeawb_recv_cb(void *user, const struct AvdcVideoFrame *frame);

// Event-loop handlers (also reached by the fuzz target).
int dn_switch_reload_params_cb(uint32_t id, const void *data, uint32_t len);
int fd_result_cb(uint32_t id, const void *data, uint32_t len);
// The console command "get_dn_param": the answer object (caller frees) or
// NULL.
json_object *dn_switch_dn_param_object(DnSwitchContext &c);
