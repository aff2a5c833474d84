// The request parser of the local server: request line, URL token and query,
// header lines, and the multipart helpers. Pure functions over the bytes a
// connection delivered; every read is bounded by the span it is given.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <arpa/inet.h>

#include <string>

#include "core/webapi/http_internal.h"
#include "platform/utils.h"

namespace {

// Finds `ext` at any position in the path, not just at its end, and compares case exactly.
bool has_suffix_anywhere(const char *path, const char *ext)
{
    return std::strstr(path, ext) != nullptr;
}

// One line of buf[pos..end) up to CR LF: its end (the CR), or nullptr.
char *line_end(char *p, char *end)
{
    // Stops one byte early so that q[1] stays inside the span; a CR as the very last byte
    // therefore does not count as a line end.
    for (char *q = p; q + 1 < end; q++) {
        if (q[0] == '\r' && q[1] == '\n')
            return q;
    }
    return nullptr;
}

// Accepts digits followed by optional blanks, so "12 " gives 12 while "1 2", "-1" and the empty
// string fail. `*out` is written only on success.
bool parse_decimal(const char *s, int64_t *out)
{
    if (!*s)
        return false;
    int64_t v = 0;
    for (const char *p = s; *p; p++) {
        if (*p == ' ' || *p == '\t') {
            for (const char *q = p; *q; q++) {
                if (*q != ' ' && *q != '\t')
                    return false;
            }
            break;
        }
        if (*p < '0' || *p > '9')
            return false;
        // Checked before multiplying, so the sum cannot overflow whatever the next digit is. The
        // largest value that gets through is 9223372036854775799, slightly under INT64_MAX.
        if (v > (INT64_MAX - 9) / 10)
            return false;
        v = v * 10 + (*p - '0');
    }
    *out = v;
    return true;
}

// The "stok=" token of the request target, up to the next "/" or "?".
int take_token(http_context *ctx, const char *target, const char *target_end)
{
    const char *p = target;
    while (p + 5 <= target_end) {
        if (std::memcmp(p, "stok=", 5) == 0)
            break;
        p++;
    }
    // A target without a token is not an error: ctx->token keeps the null that http_reset_request
    // gave it.
    if (p + 5 > target_end)
        return 0;
    p += 5;
    const char *e = p;
    while (e < target_end && *e != '/' && *e != '?')
        e++;
    size_t n = static_cast<size_t>(e - p);
    // The limit applies to the still encoded text. Since decoding can only shorten it, the length
    // checked here also covers what http_url_decode leaves in `raw`.
    if (n > HTTP_TOKEN_RAW_MAX) {
        ctx->status = 400;
        return -1;
    }
    char raw[HTTP_TOKEN_RAW_MAX + 1];
    std::memcpy(raw, p, n);
    raw[n] = '\0';
    http_url_decode(raw);
    std::strncpy(ctx->token_text, raw, HTTP_TOKEN_TEXT_MAX);
    // strncpy writes no terminator when the source fills the whole count, so the last byte is set
    // by hand.
    ctx->token_text[HTTP_TOKEN_TEXT_MAX] = '\0';
    ctx->token = ctx->token_text;
    return 0;
}

// Splits the query in place: names and values are pointers into the header buffer and last only as
// long as it does. "a=1&&b&c=x%20y" yields a="1" and c="x y"; the empty pair and the one without
// "=" are dropped, and pairs beyond HTTP_QUERY_MAX are ignored.
void parse_query(http_context *ctx, char *q)
{
    ctx->query_count = 0;
    char *save = nullptr;
    for (char *pair = strtok_r(q, "&", &save); pair && ctx->query_count < HTTP_QUERY_MAX;
         pair = strtok_r(nullptr, "&", &save)) {
        char *eq = std::strchr(pair, '=');
        if (!eq)
            continue;
        *eq = '\0';
        // Decoding happens after the split, so an encoded "&" or "=" in a value stays data. The
        // name is kept as it was sent.
        http_url_decode(eq + 1);
        ctx->query[ctx->query_count].name = pair;
        ctx->query[ctx->query_count].value = eq + 1;
        ctx->query_count++;
    }
}

// Cuts the line into method, target and version by writing NULs into it, and fills ctx->method,
// token, query, path and version. Each failure sets ctx->status before returning -1, because the
// answer is built from that status.
int parse_request_line(http_context *ctx, char *line)
{
    char *sp = std::strchr(line, ' ');
    if (!sp) {
        ctx->status = 405;
        return -1;
    }
    *sp = '\0';
    if (std::strcmp(line, "POST") == 0) {
        ctx->method = HTTP_METHOD_POST;
    } else if (std::strcmp(line, "GET") == 0) {
        ctx->method = HTTP_METHOD_GET;
    } else {
        ctx->status = 405;
        return -1;
    }
    char *target = sp + 1;
    if (std::strncmp(target, "http://", 7) == 0) {
        char *slash = std::strchr(target + 7, '/');
        if (!slash) {
            ctx->status = 400;
            return -1;
        }
        target = slash;
    }
    if (target[0] != '/') {
        ctx->status = 400;
        return -1;
    }
    char *blank = std::strchr(target, ' ');
    if (!blank) {
        ctx->status = 400;
        return -1;
    }
    *blank = '\0';
    char *version = blank + 1;
    // Must run before the query is split: take_token needs the target whole up to `blank`, and the
    // steps below put NULs into it and decode parts of it.
    if (take_token(ctx, target, blank) != 0)
        return -1;
    char *q = std::strchr(target, '?');
    if (q) {
        *q = '\0';
        parse_query(ctx, q + 1);
    }
    size_t plen = std::strlen(target);
    // Measured after the query was cut off, so a long query does not count against the path. The
    // ">=" leaves room for the NUL that the copy includes.
    if (plen >= HTTP_PATH_MAX) {
        ctx->status = 414;
        return -1;
    }
    std::memcpy(ctx->path, target, plen + 1);
    http_normalise_path(ctx->path);
    // The version is judged last, so an overlong path answers 414 even when the version is also
    // unsupported.
    if (std::strcmp(version, "HTTP/1.0") == 0) {
        ctx->version = HTTP_VERSION_10;
    } else if (std::strcmp(version, "HTTP/1.1") == 0) {
        ctx->version = HTTP_VERSION_11;
    } else {
        ctx->status = 505;
        return -1;
    }
    return 0;
}

} // namespace

// Returns the offset just past the blank line that ends the header, or 0 when it has not arrived.
// "GET / HTTP/1.0\r\n\r\n" gives 18. http_parser rescans from three bytes before the new data, so
// a terminator split over two reads is still found.
size_t http_find_head_end(const char *buf, size_t len)
{
    for (size_t i = 0; i + 4 <= len; i++) {
        if (buf[i] == '\r' && buf[i + 1] == '\n' && buf[i + 2] == '\r' && buf[i + 3] == '\n')
            return i + 4;
    }
    return 0;
}

// Decodes in place and returns the new length. The write position never passes the read position,
// as three bytes become one. It is a single pass: "%2541" becomes "%41" and is not decoded again.
// An incomplete or non-hex escape is copied unchanged, and "+" is not turned into a blank.
size_t http_url_decode(char *s)
{
    char *w = s;
    for (char *r = s; *r;) {
        if (r[0] == '%' && r[1] && r[2] && hex_digit_value((unsigned char)(r[1])) >= 0 && hex_digit_value((unsigned char)(r[2])) >= 0) {
            int v = hex_digit_value((unsigned char)(r[1])) * 16 + hex_digit_value((unsigned char)(r[2]));
            // A decoded NUL would cut the text short where the caller does
            // not expect it: it stays encoded.
            if (v == 0) {
                *w++ = *r++;
                // Only the "%" has been copied; the two zeros follow as ordinary characters in the
                // next rounds.
                continue;
            }
            *w++ = static_cast<char>(v);
            r += 3;
        } else {
            *w++ = *r++;
        }
    }
    *w = '\0';
    return static_cast<size_t>(w - s);
}

// Rewrites an absolute path in place without empty, "." and ".." components: "/a/./b/../c/"
// becomes "/a/c/". A path that does not start with "/" is left as it is.
void http_normalise_path(char *path)
{
    if (path[0] != '/')
        return;
    // Components are copied one by one; ".." drops the last one kept.
    size_t n = std::strlen(path);
    char *out = path;
    size_t w = 0;
    size_t i = 0;
    // Recorded before the rewrite starts, since the loop overwrites the bytes it is read from.
    bool trailing = n > 1 && path[n - 1] == '/';
    while (i < n) {
        while (i < n && path[i] == '/')
            i++;
        size_t s = i;
        while (i < n && path[i] != '/')
            i++;
        size_t len = i - s;
        if (len == 0 || (len == 1 && path[s] == '.'))
            continue;
        if (len == 2 && path[s] == '.' && path[s + 1] == '.') {
            // Steps back over the last kept name and then its slash. With nothing kept, w stays 0,
            // so "/../x" ends as "/x" and cannot climb above the root.
            while (w > 0 && out[w - 1] != '/')
                w--;
            if (w > 0)
                w--;
            continue;
        }
        out[w++] = '/';
        // Source and destination may overlap. Every component has at least one slash before it, so
        // the output stays at or behind the component being read.
        std::memmove(out + w, path + s, len);
        w += len;
    }
    // If every component was dropped, the result is the root; the else keeps it from getting a
    // second slash.
    if (w == 0)
        out[w++] = '/';
    else if (trailing)
        out[w++] = '/';
    out[w] = '\0';
}

// Expects the normalised path without its query. The tests run in order and the first match wins,
// so "/a.css.js" counts as CSS; moving a test can change the type of such names.
int http_content_type_of(const char *path)
{
    if (std::strcmp(path, "/") == 0)
        return HTTP_CT_ROOT;
    if (has_suffix_anywhere(path, ".htm"))   // also ".html"
        return HTTP_CT_HTM;
    if (has_suffix_anywhere(path, ".gif"))
        return HTTP_CT_GIF;
    if (has_suffix_anywhere(path, ".png") || has_suffix_anywhere(path, ".jpeg") ||
        has_suffix_anywhere(path, ".ico") || has_suffix_anywhere(path, ".jpg"))
        return HTTP_CT_IMAGE;
    if (has_suffix_anywhere(path, ".css"))
        return HTTP_CT_CSS;
    if (has_suffix_anywhere(path, ".js"))
        return HTTP_CT_JS;
    if (has_suffix_anywhere(path, ".bin"))
        return HTTP_CT_BIN;
    if (has_suffix_anywhere(path, ".xml"))
        return HTTP_CT_XML;
    if (has_suffix_anywhere(path, ".txt"))
        return HTTP_CT_TEXT;
    if (has_suffix_anywhere(path, ".zip"))
        return HTTP_CT_ZIP;
    if (std::strcmp(path, "/admin/system/diagnose_logs") == 0)
        return HTTP_CT_DIAG;
    // Paths with none of the listed extensions, such as API routes, start as HTML;
    // http_set_json_body changes the type when an answer turns out to be JSON.
    return HTTP_CT_HTML;
}

// Parses the head in buf[0..len), which must be writable and must outlive the request's use of
// ctx: host, origin, boundary and the other header values point into it. http_reset_request has to
// run first, as success depends on the status still being 200.
int http_parse_head(http_context *ctx, char *buf, size_t len)
{
    char *end = buf + len;
    char *le = line_end(buf, end);
    if (!le) {
        ctx->status = 400;
        return -1;
    }
    *le = '\0';
    // A NUL inside the request line would hide the rest of it.
    if (std::strlen(buf) != static_cast<size_t>(le - buf)) {
        ctx->status = 400;
        return -1;
    }
    if (parse_request_line(ctx, buf) != 0)
        return -1;
    char *p = le + 2;
    while (p < end) {
        char *e = line_end(p, end);
        if (!e || e == p)
            break;   // the empty line ends the header
        *e = '\0';
        char *line = p;
        p = e + 2;
        // A line that starts with a blank continues the previous header; it is skipped, not joined
        // to it.
        if (line[0] == ' ' || line[0] == '\t')
            continue;
        char *colon = std::strchr(line, ':');
        if (!colon)
            continue;
        size_t nlen = static_cast<size_t>(colon - line);
        *colon = '\0';
        char *value = colon + 1;
        while (*value == ' ' || *value == '\t')
            value++;
        if (nlen > HTTP_KEYWORD_NAME_MAX)
            continue;
        // Unknown header names have no handler and are ignored. A handler that returns nonzero
        // ends the loop, having set the status that is tested below.
        http_key_handler h = http_key_lookup(line);
        if (h && h(ctx, value) != 0)
            break;
    }
    // Catches a refusal made by a header handler, for example the 400 for a repeated
    // Content-Length.
    if (ctx->status != 200)
        return -1;
    // A page whose name its own DNS server re-points at this camera (DNS
    // rebinding) is "same origin" to the browser: its Host still carries the
    // page's name, which no client of the camera itself ever uses.
    if (ctx->host && !http_host_is_own(ctx->host)) {
        HTTPD_LOG(2, "[HTTPD]request for another host name refused.");
        ctx->status = 403;
        return -1;
    }
    // A page of another site (a browser sends its origin) gets nothing
    // served and changes nothing here.
    if (ctx->origin && !http_origin_is_host(ctx->origin, ctx->host, ctx->tls)) {
        HTTPD_LOG(2, "[HTTPD]cross-site request refused.");
        ctx->status = 403;
        return -1;
    }
    ctx->content_type = http_content_type_of(ctx->path);
    return 0;
}

namespace {

// Lower-case host and port of "host[:port]" or "[v6][:port]"; the port is
// `default_port` when none is given.
bool split_host_port(const char *s, size_t n, const char *default_port, std::string *host, std::string *port)
{
    // Works on a lower-case copy, so the callers' text stays intact and hosts compare without
    // regard to case.
    std::string t(s, n);
    for (char &c : t)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t colon;
    if (!t.empty() && t[0] == '[') {
        size_t close = t.find(']');
        if (close == std::string::npos)
            return false;
        *host = t.substr(0, close + 1);
        if (close + 1 == t.size()) {
            *port = default_port;
            return true;
        }
        if (t[close + 1] != ':')
            return false;
        // The brackets stay part of the host: "[::1]:8080" gives "[::1]" and "8080".
        // http_host_allowed recognises an IPv6 literal by them.
        colon = close + 1;
    } else {
        colon = t.find(':');
        *host = t.substr(0, colon);
        if (colon == std::string::npos) {
            *port = default_port;
            return !host->empty();
        }
        // A second colon outside brackets means a bare IPv6 address, where host and port cannot be
        // told apart.
        if (t.find(':', colon + 1) != std::string::npos)
            return false;
    }
    *port = t.substr(colon + 1);
    // "cam:" with nothing after the colon means the default port.
    if (port->empty())
        *port = default_port;
    for (char c : *port) {
        if (c < '0' || c > '9')
            return false;
    }
    return !host->empty();
}

} // namespace

// Accepts a missing host, any IP literal, "localhost" and the given names. Literals need no list
// because DNS rebinding depends on a name. The port must be well formed but is not compared with
// anything.
int http_host_allowed(const char *host, const char *const *names, size_t count)
{
    if (!host)
        return 1;
    std::string h, port;
    if (!split_host_port(host, std::strcspn(host, " \t"), "80", &h, &port))
        return 0;
    // Only the blanks that end the header line may follow the value.
    for (const char *p = host + std::strcspn(host, " \t"); *p; p++) {
        if (*p != ' ' && *p != '\t')
            return 0;
    }
    unsigned char a[16];
    // h[0] exists because split_host_port fails on an empty host. The size test turns away "[]",
    // and inet_pton gets the address without its brackets.
    if (h[0] == '[')
        return h.size() > 2 && inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), a) == 1;
    if (inet_pton(AF_INET, h.c_str(), a) == 1 || h == "localhost")
        return 1;
    for (size_t i = 0; i < count; i++) {
        // Empty entries are skipped, so a caller may pass a table with unused slots, as
        // http_host_is_own does.
        if (names[i] && names[i][0] && strcasecmp(h.c_str(), names[i]) == 0)
            return 1;
    }
    return 0;
}

int http_origin_is_host(const char *origin, const char *host, int tls)
{
    if (!origin || !host)
        return 0;
    const char *def;
    const char *rest;
    if (strncasecmp(origin, "http://", 7) == 0) {
        def = "80";
        rest = origin + 7;
    } else if (strncasecmp(origin, "https://", 8) == 0) {
        def = "443";
        rest = origin + 8;
    } else {
        return 0;   // "null" and any other scheme
    }
    size_t n = std::strcspn(rest, "/ \t");
    if (rest[n] == '/' && rest[n + 1] != '\0')
        return 0;   // an origin has no path
    std::string oh, op, hh, hp;
    size_t hn = std::strcspn(host, " \t");
    if (!split_host_port(rest, n, def, &oh, &op) || !split_host_port(host, hn, tls ? "443" : "80", &hh, &hp))
        return 0;
    // Ports compare as numbers ("080" is 80).
    return oh == hh && std::strtoul(op.c_str(), nullptr, 10) == std::strtoul(hp.c_str(), nullptr, 10);
}

// ---- header keywords

namespace {

struct Keyword {
    char name[HTTP_KEYWORD_NAME_MAX + 1];
    http_key_handler handler;
};
// Only the first g_keyword_count entries are in use, and their names differ even when case is
// ignored, because http_key_parser_add replaces the handler of a known name.
Keyword g_keywords[HTTP_KEYWORD_MAX];
int g_keyword_count;

struct Method {
    const char *name;
    http_method_handler handler;
};
// Indexed directly by the HTTP_METHOD_ constants, so these must stay below 3. http_method_add and
// http_method_lookup check the value before indexing.
Method g_methods[3];

} // namespace

int http_key_parser_add(const char *name, http_key_handler handler)
{
    if (!name || !handler || std::strlen(name) > HTTP_KEYWORD_NAME_MAX) {
        HTTPD_LOG(3, "[HTTPD]key word add error, invalid arg.");
        return -1;
    }
    // Looked up before the capacity test, so a handler can still be replaced when the table is
    // full.
    for (int i = 0; i < g_keyword_count; i++) {
        if (strcasecmp(g_keywords[i].name, name) == 0) {
            g_keywords[i].handler = handler;
            return 0;
        }
    }
    if (g_keyword_count >= HTTP_KEYWORD_MAX) {
        HTTPD_LOG(3, "[HTTPD]key word add error, max support 20 keywords.");
        return -1;
    }
    // Fits because the length was checked on entry and the field has one more byte for the NUL.
    std::strcpy(g_keywords[g_keyword_count].name, name);
    g_keywords[g_keyword_count].handler = handler;
    g_keyword_count++;
    return 0;
}

http_key_handler http_key_lookup(const char *name)
{
    for (int i = 0; i < g_keyword_count; i++) {
        if (strcasecmp(g_keywords[i].name, name) == 0)
            return g_keywords[i].handler;
    }
    return nullptr;
}

int http_method_add(int method, const char *name, http_method_handler handler)
{
    if (method != HTTP_METHOD_GET && method != HTTP_METHOD_POST) {
        HTTPD_LOG(3, "[HTTPD]invalid method %d.", method);
        return -1;
    }
    // Stores the pointer, not a copy: the name must stay valid as long as the table, as a string
    // literal does.
    g_methods[method].name = name;
    g_methods[method].handler = handler;
    return 0;
}

http_method_handler http_method_lookup(int method)
{
    return method == HTTP_METHOD_GET || method == HTTP_METHOD_POST ? g_methods[method].handler : nullptr;
}

// Like the other header handlers, it keeps a pointer into the header buffer and returns 0 to let
// parsing go on. If the header is repeated, the last value stands.
static int http_key_host(http_context *ctx, const char *value)
{
    ctx->host = value;
    return 0;
}

static int http_key_content_type(http_context *ctx, const char *value)
{
    // Compares only the beginning of the value, so parameters such as a charset may follow the
    // type.
    if (std::strncmp(value, "multipart/form-data", 19) == 0) {
        const char *b = std::strstr(value, "boundary=");
        // An empty boundary leaves ctx->boundary null, which http_skip_part_header reports as -1.
        if (b && b[9])
            ctx->boundary = b + 9;
    } else if (std::strncmp(value, "application/json", 16) == 0) {
        ctx->json = 1;
    } else if (std::strncmp(value, "application/soap+xml", 20) == 0) {
        ctx->soap = 1;
    }
    return 0;
}

static int http_key_content_length(http_context *ctx, const char *value)
{
    int64_t v = 0;
    // A second Content-Length leaves the body's end in doubt between this
    // server and anything in front of it: the request is refused.
    if (ctx->content_length_seen || !parse_decimal(value, &v)) {
        ctx->status = 400;
        return 1;
    }
    ctx->content_length = v;
    // Kept apart from the length itself so that an explicit length of 0 still counts as given.
    ctx->content_length_seen = 1;
    return 0;
}

// Bodies are framed by Content-Length only: a request with a transfer coding
// would be read differently here and by anything in front of the server.
static int http_key_transfer_encoding(http_context *ctx, const char *)
{
    ctx->status = 400;
    return 1;
}

static int http_key_user_agent(http_context *ctx, const char *value)
{
    // An empty value leaves the pointer null, so it looks the same as an absent header.
    if (value[0])
        ctx->user_agent = value;
    return 0;
}

static int http_key_origin(http_context *ctx, const char *value)
{
    ctx->cors = 1;
    ctx->origin = value;
    return 0;
}

// Read only by the GET routes that authenticate by themselves; never logged.
static int http_key_authorization(http_context *ctx, const char *value)
{
    ctx->authorization = value;
    return 0;
}

static int http_key_if_none_match(http_context *ctx, const char *value)
{
    ctx->if_none_match = value;
    return 0;
}

static int http_key_if_modified_since(http_context *ctx, const char *value)
{
    ctx->if_modified_since = value;
    return 0;
}

int http_key_parser_init(void)
{
    // Starting from zero lets the function run again without leftovers from an earlier table.
    g_keyword_count = 0;
    http_key_parser_add("Host", http_key_host);
    http_key_parser_add("Content-Type", http_key_content_type);
    http_key_parser_add("Content-Length", http_key_content_length);
    http_key_parser_add("User-Agent", http_key_user_agent);
    http_key_parser_add("Origin", http_key_origin);
    http_key_parser_add("Authorization", http_key_authorization);
    http_key_parser_add("Transfer-Encoding", http_key_transfer_encoding);
    http_key_parser_add("If-None-Match", http_key_if_none_match);
    http_key_parser_add("If-Modified-Since", http_key_if_modified_since);
    // The factory mode must have been read by now; uhttpd_init does so before calling this.
    if (!http_factory_mode()) {
        http_key_parser_add("vorn_tag", http_parse_vorn_tag);
        http_key_parser_add("seq", http_parse_seq);
    }
    http_method_add(HTTP_METHOD_GET, "GET", http_get_handle);
    http_method_add(HTTP_METHOD_POST, "POST", http_post_handle);
    return 0;
}

// Also returns 1 for an empty span.
int http_only_line_breaks(const char *buf, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        if (buf[i] != '\r' && buf[i] != '\n')
            return 0;
    }
    return 1;
}

// Returns the offset of the part's first data byte, 0 when the part header is still incomplete and
// more must be read, or -1 when the boundary is missing or malformed.
long http_skip_part_header(const char *buf, size_t len, const char *boundary)
{
    size_t hend = http_find_head_end(buf, len);
    if (hend == 0)
        return 0;
    size_t blen = boundary ? std::strlen(boundary) : 0;
    if (blen == 0)
        return -1;
    // The boundary, then "\r\n", one line (Content-Disposition ...), and the
    // part's own header ends with "\r\n\r\n".
    const char *b = nullptr;
    // Searches only within the part header, so bytes of the content that resemble the boundary are
    // not considered.
    for (size_t i = 0; i + blen <= hend; i++) {
        if (std::memcmp(buf + i, boundary, blen) == 0) {
            b = buf + i;
            break;
        }
    }
    if (!b)
        return -1;
    const char *after = b + blen;
    if (after + 2 > buf + hend || after[0] != '\r' || after[1] != '\n')
        return -1;
    return static_cast<long>(hend);
}

// Returns the length of the content before the closing boundary, or `len` when none is found. With
// boundary "B", "data\r\n--B--\r\n" matches at 8, backs over the dashes to 6 and over the line
// break to 4, which leaves "data".
size_t http_cut_last_boundary(const char *buf, size_t len, const char *boundary)
{
    size_t blen = boundary ? std::strlen(boundary) : 0;
    if (blen == 0 || len < blen)
        return len;
    // Only matches starting in the last 512 bytes count, which bounds the work on a large upload.
    size_t from = len > 512 ? len - 512 : 0;
    // The decrement happens in the test, so the first start tried is len - blen, the last place
    // where a whole boundary fits, and `from` is the last one tried.
    for (size_t i = len - blen + 1; i-- > from;) {
        if (std::memcmp(buf + i, boundary, blen) == 0) {
            size_t cut = i;
            // Back over the dashes and the line break before the boundary.
            while (cut > 0 && buf[cut - 1] == '-')
                cut--;
            // Removes one line break only, since that one belongs to the boundary; earlier ones
            // are part of the content.
            if (cut >= 2 && buf[cut - 2] == '\r' && buf[cut - 1] == '\n')
                cut -= 2;
            else if (cut >= 1 && buf[cut - 1] == '\n')
                cut -= 1;
            return cut;
        }
    }
    return len;
}

// Clears what the previous request left in a reused context. http_parser calls it once per
// request, before the first read; the socket, TLS state and buffers belong to the connection and
// are not touched. A new per-request field needs its reset here.
void http_reset_request(http_context *ctx)
{
    ctx->host = nullptr;
    ctx->if_none_match = nullptr;
    ctx->if_modified_since = nullptr;
    ctx->async_remaining = 0;
    ctx->reserve_count = 0;
    ctx->status = 200;
    ctx->content_type = HTTP_CT_HTML;
    ctx->attachment = 0;
    ctx->auth_code = DS_ERR_NO_SESSION_SLOT;
    ctx->header_len = 0;
    // Zero tells http_parser that the head is still to be read; once set, a resumed request goes
    // straight to its method handler.
    ctx->head_end = 0;
    ctx->body_have = 0;
    ctx->boundary = nullptr;
    ctx->user_agent = nullptr;
    ctx->path[0] = '\0';
    ctx->query_count = 0;
    ctx->rsp_header_len = 0;
    ctx->content_length = 0;
    ctx->content_length_seen = 0;
    ctx->origin = nullptr;
    ctx->authorization = nullptr;
    ctx->self_answered = 0;
    ctx->precheck_len = 0;
    ctx->upgrade_started = 0;
    ctx->keep_reading = 0;
    ctx->serve_file = 0;
    ctx->file_path[0] = '\0';
    ctx->method = 0;
    // Used for the answer when a request is refused before its version was parsed.
    ctx->version = HTTP_VERSION_11;
    ctx->keep = 0;
    ctx->chunked = 0;
    ctx->cors = 0;
    ctx->all_read = 0;
    ctx->json = 0;
    ctx->soap = 0;
    ctx->multipart_parsed = 0;
    ctx->login = nullptr;
    ctx->token = nullptr;
    ctx->etag[0] = '\0';
    ctx->last_modified[0] = '\0';
    std::memset(ctx->client_key, 0, sizeof ctx->client_key);
    ctx->token_text[0] = '\0';
    ctx->seq = 0;
    ctx->out_of_order = 0;
    ctx->special_allowed = 0;
    ctx->upload_stage = 0;
}
