// The imaging service: brightness, saturation, contrast and sharpness of
// "/image/common", the exposure mode and iris on an iris-priority board, and
// focus moves on a board with a zoom lens. Three native rows (capabilities,
// options, move options) and four pass-through rows (settings get/set,
// focus move and stop). The store's answer decides every setter's reply: a
// value the image module's check refuses, or a focus action no module
// serves, is a fault, never a success. Event-loop thread only.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera/image_model.h"
#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "onvif/onvif.h"
#include "onvif/onvif_body.h"
#include "onvif/onvif_ptz.h"
#include "onvif/onvif_ptz_rows.h"
#include "onvif/soap.h"
#include "platform/jso.h"
#include "platform/msg.h"

#include <json-c/json.h>

namespace {

// The one video source token these handlers accept. GetMoveOptions, Move and Stop compare it with
// strcmp, so letter case and blanks count, and a request without a token compares "" and is
// refused.
const char *const k_source = "raw_vs1";

// What one read of the store yields for a reply. settings_body receives it through its void
// pointer, and get_settings_to_xml keeps it on its own stack, so the body has to be written before
// that call returns.
struct Sections {
    ImageCommonPara common;
    bool iris_first;
};

// Fills out from two store paths and succeeds only when both reads return more than 0 bytes. After
// -1 the struct may be half filled, with the picture values read but iris_first still false, so
// callers must not use it.
int read_sections(Sections *out)
{
    std::memset(out, 0, sizeof *out);
    if (ds_read(IMAGE_COMMON_PATH, &out->common, sizeof out->common) <= 0) {
        ONVIF_LOG(2, "[ONVIF]ds_read %s fail.", IMAGE_COMMON_PATH);
        return -1;
    }
    FunctionModuleSpec spec{};
    if (ds_read(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec) <= 0) {
        ONVIF_LOG(2, "[ONVIF]ds_read %s fail.", FUNCTION_MODULE_SPEC_PATH);
        return -1;
    }
    // The flag is stored as text: the character '1' turns it on, while '0' or an empty field
    // leaves it off. Comparing with the number 1 would never match.
    out->iris_first = spec.iris_first[0] == '1';
    return 0;
}

// Decides whether the options, move options and settings replies mention focus at all.
// focus_request asks for PTZ support as well before it accepts a move or a stop.
bool focus_supported() { return onvif_ptz_has_zoom() != 0; }

// Writes tag around a tt:Min and a tt:Max; for example "tt:Iris", 160, 2200 gives an Iris element
// holding those two numbers. The chain stops at the first write that fails, which can leave the
// element open, so a caller must give up the whole body on -1.
int range(onvif_buf *b, const char *tag, int lo, int hi)
{
    return soap_element_begin_out(b, tag, nullptr) != 0 || soap_element_int_type(b, "tt:Min", lo, nullptr) != 0 ||
                   soap_element_int_type(b, "tt:Max", hi, nullptr) != 0 || soap_element_end_out(b, tag) != 0
               ? -1
               : 0;
}

const char *exposure_mode(uint32_t t)
{
    static const char *const k_modes[] = {"MANUAL", "AUTO", "IRIS_FIRST"};
    // The value indexes k_modes, so this bound must follow the array's size: 2 gives "IRIS_FIRST",
    // 3 gives nullptr. The type is unsigned, so no lower check is needed. Both writers treat
    // nullptr as a failure of the reply.
    if (t > 2) {
        ONVIF_LOG(2, "[ONVIF]Unsupported expore mode.");
        return nullptr;
    }
    return k_modes[t];
}

// Writes a fixed focus block: nothing in it comes from the store, so it can fail only when the
// buffer refuses a write. Both modes are listed by repeating the AutoFocusModes element.
int focus(onvif_buf *b)
{
    return soap_element_begin_out(b, "tt:Focus", nullptr) != 0 ||
                   soap_element(b, "tt:AutoFocusModes", "AUTO", nullptr) != 0 ||
                   soap_element(b, "tt:AutoFocusModes", "MANUAL", nullptr) != 0 || range(b, "tt:DefaultSpeed", 1, 1) != 0 ||
                   range(b, "tt:NearLimit", 10, 2000) != 0 || range(b, "tt:FarLimit", 0, 0) != 0 ||
                   soap_element_end_out(b, "tt:Focus") != 0
               ? -1
               : 0;
}

int auth(soap *s) { return onvif_ptz_auth(s); }

} // namespace

// Writes only what belongs inside an options element; the caller opens and closes the wrapper, as
// get_opt_body does. It reads the store itself, so it needs no Sections from the caller.
extern "C" int soap_out_timg_opt(onvif_buf *b)
{
    Sections sec;
    if (read_sections(&sec) != 0)
        return -1;
    for (const char *t : {"tt:Brightness", "tt:Sharpness", "tt:ColorSaturation", "tt:Contrast"})
        if (range(b, t, 0, 100) != 0)
            return -1;
    if (sec.iris_first) {
        // Only the mode in force is offered, not all three: with exp_type 1 the reply lists AUTO
        // alone. The mode is looked up before the element is opened, so an unknown value never
        // starts an Exposure element.
        const char *mode = exposure_mode(sec.common.exp_type);
        if (!mode || soap_element_begin_out(b, "tt:Exposure", nullptr) != 0 ||
            soap_element(b, "tt:Mode", mode, nullptr) != 0 || range(b, "tt:Iris", 160, 2200) != 0 ||
            soap_element_end_out(b, "tt:Exposure") != 0)
            return -1;
    }
    if (focus_supported() && focus(b) != 0)
        return -1;
    return 0;
}

namespace {

int get_serv_cap_body(onvif_buf *b, void *)
{
    const int ns = 0;
    return soap_element_begin_out(b, "timg:GetServiceCapabilitiesResponse", nullptr) != 0 ||
                   soap_out_timg_capabilities(b, &ns) != 0 ||
                   soap_element_end_out(b, "timg:GetServiceCapabilitiesResponse") != 0
               ? -1
               : 0;
}

int get_serv_cap(soap *s) { return soap_generate_xml(get_serv_cap_body, s, nullptr); }

int get_opt_body(onvif_buf *b, void *)
{
    return soap_element_begin_out(b, "timg:GetOptionsResponse", nullptr) != 0 ||
                   soap_element_begin_out(b, "timg:ImagingOptions", nullptr) != 0 || soap_out_timg_opt(b) != 0 ||
                   soap_element_end_out(b, "timg:ImagingOptions") != 0 ||
                   soap_element_end_out(b, "timg:GetOptionsResponse") != 0
               ? -1
               : 0;
}

int get_opt(soap *s)
{
    if (auth(s) != 0)
        return -1;
    // The sections are read before anything is written: a failure leaves no
    // half reply behind.
    Sections sec;
    // Only the outcome of this read matters. Its values are dropped, because soap_out_timg_opt
    // reads the sections again while the body is being written.
    if (read_sections(&sec) != 0)
        return -1;
    return soap_generate_xml(get_opt_body, s, nullptr);
}

// Without a zoom lens the MoveOptions element is still written, but empty, so the client gets a
// regular reply that offers no way to move.
int move_options_body(onvif_buf *b, void *)
{
    if (soap_element_begin_out(b, "timg:GetMoveOptionsResponse", nullptr) != 0 ||
        soap_element_begin_out(b, "timg:MoveOptions", nullptr) != 0)
        return -1;
    if (focus_supported() &&
        (soap_element_begin_out(b, "tt:Continuous", nullptr) != 0 || range(b, "tt:Speed", -1, 1) != 0 ||
         soap_element_end_out(b, "tt:Continuous") != 0))
        return -1;
    return soap_element_end_out(b, "timg:MoveOptions") != 0 || soap_element_end_out(b, "timg:GetMoveOptionsResponse") != 0
               ? -1
               : 0;
}

// The first VideoSourceToken's text ("" without one); -1 on a reader error.
int source_token(soap *s, char *out, size_t size)
{
    out[0] = '\0';
    // The lambda is called for later tokens too; this flag keeps the first one. Without it the
    // last token in the request would win.
    bool seen = false;
    return onvif_body::each_element(s, "VideoSourceToken", 128, [&](const char *t) {
        if (!seen)
            std::snprintf(out, size, "%s", t);
        seen = true;
    });
}

int get_move_options(soap *s)
{
    if (auth(s) != 0)
        return -1;
    char token[128];
    if (source_token(s, token, sizeof token) != 0)
        return -1;
    if (std::strcmp(token, k_source) != 0)
        return -1;
    return soap_generate_xml(move_options_body, s, nullptr);
}

// ---- pass-through rows

int get_settings_to_json(soap *s, json_object **request)
{
    // The access check sits in this request half of the pair. get_settings_to_xml makes none of
    // its own, so a new pass-through row needs the check in its to_json function too.
    if (auth(s) != 0)
        return -1;
    *request = jso_from_string("{\"method\":\"get\",\"image\":{\"name\":\"common\"}}");
    return *request ? 0 : -1;
}

int settings_body(onvif_buf *b, void *data)
{
    // data must point to a filled Sections. The element names differ from the store's fields: luma
    // goes out as Brightness, the same pairing that k_map uses in the other direction when
    // settings are written.
    const Sections *sec = static_cast<const Sections *>(data);
    const ImageCommonPara &c = sec->common;
    if (soap_element_begin_out(b, "timg:GetImagingSettingsResponse", nullptr) != 0 ||
        soap_element_begin_out(b, "timg:ImagingSettings", nullptr) != 0 ||
        soap_element_int_type(b, "tt:Brightness", c.luma, nullptr) != 0 ||
        soap_element_int_type(b, "tt:ColorSaturation", c.saturation, nullptr) != 0 ||
        soap_element_int_type(b, "tt:Contrast", c.contrast, nullptr) != 0 ||
        soap_element_int_type(b, "tt:Sharpness", c.sharpness, nullptr) != 0)
        return -1;
    if (sec->iris_first) {
        const char *mode = exposure_mode(c.exp_type);
        if (!mode || soap_element_begin_out(b, "tt:Exposure", nullptr) != 0 ||
            soap_element(b, "tt:Mode", mode, nullptr) != 0 || soap_element_int_type(b, "tt:Iris", c.iris_level, nullptr) != 0 ||
            soap_element_end_out(b, "tt:Exposure") != 0)
            return -1;
    }
    if (focus_supported() && focus(b) != 0)
        return -1;
    return soap_element_end_out(b, "timg:ImagingSettings") != 0 ||
                   soap_element_end_out(b, "timg:GetImagingSettingsResponse") != 0
               ? -1
               : 0;
}

// The reply comes from the sections themselves, whatever the get answered.
int get_settings_to_xml(soap *s, json_object *)
{
    Sections sec;
    if (read_sections(&sec) != 0)
        return -1;
    // settings_body would also stop on an unknown exposure mode, but only after the picture values
    // were written. Checking first makes the request fail before any reply text exists.
    if (sec.iris_first && !exposure_mode(sec.common.exp_type))
        return -1;
    return soap_generate_xml(settings_body, s, &sec);
}

// The tag name itself travels as the data pointer. The set, move and stop replies carry no
// content, so one opening and closing element is the whole body.
int empty_body(onvif_buf *b, void *tag)
{
    const char *t = static_cast<const char *>(tag);
    return soap_element_begin_out(b, t, nullptr) != 0 || soap_element_end_out(b, t) != 0 ? -1 : 0;
}

int answer_or_fault(soap *s, json_object *answer, const char *tag)
{
    // A non-zero result means the store refused the request, and the success element must then not
    // be generated.
    if (onvif_answer_code_fault(s, answer) != 0)
        return -1;
    // The cast only satisfies the void pointer parameter; empty_body turns it back to const and
    // never writes through it.
    return soap_generate_xml(empty_body, s, const_cast<char *>(tag));
}

} // namespace

// Collects the known tags into {"method":"set","image":{"common":{...}}} and hands that to the
// caller, who sends it and owns it after a return of 0. On an iris-priority board the iris step is
// sent from here first. On -1 *request is left untouched and the objects built so far are
// released.
extern "C" int timg_set_imaging_request(soap *s, json_object **request)
{
    json_object *common = jso_new_obj();
    int iris = 0;
    bool iris_given = false;
    int r = onvif_body::each_tag(s, 256, [&](const char *tag, const char *text) {
        static const struct {
            const char *element, *key;
        } k_map[] = {{"Brightness", "luma"}, {"ColorSaturation", "saturation"}, {"Contrast", "contrast"},
                     {"Sharpness", "sharpness"}};
        for (const auto &m : k_map)
            if (soap_tag_compare(tag, m.element)) {
                // No range check is made here: a Brightness of 150 goes out as luma 150, and the
                // store's answer decides.
                jso_add_int(common, m.key, std::atoi(text));
                // Leaves only the lambda, so the scan goes on with the next tag.
                return;
            }
        if (soap_tag_compare(tag, "Iris")) {
            iris = std::atoi(text);
            iris_given = true;
        }
    });
    if (r != 0) {
        // common is not attached to anything yet, so it is released by itself. Once it hangs below
        // req, the later error paths release req alone; putting common there as well would free it
        // twice.
        json_object_put(common);
        return -1;
    }
    json_object *req = jso_new_obj(), *image = jso_new_obj();
    jso_add_string(req, "method", "set");
    jso_add_obj(image, "common", common);
    jso_add_obj(req, "image", image);
    FunctionModuleSpec spec{};
    if (ds_read(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec) <= 0) {
        ONVIF_LOG(2, "[ONVIF]ds_read %s fail.", FUNCTION_MODULE_SPEC_PATH);
        json_object_put(req);
        return -1;
    }
    if (spec.iris_first[0] == '1') {
        ImageCommonPara cur{};
        if (ds_read(IMAGE_COMMON_PATH, &cur, sizeof cur) <= 0) {
            ONVIF_LOG(2, "[ONVIF]ds_read %s fail.", IMAGE_COMMON_PATH);
            json_object_put(req);
            return -1;
        }
        if (iris == cur.iris_level) {
            ONVIF_LOG(2, "[ONVIF]iris_to_set is the same as DUT.");
            json_object_put(req);
            return -1;
        }
        json_object *iris_req = nullptr, *inner = nullptr, *ans = nullptr;
        iris_req = ptz_request_new("do", "image", "start_iris", &inner);
        // The requested level sets only the direction, not a target position. With the current
        // level at 800, an Iris of 1000 sends "0.1" and one of 500 sends "-0.1".
        jso_add_string(inner, "velocity", iris > cur.iris_level ? "0.1" : "-0.1");
        int br = onvif_ds_request(s, iris_req, &ans);
        // The request is released whether or not it was sent successfully. The answer is kept
        // until its code has been looked at, then released on both paths.
        json_object_put(iris_req);
        if (br != 0) {
            ONVIF_LOG(2, "[ONVIF]passthrough error.");
            json_object_put(ans);
            json_object_put(req);
            return -1;
        }
        // A request that names an Iris must see the iris move: its refusal
        // fails the action before the picture settings go out.
        int fr = iris_given ? onvif_answer_code_fault(s, ans) : 0;
        json_object_put(ans);
        if (fr != 0) {
            json_object_put(req);
            return -1;
        }
    }
    *request = req;
    return 0;
}

namespace {

int set_settings_to_json(soap *s, json_object **request)
{
    if (auth(s) != 0)
        return -1;
    return timg_set_imaging_request(s, request);
}

int set_settings_to_xml(soap *s, json_object *answer)
{
    return answer_or_fault(s, answer, "timg:SetImagingSettingsResponse");
}

// Move and Stop: the focus motor comes with a zoom lens.
int focus_request(soap *s, json_object **request, bool move)
{
    // The lens is checked before the credentials, so a board without PTZ or zoom refuses the
    // request whoever sends it.
    if (!onvif_ptz_supported() || !onvif_ptz_has_zoom()) {
        ONVIF_LOG(2, "[ONVIF]not support ptz or zoom.");
        return -1;
    }
    if (auth(s) != 0)
        return -1;
    if (!s->body_start || !s->body_end) {
        ONVIF_LOG(2, "[ONVIF]soap request content is NULL.");
        return -1;
    }
    char token[128] = "", speed[128] = "";
    bool have_speed = false, token_seen = false;
    int r = onvif_body::each_tag(s, 128, [&](const char *tag, const char *text) {
        // Stop needs nothing but the first token and ignores every tag after it. Move has to read
        // on, since Speed may follow the token.
        if (!move && token_seen)
            return;
        if (soap_tag_compare(tag, "VideoSourceToken")) {
            std::snprintf(token, sizeof token, "%s", text);
            token_seen = true;
        } else if (move && soap_tag_compare(tag, "Speed")) {
            std::snprintf(speed, sizeof speed, "%s", text);
            have_speed = true;
        }
    });
    if (r != 0) {
        ONVIF_LOG(2, "[ONVIF]soap_get_tag failed");
        return -1;
    }
    // Checked after the whole scan, when the token is final and before a request object exists, so
    // this path has nothing to release.
    if (std::strcmp(token, k_source) != 0)
        return -1;
    json_object *inner = nullptr;
    *request = ptz_request_new("do", "image", move ? "start_focus" : "stop_focus", &inner);
    // Speed is optional and is passed on as the text the client sent, without being parsed: "0.5"
    // becomes velocity "0.5". Without one, the request carries no velocity.
    if (move && have_speed)
        jso_add_string(inner, "velocity", speed);
    return 0;
}

// The flag picks both the action, start_focus or stop_focus, and whether Speed is looked for; the
// other checks are shared.
int move_to_json(soap *s, json_object **request) { return focus_request(s, request, true); }
int stop_to_json(soap *s, json_object **request) { return focus_request(s, request, false); }
int move_to_xml(soap *s, json_object *answer) { return answer_or_fault(s, answer, "timg:MoveResponse"); }
int stop_to_xml(soap *s, json_object *answer) { return answer_or_fault(s, answer, "timg:StopResponse"); }

} // namespace

extern "C" int soap_timg_handle_register(void)
{
    // Static storage keeps the rows valid after this function returns. The count is taken from the
    // array, so a new row needs no other change here.
    static const soap_tag_row k_rows[] = {
        {"timg:GetServiceCapabilities", get_serv_cap},
        {"timg:GetOptions", get_opt},
        {"timg:GetMoveOptions", get_move_options},
    };
    return soap_tag_handle_add_rows(k_rows, sizeof k_rows / sizeof k_rows[0]);
}

extern "C" int onvif_timg_passthrough_register(void)
{
    int r = 0;
    // Results are combined with |= so that a failed row does not keep the later ones from being
    // added; any non-zero result still makes the function return -1.
    r |= onvif_passthrough_handle_add("timg:GetImagingSettings", get_settings_to_json, get_settings_to_xml);
    r |= onvif_passthrough_handle_add("timg:SetImagingSettings", set_settings_to_json, set_settings_to_xml);
    r |= onvif_passthrough_handle_add("timg:Move", move_to_json, move_to_xml);
    r |= onvif_passthrough_handle_add("timg:Stop", stop_to_json, stop_to_xml);
    return r ? -1 : 0;
}
