// UDT clients over a punched socket: the hand-over message, rendezvous over
// two loopback UDP sockets with the library as the peer, the send and
// receive calls while connecting, connected and broken.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/msg.h"
#include "streaming/p2p/p2p_udt.h"
#include "streaming/p2p/udt_api.h"

namespace {

std::vector<std::string> g_logs;
void hook(int, int, int, const char *, const char *text) { g_logs.emplace_back(text); }
int count_logs(const std::string &s)
{
    int n = 0;
    for (auto &l : g_logs)
        n += l.find(s) != std::string::npos;
    return n;
}

int udp(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    *port = ntohs(a.sin_port);
    return fd;
}

template <typename F> bool wait_for(F done, int ms)
{
    for (int i = 0; i < ms / 2; i++) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

struct Hooks {
    static inline std::vector<P2pUdtClient *> accepted;
    static inline int accept_result = 0;
    static inline int owner_result = 0;
    static inline int owner_calls = 0;
    static int on_accept(void *server, int, const char *peer_ip, P2pUdtClient *c)
    {
        EXPECT_EQ(server, &accepted);
        EXPECT_STREQ(peer_ip, "127.0.0.1");
        if (accept_result == 0)
            accepted.push_back(c);
        return accept_result;
    }
    static int stop_owner(void *, P2pUdtClient *)
    {
        owner_calls++;
        return owner_result;
    }
};

class P2pUdtTest : public ::testing::Test {
protected:
    int cam = -1, peer = -1;
    uint16_t cam_port = 0, peer_port = 0;
    int peer_udt = -1;

    void SetUp() override
    {
        g_logs.clear();
        msg_set_log_hook(hook);
        Hooks::accepted.clear();
        Hooks::accept_result = 0;
        Hooks::owner_result = 0;
        Hooks::owner_calls = 0;
        p2p_http_ops ops{Hooks::on_accept, Hooks::stop_owner, &Hooks::accepted};
        p2p_udt_set_http_ops(&ops);
        cam = udp(&cam_port);
        peer = udp(&peer_port);
    }
    void TearDown() override
    {
        for (P2pUdtClient *c : Hooks::accepted)
            P2PFree(c);
        if (peer_udt >= 0)
            udt_close(peer_udt);
        else
            close(peer);
        p2p_clients_cleanup();
        msg_set_log_hook(nullptr);
    }
    P2P_HTTP_MSG msg_for(int fd, uint16_t port)
    {
        P2P_HTTP_MSG m{};
        m.udp_sock = fd;
        m.peer_port = port;
        std::strcpy(m.peer_ip, "127.0.0.1");
        std::strcpy(m.sid, "024F52564101-1700000000-abcdefghijklmnop");
        m.is_video_share = 1;
        std::strcpy(m.share_id, "S1");
        m.seq_num = 7;
        return m;
    }
    // The phone's side: rendezvous over its own punched socket.
    void peer_connect()
    {
        // Built by hand, as a phone would: rendezvous, non-blocking, and with
        // more room to receive than the camera gives itself.
        peer_udt = udt_socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(peer_udt, 0);
        int yes = 1, no = 0, mss = 1420, rcv = 8 << 20, udp_rcv = 1 << 20;
        ASSERT_EQ(udt_setsockopt(peer_udt, 0, UDT_OPT_RENDEZVOUS, &yes, sizeof yes), 0);
        ASSERT_EQ(udt_setsockopt(peer_udt, 0, UDT_OPT_MSS, &mss, sizeof mss), 0);
        ASSERT_EQ(udt_setsockopt(peer_udt, 0, UDT_OPT_RCVSYN, &no, sizeof no), 0);
        ASSERT_EQ(udt_setsockopt(peer_udt, 0, UDT_OPT_SNDSYN, &no, sizeof no), 0);
        ASSERT_EQ(udt_setsockopt(peer_udt, 0, UDT_OPT_RCVBUF, &rcv, sizeof rcv), 0);
        ASSERT_EQ(udt_setsockopt(peer_udt, 0, UDT_OPT_UDP_RCVBUF, &udp_rcv, sizeof udp_rcv), 0);
        ASSERT_EQ(udt_bind2(peer_udt, peer), 0);
        struct sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(cam_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(udt_connect(peer_udt, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    }
    int peer_state()
    {
        int st = 0, len = sizeof st;
        udt_getsockopt(peer_udt, 0, UDT_OPT_STATE, &st, &len);
        return st;
    }
    std::string peer_read(size_t want, int ms)
    {
        std::string got;
        wait_for(
            [&] {
                char buf[65536];
                int n = udt_recv(peer_udt, buf, sizeof buf, 0);
                if (n > 0)
                    got.append(buf, static_cast<size_t>(n));
                return got.size() >= want;
            },
            ms);
        return got;
    }
};

TEST(P2pHttpMsg, FieldsAtTheirOffsets)
{
    P2P_HTTP_MSG m{};
    m.udp_sock = 0x11223344;
    m.peer_port = 40000;
    std::strcpy(m.peer_ip, "198.51.100.200");
    m.ignore = 0;
    std::memset(m.sid, 'S', 64);
    m.is_video_share = 1;
    std::memset(m.share_id, 'H', 40);
    m.seq_num = -3;
    uint8_t w[P2P_HTTP_MSG_LEN];
    ASSERT_EQ(p2p_http_msg_encode(&m, w), 148);
    uint32_t v;
    std::memcpy(&v, w, 4);
    EXPECT_EQ(v, 0x11223344u);
    std::memcpy(&v, w + 4, 4);
    EXPECT_EQ(v, 40000u);
    EXPECT_STREQ(reinterpret_cast<char *>(w + 8), "198.51.100.200");
    std::memcpy(&v, w + 24, 4);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(w[28], 'S');
    EXPECT_EQ(w[28 + 63], 'S');
    EXPECT_EQ(w[28 + 64], 0);
    std::memcpy(&v, w + 96, 4);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(w[100], 'H');
    EXPECT_EQ(w[140], 0);
    int32_t seq;
    std::memcpy(&seq, w + 144, 4);
    EXPECT_EQ(seq, -3);

    P2P_HTTP_MSG back;
    ASSERT_EQ(p2p_http_msg_decode(w, sizeof w, &back), 0);
    EXPECT_EQ(back.udp_sock, m.udp_sock);
    EXPECT_EQ(std::string(back.sid), std::string(64, 'S'));
    EXPECT_EQ(std::string(back.share_id), std::string(40, 'H'));
    EXPECT_EQ(p2p_http_msg_decode(w, 147, &back), -1);
    EXPECT_EQ(p2p_http_msg_decode(w, 149, &back), -1);
    // Texts without terminators in a hostile payload end inside the record.
    std::memset(w, 'x', sizeof w);
    ASSERT_EQ(p2p_http_msg_decode(w, sizeof w, &back), 0);
    EXPECT_EQ(std::strlen(back.peer_ip), 15u);
    EXPECT_EQ(std::strlen(back.sid), 64u);
    EXPECT_EQ(std::strlen(back.share_id), 40u);
}

TEST(P2pUdtRoom, SendBufferRoom)
{
    EXPECT_EQ(p2p_udt_send_room(0), 524288);
    EXPECT_EQ(p2p_udt_send_room(369), 308);
    EXPECT_LT(p2p_udt_send_room(370), 0);
}

TEST(P2pUdtNull, NullClientsAreRefusedCleanly)
{
    char b[4];
    EXPECT_EQ(p2p_send(nullptr, "x", 1), 0);
    EXPECT_EQ(P2PUdtSendBuffer(nullptr, "x", 1), -1);
    EXPECT_EQ(P2PUdtGetBuffer(nullptr, b, sizeof b), -1);
    EXPECT_EQ(p2p_udt_state(nullptr), 9);
    EXPECT_EQ(P2PStop(nullptr), -1);
    EXPECT_EQ(P2PFree(nullptr), -1);
    EXPECT_EQ(P2PStart(nullptr), -1);
}

TEST_F(P2pUdtTest, RendezvousCarriesBytesBothWaysThenNoticesTheBreak)
{
    P2P_HTTP_MSG m = msg_for(cam, peer_port);
    ASSERT_EQ(P2PStart(&m), 0);
    ASSERT_EQ(Hooks::accepted.size(), 1u);
    P2pUdtClient *c = Hooks::accepted[0];
    EXPECT_GE(c->id, 1u);
    EXPECT_EQ(c->udp_sock, cam);
    EXPECT_GE(c->udt_sock, 0);
    EXPECT_EQ(c->peer_port, peer_port);
    EXPECT_EQ(c->is_video_share, 1u);
    EXPECT_STREQ(c->share_id, "S1");
    EXPECT_EQ(c->seq_num, 7);
    EXPECT_EQ(fcntl(cam, F_GETFL) & O_NONBLOCK, 0) << "UDT waits on the socket itself";
    EXPECT_EQ(count_logs("abcdefghijklmnop"), 0) << "the sid reached the log";

    // The peer has not answered: connecting, and neither call fails.
    EXPECT_EQ(p2p_udt_state(c), UDT_ST_CONNECTING);
    char buf[256];
    EXPECT_EQ(P2PUdtGetBuffer(c, buf, sizeof buf), 0);
    EXPECT_EQ(P2PUdtSendBuffer(c, "early", 5), 0);
    EXPECT_EQ(p2p_send(c, "early", 5), -4) << "p2p_send wants a connection";

    peer_connect();
    ASSERT_TRUE(wait_for([&] { return p2p_udt_state(c) == UDT_ST_CONNECTED && peer_state() == UDT_ST_CONNECTED; },
                         5000));

    const std::string hello = "POST /stream HTTP/1.1\r\n\r\n";
    EXPECT_EQ(P2PUdtGetBuffer(c, buf, sizeof buf), 0) << "nothing waiting yet";
    ASSERT_EQ(udt_send(peer_udt, hello.data(), static_cast<int>(hello.size()), 0), static_cast<int>(hello.size()));
    std::string got;
    ASSERT_TRUE(wait_for(
        [&] {
            int n = P2PUdtGetBuffer(c, buf, sizeof buf);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            return got.size() >= hello.size();
        },
        3000));
    EXPECT_EQ(got, hello);

    // A megabyte from the camera, through a full send buffer.
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>(i * 7 + i / 4096);
    size_t sent = 0;
    int full = 0;
    std::string received;
    bool done = wait_for(
        [&] {
            while (sent < big.size()) {
                int n = p2p_send(c, big.data() + sent, static_cast<int>(std::min<size_t>(big.size() - sent, 65536)));
                if (n == -5) {
                    full++;
                    break;
                }
                if (n <= 0)
                    return true;   // fails below
                sent += static_cast<size_t>(n);
            }
            char rb[65536];
            int r;
            while ((r = udt_recv(peer_udt, rb, sizeof rb, 0)) > 0)
                received.append(rb, static_cast<size_t>(r));
            return received.size() >= big.size();
        },
        20000);
    ASSERT_TRUE(done);
    EXPECT_EQ(sent, big.size());
    EXPECT_TRUE(received == big) << "bytes differ";
    EXPECT_GT(full, 0) << "the send buffer never filled";
    EXPECT_GT(c->last_send_ms, 0u);

    udt_close(peer_udt);
    peer_udt = -1;
    peer = -1;
    ASSERT_TRUE(wait_for([&] { return p2p_udt_state(c) != UDT_ST_CONNECTED; }, 8000));
    EXPECT_EQ(p2p_send(c, "late", 4), -4);
    EXPECT_EQ(P2PUdtGetBuffer(c, buf, sizeof buf), -1);
    EXPECT_EQ(P2PUdtSendBuffer(c, "late", 4), -1);
    EXPECT_GE(count_logs("[HTTP]UDT broken. code="), 1);
}

TEST_F(P2pUdtTest, ClientIdsGrowByOne)
{
    uint16_t p2 = 0;
    int cam2 = udp(&p2);
    P2P_HTTP_MSG a = msg_for(cam, peer_port), b = msg_for(cam2, peer_port);
    ASSERT_EQ(P2PStart(&a), 0);
    ASSERT_EQ(P2PStart(&b), 0);
    ASSERT_EQ(Hooks::accepted.size(), 2u);
    EXPECT_GE(Hooks::accepted[0]->id, 1u);
    EXPECT_EQ(Hooks::accepted[1]->id, Hooks::accepted[0]->id + 1);
}

TEST_F(P2pUdtTest, RefusedOrUnservedClientsAreFreed)
{
    Hooks::accept_result = -4;
    P2P_HTTP_MSG m = msg_for(cam, peer_port);
    EXPECT_EQ(P2PStart(&m), -1);
    EXPECT_EQ(count_logs("[HTTP]OnAccept erro: -4"), 1);
    EXPECT_EQ(count_logs("p2p del client"), 1);
    // No server has installed its operations.
    p2p_udt_set_http_ops(nullptr);
    uint16_t p2 = 0;
    int cam2 = udp(&p2);
    P2P_HTTP_MSG n = msg_for(cam2, peer_port);
    EXPECT_EQ(P2PStart(&n), -1);
    EXPECT_EQ(count_logs("p2p del client"), 2);
    EXPECT_TRUE(Hooks::accepted.empty());
}

TEST_F(P2pUdtTest, StopAsksTheOwningSessionOrMarksTheClient)
{
    P2P_HTTP_MSG m = msg_for(cam, peer_port);
    ASSERT_EQ(P2PStart(&m), 0);
    P2pUdtClient *c = Hooks::accepted[0];
    Hooks::owner_result = 1;
    EXPECT_EQ(P2PStop(c), 0);
    EXPECT_EQ(Hooks::owner_calls, 1);
    EXPECT_EQ(c->stop, 0u);
    Hooks::owner_result = 0;
    EXPECT_EQ(P2PStop(c), 0);
    EXPECT_EQ(c->stop, 1u);
}

} // namespace
