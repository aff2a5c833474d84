// Bytes from the cloud as the link's HTTPS client receives them: the first
// byte gives the read sizes (its low nibble times 16, 0 meaning one read)
// and whether the last read failed (bit 7); the answer reader takes them
// read by read, and a complete answer goes through the authentication
// answer checks.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cloud/cloud_iot.h"
#include "cloud/http_client.h"

namespace {

http_response g_answer;
bool g_got;

void on_event(http_client_ctx *, int event, void *data)
{
    if (event == HTTP_EVENT_RESPONSE && data) {
        g_answer = *static_cast<http_response *>(data);
        g_got = true;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t step = (data[0] & 15) * 16;
    const bool fail_last = (data[0] & 0x80) != 0;
    data++;
    size--;
    http_client_config cfg{on_event, HTTP_REQ_AUTH, 443, "auth.example.invalid", "/v1/auth/device", "", nullptr};
    http_client_ctx *c = http_client_new_unconnected(&cfg);
    g_got = false;
    size_t off = 0;
    while (off < size && !g_got) {
        size_t n = step ? step : size - off;
        if (n > size - off)
            n = size - off;
        const bool last = off + n == size;
        if (http_client_feed(c, data + off, static_cast<uint32_t>(n), last && fail_last) != 0)
            break;
        off += n;
    }
    if (g_got) {
        cloud_iot_ctx *ctx = cloud_iot_context();
        cloud_auth_parse_answer(ctx, &g_answer);
        std::memset(&ctx->auth, 0, sizeof ctx->auth);
    }
    http_client_destroy(c, 0);
    return 0;
}
