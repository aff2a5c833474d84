// The RTP/RTCP session layer over real loopback sockets: UDP port pairs,
// interleaved framing, multicast in a namespace of the test's own, sender
// reports, the source filter on RTCP and talk RTP, NACK retransmission.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/msg.h"
#include "platform/orva_time.h"
#include "streaming/rtp/rtp_session.h"
#include "tests/unit/rtp/rtp_test_util.h"

namespace {

// Runs one session at a time against plain sockets that play the client, and compares what arrives
// there byte for byte with what was sent. The fixture owns the session, a clock that moves only
// when a test assigns it, and the log lines collected here, so timing rules are checked without
// real waiting. Packets go out through send_video, while reports come from RTP4SOnPacketSent.
// Client RTCP is sent to the server's port, must be queued before RTP4SRecvControl reads it, and
// its effect shows in return values, counters, log texts or resent datagrams. The multicast test
// does its work in a forked child and passes the verdict back as text.
std::vector<std::string> g_logs;
void log_hook(int, int, int, const char *, const char *text)
{
    g_logs.emplace_back(text);
}

// Waits until a datagram is queued on the peer's socket (it may still be
// dropped by the source filter when it is read).
void wait_queued(const UdpPeer *peer)
{
    // Waits for at most a second. Polling does not take the datagram off the queue, so the
    // RTP4SRecvControl or ZTUdpRecv call that follows still finds it.
    pollfd p{peer->sock, POLLIN, 0};
    poll(&p, 1, 1000);
}

// Matches part of a line, in anything logged since the last clear. A test that expects the same
// text twice has to clear g_logs in between, or the older line satisfies the check.
bool logged(const std::string &needle)
{
    for (auto &l : g_logs)
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

std::vector<uint8_t> rr_packet(uint32_t ssrc)
{
    std::vector<uint8_t> p(8);
    p[0] = 0x80;
    p[1] = 201;
    // RTCP lengths count 32-bit words minus one, so these 8 bytes are written as 1.
    put_be16(&p[2], 1);
    put_be32(&p[4], ssrc);
    return p;
}

// A NACK (generic RTPFB, or the older layout of type 193) of the given
// (PID, BLP) entries.
std::vector<uint8_t> nack_packet(const std::vector<std::pair<uint16_t, uint16_t>> &entries, uint8_t type = 205)
{
    std::vector<uint8_t> p(12 + 4 * entries.size());
    p[0] = (uint8_t)(0x80 | (type == 205 ? 1 : 0));
    p[1] = type;
    // The same rule gives (12 + 4n) / 4 - 1 = 2 + n. A NACK of 17 entries therefore carries 19,
    // the value some tests hand directly to RTP4OnRecvRTPNACK.
    put_be16(&p[2], (uint16_t)(2 + entries.size()));
    put_be32(&p[4], 0x1111);
    put_be32(&p[8], 0x2222);
    for (size_t i = 0; i < entries.size(); i++) {
        put_be16(&p[12 + 4 * i], entries[i].first);
        put_be16(&p[14 + 4 * i], entries[i].second);
    }
    return p;
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Logs and time are reset for each test, since both are globals that the previous test has
        // changed.
        g_logs.clear();
        msg_set_log_hook(log_hook);
        msg_set_debug_level(1, 4);
        FakeClock::now = 100000;
        rtp_set_clock(FakeClock::read);
        ASSERT_EQ(rtp_session_init(&s, 3, nullptr, nullptr), 0);
    }
    void TearDown() override
    {
        // The session goes first, while the fake clock and the log hook it may use are still in
        // place.
        RTP4SDeInit(&s);
        rtp_set_clock(nullptr);
        msg_set_log_hook(nullptr);
    }

    // The sockets stay with the caller and must live as long as the test expects traffic on them.
    // The function returns void because the ASSERT macros need that.
    void setup_udp(UdpSock &rtp, UdpSock &rtcp, int media = RTP_SETUP_MEDIA_VIDEO, const char *dest = "127.0.0.1")
    {
        ASSERT_GE(rtp.fd, 0);
        ASSERT_GE(rtcp.fd, 0);
        ASSERT_EQ(RTP4SInit(&s, dest, media, rtp.port, rtcp.port, 0, nullptr), 0);
    }

    // Valid only for a stream set up over UDP; a failed lookup yields -1 for the ports, which the
    // cast would turn into 65535.
    uint16_t server_rtcp_port(int index = 0)
    {
        int a, b;
        RTP4SGetServerPorts(&s, index, &a, &b);
        return (uint16_t)b;
    }

    // What the send path does for one video datagram: the header with this
    // session's sequence number, the send, the copy for retransmission.
    std::vector<uint8_t> send_video(bool key, uint32_t payload_len = 200)
    {
        RtpStream *v = s.streams[0];
        std::vector<uint8_t> d(12 + payload_len);
        // Reading the next number does not consume it. The counter moves on only after the send
        // and the save, so the header, the saved copy and the session's own idea of the current
        // number agree.
        uint16_t seq = RTP4SNextSeq(&s, 0);
        d[0] = 0x80;
        d[1] = 96;
        put_be16(&d[2], seq);
        put_be32(&d[4], 9000);
        put_be32(&d[8], v->ssrc);
        // The payload depends on the sequence number: number 10 gives 10, 11, 12 and so on, modulo
        // 256. Comparing whole datagrams thus also shows when the wrong packet was resent.
        for (uint32_t i = 0; i < payload_len; i++)
            d[12 + i] = (uint8_t)(seq + i);
        EXPECT_EQ(ZTUdpSend(v->rtp_peer, d.data(), (uint32_t)d.size()), (int)d.size());
        EXPECT_EQ(save_rtppackge_2_retrans_queue(&s, d.data(), (uint32_t)d.size(), key), 0);
        RTP4SAdvanceSeq(&s, 0);
        return d;
    }

    RtpSession s{};
};

TEST_F(SessionTest, UdpPortPairsAreEvenWithRtcpNext)
{
    // Each round sets up both media under another session index and frees the session before the
    // next round begins.
    for (int i = 0; i < 8; i++) {
        RtpSession x;
        rtp_session_init(&x, i, nullptr, nullptr);
        ASSERT_EQ(RTP4SInit(&x, "127.0.0.1", RTP_SETUP_MEDIA_VIDEO, 6000, 6001, 0, nullptr), 0);
        ASSERT_EQ(RTP4SInit(&x, "127.0.0.1", RTP_SETUP_MEDIA_AUDIO, 6002, 6003, 0, nullptr), 0);
        for (int m = 0; m < 2; m++) {
            int rtp = -1, rtcp = -1;
            ASSERT_EQ(RTP4SGetServerPorts(&x, m, &rtp, &rtcp), 0);
            EXPECT_EQ(rtp % 2, 0);
            EXPECT_EQ(rtcp, rtp + 1);
        }
        EXPECT_NE(x.streams[0]->retrans.nodes, nullptr) << "video keeps a retransmission queue";
        EXPECT_EQ(x.streams[1]->retrans.nodes, nullptr) << "audio has none";
        EXPECT_EQ(RTP4SInit(&x, "127.0.0.1", RTP_SETUP_MEDIA_VIDEO, 6000, 6001, 0, nullptr), -1)
            << "a medium is set up once";
        RTP4SDeInit(&x);
    }
    // Starting from 0 shows that the failing call itself writes -1 to both ports.
    int a = 0, b = 0;
    EXPECT_EQ(RTP4SGetServerPorts(&s, 2, &a, &b), -1);
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, -1);
    EXPECT_EQ(RTP4SInit(&s, "127.0.0.1", 3, 6000, 6001, 0, nullptr), -1) << "media code 3";
}

TEST_F(SessionTest, StreamsGetDistinctSsrcs)
{
    std::set<uint32_t> ssrcs;
    for (int i = 0; i < 64; i++) {
        RtpSession x;
        rtp_session_init(&x, i, nullptr, nullptr);
        // Set up by channel numbers instead of ports, so 64 sessions need no sockets.
        ASSERT_EQ(RTP4SInitByClient(&x, nullptr, RTP_SETUP_MEDIA_VIDEO, 0, 1), 0);
        ssrcs.insert(x.streams[0]->ssrc);
        EXPECT_GE(x.streams[0]->seq, 2);
        EXPECT_GE(x.streams[0]->srtp_seq, 2);
        RTP4SDeInit(&x);
    }
    // The set drops duplicates, so 64 entries mean 64 different values. With random 32-bit numbers
    // the 2016 pairs would collide by chance about once in two million runs.
    EXPECT_EQ(ssrcs.size(), 64u);
}

TEST_F(SessionTest, RtpAndSenderReportReachTheClientPorts)
{
    UdpSock crtp, crtcp;
    setup_udp(crtp, crtcp);
    RtpStream *v = s.streams[0];
    int srv_rtp, srv_rtcp;
    ASSERT_EQ(RTP4SGetServerPorts(&s, 0, &srv_rtp, &srv_rtcp), 0);

    auto sent = send_video(true, 300);
    sockaddr_in from{};
    // Compares the whole datagram; the sender's port must also be the one the session reports as
    // its own, since clients and NATs match on it.
    EXPECT_EQ(crtp.recv(1000, &from), sent);
    EXPECT_EQ(ntohs(from.sin_port), srv_rtp);

    time_t before = orva_time(nullptr);
    // send_video does not count packets, so this call alone accounts for the report's totals: one
    // packet and 300 octets, which is the payload without the 12-byte header.
    ASSERT_EQ(RTP4SOnPacketSent(&s, 0, 300, 12345), 1) << "the first packet brings a report";
    auto sr = crtcp.recv(1000, &from);
    EXPECT_EQ(ntohs(from.sin_port), srv_rtcp);
    // A sender report without report blocks takes 28 bytes, matching its length field: (6 + 1) *
    // 4. The source description behind it adds 16.
    ASSERT_EQ(sr.size(), 28u + 16u);
    EXPECT_EQ(sr[0], 0x80);
    EXPECT_EQ(sr[1], 200);
    EXPECT_EQ(get_be16(&sr[2]), 6);
    EXPECT_EQ(get_be32(&sr[4]), v->ssrc);
    // NTP counts seconds from 1900 and Unix time from 1970; the constant is the distance, 25567
    // days of 86400 seconds. The result is compared with orva_time, not with the fake clock.
    int64_t ntp = (int64_t)get_be32(&sr[8]) - 2208988800ll;
    EXPECT_NEAR((double)ntp, (double)before, 2.0) << "NTP time of the camera's clock";
    EXPECT_EQ(get_be32(&sr[16]), 12345u);
    EXPECT_EQ(get_be32(&sr[20]), 1u) << "packets";
    EXPECT_EQ(get_be32(&sr[24]), 300u) << "octets";
    // One chunk with a CNAME item of three characters. Header, SSRC and item make 4 + 4 + 5 = 13
    // bytes, and three zeros end the list and pad it to 16. The SSRC is filled in below.
    const uint8_t sdes[16] = {0x81, 202, 0, 3, 0, 0, 0, 0, 1, 3, 'Q', 'E', 'L', 0, 0, 0};
    std::vector<uint8_t> want(sdes, sdes + 16);
    put_be32(&want[4], v->ssrc);
    EXPECT_EQ(std::vector<uint8_t>(sr.begin() + 28, sr.end()), want);
}

TEST_F(SessionTest, SenderReportsEvery500msUntilAReceiverReportThenEvery5000ms)
{
    UdpSock crtp, crtcp;
    setup_udp(crtp, crtcp);
    // Both streams share the client's ports; audio is here only to show that its interval follows
    // a report received on the video stream, and it sends nothing itself.
    ASSERT_EQ(RTP4SInit(&s, "127.0.0.1", RTP_SETUP_MEDIA_AUDIO, crtp.port, crtcp.port, 0, nullptr), 0);
    const uint64_t t0 = FakeClock::now;
    struct Step {
        uint64_t at;
        bool rr_before;   // the client's receiver report arrives first
        int report;
    };
    // The interval counts from the last report sent, not from the arrival of the receiver report.
    // The last one goes out at +1000, the client's arrives at +1200, and the next is due at +6000
    // rather than +6200. At +5999 only 4999 ms have passed.
    const Step steps[] = {
        {0, false, 1},    {499, false, 0},  {500, false, 1},  {999, false, 0},  {1000, false, 1},
        {1200, true, 0},  {1500, false, 0}, {5999, false, 0}, {6000, false, 1}, {10999, false, 0},
        {11000, false, 1},
    };
    int reports = 0;
    for (const auto &st : steps) {
        FakeClock::now = t0 + st.at;
        if (st.rr_before) {
            ASSERT_TRUE(crtcp.send_to(rr_packet(0x1234), "127.0.0.1", server_rtcp_port()));
            wait_queued(s.streams[0]->rtcp_peer);
            ASSERT_EQ(RTP4SRecvControl(&s, 0), 1);
            EXPECT_EQ(s.streams[0]->sr_slow, 1u);
            EXPECT_EQ(RTP4SSenderReportInterval(&s, 1), 5000u) << "the audio stream follows the video stream";
        }
        EXPECT_EQ(RTP4SOnPacketSent(&s, 0, 100, 0), st.report) << "at +" << st.at << " ms";
        reports += st.report;
    }
    // As many datagrams as calls that returned 1: the return value tells whether a report really
    // went out.
    auto got = crtcp.recv_all(100);
    EXPECT_EQ((int)got.size(), reports);
    for (auto &d : got)
        EXPECT_EQ(d[1], 200);
}

// Clients that open their NAT with a receiver report right after PLAY must
// still get a report with the first packet of each stream: they map RTP
// times to the clock only from it, and a stream whose first report came
// seconds later jumped back in their timestamps when it did.
TEST_F(SessionTest, AReceiverReportBeforeTheFirstPacketDoesNotHoldBackTheFirstReports)
{
    // Each stream gets client sockets of its own, so that its reports can be counted apart.
    UdpSock crtp, crtcp, artp, artcp;
    setup_udp(crtp, crtcp);
    ASSERT_EQ(RTP4SInit(&s, "127.0.0.1", RTP_SETUP_MEDIA_AUDIO, artp.port, artcp.port, 0, nullptr), 0);
    const uint64_t t0 = FakeClock::now;
    ASSERT_TRUE(crtcp.send_to(rr_packet(0x1234), "127.0.0.1", server_rtcp_port()));
    wait_queued(s.streams[0]->rtcp_peer);
    ASSERT_EQ(RTP4SRecvControl(&s, 0), 1);
    // The long interval is already in force before any packet was sent, which is the state in
    // which a first report could be held back.
    ASSERT_EQ(RTP4SSenderReportInterval(&s, 0), 5000u);
    struct Step {
        uint64_t at;
        int index;
        int report;
    };
    // Each stream keeps its own schedule. Stream 0 reports at 0 and 5000, stream 1 at 10 and 5010,
    // so at 5009 stream 1 is still one millisecond short.
    const Step steps[] = {
        {0, 0, 1}, {10, 1, 1}, {40, 0, 0}, {499, 1, 0}, {4999, 0, 0}, {5000, 0, 1}, {5009, 1, 0}, {5010, 1, 1},
    };
    int reports[2] = {0, 0};
    for (const auto &st : steps) {
        FakeClock::now = t0 + st.at;
        // Asked before RTP4SOnPacketSent, because sending the report starts a new interval and the
        // answer would then be no.
        EXPECT_EQ(RTP4SSenderReportDue(&s, st.index), st.report) << "stream " << st.index << " at +" << st.at;
        EXPECT_EQ(RTP4SOnPacketSent(&s, st.index, 100, 0), st.report) << "stream " << st.index << " at +" << st.at;
        reports[st.index] += st.report;
    }
    EXPECT_EQ((int)crtcp.recv_all(100).size(), reports[0]);
    EXPECT_EQ((int)artcp.recv_all(100).size(), reports[1]);
}

TEST_F(SessionTest, RtcpFromAnotherAddressIsIgnored)
{
    UdpSock crtp, crtcp, foreign("127.0.0.2");
    ASSERT_GE(foreign.fd, 0);
    setup_udp(crtp, crtcp);
    RtpStream *v = s.streams[0];

    // A receiver report from elsewhere neither counts nor moves the reports.
    ASSERT_TRUE(foreign.send_to(rr_packet(1), "127.0.0.1", server_rtcp_port()));
    wait_queued(s.streams[0]->rtcp_peer);
    // A return of 0 means that nothing was taken, although a datagram was queued; the drop shows
    // only in foreign_dropped.
    EXPECT_EQ(RTP4SRecvControl(&s, 0), 0);
    EXPECT_EQ(v->sr_slow, 0u);
    EXPECT_EQ(v->rtcp_peer->foreign_dropped, 1u);
    ASSERT_EQ(RTP4SOnPacketSent(&s, 0, 10, 0), 1);
    EXPECT_EQ(crtcp.recv(1000).size(), 44u);
    EXPECT_TRUE(foreign.recv(50).empty());

    // Nor can it trigger a key-frame burst towards anyone.
    for (int i = 0; i < 4; i++)
        send_video(true);
    send_video(false);
    crtp.recv_all(50);
    FakeClock::now += 100;
    // Seventeen entries is the size that asks for the whole key frame, so their content does not
    // matter here.
    std::vector<std::pair<uint16_t, uint16_t>> many(17, {1, 0});
    ASSERT_TRUE(foreign.send_to(nack_packet(many), "127.0.0.1", server_rtcp_port()));
    wait_queued(s.streams[0]->rtcp_peer);
    EXPECT_EQ(RTP4SRecvControl(&s, 0), 0);
    EXPECT_TRUE(crtp.recv_all(50).empty());
    EXPECT_TRUE(foreign.recv(50).empty());

    // The client's own address from another port (a NAT in between) is
    // taken, and later reports go to that port.
    UdpSock moved;
    ASSERT_TRUE(moved.send_to(rr_packet(2), "127.0.0.1", server_rtcp_port()));
    wait_queued(s.streams[0]->rtcp_peer);
    EXPECT_EQ(RTP4SRecvControl(&s, 0), 1);
    EXPECT_EQ(v->sr_slow, 1u);
    // After the accepted receiver report the interval is 5000 ms, so this step makes the next
    // report due.
    FakeClock::now += 5000;
    ASSERT_EQ(RTP4SOnPacketSent(&s, 0, 10, 0), 1);
    EXPECT_EQ(moved.recv(1000).size(), 44u);
    EXPECT_TRUE(crtcp.recv(50).empty());

    // Once the port is known, a third port of the same host is not taken.
    UdpSock third;
    ASSERT_TRUE(third.send_to(rr_packet(3), "127.0.0.1", server_rtcp_port()));
    wait_queued(s.streams[0]->rtcp_peer);
    EXPECT_EQ(RTP4SRecvControl(&s, 0), 0);
    // The three drops are the foreign receiver report, the foreign NACK and the report from the
    // third port.
    EXPECT_EQ(v->rtcp_peer->foreign_dropped, 3u);
}

TEST_F(SessionTest, TalkAudioIsTakenOnlyFromTheClient)
{
    s.talk_mode = 2;
    UdpSock crtp, crtcp, foreign("127.0.0.2");
    setup_udp(crtp, crtcp);
    int srv_rtp, srv_rtcp;
    ASSERT_EQ(RTP4SGetServerPorts(&s, 0, &srv_rtp, &srv_rtcp), 0);
    UdpPeer *peer = s.streams[0]->rtp_peer;
    uint8_t buf[2048];
    // 172 bytes are a 12-byte RTP header and 160 bytes of payload; the first two bytes are then
    // set to version 2 and payload type 8.
    std::vector<uint8_t> talk(172, 0xD5);
    talk[0] = 0x80;
    talk[1] = 8;
    ASSERT_TRUE(foreign.send_to(talk, "127.0.0.1", (uint16_t)srv_rtp));
    wait_queued(peer);
    // The read reports a datagram refused by the source filter as -3, which differs from the byte
    // count of an accepted one.
    EXPECT_EQ(ZTUdpRecv(peer, buf, sizeof buf), -3) << "nothing from elsewhere";
    ASSERT_TRUE(crtp.send_to(talk, "127.0.0.1", (uint16_t)srv_rtp));
    wait_queued(peer);
    EXPECT_EQ(ZTUdpRecv(peer, buf, sizeof buf), 172);
}

TEST_F(SessionTest, ANackOfSeventeenEntriesResendsTheLatestKeyFrame)
{
    UdpSock crtp, crtcp;
    setup_udp(crtp, crtcp);
    // The second round sends a new key frame with new numbers, so it also shows that the latest
    // one is resent and not the one from the first round.
    for (uint8_t type : {205, 193}) {
        SCOPED_TRACE(type);
        std::vector<std::vector<uint8_t>> key;
        for (int i = 0; i < 5; i++)
            key.push_back(send_video(true));
        for (int i = 0; i < 3; i++)
            send_video(false);
        crtp.recv_all(50);
        // A key frame goes out again at most once a second.
        FakeClock::now += RTP_KEY_RESEND_INTERVAL_MS;
        std::vector<std::pair<uint16_t, uint16_t>> entries;
        // Asks for the newest number and the 16 before it. What comes back is the five key packets
        // alone, not the ordinary packets that the entries name as well.
        for (int i = 0; i < 17; i++)
            entries.push_back({(uint16_t)(RTP4SNextSeq(&s, 0) - 1 - i), 0});
        ASSERT_TRUE(crtcp.send_to(nack_packet(entries, type), "127.0.0.1", server_rtcp_port()));
        wait_queued(s.streams[0]->rtcp_peer);
        ASSERT_EQ(RTP4SRecvControl(&s, 0), 1);
        EXPECT_EQ(crtp.recv_all(100), key);
    }
    // Two rounds of one key frame with five packets each.
    EXPECT_EQ(s.resent.key_frames, 2u);
    EXPECT_EQ(s.resent.packets, 10u);
}

// However many NACKs ask for it, a session gets its key frame again at most
// once a second; the refusals are counted.
TEST_F(SessionTest, AKeyFrameIsSentAgainAtMostOnceASecond)
{
    UdpSock crtp, crtcp;
    setup_udp(crtp, crtcp);
    std::vector<std::vector<uint8_t>> key;
    for (int i = 0; i < 4; i++)
        key.push_back(send_video(true));
    send_video(false);
    crtp.recv_all(50);
    std::vector<uint8_t> fci(17 * 4, 0);
    uint64_t bytes = 0;
    for (const auto &k : key)
        bytes += k.size();
    // A refusal does not restart the wait. After the resend in the first step the advances 0, 500
    // and interval - 501 add up to one millisecond less than the interval and are refused; one
    // more millisecond is enough. The last two steps repeat this with 999 + 1.
    struct Step {
        uint64_t advance_ms;
        bool resent;
    } steps[] = {{100, true}, {0, false}, {500, false}, {RTP_KEY_RESEND_INTERVAL_MS - 501, false}, {1, true},
                 {999, false}, {1, true}};
    uint32_t resent = 0, refused = 0;
    for (const auto &st : steps) {
        SCOPED_TRACE(FakeClock::now);
        FakeClock::now += st.advance_ms;
        // The length is given as in an RTCP header: 2 words plus 17 entries makes 19.
        RTP4OnRecvRTPNACK(&s, 0, fci.data(), 19);
        EXPECT_EQ(crtp.recv_all(50), st.resent ? key : std::vector<std::vector<uint8_t>>{});
        (st.resent ? resent : refused)++;
        EXPECT_EQ(s.resent.key_frames, resent);
        EXPECT_EQ(s.resent.key_frames_refused, refused);
    }
    // Three of the seven steps resend, so 3 * 4 = 12 packets and 3 * 848 = 2544 bytes are counted;
    // refusals add nothing to either.
    EXPECT_EQ(s.resent.packets, resent * key.size());
    EXPECT_EQ(s.resent.bytes, resent * bytes);
}

TEST_F(SessionTest, NoKeyFrameToResendBeforeOneEnded)
{
    UdpSock crtp, crtcp;
    setup_udp(crtp, crtcp);
    // No ordinary packet follows, so the key frame is not known to be complete and there is
    // nothing to resend yet. Other tests send one ordinary packet to close it.
    for (int i = 0; i < 3; i++)
        send_video(true);
    crtp.recv_all(50);
    std::vector<uint8_t> fci(17 * 4, 0);
    EXPECT_EQ(RTP4OnRecvRTPNACK(&s, 0, fci.data(), 19), -1);
    EXPECT_TRUE(logged("[RTSP]no i frame data!"));
    EXPECT_TRUE(crtp.recv_all(50).empty());
}

TEST_F(SessionTest, NackPositionsFollowTheCounterTheSessionSends)
{
    // Plain sessions carry `seq`, the loopback client the SRTP counter; the
    // other counter is moved far away so a wrong choice shows.
    for (uint32_t loopback : {0u, 1u}) {
        SCOPED_TRACE(loopback);
        // Every round starts from a fresh session, with the loopback flag set before the stream is
        // created. TearDown frees the one from the last round.
        RTP4SDeInit(&s);
        rtp_session_init(&s, 3, nullptr, nullptr);
        s.loopback = loopback;
        UdpSock crtp, crtcp;
        setup_udp(crtp, crtcp);
        RtpStream *v = s.streams[0];
        if (loopback)
            v->seq = (uint16_t)(v->srtp_seq + 5000);
        else
            v->srtp_seq = (uint16_t)(v->seq + 5000);
        std::vector<std::vector<uint8_t>> sent;
        for (int i = 0; i < 10; i++)
            sent.push_back(send_video(false));
        crtp.recv_all(50);
        // Moves past the 50 ms in which a packet just sent is not resent.
        FakeClock::now += 100;
        uint16_t pid = get_be16(&sent[3][2]);
        // Bit i of the mask stands for packet pid + 1 + i. In 0x0005 bits 0 and 2 are set, so with
        // pid from sent[3] the NACK asks for sent[3], sent[4] and sent[6].
        ASSERT_TRUE(crtcp.send_to(nack_packet({{pid, 0x0005}}), "127.0.0.1", server_rtcp_port()));
        wait_queued(s.streams[0]->rtcp_peer);
        ASSERT_EQ(RTP4SRecvControl(&s, 0), 1);
        auto got = crtp.recv_all(100);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], sent[3]);
        EXPECT_EQ(got[1], sent[4]);
        EXPECT_EQ(got[2], sent[6]);
    }
}

TEST_F(SessionTest, NackRetransmissionRules)
{
    UdpSock crtp, crtcp;
    setup_udp(crtp, crtcp);
    // Passes only the entries, behind the 12-byte header, along with the header's length field,
    // which is 3 for a single entry.
    auto one = [&](uint16_t pid, uint16_t blp = 0) {
        auto p = nack_packet({{pid, blp}});
        return RTP4OnRecvRTPNACK(&s, 0, p.data() + 12, get_be16(&p[2]));
    };
    const uint64_t t = FakeClock::now;
    auto pkt = send_video(false);
    uint16_t q = get_be16(&pkt[2]);
    crtp.recv_all(50);
    // Times count from the first send. Resends at 50, 350 and 650 are each 300 ms apart, and 349
    // is one too early. By 950 the packet has gone out four times including the first send, so it
    // is refused although the wait is over.
    const struct {
        uint64_t at;
        bool resent;
        const char *log;
    } steps[] = {
        {49, false, "Wait 50 ms after send!"},
        {50, true, "resend data"},
        {349, false, "Wait 300 ms after retransmission!"},
        {350, true, nullptr},
        {650, true, nullptr},
        {950, false, "Retransmitted more than 4 times!"},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.at);
        g_logs.clear();
        FakeClock::now = t + st.at;
        // The call returns 0 for a refused packet too; only the log and the socket tell the two
        // cases apart.
        EXPECT_EQ(one(q), 0);
        auto got = crtp.recv_all(50);
        EXPECT_EQ(got.size(), st.resent ? 1u : 0u);
        if (st.resent && !got.empty()) {
            EXPECT_EQ(got[0], pkt);
        }
        if (st.log) {
            EXPECT_TRUE(logged(st.log));
        }
    }
    g_logs.clear();
    EXPECT_EQ(one(RTP4SNextSeq(&s, 0)), 0);
    EXPECT_TRUE(logged("[RTSP]Error pid or qindex!")) << "the next number is not sent yet";
    EXPECT_EQ(one((uint16_t)(RTP4SNextSeq(&s, 0) - 1024)), 0);
    EXPECT_TRUE(logged("[RTSP]Over window"));

    // Too old.
    auto old = send_video(false);
    crtp.recv_all(50);
    FakeClock::now += 8001;
    g_logs.clear();
    EXPECT_EQ(one(get_be16(&old[2])), 0);
    EXPECT_TRUE(logged("exceeds 8000 ms"));
    EXPECT_TRUE(crtp.recv_all(50).empty());

    // Once a packet of a NACK is refused, none after it goes out.
    auto a = send_video(false);
    FakeClock::now += 100;
    auto b = send_video(false);
    crtp.recv_all(50);
    // At this moment a is 100 ms old and may be resent, while b was just sent and is still within
    // its 50 ms. With b first the NACK stops there and a stays unsent.
    auto p = nack_packet({{get_be16(&b[2]), 0}, {get_be16(&a[2]), 0}});
    EXPECT_EQ(RTP4OnRecvRTPNACK(&s, 0, p.data() + 12, get_be16(&p[2])), 0);
    EXPECT_TRUE(crtp.recv_all(50).empty());
    // In the other order the older one goes out and the refused one after it.
    p = nack_packet({{get_be16(&a[2]), 0}, {get_be16(&b[2]), 0}});
    EXPECT_EQ(RTP4OnRecvRTPNACK(&s, 0, p.data() + 12, get_be16(&p[2])), 0);
    auto got = crtp.recv_all(50);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], a);

    std::vector<uint8_t> none(4, 0);
    // A length of 2 covers just the two SSRC words, so no entry is left and the call fails instead
    // of returning 0.
    EXPECT_EQ(RTP4OnRecvRTPNACK(&s, 0, none.data(), 2), -1);
    EXPECT_TRUE(logged("fci_package_count = 0"));
}

TEST_F(SessionTest, OversizedDatagramsAreNotSaved)
{
    UdpSock crtp, crtcp;
    setup_udp(crtp, crtcp);
    std::vector<uint8_t> big(1461, 0x80);
    // The limit applies to the whole datagram, header included: 1461 bytes are refused and 1460
    // are kept. Only the kept one raises the written count.
    EXPECT_EQ(save_rtppackge_2_retrans_queue(&s, big.data(), 1461, 0), -1);
    EXPECT_EQ(save_rtppackge_2_retrans_queue(&s, big.data(), 1460, 0), 0);
    EXPECT_EQ(s.streams[0]->retrans.written, 1u);
}

// Frame sender for interleaved mode. The session pointer is the address of a socket descriptor.
// Sends what remains from the buffer's position without moving that position, and reports a
// partial send as a failure.
int tcp_send(void *session, ByteBuf *frame)
{
    int fd = *static_cast<int *>(session);
    uint32_t n = bytebuf_remaining(frame);
    return send(fd, frame->base + frame->pos, n, 0) == (ssize_t)n ? 0 : -1;
}

// A TCP stream may deliver a frame in pieces, so reading goes on until n bytes are there. On a
// timeout, an error or a closed connection the result is shorter, and callers check its size.
std::vector<uint8_t> read_exact(int fd, size_t n)
{
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1)
            break;
        ssize_t r = recv(fd, out.data() + got, n - got, 0);
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    out.resize(got);
    return out;
}

TEST_F(SessionTest, InterleavedReportsAreFramedWithChannelAndLength)
{
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    socklen_t al = sizeof a;
    // Port 0 let the kernel choose; the chosen port is read back into the same address for the
    // connect.
    getsockname(ls, reinterpret_cast<sockaddr *>(&a), &al);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Completes before accept is called, since the kernel finishes the handshake for a listening
    // socket. One thread can therefore play both ends.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    int server = accept(ls, nullptr, nullptr);
    ASSERT_GE(server, 0);

    // Sets the fixture's session up again, now with a way to send frames, which SetUp had left
    // null.
    rtp_session_init(&s, 0, &server, tcp_send);
    ASSERT_EQ(RTP4SInitByClient(&s, &server, RTP_SETUP_MEDIA_VIDEO, 0, 1), 0);
    ASSERT_EQ(RTP4SInitByClient(&s, &server, RTP_SETUP_MEDIA_AUDIO, 2, 3), 0);
    EXPECT_EQ(s.rtp_over_tcp, 1u);
    int p1, p2;
    EXPECT_EQ(RTP4SGetServerPorts(&s, 0, &p1, &p2), -1);

    for (int m = 0; m < 2; m++) {
        ASSERT_EQ(RTP4SOnPacketSent(&s, m, 100, 777), 1);
        auto head = read_exact(client, 4);
        ASSERT_EQ(head.size(), 4u);
        EXPECT_EQ(head[0], '$');
        EXPECT_EQ(head[1], m == 0 ? 1 : 3) << "the medium's RTCP channel";
        // The length leaves out the four framing bytes: 28 of sender report and 16 of source
        // description.
        ASSERT_EQ(get_be16(&head[2]), 44);
        auto body = read_exact(client, 44);
        ASSERT_EQ(body.size(), 44u);
        EXPECT_EQ(body[1], 200);
        EXPECT_EQ(get_be32(&body[4]), s.streams[m]->ssrc);
        EXPECT_EQ(get_be32(&body[16]), 777u);
        // The source description starts at byte 28, so its packet type is byte 29.
        EXPECT_EQ(body[29], 202);
    }
    // Interleaved RTCP from the client: a receiver report slows the reports;
    // a NACK has no UDP socket to answer on.
    auto rr = rr_packet(5);
    RTP4SOnRecvControlData(&s, 0, rr.data(), (uint32_t)rr.size());
    EXPECT_EQ(s.streams[0]->sr_slow, 1u);
    auto nack = nack_packet({{1, 0}});
    EXPECT_EQ(RTP4OnRecvRTPNACK(&s, 0, nack.data() + 12, 3), -1);
    close(client);
    close(server);
    close(ls);
}

TEST_F(SessionTest, CompoundRtcpIsParsedWithinItsBounds)
{
    UdpSock crtp, crtcp;
    setup_udp(crtp, crtcp);
    RtpStream *v = s.streams[0];
    std::vector<uint8_t> sr(28, 0);
    sr[0] = 0x80;
    sr[1] = 200;
    put_be16(&sr[2], 6);
    auto rr = rr_packet(9);

    // A length beyond the data ends the parse before the receiver report.
    auto bad = sr;
    // Claims (60 + 1) * 4 = 244 bytes where the whole compound has 36.
    put_be16(&bad[2], 60);
    auto compound = concat({bad, rr});
    RTP4SOnRecvControlData(&s, 0, compound.data(), (uint32_t)compound.size());
    EXPECT_EQ(v->sr_slow, 0u);
    // Unknown packets are passed over.
    std::vector<uint8_t> odd = {0x80, 99, 0, 0};
    compound = concat({sr, odd, rr});
    RTP4SOnRecvControlData(&s, 0, compound.data(), (uint32_t)compound.size());
    EXPECT_EQ(v->sr_slow, 1u);
    EXPECT_TRUE(logged("unknown rtcp payload_type:99"));

    // Whatever arrives, nothing is read outside the datagram.
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; i++) {
        std::vector<uint8_t> d(rng() % 64);
        for (auto &b : d)
            b = (uint8_t)rng();
        if (d.size() >= 4 && (rng() & 1))
            d[1] = (uint8_t)(rng() & 1 ? 205 : 193);
        // Pure noise would mostly fail the length check. Half of the packets long enough for a
        // header get a length that fits, 20 bytes giving 4 for instance, so that parsing goes
        // deeper.
        if (d.size() >= 4 && (rng() & 1))
            put_be16(&d[2], (uint16_t)(d.size() / 4 - 1));
        RTP4SOnRecvControlData(&s, 0, d.data(), (uint32_t)d.size());
    }
}

// The multicast checks run in a child process inside a network namespace of
// its own, so no datagram leaves the machine.
std::string multicast_child()
{
    // The returned text is the verdict: empty for success, a SKIP prefix when there is no
    // namespace, otherwise what went wrong.
    std::string why;
    if (!enter_private_netns(&why))
        return "SKIP " + why;
    FakeClock::now = 100000;
    const char *group = "239.1.2.3";
    auto join = [&](uint16_t port) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ip_mreq m{};
        inet_pton(AF_INET, group, &m.imr_multiaddr);
        m.imr_interface.s_addr = htonl(INADDR_ANY);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
            return -1;
        return fd;
    };
    // An empty result stands for a timeout, so comparing with the expected data or size also
    // covers the case that nothing arrived.
    auto recv1 = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        std::vector<uint8_t> b(2048);
        if (poll(&p, 1, 1000) != 1)
            return std::vector<uint8_t>();
        ssize_t n = recv(fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? (size_t)n : 0);
        return b;
    };
    int rtp_fd = join(5000), rtcp_fd = join(5001);
    if (rtp_fd < 0 || rtcp_fd < 0)
        return "could not join the group";
    RtpSession m;
    rtp_session_init(&m, 0, nullptr, nullptr);
    if (RTP4SInit(&m, group, RTP_SETUP_MEDIA_VIDEO, 5000, 5001, 1, "127.0.0.1") != 0)
        return "multicast set-up failed";
    if (RTP4SIsMulticast(&m) != 1)
        return "not marked multicast";
    unsigned char ttl = 0;
    socklen_t tl = sizeof ttl;
    getsockopt(m.streams[0]->rtp_peer->sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &tl);
    if (ttl != RTP_MULTICAST_TTL)
        return "TTL " + std::to_string(ttl);
    std::vector<uint8_t> pkt(100, 0x42);
    if (ZTUdpSend(m.streams[0]->rtp_peer, pkt.data(), (uint32_t)pkt.size()) != 100 || recv1(rtp_fd) != pkt)
        return "RTP did not reach the group";
    if (RTP4SOnPacketSent(&m, 0, 100, 0) != 1 || recv1(rtcp_fd).size() != 44)
        return "the sender report did not reach the group";
    // A member's receiver report is taken, but the reports stay on the group.
    int srv_rtp, srv_rtcp;
    RTP4SGetServerPorts(&m, 0, &srv_rtp, &srv_rtcp);
    UdpSock member;
    member.send_to(rr_packet(1), "127.0.0.1", (uint16_t)srv_rtcp);
    wait_queued(m.streams[0]->rtcp_peer);
    if (RTP4SRecvControl(&m, 0) != 1 || m.streams[0]->sr_slow != 1)
        return "the member's receiver report was not taken";
    // The member's report has stretched the interval to 5000 ms; this step makes the next report
    // due, and it must still arrive at the group.
    FakeClock::now += 5000;
    if (RTP4SOnPacketSent(&m, 0, 100, 0) != 1 || recv1(rtcp_fd).size() != 44)
        return "later reports left the group";
    RTP4SDeInit(&m);
    return "";
}

TEST_F(SessionTest, MulticastGoesToTheGroupWithItsTtl)
{
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // The namespace change stays in the child. Failed gtest checks there would not reach the
    // parent's result, so the child writes its verdict into the pipe.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipefd[0]);
        std::string r = multicast_child();
        (void)!write(pipefd[1], r.data(), r.size());
        // Ends the child without running exit handlers or returning into gtest, which would carry
        // on with the test run a second time.
        _exit(0);
    }
    // The parent must give up its write end, otherwise the read loop never sees the end of the
    // data.
    close(pipefd[1]);
    std::string result;
    char buf[256];
    ssize_t n;
    // Reads to the end before waiting, so the child can never be stuck on a full pipe while the
    // parent waits for it to exit.
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        result.append(buf, (size_t)n);
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (result.rfind("SKIP ", 0) == 0)
        GTEST_SKIP() << "multicast needs a network namespace of its own: " << result.substr(5);
    EXPECT_EQ(result, "");
}

}  // namespace
