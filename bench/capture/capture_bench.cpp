// CPU cost of the simulated camera's capture: CPU seconds (user + system,
// getrusage) per second of real time with the default streams running
// through the stream handles, as the camera runs them: sensor 1920x1080 at
// 20 frames a second; main stream 1920x1080 at 15, 2048 kbit/s CBR (H.264,
// or H.265 as the second case); minor stream 640x360 at 15, 512 kbit/s
// H.264; the JPEG ring at 1920x1080, one picture a second; analytics frames
// 320x240 at 10. Each consumer callback copies its frame, as the stream
// buffers do. ORVA_CAPTURE_BENCH_SECONDS sets the measured time (default 5).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/datastore/ds.h"
#include "media/avdc/avdc.h"
#include "media/jpeg/jpeg_stream.h"
#include "platform/mi/mi.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "tests/unit/capture/capture_models.h"
#include "bench/common/cpu_usage.h"

namespace {

struct Sink {
    std::atomic<uint64_t> frames{0}, bytes{0};
    std::vector<uint8_t> copy = std::vector<uint8_t>(1 << 21);
};

int on_video(void *user, const AvdcVideoFrame *f)
{
    auto *s = static_cast<Sink *>(user);
    size_t off = 0;
    for (uint32_t i = 0; i < f->pack_count; i++) {
        size_t n = std::min<size_t>(f->packs[i].len, s->copy.size() - off);
        memcpy(s->copy.data() + off, f->packs[i].data, n);
        off += n;
    }
    s->frames++;
    s->bytes += f->total_len;
    return 0;
}

using bench::cpu_seconds;
using bench::thread_cpu;

AvdcVideoAttr attr(uint32_t id, uint32_t w, uint32_t h, uint32_t fps, uint32_t codec, uint32_t kbps, Sink *s)
{
    AvdcVideoAttr a{};
    a.stream_id = id;
    a.callback = on_video;
    a.user = s;
    a.max_width = a.width = w;
    a.max_height = a.height = h;
    a.fps_num = fps;
    a.fps_den = 1;
    a.bitrate = a.max_bitrate = kbps;
    a.codec = codec;
    return a;
}

void remove_ipc()
{
    for (key_t base : {LOG_MAIN_SEM_KEY, LOG_MAIN_SHM_KEY, LOG_ERR_SEM_KEY, LOG_ERR_SHM_KEY}) {
        key_t key = orva_ipc_key(base);
        int id = shmget(key, 0, 0);
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
        id = semget(key, 0, 0);
        if (id >= 0)
            semctl(id, 0, IPC_RMID);
    }
    if (ds_get_shm()) {
        int shmid = ds_get_shm()->shmid, semid = ds_get_shm()->semid;
        ds_destroy_shm();
        shmctl(shmid, IPC_RMID, nullptr);
        semctl(semid, 0, IPC_RMID);
    }
}

void BM_DefaultStreams(benchmark::State &state)
{
    char tmpl[] = "/tmp/orva-capture-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("mkdtemp");
        return;
    }
    std::filesystem::create_directories(std::string(tmpl) + "/tmp");
    orva_set_root(tmpl);
    for (int m : {2, 11, 12})
        msg_set_debug_level(m, 3);
    mi_debug_reset();
    mi_sim_set_sensor_modes("1920x1080@30");
    ds_registry_reset();
    capture_models_register();
    if (ds_modeling() != 0 || capture_models_fill() != 0 || avdc_load() != 0) {
        state.SkipWithError("pipeline start failed");
        return;
    }
    double seconds = 5;
    if (const char *s = getenv("ORVA_CAPTURE_BENCH_SECONDS"))
        seconds = atof(s) > 0 ? atof(s) : seconds;
    uint32_t main_codec = (uint32_t)state.range(0);
    Sink sm, sn, sa;
    AvdcVideoAttr am = attr(0, 1920, 1080, 15, main_codec, 2048, &sm);
    AvdcVideoAttr an = attr(1, 640, 360, 15, AVDC_CODEC_H264, 512, &sn);
    AvdcVideoAttr aa = attr(2, 320, 240, 10, AVDC_CODEC_H264, 0, &sa);
    AvdcHandler *h[3] = {avdc_video_handler_create(&am), avdc_video_handler_create(&an),
                         avdc_video_handler_create(&aa)};
    for (AvdcHandler *x : h) {
        if (!x || avdc_video_start(x) != 0) {
            state.SkipWithError("stream start failed");
            return;
        }
    }
    // A 1920x1080 picture of the simulated scene at quality 80 is larger than
    // the 256 KiB ring the card code asks for; this ring holds several.
    JpegStreamParams jp{1920, 1080, 262144 * 4, 1, 1};
    ringbuffer_reader_t reader = 0;
    if (start_jpeg_stream(&jp) != 0 || attach_jpeg_ring_buffer(&reader) != 0) {
        state.SkipWithError("JPEG stream failed");
        return;
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> jpegs{0}, jpeg_bytes{0};
    // A snapshot reader takes each new picture, as the card and cloud code do.
    std::thread jr([&] {
        while (!stop) {
            ringbuffer_unit_t u{};
            if (get_newest_jpeg(&reader, &u) == 0) {
                jpegs++;
                jpeg_bytes += u.size;
                release_a_jpeg(&reader, &u);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));   // encoders opened, queues filled
    for (auto _ : state) {
        uint64_t f0[3] = {sm.frames, sn.frames, sa.frames}, b0[2] = {sm.bytes, sn.bytes}, j0 = jpegs;
        auto th0 = thread_cpu();
        double c0 = cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds((int)(seconds * 1000)));
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = cpu_seconds() - c0;
        auto th1 = thread_cpu();
        // The capture layer's own threads, and the media interface's.
        double capture = 0, media = 0;
        for (auto &kv : th1) {
            double v = (kv.second - th0[kv.first]) / wall;
            if (kv.first.rfind("video_recv", 0) == 0 || kv.first == "algo_recv")
                capture += v;
            else if (kv.first.rfind("mi_", 0) == 0)
                media += v;
        }
        state.SetIterationTime(wall);
        state.counters["cpu_s_per_s"] = cpu / wall;
        state.counters["cpu_capture_threads"] = capture;
        state.counters["cpu_media_threads"] = media;
        state.counters["cpu_other"] = cpu / wall - capture - media;
        state.counters["main_fps"] = (double)(sm.frames - f0[0]) / wall;
        state.counters["main_kbps"] = (double)(sm.bytes - b0[0]) * 8 / wall / 1000;
        state.counters["minor_fps"] = (double)(sn.frames - f0[1]) / wall;
        state.counters["minor_kbps"] = (double)(sn.bytes - b0[1]) * 8 / wall / 1000;
        state.counters["jpeg_fps"] = (double)(jpegs - j0) / wall;
        state.counters["jpeg_bytes"] = jpegs ? (double)jpeg_bytes / (double)jpegs : 0;
        state.counters["analytics_fps"] = (double)(sa.frames - f0[2]) / wall;
    }
    stop = true;
    jr.join();
    detach_jpeg_ring_buffer(&reader);
    stop_jpeg_stream();
    for (AvdcHandler *x : h) {
        avdc_video_stop(x);
        avdc_video_exit(x);
        avdc_handler_free(x);
    }
    avdc_unload();
    mi_debug_reset();
    remove_ipc();
    ds_destory_model();
    ds_registry_reset();
    orva_set_root(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
}

BENCHMARK(BM_DefaultStreams)
    ->ArgName("main_codec")
    ->Arg(AVDC_CODEC_H264)
    ->Arg(AVDC_CODEC_H265)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
