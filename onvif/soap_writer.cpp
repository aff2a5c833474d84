// The reply writers: a growable text buffer and the element writers every
// reply, fault and notification is made of. Text and attribute values that
// come from a request or from stored data are written escaped; the
// server's own ready-made fragments go in unchanged.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "onvif/soap.h"
#include "platform/msg.h"

namespace {

// Builds a reply as one growing string: soap_generate_xml rewinds the context's buffer, then
// writes the envelope, the optional header, the body through a caller's writer, and the closing
// tags. All of it ends in onvif_buf_append_string, which enlarges the buffer as needed, and a
// non-zero result from any step ends the reply. This array caches the namespace declarations for
// every envelope; an empty string means they are not built yet.
char g_ns_decls[2048];

// A tag that starts with '-' suppresses its element, and the element writers then return 0. For a
// container only its own tags vanish; children written by separate calls still appear.
bool skipped(const char *tag) { return tag[0] == '-'; }

int append(onvif_buf *b, const char *s) { return onvif_buf_append_string(b, s, static_cast<int>(std::strlen(s))); }

} // namespace

// The struct must be zeroed or hold a buffer from an earlier call, because the old storage is
// freed first. If the allocation then fails the buffer is left empty, while a bad size leaves the
// old one untouched.
int onvif_create_buf(onvif_buf *b, int size)
{
    if (!b)
        return -1;
    if (size <= 0) {
        ONVIF_LOG(2, "[ONVIF]parameter wrong.");
        return -1;
    }
    std::free(b->start);
    b->start = b->cur = b->end = nullptr;
    char *p = static_cast<char *>(std::calloc(1, static_cast<size_t>(size)));
    if (!p) {
        ONVIF_LOG(3, "[ONVIF]malloc failed.");
        return -1;
    }
    b->start = b->cur = p;
    b->end = p + size;
    return 0;
}

void onvif_free_buf(onvif_buf *b)
{
    if (!b)
        return;
    std::free(b->start);
    b->start = b->cur = b->end = nullptr;
}

// Keeps the text terminated at cur after each append, so start can be read as a C string. A count
// below 1 succeeds before bytes is looked at, so null is allowed with it.
int onvif_buf_append_string(onvif_buf *b, const char *bytes, int n)
{
    if (!b || !b->start)
        return -1;
    if (n < 1)
        return 0;
    if (!bytes)
        return -1;
    size_t used = static_cast<size_t>(b->cur - b->start);
    // Equal is not enough, since the terminator needs a byte too: with 10 bytes left, 9 fit and 10
    // make it grow. The new size is twice the text needed, so 250 bytes used plus 10 more gives
    // 520.
    if (static_cast<size_t>(b->end - b->cur) <= static_cast<size_t>(n)) {
        size_t want = (used + static_cast<size_t>(n)) * 2;
        char *p = static_cast<char *>(std::malloc(want));
        if (!p) {
            ONVIF_LOG(3, "[ONVIF]malloc failed.");
            return -1;
        }
        std::memcpy(p, b->start, used);
        // From here bytes must not point into the old buffer, as it is copied from only below. A
        // failed allocation returned earlier with the old text intact.
        std::free(b->start);
        b->start = p;
        b->cur = p + used;
        b->end = p + want;
    }
    std::memcpy(b->cur, bytes, static_cast<size_t>(n));
    b->cur += n;
    *b->cur = '\0';
    return 0;
}

// Length of the well-formed UTF-8 sequence at p of a character that XML
// allows, or 0.
static size_t xml_char_len(const unsigned char *p)
{
    unsigned c = p[0];
    if (c < 0x80)
        return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') ? 1 : 0;
    size_t n;
    unsigned cp;
    // C0 and C1 could only begin overlong forms, bytes above F4 would pass U+10FFFF, and 80 to BF
    // are continuation bytes; none of these may start a character.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    for (size_t i = 1; i < n; i++) {
        // The terminating zero fails this test as well, so a sequence cut off by the end of the
        // string is not read past it.
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82 and ends as
        // 0x20AC.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Refuses overlong forms, such as E0 80 AF for 0x2F, along with surrogates, values above
    // 0x10FFFF and the two noncharacters XML excludes.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF) ||
        cp == 0xFFFE || cp == 0xFFFF)
        return 0;
    return n;
}

int onvif_buf_append_escaped(onvif_buf *b, const char *text)
{
    if (!text)
        return 0;
    // The five markup characters as references; a byte that is no
    // character XML allows (a control byte, broken UTF-8, say from a
    // character reference of the request) as '?', so the reply stays well
    // formed whatever it echoes.
    const char *run = text;
    // Ordinary characters between run and p are only counted, then copied in one append when a
    // replacement or the end is reached. For "a<b" the appends are "a", "&lt;" and "b".
    const char *p = text;
    for (;;) {
        const char *ref = nullptr;
        size_t step = 1;
        switch (*p) {
        case '&': ref = "&amp;"; break;
        case '<': ref = "&lt;"; break;
        case '>': ref = "&gt;"; break;
        case '"': ref = "&quot;"; break;
        case '\'': ref = "&apos;"; break;
        case '\0': break;
        default:
            step = xml_char_len(reinterpret_cast<const unsigned char *>(p));
            if (step == 0) {
                ref = "?";
                step = 1;
            }
            break;
        }
        if (!ref && *p) {
            p += step;
            continue;
        }
        if (onvif_buf_append_string(b, run, static_cast<int>(p - run)) != 0)
            return -1;
        if (!*p)
            return 0;
        if (append(b, ref) != 0)
            return -1;
        p += step;
        run = p;
    }
}

// Appends formatted text to the string already in buf, which must be terminated; size is that of
// the whole buffer, not of the room left.
int onvif_str_append_chr(char *buf, size_t size, const char *fmt, ...)
{
    if (!buf || size == 0 || !fmt)
        return -1;
    size_t len = strnlen(buf, size);
    if (len >= size - 1) {
        ONVIF_LOG(2, "[ONVIF]len >= buf_size.");
        return -1;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf + len, size - len, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, and a result equal to the room left means the last
    // character was lost to the terminator. In 8 bytes holding "abcde", "xy" fits and "xyz" is
    // refused.
    if (n < 0 || static_cast<size_t>(n) >= size - len) {
        buf[len] = '\0';   // nothing half-written
        ONVIF_LOG(2, "[ONVIF]len >= buf_size.");
        return -1;
    }
    return 0;
}

// Adds one name="value" pair and a trailing space, so that calls can follow each other to build
// the attrs text of an element. Only the value is escaped; the name goes in as given.
int onvif_attr_append(char *buf, size_t size, const char *name, const char *value)
{
    if (!buf || !name || !value)
        return -1;
    onvif_buf tmp{};
    if (onvif_create_buf(&tmp, 256) != 0)
        return -1;
    // Escaping can make the value several times longer, so it goes through a growing buffer before
    // the fixed one is checked for room.
    int r = onvif_buf_append_escaped(&tmp, value);
    if (r == 0)
        r = onvif_str_append_chr(buf, size, "%s=\"%s\" ", name, tmp.start);
    onvif_free_buf(&tmp);
    return r;
}

int soap_element_begin_out(onvif_buf *b, const char *tag, const char *attrs)
{
    if (!b || !tag) {
        ONVIF_LOG(2, "[ONVIF]xml_buf == NULL || tag == NULL.");
        return -1;
    }
    if (skipped(tag))
        return 0;
    if (append(b, "<") || append(b, tag))
        return -1;
    // Attributes go in unescaped, so values from outside must have come through onvif_attr_append.
    if (attrs && attrs[0] && (append(b, " ") || append(b, attrs)))
        return -1;
    return append(b, ">");
}

int soap_element_end_out(onvif_buf *b, const char *tag)
{
    if (!b || !tag) {
        ONVIF_LOG(2, "[ONVIF]xml_buf == NULL || tag == NULL.");
        return -1;
    }
    if (skipped(tag))
        return 0;
    return append(b, "</") || append(b, tag) || append(b, ">") ? -1 : 0;
}

int soap_element(onvif_buf *b, const char *tag, const char *text, const char *attrs)
{
    if (!b || !tag) {
        ONVIF_LOG(2, "[ONVIF]xml_buf == NULL || tag == NULL.");
        return -1;
    }
    // Needed besides the checks in the begin and end writers: without it their tags would vanish
    // but the text would still be written.
    if (skipped(tag))
        return 0;
    // Null text gives an empty element with both tags.
    if (soap_element_begin_out(b, tag, attrs) || onvif_buf_append_escaped(b, text))
        return -1;
    return soap_element_end_out(b, tag);
}

// Unlike soap_element it writes the content as it stands, so the fragment must already be
// well-formed XML with its values escaped.
int soap_element_fragment(onvif_buf *b, const char *tag, const char *fragment, const char *attrs)
{
    if (!b || !tag) {
        ONVIF_LOG(2, "[ONVIF]xml_buf == NULL || tag == NULL.");
        return -1;
    }
    if (skipped(tag))
        return 0;
    if (soap_element_begin_out(b, tag, attrs) || (fragment && append(b, fragment)))
        return -1;
    return soap_element_end_out(b, tag);
}

int soap_element_int_type(onvif_buf *b, const char *tag, int value, const char *attrs)
{
    // The longest int, -2147483648, takes 11 characters and the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return soap_element(b, tag, text, attrs);
}

int soap_element_bool_type(onvif_buf *b, const char *tag, int flag, const char *attrs)
{
    return soap_element(b, tag, flag ? "true" : "false", attrs);
}

int onvif_build_ns_decls(void)
{
    // Starting from an empty string lets the function be called again after onvif_ns_table has
    // changed.
    g_ns_decls[0] = '\0';
    // The table ends at its first empty prefix or at ONVIF_NS_ROWS. No space goes before the first
    // entry, because soap_element_begin_out adds one after the tag.
    for (int i = 0; i < ONVIF_NS_ROWS && onvif_ns_table[i].prefix[0]; i++) {
        if (onvif_str_append_chr(g_ns_decls, sizeof g_ns_decls, "%sxmlns:%s=\"%s\"", i ? " " : "",
                                 onvif_ns_table[i].prefix, onvif_ns_table[i].uri) != 0)
            return -1;
    }
    return 0;
}

const char *onvif_ns_decls(void)
{
    if (!g_ns_decls[0])
        onvif_build_ns_decls();
    return g_ns_decls;
}

int soap_envelope_begin_out(onvif_buf *b)
{
    if (!b || !b->start)
        return -1;
    // Drops the previous text but keeps the storage, so this must be the first write of a reply.
    b->cur = b->start;
    *b->cur = '\0';
    if (append(b, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"))
        return -1;
    return soap_element_begin_out(b, "SOAP-ENV:Envelope", onvif_ns_decls());
}

int soap_envelope_end_out(onvif_buf *b)
{
    return soap_element_end_out(b, "SOAP-ENV:Envelope") || append(b, "\r\n") ? -1 : 0;
}

int soap_body_begin_out(onvif_buf *b) { return soap_element_begin_out(b, "SOAP-ENV:Body", nullptr); }
int soap_body_end_out(onvif_buf *b) { return soap_element_end_out(b, "SOAP-ENV:Body"); }

int soap_out_wsa_endpoint_reference(onvif_buf *b, const char *tag, const char *address)
{
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, tag, nullptr));
    ONVIF_CALL_LOGGED(soap_element(b, "wsa:Address", address, nullptr));
    // Written as an empty element.
    ONVIF_CALL_LOGGED(soap_element(b, "wsa:ReferenceProperties", nullptr, nullptr));
    ONVIF_CALL_LOGGED(soap_element(b, "wsa:PortType", "ttl", nullptr));
    return soap_element_end_out(b, tag);
}

int soap_out_wsa5_endpoint_reference(onvif_buf *b, const char *tag, const char *address)
{
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, tag, nullptr));
    ONVIF_CALL_LOGGED(soap_element(b, "wsa5:Address", address, nullptr));
    return soap_element_end_out(b, tag);
}

int soap_putheader(onvif_buf *b, const soap *s)
{
    if (!b || !s)
        return -1;
    // The order must match the H_ constants of the first 15 header slots, since one index picks
    // both tag and value. Other slots, the token fields included, are not echoed.
    static const char *const k_tags[15] = {
        "wsa:MessageID", "wsa:RelatesTo", "wsa:From", "wsa:ReplyTo", "wsa:FaultTo", "wsa:To", "wsa:Action",
        "wsdd:AppSequence", "wsa5:MessageID", "wsa5:RelatesTo", "wsa5:From", "wsa5:ReplyTo", "wsa5:FaultTo",
        "wsa5:To", "wsa5:Action",
    };
    const char *must = "SOAP-ENV:mustUnderstand=\"true\"";
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, "SOAP-ENV:Header", nullptr));
    for (int i = 0; i < 15; i++) {
        const char *v = s->header[i];
        // soap_init zeroes the slots, so those the request left unset stay out of the reply.
        if (!v[0])
            continue;
        switch (i) {
        // Endpoint headers carry their address in a child element, so they cannot be written as
        // plain text like the message identifiers.
        case H_WSA_FROM: case H_WSA_REPLY_TO: case H_WSA_FAULT_TO:
            ONVIF_CALL_LOGGED(soap_out_wsa_endpoint_reference(b, k_tags[i], v));
            break;
        case H_WSA5_FROM: case H_WSA5_REPLY_TO: case H_WSA5_FAULT_TO:
            ONVIF_CALL_LOGGED(soap_out_wsa5_endpoint_reference(b, k_tags[i], v));
            break;
        case H_WSA_TO: case H_WSA_ACTION: case H_WSA5_TO: case H_WSA5_ACTION:
            ONVIF_CALL_LOGGED(soap_element(b, k_tags[i], v, must));
            break;
        default:
            ONVIF_CALL_LOGGED(soap_element(b, k_tags[i], v, nullptr));
            break;
        }
    }
    return soap_element_end_out(b, "SOAP-ENV:Header");
}

// Nests the second subcode inside the first. The fault of onvif_auth_fault becomes a Code with
// Value SOAP-ENV:Sender, a Subcode with Value ter:NotAuthorized, and a Reason with the text
// "Authority failure".
int soap_out_env_fault(onvif_buf *b, const soap_fault_data *f)
{
    if (!b || !f || !f->soap_env_value)
        return -1;
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, "SOAP-ENV:Fault", nullptr));
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, "SOAP-ENV:Code", nullptr));
    ONVIF_CALL_LOGGED(soap_element(b, "SOAP-ENV:Value", f->soap_env_value, nullptr));
    if (f->soap_env_subcode_1) {
        ONVIF_CALL_LOGGED(soap_element_begin_out(b, "SOAP-ENV:Subcode", nullptr));
        ONVIF_CALL_LOGGED(soap_element(b, "SOAP-ENV:Value", f->soap_env_subcode_1, nullptr));
        if (f->soap_env_subcode_2) {
            ONVIF_CALL_LOGGED(soap_element_begin_out(b, "SOAP-ENV:Subcode", nullptr));
            ONVIF_CALL_LOGGED(soap_element(b, "SOAP-ENV:Value", f->soap_env_subcode_2, nullptr));
            ONVIF_CALL_LOGGED(soap_element_end_out(b, "SOAP-ENV:Subcode"));
        }
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "SOAP-ENV:Subcode"));
    }
    ONVIF_CALL_LOGGED(soap_element_end_out(b, "SOAP-ENV:Code"));
    if (f->soap_env_reason) {
        ONVIF_CALL_LOGGED(soap_element_begin_out(b, "SOAP-ENV:Reason", nullptr));
        ONVIF_CALL_LOGGED(soap_element(b, "SOAP-ENV:Text", f->soap_env_reason, "xml:lang=\"en\""));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "SOAP-ENV:Reason"));
    }
    return soap_element_end_out(b, "SOAP-ENV:Fault");
}

// Passes data to the writer uninterpreted, so the two must agree on its type. After a failure the
// buffer holds a cut-off document that must not be sent; a later fault overwrites it from the
// start.
int soap_generate_xml(soap_body_writer writer, soap *s, void *data)
{
    if (!s || !writer)
        return -1;
    onvif_buf *b = &s->xml_buf;
    if (soap_envelope_begin_out(b) != 0 || (s->header_flag && soap_putheader(b, s) != 0) ||
        soap_body_begin_out(b) != 0 || writer(b, data) != 0 || soap_body_end_out(b) != 0 ||
        soap_envelope_end_out(b) != 0) {
        ONVIF_LOG(2, "[ONVIF]write xml msg failed.");
        return -1;
    }
    return 0;
}

int soap_xsd_duration2s(int64_t ms, char *out, size_t size)
{
    if (!out || size == 0)
        return -1;
    bool neg = ms < 0;
    // Negating in unsigned arithmetic also handles the smallest int64_t, whose positive value does
    // not fit the signed type.
    uint64_t v = neg ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
    // 93784005 ms splits into 5 ms and 93784 s, then 1 day and 7384 s, which is 2 h 3 min 4 s:
    // "P1DT2H3M4.005S".
    uint64_t milli = v % 1000, sec = v / 1000;
    uint64_t days = sec / 86400, rest = sec % 86400;
    unsigned h = static_cast<unsigned>(rest / 3600), m = static_cast<unsigned>(rest % 3600 / 60),
             s = static_cast<unsigned>(rest % 60);
    char day[32] = "", time[48] = "";
    if (days)
        std::snprintf(day, sizeof day, "%" PRIu64 "D", days);
    // The T part is left out for whole days, as a T must be followed by a time: 86400000 gives
    // "P1D". Zero still needs one field and gives "PT0S"; 500 gives "PT0H0M0.500S".
    if (milli)
        std::snprintf(time, sizeof time, "T%uH%uM%u.%03uS", h, m, s, static_cast<unsigned>(milli));
    else if (rest)
        std::snprintf(time, sizeof time, "T%uH%uM%uS", h, m, s);
    else if (!days)
        std::snprintf(time, sizeof time, "T0S");
    int n = std::snprintf(out, size, "%sP%s%s", neg ? "-" : "", day, time);
    // A result that does not fit returns -1, with out holding the shortened text.
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : 0;
}

int soap_xsd_duration2_only_sec(int64_t ms, char *out, size_t size)
{
    if (!out || size == 0)
        return -1;
    bool neg = ms < 0;
    uint64_t v = neg ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
    // Gives the whole length in seconds without splitting off days, and drops the milliseconds:
    // 90000000 becomes "PT90000S" and -1500 becomes "-PT1S".
    int n = std::snprintf(out, size, "%sPT%" PRIu64 "S", neg ? "-" : "", v / 1000);
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : 0;
}
