// The DHCP server's lease rules, fed with requests directly and with its
// replies caught before the packet socket: pool changes, which address a
// DISCOVER gets, the REQUEST decisions, lease times, host names, DECLINE,
// RELEASE and ageing. (Where the replies go on the wire is the Wi-Fi e2e
// test's.)
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ds_fixture.h"
#include "network/dhcp_packet.h"
#include "network/dhcps.h"
#include "platform/bytes.h"
#include "platform/netsafe.h"

namespace {

// Feeds the DHCP server with built requests and checks its replies and its lease table. The
// fixture installs catch_reply as the sender, so a reply is unpacked into this struct and stored
// instead of going to a socket; send() builds a request, hands it over and returns the last reply
// caught. The table outlives a single test, and time passes only through dhcps_tick(), which lets
// the tests run an hour of ageing at once. A type of 0 means that no reply was sent.
struct Reply {
    int type = 0;
    uint32_t yiaddr = 0;
    uint32_t dst = 0;
    uint32_t lease = 0;
    bool has_lease = false;
    // Option codes in the order they stand in the message, without the message type, so the tests
    // can compare the order too.
    std::vector<int> options;
};

std::vector<Reply> g_replies;

int catch_reply(const uint8_t *msg, uint32_t dst, const uint8_t *)
{
    Reply r;
    const uint8_t *t = dhcp_get_option(msg, DHCP_MESSAGE_TYPE);
    r.type = t ? t[0] : 0;
    memcpy(&r.yiaddr, msg + DHCP_F_YIADDR, 4);
    r.dst = dst;
    const uint8_t *o = msg + DHCP_OPT_OFF;
    // An option is a code byte, a length byte and the data, so the next one starts length + 2
    // further on. The walk ends at the end mark or at the end of the option area.
    for (int i = 0; i < DHCP_OPT_LEN && o[i] != DHCP_END; i += o[i + 1] + 2)
        if (o[i] != DHCP_MESSAGE_TYPE)
            r.options.push_back(o[i]);
    const uint8_t *l = dhcp_get_option(msg, DHCP_LEASE_TIME);
    if (l) {
        r.has_lease = true;
        r.lease = get_be32(l);
    }
    g_replies.push_back(r);
    return 0;
}

uint32_t ip(const char *text)
{
    return inet_addr(text);
}

DhcpsStartMsg config(const char *start, const char *end, uint32_t lease = 7200)
{
    DhcpsStartMsg m{};
    strcpy(m.dev_name, "wlan1");
    // inet_addr() gives network byte order, so the value is copied bytewise with no conversion.
    // The server's own address doubles as gateway and DNS server.
    uint32_t v = ip("192.168.191.1");
    memcpy(m.gateway, &v, 4);
    memcpy(m.pri_dns, &v, 4);
    v = ip("255.255.255.0");
    memcpy(m.netmask, &v, 4);
    m.lease_time = lease;
    v = ip(start);
    memcpy(m.pool_start, &v, 4);
    v = ip(end);
    memcpy(m.pool_end, &v, 4);
    return m;
}

struct Req {
    // The defaults let a test give just the leading fields, as in {DHCPDISCOVER, 1}. Null pointers
    // and a lease of -1 mean that the option or field is left out; 0 would be sent as a real lease
    // time.
    Req(int t, uint8_t m, const char *r = nullptr, const char *s = nullptr, int l = -1, const char *c = nullptr)
        : type(t), last_mac(m), requested(r), server(s), lease(l), ciaddr(c)
    {
    }
    int type;
    uint8_t last_mac;
    const char *requested;
    const char *server;
    int lease;
    const char *ciaddr;
    std::string hostname;
};

// Differs from the clients' addresses in the fifth byte, 0x0b against 0x0a, so no client in the
// tests can have the server's MAC.
const uint8_t k_mac[6] = {0x02, 0, 0, 0, 0x0b, 0};

class Dhcps : public DsTest {
protected:
    void SetUp() override
    {
        DsTest::SetUp();
        g_replies.clear();
        dhcps_set_sender(catch_reply);
        DhcpsStartMsg m = config("192.168.191.100", "192.168.191.200");
        // A different pool first, so every case starts from an empty table.
        DhcpsStartMsg other = config("192.168.191.10", "192.168.191.20");
        dhcps_configure(&other, k_mac);
        dhcps_configure(&m, k_mac);
    }
    void TearDown() override
    {
        dhcps_set_sender(nullptr);
        DsTest::TearDown();
    }

    Reply send(const Req &q)
    {
        uint8_t msg[DHCP_MSG_SIZE];
        // msg is not initialised, so the header has to be written before any field is set or
        // option appended.
        dhcp_init_header(msg, q.type);
        put_be32(msg + DHCP_F_XID, 0x1234);
        uint8_t mac[6] = {0x02, 0, 0, 0, 0x0a, q.last_mac};
        memcpy(msg + DHCP_F_CHADDR, mac, 6);
        if (q.ciaddr) {
            uint32_t v = ip(q.ciaddr);
            memcpy(msg + DHCP_F_CIADDR, &v, 4);
        }
        uint8_t *o = msg + DHCP_OPT_OFF;
        if (q.requested) {
            uint8_t opt[6] = {DHCP_REQUESTED_IP, 4};
            uint32_t v = ip(q.requested);
            memcpy(opt + 2, &v, 4);
            dhcp_add_option_string(o, opt);
        }
        if (q.server) {
            uint8_t opt[6] = {DHCP_SERVER_ID, 4};
            uint32_t v = ip(q.server);
            memcpy(opt + 2, &v, 4);
            dhcp_add_option_string(o, opt);
        }
        if (q.lease >= 0) {
            uint8_t opt[6] = {DHCP_LEASE_TIME, 4};
            put_be32(opt + 2, (uint32_t)q.lease);
            dhcp_add_option_string(o, opt);
        }
        if (!q.hostname.empty()) {
            // The length of an option is one byte, so 255 bytes of name plus code and length is
            // the most this buffer ever needs.
            uint8_t opt[2 + 255] = {DHCP_HOST_NAME, (uint8_t)q.hostname.size()};
            memcpy(opt + 2, q.hostname.data(), q.hostname.size());
            dhcp_add_option_string(o, opt);
        }
        // Cleared right before the call, so what is returned belongs to this request. An ignored
        // request gives an empty Reply.
        g_replies.clear();
        dhcps_handle_message(msg);
        return g_replies.empty() ? Reply{} : g_replies.back();
    }

    // DISCOVER then REQUEST of the offered address: the bound address.
    uint32_t bind(uint8_t mac)
    {
        Reply o = send({DHCPDISCOVER, mac});
        char text[INET_ADDRSTRLEN];
        // Turned into text because Req takes addresses as strings; the buffer stays alive until
        // send() has used it.
        inet_ntop(AF_INET, &o.yiaddr, text, sizeof text);
        Reply a = send({DHCPREQUEST, mac, text, "192.168.191.1"});
        EXPECT_EQ(a.type, DHCPACK);
        return a.yiaddr;
    }

    // Returns a pointer into the live table. Removing a lease moves later ones up, so tests look
    // the address up again after a change instead of keeping the pointer. Address 0 would match an
    // empty slot.
    const DhcpsLease *lease_of(uint32_t addr)
    {
        for (int i = 0; i < DHCPS_LEASES; i++)
            if (dhcps_leases()[i].yiaddr == addr)
                return &dhcps_leases()[i];
        return nullptr;
    }
};

TEST_F(Dhcps, OfferAndAckCarryLeaseDnsMaskRouterInOrder)
{
    Reply o = send({DHCPDISCOVER, 1});
    EXPECT_EQ(o.type, DHCPOFFER);
    EXPECT_EQ(o.yiaddr, ip("192.168.191.100"));
    // 54 server id, 51 lease time, 6 DNS, 1 netmask, 3 router. The INFORM answer below has the
    // same order without 51.
    EXPECT_EQ(o.options, (std::vector<int>{54, 51, 6, 1, 3}));
    Reply a = send({DHCPREQUEST, 1, "192.168.191.100", "192.168.191.1"});
    EXPECT_EQ(a.type, DHCPACK);
    EXPECT_EQ(a.options, (std::vector<int>{54, 51, 6, 1, 3}));
    ASSERT_NE(lease_of(a.yiaddr), nullptr);
    EXPECT_EQ(lease_of(a.yiaddr)->state, (uint32_t)DHCPS_ACKED);
    EXPECT_EQ(lease_of(a.yiaddr)->expires, 7200);
    // INFORM: an ACK to ciaddr without address or lease time.
    Reply i = send({DHCPINFORM, 1, nullptr, nullptr, -1, "192.168.191.100"});
    EXPECT_EQ(i.type, DHCPACK);
    EXPECT_EQ(i.yiaddr, 0u);
    EXPECT_EQ(i.dst, ip("192.168.191.100"));
    EXPECT_EQ(i.options, (std::vector<int>{54, 6, 1, 3}));
}

TEST_F(Dhcps, RequestedAddressInOfferOnlyWhenItIsOurs)
{
    struct Case {
        const char *requested;
        const char *offered;
    } cases[] = {
        {"192.168.191.150", "192.168.191.150"},
        {"192.168.191.1", "192.168.191.100"},     // the server's own
        {"192.168.191.250", "192.168.191.100"},   // outside the pool
        {"10.0.0.5", "192.168.191.100"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.requested);
        Reply o = send({DHCPDISCOVER, 7, c.requested});
        EXPECT_EQ(o.yiaddr, ip(c.offered));
        // Frees the address again. The server remembers a client's offer, so without this the next
        // row would get the earlier address back.
        send({DHCPRELEASE, 7});
    }
}

TEST_F(Dhcps, PoolGivenBackwardsIsSwappedAndOnlyANewPoolClearsLeases)
{
    DhcpsStartMsg back = config("192.168.191.120", "192.168.191.110");
    dhcps_configure(&back, k_mac);
    uint32_t a = bind(1);
    // The pool was given as .120 to .110, and the lowest address comes first, which shows that the
    // ends were swapped.
    EXPECT_EQ(a, ip("192.168.191.110"));
    dhcps_configure(&back, k_mac);   // the same pool again
    EXPECT_NE(lease_of(a), nullptr);
    // .110 is still held by client 1 after the repeated configuration, so the next client gets
    // .111.
    EXPECT_EQ(send({DHCPDISCOVER, 2}).yiaddr, ip("192.168.191.111"));
    DhcpsStartMsg other = config("192.168.191.130", "192.168.191.140");
    dhcps_configure(&other, k_mac);
    EXPECT_EQ(lease_of(a), nullptr);
    EXPECT_EQ(dhcps_leases()[0].yiaddr, 0u);
}

TEST_F(Dhcps, RediscoverWithinOfferTimeGetsSameAddressAndTimeLeft)
{
    Reply first = send({DHCPDISCOVER, 1});
    for (int i = 0; i < 100; i++)
        dhcps_tick();
    Reply again = send({DHCPDISCOVER, 1});
    EXPECT_EQ(again.yiaddr, first.yiaddr);
    // 7200 less the 100 ticks: the second offer carries the rest of the first one's time and does
    // not start it anew.
    EXPECT_EQ(again.lease, 7100u);
}

TEST_F(Dhcps, RequestDecisions)
{
    // Client 1 holds an offer of .100; client 2 is bound to .101.
    ASSERT_EQ(send({DHCPDISCOVER, 1}).yiaddr, ip("192.168.191.100"));
    ASSERT_EQ(bind(2), ip("192.168.191.101"));
    struct Case {
        const char *what;
        // The rows build on each other. The first binds client 1 to .100, and the renewal by
        // ciaddr is still acknowledged after three NAKs, so a NAK leaves the lease in place.
        // Client 3 stays without a lease until the last row gives it .160.
        Req req;
        int type;
        const char *yiaddr;
    } cases[] = {
        {"own offer, our server id", {DHCPREQUEST, 1, "192.168.191.100", "192.168.191.1"}, DHCPACK, "192.168.191.100"},
        {"own lease, another server id", {DHCPREQUEST, 1, "192.168.191.100", "192.168.191.9"}, DHCPNAK, "0.0.0.0"},
        {"own lease, server id without R", {DHCPREQUEST, 1, nullptr, "192.168.191.1"}, DHCPNAK, "0.0.0.0"},
        {"own lease, another address", {DHCPREQUEST, 1, "192.168.191.150"}, DHCPNAK, "0.0.0.0"},
        {"renewal by ciaddr", {DHCPREQUEST, 1, nullptr, nullptr, -1, "192.168.191.100"}, DHCPACK, "192.168.191.100"},
        {"no lease, no R", {DHCPREQUEST, 3}, DHCPNAK, "0.0.0.0"},
        {"no lease, R held by another", {DHCPREQUEST, 3, "192.168.191.101"}, DHCPNAK, "0.0.0.0"},
        {"no lease, R outside the pool", {DHCPREQUEST, 3, "192.168.191.201"}, DHCPNAK, "0.0.0.0"},
        {"no lease, the server address", {DHCPREQUEST, 3, "192.168.191.1"}, DHCPNAK, "0.0.0.0"},
        {"no lease, R free", {DHCPREQUEST, 3, "192.168.191.160"}, DHCPACK, "192.168.191.160"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = send(c.req);
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.yiaddr, ip(c.yiaddr));
        if (c.type == DHCPNAK) {
            // A refused client may have no usable address, so the NAK goes to the broadcast
            // address.
            EXPECT_EQ(r.dst, 0xffffffffu);
        }
    }
}

TEST_F(Dhcps, LeaseTimes)
{
    // lease_time 120: an OFFER accepts up to 120 * 60, an ACK up to 120;
    // below 60 the configured time stands.
    DhcpsStartMsg m = config("192.168.191.100", "192.168.191.200", 120);
    dhcps_configure(&m, k_mac);
    struct Case {
        int asked;
        // With 120 configured the offer limit is 120 * 60 = 7200: 5000 passes and 9000 is cut to
        // 7200, while both become 120 in the ACK. 30 is under 60, so 120 is used in both replies.
        uint32_t offer, ack;
    } cases[] = {{-1, 120, 120}, {100, 100, 100}, {30, 120, 120}, {5000, 5000, 120}, {9000, 7200, 120}};
    uint8_t mac = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        Reply o = send({DHCPDISCOVER, mac, nullptr, nullptr, c.asked});
        EXPECT_EQ(o.lease, c.offer);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &o.yiaddr, text, sizeof text);
        Reply a = send({DHCPREQUEST, mac, text, "192.168.191.1", c.asked});
        EXPECT_EQ(a.lease, c.ack);
        ASSERT_NE(lease_of(a.yiaddr), nullptr);
        EXPECT_EQ(lease_of(a.yiaddr)->expires, (int32_t)c.ack);
        // A new client for every row. The same one would be offered what is left of its earlier
        // lease instead of the time asked for.
        mac++;
    }
}

TEST_F(Dhcps, HostNames)
{
    struct Case {
        const char *what;
        // At most 31 bytes are kept, without cutting a two-byte character in half. In the last row
        // 29 letters and one whole pair make exactly 31; in the row before, the pair would start
        // at byte 31 and is dropped.
        std::string sent, stored;
    } cases[] = {
        {"short", "phone", "phone"},
        {"ascii of 40", std::string(40, 'a'), std::string(31, 'a')},
        // 30 ASCII bytes, then two-byte characters: byte 31 is the first
        // half of one, so only 30 are kept.
        {"two-byte split", std::string(30, 'b') + "\xc4\xe3\xba\xc3\xca\xc0\xbd\xe7\xd6\xd0", std::string(30, 'b')},
        {"two-byte whole", std::string(29, 'c') + "\xc4\xe3\xba\xc3\xca\xc0\xbd\xe7\xd6\xd0\xb9",
         std::string(29, 'c') + "\xc4\xe3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The same client is used throughout, so every row also shows that a newer name replaces
        // the stored one.
        Req q{DHCPDISCOVER, 1};
        q.hostname = c.sent;
        Reply o = send(q);
        ASSERT_NE(lease_of(o.yiaddr), nullptr);
        EXPECT_EQ(std::string(lease_of(o.yiaddr)->hostname), c.stored);
    }
}

TEST_F(Dhcps, DeclinedAddressIsKeptBackAnHour)
{
    uint32_t a = bind(1);
    send({DHCPDECLINE, 1});
    ASSERT_NE(lease_of(a), nullptr);
    EXPECT_EQ(lease_of(a)->expires, 3600);
    EXPECT_EQ(lease_of(a)->state, (uint32_t)DHCPS_RESERVED);
    // Client 1 no longer uses the address, yet it must not go to someone else while it is held
    // back.
    EXPECT_NE(send({DHCPDISCOVER, 2}).yiaddr, a);
    send({DHCPRELEASE, 2});
    // One tick more than the 3600 of the hold, so the entry is gone and the address can be given
    // out again.
    for (int i = 0; i < 3601; i++)
        dhcps_tick();
    EXPECT_EQ(lease_of(a), nullptr);
    EXPECT_EQ(send({DHCPDISCOVER, 3}).yiaddr, a);
}

TEST_F(Dhcps, ReleaseFreesAndAgeingRemovesInPlace)
{
    uint32_t a = bind(1);
    uint32_t b = bind(2);
    uint32_t c = bind(3);
    send({DHCPRELEASE, 2});
    EXPECT_EQ(lease_of(b), nullptr);
    // The table stays compact: the third lease moved up.
    EXPECT_EQ(dhcps_leases()[0].yiaddr, a);
    EXPECT_EQ(dhcps_leases()[1].yiaddr, c);
    // The released address is the lowest free one in the pool, so the next new client receives it.
    EXPECT_EQ(send({DHCPDISCOVER, 4}).yiaddr, b);
    // One tick past the lease of 7200 removes every entry, the offer to client 4 included. As the
    // table has no gaps, an empty first slot means an empty table.
    for (int i = 0; i < 7201; i++)
        dhcps_tick();
    EXPECT_EQ(dhcps_leases()[0].yiaddr, 0u);
}

TEST_F(Dhcps, FullPoolAbandonsOffer)
{
    // A pool of two addresses, both ends included, which the two binds use up.
    DhcpsStartMsg m = config("192.168.191.100", "192.168.191.101");
    dhcps_configure(&m, k_mac);
    bind(1);
    bind(2);
    Reply r = send({DHCPDISCOVER, 3});
    // No reply at all: the client is left without an answer and gets no NAK.
    EXPECT_EQ(r.type, 0);
    EXPECT_GE(count_logs("No ip addresses to give, OFFER abandoned."), 1);
}

TEST_F(Dhcps, MalformedRequestsAreIgnored)
{
    uint8_t msg[DHCP_MSG_SIZE] = {};
    dhcps_handle_message(msg);   // no option 53
    // 42 is not a DHCP message type; the log shows it in hex, hence the 2a expected below.
    dhcp_init_header(msg, 42);
    dhcps_handle_message(msg);
    EXPECT_TRUE(g_replies.empty());
    EXPECT_GE(count_logs("Couldn't get option from packet, ignoring."), 1);
    EXPECT_GE(count_logs("Unsupported DHCP message (2a) -- ignoring."), 1);
}

TEST_F(Dhcps, StartMessageOfWrongSizeIsRefused)
{
    DhcpsStartMsg m = config("192.168.191.100", "192.168.191.200");
    // One byte short is enough for refusal, so the size has to match the structure exactly.
    EXPECT_EQ(dhcps_start_cb(0x500d, &m, sizeof m - 1), -1);
    EXPECT_EQ(dhcps_start_cb(0x500d, nullptr, 0), -1);
}

} // namespace

namespace {

// The test process shares the host's network: without the namespace opt-in
// a start finds no interface and opens no socket, and a reply goes nowhere.
TEST_F(Dhcps, WithoutTheNamespaceOptInNothingBindsOrSends)
{
    unsetenv("ORVA_NETNS");
    // The opt-in has to be read anew after the variable is removed, since an earlier test may have
    // switched it on.
    orva_netns_reset();
    ASSERT_EQ(orva_netns_enabled(), 0);
    struct Case {
        const char *ifname;
    } cases[] = {{"lo"}, {"wlan1"}};
    for (const Case &c : cases) {
        DhcpsStartMsg m = config("192.168.191.100", "192.168.191.200");
        snprintf(m.dev_name, sizeof m.dev_name, "%s", c.ifname);
        // Even the loopback interface, which a host normally has, is refused; the missing opt-in
        // decides, not the name.
        EXPECT_EQ(dhcps_start_cb(0x500d, &m, sizeof m), -1) << c.ifname;
    }
    EXPECT_GE(count_logs("[DHCPS]Read interface info error"), 2);
    // Cleared first, so that the EPERM checked below must come from this call.
    errno = 0;
    EXPECT_EQ(orva_net_udp_socket(), -1);
    EXPECT_EQ(errno, EPERM);
    // With no test sender the reply takes the packet socket, which is refused.
    dhcps_set_sender(nullptr);
    Reply r = send({DHCPDISCOVER, 7});
    // catch_reply is no longer installed, so nothing is collected, and send() returns an empty
    // Reply.
    EXPECT_EQ(r.type, 0);
    dhcps_stop_cb(0x500e, nullptr, 0);
}

} // namespace
