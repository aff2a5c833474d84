// Covers and bitmap regions over the chip's region calls (camera_cover.h).
#include "camera/camera_cover.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media/mpp/mpp.h"
#include "platform/mi/mi_rgn_api.h"
#include "platform/msg.h"

// Puts solid cover rectangles and bitmaps on the video streams by creating chip regions and
// attaching them to a stream's port. For covers, g_cur holds the rectangles in force and g_rec the
// regions made for them; a change is a stop followed by a start. Callers with a CoverHandle reach
// the same functions through fwd and g_bound, so cover_ops_bind has to run before
// create_cover_handler. Bitmaps keep their own table, g_bm, by channel and layer, and share only
// the port choice with the covers.
#define CAM_COVER_LOG(level, ...) msg_debug(10, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// Stream slots of the covers: main, minor, analytics, snapshot.
constexpr int k_cover_streams[4] = {0, 1, 2, 9};
constexpr int k_analytics_slot = 2;
// COVER_MAX_RECTS must not exceed this: the rectangle index picks both the row in g_rec and the
// handle.
constexpr uint32_t k_rects_per_slot = 10;
// Cover handles run from 40 to 79 (rectangle 9 in slot 3 is 40 + 9 + 30). Bitmaps pass 7 * c + l
// to the same create call, so those numbers must stay below 40.
constexpr uint32_t k_handle_base = 40;

struct CoverRegionRecord {
    uint32_t handle;
    mi_rgn_kit_port_t port;
    uint32_t created;
};

CoverAttr g_cur{};
CoverRegionRecord g_rec[k_rects_per_slot][4]{};
const CameraCoverOps *g_bound = nullptr;

void log_exec(const char *func, int line, int r)
{
    if (r)
        CAM_COVER_LOG(LOG_LEVEL_ERROR, "[MPP][%s %d]exec function failed, error:%x", func, line, (unsigned)r);
    else
        CAM_COVER_LOG(LOG_LEVEL_INFO, "[MPP][%s %d]exec function pass", func, line);
}

// The port a stream's regions attach to.
mi_rgn_kit_port_t stream_port(int stream, bool analytics_chn)
{
    // In bind mode 1 the regions go on the scaler, channel 4 for analytics and 3 for the rest;
    // otherwise the stream's own VPE channel and port are looked up.
    if (mpp_stream_get_bind_mode((uint32_t)stream) == 1)
        return {MI_RGN_PORT_SCALER, 0, analytics_chn ? 4u : 3u, 0};
    return {MI_RGN_PORT_VPE, 0, (uint32_t)mpp_stream_get_vpe_chn((uint32_t)stream),
            (uint32_t)mpp_stream_get_vpe_port((uint32_t)stream)};
}

bool same_rects(const CoverAttr &a, const CoverAttr &b)
{
    if (a.count != b.count)
        return false;
    // Only the rectangles in use are compared, so leftovers past count don't make two sets differ.
    for (uint32_t i = 0; i < a.count && i < COVER_MAX_RECTS; i++)
        if (a.rect[i].x != b.rect[i].x || a.rect[i].y != b.rect[i].y || a.rect[i].w != b.rect[i].w ||
            a.rect[i].h != b.rect[i].h)
            return false;
    return true;
}

// Slot forwarders of a handle's table.
int fwd(int slot, const CoverAttr *a)
{
    if (!g_bound)
        return -1;
    // The order must match the slot numbers in the h_ functions below. The table is read through
    // g_bound on each call, so a handle that outlives cover_ops_unbind gets -1.
    const cover_op_t ops[5] = {g_bound->init, g_bound->deinit, g_bound->set_attr, g_bound->start, g_bound->stop};
    return ops[slot] ? ops[slot](a) : -1;
}
int h_init(const CoverAttr *a) { return fwd(0, a); }
int h_deinit(const CoverAttr *a) { return fwd(1, a); }
int h_set_attr(const CoverAttr *a) { return fwd(2, a); }
int h_start(const CoverAttr *a) { return fwd(3, a); }
int h_stop(const CoverAttr *a) { return fwd(4, a); }

const CameraCoverOps k_camera_cover_ops = {camera_cover_init, camera_cover_deinit, camera_cover_set_attr,
                                           camera_cover_start, camera_cover_stop};
const CoverHandleOps k_handle_ops = {h_init, h_deinit, h_set_attr, h_start, h_stop};

} // namespace

extern "C" uint32_t camera_cover_scale(uint32_t v)
{
    // COVER_UNITS maps to 8192 and fractions are cut off. The product is 64-bit because 32 bits
    // would overflow from v = 524288 on.
    return (uint32_t)((uint64_t)v * 8192 / COVER_UNITS);
}

extern "C" const CoverAttr *camera_cover_current(void)
{
    return &g_cur;
}

extern "C" int camera_cover_attr_changed(const CoverAttr *attr)
{
    return attr && !same_rects(*attr, g_cur) ? 1 : 0;
}

extern "C" int camera_cover_init(const CoverAttr *)
{
    // This forgets the records without touching the chip. Regions still attached must be stopped
    // first, since their handles and ports are lost here.
    std::memset(&g_cur, 0, sizeof g_cur);
    std::memset(g_rec, 0, sizeof g_rec);
    return 0;
}

extern "C" int camera_cover_deinit(const CoverAttr *)
{
    return 0;
}

extern "C" int camera_cover_set_attr(const CoverAttr *attr)
{
    if (!attr) {
        CAM_COVER_LOG(LOG_LEVEL_ERROR, "[CAMERA]attr is null");
        return -1;
    }
    if (!camera_cover_attr_changed(attr))
        return 0;
    // Stopping first also clears g_cur, so the start below makes every region afresh instead of
    // reusing old ones.
    camera_cover_stop(nullptr);
    return camera_cover_start(attr);
}

// Expects the previous set to be stopped. After going straight from three rectangles to one,
// camera_cover_stop would walk only row 0 and miss rows 1 and 2.
extern "C" int camera_cover_start(const CoverAttr *attr)
{
    if (!attr) {
        CAM_COVER_LOG(LOG_LEVEL_ERROR, "[CAMERA]attr is null");
        return -1;
    }
    CoverAttr a;
    std::memcpy(&a, attr, sizeof a);
    if (a.count > COVER_MAX_RECTS)
        a.count = COVER_MAX_RECTS;
    if (std::memcmp(&a, &g_cur, sizeof a) == 0)
        return 0;
    // Stored before the first region is made, because camera_cover_stop takes its row count from
    // here and must also find regions left by a start that failed halfway.
    g_cur = a;
    for (uint32_t i = 0; i < a.count; i++) {
        for (int j = 0; j < 4; j++) {
            int stream = k_cover_streams[j];
            if (stream < 0) {
                CAM_COVER_LOG(LOG_LEVEL_ERROR, "[CAMERA]transform stream fail! cover_strm:%d\n", stream);
                continue;
            }
            CoverRegionRecord &rec = g_rec[i][j];
            const uint32_t handle = k_handle_base + i + k_rects_per_slot * (uint32_t)j;
            if (!rec.created) {
                mi_venc_kit_chn_attr_t va;
                std::memset(&va, 0, sizeof va);
                // The leading 1 goes with the cover parameters used below; the bitmap code passes
                // 0. Width and height stay 0 unless the stream has an encoder channel of type 2 or
                // 3.
                mi_rgn_kit_attr_t ra{1, 0, 0, 0};
                int venc = mpp_stream_get_venc_chn((uint32_t)stream);
                if (venc >= 0 && MI_VENC_GetChnAttr((uint32_t)venc, &va) == 0 && (va.type == 2 || va.type == 3)) {
                    ra.width = va.width;
                    ra.height = va.height;
                }
                int r = MI_RGN_Create(handle, &ra);
                log_exec("camera_cover_start", __LINE__, r);
                if (r)
                    return r;
                // Recorded before the attach, so that a region whose attach fails is still
                // destroyed by camera_cover_stop.
                rec.handle = handle;
                rec.created = 1;
            }
            mi_rgn_kit_port_t port = stream_port(stream, stream == 2);
            mi_rgn_kit_chn_param_t p;
            std::memset(&p, 0, sizeof p);
            p.show = 1;
            p.x = camera_cover_scale(a.rect[i].x);
            p.y = camera_cover_scale(a.rect[i].y);
            p.layer = i;
            p.u.cover.width = camera_cover_scale(a.rect[i].w);
            p.u.cover.height = camera_cover_scale(a.rect[i].h);
            p.u.cover.color = j == k_analytics_slot ? 0xFF800080u : 0xFF801080u;
            int r = MI_RGN_AttachToChn(handle, &port, &p);
            if (r) {
                log_exec("camera_cover_start", __LINE__, r);
                return r;
            }
            // The detach needs the port used here; working it out again later could give another
            // one if the bind mode had changed.
            rec.port = port;
        }
    }
    return 0;
}

extern "C" int camera_cover_stop(const CoverAttr *)
{
    for (uint32_t i = 0; i < g_cur.count && i < COVER_MAX_RECTS; i++) {
        for (int j = 0; j < 4; j++) {
            CoverRegionRecord &rec = g_rec[i][j];
            if (!rec.created)
                continue;
            // A failed detach or destroy is only logged; the loop goes on and clears the record,
            // so the remaining regions are still released.
            if (MI_RGN_DetachFromChn(rec.handle, &rec.port) != 0)
                CAM_COVER_LOG(LOG_LEVEL_ERROR, "[CAMERA]MI_RGN_DetachFromChn exec failed\n");
            if (MI_RGN_Destroy(rec.handle) != 0)
                CAM_COVER_LOG(LOG_LEVEL_ERROR, "[CAMERA]MI_RGN_Destroy exec failed\n");
            std::memset(&rec, 0, sizeof rec);
        }
    }
    // Cleared after the loop, which reads its count. With g_cur empty, a later start with the same
    // rectangles is not skipped as unchanged.
    std::memset(&g_cur, 0, sizeof g_cur);
    return 0;
}

extern "C" int cover_get_ops(const CameraCoverOps **out)
{
    if (out)
        *out = &k_camera_cover_ops;
    return 0;
}

extern "C" int cover_ops_bind(void)
{
    if (g_bound)
        return 0;
    const CameraCoverOps *ops = nullptr;
    if (cover_get_ops(&ops) != 0 || !ops)
        return -1;
    g_bound = ops;
    return 0;
}

extern "C" void cover_ops_unbind(void)
{
    g_bound = nullptr;
}

extern "C" CoverHandle *create_cover_handler(const CoverAttr *attr)
{
    if (!attr)
        return nullptr;
    auto *h = static_cast<CoverHandle *>(std::calloc(1, sizeof(CoverHandle)));
    if (!h)
        return nullptr;
    h->ops = &k_handle_ops;
    // init resets the shared cover state and ignores the rectangles in attr, so nothing is shown
    // until set_attr or start is called. It fails when no operations are bound.
    if (h->ops->init(attr) != 0) {
        std::free(h);
        return nullptr;
    }
    return h;
}

extern "C" int cover_handle_free(CoverHandle *handle)
{
    // Frees the handle alone; covers on the streams stay until stop is called.
    std::free(handle);
    return 0;
}

// ---------------------------------------------------------------- bitmap regions

namespace {

struct BitmapRecord {
    mi_rgn_kit_port_t port;
    uint8_t created;
};
BitmapRecord g_bm[CAMERA_REGION_CHANNELS][CAMERA_REGION_LAYERS]{};

uint32_t round4(int64_t v)
{
    // Rounds to the nearest multiple of 4, with ties going up: 5 gives 4, 6 gives 8, and 1 gives
    // 0.
    return (uint32_t)((v + 2) & ~(int64_t)3);
}

} // namespace

extern "C" mi_rgn_kit_port_t camera_region_port(int stream)
{
    return stream_port(stream, false);
}

extern "C" int camera_region_alpha(void)
{
    return 255;
}

extern "C" int camera_region_created(uint32_t c, uint32_t l)
{
    return c < CAMERA_REGION_CHANNELS && l < CAMERA_REGION_LAYERS ? g_bm[c][l].created : 0;
}

extern "C" int camera_region_set_bitmap(uint32_t c, uint32_t l, const osd_region *region, int created)
{
    if (!region || c >= CAMERA_REGION_CHANNELS || l >= CAMERA_REGION_LAYERS)
        return -1;
    if (region->pixel_format != 0 && region->pixel_format != 1) {
        std::printf("pixelFormat not support\n");
        return -1;
    }
    if (!region->buffer) {
        std::printf("bitmap NULL\n");
        return -1;
    }
    // Both accepted formats take two bytes a pixel, so a 100 x 20 bitmap must have size 4000.
    if ((uint64_t)region->width * region->height * 2 != region->size) {
        std::printf("bitmap size error\n");
        return -1;
    }
    const uint32_t handle = 7 * c + l;
    // Position, alpha and region size are applied only on creation. With created set, just the
    // pixels are replaced, so moving or resizing a region means destroying it first.
    if (!created) {
        mi_rgn_kit_attr_t ra{0, region->pixel_format, round4(region->width), round4(region->height)};
        MI_RGN_Create(handle, &ra);
        // Channel 2 stands for stream 9; other channels use the stream of the same number.
        mi_rgn_kit_port_t port = stream_port(c == 2 ? 9 : (int)c, false);
        mi_rgn_kit_chn_param_t p;
        std::memset(&p, 0, sizeof p);
        p.show = 1;
        p.x = round4(region->x);
        p.y = round4(region->y);
        // In other cases alpha stays 0 from the memset.
        if (region->pixel_format == 0 && l >= 4)
            p.u.osd.alpha = region->alpha;
        MI_RGN_AttachToChn(handle, &port, &p);
        g_bm[c][l].port = port;
    }
    mi_rgn_kit_bitmap_t b{region->pixel_format, region->width, region->height, region->buffer};
    MI_RGN_SetBitMap(handle, &b);
    g_bm[c][l].created = 1;
    return 0;
}

extern "C" int camera_region_destroy(uint32_t c, uint32_t l)
{
    if (c >= CAMERA_REGION_CHANNELS || l >= CAMERA_REGION_LAYERS)
        return -1;
    BitmapRecord &r = g_bm[c][l];
    // A region that was never made is skipped, which lets camera_region_destroy_all walk the whole
    // table.
    if (r.created) {
        MI_RGN_DetachFromChn(7 * c + l, &r.port);
        MI_RGN_Destroy(7 * c + l);
        std::memset(&r, 0, sizeof r);
    }
    return 0;
}

extern "C" int camera_region_destroy_all(void)
{
    for (uint32_t c = 0; c < CAMERA_REGION_CHANNELS; c++)
        for (uint32_t l = 0; l < CAMERA_REGION_LAYERS; l++)
            camera_region_destroy(c, l);
    return 0;
}

extern "C" int camera_region_update(uint32_t c, uint32_t l, const osd_region *region)
{
    if (c >= CAMERA_REGION_CHANNELS || l >= CAMERA_REGION_LAYERS || !region)
        return -1;
    if (!region->enable)
        camera_region_destroy(c, l);
    else
        camera_region_set_bitmap(c, l, region, g_bm[c][l].created);
    // 0 means only that the arguments were accepted; a bitmap refused by camera_region_set_bitmap
    // is not reported here.
    return 0;
}

extern "C" int camera_region_restore(const osd_region *records)
{
    if (!records)
        return -1;
    for (auto &ch : g_bm)
        for (auto &r : ch)
            std::memset(&r.port, 0, sizeof r.port);
    for (uint32_t c = 0; c < CAMERA_REGION_CHANNELS; c++)
        for (uint32_t l = 4; l < CAMERA_REGION_LAYERS; l++) {
            // records is a flat table with all layers of channel 0 first, then channel 1, and so
            // on. Layers 0 to 3 are not restored.
            const osd_region &rg = records[c * CAMERA_REGION_LAYERS + l];
            if (rg.enable)
                camera_region_set_bitmap(c, l, &rg, g_bm[c][l].created);
        }
    return 0;
}
