// The person node's detection windows: object-based windows (merged near
// objects, grown, cut to the configured window), the fixed-size window over
// the motion area and its placement cycle by cycle, the split of the scan
// over two frames, the cost limit and the detection interval.
#include <cstring>
#include <vector>

#include "ams_fixture.h"
#include "analytics/ams/ams.h"
#include "analytics/ams/vframe.h"
#include "analytics/detection_region.h"
#include "analytics/nodes/md.h"
#include "analytics/nodes/object.h"
#include "analytics/nodes/pd.h"
#include "analytics/nodes/traj_enhance.h"
#include "platform/msg.h"

extern "C" int pd_object_windows_for_test(const AmsRect *boxes, int n, const PdAcfSysConfig *c, uint8_t level,
                                          uint8_t light_mode, uint32_t cycle, uint16_t fw, uint16_t fh,
                                          PdWindowInfo *out, int *split_win, int *split_level);
extern "C" int pd_fixed_window_for_test(AmsRect a, const PdAcfSysConfig *c, uint8_t level, uint8_t light_mode,
                                        uint32_t cycle, uint16_t fw, uint16_t fh, PdWindowInfo *out);
extern "C" int pd_windows_for_test(PdWindowInfo *out, int max);
extern "C" void pd_cost_limit_for_test(uint64_t limit);
extern "C" int pd_trigger_for_test(void *data, uint32_t ch);
extern "C" int pd_init_for_test(void);
extern "C" void pd_deinit_for_test(void);
extern "C" int pd_msg_for_test(uint32_t id, const void *data, uint32_t len);
extern "C" int pd_alarm_for_test(int set);
extern "C" uint32_t pd_target_track_for_test(void);
extern "C" int pd_hw_cb_for_test(void *data, uint32_t list);
extern "C" void pd_state_for_test(uint8_t *level, int *regions);

namespace {

const uint16_t FW = 640, FH = 360;

class PdWindowsTest : public AmsTest {
protected:
    PdAcfSysConfig cfg() { return get<PdAcfSysConfig>(PD_ACF_SYS_CONFIG_PATH); }
    PdAcfSysConfig small_window()
    {
        PdAcfSysConfig c = cfg();
        c.max_window_width = 320;
        c.max_window_height = 180;
        return c;
    }
    int windows(const std::vector<AmsRect> &boxes, const PdAcfSysConfig &c, uint8_t level = 50,
                uint8_t light = 0, uint32_t cycle = 0)
    {
        out_.assign(24, PdWindowInfo{});
        return pd_object_windows_for_test(boxes.data(), (int)boxes.size(), &c, level, light, cycle, FW, FH,
                                          out_.data(), &split_win_, &split_level_);
    }
    std::vector<PdWindowInfo> out_;
    int split_win_ = -1, split_level_ = -1;
};

TEST_F(PdWindowsTest, ObjectWindows)
{
    const PdAcfSysConfig c = cfg();
    struct Win {
        int x, y, w, h, f;
    };
    struct Case {
        const char *name;
        std::vector<AmsRect> boxes;
        std::vector<Win> want;
        uint8_t level;
    } cases[] = {
        {"one object, grown by 20 on each side", {{100, 100, 139, 199}}, {{80, 80, 80, 140, 2}}, 50},
        {"odd size made even, on the frame's right edge", {{591, 100, 638, 199}}, {{570, 80, 68, 140, 2}}, 50},
        {"at the top left corner", {{0, 0, 49, 99}}, {{0, 0, 68, 120, 2}}, 50},
        {"two near objects, small union: one window",
         {{100, 100, 139, 199}, {150, 110, 189, 209}},
         {{80, 80, 128, 148, 2}},
         50},
        {"two objects far apart: two windows",
         {{20, 100, 59, 199}, {400, 100, 439, 199}},
         {{0, 80, 80, 140, 2}, {380, 80, 80, 140, 2}},
         50},
        {"near but a large union mostly empty: two windows",
         {{100, 20, 139, 119}, {160, 200, 199, 299}},
         {{80, 0, 80, 140, 2}, {140, 180, 80, 140, 2}},
         50},
        {"large union mostly covered: merged",
         {{100, 100, 219, 199}, {100, 200, 219, 299}},
         {{80, 80, 160, 240, 2}},
         50},
        {"too small for the models after the shrink", {{300, 100, 309, 119}}, {}, 50},
        {"a small window at a high level is not shrunk", {{100, 100, 139, 199}}, {{80, 80, 80, 140, 1}}, 80},
    };
    for (const Case &k : cases) {
        const int n = windows(k.boxes, c, k.level);
        ASSERT_EQ(n, (int)k.want.size()) << k.name;
        for (int i = 0; i < n; i++) {
            const PdWindowInfo &w = out_[i];
            EXPECT_EQ(w.x, k.want[i].x) << k.name << " " << i;
            EXPECT_EQ(w.y, k.want[i].y) << k.name << " " << i;
            EXPECT_EQ(w.w, k.want[i].w) << k.name << " " << i;
            EXPECT_EQ(w.h, k.want[i].h) << k.name << " " << i;
            EXPECT_EQ(w.f, k.want[i].f) << k.name << " " << i;
            EXPECT_EQ(w.iw, w.w / w.f) << k.name;
            EXPECT_EQ(w.x % 2, 0) << k.name;
            EXPECT_EQ(w.w % (2 * w.f), 0) << k.name;
            EXPECT_LE(w.x + w.w, FW) << k.name;
            EXPECT_LE(w.y + w.h, FH) << k.name;
            EXPECT_GT(w.levels, 0) << k.name;
            EXPECT_LE(w.levels, 18) << k.name;
        }
    }
}

// Twenty windows at most, the first objects' ones: 21 objects too far
// apart to merge.
TEST_F(PdWindowsTest, AtMostTwentyWindows)
{
    std::vector<AmsRect> boxes;
    for (int r = 0; r < 3; r++)
        for (int k = 0; k < 7; k++)
            boxes.push_back(AmsRect{(int16_t)(20 + k * 90), (int16_t)(20 + r * 110), (int16_t)(20 + k * 90 + 39),
                                    (int16_t)(20 + r * 110 + 49)});
    ASSERT_EQ(windows(boxes, small_window()), 20);
    EXPECT_EQ(out_[0].x, 0);
    EXPECT_EQ(out_[19].x, 20 + 5 * 90 - 20);
    EXPECT_EQ(out_[19].y, 20 + 2 * 110 - 20);
}

// A box larger than the configured window is cut to it: centred vertically;
// horizontally over the box, by day its right edge then its left edge cycle
// by cycle, under a lamp left, centre, right.
TEST_F(PdWindowsTest, LargeBoxCutToTheWindow)
{
    const PdAcfSysConfig c = small_window();
    const std::vector<AmsRect> wide{{100, 100, 519, 199}}; // 460 x 140 after growing
    struct Case {
        uint8_t light;
        uint32_t cycle;
        int x;
    } cases[] = {
        {0, 0, 540 - 320}, {0, 1, 80}, {0, 2, 540 - 320}, {1, 0, 80}, {1, 1, 150}, {1, 2, 540 - 320}, {2, 3, 80},
    };
    for (const Case &k : cases) {
        ASSERT_EQ(windows(wide, c, 50, k.light, k.cycle), 1);
        EXPECT_EQ(out_[0].w, 320) << (int)k.light << "/" << k.cycle;
        EXPECT_EQ(out_[0].h, 180) << (int)k.light << "/" << k.cycle;
        EXPECT_EQ(out_[0].x, k.x) << (int)k.light << "/" << k.cycle;
        EXPECT_EQ(out_[0].y, 60) << (int)k.light << "/" << k.cycle; // centred on 80..219
    }
}

TEST_F(PdWindowsTest, FixedWindow)
{
    const PdAcfSysConfig c = small_window();
    PdWindowInfo w{};
    struct Case {
        const char *name;
        AmsRect area;
        uint8_t light;
        uint32_t cycle;
        int got, x, y;
    } cases[] = {
        {"narrow area: centred", {300, 100, 339, 199}, 0, 0, 1, 160, 60},
        {"near the left edge: kept in", {0, 0, 39, 99}, 0, 0, 1, 0, 0},
        {"near the bottom right: kept in", {600, 300, 639, 359}, 0, 1, 1, 320, 180},
        {"wide area by day, even cycle: right edge", {0, 100, 499, 199}, 0, 0, 1, 180, 60},
        {"wide area by day, odd cycle: left edge", {0, 100, 499, 199}, 0, 1, 1, 0, 60},
        {"wide area under a lamp: centre", {0, 100, 499, 199}, 1, 1, 1, 90, 60},
        {"three pixels wide: no window", {100, 100, 102, 199}, 0, 0, 0, 0, 0},
        {"three pixels high: no window", {100, 100, 199, 102}, 0, 0, 0, 0, 0},
    };
    for (const Case &k : cases) {
        const int got = pd_fixed_window_for_test(k.area, &c, 50, k.light, k.cycle, FW, FH, &w);
        ASSERT_EQ(got, k.got) << k.name;
        if (!got)
            continue;
        EXPECT_EQ(w.x, k.x) << k.name;
        EXPECT_EQ(w.y, k.y) << k.name;
        EXPECT_EQ(w.w, 320) << k.name;
        EXPECT_EQ(w.iw, 160) << k.name;
    }
}

// The scan is cut where the scanned pixels reach half of all windows' total.
TEST_F(PdWindowsTest, SplitAtHalfTheCost)
{
    const PdAcfSysConfig c = cfg();
    // Two windows of one size: the first whole on the first frame.
    ASSERT_EQ(windows({{20, 100, 59, 199}, {400, 100, 439, 199}}, c), 2);
    EXPECT_EQ(out_[0].cost, out_[1].cost);
    EXPECT_EQ(split_win_, 1);
    EXPECT_EQ(split_level_, 0);
    // A large window and a small one: the cut falls inside the large one,
    // after its first level (which alone is more than a third of it).
    ASSERT_EQ(windows({{20, 20, 219, 299}, {500, 100, 539, 199}}, c), 2);
    EXPECT_GT(out_[0].cost, 4 * out_[1].cost);
    EXPECT_EQ(split_win_, 0);
    EXPECT_GT(split_level_, 0);
    EXPECT_LT(split_level_, out_[0].levels);
    // One window: inside it.
    ASSERT_EQ(windows({{100, 20, 299, 299}}, c), 1);
    EXPECT_EQ(split_win_, 0);
    EXPECT_GT(split_level_, 0);
    EXPECT_LT(split_level_, out_[0].levels);
}

struct PdDetect {
    uint32_t enabled;
    uint8_t level;
    uint8_t reserved[7];
};

std::vector<uint8_t> g_from;
int on_list7(void *data, uint32_t list)
{
    const auto *r = static_cast<const PdResultSet *>(data);
    if (list == 7 && r)
        g_from.push_back(r->from_detector);
    return 0;
}

class PdCycleTest : public PdWindowsTest {
protected:
    void start(uint16_t interval, uint16_t ctn = 0)
    {
        PdAcfSysConfig c = cfg();
        c.pd_acf_detect_interval = interval;
        c.pd_acf_ctn_enabled = ctn;
        put(PD_ACF_SYS_CONFIG_PATH, c);
        put(PD_DETECT_PATH, PdDetect{1, 50, {}});
        ASSERT_EQ(pd_init_for_test(), 0);
        ams_post_proc_register(nullptr, on_list7, 7);
        g_from.clear();
        y_.assign((size_t)FW * FH, 0);
        objs_.assign(OBJECT_MAX, ObjectInfo{});
    }
    void TearDown() override
    {
        pd_cost_limit_for_test(0);
        pd_deinit_for_test();
        ams_post_proc_clear_all();
        AmsTest::TearDown();
    }
    // One frame with `n` objects (boxes in the objects' map); without
    // objects (n < 0) the frame alone.
    void frame(uint64_t pts, int n)
    {
        f_ = VframeDesc{};
        f_.pts = pts;
        f_.y = y_.data();
        o_ = ObjectRecord{};
        o_.pts = pts;
        o_.objects = objs_.data();
        o_.count = (uint8_t)std::max(n, 0);
        ASSERT_EQ(pd_trigger_for_test(&f_, 1), 0);
        if (n >= 0) {
            ASSERT_EQ(pd_trigger_for_test(&o_, 6), 0);
        }
    }
    void predict(std::vector<AmsRect> boxes)
    {
        PdPrediction p{};
        p.count = (uint32_t)boxes.size();
        for (size_t k = 0; k < boxes.size() && k < PD_PREDICT_MAX; k++) {
            p.box[k].x0 = boxes[k].x0;
            p.box[k].y0 = boxes[k].y0;
            p.box[k].x1 = boxes[k].x1;
            p.box[k].y1 = boxes[k].y1;
        }
        ASSERT_EQ(pd_hw_cb_for_test(&p, 27), 0);
    }
    VframeDesc f_{};
    ObjectRecord o_{};
    std::vector<uint8_t> y_;
    std::vector<ObjectInfo> objs_;
};

// Intervals above 2: the scan starts at position 0, finishes at 1, and the
// other positions wait.
TEST_F(PdCycleTest, DetectionInterval)
{
    struct Case {
        uint16_t interval;
        std::vector<uint8_t> want;
    } cases[] = {
        {2, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
        {3, {0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}},
        {5, {0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const Case &k : cases) {
        start(k.interval);
        objs_[0].box = AmsRect{40, 20, 60, 80};
        for (uint64_t t = 0; t < k.want.size(); t++)
            frame(100 + t * 100, 1);
        EXPECT_EQ(g_from, k.want) << k.interval;
        pd_deinit_for_test();
        ams_post_proc_clear_all();
    }
}

// Object-based windows while their scan costs at most the limit; above it
// the fixed-size window of the configuration.
TEST_F(PdCycleTest, CostLimitFallsBackToTheFixedWindow)
{
    start(2);
    // The objects' map is a quarter of the frame.
    objs_[0].box = AmsRect{5, 25, 14, 49};
    objs_[1].box = AmsRect{125, 25, 134, 49};
    frame(100, 2);
    PdWindowInfo w[4];
    ASSERT_EQ(pd_windows_for_test(w, 4), 2);
    EXPECT_EQ(w[0].x, 0);
    EXPECT_EQ(w[1].x, 480);
    frame(200, 2);
    pd_cost_limit_for_test(w[0].cost + w[1].cost - 1);
    frame(300, 2);
    ASSERT_EQ(pd_windows_for_test(w, 4), 1);
    EXPECT_EQ(w[0].w, 640);
    EXPECT_EQ(w[0].h, 360);
    EXPECT_EQ(w[0].f, 2);
}

// The camera-movement, lens-mask and target-tracking messages: payloads of
// another length are refused; what each does shows at the next record.
TEST_F(PdCycleTest, MessagePayloads)
{
    start(2);
    const uint8_t buf[40] = {1};
    struct Case {
        uint32_t id;
        const void *data;
        uint32_t len;
        int want;
    } cases[] = {
        {0x7004, buf, 8, 0},   {0x7004, buf, 7, -1},  {0x7004, buf, 9, -1},  {0x7004, nullptr, 8, -1},
        {0x700a, buf, 36, 0},  {0x700a, buf, 35, -1}, {0x700a, buf, 37, -1}, {0x700a, nullptr, 0, -1},
        {0x7000, buf, 4, 0},   {0x7000, nullptr, 4, -1}, {0x7000, buf, 2, -1},
        {0x80ca, nullptr, 0, 0}, {0x80ca, buf, 40, 0},
    };
    for (const Case &k : cases)
        EXPECT_EQ(pd_msg_for_test(k.id, k.data, k.len), k.want) << std::hex << k.id << " " << std::dec << k.len;
}

TEST_F(PdCycleTest, TargetTrackingSwitch)
{
    start(2);
    EXPECT_EQ(pd_target_track_for_test(), 0u);
    const uint8_t on[12] = {1};
    ASSERT_NE(ds_write(TARGET_TRACK_INFO_PATH, on, sizeof on), 0);
    EXPECT_EQ(pd_target_track_for_test(), 0u) << "read only on the message";
    EXPECT_EQ(pd_msg_for_test(0x80ca, nullptr, 0), 0);
    EXPECT_EQ(pd_target_track_for_test(), 1u);
}

// The lens mask ends a running alarm at once, with no further record (the
// frame source stops while the mask is on); switched off it changes
// nothing.
TEST_F(PdCycleTest, LensMaskEndsTheAlarm)
{
    start(2);
    pd_alarm_for_test(1);
    static int ends;
    ends = 0;
    const auto on_end = [](uint32_t, const void *, uint32_t) -> int { return ++ends, 0; };
    msg_attach_handler(MSG_PD_END, on_end);
    const uint32_t off = 0, on = 1;
    ASSERT_EQ(pd_msg_for_test(0x7000, &off, 4), 0);
    frame(100, 0);
    EXPECT_EQ(pd_alarm_for_test(-1), 1);
    ASSERT_EQ(pd_msg_for_test(0x7000, &on, 4), 0);
    EXPECT_EQ(pd_alarm_for_test(-1), 0) << "ended by the handler itself";
    run_for(60);
    EXPECT_EQ(ends, 1);
    ASSERT_EQ(pd_msg_for_test(0x7000, &on, 4), 0);
    run_for(60);
    EXPECT_EQ(ends, 1) << "one end per alarm";
    msg_detach_handler(MSG_PD_END, on_end);
}

// A motor or pan/tilt movement resets the node: the alarm ends and the
// detection cycle starts again; in continuous mode a tracking move
// (moving 1, mode 1) does not.
TEST_F(PdCycleTest, MovementResetsTheNode)
{
    struct Case {
        const char *name;
        uint32_t id;
        uint32_t moving, mode;
        uint16_t ctn;
        bool reset;
    } cases[] = {
        {"motor moving", 0x7004, 1, 0, 0, true},
        {"motor stopped", 0x7004, 0, 0, 0, true},
        {"pan/tilt moving", 0x700a, 1, 0, 0, true},
        {"pan/tilt tracking, plain mode", 0x700a, 1, 1, 0, true},
        {"pan/tilt tracking, continuous mode", 0x700a, 1, 1, 1, false},
        {"pan/tilt moving, continuous mode", 0x700a, 1, 0, 1, true},
    };
    for (const Case &k : cases) {
        start(2, k.ctn);
        objs_[0].box = AmsRect{10, 5, 20, 40};
        frame(100, 1);
        frame(200, 1);
        frame(300, 1); // position 0 again: a scan started
        pd_alarm_for_test(1);
        uint8_t p[36] = {};
        memcpy(p, &k.moving, 4);
        memcpy(p + 4, &k.mode, 4);
        ASSERT_EQ(pd_msg_for_test(k.id, p, k.id == 0x7004 ? 8 : 36), 0) << k.name;
        frame(400, 1);
        frame(500, 1);
        const std::vector<uint8_t> want =
            k.reset ? std::vector<uint8_t>{0, 1, 0, 0, 1} : std::vector<uint8_t>{0, 1, 0, 1, 0};
        EXPECT_EQ(g_from, want) << k.name;
        EXPECT_EQ(pd_alarm_for_test(-1), k.reset ? 0 : 1) << k.name;
        pd_deinit_for_test();
        ams_post_proc_clear_all();
    }
}

TEST_F(PdCycleTest, PredictionListInput)
{
    start(4, 1);
    PdPrediction p{};
    EXPECT_EQ(pd_hw_cb_for_test(&p, 26), -1);
    EXPECT_EQ(pd_hw_cb_for_test(nullptr, 27), -1);
    p.count = 1000; // more than the record holds: the first PD_PREDICT_MAX
    EXPECT_EQ(pd_hw_cb_for_test(&p, 27), 0);
}

// Continuous mode, interval 4: at position 3 a prediction's windows are
// scanned and decided on that frame; without the mode, or without a
// prediction, position 3 waits.
TEST_F(PdCycleTest, ContinuousModeScansThePrediction)
{
    struct Case {
        const char *name;
        uint16_t ctn;
        bool predict, objects;
        std::vector<uint8_t> want;
    } cases[] = {
        {"continuous, predicted", 1, true, true, {0, 1, 0, 1, 0, 1, 0, 0}},
        {"continuous, predicted, frame without objects", 1, true, false, {0, 1, 0, 1, 0, 1, 0, 0}},
        {"continuous, no prediction", 1, false, true, {0, 1, 0, 0, 0, 1, 0, 0}},
        {"plain mode, predicted", 0, true, true, {0, 1, 0, 0, 0, 1, 0, 0}},
    };
    for (const Case &k : cases) {
        start(4, k.ctn);
        objs_[0].box = AmsRect{10, 5, 20, 40};
        for (uint64_t t = 0; t < 8; t++) {
            if (t == 3 && k.predict)
                predict({{300, 100, 379, 239}, {-10, -10, 2, 2}});
            frame(100 + t * 100, t == 3 && !k.objects ? -1 : 1);
            if (t == 3 && k.predict && k.ctn) {
                PdWindowInfo w[4];
                ASSERT_EQ(pd_windows_for_test(w, 4), 1) << k.name;
                EXPECT_EQ(w[0].x, 300) << k.name;
                EXPECT_EQ(w[0].y, 100) << k.name;
                EXPECT_EQ(w[0].w, 80) << k.name;
                EXPECT_EQ(w[0].h, 140) << k.name;
            }
        }
        EXPECT_EQ(g_from, k.want) << k.name;
        pd_deinit_for_test();
        ams_post_proc_clear_all();
    }
}

// A pan/tilt move other than a tracking one drops the prediction.
TEST_F(PdCycleTest, PanTiltDropsThePrediction)
{
    start(4, 1);
    objs_[0].box = AmsRect{10, 5, 20, 40};
    predict({{300, 100, 379, 239}});
    uint8_t p[36] = {};
    ASSERT_EQ(pd_msg_for_test(0x700a, p, 36), 0);
    for (uint64_t t = 0; t < 4; t++)
        frame(100 + t * 100, 1);
    EXPECT_EQ(g_from, (std::vector<uint8_t>{0, 1, 0, 0}));
}

// 0x80d8 {u32 reason}: 1 rereads the detection settings, 2 the regions,
// 3 neither; each resets the node. Another length is ignored.
TEST_F(PdCycleTest, RegionRestartReasons)
{
    struct Case {
        const char *name;
        uint32_t reason;
        uint32_t len;
        uint8_t level;
        int regions;
        bool reset;
    } cases[] = {
        {"switch", 1, 4, 70, 1, true},   {"regions", 2, 4, 50, 0, true}, {"notify list", 3, 4, 50, 1, true},
        {"short payload", 1, 3, 50, 1, false}, {"long payload", 2, 8, 50, 1, false},
    };
    for (const Case &k : cases) {
        start(2);
        uint8_t level;
        int regions;
        pd_state_for_test(&level, &regions);
        ASSERT_EQ(level, 50) << k.name;
        ASSERT_EQ(regions, 1) << k.name << ": the default person region";
        // Stored changes the node sees only when told: the person region
        // (the second of the shared ones) loses its person flag.
        const std::string path = std::string(DR_REGION_INFO_PATH) + "_2";
        DetectionRegion r = get<DetectionRegion>(path.c_str());
        const DetectionRegion keep = r;
        r.activeZone_bitmap &= ~2u;
        ASSERT_EQ(ds_write(path.c_str(), &r, sizeof r), (int)sizeof r);
        put(PD_DETECT_PATH, PdDetect{1, 70, {}});
        objs_[0].box = AmsRect{10, 5, 20, 40};
        frame(100, 1);
        pd_alarm_for_test(1);
        uint8_t msg[8] = {};
        memcpy(msg, &k.reason, 4);
        ASSERT_EQ(pd_msg_for_test(0x80d8, msg, k.len), 0) << k.name;
        frame(200, 1);
        pd_state_for_test(&level, &regions);
        EXPECT_EQ(level, k.level) << k.name;
        EXPECT_EQ(regions, k.regions) << k.name;
        EXPECT_EQ(pd_alarm_for_test(-1), k.reset ? 0 : 1) << k.name;
        EXPECT_EQ(g_from, k.reset ? std::vector<uint8_t>({0, 0}) : std::vector<uint8_t>({0, 1})) << k.name;
        ASSERT_EQ(ds_write(path.c_str(), &keep, sizeof keep), (int)sizeof keep);
        put(PD_DETECT_PATH, PdDetect{1, 50, {}});
        pd_deinit_for_test();
        ams_post_proc_clear_all();
    }
}

} // namespace
