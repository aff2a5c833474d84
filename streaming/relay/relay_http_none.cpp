// The hand-over when the build has no HTTP streaming server: refused, so
// the relay session ends instead of holding a connection nobody serves.
#include "streaming/relay/relay.h"
#include "streaming/relay/relay_log.h"

extern "C" int relay_http_accept(int, const char *, RelayConnParam *)
{
    RELAY_LOG(2, "[RELAY]no HTTP streaming server to take the relay connection");
    return -1;
}

extern "C" void relay_http_attach(void) {}
