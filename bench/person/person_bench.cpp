// person_bench run IN.y4m
//     Times, one thread, on every frame of a 4:2:0 Y4M file (luma and the
//     chroma planes brought to full size, as the person node hands them):
//     the channel pyramid over all its scales ("pyramid"). Prints one line
//     per case: name, size, CPU milliseconds per frame (mean after 5 frames),
//     and the number of scales.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "analytics/acf/chns.h"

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

ChnsConfig node_chns()
{
    ChnsConfig c;
    c.input_type = 1;
    c.color_mode = 1;
    c.min_w = 32;
    c.min_h = 40;
    c.pad_w = c.pad_h = 0;
    c.hi_res = 1;
    return c;
}

void bench_pyramid(const std::vector<Yuv> &frames, uint32_t w, uint32_t h)
{
    ChnsPyramid p;
    ChnsConfig c = node_chns();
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
    return 0;
}
