// The system module's actions, hooks, keep-configuration texts and message
// handlers in a store with the product's defaults.
#include <cstring>

#include "cloud/cloud_service_models.h"
#include "cloud/cloud_msgs.h"
#include "core/models/models.h"
#include "devmgmt/debug_tools.h"
#include "platform/dns_query.h"
#include "devmgmt/devmgmt_models.h"
#include "platform/jso.h"
#include "system_fixture.h"

namespace {

// A missing object or key gives "(none)", so a comparison fails with readable text instead of
// building a string from null.
std::string get_str(json_object *o, const char *a, const char *b)
{
    json_object *inner = jso_get(o, a);
    const char *s = inner ? jso_obj_get_string_origin(inner, b) : nullptr;
    return s ? s : "(none)";
}

// Stores values full of quotes, backslashes and braces, then parses the three generated texts
// back: a value that was not escaped would break the parse or change the structure.
TEST_F(SystemTest, KeptTextsQuoteWhatTheyCarry)
{
    CloudBind b{};
    std::strcpy(b.username, "o\"wner");
    std::strcpy(b.password, "p\\w\"");
    // Pasted in without escaping, this value would close its own string and add a member x to the
    // bind object; the check for a null x below looks for just that.
    std::strcpy(b.account_id, "a\",\"x\":\"1");
    std::strcpy(b.bind_code, "c");
    b.unbind_authority = -2;
    ASSERT_NE(ds_write("/cloud_config/bind", &b, sizeof b), 0);
    DeviceBasicInfo basic{};
    // Read first, so that only the model changes and the record's other fields keep their values.
    ds_read(DEVICE_INFO_BASIC_PATH, &basic, sizeof basic);
    std::strcpy(basic.device_model, "C1\"}0");
    ASSERT_NE(ds_write(DEVICE_INFO_BASIC_PATH, &basic, sizeof basic), 0);

    char t1[512], t2[512], t3[2048];
    ASSERT_EQ(system_keep_config_texts(t1, sizeof t1, t2, sizeof t2, t3, sizeof t3), 0);
    JsoPtr o1(jso_from_string(t1)), o2(jso_from_string(t2)), o3(jso_from_string(t3));
    ASSERT_TRUE(o1 && o2 && o3) << t1 << " " << t2 << " " << t3;
    EXPECT_EQ(get_str(o1.get(), "label_info_1", "text"), "C1\"}0");
    EXPECT_EQ(get_str(o2.get(), "dhcp", "hostname"), "C1\"}0");
    EXPECT_EQ(get_str(o3.get(), "bind", "username"), "o\"wner");
    EXPECT_EQ(get_str(o3.get(), "bind", "password"), "p\\w\"");
    EXPECT_EQ(get_str(o3.get(), "bind", "account_id"), "a\",\"x\":\"1");
    EXPECT_EQ(get_str(o3.get(), "bind", "unbind_authority"), "-2");
    EXPECT_EQ(get_str(o3.get(), "bind", "reset_flag"), "1");
    EXPECT_EQ(jso_get(jso_get(o3.get(), "bind"), "x"), nullptr);
    // Nothing too long for the texts fails quietly.
    EXPECT_EQ(system_keep_config_texts(t1, 8, t2, sizeof t2, t3, sizeof t3), -1);
}

TEST_F(SystemTest, ScheduleHooksAndChecks)
{
    // Three kinds of refusal are kept apart: -64002 for a day out of range, -64003 for a time text
    // of the wrong shape or range, and -40209 for a missing field, a wrong type or a random range
    // above 1440. So "12:60:00" gives -64003 but the number 120000 gives -40209. The reboot time
    // needs seconds, and the upgrade time must not have them.
    struct Case {
        const char *body;
        int code;
    } cases[] = {
        {R"("timing_reboot":{"reboot":{"day":"8","time":"01:00:00"}})", -64002},
        {R"("timing_reboot":{"reboot":{"day":10,"time":"01:00:00"}})", -64002},
        {R"("timing_reboot":{"reboot":{"day":"1","time":"24:00:00"}})", -64003},
        {R"("timing_reboot":{"reboot":{"day":"1","time":"12:00"}})", -64003},
        {R"("timing_reboot":{"reboot":{"day":"1","time":"12:60:00"}})", -64003},
        {R"("timing_reboot":{"reboot":{"day":"1","time":120000}})", -40209},
        {R"("timing_reboot":{"reboot":{"time":"01:00:00"}})", -40209},
        {R"("timing_reboot":{"reboot":{"day":"1"}})", -40209},
        {R"("timing_reboot":{"reboot":{"day":3,"time":"01:00:00"}})", 0},
        {R"("auto_upgrade":{"common":{"time":"01:00","random_range":"1441"}})", -40209},
        {R"("auto_upgrade":{"common":{"time":"01:00","random_range":"1440"}})", 0},
        {R"("auto_upgrade":{"common":{"time":"24:00"}})", -64003},
        {R"("auto_upgrade":{"common":{"time":"12:60"}})", -64003},
        {R"("auto_upgrade":{"common":{"time":"12:00:00"}})", -64003},
        {R"("auto_upgrade":{"common":{"time":1200}})", -40209},
        {R"("auto_upgrade":{"common":{"enabled":"on"}})", -40209},
    };
    // All cases share one store and run in order. The check after the loop relies on day 3 being
    // the only reboot setting accepted, so another accepted one placed after it would change the
    // stored day.
    for (const Case &c : cases)
        EXPECT_EQ(code(DS_RIGHTS_ROOT, std::string(R"({"method":"set",)") + c.body + "}"), c.code) << c.body;
    // The integer day is stored as its text, and every accepted change clears the stamp.
    TimingReboot r{};
    ds_read("/timing_reboot/reboot", &r, sizeof r);
    EXPECT_STREQ(r.day, "3");
    EXPECT_EQ(r.last_reboot_time, 0u);
}

// Checks only whether the rights let an action through, not whether the action succeeds.
TEST_F(SystemTest, ActionRights)
{
    struct Case {
        uint16_t rights;
        const char *action;
        bool allowed;
    } cases[] = {
        {DS_RIGHTS_ADMIN, "reset_wifi_supported", true}, {DS_RIGHTS_ADMIN, "check_diagnose_status", true},
        {DS_RIGHTS_GUEST, "reset_wifi_supported", false}, {DS_RIGHTS_ADMIN, "reboot", false},
        {DS_RIGHTS_ADMIN, "soft_reset", false},           {DS_RIGHTS_ADMIN, "set_console_debug", false},
        {DS_RIGHTS_GUEST, "config_recovery", false},
    };
    for (const Case &c : cases) {
        // Each action gets an empty object as its parameter.
        int r = code(c.rights, std::string(R"({"method":"do","system":{")") + c.action + R"(":{}}})");
        // Allowed actions answer their own codes; refused ones the front end's.
        bool refused = r == DS_ERR_FORBIDDEN || r == -40401 || r == -40411;
        EXPECT_EQ(!refused, c.allowed) << c.action << " rights " << c.rights << " answered " << r;
    }
    // No timer was armed, so none of the refused reboots and resets got as far as scheduling a
    // restart.
    EXPECT_EQ(g_world.timers.size(), 0u);
}

TEST_F(SystemTest, RefusedConfigurationResetAnnouncesNothing)
{
    FunctionModuleSpec spec{};
    ds_read(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec);
    // With '0' in the first capability character the reset given as the string "user_config" is
    // refused with -40107.
    spec.system_capability[0] = '0';
    ASSERT_NE(ds_write(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec), 0);
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","system":{"soft_reset":"user_config"}})"), -40107);
    // The refusal has to come before any notice goes out, since receivers would otherwise act on a
    // reset that never happens.
    EXPECT_TRUE(sent(MSG_RESET_NOTICE).empty());
    EXPECT_TRUE(sent(0x5006).empty());
    EXPECT_TRUE(g_world.timers.empty());
    // The object form is a full reset all the same.
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","system":{"soft_reset":{"type":"user_config"}}})"), 0);
    EXPECT_EQ(sent(MSG_RESET_NOTICE).size(), 1u);
    ASSERT_EQ(g_world.timers.size(), 1u);
    // The restart is left to a timer of 6000 ms, which this test does not fire.
    EXPECT_EQ(g_world.timers[0].ms, 6000u);
}

TEST_F(SystemTest, ResetsRefusedWhileUpgradingOrInRecovery)
{
    uint32_t on = 1;
    ASSERT_NE(ds_write("/upgrade/is_upgrading", &on, sizeof on), 0);
    // The reset answers 0 although it does nothing, so only the missing notice and timer below
    // show that it was held back. A reboot in the same state answers -40101.
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","system":{"soft_reset":{}}})"), 0);
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","system":{"reboot":{}}})"), -40101);
    EXPECT_TRUE(sent(MSG_RESET_NOTICE).empty());
    EXPECT_TRUE(sent(MSG_REBOOT_NOTICE).empty());
    on = 0;
    ds_write("/upgrade/is_upgrading", &on, sizeof on);
    // The file is empty: its presence alone is enough to hold the reset back.
    write_file("/tmp/recovery_mode", "");
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","system":{"soft_reset":{}}})"), 0);
    EXPECT_TRUE(sent(MSG_RESET_NOTICE).empty());
    EXPECT_TRUE(g_world.timers.empty());
    // Reboot is not held back by recovery mode.
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","system":{"reboot":{}}})"), 0);
    EXPECT_EQ(sent(MSG_REBOOT_NOTICE).size(), 1u);
    ASSERT_EQ(g_world.timers.size(), 1u);
    EXPECT_EQ(g_world.timers[0].ms, 1000u);
    // Runs the delayed step by hand; the restart is only counted by the fake.
    fire(g_world.timers[0].id);
    EXPECT_EQ(g_world.restarts, 1);
}

TEST_F(SystemTest, UnbindResetsTheDevice)
{
    // Builds a zeroed notice with the kind in bytes 0 to 3 and the value in bytes 4 to 7, both in
    // host byte order. The length can be overridden to try a malformed one.
    auto notice = [](uint32_t kind, uint32_t value, size_t len = CLOUD_CLIENT_OUT_LEN) {
        std::vector<uint8_t> b(len, 0);
        if (len >= 8) {
            std::memcpy(b.data(), &kind, 4);
            std::memcpy(b.data() + 4, &value, 4);
        }
        return system_net_event_cb(MSG_SYSTEM_CLOUD_NOTIFY, b.data(), static_cast<uint32_t>(b.size()));
    };
    // Kind and value are those of the next call, which returns 0, so the length alone causes the
    // refusal.
    EXPECT_EQ(notice(2, 1, 1043), -1);
    EXPECT_EQ(notice(2, 1), 0);    // bound: nothing to do
    EXPECT_EQ(notice(1, 0), 0);    // a service token: not a bind status
    EXPECT_TRUE(sent(MSG_RESET_NOTICE).empty());
    EXPECT_EQ(notice(2, 0), 0);    // unbound: the full reset
    EXPECT_EQ(sent(MSG_RESET_NOTICE).size(), 1u);
    EXPECT_EQ(notice(2, 0), 0);    // the same status again: once only
    // The recorder keeps earlier messages, so a size still at 1 means the repeated status sent no
    // second notice.
    EXPECT_EQ(sent(MSG_RESET_NOTICE).size(), 1u);
}

// Requests made inside the process return their code directly: -40103 for text that does not parse
// and -40106 for this action, while a valid set reaches the store.
TEST_F(SystemTest, InternalRequests)
{
    EXPECT_EQ(system_internal_request("{not json"), -40103);
    EXPECT_EQ(system_internal_request(R"({"light_control":{"white_lamp_start":{}},"method":"do"})"), -40106);
    EXPECT_EQ(system_internal_request(R"({"method":"set","lens_mask":{"lens_mask_info":{"enabled":"on"}}})"), 0);
    uint32_t enabled = 0;
    // Reads only the first four bytes of the record, which works as long as enabled is its first
    // field. The text "on" is stored as the number 1.
    ds_read("/lens_mask/lens_mask_info", &enabled, sizeof enabled);
    EXPECT_EQ(enabled, 1u);
}

// A parameter of the wrong form gives -40210, even when only the second list element is not a
// string; a well-formed but unknown name gives -40107. An empty list is accepted.
TEST_F(SystemTest, ConfigRecoveryChecks)
{
    struct Case {
        const char *param;
        int code;
    } cases[] = {
        {"null", -40101},
        {R"({"config_name":"video"})", -40210},
        {R"({"name":["video"]})", -40210},
        {R"({"config_name":["video",3]})", -40210},
        {R"({"config_name":["not_listed"]})", -40107},
        {R"({"config_name":[]})", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(code(DS_RIGHTS_ROOT, std::string(R"({"method":"do","system":{"config_recovery":)") + c.param + "}}"),
                  c.code)
            << c.param;
}

TEST_F(SystemTest, NameServersComeFromTheWanStatus)
{
    // The status is written as raw bytes, with the primary server at offset 20 and the secondary
    // at 24. Comparing with memcmp keeps the check independent of the host's byte order.
    uint8_t w[56] = {};
    const uint8_t pri[4] = {192, 168, 1, 1}, snd[4] = {8, 8, 4, 4};
    std::memcpy(w + 20, pri, 4);
    std::memcpy(w + 24, snd, 4);
    ASSERT_NE(ds_write("/network/wan_status", w, sizeof w), 0);
    register_get_dns_server_handle(nsd_get_dns_server);
    uint32_t a = 0, b = 0;
    ASSERT_EQ(dns_get_servers(&a, &b), 0);
    EXPECT_EQ(std::memcmp(&a, pri, 4), 0);
    EXPECT_EQ(std::memcmp(&b, snd, 4), 0);
    EXPECT_EQ(nsd_get_dns_server(&a, nullptr), -1);
    // Resetting the list drops the registered handler, so the call that worked above now fails,
    // and no later test inherits the handler.
    dns_list_init();
    EXPECT_EQ(dns_get_servers(&a, &b), -1);
}

} // namespace
