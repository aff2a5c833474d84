// Encoder channels: settings, the encoding thread of each channel, and the
// bounded queue of finished frames with its eventfd.
#include <fcntl.h>
#include <inttypes.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/mi/mi_encoder.h"

namespace mi {

// Runs the encoder channels, from raw picture to finished stream. venc_input puts pictures into a
// channel's short input queue; the channel's thread encodes them and queues the results, and
// mi_venc_get_stream lends these to the caller until mi_venc_release_stream. Setters don't touch
// the encoder: they change the stored settings and bump a generation number, which the thread
// compares before its next picture. The channel table is guarded by g_mu and each channel by its
// own mu; where both are held, g_mu is taken first. A channel takes no pictures until
// mi_venc_start_recv_pic.
struct EncFrame {
    EncOut out;
    uint64_t seq = 0;
    uint64_t pts_us = 0;
    uint32_t w = 0, h = 0, type = 0;
};

// One lock (mu) guards everything here; the thread owns `enc` alone.
struct VencChn {
    uint32_t chn = 0, dev = 0;
    std::mutex mu;
    std::condition_variable cv_in, cv_out;
    // The settings wanted now. The encoder may still run with older ones until the thread takes
    // its next picture.
    EncCfg cfg;
    // Code that changes cfg has to bump this through changed(), or the thread will not notice the
    // new settings.
    uint64_t gen = 1;               // bumped on every change of cfg
    mi_venc_super_frame_t super{};
    mi_venc_input_source_t input{};
    bool recv = false;
    bool idr = false;
    uint32_t idr_instant = 0;
    // Pictures waiting to be encoded, at most kInDepth of them.
    std::deque<FrameRef> in;
    std::deque<std::unique_ptr<EncFrame>> out;
    // Sum of the data sizes in out. Frames moved to held no longer count, so a slow reader of
    // borrowed frames doesn't use up the channel's buffer limit.
    size_t out_bytes = 0;
    // Frames lent out by mi_venc_get_stream. The caller's pack pointers lead into their data, so a
    // frame must stay here until it is released.
    std::list<std::unique_ptr<EncFrame>> held;
    // Pictures that gave no stream: pushed out of the input queue, not fitting the channel,
    // refused for lack of room, or failed in the encoder.
    uint64_t dropped = 0;
    // Number of the next finished frame. Dropped pictures use none, and mi_venc_release_stream
    // finds a frame by it.
    uint64_t next_seq = 0;
    int efd = -1;
    bool signalled = false;
    // Set once by stop_chn. It ends the thread and makes waiting readers return MI_E_UNEXIST.
    bool quit = false;
    void *enc = nullptr;            // opened by create, then the thread's
    EncCfg enc_cfg;                 // what `enc` was opened with
    uint64_t enc_gen = 0;
    const EncoderOps *ops = nullptr;
    std::thread th;
};

namespace {

#define ERR(reason) MI_ERR(MI_MOD_VENC, reason)

constexpr size_t kInDepth = 2;
constexpr size_t kMaxOutFrames = 120;
constexpr size_t kMaxHeld = 16;

// Limit for finished bytes waiting in out. With buf_size 0 it is the size of one raw 4:2:0
// picture: 1920x1080 gives 3110400 bytes.
uint32_t buf_limit(const mi_venc_chn_attr_t &a)
{
    return a.buf_size ? a.buf_size : a.width * a.height * 3 / 2;
}

uint32_t dev_of(uint32_t type)
{
    return type == MI_VENC_TYPE_JPEG ? 1 : 0;
}

// The mode must belong to the channel's codec. JPEG also takes 0, which the callers of check_attr
// then store as MJPEG_FIXQP.
bool rc_mode_ok(uint32_t type, uint32_t mode)
{
    switch (type) {
    case MI_VENC_TYPE_H264:
        return mode == MI_VENC_RC_H264_CBR || mode == MI_VENC_RC_H264_VBR || mode == MI_VENC_RC_H264_FIXQP;
    case MI_VENC_TYPE_H265:
        return mode == MI_VENC_RC_H265_CBR || mode == MI_VENC_RC_H265_VBR || mode == MI_VENC_RC_H265_FIXQP;
    case MI_VENC_TYPE_JPEG:
        return mode == MI_VENC_RC_MJPEG_FIXQP || mode == 0;
    default:
        return false;
    }
}

// Checks what can be judged from the attributes alone; the device's size limit and a clash with an
// existing channel are left to the callers.
int check_attr(const mi_venc_chn_attr_t &a)
{
    if (a.type != MI_VENC_TYPE_H264 && a.type != MI_VENC_TYPE_H265 && a.type != MI_VENC_TYPE_JPEG)
        return ERR(MI_E_NOT_SUPPORT);
    // Odd sizes are refused because 4:2:0 chroma has half the luma's width and height.
    if (a.width < 16 || a.height < 16 || a.width > 8192 || a.height > 8192 || (a.width & 1) || (a.height & 1))
        return ERR(MI_E_INVALID);
    if ((a.max_width && a.width > a.max_width) || (a.max_height && a.height > a.max_height))
        return ERR(MI_E_INVALID);
    if (!rc_mode_ok(a.type, a.rc.mode))
        return ERR(MI_E_INVALID);
    // Whole-number division: 30000/1001 counts as 29, and 1205/10 as 120, which still passes. The
    // zero checks come first to keep the division valid.
    if (a.rc.fps_num == 0 || a.rc.fps_den == 0 || a.rc.fps_num / a.rc.fps_den > 120)
        return ERR(MI_E_INVALID);
    if (a.type != MI_VENC_TYPE_JPEG) {
        if (a.rc.gop == 0 || a.rc.gop > 3600)
            return ERR(MI_E_INVALID);
        bool fixqp = a.rc.mode == MI_VENC_RC_H264_FIXQP || a.rc.mode == MI_VENC_RC_H265_FIXQP;
        if (!fixqp && (a.rc.bitrate < 8000 || a.rc.bitrate > 100000000))
            return ERR(MI_E_INVALID);
        if (fixqp && (a.rc.p_qp > 51 || a.rc.i_qp > 51))
            return ERR(MI_E_INVALID);
        // A max_qp of 0 means no range was given, so min_qp is then not compared with it; qp_range
        // reads it the same way.
        if (a.rc.max_qp > 51 || a.rc.min_qp > 51 || (a.rc.max_qp && a.rc.min_qp > a.rc.max_qp))
            return ERR(MI_E_INVALID);
    }
    return 0;
}

// Under c->mu.
void sync_fd(VencChn &c)
{
    efd_set(c.efd, &c.signalled, !c.out.empty());
}

// Finds a channel and lets go of g_mu again. The shared pointer keeps the channel's memory valid
// even if it is destroyed meanwhile; the caller then sees a stopped channel, not a freed one.
std::shared_ptr<VencChn> lookup(uint32_t chn)
{
    std::lock_guard<std::mutex> l(g_mu);
    if (chn >= MI_VENC_MAX_CHNS)
        return nullptr;
    return sys().venc[chn];
}

// Thread "mi_venc%d": encodes the queued pictures with the channel's
// settings as they stand when each picture is taken.
void venc_thread(std::shared_ptr<VencChn> cp)
{
    VencChn &c = *cp;
    char name[16];
    snprintf(name, sizeof name, "mi_venc%u", c.chn);
    pthread_setname_np(pthread_self(), name);
    std::unique_lock<std::mutex> l(c.mu);
    // Takes over the encoder handle. Clearing c.enc leaves stop_chn nothing to close twice, as the
    // thread closes its own handle on the way out.
    void *enc = c.enc;
    c.enc = nullptr;
    const EncoderOps *ops = c.ops;
    // Settings may change before this thread first runs: start from those
    // the encoder was opened with.
    EncCfg cur = c.enc_cfg;
    uint64_t cur_gen = c.enc_gen;
    EncOut out;
    while (true) {
        // quit is looked at before the queue, so pictures still waiting at a stop are discarded,
        // not encoded.
        c.cv_in.wait(l, [&] { return c.quit || !c.in.empty(); });
        if (c.quit)
            break;
        FrameRef f = c.in.front();
        c.in.pop_front();
        bool reopened = false;
        if (c.gen != cur_gen) {
            EncCfg next = c.cfg;
            uint64_t g = c.gen;
            // Opening or changing an encoder can take long, so it runs unlocked on local copies. A
            // setting changed meanwhile makes gen differ from g and is picked up with the next
            // picture.
            l.unlock();
            // A non-zero result means the running encoder can't take the new settings, so it is
            // closed and a new one opened with them.
            if (!enc || ops->reconfig(enc, cur, next) != 0) {
                if (enc)
                    ops->close(enc);
                int err = 0;
                enc = ops->open(next, &err);
                reopened = true;
            }
            cur = next;
            l.lock();
            // Noted even when open failed. The channel then has no encoder and drops its pictures
            // until the next change of settings leads to another try.
            cur_gen = g;
        }
        // A JPEG channel encodes each picture on its own: one up to its size
        // is taken, the missing edge lines and columns repeated (the VPE's
        // JPEG port delivers 352 lines to a 360-line channel).
        const bool fits = cur.attr.type == MI_VENC_TYPE_JPEG
                              ? f->w <= cur.attr.width && f->h <= cur.attr.height
                              : f->w == cur.attr.width && f->h == cur.attr.height;
        // Room is checked before encoding: a picture refused here never reaches the encoder, so
        // later frames don't refer to one the reader didn't get. The byte limit is compared with
        // what is already queued, so the last frame accepted may go past it.
        if (!enc || !fits || c.out.size() >= kMaxOutFrames || c.out_bytes >= buf_limit(cur.attr)) {
            // No room, or a picture of the old size still on its way.
            c.dropped++;
            continue;
        }
        // The request is taken under the lock before encoding starts. One that arrives during the
        // encoding stays set and applies to the next picture.
        bool idr = c.idr || reopened;
        c.idr = false;
        l.unlock();
        int r = ops->encode(enc, *f, idr, &out);
        l.lock();
        if (r < 0) {
            c.dropped++;
            // The key frame asked for was not made, so the request is put back for the next
            // picture; one that came in meanwhile is kept too.
            c.idr = c.idr || idr;
            continue;
        }
        // The encoder gave nothing for this picture. That is no error and doesn't count as
        // dropped.
        if (out.pack_count == 0)
            continue;
        auto e = std::make_unique<EncFrame>();
        e->out = std::move(out);
        // The old value was moved from, so the next picture starts with a fresh one.
        out = EncOut{};
        e->seq = c.next_seq++;
        e->pts_us = f->pts_us;
        e->w = cur.attr.width;
        e->h = cur.attr.height;
        e->type = cur.attr.type;
        c.out_bytes += e->out.data.size();
        c.out.push_back(std::move(e));
        sync_fd(c);
        c.cv_out.notify_all();
    }
    l.unlock();
    if (enc)
        ops->close(enc);
}

// Stops the thread and frees the encoder and the eventfd. Callers hold g_mu during the join, so
// nothing the thread runs may wait for g_mu. c->mu must be released before the join, since the
// thread needs it to see quit.
void stop_chn(const std::shared_ptr<VencChn> &c)
{
    {
        std::lock_guard<std::mutex> l(c->mu);
        c->quit = true;
        c->cv_in.notify_all();
        c->cv_out.notify_all();
    }
    if (c->th.joinable())
        c->th.join();
    // Still set only when the thread never took the handle over.
    if (c->enc) {
        c->ops->close(c->enc);
        c->enc = nullptr;
    }
    // Closed after the join, because the thread signals this descriptor for each frame it
    // finishes.
    if (c->efd >= 0) {
        close(c->efd);
        c->efd = -1;
    }
}

// Applies a change to the channel's settings (under c.mu).
void changed(VencChn &c)
{
    c.gen++;
}

std::string attr_str(const mi_venc_chn_attr_t *a)
{
    if (!a)
        return "";
    char b[200];
    snprintf(b, sizeof b, "type=%u profile=%u %ux%u max=%ux%u buf=%u rc=%u gop=%u fps=%u/%u bitrate=%u qp=%u..%u i/p=%u/%u",
             a->type, a->profile, a->width, a->height, a->max_width, a->max_height, a->buf_size, a->rc.mode, a->rc.gop,
             a->rc.fps_num, a->rc.fps_den, a->rc.bitrate, a->rc.min_qp, a->rc.max_qp, a->rc.i_qp, a->rc.p_qp);
    return b;
}

} // namespace

const EncoderOps *encoder_ops(uint32_t type)
{
    switch (type) {
    case MI_VENC_TYPE_H264: return &kX264Ops;
    case MI_VENC_TYPE_H265: return &kX265Ops;
    case MI_VENC_TYPE_JPEG: return &kJpegOps;
    default: return nullptr;
    }
}

// Divides one frame's NAL units into at most two packs: those before the first picture slice, and
// everything from it on. SPS, PPS, SEI and one IDR slice give a pack of 3 units, typed as SPS, and
// a pack of 1. A frame of slices alone gives one pack, and so does one without slices.
void group_packs(const std::vector<NalRef> &nals, EncOut *out)
{
    out->pack_count = 0;
    size_t first_vcl = nals.size();
    for (size_t i = 0; i < nals.size(); i++)
        if (nals[i].vcl) {
            first_vcl = i;
            break;
        }
    auto add = [&](size_t from, size_t to) {
        if (from >= to || out->pack_count >= MI_VENC_MAX_PACKS)
            return;
        uint32_t k = out->pack_count++;
        out->pack_off[k] = nals[from].off;
        // Runs from the start of the first unit to the end of the last, so the units must lie in
        // order and without gaps in the frame's data.
        out->pack_len[k] = nals[to - 1].off + nals[to - 1].len - nals[from].off;
        out->nal_type[k] = nals[from].type;
        out->nal_count[k] = (uint32_t)(to - from);
    };
    add(0, first_vcl);
    add(first_vcl, nals.size());
}

// Builds a map of QP offsets, one per block, row by row; it is empty when no region counts. Sizes
// are rounded up, so 1920x1080 with 16-pixel blocks gives 120 by 68. Where regions overlap, the
// one with the higher index wins.
std::vector<float> roi_offsets(const EncCfg &cfg, uint32_t block)
{
    const uint32_t bw = (cfg.attr.width + block - 1) / block, bh = (cfg.attr.height + block - 1) / block;
    std::vector<float> q;
    for (const mi_venc_roi_cfg_t &r : cfg.roi) {
        // An absolute QP has no equivalent offset: it stays a stored setting.
        if (!r.enable || r.abs_qp || r.qp == 0 || r.rect.width == 0 || r.rect.height == 0)
            continue;
        if (q.empty())
            q.assign((size_t)bw * bh, 0.0f);
        uint32_t x0 = r.rect.x / block, y0 = r.rect.y / block;
        // A block that is only partly covered gets the offset as well: x 8 and width 16 with
        // 16-pixel blocks gives x0 0 and x1 2. The end is cut at the picture's edge.
        uint32_t x1 = std::min(bw, (r.rect.x + r.rect.width + block - 1) / block);
        uint32_t y1 = std::min(bh, (r.rect.y + r.rect.height + block - 1) / block);
        for (uint32_t y = y0; y < y1; y++)
            for (uint32_t x = x0; x < x1; x++)
                q[(size_t)y * bw + x] = (float)r.qp;
    }
    return q;
}

// Works out the QP limits: 0 to 51 by default, replaced by the attributes' range if that has a
// max_qp, and this in turn by the range from mi_venc_set_rc_param. Attributes of 20..45 with
// parameters of 28..40 give 28..40. The clamps keep lo from exceeding hi.
void qp_range(const EncCfg &cfg, int *qp_min, int *qp_max)
{
    int lo = 0, hi = 51;
    const mi_venc_rc_attr_t &rc = cfg.attr.rc;
    if (rc.max_qp) {
        lo = (int)rc.min_qp;
        hi = (int)rc.max_qp;
    }
    if (cfg.rc_param_set && cfg.rc_param.max_qp) {
        lo = (int)cfg.rc_param.min_qp;
        hi = (int)cfg.rc_param.max_qp;
    }
    hi = std::clamp(hi, 1, 51);
    lo = std::clamp(lo, 0, hi);
    *qp_min = lo;
    *qp_max = hi;
}

float ip_factor(const EncCfg &cfg)
{
    if (!cfg.rc_param_set)
        return 1.4f;
    return (float)std::clamp(exp2(cfg.rc_param.ip_qp_delta / 6.0), 0.5, 4.0);
}

// Reads the channel table without locking, so the caller must hold g_mu.
bool venc_chn_exists(uint32_t dev, uint32_t chn)
{
    return chn < MI_VENC_MAX_CHNS && sys().venc[chn] && sys().venc[chn]->dev == dev;
}

// Hands a picture to the channel without waiting for the encoder. When the queue is full the
// oldest picture gives way, so a slow encoder works on recent pictures and doesn't hold up the
// source.
void venc_input(const std::shared_ptr<VencChn> &c, const FrameRef &f)
{
    std::lock_guard<std::mutex> l(c->mu);
    if (!c->recv)
        return;
    if (c->in.size() >= kInDepth) {
        c->in.pop_front();
        c->dropped++;
    }
    c->in.push_back(f);
    c->cv_in.notify_one();
}

// Stops every channel, with g_mu held by the caller. Bindings and regions that point at the
// channels are left alone, unlike in mi_venc_destroy_chn.
void venc_destroy_all_locked()
{
    System &s = sys();
    for (auto &c : s.venc) {
        if (!c)
            continue;
        stop_chn(c);
        c.reset();
    }
}

} // namespace mi

using namespace mi;

// Records the size limit for the device's channels. Creating a device is optional for them:
// without one, only the general limits of check_attr apply.
extern "C" int mi_venc_create_dev(uint32_t dev, const mi_venc_dev_attr_t *attr)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    System &s = sys();
    int r = 0;
    if (dev >= MI_VENC_MAX_DEVS)
        r = ERR(MI_E_INVALID);
    else if (!attr)
        r = ERR(MI_E_NULL);
    else if (!s.inited)
        r = ERR(MI_E_NOT_INIT);
    else if (s.venc_dev_created[dev])
        r = ERR(MI_E_EXIST);
    else if (attr->max_width < 16 || attr->max_height < 16 || attr->max_width > 8192 || attr->max_height > 8192)
        r = ERR(MI_E_INVALID);
    else {
        s.venc_dev_created[dev] = true;
        s.venc_dev[dev] = *attr;
    }
    return trace(__func__, r, "dev=%u max=%ux%u", dev, attr ? attr->max_width : 0, attr ? attr->max_height : 0);
}

// Refused with MI_E_BUSY while a channel of this device exists.
extern "C" int mi_venc_destroy_dev(uint32_t dev)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    System &s = sys();
    int r = dev >= MI_VENC_MAX_DEVS ? ERR(MI_E_INVALID) : !s.venc_dev_created[dev] ? ERR(MI_E_UNEXIST) : 0;
    for (auto &c : s.venc)
        if (!r && c && c->dev == dev)
            r = ERR(MI_E_BUSY);
    if (!r)
        s.venc_dev_created[dev] = false;
    return trace(__func__, r, "dev=%u", dev);
}

extern "C" int mi_venc_create_chn(uint32_t chn, const mi_venc_chn_attr_t *attr)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    System &s = sys();
    int r = 0;
    if (chn >= MI_VENC_MAX_CHNS)
        r = ERR(MI_E_INVALID);
    else if (!attr)
        r = ERR(MI_E_NULL);
    else if (!s.inited)
        r = ERR(MI_E_NOT_INIT);
    else if (s.venc[chn])
        r = ERR(MI_E_EXIST);
    else
        r = check_attr(*attr);
    uint32_t dev = attr ? dev_of(attr->type) : 0;
    // With a device of at most 1920x1080, a 2560x1440 channel is refused here although check_attr
    // accepts it.
    if (!r && s.venc_dev_created[dev] &&
        (attr->width > s.venc_dev[dev].max_width || attr->height > s.venc_dev[dev].max_height))
        r = ERR(MI_E_INVALID);
    if (!r) {
        auto c = std::make_shared<VencChn>();
        c->chn = chn;
        c->dev = dev;
        c->cfg.attr = *attr;
        if (attr->rc.mode == 0)
            c->cfg.attr.rc.mode = MI_VENC_RC_MJPEG_FIXQP;
        c->cfg.threads = settings().enc_threads;
        c->ops = encoder_ops(attr->type);
        int err = 0;
        // Opened here and not in the thread, so that settings the encoder refuses make this call
        // fail.
        c->enc = c->ops->open(c->cfg, &err);
        c->enc_cfg = c->cfg;
        // Lets the thread see whether the settings changed between this open and its first
        // picture.
        c->enc_gen = c->gen;
        c->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (!c->enc || c->efd < 0) {
            if (c->enc)
                c->ops->close(c->enc);
            if (c->efd >= 0)
                close(c->efd);
            // An encoder that did open means the eventfd was what failed. c->enc is only tested
            // for null here, as it is closed by now.
            r = ERR(c->enc ? MI_E_NO_MEM : err ? err : MI_E_INVALID);
        } else {
            c->th = std::thread(venc_thread, c);
            s.venc[chn] = c;
        }
    }
    return trace(__func__, r, "chn=%u %s", chn, attr_str(attr).c_str());
}

extern "C" int mi_venc_destroy_chn(uint32_t chn)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    System &s = sys();
    int r = chn >= MI_VENC_MAX_CHNS ? ERR(MI_E_INVALID) : !s.venc[chn] ? ERR(MI_E_UNEXIST) : 0;
    if (!r) {
        // Emptying the slot first takes the channel out of reach of new lookups. Calls that
        // already hold the pointer keep the object alive until they return.
        std::shared_ptr<VencChn> c = std::move(s.venc[chn]);
        // A binding into a destroyed channel would lead nowhere.
        for (size_t i = s.binds.size(); i-- > 0;)
            if (s.binds[i].dst.module == MI_MOD_VENC && s.binds[i].dst.chn == chn)
                s.binds.erase(s.binds.begin() + (std::ptrdiff_t)i);
        rgn_detach_target({MI_MOD_VENC, c->dev, chn, 0});
        stop_chn(c);
    }
    return trace(__func__, r, "chn=%u", chn);
}

extern "C" int mi_venc_get_chn_devid(uint32_t chn, uint32_t *dev)
{
    MI_INJECT();
    auto c = lookup(chn);
    int r = chn >= MI_VENC_MAX_CHNS ? ERR(MI_E_INVALID) : !c ? ERR(MI_E_UNEXIST) : !dev ? ERR(MI_E_NULL) : 0;
    if (!r)
        *dev = c->dev;
    return trace(__func__, r, "chn=%u dev=%u", chn, r ? 0 : *dev);
}

// Replaces the attributes of a running channel. Parameters set by other calls, such as rc_param
// and the regions, stay, and a range set through rc_param still goes before the new min_qp and
// max_qp.
extern "C" int mi_venc_set_chn_attr(uint32_t chn, const mi_venc_chn_attr_t *attr)
{
    MI_INJECT();
    if (!attr)
        return trace(__func__, ERR(MI_E_NULL), "chn=%u", chn);
    std::lock_guard<std::mutex> g(g_mu);
    System &s = sys();
    std::shared_ptr<VencChn> c = chn < MI_VENC_MAX_CHNS ? s.venc[chn] : nullptr;
    int r = chn >= MI_VENC_MAX_CHNS ? ERR(MI_E_INVALID) : !c ? ERR(MI_E_UNEXIST) : check_attr(*attr);
    if (!r) {
        std::lock_guard<std::mutex> l(c->mu);
        // The codec is fixed for the channel's life: its device and its encoder functions were
        // chosen from it at creation.
        if (attr->type != c->cfg.attr.type)
            r = ERR(MI_E_NOT_SUPPORT);
        else if (s.venc_dev_created[c->dev] &&
                 (attr->width > s.venc_dev[c->dev].max_width || attr->height > s.venc_dev[c->dev].max_height))
            r = ERR(MI_E_INVALID);
        else {
            c->cfg.attr = *attr;
            if (attr->rc.mode == 0)
                c->cfg.attr.rc.mode = MI_VENC_RC_MJPEG_FIXQP;
            changed(*c);
        }
    }
    return trace(__func__, r, "chn=%u %s", chn, attr_str(attr).c_str());
}

extern "C" int mi_venc_get_chn_attr(uint32_t chn, mi_venc_chn_attr_t *attr)
{
    MI_INJECT();
    auto c = lookup(chn);
    int r = chn >= MI_VENC_MAX_CHNS ? ERR(MI_E_INVALID) : !c ? ERR(MI_E_UNEXIST) : !attr ? ERR(MI_E_NULL) : 0;
    if (!r) {
        std::lock_guard<std::mutex> l(c->mu);
        *attr = c->cfg.attr;
    }
    return trace(__func__, r, "chn=%u", chn);
}

extern "C" int mi_venc_start_recv_pic(uint32_t chn)
{
    MI_INJECT();
    auto c = lookup(chn);
    int r = chn >= MI_VENC_MAX_CHNS ? ERR(MI_E_INVALID) : !c ? ERR(MI_E_UNEXIST) : 0;
    if (!r) {
        std::lock_guard<std::mutex> l(c->mu);
        c->recv = true;
    }
    return trace(__func__, r, "chn=%u", chn);
}

// Discards pictures not yet encoded. One already in the encoder may still come out, and finished
// frames stay available to mi_venc_get_stream.
extern "C" int mi_venc_stop_recv_pic(uint32_t chn)
{
    MI_INJECT();
    auto c = lookup(chn);
    int r = chn >= MI_VENC_MAX_CHNS ? ERR(MI_E_INVALID) : !c ? ERR(MI_E_UNEXIST) : 0;
    if (!r) {
        std::lock_guard<std::mutex> l(c->mu);
        c->recv = false;
        c->in.clear();
    }
    return trace(__func__, r, "chn=%u", chn);
}

// Makes the next picture that gets encoded a key frame. Several requests before it give one key
// frame; instant is only stored.
extern "C" int mi_venc_request_idr(uint32_t chn, uint32_t instant)
{
    MI_INJECT();
    auto c = lookup(chn);
    int r = chn >= MI_VENC_MAX_CHNS ? ERR(MI_E_INVALID) : !c ? ERR(MI_E_UNEXIST) : 0;
    if (!r) {
        std::lock_guard<std::mutex> l(c->mu);
        c->idr = true;
        c->idr_instant = instant;
    }
    return trace(__func__, r, "chn=%u instant=%u", chn, instant);
}

namespace {

// Common body of the small get/set pairs: runs `fn` on the channel under its
// lock when the channel exists and `p` is not null.
template <typename Fn>
int with_chn(uint32_t chn, const void *p, Fn fn)
{
    auto c = lookup(chn);
    if (chn >= MI_VENC_MAX_CHNS)
        return ERR(MI_E_INVALID);
    if (!c)
        return ERR(MI_E_UNEXIST);
    if (!p)
        return ERR(MI_E_NULL);
    std::lock_guard<std::mutex> l(c->mu);
    return fn(*c);
}

bool is_avc_hevc(const VencChn &c)
{
    return c.cfg.attr.type == MI_VENC_TYPE_H264 || c.cfg.attr.type == MI_VENC_TYPE_H265;
}

} // namespace

extern "C" int mi_venc_get_rc_param(uint32_t chn, mi_venc_rc_param_t *param)
{
    MI_INJECT();
    int r = with_chn(chn, param, [&](VencChn &c) {
        if (!is_avc_hevc(c))
            return ERR(MI_E_NOT_SUPPORT);
        if (c.cfg.rc_param_set) {
            *param = c.cfg.rc_param;
        } else {
            // Before any set: what the channel's attributes give.
            memset(param, 0, sizeof *param);
            int lo, hi;
            qp_range(c.cfg, &lo, &hi);
            param->min_qp = param->min_i_qp = (uint32_t)lo;
            param->max_qp = param->max_i_qp = (uint32_t)hi;
            param->ip_qp_delta = 2;
        }
        return 0;
    });
    return trace(__func__, r, "chn=%u", chn);
}

extern "C" int mi_venc_set_rc_param(uint32_t chn, const mi_venc_rc_param_t *param)
{
    MI_INJECT();
    int r = with_chn(chn, param, [&](VencChn &c) {
        if (!is_avc_hevc(c))
            return ERR(MI_E_NOT_SUPPORT);
        // A max_qp of 0 passes only with min_qp 0; qp_range then goes on using the attributes'
        // range.
        if (param->max_qp > 51 || param->min_qp > param->max_qp || param->max_i_qp > 51 ||
            param->min_i_qp > param->max_i_qp || param->ip_qp_delta < -12 || param->ip_qp_delta > 12)
            return ERR(MI_E_INVALID);
        c.cfg.rc_param = *param;
        c.cfg.rc_param_set = true;
        changed(c);
        return 0;
    });
    return trace(__func__, r,
                 "chn=%u thrd=%u/%u rowqp=%u qp=%u..%u ipqp=%d change=%d iqp=%u..%u ipprop=%u", chn,
                 param ? param->thrd_i : 0, param ? param->thrd_p : 0, param ? param->row_qp_delta : 0,
                 param ? param->min_qp : 0, param ? param->max_qp : 0, param ? param->ip_qp_delta : 0,
                 param ? param->change_pos : 0, param ? param->min_i_qp : 0, param ? param->max_i_qp : 0,
                 param ? param->max_ip_prop : 0);
}

extern "C" int mi_venc_get_super_frame_cfg(uint32_t chn, mi_venc_super_frame_t *cfg)
{
    MI_INJECT();
    int r = with_chn(chn, cfg, [&](VencChn &c) {
        *cfg = c.super;
        return 0;
    });
    return trace(__func__, r, "chn=%u", chn);
}

extern "C" int mi_venc_set_super_frame_cfg(uint32_t chn, const mi_venc_super_frame_t *cfg)
{
    MI_INJECT();
    int r = with_chn(chn, cfg, [&](VencChn &c) {
        if (cfg->mode > MI_VENC_SUPER_FRAME_REENCODE)
            return ERR(MI_E_INVALID);
        // No changed() here: the thread doesn't read this setting, so there is nothing to apply.
        c.super = *cfg;
        return 0;
    });
    return trace(__func__, r, "chn=%u mode=%u bits=%u/%u/%u", chn, cfg ? cfg->mode : 0, cfg ? cfg->i_bits : 0,
                 cfg ? cfg->p_bits : 0, cfg ? cfg->b_bits : 0);
}

extern "C" int mi_venc_set_roi_cfg(uint32_t chn, const mi_venc_roi_cfg_t *cfg)
{
    MI_INJECT();
    int r = with_chn(chn, cfg, [&](VencChn &c) {
        if (!is_avc_hevc(c))
            return ERR(MI_E_NOT_SUPPORT);
        // As an offset qp may be -51 to 51, as an absolute value only 0 to 51.
        if (cfg->index >= MI_VENC_MAX_ROI || cfg->qp < -51 || cfg->qp > 51 || (cfg->abs_qp && cfg->qp < 0))
            return ERR(MI_E_INVALID);
        c.cfg.roi[cfg->index] = *cfg;
        changed(c);
        return 0;
    });
    return trace(__func__, r, "chn=%u index=%u enable=%u abs=%u qp=%d rect=(%u,%u,%u,%u)", chn,
                 cfg ? cfg->index : 0, cfg ? cfg->enable : 0, cfg ? cfg->abs_qp : 0, cfg ? cfg->qp : 0,
                 cfg ? cfg->rect.x : 0, cfg ? cfg->rect.y : 0, cfg ? cfg->rect.width : 0, cfg ? cfg->rect.height : 0);
}

extern "C" int mi_venc_get_roi_cfg(uint32_t chn, uint32_t index, mi_venc_roi_cfg_t *cfg)
{
    MI_INJECT();
    int r = with_chn(chn, cfg, [&](VencChn &c) {
        if (index >= MI_VENC_MAX_ROI)
            return ERR(MI_E_INVALID);
        *cfg = c.cfg.roi[index];
        // A slot that was not set yet doesn't hold its own number, so it is filled in for the
        // caller.
        cfg->index = index;
        return 0;
    });
    return trace(__func__, r, "chn=%u index=%u", chn, index);
}

namespace {

// Shared by the H.264 and H.265 setters; type is the codec the calling function is meant for, and
// a channel of another codec is refused.
int set_vui(uint32_t chn, const mi_venc_vui_t *vui, uint32_t type)
{
    return with_chn(chn, vui, [&](VencChn &c) {
        if (c.cfg.attr.type != type)
            return ERR(MI_E_NOT_SUPPORT);
        c.cfg.vui = *vui;
        c.cfg.vui_set = true;
        changed(c);
        return 0;
    });
}

int get_vui(uint32_t chn, mi_venc_vui_t *vui, uint32_t type)
{
    return with_chn(chn, vui, [&](VencChn &c) {
        if (c.cfg.attr.type != type)
            return ERR(MI_E_NOT_SUPPORT);
        if (c.cfg.vui_set) {
            *vui = c.cfg.vui;
        } else {
            // What the encoder writes by itself.
            const mi_venc_rc_attr_t &rc = c.cfg.attr.rc;
            memset(vui, 0, sizeof *vui);
            vui->timing_info_present = 1;
            vui->fixed_frame_rate = 1;
            vui->num_units_in_tick = rc.fps_den;
            // H.264 counts two ticks per frame, H.265 one: 25 frames a second gives a time_scale
            // of 50 for H.264 and 25 for H.265, with one unit per tick.
            vui->time_scale = type == MI_VENC_TYPE_H264 ? 2 * rc.fps_num : rc.fps_num;
        }
        return 0;
    });
}

} // namespace

extern "C" int mi_venc_set_h264_vui(uint32_t chn, const mi_venc_vui_t *vui)
{
    MI_INJECT();
    int r = set_vui(chn, vui, MI_VENC_TYPE_H264);
    return trace(__func__, r, "chn=%u timing=%u fixed=%u tick=%u scale=%u colour=%u", chn,
                 vui ? vui->timing_info_present : 0, vui ? vui->fixed_frame_rate : 0, vui ? vui->num_units_in_tick : 0,
                 vui ? vui->time_scale : 0, vui ? vui->colour_description_present : 0);
}

extern "C" int mi_venc_get_h264_vui(uint32_t chn, mi_venc_vui_t *vui)
{
    MI_INJECT();
    return trace(__func__, get_vui(chn, vui, MI_VENC_TYPE_H264), "chn=%u", chn);
}

extern "C" int mi_venc_set_h265_vui(uint32_t chn, const mi_venc_vui_t *vui)
{
    MI_INJECT();
    int r = set_vui(chn, vui, MI_VENC_TYPE_H265);
    return trace(__func__, r, "chn=%u timing=%u tick=%u scale=%u colour=%u", chn, vui ? vui->timing_info_present : 0,
                 vui ? vui->num_units_in_tick : 0, vui ? vui->time_scale : 0,
                 vui ? vui->colour_description_present : 0);
}

extern "C" int mi_venc_get_h265_vui(uint32_t chn, mi_venc_vui_t *vui)
{
    MI_INJECT();
    return trace(__func__, get_vui(chn, vui, MI_VENC_TYPE_H265), "chn=%u", chn);
}

extern "C" int mi_venc_set_h264_entropy(uint32_t chn, const mi_venc_h264_entropy_t *e)
{
    MI_INJECT();
    int r = with_chn(chn, e, [&](VencChn &c) {
        if (c.cfg.attr.type != MI_VENC_TYPE_H264)
            return ERR(MI_E_NOT_SUPPORT);
        if (e->entropy_i > MI_VENC_ENTROPY_CABAC || e->entropy_p > MI_VENC_ENTROPY_CABAC)
            return ERR(MI_E_INVALID);
        c.cfg.entropy = *e;
        changed(c);
        return 0;
    });
    return trace(__func__, r, "chn=%u i=%u p=%u", chn, e ? e->entropy_i : 0, e ? e->entropy_p : 0);
}

extern "C" int mi_venc_get_h264_entropy(uint32_t chn, mi_venc_h264_entropy_t *e)
{
    MI_INJECT();
    int r = with_chn(chn, e, [&](VencChn &c) {
        if (c.cfg.attr.type != MI_VENC_TYPE_H264)
            return ERR(MI_E_NOT_SUPPORT);
        *e = c.cfg.entropy;
        return 0;
    });
    return trace(__func__, r, "chn=%u", chn);
}

extern "C" int mi_venc_set_input_source_config(uint32_t chn, const mi_venc_input_source_t *cfg)
{
    MI_INJECT();
    int r = with_chn(chn, cfg, [&](VencChn &c) {
        if (cfg->mode != MI_VENC_INPUT_FRAME && cfg->mode != MI_VENC_INPUT_RING)
            return ERR(MI_E_INVALID);
        // Stored and read back only. The thread doesn't use it, so gen is not bumped.
        c.input = *cfg;
        return 0;
    });
    return trace(__func__, r, "chn=%u mode=%u", chn, cfg ? cfg->mode : 0);
}

extern "C" int mi_venc_get_input_source_config(uint32_t chn, mi_venc_input_source_t *cfg)
{
    MI_INJECT();
    int r = with_chn(chn, cfg, [&](VencChn &c) {
        *cfg = c.input;
        return 0;
    });
    return trace(__func__, r, "chn=%u", chn);
}

extern "C" int mi_venc_set_jpeg_param(uint32_t chn, const mi_venc_jpeg_param_t *param)
{
    MI_INJECT();
    int r = with_chn(chn, param, [&](VencChn &c) {
        if (c.cfg.attr.type != MI_VENC_TYPE_JPEG)
            return ERR(MI_E_NOT_SUPPORT);
        if (param->qfactor < 1 || param->qfactor > 100)
            return ERR(MI_E_INVALID);
        c.cfg.jpeg_q = param->qfactor;
        changed(c);
        return 0;
    });
    return trace(__func__, r, "chn=%u q=%u", chn, param ? param->qfactor : 0);
}

extern "C" int mi_venc_get_jpeg_param(uint32_t chn, mi_venc_jpeg_param_t *param)
{
    MI_INJECT();
    int r = with_chn(chn, param, [&](VencChn &c) {
        if (c.cfg.attr.type != MI_VENC_TYPE_JPEG)
            return ERR(MI_E_NOT_SUPPORT);
        param->qfactor = c.cfg.jpeg_q;
        return 0;
    });
    return trace(__func__, r, "chn=%u q=%u", chn, r ? 0 : param->qfactor);
}

// cur_packs belongs to the oldest finished frame, the one mi_venc_get_stream returns next, so a
// caller can size its pack array by it. It is 0 when none is ready.
extern "C" int mi_venc_query(uint32_t chn, mi_venc_chn_stat_t *stat)
{
    MI_INJECT();
    int r = with_chn(chn, stat, [&](VencChn &c) {
        memset(stat, 0, sizeof *stat);
        stat->left_pics = (uint32_t)c.in.size();
        stat->left_stream_frames = (uint32_t)c.out.size();
        stat->left_stream_bytes = (uint32_t)c.out_bytes;
        stat->cur_packs = c.out.empty() ? 0 : c.out.front()->out.pack_count;
        stat->dropped_pics = c.dropped;
        return 0;
    });
    return trace_data(__func__, r, "chn=%u frames=%u packs=%u", chn, r ? 0 : stat->left_stream_frames,
                      r ? 0 : stat->cur_packs);
}

// Lends the oldest finished frame to the caller. A timeout below 0 waits without limit, 0 doesn't
// wait, and a positive one waits that many milliseconds. The pack data stays valid until the frame
// is released, so each successful call needs its mi_venc_release_stream.
extern "C" int mi_venc_get_stream(uint32_t chn, mi_venc_stream_t *stream, int32_t timeout_ms)
{
    MI_INJECT();
    auto c = lookup(chn);
    if (chn >= MI_VENC_MAX_CHNS || !c)
        return trace_data(__func__, ERR(chn >= MI_VENC_MAX_CHNS ? MI_E_INVALID : MI_E_UNEXIST), "chn=%u", chn);
    if (!stream || !stream->packs)
        return trace_data(__func__, ERR(MI_E_NULL), "chn=%u", chn);
    std::unique_lock<std::mutex> l(c->mu);
    // quit is part of the condition so that destroying the channel wakes a reader that waits
    // without limit.
    auto ready = [&] { return c->quit || !c->out.empty(); };
    if (timeout_ms < 0)
        c->cv_out.wait(l, ready);
    else if (timeout_ms > 0)
        c->cv_out.wait_for(l, std::chrono::milliseconds(timeout_ms), ready);
    // These checks come before the frame leaves the queue. After MI_E_BUSY or MI_E_SIZE it is
    // still the oldest one, and the caller can try again after releasing frames or with a larger
    // pack array.
    int r = 0;
    if (c->quit)
        r = ERR(MI_E_UNEXIST);
    else if (c->out.empty())
        r = ERR(timeout_ms == 0 ? MI_E_NO_DATA : MI_E_TIMEOUT);
    else if (c->held.size() >= kMaxHeld)
        r = ERR(MI_E_BUSY);
    else if (c->out.front()->out.pack_count > std::min<uint32_t>(stream->pack_capacity, MI_VENC_MAX_PACKS))
        r = ERR(MI_E_SIZE);
    if (r)
        return trace_data(__func__, r, "chn=%u timeout=%d", chn, timeout_ms);
    std::unique_ptr<EncFrame> e = std::move(c->out.front());
    c->out.pop_front();
    c->out_bytes -= e->out.data.size();
    // Makes the descriptor unreadable again if this was the last frame waiting.
    sync_fd(*c);
    const EncOut &o = e->out;
    stream->pack_count = o.pack_count;
    for (uint32_t i = 0; i < o.pack_count; i++) {
        mi_venc_pack_t &p = stream->packs[i];
        memset(&p, 0, sizeof p);
        // Points into the frame's own buffer; nothing is copied. Moving the owning pointer into
        // held later doesn't move the buffer.
        p.data = const_cast<uint8_t *>(o.data.data()) + o.pack_off[i];
        p.len = o.pack_len[i];
        p.pts_us = e->pts_us;
        p.nal_type = o.nal_type[i];
        p.nal_count = o.nal_count[i];
        // Set on the last pack alone, so a frame with 2 packs has it on pack 1.
        p.frame_end = i + 1 == o.pack_count;
    }
    stream->seq = e->seq;
    stream->key_frame = o.key;
    stream->ref_type = o.key ? MI_VENC_REF_IDR : MI_VENC_REF_P;
    stream->width = e->w;
    stream->height = e->h;
    stream->type = e->type;
    // Copied out because e is empty once it has been moved into held.
    uint64_t seq = e->seq;
    uint32_t packs = o.pack_count;
    c->held.push_back(std::move(e));
    return trace_data(__func__, 0, "chn=%u seq=%" PRIu64 " packs=%u key=%u", chn, seq, packs, stream->key_frame);
}

// Ends the loan of one frame and frees its data, so the pack pointers must not be used afterwards.
// Only seq is compared: frames may be released in any order, and a second release of the same one
// gives MI_E_UNEXIST.
extern "C" int mi_venc_release_stream(uint32_t chn, const mi_venc_stream_t *stream)
{
    MI_INJECT();
    int r = with_chn(chn, stream, [&](VencChn &c) {
        for (auto it = c.held.begin(); it != c.held.end(); ++it) {
            if ((*it)->seq == stream->seq) {
                c.held.erase(it);
                return 0;
            }
        }
        return ERR(MI_E_UNEXIST);
    });
    return trace_data(__func__, r, "chn=%u seq=%" PRIu64, chn, stream ? stream->seq : 0);
}

extern "C" int mi_venc_get_fd(uint32_t chn, int *fd)
{
    MI_INJECT();
    std::lock_guard<std::mutex> g(g_mu);
    std::shared_ptr<VencChn> c = chn < MI_VENC_MAX_CHNS ? sys().venc[chn] : nullptr;
    int r = chn >= MI_VENC_MAX_CHNS ? ERR(MI_E_INVALID) : !c ? ERR(MI_E_UNEXIST) : !fd ? ERR(MI_E_NULL) : 0;
    if (!r) {
        // The caller gets its own descriptor of the same eventfd: it polls readable along with the
        // channel's, and closing it leaves the channel's open.
        int d = fcntl(c->efd, F_DUPFD_CLOEXEC, 0);
        if (d < 0) {
            r = ERR(MI_E_NO_MEM);
        } else {
            // Remembers whose descriptor it is, so that mi_venc_close_fd can tell it from others.
            sys().user_fds[d] = {MI_MOD_VENC, c->dev, chn, 0};
            *fd = d;
        }
    }
    return trace(__func__, r, "chn=%u fd=%d", chn, r ? -1 : *fd);
}

extern "C" int mi_venc_close_fd(uint32_t chn, int fd)
{
    MI_INJECT();
    std::lock_guard<std::mutex> g(g_mu);
    auto &fds = sys().user_fds;
    auto it = fds.find(fd);
    int r = 0;
    // Closes only a descriptor recorded for this very channel. The channel itself need not exist
    // any more, so a caller can still close its descriptor after destroying the channel.
    if (it == fds.end() || it->second.module != MI_MOD_VENC || it->second.chn != chn) {
        r = ERR(MI_E_UNEXIST);
    } else {
        close(fd);
        fds.erase(it);
    }
    return trace(__func__, r, "chn=%u fd=%d", chn, fd);
}
