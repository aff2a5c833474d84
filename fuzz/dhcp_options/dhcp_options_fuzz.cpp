// A received DHCP message as any LAN host could send it: every option code
// is searched (with overload into the file and sname fields), each answer
// must lie inside the message with its length byte, and options are added
// to the area the way the client builds its own.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "network/dhcp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t msg[DHCP_MSG_SIZE] = {};
    memcpy(msg, data, size < sizeof msg ? size : sizeof msg);
    for (int code = 0; code < 256; code++) {
        const uint8_t *p = dhcp_get_option(msg, code);
        if (!p)
            continue;
        if (p - 1 < msg || p + p[-1] > msg + sizeof msg)
            abort();
    }
    dhcp_vendor_broadcast(msg);
    int end = dhcp_end_option(msg + DHCP_OPT_OFF);
    if (end < 0 || end > DHCP_OPT_LEN)
        abort();
    // Building on a foreign area never writes past the build limit.
    uint8_t opt[2 + 64] = {DHCP_HOST_NAME, (uint8_t)(size % 65)};
    if (dhcp_add_option_string(msg + DHCP_OPT_OFF, opt) && dhcp_end_option(msg + DHCP_OPT_OFF) >= DHCP_BUILD_LIMIT + 2)
        abort();
    dhcp_add_simple_option(msg + DHCP_OPT_OFF, DHCP_LEASE_TIME, (uint32_t)size);
    if (dhcp_message_length(msg) > DHCP_MSG_SIZE)
        abort();
    return 0;
}
