// The downscaled frame, the Gaussian-mixture background and the frame
// difference: sizes and refusals, frame skipping, learning rates, the
// delayed and fast publication after a reset, movement stops, thresholds.
#include <cmath>
#include <cstring>
#include <vector>

#include "camera/libimage.h"
#include "ams_fixture.h"
#include "core/datastore/ds.h"

class NodesTest : public AmsTest {
protected:
    void SetUp() override
    {
        AmsTest::SetUp();
        for (uint32_t ch : {2u, 3u, 4u, 9u})
            subscribe(ch);
    }
    // The mask bit (x, y) of a record seen on a channel.
    static bool bit(const Seen &s, uint32_t width, uint32_t x, uint32_t y)
    {
        uint32_t stride = (width + 7) / 8;
        return (s.mask[y * stride + x / 8] >> (x % 8)) & 1;
    }
    const Seen *last(uint32_t ch) const
    {
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if (it->ch == ch)
                return &*it;
        return nullptr;
    }
    // A grey picture with a bright square of `size` pixels at (x, y).
    std::vector<uint8_t> square(int x, int y, int size, uint8_t bg = 90, uint8_t fg = 200)
    {
        auto p = picture(bg);
        for (int j = y; j < y + size; j++)
            std::memset(p.data() + j * 640 + x, fg, size);
        return p;
    }
};

TEST_F(NodesTest, DownscaleAveragesBlocks)
{
    init_nodes();
    auto p = picture(0);
    for (int y = 0; y < 4; y++)
        std::memset(p.data() + y * 640, 255, 4);   // the first 4 x 4 block
    for (int y = 4; y < 8; y++)
        for (int x = 0; x < 4; x++)
            p[y * 640 + x] = (uint8_t)(x * 4 + (y - 4));   // 0..15 -> mean 7 (integer)
    feed(p, 77);
    ASSERT_EQ(count(9), 1);
    EXPECT_EQ(seen[0].pts, 77u);
    GmmContext *g = gmm_context(0);
    ASSERT_EQ(g->width, 160);
    // The background of the first processed frame is the frame itself.
    BgmContext *b = bgm_context(0);
    EXPECT_EQ(b->bg.frame->y[0], 255);
    EXPECT_EQ(b->bg.frame->y[160], 7);
    EXPECT_EQ(b->bg.frame->y[1], 0);
}

TEST_F(NodesTest, DownscaleRefusesSizesAndLayouts)
{
    put(SUB_VFRAME_SYS_CONFIG_PATH, SubVframeSysConfig{150, 90});
    EXPECT_EQ(sub_vframe_init_dev(0), -1);
    EXPECT_EQ(count_logs("src width/height can't be divised by sub frame width/height"), 1);
    put(SUB_VFRAME_SYS_CONFIG_PATH, SubVframeSysConfig{160, 90});
    ASSERT_EQ(sub_vframe_init_dev(0), 0);
    std::vector<uint8_t> y(640 * 360, 1);
    VframeDesc d{1, 0, FC_Y, y.data(), y.data(), y.data()};
    EXPECT_EQ(sub_vframe_trigger_dev(0, &d, 1, nullptr), -1);
    EXPECT_EQ(count_logs("error collect type"), 1);
    EXPECT_EQ(sub_vframe_trigger_dev(0, &d, 2, nullptr), -1);
    EXPECT_EQ(count(9), 0);
    sub_vframe_deinit_dev(0);
}

TEST(GmmRate, AutomaticLearningRate)
{
    const struct {
        float configured;
        uint32_t n;
        float want;
    } cases[] = {{-1, 1, 0.5f}, {-1, 2, 0.25f}, {-1, 50, 0.01f}, {-1, 51, 0.01f}, {-1, 500, 0.01f},
                 {0.05f, 1, 0.5f}, {0.05f, 2, 0.05f}};
    for (auto &c : cases)
        EXPECT_FLOAT_EQ(gmm_learning_rate(c.configured, c.n, 100), c.want) << c.configured << " " << c.n;
}

TEST_F(NodesTest, GmmSkipsFramesAndDelaysTheForeground)
{
    BgmSysConfig b = get<BgmSysConfig>(BGM_SYS_CONFIG_PATH);
    b.bgm_freq = 2;
    put(BGM_SYS_CONFIG_PATH, b);
    GmmSysConfig g = get<GmmSysConfig>(GMM_SYS_CONFIG_PATH);
    g.attach_delay = 5;
    put(GMM_SYS_CONFIG_PATH, g);
    init_nodes();
    for (int i = 0; i < 18; i++)
        feed(picture(100), (uint64_t)i);
    EXPECT_EQ(count(9), 18);
    EXPECT_EQ(count(4), 6);   // one of every three, background from the first
    EXPECT_EQ(count(3), 1);   // the sixth processed frame
    EXPECT_EQ(last(3)->pts, 17u);
}

TEST_F(NodesTest, FastStartAfterAResetPublishesAtOnce)
{
    BgmSysConfig b = get<BgmSysConfig>(BGM_SYS_CONFIG_PATH);
    b.reset_event_fast_bgm_support = 1;
    put(BGM_SYS_CONFIG_PATH, b);
    init_nodes();
    feed(picture(100), 1);
    EXPECT_EQ(count(3), 0);
    ASSERT_EQ(gmm_control_dev(0, AMS_EV_GLOBAL, AMS_OP_RESET), 0);
    feed(picture(100), 2);
    ASSERT_EQ(count(3), 1);
    EXPECT_EQ(last(3)->fg_count, 0u);
}

TEST_F(NodesTest, CameraMovementFreezesTheBackgroundModel)
{
    init_nodes();
    uint8_t ptz[36] = {1};
    feed(picture(100), 1);
    int bg = count(4);
    EXPECT_EQ(ams_vdr_ptz_change_cb(MSG_PTZ_STATUS_EVENT, ptz, 36), 0);
    for (int i = 0; i < 5; i++)
        feed(picture(100), 2 + i);
    EXPECT_EQ(count(4), bg);
    EXPECT_EQ(count(3), 0);
    ptz[0] = 0;
    EXPECT_EQ(ams_vdr_ptz_change_cb(MSG_PTZ_STATUS_EVENT, ptz, 36), 0);
    feed(picture(100), 10);
    EXPECT_EQ(count(4), bg + 1);
}

TEST_F(NodesTest, GmmForegroundFollowsTheMovingSquare)
{
    init_nodes();
    // Warm up on a still scene with a little noise.
    auto base = picture(90);
    for (int i = 0; i < 40; i++) {
        auto p = base;
        for (size_t k = i % 7; k < 640 * 360; k += 7)
            p[k] = (uint8_t)(p[k] + ((k / 7) % 3) - 1);
        feed(p, (uint64_t)i);
    }
    ASSERT_NE(last(3), nullptr);
    EXPECT_LT(last(3)->fg_count, 160u * 90u / 100u);
    // A square of 64 x 64 pixels at (320, 160): 16 x 16 small pixels at (80, 40).
    for (int i = 0; i < 3; i++)
        feed(square(320, 160, 64), 100 + i);
    const Seen *s = last(3);
    ASSERT_NE(s, nullptr);
    // The refinement grows the mask by up to its radius (2).
    int inside = 0, outside = 0;
    for (uint32_t y = 0; y < 90; y++)
        for (uint32_t x = 0; x < 160; x++) {
            bool in = x >= 78 && x < 98 && y >= 38 && y < 58;
            if (bit(*s, 160, x, y))
                (in ? inside : outside)++;
        }
    EXPECT_GE(inside, 256);
    EXPECT_EQ(outside, 0);
    // The background image takes, per pixel, the component nearer to the
    // pixel: the street away from the square, the square's new component
    // under it.
    BgmContext *b = bgm_context(0);
    EXPECT_NEAR(b->bg.bg_data[10 * 160 + 10], 90, 2);
    EXPECT_EQ(b->bg.bg_data[45 * 160 + 88], 200);
}

TEST_F(NodesTest, ModelInitAndUpdateOnTheirOwn)
{
    GmmContext g{};
    g.K = 2;
    g.width = 4;
    g.height = 1;
    g.weight_init = 13;
    g.noise_sigma = 8;
    g.var_thresh = 6;
    g.background_ratio = 0.7f;
    std::vector<GmmComponent> model(8);
    g.model = model.data();
    uint8_t frame[4] = {10, 100, 200, 250};
    gmm_model_init(frame, &g);
    EXPECT_EQ(model[2].mean, 100);
    EXPECT_EQ(model[2].weight, 39);
    EXPECT_EQ(model[2].variance, 256);
    uint8_t mask[4] = {9, 9, 9, 9};
    // Learn the frame until the first component dominates the weight.
    for (int i = 0; i < 8; i++)
        gmm_model_update(frame, &g, mask, 0.5f);
    EXPECT_EQ(g.fg_count, 0u);
    EXPECT_GT(model[0].weight, 200);
    uint8_t next[4] = {12, 100, 90, 250};
    gmm_model_update(next, &g, mask, 0.5f);
    EXPECT_EQ(mask[0], 0);
    EXPECT_EQ(mask[1], 0);
    EXPECT_EQ(mask[2], 1);   // far from both components of that pixel
    EXPECT_EQ(g.fg_count, 1u);
    uint8_t untouched[4] = {7, 7, 7, 7};
    gmm_model_update(next, &g, untouched, 0.001f);   // rounds to 0 in 1/256: nothing
    EXPECT_EQ(untouched[0], 7);
}

TEST_F(NodesTest, FrameDifferenceThresholds)
{
    // Every frame processed, so each pair is compared.
    FgSysConfig fg = get<FgSysConfig>(FG_SYS_CONFIG_PATH);
    fg.fg_rate = 15;
    put(FG_SYS_CONFIG_PATH, fg);
    for (bool infrared : {false, true}) {
        seen.clear();
        if (infrared) {
            ams_deinit_dev(0);
            inited_ = false;
            set_lamps(1, 0);
        }
        init_nodes();
        int step = infrared ? 13 : 26;   // per pixel: 8 x 8 x step is the threshold
        auto prev = picture(100), cur = picture(100);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 16; x++)
                cur[y * 640 + x] = (uint8_t)(100 + step);
        cur[8] = (uint8_t)(100 + step + 1);   // block (1, 0) one over
        feed(prev, 1);
        EXPECT_EQ(count(2), 0);   // the first processed frame publishes nothing
        feed(cur, 2);
        ASSERT_EQ(count(2), 1);
        const Seen *s = last(2);
        EXPECT_EQ(s->fg_count, 1u) << infrared;
        EXPECT_FALSE(bit(*s, 80, 0, 0)) << infrared;
        EXPECT_TRUE(bit(*s, 80, 1, 0)) << infrared;
        EXPECT_EQ(s->pts, 2u);
    }
}

TEST_F(NodesTest, FrameDifferenceRateAndReset)
{
    init_nodes();   // 15/1 at fg_rate 5: every third frame
    for (int i = 1; i <= 12; i++)
        feed(picture((uint8_t)(i % 2 ? 50 : 150)), (uint64_t)i);
    ASSERT_EQ(count(2), 3);
    EXPECT_EQ(last(2)->pts, 12u);
    ASSERT_EQ(fg_control_dev(0, AMS_EV_GLOBAL, AMS_OP_RESET), 0);
    seen.clear();
    for (int i = 13; i <= 15; i++)
        feed(picture(50), (uint64_t)i);
    EXPECT_EQ(count(2), 0);   // the first processed frame after the reset
    for (int i = 16; i <= 18; i++)
        feed(picture(50), (uint64_t)i);
    EXPECT_EQ(count(2), 1);
    EXPECT_EQ(last(2)->fg_count, 0u);
    EXPECT_EQ(fg_control_dev(0, AMS_EV_MOVE, AMS_OP_STOP), -1);
}

TEST_F(NodesTest, SlowFrameDifferenceNeverStallsTheFrameSource)
{
    // One frame in five processed: a node holding its previous frame in the
    // ring of four would block the ring's writer for good.
    FgSysConfig fg = get<FgSysConfig>(FG_SYS_CONFIG_PATH);
    fg.fg_rate = 3;
    put(FG_SYS_CONFIG_PATH, fg);
    init_nodes();
    for (int i = 1; i <= 30; i++)
        feed(picture((uint8_t)(i % 2 ? 50 : 150)), (uint64_t)i);
    EXPECT_EQ(count(9), 30);
    EXPECT_EQ(count(2), 5);
    EXPECT_EQ(last(2)->fg_count, 80u * 45u);
}

TEST_F(NodesTest, FrameDifferenceRateTooHigh)
{
    FgSysConfig fg = get<FgSysConfig>(FG_SYS_CONFIG_PATH);
    fg.fg_rate = 20;
    put(FG_SYS_CONFIG_PATH, fg);
    EXPECT_EQ(fg_init_dev(0), -1);
    EXPECT_EQ(count_logs("Foreground interval is error."), 1);
    fg_deinit_dev(0);
}

TEST_F(NodesTest, SquareRootTableIsNamedForTheRoot)
{
    float *t = get_sqrt_mapping_table();
    ASSERT_NE(t, nullptr);
    EXPECT_FLOAT_EQ(t[65535], sqrtf(65535.0f));
    EXPECT_EQ(t, get_sqrt_mapping_table());
    EXPECT_NE(std::string(shm_ams_name()), "sync_shm_ams_1");
    EXPECT_EQ(std::string(shm_ams_name()).rfind("sync_shm_ams_1_", 0), 0u);
    EXPECT_EQ(shm_ams_create(2, 16), nullptr);
    EXPECT_EQ(shm_ams_create(1, 0), nullptr);
}

// The frame difference's sums of absolute differences, eight pixels at a
// time, against the plain block-by-block sums: the same mask and count for
// block widths of 4, 8, 16 and 24 (with and without remainder columns and
// rows), noise, edges, full-scale differences and both thresholds.
TEST(FrameDifferenceFast, MatchesThePlainSums)
{
    struct Case {
        uint32_t fw, fh, mw, mh;
    } cases[] = {
        {640, 360, 80, 45},  {320, 180, 80, 45},  {1280, 720, 80, 45}, {647, 363, 80, 45},
        {1920, 1080, 80, 45}, {648, 360, 81, 45}, {16, 8, 1, 1},       {8, 8, 2, 2},
    };
    uint32_t seed = 12345;
    auto rnd = [&]() {
        seed = seed * 1103515245u + 12345u;
        return (uint8_t)(seed >> 16);
    };
    for (const Case &c : cases) {
        const size_t n = (size_t)c.fw * c.fh;
        for (int kind = 0; kind < 5; kind++) {
            std::vector<uint8_t> a(n), b(n);
            for (size_t i = 0; i < n; i++) {
                const uint32_t x = (uint32_t)(i % c.fw), y = (uint32_t)(i / c.fw);
                switch (kind) {
                case 0: a[i] = rnd(); b[i] = rnd(); break;                             // noise
                case 1: a[i] = 100; b[i] = (uint8_t)(100 + (rnd() % 61) - 30); break;  // near the threshold
                case 2: a[i] = x < c.fw / 2 ? 255 : 0; b[i] = 255 - a[i]; break;       // full scale
                case 3: a[i] = (uint8_t)(x * 7 + y); b[i] = (uint8_t)(x * 7 + y + (x % 13 == 0 ? 90 : 0)); break;
                default: a[i] = b[i] = (uint8_t)(x ^ y); break;                        // no difference
                }
            }
            for (int ir : {0, 1}) {
                std::vector<uint8_t> fast((size_t)c.mw * c.mh, 7), plain((size_t)c.mw * c.mh, 9);
                const uint32_t nf = fg_diff_mask(a.data(), b.data(), c.fw, c.fh, c.mw, c.mh, ir, fast.data());
                const uint32_t np = fg_diff_mask_plain(a.data(), b.data(), c.fw, c.fh, c.mw, c.mh, ir, plain.data());
                SCOPED_TRACE(testing::Message() << c.fw << "x" << c.fh << " -> " << c.mw << "x" << c.mh
                                                << " kind " << kind << " infrared " << ir);
                EXPECT_EQ(nf, np);
                EXPECT_EQ(fast, plain);
            }
        }
    }
}
