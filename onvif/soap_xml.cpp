// The streaming XML reader of SOAP requests: every primitive reads through a
// cursor bounded by the start and the length of the received text, and
// `soap_xml_parse` walks an envelope once, filling the context's header
// slots, the request tag and the span of the request element's content.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "onvif/soap.h"
#include "platform/msg.h"

// Pulls header text and the request element out of SOAP text without building a tree, and maps the
// sender's own prefixes to those in this table. `soap_get_tag` returns the byte that ended a tag
// name, and `soap_parse_element_value` uses it to tell whether attributes, text or a closing '>'
// come next. Namespace declarations go into file-level variables that `soap_xml_parse` resets at
// its start and `soap_rearrange_tag` reads at its end, so two parses must not overlap. Extra rows
// have to be appended before the parse that should recognise them. Durations are converted
// separately, from text already extracted.
onvif_ns_row onvif_ns_table[ONVIF_NS_ROWS] = {
    {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope"},
    {"SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding"},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance"},
    {"xsd", "http://www.w3.org/2001/XMLSchema"},
    {"wsa", "http://schemas.xmlsoap.org/ws/2004/08/addressing"},
    {"wsdd", "http://schemas.xmlsoap.org/ws/2005/04/discovery"},
    {"chan", "http://schemas.microsoft.com/ws/2005/02/duplex"},
    {"wsse", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"},
    {"wsu", "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"},
    {"wsa5", "http://www.w3.org/2005/08/addressing"},
    {"xmime", "http://tempuri.org/xmime.xsd"},
    {"xop", "http://www.w3.org/2004/08/xop/include"},
    {"wsrfbf", "http://docs.oasis-open.org/wsrf/bf-2"},
    {"wstop", "http://docs.oasis-open.org/wsn/t-1"},
    {"wsrfr", "http://docs.oasis-open.org/wsrf/r-2"},
    {"wsnt", "http://docs.oasis-open.org/wsn/b-2"},
    {"tt", "http://www.onvif.org/ver10/schema"},
    {"ter", "http://www.onvif.org/ver10/error"},
    {"tns1", "http://www.onvif.org/ver10/topics"},
    {"tds", "http://www.onvif.org/ver10/device/wsdl"},
    {"tmd", "http://www.onvif.org/ver10/deviceIO/wsdl"},
    {"trt", "http://www.onvif.org/ver10/media/wsdl"},
    {"tev", "http://www.onvif.org/ver10/events/wsdl"},
    {"tdn", "http://www.onvif.org/ver10/network/wsdl"},
    {"timg", "http://www.onvif.org/ver20/imaging/wsdl"},
    {"trp", "http://www.onvif.org/ver10/replay/wsdl"},
    {"tan", "http://www.onvif.org/ver20/analytics/wsdl"},
};

namespace {

// One declaration whose prefix differs from the table's: the sender's prefix and the row its URI
// matched. The row number is a byte, so the table must not grow past 256 rows.
struct received_ns {
    uint8_t index;
    char prefix[16];
};
uint8_t g_recv_count;
received_ns g_recv_ns[ONVIF_NS_ROWS];
// Row of the default namespace declared on the request element, or -1 when there is none.
int g_default_ns = -1;
// One-shot requests to the next `soap_parse_element_attr` call: global records prefixed
// declarations, local records a default one. With both off, attributes are read and dropped.
bool g_switch_global, g_switch_local;

// Takes an int so that the -1 of a finished read can be passed in and simply counts as no space.
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A NUL byte ends the text even when `len` reaches further, so the length may cover a whole
// receive buffer.
bool at_end(const char *start, size_t len, const char *cur)
{
    return cur < start || cur >= start + len || *cur == '\0';
}

// The byte under the cursor without moving, or -1.
int peek(const char *start, size_t len, const char *cur)
{
    // The cast keeps bytes from 0x80 up positive; as plain signed chars they could be mistaken for
    // the -1 that means the end.
    return at_end(start, len, cur) ? -1 : static_cast<unsigned char>(*cur);
}

// Reads one attribute list; `on_attr` sees each decoded name and value.
template <typename F>
int read_attrs(const char *start, size_t len, const char **cur, F on_attr)
{
    // A name over 63 bytes or a value over 127 makes `soap_add_char` fail, and the whole list is
    // then refused rather than cut short.
    char name[64], value[128];
    for (;;) {
        int c = soap_get_char(start, len, cur);
        while (c >= 0 && is_space(c))
            c = soap_get_char(start, len, cur);
        if (c < 0 || c == '<')
            return -1;
        if (c == '>')
            return '>';
        // The list ends in "/>" or "?>". The '/' or '?' is returned so the caller knows the
        // element has no content.
        if (c == '/' || c == '?') {
            if (peek(start, len, *cur) != '>')
                return -1;
            return c;   // the cursor stays on the '>'
        }
        char *o = name;
        for (;;) {
            if (c == '&')
                c = soap_get_entity(start, len, cur);
            if (c < 0 || soap_add_char(c, &o, name, sizeof name) != 0)
                return -1;
            // The delimiter is looked at without being consumed, because the code after the loop
            // has to read the '=' or the spaces before it itself.
            c = peek(start, len, *cur);
            if (c < 0)
                return -1;
            if (is_space(c) || c == '=' || c == '/' || c == '>' || c == '?')
                break;
            soap_get_char(start, len, cur);
        }
        c = soap_get_char(start, len, cur);
        while (c >= 0 && is_space(c))
            c = soap_get_char(start, len, cur);
        if (c != '=')
            return -1;
        c = soap_get_char(start, len, cur);
        while (c >= 0 && is_space(c))
            c = soap_get_char(start, len, cur);
        if (c < 0)
            return -1;
        char *v = value;
        *v = '\0';
        // Inside quotes only the same quote character ends the value, so "it's" in double quotes
        // keeps its apostrophe.
        if (c == '"' || c == '\'') {
            int q = c;
            for (;;) {
                c = soap_get_char(start, len, cur);
                if (c < 0)
                    return -1;
                if (c == q)
                    break;
                // The quote test comes before decoding, so a quote written as `&quot;` is stored
                // as data and does not end the value.
                if (c == '&')
                    c = soap_get_entity(start, len, cur);
                if (c < 0 || soap_add_char(c, &v, value, sizeof value) != 0)
                    return -1;
            }
        } else {
            for (;;) {
                if (c == '&')
                    c = soap_get_entity(start, len, cur);
                if (c < 0 || soap_add_char(c, &v, value, sizeof value) != 0)
                    return -1;
                // An unquoted value stops in front of its delimiter; a '>' or '/' left there is
                // what the next round of the outer loop needs to see the end of the list.
                c = peek(start, len, *cur);
                if (c < 0)
                    return -1;
                if (is_space(c) || c == '=' || c == '/' || c == '>')
                    break;
                soap_get_char(start, len, cur);
            }
        }
        on_attr(name, value);
    }
}

// A leading '/' is ignored by the comparison, so callers that care must tell start tags from end
// tags by looking at `tag[0]`.
bool name_is(const char *tag, const char *wanted) { return soap_tag_compare(tag, wanted) == 1; }

// Finds the header slot for a tag, or -1. Prefixes are compared as written, not through the
// declared URIs. The four credential names carry no prefix in the list, so "wsse:Nonce" and
// "Nonce" both match.
int slot_of_named(const char *tag)
{
    static const struct {
        const char *name;
        int slot;
    } k_exact[] = {
        {"wsa:MessageID", H_WSA_MSG_ID}, {"wsa:To", H_WSA_TO}, {"wsa:Action", H_WSA_ACTION},
        {"wsdd:AppSequence", H_WSDD_APP_SEQUENCE}, {"wsa5:MessageID", H_WSA5_MSG_ID}, {"wsa5:To", H_WSA5_TO},
        {"wsa5:Action", H_WSA5_ACTION}, {"Username", H_USERNAME}, {"Password", H_PASSWORD},
        {"Nonce", H_NONCE}, {"Created", H_CREATED},
    };
    for (const auto &e : k_exact) {
        // The addressing names count only with their prefix here; the
        // prefix-free fallback comes after the endpoint references.
        if (std::strchr(e.name, ':') && !std::strchr(tag, ':'))
            continue;
        if (name_is(tag, e.name))
            return e.slot;
    }
    return -1;
}

void set_slot(soap *s, int slot, const char *text)
{
    std::snprintf(s->header[slot], SOAP_SLOT_SIZE, "%.127s", text);
}

// Reads the next tag; when it matches `wanted`, its text into the slot.
int read_child_into(soap *s, const char *start, size_t len, const char **cur, const char *wanted, int slot)
{
    char tag[SOAP_TAG_SIZE], text[SOAP_SLOT_SIZE];
    int e = soap_get_tag(start, len, cur, tag, sizeof tag);
    if (e < 0)
        return -1;
    // Another tag here is not an error: it has been consumed, the slot stays as it was and the
    // caller goes on from behind it.
    if (!name_is(tag, wanted) || tag[0] == '/')
        return 0;
    if (soap_parse_element_value(start, len, cur, e, text, sizeof text) != 0)
        return -1;
    // Slots numbered below H_USERNAME take the newest text; from H_USERNAME on, the first text
    // stored is kept.
    if (s->header[slot][0] == '\0' || slot < H_USERNAME)
        set_slot(s, slot, text);
    return 0;
}

// Visits the tags up to the closing Header tag in one flat loop, with no regard to depth. That is
// how a Username nested inside other elements is reached: its parents match no slot and the loop
// just moves on to the next tag. Returns -1 if the text ends before the Header closes.
int parse_header(soap *s, const char *start, size_t len, const char **cur)
{
    char tag[SOAP_TAG_SIZE], text[SOAP_SLOT_SIZE];
    for (;;) {
        int e = soap_get_tag(start, len, cur, tag, sizeof tag);
        if (e < 0)
            return -1;
        if (tag[0] == '/') {
            if (name_is(tag, "Header"))
                return 0;
            continue;
        }
        if (tag[0] == '?' || tag[0] == '!' || tag[0] == '\0')
            continue;
        bool password = name_is(tag, "Password");
        // The Type attribute has to be taken here, because `soap_parse_element_value` would read
        // the attributes and drop them. A space after the tag name is the sign that attributes may
        // follow.
        if (password && is_space(e)) {
            char type[128] = "";
            int r = soap_parse_element_attr_out_len(start, len, cur, 1, "Type", 5, type, sizeof type);
            if (r < 0)
                return -1;
            size_t tl = std::strlen(type);
            // The suffix "#PasswordText" is 13 characters long, and the length test keeps `type +
            // tl - 13` from pointing before the buffer when the type is shorter.
            s->password_plain = tl >= 13 && std::strcmp(type + tl - 13, "#PasswordText") == 0;
            // The attribute list is used up now, so the value reader must get the byte that ended
            // the list. Handing it the original space would make it parse attributes again, inside
            // the text.
            e = r == '>' ? '>' : '/';
        }
        if (soap_parse_element_value(start, len, cur, e, text, sizeof text) != 0)
            return -1;
        if (text[0] == '\0')
            continue;
        int slot = slot_of_named(tag);
        if (slot >= 0) {
            // A repeated element overwrites the earlier text here, unlike the fallback below,
            // which fills empty slots.
            set_slot(s, slot, text);
            continue;
        }
        const bool prefixed = std::strchr(tag, ':') != nullptr;
        // For the reference elements the stored text comes from the tag that follows, not from
        // `text`.
        if (prefixed && name_is(tag, "wsa:RelatesTo")) {
            if (read_child_into(s, start, len, cur, "wsa:Relationship", H_WSA_RELATES_TO) != 0)
                return -1;
        } else if (prefixed && name_is(tag, "wsa5:RelatesTo")) {
            if (read_child_into(s, start, len, cur, "wsa5:RelatesToType", H_WSA5_RELATES_TO) != 0)
                return -1;
        } else if (prefixed && name_is(tag, "wsa:From")) {
            if (read_child_into(s, start, len, cur, "wsa:Address", H_WSA_FROM) != 0)
                return -1;
        } else if (prefixed && name_is(tag, "wsa:ReplyTo")) {
            if (read_child_into(s, start, len, cur, "wsa:Address", H_WSA_REPLY_TO) != 0)
                return -1;
        } else if (prefixed && name_is(tag, "wsa:FaultTo")) {
            if (read_child_into(s, start, len, cur, "wsa:Address", H_WSA_FAULT_TO) != 0)
                return -1;
        } else if (prefixed && name_is(tag, "wsa5:From")) {
            if (read_child_into(s, start, len, cur, "wsa5:Address", H_WSA5_FROM) != 0)
                return -1;
        } else if (prefixed && name_is(tag, "wsa5:ReplyTo")) {
            if (read_child_into(s, start, len, cur, "wsa5:Address", H_WSA5_REPLY_TO) != 0)
                return -1;
        } else if (prefixed && name_is(tag, "wsa5:FaultTo")) {
            if (read_child_into(s, start, len, cur, "wsa5:Address", H_WSA5_FAULT_TO) != 0)
                return -1;
        } else {
            // Any other prefix (or none): the plain addressing names fill
            // their slot while it is still empty.
            const char *colon = std::strchr(tag, ':');
            // The prefix is cut off, so "x:MessageID" counts as "MessageID". Since a slot that
            // already has text is left alone, a properly prefixed header read earlier wins over a
            // plain one.
            const char *local = colon ? colon + 1 : tag;
            if (strcasecmp(local, "MessageID") == 0 && !s->header[H_WSA_MSG_ID][0])
                set_slot(s, H_WSA_MSG_ID, text);
            else if (strcasecmp(local, "To") == 0 && !s->header[H_WSA_TO][0])
                set_slot(s, H_WSA_TO, text);
            else if (strcasecmp(local, "Action") == 0 && !s->header[H_WSA_ACTION][0])
                set_slot(s, H_WSA_ACTION, text);
            else if (strcasecmp(local, "ReplyTo") == 0 && !s->header[H_WSA_REPLY_TO][0]) {
                if (read_child_into(s, start, len, cur, "Address", H_WSA_REPLY_TO) != 0)
                    return -1;
            }
        }
    }
}

} // namespace

// Returns the byte as 0 to 255 and moves on, or returns -1 and leaves the cursor in place, so
// repeated calls at the end are harmless.
int soap_get_char(const char *start, size_t len, const char **cur)
{
    if (!cur || at_end(start, len, *cur))
        return -1;
    int c = static_cast<unsigned char>(**cur);
    (*cur)++;
    return c;
}

// Expects the '&' to be consumed already and leaves the cursor behind the ';'. Handles the five
// predefined XML names and numeric references; anything else gives -1, which callers treat as a
// failed parse.
int soap_get_entity(const char *start, size_t len, const char **cur)
{
    char ref[32];
    int n = 0;
    for (;;) {
        int c = soap_get_char(start, len, cur);
        if (c < 0)
            return -1;
        if (c == ';')
            break;
        // The limit of 31 characters leaves room for the terminating NUL in `ref`.
        if (!(std::isalnum(c) || c == '#') || n >= 31)
            return -1;
        ref[n++] = static_cast<char>(c);
    }
    ref[n] = '\0';
    if (ref[0] == '#') {
        const char *d = ref + 1;
        int base = 10;
        if (*d == 'x' || *d == 'X') {
            base = 16;
            d++;
        }
        if (!*d)
            return -1;
        long v = 0;
        for (; *d; d++) {
            int digit;
            if (std::isdigit(static_cast<unsigned char>(*d)))
                digit = *d - '0';
            else if (base == 16 && std::isxdigit(static_cast<unsigned char>(*d)))
                digit = std::tolower(static_cast<unsigned char>(*d)) - 'a' + 10;
            else
                return -1;
            // For "#x41" the value goes 4, then 4 * 16 + 1 = 65, the letter A. Testing the limit
            // after each digit also stops a long run of digits from overflowing.
            v = v * base + digit;
            if (v > 255)
                return -1;   // one byte per character
        }
        // A reference to character 0 is refused because the decoded byte would end the string it
        // is stored in.
        return v == 0 ? -1 : static_cast<int>(v);
    }
    static const struct {
        const char *name;
        char c;
    } k_names[] = {{"amp", '&'}, {"apos", '\''}, {"gt", '>'}, {"lt", '<'}, {"quot", '"'}};
    for (const auto &e : k_names)
        if (std::strcmp(ref, e.name) == 0)
            return static_cast<unsigned char>(e.c);
    return -1;
}

// Appends one byte and keeps the buffer terminated after each call. The test reserves room for the
// NUL: with a size of 4, three characters fit and the fourth returns -1 with the buffer unchanged.
int soap_add_char(int c, char **out, const char *out_start, size_t out_size)
{
    if (!out || !*out || out_size == 0 || static_cast<size_t>(*out - out_start) + 1 >= out_size)
        return -1;
    **out = static_cast<char>(c);
    (*out)++;
    **out = '\0';
    return 0;
}

// Skips text up to the next '<' and copies the tag name. "</a>" gives "/a" and returns '>'; "<a/>"
// gives "a" and returns '/', with the '>' still unread.
int soap_get_tag(const char *start, size_t len, const char **cur, char *out, size_t out_size)
{
    if (!out || out_size == 0)
        return -1;
    out[0] = '\0';
    int c, last = -1;
    while ((c = soap_get_char(start, len, cur)) >= 0 && c != '<')
        last = c;
    // No further tag: the result is the last byte skipped, with `out` empty, or -1 if there was
    // nothing to skip. Loops over tags must therefore also check for an empty name or the end of
    // the text.
    if (c < 0)
        return last;
    char *o = out;
    for (;;) {
        c = soap_get_char(start, len, cur);
        if (c < 0)
            return -1;
        if (is_space(c) || c == '>')
            return c;
        // A slash in first place belongs to the name, as the mark of an end tag; a later one
        // starts "/>".
        if (c == '/' && o != out)
            return c;
        if (c == '&' && (c = soap_get_entity(start, len, cur)) < 0)
            return -1;
        if (soap_add_char(c, &o, out, out_size) != 0)
            return -1;
    }
}

// Looks up a declaration by its URI and returns the table row, or -1 for other attributes and
// unknown URIs. `out_prefix` receives the sender's prefix, empty for a plain "xmlns", and must
// hold 16 bytes because the whole array is copied.
int soap_get_namespace(const char *name, const char *value, char *out_prefix)
{
    if (out_prefix)
        out_prefix[0] = '\0';
    if (!name || !value || !std::strstr(name, "xmlns"))
        return -1;
    char prefix[16] = "";
    if (std::strncmp(name, "xmlns:", 6) == 0) {
        if (std::strlen(name + 6) > 15)
            return -1;
        std::snprintf(prefix, sizeof prefix, "%s", name + 6);
    } else if (std::strcmp(name, "xmlns") != 0) {
        return -1;
    }
    // The first row with an empty prefix ends the search, so the used rows must stay contiguous.
    for (int i = 0; i < ONVIF_NS_ROWS && onvif_ns_table[i].prefix[0]; i++) {
        if (std::strcmp(onvif_ns_table[i].uri, value) == 0) {
            if (out_prefix)
                std::memcpy(out_prefix, prefix, sizeof prefix);
            return i;
        }
    }
    return -1;
}

int soap_parse_element_attr(const char *start, size_t len, const char **cur)
{
    const bool global = g_switch_global, local = g_switch_local;
    // The switches are copied and cleared before reading, so they cover this one element even when
    // the list turns out malformed.
    g_switch_global = g_switch_local = false;
    return read_attrs(start, len, cur, [&](const char *name, const char *value) {
        if (!global && !local)
            return;
        char prefix[16];
        int row = soap_get_namespace(name, value, prefix);
        // A sender that already uses the table's prefix needs no translation, so nothing is
        // recorded.
        if (row < 0 || std::strcmp(prefix, onvif_ns_table[row].prefix) == 0)
            return;
        if (local && !prefix[0])
            g_default_ns = row;
        else if (global && prefix[0] && g_recv_count < ONVIF_NS_ROWS) {
            g_recv_ns[g_recv_count].index = static_cast<uint8_t>(row);
            std::memcpy(g_recv_ns[g_recv_count].prefix, prefix, sizeof prefix);
            g_recv_count++;
        }
    });
}

// Reads an attribute list and copies the values of up to `count` wanted attributes. `names` and
// `values` are flat arrays with fields of `name_size` and `value_size` bytes, so field i starts at
// i times the size. An absent attribute leaves an empty string.
int soap_parse_element_attr_out_len(const char *start, size_t len, const char **cur, int count,
                                    const char *names, size_t name_size, char *values, size_t value_size)
{
    g_switch_global = g_switch_local = false;
    if (count < 0 || (count > 0 && (!names || !values || name_size == 0 || value_size == 0)))
        return -1;
    for (int i = 0; i < count; i++)
        values[i * value_size] = '\0';
    return read_attrs(start, len, cur, [&](const char *name, const char *value) {
        size_t nl = std::strlen(name);
        for (int i = 0; i < count; i++) {
            const char *want = names + i * name_size;
            char *slot = values + i * value_size;
            // A field that already holds text is passed over, so a repeated attribute does not
            // replace the first value.
            if (slot[0] == '\0' && nl > 0 && std::strncmp(want, name, nl) == 0 &&
                std::memchr(want, '\0', name_size)) {
                std::snprintf(slot, value_size, "%s", value);
                break;
            }
        }
    });
}

// Reads the text between a start tag and the next '<', decoding entities. `end_byte` must be the
// byte `soap_get_tag` returned for that tag. Text that does not fit in `out` is an error, not a
// truncation.
int soap_parse_element_value(const char *start, size_t len, const char **cur, int end_byte, char *out,
                             size_t out_size)
{
    if (!out || out_size == 0)
        return -1;
    out[0] = '\0';
    if (is_space(end_byte)) {
        end_byte = soap_parse_element_attr(start, len, cur);
        if (end_byte < 0)
            return -1;
    }
    if (end_byte == '/' || end_byte == '?') {
        // "<x/>": the '>' is still to come.
        return soap_get_char(start, len, cur) == '>' ? 0 : -1;
    }
    if (end_byte != '>')
        return -1;
    char *o = out;
    for (;;) {
        // The '<' is left unread, because `soap_get_tag` searches for it to find the next tag.
        int c = peek(start, len, *cur);
        if (c < 0 || c == '<')
            return 0;
        soap_get_char(start, len, cur);
        if (c == '&' && (c = soap_get_entity(start, len, cur)) < 0)
            return -1;
        if (soap_add_char(c, &o, out, out_size) != 0)
            return -1;
    }
}

// Compares names without regard to case and returns 1 for a match, 0 otherwise. Prefixes count
// only when both sides have one: "/s:Body" matches "Body", but "tt:To" does not match "wsa:To".
int soap_tag_compare(const char *received, const char *wanted)
{
    if (!received || !wanted)
        return 0;
    while (*received == '/')
        received++;
    const char *rc = std::strchr(received, ':'), *wc = std::strchr(wanted, ':');
    if (rc && wc) {
        if (rc - received != wc - wanted || strncasecmp(received, wanted, static_cast<size_t>(rc - received)) != 0)
            return 0;
    }
    const char *rn = rc ? rc + 1 : received, *wn = wc ? wc + 1 : wanted;
    return strcasecmp(rn, wn) == 0 ? 1 : 0;
}

// Rewrites the request tag with the table's prefix: if the sender bound "ns0" to the media URI,
// "ns0:GetProfiles" becomes "trt:GetProfiles". A tag without a recorded declaration is passed
// through unchanged. `out` must hold SOAP_TAG_SIZE bytes and may be the same buffer as `tag`.
int soap_rearrange_tag(const char *tag, char *out)
{
    if (!tag || !out)
        return -1;
    if (tag != out)
        std::snprintf(out, SOAP_TAG_SIZE, "%s", tag);
    if (g_default_ns < 0 && g_recv_count == 0) {
        ONVIF_LOG(0, "[ONVIF]No need to rearrange tag.");
        return 0;
    }
    char prefix[16] = "", name[SOAP_TAG_SIZE];
    const char *colon = std::strchr(tag, ':');
    if (colon) {
        // A prefix too long to be one the request declared stays as it came.
        if (colon - tag > 15)
            return 0;
        std::memcpy(prefix, tag, static_cast<size_t>(colon - tag));
        prefix[colon - tag] = '\0';
        std::snprintf(name, sizeof name, "%s", colon + 1);
    } else {
        std::snprintf(name, sizeof name, "%s", tag);
    }
    const char *repl = nullptr;
    if (g_default_ns >= 0) {
        if (g_default_ns >= ONVIF_NS_ROWS || !onvif_ns_table[g_default_ns].prefix[0]) {
            ONVIF_LOG(2, "[ONVIF]Get local namespace abbr fail, namespace_num=%d", g_default_ns);
            return -1;
        }
        repl = onvif_ns_table[g_default_ns].prefix;
    } else if (prefix[0]) {
        for (int i = 0; i < g_recv_count; i++) {
            if (std::strcmp(g_recv_ns[i].prefix, prefix) == 0) {
                repl = onvif_ns_table[g_recv_ns[i].index].prefix;
                break;
            }
        }
    }
    if (!repl)
        return 0;
    // The old tag is saved first because `tag` and `out` may share memory; it is needed to undo a
    // name that comes out too long, and for the log line.
    char old[SOAP_TAG_SIZE];
    std::snprintf(old, sizeof old, "%s", tag);
    int n = std::snprintf(out, SOAP_TAG_SIZE, "%s:%s", repl, name);
    if (n < 0 || n >= SOAP_TAG_SIZE) {
        std::snprintf(out, SOAP_TAG_SIZE, "%s", old);
        return 0;
    }
    ONVIF_LOG(0, "[ONVIF]Tag changes, %s -> %s", old, out);
    return 0;
}

// Returns 0 also for an empty Body, with `request_tag` empty, so callers must check the tag as
// well as the result. The header slots are not cleared here, and the fills that look for an empty
// slot depend on what the context held before.
int soap_xml_parse(soap *s, const char *start, size_t len)
{
    if (!s || !start)
        return -1;
    g_recv_count = 0;
    g_default_ns = -1;
    g_switch_global = g_switch_local = false;
    s->request_tag[0] = '\0';
    s->body_start = s->body_end = nullptr;
    const char *cur = start;
    char tag[SOAP_TAG_SIZE];
    int e;
    for (;;) {
        e = soap_get_tag(start, len, &cur, tag, sizeof tag);
        if (e < 0)
            return -1;
        if (tag[0] != '/' && name_is(tag, "Envelope"))
            break;
        // Trailing text without a tag gives a non-negative result and an empty name, so the end
        // has to be tested separately.
        if (at_end(start, len, cur))
            return -1;
    }
    if (is_space(e)) {
        // Prefixes declared on the Envelope may be used by the request element. A default
        // namespace there is not recorded, as the local switch stays off.
        g_switch_global = true;
        if (soap_parse_element_attr(start, len, &cur) != '>')
            return -1;
    } else if (e != '>') {
        return -1;
    }
    s->header_flag = 0;
    for (;;) {
        e = soap_get_tag(start, len, &cur, tag, sizeof tag);
        if (e < 0)
            return -1;
        if (tag[0] != '/' && (name_is(tag, "Header") || name_is(tag, "Body")))
            break;
        if (at_end(start, len, cur))
            return -1;
    }
    if (name_is(tag, "Header")) {
        int r = e;
        if (is_space(e))
            r = soap_parse_element_attr(start, len, &cur);
        if (r < 0)
            return -1;
        if (r == '/') {
            // Consumes the '>' that the attribute reader or `soap_get_tag` left behind in
            // "<Header/>".
            soap_get_char(start, len, &cur);
        } else {
            s->header_flag = 1;
            if (parse_header(s, start, len, &cur) != 0)
                return -1;
        }
        for (;;) {
            e = soap_get_tag(start, len, &cur, tag, sizeof tag);
            if (e < 0)
                return -1;
            if (tag[0] != '/' && name_is(tag, "Body"))
                break;
            if (at_end(start, len, cur))
                return -1;
        }
    }
    // On both paths, with or without a Header, `e` is the byte that ended the Body start tag.
    int r = e;
    if (is_space(e)) {
        g_switch_global = true;
        r = soap_parse_element_attr(start, len, &cur);
    }
    if (r < 0)
        return -1;
    if (r == '/')
        return 0;   // "<Body/>": no request
    // The request element, the first start tag in the body.
    for (;;) {
        e = soap_get_tag(start, len, &cur, tag, sizeof tag);
        if (e < 0)
            return -1;
        if (tag[0] == '/')
            return 0;   // an empty body
        if (tag[0] != '?' && tag[0] != '!' && tag[0])
            break;
        if (at_end(start, len, cur))
            return -1;
    }
    char received[SOAP_TAG_SIZE];
    // The name is kept as received because `request_tag` may get another prefix, while the closing
    // tag in the text still carries the sender's.
    std::snprintf(received, sizeof received, "%s", tag);
    std::snprintf(s->request_tag, sizeof s->request_tag, "%s", tag);
    g_default_ns = -1;
    r = e;
    if (is_space(e)) {
        // The request element can declare its own namespace in either form, and both affect how
        // its tag is rewritten.
        g_switch_global = g_switch_local = true;
        r = soap_parse_element_attr(start, len, &cur);
        if (r < 0)
            return -1;
    }
    if (r == '/') {
        // A self-closing request has no content: both body pointers stay null while the tag is
        // still set.
        soap_get_char(start, len, &cur);
    } else if (r == '>') {
        s->body_start = cur;
        size_t tl = std::strlen(received);
        const char *end = start + len;
        // The search runs on raw memory, so it must stop at the same NUL that ends the text for
        // the cursor functions.
        const char *nul = static_cast<const char *>(std::memchr(cur, '\0', static_cast<size_t>(end - cur)));
        if (nul)
            end = nul;
        for (const char *p = cur; p + 1 + tl <= end; p++) {
            // The byte after the name must end it, otherwise "</GetProfiles>" would close
            // "GetProfile". The test for the end comes first so that no byte beyond it is read.
            if (p[0] == '/' && p > cur && p[-1] == '<' && std::memcmp(p + 1, received, tl) == 0 &&
                (p + 1 + tl == end || p[1 + tl] == '>' || is_space(static_cast<unsigned char>(p[1 + tl])))) {
                // Points at the '<' of the closing tag. In "<a>xy</a>" the start is offset 3 and
                // the end offset 5, so the difference is the content length, 2. Without a closing
                // tag it stays null.
                s->body_end = p - 1;
                break;
            }
        }
    } else {
        return -1;
    }
    return soap_rearrange_tag(received, s->request_tag);
}

// Converts an xsd duration such as "P1DT2H" to milliseconds, here 26 hours or 93600000. Null or
// empty text counts as zero and succeeds; malformed text returns -1 with the output left at 0.
int soap_xsd_s2duration(const char *text, int64_t *out_ms)
{
    if (!out_ms)
        return -1;
    *out_ms = 0;
    if (!text || !*text)
        return 0;
    const char *p = text;
    bool neg = false;
    if (*p == '-') {
        neg = true;
        p++;
    }
    if (*p++ != 'P')
        return -1;
    int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
    bool time = false;
    while (*p) {
        // The 'T' changes what 'M' means: months before it, minutes after it. A second one is
        // refused.
        if (*p == 'T') {
            if (time)
                return -1;
            time = true;
            p++;
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return -1;
        int64_t n = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            if (n > 100000000)
                return -1;
            n = n * 10 + (*p++ - '0');
        }
        char unit = *p++;
        if (!time) {
            if (unit == 'Y')
                y = n;
            else if (unit == 'M')
                mo = n;
            else if (unit == 'D')
                d = n;
            else
                return -1;
        } else if (unit == 'H') {
            h = n;
        } else if (unit == 'M') {
            mi = n;
        } else if (unit == 'S') {
            sec = n;
        } else if (unit == '.') {
            sec = n;
            int digits = 0;
            while (std::isdigit(static_cast<unsigned char>(*p))) {
                if (digits < 3)
                    ms = ms * 10 + (*p - '0');
                digits++;
                p++;
            }
            // Pads the fraction to milliseconds: ".5" is read as 5 and becomes 500. Digits after
            // the third were skipped above, so ".1239" gives 123.
            for (int i = digits; i < 3; i++)
                ms *= 10;
            break;
        } else {
            return -1;
        }
    }
    // Calendar units have fixed lengths here: a month is 30 days and a year 12 such months, so
    // "P1Y" is 360 days.
    int64_t v = (((((y * 12 + mo) * 30 + d) * 24 + h) * 60 + mi) * 60 + sec) * 1000 + ms;
    *out_ms = neg ? -v : v;
    return 0;
}

// Puts a prefix and URI into the first free row, or returns -1 when the table is full or a string
// is too long. The 127-character limit equals the longest attribute value the reader accepts.
// Duplicates are not looked for; with a repeated URI the lookup finds the earlier row.
int onvif_ns_table_append(const char *prefix, const char *uri)
{
    if (!prefix || !uri || std::strlen(prefix) > 15 || std::strlen(uri) > 127)
        return -1;
    for (int i = 0; i < ONVIF_NS_ROWS; i++) {
        if (!onvif_ns_table[i].prefix[0]) {
            std::snprintf(onvif_ns_table[i].prefix, sizeof onvif_ns_table[i].prefix, "%s", prefix);
            std::snprintf(onvif_ns_table[i].uri, sizeof onvif_ns_table[i].uri, "%s", uri);
            return 0;
        }
    }
    return -1;
}

// Empties the rows from ONVIF_NS_FIXED on, which makes them free for `onvif_ns_table_append`
// again; the rows before that keep their numbers.
void onvif_ns_table_reset(void)
{
    for (int i = ONVIF_NS_FIXED; i < ONVIF_NS_ROWS; i++)
        onvif_ns_table[i] = onvif_ns_row{};
}
