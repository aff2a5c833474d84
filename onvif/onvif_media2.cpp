// The media2 service "tr2", registered only with the media2 switch
// (/onvif/function) on at start: the two fixed profiles, stream and
// snapshot addresses, encoder configurations and instances, audio source
// and encoder configurations with their setters, analytics; and its
// pass-through rows (encoder setter and options, key frames, OSDs, video
// source configurations and options).
//
// Nothing is cached: every request reads the sections it shows.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <json-c/json.h>

#include "analytics/alarm/alarm_models.h"
#include "core/datastore/ds.h"
#include "onvif/onvif.h"
#include "onvif/onvif_media.h"
#include "onvif/onvif_media_body.h"
#include "onvif/onvif_media_internal.h"
#include "onvif/soap.h"
#include "platform/jso.h"
#include "platform/msg.h"

using namespace onvif_media;

namespace {

// One slot count serves the handlers here that open reply memory. GetProfiles asks for the most:
// the cell text, two sensitivity texts, the profile record, the analytics configuration and four
// multicast records, two for each profile. New allocations on that path count against this number.
enum { SLOTS = 80 };

using arena_scope = reply_arena<SLOTS>;

// A store read in JSON (the store renders enumerations and rate indexes as
// their names); the answer is the caller's, null on failure.
json_object *store_get(soap *s, const char *request)
{
    json_object *req = jso_from_string(request), *answer = nullptr;
    if (!req || onvif_ds_request(s, req, &answer) != 0 || answer_ok(answer) != 0) {
        // A failed request can still leave an answer behind, so it is released here and null is
        // returned, which gives callers a single failure test. json_object_put accepts null, so
        // the paths where no request or no answer came into being need no branch of their own.
        json_object_put(answer);
        answer = nullptr;
    }
    json_object_put(req);
    return answer;
}

// Owns one store answer for the length of a handler. The records filled from it borrow its
// strings, so the scope has to outlive the soap_generate_xml call that writes them. Copying the
// struct would release the same answer twice.
struct answer_scope {
    json_object *a = nullptr;
    ~answer_scope() { json_object_put(a); }
};

int element_int(onvif_buf *b, const char *tag, int v) { return soap_element_int_type(b, tag, v, nullptr); }

// ---- records

struct tr2_video_encoder_config {
    const char *name;
    int use_count;
    // "H264" or "H265", borrowed from the store answer; tr2_video_encoder_from_json refuses other
    // texts.
    const char *encoding;
    tt_video_resolution resolution;
    // Held as float but filled from whole numbers, and the writer casts it back to int, so a
    // fraction put in here would not reach the XML. The same goes for quality.
    float frame_rate_limit;
    int bitrate_limit;
    int cbr;
    const tt_multicast_config *multicast;
    float quality;
    int gov_length;
    const char *token;
};

// One record for two writers, the profile list and the audio encoder configuration answer. Token
// and name are borrowed from the "asconf" section; the encoding points into the constant table.
struct tr2_audio_encoder_config {
    const char *token, *name;
    int use_count;
    const char *encoding;
    const tt_multicast_config *multicast;
    // In bit/s and Hz, already converted from the store's kbit/s number and rate name.
    int bitrate, sample_rate;
};

// Turns the store's encoding text into the table's spelling, or null when the text has no index.
// The result is a constant, so callers may keep it beyond the life of the answer the text came
// from.
const char *tr2_audio_encoding(const char *text)
{
    int i = audio_encoding_index(text, 1);
    return i < 0 ? nullptr : tt_audio_encoding_str[i];
}

// Fills the record from a "video" section of a store answer. A missing section, an encode type
// other than H264 or H265, an unreadable resolution or a failed multicast allocation gives -1. The
// record borrows from the section and from token, and both must live until the XML has been
// written.
int tr2_video_encoder_from_json(onvif_arena *a, json_object *sec, const char *token, tr2_video_encoder_config *c)
{
    if (!sec)
        return -1;
    const char *enc = jso_obj_get_string_origin(sec, "encode_type");
    if (!enc || (std::strcmp(enc, "H264") != 0 && std::strcmp(enc, "H265") != 0)) {
        ONVIF_LOG(2, "[ONVIF]unknown encode type.");
        return -1;
    }
    if (onvif_parse_resolution(jso_obj_get_string_origin(sec, "resolution"), &c->resolution.width, &c->resolution.height) != 0)
        return -1;
    // The store packs the rate with a 1 in the high half: 65561 is 65536 + 25 and unpacks to 25
    // frames. A value without that mark, a plain 25 or the 0 set here, unpacks to 1.
    int64_t packed = 0;
    jso_obj_get_int(sec, "frame_rate", &packed);
    int q = 0;
    member_int(sec, "quality", &q);
    member_int(sec, "bitrate", &c->bitrate_limit);
    const char *bt = jso_obj_get_string_origin(sec, "bitrate_type");
    c->name = jso_obj_get_string_origin(sec, "name");
    c->use_count = 1;
    c->encoding = enc;
    c->frame_rate_limit = static_cast<float>(onvif_unpack_frame_rate(packed));
    // A section without "bitrate_type" counts as variable bit rate.
    c->cbr = bt && std::strcmp(bt, "cbr") == 0;
    c->multicast = default_multicast(a);
    c->quality = static_cast<float>(q);
    // Not read from the store. The options answer offers the range 25 to 25, so a change here has
    // to be made there as well.
    c->gov_length = 25;
    // Stored as a pointer, not copied: GetProfiles passes text inside the store answer, the
    // single-configuration handler its own token buffer.
    c->token = token;
    return c->multicast ? 0 : -1;
}

} // namespace

extern "C" int soap_out_tr2_tt_video_resolution(onvif_buf *b, const char *tag, const tt_video_resolution *r)
{
    return soap_out_tt_video_resolution(b, tag, r);
}

extern "C" int soap_out_tr2_tt_int_range(onvif_buf *b, const char *tag, const tt_int_range *r)
{
    return soap_out_tt_int_range(b, tag, r);
}

namespace {

// Writes the media2 form of a video encoder, where token and GOV length are attributes of the
// outer element. The writers are chained with ||, so the first failure stops the chain and becomes
// -1. The order of the calls is the order of the elements in the reply. The multicast pointer is
// passed on unchecked, as the filling function fails without one.
int soap_out_tt_video_encoder_2_config(onvif_buf *b, const char *tag, const tr2_video_encoder_config *c)
{
    char attrs[128] = "";
    onvif_attr_append(attrs, sizeof attrs, "token", c->token ? c->token : "");
    onvif_str_append_chr(attrs, sizeof attrs, "GovLength=\"%d\"", c->gov_length);
    char rc[64];
    // The constant bit rate flag is an attribute of RateControl, not an element, so it is
    // formatted into a buffer of its own before the chain starts.
    std::snprintf(rc, sizeof rc, "ConstantBitRate=\"%s\"", c->cbr ? "true" : "false");
    return soap_element_begin_out(b, tag, attrs) != 0 || soap_element(b, "tt:Name", c->name ? c->name : "", nullptr) != 0 ||
                   element_int(b, "tt:UseCount", c->use_count) != 0 ||
                   soap_element(b, "tt:Encoding", c->encoding, nullptr) != 0 ||
                   soap_out_tr2_tt_video_resolution(b, "tt:Resolution", &c->resolution) != 0 ||
                   soap_element_begin_out(b, "tt:RateControl", rc) != 0 ||
                   element_int(b, "tt:FrameRateLimit", static_cast<int>(c->frame_rate_limit)) != 0 ||
                   element_int(b, "tt:BitrateLimit", c->bitrate_limit) != 0 ||
                   soap_element_end_out(b, "tt:RateControl") != 0 || soap_out_tt_multicast_config(b, c->multicast) != 0 ||
                   element_int(b, "tt:Quality", static_cast<int>(c->quality)) != 0 || soap_element_end_out(b, tag) != 0
               ? -1
               : 0;
}

// Writes the audio encoder inside a profile, under a fixed element name.
// GetAudioEncoderConfigurations has its own writer with another element order and a session
// timeout, so a new field has to be added in both places.
int soap_out_tt_audio_encoder_2_config(onvif_buf *b, const tr2_audio_encoder_config *c)
{
    char attrs[128] = "";
    onvif_attr_append(attrs, sizeof attrs, "token", c->token ? c->token : "");
    return soap_element_begin_out(b, "tr2:AudioEncoder", attrs) != 0 ||
                   soap_element(b, "tt:Name", c->name ? c->name : "", nullptr) != 0 ||
                   element_int(b, "tt:UseCount", c->use_count) != 0 ||
                   soap_element(b, "tt:Encoding", c->encoding, nullptr) != 0 ||
                   soap_out_tt_multicast_config(b, c->multicast) != 0 || element_int(b, "tt:Bitrate", c->bitrate) != 0 ||
                   element_int(b, "tt:SampleRate", c->sample_rate) != 0 || soap_element_end_out(b, "tr2:AudioEncoder") != 0
               ? -1
               : 0;
}

// ---- analytics (motion and tamper, read from their records)

int analytics_inputs_of(onvif_arena *a, analytics_inputs *in)
{
    // This text comes from the heap and belongs to the caller. It is copied into the reply memory
    // and freed at once, ahead of the later failure returns, so none of them has to release it.
    // Whether the copy worked is tested further down together with the other allocations.
    char *cells = md_get_active_cells_alloc_no_json();
    if (!cells) {
        ONVIF_LOG(2, "[ONVIF]md get active_cels failed.");
        return -1;
    }
    in->cells = onvif_arena_strdup(a, cells);
    std::free(cells);
    MotionDet md{};
    TamperDet td{};
    // Both records are needed. A read that yields zero bytes fails just like a negative result, so
    // the values below never come from a merely zeroed record.
    if (ds_read(MOTION_DET_PATH, &md, sizeof md) <= 0 || ds_read(TAMPER_DET_PATH, &td, sizeof td) <= 0) {
        ONVIF_LOG(2, "[ONVIF]ds_read %s failed.", MOTION_DET_PATH);
        return -1;
    }
    // Sixteen bytes hold the ten digits a 32-bit unsigned value can have and the terminator. The
    // texts sit in reply memory because the inputs carry pointers that are used after this
    // function has returned.
    char *ms = static_cast<char *>(onvif_arena_alloc(a, 16)), *ts = static_cast<char *>(onvif_arena_alloc(a, 16));
    if (!in->cells || !ms || !ts)
        return -1;
    std::snprintf(ms, 16, "%u", md.sensitivity);
    std::snprintf(ts, 16, "%u", td.sensitivity);
    in->sensitivity = ms;
    // String constants, so they need no slot in the reply memory.
    in->enabled = md.enabled ? "on" : "off";
    in->tamper = 1;
    in->tamper_sensitivity = ts;
    in->tamper_enabled = td.enabled ? "on" : "off";
    return 0;
}

// ---- GetProfiles

struct tr2_profile {
    const char *name, *token;
    int fixed;
    tt_video_source_config vs;
    // Storage for the rectangle that vs.bounds points at. That makes the profile self-referential:
    // once filled it must stay where it is, since a copy would still point into the original.
    tt_int_rect bounds;
    tt_audio_source_config as;
    tr2_video_encoder_config ve;
    tr2_audio_encoder_config ae;
    // Both profiles point at the same configuration, which is built once for each request.
    const tt_video_analytics_config *analytics;
};

// The writer walks both entries without a count, so the handler either fills the two of them or
// fails the request.
struct tr2_profiles {
    tr2_profile p[2];
};

// soap_generate_xml hands the record over as an untyped pointer, so the type named in this cast
// must be the one the handler passed. The other reply writers work the same way, and the compiler
// can't notice a mismatch.
int soap_out_tr2_get_profiles_rsp(onvif_buf *b, void *data)
{
    const auto *l = static_cast<const tr2_profiles *>(data);
    if (soap_element_begin_out(b, "tr2:GetProfilesResponse", nullptr) != 0)
        return -1;
    for (const tr2_profile &p : l->p) {
        char attrs[128] = "";
        // The trailing blank separates this attribute from the token that follows.
        onvif_str_append_chr(attrs, sizeof attrs, "fixed=\"%s\" ", p.fixed ? "true" : "false");
        onvif_attr_append(attrs, sizeof attrs, "token", p.token ? p.token : "");
        if (soap_element_begin_out(b, "tr2:Profiles", attrs) != 0 ||
            soap_element(b, "tr2:Name", p.name ? p.name : "", nullptr) != 0 ||
            soap_element_begin_out(b, "tr2:Configurations", nullptr) != 0 ||
            soap_out_tt_video_source_config(b, "tr2:VideoSource", &p.vs) != 0 ||
            soap_out_tt_audio_source_config(b, "tr2:AudioSource", &p.as) != 0 ||
            soap_out_tt_video_encoder_2_config(b, "tr2:VideoEncoder", &p.ve) != 0 ||
            soap_out_tt_audio_encoder_2_config(b, &p.ae) != 0 ||
            soap_out_tt_video_analytics_config(b, "tr2:Analytics", p.analytics) != 0 ||
            soap_out_tt_ptz_config_by_tag(b, "tr2:PTZ") != 0 || soap_element_end_out(b, "tr2:Configurations") != 0 ||
            soap_element_end_out(b, "tr2:Profiles") != 0)
            return -1;
    }
    return soap_element_end_out(b, "tr2:GetProfilesResponse");
}

// One request fetches all the store sections the profile list shows. Profiles refer to their
// source configurations by section name, and the handler looks those names up in this same answer.
// A profile naming a section that isn't requested here would therefore fail the whole reply;
// extend this list when adding one.
const char k_profiles_get[] =
    "{\"method\":\"get\",\"onvif\":{\"name\":[\"profile_1\",\"profile_2\",\"vsconf\",\"asconf\"]},"
    "\"video\":{\"name\":[\"main\",\"minor\"]},\"audio_config\":{\"name\":\"microphone\"}}";

// Combines two sections: the microphone gives encoding, bit rate and sample rate, while "asconf"
// gives name, use count and, from its sToken, the encoder's token. With in_profile set, AAC is
// refused, which makes GetProfiles fail; the plain configuration query passes false and reports
// AAC. An unknown encoding or an unreadable rate name fails in both cases.
int fill_audio_encoder(onvif_arena *a, json_object *asconf, json_object *mic, tr2_audio_encoder_config *ae, bool in_profile)
{
    const char *enc = jso_obj_get_string_origin(mic, "encode_type");
    ae->encoding = tr2_audio_encoding(enc);
    if (!ae->encoding || (in_profile && std::strcmp(ae->encoding, "AAC") == 0))
        return -1;
    int kbit = 0;
    member_int(mic, "bitrate", &kbit);
    // The store keeps the rate as a name in kHz, such as "8", which becomes 8000 here.
    int hz = onvif_rate_name_hz(jso_obj_get_string_origin(mic, "sampling_rate"));
    if (hz < 0)
        return -1;
    ae->token = jso_obj_get_string_origin(asconf, "sToken");
    ae->name = jso_obj_get_string_origin(asconf, "name");
    member_int(asconf, "uCount", &ae->use_count);
    ae->multicast = default_multicast(a);
    // From kbit/s to bit/s in steps of 1024: 64 becomes 65536. The setter divides by the same
    // 1024, so a client can send back the value it was given.
    ae->bitrate = kbit * 1024;
    ae->sample_rate = hz;
    return ae->multicast ? 0 : -1;
}

// Gathers everything before any XML is written: the analytics records first, then one store
// answer, then two profiles linked together from its sections. A missing piece in either profile
// fails the request, so no partial list is sent. The reply memory and the answer are both released
// when the handler returns, after the XML has been produced.
int soap_tr2_get_profiles_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    arena_scope m;
    analytics_inputs in;
    if (analytics_inputs_of(&m.a, &in) != 0)
        return -1;
    answer_scope ans;
    ans.a = store_get(s, k_profiles_get);
    if (!ans.a)
        return -1;
    auto *l = static_cast<tr2_profiles *>(onvif_arena_alloc(&m.a, sizeof(tr2_profiles)));
    const tt_video_analytics_config *va = analytics_config(&m.a, in);
    if (!l || !va)
        return -1;
    for (int i = 0; i < 2; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "profile_%d", i + 1);
        json_object *prof = json_parse(ans.a, "onvif", name);
        tr2_profile &p = l->p[i];
        // The profile holds names, not settings: "vsconf" and "asconf" name sections under
        // "onvif", and "veconf" names the video stream.
        const char *vs = jso_obj_get_string_origin(prof, "vsconf"), *ve = jso_obj_get_string_origin(prof, "veconf"),
                   *as = jso_obj_get_string_origin(prof, "asconf");
        json_object *vso = vs ? json_parse(ans.a, "onvif", vs) : nullptr, *aso = as ? json_parse(ans.a, "onvif", as) : nullptr;
        if (!prof || !ve || !vso || !aso)
            return -1;
        p.name = jso_obj_get_string_origin(prof, "name");
        p.token = jso_obj_get_string_origin(prof, "token");
        member_int(prof, "fixed", &p.fixed);
        p.vs.name = jso_obj_get_string_origin(vso, "name");
        p.vs.token = jso_obj_get_string_origin(vso, "token");
        p.vs.source_token = jso_obj_get_string_origin(vso, "sToken");
        member_int(vso, "uCount", &p.vs.use_count);
        member_int(vso, "bX", &p.bounds.x);
        member_int(vso, "bY", &p.bounds.y);
        member_int(vso, "bW", &p.bounds.width);
        member_int(vso, "bH", &p.bounds.height);
        // Must point at the rectangle of this same entry; the writer takes the bounds from here.
        p.vs.bounds = &p.bounds;
        p.as.name = jso_obj_get_string_origin(aso, "name");
        p.as.token = jso_obj_get_string_origin(aso, "token");
        p.as.source_token = jso_obj_get_string_origin(aso, "sToken");
        member_int(aso, "uCount", &p.as.use_count);
        // A "veconf" other than "main" is read from the minor section, while the token shown to
        // the client stays the text stored in the profile.
        const char *stream = std::strcmp(ve, "main") == 0 ? "main" : "minor";
        if (tr2_video_encoder_from_json(&m.a, json_parse(ans.a, "video", stream), ve, &p.ve) != 0 ||
            fill_audio_encoder(&m.a, aso, json_parse(ans.a, "audio_config", "microphone"), &p.ae, true) != 0)
            return -1;
        p.analytics = va;
    }
    return soap_generate_xml(soap_out_tr2_get_profiles_rsp, s, l);
}

// ---- encoder configurations and instances

struct one_vec {
    const tr2_video_encoder_config *c;
};

int soap_out_tr2_get_video_encoder_config_rsp(onvif_buf *b, void *data)
{
    const auto *v = static_cast<const one_vec *>(data);
    return soap_element_begin_out(b, "tr2:GetVideoEncoderConfigurationsResponse", nullptr) != 0 ||
                   soap_out_tt_video_encoder_2_config(b, "tr2:Configurations", v->c) != 0 ||
                   soap_element_end_out(b, "tr2:GetVideoEncoderConfigurationsResponse") != 0
               ? -1
               : 0;
}

int soap_tr2_get_video_encoder_config_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    char token[128];
    // At most 32 is passed as the length limit although the buffer is larger; the names accepted
    // below are far shorter.
    if (last_element(s, "ConfigurationToken", token, 32) != 0)
        return -1;
    // Besides choosing the stream, this check limits what reaches the JSON text below, which takes
    // the token unescaped. A further stream name needs a look at that request too.
    if (std::strcmp(token, "main") != 0 && std::strcmp(token, "minor") != 0) {
        ONVIF_LOG(2, "[ONVIF]Unsupported ConfigurationToken: %s", token);
        return -1;
    }
    char req[200];
    std::snprintf(req, sizeof req, "{\"method\":\"get\",\"video\":{\"name\":\"%s\"}}", token);
    answer_scope ans;
    ans.a = store_get(s, req);
    arena_scope m;
    tr2_video_encoder_config c{};
    if (!ans.a || tr2_video_encoder_from_json(&m.a, json_parse(ans.a, "video", token), token, &c) != 0)
        return -1;
    // The reply record sits on the stack and points at c, which in turn points at the answer, the
    // reply memory and the token buffer. All of them live until soap_generate_xml returns.
    one_vec v = {&c};
    return soap_generate_xml(soap_out_tr2_get_video_encoder_config_rsp, s, &v);
}

int soap_out_tr2_get_video_encoder_instances_rsp(onvif_buf *b, void *data)
{
    int total = *static_cast<const int *>(data);
    const char *tag = "tr2:GetVideoEncoderInstancesResponse";
    // Writes one codec entry with a fixed count of 1. The two codecs are listed whatever the
    // capability says; the total is the one number in this reply that comes from the store.
    auto codec = [&](const char *enc) {
        return soap_element_begin_out(b, "tr2:Codec", nullptr) != 0 || soap_element(b, "tr2:Encoding", enc, nullptr) != 0 ||
                       element_int(b, "tr2:Number", 1) != 0 || soap_element_end_out(b, "tr2:Codec") != 0
                   ? -1
                   : 0;
    };
    return soap_element_begin_out(b, tag, nullptr) != 0 || soap_element_begin_out(b, "tr2:Info", nullptr) != 0 ||
                   codec("H264") != 0 || codec("H265") != 0 || element_int(b, "tr2:Total", total) != 0 ||
                   soap_element_end_out(b, "tr2:Info") != 0 || soap_element_end_out(b, tag) != 0
               ? -1
               : 0;
}

// Here the token names a video source configuration, not an encoder: it has to equal the "vsconf"
// of profile_1, so "main" or "minor" pass only if the profile stores that text. The total reported
// is the store's limit of RTSP clients.
int soap_tr2_get_video_encoder_instances_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    char token[128];
    if (last_element(s, "ConfigurationToken", token, 32) != 0)
        return -1;
    OnvifProfile p{};
    if (ds_read("/onvif/profile_1", &p, sizeof p) <= 0) {
        ONVIF_LOG(2, "[ONVIF]ds_read /onvif/profile_1 failed.");
        return -1;
    }
    // The record is read as raw bytes into fixed arrays, so the terminator is forced before strcmp
    // runs over the field.
    p.vsconf[sizeof p.vsconf - 1] = '\0';
    if (std::strcmp(token, p.vsconf) != 0) {
        ONVIF_LOG(2, "[ONVIF]Unsupported ConfigurationToken: %s", token);
        return -1;
    }
    answer_scope ans;
    ans.a = store_get(s, "{\"method\":\"get\",\"rtsp\":{\"name\":\"client_limit\"}}");
    int total = 0;
    if (!ans.a || member_int(json_parse(ans.a, "rtsp", "client_limit"), "max_sub_num", &total) != 0) {
        ONVIF_LOG(2, "[ONVIF]read rtsp client_limit failed.");
        return -1;
    }
    return soap_generate_xml(soap_out_tr2_get_video_encoder_instances_rsp, s, &total);
}

// ---- addresses

struct uri_rsp {
    // The response tag is part of the data, which lets one writer serve both the stream and the
    // snapshot reply.
    const char *tag, *uri;
};

int soap_out_uri_rsp(onvif_buf *b, void *data)
{
    const auto *u = static_cast<const uri_rsp *>(data);
    return soap_element_begin_out(b, u->tag, nullptr) != 0 || soap_element(b, "tr2:Uri", u->uri, nullptr) != 0 ||
                   soap_element_end_out(b, u->tag) != 0
               ? -1
               : 0;
}

// Reads the profile token and accepts the two fixed profiles. The caller's buffer must hold 128
// bytes, because 127 is passed as the limit and 128 characters are compared. An unknown name also
// sets the SOAP fault, whereas a failed lookup returns -1 without touching the error here.
int first_profile(soap *s, char *token)
{
    if (first_element(s, "ProfileToken", token, 127) != 0)
        return -1;
    if (std::strncmp(token, "profile_1", 128) != 0 && std::strncmp(token, "profile_2", 128) != 0) {
        s->error = SOAP_ERROR_FAULT;
        return -1;
    }
    return 0;
}

// Builds the address from three sources: the port from the store's "rtsp" section, the path from
// the profile record and the device's current IP text. If one of them can't be read, the request
// fails and no address is sent.
int soap_tr2_get_stream_uri_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    char token[128];
    if (first_profile(s, token) != 0)
        return -1;
    answer_scope ans;
    ans.a = store_get(s, "{\"method\":\"get\",\"cet\":{\"name\":\"rtsp\"}}");
    int port = 0;
    if (!ans.a || member_int(json_parse(ans.a, "cet", "rtsp"), "port", &port) != 0)
        return -1;
    char path[160];
    // The token becomes part of a store path. It can be one of two names at this point, because
    // first_profile has refused the others.
    std::snprintf(path, sizeof path, "/onvif/%s", token);
    OnvifProfile p{};
    char ip[16];
    if (ds_read(path, &p, sizeof p) <= 0)
        return -1;
    if (onvif_get_ip_str(ip, sizeof ip) != 0) {
        ONVIF_LOG(2, "[ONVIF]onvif_get_ip_str failed.");
        return -1;
    }
    p.rtsp_uri[sizeof p.rtsp_uri - 1] = '\0';
    char uri[128];
    std::snprintf(uri, sizeof uri, "rtsp://%s:%d/%s", ip, port, p.rtsp_uri);
    // Reached once the address is complete; requests that failed above return without starting the
    // timer.
    smart_ip_timer_start();
    uri_rsp r = {"tr2:GetStreamUriResponse", uri};
    return soap_generate_xml(soap_out_uri_rsp, s, &r);
}

int soap_tr2_get_snapshot_uri_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    char token[128], ip[16];
    if (first_profile(s, token) != 0)
        return -1;
    if (onvif_get_ip_str(ip, sizeof ip) != 0) {
        ONVIF_LOG(2, "[ONVIF]onvif_get_ip_str failed.");
        return -1;
    }
    // The longest text is 7 characters of scheme, 15 of a dotted IPv4 address and 9 of path, 31 in
    // all plus the terminator. The profile token is checked but doesn't appear in the address, so
    // both profiles get the same one.
    char uri[64];
    std::snprintf(uri, sizeof uri, "http://%s/snapshot", ip);
    uri_rsp r = {"tr2:GetSnapshotUriResponse", uri};
    return soap_generate_xml(soap_out_uri_rsp, s, &r);
}

// ---- service capabilities (no credentials needed)

int soap_out_tr2_get_serv_cap_rsp(onvif_buf *b, void *)
{
    const int no_ns = 0;
    return soap_element_begin_out(b, "tr2:GetServiceCapabilitiesResponse", nullptr) != 0 ||
                   soap_out_tr2_capabilities(b, &no_ns) != 0 ||
                   soap_element_end_out(b, "tr2:GetServiceCapabilitiesResponse") != 0
               ? -1
               : 0;
}

int soap_tr2_get_serv_cap_handle(soap *s) { return s ? soap_generate_xml(soap_out_tr2_get_serv_cap_rsp, s, nullptr) : -1; }

// ---- audio

int soap_out_tr2_get_audio_source_config_opts_rsp(onvif_buf *b, void *)
{
    // A constant reply that reads nothing from the store; it offers the one audio section the
    // handlers here work with.
    const char *tag = "tr2:GetAudioSourceConfigurationOptionsResponse";
    return soap_element_begin_out(b, tag, nullptr) != 0 || soap_element_begin_out(b, "tr2:Options", nullptr) != 0 ||
                   soap_element(b, "tt:InputTokensAvailable", "asconf", nullptr) != 0 ||
                   soap_element_end_out(b, "tr2:Options") != 0 || soap_element_end_out(b, tag) != 0
               ? -1
               : 0;
}

int soap_tr2_get_audio_source_config_opts_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    return soap_generate_xml(soap_out_tr2_get_audio_source_config_opts_rsp, s, nullptr);
}

// Shared by the getter and by both setters. After success the three texts are terminated, so
// callers can compare and print them as strings.
int read_asconf(OnvifAsConf *c)
{
    if (ds_read("/onvif/asconf", c, sizeof *c) <= 0) {
        ONVIF_LOG(2, "[ONVIF]ds_read /onvif/asconf failed.");
        return -1;
    }
    c->name[sizeof c->name - 1] = c->token[sizeof c->token - 1] = c->sToken[sizeof c->sToken - 1] = '\0';
    return 0;
}

int soap_out_tr2_get_audio_source_configs_rsp(onvif_buf *b, void *data)
{
    const auto *c = static_cast<const OnvifAsConf *>(data);
    const char *tag = "tr2:GetAudioSourceConfigurationsResponse";
    char attrs[64] = "";
    onvif_attr_append(attrs, sizeof attrs, "token", c->token);
    return soap_element_begin_out(b, tag, nullptr) != 0 || soap_element_begin_out(b, "tr2:Configurations", attrs) != 0 ||
                   soap_element(b, "tt:Name", c->name, nullptr) != 0 || element_int(b, "tt:UseCount", c->uCount) != 0 ||
                   soap_element(b, "tt:SourceToken", c->sToken, nullptr) != 0 ||
                   soap_element_end_out(b, "tr2:Configurations") != 0 || soap_element_end_out(b, tag) != 0
               ? -1
               : 0;
}

int soap_tr2_get_audio_source_configs_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    OnvifAsConf c{};
    if (read_asconf(&c) != 0)
        return -1;
    return soap_generate_xml(soap_out_tr2_get_audio_source_configs_rsp, s, &c);
}

// What the two audio setters take from a request. The has_ flags tell an element that was left out
// from one that was sent empty or as zero, so absent values leave the stored ones alone.
struct audio_set_args {
    // Longer texts are cut to fit: 31 characters of name, 15 of source token and 16 of encoding.
    char name[32] = "", source[16] = "", encoding[17] = "";
    int use_count = 0;
    int64_t bitrate = 0, sample_rate = 0;
    bool has_name = false, has_source = false, has_encoding = false, has_bitrate = false, has_rate = false;
};

// Collects the values by tag name alone, wherever they stand in the request. Unknown elements are
// passed over, and when a tag occurs twice the later one wins. Both setters use it and then ignore
// the fields that aren't theirs, so a source request carrying a bit rate is accepted without
// effect.
int read_audio_set(soap *s, audio_set_args *a)
{
    return each_tag_attrs(s, 128, {}, [&](const char *tag, const tag_attrs &, const char *text) {
        // Closing tags come through this callback too, marked by a leading slash, and have no
        // value to take.
        if (tag[0] == '/')
            return 0;
        if (is(tag, "Name"))
            std::snprintf(a->name, sizeof a->name, "%s", text), a->has_name = true;
        else if (is(tag, "UseCount"))
            a->use_count = std::atoi(text);
        else if (is(tag, "SourceToken"))
            std::snprintf(a->source, sizeof a->source, "%s", text), a->has_source = true;
        else if (is(tag, "Encoding"))
            std::snprintf(a->encoding, sizeof a->encoding, "%s", text), a->has_encoding = true;
        else if (is(tag, "Bitrate"))
            a->bitrate = std::strtoll(text, nullptr, 10), a->has_bitrate = true;
        else if (is(tag, "SampleRate"))
            a->sample_rate = std::strtoll(text, nullptr, 10), a->has_rate = true;
        return 0;
    });
}

// Name, use count (and source token) into /onvif/asconf, written only when
// something changed.
int apply_asconf(const audio_set_args &a, bool with_source)
{
    OnvifAsConf c{};
    if (read_asconf(&c) != 0)
        return -1;
    bool changed = false;
    // The stored name is compared with the text as already cut by read_audio_set, so an overlong
    // name that was saved once doesn't count as a change the next time.
    if (a.has_name && std::strcmp(c.name, a.name) != 0) {
        std::snprintf(c.name, sizeof c.name, "%s", a.name);
        changed = true;
    }
    if (with_source && a.has_source && std::strcmp(c.sToken, a.source) != 0) {
        std::snprintf(c.sToken, sizeof c.sToken, "%s", a.source);
        changed = true;
    }
    if (c.uCount != a.use_count) {
        c.uCount = a.use_count;
        changed = true;
    }
    // The write is tried only after a change, and -1 means that this write failed. A request that
    // repeats the stored values succeeds without touching the store.
    return changed && ds_write("/onvif/asconf", &c, sizeof c) < 0 ? -1 : 0;
}

// Named arrays because empty_rsp takes the tag as a template argument, and C++ does not allow a
// string literal there.
constexpr char k_set_as_rsp[] = "tr2:SetAudioSourceConfigurationResponse";
constexpr char k_set_ae_rsp[] = "tr2:SetAudioEncoderConfigurationResponse";

int soap_tr2_set_audio_source_config_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    audio_set_args a;
    if (read_audio_set(s, &a) != 0 || apply_asconf(a, true) != 0)
        return -1;
    return soap_generate_xml(empty_rsp<k_set_as_rsp>, s, nullptr);
}

// Exact text comparison, so numbers have to be formatted the way the capability spells them: "8"
// does not match "8.0". A missing list counts as listing nothing.
bool listed(json_object *list, const char *text)
{
    for (size_t i = 0; list && i < jso_array_length(list); i++) {
        const char *t = jso_get_string_origin(jso_array_get_idx(list, i));
        if (t && std::strcmp(t, text) == 0)
            return true;
    }
    return false;
}

// The microphone through the store's own check: the encoding as given, the
// bit rate (bit/s, as the get answers report it) as kbit/s and the sample
// rate (Hz) as its rate name, each only when the capability lists it.
int soap_tr2_set_audio_encoder_config_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    audio_set_args a;
    // Passing false keeps the stored source token as it is, even if the request happens to carry a
    // SourceToken.
    if (read_audio_set(s, &a) != 0 || apply_asconf(a, false) != 0)
        return -1;
    answer_scope cap;
    cap.a = store_get(s, "{\"method\":\"get\",\"audio_capability\":{\"name\":\"device_microphone\"},"
                         "\"audio_config\":{\"name\":\"microphone\"}}");
    json_object *dev = json_parse(cap.a, "audio_capability", "device_microphone");
    json_object *mic = json_parse(cap.a, "audio_config", "microphone");
    if (!dev || !mic)
        return -1;
    // Collects just the members to be changed. Values that fail the tests below are left out
    // without an error, so the request can succeed with some of its settings unused.
    json_object *sec = jso_new_obj();
    if (!sec)
        return -1;
    const char *cur = jso_obj_get_string_origin(mic, "encode_type");
    // Sent only when it differs from the current encoding. The bit rate and the sample rate are
    // sent whenever they are listed, changed or not.
    if (a.has_encoding && (!cur || std::strcmp(cur, a.encoding) != 0))
        jso_add_string(sec, "encode_type", a.encoding);
    char text[32];
    // Only whole multiples of 1024 can be expressed in the store's unit: 65536 gives "64", whereas
    // 64000 leaves a remainder of 512 and is ignored.
    if (a.has_bitrate && a.bitrate > 0 && a.bitrate % 1024 == 0) {
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(a.bitrate / 1024));
        if (listed(jso_get(dev, "bitrate"), text))
            jso_add_string(sec, "bitrate", text);
    }
    if (a.has_rate && a.sample_rate > 0 && a.sample_rate <= 1000000) {
        // Whole kHz values are written without a decimal, others with one: 16000 gives "16" and
        // 44100 gives "44.1". The text must match the capability's spelling, or listed() turns it
        // down.
        if (a.sample_rate % 1000 == 0)
            std::snprintf(text, sizeof text, "%lld", static_cast<long long>(a.sample_rate / 1000));
        else
            std::snprintf(text, sizeof text, "%.1f", static_cast<double>(a.sample_rate) / 1000.0);
        if (listed(jso_get(dev, "sampling_rate"), text))
            jso_add_string(sec, "sampling_rate", text);
    }
    // Nothing to change is a success: the section is released here, as no other object owns it
    // yet, and the empty response goes out without a store request.
    if (json_object_object_length(sec) == 0) {
        jso_free_obj(sec);
        return soap_generate_xml(empty_rsp<k_set_ae_rsp>, s, nullptr);
    }
    json_object *req = jso_new_obj(), *ac = jso_new_obj(), *answer = nullptr;
    if (!req || !ac) {
        // The three objects are still unconnected here, so each has to be released by itself.
        jso_free_obj(req), jso_free_obj(ac), jso_free_obj(sec);
        return -1;
    }
    jso_add_string(req, "method", "set");
    // From here on ownership is nested: ac holds sec, and req holds ac. The single put on req
    // after the request therefore releases all three.
    jso_add_obj(ac, "microphone", sec);
    jso_add_obj(req, "audio_config", ac);
    int r = onvif_ds_request(s, req, &answer);
    json_object_put(req);
    // Two things can fail: the request itself, and the store's verdict inside the answer. The
    // response is written when both are good, and the answer is released afterwards on either
    // path.
    if (r == 0 && onvif_answer_code_fault(s, answer) == 0)
        r = soap_generate_xml(empty_rsp<k_set_ae_rsp>, s, nullptr);
    else
        r = -1;
    json_object_put(answer);
    return r;
}

int soap_out_tr2_get_audio_encoder_configs_rsp(onvif_buf *b, void *data)
{
    const auto *c = static_cast<const tr2_audio_encoder_config *>(data);
    const char *tag = "tr2:GetAudioEncoderConfigurationsResponse";
    char attrs[64] = "";
    onvif_attr_append(attrs, sizeof attrs, "token", c->token ? c->token : "");
    return soap_element_begin_out(b, tag, nullptr) != 0 || soap_element_begin_out(b, "tr2:Configurations", attrs) != 0 ||
                   soap_element(b, "tt:Name", c->name ? c->name : "", nullptr) != 0 ||
                   element_int(b, "tt:UseCount", c->use_count) != 0 ||
                   soap_element(b, "tt:Encoding", c->encoding, nullptr) != 0 || element_int(b, "tt:Bitrate", c->bitrate) != 0 ||
                   element_int(b, "tt:SampleRate", c->sample_rate) != 0 || soap_out_tt_multicast_config(b, c->multicast) != 0 ||
                   soap_element(b, "tt:SessionTimeout", "PT60S", nullptr) != 0 ||
                   soap_element_end_out(b, "tr2:Configurations") != 0 || soap_element_end_out(b, tag) != 0
               ? -1
               : 0;
}

int soap_tr2_get_audio_encoder_configs_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    answer_scope ans;
    // Both sections come from one request, as the record mixes the names of "asconf" with the
    // settings of the microphone.
    ans.a = store_get(s, "{\"method\":\"get\",\"onvif\":{\"name\":\"asconf\"},\"audio_config\":{\"name\":\"microphone\"}}");
    arena_scope m;
    tr2_audio_encoder_config c{};
    if (!ans.a ||
        fill_audio_encoder(&m.a, json_parse(ans.a, "onvif", "asconf"), json_parse(ans.a, "audio_config", "microphone"), &c,
                           false) != 0)
        return -1;
    return soap_generate_xml(soap_out_tr2_get_audio_encoder_configs_rsp, s, &c);
}

// Encodings and rates have fixed capacity, and the handler stops filling at 16 and 8. The numbers
// are in the store's units, kbit/s and kHz, unlike the bit/s and Hz of the configuration answers.
struct audio_opts {
    int count;
    const char *encodings[16];
    int bitrate;
    int rates[8];
    int rate_count;
};

// Writes one Options element for each encoding and repeats the same bit rate and sample rates in
// it, since the record doesn't hold them separately by encoding.
int soap_out_tr2_get_audio_encoder_config_opts_rsp(onvif_buf *b, void *data)
{
    const auto *o = static_cast<const audio_opts *>(data);
    const char *tag = "tr2:GetAudioEncoderConfigurationOptionsResponse";
    if (soap_element_begin_out(b, tag, nullptr) != 0)
        return -1;
    for (int i = 0; i < o->count; i++) {
        if (soap_element_begin_out(b, "tr2:Options", nullptr) != 0 ||
            soap_element(b, "tt:Encoding", o->encodings[i], nullptr) != 0 ||
            soap_element_begin_out(b, "tt:BitrateList", nullptr) != 0 || element_int(b, "tt:Items", o->bitrate) != 0 ||
            soap_element_end_out(b, "tt:BitrateList") != 0 || soap_element_begin_out(b, "tt:SampleRateList", nullptr) != 0)
            return -1;
        for (int j = 0; j < o->rate_count; j++)
            if (element_int(b, "tt:Items", o->rates[j]) != 0)
                return -1;
        if (soap_element_end_out(b, "tt:SampleRateList") != 0 || soap_element_end_out(b, "tr2:Options") != 0)
            return -1;
    }
    return soap_element_end_out(b, tag);
}

int soap_tr2_get_audio_encoder_config_opts_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    answer_scope ans;
    ans.a = store_get(s, "{\"method\":\"get\",\"audio_capability\":{\"name\":\"device_microphone\"},"
                         "\"audio_config\":{\"name\":\"microphone\"}}");
    json_object *dev = json_parse(ans.a, "audio_capability", "device_microphone");
    json_object *mic = json_parse(ans.a, "audio_config", "microphone");
    if (!dev || !mic)
        return -1;
    audio_opts o{};
    // The bit rate list has a single item, the one the microphone uses at present, not the list
    // from the capability.
    member_int(mic, "bitrate", &o.bitrate);
    json_object *encs = jso_get(dev, "encode_type"), *rates = jso_get(dev, "sampling_rate");
    for (size_t i = 0; encs && i < jso_array_length(encs) && o.count < 16; i++) {
        const char *e = jso_get_string_origin(jso_array_get_idx(encs, i));
        // Empty entries are skipped, but a name that tr2_audio_encoding doesn't know fails the
        // whole reply. A new capability encoding therefore has to be known to the encoding table
        // first.
        if (!e || !e[0])
            continue;
        const char *name = tr2_audio_encoding(e);
        if (!name)
            return -1;
        o.encodings[o.count++] = name;
    }
    for (size_t i = 0; rates && i < jso_array_length(rates) && o.rate_count < 8; i++) {
        const char *r = jso_get_string_origin(jso_array_get_idx(rates, i));
        if (r && r[0])
            o.rates[o.rate_count++] = std::atoi(r);
    }
    return soap_generate_xml(soap_out_tr2_get_audio_encoder_config_opts_rsp, s, &o);
}

// ---- analytics

int soap_out_tr2_get_analytics_config_opts_rsp(onvif_buf *b, void *data)
{
    const char *tag = "tr2:GetAnalyticsConfigurationsResponse";
    return soap_element_begin_out(b, tag, nullptr) != 0 ||
                   soap_out_tt_video_analytics_config(b, "tr2:Configurations", static_cast<const tt_video_analytics_config *>(data)) !=
                       0 ||
                   soap_element_end_out(b, tag) != 0
               ? -1
               : 0;
}

int soap_tr2_get_analytics_config_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    arena_scope m;
    analytics_inputs in;
    if (analytics_inputs_of(&m.a, &in) != 0)
        return -1;
    const tt_video_analytics_config *c = analytics_config(&m.a, in);
    if (!c)
        return -1;
    // soap_generate_xml takes a plain void pointer, hence the cast; the writer turns it back into
    // a const pointer and doesn't modify the record.
    return soap_generate_xml(soap_out_tr2_get_analytics_config_opts_rsp, s, const_cast<tt_video_analytics_config *>(c));
}

// ---- pass-through rows

const char *const k_streams[] = {"main", "minor"};

// Builds the store's "set" request in one of two ways. If Configuration carries JSON in its
// anyAttribute, that JSON becomes the request once any_attribute_request_ok accepts it. Otherwise
// the elements are collected one by one and turned into a "video" section for the stream named by
// the token. On success the caller receives the request object through req.
int tr2_set_video_encoder_config_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    // State carried from tag to tag. The walk relies on document order: Configuration before its
    // settings, Resolution before Width and Height, RateControl before its limits.
    bool started = false, has_res = false, has_rate = false, stop = false, bad = false;
    char token[8] = "", enc[8] = "", cbr[8] = "";
    int w = 0, h = 0, quality = 0, fps = 0, bitrate = 0;
    json_object *embedded = nullptr;
    int rc = each_tag_attrs(s, 128, {"token", "anyAttribute", "ConstantBitRate"}, [&](const char *tag, const tag_attrs &a,
                                                                                      const char *text) {
        if (stop || tag[0] == '/')
            return 0;
        if (is(tag, "Configuration")) {
            if (!a.present)
                return 0;
            const char *any = a.get("anyAttribute");
            if (any[0]) {
                // Kept in the outer variable before it is checked, so a refusal here ends the walk
                // and the object is released after it.
                embedded = jso_from_string(any);
                if (!embedded || any_attribute_request_ok(embedded, "video", k_streams, 2) != 0)
                    return -1;
                // The walk itself continues, but the remaining tags are ignored, so ordinary
                // elements can't mix with the embedded request.
                stop = true;
                return 0;
            }
            const char *t = a.get("token");
            // The token later becomes the key of the section in the store request, so no names but
            // these two get through. Both fit the 8-byte buffer.
            if (std::strcmp(t, "main") != 0 && std::strcmp(t, "minor") != 0)
                return -1;
            std::snprintf(token, sizeof token, "%s", t);
            started = true;
            return 0;
        }
        // Tags outside this list are ignored wherever they occur. A listed one that comes before
        // an accepted Configuration fails the request, since there would be no stream to apply it
        // to.
        static const char *const k_known[] = {"Name", "UseCount", "Encoding", "Resolution", "Width", "Height",
                                              "Quality", "RateControl", "FrameRateLimit", "BitrateLimit"};
        bool known = false;
        for (const char *k : k_known)
            known = known || is(tag, k);
        if (!known)
            return 0;
        if (!started)
            return -1;
        if (is(tag, "Encoding")) {
            if (std::strcmp(text, "H264") != 0 && std::strcmp(text, "H265") != 0) {
                ONVIF_LOG(2, "[ONVIF]Invalid encode type: %s", text);
                return -1;
            }
            std::snprintf(enc, sizeof enc, "%s", text);
        } else if (is(tag, "Resolution")) {
            has_res = true;
        } else if (is(tag, "Width") || is(tag, "Height")) {
            if (!has_res)
                return -1;
            (is(tag, "Width") ? w : h) = std::atoi(text);
        } else if (is(tag, "Quality")) {
            quality = std::atoi(text);
        } else if (is(tag, "RateControl")) {
            has_rate = true;
            // Other values, or none, leave cbr empty, and then "bitrate_type" isn't sent at all.
            const char *c = a.get("ConstantBitRate");
            if (std::strcmp(c, "true") == 0)
                std::snprintf(cbr, sizeof cbr, "cbr");
            else if (std::strcmp(c, "false") == 0)
                std::snprintf(cbr, sizeof cbr, "vbr");
        } else if (is(tag, "FrameRateLimit") || is(tag, "BitrateLimit")) {
            if (!has_rate)
                return -1;
            (is(tag, "FrameRateLimit") ? fps : bitrate) = std::atoi(text);
        }
        return 0;
    });
    if (rc != 0 || bad) {
        // Covers an embedded request that was parsed and then refused; on the other failure paths
        // the pointer is null, which json_object_put accepts.
        json_object_put(embedded);
        return -1;
    }
    if (embedded) {
        *req = embedded;
        return 0;
    }
    // The resolution is always part of the request built below, so a configuration without one is
    // refused.
    if (!started || !has_res)
        return -1;
    int set_bitrate = 0;
    // Replaces the wanted bit rate by the nearest one the stream's capability lists. Without
    // RateControl the capability isn't read. The token is known to be a valid stream here, so -1
    // means that the read failed.
    if (has_rate && (set_bitrate = onvif_read_video_capability(token, bitrate)) == -1)
        return -1;
    json_object *sec = jso_new_obj(), *video = jso_new_obj();
    *req = jso_new_obj();
    if (!sec || !video || !*req) {
        jso_free_obj(sec), jso_free_obj(video);
        return -1;
    }
    if (enc[0])
        jso_add_string(sec, "encode_type", enc);
    char res[32];
    std::snprintf(res, sizeof res, "%d*%d", w, h);
    jso_add_string(sec, "resolution", res);
    // A negative result means that no quality is to be sent, and the member is left out.
    int q = quality_to_send(quality, true);
    if (q >= 0)
        jso_add_int(sec, "quality", q);
    if (has_rate) {
        // Adding 65536 puts the 1 into the high half that onvif_unpack_frame_rate looks for: 25 is
        // sent as 65561.
        jso_add_int(sec, "frame_rate", static_cast<int64_t>(fps) + 65536);
        jso_add_int(sec, "bitrate", set_bitrate);
        if (cbr[0])
            jso_add_string(sec, "bitrate_type", cbr);
    }
    // The finished request has the form method "set" and video holding main or minor with its
    // settings. Each object passes to the one it is added to, so the caller has just the outermost
    // to release.
    jso_add_obj(video, token, sec);
    jso_add_string(*req, "method", "set");
    jso_add_obj(*req, "video", video);
    return 0;
}

int tr2_set_video_encoder_config_json_to_xml(soap *s, json_object *answer)
{
    if (answer_ok(answer) != 0)
        return -1;
    // Static storage is what allows a local array to serve as the template argument of empty_rsp.
    static constexpr char k_rsp[] = "tr2:SetVideoEncoderConfigurationResponse";
    return soap_generate_xml(empty_rsp<k_rsp>, s, nullptr);
}

int tr2_get_video_encoder_config_options_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    char config[128], profile[128];
    if (optional_element(s, "ConfigurationToken", config, 32) != 0 || optional_element(s, "ProfileToken", profile, 32) != 0)
        return -1;
    // The configuration token takes precedence, and the profile is consulted only when that token
    // is empty. So "main" together with "profile_2" gives main, while "profile_2" alone gives
    // minor. Names that match neither also end up at main.
    bool minor = std::strcmp(config, "minor") == 0 || (!config[0] && std::strcmp(profile, "profile_2") == 0);
    *req = jso_from_string(minor ? "{\"method\":\"get\",\"video_capability\":{\"name\":\"minor\"}}"
                                 : "{\"method\":\"get\",\"video_capability\":{\"name\":\"main\"}}");
    return *req ? 0 : -1;
}

// The options of one stream: resolutions, bit rates and frame rates are stored once and written
// again for each offered encoding. It holds one or two encodings and up to eight resolutions.
struct tr2_vec_opts {
    int sets;
    const char *encodings[2];
    int res_count;
    tt_video_resolution res[8];
    tt_int_range bitrate;
    char frame_rates[128];
};

int soap_out_tr2_get_video_encoder_config_options_rsp(onvif_buf *b, void *data)
{
    const auto *o = static_cast<const tr2_vec_opts *>(data);
    const char *tag = "tr2:GetVideoEncoderConfigurationOptionsResponse";
    if (soap_element_begin_out(b, tag, nullptr) != 0)
        return -1;
    // Fixed limits, not taken from the capability, just like the GOV length range written below.
    const tt_int_range quality = {1, 5};
    for (int i = 0; i < o->sets; i++) {
        char attrs[256] = "";
        onvif_str_append_chr(attrs, sizeof attrs, "GovLengthRange=\"%d %d\" ", 25, 25);
        onvif_attr_append(attrs, sizeof attrs, "FrameRatesSupported", o->frame_rates);
        onvif_str_append_chr(attrs, sizeof attrs, "ProfilesSupported=\"Main\" ConstantBitRateSupported=\"true\"");
        if (soap_element_begin_out(b, "tr2:Options", attrs) != 0 ||
            soap_element(b, "tt:Encoding", o->encodings[i], nullptr) != 0 ||
            soap_out_tr2_tt_int_range(b, "tt:QualityRange", &quality) != 0)
            return -1;
        for (int j = 0; j < o->res_count; j++)
            if (soap_out_tr2_tt_video_resolution(b, "tt:ResolutionsAvailable", &o->res[j]) != 0)
                return -1;
        if (soap_out_tr2_tt_int_range(b, "tt:BitrateRange", &o->bitrate) != 0 || soap_element_end_out(b, "tr2:Options") != 0)
            return -1;
    }
    return soap_element_end_out(b, tag);
}

int tr2_get_video_encoder_config_options_json_to_xml(soap *s, json_object *answer)
{
    if (answer_ok(answer) != 0)
        return -1;
    // The request named a single stream, so the first member is that stream's capability. The
    // reply side doesn't need to know whether main or minor was asked for.
    json_object *cap = first_member(jso_get(answer, "video_capability"), nullptr);
    if (!cap)
        return -1;
    // H.265 is offered when the main stream's capability lists it.
    answer_scope main_cap;
    // A second store read during the reply, needed because the answer at hand may be that of the
    // minor stream. If it fails, so does the whole reply.
    main_cap.a = store_get(s, "{\"method\":\"get\",\"video_capability\":{\"name\":\"main\"}}");
    if (!main_cap.a)
        return -1;
    tr2_vec_opts o{};
    o.encodings[0] = "H264";
    o.sets = 1;
    if (listed(jso_get(json_parse(main_cap.a, "video_capability", "main"), "encode_types"), "H265"))
        o.encodings[o.sets++] = "H265";
    json_object *res = jso_get(cap, "resolutions");
    // The count advances only after a successful parse, so an unreadable entry is skipped and its
    // place is reused by the next one. Entries after the eighth good one are dropped.
    for (size_t i = 0; res && i < jso_array_length(res) && o.res_count < 8; i++)
        if (onvif_parse_resolution(jso_get_string_origin(jso_array_get_idx(res, i)), &o.res[o.res_count].width,
                                   &o.res[o.res_count].height) == 0)
            o.res_count++;
    o.bitrate = cap_bitrate_range(cap);
    // Highest first: from the seventh entry back to the first.
    json_object *fr = jso_get(cap, "frame_rates");
    int n = fr ? static_cast<int>(jso_array_length(fr)) : 0;
    // With nine entries the loop starts at index 6, with three at index 2; with none it starts at
    // -1 and doesn't run.
    for (int i = (n < 7 ? n : 7) - 1; i >= 0; i--) {
        const char *t = jso_get_string_origin(jso_array_get_idx(fr, static_cast<size_t>(i)));
        int rate = t ? onvif_cap_frame_rate(std::strtoll(t, nullptr, 10)) : 0;
        // Entries are reduced to their low 16 bits, so "65561" appears as 25. The buffer starts
        // zeroed, which lets its first character decide about the separating blank: 25, 20 and 15
        // become "25 20 15".
        if (rate > 0)
            onvif_str_append_chr(o.frame_rates, sizeof o.frame_rates, "%s%d", o.frame_rates[0] ? " " : "", rate);
    }
    return soap_generate_xml(soap_out_tr2_get_video_encoder_config_options_rsp, s, &o);
}

int tr2_set_synchronization_point_json_to_xml(soap *s, json_object *answer)
{
    if (onvif_answer_code_fault(s, answer) != 0)
        return -1;
    static constexpr char k_rsp[] = "tr2:SetSynchronizationPointResponse";
    return soap_generate_xml(empty_rsp<k_rsp>, s, nullptr);
}

// Asks for a whole table, not a named section, which is why the reply function expects an array.
int tr2_get_video_source_configs_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    *req = jso_from_string("{\"method\":\"get\",\"onvif\":{\"table\":\"vsconf\"}}");
    return *req ? 0 : -1;
}

// Items and bounds are parallel: each item's bounds pointer refers to the rectangle with the same
// index. The record must not be copied once it is filled.
struct vsc_rsp {
    int count;
    tt_video_source_config items[4];
    tt_int_rect bounds[4];
};

int soap_out_tr2_get_video_source_configs_rsp(onvif_buf *b, void *data)
{
    const auto *r = static_cast<const vsc_rsp *>(data);
    const char *tag = "tr2:GetVideoSourceConfigurationsResponse";
    if (soap_element_begin_out(b, tag, nullptr) != 0)
        return -1;
    for (int i = 0; i < r->count; i++)
        if (soap_out_tt_video_source_config(b, "tr2:Configurations", &r->items[i]) != 0)
            return -1;
    return soap_element_end_out(b, tag);
}

int tr2_get_video_source_configs_json_to_xml(soap *s, json_object *answer)
{
    if (answer_ok(answer) != 0)
        return -1;
    json_object *list = json_parse(answer, "onvif", "vsconf");
    if (!list || !json_object_is_type(list, json_type_array))
        return -1;
    // Zeroed memory, so the count starts at 0. There is no return between here and the free below;
    // keep it that way, or release the record on the new path.
    auto *r = static_cast<vsc_rsp *>(std::calloc(1, sizeof(vsc_rsp)));
    if (!r)
        return -1;
    // Entries beyond the fourth are left out of the reply.
    for (size_t i = 0; i < jso_array_length(list) && r->count < 4; i++) {
        json_object *e = jso_array_get_idx(list, i);
        // An entry may be the section itself or an object wrapping it under its name. A "token"
        // member marks the first form; otherwise the first member is taken as the section.
        json_object *sec = jso_get(e, "token") ? e : first_member(e, nullptr);
        tt_video_source_config &c = r->items[r->count];
        tt_int_rect &bd = r->bounds[r->count];
        c.name = jso_obj_get_string_origin(sec, "name");
        c.token = jso_obj_get_string_origin(sec, "token");
        c.source_token = jso_obj_get_string_origin(sec, "sToken");
        member_int(sec, "uCount", &c.use_count);
        member_int(sec, "bX", &bd.x);
        member_int(sec, "bY", &bd.y);
        member_int(sec, "bW", &bd.width);
        member_int(sec, "bH", &bd.height);
        c.bounds = &bd;
        r->count++;
    }
    // The result is kept so that the record is freed after success and failure alike, and not
    // before its strings have been written.
    int rc = soap_generate_xml(soap_out_tr2_get_video_source_configs_rsp, s, r);
    std::free(r);
    return rc;
}

// Always asks for the main stream's capability, without looking at a token in the request.
int tr2_get_video_source_config_options_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    *req = jso_from_string("{\"method\":\"get\",\"video_capability\":{\"name\":\"main\"}}");
    return *req ? 0 : -1;
}

int tr2_get_video_source_config_options_json_to_xml(soap *s, json_object *answer)
{
    return video_source_options_reply(s, answer, "tr2:GetVideoSourceConfigurationOptionsResponse", "tr2:Options", true);
}

} // namespace

// Registers the requests answered directly by a handler. The pass-through rows are registered
// separately by the function below. The table is static, so the strings and rows outlast this
// call.
extern "C" int soap_tr2_handle_register(void)
{
    static const soap_tag_row k_rows[] = {
        {"tr2:GetProfiles", soap_tr2_get_profiles_handle},
        {"tr2:GetVideoEncoderConfigurations", soap_tr2_get_video_encoder_config_handle},
        {"tr2:GetStreamUri", soap_tr2_get_stream_uri_handle},
        {"tr2:GetSnapshotUri", soap_tr2_get_snapshot_uri_handle},
        {"tr2:GetServiceCapabilities", soap_tr2_get_serv_cap_handle},
        {"tr2:GetVideoEncoderInstances", soap_tr2_get_video_encoder_instances_handle},
        {"tr2:GetAudioSourceConfigurationOptions", soap_tr2_get_audio_source_config_opts_handle},
        {"tr2:GetAudioSourceConfigurations", soap_tr2_get_audio_source_configs_handle},
        {"tr2:SetAudioSourceConfiguration", soap_tr2_set_audio_source_config_handle},
        {"tr2:GetAudioEncoderConfigurations", soap_tr2_get_audio_encoder_configs_handle},
        {"tr2:GetAudioEncoderConfigurationOptions", soap_tr2_get_audio_encoder_config_opts_handle},
        {"tr2:SetAudioEncoderConfiguration", soap_tr2_set_audio_encoder_config_handle},
        {"tr2:GetAnalyticsConfigurations", soap_tr2_get_analytics_config_handle},
    };
    return soap_tag_handle_add_rows(k_rows, sizeof k_rows / sizeof k_rows[0]);
}

extern "C" int onvif_tr2_passthrough_register(void)
{
    // Results are combined with |=, so a failed registration doesn't keep the later ones from
    // being tried, and the final value is non-zero if one of them failed.
    int r = 0;
    r |= onvif_passthrough_handle_add("tr2:SetVideoEncoderConfiguration", tr2_set_video_encoder_config_xml_to_json,
                                      tr2_set_video_encoder_config_json_to_xml);
    r |= onvif_passthrough_handle_add("tr2:GetVideoEncoderConfigurationOptions",
                                      tr2_get_video_encoder_config_options_xml_to_json,
                                      tr2_get_video_encoder_config_options_json_to_xml);
    r |= onvif_passthrough_handle_add("tr2:SetSynchronizationPoint", sync_point_request,
                                      tr2_set_synchronization_point_json_to_xml);
    r |= onvif_tr2_osd_register();
    r |= onvif_passthrough_handle_add("tr2:GetVideoSourceConfigurations", tr2_get_video_source_configs_xml_to_json,
                                      tr2_get_video_source_configs_json_to_xml);
    r |= onvif_passthrough_handle_add("tr2:GetVideoSourceConfigurationOptions",
                                      tr2_get_video_source_config_options_xml_to_json,
                                      tr2_get_video_source_config_options_json_to_xml);
    return r;
}
