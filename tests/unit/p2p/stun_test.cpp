// The STUN codec against hand-made messages: what an answer must look like
// to yield the camera's public address, and what is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/sslapi/sslapi.h"
#include "streaming/p2p/stun.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One attribute as message() writes it. The value goes out byte for byte with no padding, so a
// 3-byte value leaves the next attribute on an odd offset. A `declared` of 0 or more replaces the
// length field while the value keeps its real size.
struct Attr {
    uint16_t type;
    Bytes value;
    int declared = -1;   // length field when it should lie
};

// Appends the high octet first, the network order of STUN: 0x0111 becomes 01 11.
void be16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// Builds the 8-byte address value: a zero octet, the family, the port, then the address in two
// halves. 0xC0000207 goes out as C0 00 02 07, which is 192.0.2.7.
Bytes addr_value(uint8_t family, uint16_t port, uint32_t ip)
{
    Bytes v{0, family};
    be16(v, port);
    be16(v, static_cast<uint16_t>(ip >> 16));
    be16(v, static_cast<uint16_t>(ip));
    return v;
}

// type, then a length that counts the attributes (or `length` when >= 0),
// a transaction id starting with `id0`, the attributes, `trailer` bytes.
Bytes message(uint16_t type, uint8_t id0, const std::vector<Attr> &attrs, int length = -1, size_t trailer = 0)
{
    Bytes body;
    for (const Attr &a : attrs) {
        be16(body, a.type);
        // A declared 12 over an 8-byte value makes the attribute claim 4 bytes that the message
        // does not have.
        be16(body, static_cast<uint16_t>(a.declared >= 0 ? a.declared : static_cast<int>(a.value.size())));
        body.insert(body.end(), a.value.begin(), a.value.end());
    }
    // The trailer joins the body before the length is taken, so the header counts it unless
    // `length` overrides it. Stray bytes are then the only thing wrong with such a message.
    body.insert(body.end(), trailer, 0);
    Bytes m;
    be16(m, type);
    be16(m, static_cast<uint16_t>(length >= 0 ? length : static_cast<int>(body.size())));
    m.push_back(id0);
    // Fills the other 15 id octets with 0xA1 to 0xAF. Only `id0` differs between messages, so it
    // alone decides whether the id counts as ours.
    for (int i = 1; i < 16; i++)
        m.push_back(static_cast<uint8_t>(0xA0 + i));
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// Takes 12 bytes on the wire, 4 of header and 8 of value. The header lengths 13 and 11 among the
// bad cases are one off from that.
const Attr k_mapped{STUN_ATTR_MAPPED_ADDRESS, addr_value(1, 40000, 0xC0000207)};

// Turns the parse result into one comparable string. "refused" stands for any nonzero return,
// while "unchanged" would show a parse that reported success without writing any text.
std::string mapped_of(const Bytes &m)
{
    char text[32] = "unchanged";
    if (stun_parse_mapped_address(m.data(), m.size(), text, sizeof text) != 0)
        return "refused";
    return text;
}

TEST(StunRequest, IsTheClassicTwentyEightByteBindingRequest)
{
    uint8_t a[64], b[64];
    // 20 bytes of header plus one 8-byte CHANGE-REQUEST attribute.
    ASSERT_EQ(stun_make_binding_request(a, sizeof a), 28);
    ASSERT_EQ(stun_make_binding_request(b, sizeof b), 28);
    // Message type 1 and body length 8. The length leaves out the 20-byte header.
    const uint8_t head[4] = {0x00, 0x01, 0x00, 0x08};
    const uint8_t change[8] = {0x00, 0x03, 0x00, 0x04, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(a, head, 4), 0);
    EXPECT_EQ(a[4], 1) << "the answer is matched by this first octet";
    EXPECT_EQ(std::memcmp(a + 20, change, 8), 0);
    // Octet 4 is fixed at 1, so only the other 15 octets of the id can differ from one request to
    // the next.
    EXPECT_NE(std::memcmp(a + 5, b + 5, 15), 0) << "transaction ids repeat";
    // One byte less than the request needs is an error, not a shortened request.
    EXPECT_EQ(stun_make_binding_request(a, 27), -1);
    // What the camera sends, it must be able to read back.
    StunMessage m;
    ASSERT_EQ(stun_parse_message(a, 28, &m, 0), 1);
    EXPECT_EQ(m.hdr.msg_type, STUN_BINDING_REQUEST);
    EXPECT_TRUE(m.has_change_request);
    EXPECT_FALSE(m.has_mapped_address);
}

TEST(StunAnswer, MappedAddressBecomesText)
{
    EXPECT_EQ(mapped_of(message(0x0101, 1, {k_mapped})), "192.0.2.7:40000");
    // What a classic server (coturn among them) adds around it is read past.
    EXPECT_EQ(mapped_of(message(0x0101, 1,
                                {{STUN_ATTR_SOURCE_ADDRESS, addr_value(1, 3478, 0xCB007101)},
                                 {STUN_ATTR_CHANGED_ADDRESS, addr_value(1, 3479, 0xCB007102)},
                                 k_mapped,
                                 {STUN_ATTR_SERVER_NAME, Bytes{'N', 'o', 'n', 'e', 0, 0, 0, 0}},
                                 {0x802b, Bytes{0, 1, 2}},
                                 {STUN_ATTR_XOR_MAPPED_ADDRESS, addr_value(1, 1, 0x01020304)}})),
              "192.0.2.7:40000");
    // Short texts fit exactly or are refused.
    char small[16];
    // The text has 15 characters, so with its terminator it fills the 16 bytes of `small` exactly.
    // A size of 15 leaves no room for the terminator and is refused.
    Bytes m = message(0x0101, 1, {k_mapped});
    EXPECT_EQ(stun_parse_mapped_address(m.data(), m.size(), small, sizeof small), 0);
    EXPECT_EQ(std::string(small), "192.0.2.7:40000");
    EXPECT_EQ(stun_parse_mapped_address(m.data(), m.size(), small, 15), -1);
}

struct BadCase {
    const char *name;
    Bytes msg;
};

TEST(StunAnswer, MalformedOrForeignAnswersYieldNoAddress)
{
    // 32 bytes in all. The first case keeps 19 of them, one short of the 20-byte header.
    Bytes ok = message(0x0101, 1, {k_mapped});
    // Many cases put the good k_mapped first and the bad attribute after it, so a parser that
    // stopped at the first address would wrongly accept them. The cases with 2 and 3 trailing
    // bytes have a matching header length, but what is left cannot hold a 4-byte attribute header.
    std::vector<BadCase> cases = {
        {"shorter than a header", Bytes(ok.begin(), ok.begin() + 19)},
        {"header length one too many", message(0x0101, 1, {k_mapped}, 13)},
        {"header length one too few", message(0x0101, 1, {k_mapped}, 11)},
        {"attribute longer than the message", message(0x0101, 1, {{1, addr_value(1, 1, 1), 12}})},
        {"stray bytes after the last attribute", message(0x0101, 1, {k_mapped}, -1, 2)},
        {"address of 12 bytes", message(0x0101, 1, {{1, Bytes(12, 1)}})},
        {"IPv6 family", message(0x0101, 1, {{1, addr_value(2, 1, 1)}})},
        {"unknown family", message(0x0101, 1, {{1, addr_value(7, 1, 1)}})},
        {"transaction id not from us", message(0x0101, 2, {k_mapped})},
        {"required attribute unknown to classic STUN (0x0020)",
         message(0x0101, 1, {k_mapped, {0x0020, addr_value(1, 5, 5)}})},
        {"only an XOR-MAPPED-ADDRESS", message(0x0101, 1, {{STUN_ATTR_XOR_MAPPED_ADDRESS, addr_value(1, 9, 9)}})},
        {"no address at all", message(0x0101, 1, {})},
        {"CHANGE-REQUEST of 8 bytes", message(0x0101, 1, {k_mapped, {3, Bytes(8, 0)}})},
        {"MESSAGE-INTEGRITY of 16 bytes", message(0x0101, 1, {k_mapped, {8, Bytes(16, 0)}})},
        {"USERNAME of 5 bytes", message(0x0101, 1, {k_mapped, {6, Bytes(5, 'u')}})},
        {"USERNAME of 256 bytes", message(0x0101, 1, {k_mapped, {6, Bytes(256, 'u')}})},
        {"ERROR-CODE shorter than its class and number", message(0x0111, 1, {k_mapped, {9, Bytes(2, 0)}})},
        {"ERROR-CODE of 262 bytes", message(0x0111, 1, {k_mapped, {9, Bytes(262, 0)}})},
        {"UNKNOWN-ATTRIBUTES of 6 bytes", message(0x0101, 1, {k_mapped, {10, Bytes(6, 0)}})},
        {"UNKNOWN-ATTRIBUTES of 20 bytes", message(0x0101, 1, {k_mapped, {10, Bytes(20, 0)}})},
        {"attribute header cut off", message(0x0101, 1, {k_mapped}, -1, 3)},
    };
    for (const BadCase &c : cases)
        EXPECT_EQ(mapped_of(c.msg), "refused") << c.name;
}

TEST(StunParse, OversizedFieldsStayInsideTheRecord)
{
    // 257 reason bytes and 8 unknown types are accepted by the wire rules;
    // the record keeps 256 and 4 of them and nothing beyond.
    Bytes err{0, 0, 4, 20};
    // Four leading octets and 257 reason bytes make 261, the longest value below the 262 that the
    // bad cases refuse. It is no multiple of 4, and the next attribute follows it directly.
    err.insert(err.end(), 257, 'r');
    Bytes unknown;
    for (uint16_t t = 1; t <= 8; t++)
        be16(unknown, static_cast<uint16_t>(0x7000 + t));
    Bytes m = message(0x0111, 1, {k_mapped, {9, err}, {10, unknown}});
    StunMessage msg;
    // The nonzero fill means that the class, number and counts checked below can only match if the
    // parse wrote them.
    std::memset(&msg, 0x5A, sizeof msg);
    ASSERT_EQ(stun_parse_message(m.data(), m.size(), &msg, 0), 1);
    EXPECT_EQ(msg.error_code.error_class, 4);
    EXPECT_EQ(msg.error_code.number, 20);
    EXPECT_EQ(msg.error_code.size, 256);
    EXPECT_EQ(msg.unknown_attributes.count, 4);
    // Of 0x7001 to 0x7008 the first four are kept, so the last slot holds 0x7004.
    EXPECT_EQ(msg.unknown_attributes.types[3], 0x7004);
    EXPECT_TRUE(msg.has_mapped_address);
}

TEST(StunEncode, RoundTripsEveryAttributeInOrder)
{
    // Zeroing clears every has_ flag, so only the attributes switched on below are encoded.
    StunMessage m{};
    m.hdr.msg_type = STUN_BINDING_RESPONSE;
    m.hdr.id[0] = 1;
    m.hdr.id[15] = 0xEE;
    // Family 1 with port and address as plain numbers. Each address below carries its attribute's
    // number in the port and in the last octet, so two swapped fields would show: 0x0A000002 with
    // port 2 belongs to type 2.
    auto a4 = [](uint16_t port, uint32_t ip) { return StunAddress4{0, 1, port, ip}; };
    m.has_mapped_address = 1, m.mapped_address = a4(1, 0x0A000001);
    m.has_response_address = 1, m.response_address = a4(2, 0x0A000002);
    m.has_change_request = 1, m.change_request = 6;
    m.has_source_address = 1, m.source_address = a4(4, 0x0A000004);
    m.has_changed_address = 1, m.changed_address = a4(5, 0x0A000005);
    m.has_username = 1, std::memcpy(m.username.value, "user", 4), m.username.size = 4;
    m.has_password = 1, std::memcpy(m.password.value, "passpass", 8), m.password.size = 8;
    m.has_error_code = 1, m.error_code.error_class = 4, m.error_code.number = 1;
    std::memcpy(m.error_code.reason, "Bad!", 4), m.error_code.size = 4;
    m.has_unknown_attributes = 1, m.unknown_attributes.count = 3;
    m.unknown_attributes.types[0] = 0x11, m.unknown_attributes.types[1] = 0x12, m.unknown_attributes.types[2] = 0x13;
    m.has_reflected_from = 1, m.reflected_from = a4(11, 0x0A00000B);
    m.has_xor_mapped_address = 1, m.xor_mapped_address = a4(0x20, 0x0A000020);
    // Adds an attribute of its own, 0x0021 in the expected order, next to the 0x8020 of the
    // address.
    m.xor_only = 1;
    m.has_server_name = 1, std::memcpy(m.server_name.value, "orva", 4), m.server_name.size = 4;
    m.has_secondary_address = 1, m.secondary_address = a4(0x50, 0x0A000050);

    uint8_t buf[512];
    int n = stunEncodeMessage(&m, buf, sizeof buf, nullptr, 0);
    ASSERT_GT(n, 20);
    // The header length covers the attributes only, so the 20 header bytes are added back.
    EXPECT_EQ((buf[2] << 8 | buf[3]) + 20, n);
    std::vector<uint16_t> order;
    // Steps from one attribute to the next by 4 plus its length. This works because the encoder
    // leaves no padding between them. Type 8 is absent from the expected list since no password
    // was given.
    for (int p = 20; p + 4 <= n; p += 4 + (buf[p + 2] << 8 | buf[p + 3]))
        order.push_back(static_cast<uint16_t>(buf[p] << 8 | buf[p + 1]));
    EXPECT_EQ(order, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 0x8020, 0x0021, 0x8022, 0x8050}));

    // Left uninitialised on purpose of the checks: the terminators that the string comparisons
    // below depend on must come from the parser.
    StunMessage back;
    ASSERT_EQ(stun_parse_message(buf, static_cast<size_t>(n), &back, 0), 1);
    EXPECT_EQ(back.hdr.id[15], 0xEE);
    EXPECT_EQ(back.response_address.addr, 0x0A000002u);
    EXPECT_EQ(back.change_request, 6u);
    EXPECT_EQ(back.changed_address.port, 5);
    EXPECT_STREQ(back.username.value, "user");
    EXPECT_STREQ(back.password.value, "passpass");
    EXPECT_EQ(back.error_code.error_class, 4);
    EXPECT_EQ(std::string(back.error_code.reason, back.error_code.size), "Bad!");
    // An odd count of unknown types is padded with the last one.
    EXPECT_EQ(back.unknown_attributes.count, 4);
    EXPECT_EQ(back.unknown_attributes.types[3], 0x13);
    EXPECT_EQ(back.reflected_from.port, 11);
    EXPECT_EQ(back.xor_mapped_address.addr, 0x0A000020u);
    EXPECT_TRUE(back.xor_only);
    EXPECT_STREQ(back.server_name.value, "orva");
    EXPECT_EQ(back.secondary_address.addr, 0x0A000050u);

    // Every buffer too small is refused, never overrun.
    for (int size = 0; size < n; size++) {
        // Eight guard bytes lie behind the size passed to the encoder, and any of them changing
        // from 0xCC reveals a write past the end.
        std::vector<uint8_t> small(static_cast<size_t>(size) + 8, 0xCC);
        EXPECT_EQ(stunEncodeMessage(&m, small.data(), static_cast<size_t>(size), nullptr, 0), 0) << size;
        for (size_t i = static_cast<size_t>(size); i < small.size(); i++)
            ASSERT_EQ(small[i], 0xCC) << "wrote past " << size;
    }
}

TEST(StunEncode, RefusesMisalignedTextsAndSignsWithAPassword)
{
    StunMessage m{};
    m.hdr.msg_type = STUN_BINDING_REQUEST;
    m.has_username = 1;
    std::memcpy(m.username.value, "abc", 3);
    // Three bytes are no multiple of 4, and the encoder returns 0 instead of padding the text.
    m.username.size = 3;
    uint8_t buf[128];
    EXPECT_EQ(stunEncodeMessage(&m, buf, sizeof buf, nullptr, 0), 0);

    // The fourth byte is the zero left by the initialiser, so the same text is now aligned and
    // accepted.
    m.username.size = 4;
    StunAtrString pw{};
    std::memcpy(pw.value, "secretpw", 8);
    pw.size = 8;
    int n = stunEncodeMessage(&m, buf, sizeof buf, &pw, 0);
    // Header, then USERNAME with 4 + 4 bytes, then MESSAGE-INTEGRITY with 4 + 20, which makes 52.
    ASSERT_EQ(n, 20 + 8 + 24);
    EXPECT_EQ(buf[n - 24], 0x00);
    EXPECT_EQ(buf[n - 23], 0x08);
    uint8_t mac[20];
    // The code covers everything before the integrity attribute, here the first 28 bytes. It is
    // recomputed over the finished buffer, so the encoder must have put the final header length in
    // place before signing.
    ASSERT_EQ(ztssl_hmac(reinterpret_cast<const unsigned char *>("secretpw"), 8, buf, static_cast<size_t>(n - 24), mac),
              0);
    EXPECT_EQ(std::memcmp(mac, buf + n - 20, 20), 0);
    StunMessage back;
    ASSERT_EQ(stun_parse_message(buf, static_cast<size_t>(n), &back, 0), 1);
    EXPECT_TRUE(back.has_message_integrity);
}

} // namespace
