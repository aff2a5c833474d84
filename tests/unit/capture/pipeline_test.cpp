// The media pipeline: memory-pool sizes, pool requests, the start and stop
// of the image path, the region palette, the refused streams.
#include <sys/stat.h>

#include "media/mpp/mpp.h"
#include "platform/mi/mi.h"
#include "tests/unit/capture/capture_fixture.h"
#include "tests/unit/capture/capture_models.h"

namespace captest {
namespace {

TEST(HeapSize, VpeFormula)
{
    // The expected sizes are literal results, so the formula is not repeated in the test. They are
    // whole 4096-byte pages: 2478080 is 605 pages, and the HDR case adds 95 more. With a wrong
    // level 65 pages remain, the part that does not come from the picture terms.
    struct {
        int32_t w, h, level, rot, hdr, want;
    } cases[] = {
        {1920, 1080, 1, 0, 0, 2478080},   // the worked example
        {2592, 1944, 1, 0, 0, 5648384},
        {1280, 720, 0, 0, 0, 1245184},    // levels 0 and 1 agree
        {1920, 1080, 2, 0, 0, 3723264},   // level 2 counts tenths of the width
        {1920, 1080, 1, 1, 0, 5894144},   // rotated
        {1920, 1080, 2, 1, 0, 8400896},
        {1920, 1080, 3, 0, 0, 266240},    // a wrong level drops the picture terms
        {1920, 1080, 3, 1, 0, 1576960},   // rotated: only the third term is left
        {1920, 1080, 1, 0, 1, 2867200},   // HDR adds its own buffer
        {640, 360, 1, 0, 0, 516096},
    };
    for (auto &c : cases)
        EXPECT_EQ(mpp_vpe_mma_size(c.w, c.h, c.level, c.rot, c.hdr), c.want)
            << c.w << "x" << c.h << " level " << c.level << " rot " << c.rot << " hdr " << c.hdr;
}

TEST(HeapSize, VencFormula)
{
    // The size does not simply grow with the picture: 640x480 needs 1183744 bytes, but 640x482
    // only 1081344, because the doubling applies up to and including 307200 pixels. A pool sized
    // for a larger picture may therefore be too small for a smaller one.
    struct {
        int32_t w, h, flag, want;
    } cases[] = {
        {1920, 1080, 0, 5267456}, {1920, 1080, 1, 9158656}, {1280, 720, 0, 2564096},
        {640, 480, 0, 1183744},   // 307200 pixels: the first term doubles
        {640, 482, 0, 1081344},   // one line more: it does not
        {640, 360, 0, 999424},    {320, 240, 0, 507904},
    };
    for (auto &c : cases) {
        EXPECT_EQ(mpp_venc_mma_size(c.w, c.h, c.flag), c.want) << c.w << "x" << c.h << " flag " << c.flag;
    }
    // The product 4 * 2 * 1024 is 8192; the expected 16384 is twice that, which matches two bytes
    // for each 16-bit sample.
    EXPECT_EQ(mpp_audio_buf_size(4, 2, 1024), 16384);
}

class PipelineTest : public CaptureTest {};

TEST_F(PipelineTest, HeapRequestsMapOntoPools)
{
    // Only the system layer is started, not the whole pipeline, so the pools found below come from
    // the requests made here.
    ASSERT_EQ(mi_sys_init(), 0);
    // The request names a kind, and the kind decides the pool type, the module and sometimes the
    // device: MPP_HEAP_VENC1_CHN is requested with device 0 but must land on device 1.
    struct {
        uint32_t kind, dev, chn;
        uint8_t port;
        uint32_t type, module, want_dev;
    } cases[] = {
        {MPP_HEAP_VPE_DEV, 0, 0, 0, MI_MMA_CFG_DEV, MI_MOD_VPE, 0},
        {MPP_HEAP_VENC_RING, 0, 0, 0, MI_MMA_CFG_VENC_RING, 0, 0},
        {MPP_HEAP_VPE_PORT, 0, 0, 2, MI_MMA_CFG_OUTPUT_PORT, MI_MOD_VPE, 0},
        {MPP_HEAP_DIVP_PORT, 0, 4, 0, MI_MMA_CFG_OUTPUT_PORT, MI_MOD_DIVP, 0},
        {MPP_HEAP_VENC0_CHN, 0, 1, 0, MI_MMA_CFG_CHN, MI_MOD_VENC, 0},
        {MPP_HEAP_VENC1_CHN, 0, 2, 0, MI_MMA_CFG_CHN, MI_MOD_VENC, 1},
        {MPP_HEAP_RGN_DEV, 0, 0, 0, MI_MMA_CFG_DEV, MI_MOD_RGN, 0},
        {MPP_HEAP_AI_DEV, 0, 0, 0, MI_MMA_CFG_DEV, MI_MOD_AI, 0},
        {MPP_HEAP_AI_PORT, 0, 0, 0, MI_MMA_CFG_OUTPUT_PORT, MI_MOD_AI, 0},
        {MPP_HEAP_AO_DEV, 0, 0, 0, MI_MMA_CFG_DEV, MI_MOD_AO, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.kind);
        // 5000 bytes is no multiple of the page size on purpose: it has to become two pages, 8192
        // bytes.
        MmaHeapRequest r{.kind = c.kind, .device = c.dev, .channel = c.chn, .size = 5000, .port = c.port,
                         .create = 1};
        mpp_config_mma_heap(&r);
        uint32_t size = 0;
        ASSERT_EQ(mi_debug_mma_get(c.type, c.module, c.want_dev, c.chn, c.port, &size), 0);
        EXPECT_EQ(size, 8192u);   // rounded up to whole pages
        mi_call_record_t last{};
        ASSERT_EQ(mi_debug_log_last("mi_sys_config_private_mma_pool", &last), 0);
        EXPECT_NE(std::string(last.args).find("mma_heap_name0"), std::string::npos) << last.args;
        // The same request with create set to 0 gives the pool back, so a caller must keep the
        // kind, device, channel and port it used to create it.
        r.create = 0;
        mpp_config_mma_heap(&r);
        EXPECT_NE(mi_debug_mma_get(c.type, c.module, c.want_dev, c.chn, c.port, &size), 0);
    }
    // The request function returns no status, so a refused kind can only be seen by the unchanged
    // call count and the log message.
    uint64_t before = mi_debug_call_count("mi_sys_config_private_mma_pool");
    MmaHeapRequest bad{.kind = 10, .device = 0, .channel = 0, .size = 4096, .port = 0, .create = 1};
    mpp_config_mma_heap(&bad);
    EXPECT_EQ(mi_debug_call_count("mi_sys_config_private_mma_pool"), before);
    EXPECT_EQ(count_logs("module id is err."), 1);
}

TEST_F(PipelineTest, StartBuildsTheImagePath)
{
    // The modes must be set before load(), which picks one of them while starting.
    sensor_modes("320x240@30");
    load();
    mi_chn_port_t vpe{MI_MOD_VPE, 0, 0, 0}, src{};
    uint32_t sfps = 0, dfps = 0, type = 0, param = 0;
    // Bindings are looked up by their destination; the query fills in the source, both frame rates
    // and the type.
    ASSERT_EQ(mi_debug_bind_get(&vpe, &src, &sfps, &dfps, &type, &param), 0);
    EXPECT_EQ(src.module, static_cast<uint32_t>(MI_MOD_VIF));
    EXPECT_EQ(sfps, 20u);
    EXPECT_EQ(dfps, 20u);
    EXPECT_EQ(type, static_cast<uint32_t>(MI_BIND_REALTIME));
    uint32_t fps = 0;
    ASSERT_EQ(mi_snr_get_fps(0, &fps), 0);
    // The mode can do 30 frames a second, but the sensor has to be set to 20, the rate on both
    // ends of the binding above.
    EXPECT_EQ(fps, 20u);
    uint32_t size = 0;
    ASSERT_EQ(mi_debug_mma_get(MI_MMA_CFG_DEV, MI_MOD_VPE, 0, 0, 0, &size), 0);
    // The expected pool is the formula for the chosen sensor mode at level 1, without rotation or
    // HDR, so the size follows the sensor and not a stream.
    EXPECT_EQ(size, static_cast<uint32_t>(mpp_vpe_mma_size(320, 240, 1, 0, 0)));
    ASSERT_EQ(mi_debug_mma_get(MI_MMA_CFG_DEV, MI_MOD_AI, 0, 0, 0, &size), 0);
    EXPECT_EQ(size, 0x8000u);
    ASSERT_EQ(mi_debug_mma_get(MI_MMA_CFG_OUTPUT_PORT, MI_MOD_AI, 0, 0, 0, &size), 0);
    EXPECT_EQ(size, 16384u);
    // No labels: the four fixed regions fit the small heap.
    ASSERT_EQ(mi_debug_mma_get(MI_MMA_CFG_DEV, MI_MOD_RGN, 0, 0, 0, &size), 0);
    EXPECT_EQ(size, 0x80000u);
    // The raw format of the sensor's plane travels to VIF and VPE.
    mi_vif_port_attr_t vp{};
    ASSERT_EQ(mi_vif_get_chn_port_attr(0, 0, &vp), 0);
    EXPECT_EQ(vp.pixel_format, static_cast<uint32_t>(MI_PIXEL_BAYER(1, 1)));
    EXPECT_EQ(vp.out_width, 320u);
    mi_vpe_chn_attr_t va{};
    ASSERT_EQ(mi_vpe_get_channel_attr(0, &va), 0);
    EXPECT_EQ(va.run_mode, 24u);
    EXPECT_EQ(va.enable_isp, 1u);
    EXPECT_EQ(va.enable_3dnr, 1u);
    EXPECT_EQ(mpp_day_illumin_factor(), 2u);
    // Correct settings alone do not prove that the path runs, so the test also waits until the
    // sensor has delivered frames.
    EXPECT_TRUE(wait_for([] { return mi_debug_sensor_frames(0) >= 2; }, 2000));
}

TEST_F(PipelineTest, PaletteGivenToTheRegions)
{
    load();
    mi_rgn_palette_t p{};
    ASSERT_EQ(mi_rgn_get_palette(&p), 0);
    // The columns are alpha, red, green and blue. Entry 0 is fully transparent. Entries 5 and 7
    // are both opaque black, so a colour does not identify a single index.
    const uint8_t want[16][4] = {{0, 0, 0, 0},         {255, 255, 0, 0},     {255, 0, 255, 0},
                                 {255, 0, 0, 255},     {255, 255, 255, 255}, {255, 0, 0, 0},
                                 {255, 0, 255, 255},   {255, 0, 0, 0},       {255, 128, 0, 0},
                                 {255, 128, 128, 0},   {255, 128, 0, 128},   {255, 0, 128, 0},
                                 {255, 0, 0, 128},     {255, 0, 128, 128},   {255, 128, 128, 128},
                                 {255, 64, 64, 64}};
    for (int i = 0; i < 256; i++) {
        const mi_rgn_palette_entry_t &e = p.entry[i];
        // The fields are copied by name, so the comparison does not depend on their order in the
        // palette structure.
        uint8_t got[4] = {e.alpha, e.red, e.green, e.blue};
        for (int k = 0; k < 4; k++) {
            // Entries from 16 on must be zero in all four parts, which makes them transparent as
            // well.
            EXPECT_EQ(got[k], i < 16 ? want[i][k] : 0) << "entry " << i;
        }
    }
}

TEST_F(PipelineTest, SensorModeChoice)
{
    // Among the modes that reach 20 frames a second the largest wins, and of equal sizes the later
    // one. In the first case 2592x1944 stops at 15 frames, so index 1 is chosen. If no mode
    // qualifies the last one is set, and the load then fails.
    struct {
        const char *modes;
        uint32_t index;
        int load;
    } cases[] = {
        {"2592x1944@15,1920x1080@30", 1, 0},   // the larger mode lacks 20 frames a second
        {"640x480@30,640x480@25", 1, 0},       // equal sizes: the later one
        {"640x480@30,320x240@30", 0, 0},       // smaller later modes do not win
        {"640x480@15,320x240@10", 1, -1},      // none runs at 20: the last one, which then refuses 20
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.modes);
        if (!store_)
            use_store();
        sensor_modes(c.modes);
        ASSERT_EQ(avdc_load(), c.load);
        loaded_ = true;
        // The value 99 is no index in the cases, so an output that was never written cannot pass
        // as a right answer.
        uint32_t idx = 99;
        mi_snr_res_t res{};
        // The mode is read back even when the load failed, since the choice is made before the
        // frame rate is refused.
        ASSERT_EQ(mi_snr_get_cur_res(0, &idx, &res), 0);
        EXPECT_EQ(idx, c.index);
        avdc_unload();
        // The simulated platform is reset after the unload, so the next case cannot see the sensor
        // mode of this one.
        mi_debug_reset();
    }
}

TEST_F(PipelineTest, RegionHeapFollowsTheLabels)
{
    use_store();
    // The label count has to be in the store before load(), because the region heap is reserved
    // during the start.
    ASSERT_EQ(capture_models_set_u32("/osd_capability/capability", 424, 8), 0);
    load();
    uint32_t size = 0;
    ASSERT_EQ(mi_debug_mma_get(MI_MMA_CFG_DEV, MI_MOD_RGN, 0, 0, 0, &size), 0);
    // Eight labels raise the heap from 0x80000 (512 KiB) to 0x200000 (2 MiB).
    EXPECT_EQ(size, 0x200000u);
    avdc_unload();
    mi_debug_reset();
    // Without the capability the label count is not used.
    ASSERT_EQ(capture_models_set_bytes("/function/module_spec", 92, "0", 2), 0);
    ASSERT_EQ(avdc_load(), 0);
    ASSERT_EQ(mi_debug_mma_get(MI_MMA_CFG_DEV, MI_MOD_RGN, 0, 0, 0, &size), 0);
    EXPECT_EQ(size, 0x80000u);
}

TEST_F(PipelineTest, MissingRateControlRecordsStopTheVideoStart)
{
    use_store("isp_config");
    // The argument is the result expected from the load: without this section the start must
    // report failure.
    load(-1);
    EXPECT_EQ(count_logs("[MPP]read venc cbr from ds failed."), 1);
    // The audio side came up all the same; the region module was released.
    EXPECT_GE(mi_debug_call_count("mi_rgn_deinit"), 1u);
    VideoSink sink;
    AvdcVideoAttr a = video_attr(0, 320, 240, 10, AVDC_CODEC_H264, 256, &sink);
    // After the failed video start no stream handler may be handed out, so a caller sees null here
    // and not a stream without an encoder behind it.
    EXPECT_EQ(avdc_video_handler_create(&a), nullptr);
    EXPECT_EQ(count_logs("[MPP]exit stream0 init when avdc video init failed"), 1);
}

TEST_F(PipelineTest, MissingDayNightSectionGivesFactorOne)
{
    use_store("dn_params");
    // Unlike isp_config and osd_capability, this section is optional: the load succeeds and the
    // factor becomes 1 instead of the 2 found with the section present.
    load();
    EXPECT_EQ(mpp_day_illumin_factor(), 1u);
    EXPECT_EQ(count_logs("[MPP]read DN_PARAMS_CONFIG failed, use default day_illumin_factor"), 1);
}

TEST_F(PipelineTest, MissingOsdCapabilityStopsTheVideoStart)
{
    use_store("osd_capability");
    // The region heap depends on this section, so a missing one fails the whole load and no
    // default is used.
    load(-1);
    EXPECT_EQ(count_logs("[MPP]ds read error."), 1);
}

TEST_F(PipelineTest, TearDownLeavesTheMarkerAndStartsAgain)
{
    load();
    struct stat st;
    // The marker must be missing while the pipeline runs; otherwise finding it after the unload
    // would prove nothing.
    EXPECT_NE(stat(path("tmp/video_stopped").c_str(), &st), 0);
    VideoSink sink;
    AvdcVideoAttr a = video_attr(0, 320, 240, 10, AVDC_CODEC_H264, 256, &sink);
    AvdcHandler *h = avdc_video_handler_create(&a);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(avdc_video_start(h), 0);
    ASSERT_TRUE(wait_for([&] { return sink.size() >= 2; }, 3000));
    // A stream left running is stopped by the teardown.
    EXPECT_EQ(avdc_unload(), 0);
    EXPECT_EQ(stat(path("tmp/video_stopped").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    for (auto &n : thread_names()) {
        EXPECT_NE(n, "video_recv0");
    }
    // The handler outlives the unload and is still the caller's to free, although its stream is
    // gone.
    avdc_handler_free(h);
    // A second start repeats the whole set-up.
    EXPECT_EQ(avdc_load(), 0);
    h = avdc_video_handler_create(&a);
    ASSERT_NE(h, nullptr);
    // The sink keeps what the first run delivered, so the second run must be measured from this
    // count; waiting for two entries alone would succeed at once.
    size_t before = sink.size();
    ASSERT_EQ(avdc_video_start(h), 0);
    EXPECT_TRUE(wait_for([&] { return sink.size() >= before + 2; }, 3000));
    avdc_video_stop(h);
    avdc_video_exit(h);
    avdc_handler_free(h);
}

TEST_F(PipelineTest, RefusedStreamsCallNothing)
{
    load();
    const MppOps *ops = nullptr;
    // The stream operations are called directly through the table, below the handler layer, so the
    // result of each one can be seen.
    ASSERT_EQ(mpp_get_ops(&ops), 0);
    AvdcVideoAttr a{};
    struct {
        uint32_t id;
        const char *text;
    } cases[] = {{3, "[MPP]Not support third stream"}, {6, "[MPP]Not support dla"},
                 {7, "[MPP]Not support fod"},           {8, "[MPP]Not support panel stream"},
                 {11, "[MPP]Not support stream11"},     {15, "[MPP]Not support stream15"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.id);
        clear_logs();
        // Comparing the length of the platform's call log before and after shows that a refused
        // stream fails before it reaches the hardware interface.
        size_t calls = mi_debug_log_size();
        EXPECT_EQ(ops->mpp_video_stream_init(c.id, &a), -1);
        EXPECT_EQ(ops->mpp_video_stream_start(c.id), -1);
        EXPECT_EQ(ops->mpp_video_stream_stop(c.id), -1);
        EXPECT_EQ(ops->mpp_video_stream_exit(c.id), -1);
        // Init, start, stop and exit each log the refusal once, which makes four.
        EXPECT_EQ(count_logs(c.text), 4);
        EXPECT_EQ(mi_debug_log_size(), calls);
    }
    // Stream 10 (stills of the main picture) needs the main stream: without
    // it nothing reaches the media interface.
    size_t calls = mi_debug_log_size();
    clear_logs();
    EXPECT_EQ(ops->mpp_video_stream_init(AVDC_STREAM_MAIN_STILL, &a), -1);
    // The message is counted before start is called, so it can only come from init.
    EXPECT_EQ(count_logs("[MPP]stream10 needs the main stream"), 1);
    EXPECT_EQ(ops->mpp_video_stream_start(AVDC_STREAM_MAIN_STILL), -1);
    // Stop and exit succeed even though init was refused, unlike for the unsupported ids above, so
    // clean-up code may call them without checking first.
    EXPECT_EQ(ops->mpp_video_stream_stop(AVDC_STREAM_MAIN_STILL), 0);
    EXPECT_EQ(ops->mpp_video_stream_exit(AVDC_STREAM_MAIN_STILL), 0);
    EXPECT_EQ(mi_debug_log_size(), calls);
    // Stream 5 is accepted and does nothing.
    EXPECT_EQ(ops->mpp_video_stream_init(5, &a), 0);
    EXPECT_EQ(ops->mpp_video_stream_start(5), 0);
    EXPECT_EQ(ops->mpp_video_stream_stop(5), 0);
    EXPECT_EQ(ops->mpp_video_stream_exit(5), 0);
    EXPECT_EQ(mi_debug_log_size(), calls);
    EXPECT_EQ(ops->mpp_op_nop(), 0);
}

TEST_F(PipelineTest, SecondInitOfTheMainStreamKeepsItsMemory)
{
    load();
    VideoSink sink;
    AvdcVideoAttr a = video_attr(0, 320, 240, 10, AVDC_CODEC_H264, 256, &sink);
    AvdcHandler *h = avdc_video_handler_create(&a);
    ASSERT_NE(h, nullptr);
    uint32_t size = 0;
    ASSERT_EQ(mi_debug_mma_get(MI_MMA_CFG_VENC_RING, 0, 0, 0, 0, &size), 0);
    // 320 * 128 * 3 / 2 is 61440 bytes, exactly 15 pages, so the rounding adds nothing in this
    // case.
    EXPECT_EQ(size, static_cast<uint32_t>(((3 * 320 * 128) / 2 + 4095) & ~4095));
    ASSERT_EQ(mi_debug_mma_get(MI_MMA_CFG_CHN, MI_MOD_VENC, 0, 0, 0, &size), 0);
    EXPECT_EQ(size, static_cast<uint32_t>(mpp_venc_mma_size(320, 240, 0)));
    // The count is taken after the first init. The exit keeps the pools, and the second init must
    // find them and reserve nothing new.
    uint64_t pools = mi_debug_call_count("mi_sys_config_private_mma_pool");
    ASSERT_EQ(avdc_video_exit(h), 0);
    avdc_handler_free(h);
    h = avdc_video_handler_create(&a);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mi_debug_call_count("mi_sys_config_private_mma_pool"), pools);
    // The encoder device is created once as well; only the stream on top of it is made again.
    EXPECT_EQ(mi_debug_call_count("mi_venc_create_dev"), 1u);
    avdc_video_exit(h);
    avdc_handler_free(h);
}

TEST_F(PipelineTest, StreamMemoryOfMinorAnalyticsAndJpeg)
{
    load();
    VideoSink s1, s2, s9;
    AvdcVideoAttr minor = video_attr(1, 160, 120, 10, AVDC_CODEC_H264, 128, &s1);
    AvdcVideoAttr algo = video_attr(2, 160, 120, 5, AVDC_CODEC_H264, 0, &s2);
    AvdcVideoAttr jpeg = video_attr(9, 320, 240, 1, AVDC_CODEC_JPEG, 0, &s9);
    // All three streams exist at the same time, so the test also shows that their pools, ports and
    // channels do not collide.
    AvdcHandler *h[3] = {avdc_video_handler_create(&minor), avdc_video_handler_create(&algo),
                         avdc_video_handler_create(&jpeg)};
    for (auto *x : h) {
        ASSERT_NE(x, nullptr);
    }
    uint32_t size = 0;
    ASSERT_EQ(mi_debug_mma_get(MI_MMA_CFG_OUTPUT_PORT, MI_MOD_VPE, 0, 0, 2, &size), 0);
    // One picture takes 160 * 128 * 3 / 2 = 30720 bytes, rounded up to 32768, and the port holds
    // three of them: 98304 bytes.
    EXPECT_EQ(size, 3u * ((160 * 128 * 3 / 2 + 4095) & ~4095u));
    ASSERT_EQ(mi_debug_mma_get(MI_MMA_CFG_CHN, MI_MOD_VENC, 0, 1, 0, &size), 0);
    // The encoder channel of this stream gets 16384 bytes on top of the formula, unlike the main
    // stream's channel, whose pool is the bare formula.
    EXPECT_EQ(size, static_cast<uint32_t>((mpp_venc_mma_size(160, 120, 0) + 16384 + 4095) & ~4095));
    ASSERT_EQ(mi_debug_mma_get(MI_MMA_CFG_OUTPUT_PORT, MI_MOD_DIVP, 0, 4, 0, &size), 0);
    EXPECT_EQ(size, 0x4c000u);
    ASSERT_EQ(mi_debug_mma_get(MI_MMA_CFG_OUTPUT_PORT, MI_MOD_VPE, 0, 0, 0, &size), 0);
    // The JPEG port needs a single picture only: 115200 bytes, rounded up to 29 pages or 118784.
    EXPECT_EQ(size, (320u * 240 * 3 / 2 + 4095) & ~4095u);
    ASSERT_EQ(mi_debug_mma_get(MI_MMA_CFG_CHN, MI_MOD_VENC, 1, 2, 0, &size), 0);
    EXPECT_EQ(size, static_cast<uint32_t>((mpp_venc_mma_size(320, 240, 0) + 16384 + 4095) & ~4095));
    // The bindings: minor frame by frame, JPEG real time, analytics through scaler 4.
    struct {
        mi_chn_port_t dst;
        uint32_t port, dfps, type;
    } binds[] = {{{MI_MOD_VENC, 0, 1, 0}, 2, 10, MI_BIND_FRAME},
                 {{MI_MOD_VENC, 1, 2, 0}, 0, 1, MI_BIND_REALTIME},
                 {{MI_MOD_DIVP, 0, 4, 0}, 3, 5, MI_BIND_REALTIME}};
    for (auto &b : binds) {
        mi_chn_port_t src{};
        uint32_t sfps = 0, dfps = 0, type = 0, param = 0;
        ASSERT_EQ(mi_debug_bind_get(&b.dst, &src, &sfps, &dfps, &type, &param), 0);
        EXPECT_EQ(src.module, static_cast<uint32_t>(MI_MOD_VPE));
        EXPECT_EQ(src.port, b.port);
        // The source rate is the sensor's 20 for all three; the destination rate is the stream's
        // own, so frames are dropped at the binding and not in the encoder.
        EXPECT_EQ(sfps, 20u);
        EXPECT_EQ(dfps, b.dfps);
        EXPECT_EQ(type, b.type);
    }
    // The analytics stream's VPE port runs at 640x480 in front of the scaler.
    mi_vpe_port_mode_t pm{};
    ASSERT_EQ(mi_vpe_get_port_mode(0, 3, &pm), 0);
    // The stream was asked for 160x120, yet its port stays at 640x480; the reduction is left to
    // the scaler behind it.
    EXPECT_EQ(pm.width, 640u);
    EXPECT_EQ(pm.height, 480u);
    EXPECT_EQ(mpp_stream_get_bind_mode(2), 1);
    EXPECT_EQ(mpp_stream_get_vpe_port(1), 2);
    EXPECT_EQ(mpp_stream_get_venc_chn(9), 2);
    // An id without a stream gives -1, which callers must check before using the result as a
    // channel number.
    EXPECT_EQ(mpp_stream_get_vpe_chn(13), -1);
    for (auto *x : h) {
        EXPECT_EQ(avdc_video_exit(x), 0);
        avdc_handler_free(x);
    }
    // After the exit the lookup for this stream must give -1, so a channel number should not be
    // kept past it.
    EXPECT_EQ(mpp_stream_get_venc_chn(2), -1);
}

} // namespace
} // namespace captest
