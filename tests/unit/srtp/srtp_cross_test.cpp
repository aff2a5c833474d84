// Our SRTP transform against an independent implementation (Debian's
// libsrtp2): what we protect, it unprotects, and the other way round, for
// RTP across a sequence-number wrap and for RTCP.
#include <gtest/gtest.h>

#include "streaming/srtp/srtp.h"
#include "tests/unit/srtp/libsrtp_peer.h"
#include "tests/unit/srtp/srtp_test_util.h"

namespace {

// Session keys for our side, derived from the same 30 bytes the peer gets: the master key, then
// the salt from byte 16 on. They are wiped when the test leaves scope.
struct Ours {
    SrtpSessionKeys k{};
    explicit Ours(const uint8_t key[30]) { EXPECT_EQ(srtp_derive_session_keys(key, key + 16, 16, 10, &k), 0); }
    ~Ours() { srtp_clear_session_keys(&k); }
};

// Sequence numbers across the wrap, with the device's rollover counter.
std::vector<std::pair<uint16_t, uint32_t>> wrap_run()
{
    std::vector<std::pair<uint16_t, uint32_t>> v;
    uint32_t roc = 0;
    // 76 packets, 36 before the wrap and 40 after it. The cast turns 65536 into sequence number 0,
    // which is sent with rollover counter 1.
    for (uint32_t s = 65500; s < 65536 + 40; s++) {
        if (s == 65536)
            roc = 1;
        v.push_back({static_cast<uint16_t>(s), roc});
    }
    return v;
}

TEST(SrtpCross, OurRtpProtectLibsrtpUnprotects)
{
    Ours tx(k_key_a);
    LibSrtpPeer rx(k_key_a, false);
    ASSERT_TRUE(rx.ok());
    for (auto [seq, roc] : wrap_run()) {
        // Sizes vary between 1 and 1400 bytes: sequence number 65500 gives 101, and 0 gives 1.
        size_t payload = 1 + (seq * 37u) % 1400;
        Bytes plain = rtp_packet(seq, 0x0badcafe, seq * 3000u, payload, (uint8_t)seq);
        Bytes b = plain;
        // Spare room for the authentication tag, which protecting appends. It is cut off again
        // before the comparison with the plain packet.
        b.resize(plain.size() + 64);
        int n = srtp_rtp_protect(&tx.k, roc, b.data(), (uint32_t)plain.size(), (uint32_t)b.size());
        ASSERT_GT(n, 0);
        ASSERT_EQ(rx.unprotect_rtp(b.data(), n), (int)plain.size()) << "seq " << seq;
        b.resize(plain.size());
        ASSERT_EQ(b, plain) << "seq " << seq;
    }
}

TEST(SrtpCross, LibsrtpRtpProtectWeUnprotect)
{
    LibSrtpPeer tx(k_key_b, true);
    ASSERT_TRUE(tx.ok());
    Ours rx(k_key_b);
    // One state for the whole run: the receiver is not told the rollover counter and has to work
    // it out from the sequence numbers, which the check after the loop confirms.
    SrtpReplayState st{};
    for (auto [seq, roc] : wrap_run()) {
        (void)roc;
        Bytes plain = rtp_packet(seq, 0x13572468, seq * 160u, 160, (uint8_t)(seq * 7));
        Bytes b = plain;
        b.resize(plain.size() + 64);
        int n = tx.protect_rtp(b.data(), (int)plain.size());
        ASSERT_GT(n, 0);
        ASSERT_EQ(srtp_rtp_unprotect(&rx.k, &st, b.data(), (uint32_t)n), (int)plain.size()) << "seq " << seq;
        b.resize(plain.size());
        ASSERT_EQ(b, plain) << "seq " << seq;
    }
    EXPECT_EQ(st.roc, 1u);
}

TEST(SrtpCross, RtcpBothWays)
{
    // Each direction has its own key, A for what we send and B for what libsrtp2 sends.
    Ours ours_tx(k_key_a), ours_rx(k_key_b);
    LibSrtpPeer lib_rx(k_key_a, false), lib_tx(k_key_b, true);
    ASSERT_TRUE(lib_rx.ok() && lib_tx.ok());
    SrtpReplayState st{};
    for (uint32_t i = 0; i < 20; i++) {
        Bytes plain = rtcp_compound(0x0badcafe, i);
        Bytes b = plain;
        b.resize(plain.size() + 64);
        // We pass our index ourselves, from 0, while libsrtp2 reads it from the packet.
        int n = srtp_rtcp_protect(&ours_tx.k, i, b.data(), (uint32_t)plain.size(), (uint32_t)b.size());
        ASSERT_GT(n, 0);
        ASSERT_EQ(lib_rx.unprotect_rtcp(b.data(), n), (int)plain.size()) << i;
        b.resize(plain.size());
        EXPECT_EQ(b, plain);

        Bytes r = rtcp_compound(0x13572468, i * 2);
        r[1] = 201;   // a receiver report in the other direction
        Bytes rb = r;
        rb.resize(r.size() + 64);
        int m = lib_tx.protect_rtcp(rb.data(), (int)r.size());
        ASSERT_GT(m, 0);
        // A start value no packet here uses, so the check fails unless the call writes the index.
        uint32_t index = 99;
        ASSERT_EQ(srtp_rtcp_unprotect(&ours_rx.k, &st, rb.data(), (uint32_t)m, &index), (int)r.size()) << i;
        EXPECT_EQ(index, i + 1) << "libsrtp counts its SRTCP index from 1";
        rb.resize(r.size());
        EXPECT_EQ(rb, r);
    }
}

// A packet libsrtp2 protected under another key is refused by us, and ours
// under another key by libsrtp2.
TEST(SrtpCross, WrongKeyRefusedBothWays)
{
    Ours tx(k_key_a);
    LibSrtpPeer rx(k_key_b, false);
    Bytes p = rtp_packet(10, 1, 2, 100);
    // The plain length is kept because the buffer is enlarged before protecting.
    size_t n0 = p.size();
    p.resize(n0 + 64);
    int n = srtp_rtp_protect(&tx.k, 0, p.data(), (uint32_t)n0, (uint32_t)p.size());
    EXPECT_EQ(rx.unprotect_rtp(p.data(), n), -1);

    LibSrtpPeer ltx(k_key_b, true);
    Ours rx2(k_key_a);
    Bytes q = rtp_packet(11, 1, 2, 100);
    size_t m0 = q.size();
    q.resize(m0 + 64);
    int m = ltx.protect_rtp(q.data(), (int)m0);
    ASSERT_GT(m, 0);
    // No replay state is given, so the refusal has to come from the authentication tag alone.
    EXPECT_EQ(srtp_rtp_unprotect(&rx2.k, nullptr, q.data(), (uint32_t)m), SRTP_ERR_AUTH);
}

}  // namespace
