// The DHCP packet layer (see dhcp_packet.h).
#include "network/dhcp_packet.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/bytes.h"
#include "platform/msg.h"
#include "platform/netsafe.h"
#include "platform/netutil.h"
#include "platform/utils.h"

#define DHCP_LOG(level, ...) msg_debug(0, 2, (level), __func__, __LINE__, __VA_ARGS__)

extern "C" {

// Each row gives a name, flags and the option code. dhcp_add_simple_option looks rows up by code,
// so an option without a row here cannot be added through it.
const dhcp_option dhcp_options[] = {
    {"subnet", OPTION_IP | OPTION_REQ, 0x01},
    {"timezone", OPTION_S32, 0x02},
    {"router", OPTION_IP | OPTION_LIST | OPTION_REQ, 0x03},
    {"timesvr", OPTION_IP | OPTION_LIST, 0x04},
    {"namesvr", OPTION_IP | OPTION_LIST, 0x05},
    {"dns", OPTION_IP | OPTION_LIST | OPTION_REQ, 0x06},
    {"logsvr", OPTION_IP | OPTION_LIST, 0x07},
    {"cookiesvr", OPTION_IP | OPTION_LIST, 0x08},
    {"lprsvr", OPTION_IP | OPTION_LIST, 0x09},
    {"hostname", OPTION_STRING, 0x0c},
    {"bootsize", OPTION_U16, 0x0d},
    {"domain", OPTION_STRING | OPTION_REQ, 0x0f},
    {"swapsvr", OPTION_IP, 0x10},
    {"rootpath", OPTION_STRING, 0x11},
    {"ipttl", OPTION_U8, 0x17},
    {"mtu", OPTION_U16, 0x1a},
    {"broadcast", OPTION_IP, 0x1c},
    {"ntpsrv", OPTION_IP | OPTION_LIST, 0x2a},
    {"vsinfo", OPTION_U8 | OPTION_LIST | OPTION_REQ, 0x2b},
    {"wins", OPTION_IP | OPTION_LIST | OPTION_REQ, 0x2c},
    {"nbnt", OPTION_U8 | OPTION_REQ, 0x2e},
    {"nbs", OPTION_U8 | OPTION_LIST | OPTION_REQ, 0x2f},
    {"requestip", OPTION_IP, 0x32},
    {"lease", OPTION_U32, 0x33},
    {"dhcptype", OPTION_U8, 0x35},
    {"serverid", OPTION_IP, 0x36},
    {"message", OPTION_STRING, 0x38},
    {"maxsize", OPTION_U16, 0x39},
    {"tftp", OPTION_STRING, 0x42},
    {"bootfile", OPTION_STRING, 0x43},
    {"staroute", OPTION_NONE | OPTION_REQ, 0x21},
    {"clroute", OPTION_NONE | OPTION_REQ, 0x79},
    {"clroutems", OPTION_NONE | OPTION_REQ, 0xf9},
};
const int dhcp_option_count = (int)(sizeof dhcp_options / sizeof dhcp_options[0]);

// Bytes per value, indexed by the type bits of a row's flags, so the order must follow the OPTION_
// type values. A 0 stands for no fixed size and makes dhcp_add_simple_option add nothing.
const uint8_t dhcp_option_lengths[] = {0, 4, 8, 1, 1, 1, 2, 2, 4, 4};

} // extern "C"

namespace {

// Vendor classes whose clients need broadcast replies.
const char *const k_broadcast_vendors[] = {"MSFT 98"};

enum Field { F_OPTIONS, F_FILE, F_SNAME };

} // namespace

// Walks the code, length and data records and returns a pointer to the data of the first match, or
// null. The pointer leads into msg, so it lasts only as long as that buffer, and the length is the
// byte just before it, at [-1].
extern "C" const uint8_t *dhcp_get_option(const uint8_t *msg, int code)
{
    if (!msg)
        return nullptr;
    const uint8_t *buf = msg + DHCP_OPT_OFF;
    int len = DHCP_OPT_LEN, field = F_OPTIONS, over = 0, i = 0;
    for (;;) {
        if (i >= len)
            return nullptr;
        uint8_t c = buf[i];
        // Padding is a single byte without a length byte, so it is stepped over before the record
        // is read.
        if (c == DHCP_PADDING) {
            i++;
            continue;
        }
        if (c == DHCP_END) {
            if (field == F_OPTIONS && (over & 1)) {
                field = F_FILE;
                buf = msg + DHCP_FILE_OFF;
                len = DHCP_FILE_LEN;
            } else if (field == F_FILE && (over & 2)) {
                field = F_SNAME;
                buf = msg + DHCP_SNAME_OFF;
                len = DHCP_SNAME_LEN;
            } else {
                return nullptr;
            }
            i = 0;
            continue;
        }
        // The length byte and the data must end inside the field.
        if (i + 1 >= len)
            return nullptr;
        int l = buf[i + 1];
        // A record whose data would reach the very last byte of the field is refused too, since no
        // byte would be left for an END.
        if (i + 2 + l >= len)
            return nullptr;
        if (c == code)
            return buf + i + 2;
        // The value is only remembered here. The walk changes fields when it meets END, so options
        // that follow in the same field are still searched first.
        if (c == DHCP_OPTION_OVERLOAD && l >= 1)
            over = buf[i + 2];
        i += l + 2;
    }
}

// Returns the index of END, or DHCP_OPT_LEN when there is none. A length byte can carry i beyond
// the area; that ends the loop before another read, and the last line brings the result back to
// DHCP_OPT_LEN.
extern "C" int dhcp_end_option(const uint8_t *options)
{
    int i = 0;
    while (i < DHCP_OPT_LEN && options[i] != DHCP_END) {
        if (options[i] == DHCP_PADDING)
            i++;
        else if (i + 1 < DHCP_OPT_LEN)
            i += options[i + 1] + 2;
        else
            i = DHCP_OPT_LEN;
    }
    return i < DHCP_OPT_LEN ? i : DHCP_OPT_LEN;
}

// Takes a ready record of code, length and data, writes it over the old END and puts a new END
// behind it. In an empty area the record 53, 1, 1 fills bytes 0 to 2, END moves to 3 and the
// result is 3. A result of 0 means nothing was added.
extern "C" int dhcp_add_option_string(uint8_t *options, const uint8_t *option)
{
    if (!options || !option)
        return 0;
    int end = dhcp_end_option(options);
    int l = option[1];
    // The new END lands at index DHCP_BUILD_LIMIT + 1 at the furthest, so that limit has to stay
    // at least two below DHCP_OPT_LEN.
    if (end + l >= DHCP_BUILD_LIMIT)
        return 0;
    memcpy(options + end, option, (size_t)l + 2);
    options[end + l + 2] = DHCP_END;
    return l + 2;
}

extern "C" int dhcp_add_simple_option(uint8_t *options, int code, uint32_t value)
{
    for (int i = 0; i < dhcp_option_count; i++) {
        if (dhcp_options[i].code != code)
            continue;
        uint8_t len = dhcp_option_lengths[dhcp_options[i].flags & OPTION_TYPE_MASK];
        if (len == 0)
            return 0;
        uint8_t opt[6] = {(uint8_t)code, len};
        uint8_t le[4];
        // The low byte goes out first, so a short option takes the low bytes of value on any host.
        // Multi-byte values must therefore be passed with their first wire byte lowest: 0x0100A8C0
        // is sent as 192.168.0.1.
        put_le32(le, value);
        memcpy(opt + 2, le, len);
        return dhcp_add_option_string(options, opt);
    }
    return 0;
}

// Clears the whole message and fills in what follows from its type. Server answers get op 2,
// everything else op 1. Fields such as the transaction id and the client address stay zero for the
// caller to set.
extern "C" void dhcp_init_header(uint8_t *msg, int type)
{
    memset(msg, 0, DHCP_MSG_SIZE);
    switch (type) {
    case DHCPOFFER:
    case DHCPACK:
    case DHCPNAK:
        msg[DHCP_F_OP] = 2;
        break;
    default:
        msg[DHCP_F_OP] = 1;
        break;
    }
    msg[DHCP_F_HTYPE] = 1;
    msg[DHCP_F_HLEN] = 6;
    put_be32(msg + DHCP_COOKIE_OFF, DHCP_MAGIC);
    // Must come before the option is added: dhcp_add_simple_option appends at END, and in a zeroed
    // area without one the search would run through padding to the end and the option would be
    // refused.
    msg[DHCP_OPT_OFF] = DHCP_END;
    dhcp_add_simple_option(msg + DHCP_OPT_OFF, DHCP_MESSAGE_TYPE, (uint32_t)type);
}

// Counts everything up to and including END. With only the message type present, END is at 3 and
// the length is DHCP_OPT_OFF + 4. Without an END the whole option area is counted, and no more.
extern "C" int dhcp_message_length(const uint8_t *msg)
{
    int end = dhcp_end_option(msg + DHCP_OPT_OFF);
    if (end >= DHCP_OPT_LEN)
        end = DHCP_OPT_LEN - 1;
    return end + DHCP_OPT_OFF + 1;
}

extern "C" void dhcp_vendor_broadcast(uint8_t *msg)
{
    if (msg[DHCP_F_OP] != 1)
        return;
    const uint8_t *v = dhcp_get_option(msg, DHCP_VENDOR);
    if (!v)
        return;
    for (const char *name : k_broadcast_vendors) {
        size_t n = strlen(name);
        // v[-1] is the option's length byte. Comparing it first demands an exact match and keeps
        // memcmp inside the option: "MSFT 98" has 7 characters, so the 8 of "MSFT 5.0" do not
        // match.
        if (v[-1] == n && memcmp(v, name, n) == 0) {
            uint16_t flags = get_be16(msg + DHCP_F_FLAGS);
            put_be16(msg + DHCP_F_FLAGS, (uint16_t)(flags | DHCP_FLAG_BROADCAST));
        }
    }
}

// Writes the IP header, the UDP header and the used part of msg into frame, which must hold
// DHCP_FRAME_SIZE bytes. Addresses are expected in network byte order and ports in host order. A
// message of 300 bytes gets a UDP length of 308 and an IP total length of 328, which is also the
// result.
extern "C" int dhcp_build_frame(const uint8_t *msg, uint32_t src_ip, int src_port, uint32_t dst_ip, int dst_port,
                                uint8_t *frame)
{
    int mlen = dhcp_message_length(msg);
    memset(frame, 0, DHCP_FRAME_SIZE);
    uint8_t *ip = frame, *udp = frame + 20;
    memcpy(udp + 8, msg, (size_t)mlen);
    // Pseudo-header in the still empty IP header: protocol, addresses and
    // the UDP length where the IP total length goes.
    ip[9] = IPPROTO_UDP;
    memcpy(ip + 12, &src_ip, 4);
    memcpy(ip + 16, &dst_ip, 4);
    put_be16(ip + 2, (uint16_t)(mlen + 8));
    put_be16(udp, (uint16_t)src_port);
    put_be16(udp + 2, (uint16_t)dst_port);
    put_be16(udp + 4, (uint16_t)(mlen + 8));
    // One pass covers the pseudo-header and the segment, because the other IP fields are still
    // zero and add nothing. Setting the version or the TTL any earlier would spoil the sum.
    uint16_t c = checksum(frame, (size_t)mlen + DHCP_IP_UDP_LEN);
    // In UDP a checksum of 0 means that none was computed, so a computed 0 is sent as 0xFFFF.
    put_be16(udp + 6, c == 0 ? 0xFFFF : c);
    ip[0] = 0x45;
    // Replaces the UDP length that was borrowed for the pseudo-header. The IP checksum comes last,
    // over the finished header with its own field still zero.
    put_be16(ip + 2, (uint16_t)(mlen + DHCP_IP_UDP_LEN));
    ip[8] = 64;
    put_be16(ip + 10, checksum(ip, 20));
    return mlen + DHCP_IP_UDP_LEN;
}

// Checks a received IP frame and copies its payload into msg. Returns the number of bytes copied,
// or -2 with the reason in *why; why may be null, and it is not set on success.
extern "C" int dhcp_check_frame(const uint8_t *frame, size_t len, int check_udp, uint8_t *msg, const char **why)
{
    const char *dummy;
    if (!why)
        why = &dummy;
    // Clearing first makes everything behind a short payload read as zero, so a payload too short
    // for the magic cookie fails that test instead of matching old data.
    memset(msg, 0, DHCP_MSG_SIZE);
    if (!frame || len < DHCP_IP_UDP_LEN) {
        *why = "Packet is too short, ignoring";
        return -2;
    }
    const uint8_t *ip = frame, *udp = frame + 20;
    // The header's own total length counts from here on; extra bytes received after it are
    // ignored.
    size_t tot = get_be16(ip + 2);
    if (tot > len) {
        *why = "Oversized packet, ignoring";
        return -2;
    }
    // The fixed 0x45 means a 20-byte header without IP options, which is what makes udp = frame +
    // 20 correct. The lower bound on tot keeps the later subtraction of the header lengths from
    // wrapping.
    if (ip[9] != IPPROTO_UDP || ip[0] != 0x45 || get_be16(udp + 2) != 68 || tot < DHCP_IP_UDP_LEN ||
        get_be16(udp + 4) != tot - 20) {
        *why = "Unrelated/bogus packet, ignoring";
        return -2;
    }
    // Summing a header together with its stored checksum gives 0 when it is intact.
    if (checksum(ip, 20) != 0) {
        *why = "Bad IP header checksum, ignoring";
        return -2;
    }
    uint16_t stored = get_be16(udp + 6);
    if (check_udp && stored != 0) {
        uint8_t pseudo[12];
        memcpy(pseudo, ip + 12, 8);
        pseudo[8] = 0;
        pseudo[9] = IPPROTO_UDP;
        memcpy(pseudo + 10, udp + 4, 2);
        // Sum of the pseudo-header and the segment with its checksum zeroed.
        uint8_t buf[12 + 1500];
        size_t seg = tot - 20;
        if (seg > sizeof buf - 12) {
            *why = "Oversized packet, ignoring";
            return -2;
        }
        memcpy(buf, pseudo, 12);
        memcpy(buf + 12, udp, seg);
        buf[12 + 6] = buf[12 + 7] = 0;
        uint16_t want = checksum(buf, 12 + seg);
        if (want == 0)
            want = 0xFFFF;
        // Two values pass: the full checksum, and what checksum_err gives for the pseudo-header
        // alone, with the segment not covered.
        if (stored != want && stored != checksum_err(pseudo, 12)) {
            *why = "Packet with bad UDP partial checksum received, ignoring";
            return -2;
        }
    }
    size_t plen = tot - DHCP_IP_UDP_LEN;
    // A longer payload is cut to the size of msg, and the result is the cut length.
    if (plen > DHCP_MSG_SIZE)
        plen = DHCP_MSG_SIZE;
    memcpy(msg, frame + DHCP_IP_UDP_LEN, plen);
    if (get_be32(msg + DHCP_COOKIE_OFF) != DHCP_MAGIC) {
        *why = "Packet with bad magic, ignoring";
        return -2;
    }
    dhcp_vendor_broadcast(msg);
    return (int)plen;
}

// Looks up the index and the hardware address of an interface. Either output may be null to skip
// it. If the address lookup fails, *ifindex may already have been written.
extern "C" int dhcp_read_interface(const char *name, int *ifindex, uint8_t *mac)
{
    if (!name || strlen(name) >= IFNAMSIZ)
        return -1;
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0)
        return -1;
    ifreq ifr{};
    snprintf(ifr.ifr_name, IFNAMSIZ, "%.15s", name);
    int rc = 0;
    if (ifindex) {
        // The index and the hardware address share a union in ifreq, so each is copied out before
        // the next request; the name lies outside that union and is still set for the second one.
        if (orva_net_ioctl(fd, SIOCGIFINDEX, &ifr) == 0)
            *ifindex = ifr.ifr_ifindex;
        else
            rc = -1;
    }
    if (rc == 0 && mac) {
        if (orva_net_ioctl(fd, SIOCGIFHWADDR, &ifr) == 0)
            memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
        else
            rc = -1;
    }
    close(fd);
    return rc;
}

// Sends msg as a complete IP packet to a given hardware address, without going through the
// kernel's own UDP and IP code. The SOCK_DGRAM packet socket adds the link header from dest, so
// the frame starts at the IP header. The result counts the IP and UDP headers too.
extern "C" int dhcp_send_raw_packet(const uint8_t *msg, uint32_t src_ip, int src_port, uint32_t dst_ip,
                                    int dst_port, const uint8_t *dst_mac, int ifindex)
{
    int fd = orva_packet_socket(SOCK_DGRAM, ETH_P_IP);
    if (fd < 0)
        return -1;
    sockaddr_ll dest{};
    dest.sll_family = AF_PACKET;
    dest.sll_protocol = htons(ETH_P_IP);
    dest.sll_ifindex = ifindex;
    dest.sll_halen = 6;
    memcpy(dest.sll_addr, dst_mac, 6);
    if (bind(fd, reinterpret_cast<sockaddr *>(&dest), sizeof dest) < 0) {
        close(fd);
        return -1;
    }
    uint8_t frame[DHCP_FRAME_SIZE];
    int n = dhcp_build_frame(msg, src_ip, src_port, dst_ip, dst_port, frame);
    ssize_t r = sendto(fd, frame, (size_t)n, 0, reinterpret_cast<sockaddr *>(&dest), sizeof dest);
    close(fd);
    return r < 0 ? -1 : (int)r;
}

// Sends through an ordinary UDP socket, where the kernel builds the headers, so the result counts
// message bytes only. The one address structure serves twice: first as the source for bind, then
// as the destination for connect.
extern "C" int dhcp_send_kernel_packet(const uint8_t *msg, uint32_t src_ip, int src_port, uint32_t dst_ip,
                                       int dst_port)
{
    int fd = orva_net_udp_socket();
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)src_port);
    a.sin_addr.s_addr = src_ip;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    a.sin_port = htons((uint16_t)dst_port);
    a.sin_addr.s_addr = dst_ip;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    int len = dhcp_message_length(msg);
    ssize_t r;
    do
        r = write(fd, msg, (size_t)len);
    while (r < 0 && errno == EINTR);
    close(fd);
    return r < 0 ? -1 : (int)r;
}

// Reads a bare DHCP message, since the kernel has already removed the headers. Returns its length,
// -1 when the read fails, an interrupted one included, or -2 when it is too short or lacks the
// magic cookie.
extern "C" int dhcp_recv_kernel_packet(uint8_t *msg, int fd)
{
    memset(msg, 0, DHCP_MSG_SIZE);
    ssize_t n = read(fd, msg, DHCP_MSG_SIZE);
    if (n < 0)
        return -1;
    if (n < DHCP_OPT_OFF || get_be32(msg + DHCP_COOKIE_OFF) != DHCP_MAGIC)
        return -2;
    dhcp_vendor_broadcast(msg);
    return (int)n;
}

// Reads one frame from a socket such as dhcp_client_raw_socket returns and leaves the checks to
// dhcp_check_frame. A result of -1 means the read failed and msg was not touched; -2 means the
// frame was rejected.
extern "C" int dhcp_recv_raw_packet(uint8_t *msg, int fd)
{
    uint8_t frame[DHCP_FRAME_SIZE];
    uint8_t ctl[32];
    iovec iov{frame, sizeof frame};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    ssize_t n;
    do
        n = recvmsg(fd, &mh, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        DHCP_LOG(2, "Packet read error, ignoring");
        return -1;
    }
    // The checksum is verified unless the kernel says otherwise, so a frame without auxiliary data
    // is checked in full.
    int check_udp = 1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA &&
            c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
            uint32_t status;
            // The status is the first word of the auxiliary data, so a control message cut off
            // behind it is still usable. TP_STATUS_CSUMNOTREADY marks a packet whose checksum has
            // not been filled in yet, and comparing it would reject a good packet.
            memcpy(&status, CMSG_DATA(c), 4);
            if (status & TP_STATUS_CSUMNOTREADY)
                check_udp = 0;
        }
    }
    const char *why = nullptr;
    int r = dhcp_check_frame(frame, (size_t)n, check_udp, msg, &why);
    if (r < 0)
        DHCP_LOG(2, "%s", why);
    return r;
}

// Opens a packet socket on one interface with a kernel filter. The filter's jump counts are
// relative, and each rejection lands on the final return of 0, so adding an instruction means
// recounting them. The mask 0x1fff tests the fragment offset alone. BPF_MSH loads the IP header
// length: 0x45 gives 20, and the port is then read at byte 22.
extern "C" int dhcp_client_raw_socket(int ifindex)
{
    // Unfragmented UDP to port 68; the frame starts at the IP header.
    static const sock_filter k_filter[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 6),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 4, 0),
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 68, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    static const sock_fprog k_prog = {(unsigned short)(sizeof k_filter / sizeof k_filter[0]),
                                      const_cast<sock_filter *>(k_filter)};
    // SOCK_DGRAM strips the link header, which is why the filter can count its offsets 9 and 6
    // from the IP header.
    int fd = orva_packet_socket(SOCK_DGRAM, ETH_P_IP);
    if (fd < 0)
        return -1;
    DHCP_LOG(1, "[DHCPC]Got raw socket fd %d", fd);
    int one = 1, size = 32768;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) < 0)
        DHCP_LOG(2, "[DHCPC]Set sock rcv buf error.");
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_IP);
    sll.sll_ifindex = ifindex;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof sll) < 0) {
        DHCP_LOG(3, "[DHCPC]Set sock ioctl error.");
        close(fd);
        return -1;
    }
    // Going on without the filter is acceptable, because dhcp_check_frame tests the protocol and
    // port again; more unrelated frames then reach the reader.
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &k_prog, sizeof k_prog) == 0)
        DHCP_LOG(1, "[DHCPC]Attached filter to raw socket fd %d", fd);
    // dhcp_recv_raw_packet relies on this data to know when a checksum is not ready, so a socket
    // without it is closed. ENOPROTOOPT differs only in not being logged.
    if (setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one) < 0) {
        if (errno != ENOPROTOOPT)
            DHCP_LOG(3, "[DHCPC]Failed to set auxiliary packet data for socket fd %d", fd);
        close(fd);
        return -1;
    }
    DHCP_LOG(1, "[DHCPC]Created raw socket");
    return fd;
}
