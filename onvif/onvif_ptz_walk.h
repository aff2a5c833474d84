// The PTZ rows' walk over a request body: tag by tag (end tags included, the
// caller skips what it does not name), element texts, and the x/y attributes
// of vector elements such as <tt:PanTilt x="0.1" y="0.2" space="..."/>.
#pragma once

#include <cstddef>
#include <cstring>

#include "onvif/onvif_ptz.h"
#include "onvif/soap.h"
#include "platform/msg.h"

enum { PTZ_WALK_DONE = -2, PTZ_WALK_ERROR = -3 };

struct ptz_walk {
    const char *start;
    size_t len;
    const char *cur;
};

// 0, or -1 without a body span (nothing recorded: HTTP 500 without body).
inline int ptz_walk_begin(soap *s, ptz_walk *w)
{
    if (!s->body_start || !s->body_end) {
        ONVIF_LOG(2, "[ONVIF]soap request content is NULL.");
        return -1;
    }
    if (s->body_end < s->body_start) {
        ONVIF_LOG(2, "[ONVIF]request_len < 0.");
        return -1;
    }
    w->start = s->body_start;
    w->len = static_cast<size_t>(s->body_end - s->body_start);
    w->cur = s->body_start;
    return 0;
}

// The next tag's name into out; returns the byte that ended the name, or
// PTZ_WALK_DONE at the end of the body, or PTZ_WALK_ERROR.
inline int ptz_walk_next(ptz_walk *w, char *out, size_t size)
{
    int end = soap_get_tag(w->start, w->len, &w->cur, out, size);
    if (!out[0])
        return PTZ_WALK_DONE;
    if (end < 0) {
        ONVIF_LOG(2, "[ONVIF]soap_get_tag failed");
        return PTZ_WALK_ERROR;
    }
    return end;
}

// The whole walk: on_tag(w, tag, end) for every tag, end tags included; it
// returns 0 to go on, anything else ends the walk with that value. 0 at the
// end of the body; -1 without a body span or on a reader error.
template <typename OnTag> int ptz_walk_tags(soap *s, OnTag &&on_tag)
{
    ptz_walk w;
    if (ptz_walk_begin(s, &w) != 0)
        return -1;
    char tag[128];
    int end;
    while ((end = ptz_walk_next(&w, tag, sizeof tag)) != PTZ_WALK_DONE) {
        if (end == PTZ_WALK_ERROR)
            return -1;
        int r = on_tag(w, static_cast<const char *>(tag), end);
        if (r != 0)
            return r;
    }
    return 0;
}

// The same over the start tags only.
template <typename OnTag> int ptz_walk_start_tags(soap *s, OnTag &&on_tag)
{
    return ptz_walk_tags(s, [&](ptz_walk &w, const char *tag, int end) -> int {
        return tag[0] == '/' ? 0 : on_tag(w, tag, end);
    });
}

inline int ptz_walk_value(ptz_walk *w, int end, char *out, size_t size)
{
    return soap_parse_element_value(w->start, w->len, &w->cur, end, out, size);
}

// The attributes of the element whose name ended with `end`: a vector's x
// and y (absent: 0.0; no number: left as they were). The element counts only
// when it has attributes; returns 1 when it had, 0 when not, -1 on a reader
// error.
inline int ptz_walk_vector(ptz_walk *w, int end, float *x, float *y)
{
    if (end != ' ' && end != '\t' && end != '\n' && end != '\r')
        return 0;
    char names[3][8] = {"x", "y", "space"};
    char values[3][128];
    if (soap_parse_element_attr_out_len(w->start, w->len, &w->cur, 3, &names[0][0], sizeof names[0], &values[0][0],
                                        sizeof values[0]) < 0)
        return -1;
    float v;
    if (x && onvif_string_to_float(values[0], &v) == 0)
        *x = v;
    if (y && onvif_string_to_float(values[1], &v) == 0)
        *y = v;
    return 1;
}

// A token attribute ("token"), the same way.
inline int ptz_walk_token_attr(ptz_walk *w, int end, char *out, size_t size)
{
    out[0] = '\0';
    if (end != ' ' && end != '\t' && end != '\n' && end != '\r')
        return 0;
    char names[2][64] = {"token", "anyAttribute"};
    static char values[2][2048];
    if (soap_parse_element_attr_out_len(w->start, w->len, &w->cur, 2, &names[0][0], sizeof names[0], &values[0][0],
                                        sizeof values[0]) < 0)
        return -1;
    std::snprintf(out, size, "%s", values[0]);
    return 1;
}

// An element's text cut to `keep` characters (read into a larger buffer).
inline int ptz_walk_text_cut(ptz_walk *w, int end, char *out, size_t keep)
{
    char v[256];
    if (ptz_walk_value(w, end, v, sizeof v) != 0) {
        ONVIF_LOG(2, "[ONVIF]soap_parse_element_value failed");
        return -1;
    }
    v[keep] = '\0';
    std::memcpy(out, v, keep + 1);
    return 0;
}
