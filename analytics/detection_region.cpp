// The shared detection regions: data model with its point-count check, the
// start-done conversion of the motion rectangles, the AI regions, the
// intrusion derivation, mirroring, the two region actions and the reload
// messages to the detectors.
#include "analytics/detection_region.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "analytics/alarm/alarm_common.h"
#include "analytics/alarm/alarm_models.h"
#include "analytics/alarm/alarm_msgs.h"
#include "analytics/analytics_shared_models.h"
#include "analytics/nodes/md.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/datastore/ds_request.h"
#include "core/models/model_desc.h"
#include "core/models/models_internal.h"
#include "platform/alarm_utils.h"
#include "platform/bytes.h"
#include "platform/jso.h"
#include "platform/msg.h"

// Keeps the stored detection regions in step with the motion rectangles, the application's region
// actions and the mirroring of the picture. The map flag records how far the conversion has come
// and selects the path in map_check; the mode decides whether the numbered or the global regions
// are in use. Tables are replaced by building an AddRequest first, then deleting, then running the
// request. At start-up the mode is settled before the conversion, and the intrusion regions are
// derived last. Later changes arrive through dr_reload, which finishes by telling the detectors to
// read their regions again.
#define DR_LOG(level, ...) msg_debug(AMS_DR_LOG_MODULE, 0, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

constexpr int AMS_DR_LOG_MODULE = 18;
// Full width or height in region coordinates, independent of the picture's resolution.
constexpr uint32_t kFull = 10000;
// A 64-byte state name followed by a 32-bit value at offset 64.
constexpr uint32_t kStateMsgLen = 68;

// ---------------------------------------------------------------- model

#define SEG_RW(n, S, o) MD_SEG(n, DS_LIMIT_RW, DS_ACCESS_ROOT, S, o)
#define ONE_SECTION(var, n, seg) const ds_section_desc var[] = {{n, 1, seg}}
const ds_option_desc k_map_flag_opts[] = {MD_U16(DetectionRegionMapFlag, map_status, 0)};
const ds_option_desc k_mode_opts[] = {MD_OPT(DetectionRegionMode, status, OPT_TYPE_UINT16, 0, 4)};
// A point option is typed as 16 bits but takes four bytes of the record, which is why offsets
// advance by 4 and pt_get reads 32 bits.
#define DR_PT(f, off) MD_OPT(DetectionRegion, f, OPT_TYPE_UINT16, off, 4)
#define DR_POINTS                                                                                                    \
    DR_PT(point_num, 0), DR_PT(pt1_x, 4), DR_PT(pt1_y, 8), DR_PT(pt2_x, 12), DR_PT(pt2_y, 16), DR_PT(pt3_x, 20),    \
        DR_PT(pt3_y, 24), DR_PT(pt4_x, 28), DR_PT(pt4_y, 32), DR_PT(pt5_x, 36), DR_PT(pt5_y, 40), DR_PT(pt6_x, 44), \
        DR_PT(pt6_y, 48), DR_PT(pt7_x, 52), DR_PT(pt7_y, 56), DR_PT(pt8_x, 60), DR_PT(pt8_y, 64)
// The bitmap follows pt8_y at 64 + 4 = 68. Global regions share the struct but expose no bitmap,
// so back_up and region_json must leave it out for them.
const ds_option_desc k_region_opts[] = {DR_POINTS, MD_U32(DetectionRegion, activeZone_bitmap, 68)};
const ds_option_desc k_global_region_opts[] = {DR_POINTS};
#undef DR_POINTS
#undef DR_PT
const ds_segment_desc k_map_flag_seg[] = {SEG_RW("map_flag", DetectionRegionMapFlag, k_map_flag_opts)};
const ds_segment_desc k_mode_seg[] = {SEG_RW("mode_status", DetectionRegionMode, k_mode_opts)};
const ds_segment_desc k_region_tmpl[] = {SEG_RW("region_info", DetectionRegion, k_region_opts)};
const ds_segment_desc k_global_region_tmpl[] = {SEG_RW("global_region_info", DetectionRegion, k_global_region_opts)};
ONE_SECTION(k_map_flag_sec, "map_flag", k_map_flag_seg);
ONE_SECTION(k_mode_sec, "mode_status", k_mode_seg);
// The two list tables hold numbered sections, region_info_1 upwards, up to the given maximum; the
// other two are single records.
const ds_table_desc k_tables[] = {
    {"map_flag", DS_ATTR_CONFIG, 0, 0, 1, k_map_flag_sec},
    {"mode_status", DS_ATTR_CONFIG, 0, 0, 1, k_mode_sec},
    {"region_info", DS_ATTR_LIST_CONFIG, 0, DR_MAX_REGIONS, 1, k_region_tmpl},
    {"global_region_info", DS_ATTR_LIST_CONFIG, 0, DR_MAX_GLOBAL_REGIONS, 1, k_global_region_tmpl},
};
#undef SEG_RW
#undef ONE_SECTION

const ds_watch k_check_watches[] = {{DR_REGION_INFO_PATH, DS_WATCH_CHECK},
                                    {DR_GLOBAL_REGION_INFO_PATH, DS_WATCH_CHECK}};

// ---------------------------------------------------------------- helpers

uint32_t g_flip;   // the mirror type the stored points are in

// Section numbers start at 1, so loops here pass n + 1 when they count from 0.
std::string numbered(const char *base, int n) { return std::string(base) + "_" + std::to_string(n); }

// On failure *out keeps its old value, so callers set it beforehand or stop on false.
bool read_map(uint16_t *out)
{
    DetectionRegionMapFlag f{};
    if (ds_read(DR_MAP_FLAG_PATH, &f, sizeof f) == 0) {
        DR_LOG(3, "[DR]ds read %s error", DR_MAP_FLAG_PATH);
        return false;
    }
    *out = f.map_status;
    return true;
}

// With flags 0 the value is written without a save request; a caller that needs it kept passes
// DS_FLAG_SAVE or calls ds_save_usr_cfg afterwards.
void write_map(uint16_t v, uint32_t flags)
{
    DetectionRegionMapFlag f{v};
    if (flags)
        ds_advanced_write(DR_MAP_FLAG_PATH, &f, sizeof f, flags);
    else
        ds_write(DR_MAP_FLAG_PATH, &f, sizeof f);
}

bool read_mode(uint32_t *out)
{
    uint8_t b[4];
    if (ds_read(DR_MODE_STATUS_PATH, b, sizeof b) == 0)
        return false;
    *out = get_le32(b);
    return true;
}

bool read_region(const char *base, int n, DetectionRegion *r)
{
    return ds_read(numbered(base, n).c_str(), r, sizeof *r) != 0;
}

// Counts up to the first section that cannot be read, so a section behind a gap in the numbering
// is not counted.
int count_sections(const char *base, int max)
{
    DetectionRegion r;
    int n = 0;
    while (n < max && read_region(base, n + 1, &r))
        n++;
    return n;
}

// Coordinate i (0 pt1_x, 1 pt1_y, .. 15 pt8_y) of a region.
uint32_t pt_get(const DetectionRegion &r, int i)
{
    uint32_t v;
    // i must stay within 0 to 15: 4 + 4 x 15 = 64 is pt8_y, while 16 would land on the bitmap at
    // 68. memcpy avoids reading through a pointer of another type.
    std::memcpy(&v, reinterpret_cast<const uint8_t *>(&r) + 4 + 4 * i, 4);
    return v;
}
void pt_set(DetectionRegion &r, int i, uint32_t v) { std::memcpy(reinterpret_cast<uint8_t *>(&r) + 4 + 4 * i, &v, 4); }

// Corners must come in the order top left, top right, bottom right, bottom left, as full_frame
// writes them. The same rectangle started at another corner does not match. The bitmap is not
// looked at.
bool is_full_frame(const DetectionRegion &r)
{
    static const uint32_t want[8] = {0, 0, kFull, 0, kFull, kFull, 0, kFull};
    if (r.point_num != 4)
        return false;
    for (int k = 0; k < 8; k++)
        if (pt_get(r, k) != want[k])
            return false;
    return true;
}

// Deletes every section of a table of a module (nothing to delete is fine).
int delete_table(const char *module, const char *table)
{
    JsoPtr req(jso_new_obj());
    json_object *body = jso_new_obj();
    // The request owns body once jso_add_obj has succeeded; until then it has to be released here.
    if (!req || !body || jso_add_obj(req.get(), module, body) != 0) {
        json_object_put(body);
        return DS_ERR_INTERNAL;
    }
    if (jso_add_string(req.get(), "method", "delete") != 0 || jso_add_string(body, "table", table) != 0)
        return DS_ERR_INTERNAL;
    const int rc = alarm_run_request(req.get());
    // Treating an empty table as success lets callers clear a table without first checking whether
    // it holds anything.
    return rc == DS_ERR_TABLE_EMPTY || rc == DS_ERR_SECTION_NOT_FOUND ? 0 : rc;
}

// {"method":"add","detection_region":{"table":T,"name":[],"para":[]}}.
struct AddRequest {
    // req owns the whole JSON tree, while names and paras merely point into it. They stay valid
    // after a move, because the tree itself does not move, but not after req is reset.
    JsoPtr req;
    json_object *names = nullptr;
    json_object *paras = nullptr;
    std::string table;

    // Starts a new request and drops any earlier one. Entry i of "name" belongs to entry i of
    // "para", so add has to append to both.
    bool make(const char *t)
    {
        table = t;
        req.reset(jso_new_obj());
        json_object *body = jso_new_obj();
        if (!req || !body || jso_add_obj(req.get(), "detection_region", body) != 0) {
            json_object_put(body);
            return false;
        }
        names = jso_new_array();
        paras = jso_new_array();
        if (jso_add_string(req.get(), "method", "add") != 0 || jso_add_string(body, "table", t) != 0 ||
            !names || jso_add_obj(body, "name", names) != 0) {
            // paras is not attached to the request yet, so nothing else would release it.
            json_object_put(paras);
            return false;
        }
        if (!paras || jso_add_obj(body, "para", paras) != 0)
            return false;
        return true;
    }
    // Gives 0 before make as well as for a request without entries; callers use it to decide
    // whether there is anything to run.
    size_t size() const { return names ? jso_array_length(names) : 0; }
    // Appends entry e (taken) as table_(size + 1).
    bool add(json_object *e)
    {
        // Accepting null lets callers pass the result of region_json directly and test for failure
        // once.
        if (!e)
            return false;
        // The number comes from the current length, so the third entry becomes region_info_3.
        // Regions copied from a table with some left out are thereby renumbered without gaps.
        json_object *name = json_object_new_string(numbered(table.c_str(), (int)size() + 1).c_str());
        if (!name || jso_array_add(names, name) != 0) {
            json_object_put(name);
            json_object_put(e);
            return false;
        }
        // After a failure here the name list is one entry longer than the parameter list, so the
        // request must be given up; the callers return an error without running it.
        if (jso_array_add(paras, e) != 0) {
            json_object_put(e);
            return false;
        }
        DR_LOG(1, "[DR]NEW package json is %s", json_object_to_json_string(e));
        return true;
    }
    int run() { return req ? alarm_run_request(req.get()) : 0; }
};

// Writes the record's numbers as strings, including the coordinates of unused points, and returns
// null if any member could not be added. The caller owns the result, which AddRequest::add takes
// over.
json_object *region_json(const DetectionRegion &r, bool with_bitmap)
{
    JsoPtr o(jso_new_obj());
    if (!o)
        return nullptr;
    int failed = jso_add_string_from_int(o.get(), "point_num", r.point_num);
    for (int k = 0; k < 16; k++) {
        char key[8];
        // Two coordinates per point: k = 5 gives 5 / 2 + 1 = 3 and an odd remainder, hence
        // "pt3_y".
        std::snprintf(key, sizeof key, "pt%d_%c", k / 2 + 1, k % 2 ? 'y' : 'x');
        failed |= jso_add_string_from_int(o.get(), key, pt_get(r, k));
    }
    if (with_bitmap)
        failed |= jso_add_string_from_int(o.get(), "activeZone_bitmap", r.activeZone_bitmap);
    return failed ? nullptr : o.release();
}

// Coordinates not set here stay 0 from the initialisation, which gives the corners (0,0),
// (10000,0), (10000,10000) and (0,10000).
DetectionRegion full_frame(uint32_t bitmap)
{
    DetectionRegion r{};
    r.point_num = 4;
    r.pt2_x = r.pt3_x = r.pt3_y = r.pt4_y = kFull;
    r.activeZone_bitmap = bitmap;
    return r;
}

// Adds the stored sections of a table to an add request; their number.
int back_up(AddRequest &a, const char *base, int max, bool with_bitmap)
{
    int n = 0;
    DetectionRegion r;
    // Stops at the first missing section. The store is only read, so this has to run before the
    // table is deleted.
    while (n < max && read_region(base, n + 1, &r)) {
        if (!a.add(region_json(r, with_bitmap)))
            return -1;
        n++;
    }
    DR_LOG(1, "[DR]%d entries back up", n);
    return n;
}

// The three full-frame AI regions (bitmaps 2, 4 and 8), appended to the
// request (made from the stored regions when there is none yet).
int modify_ai_region(AddRequest &a)
{
    // Without a request the call comes from map 1 or 2, where the stored regions must be kept.
    // After a fresh conversion the request already holds the converted rectangles and the table
    // has been emptied.
    if (!a.req) {
        if (!a.make("region_info"))
            return -1;
        const int n = back_up(a, DR_REGION_INFO_PATH, DR_MAX_REGIONS, true);
        if (n < 0)
            return -1;
        DR_LOG(1, "[DR]%d regions back up", n);
        // Deleted only now that the copies are complete; from here on the request holds the
        // regions until it is run.
        if (delete_table("detection_region", "region_info") != 0)
            return -1;
    }
    // A full list is no error: once DR_MAX_REGIONS entries are reached, the remaining full-frame
    // regions are left out.
    for (uint32_t bitmap : {2u, 4u, 8u})
        if (a.size() < DR_MAX_REGIONS && !a.add(region_json(full_frame(bitmap), true)))
            return -1;
    uint16_t map = 0;
    if (!read_map(&map))
        return -1;
    // Old flag 1 moves to the converted state and 2 to the state where the application's regions
    // rule. After a conversion from DR_MAP_NONE the flag is already DR_MAP_DONE, so neither case
    // applies.
    if (map == 1)
        write_map(DR_MAP_DONE, DS_FLAG_SAVE);
    else if (map == 2)
        write_map(DR_MAP_NEW_APP, DS_FLAG_SAVE);
    return 0;
}

// While the detection regions are the converted motion rectangles (map 4),
// they follow the motion table when the user empties it: the converted
// regions go and any other region loses its motion bit, so that no motion
// region is left anywhere. `a` receives the regions that stay (the table
// is emptied here); with a motion rectangle left, or regions the
// application set, nothing changes.
int drop_motion_regions(AddRequest &a)
{
    uint16_t map = 0;
    if (!read_map(&map) || map != DR_MAP_DONE || count_sections(MD_REGION_INFO_PATH, 32) != 0)
        return 0;
    AddRequest keep;
    if (!keep.make("region_info"))
        return -1;
    bool changed = false;
    DetectionRegion r;
    for (int n = 1; n <= DR_MAX_REGIONS && read_region(DR_REGION_INFO_PATH, n, &r); n++) {
        // A region with the motion bit alone disappears; one with the motion bit and bit 2 stays
        // with bitmap 2. Regions without the motion bit are copied unchanged.
        if (r.activeZone_bitmap & DR_BITMAP_MOTION) {
            changed = true;
            r.activeZone_bitmap &= ~(uint32_t)DR_BITMAP_MOTION;
            if (!r.activeZone_bitmap)
                continue;
        }
        if (!keep.add(region_json(r, true)))
            return -1;
    }
    // Nothing had the motion bit, so the table is left alone and `a` stays empty, which keeps the
    // callers from running a request.
    if (!changed)
        return 0;
    DR_LOG(1, "[DR]motion table empty: %d regions stay", (int)keep.size());
    if (delete_table("detection_region", "region_info") != 0)
        return -1;
    // When no region stays, the request has no entries; callers check size() and the table remains
    // empty.
    a = std::move(keep);
    return 0;
}

// The conversion step; `a` receives the request to run (may stay empty).
int map_check(AddRequest &a)
{
    uint16_t map = 0;
    if (!read_map(&map))
        return -1;
    DR_LOG(1, "[DR]read flag %d", (int)map);
    if (map == DR_MAP_NONE) {
        MotionRegion m{};
        const std::string first = numbered(MD_REGION_INFO_PATH, 1);
        // The conversion needs at least one motion rectangle. Stopping before the flag is written
        // leaves DR_MAP_NONE in place, so a later run can try again.
        if (ds_read(first.c_str(), &m, sizeof m) == 0) {
            DR_LOG(3, "[DR]ds read %s error", first.c_str());
            return -1;
        }
        DR_LOG(1, "[DR]flag set maped");
        write_map(DR_MAP_DONE, 0);
        if (delete_table("detection_region", "region_info") != 0)
            return -1;
        if (!a.make("region_info"))
            return -1;
        // Rectangles are taken in order up to the first gap, at most 32.
        for (int n = 1; n <= 32; n++) {
            if (ds_read(numbered(MD_REGION_INFO_PATH, n).c_str(), &m, sizeof m) == 0)
                break;
            // Turns origin and size into corners, clockwise from the top left: x 1000, y 2000,
            // width 3000 and height 4000 give (1000,2000), (4000,2000), (4000,6000) and
            // (1000,6000).
            DetectionRegion r{};
            r.point_num = 4;
            r.pt1_x = m.x_coor;
            r.pt1_y = m.y_coor;
            r.pt2_x = (uint32_t)m.x_coor + m.width;
            r.pt2_y = m.y_coor;
            r.pt3_x = (uint32_t)m.x_coor + m.width;
            r.pt3_y = (uint32_t)m.y_coor + m.height;
            r.pt4_x = m.x_coor;
            r.pt4_y = (uint32_t)m.y_coor + m.height;
            r.activeZone_bitmap = DR_BITMAP_MOTION;
            if (!a.add(region_json(r, true)))
                return -1;
        }
        return modify_ai_region(a);
    }
    // Flags 1 and 2 mean that the stored regions need no conversion from motion rectangles, only
    // the AI regions added.
    if (map & 0x3)
        return modify_ai_region(a);
    // Once the application's regions rule, the motion rectangles are removed so that the two
    // sources cannot disagree.
    if (map == DR_MAP_NEW_APP)
        return delete_table("motion_detection", "region_info") == 0 ? 0 : -1;
    if (map == DR_MAP_DONE)
        return drop_motion_regions(a);
    return 0;
}

// The intrusion regions derived from the regions marked with bit 32.
int map_check_reverse(JsoPtr &out)
{
    uint16_t map = 0;
    if (!read_map(&map) || map != DR_MAP_NEW_APP)
        return 0;
    DetectionRegion r;
    if (!read_region(DR_REGION_INFO_PATH, 1, &r)) {
        DR_LOG(3, "[DR]ds read %s error", numbered(DR_REGION_INFO_PATH, 1).c_str());
        return -1;
    }
    JsoPtr req(jso_from_string("{\"method\":\"do\",\"intrusion_detection\":{\"add_regions\":{\"region_info\":[]}}}"));
    if (!req)
        return DS_ERR_ILLEGAL_METHOD;
    // list belongs to req and stays valid as long as req holds the tree.
    json_object *list = jso_get(jso_get(jso_get(req.get(), "intrusion_detection"), "add_regions"), "region_info");
    size_t added = 0;
    for (int n = 1; n <= DR_MAX_REGIONS && read_region(DR_REGION_INFO_PATH, n, &r); n++) {
        // Only four-point regions are carried over, since the entry built below has just pt1 to
        // pt4.
        if (!(r.activeZone_bitmap & DR_BITMAP_INTRUSION) || r.point_num != 4)
            continue;
        JsoPtr e(jso_new_obj());
        if (!e)
            return DS_ERR_ILLEGAL_METHOD;
        int failed = 0;
        for (int k = 0; k < 8; k++) {
            char key[8];
            std::snprintf(key, sizeof key, "pt%d_%c", k / 2 + 1, k % 2 ? 'y' : 'x');
            failed |= jso_add_string_from_int(e.get(), key, pt_get(r, k));
        }
        // The bitwise | runs the three additions even if one fails and leaves a non-zero result
        // for the check below.
        failed |= jso_add_string(e.get(), "sensitivity", "50") | jso_add_string(e.get(), "threshold", "0") |
                  jso_add_string(e.get(), "percentage", "1");
        if (failed || jso_array_add(list, e.get()) != 0) {
            DR_LOG(3, "[DR]ADD INTRUSION_DETECTION STRING ERROR");
            return DS_ERR_INTERNAL;
        }
        DR_LOG(1, "[DR]NEW package json is %s", json_object_to_json_string(e.get()));
        // The array has taken the entry over, so e must let go of it or it would be freed twice.
        e.release();
        added++;
    }
    // Without a marked region no request is made, so the intrusion module is not asked to store an
    // empty list.
    if (!added) {
        DR_LOG(3, "[DR]read id region info from detection_region error.");
        return DS_ERR_INTERNAL;
    }
    out = std::move(req);
    return 0;
}

// Both callers ignore the result: missing intrusion regions do not undo regions that were already
// stored.
int run_derivation()
{
    JsoPtr req;
    const int rc = map_check_reverse(req);
    if (rc == 0 && req)
        return alarm_run_request(req.get());
    return rc;
}

// ---------------------------------------------------------------- actions

// A member as a number: an integer, or a string of decimal digits.
bool get_num(json_object *o, const char *key, int64_t *out)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(o, key, &v) || !v)
        return false;
    if (json_object_is_type(v, json_type_int))
        return jso_get_int(v, out) == 0;
    if (!json_object_is_type(v, json_type_string))
        return false;
    const char *s = json_object_get_string(v);
    // Ten digits are at most 9999999999, which fits 64 bits, so strtoll cannot overflow; the
    // callers check the range.
    if (!s || !*s || std::strlen(s) > 10)
        return false;
    for (const char *c = s; *c; c++)
        if (*c < '0' || *c > '9')
            return false;
    *out = std::strtoll(s, nullptr, 10);
    return true;
}

// Tells an absent or null member from one that exists but is no number, a difference get_num does
// not show.
bool present(json_object *o, const char *key)
{
    json_object *v = nullptr;
    return json_object_object_get_ex(o, key, &v) && v;
}

// One entry of an action: its stored form, or the error (-40209).
int check_entry(json_object *e, bool custom, DetectionRegion *out)
{
    if (!e || !json_object_is_type(e, json_type_object)) {
        DR_LOG(3, "[DR]PARAM ERROR");
        return DS_ERR_UNSUPPORTED;
    }
    int64_t num = 0, pt[16] = {};
    static const char *const k_keys[16] = {"pt1_x", "pt1_y", "pt2_x", "pt2_y", "pt3_x", "pt3_y", "pt4_x", "pt4_y",
                                           "pt5_x", "pt5_y", "pt6_x", "pt6_y", "pt7_x", "pt7_y", "pt8_x", "pt8_y"};
    // Points 1 to 4 are required whatever point_num says; the loop stops at the first one missing.
    bool ok = get_num(e, "point_num", &num);
    for (int k = 0; k < 8 && ok; k++)
        ok = get_num(e, k_keys[k], &pt[k]);
    if (!ok) {
        DR_LOG(3, "[DR]PARAM ERROR");
        return DS_ERR_UNSUPPORTED;
    }
    int64_t bitmap = 0;
    if (custom) {
        if (!get_num(e, "activeZone_bitmap", &bitmap)) {
            DR_LOG(3, "[DR]PARAM [activeZone_bitmap] ERROR");
            return DS_ERR_UNSUPPORTED;
        }
        // The application may not set the intrusion bit through these actions.
        if (bitmap & DR_BITMAP_INTRUSION) {
            DR_LOG(3, "[DR]PARAM [activeZone_bitmap] not support set intrusion_detection");
            return DS_ERR_UNSUPPORTED;
        }
    }
    bool have[8] = {true, true, true, true, false, false, false, false};
    for (int k = 4; k < 8; k++) {
        const bool both = get_num(e, k_keys[2 * k], &pt[2 * k]) && get_num(e, k_keys[2 * k + 1], &pt[2 * k + 1]);
        have[k] = both && pt[2 * k] <= kFull && pt[2 * k + 1] <= kFull;
        // k counts from 0, so with point_num 5 a missing or too large pt5 (k = 4) is an error,
        // while pt6 (k = 5) is left to the check of unused points below.
        if (!have[k] && num > k) {
            DR_LOG(3, "[DR]PARAM [pt%d] ERROR", k + 1);
            return DS_ERR_UNSUPPORTED;
        }
    }
    int32_t qx[4], qy[4];
    for (int k = 0; k < 4; k++) {
        // Values above 10000 become -1 before they are narrowed to 32 bits; 4294967296 would
        // otherwise turn into 0 and look like the picture's edge.
        qx[k] = pt[2 * k] > kFull ? -1 : (int32_t)pt[2 * k];
        qy[k] = pt[2 * k + 1] > kFull ? -1 : (int32_t)pt[2 * k + 1];
    }
    if (!is_valid_quadrangle(qx, qy)) {
        DR_LOG(3, "[DR]IPC_RECT_ERR");
        return DS_ERR_UNSUPPORTED;
    }
    if (num < 4 || num > 8) {
        DR_LOG(3, "[DR]point_num is not in valid range");
        return DS_ERR_UNSUPPORTED;
    }
    if (custom && bitmap > DR_BITMAP_MAX) {
        DR_LOG(3, "[DR]activeZone_bitmap is not in valid range");
        return DS_ERR_UNSUPPORTED;
    }
    // Points past point_num may be absent or 0. With point_num 5 a pt6_x of "0" is accepted, one
    // of "12" refused.
    for (int k = (int)num; k < 8; k++) {
        int64_t x = 0, y = 0;
        const bool bad = (present(e, k_keys[2 * k]) && (!get_num(e, k_keys[2 * k], &x) || x != 0)) ||
                         (present(e, k_keys[2 * k + 1]) && (!get_num(e, k_keys[2 * k + 1], &y) || y != 0));
        if (bad) {
            DR_LOG(3, "[DR]Invalid signal [pt%d].", k + 1);
            return DS_ERR_UNSUPPORTED;
        }
    }
    *out = DetectionRegion{};
    out->point_num = (uint32_t)num;
    // Copies the first point_num points; the others stay 0 from the fresh record above.
    for (int k = 0; k < 2 * (int)num; k++)
        pt_set(*out, k, (uint32_t)pt[k]);
    out->activeZone_bitmap = (uint32_t)bitmap;
    return 0;
}

int add_regions_common(json_object *params, bool active)
{
    const char *own = active ? "region_info" : "global_region_info";
    const size_t own_max = active ? DR_MAX_REGIONS : DR_MAX_GLOBAL_REGIONS;
    if (!params || !json_object_is_type(params, json_type_object)) {
        DR_LOG(3, "[DR]Invalid params.");
        return DS_ERR_UNSUPPORTED;
    }
    // The action's own list must be present, yet the list stored below is the one the mode
    // selects. With a mode other than 1, add_active_regions therefore needs "global_region_info"
    // in its parameters as well.
    json_object *own_list = jso_get(params, own);
    if (!own_list || !json_object_is_type(own_list, json_type_array)) {
        DR_LOG(3, "[DR]Invalid signal.");
        return DS_ERR_UNSUPPORTED;
    }
    if (jso_array_length(own_list) > own_max) {
        DR_LOG(3, "[DR]region is over supported.");
        return DR_ERR_TOO_MANY;
    }
    DR_LOG(1, "[DR]construct add json.");
    uint32_t mode = 0;
    if (!read_mode(&mode)) {
        DR_LOG(3, "[DR]Mode status Parameter could not be NULL.");
        return DS_ERR_INTERNAL;
    }
    const bool custom = mode == 1;
    const char *table = custom ? "region_info" : "global_region_info";
    const char *base = custom ? DR_REGION_INFO_PATH : DR_GLOBAL_REGION_INFO_PATH;
    const int max = custom ? DR_MAX_REGIONS : DR_MAX_GLOBAL_REGIONS;
    // Taken before anything is deleted, so that the old regions can be put back if the new ones
    // are refused by the store.
    AddRequest recover;
    if (!recover.make(table) || back_up(recover, base, max, custom) < 0)
        return DS_ERR_INTERNAL;
    json_object *list = jso_get(params, table);
    if (!list || !json_object_is_type(list, json_type_array))
        return DS_ERR_SECTION_NOT_FOUND;
    if (jso_array_length(list) > (size_t)max) {
        DR_LOG(3, "[DR]region is over supported.");
        return DR_ERR_TOO_MANY;
    }
    AddRequest add;
    if (!add.make(table))
        return DS_ERR_INTERNAL;
    // Checking the entire list before the table is deleted means that one bad entry leaves the
    // stored regions as they were.
    for (size_t i = 0; i < jso_array_length(list); i++) {
        DetectionRegion r;
        const int rc = check_entry(jso_array_get_idx(list, i), custom, &r);
        if (rc != 0)
            return rc;
        if (!add.add(region_json(r, custom)))
            return DS_ERR_INTERNAL;
    }
    DR_LOG(1, "[DR]add package json is %s", json_object_to_json_string(add.req.get()));
    if (delete_table("detection_region", table) != 0)
        return DS_ERR_INTERNAL;
    DR_LOG(1, "[DR]Handle add context.");
    // An empty list simply leaves the table empty; no add request is run for it.
    const int rc = add.size() ? add.run() : 0;
    if (rc != 0) {
        // Even after a successful recovery the caller gets the error of the failed add, since the
        // new regions were not stored.
        if (recover.size() && recover.run() != 0)
            DR_LOG(3, "[DR]Recover handle ERROR.");
        return rc;
    }
    if (active) {
        delete_table("motion_detection", "region_info");
        // Must come before run_derivation, which does nothing unless the flag is DR_MAP_NEW_APP.
        write_map(DR_MAP_NEW_APP, DS_FLAG_SAVE);
        DR_LOG(1, "[DR]flag set new_app");
        run_derivation();
    }
    return 0;
}

// ---------------------------------------------------------------- module

const uint32_t k_restart_ids[] = {MSG_MD_REGION_RESTART,   MSG_PD_REGION_RESTART,   MSG_VD_REGION_RESTART,
                                  MSG_PTD_REGION_RESTART,  MSG_PKGD_REGION_RESTART, MSG_ID_REGION_RESTART};
// Same order as k_restart_ids: dr_reload uses one index for both arrays.
const char *const k_restart_logs[] = {"[DR]MD SEND MSG!.",  "[DR]PD SEND MSG!.",   "[DR]VD SEND MSG!.",
                                      "[DR]PTD SEND MSG!.", "[DR]PKGD SEND MSG!.", "[DR]ID SEND MSG!."};

void mirror_regions(uint32_t old_type, uint32_t new_type)
{
    uint32_t mode = 0;
    if (!read_mode(&mode)) {
        DR_LOG(3, "[DR]Mode status Parameter could not be NULL.");
        return;
    }
    const char *base = mode == 1 ? DR_REGION_INFO_PATH : DR_GLOBAL_REGION_INFO_PATH;
    const int max = mode == 1 ? DR_MAX_REGIONS : DR_MAX_GLOBAL_REGIONS;
    bool wrote = false;
    for (int n = 1; n <= max; n++) {
        DetectionRegion r;
        // Unlike count_sections this goes on after a gap, so a missing section does not keep later
        // regions from being mirrored.
        if (!read_region(base, n, &r))
            continue;
        // The points are addressed by index, so a larger count would run past pt8_y into the
        // bitmap and beyond the record.
        if (r.point_num < 4 || r.point_num > 8)
            continue;
        for (uint32_t k = 0; k < r.point_num; k++) {
            const uint32_t px = pt_get(r, 2 * (int)k), py = pt_get(r, 2 * (int)k + 1);
            // Limited before the cast to 16 bits, where 65536 would become 0.
            uint16_t x = (uint16_t)(px > kFull ? kFull : px), y = (uint16_t)(py > kFull ? kFull : py);
            // The first flip takes the point out of the old mirroring, the second puts it into the
            // new one. This relies on region_flip undoing itself when applied twice with the same
            // type.
            region_flip(old_type, &x, &y);
            region_flip(new_type, &x, &y);
            pt_set(r, 2 * (int)k, x);
            pt_set(r, 2 * (int)k + 1, y);
        }
        wrote |= ds_write(numbered(base, n).c_str(), &r, sizeof r) != 0;
    }
    // The new mirror type is saved with the change that brought it; the
    // points must be saved too, or a restart finds the new type over points
    // of the old one.
    if (wrote)
        ds_save_usr_cfg();
}

// A failed registration is logged but does not stop the module from starting.
int dr_init()
{
    if (ds_register_action_ex("detection_region", "add_active_regions", add_dr_regions, DS_ALLOW_DEFAULT) != 0 ||
        ds_register_action_ex("detection_region", "add_global_regions", add_global_dr_regions, DS_ALLOW_DEFAULT) !=
            0)
        DR_LOG(3, "[DR]register actions failed");
    msg_attach_handler(MSG_PROCESS_STATE, dr_start_done_handle);
    DR_LOG(1, "[DR]dr init over.");
    return 0;
}

int dr_start()
{
    uint32_t t = 0;
    if (alarm_read_flip_type(&t) != 0) {
        DR_LOG(3, "[DR]read_flip_type error");
        return 0;
    }
    // Reference for dr_reload, which mirrors the stored points when the type read later differs
    // from this one. If the read above fails, the old value stays.
    g_flip = t;
    DR_LOG(1, "[DR]DR start over");
    return 0;
}

int dr_stop()
{
    // Undoes the attachment made in dr_init.
    msg_detach_handler(MSG_PROCESS_STATE, dr_start_done_handle);
    DR_LOG(1, "[DR]detectionRegion is stop!");
    return 0;
}

// "/image/switch" is watched for changes of the mirror type, the motion table because emptying or
// refilling it changes the regions here.
const ds_watch k_reload_watches[] = {
    {DR_MODE_STATUS_PATH, DS_WATCH_RELOAD},        {DR_REGION_INFO_PATH, DS_WATCH_RELOAD},
    {DR_GLOBAL_REGION_INFO_PATH, DS_WATCH_RELOAD}, {MD_REGION_INFO_PATH, DS_WATCH_RELOAD},
    {"/image/switch", DS_WATCH_RELOAD},
};
// Holds the running part under the same name as k_model below, which carries the tables and their
// check. Each is registered by its own function at the end.
const ds_module_desc k_module = {.name = "detection_region",
                                 .init = dr_init,
                                 .check = nullptr,
                                 .reload = dr_reload,
                                 .start = dr_start,
                                 .stop = dr_stop,
                                 .table_count = 0,
                                 .tables = nullptr,
                                 .watch_count = md::count(k_reload_watches),
                                 .watches = k_reload_watches};
const ds_module_desc k_model = {.name = "detection_region",
                                .init = nullptr,
                                .check = dr_check,
                                .reload = nullptr,
                                .start = nullptr,
                                .stop = nullptr,
                                .table_count = md::count(k_tables),
                                .tables = k_tables,
                                .watch_count = md::count(k_check_watches),
                                .watches = k_check_watches};

} // namespace

extern "C" int dr_check(ds_bin_area *cand)
{
    // The section holds eight points: another point count cannot be read.
    for (const auto &[base, max] : {std::pair{DR_REGION_INFO_PATH, (int)DR_MAX_REGIONS},
                                    std::pair{DR_GLOBAL_REGION_INFO_PATH, (int)DR_MAX_GLOBAL_REGIONS}})
        for (int n = 1; n <= max; n++) {
            DetectionRegion r;
            // Sections absent from the candidate, or of another size, are passed over rather than
            // refused.
            if (ds_read_from_blob(cand, numbered(base, n).c_str(), &r, sizeof r) != (int)sizeof r)
                continue;
            if (r.point_num < 4 || r.point_num > 8) {
                DR_LOG(3, "[DR]point_num is not in valid range");
                return DS_ERR_UNSUPPORTED;
            }
        }
    return 0;
}

extern "C" int dr_map_check_run(void)
{
    AddRequest a;
    const int rc = map_check(a);
    if (rc != 0)
        return rc;
    // A conversion that changes nothing leaves the request empty and counts as success.
    return a.size() ? a.run() : 0;
}

extern "C" int dr_start_done_handle(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != kStateMsgLen)
        return -1;
    const auto *b = static_cast<const uint8_t *>(data);
    // Compares the 15 characters of the name. Other states and a zero value at offset 64 are
    // ignored with 0, whereas a message of the wrong size gives -1.
    if (std::strncmp(reinterpret_cast<const char *>(b), "ORVA_START_DONE", 15) != 0 || get_le32(b + 64) == 0)
        return 0;
    DR_LOG(1, "[DR]ORVA START DONE!!!!");
    bool custom = false;
    uint16_t map = 0;
    uint32_t mode = 0;
    if (!read_map(&map)) {
        // straight to the conversion
    } else if (map & 0xc) {
        // The conversion has already taken place in one of its final forms, so the mode stays as
        // the user left it.
        DR_LOG(1, "[DR]Be latest maped, not need mode_status check");
    } else if (read_mode(&mode)) {
        // Anything but a single full-frame motion rectangle means the user drew regions, which
        // calls for custom mode. With no rectangle at all the mode is not changed.
        const int md_n = count_sections(MD_REGION_INFO_PATH, 32);
        MotionRegion m{};
        if (md_n == 0) {
            DR_LOG(3, "[DR]section num of %s cann't be 0", MD_REGION_INFO_PATH);
        } else if (md_n != 1 || ds_read(numbered(MD_REGION_INFO_PATH, 1).c_str(), &m, sizeof m) == 0 ||
                   m.x_coor != 0 || m.y_coor != 0 || m.width != kFull || m.height != kFull) {
            DR_LOG(1, "[DR]exist custom md_region,should be custom mode");
            custom = true;
        } else {
            const int dr_n = count_sections(DR_REGION_INFO_PATH, DR_MAX_REGIONS);
            if (dr_n == 0) {
                DR_LOG(3, "[DR]section num of %s cann't be 0", DR_REGION_INFO_PATH);
            } else {
                int plain = 0;
                for (int n = 1; n <= dr_n && !custom; n++) {
                    DetectionRegion r;
                    if (!read_region(DR_REGION_INFO_PATH, n, &r))
                        break;
                    // Regions marked for intrusion alone do not count as a sign of custom
                    // settings.
                    if (r.activeZone_bitmap == DR_BITMAP_INTRUSION)
                        continue;
                    plain++;
                    if (!is_full_frame(r)) {
                        DR_LOG(1, "[DR]exist custom detect_region,should be custom mode");
                        custom = true;
                    }
                }
                // Full-frame regions count as untouched settings in two forms: four with flag 0,
                // or one with flag 1 or 2. Any other number means the user changed them.
                if (!custom && !((plain == 4 && map == 0) || (plain == 1 && (map & 0x3))))
                    custom = true;
            }
        }
        // Mode 1 is written only when it is not already set, which saves a needless write to the
        // configuration.
        if (custom && mode != 1) {
            uint8_t v[4];
            put_le32(v, 1);
            ds_advanced_write(DR_MODE_STATUS_PATH, v, sizeof v, DS_FLAG_SAVE);
        }
    }
    // The conversion goes first, because it may set the flag that the derivation tests and
    // rewrites the regions it reads.
    dr_map_check_run();
    run_derivation();
    return 0;
}

extern "C" int dr_reload(ds_change_notice *notice)
{
    if (alarm_in_notice(notice, "/image/switch")) {
        uint32_t t = 0;
        // The switch section can change without the mirror type changing; the points are rewritten
        // only for a new type, since mirroring them again would move them.
        if (alarm_read_flip_type(&t) == 0 && t != g_flip) {
            mirror_regions(g_flip, t);
            g_flip = t;
        }
    }
    if (alarm_in_notice(notice, MD_REGION_INFO_PATH) && count_sections(MD_REGION_INFO_PATH, 32) == 0) {
        // Every motion rectangle deleted. After the conversion and the
        // region actions, which delete them themselves, the map says the
        // application's regions rule and nothing changes; over converted
        // rectangles, the user's empty table holds here too.
        AddRequest a;
        if (drop_motion_regions(a) == 0 && a.size())
            a.run();
    } else if (alarm_in_notice(notice, MD_REGION_INFO_PATH)) {
        // Motion rectangles set again (by an older client): convert anew.
        write_map(DR_MAP_NONE, 0);
        // New motion rectangles are custom regions, so the mode must be 1 for the converted
        // regions to be the ones in use.
        uint32_t mode = 0;
        if (read_mode(&mode) && mode != 1) {
            uint8_t v[4];
            put_le32(v, 1);
            ds_write(DR_MODE_STATUS_PATH, v, sizeof v);
        }
        // Saves the reset flag and the mode together, before the conversion moves the flag on.
        ds_save_usr_cfg();
        dr_map_check_run();
    }
    // Sent on each reload, after the tables have been brought up to date, so that the detectors do
    // not read regions about to be replaced.
    for (size_t i = 0; i < std::size(k_restart_ids); i++) {
        region_update_send(k_restart_ids[i], REGION_UPDATE_REGIONS);
        DR_LOG(1, "%s", k_restart_logs[i]);
    }
    DR_LOG(1, "[DR]detectionRegion is reload!");
    return 0;
}

extern "C" int add_dr_regions(ds_request *, json_object *params)
{
    DR_LOG(1, "[DR]detectionRegion is start");
    return add_regions_common(params, true);
}

extern "C" int add_global_dr_regions(ds_request *, json_object *params) { return add_regions_common(params, false); }

extern "C" void detection_region_models_register(void) { models_register_module("detection_region", &k_model); }

// The program cannot go on without this module. stdout is flushed first because abort need not
// write out buffered text.
extern "C" void detection_region_register(void)
{
    if (!ds_register_module("detection_region", &k_module)) {
        std::printf("ASSERT %s failed.\n", "NULL != module_node");
        std::fflush(stdout);
        std::abort();
    }
}

// The bitwise | makes sure both functions run whatever either returns.
extern "C" int dr_test_start(void) { return dr_init() | dr_start(); }
extern "C" int dr_test_stop(void) { return dr_stop(); }
