// Bytes as a received SOAP request: the envelope parse, then every reader
// primitive walked over the request element's span (and over the whole
// input), each bounded by its length. Nothing may read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "onvif/soap.h"
#include "platform/msg.h"

namespace {

void walk(const char *start, size_t len)
{
    const char *cur = start;
    char tag[SOAP_TAG_SIZE], text[128];
    for (int guard = 0; guard < 4096; guard++) {
        const char *before = cur;
        int e = soap_get_tag(start, len, &cur, tag, sizeof tag);
        if (cur < start || cur > start + len)
            std::abort();
        if (e < 0 || cur == before)
            break;
        const char *attr_cur = cur;
        char names[2][16] = {"Type", "token"};
        char values[2][64];
        soap_parse_element_attr_out_len(start, len, &attr_cur, 2, &names[0][0], 16, &values[0][0], 64);
        if (attr_cur < start || attr_cur > start + len)
            std::abort();
        if (soap_parse_element_value(start, len, &cur, e, text, sizeof text) == 0) {
            int64_t ms;
            soap_xsd_s2duration(text, &ms);
            onvif_parse_datetime(text);
        }
        if (cur < start || cur > start + len)
            std::abort();
    }
    cur = start;
    while (soap_get_char(start, len, &cur) >= 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (msg_set_debug_level(LOG_ONVIF, 9), true);
    (void)quiet;
    // A copy of exactly the input's size: a read past it is a fault the
    // sanitizers see.
    std::vector<char> in(data, data + size);
    const char *start = in.empty() ? "" : in.data();
    static soap *s = new_soap();
    soap_init(s);
    if (soap_xml_parse(s, start, size) == 0 && s->body_start) {
        const char *end = s->body_end ? s->body_end : start + size;
        if (s->body_start < start || end > start + size || end < s->body_start)
            std::abort();
        walk(s->body_start, static_cast<size_t>(end - s->body_start));
    }
    walk(start, size);
    char out[SOAP_TAG_SIZE];
    soap_rearrange_tag(s->request_tag, out);
    return 0;
}
