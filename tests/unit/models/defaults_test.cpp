// Defaults of the root file system and preallocated lists (the factory
// information copied in at start: tests/unit/factory).
#include "models_fixture.h"

#include <cstring>


namespace {

// Compares the whole answer text, so the order of the keys, the quoted numbers (features is "1",
// not 1) and the closing error_code all count. A new or moved field in basic_info has to be
// entered here too.
TEST_F(ModelsTest, BasicInfoDefaults)
{
    EXPECT_EQ(run(DS_RIGHTS_ROOT, R"({"method":"get","device_info":{"name":"basic_info"}})"),
              R"({"device_info":{"basic_info":{"features":"1","mobile_access":"0","mac":"02-4F-52-56-41-01",)"
              R"("device_alias":"C100","device_name":"C100 1.0","device_info":"C100 1.0 Wi-Fi IP Camera",)"
              R"("sw_version":"1.0.0 Build 240101 Rel.1","hw_version":"1.0","device_model":"C100",)"
              R"("device_type":"VIDEO.IPCAMERA","barcode":"0000000000"}},"error_code":0})");
}

TEST_F(ModelsTest, CapabilityAndAccountDefaults)
{
    FunctionModuleSpec spec;
    // ds_read returns the number of bytes read and 0 when there is nothing to read. The ASSERT
    // stops the test there, because spec is not initialised and the checks below would read
    // garbage.
    ASSERT_NE(ds_read(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec), 0);
    EXPECT_STREQ(spec.multi_user, "0");
    EXPECT_STREQ(spec.auth_encrypt, "1");
    EXPECT_STREQ(spec.network[0], "ethernet");
    EXPECT_STREQ(spec.network[1], "wifi");
    EXPECT_EQ(spec.stream_max_sessions, 10u);
    AudioDeviceMicrophone mic;
    ASSERT_NE(ds_read(AUDIO_MIC_CAPABILITY_PATH, &mic, sizeof mic), 0);
    EXPECT_STREQ(mic.encode_type[0], "G711alaw");
    EXPECT_STREQ(mic.sampling_rate[0], "8");
    EXPECT_STREQ(mic.channels, "1");
    UserAccount root;
    ASSERT_NE(ds_read(USER_ROOT_PATH, &root, sizeof root), 0);
    EXPECT_STREQ(root.username, "admin");
    ThirdAccount third;
    ASSERT_NE(ds_read(USER_THIRD_ACCOUNT_PATH, &third, sizeof third), 0);
    EXPECT_STREQ(third.username, "---");
    EXPECT_EQ(third.enabled, 0u);
    GpioCfg gpio;
    ASSERT_NE(ds_read(GPIO_CFG_PATH, &gpio, sizeof gpio), 0);
    EXPECT_EQ(gpio.reset_gpio, 62u);
    // The cast brings GPIO_NONE to the unsigned type of the field, so both sides compare as the
    // same 32-bit pattern.
    EXPECT_EQ(gpio.lens_mask_gpio, static_cast<uint32_t>(GPIO_NONE));
}

class NoDefaults : public ModelsTest {
protected:
    void SetUp() override
    {
        // Must come before the base SetUp, which looks at the flag once while it builds the store;
        // setting it later has no effect.
        load_defaults_ = false;
        ModelsTest::SetUp();
    }
};

// The preallocated lists exist before any configuration is loaded.
TEST_F(NoDefaults, PreallocatedListsExist)
{
    for (int n = 1; n <= 4; n++) {
        GpioLed led;
        DetectionMutexEntry e;
        // The full size must come back even though no default was loaded, so a bare list entry is
        // readable at its complete length.
        EXPECT_EQ(ds_read(("/gpio/gpio_led_" + std::to_string(n)).c_str(), &led, sizeof led), static_cast<int>(sizeof led));
        EXPECT_EQ(ds_read(("/detection_capability/detection_mutex_list_" + std::to_string(n)).c_str(), &e, sizeof e),
                  static_cast<int>(sizeof e));
    }
    GpioLed led;
    // One past the last LED entry: the list ends at 4, and a path that was not preallocated reads
    // as 0 bytes.
    EXPECT_EQ(ds_read("/gpio/gpio_led_5", &led, sizeof led), 0);
    uint8_t label[112];
    EXPECT_EQ(ds_read("/OSD/label_info_10", label, sizeof label), 112);
}

} // namespace
