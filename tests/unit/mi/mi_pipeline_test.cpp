// The image pipeline in front of the encoders: sensor modes and rate, the
// scaler's raw frames and descriptor, the exposure and statistics that
// follow the scene's light, regions drawn into frames, video-file input.
#include <math.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/unit/mi/mi_fixture.h"

using namespace mitest;

namespace {

// Unlike a fixture that starts a pipeline for its tests, this one leaves pipeline_up to each test.
// Sources, light levels and failures can thus be arranged before the sensor runs.
class Pipeline : public MiTest {
protected:
    // Takes one raw frame from the scaler output, waiting up to 2 s.
    bool take(uint32_t chn, mi_sys_buf_t *buf, mi_sys_buf_handle_t *h)
    {
        // On true the caller holds the buffer and has to return it with
        // mi_sys_chn_output_port_put_buf(*h).
        mi_chn_port_t p = port(MI_MOD_DIVP, 0, chn, 0);
        for (int i = 0; i < 200; i++) {
            if (mi_sys_chn_output_port_get_buf(&p, buf, h) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Mean luma of the next scaler frame.
    double next_mean(uint32_t chn)
    {
        // -1 cannot be a real mean, so it marks that no frame came within take()'s two seconds.
        mi_sys_buf_t b;
        mi_sys_buf_handle_t h;
        if (!take(chn, &b, &h))
            return -1;
        double s = 0;
        for (uint32_t i = 0; i < b.width * b.height; i++)
            s += b.plane[0][i];
        mi_sys_chn_output_port_put_buf(h);
        return s / (b.width * b.height);
    }

    // Counts sensor pictures, not scaler frames, so its length depends on the sensor rate: 25
    // pictures at 20 per second take 1.25 s. There is no time limit, so the sensor must be
    // running.
    void settle(int frames)
    {
        uint64_t start = mi_debug_sensor_frames(0);
        while (mi_debug_sensor_frames(0) < start + (uint64_t)frames)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
};

// Covers the mode list, its limits and the real frame rate. Modes keep the order of the
// configuration string, so index 2 is 320x240@25.
TEST_F(Pipeline, SensorOffersTheConfiguredModesAndKeepsItsRate)
{
    ASSERT_EQ(mi_sim_set_sensor_modes("1920x1080@30,2592x1944@15,320x240@25"), 0);
    ASSERT_EQ(mi_sys_init(), 0);
    uint32_t n = 0;
    ASSERT_EQ(mi_snr_query_res_count(0, &n), 0);
    ASSERT_EQ(n, 3u);
    const struct {
        uint32_t w, h, fps;
    } want[] = {{1920, 1080, 30}, {2592, 1944, 15}, {320, 240, 25}};
    for (uint32_t i = 0; i < n; i++) {
        mi_snr_res_t r;
        ASSERT_EQ(mi_snr_get_res(0, i, &r), 0);
        EXPECT_EQ(r.out_width, want[i].w);
        EXPECT_EQ(r.out_height, want[i].h);
        EXPECT_EQ(r.max_fps, want[i].fps);
        EXPECT_EQ(r.crop.width, want[i].w);
    }
    // Three modes have indexes 0 to 2, so 3 is just past the end.
    EXPECT_EQ(mi_err_reason(mi_snr_set_res(0, 3)), MI_E_INVALID);
    ASSERT_EQ(mi_snr_set_res(0, 2), 0);
    // 26 is one above what the chosen mode allows; any lower rate such as 20 is accepted.
    EXPECT_EQ(mi_err_reason(mi_snr_set_fps(0, 26)), MI_E_INVALID);
    ASSERT_EQ(mi_snr_set_fps(0, 20), 0);
    mi_snr_plane_info_t pl;
    ASSERT_EQ(mi_snr_get_plane_info(0, 0, &pl), 0);
    EXPECT_EQ(pl.capture.width, 320u);
    ASSERT_EQ(mi_snr_enable(0), 0);
    // The mode is fixed while the sensor runs.
    EXPECT_EQ(mi_err_reason(mi_snr_set_res(0, 0)), MI_E_NOT_PERM);
    auto t0 = std::chrono::steady_clock::now();
    uint64_t f0 = mi_debug_sensor_frames(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // The sleep may last longer than asked, so the rate is worked out from the time that really
    // passed.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double fps = (double)(mi_debug_sensor_frames(0) - f0) / secs;
    EXPECT_NEAR(fps, 20, 2.5);
    ASSERT_EQ(mi_snr_disable(0), 0);
}

// The picture changes size twice: 640 x 360 at the sensor, 640 x 480 at the VPE port, 320 x 240 at
// the scaler. The binding also halves the rate from 20 to 10.
TEST_F(Pipeline, ScalerHandsScaledFramesWithAReadableDescriptor)
{
    pipeline_up(640, 360, 20);
    add_divp(4, 3, 640, 480, 320, 240, 10);
    mi_chn_port_t out = port(MI_MOD_DIVP, 0, 4, 0);
    int fd = -1;
    ASSERT_EQ(mi_sys_get_fd(&out, &fd), 0);
    struct pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    mi_sys_buf_t b;
    mi_sys_buf_handle_t h;
    ASSERT_EQ(mi_sys_chn_output_port_get_buf(&out, &b, &h), 0);
    EXPECT_EQ(b.kind, (uint32_t)MI_SYS_BUF_FRAME);
    EXPECT_EQ(b.width, 320u);
    EXPECT_EQ(b.height, 240u);
    EXPECT_EQ(b.pixel_format, (uint32_t)MI_PIXEL_YUV420SP);
    // 4:2:0 needs 76800 luma bytes plus 38400 of chroma, 115200 in all, with the second plane
    // starting right after the first.
    EXPECT_EQ(b.size, 320u * 240 * 3 / 2);
    EXPECT_EQ(b.plane[1], b.plane[0] + 320 * 240);
    uint64_t now = 0;
    ASSERT_EQ(mi_sys_get_cur_pts(&now), 0);
    // Buffer times are in nanoseconds and the clock in microseconds. The frame must not lie in the
    // future nor be older than half a second.
    EXPECT_LE(b.pts_ns / 1000, now);
    EXPECT_GT(b.pts_ns / 1000 + 500000, now);
    ASSERT_EQ(mi_sys_chn_output_port_put_buf(h), 0);
    // A handle is used up by its first return; returning it again finds nothing.
    EXPECT_EQ(mi_err_reason(mi_sys_chn_output_port_put_buf(h)), MI_E_UNEXIST);

    // 10 of the sensor's 20 frames a second pass the binding.
    mi_sys_buf_handle_t h2;
    ASSERT_TRUE(take(4, &b, &h2));
    uint64_t s0 = b.seq;
    mi_sys_chn_output_port_put_buf(h2);
    ASSERT_TRUE(take(4, &b, &h2));
    // Sequence numbers are those of the sensor, so with every second frame dropped neighbours
    // differ by 2.
    EXPECT_EQ(b.seq, s0 + 2);
    mi_sys_chn_output_port_put_buf(h2);

    // Stopped at the source and drained: not readable any more.
    ASSERT_EQ(mi_snr_disable(0), 0);
    while (mi_sys_chn_output_port_get_buf(&out, &b, &h) == 0)
        mi_sys_chn_output_port_put_buf(h);
    p.revents = 0;
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_EQ(mi_err_reason(mi_sys_chn_output_port_get_buf(&out, &b, &h)), MI_E_NO_DATA);
    EXPECT_EQ(mi_sys_close_fd(fd), 0);
    EXPECT_EQ(mi_err_reason(mi_sys_close_fd(fd)), MI_E_UNEXIST);
}

// Frames that nobody takes must not pile up beyond the user depth of 2 that add_divp sets.
TEST_F(Pipeline, ScalerKeepsOnlyItsUserDepth)
{
    pipeline_up(320, 240, 20);
    add_divp(4, 3, 320, 240, 160, 120, 20);
    mi_chn_port_t out = port(MI_MOD_DIVP, 0, 4, 0);
    // At 20 frames per second about eight frames pass, well over the depth.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    mi_sys_buf_t b;
    mi_sys_buf_handle_t h[4];
    int got = 0;
    // Stopping before counting keeps new frames from filling the places that the loop frees.
    ASSERT_EQ(mi_snr_disable(0), 0);
    // The handles are held, not returned, so the loop counts distinct buffers; it ends at the size
    // of h if more turn up.
    while (got < 4 && mi_sys_chn_output_port_get_buf(&out, &b, &h[got]) == 0)
        got++;
    EXPECT_EQ(got, 2);
    for (int i = 0; i < got; i++)
        mi_sys_chn_output_port_put_buf(h[i]);
}

// Follows the automatic exposure from 400 lux through 4 to 0.01. While it has room, the picture
// keeps its brightness and the exposure changes; at its limits, the picture darkens instead.
TEST_F(Pipeline, ExposureAndStatisticsFollowTheLight)
{
    ASSERT_EQ(mi_sim_set_light_lux(400), 0);
    pipeline_up(320, 240, 20);
    add_divp(4, 3, 320, 240, 320, 240, 20);
    settle(3);
    mi_isp_exposure_info_t day;
    ASSERT_EQ(mi_isp_query_exposure_info(0, &day), 0);
    EXPECT_EQ(day.stable, 1u);
    EXPECT_EQ(day.reach_boundary, 0u);
    EXPECT_NEAR((double)day.mean_y, 118, 12);
    double day_mean = next_mean(4);
    EXPECT_NEAR(day_mean, 118, 12);
    // The record holds 11520 blocks, so it goes on the heap rather than on the stack.
    mi_isp_awb_stats_t *st = new mi_isp_awb_stats_t;
    ASSERT_EQ(mi_isp_get_awb_hw_stats(0, st), 0);
    EXPECT_EQ(st->blocks_x * st->blocks_y, 11520u);
    uint64_t green = 0;
    for (const auto &blk : st->block)
        green += blk.green;
    double day_green = (double)green / 11520;

    // Dimmer: longer shutter and more gain, the same picture at first ...
    ASSERT_EQ(mi_sim_set_light_lux(4), 0);
    // Just one picture after the change, so the exposure is caught while still adapting.
    settle(1);
    mi_isp_exposure_info_t moving;
    ASSERT_EQ(mi_isp_query_exposure_info(0, &moving), 0);
    EXPECT_EQ(moving.stable, 0u);
    settle(25);
    mi_isp_exposure_info_t dusk;
    ASSERT_EQ(mi_isp_query_exposure_info(0, &dusk), 0);
    EXPECT_EQ(dusk.stable, 1u);
    // Total exposure is shutter times both gains. A hundredth of the light needs a hundred times
    // the product for the same brightness.
    double e_day = (double)day.shutter_us * day.sensor_gain * day.isp_gain;
    double e_dusk = (double)dusk.shutter_us * dusk.sensor_gain * dusk.isp_gain;
    EXPECT_NEAR(e_dusk / e_day, 100, 10);
    EXPECT_GT(dusk.sensor_gain, 1024u);
    // 50000 us is the whole frame time at 20 frames per second. The shutter can grow no further,
    // so gain supplies the rest.
    EXPECT_EQ(dusk.shutter_us, 50000u);
    EXPECT_NEAR((double)dusk.mean_y, 118, 12);
    // ... so an illumination estimate from mean luma over exposure drops 100 times.
    double ill_day = day.mean_y / e_day, ill_dusk = dusk.mean_y / e_dusk;
    EXPECT_NEAR(ill_day / ill_dusk, 100, 15);

    // Dark: the exposure is at its limits and the picture goes dark.
    ASSERT_EQ(mi_sim_set_light_lux(0.01f), 0);
    settle(30);
    mi_isp_exposure_info_t night;
    ASSERT_EQ(mi_isp_query_exposure_info(0, &night), 0);
    // Exposure cannot make up for this little light, and the low means below follow from that.
    EXPECT_EQ(night.reach_boundary, 1u);
    EXPECT_LT(night.mean_y, 40u);
    EXPECT_LT(next_mean(4), 40);
    ASSERT_EQ(mi_isp_get_awb_hw_stats(0, st), 0);
    green = 0;
    for (const auto &blk : st->block)
        green += blk.green;
    // The white balance statistics are taken from the same darkened picture, so green must fall as
    // well.
    EXPECT_LT((double)green / 11520, day_green / 3);
    delete st;
}

// Writes the light level to a file below the root, as another process would, and waits for the
// running simulation to pick it up.
TEST_F(Pipeline, LightCanBeChangedFromAnotherProcessThroughTheRoot)
{
    pipeline_up(320, 240, 20);
    settle(2);
    mi_isp_exposure_info_t before;
    ASSERT_EQ(mi_isp_query_exposure_info(0, &before), 0);
    std::filesystem::create_directories(path("tmp/mi_sim"));
    FILE *fp = fopen(path("tmp/mi_sim/lux").c_str(), "w");
    fputs("4\n", fp);
    fclose(fp);
    // Waits up to about two seconds. The exact comparison works because 4 has an exact float
    // value.
    for (int i = 0; i < 100 && mi_sim_get_light_lux() != 4.0f; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(mi_sim_get_light_lux(), 4.0f);
    settle(25);
    mi_isp_exposure_info_t after;
    ASSERT_EQ(mi_isp_query_exposure_info(0, &after), 0);
    // ISP gain is left out of the product, so the bound of 50 covers shutter and sensor gain
    // alone.
    EXPECT_GT((double)after.shutter_us * after.sensor_gain, 50.0 * before.shutter_us * before.sensor_gain);
}

TEST_F(Pipeline, ManualExposureAndImageSettingsChangeThePicture)
{
    pipeline_up(320, 240, 20);
    add_divp(4, 3, 320, 240, 320, 240, 20);
    settle(3);
    double normal = next_mean(4);
    mi_isp_ae_attr_t ae;
    ASSERT_EQ(mi_isp_get_ae_attr(0, &ae), 0);
    ae.mode = MI_ISP_MODE_MANUAL;
    ae.manual_shutter_us = 250;   // a quarter of a proper exposure at 400 lux
    ae.manual_gain = 1024;
    ASSERT_EQ(mi_isp_set_ae_attr(0, &ae), 0);
    settle(3);
    double dark = next_mean(4);
    // Black is luma 16, so halving is measured above that level: a normal mean of 118 gives a
    // limit of 67.
    EXPECT_LT(dark, 16 + (normal - 16) / 2);
    // Automatic exposure is restored first, or the short manual shutter would hide the effect of
    // the image setting.
    ae.mode = MI_ISP_MODE_AUTO;
    ASSERT_EQ(mi_isp_set_ae_attr(0, &ae), 0);
    // Only the first of the five levels leaves the middle value of 50.
    mi_isp_image_attr_t im{80, 50, 50, 50, 50};
    ASSERT_EQ(mi_isp_set_image_attr(0, &im), 0);
    settle(25);
    EXPECT_GT(next_mean(4), normal + 20);
}

TEST_F(Pipeline, ColourToGrayGivesNeutralChroma)
{
    pipeline_up(320, 240, 20);
    add_divp(4, 3, 320, 240, 320, 240, 20);
    ASSERT_EQ(mi_isp_set_color_to_gray(0, 1), 0);
    settle(3);
    mi_sys_buf_t b;
    mi_sys_buf_handle_t h;
    settle(2);
    mi_chn_port_t out = port(MI_MOD_DIVP, 0, 4, 0);
    // Frames queued before this point are thrown away, so the one checked was made with the
    // setting in force.
    while (mi_sys_chn_output_port_get_buf(&out, &b, &h) == 0)
        mi_sys_chn_output_port_put_buf(h);
    ASSERT_TRUE(take(4, &b, &h));
    int off = 0;
    // The U and V bytes together are half as many as the luma bytes. A deviation of 1 is allowed
    // for rounding.
    for (uint32_t i = 0; i < b.width * b.height / 2; i++)
        off = std::max(off, abs((int)b.plane[1][i] - 128));
    EXPECT_LE(off, 1);
    mi_sys_chn_output_port_put_buf(h);
}

// Draws one bitmap region and one cover into the scaler's frames, checks them pixel by pixel and
// then hides the bitmap.
TEST_F(Pipeline, RegionsAreDrawnIntoTheTargetsFrames)
{
    pipeline_up(320, 240, 20);
    add_divp(4, 3, 320, 240, 320, 240, 20);
    mi_rgn_palette_t pal{};
    pal.entry[1] = {255, 255, 255, 255};   // white
    ASSERT_EQ(mi_rgn_init(&pal), 0);
    // A white I4 box at (40, 20) and a black cover at (200, 120), 40 x 30
    // pixels (the cover in 1/8192 of the picture).
    mi_rgn_attr_t a{MI_RGN_TYPE_OSD, MI_RGN_FMT_I4, 64, 32};
    ASSERT_EQ(mi_rgn_create(1, &a), 0);
    // Index 1 in every low nibble: the pixels of even x (the high nibbles,
    // odd x, stay transparent).
    std::vector<uint8_t> bm(32 * 32, 0x01);
    // At 4 bits per pixel a row of 64 takes 32 bytes, which makes 1024 bytes for 32 rows.
    mi_rgn_bitmap_t bitmap{MI_RGN_FMT_I4, 64, 32, bm.data()};
    ASSERT_EQ(mi_rgn_set_bitmap(1, &bitmap), 0);
    mi_rgn_attr_t c{MI_RGN_TYPE_COVER, 0, 0, 0};
    ASSERT_EQ(mi_rgn_create(2, &c), 0);
    mi_chn_port_t tgt = port(MI_MOD_DIVP, 0, 4, 0);
    mi_rgn_chn_param_t osd{};
    osd.show = 1;
    osd.x = 40;
    osd.y = 20;
    ASSERT_EQ(mi_rgn_attach_to_chn(1, &tgt, &osd), 0);
    // A region can be attached to the same target once; a second attempt is refused, not treated
    // as an update.
    EXPECT_EQ(mi_err_reason(mi_rgn_attach_to_chn(1, &tgt, &osd)), MI_E_EXIST);
    mi_rgn_chn_param_t cov{};
    cov.show = 1;
    // In units of 1/8192: 5120 of 320 is x 200, 4096 of 240 is y 120, and 1024 gives a width of 40
    // and a height of 30.
    cov.cover_rect = {5120, 4096, 1024, 1024};
    cov.cover_color = MI_RGN_YUV_BLACK;
    ASSERT_EQ(mi_rgn_attach_to_chn(2, &tgt, &cov), 0);
    settle(2);
    mi_sys_buf_t b;
    mi_sys_buf_handle_t h;
    mi_chn_port_t out = port(MI_MOD_DIVP, 0, 4, 0);
    while (mi_sys_chn_output_port_get_buf(&out, &b, &h) == 0)
        mi_sys_chn_output_port_put_buf(h);
    ASSERT_TRUE(take(4, &b, &h));
    auto y = [&](uint32_t x, uint32_t yy) { return b.plane[0][yy * b.width + x]; };
    // The box covers x 40 to 103 and y 20 to 51. Steps of 6 from 40 keep x even, so each sample is
    // drawn and its right neighbour is transparent. White has luma 235.
    for (uint32_t yy = 20; yy < 52; yy += 7)
        for (uint32_t x = 40; x < 104; x += 6) {
            EXPECT_EQ(y(x, yy), 235) << x << "," << yy;
            EXPECT_NE(y(x + 1, yy), 235) << x + 1 << "," << yy;
        }
    for (uint32_t yy = 120; yy < 150; yy += 3)
        for (uint32_t x = 200; x < 240; x += 3)
            EXPECT_EQ(y(x, yy), 16) << x << "," << yy;
    // Just outside it the scene shows.
    int edge16 = 0;
    // Rows 118 and 151 lie above and below the cover, 80 samples in all; fewer than half may
    // happen to be black.
    for (uint32_t x = 200; x < 240; x++)
        edge16 += (y(x, 118) == 16) + (y(x, 151) == 16);
    EXPECT_LT(edge16, 40);
    mi_sys_chn_output_port_put_buf(h);

    // Hidden: the picture shows through again.
    osd.show = 0;
    ASSERT_EQ(mi_rgn_set_display_attr(1, &tgt, &osd), 0);
    settle(2);
    while (mi_sys_chn_output_port_get_buf(&out, &b, &h) == 0)
        mi_sys_chn_output_port_put_buf(h);
    ASSERT_TRUE(take(4, &b, &h));
    int white = 0;
    for (uint32_t yy = 20; yy < 52; yy++)
        for (uint32_t x = 40; x < 104; x++)
            white += y(x, yy) == 235;
    // The visible pattern would turn half of the 2048 pixels white, so staying under a quarter
    // shows it is gone.
    EXPECT_LT(white, 64 * 32 / 4);
    mi_sys_chn_output_port_put_buf(h);
}

// Uses the second set of region calls, whose port record has its own module numbers: 2 is refused,
// while MI_RGN_PORT_SCALER leads to the same DIVP output that the test reads.
TEST_F(Pipeline, KitCoverCallsPassRectanglesAndColoursThrough)
{
    pipeline_up(320, 240, 20);
    add_divp(4, 3, 320, 240, 320, 240, 20);
    mi_rgn_palette_t pal{};
    ASSERT_EQ(mi_rgn_init(&pal), 0);
    mi_rgn_kit_attr_t a{MI_RGN_TYPE_COVER, 0, 0, 0};
    ASSERT_EQ(MI_RGN_Create(60, &a), 0);
    // The right half of the top half, reaching past the picture (clipped),
    // in the colour whose Y is 0.
    mi_rgn_kit_chn_param_t p{};
    p.show = 1;
    p.x = 4096;
    p.y = 0;
    p.u.cover.width = 8192;
    p.u.cover.height = 4096;
    p.u.cover.color = MI_RGN_YUV_ZERO;
    mi_rgn_kit_port_t bad{2, 0, 4, 0};
    EXPECT_EQ(mi_err_reason(MI_RGN_AttachToChn(60, &bad, &p)), MI_E_INVALID);
    mi_rgn_kit_port_t scaler{MI_RGN_PORT_SCALER, 0, 4, 0};
    ASSERT_EQ(MI_RGN_AttachToChn(60, &scaler, &p), 0);
    settle(2);
    mi_sys_buf_t b;
    mi_sys_buf_handle_t h;
    mi_chn_port_t out = port(MI_MOD_DIVP, 0, 4, 0);
    while (mi_sys_chn_output_port_get_buf(&out, &b, &h) == 0)
        mi_sys_chn_output_port_put_buf(h);
    ASSERT_TRUE(take(4, &b, &h));
    int covered = 0, outside = 0;
    // Samples every fourth pixel in both directions. The covered part, x from 160 and y below 120,
    // then has 40 columns and 30 rows, 1200 samples.
    for (uint32_t yy = 0; yy < 240; yy += 4)
        for (uint32_t x = 0; x < 320; x += 4) {
            bool in = x >= 160 && yy < 120;
            uint8_t v = b.plane[0][yy * b.width + x];
            // One chroma row serves two luma rows, and clearing the lowest bit of x selects the U
            // byte of the pair.
            uint8_t u = b.plane[1][(yy / 2) * b.width + (x & ~1u)];
            if (in) {
                covered += v == 0 && u == 128;
            } else {
                outside += v == 0;
            }
        }
    EXPECT_EQ(covered, 40 * 30);
    EXPECT_LT(outside, 20);
    mi_sys_chn_output_port_put_buf(h);
    EXPECT_EQ(MI_RGN_DetachFromChn(60, &scaler), 0);
    EXPECT_EQ(mi_err_reason(MI_RGN_DetachFromChn(60, &scaler)), MI_E_UNEXIST);
    EXPECT_EQ(MI_RGN_Destroy(60), 0);
}

// Reads back a channel through the second attribute record, where H.265 has the code 3.
TEST_F(Pipeline, KitEncoderAttributesGiveTheCodecAndThePictureSize)
{
    pipeline_up(320, 240, 20);
    mi_venc_chn_attr_t a{};
    a.type = MI_VENC_TYPE_H265;
    a.width = 320;
    a.height = 240;
    a.rc = {MI_VENC_RC_H265_FIXQP, 10, 20, 1, 0, 0, 0, 20, 20};
    ASSERT_EQ(mi_venc_create_chn(1, &a), 0);
    mi_venc_kit_chn_attr_t k;
    ASSERT_EQ(MI_VENC_GetChnAttr(1, &k), 0);
    EXPECT_EQ(k.type, 3u);
    EXPECT_EQ(k.width, 320u);
    EXPECT_EQ(k.height, 240u);
    // Channel 5 does not exist. Besides failing, the call clears the type, so the 3 from the
    // earlier read does not linger.
    EXPECT_NE(MI_VENC_GetChnAttr(5, &k), 0);
    EXPECT_EQ(k.type, 0u);
}

// Encoder and scaler share one source picture. If the cover were painted into that shared picture,
// the scaler, which comes second, would show it too.
TEST_F(Pipeline, RegionOnAnEncoderShowsInItsStreamOnly)
{
    // One scaled VPE port feeds the encoder first, then the scaler.
    pipeline_up(640, 480, 20);
    mi_venc_chn_attr_t a{};
    a.type = MI_VENC_TYPE_H264;
    a.width = 320;
    a.height = 240;
    a.rc = {MI_VENC_RC_H264_FIXQP, 10, 20, 1, 0, 0, 0, 20, 20};
    ASSERT_EQ(mi_venc_create_chn(0, &a), 0);
    mi_chn_port_t src = port(MI_MOD_VPE, 0, 0, 3), enc = port(MI_MOD_VENC, 0, 0, 0);
    // Bound by hand and before add_divp, which sets the size of VPE port 3 and enables it; the
    // order of the two bindings is the point of the test.
    ASSERT_EQ(mi_sys_bind_chn_port(&src, &enc, 20, 20, MI_BIND_FRAME, 0), 0);
    add_divp(4, 3, 320, 240, 320, 240, 20);
    mi_rgn_palette_t pal{};
    ASSERT_EQ(mi_rgn_init(&pal), 0);
    mi_rgn_attr_t c{MI_RGN_TYPE_COVER, 0, 0, 0};
    ASSERT_EQ(mi_rgn_create(3, &c), 0);
    mi_rgn_chn_param_t cov{};
    cov.show = 1;
    // MI_RGN_COVER_UNITS stands for the full width or height, so the cover hides the whole
    // picture.
    cov.cover_rect = {0, 0, MI_RGN_COVER_UNITS, MI_RGN_COVER_UNITS};
    cov.cover_color = 0xFF80EB80u;   // Y 235: white
    ASSERT_EQ(mi_rgn_attach_to_chn(3, &enc, &cov), 0);
    ASSERT_EQ(mi_venc_start_recv_pic(0), 0);
    std::string file = path("white.h264");
    ASSERT_FALSE(collect(0, 0.5, file).empty());
    // The scaler's pictures are the scene ...
    mi_sys_buf_t b;
    mi_sys_buf_handle_t h;
    ASSERT_TRUE(take(4, &b, &h));
    int white = 0;
    for (uint32_t i = 0; i < b.width * b.height; i++)
        white += b.plane[0][i] >= 230;
    EXPECT_LT(white, (int)(b.width * b.height / 4));
    mi_sys_chn_output_port_put_buf(h);
    // ... the encoder's are white.
    std::string raw = run({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-frames:v", "1", "-f", "rawvideo",
                           "-pix_fmt", "gray", "-"});
    ASSERT_EQ(raw.size(), 320u * 240);
    int bright = 0;
    for (unsigned char px : raw)
        bright += px >= 230;
    // Encoding is lossy, so nine tenths of the pixels at 230 or more are enough.
    EXPECT_GT(bright, 320 * 240 * 9 / 10);
}

// Each sensor picture takes the next one from the file, whatever rate the file header names, and
// the file starts over after the tenth.
TEST_F(Pipeline, VideoFileFramesArePlayedInOrderAndLooped)
{
    // Ten Y4M pictures of luma 20, 40 ... 200.
    std::string file = path("in.y4m");
    FILE *fp = fopen(file.c_str(), "wb");
    fprintf(fp, "YUV4MPEG2 W160 H120 F10:1 Ip A1:1 C420jpeg\n");
    std::vector<uint8_t> pic(160 * 120 * 3 / 2);
    for (int i = 0; i < 10; i++) {
        // Each picture is one flat grey, so scaling from 160 x 120 to 320 x 240 leaves the value
        // alone and a single pixel identifies the picture.
        memset(pic.data(), 20 * (i + 1), 160 * 120);
        memset(pic.data() + 160 * 120, 128, 160 * 120 / 2);
        fprintf(fp, "FRAME\n");
        fwrite(pic.data(), 1, pic.size(), fp);
    }
    fclose(fp);
    // Size and format may stay empty because a Y4M header carries them; raw files need them
    // spelled out.
    ASSERT_EQ(mi_sim_set_video_file(file.c_str(), 0, 0, nullptr), 0);
    pipeline_up(320, 240, 20);
    add_divp(4, 3, 320, 240, 320, 240, 20);
    mi_chn_port_t out = port(MI_MOD_DIVP, 0, 4, 0);
    // A deeper queue keeps pictures from being dropped while the test reads, which would break the
    // sequence.
    ASSERT_EQ(mi_sys_set_chn_output_port_depth(&out, 16, 16), 0);
    std::vector<int> seen;
    // Fourteen pictures are more than the file holds, so the loop point is crossed.
    for (int i = 0; i < 14; i++) {
        mi_sys_buf_t b;
        mi_sys_buf_handle_t h;
        ASSERT_TRUE(take(4, &b, &h));
        seen.push_back(b.plane[0][b.width * 60 + 100]);
        mi_sys_chn_output_port_put_buf(h);
    }
    // Reading may begin at any picture. If the first shows 60, k is 2, and the entry at i = 8 must
    // be picture (2 + 8) % 10 = 0, luma 20.
    int k = seen[0] / 20 - 1;
    for (size_t i = 0; i < seen.size(); i++)
        EXPECT_EQ(seen[i], 20 * ((k + (int)i) % 10 + 1)) << i;
}

// Naming a file succeeds even if it is unusable or missing; the error appears when the sensor is
// enabled and opens it.
TEST_F(Pipeline, BadVideoFileMakesTheSensorFail)
{
    std::string file = path("bad.y4m");
    FILE *fp = fopen(file.c_str(), "wb");
    fprintf(fp, "YUV4MPEG2 W160 H120 C444\nFRAME\n");
    fclose(fp);
    ASSERT_EQ(mi_sim_set_video_file(file.c_str(), 0, 0, nullptr), 0);
    ASSERT_EQ(mi_sim_set_sensor_modes("320x240@30"), 0);
    ASSERT_EQ(mi_sys_init(), 0);
    EXPECT_EQ(mi_err_reason(mi_snr_enable(0)), MI_E_NOT_SUPPORT);
    ASSERT_EQ(mi_sim_set_video_file(path("missing.yuv").c_str(), 160, 120, "i420"), 0);
    EXPECT_EQ(mi_err_reason(mi_snr_enable(0)), MI_E_IO);
}

// The number beside each header is the expected reason, 0 for success. Without a colour tag 4:2:0
// is assumed, while an odd width, a missing height, a huge size and mono are refused.
TEST_F(Pipeline, Y4mHeaderParserChecksEveryField)
{
    // The parser is internal; exercise it through files the sensor opens.
    const struct {
        const char *header;
        int ok;
    } cases[] = {
        {"YUV4MPEG2 W160 H120\n", 0},
        {"YUV4MPEG2 W160 H120 C420mpeg2 XYSCSS=420MPEG2\n", 0},
        {"YUV4MPEG2 W161 H120\n", MI_E_NOT_SUPPORT},
        {"YUV4MPEG2 W160\n", MI_E_NOT_SUPPORT},
        {"YUV4MPEG2 W999999 H120\n", MI_E_NOT_SUPPORT},
        {"YUV4MPEG2 W160 H120 Cmono\n", MI_E_NOT_SUPPORT},
        {"YUV4MPEG2 W160 H120", MI_E_NOT_SUPPORT},
    };
    ASSERT_EQ(mi_sim_set_sensor_modes("320x240@30"), 0);
    ASSERT_EQ(mi_sys_init(), 0);
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header);
        std::string file = path("h" + std::to_string(i++) + ".y4m");
        FILE *fp = fopen(file.c_str(), "wb");
        fputs(c.header, fp);
        std::vector<uint8_t> pic(160 * 120 * 3 / 2, 100);
        // The last header has no line end, so this text runs into it and the size field reads
        // "H120FRAME".
        fputs("FRAME\n", fp);
        fwrite(pic.data(), 1, pic.size(), fp);
        fclose(fp);
        ASSERT_EQ(mi_sim_set_video_file(file.c_str(), 0, 0, nullptr), 0);
        int r = mi_snr_enable(0);
        EXPECT_EQ(r ? mi_err_reason(r) : 0, c.ok);
        // Stops the sensor after a successful case, so the next enable opens its own file. After a
        // refused one the result does not matter.
        mi_snr_disable(0);
    }
}

// Tries bindings with one fault at a time and then measures the rate of a correct one.
TEST_F(Pipeline, BindingsAreCheckedAndGateTheFrameRate)
{
    pipeline_up(320, 240, 20);
    mi_chn_port_t vpe1 = port(MI_MOD_VPE, 0, 0, 1), venc5 = port(MI_MOD_VENC, 0, 5, 0);
    // Encoder channel 5 has not been created yet, so there is nothing to bind to.
    EXPECT_EQ(mi_err_reason(mi_sys_bind_chn_port(&vpe1, &venc5, 20, 20, MI_BIND_FRAME, 0)), MI_E_UNEXIST);
    add_venc(0, 1, MI_VENC_TYPE_H264, 320, 240, 5, 5, MI_VENC_RC_H264_CBR, 100000);
    // The encoder's device must be named right.
    mi_chn_port_t wrong_dev = port(MI_MOD_VENC, 1, 0, 0), vpe2 = port(MI_MOD_VPE, 0, 0, 2);
    EXPECT_EQ(mi_err_reason(mi_sys_bind_chn_port(&vpe2, &wrong_dev, 20, 20, MI_BIND_FRAME, 0)), MI_E_UNEXIST);
    mi_chn_port_t venc0 = port(MI_MOD_VENC, 0, 0, 0);
    // An input takes one source; channel 0 is already fed by VPE port 1.
    EXPECT_EQ(mi_err_reason(mi_sys_bind_chn_port(&vpe2, &venc0, 20, 20, MI_BIND_FRAME, 0)), MI_E_EXIST);
    // The same occupied channel now gives a different reason, so bad arguments are detected before
    // the existing binding is looked at.
    EXPECT_EQ(mi_err_reason(mi_sys_bind_chn_port(&vpe2, &venc0, 20, 0, MI_BIND_FRAME, 0)), MI_E_INVALID);
    EXPECT_EQ(mi_err_reason(mi_sys_bind_chn_port(&vpe2, &venc0, 20, 20, 2, 0)), MI_E_INVALID);
    mi_chn_port_t src;
    uint32_t sf, df, type, param;
    ASSERT_EQ(mi_debug_bind_get(&venc0, &src, &sf, &df, &type, &param), 0);
    EXPECT_EQ(src.module, (uint32_t)MI_MOD_VPE);
    EXPECT_EQ(src.port, 1u);
    EXPECT_EQ(df, 5u);
    // 5 of 20 frames a second reach the encoder.
    std::vector<Frame> frames = collect(0, 2.0, "");
    // Two seconds at 5 frames per second make 10, with some room for start and end.
    EXPECT_NEAR((double)frames.size(), 10, 2);
    ASSERT_EQ(mi_sys_unbind_chn_port(&vpe1, &venc0), 0);
    EXPECT_EQ(mi_err_reason(mi_sys_unbind_chn_port(&vpe1, &venc0)), MI_E_UNEXIST);
}

// Compares full error codes, not just reasons, so the module of the refusing call is checked too.
TEST_F(Pipeline, SetupCallsBeforeSystemInitAreRefused)
{
    mi_vpe_chn_attr_t va{};
    va.max_width = 320;
    va.max_height = 240;
    EXPECT_EQ(mi_vpe_create_channel(0, &va), MI_ERR(MI_MOD_VPE, MI_E_NOT_INIT));
    mi_venc_chn_attr_t a{};
    a.type = MI_VENC_TYPE_H264;
    a.width = 320;
    a.height = 240;
    a.rc = {MI_VENC_RC_H264_CBR, 10, 20, 1, 100000, 0, 0, 0, 0};
    // The same attributes are accepted after mi_sys_init below, so the refusal is due to the
    // missing start alone.
    EXPECT_EQ(mi_venc_create_chn(0, &a), MI_ERR(MI_MOD_VENC, MI_E_NOT_INIT));
    EXPECT_EQ(mi_snr_enable(0), MI_ERR(MI_MOD_SNR, MI_E_NOT_INIT));
    ASSERT_EQ(mi_sys_init(), 0);
    EXPECT_EQ(mi_sys_init(), MI_ERR(MI_MOD_SYS, MI_E_EXIST));
    ASSERT_EQ(mi_venc_create_chn(0, &a), 0);
    EXPECT_EQ(mi_venc_create_chn(0, &a), MI_ERR(MI_MOD_VENC, MI_E_EXIST));
    // Everything goes with the system.
    ASSERT_EQ(mi_sys_exit(), 0);
    mi_venc_chn_attr_t back;
    // The channel is reported as nonexistent, not the system as uninitialised: this getter looks
    // for the channel.
    EXPECT_EQ(mi_venc_get_chn_attr(0, &back), MI_ERR(MI_MOD_VENC, MI_E_UNEXIST));
    EXPECT_EQ(mi_sys_exit(), MI_ERR(MI_MOD_SYS, MI_E_NOT_INIT));
}

// Each case spoils one setting of a valid record, and the device of 640 x 480 provides the size
// limit for the width of 1280.
TEST_F(Pipeline, EncoderChannelRefusesBadSettings)
{
    ASSERT_EQ(mi_sys_init(), 0);
    mi_venc_dev_attr_t dev{640, 480};
    ASSERT_EQ(mi_venc_create_dev(0, &dev), 0);
    EXPECT_EQ(mi_err_reason(mi_venc_create_dev(0, &dev)), MI_E_EXIST);
    mi_venc_chn_attr_t ok{};
    ok.type = MI_VENC_TYPE_H264;
    ok.width = 320;
    ok.height = 240;
    ok.rc = {MI_VENC_RC_H264_CBR, 10, 20, 1, 100000, 0, 0, 0, 0};
    const struct {
        const char *what;
        void (*change)(mi_venc_chn_attr_t *);
        int reason;
    } cases[] = {
        {"type", [](mi_venc_chn_attr_t *a) { a->type = 9; }, MI_E_NOT_SUPPORT},
        {"odd width", [](mi_venc_chn_attr_t *a) { a->width = 321; }, MI_E_INVALID},
        {"above device", [](mi_venc_chn_attr_t *a) { a->width = 1280; }, MI_E_INVALID},
        {"rc of other codec", [](mi_venc_chn_attr_t *a) { a->rc.mode = MI_VENC_RC_H265_CBR; }, MI_E_INVALID},
        {"no gop", [](mi_venc_chn_attr_t *a) { a->rc.gop = 0; }, MI_E_INVALID},
        {"no fps", [](mi_venc_chn_attr_t *a) { a->rc.fps_den = 0; }, MI_E_INVALID},
        {"no bitrate", [](mi_venc_chn_attr_t *a) { a->rc.bitrate = 0; }, MI_E_INVALID},
        {"qp order", [](mi_venc_chn_attr_t *a) { a->rc.min_qp = 40, a->rc.max_qp = 30; }, MI_E_INVALID},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy per case keeps an earlier change from causing the refusal.
        mi_venc_chn_attr_t a = ok;
        c.change(&a);
        EXPECT_EQ(mi_venc_create_chn(1, &a), MI_ERR(MI_MOD_VENC, c.reason));
    }
    // The unspoiled record works on the same channel number, so the refused attempts left nothing
    // behind.
    ASSERT_EQ(mi_venc_create_chn(1, &ok), 0);
    mi_venc_chn_attr_t h265 = ok;
    h265.type = MI_VENC_TYPE_H265;
    h265.rc.mode = MI_VENC_RC_H265_CBR;
    // The new settings are consistent in themselves; what is refused is changing the codec of an
    // existing channel.
    EXPECT_EQ(mi_venc_set_chn_attr(1, &h265), MI_ERR(MI_MOD_VENC, MI_E_NOT_SUPPORT));
    // A device cannot go while a channel still uses it.
    EXPECT_EQ(mi_venc_destroy_dev(0), MI_ERR(MI_MOD_VENC, MI_E_BUSY));
}

// Pools are booked by their configuration, and the same record with create set to 0 removes one.
TEST_F(Pipeline, PoolsAreRecordedAsAsked)
{
    ASSERT_EQ(mi_sys_init(), 0);
    mi_sys_mma_config_t c{};
    c.config_type = MI_MMA_CFG_DEV;
    c.module = MI_MOD_VPE;
    snprintf(c.heap_name, sizeof c.heap_name, "mma_heap_name0");
    c.size = 2478080;
    c.create = 1;
    ASSERT_EQ(mi_sys_config_private_mma_pool(&c), 0);
    // An identical second request is an error and does not count twice in the total below.
    EXPECT_EQ(mi_err_reason(mi_sys_config_private_mma_pool(&c)), MI_E_EXIST);
    mi_sys_mma_config_t ring{};
    ring.config_type = MI_MMA_CFG_VENC_RING;
    ring.size = 3 * 1920 * 544 / 2;
    ring.create = 1;
    ASSERT_EQ(mi_sys_config_private_mma_pool(&ring), 0);
    uint32_t size = 0, n = 0;
    ASSERT_EQ(mi_debug_mma_get(MI_MMA_CFG_DEV, MI_MOD_VPE, 0, 0, 0, &size), 0);
    EXPECT_EQ(size, 2478080u);
    // 3 * 1920 * 544 / 2 is 1566720 bytes, so both pools together come to 4044800.
    EXPECT_EQ(mi_debug_mma_total(&n), 2478080u + 3 * 1920 * 544 / 2);
    EXPECT_EQ(n, 2u);
    c.create = 0;
    ASSERT_EQ(mi_sys_config_private_mma_pool(&c), 0);
    // The pool is gone after the first removal, both for a second removal and for the lookup that
    // follows.
    EXPECT_EQ(mi_err_reason(mi_sys_config_private_mma_pool(&c)), MI_E_UNEXIST);
    EXPECT_EQ(mi_err_reason(mi_debug_mma_get(MI_MMA_CFG_DEV, MI_MOD_VPE, 0, 0, 0, &size)), MI_E_UNEXIST);
}

} // namespace
