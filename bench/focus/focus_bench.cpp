// The focus measurement at 1080p (run by focus_bench.py, which prepares the
// pictures and times OpenCV's Laplacian measure over the same windows):
//   BM_AfStatsNineWindows  the AF statistics of the nine windows of one
//                          1920x1080 picture (the 3A host's filters)
//   BM_ModulePass          one pass of the focus test: the statistics of the
//                          sensor's newest picture, the nine focus values and
//                          the separated ones into the store, the exposure
//                          figures into the store
// FOCUS_BENCH_FRAMES names a file of 1920x1080 NV12 pictures.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "bench/common/bench_store.h"
#include "camera/fv_test.h"
#include "platform/mi/mi.h"

namespace {

constexpr uint32_t kW = 1920, kH = 1080;
constexpr size_t kFrame = (size_t)kW * kH * 3 / 2;
std::vector<uint8_t> g_frames;
size_t g_count = 0;
const char *g_file = nullptr;

void BM_AfStatsNineWindows(benchmark::State &st)
{
    mi_isp_af_stats_t block;
    size_t i = 0;
    for (auto _ : st) {
        mi_debug_af_stats(0, g_frames.data() + (i++ % g_count) * kFrame, kW, kH, &block);
        benchmark::DoNotOptimize(block.bytes[224]);
    }
    st.SetItemsProcessed((int64_t)st.iterations());
}
BENCHMARK(BM_AfStatsNineWindows)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ModulePass(benchmark::State &st)
{
    mi_isp_af_win_t w0;
    mi_isp_af_win_t regions[FV_TEST_WINDOWS];
    fv_region_get(regions);
    w0 = regions[0];
    for (auto _ : st) {
        // A new window set, so the pass computes the statistics afresh as
        // it does for each new picture.
        st.PauseTiming();
        MI_ISP_SetAFWindow(0, &w0);
        st.ResumeTiming();
        if (af_get_statistic() != 0 || get_ae_info() != 0)
            st.SkipWithError("pass failed");
    }
}
BENCHMARK(BM_ModulePass)->Unit(benchmark::kMillisecond)->MinTime(2.0);

bool setup()
{
    g_file = getenv("FOCUS_BENCH_FRAMES");
    if (!g_file) {
        fprintf(stderr, "FOCUS_BENCH_FRAMES names the 1920x1080 NV12 pictures\n");
        return false;
    }
    std::ifstream f(g_file, std::ios::binary);
    g_frames.assign(std::istreambuf_iterator<char>(f), {});
    g_count = g_frames.size() / kFrame;
    if (!g_count)
        return false;
    bench_store::make_root("/tmp/orva-bench-focus-XXXXXX");
    msg_box_init(10000);
    bench_store::register_filler();
    fv_test_register_models();
    ds_modeling();
    // The sensor plays the pictures; the focus test's nine windows.
    mi_sim_set_sensor_modes("1920x1080@30");
    mi_sim_set_video_file(g_file, kW, kH, "nv12");
    if (mi_sys_init() != 0 || mi_snr_set_res(0, 0) != 0 || mi_snr_set_fps(0, 20) != 0 || mi_snr_enable(0) != 0)
        return false;
    if (af_hw_init_normal(FV_TEST_WINDOWS) != 0)
        return false;
    for (int i = 0; i < 200 && mi_debug_sensor_frames(0) < 3; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return mi_debug_sensor_frames(0) >= 3;
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!setup()) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    // The values of each picture, for the driver's comparison with OpenCV.
    FILE *out = getenv("FOCUS_BENCH_VALUES") ? fopen(getenv("FOCUS_BENCH_VALUES"), "w") : nullptr;
    for (size_t i = 0; out && i < g_count; i++) {
        mi_isp_af_stats_t block;
        mi_debug_af_stats(0, g_frames.data() + i * kFrame, kW, kH, &block);
        FvResult r;
        FvResultSep s;
        fv_values_of_block(&block, &r, &s);
        fprintf(out, "%d %d %d %d %d %d %d %d %d\n", r.atl, r.atr, r.btl, r.btr, r.ct, r.bbl, r.bbr, r.abl, r.abr);
    }
    if (out)
        fclose(out);
    mi_debug_reset();
    bench_store::teardown();
    benchmark::Shutdown();
    return 0;
}
