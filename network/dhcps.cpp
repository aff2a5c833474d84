// The DHCP server (see dhcps.h).
#include "network/dhcps.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/models/models.h"
#include "network/dhcp_packet.h"
#include "network/nifc_if.h"
#include "network/wlan/wlan_ops.h"
#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/netsafe.h"
#include "platform/netutil.h"

// Serves DHCP to the local network from a fixed lease table, with a UDP socket for requests and a
// packet socket for replies. A start message takes over the configuration and opens the socket and
// timer. Each request then goes through dhcps_handle_message, which looks up the client's lease
// and passes both to the handler for its type. Configuration, prebuilt options and leases sit in
// one shared record, `s`, changed from event callbacks. Used leases stay packed at the front of
// the table and the first entry with a zero yiaddr ends it, a rule that every search relies on.
// dhcps_tick counts the leases down once a second.
#define DHCPS_SUBMODULE 3
#define DHCPS_LOG(level, ...) msg_debug(NSD_LOG_MODULE, DHCPS_SUBMODULE, (level), __func__, __LINE__, __VA_ARGS__)
#define DHCPS_PUSH(...) msg_push_log(4, __func__, __LINE__, __VA_ARGS__)

namespace {

#define IP4(v) ((const uint8_t *)&(v))[0], ((const uint8_t *)&(v))[1], ((const uint8_t *)&(v))[2], ((const uint8_t *)&(v))[3]
#define MAC6(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

const uint8_t k_bcast_mac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t k_zero_mac[6] = {};
const char k_lte_cap_path[] = "/lte_capability/capability";
const char k_lte_info_path[] = "/lte_manager/info_data";

struct Server {
    char ifname[32] = {};
    int ifindex = 0;
    uint8_t mac[6] = {};
    uint32_t server = 0, netmask = 0, router = 0, dns1 = 0, dns2 = 0;
    // Both ends belong to the pool. Convert them with host() before comparing or counting.
    uint32_t pool_start = 0, pool_end = 0;   // network order
    uint32_t lease_time = 0;
    // Seconds, held as signed numbers because a lease with expires -1 does not run out.
    int32_t decline_time = 3600, conflict_time = 3600, offer_time = 7200, min_lease = 60;
    uint32_t boot_server = 0;
    char sname[64] = {};
    char boot_file[128] = {};
    // Ready-made options of code, length 4 and value. prepare_options must run again after the
    // values behind them change.
    uint8_t opt_lease[6] = {}, opt_mask[6] = {}, opt_router[6] = {}, opt_dns[6] = {};
    uint16_t lte = 0;
    // -1 marks a part that is not set up. dhcps_start_cb creates just those, so a second start
    // reuses the rest.
    int fd = -1;
    int watch = -1;
    int timer = -1;
    DhcpsLease leases[DHCPS_LEASES] = {};
};

Server s;
uint8_t g_rx[DHCP_MSG_SIZE];
// When set, it receives the finished replies in place of the packet socket.
dhcps_sender g_sender = nullptr;

// Nine characters without a terminating zero. The DHCP client of this program compares length and
// text exactly.
const uint8_t k_opt_4g[] = {DHCP_4G_ROUTER, 9, '4', 'g', ' ', 'r', 'o', 'u', 't', 'e', 'r'};

void ip_option(uint8_t *o, int code, uint32_t net_value)
{
    o[0] = (uint8_t)code;
    o[1] = 4;
    memcpy(o + 2, &net_value, 4);
}

// Order comparisons and counting need host order; on network-order values they would be wrong on a
// little-endian device.
uint32_t host(uint32_t net)
{
    return ntohl(net);
}

// ---- lease table

void remove_at(int i)
{
    // Closes the gap so the table stays packed. Pointers to this or a later entry refer to a
    // different lease afterwards, and a loop must look at index i again.
    memmove(&s.leases[i], &s.leases[i + 1], sizeof(DhcpsLease) * (size_t)(DHCPS_LEASES - 1 - i));
    memset(&s.leases[DHCPS_LEASES - 1], 0, sizeof(DhcpsLease));
}

// Gives -1 for null, which remove_at cannot take, so callers check the pointer first.
int index_of(const DhcpsLease *l)
{
    return l ? (int)(l - s.leases) : -1;
}

DhcpsLease *lease_by_mac(const uint8_t *mac)
{
    for (int i = 0; i < DHCPS_LEASES && s.leases[i].yiaddr;) {
        DhcpsLease &l = s.leases[i];
        if (memcmp(l.chaddr, mac, 6) != 0) {
            i++;
            continue;
        }
        // A lease from a former subnet is dropped on sight. The index stays put because the next
        // entry has just moved into this place.
        if ((l.yiaddr & s.netmask) != (s.server & s.netmask)) {
            remove_at(i);
            continue;
        }
        return &l;
    }
    return nullptr;
}

DhcpsLease *lease_by_ip(uint32_t ip)
{
    for (int i = 0; i < DHCPS_LEASES && s.leases[i].yiaddr; i++)
        if (s.leases[i].yiaddr == ip)
            return &s.leases[i];
    return nullptr;
}

// Keeps one entry per client and per address by first removing those that match either. `mac` must
// not point into the table, since the removals shift it. Returns -1 when no place is free.
int add_lease(uint32_t state, const uint8_t *mac, const char *hostname, uint32_t ip, int32_t expires)
{
    // Reserved addresses all carry the zero MAC. Without this test a second reservation would
    // delete the first.
    bool own = memcmp(mac, k_zero_mac, 6) != 0;
    for (int i = 0; i < DHCPS_LEASES && s.leases[i].yiaddr;) {
        if ((own && memcmp(s.leases[i].chaddr, mac, 6) == 0) || s.leases[i].yiaddr == ip)
            remove_at(i);
        else
            i++;
    }
    for (DhcpsLease &l : s.leases) {
        // The first place that is blank or expired is taken, which leaves no hole in front of used
        // entries.
        if (l.expires != 0 && l.yiaddr)
            continue;
        memset(&l, 0, sizeof l);
        l.state = state;
        snprintf(l.hostname, sizeof l.hostname, "%s", hostname ? hostname : "");
        memcpy(l.chaddr, mac, 6);
        l.yiaddr = ip;
        l.expires = expires;
        DHCPS_LOG(1, "[DHCPS]state = %d", (int)state);
        DHCPS_LOG(1, "[DHCPS]hostname = %s", l.hostname);
        DHCPS_LOG(1, "[DHCPS]mac = %02x-%02x-%02x-%02x-%02x-%02x", MAC6(mac));
        DHCPS_LOG(1, "[DHCPS]ip = %d.%d.%d.%d", IP4(ip));
        DHCPS_LOG(1, "[DHCPS]lease = %d", (int)expires);
        return 0;
    }
    return -1;
}

// ---- addresses

bool in_pool_quiet(uint32_t ip)
{
    uint32_t h = host(ip);
    return h >= host(s.pool_start) && h <= host(s.pool_end) && ip != s.server;
}

bool ip_in_srv_pool(uint32_t ip)
{
    if (in_pool_quiet(ip))
        return true;
    DHCPS_LOG(2, "[DHCPS]IP(%d.%d.%d.%d) not in dhcp pool or equal to server ip, ignore!!!", IP4(ip));
    return false;
}

// Returns 1 for an address that must not be given out. If a host answers the ARP probe, the
// address is also entered as reserved for conflict_time seconds, so searches pass over it
// meanwhile.
int check_ip(uint32_t ip, const uint8_t *client_mac)
{
    if (ip == s.server) {
        DHCPS_LOG(2, "[DHCPS]The IP distributed equals to server ip, ignore!!!");
        return 1;
    }
    if (arpping(ip, s.server, client_mac, s.mac, s.ifname, 500) == 0) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &ip, text, sizeof text);
        DHCPS_LOG(2, "[DHCPS]%s belongs to someone, reserving it for %ld seconds.", text, (long)s.conflict_time);
        add_lease(DHCPS_RESERVED, k_zero_mac, "", ip, s.conflict_time);
        return 1;
    }
    return 0;
}

uint32_t free_address(const uint8_t *client_mac, bool use_expired)
{
    // Walks the pool upwards in host order. Addresses without an entry are probed first, so a long
    // run of occupied ones makes the search slow. With use_expired, an entry that has run out is
    // accepted too.
    uint32_t mask = host(s.netmask);
    for (uint32_t h = host(s.pool_start); h <= host(s.pool_end); h++) {
        uint32_t part = h & ~mask;
        if (part != 0 && part != (~mask)) {
            uint32_t ip = htonl(h);
            DhcpsLease *l = lease_by_ip(ip);
            if (!l) {
                if (check_ip(ip, client_mac) == 0)
                    return ip;
            } else if (use_expired && l->expires == 0) {
                return ip;
            }
        }
        if (h == 0xffffffffu)
            break;
    }
    return 0;
}

// ---- options and replies

uint32_t get_ip_option(const uint8_t *msg, int code, bool *found)
{
    // The length byte lies just before the data. `found` tells a missing or short option apart
    // from the address 0.0.0.0.
    const uint8_t *p = dhcp_get_option(msg, code);
    *found = p && p[-1] >= 4;
    uint32_t v = 0;
    if (*found)
        memcpy(&v, p, 4);
    return v;
}

void host_name_of(const uint8_t *msg, char out[32])
{
    const uint8_t *p = dhcp_get_option(msg, DHCP_HOST_NAME);
    if (!p) {
        DHCPS_LOG(1, "[DHCPS]Lease host name not found.");
        memset(out, 0, 32);
        return;
    }
    dhcps_host_name(p, p[-1], out);
}

// Starts a reply from the request. dhcp_init_header zeroes the buffer, so it must come first, and
// `reply` and `req` must be different buffers. yiaddr stays zero for the caller to fill in.
void init_reply(uint8_t *reply, const uint8_t *req, int type)
{
    dhcp_init_header(reply, type);
    memcpy(reply + DHCP_F_XID, req + DHCP_F_XID, 4);
    // The flags go back unchanged, as RFC 2131 asks, and chaddr is copied in its full 16 bytes.
    memcpy(reply + DHCP_F_FLAGS, req + DHCP_F_FLAGS, 2);
    memcpy(reply + DHCP_F_CIADDR, req + DHCP_F_CIADDR, 4);
    memcpy(reply + DHCP_F_GIADDR, req + DHCP_F_GIADDR, 4);
    memcpy(reply + DHCP_F_CHADDR, req + DHCP_F_CHADDR, 16);
    uint8_t sid[6];
    ip_option(sid, DHCP_SERVER_ID, s.server);
    dhcp_add_option_string(reply + DHCP_OPT_OFF, sid);
    memcpy(reply + DHCP_F_SIADDR, &s.boot_server, 4);
    memcpy(reply + DHCP_SNAME_OFF, s.sname, sizeof s.sname);
    memcpy(reply + DHCP_FILE_OFF, s.boot_file, sizeof s.boot_file);
}

void add_common_options(uint8_t *reply, const char *lte_log)
{
    uint8_t *o = reply + DHCP_OPT_OFF;
    dhcp_add_option_string(o, s.opt_dns);
    dhcp_add_option_string(o, s.opt_mask);
    dhcp_add_option_string(o, s.opt_router);
    if (s.lte) {
        DHCPS_LOG(1, "%s", lte_log);
        dhcp_add_option_string(o, k_opt_4g);
    }
}

void set_lease_option(uint8_t *reply, uint32_t lease)
{
    uint8_t o[6] = {DHCP_LEASE_TIME, 4};
    put_be32(o + 2, lease);
    dhcp_add_option_string(reply + DHCP_OPT_OFF, o);
}

// Picks the destination: a NAK or a set BROADCAST flag goes to everyone, the rest to the client
// alone. Returns 0 on success with the packet socket.
int send_reply(const uint8_t *reply, const uint8_t *req, bool nak)
{
    uint32_t dst;
    const uint8_t *mac;
    if (nak) {
        DHCPS_LOG(1, "[DHCPS]Broadcasting packet to client (NAK).");
        dst = INADDR_BROADCAST;
        mac = k_bcast_mac;
    } else if (get_be16(req + DHCP_F_FLAGS) & DHCP_FLAG_BROADCAST) {
        DHCPS_LOG(1, "[DHCPS]Broadcasting packet to client (requested).");
        dst = INADDR_BROADCAST;
        mac = k_bcast_mac;
    } else {
        // The frame goes straight to the client's MAC, so it arrives even though the client cannot
        // yet answer ARP for its new address. An INFORM reply has no yiaddr and goes to ciaddr
        // instead.
        memcpy(&dst, reply + DHCP_F_YIADDR, 4);
        uint32_t ciaddr;
        memcpy(&ciaddr, reply + DHCP_F_CIADDR, 4);
        if (dst == 0 && ciaddr != 0) {
            DHCPS_LOG(1, "[DHCPS]Unicasting packet to client ciaddr.");
            dst = ciaddr;
        }
        mac = req + DHCP_F_CHADDR;
    }
    if (g_sender)
        return g_sender(reply, dst, mac);
    return dhcp_send_raw_packet(reply, s.server, 67, dst, 68, mac, s.ifindex) < 0 ? -1 : 0;
}

uint32_t requested_lease(const uint8_t *req, bool *found)
{
    const uint8_t *p = dhcp_get_option(req, DHCP_LEASE_TIME);
    *found = p && p[-1] >= 4;
    return *found ? get_be32(p) : 0;
}

// Chooses an address in falling order of preference: the one asked for, the client's present
// lease, a free one, an expired one. The choice is entered in the table before the OFFER is sent.
void send_offer(const uint8_t *req, DhcpsLease *lease)
{
    const uint8_t *mac = req + DHCP_F_CHADDR;
    uint32_t lease_time = s.lease_time;
    bool has_r;
    uint32_t r = get_ip_option(req, DHCP_REQUESTED_IP, &has_r);
    uint32_t addr = 0;
    if (has_r && ip_in_srv_pool(r)) {
        DhcpsLease *held = lease_by_ip(r);
        // An address with a running lease is not taken here, even if it is the client's own; in
        // that case the next step finds it through `lease`.
        if ((!held || held->expires == 0) && check_ip(r, mac) == 0)
            addr = r;
    }
    if (!addr && lease && in_pool_quiet(lease->yiaddr)) {
        addr = lease->yiaddr;
        // Offers what is left of the running lease, unless the client asks for a time of its own
        // below.
        if (lease->expires > 0)
            lease_time = (uint32_t)lease->expires;
    }
    if (!addr)
        addr = free_address(mac, false);
    if (!addr)
        addr = free_address(mac, true);
    if (!addr) {
        DHCPS_LOG(2, "[DHCPS]No ip addresses to give, OFFER abandoned.");
        return;
    }
    char name[32];
    host_name_of(req, name);
    // Holds the address for offer_time seconds, so other clients are not offered it while this one
    // decides. The ACK later replaces the entry.
    if (add_lease(DHCPS_OFFERED, mac, name, addr, s.offer_time) != 0) {
        DHCPS_LOG(2, "[DHCPS]Lease pool is full, OFFER abandoned.");
        return;
    }
    bool has_l;
    uint32_t want = requested_lease(req, &has_l);
    if (has_l) {
        DHCPS_LOG(1, "[DHCPS]lease time = %d ", (int)want);
        uint64_t cap = (uint64_t)s.lease_time * 60;
        lease_time = (uint64_t)want > cap ? (uint32_t)cap : want;
        // A wish shorter than min_lease, 60 s by default, gets the configured time.
        if (lease_time < (uint32_t)s.min_lease)
            lease_time = s.lease_time;
    }
    DHCPS_LOG(1, "[DHCPS]OFFER lease time = %d; configed dhcp lease = %d\n", (int)lease_time, (int)s.lease_time);
    uint8_t reply[DHCP_MSG_SIZE];
    init_reply(reply, req, DHCPOFFER);
    memcpy(reply + DHCP_F_YIADDR, &addr, 4);
    set_lease_option(reply, lease_time);
    add_common_options(reply, "[DHCPS]OFFER: lte enabled\n");
    DHCPS_PUSH("[DHCPS]Send OFFER with ip %d.%d.%d.%d.", IP4(addr));
    if (send_reply(reply, req, false) != 0)
        DHCPS_LOG(2, "[DHCPS]Send OFFER failed.");
}

// Carries no address and no lease time, and is broadcast because the client's address is the very
// thing being refused.
void send_nak(const uint8_t *req)
{
    uint8_t reply[DHCP_MSG_SIZE];
    init_reply(reply, req, DHCPNAK);
    send_reply(reply, req, true);
}

void send_ack(const uint8_t *req, uint32_t addr)
{
    uint32_t lease_time = s.lease_time;
    bool has_l;
    uint32_t want = requested_lease(req, &has_l);
    // A wish counts if it lies between min_lease and the configured time. With 7200 s configured,
    // 3600 is granted, while 30 and 86400 both give 7200.
    if (has_l && want >= (uint32_t)s.min_lease && want <= s.lease_time)
        lease_time = want;
    DHCPS_LOG(1, "[DHCPS]ACK lease time = %d\n", (int)lease_time);
    uint8_t reply[DHCP_MSG_SIZE];
    init_reply(reply, req, DHCPACK);
    memcpy(reply + DHCP_F_YIADDR, &addr, 4);
    set_lease_option(reply, lease_time);
    add_common_options(reply, "[DHCPS]ACK: lte enabled\n");
    DHCPS_LOG(1, "[DHCPS]Send ACK to %d.%d.%d.%d.", IP4(addr));
    // If sending fails, the table is left alone, so an earlier offer simply runs out.
    if (send_reply(reply, req, false) != 0)
        return;
    char name[32];
    host_name_of(req, name);
    // A lease of 0xffffffff cast directly would become -1, which dhcps_tick treats as an entry
    // that does not run out.
    int32_t expires = lease_time > 0x7fffffffu ? 0x7fffffff : (int32_t)lease_time;
    add_lease(DHCPS_ACKED, req + DHCP_F_CHADDR, name, addr, expires);
}

// Answers with ACK or NAK. A client with a lease must ask for exactly that address; one without
// must name an address that is in the pool, unleased and unused on the network.
void handle_request(const uint8_t *req, DhcpsLease *lease)
{
    bool has_r, has_s;
    uint32_t r = get_ip_option(req, DHCP_REQUESTED_IP, &has_r);
    uint32_t sid = get_ip_option(req, DHCP_SERVER_ID, &has_s);
    uint32_t ciaddr;
    memcpy(&ciaddr, req + DHCP_F_CIADDR, 4);
    if (lease) {
        uint32_t want = 0;
        bool refused = false;
        // A request without a server identifier comes from a client renewing or restarting. It
        // names its address in option 50 or, when renewing, in ciaddr.
        if (!has_s)
            want = has_r ? r : ciaddr;
        else if (sid == s.server && has_r)
            want = r;
        else
            refused = true;
        if (!refused && want == lease->yiaddr) {
            send_ack(req, want);
            return;
        }
        uint32_t held = lease->yiaddr;
        DHCPS_PUSH("[DHCPS]Send NAK to %d.%d.%d.%d, lease ip %d.%d.%d.%d.", IP4(want), IP4(held));
        send_nak(req);
        return;
    }
    if (!has_r) {
        DHCPS_PUSH("[DHCPS]Send NAK to %d.%d.%d.%d.", IP4(ciaddr));
        send_nak(req);
        return;
    }
    DhcpsLease *other = lease_by_ip(r);
    // This client has no lease of its own here, so a running entry belongs to another client or is
    // a reservation.
    if (other && other->expires != 0) {
        DHCPS_PUSH("[DHCPS]REQUEST ip %d.%d.%d.%d already reserved by %02X:%02X:%02X:%02X:%02X:%02X", IP4(r),
                   MAC6(other->chaddr));
        send_nak(req);
        return;
    }
    if (other)
        remove_at(index_of(other));
    // A client already using the address puts it in ciaddr and would answer the probe itself, so
    // the probe is left out then.
    if (r != ciaddr && check_ip(r, req + DHCP_F_CHADDR) == 1) {
        DHCPS_PUSH("[DHCPS]REQUEST ip %d.%d.%d.%d already reserved by someone", IP4(r));
        send_nak(req);
        return;
    }
    if (!in_pool_quiet(r)) {
        DHCPS_PUSH("[DHCPS]REQUEST ip %d.%d.%d.%d is not in the address pool", IP4(r));
        send_nak(req);
        return;
    }
    send_ack(req, r);
}

// The client has its address already, so the reply holds just the settings, without yiaddr or
// lease time, and the lease table is not touched.
void send_inform(const uint8_t *req)
{
    uint8_t reply[DHCP_MSG_SIZE];
    init_reply(reply, req, DHCPACK);
    add_common_options(reply, "[DHCPS]INFORM: lte enabled\n");
    send_reply(reply, req, false);
}

// ---- LTE flag

void compute_lte()
{
    uint8_t cap[64] = {}, info[64] = {};
    int c = ds_read(k_lte_cap_path, cap, sizeof cap);
    if (c <= 0) {
        s.lte = 0;
        return;
    }
    int i = ds_read(k_lte_info_path, info, sizeof info);
    // Given a capability record, the flag is 0 only when both records are long enough and both
    // words are nonzero. The lengths are tested before the words are read.
    s.lte = (i <= 0 || c < 20 || get_le32(cap + 16) == 0 || i < 28 || get_le32(info + 24) == 0) ? 1 : 0;
}

void prepare_options()
{
    uint8_t o[6] = {DHCP_LEASE_TIME, 4};
    put_be32(o + 2, s.lease_time);
    memcpy(s.opt_lease, o, sizeof o);
    ip_option(s.opt_mask, DHCP_SUBNET, s.netmask);
    ip_option(s.opt_router, DHCP_ROUTER, s.router);
    ip_option(s.opt_dns, DHCP_DNS_SERVER, s.dns1);
}

int take_config(const DhcpsStartMsg *m)
{
    uint32_t start, end;
    memcpy(&start, m->pool_start, 4);
    memcpy(&end, m->pool_end, 4);
    // Reversed limits are swapped before the comparison below, so the same pool given the other
    // way round keeps its leases.
    if (host(end) < host(start)) {
        uint32_t t = start;
        start = end;
        end = t;
    }
    // Leases survive a restart with an unchanged pool. A new pool clears them, as their addresses
    // may lie outside it.
    if (start != s.pool_start || end != s.pool_end) {
        s.pool_start = start;
        s.pool_end = end;
        memset(s.leases, 0, sizeof s.leases);
    }
    s.lease_time = m->lease_time;
    memcpy(&s.server, m->gateway, 4);
    memcpy(&s.dns1, m->pri_dns, 4);
    memcpy(&s.dns2, m->snd_dns, 4);
    memcpy(&s.netmask, m->netmask, 4);
    s.router = s.server;
    compute_lte();
    // Must follow the assignments above, since it copies the mask, router and DNS server into the
    // options.
    prepare_options();
    return 0;
}

// ---- socket, timer, messages

void lease_timer(void *)
{
    dhcps_tick();
}

void handle_socket(int fd, void *)
{
    int n = dhcp_recv_kernel_packet(g_rx, fd);
    if (n < 0) {
        DHCPS_LOG(2, "[DHCPS]read packet error %d", n);
        return;
    }
    dhcps_handle_message(g_rx);
}

int create_sock()
{
    int fd = orva_net_udp_socket();
    if (fd < 0) {
        // Logged before close, because %m prints errno and close may change it.
        DHCPS_LOG(3, "[DHCPS]server socket call failed: %m");
        return -1;
    }
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        DHCPS_LOG(3, "[DHCPS]server socket set reuseaddr option failed: %m");
        close(fd);
        return -1;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
        DHCPS_LOG(3, "[DHCPS]server socket set broadcast option failed: %m");
        close(fd);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(67);
    a.sin_addr.s_addr = INADDR_ANY;
    if (bind(fd, (const sockaddr *)&a, sizeof a) != 0) {
        DHCPS_LOG(3, "[DHCPS]server socket bind failed: %m");
        close(fd);
        return -1;
    }
    return fd;
}

// Opens nothing: until a start message arrives there is no socket and no timer.
int dhcps_init()
{
    memset(g_rx, 0, sizeof g_rx);
    s = Server{};
    msg_attach_handler(MSG_DHCPS_START, dhcps_start_cb);
    msg_attach_handler(MSG_DHCPS_STOP, dhcps_stop_cb);
    return 0;
}

int dhcps_reload(ds_change_notice *n)
{
    // Takes effect with the next reply, because add_common_options reads the flag each time.
    if (n && ds_path_in_changed_list(n->ids, n->count, k_lte_info_path))
        compute_lte();
    return 0;
}

const ds_watch k_watches[] = {{k_lte_info_path, DS_WATCH_RELOAD}};

} // namespace

extern "C" const ds_module_desc dhcps_main = {
    .name = "dhcps",
    .init = dhcps_init,
    .check = nullptr,
    .reload = dhcps_reload,
    .start = nullptr,
    .stop = nullptr,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 1,
    .watches = k_watches,
};

// Copies at most 31 bytes and leaves the rest zero, so the result is terminated. The input needs
// no terminating zero.
extern "C" void dhcps_host_name(const uint8_t *opt, int len, char out[32])
{
    memset(out, 0, 32);
    if (!opt || len <= 0)
        return;
    int n = len;
    if (n > 31) {
        int high = 0;
        for (int i = 0; i < 31; i++)
            if (opt[i] > 0xA0)
                high++;
        // Avoids cutting a two-byte character whose bytes are both above 0xA0. Sixteen such
        // characters make 32 bytes; the first 31 hold an odd count of high bytes, so 30 are kept.
        // One ASCII letter and fifteen pairs give 30 high bytes and keep all 31.
        n = (high % 2) ? 30 : 31;
    }
    memcpy(out, opt, (size_t)n);
}

// Applies a configuration without opening the socket or timer, so messages can be fed to
// dhcps_handle_message directly.
extern "C" int dhcps_configure(const DhcpsStartMsg *m, const uint8_t mac[6])
{
    snprintf(s.ifname, sizeof s.ifname, "%.*s", (int)sizeof m->dev_name, m->dev_name);
    memcpy(s.mac, mac, 6);
    return take_config(m);
}

// Also serves as a reconfiguration: with the server running, the settings are replaced while
// socket and timer stay. A failed step undoes what would block a later start from trying again.
extern "C" int dhcps_start_cb(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != sizeof(DhcpsStartMsg))
        return -1;
    DhcpsStartMsg m;
    // Copied out because the message data need not be aligned for the struct.
    memcpy(&m, data, sizeof m);
    snprintf(s.ifname, sizeof s.ifname, "%.*s", (int)sizeof m.dev_name - 1, m.dev_name);
    if (dhcp_read_interface(s.ifname, &s.ifindex, s.mac) != 0) {
        DHCPS_LOG(3, "[DHCPS]Read interface info error");
        return -1;
    }
    take_config(&m);
    if (s.fd < 0) {
        s.fd = create_sock();
        if (s.fd < 0) {
            DHCPS_LOG(3, "[DHCPS]create socket error");
            return -1;
        }
    }
    if (s.watch < 0) {
        s.watch = inet_add_socket(s.fd, handle_socket, nullptr, 0);
        if (s.watch < 0) {
            close(s.fd);
            s.fd = -1;
            DHCPS_LOG(3, "[DHCPS]Listen socket error");
            return -1;
        }
    }
    if (s.timer < 0) {
        s.timer = inet_add_timer(lease_timer, nullptr, 1, -1);
        if (s.timer < 0) {
            inet_del_socket(s.fd);
            close(s.fd);
            s.fd = -1;
            s.watch = -1;
            DHCPS_LOG(3, "[DHCPS]Add timer error");
            return -1;
        }
    }
    DHCPS_PUSH("[DHCPS]Start DHCP server");
    DHCPS_LOG(1, "[DHCPS]Server = %d.%d.%d.%d", IP4(s.server));
    DHCPS_LOG(1, "[DHCPS]Netmask = %d.%d.%d.%d", IP4(s.netmask));
    DHCPS_LOG(1, "[DHCPS]DNS1 = %d.%d.%d.%d", IP4(s.dns1));
    DHCPS_LOG(1, "[DHCPS]DNS2 = %d.%d.%d.%d", IP4(s.dns2));
    DHCPS_LOG(1, "[DHCPS]Pool Start = %d.%d.%d.%d", IP4(s.pool_start));
    DHCPS_LOG(1, "[DHCPS]Pool End = %d.%d.%d.%d", IP4(s.pool_end));
    DHCPS_LOG(1, "[DHCPS]Lease Time = %d", (int)s.lease_time);
    return 0;
}

// May be called when already stopped. The leases stay in the table but do not count down while the
// timer is gone.
extern "C" int dhcps_stop_cb(uint32_t, const void *, uint32_t)
{
    if (s.fd >= 0) {
        inet_del_socket(s.fd);
        close(s.fd);
        s.fd = -1;
    }
    s.watch = -1;
    if (s.timer >= 0) {
        inet_del_timer(s.timer);
        s.timer = -1;
    }
    DHCPS_LOG(1, "[DHCPS]Stop DHCP server");
    return 0;
}

extern "C" void dhcps_handle_message(uint8_t *msg)
{
    const uint8_t *t = dhcp_get_option(msg, DHCP_MESSAGE_TYPE);
    if (!t || t[-1] < 1) {
        DHCPS_LOG(2, "[DHCPS]Couldn't get option from packet, ignoring.");
        return;
    }
    const uint8_t *mac = msg + DHCP_F_CHADDR;
    DhcpsLease *lease = lease_by_mac(mac);
    // An expired lease, or one outside the present pool, is removed first, so the handlers see
    // either a usable lease or null.
    if (lease && (lease->expires == 0 || !in_pool_quiet(lease->yiaddr))) {
        remove_at(index_of(lease));
        lease = nullptr;
    }
    switch (t[0]) {
    case DHCPDISCOVER:
        DHCPS_LOG(1, "[DHCPS]Recv DISCOVER from %02X:%02X:%02X:%02X:%02X:%02X.", MAC6(mac));
        send_offer(msg, lease);
        break;
    case DHCPREQUEST:
        DHCPS_LOG(1, "[DHCPS]Recv REQUEST from %02X:%02X:%02X:%02X:%02X:%02X.", MAC6(mac));
        handle_request(msg, lease);
        break;
    case DHCPDECLINE:
        DHCPS_PUSH("[DHCPS]Recv DECLINE from %02X:%02X:%02X:%02X:%02X:%02X.", MAC6(mac));
        // Turns the lease into a reservation in place. With the MAC cleared, the client's next
        // DISCOVER no longer finds it and leads to another address.
        if (lease) {
            memset(lease->chaddr, 0, 6);
            lease->state = DHCPS_RESERVED;
            lease->expires = s.decline_time;
        }
        break;
    case DHCPRELEASE:
        DHCPS_PUSH("[DHCPS]Recv RELEASE from %02X:%02X:%02X:%02X:%02X:%02X.", MAC6(mac));
        if (lease)
            remove_at(index_of(lease));
        break;
    case DHCPINFORM:
        DHCPS_LOG(1, "[DHCPS]Recv INFORM from %02X:%02X:%02X:%02X:%02X:%02X.", MAC6(mac));
        send_inform(msg);
        break;
    default:
        DHCPS_LOG(2, "[DHCPS]Unsupported DHCP message (%02x) -- ignoring.", t[0]);
        break;
    }
}

// Points at the live table, whose entries may move with the next message or tick. Read up to the
// first zero yiaddr, or DHCPS_LEASES entries.
extern "C" const DhcpsLease *dhcps_leases(void)
{
    return s.leases;
}

// An entry with 1 second left drops to 0 now and is removed on the next call; in between it counts
// as expired and may be given to another client.
extern "C" void dhcps_tick(void)
{
    for (int i = 0; i < DHCPS_LEASES && s.leases[i].yiaddr;) {
        DhcpsLease &l = s.leases[i];
        if (l.expires == -1) {
            i++;
        } else if (l.expires == 0) {
            remove_at(i);
        } else {
            l.expires--;
            i++;
        }
    }
}

extern "C" void dhcps_set_sender(dhcps_sender sender)
{
    g_sender = sender;
}
