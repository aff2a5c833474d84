// The disk-management interface through the data store's front end: the
// rights every hook and action requires, the error answers of bad values,
// "get_format_status" by disk state and the "plan_advance" limits.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/datastore/ds.h"
#include "core/datastore/ds_config.h"
#include "core/datastore/ds_errors.h"
#include "ds_fixture.h"
#include "storage/card/stm_disk.h"
#include "storage/card/stm_disk_table.h"
#include "storage/storage_api.h"
#include "storage/storage_module.h"
#include "storage/card/stm_config.h"
#include <string.h>

namespace {

// Brings up the data store with the storage models on a copy of the test root. Requests then go
// through ds_run_text as text, and the tests look at the text of the answer.
class StorageApiTest : public DsTest {
protected:
    void SetUp() override
    {
        DsTest::SetUp();
        namespace fs = std::filesystem;
        // Needs root_ from the base set-up. Files already there are replaced; without
        // overwrite_existing the copy would throw on the first one.
        fs::copy(ORVA_TEST_SOURCE_DIR "/rootfs", root_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // The models have to be registered before ds_modeling runs, or it would not find them.
        storage_models_register();
        ASSERT_EQ(ds_modeling(), 0);
        ds_load_default_config();
        ds_init_module();
        // Modules and their controls are marked by hand instead of being started one by one.
        list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
            list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link)
                c->state = 2;
            m->started = 1;
        }
        ASSERT_EQ(create_and_init_shm(), 0);
        storage_api_start();
    }
    void TearDown() override
    {
        // Stops the interface while the shared memory still exists, then frees that, and lets the
        // base class clean up last.
        storage_api_stop();
        stm_free_shm();
        DsTest::TearDown();
    }
};

// Compares plain text, so the expected pieces depend on the order and quoting of the fields in the
// answer.
bool has(const std::string &s, const std::string &n) { return s.find(n) != std::string::npos; }

TEST_F(StorageApiTest, GuestIsRefused)
{
    const char *reqs[] = {
        R"({"method":"get","harddisk_manage":{"table":["hd_info"]}})",
        R"({"method":"do","harddisk_manage":{"format_hd":"1"}})",
        R"({"method":"do","harddisk_manage":{"get_format_status":{"disk_name":1}}})",
    };
    // The request is run a second time only when the check fails, to show the answer in the
    // message.
    for (const char *r : reqs)
        EXPECT_TRUE(has(ds_run_text(DS_RIGHTS_GUEST, r), "-40107")) << r << " " << ds_run_text(DS_RIGHTS_GUEST, r);
}

TEST_F(StorageApiTest, BadValues)
{
    // Sent with admin rights, so a refusal for lack of rights cannot hide the value error. The
    // cases are trailing text, two unusable format values, a disk that is not accepted and a
    // missing disk_name.
    const char *reqs[] = {
        R"({"method":"do","harddisk_manage":{"format_hd":"1a"}})",
        R"({"method":"do","harddisk_manage":{"format_hd":"2"}})",
        R"({"method":"do","harddisk_manage":{"format_hd":7}})",
        R"({"method":"do","harddisk_manage":{"get_format_status":{"disk_name":3}}})",
        R"({"method":"do","harddisk_manage":{"get_format_status":{}}})",
    };
    for (const char *r : reqs)
        EXPECT_TRUE(has(ds_run_text(DS_RIGHTS_ADMIN, r), "-40209")) << r << " " << ds_run_text(DS_RIGHTS_ADMIN, r);
}

TEST_F(StorageApiTest, FormatStatusByState)
{
    const char *req = R"({"method":"do","harddisk_manage":{"get_format_status":{"disk_name":1}}})";
    stm_disk *d = stm_get_disk(1);
    ASSERT_NE(d, nullptr);
    // Only the formatting row expects percent as a bare number, 65; the finished and failed states
    // carry it as a quoted string.
    struct {
        int32_t status, progress;
        const char *want;
    } cases[] = {
        {STM_DISK_OFFLINE, 0, R"("result":"failed","percent":"0")"},
        {STM_DISK_FORMATTING, 65, R"("result":"waiting","percent":65)"},
        {STM_DISK_NORMAL, 100, R"("result":"success","percent":"100")"},
        {STM_DISK_INSUFFICIENT, 0, R"("result":"failed","percent":"0")"},
    };
    for (auto &c : cases) {
        // Written straight into the disk's record, which the next request reads, so no real
        // formatting is needed.
        d->status = c.status;
        d->format_progress = c.progress;
        std::string a = ds_run_text(DS_RIGHTS_ROOT, req);
        EXPECT_TRUE(has(a, c.want)) << a;
    }
    // "plan_advance": pre_record 5..30, delay_record up to 600.
    const char *bad[] = {R"({"pre_record":"4"})", R"({"pre_record":"31"})", R"({"delay_record":"601"})",
                         R"({"pre_record":"1x"})"};
    // The numbers lie one step outside the limits: 4 and 31 around 5..30, and 601 above 600. The
    // last value starts with a digit but is no number. The limits themselves, 30 and 600, are
    // accepted below.
    for (const char *b : bad) {
        std::string r = std::string(R"({"method":"set","plan_advance":{"plan_advance":)") + b + "}}";
        EXPECT_TRUE(has(ds_run_text(DS_RIGHTS_ADMIN, r), "-40209")) << r << " " << ds_run_text(DS_RIGHTS_ADMIN, r);
    }
    std::string ok = ds_run_text(DS_RIGHTS_ADMIN,
                                 R"({"method":"set","plan_advance":{"plan_advance":{"pre_record":"30","delay_record":"600"}}})");
    EXPECT_TRUE(has(ok, R"("error_code":0)")) << ok;
    // record_time was not part of the set request, so finding 120 shows that a partial set leaves
    // the other fields alone.
    std::string got = ds_run_text(DS_RIGHTS_ADMIN, R"({"method":"get","plan_advance":{"name":["plan_advance"]}})");
    EXPECT_TRUE(has(got, R"("pre_record":"30")") && has(got, R"("delay_record":"600")") && has(got, R"("record_time":"120")")) << got;
}

TEST_F(StorageApiTest, HotPlugMatchesConfiguredDisk)
{
    // Only the whole device matches the configured disk; its partition does not.
    EXPECT_EQ(stm_disk_id_by_path("/dev/mmcblk0"), 1);
    EXPECT_EQ(stm_disk_id_by_path("/dev/mmcblk0p1"), -1);
    SdEventMsg m = {};
    m.status = 1;
    m.count = 2;
    // The matching device stands second, so a callback that looked at the first entry alone would
    // miss it.
    strcpy(m.dev[0], "/dev/sda");
    strcpy(m.dev[1], "/dev/mmcblk0");
    uint8_t buf[SD_EVENT_MSG_LEN];
    sd_event_pack(&m, buf, sizeof buf);
    EXPECT_EQ(sd_event_callback(MSG_SD_CARD_EVENT, buf, sizeof buf), 0);
    EXPECT_EQ(count_logs("[STM]found matched disk[1](/dev/mmcblk0) online(1)"), 1);
    // Now neither entry matches. That is not an error: the callback still returns 0 and only the
    // log line differs.
    strcpy(m.dev[1], "/dev/sdb");
    sd_event_pack(&m, buf, sizeof buf);
    EXPECT_EQ(sd_event_callback(MSG_SD_CARD_EVENT, buf, sizeof buf), 0);
    EXPECT_EQ(count_logs("[STM]no matched disk for this sd event(1)"), 1);
}

} // namespace
