// The web-service bind's outside inputs: the first byte picks one. 0: the
// answer as read from the connection (head and body rules, then the body's
// JSON); 1: a web-service URL; 2: a 0x5015 payload (its length check; no
// cloud link runs, so an accepted one only sets the state).
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/webservice_bind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const char *text = reinterpret_cast<const char *>(data + 1);
    const int len = static_cast<int>(size - 1);
    switch (data[0] % 3) {
    case 0: {
        char body[1025];
        int content_len = 0;
        if (len > 0 && webservice_answer_parse(text, len, &content_len, body, sizeof body) == 1) {
            char account[33];
            webservice_answer_result(body, account);
        }
        break;
    }
    case 1: {
        std::string url(text, static_cast<size_t>(len));
        char host[513];
        int port = 0;
        webservice_url_host(url.c_str(), host, sizeof host, &port);
        break;
    }
    default:
        if (len != WEBSERVICE_TOKEN_LEN)
            webservice_bind_callback(MSG_WEBSERVICE_BIND, len ? text : nullptr, static_cast<uint32_t>(len));
        break;
    }
    return 0;
}
