// orva-pdtrain OUT.inc
//     Trains the person detector's models on pictures of the simulated
//     sensor and writes their arrays as C++ source (the table of
//     analytics/acf/acf_models.cpp includes it). Positives are the sensor's
//     walking figure drawn over the still street at the sizes the detector's
//     windows see, at several exposures with sensor noise; negatives are
//     windows of the street, of the scene's boxes, discs and squares (some of
//     the figure's size), and cut, shifted or wrongly sized figures, with one
//     round of hard negatives mined from scene pictures. Boosted trees by
//     real AdaBoost: depth 2 (depth 3 for the day upper-body model), leaves
//     in 1/65536. The night models learn on the night high-pass of the luma
//     with grey chroma. A fixed seed and integer features: two runs give the
//     same bytes.
// orva-pdtrain --eval
//     Measures the compiled-in models on held-out pictures (another seed):
//     share of figures found and false alarms per picture, day and night.
//     Prints "eval MODE hits H of N rate R false F in M pictures".
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "analytics/acf/acf_detect.h"
#include "analytics/acf/chns.h"
#include "analytics/ams/ams_utils.h"
#include "platform/mi/mi_debug.h"
#include "platform/mi/mi_internal.h"
#include "platform/mi/mi_script.h"

namespace {

constexpr uint32_t kFW = 640, kFH = 360; // sensor picture
constexpr uint32_t kW = 320, kH = 180;   // detection image (the node halves its windows)

struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (uint32_t)(s >> 11);
    }
    double uni() { return (next() & 0xFFFFFF) / 16777216.0; }
    int range(int a, int b) { return a + (int)(next() % (uint32_t)(b - a + 1)); }
};

// One detection image: three full-size planes of kW x kH.
struct Planes {
    std::vector<uint8_t> y, u, v;
    Planes() : y(kW * kH), u(kW * kH), v(kW * kH) {}
};

struct FigureBox {
    int x0, y0, x1, y1; // detection-image pixels: the figure itself
};

// The sensor's scene renderer with a script (or the still street).
struct Renderer {
    mi::Scene *scene = mi::scene_create();
    mi::FrameRef f = mi::frame_alloc(kFW, kFH);
    FastBlurCtx blur{};
    std::vector<uint8_t> tmp;
    std::vector<uint16_t> row;
    double base_luma = 1;
    Renderer() : tmp(kW * kH), row(kFW)
    {
        fast_blur_init(&blur, kW, kH);
        render("\n", 1.0, 1, 0);
        base_luma = std::max(1.0, (double)mi::mean_luma(*f));
    }
    ~Renderer()
    {
        fast_blur_deinit(&blur);
        mi::scene_destroy(scene);
    }
    void render(const std::string &script, double exposure, uint32_t noise, uint64_t seq)
    {
        mi_sim_set_scene(script.c_str());
        mi::SceneParams p;
        p.w = kFW;
        p.h = kFH;
        p.exposure = exposure;
        p.noise = noise;
        mi::scene_render(scene, p, seq, f.get());
    }
    // The figure at (cx, foot) of `height` sensor pixels, colours following
    // the picture's brightness.
    void figure(int cx, int foot, int height, double phase, Rng &r)
    {
        const double k = (double)mi::mean_luma(*f) / base_luma;
        auto lum = [&](double v) { return (uint8_t)std::clamp((int)lround(v * k), 16, 235); };
        mi_scene_draw_figure(f->y(), f->uv(), kFW, kFH, cx, foot, height, phase, lum(170 * (0.85 + 0.3 * r.uni())),
                             lum(55 * (0.7 + 0.6 * r.uni())), (uint8_t)r.range(100, 120),
                             (uint8_t)r.range(175, 200));
    }
    // The sensor picture halved into the detection image, day or night form.
    void planes(Planes *out, bool night)
    {
        resample_by_shrink_u8(out->y.data(), kW, kH, f->y(), kFW, kFH, 1, row.data());
        const uint8_t *uv = f->uv();
        for (size_t i = 0; i < (size_t)kW * kH; i++) {
            out->u[i] = night ? 128 : uv[2 * i];
            out->v[i] = night ? 128 : uv[2 * i + 1];
        }
        if (night)
            acf_night_highpass(&blur, out->y.data(), tmp.data(), kW, kH);
    }
};

struct ModelSpec {
    const char *name;
    uint32_t mw, mh; // cells
    int depth;
    uint32_t trees;
    bool night, upper;
};

const ModelSpec kSpecs[4] = {
    {"kFbDay", 12, 28, 2, 256, false, false},
    {"kUbDay", 16, 20, 3, 128, false, true},
    {"kFbNight", 12, 28, 2, 128, true, false},
    {"kUbNight", 16, 20, 2, 128, true, true},
};

// Height of the figure, in detection-image pixels at the window's scale,
// that the model window is drawn around: the full figure with 4 pixels
// above and below, or head and trunk of a taller one.
double model_figure_height(const ModelSpec &m)
{
    return m.upper ? 64.0 : 48.0;
}

// Top-left cell of the model window around a figure at scale `sc`.
void window_cell(const ModelSpec &m, const ChnsScale &sc, const FigureBox &fb, int *cx, int *cy)
{
    const double fx = (double)sc.w / kW, fy = (double)sc.h / kH;
    const double mid = (fb.x0 + fb.x1) * 0.5 * fx;
    const double top = m.upper ? fb.y0 * fy - 3 : fb.y1 * fy + 4 - 2.0 * m.mh;
    *cx = (int)lround((mid - m.mw) / 2.0); // window is 2 mw pixels wide
    *cy = (int)lround(top / 2.0);
}

struct Samples {
    uint32_t nf = 0;
    std::vector<uint16_t> raw; // sample-major
    std::vector<int8_t> label;
    size_t count() const { return label.size(); }
};

bool take_window(Samples *s, const ModelSpec &m, const ChnsPyramid &p, int cx, int cy, int label)
{
    if (cx < 0 || cy < 0 || cx + (int)m.mw > p.out_w || cy + (int)m.mh > p.out_h)
        return false;
    const size_t plane = (size_t)p.out_w * p.out_h;
    for (uint32_t c = 0; c < CHNS_COUNT; c++)
        for (uint32_t y = 0; y < m.mh; y++)
            for (uint32_t x = 0; x < m.mw; x++)
                s->raw.push_back(p.out[c * plane + (size_t)(cy + y) * p.out_w + cx + x]);
    s->label.push_back((int8_t)label);
    return true;
}

bool overlaps_any(const std::vector<FigureBox> &figs, int x0, int y0, int x1, int y1)
{
    for (auto &f : figs) {
        int iw = std::min(x1, f.x1) - std::max(x0, f.x0), ih = std::min(y1, f.y1) - std::max(y0, f.y0);
        if (iw > 0 && ih > 0)
            return true;
    }
    return false;
}

int scale_for_height(double want_h, double fig_h)
{
    // s = 2^(-i/8) with fig_h s = want_h.
    return (int)lround(-8.0 * log2(want_h / fig_h));
}

// A picture of 0..3 figures and 0..3 other objects; the figures' boxes.
std::vector<FigureBox> make_picture(Renderer &rd, Rng &r, uint64_t seq, int nfig, int nobj, double fig_h320,
                                    std::vector<FigureBox> *objects)
{
    std::string script = "\n";
    static const char *kinds[] = {"box", "disc", "square"};
    for (int k = 0; k < nobj; k++) {
        const double size = r.uni() < 0.5 ? fig_h320 * 2 / kFH : 0.06 + 0.3 * r.uni();
        const int sz = std::clamp((int)(size * 10000), 200, 9000);
        const int x = r.range(800, 9200), y = r.range(sz / 2 + 200, 9800 - sz / 2);
        char line[128];
        snprintf(line, sizeof line, "object %s %d hold 0 %d %d\n", kinds[r.next() % 3], sz, x, y);
        script += line;
        if (objects) {
            int hh = (int)(sz * kH / 10000.0);
            int cx = (int)(x * kW / 10000.0), cy = (int)(y * kH / 10000.0);
            objects->push_back({cx - hh / 2, cy - hh / 2, cx + hh / 2, cy + hh / 2});
        }
    }
    rd.render(script, 0.55 + 1.05 * r.uni(), (uint32_t)r.range(1, 4), seq);
    std::vector<FigureBox> figs;
    for (int k = 0; k < nfig; k++) {
        const int H = (int)lround(2 * fig_h320 * (0.96 + 0.08 * r.uni()));
        if (H + 12 > (int)kFH)
            break;
        for (int tries = 0; tries < 20; tries++) {
            const int cx = r.range(H / 4 + 4, kFW - H / 4 - 4);
            const int foot = r.range(H + 6, kFH - 6);
            FigureBox fb{(cx - H / 5) / 2, (foot - H) / 2, (cx + H / 5) / 2, foot / 2};
            if (overlaps_any(figs, fb.x0 - 6, fb.y0, fb.x1 + 6, fb.y1))
                continue;
            rd.figure(cx, foot, H, r.uni(), r);
            figs.push_back(fb);
            break;
        }
    }
    return figs;
}

// ---- boosting ----

struct Tree {
    std::vector<uint16_t> fid, thr;
    std::vector<int16_t> hs;
};

struct Trainer {
    const ModelSpec &m;
    uint32_t nf;
    size_t n = 0;
    std::vector<uint8_t> q; // feature-major bins
    std::vector<int8_t> y;
    std::vector<uint32_t> range; // per channel
    std::vector<double> w;
    explicit Trainer(const ModelSpec &ms) : m(ms), nf(CHNS_COUNT * ms.mw * ms.mh) {}

    void load(const Samples &s)
    {
        n = s.count();
        y = s.label;
        range.assign(CHNS_COUNT, 1);
        const uint32_t cells = m.mw * m.mh;
        for (uint32_t c = 0; c < CHNS_COUNT; c++) {
            std::vector<uint16_t> v;
            for (size_t i = 0; i < n; i += 7)
                for (uint32_t k = 0; k < cells; k += 5)
                    v.push_back(s.raw[i * nf + c * cells + k]);
            std::sort(v.begin(), v.end());
            range[c] = std::max<uint32_t>(8, v.empty() ? 8 : v[v.size() * 995 / 1000]);
        }
        q.assign((size_t)nf * n, 0);
        for (size_t i = 0; i < n; i++)
            for (uint32_t f = 0; f < nf; f++) {
                const uint32_t r = range[f / cells];
                q[(size_t)f * n + i] = (uint8_t)std::min<uint32_t>(255, (uint32_t)s.raw[i * nf + f] * 256 / r);
            }
    }

    uint16_t threshold(uint32_t f, int bin) const
    {
        const uint32_t r = range[f / (m.mw * m.mh)];
        const uint32_t t = ((uint32_t)(bin + 1) * r + 255) / 256 - 1;
        return (uint16_t)std::min<uint32_t>(t, 65535);
    }

    // Best split of the samples `idx` over a random share of the features.
    void split(const std::vector<uint32_t> &idx, Rng &r, uint32_t *best_f, int *best_b) const
    {
        double best = 1e300;
        *best_f = 0;
        *best_b = 255;
        double wp = 0, wn = 0;
        for (uint32_t i : idx)
            (y[i] > 0 ? wp : wn) += w[i];
        const uint32_t tries = nf / 16;
        double hp[256], hn[256];
        for (uint32_t t = 0; t < tries; t++) {
            const uint32_t f = r.next() % nf;
            memset(hp, 0, sizeof hp);
            memset(hn, 0, sizeof hn);
            const uint8_t *col = q.data() + (size_t)f * n;
            for (uint32_t i : idx)
                (y[i] > 0 ? hp : hn)[col[i]] += w[i];
            double lp = 0, ln = 0;
            for (int b = 0; b < 255; b++) {
                lp += hp[b];
                ln += hn[b];
                const double e = std::min(lp, ln) + std::min(wp - lp, wn - ln);
                if (e < best) {
                    best = e;
                    *best_f = f;
                    *best_b = b;
                }
            }
        }
    }

    Tree tree(Rng &r)
    {
        const int nn = (1 << m.depth) - 1;
        Tree t;
        t.fid.assign(nn, 0);
        t.thr.assign(nn, 65535);
        t.hs.assign(nn + 1, 0);
        std::vector<std::vector<uint32_t>> at(2 * nn + 1);
        at[0].resize(n);
        for (size_t i = 0; i < n; i++)
            at[0][i] = (uint32_t)i;
        for (int k = 0; k < nn; k++) {
            uint32_t f;
            int b;
            if (at[k].size() < 4) {
                f = 0;
                b = 255; // everything left
                t.thr[k] = 65535;
            } else {
                split(at[k], r, &f, &b);
                t.thr[k] = b >= 255 ? 65535 : threshold(f, b);
            }
            t.fid[k] = (uint16_t)f;
            const uint8_t *col = q.data() + (size_t)f * n;
            for (uint32_t i : at[k])
                at[(b < 255 && col[i] > b) ? 2 * k + 2 : 2 * k + 1].push_back(i);
        }
        for (int l = 0; l <= nn; l++) {
            double wp = 1e-6, wn = 1e-6;
            for (uint32_t i : at[nn + l])
                (y[i] > 0 ? wp : wn) += w[i];
            const double h = std::clamp(0.5 * log(wp / wn), -0.49, 0.49);
            t.hs[l] = (int16_t)lround(h * 65536.0);
            // Boost on the stored leaf, so training sees what the detector adds.
            const double hq = t.hs[l] / 65536.0;
            for (uint32_t i : at[nn + l])
                w[i] *= exp(-y[i] * hq);
        }
        return t;
    }

    std::vector<Tree> train(uint64_t seed)
    {
        double sp = 0, sn = 0;
        for (auto v : y)
            (v > 0 ? sp : sn) += 1;
        w.assign(n, 0);
        for (size_t i = 0; i < n; i++)
            w[i] = y[i] > 0 ? 0.5 / sp : 0.5 / sn;
        Rng r(seed);
        std::vector<Tree> out;
        for (uint32_t k = 0; k < m.trees; k++) {
            out.push_back(tree(r));
            double s = 0;
            for (double v : w)
                s += v;
            for (double &v : w)
                v /= s;
        }
        return out;
    }
};

// Trees flattened into a model descriptor (the arrays live in `store`).
struct Flat {
    std::vector<uint16_t> fids, thrs;
    std::vector<int16_t> hs;
    AcfModel model{};
};

void flatten(const ModelSpec &m, const std::vector<Tree> &trees, Flat *fl)
{
    fl->fids.clear();
    fl->thrs.clear();
    fl->hs.clear();
    for (auto &t : trees) {
        fl->fids.insert(fl->fids.end(), t.fid.begin(), t.fid.end());
        fl->thrs.insert(fl->thrs.end(), t.thr.begin(), t.thr.end());
        fl->hs.insert(fl->hs.end(), t.hs.begin(), t.hs.end());
    }
    fl->model = AcfModel{};
    fl->model.model_w = fl->model.model_pad_w = m.mw;
    fl->model.model_h = fl->model.model_pad_h = m.mh;
    fl->model.n_channels = CHNS_COUNT;
    fl->model.tree_depth = (uint8_t)m.depth;
    fl->model.n_nodes = (uint8_t)((1 << m.depth) - 1);
    fl->model.n_trees = (uint32_t)trees.size();
    fl->model.fids = fl->fids.data();
    fl->model.thrs = fl->thrs.data();
    fl->model.hs = fl->hs.data();
    fl->model.flag = 1;
}

// ---- sample collection ----

struct Collector {
    Renderer rd;
    Samples s[4];
    ChnsPyramid day, nite;
    Collector()
    {
        for (auto &x : s)
            x.nf = 0;
        ChnsConfig c = chns_person_config();
        chns_pyramid_setup(&day, &c, kW, kH);
        chns_pyramid_setup(&nite, &c, kW, kH);
        chns_pyramid_init(&day);
        chns_pyramid_init(&nite);
    }
    ~Collector()
    {
        chns_pyramid_free(&day);
        chns_pyramid_free(&nite);
    }

    void random_negatives(int mi, ChnsPyramid &p, int scale, const std::vector<FigureBox> &figs, int count, Rng &r)
    {
        const ModelSpec &m = kSpecs[mi];
        const ChnsScale &sc = p.scales[scale];
        for (int k = 0, tries = 0; k < count && tries < 4 * count; tries++) {
            const int cx = r.range(0, std::max(0, (int)p.out_w - (int)m.mw));
            const int cy = r.range(0, std::max(0, (int)p.out_h - (int)m.mh));
            // Back to detection-image pixels to stay clear of the figures.
            const double fx = (double)kW / sc.w, fy = (double)kH / sc.h;
            const int x0 = (int)(2 * cx * fx), y0 = (int)(2 * cy * fy);
            const int x1 = (int)(2 * (cx + m.mw) * fx), y1 = (int)(2 * (cy + m.mh) * fy);
            if (overlaps_any(figs, x0, y0, x1, y1))
                continue;
            if (take_window(&s[mi], m, p, cx, cy, -1))
                k++;
        }
    }

    // One training picture: figures of one size, positives at the scale
    // that brings them to the model's size, negatives around them.
    void picture(uint64_t seq, Rng &r)
    {
        const int i_fb = r.range(0, 12);
        const double fig_h = 48.0 * pow(2.0, i_fb / 8.0);
        std::vector<FigureBox> objs;
        std::vector<FigureBox> figs = make_picture(rd, r, seq, r.range(2, 3), r.range(0, 2), fig_h, &objs);
        for (int night = 0; night < 2; night++) {
            Planes pl;
            rd.planes(&pl, night != 0);
            ChnsPyramid &p = night ? nite : day;
            chns_set_image(&p, pl.y.data(), pl.u.data(), pl.v.data());
            for (int mi = 0; mi < 4; mi++) {
                const ModelSpec &m = kSpecs[mi];
                if (m.night != (night != 0))
                    continue;
                const int si = scale_for_height(model_figure_height(m), fig_h);
                if (si < 0 || si >= p.n_scales)
                    continue;
                if (chns_pyramid_scale(si, &p) != 0)
                    continue;
                for (auto &f : figs) {
                    int cx, cy;
                    window_cell(m, p.scales[si], f, &cx, &cy);
                    take_window(&s[mi], m, p, cx, cy, 1);
                    // Cut and shifted figures.
                    const int dx = (r.next() & 1 ? 1 : -1) * r.range((int)m.mw / 2, (int)m.mw);
                    const int dy = (r.next() & 1 ? 1 : -1) * r.range((int)m.mh / 3, (int)m.mh / 2);
                    if (r.next() & 1)
                        take_window(&s[mi], m, p, cx + dx, cy, -1);
                    else
                        take_window(&s[mi], m, p, cx, cy + dy, -1);
                }
                // Objects of the figure's size at the same scale.
                for (auto &o : objs) {
                    const ChnsScale &sc = p.scales[si];
                    const int cx = (int)lround(((o.x0 + o.x1) * 0.5 * sc.w / kW - m.mw) / 2.0);
                    const int cy = (int)lround(((o.y0 + o.y1) * 0.5 * sc.h / kH - m.mh) / 2.0);
                    take_window(&s[mi], m, p, cx, cy, -1);
                }
                random_negatives(mi, p, si, figs, 4, r);
                // The same figures far too big or too small for the window.
                const int wrong = si + (r.next() & 1 ? 5 : -5);
                if (wrong >= 0 && wrong < p.n_scales && chns_pyramid_scale(wrong, &p) == 0)
                    for (auto &f : figs) {
                        int cx, cy;
                        window_cell(m, p.scales[wrong], f, &cx, &cy);
                        take_window(&s[mi], m, p, cx, cy, -1);
                    }
            }
        }
    }

    // A picture without figures: street, boxes, discs and squares.
    void background(uint64_t seq, Rng &r)
    {
        std::vector<FigureBox> none;
        const double fig_h = 48.0 * pow(2.0, r.range(0, 12) / 8.0);
        make_picture(rd, r, seq, 0, r.range(0, 3), fig_h, nullptr);
        for (int night = 0; night < 2; night++) {
            Planes pl;
            rd.planes(&pl, night != 0);
            ChnsPyramid &p = night ? nite : day;
            chns_set_image(&p, pl.y.data(), pl.u.data(), pl.v.data());
            for (int mi = 0; mi < 4; mi++) {
                const ModelSpec &m = kSpecs[mi];
                if (m.night != (night != 0))
                    continue;
                for (int k = 0; k < 2; k++) {
                    const int si = r.range(0, p.n_scales - 1);
                    if (chns_pyramid_scale(si, &p) == 0)
                        random_negatives(mi, p, si, none, 6, r);
                }
            }
        }
    }

    // Hard negatives: every window of figure-free pictures that the first
    // round's model scores above zero, the best few per picture and scale.
    void mine(int mi, const AcfModel &model, uint64_t seq0, int pictures, Rng &r)
    {
        const ModelSpec &m = kSpecs[mi];
        std::vector<uint32_t> fmap(ACF_FEATURE_MAP);
        size_t added = 0;
        for (int k = 0; k < pictures; k++) {
            const double fig_h = 48.0 * pow(2.0, r.range(0, 12) / 8.0);
            make_picture(rd, r, seq0 + k, 0, r.range(1, 3), fig_h, nullptr);
            Planes pl;
            rd.planes(&pl, m.night);
            ChnsPyramid &p = m.night ? nite : day;
            chns_set_image(&p, pl.y.data(), pl.u.data(), pl.v.data());
            for (int si = 0; si < p.n_scales; si += 2) {
                if (chns_pyramid_scale(si, &p) != 0 || p.out_w < m.mw || p.out_h < m.mh)
                    continue;
                for (uint32_t c = 0; c < CHNS_COUNT; c++)
                    for (uint32_t y = 0; y < m.mh; y++)
                        for (uint32_t x = 0; x < m.mw; x++)
                            fmap[c * m.mh * m.mw + y * m.mw + x] = c * p.out_w * p.out_h + y * p.out_w + x;
                std::vector<std::pair<int32_t, uint32_t>> hits;
                for (uint32_t cy = 0; cy + m.mh <= p.out_h; cy++)
                    for (uint32_t cx = 0; cx + m.mw <= p.out_w; cx++) {
                        // The detector's soft cascade: most windows go after a few trees.
                        const uint16_t *win = p.out + (size_t)cy * p.out_w + cx;
                        int32_t sc = 0;
                        for (uint32_t t = 0; t < model.n_trees && sc > -65536; t++)
                            sc += acf_tree_leaf(&model, t, win, fmap.data());
                        if (sc > 0)
                            hits.push_back({sc, cy << 16 | cx});
                    }
                std::sort(hits.begin(), hits.end(), [](auto &a, auto &b) {
                    return a.first != b.first ? a.first > b.first : a.second < b.second;
                });
                for (size_t h = 0; h < hits.size() && h < 3; h++)
                    added += take_window(&s[mi], m, p, (int)(hits[h].second & 0xFFFF), (int)(hits[h].second >> 16), -1);
            }
        }
        fprintf(stderr, "%s: %zu hard negatives\n", m.name, added);
    }
};

void write_array(FILE *fp, const char *type, const std::string &name, const int32_t *v, size_t n)
{
    fprintf(fp, "const %s %s[%zu] = {", type, name.c_str(), std::max<size_t>(n, 1));
    for (size_t i = 0; i < n; i++)
        fprintf(fp, "%s%d", i == 0 ? "\n    " : i % 16 ? ", " : ",\n    ", v[i]);
    fprintf(fp, "%s};\n", n ? "\n" : "0");
}

int train(const char *out)
{
    Collector col;
    Rng r(20261227);
    const int kPictures = 550, kBackgrounds = 200;
    for (int k = 0; k < kPictures; k++)
        col.picture((uint64_t)k, r);
    for (int k = 0; k < kBackgrounds; k++)
        col.background((uint64_t)(100000 + k), r);
    fprintf(stderr, "samples collected: %.1f s\n", (double)clock() / CLOCKS_PER_SEC);
    FILE *fp = fopen(out, "w");
    if (!fp)
        return 1;
    fprintf(fp, "// Generated by orva-pdtrain (tools/orva_pdtrain.cpp); do not edit.\n");
    for (int mi = 0; mi < 4; mi++) {
        const ModelSpec &m = kSpecs[mi];
        std::vector<Tree> trees;
        Flat fl;
        for (int round = 0; round < 2; round++) {
            Trainer t(m);
            t.load(col.s[mi]);
            size_t pos = 0;
            for (auto v : col.s[mi].label)
                pos += v > 0;
            fprintf(stderr, "%s round %d: %zu positives, %zu negatives\n", m.name, round, pos,
                    col.s[mi].count() - pos);
            trees = t.train(1000 + mi * 10 + round);
            flatten(m, trees, &fl);
            fprintf(stderr, "%s round %d trained: %.1f s\n", m.name, round, (double)clock() / CLOCKS_PER_SEC);
            if (round == 0)
                col.mine(mi, fl.model, 200000 + (uint64_t)mi * 1000, 80, r);
        }
        fprintf(fp, "const uint32_t %s_trees = %zu;\n", m.name, trees.size());
        std::vector<int32_t> v(fl.fids.begin(), fl.fids.end());
        write_array(fp, "uint16_t", std::string(m.name) + "_fids", v.data(), v.size());
        v.assign(fl.thrs.begin(), fl.thrs.end());
        write_array(fp, "uint16_t", std::string(m.name) + "_thrs", v.data(), v.size());
        v.assign(fl.hs.begin(), fl.hs.end());
        write_array(fp, "int16_t", std::string(m.name) + "_hs", v.data(), v.size());
    }
    return fclose(fp) == 0 ? 0 : 1;
}

// ---- held-out measurement with the detector as the node runs it ----

int evaluate()
{
    Renderer rd;
    Rng r(77001);
    for (int night = 0; night < 2; night++) {
        AcfDetect d;
        ChnsConfig c = chns_person_config();
        acf_detect_create(&d, &c, kW, kH);
        acf_detect_set_person_models(&d, night ? 5 : 4, night ? 11 : 10, night ? 0.0f : -1.0f);
        if (acf_detect_init(&d) != 0)
            return 1;
        int hits = 0, figures = 0, false_alarms = 0;
        const int kPictures = 120;
        for (int k = 0; k < kPictures; k++) {
            const double fig_h = 48.0 * pow(2.0, r.range(0, 12) / 8.0);
            std::vector<FigureBox> figs =
                make_picture(rd, r, 500000 + (uint64_t)k, k % 3 == 2 ? 0 : 1, r.range(0, 3), fig_h, nullptr);
            Planes pl;
            rd.planes(&pl, night != 0);
            acf_detect_set_image(&d, pl.y.data(), pl.u.data(), pl.v.data());
            d.merged_count = 0;
            acf_detect(&d);
            std::vector<bool> found(figs.size(), false);
            for (uint32_t b = 0; b < d.merged_count; b++) {
                const AcfBox &bx = d.merged[b];
                bool match = false;
                for (size_t f = 0; f < figs.size(); f++) {
                    const FigureBox &fg = figs[f];
                    const int iw = std::min<int>(bx.x1, fg.x1) - std::max<int>(bx.x0, fg.x0);
                    const int ih = std::min<int>(bx.y1, fg.y1) - std::max<int>(bx.y0, fg.y0);
                    const int fa = (fg.x1 - fg.x0) * (fg.y1 - fg.y0);
                    // A hit covers most of the figure (or, for an upper-body
                    // box, its upper part) and is not far larger than it.
                    const int ba = (bx.x1 - bx.x0) * (bx.y1 - bx.y0);
                    if (iw > 0 && ih > 0 && iw * ih * 10 >= fa * (bx.detector ? 3 : 5) && ba <= 8 * fa) {
                        match = true;
                        found[f] = true;
                    }
                }
                if (!match)
                    false_alarms++;
            }
            figures += (int)figs.size();
            hits += (int)std::count(found.begin(), found.end(), true);
        }
        printf("eval %s hits %d of %d rate %.3f false %d in %d pictures\n", night ? "night" : "day", hits, figures,
               figures ? (double)hits / figures : 0.0, false_alarms, kPictures);
        acf_detect_free(&d);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--eval") == 0)
        return evaluate();
    if (argc == 2 && argv[1][0] != '-')
        return train(argv[1]);
    fprintf(stderr, "usage: orva-pdtrain OUT.inc | orva-pdtrain --eval\n");
    return 2;
}
