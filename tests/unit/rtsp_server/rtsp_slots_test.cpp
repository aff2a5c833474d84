// What a client that does not authenticate can hold: its session's time
// limit, its share of the table per address, the slots it gives up to new
// clients and its share of the persistent log; and the answers that echo or
// refuse what a request names (CSeq, another connection's session).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "rtsp_client.h"
#include "rtsp_fixture.h"
#include "streaming/rtsp_server/rtsp_server.h"

int rtsp_test_count_logs(const std::string &needle);
int rtsp_test_count_records(const std::string &needle);

namespace {

using Slots = RtspServerTest;

// An unauthenticated connection that has answered one OPTIONS.
std::unique_ptr<RtspConn> idle_from(uint16_t port, const std::string &src)
{
    auto c = std::make_unique<RtspConn>();
    EXPECT_TRUE(c->open(port, src));
    EXPECT_EQ(c->call("OPTIONS", "*").code, 200) << src;
    return c;
}

bool table_empty_within(int ms)
{
    for (int i = 0; i < ms / 20; i++) {
        rtsp_session_table_lock();
        int n = rtsp_get_server()->count;
        rtsp_session_table_unlock();
        if (n == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST_F(Slots, RequestsDoNotKeepAnUnauthenticatedSessionPastTwentySeconds)
{
    auto idle = idle_from(port(), "127.0.0.2");
    RtspConn viewer;   // authenticates with its first request
    ASSERT_TRUE(viewer.open(port()));
    ASSERT_EQ(viewer.call("OPTIONS", "*").code, 200);
    for (int64_t at : {8000, 16000, 19500}) {
        ms_offset = at;
        ASSERT_EQ(idle->call("OPTIONS", "*").code, 200) << "at " << at;
        ASSERT_EQ(viewer.call("OPTIONS", "*").code, 200) << "at " << at;
    }
    ms_offset = 20500;
    EXPECT_TRUE(idle->closed_within(3000)) << "kept alive by OPTIONS alone";
    EXPECT_GE(rtsp_test_count_logs("not authenticated 20 s after its connect"), 1);
    EXPECT_EQ(viewer.call("OPTIONS", "*").code, 200) << "the authenticated client stays";
}

TEST_F(Slots, TheOldestUnauthenticatedSessionGivesItsSlotToANewClient)
{
    // Slots 0-22 taken by clients of six addresses, four at most each.
    std::vector<std::unique_ptr<RtspConn>> idle;
    for (int i = 0; i < ZTRTSPSERVER_MAX_SESSION - 1; i++)
        idle.push_back(idle_from(port(), "127.0.0." + std::to_string(10 + i / 4)));
    // A viewer is served (not 429) and the oldest of them is closed.
    RtspConn viewer;
    ASSERT_TRUE(viewer.open(port()));
    RtspReply r = viewer.call("DESCRIBE", viewer.url("/stream1"));
    EXPECT_EQ(r.code, 200) << r.raw;
    EXPECT_TRUE(idle[0]->closed_within(2000));
    ASSERT_EQ(viewer.call("SETUP", viewer.url("/stream1/track1"), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").code,
              200);
    ASSERT_EQ(viewer.call("PLAY", viewer.url("/stream1/")).code, 200);
    RtspFrame f;
    EXPECT_TRUE(viewer.frame(&f, 3000));
    // The next newcomer takes the next oldest one's slot, and is asked for
    // credentials like anyone.
    RtspConn next;
    ASSERT_TRUE(next.open(port(), "127.0.0.20"));
    EXPECT_EQ(next.call("DESCRIBE", next.url("/stream1")).code, 401);
    EXPECT_TRUE(idle[1]->closed_within(2000));
    for (size_t i = 2; i < idle.size(); i++)
        EXPECT_EQ(idle[i]->call("OPTIONS", "*").code, 200) << "client " << i;
    EXPECT_GE(rtsp_test_count_logs("its slot goes to a new client (the table is full)"), 2);
}

TEST_F(Slots, AnAddressHoldsAtMostFourUnauthenticatedSessions)
{
    std::vector<std::unique_ptr<RtspConn>> idle;
    for (int i = 0; i < RTSP_UNAUTH_PER_ADDRESS; i++)
        idle.push_back(idle_from(port(), "127.0.0.2"));
    auto other = idle_from(port(), "127.0.0.3");
    EXPECT_TRUE(idle[0]->silent_for(300)) << "another address takes nothing of this one's";
    auto fifth = idle_from(port(), "127.0.0.2");
    EXPECT_TRUE(idle[0]->closed_within(2000));
    for (int i = 1; i < RTSP_UNAUTH_PER_ADDRESS; i++)
        EXPECT_EQ(idle[i]->call("OPTIONS", "*").code, 200);
    EXPECT_EQ(other->call("OPTIONS", "*").code, 200);
    // Authenticated sessions of one address are not limited by this.
    std::vector<std::unique_ptr<RtspConn>> viewers;
    for (int i = 0; i < RTSP_UNAUTH_PER_ADDRESS + 2; i++) {
        viewers.push_back(std::make_unique<RtspConn>());
        ASSERT_TRUE(viewers.back()->open(port()));
        ASSERT_EQ(viewers.back()->call("OPTIONS", "*").code, 200);
    }
    for (auto &v : viewers)
        EXPECT_EQ(v->call("OPTIONS", "*").code, 200);
}

std::atomic<uint64_t> g_still_ms{0};
uint64_t still_clock_ms()
{
    return g_still_ms;
}

int sessions_in_table()
{
    rtsp_session_table_lock();
    int n = rtsp_get_server()->count;
    rtsp_session_table_unlock();
    return n;
}

// The slot of the server's session for this client's connection (-1: none).
int slot_of(const RtspConn &c)
{
    sockaddr_in mine{}, peer{};
    socklen_t len = sizeof mine;
    if (getsockname(c.fd(), reinterpret_cast<sockaddr *>(&mine), &len) != 0)
        return -1;
    int slot = -1;
    rtsp_session_table_lock();
    for (int i = 0; i < ZTRTSPSERVER_MAX_SESSION && slot < 0; i++) {
        const RTSPSession *s = rtsp_get_server()->sessions[i];
        len = sizeof peer;
        if (s && getpeername(s->sock, reinterpret_cast<sockaddr *>(&peer), &len) == 0 &&
            peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr)
            slot = i;
    }
    rtsp_session_table_unlock();
    return slot;
}

// The first accepted of the sessions that must give way is the one that
// does, whatever slot it holds and however close together they came: here
// the server's clock stands still, and the first of them is not in the first
// slot.
TEST_F(Slots, TheFirstAcceptedGivesWayWhateverItsSlot)
{
    struct Case {
        const char *why;
        int idle;                        // unauthenticated connections
        std::string (*src)(int i);       // the address of the i-th
        bool newcomer_authenticates;     // else from the address of the first
    } cases[] = {
        {"too many from its address", RTSP_UNAUTH_PER_ADDRESS, [](int) { return std::string("127.0.0.2"); }, false},
        {"the table is full", ZTRTSPSERVER_MAX_SESSION - 1,
         [](int i) { return "127.0.0." + std::to_string(10 + i / RTSP_UNAUTH_PER_ADDRESS); }, true},
    };
    ASSERT_TRUE(table_empty_within(3000));
    g_still_ms = clock_ms();
    rtsp_set_clock(still_clock_ms);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.why);
        // A viewer holds slot 0 while the first comes, then leaves: the
        // others take slot 0 and the ones after the first's.
        std::vector<std::unique_ptr<RtspConn>> idle;
        {
            RtspConn viewer;
            ASSERT_TRUE(viewer.open(port()));
            ASSERT_EQ(viewer.call("OPTIONS", "*").code, 200);
            idle.push_back(idle_from(port(), k.src(0)));
        }
        for (int i = 0; i < 1000 && sessions_in_table() != 1; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(sessions_in_table(), 1);
        for (int i = 1; i < k.idle; i++)
            idle.push_back(idle_from(port(), k.src(i)));
        ASSERT_EQ(slot_of(*idle[0]), 1);

        std::unique_ptr<RtspConn> newcomer;
        if (k.newcomer_authenticates) {
            newcomer = std::make_unique<RtspConn>();
            ASSERT_TRUE(newcomer->open(port()));
            EXPECT_EQ(newcomer->call("OPTIONS", "*").code, 200);
        } else {
            newcomer = idle_from(port(), k.src(0));
        }
        EXPECT_TRUE(idle[0]->closed_within(2000)) << "the first accepted stays";
        for (size_t i = 1; i < idle.size(); i++)
            EXPECT_EQ(idle[i]->call("OPTIONS", "*").code, 200) << "client " << i;
        EXPECT_GE(rtsp_test_count_logs(std::string("its slot goes to a new client (") + k.why + ")"), 1);
        idle.clear();
        newcomer.reset();
        ASSERT_TRUE(table_empty_within(3000));
    }
}

TEST_F(Slots, ConnectRecordsOfAnAddressAreRationed)
{
    ASSERT_TRUE(table_empty_within(3000));
    const int closes = rtsp_test_count_records("[RTSP]CloseSession called");
    const int connects = 4 * RTSP_CONNECT_LOG_BURST;
    for (int i = 0; i < connects; i++) {
        RtspConn c;
        ASSERT_TRUE(c.open(port(), "127.0.0.2"));
        ASSERT_EQ(c.call("OPTIONS", "*").code, 200);
    }
    ASSERT_TRUE(table_empty_within(3000));
    EXPECT_EQ(rtsp_test_count_records("New client accessing: 127.0.0.2 "), RTSP_CONNECT_LOG_BURST);
    EXPECT_EQ(rtsp_test_count_logs("New client accessing: 127.0.0.2 "), connects) << "all in the debug log";
    EXPECT_EQ(rtsp_test_count_records("[RTSP]CloseSession called") - closes, RTSP_CONNECT_LOG_BURST);
    // Another address has its own share.
    {
        RtspConn c;
        ASSERT_TRUE(c.open(port(), "127.0.0.3"));
        ASSERT_EQ(c.call("OPTIONS", "*").code, 200);
    }
    EXPECT_EQ(rtsp_test_count_records("New client accessing: 127.0.0.3 "), 1);
    // The share grows back with time; the next record says what was left out.
    ms_offset = 2 * RTSP_CONNECT_LOG_INTERVAL_MS;
    for (int i = 0; i < 3; i++) {
        RtspConn c;
        ASSERT_TRUE(c.open(port(), "127.0.0.2"));
        ASSERT_EQ(c.call("OPTIONS", "*").code, 200);
    }
    EXPECT_EQ(rtsp_test_count_records("New client accessing: 127.0.0.2 "), RTSP_CONNECT_LOG_BURST + 2);
    EXPECT_EQ(rtsp_test_count_records("[RTSP]" + std::to_string(connects - RTSP_CONNECT_LOG_BURST) +
                                      " connects of 127.0.0.2 were left out of this log"),
              1);
}

// However many addresses the connects come from (more than the table of
// addresses holds), a minute has a budget of records, and the first record
// of the next minute says how many were left out.
TEST_F(Slots, ConnectRecordsOfAllAddressesHaveABudgetAMinute)
{
    ASSERT_TRUE(table_empty_within(3000));
    // A minute of its own: the earlier cases' records were in another.
    ms_offset = ms_offset + RTSP_CONNECT_LOG_WINDOW_MS;
    const int addresses = RTSP_CONNECT_LOG_ADDRESSES + 8;
    auto src = [](int i) { return "127.0.1." + std::to_string(i + 1); };
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < addresses; i++) {
            RtspConn c;
            ASSERT_TRUE(c.open(port(), src(i).c_str()));
            ASSERT_EQ(c.call("OPTIONS", "*").code, 200);
        }
    }
    ASSERT_TRUE(table_empty_within(3000));
    int recorded = 0;
    for (int i = 0; i < addresses; i++)
        recorded += rtsp_test_count_records("New client accessing: " + src(i) + " ");
    EXPECT_EQ(recorded, RTSP_CONNECT_LOG_TOTAL);
    ms_offset = ms_offset + RTSP_CONNECT_LOG_WINDOW_MS;
    {
        RtspConn c;
        ASSERT_TRUE(c.open(port(), "127.0.2.1"));
        ASSERT_EQ(c.call("OPTIONS", "*").code, 200);
    }
    EXPECT_EQ(rtsp_test_count_records("New client accessing: 127.0.2.1 "), 1);
    EXPECT_EQ(rtsp_test_count_records("[RTSP]" + std::to_string(2 * addresses - RTSP_CONNECT_LOG_TOTAL) +
                                      " connects of clients yet to authenticate were left out of this log in the "
                                      "minute before"),
              1);
}

// The CSeq comes back as the client wrote it; one that cannot be echoed
// makes the request a 400 without a CSeq line, and the session stays.
TEST_F(Slots, TheCSeqIsEchoedAsSent)
{
    RtspConn c;
    ASSERT_TRUE(c.open(port()));
    struct Case {
        std::string cseq;
        int code;
        const char *echoed;   // null: no CSeq line
    } cases[] = {
        {"-5", 200, "-5"},
        {"4294967296", 200, "4294967296"},
        {"00017", 200, "00017"},
        {"abc", 200, "abc"},
        {std::string(400, '9'), 400, nullptr},
        {"8", 200, "8"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.cseq.substr(0, 20));
        ASSERT_TRUE(c.send("OPTIONS * RTSP/1.0\r\nCSeq: " + k.cseq + "\r\n" + c.auth_line + "\r\n"));
        RtspReply r = c.reply();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.code, k.code) << r.raw;
        if (k.echoed)
            EXPECT_EQ(r.header("cseq"), k.echoed);
        else
            EXPECT_EQ(r.raw.find("CSeq"), std::string::npos) << r.raw;
    }
}

TEST_F(Slots, ATeardownOfAnotherConnectionsSessionIs454AndEndsNothing)
{
    RtspConn player;
    ASSERT_TRUE(player.open(port()));
    ASSERT_EQ(player.call("DESCRIBE", player.url("/stream1")).code, 200);
    ASSERT_EQ(player.call("SETUP", player.url("/stream1/track1"), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").code,
              200);
    ASSERT_EQ(player.call("PLAY", player.url("/stream1/")).code, 200);
    ASSERT_FALSE(player.session.empty());

    RtspConn other;
    ASSERT_TRUE(other.open(port()));
    RtspReply r = other.call("TEARDOWN", other.url("/stream1/"), "Session: " + player.session + "\r\n");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, "RTSP/1.0 454 Session Not Found");
    EXPECT_EQ(other.call("OPTIONS", "*").code, 200) << "the asking connection stays";
    // The player's own TEARDOWN with a wrong id ends nothing either.
    const std::string own = player.session;
    player.session = "0BADBEEF";
    EXPECT_EQ(player.call("TEARDOWN", player.url("/stream1/")).code, 454);
    RtspFrame f;
    for (int i = 0; i < 50 && player.frame(&f, 3000); i++) {
    }
    EXPECT_TRUE(player.frame(&f, 3000)) << "the stream still plays";
    player.session = own;
    EXPECT_EQ(player.call("TEARDOWN", player.url("/stream1/")).code, 200);
    EXPECT_TRUE(player.closed_within(2000));
}

} // namespace
