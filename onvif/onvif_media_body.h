// Reading media requests: every tag of the body in turn, closing tags
// included, with the attributes a row asks for and the element's text; and
// the small helpers the media rows share.
#pragma once

#include <cstdlib>
#include <cstring>

#include "onvif/onvif_media.h"
#include "onvif/soap.h"
#include "platform/jso.h"
#include "platform/msg.h"

namespace onvif_media {

enum { ATTR_VALUE_SIZE = 2048, ATTR_MAX = 4, ATTR_NAME_SIZE = 24 };

struct tag_attrs {
    int count = 0;   // of the names asked for
    bool present = false;   // the tag carries attributes at all
    char names[ATTR_MAX][ATTR_NAME_SIZE] = {};
    char *values = nullptr;   // ATTR_MAX x ATTR_VALUE_SIZE
    const char *get(const char *name) const
    {
        for (int i = 0; i < count; i++)
            if (std::strcmp(names[i], name) == 0)
                return values + i * ATTR_VALUE_SIZE;
        return "";
    }
};

// fn(tag, attrs, text) for every tag, closing ones ("/..." with empty text)
// included; returns -1 as soon as fn does, on a reader error or an overlong
// text or attribute, and without a body span.
template <typename F>
int each_tag_attrs(soap *s, size_t text_size, std::initializer_list<const char *> wanted, F fn)
{
    if (!s->body_start || !s->body_end || s->body_end < s->body_start) {
        ONVIF_LOG(2, "[ONVIF]soap request content is NULL.");
        return -1;
    }
    size_t len = static_cast<size_t>(s->body_end - s->body_start);
    const char *cur = s->body_start;
    char tag[SOAP_TAG_SIZE];
    tag_attrs a;
    for (const char *w : wanted)
        if (a.count < ATTR_MAX)
            std::snprintf(a.names[a.count++], ATTR_NAME_SIZE, "%s", w);
    char *text = static_cast<char *>(std::calloc(1, text_size));
    a.values = static_cast<char *>(std::calloc(ATTR_MAX, ATTR_VALUE_SIZE));
    int r = text && a.values ? 0 : -1;
    while (r == 0) {
        int end = soap_get_tag(s->body_start, len, &cur, tag, sizeof tag);
        if (end < 0 || !tag[0])
            break;
        text[0] = '\0';
        for (int i = 0; i < ATTR_MAX; i++)
            a.values[i * ATTR_VALUE_SIZE] = '\0';
        a.present = false;
        if (tag[0] != '/') {
            if (end == ' ' || end == '\t' || end == '\r' || end == '\n') {
                const char *save = cur;
                int e2 = soap_parse_element_attr_out_len(s->body_start, len, &cur, a.count, &a.names[0][0],
                                                         ATTR_NAME_SIZE, a.values, ATTR_VALUE_SIZE);
                if (e2 < 0) {
                    r = -1;
                    break;
                }
                // An element whose start tag holds only blanks has no attributes.
                for (const char *p = save; p < cur; p++)
                    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n' && *p != '>' && *p != '/')
                        a.present = true;
                end = e2;
            }
            if (soap_parse_element_value(s->body_start, len, &cur, end, text, text_size) != 0) {
                r = -1;
                break;
            }
        }
        if (fn(tag, a, text) != 0)
            r = -1;
    }
    std::free(text);
    std::free(a.values);
    return r;
}

inline bool is(const char *tag, const char *name) { return soap_tag_compare(tag, name) == 1; }

// The last element `name` (any prefix), cut to `keep` characters; "" when
// none. 0, or -1 on a reader error or without a body span.
int last_element(soap *s, const char *name, char *out, size_t keep);
// The same for an argument a request may leave out: no body span reads as
// no element.
inline int optional_element(soap *s, const char *name, char *out, size_t keep)
{
    out[0] = '\0';
    return !s->body_start || !s->body_end ? 0 : last_element(s, name, out, keep);
}
// The first one.
int first_element(soap *s, const char *name, char *out, size_t keep);

// Records that a request failed without a fault of its own (HTTP 500).
inline int fail_plain(soap *) { return -1; }

// Integer member of a JSON object (decimal texts too): 0 or -1.
inline int member_int(json_object *o, const char *key, int *out)
{
    int64_t v = 0;
    if (!o || jso_obj_get_int(o, key, &v) != 0)
        return -1;
    *out = static_cast<int>(v);
    return 0;
}

// The first member of a JSON object (the section the request named first).
json_object *first_member(json_object *obj, const char **key);

} // namespace onvif_media
