// person_bench run IN.y4m
//     Times, one thread, on every frame of a 4:2:0 Y4M file (luma and the
//     chroma planes brought to full size, as the person node hands them):
//     the channel pyramid over all its scales ("pyramid"); the detector with
//     the day models as the person node runs it on a window halved to
//     320 x 180, in two calls (the split scan: 3 scales, then the rest)
//     ("detect_node"); the person node's object-based windows over the
//     figure's box (as the object node would hand it: the figure's extent),
//     each cut, halved and scanned in two calls split at half its pixels
//     ("detect_objects"); the detector over the whole 640 x 360 frame
//     ("detect_full"). The two detector cases run again on the infrared
//     form of the same frames as the node prepares it at night (chroma
//     grey, as the sensor's night mode gives it, luma replaced by the night
//     high-pass, which is timed) with the infrared models 5 and 11 and
//     cascade threshold 0 ("detect_node_ir", "detect_full_ir"). Prints one
//     line per case: name, size, CPU
//     milliseconds per frame (mean after 5 frames), and for the detectors
//     the frames in which a box hit the scene's walking figure, of the
//     frames it is fully in view.
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "analytics/acf/acf_detect.h"
#include "analytics/acf/chns.h"
#include "analytics/ams/ams_utils.h"
#include "analytics/nodes/pd.h"
#include "platform/mi/mi_script.h"

// The person node's object-based windows and the split of their scan.
extern "C" int pd_object_windows_for_test(const AmsRect *boxes, int n, const PdAcfSysConfig *c, uint8_t level,
                                          uint8_t light_mode, uint32_t cycle, uint16_t fw, uint16_t fh,
                                          PdWindowInfo *out, int *split_win, int *split_level);

namespace {

double cpu_ms()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Yuv {
    std::vector<uint8_t> y, u, v; // full size
};

bool load(const char *in, uint32_t *w, uint32_t *h, std::vector<Yuv> *frames)
{
    FILE *fp = fopen(in, "rb");
    if (!fp)
        return false;
    char line[256];
    if (!fgets(line, sizeof line, fp) || sscanf(line, "YUV4MPEG2 W%u H%u", w, h) != 2) {
        fclose(fp);
        return false;
    }
    const size_t luma = (size_t)*w * *h, q = luma / 4;
    std::vector<uint8_t> cu(q), cv(q);
    while (fgets(line, sizeof line, fp) && strncmp(line, "FRAME", 5) == 0) {
        Yuv f;
        f.y.resize(luma);
        if (fread(f.y.data(), 1, luma, fp) != luma || fread(cu.data(), 1, q, fp) != q ||
            fread(cv.data(), 1, q, fp) != q)
            break;
        f.u.resize(luma);
        f.v.resize(luma);
        for (uint32_t yy = 0; yy < *h; yy++)
            for (uint32_t xx = 0; xx < *w; xx++) {
                f.u[(size_t)yy * *w + xx] = cu[(size_t)(yy / 2) * (*w / 2) + xx / 2];
                f.v[(size_t)yy * *w + xx] = cv[(size_t)(yy / 2) * (*w / 2) + xx / 2];
            }
        frames->push_back(std::move(f));
    }
    fclose(fp);
    return !frames->empty();
}

void bench_pyramid(const std::vector<Yuv> &frames, uint32_t w, uint32_t h)
{
    ChnsPyramid p;
    ChnsConfig c = chns_person_config();
    if (chns_pyramid_setup(&p, &c, w, h) != 0 || chns_pyramid_init(&p) != 0)
        return;
    double total = 0;
    int n = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        const double t0 = cpu_ms();
        chns_set_image(&p, frames[i].y.data(), frames[i].u.data(), frames[i].v.data());
        for (int s = 0; s < p.n_scales; s++)
            chns_pyramid_scale(s, &p);
        const double t1 = cpu_ms();
        if (i >= 5) {
            total += t1 - t0;
            n++;
        }
    }
    printf("pyramid %ux%u %.2f %d\n", w, h, n ? total / n : 0.0, p.n_scales);
    chns_pyramid_free(&p);
}

// The walking figure of the recorded scene (analytics_bench's script).
const char kFigure[] = "object figure 3000 loop 0 800 6800 9 9200 6800 18 800 6800\n";

struct Truth {
    bool in_view;
    int cx, top, foot; // frame pixels
};

Truth figure_at(int frame, uint32_t w, uint32_t h)
{
    static mi::SceneScript sc;
    static bool parsed = false;
    if (!parsed) {
        std::string why;
        parsed = mi::scene_script_parse(kFigure, sizeof kFigure - 1, &sc, &why);
    }
    Truth t{false, 0, 0, 0};
    if (!parsed || sc.objects.empty())
        return t;
    double x, y;
    mi::scene_object_position(sc.objects[0], frame / 15.0, &x, &y);
    const int H = (int)(h * sc.objects[0].size / 10000.0);
    t.cx = (int)(x * w / 10000);
    t.foot = (int)(y * h / 10000) + H / 2;
    t.top = t.foot - H;
    t.in_view = t.cx - H / 4 >= 0 && t.cx + H / 4 < (int)w;
    return t;
}

bool hit(const AcfDetect &d, const Truth &t, double scale)
{
    for (uint32_t i = 0; i < d.merged_count; i++) {
        const AcfBox &b = d.merged[i];
        const double cx = (b.x0 + b.x1) / 2.0 / scale;
        const double y0 = b.y0 / scale, y1 = b.y1 / scale;
        if (fabs(cx - t.cx) < (t.foot - t.top) / 3.0 && y0 < t.top + (t.foot - t.top) / 2.0 && y1 > t.top)
            return true;
    }
    return false;
}

void bench_detect(const char *name, const std::vector<Yuv> &frames, uint32_t w, uint32_t h, uint32_t f, bool split,
                  bool night = false)
{
    const uint32_t dw = w / f, dh = h / f;
    AcfDetect d;
    ChnsConfig c = chns_person_config();
    acf_detect_create(&d, &c, dw, dh);
    if (night)
        acf_detect_set_person_models(&d, 5, 11, 0.0f);
    else
        acf_detect_set_person_models(&d, 4, 10);
    FastBlurCtx blur{};
    if (acf_detect_init(&d) != 0 || (night && fast_blur_init(&blur, dw, dh) != 0))
        return;
    std::vector<uint8_t> y((size_t)dw * dh), u(y.size()), v(y.size()), tmp(y.size());
    std::vector<uint16_t> row(dw);
    double total = 0;
    int n = 0, hits = 0, seen = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        const double t0 = cpu_ms();
        if (f == 1) {
            y = frames[i].y;
            u = frames[i].u;
            v = frames[i].v;
        } else {
            resample_by_shrink_u8(y.data(), dw, dh, frames[i].y.data(), w, h, 1, row.data());
            resample_by_shrink_u8(u.data(), dw, dh, frames[i].u.data(), w, h, 1, row.data());
            resample_by_shrink_u8(v.data(), dw, dh, frames[i].v.data(), w, h, 1, row.data());
        }
        if (night) {
            std::fill(u.begin(), u.end(), 128);
            std::fill(v.begin(), v.end(), 128);
            acf_night_highpass(&blur, y.data(), tmp.data(), dw, dh);
        }
        acf_detect_set_image(&d, y.data(), u.data(), v.data());
        d.merged_count = 0;
        d.split = split ? 1 : 0;
        acf_detect(&d);
        if (split) {
            d.resume = 1;
            acf_detect(&d);
        }
        const double t1 = cpu_ms();
        if (i >= 5) {
            total += t1 - t0;
            n++;
        }
        const Truth t = figure_at((int)i, w, h);
        if (t.in_view) {
            seen++;
            hits += hit(d, t, 1.0 / f);
        }
    }
    printf("%s %ux%u %.2f %d/%d\n", name, dw, dh, n ? total / n : 0.0, hits, seen);
    acf_detect_free(&d);
    if (night)
        fast_blur_deinit(&blur);
}

// The person node's object-based windows over the figure's box, prepared
// as the node prepares them (cut, shrunk by the window's factor) and
// scanned in two calls split where the node splits them.
void bench_objects(const std::vector<Yuv> &frames, uint32_t w, uint32_t h)
{
    PdAcfSysConfig cfg{};
    cfg.max_window_width = (uint16_t)w;
    cfg.max_window_height = (uint16_t)h;
    cfg.image_width_scale = cfg.image_height_scale = 500;
    cfg.scale_low_sensitivity = 80;
    AcfDetect d;
    ChnsConfig c = chns_person_config();
    acf_detect_create(&d, &c, w, h);
    acf_detect_set_person_models(&d, 4, 10);
    if (acf_detect_init(&d) != 0)
        return;
    std::vector<uint8_t> cut((size_t)w * h), y(cut.size()), u(cut.size()), v(cut.size());
    std::vector<uint16_t> row(2 * w);
    double total = 0;
    int n = 0, hits = 0, seen = 0, windows = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        const Truth t = figure_at((int)i, w, h);
        const int H = t.foot - t.top;
        const AmsRect box{(int16_t)std::max(0, t.cx - H / 4), (int16_t)std::max(0, t.top),
                          (int16_t)std::min<int>((int)w - 1, t.cx + H / 4), (int16_t)std::min<int>((int)h - 1, t.foot)};
        const double t0 = cpu_ms();
        PdWindowInfo win[20];
        int split_win = 0, split_level = 0;
        const int nw = box.x1 > box.x0 ? pd_object_windows_for_test(&box, 1, &cfg, 50, 0, 0, (uint16_t)w,
                                                                     (uint16_t)h, win, &split_win, &split_level)
                                       : 0;
        bool hit_now = false;
        for (int k = 0; k < nw; k++) {
            const PdWindowInfo &wi = win[k];
            const std::vector<uint8_t> *src[3] = {&frames[i].y, &frames[i].u, &frames[i].v};
            std::vector<uint8_t> *dst[3] = {&y, &u, &v};
            for (int p = 0; p < 3; p++) {
                for (uint32_t j = 0; j < wi.h; j++)
                    memcpy(cut.data() + (size_t)j * wi.w, src[p]->data() + (size_t)(wi.y + j) * w + wi.x, wi.w);
                if (wi.f == 1)
                    memcpy(dst[p]->data(), cut.data(), (size_t)wi.w * wi.h);
                else
                    resample_by_shrink_u8(dst[p]->data(), wi.iw, wi.ih, cut.data(), wi.w, wi.h, 1, row.data());
            }
            acf_detect_resize(&d, wi.iw, wi.ih);
            acf_detect_set_image(&d, y.data(), u.data(), v.data());
            d.merged_count = 0;
            if (k == split_win && split_level > 0) {
                d.split = 1;
                d.split_level = (uint8_t)split_level;
                acf_detect(&d);
                d.resume = 1;
            } else {
                d.split = 0;
            }
            acf_detect(&d);
            windows++;
            for (uint32_t b = 0; b < d.merged_count; b++) {
                AcfBox &bx = d.merged[b];
                bx.x0 = (int16_t)(wi.x + bx.x0 * wi.f);
                bx.x1 = (int16_t)(wi.x + bx.x1 * wi.f);
                bx.y0 = (int16_t)(wi.y + bx.y0 * wi.f);
                bx.y1 = (int16_t)(wi.y + bx.y1 * wi.f);
            }
            if (t.in_view && hit(d, t, 1.0))
                hit_now = true;
        }
        const double t1 = cpu_ms();
        if (i >= 5) {
            total += t1 - t0;
            n++;
        }
        if (t.in_view) {
            seen++;
            hits += hit_now;
        }
    }
    printf("detect_objects %.1fwin %.2f %d/%d\n", frames.empty() ? 0.0 : (double)windows / frames.size(),
           n ? total / n : 0.0, hits, seen);
    acf_detect_free(&d);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || strcmp(argv[1], "run") != 0) {
        fprintf(stderr, "usage: person_bench run IN.y4m\n");
        return 2;
    }
    uint32_t w = 0, h = 0;
    std::vector<Yuv> frames;
    if (!load(argv[2], &w, &h, &frames)) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    bench_pyramid(frames, w, h);
    bench_detect("detect_node", frames, w, h, 2, true);
    bench_objects(frames, w, h);
    bench_detect("detect_full", frames, w, h, 1, false);
    bench_detect("detect_node_ir", frames, w, h, 2, true, true);
    bench_detect("detect_full_ir", frames, w, h, 1, false, true);
    return 0;
}
