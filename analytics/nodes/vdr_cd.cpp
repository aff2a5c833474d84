// The line-crossing node vdr_cd: up to four lines of
// "/linecrossing_detection/region_info_N", scaled to the mask the
// trajectories are in (that of the objects, which need not be the
// frame-difference mask of channel 2).
// A tracked object large enough for the line's sensitivity whose trajectory
// crosses the line in the chosen direction is a hit; every processed frame
// with hits sends one MSG_CD_EVENT (1744 bytes). A trajectory that crossed
// a line may count again for it 24 processed frames later.
#include <stdio.h>
#include <string.h>

#include <new>

#include "analytics/alarm/alarm_models.h"
#include "analytics/ams/ams_log.h"
#include "analytics/ams/ams_models.h"
#include "analytics/nodes/detect.h"
#include "camera/image_services.h"
#include "camera/libimage.h"
#include "core/datastore/ds.h"
#include "platform/bytes.h"
#include "platform/msg.h"

#define LOGI(...) AMS_LOGI(AMS_SUB_CD, __VA_ARGS__)
#define LOGW(...) AMS_LOGW(AMS_SUB_CD, __VA_ARGS__)
#define LOGE(...) AMS_LOGE(AMS_SUB_CD, __VA_ARGS__)
// Because fmt is pasted next to AMS_TAG, it must be a string literal. The ## drops the trailing
// comma when a call passes no further arguments.
#define LOGD(fmt, ...)                                                                                             \
    msg_debug(AMS_LOG_MODULE, AMS_SUB_CD, LOG_LEVEL_BASE, __func__, __LINE__, AMS_TAG fmt, ##__VA_ARGS__)

namespace {

// Allocated on the first call of cd_state. cd_deinit_dev resets the contents but keeps the
// allocation, so a pointer taken earlier stays valid.
CdDevState *g_cd;

int cd_alarm_cb(uint32_t, const void *, uint32_t)
{
    msg_push_log(4, __func__, __LINE__, "[AMS] cd occur");
    return 0;
}

// Recomputes everything that depends on the mask size: the pixel count and the lines in mask
// coordinates. It starts from the unscaled line_pts, so repeated size changes add up no rounding
// error. Entries past line_count are scaled too, but the trigger does not look at them.
void scale_lines(CdDevState *s)
{
    s->mask_pixels = (uint32_t)s->mask_w * s->mask_h;
    for (int r = 0; r < CD_MAX_LINES; r++) {
        const uint16_t *p = s->line_pts[r];
        const AmsPoint a = detect_scale_point(p[0], p[1], s->mask_w, s->mask_h);
        const AmsPoint b = detect_scale_point(p[2], p[3], s->mask_w, s->mask_h);
        s->lines[r] = AmsLine{a.x, a.y, b.x, b.y};
    }
}

} // namespace

// Index 0 is the one device there is; a higher index gives null. A failed allocation also gives
// null instead of throwing, so callers have to check the result.
extern "C" CdDevState *cd_state(uint32_t idx)
{
    if (idx >= 1)
        return nullptr;
    if (!g_cd)
        g_cd = new (std::nothrow) CdDevState();
    return g_cd;
}

// Also serves as the cleanup of a failed cd_init_dev, hence the test for an image that was not
// created yet. Clearing the state sets inited back to 0, which makes cd_trigger_dev ignore later
// frames.
extern "C" void cd_deinit_dev(uint32_t idx)
{
    CdDevState *s = cd_state(idx);
    if (!s)
        return;
    LOGI("cd deinit call");
    msg_detach_handler(MSG_CD_EVENT, cd_alarm_cb);
    msg_detach_handler(MSG_CD_REGION_RESTART, cd_region_reload_cb);
    if (s->image)
        libimage_destroy(s->image);
    *s = CdDevState{};
    LOGI("cd deinit over");
}

extern "C" int cd_reload_det_dev(uint32_t idx)
{
    CdDevState *s = cd_state(idx);
    return s ? detect_read_switch(&s->front, LINECROSSING_DETECTION_PATH, "CD_DETECT") : -1;
}

// Reads the sections _1, _2 and so on up to CD_MAX_LINES and stops at the first that cannot be
// read: with 1, 2 and 4 present, two lines are loaded. The mask size and the sensitivity map must
// be set before, as the scaling and the area thresholds use them.
extern "C" int cd_load_line_dev(uint32_t idx)
{
    CdDevState *s = cd_state(idx);
    if (!s)
        return -1;
    uint8_t n = 0;
    for (int N = 1; N <= CD_MAX_LINES; N++) {
        char path[96];
        snprintf(path, sizeof path, "%s_%d", LINECROSSING_REGION_PATH, N);
        uint8_t sec[56];
        if (ds_read(path, sec, sizeof sec) == 0) {
            LOGI("read the last region, region num is %d", N - 1);
            break;
        }
        const uint32_t x1 = get_le16(sec + 2), y1 = get_le16(sec + 4), x2 = get_le16(sec + 6), y2 = get_le16(sec + 8);
        // Points are stored on a grid of 0 to 10000 in both axes, independent of the mask; 10000
        // itself is accepted.
        if (x1 > 10000 || y1 > 10000 || x2 > 10000 || y2 > 10000) {
            LOGE("CD reload, coordinare of region num is %d is not valid", N);
            return -1;
        }
        const int r = N - 1;
        s->line_pts[r][0] = (uint16_t)x1;
        s->line_pts[r][1] = (uint16_t)y1;
        s->line_pts[r][2] = (uint16_t)x2;
        s->line_pts[r][3] = (uint16_t)y2;
        s->line_ids[r] = sec[0];
        s->sensitivity[r] = sec[1];
        s->direction[r] = get_le32(sec + 40);
        // The three flags are 32-bit words, and any non-zero value selects the target type. The
        // last one ends at byte 56, the size of the buffer.
        s->target_mask[r] = (get_le32(sec + 44) ? DETECT_TARGET_PEOPLE : 0) |
                            (get_le32(sec + 48) ? DETECT_TARGET_VEHICLE : 0) |
                            (get_le32(sec + 52) ? DETECT_TARGET_NON_VEHICLE : 0);
        // The threshold is a share of the mask's pixels, not a pixel count, so it stays right when
        // the mask size changes.
        s->area_thresh[r] = mapping_i2f(s->sensitivity[r], &s->sens_map.map);
        n++;
    }
    s->line_count = n;
    scale_lines(s);
    return 0;
}

extern "C" int cd_load_tt_link_status_dev(uint32_t idx)
{
    CdDevState *s = cd_state(idx);
    return s ? detect_read_tt_link(&s->front, LINECROSSING_NOTIFY_PATH, "CD_NOTIFY_LIST", "CD") : -1;
}

// Forgets the last result and the crossing state of every slot. The lines, the thresholds and a
// running settle_countdown are kept.
extern "C" void cd_reset_dev(uint32_t idx)
{
    CdDevState *s = cd_state(idx);
    if (!s)
        return;
    LOGI("cd reset");
    s->front.result = DetectorResultMsg{};
    memset(s->crossed, 0, sizeof s->crossed);
    memset(s->rearm, 0, sizeof s->rearm);
}

// Compares the lamp states with those of the previous call and starts a settling period if either
// changed. Without a change it returns early and leaves a countdown that is already running alone.
extern "C" void cd_update_light_state(uint32_t idx)
{
    CdDevState *s = cd_state(idx);
    if (!s)
        return;
    s->ir_on_prev = s->ir_on;
    s->wl_on_prev = s->wl_on;
    s->ir_on = (uint8_t)image_ir_on(s->image);
    s->wl_on = (uint8_t)(image_wl_state(s->image) != 0);
    if (s->ir_on == s->ir_on_prev && s->wl_on == s->wl_on_prev)
        return;
    // The countdown is in processed frames, so the frame rate is divided by the processing step.
    // With fps 25, reset_delay_time 0 and frame_interval 4 it is 25 * 2 / 5 = 10. The test for
    // less than 2 keeps the unsigned subtraction from wrapping.
    s->settle_countdown =
        s->reset_delay_time < 2 ? (uint8_t)(s->fps * (2u - s->reset_delay_time) / (s->frame_interval + 1u)) : 0;
}

extern "C" int cd_init_dev(uint32_t idx)
{
    CdDevState *s = cd_state(idx);
    if (!s)
        return -1;
    *s = CdDevState{};
    s->front.log_sub = AMS_SUB_CD;
    detect_sens_map_init(&s->sens_map, s->area_sensitivity);
    s->front.suppress_countdown = DETECT_SUPPRESS_INIT;
    auto fail = [&](const char *text) {
        LOGE("%s", text);
        cd_deinit_dev(idx);
        return -1;
    };
    FgSysConfig fg{};
    if (ds_read(FG_SYS_CONFIG_PATH, &fg, sizeof fg) == 0)
        return fail("read fg system config error");
    s->fg_width = fg.fg_width;
    s->fg_height = fg.fg_height;
    s->fg_pixels = (uint32_t)fg.fg_width * fg.fg_height;
    // Until the first trajectory record says otherwise.
    s->mask_w = fg.fg_width;
    s->mask_h = fg.fg_height;
    s->mask_pixels = s->fg_pixels;
    // The trigger works on frames only while this is exactly 0xff; one cleared bit stops the
    // detection.
    s->front.enable_mask = 0xff;
    CdSysConfig cfg{};
    if (ds_read(CD_SYS_CONFIG_PATH, &cfg, sizeof cfg) == 0)
        return fail("read CD_SYS_CONFIG failed");
    AmsSysConfig ams{};
    if (ds_read(AMS_SYS_CONFIG_PATH, &ams, sizeof ams) == 0)
        return fail("read ams_sys_config error");
    s->settle_countdown = 0;
    s->reset_delay_time = ams.reset_delay_time;
    VframeSysConfig vf{};
    if (ds_read(VFRAME_SYS_CONFIG_PATH, &vf, sizeof vf) == 0)
        return fail("read vframe_sys_config error");
    // The high half of frame_rate is the divisor and the low half the dividend: 0x00010019 gives
    // 25 / 1 = 25. With a divisor of 0 the low half is taken as it is.
    const uint32_t den = vf.frame_rate >> 16;
    s->fps = den ? (vf.frame_rate & 0xffff) / den : (vf.frame_rate & 0xffff);
    for (int k = 0; k < DETECT_SENS_POINTS; k++)
        s->area_sensitivity[k] = (float)cfg.cd_area_sensitivity[k];
    // The map was first set up from an all-zero table; it is built again now that the configured
    // sensitivities are in, and before cd_load_line_dev maps through it.
    detect_sens_map_init(&s->sens_map, s->area_sensitivity);
    s->front.suppress_enable = cfg.cd_suppress_enable;
    TrajSysConfig tr{};
    if (ds_read(TRAJ_SYS_CONFIG_PATH, &tr, sizeof tr) == 0)
        return fail("read TRAJ_SYS_CONFIG failed");
    // Turns the two rates into a number of frames to skip. With cd_freq 5 and traj_freq 1, q is 6
    // / 2 = 3 and the interval 2, so every third frame is processed. A quotient of 0 or 1 skips
    // none.
    const uint32_t q = (cfg.cd_freq + 1u) / (tr.traj_freq + 1u);
    s->frame_interval = q > 1 ? (uint8_t)(q - 1) : 0;
    cd_reload_det_dev(idx);
    cd_load_line_dev(idx);
    cd_load_tt_link_status_dev(idx);
    s->front.result = DetectorResultMsg{};
    msg_attach_handler(MSG_CD_EVENT, cd_alarm_cb);
    msg_attach_handler(MSG_CD_REGION_RESTART, cd_region_reload_cb);
    s->image = libimage_create();
    if (!s->image) {
        LOGE("Create object image handler error");
        return -1;
    }
    // Set directly, not through cd_update_light_state, so that a lamp already on at start does not
    // count as a change and starts no settling period.
    s->ir_on = (uint8_t)image_ir_on(s->image);
    s->wl_on = (uint8_t)(image_wl_state(s->image) != 0);
    s->inited = 1;
    LOGI("cd init over");
    return 0;
}

extern "C" int cd_control_dev(uint32_t idx, uint32_t type, uint32_t op)
{
    CdDevState *s = cd_state(idx);
    return s ? detect_control(&s->front, type, op, "illegal input") : -1;
}

// Calls no loader itself; they run from cd_trigger_dev when it takes a reload request. The message
// handler has no device index, so device 0 is used.
extern "C" int cd_region_reload_cb(uint32_t, const void *data, uint32_t len)
{
    CdDevState *s = cd_state(0);
    return s ? detect_region_update(&s->front, data, len) : -1;
}

// Requests are handled first, even while the detection is disabled. The mask size is then taken on
// every frame, and only after that are frames skipped. On a processed frame the hits are collected
// in one local message, which is handed over once at the end.
extern "C" int cd_trigger_dev(uint32_t idx, void *data, uint32_t ch, AmsCallbackEntry *)
{
    CdDevState *s = cd_state(idx);
    if (!s || !s->inited) {
        LOGW("cd has not been inited");
        return 0;
    }
    uint8_t reasons = 0;
    // Every request refreshes the lamp states and resets the crossing state; only the value 2 also
    // reloads configuration.
    if (const int req = detect_take_request(&s->front, &reasons)) {
        if (req == 2) {
            LOGI("CD reload");
            static int (*const k_loads[])(uint32_t) = {cd_reload_det_dev, cd_load_line_dev,
                                                       cd_load_tt_link_status_dev};
            // Bits 1 to 3 of reasons pick the loaders: 0x04 is b = 2 and reloads the lines alone.
            // Bit 0 has no loader.
            for (int b = 1; b <= 3; b++)
                if (reasons & (1u << b))
                    k_loads[b - 1](idx);
        }
        cd_update_light_state(idx);
        cd_reset_dev(idx);
    }
    if (s->front.enable_mask != 0xff)
        return 0;
    int rc = 0;
    TrajRecord *rec = detect_frame(&s->front, data, ch, &rc);
    if (!rec)
        return rc;
    TrajDesc *d = rec->desc;
    const uint64_t ts = traj_desc_timestamp(d);
    // Has to come before the frame skip, so that a new mask size seen on a skipped frame still
    // rescales the lines.
    if (detect_take_mask(rec, &s->mask_w, &s->mask_h))
        scale_lines(s);
    if (++s->skip_counter <= s->frame_interval)
        return 0;
    s->skip_counter = 0;

    detect_request_people(idx, s->target_mask, s->line_count);
    // The new trajectories are the last entries of the active list: with 6 active and 2 created, k
    // runs over 4 and 5. Their slots are cleared so that they do not inherit the crossing state of
    // an earlier user. If created exceeds active, the whole list is cleared.
    for (uint32_t k = d->active >= d->created ? d->active - d->created : 0; k < d->active; k++)
        for (int r = 0; r < CD_MAX_LINES; r++) {
            s->crossed[r][d->list[k] % TRAJ_MAX] = 0;
            s->rearm[r][d->list[k] % TRAJ_MAX] = 0;
        }

    DetectorResultMsg m{};
    const bool suppress = s->front.suppress_enable != 0;
    const uint32_t min_objects = suppress ? 15 : 5;
    const FgRecord *src = rec->source;
    bool skip = false;
    // While the lamps settle, the trajectories are dropped and no line is tested. The global
    // suppression is not consulted in these frames.
    if (s->settle_countdown) {
        s->settle_countdown--;
        detect_clear_trajectories(d);
        skip = true;
    } else if (suppress) {
        skip = detect_global_suppress(&s->front, src, s->fg_pixels, d) != 0;
    }
    for (int r = 0; !skip && r < s->line_count; r++) {
        const AmsLine &l = s->lines[r];
        // Two equal end points give no direction to cross. This also catches a short line whose
        // ends fall on the same mask point after scaling.
        if (l.x0 == l.x1 && l.y0 == l.y1) {
            LOGD("NULL DATA IN CD");
            continue;
        }
        // With a mask of 100 x 80 = 8000 pixels and a threshold of 0.125, a box needs at least
        // 1000 pixels.
        const uint32_t min_area = (uint32_t)((float)s->mask_pixels * s->area_thresh[r]);
        for (uint32_t k = 0; k < d->active; k++) {
            const uint32_t slot = d->list[k] % TRAJ_MAX;
            const Trajectory &t = d->traj[slot];
            if (t.count < min_objects || t.count == 0)
                continue;
            const AmsRect &B = traj_object(&t, t.count - 1u)->box;
            // A slot is either tested for a crossing or waiting to be armed again, never both in
            // one frame.
            if (!s->crossed[r][slot]) {
                if (detect_box_area(&B) < min_area)
                    continue;
                const int dir = get_direction_of_traj(&t, &l, s->mask_w, s->mask_h);
                if (dir < 0 || dir == 3)
                    continue;
                if (suppress) {
                    const DetectFilterIn in{src ? src->fg_corse_data : nullptr,
                                            src ? src->fg_data : nullptr,
                                            s->mask_w,
                                            s->mask_h,
                                            s->mask_pixels,
                                            s->ir_on,
                                            s->wl_on,
                                            1,
                                            r};
                    if (!detect_object_filter(&t, &in))
                        continue;
                }
                // A configured direction of 2 accepts either way; otherwise it must equal dir. A
                // dir of 1 thus passes for 1 and 2, but not for 0.
                if (s->direction[r] == 2 || s->direction[r] == (uint32_t)dir) {
                    s->crossed[r][slot] = 1;
                    s->rearm[r][slot] = 0;
                    detect_block_append(&m.blocks[r], &B, slot, ts, 1);
                }
            } else if (++s->rearm[r][slot] >= CD_REARM_FRAMES) {
                s->crossed[r][slot] = 0;
            }
        }
    }
    // Reached with an empty message too, when the frame was suppressed or settling or nothing
    // crossed.
    detect_send_result(&s->front, MSG_CD_EVENT, &m, DETECTOR_RESULT_CD_BLOCKS, s->line_ids, s->line_count, "CD");
    return 0;
}

// If the node is not found, no trigger is registered. The event bits are OR-ed in to keep those
// already set, and the same trigger serves both registrations.
extern "C" void cd_main(void)
{
    detect_models_register();
    AmsNode *n = ams_vdr_find("vdr_cd");
    if (!n)
        return;
    n->init_dev = cd_init_dev;
    n->deinit_dev = cd_deinit_dev;
    n->control_dev = cd_control_dev;
    n->event_type_mask |= 0x03;
    ams_event_register(cd_trigger_dev, nullptr, 7);
    ams_event_register(cd_trigger_dev, nullptr, 2);
}
