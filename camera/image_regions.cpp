// The area-compensation and white-balance region lists of the image module
// (image_extras.h): one procedure over two list families that differ in
// their list names, their grid option and their log texts.
#include <cstdio>
#include <cstring>

#include "camera/image_extras.h"
#include "camera/region_list.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/datastore/ds_request.h"
#include "core/models/models.h"
#include "platform/jso.h"
#include "platform/msg.h"

// Requests enter through add_ac_regions or add_wb_regions, which share add_regions: it picks one
// list, checks all its entries against the grid from the module specification, keeps the stored
// first entry as a backup and hands over to region_list_replace. Separately, image_regions_mirror
// rewrites stored regions when the picture's flip changes. Both paths take their grid from
// image_regions_grid.
#define REG_LOG(level, ...) msg_debug(3, 20, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// Lookup order of the list names (each followed by the family's suffix).
const char *const k_bases[16] = {"common",        "common_bal",    "shedday",       "shedday_bal",
                                 "shednight",     "shednight_bal", "shednight_por", "shednight_cll",
                                 "shednight_squ", "autoday",       "autoday_bal",   "autonight",
                                 "autonight_bal", "autonight_por", "autonight_cll", "autonight_squ"};

// What separates the two list families. The wb flag selects which of the two grid texts in the
// specification applies.
struct Family {
    const char *suffix;
    const char *first_log;
    bool wb;
};
const Family k_ac = {"_area_compensation_region_info", "[IMAGE]add_ac_regions.", false};
const Family k_wb = {"_white_balance_region_info", "[IMAGE]add_wb_regions.", true};

const RegionListLog k_list_log = {3, 20, "[IMAGE]"};

const char *grid_text(const FunctionModuleSpec &spec, bool wb, char out[8])
{
    // The seven copied bytes need not contain a terminator, as the eighth is set here. The
    // caller's buffer must have 8 bytes.
    std::memcpy(out, wb ? spec.wb_weighting_table_resolution : spec.ae_weighting_table_resolution, 7);
    out[7] = '\0';
    return out;
}

// Every entry is checked before anything is replaced, so one bad region rejects the whole request
// and leaves the stored list as it was.
int add_regions(const Family &f, ds_request *req, json_object *param)
{
    REG_LOG(1, "%s", f.first_log);
    if (!param || !req || !req->request)
        return DS_ERR_UNSUPPORTED;
    FunctionModuleSpec spec;
    std::memset(&spec, 0, sizeof spec);
    if (ds_read(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec) != (int)sizeof spec) {
        REG_LOG(3, "[IMAGE]ds read path [%s] error.", FUNCTION_MODULE_SPEC_PATH);
        return DS_ERR_UNSUPPORTED;
    }
    REG_LOG(1, "[IMAGE]param %s", jso_to_string_origin(param));
    char list[80] = "";
    json_object *given = nullptr;
    // The first name present wins and later ones are ignored: with both "common" and "shedday"
    // lists given, only "common_area_compensation_region_info" is handled in the ac family.
    for (const char *base : k_bases) {
        char name[80];
        std::snprintf(name, sizeof name, "%s%s", base, f.suffix);
        json_object *a = jso_get(param, name);
        if (a) {
            std::snprintf(list, sizeof list, "%s", name);
            given = a;
            break;
        }
    }
    // Parameters naming no list of the family leave nothing to replace.
    if (!given || !json_object_is_type(given, json_type_array))
        return DS_ERR_UNSUPPORTED;
    char text[8];
    int cols = 0, rows = 0;
    // Fails only for an empty text. A malformed one yields a 0 by 0 grid, and then every region is
    // refused below because x < 0 cannot hold for x >= 0.
    if (image_regions_grid(grid_text(spec, f.wb, text), &cols, &rows) != 0)
        return -1;
    // An empty array passes through with no checks and still reaches the replacement.
    for (size_t i = 0; i < jso_array_length(given); i++) {
        json_object *e = jso_array_get_idx(given, i);
        if (!e)
            return -1;
        int64_t v[4];
        static const char *const k_fields[4] = {"x_coor", "y_coor", "width", "height"};
        for (int k = 0; k < 4; k++) {
            int rc = jso_obj_get_int(e, k_fields[k], &v[k]);
            // Negative codes go back unchanged; a positive one becomes -1, so a caller cannot take
            // it for success.
            if (rc != 0)
                return rc < 0 ? rc : -1;
        }
        // Bounds the 64-bit values before they are cast to int, and keeps x + width within
        // 2000000, far from overflow.
        for (int64_t x : v)
            if (x < -1000000 || x > 1000000)
                return DS_ERR_UNSUPPORTED;
        if (!image_region_valid((int)v[0], (int)v[1], (int)v[2], (int)v[3], cols, rows))
            return DS_ERR_UNSUPPORTED;
    }
    RegionListEntry backup;
    int count = 0;
    char path[96];
    std::snprintf(path, sizeof path, "/image/%s_%d", list, 1);
    REG_LOG(1, "[IMAGE]path is %s, path size is %d .", path, 64);
    ImageRegion r;
    std::memset(&r, 0, sizeof r);
    // Only the entry numbered 1 is backed up. If it cannot be read in full, count stays 0 and the
    // backup holds no entry.
    if (ds_read(path, &r, sizeof r) == (int)sizeof r) {
        std::snprintf(backup.name, sizeof backup.name, "%s_%d", list, 1);
        backup.x = r.x_coor;
        backup.y = r.y_coor;
        backup.w = r.width;
        backup.h = r.height;
        REG_LOG(1, "[IMAGE]x_coor is %d", backup.x);
        REG_LOG(1, "[IMAGE]y_coor is %d", backup.y);
        REG_LOG(1, "[IMAGE]width is %d", backup.w);
        REG_LOG(1, "[IMAGE]height is %d", backup.h);
        count = 1;
    }
    return region_list_replace(&k_list_log, "image", list, &backup, count, given);
}

} // namespace

extern "C" int image_regions_grid(const char *text, int *cols, int *rows)
{
    *cols = *rows = 0;
    if (!text || !text[0])
        return -1;
    // "16*9" gives 16 columns and 9 rows. "16x9" converts one number only, so both are reset to 0,
    // yet the result is still 0.
    if (std::sscanf(text, "%d*%d", cols, rows) != 2) {
        *cols = *rows = 0;
    }
    return 0;
}

extern "C" int image_region_valid(int x, int y, int w, int h, int cols, int rows)
{
    // The far edge may touch the border: with 16 columns, x 12 and width 4 reach 16 and pass,
    // while width 5 fails. The start itself must lie inside the grid.
    return x >= 0 && x < cols && x + w >= 0 && x + w <= cols && y >= 0 && y < rows && y + h >= 0 && y + h <= rows;
}

// Applying the same flip twice restores the region: with 16 columns, x 2 and width 4 become x 10,
// then x 2 again. image_regions_mirror relies on this.
extern "C" void image_region_flip(ImageRegion *r, int cols, int rows, uint32_t flip)
{
    if (flip == 1 || flip == 3)
        r->x_coor = (uint8_t)(cols - r->x_coor - r->width);
    if (flip == 2 || flip == 3)
        r->y_coor = (uint8_t)(rows - r->y_coor - r->height);
}

extern "C" int add_ac_regions(ds_request *req, json_object *param)
{
    return add_regions(k_ac, req, param);
}

extern "C" int add_wb_regions(ds_request *req, json_object *param)
{
    return add_regions(k_wb, req, param);
}

// Actions exist only for the abilities the board reports; a null cap registers none.
extern "C" void image_regions_register(const ImageCap *cap)
{
    if (!cap)
        return;
    if (cap->custom_area_compensation)
        ds_register_action_ex("image", "add_ac_regions", add_ac_regions, DS_ALLOW_ROOT);
    if (cap->custom_white_balance)
        ds_register_action_ex("image", "add_wb_regions", add_wb_regions, DS_ALLOW_ROOT);
}

extern "C" int image_regions_mirror(const ImageCap *cap, uint32_t old, uint32_t now)
{
    if (!cap || (!cap->custom_area_compensation && !cap->custom_white_balance))
        return -1;
    FunctionModuleSpec spec;
    std::memset(&spec, 0, sizeof spec);
    if (ds_read(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec) != (int)sizeof spec) {
        REG_LOG(3, "[IMAGE]ds read error");
        return -1;
    }
    char text[8];
    int grid[2][2] = {{0, 0}, {0, 0}};
    image_regions_grid(grid_text(spec, false, text), &grid[0][0], &grid[0][1]);
    image_regions_grid(grid_text(spec, true, text), &grid[1][0], &grid[1][1]);
    int stored = 0;
    for (int fam = 0; fam < 2; fam++) {
        if (fam == 0 ? !cap->custom_area_compensation : !cap->custom_white_balance)
            continue;
        const char *const *tables = fam == 0 ? image_ac_region_tables : image_wb_region_tables;
        for (int i = 0; i < 16; i++) {
            char path[96];
            std::snprintf(path, sizeof path, "/image/%s_%d", tables[i], 1);
            ImageRegion r;
            if (ds_read(path, &r, sizeof r) != (int)sizeof r)
                continue;
            // Undoes the old flip, then applies the new one, so no unflipped copy has to be
            // stored. From 1 to 3 the two x turns cancel and only y changes.
            image_region_flip(&r, grid[fam][0], grid[fam][1], old);
            image_region_flip(&r, grid[fam][0], grid[fam][1], now);
            ds_write(path, &r, sizeof r);
            stored++;
        }
    }
    // Saves once after all lists, and not at all if no region was rewritten.
    if (stored)
        ds_save_usr_cfg();
    return 0;
}
