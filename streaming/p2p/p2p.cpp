// The "p2p" module (see p2p.h). Event loop only.
#include "streaming/p2p/p2p.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/datastore/ds.h"
#include "core/sslapi/sslapi.h"
#include "platform/dms_cmd.h"
#include "platform/dns_query.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"
#include "platform/utils.h"
#include "streaming/p2p/fpttl.h"
#include "streaming/p2p/p2p_http.h"
#include "streaming/p2p/p2p_log.h"
#include "streaming/p2p/stun.h"

namespace {

// Version text that p2p_start writes to the log; the request and answer code does not read it.
constexpr const char *k_version = "2.0";
constexpr const char *k_video_share_file = "/tmp/vs_cache/video_share";
constexpr const char *k_if_config_path = "/network/if_config";
constexpr const char *k_basic_info_path = "/device_info/basic_info";
constexpr const char *k_sid_alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// Used when the device's MAC cannot be read.
constexpr const char *k_mac_placeholder = "1234567890AB";
// Longest datagram read from a punching or STUN socket. The receive buffers are one byte larger,
// so a NUL can follow even a full read.
constexpr size_t k_recv_max = 1023;
constexpr int k_footprint_repeat = 3;

// A punched socket between its hand-over message and the handler that takes
// it. The message is a broadcast on a bus other processes share: the number
// it carries is only trusted when it is one of ours in flight, and the
// socket is ours to close until then (a broadcast that missed some other
// endpoint still reached ours).
struct Handover {
    int fd;            // -1 free
    uint32_t since;    // seconds (monotonic)
};
// The age is compared with ">", so an entry must be more than five seconds old. No timer drives
// this: entries are looked at when handover_add runs the sweep, and p2p_stop closes whatever is
// left.
constexpr uint32_t k_handover_ttl_s = 5;

// State of the whole module, zero at load. A request takes a free slot in sessions and moves it
// through name lookup, STUN query, footprints, a short wait and repeated SYNs; lookup callbacks,
// the socket callback and the session tick drive these steps. An accepted SYN ACK moves the
// punched socket from the session to handovers and frees the slot, and p2p_http_msg_handle takes
// it out again for P2PStart. A socket thus has one owner at a time: session, hand-over entry or
// P2PStart.
struct Module {
    P2pSession sessions[P2P_MAX_SESSIONS];
    Handover handovers[P2P_MAX_SESSIONS];
    bool handovers_ready;
    // Bumped each time a slot is freed: a name-resolution answer for an
    // earlier occupant of the slot finds another generation and is dropped.
    uint32_t generation[P2P_MAX_SESSIONS];
    // Twelve hex digits and the NUL. Empty until load_mac has run, which req_request_p2p_handle
    // allows for.
    char mac[13];
    bool handlers_attached;
};

Module g;

// Index by pointer difference, so `s` must point into g.sessions and not at a copy.
int slot_of(const P2pSession *s) { return static_cast<int>(s - g.sessions); }

// Zeroed entries would read as descriptor 0 waiting for hand-over, because free is -1 here. The
// functions that scan the table therefore come through this first; the flag keeps a later call
// from wiping entries in flight.
void handovers_init()
{
    if (g.handovers_ready)
        return;
    for (Handover &h : g.handovers)
        h.fd = -1;
    g.handovers_ready = true;
}

// Closes hand-overs nobody took in time (or all of them).
void handovers_sweep(bool all)
{
    handovers_init();
    // The subtraction below is unsigned, so the age stays right even if the uptime counter wraps
    // between the two readings.
    uint32_t now = get_sys_uptime();
    for (Handover &h : g.handovers)
        if (h.fd >= 0 && (all || now - h.since > k_handover_ttl_s)) {
            P2P_LOG(2, "[P2P]hand-over of socket %d not taken, closed", h.fd);
            close(h.fd);
            h.fd = -1;
        }
}

// Takes ownership of `fd` until handover_take returns it or the table closes it. Expired entries
// go first, which may free a place for this one.
void handover_add(int fd)
{
    handovers_sweep(false);
    Handover *free_one = nullptr, *oldest = &g.handovers[0];
    for (Handover &h : g.handovers) {
        // One pass finds both the first free place and the longest waiting entry. `oldest` may
        // start at a free entry, but it is used only when no place is free, and then every entry
        // holds a socket.
        if (h.fd < 0 && !free_one)
            free_one = &h;
        if (h.fd >= 0 && h.since < oldest->since)
            oldest = &h;
    }
    // Table full: the longest waiting socket is closed to make room, so a descriptor is never
    // overwritten and leaked.
    if (!free_one) {
        close(oldest->fd);
        free_one = oldest;
    }
    free_one->fd = fd;
    free_one->since = get_sys_uptime();
}

// 1 when `fd` was in flight (it is now the caller's), else 0.
int handover_take(int fd)
{
    handovers_init();
    for (Handover &h : g.handovers)
        if (h.fd >= 0 && h.fd == fd) {
            // Clearing the entry makes the number good for one use. A second message with the same
            // number finds nothing and cannot start a second stream on the socket.
            h.fd = -1;
            return 1;
        }
    return 0;
}

// Must follow the memset of a slot before any step that can fail: zero is a valid descriptor, and
// p2p_free_session closes every socket field that is 0 or higher.
void set_idle_fields(P2pSession *s)
{
    s->fixed_sock = -1;
    s->fixed_watch = -1;
    s->punch_sock = -1;
    s->punch_watch = -1;
    s->timer = -1;
    s->winning_path = P2P_PATH_NONE;
}

// Bounded copy that always terminates (longer texts are cut).
void copy_text(char *dst, size_t size, const char *src)
{
    // With size 0 there is no room even for the NUL, so `dst` is left untouched.
    if (!size)
        return;
    // A null `src` gives an empty text. The bound i + 1 < size keeps the last byte for the NUL:
    // size 13 takes at most 12 characters.
    size_t i = 0;
    for (; src && src[i] && i + 1 < size; i++)
        dst[i] = src[i];
    dst[i] = '\0';
}

std::string addr_text(const struct sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return ip;
}

// Single exit for a session, whichever step it reached: the -1 marks from set_idle_fields tell
// which resources exist. A free slot is left alone, so calling it for every slot in p2p_start and
// p2p_stop is fine. After the call `s` holds no session and callers must not go on using it.
void p2p_free_session(P2pSession *s)
{
    if (s->status == P2P_STATUS_FREE)
        return;
    // The sid lets a peer into a streaming session: never logged.
    P2P_LOG(1, "[P2P]p2p free session [slot %d]", slot_of(s));
    if (s->punch_sock >= 0) {
        // The watch goes before the descriptor is closed. Otherwise the next socket opened could
        // get the same number while the loop still watches it for this session.
        if (s->punch_watch >= 0)
            inet_del_socket(s->punch_sock);
        close(s->punch_sock);
    }
    if (s->fixed_sock >= 0) {
        if (s->fixed_watch >= 0)
            inet_del_socket(s->fixed_sock);
        close(s->fixed_sock);
    }
    if (s->timer > 0)
        inet_del_timer(s->timer);
    int slot = slot_of(s);
    // Zeroing is what marks the slot free, so P2P_STATUS_FREE has to stay 0. It also wipes the sid
    // from memory.
    memset(s, 0, sizeof *s);
    // Kept outside P2pSession so that the memset does not reset it. From here on a lookup token
    // made for this occupant no longer matches.
    g.generation[slot]++;
}

void load_mac()
{
    uint8_t info[8];
    // mac: 6 bytes at offset 2 of "/device_info/basic_info".
    if (ds_read(k_basic_info_path, info, sizeof info) == static_cast<int>(sizeof info)) {
        if (bytes_to_hex_str(info + 2, 6, g.mac, sizeof g.mac, 1) >= 0)
            return;
    }
    // Reached when the record has another size or the conversion fails, so g.mac is never left
    // empty after this call.
    copy_text(g.mac, sizeof g.mac, k_mac_placeholder);
}

// `ifname` of "/network/if_config": 8 characters at offset 4.
void read_wan_ifname(char *out, size_t size)
{
    uint8_t cfg[24];
    // On a failed read the name stays empty. ifname_ipv4 refuses an empty name, so the session
    // then ends when open_wan_socket is called.
    out[0] = '\0';
    if (ds_read(k_if_config_path, cfg, sizeof cfg) != static_cast<int>(sizeof cfg))
        return;
    // The 8 stored bytes may be used up by the name without a terminator; the ninth byte supplies
    // it.
    char name[9];
    memcpy(name, cfg + 4, 8);
    name[8] = '\0';
    copy_text(out, size, name);
}

// Asks the kernel for the interface's current IPv4 address. `fd` only carries the ioctl and need
// not be bound. Returns -1 for an empty or overlong name and for an interface without an address.
int ifname_ipv4(int fd, const char *ifname, struct in_addr *out)
{
    if (!ifname[0] || strlen(ifname) >= IFNAMSIZ)
        return -1;
    // Zeroed first: the memcpy leaves out the NUL, and the length check above guarantees that at
    // least one zero byte remains behind the name.
    struct ifreq ifr{};
    memcpy(ifr.ifr_name, ifname, strlen(ifname));
    ifr.ifr_addr.sa_family = AF_INET;
    if (ioctl(fd, SIOCGIFADDR, &ifr) != 0)
        return -1;
    *out = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr)->sin_addr;
    return 0;
}

// A non-blocking UDP socket bound to the WAN interface's address and `port`.
// The socket, or -1 with the step that failed logged.
int open_wan_socket(const char *ifname, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        P2P_LOG(3, "[P2P]create socket failed: %d", errno);
        return -1;
    }
    if (sock_non_block(fd) != 0) {
        P2P_LOG(3, "[P2P]set socket nonblock failed: %d", errno);
        close(fd);
        return -1;
    }
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    if (ifname_ipv4(fd, ifname, &a.sin_addr) != 0) {
        P2P_LOG(3, "[P2P]get local ip for interface [%s] failed.", ifname);
        close(fd);
        return -1;
    }
    // Port 0 lets the kernel pick one, as p2p_stun_query wants; p2p_do_punch passes a computed
    // port, and the bind fails if that one is taken.
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        P2P_LOG(3, "[P2P]udp socket bind failed, %d\n", errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Failures are only logged. STUN requests and SYNs are sent again by the session tick, so one lost
// or refused datagram does not end the session.
void send_to(int fd, const void *data, size_t len, const struct sockaddr_in &to)
{
    if (fd < 0)
        return;
    if (sendto(fd, data, len, 0, reinterpret_cast<const struct sockaddr *>(&to), sizeof to) < 0)
        P2P_LOG(1, "[P2P]sendto %s:%d failed: %d", addr_text(to).c_str(), ntohs(to.sin_port), errno);
}

// SYN: the sid and its NUL. SYN ACK: the same with the first character one up.
void send_syn(P2pSession *s, int fd, const struct sockaddr_in &to)
{
    send_to(fd, s->sid, strlen(s->sid) + 1, to);
}

// Lets the peer tell an answer from a SYN without another field: the sid "1234567890AB-..." goes
// out as "2234567890AB-...". The receiving side undoes it by taking one off the first character.
void send_synack(P2pSession *s, int fd, const struct sockaddr_in &to)
{
    char text[P2P_SID_LEN + 1];
    copy_text(text, sizeof text, s->sid);
    text[0] = static_cast<char>(text[0] + 1);
    send_to(fd, text, strlen(text) + 1, to);
}

void send_stun_request(P2pSession *s)
{
    uint8_t req[STUN_BINDING_REQUEST_LEN];
    int n = stun_make_binding_request(req, sizeof req);
    // Goes out on the punching socket itself, because the mapping the server reports has to be the
    // one the peer will send to.
    if (n > 0)
        send_to(s->punch_sock, req, static_cast<size_t>(n), s->stun_server);
}

// SYN to the peer's private address, which works when both sides share a network. It stops once
// the peer has been heard there, so the state is not set back to SYN_SENT.
void lan_syn(P2pSession *s)
{
    if (s->path_state[P2P_PATH_LAN] < P2P_PATH_SYN_RECVD) {
        send_syn(s, s->punch_sock, s->peer_private);
        s->path_state[P2P_PATH_LAN] = P2P_PATH_SYN_SENT;
    }
}

// The result of inet_pton is not checked: the callers pass addresses that get_ip_param has already
// accepted.
struct sockaddr_in make_addr(const char *ip, uint16_t port)
{
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// The socket watches carry no session pointer, so the owner is looked up by descriptor. The status
// test is needed because a zeroed free slot would match descriptor 0.
P2pSession *session_of_socket(int fd)
{
    for (P2pSession &s : g.sessions)
        if (s.status != P2P_STATUS_FREE && (s.punch_sock == fd || s.fixed_sock == fd))
            return &s;
    return nullptr;
}

P2pSession *session_of_sid(const char *sid)
{
    for (P2pSession &s : g.sessions)
        if (s.status != P2P_STATUS_FREE && strncmp(s.sid, sid, sizeof s.sid) == 0)
            return &s;
    return nullptr;
}

// ---------------------------------------------------------------- punching

int p2p_do_punch(P2pSession *s);

// Takes the mapped address from the STUN answer, fills in the response and starts punching in the
// same call. 0 means carry on, also when there was nothing to read; -1 makes
// p2p_sock_response_handle free the session.
int p2p_stun_response_handle(P2pSession *s)
{
    uint8_t buf[k_recv_max + 1];
    ssize_t n = recv(s->punch_sock, buf, k_recv_max, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    char mapped[32];
    if (n <= 0 || stun_parse_mapped_address(buf, static_cast<size_t>(n), mapped, sizeof mapped) != 0) {
        P2P_LOG(3, "[P2P]parse stun response error");
        return -1;
    }
    // The parsed text is "ip:port"; it is cut at the last colon, leaving the address in `mapped`
    // and the port behind it.
    char *colon = strrchr(mapped, ':');
    if (!colon)
        return -1;
    *colon = '\0';
    copy_text(s->resp.pub_ip, sizeof s->resp.pub_ip, mapped);
    s->resp.pub_port = static_cast<uint16_t>(atoi(colon + 1));
    // The private side is read from the bound socket, since the port was chosen by the kernel.
    // p2p_do_punch needs pri_port for the second socket's port and for the port-preserved test, so
    // it must be set before that call.
    struct sockaddr_in local{};
    socklen_t llen = sizeof local;
    if (getsockname(s->punch_sock, reinterpret_cast<struct sockaddr *>(&local), &llen) != 0)
        return -1;
    copy_text(s->resp.pri_ip, sizeof s->resp.pri_ip, addr_text(local).c_str());
    s->resp.pri_port = ntohs(local.sin_port);
    s->resp.nat_type = P2P_NAT_TYPE;
    P2P_LOG(1, "[P2P]stun done. start a new p2p connection.");
    // Comes before p2p_do_punch, whose footprints ask fpttl_get for a TTL. On a first run the hop
    // count is not measured yet at that point.
    fpttl_set_localnat_ipstr(s->resp.pub_ip);
    if (p2p_do_punch(s) != 0)
        return -1;
    s->resp.punch_started = 1;
    return 0;
}

// Sends the SYNs with a short TTL, then puts both sockets' normal TTL back. The same sockets later
// carry full-distance SYNs and the stream, so the short value must not stay on them. Needs both
// sockets open and all peer addresses filled in.
void send_footprints(P2pSession *s)
{
    // Set on entry, so footprints are tried once per session even if setting the TTL fails below.
    // The punch goes on without them in that case.
    s->footprints_sent = 1;
    s->resp.footprint_ttl = fpttl_get(s->req.pub_ip);
    int ttl = s->resp.footprint_ttl;
    int punch_ttl = 0, fixed_ttl = 0;
    socklen_t l1 = sizeof punch_ttl, l2 = sizeof fixed_ttl;
    if (getsockopt(s->punch_sock, IPPROTO_IP, IP_TTL, &punch_ttl, &l1) != 0 ||
        getsockopt(s->fixed_sock, IPPROTO_IP, IP_TTL, &fixed_ttl, &l2) != 0 ||
        setsockopt(s->punch_sock, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
        setsockopt(s->fixed_sock, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
        P2P_LOG(2, "[P2P]set footprint ttl failed: %d", errno);
        setsockopt(s->punch_sock, IPPROTO_IP, IP_TTL, &punch_ttl, sizeof punch_ttl);
        setsockopt(s->fixed_sock, IPPROTO_IP, IP_TTL, &fixed_ttl, sizeof fixed_ttl);
        return;
    }
    // Each round covers the port pairs that punch_round will use later, so the local NAT has a
    // mapping for each. The three cases after the first exclude each other; at most two SYNs leave
    // per round.
    for (int i = 0; i < k_footprint_repeat; i++) {
        send_syn(s, s->punch_sock, s->peer_public);
        if (!s->own_port_preserved && s->peer_port_preserved)
            send_syn(s, s->punch_sock, s->peer_fixed);
        if (s->own_port_preserved && !s->peer_port_preserved)
            send_syn(s, s->fixed_sock, s->peer_public);
        if (s->own_port_preserved && s->peer_port_preserved)
            send_syn(s, s->fixed_sock, s->peer_fixed);
    }
    if (setsockopt(s->punch_sock, IPPROTO_IP, IP_TTL, &punch_ttl, sizeof punch_ttl) != 0 ||
        setsockopt(s->fixed_sock, IPPROTO_IP, IP_TTL, &fixed_ttl, sizeof fixed_ttl) != 0)
        P2P_LOG(2, "[P2P]restore ttl failed: %d", errno);
}

void p2p_sock_response_handle(int fd, void *arg);

// Opens the second socket, works out which port pairs can succeed, sends the footprints and moves
// the session to UDP_WAIT_REPLY. Runs once, straight after the STUN answer; -1 leads the caller
// chain to free the session.
int p2p_do_punch(P2pSession *s)
{
    if (s->status != P2P_STATUS_STUN_QUERY) {
        P2P_LOG(3, "[P2P]p2p status abnormal. should in STUN_QUERY before punch.");
        return -1;
    }
    P2P_LOG(1, "[P2P]p2p session [slot %d] start. iip [%s:%hu] <-> eip [%s:%hu]", slot_of(s), s->req.pri_ip,
            s->req.pri_port, s->req.pub_ip, s->req.pub_port);
    s->syn_text = s->sid;
    for (int32_t &st : s->path_state)
        st = P2P_PATH_IDLE;
    s->peer_private = make_addr(s->req.pri_ip, s->req.pri_port);
    s->peer_public = make_addr(s->req.pub_ip, s->req.pub_port);

    // The second socket sits at a port derived from the first one's private port: with the
    // punching socket at 50000 it binds 51000. The peer can compute it from the pri_port it is
    // told, with no further exchange.
    s->fixed_sock = open_wan_socket(s->wan_ifname, p2p_fixed_port(s->resp.pri_port));
    if (s->fixed_sock >= 0) {
        // Registered without a session argument; p2p_sock_response_handle finds the session again
        // by descriptor.
        s->fixed_watch = inet_add_socket(s->fixed_sock, p2p_sock_response_handle, nullptr, 0);
        if (s->fixed_watch < 0) {
            close(s->fixed_sock);
            s->fixed_sock = -1;
        }
    }
    if (s->fixed_sock < 0) {
        P2P_LOG(3, "[P2P]p2p init punch error");
        return -1;
    }
    // The same rule applied to the peer: private port 40000 gives 41000 at its public address.
    // That guess only holds if the peer's NAT keeps port numbers, hence the flags below.
    s->peer_fixed = make_addr(s->req.pub_ip, p2p_fixed_port(s->req.pri_port));

    // Equal public and private ports are taken as a sign that the NAT keeps port numbers. The two
    // flags decide which of the socket pairs are tried besides punching socket to public port.
    s->own_port_preserved = s->resp.pub_port == s->resp.pri_port;
    s->peer_port_preserved = s->req.pub_port == s->req.pri_port;
    s->winning_path = P2P_PATH_NONE;
    s->status = P2P_STATUS_UDP_SEND_FP;

    if (!s->footprints_sent)
        send_footprints(s);

    P2P_LOG(1, "[P2P]Now change status from P2P_STATUS_UDP_SEND_FP to P2P_STATUS_UDP_WAIT_REPLY.\n");
    // The peer gets time to send through the mappings the footprints opened; the tick counts from
    // zero and moves on to UDP_PUNCH at its second count.
    s->status = P2P_STATUS_UDP_WAIT_REPLY;
    s->wait_ticks = 0;
    lan_syn(s);
    // Ready means that addresses are known and punching has begun, not that the path is open. From
    // now on is_p2p_ready returns the address fields as well.
    s->resp.is_ready = 1;
    return 0;
}

// One tick's worth of SYNs at the normal TTL. Paths on which the peer has already been heard are
// skipped, so their state never goes backwards; this relies on the numeric order of the P2P_PATH_*
// states.
void punch_round(P2pSession *s)
{
    P2P_LOG(1, "[P2P]Now send punch package with ttl[%d].\n", s->resp.footprint_ttl);
    lan_syn(s);
    if (s->path_state[P2P_PATH_PUNCH_RANGE] < P2P_PATH_SYN_RECVD) {
        send_syn(s, s->punch_sock, s->peer_public);
        s->path_state[P2P_PATH_PUNCH_RANGE] = P2P_PATH_SYN_SENT;
        // Counts rounds, not datagrams. From the fourth on, each round also tries the next four
        // ports: with pub_port 40000 these are 40001 to 40004.
        s->range_syn_count++;
        // A NAT that does not keep the port often takes the next ones.
        if (s->range_syn_count >= 4) {
            for (int d = 1; d <= 4; d++) {
                struct sockaddr_in to = s->peer_public;
                to.sin_port = htons(static_cast<uint16_t>(s->req.pub_port + d));
                send_syn(s, s->punch_sock, to);
            }
        }
    }
    // At most one of the following three blocks applies, depending on whose NAT keeps ports. With
    // neither side keeping them, only the LAN and range SYNs go out.
    if (!s->own_port_preserved && s->peer_port_preserved && s->path_state[P2P_PATH_PUNCH_FIXED] < P2P_PATH_SYN_RECVD) {
        send_syn(s, s->punch_sock, s->peer_fixed);
        s->path_state[P2P_PATH_PUNCH_FIXED] = P2P_PATH_SYN_SENT;
    }
    if (s->own_port_preserved && !s->peer_port_preserved && s->path_state[P2P_PATH_FIXED_RANGE] < P2P_PATH_SYN_RECVD) {
        send_syn(s, s->fixed_sock, s->peer_public);
        s->path_state[P2P_PATH_FIXED_RANGE] = P2P_PATH_SYN_SENT;
    }
    if (s->own_port_preserved && s->peer_port_preserved && s->path_state[P2P_PATH_FIXED_FIXED] < P2P_PATH_SYN_RECVD) {
        send_syn(s, s->fixed_sock, s->peer_fixed);
        s->path_state[P2P_PATH_FIXED_FIXED] = P2P_PATH_SYN_SENT;
    }
}

// Ends a session that succeeded: remembers the TTL, closes the losing socket, announces the
// winning one in a P2P_HTTP_MSG and frees the slot. `s` is empty on return, so the caller must
// return without touching it.
void hand_over(P2pSession *s, int on_fixed, const struct sockaddr_in &src)
{
    s->winner = src;
    s->winner_on_fixed = on_fixed ? 1 : 0;
    P2P_LOG(1, "[P2P]punching succeed. change state to P2P_STATUS_P2P_READY.\n");
    s->status = P2P_STATUS_P2P_READY;
    // Needs the peer address and TTL from the session, so it has to come before p2p_free_session
    // clears them.
    fpttl_set(s->req.pub_ip, s->resp.footprint_ttl);
    // Both watches go while the descriptors are still open. The winner must leave this handler
    // too, or its stream data would be read here as punching traffic.
    if (s->punch_watch >= 0)
        inet_del_socket(s->punch_sock);
    if (s->fixed_watch >= 0)
        inet_del_socket(s->fixed_sock);
    s->punch_watch = -1;
    s->fixed_watch = -1;
    int *win = on_fixed ? &s->fixed_sock : &s->punch_sock;
    int *lose = on_fixed ? &s->punch_sock : &s->fixed_sock;
    if (*lose >= 0)
        close(*lose);
    *lose = -1;

    P2P_HTTP_MSG m{};
    m.udp_sock = *win;
    m.peer_port = ntohs(src.sin_port);
    copy_text(m.peer_ip, sizeof m.peer_ip, addr_text(src).c_str());
    m.ignore = 0;
    copy_text(m.sid, sizeof m.sid, s->sid);
    m.is_video_share = s->req.is_video_share;
    copy_text(m.share_id, sizeof m.share_id, s->req.share_id);
    m.seq_num = s->req.seq_num;
    uint8_t wire[P2P_HTTP_MSG_LEN];
    p2p_http_msg_encode(&m, wire);
    int ret = msg_send(P2P_HTTP_MSG_ID, wire, sizeof wire);
    // The number is saved before the field is set to -1. Without that -1, p2p_free_session below
    // would close the very socket that was just handed over.
    int fd = *win;
    // In flight to the handler on this loop; it closes there if none takes it.
    handover_add(fd);
    *win = -1;
    P2P_PLOG(4, "[P2P]p2p punch success: sid(slot %d) local_fd(%d) remote(%s:%d) ret(%d)", slot_of(s), fd,
             m.peer_ip, static_cast<int>(m.peer_port), ret);
    p2p_free_session(s);
}

// Handles one datagram on either socket. A SYN is answered and noted; a SYN ACK is answered and
// normally ends the punch through hand_over; anything else is logged and dropped. -1 is kept for
// socket errors that should end the session.
int p2p_udp_punch_response_handle(P2pSession *s, int fd)
{
    char buf[k_recv_max + 1];
    struct sockaddr_in src{};
    socklen_t slen = sizeof src;
    ssize_t n = recvfrom(fd, buf, k_recv_max, 0, reinterpret_cast<struct sockaddr *>(&src), &slen);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return 0;
        // An ICMP error of an earlier SYN; the path is merely not open yet.
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH)
            return 0;
        return -1;
    }
    if (slen < sizeof src || src.sin_family != AF_INET)
        return 0;
    buf[n] = '\0';   // a datagram need not carry its terminator
    // Taken from the descriptor, since both sockets share this handler; it picks the path class
    // and later the winning socket.
    int on_fixed = fd == s->fixed_sock;
    int path = p2p_classify_path(s, on_fixed, &src);
    // The received text with the sender's change undone: "2234..." becomes "1234..." and can be
    // compared with the sid directly. The copy leaves `buf` intact for the SYN comparison.
    char ackless[k_recv_max + 1];
    memcpy(ackless, buf, static_cast<size_t>(n) + 1);
    if (n > 0)
        ackless[0] = static_cast<char>(ackless[0] - 1);

    if (n > 0 && strcmp(buf, s->sid) == 0) {
        P2P_LOG(1, "[P2P]sess sid[slot %d] recvd SYN from ip[%s] port[%d].\n", slot_of(s), addr_text(src).c_str(),
                ntohs(src.sin_port));
        // Only raises the state. A SYN that arrives after a SYN ACK on the same path must not set
        // it back, and P2P_PATH_OTHER has no entry in the array.
        if (path < P2P_PATH_COUNT && s->path_state[path] < P2P_PATH_SYN_RECVD)
            s->path_state[path] = P2P_PATH_SYN_RECVD;
        // Answered to the actual source on the socket that heard it, even for an unexpected port,
        // because that is the mapping through which the peer got in.
        send_synack(s, fd, src);
        return 0;
    }
    if (n > 0 && strcmp(ackless, s->sid) == 0) {
        P2P_LOG(1, "[P2P]sess slot %d recvd SYN ACK from %s:%d.\n", slot_of(s), addr_text(src).c_str(),
                ntohs(src.sin_port));
        if (path < P2P_PATH_COUNT) {
            if (s->path_state[path] == P2P_PATH_SYN_SENT || s->path_state[path] == P2P_PATH_SYN_RECVD) {
                s->path_state[path] = P2P_PATH_SYNACK_RECVD;
                s->winning_path = path;
            }
        } else {
            s->winning_path = P2P_PATH_OTHER;
        }
        // The peer gets a SYN ACK in return, so that it too learns the path works in both
        // directions. It must go out before hand_over gives the socket away.
        send_synack(s, fd, src);
        // The LAN path is preferred once the peer was heard there.
        if (!on_fixed && !p2p_is_private_addr(src.sin_addr.s_addr) &&
            s->path_state[P2P_PATH_LAN] > P2P_PATH_SYN_SENT)
            return 0;
        // `s` is freed inside; returning 0 keeps p2p_sock_response_handle from freeing it again.
        hand_over(s, on_fixed, src);
        return 0;
    }
    P2P_LOG(1, "[P2P]p2p punch recvd trash data: %d bytes.", static_cast<int>(n));
    return 0;
}

// Callback for both sockets of every session. Dispatches on the session's status and frees the
// session when a step reports an error.
void p2p_sock_response_handle(int fd, void *arg)
{
    (void)arg;
    // A watched socket without a session has no owner left, so the watch is removed and the
    // descriptor closed; otherwise the loop would keep calling back for it.
    P2pSession *s = session_of_socket(fd);
    if (!s) {
        P2P_LOG(2, "[P2P]no p2p session matched socket %d.", fd);
        inet_del_socket(fd);
        close(fd);
        return;
    }
    // Copied because the step below may free the session, after which s->status no longer tells
    // where the error arose.
    int status = s->status;
    int r;
    switch (status) {
    case P2P_STATUS_STUN_QUERY:
        r = fd == s->punch_sock ? p2p_stun_response_handle(s) : 0;
        break;
    case P2P_STATUS_UDP_WAIT_REPLY:
    case P2P_STATUS_UDP_PUNCH:
        r = p2p_udp_punch_response_handle(s, fd);
        break;
    default:
        P2P_LOG(2, "[P2P]p2p in abnormal status: %d.", status);
        r = 0;
        break;
    }
    if (r != 0) {
        P2P_LOG(3, "[P2P]p2p internal error at status: %d", status);
        p2p_free_session(s);
    }
}

// ---------------------------------------------------------------- STUN host

void stun_query_failed(P2pSession *s)
{
    P2P_LOG(3, "[P2P]stun query failed.");
    p2p_free_session(s);
}

// Opens the punching socket on any free port and sends the first STUN request; p2p_session_tick
// repeats it while the status stays STUN_QUERY. On failure the session is freed, so the caller
// must not use `s` afterwards.
void p2p_stun_query(P2pSession *s)
{
    s->punch_sock = open_wan_socket(s->wan_ifname, 0);
    if (s->punch_sock < 0) {
        stun_query_failed(s);
        return;
    }
    s->punch_watch = inet_add_socket(s->punch_sock, p2p_sock_response_handle, nullptr, 0);
    if (s->punch_watch < 0) {
        P2P_LOG(3, "[P2P]add stun fd to inetd failed.");
        stun_query_failed(s);
        return;
    }
    s->status = P2P_STATUS_STUN_QUERY;
    send_stun_request(s);
}

// Packs generation and slot into the callback argument: generation 3 in slot 2 gives 0x302. A
// plain pointer would still look valid after the slot had been given to another request.
void *dns_token(const P2pSession *s)
{
    int slot = slot_of(s);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(g.generation[slot]) << 8 | static_cast<uintptr_t>(slot));
}

// Undoes dns_token. The slot is range-checked before it is used as an index, and a token from an
// earlier occupant fails the generation test.
P2pSession *session_of_token(void *user)
{
    auto v = reinterpret_cast<uintptr_t>(user);
    size_t slot = v & 0xff;
    if (slot >= P2P_MAX_SESSIONS || (v >> 8) != g.generation[slot])
        return nullptr;
    P2pSession *s = &g.sessions[slot];
    return s->status == P2P_STATUS_FREE ? nullptr : s;
}

// Resolution succeeded. The status test means an answer is acted on only while the session waits
// for it, so a repeated one cannot open a second punching socket over the first.
void p2p_dns_ok(uint32_t addr_be, void *user)
{
    P2pSession *s = session_of_token(user);
    if (!s || s->status != P2P_STATUS_DNS_NSLOOKUP)
        return;
    s->stun_server = {};
    s->stun_server.sin_family = AF_INET;
    s->stun_server.sin_addr.s_addr = addr_be;
    s->stun_server.sin_port = htons(s->req.stun_port);
    p2p_stun_query(s);
}

void p2p_dns_fail(void *user, int error_type)
{
    P2pSession *s = session_of_token(user);
    if (!s)
        return;
    P2P_LOG(3, "[P2P]p2p dns query failed. error type = %d", error_type);
    p2p_free_session(s);
}

void p2p_session_timer(void *arg) { p2p_session_tick(static_cast<P2pSession *>(arg)); }

// ---------------------------------------------------------------- actions

int invalid(const char *what)
{
    P2P_LOG(2, "[P2P]prepare_p2p request invalid. %s", what);
    return P2P_ERR_INVALID_PARAM;
}

// The length is checked against the target first, so copy_text never cuts an address. `out` is
// written only on success.
bool get_ip_param(json_object *param, const char *key, char *out, size_t size)
{
    const char *v = jso_obj_get_string_origin(param, key);
    if (!v || strlen(v) >= size || !valid_ip_addr(v))
        return false;
    copy_text(out, size, v);
    return true;
}

// Reads into 64 bits and checks the range before narrowing, so 65537 is refused instead of
// becoming port 1. Port 0 is refused too.
bool get_port_param(json_object *param, const char *key, uint16_t *out)
{
    int64_t v = 0;
    if (jso_obj_get_int(param, key, &v) != 0 || v < 1 || v > 65535)
        return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

// Fills `r` from the request and stops at the first bad field, leaving the later ones zero. Every
// field is mandatory except share_info.
int parse_request(json_object *param, P2pRequest *r)
{
    memset(r, 0, sizeof *r);
    if (!param || !json_object_is_type(param, json_type_object))
        return invalid("no parameters.");
    const char *url = jso_obj_get_string_origin(param, "stun_url");
    if (!url || p2p_parse_stun_url(url, r->stun_host, sizeof r->stun_host, &r->stun_port) != 0)
        return invalid("invalid stun_url.");
    int64_t nat = 0;
    if (jso_obj_get_int(param, "nat_type", &nat) != 0 || nat < INT32_MIN || nat > INT32_MAX)
        return invalid("invalid nat_type.");
    r->nat_type = static_cast<int32_t>(nat);
    if (!get_ip_param(param, "pub_ip", r->pub_ip, sizeof r->pub_ip))
        return invalid("invalid pub_ip.");
    if (!get_ip_param(param, "pri_ip", r->pri_ip, sizeof r->pri_ip))
        return invalid("invalid pri_ip.");
    if (!get_port_param(param, "pub_port", &r->pub_port))
        return invalid("invalid pub_port.");
    if (!get_port_param(param, "pri_port", &r->pri_port))
        return invalid("invalid pri_port.");
    // Its absence means an ordinary request and leaves is_video_share at 0. If present it must be
    // an array of exactly one element with a non-empty share_id and a 32-bit seq_num.
    json_object *share = jso_get(param, "share_info");
    if (share) {
        if (!json_object_is_type(share, json_type_array) || jso_array_length(share) != 1)
            return invalid("share_info can have only one element.");
        json_object *e = jso_array_get_idx(share, 0);
        const char *id = e ? jso_obj_get_string_origin(e, "share_id") : nullptr;
        if (!id || !id[0] || strlen(id) > P2P_SHARE_ID_LEN)
            return invalid("invalid share_id.");
        int64_t seq = 0;
        if (jso_obj_get_int(e, "seq_num", &seq) != 0 || seq < INT32_MIN || seq > INT32_MAX)
            return invalid("invalid seq_num.");
        r->is_video_share = 1;
        copy_text(r->share_id, sizeof r->share_id, id);
        r->seq_num = static_cast<int32_t>(seq);
    }
    return 0;
}

// Writes the session's state into the answer. The addresses appear only once is_ready is set,
// because before the STUN answer they are still empty. A null `answer` counts as failure, so a
// request without one ends in an error.
int add_result(json_object *answer, const P2pSession *s)
{
    if (!answer)
        return -1;
    int failed = jso_add_int(answer, "is_ready", s->resp.is_ready ? 1 : 0);
    failed |= jso_add_string(answer, "sid", s->resp.sid);
    if (s->resp.is_ready) {
        failed |= jso_add_string(answer, "pub_ip", s->resp.pub_ip);
        failed |= jso_add_int(answer, "pub_port", s->resp.pub_port);
        failed |= jso_add_string(answer, "pri_ip", s->resp.pri_ip);
        failed |= jso_add_int(answer, "pri_port", s->resp.pri_port);
        failed |= jso_add_int(answer, "nat_type", s->resp.nat_type);
    }
    return failed ? -1 : 0;
}

// ---------------------------------------------------------------- console

int cmd_dump_sessions(json_object *param)
{
    (void)param;
    for (int i = 0; i < P2P_MAX_SESSIONS; i++) {
        const P2pSession &s = g.sessions[i];
        // Prints only whether a sid is set, so the console shows it no more than the log does.
        printf("[%02d] status %d sid %s peer %s:%u/%s:%u ready %u ttl %d age %us path %d\n", i, s.status,
               s.sid[0] ? "set" : "-", s.req.pub_ip, s.req.pub_port, s.req.pri_ip, s.req.pri_port, s.resp.is_ready,
               s.resp.footprint_ttl, s.seconds, s.winning_path);
    }
    return 0;
}

const dms_cmd_entry k_cmds[] = {{"dump_sessions", cmd_dump_sessions}};
// The trailing 1 in this and the next line is the entry count; it has to grow with the arrays.
const dms_cmd_table k_cmd_tables[] = {{"p2p", k_cmds, 1}};
const dms_cmd_object k_cmd_object = {"p2p", k_cmd_tables, 1};

int p2p_cmd_handler(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_cmd_object);
}

// ---------------------------------------------------------------- module

void attach_handlers()
{
    // Both p2p_init and p2p_start come here. The flag prevents a double registration on the first
    // start and lets a start after p2p_stop attach again.
    if (g.handlers_attached)
        return;
    msg_attach_handler(P2P_CTRL_MSG_ID, p2p_ctrl_notify_handle);
    msg_attach_handler(P2P_HTTP_MSG_ID, p2p_http_msg_handle);
    msg_attach_handler(MSG_DMS_CMD, p2p_cmd_handler);
    g.handlers_attached = true;
}

void detach_handlers()
{
    msg_detach_handler(P2P_CTRL_MSG_ID, p2p_ctrl_notify_handle);
    msg_detach_handler(P2P_HTTP_MSG_ID, p2p_http_msg_handle);
    msg_detach_handler(MSG_DMS_CMD, p2p_cmd_handler);
    g.handlers_attached = false;
}

int p2p_init()
{
    // Every P2P action opens sockets and hands out streaming paths: admin
    // or root only (the cloud passthrough runs as root).
    int failed = 0;
    failed |= ds_register_action_ex("p2p", "request_p2p", req_request_p2p_handle, DS_ALLOW_DEFAULT);
    failed |= ds_register_action_ex("p2p", "is_p2p_ready", req_is_p2p_ready_handle, DS_ALLOW_DEFAULT);
    failed |= ds_register_action_ex("p2p", "requestP2P", req_p2p_v1_handle, DS_ALLOW_DEFAULT);
    failed |= ds_register_action_ex("p2p", "isP2PReady", req_p2p_v1_handle, DS_ALLOW_DEFAULT);
    failed |= ds_register_action_ex("p2p", "getP2PInfo", req_p2p_v1_handle, DS_ALLOW_DEFAULT);
    attach_handlers();
    return failed ? -1 : 0;
}

const ds_module_desc k_p2p_module = {
    .name = "p2p",
    .init = p2p_init,
    .check = nullptr,
    .reload = nullptr,
    .start = p2p_start,
    .stop = p2p_stop,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 0,
    .watches = nullptr,
};

} // namespace

// ---------------------------------------------------------------- rules

extern "C" int p2p_parse_stun_url(const char *url, char *host, size_t host_size, uint16_t *port)
{
    // Splits "host" or "host:port". -1 is returned for a missing, empty or overlong host; a port
    // that is malformed or out of range is not an error but leaves STUN_DEFAULT_PORT in place.
    if (!url || !host || !port)
        return -1;
    size_t len = strlen(url);
    if (len == 0 || len > 127)
        return -1;
    const char *colon = strchr(url, ':');
    size_t hlen = colon ? static_cast<size_t>(colon - url) : len;
    if (hlen == 0 || hlen >= host_size)
        return -1;
    memcpy(host, url, hlen);
    host[hlen] = '\0';
    *port = STUN_DEFAULT_PORT;
    if (colon) {
        const char *p = colon + 1;
        unsigned long v = 0;
        bool ok = *p != '\0';
        for (; *p && ok; p++) {
            // The value is tested before each further digit, so a long run of digits stops early
            // and cannot overflow. "99999" gets through the loop but fails the range test below,
            // which gives the default port.
            if (*p < '0' || *p > '9' || v > 65535)
                ok = false;
            else
                v = v * 10 + static_cast<unsigned long>(*p - '0');
        }
        if (ok && v >= 1 && v <= 65535)
            *port = static_cast<uint16_t>(v);
    }
    return 0;
}

// Port of the second socket: 1000 above the first. Sums past 65535 continue from 49152: 64535
// gives 65535, 64536 gives 49152 and 65000 gives 49616. Both peers must use the same rule, since
// each one computes the other's port with it.
extern "C" uint16_t p2p_fixed_port(uint16_t port)
{
    uint32_t p = port;
    if (p > 64535)
        return static_cast<uint16_t>(p + 1000 - 65536 + 49152);
    return static_cast<uint16_t>(p + 1000);
}

extern "C" int p2p_is_private_addr(uint32_t addr_be)
{
    uint32_t a = ntohl(addr_be);
    // Compares the top 8, 12 and 16 bits for 10/8, 172.16/12 and 192.168/16. The middle test is on
    // 12 bits so that it covers 172.16 to 172.31.
    return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
}

// Tells by source address and receiving socket which attempt a datagram belongs to. P2P_PATH_OTHER
// stands for anything unexpected and must not be used as an index into path_state.
extern "C" int p2p_classify_path(const P2pSession *s, int on_fixed_socket, const struct sockaddr_in *src)
{
    if (!s || !src)
        return P2P_PATH_OTHER;
    // Tested before the ports: a private source on the punching socket is the LAN path, whatever
    // port it came from.
    if (!on_fixed_socket && p2p_is_private_addr(src->sin_addr.s_addr))
        return P2P_PATH_LAN;
    uint32_t port = ntohs(src->sin_port);
    uint32_t pub = s->req.pub_port;
    // Held in 32 bits so that pub + 5 does not wrap near 65535. The range is tested before the
    // fixed port and wins if both match: with pub_port 40000 and pri_port 39000, source port 40000
    // counts as range.
    if (port >= pub && port <= pub + 5)
        return on_fixed_socket ? P2P_PATH_FIXED_RANGE : P2P_PATH_PUNCH_RANGE;
    if (port == p2p_fixed_port(s->req.pri_port))
        return on_fixed_socket ? P2P_PATH_FIXED_FIXED : P2P_PATH_PUNCH_FIXED;
    return P2P_PATH_OTHER;
}

// Builds "mac-seconds-random". A 12-character MAC, a 10-digit time and 16 random characters give
// 40 characters with the two dashes. The random part is what keeps a sid from being guessed from
// the device and the time.
extern "C" int p2p_make_sid(char *out, size_t size, const char *mac, long seconds)
{
    if (!out || size < P2P_SID_LEN + 1 || !mac)
        return -1;
    char rnd[17];
    if (ztssl_random_text(rnd, 16, k_sid_alphabet) != 0)
        return -1;
    int n = snprintf(out, size, "%s-%ld-%s", mac, seconds, rnd);
    // Wiped with a call that the compiler does not drop, unlike a plain memset of a buffer that is
    // not read again.
    mbedtls_platform_zeroize(rnd, sizeof rnd);
    // A text longer than a sid may be is emptied rather than left cut short, since a shortened sid
    // could no longer be matched reliably.
    if (n < 0 || n > P2P_SID_LEN) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

namespace {

// "HHMMHHMM", one separator, a decimal weekday mask. false when malformed.
bool parse_window(const char *w, size_t len, int *sh, int *sm, int *eh, int *em, unsigned *mask)
{
    // Eight digits, the separator and at least one mask digit. The text need not end after `len`;
    // vs_check_period passes windows from the middle of a longer string.
    if (len < 10)
        return false;
    for (int i = 0; i < 8; i++)
        if (w[i] < '0' || w[i] > '9')
            return false;
    auto two = [w](int i) { return (w[i] - '0') * 10 + (w[i + 1] - '0'); };
    *sh = two(0);
    *sm = two(2);
    *eh = two(4);
    *em = two(6);
    // 24:00 is not accepted, so a whole day has to be written as 0000 to 0000, which
    // vs_check_period treats as a special case.
    if (*sh > 23 || *eh > 23 || *sm > 59 || *em > 59)
        return false;
    unsigned m = 0;
    for (size_t i = 9; i < len; i++) {
        // The limit is tested before the multiplication: from 0xffffff the next value is at most
        // 167772159, so `m` cannot overflow.
        if (w[i] < '0' || w[i] > '9' || m > 0xffffff)
            return false;
        m = m * 10 + static_cast<unsigned>(w[i] - '0');
    }
    *mask = m;
    return true;
}

} // namespace

// Checks the time against up to four windows separated by "|". 0 as soon as one allows it, -1 when
// none does. A malformed window is skipped and the rest still count.
extern "C" int vs_check_period(const char *period, const struct tm *now)
{
    if (!period || !now)
        return -1;
    int wday = now->tm_wday == 0 ? 7 : now->tm_wday;   // Monday 1 ... Sunday 7
    // Bit 0 is Monday and bit 6 Sunday. Yesterday is needed for windows that run past midnight,
    // and on Monday it wraps round to Sunday.
    unsigned today = 1u << (wday - 1);
    unsigned yesterday = wday == 1 ? 1u << 6 : 1u << (wday - 2);
    int cur = now->tm_hour * 60 + now->tm_min;
    const char *p = period;
    for (int n = 0; n < 4 && *p; n++) {
        const char *bar = strchr(p, '|');
        size_t len = bar ? static_cast<size_t>(bar - p) : strlen(p);
        int sh, sm, eh, em;
        unsigned mask;
        if (parse_window(p, len, &sh, &sm, &eh, &em, &mask)) {
            int start = sh * 60 + sm, end = eh * 60 + em;
            bool allowed;
            // The end minute is exclusive: 0800 to 1800 covers 17:59 but not 18:00. Otherwise the
            // window crosses midnight and belongs to the day it starts on. With 2200 to 0600 and
            // mask 16 (Friday), Friday 23:00 passes through `today` and Saturday 05:00 through
            // `yesterday`. Equal times other than 0000 cover 24 hours from the start.
            if (start < end)
                allowed = (mask & today) && cur >= start && cur < end;
            else if (start == 0 && end == 0)
                allowed = (mask & today) != 0;
            else
                allowed = ((mask & today) && cur >= start) || ((mask & yesterday) && cur < end);
            if (allowed)
                return 0;
        }
        if (!bar)
            break;
        p = bar + 1;
    }
    P2P_LOG(2, "[P2P]p2p share period invalid.");
    return -1;
}

extern "C" int vs_check_time(int32_t seq_num, const char *share_id)
{
    if (!share_id || seq_num < 0) {
        P2P_LOG(2, "[P2P]share_id is NULL or seq_num < 0, seq_num = %d", seq_num);
        return -1;
    }
    std::string path = orva_path(k_video_share_file);
    JsoPtr root(jso_from_file(path.c_str()));
    if (!root) {
        P2P_LOG(2, "[P2P]get json from <%s> failed.", k_video_share_file);
        return -1;
    }
    json_object *vs = jso_get(root.get(), "video_share");
    json_object *list = vs ? jso_get(vs, "share") : nullptr;
    json_object *entry = nullptr;
    // Anything but an array counts as an empty list, so the lookup below fails cleanly instead of
    // reading a wrong type.
    size_t n = list && json_object_is_type(list, json_type_array) ? jso_array_length(list) : 0;
    // Each array element is an object keyed by share id, so the id is looked up as a key; the
    // first element that has it ends the loop.
    for (size_t i = 0; i < n && !entry; i++) {
        json_object *e = jso_array_get_idx(list, i);
        if (e && json_object_is_type(e, json_type_object))
            entry = jso_get(e, share_id);
    }
    if (!entry || !json_object_is_type(entry, json_type_object)) {
        P2P_LOG(2, "[P2P]lookup share_id <%s> failed.", share_id);
        return -1;
    }
    int64_t type = 0, seq = -1, perm = -1;
    const char *period = jso_obj_get_string_origin(entry, "period");
    if (jso_obj_get_int(entry, "share_type", &type) != 0 || type != 1 || jso_obj_get_int(entry, "seq_num", &seq) != 0 ||
        seq < 0 || jso_obj_get_int(entry, "permission", &perm) != 0 || perm < 0 || !period || strlen(period) > 128) {
        P2P_LOG(2, "[P2P]get share data failed.");
        return -1;
    }
    // The window is judged in local time, so the device's clock and time zone decide the outcome.
    time_t t = orva_time(nullptr);
    struct tm now;
    if (!orva_localtime_r(&t, &now))
        return -1;
    return vs_check_period(period, &now);
}

// ---------------------------------------------------------------- actions

extern "C" int req_request_p2p_handle(ds_request *req, json_object *param)
{
    // Parsed into a local copy first: a bad request returns before a slot is touched, and the
    // slot's memset cannot wipe the values.
    P2pRequest r;
    int rc = parse_request(param, &r);
    if (rc != 0)
        return rc;
    // Starts the hop measurement towards the peer now, so it can run while the name lookup and
    // STUN query are under way and may be ready when send_footprints asks for a TTL.
    fpttl_add_remote_ipstr(r.pub_ip);
    P2P_LOG(1, "[P2P]Set remote nat item ip[%s].\n", r.pub_ip);
    P2P_LOG(1, "[P2P]request: stun %s:%u nat_type %d pub %s:%u pri %s:%u share %u", r.stun_host, r.stun_port,
            r.nat_type, r.pub_ip, r.pub_port, r.pri_ip, r.pri_port, r.is_video_share);
    P2P_LOG(1, "[P2P]received a %s p2p request from [%s:%hu].", r.is_video_share ? "video share" : "", r.pub_ip,
            r.pub_port);
    if (r.is_video_share && vs_check_time(r.seq_num, r.share_id) != 0) {
        P2P_LOG(2, "[P2P]share_id [%s] out of video share time range.", r.share_id);
        return P2P_ERR_SETUP;
    }
    P2pSession *s = nullptr;
    for (P2pSession &c : g.sessions)
        if (c.status == P2P_STATUS_FREE) {
            s = &c;
            break;
        }
    if (!s) {
        P2P_LOG(2, "[P2P]no session available.");
        P2P_LOG(2, "[P2P]all sessions are occupied.");
        return P2P_ERR_NO_SESSION;
    }
    // Order matters: zero the slot, mark it in use, set the idle marks. p2p_free_session ignores a
    // slot whose status is free, so the error paths below depend on the status being set already.
    memset(s, 0, sizeof *s);
    s->status = P2P_STATUS_INITIAL;
    set_idle_fields(s);
    read_wan_ifname(s->wan_ifname, sizeof s->wan_ifname);
    s->req = r;
    if (p2p_make_sid(s->sid, sizeof s->sid, g.mac[0] ? g.mac : k_mac_placeholder,
                     static_cast<long>(orva_time(nullptr))) != 0) {
        P2P_LOG(3, "[P2P]make sid failed.");
        p2p_free_session(s);
        return P2P_ERR_SETUP;
    }
    // Drives retries and the overall timeout through p2p_session_tick. It gets the slot's address,
    // so it has to be deleted whenever the slot is freed.
    s->timer = inet_add_timer(p2p_session_timer, s, 1, -1);
    if (s->timer < 0) {
        P2P_LOG(3, "[P2P]p2p setup timer failed.");
        s->timer = -1;
        p2p_free_session(s);
        return P2P_ERR_SETUP;
    }
    copy_text(s->resp.sid, sizeof s->resp.sid, s->sid);
    // Set before the lookup starts, because p2p_dns_ok ignores answers in any other status.
    s->status = P2P_STATUS_DNS_NSLOOKUP;
    if (dns_query_start(s->req.stun_host, p2p_dns_ok, p2p_dns_fail, dns_token(s)) != 0) {
        P2P_LOG(3, "[P2P]p2p dns query failed. error type = %d", -1);
        p2p_free_session(s);
        return P2P_ERR_SETUP;
    }
    // At this point the answer carries is_ready 0 and the sid; the client asks again with that sid
    // through is_p2p_ready. If it cannot be written the session is dropped, as nobody would know
    // its sid.
    if (add_result(req ? req->answer : nullptr, s) != 0) {
        P2P_LOG(3, "[P2P]make response failed.");
        p2p_free_session(s);
        return P2P_ERR_SETUP;
    }
    P2P_LOG(1, "[P2P]reply: is_ready 0, sid of %zu characters (slot %d)", strlen(s->sid), slot_of(s));
    return 0;
}

extern "C" int req_is_p2p_ready_handle(ds_request *req, json_object *param)
{
    const char *sid = param ? jso_obj_get_string_origin(param, "sid") : nullptr;
    if (!sid || strlen(sid) > P2P_SID_LEN) {
        P2P_LOG(2, "[P2P]is_p2p_ready request invalid.");
        return P2P_ERR_INVALID_PARAM;
    }
    // An empty sid is not looked up but answered as an unknown session. The same answer comes once
    // a session has been handed over or has timed out, since both free the slot.
    P2pSession *s = sid[0] ? session_of_sid(sid) : nullptr;
    if (!s) {
        P2P_LOG(2, "[P2P]failed to find p2p session of %zu characters \n", strlen(sid));
        return P2P_ERR_NO_SUCH_SESSION;
    }
    if (add_result(req ? req->answer : nullptr, s) != 0) {
        P2P_LOG(3, "[P2P]make response failed.");
        return P2P_ERR_SETUP;
    }
    return 0;
}

extern "C" int req_p2p_v1_handle(ds_request *req, json_object *param)
{
    (void)req;
    (void)param;
    P2P_LOG(2, "[P2P]receive p2p v1.0 cmd. not supported.");
    return P2P_ERR_V1_UNSUPPORTED;
}

extern "C" int p2p_handover_take(int fd) { return handover_take(fd); }

extern "C" int p2p_http_msg_handle(uint32_t id, const void *data, uint32_t len)
{
    (void)id;
    P2P_HTTP_MSG m;
    if (p2p_http_msg_decode(data, len, &m) != 0) {
        P2P_LOG(2, "[warning] !mbuf || mlen != sizeof(P2P_HTTP_MSG), return -1.");
        return -1;
    }
    if (m.ignore != 0)
        return 0;
    // From here the socket belongs to this call and is passed on to P2PStart; the table will no
    // longer close it.
    if (!handover_take(m.udp_sock)) {
        P2P_LOG(2, "[P2P]hand-over of socket %d that is not in flight ignored", m.udp_sock);
        return -1;
    }
    return P2PStart(&m);
}

// Frees the session named in the message. The payload holds the sid at offset 0 and a 32-bit value
// at offset 68; only value 0 asks for the release, others are accepted without effect.
extern "C" int p2p_ctrl_notify_handle(uint32_t id, const void *data, uint32_t len)
{
    (void)id;
    if (!data || len < P2P_CTRL_MSG_LEN)
        return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    char sid[P2P_SID_LEN + 1];
    // Copied out and terminated here, because a sid that fills its field carries no NUL of its
    // own.
    memcpy(sid, p, P2P_SID_LEN);
    sid[P2P_SID_LEN] = '\0';
    uint32_t value;
    memcpy(&value, p + 68, 4);   // host order, as every sender in the process writes it
    if (value != 0 || !sid[0])
        return 0;
    for (int i = 0; i < P2P_MAX_SESSIONS; i++) {
        P2pSession &s = g.sessions[i];
        if (s.status != P2P_STATUS_FREE && strncmp(s.sid, sid, sizeof s.sid) == 0) {
            P2P_LOG(1, "[P2P]free p2p session %d", i);
            p2p_free_session(&s);
        }
    }
    return 0;
}

// ---------------------------------------------------------------- timer

extern "C" void p2p_session_tick(P2pSession *s)
{
    if (!s || s->status == P2P_STATUS_FREE)
        return;
    if (s->status == P2P_STATUS_P2P_READY) {
        P2P_LOG(1, "[P2P]p2p is ready in %u seconds. delete timer.", s->seconds);
        if (s->timer > 0)
            inet_del_timer(s->timer);
        s->timer = -1;
        return;
    }
    if (s->status == P2P_STATUS_UDP_WAIT_REPLY) {
        // While waiting for the peer only the LAN path is tried. At the second tick the status
        // changes, and the same call goes on to punch_round below, so the first full round is not
        // delayed by another tick.
        lan_syn(s);
        s->wait_ticks++;
        P2P_LOG(1, "[P2P]Now wait reply. wait_duration[%d].\n", static_cast<int>(s->wait_ticks));
        if (s->wait_ticks > 1) {
            P2P_LOG(1, "[P2P]Change state from P2P_STATUS_UDP_WAIT_REPLY to P2P_STATUS_UDP_PUNCH.\n");
            s->status = P2P_STATUS_UDP_PUNCH;
            s->wait_ticks = 0;
        }
    }
    s->seconds++;
    // Covers every status, so a session stuck in the name lookup is dropped just like one whose
    // punch gets no answer. The function must return here, as `s` is already cleared.
    if (s->seconds > P2P_SESSION_TIMEOUT_S) {
        P2P_LOG(2, "[P2P]p2p sess slot %d is not ready in %d seconds. stuck in %d status. drop it.", slot_of(s),
                P2P_SESSION_TIMEOUT_S, s->status);
        p2p_free_session(s);
        return;
    }
    if (s->status == P2P_STATUS_STUN_QUERY)
        send_stun_request(s);
    else if (s->status == P2P_STATUS_UDP_PUNCH)
        punch_round(s);
}

// ---------------------------------------------------------------- module

extern "C" int p2p_start(void)
{
    // Runs before any request is served, so sids carry the device's own MAC where it can be read.
    load_mac();
    // Drops sessions left over from an earlier run; on the first start all slots are free and
    // nothing happens.
    for (P2pSession &s : g.sessions)
        p2p_free_session(&s);
    attach_handlers();
    p2p_http_attach();
    // A failure is logged but does not stop the module: without the tracker's timer, punching can
    // still be tried.
    if (fpttl_init_timer() != 0)
        P2P_LOG(3, "[P2P]fpttl init failed.");
    P2P_LOG(1, "[P2P]p2p module started. version: %s\n", k_version);
    return 0;
}

extern "C" int p2p_stop(void)
{
    // Handlers go first, so no message can take a socket while the sessions and the hand-over
    // table are being emptied. Sockets announced but not yet taken are closed by the sweep.
    detach_handlers();
    p2p_http_detach();
    for (P2pSession &s : g.sessions)
        p2p_free_session(&s);
    handovers_sweep(true);
    fpttl_stop();
    return 0;
}

// Gives access to a slot by number, free or not; null outside the table. The pointer stays valid,
// but its contents change when the slot is freed or used again.
extern "C" P2pSession *p2p_session_slot(int slot)
{
    return slot >= 0 && slot < P2P_MAX_SESSIONS ? &g.sessions[slot] : nullptr;
}

extern "C" void p2p_register(void)
{
    if (!ds_register_module("p2p", &k_p2p_module)) {
        printf("ASSERT %s failed.\n", "NULL != module_node");
        // abort does not flush stdio buffers, so without this the message could be lost.
        fflush(stdout);
        abort();
    }
}
