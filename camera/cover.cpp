// The cover module and its data models (cover.h).
#include "camera/cover.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera/camera_register.h"
#include "camera/image_model.h"
#include "camera/region_list.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/datastore/ds_request.h"
#include "core/models/model_desc.h"
#include "core/models/models_internal.h"
#include "media/video_models/video_models.h"
#include "platform/jso.h"
#include "platform/msg.h"

// Turns the stored cover switch, lens-mask switch and rectangles into one cover handle on the
// video layer. cover_start and cover_reload read the sections afresh, build a CoverAttr and pass
// it to the handle's ops; cover_stop tears the handle down. A null g_handle means nothing is
// applied, and cover_destroy is the way back to that state. g_flip remembers the orientation the
// stored rectangles match, so that a reload can convert them. Two descriptors share the name
// "cover": the data model checks candidate rectangles, the module reacts to changes.
#define COVER_LOG(level, ...) msg_debug(3, 8, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// ---- data models

const ds_option_desc k_cover_opts[] = {MD_SW(CoverInfo, enabled, 0)};
const ds_option_desc k_cover_region_opts[] = {
    MD_U16(CoverRegion, x_coor, 0),
    MD_U16(CoverRegion, y_coor, 2),
    MD_U16(CoverRegion, width, 4),
    MD_U16(CoverRegion, height, 6),
};
const ds_segment_desc k_seg_cover[] = {MD_SEG("cover", DS_LIMIT_RW, DS_ACCESS_ROOT, CoverInfo, k_cover_opts)};
const ds_segment_desc k_cover_region_tmpl[] = {
    MD_SEG("region_info", DS_LIMIT_RW, DS_ACCESS_ROOT, CoverRegion, k_cover_region_opts)};
const ds_section_desc k_cover_secs[] = {{"cover", 1, k_seg_cover}};
// region_info is a list of up to COVER_MAX_RECTS sections, reached singly as /cover/region_info_N
// with N counted from 1; region_path builds those names.
const ds_table_desc k_cover_tables[] = {
    {"cover_info", DS_ATTR_CONFIG, 0, 0, 1, k_cover_secs},
    {"region_info", DS_ATTR_LIST_CONFIG, 0, COVER_MAX_RECTS, 1, k_cover_region_tmpl},
};
const ds_watch k_check_watches[] = {{COVER_REGION_TABLE_PATH, DS_WATCH_CHECK}};
const ds_module_desc k_cover_model = {
    .name = "cover",
    .init = nullptr,
    .check = cover_check_regions,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = 2,
    .tables = k_cover_tables,
    .watch_count = 1,
    .watches = k_check_watches,
};

const ds_option_desc k_lens_mask_opts[] = {MD_SW(LensMaskInfo, enabled, 0)};
const ds_segment_desc k_seg_lens_mask_info[] = {
    MD_SEG("lens_mask_info", DS_LIMIT_RW, DS_ACCESS_ROOT, LensMaskInfo, k_lens_mask_opts)};
const ds_section_desc k_lens_mask_secs[] = {{"lens_mask_info", 1, k_seg_lens_mask_info}};
const ds_table_desc k_lens_mask_tables[] = {{"lens_mask_info", DS_ATTR_CONFIG, 0, 0, 1, k_lens_mask_secs}};
const ds_module_desc k_lens_mask_model = MD_TABLES_ONLY("lens_mask", k_lens_mask_tables);

// ---- module state

CoverHandle *g_handle = nullptr;
// The flip type that the stored rectangles currently match. It may move on only once they have
// been rewritten, or the next conversion would start from the wrong orientation.
uint32_t g_flip = 0;
int g_no_regions = 0;

const RegionListLog k_list_log = {3, 8, "[COVER]"};

// n runs from 1 to COVER_MAX_RECTS. Each number has its own static buffer, so a returned path
// stays valid while the paths of other regions are built.
const char *region_path(int n)
{
    static char paths[COVER_MAX_RECTS][32];
    std::snprintf(paths[n - 1], sizeof paths[0], "/cover/region_info_%d", n);
    return paths[n - 1];
}

// A missing or wrongly sized section leaves 0, so callers that ignore the result see the switch as
// off.
bool read_u32(const char *path, uint32_t *v)
{
    *v = 0;
    return ds_read(path, v, sizeof *v) == (int)sizeof *v;
}

bool read_region(int n, CoverRegion *r)
{
    std::memset(r, 0, sizeof *r);
    return ds_read(region_path(n), r, sizeof *r) == (int)sizeof *r;
}

bool in_notice(const ds_change_notice *n, const char *path)
{
    return ds_path_in_changed_list(n->ids, n->count, path) != 0;
}

// Sets the rectangles only; width and height still have to come from init_resolution.
void full_frame(CoverAttr *a)
{
    a->count = 1;
    a->rect[0] = {0, 0, COVER_UNITS, COVER_UNITS};
}

void cover_destroy()
{
    // The ops are reached through the handle, so stop and deinit must come before the free, and
    // the ops are unbound last.
    if (!g_handle)
        return;
    g_handle->ops->stop(nullptr);
    g_handle->ops->deinit(nullptr);
    cover_handle_free(g_handle);
    cover_ops_unbind();
    g_handle = nullptr;
}

// Returns 0 with g_handle still null when both switches are off; that is not an error.
int cover_start_effect()
{
    CoverAttr a;
    std::memset(&a, 0, sizeof a);
    uint32_t mask = 0, cover = 0;
    read_u32(LENS_MASK_PATH, &mask);
    // The lens mask wins over the user's rectangles: while it is on, neither the cover switch nor
    // the regions are read.
    if (mask == 1) {
        if (init_resolution(&a) != 0)
            return DS_ERR_INTERNAL;
        full_frame(&a);
    } else {
        read_u32(COVER_PATH, &cover);
        if (!cover)
            return 0;
        if (cover_load_regions(&a) != 0)
            return DS_ERR_INTERNAL;
    }
    if (cover_ops_bind() != 0)
        return DS_ERR_INTERNAL;
    g_handle = create_cover_handler(&a);
    // No handle exists yet, so only the binding has to be undone here; later failures go through
    // cover_destroy.
    if (!g_handle) {
        cover_ops_unbind();
        COVER_LOG(LOG_LEVEL_ERROR, "[COVER]create_cover_handler failed.");
        return DS_ERR_INTERNAL;
    }
    const char *failed = nullptr;
    if (g_handle->ops->init(&a) != 0)
        failed = "[COVER]cover_init failed.";
    else if (g_handle->ops->set_attr(&a) != 0)
        failed = "[COVER]cover_set_attr failed.";
    else if (g_handle->ops->start(&a) != 0)
        failed = "[COVER]cover_start failed.";
    if (failed) {
        msg_debug(3, 8, LOG_LEVEL_ERROR, "set_cover_attr_s", __LINE__, "%s", failed);
        cover_destroy();
        return DS_ERR_INTERNAL;
    }
    msg_push_log(4, __func__, __LINE__, "[COVER]Cover start over.");
    return 0;
}

// The regions for the check: from the candidate, else as stored.
bool candidate_region(ds_bin_area *cand, int n, CoverRegion *r)
{
    std::memset(r, 0, sizeof *r);
    return ds_read_from_blob(cand, region_path(n), r, sizeof *r) == (int)sizeof *r;
}

} // namespace

extern "C" int cover_applied(void)
{
    return g_handle ? 1 : 0;
}

// Each flip is its own inverse, so the same call applies and removes it. With 10000 units, x 1000
// and w 2000 become 7000, and 7000 becomes 1000 again. The rectangle must lie inside the frame, or
// the subtraction would wrap in 16 bits.
extern "C" void cover_flip_region(uint16_t *x, uint16_t *y, uint16_t w, uint16_t h, uint32_t flip)
{
    if (flip == 1 || flip == 3)
        *x = (uint16_t)(COVER_UNITS - w - *x);
    if (flip == 2 || flip == 3)
        *y = (uint16_t)(COVER_UNITS - h - *y);
}

extern "C" int init_resolution(CoverAttr *attr)
{
    VideoMain v;
    // If the read fails, the zeroed text holds no '*' and the function ends with -1.
    std::memset(&v, 0, sizeof v);
    ds_read(VIDEO_MAIN_PATH, &v, sizeof v);
    // The 17th byte ends the string even when the resolution fills all 16 bytes of its field.
    char text[17];
    std::memcpy(text, v.resolution, 16);
    text[16] = '\0';
    char *star = std::strchr(text, '*');
    if (!star) {
        COVER_LOG(LOG_LEVEL_ERROR, "[COVER]Resolution format wrong");
        return -1;
    }
    *star = '\0';
    // "1920*1080" is cut at the star and gives width 1920 and height 1080.
    attr->width = (uint32_t)std::strtoul(text, nullptr, 10);
    attr->height = (uint32_t)std::strtoul(star + 1, nullptr, 10);
    return 0;
}

// No stored region at all still counts as success, with count 0; only a bad resolution fails.
extern "C" int cover_load_regions(CoverAttr *attr)
{
    if (init_resolution(attr) != 0)
        return -1;
    attr->count = 0;
    for (int n = 1; n <= COVER_MAX_RECTS; n++) {
        CoverRegion r;
        if (!read_region(n, &r))
            continue;
        // Packed: a missing section leaves no all-zero rectangle behind.
        attr->rect[attr->count++] = {r.x_coor, r.y_coor, r.width, r.height};
    }
    return 0;
}

// Runs on the candidate before it is accepted. Regions that cannot be read are skipped, so gaps in
// the numbering pass.
extern "C" int cover_check_regions(ds_bin_area *candidate)
{
    for (int n = 1; n <= COVER_MAX_RECTS; n++) {
        CoverRegion r;
        if (!candidate_region(candidate, n, &r))
            continue;
        if (r.x_coor > COVER_UNITS || r.y_coor > COVER_UNITS || r.width < 28 || r.width > COVER_UNITS ||
            r.height < 28 || r.height > COVER_UNITS)
            return COVER_ERR_REGION_SIZE;
        // The sums are computed as int, so two 16-bit values cannot wrap. x 9000 with width 1000
        // just fits; width 1001 is refused.
        if (r.x_coor + r.width > COVER_UNITS || r.y_coor + r.height > COVER_UNITS)
            return COVER_ERR_REGION_RANGE;
    }
    return 0;
}

extern "C" int add_cover_regions(ds_request *req, json_object *param)
{
    COVER_LOG(LOG_LEVEL_INFO, "[COVER]add_cover_regions.");
    if (!req || !param)
        return DS_ERR_UNSUPPORTED;
    // A copy of the present list under its original section names, so a gap in the numbering
    // survives in the names although the array itself is packed.
    RegionListEntry backup[COVER_MAX_RECTS];
    int count = 0;
    for (int n = 1; n <= COVER_MAX_RECTS; n++) {
        CoverRegion r;
        if (!read_region(n, &r))
            continue;
        RegionListEntry &e = backup[count++];
        std::snprintf(e.name, sizeof e.name, "region_info_%d", n);
        e.x = r.x_coor;
        e.y = r.y_coor;
        e.w = r.width;
        e.h = r.height;
    }
    // A region_info that is absent or not an array is refused before the stored list is touched.
    json_object *given = jso_get(param, "region_info");
    if (!given || !json_object_is_type(given, json_type_array))
        return DS_ERR_SECTION_NOT_FOUND;
    return region_list_replace(&k_list_log, "cover", "region_info", backup, count, given);
}

extern "C" int cover_init(void)
{
    ds_register_action_ex("cover", "add_cover_regions", add_cover_regions, DS_ALLOW_ROOT);
    COVER_LOG(LOG_LEVEL_INFO, "[COVER]Cover init over.");
    return 0;
}

extern "C" int cover_start(void)
{
    // The result is not passed on: the module starts even if the effect fails, and a later reload
    // tries again because g_handle is still null.
    if (!g_handle)
        cover_start_effect();
    ImageSwitch s;
    std::memset(&s, 0, sizeof s);
    ds_read(IMAGE_SWITCH_PATH, &s, sizeof s);
    // The stored rectangles are taken to match the flip type found at start; later changes are
    // converted from here.
    g_flip = s.flip_type;
    CoverRegion r;
    g_no_regions = read_region(1, &r) ? 0 : 1;
    return 0;
}

extern "C" int cover_stop(void)
{
    cover_destroy();
    return 0;
}

extern "C" int cover_reload(ds_change_notice *notice)
{
    if (!notice)
        return -1;
    uint32_t cover = 0, mask = 0;
    read_u32(COVER_PATH, &cover);
    read_u32(LENS_MASK_PATH, &mask);
    COVER_LOG(LOG_LEVEL_INFO, "[COVER]Cover reload");
    // Sent before anything is applied, and also when the mask was switched off; the payload is the
    // new value.
    if (in_notice(notice, LENS_MASK_PATH))
        msg_send(COVER_LENS_MASK_RELOAD, &mask, sizeof mask);
    if (in_notice(notice, IMAGE_SWITCH_PATH)) {
        ImageSwitch s;
        std::memset(&s, 0, sizeof s);
        if (ds_read(IMAGE_SWITCH_PATH, &s, sizeof s) == (int)sizeof s) {
            int rewritten = 0;
            if (s.flip_type != g_flip) {
                for (int n = 1; n <= COVER_MAX_RECTS; n++) {
                    CoverRegion r;
                    if (!read_region(n, &r))
                        continue;
                    uint16_t x = r.x_coor, y = r.y_coor;
                    // The first call takes the old flip out, the second puts the new one in. From
                    // type 1 to 2, x is mirrored back and y is then mirrored.
                    cover_flip_region(&x, &y, r.width, r.height, g_flip);
                    cover_flip_region(&x, &y, r.width, r.height, s.flip_type);
                    r.x_coor = x;
                    r.y_coor = y;
                    ds_write(region_path(n), &r, sizeof r);
                    rewritten++;
                }
            }
            // One save covers all rewritten regions, and none happens when no region is stored.
            if (rewritten)
                ds_save_usr_cfg();
            g_flip = s.flip_type;
        }
    }
    // Both switches are off: the change is announced only if a cover was really removed.
    if (!mask && !cover) {
        if (g_handle) {
            cover_destroy();
            msg_send(MSG_COVER_CHANGED, nullptr, 0);
        }
        return 0;
    }
    // Nothing is applied yet, so the full start path runs; it reads the switches and regions
    // itself and needs no set_attr afterwards.
    if (!g_handle) {
        cover_start_effect();
        msg_send(MSG_COVER_CHANGED, nullptr, 0);
        return 0;
    }
    if (in_notice(notice, COVER_PATH))
        return 0;
    if (in_notice(notice, COVER_REGION_TABLE_PATH)) {
        CoverRegion r;
        // A missing region 1 stands for an empty table. g_no_regions makes the save happen once
        // per emptying, not on each further notice.
        if (!read_region(1, &r)) {
            if (!g_no_regions) {
                COVER_LOG(LOG_LEVEL_INFO, "[COVER]cover region_info changed, table is null, write flash");
                ds_save_usr_cfg();
                g_no_regions = 1;
            }
        } else {
            g_no_regions = 0;
        }
    }
    CoverAttr a;
    std::memset(&a, 0, sizeof a);
    int r = 0;
    // Mirrors the choice in cover_start_effect, but updates the existing handle in place.
    if (mask) {
        r = init_resolution(&a);
        full_frame(&a);
    } else {
        r = cover_load_regions(&a);
    }
    if (r == 0)
        r = g_handle->ops->set_attr(&a);
    // A failed update removes the cover completely. With g_handle null again, the next reload that
    // finds a switch on builds a new one.
    if (r != 0) {
        cover_destroy();
        msg_send(MSG_COVER_CHANGED, nullptr, 0);
        return DS_ERR_INTERNAL;
    }
    msg_send(MSG_COVER_CHANGED, nullptr, 0);
    return 0;
}

namespace {

const ds_watch k_watches[] = {
    {COVER_PATH, DS_WATCH_RELOAD},         {VIDEO_MAIN_PATH, DS_WATCH_RELOAD}, {COVER_REGION_TABLE_PATH, DS_WATCH_RELOAD},
    {LENS_MASK_PATH, DS_WATCH_RELOAD},     {IMAGE_SWITCH_PATH, DS_WATCH_RELOAD},
};
// Has no tables of its own, as k_cover_model registers them. watch_count must match the entries of
// k_watches.
const ds_module_desc k_cover_module = {
    .name = "cover",
    .init = cover_init,
    .check = nullptr,
    .reload = cover_reload,
    .start = cover_start,
    .stop = cover_stop,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 5,
    .watches = k_watches,
};

} // namespace

extern "C" void cover_data_model(void)
{
    camera_register_or_abort("cover", &k_cover_model, "cover_data_model", __LINE__);
}

extern "C" void lens_mask_data_model(void)
{
    camera_register_or_abort("lens_mask", &k_lens_mask_model, "lens_mask_data_model", __LINE__);
}

extern "C" void cover_main(void)
{
    camera_register_or_abort("cover", &k_cover_module, "cover_main", __LINE__);
}
