// State the media interface keeps: every Get returns the last Set; the call
// log records calls with their arguments and results; failures can be
// injected per call; GPIO lines live in the root's sysfs files.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "platform/mem_owner.h"
#include "tests/unit/mi/mi_fixture.h"

using namespace mitest;

namespace {

// Tests name these channels by number: encoder 0 is H.264, 1 is H.265, 2 is JPEG, and DIVP channel
// 4 is up. Encoders 5 and 7 are left free on purpose, as the tests use them for missing channels
// and for creating a new one. Changing a number or a codec here changes which error codes the
// tests below get.
class State : public MiTest {
protected:
    void SetUp() override
    {
        MiTest::SetUp();
        pipeline_up(320, 240, 20);
        add_venc(0, 1, MI_VENC_TYPE_H264, 320, 240, 20, 20, MI_VENC_RC_H264_CBR, 200000);
        add_venc(1, 2, MI_VENC_TYPE_H265, 320, 240, 20, 20, MI_VENC_RC_H265_VBR, 200000);
        add_venc(2, 0, MI_VENC_TYPE_JPEG, 320, 240, 1, 0, MI_VENC_RC_MJPEG_FIXQP, 0);
        add_divp(4, 3, 320, 240, 160, 120, 10);
    }
};

// One get-after-set case: set() writes distinctive values and returns the
// result; check() reads them back and compares.
struct RoundTrip {
    const char *name;
    std::function<int()> set;
    // Returns nothing because googletest's ASSERT macros can only be used in functions returning
    // void.
    std::function<void()> check;
};

// Compares all bytes, so a field that Get leaves out is noticed without an operator== for each
// type. T must be a plain struct, and padding counts as well, so both sides should start from a
// full initialisation.
template <typename T>
bool same(const T &a, const T &b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// The values are locals which the table's lambdas capture by reference, so they must live until
// the loop at the end has run. Each check reads into a fresh zeroed variable, so a Get that
// returns 0 without writing anything does not pass by accident.
TEST_F(State, EveryGetReturnsTheLastSet)
{
    // Manual mode needs a shutter value: the same mode with zeros for it is refused in the next
    // test.
    mi_isp_ae_attr_t ae{MI_ISP_MODE_MANUAL, 12345, 4096, 100, 30000, 8192, MI_ISP_FLICKER_50HZ};
    mi_isp_awb_attr_t awb{MI_ISP_MODE_MANUAL, 1500, 1024, 1800};
    mi_isp_image_attr_t im{10, 20, 30, 40, 60};
    mi_vpe_rotation_t rot{MI_VPE_ROTATE_180, 1, 0};
    mi_vpe_chn_param_t vp{1, 3};
    mi_vpe_port_mode_t pm{176, 144, MI_PIXEL_YUV420SP, 0};
    mi_divp_chn_attr_t da{320, 240, {8, 8, 200, 100}, 0, 1, 0, 2};
    // The output must fit the 320x240 that the channel attributes above carry; 640x480 is refused
    // in the next test.
    mi_divp_output_port_attr_t doa{128, 96, MI_PIXEL_YUV420SP};
    // No two fields share a value, so a pair swapped between Set and Get would show.
    mi_venc_rc_param_t rc{1, 2, 3, 45, 22, -3, 5, 44, 21, 70};
    mi_venc_super_frame_t sf{MI_VENC_SUPER_FRAME_REENCODE, 800, 800, 800};
    // The first field is the region's index. The check has to ask for the same index, 3, to read
    // this entry back.
    mi_venc_roi_cfg_t roi{3, 1, 0, -6, {64, 32, 128, 96}};
    mi_venc_vui_t vui{1, 1, 1, 40, 0, 0, 0, 0, 0, 1, 4, 3};
    mi_venc_h264_entropy_t ent{MI_VENC_ENTROPY_CABAC, MI_VENC_ENTROPY_CABAC};
    mi_venc_input_source_t src{MI_VENC_INPUT_RING};
    mi_venc_jpeg_param_t jp{80};
    mi_ai_chn_param_t acp{1, 15, -5};
    // Starts from zeros, so the fields not named below also have known values for the comparison
    // of bytes.
    mi_ai_vqe_attr_t vqe{};
    vqe.enable_aec = vqe.enable_anr = 1;
    vqe.chn_cnt = 1;
    vqe.frame_samples = 128;
    vqe.sample_rate = 16000;
    vqe.aec = {1, 12, {1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12, 13}};
    vqe.anr = {2, 15, 3, 4};
    mi_audio_pub_attr_t aip{16000, MI_AUDIO_BIT_WIDTH_16, MI_AUDIO_SOUND_MODE_MONO, 16, 1024, 1};
    mi_audio_pub_attr_t aop{8000, MI_AUDIO_BIT_WIDTH_16, MI_AUDIO_SOUND_MODE_MONO, 6, 64, 1};
    mi_rgn_palette_t pal{};
    // One entry away from the start is set and the rest stay zero, so the comparison covers the
    // place of the entry as well as its colour.
    pal.entry[4] = {255, 255, 255, 255};
    mi_rgn_attr_t ra{MI_RGN_TYPE_OSD, MI_RGN_FMT_ARGB1555, 64, 16};
    mi_chn_port_t vpe1 = port(MI_MOD_VPE, 0, 0, 1);
    mi_rgn_chn_param_t rp{};
    rp.show = 1;
    rp.layer = 2;
    rp.x = 16;
    rp.y = 8;
    mi_chn_port_t divp_out = port(MI_MOD_DIVP, 0, 4, 0);

    // The order of the region cases matters: mi_rgn_init comes first, since creating a region
    // before it gives MI_E_NOT_INIT, then region 7 is created, then attached to the VPE port.
    // Moving one of them ahead of the one it needs makes its set fail.
    const RoundTrip cases[] = {
        {"isp ae", [&] { return mi_isp_set_ae_attr(0, &ae); },
         [&] { mi_isp_ae_attr_t b{}; ASSERT_EQ(mi_isp_get_ae_attr(0, &b), 0); EXPECT_TRUE(same(ae, b)); }},
        {"isp awb", [&] { return mi_isp_set_awb_attr(0, &awb); },
         [&] { mi_isp_awb_attr_t b{}; ASSERT_EQ(mi_isp_get_awb_attr(0, &b), 0); EXPECT_TRUE(same(awb, b)); }},
        {"isp image", [&] { return mi_isp_set_image_attr(0, &im); },
         [&] { mi_isp_image_attr_t b{}; ASSERT_EQ(mi_isp_get_image_attr(0, &b), 0); EXPECT_TRUE(same(im, b)); }},
        {"isp gray", [&] { return mi_isp_set_color_to_gray(0, 1); },
         [&] { uint32_t b = 0; ASSERT_EQ(mi_isp_get_color_to_gray(0, &b), 0); EXPECT_EQ(b, 1u); }},
        {"vpe rotation", [&] { return mi_vpe_set_channel_rotation(0, &rot); },
         [&] { mi_vpe_rotation_t b{}; ASSERT_EQ(mi_vpe_get_channel_rotation(0, &b), 0); EXPECT_TRUE(same(rot, b)); }},
        {"vpe param", [&] { return mi_vpe_set_channel_param(0, &vp); },
         [&] { mi_vpe_chn_param_t b{}; ASSERT_EQ(mi_vpe_get_channel_param(0, &b), 0); EXPECT_TRUE(same(vp, b)); }},
        {"vpe port mode", [&] { return mi_vpe_set_port_mode(0, 2, &pm); },
         [&] { mi_vpe_port_mode_t b{}; ASSERT_EQ(mi_vpe_get_port_mode(0, 2, &b), 0); EXPECT_TRUE(same(pm, b)); }},
        {"divp attr", [&] { return mi_divp_set_chn_attr(4, &da); },
         [&] { mi_divp_chn_attr_t b{}; ASSERT_EQ(mi_divp_get_chn_attr(4, &b), 0); EXPECT_TRUE(same(da, b)); }},
        {"divp output", [&] { return mi_divp_set_output_port_attr(4, &doa); },
         [&] { mi_divp_output_port_attr_t b{}; ASSERT_EQ(mi_divp_get_output_port_attr(4, &b), 0); EXPECT_TRUE(same(doa, b)); }},
        {"port depth", [&] { return mi_sys_set_chn_output_port_depth(&divp_out, 3, 5); },
         [&] { uint32_t u = 0, q = 0; ASSERT_EQ(mi_sys_get_chn_output_port_depth(&divp_out, &u, &q), 0);
               // The two depths differ, 3 and 5, so returning them in the wrong order would be
               // noticed.
               EXPECT_EQ(u, 3u); EXPECT_EQ(q, 5u); }},
        {"venc rc param", [&] { return mi_venc_set_rc_param(1, &rc); },
         [&] { mi_venc_rc_param_t b{}; ASSERT_EQ(mi_venc_get_rc_param(1, &b), 0); EXPECT_TRUE(same(rc, b)); }},
        {"venc super frame", [&] { return mi_venc_set_super_frame_cfg(0, &sf); },
         [&] { mi_venc_super_frame_t b{}; ASSERT_EQ(mi_venc_get_super_frame_cfg(0, &b), 0); EXPECT_TRUE(same(sf, b)); }},
        {"venc roi", [&] { return mi_venc_set_roi_cfg(1, &roi); },
         [&] { mi_venc_roi_cfg_t b{}; ASSERT_EQ(mi_venc_get_roi_cfg(1, 3, &b), 0); EXPECT_TRUE(same(roi, b)); }},
        {"venc h265 vui", [&] { return mi_venc_set_h265_vui(1, &vui); },
         [&] { mi_venc_vui_t b{}; ASSERT_EQ(mi_venc_get_h265_vui(1, &b), 0); EXPECT_TRUE(same(vui, b)); }},
        {"venc entropy", [&] { return mi_venc_set_h264_entropy(0, &ent); },
         [&] { mi_venc_h264_entropy_t b{}; ASSERT_EQ(mi_venc_get_h264_entropy(0, &b), 0); EXPECT_TRUE(same(ent, b)); }},
        {"venc input source", [&] { return mi_venc_set_input_source_config(0, &src); },
         [&] { mi_venc_input_source_t b{}; ASSERT_EQ(mi_venc_get_input_source_config(0, &b), 0); EXPECT_TRUE(same(src, b)); }},
        {"venc jpeg", [&] { return mi_venc_set_jpeg_param(2, &jp); },
         [&] { mi_venc_jpeg_param_t b{}; ASSERT_EQ(mi_venc_get_jpeg_param(2, &b), 0); EXPECT_EQ(b.qfactor, 80u); }},
        {"sensor fps", [&] { return mi_snr_set_fps(0, 15); },
         [&] { uint32_t b = 0; ASSERT_EQ(mi_snr_get_fps(0, &b), 0); EXPECT_EQ(b, 15u); }},
        {"sensor plane mode", [&] { return mi_snr_set_plane_mode(0, 1); },
         [&] { uint32_t b = 0; ASSERT_EQ(mi_snr_get_plane_mode(0, &b), 0); EXPECT_EQ(b, 1u); }},
        {"ai pub attr", [&] { return mi_ai_set_pub_attr(0, &aip); },
         [&] { mi_audio_pub_attr_t b{}; ASSERT_EQ(mi_ai_get_pub_attr(0, &b), 0); EXPECT_TRUE(same(aip, b)); }},
        {"ai chn param", [&] { return mi_ai_set_chn_param(0, 0, &acp); },
         [&] { mi_ai_chn_param_t b{}; ASSERT_EQ(mi_ai_get_chn_param(0, 0, &b), 0); EXPECT_TRUE(same(acp, b)); }},
        {"ai volume", [&] { return mi_ai_set_volume(0, 0, -7); },
         [&] { int32_t b = 0; ASSERT_EQ(mi_ai_get_volume(0, 0, &b), 0); EXPECT_EQ(b, -7); }},
        {"ai vqe", [&] { return mi_ai_set_vqe_attr(0, 0, &vqe); },
         [&] { mi_ai_vqe_attr_t b{}; ASSERT_EQ(mi_ai_get_vqe_attr(0, 0, &b), 0); EXPECT_TRUE(same(vqe, b)); }},
        {"ao pub attr", [&] { return mi_ao_set_pub_attr(0, &aop); },
         [&] { mi_audio_pub_attr_t b{}; ASSERT_EQ(mi_ao_get_pub_attr(0, &b), 0); EXPECT_TRUE(same(aop, b)); }},
        {"ao volume", [&] { return mi_ao_set_volume(0, -12); },
         [&] { int32_t b = 0; ASSERT_EQ(mi_ao_get_volume(0, &b), 0); EXPECT_EQ(b, -12); }},
        {"ao mute", [&] { return mi_ao_set_mute(0, 1); },
         [&] { uint32_t b = 0; ASSERT_EQ(mi_ao_get_mute(0, &b), 0); EXPECT_EQ(b, 1u); }},
        {"rgn palette", [&] { return mi_rgn_init(&pal); },
         [&] { mi_rgn_palette_t b{}; ASSERT_EQ(mi_rgn_get_palette(&b), 0); EXPECT_TRUE(same(pal, b)); }},
        {"rgn attr", [&] { return mi_rgn_create(7, &ra); },
         [&] { mi_rgn_attr_t b{}; ASSERT_EQ(mi_rgn_get_attr(7, &b), 0); EXPECT_TRUE(same(ra, b)); }},
        {"rgn display", [&] { return mi_rgn_attach_to_chn(7, &vpe1, &rp); },
         [&] { mi_rgn_chn_param_t b{}; ASSERT_EQ(mi_rgn_get_display_attr(7, &vpe1, &b), 0); EXPECT_TRUE(same(rp, b)); }},
        {"gpio", [&] { return mi_gpio_export(73) | mi_gpio_set_direction(73, MI_GPIO_DIR_OUT) | mi_gpio_set_value(73, 1); },
         [&] { uint32_t d = 0, v = 0; ASSERT_EQ(mi_gpio_get_direction(73, &d), 0); ASSERT_EQ(mi_gpio_get_value(73, &v), 0);
               EXPECT_EQ(d, (uint32_t)MI_GPIO_DIR_OUT); EXPECT_EQ(v, 1u); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A failed set ends the whole test, as later cases may depend on it. A failed ASSERT
        // inside check leaves only that lambda, and the loop goes on to the next case; the trace
        // tells which case it was.
        ASSERT_EQ(c.set(), 0);
        c.check();
    }
}

TEST_F(State, OutOfRangeSettingsAreRefusedAndLeaveTheOldValue)
{
    // Each case must fail with its exact module and reason, not just with something other than 0.
    // Several depend on the fixture's codecs: a region on encoder 2 is refused because it is JPEG,
    // and an H.264 VUI on encoder 1 because it is H.265. The last case depends on the region
    // module not being initialised, so a mi_rgn_init in the fixture would change its result.
    const struct {
        const char *name;
        std::function<int()> set;
        int module, reason;
    } cases[] = {
        {"isp image above 100", [] { mi_isp_image_attr_t a{101, 50, 50, 50, 50}; return mi_isp_set_image_attr(0, &a); },
         MI_MOD_ISP, MI_E_INVALID},
        {"isp manual without shutter", [] { mi_isp_ae_attr_t a{MI_ISP_MODE_MANUAL, 0, 1024, 0, 0, 0, 0}; return mi_isp_set_ae_attr(0, &a); },
         MI_MOD_ISP, MI_E_INVALID},
        {"isp channel", [] { return mi_isp_set_color_to_gray(5, 1); }, MI_MOD_ISP, MI_E_INVALID},
        {"roi index", [] { mi_venc_roi_cfg_t r{8, 1, 0, -3, {0, 0, 16, 16}}; return mi_venc_set_roi_cfg(0, &r); },
         MI_MOD_VENC, MI_E_INVALID},
        {"roi on jpeg", [] { mi_venc_roi_cfg_t r{0, 1, 0, -3, {0, 0, 16, 16}}; return mi_venc_set_roi_cfg(2, &r); },
         MI_MOD_VENC, MI_E_NOT_SUPPORT},
        {"jpeg q 0", [] { mi_venc_jpeg_param_t q{0}; return mi_venc_set_jpeg_param(2, &q); }, MI_MOD_VENC, MI_E_INVALID},
        {"h264 vui on h265", [] { mi_venc_vui_t v{}; return mi_venc_set_h264_vui(1, &v); }, MI_MOD_VENC, MI_E_NOT_SUPPORT},
        {"rc qp order", [] { mi_venc_rc_param_t r{}; r.min_qp = 40; r.max_qp = 30; return mi_venc_set_rc_param(0, &r); },
         MI_MOD_VENC, MI_E_INVALID},
        {"vpe port format", [] { mi_vpe_port_mode_t m{176, 144, 99, 0}; return mi_vpe_set_port_mode(0, 1, &m); },
         MI_MOD_VPE, MI_E_NOT_SUPPORT},
        {"divp output above max", [] { mi_divp_output_port_attr_t a{640, 480, MI_PIXEL_YUV420SP}; return mi_divp_set_output_port_attr(4, &a); },
         MI_MOD_DIVP, MI_E_INVALID},
        {"ai volume", [] { return mi_ai_set_volume(0, 0, 31); }, MI_MOD_AI, MI_E_INVALID},
        {"ai 24 bit", [] { mi_audio_pub_attr_t a{8000, MI_AUDIO_BIT_WIDTH_24, 0, 16, 1024, 1}; return mi_ai_set_pub_attr(0, &a); },
         MI_MOD_AI, MI_E_NOT_SUPPORT},
        {"ai rate", [] { mi_audio_pub_attr_t a{96001, MI_AUDIO_BIT_WIDTH_16, 0, 16, 1024, 1}; return mi_ai_set_pub_attr(0, &a); },
         MI_MOD_AI, MI_E_INVALID},
        {"ao volume", [] { return mi_ao_set_volume(0, -61); }, MI_MOD_AO, MI_E_INVALID},
        {"gpio not exported", [] { return mi_gpio_set_value(900, 1); }, MI_MOD_GPIO, MI_E_UNEXIST},
        {"rgn before init", [] { mi_rgn_attr_t a{MI_RGN_TYPE_OSD, MI_RGN_FMT_I4, 16, 16}; return mi_rgn_create(1, &a); },
         MI_MOD_RGN, MI_E_NOT_INIT},
    };
    // Read before the refused calls, so the test need not know the default quality; the refused 0
    // must leave it as it was.
    mi_venc_jpeg_param_t before{};
    ASSERT_EQ(mi_venc_get_jpeg_param(2, &before), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.set(), MI_ERR(c.module, c.reason));
    }
    mi_venc_jpeg_param_t after{};
    ASSERT_EQ(mi_venc_get_jpeg_param(2, &after), 0);
    EXPECT_EQ(after.qfactor, before.qfactor);
    mi_isp_image_attr_t im{};
    ASSERT_EQ(mi_isp_get_image_attr(0, &im), 0);
    // No image setting succeeds in this test, so 50 is the value from the start. The refused
    // struct carried 101, one above the limit.
    EXPECT_EQ(im.brightness, 50u);
}

TEST_F(State, GpioLinesAreTheRootsSysfsFiles)
{
    ASSERT_EQ(mi_gpio_export(12), 0);
    std::string dir = path("sys/class/gpio/gpio12");
    // Opens the file anew on each call, so it sees the current content. It returns the first line
    // without its newline, and an empty string if the file cannot be opened.
    auto read = [](const std::string &p) {
        std::ifstream in(p);
        std::string s;
        std::getline(in, s);
        return s;
    };
    EXPECT_EQ(read(dir + "/direction"), "in");
    EXPECT_EQ(read(dir + "/value"), "0");
    // A newly exported line is an input, and driving an input is refused. The direction has to be
    // set to output before the same call succeeds.
    EXPECT_EQ(mi_gpio_set_value(12, 1), MI_ERR(MI_MOD_GPIO, MI_E_NOT_PERM));
    ASSERT_EQ(mi_gpio_set_direction(12, MI_GPIO_DIR_OUT), 0);
    ASSERT_EQ(mi_gpio_set_value(12, 1), 0);
    EXPECT_EQ(read(dir + "/value"), "1");
    // Code that writes the files directly is seen by the calls.
    {
        // The inner block closes the stream, which flushes the text to the file before the Get
        // below reads it.
        std::ofstream out(dir + "/value");
        out << "0\n";
    }
    // Starts at 9, which is neither level, so the 0 expected below must have come from the call.
    uint32_t v = 9;
    ASSERT_EQ(mi_gpio_get_value(12, &v), 0);
    EXPECT_EQ(v, 0u);
    ASSERT_EQ(mi_gpio_unexport(12), 0);
    struct stat st;
    EXPECT_NE(stat(dir.c_str(), &st), 0);
    // After unexport the directory is gone and the line is unknown again, so the error is the one
    // for a line never exported.
    EXPECT_EQ(mi_gpio_get_value(12, &v), MI_ERR(MI_MOD_GPIO, MI_E_UNEXIST));
}

TEST_F(State, CallLogRecordsCallsArgumentsAndResults)
{
    // Setting up the pipeline makes calls of its own. Clearing first makes the first record of the
    // snapshot the first call of this test.
    mi_debug_log_clear();
    ASSERT_EQ(mi_venc_request_idr(0, 1), 0);
    EXPECT_EQ(mi_venc_request_idr(7, 1), MI_ERR(MI_MOD_VENC, MI_E_UNEXIST));
    mi_call_record_t r;
    // Looks up the newest record with this name, so it finds the failed call on channel 7 and not
    // the earlier one on channel 0.
    ASSERT_EQ(mi_debug_log_last("mi_venc_request_idr", &r), 0);
    EXPECT_STREQ(r.args, "chn=7 instant=1");
    EXPECT_EQ(r.result, MI_ERR(MI_MOD_VENC, MI_E_UNEXIST));
    EXPECT_EQ(r.injected, 0u);
    // Failed calls count too: one success and one failure make 2.
    EXPECT_EQ(mi_debug_call_count("mi_venc_request_idr"), 2u);
    std::vector<mi_call_record_t> all(16);
    size_t n = mi_debug_log_snapshot(all.data(), all.size());
    // The snapshot is ordered from the oldest record, so index 0 is the call on channel 0. More
    // than two records are allowed.
    ASSERT_GE(n, 2u);
    EXPECT_STREQ(all[0].func, "mi_venc_request_idr");
    EXPECT_STREQ(all[0].args, "chn=0 instant=1");
    EXPECT_LT(all[0].seq, all[1].seq);

    // Data calls are counted; they show in the ring only when they fail for
    // real or data logging is on.
    Frame f;
    ASSERT_TRUE(fetch_one(0, 2000, &f));
    EXPECT_GE(mi_debug_call_count("mi_venc_get_stream"), 1u);
    // Here -1 means that the ring has no record of that name, although the counter above shows the
    // call was made.
    EXPECT_EQ(mi_debug_log_last("mi_venc_get_stream", &r), -1);
    mi_debug_set_log_data_calls(1);
    ASSERT_TRUE(fetch_one(0, 2000, &f));
    ASSERT_EQ(mi_debug_log_last("mi_venc_get_stream", &r), 0);
    EXPECT_EQ(r.result, 0);
}

TEST_F(State, CallLogRingKeepsTheLastCallsOldestFirst)
{
    // Fewer calls than the ring holds, exactly as many, one more, and more
    // than twice as many; each after a clear, so slots from the run before
    // are reused.
    for (size_t calls : {size_t{5}, size_t{MI_DEBUG_LOG_RING}, size_t{MI_DEBUG_LOG_RING + 1},
                         size_t{2 * MI_DEBUG_LOG_RING + 300}, size_t{3}}) {
        SCOPED_TRACE(calls);
        mi_debug_log_clear();
        // Channel 7 does not exist, so each call fails quickly and is still recorded. The
        // alternating argument makes neighbouring records differ, so the last one can be told from
        // the one before it.
        for (size_t i = 0; i < calls; i++)
            mi_venc_request_idr(7, (int)(i % 2));
        // Ten more places than the ring holds, so a full result is limited by the ring and not by
        // this buffer.
        std::vector<mi_call_record_t> all(MI_DEBUG_LOG_RING + 10);
        const size_t n = mi_debug_log_snapshot(all.data(), all.size());
        EXPECT_EQ(n, mi_debug_log_size());
        // Once the ring is full, the number of records is exactly its size. Below that, other
        // records may be there as well, so only a lower bound holds.
        if (calls >= MI_DEBUG_LOG_RING)
            ASSERT_EQ(n, (size_t)MI_DEBUG_LOG_RING);
        else
            ASSERT_GE(n, calls);
        // Numbers rising by one show that the snapshot is joined correctly where the ring wraps,
        // with no record lost, repeated or out of order.
        for (size_t i = 1; i < n; i++)
            ASSERT_EQ(all[i].seq, all[i - 1].seq + 1) << i;
        // The newest are kept: the last record is the last call.
        EXPECT_GE(all[n - 1].seq, (uint64_t)calls);
        // The last index is calls - 1: for 5 calls it is 4, which is even, so the record must say
        // instant=0.
        mi_call_record_t r;
        ASSERT_EQ(mi_debug_log_last("mi_venc_request_idr", &r), 0);
        EXPECT_STREQ(r.args, (calls - 1) % 2 ? "chn=7 instant=1" : "chn=7 instant=0");
    }
}

TEST_F(State, CallLogFileLivesUnderTheRoot)
{
    ASSERT_EQ(mi_debug_set_log_file("/tmp/mi_calls.log"), 0);
    ASSERT_EQ(mi_venc_request_idr(0, 0), 0);
    mi_debug_fail_next("mi_venc_request_idr", MI_ERR(MI_MOD_VENC, MI_E_BUSY));
    mi_venc_request_idr(0, 0);
    // Null ends logging to the file, and this comes before reading it back.
    ASSERT_EQ(mi_debug_set_log_file(nullptr), 0);
    std::ifstream in(path("tmp/mi_calls.log"));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    EXPECT_NE(text.find("mi_venc_request_idr(chn=0 instant=0) = 0\n"), std::string::npos) << text;
    char inj[80];
    // An injected failure is logged with empty brackets, unlike the ordinary line above, and with
    // a word after the result that marks it.
    snprintf(inj, sizeof inj, "mi_venc_request_idr() = %d injected\n", MI_ERR(MI_MOD_VENC, MI_E_BUSY));
    EXPECT_NE(text.find(inj), std::string::npos) << text;
}

TEST_F(State, InjectedFailuresReturnTheCodeAndDoNothing)
{
    const int err = MI_ERR(MI_MOD_VENC, MI_E_NO_MEM);
    ASSERT_EQ(mi_debug_fail_next("mi_venc_create_chn", err), 0);
    mi_venc_chn_attr_t a{};
    // Attributes copied from the working channel 0 are valid for a new one, so only the injection
    // can make the create fail.
    ASSERT_EQ(mi_venc_get_chn_attr(0, &a), 0);
    EXPECT_EQ(mi_venc_create_chn(5, &a), err);
    mi_venc_chn_attr_t b{};
    // Channel 5 must still be missing, which shows that the injected call returned its code
    // without creating anything.
    EXPECT_EQ(mi_venc_get_chn_attr(5, &b), MI_ERR(MI_MOD_VENC, MI_E_UNEXIST));
    mi_call_record_t r;
    ASSERT_EQ(mi_debug_log_last("mi_venc_create_chn", &r), 0);
    EXPECT_EQ(r.injected, 1u);
    EXPECT_EQ(r.result, err);
    // Only the next call failed.
    EXPECT_EQ(mi_venc_create_chn(5, &a), 0);

    // A count of calls, then back to normal; other calls are untouched.
    const int full = MI_ERR(MI_MOD_VENC, MI_E_FULL);
    // The count belongs to one function name. The IDR request between the two failing fetches
    // succeeds and does not use up the count, so the third fetch is the first to work.
    ASSERT_EQ(mi_debug_fail_count("mi_venc_get_stream", full, 2), 0);
    mi_venc_pack_t packs[MI_VENC_MAX_PACKS];
    mi_venc_stream_t s{};
    // The caller supplies the array for the packs and states its capacity; the stream struct only
    // points to it.
    s.packs = packs;
    s.pack_capacity = MI_VENC_MAX_PACKS;
    EXPECT_EQ(mi_venc_get_stream(0, &s, 1000), full);
    EXPECT_EQ(mi_venc_request_idr(0, 1), 0);
    EXPECT_EQ(mi_venc_get_stream(0, &s, 1000), full);
    ASSERT_EQ(mi_venc_get_stream(0, &s, 1000), 0);
    // A fetched stream has to be given back. The two injected failures delivered none, so there is
    // one release for three fetches.
    EXPECT_EQ(mi_venc_release_stream(0, &s), 0);

    // Cleared before use: no effect.
    ASSERT_EQ(mi_debug_fail_next("mi_sys_bind_chn_port", err), 0);
    mi_debug_fail_clear();
    // Encoder 5 exists by now, because the second create above succeeded, so the bind has a real
    // destination and can return 0.
    mi_chn_port_t src = port(MI_MOD_VPE, 0, 0, 1), dst = port(MI_MOD_VENC, 0, 5, 0);
    EXPECT_EQ(mi_sys_bind_chn_port(&src, &dst, 20, 20, MI_BIND_FRAME, 0), 0);
}

} // namespace

namespace {

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// search in the caller.
std::string slurp(const std::string &p)
{
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace

// The running pipeline's encoders have recorded their planes (JPEG and
// H.265 here) for the buffer accounting.
TEST_F(State, EncodersRecordTheirPlanes)
{
    uint32_t n = 0;
    // The bound is one 4:2:0 picture, 320 * 240 * 3 / 2 = 115200 bytes. Both checks are lower
    // limits, so encoders may record more.
    EXPECT_GE(mem_owner_bytes(MEM_OWNER_CHIP_ENCODER, &n), 320u * 240 * 3 / 2);
    EXPECT_GE(n, 4u);
}

// The buffer accounting: ranges by owner, replaced at the same address,
// forgotten on removal; the file lists each range and the totals, and is
// rewritten only after a change (or when forced). No pipeline runs here, so
// nothing else changes the ranges meanwhile.
TEST(BufferAccounting, ListsRangesByOwner)
{
    char dir[] = "/tmp/orva-mem-owner-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    uint32_t n = 0;
    // Whatever the owner already holds is the baseline; the later totals are compared with it.
    const uint64_t streams = mem_owner_bytes(MEM_OWNER_STREAM_BUFFERS, &n);
    static uint8_t a[4096], b[100];
    mem_owner_add(MEM_OWNER_STREAM_BUFFERS, a, 1000);
    mem_owner_add(MEM_OWNER_STREAM_BUFFERS, a, sizeof a);   // replaces
    mem_owner_add(MEM_OWNER_STREAM_BUFFERS, b, sizeof b);
    mem_owner_add(MEM_OWNER_COUNT, b + 1, 5);               // no such owner: ignored
    mem_owner_add(MEM_OWNER_STREAM_BUFFERS, nullptr, 5);    // ignored
    uint32_t m = 0;
    // The second add at address a replaces the 1000 bytes with 4096, and b adds 100, so the total
    // grows by 4196 bytes in two ranges.
    EXPECT_EQ(mem_owner_bytes(MEM_OWNER_STREAM_BUFFERS, &m), streams + sizeof a + sizeof b);
    EXPECT_EQ(m, n + 2);
    const std::string file = std::string(dir) + "/mem_owners";
    ASSERT_EQ(mem_owner_write(file.c_str(), 1), 0);
    std::string text = slurp(file);
    char line[96];
    // The line must match the writer's format exactly: owner name, address in hex without a
    // prefix, and size in decimal.
    snprintf(line, sizeof line, "range stream_buffers %lx %zu\n", (unsigned long)(uintptr_t)a, sizeof a);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    snprintf(line, sizeof line, "total stream_buffers %llu %u\n", (unsigned long long)(streams + sizeof a + sizeof b),
             n + 2);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(text.find("total chip_encoder "), std::string::npos);
    // Unchanged: not rewritten.
    ASSERT_EQ(remove(file.c_str()), 0);
    ASSERT_EQ(mem_owner_write(file.c_str(), 0), 0);
    struct stat st;
    EXPECT_NE(stat(file.c_str(), &st), 0);
    mem_owner_remove(a);
    mem_owner_remove(b);
    mem_owner_remove(b);   // twice: nothing
    EXPECT_EQ(mem_owner_bytes(MEM_OWNER_STREAM_BUFFERS, nullptr), streams);
    // The removals count as a change, so this write happens without force and creates the file
    // again.
    ASSERT_EQ(mem_owner_write(file.c_str(), 0), 0);
    text = slurp(file);
    // Only the address is searched for, so the range must be gone under any owner.
    snprintf(line, sizeof line, "%lx", (unsigned long)(uintptr_t)a);
    EXPECT_EQ(text.find(line), std::string::npos);
    // Forced, because an unchanged list would otherwise be skipped and the missing directory never
    // noticed.
    EXPECT_EQ(mem_owner_write((std::string(dir) + "/no-such-dir/x").c_str(), 1), -1);
    // rmdir removes only an empty directory, so the file has to go first.
    remove(file.c_str());
    rmdir(dir);
}
