// tamper_bench run IN.y4m
//     The tamper node over a throw-away root with the product's defaults,
//     every record set evaluated (od_freq 0, no start-up delay): the file's
//     luma downscaled to the analytics size 160 x 90, the Gaussian mixture
//     run on it outside the timing, and the node's work on each set of
//     records (channels 3 and 4) timed in CPU microseconds of this thread.
//     The file's frames play first (the uncovered scene), then 150 frames of
//     a grey card with sensor noise. Prints one line per phase: name, size,
//     mean microseconds per full evaluation, the slowest one, evaluations
//     counted, and how many of them ended with a tamper reported.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "analytics/alarm/alarm_models.h"
#include "analytics/ams/ams.h"
#include "analytics/ams/ams_models.h"
#include "analytics/ams/ams_utils.h"
#include "analytics/nodes/bgm.h"
#include "analytics/nodes/od.h"
#include "bench/common/bench_gmm.h"
#include "camera/image_models.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_config.h"
#include "core/models/models.h"
#include "fuzz/md_msgs/bus_fuzz_root.h"

namespace {

const uint32_t SW = 160, SH = 90;

double cpu_us()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// The luma planes of a 4:2:0 Y4M file, downscaled to the analytics size.
bool read_scene(const char *path, std::vector<std::vector<uint8_t>> *out)
{
    FILE *fp = fopen(path, "rb");
    if (!fp)
        return false;
    unsigned w = 0, h = 0;
    char head[256];
    bool ok = fgets(head, sizeof head, fp) && sscanf(head, "YUV4MPEG2 W%u H%u", &w, &h) == 2 && w >= SW && h >= SH;
    std::vector<uint8_t> plane((size_t)w * h * 3 / 2);
    AmsRect all{0, 0, (int16_t)w, (int16_t)h};
    while (ok && fgets(head, sizeof head, fp) && fread(plane.data(), 1, plane.size(), fp) == plane.size()) {
        std::vector<uint8_t> small((size_t)SW * SH);
        utils_crop_scale_plane(small.data(), SW, SH, SW, plane.data(), (int32_t)w, (int32_t)h, (int32_t)w, &all);
        out->push_back(std::move(small));
    }
    fclose(fp);
    return ok && !out->empty();
}

bool setup_root()
{
    if (!bus_fuzz::copy_root("/tmp/orva-bench-tamper-XXXXXX", TAMPER_BENCH_ROOTFS) ||
        !bus_fuzz::load_store({ams_register}))
        return false;
    OdSysConfig c{0, 0, 0, 2, 0};
    TamperDet d{};
    if (ds_read(TAMPER_DET_PATH, &d, sizeof d) != (int)sizeof d)
        return false;
    d.enabled = 1;
    return ds_write(OD_SYS_CONFIG_PATH, &c, sizeof c) > 0 && ds_write(TAMPER_DET_PATH, &d, sizeof d) > 0;
}

struct Phase {
    double total = 0, worst = 0;
    uint32_t evals = 0, alarmed = 0;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || strcmp(argv[1], "run") != 0) {
        fprintf(stderr, "usage: tamper_bench run IN.y4m\n");
        return 2;
    }
    std::vector<std::vector<uint8_t>> frames;
    if (!read_scene(argv[2], &frames)) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    const size_t scene_frames = frames.size();
    uint32_t seed = 12345;
    for (int k = 0; k < 150; k++) {
        std::vector<uint8_t> grey((size_t)SW * SH);
        for (uint8_t &p : grey) {
            seed = seed * 1103515245u + 12345u;
            p = (uint8_t)(126 + (seed >> 16) % 5);
        }
        frames.push_back(std::move(grey));
    }
    if (!setup_root() || od_init_dev(0) != 0) {
        fprintf(stderr, "tamper node set-up failed\n");
        return 1;
    }
    // The mixture as the camera runs it at this size.
    BenchGmm m(SW, SH);
    GmmContext &g = m.g;
    std::vector<uint8_t> &mask = m.mask, &bits = m.bits, &bg = m.bg;

    Phase phases[2];
    for (size_t n = 0; n < frames.size(); n++) {
        VframeDesc desc{};
        desc.pts = n;
        desc.y = frames[n].data();
        memset(bits.data(), 0, bits.size());
        gmm_process_frame(&g, desc.y, gmm_learning_rate(g.learning_rate, (uint32_t)n + 1, g.history), bits.data(),
                          bg.data());
        FgRecord fg{};
        fg.pts = n;
        fg.fg_count = g.fg_count;
        fg.fg_data = bits.data();
        fg.fg_corse_data = mask.data();
        fg.frame = &desc;
        BgmBackground b{bg.data(), &desc};
        const double t0 = cpu_us();
        od_trigger_dev(0, &fg, 3, nullptr);
        od_trigger_dev(0, &b, 4, nullptr);
        const double dt = cpu_us() - t0;
        const OdLastEval e = od_last_eval();
        if (e.kind != OD_EVAL_FULL && e.kind != OD_EVAL_FLAT_ONLY)
            continue;
        Phase &p = phases[n < scene_frames ? 0 : 1];
        p.total += dt;
        p.worst = std::max(p.worst, dt);
        p.evals++;
        p.alarmed += od_alarm_state() != 0;
    }
    const char *names[2] = {"scene", "covered"};
    for (int k = 0; k < 2; k++)
        printf("%s %ux%u %.1f %.1f %u %u\n", names[k], SW, SH, phases[k].evals ? phases[k].total / phases[k].evals : 0.0,
               phases[k].worst, phases[k].evals, phases[k].alarmed);
    od_deinit_dev(0);
    return 0;
}
