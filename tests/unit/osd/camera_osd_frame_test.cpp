// The camera OSD text layer in encoded pictures: a block drawn on stream 0
// over the stand-in's pipeline (sensor -> VIF -> VPE -> H.264 encoder), the
// pictures decoded by ffmpeg and compared with the layer's own canvas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "camera/camera_osd.h"
#include "camera_fixture.h"
#include "media/mpp/mpp.h"
#include "media/mpp/mpp_internal.h"
#include "media/video_models/video_models.h"
#include "mi_fixture.h"
#include "platform/mi/mi_rgn.h"

namespace {

using mitest::port;

// Runs the text layer through a full 1920x1080 pipeline and checks that the drawn glyphs survive
// H.264 coding. SetUp brings up each stage in order, from the sensor to encoder 0, then loads the
// palette and initialises the layer, so the test only has to start a block. The test records a
// clip, decodes one picture to grey and hands it to correlation together with the layer's canvas.
// The canvas serves as the expectation, so this shows that the drawing reached the picture, not
// that the glyphs themselves are right.
class CameraOsdFrame : public CameraTest {
protected:
    void register_extra_models() override { video_models_register(); }
    void SetUp() override
    {
        CameraTest::SetUp();
        namespace fs = std::filesystem;
        // The glyph files must be under root_ before any text is drawn. overwrite_existing keeps
        // the copy from failing when a file of the same name is already there.
        fs::copy(ORVA_TEST_BUILD_DIR "/osd", root_,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // The sensor modes are changed while the MI system is down; the init that follows brings
        // it up with them.
        mi_sys_exit();
        ASSERT_EQ(mi_sim_set_sensor_modes("1920x1080@30"), 0);
        ASSERT_EQ(mi_sys_init(), 0);
        ASSERT_EQ(mi_snr_set_res(0, 0), 0);
        // The same 20 pictures a second appear in both binds and in the encoder's rate settings,
        // so no stage is asked to change the rate.
        ASSERT_EQ(mi_snr_set_fps(0, 20), 0);
        mi_snr_pad_info_t pad;
        ASSERT_EQ(mi_snr_get_pad_info(0, &pad), 0);
        mi_vif_dev_attr_t dev{};
        // Interface mode and data format are taken from the sensor's pad, so VIF is set up for
        // what the sensor delivers.
        dev.intf_mode = pad.intf_mode;
        dev.work_mode = 3;
        dev.mipi_word = pad.mipi_data_format;
        ASSERT_EQ(mi_vif_set_dev_attr(0, &dev), 0);
        ASSERT_EQ(mi_vif_enable_dev(0), 0);
        mi_vif_port_attr_t pa{};
        pa.capture = {0, 0, 1920, 1080};
        pa.out_width = 1920;
        pa.out_height = 1080;
        pa.capture_field = 3;
        pa.pixel_format = MI_PIXEL_BAYER(1, 1);
        ASSERT_EQ(mi_vif_set_chn_port_attr(0, 0, &pa), 0);
        mi_vpe_chn_attr_t va{};
        va.max_width = 1920;
        va.max_height = 1080;
        va.pixel_format = pa.pixel_format;
        va.run_mode = 24;
        ASSERT_EQ(mi_vpe_create_channel(0, &va), 0);
        ASSERT_EQ(mi_vpe_start_channel(0), 0);
        // The bind is made, and the VPE channel already started, before the VIF port and then the
        // sensor are enabled, so pictures have somewhere to go from the start.
        mi_chn_port_t vif = port(MI_MOD_VIF, 0, 0, 0), vpe = port(MI_MOD_VPE, 0, 0, 0);
        ASSERT_EQ(mi_sys_bind_chn_port(&vif, &vpe, 20, 20, MI_BIND_REALTIME, 0), 0);
        ASSERT_EQ(mi_vif_enable_chn_port(0, 0), 0);
        ASSERT_EQ(mi_snr_enable(0), 0);
        // This has to precede the port lookup below, which reads the stream table.
        mpp_streams_reset();
        mi_vpe_port_mode_t pm{};
        pm.width = 1920;
        pm.height = 1080;
        pm.pixel_format = MI_PIXEL_YUV420SP;
        // The main stream's VPE port (the stream table's default).
        const uint32_t vport = (uint32_t)mpp_stream_get_vpe_port(0);
        ASSERT_EQ(mi_vpe_set_port_mode(0, vport, &pm), 0);
        ASSERT_EQ(mi_vpe_enable_port(0, vport), 0);
        mi_venc_chn_attr_t a{};
        a.type = MI_VENC_TYPE_H264;
        a.profile = MI_VENC_PROFILE_H264_HIGH;
        a.by_frame = 1;
        a.max_width = a.width = 1920;
        a.max_height = a.height = 1080;
        a.rc.mode = MI_VENC_RC_H264_FIXQP;
        a.rc.gop = 10;
        a.rc.fps_num = 20;
        a.rc.fps_den = 1;
        a.rc.p_qp = a.rc.i_qp = 20;
        ASSERT_EQ(mi_venc_create_chn(0, &a), 0);
        uint32_t vdev = 0;
        // The bind below addresses the encoder by device as well as channel, so the device number
        // is looked up first.
        ASSERT_EQ(mi_venc_get_chn_devid(0, &vdev), 0);
        mi_chn_port_t src = port(MI_MOD_VPE, 0, 0, vport), dst = port(MI_MOD_VENC, vdev, 0, 0);
        ASSERT_EQ(mi_sys_bind_chn_port(&src, &dst, 20, 20, MI_BIND_FRAME, 0), 0);
        ASSERT_EQ(mi_venc_start_recv_pic(0), 0);
        // The canvas holds palette indices, so the luma seen in the encoded picture depends on
        // these entries.
        mi_rgn_palette_t pal{};
        const MppPaletteEntry *p = mpp_osd_palette();
        for (int i = 0; i < MPP_PALETTE_ENTRIES; i++)
            pal.entry[i] = {p[i].alpha, p[i].red, p[i].green, p[i].blue};
        ASSERT_EQ(mi_rgn_init(&pal), 0);
        ASSERT_EQ(camera_osd_init(), 0);
    }
    void TearDown() override
    {
        camera_osd_stop(0);
        CameraTest::TearDown();
    }
};

// Pearson correlation of the expected luma (body 235, edge 16) with the
// decoded one over the body and edge pixels of columns [c0, c1) of the canvas.
double correlation(const OsdDrawCtx *c, const std::vector<uint8_t> &y, uint32_t x0, uint32_t y0, uint32_t c0,
                   uint32_t c1)
{
    std::vector<double> a, b;
    for (uint32_t r = 0; r < c->font_size; r++)
        for (uint32_t x = c0; x < c1; x++) {
            uint32_t v = osd_canvas_pixel(c, x, r);
            // Only body (4) and edge (5) pixels have a known luma. Elsewhere the video shows
            // through and would add noise.
            if (v != 4 && v != 5)
                continue;
            a.push_back(v == 4 ? 235 : 16);
            b.push_back(y[(size_t)(y0 + r) * 1920 + x0 + x]);
        }
    // Too few samples count as no match, so an empty canvas fails the 0.8 checks, and the means
    // below never divide by zero.
    if (a.size() < 10)
        return 0;
    double ma = 0, mb = 0;
    for (size_t i = 0; i < a.size(); i++)
        ma += a[i], mb += b[i];
    ma /= (double)a.size();
    mb /= (double)b.size();
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < a.size(); i++) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    // A constant gain or offset in the decoded luma cancels out here, so only the pattern matters.
    // A flat area has no variance and yields 0 instead of a division by zero.
    return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0;
}

TEST_F(CameraOsdFrame, BothFontsShowInTheEncodedPicture)
{
    CameraOsdParam p{};
    std::strcpy(p.color, "auto");
    p.count = 1;
    p.block[0].x = 1000;
    p.block[0].y = 1000;
    // Five narrow characters, two wide ones, then five narrow. The space after \x87 also ends the
    // hex escape, which would otherwise swallow the digits.
    std::strcpy(p.block[0].text, "ORVA \xe4\xb8\xad\xe6\x96\x87 2024");
    ASSERT_EQ(camera_osd_start(0, &p), 0);
    const OsdDrawCtx *c = camera_osd_ctx(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->font_size, 64u);   // 1920x1080, automatic size
    const std::string file = root_ + "/osd.h264";
    // At 20 pictures a second, 1.5 seconds come to about 30 pictures, well past number 15 picked
    // out below.
    mitest::collect(0, 1.5, file, 30);
    int status = -1;
    std::string err;
    // n counts from 0, and the comma is escaped because a bare one separates filters in ffmpeg.
    std::string raw = mitest::run({"ffmpeg", "-v", "error", "-i", file, "-vf", "select=eq(n\\,15)", "-frames:v", "1",
                                   "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                                  &status, &err);
    ASSERT_EQ(status, 0) << err;
    // ffmpeg can succeed without output when the clip is too short, so the size is checked before
    // the first 1920 * 1080 bytes are copied.
    ASSERT_GE(raw.size(), 1920u * 1080) << err;
    std::vector<uint8_t> y(raw.begin(), raw.begin() + 1920 * 1080);
    // 1920 * 1000 / 10000 = 192 and 1080 * 1000 / 10000 = 108, both even.
    const double narrow = correlation(c, y, 192, 108, 0, 5 * 32);
    // The five narrow cells end at column 160, and the two wide ones fill columns 160 to 287.
    const double wide = correlation(c, y, 192, 108, 5 * 32, 5 * 32 + 128);
    printf("correlation: 8x16 glyphs %.3f, 16x16 glyphs %.3f\n", narrow, wide);
    EXPECT_GE(narrow, 0.8);
    EXPECT_GE(wide, 0.8);
    // Elsewhere the same cells do not match.
    EXPECT_LT(correlation(c, y, 192 + 400, 108 + 400, 0, 5 * 32), 0.5);
}

} // namespace
