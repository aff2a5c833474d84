// The stream set-up module over the simulated media: the attributes it
// builds from the configuration, the mute logic and its announcements, the
// reload of the main stream's bit rate, and "add_ROI_regions".
#include "avts_fixture.h"

#include <cstring>
#include <string>

#include "camera/camera_shared_models.h"
#include "core/models/models.h"
#include "media/avdm/avdm.h"
#include "media/avts/avts.h"
#include "media/video_models/video_models.h"
#include "platform/msg.h"

namespace {

// Sends the words as one message body in host byte order, four bytes a word: {1, 3} goes out with
// length 8.
void send_u32s(uint32_t id, std::initializer_list<uint32_t> words)
{
    std::vector<uint32_t> v(words);
    msg_send(id, v.data(), static_cast<uint32_t>(v.size() * 4));
}

TEST_F(AvtsTest, AttributesFollowTheConfiguration)
{
    AvdcVideoAttr a{};
    ASSERT_EQ(video_stream_load_config(1, &a), 0);
    EXPECT_EQ(a.stream_id, 1u);
    EXPECT_EQ(a.width, 640u);
    EXPECT_EQ(a.height, 360u);
    EXPECT_EQ(a.max_width, 640u);
    EXPECT_EQ(a.max_height, 360u);
    EXPECT_EQ(a.fps_num, 15u);
    EXPECT_EQ(a.fps_den, 1u);
    EXPECT_EQ(a.quality, static_cast<uint32_t>(AVDC_QUALITY_MIDDLE));
    EXPECT_EQ(a.bitrate, 256u);
    EXPECT_EQ(a.max_bitrate, 1024u);
    EXPECT_EQ(a.codec, static_cast<uint32_t>(AVDC_CODEC_H264));
    EXPECT_EQ(a.rc_mode, static_cast<uint32_t>(AVDC_RC_VBR));
    AvdcAudioAttr au{};
    ASSERT_EQ(audio_stream_load_config(&au), 0);
    EXPECT_EQ(au.stream_id, static_cast<uint32_t>(AVDC_STREAM_AUDIO_G711));
    EXPECT_EQ(au.codec, static_cast<uint32_t>(AVDC_CODEC_G711A));
    EXPECT_EQ(au.input_device, 1u);   // "MicIn"
    EXPECT_EQ(au.sample_rate, static_cast<uint32_t>(AVDC_SAMPLE_RATE_8000));
    EXPECT_EQ(au.noise_reduction, 1u);
    EXPECT_EQ(au.bits_per_sample, 16u);
    EXPECT_EQ(video_stream_load_config(2, &a), -1);
    EXPECT_EQ(video_stream_load_config(0, nullptr), -1);
}

TEST_F(AvtsTest, OversizedResolutionIsReplacedByTheLargest)
{
    // The record is read, changed in one field and written back whole, so the other fields keep
    // their stored values and the resolution alone is replaced: 2560*1440 loads as 1920 by 1080.
    VideoMain m;
    ASSERT_EQ(ds_read(VIDEO_MAIN_PATH, &m, sizeof m), static_cast<int>(sizeof m));
    std::snprintf(m.resolution, sizeof m.resolution, "%s", "2560*1440");
    ASSERT_EQ(ds_write(VIDEO_MAIN_PATH, &m, sizeof m), static_cast<int>(sizeof m));
    AvdcVideoAttr a{};
    ASSERT_EQ(video_stream_load_config(0, &a), 0);
    EXPECT_EQ(a.width, 1920u);
    EXPECT_EQ(a.height, 1080u);
    // An unknown codec refuses the stream.
    std::snprintf(m.encode_type, sizeof m.encode_type, "%s", "MJPEG");
    ASSERT_EQ(ds_write(VIDEO_MAIN_PATH, &m, sizeof m), static_cast<int>(sizeof m));
    EXPECT_EQ(video_stream_load_config(0, &a), -1);
}

TEST_F(AvtsTest, RoiOfTheStoredRegionReachesTheAttributes)
{
    ASSERT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","ROI":{"roi_enable":{"main_enabled":"on"}}})"), 0);
    ASSERT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"add","ROI":{"table":"main_roi","name":"main_roi_1",)"
                                   R"("para":{"level":"4","x_coor":"100","y_coor":"200","width":"3000","height":"4000"}}})"),
              0);
    AvdcVideoAttr a{};
    ASSERT_EQ(video_stream_load_config(0, &a), 0);
    EXPECT_EQ(a.roi_enable, 1u);
    EXPECT_EQ(a.roi_count, 1u);
    EXPECT_EQ(a.roi_level, 4u);
    EXPECT_EQ(a.roi_x, 100u);
    EXPECT_EQ(a.roi_y, 200u);
    EXPECT_EQ(a.roi_width, 3000u);
    EXPECT_EQ(a.roi_height, 4000u);
    // The same struct is loaded again while it still holds the main stream's region, so the zeros
    // show that the loader overwrites these ROI fields for a stream whose ROI is off.
    ASSERT_EQ(video_stream_load_config(1, &a), 0);
    EXPECT_EQ(a.roi_enable, 0u);
    EXPECT_EQ(a.roi_count, 0u);
}

// Two mute reasons overlap. Both begin, giving one announcement of 1; the lens mask ends first and
// nothing is sent, since calibration still holds; when that ends too, a single 0 follows. The list
// therefore goes from {1} to {1, 0}.
TEST_F(AvtsTest, LensMaskAndCalibrationMuteOnceAndUnmuteWhenBothEnd)
{
    settle();
    mutes.clear();
    send_u32s(COVER_LENS_MASK_RELOAD, {1});
    // The second word is the kind of event, with 3 for calibration, and the first says whether it
    // begins or ends.
    send_u32s(MOTORD_STATUS_EVENT, {1, 3});
    settle();
    EXPECT_EQ(mutes, std::vector<uint32_t>{1});
    send_u32s(COVER_LENS_MASK_RELOAD, {0});
    settle();
    EXPECT_EQ(mutes, std::vector<uint32_t>{1});
    // Another kind of motor event is not the calibration.
    send_u32s(MOTORD_STATUS_EVENT, {0, 2});
    settle();
    EXPECT_EQ(mutes, std::vector<uint32_t>{1});
    send_u32s(MOTORD_STATUS_EVENT, {0, 3});
    settle();
    EXPECT_EQ(mutes, (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(avts_mute_reasons(), 0u);
}

TEST_F(AvtsTest, ConfiguredMuteIsAReason)
{
    settle();
    mutes.clear();
    ASSERT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","audio_config":{"microphone":{"mute":"on"}}})"), 0);
    settle();
    EXPECT_EQ(avts_mute_reasons() & AVTS_MUTE_CONFIG, static_cast<uint32_t>(AVTS_MUTE_CONFIG));
    EXPECT_EQ(avts_mute_announced(), 1u);
    ASSERT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","audio_config":{"microphone":{"mute":"off"}}})"), 0);
    settle();
    EXPECT_EQ(avts_mute_reasons(), 0u);
    EXPECT_EQ(avts_mute_announced(), 0u);
}

// Same pan message as in the AvtsPtz case below, but without the stored parameter, so neither an
// announcement nor a reason may result.
TEST_F(AvtsTest, PanWithoutItsSwitchChangesNothing)
{
    settle();
    mutes.clear();
    send_u32s(PTZ_STATUS_EVENT, {1, 0, 1, 0, 0});
    settle();
    EXPECT_TRUE(mutes.empty());
    EXPECT_EQ(avts_mute_reasons(), 0u);
}

// Variant with the PTZ mute parameter stored before avts starts. The hook has to be set before the
// base SetUp runs, which calls it between loading the defaults and start_avts.
class AvtsPtz : public AvtsTest {
protected:
    void SetUp() override
    {
        before_start_ = [] {
            AudioPtzMuteParam p{1, 0, 0, 1};
            ds_write("/audio_profile/ptz_mute_param", &p, sizeof p);
        };
        AvtsTest::SetUp();
    }
};

// The mute has to appear within the 60 ms settle, while the unmute is held back for about a
// second: the accepted window is 900 to 2500 ms, leaving room for timer and loop delays.
TEST_F(AvtsPtz, PanMutesAtOnceAndUnmutesASecondAfterItStops)
{
    settle();
    mutes.clear();
    send_u32s(PTZ_STATUS_EVENT, {1, 0, 1, 0, 0});
    settle();
    EXPECT_EQ(mutes, std::vector<uint32_t>{1});
    uint64_t stopped = now_ms();
    send_u32s(PTZ_STATUS_EVENT, {0, 0, 0, 0, 0});
    ASSERT_TRUE(run_until([] { return mutes.size() == 2; }, 3000));
    uint64_t took = now_ms() - stopped;
    EXPECT_GE(took, 900u);
    EXPECT_LE(took, 2500u);
    EXPECT_EQ(mutes.back(), 0u);
}

// Unlike with pan, the end of focusing unmutes within one settle; a delay of a second would leave
// the list at {1}.
TEST_F(AvtsPtz, FocusMutesWhileItsSwitchIsOn)
{
    settle();
    mutes.clear();
    send_u32s(AF_STATUS_EVENT, {1});
    settle();
    send_u32s(AF_STATUS_EVENT, {0});
    settle();
    EXPECT_EQ(mutes, (std::vector<uint32_t>{1, 0}));
}

// The set itself succeeds, and the reload that follows writes the default bit rate back over 2048;
// the settle gives that reload time to run before the record is read. With H265 as the codec the
// 2048 stays.
TEST_F(AvtsTest, H264MainBitrateIsResetToTheDefaultOnReload)
{
    ASSERT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","video":{"main":{"bitrate":"2048"}}})"), 0);
    settle(200);
    VideoMain m;
    ASSERT_EQ(ds_read(VIDEO_MAIN_PATH, &m, sizeof m), static_cast<int>(sizeof m));
    EXPECT_EQ(m.bitrate, m.default_bitrate);
    // H.265 keeps what the user set.
    ASSERT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","video":{"main":{"bitrate":"2048","encode_type":"H265"}}})"), 0);
    settle(200);
    ASSERT_EQ(ds_read(VIDEO_MAIN_PATH, &m, sizeof m), static_cast<int>(sizeof m));
    EXPECT_EQ(m.bitrate, 2048);
}

// ---- add_ROI_regions

std::string region(int level, int x)
{
    return R"({"level":")" + std::to_string(level) + R"(","x_coor":")" + std::to_string(x) +
           R"(","y_coor":"0","width":"100","height":"100","name":"r"})";
}

// Returns 0xFFFF when no full record can be read, a value that none of the regions used here has
// as its x.
uint16_t stored_x(const char *path)
{
    RoiRegion r{};
    if (ds_read(path, &r, sizeof r) != static_cast<int>(sizeof r))
        return 0xFFFF;
    return r.x_coor;
}

// The second request succeeds with a region already stored: it replaces main_roi_1, whose x goes
// from 10 to 20, rather than adding beside it.
TEST_F(AvtsTest, AddRoiRegionsReplacesTheRegion)
{
    ASSERT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","ROI":{"add_ROI_regions":{"main_roi":[)" + region(1, 10) + "]}}}"),
              0);
    EXPECT_EQ(stored_x("/ROI/main_roi_1"), 10);
    ASSERT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","ROI":{"add_ROI_regions":{"main_roi":[)" + region(2, 20) + "]}}}"),
              0);
    EXPECT_EQ(stored_x("/ROI/main_roi_1"), 20);
}

TEST_F(AvtsTest, AddRoiRegionsPutsTheFormerRegionBackOnFailure)
{
    ASSERT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","ROI":{"add_ROI_regions":{"minor_roi":[)" + region(1, 30) + "]}}}"),
              0);
    // Two regions do not fit a table of one.
    int c = code(DS_RIGHTS_ROOT, R"({"method":"do","ROI":{"add_ROI_regions":{"minor_roi":[)" + region(1, 40) + "," +
                                     region(1, 50) + "]}}}");
    // The first of the two regions, with x 40, would fit by itself, so finding 30 afterwards shows
    // that a partly done request is undone.
    EXPECT_NE(c, 0);
    EXPECT_EQ(stored_x("/ROI/minor_roi_1"), 30);
    // A region the check refuses: its code, and the former one stays.
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"do","ROI":{"add_ROI_regions":{"minor_roi":[)" + region(7, 60) + "]}}}"),
              -40209);
    EXPECT_EQ(stored_x("/ROI/minor_roi_1"), 30);
}

// Guest and admin are both refused with -40107, and the 0xFFFF from stored_x shows that nothing
// was stored.
TEST_F(AvtsTest, AddRoiRegionsNeedsTheRightsOfTheRegions)
{
    EXPECT_EQ(code(DS_RIGHTS_GUEST, R"({"method":"do","ROI":{"add_ROI_regions":{"main_roi":[)" + region(1, 10) + "]}}}"),
              -40107);
    EXPECT_EQ(code(DS_RIGHTS_ADMIN, R"({"method":"do","ROI":{"add_ROI_regions":{"main_roi":[)" + region(1, 10) + "]}}}"),
              -40107);
    EXPECT_EQ(stored_x("/ROI/main_roi_1"), 0xFFFF);
}

// A null pointer and pid 0 count as not gone, so the answer is true just for a pid that names no
// process.
TEST(AvtsProcess, GoneOnlyWhenNoSuchProcess)
{
    pid_t self = getpid();
    pid_t none = 0;
    EXPECT_FALSE(is_process_gone(&self));
    EXPECT_FALSE(is_process_gone(&none));
    EXPECT_FALSE(is_process_gone(nullptr));
    // This is 1073741808, far above 4194304, the highest pid limit Linux allows, so no process can
    // have it.
    pid_t far = 0x3FFFFFF0;
    EXPECT_TRUE(is_process_gone(&far));
}

} // namespace
