// The tamper node in the analytics pipeline: synthetic 640 x 360 frames go
// through the frame source, the downscale and the Gaussian mixture, whose
// foreground and background records (channels 3 and 4) the node judges.
// The decision window (64 decisions at most, an exact half neither starting
// nor ending, a window above 129 never starting), the start-up rule, covers
// against the usable circular view, black frames and the sensitivity curve,
// changes of light and of view that are no tamper, a flat background, the
// quiet-scene refresh, lamps, the day/night window, the lens mask and
// pan/tilt moves; and on records made by the test, the foreground gating
// and the quiet-scene counts.
#include <cstring>
#include <vector>

#include "ams_fixture.h"
#include "analytics/alarm/alarm_models.h"
#include "analytics/nodes/od.h"
#include "camera/cover.h"
#include "camera/image_services.h"
#include "camera/libimage.h"
#include "core/datastore/ds.h"
#include "platform/inet.h"
#include "platform/msg.h"

namespace {

const uint32_t W = 640, H = 360;

std::vector<int> g_od_msgs;
int on_od_msg(uint32_t id, const void *, uint32_t)
{
    g_od_msgs.push_back((int)id);
    return 0;
}

// Luma planes of the frame size. A street-like texture: tiles of 20 x 20
// pixels of pseudo-random levels in 40..219 (`seed` picks the pattern).
typedef std::vector<uint8_t> Luma;
template <typename F> Luma make(F level)
{
    Luma y((size_t)W * H);
    for (uint32_t j = 0; j < H; j++)
        for (uint32_t i = 0; i < W; i++)
            y[(size_t)j * W + i] = level(i, j);
    return y;
}
uint8_t tile(uint32_t seed, uint32_t i, uint32_t j)
{
    uint32_t h = (i / 20) * 73856093u ^ (j / 20) * 19349663u ^ seed * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return (uint8_t)(40 + h % 180);
}
Luma textured(uint32_t seed = 1) { return make([seed](uint32_t i, uint32_t j) { return tile(seed, i, j); }); }
Luma plain(uint8_t v) { return make([v](uint32_t, uint32_t) { return v; }); }
// The texture where `keep` holds, `fill` elsewhere.
template <typename F> Luma part(uint8_t fill, F keep)
{
    return make([&](uint32_t i, uint32_t j) { return keep(i, j) ? tile(1, i, j) : fill; });
}
// The texture's levels scaled (a change of light), clipped to 1..255.
Luma lit(double gain)
{
    return make([gain](uint32_t i, uint32_t j) {
        const double v = tile(1, i, j) * gain;
        return (uint8_t)(v < 1 ? 1 : v > 255 ? 255 : v);
    });
}

class OdTest : public AmsTest {
protected:
    void SetUp() override
    {
        AmsTest::SetUp();
        g_od_msgs.clear();
        msg_attach_handler(MSG_OD_START, on_od_msg);
        msg_attach_handler(MSG_OD_END, on_od_msg);
    }
    void TearDown() override
    {
        msg_detach_handler(MSG_OD_START, on_od_msg);
        msg_detach_handler(MSG_OD_END, on_od_msg);
        AmsTest::TearDown();
    }
    // The pipeline on these settings, tamper detection on, no start-up
    // delay; `settle` full evaluations of `view` follow the warm-up and the
    // first background, so that the start-up rule is over (30) or still in
    // force (fewer).
    void start(uint8_t od_freq, uint8_t eval_time, uint16_t fps = 15, uint16_t radius = 0, uint8_t sens = 50,
               int settle = 30, const Luma *view = nullptr)
    {
        if (inited_) {
            ams_deinit_dev(0);
            inited_ = false;
        }
        put(OD_SYS_CONFIG_PATH, OdSysConfig{od_freq, 0, 0, eval_time, 0});
        put(VIEW_RADIUS_PATH, ViewRadius{radius});
        VframeSysConfig v = get<VframeSysConfig>(VFRAME_SYS_CONFIG_PATH);
        v.frame_rate = (1u << 16) | fps;
        put(VFRAME_SYS_CONFIG_PATH, v);
        TamperDet d = get<TamperDet>(TAMPER_DET_PATH);
        d.enabled = 1;
        d.digital_sensitivity = sens;
        put(TAMPER_DET_PATH, d);
        freq_ = od_freq;
        init_nodes();
        g_od_msgs.clear();
        tex_ = view ? *view : textured();
        // The mixture's foreground comes after its attach delay; from then
        // on every frame is a complete set.
        for (int k = 0; k < 40 && od_last_eval().kind != OD_EVAL_FIRST; k++)
            eval(tex_);
        ASSERT_EQ(od_last_eval().kind, OD_EVAL_FIRST);
        eval(tex_, settle);
    }
    void eval(const Luma &y, int n = 1)
    {
        std::vector<uint8_t> nv12((size_t)W * H * 3 / 2, 128);
        memcpy(nv12.data(), y.data(), y.size());
        for (int k = 0; k < n * (freq_ + 1); k++) {
            pts_ += 66666;
            feed(nv12, pts_);
        }
    }
    // Evaluations of `y` until the alarm state changes (at most `limit`);
    // how many it took, or -1.
    int until_change(const Luma &y, int limit)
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
    uint64_t pts_ = 0;
    Luma tex_;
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
        int start_after, end_after;   // -1: never within 200 evaluations
    } cases[] = {
        {2, 2, 15, 10, 6, 6},     // the short window: 6 of 10
        {0, 4, 16, 64, 33, 33},   // 64: the whole register
        {0, 5, 16, 80, 41, 25},   // above 64: half is 40 of the 64 bits counted
        {1, 20, 14, 140, -1, -1}, // above 129: half is 70, never reached
    };
    const Luma grey = plain(128);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.window);
        start(c.od_freq, c.eval_time, c.fps);
        EXPECT_EQ(od_window(), c.window);
        EXPECT_EQ(until_change(grey, 200), c.start_after);
        if (c.start_after > 0) {
            eval(grey, 70);
            EXPECT_EQ(until_change(tex_, 200), c.end_after);
        }
    }
}

// With a window of 64, exactly 32 positive decisions start nothing; the
// 33rd does.
TEST_F(OdTest, ExactHalfNeitherStartsNorEnds)
{
    start(0, 4, 16);
    const Luma grey = plain(128);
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
// the sensitivity's share decides a partial cover; what is not flat (a
// change of light, another textured view) is no tamper at all.
TEST_F(OdTest, CoversOnViewAndSensitivity)
{
    auto outside = [](uint32_t r) {   // grey outside a centred circle of radius r pixels
        return part(128, [r](uint32_t i, uint32_t j) {
            const double dx = i + 0.5 - W / 2.0, dy = j + 0.5 - H / 2.0;
            return dx * dx + dy * dy < (double)r * r;
        });
    };
    auto left = [](uint32_t pct) {   // grey over the left pct % of the frame
        return part(128, [pct](uint32_t i, uint32_t) { return i >= W * pct / 100; });
    };
    struct Case {
        const char *name;
        uint16_t radius;
        uint8_t sens;
        Luma cover;
        bool starts;
    } cases[] = {
        {"grey card", 0, 50, plain(128), true},
        {"near-black cap", 0, 50, plain(6), true},
        {"black frame", 0, 50, plain(0), false},
        {"black frame, circular view", 300, 50, plain(0), false},
        {"all but a small centre, whole frame counts", 0, 50, outside(96), true},
        // The view circle: 160 x 300 / 2000 = 24 analytics pixels, 96 here.
        {"all but the view circle, only the circle counts", 300, 50, outside(110), false},
        {"grey inside the view", 300, 50, plain(128), true},
        {"70 % of the view, sensitivity 100 (share 0.55)", 0, 100, left(70), true},
        {"70 % of the view, sensitivity 0 (share 0.8)", 0, 0, left(70), false},
        {"50 % of the view, sensitivity 50 (share 0.675)", 0, 50, left(50), false},
        {"light down to 40 %", 0, 100, lit(0.4), false},
        {"light up to 150 %", 0, 100, lit(1.5), false},
        {"another textured view", 0, 100, textured(7), false},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        start(0, 2, 15, c.radius, c.sens);
        eval(c.cover, 40);
        EXPECT_EQ(od_alarm_state(), c.starts ? 1 : 0);
    }
}

// In the first 29 full evaluations only a view that is flat nearly all over
// (93 %) counts; afterwards the sensitivity's share against the background.
TEST_F(OdTest, StartUpNeedsNearlyTheWholeViewFlat)
{
    const Luma most = part(128, [](uint32_t i, uint32_t) { return i >= W * 85 / 100; });   // 85 % grey
    start(0, 2, 15, 0, 50, 0);
    eval(most, 25);
    EXPECT_EQ(od_last_eval().kind, OD_EVAL_FLAT_ONLY);
    EXPECT_EQ(od_alarm_state(), 0);
    start(0, 2, 15, 0, 50, 30);
    eval(most, 20);
    EXPECT_EQ(od_last_eval().kind, OD_EVAL_FULL);
    EXPECT_EQ(od_alarm_state(), 1);
    // A grey card in the start-up evaluations.
    start(0, 2, 15, 0, 50, 0);
    eval(plain(128), 20);
    EXPECT_EQ(od_last_eval().kind, OD_EVAL_FLAT_ONLY);
    EXPECT_EQ(od_alarm_state(), 1);
}

// A background that was flat already: a faint texture (levels 100..119)
// has edges, but its gradients are under the flatness threshold. Covering
// it leaves no flatter view, so it is no tamper; the textured view covered
// is one.
TEST_F(OdTest, FlatBackgroundIsNoTamper)
{
    const Luma faint = make([](uint32_t i, uint32_t j) { return (uint8_t)(100 + tile(3, i, j) % 20); });
    struct Case {
        const char *name;
        const Luma *view;
        bool starts;
    } cases[] = {{"textured view", nullptr, true}, {"faint texture", &faint, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start(0, 2, 15, 0, 100, 30, c.view);
        eval(plain(160), 40);
        EXPECT_EQ(od_alarm_state(), c.starts ? 1 : 0);
        EXPECT_EQ(od_last_eval().scene_change, 1);
    }
}

// A scene without foreground for 21 evaluations (after 20 of warm-up) has
// its background retaken; not while a tamper is reported.
TEST_F(OdTest, QuietSceneRefreshesTheBackground)
{
    start(0, 2, 15, 0, 50, 0);
    const uint32_t before = od_last_eval().quiet_refreshes;
    eval(tex_, 29 + 20 + 21);
    EXPECT_EQ(od_last_eval().quiet_refreshes, before + 1);
    eval(plain(128), 20);
    ASSERT_EQ(od_alarm_state(), 1);
    const uint32_t covered = od_last_eval().quiet_refreshes;
    eval(plain(128), 120);   // the mixture has learnt the card: no foreground
    EXPECT_EQ(od_alarm_state(), 1);
    EXPECT_EQ(od_last_eval().quiet_refreshes, covered);
}

// A dark cap brings a day/night switch and its long window (5 x (10 + 2)
// x 2 = 120 evaluations, more than 60 of the 64 bits): the mixture learns
// the cap long before that, but while the decisions are positive the
// blocks keep their activity and the view is not taken as the background,
// so the cap is reported.
TEST_F(OdTest, CapJudgedInALongWindowIsNotLearnt)
{
    start(2, 2, 15);
    const uint8_t begin[4] = {10, 1, 0, 0};
    ASSERT_EQ(od_change_thres_cb(MSG_DN_SWITCH_PARAM, begin, 4), 0);
    eval(tex_);
    ASSERT_EQ(od_window(), 120u);
    const uint32_t before = od_last_eval().quiet_refreshes;
    const Luma cap = plain(16);
    const int k = until_change(cap, 120);
    EXPECT_GE(k, 61);
    EXPECT_LE(k, 75);
    EXPECT_EQ(od_last_eval().quiet_refreshes, before);
    EXPECT_EQ(od_alarm_state(), 1);
}

// A lamp that switches changes the picture: the next evaluation takes a new
// background, except inside a day/night switch window.
TEST_F(OdTest, LampSwitchTakesANewBackground)
{
    struct Case {
        const char *name;
        int ir, wl;
        bool dn_window;
        bool update;
    } cases[] = {
        {"infrared on", 1, 3, false, true},
        {"white lamp on", 0, 1, false, true},
        {"white lamp blinking", 0, 2, false, true},
        {"no change", 0, 3, false, false},
        {"infrared on in a day/night window", 1, 3, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_lamps(0, 3);
        start(0, 2, 15);
        if (c.dn_window) {
            const uint8_t begin[4] = {3, 1, 0, 0};
            ASSERT_EQ(od_change_thres_cb(MSG_DN_SWITCH_PARAM, begin, 4), 0);
        }
        set_lamps(c.ir, c.wl);
        eval(tex_);
        EXPECT_EQ(od_last_eval().kind == OD_EVAL_BG_UPDATE, c.update);
        eval(tex_);
        EXPECT_EQ(od_last_eval().kind, OD_EVAL_FULL);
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
    start(0, 2, 15);
    const Luma grey = plain(128);
    eval(grey, 20);
    ASSERT_EQ(od_alarm_state(), 1);
    const uint32_t on = 1, off = 0;
    EXPECT_EQ(od_lens_mask_update(COVER_LENS_MASK_RELOAD, &on, 3), -1);
    // Over the bus, as the cover module sends it: the framework resets the
    // mixture as well.
    ASSERT_EQ(msg_send(COVER_LENS_MASK_RELOAD, &on, 4), 0);
    run_for(30);
    EXPECT_EQ(od_alarm_state(), 0);
    eval(grey, 20);
    EXPECT_EQ(od_alarm_state(), 0);
    ASSERT_EQ(msg_send(COVER_LENS_MASK_RELOAD, &off, 4), 0);
    run_for(30);
    eval(tex_, 40);
    EXPECT_EQ(od_alarm_state(), 0);
    eval(grey, 20);
    EXPECT_EQ(od_alarm_state(), 1);
    run_for(50);
    EXPECT_EQ(g_od_msgs, (std::vector<int>{MSG_OD_START, MSG_OD_END, MSG_OD_START}));
}

// Pan/tilt over the bus (the framework resets the mixture, the node holds
// back): while moving nothing is judged; a stop arms a one-second timer, a
// second stop within it re-arms it, and detection resumes on a background
// of the new view, so turning to a plain wall is no tamper. Without the
// move, the same wall is one.
TEST_F(OdTest, PanTiltMoveIsNoTamper)
{
    uint8_t moving[PTZ_STATUS_EVENT_LEN] = {1}, stopped[PTZ_STATUS_EVENT_LEN] = {0};
    EXPECT_EQ(od_ptz_event(MSG_PTZ_STATUS_EVENT, moving, 35), -1);
    start(0, 2, 15);
    const Luma wall = plain(128);
    ASSERT_EQ(msg_send(MSG_PTZ_STATUS_EVENT, moving, sizeof moving), 0);
    run_for(30);
    const uint32_t evals = od_last_eval().evaluations;
    eval(wall, 20);
    EXPECT_EQ(od_last_eval().evaluations, evals);
    EXPECT_EQ(od_alarm_state(), 0);
    ASSERT_EQ(msg_send(MSG_PTZ_STATUS_EVENT, stopped, sizeof stopped), 0);
    run_for(30);
    const int first = od_ptz_timer();
    ASSERT_GT(first, 0);
    EXPECT_GT(inet_get_timeout_remaining(first), 900);
    ASSERT_EQ(msg_send(MSG_PTZ_STATUS_EVENT, stopped, sizeof stopped), 0);
    run_for(30);
    const int second = od_ptz_timer();
    EXPECT_NE(second, first);
    EXPECT_EQ(inet_get_timeout_remaining(first), -1);
    eval(wall, 5);
    EXPECT_EQ(od_last_eval().evaluations, evals);
    run_for(1100);
    EXPECT_EQ(od_ptz_timer(), -1);
    eval(wall);
    EXPECT_EQ(od_last_eval().kind, OD_EVAL_BG_UPDATE);
    eval(wall, 60);
    EXPECT_EQ(od_alarm_state(), 0);
    run_for(30);
    EXPECT_TRUE(g_od_msgs.empty());

    start(0, 2, 15);
    eval(wall, 20);
    EXPECT_EQ(od_alarm_state(), 1);
}

// Switching tamper detection off while the alarm is on ends it at once.
TEST_F(OdTest, SwitchedOffEndsTheAlarm)
{
    start(0, 2, 15);
    eval(plain(128), 20);
    ASSERT_EQ(od_alarm_state(), 1);
    TamperDet d = get<TamperDet>(TAMPER_DET_PATH);
    d.enabled = 0;
    put(TAMPER_DET_PATH, d);
    ASSERT_EQ(msg_send(MSG_OD_RELOAD, "\x01", 1), 0);
    run_for(30);
    eval(plain(128));
    EXPECT_EQ(od_alarm_state(), 0);
    eval(plain(128), 20);
    EXPECT_EQ(od_alarm_state(), 0);
    run_for(30);
    EXPECT_EQ(g_od_msgs, (std::vector<int>{MSG_OD_START, MSG_OD_END}));
}

// Right after a reset inside a day/night switch window with a lamp on, one
// positive evaluation fills the register: the tamper is reported at once.
// Without the lamp the same cover needs more than half the window.
TEST_F(OdTest, DayNightResetWithLampFillsTheRegister)
{
    struct Case {
        const char *name;
        int ir;
        int evals;   // positive evaluations until the start
    } cases[] = {{"infrared on", 1, 1}, {"lamps off", 0, 26}};
    const uint8_t begin[4] = {3, 1, 0, 0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_lamps(0, 3);
        start(2, 2, 15);
        // The switch's record, its lamp and a reset, then the warm-up.
        ASSERT_EQ(od_change_thres_cb(MSG_DN_SWITCH_PARAM, begin, 4), 0);
        set_lamps(c.ir, 3);
        ASSERT_EQ(od_control_dev(0, AMS_EV_GLOBAL, AMS_OP_RESET), 0);
        eval(tex_, 3);
        EXPECT_EQ(od_last_eval().kind, OD_EVAL_WARMUP);
        EXPECT_EQ(od_window(), 50u);
        EXPECT_EQ(until_change(plain(128), 40), c.evals);
    }
}

// With the fast background model on, the node waits for its record
// (channel 29), which nothing here sends: it never evaluates.
TEST_F(OdTest, FastModelWithoutItsRecordNeverEvaluates)
{
    BgmSysConfig b = get<BgmSysConfig>(BGM_SYS_CONFIG_PATH);
    b.fast_bgm_support = 1;
    put(BGM_SYS_CONFIG_PATH, b);
    put(OD_SYS_CONFIG_PATH, OdSysConfig{0, 0, 0, 2, 0});
    TamperDet d = get<TamperDet>(TAMPER_DET_PATH);
    d.enabled = 1;
    put(TAMPER_DET_PATH, d);
    init_nodes();
    eval(textured(), 20);
    eval(plain(128), 40);
    EXPECT_EQ(od_last_eval().evaluations, 0u);
    EXPECT_EQ(od_alarm_state(), 0);
}

// The node on records made by the test (no mixture): the analytics frame
// of 160 x 90, the background image and the foreground mask and count as
// given, every set evaluated.
class OdRecordsTest : public AmsTest {
protected:
    static const uint32_t SW = 160, SH = 90;
    void TearDown() override
    {
        od_deinit_dev(0);
        AmsTest::TearDown();
    }
    void start()
    {
        put(OD_SYS_CONFIG_PATH, OdSysConfig{0, 0, 0, 2, 0});
        TamperDet d = get<TamperDet>(TAMPER_DET_PATH);
        d.enabled = 1;
        put(TAMPER_DET_PATH, d);
        ASSERT_EQ(od_init_dev(0), 0);
        mask_.assign(SW * SH, 0);
    }
    static std::vector<uint8_t> small(uint8_t flat_level, bool textured)
    {
        std::vector<uint8_t> y(SW * SH);
        for (uint32_t j = 0; j < SH; j++)
            for (uint32_t i = 0; i < SW; i++)
                y[j * SW + i] = textured ? tile(1, i * 4, j * 4) : flat_level;
        return y;
    }
    // `count` foreground pixels spread evenly over the mask.
    void foreground(uint32_t count)
    {
        std::fill(mask_.begin(), mask_.end(), 0);
        for (uint32_t k = 0; k < count; k++)
            mask_[(size_t)k * (SW * SH) / (count ? count : 1)] = 1;
        fg_count_ = count;
    }
    void eval(std::vector<uint8_t> &frame, std::vector<uint8_t> &bg, int n = 1)
    {
        for (int k = 0; k < n; k++) {
            VframeDesc desc{};
            desc.y = frame.data();
            FgRecord fg{};
            fg.fg_count = fg_count_;
            fg.fg_data = bits_;
            fg.fg_corse_data = mask_.data();
            fg.frame = &desc;
            BgmBackground b{bg.data(), &desc};
            ASSERT_EQ(od_trigger_dev(0, &fg, 3, nullptr), 0);
            ASSERT_EQ(od_trigger_dev(0, &b, 4, nullptr), 0);
        }
    }
    std::vector<uint8_t> mask_;
    uint32_t fg_count_ = 0;
    uint8_t bits_[(SW + 7) / 8 * SH] = {};
};

// Only blocks the mixture saw foreground in are compared: a flat frame
// against a textured background is no tamper when the mixture reports no
// foreground, one when it reports it everywhere. In the start-up
// evaluations flatness alone decides.
TEST_F(OdRecordsTest, OnlyBlocksWithForegroundAreCompared)
{
    struct Case {
        const char *name;
        uint32_t fg;
        bool after_start_up;
        bool starts;
    } cases[] = {
        {"no foreground", 0, true, false},
        {"foreground everywhere", SW * SH, true, true},
        {"no foreground, start-up", 0, false, true},
        {"a black frame, foreground everywhere", SW * SH, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start();
        auto tex = small(0, true);
        auto cover = small(strstr(c.name, "black") ? 0 : 128, false);
        eval(tex, tex, 4);
        ASSERT_EQ(od_last_eval().kind, OD_EVAL_FIRST);
        if (c.after_start_up)
            eval(tex, tex, 29);
        foreground(c.fg);
        eval(cover, tex, 20);
        EXPECT_EQ(od_alarm_state(), c.starts ? 1 : 0);
        od_deinit_dev(0);
    }
}

// The quiet-scene statistics: after 20 evaluations of warm-up, the
// background is retaken after 21 evaluations under 0.3 % foreground, 51
// under 3 %, 601 under 10 %, 1201 under 20 %, and after 2401 whatever the
// share.
TEST_F(OdRecordsTest, QuietSceneRefreshAfterItsCount)
{
    struct Case {
        uint32_t fg;   // of 14 400 pixels
        int after;
    } cases[] = {{0, 21}, {42, 21}, {44, 51}, {400, 51}, {433, 601}, {1400, 601}, {1440, 1201}, {2800, 1201},
                 {2880, 2401}, {14400, 2401}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fg);
        start();
        auto tex = small(0, true);
        foreground(c.fg);
        eval(tex, tex, 4 + 29 + 20);
        ASSERT_EQ(od_last_eval().kind, OD_EVAL_FULL);
        int k = 0;
        while (od_last_eval().quiet_refreshes == 0 && k < 3000) {
            eval(tex, tex);
            k++;
        }
        EXPECT_EQ(k, c.after);
        od_deinit_dev(0);
    }
}

} // namespace
