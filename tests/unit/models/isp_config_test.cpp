// The encoder parameter and audio profile models: all 23 encoder sections
// with their defaults, the minor-stream sections on their main twin's
// layout, and the enum options that refuse what they do not name.
#include <cstring>

#include "camera/isp_config.h"
#include "models_fixture.h"

namespace {

TEST_F(ModelsTest, EveryEncoderSectionIsThereWithItsSizeAndDefaults)
{
    const char *codecs[] = {"h264", "h265"};
    const char *levels[] = {"low", "mid", "high"};
    // The list of expected sections is built from the name parts: one basic section, then for each
    // of the two codecs 2 constant-rate sets and 3 kinds times 3 levels. That gives 1 + 2 * (2 +
    // 9) = 23.
    std::vector<std::pair<std::string, uint32_t>> want = {{"/isp_config/basic_venc_params", 4}};
    for (const char *c : codecs) {
        want.push_back({std::string("/isp_config/venc_params_cbr_") + c, 36});
        want.push_back({std::string("/isp_config/sub_venc_params_cbr_") + c, 36});
        for (const char *l : levels)
            for (const char *kind : {"venc_params_vbr_", "venc_params_avbr_", "sub_venc_params_vbr_"})
                want.push_back({std::string("/isp_config/") + kind + c + "_" + l, 40});
    }
    ASSERT_EQ(want.size(), 23u);
    for (const auto &[path, size] : want) {
        // Asks for 16 bytes more than expected. ds_read must still return exactly size, which
        // shows that the section is not larger than the readers assume.
        std::vector<uint8_t> big(size + 16);
        ASSERT_EQ(ds_read(path.c_str(), big.data(), size + 16), (int)size) << path;
        std::vector<uint8_t> v(big.begin(), big.begin() + size);
        // Only the 40-byte sets have the VencVbrParams layout. The 36-byte and 4-byte sections are
        // checked for their size alone.
        if (size == 40) {
            VencVbrParams p;
            memcpy(&p, v.data(), sizeof p);
            // The shipped defaults: QP 24..48 and a change position.
            EXPECT_EQ(p.u32MaxQp, 48u) << path;
            EXPECT_EQ(p.u32MinQp, 24u) << path;
            EXPECT_GT(p.s32ChangePos, 0) << path;
        }
    }
    // No sub_ twins of the adaptive sets.
    uint8_t none[40];
    EXPECT_EQ(ds_read("/isp_config/sub_venc_params_avbr_h264_low", none, sizeof none), 0);
}

TEST_F(ModelsTest, EncoderAndAudioProfileOptionsLandWhereTheReadersLook)
{
    // Each case sets one option and names the 32-bit word it must change, by section size and byte
    // offset. Negative values are written as their unsigned pattern, so "-3" is expected as
    // 0xFFFFFFFD, and a named option by its stored number, so "on" is expected as 1.
    struct {
        const char *request;
        const char *path;
        uint32_t size;
        uint32_t offset;
        uint32_t value;
    } cases[] = {
        {R"("isp_config":{"venc_params_avbr_h265_high":{"s32ChangePos":"-3"}})",
         "/isp_config/venc_params_avbr_h265_high", 40, 24, uint32_t(-3)},
        {R"("isp_config":{"venc_params_avbr_h264_low":{"u32MaxIPProp":"7"}})", "/isp_config/venc_params_avbr_h264_low",
         40, 36, 7},
        {R"("isp_config":{"sub_venc_params_cbr_h265":{"u32MinIQp":"21"}})", "/isp_config/sub_venc_params_cbr_h265",
         36, 28, 21},
        {R"("isp_config":{"sub_venc_params_cbr_h265":{"s32IPQPDelta":"-4"}})", "/isp_config/sub_venc_params_cbr_h265",
         36, 20, uint32_t(-4)},
        {R"("audio_profile":{"anr_param":{"mode":"3"}})", "/audio_profile/anr_param", 16, 0, 3},
        {R"("audio_profile":{"anr_param":{"anr_speed":"2"}})", "/audio_profile/anr_param", 16, 12, 2},
        {R"("audio_profile":{"ptz_mute_param":{"mute_type_af":"on"}})", "/audio_profile/ptz_mute_param", 16, 12, 1},
        {R"("audio_profile":{"sys_ao_param":{"default_ao_user_volume":"60"}})", "/audio_profile/sys_ao_param", 16, 12,
         60},
    };
    // All cases run one after another in the same store, so two cases on one section, such as the
    // two on anr_param, see each other's changes. That does no harm because each looks only at its
    // own word.
    for (auto &c : cases) {
        // The request in the table has no outer braces; the method is put in front and the last
        // brace closes the object.
        std::string req = std::string(R"({"method":"set",)") + c.request + "}";
        ASSERT_EQ(code(DS_RIGHTS_ROOT, req), 0) << req;
        std::vector<uint8_t> v = raw(c.path, c.size);
        ASSERT_EQ(v.size(), c.size) << c.path;
        uint32_t got;
        // Copies the word out instead of casting the pointer, since the bytes in the vector have
        // no type of their own.
        memcpy(&got, v.data() + c.offset, 4);
        EXPECT_EQ(got, c.value) << req;
    }
}

TEST_F(ModelsTest, AnrModeAndSpeedTakeOnlyTheirNames)
{
    // Kept to show that a refused set changes nothing: all 16 bytes are compared, not just the
    // option that was sent. The values tried lie just outside the accepted ones, as mode "3" and
    // anr_speed "2" are taken in the test above while "4", "-1" and "3" must fail.
    std::vector<uint8_t> before = raw("/audio_profile/anr_param", 16);
    for (const char *bad : {R"({"method":"set","audio_profile":{"anr_param":{"mode":"4"}}})",
                            R"({"method":"set","audio_profile":{"anr_param":{"mode":"-1"}}})",
                            R"({"method":"set","audio_profile":{"anr_param":{"anr_speed":"3"}}})"}) {
        EXPECT_NE(code(DS_RIGHTS_ROOT, bad), 0) << bad;
        EXPECT_EQ(raw("/audio_profile/anr_param", 16), before) << bad;
    }
}

} // namespace
