// Defaults of the root file system, preallocated lists, and the factory
// information copied in at start.
#include "models_fixture.h"

#include <cstring>

#include "core/facinfo/facinfo.h"
#include "core/flash/flash.h"
#include "devmgmt/devmgmt_interim.h"

namespace {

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
    EXPECT_EQ(gpio.lens_mask_gpio, static_cast<uint32_t>(GPIO_NONE));
}

class NoDefaults : public ModelsTest {
protected:
    void SetUp() override
    {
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
        EXPECT_EQ(ds_read(("/gpio/gpio_led_" + std::to_string(n)).c_str(), &led, sizeof led), static_cast<int>(sizeof led));
        EXPECT_EQ(ds_read(("/detection_capability/detection_mutex_list_" + std::to_string(n)).c_str(), &e, sizeof e),
                  static_cast<int>(sizeof e));
    }
    GpioLed led;
    EXPECT_EQ(ds_read("/gpio/gpio_led_5", &led, sizeof led), 0);
    uint8_t label[112];
    EXPECT_EQ(ds_read("/OSD/label_info_10", label, sizeof label), 112);
}

std::vector<uint8_t> facinfo_record(const std::string &text)
{
    std::vector<uint8_t> rec(0x10000, 0);
    std::memcpy(rec.data(), FACINFO_MAGIC, 4);
    rec[4] = static_cast<uint8_t>((text.size() + 1) >> 8);
    rec[5] = static_cast<uint8_t>(text.size() + 1);
    std::memcpy(&rec[8], text.data(), text.size());
    facinfo_md5(&rec[8 + text.size() + 1], &rec[8], text.size() + 1);
    return rec;
}

TEST_F(ModelsTest, FactoryRecordFillsTheMirror)
{
    auto rec = facinfo_record(R"({"mac":"10-20-30-40-50-60","devId":"ABCDEF0123","QRCode":"QR-77","region":"US",)"
                              R"("lensName":"wide","oemId":"OEM1"})");
    ASSERT_EQ(flash_write_factory_info(rec.data(), static_cast<uint32_t>(rec.size())), 0);
    ASSERT_EQ(factory_info_load(), 0);
    ZtManageInfo info;
    ASSERT_NE(ds_read(ZT_MANAGE_INFO_PATH, &info, sizeof info), 0);
    const uint8_t mac[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    EXPECT_EQ(std::memcmp(info.mac, mac, 6), 0);
    EXPECT_STREQ(info.dev_id, "ABCDEF0123");
    EXPECT_STREQ(info.region, "US");
    EXPECT_STREQ(info.lens_name, "wide");
    EXPECT_STREQ(info.oem_id, "OEM1");
    EXPECT_STREQ(info.pin, "49205038") << "a value the record lacks keeps its default";
    DeviceBasicInfo basic;
    ASSERT_NE(ds_read(DEVICE_INFO_BASIC_PATH, &basic, sizeof basic), 0);
    EXPECT_EQ(std::memcmp(basic.mac, mac, 6), 0);
    EXPECT_STREQ(basic.barcode, "QR-77");
}

TEST_F(ModelsTest, InvalidFactoryRecordKeepsDefaults)
{
    ZtManageInfo before, after;
    ASSERT_NE(ds_read(ZT_MANAGE_INFO_PATH, &before, sizeof before), 0);
    // An erased partition, then a record whose digest does not match.
    EXPECT_EQ(factory_info_load(), 1);
    auto rec = facinfo_record(R"({"mac":"10-20-30-40-50-60"})");
    rec[9] ^= 1;
    ASSERT_EQ(flash_write_factory_info(rec.data(), static_cast<uint32_t>(rec.size())), 0);
    EXPECT_EQ(factory_info_load(), 1);
    ASSERT_NE(ds_read(ZT_MANAGE_INFO_PATH, &after, sizeof after), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

TEST_F(ModelsTest, BlankFactoryMacKeepsTheDefaultMac)
{
    auto rec = facinfo_record(R"({"mac":"FF-FF-FF-FF-FF-FF","devId":"D2"})");
    ASSERT_EQ(flash_write_factory_info(rec.data(), static_cast<uint32_t>(rec.size())), 0);
    ASSERT_EQ(factory_info_load(), 0);
    ZtManageInfo info;
    ASSERT_NE(ds_read(ZT_MANAGE_INFO_PATH, &info, sizeof info), 0);
    const uint8_t def[6] = {0x02, 0x4F, 0x52, 0x56, 0x41, 0x01};
    EXPECT_EQ(std::memcmp(info.mac, def, 6), 0);
    EXPECT_STREQ(info.dev_id, "D2");
}

} // namespace
