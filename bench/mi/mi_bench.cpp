// CPU cost of the simulated media system at its default load: CPU seconds
// (user + system, getrusage) per second of real time while the sensor
// renders 1920x1080 at 20 frames a second, the main stream encodes
// 1920x1080 at 15, the minor stream 640x360 at 15, the JPEG channel
// 1920x1080 at 1 and the scaler hands 320x240 at 10 to a reader.
// ORVA_MI_BENCH_SECONDS sets the measured time (default 5).
//
// BM_PictureEffects: the cost of the ISP records' effects on 1920x1080
// pictures. Raw pictures of the scene are saved once; the sensor then plays
// that file at 20 frames a second into a reader, first with the records at
// their defaults, then with mirror, saturation and a manual white
// balance in force (sensor thread CPU per picture, before and after), and
// ffmpeg runs "hflip,eq" over the same file (its CPU per picture, beside a
// plain decode of the file).
#include <benchmark/benchmark.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <dirent.h>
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

#include "platform/mi/mi.h"
#include "platform/orva_root.h"
#include "bench/common/cpu_usage.h"

namespace {

// Atomic because a reader thread adds to the counts while the benchmark thread samples them,
// without any lock between the two.
struct Counts {
    std::atomic<uint64_t> frames{0}, bytes{0};
};

using bench::cpu_seconds;
using bench::thread_cpu;

// Zero means success. The result comes back as a bool so that calls can be chained with && or ||,
// where the first failure is printed and the later steps are not tried.
bool check(int r, const char *what)
{
    if (r != 0)
        fprintf(stderr, "%s failed: %x (%s)\n", what, (unsigned)r, mi_err_str(r));
    return r == 0;
}

// Builds one branch: a VPE port of the wanted size feeds an encoder channel. The port is set and
// enabled first, then the channel is created, bound and started. The VPE channel must already
// exist, so pipeline calls this after its own set-up.
bool encoder(uint32_t chn, uint32_t port, uint32_t type, uint32_t w, uint32_t h, uint32_t fps, uint32_t kbps)
{
    mi_vpe_port_mode_t pm{w, h, MI_PIXEL_YUV420SP, 0};
    mi_venc_chn_attr_t a{};
    a.type = type;
    a.profile = type == MI_VENC_TYPE_H264 ? MI_VENC_PROFILE_H264_HIGH : 0;
    a.max_width = a.width = w;
    a.max_height = a.height = h;
    // Two fifths of a byte per pixel: 829440 bytes for 1920x1080 and 92160 for 640x360.
    a.buf_size = w * h * 2 / 5;
    // A type that is neither H.264 nor H.265 gets the fixed-quality MJPEG mode, which is how the
    // JPEG channel, passed with a bitrate of 0, comes by its rate control.
    a.rc.mode = type == MI_VENC_TYPE_H264 ? MI_VENC_RC_H264_CBR
              : type == MI_VENC_TYPE_H265 ? MI_VENC_RC_H265_CBR : MI_VENC_RC_MJPEG_FIXQP;
    // A key picture interval of two seconds, for example 30 pictures at 15 a second.
    a.rc.gop = 2 * fps;
    a.rc.fps_num = fps;
    a.rc.fps_den = 1;
    a.rc.bitrate = kbps * 1000;
    uint32_t dev = 0;
    // The device number is asked for only once the channel exists, and the bind below needs it to
    // name the destination.
    if (!check(mi_vpe_set_port_mode(0, port, &pm), "port mode") || !check(mi_vpe_enable_port(0, port), "port") ||
        !check(mi_venc_create_chn(chn, &a), "venc") || !check(mi_venc_get_chn_devid(chn, &dev), "devid"))
        return false;
    if (type == MI_VENC_TYPE_H264) {
        mi_venc_h264_entropy_t e{MI_VENC_ENTROPY_CABAC, MI_VENC_ENTROPY_CABAC};
        mi_venc_set_h264_entropy(chn, &e);
    }
    // The bind goes from 20 pictures a second to the branch's own rate. The 20 repeats the sensor
    // rate set in pipeline, so the two have to change together.
    mi_chn_port_t src{MI_MOD_VPE, 0, 0, port}, dst{MI_MOD_VENC, dev, chn, 0};
    return check(mi_sys_bind_chn_port(&src, &dst, 20, fps, MI_BIND_FRAME, 0), "bind") &&
           check(mi_venc_start_recv_pic(chn), "start");
}

// Sets up the path from sensor through VIF to VPE, then four branches behind VPE. The sensor is
// enabled as the very last step, so the first picture finds the whole path in place. A false
// return leaves the finished steps standing.
bool pipeline(uint32_t main_type)
{
    mi_sim_set_sensor_modes("1920x1080@30");
    mi_vif_dev_attr_t dev{MI_SNR_INTF_MIPI, 3, 0, 0, 0, 1};
    mi_vif_port_attr_t pa{{0, 0, 1920, 1080}, 1920, 1080, 3, MI_PIXEL_BAYER(1, 1)};
    mi_vpe_chn_attr_t va{1920, 1080, MI_PIXEL_BAYER(1, 1), 24, 0, 0, 1, 1};
    mi_chn_port_t vif{MI_MOD_VIF, 0, 0, 0}, vpe{MI_MOD_VPE, 0, 0, 0};
    if (!check(mi_sys_init(), "sys") || !check(mi_snr_set_res(0, 0), "res") || !check(mi_snr_set_fps(0, 20), "fps") ||
        !check(mi_vif_set_dev_attr(0, &dev), "vif") || !check(mi_vif_enable_dev(0), "vif dev") ||
        !check(mi_vif_set_chn_port_attr(0, 0, &pa), "vif port") || !check(mi_vpe_create_channel(0, &va), "vpe") ||
        !check(mi_vpe_start_channel(0), "vpe start") ||
        !check(mi_sys_bind_chn_port(&vif, &vpe, 20, 20, MI_BIND_REALTIME, 0), "bind vif") ||
        !check(mi_vif_enable_chn_port(0, 0), "vif port on"))
        return false;
    // Encoder channels 0, 1 and 2 hang on VPE ports 1, 2 and 0. BM_DefaultLoad starts its readers
    // by these channel numbers.
    if (!encoder(0, 1, main_type, 1920, 1080, 15, 2048) || !encoder(1, 2, MI_VENC_TYPE_H264, 640, 360, 15, 512) ||
        !encoder(2, 0, MI_VENC_TYPE_JPEG, 1920, 1080, 1, 0))
        return false;
    // The fourth branch scales in two steps: VPE port 3 gives 640x480, and DIVP channel 4 brings
    // that down to 320x240 while the bind halves the rate from 20 to 10.
    mi_vpe_port_mode_t pm{640, 480, MI_PIXEL_YUV420SP, 0};
    mi_divp_chn_attr_t da{640, 480, {0, 0, 0, 0}, 0, 0, 0, 0};
    mi_divp_output_port_attr_t oa{320, 240, MI_PIXEL_YUV420SP};
    mi_chn_port_t p3{MI_MOD_VPE, 0, 0, 3}, dv{MI_MOD_DIVP, 0, 4, 0};
    return check(mi_vpe_set_port_mode(0, 3, &pm), "port 3") && check(mi_vpe_enable_port(0, 3), "port 3 on") &&
           check(mi_divp_create_chn(4, &da), "divp") && check(mi_divp_start_chn(4), "divp start") &&
           check(mi_divp_set_output_port_attr(4, &oa), "divp out") &&
           check(mi_sys_set_chn_output_port_depth(&dv, 2, 3), "depth") &&
           check(mi_sys_bind_chn_port(&p3, &dv, 20, 10, MI_BIND_REALTIME, 0), "bind divp") &&
           check(mi_snr_enable(0), "sensor");
}

// Reads an encoder channel as the capture threads do, until `stop`.
void read_venc(uint32_t chn, Counts *c, const std::atomic<bool> *stop)
{
    int fd = -1;
    mi_venc_get_fd(chn, &fd);
    // The stream struct borrows this array for its pack list, so it has to outlive each get, and
    // pack_capacity tells the call how many entries it may fill.
    mi_venc_pack_t packs[MI_VENC_MAX_PACKS];
    while (!*stop) {
        struct pollfd p = {fd, POLLIN, 0};
        // The 100 ms limit bounds how long a raised stop flag goes unnoticed when no data comes.
        if (poll(&p, 1, 100) <= 0)
            continue;
        mi_venc_stream_t s{};
        s.packs = packs;
        s.pack_capacity = MI_VENC_MAX_PACKS;
        // One wake-up can stand for several waiting pictures, so the loop takes them without
        // waiting until the call reports that none is left.
        while (mi_venc_get_stream(chn, &s, 0) == 0) {
            c->frames++;
            for (uint32_t i = 0; i < s.pack_count; i++)
                c->bytes += packs[i].len;
            // Released only after the pack lengths have been summed, as the packs describe the
            // stream being given back.
            mi_venc_release_stream(chn, &s);
        }
    }
    mi_venc_close_fd(chn, fd);
}

void read_divp(Counts *c, const std::atomic<bool> *stop)
{
    // Must name the same DIVP channel, 4, that pipeline creates. That output is bound to no
    // further module; this thread is its consumer.
    mi_chn_port_t out{MI_MOD_DIVP, 0, 4, 0};
    int fd = -1;
    mi_sys_get_fd(&out, &fd);
    while (!*stop) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        mi_sys_buf_t b;
        mi_sys_buf_handle_t h;
        while (mi_sys_chn_output_port_get_buf(&out, &b, &h) == 0) {
            c->frames++;
            c->bytes += b.size;
            // Each buffer goes back as soon as it is counted, because the output was given a depth
            // of only a few pictures.
            mi_sys_chn_output_port_put_buf(h);
        }
    }
    mi_sys_close_fd(fd);
}

void BM_DefaultLoad(benchmark::State &state)
{
    char tmpl[] = "/tmp/orva-mi-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("mkdtemp");
        return;
    }
    orva_set_root(tmpl);
    // Starts from a reset media system, whatever the benchmark before it left behind.
    mi_debug_reset();
    const uint32_t main_type = (uint32_t)state.range(0);
    double seconds = 5;
    // A value that is zero, negative or not a number makes atof return nothing above 0, and the
    // default stays.
    if (const char *s = getenv("ORVA_MI_BENCH_SECONDS"))
        seconds = atof(s) > 0 ? atof(s) : seconds;
    if (!pipeline(main_type)) {
        state.SkipWithError("pipeline set-up failed");
        return;
    }
    // The counts and the stop flag are handed to the threads by pointer, so they must live until
    // the joins below.
    Counts cm, cn, cj, cs;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    readers.emplace_back(read_venc, 0, &cm, &stop);
    readers.emplace_back(read_venc, 1, &cn, &stop);
    readers.emplace_back(read_venc, 2, &cj, &stop);
    readers.emplace_back(read_divp, &cs, &stop);
    // Warm-up: encoders opened, pools filled.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (auto _ : state) {
        // The order main, minor, JPEG, scaler fixes the meaning of the indices in f0 and b0 that
        // the counters use further down.
        Counts *all[] = {&cm, &cn, &cj, &cs};
        uint64_t f0[4], b0[4];
        for (int i = 0; i < 4; i++) {
            f0[i] = all[i]->frames;
            b0[i] = all[i]->bytes;
        }
        // The thread figures are read before the process total here and after it at the end, so
        // walking /proc does not count towards cpu.
        auto th0 = thread_cpu();
        double c0 = cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds((int)(seconds * 1000)));
        // The real time is measured rather than taken from the setting, since a sleep can run
        // longer than asked.
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = cpu_seconds() - c0;
        // Per thread of the media system; the rest (x265's worker pool,
        // which carries the program's name, and the readers) as "other".
        auto th1 = thread_cpu();
        double named = 0;
        for (auto &kv : th1) {
            // Calling rfind with position 0 is a prefix test. Threads that carry the program's own
            // name also begin with "mi_", so they are left out here and fall under "other".
            if (kv.first.rfind("mi_", 0) != 0 || kv.first == "mi_bench")
                continue;
            // A thread name that first appeared during the window has no entry in th0. The lookup
            // then yields 0, and all of its CPU time counts.
            double v = (kv.second - th0[kv.first]) / wall;
            state.counters["cpu_" + kv.first.substr(3)] = v;
            named += v;
        }
        // What the named threads do not explain: with 6 CPU seconds in 5 seconds the total is 1.2,
        // and if the named ones sum to 0.9, other is 0.3.
        state.counters["cpu_other"] = cpu / wall - named;
        state.SetIterationTime(wall);
        state.counters["cpu_s_per_s"] = cpu / wall;
        state.counters["main_fps"] = (double)(cm.frames - f0[0]) / wall;
        // Bytes to kilobits per second: 1280000 bytes in 5 seconds give 2048.
        state.counters["main_kbps"] = (double)(cm.bytes - b0[0]) * 8 / wall / 1000;
        state.counters["minor_fps"] = (double)(cn.frames - f0[1]) / wall;
        state.counters["minor_kbps"] = (double)(cn.bytes - b0[1]) * 8 / wall / 1000;
        state.counters["jpeg_fps"] = (double)(cj.frames - f0[2]) / wall;
        state.counters["scaler_fps"] = (double)(cs.frames - f0[3]) / wall;
    }
    // The readers must have ended before the reset below, since they still use the channels and
    // descriptors it takes down.
    stop = true;
    for (auto &t : readers)
        t.join();
    mi_debug_reset();
    orva_set_root(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
}

// Sensor -> VIF with a reader that takes every picture.
bool sensor_only(uint32_t fps)
{
    mi_vif_dev_attr_t dev{MI_SNR_INTF_MIPI, 3, 0, 0, 0, 1};
    mi_vif_port_attr_t pa{{0, 0, 1920, 1080}, 1920, 1080, 3, MI_PIXEL_BAYER(1, 1)};
    mi_chn_port_t vif{MI_MOD_VIF, 0, 0, 0};
    // The port gets its depth before the sensor starts, because read_vif fetches the pictures
    // itself and no module is bound behind VIF.
    return check(mi_sys_init(), "sys") && check(mi_snr_set_res(0, 0), "res") && check(mi_snr_set_fps(0, fps), "fps") &&
           check(mi_vif_set_dev_attr(0, &dev), "vif") && check(mi_vif_enable_dev(0), "vif dev") &&
           check(mi_vif_set_chn_port_attr(0, 0, &pa), "vif port") && check(mi_vif_enable_chn_port(0, 0), "vif on") &&
           check(mi_sys_set_chn_output_port_depth(&vif, 4, 4), "depth") && check(mi_snr_enable(0), "sensor");
}

// Takes VIF pictures until `stop`; appends up to `keep` of them to `out`.
void read_vif(Counts *c, const std::atomic<bool> *stop, FILE *out, uint64_t keep)
{
    mi_chn_port_t vif{MI_MOD_VIF, 0, 0, 0};
    while (!*stop) {
        mi_sys_buf_t b;
        mi_sys_buf_handle_t h;
        // Any failure is treated as "no picture yet". The pause of 2 ms is short beside the 50 ms
        // between pictures at 20 a second.
        if (mi_sys_chn_output_port_get_buf(&vif, &b, &h) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // The picture is written before it is counted, so whoever sees frames reach keep knows
        // that keep pictures have been passed to fwrite. Later pictures are still taken and
        // counted, but not stored.
        if (out && c->frames < keep)
            fwrite(b.plane[0], 1, b.size, out);
        c->frames++;
        mi_sys_chn_output_port_put_buf(h);
    }
}

// Sensor thread CPU seconds per picture over `seconds`.
double sensor_cost(Counts *c, double seconds)
{
    // The thread times have the resolution of the system's clock tick, so a longer window gives a
    // finer result. For example, 0.3 CPU seconds over 60 pictures is 0.005, and with no picture at
    // all the result is 0 instead of a division by zero.
    auto th0 = bench::thread_cpu();
    uint64_t f0 = c->frames;
    std::this_thread::sleep_for(std::chrono::milliseconds((int)(seconds * 1000)));
    auto th1 = bench::thread_cpu();
    uint64_t n = c->frames - f0;
    return n ? (th1["mi_snr0"] - th0["mi_snr0"]) / (double)n : 0;
}

// CPU seconds of one ffmpeg run (its children's rusage); -1 when it failed.
double ffmpeg_cpu(const std::string &file, const char *filter)
{
    // RUSAGE_CHILDREN covers children that have ended and been waited for, which system() sees to.
    // It adds up over the life of the process, hence the difference of two readings.
    struct rusage before, after;
    getrusage(RUSAGE_CHILDREN, &before);
    // Both thread options are held at 1 so the figure is comparable with the single sensor thread.
    // The filter text goes to the shell unquoted, so it must hold no characters special to the
    // shell.
    std::string cmd = "ffmpeg -v error -nostdin -threads 1 -filter_threads 1 -f rawvideo -pix_fmt nv12 -s 1920x1080 -i '" +
                      file + "'" + (filter ? std::string(" -vf ") + filter : std::string()) + " -f null - 2>/dev/null";
    int rc = system(cmd.c_str());
    getrusage(RUSAGE_CHILDREN, &after);
    if (rc != 0)
        return -1;
    auto secs = [](const struct rusage &r) {
        return (double)r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + (double)r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
    };
    return secs(after) - secs(before);
}

void BM_PictureEffects(benchmark::State &state)
{
    char tmpl[] = "/tmp/orva-mi-fx-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("mkdtemp");
        return;
    }
    orva_set_root(tmpl);
    const std::string raw = std::string(tmpl) + "/frames.nv12";
    // The number of pictures saved to the file, and later the divisor for the ffmpeg figures,
    // which cover the whole file. At 20 a second the capture takes about three seconds.
    const uint64_t kFrames = 60;
    double seconds = 3;
    if (const char *s = getenv("ORVA_MI_BENCH_SECONDS"))
        seconds = atof(s) > 0 ? atof(s) : seconds;
    for (auto _ : state) {
        // The raw pictures of the scene, once.
        mi_debug_reset();
        mi_sim_set_sensor_modes("1920x1080@30");
        FILE *out = fopen(raw.c_str(), "wb");
        Counts cap;
        std::atomic<bool> stop{false};
        if (!out || !sensor_only(20)) {
            state.SkipWithError("capture set-up failed");
            return;
        }
        std::thread t(read_vif, &cap, &stop, out, kFrames);
        while (cap.frames < kFrames)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The reader writes through out, so it is joined before the file is closed. Closing
        // flushes the last pictures, which the playback and ffmpeg need to find.
        stop = true;
        t.join();
        fclose(out);

        // The sensor plays them back: records at their defaults, then the effects.
        mi_debug_reset();
        mi_sim_set_sensor_modes("1920x1080@30");
        mi_sim_set_video_file(raw.c_str(), 1920, 1080, "nv12");
        Counts play;
        // The flag is still raised from the capture and would end the second reader at once.
        stop = false;
        if (!sensor_only(20)) {
            state.SkipWithError("playback set-up failed");
            return;
        }
        // Without an output file the reader only takes and counts pictures, so playback is not
        // slowed by writing.
        std::thread r(read_vif, &play, &stop, nullptr, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        double off = sensor_cost(&play, seconds);
        // The effects are switched on while the sensor keeps running, so both measurements come
        // from the same set-up and differ only in the records.
        MI_SENSOR_SetOrien(0, 1, 0);
        mi_isp_saturation_t sat;
        // Read, change, write back: the fields not touched here keep their present values. All
        // automatic entries get the same strength, so it does not matter which of them applies.
        MI_ISP_IQ_GetSaturation(0, &sat);
        for (auto &e : sat.auto_entry)
            e.strength = 35;
        MI_ISP_SetSaturation(0, &sat);
        mi_isp_awb_attr_ex_t awb;
        MI_ISP_AWB_GetAttr(0, &awb);
        // The manual gains go together with the manual mode; the other fields stay as they were
        // read.
        awb.op_type = MI_ISP_OP_MANUAL;
        awb.manual_r = 1200;
        awb.manual_b = 900;
        MI_ISP_AWB_SetAttr(0, &awb);
        // About four pictures at 20 a second pass before the second measurement begins.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        double on = sensor_cost(&play, seconds);
        stop = true;
        r.join();
        mi_debug_reset();

        // Run after the reset, so the simulated sensor no longer competes for the processor. The
        // plain run gives the cost of reading the file, which is then taken off the filtered one.
        double plain = ffmpeg_cpu(raw, nullptr);
        double filtered = ffmpeg_cpu(raw, "hflip,eq=brightness=0.06:contrast=1.2:saturation=0.7");
        // A nominal second, because manual timing wants a value. The results are in the counters.
        state.SetIterationTime(1);
        state.counters["sensor_ms_per_picture_records_default"] = off * 1000;
        state.counters["sensor_ms_per_picture_effects_on"] = on * 1000;
        state.counters["effects_ms_per_picture"] = (on - off) * 1000;
        // Seconds for the whole file to milliseconds per picture: 0.6 seconds over 60 pictures is
        // 10 ms. A failed run returns -1 and shows as about -16.7.
        state.counters["ffmpeg_ms_per_picture_read_only"] = plain * 1000 / kFrames;
        state.counters["ffmpeg_ms_per_picture_hflip_eq"] = filtered * 1000 / kFrames;
        state.counters["ffmpeg_filters_ms_per_picture"] = (filtered - plain) * 1000 / kFrames;
    }
    orva_set_root(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
}

// One iteration, since the body sets up, measures and resets by itself and a repeat would only
// cost time.
BENCHMARK(BM_PictureEffects)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The argument sets the main stream's encoder alone; the minor stream is H.264 in both runs.
BENCHMARK(BM_DefaultLoad)
    ->ArgName("main_type")
    ->Arg(MI_VENC_TYPE_H264)
    ->Arg(MI_VENC_TYPE_H265)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
