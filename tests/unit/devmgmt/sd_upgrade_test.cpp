// The card's result: the LED drive and the manual-restart wait outside
// factory mode (the card's script is not run there), the script with fixed
// arguments on the factory line; cards after start-up and malformed events.
#include "app/models.h"
#include "devmgmt/sd_upgrade.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "core/datastore/ds.h"
#include "core/datastore/ds_config.h"
#include "core/flash/flash.h"
#include "core/models/models.h"
#include "devmgmt/upgrade.h"
#include "ds_fixture.h"
#include "platform/msg.h"
#include "storage/storage_module.h"

namespace {

namespace fs = std::filesystem;
std::vector<std::vector<uint8_t>> g_drives;
std::vector<int> g_waits;

int on_drive(uint32_t, const void *d, uint32_t n)
{
    auto p = static_cast<const uint8_t *>(d);
    g_drives.emplace_back(p, p + n);
    return 0;
}

class SdUpgradeTest : public DsTest {
protected:
    void SetUp() override
    {
        DsTest::SetUp();
        fs::copy(ORVA_TEST_SOURCE_DIR "/rootfs", root_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        flash_size_cache_reset();
        orva_models_register();
        ASSERT_EQ(ds_modeling(), 0);
        ds_load_default_config();
        g_drives.clear();
        g_waits.clear();
        sd_upgrade_set_wait_hook([](int ok) { g_waits.push_back(ok); });
        ASSERT_EQ(sd_upgrade_init(), 0);
        msg_attach_handler(MSG_LED_DRIVE, on_drive);
    }
    void TearDown() override
    {
        msg_detach_handler(MSG_LED_DRIVE, on_drive);
        msg_detach_handler(MSG_FW_UPGRADE_RESULT, sd_upgrade_res_cb);
        msg_detach_handler(0x7001, sd_fw_ready_cb);
        msg_detach_handler(MSG_PROCESS_STATE, upgrade_main_pinfo_cb_sd);
        sd_upgrade_set_wait_hook(nullptr);
        flash_size_cache_reset();
        DsTest::TearDown();
    }
    // The SD request id of an upgrade started from a card: read from the
    // 0x5012 the card path sends (none here: the id is the one in 147).
    static std::vector<uint8_t> result(uint32_t type, uint32_t id, int32_t r)
    {
        std::vector<uint8_t> m(12);
        std::memcpy(&m[0], &type, 4);
        std::memcpy(&m[4], &id, 4);
        std::memcpy(&m[8], &r, 4);
        return m;
    }
    void script(const std::string &body)
    {
        fs::create_directories(root_ + "/tmp/sdcard");
        std::ofstream(root_ + "/tmp/sdcard/factory_script.sh") << body;
        chmod((root_ + "/tmp/sdcard/factory_script.sh").c_str(), 0755);
    }
};

TEST_F(SdUpgradeTest, EventsThatStartNothing)
{
    SdEventMsg ev{};
    EXPECT_EQ(sd_fw_ready_cb(0x7001, nullptr, 0), -1);
    EXPECT_EQ(sd_fw_ready_cb(0x7001, &ev, sizeof ev), 0);   // removed
    EXPECT_EQ(count_logs("[UPGRADE]SD out"), 1);
    ev.status = 1;
    ev.count = 5;
    EXPECT_EQ(sd_fw_ready_cb(0x7001, &ev, sizeof ev), -1);
    EXPECT_EQ(count_logs("[UPGRADE]invalid sd_event dms message"), 1);
    // After the process's own start-done report the card is ignored.
    uint8_t st[68] = {};
    std::strcpy(reinterpret_cast<char *>(st), "ORVA_START_DONE");
    EXPECT_EQ(upgrade_main_pinfo_cb_sd(38, st, 67), -1);
    st[64] = 42;
    EXPECT_EQ(upgrade_main_pinfo_cb_sd(38, st, sizeof st), 0);
    ev.count = 1;
    std::strcpy(ev.dev[0], "/dev/mmcblk0p1");
    EXPECT_EQ(sd_fw_ready_cb(0x7001, &ev, sizeof ev), 0);
    EXPECT_EQ(count_logs("[UPGRADE]main already start, exit sd auto upgrade"), 1);
}

TEST_F(SdUpgradeTest, ResultLedsAndTheCardScript)
{
    // Only a result of the card's own request counts: none was made.
    std::vector<uint8_t> m = result(0, 0, 0);
    EXPECT_EQ(sd_upgrade_res_cb(147, m.data(), 12), 0);
    EXPECT_EQ(sd_upgrade_res_cb(147, m.data(), 11), -1);
    run_for(50);
    EXPECT_TRUE(g_drives.empty());
    EXPECT_TRUE(g_waits.empty());

    sd_upgrade_set_request_id(77);
    // Outside factory mode a script on the card is not run: the LED path.
    script("#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/../script.args\"\n");
    struct Case {
        int32_t r;
        std::vector<uint8_t> drive;
    } cases[] = {
        {0, {0x3d, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x82, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}},
        {-50910, {0x3c, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        g_drives.clear();
        g_waits.clear();
        m = result(0, 77, c.r);
        EXPECT_EQ(sd_upgrade_res_cb(147, m.data(), 12), 0);
        run_for(50);
        ASSERT_EQ(g_drives.size(), 1u);
        EXPECT_EQ(g_drives[0], c.drive);
        EXPECT_EQ(g_waits, std::vector<int>{c.r == 0});
    }
    EXPECT_FALSE(fs::exists(root_ + "/tmp/script.args"));
    EXPECT_EQ(count_logs("not run outside factory mode"), 2);
    // On the factory line it runs with its two fixed arguments.
    ZtManageFactoryMode fm{1};
    ASSERT_EQ(ds_write(ZT_MANAGE_FACTORY_MODE_PATH, &fm, sizeof fm), int(sizeof fm));
    g_drives.clear();
    g_waits.clear();
    m = result(0, 77, -1);
    EXPECT_EQ(sd_upgrade_res_cb(147, m.data(), 12), 0);
    run_for(50);
    std::ifstream f(root_ + "/tmp/script.args");
    std::string args((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(args, "fw_upgrade fail\n");
    EXPECT_TRUE(g_drives.empty());
    EXPECT_TRUE(g_waits.empty());
}

} // namespace
