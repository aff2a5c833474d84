// The region-list grid rules and mirroring of the image module.
#include <gtest/gtest.h>

#include "camera/image_extras.h"

namespace {

TEST(RegionGrid, TextAndBounds)
{
    int c = -1, r = -1;
    // Empty text returns -1, while any text tried here that isn't empty returns 0. "abc" therefore
    // succeeds with a grid of 0 by 0, which the last case below then rejects.
    EXPECT_EQ(image_regions_grid("", &c, &r), -1);
    EXPECT_EQ(image_regions_grid("16*12", &c, &r), 0);
    EXPECT_EQ(c, 16);
    EXPECT_EQ(r, 12);
    EXPECT_EQ(image_regions_grid("abc", &c, &r), 0);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(r, 0);
    const struct {
        int x, y, w, h, cols, rows, valid;
    } cases[] = {
        {12, 0, 4, 4, 16, 16, 1}, {13, 0, 4, 4, 16, 16, 0}, {0, 0, 16, 16, 16, 16, 1}, {16, 0, 0, 1, 16, 16, 0},
        {0, 0, 11, 5, 10, 10, 0}, {0, 0, 5, 5, 10, 10, 1},  {-1, 0, 2, 2, 10, 10, 0}, {2, 2, -3, 1, 10, 10, 0},
        {0, 9, 1, 1, 10, 10, 1},  {0, 10, 1, 0, 10, 10, 0}, {0, 0, 1, 1, 0, 0, 0},
    };
    // The start cell must lie inside the grid and the far edge may touch it: on 16 columns, 12 + 4
    // = 16 passes and 13 + 4 = 17 fails. Width 0 at x 16 still fails.
    for (const auto &k : cases)
        EXPECT_EQ(image_region_valid(k.x, k.y, k.w, k.h, k.cols, k.rows), k.valid)
            << k.x << "," << k.y << " " << k.w << "x" << k.h << " on " << k.cols << "*" << k.rows;
}

TEST(RegionGrid, MirrorByFlipType)
{
    const struct {
        uint32_t flip;
        uint8_t x, y;
    } cases[] = {{0, 2, 1}, {1, 10, 1}, {2, 2, 7}, {3, 10, 7}};
    for (const auto &k : cases) {
        ImageRegion r{4, 4, 2, 1};   // height, width, x, y
        // Bit 0 mirrors x as 16 - 2 - 4 = 10, bit 1 mirrors y as 12 - 1 - 4 = 7. A second flip
        // restores the start.
        image_region_flip(&r, 16, 12, k.flip);
        EXPECT_EQ(r.x_coor, k.x) << k.flip;
        EXPECT_EQ(r.y_coor, k.y) << k.flip;
        image_region_flip(&r, 16, 12, k.flip);
        EXPECT_EQ(r.x_coor, 2) << k.flip;
        EXPECT_EQ(r.y_coor, 1) << k.flip;
    }
}

} // namespace
