// The cloud_iot module's algorithms over the shared models, without a
// cloud: back-off, the authentication request and answer checks with their
// timers, server types, control messages, stop semantics and the online
// report.
#include "models_fixture.h"

#include <cstring>

#include "cloud/cloud_iot.h"
#include "network/network_models.h"
#include "cloud/cloud_models.h"
#include "cloud/cloud_msgs.h"
#include "media/speaker/speaker_models_internal.h"
#include "network/wlan/wlan_models.h"
#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"

namespace {

// Replaces the random source, so that the first back-off delay is 7 seconds every time and the
// tables below can hold exact numbers.
int draw_five() { return 5; }

// The tests work on the module's one shared context and call its handlers and callbacks directly,
// then read the outcome from the context's fields, the remaining timer times and the log. Because
// the context outlives a test, teardown has to stop the module and take the fixed random source
// out again.
class CloudIotTest : public ModelsTest {
protected:
    void register_extra() override { speaker_models_register(); }
    void SetUp() override
    {
        ModelsTest::SetUp();
        cloud_iot_set_random(draw_five);
    }
    void TearDown() override
    {
        // Some tests never start the module, so the stop depends on the flag. It comes before the
        // base teardown, while the environment that the module runs in still exists.
        if (cloud_iot_context()->started)
            cloud_iot_stop();
        // A null pointer brings back the module's own random source, which the back-off test also
        // relies on for its range check.
        cloud_iot_set_random(nullptr);
        ModelsTest::TearDown();
    }
    void start()
    {
        ASSERT_EQ(cloud_iot_init(), 0);
        ASSERT_EQ(cloud_iot_start(), 0);
    }
    // A negative id means no timer and gives -1. Otherwise milliseconds are rounded to the nearest
    // second, so a 7 second timer with 6998 ms left still reads (6998 + 500) / 1000 = 7, where
    // plain division would give 6.
    static int64_t remaining_s(int32_t timer)
    {
        return timer < 0 ? -1 : (inet_get_timeout_remaining(timer) + 500) / 1000;
    }
    // The response only points into body_, which owns the bytes. The next call replaces them, so
    // just one answer can be in use at a time.
    http_response answer(int status, const std::string &body)
    {
        body_ = body;
        http_response r{};
        r.status_code = status;
        r.body = body_.data();
        return r;
    }
    std::string body_;
};

// Each result is fed back in as the previous delay. Zero asks for a fresh first draw, then the
// delay doubles up to 224, and the next step, 448, is cut to 256 and stays there.
TEST_F(CloudIotTest, BackoffTable)
{
    const int32_t want[] = {7, 14, 28, 56, 112, 224, 256, 256};
    int32_t d = 0;
    for (int32_t w : want) {
        d = cloud_iot_get_conn_timeout_retry(d);
        EXPECT_EQ(d, w);
    }
    cloud_iot_reset_conn_retry();
    // After the reset the delay held in the context begins the series again at 7 instead of
    // doubling an earlier one.
    EXPECT_EQ(cloud_iot_get_conn_timeout_retry(cloud_iot_context()->retry_delay), 7);
    // Every first draw lies in 2..16.
    cloud_iot_set_random(nullptr);
    for (int i = 0; i < 200; i++) {
        int32_t first = cloud_iot_get_conn_timeout_retry(0);
        ASSERT_GE(first, 2);
        ASSERT_LE(first, 16);
    }
}

TEST_F(CloudIotTest, AuthenticationRequestExactly)
{
    start();
    // A copy is edited, so the running module keeps its own configuration while every device field
    // in the request gets a known value.
    CloudIotConfig cfg = cloud_iot_context()->config;
    std::strcpy(cfg.device.deviceId, "DEV1");
    std::strcpy(cfg.device.deviceModel, "C200");
    std::strcpy(cfg.device.hwVer, "1.0");
    std::strcpy(cfg.device.hwId, "HW");
    std::strcpy(cfg.device.oemId, "OEM");
    std::strcpy(cfg.device.fwId, "FF00");
    std::strcpy(cfg.device.fwVer, "2.0 Build 1");
    std::strcpy(cfg.device.deviceType, "SMART.IPCAMERA");
    std::strcpy(cfg.device.mac, "0A0B0C0D0E0F");
    std::strcpy(cfg.device.deviceName, "C200 1.0");
    std::strcpy(cfg.device.alias, "Porch");
    // With an empty bind code the request has no bindCode member at all, which the exact
    // comparison below proves.
    cfg.bind.bind_code[0] = 0;
    char req[2100];
    int n = cloud_auth_build_request(&cfg, req, sizeof req);
    const std::string body = R"({"deviceId":"DEV1","model":"C200","hwVer":"1.0","hwId":"HW","oemId":"OEM","fwId":"FF00",)"
                             R"("fwVer":"2.0 Build 1","deviceType":"SMART.IPCAMERA","deviceMac":"0A0B0C0D0E0F",)"
                             R"("deviceName":"C200 1.0","alias":"Porch","isSupportTCSP":false})";
    // The host and path come from the loaded "prd" server section. Content-Length is worked out
    // from the body here, so a change to the body text needs no second edit.
    const std::string want = "POST /v1/auth/device HTTP/1.1\r\nHost: auth.prd.orva-cloud.invalid\r\n"
                             "Accept: text/html, */*\r\nCache-control: no-cache\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nContent-Type: application/json\r\n\r\n" + body;
    // The return value is the length of the text without its terminator.
    ASSERT_EQ(n, (int)want.size());
    EXPECT_EQ(std::string(req), want);
    std::strcpy(cfg.bind.bind_code, "BC");
    n = cloud_auth_build_request(&cfg, req, sizeof req);
    // The bind code is added as the last member, right before the closing brace.
    EXPECT_NE(std::string(req).find(R"("isSupportTCSP":false,"bindCode":"BC"})"), std::string::npos);
    // A request that does not fit is refused, nothing half-written left.
    EXPECT_EQ(cloud_auth_build_request(&cfg, req, 100), -1);
    EXPECT_EQ(req[0], 0);
}

TEST_F(CloudIotTest, AuthenticationAnswerChecksTable)
{
    const std::string good = R"({"deviceToken":"dt","deviceTokenExpiresIn":"600","jwt":"J.W.T","jwtExpiresIn":"40",)"
                             R"("deviceTokenServerUrl":"https://tok.example"})";
    // Each failing row breaks one thing, and the codes follow the order of the checks: status,
    // empty body, JSON object, then the five required members. A 401 with a perfect body still
    // gives -2, so the status is judged first. "[1]" is valid JSON but no object, so it shares -4
    // with unreadable text.
    const struct {
        int status;
        std::string body;
        int code;
    } cases[] = {
        {401, good, -2},
        {200, "", -3},
        {200, "not json", -4},
        {200, "[1]", -4},
        {200, R"({"deviceTokenExpiresIn":"1","jwt":"j","jwtExpiresIn":"1","deviceTokenServerUrl":"u"})", -5},
        {200, R"({"deviceToken":"d","jwt":"j","jwtExpiresIn":"1","deviceTokenServerUrl":"u"})", -6},
        {200, R"({"deviceToken":"d","deviceTokenExpiresIn":"1","jwtExpiresIn":"1","deviceTokenServerUrl":"u"})", -7},
        {200, R"({"deviceToken":"d","deviceTokenExpiresIn":"1","jwt":"j","deviceTokenServerUrl":"u"})", -8},
        {200, R"({"deviceToken":"d","deviceTokenExpiresIn":"1","jwt":"j","jwtExpiresIn":"1"})", -9},
        {200, good, 0},
    };
    cloud_iot_ctx *c = cloud_iot_context();
    for (const auto &t : cases) {
        // Wiping the earlier result makes each row stand on its own. The good row is last, because
        // the checks after the loop read what it leaves in the context.
        std::memset(&c->auth, 0, sizeof c->auth);
        c->authenticated = 0;
        http_response r = answer(t.status, t.body);
        EXPECT_EQ(cloud_auth_parse_answer(c, &r), t.code) << t.body;
    }
    EXPECT_EQ(c->authenticated, 1);
    EXPECT_STREQ(c->auth.jwt, "J.W.T");
    // Lifetimes arrive as quoted strings, "40" and "600", and are stored as numbers.
    EXPECT_EQ(c->auth.jwt_lifetime, 40);
    EXPECT_EQ(c->auth.dev_token_lifetime, 600);
    EXPECT_EQ(cloud_auth_parse_answer(c, nullptr), -1);
}

TEST_F(CloudIotTest, GatewayAndEventGatewayTable)
{
    cloud_iot_ctx *c = cloud_iot_context();
    // The object is left open on purpose: each case adds its own members and the closing brace.
    const std::string base = R"({"deviceToken":"d","deviceTokenExpiresIn":"1","jwt":"j","jwtExpiresIn":"1",)"
                             R"("deviceTokenServerUrl":"u")";
    // Marker values show whether an answer touches the event gateway fields.
    std::strcpy(c->auth.event_host, "kept.example");
    std::strcpy(c->auth.event_path, "/kept");
    http_response r = answer(200, base + R"(,"cloudgatewayServerUrl":"ssl://mqtt.eu.example"})");
    ASSERT_EQ(cloud_auth_parse_answer(c, &r), 0);
    EXPECT_STREQ(c->config.server.gateway_host, "mqtt.eu.example");
    EXPECT_STREQ(c->auth.event_host, "kept.example");   // no eventGateway: kept
    // The URL loses its scheme, if it has one, and is split at the first slash. Missing parts get
    // defaults instead of values from the previous answer: the fourth row has no path and gets
    // "/v1/things/events", although the row before it set "/b/c". The last row has no URL and gets
    // the default host. Without viaMQTT the flag is 0.
    const struct {
        const char *gateway;
        const char *host, *path;
        int via;
    } cases[] = {
        {R"({"viaMQTT":"true","httpServerUrl":"https://ev.example/v2/events"})", "ev.example", "/v2/events", 1},
        {R"({"viaMQTT":"false","httpServerUrl":"http://ev.example/a"})", "ev.example", "/a", 0},
        {R"({"httpServerUrl":"ev.example/b/c"})", "ev.example", "/b/c", 0},
        {R"({"httpServerUrl":"ev.example"})", "ev.example", "/v1/things/events", 0},
        {R"({"viaMQTT":"true"})", "events.prd.orva-cloud.invalid", "/v1/things/events", 1},
    };
    for (const auto &t : cases) {
        r = answer(200, base + R"(,"eventGateway":)" + t.gateway + "}");
        ASSERT_EQ(cloud_auth_parse_answer(c, &r), 0) << t.gateway;
        EXPECT_STREQ(c->auth.event_host, t.host) << t.gateway;
        EXPECT_STREQ(c->auth.event_path, t.path) << t.gateway;
        EXPECT_EQ(c->auth.via_mqtt, t.via) << t.gateway;
    }
}

TEST_F(CloudIotTest, GoodAnswerSchedulesReauthenticationWithAFloor)
{
    start();
    cloud_iot_ctx *c = cloud_iot_context();
    // Renewal is due after three quarters of the token's lifetime, but not before 16 seconds: 40
    // gives 30 and 86400 gives 64800, while 3 would give about 2 and is raised to 16. A lifetime
    // of 0 gets the same floor, which keeps it from causing a tight request loop.
    const struct {
        const char *life;
        int64_t at;
    } cases[] = {{"40", 30}, {"86400", 64800}, {"3", 16}, {"0", 16}};
    for (const auto &t : cases) {
        http_response r = answer(200, std::string(R"({"deviceToken":"d","deviceTokenExpiresIn":"600","jwt":"j",)") +
                                          R"("jwtExpiresIn":")" + t.life + R"(","deviceTokenServerUrl":"u"})");
        ASSERT_EQ(http_auth_recv_cb(nullptr, &r), 0);
        EXPECT_EQ(remaining_s(c->auth_timer), t.at) << t.life;
        // The device token timer runs for the full lifetime, without the three-quarter rule.
        EXPECT_EQ(remaining_s(c->dev_token_timer), 600);
    }
    EXPECT_EQ(count_logs("[CloudIot]recv jwt suc: 1"), 4);
    // Re-authentication is asked for at once: it waits out the floor.
    jwt_timer_handler(nullptr);
    EXPECT_EQ(remaining_s(c->auth_timer), 16);
}

TEST_F(CloudIotTest, AnswerErrorBacksOffTransportFailureWaits16)
{
    start();
    cloud_iot_ctx *c = cloud_iot_context();
    http_response r = answer(200, R"({"deviceToken":"d"})");
    EXPECT_EQ(http_auth_recv_cb(nullptr, &r), -1);
    // The log shows the delay from before this failure, still 0, while the timer already has the
    // new one, 7. The second failure logs 7 and waits 14 in the same way.
    EXPECT_EQ(count_logs("[CloudIot]http parse err: -6, retry 0s"), 1);
    EXPECT_EQ(remaining_s(c->auth_timer), 7);
    r = answer(401, "{}");
    EXPECT_EQ(http_auth_recv_cb(nullptr, &r), -1);
    EXPECT_EQ(count_logs("[CloudIot]http parse err: -2, retry 7s"), 1);
    EXPECT_EQ(remaining_s(c->auth_timer), 14);
    EXPECT_EQ(http_auth_fail_cb(nullptr), 0);
    // A transport failure does not continue the doubling, which would give 28 here. It waits a
    // fixed 16 seconds.
    EXPECT_EQ(remaining_s(c->auth_timer), 16);
}

TEST_F(CloudIotTest, ServerTypeTable)
{
    start();
    // Three names are translated to a section, such as "beta2" to "uat2", while "staging" is
    // itself the section name. "test" is refused at full size, and so is the message of 15 bytes.
    // The section column is compared only for accepted rows.
    const struct {
        const char *name;
        size_t len;
        int rc;
        const char *section;
    } cases[] = {{"beta2", 16, 0, "uat2"}, {"prod", 16, 0, "prd"},    {"alpha", 16, 0, "dev"},
                 {"test", 16, -1, "prd"},  {"beta", 15, -1, "prd"},   {"staging", 16, 0, "staging"}};
    for (const auto &t : cases) {
        uint8_t buf[16] = {};
        // Only the letters are copied, so the zeroed buffer supplies the terminator and the
        // padding.
        std::memcpy(buf, t.name, std::strlen(t.name));
        EXPECT_EQ(cloud_server_type_msg_handle(MSG_CLOUD_SERVER_TYPE, buf, t.len), t.rc) << t.name;
        if (t.rc == 0) {
            CloudIotCloud cloud{};
            ds_read(CLOUD_IOT_CLOUD_PATH, &cloud, sizeof cloud);
            // An accepted type must reach both the stored setting and the running configuration,
            // whose host is rebuilt from the new section.
            EXPECT_STREQ(cloud.server_type, t.section) << t.name;
            EXPECT_STREQ(cloud_iot_context()->config.server.security_host,
                         (std::string("auth.") + t.section + ".orva-cloud.invalid").c_str());
        }
        // Reset to prd between cases that change it.
        uint8_t prod[16] = "prod";
        if (t.rc == 0)
            cloud_server_type_msg_handle(MSG_CLOUD_SERVER_TYPE, prod, 16);
    }
}

TEST_F(CloudIotTest, StopDeletesTimersAndStaysStopped)
{
    start();
    cloud_iot_ctx *c = cloud_iot_context();
    run_for(100);   // the first authentication fails: no name in the hosts file
    EXPECT_EQ(count_logs("[CloudIot]http 0 conn err: 1000."), 1);
    EXPECT_EQ(remaining_s(c->auth_timer), 16);
    uint8_t ctrl[CLOUD_CLIENT_CTRL_LEN] = {};
    // A message one byte short is refused before its content counts, so the module is still
    // running after this.
    EXPECT_EQ(cloud_client_msg_handle(MSG_CLOUD_CLIENT_CTRL, ctrl, sizeof ctrl - 1), -1);
    // The kind is a little-endian number in the first four bytes, and kind 2 stops the client.
    put_le32(ctrl, 2);
    ASSERT_EQ(cloud_client_msg_handle(MSG_CLOUD_CLIENT_CTRL, ctrl, sizeof ctrl), 0);
    // Deleted timers must also have their ids set back to -1, because a negative id is what marks
    // a timer as absent.
    for (int32_t t : {c->connect_timer, c->auth_timer, c->dev_token_timer, c->dst_timer, c->service_token_timer,
                      c->ntp_timer})
        EXPECT_EQ(t, -1);
    // Kind 3, a link change, a server change: nothing connects.
    put_le32(ctrl, 3);
    EXPECT_EQ(cloud_client_msg_handle(MSG_CLOUD_CLIENT_CTRL, ctrl, sizeof ctrl), 0);
    WanStatus w{};
    ds_read("/network/wan_status", &w, sizeof w);
    w.link_status = 1;
    w.ipaddr[0] = 10;
    // The notify flag makes the write reach listeners, and settling lets them run, so a handler
    // that ignored the stop would have its chance to connect here.
    ds_advanced_write("/network/wan_status", &w, sizeof w, DS_FLAG_NOTIFY);
    settle();
    cloud_iot_mqtt_timer_start(1);
    iot_cloud_reconnect();
    EXPECT_EQ(c->connect_timer, -1);
    EXPECT_EQ(c->auth_timer, -1);
    EXPECT_EQ(c->http[HTTP_REQ_AUTH], nullptr);
    // A module start connects again.
    ASSERT_EQ(cloud_iot_start(), 0);
    run_for(100);
    // The log count adds up over the whole test, so 2 means exactly one new attempt since the
    // restart.
    EXPECT_EQ(count_logs("[CloudIot]http 0 conn err: 1000."), 2);
}

TEST_F(CloudIotTest, MotionStateAndNtpStatusSizes)
{
    start();
    uint8_t m[8] = {};
    // The state is the second 32-bit word. 1 is accepted and 2 refused, and the message must be
    // exactly long enough: 7 bytes fail even with a valid state.
    put_le32(m + 4, 2);
    EXPECT_EQ(md_alarm_cloud_handle(MSG_MD_ALARM_CLOUD, m, 8), -1);
    put_le32(m + 4, 1);
    EXPECT_EQ(md_alarm_cloud_handle(MSG_MD_ALARM_CLOUD, m, 8), 0);
    EXPECT_EQ(md_alarm_cloud_handle(MSG_MD_ALARM_CLOUD, m, 7), -1);
    EXPECT_EQ(update_ntp_status_handle(MSG_NTP_STATUS, m, 7), -1);
    // The short message before this left the clock state alone, so time still counts as unsynced.
    EXPECT_EQ(cloud_iot_time_unsynced(), 1);
    put_le32(m + 4, 3);   // source 1 with bit 1 set
    EXPECT_EQ(update_ntp_status_handle(MSG_NTP_STATUS, m, 8), 0);
    EXPECT_EQ(cloud_iot_time_unsynced(), 0);
}

TEST_F(CloudIotTest, OnlineReportTexts)
{
    start();
    cloud_iot_ctx *c = cloud_iot_context();
    char text[300];
    ASSERT_EQ(cloud_iot_onoff_text(0, text, sizeof text), 0);
    EXPECT_STREQ(text, R"({"status":false})");
    EXPECT_EQ(cloud_iot_onoff_text(2, text, sizeof text), -2);
    ASSERT_EQ(cloud_iot_onoff_text(1, text, sizeof text), 0);
    // With no offline reason recorded, the report falls back to NO_ELECTRIC and a zero time, and
    // leaves out the detail and the failure list.
    EXPECT_STREQ(text, R"({"status":true,"lastOfflineReason":"NO_ELECTRIC","lastOfflineTimeStamp":0})");
    cloud_iot_set_connect_error(1000);
    cloud_iot_set_connect_error(1302);
    // This code adds nothing to the list: three calls leave a failure count of 2, and the report
    // names only the first two.
    cloud_iot_set_connect_error(1001);
    // The second argument selects the detail text, 6 giving "keepalive timeout".
    cloud_iot_set_offline_reason(CLOUD_OFFLINE_WEAK_INTERNET, 6);
    ASSERT_EQ(cloud_iot_onoff_text(1, text, sizeof text), 0);
    std::string s = text;
    // Only the beginning is compared, because the text ends in a time that differs from run to
    // run.
    EXPECT_EQ(s.rfind(R"({"status":true,"detail":"keepalive timeout",)"
                      R"("connectFailReason":["DNS_RESOLVE_FAILED","SSL_CONNECT_FAILED"],)"
                      R"("lastOfflineReason":"WEAK_INTERNET","lastOfflineTimeStamp":)",
                      0),
              0u)
        << s;
    EXPECT_EQ(c->fail_count, 2u);
    // A link-down reason is not replaced by a delivery failure.
    cloud_iot_set_offline_reason(CLOUD_OFFLINE_NO_INTERNET, -1);
    cloud_iot_set_offline_reason(CLOUD_OFFLINE_WEAK_INTERNET, 5);
    EXPECT_EQ(c->offline_reason, (uint32_t)CLOUD_OFFLINE_NO_INTERNET);
}

TEST_F(CloudIotTest, UpgradeStatusHookAndRights)
{
    start();
    std::string got = run(DS_RIGHTS_GUEST, R"({"method":"get","cloud_config":{"name":["upgrade_status"]}})");
    // The state has a definite value although the test never sets one. For the success member only
    // its presence is checked.
    EXPECT_NE(got.find(R"("state":"normal")"), std::string::npos) << got;
    EXPECT_NE(got.find(R"("lastUpgradingSuccess":)"), std::string::npos) << got;
    // The same query that guest rights may run is refused when the caller has no rights.
    EXPECT_EQ(code(0, R"({"method":"get","cloud_config":{"name":["upgrade_status"]}})"), -40107);
}

} // namespace
