// Bytes as a client sends them to the local server: the head (request line,
// URL token and query, header lines) through the parser, then what follows
// it through the body helpers (line-break tail, multipart part header and
// closing boundary), and the path helpers over the request target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/webapi/http_internal.h"
#include "platform/inet.h"

namespace {

void setup()
{
    msg_set_debug_level(LOG_HTTPD, 9);
    inet_init(0);
    http_key_parser_init();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    // The header buffer holds at most this much; the server refuses more.
    size_t n = size < HTTP_HEADER_BUF ? size : HTTP_HEADER_BUF;
    char *buf = static_cast<char *>(std::malloc(HTTP_HEADER_BUF));
    std::memcpy(buf, data, n);
    http_context ctx{};
    http_reset_request(&ctx);
    ctx.sock = -1;
    ctx.peer.sin_addr.s_addr = 0x0100007f;
    size_t end = http_find_head_end(buf, n);
    if (end == 0)
        end = n;
    int r = http_parse_head(&ctx, buf, end);
    if (r == 0) {
        if (ctx.status != 200 || (ctx.method != HTTP_METHOD_GET && ctx.method != HTTP_METHOD_POST))
            std::abort();
        if (std::strlen(ctx.path) >= HTTP_PATH_MAX || ctx.path[0] != '/')
            std::abort();
        if (ctx.token && std::strlen(ctx.token_text) > HTTP_TOKEN_TEXT_MAX)
            std::abort();
        if (ctx.query_count > HTTP_QUERY_MAX || ctx.content_length < 0)
            std::abort();
        if (ctx.content_type < 0 || ctx.content_type >= HTTP_CT_COUNT)
            std::abort();
    } else if (ctx.status == 200) {
        std::abort();   // a refusal always names its status
    }
    const char *body = buf + end;
    size_t blen = n - end;
    http_only_line_breaks(body, blen);
    const char *boundary = ctx.boundary ? ctx.boundary : "----b";
    std::string b(boundary);
    long off = http_skip_part_header(body, blen, b.c_str());
    if (off > static_cast<long>(blen))
        std::abort();
    if (http_cut_last_boundary(body, blen, b.c_str()) > blen)
        std::abort();
    // The target as text: decoding and normalisation never grow it.
    std::string t(reinterpret_cast<const char *>(data), size < 200 ? size : 200);
    t.resize(std::strlen(t.c_str()));
    std::string d = t;
    size_t dl = http_url_decode(&d[0]);
    if (dl > t.size())
        std::abort();
    if (!t.empty() && t[0] == '/' && t.size() < HTTP_PATH_MAX) {
        char p[HTTP_PATH_MAX];
        std::memcpy(p, t.c_str(), t.size() + 1);
        http_normalise_path(p);
        if (p[0] != '/' || std::strlen(p) > t.size() || std::strstr(p, "/../") || std::strstr(p, "//"))
            std::abort();
    }
    http_drop_all_sessions();
    std::free(buf);
    return 0;
}
