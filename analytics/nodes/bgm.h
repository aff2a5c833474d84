// The pipeline's first nodes and their records: the downscaled frame
// (sub_vframe, channel 1 -> 9), the background-model context bgm_common, the
// Gaussian-mixture node gmm (channel 9 -> 3 foreground, 4 background) and
// the frame-difference node fg_diff2 (channel 1 -> 2).
//
// All node work runs on "ams"; control requests arrive on the event loop and
// only change the nodes' atomic flag and pending-reset bytes.
#pragma once

#include <stdint.h>

#include <atomic>

#include "analytics/ams/ams_utils.h"
#include "analytics/ams/vframe.h"

extern "C" {

// Foreground result of channels 2 and 3.
typedef struct FgRecord {
    uint64_t pts;
    uint32_t fg_count;
    uint16_t cleared;         // cleared by every reset
    uint8_t *fg_data;         // bit mask, (width + 7) / 8 bytes a row, bit set = foreground
    uint8_t *fg_corse_data;   // unrefined mask, one byte 0/1 per pixel
    VframeDesc *frame;
} FgRecord;

// Background image of channel 4.
typedef struct BgmBackground {
    uint8_t *bg_data;
    VframeDesc *frame;
} BgmBackground;

typedef struct BgmContext {
    uint8_t bgm_freq;
    std::atomic<uint8_t> flags;
    std::atomic<uint8_t> pending_reset;
    uint8_t skip;
    uint16_t width, height;
    FgRecord fg;
    BgmBackground bg;
    uint8_t fast_bgm_support;
    uint8_t reset_event_fast_bgm_support;
    uint8_t dla_fast_bgm_support;
    std::atomic<uint8_t> fast_start;
} BgmContext;

typedef struct GmmComponent {
    float sort_key;   // weight / standard deviation
    uint8_t weight;   // 1/256
    uint8_t mean;
    uint16_t variance;
} GmmComponent;

typedef struct GmmContext {
    GmmComponent *model;
    float learning_rate;
    float background_ratio;
    uint8_t var_thresh;
    uint8_t noise_sigma;
    uint8_t weight_init;
    uint8_t K;
    uint8_t history;
    uint8_t need_bg;
    uint8_t attach_delay;
    uint32_t frames_total;
    uint32_t frames_since_reset;
    uint32_t pixel_count;
    uint32_t fg_count;
    uint8_t *fg_mask;
    uint8_t *refined_mask;
    RefineCtx refine;
    uint16_t width, height;
    uint8_t inited;
} GmmContext;

// ---- sub_vframe
int sub_vframe_init_dev(uint32_t idx);
void sub_vframe_deinit_dev(uint32_t idx);
int sub_vframe_control_dev(uint32_t idx, uint32_t type, uint32_t op);
int sub_vframe_trigger_dev(uint32_t idx, void *desc, uint32_t ch, struct AmsCallbackEntry *entry);
void sub_vframe_main(void);

// ---- bgm_common
int bgm_context_init_dev(uint32_t idx);
int bgm_context_deinit_dev(uint32_t idx);
int bgm_context_reset_dev(uint32_t idx);
int bgm_control_dev(uint32_t idx, uint32_t type, uint32_t op);
BgmContext *bgm_context(uint32_t idx);

// ---- gmm
int gmm_init_dev(uint32_t idx);
void gmm_deinit_dev(uint32_t idx);
int gmm_control_dev(uint32_t idx, uint32_t type, uint32_t op);
int gmm_trigger_dev(uint32_t idx, void *record, uint32_t ch, struct AmsCallbackEntry *entry);
// The learning rate of the n-th processed frame since a reset: the
// configured one, or 1 / min(2n, history) when that is negative or n <= 1.
float gmm_learning_rate(float configured, uint32_t n, uint32_t history);
void gmm_model_init(const uint8_t *frame, GmmContext *ctx);
void gmm_model_update(const uint8_t *frame, GmmContext *ctx, uint8_t *mask, float learning_rate);
// The work of one processed frame: the mixture update into fg_mask, the
// refinement, the refined mask packed into fg_bits (zeroed by the caller)
// and, when bg is given, the background image.
void gmm_process_frame(GmmContext *ctx, const uint8_t *y, float learning_rate, uint8_t *fg_bits, uint8_t *bg);
float *get_sqrt_mapping_table(void);
void *shm_ams_create(uint32_t id, uint32_t size);
// Name of the square-root table's shared-memory object under this root.
const char *shm_ams_name(void);
GmmContext *gmm_context(uint32_t idx);
void gmm_main(void);

// ---- fg_diff2
int fg_init_dev(uint32_t idx);
void fg_deinit_dev(uint32_t idx);
int fg_control_dev(uint32_t idx, uint32_t type, uint32_t op);
int fg_trigger_dev(uint32_t idx, void *record, uint32_t ch, struct AmsCallbackEntry *entry);
// The difference mask of two luma planes of frame_w x frame_h: one byte 0/1
// per mask pixel into raw (mask_w x mask_h); returns the foreground count.
uint32_t fg_diff_mask(const uint8_t *cur, const uint8_t *prev, uint32_t frame_w, uint32_t frame_h, uint32_t mask_w,
                      uint32_t mask_h, int infrared, uint8_t *raw);
// The same, block by block and pixel by pixel: the reference the faster
// fg_diff_mask is checked against.
uint32_t fg_diff_mask_plain(const uint8_t *cur, const uint8_t *prev, uint32_t frame_w, uint32_t frame_h,
                            uint32_t mask_w, uint32_t mask_h, int infrared, uint8_t *raw);
void fg_diff2_main(void);
}
