// The analytics service (tan): motion detection as one cell-motion module
// and one cell-motion rule. GetAnalyticsModules, GetRules,
// ModifyAnalyticsModules and ModifyRules go through the data-store bridge;
// the rest are fixed answers. A Modify the store refuses answers the fault
// of its "error_code" (docs/onvif.md), never a success reply.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/datastore/ds.h"
#include "onvif/onvif.h"
#include "onvif/onvif_analytics.h"
#include "onvif/onvif_cells.h"
#include "onvif/soap.h"
#include "platform/jso.h"
#include "platform/msg.h"

namespace {

// Turns analytics requests into data-store JSON requests and the answers back into XML. A
// pass-through operation is a pair: a reader that builds the request, and a writer that takes the
// store's answer and hands a body callback to soap_generate_xml. The two Modify readers walk the
// body with each_named_item, and their writers share modify_answer. Native operations have one
// handler and no JSON step. The registration functions at the end tie tags to handlers; no request
// leaves state here for the next.
constexpr size_t k_value_max = 2880;   // a SimpleItem value: at most 2879 characters

// Every start tag of the body with its Name and Value attributes (empty when
// absent): fn(tag, name, value). 0, or -1 on a reader error.
template <typename F>
int each_named_item(soap *s, F fn)
{
    if (!s->body_start || !s->body_end || s->body_end < s->body_start)
        return -1;
    size_t len = static_cast<size_t>(s->body_end - s->body_start);
    const char *cur = s->body_start;
    char tag[SOAP_TAG_SIZE];
    // The attribute parser gets flat tables: names in steps of 8 bytes, values in steps of
    // k_value_max. The text of Name thus starts at offset 0, that of Value at offset 2880.
    char names[2][8] = {"Name", "Value"};
    std::vector<char> values(2 * k_value_max);
    for (;;) {
        int end = soap_get_tag(s->body_start, len, &cur, tag, sizeof tag);
        if (end < 0 || !tag[0])
            break;
        if (tag[0] == '/')
            continue;
        // Cleared for each tag, so that an element without attributes does not report those of the
        // one before it.
        values[0] = values[k_value_max] = '\0';
        if (end == ' ' || end == '\t' || end == '\r' || end == '\n') {
            // A failure here can come after fn has run for earlier tags, so callers must not act
            // on what they gathered until this returns 0.
            if (soap_parse_element_attr_out_len(s->body_start, len, &cur, 2, &names[0][0], sizeof names[0],
                                                values.data(), k_value_max) < 0)
                return -1;
        }
        fn(tag, values.data(), values.data() + k_value_max);
    }
    return 0;
}

json_object *region_request()
{
    return jso_from_string(R"({"method":"get","motion_detection":{"name":"motion_det","table":"region_info"}})");
}

int get_regions_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    *req = region_request();
    return *req ? 0 : -1;
}

// ---- GetAnalyticsModules

struct Modules {
    int motion_sensitivity;
};

// Places the cell grid in ONVIF's -1 to 1 frame. With 22 columns and 18 rows, 22 * 0.09 and 18 *
// 0.11 both give 1.98, so from -1 the cells reach about 0.98. A change of grid size needs new
// scales.
const char *const k_transformation =
    "<tt:Translate y=\"-1\" x=\"-1\"></tt:Translate><tt:Scale y=\"0.109999999\" x=\"0.0900000036\"></tt:Scale>";

int modules_rsp(onvif_buf *b, void *data)
{
    const auto *m = static_cast<const Modules *>(data);
    char item[64];
    std::snprintf(item, sizeof item, "Value=\"%d\" Name=\"Sensitivity\"", m->motion_sensitivity);
    ONVIF_CALL(soap_element_begin_out(b, "tan:GetAnalyticsModulesResponse", nullptr));
    // Clients send these Name strings back: tan_modify_analytics_modules_xml_to_json picks the
    // section by an exact match on them, so a rename must be made in both places.
    ONVIF_CALL(soap_element_begin_out(b, "tan:AnalyticsModule", "Name=\"MyCellMotionModule\" Type=\"tt:CellMotionEngine\""));
    ONVIF_CALL(soap_element_begin_out(b, "tt:Parameters", nullptr));
    ONVIF_CALL(soap_element(b, "tt:SimpleItem", nullptr, item));
    ONVIF_CALL(soap_element_begin_out(b, "tt:ElementItem", "Name=\"Layout\""));
    ONVIF_CALL(soap_element_begin_out(b, "tt:CellLayout", "Rows=\"18\" Columns=\"22\""));
    ONVIF_CALL(soap_element_fragment(b, "tt:Transformation", k_transformation, nullptr));
    ONVIF_CALL(soap_element_end_out(b, "tt:CellLayout"));
    ONVIF_CALL(soap_element_end_out(b, "tt:ElementItem"));
    ONVIF_CALL(soap_element_end_out(b, "tt:Parameters"));
    ONVIF_CALL(soap_element_end_out(b, "tan:AnalyticsModule"));
    ONVIF_CALL(soap_element_begin_out(b, "tan:AnalyticsModule", "Name=\"MyTamperDetecModule\" Type=\"hikxsd:TamperEngine\""));
    ONVIF_CALL(soap_element_begin_out(b, "tt:Parameters", nullptr));
    ONVIF_CALL(soap_element(b, "tt:SimpleItem", nullptr, "Value=\"0\" Name=\"Sensitivity\""));
    ONVIF_CALL(soap_element_begin_out(b, "tt:ElementItem", "Name=\"Transformation\""));
    ONVIF_CALL(soap_element_fragment(b, "tt:Transformation", k_transformation, nullptr));
    ONVIF_CALL(soap_element_end_out(b, "tt:ElementItem"));
    ONVIF_CALL(soap_element_begin_out(b, "tt:ElementItem", "Name=\"Field\""));
    ONVIF_CALL(soap_element_fragment(b, "tt:PolygonConfiguration",
                               "<tt:Polygon><tt:Point y=\"0\" x=\"0\"></tt:Point><tt:Point y=\"10000\" x=\"0\">"
                               "</tt:Point><tt:Point y=\"0\" x=\"10000\"></tt:Point><tt:Point y=\"10000\" "
                               "x=\"10000\"></tt:Point></tt:Polygon>",
                               nullptr));
    ONVIF_CALL(soap_element_end_out(b, "tt:ElementItem"));
    ONVIF_CALL(soap_element_end_out(b, "tt:Parameters"));
    ONVIF_CALL(soap_element_end_out(b, "tan:AnalyticsModule"));
    return soap_element_end_out(b, "tan:GetAnalyticsModulesResponse");
}

int tan_get_analytics_modules_handle(soap *s, json_object *)
{
    uint8_t md[28];
    if (ds_read("/motion_detection/motion_det", md, sizeof md) != static_cast<int>(sizeof md))
        return -1;
    // Low byte first: 01 00 00 00 gives 1. The last byte is cast before the shift because 0x80 or
    // more, shifted by 24, would not fit a signed int.
    uint32_t enabled = md[0] | (md[1] << 8) | (md[2] << 16) | (static_cast<uint32_t>(md[3]) << 24);
    // Detection that is off reads as sensitivity 0, matching the Modify reader, where 0 switches
    // it off. A stored 60 gives 60 when enabled, else 0.
    Modules m{enabled ? md[8] : 0};
    return soap_generate_xml(modules_rsp, s, &m);
}

// ---- GetRules

int rules_rsp(onvif_buf *b, void *data)
{
    char item[3000] = "";
    onvif_attr_append(item, sizeof item, "Value", static_cast<const char *>(data));
    onvif_attr_append(item, sizeof item, "Name", "ActiveCells");
    ONVIF_CALL(soap_element_begin_out(b, "tan:GetRulesResponse", nullptr));
    ONVIF_CALL(soap_element_begin_out(b, "tan:Rule", "Name=\"MyMotionDetectorRule\" Type=\"tt:CellMotionDetector\""));
    ONVIF_CALL(soap_element_begin_out(b, "tt:Parameters", nullptr));
    ONVIF_CALL(soap_element(b, "tt:SimpleItem", nullptr, item));
    // This and the two delays are constants. ModifyRules picks out ActiveCells alone, so other
    // values sent by a client are dropped.
    ONVIF_CALL(soap_element(b, "tt:SimpleItem", nullptr, "Value=\"5\" Name=\"MinCount\""));
    ONVIF_CALL(soap_element(b, "tt:SimpleItem", nullptr, "Value=\"1000\" Name=\"AlarmOnDelay\""));
    ONVIF_CALL(soap_element(b, "tt:SimpleItem", nullptr, "Value=\"1000\" Name=\"AlarmOffDelay\""));
    ONVIF_CALL(soap_element_end_out(b, "tt:Parameters"));
    ONVIF_CALL(soap_element_end_out(b, "tan:Rule"));
    return soap_element_end_out(b, "tan:GetRulesResponse");
}

int tan_get_rules_json_to_xml(soap *s, json_object *answer)
{
    int64_t code = -1;
    if (jso_obj_get_int(answer, "error_code", &code) != 0 || code != 0)
        return -1;
    json_object *regions = json_parse(answer, "motion_detection", "region_info");
    if (!regions)
        return -1;
    char *cells = md_get_active_cells_alloc(regions);
    if (!cells) {
        ONVIF_LOG(2, "[ONVIF]get active cells failed");
        return -1;
    }
    // rules_rsp reads cells while the reply is built, so the free waits for the result and runs on
    // success and failure alike.
    int r = soap_generate_xml(rules_rsp, s, cells);
    std::free(cells);
    return r;
}

// ---- ModifyAnalyticsModules

int tan_modify_analytics_modules_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    json_object *modules[2] = {nullptr, nullptr};   // motion_det, tamper_det
    // The walk reports a flat run of tags, so this remembers which module the next SimpleItem
    // belongs to. It stays null before the first AnalyticsModule and after one with another name,
    // and items met then are skipped.
    json_object **target = nullptr;
    bool bad = false;
    auto section = [&](json_object **slot) {
        // Created at the first SimpleItem, so a module without items leaves its slot null and out
        // of the request.
        if (!*slot)
            *slot = jso_new_obj();
        return *slot;
    };
    if (each_named_item(s, [&](const char *tag, const char *name, const char *value) {
            if (bad)
                return;
            if (soap_tag_compare(tag, "AnalyticsModule")) {
                target = std::strcmp(name, "MyCellMotionModule") == 0    ? &modules[0]
                         : std::strcmp(name, "MyTamperDetecModule") == 0 ? &modules[1]
                                                                         : nullptr;
                return;
            }
            if (!target || !soap_tag_compare(tag, "SimpleItem"))
                return;
            json_object *sec = section(target);
            if (std::strcmp(name, "Sensitivity") == 0) {
                if (!std::strcmp(value, "low") || !std::strcmp(value, "medium") || !std::strcmp(value, "high")) {
                    jso_add_string(sec, "sensitivity", value);
                    return;
                }
                char *end = nullptr;
                long v = std::strtol(value, &end, 10);
                // Each test catches its own case: an empty value would parse as 0 and switch
                // detection off, *end catches trailing text as in "50x", and the range catches
                // overflow too, as strtol then returns LONG_MAX or LONG_MIN.
                if (!value[0] || *end || v < 0 || v > 100) {
                    bad = true;
                    return;
                }
                // "0" sends only enabled "off", with no digital_sensitivity; "60" sends
                // digital_sensitivity "60" and enabled "on".
                if (v == 0) {
                    jso_add_string(sec, "enabled", "off");
                } else {
                    jso_add_string(sec, "digital_sensitivity", value);
                    jso_add_string(sec, "enabled", "on");
                }
            } else if (std::strcmp(name, "Enabled") == 0) {
                jso_add_string(sec, "enabled", !std::strcmp(value, "true")    ? "on"
                                               : !std::strcmp(value, "false") ? "off"
                                                                              : value);
            }
        }) != 0)
        bad = true;
    if (bad || (!modules[0] && !modules[1])) {
        json_object_put(modules[0]);
        json_object_put(modules[1]);
        return -1;
    }
    // Sensitivity "60" for MyCellMotionModule alone ends as
    // {"method":"set","motion_detection":{"motion_det":{"digital_sensitivity":"60","enabled":"on"}}}.
    json_object *r = jso_new_obj();
    jso_add_string(r, "method", "set");
    if (modules[0]) {
        json_object *m = jso_new_obj();
        jso_add_obj(m, "motion_det", modules[0]);
        jso_add_obj(r, "motion_detection", m);
    }
    if (modules[1]) {
        json_object *m = jso_new_obj();
        jso_add_obj(m, "tamper_det", modules[1]);
        jso_add_obj(r, "tamper_detection", m);
    }
    *req = r;
    return 0;
}

int modify_answer(soap *s, json_object *answer, const char *reply)
{
    if (onvif_answer_code_fault(s, answer) != 0)
        return -1;
    // A lambda without captures converts to a plain function pointer, so the reply's tag travels
    // as the data argument. The cast inside restores the const taken off here.
    return soap_generate_xml([](onvif_buf *b, void *d) { return soap_element(b, static_cast<const char *>(d), nullptr, nullptr); },
                             s, const_cast<char *>(reply));
}

int tan_modify_analytics_modules_json_to_xml(soap *s, json_object *answer)
{
    return modify_answer(s, answer, "tan:ModifyAnalyticsModulesResponse");
}

// ---- ModifyRules

int tan_modify_rules_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    std::string cells;
    bool found = false;
    if (each_named_item(s, [&](const char *tag, const char *name, const char *value) {
            // The first ActiveCells wins. A flag is used rather than a test of cells for
            // emptiness, so that a value present but empty still goes to parse_modify_rules_value.
            if (!found && soap_tag_compare(tag, "SimpleItem") && std::strcmp(name, "ActiveCells") == 0) {
                found = true;
                // Copied, because value points into the walker's buffer, which the next tag
                // overwrites.
                cells = value;
            }
        }) != 0 ||
        !found)
        return -1;
    *req = parse_modify_rules_value(cells.c_str());
    return *req ? 0 : -1;
}

int tan_modify_rules_json_to_xml(soap *s, json_object *answer)
{
    return modify_answer(s, answer, "tan:ModifyRulesResponse");
}

// ---- native rows

int analytics_caps_rsp(onvif_buf *b, void *)
{
    static const int with_ns = 0;
    ONVIF_CALL(soap_element_begin_out(b, "tan:GetServiceCapabilitiesResponse", nullptr));
    ONVIF_CALL(soap_out_tan_capabilities(b, &with_ns));
    return soap_element_end_out(b, "tan:GetServiceCapabilitiesResponse");
}

int tan_get_serv_cap(soap *s) { return soap_generate_xml(analytics_caps_rsp, s, nullptr); }

struct Fixed {
    const char *tag;
    const char *reply;
    const char *inner;   // an empty child, or NULL
};
// Drives registration and lookup alike: a new row is registered by soap_tan_handle_register and
// answered by tan_fixed with no other change.
const Fixed k_fixed[] = {
    {"tan:GetSupportedRules", "tan:GetSupportedRulesResponse", "tan:SupportedRules"},
    {"tan:GetSupportedAnalyticsModules", "tan:GetSupportedAnalyticsModulesResponse", "tan:SupportedAnalyticsModules"},
    {"tan:CreateAnalyticsModules", "tan:CreateAnalyticsModulesResponse", nullptr},
    {"tan:DeleteAnalyticsModules", "tan:DeleteAnalyticsModulesResponse", nullptr},
};

int fixed_body(onvif_buf *b, void *data)
{
    const auto *f = static_cast<const Fixed *>(data);
    if (!f->inner)
        return soap_element(b, f->reply, nullptr, nullptr);
    ONVIF_CALL(soap_element_begin_out(b, f->reply, nullptr));
    ONVIF_CALL(soap_element(b, f->inner, nullptr, nullptr));
    return soap_element_end_out(b, f->reply);
}

int tan_fixed(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    for (const Fixed &f : k_fixed)
        if (soap_tag_compare(s->request_tag, f.tag))
            return soap_generate_xml(fixed_body, s, const_cast<Fixed *>(&f));
    return -1;
}

} // namespace

extern "C" json_object *parse_modify_rules_value(const char *value)
{
    if (!value)
        return nullptr;
    // ActiveCells is base64 in the ONVIF standard, and that alphabet has no brace, so a '{'
    // anywhere tells the JSON form from the cells.
    if (!std::strchr(value, '{')) {
        char *text = nullptr;
        if (md_parse_active_cells_alloc(value, &text) != 0)
            return nullptr;
        json_object *r = jso_from_string(text);
        std::free(text);
        return r;
    }
    // The JSON form: only motion detection's region action.
    json_object *r = jso_from_string(value);
    if (!r || !json_object_is_type(r, json_type_object))
        goto refuse;
    {
        // The inner block keeps these initialised variables out of scope at the refuse label; C++
        // does not let a goto jump past them into their scope.
        json_object *method = jso_get(r, "method");
        json_object *md = jso_get(r, "motion_detection");
        // The member counts make the shape exact: "method" and "motion_detection" at the top and
        // one action below. A third top-level member gives a length of 3 and is refused, so no
        // further command travels along.
        if (!method || !json_object_is_type(method, json_type_string) ||
            std::strcmp(json_object_get_string(method), "do") != 0 || !md ||
            !json_object_is_type(md, json_type_object) || json_object_object_length(r) != 2 ||
            json_object_object_length(md) != 1)
            goto refuse;
        json_object *action = jso_get(md, "add_md_regions");
        json_object *list = action ? jso_get(action, "region_info") : nullptr;
        if (!list || !json_object_is_type(list, json_type_array))
            goto refuse;
        uint8_t det[28];
        // The four enable bytes are simply ORed, since only zero or not matters and their order
        // does not. If the record cannot be read, or detection is off, the empty list goes on
        // unchanged.
        if (json_object_array_length(list) == 0 &&
            ds_read("/motion_detection/motion_det", det, sizeof det) == static_cast<int>(sizeof det) &&
            (det[0] | det[1] | det[2] | det[3])) {
            json_object *whole = jso_from_string(R"({"x_coor":0,"y_coor":0,"width":10000,"height":10000})");
            // whole belongs to the list only once the add succeeds; after a failure it has to be
            // released here.
            if (!whole || jso_array_add(list, whole) != 0) {
                json_object_put(whole);
                goto refuse;
            }
        }
    }
    return r;
refuse:
    ONVIF_LOG(2, "[ONVIF]ModifyRules value refused.");
    json_object_put(r);
    return nullptr;
}

extern "C" int onvif_tan_passthrough_register(void)
{
    // Results are ORed, so a failed row makes the total non-zero while the remaining rows are
    // still registered.
    int r = 0;
    r |= onvif_passthrough_handle_add("tan:GetAnalyticsModules", get_regions_xml_to_json,
                                      tan_get_analytics_modules_handle);
    r |= onvif_passthrough_handle_add("tan:GetRules", get_regions_xml_to_json, tan_get_rules_json_to_xml);
    r |= onvif_passthrough_handle_add("tan:ModifyAnalyticsModules", tan_modify_analytics_modules_xml_to_json,
                                      tan_modify_analytics_modules_json_to_xml);
    r |= onvif_passthrough_handle_add("tan:ModifyRules", tan_modify_rules_xml_to_json, tan_modify_rules_json_to_xml);
    return r;
}

extern "C" int soap_tan_handle_register(void)
{
    int r = soap_tag_handle_add("tan:GetServiceCapabilities", tan_get_serv_cap);
    for (const Fixed &f : k_fixed)
        r |= soap_tag_handle_add(f.tag, tan_fixed);
    return r;
}
