// P2P sessions end to end on the loopback of the test's namespace: a STUN
// server of the test, peer sockets that answer like a phone would, and the
// hand-over message the HTTP streaming server receives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <regex>

#include "core/datastore/ds.h"
#include "p2p_fixture.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"
#include "streaming/p2p/fpttl.h"

namespace {

std::string str(json_object *o, const char *k)
{
    const char *v = jso_obj_get_string_origin(o, k);
    return v ? v : "";
}

int64_t num(json_object *o, const char *k)
{
    int64_t v = -999;
    jso_obj_get_int(o, k, &v);
    return v;
}

int answer_code(const std::string &answer)
{
    JsoPtr o(jso_from_string(answer.c_str()));
    return o ? static_cast<int>(num(o.get(), "error_code")) : -999;
}

std::string synack_of(const std::string &sid)
{
    std::string s = sid;
    s[0] = static_cast<char>(s[0] + 1);
    return s;
}

class P2pSessionTest : public P2pTest {
protected:
    TestStun stun;
    std::vector<int> fds;

    void SetUp() override
    {
        P2pTest::SetUp();
        stun.start();
    }
    void TearDown() override
    {
        stun.stop();
        for (int fd : fds)
            close(fd);
        P2pTest::TearDown();
    }
    int sock(const char *ip, uint16_t port)
    {
        int fd = test_udp_socket(ip, port);
        EXPECT_GE(fd, 0) << ip << ":" << port;
        fds.push_back(fd);
        return fd;
    }
    // A port free on both 127.0.0.1 and 10.1.0.1, with `extra` free ones
    // above it and its fixed partner free as well.
    uint16_t free_port()
    {
        static uint16_t next = 21000;
        next = static_cast<uint16_t>(next + 20);
        return next;
    }
    // Starts a session and waits until the STUN answer made it punch.
    P2pSession *start(const char *pub_ip, uint16_t pub_port, const char *pri_ip, uint16_t pri_port,
                      std::string *sid = nullptr)
    {
        JsoPtr ans(jso_from_string(request(stun.port, pub_ip, pub_port, pri_ip, pri_port).c_str()));
        EXPECT_EQ(num(ans.get(), "error_code"), 0);
        EXPECT_EQ(num(ans.get(), "is_ready"), 0);
        if (sid)
            *sid = str(ans.get(), "sid");
        P2pSession *s = first_session();
        if (!s)
            return nullptr;
        // The test ticks the session itself.
        inet_del_timer(s->timer);
        s->timer = -1;
        EXPECT_TRUE(run_until([&] { return s->status >= P2P_STATUS_UDP_WAIT_REPLY; }, 2000)) << s->status;
        return s;
    }
    void send(int fd, const std::string &text, uint16_t port, const char *ip = "127.0.0.1")
    {
        struct sockaddr_in to = test_addr(ip, port);
        ASSERT_EQ(sendto(fd, text.c_str(), text.size() + 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(text.size() + 1));
    }
    static int count(const std::vector<Datagram> &v, const std::string &text, int ttl = -2)
    {
        int n = 0;
        for (const Datagram &d : v)
            n += d.data == text + std::string(1, '\0') && (ttl == -2 || d.ttl == ttl);
        return n;
    }
};

TEST_F(P2pSessionTest, SidIsMacTimeAndSixteenRandomCharacters)
{
    std::string a, b;
    P2pSession *s = start("127.0.0.1", free_port(), "10.1.0.1", free_port(), &a);
    ASSERT_NE(s, nullptr);
    // The MAC of the product's default basic_info, as 12 upper-case digits.
    EXPECT_TRUE(std::regex_match(a, std::regex("024F52564101-[0-9]+-[0-9A-Za-z]{16}"))) << a;
    JsoPtr ans(jso_from_string(request(stun.port, "127.0.0.1", 4000, "10.1.0.1", 4001).c_str()));
    b = str(ans.get(), "sid");
    EXPECT_NE(a.substr(a.size() - 16), b.substr(b.size() - 16));
    EXPECT_EQ(count_logs(a.substr(a.size() - 16)), 0) << "the sid reached the log";
}

// The camera's ports differ (the STUN answer maps it 7 ports up), the
// peer's are equal: footprints and SYNs go from the punch socket to the
// peer's public address and to its fixed port (private port + 1000).
TEST_F(P2pSessionTest, PeerWithPreservedPortGetsFootprintsAndSynsOnItsFixedPort)
{
    stun.port_offset = 7;
    uint16_t p = free_port();
    int pub = sock("127.0.0.1", p);
    int fixed = sock("127.0.0.1", static_cast<uint16_t>(p + 1000));
    int lan = sock("10.1.0.1", p);
    std::string sid;
    P2pSession *s = start("127.0.0.1", p, "10.1.0.1", p, &sid);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->own_port_preserved);
    EXPECT_TRUE(s->peer_port_preserved);
    int ttl = s->resp.footprint_ttl;
    EXPECT_EQ(ttl, 2) << "nothing measured or saved: the first guess";
    uint16_t punch_port = test_local_port(s->punch_sock);
    EXPECT_EQ(s->resp.pub_port, punch_port + 7);

    std::vector<Datagram> at_pub = drain(pub, 150), at_fixed = drain(fixed, 50), at_lan = drain(lan, 50);
    EXPECT_EQ(count(at_pub, sid, ttl), 3) << "footprints to the public address";
    EXPECT_EQ(count(at_fixed, sid, ttl), 3) << "footprints to the fixed port";
    EXPECT_EQ(count(at_lan, sid, 64), 1) << "one LAN SYN";
    for (const Datagram &d : at_fixed)
        EXPECT_EQ(ntohs(d.from.sin_port), punch_port) << "all from the punch socket";

    // A waiting tick (a LAN SYN), then the tick that turns to punching,
    // which already runs the first round.
    p2p_session_tick(s);
    EXPECT_EQ(s->status, P2P_STATUS_UDP_WAIT_REPLY);
    EXPECT_EQ(count(drain(lan, 50), sid, 64), 1);
    EXPECT_TRUE(drain(pub, 20).empty());
    for (int round = 1; round <= 2; round++) {
        p2p_session_tick(s);
        EXPECT_EQ(s->status, P2P_STATUS_UDP_PUNCH);
        at_pub = drain(pub, 50);
        at_fixed = drain(fixed, 50);
        EXPECT_EQ(count(drain(lan, 20), sid, 64), round == 1 ? 2 : 1) << round;
        EXPECT_EQ(count(at_pub, sid, 64), 1) << "SYN at normal TTL, round " << round;
        EXPECT_EQ(count(at_fixed, sid, 64), 1) << round;
        ASSERT_FALSE(at_fixed.empty());
        EXPECT_EQ(ntohs(at_fixed[0].from.sin_port), punch_port);
    }
    EXPECT_EQ(s->path_state[P2P_PATH_PUNCH_FIXED], P2P_PATH_SYN_SENT);
    EXPECT_EQ(s->path_state[P2P_PATH_FIXED_FIXED], P2P_PATH_IDLE);
}

TEST_F(P2pSessionTest, SynThenSynAckHandsTheSocketOver)
{
    uint16_t p = free_port();
    int pub = sock("127.0.0.1", p);
    std::string sid;
    P2pSession *s = start("127.0.0.1", p, "10.1.0.1", static_cast<uint16_t>(p + 3), &sid);
    ASSERT_NE(s, nullptr);
    int punch = s->punch_sock;
    uint16_t fixed_port = test_local_port(s->fixed_sock);
    uint16_t punch_port = test_local_port(punch);
    drain(pub, 50);

    send(pub, sid, punch_port);
    Datagram d;
    ASSERT_TRUE(recv_one(pub, &d, 1000));
    EXPECT_EQ(d.data, synack_of(sid) + std::string(1, '\0'));
    EXPECT_EQ(s->path_state[P2P_PATH_PUNCH_RANGE], P2P_PATH_SYN_RECVD);
    EXPECT_TRUE(handovers.empty());

    send(pub, synack_of(sid), punch_port);
    ASSERT_TRUE(run_until([&] { return !handovers.empty(); }, 1000));
    const P2P_HTTP_MSG &m = handovers[0];
    EXPECT_EQ(m.udp_sock, punch);
    EXPECT_EQ(m.peer_port, p);
    EXPECT_STREQ(m.peer_ip, "127.0.0.1");
    EXPECT_EQ(m.ignore, 0u);
    EXPECT_EQ(std::string(m.sid), sid);
    EXPECT_EQ(m.is_video_share, 0u);
    EXPECT_EQ(sessions_in_use(), 0);
    EXPECT_GE(fcntl(punch, F_GETFD), 0) << "the handed-over socket stays open";
    EXPECT_GE(sock("127.0.0.1", fixed_port), 0) << "the fixed socket is closed";
    ASSERT_TRUE(recv_one(pub, &d, 1000));
    EXPECT_EQ(d.data, synack_of(sid) + std::string(1, '\0')) << "the SYN ACK is answered";
    // The punch that worked with TTL 2 is tried first next time.
    EXPECT_EQ(fpttl_get("127.0.0.1"), 2);
}

// The hand-over message is a broadcast other processes can send too: only a
// socket the module itself has in flight is taken, and one that nobody can
// serve (no HTTP streaming server running here) is closed, not leaked.
TEST_F(P2pSessionTest, HandOverTakesOnlyItsOwnSocketsInFlight)
{
    use_module_handover();
    int mine = sock("127.0.0.1", 0);
    P2P_HTTP_MSG forged{};
    forged.udp_sock = mine;
    forged.peer_port = 4000;
    std::strcpy(forged.peer_ip, "127.0.0.1");
    std::strcpy(forged.sid, "x");
    uint8_t wire[P2P_HTTP_MSG_LEN];
    p2p_http_msg_encode(&forged, wire);
    ASSERT_EQ(msg_send(P2P_HTTP_MSG_ID, wire, sizeof wire), 0);
    ASSERT_TRUE(run_until([&] { return count_logs("that is not in flight ignored") == 1; }, 1000));
    EXPECT_GE(fcntl(mine, F_GETFD), 0);
    EXPECT_EQ(fcntl(mine, F_GETFL) & O_NONBLOCK, O_NONBLOCK) << "someone took the socket";
    EXPECT_EQ(count_logs("p2p add client"), 0);

    uint16_t p = free_port();
    int pub = sock("127.0.0.1", p);
    std::string sid;
    P2pSession *s = start("127.0.0.1", p, "10.1.0.1", p, &sid);
    ASSERT_NE(s, nullptr);
    uint16_t punch_port = test_local_port(s->punch_sock);
    send(pub, sid, punch_port);
    send(pub, synack_of(sid), punch_port);
    ASSERT_TRUE(run_until([&] { return count_logs("p2p del client") == 1; }, 2000));
    EXPECT_EQ(count_logs("[HTTP]OnAccept erro: -1"), 1);
    EXPECT_EQ(count_logs("not in flight"), 1);
    // UDT ends the socket with the client: its port is free again.
    EXPECT_TRUE(run_until([&] {
        int fd = test_udp_socket("127.0.0.1", punch_port);
        if (fd < 0)
            return false;
        close(fd);
        return true;
    }, 5000));
}

TEST_F(P2pSessionTest, PublicSynAckDoesNotWinOverAHeardLanPeer)
{
    uint16_t p = free_port(), q = static_cast<uint16_t>(p + 9);
    int lan = sock("10.1.0.1", p);
    int pub = sock("127.0.0.1", q);
    std::string sid;
    P2pSession *s = start("127.0.0.1", q, "10.1.0.1", p, &sid);
    ASSERT_NE(s, nullptr);
    uint16_t punch_port = test_local_port(s->punch_sock);

    send(lan, sid, punch_port);
    Datagram d;
    ASSERT_TRUE(recv_one(lan, &d, 1000));
    drain(lan, 20);
    EXPECT_EQ(s->path_state[P2P_PATH_LAN], P2P_PATH_SYN_RECVD);

    send(pub, synack_of(sid), punch_port);
    run_for(100);
    EXPECT_TRUE(handovers.empty()) << "the public SYN ACK completed the session";
    EXPECT_EQ(sessions_in_use(), 1);

    send(lan, synack_of(sid), punch_port);
    ASSERT_TRUE(run_until([&] { return !handovers.empty(); }, 1000));
    EXPECT_STREQ(handovers[0].peer_ip, "10.1.0.1");
    EXPECT_EQ(handovers[0].peer_port, p);
}

TEST_F(P2pSessionTest, OtherDatagramsAreIgnored)
{
    uint16_t p = free_port();
    int pub = sock("127.0.0.1", p);
    std::string sid;
    P2pSession *s = start("127.0.0.1", p, "10.1.0.1", p, &sid);
    ASSERT_NE(s, nullptr);
    uint16_t punch_port = test_local_port(s->punch_sock);
    for (const std::string &junk : {std::string("hello"), sid.substr(0, sid.size() - 1), sid + "x", std::string()})
        send(pub, junk, punch_port);
    struct sockaddr_in to = test_addr("127.0.0.1", punch_port);
    ASSERT_EQ(sendto(pub, sid.data(), sid.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(sid.size()))
        << "a SYN without its terminator still counts";
    run_for(100);
    EXPECT_EQ(count_logs("trash data"), 4);
    EXPECT_EQ(s->status, P2P_STATUS_UDP_WAIT_REPLY);
    EXPECT_EQ(s->path_state[P2P_PATH_PUNCH_RANGE], P2P_PATH_SYN_RECVD);
    EXPECT_TRUE(handovers.empty());
}

TEST_F(P2pSessionTest, UnansweredStunIsRepeatedEachSecondAndDroppedAfterFifteen)
{
    stun.silent = true;
    JsoPtr ans(jso_from_string(request(stun.port, "127.0.0.1", 4000, "10.1.0.1", 4000).c_str()));
    ASSERT_EQ(num(ans.get(), "error_code"), 0);
    P2pSession *s = first_session();
    ASSERT_NE(s, nullptr);
    inet_del_timer(s->timer);
    s->timer = -1;
    ASSERT_TRUE(run_until([&] { return stun.requests == 1; }, 1000));
    EXPECT_EQ(s->status, P2P_STATUS_STUN_QUERY);
    for (int i = 0; i < 15; i++)
        p2p_session_tick(s);
    ASSERT_TRUE(run_until([&] { return stun.requests == 16; }, 1000)) << stun.requests;
    EXPECT_EQ(s->status, P2P_STATUS_STUN_QUERY);
    EXPECT_EQ(count_logs("drop it"), 0);
    p2p_session_tick(s);
    EXPECT_EQ(s->status, P2P_STATUS_FREE);
    EXPECT_EQ(count_logs("is not ready in 15 seconds. stuck in 3 status. drop it."), 1);
}

TEST_F(P2pSessionTest, WaitingTwoTicksThenPunchingWidensThePortRange)
{
    // Camera ports preserved, the peer's not: its public range is punched
    // from the punch socket and its public address from the fixed socket.
    uint16_t p = free_port(), q = static_cast<uint16_t>(p + 5);
    std::vector<int> range;
    for (int d = 0; d <= 4; d++)
        range.push_back(sock("127.0.0.1", static_cast<uint16_t>(q + d)));
    std::string sid;
    P2pSession *s = start("127.0.0.1", q, "10.1.0.1", p, &sid);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->own_port_preserved);
    EXPECT_FALSE(s->peer_port_preserved);
    uint16_t punch_port = test_local_port(s->punch_sock);
    uint16_t fixed_port = test_local_port(s->fixed_sock);
    EXPECT_EQ(fixed_port, p2p_fixed_port(punch_port));

    std::vector<Datagram> first = drain(range[0], 100);
    int from_punch = 0, from_fixed = 0;
    for (const Datagram &d : first) {
        from_punch += ntohs(d.from.sin_port) == punch_port;
        from_fixed += ntohs(d.from.sin_port) == fixed_port;
    }
    EXPECT_EQ(from_punch, 3) << "footprints from the punch socket";
    EXPECT_EQ(from_fixed, 3) << "footprints from the fixed socket";

    p2p_session_tick(s);
    ASSERT_EQ(s->status, P2P_STATUS_UDP_WAIT_REPLY);
    for (int round = 1; round <= 4; round++) {
        p2p_session_tick(s);   // the first also turns to punching
        ASSERT_EQ(s->status, P2P_STATUS_UDP_PUNCH);
        std::vector<Datagram> got = drain(range[0], 40);
        EXPECT_EQ(count(got, sid), 2) << "round " << round << ": punch and fixed socket";
        for (int d = 1; d <= 4; d++)
            EXPECT_EQ(count(drain(range[static_cast<size_t>(d)], 10), sid), round >= 4 ? 1 : 0)
                << "round " << round << " port +" << d;
    }
    EXPECT_EQ(s->range_syn_count, 4u);
    EXPECT_EQ(s->path_state[P2P_PATH_FIXED_RANGE], P2P_PATH_SYN_SENT);
}

TEST_F(P2pSessionTest, SixteenSessionsAtMost)
{
    stun.silent = true;
    for (int i = 0; i < P2P_MAX_SESSIONS; i++)
        ASSERT_EQ(answer_code(request(stun.port, "127.0.0.1", 4000, "10.1.0.1", 4000)), 0) << i;
    EXPECT_EQ(sessions_in_use(), 16);
    JsoPtr ans(jso_from_string(request(stun.port, "127.0.0.1", 4000, "10.1.0.1", 4000).c_str()));
    EXPECT_EQ(num(ans.get(), "error_code"), -52008);
    EXPECT_EQ(count_logs("all sessions are occupied"), 1);
}

TEST_F(P2pSessionTest, CtrlMessageWithValueZeroFreesTheSession)
{
    stun.silent = true;
    JsoPtr ans(jso_from_string(request(stun.port, "127.0.0.1", 4000, "10.1.0.1", 4000).c_str()));
    std::string sid = str(ans.get(), "sid");
    uint8_t msg[P2P_CTRL_MSG_LEN] = {};
    auto post = [&](const std::string &text, uint32_t value) {
        std::memset(msg, 0, sizeof msg);
        std::memcpy(msg, text.data(), std::min<size_t>(text.size(), 65));
        std::memcpy(msg + 68, &value, 4);
        ASSERT_EQ(msg_send(P2P_CTRL_MSG_ID, msg, sizeof msg), 0);
        run_for(50);
    };
    post(sid, 1);
    EXPECT_EQ(sessions_in_use(), 1);
    post(synack_of(sid), 0);
    EXPECT_EQ(sessions_in_use(), 1);
    ASSERT_EQ(msg_send(P2P_CTRL_MSG_ID, msg, 20), 0);   // short: ignored
    run_for(50);
    EXPECT_EQ(sessions_in_use(), 1);
    post(sid, 0);
    EXPECT_EQ(sessions_in_use(), 0);
}

TEST_F(P2pSessionTest, IsReadyReportsTheCameraAddressesOnceStunAnswered)
{
    stun.silent = true;
    std::string text = request(stun.port, "127.0.0.1", 4000, "10.1.0.1", 4000);
    JsoPtr ans(jso_from_string(text.c_str()));
    std::string sid = str(ans.get(), "sid");
    std::string q = R"({"method":"do","p2p":{"is_p2p_ready":{"sid":")" + sid + R"("}}})";
    JsoPtr r(jso_from_string(run(DS_RIGHTS_ADMIN, q).c_str()));
    EXPECT_EQ(num(r.get(), "is_ready"), 0);
    EXPECT_EQ(str(r.get(), "sid"), sid);
    EXPECT_EQ(jso_get(r.get(), "pub_ip"), nullptr);

    // Now let the STUN server answer the next retry.
    P2pSession *s = first_session();
    ASSERT_NE(s, nullptr);
    inet_del_timer(s->timer);
    s->timer = -1;
    stun.silent = false;
    stun.mapped_ip = 0xCB007163;   // 203.0.113.99
    stun.mapped_port = 40123;
    ASSERT_TRUE(run_until([&] { return stun.requests >= 1; }, 1000));
    p2p_session_tick(s);
    ASSERT_TRUE(run_until([&] { return s->status == P2P_STATUS_UDP_WAIT_REPLY; }, 1000));
    r.reset(jso_from_string(run(DS_RIGHTS_ADMIN, q).c_str()));
    EXPECT_EQ(num(r.get(), "error_code"), 0);
    EXPECT_EQ(num(r.get(), "is_ready"), 1);
    EXPECT_EQ(str(r.get(), "pub_ip"), "203.0.113.99");
    EXPECT_EQ(num(r.get(), "pub_port"), 40123);
    EXPECT_EQ(str(r.get(), "pri_ip"), "127.0.0.1");
    EXPECT_EQ(num(r.get(), "pri_port"), test_local_port(s->punch_sock));
    EXPECT_EQ(num(r.get(), "nat_type"), 14);

    EXPECT_EQ(code(DS_RIGHTS_ADMIN, R"({"method":"do","p2p":{"is_p2p_ready":{"sid":"nope"}}})"), -52005);
    EXPECT_EQ(code(DS_RIGHTS_ADMIN, R"({"method":"do","p2p":{"is_p2p_ready":{}}})"), -52001);
    EXPECT_EQ(code(DS_RIGHTS_ADMIN,
                   R"({"method":"do","p2p":{"is_p2p_ready":{"sid":")" + std::string(65, 'a') + R"("}}})"),
              -52001);
}

TEST_F(P2pSessionTest, RequestsWithBadParametersAreRefused)
{
    const std::string ok = R"("stun_url":"127.0.0.1","nat_type":1,"pub_ip":"127.0.0.1","pub_port":4000,)"
                           R"("pri_ip":"10.1.0.1","pri_port":4000)";
    struct {
        const char *name;
        std::string params;
        const char *log;
    } cases[] = {
        {"no stun_url", R"("nat_type":1,"pub_ip":"127.0.0.1","pub_port":1,"pri_ip":"10.1.0.1","pri_port":1)",
         "invalid stun_url."},
        {"empty host", R"("stun_url":":3478",)" + ok.substr(ok.find("\"nat_type")), "invalid stun_url."},
        {"stun_url of 128", R"("stun_url":")" + std::string(128, 'h') + R"(",)" + ok.substr(ok.find("\"nat_type")),
         "invalid stun_url."},
        {"nat_type text", ok + R"(,"nat_type":"x")", "invalid nat_type."},
        {"pub_ip no address", R"("stun_url":"h","nat_type":1,"pub_ip":"1.2.3","pub_port":1,"pri_ip":"10.1.0.1","pri_port":1)",
         "invalid pub_ip."},
        {"pri_ip too long", R"("stun_url":"h","nat_type":1,"pub_ip":"1.2.3.4","pub_port":1,"pri_ip":"100.100.100.100.1","pri_port":1)",
         "invalid pri_ip."},
        {"pub_port 65536", R"("stun_url":"h","nat_type":1,"pub_ip":"1.2.3.4","pub_port":65536,"pri_ip":"10.1.0.1","pri_port":1)",
         "invalid pub_port."},
        {"pri_port negative", R"("stun_url":"h","nat_type":1,"pub_ip":"1.2.3.4","pub_port":1,"pri_ip":"10.1.0.1","pri_port":-1)",
         "invalid pri_port."},
        {"two shares", ok + R"(,"share_info":[{"share_id":"a","seq_num":1},{"share_id":"b","seq_num":1}])",
         "share_info can have only one element."},
        {"no shares", ok + R"(,"share_info":[])", "share_info can have only one element."},
        {"share_id of 41", ok + R"(,"share_info":[{"share_id":")" + std::string(41, 's') + R"(","seq_num":1}])",
         "invalid share_id."},
        {"seq_num missing", ok + R"(,"share_info":[{"share_id":"a"}])", "invalid seq_num."},
    };
    for (auto &c : cases) {
        logs.clear();
        std::string text = R"({"method":"do","p2p":{"request_p2p":{)" + c.params + "}}}";
        EXPECT_EQ(code(DS_RIGHTS_ROOT, text), -52001) << c.name;
        EXPECT_EQ(count_logs(std::string("[P2P]prepare_p2p request invalid. ") + c.log), 1) << c.name;
    }
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","p2p":{"request_p2p":"x"}})"), -52001);
    EXPECT_EQ(sessions_in_use(), 0);
}

TEST_F(P2pSessionTest, OnlyAdminAndRootMayAsk)
{
    stun.silent = true;
    std::string text = R"({"method":"do","p2p":{"request_p2p":{"stun_url":"127.0.0.1:)" + std::to_string(stun.port) +
                       R"(","nat_type":1,"pub_ip":"127.0.0.1","pub_port":4000,"pri_ip":"10.1.0.1","pri_port":4000}}})";
    EXPECT_EQ(code(DS_RIGHTS_GUEST, text), -40107);
    EXPECT_EQ(code(0, text), -40107);
    EXPECT_EQ(sessions_in_use(), 0);
    EXPECT_EQ(code(DS_RIGHTS_ADMIN, text), 0);
    EXPECT_EQ(code(DS_RIGHTS_GUEST, R"({"method":"do","p2p":{"is_p2p_ready":{"sid":"x"}}})"), -40107);
    for (const char *legacy : {"requestP2P", "isP2PReady", "getP2PInfo"})
        EXPECT_EQ(code(DS_RIGHTS_ROOT, std::string(R"({"method":"do","p2p":{")") + legacy + R"(":{}}})"), -52016)
            << legacy;
}

TEST_F(P2pSessionTest, UnresolvableStunHostFreesTheSession)
{
    ASSERT_EQ(code(DS_RIGHTS_ROOT,
                   R"({"method":"do","p2p":{"request_p2p":{"stun_url":"stun.nowhere.invalid","nat_type":1,)"
                   R"("pub_ip":"127.0.0.1","pub_port":4000,"pri_ip":"10.1.0.1","pri_port":4000}}})"),
              0);
    EXPECT_EQ(first_session()->req.stun_port, 3478);
    ASSERT_TRUE(run_until([&] { return sessions_in_use() == 0; }, 2000));
    EXPECT_EQ(count_logs("[P2P]p2p dns query failed. error type = 1000"), 1);
}

TEST_F(P2pSessionTest, VideoShareOnlyInsideItsWindows)
{
    stun.silent = true;
    time_t now = orva_time(nullptr);
    struct tm lt;
    orva_localtime_r(&now, &lt);
    int wd = lt.tm_wday == 0 ? 7 : lt.tm_wday;
    unsigned today = 1u << (wd - 1);
    auto share = [&](unsigned mask, int share_type = 1) {
        char period[64];
        std::snprintf(period, sizeof period, "00000000-%u", mask);
        write_file("/tmp/vs_cache/video_share",
                   std::string(R"({"video_share":{"share":[{"other":{}},{"S1":{"share_type":)") +
                       std::to_string(share_type) + R"(,"seq_num":3,"permission":1,"period":")" + period +
                       R"("}}]}})");
    };
    auto ask = [&]() {
        return answer_code(request(stun.port, "127.0.0.1", 4000, "10.1.0.1", 4000,
                                   R"(,"share_info":[{"share_id":"S1","seq_num":3}])"));
    };
    EXPECT_EQ(ask(), -52007) << "no share file";
    EXPECT_EQ(count_logs("get json from </tmp/vs_cache/video_share> failed."), 1);
    share(127u & ~today);
    EXPECT_EQ(ask(), -52007) << "not today";
    EXPECT_EQ(count_logs("[P2P]share_id [S1] out of video share time range."), 2);
    share(today, 2);
    EXPECT_EQ(ask(), -52007) << "not a video share";
    EXPECT_EQ(count_logs("[P2P]get share data failed."), 1);
    EXPECT_EQ(sessions_in_use(), 0);
    share(today);
    EXPECT_EQ(ask(), 0);
    P2pSession *s = first_session();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->req.is_video_share, 1u);
    EXPECT_STREQ(s->req.share_id, "S1");
    EXPECT_EQ(s->req.seq_num, 3);
    EXPECT_EQ(count_logs("[P2P]received a video share p2p request from [127.0.0.1:4000]."), 4);
}

} // namespace
