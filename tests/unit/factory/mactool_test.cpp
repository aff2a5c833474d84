// MacTool's production tests over the store: the screen test as its
// service answers, the reset-button flag from GPIO events, the 4-megabit
// setting of the main stream, and the length rules of the writes.
#include "models_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/models/models.h"
#include "core/tlv/tlv.h"
#include "devmgmt/factory/fac_fields.h"
#include "devmgmt/factory/mactool.h"
#include "media/video_models/video_models.h"
#include "platform/bytes.h"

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

} // namespace
