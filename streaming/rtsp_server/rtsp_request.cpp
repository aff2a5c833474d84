/*
 * Turns the bytes an RTSP client sends into interleaved frames or a filled RtspRequest.
 * rtsp_parse_request finds the blank line that ends the headers, then settles the method, because
 * how the URL and the Transport header are read depends on it, and then walks the headers line by
 * line. The helpers work on views into the caller's buffer; results leave as numbers or bounded
 * copies, so a parsed request does not point back into that buffer. No progress is kept between
 * calls: after RTSP_PARSE_NEED_MORE the caller passes the same start again with more bytes.
 */
#include "streaming/rtsp_server/rtsp_request.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

// A name's index is the method number stored in the request, so the order must follow the enum. An
// entry left out would be a null pointer that reaches strlen in starts_nocase.
const char *const kMethodNames[RTSP_METHOD_COUNT] = {
    "DESCRIBE", "SETUP", "PLAY", "PAUSE", "GET_PARAMETER", "SET_PARAMETER", "TEARDOWN", "OPTIONS", "RTSP",
};

// Largest decimal we look at; longer digit runs are clamped.
constexpr int kMaxDigits = 15;

// A view that owns nothing and has no terminating NUL, so functions that expect a C string need a
// copy first.
struct Span {
    const uint8_t *p;
    uint32_t n;
};

bool is_digit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

// Offset of `text` in `s` (case-sensitive unless told), -1 when absent.
int64_t find(const Span &s, const char *text, bool nocase = false)
{
    const uint32_t m = (uint32_t)strlen(text);
    if (m == 0 || m > s.n)
        return -1;
    for (uint32_t i = 0; i + m <= s.n; i++) {
        bool eq = nocase ? strncasecmp(reinterpret_cast<const char *>(s.p + i), text, m) == 0
                         : memcmp(s.p + i, text, m) == 0;
        if (eq)
            return i;
    }
    return -1;
}

// Decimal digits at `at`: their value (clamped) and how many there were.
uint32_t read_digits(const Span &s, uint32_t at, int64_t *out)
{
    uint32_t i = at;
    int64_t v = 0;
    while (i < s.n && is_digit(s.p[i])) {
        // Digits past the 15th are counted but not added, so v cannot overflow while the caller
        // still steps over the whole run: "1234567890123456" gives 123456789012345 and a count of
        // 16.
        if (i - at < (uint32_t)kMaxDigits)
            v = v * 10 + (s.p[i] - '0');
        i++;
    }
    *out = v;
    return i - at;
}

// Checks the upper bound only; callers rule out the -1 for "absent" before they get here.
int32_t clamp32(int64_t v)
{
    return v > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)v;
}

// The number right after `key` (the first occurrence), -1 when absent.
int64_t number_after(const Span &s, const char *key, bool nocase = false)
{
    int64_t at = find(s, key, nocase);
    if (at < 0)
        return -1;
    int64_t v;
    // Later occurrences are not tried: with the key "/stream", "/streamA/stream2" gives -1, not 2.
    if (read_digits(s, (uint32_t)at + (uint32_t)strlen(key), &v) == 0)
        return -1;
    return v;
}

bool starts_nocase(const Span &s, const char *word)
{
    size_t m = strlen(word);
    return s.n >= m && strncasecmp(reinterpret_cast<const char *>(s.p), word, m) == 0;
}

// name_len includes the colon. The line must already have matched that name, or the subtraction
// would wrap.
Span value_of(const Span &line, size_t name_len)
{
    Span v{line.p + name_len, line.n - (uint32_t)name_len};
    while (v.n && (v.p[0] == ' ' || v.p[0] == '\t')) {
        v.p++;
        v.n--;
    }
    while (v.n && (v.p[v.n - 1] == ' ' || v.p[v.n - 1] == '\t')) {
        v.n--;
    }
    return v;
}

// `out` needs max + 1 bytes; longer text is cut without notice.
void copy_text(const Span &v, char *out, uint32_t max)
{
    uint32_t n = v.n < max ? v.n : max;
    memcpy(out, v.p, n);
    out[n] = '\0';
}

// "a-b" after the key: a (and b when present, else -1).
void pair_after(const Span &v, int64_t at, size_t key_len, int64_t *first, int64_t *second)
{
    *first = *second = -1;
    uint32_t pos = (uint32_t)at + (uint32_t)key_len;
    int64_t a;
    uint32_t n = read_digits(v, pos, &a);
    if (n == 0)
        return;
    *first = a;
    pos += n;
    // "5000-5001" gives 5000 and 5001; "5000" and "5000-" leave the second at -1.
    if (pos < v.n && v.p[pos] == '-') {
        int64_t b;
        if (read_digits(v, pos + 1, &b) > 0)
            *second = b;
    }
}

// A "port=" that is a parameter of its own (not part of "client_port=" or
// "server_port=").
int64_t find_plain_port(const Span &v)
{
    Span rest = v;
    uint32_t base = 0;
    for (;;) {
        int64_t at = find(rest, "port=", true);
        if (at < 0)
            return -1;
        uint32_t abs_at = base + (uint32_t)at;
        // In "server_port=1;port=6000" the first hit is at 7, behind '_', so the search goes on
        // from 8; the hit at 14 follows ';' and is returned.
        if (abs_at == 0 || v.p[abs_at - 1] == ';' || v.p[abs_at - 1] == ' ')
            return abs_at;
        base = abs_at + 1;
        rest = Span{v.p + base, v.n - base};
    }
}

void parse_transport(const Span &v, RtspTransport *t)
{
    t->present = 1;
    t->tcp = find(v, "RTP/AVP/TCP", true) >= 0 ? 1 : 0;
    t->multicast = find(v, "multicast", true) >= 0 ? 1 : 0;
    t->first = t->second = -1;
    // Over TCP the port parameters are never looked at, so without "interleaved=" both numbers
    // stay -1.
    if (t->tcp) {
        int64_t at = find(v, "interleaved=", true);
        if (at >= 0)
            pair_after(v, at, strlen("interleaved="), &t->first, &t->second);
        return;
    }
    int64_t at = find(v, "client_port=", true);
    if (at >= 0) {
        pair_after(v, at, strlen("client_port="), &t->first, &t->second);
        return;
    }
    at = find_plain_port(v);
    if (at >= 0) {
        t->used_port = 1;
        pair_after(v, at, strlen("port="), &t->first, &t->second);
    }
}

void parse_request_line(const Span &line, RtspRequest *req)
{
    // The URL: the token after the method.
    uint32_t i = 0;
    while (i < line.n && line.p[i] != ' ' && line.p[i] != '\t')
        i++;
    while (i < line.n && (line.p[i] == ' ' || line.p[i] == '\t'))
        i++;
    uint32_t start = i;
    while (i < line.n && line.p[i] != ' ' && line.p[i] != '\t')
        i++;
    Span url{line.p + start, i - start};
    switch (req->method) {
    case RTSP_METHOD_DESCRIBE: {
        req->url_kind = rtsp_url_kind(url.p, url.n, &req->multicast);
        int64_t ts = number_after(url, "timestamp=");
        if (ts >= 0)
            req->timestamp = clamp32(ts);
        int64_t id = number_after(url, "client_id=");
        if (id >= 0)
            req->client_id = clamp32(id);
        break;
    }
    case RTSP_METHOD_SETUP: {
        // The last "track" of the URL names the control.
        Span rest = url;
        int64_t last = -1;
        uint32_t base = 0;
        for (;;) {
            int64_t at = find(rest, "track");
            if (at < 0)
                break;
            // Offsets found in `rest` are relative, so base turns them into URL offsets.
            // "/track1/track2" ends with last = 8 and track 2; "/track1/trackx" leaves track at
            // -1, as only the last one counts.
            last = base + at;
            base = (uint32_t)last + 5;
            rest = Span{url.p + base, url.n - base};
        }
        if (last >= 0) {
            int64_t v;
            if (read_digits(url, (uint32_t)last + 5, &v) > 0)
                req->track = clamp32(v);
        }
        break;
    }
    default:
        break;
    }
}

}  // namespace

extern "C" {

const char *rtsp_method_name(int method)
{
    return method >= 0 && method < RTSP_METHOD_COUNT ? kMethodNames[method] : "";
}

int32_t rtsp_url_kind(const uint8_t *url, uint32_t len, uint32_t *multicast)
{
    Span u{url, len};
    if (multicast)
        *multicast = 0;
    int64_t n = number_after(u, "/multicastStream");
    if (n >= 0) {
        if (multicast)
            *multicast = 1;
        return clamp32(n);
    }
    n = number_after(u, "/stream");
    if (n >= 0)
        return clamp32(n);
    // Reached when no digits follow the first "/stream". The "av_stream" paths below do not match
    // here, since '_' and not '/' stands before "stream".
    if (find(u, "/stream") >= 0)
        return RTSP_URL_KIND_AUDIO;
    if (find(u, "/ch1/main/av_stream") >= 0)
        return 1;
    if (find(u, "/ch1/sub/av_stream") >= 0)
        return 2;
    return -1;
}

uint32_t rtsp_skip_blank_lines(const uint8_t *data, uint32_t len)
{
    uint32_t i = 0;
    while (i < len && (data[i] == '\r' || data[i] == '\n'))
        i++;
    return i;
}

uint32_t rtsp_parse_interleaved(const uint8_t *data, uint32_t len, uint8_t *channel, uint32_t *body_off,
                                uint32_t *body_len)
{
    if (!data || len < 4 || data[0] != '$')
        return 0;
    // The length is big-endian and leaves out the 4 header bytes: 0x01 0x2C is a body of 300, and
    // the frame takes 304.
    uint32_t n = ((uint32_t)data[2] << 8) | data[3];
    if (len - 4 < n)
        return 0;
    if (channel)
        *channel = data[1];
    if (body_off)
        *body_off = 4;
    if (body_len)
        *body_len = n;
    return 4 + n;
}

int rtsp_parse_request(const uint8_t *data, uint32_t len, RtspRequest *req)
{
    if (!data || !req)
        return RTSP_PARSE_INVALID;
    memset(req, 0, sizeof *req);
    req->method = RTSP_METHOD_NONE;
    req->url_kind = -1;
    req->track = -1;
    req->timestamp = -1;
    req->client_id = -1;
    req->npt = -1;
    req->transport.first = req->transport.second = -1;

    Span all{data, len};
    int64_t end = find(all, "\r\n\r\n");
    // Stops at the end of the headers when that is known, so a body may contain zero bytes.
    const void *nul = memchr(data, 0, end >= 0 ? (size_t)end : len);
    if (nul) {
        req->length = len;
        return RTSP_PARSE_INVALID;
    }
    if (end < 0)
        return RTSP_PARSE_NEED_MORE;
    const uint32_t head_len = (uint32_t)end + 4;
    // Leaving out only the final blank line means each search for a line end below finds one, the
    // request line's included.
    Span head{data, (uint32_t)end + 2};   // every line with its "\r\n"

    // Request line: after the delimiters, one of the method names.
    uint32_t pos = 0;
    // strchr also matches its string's own terminator, so the second test keeps a zero byte from
    // counting as a delimiter.
    while (pos < head.n && strchr("= ;,", head.p[pos]) && head.p[pos])
        pos++;
    int64_t eol = find(Span{head.p + pos, head.n - pos}, "\r\n");
    Span line{head.p + pos, (uint32_t)eol};
    for (int m = 0; m < RTSP_METHOD_COUNT; m++) {
        if (starts_nocase(line, kMethodNames[m])) {
            req->method = m;
            break;
        }
    }
    pos += (uint32_t)eol + 2;

    // Not returned at once: the headers must still be read for the CSeq and for the Content-Length
    // that tells how much to drop.
    bool bad = req->method == RTSP_METHOD_NONE;
    if (!bad)
        parse_request_line(line, req);

    // Headers, one per line.
    while (pos < head.n) {
        int64_t e = find(Span{head.p + pos, head.n - pos}, "\r\n");
        if (e < 0)
            break;
        Span h{head.p + pos, (uint32_t)e};
        pos += (uint32_t)e + 2;
        if (starts_nocase(h, "CSeq:")) {
            // Echoed as sent, so only text that can stand in an answer's
            // header line is taken.
            Span v = value_of(h, 5);
            bool echoable = v.n <= RTSP_CSEQ_TEXT_MAX;
            for (uint32_t i = 0; echoable && i < v.n; i++)
                echoable = v.p[i] > 0x20 && v.p[i] < 0x7F;
            // Refusal sticks: it wipes a CSeq taken earlier and blocks a later good one. An empty
            // value changes nothing.
            if (!echoable) {
                req->cseq_refused = 1;
                req->has_cseq = 0;
                req->cseq[0] = '\0';
            } else if (v.n > 0 && !req->cseq_refused) {
                copy_text(v, req->cseq, RTSP_CSEQ_TEXT_MAX);
                req->has_cseq = 1;
            }
        } else if (starts_nocase(h, "Transport:")) {
            if (req->method == RTSP_METHOD_SETUP)
                parse_transport(value_of(h, 10), &req->transport);
        } else if (starts_nocase(h, "Session:")) {
            Span v = value_of(h, 8);
            uint32_t n = 0;
            // "1234;timeout=60" gives "1234".
            while (n < v.n && v.p[n] != ';' && v.p[n] != ' ' && v.p[n] != '\t')
                n++;
            copy_text(Span{v.p, n}, req->session, RTSP_SESSION_TEXT_MAX);
            req->has_session = 1;
        } else if (starts_nocase(h, "Authorization:")) {
            Span v = value_of(h, 14);
            copy_text(v, req->auth, RTSP_AUTH_TEXT_MAX);
            req->auth_len = (int32_t)strlen(req->auth);
            req->has_auth = 1;
        } else if (starts_nocase(h, "Content-Length:")) {
            Span v = value_of(h, 15);
            int64_t c;
            uint32_t digits = read_digits(v, 0, &c);
            // The whole value must be digits, so "12a" counts as 0, and so does 8177, while 8176
            // is accepted. With 0 the request ends at its blank line.
            req->content_length = digits > 0 && digits == v.n && c < RTSP_CONTENT_LENGTH_LIMIT ? (int32_t)c : 0;
        } else if (starts_nocase(h, "X-Client-Model:")) {
            copy_text(value_of(h, 15), req->client_model, RTSP_CLIENT_TEXT_MAX);
        } else if (starts_nocase(h, "X-Client-UUID:")) {
            copy_text(value_of(h, 14), req->client_uuid, RTSP_CLIENT_TEXT_MAX);
        } else if (starts_nocase(h, "Scale:")) {
            Span v = value_of(h, 6);
            char text[32];
            uint32_t n = 0;
            // Leaves room for the terminator strtof needs. A sign is not accepted, so "-1" sets no
            // scale.
            while (n < v.n && n < sizeof text - 1 && (is_digit(v.p[n]) || v.p[n] == '.'))
                n++;
            if (n > 0) {
                memcpy(text, v.p, n);
                text[n] = '\0';
                char *endp = nullptr;
                float f = strtof(text, &endp);
                // strtof must use up the whole text, which turns away "1.2.3" and a lone ".".
                if (endp && *endp == '\0') {
                    req->has_scale = 1;
                    req->scale = f;
                }
            }
        } else if (starts_nocase(h, "Range:")) {
            // Whole seconds only: "npt=12.5-" gives 12, and "npt=now-" leaves -1.
            int64_t v = number_after(value_of(h, 6), "npt=");
            if (v >= 0)
                req->npt = clamp32(v);
        }
    }

    uint32_t body = req->content_length > 0 ? (uint32_t)req->content_length : 0;
    // head_len never exceeds len, so this cannot wrap. With 100 header bytes and a body of 20, 110
    // bytes ask for more and 120 complete the request.
    if (len - head_len < body)
        return RTSP_PARSE_NEED_MORE;
    req->length = head_len + body;
    // length is set before the verdict, so the caller can drop an invalid request together with
    // its body.
    return bad || req->cseq_refused ? RTSP_PARSE_INVALID : (int)req->length;
}

}  // extern "C"
