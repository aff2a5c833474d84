// "POST /stream" and its Digest login over a real socket.
#include <memory>
#include <regex>

#include "hs_fixture.h"
#include "streaming/http/http_server.h"
#include "streaming/http/http_session.h"
#include "streaming/trans/trans.h"
#include "streaming/ts/media_crypt.h"

namespace {

class HsLogin : public HsTest {};

TEST_F(HsLogin, ChallengeThenKeyExchange)
{
    HsConn c;
    ASSERT_TRUE(c.open(port()));
    c.send(c.post());
    HsReply r = c.reply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.raw.substr(0, 26), "HTTP/1.0 401 Unauthorized\r");
    EXPECT_EQ(r.header("Server"), "Radovoz");
    EXPECT_EQ(r.header("Content-Length"), "0");
    std::regex challenge(R"(Digest realm="ORVA IP-Camera",algorithm="MD5",encrypt_type="3",qop="auth",)"
                         R"(nonce="[0-9a-f]{32}",opaque="31415926535897932384626433")");
    EXPECT_TRUE(std::regex_match(r.header("WWW-Authenticate"), challenge)) << r.header("WWW-Authenticate");

    auto ch = parse_challenge(r.header("WWW-Authenticate"));
    c.send(c.post("/stream", c.authorization(ch, kRootUser, kRootCredential)));
    HsReply ok = c.reply();
    ASSERT_EQ(ok.code, 200) << ok.raw;
    EXPECT_EQ(ok.raw.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_EQ(ok.header("Content-Type"), "multipart/mixed;boundary=--device-stream-boundary--");
    std::smatch m;
    std::string kx = ok.header("Key-Exchange");
    ASSERT_TRUE(std::regex_match(kx, m,
                                 std::regex(R"re(cipher="AES_128_CBC" username="admin" padding="PKCS7_16" )re"
                                            R"re(algorithm="MD5" encrypt_type="3" nonce="([0-9a-f]{32})")re")))
        << kx;
    // The media key follows from the announced nonce and root's credential.
    std::string nonce = m[1];
    uint8_t key[16], iv[16];
    http_media_key_copy(key, iv);
    char hk[33], hi[33];
    for (int i = 0; i < 16; i++) {
        std::snprintf(hk + 2 * i, 3, "%02x", key[i]);
        std::snprintf(hi + 2 * i, 3, "%02x", iv[i]);
    }
    EXPECT_EQ(std::string(hk), md5_hex(nonce + ":" + kRootCredential));
    EXPECT_EQ(std::string(hi), md5_hex(std::string(kRootUser) + ":" + nonce));
}

TEST_F(HsLogin, EveryChallengeHasItsOwnNonceAndAnsweredOnesDoNotCountAgain)
{
    HsConn a, b;
    ASSERT_TRUE(a.open(port()));
    ASSERT_TRUE(b.open(port()));
    a.send(a.post());
    b.send(b.post());
    auto ca = parse_challenge(a.reply().header("WWW-Authenticate"));
    auto cb = parse_challenge(b.reply().header("WWW-Authenticate"));
    EXPECT_NE(ca["nonce"], cb["nonce"]);

    // The answer to a's challenge is worthless on b.
    b.send(b.post("/stream", b.authorization(ca, kRootUser, kRootCredential)));
    HsReply rb = b.reply();
    EXPECT_EQ(rb.code, 401);
    EXPECT_NE(parse_challenge(rb.header("WWW-Authenticate"))["nonce"], cb["nonce"]);

    // A wrong password gets a fresh challenge, and the nonce it answered is
    // spent: the right answer to it no longer passes.
    a.send(a.post("/stream", a.authorization(ca, kRootUser, "WRONG")));
    HsReply ra = a.reply();
    EXPECT_EQ(ra.code, 401);
    a.send(a.post("/stream", a.authorization(ca, kRootUser, kRootCredential)));
    EXPECT_EQ(a.reply().code, 401);
}

TEST_F(HsLogin, TenFailuresLockTheAddressEvenForTheRightPassword)
{
    HsConn c;
    ASSERT_TRUE(c.open(port()));
    c.send(c.post());
    HsReply r = c.reply();
    for (int i = 0; i < 10; i++) {
        auto ch = parse_challenge(r.header("WWW-Authenticate"));
        c.send(c.post("/stream", c.authorization(ch, kRootUser, "WRONG")));
        r = c.reply();
        ASSERT_EQ(r.code, 401);
    }
    auto ch = parse_challenge(r.header("WWW-Authenticate"));
    c.send(c.post("/stream", c.authorization(ch, kRootUser, kRootCredential)));
    EXPECT_EQ(c.reply().code, 401);
    HsConn other;
    ASSERT_TRUE(other.open(port()));
    EXPECT_EQ(other.login().code, 401);
}

TEST_F(HsLogin, PathWithoutStreamIsNotFoundAfterLogin)
{
    HsConn c;
    ASSERT_TRUE(c.open(port()));
    HsReply r = c.login(kRootUser, kRootCredential, "/live");
    EXPECT_EQ(r.code, 404) << r.raw;
    EXPECT_TRUE(c.closed_within(2000));
}

TEST_F(HsLogin, TheTwentyFourthClientGetsStreamUpToLimit)
{
    std::vector<std::unique_ptr<HsConn>> conns;
    for (int i = 0; i < 23; i++) {
        conns.emplace_back(new HsConn);
        ASSERT_TRUE(conns.back()->open(port()));
        ASSERT_EQ(conns.back()->login().code, 200) << i;
    }
    HsConn last;
    ASSERT_TRUE(last.open(port()));
    // With 24 in the table a 25th is not taken at all.
    HsConn extra;
    ASSERT_TRUE(extra.open(port()));
    EXPECT_TRUE(extra.closed_within(2000));
    last.send(last.post());
    HsReply r = last.reply();
    EXPECT_EQ(r.code, 429);
    EXPECT_EQ(r.raw.substr(0, 33), "HTTP/1.0 429 Stream Up To Limit\r\n");
    EXPECT_TRUE(last.closed_within(2000));
    EXPECT_EQ(start_stream(*conns[0], R"("preview":{"resolutions":["VGA"]})"), 0);
}

// Clients that were answered 401 and never authenticate hold no slot that a
// real client needs: the oldest of them gives way to each new connection.
TEST_F(HsLogin, UnauthenticatedSessionsGiveTheirSlotsToNewClients)
{
    std::vector<std::unique_ptr<HsConn>> idle;
    for (int i = 0; i < 24; i++) {
        idle.emplace_back(new HsConn);
        ASSERT_TRUE(idle.back()->open(port()));
        idle.back()->send(idle.back()->post());
        // None of them lands in the last slot, which only says 429: the
        // 24th already takes the oldest one's place.
        ASSERT_EQ(idle.back()->reply().code, 401) << i;
    }
    EXPECT_TRUE(idle[0]->closed_within(2000)) << "the oldest gave way";
    HsConn viewer;
    ASSERT_TRUE(viewer.open(port()));
    EXPECT_EQ(viewer.login().code, 200);
    EXPECT_EQ(start_stream(viewer, R"("preview":{"resolutions":["HD"]})"), 0);
    EXPECT_TRUE(idle[1]->closed_within(2000));
    HsConn second;
    ASSERT_TRUE(second.open(port()));
    EXPECT_EQ(second.login().code, 200);
    EXPECT_TRUE(idle[2]->closed_within(2000));
    idle[3]->send(idle[3]->post());
    EXPECT_EQ(idle[3]->reply().code, 401) << "the others stay as they were";
}

// An unauthenticated client is closed a while after its first 401 however
// often it posts again; one that authenticated is not.
TEST_F(HsLogin, PostingAgainDoesNotKeepAnUnauthenticatedSession)
{
    HsConn idle, viewer;
    ASSERT_TRUE(idle.open(port()));
    ASSERT_TRUE(viewer.open(port()));
    ASSERT_EQ(viewer.login().code, 200);
    idle.send(idle.post());
    ASSERT_EQ(idle.reply().code, 401);
    {
        trans_lock();
        for (HTTPSession *s : http_server_instance()->sessions)
            if (s) {
                EXPECT_EQ(s->auth_timeout_ms, (uint64_t)HTTP_AUTH_TIMEOUT_MS);
                s->auth_timeout_ms = 600;
            }
        trans_unlock();
    }
    bool closed = false;
    for (int i = 0; i < 30 && !closed; i++) {
        idle.send(idle.post());
        closed = idle.closed_within(100);
    }
    EXPECT_TRUE(closed) << "kept alive by posting";
    EXPECT_TRUE(viewer.silent_for(300));
    EXPECT_EQ(start_stream(viewer, R"("preview":{"resolutions":["VGA"]})"), 0) << "the authenticated one stays";
}

struct LengthCase {
    const char *length;
    bool body_skipped;
};
class HsContentLength : public HsTest, public ::testing::WithParamInterface<LengthCase> {};

// A POST body is waited for and skipped; a length of 8177 or more counts as
// none, so the bytes that follow are parsed as parts.
TEST_P(HsContentLength, BodyBelowTheLimitIsSkipped)
{
    HsConn c;
    ASSERT_TRUE(c.open(port()));
    c.send(c.post());
    auto ch = parse_challenge(c.reply().header("WWW-Authenticate"));
    std::string len = GetParam().length;
    std::string body(3000, 'x');
    std::string req = c.post("/stream", c.authorization(ch, kRootUser, kRootCredential) + "Content-Length: " + len + "\r\n");
    ASSERT_TRUE(c.send(req + body.substr(0, 1000) + "\r\n\r\n"));
    if (GetParam().body_skipped) {
        EXPECT_TRUE(c.silent_for(300));   // waits for the rest of the body
        c.send(body.substr(1004) + HsConn::request_part(1, "get", R"("talk":{"mode":"aec"})"));
        EXPECT_EQ(c.reply().code, 200);
        EXPECT_EQ(json_int(c.json(), "error_code"), 0);
    } else {
        EXPECT_EQ(c.reply().code, 200);
        // The body's bytes are then taken for a part and refused.
        HsReply bad = c.reply();
        EXPECT_EQ(bad.code, 400) << bad.raw;
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, HsContentLength,
                         ::testing::Values(LengthCase{"3000", true}, LengthCase{"8177", false},
                                           LengthCase{"4294967296", false}));

} // namespace
