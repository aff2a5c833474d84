// Video streams of MPP: encoder channels of the main, minor, JPEG and still
// streams, the analytics scaler, their bindings and receive threads, rate
// control, super-frame limit and region of interest, and the AE/AWB
// statistics of stream 4. The operations run on the event loop; the receive
// threads are "video_recv%d" (one per started encoded stream) and
// "algo_recv" (stream 2).
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "core/datastore/ds.h"
#include "media/mpp/mpp_internal.h"
#include "platform/orva_time.h"

// Carries each stream through set-up, start, stop and exit, with its state in this array at the
// index of its stream number. Set-up makes the channel or scaler and binds it to a VPE port; start
// launches a thread that polls for finished frames and passes them to the stream's callback; stop
// joins that thread, and it has to come before exit, which destroys what the thread reads. The
// main stream's thread also sends the AE/AWB records to the callback of stream 4.
// mpp_streams_reset must run first, since it assigns the port and channel numbers that the other
// functions read.
MppStreamCtx g_mpp_streams[MPP_STREAM_CTX_COUNT];

namespace {

// Size at which the VPE port delivers the analytics picture. The scaler then brings it to the size
// asked for in the attributes.
constexpr uint32_t kAnalyticsWidth = 640;
constexpr uint32_t kAnalyticsHeight = 480;
constexpr uint32_t kAnalyticsScaler = 4;
constexpr uint32_t kAnalyticsHeap = 0x4c000;
// Sleep between two passes of a receive thread, 10 ms. It also bounds how long a stop waits for a
// thread that is asleep.
constexpr useconds_t kPollUs = 10000;
// Frames taken in one pass of a receive thread before it sleeps again.
constexpr int kFramesPerPass = 16;

// QP offsets for ROI levels 1 to 6, indexed by level - 1: level 1 gives -2 and level 6 gives -13.
// They are relative, because the region is set with abs_qp 0, and a lower QP means finer
// quantisation inside the region.
const int32_t kRoiQp[6] = {-2, -4, -6, -8, -10, -13};

bool encoded(uint32_t id)
{
    return id == AVDC_STREAM_MAIN || id == AVDC_STREAM_MINOR || id == AVDC_STREAM_JPEG ||
           id == AVDC_STREAM_MAIN_STILL;
}

// JPEG channels: the snapshot stream and the stills of the main picture.
bool jpeg_chn(uint32_t id)
{
    return id == AVDC_STREAM_JPEG || id == AVDC_STREAM_MAIN_STILL;
}

// Streams with a set-up here: 0, 1, 2, 9 and 10 (4 and 5 are handled apart).
bool has_setup(uint32_t id)
{
    return encoded(id) || id == AVDC_STREAM_ANALYTICS;
}

// The refusals hold for init, start, stop and exit alike.
bool refused(uint32_t id)
{
    switch (id) {
    case AVDC_STREAM_THIRD: MPP_LOG(LOG_LEVEL_INFO, "[MPP]Not support third stream"); return true;
    case AVDC_STREAM_DLA: MPP_LOG(LOG_LEVEL_INFO, "[MPP]Not support dla"); return true;
    case AVDC_STREAM_FOD: MPP_LOG(LOG_LEVEL_INFO, "[MPP]Not support fod"); return true;
    case AVDC_STREAM_PANEL: MPP_LOG(LOG_LEVEL_INFO, "[MPP]Not support panel stream"); return true;
    default: break;
    }
    // Apart from the statistics and reserved streams, which the callers branch off themselves,
    // only numbers with a set-up get past this test. The callers rely on that when they index
    // g_mpp_streams without a bounds check of their own.
    if (id != AVDC_STREAM_STATS && id != AVDC_STREAM_RESERVED && !has_setup(id)) {
        MPP_LOG(LOG_LEVEL_INFO, "[MPP]Not support stream%u", id);
        return true;
    }
    return false;
}

mi_chn_port_t vpe_port(const MppStreamCtx &c)
{
    return {MI_MOD_VPE, 0, c.vpe_chn, c.vpe_port};
}

// Uses venc_dev from the context, so the device must have been read back with
// mi_venc_get_chn_devid before this port is used in a bind.
mi_chn_port_t venc_port(const MppStreamCtx &c)
{
    return {MI_MOD_VENC, c.venc_dev, static_cast<uint32_t>(c.venc_chn), 0};
}

mi_chn_port_t scaler_port(uint32_t chn)
{
    return {MI_MOD_DIVP, 0, chn, 0};
}

// Asks for a private pool; release_still_heap is the counterpart that gives one back. The size is
// computed in 64 bits by the callers but narrowed to 32 bits here, so it has to stay below 4 GiB.
void heap(uint32_t kind, uint32_t dev, uint32_t chn, uint8_t port, int64_t size)
{
    MmaHeapRequest r{.kind = kind, .device = dev, .channel = chn, .size = static_cast<uint32_t>(size), .port = port,
                     .create = 1};
    mpp_config_mma_heap(&r);
}

// Rounds up to a multiple of 32: 1080 becomes 1088, while 1920 stays as it is.
int32_t align32(int32_t x)
{
    return (x + 31) & ~31;
}

// Rounds up to whole 4 KiB units: 4097 becomes 8192.
int64_t rnd4k(int64_t x)
{
    return (x + 4095) & ~static_cast<int64_t>(4095);
}

// Private memory of one stream, the first time it is initialised.
int configure_memory(uint32_t id, const AvdcVideoAttr *a)
{
    // The pools are sized from the maximum picture, not the current one, because they stay in
    // place when the stream is set up again with another size.
    int32_t w = static_cast<int32_t>(a->max_width), h = static_cast<int32_t>(a->max_height);
    switch (id) {
    case AVDC_STREAM_MAIN: {
        MPP_LOG(LOG_LEVEL_INFO, "[MPP]mma private main width = %d, main height = %d", w, h);
        // Room for half a 4:2:0 picture, matching the ring of height / 2 lines that the main
        // stream's bind asks for. For 1920x1080, h / 2 = 540 is rounded to 544 lines, which gives
        // 3 * 1920 * 544 / 2 = 1566720 bytes.
        heap(MPP_HEAP_VENC_RING, 0, 0, 0, (3 * static_cast<int64_t>(w) * align32(h / 2)) / 2);
        heap(MPP_HEAP_VENC0_CHN, 0, 0, 0, mpp_venc_mma_size(w, h, 0));
        // The encoder device is created along with the pools, so it is made once and not at each
        // set-up of the main stream.
        mi_venc_dev_attr_t dev{.max_width = a->max_width, .max_height = a->max_height};
        MPP_EXEC(mi_venc_create_dev(0, &dev));
        break;
    }
    case AVDC_STREAM_MINOR:
        MPP_LOG(LOG_LEVEL_INFO, "[MPP]mma private minor width = %d, minor height = %d", w, h);
        // Three 4:2:0 pictures, each rounded to 4 KiB on its own. For 640x360 the height becomes
        // 384, one picture takes 640 * 384 * 3 / 2 = 368640 bytes, and the pool 1105920.
        heap(MPP_HEAP_VPE_PORT, 0, 0, 2, 3 * rnd4k(static_cast<int64_t>(align32(w)) * align32(h) * 3 / 2));
        heap(MPP_HEAP_VENC0_CHN, 0, 1, 0, static_cast<int64_t>(mpp_venc_mma_size(w, h, 0)) + 16384);
        break;
    case AVDC_STREAM_ANALYTICS:
        heap(MPP_HEAP_DIVP_PORT, 0, kAnalyticsScaler, 0, kAnalyticsHeap);
        break;
    case AVDC_STREAM_JPEG:
        // A single 4:2:0 picture is enough room here, against three for the minor stream. The heap
        // numbers must agree with the port and channel numbers given in mpp_streams_reset: port 0
        // and channel 2 for this stream.
        heap(MPP_HEAP_VPE_PORT, 0, 0, 0, rnd4k(static_cast<int64_t>(w) * h * 3 / 2));
        heap(MPP_HEAP_VENC1_CHN, 1, 2, 0, static_cast<int64_t>(mpp_venc_mma_size(w, h, 0)) + 16384);
        break;
    default:
        break;
    }
    return 0;
}

// Loads the tuned rate-control values for the stream's codec into an existing channel, so it has
// to follow the channel's creation. JPEG channels have a fixed QP and are passed over with
// success.
int VENCRcAttrSet(uint32_t chn, const AvdcVideoAttr *a, uint32_t id)
{
    if (jpeg_chn(id))
        return 0;
    // Keeps the stream and quality numbers inside the tables indexed below.
    if (id > AVDC_STREAM_MINOR || a->quality > AVDC_QUALITY_HIGH) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]Invalid param, check stream's rc.");
        return -1;
    }
    // The codec comes from the context and not from the attributes, so __video_stream_init must
    // have stored it before calling here.
    uint32_t codec = g_mpp_streams[id].codec;
    if (codec != AVDC_CODEC_H264 && codec != AVDC_CODEC_H265)
        return -1;
    // Reads the channel's current parameters first, so that fields without a value in the table go
    // back unchanged.
    mi_venc_rc_param_t p{};
    int r = mi_venc_get_rc_param(chn, &p);
    if (r != 0) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]Get venc chn%u RcAttr failed with %#x", chn, static_cast<unsigned>(r));
        return -1;
    }
    const MppRcSet &set = g_mpp_rc[id];
    // The VBR branch leaves max_qp and min_qp alone, as build_chn_attr has already put them in the
    // channel attributes. The CBR branch sets them here and leaves change_pos as the encoder had
    // it.
    if (a->rc_mode == AVDC_RC_VBR) {
        const MppRcRecord &v = set.vbr[codec][a->quality];
        p.thrd_i = v.thrd_i;
        p.thrd_p = v.thrd_p;
        p.row_qp_delta = v.row_qp_delta;
        p.ip_qp_delta = v.ip_qp_delta;
        p.change_pos = v.change_pos;
        p.max_i_qp = v.max_i_qp;
        p.min_i_qp = v.min_i_qp;
        p.max_ip_prop = v.max_ip_prop;
    } else {
        const MppRcRecord &c = set.cbr[codec];
        p.thrd_i = c.thrd_i;
        p.thrd_p = c.thrd_p;
        p.row_qp_delta = c.row_qp_delta;
        p.max_qp = c.max_qp;
        p.min_qp = c.min_qp;
        p.ip_qp_delta = c.ip_qp_delta;
        p.max_i_qp = c.max_i_qp;
        p.min_i_qp = c.min_i_qp;
        p.max_ip_prop = c.max_ip_prop;
    }
    MPP_LOG(LOG_LEVEL_INFO, "[MPP]au32ThrdI %u, au32ThrdP %u, u32RowQpDelta %u", p.thrd_i, p.thrd_p, p.row_qp_delta);
    MPP_LOG(LOG_LEVEL_INFO, "[MPP]u32MaxQp %u, u32MinQp %u, s32IPQPDelta %d, s32ChangePos %d, u32MaxIQp %u, "
            "u32MinIQp %u, u32MaxIPProp %u", p.max_qp, p.min_qp, p.ip_qp_delta, p.change_pos, p.max_i_qp,
            p.min_i_qp, p.max_ip_prop);
    r = mi_venc_set_rc_param(chn, &p);
    if (r != 0) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]set venc chn%u RcAttr failed with %#x", chn, static_cast<unsigned>(r));
        return -1;
    }
    return 0;
}

// Limits the size of a single encoded frame according to the data store. A missing or short value
// is an error that makes the stream's set-up fail, whereas a stored 0 means no limit and counts as
// success.
int VENCSuperFrameSet(uint32_t chn)
{
    uint8_t b[4];
    if (ds_read("/isp_config/basic_venc_params", b, sizeof b) != static_cast<int>(sizeof b)) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]read basic venc params from ds failed.");
        return -1;
    }
    uint32_t limit;
    // Copied out of the byte buffer, which has no alignment guarantee for a 32-bit read. The value
    // is taken in the machine's byte order.
    memcpy(&limit, b, sizeof limit);
    if (limit == 0) {
        MPP_LOG(LOG_LEVEL_INFO, "[MPP]Not set super frame limit.");
        return 0;
    }
    mi_venc_super_frame_t s{};
    int r = mi_venc_get_super_frame_cfg(chn, &s);
    if (r != 0) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]Get venc chn%u SuperFrameCfg failed with %#x", chn, static_cast<unsigned>(r));
        return -1;
    }
    s.mode = MI_VENC_SUPER_FRAME_REENCODE;
    // The stored limit is in bytes and the encoder wants bits: 100000 becomes 800000. The same
    // limit applies to I, P and B frames.
    s.i_bits = s.p_bits = s.b_bits = limit * 8;
    r = mi_venc_set_super_frame_cfg(chn, &s);
    if (r != 0) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]Set venc chn%u SuperFrameCfg failed with %#x", chn, static_cast<unsigned>(r));
        return -1;
    }
    return 0;
}

// Applies the region kept in the context to a channel. __video_stream_start calls it after
// starting the channel and ignores the result, so a bad region does not keep the stream from
// running.
int VENCROIAttrSet(uint32_t chn, uint32_t id)
{
    if (id >= MPP_STREAM_CTX_COUNT)
        return -1;
    const MppStreamCtx &c = g_mpp_streams[id];
    // An all-zero configuration switches region 0 off first. Without this, a region set earlier
    // would stay active when ROI is now disabled or its new values are refused.
    mi_venc_roi_cfg_t roi{};
    int r = mi_venc_set_roi_cfg(chn, &roi);
    if (r != 0) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]Set venc chn%u roi%d failed with %#x", chn, 0, static_cast<unsigned>(r));
        return -1;
    }
    if (!c.roi_enable) {
        MPP_LOG(LOG_LEVEL_INFO, "[MPP]ROI is not enabled!!!");
        return 0;
    }
    // Type and size are read back from the channel, so the region is scaled to the picture the
    // encoder really works on.
    mi_venc_chn_attr_t a{};
    if (mi_venc_get_chn_attr(chn, &a) != 0) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]Get ChnAttr Error!!!");
        return -1;
    }
    // Regions are laid out in coding blocks: 16 pixels for an H.264 macroblock, 64 for the largest
    // H.265 block. The 0 marks any other type, which is refused.
    uint32_t align = a.type == MI_VENC_TYPE_H264 ? 16 : a.type == MI_VENC_TYPE_H265 ? 64 : 0;
    if (align == 0) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]Get ChnAttr Resolution Error!!!");
        return -1;
    }
    // Checked before the level is used as an index into kRoiQp.
    if (c.roi_level < 1 || c.roi_level > 6) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]Invalid param, check stream's roi.");
        return -1;
    }
    // The context keeps one region.
    uint32_t count = c.roi_count > 1 ? 1 : c.roi_count;
    for (uint32_t i = 0; i < count; i++) {
        // Positions and sizes are given in ten-thousandths of the picture and rounded down to
        // whole blocks. With width 1920 and part 2500 the result is 480 for H.264, but 448 for
        // H.265, since 480 is not a multiple of 64. A part smaller than one block comes out as 0.
        auto scale = [align](uint32_t size, uint32_t part) {
            return static_cast<uint32_t>(static_cast<uint64_t>(size) * part / 10000) / align * align;
        };
        mi_venc_roi_cfg_t reg{};
        reg.index = i;
        reg.enable = 1;
        reg.abs_qp = 0;
        reg.qp = kRoiQp[c.roi_level - 1];
        reg.rect = {scale(a.width, c.roi_x), scale(a.height, c.roi_y), scale(a.width, c.roi_w),
                    scale(a.height, c.roi_h)};
        r = mi_venc_set_roi_cfg(chn, &reg);
        if (r != 0) {
            MPP_LOG(LOG_LEVEL_ERROR, "[MPP]Set venc chn%u roi%u failed with %#x", chn, i, static_cast<unsigned>(r));
            return -1;
        }
    }
    MPP_LOG(LOG_LEVEL_INFO, "[MPP]ROI Setting Successful!!!");
    return 0;
}

// Writes the frame rate into the stream's timing information. If the current settings can't be
// read they are left as they are, and the stream runs without this change. A JPEG codec matches
// neither branch.
void set_vui(uint32_t chn, uint32_t codec, uint32_t fps)
{
    mi_venc_vui_t v{};
    if (codec == AVDC_CODEC_H264) {
        if (mi_venc_get_h264_vui(chn, &v) != 0)
            return;
        v.timing_info_present = 1;
        v.fixed_frame_rate = 1;
        v.num_units_in_tick = 1;
        // H.264 counts two ticks per frame, so 25 frames per second need a time scale of 50. H.265
        // counts one tick per frame and gets 25 in the branch below.
        v.time_scale = 2 * fps;
        v.colour_description_present = 0;
        mi_venc_set_h264_vui(chn, &v);
    } else if (codec == AVDC_CODEC_H265) {
        if (mi_venc_get_h265_vui(chn, &v) != 0)
            return;
        v.timing_info_present = 1;
        v.num_units_in_tick = 1;
        v.time_scale = fps;
        v.colour_description_present = 0;
        mi_venc_set_h265_vui(chn, &v);
    }
}

// Translates stream attributes into channel attributes without touching the encoder. The output is
// cleared first, so fields not set for a codec are 0. A return of -1 means the output must not be
// used.
int build_chn_attr(uint32_t id, const AvdcVideoAttr *a, uint32_t fps, uint32_t gop, uint32_t kbps,
                   mi_venc_chn_attr_t *out)
{
    mi_venc_chn_attr_t &c = *out;
    c = mi_venc_chn_attr_t{};
    bool vbr = a->rc_mode == AVDC_RC_VBR;
    switch (a->codec) {
    case AVDC_CODEC_H264:
    case AVDC_CODEC_H265: {
        bool avc = a->codec == AVDC_CODEC_H264;
        c.type = avc ? MI_VENC_TYPE_H264 : MI_VENC_TYPE_H265;
        c.profile = avc ? MI_VENC_PROFILE_H264_HIGH : MI_VENC_PROFILE_H265_MAIN;
        c.by_frame = 1;
        // The channel's maximum is its current size, so another picture size needs a new channel,
        // which is what mpp_video_stream_reconfig makes.
        c.max_width = c.width = a->width;
        c.max_height = c.height = a->height;
        // The main stream alone gets an explicit output buffer, of 0.4 bytes per pixel of the
        // largest picture: 829440 bytes for 1920x1080. For the others the field stays 0.
        if (id == AVDC_STREAM_MAIN)
            c.buf_size = static_cast<uint32_t>(static_cast<uint64_t>(a->max_width) * a->max_height * 2 / 5);
        c.rc.mode = avc ? (vbr ? MI_VENC_RC_H264_VBR : MI_VENC_RC_H264_CBR)
                        : (vbr ? MI_VENC_RC_H265_VBR : MI_VENC_RC_H265_CBR);
        c.rc.gop = gop;
        c.rc.fps_num = fps;
        c.rc.fps_den = 1;
        // The attributes carry kilobits per second, the encoder takes bits per second.
        c.rc.bitrate = kbps * 1000;
        if (vbr) {
            // Guards the index into the VBR table. Under CBR the QP limits are left at 0 here and
            // set later by VENCRcAttrSet.
            if (a->quality > AVDC_QUALITY_HIGH) {
                MPP_LOG(LOG_LEVEL_ERROR, "[MPP]Invalid param, check stream's rc.");
                return -1;
            }
            const MppRcRecord &v = g_mpp_rc[0].vbr[a->codec][a->quality];
            c.rc.max_qp = v.max_qp;
            c.rc.min_qp = v.min_qp;
        }
        return 0;
    }
    case AVDC_CODEC_JPEG:
        c.type = MI_VENC_TYPE_JPEG;
        c.max_width = c.width = a->width;
        c.max_height = c.height = a->height;
        // With a fixed QP there is no bit rate to meet, so the kbps argument is not used; every
        // JPEG picture stands alone, hence a group length of 1.
        c.rc.mode = MI_VENC_RC_MJPEG_FIXQP;
        c.rc.gop = 1;
        c.rc.fps_num = fps;
        c.rc.fps_den = 1;
        return 0;
    default:
        MPP_LOG(LOG_LEVEL_WARN, "[MPP]encode_type not supported");
        return -1;
    }
}

// Builds the chain from the VPE port to the scaler and opens a descriptor on the scaler's output.
// The port itself must have been started by the caller.
int start_analytics_scaler(MppStreamCtx &c)
{
    mi_divp_chn_attr_t da{};
    da.max_width = kAnalyticsWidth;
    da.max_height = kAnalyticsHeight;
    MPP_EXEC(mi_divp_create_chn(kAnalyticsScaler, &da));
    MPP_EXEC(mi_divp_start_chn(kAnalyticsScaler));
    mi_divp_output_port_attr_t oa{.width = c.width, .height = c.height, .pixel_format = MI_PIXEL_YUV420SP};
    MPP_EXEC(mi_divp_set_output_port_attr(kAnalyticsScaler, &oa));
    mi_chn_port_t out = scaler_port(kAnalyticsScaler);
    MPP_EXEC(mi_sys_set_chn_output_port_depth(&out, 2, 3));
    // The bind lowers the frame rate from that of the pipeline to the stream's own, so the receive
    // thread has no frames to drop for this.
    MppBind b{.src = vpe_port(c), .dst = out, .src_fps = MPP_PIPELINE_FPS, .dst_fps = c.fps,
              .type = MI_BIND_REALTIME, .param = 0};
    MPP_EXEC(ST_Sys_Bind(&b));
    int fd = -1;
    MPP_EXEC(mi_sys_get_fd(&out, &fd));
    // Stream 2 has no encoder channel, so venc_chn holds the descriptor instead. algo_recv polls
    // it and __video_stream_exit closes it; encoder calls must not be given this value.
    c.venc_chn = fd;
    c.has_scaler = 1;
    return 0;
}

// Stream 10: a JPEG channel of its own (device 1, channel 3) bound to the
// main stream's VPE port, so that it encodes the main stream's pictures as
// that port delivers them (regions drawn on the port included), at the main
// stream's size. The port
// belongs to the main stream and is neither started nor stopped here; the
// channel and its memory exist only between init and exit, which the
// still-picture code keeps to the time a request waits.
void release_still_heap(MppStreamCtx &c)
{
    // Makes a second call harmless, for instance an exit after a failed init that has already
    // given the pool back.
    if (!c.mma_configured)
        return;
    // Kind, device and channel must be the same as in the request that made the pool; create 0
    // turns it into a release.
    MmaHeapRequest h{.kind = MPP_HEAP_VENC1_CHN, .device = 1, .channel = static_cast<uint32_t>(c.venc_chn),
                     .size = 0, .port = 0, .create = 0};
    mpp_config_mma_heap(&h);
    c.mma_configured = 0;
}

int still_stream_init(const AvdcVideoAttr *a)
{
    MppStreamCtx &c = g_mpp_streams[AVDC_STREAM_MAIN_STILL];
    const MppStreamCtx &m = g_mpp_streams[AVDC_STREAM_MAIN];
    // Port and size are borrowed from the main stream, so it has to be set up first.
    if (!m.initialised || !m.width || !m.height) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]stream%u needs the main stream", static_cast<unsigned>(AVDC_STREAM_MAIN_STILL));
        return -1;
    }
    c.vpe_chn = m.vpe_chn;
    c.vpe_port = m.vpe_port;
    c.width = m.width;
    c.height = m.height;
    c.fps = MPP_PIPELINE_FPS;   // every picture of the port: the first one comes at once
    // A private copy, because codec and size are forced to JPEG at the main stream's size whatever
    // the caller asked for.
    AvdcVideoAttr j = *a;
    j.codec = AVDC_CODEC_JPEG;
    j.width = j.max_width = c.width;
    j.height = j.max_height = c.height;
    uint32_t chn = static_cast<uint32_t>(c.venc_chn);
    // The pool is requested before the channel that will use it, and the flag is set straight
    // after so that undo can release it.
    heap(MPP_HEAP_VENC1_CHN, 1, chn, 0,
         static_cast<int64_t>(mpp_venc_mma_size(static_cast<int32_t>(c.width), static_cast<int32_t>(c.height), 0)) +
             16384);
    c.mma_configured = 1;
    // A failed step leaves neither channel nor pool behind.
    auto undo = [&](int r, bool chn_made) {
        // The channel goes before its pool, since it may still be using that memory.
        if (chn_made)
            ST_Venc_DestoryChannel(chn);
        release_still_heap(c);
        return r;
    };
    mi_venc_chn_attr_t ca;
    if (build_chn_attr(AVDC_STREAM_MAIN_STILL, &j, c.fps, 1, 0, &ca) != 0)
        return undo(-1, false);
    int r = ST_Venc_CreateChannel(chn, &ca);
    // A failed create may still have left a channel behind. Asking for its attributes tells: if
    // that succeeds the channel exists and undo destroys it, otherwise just the pool is released.
    if (r != 0)
        return undo(r, mi_venc_get_chn_attr(chn, &ca) == 0);
    // venc_port in the bind below reads venc_dev, so the device number has to be known by then.
    r = MPP_STEP(mi_venc_get_chn_devid(chn, &c.venc_dev));
    MppBind b{.src = vpe_port(c), .dst = venc_port(c), .src_fps = MPP_PIPELINE_FPS, .dst_fps = c.fps,
              .type = MI_BIND_REALTIME, .param = 0};
    if (r == 0)
        r = ST_Sys_Bind(&b);
    if (r != 0)
        return undo(r, true);
    c.initialised = 1;
    return 0;
}

// Undoes still_stream_init in reverse: unbind, destroy the channel, release the pool. Each step
// runs even if an earlier one failed, and the first error is returned. Without a completed init it
// does nothing but return 0.
int still_stream_exit()
{
    MppStreamCtx &c = g_mpp_streams[AVDC_STREAM_MAIN_STILL];
    int first = 0;
    if (c.initialised) {
        MppBind b{.src = vpe_port(c), .dst = venc_port(c), .src_fps = 0, .dst_fps = 0, .type = 0, .param = 0};
        first = ST_Sys_UnBind(&b);
        int r = ST_Venc_DestoryChannel(static_cast<uint32_t>(c.venc_chn));
        if (first == 0)
            first = r;
    }
    release_still_heap(c);
    c.initialised = 0;
    return first;
}

// Sets up a stream without starting it. An encoder channel has to exist before its rate control
// and frame limit can be set, and before it can be bound to the VPE port. The region of interest
// is just stored here and applied at start.
int __video_stream_init(uint32_t id, const AvdcVideoAttr *a)
{
    if (id == AVDC_STREAM_MAIN_STILL)
        return still_stream_init(a);
    MppStreamCtx &c = g_mpp_streams[id];
    // Stored before anything else because VENCRcAttrSet picks its table by this field.
    if (id == AVDC_STREAM_MAIN || id == AVDC_STREAM_MINOR)
        c.codec = a->codec;
    // The rate is used as a whole number: 15/2 counts as 7, and 1/2 would be 0, which is refused
    // because group length and timing are derived from it.
    if (a->fps_den == 0 || a->fps_num / a->fps_den == 0) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]stream%u frame rate %u/%u invalid", id, a->fps_num, a->fps_den);
        return -1;
    }
    uint32_t fps = a->fps_num / a->fps_den;
    uint32_t kbps = a->bitrate;
    // For VBR on the main stream, a bit rate above 1332 is reduced in proportion to the picture
    // height: at 2000 kbps with height 720 of at most 1080 it becomes 1333. A maximum height of 0
    // skips this and so avoids a division by zero.
    if (id == AVDC_STREAM_MAIN && a->rc_mode == AVDC_RC_VBR && kbps > 1332 && a->max_height)
        kbps = static_cast<uint32_t>(static_cast<uint64_t>(a->height) * kbps / a->max_height);
    // One group spans two seconds, for example 50 frames at 25 per second; at 1 frame per second
    // each frame starts a new group.
    uint32_t gop = fps == 1 ? fps : 2 * fps;
    c.fps = fps;
    c.width = a->width;
    c.height = a->height;
    c.roi_enable = a->roi_enable;
    c.roi_count = a->roi_count;
    c.roi_level = a->roi_level;
    c.roi_x = a->roi_x;
    c.roi_y = a->roi_y;
    c.roi_w = a->roi_width;
    c.roi_h = a->roi_height;

    if (id != AVDC_STREAM_ANALYTICS) {
        mi_venc_chn_attr_t ca;
        if (build_chn_attr(id, a, fps, gop, kbps, &ca) != 0)
            return -1;
        uint32_t chn = static_cast<uint32_t>(c.venc_chn);
        MPP_EXEC(ST_Venc_CreateChannel(chn, &ca));
        if (VENCRcAttrSet(chn, a, id) != 0) {
            MPP_LOG(LOG_LEVEL_ERROR, "[MPP]VENCRcAttrSet Fail");
            return -1;
        }
        if (VENCSuperFrameSet(chn) != 0) {
            MPP_LOG(LOG_LEVEL_ERROR, "[MPP]VENCSuperFrameSet Fail");
            return -1;
        }
    }
    bool analytics = id == AVDC_STREAM_ANALYTICS;
    // For analytics the port runs at its fixed size and the scaler produces c.width by c.height.
    // The encoded streams take their final size straight from the port.
    MppVpePortCfg pc{.chn = c.vpe_chn, .width = analytics ? kAnalyticsWidth : c.width,
                     .height = analytics ? kAnalyticsHeight : c.height, .pixel_format = MI_PIXEL_YUV420SP};
    MPP_EXEC(ST_Vpe_StartPort(c.vpe_port, &pc, id == AVDC_STREAM_MINOR || analytics ? 3 : 5));
    if (encoded(id))
        MPP_EXEC(mi_venc_get_chn_devid(static_cast<uint32_t>(c.venc_chn), &c.venc_dev));

    if (analytics) {
        int r = start_analytics_scaler(c);
        if (r != 0)
            return r;
    } else {
        // The main stream passes its picture through a hardware ring of half the picture height,
        // 540 lines for 1080, and so does not need whole frames in memory. That ring must fit the
        // one reserved in configure_memory.
        uint32_t type = id == AVDC_STREAM_MAIN ? MI_BIND_HW_RING : id == AVDC_STREAM_JPEG ? MI_BIND_REALTIME
                                                                                           : MI_BIND_FRAME;
        MppBind b{.src = vpe_port(c), .dst = venc_port(c), .src_fps = MPP_PIPELINE_FPS, .dst_fps = fps,
                  .type = type, .param = id == AVDC_STREAM_MAIN ? c.height / 2 : 0};
        MPP_EXEC(ST_Sys_Bind(&b));
        set_vui(static_cast<uint32_t>(c.venc_chn), a->codec, fps);
    }
    // Set last, since still_stream_init takes it as proof that the main stream's port and size can
    // be used.
    c.initialised = 1;
    return 0;
}

// Hands out every finished frame of an encoded stream; frames nobody takes
// are released all the same, so the encoder's output never backs up.
void drain_encoder(MppStreamCtx &c, mi_venc_pack_t *packs)
{
    uint32_t chn = static_cast<uint32_t>(c.venc_chn);
    // The limit per pass and the fresh look at running keep a busy encoder from holding up a stop.
    for (int n = 0; n < kFramesPerPass && c.running.load(); n++) {
        mi_venc_chn_stat_t st{};
        if (mi_venc_query(chn, &st) != 0 || st.cur_packs == 0)
            return;
        if (st.cur_packs > 2)
            MPP_LOG(LOG_LEVEL_WARN, "[MPP]pack cnt is larger, cnt = %u\n", st.cur_packs);
        else if (st.cur_packs == 2)
            MPP_LOG(LOG_LEVEL_INFO, "[MPP]pack cnt is equal to %u\n", st.cur_packs);
        mi_venc_stream_t s{};
        s.packs = packs;
        s.pack_capacity = MI_VENC_MAX_PACKS;
        // Called with a wait of 0 because packs were just reported. Should there be no data after
        // all, the pass ends quietly; other errors are logged.
        int r = mi_venc_get_stream(chn, &s, 0);
        if (r != 0) {
            if (mi_err_reason(r) != MI_E_NO_DATA)
                MPP_LOG(LOG_LEVEL_ERROR, "[MPP]stream%u get frame failed, error:%x", c.id, static_cast<unsigned>(r));
            return;
        }
        AvdcVideoFrame f{};
        // Only pointers are passed on, not copies. The data belongs to the encoder until the
        // release at the end of the loop, so a callback must copy whatever it wants to keep.
        for (uint32_t i = 0; i < s.pack_count && i < AVDC_MAX_PACKS; i++) {
            f.packs[i].data = packs[i].data;
            f.packs[i].len = packs[i].len;
            f.total_len += packs[i].len;
        }
        f.pack_count = s.pack_count;
        f.pts = packs[0].pts_us;
        f.frame_type = s.ref_type == MI_VENC_REF_IDR ? AVDC_FRAME_KEY
                     : s.ref_type >= 1 && s.ref_type <= 5 ? AVDC_FRAME_P
                                                          : AVDC_FRAME_OTHER;
        // Loaded once into a local, so that an unset between the test and the call can't turn it
        // into a null call.
        AvdcVideoCallback cb = c.callback.load();
        void *user = c.user.load();
        if (cb)
            cb(user, &f);

        MppStreamCtx &stats = g_mpp_streams[AVDC_STREAM_STATS];
        AvdcVideoCallback scb = stats.callback.load();
        // The records have no timer of their own: they are sent from the main stream's thread as
        // its frames arrive, and stop when that stream does.
        if (c.id == AVDC_STREAM_MAIN && g_mpp_stats.enabled.load() && scb) {
            // Frame times jitter by some microseconds around the frame
            // period; without half a period of slack a record due every
            // fourth frame would come after the fourth or the fifth.
            uint64_t slack = c.fps ? 500000 / c.fps : 0;
            uint64_t last = g_mpp_stats.last_us.load();
            // With 25 frames and 5 records per second the interval is 200000 us and the slack
            // 20000. The fourth frame, at 160000, is too early, while the fifth passes even at
            // 199990, because 180000 is enough.
            if (f.pts - last + slack >= g_mpp_stats.interval_us.load()) {
                AeAwbStatsRecord rec{};
                // The record lives on this thread's stack, so it is valid just for the duration of
                // the callback.
                if (get_aeawb_data(&rec) != -1) {
                    AvdcVideoFrame sf{};
                    sf.packs[0].data = reinterpret_cast<const uint8_t *>(&rec);
                    sf.packs[0].len = AEAWB_STATS_RECORD_SIZE;
                    sf.pack_count = 1;
                    sf.total_len = AEAWB_STATS_RECORD_SIZE;
                    sf.pts = f.pts;
                    sf.frame_type = f.frame_type;
                    scb(stats.user.load(), &sf);
                }
                // Moved on even when no record could be read, so a failing query is tried again
                // after an interval and not at the next frame.
                g_mpp_stats.last_us = f.pts;
            }
        }
        // Has to come after both callbacks, since it gives the pack memory back to the encoder.
        MPP_STEP(mi_venc_release_stream(chn, &s));
    }
}

void *video_recv(void *arg)
{
    auto *c = static_cast<MppStreamCtx *>(arg);
    char name[16];
    snprintf(name, sizeof name, "video_recv%u", c->id);
    mpp_name_thread(name);
    // One pack array for the thread's whole life, lent to drain_encoder at each pass and
    // overwritten by each frame.
    mi_venc_pack_t packs[MI_VENC_MAX_PACKS];
    while (c->running.load()) {
        drain_encoder(*c, packs);
        usleep(kPollUs);
    }
    return nullptr;
}

// Receives raw analytics pictures from the scaler. The callback runs on this thread and gets a
// pointer into the scaler's buffer, which is returned right afterwards.
void *algo_recv(void *arg)
{
    auto *c = static_cast<MppStreamCtx *>(arg);
    mpp_name_thread("algo_recv");
    mi_chn_port_t out = scaler_port(kAnalyticsScaler);
    while (c->running.load()) {
        // Without a callback no buffer is taken at all, unlike the encoded streams, whose frames
        // are fetched and released anyway.
        for (int n = 0; n < kFramesPerPass && c->callback.load(); n++) {
            struct pollfd p{.fd = c->venc_chn, .events = POLLIN, .revents = 0};
            if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
                break;
            mi_sys_buf_t b{};
            mi_sys_buf_handle_t h = 0;
            if (mi_sys_chn_output_port_get_buf(&out, &b, &h) != 0)
                break;
            if (b.kind == MI_SYS_BUF_FRAME) {
                AvdcVideoFrame f{};
                uint32_t len = b.width * b.height * 3 / 2;
                f.packs[0].data = b.plane[0];
                // A 4:2:0 picture takes 3/2 bytes per pixel, 460800 for 640x480. The length is cut
                // to the buffer's own size so that a receiver can't be told to read past it.
                f.packs[0].len = len < b.size ? len : b.size;
                f.pack_count = 1;
                f.total_len = f.packs[0].len;
                // Nanoseconds to microseconds, the unit in which the encoded streams report their
                // times.
                f.pts = b.pts_ns / 1000;
                f.frame_type = AVDC_FRAME_OTHER;
                AvdcVideoCallback cb = c->callback.load();
                if (cb)
                    cb(c->user.load(), &f);
            }
            // Returned for every buffer obtained, also for those that are not frames; otherwise
            // the scaler would run out of output buffers.
            mi_sys_chn_output_port_put_buf(h);
        }
        usleep(kPollUs);
    }
    return nullptr;
}

int __video_stream_start(uint32_t id)
{
    MppStreamCtx &c = g_mpp_streams[id];
    // A second start of a running stream is a success without effect.
    if (c.thread.joinable())
        return 0;
    if (id == AVDC_STREAM_MAIN_STILL && !c.initialised)
        return -1;   // no channel to start
    if (id != AVDC_STREAM_ANALYTICS) {
        uint32_t chn = static_cast<uint32_t>(c.venc_chn);
        MPP_EXEC(mi_venc_get_chn_devid(chn, &c.venc_dev));
        MPP_EXEC(ST_Venc_StartChannel(chn));
        if (!jpeg_chn(id))
            VENCROIAttrSet(chn, id);
    }
    // Set before the thread exists, because its loop ends as soon as it reads 0.
    c.running = 1;
    if (c.thread.start(id == AVDC_STREAM_ANALYTICS ? algo_recv : video_recv, &c) != 0) {
        c.running = 0;
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]create pthread receive stream%u frame failed", id);
        return -1;
    }
    return 0;
}

// Joins the receive thread first, so nothing reads from the channel while it is being stopped. It
// must not be called from a frame callback, as that runs on the very thread to be joined. For
// analytics the scaler and port keep running until exit.
int __video_stream_stop(uint32_t id)
{
    MppStreamCtx &c = g_mpp_streams[id];
    if (c.thread.joinable()) {
        c.running = 0;
        c.thread.join();
    }
    // Without a completed init there is no still channel to stop.
    if (id == AVDC_STREAM_MAIN_STILL && !c.initialised)
        return 0;
    if (id != AVDC_STREAM_ANALYTICS)
        return ST_Venc_StopChannel(static_cast<uint32_t>(c.venc_chn));
    return 0;
}

// Takes a stopped stream apart. All steps are tried, so that one failure does not leave the rest
// in place, and the first error is returned.
int __video_stream_exit(uint32_t id)
{
    if (id == AVDC_STREAM_MAIN_STILL)
        return still_stream_exit();
    MppStreamCtx &c = g_mpp_streams[id];
    int first = 0;
    auto keep = [&first](int r) {
        if (r != 0 && first == 0)
            first = r;
    };
    if (id == AVDC_STREAM_ANALYTICS) {
        // The descriptor goes first and is set to -1, so a second exit does not close a number
        // that may by then belong to something else.
        if (c.venc_chn >= 0)
            keep(MPP_STEP(mi_sys_close_fd(c.venc_chn)));
        c.venc_chn = -1;
        MppBind b{.src = vpe_port(c), .dst = scaler_port(kAnalyticsScaler), .src_fps = 0, .dst_fps = 0,
                  .type = 0, .param = 0};
        keep(ST_Sys_UnBind(&b));
        keep(MPP_STEP(mi_divp_stop_chn(kAnalyticsScaler)));
        keep(MPP_STEP(mi_divp_destroy_chn(kAnalyticsScaler)));
        c.has_scaler = 0;
        keep(ST_Vpe_StopPort(c.vpe_chn, c.vpe_port));
    } else {
        MppBind b{.src = vpe_port(c), .dst = venc_port(c), .src_fps = 0, .dst_fps = 0, .type = 0, .param = 0};
        // The link is cut before either of its ends is stopped or destroyed.
        keep(ST_Sys_UnBind(&b));
        keep(ST_Vpe_StopPort(c.vpe_chn, c.vpe_port));
        keep(ST_Venc_DestoryChannel(static_cast<uint32_t>(c.venc_chn)));
    }
    // mma_configured is left set on purpose of reuse: the pools outlive the exit and serve the
    // next init of the stream.
    c.initialised = 0;
    return first;
}

// Accepts 1 to 25 records per second and turns the rate into an interval, 200000 us for 5 per
// second. Sending stays off until the stream is started.
int video_aeawb_init(const AvdcVideoAttr *a)
{
    if ((a->fps_num == 0 && a->fps_den == 0) || a->fps_den == 0) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]wrong AE AWB sample rate params");
        return -1;
    }
    uint32_t rate = a->fps_num / a->fps_den;
    if (rate < 1 || rate > 25) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]AE AWB sample rate(%u) wrong", rate);
        return -1;
    }
    g_mpp_stats.rate = static_cast<int32_t>(rate);
    g_mpp_stats.interval_us = 1000000 / rate;
    g_mpp_stats.enabled = 0;
    return 0;
}

} // namespace

// ---- contexts ----

void mpp_streams_reset(void)
{
    for (uint32_t i = 0; i < MPP_STREAM_CTX_COUNT; i++) {
        MppStreamCtx &c = g_mpp_streams[i];
        // A thread still running uses the fields cleared below, so it is ended first.
        if (c.thread.joinable()) {
            c.running = 0;
            c.thread.join();
        }
        c.id = i;
        c.codec = 0;
        c.vpe_chn = 0;
        c.vpe_port = 0;
        c.venc_chn = 0;
        c.venc_dev = 0;
        c.bind_mode = 0;
        c.width = c.height = c.fps = 0;
        c.mma_configured = 0;
        c.initialised = 0;
        c.has_scaler = 0;
        c.running = 0;
        c.callback = nullptr;
        c.user = nullptr;
        c.roi_enable = c.roi_count = c.roi_level = c.roi_x = c.roi_y = c.roi_w = c.roi_h = 0;
    }
    g_mpp_streams[AVDC_STREAM_MAIN].vpe_port = 1;
    g_mpp_streams[AVDC_STREAM_MAIN].venc_chn = 0;
    g_mpp_streams[AVDC_STREAM_MINOR].vpe_port = 2;
    g_mpp_streams[AVDC_STREAM_MINOR].venc_chn = 1;
    g_mpp_streams[AVDC_STREAM_ANALYTICS].vpe_port = 3;
    // -1 means no descriptor is open yet, which the exit path checks before closing.
    g_mpp_streams[AVDC_STREAM_ANALYTICS].venc_chn = -1;
    g_mpp_streams[AVDC_STREAM_ANALYTICS].bind_mode = 1;
    g_mpp_streams[AVDC_STREAM_JPEG].vpe_port = 0;
    g_mpp_streams[AVDC_STREAM_JPEG].venc_chn = 2;
    // The still stream shares port 1 with the main stream but has channel 3 for itself.
    g_mpp_streams[AVDC_STREAM_MAIN_STILL].vpe_port = 1;
    g_mpp_streams[AVDC_STREAM_MAIN_STILL].venc_chn = 3;
    g_mpp_stats.rate = 0;
    g_mpp_stats.interval_us = 0;
    g_mpp_stats.enabled = 0;
    g_mpp_stats.last_us = 0;
}

// Ends the streams that have a receive thread and leaves their channels and bindings set up.
// Streams that are not running are not touched.
void mpp_streams_stop_all(void)
{
    for (uint32_t i = 0; i < MPP_STREAM_CTX_COUNT; i++)
        if (g_mpp_streams[i].thread.joinable())
            __video_stream_stop(i);
}

// ---- MppOps slots 2 to 9 ----

int mpp_video_stream_init(uint32_t id, const AvdcVideoAttr *attr)
{
    if (!g_mpp_video_inited.load()) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]exit stream%u init when avdc video init failed", id);
        return -1;
    }
    if (id == AVDC_STREAM_RESERVED)
        return 0;
    // Must come before the context is looked up, as it is what keeps an unknown number from
    // indexing past the array.
    if (refused(id) || !attr)
        return -1;
    if (id == AVDC_STREAM_STATS)
        return video_aeawb_init(attr);
    MppStreamCtx &c = g_mpp_streams[id];
    if (id == AVDC_STREAM_MAIN_STILL)
        return __video_stream_init(id, attr);   // its memory comes and goes with the channel
    // Memory is reserved once, from the first attributes given. Later set-ups reuse it, so their
    // maximum size should not exceed the first one.
    if (!c.mma_configured) {
        int r = configure_memory(id, attr);
        if (r != 0)
            return r;
        c.mma_configured = 1;
    }
    return __video_stream_init(id, attr);
}

int mpp_video_stream_start(uint32_t id)
{
    if (id == AVDC_STREAM_RESERVED)
        return 0;
    if (refused(id))
        return -1;
    if (id == AVDC_STREAM_STATS) {
        // Counting from now puts the first record about one interval after the start. The time is
        // written before enabled, so the capture thread doesn't compare against an old value.
        // Frame times are subtracted from it, so both need the same clock.
        g_mpp_stats.last_us = orva_get_us();
        g_mpp_stats.enabled = 1;
        return 0;
    }
    return __video_stream_start(id);
}

int mpp_video_stream_stop(uint32_t id)
{
    if (id == AVDC_STREAM_RESERVED)
        return 0;
    if (refused(id))
        return -1;
    if (id == AVDC_STREAM_STATS) {
        // Switched off before the time is cleared; the other way round, the capture thread could
        // see a last time of 0 and send one more record.
        g_mpp_stats.enabled = 0;
        g_mpp_stats.last_us = 0;
        return 0;
    }
    return __video_stream_stop(id);
}

int mpp_video_stream_exit(uint32_t id)
{
    if (id == AVDC_STREAM_RESERVED)
        return 0;
    if (refused(id))
        return -1;
    if (id == AVDC_STREAM_STATS) {
        g_mpp_stats.interval_us = 0;
        g_mpp_stats.rate = -1;
        return 0;
    }
    return __video_stream_exit(id);
}

int mpp_video_requestIDR(uint32_t id)
{
    // Besides unknown numbers this turns away the analytics stream, whose venc_chn is a descriptor
    // and not a channel.
    if (!encoded(id))
        return -1;
    int r = mi_venc_request_idr(static_cast<uint32_t>(g_mpp_streams[id].venc_chn), 1);
    if (r != 0) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]MI_VENC_RequestIDR err 0x%xn", static_cast<unsigned>(r));
        return -1;
    }
    return 0;
}

// Rebuilds a stream with new attributes, as picture size and codec are fixed when a channel is
// created. The stream is started afterwards even if it was stopped before. Memory is not reserved
// again, so the new picture must fit the existing pools. The result is 0 in all cases and does not
// tell whether the stream came up.
int mpp_video_stream_reconfig(uint32_t id, const AvdcVideoAttr *attr)
{
    if (!has_setup(id) || !attr)
        return 0;
    __video_stream_stop(id);
    __video_stream_exit(id);
    __video_stream_init(id, attr);
    __video_stream_start(id);
    return 0;
}

int mpp_video_set_callback(uint32_t id, AvdcVideoCallback callback, void *user)
{
    if (id >= MPP_STREAM_CTX_COUNT)
        return -1;
    if (!callback) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]callback is NULL");
        return -1;
    }
    // The receive thread reads the callback first, then its argument.
    g_mpp_streams[id].user = user;
    g_mpp_streams[id].callback = callback;
    return 0;
}

int mpp_video_unset_callback(uint32_t id)
{
    if (id >= MPP_STREAM_CTX_COUNT)
        return -1;
    // Cleared before its argument, so a thread that finds a callback is less likely to pair it
    // with a null argument. A call already under way is not waited for: whatever user points to
    // must stay alive until the stream has been stopped.
    g_mpp_streams[id].callback = nullptr;
    g_mpp_streams[id].user = nullptr;
    return 0;
}

// ---- statistics ----

extern "C" int mpp_aeawb_compute(const MppAeAwbInput *in, uint32_t factor, AeAwbStatsRecord *out)
{
    // Both gains count 1024 as 1.0, so the shift by 20 removes both scales and leaves hundredths:
    // 1024 and 1024 give 100, 2048 and 1024 give 200.
    uint64_t gain = (static_cast<uint64_t>(in->sensor_gain) * in->isp_gain * 100) >> 20;
    // Both values are divisors below. On this return the caller's record is left untouched.
    if (in->shutter_us < 1 || gain < 1)
        return -1;
    int64_t shutter = in->shutter_us, g = static_cast<int64_t>(gain);
    auto bright = [&](uint64_t sum) {
        // Normalises a colour sum to exposure, so that scenes taken with different shutter times
        // and gains can be compared. A block average of 100 at 10000 us and gain 100 gives 100 *
        // 16 * 300000000 / 10000 / 100 = 480000. Multiplying first keeps precision, but the sum
        // must stay below about 1.9 billion to fit 64 signed bits.
        return static_cast<uint32_t>(static_cast<int64_t>(sum) * 16 * 300000000 / shutter / g / MPP_AWB_BLOCKS);
    };
    *out = AeAwbStatsRecord{};
    out->bright_b = bright(in->sum_b);
    out->bright_g = bright(in->sum_g);
    out->bright_r = bright(in->sum_r);
    out->mean_b = static_cast<uint32_t>(in->sum_b / MPP_AWB_BLOCKS);
    out->mean_g = static_cast<uint32_t>(in->sum_g / MPP_AWB_BLOCKS);
    out->mean_r = static_cast<uint32_t>(in->sum_r / MPP_AWB_BLOCKS);
    out->shutter_us = in->shutter_us;
    out->gain_x100 = static_cast<uint32_t>(gain);
    out->mean_y = in->mean_y;
    // The same formula on the mean luminance, weighted by the day factor: factor 1 and mean 100 at
    // 10000 us and gain 100 give 480000. The result is capped at 100000000 before it is narrowed
    // to 32 bits.
    uint64_t illum = static_cast<uint64_t>(factor) * 300000000u * (static_cast<uint64_t>(in->mean_y) * 16) /
                     in->shutter_us / gain;
    out->illumination = static_cast<uint32_t>(illum > 100000000u ? 100000000u : illum);
    out->reserved = 0;
    out->unstable = in->stable ? 0 : 1;
    return 0;
}

// Combines the current exposure with the white-balance block sums and has mpp_aeawb_compute turn
// them into a record. Any failure returns -1, and the caller then sends nothing for this interval.
int get_aeawb_data(AeAwbStatsRecord *record)
{
    mi_isp_exposure_info_t e{};
    int r = mi_isp_query_exposure_info(0, &e);
    if (r != 0) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]MI_ISP_QueryExposureInfo failed, ret %d", r);
        return -1;
    }
    // The statistics are 34 KiB: a thread-local object of that size would be
    // cleared in every thread the process starts, so only the threads that
    // ask (the main stream's capture thread) get one, on their first call.
    static thread_local std::unique_ptr<mi_isp_awb_stats_t> stats;
    if (!stats) {
        stats.reset(new (std::nothrow) mi_isp_awb_stats_t());
        if (!stats) {
            MPP_LOG(LOG_LEVEL_ERROR, "[MPP]no memory for the AWB statistics");
            return -1;
        }
    }
    mi_isp_awb_stats_t &s = *stats;
    r = mi_isp_get_awb_hw_stats(0, &s);
    if (r != 0) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]MI_ISP_GetAWBHWStats failed, ret %d", r);
        return -1;
    }
    MppAeAwbInput in{.shutter_us = e.shutter_us, .sensor_gain = e.sensor_gain, .isp_gain = e.isp_gain,
                     .mean_y = e.mean_y, .stable = e.stable, .sum_r = 0, .sum_g = 0, .sum_b = 0};
    // The block count reported by the hardware is limited to MPP_AWB_BLOCKS, which is also the
    // number the sums are divided by later.
    uint32_t n = s.blocks_x * s.blocks_y;
    if (n > MPP_AWB_BLOCKS)
        n = MPP_AWB_BLOCKS;
    for (uint32_t i = 0; i < n; i++) {
        in.sum_r += s.block[i].red;
        in.sum_g += s.block[i].green;
        in.sum_b += s.block[i].blue;
    }
    return mpp_aeawb_compute(&in, g_mpp_day_illumin_factor.load(), record);
}

// ---- context fields for the on-screen display ----

extern "C" int mpp_stream_get_vpe_chn(uint32_t id)
{
    // This and the getters below return -1 for a stream number outside the array, and otherwise
    // the value as it stands, whether or not the stream is set up.
    return id < MPP_STREAM_CTX_COUNT ? static_cast<int>(g_mpp_streams[id].vpe_chn) : -1;
}

extern "C" int mpp_stream_get_vpe_port(uint32_t id)
{
    return id < MPP_STREAM_CTX_COUNT ? static_cast<int>(g_mpp_streams[id].vpe_port) : -1;
}

extern "C" int mpp_stream_get_venc_chn(uint32_t id)
{
    // For the analytics stream this is the scaler's descriptor, or -1 while none is open, so it
    // can't be used as an encoder channel.
    return id < MPP_STREAM_CTX_COUNT ? g_mpp_streams[id].venc_chn : -1;
}

extern "C" int mpp_stream_get_bind_mode(uint32_t id)
{
    return id < MPP_STREAM_CTX_COUNT ? static_cast<int>(g_mpp_streams[id].bind_mode) : -1;
}
