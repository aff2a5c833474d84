// The image model, its check and pre-set hook, the capability records and
// the setting loaders, over the product's defaults on a fresh root.
#include <json-c/json.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "camera/image_model.h"
#include "camera/libimage.h"
#include "camera_fixture.h"
#include "core/datastore/ds_config.h"
#include "core/models/models.h"
#include "platform/jso.h"

namespace {

// Checks how image settings are validated, stored and loaded back, and how the capability record
// decides which sections and modes a board accepts. A test changes settings through set(), which
// sends a JSON request to the data store, or hands a whole candidate to image_check through
// check_json(). The capability record is kept in memory after its first load, so the fixture drops
// it around each test and whenever the board's files change; a test that alters capability
// sections must do so before the record is loaded, or force a reload.
class ImageModel : public CameraTest {
protected:
    void SetUp() override
    {
        // Dropped before the base sets up, so nothing there can meet a record left over from an
        // earlier test's root.
        libimage_cap_reset();
        CameraTest::SetUp();
    }
    void TearDown() override
    {
        libimage_cap_reset();
        CameraTest::TearDown();
    }
    static std::string set(const std::string &body)
    {
        // Only the fields named in `body` are sent, so a case can aim at one value and leave the
        // others as stored.
        return ds_run_text(7, "{\"method\":\"set\",\"image\":{" + body + "}}");
    }
    static int error_code(const std::string &answer)
    {
        json_object *o = jso_from_string(answer.c_str());
        // Starts at 1 so that an answer that isn't JSON can't be taken for success, which is 0.
        int64_t v = 1;
        if (o)
            jso_obj_get_int(o, "error_code", &v);
        jso_free_obj(o);
        return static_cast<int>(v);
    }
    void ir_only_board()
    {
        // Lays the reduced board's files over the existing root: files of the same name are
        // replaced, the others stay.
        std::filesystem::copy(ORVA_TEST_SOURCE_DIR "/tests/boards/ir_only", root_,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        // The defaults in the store were loaded from the earlier files, so they are loaded again
        // first. Dropping the capability record after that makes its next use read the new board.
        ds_load_default_config();
        libimage_cap_reset();
    }
    // The check over a candidate holding the given module JSON.
    static int check_json(const std::string &text)
    {
        json_object *o = jso_from_string(text.c_str());
        ds_bin_area *area = nullptr;
        // Turns the JSON into a candidate area without storing it, so image_check can judge a
        // whole set of sections that a test could not send as one small change. The area belongs
        // to this helper and is freed after the check.
        int r = ds_to_multi_bin(o, &area, 1);
        jso_free_obj(o);
        // 12345 stands for a conversion that failed, so it can't be mistaken for a verdict of
        // image_check.
        if (r != 0)
            return 12345;
        r = image_check(area);
        ds_free_bin(area);
        return r;
    }
};

// The sizes are those of the stored binary records. Code that reads a section into a struct relies
// on them, as the later tests do with 180 and 84.
TEST_F(ImageModel, SectionSizesAndTheSquareSceneSegmentName)
{
    const std::pair<const char *, int> sizes[] = {
        {"/image/switch", 84},        {"/image/common", 180},          {"/image/common_back_light", 180},
        {"/image/day", 164},          {"/image/autonight_square", 164}, {"/image/light_status", 12},
        {"/image/image_type_status", 4}, {"/image/dn_lamp_state", 4},  {"/image/video_format", 4},
        {"/image/dn_switch_sensitivity", 8}, {"/image/wtl_dn_switch_sensitivity", 12},
    };
    // Larger than the biggest section listed, 180 bytes, so the value returned is the section's
    // size and not the limit of the buffer.
    std::vector<uint8_t> buf(256);
    for (auto &[path, n] : sizes)
        EXPECT_EQ(ds_read(path, buf.data(), 256), n) << path;
    ds_section_node *s = ds_find_section("image", "para", "autonight_square");
    ASSERT_NE(s, nullptr);
    auto *seg = list_first_entry(&s->segments, ds_segment_node, link);
    EXPECT_STREQ(seg->name, "autonight_aquare");
    // Region lists start empty; their one entry is index 1.
    EXPECT_EQ(ds_read("/image/common_area_compensation_region_info_1", buf.data(), 4), 0);
    EXPECT_EQ(ds_parse_path("/image/common_white_balance_region_info"), 0u);
}

TEST_F(ImageModel, ShippedDefaultsPassTheCheck)
{
    // Every section the board uses: a board that subdivides day and night
    // refuses "/image/day" and "/image/night" whatever they hold, the
    // reduced board every shed and auto section.
    std::ifstream f(root_ + "/etc/default/image/image.json");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto without = [&](bool subdivided) {
        json_object *o = jso_from_string(text.c_str());
        for (const char *sec : image_scene_sections) {
            bool day_night = !std::strcmp(sec, "day") || !std::strcmp(sec, "night");
            // Deletes the group the board doesn't use. With `subdivided` true, "day" gives true ==
            // true and is removed, while "autoday" gives false == true and stays; with false it
            // would be the other way round.
            if (day_night == subdivided)
                jso_obj_del(o, sec);
        }
        std::string out = "{\"image\":" + std::string(jso_to_string_origin(o)) + "}";
        jso_free_obj(o);
        return out;
    };
    EXPECT_EQ(check_json(without(true)), 0);
    EXPECT_EQ(check_json("{\"image\":" + text + "}"), -40101) << "day and night on a subdivided board";
    ImageCommonPara c{};
    ASSERT_EQ(ds_read(IMAGE_COMMON_PATH, &c, sizeof c), 180);
    // The shipped values also have to respect the limits that the refusal cases probe: the
    // day-to-night value strictly below the night-to-day one, and a delay from 5 to 60.
    EXPECT_LT(c.inf_sensitivity_day2night, c.inf_sensitivity_night2day);
    EXPECT_GE(c.inf_delay, 5);
    EXPECT_LE(c.inf_delay, 60);
    ImageSwitch s{};
    ASSERT_EQ(ds_read(IMAGE_SWITCH_PATH, &s, sizeof s), 84);
    EXPECT_GE(s.full_color_min_keep_time, 5u);
    EXPECT_LE(s.full_color_min_keep_time, 300u);
}

// Each refused value leaves the stored one.
TEST_F(ImageModel, RefusalsByCode)
{
    // Most cases sit just outside a limit: luma 101 where 100 is accepted, delays 4 and 61 around
    // 5 to 60, keep times 4 and 301 around 5 to 300, and 86401 just past the seconds of a day.
    // Equal sensitivities are refused as well. A day-to-night value of 10000 also breaks the order
    // of the two sensitivities, yet the answer is the maximum error, so the limit is tested before
    // the order.
    struct Case {
        const char *body;
        int code;
    } cases[] = {
        {R"("common":{"luma":"101"})", IMAGE_ERR_LUMA},
        {R"("common":{"contrast":"101","luma":"101"})", IMAGE_ERR_CONTRAST},   // contrast is tested first
        {R"("common":{"inf_delay":"4"})", IMAGE_ERR_INF_DELAY},
        {R"("common":{"inf_delay":"61"})", IMAGE_ERR_INF_DELAY},
        {R"("common":{"inf_start_time":"86401"})", IMAGE_ERR_TIME},
        {R"("common":{"inf_sensitivity_day2night":"100","inf_sensitivity_night2day":"100"})", IMAGE_ERR_INF_SENS},
        {R"("common":{"inf_sensitivity_day2night":"10000"})", IMAGE_ERR_D2N_MAX},
        {R"("common":{"inf_sensitivity_night2day":"10000"})", IMAGE_ERR_N2D_MAX},
        {R"("common":{"wb_G_gain":"101"})", IMAGE_ERR_WB_G},
        {R"("switch":{"full_color_min_keep_time":"301"})", IMAGE_ERR_KEEP_TIME},
        {R"("switch":{"full_color_min_keep_time":"4"})", IMAGE_ERR_KEEP_TIME},
        {R"("switch":{"schedule_start_time":"3600","schedule_end_time":"0"})", IMAGE_ERR_TIME},
        {R"("switch":{"image_scene_mode_shedday":"portrait"})", IMAGE_ERR_SCENE},
        {R"("autonight":{"inf_type":"schedule"})", IMAGE_ERR_INF_TYPE},
        {R"("day":{"luma":"10"})", -40101},   // the shipped board subdivides day and night
    };
    ImageCommonPara before{};
    ASSERT_EQ(ds_read(IMAGE_COMMON_PATH, &before, sizeof before), 180);
    for (const Case &c : cases) {
        EXPECT_EQ(error_code(set(c.body)), c.code) << c.body;
        ImageCommonPara after{};
        ASSERT_EQ(ds_read(IMAGE_COMMON_PATH, &after, sizeof after), 180);
        // The whole record is compared, not just the field named, so a partly applied request
        // would show too.
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << c.body;
    }
    // Start equal to end is accepted, whereas 3600 to 0 was refused above: the schedule's end may
    // not lie before its start.
    EXPECT_EQ(error_code(set(R"("switch":{"schedule_start_time":"3600","schedule_end_time":"3600"})")), 0);
    EXPECT_EQ(error_code(set(R"("common":{"luma":"100"})")), 0);
}

// The mirror image of the subdivided board: "day" and "night" are accepted here, and a section
// such as "autoday" gets the -40101 that "day" gets there.
TEST_F(ImageModel, ReducedBoardRefusesSubdividedSectionsAndAcceptsDayAndNight)
{
    ir_only_board();
    std::ifstream f(root_ + "/etc/default/image/image.json");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    json_object *o = jso_from_string(text.c_str());
    for (const char *sec : image_scene_sections)
        if (std::strcmp(sec, "day") && std::strcmp(sec, "night"))
            jso_obj_del(o, sec);
    // The back-light variant has to go as well, since this board accepts only the normal scene and
    // would refuse the candidate because of it.
    jso_obj_del(o, "common_back_light");
    EXPECT_EQ(check_json("{\"image\":" + std::string(jso_to_string_origin(o)) + "}"), 0);
    jso_free_obj(o);
    EXPECT_EQ(error_code(set(R"("autoday":{"luma":"10"})")), -40101);
    EXPECT_EQ(error_code(set(R"("day":{"luma":"10"})")), 0);
    // Scenes are not independent: only "normal" in every set.
    EXPECT_EQ(error_code(set(R"("common_back_light":{"luma":"10"})")), IMAGE_ERR_SCENE);
    EXPECT_EQ(error_code(set(R"("switch":{"image_scene_mode_common":"back_light"})")), 0);
    // The board has infrared night vision only.
    EXPECT_EQ(error_code(set(R"("switch":{"night_vision_mode":"wtl_night_vision"})")), IMAGE_ERR_NVM);
}

TEST_F(ImageModel, SmartWhiteLampLevelsKeptConsistent)
{
    // The two level fields are brought into line by this pre-set hook, so it has to be registered
    // before the first request.
    ASSERT_EQ(ds_register_pre_set_json_ex("image", "para", "common", image_smartwtl_pre_set, DS_ALLOW_ROOT), 0);
    struct Case {
        const char *body;
        int level, digital;
    } cases[] = {
        {R"({"smartwtl_digital_level":"61"})", 4, 61},
        {R"({"smartwtl_digital_level":"40"})", 2, 40},
        {R"({"smartwtl_digital_level":"0"})", 1, 0},
        {R"({"smartwtl_digital_level":"100","smartwtl_level":"1"})", 5, 100},
        {R"({"smartwtl_level":"3"})", 3, 60},
    };
    // The digital level decides when present: it is divided by 20 and rounded up, with 1 as the
    // lowest result, so 61 gives 4, 40 gives 2 and 0 gives 1. With both fields sent, 100 overrules
    // the level 1 and gives 5. A level sent alone sets the digital value to 20 times itself, so 3
    // gives 60 in place of the 100 stored by the case before.
    for (const Case &c : cases) {
        EXPECT_EQ(error_code(set(std::string("\"common\":") + c.body)), 0) << c.body;
        ImageCommonPara p{};
        ASSERT_EQ(ds_read(IMAGE_COMMON_PATH, &p, sizeof p), 180);
        EXPECT_EQ(p.smartwtl_level, c.level) << c.body;
        EXPECT_EQ(p.smartwtl_digital_level, c.digital) << c.body;
    }
}

// Reads the record once from the shipped files, then spoils its source to tell a cached answer
// from a fresh load.
TEST_F(ImageModel, ShippedCapabilityRecord)
{
    const ImageCap *cap = _image_get_mpp_cap(0);
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(cap->loaded, 1);
    EXPECT_EQ(cap->lamp_types, IMAGE_LAMP_IR | IMAGE_LAMP_WL);
    EXPECT_EQ(cap->night_vision_modes, 0x1f);
    EXPECT_EQ(cap->scene_para_independent, 1);
    EXPECT_EQ(cap->scene_sets[IMAGE_SCENE_SET_COMMON], 0x03);
    EXPECT_EQ(cap->scene_sets[IMAGE_SCENE_SET_SHEDNIGHT], 0x1f);
    EXPECT_EQ(cap->daynight_subdivision, 1);
    EXPECT_EQ(cap->backlight_coexistence, 1);
    EXPECT_EQ(cap->smart_white_lamp_supported, 1);
    EXPECT_EQ(cap->high_light_compensation_supported, 1);
    EXPECT_EQ(cap->dehaze_supported, 0);
    const ImageStyleCap *st = _image_get_style_cap();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->luma_support, 1);
    EXPECT_EQ(st->style_support, 0);
    // Served from memory afterwards: a changed section is not read again.
    patch("/image_capability/supplement_lamp", 0, "bogus", 6);
    EXPECT_EQ(_image_get_mpp_cap(0), cap);
    // The argument 1 forces a reload, which fails on the changed name and returns null. The record
    // already in memory is replaced only by a load that succeeds, so the pointer obtained earlier
    // still shows the old values.
    EXPECT_EQ(_image_get_mpp_cap(1), nullptr) << "a reload reads the bad name";
    EXPECT_EQ(count_logs("find illegal supplement lamp type: [bogus]"), 1);
    EXPECT_EQ(cap->lamp_types, IMAGE_LAMP_IR | IMAGE_LAMP_WL) << "the failed load keeps the record";
}

// The supplement lamp section is a row of 32-byte names: the lamp type at 0, then five mode names
// from 32 onwards. Putting "auto" over the first mode keeps the load valid but takes away bit 0,
// so 0x1f becomes 0x1e. The lengths 5 and 9 include the terminating zero.
TEST_F(ImageModel, CapabilityLoadCases)
{
    struct Case {
        const char *what;
        const char *path;
        uint32_t offset;
        const char *text;
        uint32_t len;
        bool ok;
        uint8_t lamps, modes;
    } cases[] = {
        {"both lamps, no mode listed", "/image_capability/supplement_lamp", 32, "\0", 1, true, 3, 0x1f},
        {"auto accepted without a bit", "/image_capability/supplement_lamp", 32, "auto", 5, true, 3, 0x1e},
        {"unknown mode", "/image_capability/supplement_lamp", 32, "moon", 5, false, 0, 0},
        {"portrait in shedday", "/image_capability/image_scene_mode", 162 + 32, "portrait", 9, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the previous case's change before the record is dropped; otherwise a bad name
        // from one case would make the next one fail too.
        ds_load_default_config();
        libimage_cap_reset();
        if (std::strcmp(c.what, "both lamps, no mode listed") == 0) {
            // Empties all five mode names, at offsets 32, 64, 96, 128 and 160. With none listed,
            // both lamps bring the full set 0x1f.
            for (int i = 0; i < 5; i++)
                patch(c.path, 32 + 32 * i, "\0", 1);
        } else {
            patch(c.path, c.offset, c.text, c.len);
        }
        const ImageCap *cap = _image_get_mpp_cap(0);
        ASSERT_EQ(cap != nullptr, c.ok);
        if (cap) {
            EXPECT_EQ(cap->lamp_types, c.lamps);
            EXPECT_EQ(cap->night_vision_modes, c.modes);
        }
    }
    EXPECT_EQ(count_logs("find illegal scene type: [portrait] in shedday."), 1);
}

// Clears the module list before the record is first requested, because a record already in memory
// would hide the change. What is left is the smallest capability: one lamp, one night vision mode,
// and the normal scene.
TEST_F(ImageModel, NoSupplementLampMeansInfraredOnly)
{
    FunctionModuleSpec f{};
    ASSERT_GT(ds_read(FUNCTION_MODULE_SPEC_PATH, &f, sizeof f), 0);
    std::memset(f.image_list, 0, sizeof f.image_list);
    ASSERT_GT(ds_write(FUNCTION_MODULE_SPEC_PATH, &f, sizeof f), 0);
    const ImageCap *cap = _image_get_mpp_cap(0);
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(cap->lamp_types, IMAGE_LAMP_IR);
    EXPECT_EQ(cap->night_vision_modes, 0x01);
    EXPECT_EQ(cap->scene_sets[IMAGE_SCENE_SET_AUTONIGHT], 0x01) << "scenes not independent: normal only";
    EXPECT_EQ(count_logs("smart lamp is not supported, support ir supplement lamp only."), 1);
}

TEST_F(ImageModel, LoadersByImageType)
{
    // Distinct values per section, so a loader reading the wrong one shows.
    for (uint32_t t = 0; t < IMAGE_TYPE_COUNT; t++) {
        // Type t gets luma 10 + t, so type 0 reads 10 and type 5 reads 15. Writing all sections
        // first and reading them in a second loop also exposes two types that share one section.
        uint8_t luma = static_cast<uint8_t>(10 + t);
        patch(image_type_section_path(t), 1, &luma, 1);
    }
    for (uint32_t t = 0; t < IMAGE_TYPE_COUNT; t++) {
        ImageValueCfg v{};
        ASSERT_EQ(image_luma_load_cfg(t, &v), 0) << t;
        EXPECT_EQ(v.value, 10 + t) << t;
    }
    ImageValueCfg v{};
    // A type out of range and a null output are both refused with -1, and the bad type also leaves
    // a log line.
    EXPECT_EQ(image_luma_load_cfg(18, &v), -1);
    EXPECT_EQ(count_logs("wrong image type when load luma cfg."), 1);
    EXPECT_EQ(image_luma_load_cfg(0, nullptr), -1);
    // This getter has no error return: for a type out of range it gives 4.
    EXPECT_EQ(get_inf_type(18), 4);
    EXPECT_EQ(get_inf_type(0), 2) << "auto";
    ImageLampTypeTexts image_texts{"[IMAGE]", 3, 20};
    EXPECT_EQ(image_get_wtl_type(13, &image_texts), 2);
    EXPECT_EQ(count_logs("[IMAGE]wtl_type: 2"), 1);
}

TEST_F(ImageModel, LoaderRecords)
{
    // Common section: backlight "regions" gives {1, 0}; exp_level keeps its low byte.
    patch_field<uint32_t>(IMAGE_COMMON_PATH, 112, 1);
    patch_field<uint8_t>(IMAGE_COMMON_PATH, 12, 77);
    patch_field<int32_t>(IMAGE_COMMON_PATH, 128, 300);
    ImageBacklightCfg b{};
    ASSERT_EQ(image_backlight_load_cfg(0, &b), 0);
    EXPECT_EQ(b.backlight, 1u);
    EXPECT_EQ(b.wd_gain, 0u);
    // The gain 77 was stored all along but was reported as 0 in mode 1; only mode 2 passes it on.
    patch_field<uint32_t>(IMAGE_COMMON_PATH, 112, 2);
    ASSERT_EQ(image_backlight_load_cfg(0, &b), 0);
    EXPECT_EQ(b.wd_gain, 77u);
    ImageExposureCfg e{};
    ASSERT_EQ(image_exposure_load_cfg(0, &e), 0);
    // 300 is 256 + 44, so 44 remains of the stored value.
    EXPECT_EQ(e.exp_level, 44);
    EXPECT_STREQ(e.shutter, "1/25");
    // Type 9 (shed_night_clear_licence) custom white balance: its own list.
    patch_field<uint32_t>("/image/shednight_clear_licence", 148, 7);
    ImageWbCfg w{};
    // In custom mode the loader needs a region from the list that belongs to this type. The list
    // starts empty, so the load fails until the request below adds an entry, after which the same
    // call returns that entry's coordinates.
    EXPECT_EQ(image_white_balance_load_cfg(9, &w), -1) << "no region added yet";
    std::string r = ds_run_text(7, R"({"method":"add","image":{"table":"shednight_cll_white_balance_region_info",)"
                                   R"("name":["shednight_cll_white_balance_region_info_1"],)"
                                   R"("para":[{"x_coor":"3","y_coor":"4","width":"5","height":"6"}]}})");
    ASSERT_EQ(error_code(r), 0) << r;
    ASSERT_EQ(image_white_balance_load_cfg(9, &w), 0);
    EXPECT_EQ(w.wb_type, 7u);
    EXPECT_EQ(w.x, 3u);
    EXPECT_EQ(w.y, 4u);
    EXPECT_EQ(w.width, 5u);
    EXPECT_EQ(w.height, 6u);
    // Type 3 (night) has no region list: the mode only.
    patch_field<uint32_t>("/image/night", 104, 6);
    ImageAreaCompCfg a{};
    ASSERT_EQ(image_area_compensation_load_cfg(3, &a), 0);
    EXPECT_EQ(a.area_compensation, 6u);
    // The width stays 0 because there is no region to load, and its absence is not an error here,
    // unlike for the custom white balance above.
    EXPECT_EQ(a.width, 0u);
    // auto_ir_ae becomes auto_ir with independent scene parameters.
    patch_field<uint32_t>("/image/autonight", 108, 4);
    ImageSmartIrCfg ir{};
    ASSERT_EQ(image_smartir_load_cfg(13, &ir), 0);
    // The stored 4 comes back as 3 because the shipped board has independent scene parameters.
    EXPECT_EQ(ir.smartir, 3u);
    EXPECT_EQ(ir.level, 0u);
}

} // namespace
