// The person node's result sets on list 7 and the people requests of list
// 32: a request makes the node evaluate five frames while person detection
// is off; switched on it hands a set to list 7 at every evaluation, from the
// detector (from_detector 1) when the scan finished on that frame.
#include <cstring>
#include <vector>

#include "ams_fixture.h"
#include "analytics/nodes/md.h"
#include "analytics/nodes/object.h"
#include "analytics/nodes/traj_enhance.h"

extern "C" int pd_trigger_for_test(void *data, uint32_t ch);
extern "C" int pd_init_for_test(void);
extern "C" void pd_deinit_for_test(void);
extern "C" void pd_models_for_test(uint32_t ids[2]);
extern "C" int pd_control_for_test(uint32_t type, uint32_t op);

namespace {

struct PdDetect {
    uint32_t enabled;
    uint8_t level;
    uint8_t reserved[7];
};
static_assert(sizeof(PdDetect) == 12, "detection");

struct Got {
    uint64_t pts;
    uint8_t from_detector;
    uint16_t count;
};
std::vector<Got> g_sets;
int on_list7(void *data, uint32_t list)
{
    const auto *r = static_cast<const PdResultSet *>(data);
    if (list == 7 && r)
        g_sets.push_back(Got{r->pts, r->from_detector, r->count});
    return 0;
}

class PdListsTest : public AmsTest {
protected:
    void start(bool enabled)
    {
        put(PD_DETECT_PATH, PdDetect{enabled ? 1u : 0u, 50, {}});
        ASSERT_EQ(pd_init_for_test(), 0);
        ams_post_proc_register(nullptr, on_list7, 7);
        g_sets.clear();
        y_.assign(640 * 360, 0);
        objs_.assign(OBJECT_MAX, ObjectInfo{});
        objs_[0].box = AmsRect{40, 20, 60, 60};
    }
    void TearDown() override
    {
        pd_deinit_for_test();
        ams_post_proc_clear_all();
        AmsTest::TearDown();
    }
    // One frame and its object record (one moving object, or none).
    void set(uint64_t pts, bool motion)
    {
        VframeDesc f{};
        f.pts = pts;
        f.y = y_.data();
        ObjectRecord o{};
        o.pts = pts;
        o.objects = objs_.data();
        o.count = motion ? 1 : 0;
        ASSERT_EQ(pd_trigger_for_test(&f, 1), 0);
        ASSERT_EQ(pd_trigger_for_test(&o, 6), 0);
    }
    std::vector<uint8_t> y_;
    std::vector<ObjectInfo> objs_;
};

TEST_F(PdListsTest, RequestEvaluatesFiveFramesWhileOff)
{
    start(false);
    for (uint64_t k = 1; k <= 3; k++)
        set(k * 200, true);
    EXPECT_TRUE(g_sets.empty()) << "switched off and not asked";
    ASSERT_EQ(post_proc_trigger_dev(0, nullptr, 32), 0);
    for (uint64_t k = 4; k <= 12; k++)
        set(k * 200, true);
    ASSERT_EQ(g_sets.size(), 5u);
    // The scan split over two frames: started, finished, started, ...
    const uint8_t want[5] = {0, 1, 0, 1, 0};
    for (int k = 0; k < 5; k++) {
        EXPECT_EQ(g_sets[k].pts, (uint64_t)(4 + k) * 200) << k;
        EXPECT_EQ(g_sets[k].from_detector, want[k]) << k;
        EXPECT_EQ(g_sets[k].count, 0) << k;   // a black frame holds no person
    }
    // A second request runs five more.
    ASSERT_EQ(post_proc_trigger_dev(0, nullptr, 32), 0);
    for (uint64_t k = 13; k <= 20; k++)
        set(k * 200, false);
    EXPECT_EQ(g_sets.size(), 10u);
}

TEST_F(PdListsTest, EverySetOnWhileOn)
{
    start(true);
    for (uint64_t k = 1; k <= 4; k++)
        set(k * 200, false);
    ASSERT_EQ(g_sets.size(), 4u);
    for (const Got &s : g_sets)
        EXPECT_EQ(s.from_detector, 0);   // no motion: no scan
    set(1000, true);
    set(1200, true);
    ASSERT_EQ(g_sets.size(), 6u);
    EXPECT_EQ(g_sets[4].from_detector, 0);
    EXPECT_EQ(g_sets[5].from_detector, 1);
    EXPECT_EQ(g_sets[5].pts, 1200u);
}

// The image library's lamps, read again at the reset the framework makes on
// a lamp change, choose the models at the next scan: by day 4 and 10,
// infrared 5 and 11, white lamp 12 and 13; a blinking white lamp runs none
// (its sets come without a scan). The object record's lamp fields (filled
// only for the dust filter) play no part.
TEST_F(PdListsTest, LampsChooseTheModels)
{
    start(true);
    struct Case {
        uint8_t ir, wl;
        uint32_t fb, ub;
    } cases[] = {
        {0, 0, 4, 10}, {1, 0, 5, 11}, {0, 1, 12, 13}, {1, 1, 5, 11}, {0, 2, 0, 0}, {1, 2, 0, 0}, {0, 0, 4, 10},
    };
    uint64_t pts = 0;
    for (const Case &c : cases) {
        g_sets.clear();
        set_lamps(c.ir, c.wl);
        ASSERT_EQ(pd_control_for_test(0, AMS_OP_RESET), 0);
        set(pts += 200, true);
        set(pts += 200, true);
        uint32_t ids[2];
        pd_models_for_test(ids);
        EXPECT_EQ(ids[0], c.fb) << (int)c.ir << "/" << (int)c.wl;
        EXPECT_EQ(ids[1], c.ub) << (int)c.ir << "/" << (int)c.wl;
        ASSERT_EQ(g_sets.size(), 2u);
        EXPECT_EQ(g_sets[1].from_detector, c.fb ? 1 : 0) << (int)c.ir << "/" << (int)c.wl;
    }
}

} // namespace
