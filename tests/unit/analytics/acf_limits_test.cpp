// The detector's fixed box lists (20 per model slot and per suppression
// call, 40 merged): more boxes than they hold keep the best-scored ones and
// nothing is written past an array. Built with AddressSanitizer, and the
// lists are allocated at their exact sizes, so a write past one fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "analytics/acf/acf_detect.h"

namespace {

AcfBox box(float score, int x, int y, int w = 20, int h = 40)
{
    AcfBox b{};
    b.score = score;
    b.x0 = (int16_t)x;
    b.y0 = (int16_t)y;
    b.x1 = (int16_t)(x + w);
    b.y1 = (int16_t)(y + h);
    return b;
}

} // namespace

TEST(AcfLimits, SuppressionKeepsTheBestTwenty)
{
    // 30 boxes that do not overlap: only 20 fit the work lists.
    std::vector<AcfBox> v;
    for (int i = 0; i < 30; i++)
        v.push_back(box((float)((i * 7) % 30), i * 30, 0));
    uint32_t n = (uint32_t)v.size();
    ASSERT_EQ(nms(v.data(), &n, 1, 0, 0.65f), 0);
    ASSERT_EQ(n, 20u);
    for (uint32_t i = 0; i < n; i++)
        EXPECT_GE(v[i].score, 10.0f) << i;
    for (uint32_t i = 1; i < n; i++)
        EXPECT_GE(v[i - 1].score, v[i].score);
}

TEST(AcfLimits, SixtyDetectionsOverSeveralWindows)
{
    AcfDetect d;
    d.merged = (AcfBox *)calloc(ACF_MERGED_BOXES, sizeof(AcfBox));
    ASSERT_NE(d.merged, nullptr);
    d.merged_count = 0;
    // Three windows of 20 boxes each, every one through a suppression call
    // first (as the detector does per slot), then into the merged list.
    std::vector<float> all;
    for (int win = 0; win < 3; win++) {
        std::vector<AcfBox> v;
        for (int i = 0; i < 20; i++) {
            const float s = (float)((win * 20 + i) * 37 % 60) + 0.25f;
            v.push_back(box(s, i * 25, win * 50));
            all.push_back(s);
        }
        uint32_t n = (uint32_t)v.size();
        ASSERT_EQ(nms(v.data(), &n, 1, 0, 0.65f), 0);
        EXPECT_LE(n, 20u);
        acf_merge_boxes(&d, v.data(), n);
        EXPECT_LE(d.merged_count, (uint32_t)ACF_MERGED_BOXES);
    }
    ASSERT_EQ(d.merged_count, 40u);
    std::sort(all.begin(), all.end(), std::greater<float>());
    std::vector<float> got;
    for (uint32_t i = 0; i < d.merged_count; i++)
        got.push_back(d.merged[i].score);
    std::sort(got.begin(), got.end(), std::greater<float>());
    for (int i = 0; i < 40; i++)
        EXPECT_FLOAT_EQ(got[i], all[i]) << i;
    // The merged list through one more suppression: 20 at a time.
    uint32_t n = d.merged_count;
    ASSERT_EQ(nms(d.merged, &n, 1, 0, 0.65f), 0);
    EXPECT_EQ(n, 20u);
    EXPECT_FLOAT_EQ(d.merged[0].score, all[0]);
    EXPECT_FLOAT_EQ(d.merged[19].score, all[19]);
    free(d.merged);
}

// One detector made for the frame scans windows of other sizes and shapes
// within it (the person node's object windows): the buffers made for the
// frame hold every one of them; a larger size is refused.
TEST(AcfLimits, ResizedWithinTheBuffers)
{
    ChnsConfig c = chns_person_config();
    AcfDetect d;
    ASSERT_EQ(acf_detect_create(&d, &c, 640, 360), 0);
    ASSERT_EQ(acf_detect_set_person_models(&d, 4, 10), 0);
    ASSERT_EQ(acf_detect_init(&d), 0);
    const uint32_t sizes[][2] = {{320, 180}, {32, 360}, {640, 40}, {40, 70}, {640, 360}, {33, 41}, {200, 300}};
    for (const auto &s : sizes) {
        // Exactly the window's pixels, so a read past them fails here.
        std::vector<uint8_t> y((size_t)s[0] * s[1]), u(y.size(), 128), v(y.size(), 128);
        for (size_t i = 0; i < y.size(); i++)
            y[i] = (uint8_t)((i * 37 + i / s[0] * 11) & 0xff);
        ASSERT_EQ(acf_detect_resize(&d, s[0], s[1]), 0) << s[0] << "x" << s[1];
        ASSERT_EQ(acf_detect_set_image(&d, y.data(), u.data(), v.data()), 0);
        d.merged_count = 0;
        d.split = 1;
        d.split_level = 2;
        ASSERT_EQ(acf_detect(&d), 0) << s[0] << "x" << s[1];
        d.resume = 1;
        ASSERT_EQ(acf_detect(&d), 0) << s[0] << "x" << s[1];
        EXPECT_LE(d.merged_count, (uint32_t)ACF_MERGED_BOXES);
    }
    EXPECT_EQ(acf_detect_resize(&d, 642, 360), -1);
    EXPECT_EQ(acf_detect_resize(&d, 640, 362), -1);
    EXPECT_EQ(acf_detect_resize(&d, 0, 10), -1);
    acf_detect_free(&d);
}
