// Basic and Digest checks against the RTSP account, and the address lockout.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/msg.h"
#include "streaming/rtsp/rtsp_auth.h"
#include "tests/unit/rtp/rtsp_store_fixture.h"

namespace {

// Messages caught by log_hook while a test runs. SetUp empties the list, and a test empties it
// again when it has to show that a message came after a certain step.
std::vector<std::string> g_logs;
void log_hook(int, int, int, const char *, const char *text)
{
    g_logs.emplace_back(text);
}

// Matches the needle anywhere inside a message, so a test can name just the part of the text it
// depends on.
bool logged(const std::string &needle)
{
    for (auto &l : g_logs)
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

// The time in seconds that the lockout sees. It stands still unless a test moves it, so the 1800
// seconds of a lock pass without waiting and the edges can be hit to the second.
uint32_t g_now = 1000;
uint32_t fake_seconds()
{
    return g_now;
}

const char *const kNonce = "0123456789abcdef0123456789abcdef";
const char *const kUri = "rtsp://127.0.0.2:554/stream1";
// Responses computed apart from the code under test (MD5, RFC 2617 without
// qop) for admin / S3cret! and the URI above.
const char *const kDescribeResponse = "9fe9b28165e31c7c917bd4112af00599";   // realm "Ostrel IP-Camera"
// Same realm, nonce, URI and account as kDescribeResponse, but hashed for SETUP. The method is
// part of the digest, so neither response may pass for the other method.
const char *const kSetupResponse = "a1025a3adec3b94dcb621b243be72d97";
const char *const kLowerRealmResponse = "635e39981fb194d616227fcb6c461dc3";  // realm "ostrel ip-camera"
const char *const kAcmeResponse = "8ed05e95f0c75bcc2b4a9843e906d3c2";       // realm "Acme IP-Camera"
const char *const kUpperNonceResponse = "24a1500766ac618f0b54adf22a0a325a"; // the nonce in capitals

// Puts the header value together and computes nothing: the response is passed in ready-made. A
// test can therefore pair a response with a realm, nonce or user it was not hashed for and expect
// a refusal. The separator is a parameter because the parser has to take blanks, tabs and bare
// commas too.
std::string digest(const std::string &response, const std::string &realm = "Ostrel IP-Camera",
                   const std::string &nonce = kNonce, const std::string &user = "admin", const std::string &sep = ", ")
{
    return "Digest username=\"" + user + "\"" + sep + "realm=\"" + realm + "\"" + sep + "nonce=\"" + nonce + "\"" +
           sep + "uri=\"" + kUri + "\"" + sep + "response=\"" + response + "\"";
}

// Gives each test a fresh account and lockout list. check() exercises the credential check alone,
// without any counting; step() goes through the lockout as well.
class AuthTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_logs.clear();
        msg_set_log_hook(log_hook);
        msg_set_debug_level(1, 4);
        ASSERT_EQ(rtsp_auth_init_realm(&auth), 0);
        set_account("admin", "S3cret!");
        ASSERT_EQ(initAuthManager(&mgr, RTSP_AUTH_MAX_FAILURES, RTSP_AUTH_LOCK_SECONDS), 0);
        // Replaces the manager's time source once it is initialised; from here on a lock runs by
        // g_now.
        mgr.clock = fake_seconds;
        g_now = 1000;
    }
    void TearDown() override
    {
        DeinitAuthManager(&mgr);
        // The hook is global to the message layer. Taking it out keeps messages logged after the
        // test from reaching g_logs.
        msg_set_log_hook(nullptr);
    }

    // Both arrays hold one element whatever the count says, which lets AccountStates pass counts
    // of 0 and 5 on purpose.
    void set_account(const char *user, const char *password, int count = 1)
    {
        const char *users[] = {user}, *passwords[] = {password};
        ASSERT_EQ(ZTRtspSetAuthentication(&auth, users, passwords, count), 0);
    }

    int check(const std::string &value, const char *method = "DESCRIBE", const char *nonce = kNonce)
    {
        return rtsp_check_authorization(&auth, value.c_str(), (int)value.size(), method, nonce);
    }

    // One authorization header from one address. The result is 0 when the credentials pass, -1
    // when they are refused or the address is locked, and 1 when `needed` is already 0 and nothing
    // is checked. `needed` is read as well as written: a pass sets it to 0, a refusal leaves it at
    // 1.
    int step(const std::string &ip, const std::string &value, uint32_t *needed)
    {
        return rtsp_auth_header_step(&auth, &mgr, ip.c_str(), value.c_str(), (int)value.size(), "DESCRIBE", kNonce,
                                     needed);
    }

    RtspAuth auth{};
    AuthManager mgr{};
};

TEST_F(AuthTest, RealmFollowsTheManufacturer)
{
    // SetUp read this realm before any store was open, so it is the fallback name.
    EXPECT_STREQ(auth.realm, "Ostrel IP-Camera") << "without the device section";
    const struct {
        std::string maker;
        std::string realm;
    } cases[] = {
        {"Acme", "Acme IP-Camera"},
        {"", "Ostrel IP-Camera"},
        {std::string(64, 'M'), (std::string(64, 'M') + " IP-Camera").substr(0, 64)},
    };
    // Each round opens its own store, and the destructor closes it before the next one opens. The
    // realm is cut at 64 characters: with a maker of 64 letters nothing of the suffix is left.
    for (const auto &c : cases) {
        RtspStore store;
        std::string err;
        ASSERT_TRUE(store.open(c.maker, 0, &err)) << err;
        RtspAuth a{};
        ASSERT_EQ(rtsp_auth_init_realm(&a), 0);
        EXPECT_EQ(std::string(a.realm), c.realm);
    }
}

TEST_F(AuthTest, DigestDigestsAreCheckedAgainstRealmNonceAndAccount)
{
    struct Case {
        const char *name;
        std::string value;
        const char *method;
        int result;
    };
    // Pairs that differ in one point show which value is hashed. A realm in other letter case is
    // accepted if the client hashed its own spelling, and refused if it hashed the server's. The
    // nonce likewise compares without regard to case but is hashed as sent. Parameters outside the
    // plain form (qop, nc, cnonce, opaque) cause a refusal even though the response itself is
    // right, and algorithm passes only in quotes.
    const Case cases[] = {
        {"correct", digest(kDescribeResponse), "DESCRIBE", 0},
        {"correct for SETUP", digest(kSetupResponse), "SETUP", 0},
        {"another method's digest", digest(kDescribeResponse), "SETUP", -1},
        {"wrong response", digest("00000000000000000000000000000000"), "DESCRIBE", -1},
        {"realm in other letter case, hashed as sent", digest(kLowerRealmResponse, "ostrel ip-camera"), "DESCRIBE", 0},
        {"realm in other letter case, hashed as the server's", digest(kDescribeResponse, "ostrel ip-camera"),
         "DESCRIBE", -1},
        {"another realm", digest(kAcmeResponse, "Acme IP-Camera"), "DESCRIBE", -1},
        {"nonce in capitals", digest(kUpperNonceResponse, "Ostrel IP-Camera", "0123456789ABCDEF0123456789ABCDEF"),
         "DESCRIBE", 0},
        {"another nonce", digest(kDescribeResponse, "Ostrel IP-Camera", "ffffffffffffffffffffffffffffffff"),
         "DESCRIBE", -1},
        {"another user", digest(kDescribeResponse, "Ostrel IP-Camera", kNonce, "root"), "DESCRIBE", -1},
        {"blanks between", digest(kDescribeResponse, "Ostrel IP-Camera", kNonce, "admin", " "), "DESCRIBE", 0},
        {"tabs between", digest(kDescribeResponse, "Ostrel IP-Camera", kNonce, "admin", "\t"), "DESCRIBE", 0},
        {"commas only", digest(kDescribeResponse, "Ostrel IP-Camera", kNonce, "admin", ","), "DESCRIBE", 0},
        {"quoted algorithm", digest(kDescribeResponse) + ", algorithm=\"MD5\"", "DESCRIBE", 0},
        {"unquoted algorithm", digest(kDescribeResponse) + ", algorithm=MD5", "DESCRIBE", -1},
        {"qop", digest(kDescribeResponse) + ", qop=\"auth\"", "DESCRIBE", -1},
        {"qop unquoted", digest(kDescribeResponse) + ", qop=auth", "DESCRIBE", -1},
        {"nc", digest(kDescribeResponse) + ", nc=00000001", "DESCRIBE", -1},
        {"cnonce", digest(kDescribeResponse) + ", cnonce=\"abcdef\"", "DESCRIBE", -1},
        {"opaque", digest(kDescribeResponse) + ", opaque=\"x\"", "DESCRIBE", -1},
        {"scheme in small letters", "digest" + digest(kDescribeResponse).substr(6), "DESCRIBE", 0},
        {"no response", "Digest username=\"admin\", realm=\"Ostrel IP-Camera\", nonce=\"" + std::string(kNonce) +
                            "\", uri=\"" + kUri + "\"",
         "DESCRIBE", -1},
        {"unterminated quote", digest(kDescribeResponse).substr(0, digest(kDescribeResponse).size() - 1), "DESCRIBE",
         -1},
        {"a parameter of 256 characters", digest(kDescribeResponse, "Ostrel IP-Camera", kNonce, std::string(256, 'a')),
         "DESCRIBE", -1},
        {"nothing but the scheme", "Digest", "DESCRIBE", -1},
        {"another scheme", "Bearer abc", "DESCRIBE", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check(c.value, c.method), c.result) << c.name;
    // Header and session agree on the empty nonce here, so the refusal shows that equal nonces are
    // not enough.
    EXPECT_EQ(check(digest(kDescribeResponse, "Ostrel IP-Camera", ""), "DESCRIBE", ""), -1)
        << "a session that handed out no nonce";
}

TEST_F(AuthTest, BasicCredentialsMustMatchExactly)
{
    // The rows around the exact one add or drop a little at either end, so a comparison of
    // prefixes or a search for the credentials inside the value would fail here. A blank after the
    // credentials is tolerated; any other text is not.
    const struct {
        const char *name;
        const char *value;
        int result;
    } cases[] = {
        {"exact", "Basic YWRtaW46UzNjcmV0IQ==", 0},
        {"trailing blank", "Basic YWRtaW46UzNjcmV0IQ== ", 0},
        {"scheme in small letters", "basic YWRtaW46UzNjcmV0IQ==", 0},
        {"longer password", "Basic YWRtaW46UzNjcmV0IXg=", -1},           // admin:S3cret!x
        {"password cut short", "Basic YWRtaW46UzNjcmV0", -1},            // admin:S3cret
        {"wrong user", "Basic cm9vdDpTM2NyZXQh", -1},                    // root:S3cret!
        {"extra colon", "Basic YWRtaW46UzNjcmV0ITo=", -1},               // admin:S3cret!:
        {"credentials with more after them", "Basic YWRtaW46UzNjcmV0IQ==abc", -1},
        {"credentials as a later word", "Basic xx YWRtaW46UzNjcmV0IQ==", -1},
        {"no blank after the scheme", "BasicYWRtaW46UzNjcmV0IQ==", -1},
        {"not base64", "Basic !!!!", -1},
        {"no colon", "Basic YWRtaW4=", -1},                               // admin
        {"empty password", "Basic YWRtaW46", -1},                         // admin:
        {"scheme alone", "Basic", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check(c.value), c.result) << c.name;

    // The user name ends at the first colon; later ones belong to the password.
    set_account("admin", "S3c:ret!");
    EXPECT_EQ(check("Basic YWRtaW46UzNjOnJldCE="), 0) << "a password with a colon";
}

TEST_F(AuthTest, AccountStates)
{
    EXPECT_EQ(auth.count, 1);
    EXPECT_STREQ(auth.basic, "YWRtaW46UzNjcmV0IQ==");
    // The user name --- marks an account that is not set up, so even credentials that match it
    // exactly are refused.
    set_account("---", "x");
    EXPECT_EQ(check("Basic LS0tOng="), -1) << "the account is not configured";   // ---:x
    set_account("admin", "S3cret!", 0);
    EXPECT_EQ(check("Basic YWRtaW46UzNjcmV0IQ=="), -1) << "no account";
    // A count above one is cut to one account. The arrays end after their first element, so a
    // second must not be read.
    set_account("admin", "S3cret!", 5);
    EXPECT_EQ(auth.count, 1);
    EXPECT_EQ(check("Basic YWRtaW46UzNjcmV0IQ=="), 0);
    // A null user name is skipped with a message while the call still returns 0, so the result
    // alone does not tell the caller that the account was left unchanged.
    const char *users[] = {nullptr}, *passwords[] = {"other"};
    EXPECT_EQ(ZTRtspSetAuthentication(&auth, users, passwords, 1), 0);
    EXPECT_TRUE(logged("[RTSP]error : something wrong happened, skip this user"));
    EXPECT_EQ(check("Basic YWRtaW46UzNjcmV0IQ=="), 0) << "the stored account stays";
    EXPECT_EQ(ZTRtspSetAuthentication(nullptr, users, passwords, 1), -1);
    EXPECT_EQ(rtsp_check_authorization(&auth, nullptr, 5, "DESCRIBE", kNonce), -1);
    EXPECT_EQ(rtsp_check_authorization(&auth, "Basic x", 0, "DESCRIBE", kNonce), -1);
    EXPECT_EQ(rtsp_check_authorization(&auth, "Basic x", 7, "DESCRIBE", nullptr), -1);
    // The three calls above each break one precondition: no buffer, no length, no nonce.
    EXPECT_TRUE(logged("[warning] !pcAuthBuf || !pcNonce || iBufSize <= 0"));
}

TEST_F(AuthTest, FactoryModeAsksNobody)
{
    RtspStore store;
    std::string err;
    ASSERT_TRUE(store.open("Acme", 1, &err)) << err;
    // SetUp stored the account before this store existed. It is set again so that auth_required is
    // worked out with factory mode on.
    set_account("admin", "S3cret!");
    EXPECT_EQ(auth.auth_required, 0u);
    EXPECT_EQ(check("Basic d3Jvbmc6d3Jvbmc="), 0);
    ASSERT_TRUE(store.write_factory_mode(0));
    // The account is set once more after the switch is written, and only then is the flag expected
    // to be 1 and the same wrong credentials refused.
    set_account("admin", "S3cret!");
    EXPECT_EQ(auth.auth_required, 1u);
    EXPECT_EQ(check("Basic d3Jvbmc6d3Jvbmc="), -1);
}

TEST_F(AuthTest, DigestHelpersMatchTheReference)
{
    // Room for 32 hex digits and the terminator. The first digest is input to the second, so a
    // fault in either step shows in the final response.
    char ha1[33], resp[33];
    ASSERT_EQ(rtsp_digest_calc_ha1("admin", "Ostrel IP-Camera", "S3cret!", ha1), 0);
    ASSERT_EQ(rtsp_digest_calc_response(ha1, kNonce, "DESCRIBE", kUri, resp), 0);
    EXPECT_STREQ(resp, kDescribeResponse);
}

TEST_F(AuthTest, TenWrongDigestsLockTheAddressFor1800Seconds)
{
    const std::string ip = "127.0.0.2", other = "127.0.0.3";
    uint32_t needed = 1;
    // The failures fall at seconds 1000 to 1009, one apart, so the lock can be shown to run from
    // the last failure and not from the first.
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(step(ip, digest("00000000000000000000000000000000"), &needed), -1);
        EXPECT_EQ(needed, 1u);
        g_now += 1;
    }
    EXPECT_TRUE(logged("[RTSP]Password is incorrect"));
    EXPECT_EQ(auth_manager_is_client_locked(&mgr, ip.c_str()), 1);
    // Locked: correct credentials are not even looked at, nor counted.
    g_logs.clear();
    EXPECT_EQ(step(ip, digest(kDescribeResponse), &needed), -1);
    EXPECT_EQ(needed, 1u);
    EXPECT_TRUE(logged("[RTSP]IP 127.0.0.2 is locked"));
    // The head is this address's entry, as no other address has failed yet.
    EXPECT_EQ(mgr.head->failures, 10u);
    // Another address is not affected.
    uint32_t other_needed = 1;
    EXPECT_EQ(step(other, digest(kDescribeResponse), &other_needed), 0);
    EXPECT_EQ(other_needed, 0u);

    // The loop moved the clock on after the tenth failure, so that failure happened one second
    // earlier: 1010 - 1 = 1009. The lock must hold at 2808 and be gone at 2809. The refused try at
    // 2808 must not start the period again.
    const uint32_t locked_at = g_now - 1;
    g_now = locked_at + 1799;
    EXPECT_EQ(step(ip, digest(kDescribeResponse), &needed), -1);
    g_now = locked_at + 1800;
    EXPECT_EQ(auth_manager_is_client_locked(&mgr, ip.c_str()), 0);
    EXPECT_EQ(auth_manager_count(&mgr), 0) << "an expired lock is forgotten";
    EXPECT_EQ(step(ip, digest(kDescribeResponse), &needed), 0);
    EXPECT_EQ(needed, 0u);
    EXPECT_TRUE(logged("[RTSP]Authentication pass"));
    // Once authenticated the header is not checked again.
    EXPECT_EQ(step(ip, digest("00000000000000000000000000000000"), &needed), 1);
    EXPECT_EQ(needed, 0u);
}

TEST_F(AuthTest, ACorrectAnswerAfterNineFailuresClearsTheCount)
{
    const std::string ip = "10.1.1.1";
    uint32_t needed = 1;
    // Nine is one short of the lock. However often an address fails, it takes up one entry, hence
    // the count of 1 below.
    for (int i = 0; i < 9; i++)
        step(ip, "Basic YWRtaW46UzNjcmV0", &needed);
    EXPECT_EQ(auth_manager_count(&mgr), 1);
    EXPECT_EQ(step(ip, "Basic YWRtaW46UzNjcmV0IQ==", &needed), 0);
    EXPECT_EQ(auth_manager_count(&mgr), 0);
    // The pass set the flag to 0. Without this reset step() would return 1 for each header and
    // count no failures.
    needed = 1;
    for (int i = 0; i < 9; i++)
        step(ip, "Basic YWRtaW46UzNjcmV0", &needed);
    EXPECT_EQ(auth_manager_is_client_locked(&mgr, ip.c_str()), 0) << "counting started again";
}

TEST_F(AuthTest, TheListOfFailingAddressesIsBounded)
{
    // One locked address goes in first, to see whether it outlives the flood of unlocked ones
    // below.
    for (int i = 0; i < 10; i++)
        ProcessInvalidClientAuth(&mgr, "10.0.0.1");
    ASSERT_EQ(auth_manager_is_client_locked(&mgr, "10.0.0.1"), 1);
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(ProcessInvalidClientAuth(&mgr, ("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)).c_str()), 0);
    EXPECT_EQ(auth_manager_count(&mgr), RTSP_AUTH_MAX_ENTRIES);
    EXPECT_EQ(auth_manager_is_client_locked(&mgr, "10.0.0.1"), 1) << "unlocked addresses make room first";

    // With every address locked, the oldest lock makes room.
    for (int i = 0; i < RTSP_AUTH_MAX_ENTRIES; i++)
        for (int k = 0; k < 10; k++)
            ProcessInvalidClientAuth(&mgr, ("10.2.0." + std::to_string(i)).c_str());
    EXPECT_EQ(auth_manager_count(&mgr), RTSP_AUTH_MAX_ENTRIES);
    ProcessInvalidClientAuth(&mgr, "10.3.0.1");
    EXPECT_EQ(auth_manager_count(&mgr), RTSP_AUTH_MAX_ENTRIES);
    EXPECT_EQ(auth_manager_is_client_locked(&mgr, "10.2.0.0"), 0);
    EXPECT_EQ(auth_manager_is_client_locked(&mgr, "10.2.0.1"), 1);
}

// Adds, asks and clears from four threads at once, then checks that the list and its count still
// agree.
TEST_F(AuthTest, ManyThreadsShareOneManager)
{
    std::vector<std::thread> threads;
    std::atomic<int> locked{0};
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([this, t, &locked] {
            for (int i = 0; i < 2000; i++) {
                // Each thread has 80 addresses of its own, 320 in all, so the threads meet in the
                // shared list and not on a single entry.
                std::string ip = "10." + std::to_string(t) + ".0." + std::to_string(i % 80);
                ProcessInvalidClientAuth(&mgr, ip.c_str());
                locked += auth_manager_is_client_locked(&mgr, ip.c_str());
                if (i % 7 == 0)
                    auth_manager_clear_client(&mgr, ip.c_str());
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_LE(auth_manager_count(&mgr), RTSP_AUTH_MAX_ENTRIES);
    int n = 0;
    // The list is walked directly here, which is possible because the threads are joined and
    // nothing changes it any more.
    for (AuthEntry *e = mgr.head; e; e = e->next)
        n++;
    EXPECT_EQ(n, auth_manager_count(&mgr));
}

TEST_F(AuthTest, NoncesAreFreshHexText)
{
    // A set drops duplicates, so a size of 1000 at the end means that no nonce came twice.
    std::set<std::string> seen;
    for (int i = 0; i < 1000; i++) {
        char n[RTSP_NONCE_LEN + 1];
        ASSERT_EQ(rtsp_auth_new_nonce(n), 0);
        ASSERT_EQ(strlen(n), (size_t)RTSP_NONCE_LEN);
        for (char c : std::string(n))
            ASSERT_TRUE(isdigit((unsigned char)c) || (c >= 'a' && c <= 'f')) << n;
        seen.insert(n);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST_F(AuthTest, GraphText)
{
    const struct {
        const char *text;
        int result;
    } cases[] = {{"admin", 1}, {"p@ss!w0rd", 1}, {"", 1}, {"two words", 0}, {"tab\t", 0}, {"caf\xc3\xa9", 0}};
    // Blanks, tabs and bytes above 127 are refused. Empty text passes while a null pointer does
    // not, so a caller must check for emptiness itself.
    for (const auto &c : cases)
        EXPECT_EQ(rtsp_is_graph_text(c.text), c.result) << c.text;
    EXPECT_EQ(rtsp_is_graph_text(nullptr), 0);
}

}  // namespace
