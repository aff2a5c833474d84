// The PTZ rows of preset tours ("tour" module, one section per slot read
// directly), patterns and the 3D zoom of the camera-maker extension, and the
// configuration update; and the registration of all 25 PTZ pass-through
// rows. Event-loop thread only.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "core/datastore/ds.h"
#include "onvif/onvif.h"
#include "onvif/onvif_ptz.h"
#include "onvif/onvif_ptz_rows.h"
#include "onvif/onvif_ptz_walk.h"
#include "onvif/soap.h"
#include "platform/jso.h"
#include "platform/msg.h"

#include <json-c/json.h>

namespace {

// Both spaces go into the space attribute that detail() writes for the speeds of a tour spot: this
// one on tt:PanTilt, the next on tt:Zoom.
const char *const k_abs_pt = PTZ_ABS_PANTILT_SPACE;
const char *const k_abs_z = PTZ_ABS_ZOOM_SPACE;

// A short local name for the rows that check credentials themselves. Rows registered through
// AUTHED get that check from ptz_with_auth() instead.
int auth(soap *s) { return onvif_ptz_auth(s); }

// Tours and patterns need their part of the capability.
int need(soap *s, const ptz_capability **c, bool tours)
{
    // The lookup runs first, so *c is read only after it has succeeded. With tours true
    // tour_supported decides, else pattern_supported. The fault is recorded here, so a caller just
    // returns -1.
    if (!onvif_get_ptz_capability(c) || !(tours ? (*c)->capability.tour_supported : (*c)->capability.pattern_supported)) {
        onvif_ptz_no_service_fault(s);
        return -1;
    }
    return 0;
}

// {"method":"get", module:{"table":module}}: the whole table of the tours or
// of the patterns.
json_object *whole_table(const char *module)
{
    // With a null action, m is the module's own object, so the table name lands directly under the
    // module: "tour" gives {"method":"get","tour":{"table":"tour"}}.
    json_object *m = nullptr;
    json_object *request = ptz_request_new("get", module, nullptr, &m);
    jso_add_string(m, "table", module);
    return request;
}

// Keeps a token between the two halves of one row: the request builder stores it, the answer
// writer fetches it with scratch_take(). s->scratch owns a heap string, so the old one is freed
// before it is replaced, and null text just clears it. strdup matches the free used in both
// functions.
void scratch_set(soap *s, const char *text)
{
    std::free(s->scratch);
    s->scratch = text ? strdup(text) : nullptr;
}

// Copies the token out and clears the slot, so a stored token serves one answer only. Writers call
// this before anything that can fail, which keeps a token from living on after an early return. An
// empty result means that none was stored.
std::string scratch_take(soap *s)
{
    std::string t = s->scratch ? static_cast<const char *>(s->scratch) : "";
    std::free(s->scratch);
    s->scratch = nullptr;
    return t;
}

// Reads slot n from its own section, so 3 reads "/tour/tour_3". True needs both a read that
// returned data and a name that is not empty; a slot whose name is empty counts as free, and
// create_preset_tour_to_json() relies on that.
bool read_tour(int n, tour_item *out)
{
    char path[65];
    std::snprintf(path, sizeof path, "/tour/tour_%d", n);
    // Cleared first because a caller may pass an uninitialised item, and because one caller goes
    // on with the item whatever this function returns.
    std::memset(out, 0, sizeof *out);
    return ds_read(path, out, sizeof *out) > 0 && out->name[0];
}

// One tour as it is reported: slot and item come from the datastore, state from the answer of the
// "tour" module. State is 0 Idle, 1 Touring, 2 Paused; a zeroed entry is therefore an idle one.
struct TourEntry {
    uint32_t state;
    int slot;
    tour_item item;
};

// The index in k_names is the state number that detail() turns back into text. Null or an unknown
// word gives 0, the same as "Idle". For example "touring" gives 1 when nocase is set and 0 when it
// is not.
int state_of(const char *t, bool nocase)
{
    static const char *const k_names[] = {"Idle", "Touring", "Paused"};
    for (int i = 0; t && i < 3; i++)
        if (nocase ? strcasecmp(t, k_names[i]) == 0 : std::strcmp(t, k_names[i]) == 0)
            return i;
    return 0;
}

// The outer "tour" is the module, the inner one its table:
// {"tour":{"tour":[{"tour_1":{"status":...}}]}}. The array stays part of the answer, so callers do
// not release it.
json_object *tour_array(json_object *answer) { return jso_get(jso_get(answer, "tour"), "tour"); }

// The state named for "tour_N" in the answer's array; -1 when none names it.
int state_in(json_object *arr, const char *key, bool nocase)
{
    // Each element is searched for a member called key, and the first hit decides, even when its
    // status is unknown and reads as 0. That keeps "not listed" (-1) apart from "listed and idle"
    // (0), which the options row uses as a test of existence.
    for (size_t i = 0; i < jso_array_length(arr); i++) {
        json_object *m = jso_get(jso_array_get_idx(arr, i), key);
        if (m)
            return state_of(jso_obj_get_string_origin(m, "status"), nocase);
    }
    return -1;
}

// Writes one PresetTour element. An entry without a name or with a slot outside 1..tour_number_max
// writes nothing and still returns 0, so asking for an unknown tour yields an empty response
// element rather than an error. -1 means that an element or a duration could not be written.
int detail(onvif_buf *b, const TourEntry *e, const ptz_capability *c)
{
    static const char *const k_state[] = {"Idle", "Touring", "Paused"};
    if (!e || !e->item.name[0] || e->slot < 1 || static_cast<uint32_t>(e->slot) > c->capability.tour_number_max)
        return 0;
    char attrs[32], name[33];
    std::snprintf(attrs, sizeof attrs, "token=\"%d\"", e->slot);
    // Copied as 32 bytes with a terminator of its own, so a name that uses all 32 bytes still
    // ends. The spot ids below are handled the same way.
    std::memcpy(name, e->item.name, 32);
    name[32] = '\0';
    if (soap_element_begin_out(b, "tptz:PresetTour", attrs) != 0 || soap_element(b, "tt:Name", name, nullptr) != 0 ||
        soap_element_begin_out(b, "tt:Status", nullptr) != 0 ||
        soap_element(b, "tt:State", k_state[e->state > 2 ? 0 : e->state], nullptr) != 0 ||
        soap_element_end_out(b, "tt:Status") != 0 || soap_element(b, "tt:AutoStart", "true", nullptr) != 0 ||
        soap_element(b, "tt:StartingCondition", "", nullptr) != 0)
        return -1;
    // The spot's id, speeds and stay time share the index i. The list ends at the first empty id,
    // so entries behind a gap are not reported; a full list ends at PTZ_LIST_MAX.
    for (int i = 0; i < PTZ_LIST_MAX && e->item.id[i][0]; i++) {
        char id[33];
        std::memcpy(id, e->item.id[i], 32);
        id[32] = '\0';
        if (soap_element_begin_out(b, "tt:TourSpot", nullptr) != 0 ||
            soap_element_begin_out(b, "tt:PresetDetail", nullptr) != 0 ||
            soap_element(b, "tt:PresetToken", id, nullptr) != 0 || soap_element_end_out(b, "tt:PresetDetail") != 0 ||
            soap_element_begin_out(b, "tt:Speed", nullptr) != 0)
            return -1;
        // Only axes the device has are reported. The attribute text starts with the space and
        // gains x for pan and y for tilt, so a device with pan alone gets x and no y. The element
        // itself has no content.
        if (onvif_ptz_pan_tilt_present(c)) {
            char a[192] = "";
            onvif_str_append_chr(a, sizeof a, "space=\"%s\"", k_abs_pt);
            if (c->pan_present)
                onvif_str_append_chr(a, sizeof a, " x=\"%f\"", e->item.speed_pan[i]);
            if (c->tilt_present)
                onvif_str_append_chr(a, sizeof a, " y=\"%f\"", e->item.speed_tilt[i]);
            if (soap_element_begin_out(b, "tt:PanTilt", a) != 0 || soap_element_end_out(b, "tt:PanTilt") != 0)
                return -1;
        }
        if (c->zoom_present) {
            char a[160] = "";
            onvif_str_append_chr(a, sizeof a, "space=\"%s\" x=\"%f\"", k_abs_z, e->item.speed_zoom[i]);
            if (soap_element_begin_out(b, "tt:Zoom", a) != 0 || soap_element_end_out(b, "tt:Zoom") != 0)
                return -1;
        }
        char dur[32];
        if (soap_element_end_out(b, "tt:Speed") != 0 ||
            soap_xsd_duration2_only_sec(e->item.stay_time[i], dur, sizeof dur) != 0 ||
            soap_element(b, "tt:StayTime", dur, nullptr) != 0 || soap_element_end_out(b, "tt:TourSpot") != 0)
            return -1;
    }
    return soap_element_end_out(b, "tptz:PresetTour");
}

// Input of tours_body() for three responses: all tours, one tour, and the options. With options
// false the entries are written; with options true they are ignored and options_name decides
// whether there is an Options element. It lives on the stack of the writer that calls
// soap_generate_xml().
struct ToursRsp {
    const char *tag;
    const ptz_capability *c;
    std::vector<TourEntry> entries;
    bool options;
    std::string options_name;
};

// Writes the outer element named by tag in all cases, so an empty list or an unknown tour still
// gives a well-formed response.
int tours_body(onvif_buf *b, void *data)
{
    const ToursRsp *r = static_cast<const ToursRsp *>(data);
    if (soap_element_begin_out(b, r->tag, nullptr) != 0)
        return -1;
    if (r->options) {
        const ptz_capability_section &k = r->c->capability;
        // Used as a flag only: the name is not written. Empty means that the requested tour was
        // not found, and the response then stays without Options. The limits come from the
        // device's capability, not from the tour.
        if (!r->options_name.empty()) {
            char lo[32], hi[32];
            if (soap_element_begin_out(b, "tptz:Options", nullptr) != 0 ||
                soap_element(b, "tt:AutoStart", "true", nullptr) != 0 ||
                soap_element_begin_out(b, "tt:StartingCondition", nullptr) != 0 ||
                soap_element_begin_out(b, "tt:RecurringTime", nullptr) != 0 ||
                soap_element_int_type(b, "tt:Min", k.tour_stay_time_range[0], nullptr) != 0 ||
                soap_element_int_type(b, "tt:Max", k.tour_stay_time_range[1], nullptr) != 0 ||
                soap_element_end_out(b, "tt:RecurringTime") != 0 ||
                soap_xsd_duration2_only_sec(k.tour_recurring_duration_range[0], lo, sizeof lo) != 0 ||
                soap_xsd_duration2_only_sec(k.tour_recurring_duration_range[1], hi, sizeof hi) != 0 ||
                soap_element_begin_out(b, "tt:RecurringDuration", nullptr) != 0 ||
                soap_element(b, "tt:Min", lo, nullptr) != 0 || soap_element(b, "tt:Max", hi, nullptr) != 0 ||
                soap_element_end_out(b, "tt:RecurringDuration") != 0 ||
                soap_element_end_out(b, "tt:StartingCondition") != 0 || soap_element_end_out(b, "tptz:Options") != 0)
                return -1;
        }
    } else {
        for (const TourEntry &e : r->entries)
            if (detail(b, &e, r->c) != 0)
                return -1;
    }
    return soap_element_end_out(b, r->tag);
}

// A decimal PresetTourToken: 0 with n set (0 when none), 1 for a token that
// is no number, -1 for a reader error.
int tour_token(soap *s, int *n, char *text, size_t size, char *operation)
{
    *n = 0;
    // Emptied up front, so the caller can tell a request without a token element from one whose
    // token is no number.
    if (text)
        text[0] = '\0';
    int bad = 0;
    int r = ptz_walk_start_tags(s, [&](ptz_walk &w, const char *tag, int end) -> int {
        if (soap_tag_compare(tag, "PresetTourToken")) {
            char v[128];
            if (ptz_walk_value(&w, end, v, sizeof v) != 0)
                return -1;
            int t = 0;
            // The last token element wins, since each one sets both bad and *n again. "3" gives n
            // 3 and bad 0; "abc" gives n 0 and bad 1.
            if (onvif_string_to_int(v, &t) != 0) {
                bad = 1;
                *n = 0;
            } else {
                bad = 0;
                *n = t;
            }
            // The text is kept whether or not it was a number.
            if (text)
                std::snprintf(text, size, "%s", v);
        } else if (operation && soap_tag_compare(tag, "Operation")) {
            if (ptz_walk_text_cut(&w, end, operation, 32) != 0)
                return -1;
        }
        return 0;
    });
    // A reader error outranks a bad number. Callers that test for less than 0 let a bad number
    // through with n at 0, and their range check then refuses it with the NoToken fault.
    return r != 0 ? r : bad;
}

} // namespace

// ---- tours

namespace {

int get_preset_tours_to_json(soap *s, json_object **request)
{
    const ptz_capability *c = nullptr;
    if (auth(s) != 0 || need(s, &c, true) != 0)
        return -1;
    *request = whole_table("tour");
    return 0;
}

// Joins two sources: names and spots come from the datastore slots, the running state from the
// answer. Slots are read in ascending order and empty ones are skipped, so the response is sorted
// by slot.
int get_preset_tours_to_xml(soap *s, json_object *answer)
{
    const ptz_capability *c = nullptr;
    if (!onvif_get_ptz_capability(&c))
        return -1;
    json_object *arr = tour_array(answer);
    ToursRsp r{"tptz:GetPresetToursResponse", c, {}, false, {}};
    if (c->capability.tour_supported) {
        for (uint32_t n = 1; n <= c->capability.tour_number_max; n++) {
            TourEntry e{};
            if (read_tour(static_cast<int>(n), &e.item)) {
                e.slot = static_cast<int>(n);
                r.entries.push_back(e);
            }
        }
    }
    size_t len = jso_array_length(arr);
    // States are merged only when both sides count the same number of tours. With three named
    // slots and two array elements, the mismatch is logged and all three tours are reported as
    // Idle, the state their zeroed entries started with.
    if (r.entries.size() != len) {
        ONVIF_LOG(2, "[ONVIF]tour_number_max:%d, array_length:%d, tour_num:%d", c->capability.tour_number_max,
                  static_cast<int>(len), static_cast<int>(r.entries.size()));
    } else {
        for (size_t i = 0; i < len; i++) {
            json_object *el = jso_array_get_idx(arr, i);
            // Matched by the member name "tour_N" and not by position, so the answer may list the
            // tours in another order than the slots. An element stands for one tour, hence the
            // break.
            for (TourEntry &e : r.entries) {
                char key[24];
                std::snprintf(key, sizeof key, "tour_%d", e.slot);
                json_object *m = jso_get(el, key);
                if (m) {
                    e.state = static_cast<uint32_t>(state_of(jso_obj_get_string_origin(m, "status"), true));
                    break;
                }
            }
        }
    }
    return soap_generate_xml(tours_body, s, &r);
}

// Serves two rows, GetPresetTour and GetPresetTourOptions. Both ask for the whole table and pick
// out their tour while writing the answer, so the token has to travel in the scratch slot.
int get_preset_tour_to_json(soap *s, json_object **request)
{
    const ptz_capability *c = nullptr;
    if (auth(s) != 0 || need(s, &c, true) != 0)
        return -1;
    // Cleared before parsing, so a request without a token cannot pick up one that was left behind
    // earlier.
    scratch_set(s, nullptr);
    int n = 0;
    char text[128];
    int r = tour_token(s, &n, text, sizeof text, nullptr);
    // A token that is no number (1) ends the request just as a reader error (-1) does. A missing
    // token gives 0 and goes on: the scratch slot stays empty and the response has no tour in it.
    if (r != 0)
        return -1;
    if (text[0])
        scratch_set(s, text);
    *request = whole_table("tour");
    return 0;
}

int get_preset_tour_to_xml(soap *s, json_object *answer)
{
    std::string token = scratch_take(s);
    const ptz_capability *c = nullptr;
    if (!onvif_get_ptz_capability(&c))
        return -1;
    ToursRsp r{"tptz:GetPresetTourResponse", c, {}, false, {}};
    if (!token.empty()) {
        TourEntry e{};
        e.slot = std::atoi(token.c_str());
        // The result is not needed: for a slot that is not in use the name stays empty, and
        // detail() then writes nothing.
        read_tour(e.slot, &e.item);
        char key[24];
        std::snprintf(key, sizeof key, "tour_%d", e.slot);
        int st = state_in(tour_array(answer), key, true);
        // A tour the answer does not list (-1) is shown as Idle, because detail() indexes its
        // names with this unsigned value.
        e.state = st < 0 ? 0 : static_cast<uint32_t>(st);
        r.entries.push_back(e);
    }
    return soap_generate_xml(tours_body, s, &r);
}

// The token only has to name a tour that the answer lists; the options themselves are the same for
// all tours.
int get_preset_tour_options_to_xml(soap *s, json_object *answer)
{
    std::string token = scratch_take(s);
    const ptz_capability *c = nullptr;
    if (!onvif_get_ptz_capability(&c))
        return -1;
    ToursRsp r{"tptz:GetPresetTourOptionsResponse", c, {}, true, {}};
    json_object *arr = tour_array(answer);
    if (jso_array_length(arr) > 0 && !token.empty()) {
        std::string key = "tour_" + token;
        // state_in() serves as a test of existence here, so a tour with any status, known or not,
        // passes. For token "2" the member looked for is "tour_2".
        if (state_in(arr, key.c_str(), false) >= 0)
            r.options_name = key;
    }
    return soap_generate_xml(tours_body, s, &r);
}

int create_preset_tour_to_json(soap *s, json_object **request)
{
    const ptz_capability *c = nullptr;
    if (auth(s) != 0 || need(s, &c, true) != 0)
        return -1;
    int free_slot = 0;
    // Takes the lowest free slot and stops there. With slots 1 and 2 named and 3 empty, free_slot
    // becomes 3 and the new tour is "tour_3". The 0 it starts with is no valid slot and means that
    // none was found.
    for (uint32_t n = 1; n <= c->capability.tour_number_max && !free_slot; n++) {
        tour_item t;
        if (!read_tour(static_cast<int>(n), &t))
            free_slot = static_cast<int>(n);
    }
    if (!free_slot)
        return ptz_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", "ter:TooManyPresetTours",
                         "There is not enough space in the device to create the new preset tour to the profile");
    char name[24], num[16];
    std::snprintf(name, sizeof name, "tour_%d", free_slot);
    std::snprintf(num, sizeof num, "%d", free_slot);
    // para is not released here: adding it to m hands it over to the request.
    json_object *m = nullptr, *para = jso_new_obj();
    *request = ptz_request_new("add", "tour", nullptr, &m);
    jso_add_string(m, "table", "tour");
    jso_add_string(m, "name", name);
    jso_add_string(para, "name", name);
    jso_add_obj(m, "para", para);
    // The new slot number is the token the client gets back, but it may be reported only once the
    // add has succeeded. It therefore waits in the scratch slot for create_preset_tour_to_xml().
    scratch_set(s, num);
    return 0;
}

int create_body(onvif_buf *b, void *data)
{
    return soap_element_begin_out(b, "tptz:CreatePresetTourResponse", nullptr) != 0 ||
                   soap_element(b, "tptz:PresetTourToken", static_cast<const char *>(data), nullptr) != 0 ||
                   soap_element_end_out(b, "tptz:CreatePresetTourResponse") != 0
               ? -1
               : 0;
}

int create_preset_tour_to_xml(soap *s, json_object *answer)
{
    // Taken before the answer is checked, so the slot is also emptied when the add failed. The
    // local string lives until soap_generate_xml() returns, which create_body() needs; that
    // function only reads it, so the const_cast changes nothing.
    std::string token = scratch_take(s);
    int64_t code = 0;
    if (ptz_answer_code(answer, &code) != 0)
        return -1;
    if (code != 0)
        return -1;
    return soap_generate_xml(create_body, s, const_cast<char *>(token.c_str()));
}

// Turns a list into a JSON array of strings in the same order. Numbers are sent as text too, so
// callers format them first.
json_object *texts(const std::vector<std::string> &v)
{
    json_object *a = jso_new_array();
    for (const std::string &t : v)
        jso_array_add(a, json_object_new_string(t.c_str()));
    return a;
}

} // namespace

// Collects the whole body first and builds the request afterwards, so an early return in the walk
// has no JSON to release. The credential check is left to the modify_tour_b wrapper. A body with
// at least one TourSpot rewrites the tour; a body with none deletes it.
extern "C" int tptz_modify_preset_tour_request(soap *s, json_object **request)
{
    const ptz_capability *c = nullptr;
    if (need(s, &c, true) != 0)
        return -1;
    int number = 0;
    char token_text[2048] = "";
    char name[33] = "";
    std::vector<std::string> ids, pans, tilts, zooms, stays;
    bool spots = false;
    // Asked before an entry is added: a list that already holds PTZ_LIST_MAX entries refuses the
    // next one, and that fault ends the request.
    auto too_many = [&](size_t n) {
        // A list longer than a tour holds is refused whole, never cut.
        return n >= PTZ_LIST_MAX;
    };
    int walked = ptz_walk_start_tags(s, [&](ptz_walk &w, const char *tag, int end) -> int {
        if (soap_tag_compare(tag, "PresetTour")) {
            int r = ptz_walk_token_attr(&w, end, token_text, sizeof token_text);
            if (r < 0)
                return -1;
            // A result of 1 means that the token attribute was there; only then are its number and
            // range checked.
            if (r == 1) {
                if (onvif_string_to_int(token_text, &number) != 0)
                    return ptz_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", "ter:NoToken",
                                     "The requested PresetTourToken does not exist");
                if (number < 1 || static_cast<uint32_t>(number) > c->capability.tour_number_max)
                    return ptz_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", nullptr, nullptr);
                // A default name, which a later Name element overwrites. "tour_" takes 5
                // characters and the cut allows 26 more, so 31 at the most fit into the 33 bytes
                // of name.
                std::snprintf(name, sizeof name, "tour_%.26s", token_text);
            }
        } else if (soap_tag_compare(tag, "Name")) {
            if (ptz_walk_text_cut(&w, end, name, 32) != 0)
                return -1;
        } else if (soap_tag_compare(tag, "PresetToken")) {
            char v[128];
            int n = 0;
            if (ptz_walk_value(&w, end, v, sizeof v) != 0)
                return -1;
            if (onvif_string_to_int(v, &n) != 0)
                return ptz_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", "ter:NoToken",
                                 "The requested PresetTourToken does not exist");
            if (too_many(ids.size()))
                return ptz_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", nullptr, nullptr);
            // The parsed number is stored, not the text it came from, so the device gets a plain
            // decimal.
            ids.push_back(std::to_string(n));
        } else if (soap_tag_compare(tag, "TourSpot")) {
            // The flag alone decides between modifying and deleting; what is inside the spot is
            // collected by the branches for its child tags.
            spots = true;
        } else if (soap_tag_compare(tag, "PanTilt")) {
            float x = 0, y = 0;
            int r = ptz_walk_vector(&w, end, &x, &y);
            if (r < 0)
                return -1;
            if (r == 1) {
                // Pan and tilt are added as a pair, so the two lists have equal length and
                // checking pans covers both. Speeds become text with six decimals: 0.5 is sent as
                // "0.500000".
                if (too_many(pans.size()))
                    return ptz_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", nullptr, nullptr);
                char t[32];
                std::snprintf(t, sizeof t, "%f", x);
                pans.emplace_back(t);
                std::snprintf(t, sizeof t, "%f", y);
                tilts.emplace_back(t);
            }
        } else if (soap_tag_compare(tag, "Zoom")) {
            float x = 0;
            int r = ptz_walk_vector(&w, end, &x, nullptr);
            if (r < 0)
                return -1;
            if (r == 1) {
                if (too_many(zooms.size()))
                    return ptz_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", nullptr, nullptr);
                char t[32];
                std::snprintf(t, sizeof t, "%f", x);
                zooms.emplace_back(t);
            }
        } else if (soap_tag_compare(tag, "StayTime")) {
            char v[128];
            int64_t ms = 0;
            if (ptz_walk_value(&w, end, v, sizeof v) != 0)
                return -1;
            // Unlike the checks around it, a duration that cannot be parsed ends the request with
            // a log entry and without a fault recorded here.
            if (soap_xsd_s2duration(v, &ms) != 0) {
                ONVIF_LOG(2, "[ONVIF]soap_xsd_s2duration failed");
                return -1;
            }
            if (too_many(stays.size()))
                return ptz_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", nullptr, nullptr);
            stays.push_back(std::to_string(ms));
        }
        return 0;
    });
    if (walked != 0)
        return walked;
    char tour[24];
    std::snprintf(tour, sizeof tour, "tour_%d", number);
    json_object *m = nullptr;
    // No TourSpot in the body means that the tour has no content left, so it is deleted by its
    // slot name, "tour_2" for token 2.
    if (!spots) {
        *request = ptz_request_new("delete", "tour", nullptr, &m);
        jso_add_string(m, "name", tour);
        return 0;
    }
    *request = ptz_request_new("do", "tour", "modify_tour", &m);
    jso_add_string_from_int(m, "id", number);
    // An empty Name element leaves name empty, so the slot name stands in for it.
    jso_add_string(m, "name", name[0] ? name : tour);
    // The spot object is added only when there is something to put in it. tilts needs no test of
    // its own, as it is filled together with pans.
    if (!ids.empty() || !pans.empty() || !zooms.empty() || !stays.empty()) {
        json_object *spot = jso_new_obj();
        if (!ids.empty())
            jso_add_obj(spot, "id", texts(ids));
        if (!pans.empty()) {
            jso_add_obj(spot, "speed_pan", texts(pans));
            jso_add_obj(spot, "speed_tilt", texts(tilts));
        }
        if (!zooms.empty())
            jso_add_obj(spot, "speed_zoom", texts(zooms));
        if (!stays.empty())
            jso_add_obj(spot, "stay_time", texts(stays));
        jso_add_obj(m, "spot", spot);
    }
    return 0;
}

// Starts, stops or pauses a tour. The credential check is done by the operate_tour_b wrapper
// before this is called.
extern "C" int tptz_operate_preset_tour_request(soap *s, json_object **request)
{
    const ptz_capability *c = nullptr;
    if (need(s, &c, true) != 0)
        return -1;
    int n = 0;
    char op[33] = "";
    // Only a reader error ends here. A missing or non-numeric token leaves n at 0, which the range
    // check below turns into the NoToken fault.
    if (tour_token(s, &n, nullptr, 0, op) < 0)
        return -1;
    // The test for less than 1 comes first, so the cast to unsigned only ever sees a positive
    // number.
    if (n < 1 || static_cast<uint32_t>(n) > c->capability.tour_number_max) {
        ONVIF_LOG(2, "[ONVIF]tour_token is illagel: %d", n);
        return ptz_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", "ter:NoToken",
                         "The requested PresetTourToken does not exist");
    }
    // The operation is compared without regard to case. Any other word, and a missing Operation
    // element, which leaves op empty, gives the InvalidArgVal fault.
    const char *action = strcasecmp(op, "Start") == 0   ? "start"
                         : strcasecmp(op, "Stop") == 0  ? "stop"
                         : strcasecmp(op, "Pause") == 0 ? "pause"
                                                        : nullptr;
    if (!action)
        return ptz_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", nullptr, nullptr);
    json_object *m = nullptr;
    *request = ptz_request_new("do", "tour", "operate_tour", &m);
    jso_add_string_from_int(m, "id", n);
    jso_add_string(m, "action", action);
    return 0;
}

// Follows the same token rules as the operate row: a missing, non-numeric or out-of-range token is
// answered with NoToken. The credential check is done by the remove_tour_b wrapper.
extern "C" int tptz_remove_preset_tour_request(soap *s, json_object **request)
{
    const ptz_capability *c = nullptr;
    if (need(s, &c, true) != 0)
        return -1;
    int n = 0;
    if (tour_token(s, &n, nullptr, 0, nullptr) < 0)
        return -1;
    if (n < 1 || static_cast<uint32_t>(n) > c->capability.tour_number_max) {
        ONVIF_LOG(2, "[ONVIF]tour_token is illagel: %d", n);
        return ptz_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", "ter:NoToken",
                         "The requested PresetTourToken does not exist");
    }
    char name[24];
    std::snprintf(name, sizeof name, "tour_%d", n);
    // The name travels inside an array here, while the delete built by the modify row sends it as
    // a plain string.
    json_object *m = nullptr, *arr = jso_new_array();
    *request = ptz_request_new("delete", "tour", nullptr, &m);
    jso_array_add(arr, json_object_new_string(name));
    jso_add_obj(m, "name", arr);
    return 0;
}

// ---- 3D zoom and patterns

extern "C" int tptz_3dzoom_value(float v)
{
    // Maps -1..1 to 0..10000: -1 gives 0, 0 gives 5000, 0.5 gives 7500 and 1 gives 10000. The cast
    // cuts off the fraction, so the extra 0.00001 (0.05 after scaling) keeps a value that rounding
    // left just below a whole number from losing one. Nothing is clamped: 2 gives 15000.
    float t = (v + 1.00001f) * 5000.0f;
    return static_cast<int>(t);
}

extern "C" int tptz_set_3DZoom_request(soap *s, json_object **request)
{
    // Holds start x, start y, end x and end y in this order. The walk writes StartPoint at index 0
    // and EndPoint at index 2, each with its y one place further; other tags are passed over.
    float p[4] = {0, 0, 0, 0};
    int r = ptz_walk_start_tags(s, [&](ptz_walk &w, const char *tag, int end) -> int {
        int at = soap_tag_compare(tag, "StartPoint") ? 0 : soap_tag_compare(tag, "EndPoint") ? 2 : -1;
        return at >= 0 && ptz_walk_vector(&w, end, &p[at], &p[at + 1]) < 0 ? -1 : 0;
    });
    if (r != 0)
        return r;
    // Any coordinate within 0.01 of -1024 is refused. The comparison uses a band because a float
    // need not hold the exact value.
    for (float v : p)
        if (v >= -1024.01f && v <= -1023.99f)
            return ptz_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", nullptr, nullptr);
    json_object *m = nullptr;
    *request = ptz_request_new("do", "ptz", "position3D", &m);
    jso_add_string_from_int(m, "start_position_pan", tptz_3dzoom_value(p[0]));
    jso_add_string_from_int(m, "start_position_tilt", tptz_3dzoom_value(p[1]));
    jso_add_string_from_int(m, "end_position_pan", tptz_3dzoom_value(p[2]));
    jso_add_string_from_int(m, "end_position_tilt", tptz_3dzoom_value(p[3]));
    return 0;
}

namespace {

// Adds a pattern through a datastore request of its own and returns the error code of the answer.
// It gives -1 when the request could not be made or sent, or when the answer has no code.
int create_pattern(soap *s, const char *name)
{
    char text[256];
    // The name appears twice, each time cut to 60 characters. With the 81 fixed characters that
    // makes 201 at the most, which fits the buffer of 256; a longer fixed text has to respect that
    // sum.
    std::snprintf(text, sizeof text,
                  "{\"method\": \"add\", \"pattern\": {\"table\": \"pattern\",\"name\": \"%.60s\",\"para\":{\"name\": "
                  "\"%.60s\"}}}",
                  name, name);
    json_object *req = jso_from_string(text), *ans = nullptr;
    int64_t code = -1;
    if (req && onvif_ds_request(s, req, &ans) == 0 && jso_obj_get_int(ans, "error_code", &code) != 0) {
        ONVIF_LOG(2, "[ONVIF]no error code");
        code = -1;
    }
    // Both objects belong to this function. Either may still be null at this point, which
    // json_object_put accepts.
    json_object_put(req);
    json_object_put(ans);
    return static_cast<int>(code);
}

json_object *pattern_array(json_object *answer) { return jso_get(jso_get(answer, "pattern"), "pattern"); }

// The name of an element's first member whose value is not null.
const char *first_named(json_object *el)
{
    // The returned key is memory of el, so it is valid only as long as the answer that holds it.
    if (!el || !json_object_is_type(el, json_type_object))
        return nullptr;
    json_object_object_foreach(el, key, val)
    {
        if (val)
            return key;
    }
    return nullptr;
}

// The token of a pattern row (cut to 32; more than 10 characters), or -1
// with the NoToken fault.
int pattern_token(soap *s, char *token)
{
    // Emptied first, so a body without a PatternToken has length 0 and is refused by the check
    // below. When the tag occurs more than once, the last one counts.
    token[0] = '\0';
    int r = ptz_walk_start_tags(s, [&](ptz_walk &w, const char *tag, int end) -> int {
        return soap_tag_compare(tag, "PatternToken") && ptz_walk_text_cut(&w, end, token, 32) != 0 ? -1 : 0;
    });
    if (r != 0)
        return r;
    // "PatternNo_", the prefix patterns_body() puts in front of the number, has 10 characters, so
    // a usable token such as "PatternNo_1" has at least 11. operate_pattern() reads from token +
    // 10 and depends on this check. Only the length is tested, not the prefix.
    if (std::strlen(token) <= 10)
        return ptz_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", "ter:NoToken",
                         "The requested pattern token does not exist");
    return 0;
}

// Shared by the run, stop, start-record and stop-record rows, which differ only in the action
// text. The checks run in order: credentials, pattern support, token. Only "start_record" does
// extra work, as it can first add the pattern it is going to record.
int operate_pattern(soap *s, json_object **request, const char *action)
{
    const ptz_capability *c = nullptr;
    char token[33];
    if (auth(s) != 0 || need(s, &c, false) != 0 || pattern_token(s, token) != 0)
        return -1;
    if (std::strcmp(action, "start_record") == 0) {
        // n is not used further: the conversion only proves that a number follows the 10-character
        // prefix, before anything is created.
        int n = 0;
        if (onvif_string_to_int(token + 10, &n) != 0)
            return ptz_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", "ter:NoToken",
                             "The requested pattern token does not exist");
        // A separate lookup, made while the request is still being built. If it cannot be sent, or
        // its answer has no error code or no array, nothing is created and the operation is still
        // requested.
        json_object *req = jso_from_string("{\"method\":\"get\",\"pattern\":{\"table\":\"pattern\"}}"), *ans = nullptr;
        if (req && onvif_ds_request(s, req, &ans) == 0) {
            int64_t code;
            json_object *arr = pattern_array(ans);
            if (jso_obj_get_int(ans, "error_code", &code) != 0) {
                ONVIF_LOG(2, "[ONVIF]no error code");
            } else if (arr) {
                bool found = false, null_el = false;
                for (size_t i = 0; i < jso_array_length(arr); i++) {
                    json_object *el = jso_array_get_idx(arr, i);
                    // A null element ends the search and also rules out the creation below.
                    if (!el) {
                        null_el = true;
                        break;
                    }
                    const char *nm = first_named(el);
                    if (nm && strcasecmp(nm, token) == 0)
                        found = true;
                }
                // Reached for an empty array as well. The result is not looked at, so the
                // start_record request goes out even if the add did not work.
                if (!found && !null_el)
                    create_pattern(s, token);
            }
        }
        json_object_put(req);
        json_object_put(ans);
    }
    json_object *m = nullptr;
    *request = ptz_request_new("do", "pattern", "operate_pattern", &m);
    jso_add_string(m, "id", token);
    jso_add_string(m, "action", action);
    return 0;
}

int get_patterns_to_json(soap *s, json_object **request)
{
    const ptz_capability *c = nullptr;
    if (auth(s) != 0 || need(s, &c, false) != 0)
        return -1;
    *request = whole_table("pattern");
    return 0;
}

// Writes one empty Pattern element for each number in the list. The attribute text from
// onvif_ptz_self_ns_attr() goes on the outer element only.
int patterns_body(onvif_buf *b, void *data)
{
    const std::vector<int> *list = static_cast<const std::vector<int> *>(data);
    const char *self = onvif_ptz_self_ns_attr("hikwsd");
    if (soap_element_begin_out(b, "hikwsd:GetPatternsResponse", self) != 0)
        return -1;
    for (int n : *list) {
        // For 3 this gives token="PatternNo_3", the form that pattern_token() expects back from
        // the client.
        char a[48];
        std::snprintf(a, sizeof a, "token=\"%s%d\"", "PatternNo_", n);
        if (soap_element_begin_out(b, "hikwsd:Pattern", a) != 0 || soap_element_end_out(b, "hikwsd:Pattern") != 0)
            return -1;
    }
    return soap_element_end_out(b, "hikwsd:GetPatternsResponse");
}

// Turns the names in the answer into numbers for patterns_body(), and makes sure that the client
// gets at least one pattern when the table is empty.
int get_patterns_to_xml(soap *s, json_object *answer)
{
    const ptz_capability *c = nullptr;
    if (!onvif_get_ptz_capability(&c))
        return -1;
    json_object *arr = pattern_array(answer);
    std::vector<int> list;
    size_t len = jso_array_length(arr);
    if (len > 0) {
        // Stops at pattern_number_max, however many patterns the answer lists.
        for (size_t i = 0; i < len && list.size() < c->capability.pattern_number_max; i++) {
            int n = 0;
            // "pattern_3" gives 3. An element without such a name leaves n at 0 and still takes a
            // place in the list.
            const char *nm = first_named(jso_array_get_idx(arr, i));
            if (nm)
                std::sscanf(nm, "pattern_%d", &n);
            list.push_back(n);
        }
    } else {
        // Reading an empty table has a side effect: pattern_1 is added to the datastore and
        // reported as number 1, so the client has a token to record to.
        create_pattern(s, "pattern_1");
        list.push_back(1);
    }
    return soap_generate_xml(patterns_body, s, &list);
}

} // namespace

extern "C" int tptz_run_pattern_request(soap *s, json_object **request)
{
    // Without the credential check: the unit tables reach it directly.
    const ptz_capability *c = nullptr;
    // The registered RunPattern row does not come through here: it uses operate_pattern() with
    // "start", which builds the same request behind the credential check. A change to one belongs
    // in the other too.
    char token[33];
    if (need(s, &c, false) != 0 || pattern_token(s, token) != 0)
        return -1;
    json_object *m = nullptr;
    *request = ptz_request_new("do", "pattern", "operate_pattern", &m);
    jso_add_string(m, "id", token);
    jso_add_string(m, "action", "start");
    return 0;
}

// ---- configuration update

extern "C" int tptz_set_configuration_request(soap *s, json_object **request)
{
    // Works in two steps: the walk collects values and flags from the body, then the request is
    // built from what was flagged. A device without PTZ ends here with no fault recorded by this
    // function.
    if (!onvif_ptz_supported())
        return -1;
    // One limit axis: set once its XRange or YRange has been seen, with lo from Min and hi from
    // Max. A bound that does not occur stays 0.
    struct Range {
        bool set = false;
        float lo = 0, hi = 0;
    };
    bool parsed = false, has_speed = false, has_pt = false, has_z = false, has_ext = false, has_dir = false;
    bool has_eflip = false, has_reverse = false;
    float pt_x = 0, pt_y = 0, z_x = 0;
    int64_t timeout = 0;
    bool has_timeout = false;
    int eflip = 0, reverse = 0;
    char token[2048] = "";
    bool has_token = false;
    Range px, py, zx;
    bool pt_limits = false, z_limits = false, pt_range = false, z_range = false;
    // Min, Max, Mode and URI occur under several parents, so these two remember where the walk is.
    // section: 1 PanTiltLimits, 2 ZoomLimits, 3 EFlip, 4 Reverse, 0 elsewhere. axis: 1 XRange, 2
    // YRange, 0 neither.
    int section = 0, axis = 0;
    // Only a count; no memory is taken. The 30th member still passes, the 31st makes the walk
    // return -1.
    int allocations = 0;
    auto alloc = [&]() {
        // The parsed record holds at most 30 members, as one request needs.
        return ++allocations <= 30;
    };
    int walked = ptz_walk_tags(s, [&](ptz_walk &w, const char *tag, int end) -> int {
        // End tags are what this walk needs beyond the start tags the other rows use: leaving a
        // section sets it back to 0, so a later Mode or Min is not credited to the wrong parent.
        if (tag[0] == '/') {
            if (!std::strcmp(tag, "/PanTiltLimits") || !std::strcmp(tag, "/ZoomLimits") || !std::strcmp(tag, "/Reverse") ||
                !std::strcmp(tag, "/EFlip"))
                section = 0;
            else if (!std::strcmp(tag, "/XRange") || !std::strcmp(tag, "/YRange"))
                axis = 0;
            return 0;
        }
        auto text = [&](char *out, size_t size) {
            if (ptz_walk_value(&w, end, out, size) != 0) {
                ONVIF_LOG(2, "[ONVIF]soap_parse_element_value failed");
                return false;
            }
            return true;
        };
        char v[128];
        if (soap_tag_compare(tag, "PTZConfiguration")) {
            // A repeated PTZConfiguration counts once against the limit, but its token is read
            // again and replaces the earlier one.
            if (!parsed) {
                if (!alloc())
                    return -1;
                parsed = true;
            }
            int r = ptz_walk_token_attr(&w, end, token, sizeof token);
            if (r < 0) {
                ONVIF_LOG(2, "[ONVIF]soap_parse_element_attr_out_len failed");
                return -1;
            }
            if (r == 1) {
                if (!alloc())
                    return -1;
                has_token = true;
            }
        } else if (soap_tag_compare(tag, "Name") || soap_tag_compare(tag, "NodeToken") ||
                   soap_tag_compare(tag, "DefaultAbsolutePantTiltPositionSpace") ||
                   soap_tag_compare(tag, "DefaultAbsoluteZoomPositionSpace") ||
                   soap_tag_compare(tag, "DefaultRelativePanTiltTranslationSpace") ||
                   soap_tag_compare(tag, "DefaultRelativeZoomTranslationSpace") ||
                   soap_tag_compare(tag, "DefaultContinuousPanTiltVelocitySpace") ||
                   soap_tag_compare(tag, "DefaultContinuousZoomVelocitySpace") ||
                   (soap_tag_compare(tag, "URI") && ((section == 1 && pt_range) || (section == 2 && z_range)))) {
            // Read and kept as texts of the record: nothing of them is sent.
            if (!text(v, sizeof v) || !alloc())
                return -1;
        } else if (soap_tag_compare(tag, "ForcePersistence")) {
            // Checked for its form only: b is not used afterwards, but a text that is no boolean
            // ends the request.
            int b;
            if (!text(v, sizeof v))
                return -1;
            if (onvif_string_to_bool(v, &b) != 0) {
                ONVIF_LOG(2, "[ONVIF]onvif_parse_boolean_str :%s failed", v);
                return -1;
            }
        } else if (soap_tag_compare(tag, "UseCount")) {
            // As with ForcePersistence, the number is checked and then dropped.
            int n;
            if (!text(v, sizeof v))
                return -1;
            if (onvif_string_to_int(v, &n) != 0) {
                ONVIF_LOG(2, "[ONVIF]onvif_string_to_int :%s failed", v);
                return -1;
            }
        } else if (soap_tag_compare(tag, "DefaultPTZSpeed")) {
            if (!alloc())
                return -1;
            has_speed = true;
        } else if (soap_tag_compare(tag, "PanTilt") || soap_tag_compare(tag, "Zoom")) {
            bool pt = soap_tag_compare(tag, "PanTilt");
            // end is the character after the tag name. Without white space there the element has
            // no attributes, so there is no vector to read and the element is skipped.
            if (end != ' ' && end != '\t' && end != '\n' && end != '\r')
                return 0;
            // A speed vector counts only after DefaultPTZSpeed has been seen; one that comes
            // earlier ends the request.
            if (!has_speed) {
                ONVIF_LOG(2, "[ONVIF]default_ptz_speed = NULL");
                return -1;
            }
            if (!alloc())
                return -1;
            if (ptz_walk_vector(&w, end, pt ? &pt_x : &z_x, pt ? &pt_y : nullptr) < 0) {
                ONVIF_LOG(2, "[ONVIF]soap_parse_element_attr_out_len failed");
                return -1;
            }
            (pt ? has_pt : has_z) = true;
        } else if (soap_tag_compare(tag, "DefaultPTZTimeout")) {
            if (!text(v, sizeof v))
                return -1;
            if (soap_xsd_s2duration(v, &timeout) != 0) {
                ONVIF_LOG(2, "[ONVIF]soap_xsd_s2duration :%s failed", v);
                return -1;
            }
            if (!alloc())
                return -1;
            has_timeout = true;
        } else if (soap_tag_compare(tag, "PanTiltLimits") || soap_tag_compare(tag, "ZoomLimits")) {
            if (!alloc())
                return -1;
            section = soap_tag_compare(tag, "PanTiltLimits") ? 1 : 2;
            (section == 1 ? pt_limits : z_limits) = true;
        } else if (soap_tag_compare(tag, "Range")) {
            // A Range outside the two limit sections is ignored. Inside one it sets the flag that
            // XRange, YRange and URI below depend on.
            if (section == 1 || section == 2) {
                if (!alloc())
                    return -1;
                (section == 1 ? pt_range : z_range) = true;
            }
        } else if (soap_tag_compare(tag, "XRange") || soap_tag_compare(tag, "YRange")) {
            axis = soap_tag_compare(tag, "XRange") ? 1 : 2;
            // Pan and tilt take X and Y, zoom takes X alone, so a YRange under ZoomLimits sets
            // nothing and its bounds are dropped.
            if (section == 1 && pt_range) {
                if (!alloc())
                    return -1;
                (axis == 1 ? px : py).set = true;
            } else if (section == 2 && z_range && axis == 1) {
                if (!alloc())
                    return -1;
                zx.set = true;
            }
        } else if (soap_tag_compare(tag, "Min") || soap_tag_compare(tag, "Max")) {
            bool lo = soap_tag_compare(tag, "Min");
            if (!text(v, sizeof v))
                return -1;
            // Picks the axis the bound belongs to. In PanTiltLimits, a Min inside XRange goes to
            // px.lo and a Max inside YRange to py.hi. With no matching axis r is null, and the
            // text has been read but is not used.
            Range *r = section == 1 && axis == 1 && px.set   ? &px
                       : section == 1 && axis == 2 && py.set ? &py
                       : section == 2 && axis == 1 && zx.set ? &zx
                                                             : nullptr;
            if (r)
                onvif_string_to_float(v, lo ? &r->lo : &r->hi);
        } else if (soap_tag_compare(tag, "Extension")) {
            // The first Extension stands for two members, the extension and the direction settings
            // in it, and so counts twice. Later ones cost nothing.
            if (!has_ext) {
                if (!alloc() || !alloc())
                    return -1;
            }
            has_ext = has_dir = true;
        } else if (soap_tag_compare(tag, "EFlip") || soap_tag_compare(tag, "Reverse")) {
            // EFlip and Reverse are accepted only after an Extension; without one the request
            // ends.
            if (!has_ext || !has_dir) {
                ONVIF_LOG(2, "[ONVIF]extension =MULL || pt_control_direction = NULL");
                return -1;
            }
            if (!alloc())
                return -1;
            if (soap_tag_compare(tag, "EFlip")) {
                section = 3;
                // A repeated element keeps the mode read before until a new Mode replaces it. An
                // EFlip with no Mode at all is sent as "off"; the same holds for Reverse.
                if (!has_eflip)
                    eflip = 0;
                has_eflip = true;
            } else {
                section = 4;
                if (!has_reverse)
                    reverse = 0;
                has_reverse = true;
            }
        } else if (soap_tag_compare(tag, "Mode")) {
            if (!text(v, sizeof v))
                return -1;
            // Case does not matter, and an unknown word leaves the mode as it was. Only Reverse
            // knows "auto", kept as 2. A Mode outside both sections is read and ignored.
            if (section == 3) {
                if (!strcasecmp(v, "off"))
                    eflip = 0;
                else if (!strcasecmp(v, "on"))
                    eflip = 1;
            } else if (section == 4) {
                if (!strcasecmp(v, "off"))
                    reverse = 0;
                else if (!strcasecmp(v, "on"))
                    reverse = 1;
                else if (!strcasecmp(v, "auto"))
                    reverse = 2;
            }
        }
        return 0;
    });
    if (walked != 0)
        return walked;
    // The device has a single configuration, so the token must match it exactly, case included.
    // This runs before any JSON object exists, so there is nothing to release on the fault.
    if (!parsed || !has_token || std::strcmp(token, PTZ_CONFIG_TOKEN) != 0)
        return ptz_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", "ter:NoConfig", "The configuration does not exist");
    json_object *req = jso_new_obj(), *ptz = jso_new_obj();
    jso_add_obj(req, "ptz", ptz);
    // All numbers go out as text with six decimals: 0.25 becomes "0.250000".
    auto add_f = [](json_object *o, const char *key, double val) {
        char t[32];
        std::snprintf(t, sizeof t, "%f", val);
        jso_add_string(o, key, t);
    };
    // An Extension alone is enough to send basic_config, even if nothing ends up in it. Inside,
    // each setting is added only if the body contained it, so settings the client left out are not
    // sent.
    if (has_speed || has_timeout || has_ext) {
        json_object *bc = jso_new_obj();
        if (has_pt) {
            add_f(bc, "speed_pan_default", pt_x);
            add_f(bc, "speed_tilt_default", pt_y);
        }
        if (has_z)
            add_f(bc, "speed_zoom_default", z_x);
        // A timeout of 0 is treated like a missing one and is not sent.
        if (has_timeout && timeout != 0) {
            char t[32];
            std::snprintf(t, sizeof t, "%lld", static_cast<long long>(timeout));
            jso_add_string(bc, "timeout_default", t);
        }
        if (has_eflip)
            jso_add_string(bc, "eflip_mode", eflip ? "on" : "off");
        if (has_reverse)
            jso_add_string(bc, "reverse_mode", reverse == 1 ? "on" : reverse == 2 ? "auto" : "off");
        jso_add_obj(ptz, "basic_config", bc);
    }
    // Created before it is known whether any limit was given. It is either handed to ptz or
    // released below, never both.
    json_object *lc = jso_new_obj();
    int added = 0;
    // Min goes to the "left" key and Max to the "right" key, for tilt and zoom as well. An XRange
    // of -0.5 to 0.5 sends key_position_pan_left "-0.500000" and key_position_pan_right
    // "0.500000".
    auto lim = [&](const Range &r, const char *lo, const char *hi) {
        if (!r.set)
            return;
        add_f(lc, lo, r.lo);
        add_f(lc, hi, r.hi);
        added++;
    };
    lim(px, "key_position_pan_left", "key_position_pan_right");
    lim(py, "key_position_tilt_left", "key_position_tilt_right");
    lim(zx, "key_position_zoom_left", "key_position_zoom_right");
    // One axis is enough to send limit_config, and sending it also sets "enabled" to "1". Without
    // any axis the section is left out of the request.
    if (added) {
        jso_add_string(lc, "enabled", "1");
        jso_add_obj(ptz, "limit_config", lc);
    } else {
        json_object_put(lc);
    }
    jso_add_string(req, "method", "set");
    *request = req;
    return 0;
}

// ---- registration

namespace {

// GetPresets and GetStatus take nothing from the body, so their request is a fixed text. The
// status is asked of the "motor" module, not of "ptz".
int generic_get_presets(soap *s, json_object **r)
{
    return tptz_generate_xml_to_json(s, r, "{\"method\":\"get\",\"preset\":{\"name\":\"preset\"}}");
}
int generic_get_status(soap *s, json_object **r)
{
    return tptz_generate_xml_to_json(s, r, "{\"method\":\"do\",\"motor\":{\"get_ptz_status\":null}}");
}

// Gives a request function the signature the table needs and puts the credential check in front of
// it. The functions wrapped below do not check credentials themselves, so they should enter the
// table only through this wrapper.
#define AUTHED(name, fn)                                                                                             \
    int name(soap *s, json_object **r) { return ptz_with_auth(s, r, fn); }
AUTHED(set_preset_b, tptz_set_preset_request)
AUTHED(remove_preset_b, tptz_remove_preset_request)
AUTHED(goto_preset_b, tptz_goto_preset_request)
AUTHED(set_configuration_b, tptz_set_configuration_request)
AUTHED(goto_home_b, tptz_goto_home_position_request)
AUTHED(set_home_b, tptz_set_home_position_request)
AUTHED(continuous_b, tptz_continuous_move_request)
AUTHED(relative_b, tptz_relative_move_request)
AUTHED(absolute_b, tptz_absolute_move_request)
AUTHED(stop_b, tptz_stop_request)
AUTHED(modify_tour_b, tptz_modify_preset_tour_request)
AUTHED(operate_tour_b, tptz_operate_preset_tour_request)
AUTHED(remove_tour_b, tptz_remove_preset_tour_request)
AUTHED(set_3dzoom_b, tptz_set_3DZoom_request)
#undef AUTHED

int stop_pattern_b(soap *s, json_object **r) { return operate_pattern(s, r, "stop"); }
// The pattern rows need no AUTHED wrapper because operate_pattern() checks the credentials itself.
int start_record_b(soap *s, json_object **r) { return operate_pattern(s, r, "start_record"); }
int stop_record_b(soap *s, json_object **r) { return operate_pattern(s, r, "stop_record"); }
int run_pattern_b(soap *s, json_object **r) { return operate_pattern(s, r, "start"); }

// Binds the name of the response element, since a table entry receives only the session and the
// answer. It serves the rows whose answer goes through the common writer.
#define GENERIC(name, tag)                                                                                           \
    int name(soap *s, json_object *a) { return tptz_generate_json_to_xml(s, a, tag); }
GENERIC(remove_preset_w, "tptz:RemovePresetResponse")
GENERIC(goto_preset_w, "tptz:GotoPresetResponse")
GENERIC(set_configuration_w, "tptz:SetConfigurationResponse")
GENERIC(goto_home_w, "tptz:GotoHomePositionResponse")
GENERIC(set_home_w, "tptz:SetHomePositionResponse")
GENERIC(continuous_w, "tptz:ContinuousMoveResponse")
GENERIC(relative_w, "tptz:RelativeMoveResponse")
GENERIC(absolute_w, "tptz:AbsoluteMoveResponse")
GENERIC(stop_w, "tptz:StopResponse")
GENERIC(modify_tour_w, "tptz:ModifyPresetTourResponse")
GENERIC(operate_tour_w, "tptz:OperatePresetTourResponse")
GENERIC(remove_tour_w, "tptz:RemovePresetTourResponse")
GENERIC(set_3dzoom_w, "hikwsd:Set3DZoomResponse")
GENERIC(run_pattern_w, "hikwsd:RunPatternResponse")
GENERIC(stop_pattern_w, "hikwsd:StopPatternResponse")
GENERIC(start_record_w, "hikwsd:StartRecordPatternResponse")
GENERIC(stop_record_w, "hikwsd:StopRecordPatternResponse")
#undef GENERIC

} // namespace

// Adds each row with its SOAP tag, its request builder b and its answer writer w. Returns 0 when
// all rows were added and -1 when at least one was not.
extern "C" int onvif_tptz_passthrough_register(void)
{
    // The two halves of a row belong together: the builders of GetPresetTour, GetPresetTourOptions
    // and CreatePresetTour leave a token in the scratch slot that exactly their writers take out.
    // The tags of the extension rows stand without a prefix, the others with "tptz:".
    static const struct {
        const char *tag;
        onvif_xml_to_json b;
        onvif_json_to_xml w;
    } k_rows[] = {
        {"tptz:GetPresets", generic_get_presets, tptz_get_presets_json_to_xml},
        {"tptz:SetPreset", set_preset_b, tptz_set_preset_json_to_xml},
        {"tptz:RemovePreset", remove_preset_b, remove_preset_w},
        {"tptz:GotoPreset", goto_preset_b, goto_preset_w},
        {"tptz:GetStatus", generic_get_status, tptz_get_status_json_to_xml},
        {"tptz:SetConfiguration", set_configuration_b, set_configuration_w},
        {"tptz:GotoHomePosition", goto_home_b, goto_home_w},
        {"tptz:SetHomePosition", set_home_b, set_home_w},
        {"tptz:ContinuousMove", continuous_b, continuous_w},
        {"tptz:RelativeMove", relative_b, relative_w},
        {"tptz:AbsoluteMove", absolute_b, absolute_w},
        {"tptz:Stop", stop_b, stop_w},
        {"tptz:GetPresetTours", get_preset_tours_to_json, get_preset_tours_to_xml},
        {"tptz:GetPresetTour", get_preset_tour_to_json, get_preset_tour_to_xml},
        {"tptz:GetPresetTourOptions", get_preset_tour_to_json, get_preset_tour_options_to_xml},
        {"tptz:CreatePresetTour", create_preset_tour_to_json, create_preset_tour_to_xml},
        {"tptz:ModifyPresetTour", modify_tour_b, modify_tour_w},
        {"tptz:OperatePresetTour", operate_tour_b, operate_tour_w},
        {"tptz:RemovePresetTour", remove_tour_b, remove_tour_w},
        {"Set3DZoom", set_3dzoom_b, set_3dzoom_w},
        {"GetPatterns", get_patterns_to_json, get_patterns_to_xml},
        {"RunPattern", run_pattern_b, run_pattern_w},
        {"StopPattern", stop_pattern_b, stop_pattern_w},
        {"StartRecordPattern", start_record_b, start_record_w},
        {"StopRecordPattern", stop_record_b, stop_record_w},
    };
    // Results are OR-ed together, so a row that cannot be added does not keep the later ones from
    // being tried.
    int r = 0;
    for (const auto &row : k_rows)
        r |= onvif_passthrough_handle_add(row.tag, row.b, row.w);
    return r ? -1 : 0;
}
