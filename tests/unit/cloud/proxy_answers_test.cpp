// The answer side of the proxied calls and the daylight-saving parser over
// the real store (product defaults in a root of their own): the side
// effects of the answer codes, the service-token store, the unbind answer
// and the parser's stored state.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "cloud/cloud_dst.h"
#include "cloud/cloud_iot.h"
#include "cloud/cloud_iot_proxy.h"
#include "cloud/cloud_models.h"
#include "cloud/cloud_msgs.h"
#include "cloud/device_token.h"
#include "core/models/models.h"
#include "fuzz/cloud_documents/cloud_fuzz_root.h"
#include "platform/jso.h"
#include "platform/orva_root.h"

namespace {

// Fixture over one store root shared by the whole suite. Before a test the pending calls, the
// proxy state and the token store are reset and a binding is written again. A test then feeds a
// parsed answer to a handler and looks at two places: the context from cloud_iot_context(), which
// lives in memory, and the sections read back with ds_read. The daylight-saving and basic sections
// are not reset by SetUp, so a test that depends on them has to write them itself, as set_zone
// does.
class ProxyAnswers : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        cloud_models_register();
        cloud_fuzz::make_product_root("/tmp/orva-proxy-test-XXXXXX", ORVA_TEST_ROOTFS);
    }
    static void TearDownTestSuite() { ds_fuzz::cleanup(); }

    void SetUp() override
    {
        // Pending calls go first: dropping a token call also touches the token store's running
        // mark, and the store is reset two lines below.
        cloud_iot_pending_clear();
        cloud_iot_proxy_reset();
        cloud_token_store_reset();
        bind_again();
    }

    // Bound with an extra account pending (the state after a "bind" request).
    static void bind_again()
    {
        // The context outlives a test, so the recovery flag that one test raises has to be lowered
        // here.
        cloud_iot_ctx *c = cloud_iot_context();
        c->recovery_mode = 0;
        // Zeroing the whole struct before the copies keeps leftovers of an earlier binding out of
        // fields not set below.
        std::memset(&c->config.bind, 0, sizeof c->config.bind);
        c->config.bind.bound = 1;
        std::strcpy(c->config.bind.username, "owner@example.invalid");
        std::strcpy(c->config.bind.account_id, "acc-1");
        std::strcpy(c->config.bind.extra_username, "next@example.invalid");
        std::strcpy(c->config.bind.extra_password, "Secret12");
        c->config.bind.need_bind = 1;
        // The lines above change memory alone. This call carries them to the store, where status()
        // then reads bind_status 1 and extra() finds the second account.
        saveDevBindInfo(&c->config.bind);
    }

    // The returned JsoPtr owns the object and handlers get the bare pointer from get(). They must
    // not free it: the first test passes the same answer twice.
    static JsoPtr json(const char *text) { return JsoPtr(jso_from_string(text)); }

    // Returns a copy taken at the time of the call, so it has to be called again after a handler
    // has run. The same holds for extra() and dst().
    static CloudDeviceStatus status()
    {
        CloudDeviceStatus s{};
        ds_read(CLOUD_DEVICE_STATUS_PATH, &s, sizeof s);
        return s;
    }
    static CloudExtraBind extra()
    {
        CloudExtraBind e{};
        ds_read(CLOUD_EXTRA_BIND_PATH, &e, sizeof e);
        return e;
    }
    static SystemDst dst()
    {
        SystemDst d{};
        ds_read(SYSTEM_DST_PATH, &d, sizeof d);
        return d;
    }
};

TEST_F(ProxyAnswers, UnboundInTheCloudResetsTheBindingOnceAfterStart)
{
    auto a = json(R"({"error_code":-20507,"msg":"device unbound"})");
    EXPECT_EQ(proxy_check_resp_error_code(a.get()), -20507);
    EXPECT_EQ(status().bind_status, 0u);
    // The reset has to reach the context as well as the store, or the old name would live on in
    // memory.
    EXPECT_EQ(cloud_iot_context()->config.bind.username[0], 0);
    // Bound again without a new start: a second -20507 changes nothing.
    bind_again();
    EXPECT_EQ(proxy_check_resp_error_code(a.get()), -20507);
    EXPECT_EQ(status().bind_status, 1u);
    EXPECT_STREQ(cloud_iot_context()->config.bind.username, "owner@example.invalid");
}

TEST_F(ProxyAnswers, RecoveryModeKeepsTheBinding)
{
    // Set after SetUp, which has just cleared it. The code is still handed back to the caller; the
    // flag suppresses the reset of the binding and nothing else checked here.
    cloud_iot_context()->recovery_mode = 1;
    auto a = json(R"({"error_code":-20507})");
    EXPECT_EQ(proxy_check_resp_error_code(a.get()), -20507);
    EXPECT_EQ(status().bind_status, 1u);
}

TEST_F(ProxyAnswers, CodeTableSideEffects)
{
    // This code drops the extra account alone: its name, password and need_bind are cleared while
    // the main binding stays at 1.
    auto drop = json(R"({"error_code":-20601})");
    EXPECT_EQ(proxy_check_resp_error_code(drop.get()), -20601);
    CloudExtraBind e = extra();
    EXPECT_EQ(e.need_bind, 0);
    EXPECT_EQ(e.username[0], 0);
    EXPECT_EQ(e.password[0], 0);
    EXPECT_EQ(status().bind_status, 1u);

    // A token has to be present first, or the empty string expected after -25001 would prove
    // nothing.
    std::strcpy(cloud_iot_context()->auth.dev_token, "devtok");
    auto bad = json(R"({"error_code":-25001})");
    EXPECT_EQ(proxy_check_resp_error_code(bad.get()), -25001);
    EXPECT_EQ(cloud_iot_context()->auth.dev_token[0], 0);

    // Reading of the code itself: a number in a string counts, so "-7" gives -7. A missing code
    // gives -1, and so does 99999999999, which is beyond the 2147483647 an int can hold. A null
    // answer gives -1 too, so callers cannot tell these cases apart.
    struct { const char *text; int code; } rows[] = {
        {R"({"error_code":0})", 0}, {R"({"error_code":-20516})", -20516}, {R"({"error_code":"-7"})", -7},
        {R"({"msg":"x"})", -1}, {R"({"error_code":99999999999})", -1},
    };
    for (auto &r : rows) {
        auto o = json(r.text);
        EXPECT_EQ(proxy_check_resp_error_code(o.get()), r.code) << r.text;
    }
    EXPECT_EQ(proxy_check_resp_error_code(nullptr), -1);
}

// Fixed draws in place of the random source, so that the stored validity can be computed exactly.
uint32_t draw_zero() { return 0; }
uint32_t draw_600() { return 600; }

TEST_F(ProxyAnswers, ServiceTokenAnswer)
{
    CloudPendingRequest req{};
    // The stored validity is the lifetime less 1800 and less the draw: 86400 - 1800 - 0 = 84600,
    // and with a draw of 600 it is 84000. A lifetime of 1000, shorter than that margin, is kept
    // whole. The failures have their own codes: -2 without a result, -3 for a missing or negative
    // expiresIn, -4 without deviceToken, -5 when serviceUrls is an array and not an object.
    struct { uint32_t (*draw)(void); const char *text; int rc; uint32_t validity; } rows[] = {
        {draw_zero, R"({"error_code":0,"result":{"expiresIn":86400,"deviceToken":"t1","serviceUrls":{"cipc.api":"u3"}}})",
         0, 84600},
        {draw_600, R"({"error_code":0,"result":{"expiresIn":86400,"deviceToken":"t1","serviceUrls":{}}})", 0, 84000},
        {draw_zero, R"({"error_code":0,"result":{"expiresIn":1000,"deviceToken":"t1","serviceUrls":{}}})", 0, 1000},
        {draw_zero, R"({"error_code":0})", -2, 0},
        {draw_zero, R"({"error_code":0,"result":{"deviceToken":"t","serviceUrls":{}}})", -3, 0},
        {draw_zero, R"({"error_code":0,"result":{"expiresIn":5,"serviceUrls":{}}})", -4, 0},
        {draw_zero, R"({"error_code":0,"result":{"expiresIn":5,"deviceToken":"t","serviceUrls":[]}})", -5, 0},
        {draw_zero, R"({"error_code":0,"result":{"expiresIn":-5,"deviceToken":"t","serviceUrls":{}}})", -3, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.text);
        cloud_token_store_reset();
        cloud_token_set_random(r.draw);
        // Raised before the call so that the 0 expected below shows the callback cleared it. This
        // also holds for the rows that fail: an answer with error_code 0 ends the request even
        // when its result is unusable.
        cloud_token_mark_requesting();
        auto o = json(r.text);
        EXPECT_EQ(getServiceToken_process_cb(&req, o.get()), r.rc);
        cloud_token_store *s = cloud_token_store_get();
        EXPECT_EQ(s->requesting, 0u);
        EXPECT_EQ(s->valid, r.rc == 0 ? 1u : 0u);
        if (r.rc == 0) {
            EXPECT_EQ(s->validity, r.validity);
            EXPECT_STREQ(s->token, "t1");
        }
    }
    // An answer code keeps the call (and the running mark).
    cloud_token_store_reset();
    cloud_token_mark_requesting();
    auto err = json(R"({"error_code":-20516})");
    EXPECT_NE(getServiceToken_process_cb(&req, err.get()), 0);
    EXPECT_EQ(cloud_token_store_get()->requesting, 1u);
    // The random source is global to the process, so the fixed draw is taken out again before
    // other tests run.
    cloud_token_set_random(nullptr);
    cloud_iot_ctx *c = cloud_iot_context();
    // A timer number of 0 or more means one is set. It is removed and the field put back to -1, so
    // that no timer outlives the test and nobody deletes the same number twice.
    if (c->service_token_timer >= 0)
        inet_del_timer(c->service_token_timer);
    c->service_token_timer = -1;
}

TEST_F(ProxyAnswers, TokenRequestsAreChecked)
{
    uint8_t p[CLOUD_CLIENT_CTRL_LEN] = {1};
    // The service name starts at byte 8. Its 15 characters are copied without a terminator, which
    // the zero-filled array supplies.
    std::memcpy(p + 8, "no.such.service", 15);
    EXPECT_EQ(device_token_msg_handle(p, sizeof p), -1);
    EXPECT_EQ(device_token_msg_handle(p, sizeof p - 1), -1);
    // A known service without a token and without a session: the request
    // cannot be sent.
    std::memset(p + 8, 0, 260);
    // The name area was zeroed first because this name is shorter: without that, the old tail
    // would remain and the text would read "cipc.apiservice".
    std::memcpy(p + 8, "cipc.api", 8);
    cloud_iot_context()->authenticated = 0;
    EXPECT_EQ(device_token_msg_handle(p, sizeof p), -1);
    EXPECT_EQ(cloud_token_broadcast(5), -1);
}

// Placeholder for the timeout callback: the calls below are dropped by hand and do not wait for
// their 30 to run out.
void no_timeout(void *) {}

TEST_F(ProxyAnswers, DroppedTokenCallClearsTheRunningMark)
{
    // As after a lost session: the pending calls go, and the next
    // connection must ask for the tokens again.
    cloud_token_mark_requesting();
    iot_cloud_set_request_callback("TOKENCALL0000001", getServiceToken_process_cb, no_timeout, 30, nullptr);
    iot_cloud_set_request_callback("OTHERCALL0000001", unbind_process_cb, no_timeout, 30, nullptr);
    // The same key registered a second time does not add an entry, hence the count of 2 and not 3.
    iot_cloud_set_request_callback("OTHERCALL0000001", unbind_process_cb, no_timeout, 30, nullptr);
    EXPECT_EQ(cloud_iot_pending_count(), 2);
    // Dropping some other call must leave the running mark alone. The mark falls when the token
    // call itself goes, here through the clear below.
    cloud_iot_pending_free(cloud_iot_pending_find("OTHERCALL0000001"));
    EXPECT_EQ(cloud_token_store_get()->requesting, 1u);
    cloud_iot_pending_clear();
    EXPECT_EQ(cloud_iot_pending_count(), 0);
    EXPECT_EQ(cloud_token_store_get()->requesting, 0u);
}

TEST_F(ProxyAnswers, UnbindAnswer)
{
    CloudPendingRequest req{};
    // The refused answer comes first, because the accepted one removes the binding this check
    // relies on.
    auto other = json(R"({"error_code":-20511})");
    EXPECT_EQ(unbind_process_cb(&req, other.get()), -1);
    EXPECT_EQ(status().bind_status, 1u);
    // For an unbind, -20600 counts as success: the callback returns 0 and clears the binding just
    // as if the request had been carried out.
    auto gone = json(R"({"error_code":-20600})");
    EXPECT_EQ(unbind_process_cb(&req, gone.get()), 0);
    EXPECT_EQ(status().bind_status, 0u);
    // Read from the store and not from the context, to show that the cleared binding was saved.
    CloudBind b{};
    ds_read(CLOUD_BIND_PATH, &b, sizeof b);
    EXPECT_EQ(b.username[0], 0);
    EXPECT_EQ(b.account_id[0], 0);
}

// Gives an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison.
std::string tz_file()
{
    std::ifstream f(orva_path(std::string_view("/tmp/TZ")));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void set_zone(const char *zone, int enabled)
{
    SystemBasic sb{};
    ds_read(SYSTEM_BASIC_PATH, &sb, sizeof sb);
    // Cleared before the copy because zones differ in length: "UTC" over "UTC-05:00" would
    // otherwise still read "UTC-05:00". The text must fit the field, as nothing here checks its
    // length.
    std::memset(sb.timezone, 0, sizeof sb.timezone);
    std::memcpy(sb.timezone, zone, std::strlen(zone));
    ds_write(SYSTEM_BASIC_PATH, &sb, sizeof sb);
    SystemDst d{};
    ds_read(SYSTEM_DST_PATH, &d, sizeof d);
    // Read, change one field, write back: the rule text and has_rule survive, which the later
    // steps of the parser test build on. The zone file is not touched here; dst_parser or
    // write_tz_file has to run for that.
    d.enabled = enabled;
    ds_write(SYSTEM_DST_PATH, &d, sizeof d);
}

// The steps form a chain: what one answer stores is the starting point for the next, so they
// cannot be reordered freely.
TEST_F(ProxyAnswers, DstParserStates)
{
    set_zone("UTC-05:00", 1);
    auto one = json(R"({"result":{"rules":[{"dstSavings":60,"startDST":"2024:3:2:1:120","endDST":"2024:11:1:1:120"}]}})");
    ASSERT_EQ(dst_parser(one.get()), 0);
    EXPECT_EQ(dst().has_rule, 1);
    EXPECT_EQ(dst().synced, 1);
    // The sign flips because a POSIX TZ string counts hours west of Greenwich as positive:
    // UTC-05:00 becomes GMT+05:00, and 60 minutes of saving make it DST+04:00.
    EXPECT_EQ(tz_file().rfind("GMT+05:00DST+04:00,M", 0), 0u) << tz_file();
    EXPECT_TRUE(cloud_iot_dst_obtained());

    // Three rules: has_rule 0, the rule text stays.
    const std::string kept = dst().dst_rule;
    // The entries are plain numbers, yet the call succeeds. With three of them the zone file falls
    // back to the bare offset, although the old rule text is still stored.
    auto three = json(R"({"result":{"rules":[1,2,3]}})");
    ASSERT_EQ(dst_parser(three.get()), 0);
    EXPECT_EQ(dst().has_rule, 0);
    EXPECT_EQ(dst().synced, 1);
    EXPECT_EQ(std::string(dst().dst_rule), kept);
    EXPECT_EQ(tz_file(), "GMT+05:00\n");

    // One date without colons empties both halves: the end date is well formed, yet the text is
    // ",M,M". The answer still counts as one rule.
    auto nocolon = json(R"({"result":{"rules":[{"dstSavings":60,"startDST":"2024","endDST":"2024:11:1:1:120"}]}})");
    ASSERT_EQ(dst_parser(nocolon.get()), 0);
    EXPECT_EQ(dst().has_rule, 1);
    EXPECT_STREQ(dst().dst_rule, ",M,M");

    // Unlike three rules, an empty list also wipes the stored text.
    auto zero = json(R"({"result":{"rules":[]}})");
    ASSERT_EQ(dst_parser(zero.get()), 0);
    EXPECT_EQ(dst().has_rule, 0);
    EXPECT_STREQ(dst().dst_rule, "");
    EXPECT_EQ(tz_file(), "GMT+05:00\n");

    auto notarray = json(R"({"result":{"rules":{}}})");
    ASSERT_EQ(dst_parser(notarray.get()), 0);
    EXPECT_EQ(dst().has_rule, 0);

    // Nothing written without "result" or "rules".
    SystemDst before = dst();
    // Earlier answers left synced at 1. It is set to 0 here so that any write by the refused calls
    // would be seen.
    before.synced = 0;
    ds_write(SYSTEM_DST_PATH, &before, sizeof before);
    for (const char *t : {R"({})", R"({"result":{}})"}) {
        auto o = json(t);
        EXPECT_EQ(dst_parser(o.get()), -1) << t;
        EXPECT_EQ(dst().synced, 0);
    }
    EXPECT_EQ(dst_parser(nullptr), -1);

    // Two rules: start of the later year, end of the earlier.
    auto two = json(R"({"result":{"rules":[{"dstSavings":60,"startDST":"2024:3:-1:1:60","endDST":"2024:10:-1:1:60"},)"
                    R"({"dstSavings":60,"startDST":"2025:3:-1:1:60","endDST":"2025:10:-1:1:60"}]}})");
    set_zone("UTC+00:00", 1);
    ASSERT_EQ(dst_parser(two.get()), 0);
    EXPECT_EQ(dst().has_rule, 2);
    // Traced for the start: month 3, week -1 (the last) becomes 5, weekday 1 becomes 0 for Sunday,
    // and 60 minutes become 01:00:00. The end adds the saving, 60 + 60 = 120 minutes, hence
    // 02:00:00, since POSIX states it in daylight time.
    EXPECT_STREQ(dst().dst_rule, "DST-01:00,M3.5.0/01:00:00,M10.5.0/02:00:00");

    // A zone without sign: the file stays as it was.
    const std::string was = tz_file();
    set_zone("UTC", 1);
    EXPECT_EQ(write_tz_file(), -1);
    EXPECT_EQ(tz_file(), was);
    // With the switch off the file holds the bare offset, even though two rules are still stored.
    set_zone("UTC+00:00", 0);
    EXPECT_EQ(write_tz_file(), 0);
    EXPECT_EQ(tz_file(), "GMT-00:00\n");
    cloud_iot_ctx *c = cloud_iot_context();
    if (c->dst_timer >= 0)
        inet_del_timer(c->dst_timer);
    c->dst_timer = -1;
}

} // namespace
