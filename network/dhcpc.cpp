// The DHCP client (see dhcpc.h).
#include "network/dhcpc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/datastore/ds_errors.h"
#include "core/models/models.h"
#include "network/dhcp_packet.h"
#include "network/network_models.h"
#include "network/nifc.h"
#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/netutil.h"
#include "platform/orva_time.h"

// Runs a DHCP client as a state machine on one shared record, `c`, driven by received frames, a
// periodic timer and control messages. A start message chooses between reusing the previous
// address and a fresh DISCOVER. From then on check_timer sends and resends for the current state,
// while dhcpc_handle_message moves the state on when a matching reply comes in. handle_ack stores
// the lease and flush_net reports it to the network module. Init has to come first, since it
// clears `c`, opens the socket and registers the timer and the control handler. check_timer reads
// state, timeout and count together, so code that changes one must leave the others fitting.
#define DHCPC_LOG(level, ...) msg_debug(NSD_LOG_MODULE, 2, (level), __func__, __LINE__, __VA_ARGS__)

// Seconds to wait after a DISCOVER, indexed by how many were sent before it. Entry 0 is not read,
// because the first DISCOVER uses a fixed 2 s in check_timer. With it the 20 waits add up to 94 s
// per round.
extern "C" const uint8_t dhcpc_discover_table[20] = {2, 2, 4, 2, 12, 2, 2, 4, 2, 20, 2, 2, 4, 2, 20, 2, 2, 4, 2, 2};

namespace {

// Yields the four bytes in memory order, so a network-order address prints as a dotted quad. The
// argument must be an lvalue, because its address is taken.
#define IP4(v) ((const uint8_t *)&(v))[0], ((const uint8_t *)&(v))[1], ((const uint8_t *)&(v))[2], ((const uint8_t *)&(v))[3]

const uint8_t k_bcast_mac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint32_t k_old_default_ip = 0x0a00a8c0;   // 192.168.0.10 in network order

// Addresses are kept in network order. lease, t1 and t2 are seconds, while lease_start and timeout
// are absolute times in microseconds, hence the factor 1000000 wherever they meet.
struct Client {
    int fd = -1;
    char ifname[32] = {};
    int ifindex = 0;
    uint8_t mac[6] = {};
    // All ones means that no start message has arrived yet, and flush_net then stays silent.
    uint32_t call_bk_id = (uint32_t)-1;
    int state = DHCPC_STOPPED;
    // Messages sent in the current state, so it has to go back to 0 when a new phase begins.
    int count = 0;
    // Nonzero leaves the BROADCAST flag out of our messages, which lets the server answer by
    // unicast.
    int unicast = 0;
    int alternate = 1;
    // Set by a start message and cleared once timeout_flush_net has reported the failure, so one
    // start gives at most one such report.
    int start_pending = 0;
    uint32_t mtu = 1500;
    int manual_dns = 0;
    // Kept ready as code, length and up to 63 characters, without a terminating zero.
    uint8_t hostname_opt[2 + 64] = {};
    int has_hostname = 0;
    uint8_t clientid_opt[9] = {};
    uint32_t xid = 0;
    uint32_t requested = 0, address = 0, netmask = 0, server_id = 0, gateway = 0, pri_dns = 0, snd_dns = 0;
    int64_t lease = 0;
    uint64_t lease_start = 0;
    // check_timer pushes these forward at each retry, so they mark the next attempt and not just
    // the original T1 and T2.
    int64_t t1 = 0, t2 = 0;
    // Earliest time at which check_timer acts again.
    uint64_t timeout = 0;
    uint8_t reserved[6] = {};
    // Outgoing message. init_packet rebuilds it from scratch and the send functions append their
    // own options before sending.
    uint8_t packet[DHCP_MSG_SIZE] = {};
};

Client c;

uint64_t now_us()
{
    return orva_get_us();
}

// Roughly 4.6e18 microseconds, far enough away that the timer does not act before a start message
// sets a real time.
const uint64_t k_far = ~0ull >> 2;

void push_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void push_log(const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s", so a percent sign inside it is not taken as a format
    // again.
    msg_push_log(4, "dhcpc", 0, "%s", text);
}

// Client identifier of 7 bytes: hardware type 1 (Ethernet) and the MAC. It must be rebuilt after
// c.mac changes, or the server sees an identifier that disagrees with chaddr.
void build_clientid()
{
    c.clientid_opt[0] = DHCP_CLIENT_ID;
    c.clientid_opt[1] = 7;
    c.clientid_opt[2] = 1;
    memcpy(c.clientid_opt + 3, c.mac, 6);
}

// Settings of "/protocol/dhcp": mtu, broadcast flag, DNS mode, hostname.
int read_settings()
{
    ProtocolDhcp d{};
    // A failed read returns before anything is assigned, so the former settings stay in force.
    if (ds_read(PROTOCOL_DHCP_PATH, &d, sizeof d) == 0)
        return -1;
    c.mtu = d.mtu;
    c.unicast = d.enable_broadcast == 0;
    c.manual_dns = d.dns_mode == 0;
    // strnlen copes with a stored name that fills its field without a zero. The cut at 63 keeps
    // the option within its 66-byte buffer.
    size_t n = strnlen(d.hostname, sizeof d.hostname);
    if (n > 63)
        n = 63;
    c.has_hostname = n > 0;
    c.hostname_opt[0] = DHCP_HOST_NAME;
    c.hostname_opt[1] = (uint8_t)n;
    memcpy(c.hostname_opt + 2, d.hostname, n);
    return 0;
}

// Reads the interface before building the identifier, which needs the MAC. A failed settings read
// is tolerated and keeps the old values, whereas a failed interface read stops here with -1.
int refresh_params()
{
    if (dhcp_read_interface(c.ifname, &c.ifindex, c.mac) != 0)
        return -1;
    read_settings();
    build_clientid();
    return 0;
}

// Sends the lease fields as they stand in `c`, so callers must update those first. handle_ack
// passes status 1 with code 0 for a new lease, and a NAK or a stop passes status 0.
void flush_net(uint32_t status, uint32_t code)
{
    if (c.call_bk_id == (uint32_t)-1)
        return;
    DhcpcCtrlMsg m{};
    m.call_bk_id = c.call_bk_id;
    m.status = status;
    m.code = code;
    m.ipaddr = c.address;
    m.netmask = c.netmask;
    m.gateway = c.gateway;
    m.mtu = c.mtu;
    // With manual DNS the servers from the lease are left out of the message.
    if (!c.manual_dns) {
        m.pri_dns = c.pri_dns;
        m.snd_dns = c.snd_dns;
    }
    memcpy(m.reserved, c.reserved, 6);
    PhyStatus phy{};
    if (ds_read(PHY_STATUS_PATH, &phy, sizeof phy) && phy.diag_wlan) {
        DHCPC_LOG(1, "[DHCPC]DHCP success,clean tag");
        phy.diag_wlan = 0;
        ds_write(PHY_STATUS_PATH, &phy, sizeof phy);
    }
    uint8_t b[DHCPC_CTRL_MSG_LEN];
    dhcpc_msg_encode(&m, b);
    msg_send(MSG_DHCPC_STATUS, b, sizeof b);
}

// Reports that no lease was obtained. Both parts work once: diag_wlan is cleared after the
// exception event and start_pending after the status message, so repeated failures do not repeat
// the reports.
void timeout_flush_net()
{
    PhyStatus phy{};
    if (ds_read(PHY_STATUS_PATH, &phy, sizeof phy) && phy.diag_wlan) {
        DHCPC_LOG(2, "[DHCPC]record wrong code");
        uint8_t b[8];
        put_le32(b, 300);
        put_le32(b + 4, 1);
        msg_send(MSG_EXCEPTION_EVENT, b, sizeof b);
        phy.diag_wlan = 0;
        ds_write(PHY_STATUS_PATH, &phy, sizeof phy);
    }
    if (c.start_pending) {
        flush_net(1, 13);
        c.start_pending = 0;
    }
}

// ---- messages

void init_packet(int type)
{
    // Builds the part shared by all client messages. dhcp_init_header zeroes the buffer, so it has
    // to come before the other writes, and callers add their options afterwards.
    uint8_t *m = c.packet;
    dhcp_init_header(m, type);
    memcpy(m + DHCP_F_CHADDR, c.mac, 6);
    put_be32(m + DHCP_F_XID, c.xid);
    if (!c.unicast)
        put_be16(m + DHCP_F_FLAGS, DHCP_FLAG_BROADCAST);
    uint8_t *o = m + DHCP_OPT_OFF;
    // A DECLINE carries no size, host name or vendor option, as RFC 2131 demands. The value 4 is
    // stored low byte first, so a two-byte option holds 04 00, which reads as 1024 in network
    // order.
    if (type != DHCPDECLINE)
        dhcp_add_simple_option(o, DHCP_MAX_SIZE, 4);
    dhcp_add_option_string(o, c.clientid_opt);
    if (type != DHCPDECLINE) {
        if (c.has_hostname)
            dhcp_add_option_string(o, c.hostname_opt);
        static const uint8_t k_vendor[] = {DHCP_VENDOR, 8, 'M', 'S', 'F', 'T', ' ', '5', '.', '0'};
        dhcp_add_option_string(o, k_vendor);
    }
}

// Lists the codes of the table entries marked OPTION_REQ. opt[1] is both the option's length byte
// and the write index: the first code goes to opt[2] and leaves the length at 1. There is room for
// 64 codes.
void add_requests()
{
    uint8_t opt[2 + 64] = {DHCP_PARAM_REQ, 0};
    for (int i = 0; i < dhcp_option_count; i++)
        if (dhcp_options[i].flags & OPTION_REQ)
            opt[2 + opt[1]++] = dhcp_options[i].code;
    dhcp_add_option_string(c.packet + DHCP_OPT_OFF, opt);
}

int send_broadcast()
{
    return dhcp_send_raw_packet(c.packet, 0, 68, 0xFFFFFFFFu, 67, k_bcast_mac, c.ifindex);
}

void send_discover()
{
    init_packet(DHCPDISCOVER);
    add_requests();
    send_broadcast();
}

// Accepts an offer. Requested address and server identifier go into options while ciaddr stays
// zero, the form that RFC 2131 sets for a REQUEST after an OFFER. It keeps the xid of the
// DISCOVER.
void send_select()
{
    init_packet(DHCPREQUEST);
    dhcp_add_simple_option(c.packet + DHCP_OPT_OFF, DHCP_REQUESTED_IP, c.requested);
    dhcp_add_simple_option(c.packet + DHCP_OPT_OFF, DHCP_SERVER_ID, c.server_id);
    add_requests();
    send_broadcast();
}

// Extends a known address. That address goes into ciaddr, without the requested-address and server
// options. A server of 0 means broadcast; otherwise the UDP socket is bound to `address`, so the
// interface must already own it.
void send_renew(uint32_t server, uint32_t address)
{
    init_packet(DHCPREQUEST);
    memcpy(c.packet + DHCP_F_CIADDR, &address, 4);
    add_requests();
    if (server)
        dhcp_send_kernel_packet(c.packet, address, 68, server, 67);
    else
        send_broadcast();
}

void send_decline(uint32_t server, uint32_t offered)
{
    init_packet(DHCPDECLINE);
    dhcp_add_simple_option(c.packet + DHCP_OPT_OFF, DHCP_REQUESTED_IP, offered);
    dhcp_add_simple_option(c.packet + DHCP_OPT_OFF, DHCP_SERVER_ID, server);
    send_broadcast();
}

// ---- timer

void check_timer(void *)
{
    // Makes at most one step per tick. Where a branch sets timeout to now, the next step follows
    // on the next tick, not at once.
    uint64_t now = now_us();
    if (c.state == DHCPC_STOPPED || now < c.timeout)
        return;
    switch (c.state) {
    case DHCPC_INIT_SELECTING:
        // A new round gets a new xid, so late replies to an earlier round no longer match in
        // dhcpc_handle_message.
        c.xid = (uint32_t)random();
        DHCPC_LOG(1, "[DHCPC]Send DISCOVER with unicast flag %d", c.unicast);
        send_discover();
        c.timeout = now + 2000000ull;
        c.count++;
        c.state = DHCPC_SELECTING;
        break;
    case DHCPC_SELECTING:
        if (c.count < 20) {
            // Flips the flag when count is 3, 8, 13 or 18, for servers that answer just one of the
            // two kinds. The flipped value stays in use for the messages that follow.
            if (c.alternate && c.count % 5 == 3)
                c.unicast = !c.unicast;
            DHCPC_LOG(1, "[DHCPC]Send DISCOVER with unicast flag %d", c.unicast);
            // Must read the table before count goes up: with count 2 the third DISCOVER is
            // followed by a wait of 4 s.
            c.timeout = now + dhcpc_discover_table[c.count] * 1000000ull;
            send_discover();
            c.count++;
            // True right after the third DISCOVER, about 4 s into the round, so a failure is
            // reported early while the attempts go on.
            if (c.count == 3)
                timeout_flush_net();
        } else {
            DHCPC_LOG(2, "[DHCPC]Dhcpc failed, retry count = %d", c.count);
            c.state = DHCPC_INIT_SELECTING;
            c.count = 0;
            c.timeout = now;
        }
        break;
    case DHCPC_REQUESTING:
        // The first REQUEST was sent when the offer arrived. Four more follow here, 2 s apart,
        // before the search starts over.
        if (c.count > 3) {
            DHCPC_LOG(2, "[DHCPC]Recv no ACK, restart");
            c.count = 0;
            c.state = DHCPC_INIT_SELECTING;
            c.timeout = now;
        } else {
            DHCPC_LOG(1, "[DHCPC]Send REQUEST to server %d.%d.%d.%d", IP4(c.server_id));
            send_select();
            c.timeout = now + 2000000ull;
            c.count++;
        }
        break;
    case DHCPC_BOUND:
    case DHCPC_RENEWING:
        // Each renewal halves the time left to T2. A lease of 3600 s has T1 1800 and T2 3150, so
        // after the first REQUEST the next is due at 2475. Once the gap is down to lease / 14400 +
        // 1 seconds, here 1 and for a one-day lease 7, rebinding takes over.
        if (c.t2 - c.t1 <= c.lease / 14400 + 1) {
            c.state = DHCPC_REBINDING;
            // With no server set, the one that answers the broadcast is adopted in
            // dhcpc_handle_message.
            c.server_id = 0;
            c.timeout = now + (uint64_t)(c.t2 - c.t1) * 1000000ull;
            DHCPC_LOG(1, "[DHCPC]Entering rebinding state");
        } else {
            DHCPC_LOG(1, "[DHCPC]Send REQUEST to server %.8x", ntohl(c.server_id));
            send_renew(c.server_id, c.address);
            c.t1 += (c.t2 - c.t1) / 2;
            c.timeout = c.lease_start + (uint64_t)c.t1 * 1000000ull;
            c.state = DHCPC_RENEWING;
        }
        break;
    case DHCPC_REBINDING:
        // The same halving between T2 and the end of the lease: for 3600 s the first broadcast
        // moves t2 from 3150 to 3375. When the rest is too short, the lease counts as lost.
        if (c.lease - c.t2 <= c.lease / 14400 + 1) {
            DHCPC_LOG(2, "[DHCPC]Lease lost, entering DISCOVERY state");
            c.count = 0;
            c.state = DHCPC_INIT_SELECTING;
            c.timeout = now;
            timeout_flush_net();
            c.requested = 0;
        } else {
            DHCPC_LOG(1, "[DHCPC]broadcast REQUEST with request ip %d.%d.%d.%d", IP4(c.requested));
            send_renew(0, c.address);
            c.t2 += (c.lease - c.t2) / 2;
            c.timeout = c.lease_start + (uint64_t)c.t2 * 1000000ull;
            c.count++;
        }
        break;
    case DHCPC_RECONNECT_RENEWING:
        // Six tries, one per tick, then a tick that just switches state. Rebinding below does the
        // same, so without a reply the first DISCOVER goes out on the fifteenth tick.
        if (c.count < 6) {
            DHCPC_LOG(1, "[DHCPC][RECONNECT]Send REQUEST to server %.8x", ntohl(c.server_id));
            send_renew(c.server_id, c.requested);
            c.count++;
            c.timeout = now;
        } else {
            c.state = DHCPC_RECONNECT_REBINDING;
            c.count = 0;
            c.server_id = 0;
            DHCPC_LOG(1, "[DHCPC][RECONNECT]Entering reconect_rebinding state");
        }
        break;
    case DHCPC_RECONNECT_REBINDING:
        if (c.count < 6) {
            DHCPC_LOG(1, "[DHCPC]broadcast REQUEST with request ip %d.%d.%d.%d", IP4(c.requested));
            send_renew(0, c.requested);
            c.count++;
            c.timeout = now;
        } else {
            c.count = 0;
            c.state = DHCPC_INIT_SELECTING;
            c.requested = 0;
            DHCPC_LOG(1, "[DHCPC][RECONNECT]Reconnect fail, Entering discovery state");
        }
        break;
    default:
        break;
    }
}

// ---- reception

uint32_t opt_ip(const uint8_t *o)
{
    // Copied bytewise because option data may lie at an odd address. The caller must have checked
    // that the option holds at least 4 bytes.
    uint32_t v;
    memcpy(&v, o, 4);
    return v;
}

void write_mobile_access(int on)
{
    DeviceBasicInfo b{};
    // The whole record is written back, so a failed read must end here, or the other fields would
    // be overwritten with zeros.
    if (ds_read(DEVICE_INFO_BASIC_PATH, &b, sizeof b) == 0) {
        DHCPC_LOG(2, "[DHCPC]ds read device basic_info failed");
        return;
    }
    b.mobile_access = (uint8_t)(on ? 1 : 0);
    ds_write(DEVICE_INFO_BASIC_PATH, &b, sizeof b);
}

// An option's length sits at o[-1]. A missing or short subnet option leaves the mask that
// ip_network_id gives for the address.
uint32_t netmask_of(const uint8_t *msg, uint32_t address)
{
    uint32_t mask = ip_network_id(address);
    const uint8_t *o = dhcp_get_option(msg, DHCP_SUBNET);
    if (o && o[-1] >= 4)
        mask = opt_ip(o);
    return mask;
}

// Takes over an acknowledged lease. A conflict check comes first, then the times and addresses are
// stored, and the network module is told only if something it uses has changed.
void handle_ack(const uint8_t *msg)
{
    uint64_t now = now_us();
    uint32_t yiaddr;
    memcpy(&yiaddr, msg + DHCP_F_YIADDR, 4);
    const uint8_t *o = dhcp_get_option(msg, DHCP_LEASE_TIME);
    // Without a usable lease time one hour is assumed. The 64-bit type keeps large values positive
    // and leaves room for the multiplication by 7 below.
    int64_t lease = (o && o[-1] >= 4) ? (int64_t)get_be32(o) : 3600;
    // A plain renewal of the same address skips the ARP probe. A result of 0 means that another
    // host answered for the address.
    if (yiaddr != c.requested || c.state == DHCPC_REQUESTING) {
        if (arpping(yiaddr, 0, nullptr, c.mac, c.ifname, 300) == 0) {
            msg_push_log(2, __func__, __LINE__, "[DHCPC]Offered address is in use, send DECLINE to server %d.%d.%d.%d",
                         IP4(c.server_id));
            send_decline(c.server_id, yiaddr);
            // RFC 2131 asks for at least ten seconds before starting again after a DECLINE.
            c.timeout = now + 10000000ull;
            c.state = DHCPC_INIT_SELECTING;
            c.requested = 0;
            c.count = 0;
            timeout_flush_net();
            memset(c.reserved, 0, sizeof c.reserved);
            return;
        }
    }
    o = dhcp_get_option(msg, DHCP_4G_ROUTER);
    bool router4g = o && o[-1] == 9 && memcmp(o, "4g router", 9) == 0;
    if (router4g)
        push_log("[DHCPC]get option DHCP_4G_ROUTER");
    // Written for each accepted ACK, so the flag drops back to 0 when the upstream router stops
    // sending the option.
    write_mobile_access(router4g);

    c.lease = lease;
    c.t1 = lease / 2;
    c.t2 = lease * 7 / 8;
    c.lease_start = now;
    c.timeout = c.lease_start + (uint64_t)c.t1 * 1000000ull;
    // The old values are saved before being overwritten, as they decide below whether a report is
    // due.
    uint32_t old_addr = c.address, old_gw = c.gateway, old_mask = c.netmask, old_pri = c.pri_dns,
             old_snd = c.snd_dns;
    c.address = yiaddr;
    o = dhcp_get_option(msg, DHCP_ROUTER);
    c.gateway = (o && o[-1] >= 4) ? opt_ip(o) : 0;
    c.netmask = netmask_of(msg, yiaddr);
    if (!c.manual_dns) {
        o = dhcp_get_option(msg, DHCP_DNS_SERVER);
        // The option holds 4 bytes per server, so a length of 8 gives n = 2 and fills both.
        int n = o ? o[-1] / 4 : 0;
        c.pri_dns = n >= 1 ? opt_ip(o) : 0;
        c.snd_dns = n >= 2 ? opt_ip(o + 4) : 0;
    } else {
        c.pri_dns = c.snd_dns = 0;
    }
    // Has to be worked out before state becomes BOUND. In these three states the network module is
    // waiting for an answer, so it gets one even when nothing changed.
    bool reconnect = c.state == DHCPC_REQUESTING || c.state == DHCPC_RECONNECT_RENEWING ||
                     c.state == DHCPC_RECONNECT_REBINDING;
    if (reconnect || c.address != old_addr || c.gateway != old_gw || c.netmask != old_mask) {
        push_log("[DHCPC]%s set ip ********* mask %d.%d.%d.%d gateway %d.%d.%d.%d lease time %ld", c.ifname,
                 IP4(c.netmask), IP4(c.gateway), (long)c.lease);
        push_log("[DHCPC]End dhcp.");
        flush_net(1, 0);
    } else if (!c.manual_dns && (c.pri_dns != old_pri || c.snd_dns != old_snd)) {
        flush_net(1, 0);
    }
    DHCPC_LOG(1, "[DHCPC]Recv ACK from server %.8x with ip %.8x lease time %ld", ntohl(c.server_id), ntohl(yiaddr),
              (long)c.lease);
    // Remembering the address here is what lets the next renewal skip the ARP probe.
    c.requested = yiaddr;
    c.state = DHCPC_BOUND;
    c.count = 0;
}

void dhcpc_handle(int fd, void *)
{
    uint8_t msg[DHCP_MSG_SIZE];
    int n = dhcp_recv_raw_packet(msg, fd);
    if (n == -1) {
        DHCPC_LOG(2, "[DHCPC]Error on read, %s, reopening socket", strerror(errno));
        return;
    }
    if (n < 0)
        return;
    dhcpc_handle_message(msg);
}

// ---- control

void link_up_inner()
{
    uint8_t ws[20] = {};
    if (ds_read(WAN_STATUS_PATH, ws, sizeof ws) == 0)
        return;
    uint32_t prev = ip4_get(ws + 8);
    uint64_t now = now_us();
    if (prev == 0 || prev == k_old_default_ip) {
        DHCPC_LOG(1, "[DHCPC]No old ip, try discovery.");
        c.state = DHCPC_INIT_SELECTING;
    } else {
        c.requested = prev;
        if (c.server_id) {
            c.state = DHCPC_RECONNECT_RENEWING;
            DHCPC_LOG(1, "[DHCPC]Use ip %x server %x to renewing.", ntohl(prev), ntohl(c.server_id));
        } else {
            c.state = DHCPC_RECONNECT_REBINDING;
            DHCPC_LOG(1, "[DHCPC]Use ip %x to rebinding.", ntohl(prev));
        }
    }
    if (c.state == DHCPC_INIT_SELECTING || c.state == DHCPC_RECONNECT_RENEWING) {
        DhcpcCtrlMsg m{};
        m.status = 4;
        uint8_t b[DHCPC_CTRL_MSG_LEN];
        dhcpc_msg_encode(&m, b);
        msg_send(MSG_DHCPC_STATUS, b, sizeof b);
    }
    c.count = 0;
    if (c.state == DHCPC_RECONNECT_RENEWING) {
        // Provisional times until an ACK brings real ones. The reconnect states count their tries
        // and do not use them.
        c.lease = 120;
        c.t1 = 0;
        c.t2 = 60;
        c.lease_start = now;
        c.timeout = now;
    } else if (c.state == DHCPC_RECONNECT_REBINDING) {
        c.lease = 120;
        c.t2 = 60;
        c.timeout = now;
    } else {
        refresh_params();
        c.timeout = now;
    }
    c.start_pending = 1;
}

int dhcpc_socket_raw_init()
{
    IfConfig cfg{};
    if (ds_read(IF_CONFIG_PATH, &cfg, sizeof cfg) == 0) {
        DHCPC_LOG(3, "[DHCPC]Read wan config error");
        return -1;
    }
    cfg.ifname[sizeof cfg.ifname - 1] = 0;
    if (!cfg.ifname[0]) {
        DHCPC_LOG(3, "[DHCPC]Get ifname failed.");
        return -1;
    }
    // Wipes the whole record, so the interface name and the settings must be filled in after this
    // line.
    c = Client{};
    c.requested = (uint32_t)-1;
    snprintf(c.ifname, sizeof c.ifname, "%s", cfg.ifname);
    if (dhcp_read_interface(c.ifname, &c.ifindex, c.mac) != 0) {
        DHCPC_LOG(2, "[DHCPC]dhcp client socket init failed");
        return -1;
    }
    // The reconnect states send without drawing a new xid, so one must exist before the first
    // DISCOVER.
    c.xid = (uint32_t)random();
    read_settings();
    build_clientid();
    c.count = 0;
    c.timeout = k_far;
    c.fd = dhcp_client_raw_socket(c.ifindex);
    if (c.fd < 0) {
        DHCPC_LOG(3, "[DHCPC]dhcp client socket init failed");
        return -1;
    }
    if (inet_add_socket(c.fd, dhcpc_handle, nullptr, 0) < 0) {
        DHCPC_LOG(3, "[DHCPC]add dhcp client socket to inetd failed");
        close(c.fd);
        c.fd = -1;
        return -1;
    }
    // From here on a failure has to undo the earlier steps: unregister the socket, close it and
    // mark it as closed.
    if (inet_add_timer(check_timer, nullptr, 1, -1) < 0) {
        DHCPC_LOG(3, "[DHCPC]add dhcp timer to inetd failed");
        inet_del_socket(c.fd);
        close(c.fd);
        c.fd = -1;
        return -1;
    }
    // Attached last, so a start message finds the socket and the timer in place.
    msg_attach_handler(MSG_DHCPC_CTRL, dhcpc_ctrl_callback);
    DHCPC_LOG(1, "[DHCPC]DHCPC init over.");
    return 0;
}

// Sends nothing. The exchange begins when MSG_DHCPC_CTRL arrives with ctrl 1.
int dhcpc_start()
{
    refresh_params();
    msg_push_log(4, __func__, __LINE__, "[DHCPC]DHCPC start over.");
    return 0;
}

// New settings show up in the next message built; a lease already held is not restarted.
int dhcpc_reload(ds_change_notice *n)
{
    if (!ds_path_in_changed_list(n->ids, n->count, PROTOCOL_DHCP_PATH))
        return 0;
    if (read_settings() != 0) {
        DHCPC_LOG(3, "[DHCPC]Read dhcpc data ERROR");
        return -1;
    }
    return 0;
}

const ds_watch k_watches[] = {{PROTOCOL_DHCP_PATH, DS_WATCH_RELOAD}};

} // namespace

extern "C" const ds_module_desc dhcpc_main = {
    .name = "dhcpc",
    .init = dhcpc_socket_raw_init,
    .check = nullptr,
    .reload = dhcpc_reload,
    .start = dhcpc_start,
    .stop = nullptr,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 1,
    .watches = k_watches,
};

extern "C" int dhcpc_state(void)
{
    return c.state;
}

extern "C" uint32_t dhcpc_xid(void)
{
    return c.xid;
}

extern "C" void dhcpc_lease_times(int64_t *t1, int64_t *t2)
{
    *t1 = c.t1;
    *t2 = c.t2;
}

// Filters by hardware address, message type, xid and state before acting. `msg` must be a full
// DHCP_MSG_SIZE buffer, since fields and options are read at fixed offsets.
extern "C" void dhcpc_handle_message(const uint8_t *msg)
{
    if (memcmp(msg + DHCP_F_CHADDR, c.mac, 6) != 0) {
        DHCPC_LOG(1, "[DHCPC]Packet does not have our chaddr -- ignoring");
        return;
    }
    const uint8_t *t = dhcp_get_option(msg, DHCP_MESSAGE_TYPE);
    if (!t || t[-1] < 1) {
        DHCPC_LOG(1, "[DHCPC]Couldnt get option from packet -- ignoring");
        return;
    }
    uint32_t xid = get_be32(msg + DHCP_F_XID);
    if (xid != c.xid) {
        DHCPC_LOG(1, "[DHCPC]ignoring XID %lx (our xid is %lx)", (unsigned long)xid, (unsigned long)c.xid);
        return;
    }
    // Drops replies while stopped or before the first DISCOVER of a round.
    if (c.state < DHCPC_SELECTING || c.state > DHCPC_RECONNECT_REBINDING)
        return;
    const uint8_t *sid = dhcp_get_option(msg, DHCP_SERVER_ID);
    bool has_sid = sid && sid[-1] >= 4;
    uint32_t yiaddr;
    memcpy(&yiaddr, msg + DHCP_F_YIADDR, 4);
    uint64_t now = now_us();
    if (c.state == DHCPC_SELECTING) {
        if (*t != DHCPOFFER || !has_sid)
            return;
        c.server_id = opt_ip(sid);
        c.netmask = netmask_of(msg, yiaddr);
        c.requested = yiaddr;
        DHCPC_LOG(1, "[DHCPC]Recv OFFER from server %d.%d.%d.%d with ip %d.%d.%d.%d", IP4(c.server_id), IP4(yiaddr));
        // If the offer does not fit our settings the state stays SELECTING, so DISCOVERs go on and
        // another offer can still be taken.
        if (check_valid_param(c.mtu, yiaddr, c.netmask, 0) != 0) {
            DHCPC_LOG(2, "[DHCPC]check_valid_param failed.");
            return;
        }
        DHCPC_LOG(1, "[DHCPC]Send REQUEST to server %d.%d.%d.%d with request ip %d.%d.%d.%d", IP4(c.server_id),
                  IP4(yiaddr));
        send_select();
        c.timeout = now + 2000000ull;
        c.state = DHCPC_REQUESTING;
        c.count = 0;
        return;
    }
    // Nothing is outstanding once bound, so a repeated ACK must not restart the lease times.
    if (c.state == DHCPC_BOUND)
        return;
    if ((*t != DHCPACK && *t != DHCPNAK) || !has_sid)
        return;
    // Both rebinding states were entered without a server, so later unicast renewals go to the one
    // that answered.
    if (c.state == DHCPC_REBINDING || c.state == DHCPC_RECONNECT_REBINDING)
        c.server_id = opt_ip(sid);
    if (*t == DHCPNAK) {
        // After a NAK in REQUESTING no address is in use yet, so only the other states tell the
        // network module to drop theirs.
        if (c.state != DHCPC_REQUESTING) {
            DHCPC_LOG(2, "[DHCPC]state [%d] receive NACK", c.state);
            flush_net(0, 3);
        }
        msg_push_log(2, __func__, __LINE__, "[DHCPC]Recv NAK from server %d.%d.%d.%d with ip %d.%d.%d.%d",
                     IP4(c.server_id), IP4(yiaddr));
        if (c.state == DHCPC_RECONNECT_RENEWING || c.state == DHCPC_RECONNECT_REBINDING)
            refresh_params();
        else
            timeout_flush_net();
        c.requested = 0;
        c.count = 0;
        c.timeout = now;
        c.state = DHCPC_INIT_SELECTING;
        memset(c.reserved, 0, sizeof c.reserved);
        return;
    }
    handle_ack(msg);
}

extern "C" int dhcpc_ctrl_callback(uint32_t, const void *data, uint32_t len)
{
    DhcpcCtrlMsg m{};
    if (dhcpc_msg_decode(data, len, &m) != 0) {
        DHCPC_LOG(2, "[DHCPC]call back parameter error.");
        return -1;
    }
    if (m.ctrl == 1) {
        DHCPC_LOG(1, "[DHCPC]Now start dhcpc progress.");
        msg_push_log(4, __func__, __LINE__, "[DHCPC]Start dhcp.");
        link_up_inner();
        c.call_bk_id = m.call_bk_id;
        return 0;
    }
    if (m.ctrl == 0) {
        DHCPC_LOG(1, "[DHCPC]Now stop dhcpc progress.");
        // No RELEASE is sent and server_id survives, which lets a later start try
        // RECONNECT_RENEWING with the same server.
        if (c.state != DHCPC_STOPPED) {
            c.state = DHCPC_STOPPED;
            c.count = 0;
            memset(c.reserved, 0, sizeof c.reserved);
        }
        flush_net(0, m.code);
        return 0;
    }
    DHCPC_LOG(2, "[DHCPC]Unknown command.");
    return -1;
}
