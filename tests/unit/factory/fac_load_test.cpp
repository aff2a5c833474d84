// The factory record loaded into the store at start, and the
// "device_info" actions over it: what they answer in and outside factory
// mode, and the Frustration-Free Setup files.
#include "models_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/facinfo/facinfo.h"
#include "core/flash/flash.h"
#include "core/models/models.h"
#include "devmgmt/factory/fac_fields.h"
#include "devmgmt/factory/mactool_module.h"

namespace {

class FacLoadTest : public ModelsTest {
protected:
    void SetUp() override
    {
        ModelsTest::SetUp();
        fac_fields_reset_flags();
        mactool_register_actions();
    }
    void factory(bool on)
    {
        ZtManageFactoryMode fm{on ? 1u : 0u};
        ASSERT_NE(ds_write(ZT_MANAGE_FACTORY_MODE_PATH, &fm, sizeof fm), 0);
    }
    std::string file(const std::string &abs) const
    {
        std::ifstream f(root_ + abs, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
};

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

TEST_F(FacLoadTest, FactoryRecordFillsTheMirror)
{
    auto rec = facinfo_record(R"({"mac":"10-20-30-40-50-60","devId":"ABCDEF0123","QRCode":"QR-77","region":"US",)"
                              R"("lensName":"wide","oemId":"OEM1"})");
    ASSERT_EQ(flash_write_factory_info(rec.data(), static_cast<uint32_t>(rec.size())), 0);
    ASSERT_EQ(factory_info_init(), 0);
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

TEST_F(FacLoadTest, InvalidFactoryRecordKeepsDefaults)
{
    ZtManageInfo before, after;
    ASSERT_NE(ds_read(ZT_MANAGE_INFO_PATH, &before, sizeof before), 0);
    // An erased partition, then a record whose digest does not match.
    EXPECT_EQ(factory_info_init(), 0);
    auto rec = facinfo_record(R"({"mac":"10-20-30-40-50-60"})");
    rec[9] ^= 1;
    ASSERT_EQ(flash_write_factory_info(rec.data(), static_cast<uint32_t>(rec.size())), 0);
    EXPECT_EQ(factory_info_init(), 0);
    ASSERT_NE(ds_read(ZT_MANAGE_INFO_PATH, &after, sizeof after), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

TEST_F(FacLoadTest, BlankFactoryMacKeepsTheDefaultMac)
{
    auto rec = facinfo_record(R"({"mac":"FF-FF-FF-FF-FF-FF","devId":"D2"})");
    ASSERT_EQ(flash_write_factory_info(rec.data(), static_cast<uint32_t>(rec.size())), 0);
    ASSERT_EQ(factory_info_init(), 0);
    ZtManageInfo info;
    ASSERT_NE(ds_read(ZT_MANAGE_INFO_PATH, &info, sizeof info), 0);
    const uint8_t def[6] = {0x02, 0x4F, 0x52, 0x56, 0x41, 0x01};
    EXPECT_EQ(std::memcmp(info.mac, def, 6), 0);
    EXPECT_STREQ(info.dev_id, "D2");
}

// A factory partition that takes no write (a worn-out flash): the rebuild
// fails to read back, and the device starts on instead of restarting for
// ever. The check runs in a child: a simulated restart ends the process
// that makes it, with status 0.
TEST_F(FacLoadTest, FailingFlashIsNotRebuiltIntoARestartLoop)
{
    std::filesystem::create_directories(root_ + "/dev/flash");
    std::filesystem::remove(root_ + "/dev/flash/part1.bin");
    std::filesystem::create_symlink("/dev/full", root_ + "/dev/flash/part1.bin");
    flash_size_cache_reset();
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(check_factory_info_integrity() == -1 ? 42 : 43);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42) << "86: the device restarted";
    EXPECT_FALSE(std::filesystem::exists(root_ + "/tmp/.orva_reboot"));
}

TEST_F(FacLoadTest, EmptyDeviceIdEntersFactoryMode)
{
    auto rec = facinfo_record(R"({"mac":"10-20-30-40-50-60","devId":""})");
    ASSERT_EQ(flash_write_factory_info(rec.data(), static_cast<uint32_t>(rec.size())), 0);
    ASSERT_EQ(factory_info_init(), 0);
    ZtManageFactoryMode fm{};
    ASSERT_NE(ds_read(ZT_MANAGE_FACTORY_MODE_PATH, &fm, sizeof fm), 0);
    EXPECT_EQ(fm.enabled, 1u);
}

TEST_F(FacLoadTest, OutsideFactoryModeNothingIsReadOrWritten)
{
    factory(false);
    for (const char *req : {R"({"method":"do","device_info":{"get_info":{"infoMask":1}}})",
                            R"({"method":"do","device_info":{"set_info":{"type":2,"data":"12345670"}}})",
                            R"({"method":"do","device_info":{"get_ffs":{}}})",
                            R"({"method":"do","device_info":{"set_ffs":{"type":15,"data":"123456789"}}})"})
        EXPECT_EQ(code(DS_RIGHTS_ROOT, req), -40104) << req;
    char pin[9] = {0};
    EXPECT_NE(zmp_read_flash(pin, sizeof pin, "pin:"), 0) << "nothing was written";
    // Root only, in factory mode too.
    factory(true);
    EXPECT_EQ(code(DS_RIGHTS_ADMIN, R"({"method":"do","device_info":{"get_info":{"infoMask":1}}})"), -40107);
}

TEST_F(FacLoadTest, GetInfoMask)
{
    factory(true);
    EXPECT_EQ(run(DS_RIGHTS_ROOT, R"({"method":"do","device_info":{"get_info":{"infoMask":1}}})"),
              R"({"mac":"02-4F-52-56-41-01","error_code":0})");
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","device_info":{"get_info":{"infoMask":1048576}}})"), -40209)
        << "only bit 20";
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","device_info":{"get_info":{"infoMask":0}}})"), -40209);
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","device_info":{"get_info":{}}})"), -40209);
    std::string a = run(DS_RIGHTS_ROOT, R"({"method":"do","device_info":{"get_info":{"infoMask":"4098"}}})");
    EXPECT_NE(a.find(R"("pin":"49205038")"), std::string::npos) << a;
    EXPECT_NE(a.find(R"("region":"EU")"), std::string::npos) << a;
    EXPECT_EQ(a.find(R"("mac")"), std::string::npos) << a;
}

TEST_F(FacLoadTest, SetInfoWritesTheRecord)
{
    factory(true);
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","device_info":{"set_info":{"type":2,"data":"12345670"}}})"), 0);
    char pin[9] = {0};
    ASSERT_EQ(zmp_read_flash(pin, sizeof pin, "pin:"), 0);
    EXPECT_STREQ(pin, "12345670");
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","device_info":{"set_info":{"type":2,"data":"12345670"}}})"),
              -40101) << "once per boot";
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","device_info":{"set_info":{"type":5,"data":"x"}}})"), -40101);
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","device_info":{"set_info":{"data":"x"}}})"), -40209);
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","device_info":{"set_info":{"type":3}}})"), -40209);
    EXPECT_EQ(count_logs("12345670"), 0) << "the PIN is never logged";
}

TEST_F(FacLoadTest, FfsItemsAndFiles)
{
    factory(true);
    const std::string key = "-----BEGIN EC PRIVATE KEY-----SECRET-----END EC PRIVATE KEY-----";
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","device_info":{"set_ffs":{"type":15,"data":"123456789"}}})"), 0);
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","device_info":{"set_ffs":{"type":17,"data":")" + key + R"("}}})"), 0);
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","device_info":{"set_ffs":{"type":18,"data":"CERT"}}})"), 0);
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","device_info":{"set_ffs":{"type":19,"data":"x"}}})"), -40209);
    std::string a = run(DS_RIGHTS_ROOT, R"({"method":"do","device_info":{"get_ffs":{}}})");
    EXPECT_NE(a.find(R"("ffs_pin":"123456789")"), std::string::npos) << a;
    EXPECT_NE(a.find(R"("ffs_dev_cert":"CERT")"), std::string::npos) << a;
    EXPECT_EQ(a.find("SECRET"), std::string::npos) << "the private key never leaves: " << a;

    ASSERT_EQ(factory_info_init(), 0);
    EXPECT_EQ(file(FFS_PIN_FILE), "123456789");
    EXPECT_EQ(file(FFS_KEY_FILE), key);
    EXPECT_EQ(file(FFS_CERT_FILE), "CERT");
    struct stat st;
    ASSERT_EQ(stat((root_ + FFS_KEY_FILE).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second start keeps the files as they are.
    { std::ofstream(root_ + FFS_CERT_FILE) << "KEPT"; }
    ASSERT_EQ(factory_info_init(), 0);
    EXPECT_EQ(file(FFS_CERT_FILE), "KEPT");
}

} // namespace

namespace {

// Stand-ins of the Wi-Fi tools under the root: iwconfig lists wlan0;
// wlan_operate answers efuse_get_region with REGION, get_oemid with OEM and
// records its arguments.
class RegionTest : public FacLoadTest {
protected:
    void tools(const std::string &region, const std::string &oem)
    {
        std::filesystem::create_directories(root_ + "/usr/bin");
        std::ofstream(root_ + "/usr/bin/iwconfig") << "#!/bin/sh\necho 'wlan0     IEEE 802.11bgn'\n";
        std::ofstream(root_ + "/usr/bin/wlan_operate")
            << "#!/bin/sh\necho \"$*\" >>tmp/wlan_operate.calls\n"
            << "case \"$1\" in efuse_get_region) echo " << region << ";; get_oemid) echo " << oem << ";; esac\n";
        std::filesystem::permissions(root_ + "/usr/bin/iwconfig", std::filesystem::perms::owner_all);
        std::filesystem::permissions(root_ + "/usr/bin/wlan_operate", std::filesystem::perms::owner_all);
    }
    static std::string flash(const char *token)
    {
        char buf[64] = {0};
        return zmp_read_flash(buf, sizeof buf, token) == 0 ? buf : "(none)";
    }
};

TEST_F(RegionTest, SameRegionWritesNothing)
{
    factory(true);
    tools("US", std::string(32, 'O'));
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","device_info":{"set_region_code":{"region":"US"}}})"), 0);
    EXPECT_EQ(flash("region:"), "(none)");
    EXPECT_EQ(file("/tmp/wlan_operate.calls"), "efuse_get_region\n");
    EXPECT_EQ(run(DS_RIGHTS_ROOT, R"({"method":"do","device_info":{"get_region_code":{}}})"),
              R"({"region":"US","error_code":0})");
}

TEST_F(RegionTest, NewRegionWritesRegionAndOemId)
{
    factory(true);
    std::string oem = "0123456789ABCDEF0123456789ABCDEF";
    tools("EU", oem);
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","device_info":{"set_region_code":{"region":"JP"}}})"), 0);
    EXPECT_EQ(flash("region:"), "JP");
    EXPECT_EQ(flash("oemId:"), oem);
    std::string calls = file("/tmp/wlan_operate.calls");
    EXPECT_NE(calls.find("efuse_set_region JP\n"), std::string::npos) << calls;
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","device_info":{"set_region_code":{"region":"JPN"}}})"), -40209);
    factory(false);
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","device_info":{"set_region_code":{"region":"US"}}})"), -40104);
}

TEST_F(RegionTest, DeviceNameWithTheSameOemIdWritesOnlyTheName)
{
    factory(true);
    std::string oem(32, 'Q');
    tools("EU", oem);
    ASSERT_EQ(write_oem_id(oem.c_str()), 0);
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","device_info":{"set_info":{"type":7,"data":"C300 3.0"}}})"), 0);
    EXPECT_EQ(flash("devName:"), "C300 3.0");
    EXPECT_NE(file("/tmp/wlan_operate.calls").find("get_oemid EU C300 3.0"), std::string::npos);
    // Another OEM id for the name: both in one write.
    fac_fields_reset_flags();
    tools("EU", std::string(32, 'R'));
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","device_info":{"set_info":{"type":7,"data":"C400 4.0"}}})"), 0);
    EXPECT_EQ(flash("devName:"), "C400 4.0");
    EXPECT_EQ(flash("oemId:"), std::string(32, 'R'));
}

TEST_F(RegionTest, NoWifiInterface)
{
    factory(true);
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","device_info":{"get_region_code":{}}})"), -40110);
}

} // namespace
