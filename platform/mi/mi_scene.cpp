// The simulated sensor's picture: a textured street scene with moving
// objects and a clock, exposed according to the ISP's exposure, with sensor
// noise that grows with the gain. Or the pictures of a video file.
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <cmath>

#include "platform/mem_owner.h"
#include "platform/mi/mi_internal.h"
#include "platform/mi/mi_script.h"
#include "platform/orva_time.h"

namespace mi {

// Pictures are built in cached layers. scene_render makes the base planes once per frame size,
// maps them through the lookup tables into a background, adds noise row by row and then draws
// either a scene script or the moving objects and clock. The background is rebuilt only when the
// exposure step, image settings or gray mode change, the noise table only when its amplitude
// changes. Rendering updates these caches and the random state without a lock. The second half
// reads Y4M or raw 4:2:0 files one picture at a time into the same kind of frame, starting again
// at the end.
struct Scene {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> base_y, base_uv;   // a proper exposure, neutral settings
    std::vector<uint8_t> bg_y, bg_uv;       // with exposure and settings applied
    // Cleared whenever the base planes change, which forces a rebuild even if exposure and
    // settings are the same as before.
    bool bg_valid = false;
    // The exposure in 1/64 stops: 0 is an exposure of 1.0, 64 is twice that, -64 is half.
    int bg_exp_step = 0;
    mi_isp_image_attr_t bg_image{};
    bool bg_gray = false;
    uint8_t ylut[256] = {};
    uint8_t clut[256] = {};
    // Signed offsets stored as bytes, so -1 is held as 255.
    std::vector<uint8_t> noise;
    uint32_t noise_amp = 0;
    // Must never become 0: xorshift would then return 0 for ever.
    uint64_t rng = 0x9e3779b97f4a7c15ull;
};

namespace {

// Resizes one of the scene's planes and keeps its range in the buffer
// accounting (a reallocation moves it).
void plane_resize(std::vector<uint8_t> &v, size_t n)
{
    // Address and size are taken before the resize, since a reallocation leaves no other trace of
    // the range that was registered.
    const uint8_t *old = v.empty() ? nullptr : v.data();
    const size_t old_n = v.size();
    v.resize(n);
    const uint8_t *now = v.empty() ? nullptr : v.data();
    if (now == old && n == old_n)
        return;
    if (old && old != now)
        mem_owner_remove(old);
    if (now)
        mem_owner_add(MEM_OWNER_CHIP_SENSOR, now, v.size());
}

// Must run while the vector still owns its memory, because the accounting is keyed by the address.
void plane_forget(const std::vector<uint8_t> &v)
{
    if (!v.empty())
        mem_owner_remove(v.data());
}

uint64_t xorshift(uint64_t *s)
{
    uint64_t x = *s;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    *s = x;
    return x;
}

// Depends on the coordinates alone, so texture and lit windows stay the same from picture to
// picture. The unsigned arithmetic wraps by design.
uint32_t hash2(uint32_t x, uint32_t y)
{
    uint32_t h = x * 374761393u + y * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

// The defaults are the video range of luma; chroma callers pass 240 as the upper limit.
uint8_t clamp8(int v, int lo = 16, int hi = 235)
{
    return (uint8_t)std::clamp(v, lo, hi);
}

// Luma and chroma of the scene at a normalised point (u, v in 0..1).
void scene_point(double u, double v, uint32_t px, uint32_t py, int *yy, int *cu, int *cv)
{
    int y, a = 128, b = 128;
    if (v < 0.38) {
        // Sky: brighter towards the horizon, a little blue.
        y = 150 + (int)(40 * v / 0.38);
        a = 146;
        b = 116;
    } else if (v < 0.62) {
        // A row of buildings with lit and unlit windows.
        int bld = (int)(u * 7);
        // bu and bv are the position inside one building, 0 to 1. For example u = 0.5 gives u * 7
        // = 3.5, so building 3 at bu = 0.5.
        double bu = u * 7 - bld, bv = (v - 0.38) / 0.24;
        // A grid of six rows and five columns; the fmod limits leave strips of wall between
        // windows, and the bu limits leave a margin at both sides.
        bool window = bu > 0.15 && bu < 0.85 && fmod(bv * 6, 1.0) > 0.35 && fmod(bu * 5, 1.0) > 0.3;
        y = 85 + 18 * (bld % 3);
        a = 124 + 4 * (bld % 2);
        b = 132 - 3 * (bld % 3);
        if (window) {
            // The hash is taken per window, not per pixel, so a window is lit as a whole. Columns
            // run from 0 to 4, so adding 17 per building keeps neighbours from sharing a pattern.
            // A remainder of 0 out of 3 lights it.
            bool lit = hash2((uint32_t)(bu * 5) + 17u * (uint32_t)bld, (uint32_t)(bv * 6)) % 3 == 0;
            y = lit ? 205 : 55;
            a = lit ? 112 : 128;
            b = lit ? 150 : 128;
        }
    } else {
        // Paved ground in perspective tiles, slightly green.
        double depth = (v - 0.62) / 0.38 + 0.05;
        double tu = (u - 0.5) / depth * 3.0, tv = 2.0 / depth;
        // floor is needed because tu is negative left of the centre; a plain cast would round
        // towards zero and make the tile there twice as wide.
        bool dark = ((int)floor(tu) + (int)floor(tv)) & 1;
        y = dark ? 92 : 138;
        a = 118;
        b = 124;
    }
    // Fine texture, the same in every picture.
    y += (int)(hash2(px, py) % 17) - 8;
    *yy = y;
    *cu = a;
    *cv = b;
}

void build_base(Scene *s, uint32_t w, uint32_t h)
{
    s->w = w;
    s->h = h;
    plane_resize(s->base_y, (size_t)w * h);
    plane_resize(s->base_uv, (size_t)w * h / 2);
    uint64_t sum = 0;
    for (uint32_t j = 0; j < h; j++) {
        for (uint32_t i = 0; i < w; i++) {
            int y, a, b;
            // Sampling at pixel centres keeps u and v strictly between 0 and 1, so the building
            // index stays within 0 to 6.
            scene_point((i + 0.5) / w, (j + 0.5) / h, i, j, &y, &a, &b);
            s->base_y[(size_t)j * w + i] = clamp8(y);
            sum += (uint32_t)clamp8(y);
            // NV12 has one U,V pair per 2 x 2 block, taken here from its top-left pixel: pixel (4,
            // 6) writes U at 3 * w + 4 and V in the next byte.
            if (!(i & 1) && !(j & 1)) {
                size_t c = (size_t)(j / 2) * w + i;
                s->base_uv[c] = clamp8(a, 16, 240);
                s->base_uv[c + 1] = clamp8(b, 16, 240);
            }
        }
    }
    // Centre the picture's mean on a proper exposure's 118.
    int shift = 118 - (int)(sum / ((uint64_t)w * h));
    // A mean of 130 gives a shift of -12. The second clamp can leave the final mean slightly off
    // 118.
    for (auto &p : s->base_y)
        p = clamp8(p + shift);
    s->bg_valid = false;
}

void build_luts(Scene *s, double exposure, const mi_isp_image_attr_t &im, bool gray)
{
    // 50 is the neutral value of all three settings: contrast 1.0, brightness offset 0, saturation
    // 1.0. A brightness of 60 adds 12.
    double contrast = im.contrast / 50.0;
    double bright = (im.brightness - 50.0) * 1.2;
    double sat = im.saturation / 50.0 * std::min(1.0, exposure);   // colour fades in the dark
    for (int v = 0; v < 256; v++) {
        // Exposure scales around black (16), contrast around the target mean (118). With exposure
        // 0.5, contrast 75 and neutral brightness, 118 becomes 67, then 41.5, and is stored as 42.
        double y = 16 + (v - 16) * exposure;
        y = (y - 118) * contrast + 118 + bright;
        s->ylut[v] = clamp8((int)lround(y));
        // Chroma scales around neutral 128, so 146 at a saturation of 0.5 becomes 137; gray mode
        // maps every value to 128.
        s->clut[v] = gray ? 128 : clamp8((int)lround(128 + (v - 128) * sat), 16, 240);
    }
}

void build_noise(Scene *s, uint32_t amp)
{
    // At least two rows long, so scene_render has a choice of starting points for a full row of
    // noise.
    size_t n = std::max<size_t>(65536, (size_t)s->w * 2);
    plane_resize(s->noise, n);
    // A fixed seed: the same amplitude and length give the same table.
    uint64_t r = 0x2545f4914f6cdd1dull;
    // An amplitude of 3 draws 0 to 6 and subtracts 3, giving -3 to 3.
    for (auto &v : s->noise)
        v = amp ? (uint8_t)(int8_t)((int)(xorshift(&r) % (2 * amp + 1)) - (int)amp) : 0;
    s->noise_amp = amp;
}

void fill_rect(Frame *f, int x0, int y0, int x1, int y1, uint8_t y, uint8_t u, uint8_t v)
{
    // The start is rounded down to even so that luma and chroma begin on the same 2 x 2 block,
    // while the chroma end is rounded up. x from 5 to 9 fills luma 4 to 8 and chroma pairs 2 to 4.
    x0 = std::max(0, x0) & ~1;
    y0 = std::max(0, y0) & ~1;
    x1 = std::min<int>((int)f->w, x1);
    y1 = std::min<int>((int)f->h, y1);
    // Also guards the memset below, whose length would become huge if a negative width were cast
    // to size_t.
    if (x0 >= x1 || y0 >= y1)
        return;
    for (int j = y0; j < y1; j++)
        memset(f->y() + (size_t)j * f->w + x0, y, (size_t)(x1 - x0));
    for (int j = y0 / 2; j < (y1 + 1) / 2; j++) {
        uint8_t *r = f->uv() + (size_t)j * f->w;
        for (int i = x0 / 2; i < (x1 + 1) / 2; i++) {
            r[2 * i] = u;
            r[2 * i + 1] = v;
        }
    }
}

void fill_disc(Frame *f, int cx, int cy, int rad, uint8_t y, uint8_t u, uint8_t v)
{
    for (int j = std::max(0, cy - rad); j < std::min<int>((int)f->h, cy + rad); j++) {
        int dy = j - cy;
        // Half the width of the circle on this row. dy stays within -rad to rad - 1, so the root
        // is never taken of a negative number.
        int dx = (int)sqrt((double)(rad * rad - dy * dy));
        int x0 = std::max(0, cx - dx), x1 = std::min<int>((int)f->w, cx + dx);
        if (x0 >= x1)
            continue;
        memset(f->y() + (size_t)j * f->w + x0, y, (size_t)(x1 - x0));
        // Each chroma row serves two luma rows, so it is written on the even one only.
        if (!(j & 1)) {
            uint8_t *r = f->uv() + (size_t)(j / 2) * f->w;
            for (int i = x0 / 2; i < x1 / 2; i++) {
                r[2 * i] = u;
                r[2 * i + 1] = v;
            }
        }
    }
}

// 5 x 7 glyphs of the clock's characters, one byte a row (low 5 bits).
const uint8_t kGlyphs[13][7] = {
    {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}, // 0
    {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}, // 1
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}, // 2
    {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}, // 3
    {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}, // 4
    {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}, // 5
    {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}, // 6
    {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}, // 7
    {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}, // 8
    {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}, // 9
    {0x00, 0x0c, 0x0c, 0x00, 0x0c, 0x0c, 0x00}, // :
    {0x0a, 0x0a, 0x1f, 0x0a, 0x1f, 0x0a, 0x0a}, // #
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, // blank
};

int glyph_index(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c == ':')
        return 10;
    if (c == '#')
        return 11;
    // Anything else, such as the space before the picture number, is drawn blank.
    return 12;
}

void draw_text(Frame *f, int x, int y, int scale, const char *text, uint8_t fg, uint8_t bg)
{
    int n = (int)strlen(text);
    // Each character takes 6 x scale pixels, five for the glyph and one as a gap. The box also
    // sets the chroma to neutral, so drawing the glyphs only has to touch luma.
    fill_rect(f, x - scale, y - scale, x + n * 6 * scale + scale, y + 8 * scale, bg, 128, 128);
    for (int k = 0; k < n; k++) {
        const uint8_t *g = kGlyphs[glyph_index(text[k])];
        for (int r = 0; r < 7; r++)
            for (int c = 0; c < 5; c++)
                if (g[r] & (0x10 >> c)) {
                    // Bit 4 is the leftmost column: a row byte of 0x11 lights columns 0 and 4.
                    int px = x + (k * 6 + c) * scale, py = y + r * scale;
                    // Rows are clipped one by one, but a dot that would cross the left or right
                    // edge is left out entirely.
                    for (int j = py; j < py + scale && j < (int)f->h; j++)
                        if (j >= 0 && px >= 0 && px + scale <= (int)f->w)
                            memset(f->y() + (size_t)j * f->w + px, fg, (size_t)scale);
                }
    }
}

} // namespace

// The size starts at 0 x 0, so the first render builds all planes.
Scene *scene_create()
{
    return new Scene;
}

void scene_destroy(Scene *s)
{
    if (!s)
        return;
    // The planes leave the accounting before delete frees their memory; null is accepted above.
    for (const auto *v : {&s->base_y, &s->base_uv, &s->bg_y, &s->bg_uv, &s->noise})
        plane_forget(*v);
    delete s;
}

uint32_t scene_render(Scene *s, const SceneParams &p, uint64_t seq, Frame *f)
{
    if (s->w != f->w || s->h != f->h)
        build_base(s, f->w, f->h);
    // Rebuild the exposed background only when the exposure moves by a
    // visible step (1/64 of a stop) or a setting changes.
    double e = std::clamp(p.exposure, 1.0 / 4096, 16.0);
    // An exposure of 2.0 gives step 64, and 1.01 rounds to step 1.
    int step = (int)lround(log2(e) * 64);
    if (!s->bg_valid || step != s->bg_exp_step || memcmp(&p.image, &s->bg_image, sizeof p.image) != 0 ||
        p.gray != s->bg_gray) {
        // Uses the rounded step and not the raw exposure, so the picture depends only on the
        // values compared above.
        build_luts(s, exp2(step / 64.0), p.image, p.gray);
        plane_resize(s->bg_y, s->base_y.size());
        plane_resize(s->bg_uv, s->base_uv.size());
        for (size_t i = 0; i < s->base_y.size(); i++)
            s->bg_y[i] = s->ylut[s->base_y[i]];
        for (size_t i = 0; i < s->base_uv.size(); i++)
            s->bg_uv[i] = s->clut[s->base_uv[i]];
        s->bg_valid = true;
        s->bg_exp_step = step;
        s->bg_image = p.image;
        s->bg_gray = p.gray;
    }
    // The tables keep luma within 16 to 235, so noise of up to 15 gives 1 to 250 and the byte
    // addition below cannot wrap round.
    uint32_t amp = std::min<uint32_t>(p.noise, 15);
    if (s->noise.empty() || amp != s->noise_amp)
        build_noise(s, amp);

    // Background with fresh sensor noise in every picture.
    const uint32_t w = f->w, h = f->h;
    // A start below span leaves a full row of w bytes before the end of the table.
    size_t span = s->noise.size() - w;
    for (uint32_t j = 0; j < h; j++) {
        const uint8_t *b = s->bg_y.data() + (size_t)j * w;
        // Each row begins at a random place, which makes a fixed table look fresh in every
        // picture. The byte sum below treats 255 as -1.
        const uint8_t *n = s->noise.data() + xorshift(&s->rng) % span;
        uint8_t *d = f->y() + (size_t)j * w;
        for (uint32_t i = 0; i < w; i++)
            d[i] = (uint8_t)(b[i] + n[i]);
    }
    // Chroma gets no noise.
    memcpy(f->uv(), s->bg_uv.data(), s->bg_uv.size());

    // A test's scene script replaces the moving objects and the clock.
    if (scene_script_draw(f, s->ylut, s->clut, amp))
        return mean_luma(*f);

    // Moving objects; their paths depend on the picture's time only.
    double t = p.t_s;
    int H = (int)h, W = (int)w;
    // Object colours go through the same tables as the background, so they darken, fade and turn
    // gray with it. The clamp keeps the index inside the table.
    auto Y = [&](int v) { return s->ylut[std::clamp(v, 0, 255)]; };
    auto C = [&](int v) { return s->clut[std::clamp(v, 0, 255)]; };
    fill_disc(f, (int)(W * (0.5 + 0.4 * sin(t * 0.7))), (int)(H * 0.22), H / 12, Y(200), C(90), C(170));
    {
        // A triangle wave: 0 to 1 and back, so 1.5 folds to 0.5 and the box turns round at the
        // edges. The differing rates keep x and y out of step.
        double bx = fmod(t * 0.23, 2.0), by = fmod(t * 0.31, 2.0);
        bx = bx > 1 ? 2 - bx : bx;
        by = by > 1 ? 2 - by : by;
        int rw = W / 8, rh = H / 7;
        // Scaling by the frame minus the box keeps it entirely inside the picture.
        int x0 = (int)(bx * (W - rw)), y0 = (int)(by * (H - rh));
        fill_rect(f, x0, y0, x0 + rw, y0 + rh, Y(60), C(170), C(110));
        fill_rect(f, x0 + rw / 4, y0 + rh / 4, x0 + rw * 3 / 4, y0 + rh * 3 / 4, Y(170), C(150), C(100));
    }
    {
        double px = fmod(t * 0.12, 2.0);
        px = px > 1 ? 2 - px : px;
        int pw = W / 24, ph = H / 4;
        int x0 = (int)(W * 0.05 + px * W * 0.85), y0 = (int)(H * 0.70);
        fill_disc(f, x0 + pw / 2, y0 - pw / 2, pw / 2 + 1, Y(150), C(120), C(150));
        fill_rect(f, x0, y0, x0 + pw, y0 + ph, Y(80), C(110), C(190));
    }
    {
        double a = t * 1.3;
        int cx = (int)(W * 0.75 + cos(a) * W * 0.08), cy = (int)(H * 0.5 + sin(a) * H * 0.08);
        int r = H / 30 + 1;
        fill_rect(f, cx - r, cy - r, cx + r, cy + r, Y(120), C(80), C(80));
    }

    // The camera's local time and the picture number.
    time_t now = orva_time(nullptr);
    // The clock shows wall time, unlike the objects, which follow p.t_s.
    struct tm tm;
    orva_localtime_r(&now, &tm);
    char text[48];
    snprintf(text, sizeof text, "%02d:%02d:%02d #%llu", tm.tm_hour, tm.tm_min, tm.tm_sec, (unsigned long long)seq);
    // A height of 720 gives dots of 5 pixels, 1080 gives 7, and small pictures keep at least 1.
    int scale = std::max(1, H / 144);
    draw_text(f, 2 * scale, H - 10 * scale, scale, text, Y(235), Y(16));

    return mean_luma(*f);
}

// ---- video files ----

struct VideoFile {
    FILE *fp = nullptr;
    bool y4m = false;
    uint32_t w = 0, h = 0;
    bool nv12 = false;
    // Offset of the first picture, where reading restarts at the end of the file; 0 for raw files.
    long data_start = 0;
    // One picture exactly as stored in the file: w * h * 3 / 2 bytes.
    std::vector<uint8_t> raw;
    // The same picture as NV12 at the file's own size, the source for copying or scaling.
    FrameRef tmp;
};

// Returns 0, or -1 with the outputs untouched. The length includes the closing newline, so it is
// the offset of the first FRAME line.
int y4m_parse_header(const uint8_t *p, size_t n, uint32_t *w, uint32_t *h, size_t *header_len)
{
    static const char kMagic[] = "YUV4MPEG2";
    const size_t ml = sizeof kMagic - 1;
    if (n < ml || memcmp(p, kMagic, ml) != 0)
        return -1;
    size_t i = ml;
    uint32_t W = 0, Hh = 0;
    // A header without a C tag is accepted as 4:2:0.
    bool ok420 = true;
    while (i < n && p[i] != '\n') {
        if (p[i] == ' ') {
            i++;
            continue;
        }
        // A tag is one letter followed directly by its value up to the next space: "W640" gives
        // tag W and value 640. Unknown tags are skipped.
        char tag = (char)p[i++];
        size_t start = i;
        while (i < n && p[i] != ' ' && p[i] != '\n')
            i++;
        std::string val((const char *)p + start, i - start);
        if (tag == 'W' || tag == 'H') {
            // Digits only and at most five of them, so atoi cannot overflow; the range is checked
            // after the loop.
            if (val.empty() || val.size() > 5 || val.find_first_not_of("0123456789") != std::string::npos)
                return -1;
            (tag == 'W' ? W : Hh) = (uint32_t)atoi(val.c_str());
        } else if (tag == 'C') {
            ok420 = val == "420" || val == "420jpeg" || val == "420paldv" || val == "420mpeg2";
        }
    }
    // i >= n means that no newline was found in the bytes given. Sizes must be even because the
    // chroma planes have half the width and height.
    if (i >= n || !ok420 || W < 2 || Hh < 2 || W > 8192 || Hh > 8192 || (W & 1) || (Hh & 1))
        return -1;
    *w = W;
    *h = Hh;
    *header_len = i + 1;
    return 0;
}

// Size and layout in a Y4M header replace the caller's w, h and nv12, which count only for raw
// files. On failure the result is null and *err holds the reason; on success *err is not written.
VideoFile *video_file_open(const std::string &path, uint32_t w, uint32_t h, bool nv12, int *err)
{
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp) {
        *err = MI_E_IO;
        return nullptr;
    }
    auto *v = new VideoFile;
    v->fp = fp;
    // A Y4M header has to end within these first 1024 bytes.
    uint8_t head[1024];
    size_t n = fread(head, 1, sizeof head, fp);
    size_t hl = 0;
    if (n >= 9 && memcmp(head, "YUV4MPEG2", 9) == 0) {
        if (y4m_parse_header(head, n, &v->w, &v->h, &hl) < 0) {
            // From here on the file belongs to v, so closing v also closes fp.
            video_file_close(v);
            *err = MI_E_NOT_SUPPORT;
            return nullptr;
        }
        v->y4m = true;
        v->data_start = (long)hl;
    } else {
        if (w < 2 || h < 2 || (w & 1) || (h & 1) || w > 8192 || h > 8192) {
            video_file_close(v);
            *err = MI_E_INVALID;
            return nullptr;
        }
        v->w = w;
        v->h = h;
        v->nv12 = nv12;
    }
    v->raw.resize((size_t)v->w * v->h * 3 / 2);
    v->tmp = frame_alloc(v->w, v->h);
    // The header probe has read past the start, so go back to the first picture.
    fseek(fp, v->data_start, SEEK_SET);
    // One whole picture must be there.
    if (video_file_read(v, v->tmp.get()) < 0) {
        video_file_close(v);
        *err = MI_E_IO;
        return nullptr;
    }
    // Undoes the trial read, so the caller's first read returns the first picture and not the
    // second.
    fseek(fp, v->data_start, SEEK_SET);
    return v;
}

void video_file_close(VideoFile *v)
{
    if (!v)
        return;
    if (v->fp)
        fclose(v->fp);
    delete v;
}

namespace {

// Reads one picture into v->raw; loops once at the end of the file.
bool read_picture(VideoFile *v)
{
    // The second attempt follows a rewind, so an incomplete picture at the end is dropped. Two
    // attempts are the limit; otherwise a file without a whole picture would loop for ever.
    for (int attempt = 0; attempt < 2; attempt++) {
        if (v->y4m) {
            // The FRAME line may carry parameters, but with its newline it must fit in this
            // buffer, or the picture counts as unreadable.
            char line[256];
            if (fgets(line, sizeof line, v->fp) && strncmp(line, "FRAME", 5) == 0 && strchr(line, '\n') &&
                fread(v->raw.data(), 1, v->raw.size(), v->fp) == v->raw.size())
                return true;
        } else if (fread(v->raw.data(), 1, v->raw.size(), v->fp) == v->raw.size()) {
            return true;
        }
        fseek(v->fp, v->data_start, SEEK_SET);
    }
    return false;
}

} // namespace

// Returns -1 without touching *f if no whole picture can be read.
int video_file_read(VideoFile *v, Frame *f)
{
    if (!read_picture(v))
        return -1;
    Frame &t = *v->tmp;
    size_t ys = (size_t)v->w * v->h;
    memcpy(t.y(), v->raw.data(), ys);
    if (v->nv12) {
        memcpy(t.uv(), v->raw.data() + ys, ys / 2);
    } else {
        // Planar files hold all U, then all V; NV12 needs them interleaved. For 4 x 2 pixels, U is
        // at bytes 8 and 9, V at 10 and 11.
        const uint8_t *u = v->raw.data() + ys, *vv = u + ys / 4;
        for (size_t i = 0; i < ys / 4; i++) {
            t.uv()[2 * i] = u[i];
            t.uv()[2 * i + 1] = vv[i];
        }
    }
    if (f->w == t.w && f->h == t.h)
        memcpy(f->buf.data(), t.buf.data(), t.size());
    else
        scale_nv12(t, ScaleOpts{}, f);
    return 0;
}

} // namespace mi
