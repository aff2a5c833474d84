// The timed reboot and the automatic-upgrade window on an injected camera
// clock and injected timers: the delays, the reboot itself, postponement
// for busy streams, the download poll and its give-up, the forced image.
#include <cstring>

#include "cloud/cloud_upgrade.h"
#include "devmgmt/devmgmt_models.h"
#include "platform/orva_time.h"
#include "system_fixture.h"

namespace {

class ScheduleTest : public SystemTest {
protected:
    void reboot_rec(uint32_t enabled, const char *day, const char *time, uint32_t range, uint32_t last)
    {
        TimingReboot r{};
        r.enabled = enabled;
        std::strncpy(r.day, day, sizeof r.day - 1);
        std::strncpy(r.time, time, sizeof r.time - 1);
        r.random_range = range;
        r.last_reboot_time = last;
        ASSERT_NE(ds_write("/timing_reboot/reboot", &r, sizeof r), 0);
    }
    void upgrade_rec(uint32_t enabled, const char *time, uint32_t range)
    {
        AutoUpgradeCommon c{};
        c.enabled = enabled;
        std::strncpy(c.time, time, sizeof c.time - 1);
        c.random_range = range;
        ASSERT_NE(ds_write("/auto_upgrade/common", &c, sizeof c), 0);
    }
    TimingReboot stored_reboot()
    {
        TimingReboot r{};
        ds_read("/timing_reboot/reboot", &r, sizeof r);
        return r;
    }
    system_schedule_state state()
    {
        system_schedule_state st;
        system_schedule_get_state(&st);
        return st;
    }
    // Milliseconds of the timer of this id, or -1.
    int64_t ms_of(int id) const
    {
        const FakeTimer *t = timer(id);
        return t ? static_cast<int64_t>(t->ms) : -1;
    }
    void connected(uint32_t streams)
    {
        uint32_t count[5] = {streams, 0, 0, 0, 0};
        ds_write("/connection_count/count", count, sizeof count);
        CloudClientInfo ci{};
        ci.connect_status = 1;
        ds_write(CLOUD_CLIENT_INFO_PATH, &ci, sizeof ci);
    }
    void offer(uint32_t type, const char *url)
    {
        CloudUpgradeInfo u{};
        u.type = type;
        std::strncpy(u.download_url, url, sizeof u.download_url - 1);
        ds_write(CLOUD_UPGRADE_INFO_PATH, &u, sizeof u);
    }
};

TEST_F(ScheduleTest, TimedRebootDelaysOnTheCameraClock)
{
    // The camera clock: Wednesday (3) 12:00:00.
    struct Case {
        const char *day;
        const char *time;
        int64_t delay;
    } cases[] = {
        {"0", "13:00:00", 3600},
        {"0", "11:00:00", 86400 - 3600},           // past today: tomorrow
        {"0", "12:00:00", 0},                      // due now
        {"3", "11:00:00", 7 * 86400 - 3600},       // this weekday, past: next week
        {"5", "12:00:00", 2 * 86400},
        {"7", "00:00:00", 4 * 86400 - 43200},      // Sunday counts as 7
        {"1", "12:00:00", 5 * 86400},              // Monday: next week
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.day << " " << c.time);
        reboot_rec(1, c.day, c.time, 0, 0);
        ASSERT_EQ(set_timing_reboot(), 0);
        EXPECT_EQ(ms_of(state().timing_timer), c.delay * 1000);
    }
    // The zone is the camera's: two hours east makes 13:00 local an hour ago.
    orva_set_tz_offset(2 * 3600);
    reboot_rec(1, "0", "13:00:00", 0, 0);
    ASSERT_EQ(set_timing_reboot(), 0);
    EXPECT_EQ(ms_of(state().timing_timer), (86400 - 3600) * 1000);
    orva_set_tz_offset(0);
    // Off: no timer.
    reboot_rec(0, "0", "13:00:00", 0, 0);
    EXPECT_EQ(set_timing_reboot(), 0);
    EXPECT_EQ(state().timing_timer, -1);
    // Invalid stored values leave it unarmed.
    reboot_rec(1, "9", "13:00:00", 0, 0);
    EXPECT_EQ(set_timing_reboot(), -1);
    reboot_rec(1, "0", "13:00", 0, 0);
    EXPECT_EQ(set_timing_reboot(), -1);
    EXPECT_EQ(state().timing_timer, -1);
}

TEST_F(ScheduleTest, RandomDelayAndRecentRebootPostponement)
{
    // A range gives an offset within it, drawn once per range.
    reboot_rec(1, "0", "13:00:00", 60, 0);
    ASSERT_EQ(set_timing_reboot(), 0);
    system_schedule_state st = state();
    EXPECT_GE(st.reboot_offset, 1u);
    EXPECT_LE(st.reboot_offset, 3600u);
    EXPECT_EQ(ms_of(st.timing_timer), (3600 + st.reboot_offset) * 1000LL);
    uint32_t offset = st.reboot_offset;
    // A reboot within the range's minutes: one day later, same offset.
    reboot_rec(1, "0", "13:00:00", 60, static_cast<uint32_t>(g_world.wall - 100));
    ASSERT_EQ(set_timing_reboot(), 0);
    EXPECT_EQ(state().reboot_offset, offset);
    EXPECT_EQ(ms_of(state().timing_timer), (3600 + 86400 + offset) * 1000LL);
    // A range of 1441 gives no offset, but the remembered range still holds
    // the recent reboot back.
    reboot_rec(1, "0", "13:00:00", 1441, static_cast<uint32_t>(g_world.wall - 100));
    ASSERT_EQ(set_timing_reboot(), 0);
    EXPECT_EQ(ms_of(state().timing_timer), (3600 + 86400) * 1000LL);
}

TEST_F(ScheduleTest, TheTimedRebootWaitsThreeSecondsAndSavesItsTime)
{
    reboot_rec(1, "0", "12:00:00", 0, 0);
    ASSERT_EQ(set_timing_reboot(), 0);
    fire(state().timing_timer);
    EXPECT_EQ(g_world.sleeps, std::vector<unsigned>{3});
    ASSERT_EQ(g_world.commands.size(), 2u);   // the LED driver line, then the reboot
    EXPECT_EQ(g_world.commands.back(), "reboot");
    EXPECT_EQ(stored_reboot().last_reboot_time, static_cast<uint32_t>(g_world.wall));
    // Just rebooted (within the range): cancelled and re-armed.
    reboot_rec(1, "0", "13:00:00", 60, static_cast<uint32_t>(g_world.wall - 30));
    ASSERT_EQ(set_timing_reboot(), 0);
    fire(state().timing_timer);
    EXPECT_EQ(g_world.commands.size(), 2u);
    EXPECT_GT(state().timing_timer, 0);
}

TEST_F(ScheduleTest, UpgradeWindowDelays)
{
    upgrade_rec(0, "13:30", 0);
    ASSERT_EQ(set_auto_upgrade(), 0);
    EXPECT_EQ(ms_of(state().upgrade_timer), 5400 * 1000);
    EXPECT_EQ(state().upgrade_window, static_cast<uint32_t>(g_world.wall + 5400));
    // The current second counts as past.
    upgrade_rec(1, "12:00", 0);
    ASSERT_EQ(set_auto_upgrade(), 0);
    EXPECT_EQ(ms_of(state().upgrade_timer), 86400 * 1000);
    upgrade_rec(1, "24:00", 0);
    EXPECT_EQ(set_auto_upgrade(), -1);
}

TEST_F(ScheduleTest, BusyStreamsPostponeOnceThenGiveUpForTheDay)
{
    upgrade_rec(1, "13:00", 0);
    connected(2);
    ctrl_auto_upgrade(nullptr);
    EXPECT_EQ(ms_of(state().upgrade_timer), 600 * 1000);
    EXPECT_EQ(state().postpone_count, 1);
    ctrl_auto_upgrade(nullptr);
    EXPECT_EQ(state().postpone_count, 0);
    EXPECT_EQ(ms_of(state().upgrade_timer), 3600 * 1000);   // the next window
    EXPECT_EQ(g_world.fw_list_calls, 0);
    // Streams gone at the postponed check: the cloud is asked.
    connected(1);
    ctrl_auto_upgrade(nullptr);
    connected(0);
    ctrl_auto_upgrade(nullptr);
    EXPECT_EQ(g_world.fw_list_calls, 1);
    EXPECT_EQ(ms_of(state().poll_timer), 1000);
}

TEST_F(ScheduleTest, NoListAnswerByTheSeventhPollGivesUp)
{
    upgrade_rec(1, "13:00", 0);
    connected(0);
    ctrl_auto_upgrade(nullptr);
    ASSERT_EQ(ms_of(state().poll_timer), 1000);
    int polls = 0;
    while (state().poll_timer > 0) {
        fire(state().poll_timer);
        polls++;
        if (state().poll_timer > 0) {
            EXPECT_EQ(ms_of(state().poll_timer), 2000);
        }
        ASSERT_LT(polls, 20);
    }
    EXPECT_EQ(polls, 7);
    EXPECT_EQ(g_world.download_calls, 0);
    EXPECT_EQ(ms_of(state().upgrade_timer), 3600 * 1000);
}

TEST_F(ScheduleTest, AForcedImageIsDownloaded)
{
    struct Case {
        uint32_t type;
        uint32_t enabled;
        const char *url;
        int downloads;
    } cases[] = {
        {4, 0, "http://fw.test/image.bin", 1},
        {1, 1, "http://fw.test/image.bin", 1},   // the user's automatic upgrade
        {1, 0, "http://fw.test/image.bin", 0},   // offered, not forced
        {4, 0, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " enabled " << c.enabled << " url " << c.url);
        g_world.download_calls = 0;
        upgrade_rec(c.enabled, "13:00", 0);
        reboot_rec(0, "0", "03:00:00", 0, 7);
        connected(0);
        offer(c.type, c.url);
        g_world.processed = 1;
        ctrl_auto_upgrade(nullptr);
        fire(state().poll_timer);
        EXPECT_EQ(g_world.download_calls, c.downloads);
        EXPECT_EQ(stored_reboot().last_reboot_time, c.downloads ? static_cast<uint32_t>(g_world.wall) : 7u);
    }
    // A failed download request restarts the device.
    g_world.download_result = -1;
    upgrade_rec(0, "13:00", 0);
    offer(4, "http://fw.test/image.bin");
    ctrl_auto_upgrade(nullptr);
    fire(state().poll_timer);
    EXPECT_EQ(g_world.restarts, 1);
}

TEST_F(ScheduleTest, ClockCalibrationReArmsOrCancels)
{
    reboot_rec(1, "0", "13:00:00", 0, 0);
    auto calibrate = [](uint32_t first, uint32_t source, uint32_t len = 8) {
        uint8_t b[12] = {};
        std::memcpy(b, &first, 4);
        std::memcpy(b + 4, &source, 4);
        return ntp_time_update_cb(MSG_TIME_CALIBRATION, b, len);
    };
    EXPECT_EQ(calibrate(0, 1), 0);   // SNTP
    EXPECT_GT(state().timing_timer, 0);
    EXPECT_GT(state().upgrade_timer, 0);
    EXPECT_EQ(calibrate(0, 0), 0);   // SD card: no timed reboot
    EXPECT_EQ(state().timing_timer, -1);
    EXPECT_EQ(calibrate(1, 1), 0);   // a failed calibration changes nothing
    EXPECT_EQ(state().timing_timer, -1);
    EXPECT_EQ(calibrate(0, 1, 12), -1);
    EXPECT_EQ(state().timing_timer, -1);
    EXPECT_EQ(calibrate(0, 5), 0);   // build time
    EXPECT_EQ(state().timing_timer, -1);
    EXPECT_EQ(calibrate(0, 4), 0);
    EXPECT_GT(state().timing_timer, 0);
}

} // namespace
