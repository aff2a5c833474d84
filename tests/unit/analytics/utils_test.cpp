// The image and geometry routines: the edge cases that callers rely on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "analytics/ams/ams_utils.h"

namespace {

// Calls image and geometry helpers with inputs small enough to work out by hand, and compares
// exact results, error codes and untouched outputs. The three builders here narrow int literals to
// the int16_t fields. Whether a rectangle's far corner counts depends on the routine: the overlap
// tests include it, the crop test does not. Helpers with a context run init, process and deinit in
// that order within one test, and the last test rechecks the majority filter against a direct
// count.
AmsPoint P(int x, int y) { return AmsPoint{(int16_t)x, (int16_t)y}; }
AmsRect R(int x0, int y0, int x1, int y1) { return AmsRect{(int16_t)x0, (int16_t)y0, (int16_t)x1, (int16_t)y1}; }
AmsLine L(int x0, int y0, int x1, int y1) { return AmsLine{(int16_t)x0, (int16_t)y0, (int16_t)x1, (int16_t)y1}; }

} // namespace

TEST(Utils, RectOverlap)
{
    // Corners are inclusive: (5, 5) to (9, 9) is 5 x 5 = 25 pixels, boxes ending at x 9 and
    // starting at x 10 share none, and a rectangle whose corners coincide is one pixel.
    const struct {
        AmsRect a, b;
        uint32_t n;
    } cases[] = {{R(0, 0, 9, 9), R(5, 5, 14, 14), 25}, {R(0, 0, 9, 9), R(10, 0, 19, 9), 0},
                 {R(0, 0, 9, 9), R(9, 9, 9, 9), 1}, {R(0, 0, 9, 9), R(2, 3, 4, 5), 9}};
    for (auto &c : cases)
        EXPECT_EQ(rect_get_overlap(&c.a, &c.b), c.n);
    EXPECT_EQ(rect_get_overlap(nullptr, &cases[0].b), 0u);
    AmsRect o{};
    EXPECT_EQ(get_overlap_rect(&cases[0].a, &cases[0].b, &o), 0);
    EXPECT_EQ(o.x0, 5);
    EXPECT_EQ(o.x1, 9);
    EXPECT_EQ(get_overlap_rect(&cases[1].a, &cases[1].b, &o), -1);
    AmsRect neg = R(-3, -3, 0, 0);
    AmsPoint c{};
    // The corner sums are -3, and -3 / 2 gives -1; an arithmetic right shift would give -2.
    EXPECT_EQ(get_rect_center(&neg, &c), 0);
    EXPECT_EQ(c.x, -1);   // truncates toward zero
}

TEST(Utils, PolygonsAndScanlineOverlap)
{
    AmsPolygon p{};
    EXPECT_EQ(polygon_init(&p, 2), -1);
    EXPECT_EQ(polygon_init(&p, 33), -1);
    ASSERT_EQ(polygon_init(&p, 32), 0);
    EXPECT_EQ(polygon_deinit(&p), 0);

    AmsPoint square[] = {P(0, 0), P(10, 0), P(10, 10), P(0, 10)};
    AmsPoint diamond[] = {P(5, 0), P(10, 5), P(5, 10), P(0, 5)};
    AmsPolygon sq{4, square}, di{4, diamond};
    AmsRect r = R(0, 0, 10, 10);
    // Area and overlap measure different things. The area is geometric, 10 x 10 = 100, while the
    // scanline overlap counts grid points with both borders, 11 x 11 = 121. The diamond's rows
    // hold 1, 3, 5, 7, 9, 11, 9, 7, 5, 3, 1 points, 61 in all, against an area of 50.
    EXPECT_EQ(polygon_get_area(&sq), 100u);
    EXPECT_EQ(polygon_rect_get_overlap(&sq, &r, nullptr, 0), 121);
    EXPECT_EQ(polygon_rect_get_overlap(&di, &r, nullptr, 0), 61);
    EXPECT_EQ(quadrangle_rect_get_overlap(diamond, &r, nullptr, 0, nullptr), 61u);
    EXPECT_EQ(rect_get_area_by_polygon(&r), 100u);
    EXPECT_EQ(quadrangle_get_area(diamond), 50u);
    AmsRect part = R(0, 0, 4, 4);
    EXPECT_EQ(polygon_rect_get_overlap(&sq, &part, nullptr, 0), 25);

    // With masks: a byte mask and a bit mask with the left column set.
    std::vector<uint8_t> bytes(11 * 11, 0), bits(2 * 11, 0);
    // Eleven bits need two bytes per row, so row y starts at bits[y * 2]. Value 1 there marks x =
    // 0, which makes the lowest bit the leftmost pixel.
    for (int y = 0; y < 11; y++) {
        bytes[y * 11] = 1;
        bits[y * 2] = 1;
    }
    EXPECT_EQ(polygon_rect_get_overlap(&sq, &r, bytes.data(), 11), 11);
    uint32_t fg = 0;
    EXPECT_EQ(polygon_rect_get_fg_and_total_overlap(&sq, &r, bits.data(), 11, &fg), 121);
    EXPECT_EQ(fg, 11u);
    EXPECT_EQ(quadrangle_rect_get_overlap(diamond, &r, bits.data(), 11, &fg), 61u);
    EXPECT_EQ(fg, 1u);   // only (0, 5)
    // A mask needs a non-zero stride; the same 0 is accepted earlier, where the mask is null.
    EXPECT_EQ(polygon_rect_get_overlap(&sq, &r, bytes.data(), 0), -1);
    EXPECT_EQ(polygon_rect_get_overlap(nullptr, &r, nullptr, 0), -1);
    // With a mask but nowhere to put fg the result is 0, not the -1 of the polygon form.
    EXPECT_EQ(quadrangle_rect_get_overlap(diamond, &r, bits.data(), 11, nullptr), 0u);
}

TEST(Utils, PointInPolygonAndQuads)
{
    AmsPoint square[] = {P(0, 0), P(10, 0), P(10, 10), P(0, 10)};
    EXPECT_EQ(point_in_polygon(ams_point_pack(P(5, 5)), 4, square), 1);
    EXPECT_EQ(point_in_polygon(ams_point_pack(P(11, 5)), 4, square), 0);
    EXPECT_EQ(point_in_polygon(ams_point_pack(P(-1, -1)), 4, square), 0);
    EXPECT_EQ(point_in_polygon(ams_point_pack(P(5, 5)), 2, square), 0);
    AmsPoint in = P(5, 5), edge = P(10, 5), out = P(12, 5);
    EXPECT_EQ(is_point_inside_convex_clockwise_quad(&in, square, 0), 1);
    // With tolerance 0 a point on the border is outside; 0.5 lets x = 10 in, while x = 12 is 2
    // beyond the edge and fails even with 1.0. if_point_within_quad counts the border as inside.
    EXPECT_EQ(is_point_inside_convex_clockwise_quad(&edge, square, 0), 0);
    EXPECT_EQ(is_point_inside_convex_clockwise_quad(&edge, square, 0.5f), 1);
    EXPECT_EQ(is_point_inside_convex_clockwise_quad(&out, square, 1.0f), 0);
    EXPECT_EQ(if_point_within_quad(&in, square, 0), 1);
    EXPECT_EQ(if_point_within_quad(&edge, square, 0), 1);
    EXPECT_EQ(if_point_within_quad(&out, square, 0), 0);
    AmsPoint shifted[] = {P(8, 8), P(18, 8), P(18, 18), P(8, 18)};
    AmsPoint far_away[] = {P(30, 30), P(40, 30), P(40, 40), P(30, 40)};
    // A cross: edges cross but no corner lies inside the other.
    AmsPoint wide[] = {P(-5, 3), P(15, 3), P(15, 7), P(-5, 7)};
    EXPECT_EQ(if_2_convex_clockwise_quads_overlap(square, shifted, 0), 1);
    EXPECT_EQ(if_2_convex_clockwise_quads_overlap(square, far_away, 0), 0);
    EXPECT_EQ(if_2_convex_clockwise_quads_overlap(square, wide, 0), 0);
}

TEST(Utils, LinesAndSegments)
{
    AmsLine a = L(0, 0, 10, 10), b = L(0, 10, 10, 0), par = L(0, 1, 10, 11);
    AmsPoint out = P(99, 99);
    EXPECT_EQ(intersection_of_2lines(&a, &par, &out), 0);
    EXPECT_EQ(out.x, 99);   // unchanged
    EXPECT_EQ(intersection_of_2lines(&a, &b, &out), 1);
    EXPECT_EQ(out.x, 5);
    EXPECT_EQ(out.y, 5);
    AmsLine shortb = L(0, 10, 4, 6);
    EXPECT_EQ(if_segments_intersect(&a, &b), 1);
    // shortb lies on the same line as b but ends at (4, 6), short of the crossing at (5, 5), so
    // the segments miss although the full lines meet.
    EXPECT_EQ(if_segments_intersect(&a, &shortb), 0);
    EXPECT_EQ(if_segments_intersect(nullptr, &b), -1);
    AmsLine s = L(0, 0, 3, 4);
    EXPECT_EQ(utils_segment_length(&s), 5);
    AmsPoint p1 = P(0, 5), p2 = P(10, 5), p3 = P(5, 5);
    EXPECT_EQ(point_to_line_position(&p1, &a), 2u);
    EXPECT_EQ(point_to_line_position(&p2, &a), 3u);
    EXPECT_EQ(point_to_line_position(&p3, &a), 1u);
    // Clipping to a rectangle.
    AmsRect r = R(0, 0, 10, 10);
    AmsLine through = L(-5, 5, 15, 5), inside = L(2, 2, 6, 2), half = L(5, 5, 15, 5), miss = L(20, 0, 30, 0);
    float ratio = -1;
    // The ratio compares the clipped length with the 10 that the rectangle spans along the line,
    // not with the segment's own length: inside gives 4 / 10, and through, 20 long, is cut to 10
    // and gives 10 / 10.
    EXPECT_EQ(utils_segment_in_rect(&inside, &r, &ratio), 4);
    EXPECT_FLOAT_EQ(ratio, 0.4f);
    EXPECT_EQ(utils_segment_in_rect(&through, &r, &ratio), 10);
    EXPECT_FLOAT_EQ(ratio, 1.0f);
    EXPECT_EQ(utils_segment_in_rect(&half, &r, &ratio), 5);
    EXPECT_EQ(utils_segment_in_rect(&miss, &r, &ratio), 0);
    EXPECT_FLOAT_EQ(ratio, 0.0f);
    // Share of a rectangle on side 3 of a line.
    AmsLine vertical = L(5, 0, 5, 10);
    AmsRect box = R(0, 0, 10, 10), right = R(6, 0, 10, 10), left = R(0, 0, 4, 10);
    EXPECT_NEAR(rect_area_ratio_line_left(&vertical, &box), 0.5f, 1e-6);
    float side3 = rect_area_ratio_line_left(&vertical, &right), side2 = rect_area_ratio_line_left(&vertical, &left);
    EXPECT_TRUE((side3 == 1.0f && side2 == 0.0f) || (side3 == 0.0f && side2 == 1.0f));
    float rr = 0;
    EXPECT_EQ(rect_to_line_area_and_position(&box, &vertical, &rr, 0.5f), 1u);
    EXPECT_EQ(rect_area_ratio_line_left(nullptr, &box), -1.0f);
}

TEST(Utils, Mappings)
{
    uint32_t ip[] = {1, 5, 10};
    float fv[] = {0.1f, 0.5f, 1.0f};
    AmsMapping m{3, ip, fv, nullptr, nullptr};
    // 3 lies halfway between the keys 1 and 5, so the result is halfway between 0.1 and 0.5. Keys
    // outside 1 to 10 take the nearest end value instead of being extrapolated.
    EXPECT_NEAR(mapping_i2f(3, &m), 0.3f, 1e-6);
    EXPECT_FLOAT_EQ(mapping_i2f(12, &m), 1.0f);
    EXPECT_FLOAT_EQ(mapping_i2f(0, &m), 0.1f);
    AmsMapping empty{0, ip, fv, nullptr, nullptr};
    EXPECT_FLOAT_EQ(mapping_i2f(3, &empty), -1.0f);
    AmsMapping noarr{3, nullptr, fv, nullptr, nullptr};
    EXPECT_FLOAT_EQ(mapping_i2f(3, &noarr), -1.0f);
    // Float keys may run downwards. 0.75 is midway between 1.0 and 0.5, so it gives (10 + 20) / 2
    // = 15; 0.25 gives (20 + 40) / 2 = 30, and 2.0, above the first key, takes the first value.
    float fp_desc[] = {1.0f, 0.5f, 0.0f};
    uint32_t iv[] = {10, 20, 40};
    AmsMapping d{3, nullptr, nullptr, fp_desc, iv};
    EXPECT_EQ(mapping_f2i(&d, 2.0f), 10u);
    EXPECT_EQ(mapping_f2i(&d, 0.75f), 15u);
    EXPECT_EQ(mapping_f2i(&d, 0.25f), 30u);
    EXPECT_EQ(mapping_f2i(&d, -1.0f), 40u);
    float fp_asc[] = {0.0f, 0.5f, 1.0f};
    AmsMapping a{3, ip, nullptr, fp_asc, iv};
    EXPECT_EQ(mapping_f2i(&a, 0.25f), 15u);
    EXPECT_EQ(mapping_f2i(&a, 1.5f), 40u);
    EXPECT_EQ(mapping_f2i(&empty, 0.0f), UINT32_MAX);
}

TEST(Utils, RefineMajority)
{
    RefineCtx c{};
    ASSERT_EQ(refine_init(&c, 9, 7, 1, 0), 0);
    std::vector<uint8_t> in(63, 0), out(63, 9);
    in[3 * 9 + 4] = 1;   // a single pixel
    // Ratio 1.0: a pixel stays 1 unless its whole window is 0.
    ASSERT_EQ(refine_process_char(&c, in.data(), out.data(), 1.0f), 0);
    for (int y = 0; y < 7; y++)
        for (int x = 0; x < 9; x++)
            EXPECT_EQ(out[y * 9 + x], (abs(x - 4) <= 1 && abs(y - 3) <= 1) ? 1 : 0) << x << "," << y;
    // A tiny ratio: one zero in the window clears it.
    std::vector<uint8_t> ones(63, 1);
    ones[0] = 0;
    // The cut is 9 x 0.12 = 1.08, truncated to 1 zero. A ratio below 1 / 9 would truncate to 0 and
    // clear every pixel.
    ASSERT_EQ(refine_process_char(&c, ones.data(), out.data(), 0.12f), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[9 + 1], 0);   // (1, 1) sees (0, 0)
    EXPECT_EQ(out[2], 1);
    // Reflection without repeating the border: (0, 0)'s window holds
    // (1, 1) four times, so a lone 1 there keeps (0, 0) at 1 under ratio 0.7.
    std::vector<uint8_t> corner(63, 0);
    corner[9 + 1] = 1;
    // Of the nine window cells of (0, 0) five are 0, under the cut of 6 (6.3 truncated), so it
    // becomes 1. (2, 0) sees (1, 1) twice, leaving seven zeros, and is cleared.
    ASSERT_EQ(refine_process_char(&c, corner.data(), out.data(), 0.7f), 0);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(refine_process_char(nullptr, in.data(), out.data(), 1), -1);
    EXPECT_EQ(refine_deinit(&c), 0);
}

TEST(Utils, FastBlur)
{
    FastBlurCtx c{};
    ASSERT_EQ(fast_blur_init(&c, 32, 16), 0);
    std::vector<uint8_t> flat(512, 77), out(512, 0);
    ASSERT_EQ(fast_blur(&c, flat.data(), out.data(), 3), 0);
    // A constant picture must come back unchanged, borders included, which fails if the weights do
    // not add up to one.
    EXPECT_EQ(out, flat);
    EXPECT_EQ(fast_blur(&c, flat.data(), out.data(), 0), -1);
    std::vector<uint8_t> step(512, 0);
    for (int y = 0; y < 16; y++)
        for (int x = 16; x < 32; x++)
            step[y * 32 + x] = 200;
    ASSERT_EQ(fast_blur(&c, step.data(), out.data(), 4), 0);
    EXPECT_GT(out[8 * 32 + 15], 0);     // the edge is smeared both ways
    EXPECT_LT(out[8 * 32 + 16], 200);
    EXPECT_LT(out[8 * 32 + 2], out[8 * 32 + 14]);
    EXPECT_EQ(update_fast_blur_config(&c, 33, 16), -1);
    EXPECT_EQ(update_fast_blur_config(&c, 16, 8), 0);
    EXPECT_EQ(fast_blur_deinit(&c), 0);
}

TEST(Utils, ColourAndNumbers)
{
    uint8_t y, u, v;
    ASSERT_EQ(utils_rgb_to_yuv(255, 255, 255, &y, &u, &v), 0);
    EXPECT_EQ(y, 234);
    EXPECT_EQ(u, 127);
    EXPECT_EQ(v, 128);
    ASSERT_EQ(utils_rgb_to_yuv(0, 0, 0, &y, &u, &v), 0);
    EXPECT_EQ(y, 16);
    EXPECT_EQ(utils_rgb_to_yuv(0, 0, 0, nullptr, &u, &v), -1);
    uint8_t r, g, b;
    ASSERT_EQ(utils_yuv_to_rgb(128, 128, 128, &r, &g, &b), 0);
    EXPECT_EQ(r, 128);
    ASSERT_EQ(utils_yuv_to_rgb(250, 128, 255, &r, &g, &b), 0);
    EXPECT_EQ(r, 255);   // clamped
    EXPECT_NEAR(utils_sqrt(100.0f), 10.0f, 0.02f);
    EXPECT_NEAR(utils_sqrt(2.0f), 1.41421f, 0.01f);
    EXPECT_TRUE(std::isnan(utils_sqrt(-1.0f)));
    EXPECT_EQ(utils_popcount(0xf0f0u), 8u);
    AmsPoint a = P(3, 0), bb = P(0, 4);
    EXPECT_FLOAT_EQ(point_to_point_distance(&a, &bb) > 4.9f ? 5.0f : 0.0f, 5.0f);
    EXPECT_EQ(vector_cross_product(&a, &bb), 12);
    float cosv = 2;
    EXPECT_EQ(utils_vector_cos(&a, &bb, &cosv), 0);
    EXPECT_NEAR(cosv, 0.0f, 1e-6);
    AmsPoint zero = P(0, 0);
    EXPECT_EQ(utils_vector_cos(&a, &zero, &cosv), -1);
    std::vector<uint8_t> pa(4, 10), pb(4, 5);
    utils_highpass_diff(pa.data(), pb.data(), 2, 2);
    EXPECT_EQ(pb[0], 123);
}

TEST(Utils, CropScaleAndSobel)
{
    std::vector<uint8_t> src(16 * 8);
    // Each byte holds its own index, y * 16 + x, so the output names the source pixels: columns 0,
    // 4, 8 and 12 of rows 0 and 4, picked without averaging.
    for (int i = 0; i < 16 * 8; i++)
        src[i] = (uint8_t)i;
    std::vector<uint8_t> dst(4 * 2, 0);
    AmsRect whole = R(0, 0, 16, 8);
    ASSERT_EQ(utils_crop_scale_plane(dst.data(), 4, 2, 4, src.data(), 16, 8, 16, &whole), 0);
    EXPECT_EQ(dst, (std::vector<uint8_t>{0, 4, 8, 12, 64, 68, 72, 76}));
    AmsRect odd = R(0, 0, 6, 8);   // step 1, remainder 2 of 4
    // Six columns go into four by adding 1 per step, plus a carry when the remainders reach 4:
    // source x runs 0, 1, 3, and the jump comes from 2 + 2.
    ASSERT_EQ(utils_crop_scale_plane(dst.data(), 4, 2, 4, src.data(), 16, 8, 16, &odd), 0);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[1], 1);
    EXPECT_EQ(dst[2], 3);
    EXPECT_EQ(utils_crop_scale_plane(dst.data(), 0, 2, 4, src.data(), 16, 8, 16, &odd), -1);
    std::vector<uint8_t> img(5 * 5, 0);
    for (int y = 0; y < 5; y++)
        for (int x = 3; x < 5; x++)
            img[y * 5 + x] = 10;
    std::vector<int32_t> out(25, -7);
    ASSERT_EQ(sobel_3x3_square_sum(out.data(), 5, 5, img.data()), 0);
    EXPECT_EQ(out[0], -7);                    // borders untouched
    EXPECT_EQ(out[2 * 5 + 1], 0);
    // Column 3 holds 10 and column 1 holds 0, so gx is 10 x (1 + 2 + 1) in size and gy is 0. At x
    // = 1 the columns on both sides are 0.
    EXPECT_EQ(out[2 * 5 + 2], 40 * 40);       // gx = -40 at the edge
    EXPECT_EQ(sobel_3x3_square_sum(out.data(), 0, 5, img.data()), -1);
    EXPECT_EQ(sobel_3x3_square_sum(nullptr, 5, 5, img.data()), -1);
}

// The majority filter (running sums along each row, reflected columns only at
// the ends) against the window counted pixel by pixel through the same
// reflection: widths narrower than the window and wider, radii 1 to 3,
// random masks of several densities and ratios.
TEST(Utils, RefineMatchesTheWindowCount)
{
    struct Case {
        uint32_t w, h, r;
        float ratio;
    } cases[] = {
        {160, 90, 3, 0.9f}, {320, 180, 3, 0.9f}, {80, 45, 2, 0.9f}, {9, 7, 1, 0.7f},
        {5, 12, 3, 0.5f},   {7, 7, 3, 0.9f},     {8, 3, 3, 0.12f},  {33, 17, 2, 1.0f},
    };
    // A fixed seed makes a failure repeatable. The low bits of such a generator repeat quickly, so
    // the high half is used.
    uint32_t seed = 99;
    auto rnd = [&]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (const Case &c : cases) {
        RefineCtx ctx{};
        ASSERT_EQ(refine_init(&ctx, c.w, c.h, c.r, 0), 0);
        // Must truncate as the filter does: radius 3 and ratio 0.9 give 49 x 0.9 = 44.1, so 44
        // zeros clear a pixel.
        const int win = 2 * (int)c.r + 1, thresh = (int)((float)(win * win) * c.ratio);
        for (uint32_t density : {2u, 30u, 50u, 80u, 98u}) {
            std::vector<uint8_t> in(c.w * c.h), out(c.w * c.h, 9);
            for (auto &v : in)
                v = rnd() % 100 < density;
            ASSERT_EQ(refine_process_char(&ctx, in.data(), out.data(), c.ratio), 0);
            for (uint32_t y = 0; y < c.h; y++)
                for (uint32_t x = 0; x < c.w; x++) {
                    int ones = 0;
                    // Entry x + i covers window column i, so x_index needs w + 2r entries. The
                    // count borrows the filter's own tables: it checks the summing, while the
                    // reflection itself is checked in RefineMajority.
                    for (int j = 0; j < win; j++)
                        for (int i = 0; i < win; i++)
                            ones += in[(size_t)ctx.y_index[y + j] * c.w + ctx.x_index[x + i]];
                    const uint8_t want = win * win - ones >= thresh ? 0 : 1;
                    ASSERT_EQ(out[y * c.w + x], want)
                        << c.w << "x" << c.h << " r " << c.r << " density " << density << " at " << x << "," << y;
                }
        }
        EXPECT_EQ(refine_deinit(&ctx), 0);
    }
}
