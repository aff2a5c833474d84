// What the clients of the access point send the DHCP server: a run of
// messages, each as {u16 big-endian length, bytes}, handled in turn with a
// lease tick after each (the first byte of a message's length also picks
// whether the server restarts with another pool). Replies must fit the
// message buffer and give only pool addresses; the lease table must stay
// compact and hold each address once.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <arpa/inet.h>

#include "network/dhcp_packet.h"
#include "network/dhcps.h"

namespace {

uint32_t g_start, g_end;

int check_reply(const uint8_t *msg, uint32_t, const uint8_t *)
{
    if (dhcp_message_length(msg) > DHCP_MSG_SIZE)
        abort();
    uint32_t y;
    memcpy(&y, msg + DHCP_F_YIADDR, 4);
    if (y && (ntohl(y) < ntohl(g_start) || ntohl(y) > ntohl(g_end)))
        abort();
    return 0;
}

void configure(int variant)
{
    DhcpsStartMsg m{};
    strcpy(m.dev_name, "wlan1");
    uint32_t v = inet_addr("192.168.191.1");
    memcpy(m.gateway, &v, 4);
    memcpy(m.pri_dns, &v, 4);
    v = inet_addr("255.255.255.0");
    memcpy(m.netmask, &v, 4);
    m.lease_time = variant ? 60 : 7200;
    g_start = inet_addr(variant ? "192.168.191.250" : "192.168.191.100");
    g_end = inet_addr(variant ? "192.168.191.255" : "192.168.191.104");
    // The second pool is given backwards and reaches the broadcast address.
    memcpy(m.pool_start, variant ? &g_end : &g_start, 4);
    memcpy(m.pool_end, variant ? &g_start : &g_end, 4);
    const uint8_t mac[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    dhcps_configure(&m, mac);
}

void check_table()
{
    const DhcpsLease *l = dhcps_leases();
    bool ended = false;
    for (int i = 0; i < DHCPS_LEASES; i++) {
        if (!l[i].yiaddr) {
            ended = true;
            continue;
        }
        if (ended)
            abort();
        for (int j = 0; j < i; j++)
            if (l[j].yiaddr == l[i].yiaddr)
                abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        dhcps_set_sender(check_reply);
        ready = true;
    }
    configure(0);
    size_t at = 0;
    while (at + 2 <= size) {
        size_t len = ((size_t)data[at] << 8 | data[at + 1]) & 0x3ff;
        if (data[at] & 0x80)
            configure(1);
        at += 2;
        if (len > size - at)
            len = size - at;
        uint8_t msg[DHCP_MSG_SIZE] = {};
        memcpy(msg, data + at, len < sizeof msg ? len : sizeof msg);
        at += len;
        dhcps_handle_message(msg);
        dhcps_tick();
        check_table();
    }
    return 0;
}
