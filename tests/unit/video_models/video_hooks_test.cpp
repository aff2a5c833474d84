// The answers of the capability and conf sections, and the pre-set of the
// minor stream's codec change.
#include "video_fixture.h"

#include <string>

#include "media/video_models/video_models.h"
#include "platform/jso.h"

namespace {

// Gives null when either level is absent. Callers keep the JsoPtr that holds the answer alive for
// as long as they use the result.
json_object *section(json_object *answer, const char *module, const char *name)
{
    json_object *m = jso_get(answer, module);
    return m ? jso_get(m, name) : nullptr;
}

// Each element is followed by a comma, the last one too, hence "1,3,5," in the expectations. An
// element that is not a string shows up as a marker, so a number in place of a text fails the
// comparison.
std::string texts(json_object *arr)
{
    std::string s;
    for (size_t i = 0; i < jso_array_length(arr); i++) {
        const char *t = jso_get_string_origin(jso_array_get_idx(arr, i));
        s += std::string(t ? t : "(not a text)") + ",";
    }
    return s;
}

TEST_F(VideoModelsTest, CapabilityAnswersFilledSlotsAsTexts)
{
    // One gap in the middle: it is skipped, later slots still count.
    VideoCapability cap;
    ASSERT_EQ(ds_read(VIDEO_CAP_MAIN_PATH, &cap, sizeof cap), static_cast<int>(sizeof cap));
    // The expected list below goes from 65541 straight to 65551: the emptied slot gives neither a
    // "0" nor an empty text.
    cap.frame_rates[1] = 0;
    ASSERT_EQ(ds_write(VIDEO_CAP_MAIN_PATH, &cap, sizeof cap), static_cast<int>(sizeof cap));
    JsoPtr a(jso_from_string(run(DS_RIGHTS_ROOT, R"({"method":"get","video_capability":{"name":"main"}})").c_str()));
    ASSERT_TRUE(a);
    json_object *s = section(a.get(), "video_capability", "main");
    ASSERT_NE(s, nullptr) << jso_to_string_origin(a.get());
    EXPECT_EQ(texts(jso_get(s, "encode_types")), "H264,H265,");
    // A stored rate is 65536 plus the frames per second, so 65541 stands for 5 and 65566 for 30.
    EXPECT_EQ(texts(jso_get(s, "frame_rates")), "65541,65551,65556,65561,65566,");
    EXPECT_EQ(texts(jso_get(s, "bitrates")), "256,512,768,1024,1536,2048,3072,4096,");
    EXPECT_EQ(texts(jso_get(s, "bitrate_types")), "cbr,vbr,");
    EXPECT_EQ(texts(jso_get(s, "resolutions")), "1920*1080,1280*720,");
    EXPECT_EQ(texts(jso_get(s, "qualitys")), "1,3,5,");
    EXPECT_STREQ(jso_obj_get_string_origin(s, "minor_stream_support"), "1");
}

TEST_F(VideoModelsTest, MainConfSplitsResolutionsAndSpansRates)
{
    VideoCapability cap;
    ASSERT_EQ(ds_read(VIDEO_CAP_MAIN_PATH, &cap, sizeof cap), static_cast<int>(sizeof cap));
    // Empty frame-rate slots after the first do not make the minimum 0; a
    // resolution slot without an asterisk is not a resolution.
    cap.frame_rates[0] = 0x1000F;   // 15
    // With 15, empty and 25 in the first three slots, the minimum must be 15. The maximum of 30
    // comes from a later slot that keeps its default.
    cap.frame_rates[1] = 0;
    cap.frame_rates[2] = 0x10019;   // 25
    std::snprintf(cap.resolutions[2], sizeof cap.resolutions[2], "%s", "auto");
    // Resolutions are numbered by how many valid ones came before, not by slot. "auto" at index 2
    // is passed over, so this one at index 3 answers as res_3 and res_num is 3.
    std::snprintf(cap.resolutions[3], sizeof cap.resolutions[3], "%s", "640*480");
    ASSERT_EQ(ds_write(VIDEO_CAP_MAIN_PATH, &cap, sizeof cap), static_cast<int>(sizeof cap));
    JsoPtr a(jso_from_string(run(DS_RIGHTS_ROOT, R"({"method":"get","video":{"name":"main_conf"}})").c_str()));
    ASSERT_TRUE(a);
    json_object *s = section(a.get(), "video", "main_conf");
    ASSERT_NE(s, nullptr) << jso_to_string_origin(a.get());
    const struct {
        const char *key, *value;
    } want[] = {
        {"res_1_w", "1920"}, {"res_1_h", "1080"}, {"res_2_w", "1280"}, {"res_2_h", "720"}, {"res_3_w", "640"},
        {"res_3_h", "480"},  {"res_num", "3"},    {"min_br", "256"},   {"max_br", "4096"}, {"min_fr", "15"},
        {"max_fr", "30"},
    };
    for (const auto &w : want) {
        // A missing key is turned into a visible text, so the failure message names it.
        const char *v = jso_obj_get_string_origin(s, w.key);
        EXPECT_STREQ(v ? v : "(missing)", w.value) << w.key << " in " << jso_to_string_origin(s);
    }
    EXPECT_EQ(jso_get(s, "res_4_w"), nullptr);
}

TEST_F(VideoModelsTest, MinorConfComesFromTheMinorCapability)
{
    // Admin rights are enough to read this section, although writing the stream needs root. The
    // expected 640, 1024 and 64 all differ from the main stream's 1920, 4096 and 256, so an answer
    // built from the wrong capability would fail.
    JsoPtr a(jso_from_string(run(DS_RIGHTS_ADMIN, R"({"method":"get","video":{"name":"minor_conf"}})").c_str()));
    json_object *s = a ? section(a.get(), "video", "minor_conf") : nullptr;
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(jso_obj_get_string_origin(s, "res_1_w"), "640");
    EXPECT_STREQ(jso_obj_get_string_origin(s, "max_br"), "1024");
    EXPECT_STREQ(jso_obj_get_string_origin(s, "min_br"), "64");
}

TEST_F(VideoModelsTest, GuestCannotReadTheCapability)
{
    EXPECT_EQ(code(DS_RIGHTS_GUEST, R"({"method":"get","video_capability":{"name":"main"}})"), -40107);
}

// Reads the stored section directly instead of through a JSON get, so the tests see what the write
// really left behind.
uint8_t auto_h264()
{
    VideoMinor m{};
    ds_read(VIDEO_MINOR_PATH, &m, sizeof m);
    return m.socialshare_auto_h264;
}

TEST_F(VideoModelsTest, MinorToH265SpendsTheAutoH264Switch)
{
    // The switch has to start at 0, or the 1 expected after the first write would prove nothing.
    ASSERT_EQ(auto_h264(), 0);
    // Whatever the request says, the switch is set.
    ASSERT_EQ(code(DS_RIGHTS_ROOT,
                   R"({"method":"set","video":{"minor":{"encode_type":"h265","socialshare_auto_h264":"0"}}})"),
              0);
    // The request sent "0" and 1 is stored: the change to H.265 overrides the value in the
    // request.
    EXPECT_EQ(auto_h264(), 1);
    // Back to H.264 and again H.265 to H.265: the request's value stands.
    ASSERT_EQ(code(DS_RIGHTS_ROOT,
                   R"({"method":"set","video":{"minor":{"encode_type":"H264","socialshare_auto_h264":"0"}}})"),
              0);
    // Going from H.265 to H.264 has no such override, so the "0" in the request clears the 1 left
    // by the first write.
    EXPECT_EQ(auto_h264(), 0);
    ASSERT_EQ(code(DS_RIGHTS_ROOT,
                   R"({"method":"set","video":{"minor":{"encode_type":"H264","socialshare_auto_h264":"0"}}})"),
              0);
    EXPECT_EQ(auto_h264(), 0);
}

TEST_F(VideoModelsTest, DefaultsAreValid)
{
    VideoMain m;
    ASSERT_EQ(ds_read(VIDEO_MAIN_PATH, &m, sizeof m), static_cast<int>(sizeof m));
    EXPECT_STREQ(m.encode_type, "H264");
    // Both values live in the same section, so the defaults must be kept in step when one of them
    // is edited.
    EXPECT_EQ(m.bitrate, m.default_bitrate);
    // Writing the defaults back passes every check.
    JsoPtr a(jso_from_string(run(DS_RIGHTS_ROOT, R"({"method":"get","video":{"name":["main","minor"]}})").c_str()));
    ASSERT_TRUE(a);
    json_object *v = jso_get(a.get(), "video");
    ASSERT_NE(v, nullptr);
    // The object from the get answer is sent back unchanged as the set's payload. This also
    // requires that what a get prints for each member is accepted by the set, so a new member that
    // reads and writes differently would fail here.
    std::string body = std::string(R"({"method":"set","video":)") + jso_to_string_origin(v) + "}";
    EXPECT_EQ(code(DS_RIGHTS_ROOT, body), 0) << body;
}

} // namespace
