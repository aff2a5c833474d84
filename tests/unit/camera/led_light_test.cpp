// The LED rule engine (the 39 rows under the LED switch, the lens mask and
// factory mode; the drive request it sends) and light control (the light
// alarm's countdown timeline, smart full colour, the pan/tilt hold, a
// failing light centre, the factory white-lamp actions).
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "analytics/alarm/msg_alarm.h"
#include "camera/image_model.h"
#include "camera/led_rule.h"
#include "camera/light_control.h"
#include "camera_fixture.h"
#include "core/models/models.h"
#include "platform/bytes.h"
#include "platform/msg.h"

namespace {

// ---- LED rules

TEST(LedRules, ChoiceOfRowForEveryStateSwitchMaskAndFactory)
{
    // As the LED service's rules read: with the LED switch off or the lens
    // mask on, the "steady" states show row 0; otherwise factory mode shows
    // row 15 except for the reset, the factory-error and download-error rows.
    const std::set<uint32_t> suppressed = {1, 5, 21, 30, 37, 38};
    // These states keep their own row in factory mode, where the others are replaced by row 15.
    const std::set<uint32_t> own_in_factory = {13, 16, 36};
    // Counting the combinations guards the loops themselves: 39 states times 3 switch values, 2
    // mask values and 2 factory values must give 39 * 12 = 468 checks.
    int checked = 0;
    for (uint32_t state = 0; state < LED_STATE_COUNT; state++)
        for (uint32_t sw : {LED_SWITCH_OFF, LED_SWITCH_ON, LED_SWITCH_AUTO})
            for (uint32_t mask : {0u, 1u})
                for (uint32_t factory : {0u, 1u}) {
                    // The order of the two tests matters. Suppression comes first, so state 1
                    // under the mask shows row 0 even in factory mode. With the switch off the
                    // factory rule does not apply, so state 4 stays 4.
                    uint32_t want = state;
                    if ((sw == LED_SWITCH_OFF || mask) && suppressed.count(state))
                        want = 0;
                    else if (sw != LED_SWITCH_OFF && factory && !own_in_factory.count(state))
                        want = 15;
                    EXPECT_EQ(led_rule_choose(state, sw, factory, mask), want)
                        << "state " << state << " switch " << sw << " mask " << mask << " factory " << factory;
                    checked++;
                }
    EXPECT_EQ(checked, 39 * 12);
    // The named cases.
    EXPECT_EQ(led_rule_choose(30, LED_SWITCH_OFF, 0, 0), 0u);
    EXPECT_EQ(led_rule_choose(13, LED_SWITCH_ON, 1, 0), 13u);
    EXPECT_EQ(led_rule_choose(1, LED_SWITCH_ON, 0, 1), 0u);
    // The mask suppresses just the listed states. State 4 is not among them, so the factory rule
    // still decides and gives row 15.
    EXPECT_EQ(led_rule_choose(4, LED_SWITCH_ON, 1, 1), 15u);
}

TEST(LedRules, DriveRequestLayout)
{
    const uint32_t gpio[4] = {60, 61, 62, 63};   // red, green, white, blue
    // The expected bytes are little-endian: 3c000000 is lamp 60 (red), e8030000 is 1000 and
    // 7d000000 is 125. With two lamps, 3d3c0000 reads as 0x3c3d, which puts red (60) above green
    // (61). The fields are four words, two half-words and a final word, 24 bytes together.
    const struct {
        uint32_t state;
        const char *hex;
    } cases[] = {
        {4, "3c000000" "02000000" "00000000" "e8030000" "0000" "0000" "00000000"},
        {0, "3d3c0000" "00000000" "00000000" "00000000" "0000" "0000" "05000000"},
        {14, "3d000000" "02000000" "e8030000" "7d000000" "0000" "0000" "00000000"},
        {15, "3d3c0000" "01000000" "00000000" "82000000" "0000" "0000" "02000000"},
    };
    for (const auto &c : cases) {
        LedDriveMsg m;
        led_drive_build(&g_led_rule_table[c.state], gpio, &m);
        uint8_t out[LED_DRIVE_MSG_LEN];
        led_drive_pack(&m, out);
        std::string hex;
        static const char d[] = "0123456789abcdef";
        for (uint8_t b : out) {
            // The high half of the byte goes first, so 0x3c becomes "3c" and the string can be
            // compared with the table text.
            hex += d[b >> 4];
            hex += d[b & 15];
        }
        EXPECT_EQ(hex, c.hex) << c.state;
    }
    // All four lamps: red first, in the highest byte.
    LedRuleRow all{LED_RED | LED_GREEN | LED_WHITE | LED_BLUE, 1, 0, 0, 0, 0, 0};
    LedDriveMsg m;
    led_drive_build(&all, gpio, &m);
    // Each lamp takes one byte, in the order red 60, green 61, white 62, blue 63, which gives 3c
    // 3d 3e 3f from the top byte down.
    EXPECT_EQ(m.gpio_list, 0x3c3d3e3fu);
}

class LedEngine : public CameraTest {
protected:
    // Static because the message handler is a plain function without a context argument, so it has
    // no fixture object to write to.
    static std::vector<std::vector<uint8_t>> sent;
    static int on37(uint32_t, const void *d, uint32_t n)
    {
        auto *p = static_cast<const uint8_t *>(d);
        // The payload is copied, so a test can still inspect it after the handler has returned.
        sent.emplace_back(p, p + n);
        return 0;
    }
    void SetUp() override
    {
        CameraTest::SetUp();
        // The remembered state and the list of requests outlive a single test, so both are cleared
        // before the handler is attached. Otherwise the counts in wait_sent would include requests
        // of an earlier test.
        led_rule_reset();
        sent.clear();
        msg_attach_handler(MSG_LED_DRIVE, on37);
    }
    void TearDown() override
    {
        // Detached before the base fixture is taken down, so no late drive request is recorded for
        // the next test.
        msg_detach_handler(MSG_LED_DRIVE, on37);
        CameraTest::TearDown();
    }
    int state(uint32_t s)
    {
        // Hands the state over as the four little-endian bytes of a real state message, but calls
        // the handler directly so that its return value can be checked.
        uint8_t b[4];
        put_le32(b, s);
        return led_rule_call_handle(MSG_LED_STATE, b, 4);
    }
    size_t wait_sent(size_t n)
    {
        // Drive requests arrive through the message loop, so the loop has to run before they can
        // be counted. On a timeout the smaller count is returned and the caller's comparison
        // fails.
        run_until([&] { return sent.size() >= n; }, 1000);
        return sent.size();
    }
};
std::vector<std::vector<uint8_t>> LedEngine::sent;

TEST_F(LedEngine, StatesBecomeDriveRequestsAndSteadyOnesAreRemembered)
{
    ASSERT_EQ(state(4), 0);
    ASSERT_EQ(wait_sent(1), 1u);
    // Row 4 drives one lamp: word 0 holds red's number 60 and the word at byte 12 holds 1000, as
    // in the packed layout checked above.
    EXPECT_EQ(get_le32(sent[0].data()), 60u);
    EXPECT_EQ(get_le32(sent[0].data() + 12), 1000u);
    EXPECT_EQ(led_rule_remembered(), 4u);
    // A transient row is shown but not remembered; a zero row sends nothing
    // but is remembered.
    state(14);
    EXPECT_EQ(wait_sent(2), 2u);
    EXPECT_EQ(led_rule_remembered(), 4u);
    state(17);
    // There is no request to wait for, so the loop runs for a fixed time to show that the count
    // stays at 2.
    run_for(100);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(led_rule_remembered(), 17u);
    // Refusals.
    EXPECT_EQ(state(39), -1);
    EXPECT_EQ(led_rule_call_handle(MSG_LED_STATE, nullptr, 4), -1);
    uint8_t b[5] = {1, 0, 0, 0, 0};
    EXPECT_EQ(led_rule_call_handle(MSG_LED_STATE, b, 5), -1);
    // A wrong state is logged but a null or five-byte message is not, so the three refusals leave
    // a single log line.
    EXPECT_EQ(count_logs("[LEDRULE]state is wrong: [39]"), 1);
    // The lens mask on: state 1 shows row 0.
    uint32_t on = 1;
    // The mask is read from the data store when a state is chosen, so writing it here changes the
    // next call without a reset.
    ds_write("/lens_mask/lens_mask_info", &on, 4);
    state(1);
    ASSERT_EQ(wait_sent(3), 3u);
    EXPECT_EQ(get_le32(sent[2].data() + 20), 5u);   // row 0: led_arg 5
    EXPECT_EQ(get_le32(sent[2].data()), (60u << 8) | 61u);
}

TEST_F(LedEngine, SwitchValuesOutsideTheCapabilityAreRefused)
{
    // "auto" is refused while the capability does not list it, and the same request succeeds once
    // the list has been widened. The switch value is thus checked against the device's current
    // capability.
    const struct {
        const char *value;
        int code;
    } cases[] = {{"on", 0}, {"off", 0}, {"auto", LED_ERR_PARAM}};
    for (const auto &c : cases) {
        std::string ans =
            ds_run_text(7, std::string(R"({"method":"set","led":{"config":{"enabled":")") + c.value + "\"}}}");
        EXPECT_NE(ans.find("\"error_code\":" + std::to_string(c.code)), std::string::npos) << c.value << ans;
    }
    // With "auto" in the capability it is taken.
    ASSERT_NE(ds_run_text(7, R"({"method":"set","led_capability":{"config":{"status":["on","off","auto"]}}})")
                  .find("\"error_code\":0"),
              std::string::npos);
    EXPECT_NE(ds_run_text(7, R"({"method":"set","led":{"config":{"enabled":"auto"}}})").find("\"error_code\":0"),
              std::string::npos);
}

// ---- light control

struct FakeCentre {
    // Static, because the operations table holds plain function pointers. SetUp therefore has to
    // clear what the previous test left here.
    static std::vector<std::pair<LightCenterPara, uint32_t>> calls;
    static int fail;
    static int factory_wl;
    static int reload(const LightCenterPara *p, uint32_t mask)
    {
        // The parameters are stored by value together with the mask, because the mask tells which
        // fields of the call carry a demand. The call is recorded before the result is chosen, so
        // failing calls show up too.
        calls.push_back({*p, mask});
        return fail ? -1 : 0;
    }
    static int factory(uint8_t f) { return factory_wl = f, 0; }
};
std::vector<std::pair<LightCenterPara, uint32_t>> FakeCentre::calls;
int FakeCentre::fail = 0;
// -1 stands for "not called", which neither 0 nor 1 could express.
int FakeCentre::factory_wl = -1;

class LightControl : public CameraTest {
protected:
    LibImageOps ops_{};
    LibImageHandle handle_{};
    void SetUp() override
    {
        CameraTest::SetUp();
        // Just the two operations filled in below are offered to light control, and the other
        // slots stay null.
        std::memset(&ops_, 0, sizeof ops_);
        ops_.light_center_para_reload = FakeCentre::reload;
        ops_.factory_wl_set = FakeCentre::factory;
        handle_.ops = &ops_;
        FakeCentre::calls.clear();
        FakeCentre::fail = 0;
        FakeCentre::factory_wl = -1;
        // The handle must be complete before it is passed on, since light control calls the lamp
        // through it.
        light_control_test_reset(&handle_);
        allow(true);
    }
    void TearDown() override
    {
        // The handle is a member of this fixture, so light control has to let go of it before the
        // object is destroyed.
        light_control_test_reset(nullptr);
        CameraTest::TearDown();
    }
    void allow(bool on)
    {
        // Both forms of the settings: the alarm modes, and the light switch.
        std::string body = on ? R"({"enabled":"on","alarm_mode":["light"],"light_alarm_enabled":"on"})"
                              : R"({"enabled":"off","light_alarm_enabled":"off"})";
        ASSERT_NE(ds_run_text(7, R"({"method":"set","msg_alarm":{"chn1_msg_alarm_info":)" + body + "}}")
                      .find("\"error_code\":0"),
                  std::string::npos);
        // Loaded after the write, so that the alarm settings in use are the ones just stored when
        // the next event or tick asks for them.
        msg_alarm_test_load();
    }
    // One message feeds both tables: four bytes of code, then four of state, little-endian. Each
    // table decides for itself whether the code concerns it.
    static void event(uint32_t code, uint32_t st)
    {
        uint8_t b[8];
        put_le32(b, code);
        put_le32(b + 4, st);
        light_alarm_register_event(MSG_ALARM_LIGHT, b, 8);
        smart_full_color_register_event(MSG_ALARM_LIGHT, b, 8);
    }
    // The auto_alarm demand of the last tick: 1, 0, or -1 when none was sent.
    static int auto_alarm_demand()
    {
        // The mask is checked before the field, because a call without this bit may still carry a
        // zero auto_alarm that is not an off demand.
        if (FakeCentre::calls.empty() || !(FakeCentre::calls.back().second & LIGHT_PARA_AUTO_ALARM))
            return -1;
        return static_cast<int>(FakeCentre::calls.back().first.auto_alarm);
    }
    static int tick()
    {
        // Old calls are dropped first, so the result speaks for this tick alone and a silent tick
        // yields -1.
        FakeCentre::calls.clear();
        light_control_tick();
        return auto_alarm_demand();
    }
};

TEST_F(LightControl, LightAlarmTimeline)
{
    // One event demands the lamp for ticks 1 to 5 and its absence for ticks 6 to 13. The alarm
    // counts as busy through tick 12, and new events do not restart it during that time.
    event(2, 2);
    std::vector<int> demand;
    for (int t = 1; t <= 16; t++) {
        if (t == 8 || t == 13)
            event(3, 2);   // during the run and the rest: not evaluated
        demand.push_back(tick());
        // This points at the live state, so it has to be read after the tick to show that tick's
        // result.
        const LightControlState *s = light_control_state();
        if (t <= 12) {
            EXPECT_EQ(s->alarm_busy, 1u) << "tick " << t;
        } else if (t == 13) {
            EXPECT_EQ(s->alarm_busy, 0u) << "the rest ends in tick 13";
        }
    }
    const std::vector<int> want = {1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                                   // tick 14 sees the event of tick 13 and starts the next run
                                   1, 1, 1};
    EXPECT_EQ(demand, want);
}

TEST_F(LightControl, NotAllowedSendsNoTelemetryAndNoAutoAlarmWhileOn)
{
    // A lambda without captures can serve as the plain function handler, and it can still reach a
    // static counter. It is zeroed separately because a static keeps its value when the test is
    // repeated.
    static int telemetry = 0;
    telemetry = 0;
    auto on_tel = [](uint32_t, const void *, uint32_t) { return ++telemetry, 0; };
    msg_attach_handler(0x5027, on_tel);
    allow(false);
    event(5, 1);
    run_for(50);
    EXPECT_EQ(telemetry, 0);
    std::vector<int> demand;
    for (int t = 1; t <= 7; t++)
        demand.push_back(tick());
    // The countdown runs even when the alarm is not allowed. Ticks 1 to 5 would demand the lamp
    // and are silent (-1), while the off demands of ticks 6 and 7 still go out.
    EXPECT_EQ(demand, (std::vector<int>{-1, -1, -1, -1, -1, 0, 0}));
    allow(true);
    // Allowed again, the next event is reported, which shows that the handler was attached
    // properly and the earlier zero was real.
    event(6, 2);
    run_for(50);
    EXPECT_EQ(telemetry, 1);
    // A held-back state (3) enters the table without telemetry.
    event(7, 3);
    run_for(50);
    EXPECT_EQ(telemetry, 1);
    msg_detach_handler(0x5027, on_tel);
}

TEST_F(LightControl, SmartFullColourAndThePanTiltHold)
{
    event(1, 1);
    tick();
    const LightControlState *s = light_control_state();
    EXPECT_EQ(s->sfc_on, 1u);
    EXPECT_EQ(FakeCentre::calls.back().first.motion_event, 1u);
    // The pan/tilt moves: detection stops at the next tick, the lamp stays
    // 59 more ticks.
    uint8_t ptz[36] = {1};
    ASSERT_EQ(reload_ptz_status_info_callback(0x700a, ptz, 36), 0);
    tick();
    EXPECT_EQ(s->sfc_active, 0u);
    int ticks = 0;
    // The bound of 100 ends the loop if the lamp never goes off. Counting starts after the tick
    // that stopped detection, so 59 more make 60 ticks in total.
    while (s->sfc_on && ticks < 100) {
        tick();
        ticks++;
    }
    EXPECT_EQ(ticks, 59);
    EXPECT_EQ(FakeCentre::calls.back().first.motion_event, 0u);
    EXPECT_EQ(reload_ptz_status_info_callback(0x700a, ptz, 35), -1);
    // Code 86 enters the light-alarm table only.
    light_control_test_reset(&handle_);
    event(86, 2);
    EXPECT_EQ(light_control_state()->alarm[86].active, 1u);
    EXPECT_EQ(light_control_state()->sfc[86].active, 0u);
    event(87, 2);   // outside both tables: ignored
    uint8_t seven[7] = {};
    // One byte less than code and state need is refused as a whole.
    EXPECT_EQ(light_alarm_register_event(MSG_ALARM_LIGHT, seven, 7), -1);
}

TEST_F(LightControl, ManualHoldsKeepTheOffDemandsBack)
{
    LightStatus ls{};
    ls.wl_user_bitmap = 1;
    ls.wl_status = 1;   // held on
    ds_advanced_write("/image/light_status", &ls, sizeof ls, 2);
    // Normally the change notice sets manual_on. The result is not asserted here, because the
    // direct call below covers the case where no notice arrives.
    run_until([] { return light_control_state()->manual_on == 1; }, 1000);
    // light_control_reload runs through the module only when registered;
    // the handler is called directly here.
    if (light_control_state()->manual_on != 1) {
        // Mimics a change notice with a single entry: the count followed by the 16-byte id of the
        // changed path. The id must match the light status path for the reload to pick it up.
        struct {
            uint32_t count;
            uint8_t id[16];
        } n;
        n.count = 1;
        ds_calc_blob_id("/image/light_status", n.id);
        light_control_reload(reinterpret_cast<ds_change_notice *>(&n));
    }
    ASSERT_EQ(light_control_state()->manual_on, 1u);
    tick();
    // Without an alarm a tick would demand the lamp off. While the user holds it on, that demand
    // is left out, and with no other demand there is no call at all.
    EXPECT_TRUE(FakeCentre::calls.empty()) << "no off demand while the lamp is held on";
    event(1, 2);
    tick();
    ASSERT_FALSE(FakeCentre::calls.empty());
    // Code 1 is known to both tables, so a single call carries the alarm and the motion demand. On
    // demands pass in spite of the hold.
    EXPECT_EQ(FakeCentre::calls.back().second, LIGHT_PARA_AUTO_ALARM | LIGHT_PARA_MOTION);
}

TEST_F(LightControl, AFailingLightCentreIsLoggedAndTheTickGoesOn)
{
    FakeCentre::fail = 1;
    // The timer function reports the failed call yet arms itself again. If it stopped on failure,
    // a single error would end light control for good.
    EXPECT_EQ(light_control_constant_timer(), -1);
    EXPECT_EQ(count_logs("[MSG_ALARM]reload lamp failed."), 1);
    EXPECT_NE(light_control_state()->timer, -1) << "the next tick is armed";
    // The next ticks run on and a later alarm still reaches the lamp.
    FakeCentre::fail = 0;
    event(2, 2);
    // Cleared after the event, so the wait can end only with a call made by the armed timer; the
    // test itself runs no tick here.
    FakeCentre::calls.clear();
    run_until([] { return !FakeCentre::calls.empty(); }, 2500);
    ASSERT_FALSE(FakeCentre::calls.empty());
    EXPECT_EQ(FakeCentre::calls.back().first.auto_alarm, 1u);
}

TEST_F(LightControl, FactoryWhiteLampActionsAndTheCard)
{
    LightStatus before{}, now{};
    ds_read("/image/light_status", &before, sizeof before);
    // The factory check comes before any change: the stored light status stays the same byte for
    // byte and the lamp operation is not called.
    EXPECT_EQ(white_lamp_start_handle(nullptr, nullptr), LIGHT_ERR_NOT_FACTORY);
    ds_read("/image/light_status", &now, sizeof now);
    EXPECT_EQ(std::memcmp(&before, &now, sizeof now), 0);
    EXPECT_EQ(FakeCentre::factory_wl, -1);
    uint32_t on = 1;
    ds_write(ZT_MANAGE_FACTORY_MODE_PATH, &on, 4);
    EXPECT_EQ(white_lamp_start_handle(nullptr, nullptr), 0);
    ds_read("/image/light_status", &now, sizeof now);
    // Start and stop use the bit of value 4 in the user bitmap: start sets it and stop clears it.
    EXPECT_EQ(now.wl_user_bitmap & 4, 4);
    EXPECT_EQ(FakeCentre::factory_wl, 1);
    EXPECT_EQ(white_lamp_stop_handle(nullptr, nullptr), 0);
    ds_read("/image/light_status", &now, sizeof now);
    EXPECT_EQ(now.wl_user_bitmap & 4, 0);
    // Byte 0 set to 1 reports an inserted card, and the message must be exactly 136 bytes long.
    uint8_t card[136] = {1};
    EXPECT_EQ(sd_card_in_callback(0x7001, card, 136), 0);
    EXPECT_EQ(light_control_state()->sd_in, 1u);
    EXPECT_EQ(FakeCentre::factory_wl, 1);
    EXPECT_EQ(sd_card_in_callback(0x7001, card, 135), -1);
    // Factory mode is still on, so the failures that follow come from the missing handle and not
    // from the mode check.
    light_control_test_reset(nullptr);
    EXPECT_EQ(sd_card_in_callback(0x7001, card, 136), -1);
    EXPECT_NE(white_lamp_start_handle(nullptr, nullptr), 0);
}

TEST(MsgAlarmPlan, Windows)
{
    // The plan is matched against weekday, hour and minute. The number after the comma is a set of
    // day bits counted from Sunday: 127 covers the week, 1 is Sunday alone and 4 is bit 2,
    // Tuesday.
    struct tm tm{};
    tm.tm_wday = 2;   // Tuesday
    // Equal start and end mean the whole day. A start later than the end runs past midnight, so
    // 2200-0600 allows 23:00 and 05:59 but not 12:00. Hour 25 and unreadable text allow nothing,
    // while text trailing the day number is ignored.
    const struct {
        const char *plan;
        int hour, min, allowed;
    } cases[] = {
        {"0000-0000,127", 3, 0, 1},  {"0800-1800,127", 12, 0, 1}, {"0800-1800,127", 18, 1, 0},
        {"2200-0600,127", 23, 0, 1}, {"2200-0600,127", 5, 59, 1}, {"2200-0600,127", 12, 0, 0},
        {"0000-0000,1", 12, 0, 0},   {"0000-0000,4", 12, 0, 1},   {"2500-0000,127", 1, 0, 0},
        {"garbage", 1, 0, 0},        {"0000-0000,127x", 1, 0, 1},
    };
    for (const auto &c : cases) {
        tm.tm_hour = c.hour;
        tm.tm_min = c.min;
        EXPECT_EQ(msg_alarm_plan_allows(c.plan, &tm), c.allowed) << c.plan << " " << c.hour << ":" << c.min;
    }
}

} // namespace
