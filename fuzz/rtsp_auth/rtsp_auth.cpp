// Authorization header values from RTSP clients: the first byte picks the
// method and the client address, the rest is the value as the request
// handling passes it on (up to its line's end), checked against a configured
// account and counted by the lockout.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/msg.h"
#include "streaming/rtsp/rtsp_auth.h"

namespace {

const char *const kMethods[] = {"DESCRIBE", "SETUP", "PLAY", "PAUSE", "GET_PARAMETER", "SET_PARAMETER",
                                "TEARDOWN", "OPTIONS", "RTSP"};
const char *const kNonce = "0123456789abcdef0123456789abcdef";

RtspAuth g_auth;
AuthManager g_mgr;

void quiet(int, int, int, const char *, const char *) {}

void init_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    msg_set_log_hook(quiet);
    msg_set_debug_level(1, 99);
    snprintf(g_auth.realm, sizeof g_auth.realm, "%s", "Ostrel IP-Camera");
    const char *users[] = {"admin"}, *passwords[] = {"S3cret!"};
    ZTRtspSetAuthentication(&g_auth, users, passwords, 1);
    initAuthManager(&g_mgr, RTSP_AUTH_MAX_FAILURES, RTSP_AUTH_LOCK_SECONDS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    init_once();
    if (size == 0)
        return 0;
    const char *method = kMethods[data[0] % 9];
    std::string ip = "10.0." + std::to_string(data[0] >> 4) + ".1";
    // A copy of exactly the value's length, so any read past it is caught.
    size_t n = size - 1;
    char *value = static_cast<char *>(malloc(n ? n : 1));
    if (!value)
        return 0;
    memcpy(value, data + 1, n);
    rtsp_check_authorization(&g_auth, value, (int)n, method, kNonce);
    uint32_t needed = 1;
    rtsp_auth_header_step(&g_auth, &g_mgr, ip.c_str(), value, (int)n, method, kNonce, &needed);
    free(value);
    return 0;
}
