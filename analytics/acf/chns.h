// Aggregated channel features of the person detector: for three 8-bit
// planes, ten 16-bit channels at 1 / shrink of the picture (three colour,
// one normalised gradient magnitude, six orientation histograms), and a
// pyramid of them over up to 32 scales where one scale per octave is
// computed and the others are approximated from it with a power law.
// Integer arithmetic over four lookup tables; plain loops the compiler
// vectorises. Not thread-safe per pyramid (one owner: the person node or a
// tool); the shared tables are built once under a lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define CHNS_COLOR 3
#define CHNS_MAG 1
#define CHNS_HIST 6
#define CHNS_COUNT 10
#define CHNS_MAX_SCALES 32

#define CHNS_SQRT_SIZE 13312
#define CHNS_ORI_SIZE 10240
#define CHNS_SQUARES_SIZE 2047
#define CHNS_RECIP_SIZE 4096

// The "chns" settings, copied by value into every pyramid.
struct ChnsConfig {
    uint32_t input_type = 0; // 0: R, G, B planes converted (colour modes 1, 2); 1, 2: planes used as given
    uint32_t color_mode = 0; // 0, 1: three colour channels; 2: one
    uint32_t min_w = 20, min_h = 50;
    uint32_t pad_w = 3, pad_h = 4; // cells on each side
    uint8_t hi_res = 0;
    uint8_t approx = 1;
    uint8_t shrink = 2;
    uint8_t n_per_oct = 8;
    float n_oct_up = 0.0f;
};

// The channel settings of the person node's detector: planes as given (luma
// and chroma at one size), three colour channels, no padding.
inline ChnsConfig chns_person_config()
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

// One channel computation: input planes of w x h pixels, output of
// CHNS_COUNT (or 8 with one colour channel) planes of cw x ch cells.
struct ChnsImage {
    uint16_t w = 0, h = 0, cw = 0, ch = 0;
    uint8_t shrink = 2;
    uint8_t n_color = 3;
    const uint8_t *planes[3] = {nullptr, nullptr, nullptr};
    // What the buffers hold (set by chns_ftrs_init from the size, unless the
    // owner set them before for the largest image it will compute).
    size_t cap_px = 0, cap_cells = 0, cap_row = 0;
    uint32_t *row32 = nullptr; // cap_row
    uint16_t *work = nullptr;   // max(3 w h, 10 cw ch)
    uint16_t *mag = nullptr;    // w h
    uint16_t *smag = nullptr;   // w h
    uint8_t *ori = nullptr;     // w h
    uint16_t *out = nullptr;    // 10 cw ch
};

struct ChnsScale {
    float scale = 1.0f;
    uint16_t w = 0, h = 0; // scaled picture, pixels
    uint8_t base = 0;      // computed scale it derives from
    uint16_t cw = 0, ch = 0;
    float f_color = 1.0f, f_mag = 1.0f, f_hist = 1.0f;
};

struct ChnsPyramid {
    ChnsConfig cfg;
    uint16_t w = 0, h = 0;
    uint8_t n_color = 3;
    int n_scales = 0;
    ChnsScale scales[CHNS_MAX_SCALES];
    const uint8_t *planes[3] = {nullptr, nullptr, nullptr};
    uint8_t *converted = nullptr; // 3 w h, input type 0
    uint8_t *resized = nullptr;   // 3 w h
    uint16_t *base_chns = nullptr; // channels of the last computed scale
    uint16_t base_cw = 0, base_ch = 0;
    int base_index = -1; // which scale base_chns holds
    uint16_t *scaled = nullptr;   // channels of the current scale, before padding
    uint16_t *padded = nullptr;   // channels of the current scale, padded
    size_t cap_cells = 0;
    ChnsImage img;
    // Result of chns_pyramid_scale: channel planes of out_w x out_h cells
    // (padding included), channel after channel.
    const uint16_t *out = nullptr;
    uint16_t out_w = 0, out_h = 0;
};

// The shared tables (built on first use).
struct ChnsTables {
    uint16_t sqrt_tab[CHNS_SQRT_SIZE];
    uint8_t ori_tab[CHNS_ORI_SIZE]; // index v + 5120
    uint32_t squares[CHNS_SQUARES_SIZE];
    uint16_t recip[CHNS_RECIP_SIZE];
};
const ChnsTables *chns_tables();

int chns_ftrs_init(ChnsImage *img);
void chns_ftrs_free(ChnsImage *img);
int chns_set_size(ChnsImage *img, uint32_t width, uint32_t height, uint32_t shrink, uint32_t flag);
int chns_compute(ChnsImage *img);
// The gradient of one pixel as the channel computation takes it: magnitude
// (square-root table) and orientation code 0..191.
void chns_gradient(int dx, int dy, uint16_t *mag, uint8_t *code);

int chns_pyramid_setup(ChnsPyramid *p, const ChnsConfig *cfg, uint32_t width, uint32_t height);
int chns_pyramid_init(ChnsPyramid *p);
int chns_set_image(ChnsPyramid *p, const uint8_t *p0, const uint8_t *p1, const uint8_t *p2);
int chns_pyramid_scale(int index, ChnsPyramid *p);
void chns_pyramid_free(ChnsPyramid *p);
// Channels in the pyramid's output (3 + 1 + 6, or 1 + 1 + 6).
static inline int chns_channel_count(const ChnsPyramid *p)
{
    return p->n_color + CHNS_MAG + CHNS_HIST;
}

int resample_by_shrink_u8(uint8_t *dst, uint32_t dst_w, uint32_t dst_h, const uint8_t *src, uint32_t src_w,
                          uint32_t src_h, uint32_t planes, uint16_t *row);
int resample_by_shrink_u16(uint16_t *dst, uint32_t dst_w, uint32_t dst_h, const uint16_t *src, uint32_t src_w,
                           uint32_t src_h, uint32_t planes, uint16_t *row);
int resample_nearest_u16(uint16_t *dst, uint32_t dst_w, uint32_t dst_h, const uint16_t *src, uint32_t src_w,
                         uint32_t src_h, uint32_t planes, float factor);
int chns_pad(uint16_t *dst, const uint16_t *src, uint32_t width, uint32_t height, uint32_t planes, int pad_lr,
             int pad_tb, int fill_type, uint16_t fill);
