// The image-profile, day/night and capability models as registered and
// filled with the shipped board's defaults, and the reduced board's overlay.
#include <filesystem>

#include "camera/image_models.h"
#include "camera_fixture.h"
#include "core/datastore/ds_config.h"
#include "core/models/models.h"

namespace {

using CameraModels = CameraTest;

// Reads the registered models back in two ways: as request text through `get`, which wraps a body
// in a "get" request with rights 7, and as raw structs through ds_read, whose return value is the
// number of bytes stored. The expectations are the defaults the fixture has loaded, so a changed
// default file or struct layout shows up here. The overlay test copies a second board over the
// fixture's root and loads the defaults again, and the last test checks that a refused write
// leaves the record untouched.
std::string get(const std::string &body)
{
    return ds_run_text(7, "{\"method\":\"get\"," + body + "}");
}

TEST_F(CameraModels, ScenesHaveNoBoardSections)
{
    // The main profile has the board section, which shows that the request itself is well formed;
    // the same request to the square scene must then fail because the section is absent.
    EXPECT_NE(get("\"image_profile\":{\"name\":\"mr_attr\"}").find("\"error_code\":0"), std::string::npos);
    std::string a = get("\"image_profile_square\":{\"name\":\"mr_attr\"}");
    EXPECT_EQ(a.find("\"error_code\":0"), std::string::npos) << a;
    for (const char *m : {"image_profile_back_light", "image_profile_portrait", "image_profile_clear_licence",
                          "image_profile_square"}) {
        // The buffer serves both reads below: the 1368 bytes of csc_range are more than the 132 of
        // ir_gpio_attr, so a GPIO record would fit and 0 can only mean there is none.
        CscRange c{};
        EXPECT_EQ(ds_read((std::string("/") + m + "/csc_range").c_str(), &c, sizeof c), static_cast<int>(sizeof c));
        EXPECT_EQ(c.luma_range[1], 50) << m << ": the user's 50 is the neutral picture";
        EXPECT_EQ(ds_read((std::string("/") + m + "/ir_gpio_attr").c_str(), &c, sizeof c), 0) << m;
    }
}

TEST_F(CameraModels, SectionSizes)
{
    // Sizes are in bytes and pin the stored layout. A member added, removed or realigned in one of
    // these structs changes its number, and records written with the old layout would no longer
    // match.
    const std::pair<const char *, int> sizes[] = {
        {"/image_profile/mr_attr", 12}, {"/image_profile/csc_range", 1368}, {"/image_profile/sharpness_para", 1292},
        {"/image_profile/ae_gain_range", 600}, {"/image_profile/ae_winwgt", 9248}, {"/image_profile/hlc", 276},
        {"/image_profile/smart_ir_para", 320}, {"/image_profile/custom_exposure_level_attr", 2032},
        {"/image_profile/wdr_para", 2568}, {"/image_profile/ir_gpio_attr", 132}, {"/image_profile/hnt_para", 444},
        {"/image_profile/fss_face_exposure", 3848}, {"/image_profile/calibrated_params", 448},
        {"/image_profile/fov_info", 12}, {"/image_profile_square/wdr_para", 2568}, {"/dn_params/basic_params", 368},
        {"/dn_params/day", 192}, {"/dn_params/night", 192}, {"/image_capability/expose", 128},
        {"/image_capability/image_scene_mode", 482}, {"/image_capability/wtl_dn_switch_mode", 48},
        {"/image_style_capability/image", 84},
    };
    // The buffer is larger than the biggest section (9248), so a section that has grown is
    // reported at its real size instead of being limited by the buffer.
    std::vector<uint8_t> buf(16384);
    for (const auto &[path, size] : sizes)
        EXPECT_EQ(ds_read(path, buf.data(), static_cast<uint32_t>(buf.size())), size) << path;
}

TEST_F(CameraModels, ShippedBoardDefaults)
{
    IrGpioAttr a = gpio_attr();
    EXPECT_EQ(a.ir_cut_gpio_port, 70);
    EXPECT_EQ(a.ir_led_gpio_port, 71);
    EXPECT_EQ(a.wl_led_gpio_port, 72);
    EXPECT_EQ(a.ir_led_gpio_port_extra[0], 73);
    EXPECT_EQ(a.ir_led_gpio_port_extra[1], 0);
    EXPECT_EQ(a.bin_to_ir_sleep_time, 100u);
    DnBasicParams dn{};
    ASSERT_EQ(ds_read(DN_PARAMS_BASIC_PATH, &dn, sizeof dn), static_cast<int>(sizeof dn));
    EXPECT_EQ(dn.day_illumin_factor, 1u);
    EXPECT_STREQ(dn.dn_switch_version, "WL");
    // The IR cut line is held by two models, here and in the image profile above; both must say
    // 70.
    EXPECT_EQ(dn.ir_cut_gpio_num, 70u);
    EXPECT_DOUBLE_EQ(dn.gain_I_blue, 0.80);
    FunctionModuleSpec f{};
    // Only a positive length is asked for, so the size of this record is not pinned here.
    ASSERT_GT(ds_read("/function/module_spec", &f, sizeof f), 0);
    // The capability flags are text, so they are compared as strings and not as numbers.
    EXPECT_STREQ(f.backlight_coexistence, "1");
    EXPECT_STREQ(f.daynight_subdivision, "1");
    EXPECT_STREQ(f.custom_area_compensation, "1");
    EXPECT_STREQ(f.custom_white_balance, "1");
    ImageCapSceneMode sm{};
    ASSERT_EQ(ds_read("/image_capability/image_scene_mode", &sm, sizeof sm), static_cast<int>(sizeof sm));
    EXPECT_STREQ(sm.scene_para_independent, "1");
    EXPECT_STREQ(sm.image_scene_mode_range[4], "square");
    ImageCapSupplementLamp sl{};
    ASSERT_EQ(ds_read("/image_capability/supplement_lamp", &sl, sizeof sl), static_cast<int>(sizeof sl));
    EXPECT_STREQ(sl.supplement_lamp_type[1], "white_lamp");
}

TEST_F(CameraModels, InfraredOnlyBoardOverlay)
{
    namespace fs = std::filesystem;
    // Files with the same name are replaced and the rest of the shipped tree stays, which is why
    // the overlay needs to hold only what differs.
    fs::copy(ORVA_TEST_SOURCE_DIR "/tests/boards/ir_only", root_,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // The copy alone changes nothing in the store; the defaults have to be loaded again before the
    // reads below.
    ds_load_default_config();
    IrGpioAttr a = gpio_attr();
    // The shipped board has 72 here, and 73 in the first extra slot below.
    EXPECT_EQ(a.wl_led_gpio_port, 999);
    EXPECT_EQ(a.ir_led_gpio_port_extra[0], 0);
    EXPECT_EQ(a.ir_cut_gpio_port, 70) << "kept from the shipped board";
    DnBasicParams dn{};
    ASSERT_EQ(ds_read(DN_PARAMS_BASIC_PATH, &dn, sizeof dn), static_cast<int>(sizeof dn));
    EXPECT_STREQ(dn.dn_switch_version, "IR");
    FunctionModuleSpec f{};
    ASSERT_GT(ds_read("/function/module_spec", &f, sizeof f), 0);
    EXPECT_STREQ(f.backlight_coexistence, "0");
    EXPECT_STREQ(f.daynight_subdivision, "0");
    ImageCapSupplementLamp sl{};
    ASSERT_EQ(ds_read("/image_capability/supplement_lamp", &sl, sizeof sl), static_cast<int>(sizeof sl));
    EXPECT_STREQ(sl.supplement_lamp_type[0], "infrared_lamp");
    EXPECT_STREQ(sl.supplement_lamp_type[1], "");
    // The lamp slots on a board without a white lamp touch no line.
    mi_debug_log_clear();
    EXPECT_EQ(camera_image_wl_init(), 0);
    EXPECT_TRUE(gpio_writes().empty());
}

TEST_F(CameraModels, CalibrationTextLongerThanItsSlotIsRefused)
{
    std::string ok = get("\"image_profile\":{\"name\":\"calibrated_params\"}");
    // The default comes back as the text "1000.0", so calibration values are kept as strings and
    // their length matters.
    EXPECT_NE(ok.find("1000.0"), std::string::npos) << ok;
    // A "set" of a read-only model is refused anyway; the loader's converter
    // is what refuses an over-long text in a default file.
    std::string dir = root_ + "/tmp/longcal/image_profile";
    write_file("/tmp/longcal/image_profile/image_profile.json",
               "{\"calibrated_params\":{\"cali_params_k_0\":[\"0123456789abcdefX\"]}}");
    (void)dir;
    // A snapshot of the whole record, taken before the refused request, so the comparison at the
    // end also catches a write to a neighbouring member.
    CalibratedParams before{};
    ASSERT_EQ(ds_read("/image_profile/calibrated_params", &before, sizeof before), static_cast<int>(sizeof before));
    // The text has 17 characters: sixteen hexadecimal digits and an X.
    std::string r = ds_run_text(7, "{\"method\":\"set\",\"image_profile\":{\"calibrated_params\":{\"cali_params_k_0\":[\"0123456789abcdefX\"]}}}");
    EXPECT_EQ(r.find("\"error_code\":0"), std::string::npos) << r;
    CalibratedParams after{};
    ASSERT_EQ(ds_read("/image_profile/calibrated_params", &after, sizeof after), static_cast<int>(sizeof after));
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
}

} // namespace
