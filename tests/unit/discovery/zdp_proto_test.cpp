// The ZDP datagram: checksums against an independent computation, the
// header checks, the extension filters and the "ip" choice, as tables.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "devmgmt/zdp_proto.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the high byte first, so 0x0102 becomes 01 02 whatever the host's byte order.
void be16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void be32(Bytes &b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}
// Overwrites four bytes in place and does not grow the vector, so b must already hold at + 4
// bytes. request() uses it to patch the checksum in once the sum is known.
void set_be32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A request as a client builds it, the checksum computed here with zlib or
// by summing words (constant in the field first).
Bytes request(const std::string &json, const Bytes &ext = {}, uint8_t version = 2, uint16_t opcode = 1,
              uint8_t flags = 0x01)
{
    Bytes b{version, 0};
    be16(b, opcode);
    // The length counts what follows the 16 header bytes: the JSON, its closing zero and the
    // extension. For "{}" with no extension it is 2 + 1 + 0 = 3.
    be16(b, static_cast<uint16_t>(json.size() + 1 + ext.size()));
    b.push_back(flags);
    b.push_back(0);
    be32(b, 0x01020304);
    // This constant holds bytes 12 to 15 while the sum is taken. Change it and every checksum
    // built here differs.
    be32(b, 0x5A445032);
    b.insert(b.end(), json.begin(), json.end());
    b.push_back(0);
    b.insert(b.end(), ext.begin(), ext.end());
    uint32_t sum = 0;
    if (version == 2) {
        sum = static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
    } else {
        // Only whole big-endian words are added, so a tail of one to three bytes never enters the
        // sum, and the unsigned total wraps on overflow.
        for (size_t i = 0; i + 4 <= b.size(); i += 4)
            sum += static_cast<uint32_t>(b[i]) << 24 | b[i + 1] << 16 | b[i + 2] << 8 | b[i + 3];
    }
    set_be32(b, 12, sum);
    return b;
}

// Builds a 12-byte block header followed by the entries, each a type byte, a two-byte length and
// the value. The defaults give an acceptable block; the last parameters exist so a test can spoil
// the version or the magic.
Bytes ext_block(const std::vector<std::pair<uint8_t, Bytes>> &entries, uint8_t delay = 0, uint8_t flags = 0,
                uint8_t version = 1, uint8_t m1 = 0x07, uint8_t m2 = 0xE7)
{
    Bytes body;
    for (auto &[t, v] : entries) {
        body.push_back(t);
        be16(body, static_cast<uint16_t>(v.size()));
        body.insert(body.end(), v.begin(), v.end());
    }
    // The magic sits at 1 and 2, the version at 3, the delay at 6 and the flags at 7. The entries'
    // total length follows at 10 and 11.
    Bytes b{0, m1, m2, version, 0, 0, delay, flags, 0, 0};
    be16(b, static_cast<uint16_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

const uint8_t kMac[6] = {0x02, 0x4F, 0x52, 0x56, 0x41, 0x01};
constexpr uint32_t kIp = 0x0A4D0002;   // 10.77.0.2

ZdpDevice device(int ignore = 0)
{
    ZdpDevice d{};
    d.ip = kIp;
    std::memcpy(d.mac, kMac, 6);
    d.ignore_ext = ignore;
    return d;
}

Bytes ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }
// Takes a by value, so the caller's bytes stay as they were.
Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(ZdpProto, ChecksumsMatchZlibAndWordSums)
{
    Bytes v2 = request(R"({"method":"discovery"})");
    // The datagram now holds the finished checksum in bytes 12 to 15, yet the result must equal
    // the sum taken with the constant there. zdp_checksum therefore has to count the field as the
    // constant, not as received.
    EXPECT_EQ(zdp_checksum(v2.data(), v2.size(), 2),
              static_cast<uint32_t>(v2[12]) << 24 | v2[13] << 16 | v2[14] << 8 | v2[15]);
    // An odd tail is left out of the word sum.
    Bytes v1 = request(R"({"ab":1})", {}, 1);
    // Guards the premise: 16 header bytes, 8 of JSON and the zero make 25, which leaves one byte
    // over.
    ASSERT_NE(v1.size() % 4, 0u);
    EXPECT_EQ(zdp_check_request(v1.data(), v1.size(), nullptr), ZDP_CHECK_OK);
    EXPECT_EQ(zdp_checksum(v2.data(), v2.size(), 3), 0u);
}

TEST(ZdpProto, HeaderChecks)
{
    struct Case {
        const char *name;
        int want;
        // Edits a valid datagram without renewing its checksum, so a case that expects another
        // code also proves that its check comes before the checksum. In "too big" the length
        // becomes 0x0FF1 = 4081, 4097 with the header, and that must win over "truncated".
        void (*edit)(Bytes &);
    } cases[] = {
        {"valid", ZDP_CHECK_OK, [](Bytes &) {}},
        {"short", ZDP_CHECK_SHORT, [](Bytes &b) { b.resize(15); }},
        {"too big", ZDP_CHECK_TOO_BIG, [](Bytes &b) { b[4] = 0x0F; b[5] = 0xF1; }},
        {"truncated", ZDP_CHECK_TRUNCATED, [](Bytes &b) { b.pop_back(); }},
        {"version 0", ZDP_CHECK_VERSION, [](Bytes &b) { b[0] = 4; }},
        {"reserved", ZDP_CHECK_RESERVED, [](Bytes &b) { b[1] = 1; }},
        {"version 3", ZDP_CHECK_SILENT, [](Bytes &b) { b[0] = 3; }},
        {"checksum", ZDP_CHECK_CHECKSUM, [](Bytes &b) { b[15] ^= 1; }},
        {"payload bit", ZDP_CHECK_CHECKSUM, [](Bytes &b) { b[17] ^= 1; }},
    };
    for (auto &c : cases) {
        Bytes b = request(R"({"method":"discovery"})");
        c.edit(b);
        EXPECT_EQ(zdp_check_request(b.data(), b.size(), nullptr), c.want) << c.name;
    }
    // 0x22 is the flag value replies carry. The checksum is right here, so only the flags can
    // cause the refusal.
    Bytes reply_flags = request("{}", {}, 2, 1, 0x22);
    EXPECT_EQ(zdp_check_request(reply_flags.data(), reply_flags.size(), nullptr), ZDP_CHECK_FLAG);
    // Version 1 with a correct sum passes the checks (the listener then
    // refuses to answer it).
    Bytes v1 = request("{}", {}, 1, 2);
    EXPECT_EQ(zdp_check_request(v1.data(), v1.size(), nullptr), ZDP_CHECK_OK);
    // A CRC that is right for version 2 does not hold once the byte says 1.
    Bytes swapped = request("{}");
    swapped[0] = 1;
    EXPECT_EQ(zdp_check_request(swapped.data(), swapped.size(), nullptr), ZDP_CHECK_CHECKSUM);
}

TEST(ZdpProto, DelayByte)
{
    // The byte counts steps of 100 ms from 1 to 50. Zero and anything above 50 fall back to 200
    // ms.
    const struct {
        uint8_t b;
        uint32_t ms;
    } cases[] = {{0, 200}, {1, 100}, {2, 200}, {10, 1000}, {50, 5000}, {51, 200}, {255, 200}};
    for (auto &c : cases)
        EXPECT_EQ(zdp_delay_of_byte(c.b), c.ms) << int(c.b);
}

TEST(ZdpProto, ExtensionFilters)
{
    Bytes mac(kMac, kMac + 6), other_mac{2, 0, 0, 0, 0, 9};
    // The 31- and 33-byte bitmaps are all ones, so they would match any address if the length of
    // exactly 32 were not enforced.
    Bytes bitmap(32, 0), bitmap31(31, 0xff), bitmap33(33, 0xff);
    bitmap[0] = 0x20;   // bit number 2: the last octet of 10.77.0.2
    Bytes bitmap_miss(32, 0);
    // Bits count from the top of each byte, so 0x20 is number 2 and 0x10 is number 3, which stands
    // for 10.77.0.3.
    bitmap_miss[0] = 0x10;
    struct Case {
        const char *name;
        std::vector<std::pair<uint8_t, Bytes>> entries;
        // 0x40 asks for an immediate answer, but a matching suppression entry overrides it. In
        // "type 0 stops" the walk ends early and the bit no longer counts either, so the answer is
        // delayed.
        uint8_t flags;
        int want;
    } cases[] = {
        {"no entries", {}, 0, ZDP_ANSWER_DELAY},
        {"no-delay bit", {}, 0x40, ZDP_ANSWER_NOW},
        {"unicast bit only", {}, 0x80, ZDP_ANSWER_DELAY},
        {"mac listed", {{1, cat(other_mac, mac)}}, 0, ZDP_ANSWER_NOW},
        {"mac not listed", {{1, other_mac}}, 0, ZDP_ANSWER_DELAY},
        {"mac list of 7 bytes", {{1, cat(mac, {1})}}, 0, ZDP_ANSWER_DELAY},
        {"ip listed", {{2, cat(ip(10, 77, 0, 9), ip(10, 77, 0, 2))}}, 0, ZDP_ANSWER_NONE},
        {"ip not listed", {{2, ip(10, 77, 0, 9)}}, 0, ZDP_ANSWER_DELAY},
        {"ip list of 5 bytes", {{2, cat(ip(10, 77, 0, 2), {0})}}, 0, ZDP_ANSWER_DELAY},
        {"mac and ip: suppression wins", {{1, mac}, {2, ip(10, 77, 0, 2)}}, 0x40, ZDP_ANSWER_NONE},
        {"range16 base", {{3, ip(10, 77, 0, 2)}}, 0, ZDP_ANSWER_NONE},
        {"range16 offset", {{3, cat(ip(10, 77, 0, 0), {0, 1, 0, 2})}}, 0, ZDP_ANSWER_NONE},
        {"range16 miss", {{3, cat(ip(10, 77, 0, 0), {0, 1, 0, 3})}}, 0, ZDP_ANSWER_DELAY},
        {"range16 odd", {{3, cat(ip(10, 77, 0, 0), {0, 2, 0})}}, 0, ZDP_ANSWER_DELAY},
        {"range16 short", {{3, {10, 77, 0}}}, 0, ZDP_ANSWER_DELAY},
        {"range8 offset", {{4, cat(ip(10, 77, 0, 1), {5, 1})}}, 0, ZDP_ANSWER_NONE},
        {"range8 miss", {{4, cat(ip(10, 77, 0, 1), {5})}}, 0, ZDP_ANSWER_DELAY},
        {"bitmap hit", {{5, bitmap}}, 0, ZDP_ANSWER_NONE},
        {"bitmap miss", {{5, bitmap_miss}}, 0x40, ZDP_ANSWER_NOW},
        {"bitmap of 31", {{5, bitmap31}}, 0, ZDP_ANSWER_DELAY},
        {"bitmap of 33", {{5, bitmap33}}, 0, ZDP_ANSWER_DELAY},
        {"unknown type skipped", {{9, {1, 2, 3}}, {2, ip(10, 77, 0, 2)}}, 0, ZDP_ANSWER_NONE},
        {"type 0 stops", {{0, {}}, {2, ip(10, 77, 0, 2)}}, 0x40, ZDP_ANSWER_DELAY},
        {"type 25 stops", {{25, {}}, {2, ip(10, 77, 0, 2)}}, 0, ZDP_ANSWER_DELAY},
    };
    ZdpDevice dev = device();
    for (auto &c : cases) {
        Bytes e = ext_block(c.entries, 0, c.flags);
        uint32_t delay = 200;
        EXPECT_EQ(zdp_eval_extension(e.data(), e.size(), &dev, &delay), c.want) << c.name;
    }
}

TEST(ZdpProto, ExtensionBlockRefusals)
{
    ZdpDevice dev = device();
    // The untouched block suppresses the answer and its delay byte 7 gives 700 ms. This shows that
    // the cases below are refused because of their one change.
    Bytes hit = ext_block({{2, ip(10, 77, 0, 2)}}, 7);
    uint32_t delay = 200;
    ASSERT_EQ(zdp_eval_extension(hit.data(), hit.size(), &dev, &delay), ZDP_ANSWER_NONE);
    EXPECT_EQ(delay, 700u);
    struct Case {
        const char *name;
        Bytes block;
        int ignore;
    } cases[] = {
        {"fewer than 12 bytes", Bytes(hit.begin(), hit.begin() + 11), 0},
        {"address just changed", hit, 1},
        {"entries longer than received", Bytes(hit.begin(), hit.end() - 1), 0},
        {"version 2", ext_block({{2, ip(10, 77, 0, 2)}}, 7, 0, 2), 0},
        {"magic", ext_block({{2, ip(10, 77, 0, 2)}}, 7, 0, 1, 0x07, 0xE8), 0},
    };
    for (auto &c : cases) {
        ZdpDevice d = device(c.ignore);
        // 300 is neither the default 200 nor the block's 700, so a refused block that still wrote
        // the delay would show.
        uint32_t keep = 300;
        EXPECT_EQ(zdp_eval_extension(c.block.data(), c.block.size(), &d, &keep), ZDP_ANSWER_DELAY) << c.name;
        EXPECT_EQ(keep, 300u) << c.name;
    }
    // An entry that overruns the block it announces.
    Bytes over = ext_block({{2, ip(10, 77, 0, 2)}});
    // Byte 14 is the low half of the entry's length, after the 12 header bytes, the type at 12 and
    // the high half at 13. The block's own length still fits.
    over[14] = 9;   // the entry's length says 9, 4 bytes follow
    EXPECT_EQ(zdp_eval_extension(over.data(), over.size(), &dev, &delay), ZDP_ANSWER_DELAY);
}

TEST(ZdpProto, ReplyHeader)
{
    // All flag bits are set so that the reply shows which ones survive.
    Bytes req = request("{}", {}, 2, 1, 0xFF);
    ZdpHeader h{};
    ASSERT_EQ(zdp_header_read(req.data(), req.size(), &h), 0);
    uint8_t out[ZDP_PKT_MAX];
    const char text[] = R"({"error_code":0})";
    // The text goes in without its closing zero, unlike the JSON of a request, and the length
    // checked below excludes it too.
    ASSERT_EQ(zdp_reply_header(&h, reinterpret_cast<const uint8_t *>(text), sizeof text - 1, out, sizeof out), 0);
    ZdpHeader r{};
    ASSERT_EQ(zdp_header_read(out, sizeof out, &r), 0);
    EXPECT_EQ(r.version, 2);
    EXPECT_EQ(r.opcode, 1);
    EXPECT_EQ(r.length, sizeof text - 1);
    // The mask clears 0x13 and the reply bits are then set: 0xFF gives 0xEC, then 0xEE.
    EXPECT_EQ(r.flags, (0xFF & 0xEC) | 0x22);
    EXPECT_EQ(r.flag2, 1);
    EXPECT_EQ(r.serial, 0x01020304u);
    EXPECT_EQ(r.checksum, zdp_checksum(out, ZDP_HDR_LEN + r.length, 2));
    EXPECT_EQ(std::memcmp(out + 16, text, sizeof text - 1), 0);
    Bytes flags1 = request("{}");
    ASSERT_EQ(zdp_header_read(flags1.data(), flags1.size(), &h), 0);
    ASSERT_EQ(zdp_reply_header(&h, nullptr, 0, out, sizeof out), 0);
    // An ordinary request's 0x01 is masked away, leaving only the reply bits.
    EXPECT_EQ(out[6], 0x22);
    EXPECT_EQ(zdp_reply_header(&h, nullptr, ZDP_TEXT_MAX + 1, out, sizeof out), -1);
}

TEST(ZdpProto, IpChoice)
{
    const uint32_t peer_ap = 0xC0A8BF05, peer_lan = 0x0A4D0001;
    struct Case {
        const char *name;
        int softap;
        uint32_t peer;
        int ether, wlan, link;
        int rc;
        uint32_t ip;
    } cases[] = {
        {"wired link", 0, peer_lan, 1, 0, 1, 0, kIp},
        {"wifi link", 0, peer_lan, 0, 1, 1, 0, kIp},
        {"link but no address yet", 0, peer_lan, 1, 0, 2, -1, 0},
        {"no link", 0, peer_lan, 0, 0, 0, -1, 0},
        {"soft AP, its peer, no link", 1, peer_ap, 0, 0, 0, 0, 0xC0A8BF01},
        {"soft AP, peer elsewhere", 1, peer_lan, 0, 0, 0, -1, 0},
        {"soft AP while a link is up", 1, peer_ap, 1, 0, 1, 0, kIp},
        {"no soft AP, soft-AP peer", 0, peer_ap, 0, 0, 0, -1, 0},
    };
    for (auto &c : cases) {
        uint32_t out = 0;
        EXPECT_EQ(zdp_choose_ip(c.softap, c.peer, c.ether, c.wlan, c.link, kIp, &out), c.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(out, c.ip) << c.name;
        }
    }
}
