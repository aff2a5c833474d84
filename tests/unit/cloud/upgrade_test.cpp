// The firmware download's URL, head and progress rules, and the bind
// request's checks over the real store (product defaults in a root of their
// own).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cloud/cloud_iot.h"
#include "cloud/cloud_iot_common.h"
#include "cloud/cloud_models.h"
#include "cloud/cloud_upgrade.h"
#include "cloud/cloud_user_req.h"
#include "core/datastore/ds.h"
#include "fuzz/cloud_documents/cloud_fuzz_root.h"
#include "platform/jso.h"
#include "platform/orva_root.h"

namespace {

TEST(FwUrl, SchemesPortsAndShapes)
{
    // Without a port, or with port 0, the scheme decides: 443 for https and 80 for http. The
    // scheme must be in lower case. A port followed by other characters or above 65535 is refused,
    // and so is an empty host. The path keeps its leading slash and needs at least one character
    // after it.
    struct Case {
        const char *url;
        int rc, https, port;
        const char *host, *path;
    } cases[] = {
        {"https://fw.example.invalid/img/fw.bin", 0, 1, 443, "fw.example.invalid", "/img/fw.bin"},
        {"https://fw.example.invalid:8443/fw.bin", 0, 1, 8443, "fw.example.invalid", "/fw.bin"},
        {"http://fw.example.invalid/fw.bin", 0, 0, 80, "fw.example.invalid", "/fw.bin"},
        {"http://10.0.0.1:0/fw.bin", 0, 0, 80, "10.0.0.1", "/fw.bin"},
        {"http://fw.example.invalid", -1, 0, 0, "", ""},    // no slash after the host
        {"http://fw.example.invalid/", -1, 0, 0, "", ""},   // the only slash is the last character
        {"ftp://host/fw.bin", -1, 0, 0, "", ""},
        {"htt", -1, 0, 0, "", ""},
        {"", -1, 0, 0, "", ""},
        {"HTTP://host/fw.bin", -1, 0, 0, "", ""},
        {"http://host:80x/fw.bin", -1, 0, 0, "", ""},
        {"http://host:99999/fw.bin", -1, 0, 0, "", ""},
        {"http:///fw.bin", -1, 0, 0, "", ""},
    };
    for (const Case &c : cases) {
        // Starts at values that no accepted row expects, so an output the function forgot to set
        // would be noticed.
        int https = -1, port = 0;
        char host[256] = {}, path[256] = {};
        ASSERT_EQ(cloud_fw_url_split(c.url, &https, host, path, &port), c.rc) << c.url;
        if (c.rc == 0) {
            EXPECT_EQ(https, c.https) << c.url;
            EXPECT_EQ(port, c.port) << c.url;
            EXPECT_STREQ(host, c.host) << c.url;
            EXPECT_STREQ(path, c.path) << c.url;
        }
    }
    int https, port;
    char host[256], path[256];
    // The name buffer holds 256 bytes with its terminator: 255 characters fit and 256 are refused.
    std::string h256 = "http://" + std::string(256, 'h') + "/fw.bin";
    EXPECT_EQ(cloud_fw_url_split(h256.c_str(), &https, host, path, &port), -1) << "name size overflow";
    std::string h255 = "http://" + std::string(255, 'h') + "/fw.bin";
    EXPECT_EQ(cloud_fw_url_split(h255.c_str(), &https, host, path, &port), 0);
    // The slash counts as part of the path, so 1 + 255 = 256 characters leave no room for the
    // terminator.
    std::string p256 = "http://h/" + std::string(255, 'p');
    EXPECT_EQ(cloud_fw_url_split(p256.c_str(), &https, host, path, &port), -1) << "path of 256 bytes";
}

TEST(FwHead, CheckAndStatus)
{
    // The check has three outcomes: 1 for a complete head with a usable length, 0 to read more, -1
    // to give up. An unfinished head gives 0 while it is short, but -1 once it has passed 1024
    // bytes, which keeps a reader from going on for ever. A length of 0 or one too large for an
    // int is refused. In the row with 1010 x the first two lines already exceed 1024 bytes, so the
    // length behind them does not count.
    struct Case {
        std::string text;
        int rc, length, status;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc", 1, 1000, 200},
        {"HTTP/1.1 200 OK\r\nContent-Length:\t 7\r\nX: y\r\n\r\n", 1, 7, 200},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n", 1, 9, 404},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n", 0, 0, 200},         // read on
        {"HTTP/1.1 200 OK\r\nContent-Type: x\r\n\r\n", -1, 0, 200},          // no length
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", -1, 0, 200},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", -1, 0, 200},
        {"HTTP/1.1 200 OK\r\nX: " + std::string(1010, 'x') + "\r\nContent-Length: 5\r\n\r\n", -1, 0, 200},
        {"HTTP/1.1 200 OK\r\nX: " + std::string(1100, 'x'), -1, 0, 200},   // over 1024 without its end
    };
    for (const Case &c : cases) {
        int head = 0, length = 0;
        ASSERT_EQ(cloud_fw_head_check(c.text.data(), c.text.size(), &head, &length), c.rc) << c.text.substr(0, 60);
        if (c.rc == 1) {
            // The offset of the first body byte, just behind the blank line. In the first row the
            // blank line is found at 37, so the head is 41 bytes and "abc" has already arrived
            // with it.
            EXPECT_EQ(head, static_cast<int>(c.text.find("\r\n\r\n") + 4));
            EXPECT_EQ(length, c.length);
        }
        // The status is a separate question: a 404 with a length passes the head check with 1, so
        // a caller has to look at both. The status can be read before the head is complete.
        EXPECT_EQ(cloud_fw_head_status(c.text.data(), c.text.size()), c.status) << c.text.substr(0, 60);
    }
    EXPECT_EQ(cloud_fw_head_status("garbage garbage", 15), -1);
}

TEST(FwProgress, Percent)
{
    // The arguments are the total and what is still missing: (1000 - 250) * 100 / 1000 = 75. The
    // result is rounded down, so 2 of 3 gives 66 and 100 is not shown while a byte is missing.
    EXPECT_EQ(cloud_fw_progress(1000, 250), 75);
    EXPECT_EQ(cloud_fw_progress(1000, 0), 100);
    EXPECT_EQ(cloud_fw_progress(1000, 1000), 0);
    EXPECT_EQ(cloud_fw_progress(3, 1), 66);
    // 1999999999 * 100 does not fit in 32 bits, so the calculation has to avoid overflow to reach
    // 99.
    EXPECT_EQ(cloud_fw_progress(2000000000, 1), 99);
    // More missing than the total makes no sense and gives -1, which callers must not show as a
    // percentage.
    EXPECT_EQ(cloud_fw_progress(1000, 1001), -1);
}

TEST(FwKey, DerivedFromTheRoot)
{
    // The key has to be the one orva_ipc_key gives for the base, so that code computing it that
    // way finds the same shared memory.
    EXPECT_EQ(cloud_fw_shm_key(), (int)orva_ipc_key(CLOUD_FW_SHM_BASE));
}

// Fixture with one store root for the suite and no reset between tests; what a request stores
// stays until the suite ends.
class BindRequest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        cloud_models_register();
        cloud_fuzz::make_product_root("/tmp/orva-bindreq-test-XXXXXX", ORVA_TEST_ROOTFS);
    }
    static void TearDownTestSuite() { ds_fuzz::cleanup(); }
};

TEST_F(BindRequest, RefusedPairsStoreNothing)
{
    // Snapshot of the untouched section. The accepted request must therefore stay last in this
    // test, as it changes what is compared.
    CloudExtraBind before{};
    ASSERT_EQ(ds_read(CLOUD_EXTRA_BIND_PATH, &before, sizeof before), (int)sizeof before);
    // A missing key is told apart from a bad value: without a name or a password the result is
    // CLOUD_ERR_BIND_PARAM. A number of 7 digits is refused as an account where one of 11 passes,
    // and a blank in the password is refused.
    struct Case {
        const char *param;
        int rc;
    } cases[] = {
        {R"({"username":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa@x.io","password":"abc123"})",
         CLOUD_ERR_ACCOUNT},
        {R"({"username":"1390000","password":"abc123"})", CLOUD_ERR_ACCOUNT},
        {R"({"username":"13900000000","password":"a b"})", CLOUD_ERR_PASSWORD},
        {R"({"username":"13900000000"})", CLOUD_ERR_BIND_PARAM},
        {R"({"password":"abc123"})", CLOUD_ERR_BIND_PARAM},
    };
    for (const Case &c : cases) {
        json_object *p = jso_from_string(c.param);
        EXPECT_EQ(bind_request_handle(p), c.rc) << c.param;
        // The handler leaves the parsed object to its caller, so it is freed here whatever the
        // result.
        jso_free_obj(p);
        CloudExtraBind now{};
        ASSERT_EQ(ds_read(CLOUD_EXTRA_BIND_PATH, &now, sizeof now), (int)sizeof now);
        // All bytes of the section are compared, so a partly stored pair, such as a good name
        // beside a bad password, would be caught.
        EXPECT_EQ(std::memcmp(&now, &before, sizeof now), 0) << c.param;
    }
    // Accepted while the link is down: stored with need_bind 1, nothing sent.
    json_object *p = jso_from_string(R"({"username":"13900000000","password":"abc123"})");
    EXPECT_EQ(bind_request_handle(p), 0);
    jso_free_obj(p);
    CloudExtraBind now{};
    ASSERT_EQ(ds_read(CLOUD_EXTRA_BIND_PATH, &now, sizeof now), (int)sizeof now);
    EXPECT_STREQ(now.username, "13900000000");
    EXPECT_STREQ(now.password, "abc123");
    EXPECT_EQ(now.need_bind, 1);
}

} // namespace

#include "cloud/webservice_bind.h"

namespace {

TEST(WebServiceAnswer, HeadBodyAndResult)
{
    // Builds an answer whose Content-Length matches its body. The rows that need a wrong or
    // missing length are written out by hand.
    auto answer = [](const std::string &body, const char *extra = "") {
        return "HTTP/1.1 200 OK\r\n" + std::string(extra) + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    // Two stages: rc is the verdict on the head and length, code the reading of the body, compared
    // when rc is 1. A body may be complete and still give -1, as when error_code is 0 but no
    // accountId comes with it. A body shorter than announced gives 0 to read on, but an unfinished
    // head gives -1 at once, unlike in cloud_fw_head_check.
    struct Case {
        std::string text;
        int rc, code;
        const char *account;
    } cases[] = {
        {answer(R"({"error_code":0,"msg":"ok","result":{"accountId":"acc-1"}})"), 1, 0, "acc-1"},
        {answer(R"({"error_code":-25001,"msg":"bad"})"), 1, -25001, ""},
        {answer(R"({"error_code":0,"result":{}})"), 1, -1, ""},
        {answer(R"({"error_code":0})"), 1, -1, ""},
        {answer(R"({"msg":"x"})"), 1, -1, ""},
        {answer("[1]"), 1, -1, ""},
        {answer(std::string(1100, ' ')), -1, 0, ""},                                 // no room
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", 0, 0, ""},              // short: read again
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}xx", -1, 0, ""},            // longer than said
        {"HTTP/1.1 403 X\r\nContent-Length: 2\r\n\r\n{}", -1, 0, ""},
        {"HTTP/1.1 200 OK\r\n\r\n{}", -1, 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", -1, 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", -1, 0, ""},                    // head not complete
    };
    for (const Case &c : cases) {
        // Room for 1024 bytes and a terminator: webservice_answer_result gets no length and has to
        // find the end of the text itself. The body of 1100 blanks does not fit.
        char body[1025];
        int len = 0;
        ASSERT_EQ(webservice_answer_parse(c.text.data(), (int)c.text.size(), &len, body, sizeof body), c.rc)
            << c.text.substr(0, 70);
        if (c.rc == 1) {
            // Zeroed so that rows without an account compare equal to an empty string.
            char account[33] = {};
            EXPECT_EQ(webservice_answer_result(body, account), c.code) << c.text;
            EXPECT_STREQ(account, c.account) << c.text;
        }
    }
}

TEST(WebServiceUrl, HostAndPort)
{
    char host[513];
    int port = 0;
    // No slash or path is needed behind the host here, whereas cloud_fw_url_split refuses such a
    // URL.
    ASSERT_EQ(webservice_url_host("https://ws.example.invalid", host, sizeof host, &port), 0);
    EXPECT_STREQ(host, "ws.example.invalid");
    EXPECT_EQ(port, 443);
    ASSERT_EQ(webservice_url_host("http://ws.example.invalid", host, sizeof host, &port), 0);
    EXPECT_EQ(port, 80);
    EXPECT_EQ(webservice_url_host("ftp://ws", host, sizeof host, &port), -1);
    EXPECT_EQ(webservice_url_host("https://", host, sizeof host, &port), -1);
    // One character too many for the buffer of 513 bytes, which has to hold the terminator as
    // well.
    std::string big = "https://" + std::string(513, 'h');
    EXPECT_EQ(webservice_url_host(big.c_str(), host, sizeof host, &port), -1);
}

TEST(WebServiceBind, PayloadOfAnotherLengthIsRefused)
{
    // The size is part of the message's contract: a payload of 127 bytes is refused, as is an
    // empty one with a null pointer.
    const std::string t(127, 't');
    EXPECT_EQ(webservice_bind_callback(MSG_WEBSERVICE_BIND, t.data(), 127), -1);
    EXPECT_EQ(webservice_bind_callback(MSG_WEBSERVICE_BIND, nullptr, 0), -1);
    // A refused message must not start a bind, so the state is still idle after both calls.
    EXPECT_EQ(webservice_bind_state(), WEBSERVICE_IDLE);
}

} // namespace
