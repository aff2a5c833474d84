// The cover layer over the stand-in's region calls (what reaches the chip:
// handles, ports, 1/8192 rectangles, colours), the attribute change rules,
// the bitmap regions, and the cover module's region check, packing and
// mirroring.
#include <cstring>
#include <string>
#include <vector>

#include "camera/camera_cover.h"
#include "camera/cover.h"
#include "camera/image_extras.h"
#include "camera/light_control.h"
#include "camera_fixture.h"
#include "media/mpp/mpp_internal.h"
#include "media/video_models/video_models.h"

namespace {

// Tests privacy covers from both ends. The CoverLayer tests hand attributes built by `attr` to the
// layer and read the region calls it makes; the CoverModule tests send requests to the data store
// and look at the stored regions, the packed attributes and the error codes. Coordinates are in
// 1/10000 of the picture until the layer scales them. The layer remembers the last attributes it
// applied and compares new ones with them, so results depend on earlier calls, and the fixture
// stops the layer after every test.
CoverAttr attr(std::initializer_list<CoverRect> rects, uint32_t w = 1920, uint32_t h = 1080)
{
    CoverAttr a;
    // Zeroing first matters because count is used as the index below and must start at 0; it also
    // gives the unused rectangles a known value.
    std::memset(&a, 0, sizeof a);
    a.width = w;
    a.height = h;
    for (const CoverRect &r : rects)
        a.rect[a.count++] = r;
    return a;
}

class CoverLayer : public CameraTest {
protected:
    void SetUp() override
    {
        CameraTest::SetUp();
        mpp_streams_reset();
        mi_rgn_palette_t pal{};
        // The region system and VPE channel 0 have to exist before a cover can be created and
        // attached to that channel's ports.
        ASSERT_EQ(mi_rgn_init(&pal), 0);
        mi_vpe_chn_attr_t va{};
        va.max_width = 1920;
        va.max_height = 1080;
        va.pixel_format = MI_PIXEL_YUV420SP;
        ASSERT_EQ(mi_vpe_create_channel(0, &va), 0);
        camera_cover_init(nullptr);
        // Setup calls are dropped from the log so that the tests count only their own.
        mi_debug_log_clear();
    }
    void TearDown() override
    {
        // Covers and bitmap regions are removed while the base fixture is still up; its own
        // teardown comes last.
        camera_cover_stop(nullptr);
        camera_region_destroy_all();
        CameraTest::TearDown();
    }
};

TEST_F(CoverLayer, ScalingToTheChipsUnits)
{
    // The result is in * 8192 / 10000 with the fraction cut: 28 gives 22.9, so 22, and 9999 gives
    // 8191.2, so 8191. Only the full 10000 reaches 8192.
    const struct {
        uint32_t in, out;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {28, 22}, {5000, 4096}, {9999, 8191}, {10000, 8192}};
    for (const auto &c : cases)
        EXPECT_EQ(camera_cover_scale(c.in), c.out) << c.in;
}

TEST_F(CoverLayer, AttributeChangeRules)
{
    CoverAttr cur = attr({{0, 0, 5000, 5000}, {100, 100, 200, 200}});
    // The attributes applied here are what the cases are compared with. The comparison itself does
    // not store anything, so the order of the cases is free.
    ASSERT_EQ(camera_cover_start(&cur), 0);
    struct Case {
        const char *what;
        CoverAttr a;
        int changed;
    };
    CoverAttr only_size = cur;
    only_size.width = 640;
    only_size.height = 360;
    CoverAttr beyond = cur;
    beyond.rect[3] = {1, 2, 3, 4};   // not used: count is 2
    CoverAttr moved = cur;
    moved.rect[1].x = 101;
    CoverAttr taller = cur;
    taller.rect[0].h = 5001;
    CoverAttr fewer = cur;
    fewer.count = 1;
    const Case cases[] = {
        {"identical", cur, 0},       {"width and height only", only_size, 0}, {"unused rectangle", beyond, 0},
        {"x of a used one", moved, 1}, {"height of a used one", taller, 1},   {"count", fewer, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(camera_cover_attr_changed(&c.a), c.changed) << c.what;
    // Unchanged attributes through set_attr touch nothing.
    mi_debug_log_clear();
    // The new size is not applied either: a call that differs only in width and height returns
    // success without a region call.
    EXPECT_EQ(camera_cover_set_attr(&only_size), 0);
    EXPECT_TRUE(calls("MI_RGN").empty());
    EXPECT_EQ(camera_cover_set_attr(nullptr), -1);
}

TEST_F(CoverLayer, OneRectangleOnFourStreamsWithTheirPortsAndColours)
{
    // An H.264 main encoder gives the canvas; the JPEG channel's is 0 x 0.
    mi_venc_dev_attr_t dev{1920, 1080};
    // The encoder device and channel must exist before the start, because the canvas size is taken
    // from the channel.
    ASSERT_EQ(mi_venc_create_dev(0, &dev), 0);
    mi_venc_chn_attr_t ea{};
    ea.type = MI_VENC_TYPE_H264;
    ea.width = 1920;
    ea.height = 1080;
    ea.rc = {MI_VENC_RC_H264_FIXQP, 10, 20, 1, 0, 0, 0, 30, 30};
    ASSERT_EQ(mi_venc_create_chn(0, &ea), 0);
    mi_debug_log_clear();
    CoverAttr a = attr({{0, 0, 5000, 5000}});
    ASSERT_EQ(camera_cover_start(&a), 0);
    // Both lists are copied out now, as the log is cleared further down.
    std::vector<std::string> cr = calls("MI_RGN_Create"), at = calls("MI_RGN_AttachToChn");
    ASSERT_EQ(cr.size(), 4u);
    // The handles of the four streams start at 40, 50, 60 and 70, and the index of the rectangle
    // is added to them.
    EXPECT_NE(cr[0].find("handle=40 type=1 fmt=0 1920x1080"), std::string::npos) << cr[0];
    EXPECT_NE(cr[3].find("handle=70 type=1 fmt=0 0x0"), std::string::npos) << cr[3];
    ASSERT_EQ(at.size(), 4u);
    // Half the picture, 5000, becomes 4096 on each stream. The third stream is attached to a
    // different module from the others and has its own colour value, ff800080 in place of
    // ff801080.
    const char *const want[4] = {
        "handle=40 port=(0,0,0,1) show=1 x=0 y=0 layer=0 w=4096 h=4096 color=ff801080",
        "handle=50 port=(0,0,0,2) show=1 x=0 y=0 layer=0 w=4096 h=4096 color=ff801080",
        "handle=60 port=(1,0,4,0) show=1 x=0 y=0 layer=0 w=4096 h=4096 color=ff800080",
        "handle=70 port=(0,0,0,0) show=1 x=0 y=0 layer=0 w=4096 h=4096 color=ff801080",
    };
    for (int i = 0; i < 4; i++)
        EXPECT_NE(at[i].find(want[i]), std::string::npos) << at[i];
    // Applying the same attributes again changes nothing.
    mi_debug_log_clear();
    EXPECT_EQ(camera_cover_start(&a), 0);
    EXPECT_TRUE(calls("MI_RGN").empty());
    // Stop removes all four and forgets the attributes.
    EXPECT_EQ(camera_cover_stop(nullptr), 0);
    EXPECT_EQ(calls("MI_RGN_DetachFromChn").size(), 4u);
    EXPECT_EQ(calls("MI_RGN_Destroy").size(), 4u);
    // With the count back at 0, starting the same attributes again would be seen as a change and
    // would create the regions anew.
    EXPECT_EQ(camera_cover_current()->count, 0u);
}

TEST_F(CoverLayer, LayersFollowTheRectanglesAndCountZeroCreatesNothing)
{
    CoverAttr none = attr({});
    // An empty list is a valid request and returns 0, not an error.
    ASSERT_EQ(camera_cover_start(&none), 0);
    EXPECT_TRUE(calls("MI_RGN").empty());
    CoverAttr two = attr({{0, 0, 10000, 10000}, {2500, 5000, 100, 28}});
    ASSERT_EQ(camera_cover_set_attr(&two), 0);
    std::vector<std::string> at = calls("MI_RGN_AttachToChn");
    // Two rectangles on four streams make eight attachments, ordered by rectangle: entries 0 to 3
    // belong to the first and 4 to 7 to the second.
    ASSERT_EQ(at.size(), 8u);
    EXPECT_NE(at[0].find("x=0 y=0 layer=0 w=8192 h=8192"), std::string::npos) << at[0];
    // 2500 becomes 2048, 5000 becomes 4096, 100 becomes 81 and 28 becomes 22. Handle 41 is the
    // main stream's base plus index 1.
    EXPECT_NE(at[4].find("handle=41 port=(0,0,0,1) show=1 x=2048 y=4096 layer=1 w=81 h=22"), std::string::npos)
        << at[4];
}

TEST_F(CoverLayer, AFailedAttachIsReturnedAndTheNextStopRemovesWhatWasMade)
{
    CoverAttr a = attr({{0, 0, 5000, 5000}});
    // The failure is armed for one call only, so just the first attachment is hit.
    mi_debug_fail_count("mi_rgn_attach_to_chn", MI_ERR(MI_MOD_RGN, MI_E_BUSY), 1);
    // The first attach fails: its error comes back and its region stays
    // created until the stop.
    EXPECT_EQ(camera_cover_start(&a), MI_ERR(MI_MOD_RGN, MI_E_BUSY));
    // One creation shows that the start gave up at the failure and did not go on to the other
    // streams.
    EXPECT_EQ(calls("MI_RGN_Create").size(), 1u);
    // The injected failure is removed before the stop, so the cleanup runs against normal calls.
    mi_debug_fail_clear();
    mi_debug_log_clear();
    camera_cover_stop(nullptr);
    // The region was created but never attached, and the stop must still destroy it; otherwise
    // handle 40 would stay taken.
    EXPECT_EQ(calls("MI_RGN_Destroy").size(), 1u);
    mi_rgn_attr_t ra;
    EXPECT_EQ(mi_err_reason(mi_rgn_get_attr(40, &ra)), MI_E_UNEXIST);
}

TEST_F(CoverLayer, HandleForwardsToTheBoundTable)
{
    CoverAttr a = attr({{0, 0, 100, 100}});
    // The table is unbound first, since an earlier binding would let the creation succeed.
    cover_ops_unbind();
    CoverHandle *h = create_cover_handler(&a);
    EXPECT_EQ(h, nullptr);   // init has no table to reach
    ASSERT_EQ(cover_ops_bind(), 0);
    EXPECT_EQ(create_cover_handler(nullptr), nullptr);
    h = create_cover_handler(&a);
    ASSERT_NE(h, nullptr);
    // The handle's calls reach the layer, which is seen in the layer's own current attributes and
    // not just in the return value.
    EXPECT_EQ(h->ops->set_attr(&a), 0);
    EXPECT_EQ(camera_cover_current()->count, 1u);
    EXPECT_EQ(h->ops->stop(nullptr), 0);
    EXPECT_EQ(camera_cover_current()->count, 0u);
    cover_ops_unbind();
    // A handle may outlive the binding: its calls then answer -1, and it can still be freed.
    EXPECT_EQ(h->ops->start(&a), -1);
    EXPECT_EQ(cover_handle_free(h), 0);
    EXPECT_EQ(cover_handle_free(nullptr), 0);
}

TEST_F(CoverLayer, BitmapRegions)
{
    // 0x8000 sets only the top bit of an ARGB1555 pixel, which is its alpha bit, so every pixel is
    // opaque black.
    std::vector<uint16_t> px(10 * 10, 0x8000);
    // The size is 200 bytes: 10 * 10 pixels of 2 bytes.
    osd_region r{1, 10, 6, 10, 10, 200, px.data(), 0, 128};
    ASSERT_EQ(camera_region_update(0, 5, &r), 0);
    std::vector<std::string> cr = calls("MI_RGN_Create");
    ASSERT_EQ(cr.size(), 1u);
    // The region is larger than its bitmap: 10 x 10 becomes 12 x 12, and below the position 10, 6
    // becomes 12, 8. These numbers fit rounding up to a multiple of 4.
    EXPECT_NE(cr[0].find("handle=5 type=0 fmt=0 12x12"), std::string::npos) << cr[0];
    std::vector<std::string> bm = calls("MI_RGN_SetBitMap");
    ASSERT_EQ(bm.size(), 1u);
    EXPECT_NE(bm[0].find("handle=5 fmt=0 10x10"), std::string::npos) << bm[0];
    mi_rgn_chn_param_t p{};
    mi_chn_port_t main_port{MI_MOD_VPE, 0, 0, 1};
    ASSERT_EQ(mi_rgn_get_display_attr(5, &main_port, &p), 0);
    EXPECT_EQ(p.x, 12u);
    EXPECT_EQ(p.y, 8u);
    EXPECT_EQ(p.fg_alpha, 128u);   // ARGB1555 on layer 5 carries its alpha
    EXPECT_EQ(camera_region_created(0, 5), 1);
    // A second bitmap only replaces the pixels.
    mi_debug_log_clear();
    ASSERT_EQ(camera_region_update(0, 5, &r), 0);
    EXPECT_TRUE(calls("MI_RGN_Create").empty());
    EXPECT_EQ(calls("MI_RGN_SetBitMap").size(), 1u);
    // Layers below 4 carry no alpha; channel 2 is the snapshot stream's.
    osd_region low = r;
    ASSERT_EQ(camera_region_update(2, 1, &low), 0);
    mi_chn_port_t jpeg_port{MI_MOD_VPE, 0, 0, 0};
    // Channel 2, layer 1 has handle 15 and channel 0, layer 5 has handle 5, which fits channel * 7
    // + layer. With three channels this stays below the covers' handles, which start at 40.
    ASSERT_EQ(mi_rgn_get_display_attr(15, &jpeg_port, &p), 0);
    EXPECT_EQ(p.fg_alpha, 0u);
    // Refusals touch nothing.
    mi_debug_log_clear();
    osd_region bad = r;
    // One byte less than the 200 that the 10 x 10 pixels need.
    bad.size = 199;
    EXPECT_EQ(camera_region_set_bitmap(0, 6, &bad, 0), -1);
    bad = r;
    bad.pixel_format = 2;
    EXPECT_EQ(camera_region_set_bitmap(0, 6, &bad, 0), -1);
    bad = r;
    bad.buffer = nullptr;
    EXPECT_EQ(camera_region_set_bitmap(0, 6, &bad, 0), -1);
    // Layer 7 and channel 3 are out of range. They are tried with the valid region, so only the
    // index can be the cause of the refusal.
    EXPECT_EQ(camera_region_update(0, 7, &r), -1);
    EXPECT_EQ(camera_region_update(3, 0, &r), -1);
    EXPECT_TRUE(calls("MI_RGN").empty());
    // Disabled: destroyed.
    osd_region off = r;
    off.enable = 0;
    // Disabling goes through the same update call. Only layer 5's region is destroyed; the one
    // made on channel 2 stays until the teardown.
    ASSERT_EQ(camera_region_update(0, 5, &off), 0);
    EXPECT_EQ(camera_region_created(0, 5), 0);
    EXPECT_EQ(calls("MI_RGN_Destroy").size(), 1u);
}

// ---- the cover module on the data store

class CoverModule : public CameraTest {
protected:
    // Adds the video and light_control models to the store of these tests, next to what the camera
    // fixture registers.
    void register_extra_models() override
    {
        video_models_register();
        light_control_data_model();
    }
};

// The argument starts inside the "name" array, so the caller must close that array itself and then
// supply "para"; the helper only adds the two final braces.
std::string add(const std::string &regions)
{
    return ds_run_text(7, R"({"method":"add","cover":{"table":"region_info","name":[)" + regions + "}}");
}

TEST_F(CoverModule, RegionCheck)
{
    // A side must lie between 28 and 10000. The size is judged before the range: width 10001 also
    // runs past the edge but answers with the size error. The range error needs sides that are
    // valid alone, such as x 9000 with width 2000, which ends at 11000.
    const struct {
        const char *region;
        int code;
    } cases[] = {
        {R"("x_coor":0,"y_coor":0,"width":5000,"height":5000)", 0},
        {R"("x_coor":0,"y_coor":0,"width":10000,"height":10000)", 0},
        {R"("x_coor":0,"y_coor":0,"width":28,"height":28)", 0},
        {R"("x_coor":0,"y_coor":0,"width":27,"height":100)", COVER_ERR_REGION_SIZE},
        {R"("x_coor":0,"y_coor":0,"width":100,"height":20)", COVER_ERR_REGION_SIZE},
        {R"("x_coor":10001,"y_coor":0,"width":100,"height":100)", COVER_ERR_REGION_SIZE},
        {R"("x_coor":0,"y_coor":0,"width":10001,"height":100)", COVER_ERR_REGION_SIZE},
        {R"("x_coor":9000,"y_coor":0,"width":2000,"height":100)", COVER_ERR_REGION_RANGE},
        {R"("x_coor":0,"y_coor":9000,"width":100,"height":2000)", COVER_ERR_REGION_RANGE},
    };
    for (const auto &c : cases) {
        std::string ans = add(std::string(R"("region_info_1"],"para":[{)") + c.region + "}]");
        EXPECT_NE(ans.find("\"error_code\":" + std::to_string(c.code)), std::string::npos) << c.region << " " << ans;
        // The table is emptied after every case, because the next one adds region_info_1 again.
        ds_run_text(7, R"({"method":"delete","cover":{"table":"region_info"}})");
    }
}

TEST_F(CoverModule, PresentRegionsArePackedWhateverTheHoles)
{
    ASSERT_NE(add(R"("region_info_1","region_info_2","region_info_3"],"para":[)"
                  R"({"x_coor":0,"y_coor":0,"width":100,"height":100},)"
                  R"({"x_coor":200,"y_coor":0,"width":100,"height":100},)"
                  R"({"x_coor":400,"y_coor":0,"width":100,"height":100}])")
                  .find("\"error_code\":0"),
              std::string::npos);
    // Removing the middle region leaves a hole between 1 and 3 in the stored names.
    ds_run_text(7, R"({"method":"delete","cover":{"name":["region_info_2"]}})");
    CoverAttr a;
    std::memset(&a, 0, sizeof a);
    ASSERT_EQ(cover_load_regions(&a), 0);
    EXPECT_EQ(a.width, 1920u);
    // The count covers only regions that are present, and the layer reads just the first count
    // rectangles, so a hole left in the array would hide region 3.
    EXPECT_EQ(a.count, 2u);
    EXPECT_EQ(a.rect[0].x, 0u);
    EXPECT_EQ(a.rect[1].x, 400u);   // region 3, not an all-zero rectangle
    EXPECT_EQ(a.rect[1].w, 100u);
}

TEST_F(CoverModule, FlipTable)
{
    // Bit 0 mirrors x to 10000 - 1000 - 1000 = 8000, and bit 1 mirrors y to 10000 - 2000 - 3000 =
    // 5000. Type 7 has both bits set but is outside 0 to 3, so it changes nothing.
    const struct {
        uint32_t flip;
        uint16_t x, y;
    } cases[] = {{0, 1000, 2000}, {1, 8000, 2000}, {2, 1000, 5000}, {3, 8000, 5000}, {7, 1000, 2000}};
    for (const auto &c : cases) {
        uint16_t x = 1000, y = 2000;
        cover_flip_region(&x, &y, 1000, 3000, c.flip);
        EXPECT_EQ(x, c.x) << c.flip;
        EXPECT_EQ(y, c.y) << c.flip;
        cover_flip_region(&x, &y, 1000, 3000, c.flip);
        EXPECT_EQ(x, 1000) << "twice is the identity " << c.flip;
        EXPECT_EQ(y, 2000) << "twice is the identity " << c.flip;
    }
}

TEST_F(CoverModule, AddActionReplacesAndRestores)
{
    auto do_add = [](const std::string &param) {
        return ds_run_text(7, R"({"method":"do","cover":{"add_cover_regions":)" + param + "}}");
    };
    // The init comes first because it registers the action that the requests below run.
    ASSERT_EQ(cover_init(), 0);
    EXPECT_NE(do_add(R"({"region_info":[{"x_coor":0,"y_coor":0,"width":100,"height":100}]})").find("\"error_code\":0"),
              std::string::npos);
    // A refused list leaves the stored one.
    EXPECT_NE(do_add(R"({"region_info":[{"x_coor":0,"y_coor":0,"width":10,"height":100}]})").find("-60903"),
              std::string::npos);
    CoverRegion r;
    ASSERT_EQ(ds_read("/cover/region_info_1", &r, sizeof r), (int)sizeof r);
    EXPECT_EQ(r.width, 100);
    // Five regions: the list holds four; the old one is back.
    std::string five = R"({"region_info":[)";
    // Five regions of valid size, so the refusal comes from the full table and not from the region
    // check.
    for (int i = 0; i < 5; i++)
        five += std::string(i ? "," : "") + R"({"x_coor":0,"y_coor":0,"width":200,"height":200})";
    EXPECT_EQ(do_add(five + "]}").find("\"error_code\":0"), std::string::npos);
    ASSERT_EQ(ds_read("/cover/region_info_1", &r, sizeof r), (int)sizeof r);
    EXPECT_EQ(r.width, 100);
    // The regions from the failed list that had already fitted are gone too, so the restore leaves
    // no mixture of old and new.
    EXPECT_EQ(ds_read("/cover/region_info_2", &r, sizeof r), 0);
    // Without "region_info": -40205; an empty list empties the table.
    EXPECT_NE(do_add(R"({"other":[]})").find("-40205"), std::string::npos);
    EXPECT_NE(do_add(R"({"region_info":[]})").find("\"error_code\":0"), std::string::npos);
    EXPECT_EQ(ds_read("/cover/region_info_1", &r, sizeof r), 0);
    // Only root runs it.
    EXPECT_EQ(ds_run_text(3, R"({"method":"do","cover":{"add_cover_regions":{"region_info":[]}}})")
                  .find("\"error_code\":0"),
              std::string::npos);
}

TEST_F(CoverModule, RegionActionsFollowTheCapabilitiesAndMirroringNeedsOne)
{
    ImageCap cap;
    std::memset(&cap, 0, sizeof cap);
    // Only one of the two capabilities is set, so only its action may be registered.
    cap.custom_area_compensation = 1;
    image_regions_register(&cap);
    EXPECT_NE(ds_get_action_handler("image", "add_ac_regions"), nullptr);
    EXPECT_EQ(ds_get_action_handler("image", "add_wb_regions"), nullptr);
    ASSERT_NE(ds_run_text(7, R"({"method":"do","image":{"add_ac_regions":{"common_area_compensation_region_info":)"
                             R"([{"x_coor":2,"y_coor":0,"width":4,"height":4}]}}})")
                  .find("\"error_code\":0"),
              std::string::npos);
    // On the 10*10 grid: x 2, width 4 mirrors to x 4 and back.
    ImageRegion r;
    const char *path = "/image/common_area_compensation_region_info_1";
    // The last two arguments are the old and the new flip type. Going from 0 to 1 mirrors x to 10
    // - 2 - 4 = 4, and going from 1 back to 0 restores 2.
    ASSERT_EQ(image_regions_mirror(&cap, 0, 1), 0);
    ASSERT_EQ(ds_read(path, &r, sizeof r), (int)sizeof r);
    EXPECT_EQ(r.x_coor, 4);
    ASSERT_EQ(image_regions_mirror(&cap, 1, 0), 0);
    ASSERT_EQ(ds_read(path, &r, sizeof r), (int)sizeof r);
    EXPECT_EQ(r.x_coor, 2);
    // A board with neither capability keeps its lists and its flip type.
    ImageCap none;
    std::memset(&none, 0, sizeof none);
    // The list is at its original place again, so an unwanted mirroring would move x from 2 to 4.
    EXPECT_EQ(image_regions_mirror(&none, 0, 1), -1);
    ASSERT_EQ(ds_read(path, &r, sizeof r), (int)sizeof r);
    EXPECT_EQ(r.x_coor, 2);
}

TEST_F(CoverModule, EveryActionIsRootsOnly)
{
    ASSERT_EQ(cover_init(), 0);
    ImageCap cap;
    std::memset(&cap, 0, sizeof cap);
    // Both capabilities are set so that the two region actions exist; without them the handler
    // check in the loop would stop the test.
    cap.custom_area_compensation = cap.custom_white_balance = 1;
    image_regions_register(&cap);
    image_wtl_reverse_register();
    light_control_init();   // its actions come first, whatever the lamps do
    const struct {
        const char *module, *action;
    } actions[] = {{"cover", "add_cover_regions"}, {"image", "add_ac_regions"},   {"image", "add_wb_regions"},
                   {"image", "reverse_wtl_status"}, {"image", "get_wtl_status"}, {"light_control", "white_lamp_start"},
                   {"light_control", "white_lamp_stop"}};
    for (const auto &a : actions) {
        // The handler must be there first, since an unknown action would be refused as well and
        // would prove nothing about rights.
        ASSERT_NE(ds_get_action_handler(a.module, a.action), nullptr) << a.action;
        // The successful requests in these tests use 7; 1 and 3 are the lower values that must be
        // refused.
        for (uint16_t rights : {1, 3}) {
            std::string ans = ds_run_text(rights, std::string(R"({"method":"do",")") + a.module + R"(":{")" +
                                                      a.action + R"(":{}}})");
            EXPECT_EQ(ans.find("\"error_code\":0"), std::string::npos) << a.action << " rights " << rights << ans;
            EXPECT_NE(ans.find("-40"), std::string::npos) << ans;
        }
    }
    // Undoes light_control_init, so that nothing of it runs on into the fixture's teardown.
    light_control_stop();
}

} // namespace
