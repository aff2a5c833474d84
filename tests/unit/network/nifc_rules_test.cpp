// The network module's table rules: the resolver file's lines and which
// `wan_status` changes are announced.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "network/network_models.h"
#include "network/nifc.h"

namespace {

// Checks three rules that need neither a data store nor an interface: the text of the resolver
// file, the decision to announce a link change, and the byte form of the DHCP client's control
// message. The first two are tables run through parameterized tests, with addresses written as
// text and converted on the way in. The last encodes a message, looks at single bytes and decodes
// it again.
struct DnsCase {
    const char *name, *pri, *snd, *text;
};

const DnsCase k_dns[] = {
    {"two", "10.77.0.1", "10.77.0.9", "nameserver 10.77.0.1\nnameserver 10.77.0.9\nnameserver 8.8.8.8\nnameserver 8.8.4.4\n"},
    {"one", "10.77.0.1", "0.0.0.0", "nameserver 10.77.0.1\nnameserver 8.8.8.8\nnameserver 8.8.4.4\n"},
    {"equal", "10.77.0.1", "10.77.0.1", "nameserver 10.77.0.1\nnameserver 8.8.8.8\nnameserver 8.8.4.4\n"},
    {"google_first", "8.8.8.8", "0.0.0.0", "nameserver 8.8.8.8\nnameserver 8.8.4.4\n"},
    {"google_second", "10.77.0.1", "8.8.4.4", "nameserver 10.77.0.1\nnameserver 8.8.4.4\nnameserver 8.8.8.8\n"},
    {"none", "0.0.0.0", "0.0.0.0", "nameserver 8.8.8.8\nnameserver 8.8.4.4\n"},
};

class Resolver : public ::testing::TestWithParam<DnsCase> {};

TEST_P(Resolver, Lines)
{
    const auto &c = GetParam();
    char out[256];
    size_t n = nifc_resolver_text(inet_addr(c.pri), inet_addr(c.snd), out, sizeof out);
    // The returned length bounds the comparison, so a wrong count fails as well as wrong text.
    // Four lines of at most 27 characters take 108 bytes, well inside the buffer.
    EXPECT_EQ(std::string(out, n), c.text);
}

INSTANTIATE_TEST_SUITE_P(Table, Resolver, ::testing::ValuesIn(k_dns),
                         [](const auto &i) { return std::string(i.param.name); });

struct NoticeCase {
    const char *name;
    // The old_ members describe the link before the change and the others the link after it; want
    // is 1 when the change is announced.
    uint8_t old_status, old_code;
    const char *old_ip, *old_gw;
    uint8_t status, code;
    const char *ip, *gw;
    int want;
};

// Code 1 marks a drop that stays quiet: up to down with code 1 gives 0, and coming back up gives 0
// too if address and gateway are unchanged. A new address or gateway makes the return worth a
// notice. With code 4 both directions are announced. Moves into or out of LINK_LINKING_UP are
// announced even when the addresses stay the same, and down to down is silent although the code
// changes.
const NoticeCase k_notice[] = {
    {"down_down", LINK_DOWN, 1, "10.0.0.2", "10.0.0.1", LINK_DOWN, 4, "10.0.0.2", "10.0.0.1", 0},
    {"down_code1_up_same_ip", LINK_DOWN, 1, "10.0.0.2", "10.0.0.1", LINK_UP, 0, "10.0.0.2", "10.0.0.1", 0},
    {"down_code1_up_new_ip", LINK_DOWN, 1, "10.0.0.2", "10.0.0.1", LINK_UP, 0, "10.0.0.3", "10.0.0.1", 1},
    {"down_code1_up_new_gw", LINK_DOWN, 1, "10.0.0.2", "10.0.0.1", LINK_UP, 0, "10.0.0.2", "10.0.0.254", 1},
    {"down_code4_up", LINK_DOWN, 4, "10.0.0.2", "10.0.0.1", LINK_UP, 0, "10.0.0.2", "10.0.0.1", 1},
    {"down_linking", LINK_DOWN, 1, "10.0.0.2", "10.0.0.1", LINK_LINKING_UP, 0, "10.0.0.2", "10.0.0.1", 1},
    {"up_up_same", LINK_UP, 0, "10.0.0.2", "10.0.0.1", LINK_UP, 0, "10.0.0.2", "10.0.0.1", 0},
    {"up_up_new_ip", LINK_UP, 0, "10.0.0.2", "10.0.0.1", LINK_UP, 0, "10.0.0.5", "10.0.0.1", 1},
    {"up_down_code1", LINK_UP, 0, "10.0.0.2", "10.0.0.1", LINK_DOWN, 1, "10.0.0.2", "10.0.0.1", 0},
    {"up_down_code4", LINK_UP, 0, "10.0.0.2", "10.0.0.1", LINK_DOWN, 4, "10.0.0.2", "10.0.0.1", 1},
    {"up_linking", LINK_UP, 0, "10.0.0.2", "10.0.0.1", LINK_LINKING_UP, 0, "10.0.0.2", "10.0.0.1", 1},
    {"linking_up_same", LINK_LINKING_UP, 0, "10.0.0.2", "10.0.0.1", LINK_UP, 0, "10.0.0.2", "10.0.0.1", 1},
    {"linking_down", LINK_LINKING_UP, 0, "10.0.0.2", "10.0.0.1", LINK_DOWN, 1, "10.0.0.2", "10.0.0.1", 1},
};

class Notice : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(Notice, Rule)
{
    const auto &c = GetParam();
    EXPECT_EQ(nifc_link_notice(c.old_status, c.old_code, inet_addr(c.old_ip), inet_addr(c.old_gw), c.status, c.code,
                               inet_addr(c.ip), inet_addr(c.gw)),
              c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, Notice, ::testing::ValuesIn(k_notice),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(DhcpcMessage, RoundTripAndLength)
{
    DhcpcCtrlMsg m{};
    m.call_bk_id = 0xdeadbeef;
    m.status = 1;
    m.ipaddr = inet_addr("10.77.0.50");
    m.mtu = 1500;
    uint8_t b[DHCPC_CTRL_MSG_LEN];
    dhcpc_msg_encode(&m, b);
    // The address occupies bytes 16 to 19 with its first octet in front, so network order is kept
    // in the message.
    EXPECT_EQ(b[16], 10);
    EXPECT_EQ(b[19], 50);
    // A fresh structure ensures that the compared values come from the bytes and not from the
    // message that was encoded.
    DhcpcCtrlMsg back{};
    ASSERT_EQ(dhcpc_msg_decode(b, sizeof b, &back), 0);
    EXPECT_EQ(back.call_bk_id, 0xdeadbeefu);
    EXPECT_EQ(back.ipaddr, m.ipaddr);
    // The length must match exactly; one byte less or more is refused although the buffer holds a
    // good message.
    EXPECT_EQ(dhcpc_msg_decode(b, 51, &back), -1);
    EXPECT_EQ(dhcpc_msg_decode(b, 53, &back), -1);
}

} // namespace
