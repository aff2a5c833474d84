// The motion node's settings: the level from the user's sensitivity (with
// the PIR remap when a PIR sensitivity is set), the level table for the
// lighting, the motion switch, and the detection and privacy regions scaled
// to the motion frame and the foreground mask. Run on "ams" only.
#include <stdio.h>
#include <string.h>

#include "analytics/ams/ams_log.h"
#include "analytics/analytics_shared_models.h"
#include "analytics/nodes/md.h"
#include "core/datastore/ds.h"
#include "platform/bytes.h"
#include "platform/msg.h"

#define LOGI(...) AMS_LOGI(AMS_SUB_MD, __VA_ARGS__)
#define LOGW(...) AMS_LOGW(AMS_SUB_MD, __VA_ARGS__)
#define LOGE(...) AMS_LOGE(AMS_SUB_MD, __VA_ARGS__)

namespace {

// One stored rectangle (x, y, width, height in 1/10000 of the picture, 16-bit
// little-endian each) scaled to the motion frame; false when the store has
// no such record.
bool read_scaled_rect(const char *path, const MdDevState *s, AmsRect &o)
{
    // A return of 0 from ds_read means nothing was read, and the caller's rectangle is then left
    // untouched.
    uint8_t r[8] = {};
    if (ds_read(path, r, sizeof r) == 0)
        return false;
    uint32_t x = get_le16(r), y = get_le16(r + 2), w = get_le16(r + 4), h = get_le16(r + 6);
    // Both factors are 16-bit values, so the product fits in 32 unsigned bits before the division.
    // With md_width 640, a stored x of 2500 becomes 2500 * 640 / 10000 = 160.
    o.x0 = (int16_t)(x * s->md_width / 10000);
    o.y0 = (int16_t)(y * s->md_height / 10000);
    // The width is scaled and truncated on its own, then added to the already truncated left edge,
    // so the right edge can land a pixel short of scaling x + w directly.
    o.x1 = (int16_t)(o.x0 + w * s->md_width / 10000);
    o.y1 = (int16_t)(o.y0 + h * s->md_height / 10000);
    return true;
}

} // namespace

// Maps a sensitivity to a table index: 1..10 gives 0, 11..20 gives 1, 91..100 gives 9, and larger
// values stay at 9. Zero is handled first because v - 1 would wrap around and give an index far
// outside the table.
extern "C" uint32_t md_sensitivity_row(uint32_t v)
{
    if (v == 0)
        return 0;
    return v <= 100 ? (v - 1) / 10 : 9;
}

// Same ten-wide steps as md_sensitivity_row but counted from 1, so 60 gives 59 / 10 + 1 = 6. The
// result stays within 1..10, which lets md_load_det index ten-element arrays with level - 1.
extern "C" uint8_t md_level_of(uint32_t s)
{
    if (s == 0)
        return 1;
    return (uint8_t)(s <= 100 ? (s - 1) / 10 + 1 : 10);
}

// The PIR sensitivity picks the row and the motion sensitivity the column: 35 and 60 read
// step[3][5]. The entry is again a sensitivity, which md_load_det passes on to md_level_of.
extern "C" uint32_t md_pir_remap(const PirSysConfig *pir, uint32_t pir_sensitivity, uint32_t s)
{
    return pir->step[md_sensitivity_row(pir_sensitivity)][md_sensitivity_row(s)];
}

// Reports 1 when at least one of the three detections is switched on. A section that can't be read
// counts as off, and the return value is 0 even then.
extern "C" int md_load_ai_det(uint8_t *out)
{
    static const struct {
        const char *path, *err;
    } k[] = {
        {PD_DETECT_PATH, "read PD_DETECT failed, PD module config file not found."},
        {VD_DETECT_PATH, "read VD_DETECT failed, VD module config file not found."},
        {PETD_DETECT_PATH, "read PETD_DETECT failed, PETD module config file not found."},
    };
    uint8_t on = 0;
    for (const auto &e : k) {
        uint8_t buf[12] = {};
        if (ds_read(e.path, buf, sizeof buf) == 0) {
            LOGW("%s", e.err);
            continue;
        }
        if (get_le32(buf) != 0)
            on = 1;
    }
    if (out)
        *out = on;
    return 0;
}

// Needs the lighting flags and sad_overlap_fg_ratio filled in beforehand, as they select the table
// and the overlap ratio. A failed read of a required section returns -1 before the motion switch,
// the enhance switches and ai_det_on are updated.
extern "C" int md_load_det(uint32_t idx)
{
    MdDevState *s = md_state(idx);
    if (!s)
        return -1;
    memset(&s->table, 0, sizeof s->table);
    uint8_t night[16] = {};
    if (ds_read(MD_NIGHT_CFG_PATH, night, sizeof night) != 0) {
        if (get_le32(night + 4) == 1)
            s->low_light_mode = 2;
    } else {
        LOGE("read MD_NIGHT_CFG failed");
    }
    PirSysConfig pirs{};
    if (ds_read(PIR_SYS_CONFIG_PATH, &pirs, sizeof pirs) == 0) {
        LOGE("read PIR_SYS_CONFIG failed");
        return -1;
    }
    uint8_t pc[16] = {};
    // -1 stands for no PIR setting and skips the remap below. A stored 0 is still a setting and
    // uses row 0.
    int pir = -1;
    if (ds_read(PIR_CONFIG_PATH, pc, sizeof pc) != 0)
        pir = get_le16(pc + 4);
    else
        LOGE("read PIR_CONFIG failed, set default pir sensitivity ");
    uint8_t det[28] = {};
    if (ds_read(MOTION_DETECT_PATH, det, sizeof det) == 0) {
        LOGE("read MOTION_DETECT failed");
        return -1;
    }
    const uint32_t on = get_le32(det);
    // With motion off a fixed level is used, matching md_level_of(60) = 6, so the tables below
    // still load with a valid index.
    if (!on) {
        s->level = 6;
        s->sensitivity_raw = 60;
    } else {
        uint32_t v = det[8];
        // Keeps the user's own value; only the level reflects the PIR remap.
        s->sensitivity_raw = (uint8_t)v;
        if (pir >= 0)
            v = md_pir_remap(&pirs, (uint32_t)pir, v);
        s->level = md_level_of(v);
    }
    s->fg_overlap_ratio = (float)s->sad_overlap_fg_ratio[s->level - 1];
    // White light takes precedence: with both lights on the kind is night_wl. Infrared alone at
    // level 6 reads the section ending in _night_ir_6.
    const char *kind = !s->ir_on && !s->wl_on ? "day" : (s->ir_on && !s->wl_on ? "night_ir" : "night_wl");
    char path[96];
    snprintf(path, sizeof path, "%s_%s_%d", MD_SENSITIVITY_LEVEL_PATH, kind, (int)s->level);
    if (ds_read(path, &s->table, sizeof s->table) == 0) {
        LOGE("read MD_SENSITIVITY_LEVEL failed");
        return -1;
    }
    // The low-light table is the day table of level 10, whatever the current level and lighting.
    snprintf(path, sizeof path, "%s_day_10", MD_SENSITIVITY_LEVEL_PATH);
    if (ds_read(path, &s->low_light_table, sizeof s->low_light_table) == 0) {
        LOGE("read MD_SENSITIVITY_LEVEL 10 failed");
        return -1;
    }
    // Only the two mixture thresholds switch to the low-light table here, and not while the white
    // light is on; s->table keeps the level's own values.
    const MdSensitivityLevel &g = s->low_light_mode == 2 && !s->wl_on ? s->low_light_table : s->table;
    s->gmm_var_thresh = g.var_thresh;
    s->gmm_noise_sigma = g.noise_sigma;
    if (!on) {
        // Only bit 0 belongs to the motion switch, so the other enable bits survive.
        s->enable_mask &= (uint8_t)~1u;
        // Switching off during an alarm must also close it, so the end message goes out here, and
        // only if an alarm was on.
        if (s->alarm_on) {
            s->alarm_on = 0;
            s->record.state = MSG_MD_END;
            msg_send(MSG_MD_END, nullptr, 0);
        }
        md_flush_box(idx);
    } else {
        s->enable_mask |= 1;
    }
    LOGI("MD switch: %d", (int)on);
    static const struct {
        uint32_t off;
        uint8_t bit;
        const char *text;
    } sw[] = {{12, 0x01, "MD switch(pd_enhance)"},
              {16, 0x04, "MD switch(vd_enhance)"},
              {20, 0x20, "MD switch(nvd_enhance)"}};
    for (const auto &e : sw) {
        uint32_t v = get_le32(det + e.off);
        // A value other than 0 or 1 leaves the switch bit as it was.
        if (v == 0)
            s->enhance_switches &= (uint8_t)~e.bit;
        else if (v == 1)
            s->enhance_switches |= e.bit;
        msg_debug(AMS_LOG_MODULE, AMS_SUB_MD, LOG_LEVEL_INFO, __func__, __LINE__, AMS_TAG "\033[1;36m%s: %d\033[0m",
                  e.text, (int)v);
    }
    s->ai_det_on = 0;
    uint8_t ai = 0;
    md_load_ai_det(&ai);
    s->ai_det_on = ai;
    return 0;
}

// Loads polygons first and falls back to rectangles only when no polygon was kept. The motion
// frame and mask sizes must be set before, since each point is scaled to both.
extern "C" int md_load_region(uint32_t idx)
{
    MdDevState *s = md_state(idx);
    if (!s)
        return -1;
    uint8_t mb[4] = {};
    uint32_t mode = ds_read(DR_MODE_STATUS_PATH, mb, sizeof mb) ? get_le32(mb) : 1;
    const char *base = mode == 1 ? DR_REGION_INFO_PATH : DR_GLOBAL_REGION_INFO_PATH;
    const int last = mode == 1 ? 64 : 16;
    uint8_t np = 0;
    // n numbers the stored sections while np numbers the kept ones, so skipped sections leave no
    // gaps in the arrays.
    for (int n = 1; n <= last && np < MD_MAX_REGIONS; n++) {
        char path[96];
        snprintf(path, sizeof path, "%s_%d", base, n);
        uint8_t sec[72] = {};
        if (ds_read(path, sec, sizeof sec) == 0)
            break;
        // The section is a count, eight points of 8 bytes and, at offset 68, a flag word whose bit
        // 0 enables the region. Mode 2 ignores that flag.
        if (mode != 2 && !(get_le32(sec + 68) & 1))
            continue;
        uint32_t count = get_le32(sec);
        // A zero count ends the whole list, whereas an out-of-range count below skips just that
        // section.
        if (count == 0) {
            LOGE("md polygon region invaild.");
            break;
        }
        // The section holds eight points: a stored count outside 4..8 is
        // not a region this node can read.
        if (count < 4 || count > 8) {
            LOGE("md polygon region [%d]: point count %u refused.", n, (unsigned)count);
            continue;
        }
        AmsPolygon &p = s->polygons[np], &q = s->fg_polygons[np];
        p.count = q.count = (uint8_t)count;
        for (uint32_t k = 0; k < count; k++) {
            int32_t x = (int32_t)get_le32(sec + 4 + 8 * k), y = (int32_t)get_le32(sec + 8 + 8 * k);
            // Clamping before scaling bounds the result by the frame size: 12000 becomes 10000,
            // which at width 640 gives 640, one past the last column.
            x = x < 0 ? 0 : (x > 10000 ? 10000 : x);
            y = y < 0 ? 0 : (y > 10000 ? 10000 : y);
            p.points[k] = AmsPoint{(int16_t)(x * s->md_width / 10000), (int16_t)(y * s->md_height / 10000)};
            q.points[k] = AmsPoint{(int16_t)(x * s->fg_width / 10000), (int16_t)(y * s->fg_height / 10000)};
            LOGI("MD polygon region [%d] point: (x%d,y%d)=%d,%d", (int)np, (int)k, (int)k, p.points[k].x,
                 p.points[k].y);
        }
        s->region_area[np] = polygon_get_area(&p);
        np++;
    }
    s->polygon_count = np;
    s->region_count = np;
    if (np == 0) {
        uint8_t nr = 0;
        for (int n = 1; n <= MD_MAX_REGIONS; n++) {
            char path[96];
            snprintf(path, sizeof path, "%s_%d", MD_REGION_INFO_PATH, n);
            AmsRect &o = s->rects[nr];
            // The first missing section ends the list, so rectangles must be numbered without
            // gaps.
            if (!read_scaled_rect(path, s, o))
                break;
            LOGI("MD region [%d]: (x,y)=%d,%d (w,h)=%d,%d", (int)nr, o.x0, o.y0, (int)(o.x1 - o.x0),
                 (int)(o.y1 - o.y0));
            nr++;
        }
        s->rect_count = nr;
        s->region_count = nr;
    } else {
        s->rect_count = 0;
        LOGI("md  polygon reigion load sucess.");
    }
    return 0;
}

extern "C" int md_load_privacy_switch(uint32_t idx)
{
    MdDevState *s = md_state(idx);
    if (!s)
        return -1;
    uint8_t v[4] = {};
    // A failed read means privacy cover off and is not reported as an error to the caller.
    if (ds_read(COVER_PATH, v, sizeof v) == 0) {
        LOGE("read COVER_PATH failed, set default switch ");
        s->cover_on = 0;
    } else {
        s->cover_on = v[0];
    }
    return 0;
}

extern "C" int md_load_privacy_region(uint32_t idx)
{
    MdDevState *s = md_state(idx);
    if (!s)
        return -1;
    uint8_t n = 0;
    for (int k = 1; k <= MD_PRIVACY_MAX; k++) {
        char path[64];
        snprintf(path, sizeof path, "%s%d", COVER_REGION_PATH, k);
        AmsRect &o = s->privacy[n];
        if (!read_scaled_rect(path, s, o))
            break;
        LOGI("RECT privacy region [%d]: (x,y)=%d,%d (w,h)=%d,%d", (int)n, o.x0, o.y0, (int)(o.x1 - o.x0),
             (int)(o.y1 - o.y0));
        n++;
    }
    s->privacy_count = n;
    return 0;
}

// Run after the region and privacy loaders, whose results it compares. A region is marked only
// when a single privacy rectangle covers it completely; two rectangles covering half each do not
// mark it.
extern "C" void md_mark_covered_regions(uint32_t idx)
{
    MdDevState *s = md_state(idx);
    if (!s)
        return;
    // Clears both sets first, so marks from an earlier layout don't carry over to regions that now
    // use the same index.
    memset(s->covered_rect, 0, sizeof s->covered_rect);
    memset(s->covered_poly, 0, sizeof s->covered_poly);
    if (s->polygon_count && s->privacy_count) {
        for (uint32_t j = 0; j < s->polygon_count; j++) {
            uint32_t a = polygon_get_area(&s->polygons[j]);
            // The comparison is signed, so a negative overlap result can't pass as full cover.
            for (uint32_t k = 0; k < s->privacy_count; k++)
                if (polygon_rect_get_overlap(&s->polygons[j], &s->privacy[k], nullptr, 0) >= (int32_t)a)
                    s->covered_poly[j] = 1;
        }
    } else if (s->rect_count && s->privacy_count) {
        for (uint32_t j = 0; j < s->rect_count; j++) {
            const AmsRect &r = s->rects[j];
            // Both corners count as inside here: x0 = 10 and x1 = 19 make 10 columns. The equality
            // test below relies on rect_get_overlap counting the same way.
            uint32_t a = (uint32_t)(r.x1 - r.x0 + 1) * (uint32_t)(r.y1 - r.y0 + 1);
            for (uint32_t k = 0; k < s->privacy_count; k++)
                if (rect_get_overlap(&s->privacy[k], &r) == a)
                    s->covered_rect[j] = 1;
        }
    }
}
