// Accounts, the two-step login, tokens, authorisation and the failure lock.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "fixture.h"

namespace {

class Auth : public WebFixture {
protected:
    std::string challenge(const std::string &user = kRootUser)
    {
        new_request(http_peer_addr(&ctx_));
        return run("{\"method\":\"login\",\"params\":{\"username\":\"" + user +
                   "\",\"encrypt_type\":\"3\",\"cnonce\":\"" + cnonce_ + "\"}}");
    }
    std::string digest_login(const std::string &digest, const std::string &user = kRootUser)
    {
        new_request(http_peer_addr(&ctx_));
        return run("{\"method\":\"login\",\"params\":{\"username\":\"" + user + "\",\"encrypt_type\":\"3\",\"cnonce\":\"" +
                   cnonce_ + "\",\"digest_passwd\":\"" + digest + "\"}}");
    }
    std::string nonce_of_last()
    {
        const char *n = jso_obj_get_string_origin(jso_get(jso_get(last(), "result"), "data"), "nonce");
        return n ? n : "";
    }
    // One wrong password: the challenge, then a digest for it made with
    // another password text.
    void wrong_password()
    {
        challenge();
        digest_login(sha_hex("not the password") + cnonce_ + nonce_of_last());
    }
    int data_int(const char *key)
    {
        int64_t v = -999;
        jso_obj_get_int(jso_get(jso_get(last(), "result"), "data"), key, &v);
        return static_cast<int>(v);
    }
    // The authorisation of a request carrying `token`: 0 or -1, with the
    // refusal code and status in ctx_.
    int authorise(const std::string *token)
    {
        new_request(http_peer_addr(&ctx_));
        if (token) {
            std::snprintf(ctx_.token_text, sizeof ctx_.token_text, "%s", token->c_str());
            ctx_.token = ctx_.token_text;
        }
        return http_do_authorize(&ctx_);
    }
    std::string auth_error()
    {
        http_make_auth_error_rsp(&ctx_);
        std::string s(ctx_.rsp_body ? ctx_.rsp_body : "");
        std::free(ctx_.rsp_body);
        ctx_.rsp_body = nullptr;
        return s;
    }
};

TEST_F(Auth, TwoStepLoginGivesTokenSeqAndTheClientsKey)
{
    std::string out = challenge();
    EXPECT_EQ(last_code(), DS_ERR_LOGIN_CHALLENGE);
    json_object *data = jso_get(jso_get(last(), "result"), "data");
    EXPECT_EQ(data_int("code"), DS_ERR_LOGIN_FAILED);
    EXPECT_EQ(std::string(jso_to_string_origin(jso_get(data, "encrypt_type"))), "[\"3\"]");
    const char *key = jso_obj_get_string_origin(data, "key");
    ASSERT_NE(key, nullptr);
    EXPECT_GT(std::strlen(key), 100u);   // the public key, base64 DER
    EXPECT_EQ(nonce_of_last().size(), 16u);
    EXPECT_EQ(nonce_of_last().find_first_not_of("0123456789ABCDEF"), std::string::npos);
    std::string token;
    int start = 0;
    ASSERT_EQ(login(kRootUser, kRootPasswd, &token, &start), 0);
    EXPECT_EQ(std::string(jso_obj_get_string_origin(jso_get(last(), "result"), "user_group")), "root");
    EXPECT_GE(start, 2);
    EXPECT_LE(start, 1001);
    ASSERT_EQ(token.size(), 32u);
    http_session *s = http_session_find(http_peer_addr(&ctx_));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(s->key), 16), key_);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(s->iv), 16), iv_);
    EXPECT_EQ(std::string(s->secret), secret_);
    EXPECT_EQ(authorise(&token), 0);
    EXPECT_EQ(ctx_.req.rights, DS_RIGHTS_ROOT);
}

TEST_F(Auth, PlainPasswordOutsideFactoryModeStillGetsTheChallenge)
{
    new_request();
    run(std::string("{\"method\":\"login\",\"params\":{\"username\":\"admin\",\"password\":\"") + kRootPasswd +
        "\",\"encrypt_type\":\"3\",\"cnonce\":\"" + cnonce_ + "\"}}");
    EXPECT_EQ(last_code(), DS_ERR_LOGIN_CHALLENGE);
    EXPECT_EQ(nonce_of_last().size(), 16u);
}

TEST_F(Auth, EveryChallengeHasAFreshNonceAndADigestWorksOnce)
{
    std::set<std::string> nonces;
    for (int i = 0; i < 12; i++) {
        challenge();
        nonces.insert(nonce_of_last());
    }
    EXPECT_EQ(nonces.size(), 12u);   // five stored nonces are not handed out in turn
    challenge();
    std::string n = nonce_of_last();
    std::string digest = sha_hex(std::string(kRootPasswd) + cnonce_ + n) + cnonce_ + n;
    digest_login(digest);
    EXPECT_EQ(last_code(), 0);
    // The same digest again, as a recorded login would be replayed: its
    // challenge is over, so it opens nothing and the client is told to start
    // again.
    digest_login(digest);
    EXPECT_EQ(last_code(), DS_ERR_LOGIN_CHALLENGE);
    EXPECT_EQ(data_int("code"), DS_ERR_LOGIN_RESTART);
    EXPECT_EQ(jso_get(last(), "result") ? jso_get(jso_get(last(), "result"), "stok") : nullptr, nullptr);
}

TEST_F(Auth, TokensAreFromTheAlphabetAndDifferEachLogin)
{
    std::set<std::string> tokens;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (int i = 0; i < 8; i++) {
        std::string t;
        ASSERT_EQ(login(kRootUser, kRootPasswd, &t), 0);
        EXPECT_EQ(t.size(), 32u);
        EXPECT_EQ(t.find_first_not_of(alphabet), std::string::npos) << t;
        tokens.insert(t);
    }
    EXPECT_EQ(tokens.size(), 8u);
    // A second login from the same address replaced the first token.
    std::string last_token = *tokens.begin();
    int ok = 0;
    for (const std::string &t : tokens)
        ok += authorise(&t) == 0;
    EXPECT_EQ(ok, 1);
}

TEST_F(Auth, TokenChecks)
{
    std::string token;
    ASSERT_EQ(login(kRootUser, kRootPasswd, &token), 0);
    std::string t31 = token.substr(0, 31), t33 = token + "A";
    std::string other = token;
    other[5] = other[5] == 'A' ? 'B' : 'A';
    for (const std::string *t : {&t31, &t33, &other}) {
        EXPECT_EQ(authorise(t), -1) << *t;
        EXPECT_EQ(ctx_.auth_code, DS_ERR_BAD_TOKEN);
        EXPECT_EQ(ctx_.status, 200);
    }
    // Without a token the factory state decides the code, with status 401.
    EXPECT_EQ(authorise(nullptr), -1);
    EXPECT_EQ(ctx_.auth_code, DS_ERR_FACTORY_NO_TOKEN);
    EXPECT_EQ(ctx_.status, 401);
    set_u32("/factory_status/status", 0);
    EXPECT_EQ(authorise(nullptr), -1);
    EXPECT_EQ(ctx_.auth_code, DS_ERR_BAD_TOKEN);
    // Another address with the same token is not the session.
    new_request(0x0a000009);
    std::snprintf(ctx_.token_text, sizeof ctx_.token_text, "%s", token.c_str());
    ctx_.token = ctx_.token_text;
    EXPECT_EQ(http_do_authorize(&ctx_), -1);
    // Logout ends it.
    new_request();
    EXPECT_EQ(authorise(&token), 0);
    run("{\"method\":\"do\",\"system\":{\"logout\":{}}}", DS_RIGHTS_GUEST);
    EXPECT_EQ(last_code(), 0);
    EXPECT_EQ(authorise(&token), -1);
}

TEST_F(Auth, WrongDigestCountsAndTheLockComesAtTheMaximum)
{
    http_fail_set_max(3);
    set_u32("/factory_status/status", 0);
    uint32_t addr = http_peer_addr(&ctx_);
    // 1: the challenge step carries no password and counts nothing.
    challenge();
    EXPECT_EQ(data_int("time"), 3);
    EXPECT_EQ(data_int("max_time"), 3);
    // 2: a wrong digest for it counts one and does not clear the entry.
    digest_login(sha_hex("not the password") + cnonce_ + nonce_of_last());
    EXPECT_EQ(last_code(), DS_ERR_LOGIN_CHALLENGE);
    EXPECT_EQ(data_int("code"), DS_ERR_LOGIN_FAILED);
    EXPECT_EQ(data_int("time"), 2);
    EXPECT_FALSE(http_client_locked(addr));
    challenge();
    EXPECT_EQ(data_int("time"), 2);
    // 3: the third wrong password reaches the maximum.
    wrong_password();
    EXPECT_EQ(data_int("time"), 1);
    wrong_password();
    EXPECT_EQ(data_int("time"), 0);
    EXPECT_TRUE(http_client_locked(addr));
    new_request();
    ctx_.auth_code = DS_ERR_CLIENT_LOCKED;
    std::string e = auth_error();
    EXPECT_EQ(e, "{\"data\":{\"code\":-40404,\"sec_left\":1800},\"error_code\":-40401}");
    for (int i = 0; i < 5; i++)
        http_auth_tick();
    ctx_.auth_code = DS_ERR_CLIENT_LOCKED;
    EXPECT_EQ(auth_error(), "{\"data\":{\"code\":-40404,\"sec_left\":1795},\"error_code\":-40401}");
    // Another address is not locked by it.
    EXPECT_FALSE(http_client_locked(addr + 1));
    for (int i = 0; i < 1795; i++)
        http_auth_tick();
    EXPECT_FALSE(http_client_locked(addr));
}

TEST_F(Auth, ReplacedChallengeIsNoFailureAndItsClientStartsAgain)
{
    http_fail_set_max(3);
    uint32_t addr = http_peer_addr(&ctx_);
    // Two clients of one address with the right password: the second's
    // challenge replaces the first's.
    const std::string first_cnonce = cnonce_;
    challenge();
    const std::string first_nonce = nonce_of_last();
    cnonce_ = "0123456789ABCDEF";
    challenge();
    const std::string second_nonce = nonce_of_last();
    ASSERT_NE(first_nonce, second_nonce);
    const struct {
        const char *what;
        std::string digest;
    } stale[] = {
        {"the first client's right digest",
         sha_hex(kRootPasswd + first_cnonce + first_nonce) + first_cnonce + first_nonce},
        {"a wrong digest for the replaced challenge",
         sha_hex(std::string("not it") + first_cnonce + first_nonce) + first_cnonce + first_nonce},
        {"a digest naming no challenge", std::string(96, 'A')},
        {"a short digest", "AB"},
    };
    for (const auto &c : stale) {
        digest_login(c.digest);
        EXPECT_EQ(last_code(), DS_ERR_LOGIN_CHALLENGE) << c.what;
        EXPECT_EQ(data_int("code"), DS_ERR_LOGIN_RESTART) << c.what;
        EXPECT_EQ(data_int("time"), -999) << c.what << ": no failure counters";
        EXPECT_EQ(jso_get(jso_get(jso_get(last(), "result"), "data"), "nonce"), nullptr)
            << c.what << ": no new challenge to replace the other client's";
    }
    // Nothing was counted, and the second client's challenge is still its own.
    digest_login(sha_hex(kRootPasswd + cnonce_ + second_nonce) + cnonce_ + second_nonce);
    EXPECT_EQ(last_code(), 0);
    // The first client, starting again, logs in too.
    cnonce_ = first_cnonce;
    ASSERT_EQ(login(kRootUser, kRootPasswd), 0);
    challenge();
    EXPECT_EQ(data_int("time"), 3);
    EXPECT_FALSE(http_client_locked(addr));
    // A challenge is good for one digest: a second one for it starts again.
    const std::string n = nonce_of_last();
    digest_login(sha_hex(std::string("not it") + cnonce_ + n) + cnonce_ + n);
    EXPECT_EQ(data_int("time"), 2);
    digest_login(sha_hex(std::string("not it") + cnonce_ + n) + cnonce_ + n);
    EXPECT_EQ(data_int("code"), DS_ERR_LOGIN_RESTART);
    challenge();
    EXPECT_EQ(data_int("time"), 2);
}

TEST_F(Auth, GoodLoginClearsTheCountAndNoTrackingCountsNothing)
{
    http_fail_set_max(3);
    wrong_password();
    EXPECT_EQ(data_int("time"), 2);
    ASSERT_EQ(login(kRootUser, kRootPasswd), 0);
    challenge();
    EXPECT_EQ(data_int("time"), 3);
    http_fail_set_max(0);
    for (int i = 0; i < 5; i++) {
        wrong_password();
        EXPECT_EQ(data_int("time"), 10);
        EXPECT_EQ(data_int("max_time"), 0);
    }
    EXPECT_FALSE(http_client_locked(http_peer_addr(&ctx_)));
}

TEST_F(Auth, LoweringTheMaximumLocksEntriesAtIt)
{
    http_fail_set_max(10);
    for (int i = 0; i < 4; i++)
        wrong_password();
    EXPECT_FALSE(http_client_locked(http_peer_addr(&ctx_)));
    http_fail_set_max(4);
    EXPECT_TRUE(http_client_locked(http_peer_addr(&ctx_)));
}

TEST_F(Auth, SixtyFifthAddressReusesTheOldestEntry)
{
    http_fail_set_max(3);
    for (uint32_t a = 1; a <= 64; a++) {
        new_request(0x0a000100 + a);
        // The clients do not stay: their records make room for the next ones.
        if (a % 16 == 0)
            http_drop_all_sessions();
        for (int i = 0; i < (a == 1 ? 3 : 1); i++)
            wrong_password();
    }
    EXPECT_TRUE(http_client_locked(0x0a000101));
    new_request(0x0a000200);
    wrong_password();
    EXPECT_EQ(data_int("time"), 2);
    EXPECT_FALSE(http_client_locked(0x0a000101));
}

TEST_F(Auth, FullSessionTableReusesRecordsOfClientsNotLoggedIn)
{
    std::string token;
    ASSERT_EQ(login(kRootUser, kRootPasswd, &token), 0);
    uint32_t first = http_peer_addr(&ctx_);
    // Nineteen more clients fill both tables.
    for (uint32_t a = 1; a <= 19; a++) {
        new_request(0x0b000000 + a);
        challenge();
        EXPECT_EQ(nonce_of_last().size(), 16u) << a;
    }
    // Their login contexts age out; the logged-in client keeps using its own.
    for (int t = 0; t < 1800; t++) {
        if (t == 900) {
            new_request(first);
            ASSERT_EQ(authorise(&token), 0);
        }
        http_auth_tick();
    }
    // Twenty new clients still get their challenge.
    for (uint32_t a = 1; a <= 19; a++) {
        new_request(0x0c000000 + a);
        challenge();
        EXPECT_EQ(last_code(), DS_ERR_LOGIN_CHALLENGE) << a;
        EXPECT_EQ(nonce_of_last().size(), 16u) << a;
    }
    new_request(first);
    EXPECT_EQ(authorise(&token), 0);
    http_session *s = http_session_find(first);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(s->key), 16), key_);
}

TEST_F(Auth, AccountsAndUserNames)
{
    new_request();
    // The digest proves root's stored text, whatever name the login gives,
    // and so the login gets root's rights.
    challenge("nobody");
    std::string n = nonce_of_last();
    digest_login(sha_hex(std::string(kRootPasswd) + cnonce_ + n) + cnonce_ + n, "nobody");
    EXPECT_EQ(last_code(), 0);
    EXPECT_EQ(std::string(jso_obj_get_string_origin(jso_get(last(), "result"), "user_group")), "root");
    // Only root's name while the device has a single user.
    set_spec("0", "1");
    new_request();
    run("{\"method\":\"do\",\"user_management\":{\"check_user_info\":{\"username\":\"someone\",\"password\":\"x\"}}}",
        DS_RIGHTS_ROOT);
    EXPECT_EQ(last_code(), DS_ERR_LOGIN_FAILED);
    run(std::string("{\"method\":\"do\",\"user_management\":{\"check_user_info\":{\"username\":\"admin\","
                    "\"password\":\"") +
            kRootPasswd + "\"}}}",
        DS_RIGHTS_ROOT);
    EXPECT_EQ(last_code(), 0);
}

TEST_F(Auth, GuestPasswordOnlyDuringOnboardingAndWithGuestRights)
{
    uint8_t info[1163] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    ASSERT_EQ(ds_write("/zt_manage/info", info, sizeof info), 1163);
    const std::string guest_pw = sha_hex("001A2B3C4D5E" + std::string("orvaguest"));
    set_u32("/wlan/ap0", 1);
    set_u32("/system/onboarding_status", 0);
    std::string token;
    ASSERT_EQ(login("guest", guest_pw, &token), 0);
    EXPECT_EQ(std::string(jso_obj_get_string_origin(jso_get(last(), "result"), "user_group")), "guest");
    ASSERT_EQ(authorise(&token), 0);
    EXPECT_EQ(ctx_.req.rights, DS_RIGHTS_GUEST);
    // Once onboarding is done the word opens nothing: the challenge is root's.
    set_u32("/system/onboarding_status", 1);
    EXPECT_EQ(login("guest", guest_pw), -2);
    set_u32("/system/onboarding_status", 0);
    set_u32("/wlan/ap0", 0);
    EXPECT_EQ(login("guest", guest_pw), -2);
}

TEST_F(Auth, FactoryModeLogsInWithThePlainPasswordAndAnswersInClear)
{
    // The server reads the mode at start; this one opens no listener.
    uint8_t main_cfg[20] = {};
    uint16_t port = 80;
    uint32_t on = 1;
    std::memcpy(main_cfg, &port, 2);
    std::memcpy(main_cfg + 8, &on, 4);
    ASSERT_EQ(ds_write("/uhttpd/main", main_cfg, sizeof main_cfg), 20);
    set_u32("/zt_manage/factory_mode", 1);
    ASSERT_EQ(uhttpd_start(), 0);
    ASSERT_EQ(http_factory_mode(), 1);
    new_request();
    run("{\"method\":\"login\",\"params\":{\"username\":\"admin\",\"password\":\"wrong\"}}");
    EXPECT_EQ(last_code(), DS_ERR_LOGIN_FAILED);
    EXPECT_EQ(data_int("code"), DS_ERR_LOGIN_FAILED);
    EXPECT_EQ(ctx_.status, 401);
    new_request();
    run(std::string("{\"method\":\"login\",\"params\":{\"username\":\"admin\",\"password\":\"") + kRootPasswd +
        "\"}}");
    EXPECT_EQ(last_code(), 0);
    json_object *result = jso_get(last(), "result");
    ASSERT_NE(jso_obj_get_string_origin(result, "stok"), nullptr);
    EXPECT_EQ(jso_get(result, "start_seq"), nullptr);
    std::string token = jso_obj_get_string_origin(result, "stok");
    // A second login from the same client keeps its token.
    new_request();
    run(std::string("{\"method\":\"login\",\"params\":{\"username\":\"admin\",\"password\":\"") + kRootPasswd +
        "\"}}");
    EXPECT_EQ(std::string(jso_obj_get_string_origin(jso_get(last(), "result"), "stok")), token);
    EXPECT_EQ(authorise(&token), 0);
    // Batches are answered in clear.
    EXPECT_EQ(run("{\"method\":\"multipleRequest\",\"params\":{\"requests\":[]}}", DS_RIGHTS_ROOT),
              "{\"result\":{\"responses\":[]},\"error_code\":0}");
    set_u32("/zt_manage/factory_mode", 0);
    uhttpd_start();
    EXPECT_EQ(http_factory_mode(), 0);
}

TEST_F(Auth, FactoryStateAcceptsOnlyTheStoredCredential)
{
    // Factory state 1 is a fresh device: its stored text is the factory
    // default, and nothing else opens it.
    set_u32("/factory_status/status", 1);
    new_request();
    run("{\"method\":\"do\",\"user_management\":{\"check_user_info\":{\"username\":\"admin\",\"password\":\"guess\"}}}",
        DS_RIGHTS_ROOT);
    EXPECT_EQ(last_code(), DS_ERR_LOGIN_FAILED);
}

TEST_F(Auth, AccountActionsAndHooksNeedTheirRights)
{
    const struct {
        const char *request;
        uint16_t rights;
        int code;
    } cases[] = {
        {"{\"method\":\"get\",\"user_management\":{\"name\":\"root\"}}", DS_RIGHTS_ADMIN, DS_ERR_FORBIDDEN},
        {"{\"method\":\"get\",\"user_management\":{\"name\":\"root\"}}", DS_RIGHTS_ROOT, 0},
        {"{\"method\":\"get\",\"user_management\":{\"name\":\"device_share\"}}", DS_RIGHTS_GUEST, DS_ERR_FORBIDDEN},
        {"{\"method\":\"do\",\"user_management\":{\"get_p2p_sharepwd\":{}}}", DS_RIGHTS_ADMIN, DS_ERR_FORBIDDEN},
        {"{\"method\":\"do\",\"user_management\":{\"check_user_info\":{\"username\":\"admin\",\"password\":\"x\"}}}",
         DS_RIGHTS_ADMIN, DS_ERR_FORBIDDEN},
        {"{\"method\":\"do\",\"user_management\":{\"change_admin_password\":{}}}", DS_RIGHTS_GUEST, DS_ERR_FORBIDDEN},
        {"{\"method\":\"do\",\"system\":{\"logout\":{}}}", 0, DS_ERR_FORBIDDEN},
    };
    for (const auto &c : cases) {
        new_request();
        run(c.request, c.rights);
        EXPECT_EQ(last_code(), c.code) << c.request << " rights " << c.rights;
    }
    // Root's record answers its name, comment and ciphertext, never the password.
    new_request();
    std::string out = run("{\"method\":\"get\",\"user_management\":{\"name\":\"root\"}}", DS_RIGHTS_ROOT);
    EXPECT_EQ(out, "{\"user_management\":{\"root\":{\"username\":\"admin\",\"ciphertext\":\"\",\"comment\":\"\"}},"
                   "\"error_code\":0}");
    // (A plain get is answered in clear: no share password, not even masked.)
    out = run("{\"method\":\"get\",\"user_management\":{\"name\":\"device_share\"}}", DS_RIGHTS_ROOT);
    EXPECT_EQ(out, "{\"user_management\":{\"device_share\":{}},\"error_code\":0}");
}

TEST_F(Auth, ChangeOfTheRootPassword)
{
    std::string cipher(150, 'c');
    auto change = [&](const std::string &extra, uint16_t rights, int origin = 0) {
        new_request();
        ds_request &req = ctx_.req;
        json_object_put(req.request);
        std::memset(&req, 0, sizeof req);
        req.rights = rights;
        req.origin = origin;
        req.caller = &ctx_;
        req.request = jso_from_string(("{\"method\":\"do\",\"user_management\":{\"change_admin_password\":"
                                       "{\"secname\":\"root\",\"ciphertext\":\"" +
                                       cipher + "\"" + extra + "}}}")
                                          .c_str());
        ds_parse(&req);
        ds_handle(&req);
        int c = req.error_code;
        json_object_put(req.answer);
        req.answer = nullptr;
        return c;
    };
    EXPECT_EQ(change(",\"passwd\":\"NEWPW\"", DS_RIGHTS_ROOT), DS_ERR_OLD_PASSWORD);
    EXPECT_EQ(change(",\"passwd\":\"NEWPW\",\"old_passwd\":\"wrong\"", DS_RIGHTS_ROOT), DS_ERR_OLD_PASSWORD);
    EXPECT_EQ(change(",\"passwd\":\"NEWPW\",\"encrypt_type\":\"9\",\"old_passwd\":\"x\"", DS_RIGHTS_ROOT),
              DS_ERR_ENCRYPT_TYPE);
    cipher = "short";
    EXPECT_EQ(change("", DS_RIGHTS_ROOT), DS_ERR_ACCOUNT_RECORD);
    cipher = std::string(150, 'c');
    EXPECT_EQ(change(std::string(",\"passwd\":\"NEWPW\",\"old_passwd\":\"") + kRootPasswd + "\"", DS_RIGHTS_ROOT), 0);
    uint8_t rec[440];
    ASSERT_EQ(ds_read("/user_management/root", rec, 440), 440);
    EXPECT_STREQ(reinterpret_cast<char *>(rec + 33), "NEWPW");
    // A cloud request needs no old password.
    EXPECT_EQ(change(",\"passwd\":\"CLOUDPW\"", DS_RIGHTS_ROOT, 1), 0);
    ASSERT_EQ(ds_read("/user_management/root", rec, 440), 440);
    EXPECT_STREQ(reinterpret_cast<char *>(rec + 33), "CLOUDPW");
    EXPECT_EQ(change(",\"group\":\"admin\"", DS_RIGHTS_ROOT), DS_ERR_FORBIDDEN);
    EXPECT_EQ(change(",\"username\":\"other\"", DS_RIGHTS_ROOT), DS_ERR_ACCOUNT_RECORD);
    // The share password follows the record: MD5 of passwd ":" ciphertext.
    uint8_t share[33];
    ASSERT_EQ(ds_read("/user_management/device_share", share, 33), 33);
    EXPECT_EQ(std::strlen(reinterpret_cast<char *>(share)), 32u);
    // The new text is what the next login's digest is made from.
    ASSERT_EQ(login(kRootUser, "CLOUDPW"), 0);
}

} // namespace

namespace {

TEST_F(Auth, LoginContextsWithoutLoginGiveWayAndLiveAsLongAsAChallenge)
{
    std::string token;
    ASSERT_EQ(login(kRootUser, kRootPasswd, &token), 0);
    uint32_t first = http_peer_addr(&ctx_);
    // Nineteen addresses that only sent a "seq" header fill the table.
    for (uint32_t a = 1; a < HTTP_LOGIN_CONTEXTS; a++)
        ASSERT_NE(http_login_obtain(0x0b000000 + a), nullptr) << a;
    // The next address takes the least recently used of them, never the
    // context of the client that is logged in.
    http_login_obtain(0x0b000002);   // used again: no longer the oldest
    ASSERT_NE(http_login_obtain(0x0c000001), nullptr);
    EXPECT_EQ(http_login_find(0x0b000001), nullptr);
    EXPECT_NE(http_login_find(0x0b000002), nullptr);
    for (uint32_t a = 2; a <= 40; a++)
        ASSERT_NE(http_login_obtain(0x0c000000 + a), nullptr) << a;
    new_request(first);
    EXPECT_EQ(authorise(&token), 0);
    // A context whose login never completed is gone after a challenge's
    // lifetime; the logged-in one stays.
    for (int t = 0; t < HTTP_CHALLENGE_SECONDS; t++)
        http_auth_tick();
    EXPECT_EQ(http_login_find(0x0c000028), nullptr);
    ASSERT_NE(http_login_find(first), nullptr);
    new_request(first);
    EXPECT_EQ(authorise(&token), 0);
}

TEST_F(Auth, GuestsEncryptInfoKeepsTheGuestsOwnSecret)
{
    uint8_t info[1163] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    ASSERT_EQ(ds_write("/zt_manage/info", info, sizeof info), 1163);
    const std::string guest_pw = sha_hex("001A2B3C4D5E" + std::string("orvaguest"));
    set_u32("/wlan/ap0", 1);
    set_u32("/system/onboarding_status", 0);
    std::string token;
    ASSERT_EQ(login("guest", guest_pw, &token), 0);
    ASSERT_EQ(authorise(&token), 0);
    http_session *s = http_session_find(http_peer_addr(&ctx_));
    ASSERT_NE(s, nullptr);
    const std::string secret = s->secret;
    EXPECT_EQ(secret, sha_hex(guest_pw + cnonce_));
    run("{\"method\":\"do\",\"user_management\":{\"get_encrypt_info\":{}}}", DS_RIGHTS_GUEST);
    EXPECT_EQ(last_code(), 0);
    EXPECT_EQ(std::string(s->secret), secret);
    EXPECT_EQ(std::string(s->pwd_digest), guest_pw);
}

} // namespace
