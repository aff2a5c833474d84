// The image pipeline in front of the encoders: simulated sensors and their
// threads, the video input, the video processing engine and the scaler.
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <chrono>

#include "platform/mi/mi_internal.h"
#include "platform/mi/mi_isp_fx.h"
#include "platform/mi/mi_script.h"

namespace mi {
namespace {

// These wrappers tie a reason code to the module that reports it. The calls below put one in r
// when an argument or the state is wrong, leave r at 0 otherwise, and end by handing r to trace()
// while g_mu is still held.
#define SNR_ERR(reason) MI_ERR(MI_MOD_SNR, reason)
#define VIF_ERR(reason) MI_ERR(MI_MOD_VIF, reason)
#define VPE_ERR(reason) MI_ERR(MI_MOD_VPE, reason)
#define DIVP_ERR(reason) MI_ERR(MI_MOD_DIVP, reason)

// Picture sizes run from 16 to 8192 in both directions and must be even, because NV12 stores one
// chroma pair per 2x2 block of pixels. So 1920x1080 passes, while 1921x1080 and 0x0 fail. A caller
// for which 0 has a meaning must test for it before asking here.
bool size_ok(uint32_t w, uint32_t h)
{
    return w >= 16 && h >= 16 && w <= 8192 && h <= 8192 && !(w & 1) && !(h & 1);
}

// A created channel of `chans` (sys().vpe or sys().divp, under g_mu).
template <class Chn, size_t N>
int chn_check(uint32_t module, const Chn (&chans)[N], uint32_t chn)
{
    // The range test has to come first, since the next test indexes the array with chn.
    if (chn >= N)
        return MI_ERR(module, MI_E_INVALID);
    if (!chans[chn].created)
        return MI_ERR(module, MI_E_UNEXIST);
    return 0;
}

// chn_check() for a call that also takes a pointer it needs.
template <class Chn, size_t N>
int chn_check_ptr(uint32_t module, const Chn (&chans)[N], uint32_t chn, const void *p)
{
    // A channel error wins over a null pointer: a bad number or a channel not created is reported
    // even when p is null too.
    int r = chn_check(module, chans, chn);
    return !r && !p ? MI_ERR(module, MI_E_NULL) : r;
}

// What creating a scaler channel requires, in the order its errors are
// reported; `chans` is sys().vpe or sys().divp (under g_mu).
template <class Chn, size_t N, class Attr>
int create_check(uint32_t module, const Chn (&chans)[N], uint32_t chn, const Attr *attr)
{
    if (chn >= N)
        return MI_ERR(module, MI_E_INVALID);
    if (!attr)
        return MI_ERR(module, MI_E_NULL);
    if (!sys().inited)
        return MI_ERR(module, MI_E_NOT_INIT);
    // Creating a channel twice fails and leaves the existing one as it is. It has to be destroyed
    // first.
    if (chans[chn].created)
        return MI_ERR(module, MI_E_EXIST);
    if (!size_ok(attr->max_width, attr->max_height))
        return MI_ERR(module, MI_E_INVALID);
    return 0;
}

// The mode the pad runs in. An index past the end of the list falls back to mode 0, so the list
// must hold at least one mode. The result refers into the settings, which is why sensor_thread()
// copies it before giving up the lock.
const SensorMode &cur_mode(const SensorPad &p)
{
    const auto &m = settings().modes;
    return m[p.res_index < m.size() ? p.res_index : 0];
}

// Thread "mi_snr%d": one picture per frame time, delivered into VIF device
// `pad` under g_mu. Rendering runs without the lock.
void sensor_thread(uint32_t pad)
{
    // Linux limits a thread name to 16 bytes with its terminating zero, and "mi_snr0" fits well
    // within that.
    char name[16];
    snprintf(name, sizeof name, "mi_snr%u", pad);
    pthread_setname_np(pthread_self(), name);
    Scene *scene = scene_create();
    // The first deadline is the present moment, so the first picture is made without waiting a
    // frame time.
    auto next = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> l(g_mu);
    SensorPad &p = sys().snr[pad];
    // The thread keeps its own copy of the pointer, because the code that stops a pad clears
    // p.file before the thread has ended. The file itself is closed after the join, so the copy
    // stays valid for the thread's whole life.
    VideoFile *file = p.file;
    while (p.run) {
        // The wait gives up g_mu, and ends at the deadline or as soon as run turns false. That
        // lets a stop take effect without waiting out the frame time.
        p.cv.wait_until(l, next, [&] { return !p.run.load(); });
        if (!p.run)
            break;
        // Mode, rate, scene and effect parameters are read again for each picture and copied here
        // under the lock, since the rendering below runs without it. A rate set by
        // mi_snr_set_fps() therefore takes effect at the next picture.
        const SensorMode mode = cur_mode(p);
        const uint32_t fps = p.fps ? p.fps : 1;
        // Pictures are numbered from 0 after each enable. The number also paces the poll of the
        // light controls: at 25 fps the divisor is 25 / 2 = 12, so pictures 0, 12, 24 and so on
        // poll, about twice a second. At 1 fps the divisor is raised from 0 to 1, which avoids a
        // division by zero.
        uint64_t seq = p.frames.load();
        uint64_t pts = media_now_us();
        SceneParams sp;
        sp.w = mode.w;
        sp.h = mode.h;
        sp.t_s = (double)pts / 1e6;
        isp_scene_params(pad, fps, &sp);
        FxParams fx;    // ISP records: effects on this picture
        fx_scene_params(pad, &sp, &fx);
        const uint32_t focus_px = settings().focus_px;
        l.unlock();

        // Another process (a test driving the camera) may change the light.
        if (seq % std::max(1u, fps / 2) == 0)
            sim_poll_controls();

        FrameRef f = frame_alloc(mode.w, mode.h);
        uint32_t mean;
        // Without a file, or when reading from it fails, the simulated scene fills the frame
        // instead, so a picture is produced either way. The mean brightness is taken here, before
        // the blur and the effects, and that is the value isp_after_frame() receives.
        if (file && video_file_read(file, f.get()) == 0)
            mean = mean_luma(*f);
        else
            mean = scene_render(scene, sp, seq, f.get());
        // A defocused lens softens the picture before the ISP sees it.
        if (focus_px)
            picture_blur(f->y(), f->uv(), f->w, f->h, (int)focus_px);
        fx_apply(pad, fx, f.get());
        f->pts_us = pts;
        f->seq = seq;

        l.lock();
        // The pad may have been stopped while the lock was free. The finished picture is then
        // dropped, neither counted nor delivered.
        if (!p.run)
            break;
        // The count goes up only for a picture that is handed on. The ISP and autofocus steps run
        // before the delivery, all under the same hold of g_mu.
        p.frames++;
        isp_after_frame(pad, fps, mean, f);
        af_frame_ready_locked(pad);
        vif_input(pad, f);
        // Pictures missed while the machine was busy are skipped, not caught up.
        next += std::chrono::microseconds(1000000 / fps);
        // A delay of up to one frame time is still made up; a longer one moves the deadline to
        // now. At 25 fps (40 ms), with a deadline of 0: work ending at 70 ms leaves the next
        // deadline at 40, and the following picture starts at once. Work ending at 100 ms finds 40
        // < 100 - 40, so the deadline becomes 100 and the missed pictures are gone.
        auto now = std::chrono::steady_clock::now();
        if (next < now - std::chrono::microseconds(1000000 / fps))
            next = now;
    }
    l.unlock();
    scene_destroy(scene);
}

} // namespace

// Stops the enabled pads and waits for their threads. The caller passes its hold on g_mu; the lock
// is given up during the joins and held again on return, so whatever the caller read from sys()
// before the call may have changed by then.
void sensor_stop_all_locked(std::unique_lock<std::mutex> &l)
{
    std::vector<std::thread> ths;
    std::vector<VideoFile *> files;
    for (auto &p : sys().snr) {
        if (!p.enabled)
            continue;
        p.run = false;
        p.cv.notify_all();
        // The thread and its file move into local lists while the lock is held, because the pad's
        // fields may not be touched once it is released.
        ths.push_back(std::move(p.th));
        files.push_back(p.file);
        p.file = nullptr;
        p.enabled = false;
    }
    // A sensor thread needs g_mu to leave its wait or to finish its picture. Joining it with the
    // lock held would deadlock.
    l.unlock();
    for (auto &t : ths)
        if (t.joinable())
            t.join();
    // Closing comes after the joins, since a thread reads from its file without holding the lock.
    for (auto *f : files)
        video_file_close(f);
    l.lock();
}

// Finds the output queue behind a port address, or gives nullptr when the address names no such
// port. In VIF the channel must equal the device, so device 1, channel 1, port 0 is found but
// device 1, channel 0 is not. VPE and DIVP have device 0 alone, and their channel must have been
// created; it need not be started. The caller must hold g_mu.
OutQueue *outq_of(const mi_chn_port_t &p)
{
    System &s = sys();
    switch (p.module) {
    case MI_MOD_VIF:
        if (p.dev < MI_VIF_MAX_DEVS && p.chn == p.dev && p.port == 0)
            return &s.vif[p.dev].out;
        return nullptr;
    case MI_MOD_VPE:
        if (p.dev == 0 && p.chn < MI_VPE_MAX_CHNS && p.port < MI_VPE_MAX_PORTS && s.vpe[p.chn].created)
            return &s.vpe[p.chn].port[p.port].out;
        return nullptr;
    case MI_MOD_DIVP:
        if (p.dev == 0 && p.chn < MI_DIVP_MAX_CHNS && p.port == 0 && s.divp[p.chn].created)
            return &s.divp[p.chn].out;
        return nullptr;
    default:
        return nullptr;
    }
}

// Crops and scales a sensor picture to the port's size and delivers it. It runs in the sensor
// thread with g_mu held. Nothing comes out unless both the device and its port are enabled, and
// the attributes are read afresh for each picture, so a change shows at the next one.
void vif_input(uint32_t dev, const FrameRef &f)
{
    if (dev >= MI_VIF_MAX_DEVS)
        return;
    VifDev &v = sys().vif[dev];
    if (!v.enabled || !v.port_enabled)
        return;
    ScaleOpts o;
    o.crop = v.port_attr.capture;
    // When cropping and scaling would change nothing, the same frame is passed on without a copy.
    // Whoever receives it shares it and must not draw into it directly.
    FrameRef out = f;
    if (!scale_is_identity(*f, o, v.port_attr.out_width, v.port_attr.out_height)) {
        out = frame_alloc(v.port_attr.out_width, v.port_attr.out_height);
        scale_nv12(*f, o, out.get());
    }
    deliver({MI_MOD_VIF, dev, dev, 0}, out);
}

// Turns one input picture into one output for each enabled port. Here chn is not checked against
// the number of channels, so the caller must pass a valid one and hold g_mu.
void vpe_input(uint32_t chn, const FrameRef &f)
{
    VpeChn &c = sys().vpe[chn];
    if (!c.created || !c.started)
        return;
    ScaleOpts o;
    // Half a turn equals mirroring plus flipping, so it inverts both settings. With a rotation of
    // 180, mirror 1 and flip 0, mirror becomes 1 != 1 = false and flip becomes 0 != 1 = true: the
    // picture is only flipped.
    bool half = c.rot.rotate == MI_VPE_ROTATE_180;
    o.mirror = (c.rot.mirror != 0) != half;
    o.flip = (c.rot.flip != 0) != half;
    for (uint32_t i = 0; i < MI_VPE_MAX_PORTS; i++) {
        VpePort &p = c.port[i];
        if (!p.enabled || !p.mode_set)
            continue;
        // Each port starts again from the input picture, so one port's size or overlays do not
        // carry over into the next.
        FrameRef out = f;
        if (!scale_is_identity(*f, o, p.mode.width, p.mode.height)) {
            out = frame_alloc(p.mode.width, p.mode.height);
            scale_nv12(*f, o, out.get());
        }
        mi_chn_port_t addr{MI_MOD_VPE, 0, chn, i};
        // Regions are drawn after scaling, in the coordinates of this port's output. If scaling
        // was skipped, out is still the input picture that other ports read too, hence the call to
        // frame_writable() before drawing.
        if (rgn_has_target(addr)) {
            out = frame_writable(out);
            rgn_draw(addr, out.get());
        }
        deliver(addr, out);
    }
}

// The scaler's counterpart of vpe_input(), with a single output. The channel must be created and
// started and have its output size set; until then pictures are dropped silently. As there, chn
// must already be in range. Crop, mirror and flip come from the channel attributes, so
// mi_divp_set_chn_attr() changes them from the next picture on.
void divp_input(uint32_t chn, const FrameRef &f)
{
    DivpChn &c = sys().divp[chn];
    if (!c.created || !c.started || !c.out_set)
        return;
    ScaleOpts o;
    o.crop = c.attr.crop;
    o.mirror = c.attr.mirror != 0;
    o.flip = c.attr.flip != 0;
    FrameRef out = f;
    if (!scale_is_identity(*f, o, c.out_attr.width, c.out_attr.height)) {
        out = frame_alloc(c.out_attr.width, c.out_attr.height);
        scale_nv12(*f, o, out.get());
    }
    mi_chn_port_t addr{MI_MOD_DIVP, 0, chn, 0};
    // As in vpe_input(), out may still be the shared input picture, so it is made writable before
    // the regions are drawn.
    if (rgn_has_target(addr)) {
        out = frame_writable(out);
        rgn_draw(addr, out.get());
    }
    deliver(addr, out);
}

} // namespace mi

using namespace mi;

// ---- sensor ----

extern "C" int mi_snr_set_plane_mode(uint32_t pad, uint32_t enable)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = pad >= MI_SNR_MAX_PADS ? SNR_ERR(MI_E_INVALID) : 0;
    if (!r)
        sys().snr[pad].plane_mode = enable ? 1 : 0;
    return trace(__func__, r, "pad=%u enable=%u", pad, enable);
}

extern "C" int mi_snr_get_plane_mode(uint32_t pad, uint32_t *enable)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = pad >= MI_SNR_MAX_PADS ? SNR_ERR(MI_E_INVALID) : !enable ? SNR_ERR(MI_E_NULL) : 0;
    if (!r)
        *enable = sys().snr[pad].plane_mode;
    return trace(__func__, r, "pad=%u", pad);
}

// The modes come from the settings, not from the pad, so the pads report the same count.
extern "C" int mi_snr_query_res_count(uint32_t pad, uint32_t *count)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = pad >= MI_SNR_MAX_PADS ? SNR_ERR(MI_E_INVALID) : !count ? SNR_ERR(MI_E_NULL) : 0;
    if (!r)
        *count = (uint32_t)settings().modes.size();
    // After an error count may be null, so it is read only on success.
    return trace(__func__, r, "pad=%u count=%u", pad, r ? 0 : *count);
}

extern "C" int mi_snr_get_res(uint32_t pad, uint32_t index, mi_snr_res_t *res)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    const auto &modes = settings().modes;
    // The index is tested against the list before a mode is read. Valid indexes run from 0 to the
    // count of mi_snr_query_res_count() less one.
    int r = pad >= MI_SNR_MAX_PADS || index >= modes.size() ? SNR_ERR(MI_E_INVALID) : !res ? SNR_ERR(MI_E_NULL) : 0;
    if (!r) {
        const SensorMode &m = modes[index];
        // Clearing the structure first makes fields not set below read as 0.
        memset(res, 0, sizeof *res);
        res->crop = {0, 0, m.w, m.h};
        res->out_width = m.w;
        res->out_height = m.h;
        res->max_fps = m.max_fps;
        res->min_fps = 1;
        // A mode of 1920 by 1080 with a top rate of 30 reads "1920x1080@30". snprintf() cuts a
        // text that is too long and still ends it with a zero.
        snprintf(res->desc, sizeof res->desc, "%ux%u@%u", m.w, m.h, m.max_fps);
    }
    return trace(__func__, r, "pad=%u index=%u", pad, index);
}

// The mode can change only while the pad is disabled, because the running thread sizes its
// pictures by it.
extern "C" int mi_snr_set_res(uint32_t pad, uint32_t index)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = 0;
    if (pad >= MI_SNR_MAX_PADS || index >= settings().modes.size())
        r = SNR_ERR(MI_E_INVALID);
    else if (sys().snr[pad].enabled)
        r = SNR_ERR(MI_E_NOT_PERM);
    else {
        SensorPad &p = sys().snr[pad];
        p.res_index = index;
        p.res_chosen = true;
        // The rate is lowered to what the new mode allows but never raised: 30 fps becomes 20 in a
        // mode with a maximum of 20, and going back to a faster mode leaves it at 20.
        p.fps = std::min(p.fps, settings().modes[index].max_fps);
    }
    return trace(__func__, r, "pad=%u index=%u", pad, index);
}

// Both outputs are optional: a null index or res is skipped.
extern "C" int mi_snr_get_cur_res(uint32_t pad, uint32_t *index, mi_snr_res_t *res)
{
    uint32_t idx;
    {
        // The inner block ends the hold on g_mu before mi_snr_get_res() takes it. std::mutex is
        // not recursive, so locking it twice in one thread would hang.
        std::lock_guard<std::mutex> l(g_mu);
        if (pad >= MI_SNR_MAX_PADS)
            return trace(__func__, SNR_ERR(MI_E_INVALID), "pad=%u", pad);
        idx = sys().snr[pad].res_index;
    }
    if (index)
        *index = idx;
    return res ? mi_snr_get_res(pad, idx, res) : 0;
}

// Works while the pad runs; sensor_thread() picks up the new rate at its next picture. The pad
// number is tested first because cur_mode() needs an existing pad. A rate of 0 is refused, as the
// frame time is 1000000 / fps.
extern "C" int mi_snr_set_fps(uint32_t pad, uint32_t fps)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = 0;
    if (pad >= MI_SNR_MAX_PADS || fps < 1 || fps > cur_mode(sys().snr[pad]).max_fps)
        r = SNR_ERR(MI_E_INVALID);
    else
        sys().snr[pad].fps = fps;
    return trace(__func__, r, "pad=%u fps=%u", pad, fps);
}

extern "C" int mi_snr_get_fps(uint32_t pad, uint32_t *fps)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = pad >= MI_SNR_MAX_PADS ? SNR_ERR(MI_E_INVALID) : !fps ? SNR_ERR(MI_E_NULL) : 0;
    if (!r)
        *fps = sys().snr[pad].fps;
    return trace(__func__, r, "pad=%u", pad);
}

// The answer is made of constants and reads nothing shared, so this call takes no lock.
extern "C" int mi_snr_get_pad_info(uint32_t pad, mi_snr_pad_info_t *info)
{
    MI_INJECT();
    int r = pad >= MI_SNR_MAX_PADS ? SNR_ERR(MI_E_INVALID) : !info ? SNR_ERR(MI_E_NULL) : 0;
    if (!r) {
        memset(info, 0, sizeof *info);
        info->intf_mode = MI_SNR_INTF_MIPI;
        info->mipi_lane_count = 2;
        info->mipi_data_format = 1;
    }
    return trace(__func__, r, "pad=%u", pad);
}

// A pad has a single plane, number 0, and its capture area is the full size of the current mode.
extern "C" int mi_snr_get_plane_info(uint32_t pad, uint32_t plane, mi_snr_plane_info_t *info)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = pad >= MI_SNR_MAX_PADS || plane != 0 ? SNR_ERR(MI_E_INVALID) : !info ? SNR_ERR(MI_E_NULL) : 0;
    if (!r) {
        const SensorMode &m = cur_mode(sys().snr[pad]);
        memset(info, 0, sizeof *info);
        info->capture = {0, 0, m.w, m.h};
        info->bayer_order = 1;
        info->precision = 1;
    }
    return trace(__func__, r, "pad=%u plane=%u", pad, plane);
}

// Starts the pad's thread. Enabling a pad that already runs succeeds and changes nothing, so there
// is never a second thread for it from this call.
extern "C" int mi_snr_enable(uint32_t pad)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    System &s = sys();
    int r = 0;
    if (pad >= MI_SNR_MAX_PADS)
        r = SNR_ERR(MI_E_INVALID);
    else if (!s.inited)
        r = SNR_ERR(MI_E_NOT_INIT);
    else if (!s.snr[pad].enabled) {
        SensorPad &p = s.snr[pad];
        const Settings &st = settings();
        // With a file configured, a failed open ends the call with the reason from
        // video_file_open(), and the pad stays disabled.
        if (!st.video_file.empty()) {
            int err = 0;
            p.file = video_file_open(st.video_file, st.video_w, st.video_h, st.video_nv12, &err);
            if (!p.file)
                r = SNR_ERR(err);
        }
        if (!r) {
            // Brings the rate into the range from 1 to the mode's maximum: 0 becomes 1, and 60
            // becomes 30 where the mode allows 30.
            p.fps = std::min(std::max(p.fps, 1u), cur_mode(p).max_fps);
            p.frames = 0;
            // run must be true before the thread looks at it, or its loop would end at once. The
            // new thread cannot pass its first lock until this call releases g_mu, so it sees the
            // pad fully set up.
            p.run = true;
            p.enabled = true;
            isp_reset_chn(pad);
            p.th = std::thread(sensor_thread, pad);
        }
    }
    return trace(__func__, r, "pad=%u", pad);
}

// Stops one pad in the same steps as sensor_stop_all_locked(): flag and wake, release the lock,
// join, close the file. A pad that is not enabled gives success.
extern "C" int mi_snr_disable(uint32_t pad)
{
    MI_INJECT();
    std::unique_lock<std::mutex> l(g_mu);
    if (pad >= MI_SNR_MAX_PADS)
        return trace(__func__, SNR_ERR(MI_E_INVALID), "pad=%u", pad);
    SensorPad &p = sys().snr[pad];
    if (p.enabled) {
        p.run = false;
        p.enabled = false;
        p.cv.notify_all();
        // The thread is moved out so that p.th is empty afterwards. Assigning a new std::thread
        // over one that is still joinable would end the program.
        std::thread t = std::move(p.th);
        VideoFile *file = p.file;
        p.file = nullptr;
        // The thread needs g_mu to notice the stop, so the lock must be free during the join.
        l.unlock();
        if (t.joinable())
            t.join();
        video_file_close(file);
        l.lock();
    }
    return trace(__func__, 0, "pad=%u", pad);
}

// ---- VIF ----

extern "C" int mi_vif_set_dev_attr(uint32_t dev, const mi_vif_dev_attr_t *attr)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = 0;
    if (dev >= MI_VIF_MAX_DEVS)
        r = VIF_ERR(MI_E_INVALID);
    else if (!attr)
        r = VIF_ERR(MI_E_NULL);
    else if (!sys().inited)
        r = VIF_ERR(MI_E_NOT_INIT);
    else if (attr->intf_mode != MI_SNR_INTF_PARALLEL && attr->intf_mode != MI_SNR_INTF_MIPI)
        r = VIF_ERR(MI_E_INVALID);
    else if (sys().vif[dev].enabled)
        r = VIF_ERR(MI_E_NOT_PERM);
    else {
        // Attributes are accepted only while the device is disabled, and attr_set is what
        // mi_vif_enable_dev() and mi_vif_get_dev_attr() ask for.
        sys().vif[dev].attr = *attr;
        sys().vif[dev].attr_set = true;
    }
    return trace(__func__, r, "dev=%u intf=%u work=%u hdr=%u", dev, attr ? attr->intf_mode : 0,
                 attr ? attr->work_mode : 0, attr ? attr->hdr_mode : 0);
}

extern "C" int mi_vif_get_dev_attr(uint32_t dev, mi_vif_dev_attr_t *attr)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = dev >= MI_VIF_MAX_DEVS ? VIF_ERR(MI_E_INVALID) : !attr ? VIF_ERR(MI_E_NULL)
          : !sys().vif[dev].attr_set ? VIF_ERR(MI_E_NOT_INIT) : 0;
    if (!r)
        *attr = sys().vif[dev].attr;
    return trace(__func__, r, "dev=%u", dev);
}

// The device needs its attributes first. This alone lets no picture through, as vif_input() also
// wants the port enabled.
extern "C" int mi_vif_enable_dev(uint32_t dev)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = dev >= MI_VIF_MAX_DEVS ? VIF_ERR(MI_E_INVALID) : !sys().vif[dev].attr_set ? VIF_ERR(MI_E_NOT_INIT) : 0;
    if (!r)
        sys().vif[dev].enabled = true;
    return trace(__func__, r, "dev=%u", dev);
}

// Attributes and the port's enabled flag are kept, so enabling the device again resumes the flow
// without new settings. The queue is emptied so that no old picture is left for a later reader.
extern "C" int mi_vif_disable_dev(uint32_t dev)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = dev >= MI_VIF_MAX_DEVS ? VIF_ERR(MI_E_INVALID) : 0;
    if (!r) {
        sys().vif[dev].enabled = false;
        outq_clear(&sys().vif[dev].out);
    }
    return trace(__func__, r, "dev=%u", dev);
}

// Unlike the device attributes, these may be changed while pictures flow. A capture width of 0
// skips the size test of the capture area. The pixel format is checked and stored, but vif_input()
// works on the NV12 frame whichever accepted format was given.
extern "C" int mi_vif_set_chn_port_attr(uint32_t chn, uint32_t port, const mi_vif_port_attr_t *attr)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = 0;
    if (chn >= MI_VIF_MAX_DEVS || port != 0)
        r = VIF_ERR(MI_E_INVALID);
    else if (!attr)
        r = VIF_ERR(MI_E_NULL);
    else if (!sys().inited)
        r = VIF_ERR(MI_E_NOT_INIT);
    else if (!size_ok(attr->out_width, attr->out_height) ||
             (attr->capture.width && !size_ok(attr->capture.width, attr->capture.height)))
        r = VIF_ERR(MI_E_INVALID);
    else if (attr->pixel_format != MI_PIXEL_YUV420SP && attr->pixel_format < MI_PIXEL_BAYER_BASE)
        r = VIF_ERR(MI_E_NOT_SUPPORT);
    else {
        sys().vif[chn].port_attr = *attr;
        sys().vif[chn].port_attr_set = true;
    }
    return trace(__func__, r, "chn=%u port=%u cap=(%u,%u,%u,%u) out=%ux%u fmt=%u", chn, port,
                 attr ? attr->capture.x : 0, attr ? attr->capture.y : 0, attr ? attr->capture.width : 0,
                 attr ? attr->capture.height : 0, attr ? attr->out_width : 0, attr ? attr->out_height : 0,
                 attr ? attr->pixel_format : 0);
}

extern "C" int mi_vif_get_chn_port_attr(uint32_t chn, uint32_t port, mi_vif_port_attr_t *attr)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = chn >= MI_VIF_MAX_DEVS || port != 0 ? VIF_ERR(MI_E_INVALID) : !attr ? VIF_ERR(MI_E_NULL)
          : !sys().vif[chn].port_attr_set ? VIF_ERR(MI_E_NOT_INIT) : 0;
    if (!r)
        *attr = sys().vif[chn].port_attr;
    return trace(__func__, r, "chn=%u port=%u", chn, port);
}

// The order is port attributes, then device, then port. Missing attributes give MI_E_NOT_INIT and
// a disabled device gives MI_E_NOT_PERM, so the caller can tell which step was left out.
extern "C" int mi_vif_enable_chn_port(uint32_t chn, uint32_t port)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = 0;
    if (chn >= MI_VIF_MAX_DEVS || port != 0)
        r = VIF_ERR(MI_E_INVALID);
    else if (!sys().vif[chn].port_attr_set)
        r = VIF_ERR(MI_E_NOT_INIT);
    else if (!sys().vif[chn].enabled)
        r = VIF_ERR(MI_E_NOT_PERM);
    else
        sys().vif[chn].port_enabled = true;
    return trace(__func__, r, "chn=%u port=%u", chn, port);
}

// The port attributes stay, so the port can be enabled again without setting them.
extern "C" int mi_vif_disable_chn_port(uint32_t chn, uint32_t port)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = chn >= MI_VIF_MAX_DEVS || port != 0 ? VIF_ERR(MI_E_INVALID) : 0;
    if (!r) {
        sys().vif[chn].port_enabled = false;
        outq_clear(&sys().vif[chn].out);
    }
    return trace(__func__, r, "chn=%u port=%u", chn, port);
}

// ---- VPE ----

namespace {

int vpe_check(uint32_t chn)
{
    return chn_check(MI_MOD_VPE, sys().vpe, chn);
}

int vpe_check_ptr(uint32_t chn, const void *p)
{
    return chn_check_ptr(MI_MOD_VPE, sys().vpe, chn, p);
}

} // namespace

// A channel starts out stopped with no port set up. For pictures to come out, a port needs a mode
// and must be enabled, and the channel must be started.
extern "C" int mi_vpe_create_channel(uint32_t chn, const mi_vpe_chn_attr_t *attr)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = create_check(MI_MOD_VPE, sys().vpe, chn, attr);
    if (!r) {
        // A fresh channel keeps its port descriptors (callers may still poll
        // them) and the parameters given before its creation.
        VpeChn &c = sys().vpe[chn];
        int efds[MI_VPE_MAX_PORTS];
        for (uint32_t i = 0; i < MI_VPE_MAX_PORTS; i++) {
            // The queue is emptied before the reset below, while its descriptor is still in place.
            outq_clear(&c.port[i].out);
            efds[i] = c.port[i].out.efd;
        }
        mi_vpe_chn_param_t param = c.param;
        // Destroying a channel only marks it as not created, so this is where the old rotation,
        // port modes and flags go back to their defaults.
        c = VpeChn{};
        for (uint32_t i = 0; i < MI_VPE_MAX_PORTS; i++)
            c.port[i].out.efd = efds[i];
        c.param = param;
        c.created = true;
        c.attr = *attr;
    }
    return trace(__func__, r, "chn=%u max=%ux%u fmt=%u mode=%u", chn, attr ? attr->max_width : 0,
                 attr ? attr->max_height : 0, attr ? attr->pixel_format : 0, attr ? attr->run_mode : 0);
}

// The channel must be stopped first. Its parameters and port descriptors remain in place for the
// next creation.
extern "C" int mi_vpe_destroy_channel(uint32_t chn)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = vpe_check(chn);
    if (!r && sys().vpe[chn].started)
        r = VPE_ERR(MI_E_NOT_PERM);
    if (!r) {
        VpeChn &c = sys().vpe[chn];
        for (uint32_t i = 0; i < MI_VPE_MAX_PORTS; i++) {
            outq_clear(&c.port[i].out);
            // Regions are detached from the ports here, so a channel created later under this
            // number starts without them. The scaler's mi_divp_destroy_chn() does the opposite and
            // keeps them.
            rgn_detach_target({MI_MOD_VPE, 0, chn, i});
        }
        c.created = false;
    }
    return trace(__func__, r, "chn=%u", chn);
}

extern "C" int mi_vpe_get_channel_attr(uint32_t chn, mi_vpe_chn_attr_t *attr)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = vpe_check_ptr(chn, attr);
    if (!r)
        *attr = sys().vpe[chn].attr;
    return trace(__func__, r, "chn=%u", chn);
}

extern "C" int mi_vpe_set_channel_attr(uint32_t chn, const mi_vpe_chn_attr_t *attr)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = vpe_check_ptr(chn, attr);
    if (!r && !size_ok(attr->max_width, attr->max_height))
        r = VPE_ERR(MI_E_INVALID);
    if (!r)
        sys().vpe[chn].attr = *attr;
    return trace(__func__, r, "chn=%u isp=%u 3dnr=%u", chn, attr ? attr->enable_isp : 0, attr ? attr->enable_3dnr : 0);
}

extern "C" int mi_vpe_set_channel_param(uint32_t chn, const mi_vpe_chn_param_t *param)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    // The parameters may be given before the channel exists: they are kept
    // for it.
    int r = chn >= MI_VPE_MAX_CHNS ? VPE_ERR(MI_E_INVALID) : !param ? VPE_ERR(MI_E_NULL) : 0;
    if (!r)
        sys().vpe[chn].param = *param;
    return trace(__func__, r, "chn=%u nr=%u level=%u", chn, param ? param->nr_enable : 0, param ? param->nr_level : 0);
}

// Like its setter, this needs a valid number but no created channel, so parameters given early can
// be read back.
extern "C" int mi_vpe_get_channel_param(uint32_t chn, mi_vpe_chn_param_t *param)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = chn >= MI_VPE_MAX_CHNS ? VPE_ERR(MI_E_INVALID) : !param ? VPE_ERR(MI_E_NULL) : 0;
    if (!r)
        *param = sys().vpe[chn].param;
    return trace(__func__, r, "chn=%u", chn);
}

// The channel need not be stopped: vpe_input() reads the rotation for each picture, so the change
// shows at the next one.
extern "C" int mi_vpe_set_channel_rotation(uint32_t chn, const mi_vpe_rotation_t *rot)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = vpe_check_ptr(chn, rot);
    if (!r && rot->rotate > MI_VPE_ROTATE_270)
        r = VPE_ERR(MI_E_INVALID);
    if (!r)
        sys().vpe[chn].rot = *rot;
    return trace(__func__, r, "chn=%u rotate=%u mirror=%u flip=%u", chn, rot ? rot->rotate : 0,
                 rot ? rot->mirror : 0, rot ? rot->flip : 0);
}

extern "C" int mi_vpe_get_channel_rotation(uint32_t chn, mi_vpe_rotation_t *rot)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = vpe_check_ptr(chn, rot);
    if (!r)
        *rot = sys().vpe[chn].rot;
    return trace(__func__, r, "chn=%u", chn);
}

// Starting needs no port to be ready, since vpe_input() skips ports that are disabled or have no
// mode. Ports may be set up before or after.
extern "C" int mi_vpe_start_channel(uint32_t chn)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = vpe_check(chn);
    if (!r)
        sys().vpe[chn].started = true;
    return trace(__func__, r, "chn=%u", chn);
}

// Stops new pictures but leaves those already queued. Disabling the port or destroying the channel
// empties the queue.
extern "C" int mi_vpe_stop_channel(uint32_t chn)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = vpe_check(chn);
    if (!r)
        sys().vpe[chn].started = false;
    return trace(__func__, r, "chn=%u", chn);
}

// Each test runs only while r is 0, so the first error found is the one reported, and mode is not
// read when it is null. A new mode on an enabled port applies from the next picture.
extern "C" int mi_vpe_set_port_mode(uint32_t chn, uint32_t port, const mi_vpe_port_mode_t *mode)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = vpe_check(chn);
    if (!r && port >= MI_VPE_MAX_PORTS)
        r = VPE_ERR(MI_E_INVALID);
    if (!r && !mode)
        r = VPE_ERR(MI_E_NULL);
    if (!r && !size_ok(mode->width, mode->height))
        r = VPE_ERR(MI_E_INVALID);
    if (!r && mode->pixel_format != MI_PIXEL_YUV420SP)
        r = VPE_ERR(MI_E_NOT_SUPPORT);
    if (!r) {
        VpePort &p = sys().vpe[chn].port[port];
        p.mode = *mode;
        p.mode_set = true;
    }
    return trace(__func__, r, "chn=%u port=%u %ux%u fmt=%u", chn, port, mode ? mode->width : 0,
                 mode ? mode->height : 0, mode ? mode->pixel_format : 0);
}

extern "C" int mi_vpe_get_port_mode(uint32_t chn, uint32_t port, mi_vpe_port_mode_t *mode)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = vpe_check(chn);
    if (!r && port >= MI_VPE_MAX_PORTS)
        r = VPE_ERR(MI_E_INVALID);
    if (!r && !mode)
        r = VPE_ERR(MI_E_NULL);
    if (!r) {
        const VpePort &p = sys().vpe[chn].port[port];
        // A port never set reads as all zero, as a fresh port does.
        *mode = p.mode_set ? p.mode : mi_vpe_port_mode_t{};
    }
    return trace(__func__, r, "chn=%u port=%u", chn, port);
}

// The mode must be set first, as vpe_input() takes the output size from it. The channel may be
// running or stopped.
extern "C" int mi_vpe_enable_port(uint32_t chn, uint32_t port)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = vpe_check(chn);
    if (!r && port >= MI_VPE_MAX_PORTS)
        r = VPE_ERR(MI_E_INVALID);
    if (!r && !sys().vpe[chn].port[port].mode_set)
        r = VPE_ERR(MI_E_NOT_INIT);
    if (!r)
        sys().vpe[chn].port[port].enabled = true;
    return trace(__func__, r, "chn=%u port=%u", chn, port);
}

// The mode is kept, so the port can be enabled again without setting it.
extern "C" int mi_vpe_disable_port(uint32_t chn, uint32_t port)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = vpe_check(chn);
    if (!r && port >= MI_VPE_MAX_PORTS)
        r = VPE_ERR(MI_E_INVALID);
    if (!r) {
        sys().vpe[chn].port[port].enabled = false;
        outq_clear(&sys().vpe[chn].port[port].out);
    }
    return trace(__func__, r, "chn=%u port=%u", chn, port);
}

// ---- DIVP ----

namespace {

int divp_check(uint32_t chn)
{
    return chn_check(MI_MOD_DIVP, sys().divp, chn);
}

int divp_check_ptr(uint32_t chn, const void *p)
{
    return chn_check_ptr(MI_MOD_DIVP, sys().divp, chn, p);
}

} // namespace

// As with VPE, the queue's descriptor outlives the channel while the other fields return to their
// defaults. The output size must therefore be set again after each creation before pictures come
// out.
extern "C" int mi_divp_create_chn(uint32_t chn, const mi_divp_chn_attr_t *attr)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = create_check(MI_MOD_DIVP, sys().divp, chn, attr);
    if (!r) {
        DivpChn &c = sys().divp[chn];
        outq_clear(&c.out);
        int efd = c.out.efd;
        c = DivpChn{};
        c.out.efd = efd;
        c.created = true;
        c.attr = *attr;
    }
    return trace(__func__, r, "chn=%u max=%ux%u", chn, attr ? attr->max_width : 0, attr ? attr->max_height : 0);
}

// The channel must be stopped first. A later creation clears whatever remains in its fields.
extern "C" int mi_divp_destroy_chn(uint32_t chn)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = divp_check(chn);
    if (!r && sys().divp[chn].started)
        r = DIVP_ERR(MI_E_NOT_PERM);
    if (!r) {
        outq_clear(&sys().divp[chn].out);
        // Regions stay attached to the channel's number: a stream that stops
        // and starts again (the analytics stream under the lens mask) finds
        // its covers in place.
        sys().divp[chn].created = false;
    }
    return trace(__func__, r, "chn=%u", chn);
}

extern "C" int mi_divp_set_chn_attr(uint32_t chn, const mi_divp_chn_attr_t *attr)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = divp_check_ptr(chn, attr);
    if (!r && !size_ok(attr->max_width, attr->max_height))
        r = DIVP_ERR(MI_E_INVALID);
    if (!r)
        sys().divp[chn].attr = *attr;
    return trace(__func__, r, "chn=%u", chn);
}

extern "C" int mi_divp_get_chn_attr(uint32_t chn, mi_divp_chn_attr_t *attr)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = divp_check_ptr(chn, attr);
    if (!r)
        *attr = sys().divp[chn].attr;
    return trace(__func__, r, "chn=%u", chn);
}

extern "C" int mi_divp_start_chn(uint32_t chn)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = divp_check(chn);
    if (!r)
        sys().divp[chn].started = true;
    return trace(__func__, r, "chn=%u", chn);
}

// Also empties the queue, which mi_vpe_stop_channel() does not do. The output size is kept, so a
// restart needs no new settings.
extern "C" int mi_divp_stop_chn(uint32_t chn)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = divp_check(chn);
    if (!r) {
        sys().divp[chn].started = false;
        outq_clear(&sys().divp[chn].out);
    }
    return trace(__func__, r, "chn=%u", chn);
}

// The output must fit the channel's maximum in both directions: with a maximum of 640x360, an
// output of 640x360 is accepted and 640x480 gives MI_E_INVALID. The size is tested before the
// format, so a request wrong in both reports the size.
extern "C" int mi_divp_set_output_port_attr(uint32_t chn, const mi_divp_output_port_attr_t *attr)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = divp_check_ptr(chn, attr);
    if (!r && (!size_ok(attr->width, attr->height) || attr->width > sys().divp[chn].attr.max_width ||
               attr->height > sys().divp[chn].attr.max_height))
        r = DIVP_ERR(MI_E_INVALID);
    if (!r && attr->pixel_format != MI_PIXEL_YUV420SP)
        r = DIVP_ERR(MI_E_NOT_SUPPORT);
    if (!r) {
        sys().divp[chn].out_attr = *attr;
        sys().divp[chn].out_set = true;
    }
    return trace(__func__, r, "chn=%u %ux%u fmt=%u", chn, attr ? attr->width : 0, attr ? attr->height : 0,
                 attr ? attr->pixel_format : 0);
}

// Before an output has been set this fails with MI_E_NOT_INIT, whereas mi_vpe_get_port_mode()
// answers with zeros in that case.
extern "C" int mi_divp_get_output_port_attr(uint32_t chn, mi_divp_output_port_attr_t *attr)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = divp_check_ptr(chn, attr);
    if (!r && !sys().divp[chn].out_set)
        r = DIVP_ERR(MI_E_NOT_INIT);
    if (!r)
        *attr = sys().divp[chn].out_attr;
    return trace(__func__, r, "chn=%u", chn);
}
