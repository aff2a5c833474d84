// Channel features and the channel pyramid of the person detector.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "analytics/acf/chns.h"

namespace {

ChnsConfig person_cfg()
{
    ChnsConfig c;
    c.input_type = 1;
    c.color_mode = 1;
    c.min_w = 32;
    c.min_h = 40;
    c.pad_w = 0;
    c.pad_h = 0;
    c.hi_res = 1;
    c.approx = 1;
    c.shrink = 2;
    c.n_per_oct = 8;
    return c;
}

// A textured picture (smooth blobs and edges) in three planes.
std::vector<uint8_t> textured(int w, int h, unsigned seed)
{
    std::vector<uint8_t> img(3 * (size_t)w * h);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    double fx[6], fy[6], ph[6];
    for (int k = 0; k < 6; k++) {
        fx[k] = 0.02 + 0.2 * u(rng);
        fy[k] = 0.02 + 0.2 * u(rng);
        ph[k] = 6.28 * u(rng);
    }
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                double v = 128;
                for (int k = 0; k < 6; k++)
                    v += 20 * sin(fx[k] * x + fy[k] * y + ph[k] + p);
                if ((x / 17 + y / 23) % 2)
                    v += 30;
                img[(size_t)p * w * h + (size_t)y * w + x] = (uint8_t)std::clamp((int)v, 0, 255);
            }
    return img;
}

} // namespace

TEST(AcfChns, OrientationCodes)
{
    const struct {
        int dx, dy;
        int code;
    } cases[] = {
        {0, 10, 96},   // horizontal edge: the middle of the half circle, exactly
        {0, 1000, 96}, //
        {0, 0, 96},    // no gradient
        {10, 0, 191},  // dy = 0 counts as dy < 1: dx negated
        {-10, 0, 0},   //
        {10, 10, 47},  // 45 degrees
        {-10, 10, 144},
        {10, -10, 144}, // the opposite direction folds onto the same code
    };
    for (auto &c : cases) {
        uint16_t mag;
        uint8_t code;
        chns_gradient(c.dx, c.dy, &mag, &code);
        EXPECT_EQ(code, c.code) << c.dx << "," << c.dy;
    }
    // Every direction lands in 0..191.
    for (int a = 0; a < 360; a += 3) {
        uint16_t mag;
        uint8_t code;
        chns_gradient((int)lround(300 * cos(a * M_PI / 180)), (int)lround(300 * sin(a * M_PI / 180)), &mag, &code);
        EXPECT_LE(code, 191);
    }
}

TEST(AcfChns, MagnitudeCompression)
{
    const ChnsTables *t = chns_tables();
    EXPECT_EQ(t->sqrt_tab[4095], 64);
    EXPECT_EQ(t->sqrt_tab[4096 + 100], (uint16_t)lround(sqrt(128.0 * 100 + 4096)));
    EXPECT_EQ(t->recip[0], 0);
    EXPECT_EQ(t->recip[3], 1365);
    // Below 64 the magnitude is exact; above it, quantised and at most the
    // true one; the strongest edges saturate at the table's end.
    int last = 0;
    for (int d = 0; d <= 1020; d += 5) {
        uint16_t mag;
        uint8_t code;
        chns_gradient(d, d, &mag, &code);
        double truth = sqrt(2.0) * d;
        if (d <= 45) {
            EXPECT_EQ(mag, lround(truth)) << d;
        }
        EXPECT_LE(mag, truth + 1) << d;
        EXPECT_GE(mag, last);
        last = mag;
    }
    uint16_t m;
    uint8_t c;
    chns_gradient(1020, 1020, &m, &c);
    EXPECT_LT(m, 1100); // true magnitude 1442
}

TEST(AcfChns, ScaleTable)
{
    ChnsPyramid p;
    ChnsConfig c = person_cfg();
    ASSERT_EQ(chns_pyramid_setup(&p, &c, 640, 360), 0);
    // min(640 / 32, 360 / 40) = 9: floor(8 log2 9) + 1 scales.
    EXPECT_EQ(p.n_scales, 26);
    const struct {
        int i, base, w, h;
    } rows[] = {{0, 0, 640, 360},  {3, 0, 493, 277},   {4, 0, 452, 254},   {5, 8, 414, 233}, {8, 8, 320, 180},
                {12, 8, 226, 127}, {13, 16, 207, 116}, {24, 24, 80, 45}, {25, 24, 73, 41}};
    for (auto &r : rows) {
        EXPECT_EQ(p.scales[r.i].base, r.base) << r.i;
        EXPECT_EQ(p.scales[r.i].w, r.w) << r.i;
        EXPECT_EQ(p.scales[r.i].h, r.h) << r.i;
        EXPECT_EQ(p.scales[r.i].cw, r.w / 2) << r.i;
    }
    EXPECT_FLOAT_EQ(p.scales[0].f_mag, 1.0f);
    EXPECT_NEAR(p.scales[3].f_mag, pow(2.0, 3.0 / 8 * 0.1158), 1e-5);
    EXPECT_NEAR(p.scales[5].f_hist, pow(2.0, -3.0 / 8 * 0.1158), 1e-5);
    EXPECT_FLOAT_EQ(p.scales[3].f_color, 1.0f);
    // Smaller than the smallest size: one scale, of the picture itself.
    for (auto wh : {std::pair{20, 30}, std::pair{31, 100}, std::pair{32, 40}}) {
        ChnsPyramid q;
        ASSERT_EQ(chns_pyramid_setup(&q, &c, wh.first, wh.second), 0);
        EXPECT_EQ(q.n_scales, 1) << wh.first << "x" << wh.second;
        EXPECT_EQ(q.scales[0].w, wh.first);
    }
    // Never more than 32.
    ChnsPyramid big;
    ASSERT_EQ(chns_pyramid_setup(&big, &c, 32 * 60, 40 * 60), 0);
    EXPECT_EQ(big.n_scales, 32);
}

TEST(AcfChns, ResampleByShrink)
{
    // 2x2, 4x4, ... sums with rounding, every plane.
    for (uint32_t f : {2u, 4u, 8u, 16u}) {
        const uint32_t dw = 3, dh = 2, sw = dw * f, sh = dh * f;
        std::vector<uint8_t> src(2 * sw * sh), dst(2 * dw * dh, 0xAA);
        for (size_t i = 0; i < src.size(); i++)
            src[i] = (uint8_t)(i < sw * sh ? 200 : 7);
        std::vector<uint16_t> row(dw);
        ASSERT_EQ(resample_by_shrink_u8(dst.data(), dw, dh, src.data(), sw, sh, 2, row.data()), 0) << f;
        for (size_t i = 0; i < dst.size(); i++)
            EXPECT_EQ(dst[i], i < dw * dh ? 200 : 7) << f;
    }
    // Rounding: (sum + 2) >> 2.
    const struct {
        uint8_t a, b, c, d, out;
    } rnd[] = {{0, 0, 0, 1, 0}, {0, 0, 1, 1, 1}, {0, 1, 1, 1, 1}, {255, 255, 255, 254, 255}, {1, 2, 2, 2, 2}};
    for (auto &r : rnd) {
        uint8_t src[4] = {r.a, r.b, r.c, r.d}, dst = 0;
        uint16_t row[1];
        ASSERT_EQ(resample_by_shrink_u8(&dst, 1, 1, src, 2, 2, 1, row), 0);
        EXPECT_EQ(dst, r.out);
    }
    // 16-bit, in place.
    std::vector<uint16_t> buf(16);
    for (int i = 0; i < 16; i++)
        buf[i] = (uint16_t)(1000 + (i % 4) * 4 + (i / 4) * 100);
    uint16_t row[2];
    ASSERT_EQ(resample_by_shrink_u16(buf.data(), 2, 2, buf.data(), 4, 4, 1, row), 0);
    EXPECT_EQ(buf[0], 1052);
    EXPECT_EQ(buf[1], 1060);
    EXPECT_EQ(buf[2], 1252);
    EXPECT_EQ(buf[3], 1260);
    // Zero size writes nothing; a ratio that is not a power of two is refused.
    uint8_t src[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, dst[4] = {9, 9, 9, 9};
    uint16_t r3[4];
    EXPECT_EQ(resample_by_shrink_u8(dst, 0, 1, src, 3, 3, 1, r3), -1);
    EXPECT_EQ(resample_by_shrink_u8(dst, 1, 0, src, 3, 3, 1, r3), -1);
    EXPECT_EQ(resample_by_shrink_u8(dst, 1, 1, src, 3, 3, 1, r3), -1);
    EXPECT_EQ(dst[0], 9);
}

TEST(AcfChns, NearestAndPad)
{
    const uint16_t src[6] = {10, 20, 30, 40, 50, 60}; // 3 x 2
    uint16_t dst[12];
    ASSERT_EQ(resample_nearest_u16(dst, 6, 2, src, 3, 2, 1, 1.0f), 0);
    const uint16_t want[12] = {10, 10, 20, 20, 30, 30, 40, 40, 50, 50, 60, 60};
    EXPECT_EQ(memcmp(dst, want, sizeof(want)), 0);
    ASSERT_EQ(resample_nearest_u16(dst, 3, 1, src, 3, 2, 1, 0.5f), 0);
    EXPECT_EQ(dst[0], 5);
    EXPECT_EQ(dst[2], 15);
    ASSERT_EQ(resample_nearest_u16(dst, 1, 1, src, 3, 2, 1, 1.0306f), 0);
    EXPECT_EQ(dst[0], (10 * 1055) >> 10);

    // Edge repeat: corners take the corner cell.
    const uint16_t s2[4] = {1, 2, 3, 4}; // 2 x 2
    uint16_t p[16];
    ASSERT_EQ(chns_pad(p, s2, 2, 2, 1, 1, 1, 1, 0), 0);
    const uint16_t rep[16] = {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4};
    EXPECT_EQ(memcmp(p, rep, sizeof(rep)), 0);
    ASSERT_EQ(chns_pad(p, s2, 2, 2, 1, 1, 0, 0, 7), 0);
    const uint16_t fill[8] = {7, 1, 2, 7, 7, 3, 4, 7};
    EXPECT_EQ(memcmp(p, fill, sizeof(fill)), 0);
    // A negative margin crops.
    const uint16_t s3[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(chns_pad(p, s3, 3, 3, 1, -1, -1, 0, 0), 0);
    EXPECT_EQ(p[0], 5);
    EXPECT_EQ(chns_pad(p, s3, 3, 3, 1, -2, 0, 0, 0), -1);
}

TEST(AcfChns, EdgesFillTheirBins)
{
    const int w = 32, h = 32;
    ChnsImage img;
    img.w = w;
    img.h = h;
    img.cw = w / 2;
    img.ch = h / 2;
    ASSERT_EQ(chns_ftrs_init(&img), 0);
    ASSERT_EQ(chns_set_size(&img, w, h, 2, 3), 0);
    std::vector<uint8_t> pl(3 * w * h);
    const int cells = (w / 2) * (h / 2);
    const struct {
        bool horizontal;
        int bin;
    } cases[] = {{true, 3}, {false, 0}};
    for (auto &c : cases) {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                pl[y * w + x] = pl[w * h + y * w + x] = pl[2 * w * h + y * w + x] =
                    (uint8_t)(((c.horizontal ? y : x) < 16) ? 40 : 200);
        for (int k = 0; k < 3; k++)
            img.planes[k] = pl.data() + k * w * h;
        ASSERT_EQ(chns_compute(&img), 0);
        uint64_t sum[6] = {};
        for (int b = 0; b < 6; b++)
            for (int i = 0; i < cells; i++)
                sum[b] += img.out[(4 + b) * cells + i];
        for (int b = 0; b < 6; b++)
            if (b != c.bin) {
                EXPECT_LT(sum[b] * 10, sum[c.bin]) << "bin " << b << " horizontal " << c.horizontal;
            }
        // The colour channels are four times the 8-bit scale away from the edge.
        EXPECT_EQ(img.out[0], 160);
        EXPECT_EQ(img.out[cells - 1], 800);
        // The magnitude channel is on the edge, not away from it.
        const uint16_t *m = img.out + 3 * cells;
        EXPECT_GT(c.horizontal ? m[8 * 16 + 4] : m[4 * 16 + 8], 0);
        EXPECT_EQ(m[0], 0);
    }
    // A flat picture: no gradient anywhere.
    std::fill(pl.begin(), pl.end(), 90);
    ASSERT_EQ(chns_compute(&img), 0);
    for (int i = 3 * cells; i < 10 * cells; i++)
        ASSERT_EQ(img.out[i], 0) << i;
    // A size beyond the buffers is refused.
    EXPECT_EQ(chns_set_size(&img, 64, 64, 2, 3), -1);
    chns_ftrs_free(&img);
}

// The approximated scales stay close to the same scales computed from the
// resized picture, and the halved octave close to a computed one.
TEST(AcfChns, ApproximationFollowsComputedScales)
{
    const int w = 320, h = 180;
    std::vector<uint8_t> img = textured(w, h, 7);
    ChnsConfig c = person_cfg();
    ChnsPyramid ap, ex;
    ChnsConfig ce = c;
    ce.approx = 0;
    ce.hi_res = 0;
    ASSERT_EQ(chns_pyramid_setup(&ap, &c, w, h), 0);
    ASSERT_EQ(chns_pyramid_setup(&ex, &ce, w, h), 0);
    ASSERT_EQ(chns_pyramid_init(&ap), 0);
    ASSERT_EQ(chns_pyramid_init(&ex), 0);
    const uint8_t *pl[3] = {img.data(), img.data() + w * h, img.data() + 2 * w * h};
    ASSERT_EQ(chns_set_image(&ap, pl[0], pl[1], pl[2]), 0);
    ASSERT_EQ(chns_set_image(&ex, pl[0], pl[1], pl[2]), 0);
    for (int i : {2, 6, 8, 10}) {
        ASSERT_EQ(chns_pyramid_scale(i, &ap), 0);
        std::vector<uint16_t> a(ap.out, ap.out + 10 * ap.out_w * ap.out_h);
        int aw = ap.out_w, ah = ap.out_h;
        ASSERT_EQ(chns_pyramid_scale(i, &ex), 0);
        // The exact table truncates sizes to whole cells; compare the common part.
        int cw = std::min(aw, (int)ex.out_w), chh = std::min(ah, (int)ex.out_h);
        // Colour, magnitude, all six histograms together (single bins move
        // between neighbours with resizing).
        const struct {
            int first, count;
            double tol;
        } groups[] = {{0, 1, 0.03}, {3, 1, 0.12}, {4, 6, 0.12}};
        for (auto &g : groups) {
            double sa = 0, se = 0;
            for (int k = g.first; k < g.first + g.count; k++)
                for (int y = 0; y < chh; y++)
                    for (int x = 0; x < cw; x++) {
                        sa += a[(size_t)k * aw * ah + y * aw + x];
                        se += ex.out[(size_t)k * ex.out_w * ex.out_h + y * ex.out_w + x];
                    }
            EXPECT_NEAR(sa / se, 1.0, g.tol) << "scale " << i << " channel " << g.first;
        }
    }
    chns_pyramid_free(&ap);
    chns_pyramid_free(&ex);
}

TEST(AcfChns, PaddedPyramidAndColourConversion)
{
    const int w = 128, h = 96;
    std::vector<uint8_t> img = textured(w, h, 3);
    ChnsConfig c; // defaults: RGB input, pad 3 x 4
    ChnsPyramid p;
    ASSERT_EQ(chns_pyramid_setup(&p, &c, w, h), 0);
    ASSERT_EQ(chns_pyramid_init(&p), 0);
    ASSERT_EQ(chns_set_image(&p, img.data(), img.data() + w * h, img.data() + 2 * w * h), 0);
    for (int i = 0; i < p.n_scales; i++) {
        ASSERT_EQ(chns_pyramid_scale(i, &p), 0) << i;
        EXPECT_EQ(p.out_w, p.scales[i].cw + 6);
        EXPECT_EQ(p.out_h, p.scales[i].ch + 8);
        const size_t pc = (size_t)p.out_w * p.out_h;
        // Colour repeats the edge cell; gradient channels are 0 in the margin.
        EXPECT_EQ(p.out[0], p.out[4 * p.out_w + 3]);
        EXPECT_EQ(p.out[3 * pc], 0);
        EXPECT_EQ(p.out[9 * pc + pc - 1], 0);
    }
    EXPECT_EQ(chns_pyramid_scale(p.n_scales, &p), -1);
    EXPECT_EQ(chns_pyramid_scale(-1, &p), -1);
    chns_pyramid_free(&p);
}
