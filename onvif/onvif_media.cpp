// The media service "trt" (with the formal replay "trp" and device I/O "tmd"
// answers): the two fixed profiles, their stream addresses, key-frame
// requests, the audio answers and the fixed replies; the registrations of
// every media row. The video source and encoder rows are in
// onvif_media_video.cpp, the OSD rows in onvif_osd.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <json-c/json.h>

#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "onvif/onvif.h"
#include "onvif/onvif_media.h"
#include "onvif/onvif_media_body.h"
#include "onvif/onvif_media_internal.h"
#include "onvif/soap.h"
#include "platform/jso.h"
#include "platform/msg.h"

using namespace onvif_media;

namespace onvif_media {

// Walks the request and overwrites out at each opening tag with this name, so the last one wins.
// out needs keep + 1 bytes, and longer text is cut. It starts empty, so a request without the
// element leaves an empty string for the caller to test.
int last_element(soap *s, const char *name, char *out, size_t keep)
{
    out[0] = '\0';
    return each_tag_attrs(s, 128, {}, [&](const char *tag, const tag_attrs &, const char *text) {
        if (tag[0] != '/' && is(tag, name))
            std::snprintf(out, keep + 1, "%s", text);
        return 0;
    });
}

// Same walk and buffer rule as last_element, but the first match wins. The walk is not stopped
// early: seen just makes later matches ignored, so the rest of the request is still parsed and its
// errors still reach the caller.
int first_element(soap *s, const char *name, char *out, size_t keep)
{
    out[0] = '\0';
    bool seen = false;
    return each_tag_attrs(s, 128, {}, [&](const char *tag, const tag_attrs &, const char *text) {
        if (!seen && tag[0] != '/' && is(tag, name)) {
            std::snprintf(out, keep + 1, "%s", text);
            seen = true;
        }
        return 0;
    });
}

// Returns from the first pass of the loop, which gives the member that json-c stores first. The
// value and the key still belong to obj: they must not be released and are valid only as long as
// obj is. An empty object or another type gives null.
json_object *first_member(json_object *obj, const char **key)
{
    if (!obj || !json_object_is_type(obj, json_type_object))
        return nullptr;
    json_object_object_foreach(obj, k, v)
    {
        if (key)
            *key = k;
        return v;
    }
    return nullptr;
}

// An answer without an error_code is treated like one with a non-zero code, so the callers go on
// only after an explicit 0.
int answer_ok(json_object *answer)
{
    int64_t code = 0;
    if (jso_obj_get_int(answer, "error_code", &code) != 0) {
        ONVIF_LOG(2, "[ONVIF]no error code");
        return -1;
    }
    if (code != 0) {
        ONVIF_LOG(2, "[ONVIF]get information error, error_code = [%d]", static_cast<int>(code));
        return -1;
    }
    return 0;
}

// Builds the all-zero IPv4 multicast address that the encoder configurations carry. Both blocks
// belong to the arena, so a half-finished result needs no cleanup here.
const tt_multicast_config *default_multicast(onvif_arena *a)
{
    auto *addr = static_cast<tt_network_address *>(onvif_arena_alloc(a, sizeof(tt_network_address)));
    auto *m = static_cast<tt_multicast_config *>(onvif_arena_alloc(a, sizeof(tt_multicast_config)));
    if (!addr || !m)
        return nullptr;
    addr->type = 0;
    addr->ipv4_address = "0.0.0.0";
    m->address = addr;
    return m;
}

// Turns one stored video section into the encoder configuration of a reply. The structs live in
// the arena, but the name and token are kept as pointers, so the JSON answer and the token must
// outlive the writing of the reply.
tt_video_encoder_config *video_encoder_from_json(onvif_arena *a, json_object *sec, const char *token)
{
    if (!sec || !json_object_is_type(sec, json_type_object))
        return nullptr;
    auto *c = static_cast<tt_video_encoder_config *>(onvif_arena_alloc(a, sizeof(tt_video_encoder_config)));
    auto *res = static_cast<tt_video_resolution *>(onvif_arena_alloc(a, sizeof(tt_video_resolution)));
    auto *rc = static_cast<tt_rate_control *>(onvif_arena_alloc(a, sizeof(tt_rate_control)));
    auto *h264 = static_cast<tt_gov_profile *>(onvif_arena_alloc(a, sizeof(tt_gov_profile)));
    const tt_multicast_config *mc = default_multicast(a);
    if (!c || !res || !rc || !h264 || !mc)
        return nullptr;
    c->name = jso_obj_get_string_origin(sec, "name");
    c->use_count = 1;
    c->token = token;
    c->encoding = TT_H264;
    int q = 0, br = 0, fr = 0;
    // The results of the quality and bitrate reads are not tested, so these values do not decide
    // whether the call succeeds. The resolution does: without a readable width and height there is
    // no configuration.
    member_int(sec, "quality", &q);
    c->quality = q;
    if (onvif_parse_resolution(jso_obj_get_string_origin(sec, "resolution"), &res->width, &res->height) != 0) {
        ONVIF_LOG(2, "[ONVIF]resolution of %s unreadable", token ? token : "");
        return nullptr;
    }
    c->resolution = res;
    int64_t packed = 0;
    jso_obj_get_int(sec, "frame_rate", &packed);
    // The store keeps the frame rate in a packed form, so it has to be unpacked before it goes
    // into the rate control.
    fr = onvif_unpack_frame_rate(packed);
    member_int(sec, "bitrate", &br);
    rc->frame_rate_limit = fr;
    rc->encoding_interval = 1;
    rc->bitrate_limit = br;
    c->rate_control = rc;
    // GOP length and H.264 profile are constants of this reply and are not taken from the stored
    // section.
    h264->gov_length = 25;
    h264->profile = TT_H264_MAIN;
    c->h264 = h264;
    c->multicast = mc;
    c->session_timeout = 65000;
    return c;
}

// Compares prefixes, so "G711alaw" and "G711ulaw" both give TT_G711, as does any other text
// starting with G711. AAC is accepted only when the caller allows it. -1 stands for missing or
// unknown text and must be checked before the value is used as an index.
int audio_encoding_index(const char *text, int allow_aac)
{
    if (!text)
        return -1;
    if (std::strncmp(text, "G711alaw", 8) == 0 || std::strncmp(text, "G711ulaw", 8) == 0 ||
        std::strncmp(text, "G711", 4) == 0)
        return TT_G711;
    if (std::strncmp(text, "G726", 4) == 0)
        return TT_G726;
    if (allow_aac && std::strncmp(text, "AAC", 3) == 0)
        return TT_AAC;
    return -1;
}

// Builds the analytics engine with its modules and the rule engine with its rules. Motion
// detection comes first in both lists, and tamper detection is added as a second entry when
// in.tamper is set. The result is a set of arena blocks pointing at each other, released together
// by onvif_free_registered.
const tt_video_analytics_config *analytics_config(onvif_arena *a, const analytics_inputs &in)
{
    // The cell layout goes in as a ready-made fragment of the Layout item.
    onvif_buf scratch{};
    if (onvif_create_buf(&scratch, 4096) != 0)
        return nullptr;
    // The cells map onto a square that starts at -1 on both axes. 22 columns of 0.09 and 18 rows
    // of 0.11 each cover 1.98, so both axes end at 0.98. Changing the grid means changing the
    // scales with it.
    static const float k_tx = -1.0f, k_ty = -1.0f, k_sx = 0.09f, k_sy = 0.11f;
    const tt_vector translate = {&k_tx, &k_ty}, scale = {&k_sx, &k_sy};
    const tt_transformation tr = {nullptr, &translate, &scale, nullptr};
    const tt_cell_layout layout = {nullptr, "22", "18", &tr};
    char *layout_xml = nullptr;
    if (soap_out_tt_cell_layout(&scratch, &layout) == 0)
        layout_xml = onvif_arena_strdup(a, scratch.start);
    // The fragment was already copied into the arena, so the scratch buffer is released here,
    // before the test, and both outcomes free it.
    onvif_free_buf(&scratch);
    if (!layout_xml)
        return nullptr;

    // The module and rule arrays below have room for two entries in either case. These counts
    // decide how many are written out.
    int modules = in.tamper ? 2 : 1, rules = in.tamper ? 2 : 1;
    auto *mod = static_cast<tt_config *>(onvif_arena_alloc(a, sizeof(tt_config) * 2));
    auto *rule = static_cast<tt_config *>(onvif_arena_alloc(a, sizeof(tt_config) * 2));
    auto *mlist = static_cast<tt_item_list *>(onvif_arena_alloc(a, sizeof(tt_item_list)));
    auto *msimple = static_cast<tt_simple_item *>(onvif_arena_alloc(a, sizeof(tt_simple_item) * 2));
    auto *melem = static_cast<tt_element_item *>(onvif_arena_alloc(a, sizeof(tt_element_item)));
    auto *rlist = static_cast<tt_item_list *>(onvif_arena_alloc(a, sizeof(tt_item_list)));
    auto *rsimple = static_cast<tt_simple_item *>(onvif_arena_alloc(a, sizeof(tt_simple_item) * 4));
    auto *engines = static_cast<tt_config_list *>(onvif_arena_alloc(a, sizeof(tt_config_list)));
    auto *ruleset = static_cast<tt_config_list *>(onvif_arena_alloc(a, sizeof(tt_config_list)));
    auto *c = static_cast<tt_video_analytics_config *>(onvif_arena_alloc(a, sizeof(tt_video_analytics_config)));
    if (!mod || !rule || !mlist || !msimple || !melem || !rlist || !rsimple || !engines || !ruleset || !c)
        return nullptr;
    // Copies name and value into the item's own arrays, cutting text that does not fit. A null
    // value becomes an empty string.
    auto item = [](tt_simple_item &it, const char *name, const char *value) {
        std::snprintf(it.name, sizeof it.name, "%s", name);
        std::snprintf(it.value, sizeof it.value, "%s", value ? value : "");
    };
    item(msimple[0], "Sensitivity", in.sensitivity);
    item(msimple[1], "Enabled", in.enabled);
    std::snprintf(melem->name, sizeof melem->name, "Layout");
    melem->any = layout_xml;
    *mlist = {2, msimple, 1, melem};
    mod[0] = {mlist, "MyCellMotionModule", "tt:CellMotionEngine"};
    // Four parameters are filled in every case, but with cells_only the list is given a count of
    // 1, so only ActiveCells is shown. It has to stay first for that to work.
    item(rsimple[0], "ActiveCells", in.cells);
    item(rsimple[1], "MinCount", "5");
    item(rsimple[2], "AlarmOnDelay", "1000");
    item(rsimple[3], "AlarmOffDelay", "1000");
    *rlist = {in.cells_only ? 1 : 4, rsimple, 0, nullptr};
    rule[0] = {rlist, "MyMotionDetectorRule", "tt:CellMotionDetector"};
    // The tamper module has its own two settings, while the tamper rule has no parameter list.
    if (in.tamper) {
        auto *tlist = static_cast<tt_item_list *>(onvif_arena_alloc(a, sizeof(tt_item_list)));
        auto *tsimple = static_cast<tt_simple_item *>(onvif_arena_alloc(a, sizeof(tt_simple_item) * 2));
        if (!tlist || !tsimple)
            return nullptr;
        item(tsimple[0], "Sensitivity", in.tamper_sensitivity);
        item(tsimple[1], "Enabled", in.tamper_enabled);
        *tlist = {2, tsimple, 0, nullptr};
        mod[1] = {tlist, "MyTamperDetecModule", "tt:TamperEngine"};
        rule[1] = {nullptr, "MyTamperDetectorRule", "tt:TamperDetector"};
    }
    *engines = {modules, mod};
    *ruleset = {rules, rule};
    *c = {"VideoAnalyticsName", 2, "VideoAnalyticsToken", engines, ruleset};
    return c;
}

} // namespace onvif_media

namespace {

// The limit of 128 is longer than both names, so this is a full comparison and "profile_10" is
// refused. The token becomes part of a store path and of requests, so anything but the two known
// names has to stop here.
bool profile_token_ok(const char *t) { return std::strncmp(t, "profile_1", 128) == 0 || std::strncmp(t, "profile_2", 128) == 0; }

// ---- profiles

typedef struct trt_profile {
    // The strings are pointers into the JSON answer, not copies, so the answer must stay alive
    // until the reply is written.
    const char *name, *token;
    // A pointer, so that a missing flag can be told from 0. soap_out_trt_profile also leaves out
    // the token when it is null.
    const int32_t *fixed;
    // A null configuration pointer, here and below, means that the element is left out of the
    // reply.
    const tt_video_source_config *video_source_config;
    const tt_audio_source_config *audio_source_config;
    const tt_video_encoder_config *video_encoder_config;
    const tt_audio_encoder_config *audio_encoder_config;
    const tt_video_analytics_config *video_analytics_config;
    const tt_metadata_config *metadata_config;
} trt_profile;

typedef struct trt_profiles {
    int count;
    const trt_profile *items;
} trt_profiles;

// Writes one profile under the tag the caller gives, as the list and the single reply name it
// differently. The ONVIF schema fixes the order of the child elements, so the steps cannot be
// rearranged. Any failed step ends with -1.
int soap_out_trt_profile(onvif_buf *b, const char *tag, const trt_profile *p)
{
    if (!b || !tag || !p)
        return -1;
    char attrs[256] = "";
    onvif_str_append_chr(attrs, sizeof attrs, "fixed=\"%s\"", p->fixed && *p->fixed ? "true" : "false");
    if (p->fixed && p->token) {
        // The attributes are gathered in one string, so the space keeps fixed and token apart.
        onvif_str_append_chr(attrs, sizeof attrs, " ");
        onvif_attr_append(attrs, sizeof attrs, "token", p->token);
    }
    if (soap_element_begin_out(b, tag, attrs) != 0 || (p->name && soap_element(b, "tt:Name", p->name, nullptr) != 0))
        return -1;
    if (p->video_source_config && soap_out_tt_video_source_config(b, "tt:VideoSourceConfiguration", p->video_source_config) != 0)
        return -1;
    if (p->audio_source_config && soap_out_tt_audio_source_config(b, "tt:AudioSourceConfiguration", p->audio_source_config) != 0)
        return -1;
    if (p->video_encoder_config && soap_out_tt_video_encoder_config(b, "tt:VideoEncoderConfiguration", p->video_encoder_config) != 0)
        return -1;
    if (p->audio_encoder_config && soap_out_tt_audio_encoder_config(b, p->audio_encoder_config) != 0)
        return -1;
    if (p->video_analytics_config &&
        soap_out_tt_video_analytics_config(b, "tt:VideoAnalyticsConfiguration", p->video_analytics_config) != 0)
        return -1;
    // There is no pointer to test here, as trt_profile holds no PTZ configuration: the function
    // gets just the tag name.
    if (soap_out_tt_ptz_config_by_tag(b, "tt:PTZConfiguration") != 0)
        return -1;
    if (p->metadata_config && soap_out_tt_metadata_config(b, p->metadata_config) != 0)
        return -1;
    return soap_element_end_out(b, tag);
}

// Without a list the reply is still a valid, empty response element.
int soap_out_trt_get_profiles_rsp(onvif_buf *b, void *data)
{
    const auto *list = static_cast<const trt_profiles *>(data);
    if (soap_element_begin_out(b, "trt:GetProfilesResponse", nullptr) != 0)
        return -1;
    for (int i = 0; list && i < list->count; i++)
        if (soap_out_trt_profile(b, "trt:Profiles", &list->items[i]) != 0)
            return -1;
    return soap_element_end_out(b, "trt:GetProfilesResponse");
}

// The conditions run from left to right and stop at the first failure, so nothing is written after
// a step that failed.
int soap_out_trt_get_profile_rsp(onvif_buf *b, void *data)
{
    return soap_element_begin_out(b, "trt:GetProfileResponse", nullptr) != 0 ||
                   soap_out_trt_profile(b, "trt:Profile", static_cast<const trt_profile *>(data)) != 0 ||
                   soap_element_end_out(b, "trt:GetProfileResponse") != 0
               ? -1
               : 0;
}

// One request fetches what fill_profile later looks up for both profiles. The names have to cover
// what the stored profiles refer to in vsconf, asconf, veconf and aeconf: a reference to a section
// not listed here is missing from the answer and makes the whole reply fail.
const char *k_profiles_request =
    "{\"method\":\"get\",\"motion_detection\":{\"name\":\"motion_det\",\"table\":\"region_info\"},"
    "\"onvif\":{\"name\":[\"profile_1\",\"profile_2\",\"vsconf\",\"asconf\"]},\"video\":{\"name\":[\"main\",\"minor\"]},"
    "\"audio_config\":{\"name\":[\"microphone\"]}}";

// The credential check comes before the request is built. The operation takes no parameters, so
// the request is a constant text.
int trt_get_profiles_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    *req = jso_from_string(k_profiles_request);
    return *req ? 0 : -1;
}

// Unlike the list, this reads the stored profile first, because the sections to ask for depend on
// the names it holds.
int trt_get_profile_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    char token[128];
    // If ProfileToken is repeated the last one counts. A missing one gives an empty token, which
    // profile_token_ok refuses.
    if (last_element(s, "ProfileToken", token, 127) != 0 || !profile_token_ok(token))
        return -1;
    char path[32];
    std::snprintf(path, sizeof path, "/onvif/%s", token);
    OnvifProfile p{};
    if (ds_read(path, &p, sizeof p) <= 0) {
        ONVIF_LOG(2, "[ONVIF]ds read %s error", path);
        return -1;
    }
    // The fields may fill their arrays, so they are terminated before they are used as strings.
    p.vsconf[sizeof p.vsconf - 1] = p.veconf[sizeof p.veconf - 1] = p.asconf[sizeof p.asconf - 1] = '\0';
    if (!p.vsconf[0] || !p.veconf[0]) {
        ONVIF_LOG(2, "[ONVIF]%s is probably uninitailized", token);
        return -1;
    }
    *req = jso_from_string("{\"method\":\"get\",\"motion_detection\":{\"name\":\"motion_det\",\"table\":\"region_info\"}}");
    json_object *onv = jso_new_obj(), *names = jso_new_array(), *video = jso_new_obj(), *audio =
                                                                                           jso_from_string("{\"name\":[\"microphone\"]}");
    if (!*req || !onv || !names || !video || !audio) {
        // The four parts are not yet attached to the request here, so they have to be released one
        // by one.
        jso_free_obj(onv), jso_free_obj(names), jso_free_obj(video), jso_free_obj(audio);
        return -1;
    }
    // The profile goes first in the list: trt_get_profile_json_to_xml takes the first member of
    // the onvif part of the answer as the profile and does not look it up by name.
    jso_array_add(names, json_object_new_string(token));
    jso_array_add(names, json_object_new_string(p.vsconf));
    jso_array_add(names, json_object_new_string(p.asconf));
    jso_add_obj(onv, "name", names);
    jso_add_obj(*req, "onvif", onv);
    jso_add_string(video, "name", p.veconf);
    jso_add_obj(*req, "video", video);
    jso_add_obj(*req, "audio_config", audio);
    return 0;
}

// Motion part of the answer, read once per reply.
int motion_inputs(onvif_arena *a, json_object *answer, analytics_inputs *in)
{
    // The two settings stay pointers into the answer, while the cell map is copied. A missing one
    // of the three is an error, since the motion module and rule cannot be written without them.
    json_object *det = json_parse(answer, "motion_detection", "motion_det");
    in->sensitivity = jso_obj_get_string_origin(det, "sensitivity");
    if (!in->sensitivity) {
        ONVIF_LOG(2, "[ONVIF]get sensitivity error.");
        return -1;
    }
    in->enabled = jso_obj_get_string_origin(det, "enabled");
    if (!in->enabled) {
        ONVIF_LOG(2, "[ONVIF]get enabled error.");
        return -1;
    }
    char *cells = md_get_active_cells_alloc(json_parse(answer, "motion_detection", "region_info"));
    if (!cells) {
        ONVIF_LOG(2, "[ONVIF]md get active_cels failed: %s", jso_to_string_origin(jso_get(answer, "motion_detection")));
        return -1;
    }
    // The cell string comes from malloc, but the rest of the reply belongs to the arena. It is
    // copied there and freed at once, so that later failures have one owner to clean up.
    in->cells = onvif_arena_strdup(a, cells);
    std::free(cells);
    return in->cells ? 0 : -1;
}

// Follows the names stored in the profile to the matching sections of the answer and builds a
// configuration from each. Any missing section or unusable value fails the whole profile, so that
// a partly filled one does not reach the writer. p may be partly set after a failure and must then
// not be used.
int fill_profile(onvif_arena *a, json_object *answer, json_object *prof, const analytics_inputs &motion, trt_profile *p)
{
    if (!prof)
        return -1;
    p->name = jso_obj_get_string_origin(prof, "name");
    p->token = jso_obj_get_string_origin(prof, "token");
    auto *fixed = static_cast<int32_t *>(onvif_arena_alloc(a, sizeof(int32_t)));
    int f = 0;
    if (!fixed || member_int(prof, "fixed", &f) != 0)
        return -1;
    *fixed = f;
    p->fixed = fixed;
    // These four are names of other sections, not values. With aeconf set to "microphone", for
    // example, the audio encoder is looked up as audio_config / microphone.
    const char *vs = jso_obj_get_string_origin(prof, "vsconf"), *ve = jso_obj_get_string_origin(prof, "veconf"),
               *as = jso_obj_get_string_origin(prof, "asconf"), *ae = jso_obj_get_string_origin(prof, "aeconf");
    if (!vs || !ve || !as || !ae)
        return -1;
    p->video_analytics_config = analytics_config(a, motion);
    if (!p->video_analytics_config)
        return -1;

    json_object *vso = json_parse(answer, "onvif", vs);
    auto *vsc = static_cast<tt_video_source_config *>(onvif_arena_alloc(a, sizeof(tt_video_source_config)));
    auto *bounds = static_cast<tt_int_rect *>(onvif_arena_alloc(a, sizeof(tt_int_rect)));
    // The null tests come first in the chain, so the reads behind them have a section to read from
    // and a struct to write to.
    if (!vso || !vsc || !bounds || member_int(vso, "uCount", &vsc->use_count) != 0 || member_int(vso, "bX", &bounds->x) != 0 ||
        member_int(vso, "bY", &bounds->y) != 0 || member_int(vso, "bW", &bounds->width) != 0 ||
        member_int(vso, "bH", &bounds->height) != 0)
        return -1;
    vsc->name = jso_obj_get_string_origin(vso, "name");
    vsc->token = jso_obj_get_string_origin(vso, "token");
    vsc->source_token = jso_obj_get_string_origin(vso, "sToken");
    vsc->bounds = bounds;
    p->video_source_config = vsc;

    // The section name serves as the encoder's token too, so clients see the stream names main and
    // minor.
    p->video_encoder_config = video_encoder_from_json(a, json_parse(answer, "video", ve), ve);
    if (!p->video_encoder_config)
        return -1;

    json_object *aso = json_parse(answer, "onvif", as);
    auto *asc = static_cast<tt_audio_source_config *>(onvif_arena_alloc(a, sizeof(tt_audio_source_config)));
    if (!aso || !asc || member_int(aso, "uCount", &asc->use_count) != 0)
        return -1;
    asc->name = jso_obj_get_string_origin(aso, "name");
    asc->token = jso_obj_get_string_origin(aso, "token");
    asc->source_token = jso_obj_get_string_origin(aso, "sToken");
    p->audio_source_config = asc;

    json_object *mic = json_parse(answer, "audio_config", ae);
    auto *aec = static_cast<tt_audio_encoder_config *>(onvif_arena_alloc(a, sizeof(tt_audio_encoder_config)));
    if (!mic || !aec)
        return -1;
    // AAC is not allowed here, so a microphone set to AAC gives -1 and the profile fails at the
    // check below.
    aec->encoding = audio_encoding_index(jso_obj_get_string_origin(mic, "encode_type"), 0);
    int rate = onvif_rate_name_hz(jso_obj_get_string_origin(mic, "sampling_rate")), kbit = 0;
    member_int(mic, "bitrate", &kbit);
    if (aec->encoding < 0 || rate < 0) {
        ONVIF_LOG(2, "[ONVIF]audio encoder of %s unusable", ae);
        return -1;
    }
    aec->name = "AudioEncoder_1";
    aec->use_count = 2;
    aec->token = ae;
    aec->sample_rate = rate;
    // The stored figure is multiplied by 1024, so 64 is shown as 65536. read_mic does the same,
    // which keeps the profile and the audio answers in agreement.
    aec->bitrate = kbit * 1024;
    aec->multicast = default_multicast(a);
    aec->session_timeout = 65000;
    p->audio_encoder_config = aec;
    return aec->multicast ? 0 : -1;
}

int trt_get_profiles_json_to_xml(soap *s, json_object *answer)
{
    if (answer_ok(answer) != 0)
        return -1;
    void *table[80] = {};
    // The table takes the arena's blocks. Without tamper detection fill_profile makes 24 arena
    // requests, so two profiles, the item array and the cell string make 50. New allocations per
    // profile count twice against the 80 slots.
    onvif_arena a = {table, 80};
    int r = -1;
    analytics_inputs motion{};
    auto *items = static_cast<trt_profile *>(onvif_arena_alloc(&a, sizeof(trt_profile) * 2));
    // The motion settings are the same for both profiles, so they are read once and passed to
    // each.
    if (items && motion_inputs(&a, answer, &motion) == 0) {
        r = 0;
        // The loop stops at the first profile that fails, and no reply with a single profile is
        // written.
        for (int i = 0; i < 2 && r == 0; i++) {
            char name[16];
            std::snprintf(name, sizeof name, "profile_%d", i + 1);
            r = fill_profile(&a, answer, json_parse(answer, "onvif", name), motion, &items[i]);
        }
        trt_profiles list = {2, items};
        if (r == 0)
            r = soap_generate_xml(soap_out_trt_get_profiles_rsp, s, &list);
    }
    // Reached on success and failure alike. The reply is already written by then, so nothing needs
    // the blocks any more.
    onvif_free_registered(table, 80);
    return r;
}

int trt_get_profile_json_to_xml(soap *s, json_object *answer)
{
    if (answer_ok(answer) != 0)
        return -1;
    void *table[40] = {};
    // One profile needs 24 arena requests, plus the profile itself and the cell string, which
    // makes 26 against 40 slots.
    onvif_arena a = {table, 40};
    int r = -1;
    analytics_inputs motion{};
    auto *p = static_cast<trt_profile *>(onvif_arena_alloc(&a, sizeof(trt_profile)));
    if (p && motion_inputs(&a, answer, &motion) == 0) {
        // The single reply shows only the active cells in the motion rule, while the list shows
        // all four parameters.
        motion.cells_only = 1;
        // The request held one profile and put it first, so the first member is taken whichever of
        // the two was asked for.
        if (fill_profile(&a, answer, first_member(jso_get(answer, "onvif"), nullptr), motion, p) == 0)
            r = soap_generate_xml(soap_out_trt_get_profile_rsp, s, p);
    }
    onvif_free_registered(table, 40);
    return r;
}

// ---- stream address and key frames

int trt_get_stream_uri_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    char token[128];
    // If ProfileToken is repeated the first one counts here, whereas GetProfile takes the last.
    if (first_element(s, "ProfileToken", token, 127) != 0)
        return -1;
    if (!profile_token_ok(token)) {
        // An unknown or missing token is marked as a fault before the failure is returned.
        s->error = SOAP_ERROR_FAULT;
        return -1;
    }
    *req = jso_from_string("{\"method\":\"get\",\"cet\":{\"name\":\"rtsp\"}}");
    json_object *onv = jso_new_obj();
    if (!*req || !onv) {
        jso_free_obj(onv);
        return -1;
    }
    jso_add_string(onv, "name", token);
    jso_add_obj(*req, "onvif", onv);
    return 0;
}

int soap_out_trt_get_stream_uri_rsp(onvif_buf *b, void *data)
{
    return soap_element_begin_out(b, "trt:GetStreamUriResponse", nullptr) != 0 ||
                   soap_element_begin_out(b, "trt:MediaUri", nullptr) != 0 ||
                   soap_element(b, "tt:Uri", static_cast<const char *>(data), nullptr) != 0 ||
                   soap_element(b, "tt:InvalidAfterConnect", "false", nullptr) != 0 ||
                   soap_element(b, "tt:InvalidAfterReboot", "false", nullptr) != 0 ||
                   soap_element(b, "tt:Timeout", "PT0H0M2S", nullptr) != 0 ||
                   soap_element_end_out(b, "trt:MediaUri") != 0 ||
                   soap_element_end_out(b, "trt:GetStreamUriResponse") != 0
               ? -1
               : 0;
}

// Joins the device's current address, the streaming port and the profile's path into the address
// handed to the client.
int trt_get_stream_uri_json_to_xml(soap *s, json_object *answer)
{
    if (answer_ok(answer) != 0)
        return -1;
    int port = 0;
    if (member_int(json_parse(answer, "cet", "rtsp"), "port", &port) != 0)
        return -1;
    // Only the requested profile is in the answer, so trying both names finds it without passing
    // the token from the request side to this one.
    json_object *prof = json_parse(answer, "onvif", "profile_1");
    if (!prof)
        prof = json_parse(answer, "onvif", "profile_2");
    const char *path = jso_obj_get_string_origin(prof, "rtsp_uri");
    char ip[16];
    if (!path || onvif_get_ip_str(ip, sizeof ip) != 0)
        return -1;
    char uri[128];
    // snprintf returns the full length it needed, so an address that would be cut to 127
    // characters is refused instead of being sent incomplete.
    if (std::snprintf(uri, sizeof uri, "rtsp://%s:%d/%s", ip, port, path) >= static_cast<int>(sizeof uri))
        return -1;
    // Handing out an address is what arms the switch from DHCP to a static address, so that the
    // address given to the client stays valid. The result is ignored: the stream address is
    // answered even if no timer could be set.
    smart_ip_timer_start();
    return soap_generate_xml(soap_out_trt_get_stream_uri_rsp, s, uri);
}

} // namespace

namespace onvif_media {

// Maps the profile token to the stream name the store uses: profile_1 is main and profile_2 is
// minor. The last recognised token wins. An unknown one leaves the name empty and is still sent,
// so the refusal comes back in the answer.
int sync_point_request(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    const char *stream = "";
    if (each_tag_attrs(s, 128, {}, [&](const char *tag, const tag_attrs &, const char *text) {
            if (tag[0] != '/' && is(tag, "ProfileToken")) {
                if (std::strcmp(text, "profile_1") == 0)
                    stream = "main";
                else if (std::strcmp(text, "profile_2") == 0)
                    stream = "minor";
            }
            return 0;
        }) != 0)
        return -1;
    *req = jso_from_string("{\"method\":\"do\",\"video\":{\"force_iframe\":{}}}");
    if (!*req)
        return -1;
    jso_add_string(jso_get(jso_get(*req, "video"), "force_iframe"), "stream_type", stream);
    return 0;
}

} // namespace onvif_media

namespace {

// A named array because a string literal cannot be a template argument, and empty_rsp takes its
// tag that way.
constexpr char k_sync_rsp[] = "trt:SetSynchronizationPointResponse";

// The key frame is asked of the streaming servers: a refusal (an unknown
// stream answers -52203) is a fault, not a success reply.
int trt_set_synchronization_point_json_to_xml(soap *s, json_object *answer)
{
    if (onvif_answer_code_fault(s, answer) != 0)
        return -1;
    return soap_generate_xml(empty_rsp<k_sync_rsp>, s, nullptr);
}

// ---- native rows

struct fixed_row {
    const char *action;
    // Null when the operation has its own handler, which writes the response tag itself.
    const char *response;
    const char *child;   // one empty child, or null
    // Read by soap_trt_fixed_reply_handle. The operations with their own handler make the
    // credential check in that handler, so changing the flag in their rows has no effect.
    bool auth;
};

// One row per operation answered without a translated store request. With a response tag the row
// itself is the whole answer, so such an operation can be added by adding a row. A row with a null
// response needs a branch in handler_of, or the shared handler would be given no tag to write.
const fixed_row k_fixed_rows[] = {
    {"trp:GetServiceCapabilities", "trp:GetServiceCapabilitiesResponse", "trp:Capabilities", false},
    {"trp:GetReplayUri", "trp:GetReplayUriResponse", "trp:Uri", true},
    {"trp:GetReplayConfiguration", "trp:GetReplayConfigurationResponse", "trp:Configuration", true},
    {"trp:SetReplayConfiguration", "trp:SetReplayConfigurationResponse", nullptr, true},
    {"trt:GetServiceCapabilities", nullptr, nullptr, false},
    {"trt:GetAudioOutputs", "trt:GetAudioOutputsResponse", "trt:AudioOutputs", true},
    {"trt:DeleteProfile", "trt:DeleteProfileResponse", nullptr, true},
    {"trt:AddVideoEncoderConfiguration", "trt:AddVideoEncoderConfigurationResponse", nullptr, true},
    {"trt:AddVideoSourceConfiguration", "trt:AddVideoSourceConfigurationResponse", nullptr, true},
    {"trt:AddAudioEncoderConfiguration", "trt:AddAudioEncoderConfigurationResponse", nullptr, true},
    {"trt:AddAudioSourceConfiguration", "trt:AddAudioSourceConfigurationResponse", nullptr, true},
    {"trt:AddPTZConfiguration", "trt:AddPTZConfigurationResponse", nullptr, true},
    {"trt:AddVideoAnalyticsConfiguration", "trt:AddVideoAnalyticsConfigurationResponse", nullptr, true},
    {"trt:AddMetadataConfiguration", "trt:AddMetadataConfigurationResponse", nullptr, true},
    {"trt:AddAudioOutputConfiguration", "trt:AddAudioOutputConfigurationResponse", nullptr, true},
    {"trt:AddAudioDecoderConfiguration", "trt:AddAudioDecoderConfigurationResponse", nullptr, true},
    {"trt:RemoveVideoEncoderConfiguration", "trt:RemoveVideoEncoderConfigurationResponse", nullptr, true},
    {"trt:RemoveVideoSourceConfiguration", "trt:RemoveVideoSourceConfigurationResponse", nullptr, true},
    {"trt:RemoveAudioEncoderConfiguration", "trt:RemoveAudioEncoderConfigurationResponse", nullptr, true},
    {"trt:RemoveAudioSourceConfiguration", "trt:RemoveAudioSourceConfigurationResponse", nullptr, true},
    {"trt:RemovePTZConfiguration", "trt:RemovePTZConfigurationResponse", nullptr, true},
    {"trt:RemoveVideoAnalyticsConfiguration", "trt:RemoveVideoAnalyticsConfigurationResponse", nullptr, true},
    {"trt:RemoveMetadataConfiguration", "trt:RemoveMetadataConfigurationResponse", nullptr, true},
    {"trt:RemoveAudioOutputConfiguration", "trt:RemoveAudioOutputConfigurationResponse", nullptr, true},
    {"trt:RemoveAudioDecoderConfiguration", "trt:RemoveAudioDecoderConfigurationResponse", nullptr, true},
    {"trt:GetAudioEncoderConfigurations", nullptr, nullptr, true},
    {"trt:GetAudioSourceConfigurations", nullptr, nullptr, true},
    {"trt:GetMetadataConfigurations", "trt:GetMetadataConfigurationsResponse", nullptr, true},
    {"trt:GetAudioOutputConfigurations", "trt:GetAudioOutputConfigurationsResponse", nullptr, true},
    {"trt:GetAudioDecoderConfigurations", "trt:GetAudioDecoderConfigurationsResponse", nullptr, true},
    {"trt:GetAudioEncoderConfiguration", "trt:GetAudioEncoderConfigurationResponse", "trt:Configuration", true},
    {"trt:GetAudioSourceConfiguration", "trt:GetAudioSourceConfigurationResponse", "trt:Configuration", true},
    {"trt:GetVideoAnalyticsConfiguration", "trt:GetVideoAnalyticsConfigurationResponse", "trt:Configuration", true},
    {"trt:GetMetadataConfiguration", "trt:GetMetadataConfigurationResponse", "trt:Configuration", true},
    {"trt:GetAudioOutputConfiguration", "trt:GetAudioOutputConfigurationResponse", "trt:Configuration", true},
    {"trt:GetAudioDecoderConfiguration", "trt:GetAudioDecoderConfigurationResponse", "trt:Configuration", true},
    {"trt:GetCompatibleAudioEncoderConfigurations", "trt:GetCompatibleAudioEncoderConfigurationsResponse", nullptr, true},
    {"trt:GetCompatibleAudioSourceConfigurations", "trt:GetCompatibleAudioSourceConfigurationsResponse", nullptr, true},
    {"trt:GetCompatibleVideoAnalyticsConfigurations", "trt:GetCompatibleVideoAnalyticsConfigurationsResponse", nullptr, true},
    {"trt:GetCompatibleMetadataConfigurations", "trt:GetCompatibleMetadataConfigurationsResponse", nullptr, true},
    {"trt:GetCompatibleAudioOutputConfigurations", "trt:GetCompatibleAudioOutputConfigurationsResponse", nullptr, true},
    {"trt:GetCompatibleAudioDecoderConfigurations", "trt:GetCompatibleAudioDecoderConfigurationsResponse", nullptr, true},
    {"trt:SetAudioEncoderConfiguration", "trt:SetAudioEncoderConfigurationResponse", nullptr, true},
    {"trt:SetAudioSourceConfiguration", "trt:SetAudioSourceConfigurationResponse", nullptr, true},
    {"trt:SetVideoAnalyticsConfiguration", "trt:SetVideoAnalyticsConfigurationResponse", nullptr, true},
    {"trt:SetMetadataConfiguration", "trt:SetMetadataConfigurationResponse", nullptr, true},
    {"trt:SetAudioOutputConfiguration", "trt:SetAudioOutputConfigurationResponse", nullptr, true},
    {"trt:SetAudioDecoderConfiguration", "trt:SetAudioDecoderConfigurationResponse", nullptr, true},
    {"trt:GetAudioEncoderConfigurationOptions", nullptr, nullptr, true},
    {"trt:GetAudioSourceConfigurationOptions", "trt:GetAudioSourceConfigurationOptionsResponse", "trt:Options", true},
    {"trt:GetMetadataConfigurationOptions", "trt:GetMetadataConfigurationOptionsResponse", "trt:Options", true},
    {"trt:GetAudioOutputConfigurationOptions", "trt:GetAudioOutputConfigurationOptionsResponse", "trt:Options", true},
    {"trt:GetAudioDecoderConfigurationOptions", "trt:GetAudioDecoderConfigurationOptionsResponse", "trt:Options", true},
    {"trt:GetGuaranteedNumberOfVideoEncoderInstances", nullptr, nullptr, true},
    {"trt:StartMulticastStreaming", "trt:StartMulticastStreamingResponse", nullptr, true},
    {"trt:StopMulticastStreaming", "trt:StopMulticastStreamingResponse", nullptr, true},
    {"trt:GetVideoSourceModes", "trt:GetVideoSourceModesResponse", nullptr, true},
    {"trt:SetVideoSourceMode", nullptr, nullptr, true},
    {"tmd:GetVideoSources", nullptr, nullptr, true},
    // Kept behind the credential check, as this row always was (docs/onvif.md).
    {"tmd:GetServiceCapabilities", nullptr, nullptr, true},
    {"tmd:GetAudioSources", nullptr, nullptr, true},
};

// The rows with fixed replies share one handler, which gets just the request, so the row is found
// again by its tag. The first match is used, and the rows are few enough for a plain scan.
const fixed_row *row_of(const soap *s)
{
    for (const fixed_row &r : k_fixed_rows)
        if (soap_tag_compare(s->request_tag, r.action))
            return &r;
    return nullptr;
}

// The row travels as the writer's data pointer. The child is opened and closed with nothing
// inside, which gives the client an empty element, not a missing one.
int soap_out_fixed_rsp(onvif_buf *b, void *data)
{
    const auto *r = static_cast<const fixed_row *>(data);
    if (soap_element_begin_out(b, r->response, nullptr) != 0)
        return -1;
    if (r->child && (soap_element_begin_out(b, r->child, nullptr) != 0 || soap_element_end_out(b, r->child) != 0))
        return -1;
    return soap_element_end_out(b, r->response);
}

int soap_trt_fixed_reply_handle(soap *s)
{
    if (!s)
        return -1;
    const fixed_row *r = row_of(s);
    if (!r)
        return -1;
    if (r->auth)
        ONVIF_AUTH_OR_FAIL(s);
    // The cast only fits the writer's untyped parameter. The row is constant and
    // soap_out_fixed_rsp reads it as const again.
    return soap_generate_xml(soap_out_fixed_rsp, s, const_cast<fixed_row *>(r));
}

// Puts a capabilities body shared with other replies inside a response tag. The flag given to
// inner lives on this stack frame, so inner may use it only during the call.
int wrap(onvif_buf *b, const char *tag, int (*inner)(onvif_buf *, const int *))
{
    const int no_ns = 0;
    return soap_element_begin_out(b, tag, nullptr) != 0 || inner(b, &no_ns) != 0 || soap_element_end_out(b, tag) != 0 ? -1 : 0;
}

int soap_out_trt_get_serv_cap_rsp(onvif_buf *b, void *) { return wrap(b, "trt:GetServiceCapabilitiesResponse", soap_out_trt_capabilities); }
int soap_out_tmd_get_serv_cap_rsp(onvif_buf *b, void *) { return wrap(b, "tmd:GetServiceCapabilitiesResponse", soap_out_tmd_capabilities); }

// Answers without a credential check, in line with the false in its table row.
int soap_trt_get_serv_cap_handle(soap *s) { return s ? soap_generate_xml(soap_out_trt_get_serv_cap_rsp, s, nullptr) : -1; }

int soap_tmd_get_serv_cap_handle(soap *s)
{
    if (!s)
        return -1;
    ONVIF_AUTH_OR_FAIL(s);
    return soap_generate_xml(soap_out_tmd_get_serv_cap_rsp, s, nullptr);
}

// Shared shape of the replies that consist of one text element inside a response tag.
int token_rsp(onvif_buf *b, const char *tag, const char *child, const char *text)
{
    return soap_element_begin_out(b, tag, nullptr) != 0 || soap_element(b, child, text, nullptr) != 0 ||
                   soap_element_end_out(b, tag) != 0
               ? -1
               : 0;
}
// The token is a constant, and clients use it to name the source in other requests, so changing it
// changes what they have to send.
int soap_out_tmd_get_video_sources_rsp(onvif_buf *b, void *) { return token_rsp(b, "tmd:GetVideoSourcesResponse", "tmd:Token", "raw_vs1"); }
// The same token appears as the SourceToken in soap_out_trt_get_audio_source_configs_rsp, and the
// two have to stay equal for clients to connect them.
int soap_out_tmd_get_audio_sources_rsp(onvif_buf *b, void *) { return token_rsp(b, "tmd:GetAudioSourcesResponse", "tmd:Token", "raw_as1"); }
// The operation changes nothing: the reply accepts the request and says that no reboot follows.
int soap_out_trt_set_video_source_mode_rsp(onvif_buf *b, void *)
{
    return token_rsp(b, "trt:SetVideoSourceModeResponse", "trt:Reboot", "false");
}
// The total and the H264 count describe the same single instance, so they have to be changed
// together.
int soap_out_trt_get_ve_instances_num_rsp(onvif_buf *b, void *)
{
    const char *tag = "trt:GetGuaranteedNumberOfVideoEncoderInstancesResponse";
    return soap_element_begin_out(b, tag, nullptr) != 0 || soap_element_int_type(b, "trt:TotalNumber", 1, nullptr) != 0 ||
                   soap_element_int_type(b, "trt:H264", 1, nullptr) != 0 || soap_element_end_out(b, tag) != 0
               ? -1
               : 0;
}

// Makes a complete handler from a body writer. A handler receives nothing but the request, so the
// writer is fixed at compile time as a template argument. It suits writers that ignore their data,
// as null is passed.
template <soap_body_writer W>
int authed(soap *s)
{
    if (!s)
        return -1;
    ONVIF_AUTH_OR_FAIL(s);
    return soap_generate_xml(W, s, nullptr);
}

// The microphone as the audio answers show it.
struct mic_view {
    int encoding, bitrate, sample_rate;
};

// The store renders the stored rate index as its name ("8"), which gives
// the rate in kHz.
int read_mic(soap *s, mic_view *m)
{
    json_object *req = jso_from_string("{\"method\":\"get\",\"audio_config\":{\"name\":\"microphone\"}}"), *answer = nullptr;
    int r = -1;
    // The steps run in order and stop at the first failure, so the answer is looked at only after
    // the request succeeded and its error code was 0.
    if (req && onvif_ds_request(s, req, &answer) == 0 && answer_ok(answer) == 0) {
        json_object *mic = json_parse(answer, "audio_config", "microphone");
        const char *e = jso_obj_get_string_origin(mic, "encode_type");
        int kbit = 0;
        // Whole names are compared here, unlike the prefixes in audio_encoding_index. Anything
        // else, AAC included, gives -1, and the caller then gets a failure. The writers use the
        // value as an index into tt_audio_encoding_str, so -1 must not reach them.
        m->encoding = !e ? -1
                      : std::strcmp(e, "G711alaw") == 0 || std::strcmp(e, "G711ulaw") == 0 || std::strcmp(e, "G711") == 0
                          ? TT_G711
                      : std::strcmp(e, "G726") == 0 ? TT_G726
                                                    : -1;
        m->sample_rate = onvif_rate_name_hz(jso_obj_get_string_origin(mic, "sampling_rate"));
        if (!mic)
            ONVIF_LOG(2, "[ONVIF]ds_read %s fail.", AUDIO_MICROPHONE_PATH);
        else if (m->encoding < 0)
            ONVIF_LOG(2, "[ONVIF]Get encoding fail.");
        else if (member_int(mic, "bitrate", &kbit) == 0 && m->sample_rate > 0) {
            m->bitrate = kbit * 1024;
            r = 0;
        }
    }
    // Both objects are released on every path. answer starts as null and json_object_put accepts
    // null, so a request that failed early needs no special case.
    json_object_put(req);
    json_object_put(answer);
    return r;
}

// Needs a mic_view that read_mic filled successfully, since the encoding is used as an array index
// without another check. Token, name and use count are constants; encoding, bitrate and sample
// rate follow the microphone.
int soap_out_trt_get_audio_encoder_configs_rsp(onvif_buf *b, void *data)
{
    const auto *m = static_cast<const mic_view *>(data);
    const char *tag = "trt:GetAudioEncoderConfigurationsResponse";
    return soap_element_begin_out(b, tag, nullptr) != 0 ||
                   soap_element_begin_out(b, "trt:Configurations", "token=\"aeconf\"") != 0 ||
                   soap_element(b, "tt:Name", "AudioEncoder_1", nullptr) != 0 ||
                   soap_element_int_type(b, "tt:UseCount", 2, nullptr) != 0 ||
                   soap_element(b, "tt:Encoding", tt_audio_encoding_str[m->encoding], nullptr) != 0 ||
                   soap_element_int_type(b, "tt:Bitrate", m->bitrate, nullptr) != 0 ||
                   soap_element_int_type(b, "tt:SampleRate", m->sample_rate, nullptr) != 0 ||
                   soap_element_end_out(b, "trt:Configurations") != 0 || soap_element_end_out(b, tag) != 0
               ? -1
               : 0;
}

// The lists of bitrates and sample rates have one entry each, the current setting, so the client
// is offered no other choice. The encoding index is used unchecked here too.
int soap_out_trt_get_audio_encoder_config_opts_rsp(onvif_buf *b, void *data)
{
    const auto *m = static_cast<const mic_view *>(data);
    const char *tag = "trt:GetAudioEncoderConfigurationOptionsResponse";
    return soap_element_begin_out(b, tag, nullptr) != 0 || soap_element_begin_out(b, "trt:Options", nullptr) != 0 ||
                   soap_element_begin_out(b, "tt:Options", nullptr) != 0 ||
                   soap_element(b, "tt:Encoding", tt_audio_encoding_str[m->encoding], nullptr) != 0 ||
                   soap_element_begin_out(b, "tt:BitrateList", nullptr) != 0 ||
                   soap_element_int_type(b, "tt:Items", m->bitrate, nullptr) != 0 ||
                   soap_element_end_out(b, "tt:BitrateList") != 0 ||
                   soap_element_begin_out(b, "tt:SampleRateList", nullptr) != 0 ||
                   soap_element_int_type(b, "tt:Items", m->sample_rate, nullptr) != 0 ||
                   soap_element_end_out(b, "tt:SampleRateList") != 0 || soap_element_end_out(b, "tt:Options") != 0 ||
                   soap_element_end_out(b, "trt:Options") != 0 || soap_element_end_out(b, tag) != 0
               ? -1
               : 0;
}

// Like authed, but reads the microphone first and passes it to the writer. The credential check
// comes before the store is asked, and a failed read ends without a reply body. The view lives on
// this stack frame, which is enough because the reply is generated before the return.
template <soap_body_writer W>
int mic_handle(soap *s)
{
    if (!s)
        return -1;
    ONVIF_AUTH_OR_FAIL(s);
    mic_view m{};
    if (read_mic(s, &m) != 0)
        return -1;
    return soap_generate_xml(W, s, &m);
}

// Entirely constant, so it goes through authed and does not read the store. The attribute text is
// already complete and is passed on as it stands.
int soap_out_trt_get_audio_source_configs_rsp(onvif_buf *b, void *)
{
    const char *tag = "trt:GetAudioSourceConfigurationsResponse";
    return soap_element_begin_out(b, tag, nullptr) != 0 ||
                   soap_element_begin_out(b, "trt:Configurations", "token=\"asconf\"") != 0 ||
                   soap_element(b, "tt:Name", "AudioSourceConfig", nullptr) != 0 ||
                   soap_element_int_type(b, "tt:UseCount", 2, nullptr) != 0 ||
                   soap_element(b, "tt:SourceToken", "raw_as1", nullptr) != 0 ||
                   soap_element_end_out(b, "trt:Configurations") != 0 || soap_element_end_out(b, tag) != 0
               ? -1
               : 0;
}

// Picks the handler for a row by its action. The branches cover the nine rows without a response
// tag, and the rest fall through to the shared handler. The strings must match the table exactly:
// a misspelt one would send its row to the shared handler with a null tag.
soap_handler handler_of(const fixed_row &r)
{
    const char *a = r.action;
    if (!std::strcmp(a, "trt:GetServiceCapabilities"))
        return soap_trt_get_serv_cap_handle;
    if (!std::strcmp(a, "tmd:GetServiceCapabilities"))
        return soap_tmd_get_serv_cap_handle;
    if (!std::strcmp(a, "tmd:GetVideoSources"))
        return authed<soap_out_tmd_get_video_sources_rsp>;
    if (!std::strcmp(a, "tmd:GetAudioSources"))
        return authed<soap_out_tmd_get_audio_sources_rsp>;
    if (!std::strcmp(a, "trt:SetVideoSourceMode"))
        return authed<soap_out_trt_set_video_source_mode_rsp>;
    if (!std::strcmp(a, "trt:GetGuaranteedNumberOfVideoEncoderInstances"))
        return authed<soap_out_trt_get_ve_instances_num_rsp>;
    if (!std::strcmp(a, "trt:GetAudioSourceConfigurations"))
        return authed<soap_out_trt_get_audio_source_configs_rsp>;
    if (!std::strcmp(a, "trt:GetAudioEncoderConfigurations"))
        return mic_handle<soap_out_trt_get_audio_encoder_configs_rsp>;
    if (!std::strcmp(a, "trt:GetAudioEncoderConfigurationOptions"))
        return mic_handle<soap_out_trt_get_audio_encoder_config_opts_rsp>;
    return soap_trt_fixed_reply_handle;
}

} // namespace

extern "C" int soap_trt_handle_register(void)
{
    int r = 0;
    // A failed row does not stop the others from being registered. The results are combined with
    // OR, so the return value is 0 only if every row was accepted, but it does not tell which one
    // failed.
    for (const fixed_row &row : k_fixed_rows)
        r |= soap_tag_handle_add(row.action, handler_of(row));
    return r;
}

// Registers the operations that are answered through the store: for each, one function turns the
// request into JSON and another turns the JSON answer into the reply. The video and OSD rows come
// from their own register functions. As above, a failure is remembered and the remaining rows are
// still added.
extern "C" int onvif_trt_passthrough_register(void)
{
    int r = 0;
    r |= onvif_passthrough_handle_add("trt:GetProfiles", trt_get_profiles_xml_to_json, trt_get_profiles_json_to_xml);
    r |= onvif_passthrough_handle_add("trt:GetProfile", trt_get_profile_xml_to_json, trt_get_profile_json_to_xml);
    r |= onvif_trt_video_register();
    r |= onvif_trt_osd_register();
    r |= onvif_passthrough_handle_add("trt:GetStreamUri", trt_get_stream_uri_xml_to_json, trt_get_stream_uri_json_to_xml);
    r |= onvif_trt_osd_get_register();
    r |= onvif_passthrough_handle_add("trt:SetSynchronizationPoint", sync_point_request,
                                      trt_set_synchronization_point_json_to_xml);
    return r;
}
