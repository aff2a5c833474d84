// The object tracker: matching, ageing, the search window and the NCC
// search on textured planes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "analytics/acf/object_tracker.h"

namespace {

constexpr int W = 320, H = 180;

struct Box {
    uint16_t v[4];
};

Box B(int l, int t, int r, int b)
{
    return Box{{(uint16_t)l, (uint16_t)t, (uint16_t)r, (uint16_t)b}};
}

// Random texture; `dx`, `dy` shift the picture (what was at x is at x + dx).
std::vector<uint8_t> texture(int dx, int dy, unsigned seed = 5)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> base(W * H);
    for (auto &v : base)
        v = (uint8_t)(rng() & 0xFF);
    // Smooth it a little so the correlation peak is not a single pixel.
    std::vector<uint8_t> sm(W * H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            int s = 0, n = 0;
            for (int k = -1; k <= 1; k++)
                for (int j = -1; j <= 1; j++) {
                    int xx = x + j, yy = y + k;
                    if (xx >= 0 && xx < W && yy >= 0 && yy < H) {
                        s += base[yy * W + xx];
                        n++;
                    }
                }
            sm[y * W + x] = (uint8_t)(s / n);
        }
    std::vector<uint8_t> out(W * H, 0);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            int sx = x - dx, sy = y - dy;
            out[y * W + x] = sx >= 0 && sx < W && sy >= 0 && sy < H ? sm[sy * W + sx] : 0;
        }
    return out;
}

struct Tracker {
    OtTracker t{};
    explicit Tracker(const OtConfig &c = OtConfig{}) { EXPECT_EQ(ot_init(nullptr, W, H, &c, &t), 0); }
    ~Tracker() { ot_free(&t); }
    int process(const std::vector<Box> &d, const uint8_t *plane = nullptr)
    {
        std::vector<uint16_t> flat;
        for (auto &b : d)
            flat.insert(flat.end(), b.v, b.v + 4);
        return ot_process(plane, (const uint16_t(*)[4])flat.data(), (uint32_t)d.size(), &t);
    }
    std::vector<Box> boxes()
    {
        uint16_t out[16][4];
        int n = ot_get_boxes(&t, out, 16);
        std::vector<Box> v;
        for (int i = 0; i < n; i++)
            v.push_back(B(out[i][0], out[i][1], out[i][2], out[i][3]));
        return v;
    }
};

bool same(const Box &a, const Box &b)
{
    return memcmp(a.v, b.v, sizeof a.v) == 0;
}

} // namespace

TEST(AcfTracker, BoundsAndIntegralSums)
{
    const struct {
        Box b;
        int want;
    } cases[] = {{B(0, 0, 319, 179), 0}, {B(0, 0, 320, 10), -1}, {B(0, 0, 10, 180), -1},
                 {B(10, 10, 9, 20), -1}, {B(40000, 0, 50, 5), -1}, {B(5, 5, 5, 5), 0}};
    for (auto &c : cases)
        EXPECT_EQ(ot_if_rect_out_of_img_bound(c.b.v, W, H), c.want) << c.b.v[0] << "," << c.b.v[2];
    EXPECT_EQ(ot_if_rect_out_of_img_bound(nullptr, W, H), -1);

    // Sums from an integral image against direct sums.
    const int w = 7, h = 5;
    uint32_t img[w * h], integ[w * h];
    for (int i = 0; i < w * h; i++)
        img[i] = (uint32_t)(i * 3 % 11);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint32_t s = 0;
            for (int yy = 0; yy <= y; yy++)
                for (int xx = 0; xx <= x; xx++)
                    s += img[yy * w + xx];
            integ[y * w + x] = s;
        }
    const int boxes[][4] = {{0, 0, 6, 4}, {0, 0, 0, 0}, {2, 1, 4, 3}, {6, 4, 6, 4}, {0, 2, 3, 2}};
    for (auto &b : boxes) {
        int64_t s = 0;
        for (int y = b[1]; y <= b[3]; y++)
            for (int x = b[0]; x <= b[2]; x++)
                s += img[y * w + x];
        EXPECT_EQ(ot_cal_sum_from_integral_img(integ, w, b), s);
    }
    const int inverted[4] = {3, 0, 2, 1};
    EXPECT_EQ(ot_cal_sum_from_integral_img(integ, w, inverted), -1);
}

TEST(AcfTracker, ElevenDetectionsDropTheSmallest)
{
    Tracker tr;
    std::vector<Box> d;
    for (int i = 0; i < 11; i++)
        d.push_back(B(i * 28, 10, i * 28 + 20 + (i == 6 ? -10 : 0), 70));
    ASSERT_EQ(tr.process(d), 0);
    auto got = tr.boxes();
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(tr.t.n_active, 10);
    for (auto &b : got)
        EXPECT_FALSE(same(b, d[6]));
    // Ten or fewer keep their order.
    Tracker t2;
    d.resize(4);
    ASSERT_EQ(t2.process(d), 0);
    auto g2 = t2.boxes();
    ASSERT_EQ(g2.size(), 4u);
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(same(g2[i], d[i]));
}

TEST(AcfTracker, BetterOverlappingUnitKept)
{
    const struct {
        Box a, b, det;
        int kept; // 0: the first unit's slot carries the detection, 1: the second's
    } cases[] = {
        {B(0, 0, 39, 79), B(20, 0, 59, 79), B(5, 0, 44, 79), 0}, // closer to the first
        {B(0, 0, 39, 79), B(20, 0, 59, 79), B(15, 0, 54, 79), 1}, // closer to the second
        {B(0, 0, 39, 79), B(20, 0, 59, 79), B(10, 0, 49, 79), 0}, // a tie: the first
    };
    for (auto &c : cases) {
        Tracker tr;
        ASSERT_EQ(tr.process({c.a, c.b}), 0);
        ASSERT_EQ(tr.t.n_active, 2);
        ASSERT_EQ(tr.process({c.det}), 0);
        EXPECT_EQ(tr.t.n_active, 1);
        ASSERT_TRUE(tr.t.units[c.kept].active);
        EXPECT_FALSE(tr.t.units[1 - c.kept].active);
        EXPECT_TRUE(same(B(tr.t.units[c.kept].box[0], tr.t.units[c.kept].box[1], tr.t.units[c.kept].box[2],
                           tr.t.units[c.kept].box[3]),
                         c.det));
    }
}

TEST(AcfTracker, MatchedUnitAgeOneAndUnmatchedGoneAfterTen)
{
    std::vector<uint8_t> plane = texture(0, 0);
    Tracker tr;
    const Box det = B(100, 40, 139, 119);
    ASSERT_EQ(ot_ncc_process(plane.data(), plane.data(), &tr.t), 0); // state 1: planes only
    ASSERT_EQ(tr.process({det}, plane.data()), 0);
    ASSERT_EQ(ot_ncc_process(plane.data(), plane.data(), &tr.t), 0);
    uint8_t ages[4];
    uint16_t prev[4][4];
    ASSERT_EQ(ot_get_ages(&tr.t, ages, 4), 1);
    EXPECT_EQ(ages[0], 1);
    ASSERT_EQ(ot_get_prev_boxes(&tr.t, prev, 4), 1);
    EXPECT_TRUE(same(B(prev[0][0], prev[0][1], prev[0][2], prev[0][3]), det));
    // A still picture: the box stays where it is.
    EXPECT_TRUE(same(tr.boxes()[0], det));
    // Without detections it is kept through the eleventh evaluation and
    // gone at the twelfth.
    for (int ev = 2; ev <= 12; ev++) {
        ASSERT_EQ(tr.process({}), 0);
        ASSERT_EQ(ot_ncc_process(plane.data(), plane.data(), &tr.t), 0);
        EXPECT_EQ(tr.boxes().size(), ev <= 11 ? 1u : 0u) << "evaluation " << ev;
    }
    EXPECT_EQ(tr.t.n_active, 0);
}

TEST(AcfTracker, FollowsAMovingPictureAndShiftsItsWindow)
{
    Tracker tr;
    const Box det = B(100, 40, 140, 120); // 41 x 81: step 1 + 2 = 3
    std::vector<uint8_t> prev = texture(0, 0);
    ASSERT_EQ(tr.process({det}, prev.data()), 0);
    const OtUnit &u = tr.t.units[0];
    ASSERT_EQ(u.step, 3);
    EXPECT_EQ(u.margin[0], 9);
    EXPECT_EQ(u.margin[1], 9);
    // The picture moves 7 pixels right: 2 steps and more.
    std::vector<uint8_t> cur = texture(7, 0);
    ASSERT_EQ(ot_ncc_process(cur.data(), prev.data(), &tr.t), 0);
    ASSERT_TRUE(u.active);
    EXPECT_EQ(u.ext[0], 1);
    EXPECT_EQ(u.ext[2], 1);
    EXPECT_EQ(u.margin[0], 2 * 3); // left margin 2 steps
    EXPECT_EQ(u.margin[1], 4 * 3); // right margin 4 steps
    EXPECT_EQ(u.margin[2], 9);
    // On the step grid the nearest offset to 7 is 6.
    EXPECT_EQ(u.box[0], 106);
    EXPECT_EQ(u.box[2], 146);
    EXPECT_EQ(u.box[1], 40);
    // It keeps following: 3 more pixels right, 3 down.
    std::vector<uint8_t> next = texture(10, 3);
    ASSERT_EQ(ot_ncc_process(next.data(), cur.data(), &tr.t), 0);
    EXPECT_EQ(u.box[0], 109);
    EXPECT_EQ(u.box[1], 43);
    EXPECT_EQ(u.prev_box[0], 106);
}

TEST(AcfTracker, SearchRegionTooLargeDropsTheUnit)
{
    OtConfig c;
    c.max_template = 3000;
    Tracker tr(c);
    std::vector<uint8_t> plane = texture(0, 0);
    // 120 x 160: template 50 x 60, step 5, margins 15: 80 x 90 > 3000.
    ASSERT_EQ(tr.process({B(100, 10, 219, 169), B(10, 10, 29, 39)}, plane.data()), 0);
    ASSERT_EQ(tr.t.n_active, 2);
    ASSERT_EQ(ot_ncc_process(plane.data(), plane.data(), &tr.t), 0);
    EXPECT_EQ(tr.t.n_active, 1);
    EXPECT_FALSE(tr.t.units[0].active);
    EXPECT_TRUE(tr.t.units[1].active);
}

TEST(AcfTracker, TemplateRegions)
{
    const struct {
        Box box, want;
    } cases[] = {
        {B(10, 10, 29, 39), B(10, 10, 29, 39)},    // 20 x 30: the box itself
        {B(10, 10, 39, 89), B(15, 23, 34, 52)},    // 30 x 80: middle two thirds, 30 rows
        {B(0, 0, 99, 199), B(25, 33, 74, 92)},     // 100 x 200: 50 columns, 60 rows
        {B(10, 10, 30, 60), B(13, 18, 26, 38)},    // 21 x 51: 14 columns, min(25, 21, 60) rows
    };
    for (auto &c : cases) {
        uint16_t out[4];
        ot_template_box(out, c.box.v);
        EXPECT_TRUE(same(B(out[0], out[1], out[2], out[3]), c.want))
            << out[0] << "," << out[1] << "," << out[2] << "," << out[3];
    }
    OtTracker t{};
    EXPECT_EQ(ot_init(nullptr, W, H, nullptr, &t), -1);
    EXPECT_EQ(ot_process(nullptr, nullptr, 0, &t), -1); // state 0
}
