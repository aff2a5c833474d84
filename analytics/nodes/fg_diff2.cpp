// fg_diff2: a coarse foreground from pairs of processed frames of channel 1.
// One mask pixel per block of the frame; a block is foreground when its
// summed absolute luma difference to the previous processed frame exceeds a
// threshold that is halved while the infrared light is on. Channel 2.
//
// The previous processed frame's luma is kept in a buffer of the node's own
// rather than by holding its slot of the frame source's ring: a held slot
// blocks the ring's writer once it comes round to it, and with one frame
// processed in four or more (fg_rate 3 at 15 frames a second) the frame that
// would release it can then never be written, so the analytics stop for
// good.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "analytics/ams/ams.h"
#include "analytics/ams/ams_log.h"
#include "analytics/ams/ams_models.h"
#include "analytics/nodes/bgm.h"
#include "camera/image_services.h"
#include "core/datastore/ds.h"

#define LOGI(...) AMS_LOGI(AMS_SUB_FG, __VA_ARGS__)
#define LOGW(...) AMS_LOGW(AMS_SUB_FG, __VA_ARGS__)
#define LOGE(...) AMS_LOGE(AMS_SUB_FG, __VA_ARGS__)

namespace {

// The state of one node. It owns raw, refined, prev_y and out.fg_data; out_mask and
// out.fg_corse_data merely point at raw or refined and must not be freed on their own.
struct FgDiff {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    uint8_t interval_m1 = 0;
    uint8_t skip = 0;
    uint8_t fg_type = 0;
    // Frames are processed only while this is 0xff, so one cleared bit pauses the node.
    std::atomic<uint8_t> flags{0};
    std::atomic<uint8_t> pending_reset{0};
    uint8_t inited = 0;
    uint32_t bits_size = 0;
    uint8_t refine_enable = 0;
    uint8_t infrared = 0;
    // False means that prev_y holds no usable reference, and the next processed frame only fills
    // it.
    bool have_prev = false;
    uint8_t *prev_y = nullptr;   // frame_w x frame_h
    uint16_t frame_w = 0, frame_h = 0, mask_w = 0, mask_h = 0;
    uint8_t *raw = nullptr;
    uint8_t *refined = nullptr;
    uint8_t *out_mask = nullptr;
    FgRecord out{};
    RefineCtx refine{};
    LibImageHandle *image = nullptr;
};

FgDiff g_fg[1];

// Usable after a partly finished init, since free accepts null. The buffers must be freed before
// out is overwritten, or the pointer to fg_data would be lost. The image handle is left to
// fg_deinit_dev.
void release(FgDiff &f)
{
    free(f.raw);
    free(f.refined);
    free(f.out.fg_data);
    free(f.prev_y);
    f.prev_y = nullptr;
    f.have_prev = false;
    f.raw = f.refined = f.out_mask = nullptr;
    f.out = FgRecord{};
    refine_deinit(&f.refine);
}

// Called at init and on a reset, not per frame, so a lamp change reaches the threshold with the
// next reset.
int read_infrared(FgDiff &f)
{
    return image_ir_on(f.image);
}

} // namespace

namespace {

// The block sums of one mask row: the summed absolute difference of each
// bx x by block, any block size.
void block_sums_plain(const uint8_t *a, const uint8_t *b, uint32_t frame_w, uint32_t mask_w, uint32_t bx,
                      uint32_t by, uint32_t *sums)
{
    for (uint32_t i = 0; i < mask_w; i++) {
        uint32_t s = 0;
        size_t o = (size_t)i * bx;
        for (uint32_t y = 0; y < by; y++, o += frame_w)
            for (uint32_t x = 0; x < bx; x++)
                s += (uint32_t)abs((int)a[o + x] - (int)b[o + x]);
        sums[i] = s;
    }
}

#ifdef __SSE2__
// The same for blocks a whole number of 8 pixels wide: psadbw sums the
// absolute differences of each 8-byte half of 16 bytes, so every source row
// is read once, 16 pixels at a time, into per-8-pixel column sums.
void block_sums_sad8(const uint8_t *a, const uint8_t *b, uint32_t frame_w, uint32_t mask_w, uint32_t bx,
                     uint32_t by, uint32_t *sums, uint32_t *chunks)
{
    const uint32_t nchunks = mask_w * bx / 8;
    memset(chunks, 0, (size_t)nchunks * sizeof *chunks);
    for (uint32_t y = 0; y < by; y++) {
        const uint8_t *ra = a + (size_t)y * frame_w, *rb = b + (size_t)y * frame_w;
        uint32_t c = 0;
        // Each psadbw leaves two sums, in 16-bit words 0 and 4 of the result. Eight differences of
        // at most 255 add up to 2040, so a word is wide enough.
        for (; c + 2 <= nchunks; c += 2) {
            __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ra + (size_t)c * 8));
            __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rb + (size_t)c * 8));
            __m128i sad = _mm_sad_epu8(va, vb);
            chunks[c] += (uint32_t)_mm_cvtsi128_si32(sad);
            chunks[c + 1] += (uint32_t)_mm_extract_epi16(sad, 4);
        }
        // With an odd number of chunks the last one is loaded as 8 bytes; a 16-byte load could
        // read beyond the end of the frame.
        if (c < nchunks) {
            __m128i va = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(ra + (size_t)c * 8));
            __m128i vb = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(rb + (size_t)c * 8));
            chunks[c] += (uint32_t)_mm_cvtsi128_si32(_mm_sad_epu8(va, vb));
        }
    }
    // A block 16 pixels wide is made of two neighbouring chunks, which is why bx must be a
    // multiple of 8.
    const uint32_t per = bx / 8;
    for (uint32_t i = 0; i < mask_w; i++) {
        uint32_t s = 0;
        for (uint32_t k = 0; k < per; k++)
            s += chunks[i * per + k];
        sums[i] = s;
    }
}
#endif

} // namespace

extern "C" uint32_t fg_diff_mask_plain(const uint8_t *a, const uint8_t *b, uint32_t frame_w, uint32_t frame_h,
                                       uint32_t mask_w, uint32_t mask_h, int infrared, uint8_t *raw)
{
    // The divisions need non-zero mask sides, which fg_diff_mask checks before it comes here.
    // Remainders are ignored: 100 columns over 12 blocks give bx = 8, and the last four columns
    // take no part.
    const uint32_t bx = frame_w / mask_w, by = frame_h / mask_h;
    // The limit is a mean difference of 26 per pixel, or 13 when infrared is exactly 1. An 8 x 8
    // block needs a sum above 1664, or above 832 under infrared; equality stays background.
    const uint32_t T = (infrared == 1 ? 13u : 26u) * bx * by;
    memset(raw, 0, (size_t)mask_w * mask_h);
    uint32_t count = 0;
    for (uint32_t j = 0; j < mask_h; j++) {
        for (uint32_t i = 0; i < mask_w; i++) {
            uint32_t s = 0;
            size_t o = (size_t)j * by * frame_w + (size_t)i * bx;
            for (uint32_t y = 0; y < by; y++, o += frame_w)
                for (uint32_t x = 0; x < bx; x++)
                    s += (uint32_t)abs((int)a[o + x] - (int)b[o + x]);
            if (s > T) {
                raw[(size_t)j * mask_w + i] = 1;
                count++;
            }
        }
    }
    return count;
}

extern "C" uint32_t fg_diff_mask(const uint8_t *a, const uint8_t *b, uint32_t frame_w, uint32_t frame_h,
                                 uint32_t mask_w, uint32_t mask_h, int infrared, uint8_t *raw)
{
    if (mask_w == 0 || mask_h == 0)
        return 0;
    const uint32_t bx = frame_w / mask_w, by = frame_h / mask_h;
    if (bx == 0 || by == 0) {   // a mask finer than the frame: no block has pixels
        memset(raw, 0, (size_t)mask_w * mask_h);
        return 0;
    }
    const uint32_t T = (infrared == 1 ? 13u : 26u) * bx * by;
    // Per mask row: the block sums, and (for the 8-wide path) the column
    // sums of 8 pixels. Mask rows are at most a few hundred blocks wide.
    uint32_t stack_sums[512], stack_chunks[1024];
    uint32_t *sums = stack_sums, *chunks = stack_chunks;
    uint32_t *heap = nullptr;
    const uint32_t nchunks = mask_w * bx / 8 + 1;
    // One allocation serves both arrays, the chunks following the mask_w sums. The bounds match
    // the stack arrays, so changing either size means changing this test too.
    if (mask_w > 512 || nchunks > 1024) {
        heap = static_cast<uint32_t *>(malloc(((size_t)mask_w + nchunks) * sizeof(uint32_t)));
        // The plain version needs no working buffer and applies the same threshold, so a failed
        // allocation costs speed, not the result.
        if (!heap)
            return fg_diff_mask_plain(a, b, frame_w, frame_h, mask_w, mask_h, infrared, raw);
        sums = heap;
        chunks = heap + mask_w;
    }
    uint32_t count = 0;
    for (uint32_t j = 0; j < mask_h; j++) {
        const size_t o = (size_t)j * by * frame_w;
#ifdef __SSE2__
        if (bx % 8 == 0)
            block_sums_sad8(a + o, b + o, frame_w, mask_w, bx, by, sums, chunks);
        else
#endif
            block_sums_plain(a + o, b + o, frame_w, mask_w, bx, by, sums);
        uint8_t *r = raw + (size_t)j * mask_w;
        for (uint32_t i = 0; i < mask_w; i++) {
            // Every mask pixel is written here, so raw needs no clearing beforehand on this path.
            r[i] = sums[i] > T;
            count += r[i];
        }
    }
    (void)chunks;
    free(heap);
    return count;
}

extern "C" int fg_init_dev(uint32_t idx)
{
    if (idx >= 1)
        return -1;
    FgDiff &f = g_fg[idx];
    FgSysConfig c{};
    if (ds_read(FG_SYS_CONFIG_PATH, &c, sizeof c) == 0) {
        LOGE("read FG_SYS_CONFIG failed");
        return -1;
    }
    f.flags = 0xff;
    f.pending_reset = 0;
    f.fg_type = c.fg_type;
    f.refine_enable = c.fg_refine_enable;
    f.mask_w = c.fg_width;
    f.mask_h = c.fg_height;
    if (f.mask_w == 0 || f.mask_h == 0) {
        LOGE("size is 0.");
        LOGE("fg_size_byte is 0.");
        LOGE("Foreground ring init error.");
        return -1;
    }
    // Rows are padded to whole bytes: a mask 90 wide takes 12 bytes a row.
    f.bits_size = ((f.mask_w + 7u) / 8u) * f.mask_h;
    f.out.fg_data = static_cast<uint8_t *>(calloc(f.bits_size, 1));
    if (!f.out.fg_data) {
        LOGE("ring data is null.");
        LOGE("Foreground ring init error.");
        release(f);
        return -1;
    }
    f.raw = static_cast<uint8_t *>(calloc((size_t)f.mask_w * f.mask_h, 1));
    if (!f.raw) {
        LOGE("diff2 corse is null.");
        release(f);
        return -1;
    }
    // Without refinement the packed output is made from the raw mask; with it, the pointer moves
    // to refined once refine_init has succeeded.
    f.out_mask = f.raw;
    if (f.refine_enable) {
        f.refined = static_cast<uint8_t *>(calloc((size_t)f.mask_w * f.mask_h, 1));
        if (!f.refined) {
            LOGE("fg_refine_data is null.");
            release(f);
            return -1;
        }
        if (refine_init(&f.refine, f.mask_w, f.mask_h, 3, 0) != 0) {
            release(f);
            return -1;
        }
        f.out_mask = f.refined;
    }
    // Receivers of channel 2 therefore see the unrefined byte mask here, next to the packed mask
    // in fg_data.
    f.out.fg_corse_data = f.raw;
    VframeSysConfig v{};
    if (ds_read(VFRAME_SYS_CONFIG_PATH, &v, sizeof v) == 0) {
        LOGE("read vframe system config error");
        release(f);
        return -1;
    }
    f.frame_w = v.frame_width;
    f.frame_h = v.frame_height;
    // The extra byte keeps the request above zero, so a null result means a failed allocation.
    f.prev_y = static_cast<uint8_t *>(calloc((size_t)f.frame_w * f.frame_h + 1, 1));
    if (!f.prev_y) {
        LOGE("diff2 corse is null.");
        release(f);
        return -1;
    }
    // frame_rate packs the numerator in the low 16 bits and the denominator in the high 16. At
    // 15/1 with fg_rate 3 the interval is 5 and interval_m1 becomes 4. A zero denominator, a zero
    // fg_rate or one above the frame rate gives interval 0, which is refused.
    uint32_t num = v.frame_rate & 0xffff, den = v.frame_rate >> 16;
    uint32_t fps = den ? num / den : 0;
    uint32_t interval = c.fg_rate ? fps / c.fg_rate : 0;
    if (interval == 0 || interval > 256) {
        LOGE("Foreground interval is error.");
        release(f);
        return -1;
    }
    f.interval_m1 = (uint8_t)(interval - 1);
    f.skip = 0;
    LOGI("fg rate: %d", c.fg_rate);
    LOGI("fg refine: %d", c.fg_refine_enable);
    f.image = libimage_create();
    if (!f.image) {
        LOGE("Create object image handler error.");
        release(f);
        return -1;
    }
    f.infrared = (uint8_t)read_infrared(f);
    // Set last, so the trigger turns frames away until the buffers and the image handle exist.
    f.inited = 1;
    LOGI("FG diff2 init over.");
    return 0;
}

extern "C" void fg_deinit_dev(uint32_t idx)
{
    if (idx >= 1)
        return;
    FgDiff &f = g_fg[idx];
    release(f);
    libimage_destroy(f.image);
    f.image = nullptr;
    f.inited = 0;
}

extern "C" int fg_control_dev(uint32_t idx, uint32_t type, uint32_t op)
{
    if (idx >= 1)
        return -1;
    FgDiff &f = g_fg[idx];
    if (op == AMS_OP_RESET) {
        // Only a request is noted; the trigger does the clearing itself before it uses the buffers
        // for a frame.
        f.pending_reset = 1;
        return 0;
    }
    if (type == AMS_EV_GLOBAL && (op == AMS_OP_START || op == AMS_OP_STOP)) {
        if (op == AMS_OP_START)
            f.flags |= 0x04;
        else
            f.flags &= (uint8_t)~0x04;
        return 0;
    }
    LOGE("illegal input, type: %d, %d", (int)type, (int)op);
    return -1;
}

extern "C" int fg_trigger_dev(uint32_t idx, void *data, uint32_t ch, AmsCallbackEntry *)
{
    if (idx >= 1 || !g_fg[idx].inited) {
        LOGW("fg_diff2 has not been inited");
        return 0;
    }
    FgDiff &f = g_fg[idx];
    // Dropping the reference while paused stops the first frame after a resume from being compared
    // with one from before the pause.
    if (f.flags.load() != 0xff) {
        f.have_prev = false;
        return 0;
    }
    if (f.pending_reset.load()) {
        f.infrared = (uint8_t)read_infrared(f);
        f.have_prev = false;
        memset(f.raw, 0, (size_t)f.mask_w * f.mask_h);
        f.out.pts = 0;
        f.out.fg_count = 0;
        f.out.cleared = 0;
        f.out.frame = nullptr;
        memset(f.out.fg_data, 0, f.bits_size);
        f.pending_reset = 0;
    }
    auto *cur = static_cast<VframeDesc *>(data);
    if (!cur || ch != 1) {
        LOGE("fg trigger failed: illegal input.");
        return -1;
    }
    // With interval_m1 = 4 the counter returns on 1 to 4 and the fifth frame is processed.
    if (++f.skip <= f.interval_m1)
        return 0;
    f.skip = 0;
    const size_t luma = (size_t)f.frame_w * f.frame_h;
    // The first processed frame has nothing to be compared with, so it becomes the reference and
    // nothing is sent on channel 2.
    if (!f.have_prev) {
        memcpy(f.prev_y, cur->y, luma);
        f.have_prev = true;
        return 0;
    }
    // fg_count is taken from the raw mask, so it can differ from the number of bits set after
    // refinement.
    f.out.fg_count = fg_diff_mask(cur->y, f.prev_y, f.frame_w, f.frame_h, f.mask_w, f.mask_h, f.infrared, f.raw);
    f.out.pts = cur->pts;
    if (f.refine_enable)
        refine_process_char(&f.refine, f.raw, f.refined, 0.9f);
    memset(f.out.fg_data, 0, f.bits_size);
    const uint32_t w = f.mask_w % 256u, h = f.mask_h % 256u, stride = (f.mask_w + 7u) / 8u;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            if (f.out_mask[(size_t)y * f.mask_w + x])
                f.out.fg_data[(size_t)y * stride + x / 8] |= (uint8_t)(1u << (x % 8));
    // The record carries a pointer to the frame rather than a copy, so the ring slot is attached
    // while the receivers of channel 2 run and detached straight after.
    f.out.frame = cur;
    vframe_ring_attach_desc_dev(idx, cur);
    ams_event_trigger(idx, &f.out, 2);
    vframe_ring_detach_desc_dev(idx, cur);
    // Done after the comparison, since it overwrites the old reference. The next comparison then
    // spans one interval of frames.
    memcpy(f.prev_y, cur->y, luma);
    return 0;
}

extern "C" void fg_diff2_main(void)
{
    fg_models_register();
    AmsNode *n = ams_vdr_find("fg_diff2");
    if (!n)
        return;
    n->event_type_mask |= 0x01;
    n->init_dev = fg_init_dev;
    n->deinit_dev = fg_deinit_dev;
    n->control_dev = fg_control_dev;
    // Channel 1 is the sole subscription, matching the check of ch in the trigger.
    ams_event_register(fg_trigger_dev, nullptr, 1);
}
