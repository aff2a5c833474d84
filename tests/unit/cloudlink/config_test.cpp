// The cloud link's configuration record and its device documents over the
// shared models with the product defaults.
#include "models_fixture.h"

#include <cstring>

#include "camera/camera_shared_models.h"
#include "cloud/cloud_iot_config.h"
#include "network/network_models.h"
#include "cloud/cloud_models.h"
#include "media/speaker/speaker_models_internal.h"
#include "network/wlan/wlan_models.h"
#include "platform/jso.h"

namespace {

// Settings go in through the same data store that the cloud functions read, so a test changes a
// setting, calls one cloud function and compares the JSON text. The ASSERT macros in the void
// helpers leave only the helper, so after a failed store call the test itself still runs on.
class CloudConfigTest : public ModelsTest {
protected:
    void register_extra() override { speaker_models_register(); }
    // The record is read, changed and written back whole, so its other fields keep their values.
    void set_timezone(const char *tz)
    {
        SystemBasic sb{};
        ASSERT_EQ(ds_read(SYSTEM_BASIC_PATH, &sb, sizeof sb), (int)sizeof sb);
        // Clearing first removes the tail of a longer earlier name: "UTC+8" copied over
        // "UTC-05:30" would otherwise leave ":30" behind the terminator.
        std::memset(sb.timezone, 0, sizeof sb.timezone);
        std::strcpy(sb.timezone, tz);
        ASSERT_EQ(ds_write(SYSTEM_BASIC_PATH, &sb, sizeof sb), (int)sizeof sb);
    }
    // The body is the inside of a JSON object without its outer braces, since this adds them
    // together with the method. It runs with root rights and gives the command's result code, 0 on
    // success.
    int set(const std::string &body) { return code(DS_RIGHTS_ROOT, R"({"method":"set",)" + body + "}"); }
    // The root object starts empty, so a build that adds nothing prints as "{}". The return code
    // goes out through rc because the text alone does not carry it.
    std::string meta(CloudIotConfig *cfg, int *rc)
    {
        JsoPtr root(jso_new_obj());
        *rc = getMetaDataConfig(cfg, root.get());
        return jso_to_string_origin(root.get());
    }
    std::string shadow(CloudShadowCache *cache, int *rc)
    {
        JsoPtr rep(jso_new_obj());
        *rc = getDevShadowConfig(cache, rep.get());
        return jso_to_string_origin(rep.get());
    }
    void set_ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
    {
        WanStatus w{};
        ASSERT_EQ(ds_read("/network/wan_status", &w, sizeof w), (int)sizeof w);
        w.ipaddr[0] = a, w.ipaddr[1] = b, w.ipaddr[2] = c, w.ipaddr[3] = d;
        ASSERT_EQ(ds_write("/network/wan_status", &w, sizeof w), (int)sizeof w);
    }
};

TEST_F(CloudConfigTest, LoadsDeviceBindAndServer)
{
    ASSERT_EQ(set(R"("zt_manage":{"info":{"mac":"0A-0B-0C-0D-0E-FF","dev_id":"C2E0DEV1","hw_id":"HW9"}})"), 0);
    ASSERT_EQ(set(R"("zt_header":{"zt_header":{"fw_id":"00112233445566778899AABBCCDDEEFF"}})"), 0);
    ASSERT_EQ(set(R"("device_info":{"info":{"device_model":"C200","hw_version":"1.0","sw_version":"2.1 Build x"}})"), 0);
    ASSERT_EQ(set(R"("cloud_config":{"bind":{"username":"u@x","bind_code":"B1"},"device_status":{"bind_status":"1"}})"),
              0);
    ASSERT_EQ(set(R"("cloud_iot":{"cloud":{"server_type":"uat2"}})"), 0);
    CloudIotConfig cfg{};
    ASSERT_EQ(cloud_iot_config_load(&cfg), 0);
    EXPECT_STREQ(cfg.device.deviceId, "C2E0DEV1");
    // The MAC address is stored with dashes but loaded without them, as twelve hex digits.
    EXPECT_STREQ(cfg.device.mac, "0A0B0C0D0EFF");
    EXPECT_STREQ(cfg.device.fwId, "00112233445566778899AABBCCDDEEFF");
    // The name is put together from two stored fields, model "C200" and hardware version "1.0",
    // with a space between them.
    EXPECT_STREQ(cfg.device.deviceName, "C200 1.0");
    EXPECT_STREQ(cfg.device.fwVer, "2.1 Build x");
    EXPECT_STREQ(cfg.device.hwId, "HW9");
    EXPECT_EQ(cfg.bind.bound, 1);
    EXPECT_STREQ(cfg.bind.username, "u@x");
    EXPECT_STREQ(cfg.bind.bind_code, "B1");
    EXPECT_STREQ(cfg.server.gateway_host, "mqtt.uat2.orva-cloud.invalid");
    EXPECT_EQ(cfg.server.gateway_port, 8883u);
    EXPECT_STREQ(cfg.server.security_host, "auth.uat2.orva-cloud.invalid");
    EXPECT_EQ(cfg.server.security_port, 443u);
    EXPECT_STREQ(cfg.server.auth_path, "/v1/auth/device");
    // A selected section that does not exist fails the load.
    ASSERT_EQ(set(R"("cloud_iot":{"cloud":{"server_type":"nowhere"}})"), 0);
    // The write before this is accepted, because the name is matched against the server sections
    // only when the configuration is loaded. Code that changes the type must therefore check the
    // load result too.
    EXPECT_EQ(cloud_iot_config_load(&cfg), -1);
}

TEST_F(CloudConfigTest, BindSaveRoundTrip)
{
    CloudBindInfo b{};
    b.bound = 1;
    b.reset_flag = 1;
    // A value of 2 shows that this field is kept as a number and not squeezed into a yes or no.
    b.need_bind = 2;
    std::strcpy(b.username, "name");
    std::strcpy(b.account_id, "acct");
    std::strcpy(b.bind_code, "code");
    std::strcpy(b.extra_username, "xu");
    std::strcpy(b.extra_password, "xp");
    ASSERT_EQ(saveDevBindInfo(&b), 0);
    CloudBindInfo back{};
    ASSERT_EQ(getDevBindInfo(&back), 0);
    EXPECT_EQ(back.bound, 1);
    EXPECT_EQ(back.reset_flag, 1);
    EXPECT_EQ(back.need_bind, 2);
    EXPECT_STREQ(back.account_id, "acct");
    EXPECT_STREQ(back.extra_password, "xp");
}

// The accepted form has a sign, two hour digits, a colon and two minute digits: "UTC-05:30" gives
// -(5 * 60 + 30) = -330. The ok flag is needed because 0 is also a real offset: "UTC-00:00"
// returns 0 with ok 1, "UTC+8" returns 0 with ok 0.
TEST_F(CloudConfigTest, TimezoneMinutesTable)
{
    const struct {
        const char *tz;
        int ok, minutes;
    } cases[] = {{"UTC-05:30", 1, -330}, {"UTC+08:00", 1, 480}, {"UTC+8", 0, 0}, {"UTC*01:00", 0, 0},
                 {"UTC-00:00", 1, 0}};
    for (const auto &c : cases) {
        // Starting from -1, which no row expects, catches a call that leaves the flag unwritten.
        int ok = -1;
        EXPECT_EQ(cloud_timezone_minutes(c.tz, &ok), c.minutes) << c.tz;
        EXPECT_EQ(ok, c.ok) << c.tz;
    }
}

// The configuration record carries what was last built from one call to the next, so each
// expectation depends on the calls before it and the steps cannot be reordered.
TEST_F(CloudConfigTest, MetadataFirstHoldsEverythingThenOnlyChanges)
{
    set_timezone("UTC-05:30");
    ASSERT_EQ(set(R"("system":{"sys":{"dev_alias":"Porch"}})"), 0);
    CloudIotConfig cfg{};
    ASSERT_EQ(cloud_iot_config_load(&cfg), 0);
    // The address changes after the load and still appears in the document, so it is read at build
    // time and not taken from the loaded record.
    set_ip(10, 1, 2, 3);
    int rc = 1;
    std::string first = meta(&cfg, &rc);
    ASSERT_EQ(rc, 0);
    // The nickname travels as base64, "Porch" becoming "UG9yY2g=". The default states are a JSON
    // document packed into a string, hence the quote before the brace. Keys listed without a value
    // are checked for presence only.
    for (const char *k : {"\"nickname\":\"UG9yY2g=\"", "\"region\"", "\"timeDiff\":-330", "\"specs\"", "\"wifiName\"",
                          "\"ip\":\"10.1.2.3\"", "\"lang\":\"EN\"", "\"category\":\"camera\"", "\"defaultStates\":\"{",
                          "\"lastOnboardingTimestamp\"", "\"longitude\"", "\"latitude\"", "\"avatar\""})
        EXPECT_NE(first.find(k), std::string::npos) << k << " in " << first;
    // Nothing changed: nothing to publish.
    EXPECT_EQ(meta(&cfg, &rc), "{}");
    EXPECT_EQ(rc, -1);
    // Only the alias changed.
    ASSERT_EQ(set(R"("system":{"sys":{"dev_alias":"Gate"}})"), 0);
    EXPECT_EQ(meta(&cfg, &rc), R"({"data":{"nickname":"R2F0ZQ=="}})");
    // Without an address every build carries "ip": "".
    set_ip(0, 0, 0, 0);
    EXPECT_EQ(meta(&cfg, &rc), R"({"data":{"ip":""}})");
    EXPECT_EQ(meta(&cfg, &rc), R"({"data":{"ip":""}})");
    // UTC+8 is not 9 characters: no timeDiff.
    set_timezone("UTC+8");
    EXPECT_EQ(meta(&cfg, &rc), R"({"data":{"ip":""}})");
}

TEST_F(CloudConfigTest, MetadataFromTheCloud)
{
    // Only an offset above zero gets a plus sign, so 0 becomes "UTC-00:00". That row has to stay
    // last, because the refused offsets below are checked against the zone it leaves behind.
    const struct {
        int minutes;
        const char *tz;
    } cases[] = {{330, "UTC+05:30"}, {-330, "UTC-05:30"}, {0, "UTC-00:00"}};
    for (const auto &c : cases) {
        std::string text = R"({"timeDiff":{"value":)" + std::to_string(c.minutes) +
                           R"(},"nickname":{"value":"R2F0ZQ=="},"lang":{"value":"de"}})";
        JsoPtr data(jso_from_string(text.c_str()));
        ASSERT_EQ(setMetaDataConfig(data.get()), 0);
        SystemBasic sb{};
        ds_read(SYSTEM_BASIC_PATH, &sb, sizeof sb);
        EXPECT_STREQ(sb.timezone, c.tz);
    }
    // An offset beyond a day (the most negative integer included) is left out.
    for (const char *bad : {R"({"timeDiff":{"value":-9223372036854775808}})", R"({"timeDiff":{"value":1441}})"}) {
        JsoPtr data(jso_from_string(bad));
        // A bad offset does not fail the document: the call returns 0 and the stored zone stays.
        // 1441 is one minute more than the 1440 of a day, and the most negative 64-bit integer has
        // no positive counterpart, so a range check that negates it first would overflow.
        ASSERT_EQ(setMetaDataConfig(data.get()), 0);
        SystemBasic sb{};
        ds_read(SYSTEM_BASIC_PATH, &sb, sizeof sb);
        EXPECT_STREQ(sb.timezone, "UTC-00:00") << bad;
    }
    SystemSys sys{};
    ds_read(SYSTEM_SYS_PATH, &sys, sizeof sys);
    EXPECT_STREQ(sys.dev_alias, "Gate");
    EXPECT_EQ(raw("/audio_config/language_info", 4)[0], 1);
}

TEST_F(CloudConfigTest, ShadowReportsChangesAndRefusesSchedule)
{
    CloudShadowCache cache;
    // The cache is declared without initial values, so the reset has to come before its first use.
    // From then on it holds what was last reported.
    cloud_shadow_cache_reset(&cache);
    // Fixes the motion state, which is kept outside the cache, so that the first report is known
    // to contain "detected":false.
    setDetectedValue(0);
    ASSERT_EQ(set(R"("image":{"common":{"inf_type":"auto"}},"lens_mask":{"lens_mask_info":{"enabled":"off"}})"), 0);
    int rc = 1;
    EXPECT_EQ(shadow(&cache, &rc), R"({"dayNightMode":"auto","lensMask":"off","detected":false})");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(shadow(&cache, &rc), "{}");
    EXPECT_EQ(rc, -1);
    ASSERT_EQ(set(R"("image":{"common":{"inf_type":"on"}})"), 0);
    // The stored "on" is reported as "night", and the two unchanged members are left out.
    EXPECT_EQ(shadow(&cache, &rc), R"({"dayNightMode":"night"})");
    ASSERT_EQ(set(R"("image":{"common":{"inf_type":"schedule"}})"), 0);
    shadow(&cache, &rc);
    // The mode did change, from "on" to "schedule", yet the code is the same -1 as for nothing to
    // report.
    EXPECT_EQ(rc, -1);

    // The desired state from the cloud.
    JsoPtr desired(jso_from_string(R"({"dayNightMode":"day"})"));
    ASSERT_EQ(setDevShadowConfig(desired.get()), 0);
    ImageCommon ic{};
    ds_read("/image/common", &ic, sizeof ic);
    EXPECT_EQ(ic.inf_type, 0u);
    JsoPtr bad(jso_from_string(R"({"lensMask":"maybe"})"));
    // An unknown value for a known key fails the call, unlike the out-of-range offset in the
    // metadata, which is skipped.
    EXPECT_EQ(setDevShadowConfig(bad.get()), -1);
}

TEST_F(CloudConfigTest, ComponentDocument)
{
    // The text is allocated for the caller, who must free it, so it is copied into a string before
    // the checks.
    char *text = getAppComponent();
    ASSERT_NE(text, nullptr);
    std::string s = text;
    free(text);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. Components later in the list can change without breaking it.
    EXPECT_EQ(s.rfind(R"({"component_list":[{"id":"msgPush","ver_code":1},)", 0), 0u) << s;
}

} // namespace
