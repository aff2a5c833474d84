// The `wlan` check through the JSON front end on the product's defaults:
// what would break the daemons' files is refused, sound settings pass, and
// a refused set leaves the stored section as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "app/models.h"
#include "core/datastore/ds_config.h"
#include "core/datastore/ds_request.h"
#include "core/flash/flash.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "ds_fixture.h"
#include "network/wlan/wlan_models.h"
#include "platform/jso.h"
#include "platform/msg.h"

namespace {

// Each test starts from a datastore built fresh from the source tree's root file system and the
// registered models' defaults. code() then sends one set request through the JSON front end, and
// the tests read the stored sections back with ds_read.
class WlanModel : public DsTest {
protected:
    void SetUp() override
    {
        DsTest::SetUp();
        namespace fs = std::filesystem;
        // root_ belongs to the base fixture, so DsTest::SetUp has to run before this copy. Files
        // already there are overwritten.
        fs::copy(ORVA_TEST_SOURCE_DIR "/rootfs", root_,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        flash_size_cache_reset();
        // The order matters: models are registered, then modeled, then filled with defaults, and
        // only then are the modules initialised whose list the loop below walks.
        orva_models_register();
        ASSERT_EQ(ds_modeling(), 0);
        ds_load_default_config();
        ds_init_module();
        // Modules are marked as running by hand, each control in state 2 and started at 1, so no
        // module's start code is run by this loop.
        list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
            list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link)
                c->state = 2;
            m->started = 1;
        }
    }
    void TearDown() override
    {
        flash_size_cache_reset();
        DsTest::TearDown();
    }
    int code(const std::string &body)
    {
        // The body is a fragment without outer braces. With "wlan":{"ap0":{}} the request becomes
        // {"method":"set","wlan":{"ap0":{}}}.
        std::string answer = ds_run_text(DS_RIGHTS_ROOT, R"({"method":"set",)" + body + "}");
        JsoPtr obj(jso_from_string(answer.c_str()));
        // An answer that is not JSON leaves this 1, which equals neither 0 nor -40209. ADD_FAILURE
        // marks the test as failed but does not stop it.
        int64_t c = 1;
        if (!obj || jso_obj_get_int(obj.get(), "error_code", &c) != 0)
            ADD_FAILURE() << "no error_code in " << answer;
        return static_cast<int>(c);
    }
};

struct SetCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    const char *body;
    int code;
};

// The access point's WPA keys are tried at the edges: 5 characters fail, 8 and 63 pass, and 64
// pass only if all are hex digits, so a final g is refused. The bodies are raw strings, so \n
// reaches the JSON parser as an escape and becomes a real newline there.
const SetCase k_sets[] = {
    {"ap_short_key", R"("wlan":{"ap0":{"security":"psk2","key":"abc12"}})", -40209},
    {"ap_key_8", R"("wlan":{"ap0":{"security":"psk2","key":"abcdefgh"}})", 0},
    {"ap_key_63", R"("wlan":{"ap0":{"security":"psk","key":"123456789012345678901234567890123456789012345678901234567890123"}})", 0},
    {"ap_key_64_hex", R"("wlan":{"ap0":{"security":"psk2","key":"0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef"}})", 0},
    {"ap_key_64_not_hex", R"("wlan":{"ap0":{"security":"psk2","key":"0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdeg"}})", -40209},
    {"ap_wpa_needs_key", R"("wlan":{"ap0":{"security":"wpa2","key":""}})", -40209},
    {"ap_open_no_key", R"("wlan":{"ap0":{"security":"none","key":""}})", 0},
    {"ap_ssid_newline", R"("wlan":{"ap0":{"ssid":"Cam\nchannel=1"}})", -40209},
    {"ap_ssid_tab", R"("wlan":{"ap0":{"ssid":"Cam\tx"}})", -40209},
    {"ap_ssid_utf8", R"("wlan":{"ap0":{"ssid":"Caf\u00e9 cam"}})", 0},
    {"ap_key_newline", R"("wlan":{"ap0":{"security":"psk2","key":"abcdefgh\nx=1"}})", -40209},
    {"sta_key_newline", R"("wlan":{"sta0":{"key":"pass\nword1"}})", -40209},
    {"sta_ssid_del", R"("wlan":{"sta0":{"ssid":"Home\u007fNet"}})", -40209},
    {"sta_short_key_allowed", R"("wlan":{"sta0":{"security":"wep","key":"abcde"}})", 0},
    {"sta_fine", R"("wlan":{"sta0":{"ssid":"HomeNet","security":"psk2","key":"password123"}})", 0},
};

class WlanSets : public WlanModel, public ::testing::WithParamInterface<SetCase> {};

TEST_P(WlanSets, Code)
{
    EXPECT_EQ(code(GetParam().body), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Table, WlanSets, ::testing::ValuesIn(k_sets),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(WlanModel, DefaultsAreANewCamera)
{
    WlanAp ap{};
    WlanSta sta{};
    WlanDhcpsDef d{};
    // Comparing the returned length with the struct's size also catches a model whose section
    // differs in size from the C struct.
    ASSERT_EQ(ds_read("/wlan/ap0", &ap, sizeof ap), (int)sizeof ap);
    ASSERT_EQ(ds_read("/wlan/sta0", &sta, sizeof sta), (int)sizeof sta);
    ASSERT_EQ(ds_read(WLAN_DHCPS_DEF_PATH, &d, sizeof d), (int)sizeof d);
    EXPECT_EQ(ap.on_boot, 1u);
    EXPECT_EQ(std::strlen(ap.region), 2u);
    EXPECT_EQ(sta.on_boot, 1u);
    EXPECT_EQ(sta.connect_onboot, 0u);
    EXPECT_STREQ(sta.ssid, "");
    EXPECT_STREQ(d.dev_name, "wlan1");
    // Addresses are stored as four bytes in written order, 192 first. The camera names itself as
    // DNS server too, so pri_dns equals the gateway.
    const uint8_t gw[4] = {192, 168, 191, 1}, mask[4] = {255, 255, 255, 0};
    EXPECT_EQ(std::memcmp(d.gateway, gw, 4), 0);
    EXPECT_EQ(std::memcmp(d.netmask, mask, 4), 0);
    EXPECT_EQ(std::memcmp(d.pri_dns, gw, 4), 0);
}

TEST_F(WlanModel, RefusedSetKeepsTheSection)
{
    // This must succeed first, so that the stored key and security are known. The next set carries
    // no security, which leaves psk2 as the stored value.
    ASSERT_EQ(code(R"("wlan":{"ap0":{"security":"psk2","key":"goodpassword"}})"), 0);
    ASSERT_EQ(code(R"("wlan":{"ap0":{"key":"abc12","ssid":"New"}})"), -40209);
    WlanAp ap{};
    ASSERT_GT(ds_read("/wlan/ap0", &ap, sizeof ap), 0);
    EXPECT_STREQ(ap.key, "goodpassword");
    // 3 is the stored number for the text psk2.
    EXPECT_EQ(ap.security, 3u);
}

TEST_F(WlanModel, DiagnoseCodesByName)
{
    // JSON carries the name, the section the number: password_error is read back as 2.
    ASSERT_EQ(code(R"("wlan":{"diagnose":{"error_code":"password_error"}})"), 0);
    WlanDiagnose d{};
    ASSERT_GT(ds_read(WLAN_DIAGNOSE_PATH, &d, sizeof d), 0);
    EXPECT_EQ(d.error_code, 2u);
}

} // namespace
