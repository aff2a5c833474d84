// The person node's filters: validity levels from the inverse curves, the
// size filters of `pd_enable_suppress` (small boxes; at night upper bodies
// against the objects), the trajectory check and when it applies, and the
// weak-box check against the last evaluation.
#include <memory>
#include <vector>

#include "acf_box.h"
#include "ams_fixture.h"
#include "analytics/acf/acf_detect.h"
#include "analytics/detection_region.h"
#include "analytics/nodes/md.h"
#include "analytics/nodes/object.h"
#include "analytics/nodes/pd.h"

extern "C" int pd_init_for_test(void);
extern "C" void pd_deinit_for_test(void);
extern "C" uint8_t pd_validity_for_test(float score, uint8_t detector, uint8_t light_mode);
extern "C" int pd_size_filter_for_test(const AcfBox *in, int n, uint8_t level, uint8_t light_mode,
                                       const ObjectRecord *obj, AcfBox *out);
extern "C" int pd_traj_confirms_for_test(const AcfBox *set, int n, const TrajRecord *tr);
extern "C" int pd_traj_applies_for_test(uint32_t target_track, uint8_t level, uint8_t still, uint8_t light_mode);
extern "C" int pd_moving_for_test(AmsRect box, const ObjectRecord *obj);
extern "C" int pd_near_regions_for_test(const AcfBox *set, int n);
extern "C" int pd_load_region_for_test(uint16_t fw, uint16_t fh);
extern "C" void pd_weak_for_test(const AcfBox *set, int n, uint8_t level, uint8_t light_mode, uint8_t *keep);

namespace {

class PdFiltersTest : public AmsTest {
protected:
    // The node on a 640 x 360 frame; the objects' map is 160 x 90.
    void start(bool suppress)
    {
        PdAcfSysConfig c = get<PdAcfSysConfig>(PD_ACF_SYS_CONFIG_PATH);
        c.pd_enable_suppress = suppress ? 1 : 0;
        put(PD_ACF_SYS_CONFIG_PATH, c);
        ASSERT_EQ(pd_init_for_test(), 0);
    }
    void TearDown() override
    {
        pd_deinit_for_test();
        AmsTest::TearDown();
    }
    bool kept(const AcfBox &b, uint8_t level, uint8_t light, const std::vector<ObjectInfo> &objs = {})
    {
        std::vector<ObjectInfo> o = objs;
        ObjectRecord r{};
        r.objects = o.empty() ? nullptr : o.data();
        r.count = (uint8_t)o.size();
        AcfBox out[1];
        return pd_size_filter_for_test(&b, 1, level, light, &r, out) == 1;
    }
};

ObjectInfo object(int x0, int y0, int x1, int y1)
{
    ObjectInfo o{};
    o.box = AmsRect{(int16_t)x0, (int16_t)y0, (int16_t)x1, (int16_t)y1};
    return o;
}

// Thresholds fall as the sensitivity rises (3 .. -1 by day, 3.5 .. -0.5
// under a lamp); the validity is the level at which the score passes.
TEST_F(PdFiltersTest, ValidityFromTheInverseCurves)
{
    start(false);
    struct Case {
        float score;
        uint8_t det, light, want;
    } cases[] = {
        {5.0f, 0, 0, 10},  {3.0f, 0, 0, 10},  {2.6f, 0, 0, 20},  {2.4f, 0, 0, 25},   {-1.0f, 0, 0, 100},
        {-7.0f, 1, 0, 100}, {3.3f, 0, 2, 10}, {3.3f, 0, 1, 15},  {3.3f, 1, 3, 15},   {-0.5f, 0, 1, 100},
        {0.0f, 1, 0, 85},
    };
    for (const Case &k : cases)
        EXPECT_EQ(pd_validity_for_test(k.score, k.det, k.light), k.want)
            << k.score << " det " << (int)k.det << " light " << (int)k.light;
}

TEST_F(PdFiltersTest, SizeFiltersOnlyWhenSuppressing)
{
    start(false);
    EXPECT_TRUE(kept(acf_box(0, 0, 9, 9), 1, 1));
}

// Day: at or below the low level (30) boxes of at most 2499 pixels go, at
// or below the mid level (60) those under 800.
TEST_F(PdFiltersTest, SmallBoxes)
{
    start(true);
    struct Case {
        int w, h;
        uint8_t level;
        bool kept;
    } cases[] = {
        {50, 50, 30, true}, {49, 51, 30, false}, {49, 51, 31, true}, {20, 39, 60, false},
        {20, 39, 61, true}, {20, 40, 60, true},  {10, 10, 100, true},
    };
    for (const Case &k : cases)
        EXPECT_EQ(kept(acf_box(100, 100, 100 + k.w - 1, 100 + k.h - 1), k.level, 0), k.kept)
            << k.w << "x" << k.h << " at " << (int)k.level;
}

// Night, upper bodies: A is the box's area in the objects' map (121 for
// frame pixels 0..43, 144 for 0..47, 625 for 0..99), O its overlap with the
// upper half of the object it overlaps most.
TEST_F(PdFiltersTest, NightUpperBodiesAgainstTheObjects)
{
    start(true);
    const std::vector<ObjectInfo> over{object(0, 0, 10, 20)};  // upper half 0..10: O / A = 1
    const std::vector<ObjectInfo> below{object(0, 15, 10, 40)}; // no overlap
    struct Case {
        const char *name;
        AcfBox b;
        uint8_t level, light;
        std::vector<ObjectInfo> objs;
        bool kept;
    } cases[] = {
        {"small, over its object's upper half, level 100", acf_box(0, 0, 43, 43, 1), 100, 1, over, false},
        {"the same at level 95", acf_box(0, 0, 43, 43, 1), 95, 1, over, true},
        {"the same at level 90", acf_box(0, 0, 43, 43, 1), 90, 1, over, false},
        {"the same under the white lamp", acf_box(0, 0, 43, 43, 1), 100, 2, over, false},
        {"the same by day", acf_box(0, 0, 43, 43, 1), 100, 0, over, true},
        {"a full body of that size", acf_box(0, 0, 43, 43, 0), 100, 1, over, true},
        {"144 cells over the upper half, level 100", acf_box(0, 0, 47, 47, 1), 100, 1, over, true},
        {"144 cells away from the upper half, level 100", acf_box(0, 0, 47, 47, 1), 100, 1, below, false},
        {"144 cells with no object, level 100", acf_box(0, 0, 47, 47, 1), 100, 1, {}, false},
        {"625 cells, level 90", acf_box(0, 0, 99, 99, 1), 90, 1, below, true},
        {"625 cells, level 100", acf_box(0, 0, 99, 99, 1), 100, 1, below, true},
        // Two objects overlapping the box alike: the later one counts.
        {"tie, the later object over it", acf_box(0, 0, 47, 47, 1), 100, 1,
         {object(0, -10, 11, 11), object(0, 0, 11, 23)}, true},
        {"tie, the later object above it", acf_box(0, 0, 47, 47, 1), 100, 1,
         {object(0, 0, 11, 23), object(0, -10, 11, 11)}, false},
    };
    for (const Case &k : cases)
        EXPECT_EQ(kept(k.b, k.level, k.light, k.objs), k.kept) << k.name;
}

TEST_F(PdFiltersTest, TrajectoryCheckConditions)
{
    start(false);
    struct Case {
        uint32_t tt;
        uint8_t level, still, light;
        int want;
    } cases[] = {
        {0, 30, 100, 1, 1}, {0, 1, 100, 1, 1}, {1, 30, 100, 1, 0}, {0, 31, 100, 1, 0},
        {0, 30, 99, 1, 0},  {0, 30, 100, 0, 0}, {0, 30, 100, 2, 0}, {0, 30, 100, 3, 0},
    };
    for (const Case &k : cases)
        EXPECT_EQ(pd_traj_applies_for_test(k.tt, k.level, k.still, k.light), k.want)
            << k.tt << " " << (int)k.level << " " << (int)k.still << " " << (int)k.light;
    pd_traj_applies_for_test(0, 50, 0, 0);
}

// A box must cover the last box of a trajectory longer than 14 points and
// seen (not predicted) by more than half of it, a quarter for an upper body.
TEST_F(PdFiltersTest, TrajectoryConfirmsTheBoxes)
{
    start(false);
    auto desc = std::make_unique<TrajDesc>();
    ObjectInfo last = object(20, 20, 29, 49); // frame 80..119 x 80..199: 40 x 120
    desc->active = 1;
    desc->list[0] = 3;
    TrajRecord tr{desc.get(), nullptr, 160, 90};
    struct Case {
        const char *name;
        uint8_t count, fake;
        std::vector<AcfBox> set;
        int want;
    } cases[] = {
        {"full body over 60 %", 15, 0, {acf_box(80, 80, 119, 151)}, 1},
        {"full body over 40 %", 15, 0, {acf_box(80, 80, 119, 127)}, 0},
        {"full body over exactly half", 15, 0, {acf_box(80, 80, 119, 139)}, 0},
        {"upper body over 30 %", 15, 0, {acf_box(80, 80, 119, 115, 1)}, 1},
        {"upper body over 20 %", 15, 0, {acf_box(80, 80, 119, 103, 1)}, 0},
        {"second box of the set", 15, 0, {acf_box(300, 80, 339, 200), acf_box(80, 80, 119, 199)}, 1},
        {"14 points", 14, 0, {acf_box(80, 80, 119, 199)}, 0},
        {"last point predicted", 20, 1, {acf_box(80, 80, 119, 199)}, 0},
        {"no box", 20, 0, {}, 0},
    };
    for (const Case &k : cases) {
        desc->traj[3].count = k.count;
        desc->traj[3].fake = k.fake;
        desc->traj[3].last = &last;
        EXPECT_EQ(pd_traj_confirms_for_test(k.set.data(), (int)k.set.size(), &tr), k.want) << k.name;
    }
    EXPECT_EQ(pd_traj_confirms_for_test(nullptr, 0, nullptr), 0);
    desc->active = 0;
    const AcfBox b = acf_box(80, 80, 119, 199);
    EXPECT_EQ(pd_traj_confirms_for_test(&b, 1, &tr), 0) << "no trajectory";
}

// A weak box (at most 2500 pixels, scoring under 20.5, under 23 with a lamp
// on) at exactly a box of the last evaluation is dropped at the mid level
// and below.
TEST_F(PdFiltersTest, WeakBoxesStandingStill)
{
    start(true);
    struct Step {
        const char *name;
        AcfBox b;
        uint8_t level, light, keep;
    } steps[] = {
        {"first sight", acf_box(100, 100, 139, 149, 0, 10.0f), 60, 0, 1},
        {"same place and size", acf_box(100, 100, 139, 149, 0, 10.0f), 60, 0, 0},
        {"moved by a pixel", acf_box(101, 100, 140, 149, 0, 10.0f), 60, 0, 1},
        {"same again, strong score", acf_box(101, 100, 140, 149, 0, 21.0f), 60, 0, 1},
        {"same again, above the mid level", acf_box(101, 100, 140, 149, 0, 10.0f), 61, 0, 1},
        {"same again, lamp on, 22", acf_box(101, 100, 140, 149, 0, 22.0f), 60, 1, 0},
        {"same again, lamp on, 23", acf_box(101, 100, 140, 149, 0, 23.0f), 60, 1, 1},
        {"larger than 2500, same twice", acf_box(0, 0, 99, 99, 0, 1.0f), 60, 0, 1},
        {"larger than 2500, same twice", acf_box(0, 0, 99, 99, 0, 1.0f), 60, 0, 1},
    };
    for (const Step &s : steps) {
        uint8_t keep = 9;
        pd_weak_for_test(&s.b, 1, s.level, s.light, &keep);
        EXPECT_EQ(keep, s.keep) << s.name;
    }
}

// A box is moving when more than 0.22 of the foreground byte mask under it
// is set (the mask is 160 x 90, a quarter of the frame); a record without a
// mask falls back to the object boxes.
TEST_F(PdFiltersTest, MovingMarks)
{
    start(false);
    std::vector<uint8_t> mask(160 * 90, 0);
    // Cells 10..19 x 10..19 of the mask: frame pixels 40..79 x 40..79.
    for (int y = 10; y < 20; y++)
        for (int x = 10; x < 20; x++)
            mask[(size_t)y * 160 + x] = 1;
    FgRecord fg{};
    fg.fg_corse_data = mask.data();
    std::vector<ObjectInfo> objs{object(100, 60, 110, 80)};
    ObjectRecord r{};
    r.source = &fg;
    r.objects = objs.data();
    r.count = 1;
    struct Case {
        const char *name;
        AmsRect box;
        int want;
    } cases[] = {
        {"over the set cells", {40, 40, 79, 79}, 1},
        {"a quarter of it set", {40, 40, 119, 119}, 1},        // 100 of 400 cells
        {"a fifth of it set", {40, 40, 139, 119}, 0},          // 100 of 500 cells
        {"no set cell, over an object", {400, 240, 440, 320}, 0},
        {"outside the frame", {700, 400, 800, 500}, 0},
    };
    for (const Case &k : cases)
        EXPECT_EQ(pd_moving_for_test(k.box, &r), k.want) << k.name;
    r.source = nullptr;
    EXPECT_EQ(pd_moving_for_test(AmsRect{400, 240, 440, 320}, &r), 1) << "no mask: over an object";
    EXPECT_EQ(pd_moving_for_test(AmsRect{40, 40, 79, 79}, &r), 0) << "no mask: away from the objects";
}

// Before the grid test, some box must lie a tenth in a region: here the
// person region is the left half of the frame (pixels 0..319).
TEST_F(PdFiltersTest, SomeBoxATenthInARegion)
{
    start(false);
    const std::string path = std::string(DR_REGION_INFO_PATH) + "_2";
    DetectionRegion r = get<DetectionRegion>(path.c_str());
    ASSERT_TRUE(r.activeZone_bitmap & 2);
    r.point_num = 4;
    r.pt1_x = 0, r.pt1_y = 0, r.pt2_x = 5000, r.pt2_y = 0;
    r.pt3_x = 5000, r.pt3_y = 10000, r.pt4_x = 0, r.pt4_y = 10000;
    ASSERT_EQ(ds_write(path.c_str(), &r, sizeof r), (int)sizeof r);
    ASSERT_EQ(pd_load_region_for_test(640, 360), 1);
    struct Case {
        const char *name;
        std::vector<AcfBox> set;
        int want;
    } cases[] = {
        {"inside", {acf_box(100, 100, 149, 199)}, 1},
        {"all to the right", {acf_box(400, 100, 449, 199)}, 0},
        {"a fifth in", {acf_box(310, 100, 359, 199)}, 1},
        {"exactly a tenth in (the edge column counts)", {acf_box(316, 100, 365, 199)}, 1},
        {"under a tenth in", {acf_box(317, 100, 366, 199)}, 0},
        {"one of two boxes", {acf_box(400, 100, 449, 199), acf_box(100, 100, 149, 199)}, 1},
        {"no box", {}, 0},
    };
    for (const Case &k : cases)
        EXPECT_EQ(pd_near_regions_for_test(k.set.data(), (int)k.set.size()), k.want) << k.name;
}

} // namespace
