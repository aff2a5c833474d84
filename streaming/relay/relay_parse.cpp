// The relay layer's parsers of outside input (the request's parameters,
// the replies of relay nodes and of the cloud) and the texts it sends.
// Every parser works over a length-bounded buffer and never reads past it.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/sslapi/sslapi.h"
#include "platform/bytes.h"
#include "platform/jso.h"
#include "streaming/relay/relay.h"

namespace {

// Texts that go into an HTTP request line or header: no control bytes.
bool printable(const char *t)
{
    // Bytes of 0x80 and above pass, so UTF-8 text is accepted. A CR or LF must be refused because
    // it would end the header line early and start another one inside the built request. An empty
    // text passes; callers that need a value test its first character.
    for (; *t; t++)
        if (static_cast<unsigned char>(*t) < 0x20 || *t == 0x7f)
            return false;
    return true;
}

// A string member of at most `max` characters copied into `out`. 0, -1
// absent (or not a string), -2 too long or not printable when it must be.
int get_text(json_object *params, const char *key, char *out, size_t max, bool header)
{
    json_object *v = jso_get(params, key);
    const char *s = v ? jso_get_string_origin(v) : nullptr;
    if (!s)
        return -1;
    // The length is checked before anything is copied. `out` must hold max + 1 bytes, so a text of
    // exactly `max` characters still fits with its terminator; a longer one is refused rather than
    // cut, and `out` is left as it was.
    size_t n = std::strlen(s);
    if (n > max || (header && !printable(s)))
        return -2;
    std::memcpy(out, s, n);
    out[n] = 0;
    return 0;
}

// An absent member gives -1, a present one the result of jso_get_int. The callers take every
// non-zero result as bad and use *out only after 0.
int get_int(json_object *params, const char *key, int64_t *out)
{
    json_object *v = jso_get(params, key);
    return v ? jso_get_int(v, out) : -1;
}

// Reads a fixed-width message field. A text that fills all `max` bytes has no terminator there, so
// strnlen bounds the scan and `out` needs max + 1 bytes.
void get_field(const uint8_t *p, size_t max, char *out)
{
    size_t n = strnlen(reinterpret_cast<const char *>(p), max);
    std::memcpy(out, p, n);
    out[n] = 0;
}

// Writes neither terminator nor padding: the encoders zero the whole message first, and those
// zeros end a short text. A text longer than `max` is cut at the field's end, so it cannot run
// into the next field.
void put_field(uint8_t *p, size_t max, const char *text)
{
    std::memcpy(p, text, strnlen(text, max));
}

// Position of `needle` in the first `len` bytes of `text`, or -1.
long find(const char *text, size_t len, const char *needle)
{
    size_t n = std::strlen(needle);
    if (n == 0 || n > len)
        return -1;
    // The last position compared is len - n, so memcmp stays inside the buffer even when the text
    // has no terminator.
    for (size_t i = 0; i + n <= len; i++)
        if (std::memcmp(text + i, needle, n) == 0)
            return (long)i;
    return -1;
}

} // namespace

// ---------------------------------------------------------------- request

extern "C" int relay_version_ok(const char *version)
{
    int major = 0, minor = 0;
    // Both numbers must convert: a version such as "3" without a minor part gives one conversion
    // and is refused. So is a null text.
    if (!version || std::sscanf(version, "%d.%d", &major, &minor) != 2)
        return 0;
    return major == RELAY_VERSION_MAJOR && minor == RELAY_VERSION_MINOR;
}

// Checks the members in a fixed order and stops at the first bad one, whose name goes to *field;
// after success *field is null. `field` itself may be null. On an error *out can hold the members
// accepted so far, so it is complete only after 0.
extern "C" int relay_parse_request(json_object *params, RelayRequest *out, const char **field)
{
    const char *dummy = nullptr;
    const char **f = field ? field : &dummy;
    *f = nullptr;
    if (!out)
        return RELAY_EC_BAD_PARAM;
    std::memset(out, 0, sizeof *out);
    // Null params are treated like a missing version, so the code below this check can use params
    // without testing it again.
    json_object *version = params ? jso_get(params, "version") : nullptr;
    if (!version || !jso_get_string_origin(version)) {
        *f = "version";
        return RELAY_EC_NO_VERSION;
    }
    // A request of another protocol version is not understood: its other
    // members cannot be trusted to mean what this version means.
    if (!relay_version_ok(jso_get_string_origin(version))) {
        *f = "version";
        return RELAY_EC_BAD_PARAM;
    }
    int64_t v = 0;
    // The token must be present but may be empty, unlike the host and the relay URL further down,
    // which are also tested for a first character.
    if (get_text(params, "token", out->token, RELAY_TOKEN_MAX, true) != 0) {
        *f = "token";
        return RELAY_EC_BAD_PARAM;
    }
    if (get_int(params, "stream_type", &v) != 0 || v < RELAY_STREAM_PREVIEW || v > RELAY_STREAM_USR_DEF_AUDIO) {
        *f = "stream_type";
        return RELAY_EC_BAD_PARAM;
    }
    out->stream_type = (uint32_t)v;
    // The range is checked on the 64-bit value before the cast: 4294967296 would otherwise turn
    // into 0 and pass as a valid number.
    if (get_int(params, "protocol", &v) != 0 || v < 0 || v > UINT32_MAX) {
        *f = "protocol";
        return RELAY_EC_BAD_PARAM;
    }
    out->protocol = (uint32_t)v;
    // A host name cut short would reach another server.
    if (get_text(params, "relay_server", out->relay_server, RELAY_HOST_MAX, true) != 0 || !out->relay_server[0]) {
        *f = "relay_server";
        return RELAY_EC_BAD_PARAM;
    }
    if (get_int(params, "relays_port", &v) != 0 || v < 1 || v > 65535) {
        *f = "relays_port";
        return RELAY_EC_BAD_PARAM;
    }
    out->port = (uint32_t)v;
    if (get_text(params, "relay_req_url", out->relay_url, RELAY_URL_MAX, true) != 0 || !out->relay_url[0]) {
        *f = "relay_req_url";
        return RELAY_EC_BAD_PARAM;
    }
    if (get_text(params, "local_req_url", out->local_url, RELAY_URL_MAX, false) != 0) {
        *f = "local_req_url";
        return RELAY_EC_BAD_PARAM;
    }
    // relay_ip is optional. It is only checked when the member exists; otherwise the memset above
    // has left it as an empty text.
    if (jso_get(params, "relay_ip") && get_text(params, "relay_ip", out->relay_ip, RELAY_IP_MAX, true) != 0) {
        *f = "relay_ip";
        return RELAY_EC_BAD_PARAM;
    }
    // Without the member a cookie is needed. need_cookie_given lets a caller tell an explicit 1
    // from this default.
    out->need_cookie = 1;
    if (jso_get(params, "need_cookie")) {
        if (get_int(params, "need_cookie", &v) != 0) {
            *f = "need_cookie";
            return RELAY_EC_BAD_PARAM;
        }
        out->need_cookie = v != 0;
        out->need_cookie_given = 1;
    }
    json_object *extra = jso_get(params, "extra_data");
    if (extra && json_object_is_type(extra, json_type_object)) {
        out->has_extra = 1;
        // A value that cannot be read is no error here: the flag keeps the 0 from the memset and
        // the request is still accepted.
        if (jso_get(extra, "is_upload_h265") && jso_obj_get_int(extra, "is_upload_h265", &v) == 0)
            out->is_upload_h265 = v != 0;
    }
    return 0;
}

// ---------------------------------------------------------------- reply headers

extern "C" int relay_header_match(uint32_t *state, const uint8_t *data, size_t len, size_t *used)
{
    if (!state || (!data && len) || !used)
        return 0;
    // The state counts how much of CR LF CR LF has been seen and lives with the caller, starting
    // at 0, so the end of the headers is found even when it is split over reads. If one read ends
    // in CR LF the state is 2; a next read beginning with CR LF takes it to 3 and 4, and *used is
    // 2. Bytes from *used on already belong to the body.
    uint32_t s = *state;
    for (size_t i = 0; i < len; i++) {
        uint8_t b = data[i];
        if (b == '\r')
            s = (s == 0 || s == 1) ? 1 : 3;
        else if (b == '\n' && (s == 1 || s == 3))
            s = s + 1;
        else
            s = 0;
        if (s == 4) {
            *state = s;
            *used = i + 1;
            return 1;
        }
    }
    *state = s;
    *used = len;
    return 0;
}

// Gives the length of the first matching header's value, 0 for an empty one, or -1. The text needs
// no terminator, as `len` bounds the scan. A value too long for `out` fails instead of being cut.
extern "C" int http_get_header_value(const char *text, size_t len, const char *key, char *out, size_t size)
{
    if (!text || !key || !out || size == 0)
        return -1;
    size_t klen = std::strlen(key);
    if (klen == 0)
        return -1;
    for (size_t i = 0; i + klen <= len; i++) {
        // A name counts only at the start of the text or right after CR LF, so the same word
        // inside another header's value is not taken for a header.
        bool line_start = i == 0 || (i >= 2 && text[i - 2] == '\r' && text[i - 1] == '\n');
        if (!line_start || strncasecmp(text + i, key, klen) != 0)
            continue;
        size_t p = i + klen;
        while (p < len && (text[p] == ' ' || text[p] == '\t'))
            p++;
        // Something other than a colon after the name means a longer name: looking for
        // "Content-Type" must pass over "Content-Type-Extra: x" and keep searching.
        if (p >= len || text[p] != ':')
            continue;
        p++;
        while (p < len && (text[p] == ' ' || text[p] == '\t'))
            p++;
        // A NUL ends the value too: it is used as a text.
        size_t e = p;
        while (e < len && text[e] != 0 && !(text[e] == '\r' && e + 1 < len && text[e + 1] == '\n'))
            e++;
        size_t n = e - p;
        if (n > RELAY_HEADER_VALUE_MAX || n + 1 > size)
            return -1;
        std::memcpy(out, text + p, n);
        out[n] = 0;
        return (int)n;
    }
    return -1;
}

extern "C" int relay_parse_status(const char *text, size_t len)
{
    if (!text || len == 0)
        return -1;
    // sscanf needs a terminated text: the status line alone.
    char line[64];
    size_t n = 0;
    // Stops at the line's end or after 63 characters, which leaves room for the terminator. The
    // numbers stand at the start of the line, so cutting a long reason phrase does no harm.
    while (n < len && n + 1 < sizeof line && text[n] != '\r' && text[n] != '\n' && text[n] != 0) {
        line[n] = text[n];
        n++;
    }
    line[n] = 0;
    int major = 0, minor = 0, status = 0;
    // All three numbers are required: "HTTP/1.1 200 OK" gives 200, while "HTTP/1.1 OK" converts
    // only two and gives -1.
    if (std::strncmp(line, "HTTP/", 5) != 0 || std::sscanf(line, "HTTP/%d.%d %d", &major, &minor, &status) != 3)
        return -1;
    return status < 0 ? -1 : status;
}

extern "C" int relay_parse_boundary(const char *text, size_t len, char out[RELAY_BOUNDARY_MAX + 1])
{
    if (!out)
        return -1;
    // Cleared first, so every failure below leaves an empty text and not a boundary from an
    // earlier reply.
    out[0] = 0;
    char value[RELAY_HEADER_VALUE_MAX + 1];
    int n = http_get_header_value(text, len, "Content-Type", value, sizeof value);
    if (n < 0)
        return -1;
    long at = find(value, (size_t)n, "boundary=");
    if (at < 0)
        return -1;
    // The 9 is the length of "boundary=". From "multipart/mixed; boundary=abc; a=b" the copy runs
    // from "abc" to the semicolon and gives "abc".
    const char *b = value + at + 9;
    size_t bl = 0;
    while (b[bl] && b[bl] != ';')
        bl++;
    if (bl < 1 || bl > RELAY_BOUNDARY_MAX)
        return -1;
    std::memcpy(out, b, bl);
    out[bl] = 0;
    return 0;
}

// Gives -1 when there is no usable Set-Cookie header and -2 when the header lacks the AWSELB
// cookie or the cookie does not fit; `out` is empty in both cases.
extern "C" int cookie_get_from_http_headers(const char *text, size_t len, char *out, size_t size)
{
    if (!out || size == 0)
        return -1;
    out[0] = 0;
    char value[RELAY_HEADER_VALUE_MAX + 1];
    int n = http_get_header_value(text, len, "Set-Cookie", value, sizeof value);
    if (n < 0)
        return -1;
    long at = find(value, (size_t)n, "AWSELB=");
    if (at < 0)
        return -2;
    // The copy starts at the cookie's name, not its value, so the result can go into a Cookie
    // header as it is: "AWSELB=ab12;PATH=/" gives "AWSELB=ab12".
    const char *c = value + at;
    size_t cl = 0;
    while (c[cl] && c[cl] != ';')
        cl++;
    if (cl + 1 > size)
        return -2;
    std::memcpy(out, c, cl);
    out[cl] = 0;
    return 0;
}

// RELAY_COOKIE_NONE is a text that stands for having no cookie, so it counts as invalid just like
// null and empty.
extern "C" int relay_cookie_valid(const char *cookie)
{
    return cookie && cookie[0] && std::strcmp(cookie, RELAY_COOKIE_NONE) != 0;
}

// ---------------------------------------------------------------- texts

extern "C" int relay_build_user_agent(const char *model, const char *hw_version, char out[RELAY_USER_AGENT_MAX + 1])
{
    // Works on a copy because the caller's text is const. One trailing newline is removed, since
    // it would break the User-Agent header line; a version that was only a newline becomes empty
    // and leads to the default agent.
    char hw[64] = "";
    if (hw_version)
        std::snprintf(hw, sizeof hw, "%s", hw_version);
    size_t n = std::strlen(hw);
    if (n > 0 && hw[n - 1] == '\n')
        hw[n - 1] = 0;
    if (!model || !model[0] || !hw[0]) {
        std::snprintf(out, RELAY_USER_AGENT_MAX + 1, "%s", RELAY_DEFAULT_USER_AGENT);
        return 0;
    }
    std::snprintf(out, RELAY_USER_AGENT_MAX + 1, "Device=%s %s/%d.%d", model, hw, RELAY_VERSION_MAJOR,
                  RELAY_VERSION_MINOR);
    return 0;
}

extern "C" int relay_build_post(const char *url, const char *user_agent, const char *host, uint32_t port,
                                const char *token, const char *cookie, char *out, size_t size)
{
    if (!url || !user_agent || !host || !token || !cookie || !out)
        return -1;
    int n = std::snprintf(out, size,
                          "POST %s HTTP/1.1\r\nUser-Agent: %s\r\nHost: %s:%d\r\nContent-Length: %s\r\n"
                          "Content-Type: %s\r\nX-token: %s\r\nCookie: %s\r\nX-Device-Module-Spec: client-info\r\n\r\n",
                          url, user_agent, host, (int)port, RELAY_CONTENT_LENGTH, RELAY_CONTENT_TYPE, token, cookie);
    // snprintf returns the length the full text would have had, so n >= size means it was cut. A
    // cut request would lack its closing blank line and is refused.
    if (n < 0 || (size_t)n >= size || n > RELAY_REQUEST_MAX)
        return -1;
    return n;
}

extern "C" int relay_build_cookie_request(const char *host, const char *cookie, char *out, size_t size)
{
    if (!host || !out)
        return -1;
    // A null cookie selects the form without a Cookie line. An empty one is not null and would
    // send the header with no value.
    int n = cookie ? std::snprintf(out, size,
                                   "GET /status HTTP/1.1\r\nUser-Agent: knock-knock\r\nHost: %s\r\nContent-Length: 0\r\n"
                                   "Cookie: %s\r\nConnection: close\r\n\r\n",
                                   host, cookie)
                   : std::snprintf(out, size,
                                   "GET /status HTTP/1.1\r\nUser-Agent: knock-knock\r\nHost: %s\r\nContent-Length: 0\r\n"
                                   "Connection: close\r\n\r\n",
                                   host);
    if (n < 0 || (size_t)n >= size)
        return -1;
    return n;
}

extern "C" int relay_build_report(const char *dev_id, const char *user_agent, const char *host,
                                  const char *authorization, const char *relay_ip, char *out, size_t size)
{
    if (!dev_id || !user_agent || !host || !authorization || !relay_ip || !out)
        return -1;
    char path[128];
    char body[RELAY_REPORT_BODY_MAX + 1];
    int pn = std::snprintf(path, sizeof path, RELAY_REPORT_PATH, dev_id);
    // The body is built before the headers because its length, `bn`, becomes the Content-Length. A
    // cut path or body is refused below, before it can be sent.
    int bn = std::snprintf(body, sizeof body, "{\"relayPublicIp\": \"%s\"}", relay_ip);
    if (pn < 0 || (size_t)pn >= sizeof path || bn < 0 || (size_t)bn >= sizeof body)
        return -1;
    int n = std::snprintf(out, size,
                          "POST %s HTTP/1.1\r\nUser-Agent: %s\r\nHost: %s\r\nContent-Type: application/json\r\n"
                          "Content-Length: %d\r\nAuthorization: %s\r\n\r\n%s",
                          path, user_agent, host, bn, authorization, body);
    if (n < 0 || (size_t)n >= size)
        return -1;
    return n;
}

extern "C" int relay_cloud_host(const char *service_url, char out[RELAY_CLOUD_HOST_MAX + 1])
{
    if (!out)
        return -1;
    out[0] = 0;
    if (!service_url || std::strlen(service_url) <= 8)
        return -1;
    const char *h = service_url + 8;
    size_t n = 0;
    while (h[n] && h[n] != '/' && n < RELAY_CLOUD_HOST_MAX)
        n++;
    if (n == 0)
        return -1;
    std::memcpy(out, h, n);
    out[n] = 0;
    return 0;
}

extern "C" int relay_make_sid(char out[RELAY_SID_LEN + 1])
{
    static const char k_alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // The alphabet holds only digits and letters, and RELAY_SID_LEN characters exactly fill the
    // sid fields of the messages below.
    return ztssl_random_text(out, RELAY_SID_LEN, k_alphabet) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------- messages

extern "C" void relay_stream_msg_encode(const RelayStreamMsg *m, uint8_t out[RELAY_STREAM_MSG_LEN])
{
    // Zeroed before the null check, so a null message still gives a defined all-zero buffer. The
    // fields also need these zeros, as put_field adds no terminator.
    std::memset(out, 0, RELAY_STREAM_MSG_LEN);
    if (!m)
        return;
    put_field(out + RELAY_STREAM_OFF_SID, RELAY_SID_LEN, m->sid);
    put_field(out + RELAY_STREAM_OFF_HOST, RELAY_HOST_MAX, m->host);
    put_field(out + RELAY_STREAM_OFF_COOKIE, RELAY_COOKIE_MAX, m->cookie);
    put_field(out + RELAY_STREAM_OFF_URL, RELAY_URL_MAX, m->relay_url);
    put_field(out + RELAY_STREAM_OFF_TOKEN, RELAY_TOKEN_MAX, m->token);
}

extern "C" int relay_stream_msg_decode(const void *data, uint32_t len, RelayStreamMsg *m)
{
    // Only the exact length is accepted, so the fixed offsets below all lie inside the data. Each
    // text member needs one byte more than its field for the terminator.
    if (!data || !m || len != RELAY_STREAM_MSG_LEN)
        return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    get_field(p + RELAY_STREAM_OFF_SID, RELAY_SID_LEN, m->sid);
    get_field(p + RELAY_STREAM_OFF_HOST, RELAY_HOST_MAX, m->host);
    get_field(p + RELAY_STREAM_OFF_COOKIE, RELAY_COOKIE_MAX, m->cookie);
    get_field(p + RELAY_STREAM_OFF_URL, RELAY_URL_MAX, m->relay_url);
    get_field(p + RELAY_STREAM_OFF_TOKEN, RELAY_TOKEN_MAX, m->token);
    return 0;
}

extern "C" void relay_info_msg_encode(const RelayInfoMsg *m, uint8_t out[RELAY_INFO_MSG_LEN])
{
    std::memset(out, 0, RELAY_INFO_MSG_LEN);
    if (!m)
        return;
    // The number takes the first four bytes in little-endian order whatever the host's byte order;
    // relay_info_msg_decode reads it back the same way.
    put_le32(out, m->value);
    put_field(out + RELAY_INFO_OFF_SID, RELAY_SID_LEN, m->sid);
}

extern "C" int relay_info_msg_decode(const void *data, uint32_t len, RelayInfoMsg *m)
{
    if (!data || !m || len != RELAY_INFO_MSG_LEN)
        return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    m->value = get_le32(p);
    get_field(p + RELAY_INFO_OFF_SID, RELAY_SID_LEN, m->sid);
    return 0;
}

extern "C" void relay_cookie_msg_encode(const RelayCookieMsg *m, uint8_t out[RELAY_COOKIE_MSG_LEN])
{
    std::memset(out, 0, RELAY_COOKIE_MSG_LEN);
    if (!m)
        return;
    // Has the same layout rule as the info message: the 32-bit number first, then the fixed-width
    // text at its own offset.
    put_le32(out, m->flag);
    put_field(out + RELAY_COOKIE_OFF_TEXT, RELAY_COOKIE_MAX, m->cookie);
}

extern "C" int relay_cookie_msg_decode(const void *data, uint32_t len, RelayCookieMsg *m)
{
    if (!data || !m || len != RELAY_COOKIE_MSG_LEN)
        return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    m->flag = get_le32(p);
    get_field(p + RELAY_COOKIE_OFF_TEXT, RELAY_COOKIE_MAX, m->cookie);
    return 0;
}
