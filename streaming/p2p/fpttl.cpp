// Footprint-TTL tracker (see fpttl.h). Event loop only.
#include "streaming/p2p/fpttl.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/orva_time.h"
#include "platform/utils.h"
#include "streaming/p2p/p2p_log.h"

namespace {

// The remote slots form a ring: they fill from 0 upward, then the oldest is overwritten. newest
// and count change only in fpttl_add_item and reset_all, which keeps them in step.
struct Tracker {
    FootprintTtlItem local;
    int newest;   // index of the newest remote item, -1 before the first
    int count;    // remote items in use (at most 8)
    FootprintTtlItem remote[FPTTL_MAX_REMOTE];
    // Positive while the tick timer is registered, 0 when there is none.
    int timer;
    // Shared by the echoes of all items, and not restarted by reset_all.
    uint16_t seq;
    bool ready;   // items laid out (sockets -1, not 0)
};

Tracker g;
uint32_t (*g_clock)(void) = nullptr;

uint32_t now_s() { return g_clock ? g_clock() : get_sys_uptime(); }

// Overwrites sock without closing it, so an item with a live probe must go through
// close_ping_socket first or its descriptor is lost.
void reset_item(FootprintTtlItem *it)
{
    memset(it, 0, sizeof *it);
    it->watch = -1;
    it->sock = -1;
    it->hops = -1;
    it->try_state = FPTTL_TRY_SAVED;
    // A saved_ttl or hops of -1 means unknown; fpttl_get uses them only when they are 0 or more.
    it->saved_ttl = -1;
    it->next_guess = FPTTL_FIRST_GUESS;
}

// Unregisters before closing, because once closed the number can be given to another socket while
// the event loop still watches it. Setting both fields to -1 makes a second call harmless.
void close_ping_socket(FootprintTtlItem *it)
{
    if (it->sock >= 0) {
        if (it->watch >= 0)
            inet_del_socket(it->sock);
        close(it->sock);
    }
    it->sock = -1;
    it->watch = -1;
}

void reset_all()
{
    reset_item(&g.local);
    for (FootprintTtlItem &it : g.remote)
        reset_item(&it);
    g.newest = -1;
    g.count = 0;
    g.ready = true;
}

// Zeroed static storage would read as socket 0; lay the items out first.
void ensure_ready()
{
    if (!g.ready)
        reset_all();
}

// The address stays in network byte order, as in sin_addr, so replies compare without swapping. On
// a null or malformed string *out is left untouched.
bool parse_ip(const char *ip, uint32_t *out)
{
    struct in_addr a;
    if (!ip || inet_pton(AF_INET, ip, &a) != 1)
        return false;
    *out = a.s_addr;
    return true;
}

// Looks at used slots only, so the zero address of an unused slot cannot match a lookup of
// 0.0.0.0.
FootprintTtlItem *fpttl_find_item(uint32_t addr)
{
    for (int i = 0; i < g.count; i++)
        if (g.remote[i].addr == addr)
            return &g.remote[i];
    return nullptr;
}

FootprintTtlItem *fpttl_add_item(uint32_t addr)
{
    // From the initial -1 this gives slot 0; with eight slots, newest 7 wraps to 0 again.
    int idx = (g.newest + 1) % FPTTL_MAX_REMOTE;
    FootprintTtlItem *it = &g.remote[idx];
    // The oldest item gives way; its probe, if any, ends with it.
    close_ping_socket(it);
    reset_item(it);
    // Pending is the state fpttl_tick looks for, so the next tick sends the first ping.
    it->state = FPTTL_PING_PENDING;
    it->addr = addr;
    g.newest = idx;
    if (g.count < FPTTL_MAX_REMOTE)
        g.count++;
    return it;
}

// Slots without a probe hold -1, which no open descriptor equals, so all slots can be searched
// whatever count is.
FootprintTtlItem *item_by_socket(int fd)
{
    if (g.local.sock == fd)
        return &g.local;
    for (FootprintTtlItem &it : g.remote)
        if (it.sock == fd)
            return &it;
    return nullptr;
}

void fpttl_ping_response_handle(int fd, void *arg)
{
    (void)arg;
    uint8_t buf[192];
    struct sockaddr_in src;
    socklen_t slen = sizeof src;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(&src), &slen);
    FootprintTtlItem *it = item_by_socket(fd);
    // A socket without an owner would keep waking the event loop, so it is unregistered and
    // closed.
    if (!it) {
        P2P_LOG(2, "[P2P]no item matched socket %d.", fd);
        inet_del_socket(fd);
        close(fd);
        return;
    }
    // Dropping the packet leaves the item pending, so the next tick sends another echo or gives
    // up.
    if (n <= 0 || slen < sizeof src || src.sin_family != AF_INET)
        return;
    fpttl_handle_reply(it, src.sin_addr.s_addr, buf, static_cast<size_t>(n));
}

void send_echo(FootprintTtlItem *it)
{
    uint8_t pkt[FPTTL_ECHO_LEN];
    fpttl_build_echo_request(pkt, static_cast<uint16_t>(getpid() & 0xffff), ++g.seq);
    struct sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = it->addr;
    // A failure is only logged. The caller counts the ping all the same, so an unreachable route
    // uses up its three tries and then fails.
    if (sendto(it->sock, pkt, sizeof pkt, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) < 0)
        P2P_LOG(2, "[P2P]send ping package fail. ip[%d].\n", static_cast<int>(it->addr));
}

// Does one step per tick: the first three ticks each send an echo over the same socket, and the
// fourth gives up if no valid reply has come.
void fpttl_send_ping(FootprintTtlItem *it)
{
    if (it->pings == 0) {
        int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        if (fd < 0) {
            P2P_LOG(2, "[P2P]send ping package fail. ip[%d].\n", static_cast<int>(it->addr));
            it->state = FPTTL_PING_FAILED;
            return;
        }
        // Only the raw socket needs the privilege; a process started with
        // more than its real user's rights gives them back here.
        if (getuid() != geteuid() && setuid(getuid()) != 0)
            P2P_LOG(2, "[P2P]drop privilege failed: %d", errno);
        int one = 1, rcvbuf = 7280;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        // Keeps recvfrom in the response handler from blocking the event loop when nothing is
        // there to read.
        sock_non_block(fd);
        it->sock = fd;
        it->watch = inet_add_socket(fd, fpttl_ping_response_handle, nullptr, 0);
        // Without a watch no reply would be noticed, so the item fails at once. close_ping_socket
        // then skips unregistering because watch is negative.
        if (it->watch < 0) {
            close_ping_socket(it);
            it->state = FPTTL_PING_FAILED;
            return;
        }
        send_echo(it);
        it->pings = 1;
        P2P_LOG(1, "[P2P]first send ping package. ip[%d].\n", static_cast<int>(it->addr));
    } else if (it->pings < 3) {
        send_echo(it);
        it->pings++;
        P2P_LOG(1, "[P2P]continue send ping package. ip[%d] num[%d].\n", static_cast<int>(it->addr), it->pings);
    } else {
        P2P_LOG(2, "[P2P]recv ping package timeout. ip[%d].\n", static_cast<int>(it->addr));
        P2P_LOG(2, "[P2P]send ping package fail. ip[%d].\n", static_cast<int>(it->addr));
        it->state = FPTTL_PING_FAILED;
        close_ping_socket(it);
    }
}

// Items that failed or have known hops are skipped, so an address is not pinged again until its
// item is set up anew.
void fpttl_tick(void *arg)
{
    (void)arg;
    if (g.local.state == FPTTL_PING_PENDING)
        fpttl_send_ping(&g.local);
    for (FootprintTtlItem &it : g.remote)
        if (it.state == FPTTL_PING_PENDING)
            fpttl_send_ping(&it);
}

// Closing the socket ends the probe, and leaving the pending state stops further pings. Repeating
// this for one item changes nothing more.
void mark_known(FootprintTtlItem *it, int hops)
{
    it->hops = hops;
    it->state = FPTTL_HOPS_KNOWN;
    close_ping_socket(it);
}

} // namespace

extern "C" void fpttl_build_echo_request(uint8_t out[FPTTL_ECHO_LEN], uint16_t ident, uint16_t seq)
{
    memset(out, 0, FPTTL_ECHO_LEN);
    out[0] = 8;
    out[1] = 0;
    memcpy(out + 4, &ident, 2);   // host order, as the receiver of our own pings reads it
    put_be16(out + 6, seq);
    uint32_t marker = 0x12345678;
    memcpy(out + 8, &marker, 4);
    // Comes last because the checksum covers the whole packet and must be computed while its own
    // field is still zero from the memset.
    put_be16(out + 2, checksum(out, FPTTL_ECHO_LEN));
}

// Assumes the sender started from 32, 64, 128 or 255, picks the next such value above the received
// TTL and takes the difference: 52 gives 64 - 52 = 12, 113 gives 15, 242 gives 13.
extern "C" int fpttl_hops_from_ttl(int ttl)
{
    int hops;
    if (ttl < 0 || ttl > 255)
        return -1;
    if (ttl < 32)
        hops = 32 - ttl;
    else if (ttl < 64)
        hops = 64 - ttl;
    else if (ttl < 128)
        hops = 128 - ttl;
    else if (ttl == 255)
        return -1;
    else
        hops = 255 - ttl;
    // Differences of 31 or more count as unknown: 34 gives 30 and is kept, 33 gives 31 and is
    // refused. A TTL of exactly 64 is measured against 128, gives 64 and is refused too.
    return hops >= 31 ? -1 : hops;
}

extern "C" int fpttl_parse_echo_reply(const uint8_t *data, size_t len)
{
    // A raw IPv4 ICMP socket delivers the IP header in front of the message, so the TTL is byte 8
    // of the data and the ICMP type follows the header.
    if (!data || len < 76)
        return -1;
    if ((data[0] >> 4) != 4)
        return -1;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20, so the ICMP
    // type is at data[20]. With options the header can reach 60 bytes.
    size_t ihl = static_cast<size_t>(data[0] & 0x0f) * 4;
    if (ihl < 20 || ihl + 8 > len)
        return -1;
    if (data[ihl] != 0)   // echo reply
        return -1;
    return data[8];
}

extern "C" int fpttl_handle_reply(FootprintTtlItem *item, uint32_t src, const uint8_t *data, size_t len)
{
    // A raw ICMP socket also receives messages from other hosts, so only the address this item
    // pinged is accepted.
    if (!item || src != item->addr)
        return -1;
    int ttl = fpttl_parse_echo_reply(data, len);
    int hops = ttl < 0 ? -1 : fpttl_hops_from_ttl(ttl);
    if (hops < 0)
        return -1;
    P2P_LOG(1, "[P2P]recv valid reply by socket[%d] ttl[%d].\n", item->sock, hops);
    // One measurement serves every item of the same address.
    if (g.local.addr == src && g.local.state != FPTTL_IDLE)
        mark_known(&g.local, hops);
    for (int i = 0; i < g.count; i++)
        if (g.remote[i].addr == src)
            mark_known(&g.remote[i], hops);
    // Covers an item that neither check above reached, such as one outside the used slots.
    mark_known(item, hops);
    return 0;
}

// Can be called again at any time: it drops the old timer, probes and measurements before it
// registers a new timer.
extern "C" int fpttl_init_timer(void)
{
    ensure_ready();
    if (g.timer > 0) {
        inet_del_timer(g.timer);
        g.timer = 0;
    }
    // Sockets are closed before reset_all, which would overwrite their descriptors.
    close_ping_socket(&g.local);
    for (FootprintTtlItem &it : g.remote)
        close_ping_socket(&it);
    reset_all();
    int id = inet_add_high_precision_timer(fpttl_tick, nullptr, FPTTL_TICK_MS, -1);
    // g.timer stays 0 here, so fpttl_stop has no timer to delete. Without ticks no pings go out,
    // and fpttl_get is left with saved values and guesses.
    if (id < 0) {
        P2P_LOG(3, "[P2P]get high precision timer fail.\n");
        return -1;
    }
    g.timer = id;
    return 0;
}

// The tracker stays usable afterwards: fpttl_get and fpttl_set still add items, but these stay
// pending until fpttl_init_timer runs, which clears them.
extern "C" void fpttl_stop(void)
{
    ensure_ready();
    if (g.timer > 0)
        inet_del_timer(g.timer);
    g.timer = 0;
    close_ping_socket(&g.local);
    for (FootprintTtlItem &it : g.remote)
        close_ping_socket(&it);
    reset_all();
}

extern "C" void fpttl_set_localnat_ipstr(const char *ip)
{
    ensure_ready();
    uint32_t addr;
    if (!parse_ip(ip, &addr))
        return;
    // Repeating the current address keeps its measurement, and a failed one is not retried; only a
    // different address starts a new probe.
    if (addr == g.local.addr && g.local.state != FPTTL_IDLE)
        return;
    close_ping_socket(&g.local);
    reset_item(&g.local);
    g.local.addr = addr;
    g.local.state = FPTTL_PING_PENDING;
    P2P_LOG(1, "[P2P]set local nat item: ip[%d].\n", static_cast<int>(addr));
}

extern "C" void fpttl_add_remote_ipstr(const char *ip)
{
    ensure_ready();
    uint32_t addr;
    if (!parse_ip(ip, &addr))
        return;
    // A known address keeps its slot and its place in the ring, so adding it again does not
    // protect it from being replaced.
    if (!fpttl_find_item(addr))
        fpttl_add_item(addr);
}

// Each call offers the next candidate TTL for a peer: the saved one, local hops + 1, remote hops,
// then the guesses in rising order. try_state remembers the position between calls, and candidates
// with no value are passed over within the same call. An unknown peer gets an item and thereby a
// ping, which may push out the oldest one.
extern "C" int fpttl_get(const char *peer_ip)
{
    ensure_ready();
    uint32_t addr;
    if (!parse_ip(peer_ip, &addr))
        return FPTTL_FIRST_GUESS;
    FootprintTtlItem *it = fpttl_find_item(addr);
    if (!it)
        it = fpttl_add_item(addr);
    switch (it->try_state) {
    case FPTTL_TRY_SAVED: {
        P2P_LOG(1, "[P2P]Nat item try_state is FPTTL_TRY_SAVED.\n");
        uint32_t now = now_s();
        // Calls close together count as one use. After fpttl_set, calls at 100, 101, 102, 104 and
        // 106 seconds bring the count to 1, 1, 2, 3 and 4, so the last one discards the saved
        // value. A clock that went backwards also counts as a use.
        if (now > it->saved_use_time + 1 || now < it->saved_use_time) {
            it->saved_use_time = now;
            it->saved_use_count++;
        }
        if (it->saved_use_count < 4 && it->saved_ttl >= 0) {
            P2P_LOG(1, "[P2P]use saved ttl[%d].\n", it->saved_ttl);
            return it->saved_ttl;
        }
        it->saved_ttl = -1;
        it->try_state = FPTTL_TRY_LOCALNAT;
    }
        [[fallthrough]];
    case FPTTL_TRY_LOCALNAT:
        P2P_LOG(1, "[P2P]Nat item try_state is FPTTL_TRY_LOCALNAT.\n");
        // Advanced before the check, so the next call moves on whether or not this candidate is
        // returned.
        it->try_state = FPTTL_TRY_REMOTENAT;
        if (g.local.state == FPTTL_HOPS_KNOWN && g.local.hops >= 0) {
            P2P_LOG(1, "[P2P]use local nat ttl[%d].\n", g.local.hops + 1);
            // With 2 hops this gives 3: a packet still has one left after two routers and so
            // reaches the local NAT address.
            return g.local.hops + 1;
        }
        [[fallthrough]];
    case FPTTL_TRY_REMOTENAT:
        P2P_LOG(1, "[P2P]Nat item try_state is FPTTL_TRY_REMOTENAT.\n");
        it->try_state = FPTTL_TRY_GUESS;
        if (it->state == FPTTL_HOPS_KNOWN && it->hops >= 0) {
            P2P_LOG(1, "[P2P]use remote nat ttl[%d].\n", it->hops);
            // Used without adding one: if the path is the same both ways, a packet with this TTL
            // runs out at the last router before the remote address.
            return it->hops;
        }
        [[fallthrough]];
    case FPTTL_TRY_GUESS: {
        P2P_LOG(1, "[P2P]Nat item try_state is FPTTL_TRY_GUESS.\n");
        if (it->next_guess < FPTTL_FIRST_GUESS || it->next_guess > FPTTL_LAST_GUESS)
            it->next_guess = FPTTL_FIRST_GUESS;
        int v = it->next_guess++;
        // After the last guess the cycle starts over. If no value was saved in the meantime, the
        // next call falls through to the local NAT candidate at once.
        if (v >= FPTTL_LAST_GUESS) {
            it->try_state = FPTTL_TRY_SAVED;
            it->next_guess = FPTTL_FIRST_GUESS;
        }
        P2P_LOG(1, "[P2P]use guess ttl[%d].\n", v);
        return v;
    }
    default:
        it->try_state = FPTTL_TRY_SAVED;
        return FPTTL_FIRST_GUESS;
    }
}

extern "C" void fpttl_set(const char *peer_ip, int ttl)
{
    ensure_ready();
    uint32_t addr;
    if (!parse_ip(peer_ip, &addr))
        return;
    FootprintTtlItem *it = fpttl_find_item(addr);
    if (!it)
        it = fpttl_add_item(addr);
    it->saved_ttl = ttl;
    // Zeroing the time and the count gives the new value its full number of uses, and try_state
    // puts it first in line again.
    it->saved_use_time = 0;
    it->saved_use_count = 0;
    it->try_state = FPTTL_TRY_SAVED;
    P2P_LOG(1, "[P2P]punch success. Now ttl saved ip[%s] ttl[%d].\n", peer_ip, ttl);
}

extern "C" FootprintTtlItem *fpttl_local_item(void)
{
    ensure_ready();
    return &g.local;
}
// Never returns null: a slot out of range gives slot 0. Slots beyond the count are readable but
// hold only reset values.
extern "C" FootprintTtlItem *fpttl_remote_item(int slot)
{
    ensure_ready();
    return &g.remote[slot < 0 || slot >= FPTTL_MAX_REMOTE ? 0 : slot];
}
// Needs no ensure_ready, since count is 0 in zeroed storage as well.
extern "C" int fpttl_remote_count(void) { return g.count; }
// Passing null goes back to the system uptime.
extern "C" void fpttl_set_clock(uint32_t (*now)(void)) { g_clock = now; }
