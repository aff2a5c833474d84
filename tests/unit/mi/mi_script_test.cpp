// The scene script: its statements, the objects' paths, what the renderer
// draws with a script (a still street, objects, covers) and the control file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/mem_owner.h"
#include "platform/mi/mi_debug.h"
#include "platform/mi/mi_internal.h"
#include "platform/mi/mi_script.h"
#include "platform/orva_root.h"

namespace {

// Each result keeps its own frame beside the value scene_render returned, so two renders can be
// compared pixel by pixel.
struct Rendered {
    mi::FrameRef f;
    uint32_t mean;
};

// Renders one 320x180 frame into a freshly allocated buffer. Callers give each frame of a scene a
// new seq, and vary t only where the clock matters.
Rendered render(mi::Scene *s, double t, uint64_t seq, double exposure = 1.0, uint32_t noise = 1)
{
    mi::SceneParams p;
    p.w = 320;
    p.h = 180;
    p.t_s = t;
    p.exposure = exposure;
    p.noise = noise;
    mi::FrameRef f = mi::frame_alloc(320, 180);
    uint32_t m = mi::scene_render(s, p, seq, f.get());
    return {f, m};
}

// Both frames must have the same size, since one index runs through both luma planes. A single
// differing pixel is enough to raise the result.
int max_luma_diff(const mi::Frame &a, const mi::Frame &b)
{
    int d = 0;
    for (size_t i = 0; i < (size_t)a.w * a.h; i++)
        d = std::max(d, abs((int)a.y()[i] - (int)b.y()[i]));
    return d;
}

class ScriptTest : public ::testing::Test {
protected:
    // The script is set for the whole process, not for one Scene, so it would reach the next test.
    // Null is needed here: an empty string is itself a script, the still street.
    void TearDown() override { mi_sim_set_scene(nullptr); }
};

} // namespace

TEST_F(ScriptTest, Statements)
{
    const struct {
        const char *text;
        bool ok;
        size_t objects;
    } cases[] = {
        {"", true, 0},
        {"# only a comment\n\n", true, 0},
        {"object box 1500 hold 0 1000 5000 4 9000 5000\n", true, 1},
        {"object figure 3000 loop 0 500 7000 10 9500 7000 # walks\ncover blur\n", true, 1},
        {"object disc 800 hold 0.5 5000 5000", true, 1},
        {"cover dark\r\n", true, 0},
        {"object box 1500 hold 0 1000\n", false, 0},             // a point short
        {"object box 0 hold 0 1000 5000\n", false, 0},           // size
        {"object box 1500 stay 0 1000 5000\n", false, 0},
        {"object lorry 1500 hold 0 1000 5000\n", false, 0},
        {"object box 1500 hold 2 1000 5000 1 2000 5000\n", false, 0},   // times go back
        {"object box 1500 hold 0 10001 5000\n", false, 0},
        {"object box 1500 hold 0 1e3x 5000\n", false, 0},
        {"object box 1500 hold -1 1000 5000\n", false, 0},
        {"cover fog\n", false, 0},
        {"cover grey\ncover dark\n", false, 0},
        {"light 5\n", false, 0},
    };
    for (auto &c : cases) {
        mi::SceneScript s;
        std::string why;
        EXPECT_EQ(mi::scene_script_parse(c.text, strlen(c.text), &s, &why), c.ok) << c.text << why;
        // The object count is compared only for accepted texts; nothing is expected of s after a
        // refusal.
        if (c.ok) {
            EXPECT_EQ(s.objects.size(), c.objects) << c.text;
        }
    }
    std::string many;
    // Each line is valid alone, so only the number of objects can cause the refusal.
    for (int i = 0; i < 17; i++)
        many += "object square 500 hold 0 100 100\n";
    mi::SceneScript s;
    EXPECT_FALSE(mi::scene_script_parse(many.data(), many.size(), &s, nullptr));
    // The explicit length of 12 keeps the NUL and the x after the ten letters. Without it the
    // string would end at the NUL and be a valid script.
    std::string nul("cover grey\0x", 12);
    EXPECT_FALSE(mi::scene_script_parse(nul.data(), nul.size(), &s, nullptr));
    EXPECT_EQ(mi_sim_set_scene("cover fog"), -1);
}

TEST_F(ScriptTest, Paths)
{
    mi::SceneObject o;
    // Points are time, x, y. Going from 1000 to 9000 in 4 s is 2000 a second, so t=1 gives 3000.
    // With hold, t=9 stays at 9000; with loop, t=5 is 1 s into the second round and gives 3000
    // again.
    o.path = {{0, 1000, 5000}, {4, 9000, 5000}};
    const struct {
        bool loop;
        double t, x;
    } cases[] = {{false, 0, 1000}, {false, 1, 3000}, {false, 4, 9000}, {false, 9, 9000},
                 {true, 5, 3000}, {true, 7, 7000}};
    for (auto &c : cases) {
        o.loop = c.loop;
        double x, y;
        mi::scene_object_position(o, c.t, &x, &y);
        EXPECT_NEAR(x, c.x, 1e-9) << c.loop << " " << c.t;
        EXPECT_NEAR(y, 5000, 1e-9);
    }
}

TEST_F(ScriptTest, StillStreetChangesOnlyByNoise)
{
    mi::Scene *s = mi::scene_create();
    Rendered a = render(s, 10.0, 1), b = render(s, 17.3, 2);
    EXPECT_GT(max_luma_diff(*a.f, *b.f), 40);   // the usual scene moves, and its clock runs
    ASSERT_EQ(mi_sim_set_scene(""), 0);
    // The same two times as before, so a clock still running would show. Two pixels one step off
    // in opposite directions differ by 2, hence the bound.
    Rendered c = render(s, 10.0, 3), d = render(s, 17.3, 4);
    EXPECT_LE(max_luma_diff(*c.f, *d.f), 2);    // unit gain: +-1 step of sensor noise
    mi::scene_destroy(s);
}

// The scene's planes are in the buffer accounting under the sensor: both
// backgrounds and the noise table, moved when a new frame size reallocates
// them, forgotten when the scene goes.
TEST_F(ScriptTest, ScenePlanesAreAccounted)
{
    // Taken before the scene exists, so that ranges already under this owner do not disturb the
    // comparisons.
    uint32_t n0 = 0;
    const uint64_t b0 = mem_owner_bytes(MEM_OWNER_CHIP_SENSOR, &n0);
    mi::Scene *s = mi::scene_create();
    const struct {
        uint32_t w, h;
    } sizes[] = {{320, 180}, {640, 360}, {320, 180}};
    // The size grows and then shrinks back, so a range left over from the larger planes would show
    // in the third round.
    for (const auto &z : sizes) {
        mi::SceneParams p;
        p.w = z.w;
        p.h = z.h;
        p.noise = 1;
        mi::FrameRef f = mi::frame_alloc(z.w, z.h);
        mi::scene_render(s, p, 1, f.get());
        uint32_t n = 0;
        // Each background is a luma plane and a half-size chroma plane: at 320x180, 57600 + 28800
        // = 86400 bytes, twice. With the noise table's 65536 that makes 238336 bytes in five
        // ranges.
        const uint64_t planes = 2 * ((uint64_t)z.w * z.h + (uint64_t)z.w * z.h / 2);
        EXPECT_EQ(mem_owner_bytes(MEM_OWNER_CHIP_SENSOR, &n), b0 + planes + 65536) << z.w;
        EXPECT_EQ(n, n0 + 5) << z.w;
    }
    mi::scene_destroy(s);
    uint32_t n = 0;
    EXPECT_EQ(mem_owner_bytes(MEM_OWNER_CHIP_SENSOR, &n), b0);
    EXPECT_EQ(n, n0);
}

TEST_F(ScriptTest, ObjectsAreDrawnWhereTheirPathsAre)
{
    mi::Scene *s = mi::scene_create();
    ASSERT_EQ(mi_sim_set_scene(""), 0);
    Rendered still = render(s, 0, 1);
    // Positions are ten-thousandths of the frame: 2500 of 320 is x=80, 5000 of 180 is y=90. The
    // figure's 4000 is 72 rows centred on y=90, so its feet are at 90 + 36 = 126.
    ASSERT_EQ(mi_sim_set_scene("object square 2000 hold 0 2500 5000 1000 2500 5000\n"
                               "object figure 4000 hold 0 7500 5000\n"),
              0);
    Rendered r = render(s, 0, 2);
    // The square's centre (80, 90) is its luma 120; far from both, the street.
    EXPECT_EQ(r.f->y()[90 * 320 + 80], 120);
    EXPECT_LE(abs((int)r.f->y()[20 * 320 + 160] - (int)still.f->y()[20 * 320 + 160]), 2);
    // The figure stands 72 pixels tall on (240, 126): head near the top,
    // clothes at the hips, nothing of it beside it.
    EXPECT_EQ(r.f->y()[(126 - 72 + 4) * 320 + 240], 170);
    // Row 86 is 40 pixels above the feet; the next check looks 40 pixels to the right in the same
    // row.
    EXPECT_EQ(r.f->y()[(126 - 40) * 320 + 240], 55);
    EXPECT_NE(r.f->y()[(126 - 40) * 320 + 280], 55);
    mi::scene_destroy(s);
}

TEST_F(ScriptTest, CoversAndTheLightThroughThem)
{
    mi::Scene *s = mi::scene_create();
    EXPECT_DOUBLE_EQ(mi::scene_script_light_factor(), 1.0);
    ASSERT_EQ(mi_sim_set_scene("cover grey\n"), 0);
    EXPECT_LT(mi::scene_script_light_factor(), 1.0);
    Rendered g = render(s, 0, 1);
    EXPECT_NEAR((double)g.mean, 128, 2);
    ASSERT_EQ(mi_sim_set_scene("cover dark\n"), 0);
    // The auto exposure cannot make up for the cap: at the highest gain (the
    // lit picture's noise 13) the picture is the sensor's dark one, its black
    // level with a read noise of about 1.4 codes, never luma 0.
    double e = mi::scene_script_light_factor() * 4;
    Rendered d = render(s, 0, 2, e, 13);
    uint8_t lo = 255, hi = 0;
    double total = 0, sq = 0;
    const size_t n = 320 * 180;
    for (size_t i = 0; i < n; i++) {
        const uint8_t v = d.f->y()[i];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        total += v;
        sq += (double)v * v;
    }
    // The deviation is the root of the mean square less the squared mean: for 15 and 17 that is
    // 257 - 256, so 1.
    const double mean = total / n, sd = std::sqrt(sq / n - mean * mean);
    EXPECT_NEAR(mean, 16, 0.5);
    EXPECT_NEAR(sd, 1.4, 0.2);
    // Unbounded noise of this spread would put some of the 57600 pixels outside 13 to 19, so the
    // limits also check that its tails are cut.
    EXPECT_GE(lo, 13);
    EXPECT_LE(hi, 19);
    ASSERT_EQ(mi_sim_set_scene("cover blur\n"), 0);
    Rendered b = render(s, 0, 3);
    ASSERT_EQ(mi_sim_set_scene(""), 0);
    Rendered sharp = render(s, 0, 4);
    // Sums the luma steps between horizontal neighbours, a measure of sharpness. Starting at i = 1
    // keeps the left neighbour in the same row.
    auto energy = [](const mi::Frame &f) {
        long long sum = 0;
        for (size_t j = 0; j < f.h; j++)
            for (size_t i = 1; i < f.w; i++)
                sum += abs((int)f.y()[j * f.w + i] - (int)f.y()[j * f.w + i - 1]);
        return sum;
    };
    // Blur must remove more than three quarters of the steps in the same street without a cover.
    EXPECT_LT(energy(*b.f) * 4, energy(*sharp.f));
    mi::scene_destroy(s);
}

TEST_F(ScriptTest, ControlFileUnderTheRoot)
{
    char tmpl[] = "/tmp/orva-mi-script-XXXXXX";
    // mkdtemp writes the final name into tmpl, which is why it is a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    orva_set_root(tmpl);
    std::filesystem::create_directories(std::string(tmpl) + "/tmp/mi_sim");
    std::string file = std::string(tmpl) + "/tmp/mi_sim/scene";
    // The temporary stream is closed at the end of the statement, so the poll reads the whole
    // text.
    std::ofstream(file) << "cover grey\n";
    mi::scene_script_poll();
    EXPECT_LT(mi::scene_script_light_factor(), 1.0);
    std::ofstream(file) << "cover fog\n";   // refused: the script in force stays
    mi::scene_script_poll();
    EXPECT_LT(mi::scene_script_light_factor(), 1.0);
    std::filesystem::remove(file);
    mi::scene_script_poll();
    EXPECT_DOUBLE_EQ(mi::scene_script_light_factor(), 1.0);
    // The root is process-wide too, and must not keep pointing at the directory deleted next.
    orva_set_root(nullptr);
    std::filesystem::remove_all(tmpl);
}
