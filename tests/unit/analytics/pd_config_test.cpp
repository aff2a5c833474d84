// The person node's settings: the stored defaults, their checks against the
// frame, and the score thresholds the sensitivity curves give.
#include <vector>

#include "ams_fixture.h"
#include "analytics/nodes/pd.h"

namespace {

class PdConfigTest : public AmsTest {
protected:
    PdAcfSysConfig defaults() { return get<PdAcfSysConfig>(PD_ACF_SYS_CONFIG_PATH); }
};

TEST_F(PdConfigTest, DefaultsPassTheChecksOnTheFrame)
{
    const PdAcfSysConfig c = defaults();
    EXPECT_EQ(c.sensitivity_step, 10);
    EXPECT_EQ(c.max_window_width, 640);
    EXPECT_EQ(c.image_height_scale, 500);
    EXPECT_EQ(c.pd_acf_detect_interval, 2);
    EXPECT_DOUBLE_EQ(c.pd_sensitivity_step[9], 100.0);
    EXPECT_EQ(pd_check_config(&c, 640, 360), 0);
}

TEST_F(PdConfigTest, ChecksAgainstTheFrame)
{
    struct Case {
        const char *name;
        uint16_t w, h, sx, sy;
        uint8_t steps;
        int want;
    } cases[] = {
        {"whole frame halved", 640, 360, 500, 500, 10, 0},
        {"a quarter of the frame, halved", 320, 180, 500, 500, 10, 0},
        {"quartered", 640, 360, 250, 250, 10, 0},
        {"wider than the frame", 660, 360, 500, 500, 10, -1},
        {"higher than the frame", 640, 368, 500, 500, 10, -1},
        {"not the frame's shape", 640, 320, 500, 500, 10, -1},
        {"factors differ", 640, 360, 500, 250, 10, -1},
        {"no shrink", 640, 360, 1000, 1000, 10, -1},
        {"not a power of two", 640, 360, 333, 333, 10, -1},
        {"zero factor", 640, 360, 0, 0, 10, -1},
        {"one-point curve", 640, 360, 500, 500, 1, -1},
        {"eleven-point curve", 640, 360, 500, 500, 11, -1},
    };
    for (const Case &k : cases) {
        PdAcfSysConfig c = defaults();
        c.max_window_width = k.w;
        c.max_window_height = k.h;
        c.image_width_scale = k.sx;
        c.image_height_scale = k.sy;
        c.sensitivity_step = k.steps;
        EXPECT_EQ(pd_check_config(&c, 640, 360), k.want) << k.name;
    }
    PdAcfSysConfig c = defaults();
    c.pd_sensitivity_step[4] = c.pd_sensitivity_step[3];
    EXPECT_EQ(pd_check_config(&c, 640, 360), -1) << "levels not rising";
}

// Thresholds: the day curves by day, white lamp and infrared after them;
// between two points linear, beyond the used points the last one's value.
TEST_F(PdConfigTest, ThresholdsFollowTheCurves)
{
    PdAcfSysConfig c = defaults();
    for (int k = 0; k < 10; k++) {
        c.pd_score_thresh_fb_day[k] = 10 - k;
        c.pd_score_thresh_ub_day[k] = 20 - k;
        c.pd_score_thresh_fb_ir[k] = 30 - k;
        c.pd_score_thresh_ub_ir[k] = 40 - k;
        c.pd_score_thresh_fb_wl[k] = 50 - k;
        c.pd_score_thresh_ub_wl[k] = 60 - k;
    }
    struct Case {
        uint8_t level, steps;
        float fb_day;
    } cases[] = {
        {0, 10, 10.0f},   // below the first level (1)
        {1, 10, 10.0f},
        {10, 10, 9.0f},
        {15, 10, 8.5f},
        {50, 10, 5.0f},
        {90, 10, 1.5f},   // halfway between 80 and 100
        {100, 10, 1.0f},
        {255, 10, 1.0f},
        {90, 6, 5.0f},    // six points: the curve ends at level 50
    };
    for (const Case &k : cases) {
        c.sensitivity_step = k.steps;
        float t[6];
        pd_thresholds(&c, k.level, t);
        const float off = k.fb_day - 10.0f;   // every curve has the same shape
        EXPECT_FLOAT_EQ(t[0], 10.0f + off) << (int)k.level;
        EXPECT_FLOAT_EQ(t[1], 20.0f + off) << (int)k.level;
        EXPECT_FLOAT_EQ(t[2], 50.0f + off) << (int)k.level;   // white lamp
        EXPECT_FLOAT_EQ(t[3], 60.0f + off) << (int)k.level;
        EXPECT_FLOAT_EQ(t[4], 30.0f + off) << (int)k.level;   // infrared
        EXPECT_FLOAT_EQ(t[5], 40.0f + off) << (int)k.level;
    }
    // The defaults at the default level 50 keep the tuned day threshold 1.
    float t[6];
    const PdAcfSysConfig d = defaults();
    pd_thresholds(&d, 50, t);
    EXPECT_FLOAT_EQ(t[0], 1.0f);
    EXPECT_FLOAT_EQ(t[1], 1.0f);
}

} // namespace
