// The reset button on an injected monotonic clock: the hold boundaries of
// the Wi-Fi reset, the full reset of a long hold, and factory mode.
#include <cstring>
#include <filesystem>

#include "core/models/models.h"
#include "devmgmt/system_internal.h"
#include "system_fixture.h"

namespace {

// Drives the GPIO callbacks directly with eight-byte events, level first and pin second, and
// judges the result by the timers armed, messages sent and files left. The fixture stores the
// factory flag and starts the system, then each test presses, moves the fake clock and releases.
// Timers run only when a test fires them by id, so a long hold takes no real time. On the reset
// pin, 62, level 0 is the press and level 1 the release.
void gpio_event(uint32_t level, uint32_t gpio)
{
    uint8_t b[8];
    std::memcpy(b, &level, 4);
    std::memcpy(b + 4, &gpio, 4);
    system_gpio_irq_cb(MSG_GPIO_IRQ_EVENT, b, sizeof b);
}

class ButtonsTest : public SystemTest {
protected:
    void start(bool factory)
    {
        ZtManageFactoryMode fm{factory ? 1u : 0u};
        // The flag is stored ahead of system_start, so the start already finds the mode the test
        // wants.
        ASSERT_NE(ds_write(ZT_MANAGE_FACTORY_MODE_PATH, &fm, sizeof fm), 0);
        ASSERT_EQ(system_start(), 0);
    }
    // Timers of `ms` armed now.
    int count_timers(uint64_t ms) const
    {
        int n = 0;
        for (const FakeTimer &t : g_world.timers)
            n += t.ms == ms;
        return n;
    }
    // Gives the first match, or -1 when no timer has this length; callers take any id above 0 as
    // found.
    int find_timer(uint64_t ms) const
    {
        for (const FakeTimer &t : g_world.timers) {
            if (t.ms == ms)
                return t.id;
        }
        return -1;
    }
};

TEST_F(ButtonsTest, StartRegistersTheResetGpio)
{
    start(false);
    auto reg = sent(MSG_GPIO_IRQ_REGISTER);
    ASSERT_EQ(reg.size(), 1u);
    // Level 0 and then pin 62, each as four little-endian bytes: the same layout gpio_event
    // builds.
    EXPECT_EQ(reg[0], (std::vector<uint8_t>{0, 0, 0, 0, 62, 0, 0, 0}));
}

// The window opens after 5000 ms: a release at 5000 does nothing, one at 5001 resets. Factory mode
// shuts it, even at 6000.
TEST_F(ButtonsTest, OnlyAReleaseWithinTheWifiWindowResetsWifi)
{
    struct Case {
        int64_t held_ms;
        bool factory;
        bool wifi_reset;
    } cases[] = {
        {4000, false, false}, {5000, false, false}, {5001, false, true},
        {9999, false, true},  {6000, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.held_ms << " ms, factory " << c.factory);
        // Each case needs the schedule stopped and the timer list emptied, or find_timer could
        // pick up a timer of the case before.
        system_schedule_stop();
        system_schedule_reset_state();
        g_world.timers.clear();
        start(c.factory);
        // Sent messages pile up over the cases, so only the difference from this count belongs to
        // the current one.
        size_t before = sent(MSG_RESET_WIFI).size();
        gpio_event(0, 62);
        g_world.mono_ms += c.held_ms;
        gpio_event(1, 62);
        system_schedule_state st;
        system_schedule_get_state(&st);
        EXPECT_EQ(st.hold_timer, -1);
        EXPECT_EQ(st.led_timer, -1);
        // The release only arms a 1000 ms timer; the reset message goes out when that fires.
        int wifi = find_timer(1000);
        EXPECT_EQ(wifi > 0, c.wifi_reset);
        if (wifi > 0)
            fire(wifi);
        EXPECT_EQ(sent(MSG_RESET_WIFI).size() - before, c.wifi_reset ? 1u : 0u);
    }
    // The Wi-Fi reset marks onboarding unfinished with the Wi-Fi reset flag.
    SystemOnboardingStatus st{};
    ds_read("/system/onboarding_status", &st, sizeof st);
    EXPECT_EQ(st.finished, 0);
    EXPECT_EQ(st.wifi_reset, 1);
}

// No release is sent here: the hold timer alone carries out the reset.
TEST_F(ButtonsTest, ALongHoldResetsFullyBeforeTheRelease)
{
    start(false);
    gpio_event(0, 62);
    system_schedule_state st;
    // A snapshot taken after the press; its timer ids are used for both fire calls below.
    system_schedule_get_state(&st);
    ASSERT_NE(timer(st.hold_timer), nullptr);
    EXPECT_EQ(timer(st.hold_timer)->ms, 10000u);
    EXPECT_EQ(timer(st.led_timer)->ms, 5000u);
    fire(st.led_timer);
    auto leds = sent(MSG_LED_STATE);
    ASSERT_EQ(leds.size(), 1u);
    EXPECT_EQ(leds[0], (std::vector<uint8_t>{31, 0, 0, 0}));
    fire(st.hold_timer);
    EXPECT_EQ(sent(MSG_RESET_NOTICE).size(), 1u);
    EXPECT_EQ(sent(MSG_LED_STATE).back(), (std::vector<uint8_t>{16, 0, 0, 0}));
    // The reset reboots 6 s later.
    int reset = find_timer(6000);
    ASSERT_GT(reset, 0);
    fire(reset);
    EXPECT_EQ(g_world.restarts, 1);
}

TEST_F(ButtonsTest, FactoryModeHoldsFiveSecondsAndMarksTheButton)
{
    start(true);
    gpio_event(0, 62);
    system_schedule_state st;
    system_schedule_get_state(&st);
    EXPECT_EQ(timer(st.hold_timer)->ms, 5000u);
    // The LED message goes out on the press itself, with no timer fired.
    EXPECT_EQ(sent(MSG_LED_STATE).front(), (std::vector<uint8_t>{13, 0, 0, 0}));
    EXPECT_EQ(st.factory_reset_armed, 1);
    g_world.mono_ms += 1000;
    gpio_event(1, 62);
    EXPECT_TRUE(std::filesystem::exists(root_ + "/tmp/reset_button_pressed"));
    // A release after 1 s leaves the marker file and arms no Wi-Fi reset timer.
    EXPECT_EQ(count_timers(1000), 0);
}

TEST_F(ButtonsTest, OtherEventsAreIgnored)
{
    start(false);
    // An ignored event must leave this number of timers unchanged.
    size_t n = g_world.timers.size();
    gpio_event(0, 61);   // another GPIO
    EXPECT_EQ(g_world.timers.size(), n);
    uint8_t shortp[4] = {};
    EXPECT_EQ(system_gpio_irq_cb(MSG_GPIO_IRQ_EVENT, shortp, sizeof shortp), -1);
    EXPECT_EQ(system_gpio_irq_cb(MSG_GPIO_IRQ_EVENT, nullptr, 8), -1);
    // With this file present even the reset pin's own press arms nothing.
    write_file("/tmp/recovery_mode", "");
    gpio_event(0, 62);
    EXPECT_EQ(g_world.timers.size(), n);
}

TEST_F(ButtonsTest, ThePrivacyButtonTogglesTheLensMask)
{
    GpioCfg cfg{};
    ds_read(GPIO_CFG_PATH, &cfg, sizeof cfg);
    cfg.lens_mask_gpio = 63;
    cfg.lens_mask_gpio_press = 1;
    ASSERT_NE(ds_write(GPIO_CFG_PATH, &cfg, sizeof cfg), 0);
    start(false);
    EXPECT_EQ(sent(MSG_GPIO_IRQ_REGISTER).size(), 2u);
    auto lens = [] {
        // Starts at 9, so a read that fills nothing is not mistaken for mask off or on.
        uint32_t v = 9;
        ds_read("/lens_mask/lens_mask_info", &v, sizeof v);
        return v;
    };
    uint32_t before = lens();
    // Level 0 on pin 63 differs from the configured level 1, and that makes it a press.
    uint8_t ev[8] = {0, 0, 0, 0, 63, 0, 0, 0};
    EXPECT_EQ(lens_mask_gpio_irq_cb(MSG_GPIO_IRQ_EVENT, ev, sizeof ev), 0);
    EXPECT_EQ(lens(), before ? 0u : 1u);
    lens_mask_gpio_irq_cb(MSG_GPIO_IRQ_EVENT, ev, sizeof ev);
    EXPECT_EQ(lens(), before);
    // The configured level itself is no press.
    ev[0] = 1;
    lens_mask_gpio_irq_cb(MSG_GPIO_IRQ_EVENT, ev, sizeof ev);
    EXPECT_EQ(lens(), before);
    // In factory mode the press is only marked.
    sys_cache().factory_mode = 1;
    // Back to the level that toggled the mask above, so only factory mode can be what holds it
    // now.
    ev[0] = 0;
    lens_mask_gpio_irq_cb(MSG_GPIO_IRQ_EVENT, ev, sizeof ev);
    EXPECT_EQ(lens(), before);
    EXPECT_TRUE(std::filesystem::exists(root_ + "/tmp/private_button_pressed"));
}

} // namespace
