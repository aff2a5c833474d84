// The tamper node on its settings: the decision window from od_sys_config
// and the frame rate (64 decisions at most, an exact half neither starting
// nor ending, a window above 129 never starting), the usable circular view,
// black frames, the sensitivity curve, the day/night window and the lens
// mask.
#include <cstring>
#include <vector>

#include "ams_fixture.h"
#include "analytics/alarm/alarm_models.h"
#include "analytics/nodes/od.h"
#include "camera/cover.h"
#include "camera/image_services.h"
#include "core/datastore/ds.h"
#include "platform/msg.h"

namespace {

const uint32_t W = 640, H = 360;

std::vector<int> g_od_msgs;
int on_od_msg(uint32_t id, const void *, uint32_t)
{
    g_od_msgs.push_back((int)id);
    return 0;
}

// Checks of 8 x 8 pixels over the whole frame; `keep` decides per pixel
// whether it keeps the texture, the rest is `fill`.
template <typename F> std::vector<uint8_t> frame(uint8_t fill, F keep)
{
    std::vector<uint8_t> y((size_t)W * H);
    for (uint32_t j = 0; j < H; j++)
        for (uint32_t i = 0; i < W; i++)
            y[(size_t)j * W + i] = keep(i, j) ? (((i / 8) + (j / 8)) % 2 ? 180 : 60) : fill;
    return y;
}
std::vector<uint8_t> textured() { return frame(0, [](uint32_t, uint32_t) { return true; }); }
std::vector<uint8_t> plain(uint8_t v) { return frame(v, [](uint32_t, uint32_t) { return false; }); }

class OdTest : public AmsTest {
protected:
    void TearDown() override
    {
        od_deinit_dev(0);
        msg_detach_handler(MSG_OD_START, on_od_msg);
        msg_detach_handler(MSG_OD_END, on_od_msg);
        AmsTest::TearDown();
    }
    // The node on these settings (no start-up delay), its background taken
    // from a textured view: 3 warm-up evaluations and the picture itself.
    void start(uint8_t od_freq, uint8_t eval_time, uint16_t fps = 15, uint16_t radius = 0, uint8_t sens = 50)
    {
        put(OD_SYS_CONFIG_PATH, OdSysConfig{od_freq, 0, 0, eval_time, 0});
        put(VIEW_RADIUS_PATH, ViewRadius{radius});
        VframeSysConfig v = get<VframeSysConfig>(VFRAME_SYS_CONFIG_PATH);
        v.frame_rate = (1u << 16) | fps;
        put(VFRAME_SYS_CONFIG_PATH, v);
        TamperDet d{};
        d.enabled = 1;
        d.digital_sensitivity = sens;
        put(TAMPER_DET_PATH, d);
        g_od_msgs.clear();
        msg_attach_handler(MSG_OD_START, on_od_msg);
        msg_attach_handler(MSG_OD_END, on_od_msg);
        ASSERT_EQ(od_init_dev(0), 0);
        freq_ = od_freq;
        tex_ = textured();
        for (int k = 0; k < 4; k++)
            eval(tex_);
    }
    void eval(std::vector<uint8_t> &y, int n = 1)
    {
        VframeDesc v{};
        v.y = y.data();
        for (int k = 0; k < n * (freq_ + 1); k++)
            ASSERT_EQ(od_trigger_dev(&v, 1), 0);
    }
    // Evaluations of `y` until the alarm state changes (at most `limit`);
    // how many it took, or -1.
    int until_change(std::vector<uint8_t> &y, int limit)
    {
        const int was = od_alarm_state();
        for (int k = 1; k <= limit; k++) {
            eval(y);
            if (od_alarm_state() != was)
                return k;
        }
        return -1;
    }
    int freq_ = 0;
    std::vector<uint8_t> tex_;
};

// Window lengths: (fps / (od_freq + 1)) x eval_time evaluations. A cover
// starts once more than half of them are positive; with 64 and more all 64
// bits count, so a long cover takes 33 clear evaluations to end; above 129
// it never starts.
TEST_F(OdTest, WindowLengths)
{
    struct Case {
        uint8_t od_freq, eval_time;
        uint16_t fps;
        uint32_t window;
        int start_after, end_after;   // -1: never within 300 evaluations
    } cases[] = {
        {2, 2, 15, 10, 6, 6},     // the short window: 6 of 10
        {0, 4, 16, 64, 33, 33},   // 64: the whole register
        {0, 5, 16, 80, 41, 25},   // above 64: half is 40 of the 64 bits counted
        {1, 20, 14, 140, -1, -1}, // above 129: half is 70, never reached
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.window);
        start(c.od_freq, c.eval_time, c.fps);
        EXPECT_EQ(od_window(), c.window);
        std::vector<uint8_t> grey = plain(128);
        EXPECT_EQ(until_change(grey, 300), c.start_after);
        if (c.start_after > 0) {
            eval(grey, 100);
            EXPECT_EQ(until_change(tex_, 300), c.end_after);
        }
        od_deinit_dev(0);
    }
}

// With a window of 64, exactly 32 positive decisions start nothing; the
// 33rd does.
TEST_F(OdTest, ExactHalfNeitherStartsNorEnds)
{
    start(0, 4, 16);
    std::vector<uint8_t> grey = plain(128);
    eval(tex_, 32);
    eval(grey, 32);
    EXPECT_EQ(od_alarm_state(), 0);
    eval(grey);
    EXPECT_EQ(od_alarm_state(), 1);
    // 32 of 64 positive again: the alarm holds.
    eval(tex_, 32);
    EXPECT_EQ(od_alarm_state(), 1);
    eval(tex_);
    EXPECT_EQ(od_alarm_state(), 0);
    run_for(50);
    EXPECT_EQ(g_od_msgs, (std::vector<int>{MSG_OD_START, MSG_OD_END}));
}

// Covers that differ in what they leave: a black frame has no valid block
// and is never a tamper; the circular view counts only what is inside it;
// the sensitivity's share decides a partial cover.
TEST_F(OdTest, CoversOnViewAndSensitivity)
{
    auto outside = [](uint32_t r) {   // grey outside a centred circle of radius r pixels
        return frame(128, [r](uint32_t i, uint32_t j) {
            const double dx = i + 0.5 - W / 2.0, dy = j + 0.5 - H / 2.0;
            return dx * dx + dy * dy < (double)r * r;
        });
    };
    auto left = [](uint32_t pct) {   // grey over the left pct % of the frame
        return frame(128, [pct](uint32_t i, uint32_t) { return i >= W * pct / 100; });
    };
    struct Case {
        const char *name;
        uint16_t radius;
        uint8_t sens;
        std::vector<uint8_t> cover;
        bool starts;
    } cases[] = {
        {"grey card", 0, 50, plain(128), true},
        {"black frame", 0, 50, plain(0), false},
        {"black frame, circular view", 300, 50, plain(0), false},
        {"all but a small centre, whole frame counts", 0, 50, outside(96), true},
        {"all but a small centre, only the centre counts", 300, 50, outside(120), false},
        {"grey inside the view", 300, 50, plain(128), true},
        {"70 % of the view, sensitivity 100 (share 0.55)", 0, 100, left(70), true},
        {"70 % of the view, sensitivity 0 (share 0.8)", 0, 0, left(70), false},
        {"50 % of the view, sensitivity 50 (share 0.675)", 0, 50, left(50), false},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        start(2, 2, 15, c.radius, c.sens);
        eval(c.cover, 20);
        EXPECT_EQ(od_alarm_state(), c.starts ? 1 : 0);
        od_deinit_dev(0);
    }
}

// The day/night switch's window: (time + 2) x 2 seconds while it is in
// force, the configured one after; a record of another length is refused.
TEST_F(OdTest, DayNightWindow)
{
    start(2, 2, 15);
    EXPECT_EQ(od_window(), 10u);
    const uint8_t begin[4] = {3, 1, 0, 0}, end[4] = {3, 0, 0, 0};
    EXPECT_EQ(od_change_thres_cb(MSG_DN_SWITCH_PARAM, begin, 3), -1);
    eval(tex_);
    EXPECT_EQ(od_window(), 10u);
    EXPECT_EQ(od_change_thres_cb(MSG_DN_SWITCH_PARAM, begin, 4), 0);
    eval(tex_);
    EXPECT_EQ(od_window(), 50u);   // 15 / 3 x (3 + 2) x 2
    EXPECT_EQ(od_change_thres_cb(MSG_DN_SWITCH_PARAM, end, 4), 0);
    eval(tex_);
    EXPECT_EQ(od_window(), 10u);
}

// The lens mask: switched on during a tamper it ends the alarm at once and
// holds detection back; switched off, detection resumes on a new picture of
// the view, so the view under the mask is not a tamper.
TEST_F(OdTest, LensMaskEndsAndHoldsBack)
{
    start(2, 2, 15);
    std::vector<uint8_t> grey = plain(128);
    eval(grey, 10);
    ASSERT_EQ(od_alarm_state(), 1);
    const uint32_t on = 1, off = 0;
    EXPECT_EQ(od_lens_mask_update(COVER_LENS_MASK_RELOAD, &on, 3), -1);
    EXPECT_EQ(od_lens_mask_update(COVER_LENS_MASK_RELOAD, &on, 4), 0);
    EXPECT_EQ(od_alarm_state(), 0);
    eval(grey, 20);
    EXPECT_EQ(od_alarm_state(), 0);
    EXPECT_EQ(od_lens_mask_update(COVER_LENS_MASK_RELOAD, &off, 4), 0);
    eval(tex_, 20);
    EXPECT_EQ(od_alarm_state(), 0);
    eval(grey, 10);
    EXPECT_EQ(od_alarm_state(), 1);
    run_for(50);
    EXPECT_EQ(g_od_msgs, (std::vector<int>{MSG_OD_START, MSG_OD_END, MSG_OD_START}));
}

} // namespace
