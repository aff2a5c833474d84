// The relay module in process against TLS stand-ins on loopback: the
// actions through the JSON front end (rights, parameter errors, session
// reuse), the exact POST and the hand-over, replies that fail the session
// and the unreachable-relay report, the balancer cookie (request, check,
// retries), and the bus messages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "cloud/cloud_msgs.h"
#include "core/datastore/ds.h"
#include "media/video_models/video_models.h"
#include "platform/msg.h"
#include "platform/orva_time.h"
#include "tests/unit/relay/relay_fixture.h"

namespace {

// The boundary has dashes of its own. A part line puts two more in front, which gives the
// "----client-stream-boundary--" used below.
const char k_ok_reply[] = "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed;boundary=--client-stream-boundary--\r\n\r\n";
const char k_dev_id[] = "4F52564100000000000000000000000000000001";

// The whole request is compared byte for byte, including header order and the Cookie line, which
// is sent even when empty. The length is the largest signed 64-bit number, as the stream has no
// known end.
std::string expected_post(int port, const std::string &cookie, const std::string &url = "/relay/v1/cam?HD")
{
    return "POST " + url + " HTTP/1.1\r\n"
           "User-Agent: Device=C100 1.0/1.3\r\n"
           "Host: localhost:" + std::to_string(port) + "\r\n"
           "Content-Length: 9223372036854775807\r\n"
           "Content-Type: multipart/mixed;boundary=--device-stream-boundary--\r\n"
           "X-token: tok-1\r\n"
           "Cookie: " + cookie + "\r\n"
           "X-Device-Module-Spec: client-info\r\n\r\n";
}

// The probe names the host without its port, unlike the POST, and carries no Cookie line at all
// when there is none to check.
const std::string k_probe = "GET /status HTTP/1.1\r\nUser-Agent: knock-knock\r\nHost: localhost\r\n"
                            "Content-Length: 0\r\nConnection: close\r\n\r\n";

std::string probe_with(const std::string &cookie)
{
    return "GET /status HTTP/1.1\r\nUser-Agent: knock-knock\r\nHost: localhost\r\nContent-Length: 0\r\n"
           "Cookie: " + cookie + "\r\nConnection: close\r\n\r\n";
}

// A port on loopback where nothing listens.
int closed_port()
{
    // Binding without a port makes the kernel choose one. The socket never listens and is closed
    // again, so a connection to that number is refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, (struct sockaddr *)&a, sizeof a);
    getsockname(fd, (struct sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

std::string port_member(int port) { return "{\"relays_port\":" + std::to_string(port) + "}"; }

// A relay node: records each request header, answers a POST with `reply`
// and then keeps what comes through the connection for a while.
struct Node {
    std::mutex lock;
    std::string after;   // what the node received after its reply
    // Declared last and so destroyed first: the peer joins its handler threads while the lock and
    // the text they use still exist. Cloud keeps the same order.
    std::unique_ptr<TlsPeer> peer;
    explicit Node(const std::string &reply = k_ok_reply, int keep_ms = 1500)
    {
        peer.reset(new_peer([this, reply, keep_ms](PeerConn &c, int) {
            std::string req = c.read_header();
            if (req.empty())
                return;
            // peer is set by this time, because a client learns the port from port(), after the
            // constructor has returned.
            peer->record(req);
            if (!reply.empty())
                c.write(reply);
            // Returns with the first bytes that arrive, or after keep_ms without any; the
            // connection closes once the handler ends. keep_ms is thus how long an idle relay
            // stays connected.
            std::string got = c.read_some(keep_ms);
            std::lock_guard<std::mutex> g(lock);
            after += got;
        }));
    }
    int port() const { return peer->port(); }
    std::string received()
    {
        std::lock_guard<std::mutex> g(lock);
        return after;
    }
};

// The cloud service on port 443: records the report (header and body) and
// answers it.
struct Cloud {
    std::mutex lock;
    std::vector<std::string> reports;
    std::unique_ptr<TlsPeer> peer;
    explicit Cloud(const std::string &reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
    {
        peer.reset(new_peer(
            [this, reply](PeerConn &c, int) {
                std::string req = c.read_header();
                size_t cl = req.find("Content-Length: ");
                // "Content-Length: " has 16 characters, so the number starts there, and stoul
                // stops at the line end. Without the header no body is awaited.
                size_t want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
                // The start of the body may have arrived with the header. It is taken over and
                // cleared, otherwise read_some would hand out the same bytes a second time.
                std::string body = c.buffered;
                c.buffered.clear();
                while (body.size() < want) {
                    std::string more = c.read_some(3000);
                    if (more.empty())
                        break;
                    body += more;
                }
                {
                    std::lock_guard<std::mutex> g(lock);
                    // Stored before the reply is written, so count() can rise while the module
                    // still waits for its answer. Tests on the outcome wait for a log line as
                    // well.
                    reports.push_back(req + body);
                }
                c.write(reply);
            },
            443));
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(lock);
        return reports.size();
    }
    std::string first()
    {
        std::lock_guard<std::mutex> g(lock);
        // An empty string before the first report, so a test that compares too early fails on the
        // text and does not read past the end.
        return reports.empty() ? "" : reports[0];
    }
};

std::string expected_report(const std::string &ip)
{
    std::string body = "{\"relayPublicIp\": \"" + ip + "\"}";
    return std::string("POST /v1/relay/candidate?deviceId=") + k_dev_id + " HTTP/1.1\r\n"
           "User-Agent: Device=C100 1.0/1.3\r\nHost: localhost\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\nAuthorization: dev-token\r\n\r\n" + body;
}

// ---------------------------------------------------------------- hand-over

TEST_F(RelayTest, PostIsExactAndConnectionIsHandedOver)
{
    // The node sends the start of the first part together with its header. Those bytes are read
    // along with the header and must reach the streaming server as pending data.
    Node node(std::string(k_ok_reply) + "----client-stream-boundary--\r\nContent-Type: application/json\r\n");
    std::string a = request_relay(port_member(node.port()));
    ASSERT_EQ(error_code(a), 0) << a;
    std::string sid = result_field(a, "sid");
    ASSERT_EQ(sid.size(), 64u) << a;
    EXPECT_EQ(result_field(a, "is_prepared"), "0");

    ASSERT_TRUE(run_until([] { return g_relay.handed.size() == 1; })) << "never handed over";
    ASSERT_EQ(node.peer->requests().size(), 1u);
    EXPECT_EQ(node.peer->requests()[0], expected_post(node.port(), ""));
    const Handed &h = g_relay.handed[0];
    EXPECT_EQ(h.boundary, "--client-stream-boundary--");
    EXPECT_EQ(h.pending, "----client-stream-boundary--\r\nContent-Type: application/json\r\n");
    EXPECT_EQ(h.addr, "127.0.0.1");
    ASSERT_NE(h.param->http.tls, nullptr);
    // The TLS context and the plain socket handed over must be the same connection.
    EXPECT_EQ(ztssl_get_fd(h.param->http.tls), h.sock);
    EXPECT_EQ(h.param->http.owner, h.param);

    RelaySession *s = relay_find_session_by_sid(sid.c_str());
    ASSERT_NE(s, nullptr);
    // The session outlives its connection object: the connection now belongs to the receiver,
    // while the entry stays to answer is_relay_prepared.
    EXPECT_EQ(s->conn, nullptr);
    EXPECT_EQ(s->timer, -1) << "the session timer goes at the hand-over";
    std::string p = is_prepared(sid);
    EXPECT_EQ(result_field(p, "is_prepared"), "1") << p;
    EXPECT_EQ(result_field(p, "is_encrypted"), "0");
    EXPECT_EQ(result_field(p, "sid"), sid);

    // The TLS session lives on in the handed context.
    ASSERT_EQ(ztssl_write_data(&h.param->http.tls->ssl, "ping", 4), 4);
    // Bytes written through the handed context must decrypt at the node, which would fail if the
    // hand-over had disturbed the TLS state.
    ASSERT_TRUE(run_until([&] { return node.received() == "ping"; }, 5000)) << node.received();

    // The streaming server's end of the session frees the relay session.
    HttpRelayConn *conn = &g_relay.handed[0].param->http;
    // Cleared first, because TearDown ends every record that still has a param and would end this
    // one twice.
    g_relay.handed[0].param = nullptr;
    relay_http_session_stopped(conn);
    // The end is announced by a message on the bus, so it takes a turn of the loop before the
    // test's handler or the module sees it.
    ASSERT_TRUE(run_until([] { return !g_relay.stream_msgs.empty(); }));
    RelayStreamMsg m{};
    ASSERT_EQ(relay_stream_msg_decode(g_relay.stream_msgs[0].data(), (uint32_t)g_relay.stream_msgs[0].size(), &m), 0);
    EXPECT_EQ(std::string(m.sid), sid);
    EXPECT_STREQ(m.relay_url, "/relay/v1/cam?HD");
    EXPECT_STREQ(m.host, "localhost");
    EXPECT_STREQ(m.token, "tok-1");
    ASSERT_TRUE(run_until([] { return in_use_sessions() == 0; }));
    EXPECT_EQ(error_code(is_prepared(sid)), RELAY_EC_NO_SESSION);
}

TEST_F(RelayTest, ReplySplitOverReadsIsCompleted)
{
    std::unique_ptr<TlsPeer> node(new_peer([&](PeerConn &c, int) {
        std::string req = c.read_header();
        node->record(req);
        // The cuts fall inside the status code, inside the word boundary and within the final line
        // break. The 60 ms pauses make each piece arrive as a read of its own.
        for (const char *piece : {"HTTP/1.1 20", "0 OK\r\nContent-Type: multipart/mixed;bou", "ndary=abc\r\n", "\r"}) {
            c.write(piece);
            usleep(60000);
        }
        c.write("\n");
        c.read_some(1000);
    }));
    ASSERT_EQ(error_code(request_relay(port_member(node->port()))), 0);
    ASSERT_TRUE(run_until([] { return g_relay.handed.size() == 1; }));
    EXPECT_EQ(g_relay.handed[0].boundary, "abc");
    EXPECT_EQ(g_relay.handed[0].pending, "");
}

TEST_F(RelayTest, HeaderThatNeverEndsIsNotHandedOverAndDoesNotSpin)
{
    std::unique_ptr<TlsPeer> node(new_peer([&](PeerConn &c, int) {
        node->record(c.read_header());
        std::string pad = "HTTP/1.1 200 OK\r\n";
        // Starts at 17 bytes and adds 49 per line, which ends at 6044 bytes after 123 lines. No
        // empty line is ever sent, so the header cannot complete.
        while (pad.size() < 6000)
            pad += "X-Pad: 0123456789012345678901234567890123456789\r\n";
        c.write(pad);
        c.read_some(1500);
    }));
    std::string a = request_relay(port_member(node->port()));
    ASSERT_EQ(error_code(a), 0);
    ASSERT_TRUE(run_until([] { return count_logs("read buffer is full") > 0; }));
    // Goes on turning the loop with unread bytes in the socket. If it kept waking for them, the
    // log line would repeat far more than ten times.
    run_for(500);
    EXPECT_TRUE(g_relay.handed.empty());
    EXPECT_EQ(in_use_sessions(), 1) << "left to the session timer";
    EXPECT_LT(count_logs("read buffer is full"), 10) << "the loop keeps coming back to an unread socket";
}

TEST_F(RelayTest, RefusedHandOverEndsTheSessionWithoutReport)
{
    if (!own_netns())
        GTEST_SKIP() << "needs a network namespace of its own (port 443)";
    Cloud cloud;
    send_cloud_notice("https://localhost", "dev-token");
    Node node;
    // Makes test_accept refuse. The relay itself was reached and answered properly, so this must
    // end the session without reporting the relay as unreachable.
    g_relay.accept_result = -4;
    std::string sid = result_field(request_relay(port_member(node.port())), "sid");
    ASSERT_TRUE(run_until([] { return count_logs("ZTHttpOnAccept fail erro: -4") > 0; }));
    EXPECT_EQ(in_use_sessions(), 0);
    EXPECT_EQ(error_code(is_prepared(sid)), RELAY_EC_NO_SESSION);
    // The absence of a report can only be shown by giving a wrong one time to arrive.
    run_for(300);
    EXPECT_EQ(cloud.count(), 0u) << "the relay was reached";
}

// ---------------------------------------------------------------- failures and reports

struct FailCase {
    const char *name;
    const char *reply;   // "" closes without answering
};

// GoogleTest finds this by its name and prints the case name in place of the raw bytes of the
// struct.
void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class RelayFail : public RelayTest, public ::testing::WithParamInterface<FailCase> {};

// One body for every bad reply: each has to free the session, hand over nothing and send the same
// report with the relay's address.
TEST_P(RelayFail, SessionEndsAndRelayIsReported)
{
    if (!own_netns())
        GTEST_SKIP() << "needs a network namespace of its own (port 443)";
    Cloud cloud;
    // The path in this URL must not matter: the expected report has "Host: localhost" and its own
    // fixed path.
    send_cloud_notice("https://localhost/api", "dev-token");
    // The short 200 ms makes the node hang up soon, which is what ends the case that gets no
    // answer.
    Node node(GetParam().reply, 200);
    std::string sid = result_field(request_relay(port_member(node.port())), "sid");
    ASSERT_TRUE(run_until([&] { return cloud.count() == 1; })) << "no report";
    EXPECT_EQ(cloud.first(), expected_report("127.0.0.1"));
    EXPECT_TRUE(g_relay.handed.empty());
    EXPECT_EQ(error_code(is_prepared(sid)), RELAY_EC_NO_SESSION);
    // Needs a wait of its own, since the report is counted before the module has read the reply to
    // it.
    ASSERT_TRUE(run_until([] { return count_logs("[RELAY]report success") == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Replies, RelayFail,
                         ::testing::Values(FailCase{"Forbidden", "HTTP/1.1 403 Forbidden\r\n\r\n"},
                                           FailCase{"OkWithoutBoundary",
                                                    "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed\r\n\r\n"},
                                           FailCase{"OkWithoutContentType", "HTTP/1.1 200 OK\r\n\r\n"},
                                           FailCase{"NotHttp", "RTSP/1.0 200 OK\r\n\r\n"},
                                           FailCase{"ClosedUnanswered", ""}));

TEST_F(RelayTest, UnreachableRelayIsReportedWithItsAddress)
{
    if (!own_netns())
        GTEST_SKIP() << "needs a network namespace of its own (port 443)";
    Cloud cloud("HTTP/1.1 500 Internal\r\nContent-Length: 18\r\n\r\n1001\r\nrelay unknown");
    send_cloud_notice("https://localhost", "dev-token");
    std::string sid = result_field(request_relay(port_member(closed_port())), "sid");
    ASSERT_TRUE(run_until([&] { return cloud.count() == 1; }));
    // No connection was made, so the address in the report has to come from resolving the name,
    // not from a connected socket.
    EXPECT_EQ(cloud.first(), expected_report("127.0.0.1"));
    EXPECT_EQ(error_code(is_prepared(sid)), RELAY_EC_NO_SESSION);
    ASSERT_TRUE(run_until([] { return count_logs("report error, erroCode: 500") == 1; }));
    EXPECT_EQ(count_logs("relay unknown"), 1);
}

TEST_F(RelayTest, NoReportWithoutDeviceToken)
{
    std::unique_ptr<Cloud> cloud;
    // Without a namespace of its own the test cannot take port 443. It then relies on the log line
    // alone and leaves out the connection count.
    if (own_netns())
        cloud.reset(new Cloud);
    // Notices that are not kept: another kind, an empty service token.
    send_cloud_notice("https://localhost", "dev-token", 2);
    send_cloud_notice("https://localhost", "dev-token", 5, "");
    std::string sid = result_field(request_relay(port_member(closed_port())), "sid");
    ASSERT_TRUE(run_until([] { return count_logs("have not get device token!") == 1; }));
    EXPECT_EQ(error_code(is_prepared(sid)), RELAY_EC_NO_SESSION);
    run_for(300);
    if (cloud) {
        EXPECT_EQ(cloud->peer->accepted(), 0);
    }
}

// ---------------------------------------------------------------- actions

TEST_F(RelayTest, RightsOfTheActions)
{
    // Rights 1 is refused before a session is made, while 3 and 7 pass. need_cookie keeps the
    // accepted sessions waiting, so they can still be counted at the end.
    EXPECT_EQ(error_code(request_relay("{\"need_cookie\":true}", 1)), -40107);
    EXPECT_EQ(error_code(api(1, R"({"method":"do","relay":{"is_relay_prepared":{"sid":"x"}}})")), -40107);
    EXPECT_EQ(in_use_sessions(), 0);
    EXPECT_EQ(error_code(request_relay("{\"need_cookie\":true}", 3)), 0);
    // The other URL is needed for a second session, because the same one would return the session
    // that exists.
    EXPECT_EQ(error_code(request_relay(R"({"need_cookie":true,"relay_req_url":"/b"})", 7)), 0);
    EXPECT_EQ(in_use_sessions(), 2);
}

TEST_F(RelayTest, OtherVersionIsRefusedAndConnectsNothing)
{
    Node node;
    // A later minor version, another major, a bare number and text: only the 1.3 of the default
    // request is taken.
    for (const char *v : {"\"1.4\"", "\"2.3\"", "\"1\"", "\"x\""}) {
        std::string members = std::string("{\"version\":") + v + ",\"relays_port\":" + std::to_string(node.port()) + "}";
        EXPECT_EQ(error_code(request_relay(members)), RELAY_EC_BAD_PARAM) << v;
    }
    // null removes the member from the defaults, and a missing version has an error code different
    // from that of a wrong one.
    EXPECT_EQ(error_code(request_relay("{\"version\":null}")), RELAY_EC_NO_VERSION);
    run_for(300);
    EXPECT_EQ(in_use_sessions(), 0);
    EXPECT_EQ(node.peer->accepted(), 0);
    // The server address must still be empty, so the version is checked before anything else of
    // the request is stored.
    EXPECT_EQ(relay_server_info()->host[0], 0) << "nothing of the request was taken";
}

TEST_F(RelayTest, ParameterErrors)
{
    EXPECT_EQ(error_code(request_relay("{\"token\":null}")), RELAY_EC_BAD_PARAM);
    EXPECT_EQ(error_code(request_relay("{\"stream_type\":7}")), RELAY_EC_BAD_PARAM);
    EXPECT_EQ(error_code(request_relay("{\"relay_server\":null}")), RELAY_EC_BAD_PARAM);
    // The JSON escapes decode to a real line break. Taken as it is, the URL would put an extra
    // header line into the POST.
    EXPECT_EQ(error_code(request_relay("{\"relay_req_url\":\"/a\\r\\nX: 1\"}")), RELAY_EC_BAD_PARAM);
    // An empty sid is a session that does not exist, whereas a missing sid in the next call is a
    // malformed request.
    EXPECT_EQ(error_code(is_prepared("")), RELAY_EC_NO_SESSION);
    EXPECT_EQ(error_code(api(3, R"({"method":"do","relay":{"is_relay_prepared":{}}})")), RELAY_EC_BAD_PARAM);
    EXPECT_EQ(error_code(is_prepared("nope")), RELAY_EC_NO_SESSION);
    EXPECT_EQ(in_use_sessions(), 0);
}

TEST_F(RelayTest, SameUrlKeepsItsSessionAnotherHostReplacesIt)
{
    // The node reads the POST but never answers, so the first session stays unfinished while the
    // second request arrives.
    Node node("", 3000);
    std::string a1 = request_relay(port_member(node.port()));
    std::string a2 = request_relay(port_member(node.port()));
    ASSERT_EQ(error_code(a2), 0);
    EXPECT_EQ(result_field(a1, "sid"), result_field(a2, "sid"));
    ASSERT_TRUE(run_until([&] { return node.peer->requests().size() == 1; }));
    // Leaves time for a second connection to appear before the count is checked.
    run_for(200);
    EXPECT_EQ(node.peer->accepted(), 1) << "one connection for one request URL";
    // Same request URL but another host: the old session is dropped and a new one takes its place,
    // so one is in use and not two. need_cookie stops it from connecting.
    std::string a3 = request_relay(R"({"relay_server":"127.0.0.1","need_cookie":true})");
    EXPECT_NE(result_field(a3, "sid"), result_field(a1, "sid"));
    EXPECT_EQ(in_use_sessions(), 1);
    EXPECT_EQ(relay_find_session_by_sid(result_field(a1, "sid").c_str()), nullptr);
}

TEST_F(RelayTest, SixteenSessionsAtMost)
{
    // A different URL for each request prevents reuse, and waiting for a cookie keeps every
    // session occupied until the table is full.
    for (int i = 0; i < RELAY_MAX_SESSIONS; i++)
        ASSERT_EQ(error_code(request_relay(R"({"need_cookie":true,"relay_req_url":"/u)" + std::to_string(i) + "\"}")),
                  0);
    EXPECT_EQ(error_code(request_relay(R"({"need_cookie":true,"relay_req_url":"/u99"})")), RELAY_EC_NO_FREE_SESSION);
    // Session ids differ.
    std::set<std::string> sids;
    for (int i = 0; i < RELAY_MAX_SESSIONS; i++)
        sids.insert(relay_session_table()[i].sid);
    // The set drops duplicates, so its size equals the table's only if no two ids match.
    EXPECT_EQ(sids.size(), (size_t)RELAY_MAX_SESSIONS);
}

TEST_F(RelayTest, SharedPreviewStaysH264)
{
    // Both streams start as H.265, so any H.264 found later was set by the module.
    VideoMain main{};
    std::strcpy(main.encode_type, "H265");
    ASSERT_EQ(ds_write(VIDEO_MAIN_PATH, &main, sizeof main), (int)sizeof main);
    VideoMinor minor{};
    std::strcpy(minor.encode_type, "H265");
    ASSERT_EQ(ds_write(VIDEO_MINOR_PATH, &minor, sizeof minor), (int)sizeof minor);
    // Members without the outer braces, so that each request below can add a URL of its own.
    const std::string social = R"("token":"socialTokenForPost-1","need_cookie":true,"extra_data":{"is_upload_h265":false})";
    // For the HD URL the request fails when H.265 may not be uploaded; the main stream is not
    // switched to suit it.
    EXPECT_EQ(error_code(request_relay("{" + social + R"(,"relay_req_url":"/r/HD"})")), RELAY_EC_NOT_UPLOAD_H265);
    EXPECT_EQ(error_code(request_relay(R"({"token":"socialTokenForPost-1","need_cookie":true,)"
                                       R"("extra_data":{"is_upload_h265":true},"relay_req_url":"/r/HD"})")),
              0)
        << "H.265 upload allowed";
    // For VGA the minor stream is switched instead. Reading it back shows H264 and a flag that
    // records the automatic change.
    EXPECT_EQ(error_code(request_relay("{" + social + R"(,"relay_req_url":"/r/VGA"})")), 0);
    ASSERT_EQ(ds_read(VIDEO_MINOR_PATH, &minor, sizeof minor), (int)sizeof minor);
    EXPECT_STREQ(minor.encode_type, "H264");
    EXPECT_EQ(minor.socialshare_auto_h264, 1);
    // Only the encoding goes back; the flag read above stays 1 in the record. With it set the
    // module does not switch again, so the next request is refused.
    std::strcpy(minor.encode_type, "H265");
    ASSERT_EQ(ds_write(VIDEO_MINOR_PATH, &minor, sizeof minor), (int)sizeof minor);
    EXPECT_EQ(error_code(request_relay("{" + social + R"(,"relay_req_url":"/r/VGA2"})")), RELAY_EC_NOT_UPLOAD_H265);
}

// ---------------------------------------------------------------- cookie

// A relay server behind the balancer: GET /status answers `cookie_for`
// (the cookie it sets for the probe it got), a POST the 200 reply.
struct Balancer {
    std::unique_ptr<TlsPeer> peer;
    std::function<std::string(const std::string &)> cookie_for;
    explicit Balancer(std::function<std::string(const std::string &)> f) : cookie_for(std::move(f))
    {
        peer.reset(new_peer([this](PeerConn &c, int) {
            std::string req = c.read_header();
            if (req.empty())
                return;
            peer->record(req);
            // rfind from position 0 can match only at the very start, which makes it a prefix
            // test.
            if (req.rfind("GET /status", 0) == 0) {
                std::string ck = cookie_for(req);
                // An empty cookie leaves the Set-Cookie line out. Otherwise the PATH attribute
                // follows the value, and the module must store the part before the semicolon only.
                c.write("HTTP/1.1 200 OK\r\n" + (ck.empty() ? "" : "Set-Cookie: " + ck + "; PATH=/\r\n") +
                        "Content-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            c.write(k_ok_reply);
            c.read_some(500);
        }));
    }
    int port() const { return peer->port(); }
    // Compares whole requests, so a probe with a cookie and one without are counted apart.
    int count(const std::string &text)
    {
        int n = 0;
        for (const std::string &r : peer->requests())
            n += r == text ? 1 : 0;
        return n;
    }
};

TEST_F(RelayTest, CookieIsFetchedAtStartCheckedAndSent)
{
    Balancer lb([](const std::string &) { return std::string("AWSELB=C0FFEE"); });
    start_module("localhost", lb.port());
    // The first probe is sent by relay_start() without any session. The request is made only after
    // its answer, so the cookie is already there to be checked and sent.
    ASSERT_TRUE(run_until([] { return std::strcmp(relay_cookie_ctx()->cookie, "AWSELB=C0FFEE") == 0; }));
    EXPECT_EQ(lb.count(k_probe), 1);
    std::string a = request_relay(R"({"need_cookie":true,"relays_port":)" + std::to_string(lb.port()) + "}");
    ASSERT_EQ(error_code(a), 0);
    ASSERT_TRUE(run_until([] { return g_relay.handed.size() == 1; }));
    // The check runs on a connection of its own beside the POST, so its result is awaited
    // separately from the hand-over.
    ASSERT_TRUE(run_until([] { return count_logs("old cookie is valid") == 1; }));
    EXPECT_EQ(lb.count(probe_with("AWSELB=C0FFEE")), 1) << "the cookie check";
    EXPECT_EQ(lb.count(expected_post(lb.port(), "AWSELB=C0FFEE")), 1);
    std::string p = is_prepared(result_field(a, "sid"));
    EXPECT_EQ(result_field(p, "elb_cookie"), "AWSELB=C0FFEE") << p;
}

TEST_F(RelayTest, SessionWaitsForTheCookie)
{
    // Atomic because the balancer reads it on its connection threads while the test changes it.
    std::atomic<bool> give{false};
    Balancer lb([&](const std::string &) { return give ? std::string("AWSELB=LATE") : std::string(); });
    std::string a = request_relay(R"({"need_cookie":true,"relays_port":)" + std::to_string(lb.port()) + "}");
    ASSERT_EQ(error_code(a), 0);
    std::string sid = result_field(a, "sid");
    EXPECT_EQ(result_field(a, "is_prepared"), "0");
    // The probes without a cookie end after three failures.
    ASSERT_TRUE(run_until([&] { return lb.count(k_probe) == 3; }));
    // Time for a fourth probe to appear, if the module did not give up after three.
    run_for(300);
    EXPECT_EQ(lb.count(k_probe), 3);
    EXPECT_EQ(result_field(is_prepared(sid), "is_prepared"), "0");
    EXPECT_TRUE(g_relay.handed.empty()) << "no POST without the cookie";
    // A cookie that arrives later (here by message) lets the session connect.
    give = true;
    RelayCookieMsg m{};
    // Without the flag the handler would ignore the cookie, as MessageHandlers shows.
    m.flag = 1;
    std::strcpy(m.cookie, "AWSELB=LATE");
    uint8_t buf[RELAY_COOKIE_MSG_LEN];
    relay_cookie_msg_encode(&m, buf);
    ASSERT_EQ(relay_cookie_msg_handle(RELAY_MSG_COOKIE, buf, sizeof buf), 0);
    // The loop has not turned since the message, so no answer to the POST can have been read yet.
    EXPECT_EQ(result_field(is_prepared(sid), "is_prepared"), "0");
    ASSERT_TRUE(run_until([] { return g_relay.handed.size() == 1; }));
    EXPECT_EQ(lb.count(expected_post(lb.port(), "AWSELB=LATE")), 1);
}

TEST_F(RelayTest, CookieFoundInvalidResetsSessions)
{
    // Declared before the peer, like probes, so that both outlive the handler threads which use
    // them.
    std::atomic<bool> hold{true};
    std::atomic<int> probes{0};
    std::unique_ptr<TlsPeer> lb(new_peer([&](PeerConn &c, int) {
        std::string req = c.read_header();
        if (req.empty())
            return;
        lb->record(req);
        if (req.rfind("GET /status", 0) == 0) {
            // The balancer has moved on after the first probe.
            bool checked = req.find("Cookie: ") != std::string::npos;
            // The first probe without a cookie gets OLD and every later one NEW. A probe that
            // carries a cookie stops at the first test and does not advance the counter.
            bool first = !checked && probes++ == 0;
            c.write(std::string("HTTP/1.1 200 OK\r\nSet-Cookie: ") + (first ? "AWSELB=OLD" : "AWSELB=NEW") +
                    "\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        // The POST is not answered until the check is done.
        while (hold)
            usleep(10000);
    }));
    start_module("localhost", lb->port());
    ASSERT_TRUE(run_until([] { return std::strcmp(relay_cookie_ctx()->cookie, "AWSELB=OLD") == 0; }));
    ASSERT_EQ(error_code(request_relay(R"({"need_cookie":true,"relays_port":)" + std::to_string(lb->port()) + "}")),
              0);
    // The check sends OLD and gets NEW back. The difference proves the cookie stale, so sessions
    // that were using it are dropped and the new value is kept.
    ASSERT_TRUE(run_until([] { return count_logs("cookie invalid, reset all relay sessions") == 1; }));
    EXPECT_EQ(in_use_sessions(), 0);
    EXPECT_STREQ(relay_cookie_ctx()->cookie, "AWSELB=NEW");
    // Must be released before the peer is destroyed, since its destructor joins the handler that
    // waits on this flag.
    hold = false;
    run_for(200);
    EXPECT_TRUE(g_relay.handed.empty());
}

TEST_F(RelayTest, EmptyServerAsksNothingAtStart)
{
    start_module("", 443);
    EXPECT_EQ(relay_cookie_ctx()->conn, nullptr);
    EXPECT_EQ(count_logs("init conn_req fail"), 1);
    // The value the cookie has while none is known; the start without a server leaves it
    // untouched.
    EXPECT_STREQ(relay_cookie_ctx()->cookie, "continue");
}

TEST_F(RelayTest, NeedCookieFalseLeavesTheCookieAlone)
{
    Balancer lb([](const std::string &) { return std::string("AWSELB=X"); });
    ASSERT_EQ(error_code(request_relay(port_member(lb.port()))), 0);
    ASSERT_TRUE(run_until([] { return g_relay.handed.size() == 1; }));
    EXPECT_EQ(lb.count(k_probe), 0);
    // The POST alone reached the server, so neither a fetch nor a check of the cookie took place.
    EXPECT_EQ(lb.peer->requests().size(), 1u);
}

// ---------------------------------------------------------------- messages

TEST_F(RelayTest, MessageHandlers)
{
    // Waiting for a cookie keeps this session in the table without a connection, so the handlers
    // can be called on it directly.
    std::string a = request_relay("{\"need_cookie\":true}");
    std::string sid = result_field(a, "sid");
    RelaySession *s = relay_find_session_by_sid(sid.c_str());
    ASSERT_NE(s, nullptr);

    RelayInfoMsg info{};
    std::strcpy(info.sid, sid.c_str());
    info.value = 1;
    uint8_t ib[RELAY_INFO_MSG_LEN];
    relay_info_msg_encode(&info, ib);
    // Length and pointer are tested before decoding: one byte too few or a null pointer gives -1
    // and changes nothing.
    EXPECT_EQ(relay_update_session_info_handle(RELAY_MSG_SESSION_INFO, ib, sizeof ib - 1), -1);
    EXPECT_EQ(relay_update_session_info_handle(RELAY_MSG_SESSION_INFO, nullptr, sizeof ib), -1);
    ASSERT_EQ(relay_update_session_info_handle(RELAY_MSG_SESSION_INFO, ib, sizeof ib), 0);
    EXPECT_EQ(s->prepared, 1u);
    EXPECT_EQ(result_field(is_prepared(sid), "is_prepared"), "1");
    ASSERT_GE(s->timer, 0);
    // The same encoded message serves both handlers. Here it stops the session's timer, which
    // reads -1 afterwards while the session itself stays.
    ASSERT_EQ(relay_delete_session_timer_handle(RELAY_MSG_DELETE_TIMER, ib, sizeof ib), 0);
    EXPECT_EQ(s->timer, -1);
    std::strcpy(info.sid, "unknown");
    relay_info_msg_encode(&info, ib);
    EXPECT_EQ(relay_update_session_info_handle(RELAY_MSG_SESSION_INFO, ib, sizeof ib), -1);

    RelayStreamMsg m{};
    // Streams are stopped by their URL. One that no session has gives -1 and leaves the table as
    // it was.
    std::strcpy(m.relay_url, "/not/served");
    uint8_t sb[RELAY_STREAM_MSG_LEN];
    relay_stream_msg_encode(&m, sb);
    EXPECT_EQ(relay_stop_stream_handle(RELAY_MSG_STREAM, sb, sizeof sb), -1);
    EXPECT_EQ(in_use_sessions(), 1);
    // The sid in the message is still empty, so the URL alone is enough to find the session and
    // end it.
    std::strcpy(m.relay_url, "/relay/v1/cam?HD");
    relay_stream_msg_encode(&m, sb);
    EXPECT_EQ(relay_stop_stream_handle(RELAY_MSG_STREAM, sb, 100), -1);
    // Over the bus, as the streaming server sends it.
    ASSERT_EQ(msg_send(RELAY_MSG_STREAM, sb, sizeof sb), 0);
    ASSERT_TRUE(run_until([] { return in_use_sessions() == 0; }));

    RelayCookieMsg c{};
    std::strcpy(c.cookie, "AWSELB=M");
    uint8_t cb[RELAY_COOKIE_MSG_LEN];
    relay_cookie_msg_encode(&c, cb);
    ASSERT_EQ(relay_cookie_msg_handle(RELAY_MSG_COOKIE, cb, sizeof cb), 0);
    EXPECT_STREQ(relay_cookie_ctx()->cookie, "continue") << "flag 0 changes nothing";
    c.flag = 1;
    relay_cookie_msg_encode(&c, cb);
    ASSERT_EQ(relay_cookie_msg_handle(RELAY_MSG_COOKIE, cb, sizeof cb), 0);
    EXPECT_STREQ(relay_cookie_ctx()->cookie, "AWSELB=M");
    // Sending this word with flag 1 puts the cookie back to its state without a value.
    std::strcpy(c.cookie, "continue");
    relay_cookie_msg_encode(&c, cb);
    ASSERT_EQ(relay_cookie_msg_handle(RELAY_MSG_COOKIE, cb, sizeof cb), 0);
    EXPECT_STREQ(relay_cookie_ctx()->cookie, "continue");
    // The length has to match exactly, so one byte too many is refused like one too few.
    EXPECT_EQ(relay_cookie_msg_handle(RELAY_MSG_COOKIE, cb, sizeof cb + 1), -1);

    uint8_t big[CLOUD_CLIENT_OUT_LEN] = {};
    EXPECT_EQ(relay_cloud_client_msg_handle(CLOUD_CLIENT_OUT_MSG, big, sizeof big - 1), -1);
    EXPECT_EQ(relay_cloud_client_msg_handle(CLOUD_CLIENT_OUT_MSG, nullptr, sizeof big), -1);
    // With no notice stored the answer is 0 and nothing is written, which is why null buffers can
    // be passed here.
    EXPECT_EQ(relay_cloud_notice(nullptr, nullptr), 0);
    send_cloud_notice("https://cloud.test/x", "dev-token");
    char token[257], host[RELAY_CLOUD_HOST_MAX + 1];
    ASSERT_EQ(relay_cloud_notice(token, host), 1);
    EXPECT_STREQ(token, "dev-token");
    EXPECT_STREQ(host, "cloud.test");
}

TEST_F(RelayTest, StopDetachesEverything)
{
    std::string a = request_relay("{\"need_cookie\":true}");
    ASSERT_EQ(error_code(a), 0);
    // Frees the waiting session and detaches the action, so the next request gets -40106 from the
    // front end and no session is made.
    relay_stop();
    EXPECT_EQ(in_use_sessions(), 0);
    EXPECT_EQ(error_code(request_relay("{\"need_cookie\":true}")), -40106);
    // Brings the module up again, because TearDown stops it once more for every test.
    ASSERT_EQ(relay_init(), 0);
}

} // namespace
