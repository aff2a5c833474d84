// The PTZ pass-through rows shared parts and the rows of moves, home
// position, status and presets: each builder turns the SOAP request into a
// JSON request of the PTZ modules ("ptz", "motor", "preset"), each writer the
// answer into the reply. Event-loop thread only.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <vector>

#include "onvif/onvif.h"
#include "onvif/onvif_ptz.h"
#include "onvif/onvif_ptz_rows.h"
#include "onvif/onvif_ptz_walk.h"
#include "onvif/soap.h"
#include "platform/jso.h"
#include "platform/msg.h"

#include <json-c/json.h>

namespace {

// The spaces written beside each preset position in the GetPresets reply, where the pan/tilt space
// follows x and y and the zoom space follows the zoom x.
const char *const k_abs_pt = PTZ_ABS_PANTILT_SPACE;
const char *const k_abs_z = PTZ_ABS_ZOOM_SPACE;
// Marks a value the request did not carry. Zero cannot serve for that in AbsoluteMove, since 0 is
// a real position.
constexpr float k_unset = -1024.0f;

// The comparison has a tolerance of 0.01 around the mark, so a client value of -1024 also reads as
// not given, while 0 and -1 read as given.
bool given(float v) { return std::fabs(v - k_unset) > 0.01f; }
bool near_zero(float v) { return v >= -0.01f && v <= 0.01f; }

// The modules take numbers as text with six decimals, so 0.5 goes out as "0.500000". The text is
// cut at 15 characters.
void add_f(json_object *o, const char *key, double v)
{
    char t[16];
    std::snprintf(t, sizeof t, "%f", v);
    jso_add_string(o, key, t);
}

int auth(soap *s) { return onvif_ptz_auth(s); }

// Turns a module's status text into 0, 1 or 2, the numbers that the move status uses. A null or
// unlisted text gives -1, and each caller decides what that stands for.
int status_index(const char *t, bool nocase)
{
    static const char *const k_names[] = {"idle", "moving", "unknown"};
    if (!t)
        return -1;
    for (int i = 0; i < 3; i++)
        if (nocase ? strcasecmp(t, k_names[i]) == 0 : std::strcmp(t, k_names[i]) == 0)
            return i;
    return -1;
}

} // namespace

// ---- shared

extern "C" int ptz_fault(soap *s, const char *value, const char *sub1, const char *sub2, const char *reason)
{
    // Returns -1 so that a builder or a walk callback can end with "return ptz_fault(...)": the
    // fault is recorded and the failure is passed up in one step.
    soap_fault(s, value, sub1, sub2, reason);
    s->error = SOAP_ERROR_FAULT;
    return -1;
}

// Fails just when the answer has no readable "error_code". A non-zero code still returns 0, so the
// caller must test *code itself.
extern "C" int ptz_answer_code(json_object *answer, int64_t *code)
{
    if (jso_obj_get_int(answer, "error_code", code) != 0) {
        ONVIF_LOG(2, "[ONVIF]no error code");
        return -1;
    }
    return 0;
}

// Builds the nested shape the modules expect: "do", "ptz", "stop" gives
// {"method":"do","ptz":{"stop":{}}}. *inner is the object that takes the parameters, which is the
// action's object, or the module's own when action is null. It points into the returned tree and
// is not a second object to release.
extern "C" json_object *ptz_request_new(const char *method, const char *module, const char *action, json_object **inner)
{
    json_object *req = jso_new_obj(), *m = jso_new_obj();
    jso_add_string(req, "method", method);
    jso_add_obj(req, module, m);
    if (action) {
        json_object *a = jso_new_obj();
        jso_add_obj(m, action, a);
        m = a;
    }
    if (inner)
        *inner = m;
    return req;
}

// Checks the credentials before fn reads anything of the request. The *_request functions below
// make no credential check themselves, so a row must reach them through here or make the check
// first.
extern "C" int ptz_with_auth(soap *s, json_object **request, ptz_request_fn fn)
{
    if (auth(s) != 0)
        return -1;
    return fn(s, request);
}

// For rows whose JSON request is a fixed text with nothing taken from the SOAP body. It gives no
// request when the credentials fail, PTZ is absent or the text does not parse.
extern "C" int tptz_generate_xml_to_json(soap *s, json_object **request, const char *text)
{
    if (auth(s) != 0)
        return -1;
    if (!onvif_ptz_supported())
        return -1;
    *request = jso_from_string(text);
    return *request ? 0 : -1;
}

// For replies that carry no data: the answer's code decides between a fault and a response element
// named by response_tag.
extern "C" int tptz_generate_json_to_xml(soap *s, json_object *answer, const char *response_tag)
{
    int64_t code = 0;
    if (ptz_answer_code(answer, &code) != 0)
        return -1;
    if (code != 0) {
        ONVIF_LOG(2, "[ONVIF]get information error, error_code = [%d]", static_cast<int>(code));
        onvif_ptz_error_fault(s, code);
        return -1;
    }
    // The writer callback takes its data as a plain void pointer, hence the cast.
    // soap_out_tptz_generate_rsp is handed the tag as that data.
    return soap_generate_xml(soap_out_tptz_generate_rsp, s, const_cast<char *>(response_tag));
}

// ---- moves

namespace {

// AbsoluteMove and RelativeMove: two sections of vectors, six values.
int section_move(soap *s, json_object **request, const char *section, float start, bool absolute)
{
    // The start value tells the two moves apart: AbsoluteMove starts from the unset mark,
    // RelativeMove from 0, which means no movement. Either way a value missing from the request
    // keeps it.
    float v[6] = {start, start, start, start, start, start};   // position/translation pan tilt zoom, speed pan tilt zoom
    char end_section[32];
    std::snprintf(end_section, sizeof end_section, "/%s", section);
    // Offset into v of the section being read: 0 for the position or translation, 3 for Speed, -1
    // outside both. PanTilt and Zoom have the same names in both sections, so this is what keeps
    // them apart. A PanTilt inside Speed fills v[3] and v[4], and a Zoom there fills v[5].
    int sel = -1;
    // This walk also reports closing tags, unlike the ptz_walk_start_tags used by the other
    // builders, because the end of a section has to reset sel.
    int r = ptz_walk_tags(s, [&](ptz_walk &w, const char *tag, int end) -> int {
        // Without this reset a PanTilt or Zoom that comes after the section would overwrite the
        // section's values.
        if (std::strcmp(tag, end_section) == 0 || std::strcmp(tag, "/Speed") == 0) {
            sel = -1;
            return 0;
        }
        if (tag[0] == '/')
            return 0;
        if (soap_tag_compare(tag, section)) {
            sel = 0;
        } else if (soap_tag_compare(tag, "Speed")) {
            sel = 3;
        } else if (soap_tag_compare(tag, "PanTilt")) {
            // A text that is no number leaves the section's value as it was.
            float dx = 0, dy = 0;
            // Outside a section the vector is still parsed but goes into the throwaway dx and dy,
            // so v is untouched.
            if (ptz_walk_vector(&w, end, sel >= 0 ? &v[sel] : &dx, sel >= 0 ? &v[sel + 1] : &dy) < 0)
                return -1;
        } else if (soap_tag_compare(tag, "Zoom")) {
            float dx = 0;
            if (ptz_walk_vector(&w, end, sel >= 0 ? &v[sel + 2] : &dx, nullptr) < 0) {
                ONVIF_LOG(2, "[ONVIF]EOF == ch");
                return -1;
            }
        }
        return 0;
    });
    if (r != 0)
        return r;
    json_object *m = nullptr;
    if (absolute) {
        // A speed alone is no move: at least one of the three position values must be given.
        // Position x="0" y="0" passes, as zero counts as given.
        if (!given(v[0]) && !given(v[1]) && !given(v[2]))
            return ptz_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", nullptr, nullptr);
        *request = ptz_request_new("do", "ptz", "absolute_move", &m);
        static const char *const k_keys[] = {"position_pan", "position_tilt", "position_zoom",
                                             "speed_pan",    "speed_tilt",    "speed_zoom"};
        // Values not given are left out, so the unset mark never reaches the module. A request
        // with just a zoom position of 0.3 sends "position_zoom" alone.
        for (int i = 0; i < 6; i++)
            if (given(v[i]))
                add_f(m, k_keys[i], v[i]);
    } else {
        // A translation within 0.01 of zero on all three axes is refused: 0.005, 0, 0 gives the
        // fault, while 0.5, 0, 0 is sent.
        if (near_zero(v[0]) && near_zero(v[1]) && near_zero(v[2]))
            return ptz_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", nullptr, nullptr);
        *request = ptz_request_new("do", "ptz", "relative_move", &m);
        static const char *const k_keys[] = {"translation_pan", "translation_tilt", "translation_zoom",
                                             "speed_pan",       "speed_tilt",       "speed_zoom"};
        // Unlike the absolute move, all six keys are sent. An axis or speed missing from the
        // request goes out as "0.000000".
        for (int i = 0; i < 6; i++)
            add_f(m, k_keys[i], v[i]);
    }
    return 0;
}

} // namespace

extern "C" int tptz_absolute_move_request(soap *s, json_object **request)
{
    return section_move(s, request, "Position", k_unset, true);
}

extern "C" int tptz_relative_move_request(soap *s, json_object **request)
{
    return section_move(s, request, "Translation", 0.0f, false);
}

extern "C" int tptz_continuous_move_request(soap *s, json_object **request)
{
    // An axis the request leaves out keeps velocity 0 and is still sent, so a request with Zoom
    // alone carries zero pan and tilt velocities.
    float pan = 0, tilt = 0, zoom = 0;
    int64_t timeout = 0;
    int r = ptz_walk_start_tags(s, [&](ptz_walk &w, const char *tag, int end) -> int {
        if (soap_tag_compare(tag, "PanTilt")) {
            if (ptz_walk_vector(&w, end, &pan, &tilt) < 0)
                return -1;
        } else if (soap_tag_compare(tag, "Zoom")) {
            if (ptz_walk_vector(&w, end, &zoom, nullptr) < 0)
                return -1;
        } else if (soap_tag_compare(tag, "Timeout")) {
            char v[128];
            if (ptz_walk_value(&w, end, v, sizeof v) != 0)
                return -1;
            // A Timeout that does not parse as an XML Schema duration fails the whole request, so
            // no move starts with its time limit dropped.
            if (soap_xsd_s2duration(v, &timeout) != 0) {
                ONVIF_LOG(2, "[ONVIF]soap_xsd_s2duration failed");
                return -1;
            }
        }
        return 0;
    });
    if (r != 0)
        return r;
    json_object *m = nullptr;
    *request = ptz_request_new("do", "ptz", "continuous_move", &m);
    add_f(m, "velocity_pan", pan);
    add_f(m, "velocity_tilt", tilt);
    add_f(m, "velocity_zoom", zoom);
    // Zero stands for no Timeout, so a missing element and a duration of zero both leave the key
    // out.
    if (timeout != 0)
        jso_add_string_from_int(m, "timeout", timeout);
    return 0;
}

extern "C" int tptz_stop_request(soap *s, json_object **request)
{
    int pt = 0, z = 0;
    int r = ptz_walk_start_tags(s, [&](ptz_walk &w, const char *tag, int end) -> int {
        // One callback serves both flags: is_pt chooses which of pt and z the value is written to.
        bool is_pt = soap_tag_compare(tag, "PanTilt"), is_z = soap_tag_compare(tag, "Zoom");
        if (!is_pt && !is_z)
            return 0;
        char v[128];
        if (ptz_walk_value(&w, end, v, sizeof v) != 0 || onvif_string_to_bool(v, is_pt ? &pt : &z) != 0)
            return -1;
        return 0;
    });
    if (r != 0)
        return r;
    json_object *m = nullptr;
    *request = ptz_request_new("do", "ptz", "stop", &m);
    // The SOAP request has one PanTilt flag where the module takes pan and tilt apart, so the same
    // value is written twice.
    jso_add_string_from_int(m, "pan", pt);
    jso_add_string_from_int(m, "tilt", pt);
    jso_add_string_from_int(m, "zoom", z);
    return 0;
}

// ---- home position

namespace {

// 0 when home is supported (fixed allowed when allow_fixed), else -1 with
// the fault recorded.
int home_check(soap *s, bool allow_fixed)
{
    const ptz_capability *c = nullptr;
    if (!onvif_get_ptz_capability(&c)) {
        onvif_ptz_no_service_fault(s);
        return -1;
    }
    // The field may fill all 56 bytes with no NUL, so it is copied into 57 bytes and ended here
    // before the string compares.
    char mode[57];
    std::memcpy(mode, c->capability.home_mode, 56);
    mode[56] = '\0';
    // An empty mode counts the same as "none": the device has PTZ but no home position.
    if (!mode[0] || std::strcmp(mode, "none") == 0)
        return ptz_fault(s, "SOAP-ENV:Receiver", "ter:ActionNotSupported", nullptr, nullptr);
    // A fixed home can be gone to but not set. SetHomePosition passes false and gets this fault,
    // GotoHomePosition passes true and goes on.
    if (!allow_fixed && std::strcmp(mode, "fixed") == 0)
        return ptz_fault(s, "SOAP-ENV:Receiver", "ter:Action", "ter:CannotOverwriteHome",
                         "The home position is fixed and cannot be overwritten");
    return 0;
}

} // namespace

extern "C" int tptz_set_home_position_request(soap *s, json_object **request)
{
    if (home_check(s, false) != 0)
        return -1;
    json_object *m = nullptr;
    *request = ptz_request_new("do", "ptz", "set_home_position", &m);
    jso_add_string(m, "type", "current");
    return 0;
}

extern "C" int tptz_goto_home_position_request(soap *s, json_object **request)
{
    if (home_check(s, true) != 0)
        return -1;
    double sp[3] = {k_unset, k_unset, k_unset};
    int r = ptz_walk_start_tags(s, [&](ptz_walk &w, const char *tag, int end) -> int {
        bool is_pt = soap_tag_compare(tag, "PanTilt"), is_z = soap_tag_compare(tag, "Zoom");
        // Attributes can follow just when white space ended the tag name. After any other
        // character there is nothing to parse, and the element is passed over.
        if ((!is_pt && !is_z) || (end != ' ' && end != '\t' && end != '\n' && end != '\r'))
            return 0;
        // The parser takes both tables as flat memory with a fixed row width, so 8 and 128 in the
        // call must match these dimensions. A value is found at the index of its name: x in row 0,
        // y in row 1.
        char names[3][8] = {"x", "y", "space"};
        char values[3][128];
        if (soap_parse_element_attr_out_len(w.start, w.len, &w.cur, 3, &names[0][0], 8, &values[0][0], 128) < 0)
            return -1;
        if (is_pt) {
            sp[0] = std::atof(values[0]);
            sp[1] = std::atof(values[1]);
        } else {
            // Zoom has a single speed, carried in x, so y is not looked at.
            sp[2] = std::atof(values[0]);
        }
        return 0;
    });
    if (r != 0)
        return r;
    // This goes to the "preset" module, whereas setting the home position goes to "ptz".
    json_object *m = nullptr;
    *request = ptz_request_new("do", "preset", "goto_home_position", &m);
    static const char *const k_keys[] = {"speed_pan", "speed_tilt", "speed_zoom"};
    for (int i = 0; i < 3; i++) {
        // Speeds within 0.01 of zero are left out: 0.005 is dropped, 0.5 is sent as "0.500000".
        if (sp[i] >= -0.01 && sp[i] <= 0.01)
            continue;
        char t[15];
        std::snprintf(t, sizeof t, "%f", sp[i]);
        jso_add_string(m, k_keys[i], t);
    }
    return 0;
}

// ---- status

extern "C" void tptz_status_move(const ptz_capability *c, json_object *st, int *pan_tilt, int *zoom)
{
    *pan_tilt = 0;
    *zoom = 0;
    if (onvif_ptz_pan_tilt_present(c)) {
        // Index 3 stands for a text that could not be read. The two axes merge into one status in
        // this order: moving if either is moving, unknown if either is not idle, else idle. Pan
        // "moving" with tilt "idle" gives 1, pan "unknown" with tilt "idle" gives 2.
        int ps = 0, t = 3;
        int pan_lookup = 3;
        if (c->pan_present) {
            int i = status_index(jso_obj_get_string_origin(st, "status_pan"), false);
            // With a tilt axis present, an unreadable pan text counts as idle and leaves the
            // result to tilt. pan_lookup keeps the failure for a device without tilt.
            ps = i < 0 ? 0 : i;
            pan_lookup = i < 0 ? 3 : i;
        }
        if (c->tilt_present) {
            int i = status_index(jso_obj_get_string_origin(st, "status_tilt"), false);
            t = i < 0 ? 3 : i;
        } else {
            // With pan alone its own result stands in for tilt, so an unreadable pan status ends
            // as unknown instead of idle.
            t = pan_lookup;
        }
        *pan_tilt = (ps == 1 || t == 1) ? 1 : (ps != 0 || t != 0) ? 2 : 0;
    }
    if (c->zoom_present) {
        // An unreadable or missing zoom text reads as unknown, never as idle.
        int i = status_index(jso_obj_get_string_origin(st, "status_zoom"), false);
        *zoom = i < 0 ? 2 : i;
    }
}

namespace {

// What status_body needs for one reply, gathered beforehand because the writer gets a single data
// pointer. The flags tell which axes to write, and the positions of absent axes stay 0 and are not
// written.
struct StatusRsp {
    uint8_t pan, tilt, zoom;
    float pan_pos, tilt_pos, zoom_pos;
    int pt_status, z_status;
    time_t now;
};

// Writes the position, then the move status, then error and time. Any failed write ends it with
// -1.
int status_body(onvif_buf *b, void *data)
{
    static const char *const k_move[] = {"IDLE", "MOVING", "UNKNOWN"};
    const StatusRsp *r = static_cast<const StatusRsp *>(data);
    // The reply has one PanTilt element for both axes, so it is written when either is present,
    // with just the attributes of the axes that exist.
    const bool pt = r->pan || r->tilt;
    if (soap_element_begin_out(b, "tptz:GetStatusResponse", nullptr) != 0 ||
        soap_element_begin_out(b, "tptz:PTZStatus", nullptr) != 0 || soap_element_begin_out(b, "tt:Position", nullptr) != 0)
        return -1;
    if (pt) {
        // Must begin as an empty string, because the attributes are appended to it.
        char a[96] = "";
        if (r->pan)
            onvif_str_append_chr(a, sizeof a, "x=\"%f\"", r->pan_pos);
        // The separating space is needed just when x was written before, so a device with tilt
        // alone gets y as its first attribute.
        if (r->tilt)
            onvif_str_append_chr(a, sizeof a, "%sy=\"%f\"", r->pan ? " " : "", r->tilt_pos);
        if (soap_element_begin_out(b, "tt:PanTilt", a) != 0 || soap_element_end_out(b, "tt:PanTilt") != 0)
            return -1;
    }
    if (r->zoom) {
        char a[48] = "";
        onvif_str_append_chr(a, sizeof a, "x=\"%f\"", r->zoom_pos);
        if (soap_element_begin_out(b, "tt:Zoom", a) != 0 || soap_element_end_out(b, "tt:Zoom") != 0)
            return -1;
    }
    if (soap_element_end_out(b, "tt:Position") != 0 || soap_element_begin_out(b, "tt:MoveStatus", nullptr) != 0)
        return -1;
    // The remainder keeps the index inside the three names, whatever number the field holds.
    if (pt && soap_element(b, "tt:PanTilt", k_move[r->pt_status % 3], nullptr) != 0)
        return -1;
    if (r->zoom && soap_element(b, "tt:Zoom", k_move[r->z_status % 3], nullptr) != 0)
        return -1;
    struct tm tm_utc{};
    // The time must be broken down as UTC, since the format below ends in a literal Z.
    gmtime_r(&r->now, &tm_utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm_utc);
    if (soap_element_end_out(b, "tt:MoveStatus") != 0 || soap_element(b, "tt:Error", "0", nullptr) != 0 ||
        soap_element(b, "tt:UtcTime", when, nullptr) != 0 || soap_element_end_out(b, "tptz:PTZStatus") != 0 ||
        soap_element_end_out(b, "tptz:GetStatusResponse") != 0)
        return -1;
    return 0;
}

// A missing key gives 0, so a position the module left out is reported as 0.
float text_float(json_object *o, const char *key)
{
    float v = 0;
    const char *t = jso_obj_get_string_origin(o, key);
    if (t)
        onvif_string_to_float(t, &v);
    return v;
}

} // namespace

extern "C" int tptz_get_status_json_to_xml(soap *s, json_object *answer)
{
    int64_t code = 0;
    if (ptz_answer_code(answer, &code) != 0)
        return -1;
    if (code != 0)
        return -1;
    // The status may come from either module. "ptz" is looked for first and "motor" is used when
    // it is not there.
    json_object *m = jso_get(answer, "ptz");
    if (!m)
        m = jso_get(answer, "motor");
    if (!m) {
        ONVIF_LOG(2, "[ONVIF]find ptz or motor failed!");
        return -1;
    }
    json_object *st = jso_get(m, "status");
    const ptz_capability *c = nullptr;
    if (!onvif_get_ptz_capability(&c))
        return -1;
    StatusRsp r{};
    // Which axes the reply shows is decided by the capability record, not by what the answer
    // happens to contain.
    r.pan = c->pan_present;
    r.tilt = c->tilt_present;
    r.zoom = c->zoom_present;
    if (r.pan)
        r.pan_pos = text_float(st, "position_pan");
    if (r.tilt)
        r.tilt_pos = text_float(st, "position_tilt");
    if (r.zoom)
        r.zoom_pos = text_float(st, "position_zoom");
    tptz_status_move(c, st, &r.pt_status, &r.z_status);
    r.now = time(nullptr);
    return soap_generate_xml(status_body, s, &r);
}

// ---- presets

extern "C" void tptz_preset_token_from_name(const char *name, uint32_t slots, char *out, size_t size)
{
    // The empty text is the result for "no token", so it is set before any of the early returns
    // below.
    out[0] = '\0';
    if (!name || !name[0])
        return;
    // What follows the prefix is taken as it is, with no check against slots: "HIK_7" gives "7".
    if (std::strncmp(name, "HIK_", 4) == 0) {
        std::snprintf(out, size, "%s", name + 4);
        return;
    }
    // "Preset12" gives "12". "Preset0" is left out because slots count from 1. It falls through to
    // the length test below and, with seven characters, yields no token.
    if (std::strncmp(name, "Preset", 6) == 0 && std::strcmp(name, "Preset0") != 0) {
        std::snprintf(out, size, "%s", name + 6);
        return;
    }
    size_t n = std::strlen(name);
    // A bare number is a token when it names an existing slot: with 256 slots "12" gives "12",
    // while "0" and "300" give none. The limit of three digits also keeps strtol far from
    // overflow.
    if (n <= 3) {
        for (size_t i = 0; i < n; i++)
            if (name[i] < '0' || name[i] > '9')
                return;
        long v = std::strtol(name, nullptr, 10);
        // The test for at least 1 comes before the unsigned cast, and the name is copied as
        // written, so "007" stays "007".
        if (v >= 1 && static_cast<uint32_t>(v) <= slots)
            std::snprintf(out, size, "%s", name);
    }
}

extern "C" int tptz_set_preset_request(soap *s, json_object **request)
{
    const ptz_capability *c = nullptr;
    // A device with PTZ but without presets gets the same no-service fault as one without PTZ.
    if (!onvif_get_ptz_capability(&c) || !c->capability.preset_supported) {
        ONVIF_LOG(2, "[ONVIF]not support ptz\n");
        onvif_ptz_no_service_fault(s);
        return -1;
    }
    // One byte longer than the limit of 32 passed to ptz_walk_text_cut.
    char name[33] = "", token[33] = "";
    int r = ptz_walk_start_tags(s, [&](ptz_walk &w, const char *tag, int end) -> int {
        if (soap_tag_compare(tag, "PresetName"))
            return ptz_walk_text_cut(&w, end, name, 32) != 0 ? -1 : 0;
        if (soap_tag_compare(tag, "PresetToken"))
            return ptz_walk_text_cut(&w, end, token, 32) != 0 ? -1 : 0;
        return 0;
    });
    if (r != 0)
        return r;
    // A token from the client wins, and the name is consulted just when there is none. "Preset5"
    // alone gives id "5". "Gate" alone gives no id, so the request carries the name without a
    // slot.
    if (name[0] && !token[0])
        tptz_preset_token_from_name(name, c->capability.preset_number_max, token, sizeof token);
    json_object *m = nullptr;
    *request = ptz_request_new("do", "preset", "set_preset", &m);
    jso_add_string(m, "save_ptz", "1");
    // The module takes the bare slot number, so a token "Preset5" is sent as "5". The name below
    // keeps its prefix.
    if (token[0])
        jso_add_string(m, "id", std::strncmp(token, "Preset", 6) == 0 ? token + 6 : token);
    if (name[0])
        jso_add_string(m, "name", name);
    return 0;
}

namespace {

int set_preset_body(onvif_buf *b, void *data)
{
    const char *id = static_cast<const char *>(data);
    // Without an id in the answer the reply is an empty SetPresetResponse, with no PresetToken.
    if (!id)
        return soap_out_tptz_generate_rsp(b, const_cast<char *>("tptz:SetPresetResponse"));
    return soap_element_begin_out(b, "tptz:SetPresetResponse", nullptr) != 0 ||
                   soap_element(b, "tptz:PresetToken", id, nullptr) != 0 ||
                   soap_element_end_out(b, "tptz:SetPresetResponse") != 0
               ? -1
               : 0;
}

} // namespace

extern "C" int tptz_set_preset_json_to_xml(soap *s, json_object *answer)
{
    int64_t code = 0;
    if (ptz_answer_code(answer, &code) != 0)
        return -1;
    if (code != 0) {
        onvif_ptz_error_fault(s, code);
        return -1;
    }
    // The number the module used: under the action's object or at the top.
    const char *id = jso_obj_get_string_origin(answer, "id");
    // Stays at function level because id may point into it until the reply is written. 24 bytes
    // hold any 64-bit number with its sign.
    char num[24];
    if (!id) {
        int64_t n;
        // The id may be a number instead of a text, in which case it is turned into one here.
        if (jso_obj_get_int(answer, "id", &n) == 0) {
            std::snprintf(num, sizeof num, "%lld", static_cast<long long>(n));
            id = num;
        }
    }
    return soap_generate_xml(set_preset_body, s, const_cast<char *>(id));
}

extern "C" int tptz_remove_preset_request(soap *s, json_object **request)
{
    std::vector<int> ids;
    int r = ptz_walk_start_tags(s, [&](ptz_walk &w, const char *tag, int end) -> int {
        if (!soap_tag_compare(tag, "PresetToken"))
            return 0;
        char v[128];
        int n = 0;
        // Each PresetToken in the request adds one entry to ids, in request order. Repeats are
        // kept.
        if (ptz_walk_value(&w, end, v, sizeof v) != 0)
            return -1;
        // Tokens here must be numbers. Another text cannot name a slot, so it is answered as a
        // token that does not exist.
        if (onvif_string_to_int(v, &n) != 0)
            return ptz_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", "ter:NoToken",
                             "The requested PresetToken does not exist");
        // More tokens than one request may name are refused whole, never cut.
        if (ids.size() >= PTZ_LIST_MAX)
            return ptz_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", nullptr, nullptr);
        ids.push_back(n);
        return 0;
    });
    if (r != 0)
        return r;
    json_object *m = nullptr;
    *request = ptz_request_new("do", "preset", "remove_preset", &m);
    if (ids.empty()) {
        // With no token the key is still sent, holding null instead of an empty array.
        jso_add_obj(m, "id", nullptr);
    } else {
        json_object *arr = jso_new_array();
        // The module takes the numbers as texts, so tokens 3 and 5 become ["3","5"].
        for (int n : ids) {
            char t[16];
            std::snprintf(t, sizeof t, "%d", n);
            jso_array_add(arr, json_object_new_string(t));
        }
        jso_add_obj(m, "id", arr);
    }
    return 0;
}

extern "C" int tptz_goto_preset_request(soap *s, json_object **request)
{
    char token[33] = "";
    int r = ptz_walk_start_tags(s, [&](ptz_walk &w, const char *tag, int end) -> int {
        // The && binds tighter than the ?:, so -1 is returned just when the tag is PresetToken and
        // reading its text failed. Other tags give 0.
        return soap_tag_compare(tag, "PresetToken") && ptz_walk_text_cut(&w, end, token, 32) != 0 ? -1 : 0;
    });
    if (r != 0)
        return r;
    json_object *m = nullptr;
    *request = ptz_request_new("do", "preset", "goto_preset", &m);
    // Accepts both forms of a token: "Preset5" and "5" are both sent as "5".
    jso_add_string(m, "id", std::strncmp(token, "Preset", 6) == 0 ? token + 6 : token);
    return 0;
}

namespace {

// One entry of the GetPresets reply. The number is the 1-based slot and doubles as the token, and
// the name has room for 32 characters and the NUL.
struct PresetSlot {
    char name[33];
    float pan, tilt, zoom;
    int number;
};

struct PresetsRsp {
    uint8_t pan, tilt, zoom;
    std::vector<PresetSlot> slots;
};

int presets_body(onvif_buf *b, void *data)
{
    const PresetsRsp *r = static_cast<const PresetsRsp *>(data);
    if (soap_element_begin_out(b, "tptz:GetPresetsResponse", nullptr) != 0)
        return -1;
    // Each slot in the vector is written, including those the module's answer did not mention.
    for (const PresetSlot &p : r->slots) {
        char attrs[32];
        std::snprintf(attrs, sizeof attrs, "token=\"%d\"", p.number);
        if (soap_element_begin_out(b, "tptz:Preset", attrs) != 0 || soap_element(b, "tt:Name", p.name, nullptr) != 0 ||
            soap_element_begin_out(b, "tt:PTZPosition", nullptr) != 0)
            return -1;
        if (r->pan || r->tilt) {
            char a[192] = "";
            if (r->pan)
                onvif_str_append_chr(a, sizeof a, "x=\"%f\"", p.pan);
            if (r->tilt)
                onvif_str_append_chr(a, sizeof a, "%sy=\"%f\"", r->pan ? " " : "", p.tilt);
            onvif_str_append_chr(a, sizeof a, " space=\"%s\"", k_abs_pt);
            if (soap_element_begin_out(b, "tt:PanTilt", a) != 0 || soap_element_end_out(b, "tt:PanTilt") != 0)
                return -1;
        }
        if (r->zoom) {
            char a[160] = "";
            onvif_str_append_chr(a, sizeof a, "x=\"%f\" space=\"%s\"", p.zoom, k_abs_z);
            if (soap_element_begin_out(b, "tt:Zoom", a) != 0 || soap_element_end_out(b, "tt:Zoom") != 0)
                return -1;
        }
        if (soap_element_end_out(b, "tt:PTZPosition") != 0 || soap_element_end_out(b, "tptz:Preset") != 0)
            return -1;
    }
    return soap_element_end_out(b, "tptz:GetPresetsResponse");
}

// Accepts names that start with "Preset" or "HIK_" or are digits throughout, the shapes that
// tptz_preset_token_from_name looks for. For another name, such as "Gate" in slot 4, the reply
// keeps the default "Preset4".
bool good_preset_name(const char *n)
{
    if (!n || !n[0])
        return false;
    if (std::strncmp(n, "Preset", 6) == 0 || std::strncmp(n, "HIK_", 4) == 0)
        return true;
    for (const char *p = n; *p; p++)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

const char *arr_text(json_object *arr, size_t i) { return jso_get_string_origin(jso_array_get_idx(arr, i)); }

} // namespace

extern "C" int tptz_get_presets_json_to_xml(soap *s, json_object *answer)
{
    const ptz_capability *c = nullptr;
    // Passing this test also ensures that the slot table below has at least one entry.
    if (!onvif_get_ptz_capability(&c) || !c->capability.preset_supported || !c->capability.preset_number_max) {
        onvif_ptz_no_service_fault(s);
        return -1;
    }
    int64_t code = 0;
    if (ptz_answer_code(answer, &code) != 0)
        return -1;
    if (code != 0) {
        onvif_ptz_error_fault(s, code);
        return -1;
    }
    // The arrays may lie under an action object named "preset" inside the module's "preset", or
    // directly in the module's object. The deeper place is tried first.
    json_object *p = jso_get(jso_get(answer, "preset"), "preset");
    if (!p)
        p = jso_get(answer, "preset");
    if (!p)
        return -1;
    // Parallel arrays: index j in each of them describes the same preset.
    json_object *ids = jso_get(p, "id"), *names = jso_get(p, "name"), *ro = jso_get(p, "read_only"),
                *pans = jso_get(p, "position_pan"), *tilts = jso_get(p, "position_tilt"),
                *zooms = jso_get(p, "position_zoom");
    PresetsRsp r;
    r.pan = c->pan_present;
    r.tilt = c->tilt_present;
    r.zoom = c->zoom_present;
    const uint32_t n_slots = c->capability.preset_number_max;
    // The table is sized by the capability, not by the answer, so the reply has preset_number_max
    // entries. The loop below gives each a default name and position, and the answer then
    // overwrites the slots it names.
    r.slots.resize(n_slots);
    for (uint32_t i = 0; i < n_slots; i++) {
        PresetSlot &sl = r.slots[i];
        sl = PresetSlot{};
        sl.number = static_cast<int>(i + 1);
        std::snprintf(sl.name, sizeof sl.name, "%s%d", "Preset", sl.number);
        // A slot that the answer does not fill reads as pan -1, tilt 0 and zoom 0.
        sl.pan = r.pan ? -1.0f : 0.0f;
    }
    size_t n = jso_array_length(ids);
    for (size_t j = 0; j < n; j++) {
        int64_t read_only = 0;
        // Read-only presets are passed over, so their slots keep the defaults. This comes before
        // the id check, so an out-of-range id on such an entry does not fail the reply. An entry
        // without a readable flag counts as writable.
        if (jso_get_int(jso_array_get_idx(ro, j), &read_only) == 0 && read_only != 0)
            continue;
        int64_t id = 0;
        // Ids run from 1 to n_slots, and the check guards the index below. One bad id, such as 0,
        // or 257 with 256 slots, gives up the whole reply.
        if (jso_get_int(jso_array_get_idx(ids, j), &id) != 0 || id < 1 || id > static_cast<int64_t>(n_slots)) {
            ONVIF_LOG(2, "[ONVIF]preset id is illegal");
            return -1;
        }
        // Id 1 is element 0. If two entries carry the same id, the values of the later one replace
        // those of the earlier.
        PresetSlot &sl = r.slots[static_cast<size_t>(id - 1)];
        const char *nm = arr_text(names, j);
        if (good_preset_name(nm))
            std::snprintf(sl.name, sizeof sl.name, "%.32s", nm);
        const char *t;
        // An absent axis is not read, and a null text leaves the default in place.
        if (r.pan && (t = arr_text(pans, j)))
            sl.pan = static_cast<float>(std::atof(t));
        if (r.tilt && (t = arr_text(tilts, j)))
            sl.tilt = static_cast<float>(std::atof(t));
        // The zoom array may be empty even when the device has zoom, so its length is tested
        // before it is indexed.
        if (r.zoom && jso_array_length(zooms) > 0 && (t = arr_text(zooms, j)))
            sl.zoom = static_cast<float>(std::atof(t));
    }
    return soap_generate_xml(presets_body, s, &r);
}
