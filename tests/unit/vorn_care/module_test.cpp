// The event client module's own tables and decisions, without a camera:
// alarm codes to alarm bits and flags, the push plan window, the regular
// push names, and what storage and event replies do to the module state
// (fed whole, as they come off the connection).
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cloud/vorn_care/http_common.h"
#include "cloud/vorn_care/http_request.h"
#include "cloud/vorn_care/vorn_care.h"
#include "core/datastore/ds.h"
#include "fuzz/cloud_documents/cloud_fuzz_root.h"
#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/orva_time.h"
#include "temp_root.h"

// The card state and the RTSP servers' close, wrapped at link time
// (-Wl,--wrap): storage has no card yet, and no RTSP server runs here.
int g_card_usable = 0;
int g_rtsp_closes = 0;
extern "C" int __wrap_stm_sd_is_available(void) { return g_card_usable; }
extern "C" void __wrap_rtsp_request_close_all_sessions(void) { g_rtsp_closes++; }

namespace {

struct CodeCase {
    int code;
    uint32_t bit;
};

TEST(VornCareAlarm, CodesToClassBits)
{
    const CodeCase cases[] = {
        {1, 0x10},      {2, 0x20},      {3, 0x40},      {4, 0x800},     {5, 0x400},     {21, 0x200},
        {22, 0x1000},   {36, 0x2000},   {39, 0x100},    {40, 0x20000},  {41, 0x10000},  {42, 0x4000},
        {43, 0x8000},   {51, 0x100000}, {52, 0x200000}, {53, 0x400000}, {54, 0x40000},  {55, 0x80000},
    };
    vorn_care_state &s = *vorn_care_ctx();
    s.notify_enabled = 0;
    s.rich_enabled = 0;
    s.plan_enabled = 1;
    std::strcpy(s.push_plan, "0000-0000,0");   // no day: outside the plan
    for (const CodeCase &c : cases) {
        EXPECT_EQ(create_alarm_type(1, c.code, 1), c.bit) << c.code;
        EXPECT_EQ(vorn_care_alarm_code_of(c.bit), c.code) << c.code;
    }
    for (int code : {0, 6, 20, 23, 35, 37, 38, 44, 50, 56, 86})
        EXPECT_EQ(create_alarm_type(1, code, 1), 0u) << code;
    // Only events carry alarm bits; SD-card messages do not.
    EXPECT_EQ(create_alarm_type(3, 1, 1), 0u);
    EXPECT_EQ(create_alarm_type(3, 2, 1), 0u);
}

TEST(VornCareAlarm, NotificationFlags)
{
    vorn_care_state &s = *vorn_care_ctx();
    struct {
        uint32_t notify, rich, plan_on;
        const char *plan;
        int code, pushable;
        uint32_t bits;
    } cases[] = {
        // Push on, plan off (always inside): push and plain-in-plan flags.
        {1, 0, 0, "", 2, 1, 0x20 | 0x1 | 0x4},
        // Not pushable: only the plan flag.
        {1, 0, 0, "", 2, 0, 0x20 | 0x4},
        // Rich notification for a rich code: rich flags, no plain push.
        {1, 1, 0, "", 21, 1, 0x200 | 0x2 | 0x8},
        // Rich on, but motion is not a rich code: the plain flags.
        {1, 1, 0, "", 2, 1, 0x20 | 0x1 | 0x4},
        // Push off, outside the plan.
        {0, 0, 1, "0000-0000,0", 4, 1, 0x800},
        {0, 1, 1, "0000-0000,0", 22, 1, 0x1000 | 0x2},
    };
    for (auto &c : cases) {
        s.notify_enabled = c.notify;
        s.rich_enabled = c.rich;
        s.plan_enabled = c.plan_on;
        std::snprintf(s.push_plan, sizeof s.push_plan, "%s", c.plan);
        EXPECT_EQ(create_alarm_type(1, c.code, c.pushable), c.bits) << c.code << " notify " << c.notify;
    }
}

TEST(VornCareAlarm, PushPlanWindow)
{
    struct {
        const char *plan;
        int wday, hour, min;
        int inside;
    } cases[] = {
        {"0800-1800,127", 1, 12, 0, 1},
        {"0800-1800,127", 1, 7, 59, 0},
        {"0800-1800,127", 1, 18, 0, 1},     // the end minute is inside
        {"0800-1800,62", 0, 12, 0, 0},      // Sunday not in the day mask
        {"2200-0600,127", 3, 23, 30, 1},    // across midnight
        {"2200-0600,127", 3, 5, 0, 1},
        {"2200-0600,127", 3, 12, 0, 0},
        {"1000-1000,1", 0, 3, 0, 1},        // equal ends: the whole day
        {"garbage", 1, 12, 0, 0},
    };
    for (auto &c : cases) {
        struct tm t{};
        t.tm_wday = c.wday;
        t.tm_hour = c.hour;
        t.tm_min = c.min;
        EXPECT_EQ(vorn_care_push_plan_check_at(1, c.plan, &t), c.inside) << c.plan << " " << c.hour;
    }
    struct tm t{};
    EXPECT_EQ(vorn_care_push_plan_check_at(0, "garbage", &t), 1) << "no plan: always inside";
}

TEST(VornCareAlarm, MessageFieldsAndPushNames)
{
    struct {
        const char *text;
        int rc, type, sub;
        long long time;
        int pushable;
        const char *name;
    } cases[] = {
        {"{\"msgType\":1,\"msgSubType\":2,\"time\":1798363779,\"pushable\":0}", 0, 1, 2, 1798363779, 0, "motion"},
        {"{\"msgType\":1,\"msgSubType\":21,\"time\":5}", 0, 1, 21, 5, 1, "PersonDetected"},
        {"{\"msgType\":1,\"msgSubType\":44,\"time\":5}", 0, 1, 44, 5, 1, "1_44"},
        {"{\"msgType\":3,\"msgSubType\":1,\"time\":5}", 0, 3, 1, 5, 1, "vornCameraSDNeedInitialization"},
        {"{\"msgType\":3,\"msgSubType\":7,\"time\":5}", -1, 0, 0, 0, 0, nullptr},   // no such SD message
        {"{\"msgType\":2,\"msgSubType\":1,\"time\":5}", -1, 0, 0, 0, 0, nullptr},
        {"{\"msgType\":1,\"time\":5}", -1, 0, 0, 0, 0, nullptr},
        {"{\"msgType\":1,\"msgSubType\":", -1, 0, 0, 0, 0, nullptr},
        {"[1,2]", -1, 0, 0, 0, 0, nullptr},
    };
    for (auto &c : cases) {
        vc_alarm_msg m{};
        ASSERT_EQ(vc_alarm_msg_parse(c.text, static_cast<uint32_t>(std::strlen(c.text)), &m), c.rc) << c.text;
        if (c.rc != 0)
            continue;
        EXPECT_EQ(m.msg_type, c.type);
        EXPECT_EQ(m.sub_type, c.sub);
        EXPECT_EQ(m.time, c.time);
        EXPECT_EQ(m.pushable, c.pushable);
        char name[64];
        vc_alarm_type_name(&m, name, sizeof name);
        EXPECT_STREQ(name, c.name);
    }
    std::string big(256, ' ');
    vc_alarm_msg m{};
    EXPECT_EQ(vc_alarm_msg_parse(big.c_str(), 256, &m), -1) << "longer than 255 bytes";
}

// ------------------------------------------------- replies fed whole

std::vector<std::pair<uint32_t, std::string>> g_msgs;
int on_msg(uint32_t id, const void *d, uint32_t len)
{
    g_msgs.emplace_back(id, std::string(static_cast<const char *>(d), len));
    return 0;
}

void run_loop_ms(int ms)
{
    uint64_t end = orva_get_us() + static_cast<uint64_t>(ms) * 1000;
    while (orva_get_us() < end)
        inet_run_once(20);
}

std::string reply(int status, const std::string &body, const std::string &extra = "")
{
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class VornCareReply : public ::testing::Test {
protected:
    // The product models with their defaults, in a throw-away root, once.
    static void SetUpTestSuite()
    {
        static bool done = false;
        if (!done)
            cloud_fuzz::make_product_root("/tmp/orva-vctest-XXXXXX", ORVA_PRODUCT_ROOTFS);
        done = true;
    }
    void SetUp() override
    {
        ASSERT_EQ(inet_init(0), 0);
        ASSERT_EQ(msg_box_init(0), 0);
        ASSERT_GT(inet_add_socket(msg_get_fd(), msg_recv_handler, nullptr, 0), 0);
        for (uint32_t id : {0x5003u, 0x5018u})
            ASSERT_EQ(msg_attach_handler(id, on_msg), 0);
        g_msgs.clear();
        vorn_care_req_clear();
        vorn_care_state &s = *vorn_care_ctx();
        s.service_level = 1;
        s.retry_timer = s.reply_timer = s.clip_timer = -1;
    }
    void TearDown() override
    {
        vorn_care_req_clear();
        for (uint32_t id : {0x5003u, 0x5018u})
            msg_detach_handler(id, on_msg);
        inet_del_socket(msg_get_fd());
        msg_box_close();
        inet_init(0);
    }
    int feed(int type, const std::string &text)
    {
        return vorn_care_reply_feed(type, text.data(), static_cast<uint32_t>(text.size()));
    }
};

TEST_F(VornCareReply, StorageReplies)
{
    vorn_care_state &s = *vorn_care_ctx();
    s.service_level = 0;
    EXPECT_EQ(feed(VC_REQ_STORAGE, reply(200, "{\"serviceLevel\":1,\"url\":\"https://ev.example.invalid:8443/p\"}")), 0);
    EXPECT_EQ(s.service_level, 1u);
    EXPECT_STREQ(s.event_host, "ev.example.invalid");
    EXPECT_EQ(s.event_port, 8443);
    uint32_t on = 0;
    ASSERT_EQ(ds_read("/vorn_care/vorn_care_info", &on, sizeof on), static_cast<int>(sizeof on));
    EXPECT_EQ(on, 1u) << "subscribed";
    // Level 1 without a "url": missing, the level stays.
    EXPECT_EQ(feed(VC_REQ_STORAGE, reply(200, "{\"serviceLevel\":1}")), VC_ERR_MISSING);
    EXPECT_EQ(s.service_level, 1u);
    EXPECT_EQ(feed(VC_REQ_STORAGE, reply(200, "{\"url\":\"https://x.invalid\"}")), VC_ERR_MISSING);
    EXPECT_EQ(s.service_level, 1u);
    // Not JSON, a cut body, a bad status line.
    EXPECT_NE(feed(VC_REQ_STORAGE, reply(200, "{\"serviceLevel\":")), 0);
    EXPECT_NE(feed(VC_REQ_STORAGE, "HTTP/1.1 200 X\r\nContent-Length: 50\r\n\r\n{}"), 0);
    EXPECT_NE(feed(VC_REQ_STORAGE, "garbage\r\n\r\n{}"), 0);
    EXPECT_EQ(s.service_level, 1u);
    EXPECT_EQ(feed(VC_REQ_STORAGE, reply(200, "{\"serviceLevel\":0}")), 0);
    EXPECT_EQ(s.service_level, 0u);
    ASSERT_EQ(ds_read("/vorn_care/vorn_care_info", &on, sizeof on), static_cast<int>(sizeof on));
    EXPECT_EQ(on, 0u) << "no longer subscribed";
    run_loop_ms(150);
    std::vector<uint32_t> levels;
    for (auto &m : g_msgs)
        if (m.first == 0x5018 && m.second.size() >= 1)
            levels.push_back(static_cast<uint8_t>(m.second[0]));
    EXPECT_EQ(levels, (std::vector<uint32_t>{1, 0}));
}

// With a usable card a subscribed camera records to the cloud, not for
// RTSP viewers: the storage reply that brings level 1 closes their sessions.
TEST_F(VornCareReply, SubscriptionWithACardClosesRtspSessions)
{
    const std::string sub = reply(200, "{\"serviceLevel\":1,\"url\":\"https://ev.example.invalid/p\"}");
    const std::string nosub = reply(200, "{\"serviceLevel\":0}");
    struct {
        int card;
        const std::string *answer;
        int closes;
    } cases[] = {{1, &sub, 1}, {0, &sub, 0}, {1, &nosub, 0}};
    for (auto &c : cases) {
        g_card_usable = c.card;
        g_rtsp_closes = 0;
        EXPECT_EQ(feed(VC_REQ_STORAGE, *c.answer), 0);
        EXPECT_EQ(g_rtsp_closes, c.closes) << "card " << c.card;
    }
    g_card_usable = 0;
}

TEST_F(VornCareReply, EventRepliesAndNoSubscription)
{
    vorn_care_state &s = *vorn_care_ctx();
    s.alarm_bits = 0x20 | 0x1;
    s.event_time = 1798363779;
    EXPECT_EQ(feed(VC_REQ_EVENT, reply(200, "{\"url\":\"https://node.invalid:9443/v\",\"ip\":\"10.9.8.7\"}",
                                       "X-token: xt-1\r\n")),
              0);
    EXPECT_STREQ(s.xtoken, "xt-1");
    EXPECT_STREQ(s.media_host, "node.invalid");
    EXPECT_EQ(s.media_port, 9443);
    EXPECT_STREQ(s.media_ip, "10.9.8.7");
    // No clip runs here (the module is not started): the event closes at
    // once, its summary posted.
    EXPECT_EQ(s.acc_bits, 0u);
    // An address longer than a dotted quad is cut, not overrun.
    EXPECT_EQ(feed(VC_REQ_EVENT, reply(200, "{\"url\":\"https://n.invalid\",\"ip\":\"1111111111111111111111\"}",
                                       "X-token: xt-2\r\n")),
              0);
    EXPECT_EQ(std::strlen(s.media_ip), 15u);
    EXPECT_EQ(feed(VC_REQ_EVENT, reply(200, "{\"code\":0}", "X-token: xt-3\r\n")), VC_ERR_MISSING);
    EXPECT_STREQ(s.xtoken, "xt-2") << "a failed reply keeps the token";

    // 400 / -10400: the alarm goes to the regular push, the level to 0.
    g_msgs.clear();
    EXPECT_EQ(feed(VC_REQ_EVENT, reply(400, "{\"code\":-10400,\"message\":\"no subscription\"}")),
              VC_ERR_HTTP_STATUS);
    EXPECT_EQ(s.service_level, 0u);
    run_loop_ms(150);
    std::string push, level;
    for (auto &m : g_msgs) {
        if (m.first == 0x5003)
            push = m.second;
        if (m.first == 0x5018)
            level = m.second;
    }
    EXPECT_EQ(push, "{\"msgType\":1,\"msgSubType\":2,\"time\":1798363779,\"pushable\":1}");
    ASSERT_FALSE(level.empty());
    EXPECT_EQ(level[0], 0);
    EXPECT_GE(s.retry_timer, 0) << "the storage retry is armed";
}

} // namespace
