// Request handling over a socket: answers, refusals, transports, the state
// table, the session table's limits and time-outs.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <thread>

#include "rtsp_client.h"
#include "rtsp_fixture.h"
#include "streaming/rtsp_server/rtsp_server.h"

// Talks to a running server over loopback connections and checks its answers, its silences and
// when it closes. A test opens an RtspConn, then either sends raw text and reads the reply, or
// lets call() build the request and wait for the answer. The server keeps a state for each
// connection, so the order DESCRIBE, SETUP, PLAY matters, and a test that needs a fresh state
// opens a new connection. Time-outs are reached by moving the server's clock through ms_offset,
// and some causes are confirmed by counting log lines.
int rtsp_test_count_logs(const std::string &needle);

namespace {

// The class sits in the unnamed namespace, but the last test, which stands outside it, can still
// use it because the names stay visible in the rest of this source.
class Requests : public RtspServerTest {
protected:
    // Open, DESCRIBE /stream1 from the loopback client, expect 200.
    void described(RtspConn &c, const std::string &path = "/stream1")
    {
        // A failed ASSERT leaves only this helper, not the test that called it. The test then goes
        // on with a connection that was never described, so look at the first failure before the
        // later ones.
        ASSERT_TRUE(c.open(port()));
        RtspReply r = c.call("DESCRIBE", c.url(path));
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.code, 200) << r.raw;
    }
};

TEST_F(Requests, OptionsAnswersThePublicMethods)
{
    RtspConn c;
    ASSERT_TRUE(c.open(port()));
    // Sent as raw text without an Authorization line: OPTIONS is answered all the same.
    ASSERT_TRUE(c.send("OPTIONS * RTSP/1.0\r\nCSeq: 7\r\nUser-Agent: test\r\n\r\n"));
    RtspReply r = c.reply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, "RTSP/1.0 200 OK");
    ASSERT_EQ(r.lines.size(), 3u) << r.raw;
    EXPECT_EQ(r.lines[0], "CSeq: 7");
    // The month comes before the day here, as in "Mon, Jan 05 2026 10:00:00 GMT", which is not the
    // order of an HTTP date.
    EXPECT_TRUE(std::regex_match(r.lines[1], std::regex("Date: [A-Z][a-z]{2}, [A-Z][a-z]{2} \\d{2} \\d{4} "
                                                        "\\d{2}:\\d{2}:\\d{2} GMT")))
        << r.lines[1];
    EXPECT_EQ(r.lines[2], "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER");
}

TEST_F(Requests, MalformedRequestsGet400AndTheSessionStays)
{
    // Two kinds of refusal get the same 400: text the parser rejects, and well-formed requests
    // that the idle state does not allow, such as a SETUP before any DESCRIBE. The string with the
    // NUL needs its explicit length, or it would end at that byte.
    const std::string cases[] = {
        "HELLO rtsp://x/stream1 RTSP/1.0\r\nCSeq: 3\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
        std::string("DESCRIBE rtsp://x/stream1\0 RTSP/1.0\r\nCSeq: 3\r\n\r\n", 43),
        "PLAYX\r\n\r\n",   // PLAY, but no session set up: not allowed in idle
        "SET_PARAMETER rtsp://x/stream1 RTSP/1.0\r\nCSeq: 3\r\n\r\n",   // idle
        "SETUP rtsp://x/stream1/track1 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n",
    };
    for (const auto &text : cases) {
        SCOPED_TRACE(text.substr(0, 20));
        RtspConn c;
        ASSERT_TRUE(c.open(port()));
        ASSERT_TRUE(c.send(text));
        RtspReply r = c.reply();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, "RTSP/1.0 400 Bad Request");
        // The answer also shows that the refused bytes were dropped whole, since leftovers would
        // have spoiled this request.
        RtspReply o = c.call("OPTIONS", "*");
        ASSERT_TRUE(o.ok) << "the session stays";
        EXPECT_EQ(o.code, 200);
    }
}

TEST_F(Requests, AHeaderBlockLargerThanTheBufferIsRefusedWhole)
{
    RtspConn c;
    ASSERT_TRUE(c.open(port()));
    // There is no blank line at the end, so the request can never be complete and the server has
    // to give up once its buffer is full.
    std::string huge = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX-Filler: " + std::string(20000, 'a');
    ASSERT_TRUE(c.send(huge));
    RtspReply r = c.reply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.code, 400);
    // Whatever is left of it ends in a refused request, then the session
    // answers normally again.
    ASSERT_TRUE(c.send("\r\n\r\n"));
    // How many refusals follow depends on how the bytes were split over reads, so the number is
    // not checked, only that each is a 400. They must be read here, or the OPTIONS below would
    // take an old one for its own answer.
    for (int i = 0; i < 4; i++) {
        RtspReply more = c.reply(300);
        if (!more.ok)
            break;
        EXPECT_EQ(more.code, 400);
    }
    RtspReply o = c.call("OPTIONS", "*");
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.code, 200);
}

TEST_F(Requests, ContentLengthDecidesWhenARequestIsComplete)
{
    RtspConn c;
    ASSERT_TRUE(c.open(port()));
    ASSERT_TRUE(c.send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 10\r\n\r\n12345"));
    // Five of the ten announced body bytes are there, so the server has to hold its answer; the
    // next five complete the request.
    EXPECT_TRUE(c.silent_for(300)) << "answered before the body was complete";
    ASSERT_TRUE(c.send("67890"));
    RtspReply r = c.reply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.header("cseq"), "1");

    // Lengths that cannot be believed count as none.
    for (const char *bad : {"abc", "-5", "8177", "99999999999999999999", "12x"}) {
        SCOPED_TRACE(bad);
        // No body follows. If the server believed 8177, it would wait for that many bytes and
        // swallow the requests of the next rounds as the body.
        ASSERT_TRUE(c.send("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\nContent-Length: " + std::string(bad) + "\r\n\r\n"));
        RtspReply b = c.reply();
        ASSERT_TRUE(b.ok);
        EXPECT_EQ(b.code, 200);
    }
}

TEST_F(Requests, UnknownPathsAre404AndCloseTheSession)
{
    // The parser accepts any stream number, so /stream3 is refused by the server and not by the
    // parser. Unlike a 400, this answer ends the connection.
    for (const char *path : {"/foo", "/stream3", "/multicastStream", "/ch1/third/av_stream"}) {
        SCOPED_TRACE(path);
        RtspConn c;
        ASSERT_TRUE(c.open(port()));
        RtspReply r = c.call("DESCRIBE", c.url(path));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.raw.substr(0, r.raw.find("\r\n")), "RTSP/1.0 404 Stream Not Found");
        EXPECT_TRUE(c.closed_within(2000));
    }
}

TEST_F(Requests, ContentBaseNamesTheStream)
{
    const struct {
        const char *path;
        const char *base;
    } cases[] = {
        {"/stream1", "/stream1/"},
        {"/stream2", "/stream2/"},
        {"/ch1/main/av_stream", "/stream1/"},
        {"/ch1/sub/av_stream", "/stream2/"},
        {"/stream", "/stream/"},
        {"/multicastStream1", "/multicastStream1/"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.path);
        RtspConn c;
        ASSERT_TRUE(c.open(port()));
        RtspReply r = c.call("DESCRIBE", c.url(k.path));
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.code, 200) << r.raw;
        std::string base = r.header("content-base");
        // The server's address may be any, but regex_match covers the whole value, so nothing may
        // follow the base.
        std::regex re("rtsp://[0-9.]+:" + std::to_string(port()) + k.base);
        EXPECT_TRUE(std::regex_match(base, re)) << base;
        EXPECT_EQ(r.header("content-type"), "application/sdp");
        EXPECT_EQ(std::to_string(r.body.size()), r.header("content-length"));
    }
}

TEST_F(Requests, TransportValuesOutOfRangeGet400)
{
    const struct {
        const char *track;
        const char *transport;
        int code;
    } cases[] = {
        {"track1", "RTP/AVP;unicast;client_port=0-1", 400},
        {"track1", "RTP/AVP;unicast;client_port=65535-65536", 400},
        {"track1", "RTP/AVP;unicast;client_port=70000-70001", 400},
        {"track1", "RTP/AVP;unicast;client_port=5000-5003", 400},
        {"track1", "RTP/AVP;unicast", 400},
        {"track1", "RTP/AVP/TCP;unicast;interleaved=1000-1001", 400},
        {"track1", "RTP/AVP/TCP;unicast;interleaved=999-1000", 400},
        {"track3", "RTP/AVP/TCP;unicast;interleaved=0-1", 400},
        {"track0", "RTP/AVP/TCP;unicast;interleaved=0-1", 400},
        {"track1", "RTP/AVP/TCP;unicast;interleaved=998-999", 400},   // beyond the framing's one byte
        {"track1", "RTP/AVP/TCP;unicast;interleaved=255-256", 400},
        {"track1", "RTP/AVP/TCP;unicast;interleaved=254-255", 200},
        {"track1", "RTP/AVP;unicast;client_port=65532-65533", 200},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.track) + " " + k.transport);
        // Each case needs its own connection, because an accepted SETUP leaves the state in which
        // DESCRIBE is allowed.
        RtspConn c;
        described(c);
        RtspReply r = c.call("SETUP", c.url("/stream1/") + k.track, "Transport: " + std::string(k.transport) + "\r\n");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.code, k.code) << r.raw;
    }
    // One line each from track3 and track0: their 400 comes from the track and not from the
    // transport.
    EXPECT_GE(rtsp_test_count_logs("invalid trackID"), 2);
}

TEST_F(Requests, SetupAnswersTheTransportItWasGiven)
{
    {
        RtspConn c;
        described(c);
        RtspReply r = c.call("SETUP", c.url("/stream1/track1"), "Transport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n");
        ASSERT_EQ(r.code, 200) << r.raw;
        // The channels are the client's choice and come back unchanged, here 4-5 and not a default
        // of 0-1.
        EXPECT_EQ(r.header("transport"), "RTP/AVP/TCP;unicast;interleaved=4-5");
        EXPECT_TRUE(std::regex_match(r.header("session"), std::regex("[0-9A-F]{8};timeout=15")))
            << r.header("session");
    }
    {
        // Ports given with "port" are answered with "port".
        RtspConn c;
        described(c);
        RtspReply r = c.call("SETUP", c.url("/stream1/track1"), "Transport: RTP/AVP;unicast;port=40000-40001\r\n");
        ASSERT_EQ(r.code, 200) << r.raw;
        EXPECT_TRUE(std::regex_match(r.header("transport"),
                                     std::regex("RTP/AVP;unicast;destination=127\\.0\\.0\\.4;source=[0-9.]+;"
                                                "port=40000-40001;server_port=(\\d+)-(\\d+)")))
            << r.header("transport");
        std::smatch m;
        // The match holds iterators into the string it searched, so t has to live as long as m.
        std::string t = r.header("transport");
        ASSERT_TRUE(std::regex_search(t, m, std::regex("server_port=(\\d+)-(\\d+)")));
        int rtp = std::stoi(m[1]), rtcp = std::stoi(m[2]);
        // RTP takes an even port and RTCP the odd one above it, which is the usual RTP convention.
        EXPECT_EQ(rtp % 2, 0);
        EXPECT_EQ(rtcp, rtp + 1);
    }
}

TEST_F(Requests, MethodsOutsideTheirStatesGet400)
{
    RtspConn c;
    described(c);
    // The connection is described but has no track set up, so there is nothing to play yet.
    EXPECT_EQ(c.call("PLAY", c.url("/stream1/")).code, 400) << "PLAY in init";
    RtspReply s = c.call("SETUP", c.url("/stream1/track1"), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    ASSERT_EQ(s.code, 200);
    EXPECT_EQ(c.call("DESCRIBE", c.url("/stream2")).code, 400) << "DESCRIBE in ready";
    EXPECT_EQ(c.call("PAUSE", c.url("/stream1/")).code, 400) << "PAUSE in ready";
    // The same method gets 400 in the idle state; after a SETUP it is accepted.
    RtspReply sp = c.call("SET_PARAMETER", c.url("/stream1/"));
    ASSERT_TRUE(sp.ok);
    EXPECT_EQ(sp.code, 200);
    EXPECT_EQ(sp.lines.size(), 2u) << "CSeq and Date only: " << sp.raw;
    // The same SETUP again: nothing is answered.
    ASSERT_TRUE(c.send(c.request("SETUP", c.url("/stream1/track1"), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")));
    // The repeat was sent with send() because call() would wait for an answer that does not come.
    EXPECT_TRUE(c.silent_for(300));
    // Another session id: refused.
    std::string keep = c.session;
    // The client puts this id into its next requests, so the PLAY below is refused for the id and
    // not for the state; the same PLAY succeeds once the id is restored.
    c.session = "00000000";
    EXPECT_EQ(c.call("PLAY", c.url("/stream1/")).code, 400);
    c.session = keep;
    RtspReply p = c.call("PLAY", c.url("/stream1/"), "Range: npt=0.000-\r\n");
    ASSERT_EQ(p.code, 200) << p.raw;
    EXPECT_EQ(p.header("range"), "npt=0.000-");
    // Only track1 was set up, so RTP-Info names that one alone. The sequence number may start
    // anywhere, but rtptime is 0.
    EXPECT_TRUE(std::regex_match(p.header("rtp-info"),
                                 std::regex("url=rtsp://[0-9.]+:\\d+/stream1/track1;seq=\\d+;rtptime=0")))
        << p.header("rtp-info");
    RtspReply g = c.call("GET_PARAMETER", c.url("/stream1/"));
    EXPECT_EQ(g.code, 200);
    EXPECT_EQ(g.header("session"), c.session);
    // track2 has not been set up and its channels are free, so only the playing state can be the
    // reason.
    EXPECT_EQ(c.call("SETUP", c.url("/stream1/track2"), "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n").code,
              400)
        << "SETUP while playing";
    // The answer has to arrive before the server closes the connection.
    RtspReply t = c.call("TEARDOWN", c.url("/stream1/"));
    EXPECT_EQ(t.code, 200);
    EXPECT_TRUE(c.closed_within(2000));
}

TEST_F(Requests, TheLastSlotOnlySays429AndTheNextConnectionIsRefused)
{
    std::vector<std::unique_ptr<RtspConn>> held;
    // One fewer than the table holds. The pointers in held keep these connections open until the
    // vector lets go of them.
    for (int i = 0; i < ZTRTSPSERVER_MAX_SESSION - 1; i++) {
        auto c = std::make_unique<RtspConn>();
        ASSERT_TRUE(c->open(port()));
        // The call also authenticates the session. This matters, because an unauthenticated one
        // would give up its slot to a newcomer and the table would never stay full.
        ASSERT_EQ(c->call("OPTIONS", "*").code, 200) << "client " << i + 1;
        held.push_back(std::move(c));
    }
    RtspConn last;
    ASSERT_TRUE(last.open(port()));
    // The connection is accepted into the last slot, but only to be told 429 and closed.
    RtspReply r = last.call("DESCRIBE", last.url("/stream1"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.raw.substr(0, r.raw.find("\r\n")), "RTSP/1.0 429 Stream Up To Limit");
    EXPECT_TRUE(last.closed_within(2000));
    // While all 24 slots are taken, a new connection is closed at once.
    RtspConn again;
    // This one takes the last slot again, freed by the close above, and sends nothing. That fills
    // the table, so extra is closed without any answer.
    ASSERT_TRUE(again.open(port()));
    RtspConn extra;
    ASSERT_TRUE(extra.open(port()));
    EXPECT_TRUE(extra.closed_within(2000));
    // One leaves: a new client gets its description.
    held.pop_back();
    // The server notices a closed connection in its own time, so the slot is not free at once.
    // After both closes 22 sessions are left, and the next client is the 23rd, clear of the last
    // slot.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    again.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RtspConn next;
    ASSERT_TRUE(next.open(port()));
    EXPECT_EQ(next.call("DESCRIBE", next.url("/stream1")).code, 200);
}

TEST_F(Requests, ASilentClientIsClosedAfterTheIdleTimeOutAPlayingOneStays)
{
    RtspConn silent;
    ASSERT_TRUE(silent.open(port()));
    RtspConn player;
    described(player);
    ASSERT_EQ(player.call("SETUP", player.url("/stream1/track1"), "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").code,
              200);
    ASSERT_EQ(player.call("PLAY", player.url("/stream1/")).code, 200);
    EXPECT_TRUE(silent.silent_for(200));
    // Moves the server's clock ahead, so the test does not have to wait 20 real seconds.
    ms_offset = 19000;
    EXPECT_FALSE(silent.closed_within(500)) << "closed before 20 s";
    ms_offset = 20500;
    EXPECT_TRUE(silent.closed_within(3000));
    // Confirms that the time-out closed the connection and not some other error.
    EXPECT_GE(rtsp_test_count_logs("[RTSP]RTSP: session timeout"), 1);
    RtspFrame f;
    // The player has sent no request since its PLAY either, so it is playing that spares it from
    // the same time-out.
    EXPECT_TRUE(player.frame(&f, 3000)) << "the playing client still receives";
}

} // namespace

// The device's own client exists only to drive an SRTP push: without a push
// naming its video port it gets no stream, over UDP or interleaved.
TEST_F(Requests, TheDevicesOwnClientWithoutAnSrtpPushGetsNoStream)
{
    for (const char *transport : {"RTP/AVP;unicast;client_port=40000-40001", "RTP/AVP/TCP;unicast;interleaved=0-1"}) {
        SCOPED_TRACE(transport);
        RtspConn c;
        ASSERT_TRUE(c.open(port(), "127.0.0.1"));
        // The description is still given; the refusal comes only with the SETUP.
        ASSERT_EQ(c.call("DESCRIBE", c.url("/stream2")).code, 200);
        ASSERT_TRUE(c.send(c.request("SETUP", c.url("/stream2/track1"), "Transport: " + std::string(transport) + "\r\n")));
        // Only the close is checked, so the request goes out with send() and no answer to it is
        // expected.
        EXPECT_TRUE(c.closed_within(3000));
    }
}
