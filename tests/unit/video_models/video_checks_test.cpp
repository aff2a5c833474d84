// The video and region checks through the JSON front end: each refused write
// answers its code and leaves the stored sections as they were.
#include "video_fixture.h"

#include <cstring>
#include <ostream>
#include <string>

#include "core/models/models.h"
#include "media/video_models/video_models.h"
#include "platform/jso.h"

namespace {

// Both tables share this type, but body sits at a different depth in each: a row of k_set_cases
// supplies a whole "video" member, a row of k_roi_cases only the object that becomes the value of
// "para". The name turns into part of the test's name, so within one table it must be unique and
// use only letters, digits and underscores.
struct CheckCase {
    const char *name;
    const char *body;   // members after "method":"set" (or "add")
    int code;
};

// The product's capability: main 1920*1080 or 1280*720, minor 640*360 or
// 320*180, 5 to 30 frames a second, qualities 1, 3 and 5.
const CheckCase k_set_cases[] = {
    {"main_ok", R"("video":{"main":{"bitrate":"2048","resolution":"1280*720","encode_type":"H265"}})", 0},
    {"main_encode_case", R"("video":{"main":{"encode_type":"h265"}})", 0},
    {"main_encode", R"("video":{"main":{"encode_type":"MJPEG"}})", -61901},
    {"main_resolution", R"("video":{"main":{"resolution":"2560*1440"}})", -61902},
    {"main_resolution_minor_only", R"("video":{"main":{"resolution":"640*360"}})", -61902},
    {"main_quality", R"("video":{"main":{"quality":"2"}})", -61905},
    {"main_frame_rate", R"("video":{"main":{"frame_rate":"65560"}})", -61904},
    {"main_bitrate", R"("video":{"main":{"bitrate":"1000"}})", -61906},
    {"main_bitrate_minor_only", R"("video":{"main":{"bitrate":"64"}})", -61906},
    // The first failing step answers: encode type before bit rate.
    {"main_first_failure", R"("video":{"main":{"encode_type":"X","bitrate":"1000"}})", -61901},
    {"minor_ok", R"("video":{"minor":{"bitrate":"1024","resolution":"320*180","bitrate_type":"cbr"}})", 0},
    {"minor_resolution", R"("video":{"minor":{"resolution":"1920*1080"}})", -61902},
    {"minor_bitrate", R"("video":{"minor":{"bitrate":"4096"}})", -61906},
    {"minor_frame_rate", R"("video":{"minor":{"frame_rate":"30"}})", -61904},
    {"minor_quality", R"("video":{"minor":{"quality":"0"}})", -61905},
    {"minor_encode", R"("video":{"minor":{"encode_type":"H266"}})", -61901},
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// CheckCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

class VideoSet : public VideoModelsTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(VideoSet, AnswersItsCode)
{
    const CheckCase &c = GetParam();
    // Both sections are captured although a row writes to just one of them, so a write that spills
    // into the other stream is noticed as well.
    auto main_before = raw(VIDEO_MAIN_PATH, sizeof(VideoMain));
    auto minor_before = raw(VIDEO_MINOR_PATH, sizeof(VideoMinor));
    // raw() gives an empty vector when the read fails, and two empty vectors compare equal. This
    // stops the unchanged check below from passing on a main section that could not be read.
    ASSERT_FALSE(main_before.empty());
    EXPECT_EQ(code(DS_RIGHTS_ROOT, std::string(R"({"method":"set",)") + c.body + "}"), c.code);
    if (c.code != 0) {
        EXPECT_EQ(raw(VIDEO_MAIN_PATH, sizeof(VideoMain)), main_before);
        EXPECT_EQ(raw(VIDEO_MINOR_PATH, sizeof(VideoMinor)), minor_before);
    } else {
        // It is enough that one of the two sections changed. A row with code 0 must therefore
        // carry a value that differs from the loaded defaults: main_encode_case sends h265 where
        // the default main stream is H264.
        EXPECT_NE(raw(VIDEO_MAIN_PATH, sizeof(VideoMain)) == main_before &&
                      raw(VIDEO_MINOR_PATH, sizeof(VideoMinor)) == minor_before,
                  true)
            << "an accepted write stored nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Video, VideoSet, ::testing::ValuesIn(k_set_cases),
                         [](const ::testing::TestParamInfo<CheckCase> &i) { return std::string(i.param.name); });

TEST_F(VideoModelsTest, StoredValuesMatchTheRequest)
{
    ASSERT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","video":{"minor":{"bitrate":"512","resolution":"320*180"}}})"),
              0);
    // m is left uninitialised, which is fine only because the ASSERT ends the test unless the read
    // filled the whole struct.
    VideoMinor m;
    ASSERT_EQ(ds_read(VIDEO_MINOR_PATH, &m, sizeof m), static_cast<int>(sizeof m));
    EXPECT_EQ(m.bitrate, 512);
    EXPECT_STREQ(m.resolution, "320*180");
    uint32_t w = 0, h = 0;
    ASSERT_EQ(video_parse_resolution(m.resolution, &w, &h), 0);
    EXPECT_EQ(w, 320u);
    EXPECT_EQ(h, 180u);
}

TEST_F(VideoModelsTest, GuestAndAdminCannotWriteTheStream)
{
    // The same body with root rights is accepted by the other tests, so the rights alone decide
    // here.
    EXPECT_EQ(code(DS_RIGHTS_GUEST, R"({"method":"set","video":{"minor":{"bitrate":"512"}}})"), -40107);
    EXPECT_EQ(code(DS_RIGHTS_ADMIN, R"({"method":"set","video":{"minor":{"bitrate":"512"}}})"), -40107);
}

TEST(VideoResolution, ParsesOnlyTwoNumbersJoinedByAnAsterisk)
{
    const struct {
        const char *text;
        int result;
        uint32_t w, h;
    } cases[] = {
        {"1920*1080", 0, 1920, 1080}, {"640*360", 0, 640, 360}, {"1920x1080", -1, 0, 0}, {"*1080", -1, 0, 0},
        {"1920*", -1, 0, 0},          {"19a0*1080", -1, 0, 0},  {"1920*1080p", -1, 0, 0}, {"", -1, 0, 0},
        {"99999999*1", -1, 0, 0},
    };
    for (const auto &c : cases) {
        uint32_t w = 0, h = 0;
        EXPECT_EQ(video_parse_resolution(c.text, &w, &h), c.result) << c.text;
        // The numbers are compared only after a success, so the table does not fix what a refused
        // text leaves in w and h. The zeros in the refused rows are just fillers.
        if (c.result == 0) {
            EXPECT_EQ(w, c.w) << c.text;
            EXPECT_EQ(h, c.h) << c.text;
        }
    }
}

// ---- cloud upload limits

class VideoCloud : public VideoModelsTest {
protected:
    void SetUp() override
    {
        // Must come before the base SetUp, which looks at the flag once, while registering
        // modules. Set later, the path written below would not be declared.
        cloud_storage_ = true;
        VideoModelsTest::SetUp();
        uint32_t on = 1;
        ASSERT_EQ(ds_write("/cloud_storage/upload_enable", &on, sizeof on), static_cast<int>(sizeof on));
        // 2049 is offered, so only the cloud limit can refuse it.
        VideoCapability cap;
        ASSERT_EQ(ds_read(VIDEO_CAP_MAIN_PATH, &cap, sizeof cap), static_cast<int>(sizeof cap));
        // The section is read whole, changed in one slot and written back whole, so the rates
        // offered by default stay available to the tests.
        cap.bitrates[9] = 2049;
        ASSERT_EQ(ds_write(VIDEO_CAP_MAIN_PATH, &cap, sizeof cap), static_cast<int>(sizeof cap));
    }
    // Takes the character '0' or '1', not a number, and replaces only the first character of the
    // stored field. The rest of the spec is written back as it was read.
    void set_smart_codec_capability(char c)
    {
        FunctionModuleSpec spec;
        ASSERT_EQ(ds_read(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec), static_cast<int>(sizeof spec));
        spec.smart_codec[0] = c;
        ASSERT_EQ(ds_write(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec), static_cast<int>(sizeof spec));
    }
};

TEST_F(VideoCloud, BitrateUpTo2048)
{
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","video":{"main":{"bitrate":"2048"}}})"), 0);
    // One above the limit. The code differs from the -61906 of a rate that is not offered, which
    // shows that the capability check let 2049 through and the cloud limit refused it.
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","video":{"main":{"bitrate":"2049"}}})"), -61909);
    VideoMain m;
    ASSERT_EQ(ds_read(VIDEO_MAIN_PATH, &m, sizeof m), static_cast<int>(sizeof m));
    // The earlier accepted 2048 is still stored, so the refused write changed nothing.
    EXPECT_EQ(m.bitrate, 2048);
}

TEST_F(VideoCloud, SmartCodecStaysOnWhenTheDeviceHasIt)
{
    // Without the capability, "off" is accepted even while cloud upload is on.
    set_smart_codec_capability('0');
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","video":{"main":{"smart_codec":"off","bitrate":"512"}}})"), 0);
    set_smart_codec_capability('1');
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","video":{"main":{"smart_codec":"off","bitrate":"768"}}})"),
              -61910);
    // The same bit rate as in the refused request, now with "on": the codec switch was the reason
    // for the refusal, not the 768.
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","video":{"main":{"smart_codec":"on","bitrate":"768"}}})"), 0);
}

TEST_F(VideoModelsTest, WithoutCloudUploadTheLimitDoesNotApply)
{
    // Twice the cloud limit, yet offered by the main capability. The plain fixture leaves
    // cloud_storage_ false, so the upload switch is not even declared.
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","video":{"main":{"bitrate":"4096"}}})"), 0);
}

// ---- regions of interest

const CheckCase k_roi_cases[] = {
    {"edge", R"({"level":"6","x_coor":"5000","y_coor":"0","width":"5000","height":"10000"})", 0},
    {"width_over", R"({"level":"1","x_coor":"5000","y_coor":"0","width":"5001","height":"100"})", -60903},
    {"height_over", R"({"level":"1","x_coor":"0","y_coor":"9000","width":"100","height":"1001"})", -60903},
    {"x_over", R"({"level":"1","x_coor":"10001","y_coor":"0","width":"0","height":"0"})", -60903},
    {"level_over", R"({"level":"7","x_coor":"0","y_coor":"0","width":"100","height":"100"})", -40209},
    // The level is checked before the region.
    {"level_first", R"({"level":"7","x_coor":"9000","y_coor":"0","width":"5000","height":"100"})", -40209},
};

// The rows probe a 10000 by 10000 grid where offset plus size may reach the edge but not pass it:
// 5000 + 5000 = 10000 is accepted, while 5000 + 5001 and 9000 + 1001 both give 10001 and are
// refused. An offset of 10001 fails even with a width of 0.
class RoiAdd : public VideoModelsTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(RoiAdd, AnswersItsCode)
{
    const CheckCase &c = GetParam();
    // All three tables are filled in one store. That works because each receives a single entry,
    // which is as many as RoiTableHoldsOneEntry shows main_roi to take.
    for (const char *table : {"main_roi", "minor_roi", "third_roi"}) {
        // For main_roi this builds
        // {"method":"add","ROI":{"table":"main_roi","name":"main_roi_1","para":...}}, with the
        // row's body as the value of para.
        std::string req = std::string(R"({"method":"add","ROI":{"table":")") + table + R"(","name":")" + table +
                          R"(_1","para":)" + c.body + "}}";
        EXPECT_EQ(code(DS_RIGHTS_ROOT, req), c.code) << table;
        std::string path = std::string("/ROI/") + table + "_1";
        // An entry that was never added cannot be read, so raw() must be empty exactly when the
        // row expects a refusal.
        EXPECT_EQ(raw(path.c_str(), sizeof(RoiRegion)).empty(), c.code != 0) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Roi, RoiAdd, ::testing::ValuesIn(k_roi_cases),
                         [](const ::testing::TestParamInfo<CheckCase> &i) { return std::string(i.param.name); });

TEST_F(VideoModelsTest, RoiTableHoldsOneEntry)
{
    // A valid region, used for both adds under different names, so the second refusal can come
    // neither from the values nor from a repeated name.
    const char *para = R"({"level":"1","x_coor":"0","y_coor":"0","width":"100","height":"100"})";
    EXPECT_EQ(code(DS_RIGHTS_ROOT, std::string(R"({"method":"add","ROI":{"table":"main_roi","name":"main_roi_1","para":)") +
                                       para + "}}"),
              0);
    EXPECT_EQ(code(DS_RIGHTS_ROOT, std::string(R"({"method":"add","ROI":{"table":"main_roi","name":"main_roi_2","para":)") +
                                       para + "}}"),
              -40207);
}

} // namespace
