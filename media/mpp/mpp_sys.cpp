// The media pipeline: system start and stop, the wrappers of the
// media-interface steps, the private memory pools and their sizes, and the
// fixed image path sensor 0 -> VIF 0 -> VPE channel 0. Event loop.
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "media/audio/ao.h"
#include "media/mpp/mpp_audio.h"
#include "media/mpp/mpp_internal.h"
#include "platform/orva_root.h"

// Brings the media system up and down and holds the settings shared with the rest of MPP. The
// start opens the media interface, then the image path, audio and speaker. The image path loads
// its settings from the data store, picks a sensor mode, reserves memory pools, and only then
// creates and binds its channels. The stop ends the streams first and closes the media interface
// last. Media-interface steps go through mpp_step, which logs the code and passes it on, so most
// wrappers end at their first failing step.
MppRcSet g_mpp_rc[2];
MppStatsCfg g_mpp_stats;
// Holds 1 until aeawb_load_config has run, the same value that function falls back to when the
// section cannot be read.
std::atomic<uint32_t> g_mpp_day_illumin_factor{1};
std::atomic<uint32_t> g_mpp_video_inited{0};

namespace {

// Sections of the camera image subsystem read at the start.
constexpr const char *kDnParamsPath = "/dn_params/basic_params";
// The section is accepted only when a read returns exactly this many bytes. The factor is the
// 32-bit word at 352 to 355, inside the 368.
constexpr uint32_t kDnParamsSize = 368;
constexpr uint32_t kDayIlluminOffset = 352;
constexpr const char *kOsdCapabilityPath = "/osd_capability/capability";
constexpr uint32_t kOsdCapabilitySize = 442;
constexpr uint32_t kLabelInfoNumOffset = 424;
// Nine 32-bit words make the 36 bytes of a CBR record. A VBR record has one word more, change_pos,
// hence 40.
constexpr uint32_t kCbrSize = 36;
constexpr uint32_t kVbrSize = 40;

// 512 KiB and 2 MiB. rgn_heap_config takes the large one from five regions on.
constexpr int32_t kRgnHeapSmall = 0x80000;
constexpr int32_t kRgnHeapLarge = 0x200000;

// Palette of the on-screen display: {alpha, red, green, blue}.
const MppPaletteEntry *make_palette()
{
    // Static, so the pointer handed out stays valid. video_init loads the same table into the
    // region module that mpp_osd_palette gives to callers, so a colour index means the same on
    // both sides. Entry 0 has alpha 0 and is the only transparent one.
    static MppPaletteEntry p[MPP_PALETTE_ENTRIES] = {
        {0, 0, 0, 0},         {255, 255, 0, 0},     {255, 0, 255, 0},     {255, 0, 0, 255},
        {255, 255, 255, 255}, {255, 0, 0, 0},       {255, 0, 255, 255},   {255, 0, 0, 0},
        {255, 128, 0, 0},     {255, 128, 128, 0},   {255, 128, 0, 128},   {255, 0, 128, 0},
        {255, 0, 0, 128},     {255, 0, 128, 128},   {255, 128, 128, 128}, {255, 64, 64, 64},
    };
    return p;
}

// Copies instead of casting, because a byte buffer need not be aligned for a 32-bit read. The word
// is taken in the processor's own byte order. There is no bounds check: off + 4 must lie within
// the buffer.
uint32_t rd32(const uint8_t *p, size_t off)
{
    uint32_t v;
    memcpy(&v, p + off, sizeof v);
    return v;
}

// Works for any positive n, not just powers of two, as long as x is not negative: align_up(1920,
// 256) is 2175 / 256 = 8, times 256 = 2048.
int32_t align_up(int32_t x, int32_t n)
{
    return (x + n - 1) / n * n;
}

// Rounds up to whole 4096-byte pages: 4097 becomes 8192, while 4096 and 0 stay as they are. The
// sum is done in 64 bits, but the result must fit in 32.
int32_t rnd4k(int64_t x)
{
    return static_cast<int32_t>((x + 4095) & ~static_cast<int64_t>(4095));
}

// ---- rate-control tables ----

void parse_rc(const uint8_t *b, bool vbr, MppRcRecord *r)
{
    // o walks through the record word by word, so the order of these lines is the stored layout
    // and must not change.
    size_t o = 0;
    r->thrd_i = rd32(b, o), o += 4;
    r->thrd_p = rd32(b, o), o += 4;
    r->row_qp_delta = rd32(b, o), o += 4;
    r->max_qp = rd32(b, o), o += 4;
    r->min_qp = rd32(b, o), o += 4;
    r->ip_qp_delta = static_cast<int32_t>(rd32(b, o)), o += 4;
    r->change_pos = 0;
    // Only VBR records carry this word, at offset 24. It moves the three fields after it, so
    // max_i_qp sits at 24 in a CBR record and at 28 in a VBR one.
    if (vbr)
        r->change_pos = static_cast<int32_t>(rd32(b, o)), o += 4;
    r->max_i_qp = rd32(b, o), o += 4;
    r->min_i_qp = rd32(b, o), o += 4;
    r->max_ip_prop = rd32(b, o);
}

// The three name tables are indexed like MppRcSet: codec 0 is H.264 and 1 is H.265, and the levels
// run low, mid, high. Reordering one would load records into the wrong place.
const char *const kCodecName[2] = {"h264", "h265"};
const char *const kCodecTag[2] = {"ZT_CODEC_H264", "ZT_CODEC_H265"};
const char *const kLevelName[3] = {"low", "mid", "high"};

void log_cbr(const char *set, int c, const MppRcRecord &r)
{
    const char *t = kCodecTag[c];
    MPP_LOG(LOG_LEVEL_INFO, "[MPP]%svenc_param_cbr[%s].au32ThrdI: %d", set, t, r.thrd_i);
    MPP_LOG(LOG_LEVEL_INFO, "[MPP]%svenc_param_cbr[%s].au32ThrdP: %d", set, t, r.thrd_p);
    MPP_LOG(LOG_LEVEL_INFO, "[MPP]%svenc_param_cbr[%s].u32RowQpDelta: %d", set, t, r.row_qp_delta);
    MPP_LOG(LOG_LEVEL_INFO, "[MPP]%svenc_param_cbr[%s].u32MaxQp: %d", set, t, r.max_qp);
    MPP_LOG(LOG_LEVEL_INFO, "[MPP]%svenc_param_cbr[%s].u32MinQp: %d", set, t, r.min_qp);
    MPP_LOG(LOG_LEVEL_INFO, "[MPP]%svenc_param_cbr[%s].s32IPQPDelta: %d", set, t, r.ip_qp_delta);
    MPP_LOG(LOG_LEVEL_INFO, "[MPP]%svenc_param_cbr[%s].u32MaxIQp: %d", set, t, r.max_i_qp);
    MPP_LOG(LOG_LEVEL_INFO, "[MPP]%svenc_param_cbr[%s].u32MinIQp: %d", set, t, r.min_i_qp);
    MPP_LOG(LOG_LEVEL_INFO, "[MPP]%svenc_param_cbr[%s].u32MaxIPProp: %d", set, t, r.max_ip_prop);
}

void log_vbr(const char *set, int c, const MppRcRecord (&v)[3])
{
    const char *t = kCodecTag[c];
// The name must be a string literal, since it is joined to the format at compile time. Each line
// prints one field for the three quality levels side by side.
#define VBR_LINE(name, field) \
    MPP_LOG(LOG_LEVEL_INFO, "[MPP]%svenc_param_vbr[%s]." name ": %d %d %d", set, t, v[0].field, v[1].field, v[2].field)
    VBR_LINE("au32ThrdI", thrd_i);
    VBR_LINE("au32ThrdP", thrd_p);
    VBR_LINE("u32RowQpDelta", row_qp_delta);
    VBR_LINE("u32MaxQp", max_qp);
    VBR_LINE("u32MinQp", min_qp);
    VBR_LINE("s32IPQPDelta", ip_qp_delta);
    VBR_LINE("s32ChangePos", change_pos);
    VBR_LINE("u32MaxIQp", max_i_qp);
    VBR_LINE("u32MinIQp", min_i_qp);
    VBR_LINE("u32MaxIPProp", max_ip_prop);
#undef VBR_LINE
}

// Reads 16 sections: for each of the two sets and two codecs, one CBR record and three VBR
// records. The first one missing or of the wrong length ends the load with -1, and the records not
// yet reached stay zero from the memset. video_init gives up in that case.
int venc_load_config()
{
    memset(g_mpp_rc, 0, sizeof g_mpp_rc);
    for (int set = 0; set < 2; set++) {
        // The minor stream's sections differ only by this prefix. Set 0 reads
        // /isp_config/venc_params_cbr_h264, for example, and set 1 reads
        // /isp_config/sub_venc_params_vbr_h265_mid.
        const char *prefix = set == 0 ? "" : "sub_";
        for (int c = 0; c < 2; c++) {
            char path[96];
            // Sized for the longer VBR record, so the same buffer serves both kinds.
            uint8_t b[kVbrSize];
            snprintf(path, sizeof path, "/isp_config/%svenc_params_cbr_%s", prefix, kCodecName[c]);
            if (ds_read(path, b, kCbrSize) != static_cast<int>(kCbrSize)) {
                MPP_LOG(LOG_LEVEL_ERROR, "[MPP]read venc cbr from ds failed.");
                return -1;
            }
            parse_rc(b, false, &g_mpp_rc[set].cbr[c]);
            log_cbr(prefix, c, g_mpp_rc[set].cbr[c]);
            for (int l = 0; l < 3; l++) {
                snprintf(path, sizeof path, "/isp_config/%svenc_params_vbr_%s_%s", prefix, kCodecName[c],
                         kLevelName[l]);
                if (ds_read(path, b, kVbrSize) != static_cast<int>(kVbrSize)) {
                    MPP_LOG(LOG_LEVEL_ERROR, "[MPP]read venc vbr from ds failed.");
                    return -1;
                }
                parse_rc(b, true, &g_mpp_rc[set].vbr[c][l]);
            }
            log_vbr(prefix, c, g_mpp_rc[set].vbr[c]);
        }
    }
    return 0;
}

// Unlike the rate-control tables, this section is optional: a failed read sets the factor to 1 and
// the start goes on.
void aeawb_load_config()
{
    uint8_t b[kDnParamsSize];
    if (ds_read(kDnParamsPath, b, sizeof b) != static_cast<int>(sizeof b)) {
        MPP_LOG(LOG_LEVEL_WARN, "[MPP]read DN_PARAMS_CONFIG failed, use default day_illumin_factor");
        g_mpp_day_illumin_factor = 1;
        return;
    }
    g_mpp_day_illumin_factor = rd32(b, kDayIlluminOffset);
}

// The sensor mode: the last one at least as large (both ways) as the best so
// far that runs at the pipeline rate; the last mode when none does.
int choose_sensor_res(uint32_t count)
{
    int best = -1;
    uint32_t bw = 0, bh = 0;
    for (uint32_t i = 0; i < count; i++) {
        mi_snr_res_t r{};
        // A mode that cannot be read is skipped and keeps its index, so the result still matches
        // the sensor's own numbering.
        if (mi_snr_get_res(0, i, &r) != 0)
            continue;
        MPP_LOG(LOG_LEVEL_INFO, "[MPP]index %u, Crop(%u,%u,%u,%u), outputsize(%u,%u), maxfps %u, minfps %u, ResDesc %s",
                i, r.crop.x, r.crop.y, r.crop.width, r.crop.height, r.out_width, r.out_height, r.max_fps,
                r.min_fps, r.desc);
        // Both sides must be at least as large, so a mode that is wider but lower does not replace
        // the best one. With 1920x1080, 2560x1440 and 1280x720, all fast enough, index 1 wins.
        // Among equal sizes the later one wins.
        if (r.out_width >= bw && r.out_height >= bh && r.max_fps >= MPP_PIPELINE_FPS) {
            best = static_cast<int>(i);
            bw = r.out_width;
            bh = r.out_height;
        }
    }
    // Needs count above 0, which video_init checks first; with 0 this would give -1 as a mode
    // index.
    return best < 0 ? static_cast<int>(count) - 1 : best;
}

// Regions the on-screen display may create: one per label plus the fixed
// ones when the device has the OSD capability.
int rgn_heap_config()
{
    uint8_t spec[sizeof(FunctionModuleSpec)];
    uint8_t cap[kOsdCapabilitySize];
    if (ds_read(FUNCTION_MODULE_SPEC_PATH, spec, sizeof spec) <= 0 ||
        ds_read(kOsdCapabilityPath, cap, sizeof cap) != static_cast<int>(sizeof cap)) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]ds read error.");
        return -1;
    }
    const char *osd = reinterpret_cast<const char *>(spec + offsetof(FunctionModuleSpec, osd_capability));
    // Copied out for the same alignment reason as in rd32.
    uint16_t labels;
    memcpy(&labels, cap + kLabelInfoNumOffset, sizeof labels);
    // The capability counts only when its text is exactly "1". Three labels then make 4 regions
    // and the small heap, four labels make 5 and the large one. Without the capability, or with no
    // labels, the count is 4, so the small heap is used.
    uint32_t count = osd[0] == '1' && osd[1] == 0 && labels != 0 ? labels + 1u : 4u;
    MmaHeapRequest req{.kind = MPP_HEAP_RGN_DEV, .device = 0, .channel = 0,
                       .size = static_cast<uint32_t>(count < 5 ? kRgnHeapSmall : kRgnHeapLarge), .port = 0,
                       .create = 1};
    mpp_config_mma_heap(&req);
    return 0;
}

// A request with create 0 gives the pool back, and size is left 0. Kind, device, channel and port
// name the pool, so they have to agree with the request that created it.
void release_heap(uint32_t kind, uint32_t dev, uint32_t chn, uint8_t port)
{
    MmaHeapRequest req{.kind = kind, .device = dev, .channel = chn, .size = 0, .port = port, .create = 0};
    mpp_config_mma_heap(&req);
}

// An empty file that tells other processes the pipeline is down.
void write_marker(const char *device_path)
{
    std::string p = orva_path(device_path);
    // O_TRUNC also empties a marker left from an earlier stop. A failure is only logged, so it
    // does not change the result of video_exit.
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP]create %s failed: %s", device_path, strerror(errno));
        return;
    }
    close(fd);
}

} // namespace

// ---- wrappers ----

int mpp_step(int result, const char *func, int line)
{
    if (result != 0)
        msg_debug(MPP_LOG_MODULE, LOG_SUBMOD_NONE, LOG_LEVEL_ERROR, func, line,
                  "[MPP][%s %d]exec function failed, error:%x", func, line, static_cast<unsigned>(result));
    else
        msg_debug(MPP_LOG_MODULE, LOG_SUBMOD_NONE, LOG_LEVEL_INFO, func, line, "[MPP](%s %d)exec function pass", func,
                  line);
    return result;
}

// Acts on the calling thread, so the thread has to call it for itself. Linux keeps at most 15
// characters of the name.
void mpp_name_thread(const char *name)
{
    prctl(PR_SET_NAME, name, 0, 0, 0);
}

// mi_sys_init has to come first, as the other calls need the running system. The version and the
// current timestamp are not used further; the calls matter here only for their result codes. The
// last two steps set the timestamp base to 0 and synchronise to it.
int ST_Sys_Init(void)
{
    MPP_EXEC(mi_sys_init());
    mi_sys_version_t v{};
    MPP_EXEC(mi_sys_get_version(&v));
    uint64_t pts = 0;
    MPP_EXEC(mi_sys_get_cur_pts(&pts));
    MPP_EXEC(mi_sys_init_pts_base(0));
    MPP_EXEC(mi_sys_sync_pts(0));
    return 0;
}

int ST_Sys_Exit(void)
{
    MPP_EXEC(mi_sys_exit());
    return 0;
}

int ST_Sys_Bind(const MppBind *b)
{
    MPP_EXEC(mi_sys_bind_chn_port(&b->src, &b->dst, b->src_fps, b->dst_fps, b->type, b->param));
    return 0;
}

int ST_Sys_UnBind(const MppBind *b)
{
    MPP_EXEC(mi_sys_unbind_chn_port(&b->src, &b->dst));
    return 0;
}

int ST_Vif_EnableDev(uint32_t dev, uint32_t hdr_mode, const mi_snr_pad_info_t *pad)
{
    mi_vif_dev_attr_t a{};
    a.intf_mode = pad->intf_mode;
    a.work_mode = 3;
    a.hdr_mode = hdr_mode;
    // Only the fields that belong to the sensor's interface type are filled in; the others stay
    // zero from the initialiser.
    if (pad->intf_mode == MI_SNR_INTF_PARALLEL) {
        a.parallel_clk_edge = pad->parallel_clk_edge;
        a.parallel_multiplex = pad->parallel_multiplex;
    } else if (pad->intf_mode == MI_SNR_INTF_MIPI) {
        a.mipi_word = pad->mipi_data_format;
    } else {
        a.mipi_word = 2;
    }
    MPP_EXEC(mi_vif_set_dev_attr(dev, &a));
    MPP_EXEC(mi_vif_enable_dev(dev));
    return 0;
}

int ST_Vif_DisableDev(uint32_t dev)
{
    MPP_EXEC(mi_vif_disable_dev(dev));
    return 0;
}

int ST_Vif_CreatePort(uint32_t chn, uint32_t port, const mi_vif_port_attr_t *attr)
{
    // Works on a copy, so the caller's record keeps its own capture_field.
    mi_vif_port_attr_t a = *attr;
    a.capture_field = 3;
    MPP_EXEC(mi_vif_set_chn_port_attr(chn, port, &a));
    return 0;
}

int ST_Vif_StartPort(uint32_t dev, uint32_t chn, uint32_t port)
{
    mi_chn_port_t p{MI_MOD_VIF, dev, chn, port};
    // MPP_STEP and not MPP_EXEC: a failure to set the queue depth is logged, and the port is
    // enabled all the same.
    MPP_STEP(mi_sys_set_chn_output_port_depth(&p, 0, 6));
    MPP_EXEC(mi_vif_enable_chn_port(chn, port));
    return 0;
}

int ST_Vif_StopPort(uint32_t chn, uint32_t port)
{
    MPP_EXEC(mi_vif_disable_chn_port(chn, port));
    return 0;
}

int ST_Vpe_CreateChannel(uint32_t chn, const MppVpeChnCfg *cfg)
{
    // cfg->nr only steers this parameter. The enable_3dnr set further down does not depend on it.
    mi_vpe_chn_param_t param{.nr_enable = cfg->nr ? 1u : 0u, .nr_level = cfg->nr ? 1u : 0u};
    MPP_EXEC(mi_vpe_set_channel_param(chn, &param));
    mi_vpe_chn_attr_t a{};
    a.max_width = cfg->max_width;
    a.max_height = cfg->max_height;
    a.pixel_format = cfg->pixel_format;
    a.run_mode = cfg->run_mode;
    MPP_EXEC(mi_vpe_create_channel(chn, &a));
    // Reads the attributes back before changing them, so the two switches are set on top of what
    // the channel really holds. The rotation below is handled the same way.
    MPP_EXEC(mi_vpe_get_channel_attr(chn, &a));
    a.enable_isp = 1;
    a.enable_3dnr = 1;
    MPP_EXEC(mi_vpe_set_channel_attr(chn, &a));
    mi_vpe_rotation_t rot{};
    MPP_EXEC(mi_vpe_get_channel_rotation(chn, &rot));
    rot.rotate = cfg->rotate;
    rot.mirror = cfg->mirror;
    rot.flip = cfg->flip;
    MPP_EXEC(mi_vpe_set_channel_rotation(chn, &rot));
    return 0;
}

int ST_Vpe_StartChannel(uint32_t chn)
{
    MPP_EXEC(mi_vpe_start_channel(chn));
    return 0;
}

int ST_Vpe_StopChannel(uint32_t chn)
{
    MPP_EXEC(mi_vpe_stop_channel(chn));
    return 0;
}

int ST_Vpe_DestroyChannel(uint32_t chn)
{
    MPP_EXEC(mi_vpe_destroy_channel(chn));
    return 0;
}

int ST_Vpe_StartPort(uint32_t port, const MppVpePortCfg *cfg, uint32_t depth)
{
    mi_vpe_port_mode_t m{};
    MPP_EXEC(mi_vpe_get_port_mode(cfg->chn, port, &m));
    m.width = cfg->width;
    // Port 0 asked for 640x360 is set to 640x352; other ports keep 360. Code that works with the
    // picture height of port 0 has to expect the smaller value.
    m.height = port == 0 && cfg->height == 360 ? 352 : cfg->height;
    m.pixel_format = cfg->pixel_format;
    MPP_EXEC(mi_vpe_set_port_mode(cfg->chn, port, &m));
    mi_chn_port_t p{MI_MOD_VPE, 0, cfg->chn, port};
    MPP_EXEC(mi_sys_set_chn_output_port_depth(&p, 0, depth));
    MPP_EXEC(mi_vpe_enable_port(cfg->chn, port));
    return 0;
}

int ST_Vpe_StopPort(uint32_t chn, uint32_t port)
{
    MPP_EXEC(mi_vpe_disable_port(chn, port));
    return 0;
}

int ST_Venc_CreateChannel(uint32_t chn, const mi_venc_chn_attr_t *attr)
{
    if (!attr) {
        MPP_LOG(LOG_LEVEL_ERROR, "invalid param");
        return -1;
    }
    MPP_EXEC(mi_venc_create_chn(chn, attr));
    // Channel 0 takes its input through the ring, every other channel takes whole frames. The
    // source is set after the channel exists and before ST_Venc_StartChannel lets it receive
    // pictures.
    mi_venc_input_source_t src{.mode = chn == 0 ? static_cast<uint32_t>(MI_VENC_INPUT_RING)
                                                : static_cast<uint32_t>(MI_VENC_INPUT_FRAME)};
    MPP_EXEC(mi_venc_set_input_source_config(chn, &src));
    // JPEG gets a fixed quality factor of 80 and H.264 gets CABAC for both entropy fields. Other
    // types, H.265 among them, need no further step here.
    if (attr->type == MI_VENC_TYPE_JPEG) {
        mi_venc_jpeg_param_t jp{};
        MPP_EXEC(mi_venc_get_jpeg_param(chn, &jp));
        MPP_LOG(LOG_LEVEL_INFO, "Get u32Qfactor:%d\n", jp.qfactor);
        jp.qfactor = 80;
        MPP_EXEC(mi_venc_set_jpeg_param(chn, &jp));
    } else if (attr->type == MI_VENC_TYPE_H264) {
        mi_venc_h264_entropy_t e{.entropy_i = MI_VENC_ENTROPY_CABAC, .entropy_p = MI_VENC_ENTROPY_CABAC};
        MPP_EXEC(mi_venc_set_h264_entropy(chn, &e));
    }
    return 0;
}

int ST_Venc_DestoryChannel(uint32_t chn)
{
    MPP_EXEC(mi_venc_destroy_chn(chn));
    return 0;
}

int ST_Venc_StartChannel(uint32_t chn)
{
    MPP_EXEC(mi_venc_start_recv_pic(chn));
    return 0;
}

int ST_Venc_StopChannel(uint32_t chn)
{
    MPP_EXEC(mi_venc_stop_recv_pic(chn));
    return 0;
}

// ---- memory pools ----

extern "C" void mpp_config_mma_heap(const MmaHeapRequest *req)
{
    if (!req)
        return;
    mi_sys_mma_config_t c{};
    snprintf(c.heap_name, sizeof c.heap_name, "%s", MPP_MMA_HEAP_NAME);
    c.size = static_cast<uint32_t>(rnd4k(req->size));
    c.create = req->create;
    c.dev = req->device;
    c.chn = req->channel;
    c.port = req->port;
    switch (req->kind) {
    case MPP_HEAP_VPE_DEV: c.config_type = MI_MMA_CFG_DEV, c.module = MI_MOD_VPE; break;
    case MPP_HEAP_VENC_RING: c.config_type = MI_MMA_CFG_VENC_RING, c.module = 0; break;
    case MPP_HEAP_VPE_PORT: c.config_type = MI_MMA_CFG_OUTPUT_PORT, c.module = MI_MOD_VPE; break;
    case MPP_HEAP_DIVP_PORT: c.config_type = MI_MMA_CFG_OUTPUT_PORT, c.module = MI_MOD_DIVP; break;
    case MPP_HEAP_VENC0_CHN: c.config_type = MI_MMA_CFG_CHN, c.module = MI_MOD_VENC; break;
    // Sets the device to 1 whatever the request says, unlike the VENC0 case, which keeps the
    // device of the request.
    case MPP_HEAP_VENC1_CHN: c.config_type = MI_MMA_CFG_CHN, c.module = MI_MOD_VENC, c.dev = 1; break;
    case MPP_HEAP_RGN_DEV: c.config_type = MI_MMA_CFG_DEV, c.module = MI_MOD_RGN; break;
    case MPP_HEAP_AI_DEV: c.config_type = MI_MMA_CFG_DEV, c.module = MI_MOD_AI; break;
    case MPP_HEAP_AI_PORT: c.config_type = MI_MMA_CFG_OUTPUT_PORT, c.module = MI_MOD_AI; break;
    case MPP_HEAP_AO_DEV: c.config_type = MI_MMA_CFG_DEV, c.module = MI_MOD_AO; break;
    default:
        MPP_LOG(LOG_LEVEL_ERROR, "module id is err.");
        return;
    }
    int r = mi_sys_config_private_mma_pool(&c);
    MPP_LOG(LOG_LEVEL_INFO, "eModule:%d,  HeapSize:0x%x. eConfigType:%d, Config.eModule:%d, s32Ret:%x.\n", req->kind,
            c.size, c.config_type, c.module, static_cast<unsigned>(r));
}

// Bytes for the private pool of a VPE device. For the call in video_init with a 1920x1080 sensor
// (level 1, no rotation, no HDR): dma is 1080 * 8 * 16 = 138240, the main part 1080 * 120 * 16 =
// 2073600, and the result after rounding and the fixed additions is 2478080, or 0x25d000.
extern "C" int32_t mpp_vpe_mma_size(int32_t w, int32_t h, int32_t level, int32_t rot, int32_t hdr)
{
    MPP_LOG(LOG_LEVEL_INFO, "sensor_w=%d,sensor_h=%d,_3dnrlevel=%d,rot=%d,_hrd=%d\n", w, h, level, rot, hdr);
    int64_t W = w, H = h;
    int64_t hdr_term = hdr ? (H * ((W + 31) >> 5) * 48) >> 3 : 0;
    int64_t a = 0;
    // A level other than 0, 1 or 2 is logged but still gives a size, made without the parts that
    // depend on the level.
    bool good_level = level == 0 || level == 1 || level == 2;
    if (!good_level)
        MPP_LOG(LOG_LEVEL_ERROR, "wrong param");
    int64_t dma = H * (((W >> 3) + 31) >> 5) * 16;
    // Only the value 1 selects the rotated layout; any other value is sized as not rotated.
    if (rot != 1) {
        if (good_level) {
            // Level 2 counts a sixteen-byte unit per 10 pixels instead of per 16, rounded up: 1920
            // wide gives 192 units against 120. Levels 0 and 1 cost the same.
            int64_t c = level == 2 ? (W + 9) / 10 : (W + 15) >> 4;
            a = H * c * 16 + dma;
        }
    } else {
        int64_t h2 = (H + 1) >> 1;
        int64_t third = (((((H + 7) >> 3) + 31) >> 5) * 2 * (((((W >> 1) + 4) >> 2) + 15) >> 4)) * 8192;
        if (good_level) {
            // The same idea for the rotated layout: level 2 uses steps of 40 pixels instead of 64,
            // so 1920 wide gives 48 against 30.
            int64_t b = level == 2 ? ((W + 39) / 40) * 4096 * ((h2 + 31) >> 5) : ((W + 63) >> 6) * 4096 * ((h2 + 31) >> 5);
            a = 2 * b + dma + third;
        } else {
            a = third;
        }
    }
    // 0x3bb3f is 0x3ab40 plus 0xfff: the first part is a fixed addition, the second makes the mask
    // round up to a page. 0x6000 is six more whole pages, so the result stays a multiple of 4096.
    return static_cast<int32_t>(((a + hdr_term + 0x3bb3f) & ~static_cast<int64_t>(0xfff)) + 0x6000);
}

// Bytes for one encoder channel, as the sum of eight parts. For 640x480 with flag 0 the parts take
// 60, 150, 3, 6, 2, 1, 5 and 10 pages, 237 in all; the fixed 0x34000 adds 52, which gives 289
// pages or 1183744 bytes.
extern "C" int32_t mpp_venc_mma_size(int32_t w, int32_t h, int32_t flag)
{
    int32_t R = (h + 15) >> 4, C = (w + 15) >> 4, W256 = align_up(w, 256);
    // A set flag raises the multiplier of t2 from 1 to 2 and that of t3, t4, t7 and t8 from 2 to
    // 3.
    int32_t k = flag ? 2 : 1, m = flag ? 3 : 2;
    int64_t area = static_cast<int64_t>(w) * h;
    int64_t t1 = area * 4 / 10;
    // 307200 is 640 * 480, and the limit is inclusive: that size gets the doubled share, 245760
    // instead of 122880, while 1280x720 does not.
    if (area <= 307200)
        t1 *= 2;
    int64_t t2 = k * ((static_cast<int64_t>(R + 10) * 48 * align_up(w, 32)) >> 1);
    int64_t t3 = m * static_cast<int64_t>(align_up(static_cast<int32_t>((static_cast<int64_t>(W256) * align_up(h >> 1, 16)) >> 5), 16));
    int64_t t4 = m * static_cast<int64_t>(align_up(static_cast<int32_t>((static_cast<int64_t>(W256) * R * 16) >> 5), 16));
    int64_t t5 = static_cast<int64_t>(C) * 128;
    int64_t t6 = static_cast<int64_t>(R) * C;
    int64_t t7 = m * static_cast<int64_t>((h + 63) >> 6) * ((w + 63) >> 6) * 128;
    int64_t t8 = m * static_cast<int64_t>(align_up(static_cast<int32_t>((static_cast<int64_t>(align_up(h, 8)) * (w >> 2)) >> 2), 16));
    // Each part is rounded to pages before adding, not the sum afterwards, so the total can be
    // several pages above the rounded plain sum.
    int64_t sum = static_cast<int64_t>(rnd4k(t1)) + rnd4k(t2) + rnd4k(t3) + rnd4k(t4) + rnd4k(t5) + rnd4k(t6) +
                  rnd4k(t7) + rnd4k(t8);
    return static_cast<int32_t>(sum + 0x34000);
}

// A plain 32-bit product, so the arguments must keep it below 2^31: 1024, 1 and 6 give 12288.
extern "C" int32_t mpp_audio_buf_size(int32_t a, int32_t b, int32_t c)
{
    return a * b * c * 2;
}

extern "C" const MppPaletteEntry *mpp_osd_palette(void)
{
    return make_palette();
}

extern "C" uint32_t mpp_day_illumin_factor(void)
{
    return g_mpp_day_illumin_factor.load();
}

// ---- the image path ----

int video_init(void)
{
    mi_rgn_palette_t pal{};
    const MppPaletteEntry *p = make_palette();
    for (int i = 0; i < MPP_PALETTE_ENTRIES; i++)
        pal.entry[i] = {p[i].alpha, p[i].red, p[i].green, p[i].blue};
    MPP_EXEC(mi_rgn_init(&pal));

    // Undoes the region start above and returns -1. It serves the failures found by this
    // function's own checks: unusable settings or a sensor without modes.
    auto give_up = [] {
        mi_rgn_deinit();
        g_mpp_video_inited = 0;
        return -1;
    };
    if (venc_load_config() != 0)
        return give_up();
    aeawb_load_config();
    // Has to come before any stream is set up, since it wipes every context and restores the fixed
    // channel plan.
    mpp_streams_reset();

    MPP_EXEC(mi_snr_set_plane_mode(0, 0));
    uint32_t count = 0;
    MPP_EXEC(mi_snr_query_res_count(0, &count));
    MPP_LOG(LOG_LEVEL_INFO, "[MPP]choice which resolution use, cnt %u", count);
    if (count == 0) {
        MPP_LOG(LOG_LEVEL_INFO, "[MPP]sensor resolution count error: %u", count);
        return give_up();
    }
    int res = choose_sensor_res(count);
    MPP_LOG(LOG_LEVEL_INFO, "[MPP]You select %d res", res);
    MPP_EXEC(mi_snr_set_res(0, static_cast<uint32_t>(res)));
    MPP_EXEC(mi_snr_enable(0));
    MPP_EXEC(mi_snr_set_fps(0, MPP_PIPELINE_FPS));
    mi_snr_pad_info_t pad{};
    MPP_EXEC(mi_snr_get_pad_info(0, &pad));
    mi_snr_plane_info_t plane{};
    MPP_EXEC(mi_snr_get_plane_info(0, 0, &plane));
    uint32_t sw = plane.capture.width, sh = plane.capture.height;
    MPP_LOG(LOG_LEVEL_INFO, "[MPP]mma private sensor width = %u, main height = %u", sw, sh);

    // The pool is sized from the capture area the sensor reports after its mode is set, and it is
    // requested before VPE channel 0 is created.
    MmaHeapRequest vpe{.kind = MPP_HEAP_VPE_DEV, .device = 0, .channel = 0,
                       .size = static_cast<uint32_t>(mpp_vpe_mma_size(static_cast<int32_t>(sw), static_cast<int32_t>(sh), 1, 0, 0)),
                       .port = 0, .create = 1};
    mpp_config_mma_heap(&vpe);
    if (rgn_heap_config() != 0)
        return give_up();

    MPP_EXEC(ST_Vif_EnableDev(0, 0, &pad));
    // The VIF port and the VPE channel get the same Bayer format and the same size, as the bind
    // below joins them directly. A change to one has to be made to the other.
    uint32_t bayer = MI_PIXEL_BAYER(plane.precision, plane.bayer_order);
    mi_vif_port_attr_t vp{};
    vp.capture = {0, 0, sw, sh};
    vp.out_width = sw;
    vp.out_height = sh;
    vp.pixel_format = bayer;
    MPP_EXEC(ST_Vif_CreatePort(0, 0, &vp));
    MppVpeChnCfg vc{.max_width = sw, .max_height = sh, .pixel_format = bayer, .run_mode = 24, .rotate = 0,
                    .mirror = 0, .flip = 0, .nr = 0};
    MPP_EXEC(ST_Vpe_CreateChannel(0, &vc));
    MPP_EXEC(ST_Vpe_StartChannel(0));
    MppBind b{.src = {MI_MOD_VIF, 0, 0, 0}, .dst = {MI_MOD_VPE, 0, 0, 0}, .src_fps = MPP_PIPELINE_FPS,
              .dst_fps = MPP_PIPELINE_FPS, .type = MI_BIND_REALTIME, .param = 0};
    MPP_EXEC(ST_Sys_Bind(&b));
    // The port is started last, so frames begin to flow only when the VPE channel is running and
    // bound.
    MPP_EXEC(ST_Vif_StartPort(0, 0, 0));
    g_mpp_video_inited = 1;
    return 0;
}

int video_exit(void)
{
    // A stream still running would go on touching channels torn down below.
    mpp_streams_stop_all();
    int first = 0;
    // Keeps the first error and lets the teardown go on, so one failing step does not leave the
    // later ones undone.
    auto keep = [&first](int r) {
        if (r != 0 && first == 0)
            first = r;
    };
    keep(ST_Vpe_StopChannel(0));
    keep(ST_Vpe_DestroyChannel(0));
    MppBind b{.src = {MI_MOD_VIF, 0, 0, 0}, .dst = {MI_MOD_VPE, 0, 0, 0}, .src_fps = MPP_PIPELINE_FPS,
              .dst_fps = MPP_PIPELINE_FPS, .type = MI_BIND_REALTIME, .param = 0};
    keep(ST_Sys_UnBind(&b));
    keep(ST_Vif_StopPort(0, 0));
    keep(ST_Vif_DisableDev(0));
    keep(MPP_STEP(mi_snr_disable(0)));
    release_heap(MPP_HEAP_VPE_DEV, 0, 0, 0);
    // Only pools that were really set up are released; mma_configured records that for each
    // stream. The main stream owns two, the ring here and its channel pool in the loop below.
    if (g_mpp_streams[AVDC_STREAM_MAIN].mma_configured)
        release_heap(MPP_HEAP_VENC_RING, 0, 0, 0);
    for (uint32_t s : {0u, 1u})
        if (g_mpp_streams[s].mma_configured)
            release_heap(MPP_HEAP_VENC0_CHN, g_mpp_streams[s].venc_dev, s, 0);
    if (g_mpp_streams[AVDC_STREAM_MINOR].mma_configured)
        release_heap(MPP_HEAP_VPE_PORT, 0, 0, 2);
    if (g_mpp_streams[AVDC_STREAM_JPEG].mma_configured)
        release_heap(MPP_HEAP_VPE_PORT, 0, 0, 0);
    if (g_mpp_streams[AVDC_STREAM_ANALYTICS].mma_configured)
        release_heap(MPP_HEAP_DIVP_PORT, 0, 4, 0);
    release_heap(MPP_HEAP_RGN_DEV, 0, 0, 0);
    if (g_mpp_streams[AVDC_STREAM_JPEG].mma_configured)
        release_heap(MPP_HEAP_VENC1_CHN, 1, 2, 0);
    if (g_mpp_streams[AVDC_STREAM_MAIN_STILL].mma_configured)
        release_heap(MPP_HEAP_VENC1_CHN, 1, 3, 0);
    // Has to follow the releases above: the reset clears mma_configured and venc_dev, which they
    // read.
    mpp_streams_reset();
    write_marker("/tmp/video_stopped");
    keep(MPP_STEP(mi_rgn_deinit()));
    g_mpp_video_inited = 0;
    return first;
}

// ---- MppOps slots 0 and 1 ----

int mpp_sys_init(void)
{
    if (ST_Sys_Init() < 0)
        return -1;
    // Audio comes up even when the image path failed: the streams of a
    // failed video start are refused one by one instead.
    int v = video_init(), a = audio_init(), s = speaker_init();
    return v < 0 || a < 0 || s < 0 ? -1 : 0;
}

int mpp_sys_exit(void)
{
    if (video_exit() < 0 || audio_deinit() < 0 || speaker_exit() < 0)
        return -1;
    // Comes last because the teardown before it still makes media-interface calls.
    if (ST_Sys_Exit() < 0)
        return -1;
    return 0;
}
