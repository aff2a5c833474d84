// The media service's video rows: the one sensor ("raw_vs1"), its source
// configuration ("vsconf"), the encoder configurations (the stream sections
// "main" and "minor" of "video"), their option ranges, and the encoder
// setter, which goes through the video module's own check and reload.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <json-c/json.h>

#include "core/datastore/ds.h"
#include "media/video_models/video_models.h"
#include "onvif/onvif.h"
#include "onvif/onvif_media.h"
#include "onvif/onvif_media_body.h"
#include "onvif/onvif_media_internal.h"
#include "onvif/soap.h"
#include "platform/jso.h"
#include "platform/msg.h"

using namespace onvif_media;

namespace {

// Capacity handed to reply_arena below, used for the memory blocks of one reply. A source
// configuration list takes one block for its array and one per entry for the bounds, so four
// entries need five. Raise this before adding blocks to a reply that could come near 20.
enum { SLOTS = 20 };

using arena_scope = reply_arena<SLOTS>;

// Turns a fixed request text into a JSON object. A text that does not parse is logged and gives
// null, which the xml_to_json handlers turn into -1.
json_object *request_of(const char *text)
{
    json_object *r = jso_from_string(text);
    if (!r)
        ONVIF_LOG(3, "[ONVIF]jso_new_obj error.");
    return r;
}

// The two names double as stream sections and as encoder configuration tokens. t must not be null,
// since strcmp reads it straight away.
bool stream_ok(const char *t) { return std::strcmp(t, "main") == 0 || std::strcmp(t, "minor") == 0; }

// The largest entry of "resolutions" (width first, then height): 0, or -1
// when the list is missing or an entry does not parse (skip_bad: passed over).
int largest_resolution(json_object *cap, tt_video_resolution *out, bool skip_bad)
{
    json_object *list = jso_get(cap, "resolutions");
    if (!list || !json_object_is_type(list, json_type_array)) {
        ONVIF_LOG(2, "[ONVIF]json data is not array");
        return -1;
    }
    *out = {0, 0};
    // An empty list passes the loop untouched, so the result is 0 with *out left at 0 by 0.
    for (size_t i = 0; i < jso_array_length(list); i++) {
        int w, h;
        // onvif_parse_resolution refuses a null text, so an entry that yields no string is treated
        // like one that does not parse.
        if (onvif_parse_resolution(jso_get_string_origin(jso_array_get_idx(list, i)), &w, &h) != 0) {
            if (skip_bad)
                continue;
            return -1;
        }
        // Width decides and height only breaks a tie: 2560*1440 beats 2304*1296, and 1920*1080
        // beats 1920*1072. The comparison is not by area.
        if (w > out->width || (w == out->width && h > out->height))
            *out = {w, h};
    }
    return 0;
}

// The capability's frame rates, each entry's low 16 bits: count, or -1 when
// the list is missing or holds a non-text.
int cap_frame_rates(json_object *cap, int *rates, int max)
{
    json_object *list = jso_get(cap, "frame_rates");
    if (!list || !json_object_is_type(list, json_type_array))
        return -1;
    int n = 0;
    // Runs over the whole list even once rates is full: entries beyond max are dropped, but a
    // non-text among them still fails the call.
    for (size_t i = 0; i < jso_array_length(list); i++) {
        const char *t = jso_get_string_origin(jso_array_get_idx(list, i));
        if (!t)
            return -1;
        // Entries are decimal texts of packed numbers. "65561" is 65536 + 25, and its low 16 bits
        // give 25.
        if (n < max)
            rates[n++] = onvif_cap_frame_rate(std::strtoll(t, nullptr, 10));
    }
    return n;
}

// ---- GetVideoSources

struct trt_video_source {
    const char *token;
    float framerate;
    tt_video_resolution resolution;
    int32_t brightness, color_saturation, contrast, sharpness;
};

// Writes the one sensor's reply. The order of the calls in the chain is the order of the XML, and
// the first write that fails stops the rest and returns -1.
int soap_out_trt_get_video_sources_rsp(onvif_buf *b, void *data)
{
    const auto *v = static_cast<const trt_video_source *>(data);
    char attrs[64] = "", rate[32];
    onvif_attr_append(attrs, sizeof attrs, "token", v->token);
    // Nine significant digits without trailing zeros, so a rate of 25.0 is written as "25".
    std::snprintf(rate, sizeof rate, "%.9G", static_cast<double>(v->framerate));
    return soap_element_begin_out(b, "trt:GetVideoSourcesResponse", nullptr) != 0 ||
                   soap_element_begin_out(b, "trt:VideoSources", attrs) != 0 ||
                   soap_element(b, "tt:Framerate", rate, nullptr) != 0 ||
                   soap_out_tt_video_resolution(b, "tt:Resolution", &v->resolution) != 0 ||
                   soap_element_begin_out(b, "tt:Imaging", nullptr) != 0 ||
                   soap_element_int_type(b, "tt:Brightness", v->brightness, nullptr) != 0 ||
                   soap_element_int_type(b, "tt:ColorSaturation", v->color_saturation, nullptr) != 0 ||
                   soap_element_int_type(b, "tt:Contrast", v->contrast, nullptr) != 0 ||
                   soap_element_int_type(b, "tt:Sharpness", v->sharpness, nullptr) != 0 ||
                   soap_element_end_out(b, "tt:Imaging") != 0 || soap_element_end_out(b, "trt:VideoSources") != 0 ||
                   soap_element_end_out(b, "trt:GetVideoSourcesResponse") != 0
               ? -1
               : 0;
}

// Asks in one request for both halves of the reply: the capability of "main" for resolution and
// frame rate, and the image sections for the picture settings. image_type_status says which image
// section is the active one.
int trt_get_video_sources_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    *req = request_of("{\"method\":\"get\",\"video_capability\":{\"name\":[\"main\"]},"
                      "\"image\":{\"name\":[\"image_type_status\",\"switch\",\"common\",\"day\",\"night\"]}}");
    return *req ? 0 : -1;
}

// The active image type's own section: one of the three asked for, else a
// further read ("shed_day" is kept as "shedday").
json_object *image_section(soap *s, json_object *answer, const char *name, json_object **extra)
{
    // The cheap case: "common", "day" and "night" were part of the first request, so an active
    // type among these needs no second read.
    json_object *sec = json_parse(answer, "image", name);
    if (sec)
        return sec;
    // Builds the second spelling by closing the gap over the first underscore. strlen(u) counts
    // the underscore but not the terminator, which makes it exactly the length of the tail plus
    // its terminating zero.
    char alt[64];
    std::snprintf(alt, sizeof alt, "%s", name);
    if (char *u = std::strchr(alt, '_'))
        std::memmove(u, u + 1, std::strlen(u));
    // Tries the name as given and then the variant, with a fresh request for each. The first
    // answer that is good and holds the section ends the search.
    for (const char *n : {name, static_cast<const char *>(alt)}) {
        json_object *req = jso_new_obj(), *img = jso_new_obj();
        if (!req || !img) {
            jso_free_obj(req), jso_free_obj(img);
            return nullptr;
        }
        jso_add_string(req, "method", "get");
        jso_add_string(img, "name", n);
        jso_add_obj(req, "image", img);
        json_object *a = nullptr;
        int r = onvif_ds_request(s, req, &a);
        json_object_put(req);
        // sec lives inside a, so a must not be released here. It passes to the caller through
        // *extra, and the caller puts it once the section has been read.
        if (r == 0 && answer_ok(a) == 0 && (sec = json_parse(a, "image", n)) != nullptr) {
            *extra = a;
            return sec;
        }
        json_object_put(a);
    }
    return nullptr;
}

// Combines the capability and the active image section into one record. A bad answer, resolution
// list or frame rate list fails the reply, while the results of the picture setting reads are not
// checked, so a missing image section does not.
int trt_get_video_sources_json_to_xml(soap *s, json_object *answer)
{
    if (answer_ok(answer) != 0)
        return -1;
    json_object *cap = json_parse(answer, "video_capability", "main");
    trt_video_source v{};
    v.token = "raw_vs1";
    int rates[16], n;
    if (largest_resolution(cap, &v.resolution, false) != 0 || (n = cap_frame_rates(cap, rates, 16)) < 0)
        return -1;
    // Starts from the highest listed rate. With rates 15, 20 and 25 that is 25, unless the
    // capability has its own max_fr, which then replaces it even if it is lower.
    int best = 0;
    for (int i = 0; i < n; i++)
        best = rates[i] > best ? rates[i] : best;
    int max_fr = 0;
    if (member_int(cap, "max_fr", &max_fr) == 0)
        best = max_fr;
    v.framerate = static_cast<float>(best);
    // Names the section holding the current settings. When the status is absent or empty, "common"
    // is used.
    const char *active = jso_obj_get_string_origin(json_parse(answer, "image", "image_type_status"), "name");
    json_object *extra = nullptr;
    json_object *img = image_section(s, answer, active && active[0] ? active : "common", &extra);
    member_int(img, "luma", &v.brightness);
    member_int(img, "contrast", &v.contrast);
    member_int(img, "saturation", &v.color_saturation);
    member_int(img, "sharpness", &v.sharpness);
    int r = soap_generate_xml(soap_out_trt_get_video_sources_rsp, s, &v);
    // Comes after the last use of img, because img may be a part of extra. extra is still null
    // when the section came from the first answer, and json_object_put accepts null.
    json_object_put(extra);
    return r;
}

// ---- video source configurations

struct vsc_list {
    int count;
    const tt_video_source_config *items;
    const char *response, *tag;
};

// Wraps the entries in the response element. A count of 0 gives a response with nothing inside it.
int soap_out_vsc_list_rsp(onvif_buf *b, void *data)
{
    const auto *l = static_cast<const vsc_list *>(data);
    if (soap_element_begin_out(b, l->response, nullptr) != 0)
        return -1;
    for (int i = 0; i < l->count; i++)
        if (soap_out_tt_video_source_config(b, l->tag, &l->items[i]) != 0)
            return -1;
    return soap_element_end_out(b, l->response);
}

// Fills one configuration from its JSON section. The bounds are a separate arena block that c
// points to, so the arena must stay alive until the XML has been generated. With lenient set,
// missing numbers do not fail the call.
int fill_vsc(onvif_arena *a, json_object *sec, tt_video_source_config *c, bool lenient)
{
    auto *bounds = static_cast<tt_int_rect *>(onvif_arena_alloc(a, sizeof(tt_int_rect)));
    if (!sec || !bounds)
        return -1;
    c->name = jso_obj_get_string_origin(sec, "name");
    c->token = jso_obj_get_string_origin(sec, "token");
    c->source_token = jso_obj_get_string_origin(sec, "sToken");
    // Joined with | and not ||, so all five reads run even after one has failed. That lets the
    // lenient case pick up the numbers that are there.
    int ok = member_int(sec, "uCount", &c->use_count) | member_int(sec, "bX", &bounds->x) |
             member_int(sec, "bY", &bounds->y) | member_int(sec, "bW", &bounds->width) |
             member_int(sec, "bH", &bounds->height);
    if (ok != 0 && !lenient)
        return -1;
    c->bounds = bounds;
    return 0;
}

// The answer's onvif/vsconf table: a list of {"vsconf": {...}}.
int vsc_table_reply(soap *s, json_object *answer, const char *response, const char *tag)
{
    // Shared by the plain and the compatible list. One unusable entry fails the whole reply;
    // nothing is sent with a gap in it.
    if (answer_ok(answer) != 0)
        return -1;
    json_object *list = json_parse(answer, "onvif", "vsconf");
    if (!list || !json_object_is_type(list, json_type_array))
        return -1;
    arena_scope m;
    int n = static_cast<int>(jso_array_length(list));
    // The array below has room for four entries whatever n is, so this cap is what keeps the
    // filling loop inside it. Further table rows are left out of the reply.
    if (n > 4)
        n = 4;
    auto *items = static_cast<tt_video_source_config *>(onvif_arena_alloc(&m.a, sizeof(tt_video_source_config) * 4));
    if (!items)
        return -1;
    for (int i = 0; i < n; i++) {
        json_object *entry = jso_array_get_idx(list, static_cast<size_t>(i));
        // An entry may be the section itself or a wrapper around it. A "token" member marks the
        // bare form; otherwise the first member is taken as the section.
        json_object *sec = jso_get(entry, "token") ? entry : first_member(entry, nullptr);
        if (fill_vsc(&m.a, sec, &items[i], false) != 0)
            return -1;
    }
    vsc_list l = {n, items, response, tag};
    return soap_generate_xml(soap_out_vsc_list_rsp, s, &l);
}

int trt_get_video_source_configs_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    *req = request_of("{\"method\":\"get\",\"onvif\":{\"table\":\"vsconf\"}}");
    return *req ? 0 : -1;
}

int trt_get_video_source_configs_json_to_xml(soap *s, json_object *answer)
{
    return vsc_table_reply(s, answer, "trt:GetVideoSourceConfigurationsResponse", "trt:Configurations");
}

// The profile token is checked but does not change the request: profile_1 and profile_2 both get
// the same vsconf table. Other tokens are refused.
int trt_get_compatible_video_source_configs_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    char token[128];
    if (last_element(s, "ProfileToken", token, 32) != 0 ||
        (std::strcmp(token, "profile_1") != 0 && std::strcmp(token, "profile_2") != 0))
        return -1;
    *req = request_of("{\"method\":\"get\",\"onvif\":{\"table\":\"vsconf\"}}");
    return *req ? 0 : -1;
}

int trt_get_compatible_video_source_configs_json_to_xml(soap *s, json_object *answer)
{
    return vsc_table_reply(s, answer, "trt:GetCompatibleVideoSourceConfigurationsResponse", "trt:Configurations");
}

int trt_get_video_source_config_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    char token[128];
    if (last_element(s, "ConfigurationToken", token, 32) != 0 || !token[0])
        return -1;
    *req = request_of("{\"method\":\"get\"}");
    // The token comes from the client, so it is added as a JSON string value and not pasted into a
    // request text. The result has the form {"method":"get","onvif":{"name":token}}.
    json_object *o = jso_new_obj();
    if (!*req || !o) {
        jso_free_obj(o);
        return -1;
    }
    jso_add_string(o, "name", token);
    jso_add_obj(*req, "onvif", o);
    return 0;
}

int trt_get_video_source_config_json_to_xml(soap *s, json_object *answer)
{
    if (answer_ok(answer) != 0)
        return -1;
    arena_scope m;
    auto *c = static_cast<tt_video_source_config *>(onvif_arena_alloc(&m.a, sizeof(tt_video_source_config)));
    // The request named a single section, so the first member under "onvif" is taken without
    // comparing its name. Unlike the list replies this one is lenient, and a section lacking some
    // of its numbers still gives a reply.
    if (!c || fill_vsc(&m.a, first_member(jso_get(answer, "onvif"), nullptr), c, true) != 0)
        return -1;
    // A list of one, which lets the single reply go through the same writer as the lists.
    vsc_list l = {1, c, "trt:GetVideoSourceConfigurationResponse", "trt:Configuration"};
    return soap_generate_xml(soap_out_vsc_list_rsp, s, &l);
}

struct vsc_opts_rsp {
    const char *response, *tag;
    const tt_video_source_config_opts *opts;
};

int soap_out_vsc_opts_rsp(onvif_buf *b, void *data)
{
    const auto *r = static_cast<const vsc_opts_rsp *>(data);
    return soap_element_begin_out(b, r->response, nullptr) != 0 ||
                   soap_out_tt_video_source_config_opts(b, r->tag, r->opts) != 0 ||
                   soap_element_end_out(b, r->response) != 0
               ? -1
               : 0;
}

// The token may be left out and does not select anything when present: the options describe the
// one sensor, taken from the capability of "main".
int trt_get_video_source_config_options_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    char token[128];
    if (optional_element(s, "ConfigurationToken", token, 32) != 0)
        return -1;
    *req = request_of("{\"method\":\"get\",\"video_capability\":{\"name\":\"main\"}}");
    return *req ? 0 : -1;
}

} // namespace

namespace onvif_media {

// Bounds X 0..10, Y 0..10, width and height up to the largest resolution.
int video_source_options_reply(soap *s, json_object *answer, const char *response, const char *tag, bool skip_bad)
{
    // The response and element names come from the caller, which also decides through skip_bad
    // whether a resolution that does not parse is passed over or fails the reply.
    if (answer_ok(answer) != 0)
        return -1;
    tt_video_resolution big{};
    if (largest_resolution(json_parse(answer, "video_capability", "main"), &big, skip_bad) != 0)
        return -1;
    // br and o hold pointers to these locals, so the XML has to be generated before the function
    // returns. With a largest resolution of 2560*1440 the width range is 0 to 2560 and the height
    // range 0 to 1440.
    const tt_int_range x = {0, 10}, y = {0, 10}, w = {0, big.width}, h = {0, big.height};
    const tt_bounds_range br = {&x, &y, &w, &h};
    static const char *const k_tokens[] = {"raw_vs1"};
    const tt_video_source_config_opts o = {&br, 1, k_tokens};
    vsc_opts_rsp r = {response, tag, &o};
    return soap_generate_xml(soap_out_vsc_opts_rsp, s, &r);
}

} // namespace onvif_media

namespace {

int trt_get_video_source_config_options_json_to_xml(soap *s, json_object *answer)
{
    return video_source_options_reply(s, answer, "trt:GetVideoSourceConfigurationOptionsResponse", "trt:Options", false);
}

// ---- video encoder configurations

struct vec_list {
    int count;
    const tt_video_encoder_config *const *items;
    const char *response, *tag;
};

int soap_out_vec_list_rsp(onvif_buf *b, void *data)
{
    const auto *l = static_cast<const vec_list *>(data);
    if (soap_element_begin_out(b, l->response, nullptr) != 0)
        return -1;
    for (int i = 0; i < l->count; i++) {
        // Stands in for a null entry, so the reply keeps its count of configurations with an empty
        // one in that place.
        static const tt_video_encoder_config k_empty = {};
        if (soap_out_tt_video_encoder_config(b, l->tag, l->items[i] ? l->items[i] : &k_empty) != 0)
            return -1;
    }
    return soap_element_end_out(b, l->response);
}

int trt_get_video_encoder_configs_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    *req = request_of("{\"method\":\"get\",\"video\":{\"name\":[\"main\",\"minor\"]}}");
    return *req ? 0 : -1;
}

int trt_get_video_encoder_configs_json_to_xml(soap *s, json_object *answer)
{
    if (answer_ok(answer) != 0)
        return -1;
    json_object *video = jso_get(answer, "video");
    if (!video || !json_object_is_type(video, json_type_object))
        return -1;
    arena_scope m;
    // Both places begin as null. A section that is missing or is not an object leaves its place
    // null, and the list writer then puts out an empty configuration, because the count below is
    // fixed at 2.
    const tt_video_encoder_config *items[2] = {};
    int i = 0;
    json_object_object_foreach(video, key, val)
    {
        if (i >= 2)
            break;
        // A value that is no object is tolerated and still uses up its place, but an object that
        // cannot be turned into a configuration fails the reply.
        if (json_object_is_type(val, json_type_object) && !(items[i] = video_encoder_from_json(&m.a, val, key)))
            return -1;
        i++;
    }
    vec_list l = {2, items, "trt:GetVideoEncoderConfigurationsResponse", "trt:Configurations"};
    return soap_generate_xml(soap_out_vec_list_rsp, s, &l);
}

// Builds {"method":"get","video":{"name":stream}}, the request for one encoder section. Used by
// the single and the compatible configuration calls, both of which are answered by
// one_encoder_reply.
int one_stream_request(const char *stream, json_object **req)
{
    *req = request_of("{\"method\":\"get\"}");
    json_object *v = jso_new_obj();
    if (!*req || !v) {
        jso_free_obj(v);
        return -1;
    }
    jso_add_string(v, "name", stream);
    jso_add_obj(*req, "video", v);
    return 0;
}

int trt_get_video_encoder_config_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    char token[128];
    if (last_element(s, "ConfigurationToken", token, 32) != 0 || !token[0])
        return -1;
    return one_stream_request(token, req);
}

int one_encoder_reply(soap *s, json_object *answer, const char *response, const char *tag)
{
    if (answer_ok(answer) != 0)
        return -1;
    arena_scope m;
    const char *key = nullptr;
    // The member's name is kept along with its value, since video_encoder_from_json needs to know
    // which stream the section belongs to.
    json_object *sec = first_member(jso_get(answer, "video"), &key);
    const tt_video_encoder_config *c = video_encoder_from_json(&m.a, sec, key);
    if (!c)
        return -1;
    // &c serves as an array of one pointer, so the list writer handles the single configuration as
    // well.
    vec_list l = {1, &c, response, tag};
    return soap_generate_xml(soap_out_vec_list_rsp, s, &l);
}

int trt_get_video_encoder_config_json_to_xml(soap *s, json_object *answer)
{
    return one_encoder_reply(s, answer, "trt:GetVideoEncoderConfigurationResponse", "trt:Configuration");
}

int trt_get_compatible_video_encoder_configs_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    char token[128];
    if (last_element(s, "ProfileToken", token, 32) != 0)
        return -1;
    // Fixed pairing of profiles and streams: profile_1 is "main", profile_2 is "minor", and
    // another token fails the request.
    const char *stream = std::strcmp(token, "profile_1") == 0   ? "main"
                         : std::strcmp(token, "profile_2") == 0 ? "minor"
                                                                : nullptr;
    return stream ? one_stream_request(stream, req) : -1;
}

int trt_get_compatible_video_encoder_configs_json_to_xml(soap *s, json_object *answer)
{
    return one_encoder_reply(s, answer, "trt:GetCompatibleVideoEncoderConfigurationsResponse", "trt:Configurations");
}

// ---- encoder options

struct h264_opts {
    int count;
    const tt_video_resolution *res;
    tt_int_range gov, fps, interval, bitrate;
    int profile;
};

int soap_out_h264_opts(onvif_buf *b, const h264_opts *o, bool with_bitrate)
{
    if (soap_element_begin_out(b, "tt:H264", nullptr) != 0)
        return -1;
    for (int i = 0; i < o->count; i++)
        if (soap_out_tt_video_resolution(b, "tt:ResolutionsAvailable", &o->res[i]) != 0)
            return -1;
    if (soap_out_tt_int_range(b, "tt:GovLengthRange", &o->gov) != 0 ||
        soap_out_tt_int_range(b, "tt:FrameRateRange", &o->fps) != 0 ||
        soap_out_tt_int_range(b, "tt:EncodingIntervalRange", &o->interval) != 0 ||
        soap_element(b, "tt:H264ProfilesSupported", tt_h264_profile_str[o->profile], nullptr) != 0)
        return -1;
    if (with_bitrate && soap_out_tt_int_range(b, "tt:BitrateRange", &o->bitrate) != 0)
        return -1;
    return soap_element_end_out(b, "tt:H264");
}

// Writes the H264 block twice from the same record: first without the bit rates, then inside
// tt:Extension with them, since the ONVIF schema has a place for BitrateRange only in the extended
// form.
int soap_out_trt_get_video_encoder_config_options_rsp(onvif_buf *b, void *data)
{
    const auto *o = static_cast<const h264_opts *>(data);
    const tt_int_range quality = {1, 5};
    return soap_element_begin_out(b, "trt:GetVideoEncoderConfigurationOptionsResponse", nullptr) != 0 ||
                   soap_element_begin_out(b, "trt:Options", nullptr) != 0 ||
                   soap_out_tt_int_range(b, "tt:QualityRange", &quality) != 0 || soap_out_h264_opts(b, o, false) != 0 ||
                   soap_element_begin_out(b, "tt:Extension", nullptr) != 0 || soap_out_h264_opts(b, o, true) != 0 ||
                   soap_element_end_out(b, "tt:Extension") != 0 || soap_element_end_out(b, "trt:Options") != 0 ||
                   soap_element_end_out(b, "trt:GetVideoEncoderConfigurationOptionsResponse") != 0
               ? -1
               : 0;
}

int trt_get_video_encoder_config_options_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    char config[128], profile[128];
    if (optional_element(s, "ConfigurationToken", config, 32) != 0 || optional_element(s, "ProfileToken", profile, 32) != 0)
        return -1;
    // A configuration token takes precedence and must name a stream. Without one, profile_2
    // selects "minor", and everything else, including no profile at all, falls back to "main".
    const char *stream = "main";
    if (config[0]) {
        if (!stream_ok(config))
            return -1;
        stream = config;
    } else if (std::strcmp(profile, "profile_2") == 0) {
        stream = "minor";
    }
    char text[400];
    // Pasting stream into the text relies on the checks above: by now it is either "main" or
    // "minor", so it cannot hold a quote or outgrow the buffer.
    std::snprintf(text, sizeof text, "{\"method\":\"get\",\"video_capability\":{\"name\":\"%s\"},\"video\":{\"name\":\"%s\"}}",
                  stream, stream);
    *req = request_of(text);
    return *req ? 0 : -1;
}

} // namespace

namespace onvif_media {

// Smallest and largest of the "bitrates" texts (9999 and 0 to begin with).
tt_int_range cap_bitrate_range(json_object *cap)
{
    // Starts the wrong way round so that the first entry sets both ends. With "512", "2048" and
    // "1024" the result is 512 to 2048. Entries that are not texts are passed over.
    tt_int_range r = {9999, 0};
    json_object *list = jso_get(cap, "bitrates");
    for (size_t i = 0; list && i < jso_array_length(list); i++) {
        const char *t = jso_get_string_origin(jso_array_get_idx(list, i));
        int v = t ? std::atoi(t) : 0;
        if (!t)
            continue;
        r.min = v < r.min ? v : r.min;
        r.max = v > r.max ? v : r.max;
    }
    return r;
}

} // namespace onvif_media

namespace {

int trt_get_video_encoder_config_options_json_to_xml(soap *s, json_object *answer)
{
    if (answer_ok(answer) != 0)
        return -1;
    const char *stream = nullptr;
    // The request named one stream, so the first member is its capability. Its key is kept to find
    // the matching section under "video" further down.
    json_object *cap = first_member(jso_get(answer, "video_capability"), &stream);
    json_object *list = jso_get(cap, "resolutions");
    if (!cap || !list || !json_object_is_type(list, json_type_array))
        return -1;
    int rates[16];
    // The rates themselves are not used here; a missing or malformed list is what matters, and it
    // fails the reply.
    if (cap_frame_rates(cap, rates, 16) < 0)
        return -1;
    arena_scope m;
    int n = static_cast<int>(jso_array_length(list));
    // Asks for one entry when the list is empty, so a zero-sized allocation cannot be mistaken for
    // a failure.
    auto *res = static_cast<tt_video_resolution *>(onvif_arena_alloc(&m.a, sizeof(tt_video_resolution) * (n ? n : 1)));
    if (!res)
        return -1;
    for (int i = 0; i < n; i++)
        if (onvif_parse_resolution(jso_get_string_origin(jso_array_get_idx(list, static_cast<size_t>(i))), &res[i].width,
                                   &res[i].height) != 0)
            return -1;
    int64_t packed = 0;
    jso_obj_get_int(json_parse(answer, "video", stream), "frame_rate", &packed);
    // The frame rate range offered is the current rate at both ends: a stored 65561 unpacks to 25
    // and gives 25 to 25. If no rate was read, packed is still 0 and unpacks to 1.
    int f = onvif_unpack_frame_rate(packed);
    h264_opts o = {n, res, {25, 25}, {f, f}, {1, 1}, cap_bitrate_range(cap), TT_H264_MAIN};
    return soap_generate_xml(soap_out_trt_get_video_encoder_config_options_rsp, s, &o);
}

// ---- SetVideoEncoderConfiguration

struct vec_request {
    char token[8] = "";
    bool started = false, has_resolution = false, has_rate = false, has_h264 = false, has_multicast = false,
         has_address = false;
    int width = 0, height = 0, quality = 0, frame_rate = 0, interval = 0, bitrate = 0, gov = 0, profile = -1;
    int host_type = 0, port = 0, ttl = 0, auto_start = 0;
    int64_t session_timeout = 0;
};

// Decimal integers; a float text (Quality is a float to some clients) counts
// by its whole part.
bool decimal(const char *t, int *out)
{
    // The whole text must be a number: "4.7" gives 4, while "12abc" and an empty text are refused.
    // The limits keep the conversion inside the range of int, and writing them as a negated test
    // also refuses NaN.
    char *end = nullptr;
    double v = std::strtod(t, &end);
    if (!t[0] || *end || !(v > -1e9 && v < 1e9))
        return false;
    *out = static_cast<int>(v);
    return true;
}

// One element of the request into the record: 0, or -1 when the request
// must fail.
int vec_element(vec_request &r, const char *tag, const tag_attrs &attrs, const char *text)
{
    if (is(tag, "Configuration")) {
        if (!attrs.present)
            return 0;
        const char *token = attrs.get("token");
        if (!stream_ok(token))
            return -1;
        // Clears the record, so values from an earlier Configuration element cannot mix with this
        // one. The token is "main" or "minor" at this point and fits the eight bytes.
        r = vec_request{};
        std::snprintf(r.token, sizeof r.token, "%s", token);
        r.started = true;
        return 0;
    }
    // One numeric element: where its value goes and which parent flag must be set first. A null
    // target means the number is checked and dropped, as for UseCount; a null needs means started
    // is enough.
    struct field {
        const char *name;
        int vec_request::*target;
        bool vec_request::*needs;
    };
    static const field k_fields[] = {
        {"UseCount", nullptr, nullptr},
        {"Width", &vec_request::width, &vec_request::has_resolution},
        {"Height", &vec_request::height, &vec_request::has_resolution},
        {"Quality", &vec_request::quality, nullptr},
        {"FrameRateLimit", &vec_request::frame_rate, &vec_request::has_rate},
        {"EncodingInterval", &vec_request::interval, &vec_request::has_rate},
        {"BitrateLimit", &vec_request::bitrate, &vec_request::has_rate},
        {"GovLength", &vec_request::gov, &vec_request::has_h264},
        {"Port", &vec_request::port, &vec_request::has_multicast},
        {"TTL", &vec_request::ttl, &vec_request::has_multicast},
    };
    for (const field &f : k_fields) {
        if (!is(tag, f.name))
            continue;
        int v = 0;
        // Width ahead of Resolution, for example, fails here because has_resolution is not yet
        // set. A text that is not a number fails too.
        if (!r.started || (f.needs && !(r.*f.needs)) || !decimal(text, &v))
            return -1;
        if (f.target)
            r.*f.target = v;
        return 0;
    }
    if (is(tag, "Name"))
        return r.started ? 0 : -1;
    // One container element: the flag it sets and, for Address, the enclosing element that must
    // have come first.
    struct part {
        const char *name;
        bool vec_request::*flag;
        bool vec_request::*needs;
    };
    static const part k_parts[] = {
        {"Resolution", &vec_request::has_resolution, nullptr},
        {"RateControl", &vec_request::has_rate, nullptr},
        {"H264", &vec_request::has_h264, nullptr},
        {"Multicast", &vec_request::has_multicast, nullptr},
        {"Address", &vec_request::has_address, &vec_request::has_multicast},
    };
    for (const part &p : k_parts) {
        if (!is(tag, p.name))
            continue;
        if (!r.started || (p.needs && !(r.*p.needs)))
            return -1;
        r.*p.flag = true;
        return 0;
    }
    // The lookup stores its result within the condition, after the checks to its left have passed.
    // A profile text not in the table gives -1 and fails the request.
    if (is(tag, "H264Profile"))
        return r.started && r.has_h264 && (r.profile = onvif_table_index(tt_h264_profile_str, text)) >= 0 ? 0 : -1;
    if (is(tag, "Type"))
        return r.started && r.has_address && (r.host_type = onvif_table_index(tt_network_host_type, text)) >= 0 ? 0 : -1;
    if (is(tag, "IPv4Address"))
        return r.started && r.has_address ? 0 : -1;
    if (is(tag, "AutoStart"))
        return r.started && r.has_multicast && (r.auto_start = onvif_table_index(xsd_boolean_str, text)) >= 0 ? 0 : -1;
    if (is(tag, "SessionTimeout"))
        return r.started && soap_xsd_s2duration(text, &r.session_timeout) == 0 ? 0 : -1;
    // Does not ask for started, since ForcePersistence stands beside Configuration in the request
    // and not inside it. The value is checked but not kept.
    if (is(tag, "ForcePersistence"))
        return std::strcmp(text, "false") == 0 || std::strcmp(text, "true") == 0 ? 0 : -1;
    return 0;
}

} // namespace

namespace onvif_media {

// The quality to send: the requested one mapped to the main stream's levels,
// or as requested (only 1 to 5) when `always` and the levels are unreadable;
// -1 leaves it out.
int quality_to_send(int wanted, bool always)
{
    VideoCapability cap{};
    // With levels 1, 3 and 5 read here, a wanted 2 becomes 1, a 4 becomes 3, and anything from 5
    // up becomes 5. The levels come from the main stream's capability whichever stream is being
    // set.
    if (ds_read(VIDEO_CAP_MAIN_PATH, &cap, sizeof cap) > 0) {
        uint8_t q[3];
        std::memcpy(q, reinterpret_cast<const uint8_t *>(&cap) + offsetof(VideoCapability, qualitys), sizeof q);
        return onvif_quality_level(wanted, q);
    }
    return always && wanted >= 1 && wanted <= 5 ? wanted : -1;
}

} // namespace onvif_media

namespace {

// Works in two steps: the elements are first gathered into r, then the finished record is checked
// and turned into a "set" request for one stream section. Resolution, quality, frame rate and bit
// rate are what the request carries.
int trt_set_video_encoder_config_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    vec_request r;
    if (each_tag_attrs(s, 128, {"token"}, [&](const char *tag, const tag_attrs &a, const char *text) {
            // Closing tags are passed over, so a has_ flag, once set, holds until another
            // Configuration element resets the record.
            return tag[0] == '/' ? 0 : vec_element(r, tag, a, text);
        }) != 0)
        return -1;
    if (!r.started || !r.has_resolution) {
        ONVIF_LOG(2, "[ONVIF]no configuration or resolution in the request");
        return -1;
    }
    // Another known profile passes vec_element and is refused here. An H264 element without an
    // H264Profile is refused as well, because profile is then still -1.
    if (r.has_h264 && r.profile != TT_H264_MAIN) {
        ONVIF_LOG(2, "[ONVIF]only the Main profile is offered");
        return -1;
    }
    int bitrate = 0;
    // The wanted bit rate is moved to the nearest one the stream offers: with 512, 1024 and 2048
    // listed, 1500 becomes 1024, being 476 away against 548. Doing this before any object is
    // created leaves nothing to release on failure.
    if (r.has_rate && (bitrate = onvif_read_video_capability(r.token, r.bitrate)) == -1)
        return -1;
    json_object *sec = jso_new_obj(), *video = jso_new_obj();
    *req = jso_new_obj();
    if (!sec || !video || !*req) {
        jso_free_obj(sec), jso_free_obj(video);
        return -1;
    }
    char res[32];
    // Written as width*height, the form onvif_parse_resolution reads.
    std::snprintf(res, sizeof res, "%d*%d", r.width, r.height);
    jso_add_string(sec, "resolution", res);
    // With false, unreadable quality levels give -1, and the request then goes out without a
    // quality member.
    int q = quality_to_send(r.quality, false);
    if (q >= 0)
        jso_add_int(sec, "quality", q);
    if (r.has_rate) {
        // Adding 65536 puts a 1 in the upper 16 bits, the mark onvif_unpack_frame_rate looks for.
        // A rate of 25 is sent as 65561, and without the mark it would be read back as 1.
        jso_add_int(sec, "frame_rate", static_cast<int64_t>(r.frame_rate) + 65536);
        jso_add_int(sec, "bitrate", bitrate);
    }
    jso_add_obj(video, r.token, sec);
    jso_add_string(*req, "method", "set");
    jso_add_obj(*req, "video", video);
    return 0;
}

// A named array because empty_rsp takes it as a template argument, and a string literal cannot be
// one.
constexpr char k_set_vec_rsp[] = "trt:SetVideoEncoderConfigurationResponse";

int trt_set_video_encoder_config_json_to_xml(soap *s, json_object *answer)
{
    if (answer_ok(answer) != 0)
        return -1;
    return soap_generate_xml(empty_rsp<k_set_vec_rsp>, s, nullptr);
}

} // namespace

// Ties each operation to its pair of handlers: xml_to_json checks the SOAP request and builds the
// JSON one, and json_to_xml turns the JSON answer into the reply. A new operation needs both and a
// line here.
int onvif_media::onvif_trt_video_register(void)
{
    // Results are combined with |, so a failed registration does not keep the later ones from
    // running. The sum tells zero from non-zero; its exact value may be a mix of several codes.
    int r = 0;
    r |= onvif_passthrough_handle_add("trt:GetVideoSources", trt_get_video_sources_xml_to_json, trt_get_video_sources_json_to_xml);
    r |= onvif_passthrough_handle_add("trt:GetVideoSourceConfigurations", trt_get_video_source_configs_xml_to_json,
                                      trt_get_video_source_configs_json_to_xml);
    r |= onvif_passthrough_handle_add("trt:GetVideoSourceConfiguration", trt_get_video_source_config_xml_to_json,
                                      trt_get_video_source_config_json_to_xml);
    r |= onvif_passthrough_handle_add("trt:GetVideoEncoderConfigurations", trt_get_video_encoder_configs_xml_to_json,
                                      trt_get_video_encoder_configs_json_to_xml);
    r |= onvif_passthrough_handle_add("trt:GetVideoEncoderConfiguration", trt_get_video_encoder_config_xml_to_json,
                                      trt_get_video_encoder_config_json_to_xml);
    r |= onvif_passthrough_handle_add("trt:GetCompatibleVideoEncoderConfigurations",
                                      trt_get_compatible_video_encoder_configs_xml_to_json,
                                      trt_get_compatible_video_encoder_configs_json_to_xml);
    r |= onvif_passthrough_handle_add("trt:GetCompatibleVideoSourceConfigurations",
                                      trt_get_compatible_video_source_configs_xml_to_json,
                                      trt_get_compatible_video_source_configs_json_to_xml);
    r |= onvif_passthrough_handle_add("trt:SetVideoEncoderConfiguration", trt_set_video_encoder_config_xml_to_json,
                                      trt_set_video_encoder_config_json_to_xml);
    r |= onvif_passthrough_handle_add("trt:GetVideoEncoderConfigurationOptions",
                                      trt_get_video_encoder_config_options_xml_to_json,
                                      trt_get_video_encoder_config_options_json_to_xml);
    r |= onvif_passthrough_handle_add("trt:GetVideoSourceConfigurationOptions",
                                      trt_get_video_source_config_options_xml_to_json,
                                      trt_get_video_source_config_options_json_to_xml);
    return r;
}
