// Address checks, class masks, MAC text and the pseudo-header sum of the
// platform library.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "platform/netutil.h"
#include "platform/utils.h"

namespace {

// Runs table-driven and hand-computed checks against the address, MAC text, checksum and ARP probe
// helpers. The parameter table feeds one parameterized test that turns the dotted texts into
// network-order addresses and compares a single result code. The other tests stand alone, keep
// their inputs in local arrays and share no state, so they can run in any order.
struct ParamCase {
    const char *name;
    uint32_t mtu;
    const char *ip, *mask, *gw;
    int want;
};

const ParamCase k_params[] = {
    {"plain", 1500, "10.77.0.2", "255.255.255.0", "10.77.0.1", 0},
    {"no_gateway", 1500, "10.77.0.2", "255.255.255.0", "0.0.0.0", 0},
    {"gateway_outside", 1500, "10.77.0.2", "255.255.255.0", "10.88.0.1", 0},
    {"mtu_576", 576, "10.77.0.2", "255.255.255.0", "10.77.0.1", 0},
    {"mtu_575", 575, "10.77.0.2", "255.255.255.0", "10.77.0.1", 1},
    {"mtu_1501", 1501, "10.77.0.2", "255.255.255.0", "10.77.0.1", 1},
    {"mtu_0", 0, "10.77.0.2", "255.255.255.0", "10.77.0.1", 1},
    {"address_zero", 1500, "0.0.0.0", "255.255.255.0", "0.0.0.0", 2},
    {"address_network", 1500, "10.77.0.0", "255.255.255.0", "10.77.0.1", 2},
    {"address_broadcast", 1500, "10.77.0.255", "255.255.255.0", "10.77.0.1", 2},
    {"address_loopback", 1500, "127.0.0.2", "255.0.0.0", "0.0.0.0", 2},
    {"address_multicast", 1500, "224.0.0.5", "255.255.255.0", "0.0.0.0", 2},
    {"slash_32", 1500, "10.77.0.0", "255.255.255.255", "0.0.0.0", 0},
    {"mask_zero", 1500, "10.77.0.2", "0.0.0.0", "10.77.0.1", 3},
    {"mask_holes", 1500, "10.77.0.2", "255.0.255.0", "10.77.0.1", 3},
    {"gateway_is_address", 1500, "10.77.0.2", "255.255.255.0", "10.77.0.2", 4},
    {"gateway_broadcast", 1500, "10.77.0.2", "255.255.255.0", "255.255.255.255", 4},
    {"gateway_multicast", 1500, "10.77.0.2", "255.255.255.0", "239.1.1.1", 4},
};

class ValidParam : public ::testing::TestWithParam<ParamCase> {};

TEST_P(ValidParam, Table)
{
    const auto &c = GetParam();
    EXPECT_EQ(check_valid_param(c.mtu, inet_addr(c.ip), inet_addr(c.mask), inet_addr(c.gw)), c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, ValidParam, ::testing::ValuesIn(k_params),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(NetUtil, ClassDefaultMasks)
{
    const struct {
        const char *ip, *mask;
    } k[] = {{"10.1.2.3", "255.0.0.0"},     {"127.0.0.1", "255.0.0.0"},       {"128.0.0.1", "255.255.0.0"},
             {"191.255.1.1", "255.255.0.0"}, {"192.168.1.2", "255.255.255.0"}, {"223.1.1.1", "255.255.255.0"},
             {"224.0.0.1", "255.255.255.255"}, {"250.1.1.1", "255.255.255.255"}};
    // The result is the class's default mask, not the masked address. The rows sit on the class
    // edges of the first octet: 127 and 128, 191 and 192, 223 and 224. From 224 up the mask is all
    // ones.
    for (auto &c : k)
        EXPECT_EQ(ip_network_id(inet_addr(c.ip)), inet_addr(c.mask)) << c.ip;
}

TEST(NetUtil, MacText)
{
    uint8_t mac[6];
    const uint8_t want[6] = {0x02, 0x4f, 0x52, 0x56, 0x41, 0x01};
    for (const char *t : {"02:4f:52:56:41:01", "02-4F-52-56-41-01", "024F52564101"}) {
        // Clearing the buffer keeps the bytes of the previous spelling from satisfying the
        // comparison.
        std::memset(mac, 0, 6);
        ASSERT_EQ(hex_to_mac(t, mac), 0) << t;
        EXPECT_EQ(std::memcmp(mac, want, 6), 0) << t;
    }
    // In order: nothing at all, five pairs, mixed separators, a digit outside hex, eleven digits
    // without separators, and a lone letter.
    for (const char *t : {"", "02:4f:52:56:41", "02:4f-52:56:41:01", "02:4f:52:56:41:0g", "024F5256410", "x"})
        EXPECT_EQ(hex_to_mac(t, mac), -1) << t;
    EXPECT_EQ(hex_to_mac(nullptr, mac), -1);
}

TEST(NetUtil, PseudoHeaderSumIsTheUncomplementedChecksum)
{
    const uint8_t pseudo[12] = {10, 77, 0, 1, 255, 255, 255, 255, 0, 17, 1, 44};
    uint16_t sum = checksum_err(pseudo, sizeof pseudo);
    // The cast is needed because ~ promotes to int and would leave the upper bits set.
    EXPECT_EQ((uint16_t)~sum, checksum(pseudo, sizeof pseudo));
    // By hand: 0x0a4d + 0x0001 + 0xffff + 0xffff + 0x0011 + 0x012c, folded.
    uint32_t s = 0x0a4d + 0x0001 + 0xffff + 0xffff + 0x0011 + 0x012c;
    // The plain sum is 0x20b89; folding the carry gives 0x0b89 + 2 = 0x0b8b.
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    EXPECT_EQ(sum, s);
}

TEST(NetUtil, NoProbeWithoutAnInterface)
{
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    EXPECT_EQ(arpping(inet_addr("10.77.0.1"), 0, nullptr, mac, "", 300), -1);
    // Here the interface is named but the sender's MAC is null, and the expected result is again
    // -1.
    EXPECT_EQ(arpping(inet_addr("10.77.0.1"), 0, nullptr, nullptr, "eth0", 300), -1);
}

} // namespace
