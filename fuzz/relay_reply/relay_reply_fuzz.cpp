// What relay nodes, their balancer and the cloud send back (reply headers
// with their status, boundary and cookie), the parameters of a relay
// request, and the relay messages other processes put on the bus.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/jso.h"
#include "streaming/relay/relay.h"

// Runs one input through each reader in turn, with no selector byte, so the same bytes serve as
// header, JSON and bus message. The readers' results are held against limits, and a broken one
// aborts; where no result is checked, only a crash or a sanitizer report shows a fault. Nothing is
// kept between runs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    uint32_t st = 0;
    size_t used = 0;
    if (relay_header_match(&st, data, size, &used) && (used == 0 || used > size || st != 4))
        std::abort();
    char value[RELAY_HEADER_VALUE_MAX + 1];
    // A negative result is exempt; otherwise the count must equal the string's length, so 5
    // returned for "ab" aborts.
    int n = http_get_header_value(text, size, "Set-Cookie", value, sizeof value);
    if (n > RELAY_HEADER_VALUE_MAX || (n >= 0 && std::strlen(value) != (size_t)n))
        std::abort();
    relay_parse_status(text, size);
    char boundary[RELAY_BOUNDARY_MAX + 1];
    if (relay_parse_boundary(text, size, boundary) == 0 &&
        (boundary[0] == 0 || std::strlen(boundary) > RELAY_BOUNDARY_MAX || std::strchr(boundary, ';')))
        std::abort();
    char cookie[RELAY_COOKIE_MAX + 1];
    if (cookie_get_from_http_headers(text, size, cookie, sizeof cookie) == 0 &&
        std::strncmp(cookie, "AWSELB=", 7) != 0)
        std::abort();

    // The input has no terminator of its own; this copy adds one, and the JSON text ends at the
    // first NUL.
    std::string s(text, size);
    JsoPtr o(jso_from_string(s.c_str()));
    if (o) {
        RelayRequest r;
        if (relay_parse_request(o.get(), &r, nullptr) == 0) {
            // A CR or LF in either text could break the lines of the POST built from them below.
            if (r.port < 1 || r.port > 65535 || r.stream_type > RELAY_STREAM_USR_DEF_AUDIO || !r.relay_server[0] ||
                std::strpbrk(r.token, "\r\n") || std::strpbrk(r.relay_url, "\r\n"))
                std::abort();
            char post[RELAY_REQUEST_MAX + 1];
            if (relay_build_post(r.relay_url, "Device=C100 1.0/1.3", r.relay_server, r.port, r.token, "continue", post,
                                 sizeof post) <= 0)
                std::abort();
        }
    }
    RelayStreamMsg m;
    relay_stream_msg_decode(data, (uint32_t)size, &m);
    RelayInfoMsg i;
    relay_info_msg_decode(data, (uint32_t)size, &i);
    RelayCookieMsg c;
    relay_cookie_msg_decode(data, (uint32_t)size, &c);
    return 0;
}
