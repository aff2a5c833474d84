// The OSD's drawing costs on the region stand-in: one time refresh of the
// three channels (18 glyphs painted and pushed per channel), a label change,
// and the text layer's block start. The camera's CPU beside ffmpeg's
// drawtext/drawbox is measured by osd_cpu.py (run.sh).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "camera/camera_osd.h"
#include "camera/osd_overlay.h"
#include "media/mpp/mpp_internal.h"
#include "platform/mi/mi.h"
#include "platform/mi/mi_rgn.h"
#include "platform/orva_root.h"

namespace {

void setup()
{
    static bool done = [] {
        orva_set_root(ORVA_BENCH_OSD_DATA);
        mi_sys_init();
        mpp_streams_reset();
        mi_rgn_palette_t pal{};
        mi_rgn_init(&pal);
        mi_vpe_chn_attr_t va{};
        va.max_width = 1920;
        va.max_height = 1080;
        va.pixel_format = MI_PIXEL_YUV420SP;
        mi_vpe_create_channel(0, &va);
        return true;
    }();
    (void)done;
}

osd_request req(uint8_t ch, uint16_t w, uint16_t h, const char *file)
{
    osd_request r{};
    r.channel = ch;
    r.enable = 1;
    r.frame_width = w;
    r.frame_height = h;
    snprintf(r.file, sizeof r.file, "%s", file);
    return r;
}

void BM_TimeRefreshThreeChannels(benchmark::State &st)
{
    setup();
    osd_lib_reset();
    osd_lib_start();
    osd_request r0 = req(0, 1920, 1080, "/etc/OSD/time1080P.bin"), r1 = req(1, 640, 360, "/etc/OSD/time360P.bin"),
                r2 = req(2, 640, 360, "/etc/OSD/time360P.bin");
    osd_set_time(&r0);
    osd_set_time(&r1);
    osd_set_time(&r2);
    for (auto _ : st)
        osd_refresh_time();
    osd_lib_reset();
}
BENCHMARK(BM_TimeRefreshThreeChannels)->Unit(benchmark::kMicrosecond);

void BM_LabelChange1080(benchmark::State &st)
{
    setup();
    osd_lib_reset();
    osd_lib_start();
    osd_request r = req(0, 1920, 1080, "/etc/OSD/time1080P.bin");
    int i = 0;
    for (auto _ : st)
        osd_set_text(&r, (i++ & 1) ? "Front Door 7" : "Front Door 8");
    osd_lib_reset();
}
BENCHMARK(BM_LabelChange1080)->Unit(benchmark::kMicrosecond);

void BM_TextLayerTimeUpdate(benchmark::State &st)
{
    setup();
    camera_osd_init();
    // Without a stored resolution the layer refuses to start; the glyph
    // painting of a whole time text is what a start costs here.
    uint32_t codes[OSD_MAX_CODES + 1];
    osd_utf8_to_gb2312("2026-12-27 10:00:00", codes);
    std::vector<uint8_t> canvas(64 * 64 * 32);
    for (auto _ : st) {
        OsdDrawCtx c{};
        c.canvas = canvas.data();
        c.canvas_size = (uint32_t)canvas.size();
        c.font_size = 64;
        c.canvas_width = 64 * 19;
        osd_draw_bitmap(codes, &c);
        benchmark::DoNotOptimize(canvas.data());
    }
}
BENCHMARK(BM_TextLayerTimeUpdate)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
