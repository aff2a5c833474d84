// The record thread over real stream buffers fed by a writer thread of
// their own, with the state machine driven from the test's thread (the
// event loop) meanwhile: it takes blocks while recording, parks in "pre"
// and while stopped, and leaves promptly. No card: every block it takes
// ends at the write path's availability check. Run under ThreadSanitizer by
// scripts/tsan-storage.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "analytics/alarm/alarm_msgs.h"
#include "avdm_fixture.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "storage/record/record_plan.h"
#include "storage/record/rec_internal.h"
#include "storage/record/recorder.h"
#include "storage/record/sd_watch.h"

namespace {

class RecThreadTest : public AvdmTest {
protected:
    void SetUp() override
    {
        AvdmTest::SetUp();
        use_store(5, 5, 5);
        open_video(AVDM_TYPE_MAIN, 0, 25);
        open_audio();
        ASSERT_EQ(rec_ctx_create(), 0);
        ASSERT_EQ(rec_chn_init(), 0);
        ASSERT_EQ(rec_thread_start(), 0);
        disk_status_set(1, STM_SD_NORMAL);
        record_start();
        writer_ = std::thread([this] { feed(); });
    }
    void TearDown() override
    {
        stop_ = true;
        writer_.join();
        rec_chn_deinit();
        disk_status_set(1, STM_SD_OFFLINE);
        AvdmTest::TearDown();
    }
    // 25 fps video in GOPs of 25 frames with one 8 kHz audio frame per
    // video frame, in real time, so blocks carry wall-clock seconds.
    void feed()
    {
        uint64_t pts = 1000000;
        uint32_t serial = 1;
        while (!stop_) {
            for (int i = 0; i < 25 && !stop_; i++) {
                raw_video(AVDM_TYPE_MAIN, serial++, i == 0 ? 1 : 2, 2000, pts);
                raw_audio(serial++, 320, pts);
                pts += 40000;
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        }
    }
    static int writes() { return count_logs("[STM]disk is no available!"); }
    void loop_for(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end)
            inet_run_once(10);
    }
    static void mode(uint32_t v) { record_plan_action_callback(MSG_RECORD_PLAN_CHANGED, &v, 4); }
    static void event(uint32_t type, uint32_t status)
    {
        EventChangeMsg m{};
        m.code = type;
        m.state = status;
        uint8_t b[EVENT_CHANGE_MSG_LEN];
        event_change_msg_pack(&m, b, sizeof b);
        event_change_callback(MSG_EVENT_CHANGE, b, sizeof b);
    }

    std::atomic<bool> stop_{false};
    std::thread writer_;
};

TEST_F(RecThreadTest, TakesBlocksWhileRecordingAndParksOtherwise)
{
    loop_for(1500);
    EXPECT_EQ(writes(), 0) << "nothing is taken in \"pre\"";
    mode(REC_TYPE_TIME);
    loop_for(3500);
    const int continuous = writes();
    EXPECT_GE(continuous, 2) << "about one block a second";
    EXPECT_LE(continuous, 6);
    mode(REC_TYPE_NONE);
    loop_for(1200);
    const int parked = writes();
    loop_for(2000);
    EXPECT_LE(writes(), parked + 0) << "parked in \"pre\"";
    // An alarm in clip mode starts with the pre-record block: several
    // blocks at once.
    mode(REC_TYPE_MOTION);
    event(2, 1);
    loop_for(600);
    EXPECT_GE(writes() - parked, 2) << "the pre-record span comes first";
    // Events, status changes and stops from this thread while the record
    // thread reads the records.
    for (int i = 0; i < 20; i++) {
        event(i % 3 == 0 ? 2 : 26, i % 2 ? 3 : 1);
        if (i % 5 == 0) {
            record_stop();
            record_start();
        }
        loop_for(50);
    }
    event(2, 0);
    event(26, 0);
    record_stop();
    loop_for(1200);
    const int stopped = writes();
    loop_for(1500);
    EXPECT_EQ(writes(), stopped) << "nothing is taken while stopped";
    auto t0 = std::chrono::steady_clock::now();
    rec_chn_deinit();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "the thread leaves promptly";
    EXPECT_EQ(rec_get_run_state(), (uint32_t)REC_RUN_EXITING);
}

} // namespace
