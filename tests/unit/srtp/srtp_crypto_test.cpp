// The SRTP transform against RFC 3711's test vectors, and its protect /
// unprotect paths: round trips, tampering, replays and the rollover counter.
#include <gtest/gtest.h>

#include <cstring>

#include <mbedtls/md.h>

#include "streaming/srtp/srtp.h"
#include "tests/unit/srtp/srtp_test_util.h"

namespace {

// Derives session keys from a 30-byte master (16 bytes of key, then 14 of salt) and wipes them
// when the object leaves scope. A tx and an rx made from the same master model the two ends of one
// stream.
struct Keys {
    SrtpSessionKeys k{};
    // The array bound is only a hint to the reader: the parameter is a plain pointer, so the
    // caller must supply 30 readable bytes.
    Keys(const uint8_t key[30], uint32_t tag_len = SRTP_TAG_LEN)
    {
        // EXPECT and not ASSERT, because a constructor cannot use a fatal assertion; after a
        // failure the test runs on with unusable keys.
        EXPECT_EQ(srtp_derive_session_keys(key, key + 16, 16, tag_len, &k), 0);
    }
    ~Keys() { srtp_clear_session_keys(&k); }
};

// RFC 3711 appendix B.3.
TEST(SrtpKeyDerivation, EqualsRfc3711VectorB3)
{
    SrtpSessionKeys k{};
    Bytes mk = hex("E1F97A0D3E018BE0D64FA32C06DE4139");
    Bytes ms = hex("0EC675AD498AFEEBB6960B3AABE6");
    // Key and salt are passed apart, 16 and 14 bytes; 10 is the length in bytes of the 80-bit tag.
    ASSERT_EQ(srtp_derive_session_keys(mk.data(), ms.data(), 16, 10, &k), 0);
    EXPECT_EQ(to_hex(k.rtp_key, 16), "C61E7A93744F39EE10734AFE3FF7A087");
    EXPECT_EQ(to_hex(k.rtp_salt, 14), "30CBBC08863D8C85D49DB34A9AE1");
    EXPECT_EQ(to_hex(k.rtp_auth_key, 20), "CEE518CD1F5209C74600F8D3EB46D8F445A83CD5");
    // The PRF gives 16 salt bytes; the two beyond the salt are cleared.
    EXPECT_EQ(k.rtp_salt[14], 0);
    EXPECT_EQ(k.rtp_salt[15], 0);
    EXPECT_EQ(k.tag_len, 10u);
    EXPECT_EQ(k.key_len, 16u);
    // The RTCP keys come from other labels.
    EXPECT_NE(std::memcmp(k.rtcp_key, k.rtp_key, 16), 0);
    EXPECT_NE(std::memcmp(k.rtcp_auth_key, k.rtp_auth_key, 20), 0);
    srtp_clear_session_keys(&k);
    // A key_len of 0 is how the other tests recognise a key set that holds no keys.
    EXPECT_EQ(k.key_len, 0u);
}

// RFC 3711 appendix B.2: AES-CM key stream from a given offset.
TEST(SrtpAesCm, KeystreamEqualsRfc3711VectorB2)
{
    Bytes key = hex("2B7E151628AED2A6ABF7158809CF4F3C");
    // The last two bytes are zero, so the 16-bit block counter starts at 0 and the block number in
    // the table equals the counter value.
    Bytes iv = hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000");
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    ASSERT_EQ(mbedtls_aes_setkey_enc(&aes, key.data(), 128), 0);
    // Encrypting zeros yields the key stream itself. 0xff02 blocks are 1,044,512 bytes, just
    // enough to reach the last row, block 0xff01.
    Bytes ks(16 * 0xff02, 0);
    srtp_aes_cm_crypt(&aes, iv.data(), ks.data(), ks.size());
    mbedtls_aes_free(&aes);
    // The rows from 0xfeff to 0xff00 make the low counter byte overflow into the high one; a
    // counter that lost this carry would pass the first three rows and fail here.
    const struct {
        size_t block;
        const char *stream;
    } rows[] = {
        {0x0000, "E03EAD0935C95E80E166B16DD92B4EB4"}, {0x0001, "D23513162B02D0F72A43A2FE4A5F97AB"},
        {0x0002, "41E95B3BB0A2E8DD477901E4FCA894C0"}, {0xfeff, "EC8CDF7398607CB0F2D21675EA9EA1E4"},
        {0xff00, "362B7C3C6773516318A077D7FC5073AE"}, {0xff01, "6A2CC3787889374FBEB4C81B17BA6C44"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(to_hex(ks.data() + 16 * r.block, 16), r.stream) << "block " << r.block;
}

// Each call has one bad argument: a key length of 15, a tag of 21 bytes where HMAC-SHA1 gives 20,
// a null key, a null result.
TEST(SrtpDerive, RefusesBadArguments)
{
    SrtpSessionKeys k{};
    EXPECT_EQ(srtp_derive_session_keys(k_key_a, k_key_a + 16, 15, 10, &k), -1);
    EXPECT_EQ(srtp_derive_session_keys(k_key_a, k_key_a + 16, 16, 21, &k), -1);
    EXPECT_EQ(srtp_derive_session_keys(nullptr, k_key_a + 16, 16, 10, &k), -1);
    // The refused calls must leave the key set unusable, not half filled.
    EXPECT_EQ(k.key_len, 0u);
    EXPECT_EQ(srtp_derive_session_keys(k_key_a, k_key_a + 16, 16, 10, nullptr), -1);
    // The packet itself is acceptable, version 2 and 20 bytes long with 44 spare, so the refusal
    // below can only come from the empty key set.
    uint8_t pkt[64] = {0x80};
    EXPECT_EQ(srtp_rtp_protect(&k, 0, pkt, 20, sizeof pkt), -1) << "no keys, nothing protected";
}

TEST(SrtpHexDecode, Table)
{
    const struct {
        const char *text;
        int rc;
        const char *bytes;
    } cases[] = {
        {"", 0, ""},
        {"00ff", 0, "00FF"},
        {"aBcD09", 0, "ABCD09"},
        {"abc", -1, nullptr},        // odd length
        {"zz", -1, nullptr},         // not hexadecimal
        {"0g", -1, nullptr},
        {"12 4", -1, nullptr},
    };
    for (const auto &c : cases) {
        uint8_t out[128] = {};
        // The decoder takes the number of characters and gives half as many bytes, which is why
        // the result is compared over n / 2.
        size_t n = std::strlen(c.text);
        EXPECT_EQ(srtp_hex_decode(c.text, n, out), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(to_hex(out, n / 2), c.bytes);
        }
    }
    // Two characters too many, not one, keep the length even, so it is the limit that refuses the
    // text and not the odd-length rule.
    std::string big(SRTP_HEX_MAX + 2, 'a');
    uint8_t out[SRTP_HEX_MAX];
    EXPECT_EQ(srtp_hex_decode(big.c_str(), big.size(), out), -1);
    // The same text cut at exactly SRTP_HEX_MAX passes: the limit is inclusive.
    EXPECT_EQ(srtp_hex_decode(big.c_str(), SRTP_HEX_MAX, out), 0);
    EXPECT_EQ(srtp_hex_decode(nullptr, 2, out), -1);
}

// Round trips over the header forms the send path produces and a few it
// does not (CSRCs, extension): only the payload changes on the wire.
TEST(SrtpRtp, RoundTripKeepsHeaderClear)
{
    // The sizes 0, 1, 2, 15 and 16 sit around the 16-byte cipher block, where a partial last block
    // is handled; 1400 runs over many blocks.
    const struct {
        size_t payload;
        int csrcs;
        int ext;
    } forms[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {15, 0, 0}, {16, 0, 0}, {1400, 0, 0}, {100, 2, 0}, {100, 0, 3},
                 {33, 1, 1}};
    for (const auto &f : forms) {
        Keys tx(k_key_a), rx(k_key_a);
        Bytes plain = rtp_packet(4321, 0x11223344, 90000, f.payload, 7, f.csrcs, f.ext);
        Bytes buf = plain;
        // Protection works in place and appends the tag, so the buffer needs room behind the
        // packet; 32 bytes are more than the 10 used.
        buf.resize(plain.size() + 32);
        int n = srtp_rtp_protect(&tx.k, 0, buf.data(), (uint32_t)plain.size(), (uint32_t)buf.size());
        ASSERT_EQ(n, (int)plain.size() + 10);
        // Taking the header length by subtraction covers CSRCs and extension without parsing them
        // here.
        size_t hdr = plain.size() - f.payload;
        EXPECT_EQ(std::memcmp(buf.data(), plain.data(), hdr), 0) << "header stays clear";
        // Very short payloads are left out: an empty one always compares equal, and one of a byte
        // or two could meet key stream bytes that are zero and look unchanged.
        if (f.payload >= 4) {
            EXPECT_NE(std::memcmp(buf.data() + hdr, plain.data() + hdr, f.payload), 0) << "payload encrypted";
        }
        // A new state for each form, since all forms use sequence number 4321 and a shared one
        // would reject the second as a replay.
        SrtpReplayState st{};
        EXPECT_EQ(srtp_rtp_unprotect(&rx.k, &st, buf.data(), (uint32_t)n), (int)plain.size());
        // Unprotecting returns the plain length but cannot shrink the vector, so the leftover tag
        // is cut off before comparing.
        buf.resize(plain.size());
        EXPECT_EQ(buf, plain) << "payload " << f.payload << " csrcs " << f.csrcs << " ext " << f.ext;
    }
}

TEST(SrtpRtp, ProtectRefusesWhatDoesNotFit)
{
    Keys k(k_key_a);
    Bytes p = rtp_packet(1, 2, 3, 20);
    Bytes copy = p;
    // The capacity leaves 9 bytes for a 10-byte tag, one too few.
    EXPECT_EQ(srtp_rtp_protect(&k.k, 0, p.data(), (uint32_t)p.size(), (uint32_t)p.size() + 9), -1);
    EXPECT_EQ(p, copy) << "left unchanged";
    Bytes v1 = p;
    // The version is in the top two bits of the first byte: 0x80 is version 2, 0x40 version 1.
    v1[0] = 0x40;   // version 1
    EXPECT_EQ(srtp_rtp_protect(&k.k, 0, v1.data(), (uint32_t)v1.size(), 200), -1);
    Bytes cc = rtp_packet(1, 2, 3, 0, 0, 0, 0);
    // The low four bits count the CSRCs. Fifteen would make the header 12 + 15 * 4 = 72 bytes,
    // while the packet length passed below is 12.
    cc[0] |= 0x0f;  // 15 CSRCs announced, none there
    // Gives real room for a tag, so that the header check is what refuses the packet and not the
    // capacity.
    cc.resize(200);
    EXPECT_EQ(srtp_rtp_protect(&k.k, 0, cc.data(), 12, 200), -1);
}

// Any changed bit of header, payload or tag, the wrong key or a wrong
// rollover counter makes the tag fail; the packet is not decrypted then.
TEST(SrtpRtp, TagFailures)
{
    Keys tx(k_key_a);
    Bytes plain = rtp_packet(100, 0xabcdef01, 1234, 200, 3);
    Bytes prot = plain;
    prot.resize(plain.size() + 10);
    ASSERT_GT(srtp_rtp_protect(&tx.k, 0, prot.data(), (uint32_t)plain.size(), (uint32_t)prot.size()), 0);
    // One byte from each region: 1 is marker and payload type, 3 the low sequence byte, 8 the
    // SSRC, 12 and 100 the payload, and the last two are the first and last tag byte.
    for (size_t pos : {size_t(1), size_t(3), size_t(8), size_t(12), size_t(100), prot.size() - 10, prot.size() - 1}) {
        Keys rx(k_key_a);
        Bytes b = prot;
        // At position 3 this turns sequence number 100 into 101, which is still a plausible new
        // packet, so the tag alone has to catch it.
        b[pos] ^= 0x01;
        Bytes before = b;
        SrtpReplayState st{};
        EXPECT_EQ(srtp_rtp_unprotect(&rx.k, &st, b.data(), (uint32_t)b.size()), SRTP_ERR_AUTH) << "byte " << pos;
        // Holds only if the tag is checked before the in-place decryption starts.
        EXPECT_EQ(b, before) << "nothing decrypted";
        EXPECT_EQ(st.started, 0u) << "a forged packet moves no state";
    }
    Keys other(k_key_b);
    Bytes b = prot;
    // The tag is checked even when no replay state is passed.
    EXPECT_EQ(srtp_rtp_unprotect(&other.k, nullptr, b.data(), (uint32_t)b.size()), SRTP_ERR_AUTH);
    // Protected with roc 1: a fresh receiver assumes 0.
    Bytes r1 = plain;
    r1.resize(plain.size() + 10);
    // The rollover counter goes into the tag but is not sent, so a receiver that assumes another
    // value sees a wrong tag and not a separate error.
    ASSERT_GT(srtp_rtp_protect(&tx.k, 1, r1.data(), (uint32_t)plain.size(), (uint32_t)r1.size()), 0);
    Keys rx(k_key_a);
    SrtpReplayState st{};
    EXPECT_EQ(srtp_rtp_unprotect(&rx.k, &st, r1.data(), (uint32_t)r1.size()), SRTP_ERR_AUTH);
    // Nine bytes are less than an RTP header, so the length check answers before any tag is
    // computed.
    Bytes tiny(9, 0x80);
    EXPECT_EQ(srtp_rtp_unprotect(&rx.k, &st, tiny.data(), (uint32_t)tiny.size()), SRTP_ERR_FORMAT);
}

// A receiver takes each index once, within a window of 64 behind the
// highest; out of order inside the window is fine.
TEST(SrtpRtp, ReplayRejected)
{
    Keys tx(k_key_a), rx(k_key_a);
    // The counter is given as 0 on each call, so packets can be protected in any order, such as 99
    // after 102.
    auto protect = [&](uint16_t seq) {
        Bytes p = rtp_packet(seq, 7, seq * 3000u, 50, (uint8_t)seq);
        size_t n = p.size();
        p.resize(n + 10);
        EXPECT_GT(srtp_rtp_protect(&tx.k, 0, p.data(), (uint32_t)n, (uint32_t)p.size()), 0);
        return p;
    };
    SrtpReplayState st{};
    auto feed = [&](const Bytes &p) {
        // Works on a copy because unprotecting overwrites the buffer, and the test feeds the same
        // packet more than once.
        Bytes b = p;
        return srtp_rtp_unprotect(&rx.k, &st, b.data(), (uint32_t)b.size());
    };
    Bytes p100 = protect(100), p101 = protect(101), p102 = protect(102), p99 = protect(99), p30 = protect(30);
    EXPECT_GT(feed(p100), 0);
    EXPECT_EQ(feed(p100), SRTP_ERR_REPLAY) << "same packet again";
    EXPECT_GT(feed(p102), 0);
    EXPECT_GT(feed(p101), 0) << "late but inside the window";
    EXPECT_EQ(feed(p101), SRTP_ERR_REPLAY);
    EXPECT_GT(feed(p99), 0);
    // 102 - 30 = 72, beyond the window of 64. This packet was never fed before, so it is refused
    // for its age alone.
    EXPECT_EQ(feed(p30), SRTP_ERR_REPLAY) << "72 behind the highest";
    Bytes p166 = protect(166);
    EXPECT_GT(feed(p166), 0);
    // 166 - 102 = 64, the first distance outside the window, which covers 0 to 63.
    EXPECT_EQ(feed(p102), SRTP_ERR_REPLAY) << "64 behind now";
    EXPECT_EQ(st.s_l, 166);
    EXPECT_EQ(st.roc, 0u);
}

// The sender's counter wraps: protected with roc 0 up to 65535 and roc 1
// from 0 on; the receiver's estimate follows, also for one late packet from
// before the wrap.
TEST(SrtpRtp, RolloverCounterFollowsTheWrap)
{
    Keys tx(k_key_a), rx(k_key_a);
    SrtpReplayState st{};
    // Each pair is a sequence number and the counter the sender used. After 65535 comes 0, which
    // must count as one ahead and raise the estimate to 1; the late 65534 and 65532 must then be
    // tried with 0 without moving the state back. 65532 is 6 behind the highest index, well inside
    // the replay window.
    std::vector<std::pair<uint16_t, uint32_t>> order = {{65530, 0}, {65531, 0}, {65533, 0}, {65535, 0}, {0, 1},
                                                        {65534, 0}, {1, 1},     {2, 1},     {65532, 0}, {3, 1}};
    for (auto [seq, roc] : order) {
        Bytes plain = rtp_packet(seq, 99, seq, 40, (uint8_t)seq);
        Bytes b = plain;
        b.resize(plain.size() + 10);
        ASSERT_GT(srtp_rtp_protect(&tx.k, roc, b.data(), (uint32_t)plain.size(), (uint32_t)b.size()), 0);
        // The receiver is never told roc; a wrong estimate would show as a failed tag.
        ASSERT_EQ(srtp_rtp_unprotect(&rx.k, &st, b.data(), (uint32_t)b.size()), (int)plain.size()) << seq;
        b.resize(plain.size());
        EXPECT_EQ(b, plain) << seq;
    }
    EXPECT_EQ(st.roc, 1u);
    EXPECT_EQ(st.s_l, 3);
}

TEST(SrtpRtcp, RoundTripTamperAndReplay)
{
    Keys tx(k_key_a), rx(k_key_a);
    Bytes plain = rtcp_compound(0x01020304, 17);
    Bytes b = plain;
    b.resize(plain.size() + SRTCP_TRAILER_MAX);
    int n = srtp_rtcp_protect(&tx.k, 5, b.data(), (uint32_t)plain.size(), (uint32_t)b.size());
    // The trailer is a 4-byte word with the E flag and the index, then the 10-byte tag.
    ASSERT_EQ(n, (int)plain.size() + 4 + 10);
    EXPECT_EQ(std::memcmp(b.data(), plain.data(), 8), 0) << "header word and SSRC stay clear";
    EXPECT_NE(std::memcmp(b.data() + 8, plain.data() + 8, plain.size() - 8), 0);
    // The top bit says the report is encrypted, the other 31 bits carry index 5.
    EXPECT_EQ(to_hex(b.data() + plain.size(), 4), "80000005") << "E flag and index";
    b.resize(n);
    const Bytes prot = b;

    // These hit the header word, the SSRC, the part after the clear 8 bytes, the index word and
    // the tag. In the index word the change of 0x80 clears the E flag, so a packet cannot be
    // passed off as unencrypted.
    for (size_t pos : {size_t(0), size_t(5), size_t(20), plain.size(), prot.size() - 1}) {
        Bytes t = prot;
        t[pos] ^= 0x80;
        EXPECT_EQ(srtp_rtcp_unprotect(&rx.k, nullptr, t.data(), (uint32_t)t.size(), nullptr), SRTP_ERR_AUTH)
            << pos;
    }
    SrtpReplayState st{};
    uint32_t index = 0;
    Bytes t = prot;
    EXPECT_EQ(srtp_rtcp_unprotect(&rx.k, &st, t.data(), (uint32_t)t.size(), &index), (int)plain.size());
    // The index travels in the packet, so unlike RTP nothing has to be estimated.
    EXPECT_EQ(index, 5u);
    t.resize(plain.size());
    EXPECT_EQ(t, plain);
    // The earlier call decrypted t in place, so the replay needs the protected bytes again.
    t = prot;
    EXPECT_EQ(srtp_rtcp_unprotect(&rx.k, &st, t.data(), (uint32_t)t.size(), nullptr), SRTP_ERR_REPLAY);
    // 21 bytes, one less than the smallest packet of 8 header bytes, the index word and a full
    // tag.
    Bytes shortp(8 + 4 + 9, 0x80);
    EXPECT_EQ(srtp_rtcp_unprotect(&rx.k, &st, shortp.data(), (uint32_t)shortp.size(), nullptr), SRTP_ERR_FORMAT);
}

// A report sent without encryption (E flag 0) is only authenticated.
TEST(SrtpRtcp, UnencryptedReportIsOnlyAuthenticated)
{
    Keys rx(k_key_a);
    Bytes plain = rtcp_compound(42, 1);
    Bytes b = plain;
    // The word has the E flag at 0 and index 9; it goes in before the tag is computed because the
    // tag covers it.
    b.insert(b.end(), {0x00, 0x00, 0x00, 0x09});
    uint8_t digest[20];
    // No extra bytes follow the packet here: SRTCP signs the index word that is already in the
    // buffer, where RTP appends the rollover counter.
    srtp_hmac_tag(&rx.k.rtcp_hmac, b.data(), b.size(), nullptr, 0, digest);
    // The HMAC gives 20 bytes, of which the packet carries the first 10.
    b.insert(b.end(), digest, digest + 10);
    EXPECT_EQ(srtp_rtcp_unprotect(&rx.k, nullptr, b.data(), (uint32_t)b.size(), nullptr), (int)plain.size());
    b.resize(plain.size());
    EXPECT_EQ(b, plain);
}

// The tag from the precomputed pads equals a plain HMAC-SHA1 (mbedTLS's
// own) over the packet and the rollover counter, truncated to 80 bits.
TEST(SrtpHmac, TagEqualsPlainHmacSha1)
{
    Keys k(k_key_b);
    Bytes plain = rtp_packet(777, 0x55aa55aa, 1, 300, 9);
    Bytes b = plain;
    b.resize(plain.size() + 10);
    // Four different bytes in the counter make a wrong byte order show up in the tag.
    ASSERT_GT(srtp_rtp_protect(&k.k, 0x01020304, b.data(), (uint32_t)plain.size(), (uint32_t)b.size()), 0);
    // The tag is taken over the packet after encryption, so the signed part is copied from b and
    // not from plain.
    Bytes signed_part(b.begin(), b.begin() + (long)plain.size());
    // The rollover counter in network byte order; it is signed but does not appear in the packet.
    signed_part.insert(signed_part.end(), {0x01, 0x02, 0x03, 0x04});
    uint8_t mac[20];
    ASSERT_EQ(mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), k.k.rtp_auth_key, 20, signed_part.data(),
                              signed_part.size(), mac),
              0);
    EXPECT_EQ(to_hex(b.data() + plain.size(), 10), to_hex(mac, 10));
}

}  // namespace
