// What a P2P punch socket, a ping socket or the bus hands the P2P code: a
// STUN answer, an ICMP echo reply, the hand-over message. The first byte
// picks the parser; the rest is the datagram.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "streaming/p2p/fpttl.h"
#include "streaming/p2p/p2p_udt.h"
#include "streaming/p2p/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t *p = data + 1;
    size_t n = size - 1;
    switch (data[0] % 3) {
    case 0: {
        StunMessage m;
        stun_parse_message(p, n, &m, 0);
        char text[32];
        if (stun_parse_mapped_address(p, n, text, sizeof text) == 0 && strlen(text) >= sizeof text)
            __builtin_trap();
        break;
    }
    case 1: {
        int ttl = fpttl_parse_echo_reply(p, n);
        if (ttl > 255)
            __builtin_trap();
        fpttl_hops_from_ttl(ttl);
        break;
    }
    default: {
        P2P_HTTP_MSG m;
        if (p2p_http_msg_decode(p, static_cast<uint32_t>(n), &m) == 0 &&
            (strlen(m.sid) > P2P_SID_LEN || strlen(m.peer_ip) > 15 || strlen(m.share_id) > P2P_SHARE_ID_LEN))
            __builtin_trap();
        break;
    }
    }
    return 0;
}
