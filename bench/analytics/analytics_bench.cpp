// analytics_bench record OUT.y4m FRAMES
//     Renders FRAMES pictures of 640 x 360 at 15 a second with the simulated
//     sensor's scene renderer playing a scene script (a walking figure, a box
//     and a disc crossing the still street), in real time, into a Y4M file.
// analytics_bench run IN.y4m
//     Times the background-model node's work per processed frame (mixture
//     update, refinement, mask packing, background image) and the frame
//     difference node's, one thread, on the file's luma at 640 x 360, at
//     320 x 180 (2 x 2 averages) and, for the mixture, at the default
//     downscale 160 x 90. Prints one line per case: name, size, CPU
//     microseconds per frame (mean after 10 frames), share of foreground
//     pixels. The motion decision per processed frame ("md") at the motion
//     frame sizes 160 x 90 (the default), 640 x 360 and 320 x 180, with the
//     share of frames it found motion in a region in place of the share of
//     foreground pixels.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "analytics/ams/ams_utils.h"
#include "analytics/nodes/bgm.h"
#include "analytics/nodes/md.h"
#include "bench/common/bench_gmm.h"
#include "platform/mi/mi_debug.h"
#include "platform/mi/mi_internal.h"

namespace {

const char kScript[] =
    "object figure 3000 loop 0 800 6800 9 9200 6800 18 800 6800\n"
    "object box 1800 loop 0 1500 3000 4 8500 3500 8 1500 3000\n"
    "object disc 900 loop 0 5000 1500 3 9000 2500 6 5000 1500\n";

double now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// The thread's CPU time: what the node costs, whatever else the machine runs.
double cpu_us()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

int record(const char *out, int frames)
{
    FILE *fp = fopen(out, "wb");
    if (!fp)
        return 1;
    if (mi_sim_set_scene(kScript) != 0)
        return 1;
    const uint32_t w = 640, h = 360;
    fprintf(fp, "YUV4MPEG2 W%u H%u F15:1 Ip A1:1 C420jpeg\n", w, h);
    mi::Scene *s = mi::scene_create();
    mi::FrameRef f = mi::frame_alloc(w, h);
    std::vector<uint8_t> u(w * h / 4), v(w * h / 4);
    double start = now_us();
    for (int i = 0; i < frames; i++) {
        double due = start + i * 1e6 / 15;
        double t = now_us();
        if (t < due)
            usleep((useconds_t)(due - t));
        mi::SceneParams p;
        p.w = w;
        p.h = h;
        p.t_s = i / 15.0;
        mi::scene_render(s, p, (uint64_t)i, f.get());
        for (size_t k = 0; k < u.size(); k++) {
            u[k] = f->uv()[2 * k];
            v[k] = f->uv()[2 * k + 1];
        }
        fputs("FRAME\n", fp);
        fwrite(f->y(), 1, (size_t)w * h, fp);
        fwrite(u.data(), 1, u.size(), fp);
        fwrite(v.data(), 1, v.size(), fp);
    }
    mi::scene_destroy(s);
    return fclose(fp) == 0 ? 0 : 1;
}

bool load(const char *in, uint32_t *w, uint32_t *h, std::vector<std::vector<uint8_t>> *frames)
{
    FILE *fp = fopen(in, "rb");
    if (!fp)
        return false;
    char line[256];
    if (!fgets(line, sizeof line, fp) || sscanf(line, "YUV4MPEG2 W%u H%u", w, h) != 2)
        return false;
    size_t luma = (size_t)*w * *h, chroma = luma / 2;
    std::vector<uint8_t> skip(chroma);
    while (fgets(line, sizeof line, fp) && strncmp(line, "FRAME", 5) == 0) {
        std::vector<uint8_t> y(luma);
        if (fread(y.data(), 1, luma, fp) != luma || fread(skip.data(), 1, chroma, fp) != chroma)
            break;
        frames->push_back(std::move(y));
    }
    fclose(fp);
    return !frames->empty();
}

std::vector<uint8_t> shrink(const std::vector<uint8_t> &src, uint32_t w, uint32_t h, uint32_t f)
{
    uint32_t dw = w / f, dh = h / f;
    std::vector<uint8_t> d((size_t)dw * dh);
    for (uint32_t j = 0; j < dh; j++)
        for (uint32_t i = 0; i < dw; i++) {
            uint32_t s = 0;
            for (uint32_t y = 0; y < f; y++)
                for (uint32_t x = 0; x < f; x++)
                    s += src[(size_t)(j * f + y) * w + i * f + x];
            d[(size_t)j * dw + i] = (uint8_t)(s / (f * f));
        }
    return d;
}

void bench_gmm(const char *name, const std::vector<std::vector<uint8_t>> &frames, uint32_t w, uint32_t h)
{
    BenchGmm m(w, h);
    GmmContext &g = m.g;
    double total = 0;
    uint64_t fgsum = 0, counted = 0;
    for (size_t n = 0; n < frames.size(); n++) {
        float lr = gmm_learning_rate(g.learning_rate, (uint32_t)n + 1, g.history);
        double t0 = cpu_us();
        memset(m.bits.data(), 0, m.bits.size());
        gmm_process_frame(&g, frames[n].data(), lr, m.bits.data(), m.bg.data());
        double t1 = cpu_us();
        if (n >= 10) {
            total += t1 - t0;
            counted++;
            fgsum += g.fg_count;
        }
    }
    printf("%s %ux%u %.1f %.4f\n", name, w, h, total / counted, (double)fgsum / counted / (w * h));
}

void bench_diff(const char *name, const std::vector<std::vector<uint8_t>> &frames, uint32_t w, uint32_t h)
{
    uint32_t mw = w / 8, mh = h / 8;
    std::vector<uint8_t> raw(mw * mh), prev(w * h), bits((mw + 7) / 8 * mh);
    double total = 0;
    uint64_t fgsum = 0, counted = 0;
    for (size_t n = 0; n < frames.size(); n++) {
        double t0 = cpu_us();
        uint32_t c = 0;
        if (n > 0) {
            c = fg_diff_mask(frames[n].data(), prev.data(), w, h, mw, mh, 0, raw.data());
            memset(bits.data(), 0, bits.size());
            for (uint32_t y = 0; y < mh; y++)
                for (uint32_t x = 0; x < mw; x++)
                    if (raw[y * mw + x])
                        bits[y * ((mw + 7) / 8) + x / 8] |= (uint8_t)(1u << (x % 8));
        }
        memcpy(prev.data(), frames[n].data(), prev.size());
        double t1 = cpu_us();
        if (n >= 10) {
            total += t1 - t0;
            counted++;
            fgsum += c;
        }
    }
    printf("%s %ux%u %.1f %.4f\n", name, w, h, total / counted, (double)fgsum / counted / (mw * mh));
}

// The whole motion pipeline of one processed frame: the frame difference it
// reads (difference mask and its bits) and the decision (scaling into the
// motion frame, its own mixture, refinement, components, blob tests,
// tracking, moving-object and region tests) on the 640 x 360 luma, at a
// motion-frame size of w x h. Its peer is resize + MOG2 + connected
// components (opencv_bench.py "pipeline").
void bench_md(const std::vector<std::vector<uint8_t>> &frames, uint32_t fw, uint32_t fh, uint32_t w, uint32_t h)
{
    MdDevState *s = md_state(0);
    s->md_width = (uint16_t)w;
    s->md_height = (uint16_t)h;
    s->frame_width = (uint16_t)fw;
    s->frame_height = (uint16_t)fh;
    s->fg_width = 80;
    s->fg_height = 45;
    s->multi_flag = 0;
    s->max_fake_num = 3;
    s->search_rect_w = s->search_rect_h = (uint8_t)std::min<uint32_t>(255, w * 24 / 160);
    s->md_min_object_on_trajectory = 3;
    const double speeds[5] = {24, 20, 16, 12, 10};
    memcpy(s->md_area_speed, speeds, sizeof speeds);
    s->table = MdSensitivityLevel{};
    s->table.pd_fg_area_ratio = s->table.ve_fg_area_ratio = 0.4;
    s->table.other_fg_area_ratio = 0.45;
    s->table.md_area_thresh = 0.006;
    s->table.md_blob_area_thresh = (uint8_t)std::min<uint32_t>(255, 25 * (w * h) / (160 * 90));
    s->table.md_edge_area_thresh = 0.5;
    s->table.learning_rate = -1;
    s->gmm_var_thresh = 6;
    s->gmm_noise_sigma = 8;
    s->fg_overlap_ratio = 0.175f;
    s->sensitivity_raw = 50;
    s->rect_count = 1;
    s->rects[0] = AmsRect{0, 0, (int16_t)w, (int16_t)h};
    if (md_decision_init(s) != 0) {
        fprintf(stderr, "md init failed\n");
        return;
    }
    std::vector<uint8_t> raw(80 * 45), bits(10 * 45);
    s->fg_mask_bytes = raw.data();
    s->fg_mask_bits = bits.data();
    double total = 0;
    uint64_t boxes = 0, counted = 0, moving = 0;
    for (size_t n = 0; n < frames.size(); n++) {
        double t0 = cpu_us();
        if (n > 0) {
            fg_diff_mask(frames[n].data(), frames[n - 1].data(), fw, fh, 80, 45, 0, raw.data());
            memset(bits.data(), 0, bits.size());
            for (uint32_t i = 0; i < 80 * 45; i++)
                if (raw[i])
                    bits[(i / 80) * 10 + (i % 80) / 8] |= (uint8_t)(1u << (i % 8));
        }
        s->frame_timestamp = n;
        image_ccl(0, frames[n].data());
        s->frames_done++;
        double t1 = cpu_us();
        if (n >= 10) {
            total += t1 - t0;
            counted++;
            boxes += s->record.box_count;
            moving += s->record.state == 1;
        }
    }
    printf("md %ux%u %.1f %.4f\n", w, h, total / counted, (double)moving / counted);
    (void)boxes;
    md_decision_release(s);
    s->frames_done = 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "record") == 0)
        return record(argv[2], atoi(argv[3]));
    if (argc != 3 || strcmp(argv[1], "run") != 0) {
        fprintf(stderr, "usage: analytics_bench record OUT.y4m FRAMES | run IN.y4m\n");
        return 2;
    }
    uint32_t w, h;
    std::vector<std::vector<uint8_t>> full;
    if (!load(argv[2], &w, &h, &full)) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    std::vector<std::vector<uint8_t>> half, sub;
    for (auto &f : full) {
        half.push_back(shrink(f, w, h, 2));
        sub.push_back(shrink(f, w, h, 4));
    }
    bench_gmm("gmm", full, w, h);
    bench_gmm("gmm", half, w / 2, h / 2);
    bench_gmm("gmm", sub, w / 4, h / 4);
    bench_diff("fg_diff2", full, w, h);
    bench_diff("fg_diff2", half, w / 2, h / 2);
    bench_md(full, w, h, 160, 90);
    bench_md(full, w, h, 640, 360);
    bench_md(full, w, h, 320, 180);
    return 0;
}
