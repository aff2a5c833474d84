// The boosted-tree detector: suppression, the two cascades, the split scan,
// full slots, the model table, and the trained models on pictures of the
// simulated sensor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "acf_box.h"
#include "analytics/acf/acf_detect.h"
#include "platform/mi/mi_debug.h"
#include "platform/mi/mi_internal.h"
#include "platform/mi/mi_script.h"

namespace {

AcfBox box(float score, int x0, int y0, int x1, int y1)
{
    return acf_box(x0, y0, x1, y1, 0, score);
}

// A model of `trees` equal trees over a 4 x 4 window: node 0 reads channel 0
// at cell (0, 0) against `thr`, its children everything against 0; the left
// subtree's leaves are -0.25, the right one's +0.25.
struct TinyModel {
    std::vector<uint16_t> fids, thrs;
    std::vector<int16_t> hs;
    AcfModel m{};
    TinyModel(uint16_t thr, uint32_t trees)
    {
        for (uint32_t t = 0; t < trees; t++) {
            fids.insert(fids.end(), {0, 0, 0});
            thrs.insert(thrs.end(), {thr, 0, 0});
            hs.insert(hs.end(), {-16384, -16384, 16384, 16384});
        }
        m.model_w = m.model_pad_w = 4;
        m.model_h = m.model_pad_h = 4;
        m.n_channels = 10;
        m.tree_depth = 2;
        m.n_nodes = 3;
        m.n_trees = trees;
        m.fids = fids.data();
        m.thrs = thrs.data();
        m.hs = hs.data();
        m.flag = 1;
    }
};

// Pictures of the sensor's still street at 320 x 180 (the sensor picture
// halved, as the person node's windows are), with figures, boxes and discs.
struct Street {
    mi::Scene *scene = mi::scene_create();
    mi::FrameRef f = mi::frame_alloc(640, 360);
    std::vector<uint8_t> y, u, v;
    Street() : y(320 * 180), u(320 * 180), v(320 * 180) {}
    ~Street()
    {
        mi::scene_destroy(scene);
        mi_sim_set_scene(nullptr);
    }
    void render(const char *script)
    {
        ASSERT_EQ(mi_sim_set_scene(script), 0);
        mi::SceneParams p;
        p.w = 640;
        p.h = 360;
        p.noise = 2;
        mi::scene_render(scene, p, 1, f.get());
    }
    void figure(int cx, int foot, int height)
    {
        mi_scene_draw_figure(f->y(), f->uv(), 640, 360, cx, foot, height, 0.3, 170, 55, 110, 190);
    }
    void halve()
    {
        std::vector<uint16_t> row(640);
        resample_by_shrink_u8(y.data(), 320, 180, f->y(), 640, 360, 1, row.data());
        for (size_t i = 0; i < y.size(); i++) {
            u[i] = f->uv()[2 * i];
            v[i] = f->uv()[2 * i + 1];
        }
    }
};

struct Detector {
    AcfDetect d;
    explicit Detector(bool upper = true)
    {
        ChnsConfig c = chns_person_config();
        EXPECT_EQ(acf_detect_create(&d, &c, 320, 180), 0);
        AcfSlotConfig fb;
        fb.model_id = 4;
        EXPECT_EQ(acf_detect_set_model(&d, 0, &fb), 0);
        if (upper) {
            AcfSlotConfig ub;
            ub.model_id = 10;
            ub.detector = 1;
            EXPECT_EQ(acf_detect_set_model(&d, 1, &ub), 0);
        }
        EXPECT_EQ(acf_detect_init(&d), 0);
    }
    ~Detector() { acf_detect_free(&d); }
};

} // namespace

TEST(AcfDetect, ModelTable)
{
    for (uint32_t id : {4u, 5u, 10u, 11u, 12u, 13u}) {
        const AcfModel *m = acf_model_get(id);
        ASSERT_NE(m, nullptr) << id;
        EXPECT_GT(m->n_trees, 0u) << id;
        EXPECT_EQ(m->n_trees % 8, 0u) << id;
        EXPECT_EQ(m->n_nodes, id == 10 ? 7 : 3) << id;
        EXPECT_EQ(m->n_channels, 10);
        EXPECT_EQ(m->flag, 1u);
        const bool upper = id == 10 || id == 11 || id == 13;
        EXPECT_EQ(m->model_w, upper ? 16u : 12u) << id;
        EXPECT_EQ(m->model_h, upper ? 20u : 28u) << id;
        for (uint32_t k = 0; k < m->n_trees * m->n_nodes; k++)
            ASSERT_LT(m->fids[k], m->n_channels * m->model_pad_w * m->model_pad_h) << id;
    }
    for (uint32_t id : {0u, 1u, 3u, 6u, 9u})
        EXPECT_EQ(acf_model_get(id)->n_trees, 0u);
    EXPECT_EQ(acf_model_get(14), nullptr);
    EXPECT_EQ(acf_model_get(0xFFFFFFFF), nullptr);
    // The infrared and white-lamp ids share the night trees.
    EXPECT_EQ(acf_model_get(5)->fids, acf_model_get(12)->fids);
    EXPECT_EQ(acf_model_get(11)->fids, acf_model_get(13)->fids);
}

TEST(AcfDetect, SuppressionOrderAndContainment)
{
    // Scores less than 1 apart keep their scan order; 1 or more apart sort.
    {
        AcfBox b[3] = {box(3.2f, 0, 0, 10, 10), box(3.7f, 100, 0, 110, 10), box(5.0f, 200, 0, 210, 10)};
        uint32_t n = 3;
        ASSERT_EQ(nms(b, &n, 1, 0, 0.65f), 0);
        ASSERT_EQ(n, 3u);
        EXPECT_FLOAT_EQ(b[0].score, 5.0f);
        EXPECT_FLOAT_EQ(b[1].score, 3.2f);
        EXPECT_FLOAT_EQ(b[2].score, 3.7f);
    }
    // A box inside a larger, better one goes in mode 0 at any threshold
    // below 1; against the union (mode 1) only when it is large enough.
    const struct {
        int mode;
        float thr;
        uint32_t kept;
    } cases[] = {{0, 0.1f, 1}, {0, 0.65f, 1}, {0, 0.99f, 1}, {1, 0.05f, 1}, {1, 0.2f, 2}};
    for (auto &c : cases) {
        AcfBox b[2] = {box(2.0f, 10, 10, 20, 30), box(9.0f, 0, 0, 40, 60)};
        uint32_t n = 2;
        ASSERT_EQ(nms(b, &n, 1, c.mode, c.thr), 0);
        EXPECT_EQ(n, c.kept) << "mode " << c.mode << " thr " << c.thr;
        EXPECT_FLOAT_EQ(b[0].score, 9.0f);
    }
    // Greedy: a suppressed box suppresses nothing; not greedy, it does.
    for (int greedy : {1, 0}) {
        AcfBox b[3] = {box(9, 0, 0, 20, 20), box(5, 12, 0, 32, 20), box(1, 24, 0, 44, 20)};
        uint32_t n = 3;
        ASSERT_EQ(nms(b, &n, greedy, 1, 0.2f), 0);
        EXPECT_EQ(n, greedy ? 2u : 1u);
    }
    uint32_t z = 0;
    EXPECT_EQ(nms(nullptr, &z, 1, 0, 0.5f), -1);
}

// Equal value and threshold: the neighbourhood cascade goes left, the plain
// one right.
TEST(AcfDetect, CascadesDifferOnlyOnEquality)
{
    std::vector<uint8_t> flat(64 * 64, 100);
    for (int crosstalk : {1, 0}) {
        // Channel 0 of a flat picture of 100 is 400 (four times the scale).
        TinyModel tm(400, 8);
        AcfDetect d;
        ChnsConfig c = chns_person_config();
        c.min_w = 8;
        c.min_h = 8;
        ASSERT_EQ(acf_detect_create(&d, &c, 64, 64), 0);
        AcfSlotConfig s;
        s.model = &tm.m;
        s.crosstalk = (uint8_t)crosstalk;
        s.casc_thr = -100.0f;
        s.thr = 0.0f;
        ASSERT_EQ(acf_detect_set_model(&d, 0, &s), 0);
        ASSERT_EQ(acf_detect_init(&d), 0);
        ASSERT_EQ(acf_detect_set_image(&d, flat.data(), flat.data(), flat.data()), 0);
        ASSERT_EQ(acf_detect(&d), 0);
        if (crosstalk)
            EXPECT_EQ(d.merged_count, 0u);
        else
            EXPECT_GT(d.merged_count, 0u);
        acf_detect_free(&d);
    }
}

TEST(AcfDetect, FullSlotStopsContributing)
{
    std::vector<uint8_t> flat(96 * 96, 60);
    TinyModel tm(0, 8); // every window scores 8 x 0.25
    for (uint32_t max : {1u, 5u, 20u}) {
        AcfDetect d;
        ChnsConfig c = chns_person_config();
        c.min_w = 8;
        c.min_h = 8;
        ASSERT_EQ(acf_detect_create(&d, &c, 96, 96), 0);
        AcfSlotConfig s;
        s.model = &tm.m;
        s.crosstalk = 0;
        s.max_boxes = max;
        ASSERT_EQ(acf_detect_set_model(&d, 0, &s), 0);
        ASSERT_EQ(acf_detect_init(&d), 0);
        ASSERT_EQ(acf_detect_set_image(&d, flat.data(), flat.data(), flat.data()), 0);
        ASSERT_EQ(acf_detect(&d), 0);
        EXPECT_LE(d.slots[0].count, max);
        // Exactly `max` windows were scored: the first `max` all pass.
        EXPECT_EQ(d.windows, max);
        EXPECT_GE(d.merged_count, 1u);
        EXPECT_EQ(d.scale_index, d.pyramid.n_scales);
        acf_detect_free(&d);
    }
    // An empty model gives no windows at all.
    AcfDetect d;
    ChnsConfig c = chns_person_config();
    ASSERT_EQ(acf_detect_create(&d, &c, 96, 96), 0);
    AcfSlotConfig s;
    s.model_id = 0;
    ASSERT_EQ(acf_detect_set_model(&d, 0, &s), 0);
    ASSERT_EQ(acf_detect_init(&d), 0);
    ASSERT_EQ(acf_detect_set_image(&d, flat.data(), flat.data(), flat.data()), 0);
    ASSERT_EQ(acf_detect(&d), 0);
    EXPECT_EQ(d.windows, 0u);
    EXPECT_EQ(d.merged_count, 0u);
    acf_detect_free(&d);
}

TEST(AcfDetect, FindsTheFigureNotBoxesOrDiscs)
{
    Street st;
    Detector det;
    // Figures of 60 to 150 detection-image pixels (120 to 300 on the sensor).
    for (int H : {120, 160, 220, 300}) {
        st.render("\n");
        st.figure(300, 40 + H, H);
        st.halve();
        ASSERT_EQ(acf_detect_set_image(&det.d, st.y.data(), st.u.data(), st.v.data()), 0);
        det.d.merged_count = 0;
        ASSERT_EQ(acf_detect(&det.d), 0);
        bool hit = false;
        for (uint32_t i = 0; i < det.d.merged_count; i++) {
            const AcfBox &b = det.d.merged[i];
            const int cx = (b.x0 + b.x1) / 2;
            hit = hit || (std::abs(cx - 150) < 12 && b.y0 < 20 + H / 2 / 4 + 10 && b.y1 > 20 + H / 4);
        }
        EXPECT_TRUE(hit) << "figure of " << H;
    }
    // A box and a disc of the figure's size: nothing.
    for (const char *s : {"object box 3000 hold 0 5000 5000\n", "object disc 3000 hold 0 5000 5000\n",
                          "object box 4500 hold 0 3000 5000\nobject disc 2000 hold 0 7000 6000\n"}) {
        st.render(s);
        st.halve();
        ASSERT_EQ(acf_detect_set_image(&det.d, st.y.data(), st.u.data(), st.v.data()), 0);
        det.d.merged_count = 0;
        ASSERT_EQ(acf_detect(&det.d), 0);
        EXPECT_EQ(det.d.merged_count, 0u) << s;
    }
}

// With the split set, the first call scans scales 0..2 and the second,
// resumed, the rest; each call clears the slot lists, the merged list
// collects both.
TEST(AcfDetect, SplitScan)
{
    Street st;
    st.render("\n");
    st.figure(200, 300, 200);
    st.figure(500, 140, 110);
    st.halve();
    Detector whole(false), split(false);
    ASSERT_EQ(acf_detect_set_image(&whole.d, st.y.data(), st.u.data(), st.v.data()), 0);
    whole.d.merged_count = 0;
    ASSERT_EQ(acf_detect(&whole.d), 0);
    const uint64_t whole_windows = whole.d.windows;

    split.d.split = 1;
    ASSERT_EQ(acf_detect_set_image(&split.d, st.y.data(), st.u.data(), st.v.data()), 0);
    split.d.merged_count = 0;
    ASSERT_EQ(acf_detect(&split.d), 0);
    EXPECT_EQ(split.d.scale_index, 3);
    const uint64_t first = split.d.windows;
    const uint32_t after_first = split.d.merged_count;
    split.d.resume = 1;
    ASSERT_EQ(acf_detect(&split.d), 0);
    EXPECT_EQ(split.d.scale_index, split.d.pyramid.n_scales);
    // The second call starts with empty slot lists, so it scans at least
    // what the single call scanned after its first three scales.
    EXPECT_GT(first, 0u);
    EXPECT_GE(first + split.d.windows, whole_windows);
    EXPECT_GE(split.d.merged_count, after_first);
    // Both figures (centres 100 and 250 of the halved picture) are in the
    // list the two calls collected.
    for (int cx : {100, 250}) {
        bool hit = false;
        for (uint32_t i = 0; i < split.d.merged_count; i++)
            hit = hit || std::abs((split.d.merged[i].x0 + split.d.merged[i].x1) / 2 - cx) < 12;
        EXPECT_TRUE(hit) << cx;
    }
    // A new image starts again at scale 0.
    ASSERT_EQ(acf_detect_set_image(&split.d, st.y.data(), st.u.data(), st.v.data()), 0);
    EXPECT_EQ(split.d.scale_index, 0);
    EXPECT_EQ(split.d.resume, 0);
}
