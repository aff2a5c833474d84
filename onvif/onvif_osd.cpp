// The OSD rows of the media and media2 services. Two items with fixed
// tokens: "timeOSD" (section "/OSD/date") and "textOSD" (the label,
// "/OSD/label_info_1"); positions go between ONVIF's -1..1 (y upwards) and
// the OSD module's 0..10000 (origin top left).
//
// The "anyAttribute" of CreateOSD and SetOSD may carry a data-store request
// of its own. It runs only when it is a "set" of the sections these rows
// write (OSD "date" and "label_info_1"), which the OSD module then checks like
// any other set; anything else is refused and changes nothing. The cover
// table is shown by GetOSD "cover" and cannot be changed here.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <json-c/json.h>

#include "onvif/onvif.h"
#include "onvif/onvif_media.h"
#include "onvif/onvif_media_body.h"
#include "onvif/onvif_media_internal.h"
#include "onvif/soap.h"
#include "platform/jso.h"
#include "platform/msg.h"

using namespace onvif_media;

namespace {

enum { ANY_ATTR_MAX = 1024 };
const char k_time_token[] = "timeOSD";
const char k_text_token[] = "textOSD";

struct flavor {
    const char *prefix;   // "trt" or "tr2"
    bool media2;
};
const flavor k_trt = {"trt", false};
const flavor k_tr2 = {"tr2", true};

const char *tag_of(char *buf, size_t size, const flavor &f, const char *name)
{
    std::snprintf(buf, size, "%s:%s", f.prefix, name);
    return buf;
}

// ConfigurationToken elements, when given, must name the one source
// configuration.
int source_tokens_ok(soap *s)
{
    if (!s->body_start || !s->body_end)
        return 0;
    bool ok = true;
    if (each_tag_attrs(s, 128, {}, [&](const char *tag, const tag_attrs &, const char *text) {
            if (tag[0] != '/' && is(tag, "ConfigurationToken") && std::strcmp(text, "vsconf") != 0)
                ok = false;
            return 0;
        }) != 0)
        return -1;
    return ok ? 0 : -1;
}

// ---- GetOSDs

struct osd_list {
    const flavor *f;
    int count;
    const tt_osd_config *items;
};

int soap_out_get_osds_rsp(onvif_buf *b, void *data)
{
    const auto *l = static_cast<const osd_list *>(data);
    char rsp[48], item[32];
    tag_of(rsp, sizeof rsp, *l->f, "GetOSDsResponse");
    tag_of(item, sizeof item, *l->f, "OSDs");
    if (soap_element_begin_out(b, rsp, nullptr) != 0)
        return -1;
    for (int i = 0; i < l->count; i++)
        if (soap_out_tt_osd_config(b, item, &l->items[i]) != 0)
            return -1;
    return soap_element_end_out(b, rsp);
}

int get_osds_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    if (source_tokens_ok(s) != 0)
        return -1;
    *req = jso_from_string("{\"method\":\"get\",\"OSD\":{\"name\":[\"font\",\"date\",\"week\",\"label_info_1\"]}}");
    return *req ? 0 : -1;
}

bool enabled(json_object *sec)
{
    const char *e = jso_obj_get_string_origin(sec, "enabled");
    return e && std::strcmp(e, "on") == 0;
}

int get_osds_json_to_xml(soap *s, json_object *answer, const flavor &f)
{
    if (answer_ok(answer) != 0)
        return -1;
    json_object *date = json_parse(answer, "OSD", "date"), *label = json_parse(answer, "OSD", "label_info_1");
    static const tt_osd_source_token k_source = {"vsconf", nullptr};
    struct one {
        float x, y;
        tt_vector v;
        tt_osd_position pos;
        tt_osd_text_string text;
    } parts[2] = {};
    tt_osd_config items[2] = {};
    int n = 0;
    for (int which = 0; which < 2; which++) {
        json_object *sec = which == 0 ? date : label;
        if (!sec || !enabled(sec))
            continue;
        int xc = 0, yc = 0;
        member_int(sec, "x_coor", &xc);
        member_int(sec, "y_coor", &yc);
        one &p = parts[n];
        p.x = onvif_osd_to_x(xc);
        p.y = onvif_osd_to_y(yc);
        p.v = {&p.x, &p.y};
        p.pos = {"Custom", &p.v};
        if (which == 0)
            p.text = {"DateAndTime", "yyyy-MM-dd", "HH:mm:ss", nullptr, nullptr, nullptr, nullptr};
        else
            p.text = {"Plain", nullptr, nullptr, nullptr, nullptr, nullptr, jso_obj_get_string_origin(sec, "text")};
        items[n] = {which == 0 ? k_time_token : k_text_token, &k_source, TT_OSD_TEXT, &p.pos, &p.text, nullptr, nullptr};
        n++;
    }
    osd_list l = {&f, n, items};
    return soap_generate_xml(soap_out_get_osds_rsp, s, &l);
}

// ---- GetOSDOptions

struct opts_rsp {
    const flavor *f;
};

int soap_out_get_osd_opts_rsp(onvif_buf *b, void *data)
{
    const flavor &f = *static_cast<const opts_rsp *>(data)->f;
    static const int32_t k_one = 1, k_zero = 0;
    static const tt_osd_max_num k_max = {2, &k_zero, &k_one, &k_zero, &k_zero, &k_one};
    static const char *const k_positions[] = {"Custom"};
    static const char *const k_text_types[] = {"Plain", "DateAndTime"};
    static const char *const k_dates[] = {"yyyy-MM-dd"};
    static const char *const k_times[] = {"HH:mm:ss"};
    static const tt_osd_text_option k_text = {2, k_text_types, nullptr, 1, k_dates, 1, k_times};
    static const int32_t k_types[] = {TT_OSD_TEXT};
    // Media2 names its one OSD type; the media service lists none.
    const tt_osd_config_opts o = {&k_max, f.media2 ? 1 : 0, k_types, 1, k_positions, &k_text};
    char rsp[48], item[32];
    tag_of(rsp, sizeof rsp, f, "GetOSDOptionsResponse");
    tag_of(item, sizeof item, f, "OSDOptions");
    return soap_element_begin_out(b, rsp, nullptr) != 0 || soap_out_tt_osd_config_opts(b, item, &o) != 0 ||
                   soap_element_end_out(b, rsp) != 0
               ? -1
               : 0;
}

int get_osd_opts_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    if (source_tokens_ok(s) != 0)
        return -1;
    *req = jso_from_string("{\"method\":\"get\",\"OSD\":{}}");
    return *req ? 0 : -1;
}

int get_osd_opts_json_to_xml(soap *s, json_object *, const flavor &f)
{
    opts_rsp r = {&f};
    return soap_generate_xml(soap_out_get_osd_opts_rsp, s, &r);
}

} // namespace

namespace onvif_media {

// A client's own data-store request: only a "set" of the sections of
// `module` named in `sections`, each an object. 0 when acceptable.
int any_attribute_request_ok(json_object *req, const char *module, const char *const *sections, int n)
{
    if (!req || !json_object_is_type(req, json_type_object))
        return -1;
    const char *method = jso_obj_get_string_origin(req, "method");
    if (!method || std::strcmp(method, "set") != 0) {
        ONVIF_LOG(2, "[ONVIF]anyAttribute request refused: method %s", method ? method : "(none)");
        return -1;
    }
    int modules = 0;
    json_object_object_foreach(req, key, val)
    {
        if (std::strcmp(key, "method") == 0)
            continue;
        if (std::strcmp(key, module) != 0 || !json_object_is_type(val, json_type_object)) {
            ONVIF_LOG(2, "[ONVIF]anyAttribute request refused: module %s", key);
            return -1;
        }
        modules++;
        int sections_seen = 0;
        json_object_object_foreach(val, sec, body)
        {
            bool known = false;
            for (int i = 0; i < n; i++)
                known = known || std::strcmp(sec, sections[i]) == 0;
            if (!known || !json_object_is_type(body, json_type_object)) {
                ONVIF_LOG(2, "[ONVIF]anyAttribute request refused: section %s", sec);
                return -1;
            }
            sections_seen++;
        }
        if (sections_seen == 0)
            return -1;
    }
    return modules == 1 ? 0 : -1;
}

} // namespace onvif_media

namespace {

const char *const k_osd_sections[] = {"date", "label_info_1"};

// ---- CreateOSD and SetOSD

struct osd_request {
    bool started = false, has_position = false, has_text = false, has_pos = false, has_plain = false;
    int context = 0;   // 0, 1 in Position, 2 in TextString
    int type = -1;
    char token[33] = "";
    char text_type[32] = "";
    char plain[128] = "";
    float x = 0, y = 0;
    json_object *embedded = nullptr;   // the anyAttribute request
    bool any_given = false;
    bool stop = false;
};

int osd_element(osd_request &r, const char *tag, const tag_attrs &a, const char *text, bool create, const flavor &f)
{
    if (r.stop)
        return 0;
    if (tag[0] == '/') {
        if (is(tag, "TextString") || is(tag, "Position"))
            r.context = 0;
        return 0;
    }
    if (is(tag, "OSD")) {
        r.started = true;
        if (!a.present)
            return 0;
        std::snprintf(r.token, sizeof r.token, "%s", a.get("token"));
        const char *any = a.get("anyAttribute");
        if (!f.media2 && !create && std::strcmp(r.token, "ROI") == 0)
            return -1;
        if (any[0]) {
            r.any_given = true;
            r.embedded = jso_from_string(any);
            if (!r.embedded || !json_object_is_type(r.embedded, json_type_object) ||
                any_attribute_request_ok(r.embedded, "OSD", k_osd_sections, 2) != 0)
                return -1;
            r.stop = true;
        }
        return 0;
    }
    if (!r.started)
        return is(tag, "VideoSourceConfigurationToken") || is(tag, "Type") || is(tag, "Position") || is(tag, "Pos") ||
                       is(tag, "TextString") || is(tag, "DateFormat") || is(tag, "TimeFormat") || is(tag, "PlainText")
                   ? -1
                   : 0;
    if (is(tag, "VideoSourceConfigurationToken"))
        return 0;
    if (is(tag, "Type")) {
        if (r.context == 0)
            return (r.type = onvif_table_index(tt_osd_type_str, text)) >= 0 ? 0 : -1;
        if (r.context == 2)
            std::snprintf(r.text_type, sizeof r.text_type, "%s", text);
        return 0;
    }
    if (is(tag, "Position")) {
        r.has_position = true;
        r.context = 1;
        return 0;
    }
    if (is(tag, "Pos")) {
        if (!r.has_position)
            return -1;
        char x[33], y[33];
        std::snprintf(x, sizeof x, "%s", a.get("x"));
        std::snprintf(y, sizeof y, "%s", a.get("y"));
        r.x = static_cast<float>(std::atof(x));
        r.y = static_cast<float>(std::atof(y));
        r.has_pos = true;
        return 0;
    }
    if (is(tag, "TextString")) {
        r.has_text = true;
        r.context = 2;
        return 0;
    }
    if (is(tag, "DateFormat") || is(tag, "TimeFormat"))
        return r.has_text ? 0 : -1;
    if (is(tag, "PlainText")) {
        if (!r.has_text)
            return -1;
        std::snprintf(r.plain, sizeof r.plain, "%s", text);
        r.has_plain = true;
        return 0;
    }
    return 0;
}

json_object *osd_set(const char *section, bool with_text, const osd_request &r)
{
    json_object *req = jso_new_obj(), *osd = jso_new_obj(), *sec = jso_new_obj();
    if (!req || !osd || !sec) {
        jso_free_obj(req), jso_free_obj(osd), jso_free_obj(sec);
        return nullptr;
    }
    if (section) {
        jso_add_string(sec, "enabled", "on");
        if (with_text)
            jso_add_string(sec, "text", r.plain);
        jso_add_int(sec, "x_coor", onvif_osd_from_x(r.x));
        jso_add_int(sec, "y_coor", onvif_osd_from_y(r.y));
        jso_add_obj(osd, section, sec);
    } else {
        jso_free_obj(sec);
    }
    jso_add_obj(req, "OSD", osd);
    jso_add_string(req, "method", "set");
    return req;
}

int parse_osd(soap *s, osd_request &r, bool create, const flavor &f)
{
    int rc = each_tag_attrs(s, 128, {"token", "anyAttribute", "x", "y"}, [&](const char *tag, const tag_attrs &a, const char *text) {
        return osd_element(r, tag, a, text, create, f);
    });
    if (rc != 0) {
        json_object_put(r.embedded);
        r.embedded = nullptr;
    }
    return rc;
}

int create_osd_xml_to_json(soap *s, json_object **req, const flavor &f)
{
    ONVIF_AUTH_OR_FAIL(s);
    s->scratch = nullptr;
    osd_request r;
    if (parse_osd(s, r, true, f) != 0)
        return -1;
    if (r.embedded) {
        *req = r.embedded;
        return 0;
    }
    if (r.type != TT_OSD_TEXT || !r.has_text) {
        *req = osd_set(nullptr, false, r);
        return *req ? 0 : -1;
    }
    if (std::strcmp(r.text_type, "Plain") == 0 && r.has_plain) {
        *req = osd_set("label_info_1", true, r);
        s->scratch = const_cast<char *>(k_text_token);
    } else if (std::strcmp(r.text_type, "DateAndTime") == 0) {
        *req = osd_set("date", false, r);
        s->scratch = const_cast<char *>(k_time_token);
    } else {
        return -1;
    }
    return *req ? 0 : -1;
}

struct token_rsp {
    const flavor *f;
    const char *token;
};

int soap_out_create_osd_rsp(onvif_buf *b, void *data)
{
    const auto *t = static_cast<const token_rsp *>(data);
    char rsp[48], item[32];
    tag_of(rsp, sizeof rsp, *t->f, "CreateOSDResponse");
    tag_of(item, sizeof item, *t->f, "OSDToken");
    if (soap_element_begin_out(b, rsp, nullptr) != 0 || (t->token && soap_element(b, item, t->token, nullptr) != 0))
        return -1;
    return soap_element_end_out(b, rsp);
}

int create_osd_json_to_xml(soap *s, json_object *answer, const flavor &f)
{
    // The token is one of the two constants: nothing to free.
    const char *token = static_cast<const char *>(s->scratch);
    s->scratch = nullptr;
    if (answer_ok(answer) != 0)
        return -1;
    token_rsp t = {&f, token};
    return soap_generate_xml(soap_out_create_osd_rsp, s, &t);
}

int set_osd_xml_to_json(soap *s, json_object **req, const flavor &f)
{
    ONVIF_AUTH_OR_FAIL(s);
    osd_request r;
    if (parse_osd(s, r, false, f) != 0)
        return -1;
    if (r.embedded) {
        *req = r.embedded;
        return 0;
    }
    if (r.any_given)
        return -1;
    if (std::strcmp(r.token, k_text_token) == 0 && r.has_plain)
        *req = osd_set("label_info_1", true, r);
    else if (std::strcmp(r.token, k_time_token) == 0)
        *req = osd_set("date", false, r);
    else
        *req = osd_set(nullptr, false, r);
    return *req ? 0 : -1;
}

int delete_osd_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    char token[128];
    if (last_element(s, "OSDToken", token, 32) != 0)
        return -1;
    if (std::strcmp(token, k_time_token) == 0)
        *req = jso_from_string("{\"OSD\":{\"date\":{\"enabled\":\"off\"}},\"method\":\"set\"}");
    else if (std::strcmp(token, k_text_token) == 0)
        *req = jso_from_string("{\"OSD\":{\"label_info_1\":{\"enabled\":\"off\"}},\"method\":\"set\"}");
    else
        return -1;
    return *req ? 0 : -1;
}

struct empty_of {
    const flavor *f;
    const char *name;
};

int soap_out_empty_of(onvif_buf *b, void *data)
{
    const auto *e = static_cast<const empty_of *>(data);
    char rsp[48];
    tag_of(rsp, sizeof rsp, *e->f, e->name);
    return soap_element_begin_out(b, rsp, nullptr) != 0 || soap_element_end_out(b, rsp) != 0 ? -1 : 0;
}

int empty_reply(soap *s, json_object *answer, const flavor &f, const char *name)
{
    if (answer_ok(answer) != 0)
        return -1;
    empty_of e = {&f, name};
    return soap_generate_xml(soap_out_empty_of, s, &e);
}

// ---- GetOSD "cover": the cover table as JSON text inside anyAttribute

int trt_get_osd_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    char token[128];
    if (last_element(s, "OSDToken", token, 32) != 0 || std::strcmp(token, "cover") != 0)
        return -1;
    *req = jso_from_string("{\"cover\":{\"name\":\"cover\",\"table\":\"region_info\"},\"method\":\"get\"}");
    return *req ? 0 : -1;
}

int soap_out_trt_osd_rsp(onvif_buf *b, void *data)
{
    const char *attr = static_cast<const char *>(data);
    return soap_element_begin_out(b, "trt:GetOSDResponse", nullptr) != 0 ||
                   soap_element_begin_out(b, "trt:OSD", attr) != 0 ||
                   soap_element(b, "tt:VideoSourceConfigurationToken", "", nullptr) != 0 ||
                   soap_element(b, "tt:Type", "Text", nullptr) != 0 ||
                   soap_element_begin_out(b, "tt:Position", nullptr) != 0 ||
                   soap_element_end_out(b, "tt:Position") != 0 || soap_element_end_out(b, "trt:OSD") != 0 ||
                   soap_element_end_out(b, "trt:GetOSDResponse") != 0
               ? -1
               : 0;
}

// The answer goes out whatever its code, escaped in full; one that does not
// fit the attribute's 1024 bytes fails rather than being cut.
int trt_get_osd_json_to_xml(soap *s, json_object *answer)
{
    const char *json = jso_to_string_origin(answer);
    char attr[ANY_ATTR_MAX + 1] = "";
    if (!json || onvif_attr_append(attr, sizeof attr, "anyAttribute", json) != 0) {
        ONVIF_LOG(2, "[ONVIF]cover answer does not fit the attribute");
        return -1;
    }
    return soap_generate_xml(soap_out_trt_osd_rsp, s, attr);
}

// ---- the rows of each service

template <const flavor &F>
struct rows {
    static int get_osds(soap *s, json_object *a) { return get_osds_json_to_xml(s, a, F); }
    static int get_opts(soap *s, json_object *a) { return get_osd_opts_json_to_xml(s, a, F); }
    static int create_req(soap *s, json_object **r) { return create_osd_xml_to_json(s, r, F); }
    static int create_rsp(soap *s, json_object *a) { return create_osd_json_to_xml(s, a, F); }
    static int set_req(soap *s, json_object **r) { return set_osd_xml_to_json(s, r, F); }
    static int set_rsp(soap *s, json_object *a) { return empty_reply(s, a, F, "SetOSDResponse"); }
    static int delete_rsp(soap *s, json_object *a) { return empty_reply(s, a, F, "DeleteOSDResponse"); }
    static int add(void)
    {
        char t[5][32];
        const char *p = F.prefix;
        int r = 0;
        std::snprintf(t[0], 32, "%s:GetOSDs", p);
        std::snprintf(t[1], 32, "%s:GetOSDOptions", p);
        std::snprintf(t[2], 32, "%s:SetOSD", p);
        std::snprintf(t[3], 32, "%s:CreateOSD", p);
        std::snprintf(t[4], 32, "%s:DeleteOSD", p);
        r |= onvif_passthrough_handle_add(t[0], get_osds_xml_to_json, get_osds);
        r |= onvif_passthrough_handle_add(t[1], get_osd_opts_xml_to_json, get_opts);
        r |= onvif_passthrough_handle_add(t[2], set_req, set_rsp);
        r |= onvif_passthrough_handle_add(t[3], create_req, create_rsp);
        r |= onvif_passthrough_handle_add(t[4], delete_osd_xml_to_json, delete_rsp);
        return r;
    }
};

} // namespace

int onvif_media::onvif_trt_osd_register(void) { return rows<k_trt>::add(); }
int onvif_media::onvif_trt_osd_get_register(void)
{
    return onvif_passthrough_handle_add("trt:GetOSD", trt_get_osd_xml_to_json, trt_get_osd_json_to_xml);
}
int onvif_media::onvif_tr2_osd_register(void) { return rows<k_tr2>::add(); }
