// MacTool's production tests over the store: the screen test as its
// service answers, the reset-button flag from GPIO events, the 4-megabit
// setting of the main stream, and the length rules of the writes.
#include "models_fixture.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/models/models.h"
#include "core/tlv/tlv.h"
#include "devmgmt/factory/fac_fields.h"
#include "devmgmt/factory/mactool.h"
#include "media/video_models/video_models.h"
#include "platform/bytes.h"
#include "platform/msg.h"

namespace {

class MacToolTest : public ModelsTest {
protected:
    void register_extra() override { video_models_register(); }
    void SetUp() override
    {
        ModelsTest::SetUp();
        mactool_reset_state();
        fac_fields_reset_flags();
    }
    static std::string read_text(uint16_t type)
    {
        std::vector<uint8_t> out(ZMP_BUF_SIZE);
        int n = fill_mt_tlv_data(type, out.data());
        if (n < 0)
            return "(failed)";
        return std::string(reinterpret_cast<char *>(&out[4]), get_be16(&out[2]));
    }
    static int write(uint16_t type, const std::string &value)
    {
        std::vector<uint8_t> rec(tlv_size(value.size()));
        tlv_put(rec.data(), type, static_cast<uint16_t>(value.size()), value.data());
        return execute_mt_tlv_data(rec.data(), rec.size());
    }
    static std::vector<uint8_t> ints(std::initializer_list<int32_t> v)
    {
        std::vector<uint8_t> b;
        for (int32_t x : v)
            for (int i = 0; i < 4; i++)
                b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(x) >> (8 * i)));
        return b;
    }
};

TEST_F(MacToolTest, ScreenTest)
{
    EXPECT_EQ(read_text(88), "0;-1;-1;-1;-1;-1;-1;-1;-1;-1;-1;");
    EXPECT_EQ(write(88, "1;2;3;4;5;"), 0);
    EXPECT_EQ(write(88, "1;2;x"), 2);
    auto r = ints({10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
    EXPECT_EQ(mactool_screen_state_handle(0x9003, r.data(), static_cast<uint32_t>(r.size())), 0);
    EXPECT_EQ(read_text(88), "1;14;15;12;13;10;11;16;17;18;19;") << "running, intermediate results";
    EXPECT_EQ(mactool_screen_result_handle(0x9002, nullptr, 0), -1);
    EXPECT_EQ(count_logs("[ZMPD]mbuf is null"), 1);
    auto f = ints({0, 1, 2, 3, 4, 5, 6, 7, 8, -9});
    EXPECT_EQ(mactool_screen_result_handle(0x9002, f.data(), static_cast<uint32_t>(f.size())), 0);
    EXPECT_EQ(read_text(88), "0;4;5;2;3;0;1;6;7;8;-9;") << "finished reads as state 0";
}

TEST_F(MacToolTest, ResetButtonFlag)
{
    GpioCfg g{};
    ASSERT_NE(ds_read(GPIO_CFG_PATH, &g, sizeof g), 0);
    g.reset_gpio = 62;
    g.check_linein_gpio = 70;
    ASSERT_NE(ds_write(GPIO_CFG_PATH, &g, sizeof g), 0);
    EXPECT_EQ(read_text(79), "0");
    uint8_t up[8], down[8], other[8];
    put_le32(up, 1), put_le32(up + 4, 62);
    put_le32(down, 0), put_le32(down + 4, 62);
    put_le32(other, 0), put_le32(other + 4, 5);
    mactool_gpio_handle(40, up, 8);
    EXPECT_EQ(read_text(79), "0");
    mactool_gpio_handle(40, other, 8);
    mactool_gpio_handle(40, down, 8);
    EXPECT_EQ(read_text(79), "1");
    mactool_gpio_handle(40, up, 8);
    EXPECT_EQ(read_text(79), "1") << "kept until cleared";
    EXPECT_EQ(write(78, ""), 0);
    EXPECT_EQ(read_text(79), "0");
    EXPECT_EQ(mactool_gpio_handle(40, down, 7), -1);
}

TEST_F(MacToolTest, FourMegabitSetting)
{
    VideoMain m{};
    ASSERT_NE(ds_read(VIDEO_MAIN_PATH, &m, sizeof m), 0);
    m.bitrate = 1024;
    m.bitrate_type = 1;
    ASSERT_NE(ds_write(VIDEO_MAIN_PATH, &m, sizeof m), 0);
    EXPECT_EQ(write(44, "1"), 0);
    ASSERT_NE(ds_read(VIDEO_MAIN_PATH, &m, sizeof m), 0);
    EXPECT_EQ(m.bitrate, 4096);
    EXPECT_EQ(m.bitrate_type, 0u);
    EXPECT_EQ(write(44, "0"), 0);
    ASSERT_NE(ds_read(VIDEO_MAIN_PATH, &m, sizeof m), 0);
    EXPECT_EQ(m.bitrate, 4096) << "0 leaves the bit rate";
    EXPECT_EQ(m.bitrate_type, 1u);
    EXPECT_EQ(write(44, "2"), 2);
    EXPECT_EQ(write(44, "x"), 2);
}

TEST_F(MacToolTest, WriteLengthRules)
{
    struct {
        uint16_t type;
        std::string value;
        int want;
    } cases[] = {
        {1, "02-4F-52-56-41-0", 2},         {1, std::string("02-4F-52-56-41-0\0", 17), 2},
        {2, "1234567", 2},                  {3, std::string(39, 'A'), 2},
        {10, "", 2},                        {10, std::string(56, 'n'), 2},
        {11, std::string(15, '1'), 2},      {17, "123456789", 2},
        {45, "12", 2},                      {76, "2", 2},
        {131, "x", 2},                      {148, "U", 2},
        {200, "x", 2},                      {88, std::string(26, '1'), 2},
        {2, "12345678", 3},                 {16, "", 0},
        {131, "4", 0},                      {130, "1,2,3;4,5", 2},
    };
    for (auto &c : cases)
        EXPECT_EQ(write(c.type, c.value), c.want) << c.type << " '" << c.value << "'";
    // A record that does not fit the input.
    uint8_t bad[6] = {0, 2, 0, 50, '1', '2'};
    EXPECT_EQ(execute_mt_tlv_data(bad, sizeof bad), 2);
}

TEST_F(MacToolTest, ReadTypes)
{
    EXPECT_EQ(read_text(0), "(failed)");
    EXPECT_EQ(read_text(150), "(failed)");
    EXPECT_EQ(read_text(6), "(failed)") << "unlisted";
    EXPECT_EQ(read_text(3), std::string(40, '\0')) << "no record: 40 zero bytes";
    EXPECT_EQ(read_text(148), std::string(2, '\0'));
    EXPECT_EQ(read_text(89), std::string("0") + std::string(20, '\0'));
    EXPECT_EQ(read_text(146), "0");
    EXPECT_EQ(read_text(77), "(failed)");
}

std::vector<std::pair<uint32_t, std::vector<uint8_t>>> g_af_msgs;
int on_af(uint32_t id, const void *data, uint32_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    g_af_msgs.emplace_back(id, std::vector<uint8_t>(p, p + len));
    return 0;
}

// A zero-filled payload with text fields and little-endian words put in.
struct Payload {
    std::vector<uint8_t> b;
    explicit Payload(size_t n) : b(n, 0) {}
    Payload &text(size_t at, const std::string &t)
    {
        std::memcpy(&b[at], t.data(), t.size());
        return *this;
    }
    Payload &i32(size_t at, int32_t v)
    {
        for (int i = 0; i < 4; i++)
            b[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
        return *this;
    }
};

// The auto-focus commands: the message each sends to the focus service, its
// fields parsed from the station's text.
TEST_F(MacToolTest, AutoFocusMessages)
{
    const uint32_t ids[] = {0x700b, 0x700c, 0x700d, 0x700e, 0x700f, 0x7010, 0x7011, 0x7025};
    for (uint32_t id : ids)
        msg_attach_handler(id, on_af);
    struct {
        std::string text;
        uint32_t id;   // 0: no message
        std::vector<uint8_t> payload;
    } cases[] = {
        {R"(ubus call CET af_ubus_do_af_test  '{"logname":"af-1.log","type":"near","distance":150,"light_type":"ir"}')",
         0x700d, Payload(300).text(0, "near").text(32, "af-1.log").i32(288, 150).text(292, "ir").b},
        {"ubus call CET af_ubus_stop_af_test", 0x700e, {}},
        {R"(ubus call CET af_ubus_get_focus_table  '{"table_name":"wide","distance":-3,"light_type":"day"}')", 0x700f,
         Payload(268).text(0, "wide").i32(256, -3).text(260, "day").b},
        {R"(ubus call CET af_ubus_save_focus_table  '{"table_name":"tele","distance":500,"light_type":"ir"}')", 0x7010,
         Payload(268).text(0, "tele").i32(256, 500).text(260, "ir").b},
        {"ubus call CET af_ubus_commit_focus_table", 0x7011, {}},
        {R"(ubus call CET af_ubus_set_backlash  '{"zoom":7,"focus":-9}')", 0x7025, Payload(8).i32(0, 7).i32(4, -9).b},
        {R"(ubus call CET af_ubus_set_focus_erea  '{"x_coor":10,"width":20,"y_coor":30,"height":40,"flip_type":2}')",
         0x700b, Payload(32).i32(0, 10).i32(4, 20).i32(8, 30).i32(12, 40).text(16, "2").b},
        {"ubus call CET af_reload_cfg", 0x700c, {}},
        // Fields the text does not hold stay zero.
        {R"(ubus call CET af_ubus_set_backlash  '{"zoom":5}')", 0x7025, Payload(8).i32(0, 5).b},
        // Listed commands without a message of their own.
        {"ubus call CET af_ubus_set_f_number '{\"f\":2}'", 0, {}},
        {"ubus call PTZ calibrate", 0, {}},
    };
    for (auto &c : cases) {
        g_af_msgs.clear();
        EXPECT_EQ(write(54, c.text), 0) << c.text;
        settle();
        if (c.id == 0) {
            EXPECT_TRUE(g_af_msgs.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(g_af_msgs.size(), 1u) << c.text;
        EXPECT_EQ(g_af_msgs[0].first, c.id) << c.text;
        EXPECT_EQ(g_af_msgs[0].second, c.payload) << c.text;
    }
    for (uint32_t id : ids)
        msg_detach_handler(id, on_af);
}

TEST_F(MacToolTest, MultiSensorModeMessage)
{
    msg_attach_handler(0x701c, on_af);
    g_af_msgs.clear();
    EXPECT_EQ(write(131, "4"), 0);
    EXPECT_EQ(write(131, "x"), 2);
    settle();
    ASSERT_EQ(g_af_msgs.size(), 1u);
    EXPECT_EQ(g_af_msgs[0].first, 0x701cu);
    EXPECT_EQ(g_af_msgs[0].second, Payload(4).i32(0, 4).b);
    msg_detach_handler(0x701c, on_af);
}

} // namespace
