// The line-crossing and intrusion nodes on trajectories built by the shared
// trajectory machinery: boxes walked across a line or into a region of the
// 80 x 45 foreground mask, one trajectory record and one matching
// foreground record per frame.
#include <cstring>
#include <vector>

#include "ams_fixture.h"
#include "camera/libimage.h"
#include "analytics/alarm/alarm_models.h"
#include "analytics/nodes/detect.h"
#include "analytics/nodes/md.h"
#include "analytics/nodes/traj_enhance.h"
#include "core/datastore/ds.h"
#include "platform/bytes.h"
#include "platform/msg.h"

namespace {

constexpr uint32_t W = 80, H = 45;

// Boxes per frame become objects, tracked by a trajectory context; each
// step hands the trajectory record and the foreground record (same pts,
// bit mask with the boxes set) to a node. The objects' mask is 80 x 45
// unless given (the background model's mask may be larger than the
// frame-difference mask of the foreground record's channel).
struct Scene {
    uint32_t w, h;
    TrajCommon common{};
    TrajRecord rec{};
    FgRecord fg{};
    std::vector<uint8_t> bits, bytes;
    std::vector<ObjectInfo> objs = std::vector<ObjectInfo>(OBJECT_MAX);
    ObjectRecord orec{};
    uint64_t pts = 1000000;
    uint64_t step_us = 66666;

    explicit Scene(uint32_t mask_w = W, uint32_t mask_h = H)
        : w(mask_w), h(mask_h), bits((mask_w + 7) / 8 * mask_h), bytes(mask_w * mask_h)
    {
        EXPECT_EQ(trajectory_common_init(&common, 0, 3, 40, 40, 64), 0);
        rec.desc = common.desc;
        rec.source = &fg;
        fg.fg_data = bits.data();
        fg.fg_corse_data = bytes.data();
        orec.objects = objs.data();
        orec.mask_w = (uint16_t)w;
        orec.mask_h = (uint16_t)h;
    }
    ~Scene() { trajectory_common_deinit(&common); }
    // coarse_every n > 1: the byte mask (the background model's own) holds
    // only every n-th pixel of the boxes, as for a figure that stands and
    // begins to fade into the model; the bit mask keeps them whole.
    void frame(const std::vector<AmsRect> &boxes, int coarse_every = 1)
    {
        std::fill(bits.begin(), bits.end(), 0);
        std::fill(bytes.begin(), bytes.end(), 0);
        uint32_t n = 0;
        for (const AmsRect &b : boxes)
            for (int y = std::max<int>(b.y0, 0); y <= std::min<int>(b.y1, (int)h - 1); y++)
                for (int x = std::max<int>(b.x0, 0); x <= std::min<int>(b.x1, (int)w - 1); x++) {
                    bits[y * ((w + 7) / 8) + x / 8] |= (uint8_t)(1u << (x % 8));
                    bytes[y * w + x] = (x + y) % coarse_every == 0;
                    n++;
                }
        orec.count = 0;
        for (const AmsRect &b : boxes) {
            ObjectInfo &o = objs[orec.count++];
            o = ObjectInfo{};
            o.box = b;
            o.cx = (uint16_t)((b.x0 + b.x1) / 2);
            o.cy = (uint16_t)((b.y0 + b.y1) / 2);
        }
        pts += step_us;
        orec.pts = pts;
        orec.source = &fg;
        fg.pts = pts;
        fg.fg_count = n;
        ASSERT_EQ(trajectory_update_common(&orec, &common), 0);
        // What the trajectory node hands on with each record.
        rec.mask_w = common.mask_w;
        rec.mask_h = common.mask_h;
    }
};

AmsRect box_at(int x, int y, int w = 8, int h = 8)
{
    return AmsRect{(int16_t)x, (int16_t)y, (int16_t)(x + w - 1), (int16_t)(y + h - 1)};
}

class DetectTest : public AmsTest {
protected:
    void SetUp() override
    {
        AmsTest::SetUp();
        // The plain rules; the global-change suppression (on as shipped)
        // where a test turns it on.
        CdSysConfig c = get<CdSysConfig>(CD_SYS_CONFIG_PATH);
        c.cd_suppress_enable = 0;
        put(CD_SYS_CONFIG_PATH, c);
        IdSysConfig i = get<IdSysConfig>(ID_SYS_CONFIG_PATH);
        i.id_suppress_enable = 0;
        put(ID_SYS_CONFIG_PATH, i);
        msg_attach_handler(MSG_CD_EVENT, on_msg);
        msg_attach_handler(MSG_ID_EVENT, on_msg);
        got.clear();
    }
    void TearDown() override
    {
        cd_deinit_dev(0);
        id_deinit();
        msg_detach_handler(MSG_CD_EVENT, on_msg);
        msg_detach_handler(MSG_ID_EVENT, on_msg);
        AmsTest::TearDown();
    }
    static int on_msg(uint32_t id, const void *data, uint32_t len)
    {
        const auto *p = static_cast<const uint8_t *>(data);
        got.push_back({id, std::vector<uint8_t>(p, p + len)});
        return 0;
    }
    struct Got {
        uint32_t id;
        std::vector<uint8_t> data;
    };
    static std::vector<Got> got;

    // Creates the numbered section of a list table, then writes it raw.
    void write_section(const char *module, const char *table, int n, const void *data, size_t len)
    {
        const std::string name = std::string(table) + "_" + std::to_string(n);
        const std::string path = std::string("/") + module + "/" + name;
        uint8_t probe[128];
        if (ds_read(path.c_str(), probe, sizeof probe) == 0) {
            ASSERT_EQ(set(std::string("{\"method\":\"add\",\"") + module + "\":{\"table\":\"" + table +
                          "\",\"name\":[\"" + name + "\"],\"para\":[{}]}}"),
                      0)
                << path;
        }
        ASSERT_NE(ds_write(path.c_str(), data, len), 0) << path;
    }
    void enable(const char *path)
    {
        uint8_t b[4] = {1, 0, 0, 0};
        ASSERT_NE(ds_write(path, b, sizeof b), 0);
    }
    void line(int n, uint16_t x1, uint16_t y1, uint16_t x2, uint16_t y2, uint32_t dir, uint8_t id = 7,
              uint8_t sens = 50, uint32_t people = 0)
    {
        LinecrossingRegion r{};
        r.id = id;
        r.sensitivity = sens;
        r.pt1_x = x1;
        r.pt1_y = y1;
        r.pt2_x = x2;
        r.pt2_y = y2;
        r.direction = dir;
        r.people_enabled = people;
        write_section("linecrossing_detection", "region_info", n, &r, sizeof r);
    }
    void quad(int n, uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1, uint8_t thresh, uint8_t duty, uint8_t id = 4,
              uint32_t people = 0)
    {
        IntrusionRegion r{};
        r.people_enabled = people;
        r.id = id;
        r.threshold = thresh;
        r.sensitivity = 50;
        r.percentage = duty;
        r.pt1_x = x0, r.pt1_y = y0, r.pt2_x = x1, r.pt2_y = y0;
        r.pt3_x = x1, r.pt3_y = y1, r.pt4_x = x0, r.pt4_y = y1;
        write_section("intrusion_detection", "region_info", n, &r, sizeof r);
    }
    // CD: both records of a frame, trajectory first as the channels fire.
    void cd_step(Scene &sc)
    {
        EXPECT_EQ(cd_trigger_dev(0, &sc.rec, 7, nullptr), 0);
        EXPECT_EQ(cd_trigger_dev(0, &sc.fg, 2, nullptr), 0);
        run_for(5);
    }
    void id_step(Scene &sc)
    {
        EXPECT_EQ(id_trigger(&sc.rec, 7), 0);
        EXPECT_EQ(id_trigger(&sc.fg, 2), 0);
        run_for(5);
    }
    // Walks one box from x0 to x1 at row y, `dx` a frame; the CD messages.
    int cd_walk(int x0, int x1, int dx, int y = 18)
    {
        Scene sc;
        size_t before = got.size();
        for (int x = x0; dx > 0 ? x <= x1 : x >= x1; x += dx) {
            sc.frame({box_at(x, y)});
            cd_step(sc);
        }
        return (int)(got.size() - before);
    }
};
std::vector<DetectTest::Got> DetectTest::got;

} // namespace

TEST_F(DetectTest, LineCrossingDirections)
{
    enable(LINECROSSING_DETECTION_PATH);
    // Vertical line down the middle; directions 0, 1 and 2 (either way).
    struct Case {
        uint32_t dir;
        int left_to_right, right_to_left;
    };
    int ltr_dir = -1, one_way[2] = {-1, -1};   // per direction 0 and 1: the walk that fired
    for (const Case c : {Case{2, 1, 1}, Case{0, -1, -1}, Case{1, -1, -1}}) {
        line(1, 5000, 0, 5000, 10000, c.dir, 9);
        ASSERT_EQ(cd_init_dev(0), 0);
        ASSERT_EQ(cd_state(0)->line_count, 1);
        EXPECT_EQ(cd_state(0)->lines[0].x0, 40);
        got.clear();
        int a = cd_walk(4, 70, 3), b = cd_walk(70, 4, -3);
        if (c.dir == 2) {
            EXPECT_EQ(a, 1);
            EXPECT_EQ(b, 1);
            ASSERT_EQ(got.size(), 2u);
            const auto &m = got[0].data;
            ASSERT_EQ(m.size(), 1744u);
            EXPECT_GE(m[0], 1);
            EXPECT_GE(m[8], 1);       // block 0 hit count
            EXPECT_EQ(m[1736], 9);    // the line's id
        } else {
            // One way only: exactly one of the two walks fires.
            EXPECT_EQ(a + b, 1) << c.dir;
            one_way[c.dir] = a ? 0 : 1;
            if (a)
                ltr_dir = (int)c.dir;
        }
        cd_deinit_dev(0);
    }
    EXPECT_GE(ltr_dir, 0);
    // The two directions are the two ways across, not one way twice.
    EXPECT_NE(one_way[0], one_way[1]);
}

TEST_F(DetectTest, LineWithEqualEndsNeverFires)
{
    enable(LINECROSSING_DETECTION_PATH);
    line(1, 5000, 5000, 5000, 5000, 2);
    ASSERT_EQ(cd_init_dev(0), 0);
    EXPECT_EQ(cd_walk(4, 70, 3), 0);
    EXPECT_EQ(cd_walk(70, 4, -3), 0);
}

TEST_F(DetectTest, CrossedTrajectoryRearmsAfter24Frames)
{
    enable(LINECROSSING_DETECTION_PATH);
    line(1, 5000, 0, 5000, 10000, 2);
    ASSERT_EQ(cd_init_dev(0), 0);
    Scene sc;
    std::vector<int> fired;
    int f0 = -1;
    uint32_t slot = 0;
    for (int f = 0; f < 90; f++) {
        // Back and forth across the line, 3 pixels a frame, 16 frames a way.
        const int phase = f % 32, x = phase < 16 ? 4 + 3 * phase : 4 + 3 * (32 - phase);
        size_t before = got.size();
        sc.frame({box_at(x, 18)});
        cd_step(sc);
        if (got.size() > before) {
            fired.push_back(f);
            if (f0 < 0) {
                f0 = f;
                slot = get_le32(got.back().data.data() + 8 + 36);
            }
        }
        const uint8_t crossed = cd_state(0)->crossed[0][slot];
        if (f0 >= 0 && f > f0 && f < f0 + 24) {
            EXPECT_EQ(crossed, 1) << f;
        } else if (f0 >= 0 && f == f0 + 24) {
            EXPECT_EQ(crossed, 0) << f;
        }
    }
    ASSERT_GE(fired.size(), 2u);
    for (size_t k = 1; k < fired.size(); k++)
        EXPECT_GE(fired[k] - fired[k - 1], 24);
}

TEST_F(DetectTest, FortyTrajectoriesGiveThirtyTwoHits)
{
    enable(LINECROSSING_DETECTION_PATH);
    line(1, 5000, 0, 5000, 10000, 2, 3, 100);
    ASSERT_EQ(cd_init_dev(0), 0);
    Scene sc;
    // 40 thin boxes, one a row, walking right side by side.
    size_t before = got.size();
    for (int f = 0; f < 20; f++) {
        std::vector<AmsRect> boxes;
        for (int k = 0; k < 40; k++)
            boxes.push_back(box_at(12 + 2 * f, k, 4, 1));
        sc.frame(boxes);
        cd_step(sc);
    }
    ASSERT_EQ(got.size(), before + 1);
    const auto &m = got.back().data;
    EXPECT_EQ(m[8], 32);   // block 0 full, the further hits dropped
    EXPECT_EQ(m[0], 32);
    EXPECT_EQ(m[8 + 432], 0);
}

namespace {
int g_people_requests;
int on_people_request(void *data, uint32_t list)
{
    if (list == DETECT_PD_REQUEST_LIST && !data)
        g_people_requests++;
    return 0;
}
} // namespace

// A line or region that watches people asks for person detection on every
// processed frame; one that does not never asks.
TEST_F(DetectTest, PeopleTargetsRequestPersonDetection)
{
    enable(LINECROSSING_DETECTION_PATH);
    enable(INTRUSION_DETECTION_PATH);
    ASSERT_EQ(ams_post_proc_register(nullptr, on_people_request, DETECT_PD_REQUEST_LIST), 0);
    for (uint32_t people : {0u, 1u}) {
        line(1, 5000, 0, 5000, 10000, 2, 7, 50, people);
        quad(1, 5000, 0, 10000, 10000, 3, 1, 4, people);
        ASSERT_EQ(cd_init_dev(0), 0);
        ASSERT_EQ(id_init(), 0);
        Scene sc;
        g_people_requests = 0;
        for (int f = 0; f < 10; f++) {
            sc.frame({box_at(10 + 2 * f, 18)});
            cd_step(sc);
        }
        EXPECT_EQ(g_people_requests, people ? 10 : 0) << "line, people " << people;
        g_people_requests = 0;
        for (int f = 0; f < 10; f++) {
            sc.frame({box_at(10 + 2 * f, 18)});
            id_step(sc);
        }
        EXPECT_EQ(g_people_requests, people ? 10 : 0) << "region, people " << people;
        cd_deinit_dev(0);
        id_deinit();
    }
    ams_post_proc_clear_all();
}

// The suppression filter on one tracked box: foreground density, standing
// still, the lamps' speed and shape limits, and (line crossing) a
// consistent direction.
TEST_F(DetectTest, SuppressionFilterCases)
{
    struct Case {
        const char *what;
        int frames, w, h;
        int (*x)(int f);   // the box's left edge in frame f (row 18)
        bool no_fg;        // boxes without foreground bytes
        uint8_t ir, wl, direction;
        int accepted;
    };
    static const auto right2 = [](int f) { return 4 + 2 * f; };
    static const auto right5 = [](int f) { return 4 + 5 * f; };
    static const auto still = [](int) { return 30; };
    // Eight frames right, then back left past where it was 15 objects ago.
    static const auto turn = [](int f) { return f < 8 ? 20 + 2 * f : 36 - 2 * (f - 8); };
    const Case cases[] = {
        {"moving, full foreground", 20, 8, 8, right2, false, 0, 0, 1, 1},
        {"no foreground in the box", 20, 8, 8, right2, true, 0, 0, 1, 0},
        {"standing still", 20, 8, 8, still, false, 0, 0, 0, 0},
        {"tall and thin, no lamp", 20, 2, 12, right2, false, 0, 0, 0, 1},
        {"tall and thin under infrared", 20, 2, 12, right2, false, 1, 0, 0, 0},
        {"fast, no lamp", 12, 8, 8, right5, false, 0, 0, 0, 1},
        {"fast under the white lamp", 12, 8, 8, right5, false, 0, 1, 0, 0},
        {"turned back, any direction", 18, 8, 8, turn, false, 0, 0, 0, 1},
        {"turned back, direction wanted", 18, 8, 8, turn, false, 0, 0, 1, 0},
    };
    for (const Case &c : cases) {
        Scene sc;
        for (int f = 0; f < c.frames; f++)
            sc.frame({box_at(c.x(f), 18, c.w, c.h)});
        ASSERT_EQ(sc.common.desc->active, 1u) << c.what;
        const Trajectory &t = sc.common.desc->traj[sc.common.desc->list[0]];
        ASSERT_EQ(t.count, (uint32_t)c.frames) << c.what;
        std::vector<uint8_t> none(sc.bytes.size(), 0);
        const DetectFilterIn in{c.no_fg ? none.data() : sc.bytes.data(), sc.bits.data(), W, H, W * H,
                                c.ir, c.wl, c.direction, 0};
        EXPECT_EQ(detect_object_filter(&t, &in), c.accepted) << c.what;
    }
}

// Suppression mode: a frame of foreground over 60 % of the mask skips
// processed frames and forgets the trajectories meanwhile: 30 of them while
// the foreground stays under 1 % of the mask, 10 when it is above (the
// countdown then ends at 20, as it does at start-up).
TEST_F(DetectTest, GlobalChangeSuppressesFrames)
{
    enable(LINECROSSING_DETECTION_PATH);
    line(1, 5000, 0, 5000, 10000, 2);
    CdSysConfig c = get<CdSysConfig>(CD_SYS_CONFIG_PATH);
    c.cd_suppress_enable = 1;
    put(CD_SYS_CONFIG_PATH, c);
    struct Case {
        int side;   // of the box after the change: 25 or 64 pixels of 3600
        int skipped;
    };
    for (const Case k : {Case{5, 30}, Case{8, 10}}) {
        ASSERT_EQ(cd_init_dev(0), 0);
        Scene sc;
        sc.frame({box_at(10, 18)});
        cd_step(sc);   // enough foreground: the start-up countdown ends
        EXPECT_EQ(cd_state(0)->front.suppress_countdown, 0);
        sc.frame({AmsRect{0, 0, 79, 30}});
        cd_step(sc);
        int skipped = 1;
        for (int f = 0; f < 40; f++) {
            sc.frame({box_at(4 + f, 18, k.side, k.side)});
            cd_step(sc);
            skipped += sc.common.desc->active == 0;
        }
        EXPECT_EQ(skipped, k.skipped) << k.side;
        EXPECT_EQ(cd_state(0)->front.suppress_countdown, 0) << k.side;
        EXPECT_GT(sc.common.desc->active, 0u) << k.side;
        cd_deinit_dev(0);
    }
}

TEST_F(DetectTest, IdenticalBoxesListedOnce)
{
    DetectorResultBlock b{};
    const AmsRect r = box_at(1, 2), q = box_at(3, 4);
    EXPECT_EQ(detect_block_append(&b, &r, 1, 5, 1), 1);
    EXPECT_EQ(detect_block_append(&b, &r, 2, 5, 1), 0);
    EXPECT_EQ(detect_block_append(&b, &q, 2, 5, 1), 1);
    EXPECT_EQ(b.hit_count, 2);
    for (int k = 0; k < 40; k++)
        detect_block_append(&b, &r, (uint32_t)k, 5, 0);
    EXPECT_EQ(b.hit_count, 32);
}

TEST_F(DetectTest, LampChangeBlanksThirtyFrames)
{
    enable(LINECROSSING_DETECTION_PATH);
    line(1, 5000, 0, 5000, 10000, 2);
    AmsSysConfig a = get<AmsSysConfig>(AMS_SYS_CONFIG_PATH);
    a.reset_delay_time = 0;
    put(AMS_SYS_CONFIG_PATH, a);
    VframeSysConfig v = get<VframeSysConfig>(VFRAME_SYS_CONFIG_PATH);
    v.frame_rate = (1u << 16) | 15u;
    put(VFRAME_SYS_CONFIG_PATH, v);
    ASSERT_EQ(cd_init_dev(0), 0);
    set_lamps(1, 0);
    ASSERT_EQ(cd_control_dev(0, 0, AMS_OP_RESET), 0);
    Scene sc;
    int blanked = 0;
    for (int f = 0; f < 40; f++) {
        sc.frame({box_at(10 + f, 18)});
        cd_step(sc);
        if (sc.common.desc->active == 0)
            blanked++;
    }
    EXPECT_EQ(blanked, 30);
    EXPECT_EQ(cd_state(0)->settle_countdown, 0);
}

TEST_F(DetectTest, FrameIntervalProcessesEverySecondRecord)
{
    enable(LINECROSSING_DETECTION_PATH);
    line(1, 5000, 0, 5000, 10000, 2);
    CdSysConfig c = get<CdSysConfig>(CD_SYS_CONFIG_PATH);
    c.cd_freq = 1;
    put(CD_SYS_CONFIG_PATH, c);
    ASSERT_EQ(cd_init_dev(0), 0);
    EXPECT_EQ(cd_state(0)->frame_interval, 1);
    Scene sc;
    for (int f = 0; f < 6; f++) {
        sc.frame({box_at(10, 18)});
        cd_step(sc);
        EXPECT_EQ(cd_state(0)->skip_counter, f % 2 == 0 ? 1 : 0) << f;
    }
}


TEST_F(DetectTest, IntrusionFiresAfterThresholdSecondsOncePerVisit)
{
    enable(INTRUSION_DETECTION_PATH);
    quad(1, 5000, 0, 10000, 10000, 3, 1);
    ASSERT_EQ(id_init(), 0);
    ASSERT_EQ(id_state()->region_count, 1);
    Scene sc;
    sc.step_us = 100000;   // 10 frames a second
    std::vector<uint64_t> fired;
    uint64_t entered = 0;
    int x = 20;
    for (int f = 0; f < 120; f++) {
        // Enters the right half, moves around inside for 6 s, leaves, comes back.
        if (f < 10)
            x = 20 + 3 * f;
        else if (f < 70)
            x = 50 + (f % 10);
        else if (f < 80)
            x = 20;
        else
            x = 50 + (f % 10);
        size_t before = got.size();
        sc.frame({box_at(x, 18)});
        if (!entered && x + 7 >= 40)
            entered = sc.pts;
        id_step(sc);
        if (got.size() > before) {
            fired.push_back(sc.pts);
            EXPECT_EQ(got.back().data.size(), 3472u);
            EXPECT_EQ(got.back().data[8 + 432 * 8], 4);   // region id
        }
    }
    ASSERT_EQ(fired.size(), 2u);
    // About 3 s after it entered, not at once (seconds, not milliseconds).
    EXPECT_GE(fired[0] - entered, 3000000u);
    EXPECT_LE(fired[0] - entered, 3600000u);
    EXPECT_GE(fired[1], sc.pts - 4100000);
}

// With the suppression on (as shipped), a person who walks into the region
// and stands there is one intrusion whatever frames the busy machine hands
// the node: the walk inside the region lasts less than the 1-s threshold,
// so the standing counts. Something that only appears there and stands is
// none.
TEST_F(DetectTest, SuppressedIntrusionKeepsAWalkerWhoStands)
{
    IdSysConfig i = get<IdSysConfig>(ID_SYS_CONFIG_PATH);
    i.id_suppress_enable = 1;
    put(ID_SYS_CONFIG_PATH, i);
    enable(INTRUSION_DETECTION_PATH);
    quad(1, 6000, 0, 10000, 10000, 1, 1);   // x 48 .. 80 of the mask, 1 s
    struct Pattern {
        const char *name;
        std::vector<double> times;   // frame times (s) over 0 .. 8
    };
    auto every = [](double dt, int drop_mod = 0, int drop_rem = -1) {
        std::vector<double> t;
        for (int k = 0; k * dt <= 8.0; k++)
            if (!drop_mod || k % drop_mod != drop_rem)
                t.push_back(k * dt);
        return t;
    };
    std::vector<double> uneven;
    const double gaps[] = {0.2, 0.6, 0.2, 0.4, 0.8, 0.2};
    for (double t = 0; t <= 8.0; t += gaps[uneven.size() % 6])
        uneven.push_back(t);
    const Pattern patterns[] = {
        {"10 a second", every(0.1)},
        {"5 a second", every(0.2)},
        {"2.5 a second (busy)", every(0.4)},
        {"5 a second, every third lost", every(0.2, 3, 2)},
        {"5 a second, every second lost", every(0.2, 2, 1)},
        {"uneven gaps of 0.2 to 0.8 s", uneven},
    };
    // 16 mask pixels a second from x 5; inside the region from x 41 (2.25 s)
    // until it stops at x 56 (3.19 s): 0.94 s of walking in it.
    auto walker_x = [](double t) { return std::min(5.0 + 16.0 * t, 56.0); };
    for (const Pattern &p : patterns)
        for (int kind = 0; kind < 4; kind++) {
            // 0: walks in and stands still; 1: walks in, stands and fades
            // from the coarse mask; 2: appears in the region and stands;
            // 3: walks in and stops, its box shrinking below the region's
            // smallest object for half a second, then fades.
            static const char *const k_kinds[] = {", stands", ", stands and fades", ", appears and stands",
                                                  ", stops, shrinks, fades"};
            const std::string what = std::string(p.name) + k_kinds[kind];
            ASSERT_EQ(id_init(), 0) << what;
            Scene sc;
            std::vector<double> fired;
            double prev = 0;
            for (double t : p.times) {
                sc.step_us = (uint64_t)((t - prev) * 1e6 + 0.5);
                prev = t;
                const int x = kind == 2 ? 56 : (int)walker_x(t);
                const bool standing = kind == 2 || t >= 3.19;
                size_t before = got.size();
                const bool shrunk = kind == 3 && t >= 3.19 && t < 3.7;
                sc.frame({shrunk ? box_at(x + 2, 22, 4, 4) : box_at(x, 20, 8, 16)},
                         (kind == 1 || kind == 3) && standing ? 8 : 1);
                id_step(sc);
                if (got.size() > before)
                    fired.push_back(t);
            }
            if (kind == 2) {
                EXPECT_TRUE(fired.empty()) << what << ": fired at " << fired[0];
                continue;
            }
            EXPECT_EQ(fired.size(), 1u) << what;
            if (fired.size() != 1)
                continue;
            EXPECT_GE(fired[0], 2.25 + 1.0) << what;
            EXPECT_LE(fired[0], 2.25 + 2.2) << what;
        }
}

TEST_F(DetectTest, FortyObjectsInARegionGiveThirtyTwoHits)
{
    enable(INTRUSION_DETECTION_PATH);
    quad(1, 0, 0, 10000, 10000, 0, 1);
    ASSERT_EQ(id_init(), 0);
    Scene sc;
    // 40 separate boxes of 5 x 5 in four rows, each jiggling a pixel a frame.
    size_t before = got.size();
    for (int f = 0; f < 6 && got.size() == before; f++) {
        std::vector<AmsRect> boxes;
        for (int k = 0; k < 40; k++)
            boxes.push_back(box_at(1 + 7 * (k % 10) + f % 2, 2 + 10 * (k / 10), 5, 5));
        sc.frame(boxes);
        id_step(sc);
    }
    ASSERT_EQ(got.size(), before + 1);
    const auto &m = got.back().data;
    EXPECT_EQ(m[8], 32);   // block 0 full, the further hits dropped
    EXPECT_EQ(m[0], 32);
    EXPECT_EQ(m[8 + 432], 0);
    // The block's hit list ends where the block does: region ids follow.
    EXPECT_EQ(m[8 + 432 * 8], 4);
}

TEST_F(DetectTest, IntrusionThresholdZeroFiresOnSecondOccupiedFrame)
{
    enable(INTRUSION_DETECTION_PATH);
    quad(1, 0, 0, 10000, 10000, 0, 1);
    ASSERT_EQ(id_init(), 0);
    Scene sc;
    int first = -1;
    for (int f = 0; f < 6 && first < 0; f++) {
        size_t before = got.size();
        sc.frame({box_at(20 + 2 * f, 18)});
        id_step(sc);
        if (got.size() > before)
            first = f;
    }
    // Two objects on the trajectory are needed, then one frame sets the
    // first time and the next fires.
    EXPECT_EQ(first, 2);
}

TEST_F(DetectTest, OverlapWithoutForegroundDoesNotCount)
{
    enable(INTRUSION_DETECTION_PATH);
    quad(1, 5000, 0, 10000, 10000, 0, 1);
    ASSERT_EQ(id_init(), 0);
    Scene sc;
    for (int f = 0; f < 10; f++) {
        sc.frame({box_at(44 + (f % 3), 18)});
        std::fill(sc.bits.begin(), sc.bits.end(), 0);   // boxes without foreground
        id_step(sc);
    }
    EXPECT_TRUE(got.empty());
}

// The objects come from a 160 x 90 mask while the foreground record of
// channel 2 is 80 x 45: lines and regions are placed in the trajectories'
// mask, so the middle of the frame is x = 80, not 40.
TEST_F(DetectTest, LinesAndRegionsFollowTheTrajectoriesMask)
{
    enable(LINECROSSING_DETECTION_PATH);
    enable(INTRUSION_DETECTION_PATH);
    line(1, 5000, 0, 5000, 10000, 2);
    quad(1, 5000, 0, 10000, 10000, 0, 1);
    ASSERT_EQ(cd_init_dev(0), 0);
    ASSERT_EQ(id_init(), 0);
    struct Walk {
        int x0, x1;
        int cd, id;   // messages expected
        const char *what;
    };
    for (const Walk c : {Walk{10, 60, 0, 0, "left half, across x 40"}, Walk{50, 130, 1, 1, "across x 80"},
                         Walk{100, 140, 0, 1, "inside the right half"}}) {
        Scene sc(160, 90);
        int cd = 0, id = 0;
        for (int x = c.x0; x <= c.x1; x += 4) {
            sc.frame({box_at(x, 40, 12, 12)});
            size_t before = got.size();
            cd_step(sc);
            id_step(sc);
            for (size_t k = before; k < got.size(); k++)
                (got[k].id == MSG_CD_EVENT ? cd : id)++;
        }
        EXPECT_EQ(cd_state(0)->lines[0].x0, 80) << c.what;
        EXPECT_EQ(id_state()->calc->polygons[0].points[0].x, 80) << c.what;
        EXPECT_EQ(cd, c.cd) << c.what;
        EXPECT_EQ(id, c.id) << c.what;
        // The next walk is another scene: forget this one's trajectories.
        cd_reset_dev(0);
        id_reset();
    }
}

TEST_F(DetectTest, StoredRegionPointCountOutsideFourToEightIsRefused)
{
    enable(INTRUSION_DETECTION_PATH);
    quad(1, 0, 0, 10000, 10000, 0, 1);
    uint8_t sec[72] = {};
    put_le32(sec, 12);
    for (int k = 0; k < 8; k++) {
        put_le32(sec + 4 + 8 * k, k % 2 ? 10000 : 0);
        put_le32(sec + 8 + 8 * k, k / 2 % 2 ? 10000 : 0);
    }
    put_le32(sec + 68, 0x20 | 1);
    write_section("detection_region", "region_info", 1, sec, sizeof sec);
    ASSERT_EQ(id_init(), 0);
    // The flagged region is refused; the quadrangle is taken instead.
    EXPECT_EQ(id_state()->region_count, 1);
    EXPECT_EQ(id_state()->calc->polygons[0].count, 4);
    ASSERT_EQ(md_init_dev(0), 0);
    EXPECT_EQ(md_state(0)->polygon_count, 0);
    md_deinit_dev(0);
}

// A shared region flagged for intrusion (bit 5) is taken as a polygon of
// its own point count in place of the intrusion quadrangles, with the
// per-region figures of no quadrangle load (threshold 0, duty 0).
TEST_F(DetectTest, SharedRegionFlaggedForIntrusionReplacesTheQuadrangles)
{
    enable(INTRUSION_DETECTION_PATH);
    quad(1, 0, 0, 5000, 10000, 3, 50);   // the left half: not used
    const uint32_t hex[6][2] = {{5000, 0}, {7500, 0}, {10000, 5000}, {7500, 10000}, {5000, 10000}, {5000, 5000}};
    uint8_t sec[72] = {};
    put_le32(sec, 6);
    for (int k = 0; k < 6; k++) {
        put_le32(sec + 4 + 8 * k, hex[k][0]);
        put_le32(sec + 8 + 8 * k, hex[k][1]);
    }
    put_le32(sec + 68, 0x20 | 2);
    write_section("detection_region", "region_info", 2, sec, sizeof sec);
    ASSERT_EQ(id_init(), 0);
    ASSERT_EQ(id_state()->region_count, 1);
    const AmsPolygon &p = id_state()->calc->polygons[0];
    ASSERT_EQ(p.count, 6);
    EXPECT_EQ(p.points[2].x, 80);
    EXPECT_EQ(p.points[2].y, 22);
    EXPECT_EQ(id_state()->time_thresh[0], 0);
    EXPECT_EQ(id_state()->area_duty[0], 0);
    struct Walk {
        int x;
        int first;   // frame of the first message, -1 none
    };
    for (const Walk w : {Walk{8, -1}, Walk{52, 2}}) {
        Scene sc;
        int first = -1;
        for (int f = 0; f < 8 && first < 0; f++) {
            size_t before = got.size();
            sc.frame({box_at(w.x + f % 2, 18)});
            id_step(sc);
            if (got.size() > before)
                first = f;
        }
        EXPECT_EQ(first, w.first) << w.x;
        id_reset();
    }
}

namespace {
// A person box in 1/10000 of the frame from mask pixels (80 x 45).
AmsRect pd_box(int x0, int y0, int x1, int y1)
{
    return AmsRect{(int16_t)(x0 * 10000 / 80), (int16_t)(y0 * 10000 / 45), (int16_t)(x1 * 10000 / 80),
                   (int16_t)(y1 * 10000 / 45)};
}
} // namespace

class TrajEnTest : public DetectTest {
protected:
    void SetUp() override
    {
        DetectTest::SetUp();
        ASSERT_EQ(traj_en_init_dev(0), 0);
        traj_en_control_dev(0, 0, AMS_OP_RESET);
    }
    // One frame of the scene, then the person set (if any) and the
    // trajectory record as the lists deliver them.
    void step(Scene &sc, const AmsRect &obj, PdResultSet *pd)
    {
        sc.frame({obj});
        if (pd) {
            pd->pts = sc.pts;
            EXPECT_EQ(traj_en_cb_dev(0, pd, 7, nullptr), 0);
        }
        EXPECT_EQ(traj_en_cb_dev(0, &sc.rec, 8, nullptr), 0);
    }
    Trajectory &only(Scene &sc)
    {
        EXPECT_EQ(sc.common.desc->active, 1);
        return sc.common.desc->traj[sc.common.desc->list[0]];
    }
};

TEST_F(TrajEnTest, FirstSightThenSmoothing)
{
    Scene sc;
    PdResultSet pd{};
    pd.count = 1;
    pd.box[0] = pd_box(20, 18, 23, 25);   // the left half of the object
    pd.score[0] = 0.9f;
    pd.validity[0] = 10;
    step(sc, box_at(20, 18), &pd);
    EXPECT_EQ(only(sc).labels & 1u, 1u);
    EXPECT_FLOAT_EQ(only(sc).person_score, 0.9f);
    EXPECT_EQ(only(sc).person_class, 10);
    pd.score[0] = 0.5f;
    pd.validity[0] = 5;
    pd.box[0] = pd_box(21, 18, 28, 25);
    step(sc, box_at(21, 18), &pd);
    EXPECT_FLOAT_EQ(only(sc).person_score, 0.6f * 0.5f + 0.4f * 0.9f);
    EXPECT_EQ(only(sc).person_class, 7);   // trunc(3 + 4)
}

TEST_F(TrajEnTest, ClearedAfterTwentyFusionsWithoutSight)
{
    Scene sc;
    PdResultSet pd{};
    pd.count = 1;
    pd.box[0] = pd_box(20, 18, 27, 25);
    pd.score[0] = 0.8f;
    step(sc, box_at(20, 18), &pd);
    ASSERT_EQ(only(sc).labels & 1u, 1u);
    pd.box[0] = pd_box(60, 2, 70, 10);   // elsewhere from now on
    for (int k = 1; k <= 20; k++) {
        step(sc, box_at(20, 18), &pd);
        EXPECT_EQ(only(sc).labels & 1u, k < 20 ? 1u : 0u) << k;
    }
    EXPECT_EQ(only(sc).person_score, 0.0f);
}

TEST_F(TrajEnTest, NewerResultSetWaitsForTheNextTrajectoryRecord)
{
    Scene sc;
    step(sc, box_at(20, 18), nullptr);
    const uint32_t before = traj_en_state(0)->fusions;
    PdResultSet pd{};
    pd.count = 1;
    pd.box[0] = pd_box(20, 18, 27, 25);
    pd.score[0] = 0.7f;
    pd.pts = sc.pts + sc.step_us;   // the next frame's
    EXPECT_EQ(traj_en_cb_dev(0, &pd, 7, nullptr), 0);
    EXPECT_EQ(traj_en_cb_dev(0, &sc.rec, 8, nullptr), 0);
    EXPECT_EQ(traj_en_state(0)->fusions, before);
    EXPECT_EQ(only(sc).labels & 1u, 0u);
    sc.frame({box_at(20, 18)});
    EXPECT_EQ(traj_en_cb_dev(0, &sc.rec, 8, nullptr), 0);
    EXPECT_EQ(traj_en_state(0)->fusions, before + 1);
    EXPECT_EQ(only(sc).labels & 1u, 1u);
    EXPECT_FLOAT_EQ(only(sc).person_score, 0.7f);
}
