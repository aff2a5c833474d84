// The person node's use of the tracker: the units' boxes replace the
// detections, with the detector and score of the detection they came from;
// a unit that coasts on takes them from the last evaluation's detection of
// its previous box, and has none once that is gone.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "acf_box.h"
#include "analytics/acf/acf_detect.h"

extern "C" int pd_track_for_test(const uint8_t *luma, uint16_t fw, uint16_t fh, const AcfBox *dets, int n,
                                 AcfBox *out, int max, int fresh, uint8_t suppress);

namespace {

const uint16_t W = 320, H = 180;

std::vector<uint8_t> scene()
{
    std::vector<uint8_t> y((size_t)W * H);
    for (uint32_t j = 0; j < H; j++)
        for (uint32_t i = 0; i < W; i++)
            y[(size_t)j * W + i] = (uint8_t)((i * 7 + j * 13 + (i * j) % 17) & 0xff);
    return y;
}

TEST(PdTrackTest, UnitsCarryTheirDetectionsScore)
{
    std::vector<uint8_t> y = scene();
    AcfBox out[8];
    const AcfBox d[2] = {acf_box(40, 30, 79, 129, 0, 5.5f), acf_box(200, 40, 231, 79, 1, 2.25f)};
    ASSERT_EQ(pd_track_for_test(y.data(), W, H, d, 2, out, 8, 1, 0), 2);
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(out[k].x0, d[k].x0) << k;
        EXPECT_EQ(out[k].y1, d[k].y1) << k;
        EXPECT_EQ(out[k].detector, d[k].detector) << k;
        EXPECT_FLOAT_EQ(out[k].score, d[k].score) << k;
    }
    // No detection on the same view: both units coast on with the scores of
    // the last evaluation's boxes.
    ASSERT_EQ(pd_track_for_test(y.data(), W, H, nullptr, 0, out, 8, 0, 0), 2);
    EXPECT_FLOAT_EQ(out[0].score, 5.5f);
    EXPECT_EQ(out[1].detector, 1);
    EXPECT_FLOAT_EQ(out[1].score, 2.25f);
    // Another evaluation without detections: the units go on, but the
    // detections they could take a score from are gone.
    const int n = pd_track_for_test(y.data(), W, H, nullptr, 0, out, 8, 0, 0);
    ASSERT_EQ(n, 2);
    for (int k = 0; k < n; k++)
        EXPECT_FLOAT_EQ(out[k].score, 0.0f) << k;
}

} // namespace
