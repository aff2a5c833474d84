// The background-model context bgm_common and the Gaussian-mixture node gmm:
// a per-pixel mixture of K = 2 Gaussians in fixed point (weights in 1/256,
// 8-bit means, 16-bit variances) over the downscaled frames of channel 9,
// after KaewTraKulPong and Bowden's adaptive mixture; foreground on channel
// 3, background image on channel 4. The square-root table of the update is
// a named POSIX shared-memory object (heap when that fails), unlinked when
// the process ends, or at once under a test root.
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "analytics/ams/ams.h"
#include "analytics/ams/ams_log.h"
#include "analytics/ams/ams_models.h"
#include "analytics/nodes/bgm.h"
#include "core/datastore/ds.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

#define BLOGI(...) AMS_LOGI(AMS_SUB_BGM, __VA_ARGS__)
#define BLOGE(...) AMS_LOGE(AMS_SUB_BGM, __VA_ARGS__)
#define LOGI(...) AMS_LOGI(AMS_SUB_GMM, __VA_ARGS__)
#define LOGE(...) AMS_LOGE(AMS_SUB_GMM, __VA_ARGS__)

namespace {

// Two of the bits in BgmContext::flags. The trigger works only at 0xff, so clearing either bit
// pauses the node.
constexpr uint8_t kRunBit = 0x04;
constexpr uint8_t kMoveBit = 0x08;
// One entry for each 16-bit variance, so a stored variance can index the table without a range
// check.
constexpr uint32_t kSqrtEntries = 65536;
constexpr uint32_t kSqrtBytes = kSqrtEntries * sizeof(float);
// Base of the root-derived suffix of the table's name (see shm_ams_name).
constexpr key_t kShmSuffixBase = 0x616d7331;

BgmContext g_bgm[1];
GmmContext g_gmm[1];

float *g_sqrt;
void *g_shm_addr;
uint32_t g_shm_size;
// Also serves as a marker: once it is non-empty, the exit handler has been registered.
std::string g_shm_name;

void shm_unlink_at_exit()
{
    if (!g_shm_name.empty())
        shm_unlink(g_shm_name.c_str());
}

int bgm_reset_msg_cb(uint32_t, const void *, uint32_t)
{
    // The message only raises the flag; the clearing happens in gmm_trigger_dev, ahead of the next
    // frame.
    g_bgm[0].pending_reset = 1;
    return 0;
}

void gmm_release(GmmContext &g)
{
    free(g.model);
    free(g.fg_mask);
    free(g.refined_mask);
    // Nulling the pointers makes a repeated release harmless and lets the trigger's reset branch
    // see that no model exists.
    g.model = nullptr;
    g.fg_mask = g.refined_mask = nullptr;
    refine_deinit(&g.refine);
    g.inited = 0;
}

} // namespace

// ---------------------------------------------------------------- bgm_common

extern "C" BgmContext *bgm_context(uint32_t idx)
{
    return idx < 1 ? &g_bgm[idx] : nullptr;
}

extern "C" int bgm_context_init_dev(uint32_t idx)
{
    BgmContext *b = bgm_context(idx);
    if (!b)
        return -1;
    b->flags = 0xff;
    b->pending_reset = 0;
    BgmSysConfig c{};
    if (ds_read(BGM_SYS_CONFIG_PATH, &c, sizeof c) == 0) {
        BLOGE("read BGM_SYS_CONFIG error.");
        return -1;
    }
    b->bgm_freq = c.bgm_freq;
    b->fast_bgm_support = c.fast_bgm_support;
    b->reset_event_fast_bgm_support = c.reset_event_fast_bgm_support;
    b->dla_fast_bgm_support = c.dla_fast_bgm_support;
    b->fast_start = 0;
    SubVframeSysConfig s{};
    if (ds_read(SUB_VFRAME_SYS_CONFIG_PATH, &s, sizeof s) == 0) {
        BLOGE("read SUB_VFRAME_SYS_CONFIG error");
        return -1;
    }
    b->width = s.width;
    b->height = s.height;
    BLOGI("(size.w, size.h, interval) = (%d, %d, %d)", b->width, b->height, b->bgm_freq);
    size_t px = (size_t)b->width * b->height;
    // One bit per pixel with rows padded to bytes; the added byte keeps the request non-zero even
    // for an empty size.
    b->fg.fg_data = static_cast<uint8_t *>(calloc((size_t)b->height * ((b->width + 7u) / 8u) + 1, 1));
    if (!b->fg.fg_data) {
        BLOGE("fg_data calloc failed.");
        bgm_context_deinit_dev(idx);
        return -1;
    }
    b->fg.fg_corse_data = static_cast<uint8_t *>(calloc(px + 1, 1));
    if (!b->fg.fg_corse_data) {
        BLOGE("fg_corse_data calloc failed.");
        bgm_context_deinit_dev(idx);
        return -1;
    }
    b->bg.bg_data = static_cast<uint8_t *>(calloc(px + 1, 1));
    if (!b->bg.bg_data) {
        BLOGE("bg_data calloc failed.");
        bgm_context_deinit_dev(idx);
        return -1;
    }
    return 0;
}

extern "C" int bgm_context_deinit_dev(uint32_t idx)
{
    BgmContext *b = bgm_context(idx);
    if (!b)
        return -1;
    free(b->fg.fg_data);
    free(b->fg.fg_corse_data);
    free(b->bg.bg_data);
    b->fg.fg_data = b->fg.fg_corse_data = b->bg.bg_data = nullptr;
    return 0;
}

extern "C" int bgm_context_reset_dev(uint32_t idx)
{
    BgmContext *b = bgm_context(idx);
    if (!b)
        return -1;
    // Clears contents and counters but keeps the buffers, and it may run before they are
    // allocated, hence the null checks.
    b->skip = 0;
    b->fg.pts = 0;
    b->fg.fg_count = 0;
    b->fg.cleared = 0;
    b->fg.frame = nullptr;
    b->bg.frame = nullptr;
    size_t px = (size_t)b->width * b->height;
    if (b->fg.fg_data)
        memset(b->fg.fg_data, 0, (size_t)b->height * ((b->width + 7u) / 8u));
    if (b->fg.fg_corse_data)
        memset(b->fg.fg_corse_data, 0, px);
    if (b->bg.bg_data)
        memset(b->bg.bg_data, 0, px);
    return 0;
}

extern "C" int bgm_control_dev(uint32_t idx, uint32_t type, uint32_t op)
{
    BgmContext *b = bgm_context(idx);
    if (!b)
        return -1;
    if (op == AMS_OP_RESET) {
        b->pending_reset = 1;
        // fast_start makes the next processed frame seed the model directly instead of letting it
        // build up from empty.
        if (b->reset_event_fast_bgm_support && (type == AMS_EV_GLOBAL || type == AMS_EV_MOVE))
            b->fast_start = 1;
        return 0;
    }
    if ((op == AMS_OP_START || op == AMS_OP_STOP) && (type == AMS_EV_GLOBAL || type == AMS_EV_MOVE)) {
        // Each event type has its own bit: stopping AMS_EV_GLOBAL turns 0xff into 0xfb. If both
        // types were stopped, both must be started again before frames are processed.
        uint8_t bit = type == AMS_EV_GLOBAL ? kRunBit : kMoveBit;
        if (op == AMS_OP_START)
            b->flags |= bit;
        else
            b->flags &= (uint8_t)~bit;
        return 0;
    }
    BLOGE("illegal input, type: %d, %d", (int)type, (int)op);
    return -1;
}

// ---------------------------------------------------------------- square-root table

extern "C" const char *shm_ams_name(void)
{
    static std::string name;
    if (name.empty()) {
        char buf[64];
        if (orva_root()[0])
            snprintf(buf, sizeof buf, "sync_shm_ams_%d_%08x", 1, (unsigned)orva_ipc_key(kShmSuffixBase));
        else
            snprintf(buf, sizeof buf, "sync_shm_ams_%d", 1);
        name = buf;
    }
    return name.c_str();
}

extern "C" void *shm_ams_create(uint32_t id, uint32_t size)
{
    if (id != 1 || size == 0) {
        LOGE("param error.");
        return nullptr;
    }
    const char *name = shm_ams_name();
    // O_CREAT without O_EXCL opens an object that already exists under this name, and ftruncate
    // then sets its size.
    int fd = shm_open(name, O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, size) != 0) {
        LOGE("Get shared memory failed");
        if (fd >= 0) {
            close(fd);
            shm_unlink(name);
        }
        LOGE("shm ams create error.");
        return nullptr;
    }
    // Registered once, however often the table is created, so the handlers do not pile up.
    if (g_shm_name.empty()) {
        g_shm_name = name;
        atexit(shm_unlink_at_exit);
    }
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    if (p == MAP_FAILED) {
        LOGE("shm mmap failed");
        shm_unlink(name);
        LOGE("shm ams create error.");
        return nullptr;
    }
    g_shm_addr = p;
    g_shm_size = size;
    // Under a test root nothing else attaches to the table: its name goes at
    // once, so not even a killed process leaves it in the host's /dev/shm.
    if (orva_root()[0])
        shm_unlink(name);
    return p;
}

extern "C" float *get_sqrt_mapping_table(void)
{
    if (g_sqrt)
        return g_sqrt;
    // Built on first use and kept for later calls. If shared memory is refused, a heap table takes
    // its place and callers see no difference.
    auto *t = static_cast<float *>(shm_ams_create(1, kSqrtBytes));
    if (!t)
        t = static_cast<float *>(malloc(kSqrtBytes));
    if (!t) {
        LOGE("sqrt malloc error\n");
        return nullptr;
    }
    for (uint32_t x = 0; x < kSqrtEntries; x++)
        t[x] = sqrtf((float)x);
    // Published only after the fill, so the early return above hands out a complete table.
    g_sqrt = t;
    return t;
}

// ---------------------------------------------------------------- the mixture

extern "C" void gmm_model_init(const uint8_t *frame, GmmContext *ctx)
{
    if (!frame || !ctx || !ctx->model)
        return;
    const uint32_t K = ctx->K, n = (uint32_t)ctx->width * ctx->height;
    // Seeded components start at three times the usual weight, kept to a byte. With weight_init 20
    // and noise_sigma 6 the weight is 60, the variance 144 and the key 60 / 12 = 5, the weight
    // over the standard deviation.
    const uint8_t w = (uint8_t)((3u * ctx->weight_init) % 256u);
    const uint16_t var = (uint16_t)(4u * ctx->noise_sigma * ctx->noise_sigma);
    const float key = ctx->noise_sigma ? (float)w / (2.0f * ctx->noise_sigma) : (float)w;
    for (uint32_t i = 0; i < n; i++) {
        GmmComponent *c = ctx->model + (size_t)i * K;
        // All components of a pixel start alike, centred on this frame's value, so the seeding
        // frame becomes the background.
        for (uint32_t k = 0; k < K; k++)
            c[k] = GmmComponent{key, w, frame[i], var};
    }
}

namespace {

// The update of every pixel; KK is the component count when known at
// compile time (the node's 2, so the walks unroll), 0 for any. With bg the
// background image is made in the same pass, while the pixel's components
// are at hand (the model is larger than the caches).
template <int KK>
void update_pixels(const uint8_t *__restrict frame, GmmContext *ctx, uint8_t *__restrict mask, int lr8,
                   const float *__restrict sq, uint8_t *__restrict bg)
{
    const int K = KK ? KK : ctx->K;
    const uint32_t n = (uint32_t)ctx->width * ctx->height;
    const int s0 = ctx->noise_sigma;
    // The floor for every variance. Without it a steady pixel would shrink its variance until
    // ordinary noise no longer matched.
    const uint32_t min_var = (uint32_t)(s0 * s0);
    const uint32_t T = ctx->var_thresh;
    const uint8_t w0 = ctx->weight_init;
    const uint16_t var0 = (uint16_t)std::min<uint32_t>(4u * min_var, 65535u);
    const float key0 = s0 ? (float)w0 / (2.0f * s0) : (float)w0;
    const float ratio = ctx->background_ratio;
    GmmComponent *__restrict model = ctx->model;
    uint32_t fg = 0;
    for (uint32_t i = 0; i < n; i++) {
        GmmComponent *c = model + (size_t)i * K;
        const int p = frame[i];
        int total = 0, hit = -1, k = 0;
        for (; k < K; k++) {
            GmmComponent &m = c[k];
            // Weight 0 marks a free slot and ends the search; a cleared model therefore stops at
            // slot 0.
            if (m.weight == 0)
                break;
            int d = p - m.mean;
            uint32_t d2 = (uint32_t)(d * d);
            // A squared distance test that needs no root: with T = 9 and a variance of 36 the
            // limit is 324, so differences up to 17 match.
            if (d2 < T * (uint32_t)m.variance) {
                int old_w = m.weight;
                // The weight moves towards 256 by lr8 / 256 of the gap. With lr8 = 26, a weight of
                // 100 gains 4056 >> 8 = 15; the cap keeps it in a byte.
                m.weight = (uint8_t)std::min(255, old_w + ((lr8 * (256 - old_w)) >> 8));
                // With lr8 = 26 a difference of 40 moves the mean by 1040 >> 8 = 4, but one of 5
                // would be shifted down to 0, so small differences move it by one step.
                if (d > 36 || d < -36)
                    m.mean = (uint8_t)(m.mean + ((lr8 * d) >> 8));
                else
                    m.mean = (uint8_t)(m.mean + (d > 0) - (d < 0));
                // d2 still refers to the mean before its update, so the order of mean and variance
                // does not affect the error.
                int e = (int)d2 - (int)m.variance;
                int v = m.variance;
                if (e > 36 || e < -36)
                    v += (lr8 * e) >> 8;
                else
                    v += (e > 0) - (e < 0);
                v = std::max<int>(v, (int)min_var);
                // The upper cap keeps the value in 16 bits, and so inside the table used on the
                // next line.
                m.variance = (uint16_t)std::min(v, 65535);
                m.sort_key = (float)old_w / sq[m.variance];
                // Components stay sorted by falling key, which the background count relies on. The
                // swaps move contents between slots, so m no longer names the matched component
                // afterwards and hit has to take j.
                int j = k;
                while (j > 0 && c[j].sort_key > c[j - 1].sort_key) {
                    GmmComponent t = c[j];
                    c[j] = c[j - 1];
                    c[j - 1] = t;
                    j--;
                }
                for (int q = k; q < K; q++)
                    total += c[q].weight;
                hit = j;
                break;
            }
            // A component that did not match loses lr8 / 256 of its weight: 100 becomes 90 at lr8
            // = 26. Those behind a match are not visited and keep theirs.
            m.weight = (uint8_t)(m.weight - ((m.weight * lr8) >> 8));
            total += m.weight;
        }
        if (hit < 0) {
            // Takes the first free slot, or the last one when all are in use, which holds the
            // lowest-ranked component. Its old weight leaves the total as the new one enters.
            int s = std::min(k, K - 1);
            total += w0 - c[s].weight;
            c[s] = GmmComponent{key0, w0, (uint8_t)p, var0};
            hit = s;
        }
        // The background count: the first components whose share of the
        // total weight exceeds the ratio (compared without dividing).
        int B = -1;
        if (total > 0) {
            // With weights 200 and 50 and a ratio of 0.7 the limit is 175, which the first
            // component exceeds alone: B = 1, so a hit on slot 0 is background and one on slot 1
            // foreground.
            const float limit = ratio * (float)total;
            int acc = 0;
            for (int j = 0; j < K; j++) {
                acc += c[j].weight;
                if ((float)acc > limit) {
                    B = j + 1;
                    break;
                }
            }
        }
        // If no prefix passed the limit, B is still -1 and the pixel counts as foreground.
        uint8_t f = hit >= B ? 1 : 0;
        mask[i] = f;
        fg += f;
        // The comparison reads c[1], so it needs at least two components.
        if (bg && K >= 2) {
            int d0 = abs(p - c[0].mean), d1 = abs(p - c[1].mean);
            bg[i] = d0 < d1 ? c[0].mean : c[1].mean;
        }
    }
    ctx->fg_count = fg;
}

// gmm_model_update with the background image made on the way.
void model_update(const uint8_t *frame, GmmContext *ctx, uint8_t *mask, float learning_rate, uint8_t *bg)
{
    if (!frame || !ctx || !ctx->model || !mask || ctx->K == 0)
        return;
    // The rate becomes a whole number of 256ths: 0.01 gives 2. A rate below 1/256 gives 0, and the
    // function returns with model, mask and fg_count unchanged.
    const int lr8 = (int)(learning_rate * 256.0f);
    if (lr8 <= 0)
        return;
    const float *sq = get_sqrt_mapping_table();
    if (!sq)
        return;
    if (ctx->K == 2)
        update_pixels<2>(frame, ctx, mask, lr8, sq, bg);
    else
        update_pixels<0>(frame, ctx, mask, lr8, sq, bg);
}

} // namespace

extern "C" void gmm_model_update(const uint8_t *frame, GmmContext *ctx, uint8_t *mask, float learning_rate)
{
    model_update(frame, ctx, mask, learning_rate, nullptr);
}

// ---------------------------------------------------------------- the node

extern "C" float gmm_learning_rate(float configured, uint32_t n, uint32_t history)
{
    // A configured rate applies from the second frame on. Otherwise the rate is 1 / min(2n,
    // history): 1/2 on the first frame, and with a history of 200, 1/20 on the tenth and 1/200
    // from the hundredth.
    if (configured >= 0 && n > 1)
        return configured;
    uint32_t lim = std::min<uint32_t>(2 * n, history ? history : 1);
    return (float)(1.0 / (double)(lim ? lim : 1));
}

extern "C" void gmm_process_frame(GmmContext *g, const uint8_t *y, float lr, uint8_t *fg_bits, uint8_t *bg)
{
    // Background pixel: the mean of component 0 or 1, whichever is nearer
    // to the pixel (component 1 on a tie).
    model_update(y, g, g->fg_mask, lr, g->K >= 2 ? bg : nullptr);
    refine_process_char(&g->refine, g->fg_mask, g->refined_mask, 0.9f);
    // The refined mask holds 0 or 1 per pixel: eight of them make a byte.
    const uint32_t stride = (g->width + 7u) / 8u;
    // Bits are ORed in, so fg_bits must arrive cleared, as the trigger does. Pixel x is bit x % 8,
    // lowest first: a width of 20 fills two whole bytes and leaves four pixels to the tail loop.
    for (uint32_t j = 0; j < g->height; j++) {
        const uint8_t *m = g->refined_mask + (size_t)j * g->width;
        uint8_t *row = fg_bits + (size_t)j * stride;
        uint32_t x = 0;
        for (; x + 8 <= g->width; x += 8)
            row[x / 8] |= (uint8_t)(m[x] | m[x + 1] << 1 | m[x + 2] << 2 | m[x + 3] << 3 | m[x + 4] << 4 |
                                    m[x + 5] << 5 | m[x + 6] << 6 | m[x + 7] << 7);
        for (; x < g->width; x++)
            if (m[x])
                row[x / 8] |= (uint8_t)(1u << (x % 8));
    }
}

extern "C" GmmContext *gmm_context(uint32_t idx)
{
    return idx < 1 ? &g_gmm[idx] : nullptr;
}

extern "C" int gmm_init_dev(uint32_t idx)
{
    GmmContext *g = gmm_context(idx);
    if (!g)
        return -1;
    LOGI("Gmm init call");
    GmmSysConfig c{};
    if (ds_read(GMM_SYS_CONFIG_PATH, &c, sizeof c) == 0) {
        LOGE("read GMM_SYS_CONFIG failed");
        return -1;
    }
    g->learning_rate = (float)c.learning_rate;
    g->background_ratio = (float)c.background_ratio;
    g->weight_init = c.weight_init;
    g->noise_sigma = c.noise_sigma;
    g->var_thresh = c.var_thresh;
    g->history = c.history;
    g->need_bg = c.need_bg;
    g->attach_delay = c.attach_delay;
    g->K = 2;
    // Without its background context the node stays silent.
    if (bgm_context_init_dev(idx) != 0)
        return -1;
    {
        // The size comes from the background context, so its init must run first and both always
        // work on the same dimensions.
        BgmContext *b = bgm_context(idx);
        g->frames_total = g->frames_since_reset = 0;
        g->width = b->width;
        g->height = b->height;
        g->pixel_count = (uint32_t)g->width * g->height;
        g->model = static_cast<GmmComponent *>(calloc((size_t)g->K * g->pixel_count + 1, sizeof(GmmComponent)));
        g->fg_mask = static_cast<uint8_t *>(calloc(g->pixel_count + 1, 1));
        g->refined_mask = static_cast<uint8_t *>(calloc(g->pixel_count + 1, 1));
        if (!g->model || !g->fg_mask || !g->refined_mask) {
            LOGE("gmm malloc error\n");
            gmm_release(*g);
            bgm_context_deinit_dev(idx);
            return -1;
        }
        if (refine_init(&g->refine, g->width, g->height, 2, 0) != 0) {
            LOGE("refine init error");
            gmm_release(*g);
            bgm_context_deinit_dev(idx);
            return -1;
        }
        g->inited = 1;
    }
    LOGI("learningrate = %f, backgroundratio = %f", g->learning_rate, g->background_ratio);
    // Attached after everything else has succeeded, so the failing paths have no handler to
    // remove.
    msg_attach_handler(MSG_AMS_BGM_RESET, bgm_reset_msg_cb);
    LOGI("GMM init over");
    return 0;
}

extern "C" void gmm_deinit_dev(uint32_t idx)
{
    GmmContext *g = gmm_context(idx);
    if (!g)
        return;
    // The handler goes before the buffers, so no new reset message is taken while they are being
    // freed.
    msg_detach_handler(MSG_AMS_BGM_RESET, bgm_reset_msg_cb);
    bgm_context_deinit_dev(idx);
    gmm_release(*g);
    LOGI("GmmDeInit success");
}

extern "C" int gmm_control_dev(uint32_t idx, uint32_t type, uint32_t op)
{
    return bgm_control_dev(idx, type, op);
}

extern "C" int gmm_trigger_dev(uint32_t idx, void *data, uint32_t ch, AmsCallbackEntry *)
{
    GmmContext *g = gmm_context(idx);
    BgmContext *b = bgm_context(idx);
    if (!g || !b)
        return -1;
    // Handled ahead of the pause check, so a reset requested while the node is stopped takes
    // effect with the next frame offered, even if that frame is not processed.
    if (b->pending_reset.load()) {
        LOGI("GMM reset");
        bgm_context_reset_dev(idx);
        if (g->model) {
            memset(g->model, 0, (size_t)g->K * g->pixel_count * sizeof(GmmComponent));
            memset(g->fg_mask, 0, g->pixel_count);
        }
        g->frames_since_reset = 0;
        b->pending_reset = 0;
    }
    if (!g->inited || b->flags.load() != 0xff)
        return 0;
    auto *rec = static_cast<VframeDesc *>(data);
    if (!rec || ch != 9) {
        LOGE("illegal input.");
        return -1;
    }
    // bgm_freq is the number of frames passed over: with 2, every third frame is processed.
    if (++b->skip <= b->bgm_freq)
        return 0;
    b->skip = 0;
    const size_t px = g->pixel_count, bits = (size_t)g->height * ((g->width + 7u) / 8u);
    memset(b->fg.fg_data, 0, bits);
    memset(b->bg.bg_data, 0, px);
    b->fg.fg_count = 0;
    g->frames_total++;
    uint32_t n = g->frames_since_reset + 1;
    g->frames_since_reset = n;
    float lr = gmm_learning_rate(g->learning_rate, n, g->history);
    // This frame only seeds the model, and its foreground stays empty. Setting the counter to
    // attach_delay + 1 passes the check below at once, so channel 3 resumes without the usual
    // delay.
    if (b->fast_start.load() && n == 1) {
        b->fast_start = 0;
        gmm_model_init(rec->y, g);
        g->frames_since_reset = g->attach_delay + 1u;
    } else if ((b->fast_bgm_support || b->dla_fast_bgm_support) && n == 1) {
        gmm_model_init(rec->y, g);
        // Unlike the fast start, this leaves attach_delay in force: the foreground goes out at
        // once only if the delay is below 3.
        g->frames_since_reset = 3;
    } else {
        gmm_process_frame(g, rec->y, lr, b->fg.fg_data, g->need_bg ? b->bg.bg_data : nullptr);
        b->fg.fg_count = g->fg_count;
    }
    // Holds the foreground back while the model settles. Without seeding and with attach_delay 10,
    // frames 1 to 10 stay silent and the eleventh is sent.
    if (g->frames_since_reset > g->attach_delay) {
        vframe_ring_attach_desc_dev(idx, rec);
        b->fg.pts = rec->pts;
        b->fg.frame = rec;
        // Receivers get the unrefined byte mask here, while fg_data holds the refined bits.
        memcpy(b->fg.fg_corse_data, g->fg_mask, px);
        ams_event_trigger(idx, &b->fg, 3);
        vframe_ring_detach_desc_dev(idx, rec);
    }
    // The background image does not wait for attach_delay; the frame is attached again, since the
    // foreground branch may not have run.
    if (g->need_bg) {
        vframe_ring_attach_desc_dev(idx, rec);
        b->bg.frame = rec;
        ams_event_trigger(idx, &b->bg, 4);
        vframe_ring_detach_desc_dev(idx, rec);
    }
    return 0;
}

extern "C" void gmm_main(void)
{
    bgm_models_register();
    AmsNode *n = ams_vdr_find("gmm");
    if (!n)
        return;
    n->event_type_mask |= 0x03;
    n->init_dev = gmm_init_dev;
    n->deinit_dev = gmm_deinit_dev;
    n->control_dev = gmm_control_dev;
    ams_event_register(gmm_trigger_dev, nullptr, 9);
}
