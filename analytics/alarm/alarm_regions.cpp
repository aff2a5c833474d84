// The region-replacing actions of the detectors: "add_regions" of
// intrusion_detection, linecrossing_detection, parking_detection and
// people_detection, and "add_md_regions" of motion_detection.
//
// Every entry is checked before anything is deleted. The stored regions are
// kept in a recovery request, the table is emptied and the new regions are
// added through the front end with root rights; when the store refuses the
// add (a full table, for example), the recovery request puts the previous
// regions back and the answer is the add's error code.
//
// Threads: the front end calls the actions on the event loop.
#include <json-c/json.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "analytics/alarm/alarm_common.h"
#include "analytics/alarm/alarm_models.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/datastore/ds_request.h"
#include "platform/alarm_utils.h"
#include "platform/bytes.h"
#include "platform/jso.h"
#include "platform/msg.h"

#define RG_LOG(level, ...) msg_debug(18, 61, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// Says how entry_from_record turns a stored field into JSON: K_DBL is an eight-byte double, K_SW a
// 32-bit word that gives "on" for any nonzero value, and K_DIR a 32-bit index into k_dir_names.
enum Kind { K_U8, K_U16, K_DBL, K_SW, K_DIR };

// Ties a JSON key to a byte offset in the stored region. A change to a region's layout must be
// carried into its table, or the recovery request would put back wrong values.
struct Field {
    const char *name;
    Kind kind;
    uint32_t off;
};

// The position is the stored value: 0 is AtoB, 1 is BtoA, 2 is both. entry_from_record indexes
// this array with the stored word, so the order must not change.
const char *const k_dir_names[] = {"AtoB", "BtoA", "both"};

// Holds what differs between the four detectors, so that add_regions can serve them all. check
// gives 0 or the error code to answer; restart runs only after the store has taken the new
// regions.
struct RegionMember {
    const char *tag;
    const char *model;
    const char *first_path;   // region_info_1
    const char *path_prefix;  // region_info_
    // May be above table_size. With 8 and 4, as for intrusion_detection, a list of five passes the
    // count check and it is left to the store to refuse the add.
    int max_entries;          // the action's limit
    int table_size;           // sections the table holds
    // add_regions reads a record of this size into a 96-byte buffer, so a larger region type needs
    // a larger buffer there.
    uint32_t region_size;
    const Field *fields;      // stored fields carried by the recovery request
    size_t field_count;
    int (*check)(json_object *entry);
    int (*restart)(void);
};

// ---- entry checks

bool get_int(json_object *e, const char *key, int64_t *v) { return jso_obj_get_int(e, key, v) == 0; }

// The four corners as integers; false when one is missing.
bool get_points(json_object *e, int n, int32_t *x, int32_t *y)
{
    // n is 4 for a region and 2 for a crossing line. On a false return x and y may be filled only
    // in part, so callers must not use them.
    for (int i = 0; i < n; i++) {
        char kx[8], ky[8];
        std::snprintf(kx, sizeof kx, "pt%d_x", i + 1);
        std::snprintf(ky, sizeof ky, "pt%d_y", i + 1);
        int64_t vx, vy;
        if (!get_int(e, kx, &vx) || !get_int(e, ky, &vy))
            return false;
        // A value that does not fit in 32 bits becomes -1 instead of being cut to a number that
        // might look valid: 4294967396 would be cut to 100. For a crossing line the -1 then fails
        // the range check.
        x[i] = vx < INT32_MIN || vx > INT32_MAX ? -1 : static_cast<int32_t>(vx);
        y[i] = vy < INT32_MIN || vy > INT32_MAX ? -1 : static_cast<int32_t>(vy);
    }
    return true;
}

// A switch that may be missing and must otherwise be "on" or "off".
bool optional_switch(json_object *e, const char *key)
{
    json_object *v = jso_get(e, key);
    if (!v)
        return true;
    const char *s = jso_get_string_origin(v);
    return s && (std::strcmp(s, "on") == 0 || std::strcmp(s, "off") == 0);
}

// Returns the code of the first failing test, so the order decides the answer when several values
// are wrong: a bad shape together with sensitivity 0 gives ALARM_ERR_REGION.
int check_id_entry(json_object *e)
{
    int32_t x[4], y[4];
    int64_t sens, thr, pct;
    if (!get_points(e, 4, x, y) || !get_int(e, "sensitivity", &sens) || !get_int(e, "threshold", &thr) ||
        !get_int(e, "percentage", &pct)) {
        RG_LOG(2, "[ID]Invalid signal.");
        return DS_ERR_UNSUPPORTED;
    }
    if (!is_valid_quadrangle(x, y)) {
        RG_LOG(2, "[ID]Invalid is_valid_quadrangle.");
        return ALARM_ERR_REGION;
    }
    if (sens < 1 || sens > 100) {
        RG_LOG(2, "[ID]Invalid sensitivity.");
        return ALARM_ERR_SENSITIVITY;
    }
    if (thr < 0 || thr > 10) {
        RG_LOG(2, "[ID]Invalid threshold.");
        return ALARM_ERR_THRESHOLD;
    }
    if (pct < 0 || pct > 100) {
        RG_LOG(2, "[ID]Invalid percentage.");
        return ALARM_ERR_PERCENTAGE;
    }
    for (const char *k : {"people_enabled", "vehicle_enabled", "non_vehicle_enabled", "ebike_enabled",
                          "constant_alarm_enabled"}) {
        if (!optional_switch(e, k)) {
            RG_LOG(2, "[ID]Invalid %s.", k);
            return ALARM_ERR_REGION;
        }
    }
    return 0;
}

int check_cd_entry(json_object *e)
{
    int32_t x[2], y[2];
    int64_t sens;
    if (!get_points(e, 2, x, y) || !get_int(e, "sensitivity", &sens)) {
        RG_LOG(2, "[CD]Invalid signal.");
        return DS_ERR_UNSUPPORTED;
    }
    for (int i = 0; i < 2; i++)
        if (x[i] < 0 || x[i] > REGION_COORD_MAX || y[i] < 0 || y[i] > REGION_COORD_MAX)
            return ALARM_ERR_REGION;
    if (sens < 1 || sens > 100)
        return ALARM_ERR_SENSITIVITY;
    const char *dir = jso_obj_get_string_origin(e, "direction");
    bool known = false;
    // Five characters take in the four letters and the closing zero, so the match is exact: "AtoB"
    // passes, "AtoBx" does not. A missing direction leaves known false and is refused.
    for (const char *d : k_dir_names)
        known |= dir && std::strncmp(dir, d, 5) == 0;
    if (!known) {
        RG_LOG(2, "[CD]derection wrong");
        return ALARM_ERR_DIRECTION;
    }
    for (const char *k : {"people_enabled", "vehicle_enabled", "non_vehicle_enabled"})
        if (!optional_switch(e, k))
            return ALARM_ERR_REGION;
    return 0;
}

int check_pkd_entry(json_object *e)
{
    int32_t x[4], y[4];
    int64_t sens, thr;
    if (!get_points(e, 4, x, y) || !get_int(e, "sensitivity", &sens) || !get_int(e, "threshold", &thr)) {
        RG_LOG(2, "[PKD]Invalid signal.");
        return DS_ERR_UNSUPPORTED;
    }
    if (!is_valid_quadrangle(x, y))
        return ALARM_ERR_RECT;
    if (sens < 1 || sens > 100 || thr < 5 || thr > 20)
        return ALARM_ERR_SENSITIVITY;
    return 0;
}

// Only the corners are checked; k_people_fields carries no sensitivity, threshold or switches
// either.
int check_people_entry(json_object *e)
{
    int32_t x[4], y[4];
    if (!get_points(e, 4, x, y)) {
        RG_LOG(2, "[HSR]Invalid signal.");
        return DS_ERR_UNSUPPORTED;
    }
    if (!is_valid_quadrangle(x, y)) {
        RG_LOG(2, "[HSR]IPC_RECT_ERR");
        return ALARM_ERR_RECT;
    }
    return 0;
}

// Takes the byte offsets as x then y for corners 1 to 4. In k_id_fields the fifth number, 12, is
// therefore the offset of pt3_x.
#define PTS(a, b, c, d, e, f, g, h)                                                                                  \
    {"pt1_x", K_U16, a}, {"pt1_y", K_U16, b}, {"pt2_x", K_U16, c}, {"pt2_y", K_U16, d}, {"pt3_x", K_U16, e},       \
        {"pt3_y", K_U16, f}, {"pt4_x", K_U16, g}, {"pt4_y", K_U16, h}
// The offsets do not rise in list order: non_vehicle_enabled sits at 64, behind ebike_enabled at
// 56 and constant_alarm_enabled at 60. add_regions reads those last two offsets directly, so a
// change must be made in both places.
const Field k_id_fields[] = {
    {"id", K_U8, 0}, PTS(4, 6, 8, 10, 12, 14, 16, 18), {"sensitivity", K_U8, 2}, {"threshold", K_U8, 1},
    {"percentage", K_U8, 3}, {"position_pan", K_DBL, 24}, {"position_tilt", K_DBL, 32},
    {"position_zoom", K_DBL, 40}, {"people_enabled", K_SW, 48}, {"vehicle_enabled", K_SW, 52},
    {"non_vehicle_enabled", K_SW, 64}, {"ebike_enabled", K_SW, 56}, {"constant_alarm_enabled", K_SW, 60},
};
const Field k_cd_fields[] = {
    {"id", K_U8, 0},          {"pt1_x", K_U16, 2},         {"pt1_y", K_U16, 4},         {"pt2_x", K_U16, 6},
    {"pt2_y", K_U16, 8},      {"sensitivity", K_U8, 1},    {"position_pan", K_DBL, 16}, {"position_tilt", K_DBL, 24},
    {"position_zoom", K_DBL, 32}, {"direction", K_DIR, 40}, {"people_enabled", K_SW, 44},
    {"vehicle_enabled", K_SW, 48}, {"non_vehicle_enabled", K_SW, 52},
};
// Here the corners come first and id sits at 40, so the first byte of a record is not its id in
// every region type.
const Field k_pkd_fields[] = {
    {"id", K_U8, 40},           PTS(0, 2, 4, 6, 8, 10, 12, 14), {"sensitivity", K_U8, 41}, {"threshold", K_U8, 42},
    {"position_pan", K_DBL, 16}, {"position_tilt", K_DBL, 24},  {"position_zoom", K_DBL, 32},
};
// mirror_changed in the hsr module reaches the same corner offsets, 2 to 16, by arithmetic; a
// changed layout must be followed there too.
const Field k_people_fields[] = {
    {"id", K_U8, 0}, PTS(2, 4, 6, 8, 10, 12, 14, 16), {"position_pan", K_DBL, 24}, {"position_tilt", K_DBL, 32},
    {"position_zoom", K_DBL, 40},
};
#undef PTS

int people_restart() { return region_update_send(0x80d8, REGION_UPDATE_REGIONS) == 0 ? 0 : -1; }

// add_regions recognises the intrusion case by this object's address, so it must be passed by
// reference and not as a copy.
const RegionMember k_id = {"[ID]", "intrusion_detection", INTRUSION_REGION_PATH "_1", INTRUSION_REGION_PATH "_",
                           8, 4, sizeof(IntrusionRegion), k_id_fields, std::size(k_id_fields), check_id_entry,
                           id_region_restart};
const RegionMember k_cd = {"[CD]", "linecrossing_detection", LINECROSSING_REGION_PATH "_1",
                           LINECROSSING_REGION_PATH "_", 4, 4, sizeof(LinecrossingRegion), k_cd_fields,
                           std::size(k_cd_fields), check_cd_entry, cd_region_restart};
const RegionMember k_pkd = {"[PKD]", "parking_detection", PARKING_REGION_PATH "_1", PARKING_REGION_PATH "_", 4, 4,
                            sizeof(ParkingRegion), k_pkd_fields, std::size(k_pkd_fields), check_pkd_entry,
                            pkd_region_restart};
const RegionMember k_people = {"[HSR]", "people_detection", PEOPLE_REGION_PATH "_1", PEOPLE_REGION_PATH "_", 8, 8,
                               sizeof(PeopleRegion), k_people_fields, std::size(k_people_fields),
                               check_people_entry, people_restart};

// ---- requests

// One stored region as the JSON entry of an add request.
json_object *entry_from_record(const RegionMember &m, const uint8_t *rec)
{
    // The caller owns the result, or gets null when a field could not be added. Failures are
    // collected in one flag, so a partly filled region is not handed on to the recovery request.
    json_object *o = jso_new_obj();
    if (!o)
        return nullptr;
    int failed = 0;
    for (size_t i = 0; i < m.field_count; i++) {
        const Field &f = m.fields[i];
        switch (f.kind) {
        case K_U8: failed |= jso_add_string_from_int(o, f.name, rec[f.off]); break;
        case K_U16: failed |= jso_add_string_from_int(o, f.name, get_le16(rec + f.off)); break;
        case K_DBL: {
            double d;
            // The bytes are put together as an integer and then copied into the double, so the
            // record needs no alignment.
            uint64_t bits = get_le64(rec + f.off);
            std::memcpy(&d, &bits, sizeof d);
            failed |= jso_add_string_from_double(o, f.name, d);
            break;
        }
        case K_SW: failed |= jso_add_string(o, f.name, get_le32(rec + f.off) ? "on" : "off"); break;
        case K_DIR: {
            uint32_t v = get_le32(rec + f.off);
            // A stored word above 2 has no name. It is logged and written as "both", which keeps
            // the index inside the array and lets the region still be put back.
            if (v > 2)
                RG_LOG(2, "%sderection wrong", m.tag);
            failed |= jso_add_string(o, f.name, k_dir_names[v > 2 ? 2 : v]);
            break;
        }
        }
    }
    if (failed) {
        json_object_put(o);
        return nullptr;
    }
    return o;
}

// {"method":"add", model:{"table":"region_info","name":[],"para":[]}};
// `names` and `paras` point into it.
json_object *new_add_request(const char *model, json_object **names, json_object **paras)
{
    // req owns whatever has been attached to it, so an early return frees that part by itself.
    // Only pieces not yet attached have to be released by hand.
    JsoPtr req(jso_new_obj());
    json_object *body = jso_new_obj();
    if (!req || !body || jso_add_obj(req.get(), model, body) != 0) {
        json_object_put(body);
        return nullptr;
    }
    *names = jso_new_array();
    *paras = jso_new_array();
    if (!*names || !*paras || jso_add_string(req.get(), "method", "add") != 0 ||
        jso_add_string(body, "table", "region_info") != 0 || jso_add_obj(body, "name", *names) != 0) {
        // names belongs to body once the last call of the condition has attached it; until then it
        // must be freed here. paras is not attached at this point, so it is freed in either case.
        if (!jso_get(body, "name"))
            json_object_put(*names);
        json_object_put(*paras);
        return nullptr;
    }
    if (jso_add_obj(body, "para", *paras) != 0) {
        json_object_put(*paras);
        return nullptr;
    }
    // "method" first is not needed by the front end; order kept as built.
    return req.release();
}

int add_name(json_object *names, const char *prefix, int n)
{
    // For the prefix "region_info_" and 3 this gives "region_info_3". After a good add the array
    // owns the string.
    std::string s = std::string(prefix) + std::to_string(n);
    json_object *v = json_object_new_string(s.c_str());
    if (!v || jso_array_add(names, v) != 0) {
        json_object_put(v);
        return -1;
    }
    return 0;
}

// Replaces the stored table by the new entries; the add's result, with the
// previous regions restored when it failed.
int replace_regions(const char *model, json_object *add, json_object *recover, const char *tag)
{
    // Old and new sections share the names region_info_1 and up, so the table is emptied before
    // the add. From here on the previous regions exist only in recover, which must be complete by
    // now.
    alarm_clear_regions(model);
    int rc = alarm_run_request(add);
    if (rc == 0)
        return 0;
    RG_LOG(2, "%sadd regions refused (%d), restoring", tag, rc);
    // recover is null when nothing was stored before. If the recovery fails too, that is logged
    // and the caller still gets the add's code.
    if (recover && alarm_run_request(recover) != 0)
        RG_LOG(3, "%sRecover handle ERROR.", tag);
    return rc;
}

// Works in three stages: check the whole list, build both requests, then replace. A failure in the
// first two returns with the stored regions untouched, which is why the backup and the copies are
// made before replace_regions. An empty list passes the checks and goes on to clear the table.
int add_regions(const RegionMember &m, ds_request *req, json_object *params)
{
    (void)req;
    json_object *list = params ? jso_get(params, "region_info") : nullptr;
    if (!params || !json_object_is_type(params, json_type_object)) {
        RG_LOG(2, "%sInvalid params.", m.tag);
        return DS_ERR_UNSUPPORTED;
    }
    if (!list || !json_object_is_type(list, json_type_array)) {
        RG_LOG(2, "%sInvalid signal.", m.tag);
        return DS_ERR_UNSUPPORTED;
    }
    size_t n = json_object_array_length(list);
    if (n > static_cast<size_t>(m.max_entries)) {
        RG_LOG(2, "%sregion is over supported.", m.tag);
        return ALARM_ERR_REGION_NUM;
    }
    for (size_t i = 0; i < n; i++) {
        json_object *e = json_object_array_get_idx(list, i);
        if (!e || !json_object_is_type(e, json_type_object))
            return DS_ERR_UNSUPPORTED;
        int rc = m.check(e);
        if (rc != 0)
            return rc;
    }
    json_object *rnames, *rparas, *anames, *aparas;
    JsoPtr recover(new_add_request(m.model, &rnames, &rparas));
    JsoPtr add(new_add_request(m.model, &anames, &aparas));
    if (!recover || !add)
        return DS_ERR_INTERNAL;
    uint8_t rec[96];
    int backed = 0;
    // Backs up from region_info_1 and stops at the first section that does not read in full, so
    // the sections are taken to be numbered without gaps. With two regions stored, the third read
    // fails and backed is 2.
    for (int k = 1; k <= m.table_size; k++) {
        std::string path = std::string(m.path_prefix) + std::to_string(k);
        if (ds_read(path.c_str(), rec, m.region_size) != static_cast<int>(m.region_size))
            break;
        RG_LOG(1, "%slist is not empty, need delete and backup.", m.tag);
        json_object *e = entry_from_record(m, rec);
        // jso_array_add comes last because it hands e to the array: when an earlier step fails, e
        // is still ours to free.
        if (!e || add_name(rnames, "region_info_", k) != 0 || jso_array_add(rparas, e) != 0) {
            json_object_put(e);
            return DS_ERR_INTERNAL;
        }
        backed++;
    }
    RG_LOG(1, "%s%d entries back up", m.tag, backed);
    // The intrusion entries without the e-bike or constant-alarm switch take
    // the first stored region's.
    bool have_first = ds_read(m.first_path, rec, m.region_size) == static_cast<int>(m.region_size);
    for (size_t i = 0; i < n; i++) {
        json_object *e = nullptr;
        // params stays with the caller while the array takes ownership of what it is given, so
        // each entry is copied. New sections are numbered from 1 in list order, whatever id an
        // entry gives.
        if (json_object_deep_copy(json_object_array_get_idx(list, i), &e, nullptr) != 0 || !e ||
            add_name(anames, "region_info_", static_cast<int>(i + 1)) != 0 || jso_array_add(aparas, e) != 0) {
            json_object_put(e);
            return DS_ERR_INTERNAL;
        }
        // The array holds this same object, so e can still be filled in after it was added. rec
        // holds the first stored region from the read above and must not be overwritten in this
        // loop. A switch the entry brings itself is kept.
        if (&m == &k_id && have_first) {
            if (!jso_get(e, "ebike_enabled"))
                jso_add_string(e, "ebike_enabled", get_le32(rec + 56) ? "on" : "off");
            if (!jso_get(e, "constant_alarm_enabled"))
                jso_add_string(e, "constant_alarm_enabled", get_le32(rec + 60) ? "on" : "off");
        }
    }
    if (&m == &k_id && !have_first)
        RG_LOG(2, "[ID]ds read %s failed.", m.first_path);
    int rc = replace_regions(m.model, add.get(), backed ? recover.get() : nullptr, m.tag);
    if (rc != 0)
        return rc;
    // A failed restart becomes the action's answer although the new regions are stored by then;
    // nothing is rolled back.
    return m.restart();
}

} // namespace

extern "C" int add_id_regions(ds_request *req, json_object *params) { return add_regions(k_id, req, params); }
extern "C" int add_cd_regions(ds_request *req, json_object *params) { return add_regions(k_cd, req, params); }
extern "C" int add_pkd_regions(ds_request *req, json_object *params) { return add_regions(k_pkd, req, params); }
// hsr_init registers this as the "add_regions" action of people_detection.
extern "C" int add_people_regions(ds_request *req, json_object *params)
{
    return add_regions(k_people, req, params);
}

// "add_md_regions": rectangles within the frame, at most the device's motion
// region count.
extern "C" int add_md_regions(ds_request *req, json_object *params)
{
    if (!params || !req || !req->request)
        return DS_ERR_UNSUPPORTED;
    json_object *list = jso_get(params, "region_info");
    if (!list || !json_object_is_type(list, json_type_array))
        return DS_ERR_SECTION_NOT_FOUND;
    // The region limit is the little-endian 32-bit word at offset 336 of this record. It is read
    // anew for each call, and a short read refuses the request.
    uint8_t info[444];
    if (ds_read("/device_info/info", info, sizeof info) != static_cast<int>(sizeof info))
        return DS_ERR_INTERNAL;
    size_t n = json_object_array_length(list);
    if (n > get_le32(info + 336))
        return ALARM_ERR_MD_REGION_NUM;
    for (size_t i = 0; i < n; i++) {
        json_object *e = json_object_array_get_idx(list, i);
        int64_t x, y, w, h;
        if (!e || !get_int(e, "x_coor", &x) || !get_int(e, "y_coor", &y) || !get_int(e, "width", &w) ||
            !get_int(e, "height", &h))
            return DS_ERR_UNSUPPORTED;
        // Each value is held to 0 to 10000 before the sums are tested, so x + w cannot overflow.
        // The rectangle must also end within the frame: x 9000 with w 1500 gives 10500 and is
        // refused, while x 10000 with w 0 passes.
        if (x < 0 || y < 0 || w < 0 || h < 0 || x > 10000 || y > 10000 || w > 10000 || h > 10000 || x + w > 10000 ||
            y + h > 10000)
            return ALARM_ERR_RECT;
    }
    json_object *names, *paras;
    JsoPtr add(new_add_request("motion_detection", &names, &paras));
    if (!add)
        return DS_ERR_ILLEGAL_METHOD;
    for (size_t i = 0; i < n; i++) {
        json_object *e = nullptr;
        if (json_object_deep_copy(json_object_array_get_idx(list, i), &e, nullptr) != 0 || !e ||
            add_name(names, "region_info_", static_cast<int>(i + 1)) != 0 || jso_array_add(paras, e) != 0) {
            json_object_put(e);
            return DS_ERR_INTERNAL;
        }
    }
    // The same recovery as the detectors' actions: a refused add puts the
    // previous rectangles back.
    json_object *rnames, *rparas;
    JsoPtr recover(new_add_request("motion_detection", &rnames, &rparas));
    int backed = 0;
    for (int k = 1; recover && k <= 32; k++) {
        std::string path = std::string(MOTION_REGION_PATH "_") + std::to_string(k);
        MotionRegion r;
        if (ds_read(path.c_str(), &r, sizeof r) != static_cast<int>(sizeof r))
            break;
        // Carries the same four keys that were checked above. e is ours until jso_array_add, the
        // last step, succeeds.
        json_object *e = jso_new_obj();
        if (!e || jso_add_string_from_int(e, "x_coor", r.x_coor) || jso_add_string_from_int(e, "y_coor", r.y_coor) ||
            jso_add_string_from_int(e, "width", r.width) || jso_add_string_from_int(e, "height", r.height) ||
            add_name(rnames, "region_info_", k) != 0 || jso_array_add(rparas, e) != 0) {
            json_object_put(e);
            return DS_ERR_INTERNAL;
        }
        backed++;
    }
    return replace_regions("motion_detection", add.get(), backed ? recover.get() : nullptr, "[MD_ALARM]");
}
