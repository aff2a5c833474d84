// System calls: start and stop, media clock, bindings and frame delivery,
// raw output queues, private pools, and the debug read-outs of that state.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <tuple>

#include "platform/mi/mi_internal.h"
#include "platform/mi/mi_isp_fx.h"

namespace mi {

// Guards the System object, its bindings and queues, the held buffers and the settings. It is not
// recursive, so helpers that expect it held must not lock it again.
std::mutex g_mu;

namespace {

// Never destroyed at exit: capture threads may still run while the process
// leaves, and a joinable thread's destructor would abort it.
System *g_sys;
// Read by the audio threads without g_mu.
std::atomic<int64_t> g_pts_offset{0};
// Frames handed out by get_buf, by handle. The reference stored here keeps the picture's memory
// valid until put_buf.
std::map<uint64_t, FrameRef> g_held;
// Not set back by sys_replace, so a handle from before a restart cannot match a newer buffer.
uint64_t g_next_handle = 1;

#define ERR(reason) MI_ERR(MI_MOD_SYS, reason)

// Thins a source from src_fps to dst_fps by adding up the wanted rate and passing a frame whenever
// the sum reaches the source rate. For 30 to 20 the sum goes 20, 40, 30: one frame is dropped and
// two pass, then it starts at 0 again.
bool gate(Bind &b)
{
    // A higher target rate passes each frame once; frames are never repeated.
    if (b.dst_fps >= b.src_fps)
        return true;
    b.acc += b.dst_fps;
    if (b.acc >= b.src_fps) {
        b.acc -= b.src_fps;
        return true;
    }
    return false;
}

// Whether an output port exists as a source of frames.
bool src_exists(const mi_chn_port_t &p)
{
    System &s = sys();
    switch (p.module) {
    case MI_MOD_VIF:
        // Video input ports exist by number alone, with the channel equal to the device; the other
        // modules need a created channel.
        return p.dev < MI_VIF_MAX_DEVS && p.chn == p.dev && p.port == 0;
    case MI_MOD_VPE:
        return p.dev == 0 && p.chn < MI_VPE_MAX_CHNS && p.port < MI_VPE_MAX_PORTS && s.vpe[p.chn].created;
    case MI_MOD_DIVP:
        return p.dev == 0 && p.chn < MI_DIVP_MAX_CHNS && p.port == 0 && s.divp[p.chn].created;
    default:
        return false;
    }
}

// The port number is not checked, because a destination is known by module, device and channel
// only.
bool dst_exists(const mi_chn_port_t &p)
{
    System &s = sys();
    switch (p.module) {
    case MI_MOD_VPE:
        return p.dev == 0 && p.chn < MI_VPE_MAX_CHNS && s.vpe[p.chn].created;
    case MI_MOD_DIVP:
        return p.dev == 0 && p.chn < MI_DIVP_MAX_CHNS && s.divp[p.chn].created;
    case MI_MOD_VENC:
        return venc_chn_exists(p.dev, p.chn);
    default:
        return false;
    }
}

bool dst_eq(const mi_chn_port_t &a, const mi_chn_port_t &b)
{
    return a.module == b.module && a.dev == b.dev && a.chn == b.chn;
}

// Hands one frame to the module at the far end of a binding. The caller holds g_mu.
void input(const mi_chn_port_t &dst, const FrameRef &f)
{
    System &s = sys();
    switch (dst.module) {
    case MI_MOD_VPE:
        vpe_input(dst.chn, f);
        break;
    case MI_MOD_DIVP:
        divp_input(dst.chn, f);
        break;
    case MI_MOD_VENC: {
        // A frame for an encoder channel that is not there is dropped silently.
        if (dst.chn >= MI_VENC_MAX_CHNS || !s.venc[dst.chn])
            break;
        mi_chn_port_t t{MI_MOD_VENC, dst.dev, dst.chn, 0};
        // The copy costs a whole picture, so it is made only when there are regions to draw;
        // otherwise the frame is shared.
        if (rgn_has_target(t)) {
            // A copy of its own: the same picture may go on to other
            // bindings of the port, which must not show this channel's regions.
            FrameRef w = frame_copy(*f);
            rgn_draw(t, w.get());
            venc_input(s.venc[dst.chn], w);
        } else {
            venc_input(s.venc[dst.chn], f);
        }
        break;
    }
    default:
        break;
    }
}

} // namespace

// Call with g_mu held. The object is made at first use, and sys_replace deletes it, so references
// to it must not be kept across an exit or reset.
System &sys()
{
    if (!g_sys)
        g_sys = new System;
    return *g_sys;
}

std::map<uint64_t, FrameRef> &held_bufs()
{
    return g_held;
}

// The caller holds g_mu and has stopped the sensor, encoder and audio work first, since the old
// object is deleted here.
void sys_replace()
{
    // Closes the descriptors that mi_sys_get_fd gave out and the user did not return; their list
    // goes away with the object.
    for (auto &kv : sys().user_fds)
        close(kv.first);
    delete g_sys;
    g_sys = new System;
    // Pointers from get_buf must not be used after this, because the references behind them are
    // dropped.
    g_held.clear();
    g_pts_offset = 0;
}

// Microseconds of the monotonic clock, which setting the wall clock does not move.
uint64_t mono_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

// The offset may be negative, hence the signed sum. Setting the base to 1,000,000 when the clock
// reads 5,000,000 stores -4,000,000, and two seconds later this gives 3,000,000.
uint64_t media_now_us()
{
    return (uint64_t)((int64_t)mono_us() + g_pts_offset.load());
}

bool port_eq(const mi_chn_port_t &a, const mi_chn_port_t &b)
{
    return a.module == b.module && a.dev == b.dev && a.chn == b.chn && a.port == b.port;
}

std::string port_str(const mi_chn_port_t &p)
{
    char b[64];
    snprintf(b, sizeof b, "(%u,%u,%u,%u)", p.module, p.dev, p.chn, p.port);
    return b;
}

// Creates every directory above the file but not the last part: "/a/b/c.wav" makes "/a" and
// "/a/b". Starting at 1 skips the leading slash, which would give an empty name.
int mkdirs_for(const std::string &file_path)
{
    for (size_t i = 1; i < file_path.size(); i++) {
        if (file_path[i] != '/')
            continue;
        std::string d = file_path.substr(0, i);
        // A directory that is already there is the normal case and no error.
        if (mkdir(d.c_str(), 0755) < 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

// Compares all five fields in turn, as the map treats two keys as the same when neither is
// smaller.
bool MmaKey::operator<(const MmaKey &o) const
{
    return std::tie(type, module, dev, chn, port) < std::tie(o.type, o.module, o.dev, o.chn, o.port);
}

// Gives a frame first to the port's own output queue, for users who fetch it, and then to each
// binding of the port. The caller holds g_mu. Nothing called from the loop may add or remove
// bindings, which would invalidate it.
void deliver(const mi_chn_port_t &from, const FrameRef &f)
{
    if (OutQueue *q = outq_of(from))
        outq_push(q, f);
    for (Bind &b : sys().binds)
        if (port_eq(b.src, from) && gate(b))
            input(b.dst, f);
}

} // namespace mi

using namespace mi;

// A second call without an exit between reports MI_E_EXIST, while MI_SYS_Init accepts repeated
// calls.
extern "C" int mi_sys_init(void)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    System &s = sys();
    int r = 0;
    if (s.inited)
        r = ERR(MI_E_EXIST);
    else
        s.inited = true;
    return trace(__func__, r, "%s", "");
}

extern "C" int MI_SYS_Init(void)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    sys().inited = true;
    return trace(__func__, 0, "%s", "");
}

// Stops the producers before the state goes: sensors and encoders, then audio, then the System
// object. g_mu is free while the audio stops.
extern "C" int mi_sys_exit(void)
{
    MI_INJECT();
    {
        std::unique_lock<std::mutex> l(g_mu);
        if (!sys().inited)
            return trace(__func__, ERR(MI_E_NOT_INIT), "%s", "");
        sensor_stop_all_locked(l);
        venc_destroy_all_locked();
    }
    ai_stop_all();
    ao_stop_all();
    {
        std::lock_guard<std::mutex> l(g_mu);
        sys_replace();
    }
    // Comes last, after sys_replace has dropped the frames in the held buffers.
    frame_pool_clear();
    return trace(__func__, 0, "%s", "");
}

extern "C" int mi_sys_get_version(mi_sys_version_t *out)
{
    MI_INJECT();
    if (!out)
        return trace(__func__, ERR(MI_E_NULL), "%s", "");
    memset(out, 0, sizeof *out);
    snprintf(out->version, sizeof out->version, "orva-sim-mi 1.0");
    return trace(__func__, 0, "%s", out->version);
}

extern "C" int mi_sys_get_cur_pts(uint64_t *pts_us)
{
    MI_INJECT();
    if (!pts_us)
        return trace(__func__, ERR(MI_E_NULL), "%s", "");
    std::lock_guard<std::mutex> l(g_mu);
    *pts_us = media_now_us();
    return trace_data(__func__, 0, "pts=%" PRIu64, *pts_us);
}

extern "C" int mi_sys_init_pts_base(uint64_t pts_us)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    // Stores the distance to the monotonic clock and not the time itself, so media time runs on by
    // itself. Signed, because the new base may lie behind the clock.
    g_pts_offset = (int64_t)pts_us - (int64_t)mono_us();
    return trace(__func__, 0, "pts=%" PRIu64, pts_us);
}

extern "C" int mi_sys_sync_pts(uint64_t pts_us)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    g_pts_offset = (int64_t)pts_us - (int64_t)mono_us();
    return trace(__func__, 0, "pts=%" PRIu64, pts_us);
}

// Checks run from the state of the system to the arguments and the two ends, and the first failure
// is the one returned; nothing is stored unless all pass.
extern "C" int mi_sys_bind_chn_port(const mi_chn_port_t *src, const mi_chn_port_t *dst, uint32_t src_fps,
                                    uint32_t dst_fps, uint32_t bind_type, uint32_t bind_param)
{
    MI_INJECT();
    if (!src || !dst)
        return trace(__func__, ERR(MI_E_NULL), "%s", "");
    std::lock_guard<std::mutex> l(g_mu);
    System &s = sys();
    int r = 0;
    if (!s.inited)
        r = ERR(MI_E_NOT_INIT);
    else if (src_fps == 0 || dst_fps == 0 ||
             (bind_type != MI_BIND_FRAME && bind_type != MI_BIND_REALTIME && bind_type != MI_BIND_HW_RING))
        r = ERR(MI_E_INVALID);
    else if (!src_exists(*src) || !dst_exists(*dst))
        r = ERR(MI_E_UNEXIST);
    else {
        // A destination takes one source only, whereas a source may feed several destinations.
        for (const Bind &b : s.binds)
            if (dst_eq(b.dst, *dst))
                r = ERR(MI_E_EXIST);
    }
    if (r == 0) {
        Bind b;
        b.src = *src;
        b.dst = *dst;
        // The port plays no part in naming a destination, so it is stored as 0 whatever the caller
        // passed.
        b.dst.port = 0;
        b.src_fps = src_fps;
        b.dst_fps = dst_fps;
        b.type = bind_type;
        b.param = bind_param;
        s.binds.push_back(b);
    }
    return trace(__func__, r, "%s->%s fps=%u->%u type=%u param=%u", port_str(*src).c_str(), port_str(*dst).c_str(),
                 src_fps, dst_fps, bind_type, bind_param);
}

extern "C" int mi_sys_unbind_chn_port(const mi_chn_port_t *src, const mi_chn_port_t *dst)
{
    MI_INJECT();
    if (!src || !dst)
        return trace(__func__, ERR(MI_E_NULL), "%s", "");
    std::lock_guard<std::mutex> l(g_mu);
    System &s = sys();
    int r = ERR(MI_E_UNEXIST);
    for (size_t i = 0; i < s.binds.size(); i++) {
        // Both ends must match. A destination has at most one binding, so the search can end here,
        // and it has to, as erase shifts the remaining entries.
        if (port_eq(s.binds[i].src, *src) && dst_eq(s.binds[i].dst, *dst)) {
            s.binds.erase(s.binds.begin() + (std::ptrdiff_t)i);
            r = 0;
            break;
        }
    }
    return trace(__func__, r, "%s->%s", port_str(*src).c_str(), port_str(*dst).c_str());
}

extern "C" int mi_sys_set_chn_output_port_depth(const mi_chn_port_t *port, uint32_t user_depth, uint32_t queue_depth)
{
    MI_INJECT();
    if (!port)
        return trace(__func__, ERR(MI_E_NULL), "%s", "");
    int r;
    // Audio input keeps its depths elsewhere; it is called before g_mu is taken.
    if (port->module == MI_MOD_AI) {
        r = ai_set_depth(port->dev, port->chn, user_depth, queue_depth);
    } else if (user_depth > 64 || queue_depth > 64) {
        r = ERR(MI_E_INVALID);
    } else {
        std::lock_guard<std::mutex> l(g_mu);
        OutQueue *q = outq_of(*port);
        if (!q) {
            r = ERR(MI_E_UNEXIST);
        } else {
            q->user_depth = user_depth;
            q->queue_depth = queue_depth;
            // When the depth shrinks, the oldest frames go first and the newest stay.
            while (q->q.size() > user_depth)
                q->q.pop_front();
            // Follows each direct change of the queue's content, here and in get_buf.
            outq_sync(q);
            r = 0;
        }
    }
    return trace(__func__, r, "%s user=%u queue=%u", port_str(*port).c_str(), user_depth, queue_depth);
}

extern "C" int mi_sys_get_chn_output_port_depth(const mi_chn_port_t *port, uint32_t *user_depth, uint32_t *queue_depth)
{
    MI_INJECT();
    if (!port || !user_depth || !queue_depth)
        return trace(__func__, ERR(MI_E_NULL), "%s", "");
    int r = 0;
    if (port->module == MI_MOD_AI) {
        r = ai_get_depth(port->dev, port->chn, user_depth, queue_depth);
    } else {
        std::lock_guard<std::mutex> l(g_mu);
        OutQueue *q = outq_of(*port);
        if (!q) {
            r = ERR(MI_E_UNEXIST);
        } else {
            *user_depth = q->user_depth;
            *queue_depth = q->queue_depth;
        }
    }
    return trace(__func__, r, "%s", port_str(*port).c_str());
}

// Takes the oldest frame without waiting; an empty queue gives MI_E_NO_DATA. The planes point into
// the frame itself, so they are valid until the handle is put back.
extern "C" int mi_sys_chn_output_port_get_buf(const mi_chn_port_t *port, mi_sys_buf_t *buf, mi_sys_buf_handle_t *handle)
{
    MI_INJECT();
    if (!port || !buf || !handle)
        return trace_data(__func__, ERR(MI_E_NULL), "%s", "");
    std::lock_guard<std::mutex> l(g_mu);
    OutQueue *q = outq_of(*port);
    if (!q)
        return trace_data(__func__, ERR(MI_E_UNEXIST), "%s", port_str(*port).c_str());
    if (q->q.empty())
        return trace_data(__func__, ERR(MI_E_NO_DATA), "%s", port_str(*port).c_str());
    // Limits what a user who never returns buffers can pile up. It is tested before the pop, so
    // the frame stays in the queue.
    if (g_held.size() >= 256)
        return trace_data(__func__, ERR(MI_E_BUSY), "%s held=%zu", port_str(*port).c_str(), g_held.size());
    FrameRef f = q->q.front();
    q->q.pop_front();
    outq_sync(q);
    memset(buf, 0, sizeof *buf);
    buf->kind = MI_SYS_BUF_FRAME;
    buf->width = f->w;
    buf->height = f->h;
    buf->pixel_format = MI_PIXEL_YUV420SP;
    buf->plane[0] = f->y();
    buf->plane[1] = f->uv();
    // Both strides are the width: a chroma row has half as many pairs, of two bytes each.
    buf->stride[0] = buf->stride[1] = f->w;
    buf->size = (uint32_t)f->size();
    // Frames carry microseconds, the buffer nanoseconds.
    buf->pts_ns = f->pts_us * 1000;
    buf->seq = f->seq;
    *handle = g_next_handle++;
    g_held[*handle] = f;
    return trace_data(__func__, 0, "%s %ux%u seq=%" PRIu64, port_str(*port).c_str(), f->w, f->h, f->seq);
}

extern "C" int mi_sys_chn_output_port_put_buf(mi_sys_buf_handle_t handle)
{
    MI_INJECT();
    // Declared before the lock, so it is destroyed after it: if this was the last reference, the
    // picture is freed without g_mu held.
    FrameRef f;
    std::lock_guard<std::mutex> l(g_mu);
    auto it = g_held.find(handle);
    // Also the answer to putting the same handle back twice, or one from before an exit.
    if (it == g_held.end())
        return trace_data(__func__, ERR(MI_E_UNEXIST), "handle=%" PRIu64, handle);
    f = std::move(it->second);
    g_held.erase(it);
    return trace_data(__func__, 0, "handle=%" PRIu64, handle);
}

// The user gets a duplicate, so closing it does not touch the queue's own descriptor.
extern "C" int mi_sys_get_fd(const mi_chn_port_t *port, int *fd)
{
    MI_INJECT();
    if (!port || !fd)
        return trace(__func__, ERR(MI_E_NULL), "%s", "");
    if (port->module == MI_MOD_AI)
        return mi_ai_get_fd(port->dev, port->chn, fd);
    std::lock_guard<std::mutex> l(g_mu);
    OutQueue *q = outq_of(*port);
    int r = 0;
    if (!q) {
        r = ERR(MI_E_UNEXIST);
    } else {
        outq_sync(q);
        int d = q->efd >= 0 ? fcntl(q->efd, F_DUPFD_CLOEXEC, 0) : -1;
        if (d < 0) {
            r = ERR(MI_E_NO_MEM);
        } else {
            // Remembered so that mi_sys_close_fd accepts it and sys_replace can close it if the
            // user does not.
            sys().user_fds[d] = *port;
            *fd = d;
        }
    }
    // On failure *fd was never written, so it is not read for the trace.
    return trace(__func__, r, "%s fd=%d", port_str(*port).c_str(), r ? -1 : *fd);
}

extern "C" int mi_sys_close_fd(int fd)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    auto &fds = sys().user_fds;
    auto it = fds.find(fd);
    int r = 0;
    // Only descriptors given out by mi_sys_get_fd are closed; any other number is refused, so an
    // unrelated file of the process stays open.
    if (it == fds.end()) {
        r = ERR(MI_E_UNEXIST);
    } else {
        close(fd);
        fds.erase(it);
    }
    return trace(__func__, r, "fd=%d", fd);
}

// Keeps a book of pool sizes and allocates nothing here. The heap name goes only into the trace,
// where at most 32 characters are read, so it need not be terminated.
extern "C" int mi_sys_config_private_mma_pool(const mi_sys_mma_config_t *cfg)
{
    MI_INJECT();
    if (!cfg)
        return trace(__func__, ERR(MI_E_NULL), "%s", "");
    std::lock_guard<std::mutex> l(g_mu);
    System &s = sys();
    int r = 0;
    MmaKey k{cfg->config_type, cfg->module, cfg->dev, cfg->chn, cfg->port};
    // Fields that mean nothing for a type are set to zero, so that they cannot split one pool into
    // several. For a device pool, channel 3 port 1 and channel 0 port 0 give the same key.
    // mi_debug_mma_get must do the same to find the entry.
    if (cfg->config_type == MI_MMA_CFG_VENC_RING)
        k = {MI_MMA_CFG_VENC_RING, 0, 0, 0, 0};
    else if (cfg->config_type == MI_MMA_CFG_DEV)
        k.chn = k.port = 0;
    else if (cfg->config_type == MI_MMA_CFG_CHN)
        k.port = 0;
    if (!s.inited)
        r = ERR(MI_E_NOT_INIT);
    else if (cfg->config_type > MI_MMA_CFG_OUTPUT_PORT || cfg->create > 1)
        r = ERR(MI_E_INVALID);
    else if (cfg->create) {
        // An existing pool is not resized: it has to be removed before it can be created with
        // another size.
        if (cfg->size == 0)
            r = ERR(MI_E_INVALID);
        else if (s.mma.count(k))
            r = ERR(MI_E_EXIST);
        else
            s.mma[k] = cfg->size;
    } else if (!s.mma.erase(k)) {
        r = ERR(MI_E_UNEXIST);
    }
    return trace(__func__, r, "type=%u module=%u dev=%u chn=%u port=%u heap=%.32s size=%u create=%u",
                 cfg->config_type, cfg->module, cfg->dev, cfg->chn, cfg->port, cfg->heap_name, cfg->size,
                 cfg->create);
}

// ---- read-outs ----

extern "C" int mi_debug_mma_get(uint32_t config_type, uint32_t module, uint32_t dev, uint32_t chn, uint32_t port,
                                uint32_t *size)
{
    std::lock_guard<std::mutex> l(g_mu);
    MmaKey k{config_type, module, dev, chn, port};
    if (config_type == MI_MMA_CFG_VENC_RING)
        k = {MI_MMA_CFG_VENC_RING, 0, 0, 0, 0};
    else if (config_type == MI_MMA_CFG_DEV)
        k.chn = k.port = 0;
    else if (config_type == MI_MMA_CFG_CHN)
        k.port = 0;
    auto it = sys().mma.find(k);
    if (it == sys().mma.end())
        return ERR(MI_E_UNEXIST);
    // `size` may be null to ask only whether the pool exists.
    if (size)
        *size = it->second;
    return 0;
}

extern "C" uint64_t mi_debug_mma_total(uint32_t *count)
{
    std::lock_guard<std::mutex> l(g_mu);
    // Summed in 64 bits, as several 32-bit sizes together can exceed 32 bits.
    uint64_t sum = 0;
    for (auto &kv : sys().mma)
        sum += kv.second;
    if (count)
        *count = (uint32_t)sys().mma.size();
    return sum;
}

// Finds the binding by its destination, which has at most one. Each output may be null if it is
// not wanted.
extern "C" int mi_debug_bind_get(const mi_chn_port_t *dst, mi_chn_port_t *src, uint32_t *src_fps, uint32_t *dst_fps,
                                 uint32_t *bind_type, uint32_t *bind_param)
{
    if (!dst)
        return ERR(MI_E_NULL);
    std::lock_guard<std::mutex> l(g_mu);
    for (const Bind &b : sys().binds) {
        if (!dst_eq(b.dst, *dst))
            continue;
        if (src)
            *src = b.src;
        if (src_fps)
            *src_fps = b.src_fps;
        if (dst_fps)
            *dst_fps = b.dst_fps;
        if (bind_type)
            *bind_type = b.type;
        if (bind_param)
            *bind_param = b.param;
        return 0;
    }
    return ERR(MI_E_UNEXIST);
}

extern "C" uint64_t mi_debug_sensor_frames(uint32_t pad)
{
    std::lock_guard<std::mutex> l(g_mu);
    // A pad out of range reads as 0 frames and never reaches the array.
    return pad < MI_SNR_MAX_PADS ? sys().snr[pad].frames.load() : 0;
}

// Does what mi_sys_exit does but needs no earlier init, and clears the settings, picture
// processing records and trace as well.
extern "C" void mi_debug_reset(void)
{
    af_reset();
    {
        std::unique_lock<std::mutex> l(g_mu);
        sensor_stop_all_locked(l);
        venc_destroy_all_locked();
    }
    ai_stop_all();
    ao_stop_all();
    {
        std::lock_guard<std::mutex> l(g_mu);
        sys_replace();
        // Runs under g_mu, which settings_reset relies on, and after the threads that read the
        // settings were told to stop.
        settings_reset();
        isp_records_reset();
        fx_settings_reset();
    }
    frame_pool_clear();
    trace_reset();
}
