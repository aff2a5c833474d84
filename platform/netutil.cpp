// Address checks, ARP probing and helpers (see netutil.h).
#include "platform/netutil.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "platform/bytes.h"
#include "platform/msg.h"
#include "platform/netsafe.h"
#include "platform/utils.h"

namespace {

#define NETUTIL_LOG(level, ...) msg_debug(0, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)

bool unicast_host(uint32_t h)
{
    uint32_t first = h >> 24;
    return first != 0 && first != 127 && first < 224;
}

bool contiguous(uint32_t m)
{
    return m != 0 && ((~m + 1) & ~m) == 0;
}

int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

extern "C" int check_valid_param(uint32_t mtu, uint32_t ip, uint32_t netmask, uint32_t gateway)
{
    if (mtu < 576 || mtu > 1500)
        return 1;
    uint32_t h = ntohl(ip), m = ntohl(netmask), g = ntohl(gateway);
    // Checked ahead of the address because the host-part test below relies on a contiguous mask;
    // when both are bad the answer is therefore 3, not 2.
    if (!contiguous(m))
        return 3;
    if (!unicast_host(h))
        return 2;
    if (m < 0xFFFFFFFEu) {
        uint32_t host = h & ~m;
        if (host == 0 || host == ~m)
            return 2;
    }
    if (g != 0 && (!unicast_host(g) || g == h))
        return 4;
    return 0;
}

extern "C" uint32_t ip_network_id(uint32_t ip)
{
    uint32_t first = ntohl(ip) >> 24;
    if (first < 128)
        return htonl(0xFF000000u);
    if (first < 192)
        return htonl(0xFFFF0000u);
    if (first < 224)
        return htonl(0xFFFFFF00u);
    // All ones reads the same in either byte order, so no htonl is needed.
    return 0xFFFFFFFFu;
}

extern "C" uint16_t checksum_err(const void *buf, size_t len)
{
    // Inverting undoes the complement that checksum applies; the cast drops the upper bits that
    // integer promotion sets.
    return (uint16_t)~checksum(buf, len);
}

extern "C" int hex_to_mac(const char *text, uint8_t mac[6])
{
    if (!text || !mac)
        return -1;
    size_t n = strlen(text);
    // Parsed into a local buffer first, so the caller's mac is left untouched when a later digit
    // turns out bad.
    uint8_t out[6];
    if (n == 12) {
        for (int i = 0; i < 6; i++) {
            int a = hex_digit_value(text[2 * i]), b = hex_digit_value(text[2 * i + 1]);
            if (a < 0 || b < 0)
                return -1;
            out[i] = (uint8_t)(a << 4 | b);
        }
    } else if (n == 17) {
        // The first separator sets the one required at the other four places, so text mixing ':'
        // and '-' is refused.
        char sep = text[2];
        if (sep != ':' && sep != '-')
            return -1;
        for (int i = 0; i < 6; i++) {
            int a = hex_digit_value(text[3 * i]), b = hex_digit_value(text[3 * i + 1]);
            if (a < 0 || b < 0 || (i < 5 && text[3 * i + 2] != sep))
                return -1;
            out[i] = (uint8_t)(a << 4 | b);
        }
    } else {
        return -1;
    }
    memcpy(mac, out, 6);
    return 0;
}

extern "C" int arpping(uint32_t test_ip, uint32_t from_ip, const uint8_t *ignore_mac, const uint8_t *from_mac,
                       const char *ifname, int timeout_ms)
{
    // An over-long name is refused rather than cut, since the cut name could match a different
    // interface.
    if (!from_mac || !ifname || !ifname[0] || strlen(ifname) >= IFNAMSIZ)
        return -1;
    int fd = orva_packet_socket(SOCK_RAW, ETH_P_ARP);
    if (fd < 0) {
        NETUTIL_LOG(1, "[NET]arpping: no packet socket (%s)", strerror(errno));
        return -1;
    }
    ifreq ifr{};
    snprintf(ifr.ifr_name, IFNAMSIZ, "%.15s", ifname);
    if (orva_net_ioctl(fd, SIOCGIFINDEX, &ifr) != 0) {
        NETUTIL_LOG(2, "[NET]arpping: no device %s", ifname);
        close(fd);
        return -1;
    }
    // Binding narrows the socket to ARP frames of this one interface, so answers heard on another
    // are not counted.
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ARP);
    sll.sll_ifindex = ifr.ifr_ifindex;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof sll) != 0) {
        close(fd);
        return -1;
    }
    // Ethernet header and ARP request, field by field.
    uint8_t f[42] = {};
    memset(f, 0xFF, 6);
    memcpy(f + 6, from_mac, 6);
    put_be16(f + 12, ETH_P_ARP);
    put_be16(f + 14, 1);        // Ethernet
    put_be16(f + 16, 0x0800);   // IPv4
    f[18] = 6;
    f[19] = 4;
    put_be16(f + 20, 1);        // request
    memcpy(f + 22, from_mac, 6);
    // Both addresses are already in network byte order and are copied as they are; put_be16 is
    // only for the host-order constants above.
    memcpy(f + 28, &from_ip, 4);
    memcpy(f + 38, &test_ip, 4);   // target MAC stays zero
    sockaddr_ll to = sll;
    to.sll_halen = 6;
    memset(to.sll_addr, 0xFF, 6);
    if (sendto(fd, f, sizeof f, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) != (ssize_t)sizeof f) {
        NETUTIL_LOG(2, "[NET]arpping: send failed (%s)", strerror(errno));
        close(fd);
        return -1;
    }
    int result = 1;
    // A fixed deadline, so unrelated ARP traffic or signals cannot stretch the wait. A zero or
    // negative timeout sends the request but returns 1 without listening.
    int64_t end = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        int64_t left = end - now_ms();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR)
            continue;
        // A timeout and a poll error both end the wait with result still 1.
        if (r <= 0)
            break;
        uint8_t in[128];
        ssize_t n = recv(fd, in, sizeof in, 0);
        // Also catches recv's -1. Below 42 bytes (14 of Ethernet, 28 of ARP) the fields read next
        // would not all be filled.
        if (n < 42)
            continue;
        // An ARP reply whose sender is the tested address.
        if (get_be16(in + 12) != ETH_P_ARP || get_be16(in + 20) != 2 || memcmp(in + 28, &test_ip, 4) != 0)
            continue;
        // Keeps listening instead of stopping, because a second host may still answer for the same
        // address.
        if (ignore_mac && memcmp(in + 22, ignore_mac, 6) == 0)
            continue;
        result = 0;
        break;
    }
    close(fd);
    return result;
}
