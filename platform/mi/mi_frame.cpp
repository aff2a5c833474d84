// Frames: a pool of NV12 buffers, scaling and format conversion, and the
// raw output queues with their eventfds.
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "platform/mi/mi_internal.h"
#include "platform/mem_owner.h"

namespace mi {
namespace {

// The pool has its own leaf lock: frames are returned from any thread.
struct Pool {
    std::mutex mu;
    // Idle frames by size, the width in the key's upper 32 bits and the height in the lower. The
    // raw pointers own the frames.
    std::map<uint64_t, std::vector<Frame *>> free;
};

Pool &pool()
{
    static Pool *p = new Pool;   // frames may be returned during exit
    return *p;
}

constexpr size_t kPoolPerSize = 8;

// Deleter of the references from frame_alloc, run by whichever thread drops the last one. Once
// eight frames of a size are idle, a further one is freed.
void pool_return(Frame *f)
{
    uint64_t key = ((uint64_t)f->w << 32) | f->h;
    Pool &p = pool();
    std::lock_guard<std::mutex> l(p.mu);
    auto &v = p.free[key];
    if (v.size() < kPoolPerSize) {
        v.push_back(f);
        return;
    }
    // The buffer was registered under its data pointer, so it is unregistered before delete frees
    // that address.
    mem_owner_remove(f->buf.data());
    delete f;
}

// Source coordinate of each destination sample, and the second sample of a
// 2-tap average when the picture shrinks by half or more.
void make_map(uint32_t dst_n, uint32_t src_off, uint32_t src_n, bool reverse, std::vector<uint32_t> *m0,
              std::vector<uint32_t> *m1)
{
    m0->resize(dst_n);
    m1->resize(dst_n);
    bool shrink = src_n >= 2 * dst_n;
    for (uint32_t i = 0; i < dst_n; i++) {
        uint32_t k = reverse ? dst_n - 1 - i : i;
        // The centre of sample k mapped into the source: for 8 samples into 4, k = 0 and 1 give 1
        // and 3. The shrink step then makes these the pairs 0,1 and 2,3.
        uint64_t c = ((uint64_t)(2 * k + 1) * src_n) / (2 * (uint64_t)dst_n);
        uint32_t s0 = (uint32_t)std::min<uint64_t>(c, src_n - 1);
        uint32_t s1 = s0;
        if (shrink) {
            s0 = s0 > 0 ? s0 - 1 : 0;
            s1 = std::min(s0 + 1, src_n - 1);
        }
        (*m0)[i] = src_off + s0;
        (*m1)[i] = src_off + s1;
    }
}

} // namespace

FrameRef frame_alloc(uint32_t w, uint32_t h)
{
    uint64_t key = ((uint64_t)w << 32) | h;
    Frame *f = nullptr;
    {
        Pool &p = pool();
        std::lock_guard<std::mutex> l(p.mu);
        auto it = p.free.find(key);
        if (it != p.free.end() && !it->second.empty()) {
            f = it->second.back();
            it->second.pop_back();
        }
    }
    // Allocation comes after the lock is released, so a large new buffer does not hold up threads
    // returning frames.
    if (!f) {
        f = new Frame;
        f->w = w;
        f->h = h;
        f->buf.resize((size_t)w * h * 3 / 2);
        mem_owner_add(MEM_OWNER_CHIP_FRAMES, f->buf.data(), f->buf.size());
    }
    // A recycled frame still has its last user's stamps and pixels; only the stamps are reset.
    f->pts_us = 0;
    f->seq = 0;
    return FrameRef(f, pool_return);
}

FrameRef frame_copy(const Frame &f)
{
    FrameRef c = frame_alloc(f.w, f.h);
    memcpy(c->buf.data(), f.buf.data(), f.size());
    c->pts_us = f.pts_us;
    c->seq = f.seq;
    return c;
}

// A count of one means no other holder can see the write. A second reference kept by the caller
// itself also forces a copy.
FrameRef frame_writable(const FrameRef &f)
{
    return f.use_count() == 1 ? f : frame_copy(*f);
}

// Frees idle frames only; one still referenced goes through pool_return when it is released later.
void frame_pool_clear()
{
    Pool &p = pool();
    std::lock_guard<std::mutex> l(p.mu);
    for (auto &kv : p.free)
        for (Frame *f : kv.second) {
            mem_owner_remove(f->buf.data());
            delete f;
        }
    p.free.clear();
}

bool scale_is_identity(const Frame &src, const ScaleOpts &o, uint32_t w, uint32_t h)
{
    bool full = (o.crop.width == 0 && o.crop.height == 0) ||
                (o.crop.x == 0 && o.crop.y == 0 && o.crop.width == src.w && o.crop.height == src.h);
    return full && !o.mirror && !o.flip && w == src.w && h == src.h;
}

void scale_nv12(const Frame &src, const ScaleOpts &o, Frame *dst)
{
    mi_rect_t c = o.crop;
    // A crop with a zero side, or found to reach past the picture, gives way to the whole picture
    // instead of being clipped.
    if (c.width == 0 || c.height == 0 || c.x + c.width > src.w || c.y + c.height > src.h)
        c = {0, 0, src.w, src.h};
    // One U/V pair covers 2x2 luma samples, so an odd crop would shift colour against luma. x = 5
    // with width 7 becomes x = 4 with width 6.
    c.x &= ~1u;
    c.y &= ~1u;
    c.width = std::max(2u, c.width & ~1u);
    c.height = std::max(2u, c.height & ~1u);
    std::vector<uint32_t> x0, x1, y0, y1;

    // Luma.
    make_map(dst->w, c.x, c.width, o.mirror, &x0, &x1);
    make_map(dst->h, c.y, c.height, o.flip, &y0, &y1);
    const uint8_t *sy = src.y();
    uint8_t *dy = dst->y();
    for (uint32_t j = 0; j < dst->h; j++) {
        const uint8_t *r0 = sy + (size_t)y0[j] * src.w;
        const uint8_t *r1 = sy + (size_t)y1[j] * src.w;
        uint8_t *d = dy + (size_t)j * dst->w;
        // Without shrinking both maps are equal, all four taps read the same sample and (4v + 2)
        // >> 2 gives v back: plain nearest neighbour.
        for (uint32_t i = 0; i < dst->w; i++)
            d[i] = (uint8_t)((r0[x0[i]] + r0[x1[i]] + r1[x0[i]] + r1[x1[i]] + 2) >> 2);
    }

    // Chroma, in U/V pairs.
    uint32_t cw = dst->w / 2, ch = dst->h / 2;
    // These maps count U/V pairs, not bytes, hence the halved crop.
    make_map(cw, c.x / 2, c.width / 2, o.mirror, &x0, &x1);
    make_map(ch, c.y / 2, c.height / 2, o.flip, &y0, &y1);
    const uint8_t *suv = src.uv();
    uint8_t *duv = dst->uv();
    for (uint32_t j = 0; j < ch; j++) {
        const uint8_t *r0 = suv + (size_t)y0[j] * src.w;
        const uint8_t *r1 = suv + (size_t)y1[j] * src.w;
        uint8_t *d = duv + (size_t)j * dst->w;
        for (uint32_t i = 0; i < cw; i++) {
            // Pair index to byte offset: pair 3 has its U at byte 6 and its V at 7.
            uint32_t a = 2 * x0[i], b = 2 * x1[i];
            d[2 * i] = (uint8_t)((r0[a] + r0[b] + r1[a] + r1[b] + 2) >> 2);
            d[2 * i + 1] = (uint8_t)((r0[a + 1] + r0[b + 1] + r1[a + 1] + r1[b + 1] + 2) >> 2);
        }
    }
    dst->pts_us = src.pts_us;
    dst->seq = src.seq;
}

void nv12_to_i420(const Frame &src, uint8_t *y, uint32_t ys, uint8_t *u, uint8_t *v, uint32_t cs, uint32_t pw,
                  uint32_t ph)
{
    for (uint32_t j = 0; j < ph; j++) {
        const uint8_t *s = src.y() + (size_t)std::min(j, src.h - 1) * src.w;
        uint8_t *d = y + (size_t)j * ys;
        // Copies the full source width whatever pw is, so pw must be at least src.w.
        memcpy(d, s, src.w);
        if (pw > src.w)
            memset(d + src.w, s[src.w - 1], pw - src.w);
    }
    uint32_t sw = src.w / 2, sh = src.h / 2;
    for (uint32_t j = 0; j < ph / 2; j++) {
        const uint8_t *s = src.uv() + (size_t)std::min(j, sh - 1) * src.w;
        uint8_t *du = u + (size_t)j * cs;
        uint8_t *dv = v + (size_t)j * cs;
        for (uint32_t i = 0; i < sw; i++) {
            du[i] = s[2 * i];
            dv[i] = s[2 * i + 1];
        }
        for (uint32_t i = sw; i < pw / 2; i++) {
            // Repeats the last real pair: with sw = 4, its U is byte 6 and its V byte 7.
            du[i] = s[2 * sw - 2];
            dv[i] = s[2 * sw - 1];
        }
    }
}

uint32_t mean_luma(const Frame &f)
{
    // A sparse grid is plenty for an exposure reading.
    uint64_t sum = 0, n = 0;
    // At 1920x1080 the steps are 30 and 22, which reads 64 samples in each of 49 rows. Small
    // pictures fall back to a step of 1.
    uint32_t sx = std::max(1u, f.w / 64), sy = std::max(1u, f.h / 48);
    for (uint32_t j = sy / 2; j < f.h; j += sy) {
        const uint8_t *r = f.y() + (size_t)j * f.w;
        for (uint32_t i = sx / 2; i < f.w; i += sx) {
            sum += r[i];
            n++;
        }
    }
    return n ? (uint32_t)(sum / n) : 0;
}

void efd_set(int efd, bool *signalled, bool readable)
{
    // The flag stands for the descriptor's state, so a system call is made only on a change.
    if (efd < 0 || *signalled == readable)
        return;
    if (readable) {
        uint64_t one = 1;
        ssize_t r = write(efd, &one, sizeof one);
        (void)r;
    } else {
        // One read resets the eventfd's counter to zero, which ends its readable state.
        uint64_t v;
        ssize_t r = read(efd, &v, sizeof v);
        (void)r;
    }
    *signalled = readable;
}

// Creates the eventfd on first use. Call it after changing q directly, or waiters see a stale
// state.
void outq_sync(OutQueue *oq)
{
    if (oq->efd < 0)
        oq->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    efd_set(oq->efd, &oq->signalled, !oq->q.empty());
}

void outq_push(OutQueue *oq, const FrameRef &f)
{
    if (oq->user_depth == 0)
        return;
    // The oldest frames make room: at depth 3 with 3 queued, one goes. The loop also trims a queue
    // whose depth was lowered.
    while (oq->q.size() >= oq->user_depth)
        oq->q.pop_front();
    oq->q.push_back(f);
    outq_sync(oq);
}

void outq_clear(OutQueue *oq)
{
    oq->q.clear();
    if (oq->efd >= 0)
        efd_set(oq->efd, &oq->signalled, false);
}

} // namespace mi
