// Reading a request's body span: every start tag in turn with its text.
#pragma once

#include <cstdlib>

#include "onvif/soap.h"
#include "platform/msg.h"

namespace onvif_body {

// Calls fn(tag, text) for every start tag of the body (a container's text is
// what stands before its first child). 0, or -1 without a body span
// ("[ONVIF]soap request content is NULL.") or on a reader error.
template <typename F>
int each_tag(soap *s, size_t size, F fn)
{
    if (!s->body_start || !s->body_end || s->body_end < s->body_start) {
        ONVIF_LOG(2, "[ONVIF]soap request content is NULL.");
        return -1;
    }
    size_t len = static_cast<size_t>(s->body_end - s->body_start);
    const char *cur = s->body_start;
    char tag[SOAP_TAG_SIZE];
    char *text = static_cast<char *>(std::calloc(1, size));
    if (!text)
        return -1;
    int r = 0;
    for (;;) {
        int end = soap_get_tag(s->body_start, len, &cur, tag, sizeof tag);
        if (end < 0 || !tag[0])
            break;
        if (tag[0] == '/')
            continue;
        if (soap_parse_element_value(s->body_start, len, &cur, end, text, size) != 0) {
            r = -1;
            break;
        }
        fn(tag, text);
    }
    std::free(text);
    return r;
}

// The same for the elements named `name` (any prefix) only: fn(text).
template <typename F>
int each_element(soap *s, const char *name, size_t size, F fn)
{
    return each_tag(s, size, [&](const char *tag, const char *text) {
        if (soap_tag_compare(tag, name))
            fn(text);
    });
}

} // namespace onvif_body
