// The motion node vdr_md: pairs each frame of channel 1 with the
// frame-difference record of channel 2, runs the motion decision, keeps the
// alarm state (MSG_MD_START with the 544-byte box record, MSG_MD_END), and
// while motion lasts pushes each frame's box record into the motion box ring
// 10200 (three 544-byte units, overwriting; readers take the newest).
//
// Threads: init, trigger, reset and reloads on "ams"; the handlers on the
// event loop set only request bytes or send the end message.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "analytics/ams/ams.h"
#include "analytics/ams/ams_log.h"
#include "analytics/ams/ams_models.h"
#include "analytics/nodes/md.h"
#include "core/datastore/ds.h"
#include "platform/bytes.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"

// Detects motion for one device and reports it as alarm messages and box records. Each trigger
// call first serves waiting flush, reset and reload requests, then stores its input; once a frame
// and a foreground record with equal timestamps are both present, it may evaluate the pair. An
// evaluation runs image_ccl, updates the counters, filters and rescales the boxes, then feeds the
// box ring and the alarm logic, each with its own counters. All of it shares the one MdDevState
// behind md_state, where box_active, reload_state and reload_bits carry requests from the handlers
// to the trigger. Nothing is evaluated until md_init_dev has set inited as its last step.
#define LOGI(...) AMS_LOGI(AMS_SUB_MD, __VA_ARGS__)
#define LOGW(...) AMS_LOGW(AMS_SUB_MD, __VA_ARGS__)
#define LOGE(...) AMS_LOGE(AMS_SUB_MD, __VA_ARGS__)

namespace {

// md_deinit_dev releases the members but keeps the object, and md_init_dev rebuilds it in place,
// so this address stays the same across restarts.
MdDevState *g_md;   // device 0; allocated at the first use

// The test on points lets this run after a partial init, where later polygons were never set up.
void release_polygons(MdDevState *s)
{
    for (int k = 0; k < MD_MAX_REGIONS; k++) {
        if (s->polygons[k].points)
            polygon_deinit(&s->polygons[k]);
        if (s->fg_polygons[k].points)
            polygon_deinit(&s->fg_polygons[k]);
    }
}

// Clearing alarm_on re-arms the start branch of md_send_alarm_msg, which needs it to be 0. Unlike
// the start message, the end message has no body.
void send_end(MdDevState *s)
{
    s->alarm_on = 0;
    s->record.state = MSG_MD_END;
    msg_send(MSG_MD_END, nullptr, 0);
}

int md_start_cb(uint32_t, const void *, uint32_t)
{
    msg_push_log(4, __func__, __LINE__, "[AMS] MD start");
    return 0;
}

int md_end_cb(uint32_t, const void *, uint32_t)
{
    msg_push_log(4, __func__, __LINE__, "[AMS] MD end");
    return 0;
}

// The body is little-endian whatever the host's byte order: the value 5 goes out as 05 00 00 00.
void send_u32(uint32_t id, uint32_t v)
{
    uint8_t b[4];
    put_le32(b, v);
    msg_send(id, b, sizeof b);
}

// Both callers require low_light_state 4, so moving it to 3 keeps the message from being sent
// again until the state is back at 4.
void low_light_start(MdDevState *s)
{
    s->low_light_event = MSG_MD_LOW_LIGHT_START;
    s->low_light_state = 3;
    s->low_light_timestamp = s->frame_timestamp;
    msg_send(MSG_MD_LOW_LIGHT_START, nullptr, 0);
    msg_push_log(4, __func__, __LINE__, "[AMS] AMS LOW LIGHT MOTION START");
}

struct Attached {
    uint32_t id;
    msg_handler_t fn;
};
// Init attaches and deinit detaches from this one table, so the two cannot drift apart. An id may
// appear twice with different functions: MSG_PD_REGION_RESTART reloads both the regions and the
// detection switch.
const Attached k_handlers[] = {
    {MSG_MD_REGION_RESTART, md_region_reload_cb}, {MSG_PD_REGION_RESTART, md_region_reload_cb},
    {MSG_PD_REGION_RESTART, md_ai_det_reload_cb}, {MSG_VD_SETTINGS, md_ai_det_reload_cb},
    {MSG_PETD_SETTINGS, md_ai_det_reload_cb},     {MSG_MD_START, md_start_cb},
    {MSG_MD_END, md_end_cb},                      {MSG_PTZ_STATUS_EVENT, md_ptz_callback},
    {MSG_PTZ_MOTOR_STATUS, ptz_event_callback},   {COVER_LENS_MASK_RELOAD, md_cover_mask_handler},
    {MSG_MD_LOW_LIGHT_MODE, md_low_light_mode_cb},
};

} // namespace

// Returns null for an index other than 0 and when the allocation fails, so callers must test the
// result. After a failed allocation the next call tries again.
extern "C" MdDevState *md_state(uint32_t idx)
{
    if (idx >= 1)
        return nullptr;
    if (!g_md)
        g_md = new (std::nothrow) MdDevState();
    return g_md;
}

// Layout: ratio at 0, boxes of 8 bytes from 4, count at 516, state at 520, frame number at 528,
// timestamp at 536 to 543. The first memset keeps the gaps and the unused box slots zero.
// md_box_record_parse must be changed together with it.
extern "C" void md_box_record_pack(const MdBoxRecord *r, uint8_t out[MD_BOX_RECORD_LEN])
{
    memset(out, 0, MD_BOX_RECORD_LEN);
    uint32_t f;
    // Copies the float's bits into an integer so that they can be written in a fixed byte order
    // without a value conversion.
    memcpy(&f, &r->motion_ratio, 4);
    put_le32(out, f);
    // The space between offsets 4 and 516 holds 64 boxes, the last at 508 to 515; the limit keeps
    // a wrong count from writing further.
    const uint32_t n = r->box_count > MD_MAX_BOXES ? MD_MAX_BOXES : r->box_count;
    for (uint32_t k = 0; k < n; k++) {
        uint8_t *p = out + 4 + 8 * k;
        // The cast keeps the bit pattern, so a coordinate of -1 is stored as 0xffff and the
        // parser's cast to int16_t brings back -1.
        put_le16(p, (uint16_t)r->boxes[k].left);
        put_le16(p + 2, (uint16_t)r->boxes[k].top);
        put_le16(p + 4, (uint16_t)r->boxes[k].right);
        put_le16(p + 6, (uint16_t)r->boxes[k].bottom);
    }
    put_le16(out + 516, (uint16_t)n);
    put_le32(out + 520, r->state);
    out[528] = r->frame_no;
    put_le64(out + 536, r->timestamp);
}

// Inverse of md_box_record_pack. Only the exact length is accepted, and on -1 the caller's record
// is left untouched.
extern "C" int md_box_record_parse(const uint8_t *d, size_t len, MdBoxRecord *r)
{
    if (!d || !r || len != MD_BOX_RECORD_LEN)
        return -1;
    *r = MdBoxRecord{};
    uint32_t f = get_le32(d);
    memcpy(&r->motion_ratio, &f, 4);
    uint16_t n = get_le16(d + 516);
    // The count comes from the input, so it is limited before it bounds the writes into r->boxes.
    r->box_count = n > MD_MAX_BOXES ? MD_MAX_BOXES : n;
    for (uint32_t k = 0; k < r->box_count; k++) {
        const uint8_t *p = d + 4 + 8 * k;
        r->boxes[k] = MdBox{(int16_t)get_le16(p), (int16_t)get_le16(p + 2), (int16_t)get_le16(p + 4),
                            (int16_t)get_le16(p + 6)};
    }
    r->state = get_le32(d + 520);
    r->frame_no = d[528];
    r->timestamp = get_le64(d + 536);
    return 0;
}

// Packs the current record straight into a unit obtained from the ring, and pushes it only once
// contents and size are set. Returns -1 when there is no ring or no unit.
extern "C" int md_send_box(uint32_t idx)
{
    MdDevState *s = md_state(idx);
    if (!s || !s->box_ring)
        return -1;
    ringbuffer_unit_t u{};
    if (ringbuffer_get_empty_buffer(s->box_ring, MD_BOX_RECORD_LEN, &u) != 0 || !u.data) {
        LOGE("Get empty ring buffer failed");
        return -1;
    }
    md_box_record_pack(&s->record, u.data);
    u.size = MD_BOX_RECORD_LEN;
    ringbuffer_push_unit(s->box_ring, &u);
    return 0;
}

// Publishes a record without boxes, so that a reader of the newest unit stops seeing the last
// motion. box_active is 0 when nothing is showing, 1 while boxes are published and 2 when a flush
// was requested; clearing it here means a second call pushes nothing.
extern "C" void md_flush_box(uint32_t idx)
{
    MdDevState *s = md_state(idx);
    if (!s || !s->box_active)
        return;
    s->record.box_count = 0;
    md_send_box(idx);
    s->box_active = 0;
}

extern "C" void md_deinit_dev(uint32_t idx)
{
    MdDevState *s = md_state(idx);
    if (!s)
        return;
    md_decision_release(s);
    release_polygons(s);
    for (const Attached &a : k_handlers)
        msg_detach_handler(a.id, a.fn);
    libimage_destroy(s->image);
    s->image = nullptr;
    if (s->box_ring)
        ringbuffer_destroy(s->box_ring);
    // With the pointer cleared, md_send_box returns -1 and a second deinit skips the ring.
    s->box_ring = nullptr;
    s->inited = 0;
}

// Reads the configuration, allocates, loads the detection settings, attaches the handlers and
// creates the ring, in that order. It returns -1 at the first failure, with inited still 0.
extern "C" int md_init_dev(uint32_t idx)
{
    MdDevState *s = md_state(idx);
    if (!s)
        return -1;
    LOGI("MD init call");
    // The old resources must be released before the object is rebuilt below, because the rebuild
    // loses their pointers.
    if (s->inited || s->box_ring || s->scaled)
        md_deinit_dev(idx);
    // Destroying and constructing in the same storage returns every field to its initial value
    // while g_md stays unchanged.
    s->~MdDevState();
    new (s) MdDevState();
    s->reload_state = 0;
    // Detection is fully enabled only when all eight bits are set; md_control_dev clears 0x04 or
    // 0x08 to hold it back.
    s->enable_mask = 0xff;
    s->record.state = MSG_MD_END;
    s->low_light_state = 4;
    VframeSysConfig v{};
    if (ds_read(VFRAME_SYS_CONFIG_PATH, &v, sizeof v) == 0) {
        LOGE("read VFRAME_SYS_CONFIG failed");
        md_deinit_dev(idx);
        return -1;
    }
    s->frame_width = v.frame_width;
    s->frame_height = v.frame_height;
    FgSysConfig f{};
    if (ds_read(FG_SYS_CONFIG_PATH, &f, sizeof f) == 0) {
        LOGE("read FG_SYS_CONFIG failed");
        md_deinit_dev(idx);
        return -1;
    }
    MdSysConfig m{};
    if (ds_read(MD_SYS_CONFIG_PATH, &m, sizeof m) == 0) {
        LOGE("read MD_SYS_CONFIG error.");
        return -1;
    }
    s->md_freq = (int8_t)m.md_freq;
    LOGI("MD freq: %d", s->md_freq);
    BgmSysConfig b{};
    if (ds_read(BGM_SYS_CONFIG_PATH, &b, sizeof b) == 0) {
        LOGE("\tread BGM_SYS_CONFIG error.");
        return -1;
    }
    s->fast_bgm = b.fast_bgm_support;
    AmsSysConfig a{};
    if (ds_read(AMS_SYS_CONFIG_PATH, &a, sizeof a) == 0) {
        LOGE("read ams_sys_config error");
        return -1;
    }
    static const char *const k_perception[] = {"outdoor", "indoor", "fisheye"};
    s->perception_type = (uint8_t)a.perception_type;
    // The range test keeps an unexpected type from indexing past the three names.
    LOGI("perception_type is %s", a.perception_type < 3 ? k_perception[a.perception_type] : "unknown");
    s->lmd_fast_bgm = a.reset_delay_time == 0;
    LOGI("MD lmd_fast_bgm: %d", s->lmd_fast_bgm);
    s->md_width = m.md_width;
    s->md_height = m.md_height;
    LOGI("md_height = %d, md_width = %d", s->md_height, s->md_width);
    s->fg_width = (uint8_t)f.fg_width;
    s->fg_height = (uint8_t)f.fg_height;
    // Number of still evaluations that end an alarm. With fg_rate 15 and md_freq 2 every third
    // pair is evaluated, giving 15 / 3 = 5; with fg_rate 2 and md_freq 4 the division gives 0,
    // which is raised to 1 below.
    s->end_frames = (uint8_t)(f.fg_rate / (uint32_t)(m.md_freq + 1));
    if (s->end_frames == 0) {
        // No still frame would ever be counted: an alarm would end on its
        // next frame of motion. One still frame ends it instead.
        LOGW("end_frames 0 (fg_rate %d, md_freq %d): taken as 1", f.fg_rate, m.md_freq);
        s->end_frames = 1;
    }
    s->multi_flag = m.multi_flag;
    s->max_fake_num = m.max_fake_num;
    s->search_rect_w = m.search_rect_w;
    s->search_rect_h = m.search_rect_h;
    s->md_min_object_on_trajectory = m.md_min_object_on_trajectory;
    s->need_bbox_filter = m.need_bbox_filter;
    memcpy(s->sad_overlap_fg_ratio, m.sad_overlap_fg_ratio, sizeof s->sad_overlap_fg_ratio);
    memcpy(s->md_area_speed, m.md_area_speed, sizeof s->md_area_speed);
    if (md_decision_init(s) != 0) {
        LOGE("md_init calloc failed");
        md_deinit_dev(idx);
        return -1;
    }
    for (int k = 0; k < MD_MAX_REGIONS; k++) {
        if (polygon_init(&s->polygons[k], AMS_POLYGON_MAX) != 0) {
            LOGE("md polygon init failed.");
            md_deinit_dev(idx);
            return -1;
        }
        if (polygon_init(&s->fg_polygons[k], AMS_POLYGON_MAX) != 0) {
            LOGE("md fg polygon init failed.");
            md_deinit_dev(idx);
            return -1;
        }
    }
    s->image = libimage_create();
    if (s->image) {
        // Takes the real lamp states now; otherwise a lamp already on would look like a switch at
        // the first md_update_light_state.
        s->ir_on = (uint8_t)image_ir_on(s->image);
        s->wl_on = (uint8_t)(image_wl_state(s->image) != 0);
    }
    if (md_load_det(idx) != 0 || md_load_region(idx) != 0 || md_load_privacy_switch(idx) != 0 ||
        md_load_privacy_region(idx) != 0)
        return -1;
    // Runs after both the detection regions and the privacy regions are loaded, the same order as
    // in the trigger's reload path.
    md_mark_covered_regions(idx);
    for (const Attached &h : k_handlers)
        msg_attach_handler(h.id, h.fn);
    if (!s->image) {
        LOGE("Create object image handler error.");
        return -1;
    }
    s->box_ring = ringbuffer_create(MD_BOX_RING_ID, MD_BOX_RING_UNITS * MD_BOX_RECORD_LEN, RINGBUFFER_OVERWRITE);
    if (!s->box_ring) {
        LOGE("Error: ring_buf create failed!");
        return -1;
    }
    // Set last, because the trigger refuses all work while it is 0.
    s->inited = 1;
    s->box_active = 0;
    LOGI("MD init over");
    return 0;
}

// Start and stop act on the enable mask at once, while reset only leaves a request for the
// trigger. An unknown type or operation is logged and returns -1.
extern "C" int md_control_dev(uint32_t idx, uint32_t type, uint32_t op)
{
    MdDevState *s = md_state(idx);
    if (!s)
        return -1;
    if (type == AMS_EV_GLOBAL || type == AMS_EV_MOVE) {
        // A global stop turns 0xff into 0xfb and a move stop turns it into 0xf7. Each source has
        // its own bit, so detection resumes only after both have started again.
        const uint8_t bit = type == AMS_EV_GLOBAL ? 0x04 : 0x08;
        if (op == AMS_OP_START) {
            s->enable_mask |= bit;
            return 0;
        }
        if (op == AMS_OP_STOP) {
            s->enable_mask &= (uint8_t)~bit;
            // The flush runs on "ams" with the next record (box_active is
            // checked there); from here only the request is kept.
            if (type == AMS_EV_GLOBAL)
                s->box_active = s->box_active ? 2 : 0;
            return 0;
        }
        if (op == AMS_OP_RESET) {
            uint8_t want = 0;
            // Sets the request only if none is waiting: a pending reload (2) includes a reset and
            // must not be reduced to 1.
            s->reload_state.compare_exchange_strong(want, 1);
            return 0;
        }
    }
    LOGE("illegal input, type: %d, %d", (int)type, (int)op);
    return -1;
}

extern "C" void md_update_light_state(uint32_t idx)
{
    MdDevState *s = md_state(idx);
    if (!s || !s->image)
        return;
    s->ir_on_prev = s->ir_on;
    s->wl_on_prev = s->wl_on;
    s->ir_on = (uint8_t)image_ir_on(s->image);
    s->wl_on = (uint8_t)(image_wl_state(s->image) != 0);
    if (s->ir_on == s->ir_on_prev && s->wl_on == s->wl_on_prev)
        return;
    // Needs more than five evaluations since the last reset, so a lamp change right after a start
    // does not begin a settle period.
    if ((s->fast_bgm || s->lmd_fast_bgm) && s->frames_done > 5) {
        s->settle_countdown = 15;
        if (s->low_light_mode == 2)
            s->ll_settle_countdown = 15;
    }
    // In mode 2 the white lamp selects the thresholds: the normal table when lit, the low-light
    // table when dark. A change of infrared alone leaves them as they are.
    if (s->low_light_mode == 2 && s->wl_on != s->wl_on_prev) {
        const MdSensitivityLevel &t = s->wl_on ? s->table : s->low_light_table;
        s->gmm_var_thresh = t.var_thresh;
        s->gmm_noise_sigma = t.noise_sigma;
    }
}

// Restarts the counting without ending a running alarm: alarm_on and the record's state survive,
// and the end message still comes after enough still evaluations.
extern "C" void md_reset(uint32_t idx)
{
    MdDevState *s = md_state(idx);
    if (!s)
        return;
    s->low_light_frames = 0;
    s->motion_frames = s->still_frames = 0;
    s->ring_on_frames = s->ring_off_frames = 0;
    s->skip_counter = 0;
    // The memset below would wipe the state along with the boxes, so it is saved and put back.
    const uint32_t state = s->record.state;
    memset(&s->record, 0, sizeof s->record);
    s->record.state = state;
    s->frames_done = 0;
    md_decision_reset(s);
    // Comes after the record was cleared, so the flushed unit carries a zero ratio, frame number
    // and timestamp as well as no boxes.
    md_flush_box(idx);
    md_load_det(idx);
    LOGI("MD reset over");
}

// Sends a message only on a change: start on the first motion evaluation without an alarm, end
// when the still count reaches end_frames. With end_frames 5, four still evaluations followed by
// motion send nothing, because motion sets the count back to 0.
extern "C" void md_send_alarm_msg(MdDevState *s)
{
    if (s->motion_frames == 1 && !s->alarm_on) {
        // Zero means no alarm since init, so this block runs for the first alarm only. The trigger
        // reads the same field to decide on the fast background messages.
        if (s->alarm_time_us == 0) {
            s->alarm_time_us = orva_get_us();
            LOGI("md alarm timestamp: %llu", (unsigned long long)s->alarm_time_us);
            if (access(orva_path("/tmp/zt_sync_server").c_str(), F_OK) == 0)
                send_u32(MSG_MD_SYNC_SERVER, 5);
        }
        s->alarm_on = 1;
        s->record.state = MSG_MD_START;
        s->record.timestamp = s->frame_timestamp;
        uint8_t out[MD_BOX_RECORD_LEN];
        md_box_record_pack(&s->record, out);
        msg_send(MSG_MD_START, out, sizeof out);
        // Covers level 10 with enable bit 0 set, the case that ll_gate in the trigger leaves out.
        if (s->low_light_mode == 2 && !s->wl_on && s->ai_det_on == 1 && s->low_light_state == 4 && s->level == 10)
            low_light_start(s);
    } else if (s->still_frames == s->end_frames && s->alarm_on == 1) {
        send_end(s);
    } else if (s->record.state == 2) {
        // State 2 raises no alarm; it is remembered for the MSG_MD_FAST_BGM_AREA message after the
        // fifteenth evaluation.
        s->area_motion_seen = 1;
    }
}

extern "C" int md_trigger_dev(uint32_t idx, void *data, uint32_t ch, AmsCallbackEntry *)
{
    MdDevState *s = md_state(idx);
    if (!s || !s->inited) {
        LOGW("md has not been inited");
        return 0;
    }
    // Handlers only request the flush by setting 2; it is served before the data check, so even a
    // call without data carries it out.
    if (s->box_active == 2)
        md_flush_box(idx);
    const uint8_t rs = s->reload_state;
    if (rs == 1) {
        // Must precede md_reset, which sets frames_done to 0: the settle test inside needs the
        // count from before the reset.
        md_update_light_state(idx);
        md_reset(idx);
        s->reload_state = 0;
    } else if (rs == 2) {
        // Takes and clears all the bits in one step. Bit n belongs to reason n of
        // md_region_reload_cb, so several messages received before one trigger call are merged
        // into one reload.
        const uint8_t bits = s->reload_bits.exchange(0);
        if (bits & 0x02)
            md_load_det(idx);
        if (bits & 0x04)
            md_load_region(idx);
        if (bits & 0x08)
            md_load_privacy_region(idx);
        if (bits & 0x10)
            md_load_privacy_switch(idx);
        md_update_light_state(idx);
        md_mark_covered_regions(idx);
        md_reset(idx);
        s->reload_state = 0;
    }
    if (!data) {
        LOGE("illegal input, type: %d", (int)ch);
        return -1;
    }
    if (ch == 1) {
        auto *v = static_cast<VframeDesc *>(data);
        // Only the pointer is kept, so the frame must stay valid until the foreground record with
        // the same timestamp has arrived and been evaluated.
        s->frame = v;
        s->frame_timestamp = v->pts;
        s->inputs |= 1;
    } else if (ch == 2) {
        auto *f = static_cast<FgRecord *>(data);
        s->fg_mask_bits = f->fg_data;
        s->fg_mask_bytes = f->fg_corse_data;
        s->fg_timestamp = f->pts;
        s->inputs |= 2;
    } else {
        return 0;
    }
    // Both inputs must be present and belong together. After frame 100 and record 80 inputs is
    // already 3 but nothing runs; record 100 then completes the pair.
    if (s->frame_timestamp != s->fg_timestamp || s->inputs != 3)
        return 0;
    s->inputs = 0;
    s->skip_counter++;
    // With the fast background model the first 15 evaluations skip no pairs.
    const bool fast = s->fast_bgm && s->frames_done < 15;
    // With md_freq 2 the counter must reach 3, so every third pair is evaluated.
    if (!(s->skip_counter > (uint8_t)s->md_freq || fast))
        return 0;
    s->skip_counter = 0;
    // Holds back the first evaluation while the picture is almost white: of 1000 pixels, 850 above
    // 239 are enough. frames_done stays 0, so the next pair is tested again. Without the test on
    // n, an empty frame would count as white.
    if (s->fast_bgm && s->frames_done == 0) {
        if (!s->frame || !s->frame->y)
            return 0;
        const size_t n = (size_t)s->frame_width * s->frame_height;
        size_t bright = 0;
        for (size_t i = 0; i < n; i++)
            bright += s->frame->y[i] > 239;
        if (n && bright * 100 >= n * 85)
            return 0;
    }
    if (!s->frame || !s->frame->y)
        return 0;
    image_ccl(idx, s->frame->y);
    s->frames_done++;
    // Only the low byte is kept, so the number after 255 is 0.
    s->record.frame_no = (uint8_t)s->frames_done;
    // One of the two counters is always 0 after this, so each holds the length of the current
    // unbroken run.
    if (s->record.state == 1) {
        s->motion_frames++;
        s->still_frames = 0;
    } else {
        s->still_frames++;
        s->motion_frames = 0;
    }
    // Low-light reporting applies in mode 2 with the white lamp off and detection on. Level 10 is
    // left to md_send_alarm_msg unless enable bit 0 is cleared.
    const bool ll_gate =
        s->low_light_mode == 2 && !s->wl_on && s->ai_det_on == 1 && (s->level != 10 || !(s->enable_mask & 1));
    if (ll_gate)
        s->low_light_frames = s->low_light_event == 1 ? s->low_light_frames + 1 : 0;
    if (s->need_bbox_filter) {
        // Without regions the filter is skipped and every box stays.
        if (s->region_count == 0) {
            LOGE("no detection region and rect region");
        } else {
            uint16_t kept = 0;
            for (uint32_t k = 0; k < s->record.box_count; k++) {
                const MdBox &b = s->record.boxes[k];
                AmsRect r{b.left, b.top, b.right, b.bottom};
                // The edges are inclusive: a box from 10 to 19 both ways covers 10 x 10 = 100
                // pixels.
                const uint32_t area = (uint32_t)(b.right - b.left + 1) * (uint32_t)(b.bottom - b.top + 1);
                bool keep = false;
                // A box stays when at least half of it lies in one region: an overlap of 50 out of
                // 100 is enough. The rectangles are tried only when there are no polygons.
                for (uint32_t j = 0; j < s->polygon_count && !keep; j++)
                    keep = 2 * (int64_t)polygon_rect_get_overlap(&s->polygons[j], &r, nullptr, 0) >= area;
                for (uint32_t j = 0; s->polygon_count == 0 && j < s->rect_count && !keep; j++)
                    keep = 2 * (uint64_t)rect_get_overlap(&r, &s->rects[j]) >= area;
                if (keep)
                    s->record.boxes[kept++] = b;
            }
            s->record.box_count = kept;
        }
    }
    for (uint32_t k = 0; k < s->record.box_count; k++) {
        MdBox &b = s->record.boxes[k];
        // Converts to ten-thousandths of the picture: at md_width 320, a left edge of 160 becomes
        // 5000. This must follow the filter, which compares boxes with the regions in the unscaled
        // coordinates.
        b.left = (int16_t)(b.left * 10000 / s->md_width);
        b.right = (int16_t)(b.right * 10000 / s->md_width);
        b.top = (int16_t)(b.top * 10000 / s->md_height);
        b.bottom = (int16_t)(b.bottom * 10000 / s->md_height);
    }
    // The ring follows the motion ratio with its own counters, so box output can start and stop at
    // other moments than the alarm.
    if (s->record.motion_ratio > s->table.md_area_thresh) {
        s->ring_on_frames++;
        s->ring_off_frames = 0;
    } else {
        s->ring_off_frames++;
        s->ring_on_frames = 0;
    }
    // Once output is active it continues below the threshold for as long as boxes remain. While
    // detection is held back, the records still go out but without boxes.
    if (s->ring_on_frames || (s->box_active && s->record.box_count)) {
        if (s->enable_mask != 0xff)
            s->record.box_count = 0;
        md_send_box(idx);
        s->box_active = 1;
    }
    // Closes the output with one empty record; clearing box_active keeps it from being repeated.
    if (s->box_active && s->ring_off_frames == s->end_frames) {
        s->record.box_count = 0;
        md_send_box(idx);
        s->box_active = 0;
    }
    if (ll_gate && s->low_light_frames == 1 && s->low_light_state == 4) {
        // The general call below may run in the same evaluation; alarm_on is set by then, so the
        // start is not sent twice.
        if (s->enable_mask == 0xff)
            md_send_alarm_msg(s);
        low_light_start(s);
    }
    // The test on alarm_on lets a running alarm reach its end message even after detection was
    // held back.
    if (s->enable_mask == 0xff || s->alarm_on)
        md_send_alarm_msg(s);
    // If the fifteen fast evaluations pass without an alarm, the end of the fast phase is
    // reported, preceded by the area message when state 2 was seen.
    if (s->fast_bgm && s->alarm_time_us == 0 && s->frames_done == 15) {
        if (s->area_motion_seen)
            send_u32(MSG_MD_FAST_BGM_AREA, 2);
        send_u32(MSG_MD_FAST_BGM_DONE, 2);
    }
    return 0;
}

// ---------------------------------------------------------------- handlers

extern "C" int md_region_reload_cb(uint32_t, const void *data, uint32_t len)
{
    MdDevState *s = md_state(0);
    if (!s || !data || len != 4)
        return -1;
    const uint32_t reason = get_le32(static_cast<const uint8_t *>(data));
    if (reason < 1 || reason > 4)
        return -1;
    // Reason 2 sets bit 0x04. The bit is stored before reload_state, so a trigger that sees the
    // request also finds the bit.
    s->reload_bits |= (uint8_t)(1u << reason);
    s->reload_state = 2;
    return 0;
}

extern "C" int md_ai_det_reload_cb(uint32_t, const void *, uint32_t)
{
    MdDevState *s = md_state(0);
    if (!s)
        return -1;
    uint8_t on = 0;
    md_load_ai_det(&on);
    s->ai_det_on = on;
    return 0;
}

extern "C" int md_ptz_callback(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != PTZ_STATUS_EVENT_LEN) {
        LOGE("msg buf is NULL");
        return -1;
    }
    MdDevState *s = md_state(0);
    if (!s)
        return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    const uint32_t state = get_le32(p), type = get_le32(p + 4);
    // A type 1 move is ignored unless the motor last reported status 12, which ptz_event_callback
    // records in at_preset.
    if (type != 1 || s->at_preset) {
        if (state == 1) {
            // md_control_dev requests a flush only for a global stop, so a move has to request it
            // here.
            if (s->box_active)
                s->box_active = 2;
            md_control_dev(0, AMS_EV_MOVE, AMS_OP_STOP);
        } else if (state == 0) {
            // The reset is requested before the mask is restored, so that detection does not
            // resume on counters from before the move.
            md_control_dev(0, AMS_EV_MOVE, AMS_OP_RESET);
            md_control_dev(0, AMS_EV_MOVE, AMS_OP_START);
        }
    }
    LOGI("ptz state %d, move type %d, status %d", (int)state, (int)type, (int)s->at_preset.load());
    return 0;
}

extern "C" int ptz_event_callback(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != 48) {
        LOGE("msg buf is NULL");
        return -1;
    }
    MdDevState *s = md_state(0);
    if (!s)
        return -1;
    const uint32_t status = get_le32(static_cast<const uint8_t *>(data));
    s->at_preset = status == 12;
    LOGI("md motor status: %d,  preset: %d", (int)status, (int)s->at_preset.load());
    return 0;
}

extern "C" int md_cover_mask_handler(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < 4) {
        LOGE("lens mask mbuf is NULL.");
        return -1;
    }
    MdDevState *s = md_state(0);
    if (!s)
        return -1;
    if (get_le32(static_cast<const uint8_t *>(data)) != 0) {
        LOGI("lens mask enable: stop md alarm.");
        uint8_t on = 1;
        // The end message goes out only if an alarm was on, and the exchange clears it in the same
        // step.
        if (s->alarm_on.compare_exchange_strong(on, 0)) {
            s->record.state = MSG_MD_END;
            msg_send(MSG_MD_END, nullptr, 0);
        }
    }
    return 0;
}

extern "C" int md_low_light_mode_cb(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != 1)
        return -1;
    MdDevState *s = md_state(0);
    if (!s)
        return -1;
    s->low_light_mode = static_cast<const uint8_t *>(data)[0];
    // The low-light thresholds are set at once, because md_update_light_state changes them only
    // when the white lamp switches.
    if (s->low_light_mode == 2) {
        s->gmm_var_thresh = s->low_light_table.var_thresh;
        s->gmm_noise_sigma = s->low_light_table.noise_sigma;
    }
    return 0;
}

extern "C" void md_main(void)
{
    md_models_register();
    AmsNode *n = ams_vdr_find("vdr_md");
    if (!n)
        return;
    n->init_dev = md_init_dev;
    n->deinit_dev = md_deinit_dev;
    n->control_dev = md_control_dev;
    n->event_type_mask |= 0x01;
    // Both channels share one trigger, which tells them apart by its ch argument.
    ams_event_register(md_trigger_dev, nullptr, 1);
    ams_event_register(md_trigger_dev, nullptr, 2);
}
