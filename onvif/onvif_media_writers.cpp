// Element writers of the media records: the media and media2 replies write
// every configuration through these. Texts and attribute values are escaped
// by the core's writers; floats go out with "%.9G" from their
// single-precision value, session timeouts as xsd durations.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "onvif/onvif.h"
#include "onvif/onvif_media.h"
#include "onvif/onvif_ptz.h"
#include "platform/msg.h"

extern "C" {
const char *const tt_video_encoding_str[] = {"JPEG", "MPEG4", "H264", nullptr};
const char *const tt_h264_profile_str[] = {"Baseline", "Main", "Extended", "High", nullptr};
const char *const tt_mpeg4_profile_str[] = {"SP", "ASP", nullptr};
const char *const tt_audio_encoding_str[] = {"G711", "G726", "AAC", nullptr};
const char *const tt_network_host_type[] = {"IPv4", "IPv6", "DNS", nullptr};
const char *const xsd_boolean_str[] = {"false", "true", nullptr};
const char *const tt_rotate_mode_str[] = {"OFF", "ON", "AUTO", nullptr};
const char *const tt_osd_type_str[] = {"Text", "Image", "Extended", nullptr};
}

namespace {

// Writes go through ONVIF_CALL_LOGGED: the first failing one is logged and
// ends the writer.
#define NEED(b, tag, rec)                                                                                            \
    do {                                                                                                             \
        if (!(b) || !(tag) || !(rec)) {                                                                              \
            ONVIF_LOG(2, "[ONVIF]xml_buf == NULL || tag == NULL || NULL == content.");                              \
            return -1;                                                                                               \
        }                                                                                                            \
    } while (0)

const char *table_text(const char *const *table, int index)
{
    int n = 0;
    while (table[n])
        n++;
    return index >= 0 && index < n ? table[index] : "";
}

int empty(onvif_buf *b, const char *tag, const char *attrs)
{
    return soap_element_begin_out(b, tag, attrs) != 0 || soap_element_end_out(b, tag) != 0 ? -1 : 0;
}

int text_if(onvif_buf *b, const char *tag, const char *text)
{
    return text ? soap_element(b, tag, text, nullptr) : 0;
}

int duration_element(onvif_buf *b, const char *tag, int64_t ms)
{
    char t[64];
    if (soap_xsd_duration2s(ms, t, sizeof t) != 0)
        return -1;
    return soap_element(b, tag, t, nullptr);
}

void token_attr(char *attrs, size_t size, const char *token)
{
    if (token)
        onvif_attr_append(attrs, size, "token", token);
}

// The opening of a configuration: the element with its token attribute,
// then its Name and UseCount.
int config_begin(onvif_buf *b, const char *tag, const char *token, const char *name, int use_count)
{
    char attrs[256] = "";
    token_attr(attrs, sizeof attrs, token);
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, tag, attrs[0] ? attrs : nullptr));
    ONVIF_CALL_LOGGED(text_if(b, "tt:Name", name));
    ONVIF_CALL_LOGGED(soap_element_int_type(b, "tt:UseCount", use_count, nullptr));
    return 0;
}

// An element of two integer members.
int int_pair(onvif_buf *b, const char *tag, const char *first, int first_value, const char *second, int second_value)
{
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, tag, nullptr));
    ONVIF_CALL_LOGGED(soap_element_int_type(b, first, first_value, nullptr));
    ONVIF_CALL_LOGGED(soap_element_int_type(b, second, second_value, nullptr));
    ONVIF_CALL_LOGGED(soap_element_end_out(b, tag));
    return 0;
}

} // namespace

extern "C" int onvif_table_index(const char *const *table, const char *text)
{
    if (!table || !text)
        return -1;
    for (int i = 0; table[i]; i++)
        if (std::strcmp(table[i], text) == 0)
            return i;
    return -1;
}

extern "C" int soap_out_tt_video_resolution(onvif_buf *b, const char *tag, const tt_video_resolution *r)
{
    NEED(b, tag, r);
    ONVIF_CALL_LOGGED(int_pair(b, tag, "tt:Width", r->width, "tt:Height", r->height));
    return 0;
}

extern "C" int soap_out_tt_int_range(onvif_buf *b, const char *tag, const tt_int_range *r)
{
    NEED(b, tag, r);
    ONVIF_CALL_LOGGED(int_pair(b, tag, "tt:Min", r->min, "tt:Max", r->max));
    return 0;
}

extern "C" int soap_out_tt_vector(onvif_buf *b, const char *tag, const tt_vector *v)
{
    NEED(b, tag, v);
    char attrs[128] = "";
    if (v->y)
        onvif_str_append_chr(attrs, sizeof attrs, "y=\"%.9G\" ", static_cast<double>(*v->y));
    if (v->x)
        onvif_str_append_chr(attrs, sizeof attrs, "x=\"%.9G\" ", static_cast<double>(*v->x));
    ONVIF_CALL_LOGGED(empty(b, tag, attrs[0] ? attrs : nullptr));
    return 0;
}

extern "C" int soap_out_tt_multicast_config(onvif_buf *b, const tt_multicast_config *m)
{
    NEED(b, "tt:Multicast", m);
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:Multicast", nullptr));
    if (m->address) {
        ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:Address", nullptr));
        ONVIF_CALL_LOGGED(soap_element(b, "tt:Type", table_text(tt_network_host_type, m->address->type), nullptr));
        ONVIF_CALL_LOGGED(text_if(b, "tt:IPv4Address", m->address->ipv4_address));
        ONVIF_CALL_LOGGED(text_if(b, "tt:IPv6Address", m->address->ipv6_address));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:Address"));
    }
    ONVIF_CALL_LOGGED(soap_element_int_type(b, "tt:Port", m->port, nullptr));
    ONVIF_CALL_LOGGED(soap_element_int_type(b, "tt:TTL", m->ttl, nullptr));
    ONVIF_CALL_LOGGED(soap_element(b, "tt:AutoStart", table_text(xsd_boolean_str, m->auto_start), nullptr));
    ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:Multicast"));
    return 0;
}

extern "C" int soap_out_tt_video_source_config(onvif_buf *b, const char *tag, const tt_video_source_config *c)
{
    NEED(b, tag, c);
    ONVIF_CALL_LOGGED(config_begin(b, tag, c->token, c->name, c->use_count));
    ONVIF_CALL_LOGGED(text_if(b, "tt:SourceToken", c->source_token));
    if (c->bounds) {
        char ba[128] = "";
        onvif_str_append_chr(ba, sizeof ba, "height=\"%d\" width=\"%d\" y=\"%d\" x=\"%d\"", c->bounds->height,
                             c->bounds->width, c->bounds->y, c->bounds->x);
        ONVIF_CALL_LOGGED(empty(b, "tt:Bounds", ba));
    }
    if (c->extension) {
        ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:Extension", nullptr));
        if (c->extension->rotate) {
            ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:Rotate", nullptr));
            ONVIF_CALL_LOGGED(soap_element(b, "tt:Mode", table_text(tt_rotate_mode_str, c->extension->rotate->mode), nullptr));
            if (c->extension->rotate->degree)
                ONVIF_CALL_LOGGED(soap_element_int_type(b, "tt:Degree", *c->extension->rotate->degree, nullptr));
            ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:Rotate"));
        }
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:Extension"));
    }
    ONVIF_CALL_LOGGED(soap_element_end_out(b, tag));
    return 0;
}

extern "C" int soap_out_tt_audio_source_config(onvif_buf *b, const char *tag, const tt_audio_source_config *c)
{
    NEED(b, tag, c);
    ONVIF_CALL_LOGGED(config_begin(b, tag, c->token, c->name, c->use_count));
    ONVIF_CALL_LOGGED(text_if(b, "tt:SourceToken", c->source_token));
    ONVIF_CALL_LOGGED(soap_element_end_out(b, tag));
    return 0;
}

extern "C" int soap_out_tt_video_encoder_config(onvif_buf *b, const char *tag, const tt_video_encoder_config *c)
{
    NEED(b, tag, c);
    ONVIF_CALL_LOGGED(config_begin(b, tag, c->token, c->name, c->use_count));
    ONVIF_CALL_LOGGED(soap_element(b, "tt:Encoding", table_text(tt_video_encoding_str, c->encoding), nullptr));
    if (c->resolution)
        ONVIF_CALL_LOGGED(soap_out_tt_video_resolution(b, "tt:Resolution", c->resolution));
    ONVIF_CALL_LOGGED(soap_element_int_type(b, "tt:Quality", c->quality, nullptr));
    if (c->rate_control) {
        ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:RateControl", nullptr));
        ONVIF_CALL_LOGGED(soap_element_int_type(b, "tt:FrameRateLimit", c->rate_control->frame_rate_limit, nullptr));
        ONVIF_CALL_LOGGED(soap_element_int_type(b, "tt:EncodingInterval", c->rate_control->encoding_interval, nullptr));
        ONVIF_CALL_LOGGED(soap_element_int_type(b, "tt:BitrateLimit", c->rate_control->bitrate_limit, nullptr));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:RateControl"));
    }
    if (c->h264) {
        ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:H264", nullptr));
        ONVIF_CALL_LOGGED(soap_element_int_type(b, "tt:GovLength", c->h264->gov_length, nullptr));
        ONVIF_CALL_LOGGED(soap_element(b, "tt:H264Profile", table_text(tt_h264_profile_str, c->h264->profile), nullptr));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:H264"));
    }
    if (c->mpeg4) {
        ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:MPEG4", nullptr));
        ONVIF_CALL_LOGGED(soap_element_int_type(b, "tt:GovLength", c->mpeg4->gov_length, nullptr));
        ONVIF_CALL_LOGGED(soap_element(b, "tt:Mpeg4Profile", table_text(tt_mpeg4_profile_str, c->mpeg4->profile), nullptr));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:MPEG4"));
    }
    if (c->multicast)
        ONVIF_CALL_LOGGED(soap_out_tt_multicast_config(b, c->multicast));
    ONVIF_CALL_LOGGED(duration_element(b, "tt:SessionTimeout", c->session_timeout));
    ONVIF_CALL_LOGGED(soap_element_end_out(b, tag));
    return 0;
}

extern "C" int soap_out_tt_audio_encoder_config(onvif_buf *b, const tt_audio_encoder_config *c)
{
    const char *tag = "tt:AudioEncoderConfiguration";
    NEED(b, tag, c);
    ONVIF_CALL_LOGGED(config_begin(b, tag, c->token, c->name, c->use_count));
    ONVIF_CALL_LOGGED(soap_element(b, "tt:Encoding", table_text(tt_audio_encoding_str, c->encoding), nullptr));
    ONVIF_CALL_LOGGED(soap_element_int_type(b, "tt:Bitrate", c->bitrate, nullptr));
    ONVIF_CALL_LOGGED(soap_element_int_type(b, "tt:SampleRate", c->sample_rate, nullptr));
    if (c->multicast)
        ONVIF_CALL_LOGGED(soap_out_tt_multicast_config(b, c->multicast));
    ONVIF_CALL_LOGGED(duration_element(b, "tt:SessionTimeout", c->session_timeout));
    ONVIF_CALL_LOGGED(soap_element_end_out(b, tag));
    return 0;
}

extern "C" int soap_out_tt_metadata_config(onvif_buf *b, const tt_metadata_config *c)
{
    const char *tag = "tt:MetadataConfiguration";
    NEED(b, tag, c);
    char attrs[256] = "";
    if (c->token && c->token[0])
        onvif_attr_append(attrs, sizeof attrs, "token", c->token);
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, tag, attrs[0] ? attrs : nullptr));
    ONVIF_CALL_LOGGED(soap_element(b, "tt:Name", c->name ? c->name : "", nullptr));
    ONVIF_CALL_LOGGED(soap_element_int_type(b, "tt:UseCount", c->use_count, nullptr));
    ONVIF_CALL_LOGGED(soap_element_end_out(b, tag));
    return 0;
}

extern "C" int soap_out_tt_item_list(onvif_buf *b, const char *tag, const tt_item_list *l)
{
    NEED(b, tag, l);
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, tag, nullptr));
    for (int i = 0; i < l->simple_count && l->simple; i++) {
        char attrs[640] = "";
        if (l->simple[i].value[0])
            onvif_attr_append(attrs, sizeof attrs, "Value", l->simple[i].value);
        if (l->simple[i].name[0])
            onvif_attr_append(attrs, sizeof attrs, "Name", l->simple[i].name);
        ONVIF_CALL_LOGGED(empty(b, "tt:SimpleItem", attrs[0] ? attrs : nullptr));
    }
    for (int i = 0; i < l->element_count && l->element; i++) {
        char attrs[640] = "";
        if (l->element[i].name[0])
            onvif_attr_append(attrs, sizeof attrs, "Name", l->element[i].name);
        ONVIF_CALL_LOGGED(soap_element_fragment(b, "tt:ElementItem", l->element[i].any ? l->element[i].any : "",
                                attrs[0] ? attrs : nullptr));
    }
    ONVIF_CALL_LOGGED(soap_element_end_out(b, tag));
    return 0;
}

extern "C" int soap_out_tt_config(onvif_buf *b, const char *tag, const tt_config *c)
{
    NEED(b, tag, c);
    char attrs[512] = "";
    if (c->name)
        onvif_attr_append(attrs, sizeof attrs, "Name", c->name);
    if (c->type)
        onvif_attr_append(attrs, sizeof attrs, "Type", c->type);
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, tag, attrs[0] ? attrs : nullptr));
    if (c->parameters)
        ONVIF_CALL_LOGGED(soap_out_tt_item_list(b, "tt:Parameters", c->parameters));
    ONVIF_CALL_LOGGED(soap_element_end_out(b, tag));
    return 0;
}

extern "C" int soap_out_tt_video_analytics_config(onvif_buf *b, const char *tag, const tt_video_analytics_config *c)
{
    NEED(b, tag, c);
    ONVIF_CALL_LOGGED(config_begin(b, tag, c->token, c->name, c->use_count));
    if (c->analytics_engine_config) {
        ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:AnalyticsEngineConfiguration", nullptr));
        for (int i = 0; i < c->analytics_engine_config->count; i++)
            ONVIF_CALL_LOGGED(soap_out_tt_config(b, "tt:AnalyticsModule", &c->analytics_engine_config->items[i]));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:AnalyticsEngineConfiguration"));
    }
    if (c->rule_engine_config) {
        ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:RuleEngineConfiguration", nullptr));
        for (int i = 0; i < c->rule_engine_config->count; i++)
            ONVIF_CALL_LOGGED(soap_out_tt_config(b, "tt:Rule", &c->rule_engine_config->items[i]));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:RuleEngineConfiguration"));
    }
    ONVIF_CALL_LOGGED(soap_element_end_out(b, tag));
    return 0;
}

extern "C" int soap_out_tt_transformation(onvif_buf *b, const char *tag, const tt_transformation *t)
{
    NEED(b, tag, t);
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, tag, t->attr));
    if (t->translate)
        ONVIF_CALL_LOGGED(soap_out_tt_vector(b, "tt:Translate", t->translate));
    if (t->scale)
        ONVIF_CALL_LOGGED(soap_out_tt_vector(b, "tt:Scale", t->scale));
    if (t->extension)
        ONVIF_CALL_LOGGED(empty(b, "tt:Extension", nullptr));
    ONVIF_CALL_LOGGED(soap_element_end_out(b, tag));
    return 0;
}

extern "C" int soap_out_tt_cell_layout(onvif_buf *b, const tt_cell_layout *l)
{
    NEED(b, "tt:CellLayout", l);
    char attrs[256] = "";
    if (l->rows)
        onvif_attr_append(attrs, sizeof attrs, "Rows", l->rows);
    if (l->columns)
        onvif_attr_append(attrs, sizeof attrs, "Columns", l->columns);
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:CellLayout", attrs[0] ? attrs : nullptr));
    if (l->transformation)
        ONVIF_CALL_LOGGED(soap_out_tt_transformation(b, "tt:Transformation", l->transformation));
    ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:CellLayout"));
    return 0;
}

extern "C" int soap_out_tt_video_source_config_opts(onvif_buf *b, const char *tag, const tt_video_source_config_opts *o)
{
    NEED(b, tag, o);
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, tag, nullptr));
    if (o->bounds_range) {
        const tt_bounds_range *r = o->bounds_range;
        ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:BoundsRange", nullptr));
        if (r->x_range)
            ONVIF_CALL_LOGGED(soap_out_tt_int_range(b, "tt:XRange", r->x_range));
        if (r->y_range)
            ONVIF_CALL_LOGGED(soap_out_tt_int_range(b, "tt:YRange", r->y_range));
        if (r->width_range)
            ONVIF_CALL_LOGGED(soap_out_tt_int_range(b, "tt:WidthRange", r->width_range));
        if (r->height_range)
            ONVIF_CALL_LOGGED(soap_out_tt_int_range(b, "tt:HeightRange", r->height_range));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:BoundsRange"));
    }
    for (int i = 0; i < o->token_count && o->tokens; i++)
        ONVIF_CALL_LOGGED(soap_element(b, "tt:VideoSourceTokensAvailable", o->tokens[i] ? o->tokens[i] : "", nullptr));
    ONVIF_CALL_LOGGED(soap_element_end_out(b, tag));
    return 0;
}

extern "C" int soap_out_tt_osd_config(onvif_buf *b, const char *tag, const tt_osd_config *c)
{
    NEED(b, tag, c);
    char attrs[256] = "";
    token_attr(attrs, sizeof attrs, c->token);
    // The extension's attribute text is built escaped by its row.
    char *all = nullptr;
    const char *start_attrs = attrs[0] ? attrs : nullptr;
    if (c->attr) {
        size_t n = std::strlen(c->attr) + std::strlen(attrs) + 2;
        all = static_cast<char *>(std::malloc(n));
        if (!all)
            return -1;
        std::snprintf(all, n, "%s %s", c->attr, attrs);
        start_attrs = all;
    }
    int r = soap_element_begin_out(b, tag, start_attrs);
    std::free(all);
    ONVIF_CALL_LOGGED(r);
    if (c->video_source_config_token) {
        char sa[256] = "";
        if (c->video_source_config_token->any_attribute)
            onvif_attr_append(sa, sizeof sa, "any_attribute", c->video_source_config_token->any_attribute);
        ONVIF_CALL_LOGGED(soap_element(b, "tt:VideoSourceConfigurationToken",
                       c->video_source_config_token->item ? c->video_source_config_token->item : "",
                       sa[0] ? sa : nullptr));
    }
    if (c->position) {
        ONVIF_CALL_LOGGED(soap_element(b, "tt:Type", table_text(tt_osd_type_str, c->type), nullptr));
        ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:Position", nullptr));
        ONVIF_CALL_LOGGED(text_if(b, "tt:Type", c->position->type));
        if (c->position->pos)
            ONVIF_CALL_LOGGED(soap_out_tt_vector(b, "tt:Pos", c->position->pos));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:Position"));
    }
    if (c->text_string) {
        const tt_osd_text_string *t = c->text_string;
        ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:TextString", nullptr));
        ONVIF_CALL_LOGGED(text_if(b, "tt:Type", t->type));
        ONVIF_CALL_LOGGED(text_if(b, "tt:DateFormat", t->date_format));
        ONVIF_CALL_LOGGED(text_if(b, "tt:TimeFormat", t->time_format));
        if (t->font_size)
            ONVIF_CALL_LOGGED(soap_element_int_type(b, "tt:FontSize", *t->font_size, nullptr));
        ONVIF_CALL_LOGGED(text_if(b, "tt:FontColor", t->font_color));
        ONVIF_CALL_LOGGED(text_if(b, "tt:BackgroundColor", t->background_color));
        ONVIF_CALL_LOGGED(text_if(b, "tt:PlainText", t->plain_text));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:TextString"));
    }
    if (c->image) {
        ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:Image", nullptr));
        ONVIF_CALL_LOGGED(text_if(b, "tt:ImgPath", c->image->img_path));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:Image"));
    }
    ONVIF_CALL_LOGGED(soap_element_end_out(b, tag));
    return 0;
}

extern "C" int soap_out_tt_osd_config_opts(onvif_buf *b, const char *tag, const tt_osd_config_opts *o)
{
    NEED(b, tag, o);
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, tag, nullptr));
    if (o->max_num) {
        const tt_osd_max_num *m = o->max_num;
        char attrs[160] = "";
        if (m->date_and_time)
            onvif_str_append_chr(attrs, sizeof attrs, "DateAndTime=\"%d\" ", *m->date_and_time);
        if (m->time)
            onvif_str_append_chr(attrs, sizeof attrs, "Time=\"%d\" ", *m->time);
        if (m->date)
            onvif_str_append_chr(attrs, sizeof attrs, "Date=\"%d\" ", *m->date);
        if (m->plain_text)
            onvif_str_append_chr(attrs, sizeof attrs, "PlainText=\"%d\" ", *m->plain_text);
        if (m->image)
            onvif_str_append_chr(attrs, sizeof attrs, "Image=\"%d\" ", *m->image);
        onvif_str_append_chr(attrs, sizeof attrs, "Total=\"%d\"", m->total);
        // The element name keeps its trailing blank in both tags, as clients
        // of this device have always seen it.
        ONVIF_CALL_LOGGED(empty(b, "tt:MaximumNumberOfOSDs ", attrs));
    }
    for (int i = 0; i < o->type_count && o->types; i++)
        ONVIF_CALL_LOGGED(soap_element(b, "tt:Type", table_text(tt_osd_type_str, o->types[i]), nullptr));
    for (int i = 0; i < o->position_option_count && o->position_options; i++)
        ONVIF_CALL_LOGGED(soap_element(b, "tt:PositionOption", o->position_options[i], nullptr));
    if (o->text_option) {
        const tt_osd_text_option *t = o->text_option;
        ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:TextOption", nullptr));
        for (int i = 0; i < t->type_count; i++)
            ONVIF_CALL_LOGGED(soap_element(b, "tt:Type", t->types[i], nullptr));
        if (t->font_size_range)
            ONVIF_CALL_LOGGED(soap_out_tt_int_range(b, "tt:FontSizeRange", t->font_size_range));
        for (int i = 0; i < t->date_format_count; i++)
            ONVIF_CALL_LOGGED(soap_element(b, "tt:DateFormat", t->date_formats[i], nullptr));
        for (int i = 0; i < t->time_format_count; i++)
            ONVIF_CALL_LOGGED(soap_element(b, "tt:TimeFormat", t->time_formats[i], nullptr));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:TextOption"));
    }
    ONVIF_CALL_LOGGED(soap_element_end_out(b, tag));
    return 0;
}

extern "C" int soap_out_tt_ptz_config_by_tag(onvif_buf *b, const char *tag)
{
    if (!b || !tag)
        return -1;
    // The PTZ service's part: nothing without a PTZ capability record.
    return onvif_profile_ptz_configuration(b, tag);
}
