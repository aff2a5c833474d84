// The intrusion node vdr_id: up to eight regions, the shared detection
// regions marked for intrusion (bit 5 of their flags) or else the
// quadrangles of "/intrusion_detection/region_info_N", scaled to the mask
// the trajectories are in. A region fires when
// tracked objects that show foreground inside it have covered its duty
// share for longer than its time threshold (seconds; the frame timestamps
// are microseconds), and sends one MSG_ID_EVENT (3472 bytes) per processed
// frame. An object that made a region fire does not fire it again before
// its box has left the region. With the suppression on, an object must pass
// the suppression filter to become a candidate; once it has, it stays one
// for the rest of the occupation, moving or not, and the occupation
// survives a gap of up to a second.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "analytics/alarm/alarm_models.h"
#include "analytics/ams/ams_log.h"
#include "analytics/ams/ams_models.h"
#include "analytics/nodes/detect.h"
#include "analytics/nodes/md.h"
#include "camera/image_services.h"
#include "camera/libimage.h"
#include "core/datastore/ds.h"
#include "platform/bytes.h"
#include "platform/msg.h"

#define LOGI(...) AMS_LOGI(AMS_SUB_ID, __VA_ARGS__)
#define LOGW(...) AMS_LOGW(AMS_SUB_ID, __VA_ARGS__)
#define LOGE(...) AMS_LOGE(AMS_SUB_ID, __VA_ARGS__)
#define LOGD(fmt, ...)                                                                                             \
    msg_debug(AMS_LOG_MODULE, AMS_SUB_ID, LOG_LEVEL_BASE, __func__, __LINE__, AMS_TAG fmt, ##__VA_ARGS__)

namespace {

IdState g_id;
constexpr uint64_t kUsPerSecond = 1000000;
// The longest gap an occupation of a region survives with the suppression
// on (timestamp units, microseconds).
constexpr uint64_t kOccupationGapUs = 1000000;

int id_invasion_cb(uint32_t, const void *, uint32_t)
{
    msg_push_log(4, __func__, __LINE__, "[AMS] region invasion event happend.");
    return 0;
}

void free_polygons(IdCalc *c)
{
    for (auto &p : c->polygons)
        if (p.points)
            polygon_deinit(&p);
}

// The stored points of region r into its polygon, in the trajectories' mask.
void scale_region(IdCalc *c, int r)
{
    AmsPolygon &p = c->polygons[r];
    for (uint32_t k = 0; k < p.count && k < ID_REGION_POINTS; k++)
        p.points[k] = detect_scale_point(c->region_pts[r][2 * k], c->region_pts[r][2 * k + 1], c->mask_w, c->mask_h);
}

void store_point(IdCalc *c, int r, uint32_t k, uint32_t x, uint32_t y)
{
    c->region_pts[r][2 * k] = (uint16_t)x;
    c->region_pts[r][2 * k + 1] = (uint16_t)y;
}

} // namespace

extern "C" IdState *id_state(void) { return &g_id; }

extern "C" void id_deinit(void)
{
    IdState *s = &g_id;
    LOGI("id deinit call.");
    msg_detach_handler(MSG_ID_EVENT, id_invasion_cb);
    msg_detach_handler(MSG_ID_REGION_RESTART, id_region_reload_cb);
    if (s->image)
        libimage_destroy(s->image);
    if (s->calc) {
        free_polygons(s->calc);
        free(s->calc);
    }
    *s = IdState{};
    LOGI("id deinit over.");
}

extern "C" int id_reload_det(void) { return detect_read_switch(&g_id.front, INTRUSION_DETECTION_PATH, "ID_DETECT"); }

extern "C" int id_load_tt_link_status(void)
{
    return detect_read_tt_link(&g_id.front, INTRUSION_NOTIFY_PATH, "ID_NOTIFY_LIST", "ID");
}

extern "C" int id_load_region(void)
{
    IdState *s = &g_id;
    IdCalc *c = s->calc;
    if (!c)
        return -1;
    uint8_t n = 0;
    for (int N = 1; N <= 64 && n < ID_MAX_REGIONS; N++) {
        char path[96];
        snprintf(path, sizeof path, "%s_%d", DR_REGION_INFO_PATH, N);
        uint8_t sec[72];
        if (ds_read(path, sec, sizeof sec) == 0)
            break;
        if (!(get_le32(sec + 68) & 0x20))
            continue;
        const uint32_t count = get_le32(sec);
        if (count == 0) {
            LOGE("id dr polygon region invaild.");
            break;
        }
        // The section holds eight points: another count is not a region.
        if (count < 4 || count > 8) {
            LOGE("id dr polygon region [%d]: point count %u refused.", N, (unsigned)count);
            continue;
        }
        AmsPolygon &p = c->polygons[n];
        p.count = (uint8_t)count;
        for (uint32_t k = 0; k < count; k++) {
            uint32_t x = get_le32(sec + 4 + 8 * k), y = get_le32(sec + 8 + 8 * k);
            store_point(c, n, k, x > 10000 ? 10000 : x, y > 10000 ? 10000 : y);
        }
        scale_region(c, n);
        n++;
    }
    s->region_count = n;
    if (n)
        return 0;
    for (int N = 1; N <= ID_MAX_REGIONS; N++) {
        char path[96];
        snprintf(path, sizeof path, "%s_%d", INTRUSION_REGION_PATH, N);
        uint8_t sec[80];
        if (ds_read(path, sec, sizeof sec) == 0) {
            LOGI("read the last region, region num is %d", N - 1);
            break;
        }
        uint32_t xy[8];
        for (int k = 0; k < 8; k++) {
            xy[k] = get_le16(sec + 4 + 2 * k);
            if (xy[k] > 10000) {
                LOGE("ID reload, coordinare of region num is %d is not valid", N);
                s->region_count = 0;
                return -1;
            }
        }
        const int r = N - 1;
        AmsPolygon &p = c->polygons[r];
        p.count = 4;
        for (int k = 0; k < 4; k++)
            store_point(c, r, (uint32_t)k, xy[2 * k], xy[2 * k + 1]);
        scale_region(c, r);
        s->region_ids[r] = sec[0];
        s->time_thresh[r] = sec[1];
        s->sensitivity[r] = sec[2];
        s->area_duty[r] = sec[3];
        s->target_mask[r] = (get_le32(sec + 48) ? DETECT_TARGET_PEOPLE : 0) |
                            (get_le32(sec + 52) ? DETECT_TARGET_VEHICLE : 0) |
                            (get_le32(sec + 56) ? DETECT_TARGET_EBIKE : 0) |
                            (get_le32(sec + 64) ? DETECT_TARGET_NON_VEHICLE : 0);
        c->area_thresh[r] = mapping_i2f(s->sensitivity[r], &s->sens_map.map);
        n++;
    }
    s->region_count = n;
    return 0;
}

extern "C" void id_reset(void)
{
    LOGI("id reset");
    g_id.front.result = DetectorResultMsg{};
    if (g_id.calc)
        memset(g_id.calc->slots, 0, sizeof g_id.calc->slots);
}

extern "C" void id_update_light_state(void)
{
    g_id.ir_on = (uint8_t)image_ir_on(g_id.image);
    g_id.wl_on = (uint8_t)(image_wl_state(g_id.image) != 0);
}

extern "C" int id_init(void)
{
    IdState *s = &g_id;
    LOGI("id init call.");
    if (s->inited || s->calc)
        id_deinit();
    *s = IdState{};
    s->front.log_sub = AMS_SUB_ID;
    detect_sens_map_init(&s->sens_map, s->area_sensitivity);
    s->front.suppress_countdown = DETECT_SUPPRESS_INIT;
    auto fail = [&](const char *text) {
        LOGE("%s", text);
        id_deinit();
        return -1;
    };
    s->calc = static_cast<IdCalc *>(calloc(1, sizeof(IdCalc)));
    if (!s->calc)
        return fail("ID init error: calculate calloc failed.");
    FgSysConfig fg{};
    if (ds_read(FG_SYS_CONFIG_PATH, &fg, sizeof fg) == 0)
        return fail("read fg system config error");
    s->calc->fg_width = fg.fg_width;
    s->calc->fg_height = fg.fg_height;
    // Until the first trajectory record says otherwise.
    s->calc->mask_w = fg.fg_width;
    s->calc->mask_h = fg.fg_height;
    s->front.enable_mask = 0xff;
    IdSysConfig cfg{};
    if (ds_read(ID_SYS_CONFIG_PATH, &cfg, sizeof cfg) == 0)
        return fail("read ID_SYS_CONFIG failed");
    for (int k = 0; k < DETECT_SENS_POINTS; k++)
        s->area_sensitivity[k] = (float)cfg.id_area_sensitivity[k];
    detect_sens_map_init(&s->sens_map, s->area_sensitivity);
    id_reload_det();
    for (auto &p : s->calc->polygons)
        if (polygon_init(&p, AMS_POLYGON_MAX) != 0) {
            free_polygons(s->calc);
            return fail("pd polygon init failed.");
        }
    id_load_region();
    id_load_tt_link_status();
    TrajSysConfig tr{};
    if (ds_read(TRAJ_SYS_CONFIG_PATH, &tr, sizeof tr) == 0)
        return fail("read TRAJ_SYS_CONFIG failed");
    msg_attach_handler(MSG_ID_EVENT, id_invasion_cb);
    msg_attach_handler(MSG_ID_REGION_RESTART, id_region_reload_cb);
    s->image = libimage_create();
    if (!s->image) {
        LOGE("Create object image handler error.");
        return -1;
    }
    id_update_light_state();
    s->front.suppress_enable = cfg.id_suppress_enable;
    LOGI("id init over.");
    s->inited = 1;
    return 0;
}

extern "C" int id_control(uint32_t type, uint32_t op)
{
    return detect_control(&g_id.front, type, op, "id_control:illegal input");
}

extern "C" int id_region_reload_cb(uint32_t, const void *data, uint32_t len)
{
    return detect_region_update(&g_id.front, data, len);
}

extern "C" int id_trigger(void *data, uint32_t ch)
{
    IdState *s = &g_id;
    if (!s->inited) {
        LOGW("ID has not been inited");
        return 0;
    }
    uint8_t reasons = 0;
    if (const int req = detect_take_request(&s->front, &reasons)) {
        if (req == 2) {
            LOGI("ID reload");
            static int (*const k_loads[])(void) = {id_reload_det, id_load_region, id_load_tt_link_status};
            for (int b = 1; b <= 3; b++)
                if (reasons & (1u << b))
                    k_loads[b - 1]();
        }
        id_update_light_state();
        id_reset();
    }
    if (s->front.enable_mask != 0xff)
        return 0;
    int rc = 0;
    TrajRecord *rec = detect_frame(&s->front, data, ch, &rc);
    IdCalc *c = s->calc;
    if (!rec || !c)
        return rc;
    TrajDesc *d = rec->desc;
    const uint64_t ts = traj_desc_timestamp(d);
    if (detect_take_mask(rec, &c->mask_w, &c->mask_h))
        for (int r = 0; r < s->region_count; r++)
            scale_region(c, r);
    detect_request_people(0, s->target_mask, s->region_count);
    for (uint32_t k = d->active >= d->created ? d->active - d->created : 0; k < d->active; k++)
        memset(&c->slots[d->list[k] % TRAJ_MAX], 0, sizeof(IdSlot));
    DetectorResultMsg m{};
    s->front.result = DetectorResultMsg{};
    const bool suppress = s->front.suppress_enable != 0;
    const uint32_t min_objects = suppress ? 5 : 2;
    const FgRecord *src = rec->source;
    if (suppress && detect_global_suppress(&s->front, src, (uint32_t)c->fg_width * c->fg_height, d))
        return 0;
    // Boxes, regions and the source's masks are in the trajectories' mask.
    const uint32_t P = (uint32_t)c->mask_w * c->mask_h;
    const uint8_t *bits = src ? src->fg_data : nullptr;
    for (int r = 0; r < s->region_count; r++) {
        const AmsPolygon &poly = c->polygons[r];
        const uint32_t A = polygon_get_area(&poly);
        if (A == 0) {
            LOGD("Null data in ID");
            continue;
        }
        const uint64_t need = (uint64_t)((double)A * s->area_duty[r] * 0.01);
        const uint32_t min_area = (uint32_t)((float)P * c->area_thresh[r]);
        uint64_t S = 0;
        bool occupied = false, fired = false;
        uint32_t appended = 0;
        uint8_t cand[TRAJ_MAX] = {};
        DetectorResultBlock &blk = m.blocks[r];
        for (uint32_t k = 0; k < d->active; k++) {
            const uint32_t slot = d->list[k] % TRAJ_MAX;
            const Trajectory &t = d->traj[slot];
            IdSlot &st = c->slots[slot];
            if (t.count < min_objects || t.count == 0)
                continue;
            const AmsRect &B = traj_object(&t, t.count - 1u)->box;
            uint32_t fov = 0;
            const int32_t ov = polygon_rect_get_fg_and_total_overlap(&poly, &B, bits, c->mask_w, &fov);
            if (ov < 0)
                continue;
            const bool still = traj_is_static(d, &t) != 0;
            if (st.inside[r]) {
                if (ov == 0 && !still)
                    st.inside[r] = 0;
                continue;
            }
            if (!(fov != 0 || (still && st.candidate[r])))
                continue;
            const uint32_t aB = detect_box_area(&B);
            bool pass = (double)fov > 0.3 * ov && ov >= 16 && aB > 0 &&
                        (double)ov / A + (double)ov / aB > 0.35;
            if (!pass && still && st.confirmed[r] == 1)
                pass = true;
            if (!pass)
                continue;
            // The suppression filter keeps lamp changes and other false
            // foreground from becoming candidates. A trajectory it already
            // accepted in this region, in this occupation, is a moving thing
            // that came in: it stays a candidate when it stops there or its
            // box changes (a person standing in the region is still in it),
            // or the dwell would count only the frames of a walk and a busy
            // machine's fewer frames could end it short of the threshold.
            if (suppress && !st.confirmed[r]) {
                const DetectFilterIn in{src ? src->fg_corse_data : nullptr, bits, c->mask_w, c->mask_h, P,
                                        s->ir_on, s->wl_on, 0, r};
                if (!detect_object_filter(&t, &in))
                    continue;
            }
            cand[slot] = 1;
            if (aB < min_area) {
                // Too small to count in this frame. One already accepted
                // stays accepted: a person who stops fades in parts into
                // the background model, and the box shrinks for a while.
                if (!(suppress && st.confirmed[r])) {
                    st.candidate[r] = 0;
                    st.confirmed[r] = 0;
                }
                continue;
            }
            st.candidate[r] = 1;
            st.confirmed[r] = 1;
            appended += (uint32_t)detect_block_append(&blk, &B, slot, ts, 0);
            if (fired)
                continue;
            S += (uint32_t)ov;
            if (S >= need) {
                occupied = true;
                if (c->first_time[r] == 0) {
                    c->first_time[r] = ts;
                } else if (ts - c->first_time[r] > (uint64_t)s->time_thresh[r] * kUsPerSecond) {
                    c->first_time[r] = 0;
                    fired = true;
                }
            }
        }
        if (occupied) {
            c->last_occupied[r] = ts;
        } else if (suppress && c->first_time[r] && ts >= c->last_occupied[r] &&
                   ts - c->last_occupied[r] <= kOccupationGapUs) {
            // A short gap in the occupation (the boxes of a person who
            // stops shrink or thin out for a frame or two): it goes on, in
            // time rather than frames, so a busy machine's fewer frames
            // bridge the same gap.
        } else {
            c->first_time[r] = 0;
            for (uint32_t k = 0; k < d->active; k++) {
                IdSlot &st = c->slots[d->list[k] % TRAJ_MAX];
                st.candidate[r] = 0;
                st.confirmed[r] = 0;
            }
        }
        if (fired) {
            blk.hit_count = (uint8_t)appended;
            LOGD("find ID result. region %d area %u need %llu covered %llu", r, (unsigned)A,
                 (unsigned long long)need, (unsigned long long)S);
            for (uint32_t k = 0; k < d->active; k++) {
                const uint32_t slot = d->list[k] % TRAJ_MAX;
                IdSlot &st = c->slots[slot];
                if (cand[slot])
                    st.inside[r] = 1;
                st.candidate[r] = 0;
                st.confirmed[r] = 0;
            }
        } else {
            blk.hit_count = 0;
        }
    }
    detect_send_result(&s->front, MSG_ID_EVENT, &m, DETECTOR_RESULT_ID_BLOCKS, s->region_ids, s->region_count, "ID");
    return 0;
}

extern "C" void id_main(void)
{
    AmsNode *n = ams_vdr_find("vdr_id");
    if (!n)
        return;
    n->init = id_init;
    n->deinit = id_deinit;
    n->control = id_control;
    n->event_type_mask |= 0x03;
    ams_event_register(nullptr, id_trigger, 7);
    ams_event_register(nullptr, id_trigger, 2);
}
