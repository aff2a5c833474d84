// Stream buffers: how fast the writer stores frames, and how long a reader
// takes to get the frame just stored.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "media/avdm/avdm.h"
#include "platform/orva_root.h"

namespace {

void *g_ctx;

void *capture_video(const AvdcVideoAttr *a)
{
    g_ctx = a->user;
    return &g_ctx;
}

const AvdmSourceOps k_ops = {
    .video_create = capture_video,
    .audio_create = nullptr,
    .video_start = nullptr,
    .video_stop = nullptr,
    .video_exit = nullptr,
    .video_reconfig = nullptr,
    .video_request_idr = nullptr,
    .audio_start = nullptr,
    .audio_stop = nullptr,
    .audio_exit = nullptr,
    .audio_set_attr = nullptr,
    .handler_free = nullptr,
};

// A main-video buffer in a root of its own, no alive messages (rate 0).
struct Buffer {
    std::string root;
    Buffer()
    {
        char tmpl[] = "/tmp/orva-bench-avdm-XXXXXX";
        if (!mkdtemp(tmpl))
            std::abort();
        root = tmpl;
        orva_set_root(root.c_str());
        avdm_set_source_ops(&k_ops);
        AvdcVideoAttr a{};
        a.codec = AVDC_CODEC_H264;
        if (avdm_create_context(AVDM_TYPE_MAIN, &a) != 0 || avdm_start_context(AVDM_TYPE_MAIN) != 0)
            std::abort();
    }
    ~Buffer()
    {
        avdm_stop_context(AVDM_TYPE_MAIN);
        avdm_destroy_context(AVDM_TYPE_MAIN);
        avdm_set_source_ops(nullptr);
        orva_set_root(nullptr);
        std::filesystem::remove_all(root);
    }
};

AvdcVideoFrame frame_of(const std::vector<uint8_t> &payload, uint32_t type, uint64_t pts)
{
    AvdcVideoFrame f{};
    f.packs[0].data = payload.data();
    f.packs[0].len = static_cast<uint32_t>(payload.size());
    f.pack_count = 1;
    f.total_len = static_cast<uint32_t>(payload.size());
    f.pts = pts;
    f.frame_type = type;
    return f;
}

// Frames of the given size, a key frame every 25.
void BM_StoreFrames(benchmark::State &state)
{
    Buffer b;
    std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5a);
    uint64_t n = 0;
    for (auto _ : state) {
        AvdcVideoFrame f = frame_of(payload, n % 25 == 0 ? AVDC_FRAME_KEY : AVDC_FRAME_P, n * 40000);
        if (avdm_video_recv_cb(g_ctx, &f) != 0)
            state.SkipWithError("frame refused");
        n++;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_StoreFrames)->Arg(1000)->Arg(20000)->Arg(100000);

// One frame stored, then the reader's attach that hands it out.
void BM_ReaderGetsNewFrame(benchmark::State &state)
{
    Buffer b;
    std::vector<uint8_t> payload(20000, 0x5a);
    AvdmUnitCursor cur{};
    AvdmUnitDesc d{};
    uint64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        AvdcVideoFrame f = frame_of(payload, n % 25 == 0 ? AVDC_FRAME_KEY : AVDC_FRAME_P, n * 40000);
        avdm_video_recv_cb(g_ctx, &f);
        n++;
        state.ResumeTiming();
        int r = avdm_attach_next_unit(AVDM_TYPE_MAIN, &cur, &d);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(d.data);
    }
    avdm_detach_unit(AVDM_TYPE_MAIN, &cur);
}
BENCHMARK(BM_ReaderGetsNewFrame);

// One second of the main stream at its default rate (1024 kbit/s, 15 fps, a
// key frame every 30), stored, then followed by `readers` unit readers that
// copy every unit out as a sender would. With 0 readers this is the
// writer's cost per second of stream; the difference divided by the number
// of readers is the cost of one reader per second of stream.
void BM_SecondOfMainStream(benchmark::State &state)
{
    Buffer b;
    const int readers = static_cast<int>(state.range(0));
    std::vector<uint8_t> key(40000, 0x11), p(7200, 0x22), scratch(100000);
    std::vector<AvdmUnitCursor> cur(static_cast<size_t>(readers));
    std::vector<AvdmUnitDesc> desc(static_cast<size_t>(readers));
    uint64_t n = 0, copied = 0;
    for (auto _ : state) {
        for (int i = 0; i < 15; i++, n++) {
            AvdcVideoFrame f = frame_of(n % 30 == 0 ? key : p, n % 30 == 0 ? AVDC_FRAME_KEY : AVDC_FRAME_P,
                                        n * 66667);
            avdm_video_recv_cb(g_ctx, &f);
        }
        for (int r = 0; r < readers; r++) {
            while (avdm_attach_next_unit(AVDM_TYPE_MAIN, &cur[r], &desc[r]) == 0) {
                size_t len = desc[r].size < scratch.size() ? desc[r].size : scratch.size();
                std::memcpy(scratch.data(), desc[r].data, len);
                copied += len;
            }
        }
        benchmark::DoNotOptimize(scratch.data());
    }
    for (int r = 0; r < readers; r++)
        avdm_detach_unit(AVDM_TYPE_MAIN, &cur[r]);
    state.counters["bytes_per_reader_per_s"] =
        readers ? static_cast<double>(copied) / readers / static_cast<double>(state.iterations()) : 0;
}
BENCHMARK(BM_SecondOfMainStream)->Arg(0)->Arg(1)->Arg(32)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
