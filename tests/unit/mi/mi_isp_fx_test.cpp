// The ISP records under the chip's call names and what they do to the
// simulated picture: orientation, night mode, saturation, white balance,
// the lamps of the scene and the light's colour in the AWB statistics, and
// the exposure limits, EV compensation, window weights and anti-flicker
// the simulated exposure honours.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "mi_fixture.h"

namespace mitest {
namespace {

// A private copy of one picture: w * h luma bytes in y and half as many in uv, where U and V
// alternate. It stays usable after the media buffer has been given back.
struct Pic {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> y, uv;
    uint64_t seq = 0;
    double mean_y() const
    {
        double s = 0;
        for (uint8_t v : y)
            s += v;
        return s / y.size();
    }
    // Mean of U - 128 and V - 128.
    void chroma(double *u, double *v) const
    {
        double su = 0, sv = 0;
        for (size_t i = 0; i < uv.size(); i += 2) {
            su += uv[i] - 128.0;
            sv += uv[i + 1] - 128.0;
        }
        *u = su / (uv.size() / 2);
        *v = sv / (uv.size() / 2);
    }
    // Largest distance of a chroma byte from the neutral 128, so 0 means an entirely grey picture.
    // Bytes 138 and 110 give 18.
    int max_chroma_dev() const
    {
        int m = 0;
        for (uint8_t c : uv)
            m = std::max(m, std::abs(c - 128));
        return m;
    }
};

// These tests read pictures at the VIF output, ahead of VPE and any encoder, so they see the
// simulated sensor picture itself.
class IspFx : public MiTest {
protected:
    // mkdir creates one level at a time, so the parents come first. The tree gives the GPIO writes
    // in line() a place under the test's root.
    void SetUp() override
    {
        MiTest::SetUp();
        mkdir((root_ + "/sys").c_str(), 0755);
        mkdir((root_ + "/sys/class").c_str(), 0755);
        mkdir((root_ + "/sys/class/gpio").c_str(), 0755);
        pipeline_up(320, 180, 30);
        mi_chn_port_t vif = port(MI_MOD_VIF, 0, 0, 0);
        // Gives the VIF output a user queue, which grab() empties.
        ASSERT_EQ(mi_sys_set_chn_output_port_depth(&vif, 2, 4), 0);
    }
    // A picture rendered after `settle` more pictures.
    Pic grab(int settle = 4)
    {
        mi_chn_port_t vif = port(MI_MOD_VIF, 0, 0, 0);
        // Pictures already queued may predate the setting under test. With start at 10 and settle
        // at 4, this waits until the count is 15 and then accepts sequence 14 or later.
        uint64_t start = mi_debug_sensor_frames(0);
        while (mi_debug_sensor_frames(0) < start + settle + 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Pic p;
        mi_sys_buf_t b;
        mi_sys_buf_handle_t h;
        for (int tries = 0; tries < 400; tries++) {
            // Takes everything queued, so the last picture that is new enough wins. Older ones are
            // skipped, but their buffers still have to be given back.
            while (mi_sys_chn_output_port_get_buf(&vif, &b, &h) == 0) {
                if (b.seq >= start + settle) {
                    p.w = b.width;
                    p.h = b.height;
                    p.seq = b.seq;
                    // The chroma plane directly follows the luma: at 320 x 180, 57600 luma bytes
                    // and then 28800 of chroma.
                    p.y.assign(b.plane[0], b.plane[0] + b.width * b.height);
                    p.uv.assign(b.plane[0] + b.width * b.height, b.plane[0] + b.width * b.height * 3 / 2);
                }
                mi_sys_chn_output_port_put_buf(h);
            }
            if (p.w)
                return p;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Reached after about two seconds without a suitable picture. The failure is recorded, and
        // the caller goes on with an empty picture.
        ADD_FAILURE() << "no picture";
        return p;
    }
    // Makes a GPIO an output at the given level. Writing "high" or "low" to the direction file
    // sets direction and level in one step, so the line is never briefly an output at the wrong
    // level.
    void line(int gpio, int value)
    {
        char path[64], text[8];
        snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", gpio);
        snprintf(text, sizeof text, "%d\n", value);
        mi_gpio_sysfs_write("/sys/class/gpio/export", (std::to_string(gpio) + "\n").c_str());
        snprintf(text, sizeof text, "%s\n", value ? "high" : "low");
        snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/direction", gpio);
        ASSERT_GT(mi_gpio_sysfs_write(path, text), 0);
    }
    // Mean green/red and green/blue of the AWB statistics.
    void awb_ratios(double *gr, double *gb)
    {
        // Static because the statistics hold thousands of blocks; each call overwrites the
        // previous contents.
        static mi_isp_awb_stats_t s;
        ASSERT_EQ(mi_isp_get_awb_hw_stats(0, &s), 0);
        double r = 0, g = 0, b = 0;
        // The ratios are taken from the totals, so bright blocks weigh more than dark ones. Above
        // 1 means the light has less red, or less blue, than green.
        for (uint32_t i = 0; i < s.blocks_x * s.blocks_y; i++) {
            r += s.block[i].red;
            g += s.block[i].green;
            b += s.block[i].blue;
        }
        *gr = g / r;
        *gb = g / b;
    }
    uint32_t exposure_us()
    {
        mi_isp_query_expo_info_t e{};
        EXPECT_EQ(MI_ISP_QueryExposureInfo(0, &e), 0);
        return e.exposure_us;
    }
};

// Checks that an attribute read before any write has defaults, and that a write is kept byte for
// byte. Gains count in 1/1024, so 16 * 1024 is a gain of 16.
TEST_F(IspFx, GetBeforeSetGivesTheDefaultsAndThenTheLastSet)
{
    mi_isp_brightness_t b;
    ASSERT_EQ(MI_ISP_GetBrightness(0, &b), 0);
    EXPECT_EQ(b.enable, 1u);
    EXPECT_EQ(b.op_type, 1u);
    EXPECT_EQ(b.manual_level, 50u);
    mi_isp_awb_attr_ex_t a;
    ASSERT_EQ(MI_ISP_AWB_GetAttr(0, &a), 0);
    EXPECT_EQ(a.red_cast, 128);
    EXPECT_EQ(a.manual_r, 1024);
    mi_isp_exposure_limit_t l;
    ASSERT_EQ(MI_ISP_AE_GetExposureLimit(0, &l), 0);
    EXPECT_EQ(l.max_sensor_gain, 16u * 1024);
    EXPECT_EQ(l.max_isp_gain, 4u * 1024);
    memset(a.rest2, 0x5a, sizeof a.rest2);   // bytes no field names are kept too
    a.blue_cast = 200;
    ASSERT_EQ(MI_ISP_AWB_SetAttr(0, &a), 0);
    mi_isp_awb_attr_ex_t back;
    ASSERT_EQ(MI_ISP_AWB_GetAttr(0, &back), 0);
    // Compares the whole record, including the filler bytes set above, not just the named fields.
    EXPECT_EQ(memcmp(&a, &back, sizeof a), 0);
    mi_call_record_t r;
    ASSERT_EQ(mi_debug_log_last("MI_ISP_AWB_SetAttr", &r), 0);
    // The logged text shows the record as the call received it, with the blue cast changed from
    // 128 to 200.
    EXPECT_STREQ(r.args, "chn=0 op=0 gains=1024/1024/1024/1024 speed=100 alg=1 cast=128/200");
    EXPECT_EQ(mi_err_reason(MI_ISP_AWB_SetAttr(0, nullptr)), MI_E_NULL);
    EXPECT_EQ(mi_err_reason(MI_ISP_AWB_SetAttr(5, &a)), MI_E_INVALID);
    // b still holds valid values read earlier, so the busy reason can only come from the injected
    // failure.
    mi_debug_fail_next("MI_ISP_SetBrightness", MI_ERR(MI_MOD_ISP, MI_E_BUSY));
    EXPECT_EQ(mi_err_reason(MI_ISP_SetBrightness(0, &b)), MI_E_BUSY);
    uint32_t mode = 2;
    EXPECT_EQ(mi_err_reason(MI_ISP_IQ_SetIQMode(0, &mode)), MI_E_INVALID);
}

// The AE status and the tuning parameters become ready at different times: the first with the
// sensor, the second after the configured number of pictures.
TEST_F(IspFx, TuningParametersReadyAfterTheSetNumberOfPictures)
{
    // SetUp has already started the sensor; it is stopped so that readiness can be observed from
    // the start.
    ASSERT_EQ(mi_snr_disable(0), 0);
    mi_sim_set_isp_ready_frames(6);
    mi_isp_iq_init_status_t st{};
    mi_isp_algo_status_t algo{};
    ASSERT_EQ(MI_ISP_IQ_GetParaInitStatus(0, &st), 0);
    ASSERT_EQ(CUS3A_GetAlgoStatus(0, &algo), 0);
    EXPECT_EQ(st.flag, 0u);
    EXPECT_EQ(algo.ae, 0u);
    ASSERT_EQ(mi_snr_enable(0), 0);
    ASSERT_EQ(CUS3A_GetAlgoStatus(0, &algo), 0);
    EXPECT_EQ(algo.ae, 1u);
    // This has to run within the first six pictures, about 200 ms at 30 frames per second.
    ASSERT_EQ(MI_ISP_IQ_GetParaInitStatus(0, &st), 0);
    EXPECT_EQ(st.flag, 0u) << "not before 6 pictures";
    while (mi_debug_sensor_frames(0) < 7)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(MI_ISP_IQ_GetParaInitStatus(0, &st), 0);
    EXPECT_EQ(st.flag, 1u);
}

// The path is absolute from the device's view but is found below the test's root. A missing file
// gives an I/O reason, and a relative path is refused as invalid.
TEST_F(IspFx, TuningFileIsADevicePathUnderTheRoot)
{
    std::string dir = root_ + "/tmp/base-files/cfg";
    ASSERT_EQ(system(("mkdir -p " + dir + " && echo tuning > " + dir + "/isp_day.bin").c_str()), 0);
    char p[] = "/tmp/base-files/cfg/isp_day.bin";
    ASSERT_EQ(MI_ISP_API_CmdLoadBinFile(0, p, 0), 0);
    char missing[] = "/tmp/base-files/cfg/none.bin";
    EXPECT_EQ(mi_err_reason(MI_ISP_API_CmdLoadBinFile(0, missing, 0)), MI_E_IO);
    char rel[] = "isp_day.bin";
    EXPECT_EQ(mi_err_reason(MI_ISP_API_CmdLoadBinFile(0, rel, 0)), MI_E_INVALID);
}

TEST_F(IspFx, MirrorAndFlipTurnThePicture)
{
    // A still picture from a file, so the turned picture is known exactly.
    const uint32_t w = 320, h = 180;
    std::vector<uint8_t> nv12(w * h * 3 / 2);
    // Luma rises by 7 per column and 3 per row, wrapping after 200 steps. Direct neighbours
    // therefore differ, and a shift by a single pixel would show.
    for (uint32_t j = 0; j < h; j++)
        for (uint32_t i = 0; i < w; i++)
            nv12[j * w + i] = (uint8_t)(16 + (i * 7 + j * 3) % 200);
    // U changes only with the column (60 to 219) and V only with the row (100 to 189), so a swap
    // of the two or a wrong direction is visible.
    for (uint32_t j = 0; j < h / 2; j++)
        for (uint32_t i = 0; i < w / 2; i++) {
            nv12[w * h + j * w + 2 * i] = (uint8_t)(60 + i);
            nv12[w * h + j * w + 2 * i + 1] = (uint8_t)(100 + j);
        }
    std::string file = root_ + "/still.nv12";
    FILE *fp = fopen(file.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    fwrite(nv12.data(), 1, nv12.size(), fp);
    fclose(fp);
    // The input file is opened when the sensor is enabled, so a change of source needs a stop and
    // a start.
    ASSERT_EQ(mi_snr_disable(0), 0);
    ASSERT_EQ(mi_sim_set_video_file(file.c_str(), w, h, "nv12"), 0);
    ASSERT_EQ(mi_snr_enable(0), 0);
    Pic before = grab();
    // The file must come through unchanged before turning is tested, since the comparisons below
    // are exact.
    EXPECT_EQ(before.y, std::vector<uint8_t>(nv12.begin(), nv12.begin() + w * h));
    ASSERT_EQ(MI_SENSOR_SetOrien(0, 1, 0), 0);
    Pic mir = grab();
    ASSERT_EQ(MI_SENSOR_SetOrien(0, 0, 1), 0);
    Pic flip = grab();
    ASSERT_EQ(MI_SENSOR_SetOrien(0, 1, 1), 0);
    Pic both = grab();
    // The pixel at (0, 0) must appear at (319, 0) when mirrored, at (0, 179) when flipped and at
    // (319, 179) with both.
    for (uint32_t j = 0; j < h; j++)
        for (uint32_t i = 0; i < w; i++) {
            uint8_t v = before.y[j * w + i];
            ASSERT_EQ(mir.y[j * w + (w - 1 - i)], v) << j << "," << i;
            ASSERT_EQ(flip.y[(h - 1 - j) * w + i], v) << j << "," << i;
            ASSERT_EQ(both.y[(h - 1 - j) * w + (w - 1 - i)], v) << j << "," << i;
        }
    // Chroma pairs move with their pixels and stay in U, V order.
    for (uint32_t j = 0; j < h / 2; j++)
        for (uint32_t i = 0; i < w / 2; i++) {
            // Positions count in pairs, not bytes: pair 0 moves to pair 159, so U lands on byte
            // 318 and V on 319.
            ASSERT_EQ(mir.uv[j * w + 2 * (w / 2 - 1 - i)], before.uv[j * w + 2 * i]);
            ASSERT_EQ(mir.uv[j * w + 2 * (w / 2 - 1 - i) + 1], before.uv[j * w + 2 * i + 1]);
            ASSERT_EQ(flip.uv[(h / 2 - 1 - j) * w + 2 * i], before.uv[j * w + 2 * i]);
        }
    // Starting from 9 shows that the call really wrote both values.
    uint8_t m = 9, f = 9;
    ASSERT_EQ(MI_SENSOR_GetOrien(0, &m, &f), 0);
    EXPECT_EQ(m, 1);
    EXPECT_EQ(f, 1);
}

TEST_F(IspFx, NightModeIsGreyAndSaturationScalesTheChroma)
{
    // The scene must have colour to begin with, or the grey checks below would prove nothing.
    EXPECT_GT(grab().max_chroma_dev(), 10);
    uint32_t night = MI_ISP_IQ_MODE_NIGHT;
    ASSERT_EQ(MI_ISP_IQ_SetIQMode(0, &night), 0);
    EXPECT_EQ(grab().max_chroma_dev(), 0);
    // Back to day mode first; otherwise the picture would be grey whatever the saturation did.
    uint32_t day = MI_ISP_IQ_MODE_DAY;
    ASSERT_EQ(MI_ISP_IQ_SetIQMode(0, &day), 0);
    mi_isp_saturation_t s;
    ASSERT_EQ(MI_ISP_IQ_GetSaturation(0, &s), 0);
    // In automatic mode the strength comes from one of several entries. Clearing them all makes
    // the result independent of which one applies.
    for (auto &e : s.auto_entry)
        e.strength = 0;
    ASSERT_EQ(MI_ISP_SetSaturation(0, &s), 0);
    EXPECT_EQ(grab().max_chroma_dev(), 0);
}

// V carries the red difference and U the blue one, so more red raises V and less blue lowers U.
// The manual gains are in 1/1024: 1536 is 1.5 and 768 is 0.75.
TEST_F(IspFx, WhiteBalanceGainsAndCastsTintThePicture)
{
    double u0, v0, u1, v1;
    grab().chroma(&u0, &v0);
    mi_isp_awb_attr_ex_t a;
    ASSERT_EQ(MI_ISP_AWB_GetAttr(0, &a), 0);
    a.op_type = MI_ISP_OP_MANUAL;
    a.manual_r = 1536;   // red 1.5x, blue 0.75x
    a.manual_b = 768;
    ASSERT_EQ(MI_ISP_AWB_SetAttr(0, &a), 0);
    grab().chroma(&u1, &v1);
    EXPECT_GT(v1, v0 + 10) << "more red";
    EXPECT_LT(u1, u0 - 5) << "less blue";
    // The manual gains stay in the record, so V returning to its first value also shows that
    // automatic mode ignores them. A cast of 128 is neutral; only blue is raised.
    a.op_type = MI_ISP_OP_AUTO;
    a.red_cast = 128;
    a.blue_cast = 192;
    ASSERT_EQ(MI_ISP_AWB_SetAttr(0, &a), 0);
    grab().chroma(&u1, &v1);
    EXPECT_GT(u1, u0 + 10) << "blue cast";
    EXPECT_NEAR(v1, v0, 2);
}

// Walks through natural light, near darkness, infrared and white lamp in turn. The dark picture is
// the reference for the brightness checks, and the longer settling counts give the automatic
// exposure time to adapt.
TEST_F(IspFx, LampsLightTheSceneInTheirColour)
{
    // Natural light of the rendered scene (documented ratios).
    double gr, gb;
    grab();
    awb_ratios(&gr, &gb);
    printf("natural scene: G/R %.3f, G/B %.3f\n", gr, gb);
    EXPECT_NEAR(gr, 1.0, 0.25);
    mi_sim_set_light_lux(0.01f);
    Pic dark = grab(12);
    // IR LEDs behind the filter at day position: no light reaches the sensor.
    line(71, 1);
    line(73, 1);
    EXPECT_NEAR(grab(12).mean_y(), dark.mean_y(), 3);
    // The LEDs are still on, so moving the filter is what lets their light reach the sensor.
    line(70, 1);   // the filter to night
    uint32_t night = MI_ISP_IQ_MODE_NIGHT;
    ASSERT_EQ(MI_ISP_IQ_SetIQMode(0, &night), 0);
    Pic ir = grab(20);
    EXPECT_GT(ir.mean_y(), dark.mean_y() + 40);
    EXPECT_EQ(ir.max_chroma_dev(), 0);
    awb_ratios(&gr, &gb);
    printf("infrared: G/R %.3f, G/B %.3f\n", gr, gb);
    // The statistics keep the light's colour through the grey picture.
    EXPECT_NEAR(gr, 0.90, 0.05);
    EXPECT_NEAR(gb, 0.80, 0.05);
    mi_isp_awb_info_t info;
    ASSERT_EQ(MI_ISP_AWB_QueryInfo(0, &info), 0);
    // The red gain that balances the light equals G/R, here 0.90, which is about 922 in units of
    // 1/1024.
    EXPECT_NEAR(info.r_gain, 1024 * 0.90, 20);
    // Lamp: the white lamp lit (its line an output at 0), infrared off.
    line(70, 0);
    line(71, 0);
    line(73, 0);
    uint32_t day = MI_ISP_IQ_MODE_DAY;
    ASSERT_EQ(MI_ISP_IQ_SetIQMode(0, &day), 0);
    line(72, 0);
    Pic wl = grab(20);
    EXPECT_GT(wl.mean_y(), dark.mean_y() + 40);
    double u, v;
    wl.chroma(&u, &v);
    awb_ratios(&gr, &gb);
    printf("white lamp: G/R %.3f, G/B %.3f, picture chroma U %.2f V %.2f\n", gr, gb, u, v);
    EXPECT_GT(gb, 1.2) << "a warm lamp: little blue";
    // An input line at 0 is not a lit lamp.
    ASSERT_GT(mi_gpio_sysfs_write("/sys/class/gpio/gpio72/direction", "in\n"), 0);
    EXPECT_NEAR(grab(20).mean_y(), dark.mean_y(), 3);
}

// The steps share one sensor, so each setting is undone before the next is measured. A frame at 30
// per second lasts about 33333 us, which bounds the shutter.
TEST_F(IspFx, ExposureHonoursLimitsCompensationWeightsAndFlicker)
{
    mi_sim_set_light_lux(1.0f);
    grab(15);
    EXPECT_GT(exposure_us(), 30000u) << "the whole frame time at 1 lux";
    mi_isp_exposure_limit_t l;
    ASSERT_EQ(MI_ISP_AE_GetExposureLimit(0, &l), 0);
    l.max_shutter_us = 10000;
    ASSERT_EQ(MI_ISP_AE_SetExposureLimit(0, &l), 0);
    grab(3);
    EXPECT_LE(exposure_us(), 10000u);
    mi_isp_query_expo_info_t e{};
    ASSERT_EQ(MI_ISP_QueryExposureInfo(0, &e), 0);
    EXPECT_GT(e.sensor_gain, 1024u) << "gain makes up for the shorter shutter";
    // One second is far above the frame time, so the limit no longer has any effect.
    l.max_shutter_us = 1000000;
    ASSERT_EQ(MI_ISP_AE_SetExposureLimit(0, &l), 0);

    mi_sim_set_light_lux(400.0f);
    double base = grab(15).mean_y();
    mi_isp_ae_ev_comp_t ev{10, 10};   // +1 stop
    ASSERT_EQ(MI_ISP_AE_SetEVComp(0, &ev), 0);
    double brighter = grab(15).mean_y();
    EXPECT_GT(brighter, base + 20);
    // Compensation returns to zero, and the exposure settles again before it serves as the
    // baseline for the weights.
    ev = {0, 10};
    ASSERT_EQ(MI_ISP_AE_SetEVComp(0, &ev), 0);
    grab(15);

    // Weighting the bright sky (top rows) darkens the picture.
    uint32_t plain = exposure_us();
    mi_isp_ae_winwgt_t w;
    ASSERT_EQ(MI_ISP_AE_GetWinWgt(0, &w), 0);
    // The first 10 of 32 rows get weight 15 and the rest 1, so the sky has 150 of 172 parts, about
    // 87 percent, of the measured brightness.
    for (int r = 0; r < 32; r++)
        for (int c = 0; c < 32; c++)
            w.table[r * 32 + c] = r < 10 ? 15 : 1;
    ASSERT_EQ(MI_ISP_AE_SetWinWgt(0, &w), 0);
    grab(20);
    EXPECT_LT(exposure_us(), plain * 0.9);

    // Anti-flicker 50 Hz steps long shutters by 10 ms.
    memset(w.table, 1, sizeof w.table);
    ASSERT_EQ(MI_ISP_AE_SetWinWgt(0, &w), 0);
    // Dim light asks for a long shutter; steps of 10 ms have meaning only if the exposure is at
    // least that long.
    mi_sim_set_light_lux(2.0f);
    mi_isp_ae_flicker_ex_t f{1, MI_ISP_OP_MANUAL, 100, 80, 2, 2, 1};
    ASSERT_EQ(MI_ISP_AE_SetFlickerEX(0, &f), 0);
    grab(15);
    // Light on 50 Hz mains pulses 100 times a second, so whole multiples of 10 ms catch full
    // pulses. 30000 passes, while 33333 would leave 3333.
    EXPECT_EQ(exposure_us() % 10000, 0u) << exposure_us();
}

} // namespace
} // namespace mitest
