// Camera ISP harness: brings the pipeline and the models up on the camera
// root named by ORVA_ROOT (the product's defaults loaded), binds the camera
// ISP layer's table, runs the steps of a script and writes the main stream
// for real peers to check:
//   stream0.h264 + stream0.csv  main stream (H.264), one line a frame
//   events.csv                  NAME,FRAME,MONO_US,DETAIL for each step
// Script lines (blank lines and "#" comments skipped):
//   slot N [ARG [VALUE]]   call slot N with the u32 ARG; VALUE an i32 setting
//   exposure PROFILE MODE GAIN SHUTTER   slot 5 with those settings
//   lux X                  light level of the scene
//   wait S                 run the event loop for S seconds
//   mark NAME              an event line with the frame count
//   gpio NAME G...         an event line with the lines' values ("-" not exported)
//   expo NAME S            poll the exposure for S seconds; event with the largest exposure time
//   await NAME             write NAME.ready, run the loop until NAME exists
// Usage: camera_harness OUT_DIR SCRIPT
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/models.h"
#include "camera/camera_isp.h"
#include "camera/image_models.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_config.h"
#include "core/models/models.h"
#include "media/avdc/avdc.h"
#include "platform/inet.h"
#include "platform/mi/mi.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

namespace {

std::mutex g_mu;
FILE *g_data = nullptr, *g_csv = nullptr, *g_events = nullptr;
std::atomic<uint32_t> g_frames{0};
std::string g_dir;

int video_cb(void *, const AvdcVideoFrame *f)
{
    std::lock_guard<std::mutex> l(g_mu);
    for (uint32_t i = 0; i < f->pack_count; i++)
        fwrite(f->packs[i].data, 1, f->packs[i].len, g_data);
    fprintf(g_csv, "%u,%llu,%u,%u\n", g_frames.load(), static_cast<unsigned long long>(f->pts), f->total_len,
            f->frame_type);
    g_frames++;
    return 0;
}

uint64_t mono_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

void event(const std::string &name, const std::string &detail = "")
{
    uint32_t frame;
    {
        std::lock_guard<std::mutex> l(g_mu);
        fflush(g_data);
        fflush(g_csv);
        frame = g_frames.load();
    }
    fprintf(g_events, "%s,%u,%llu,%s\n", name.c_str(), frame, static_cast<unsigned long long>(mono_us()),
            detail.c_str());
    fflush(g_events);
}

void run_loop(double seconds)
{
    uint64_t end = mono_us() + static_cast<uint64_t>(seconds * 1e6);
    while (mono_us() < end)
        inet_run_once(20);
}

std::string gpio_value(int g)
{
    std::ifstream f(orva_path("/sys/class/gpio/gpio" + std::to_string(g) + "/value"));
    std::string v;
    return f >> v ? v : "-";
}

int fail(const char *what)
{
    fprintf(stderr, "camera_harness: %s\n", what);
    return 1;
}

// The System V objects of this root, removed however the harness ends.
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
    int shmid = ds_get_shm() ? ds_get_shm()->shmid : -1;
    int semid = ds_get_shm() ? ds_get_shm()->semid : -1;
    ds_destroy_shm();
    if (shmid >= 0)
        shmctl(shmid, IPC_RMID, nullptr);
    if (semid >= 0)
        semctl(semid, 0, IPC_RMID);
}

int run_step(const CameraImageOps *ops, const std::string &line)
{
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "slot") {
        uint32_t slot = 0, arg = 0;
        int32_t value = 0;
        in >> slot >> arg;
        bool has_value = static_cast<bool>(in >> value);
        int r = camera_image_ops_call(ops, slot, arg, has_value ? &value : nullptr);
        event("slot" + std::to_string(slot), std::to_string(arg) + " " + std::to_string(value) + " = " + std::to_string(r));
        return 0;
    }
    if (cmd == "exposure") {
        uint32_t profile = 0;
        CameraExposureSettings s{};
        std::string shutter;
        in >> profile >> s.mode >> s.gain >> shutter;
        snprintf(s.shutter, sizeof s.shutter, "%s", shutter.c_str());
        int r = camera_image_ops_call(ops, 5, profile, &s);
        event("exposure", shutter + " = " + std::to_string(r));
        return 0;
    }
    if (cmd == "lux") {
        float lux = 0;
        in >> lux;
        mi_sim_set_light_lux(lux);
        event("lux", std::to_string(lux));
        return 0;
    }
    if (cmd == "wait") {
        double s = 0;
        in >> s;
        run_loop(s);
        return 0;
    }
    if (cmd == "mark") {
        std::string name;
        in >> name;
        event(name);
        return 0;
    }
    if (cmd == "gpio") {
        std::string name, detail;
        in >> name;
        int g;
        while (in >> g)
            detail += (detail.empty() ? "" : " ") + std::to_string(g) + "=" + gpio_value(g);
        event(name, detail);
        return 0;
    }
    if (cmd == "expo") {
        std::string name;
        double s = 0;
        in >> name >> s;
        uint32_t most = 0, polls = 0;
        uint64_t end = mono_us() + static_cast<uint64_t>(s * 1e6);
        while (mono_us() < end) {
            mi_isp_query_expo_info_t e{};
            if (MI_ISP_QueryExposureInfo(0, &e) == 0) {
                most = std::max(most, e.exposure_us);
                polls++;
            }
            inet_run_once(50);
        }
        event(name, std::to_string(most) + " " + std::to_string(polls));
        return 0;
    }
    if (cmd == "await") {
        std::string name;
        in >> name;
        std::ofstream(g_dir + "/" + name + ".ready") << "1\n";
        struct stat st;
        for (int i = 0; i < 1500 && stat((g_dir + "/" + name).c_str(), &st) != 0; i++)
            inet_run_once(20);
        // Messages sent just before the file appeared are delivered too.
        run_loop(0.2);
        event(name);
        return 0;
    }
    fprintf(stderr, "camera_harness: unknown step '%s'\n", line.c_str());
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return fail("usage: camera_harness OUT_DIR SCRIPT");
    g_dir = argv[1];
    if (!orva_root()[0])
        return fail("ORVA_ROOT is not set");
    std::ifstream script(argv[2]);
    if (!script)
        return fail("script");
    msg_set_debug_level(10, 3);
    inet_init(0);
    if (msg_box_init(10000) != 0)
        return fail("message box");
    inet_add_socket(msg_get_fd(), msg_recv_handler, nullptr, 0);

    orva_models_register();
    camera_models_register();
    atexit(remove_ipc);
    if (ds_modeling() != 0)
        return fail("data store");
    ds_load_default_config();
    g_data = fopen((g_dir + "/stream0.h264").c_str(), "wb");
    g_csv = fopen((g_dir + "/stream0.csv").c_str(), "w");
    g_events = fopen((g_dir + "/events.csv").c_str(), "w");
    if (!g_data || !g_csv || !g_events)
        return fail("output files");

    if (avdc_load() != 0)
        return fail("avdc_load");
    AvdcVideoAttr a{};
    a.stream_id = 0;
    a.callback = video_cb;
    a.max_width = a.width = 640;
    a.max_height = a.height = 360;
    a.rc_mode = AVDC_RC_CBR;
    a.fps_num = 15;
    a.fps_den = 1;
    a.bitrate = a.max_bitrate = 2048;
    a.codec = AVDC_CODEC_H264;
    AvdcHandler *h = avdc_video_handler_create(&a);
    if (!h || avdc_video_start(h) != 0)
        return fail("main stream");

    const CameraImageOps *ops = nullptr;
    if (camera_image_get_ops(&ops) != 0 || camera_image_ops_call(ops, 30, 0, nullptr) != 0 ||
        camera_image_ops_call(ops, 14, 0, nullptr) != 0 || camera_image_ops_call(ops, 15, 0, nullptr) != 0)
        return fail("camera ISP layer");
    event("start");

    int rc = 0;
    std::string line;
    while (rc == 0 && std::getline(script, line)) {
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos || line[b] == '#')
            continue;
        rc = run_step(ops, line.substr(b)) == 0 ? 0 : 1;
    }
    event("stop");
    camera_image_ops_call(ops, 34, 0, nullptr);
    avdc_video_stop(h);
    avdc_video_exit(h);
    avdc_handler_free(h);
    avdc_unload();
    {
        std::lock_guard<std::mutex> l(g_mu);
        fclose(g_data);
        fclose(g_csv);
    }
    fclose(g_events);
    inet_del_socket(msg_get_fd());
    msg_box_close();
    printf("main %u frames\n", g_frames.load());
    return rc;
}
