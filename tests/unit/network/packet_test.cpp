// The DHCP packet layer over byte buffers: option search with overload,
// option building and its limit, the header, and the checks of received
// IPv4/UDP frames.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "network/dhcp_packet.h"
#include "platform/bytes.h"
#include "platform/netutil.h"
#include "platform/utils.h"

namespace {

// Exercises the DHCP packet code on plain memory, without sockets. A zero-filled message buffer
// with a shortcut to its option area is the base: tests initialise its header, add options, then
// search them or compare bytes and END positions. For the frame tests an offer is wrapped in IPv4
// and UDP headers and handed to the receive check, either intact or damaged in one chosen way. The
// header has to be initialised before options are added, because adding needs the END mark it
// leaves.
struct Msg {
    uint8_t b[DHCP_MSG_SIZE] = {};
    uint8_t *opt() { return b + DHCP_OPT_OFF; }
};

// Option 52 sends the search on into the file and sname fields.
struct OverloadCase {
    const char *name;
    int overload;        // -1: no option 52
    // in_file places option 3 in the file field and in_sname places option 6 in sname; the want
    // members say which of the two must be found.
    bool in_file, in_sname;
    bool want_file, want_sname;
};

// An overload of 1 opens the file field and 3 opens both. With 2 the expected result is that
// neither option is found, so sname is reached only with 3.
const OverloadCase k_overload[] = {
    {"none_file", -1, true, false, false, false},
    {"one_file", 1, true, false, true, false},
    {"one_sname", 1, false, true, false, false},
    {"two_file", 2, true, false, false, false},
    {"two_sname_unreached", 2, false, true, false, false},
    {"three_file", 3, true, false, true, false},
    {"three_sname", 3, false, true, false, true},
};

class Overload : public ::testing::TestWithParam<OverloadCase> {};

TEST_P(Overload, SearchesTheOverloadedFields)
{
    const auto &c = GetParam();
    Msg m;
    dhcp_init_header(m.b, DHCPOFFER);
    if (c.overload >= 0) {
        // Option code, length 1 and the value; the option string passed in carries its own length.
        uint8_t o52[] = {DHCP_OPTION_OVERLOAD, 1, (uint8_t)c.overload};
        ASSERT_GT(dhcp_add_option_string(m.opt(), o52), 0);
    }
    // Option 3 in the file field (after a pad byte) and option 6 in sname.
    if (c.in_file) {
        uint8_t *f = m.b + DHCP_FILE_OFF;
        const uint8_t v[] = {0, 3, 4, 10, 0, 0, 1, 255};
        std::memcpy(f, v, sizeof v);
    } else {
        // An END at once lets a search of this field finish and go on to sname where the overload
        // allows it.
        m.b[DHCP_FILE_OFF] = 255;
    }
    if (c.in_sname) {
        const uint8_t v[] = {6, 4, 10, 0, 0, 9, 255};
        std::memcpy(m.b + DHCP_SNAME_OFF, v, sizeof v);
    }
    const uint8_t *r = dhcp_get_option(m.b, 3);
    const uint8_t *d = dhcp_get_option(m.b, 6);
    EXPECT_EQ(r != nullptr, c.want_file);
    EXPECT_EQ(d != nullptr, c.want_sname);
    if (r) {
        // The result points at the value, so the length is the byte before it, and index 3 is the
        // last octet of 10.0.0.1.
        EXPECT_EQ(r[-1], 4);
        EXPECT_EQ(r[3], 1);
    }
    if (d) {
        EXPECT_EQ(d[3], 9);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Overload, ::testing::ValuesIn(k_overload),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(DhcpOptions, FirstMatchWinsAndTypeIsFound)
{
    Msg m;
    dhcp_init_header(m.b, DHCPACK);
    // The value is converted first because its bytes are copied as they lie in memory; get_be32
    // below then reads 20 again.
    ASSERT_GT(dhcp_add_simple_option(m.opt(), DHCP_LEASE_TIME, htonl(20)), 0);
    ASSERT_GT(dhcp_add_simple_option(m.opt(), DHCP_LEASE_TIME, htonl(99)), 0);
    const uint8_t *t = dhcp_get_option(m.b, DHCP_MESSAGE_TYPE);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(*t, DHCPACK);
    const uint8_t *l = dhcp_get_option(m.b, DHCP_LEASE_TIME);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(get_be32(l), 20u);
    EXPECT_EQ(dhcp_get_option(m.b, DHCP_ROUTER), nullptr);
}

TEST(DhcpOptions, AreaWithoutEndIsSearchedToItsEnd)
{
    Msg m;
    // The cookie is written by hand because dhcp_init_header would also place an END, which this
    // test must not have.
    put_be32(m.b + DHCP_COOKIE_OFF, DHCP_MAGIC);
    // 756 bytes of options 200 of length 1, no END: nothing found, no read
    // past the area.
    for (int i = 0; i + 3 <= DHCP_OPT_LEN; i += 3) {
        m.opt()[i] = 200;
        m.opt()[i + 1] = 1;
    }
    EXPECT_EQ(dhcp_get_option(m.b, 53), nullptr);
    // The first of the many equal options wins: its code is at 0, its length at 1, its value at 2.
    EXPECT_EQ(dhcp_get_option(m.b, 200), m.opt() + 2);
    // A length that runs out of the field ends the search.
    Msg n;
    // The zero bytes before index 700 count as pads, so the search does arrive here. The value
    // would start at 702 and need 60 bytes, up to 761, which is beyond the area.
    n.opt()[700] = 53;
    n.opt()[701] = 60;
    EXPECT_EQ(dhcp_get_option(n.b, 53), nullptr);
}

TEST(DhcpOptions, SimpleOptionTakesTheTableLength)
{
    Msg m;
    dhcp_init_header(m.b, DHCPDISCOVER);
    // The return value is the number of bytes added, code and length included: 2 + 2. The 4 is not
    // converted, so on a little-endian machine its first two bytes are 04 00, as expected below.
    EXPECT_EQ(dhcp_add_simple_option(m.opt(), DHCP_MAX_SIZE, 4), 4);
    const uint8_t want[] = {57, 2, 0x04, 0x00, 255};
    // The new option starts at index 3, where the END stood behind the three bytes of the message
    // type option, and a new END follows it.
    EXPECT_EQ(std::memcmp(m.opt() + 3, want, sizeof want), 0);
    // A return of 0 means nothing was added; an option without a usable length in the table is not
    // built.
    EXPECT_EQ(dhcp_add_simple_option(m.opt(), 33, 1), 0);    // length 0
    EXPECT_EQ(dhcp_add_simple_option(m.opt(), 250, 1), 0);   // not in the table
    uint32_t ip = inet_addr("10.77.0.1");
    EXPECT_EQ(dhcp_add_simple_option(m.opt(), DHCP_SERVER_ID, ip), 6);
    const uint8_t *s = dhcp_get_option(m.b, DHCP_SERVER_ID);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::memcmp(s, &ip, 4), 0);
}

TEST(DhcpOptions, BuildingStopsBeforeTheLimit)
{
    Msg m;
    dhcp_init_header(m.b, DHCPDISCOVER);   // END at 3
    // Two bytes for code and length plus the largest value a length byte can describe.
    uint8_t big[2 + 255] = {12, 0};
    // END index + length must stay below 305.
    big[1] = 255;
    // 3 + 255 = 258 is below 305, so the option fits, and END moves by 257 from 3 to 260.
    ASSERT_EQ(dhcp_add_option_string(m.opt(), big), 257);   // END now 260
    EXPECT_EQ(dhcp_end_option(m.opt()), 260);
    uint8_t o[2 + 45] = {15, 45};
    // A copy of the whole area shows that a refused option writes nothing, not even a part of
    // itself.
    std::vector<uint8_t> before(m.opt(), m.opt() + DHCP_OPT_LEN);
    EXPECT_EQ(dhcp_add_option_string(m.opt(), o), 0);   // 260 + 45 = 305
    EXPECT_EQ(std::vector<uint8_t>(m.opt(), m.opt() + DHCP_OPT_LEN), before);
    o[1] = 44;
    // The limit counts the value's length but not the two bytes in front of it: 260 + 44 = 304
    // passes, and END lands at 260 + 46 = 306.
    EXPECT_EQ(dhcp_add_option_string(m.opt(), o), 46);   // 304: fits, END at 306
    EXPECT_EQ(dhcp_end_option(m.opt()), 306);
    // The 240 bytes before the options and the END byte itself make up the 241.
    EXPECT_EQ(dhcp_message_length(m.b), 306 + 241);
}

TEST(DhcpHeader, OpCodesAndCookie)
{
    Msg m;
    // The first byte tells the direction: 1 for messages a client sends, 2 for those of a server.
    for (int t : {DHCPDISCOVER, DHCPREQUEST, DHCPDECLINE, DHCPRELEASE, DHCPINFORM}) {
        dhcp_init_header(m.b, t);
        EXPECT_EQ(m.b[0], 1) << t;
    }
    for (int t : {DHCPOFFER, DHCPACK, DHCPNAK}) {
        dhcp_init_header(m.b, t);
        EXPECT_EQ(m.b[0], 2) << t;
    }
    EXPECT_EQ(m.b[1], 1);
    EXPECT_EQ(m.b[2], 6);
    EXPECT_EQ(get_be32(m.b + DHCP_COOKIE_OFF), DHCP_MAGIC);
    // 240 + 3 + 1. The buffer was initialised eight times by now, so the length also shows that
    // initialising starts the options over and does not append.
    EXPECT_EQ(dhcp_message_length(m.b), 244);   // option 53 and END
}

TEST(DhcpHeader, VendorClassAskingForBroadcast)
{
    // Only the exact text "MSFT 98" sets the broadcast flag; "MSFT 988" checks that a longer class
    // with the same beginning does not.
    for (const char *v : {"MSFT 98", "MSFT 5.0", "MSFT 988"}) {
        Msg m;
        dhcp_init_header(m.b, DHCPDISCOVER);
        uint8_t o[2 + 16] = {DHCP_VENDOR, (uint8_t)std::strlen(v)};
        std::memcpy(o + 2, v, std::strlen(v));
        dhcp_add_option_string(m.opt(), o);
        dhcp_vendor_broadcast(m.b);
        bool want = std::strcmp(v, "MSFT 98") == 0;
        EXPECT_EQ((get_be16(m.b + DHCP_F_FLAGS) & DHCP_FLAG_BROADCAST) != 0, want) << v;
    }
}

// ---- frames

std::vector<uint8_t> frame_of(const Msg &m, int dport = 68)
{
    // The buffer starts at full frame size for the builder and is then cut to the length it
    // returns, so that size() is the real frame length.
    std::vector<uint8_t> f(DHCP_FRAME_SIZE);
    int n = dhcp_build_frame(m.b, inet_addr("10.77.0.1"), 67, inet_addr("255.255.255.255"), dport, f.data());
    f.resize((size_t)n);
    return f;
}

Msg offer()
{
    Msg m;
    dhcp_init_header(m.b, DHCPOFFER);
    // A recognisable transaction id, which the acceptance test looks for in the copied message.
    put_be32(m.b + DHCP_F_XID, 0x12345678);
    dhcp_add_simple_option(m.opt(), DHCP_SERVER_ID, inet_addr("10.77.0.1"));
    return m;
}

TEST(DhcpFrame, BuiltFrameIsAccepted)
{
    Msg m = offer();
    auto f = frame_of(m);
    // The 28 bytes are 20 of IP header and 8 of UDP header.
    EXPECT_EQ(f.size(), (size_t)dhcp_message_length(m.b) + 28);
    // Summing a header together with its own correct checksum gives 0.
    EXPECT_EQ(checksum(f.data(), 20), 0);   // IP header checksum
    Msg out;
    const char *why = nullptr;
    EXPECT_EQ(dhcp_check_frame(f.data(), f.size(), 1, out.b, &why), dhcp_message_length(m.b)) << why;
    EXPECT_EQ(get_be32(out.b + DHCP_F_XID), 0x12345678u);
}

// The UDP checksum field of a sender whose card finishes the sum holds the
// pseudo-header's sum alone.
TEST(DhcpFrame, PseudoHeaderOnlyChecksumIsAccepted)
{
    Msg m = offer();
    auto f = frame_of(m);
    uint8_t pseudo[12];
    // The two addresses lie side by side at offset 12 of the IP header, and the UDP length is at
    // 24, its checksum at 26.
    std::memcpy(pseudo, f.data() + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = 17;
    std::memcpy(pseudo + 10, f.data() + 24, 2);
    put_be16(f.data() + 26, checksum_err(pseudo, 12));
    Msg out;
    EXPECT_GT(dhcp_check_frame(f.data(), f.size(), 1, out.b, nullptr), 0);
    // One more than the partial sum matches neither accepted form, so the frame is refused.
    put_be16(f.data() + 26, (uint16_t)(checksum_err(pseudo, 12) + 1));
    const char *why = nullptr;
    EXPECT_EQ(dhcp_check_frame(f.data(), f.size(), 1, out.b, &why), -2);
    EXPECT_STREQ(why, "Packet with bad UDP partial checksum received, ignoring");
    // Not computed yet by the kernel: not checked.
    EXPECT_GT(dhcp_check_frame(f.data(), f.size(), 0, out.b, nullptr), 0);
}

struct BadFrame {
    const char *name;
    // A plain function pointer, which the lambdas in the table convert to because they capture
    // nothing.
    void (*spoil)(std::vector<uint8_t> &f);
    const char *why;
};

void refresh_ip_sum(std::vector<uint8_t> &f)
{
    // The field is part of the summed header, so it must be zero while the new sum is computed.
    put_be16(f.data() + 10, 0);
    put_be16(f.data() + 10, checksum(f.data(), 20));
}

// Each entry damages a good offer so that the named reason is the one reported. The protocol and
// header length rows renew the IP sum, while ip_sum changes byte 8 and leaves the sum stale. Byte
// 40 belongs to the UDP payload, so flipping it leaves the IP header intact. Cutting off one byte
// makes the IP total length larger than what was received. A UDP checksum of 0 means none was
// sent, which lets the magic row get past that check.
const BadFrame k_bad[] = {
    {"short", [](std::vector<uint8_t> &f) { f.resize(27); }, "Packet is too short, ignoring"},
    {"oversized", [](std::vector<uint8_t> &f) { f.resize(f.size() - 1); }, "Oversized packet, ignoring"},
    {"tcp",
     [](std::vector<uint8_t> &f) {
         f[9] = 6;
         refresh_ip_sum(f);
     },
     "Unrelated/bogus packet, ignoring"},
    {"ip_options",
     [](std::vector<uint8_t> &f) {
         f[0] = 0x46;
         refresh_ip_sum(f);
     },
     "Unrelated/bogus packet, ignoring"},
    {"port_67", [](std::vector<uint8_t> &f) { put_be16(f.data() + 22, 67); }, "Unrelated/bogus packet, ignoring"},
    {"udp_length", [](std::vector<uint8_t> &f) { put_be16(f.data() + 24, 100); }, "Unrelated/bogus packet, ignoring"},
    {"ip_sum", [](std::vector<uint8_t> &f) { f[8] = 63; }, "Bad IP header checksum, ignoring"},
    {"udp_sum", [](std::vector<uint8_t> &f) { f[40] ^= 1; }, "Packet with bad UDP partial checksum received, ignoring"},
    {"magic",
     [](std::vector<uint8_t> &f) {
         f[28 + DHCP_COOKIE_OFF] ^= 1;
         put_be16(f.data() + 26, 0);   // no UDP checksum
     },
     "Packet with bad magic, ignoring"},
};

class BadFrames : public ::testing::TestWithParam<BadFrame> {};

TEST_P(BadFrames, AreRejectedWithTheirReason)
{
    Msg m = offer();
    auto f = frame_of(m);
    GetParam().spoil(f);
    Msg out;
    const char *why = nullptr;
    // The code is -2 for every row, so only the text in why tells the reasons apart.
    EXPECT_EQ(dhcp_check_frame(f.data(), f.size(), 1, out.b, &why), -2);
    EXPECT_STREQ(why, GetParam().why);
}

INSTANTIATE_TEST_SUITE_P(Table, BadFrames, ::testing::ValuesIn(k_bad),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
