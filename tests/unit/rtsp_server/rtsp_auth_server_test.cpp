// Authentication over a socket: the challenges, Basic and Digest against the
// third account, the refused Digest forms, and the address lockout.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "rtsp_client.h"
#include "rtsp_fixture.h"
#include "streaming/rtsp_server/rtsp_server.h"

int rtsp_test_count_logs(const std::string &needle);

namespace {

// Clients from this address must authenticate.
const char *const kRemote = "127.0.0.2";

// Plays a remote client against the running server: challenge() fetches the 401, and
// digest_header() answers it with the realm and nonce the test took from it.
class Auth : public RtspServerTest {
protected:
    // A DESCRIBE without credentials: the 401 with its two challenges.
    RtspReply challenge(RtspConn &c)
    {
        // Opening with a source address leaves the connection without its automatic Basic line, so
        // the request goes out bare. EXPECT is used because ASSERT cannot return from a function
        // with a result.
        EXPECT_TRUE(c.open(port(), kRemote));
        return c.call("DESCRIBE", c.url("/stream1"));
    }

    std::string digest_header(const std::string &realm, const std::string &nonce, const std::string &user,
                              const std::string &pass, const std::string &uri, const std::string &extra = "")
    {
        // The hash is fixed to DESCRIBE, so the header suits that method alone. `extra` goes in
        // after the response and is not hashed; it must bring its own leading comma.
        std::string resp = rtsp_test_digest(user, realm, pass, nonce, "DESCRIBE", uri);
        return "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
               "\", uri=\"" + uri + "\", response=\"" + resp + "\"" + extra + "\r\n";
    }
};

TEST_F(Auth, ADescribeWithoutCredentialsGetsBothChallenges)
{
    RtspConn c;
    RtspReply r = challenge(c);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, "RTSP/1.0 401 Unauthorized");
    // Exactly four header lines: one more, such as a further challenge, would be a change clients
    // can see. The second line is left unchecked.
    ASSERT_EQ(r.lines.size(), 4u) << r.raw;
    EXPECT_EQ(r.lines[0], "CSeq: 1");
    EXPECT_EQ(r.lines[2], "WWW-Authenticate: Basic realm=\"ORVA IP-Camera\"");
    std::smatch m;
    // The match keeps iterators into r.lines[3], so r has to stay untouched until m[1] is read
    // below. That is why the second answer gets a variable of its own.
    ASSERT_TRUE(std::regex_match(r.lines[3], m,
                                 std::regex("WWW-Authenticate: Digest realm=\"ORVA IP-Camera\", nonce=\"([0-9a-f]{32})\"")))
        << r.lines[3];
    // The session stays, and each challenge brings a new nonce.
    RtspReply again = c.call("DESCRIBE", c.url("/stream1"));
    ASSERT_EQ(again.code, 401);
    EXPECT_NE(rtsp_test_param(again.header("www-authenticate"), "nonce"), std::string(m[1]));
    // The loopback client is not asked.
    RtspConn local;
    // This connection carries no credentials either; the 200 comes from its source address alone.
    ASSERT_TRUE(local.open(port(), "127.0.0.1"));
    EXPECT_EQ(local.call("DESCRIBE", local.url("/stream1")).code, 200);
}

TEST_F(Auth, DigestAndBasicAgainstTheThirdAccount)
{
    const std::string uri = "rtsp://127.0.0.1:" + std::to_string(port()) + "/stream1";
    struct Case {
        const char *name;
        // A function and not a string, because the nonce exists only once the case's own
        // connection has been challenged.
        std::function<std::string(const std::string &realm, const std::string &nonce)> header;
        int code;
    };
    const Case cases[] = {
        {"digest", [&](auto &realm, auto &nonce) { return digest_header(realm, nonce, kViewerUser, kViewerPass, uri); }, 200},
        {"digest, wrong password",
         [&](auto &realm, auto &nonce) { return digest_header(realm, nonce, kViewerUser, "wrong", uri); }, 401},
        {"digest, other user",
         [&](auto &realm, auto &nonce) { return digest_header(realm, nonce, "viewer02", kViewerPass, uri); }, 401},
        {"digest, stale nonce",
         [&](auto &realm, auto &) {
             // Well formed and hashed correctly, but not the nonce this connection was given.
             return digest_header(realm, "0123456789abcdef0123456789abcdef", kViewerUser, kViewerPass, uri);
         },
         401},
        {"digest with qop, nc, cnonce",
         [&](auto &realm, auto &nonce) {
             // The response is the right one for the form without qop, so the refusal comes from
             // the added parameters and not from a wrong hash.
             return digest_header(realm, nonce, kViewerUser, kViewerPass, uri,
                                  ", qop=auth, nc=00000001, cnonce=\"0a4f113b\"");
         },
         401},
        {"digest with quoted algorithm",
         [&](auto &realm, auto &nonce) {
             return digest_header(realm, nonce, kViewerUser, kViewerPass, uri, ", algorithm=\"MD5\"");
         },
         200},
        {"basic",
         [&](auto &, auto &) {
             return "Authorization: Basic " + rtsp_test_base64(std::string(kViewerUser) + ":" + kViewerPass) + "\r\n";
         },
         200},
        // Credentials followed by more text are another password.
        {"basic with a longer password",
         [&](auto &, auto &) {
             return "Authorization: Basic " + rtsp_test_base64(std::string(kViewerUser) + ":" + kViewerPass + "X") +
                    "\r\n";
         },
         401},
        {"basic, trailing text",
         [&](auto &, auto &) {
             return "Authorization: Basic " + rtsp_test_base64(std::string(kViewerUser) + ":" + kViewerPass) +
                    "AAAA\r\n";
         },
         401},
        {"basic, password only",
         [&](auto &, auto &) { return "Authorization: Basic " + rtsp_test_base64(kViewerPass) + "\r\n"; }, 401},
        {"another scheme", [&](auto &, auto &) { return std::string("Authorization: Bearer abc\r\n"); }, 401},
    };
    // All cases come from one address and share its failure count. At most four refusals follow
    // each other before a 200 or the end, well short of the ten that lock. Keep that in mind when
    // adding or reordering cases.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        RtspConn c;
        RtspReply ch = challenge(c);
        ASSERT_EQ(ch.code, 401);
        std::string www = ch.header("www-authenticate");
        // Both challenges arrive joined in one value and both name a realm, so the text is cut at
        // Digest first. The nonce occurs in the Digest challenge alone and needs no cut.
        std::string realm = rtsp_test_param(www.substr(www.find("Digest")), "realm");
        std::string nonce = rtsp_test_param(www, "nonce");
        RtspReply r = c.call("DESCRIBE", uri, k.header(realm, nonce));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.code, k.code) << r.raw;
    }
}

TEST_F(Auth, TenWrongDigestsLockTheAddressFor1800Seconds)
{
    const std::string uri = "rtsp://127.0.0.1:" + std::to_string(port()) + "/stream1";
    // One full try on a new connection: challenge, then a digest over the nonce just received. It
    // returns the status code of the second answer.
    auto attempt = [&](const std::string &pass) {
        RtspConn c;
        RtspReply ch = challenge(c);
        EXPECT_EQ(ch.code, 401);
        std::string www = ch.header("www-authenticate");
        std::string nonce = rtsp_test_param(www, "nonce");
        return c.call("DESCRIBE", uri, digest_header("ORVA IP-Camera", nonce, kViewerUser, pass, uri)).code;
    };
    // Nine tries send eighteen requests, and all get 401. The 200 that follows shows that a bare
    // DESCRIBE does not count as a failure; otherwise the address would be locked by then.
    for (int i = 0; i < 9; i++)
        ASSERT_EQ(attempt("wrong"), 401) << "attempt " << i + 1;
    // A success after nine failures clears the count.
    ASSERT_EQ(attempt(kViewerPass), 200);
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(attempt("wrong"), 401) << "attempt " << i + 1;
    EXPECT_EQ(attempt(kViewerPass), 401) << "locked: even the right password is refused";
    EXPECT_GE(rtsp_test_count_logs("is locked"), 1);
    // Another address is not affected.
    {
        // Done by hand because challenge() is tied to kRemote.
        RtspConn c;
        ASSERT_TRUE(c.open(port(), "127.0.0.3"));
        RtspReply ch = c.call("DESCRIBE", uri);
        std::string nonce = rtsp_test_param(ch.header("www-authenticate"), "nonce");
        EXPECT_EQ(c.call("DESCRIBE", uri, digest_header("ORVA IP-Camera", nonce, kViewerUser, kViewerPass, uri)).code,
                  200);
    }
    // Moves the time the lockout sees; the value is set outright, not added to the last one. The
    // try at 1799 is refused and must not renew the lock, or the one at 1801 would fail too.
    s_offset = 1799;
    EXPECT_EQ(attempt(kViewerPass), 401) << "still locked after 1799 s";
    s_offset = 1801;
    EXPECT_EQ(attempt(kViewerPass), 200) << "unlocked after 1800 s";
}

TEST_F(Auth, WithoutAConfiguredAccountEveryoneRemoteIsRefused)
{
    // The password stays valid and only the user name says that no account is set, so the refusal
    // below cannot come from a wrong password.
    set_third_account("---", ciphertext_, true);
    RtspConn c;
    RtspReply ch = challenge(c);
    ASSERT_EQ(ch.code, 401);
    const std::string uri = c.url("/stream1");
    EXPECT_EQ(c.call("DESCRIBE", uri,
                     "Authorization: Basic " + rtsp_test_base64(std::string("---:") + kViewerPass) + "\r\n")
                  .code,
              401);
    // A ciphertext that does not decipher leaves no account either.
    set_third_account(kViewerUser, "bm90IGEgY2lwaGVydGV4dA==", true);
    RtspConn d;
    // Both accounts must still produce a challenge: the client is asked for credentials even
    // though none can succeed.
    ASSERT_EQ(challenge(d).code, 401);
    EXPECT_EQ(d.call("DESCRIBE", uri,
                     "Authorization: Basic " + rtsp_test_base64(std::string(kViewerUser) + ":" + kViewerPass) + "\r\n")
                  .code,
              401);
}

} // namespace
