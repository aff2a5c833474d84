// ISP tuning files: the choice by (night, white lamp, variant, factory
// mode), the loader's memory of its last arguments, the wait for the ISP
// and the per-lens variants.
#include <unistd.h>

#include <filesystem>

#include "camera_fixture.h"
#include "core/models/models.h"

namespace {

// One request and what it must choose. n and w are the night and lamp values asked for, with -1 in
// the field a request leaves alone; last_n and last_w are the values remembered from earlier
// requests, which can veto a load.
struct ChoiceCase {
    int32_t n, w;
    uint32_t variant;
    int32_t last_n, last_w;
    int factory;
    const char *want;   // file name, or nullptr for none
};

class CameraFileChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(CameraFileChoice, File)
{
    const ChoiceCase &c = GetParam();
    const char *got = image_isp_file_choice(c.n, c.w, c.variant, c.last_n, c.last_w, c.factory);
    if (!c.want) {
        EXPECT_EQ(got, nullptr);
    } else {
        // The case must end here on null, because building a std::string from a null pointer in
        // the next check is undefined.
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), std::string("/tmp/base-files/cfg/") + c.want);
    }
}

// Each row lists n, w, variant, last_n, last_w, factory and the file. With {-1, 0, 0, 0, 1, 0} the
// lamp goes off after a white-lamp night and the day file is due; with last_n at 1 infrared night
// still holds, so nothing may load.
INSTANTIATE_TEST_SUITE_P(
    Camera, CameraFileChoice,
    ::testing::Values(
        ChoiceCase{1, 1, 0, 0, 0, 0, "isp_night.bin"},       // infrared night wins
        ChoiceCase{1, -1, 1, 0, 0, 0, "hdr_night.bin"}, ChoiceCase{1, -1, 2, 0, 0, 0, "man_night.bin"},
        ChoiceCase{1, -1, 3, 0, 0, 0, "isp_night.bin"}, ChoiceCase{1, -1, 4, 0, 0, 0, "square_night.bin"},
        ChoiceCase{-1, 1, 0, 0, 0, 0, "isp_night_wl.bin"}, ChoiceCase{-1, 1, 2, 0, 0, 0, "man_night_wl.bin"},
        ChoiceCase{-1, 1, 3, 0, 0, 0, "clp_night_wl.bin"}, ChoiceCase{0, -1, 3, 1, 0, 0, "isp_day.bin"},
        ChoiceCase{0, -1, 1, 1, 0, 0, "hdr_day.bin"}, ChoiceCase{0, -1, 4, 1, 0, 0, "square_day.bin"},
        ChoiceCase{-1, 0, 0, 0, 1, 0, "isp_day.bin"},        // lamp off after white-lamp night
        ChoiceCase{-1, 0, 0, 1, 1, 0, nullptr},              // ... unless infrared night is on
        ChoiceCase{0, -1, 0, 0, 1, 0, nullptr},              // infrared off during white-lamp night
        ChoiceCase{-1, 2, 0, 0, 0, 0, nullptr},              // lamp as a light
        ChoiceCase{-1, 0, 0, 0, 2, 0, nullptr},              // lamp off after use as a light
        ChoiceCase{0, -1, 0, 1, 2, 0, "isp_day.bin"},        // a later infrared off loads the day
        ChoiceCase{0, -1, 0, 1, 0, 1, "isp_default_day.bin"},   // factory files present
        ChoiceCase{1, -1, 0, 0, 0, 1, "isp_night.bin"},      // factory mode changes only the day file
        ChoiceCase{1, -1, 7, 0, 0, 0, "isp_night.bin"},      // variant outside 0..4: the standard files
        ChoiceCase{0, -1, 99, 1, 0, 0, "isp_day.bin"}));

class CameraFile : public CameraTest {
protected:
    std::vector<std::string> loads() const
    {
        std::vector<std::string> out;
        for (const std::string &c : calls("MI_ISP_API_CmdLoadBinFile")) {
            // Skips the five characters of path= and cuts at the next space, so the path must hold
            // no space and must not be the last argument, or the closing parenthesis would come
            // along.
            size_t p = c.find("path=") + 5;
            out.push_back(c.substr(p, c.find(' ', p) - p));
        }
        return out;
    }
    void factory_mode(uint32_t on) { patch_field(ZT_MANAGE_FACTORY_MODE_PATH, 0, on); }
};

TEST_F(CameraFile, LightUseLoadsNothingAndALaterInfraredOffLoadsTheDay)
{
    sensor_up();
    EXPECT_EQ(image_load_ispcmd_bin_file(-1, 2), 0);
    EXPECT_TRUE(loads().empty());
    EXPECT_EQ(image_load_ispcmd_bin_file(0, -1), 0);
    EXPECT_EQ(loads(), (std::vector<std::string>{"/tmp/base-files/cfg/isp_day.bin"}));
    EXPECT_EQ(count_logs("[CAMERA]-----------------Load isp bin File[/tmp/base-files/cfg/isp_day.bin] Key[0] Success."), 1);
    // The anti-flicker of "/image/common" follows each load.
    EXPECT_EQ(count("MI_ISP_AE_SetFlickerEX"), 1);
}

TEST_F(CameraFile, FactoryDayFileNeedsBothFiles)
{
    sensor_up();
    factory_mode(1);
    write_file("/tmp/base-files/cfg/isp_default_day.bin", "factory\n");
    EXPECT_EQ(image_load_ispcmd_bin_file(0, -1), 0);
    EXPECT_EQ(loads().back(), "/tmp/base-files/cfg/isp_day.bin") << "calibration data missing";
    write_file("/tmp/base-files/cfg/isp_default_cali_day.data", "cali\n");
    EXPECT_EQ(image_load_ispcmd_bin_file(0, -1), 0);
    EXPECT_EQ(loads().back(), "/tmp/base-files/cfg/isp_default_day.bin");
    EXPECT_EQ(count_logs("[CAMERA]======== Load isp_config: isp_default_day.bin============="), 1);
    // Both factory files stay on disk, so the return to the standard file is due to the mode
    // alone. The request is the same for the third time and still loads, so equal arguments are
    // not skipped.
    factory_mode(0);
    EXPECT_EQ(image_load_ispcmd_bin_file(0, -1), 0);
    EXPECT_EQ(loads().back(), "/tmp/base-files/cfg/isp_day.bin");
}

TEST_F(CameraFile, IspReadyAtTheThirdPoll)
{
    sensor_up();
    // Armed after sensor_up, which polls the same status call and would use up the two failures
    // itself.
    mi_debug_fail_count("MI_ISP_IQ_GetParaInitStatus", MI_ERR(MI_MOD_ISP, MI_E_BUSY), 2);
    EXPECT_EQ(image_load_ispcmd_bin_file(1, -1), 0);
    EXPECT_EQ(count_logs("[CAMERA]isp initing, init_stat.stParaAPI.bFlag:0, algo_stat->Ae:1, retry:20"), 1);
    EXPECT_EQ(count_logs("[CAMERA]isp initing, init_stat.stParaAPI.bFlag:0, algo_stat->Ae:1, retry:19"), 1);
    EXPECT_EQ(count_logs("[CAMERA]isp initing"), 2);
    // Each of the two failed polls costs 200 ms; the last 30 ms belong to the load itself.
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{200, 200, 30}));
    EXPECT_EQ(loads().size(), 1u);
}

TEST_F(CameraFile, IspNeverReadyLoadsAfterTwentyPolls)
{
    // No sensor: neither the parameters nor the AE are ready.
    EXPECT_EQ(image_load_ispcmd_bin_file(1, -1), 0);
    EXPECT_EQ(count_logs("[CAMERA]isp initing, init_stat.stParaAPI.bFlag:0, algo_stat->Ae:0, retry:20"), 1);
    // One line for each unready poll, 20 in all; then the wait gives up, the file is loaded anyway
    // and the call still returns 0.
    EXPECT_EQ(count_logs("[CAMERA]isp initing"), 20);
    EXPECT_EQ(loads().size(), 1u);
}

TEST_F(CameraFile, FailedLoadKeepsTheArguments)
{
    sensor_up();
    std::filesystem::remove(root_ + "/tmp/base-files/cfg/isp_night.bin");
    EXPECT_EQ(image_load_ispcmd_bin_file(1, -1), -1);
    EXPECT_EQ(count_logs("[CAMERA]MI_ISP_API_CmdLoadBinFile error ="), 1);
    // The night argument is kept: the lamp off now loads nothing.
    EXPECT_EQ(image_load_ispcmd_bin_file(-1, 0), 0);
    // The single entry is the failed attempt, which is recorded as well; a load by the second call
    // would make it two.
    EXPECT_EQ(loads().size(), 1u);
}

TEST_F(CameraFile, DefaultReloadFollowsTheDetectorVersion)
{
    sensor_up();
    EXPECT_EQ(camera_image_default_isp_para_reload(), 0);   // "WL": (0, 0) loads the day
    EXPECT_EQ(loads(), (std::vector<std::string>{"/tmp/base-files/cfg/isp_day.bin"}));
    // Length 3 takes in the terminating zero, so the field reads as exactly IR.
    patch("/dn_params/basic_params", 360, "IR", 3);
    ASSERT_EQ(camera_image_wl_init(), 0);
    ASSERT_EQ(camera_image_wl_on(0), 0);   // white-lamp night
    mi_debug_log_clear();
    EXPECT_EQ(camera_image_default_isp_para_reload(), 0);   // "IR": (0, -1), last lamp 1: nothing
    EXPECT_TRUE(loads().empty());
}

class CameraLens : public CameraTest {
protected:
    std::string cfg(const std::string &name) const { return root_ + "/tmp/base-files/cfg/" + name; }
    std::string link_of(const std::string &name) const
    {
        char buf[512] = {};
        // readlink fails on a regular file and on a missing one, and both come back as an empty
        // string; a test that must tell them apart also checks the file type. It writes no
        // terminator, so the length comes from n.
        ssize_t n = readlink(cfg(name).c_str(), buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
};

TEST_F(CameraLens, ReadablePerLensFileReplacesTheStandardOne)
{
    write_file("/config/isp_extra/isp_day_B.bin", "lens B day\n");
    EXPECT_EQ(isp_file_proc_for_Multiple_lens("/tmp/base-files/cfg/isp_day.bin", "B"), 0);
    EXPECT_EQ(link_of("isp_day.bin"), root_ + "/config/isp_extra/isp_day_B.bin");
    EXPECT_EQ(count_logs("[CAMERA]/tmp/base-files/cfg/isp_day.bin is replaced"), 1);
    // No per-lens file: the standard file stays as it is.
    EXPECT_EQ(isp_file_proc_for_Multiple_lens("/tmp/base-files/cfg/isp_night.bin", "B"), 0);
    EXPECT_EQ(link_of("isp_night.bin"), "");
    EXPECT_TRUE(std::filesystem::is_regular_file(cfg("isp_night.bin")));
}

TEST_F(CameraLens, InitSubstitutesEveryStandardFileOfTheLens)
{
    for (const char *f : {"isp_day", "isp_night", "isp_night_near", "isp_night_wl", "hdr_day"})
        write_file(std::string("/config/isp_extra/") + f + "_L2.bin", "lens\n");
    write_file("/config/isp_extra/man_night_L2.bin", "not a file the layer replaces\n");
    ZtManageInfo info{};
    // Init takes the lens name from the store, so it must be written first. The whole record is
    // read, changed and written back to keep the other fields at their defaults.
    ASSERT_EQ(ds_read(ZT_MANAGE_INFO_PATH, &info, sizeof info), static_cast<int>(sizeof info));
    strcpy(info.lens_name, "L2");
    ASSERT_GT(ds_write(ZT_MANAGE_INFO_PATH, &info, sizeof info), 0);
    ASSERT_EQ(camera_image_init_once(), 0);
    for (const char *f : {"isp_day", "isp_night", "isp_night_near", "isp_night_wl", "hdr_day"})
        EXPECT_EQ(link_of(std::string(f) + ".bin"), root_ + "/config/isp_extra/" + f + "_L2.bin") << f;
    EXPECT_EQ(link_of("man_night.bin"), "");
    // The load reads through the link.
    sensor_up();
    ASSERT_EQ(image_load_ispcmd_bin_file(1, -1), 0);
    uint32_t bytes = 0;
    char path[256];
    ASSERT_EQ(mi_isp_get_bin_file(0, path, sizeof path, &bytes), 0);
    // The text lens plus a newline is 5 bytes, so this size shows that the lens file was read
    // through the link.
    EXPECT_EQ(bytes, 5u);
}

// One path to build: rc 0 gives want, 1 means the file name has no extension to put the lens name
// in front of, and -1 rejects a lens name that is empty, holds .. or makes the path too long.
struct PathCase {
    const char *path, *lens;
    int rc;
    const char *want;
};

class CameraLensPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(CameraLensPath, Built)
{
    char out[256] = "unchanged";
    EXPECT_EQ(isp_lens_file_path(GetParam().path, GetParam().lens, out, sizeof out), GetParam().rc);
    if (GetParam().rc == 0) {
        EXPECT_STREQ(out, GetParam().want);
    }
}

// 127 characters at most: "/config/isp_extra/isp_day_" + 97 + ".bin".
const std::string k_lens97(97, 'x'), k_lens98(98, 'x');
// The prefix has 26 characters and .bin has 4, so 26 + 97 + 4 = 127 is accepted, while 98 gives
// 128 and is refused although the test's buffer holds 256. The strings live at namespace scope
// because the table keeps only their c_str pointers.
const std::string k_path97 = "/config/isp_extra/isp_day_" + k_lens97 + ".bin";
INSTANTIATE_TEST_SUITE_P(
    Camera, CameraLensPath,
    ::testing::Values(PathCase{"/tmp/base-files/cfg/isp_day.bin", "B", 0, "/config/isp_extra/isp_day_B.bin"},
                      PathCase{"/a/b.c/isp.day.bin", "L", 0, "/config/isp_extra/isp.day_L.bin"},
                      PathCase{"/tmp/base-files/cfg/noext", "B", 1, ""},
                      PathCase{"/tmp/x.c/noext", "B", 1, ""},   // the "." of a folder does not count
                      PathCase{"/tmp/base-files/cfg/isp_day.bin", "../../etc", -1, ""},
                      PathCase{"/tmp/base-files/cfg/isp_day.bin", "..", -1, ""},
                      PathCase{"/tmp/base-files/cfg/isp_day.bin", "", -1, ""},
                      PathCase{"/tmp/base-files/cfg/isp_day.bin", k_lens97.c_str(), 0, k_path97.c_str()},
                      PathCase{"/tmp/base-files/cfg/isp_day.bin", k_lens98.c_str(), -1, ""}));

TEST_F(CameraLens, NameTooLongKeepsTheStandardFile)
{
    // 26 + 120 + 4 is 150, past the limit of 127; the substitution then reports 0 and leaves the
    // file alone rather than failing its caller.
    std::string lens(120, 'z');
    EXPECT_EQ(isp_file_proc_for_Multiple_lens("/tmp/base-files/cfg/isp_day.bin", lens.c_str()), 0);
    EXPECT_EQ(link_of("isp_day.bin"), "");
}

} // namespace
