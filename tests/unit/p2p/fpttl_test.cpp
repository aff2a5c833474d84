// The footprint-TTL tracker: hop counts from echo replies, the order in
// which TTLs are tried, the saved TTL of a successful punch, the ring of
// remote items, and a real ping on the loopback of the test's namespace.
#include <arpa/inet.h>

#include <cstring>
#include <fstream>

#include "p2p_fixture.h"
#include "platform/utils.h"
#include "streaming/p2p/fpttl.h"

namespace {

// The time the tracker sees. It moves only when a test changes it, so the spacing of attempts does
// not depend on how fast the test runs.
uint32_t g_now = 1000;
uint32_t fake_clock() { return g_now; }

// The result is in network byte order, as inet_pton leaves it, and compares directly with an
// item's addr.
uint32_t ip(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// An IPv4 datagram as a raw ICMP socket returns it: 20-byte header with
// `ttl`, then an ICMP message of `type` padded to `total` bytes.
std::vector<uint8_t> reply(int ttl, uint8_t type = 0, size_t total = 84, uint8_t ihl = 5)
{
    std::vector<uint8_t> d(total, 0);
    // The version 4 sits in the high half of the byte and the header length, in 32-bit words, in
    // the low half: 5 gives 0x45 and 20 bytes, 15 gives 0x4f and 60 bytes.
    d[0] = static_cast<uint8_t>(0x40 | ihl);
    d[8] = static_cast<uint8_t>(ttl);
    d[9] = 1;
    // The ICMP type is the first byte after the header; the check keeps the write inside a
    // datagram too short to hold one.
    if (ihl * 4u < total)
        d[ihl * 4u] = type;
    return d;
}

class FpttlTest : public P2pTest {
protected:
    void SetUp() override
    {
        P2pTest::SetUp();
        fpttl_set_clock(fake_clock);
        g_now = 1000;
        // The base SetUp has started the whole module, so the tracker is stopped again. The tests
        // rely on their first added address landing in remote slot 0.
        fpttl_stop();
    }
    void TearDown() override
    {
        fpttl_set_clock(nullptr);
        P2pTest::TearDown();
    }
};

TEST(FpttlHops, FromTheReplyTtl)
{
    // The hops are the distance to the next usual starting TTL, 32, 64, 128 or 255: 60 gives 64 -
    // 60 = 4 and 100 gives 128 - 100 = 28. Distances from 1 to 30 count; 1 and 224 would be 31
    // hops and give -1, as does 255 with none.
    struct {
        int ttl, hops;
    } cases[] = {{60, 4}, {250, 5}, {255, -1}, {100, 28}, {0, -1}, {1, -1}, {2, 30}, {31, 1},
                 {32, -1}, {63, 1}, {64, -1}, {127, 1}, {128, -1}, {225, 30}, {224, -1}, {254, 1}};
    for (auto &c : cases)
        EXPECT_EQ(fpttl_hops_from_ttl(c.ttl), c.hops) << "ttl " << c.ttl;
}

TEST(FpttlEcho, RequestCarriesChecksumIdentifierAndSequence)
{
    uint8_t pkt[FPTTL_ECHO_LEN];
    fpttl_build_echo_request(pkt, 0x1234, 0x0102);
    EXPECT_EQ(pkt[0], 8);
    EXPECT_EQ(pkt[1], 0);
    EXPECT_EQ(checksum(pkt, sizeof pkt), 0) << "a correct checksum sums to zero";
    uint16_t id;
    // The identifier is compared in host byte order, as is the marker below, while the sequence
    // number is checked byte by byte with the high byte first.
    std::memcpy(&id, pkt + 4, 2);
    EXPECT_EQ(id, 0x1234);
    EXPECT_EQ(pkt[6], 0x01);
    EXPECT_EQ(pkt[7], 0x02);
    uint32_t marker;
    std::memcpy(&marker, pkt + 8, 4);
    EXPECT_EQ(marker, 0x12345678u);
    for (int i = 12; i < FPTTL_ECHO_LEN; i++)
        ASSERT_EQ(pkt[i], 0);
}

TEST(FpttlEcho, OnlyWholeEchoRepliesAreRead)
{
    EXPECT_EQ(fpttl_parse_echo_reply(reply(61).data(), 84), 61);
    // 76 bytes is the shortest datagram accepted: a 20-byte IP header and 56 bytes of ICMP.
    EXPECT_EQ(fpttl_parse_echo_reply(reply(61, 0, 76).data(), 76), 61);
    EXPECT_EQ(fpttl_parse_echo_reply(reply(61, 0, 75).data(), 75), -1) << "too short";
    EXPECT_EQ(fpttl_parse_echo_reply(reply(61, 8).data(), 84), -1) << "our own request";
    EXPECT_EQ(fpttl_parse_echo_reply(reply(61, 3).data(), 84), -1) << "unreachable";
    EXPECT_EQ(fpttl_parse_echo_reply(reply(61, 0, 84, 15).data(), 84), 61) << "60-byte header with options";
    EXPECT_EQ(fpttl_parse_echo_reply(reply(61, 0, 84, 4).data(), 84), -1) << "header below 20 bytes";
    auto v6 = reply(61);
    // Only the version changes, to 6; the header length stays 5, so the refusal can come from the
    // version alone.
    v6[0] = 0x65;
    EXPECT_EQ(fpttl_parse_echo_reply(v6.data(), v6.size()), -1);
}

TEST_F(FpttlTest, WithoutMeasurementsGuessesTwoToSevenThenStartsOver)
{
    // Eight calls for six guesses, so that the return from 7 to 2 is seen.
    int seen[8];
    for (int &v : seen)
        v = fpttl_get("198.51.100.9");
    EXPECT_EQ(std::vector<int>(seen, seen + 8), (std::vector<int>{2, 3, 4, 5, 6, 7, 2, 3}));
    // The peer above would get 4 next; text that is no address gets the first guess instead of
    // continuing that count.
    EXPECT_EQ(fpttl_get("not an address"), 2);
}

TEST_F(FpttlTest, SavedTtlServesThreeSpacedAttemptsThenTheMeasuredOnes)
{
    const char *peer = "198.51.100.20";
    fpttl_set_localnat_ipstr("203.0.113.5");
    fpttl_add_remote_ipstr(peer);
    // Replies measured: own NAT 3 hops away (ttl 61), the peer's 5 (ttl 59).
    FootprintTtlItem *local = fpttl_local_item();
    FootprintTtlItem *remote = fpttl_remote_item(0);
    ASSERT_EQ(remote->addr, ip(peer));
    // Replies are handed in directly, so no ping is needed: 64 - 61 = 3 hops for the own NAT and
    // 64 - 59 = 5 for the peer's.
    ASSERT_EQ(fpttl_handle_reply(local, ip("203.0.113.5"), reply(61).data(), 84), 0);
    ASSERT_EQ(fpttl_handle_reply(remote, ip(peer), reply(59).data(), 84), 0);
    EXPECT_EQ(local->state, FPTTL_HOPS_KNOWN);
    EXPECT_EQ(remote->hops, 5);

    fpttl_set(peer, 3);
    for (int i = 0; i < 3; i++) {
        // The clock must move on before each call, or the calls would count as one attempt and the
        // saved TTL would not run out after three.
        g_now += 2;
        EXPECT_EQ(fpttl_get(peer), 3) << "attempt " << i + 1;
    }
    g_now += 2;
    EXPECT_EQ(fpttl_get(peer), 4) << "local NAT hops + 1";
    EXPECT_EQ(fpttl_get(peer), 5) << "remote NAT hops";
    EXPECT_EQ(fpttl_get(peer), 2) << "then guesses";
}

TEST_F(FpttlTest, SavedTtlUsesWithinOneSecondCountOnce)
{
    const char *peer = "198.51.100.21";
    fpttl_set(peer, 4);
    // Ten calls at one instant use up a single attempt. The two calls after a step of 2 are the
    // second and third, and the one after those no longer gets the saved 4.
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(fpttl_get(peer), 4);   // the clock stands still
    g_now += 2;
    EXPECT_EQ(fpttl_get(peer), 4);
    g_now += 2;
    EXPECT_EQ(fpttl_get(peer), 4);
    g_now += 2;
    EXPECT_NE(fpttl_get(peer), 4);
}

TEST_F(FpttlTest, ReplyFromAnotherAddressOrTooFarIsIgnored)
{
    fpttl_add_remote_ipstr("198.51.100.30");
    FootprintTtlItem *it = fpttl_remote_item(0);
    EXPECT_EQ(fpttl_handle_reply(it, ip("198.51.100.31"), reply(60).data(), 84), -1);
    EXPECT_EQ(fpttl_handle_reply(it, ip("198.51.100.30"), reply(0).data(), 84), -1) << "32 hops";
    EXPECT_EQ(fpttl_handle_reply(it, ip("198.51.100.30"), reply(255).data(), 84), -1);
    // Refused replies leave the item waiting with no hop count, so a later proper reply can still
    // be taken.
    EXPECT_EQ(it->state, FPTTL_PING_PENDING);
    EXPECT_EQ(it->hops, -1);
}

TEST_F(FpttlTest, NinthRemoteAddressReplacesTheOldest)
{
    char a[32];
    for (int i = 1; i <= 8; i++) {
        std::snprintf(a, sizeof a, "198.51.100.%d", i);
        fpttl_add_remote_ipstr(a);
    }
    fpttl_add_remote_ipstr("198.51.100.3");   // known: no new item
    EXPECT_EQ(fpttl_remote_count(), 8);
    fpttl_add_remote_ipstr("198.51.100.9");
    EXPECT_EQ(fpttl_remote_count(), 8);
    // The ring is written in slot order, so the ninth address lands on .1. Had the repeated .3
    // been stored as new, it would be here and .9 in slot 1.
    EXPECT_EQ(fpttl_remote_item(0)->addr, ip("198.51.100.9"));
    EXPECT_EQ(fpttl_remote_item(1)->addr, ip("198.51.100.2"));
    fpttl_add_remote_ipstr("198.51.100.10");
    EXPECT_EQ(fpttl_remote_item(1)->addr, ip("198.51.100.10"));
}

// A real echo request on the loopback of the test's namespace, whose
// default TTL is lowered to 61 so that the reply reads as 3 hops.
// The file is the namespace's own (the fixture entered a fresh one).
bool set_default_ttl(int ttl)
{
    std::ofstream f("/proc/sys/net/ipv4/ip_default_ttl");
    f << ttl << "\n";
    // Closing flushes the text, so a write refused by the kernel shows in good() only after this.
    f.close();
    return f.good();
}

TEST_F(FpttlTest, LoopbackPingMeasuresTheHopCount)
{
    ASSERT_TRUE(set_default_ttl(61));
    // SetUp stopped the tracker, so it is started again here to send the ping by itself.
    ASSERT_EQ(fpttl_init_timer(), 0);
    fpttl_add_remote_ipstr("127.0.0.1");
    FootprintTtlItem *it = fpttl_remote_item(0);
    bool measured = run_until([&] { return it->state == FPTTL_HOPS_KNOWN; }, 4000);
    // Put back before the result is asserted: a failed assertion leaves the test at once, and
    // later tests in this process share the namespace.
    EXPECT_TRUE(set_default_ttl(64));
    ASSERT_TRUE(measured);
    EXPECT_EQ(it->hops, 3);
    EXPECT_EQ(it->pings, 1);
    EXPECT_EQ(it->sock, -1) << "the ping socket is closed once measured";
    EXPECT_GE(count_logs("recv valid reply"), 1);
    EXPECT_EQ(fpttl_get("127.0.0.1"), 3) << "no saved TTL, local NAT unknown: the remote hops";
}

} // namespace
