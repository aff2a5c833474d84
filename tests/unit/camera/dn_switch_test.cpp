// The day/night detector's batch code on recorded statistics: the infrared
// algorithm's counting, settling and light split, the configuration lookup,
// the anti-oscillation lock, manual lamps, the face-detection hold-back, the
// low-light notice, the white-lamp algorithm's rings, jumps and holds, and
// the image console's threshold command. A test clock and a bus stand-in
// that lights the lamps as the image module would close the loop.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "camera/dn_switch.h"
#include "camera/image_console.h"
#include "camera/image_model.h"
#include "camera/image_module.h"
#include "camera_fixture.h"
#include "core/datastore/ds_config.h"
#include "media/avdc/avdc_types.h"
#include "platform/msg.h"
#include "platform/jso.h"

namespace {

// Records as the stand-in's camera gives them (words 0..2 blue, green, red
// normalised by the exposure; word 9 the luminance figure).
struct Rec {
    int32_t b, g, r, lum;
    uint8_t unstable = 0;
};
const Rec k_day400{5944729, 5842329, 5386020, 4520000};
const Rec k_dark{738, 723, 669, 560};
// 0.05 lux and the infrared LEDs: infrared's colour (G/B 0.80, G/R 0.90).
const Rec k_ir_dark{135700, 108700, 120800, 560};
// 400 lux back with the LEDs still lit.
const Rec k_ir_day{6080000, 5951000, 5507000, 4520000};
// 0.05 lux and the white lamp: the lamp's colour (G/B 1.45, G/R 1.15).
const Rec k_wl_dark{12500, 18120, 15760, 560};

uint64_t g_now;
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> g_sent;

uint64_t test_now() { return g_now; }
int test_send(uint32_t id, const void *d, uint32_t n)
{
    const auto *p = static_cast<const uint8_t *>(d);
    g_sent.emplace_back(id, std::vector<uint8_t>(p, p + n));
    return 0;
}

class DnSwitch : public CameraTest {
protected:
    DnSwitchContext &c = dn_switch_context();
    bool lamps_follow = true;

    void SetUp() override
    {
        CameraTest::SetUp();
        dn_switch_context_reset(c);
        c.now_ms = test_now;
        c.send = test_send;
        g_now = 1000000;
        g_sent.clear();
    }
    void TearDown() override
    {
        dn_switch_context_reset(c);
        CameraTest::TearDown();
    }
    void ir(int delay, int mode = DN_MODE_COMMON)
    {
        c.version = DN_VERSION_IR;
        c.Rgain_static = 1111;
        c.Bgain_static = 1007;
        c.natural_rate_thresh = 0.3;
        c.cfg.gain_I_blue = 0.80;
        c.cfg.gain_I_red = 0.90;
        c.cfg.gain_N_blue = 0.98;
        c.cfg.gain_N_red = 1.09;
        c.cfg.delay = static_cast<uint8_t>(delay);
        c.cfg.switch_mode = mode;
        c.cfg.day2night_threshold = 43500;
        c.cfg.night2day_threshold = 174000;
    }
    void wl(int lamp, int delay)
    {
        c.version = DN_VERSION_WL;
        c.cfg.lamp_type = static_cast<uint8_t>(lamp);
        c.cfg.delay = static_cast<uint8_t>(delay);
        c.cfg.switch_mode = DN_MODE_COMMON;
        c.cfg.day2night_threshold = 33900;
        c.cfg.night2day_threshold = 135600;
        c.cfg.night_illumin_factor = 1;
        c.area2illumin_factor_r = c.area2illumin_factor_g = c.area2illumin_factor_b = 0.26;
        c.irlight_rg_min = c.base_judge_rg_min = 260;
        c.irlight_rg_max = c.base_judge_rg_max = 310;
        c.irlight_bg_min = c.base_judge_bg_min = 290;
        c.irlight_bg_max = c.base_judge_bg_max = 350;
        c.cfg.gain_I_blue = 0.80;
        c.cfg.gain_I_red = 0.90;
        c.cfg.gain_N_blue = 0.98;
        c.cfg.gain_N_red = 1.09;
    }
    // Commands on 0x7017 since the last call: 1 day, 0 night.
    std::vector<int> commands()
    {
        std::vector<int> out;
        for (auto &m : g_sent)
            if (m.first == MSG_IMAGE_MPP_CMD)
                out.push_back(m.second[4]);
        g_sent.clear();
        return out;
    }
    // One batch every 500 ms; the image module's part: the lamp follows
    // every command (infrared or white by the lamp type).
    void feed(const Rec &r, int n = 1)
    {
        for (int i = 0; i < n; i++) {
            uint8_t b[48] = {};
            int32_t w[10] = {r.b, r.g, r.r, r.b / 40, r.g / 40, r.r / 40, 40000, 6400, 20, r.lum};
            std::memcpy(b, w, sizeof w);
            b[44] = r.unstable;
            size_t before = g_sent.size();
            dn_switch_take_record(c, b, sizeof b);
            dn_switch_batch(c);
            c.new_data = 0;
            g_now += 500;
            if (!lamps_follow)
                continue;
            for (size_t k = before; k < g_sent.size(); k++) {
                if (g_sent[k].first != MSG_IMAGE_MPP_CMD)
                    continue;
                uint8_t on = g_sent[k].second[4] ? 0 : 1;
                if (c.version == DN_VERSION_WL && c.cfg.lamp_type == DN_LAMP_WTL)
                    c.wl_status = on;
                else
                    c.ir_status = on;
            }
        }
    }
    // Batches until the first command; -1 when none within `limit`.
    int batches_to_command(const Rec &r, int limit)
    {
        for (int i = 1; i <= limit; i++) {
            feed(r);
            if (!commands().empty())
                return i;
        }
        return -1;
    }
};

TEST_F(DnSwitch, InfraredCountsTwiceTheDelayAndSettlesAfterTheLamp)
{
    for (int delay : {0, 1, 5}) {
        SCOPED_TRACE(delay);
        dn_switch_context_reset(c);
        c.now_ms = test_now;
        c.send = test_send;
        ir(delay);
        feed(k_day400, 3);
        EXPECT_TRUE(commands().empty()) << "day agrees with the lamps";
        EXPECT_EQ(batches_to_command(k_dark, 30), delay == 0 ? 1 : 2 * delay);
        EXPECT_EQ(c.ir_status, 1) << "the lamp came on";
        // The batch that sees the lamp change and the next six are skipped.
        int32_t before = c.illumin;
        feed(k_ir_dark, 7);
        EXPECT_EQ(c.illumin, before);
        feed(k_ir_dark);
        EXPECT_EQ(c.illumin, 0) << "infrared only: no natural light";
        feed(k_ir_dark, 30);
        EXPECT_TRUE(commands().empty()) << "the lamp's own light does not bring day";
        int n = batches_to_command(k_ir_day, 40);
        EXPECT_EQ(n, delay == 0 ? 1 : 2 * delay);
        EXPECT_GT(c.illumin, c.cfg.night2day_threshold);
        EXPECT_GT(c.nature_rate, 0.9);
    }
}

TEST_F(DnSwitch, InfraredSplit)
{
    ir(5);
    c.ir_status = 1;
    c.prev_night = 1;
    // 300000 of natural and 100000 of infrared green, in their colours.
    const Rec mix{431122, 400000, 387609, 0};
    struct Case {
        Rec r;
        double gI_red;
        int result;          // of the batch
        bool zero_illumin;
    } const cases[] = {
        {k_day400, 0.90, 0, false},     // natural colour: the full figure
        {k_ir_dark, 0.90, 0, true},     // infrared colour: nothing
        {mix, 0.90, 0, false},          // a mix: its natural part
        {mix, 0.0, -1, true},           // a mix and a zero gain: skipped
    };
    for (const Case &k : cases) {
        c.cfg.gain_I_red = k.gI_red;
        c.avg_b = k.r.b, c.avg_g = k.r.g, c.avg_r = k.r.r;
        c.illumin = 0;
        int before = count_logs("The params of gain_N/gain_I is zero");
        EXPECT_EQ(dn_switch_process_ir(c), k.result);
        EXPECT_EQ(c.illumin == 0, k.zero_illumin) << c.illumin;
        if (k.result == -1) {
            EXPECT_EQ(count_logs("The params of gain_N/gain_I is zero"), before + 1);
            EXPECT_GT(count_logs("[DN_SWITCH]Get illumin error"), 0);
        }
    }
    c.cfg.gain_I_red = 0.90;
    c.avg_b = mix.b, c.avg_g = mix.g, c.avg_r = mix.r;
    dn_switch_process_ir(c);
    EXPECT_NEAR(c.nature_rate, 0.75, 0.05);
    EXPECT_NEAR(c.illumin, 300000, 15000);
}

TEST_F(DnSwitch, TenQuickSwitchesForceNightForAnHour)
{
    ir(5);
    // Light that flips every 25 batches: each switch costs 30 of lock and
    // 25 drain, so the lock never reaches its limit of 210.
    int switches = 0;
    bool forced = false;
    for (int cycle = 0; cycle < 12 && !forced; cycle++) {
        const Rec &r = cycle % 2 == 0 ? k_dark : k_ir_day;
        for (int i = 0; i < 25; i++) {
            feed(r);
            auto cmds = commands();
            switches += static_cast<int>(cmds.size());
            if (c.hold == 7200 || c.hold == 7199) {
                forced = true;
                EXPECT_EQ(cmds.back(), 0) << "forced night";
                break;
            }
            EXPECT_LT(c.locker, 210);
        }
    }
    ASSERT_TRUE(forced);
    EXPECT_EQ(switches, 11) << "ten switches and the forced night";
    EXPECT_EQ(count_logs("too much ir_cut_time,force to night mode"), 1);
    // Daylight for the hour: nothing is sent while the hold counts down, one
    // per batch (the tenth switch was to day, so the lamp never went off).
    int n = 0;
    while (c.hold > 0 && n < 8000) {
        feed(k_ir_day);
        n++;
    }
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(n, 7200);
    EXPECT_EQ(batches_to_command(k_ir_day, 20), 1) << "the next batch decides again";
}

TEST_F(DnSwitch, LockerAtItsLimitForcesNight)
{
    ir(5);
    c.locker = (5 + 100) * 2;
    feed(k_day400);
    EXPECT_EQ(commands(), std::vector<int>{0});
    EXPECT_EQ(c.hold, 7200);
    EXPECT_EQ(c.locker, 0);
    EXPECT_EQ(count_logs("locker is too large, force to night mode"), 1);
    feed(k_day400, 100);
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(c.hold, 7200 - 93) << "seven batches settle after the lamp change";
}

TEST_F(DnSwitch, LampHeldByTheUserSendsNothingAndClearsTheLock)
{
    for (int version : {DN_VERSION_IR, DN_VERSION_WL}) {
        SCOPED_TRACE(version);
        dn_switch_context_reset(c);
        c.now_ms = test_now;
        c.send = test_send;
        if (version == DN_VERSION_IR)
            ir(1);
        else
            wl(DN_LAMP_IR, 1);
        if (version == DN_VERSION_IR)
            c.cfg.ir_user = 1;
        else
            c.cfg.wl_user = 1;
        for (int i = 0; i < 20; i++) {
            c.locker = 50;
            c.switch_count = 3;
            c.hold = 99;
            feed(k_dark);
            EXPECT_EQ(c.locker, 0);
            EXPECT_EQ(c.switch_count, 0);
            EXPECT_EQ(c.hold, 0);
        }
        EXPECT_EQ(c.result, 0) << "the verdict is still made";
        EXPECT_TRUE(commands().empty());
    }
}

TEST_F(DnSwitch, FaceResultsEveryFourSecondsBlockAllButAutoSwitch)
{
    // The real handler and its 5 s timer on the event loop.
    ir(0);
    ASSERT_EQ(fd_result_cb(MSG_FD_RESULT, nullptr, 0), 0);
    run_for(4000);
    ASSERT_EQ(fd_result_cb(MSG_FD_RESULT, nullptr, 0), 0);
    run_for(2000);
    ASSERT_EQ(c.fd_suppress, 1) << "6 s after the first, 2 s after the second";
    feed(k_dark, 5);
    EXPECT_TRUE(commands().empty()) << "common mode is held back";
    EXPECT_EQ(c.result, 0);
    c.cfg.switch_mode = DN_MODE_AUTO;
    uint32_t type = IMAGE_TYPE_AUTO_DAY;
    ds_write(IMAGE_TYPE_STATUS_PATH, &type, sizeof type);
    feed(k_dark);
    EXPECT_EQ(commands(), std::vector<int>{0}) << "auto_switch is not";
    c.cfg.switch_mode = DN_MODE_COMMON;
    c.ir_status = 0;
    c.locker = 0;
    ASSERT_TRUE(run_until([&] { return c.fd_suppress == 0; }, 4000));
    EXPECT_EQ(c.fd_timer, -1);
    feed(k_dark);
    EXPECT_EQ(commands(), std::vector<int>{0});
}

TEST_F(DnSwitch, AutoSwitchSendsOnlyWhenTheImageTypeDisagrees)
{
    ir(0, DN_MODE_AUTO);
    uint32_t type = IMAGE_TYPE_AUTO_DAY;
    ds_write(IMAGE_TYPE_STATUS_PATH, &type, sizeof type);
    c.locker = 40;
    feed(k_day400, 10);
    EXPECT_TRUE(commands().empty()) << "day verdict, auto_day in force";
    EXPECT_EQ(c.locker, 30) << "the lock still drains";
    for (uint32_t t : {3u, 13u, 14u, 15u, 16u, 17u}) {
        ds_write(IMAGE_TYPE_STATUS_PATH, &t, sizeof t);
        feed(k_day400);
        EXPECT_EQ(commands(), std::vector<int>{1}) << "type " << t;
    }
}

TEST_F(DnSwitch, LowLightNoticeOnTheWayDownAndUp)
{
    ir(5);
    feed(k_day400, 2);
    EXPECT_TRUE(g_sent.empty());
    feed({40000, 40000, 40000, 0}, 3);   // at or below the threshold, day still
    std::vector<std::vector<uint8_t>> notes;
    for (auto &m : g_sent)
        if (m.first == MSG_DN_LOW_LIGHT)
            notes.push_back(m.second);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], (std::vector<uint8_t>{5, 1, 0, 0}));
    g_sent.clear();
    feed(k_day400, 3);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].first, static_cast<uint32_t>(MSG_DN_LOW_LIGHT));
    EXPECT_EQ(g_sent[0].second, (std::vector<uint8_t>{5, 0, 0, 0}));
}

TEST_F(DnSwitch, ThresholdLookup)
{
    struct Case {
        int version, lamp;
        const char *sens;
        uint32_t scene;   // image_scene_mode_common
        int32_t d2n, n2d, level;
    } const cases[] = {
        {DN_VERSION_IR, 0, "medium", 0, 33900, 135600, 4},
        {DN_VERSION_IR, 0, "low", 0, 5650, 22600, 0},
        {DN_VERSION_IR, 0, "high", 0, 67800, 271200, 7},
        {DN_VERSION_IR, 0, "-1", 0, 1000, 3000, 8},     // the section's own pair
        {DN_VERSION_IR, 0, "medium", 2, 33900, 135600, 4},   // portrait: the normal section
        {DN_VERSION_WL, 0, "medium", 1, 777, 888, 4},   // infrared lamp, back light: level + 12
        {DN_VERSION_WL, 1, "medium", 0, 444, 555, 4},   // white lamp: level + 24
    };
    DnThresholds day, night;
    ASSERT_EQ(ds_read("/dn_params/day", &day, sizeof day), 192);
    ASSERT_EQ(ds_read("/dn_params/night", &night, sizeof night), 192);
    day.hdr_irt_comm[4] = 888;
    night.hdr_irt_comm[4] = 777;
    day.wlt_comm[4] = 555;
    night.wlt_comm[4] = 444;
    ds_write("/dn_params/day", &day, sizeof day);
    ds_write("/dn_params/night", &night, sizeof night);
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.sens) + " scene " + std::to_string(k.scene));
        std::string body = std::string(R"({"method":"set","image":{"common":{"inf_sensitivity":")") + k.sens +
                           R"(","wtl_sensitivity":")" + k.sens + R"("}}})";
        ds_run_text(7, body);
        ImageSwitch sw;
        ASSERT_EQ(ds_read(IMAGE_SWITCH_PATH, &sw, sizeof sw), 84);
        sw.switch_mode = DN_MODE_COMMON;
        sw.image_scene_mode_common = k.scene;
        c.version = static_cast<uint8_t>(k.version);
        c.cfg.lamp_type = static_cast<uint8_t>(k.lamp);
        // The back-light section holds the same options.
        ASSERT_EQ(dn_switch_ir_load_thresh(c, sw), 0);
        EXPECT_EQ(c.cfg.level, k.level);
        EXPECT_EQ(c.cfg.day2night_threshold, k.d2n);
        EXPECT_EQ(c.cfg.night2day_threshold, k.n2d);
        EXPECT_EQ(c.cfg.delay, k.lamp == 1 ? 10 : 10);
    }
    // A white-lamp entry of 0: the plain infrared entries of the level.
    day.wlt_comm[4] = 0;
    ds_write("/dn_params/day", &day, sizeof day);
    ImageSwitch sw;
    ds_read(IMAGE_SWITCH_PATH, &sw, sizeof sw);
    sw.switch_mode = DN_MODE_COMMON;
    sw.image_scene_mode_common = 0;
    c.version = DN_VERSION_WL;
    c.cfg.lamp_type = DN_LAMP_WTL;
    ASSERT_EQ(dn_switch_ir_load_thresh(c, sw), 0);
    EXPECT_EQ(c.cfg.day2night_threshold, 33900);
    // Factory mode: a delay of 2 whatever the section says.
    uint32_t on = 1;
    ds_write("/zt_manage/factory_mode", &on, sizeof on);
    ASSERT_EQ(dn_switch_ir_load_thresh(c, sw), 0);
    EXPECT_EQ(c.cfg.delay, 2);
}

// ---------------------------------------------------------------- white lamp

TEST_F(DnSwitch, ShortTermRingKeepsTheNewestTwenty)
{
    dn_switch_ST_buff_init(c);
    EXPECT_EQ(dn_switch_ST_buff_free_count(c), 20);
    EXPECT_EQ(dn_switch_ST_buff_advance(c), -1) << "empty";
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(dn_switch_ST_buff_append_data(c, DnStEntry{{i, i, i}, 0}), 0);
    EXPECT_EQ(dn_switch_ST_buff_append_data(c, DnStEntry{}), -1) << "full";
    for (int i = 20; i < 65; i++)
        ASSERT_EQ(dn_switch_ST_buff_push(c, DnStEntry{{i, i, i}, 0}), 0);
    EXPECT_EQ(dn_switch_ST_buff_free_count(c), 0);
    EXPECT_EQ(c.st[c.st_head].rgb.g, 45) << "the oldest of the newest twenty";
}

TEST_F(DnSwitch, LongTermRingDropsItsOldestAndTheBaseMovesWithIt)
{
    wl(DN_LAMP_IR, 5);
    c.cur_status = 1;
    c.prev_night = 0;
    feed(k_dark, 3);          // day samples
    c.ir_status = 1;          // the infrared lamp lit
    feed(k_ir_dark, 8);       // settling, then the night transient
    ASSERT_EQ(c.wl_day, 0);
    ASSERT_EQ(dn_switch_lt_count(c), 1);
    // Slowly rising light: a base update every 10 minutes.
    for (int u = 0; u < 150; u++) {
        g_now += 600000;
        Rec r = k_ir_dark;
        r.g += u;
        feed(r);
    }
    EXPECT_EQ(dn_switch_lt_count(c), 144);
    c.base_off = 10;
    g_now += 600000;
    Rec r = k_ir_dark;
    r.g += 200;
    feed(r);
    EXPECT_EQ(dn_switch_lt_count(c), 144);
    EXPECT_EQ(c.base_off, 9) << "the base moves with the dropped entry";
}

TEST_F(DnSwitch, JumpsThatAreNoLampOpening)
{
    wl(DN_LAMP_WTL, 5);
    c.wl_status = 1;
    c.prev_night = 1;
    c.wl_day = 0;
    dn_switch_LT_buff_append_data(c, DnRgb{12500, 18120, 15760}, DnRgb{738, 723, 669});
    // Fewer than seven entries: a jump is seen but no opening recorded.
    feed(k_wl_dark, 3);
    feed({40000, 50000, 45000, 0}, 2);
    EXPECT_EQ(c.delta_rgb_model, 1);
    EXPECT_EQ(c.lamp_open_label, 0);
    // A neutral jump (daylight: blue and red rise with green).
    dn_switch_ST_buff_init(c);
    feed(k_wl_dark, 8);
    feed({1012500, 1018120, 1015760, 0}, 4);
    EXPECT_EQ(c.delta_rgb_model, 1);
    EXPECT_EQ(c.lamp_open_label, 0);
    // A warm jump (a lamp's colour) is one.
    dn_switch_ST_buff_init(c);
    feed(k_wl_dark, 8);
    feed({12500 + 20000, 18120 + 29000, 15760 + 25200, 0}, 4);
    EXPECT_EQ(c.lamp_open_label, 1);
    EXPECT_EQ(c.lamp_open.dg, 29000);
}

TEST_F(DnSwitch, WhiteLampHoldsNightAndReturnsToDay)
{
    wl(DN_LAMP_WTL, 5);
    Rec dusk = k_dark;
    dusk.lum = 560;
    feed(k_day400, 2);
    EXPECT_TRUE(commands().empty());
    // Below the threshold: night once `delay` seconds have passed (batches
    // 500 ms apart on the test clock).
    int n = batches_to_command(dusk, 30);
    EXPECT_EQ(n, 11) << "5 s after the first dark batch";
    EXPECT_EQ(c.wtl_switched, 1u) << "the 25 s hold";
    EXPECT_NE(c.wtl_timer, -1);
    // Lamp-lit, dark ambient: night holds; daylight within the 25 s cannot
    // turn it.
    feed(k_wl_dark, 10);
    EXPECT_EQ(c.wl_day, 0);
    feed({5944729 + 12500, 5842329 + 18120, 5386020 + 15760, 4520000}, 20);
    EXPECT_TRUE(commands().empty()) << "held for 25 s";
    // The hold over: the visible estimate is daylight.
    c.wtl_switched = 0;
    n = batches_to_command({5944729 + 12500, 5842329 + 18120, 5386020 + 15760, 4520000}, 30);
    EXPECT_EQ(n, 11);
    EXPECT_GT(c.illumin, c.cfg.night2day_threshold);
    EXPECT_EQ(c.wl_status, 0);
    inet_del_timer(c.wtl_timer);
    c.wtl_timer = -1;
}

TEST_F(DnSwitch, InfraredLampLightIsNotVisibleLight)
{
    wl(DN_LAMP_IR, 0);
    feed(k_dark);
    EXPECT_EQ(commands(), std::vector<int>{0});
    feed(k_ir_dark, 30);
    EXPECT_EQ(c.wl_day, 0);
    EXPECT_TRUE(commands().empty()) << "the infrared lamp's light is not taken for day";
    EXPECT_LT(c.visible_rgb.g, 2000);
    // Daylight on top of the lamp is.
    EXPECT_EQ(batches_to_command(k_ir_day, 5), 1);
}

TEST_F(DnSwitch, WhiteLampTransientWaitsForAStableExposure)
{
    wl(DN_LAMP_WTL, 0);
    feed(k_dark);                // delay 0: the first dark batch decides
    EXPECT_EQ(commands(), std::vector<int>{0});
    ASSERT_EQ(c.wl_status, 1);
    feed(k_wl_dark, 7);          // settling
    Rec unstable = k_wl_dark;
    unstable.unstable = 1;
    uint8_t res = c.result;
    feed(unstable);
    EXPECT_EQ(c.wl_day, 1) << "no transient while the exposure settles";
    EXPECT_EQ(c.result, res);
    feed(k_wl_dark);
    EXPECT_EQ(c.wl_day, 0);
    EXPECT_EQ(dn_switch_lt_count(c), 1);
    EXPECT_EQ(c.lt_vis[c.lt_head].g, k_dark.g) << "the last day sample is the visible light";
}

TEST_F(DnSwitch, InfraredLampAfterAnHourPullsTheEstimateToTheBase)
{
    // Night under the infrared lamp since the transient: the base entry holds
    // the lamp-lit picture and the light before the lamp (1.4 lux).
    const DnRgb P{20400, 20000, 18430};
    const DnRgb L{P.b + 271000, P.g + 217000, P.r + 241000};
    // Then more natural light (green 200000, in the natural colour), no jump.
    const Rec V{L.b + 204490, L.g + 200000, L.r + 184330, 0};
    for (bool after_an_hour : {false, true}) {
        SCOPED_TRACE(after_an_hour);
        dn_switch_context_reset(c);
        c.now_ms = test_now;
        c.send = test_send;
        wl(DN_LAMP_IR, 0);
        c.ir_status = 1;
        c.prev_night = 1;
        c.wl_day = 0;
        c.result = 0;
        c.state_since_ms = g_now - (after_an_hour ? 3600001 : 1000);
        ASSERT_EQ(dn_switch_LT_buff_append_data(c, L, P), 0);
        c.last_base_update_ms = g_now;
        feed(V);
        EXPECT_EQ(c.delta_rgb_model, 0);
        if (after_an_hour) {
            EXPECT_LT(c.illumin, c.cfg.night2day_threshold) << "pulled toward the base's visible light";
            EXPECT_TRUE(commands().empty());
        } else {
            EXPECT_GT(c.illumin, c.cfg.night2day_threshold);
            EXPECT_EQ(commands(), std::vector<int>{1});
        }
    }
}

TEST_F(DnSwitch, LampChangeRestartsTheNightBuffersOnAStableExposure)
{
    wl(DN_LAMP_IR, 5);
    c.ir_status = 1;
    c.prev_night = 1;
    c.wl_day = 0;
    for (int i = 0; i < 5; i++)
        dn_switch_LT_buff_append_data(c, DnRgb{1, 2, 3}, DnRgb{4, 5, 6});
    feed(k_ir_dark, 4);
    c.lamp_changed = 1;
    Rec unstable = k_ir_dark;
    unstable.unstable = 1;
    int lt = dn_switch_lt_count(c);
    ASSERT_GT(lt, 1);
    feed(unstable);
    EXPECT_EQ(c.lamp_changed, 1) << "not while the exposure settles";
    EXPECT_EQ(dn_switch_lt_count(c), lt);
    DnRgb vis = c.visible_rgb;
    feed(k_ir_dark);
    EXPECT_EQ(c.lamp_changed, 0);
    EXPECT_EQ(dn_switch_lt_count(c), 1);
    EXPECT_EQ(c.lt_cur[c.lt_head].g, k_ir_dark.g);
    EXPECT_EQ(c.lt_vis[c.lt_head].g, vis.g) << "the estimate of the moment";
    EXPECT_EQ(c.st_count, 1);
}

TEST_F(DnSwitch, ZeroGainSkipsTheWhiteLampSplit)
{
    wl(DN_LAMP_IR_WTL, 0);
    c.cfg.gain_I_red = 0;
    c.wl_status = 1;
    c.prev_night = 1;
    int before = count_logs("The params of gain_N/gain_I is zero");
    c.avg_b = 1000, c.avg_g = 1000, c.avg_r = 1000;
    EXPECT_EQ(dn_switch_process_wl(c), -1);
    EXPECT_EQ(count_logs("The params of gain_N/gain_I is zero"), before + 1);
    EXPECT_EQ(c.wl_day, 1) << "nothing of the night branch ran";
    // The split on its own divides by nothing either.
    DnRgb d{1000, 900, 950};
    DnRgb r = dn_switch_remove_ir_light(c, d);
    EXPECT_EQ(r.g, 900);
}

TEST_F(DnSwitch, ConsoleAnswerInItsOrder)
{
    ir(5);
    c.avg_r = 0;
    c.avg_g = 100;
    c.avg_b = 50;
    json_object *o = dn_switch_dn_param_object(c);
    ASSERT_NE(o, nullptr);
    std::vector<std::string> keys;
    json_object_object_foreach(o, k, v)
    {
        (void)v;
        keys.push_back(k);
    }
    ASSERT_EQ(keys.size(), 28u);
    EXPECT_EQ(keys.front(), "dn_version");
    EXPECT_EQ(keys[24], "illumin");
    EXPECT_EQ(keys.back(), "gain_blue");
    EXPECT_STREQ(jso_to_string_origin(jso_get(o, "gain_red")), "0.0") << "no ratio of a zero mean";
    double gb = 0;
    jso_get_double(jso_get(o, "gain_blue"), &gb);
    EXPECT_DOUBLE_EQ(gb, 2.0);
    jso_free_obj(o);
}

// ---------------------------------------------------------------- image console

TEST_F(DnSwitch, SetDnParamsRewritesOnlyWhatItNames)
{
    DnThresholds day0, night0, day, night;
    ds_read("/dn_params/day", &day0, sizeof day0);
    ds_read("/dn_params/night", &night0, sizeof night0);
    json_object *a = jso_from_string(R"({"day":{"irt_comm":[1,2,3]},"gain_N_red":1.5})");
    // Without the image module running the reconfiguration fails, after
    // the store.
    image_set_dn_params(a);
    jso_free_obj(a);
    ds_read("/dn_params/day", &day, sizeof day);
    ds_read("/dn_params/night", &night, sizeof night);
    EXPECT_EQ(day.irt_comm[0], 1u);
    EXPECT_EQ(day.irt_comm[2], 3u);
    EXPECT_EQ(std::memcmp(day.irt_comm + 3, day0.irt_comm + 3, 8 * 4), 0);
    EXPECT_EQ(std::memcmp(&night, &night0, sizeof night), 0);
    DnBasicParams bp;
    ds_read(DN_PARAMS_BASIC_PATH, &bp, sizeof bp);
    EXPECT_DOUBLE_EQ(bp.gain_N_red, 1.5);

    for (const char *bad : {R"({"day":{"irt_comm":[1,2,3,4,5,6,7,8,9,10,11,12]}})",
                            R"({"night":{"irt_comm":[1,"x"]}})", R"({"night":{"irt_comm":[1,2.5]}})",
                            R"({"night":{"irt_comm":5}})", R"({"night":{"irt_comm":[-1]}})",
                            R"({"gain_I_red":"abc"})", R"({"day_illumin_factor":-3})"}) {
        SCOPED_TRACE(bad);
        json_object *b = jso_from_string(bad);
        EXPECT_EQ(image_set_dn_params(b), -1);
        jso_free_obj(b);
        DnThresholds d2, n2;
        ds_read("/dn_params/day", &d2, sizeof d2);
        ds_read("/dn_params/night", &n2, sizeof n2);
        EXPECT_EQ(std::memcmp(&d2, &day, sizeof d2), 0);
        EXPECT_EQ(std::memcmp(&n2, &night, sizeof n2), 0);
    }
    EXPECT_GT(count_logs("[IMAGE]day irt_comm beyond max"), 0);
    EXPECT_EQ(image_set_dn_params(nullptr), -1);
}

} // namespace

TEST_F(DnSwitch, FactoryIlluminanceActionIsRootsAndFactoryModesOnly)
{
    ASSERT_EQ(image_register_actions(), 0);
    const std::string req = R"({"method":"do","image":{"get_illumin":{}}})";
    EXPECT_NE(ds_run_text(3, req).find("-40107"), std::string::npos) << "admin is refused";
    EXPECT_NE(ds_run_text(7, req).find("-40105"), std::string::npos) << "outside factory mode";
    uint32_t on = 1;
    ds_write("/zt_manage/factory_mode", &on, sizeof on);
    // The detector writes its figure in factory mode when it changed.
    ir(5);
    c.factory_mode = 1;
    feed(k_day400);
    std::string ans = ds_run_text(7, req);
    EXPECT_NE(ans.find("\"illumin\":" + std::to_string(c.illumin)), std::string::npos) << ans;
    EXPECT_NE(ans.find("\"error_code\":0"), std::string::npos) << ans;
}

// ---------------------------------------------------------------- threads

namespace {

class DnSwitchModule : public DnSwitch {
protected:
    void register_extra_models() override { dn_switch_main(); }
    ds_module_ctrl *ctrl()
    {
        ds_module_node *m = ds_find_module_node("dn_switch");
        ds_module_ctrl *found = nullptr;
        list_for_each_entry(x, &m->ctrls, ds_module_ctrl, link) if (x->start) found = x;
        return found;
    }
};

// The three threads that share the context: the capture thread hands in
// records, the detector thread decides, the event loop changes the lamps,
// the parameters and the face-detection hold-back and reads the console.
// Meant for the ThreadSanitizer build as much as for this one.
TEST_F(DnSwitchModule, CaptureDetectorAndLoopShareTheContext)
{
    ds_module_ctrl *m = ctrl();
    ASSERT_NE(m, nullptr);
    // No media pipeline here: the statistics stream cannot be made, the
    // thread runs all the same and takes what the callback hands it.
    c.send = test_send;
    ASSERT_EQ(m->start(), 0);
    EXPECT_GT(count_logs("aeawb create video handler error"), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> handed{0};
    std::thread media([&] {
        int i = 0;
        while (!stop) {
            const Rec &r = (i++ / 40) % 2 ? k_ir_dark : k_day400;
            int32_t w[12] = {r.b, r.g, r.r, 1, 1, 1, 40000, 6400, 20, r.lum, 0, 0};
            AvdcVideoFrame f{};
            f.packs[0].data = reinterpret_cast<const uint8_t *>(w);
            f.packs[0].len = 48;
            f.pack_count = 1;
            if (cap_video_aeawb_recv_cb(nullptr, &f) == 0)
                handed++;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    LightStatus ls;
    ASSERT_EQ(ds_read(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls), 12);
    msg_attach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    for (int i = 0; i < 60; i++) {
        ls.ir_status = i % 2;
        ds_advanced_write(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls, DS_FLAG_NOTIFY);
        dn_switch_reload_params_cb(MSG_DN_PARAMS_RELOAD, nullptr, 0);
        if (i % 10 == 0)
            fd_result_cb(MSG_FD_RESULT, nullptr, 0);
        {
            std::lock_guard<std::mutex> l(c.mu);
            json_object *o = dn_switch_dn_param_object(c);
            ASSERT_NE(o, nullptr);
            jso_free_obj(o);
        }
        run_for(10);
    }
    stop = true;
    media.join();
    msg_detach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    EXPECT_GT(handed.load(), 100);
    {
        std::lock_guard<std::mutex> l(c.mu);
        EXPECT_GT(c.illumin, 0) << "the detector thread took the records";
    }
    ASSERT_EQ(m->stop(), 0);
    EXPECT_FALSE(c.thread.joinable());
    EXPECT_EQ(c.fd_timer, -1) << "the teardown deletes its timers";
    EXPECT_GT(count_logs("[DN_SWITCH]dn_switch stop over."), 0);
}

} // namespace
