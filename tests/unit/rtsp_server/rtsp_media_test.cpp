// The media side over sockets: the descriptions, RTP over UDP and TCP,
// sender reports, NACK retransmission and where RTCP is taken from.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <map>
#include <set>
#include <thread>

#include "media/video_models/video_models.h"
#include "platform/bytes.h"
#include "platform/mi/mi_debug.h"
#include "rtsp_client.h"
#include "rtsp_fixture.h"
#include "streaming/rtsp_server/rtsp_server.h"

int rtsp_test_count_logs(const std::string &needle);

namespace {

uint64_t mono()
{
    return now_ms();
}

// Under ThreadSanitizer the simulated capture renders its 1080p scene at a
// fraction of its rate and the threads run late: tests that count packets of
// the main stream or time reports allow for it there (what they check of
// order, framing and periods stays the same).
#if defined(__SANITIZE_THREAD__)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif

// Two UDP sockets on an even port and the one above it, as a client has.
struct UdpPair {
    int rtp = -1, rtcp = -1;
    uint16_t port = 0;
    bool open(const char *ip = kViewerIp)
    {
        for (uint16_t p = 42000 + (uint16_t)(getpid() % 2000) * 2; p < 64000; p += 2) {
            rtp = bind_one(ip, p);
            if (rtp < 0)
                continue;
            rtcp = bind_one(ip, (uint16_t)(p + 1));
            if (rtcp >= 0) {
                port = p;
                return true;
            }
            ::close(rtp);
            rtp = -1;
        }
        return false;
    }
    static int bind_one(const char *ip, uint16_t p)
    {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(p);
        inet_pton(AF_INET, ip, &a.sin_addr);
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(s);
            return -1;
        }
        int big = 4 << 20;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        return s;
    }
    ~UdpPair()
    {
        if (rtp >= 0)
            ::close(rtp);
        if (rtcp >= 0)
            ::close(rtcp);
    }
};

// One datagram from `fd` within `ms`, or empty.
std::string recv_dgram(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return "";
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

void send_to(int fd, const std::string &data, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

struct Rtp {
    uint16_t seq;
    uint32_t ts;
    uint32_t ssrc;
    uint8_t pt;
    int nal;   // NAL type of the payload (the fragment's type for FU-A)
    bool fu_start;
};

bool parse_rtp(const std::string &d, Rtp *out)
{
    if (d.size() < 13 || ((uint8_t)d[0] >> 6) != 2)
        return false;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(d.data());
    out->pt = p[1] & 0x7F;
    out->seq = get_be16(p + 2);
    out->ts = get_be32(p + 4);
    out->ssrc = get_be32(p + 8);
    int t = p[12] & 0x1F;
    out->fu_start = false;
    if (t == 28 && d.size() > 13) {
        out->fu_start = (p[13] & 0x80) != 0;
        t = p[13] & 0x1F;
    }
    out->nal = t;
    return true;
}

class Media : public RtspServerTest {
protected:
    // DESCRIBE, SETUP of the video track over UDP to `u`, PLAY.
    void play_udp(RtspConn &c, UdpPair &u, const std::string &path = "/stream1", bool audio = false)
    {
        ASSERT_TRUE(c.open(port()));
        ASSERT_EQ(c.call("DESCRIBE", c.url(path)).code, 200);
        RtspReply s = c.call("SETUP", c.url(path + "/track1"),
                             "Transport: RTP/AVP;unicast;client_port=" + std::to_string(u.port) + "-" +
                                 std::to_string(u.port + 1) + "\r\n");
        ASSERT_EQ(s.code, 200) << s.raw;
        std::smatch m;
        std::string t = s.header("transport");
        ASSERT_TRUE(std::regex_search(t, m, std::regex("server_port=(\\d+)-(\\d+)")));
        server_rtp = (uint16_t)std::stoi(m[1]);
        server_rtcp = (uint16_t)std::stoi(m[2]);
        (void)audio;
        ASSERT_EQ(c.call("PLAY", c.url(path + "/")).code, 200);
    }
    uint16_t server_rtp = 0, server_rtcp = 0;

    // DESCRIBE, SETUP of both tracks interleaved on channels 0-1 and 2-3, PLAY.
    void play_interleaved(RtspConn &c, int rcvbuf = 0)
    {
        ASSERT_TRUE(c.open(port(), rcvbuf));
        ASSERT_EQ(c.call("DESCRIBE", c.url("/stream1")).code, 200);
        ASSERT_EQ(c.call("SETUP", c.url("/stream1/track1"), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").code, 200);
        ASSERT_EQ(c.call("SETUP", c.url("/stream1/track2"), "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n").code, 200);
        ASSERT_EQ(c.call("PLAY", c.url("/stream1/")).code, 200);
    }
};

// ------------------------------------------------------------ descriptions

std::vector<std::string> split_lines(const std::string &body)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < body.size()) {
        size_t e = body.find("\r\n", pos);
        if (e == std::string::npos) {
            out.push_back(body.substr(pos) + " <no CRLF>");
            break;
        }
        out.push_back(body.substr(pos, e - pos));
        pos = e + 2;
    }
    return out;
}

void expect_lines(const std::string &body, const std::vector<std::string> &golden)
{
    auto lines = split_lines(body);
    ASSERT_EQ(lines.size(), golden.size()) << body;
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(golden[i]))) << "line " << i + 1 << ": " << lines[i]
                                                                       << "\n  want: " << golden[i];
}

const char *const kIp = "[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+";
const char *const kB64 = "[A-Za-z0-9+/]+=*";

TEST_F(Media, DescriptionsMatchTheGoldenLines)
{
    const std::string ip = kIp, b64 = kB64;
    const std::vector<std::string> head = {
        "v=0",
        "o=- 14665860 31787219 1 IN IP4 " + ip,
        "s=Session streamed by \"ORVA RTSP Server\"",
        "t=0 0",
    };
    auto video = [&](bool mc) {
        std::vector<std::string> v = {
            mc ? "m=video [0-9]+ RTP/AVP 96" : "m=video 0 RTP/AVP 96",
            mc ? "c=IN IP4 " + ip : "c=IN IP4 0\\.0\\.0\\.0",
            "b=AS:4096",
            "a=range:npt=0-",
            "a=control:track1",
            "a=rtpmap:96 H264/90000",
        };
        if (mc)
            v.push_back("a=rtcp-mux");
        v.push_back("a=fmtp:96 packetization-mode=1; profile-level-id=[0-9A-F]{6}; sprop-parameter-sets=" + b64 + "," +
                    b64);
        return v;
    };
    auto audio = [&](bool mc) {
        std::vector<std::string> a = {mc ? "m=audio [0-9]+ RTP/AVP 8" : "m=audio 0 RTP/AVP 8", "a=rtpmap:8 PCMA/8000"};
        if (mc)
            a.push_back("a=rtcp-mux");
        a.push_back("a=control:track2");
        return a;
    };
    auto cat = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (auto &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const struct {
        const char *path;
        std::vector<std::string> golden;
    } cases[] = {
        {"/stream1", cat({head, video(false), audio(false)})},
        {"/stream2", cat({head, video(false), audio(false)})},
        {"/multicastStream1", cat({head, video(true), audio(true)})},
        {"/stream", cat({head, audio(false)})},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.path);
        RtspConn c;
        ASSERT_TRUE(c.open(port()));
        RtspReply r = c.call("DESCRIBE", c.url(k.path));
        ASSERT_EQ(r.code, 200) << r.raw;
        expect_lines(r.body, k.golden);
        if (std::string(k.path) == "/multicastStream1") {
            // The audio group port is the video one plus two, the group a
            // multicast address.
            std::smatch mv, ma, mcast;
            ASSERT_TRUE(std::regex_search(r.body, mv, std::regex("m=video ([0-9]+)")));
            ASSERT_TRUE(std::regex_search(r.body, ma, std::regex("m=audio ([0-9]+)")));
            EXPECT_EQ(std::stoi(ma[1]), std::stoi(mv[1]) + 2);
            ASSERT_TRUE(std::regex_search(r.body, mcast, std::regex("c=IN IP4 ([0-9]+)\\.")));
            int first = std::stoi(mcast[1]);
            EXPECT_TRUE(first >= 224 && first <= 239) << first;
        }
    }
}

// ------------------------------------------------------------ UDP

TEST_F(Media, TwoUdpClientsGetTheirOwnSsrcAndStartAtAKeyUnit)
{
    UdpPair ua, ub;
    ASSERT_TRUE(ua.open());
    ASSERT_TRUE(ub.open());
    RtspConn ca, cb;
    play_udp(ca, ua);
    play_udp(cb, ub);
    auto first_packets = [](UdpPair &u, std::vector<Rtp> *out) {
        uint64_t end = mono() + (kSlowBuild ? 10000 : 3000);
        while (out->size() < 40 && mono() < end) {
            std::string d = recv_dgram(u.rtp, 500);
            Rtp r;
            if (!d.empty() && parse_rtp(d, &r))
                out->push_back(r);
        }
    };
    std::vector<Rtp> pa, pb;
    first_packets(ua, &pa);
    first_packets(ub, &pb);
    ASSERT_GE(pa.size(), 40u);
    ASSERT_GE(pb.size(), 40u);
    EXPECT_NE(pa[0].ssrc, pb[0].ssrc);
    for (const auto *p : {&pa, &pb}) {
        EXPECT_EQ((*p)[0].nal, 7) << "the first packet is the SPS of a key unit";
        EXPECT_EQ((*p)[0].ts, 0u) << "timestamps start at 0";
        EXPECT_EQ((*p)[0].pt, 96);
        for (size_t i = 1; i < p->size(); i++) {
            EXPECT_EQ((*p)[i].ssrc, (*p)[0].ssrc);
            EXPECT_EQ((uint16_t)((*p)[i].seq - (*p)[i - 1].seq), 1) << "packet " << i;
        }
    }
}

// An interleaved reader of video and audio gets its audio in the write of
// the next video unit (one send per frame), so each audio packet arrives
// together with the video packet after it; and no audio packet is kept back
// long: audio keeps arriving at least every few frame intervals.
TEST_F(Media, InterleavedAudioTravelsWithTheNextVideoUnit)
{
    RtspConn c;
    ASSERT_NO_FATAL_FAILURE(play_interleaved(c));
    struct Arrival {
        uint8_t channel;
        uint64_t ms;
    };
    std::vector<Arrival> got;
    const uint64_t end = mono() + 3000;
    while (mono() < end) {
        RtspFrame f;
        ASSERT_TRUE(c.frame(&f, 3000)) << "the stream stopped";
        ASSERT_LT(f.channel, 4) << "framing lost";
        got.push_back({f.channel, mono()});
    }
    // From the first video packet on (audio before it waits for the key unit).
    size_t first = 0;
    while (first < got.size() && got[first].channel != 0)
        first++;
    int audio = 0, with_video = 0;
    uint64_t last_audio = 0, widest = 0;
    for (size_t i = first; i < got.size(); i++) {
        if (got[i].channel != 2)
            continue;
        size_t j = i + 1;
        while (j < got.size() && got[j].channel != 0)
            j++;
        if (j == got.size())
            break;   // the last audio: its video was not read any more
        audio++;
        if (got[j].ms - got[i].ms <= 5)
            with_video++;
        if (last_audio)
            widest = std::max(widest, got[i].ms - last_audio);
        last_audio = got[i].ms;
    }
    ASSERT_GE(audio, kSlowBuild ? 3 : 10);
    if (!kSlowBuild) {
        // Sent alone, audio would come anywhere within the frame interval
        // before the video: about one in ten within 5 ms.
        EXPECT_GE(with_video * 10, audio * 8) << widest << " ms widest; " << with_video << " of " << audio << " audio packets came with video";
        EXPECT_LT(widest, 250u) << "audio held back too long";
    }
}

// A playing interleaved session keeps no request or reply buffer and no
// retransmission queue; a request that arrives in pieces is kept (only)
// until it is whole.
TEST_F(Media, AnInterleavedSessionHoldsOnlyWhatItUses)
{
    auto the_session = [] {
        ZTRtspServer *srv = rtsp_get_server();
        for (RTSPSession *s : srv->sessions)
            if (s && strcmp(s->client_ip, kViewerIp) == 0)
                return s;
        return static_cast<RTSPSession *>(nullptr);
    };
    RtspConn c;
    ASSERT_NO_FATAL_FAILURE(play_interleaved(c));
    int frames[4] = {};
    for (int i = 0; i < 400 && (frames[0] < 20 || frames[2] < 3); i++) {
        RtspFrame f;
        ASSERT_TRUE(c.frame(&f, 3000));
        ASSERT_LT(f.channel, 4);
        frames[f.channel]++;
    }
    ASSERT_GE(frames[2], 3) << "audio arrives beside the video";
    bool found = false, request = true, reply = true, queue = true;
    trans_lock();
    if (RTSPSession *s = the_session(); s && s->rtp && s->rtp->streams[RTP_STREAM_VIDEO]) {
        found = true;
        request = s->request.base != nullptr;
        reply = s->reply.base != nullptr;
        queue = s->rtp->streams[RTP_STREAM_VIDEO]->retrans.nodes != nullptr;
    }
    trans_unlock();
    ASSERT_TRUE(found);
    EXPECT_FALSE(request);
    EXPECT_FALSE(reply);
    EXPECT_FALSE(queue) << "TCP needs no retransmission queue";

    // Half a request: kept; the rest: answered, and nothing is kept.
    std::string req = c.request("GET_PARAMETER", c.url("/stream1/"));
    ASSERT_TRUE(c.send(req.substr(0, 20)));
    bool kept = false;
    for (int i = 0; i < 100 && !kept; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        trans_lock();
        kept = the_session()->request.len == 20 && the_session()->request.base != nullptr;
        trans_unlock();
    }
    EXPECT_TRUE(kept) << "the start of a request waits for its rest";
    ASSERT_TRUE(c.send(req.substr(20)));
    RtspReply r = c.reply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.header("cseq"), std::to_string(c.cseq));
    bool released = false;
    for (int i = 0; i < 100 && !released; i++) {
        trans_lock();
        released = the_session()->request.base == nullptr && the_session()->reply.base == nullptr;
        trans_unlock();
        if (!released)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(released);
}

TEST_F(Media, SenderReportsEvery500msUntilAReceiverReportThenEvery5000ms)
{
    UdpPair u;
    ASSERT_TRUE(u.open());
    RtspConn c;
    play_udp(c, u);
    std::string first = recv_dgram(u.rtp, 3000);
    Rtp rtp{};
    ASSERT_TRUE(parse_rtp(first, &rtp));
    auto reports_for = [&](int ms) {
        std::vector<uint64_t> at;
        uint64_t end = mono() + (uint64_t)ms;
        while (mono() < end) {
            std::string d = recv_dgram(u.rtcp, (int)(end - mono()));
            if (d.size() >= 28 && (uint8_t)d[1] == 200) {
                EXPECT_EQ(get_be32(reinterpret_cast<const uint8_t *>(d.data()) + 4), rtp.ssrc)
                    << "the report carries the session's SSRC";
                at.push_back(mono());
            }
        }
        return at;
    };
    // A report from another host changes nothing.
    UdpPair other;
    ASSERT_TRUE(other.open("127.0.0.3"));
    std::string rr("\x80\xc9\x00\x01\x00\x00\x00\x01", 8);
    send_to(other.rtcp, rr, server_rtcp);
    // Under ThreadSanitizer a busy machine delays the transmit thread's
    // passes: a report may come late there, never early.
    auto fast = reports_for(kSlowBuild ? 4000 : 2100);
    ASSERT_GE(fast.size(), 3u);
    for (size_t i = 1; i < fast.size(); i++) {
        EXPECT_GE(fast[i] - fast[i - 1], 400u);
        EXPECT_LE(fast[i] - fast[i - 1], kSlowBuild ? 2000u : 1000u);
    }
    send_to(u.rtcp, rr, server_rtcp);
    // A report already on its way when the receiver report came in may still
    // arrive: one fast period is allowed for it. After that the next one is
    // due 5000 ms after the last.
    reports_for(600);
    auto slow = reports_for(3000);
    EXPECT_EQ(slow.size(), 0u) << "a report between 0.6 and 3.6 s after the receiver report";
}

// The packets of the latest key unit, and a NACK of 17 entries that brings
// all of them again.
TEST_F(Media, ANackOfSeventeenEntriesResendsTheLatestKeyFrame)
{
    UdpPair u;
    ASSERT_TRUE(u.open());
    RtspConn c;
    play_udp(c, u);
    // The key unit: the SPS and every packet of the same timestamp.
    std::vector<uint16_t> key;
    bool in_key = false, after = false;
    uint32_t ssrc = 0, key_ts = 0;
    uint64_t end = mono() + 5000;
    while (!after && mono() < end) {
        std::string d = recv_dgram(u.rtp, 500);
        Rtp r;
        if (d.empty() || !parse_rtp(d, &r))
            continue;
        ssrc = r.ssrc;
        if (r.nal == 7) {
            key.clear();
            in_key = true;
            key_ts = r.ts;
        }
        if (in_key && r.ts == key_ts)
            key.push_back(r.seq);
        else if (in_key)
            after = true;   // the first packet of the next unit
    }
    ASSERT_TRUE(after);
    ASSERT_GE(key.size(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    auto nack = [&](int entries) {
        std::string n;
        n += '\x81';
        n += (char)205;
        n += '\0';
        n += (char)(2 + entries);
        uint8_t w[4];
        put_be32(w, 0x1234);
        n.append(reinterpret_cast<char *>(w), 4);
        put_be32(w, ssrc);
        n.append(reinterpret_cast<char *>(w), 4);
        for (int i = 0; i < entries; i++) {
            put_be16(w, (uint16_t)(key[0] + i));
            put_be16(w + 2, 0);
            n.append(reinterpret_cast<char *>(w), 4);
        }
        return n;
    };
    // From another host: nothing is sent again.
    UdpPair other;
    ASSERT_TRUE(other.open("127.0.0.3"));
    auto drain_resent = [&](int ms) {
        std::multiset<uint16_t> seen;
        uint64_t stop = mono() + (uint64_t)ms;
        while (mono() < stop) {
            std::string d = recv_dgram(u.rtp, 50);
            Rtp r;
            if (!d.empty() && parse_rtp(d, &r))
                seen.insert(r.seq);
        }
        return seen;
    };
    send_to(other.rtcp, nack(17), server_rtcp);
    auto none = drain_resent(300);
    for (uint16_t s : key)
        EXPECT_EQ(none.count(s), 0u) << "resent to a NACK from elsewhere: " << s;
    const uint64_t first = mono();
    send_to(u.rtcp, nack(17), server_rtcp);
    auto again = drain_resent(500);
    for (uint16_t s : key)
        EXPECT_EQ(again.count(s), 1u) << "key packet " << s << " not sent again";

    // Within a second of that, further NACKs of the kind resend nothing, and
    // the session counts them.
    auto stats = [] {
        RtpResendStats out{};
        rtsp_session_table_lock();
        for (RTSPSession *s : rtsp_get_server()->sessions)
            if (s && s->rtp && s->rtp->streams[RTP_STREAM_VIDEO] && s->rtp->streams[RTP_STREAM_VIDEO]->rtp_peer)
                out = s->rtp->resent;
        rtsp_session_table_unlock();
        return out;
    };
    for (int i = 0; i < 5; i++)
        send_to(u.rtcp, nack(17), server_rtcp);
    auto held = drain_resent(first + 900 > mono() ? (int)(first + 900 - mono()) : 1);
    for (uint16_t s : key)
        EXPECT_EQ(held.count(s), 0u) << "key packet " << s << " sent again within the second";
    RtpResendStats st = stats();
    EXPECT_EQ(st.key_frames, 1u);
    EXPECT_EQ(st.key_frames_refused, 5u);
    EXPECT_EQ(st.packets, (uint32_t)key.size());
    EXPECT_GT(st.bytes, (uint64_t)key.size() * 12);
    // A second later the latest key frame may go out again.
    while (mono() < first + RTP_KEY_RESEND_INTERVAL_MS + 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    send_to(u.rtcp, nack(17), server_rtcp);
    drain_resent(300);
    st = stats();
    EXPECT_EQ(st.key_frames, 2u);
    EXPECT_EQ(st.key_frames_refused, 5u);
    EXPECT_GT(st.packets, (uint32_t)key.size());
}

// ------------------------------------------------------------ TCP

class Backpressure : public Media {
protected:
    void SetUp() override
    {
        before_start_ = [] {
            // A small send buffer: the socket takes parts of a batch.
            RtspNetConfig n{8192, 8192, 0};
            ds_write(RTSP_NET_CONFIG_PATH, &n, sizeof n);
            // A tone whose period does not divide an audio unit: no two
            // units alike.
            mi_sim_set_audio_tone(1013, 16384);
        };
        Media::SetUp();
    }
};

TEST_F(Backpressure, ASlowInterleavedClientGetsEveryPacketOnceAndInOrder)
{
    RtspConn c;
    ASSERT_NO_FATAL_FAILURE(play_interleaved(c, 4096));
    int last[4] = {-1, -1, -1, -1};
    int count[4] = {0, 0, 0, 0};
    // Nothing read for a second: the buffers fill and writes stop short.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    uint64_t end = mono() + 3000;
    while (mono() < end) {
        RtspFrame f;
        ASSERT_TRUE(c.frame(&f, 3000)) << "the stream stopped";
        ASSERT_LT(f.channel, 4) << "framing lost";
        count[f.channel]++;
        if (f.channel == 0 || f.channel == 2) {
            Rtp r;
            ASSERT_TRUE(parse_rtp(f.data, &r)) << "not an RTP packet on channel " << (int)f.channel;
            EXPECT_EQ(r.pt, f.channel == 0 ? 96 : 8);
            if (last[f.channel] >= 0) {
                ASSERT_EQ((uint16_t)(r.seq - last[f.channel]), 1) << "duplicate or gap on channel " << (int)f.channel;
            }
            last[f.channel] = r.seq;
        } else {
            EXPECT_EQ((uint8_t)f.data[1], 200) << "a sender report";
        }
        // Then slowly for a second.
        if (mono() + 2000 < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    EXPECT_GE(rtsp_test_count_logs("send error ret"), 1) << "the socket never pushed back";
    EXPECT_GT(count[0], kSlowBuild ? 10 : 100);
    EXPECT_GT(count[2], 10);
    EXPECT_GE(count[1], 1);
}

// Joins the thread however the test ends.
struct Joined {
    std::thread &t;
    ~Joined()
    {
        if (t.joinable())
            t.join();
    }
};

// What one interleaved reader got: its packets per channel and its units
// of video as the bytes their packets carried (RTP headers left out).
struct Reading {
    std::vector<Rtp> video, audio;
    std::vector<std::string> audio_payloads;
    std::vector<uint64_t> video_ms;     // arrival of each video packet
    std::vector<std::string> units;     // complete video units, in order
    std::vector<uint32_t> unit_ts;      // the RTP timestamp of each
    std::string error;                  // the first fault seen, empty none
};

// Reads `c` until `end` (mono ms), checking framing and that sequence
// numbers of each medium go up by one; collects the complete video units
// (a unit ends where the next timestamp starts).
void read_until(RtspConn &c, uint64_t end, Reading *out)
{
    std::string unit;
    bool have_ts = false;
    uint32_t ts = 0;
    while (mono() < end) {
        RtspFrame f;
        if (!c.frame(&f, 3000)) {
            out->error = "the stream stopped";
            return;
        }
        if (f.channel >= 4) {
            out->error = "framing lost";
            return;
        }
        if (f.channel != 0 && f.channel != 2)
            continue;
        Rtp r;
        if (!parse_rtp(f.data, &r)) {
            out->error = "not an RTP packet";
            return;
        }
        auto &list = f.channel == 0 ? out->video : out->audio;
        if (!list.empty() && (uint16_t)(r.seq - list.back().seq) != 1) {
            out->error = "duplicate or gap on channel " + std::to_string(f.channel) + " after " +
                         std::to_string(list.back().seq) + ": " + std::to_string(r.seq);
            return;
        }
        list.push_back(r);
        if (f.channel != 0) {
            out->audio_payloads.push_back(f.data.substr(12));
            continue;
        }
        out->video_ms.push_back(mono());
        if (have_ts && r.ts != ts) {
            out->units.push_back(unit);
            out->unit_ts.push_back(ts);
            unit.clear();
        }
        have_ts = true;
        ts = r.ts;
        unit += f.data.substr(12);
    }
}

// Every unit `b` got is byte for byte the unit the reader in step `a` got at
// the same time. Both start at a key unit with timestamp 0 of their own, so
// b's first unit (found in a) sets the offset between the two clocks. On a
// busy machine the reader in step can itself fall behind and lose a unit
// that b got; such a unit is not compared, but most must be.
void expect_units_in_step(const Reading &a, const Reading &b, const char *who)
{
    ASSERT_FALSE(b.units.empty());
    size_t k0 = 0;
    while (k0 < a.units.size() && a.units[k0] != b.units[0])
        k0++;
    ASSERT_LT(k0, a.units.size()) << "the first unit of the " << who << " is not one the reader in step got";
    const uint32_t offset = a.unit_ts[k0] - b.unit_ts[0];
    std::map<uint32_t, const std::string *> at;
    for (size_t k = 0; k < a.units.size(); k++)
        at[a.unit_ts[k]] = &a.units[k];
    size_t compared = 0;
    for (size_t i = 0; i < b.units.size(); i++) {
        auto it = at.find(b.unit_ts[i] + offset);
        if (it == at.end())
            continue;
        compared++;
        EXPECT_TRUE(*it->second == b.units[i]) << "unit " << i << " of the " << who << " (" << b.units[i].size()
                                               << " bytes) differs from the one the reader in step got ("
                                               << it->second->size() << " bytes)";
    }
    EXPECT_GE(compared * 4, b.units.size() * 3) << compared << " of " << b.units.size() << " units of the " << who
                                                << " had one of the reader in step at their time";
}

// Audio rides on video from one ring that every reader shares; a reader
// whose socket stops taking data keeps copies of what it still has queued.
// Its audio after the stall is what a reader in step got: in order, nothing
// twice, and no payload that was not one of the stream's.
TEST_F(Backpressure, AStalledReaderGetsTheAudioAReaderInStepGot)
{
    RtspConn fast, slow;
    ASSERT_NO_FATAL_FAILURE(play_interleaved(fast));
    // Stalled for longer than the ring holds: RTSP_AUDIO_RING_LEN units of
    // 1024 samples at 8 kHz (checked below).
    const uint64_t stall_ms = RTSP_AUDIO_RING_LEN * 128 + 1000;
    const uint64_t fast_end = mono() + 300 + stall_ms + 2500;
    Reading a, b;
    std::thread reader([&] { read_until(fast, fast_end, &a); });
    Joined joined{reader};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_NO_FATAL_FAILURE(play_interleaved(slow, 4096));
    std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
    read_until(slow, fast_end - 500, &b);
    reader.join();
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(b.error, "");
    ASSERT_GT(a.audio.size(), 2u);
    const uint32_t unit = a.audio[1].ts - a.audio[0].ts;
    ASSERT_GT(RTSP_AUDIO_RING_LEN * unit / 8, (stall_ms - 1000) * 9 / 10) << "the stall is shorter than the ring";
    ASSERT_GT(b.audio.size(), kSlowBuild ? 5u : 20u);
    // Each payload of the stream, with the timestamp the reader in step got
    // it with. The two readers' timestamps differ by one offset (their own
    // bases): a payload that came with another packet's header breaks it.
    std::map<std::string, uint32_t> ts_of;
    for (size_t i = 0; i < a.audio.size(); i++)
        ts_of[a.audio_payloads[i]] = a.audio[i].ts;
    ASSERT_GT(ts_of.size(), a.audio.size() / 2) << "the audio packets of the stream are not told apart";
    size_t found = 0;
    bool have_offset = false;
    uint32_t offset = 0;
    for (size_t i = 0; i < b.audio.size(); i++) {
        auto it = ts_of.find(b.audio_payloads[i]);
        EXPECT_TRUE(it != ts_of.end()) << "audio packet " << i << " of the stalled reader ("
                                       << b.audio_payloads[i].size() << " bytes) is no packet of the stream";
        if (it == ts_of.end())
            continue;
        found++;
        if (!have_offset) {
            offset = it->second - b.audio[i].ts;
            have_offset = true;
        }
        EXPECT_EQ(it->second - b.audio[i].ts, offset) << "audio packet " << i << " of the stalled reader carries the payload of another";
        if (i > 0) {
            EXPECT_GT((int32_t)(b.audio[i].ts - b.audio[i - 1].ts), 0) << "audio packet " << i << " goes back in time";
        }
    }
    EXPECT_GT(found, b.audio.size() / 2);
}

// A reader whose socket stops taking data in the middle of units gets the
// rest of each unit when it reads again, nothing twice and nothing left out
// (every unit it gets is byte for byte one that a reader in step got), with
// sequence numbers that go on by one; the readers in step meanwhile go on
// getting every unit in time.
// Units larger than one write's batch of packets: a write can stop short in
// the middle of a unit, not only at its end.
class BackpressureLargeUnits : public Media {
protected:
    void SetUp() override
    {
        before_start_ = [] {
            RtspNetConfig n{8192, 8192, 0};
            ds_write(RTSP_NET_CONFIG_PATH, &n, sizeof n);
            VideoMain vm{};
            ds_read(VIDEO_MAIN_PATH, &vm, sizeof vm);
            vm.bitrate = 8192;
            ds_write(VIDEO_MAIN_PATH, &vm, sizeof vm);
        };
        Media::SetUp();
    }
};

TEST_F(BackpressureLargeUnits, AStalledReaderResumesMidUnitWhileAnotherReadsOn)
{
    RtspConn fast, slow;
    ASSERT_NO_FATAL_FAILURE(play_interleaved(fast));
    const uint64_t start = mono();
    const uint64_t fast_end = start + 5000;
    Reading a, b;
    std::thread reader([&] { read_until(fast, fast_end, &a); });
    Joined joined{reader};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_NO_FATAL_FAILURE(play_interleaved(slow, 4096));
    // Stalled for a second, then read at full speed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const int pushed_back = rtsp_test_count_logs("send error ret");
    read_until(slow, fast_end - 1000, &b);
    reader.join();
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(b.error, "");
    EXPECT_GE(pushed_back, 1) << "the stalled socket never pushed back";
    ASSERT_GT(b.units.size(), kSlowBuild ? 3u : 10u);   // it goes on reading (about 40 when idle)
    ASSERT_GT(a.units.size(), b.units.size());
    EXPECT_EQ(b.video[0].nal, 7) << "the stalled reader starts at a key unit";
    EXPECT_GT(b.audio.size(), 5u);
    size_t largest = 0;
    for (const auto &u : a.units)
        largest = std::max(largest, u.size());
    EXPECT_GT(largest, (size_t)RTSP_TCP_BATCH * RTP_PACK_SINGLE_MAX) << "no unit larger than a write's batch";
    expect_units_in_step(a, b, "stalled reader");
    if (!kSlowBuild) {
        uint64_t widest = 0;
        for (size_t i = 1; i < a.video_ms.size(); i++)
            widest = std::max(widest, a.video_ms[i] - a.video_ms[i - 1]);
        EXPECT_LT(widest, 400u) << "the reader in step waited for the stalled one";
    }
}

// A reader that joins while others play starts at the beginning of a key
// unit (its parameter sets), at timestamp 0, and then gets the same units
// as the readers already playing.
TEST_F(Media, AReaderJoiningMidStreamStartsAtAKeyUnit)
{
    RtspConn first, late;
    ASSERT_NO_FATAL_FAILURE(play_interleaved(first));
    const uint64_t end = mono() + 3500;
    Reading a, b;
    std::thread reader([&] { read_until(first, end, &a); });
    Joined joined{reader};
    // Past the first key unit, somewhere inside a group of pictures.
    std::this_thread::sleep_for(std::chrono::milliseconds(1130));
    ASSERT_NO_FATAL_FAILURE(play_interleaved(late));
    read_until(late, end - 500, &b);
    reader.join();
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(b.error, "");
    ASSERT_GE(b.units.size(), kSlowBuild ? 2u : 10u);
    EXPECT_EQ(b.video[0].nal, 7) << "the first packet is the SPS of a key unit";
    EXPECT_EQ(b.video[0].ts, 0u) << "timestamps start at 0";
    expect_units_in_step(a, b, "late reader");
}

} // namespace
