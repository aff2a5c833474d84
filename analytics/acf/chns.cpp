// Channel features and the channel pyramid (see chns.h).
#include "analytics/acf/chns.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>

#include "analytics/ams/ams_log.h"
#include "analytics/ams/ams_utils.h"
#include "platform/mem_owner.h"

namespace {

// Computes channels of cells for a picture at many scales: smoothed colour, normalised gradient
// magnitude and orientation histograms, stored in that order. The pyramid calls go setup (sizes,
// no allocation), init (buffers), set_image, then chns_pyramid_scale for an index. The last
// computes the scale's base through compute_scale and chns_compute, unless base_index says that
// base_chns already holds it, and resamples it when the scale is not its own base. Buffers are
// shared between steps and scales, so a result lasts only until a later request overwrites it.
constexpr int kSub = 60;

// The detector's buffers are the product's largest after the stream
// buffers: bench/memory reports them by name.
void *owned_calloc(size_t n, size_t size)
{
    // Memory from here has to go back through owned_free, which also takes it off the owner list.
    void *p = calloc(n, size);
    if (p)
        mem_owner_add(MEM_OWNER_PERSON_DETECTOR, p, n * size);
    return p;
}

void owned_free(void *p)
{
    if (!p)
        return;
    // Taken off the list before the release, so the list does not name memory that may already
    // have been handed out again.
    mem_owner_remove(p);
    free(p);
}

ChnsTables g_tables;
std::once_flag g_tables_once;

void build_tables()
{
    ChnsTables &t = g_tables;
    for (int i = 0; i < 4096; i++)
        t.sqrt_tab[i] = (uint16_t)lround(sqrt((double)i));
    // Above 4096 one entry covers 128 squared units: entry 4097 stands for 4224 and holds 65. The
    // index rule in chns_gradient and chns_compute must match this spacing.
    for (int k = 0; k < CHNS_SQRT_SIZE - 4096; k++)
        t.sqrt_tab[4096 + k] = (uint16_t)lround(sqrt(128.0 * k + 4096.0));
    // v is about 4096 times the cosine. Rounded reciprocals can push the product further, as 740 x
    // 6 = 4440 does, so the table runs to 5120 each way and holds the end codes there. The factor
    // maps the half circle to 0..191, which is 32 codes for each of six bins.
    for (int v = -5120; v < 5120; v++) {
        uint8_t code;
        if (v < -4096)
            code = 191;
        else if (v >= 4096)
            code = 0;
        else
            code = (uint8_t)lround(acos(v / 4096.0) * 60.797188);
        t.ori_tab[v + 5120] = code;
    }
    // acos(0) x 60.797188 sits just below 95.5: a pure vertical gradient is
    // the middle of the half circle.
    t.ori_tab[5120] = 96;
    // Offset by 1023 so that a signed difference can index it: -3 is at 1020 and holds 9.
    for (int i = 0; i < CHNS_SQUARES_SIZE; i++)
        t.squares[i] = (uint32_t)((i - 1023) * (i - 1023));
    // A zero gradient has magnitude 0, and this entry makes its cosine product 0 without a
    // division by zero.
    t.recip[0] = 0;
    for (int v = 1; v < CHNS_RECIP_SIZE; v++)
        t.recip[v] = (uint16_t)(int)(4096.0 / v + 0.5);
}

inline uint16_t sat16(uint32_t v)
{
    return v > 65535u ? 65535u : (uint16_t)v;
}

// [1 2 1] both ways on 8-bit planes: the result is four times the 8-bit
// scale (vertical sums, then horizontal with (s + 2) >> 2); borders repeat.
void smooth_u8(uint16_t *dst, const uint8_t *src, int w, int h, uint16_t *row)
{
    for (int y = 0; y < h; y++) {
        const uint8_t *a = src + (size_t)std::max(y - 1, 0) * w;
        const uint8_t *b = src + (size_t)y * w;
        const uint8_t *c = src + (size_t)std::min(y + 1, h - 1) * w;
        // At most 4 x 255 = 1020. The second pass also weighs 4 but divides by 4, so a flat plane
        // of 100 comes out as 400. Differences of such values stay within the 1023 that the tables
        // take.
        for (int x = 0; x < w; x++)
            row[x] = (uint16_t)(a[x] + 2 * b[x] + c[x]);
        uint16_t *d = dst + (size_t)y * w;
        if (w == 1) {
            d[0] = (uint16_t)((4 * row[0] + 2) >> 2);
            continue;
        }
        // The repeated border pixel adds its weight of 1 to the centre's 2, hence 3.
        d[0] = (uint16_t)((3 * row[0] + row[1] + 2) >> 2);
        for (int x = 1; x < w - 1; x++)
            d[x] = (uint16_t)((row[x - 1] + 2 * row[x] + row[x + 1] + 2) >> 2);
        d[w - 1] = (uint16_t)((row[w - 2] + 3 * row[w - 1] + 2) >> 2);
    }
}

// [1 2 1] both ways on 16-bit planes, (s + 8) >> 4, borders repeated; in
// place through `tmp` (w h) and `row` (w u32).
void smooth_u16(uint16_t *plane, int w, int h, uint16_t *tmp, uint32_t *row)
{
    // Each row needs the unsmoothed row above it, which writing straight into `plane` would have
    // changed; so the result goes to tmp and is copied back at the end. The weights sum to 16, so
    // a flat plane keeps its level.
    for (int y = 0; y < h; y++) {
        const uint16_t *a = plane + (size_t)std::max(y - 1, 0) * w;
        const uint16_t *b = plane + (size_t)y * w;
        const uint16_t *c = plane + (size_t)std::min(y + 1, h - 1) * w;
        for (int x = 0; x < w; x++)
            row[x] = (uint32_t)a[x] + 2u * b[x] + c[x];
        uint16_t *d = tmp + (size_t)y * w;
        if (w == 1) {
            d[0] = sat16((4 * row[0] + 8) >> 4);
            continue;
        }
        d[0] = sat16((3 * row[0] + row[1] + 8) >> 4);
        for (int x = 1; x < w - 1; x++)
            d[x] = sat16((row[x - 1] + 2 * row[x] + row[x + 1] + 8) >> 4);
        d[w - 1] = sat16((row[w - 2] + 3 * row[w - 1] + 8) >> 4);
    }
    memcpy(plane, tmp, (size_t)w * h * sizeof(uint16_t));
}

// Mean of each s x s cell of a w x h plane into cw x ch cells.
void reduce_cells(uint16_t *dst, const uint16_t *src, int w, int cw, int ch, int s, uint32_t *row)
{
    // Cells of 2 or 4 divide by a shift, other sizes by n. Half of n is added first: 10, 11, 12
    // and 14 sum to 47, and (47 + 2) >> 2 = 12. Pixels beyond the last whole cell are left out.
    const int sh = s == 2 ? 2 : s == 4 ? 4 : 0;
    const uint32_t n = (uint32_t)s * s;
    for (int cy = 0; cy < ch; cy++) {
        for (int cx = 0; cx < cw; cx++)
            row[cx] = 0;
        for (int dy = 0; dy < s; dy++) {
            const uint16_t *r = src + (size_t)(cy * s + dy) * w;
            for (int cx = 0; cx < cw; cx++) {
                uint32_t acc = 0;
                for (int dx = 0; dx < s; dx++)
                    acc += r[cx * s + dx];
                row[cx] += acc;
            }
        }
        uint16_t *d = dst + (size_t)cy * cw;
        for (int cx = 0; cx < cw; cx++)
            d[cx] = sat16(sh ? (row[cx] + n / 2) >> sh : (row[cx] + n / 2) / n);
    }
}

// A 1-D triangle of radius 5 (weights 1 .. 6 .. 1, sum 36) along rows of
// `src` into `dst`, edges repeated.
void triangle_rows(uint16_t *dst, const uint16_t *src, int w, int h)
{
    for (int y = 0; y < h; y++) {
        const uint16_t *s = src + (size_t)y * w;
        uint16_t *d = dst + (size_t)y * w;
        for (int x = 0; x < w; x++) {
            // The sum stays at 36 times the input scale for the caller to divide. Differences of
            // at most 1020 on each axis keep magnitudes below 1443, and 36 x 1443 = 51948 fits in
            // 16 bits.
            uint32_t acc = 0;
            for (int k = -5; k <= 5; k++) {
                int xx = std::clamp(x + k, 0, w - 1);
                acc += (uint32_t)(6 - abs(k)) * s[xx];
            }
            d[x] = (uint16_t)acc;
        }
    }
}

// Any size to any size, bilinear in 8.8 fixed point: for the scales whose
// size is not the input's divided by 2, 4, 8 or 16.
void resample_bilinear_u8(uint8_t *dst, int dw, int dh, const uint8_t *src, int sw, int sh)
{
    for (int y = 0; y < dh; y++) {
        // Pixel centres are aligned: from 10 rows to 4, row 0 maps to 0.5 x 2.5 - 0.5 = 0.75, so
        // source rows 0 and 1 weigh 64 and 192 out of 256. When enlarging, fy can be negative, and
        // the clamps then use row 0 alone.
        double fy = ((y + 0.5) * sh / dh) - 0.5;
        int y0 = std::clamp((int)floor(fy), 0, sh - 1);
        int y1 = std::min(y0 + 1, sh - 1);
        int wy = std::clamp((int)lround((fy - y0) * 256), 0, 256);
        for (int x = 0; x < dw; x++) {
            double fx = ((x + 0.5) * sw / dw) - 0.5;
            int x0 = std::clamp((int)floor(fx), 0, sw - 1);
            int x1 = std::min(x0 + 1, sw - 1);
            int wx = std::clamp((int)lround((fx - x0) * 256), 0, 256);
            int a = src[(size_t)y0 * sw + x0] * (256 - wx) + src[(size_t)y0 * sw + x1] * wx;
            int b = src[(size_t)y1 * sw + x0] * (256 - wx) + src[(size_t)y1 * sw + x1] * wx;
            // Both directions weigh 256 in total, so the sum has 16 fraction bits and 32768 rounds
            // it.
            dst[(size_t)y * dw + x] = (uint8_t)((a * (256 - wy) + b * wy + 32768) >> 16);
        }
    }
}

// -1 marks a factor that the box averaging does not handle, 1 included; compute_scale then goes
// bilinear.
int log2_of(uint32_t f)
{
    switch (f) {
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    case 16: return 4;
    default: return -1;
    }
}

int channels_of(const ChnsPyramid *p)
{
    return chns_channel_count(p);
}

} // namespace

// call_once makes concurrent first callers wait until the tables are complete.
const ChnsTables *chns_tables()
{
    std::call_once(g_tables_once, build_tables);
    return &g_tables;
}

// One-pixel form of the look-ups in chns_compute, so a change to one has to be made in the other.
// Differences beyond 1023 are clipped to the range of the squares table.
void chns_gradient(int dx, int dy, uint16_t *mag, uint8_t *code)
{
    const ChnsTables *t = chns_tables();
    dx = std::clamp(dx, -1023, 1023);
    dy = std::clamp(dy, -1023, 1023);
    uint32_t m = t->squares[dx + 1023] + t->squares[dy + 1023];
    uint32_t idx = m > 4096 ? 4096 + ((m - 4096) >> 7) : m;
    if (idx >= CHNS_SQRT_SIZE)
        idx = CHNS_SQRT_SIZE - 1;
    uint16_t g = t->sqrt_tab[idx];
    // About 4096 times the cosine. For dx 3 and dy 4 the magnitude is 5 and the product 819 x 3 =
    // 2457, which gives code 56.
    int16_t c = (int16_t)(t->recip[g] * dx);
    // Folds opposite directions together: (-3, -4) gives -2457, negated to 2457, again code 56.
    if (dy < 1)
        c = (int16_t)-c;
    int ci = std::clamp((int)c, -5120, 5119);
    *mag = g;
    *code = t->ori_tab[ci + 5120];
}

int chns_ftrs_init(ChnsImage *img)
{
    chns_tables();
    // Limits preset by chns_pyramid_init are kept, since they cover the largest scale; zero means
    // the image's own size is the limit.
    if (img->cap_px == 0) {
        img->cap_px = (size_t)img->w * img->h;
        img->cap_cells = (size_t)img->cw * img->ch;
        img->cap_row = std::max<size_t>(img->w, (size_t)CHNS_HIST * img->cw);
    }
    const size_t px = img->cap_px, cells = img->cap_cells;
    // Serves as a row of pixels and as a row of cells for the histogram bins, hence the two sizes
    // in cap_row. The extra element avoids a request for zero bytes.
    img->row32 = (uint32_t *)owned_calloc(img->cap_row + 1, sizeof(uint32_t));
    // Holds up to three smoothed colour planes, and later the scratch plane for smoothing the
    // cells.
    img->work = (uint16_t *)owned_calloc(std::max(3 * px, CHNS_COUNT * cells) + 1, sizeof(uint16_t));
    img->mag = (uint16_t *)owned_calloc(px + 1, sizeof(uint16_t));
    // Besides the row-smoothed magnitude, smag lends its start to the gradient rows gdx and gdy,
    // which need two rows even when the image has one.
    img->smag = (uint16_t *)owned_calloc(std::max(px, 2 * img->cap_row) + 1, sizeof(uint16_t));
    img->ori = (uint8_t *)owned_calloc(px + 1, 1);
    img->out = (uint16_t *)owned_calloc(CHNS_COUNT * cells + 1, sizeof(uint16_t));
    if (!img->work || !img->mag || !img->smag || !img->ori || !img->out || !img->row32) {
        AMS_LOGW(kSub, "memory allocation error.");
        chns_ftrs_free(img);
        return -1;
    }
    return 0;
}

// Also takes a partly filled image, since owned_free skips null pointers. With the limits back at
// zero, the next chns_ftrs_init sizes the buffers from the image.
void chns_ftrs_free(ChnsImage *img)
{
    owned_free(img->work);
    owned_free(img->mag);
    owned_free(img->smag);
    owned_free(img->ori);
    owned_free(img->out);
    owned_free(img->row32);
    img->work = img->mag = img->smag = img->out = nullptr;
    img->ori = nullptr;
    img->row32 = nullptr;
    img->cap_px = img->cap_cells = img->cap_row = 0;
}

// `flag`: colour planes of the image (1 or 3); 0 keeps the current count.
int chns_set_size(ChnsImage *img, uint32_t width, uint32_t height, uint32_t shrink, uint32_t flag)
{
    if (width == 0 || height == 0 || width > 65535 || height > 65535 || shrink == 0)
        return -1;
    // Applies once limits exist. The row limit counts CHNS_HIST bins per cell because chns_compute
    // uses row32 that way. On failure the image fields stay as they were.
    if (img->cap_px && ((size_t)width * height > img->cap_px || (size_t)width > img->cap_row ||
                        (size_t)(width / shrink) * (height / shrink) > img->cap_cells ||
                        (size_t)CHNS_HIST * (width / shrink) > img->cap_row))
        return -1;
    img->w = (uint16_t)width;
    img->h = (uint16_t)height;
    img->shrink = (uint8_t)shrink;
    img->cw = (uint16_t)(width / shrink);
    img->ch = (uint16_t)(height / shrink);
    if (flag == 1 || flag == 3)
        img->n_color = (uint8_t)flag;
    return 0;
}

int chns_compute(ChnsImage *img)
{
    const ChnsTables *t = chns_tables();
    const int w = img->w, h = img->h, cw = img->cw, ch = img->ch, s = img->shrink;
    const int nc = img->n_color;
    if (!img->work || w == 0 || h == 0 || (size_t)w * h > img->cap_px || (size_t)cw * ch > img->cap_cells)
        return -1;
    for (int c = 0; c < nc; c++)
        if (!img->planes[c])
            return -1;
    const size_t px = (size_t)w * h, cells = (size_t)cw * ch;
    uint16_t *row16 = img->smag; // free until the normalisation
    uint32_t *row32 = img->row32;
    // 1. Colour smoothing.
    for (int c = 0; c < nc; c++)
        smooth_u8(img->work + c * px, img->planes[c], w, h, row16);
    // 2-4. Gradient of the strongest plane, magnitude and orientation: the
    // plane choice row by row in plain loops, then the table look-ups.
    int16_t *gdx = (int16_t *)img->smag, *gdy = gdx + w;
    // Squared magnitude of the strongest plane so far in the current row; its differences are in
    // gdx and gdy.
    uint32_t *gm = row32;
    for (int y = 0; y < h; y++) {
        // At a border the missing neighbour is the pixel itself, so the difference spans one pixel
        // instead of two, and an image one row high has dy 0.
        const int ya = y == 0 ? 0 : y - 1, yb = y == h - 1 ? h - 1 : y + 1;
        for (int c = 0; c < nc; c++) {
            const uint16_t *I = img->work + c * px;
            const uint16_t *r = I + (size_t)y * w, *ra = I + (size_t)ya * w, *rb = I + (size_t)yb * w;
            for (int x = 0; x < w; x++) {
                const int xa = x == 0 ? 0 : x - 1, xb = x == w - 1 ? w - 1 : x + 1;
                const int dx = (int)r[xb] - (int)r[xa];
                const int dy = (int)rb[x] - (int)ra[x];
                const uint32_t m = (uint32_t)(dx * dx + dy * dy);
                // Plane 0 overwrites what the previous row left here; at equal strength the
                // earlier plane stays.
                if (c == 0 || m > gm[x]) {
                    gm[x] = m;
                    gdx[x] = (int16_t)dx;
                    gdy[x] = (int16_t)dy;
                }
            }
        }
        uint16_t *mr = img->mag + (size_t)y * w;
        uint8_t *orr = img->ori + (size_t)y * w;
        for (int x = 0; x < w; x++) {
            const uint32_t m = gm[x];
            uint32_t idx = m > 4096 ? 4096 + ((m - 4096) >> 7) : m;
            if (idx >= CHNS_SQRT_SIZE)
                idx = CHNS_SQRT_SIZE - 1;
            const uint16_t g = t->sqrt_tab[idx];
            int16_t cc = (int16_t)(t->recip[g] * gdx[x]);
            if (gdy[x] < 1)
                cc = (int16_t)-cc;
            mr[x] = g;
            orr[x] = t->ori_tab[std::clamp((int)cc, -5120, 5119) + 5120];
        }
    }
    // Colour channels: the smoothed planes reduced to cells.
    for (int c = 0; c < nc; c++)
        reduce_cells(img->out + c * cells, img->work + c * px, w, cw, ch, s, row32);
    // 5. Normalisation by the triangle-smoothed magnitude (65536 / 6^4 in 16.16).
    // Row pass into smag (at most 36 x 1088, in 16 bits), then the column
    // pass one output row at a time into row32.
    triangle_rows(img->smag, img->mag, w, h);
    {
        // Integer division gives 50, a little under the exact factor. A flat magnitude of 100 sums
        // to 129600, S is 98, the reciprocal of 108 is 38, and the pixel becomes 100 x 38 / 4 =
        // 950.
        const uint32_t norm = 65536u / 1296u;
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++)
                row32[x] = 0;
            for (int k = -5; k <= 5; k++) {
                // Reads smag, not mag, so img->mag can be overwritten row by row in this loop.
                const uint16_t *sr = img->smag + (size_t)std::clamp(y + k, 0, h - 1) * w;
                const uint32_t wt = (uint32_t)(6 - abs(k));
                for (int x = 0; x < w; x++)
                    row32[x] += wt * sr[x];
            }
            uint16_t *mr = img->mag + (size_t)y * w;
            for (int x = 0; x < w; x++) {
                const uint32_t S = (row32[x] * norm) >> 16;
                // The added 10 keeps the divisor off zero and stops weak texture from being raised
                // to full strength. Divisors past the table take its last entry.
                const uint32_t r = S + 10 < CHNS_RECIP_SIZE ? t->recip[S + 10] : t->recip[CHNS_RECIP_SIZE - 1];
                mr[x] = sat16(((uint32_t)mr[x] * r) / 4);
            }
        }
    }
    // chns_pyramid_scale relies on this order of colour, magnitude and histograms when it scales
    // and pads the groups separately.
    uint16_t *mch = img->out + (size_t)nc * cells;
    uint16_t *hch = mch + cells;
    // 6. Orientation histograms, hard spatial binning into cells.
    memset(hch, 0, sizeof(uint16_t) * CHNS_HIST * cells);
    // For other cell sizes the histograms stay at the zeros just written.
    if (s == 2 || s == 4) {
        const int wshift = s == 2 ? 2 : 4;
        for (int cy = 0; cy < ch; cy++) {
            for (int i = 0; i < CHNS_HIST * cw; i++)
                row32[i] = 0;
            for (int dy = 0; dy < s; dy++) {
                const int y = cy * s + dy;
                const uint16_t *mr = img->mag + (size_t)y * w;
                const uint8_t *orr = img->ori + (size_t)y * w;
                for (int x = 0; x < cw * s; x++) {
                    const uint32_t code = orr[x];
                    // Linear split between two bins: code 56 is bin 1 with fraction 24, so 24/32
                    // of the weight goes to bin 2 and the rest to bin 1. The modulo joins the last
                    // bin to the first, as orientations wrap at the half circle.
                    const uint32_t b = code >> 5, f = code & 31, nb = (b + 1) % CHNS_HIST;
                    // Divides by the pixels in a cell, so the cell's bins add up to about the mean
                    // magnitude.
                    const uint32_t wv = (uint32_t)mr[x] >> wshift;
                    const uint32_t hi = (wv * f) / 32;
                    const int cx = x / s;
                    row32[nb * cw + cx] += hi;
                    // Taking the remainder rather than a second product loses no weight to
                    // rounding.
                    row32[b * cw + cx] += wv - hi;
                }
            }
            for (int b = 0; b < CHNS_HIST; b++)
                for (int cx = 0; cx < cw; cx++)
                    hch[b * cells + (size_t)cy * cw + cx] = sat16(row32[b * cw + cx]);
        }
    }
    // 7. Magnitude channel.
    reduce_cells(mch, img->mag, w, cw, ch, s, row32);
    // 8. Output smoothing of every channel.
    const int nall = nc + CHNS_MAG + CHNS_HIST;
    // work serves as scratch here and loses the smoothed colour planes, so they have to be reduced
    // to cells before this step.
    for (int c = 0; c < nall; c++)
        smooth_u16(img->out + c * cells, cw, ch, img->work, row32);
    return 0;
}

int resample_by_shrink_u8(uint8_t *dst, uint32_t dst_w, uint32_t dst_h, const uint8_t *src, uint32_t src_w,
                          uint32_t src_h, uint32_t planes, uint16_t *row)
{
    if (dst_w == 0 || dst_h == 0) {
        AMS_LOGW(kSub, "resample_by_shrink_u8: dst_width or dst_height is 0.");
        return -1;
    }
    const uint32_t f = src_w / dst_w;
    const int l = log2_of(f);
    // Quotients are compared, so 645 to 320 counts as 2 and the last 5 columns are ignored. A
    // destination larger than the source gives 0 and fails.
    if (l < 0 || src_h / dst_h != f || !row)
        return -1;
    const uint32_t add = f * f / 2, shift = 2 * (uint32_t)l;
    for (uint32_t p = 0; p < planes; p++) {
        const uint8_t *sp = src + (size_t)p * src_w * src_h;
        uint8_t *dp = dst + (size_t)p * dst_w * dst_h;
        for (uint32_t y = 0; y < dst_h; y++) {
            for (uint32_t x = 0; x < dst_w; x++)
                row[x] = 0;
            for (uint32_t k = 0; k < f; k++) {
                const uint8_t *r = sp + (size_t)(y * f + k) * src_w;
                for (uint32_t x = 0; x < dst_w; x++) {
                    // 16 bits are enough here: 16 x 16 pixels of 255 sum to 65280.
                    uint16_t acc = 0;
                    for (uint32_t j = 0; j < f; j++)
                        acc = (uint16_t)(acc + r[x * f + j]);
                    row[x] = (uint16_t)(row[x] + acc);
                }
            }
            for (uint32_t x = 0; x < dst_w; x++)
                dp[(size_t)y * dst_w + x] = (uint8_t)(((uint32_t)row[x] + add) >> shift);
        }
    }
    return 0;
}

int resample_by_shrink_u16(uint16_t *dst, uint32_t dst_w, uint32_t dst_h, const uint16_t *src, uint32_t src_w,
                           uint32_t src_h, uint32_t planes, uint16_t *row)
{
    if (dst_w == 0 || dst_h == 0) {
        AMS_LOGW(kSub, "resample_by_shrink_u16: dst_width or dst_height is 0.");
        return -1;
    }
    const uint32_t f = src_w / dst_w;
    const int l = log2_of(f);
    if (l < 0 || src_h / dst_h != f || !row)
        return -1;
    const uint32_t add = f * f / 2, shift = 2 * (uint32_t)l;
    // Destination before source in memory order, so one buffer may be both:
    // every destination row is written after the source rows it reads.
    for (uint32_t p = 0; p < planes; p++) {
        const uint16_t *sp = src + (size_t)p * src_w * src_h;
        uint16_t *dp = dst + (size_t)p * dst_w * dst_h;
        for (uint32_t y = 0; y < dst_h; y++) {
            for (uint32_t x = 0; x < dst_w; x++)
                row[x] = 0;
            for (uint32_t k = 0; k < f; k++) {
                const uint16_t *r = sp + (size_t)(y * f + k) * src_w;
                for (uint32_t x = 0; x < dst_w; x++) {
                    // Sums are kept in 16 bits, so f x f times the largest source value has to
                    // stay below 65536; for halving that means values up to 16383.
                    uint16_t acc = 0;
                    for (uint32_t j = 0; j < f; j++)
                        acc = (uint16_t)(acc + r[x * f + j]);
                    row[x] = (uint16_t)(row[x] + acc);
                }
            }
            for (uint32_t x = 0; x < dst_w; x++)
                dp[(size_t)y * dst_w + x] = (uint16_t)(((uint32_t)row[x] + add) >> shift);
        }
    }
    return 0;
}

int resample_nearest_u16(uint16_t *dst, uint32_t dst_w, uint32_t dst_h, const uint16_t *src, uint32_t src_w,
                         uint32_t src_h, uint32_t planes, float factor)
{
    if (dst_w == 0 || dst_h == 0 || src_w == 0 || src_h == 0)
        return -1;
    // Ten fraction bits, so 1.0 is 1024 and copies exactly. A factor of 1.05 becomes 1075 and
    // turns 200 into 209. The product is cut to 16 bits, not saturated.
    const uint16_t F = (uint16_t)(uint32_t)(factor * 1024.0f + 0.5f);
    for (uint32_t p = 0; p < planes; p++) {
        const uint16_t *sp = src + (size_t)p * src_w * src_h;
        uint16_t *dp = dst + (size_t)p * dst_w * dst_h;
        for (uint32_t y = 0; y < dst_h; y++) {
            // Rounding down keeps the row below src_h without a clamp: 5 rows to 3 read rows 0, 1
            // and 3.
            const uint16_t *sr = sp + (size_t)((uint64_t)y * src_h / dst_h) * src_w;
            uint16_t *dr = dp + (size_t)y * dst_w;
            for (uint32_t x = 0; x < dst_w; x++) {
                uint16_t v = sr[(uint64_t)x * src_w / dst_w];
                dr[x] = F == 1024 ? v : (uint16_t)(((uint32_t)v * F) >> 10);
            }
        }
    }
    return 0;
}

int chns_pad(uint16_t *dst, const uint16_t *src, uint32_t width, uint32_t height, uint32_t planes, int pad_lr,
             int pad_tb, int fill_type, uint16_t fill)
{
    // Negative padding crops, as long as something is left. Outside the source, fill_type 1
    // repeats the nearest edge cell and other values write `fill`.
    const int ow = (int)width + 2 * pad_lr, oh = (int)height + 2 * pad_tb;
    if (ow <= 0 || oh <= 0 || width == 0 || height == 0)
        return -1;
    for (uint32_t p = 0; p < planes; p++) {
        const uint16_t *sp = src + (size_t)p * width * height;
        uint16_t *dp = dst + (size_t)p * ow * oh;
        for (int y = 0; y < oh; y++) {
            const int sy = y - pad_tb;
            const bool yin = sy >= 0 && sy < (int)height;
            const int cy = std::clamp(sy, 0, (int)height - 1);
            for (int x = 0; x < ow; x++) {
                const int sx = x - pad_lr;
                const bool xin = sx >= 0 && sx < (int)width;
                uint16_t v;
                if (xin && yin)
                    v = sp[(size_t)sy * width + sx];
                else if (fill_type == 1)
                    v = sp[(size_t)cy * width + std::clamp(sx, 0, (int)width - 1)];
                else
                    v = fill;
                dp[(size_t)y * ow + x] = v;
            }
        }
    }
    return 0;
}

// Allocates nothing, which lets acf_detect_resize call it while the buffers are in use. Zero
// fields of the config are replaced by defaults in the stored copy.
int chns_pyramid_setup(ChnsPyramid *p, const ChnsConfig *cfg, uint32_t width, uint32_t height)
{
    if (width == 0 || height == 0 || width > 65535 || height > 65535)
        return -1;
    p->cfg = cfg ? *cfg : ChnsConfig{};
    ChnsConfig &c = p->cfg;
    if (c.shrink == 0)
        c.shrink = 2;
    if (c.n_per_oct == 0)
        c.n_per_oct = 8;
    if (c.min_w == 0)
        c.min_w = 1;
    if (c.min_h == 0)
        c.min_h = 1;
    p->w = (uint16_t)width;
    p->h = (uint16_t)height;
    p->n_color = c.color_mode == 2 ? 1 : 3;
    const double ratio = std::min((double)width / c.min_w, (double)height / c.min_h);
    // Counts scales from n_oct_up octaves above the input down to the minimum size. For 640 x 320
    // with a minimum of 80 x 40, 8 per octave and no octave up, it is floor(8 x 3) + 1 = 25,
    // before the limit of CHNS_MAX_SCALES.
    double n = floor(c.n_per_oct * (c.n_oct_up + log2(ratio))) + 1;
    int ns = n < 1 ? 1 : n > CHNS_MAX_SCALES ? CHNS_MAX_SCALES : (int)n;
    const int npo = c.n_per_oct;
    int kept = 0;
    for (int i = 0; i < ns; i++) {
        ChnsScale &sc = p->scales[i];
        const double s = pow(2.0, -(double)i / npo + c.n_oct_up);
        sc.scale = (float)s;
        if (c.approx) {
            sc.w = (uint16_t)std::min(65535.0, width * s);
            sc.h = (uint16_t)std::min(65535.0, height * s);
            // Picks the nearest octave as base: with 8 per octave, scales 0 to 4 use scale 0 and 5
            // to 12 use scale 8. A base past the last scale steps back an octave, so with 6 scales
            // in all, scale 5 uses 0.
            int b = ((i + (npo - 1) / 2) / npo) * npo;
            while (b > ns - 1)
                b -= npo;
            sc.base = (uint8_t)std::max(b, 0);
        } else {
            // Cut to whole cells; without approx each scale is its own base.
            sc.w = (uint16_t)((uint32_t)(width * s / c.shrink) * c.shrink);
            sc.h = (uint16_t)((uint32_t)(height * s / c.shrink) * c.shrink);
            sc.base = (uint8_t)i;
        }
        sc.cw = (uint16_t)(sc.w / c.shrink);
        sc.ch = (uint16_t)(sc.h / c.shrink);
        if (sc.cw == 0 || sc.ch == 0)
            break;
        // Size of this scale relative to its base. Four of 8 steps below the base, r is 0.707 and
        // the factor 0.707^-0.1158 = 1.041; for a scale that is its own base the factor is 1.
        const double r = pow(2.0, (double)(sc.base - i) / npo);
        sc.f_color = 1.0f;
        sc.f_mag = sc.f_hist = (float)pow(r, -0.1158);
        kept = i + 1;
    }
    p->n_scales = std::max(kept, 1);
    if (kept == 0) {
        // Too small for even one cell: one scale of the picture itself.
        ChnsScale &sc = p->scales[0];
        // chns_pyramid_scale still refuses this scale when it has no whole cell.
        sc = ChnsScale{};
        sc.w = (uint16_t)width;
        sc.h = (uint16_t)height;
        sc.cw = (uint16_t)(width / c.shrink);
        sc.ch = (uint16_t)(height / c.shrink);
    }
    return 0;
}

// Sizes each buffer for the largest demand over the scales, since they share it. Needs
// chns_pyramid_setup first, and chns_pyramid_free before a second init, because the image's
// pointers are reset.
int chns_pyramid_init(ChnsPyramid *p)
{
    const ChnsConfig &c = p->cfg;
    size_t px = (size_t)p->w * p->h, cells = 0;
    for (int i = 0; i < p->n_scales; i++) {
        const ChnsScale &sc = p->scales[i];
        size_t spx = (size_t)sc.w * sc.h;
        // hi_res computes on an image of twice the width and height, except at the input size.
        if (c.hi_res && !(sc.w == p->w && sc.h == p->h))
            spx *= 4;
        px = std::max(px, spx);
        cells = std::max(cells, (size_t)(sc.cw + 2 * c.pad_w) * (sc.ch + 2 * c.pad_h));
        cells = std::max(cells, (size_t)sc.cw * sc.ch);
    }
    cells = std::max(cells, (size_t)(p->w / std::max<int>(c.shrink, 1)) * (p->h / std::max<int>(c.shrink, 1)));
    p->cap_cells = cells;
    size_t row = (size_t)p->w * (c.hi_res ? 2 : 1) + 2;
    for (int i = 0; i < p->n_scales; i++)
        row = std::max(row, (size_t)p->scales[i].w * (c.hi_res ? 2 : 1) + 2);
    p->img = ChnsImage{};
    p->img.cap_px = px;
    p->img.cap_cells = cells;
    // A full row of cells with CHNS_HIST bins must fit in row32; one more cell covers the
    // remainder of the division.
    p->img.cap_row = std::max(row, (size_t)CHNS_HIST * (row / std::max<int>(c.shrink, 1) + 1));
    p->img.n_color = p->n_color;
    const size_t nch = (size_t)chns_channel_count(p);
    p->converted = c.input_type == 0 ? (uint8_t *)owned_calloc(3 * (size_t)p->w * p->h, 1) : nullptr;
    p->resized = (uint8_t *)owned_calloc(3 * px + 1, 1);
    p->base_chns = (uint16_t *)owned_calloc(nch * cells + 1, sizeof(uint16_t));
    p->scaled = (uint16_t *)owned_calloc(nch * cells + 1, sizeof(uint16_t));
    p->padded = (uint16_t *)owned_calloc(nch * cells + 1, sizeof(uint16_t));
    bool ok = p->resized && p->base_chns && p->scaled && p->padded && (c.input_type != 0 || p->converted);
    if (ok && chns_ftrs_init(&p->img) != 0)
        ok = false;
    if (!ok) {
        AMS_LOGW(kSub, "memory allocation error.");
        chns_pyramid_free(p);
        return -1;
    }
    p->base_index = -1;
    return 0;
}

// New planes make base_chns stale, hence base_index -1. Without conversion the caller's pointers
// are kept, not copied, and later chns_pyramid_scale calls read through them.
int chns_set_image(ChnsPyramid *p, const uint8_t *p0, const uint8_t *p1, const uint8_t *p2)
{
    if (!p0 || (p->n_color == 3 && (!p1 || !p2)))
        return -1;
    p->base_index = -1;
    // A single plane is used as it is, even with input_type 0.
    if (p->cfg.input_type == 0 && p->converted && p->n_color == 3) {
        const size_t px = (size_t)p->w * p->h;
        uint8_t *y = p->converted, *u = y + px, *v = u + px;
        for (size_t i = 0; i < px; i++)
            utils_rgb_to_yuv(p0[i], p1[i], p2[i], &y[i], &u[i], &v[i]);
        p->planes[0] = y;
        p->planes[1] = u;
        p->planes[2] = v;
        return 0;
    }
    p->planes[0] = p0;
    p->planes[1] = p1;
    p->planes[2] = p2;
    return 0;
}

namespace {

// Channels of computed scale `i` into base_chns.
int compute_scale(ChnsPyramid *p, int i)
{
    const ChnsConfig &c = p->cfg;
    const ChnsScale &sc = p->scales[i];
    const int nch = channels_of(p);
    ChnsImage &img = p->img;
    const bool input_size = sc.w == p->w && sc.h == p->h;
    const int npo = c.n_per_oct;
    // Scale npo is an octave below scale 0. With hi_res it would otherwise be computed from an
    // image of about the full input size, so halving the channels of scale 0 replaces a second
    // pass of that size.
    if (!input_size && c.hi_res && i == npo && p->scales[0].w == p->w && p->scales[0].h == p->h) {
        // One octave down: halve the channels of the input-size scale.
        if (p->base_index != 0 && compute_scale(p, 0) != 0)
            return -1;
        const ChnsScale &s0 = p->scales[0];
        // Halves round down, so 45 cells to 22 still passes. A grid that does not match falls
        // through to the full computation.
        if (s0.cw / 2 == sc.cw && s0.ch / 2 == sc.ch && s0.cw / sc.cw == 2 && s0.ch / sc.ch == 2) {
            uint16_t *row = img.work;
            for (int k = 0; k < nch; k++)
                resample_by_shrink_u16(p->scaled + (size_t)k * sc.cw * sc.ch, sc.cw, sc.ch,
                                       p->base_chns + (size_t)k * s0.cw * s0.ch, s0.cw, s0.ch, 1, row);
            for (int k = 0; k < nch; k++)
                smooth_u16(p->scaled + (size_t)k * sc.cw * sc.ch, sc.cw, sc.ch, img.work, img.row32);
            // scaled is only scratch here, since chns_pyramid_scale fills it after this returns.
            // The copy replaces scale 0 in base_chns, and base_index records that.
            memcpy(p->base_chns, p->scaled, sizeof(uint16_t) * nch * sc.cw * sc.ch);
            p->base_cw = sc.cw;
            p->base_ch = sc.ch;
            p->base_index = i;
            return 0;
        }
    }
    uint32_t iw = sc.w, ih = sc.h, shrink = c.shrink;
    const uint8_t *planes[3] = {p->planes[0], p->planes[1], p->planes[2]};
    if (!input_size) {
        // Twice the image with twice the cell size keeps the grid: 160 wide with cells of 2 and
        // 320 wide with cells of 4 both give 80 cells, the second from finer gradients.
        if (c.hi_res) {
            iw = 2u * sc.w;
            ih = 2u * sc.h;
            shrink = 2u * c.shrink;
        }
        const uint32_t f = p->w / std::max<uint32_t>(iw, 1);
        const bool pow2 = log2_of(f) >= 0 && p->h / std::max<uint32_t>(ih, 1) == f;
        for (int k = 0; k < p->n_color; k++) {
            uint8_t *dst = p->resized + (size_t)k * iw * ih;
            // Box averaging is used for exact multiples on both axes; other sizes go bilinear.
            if (pow2 && p->w == f * iw && p->h == f * ih)
                resample_by_shrink_u8(dst, iw, ih, planes[k], p->w, p->h, 1, img.work);
            else
                resample_bilinear_u8(dst, (int)iw, (int)ih, planes[k], p->w, p->h);
            planes[k] = dst;
        }
    }
    if (chns_set_size(&img, iw, ih, shrink, p->n_color) != 0)
        return -1;
    for (int k = 0; k < 3; k++)
        img.planes[k] = planes[k];
    if (chns_compute(&img) != 0)
        return -1;
    if (img.cw != sc.cw || img.ch != sc.ch) {
        // A doubled image whose cell grid came out one cell off: bring it to
        // the scale's grid.
        resample_nearest_u16(p->base_chns, sc.cw, sc.ch, img.out, img.cw, img.ch, nch, 1.0f);
    } else {
        memcpy(p->base_chns, img.out, sizeof(uint16_t) * nch * sc.cw * sc.ch);
    }
    p->base_cw = sc.cw;
    p->base_ch = sc.ch;
    // Set last, so a failure above leaves base_index in step with what base_chns holds.
    p->base_index = i;
    return 0;
}

} // namespace

int chns_pyramid_scale(int index, ChnsPyramid *p)
{
    if (index < 0 || index >= p->n_scales || !p->base_chns || !p->planes[0])
        return -1;
    const ChnsConfig &c = p->cfg;
    const ChnsScale &sc = p->scales[index];
    const size_t cells = (size_t)sc.cw * sc.ch;
    if (sc.cw == 0 || sc.ch == 0)
        return -1;
    const uint16_t *res;
    // Successive scales that share a base find it in base_chns and skip the computation.
    if (sc.base == index) {
        if (p->base_index != index && compute_scale(p, index) != 0)
            return -1;
        res = p->base_chns;
    } else {
        if (p->base_index != sc.base && compute_scale(p, sc.base) != 0)
            return -1;
        const int nc = p->n_color;
        // The three groups are resampled separately because each has its own factor from
        // chns_pyramid_setup, which corrects for the size change against the base.
        resample_nearest_u16(p->scaled, sc.cw, sc.ch, p->base_chns, p->base_cw, p->base_ch, nc, sc.f_color);
        resample_nearest_u16(p->scaled + nc * cells, sc.cw, sc.ch, p->base_chns + (size_t)nc * p->base_cw * p->base_ch,
                             p->base_cw, p->base_ch, CHNS_MAG, sc.f_mag);
        resample_nearest_u16(p->scaled + (nc + 1) * cells, sc.cw, sc.ch,
                             p->base_chns + (size_t)(nc + 1) * p->base_cw * p->base_ch, p->base_cw, p->base_ch,
                             CHNS_HIST, sc.f_hist);
        res = p->scaled;
    }
    if (c.pad_w || c.pad_h) {
        const int ow = sc.cw + 2 * (int)c.pad_w, oh = sc.ch + 2 * (int)c.pad_h;
        const size_t ocells = (size_t)ow * oh;
        // Colour repeats its edge cells, while magnitude and histograms get zeros, so the border
        // shows no gradient.
        chns_pad(p->padded, res, sc.cw, sc.ch, p->n_color, (int)c.pad_w, (int)c.pad_h, 1, 0);
        chns_pad(p->padded + (size_t)p->n_color * ocells, res + (size_t)p->n_color * cells, sc.cw, sc.ch,
                 CHNS_MAG + CHNS_HIST, (int)c.pad_w, (int)c.pad_h, 0, 0);
        p->out = p->padded;
        p->out_w = (uint16_t)ow;
        p->out_h = (uint16_t)oh;
    } else {
        // Without padding, out is base_chns or scaled itself; like padded, these are overwritten
        // by later calls.
        p->out = res;
        p->out_w = sc.cw;
        p->out_h = sc.ch;
    }
    return 0;
}

// Also cleans up after a failed init, null pointers included. The configuration and scales stay,
// so chns_pyramid_init can run again.
void chns_pyramid_free(ChnsPyramid *p)
{
    chns_ftrs_free(&p->img);
    owned_free(p->converted);
    owned_free(p->resized);
    owned_free(p->base_chns);
    owned_free(p->scaled);
    owned_free(p->padded);
    p->converted = p->resized = nullptr;
    p->base_chns = p->scaled = p->padded = nullptr;
    p->out = nullptr;
    p->base_index = -1;
}
