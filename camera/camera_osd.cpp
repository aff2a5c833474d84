// The camera OSD text layer (camera_osd.h).
#include "camera/camera_osd.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wchar.h>

#include "camera/camera_cover.h"
#include "core/datastore/ds.h"
#include "media/mpp/mpp.h"
#include "media/video_models/video_models.h"
#include "platform/mi/mi_rgn_api.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

#define OSD_LOG(level, ...) msg_debug(10, 999, (level), __func__, __LINE__, __VA_ARGS__)
#define MPP_LOG(level, ...) msg_debug(11, 999, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// Bookkeeping for one block's region on one stream. All zero means no region exists; the other
// fields count only while created is set. The index in g_rec is stream * CAMERA_OSD_BLOCKS +
// block, the same offset that is added to the handle base.
struct RegionRecord {
    uint32_t handle;
    mi_rgn_kit_port_t port;
    uint32_t created;
    uint32_t jpeg;   // also attached to the JPEG stream's port
    mi_rgn_kit_port_t jpeg_port;
};

// Drawing state of one stream. It owns ctx and its canvas: camera_osd_start allocates them, and
// free_ctx releases them for stop and init.
struct StreamState {
    OsdDrawCtx *ctx = nullptr;
    // Last time text recorded for block 0; camera_osd_update_time compares against it. Copies take
    // at most 32 characters, so the 33rd element stays zero and ends the text.
    wchar_t prev_time[33]{};
    uint32_t count = 0;
};

// Guards g_stream and g_rec. The helpers in this namespace expect the caller to hold it and do not
// lock it themselves; it is a default mutex, so they must not call a public function that takes it
// again.
pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
StreamState g_stream[CAMERA_OSD_STREAMS];
RegionRecord g_rec[CAMERA_OSD_STREAMS * CAMERA_OSD_BLOCKS];

// The position in this list is the colour class stored in the context, so the order carries
// meaning.
const char *const k_colors[OSD_COLOR_CLASSES] = {"auto", "white", "black", "red", "green", "blue"};
const wchar_t *const k_week[7] = {L"Sun.", L"Mon.", L"Tue.", L"Wed.", L"Thu.", L"Fri.", L"Sat."};

struct Lock {
    Lock() { pthread_mutex_lock(&g_mu); }
    ~Lock() { pthread_mutex_unlock(&g_mu); }
};

void log_exec(const char *func, int line, int r)
{
    if (r)
        MPP_LOG(LOG_LEVEL_ERROR, "[MPP][%s %d]exec function failed, error:%x", func, line, (unsigned)r);
    else
        MPP_LOG(LOG_LEVEL_INFO, "[MPP][%s %d]exec function pass", func, line);
}

// Frame size of "/video/main" (stream 0) or "/video/minor" (1).
bool frame_size(uint32_t stream, uint32_t *w, uint32_t *h)
{
    *w = *h = 0;
    if (stream == 0) {
        VideoMain m{};
        if (ds_read("/video/main", &m, sizeof m) != (int)sizeof m)
            return false;
        // The stored field may fill its whole array, so a terminator is forced before the text is
        // parsed.
        m.resolution[sizeof m.resolution - 1] = 0;
        return video_parse_resolution(m.resolution, w, h) == 0;
    }
    VideoMinor m{};
    if (ds_read("/video/minor", &m, sizeof m) != (int)sizeof m)
        return false;
    m.resolution[sizeof m.resolution - 1] = 0;
    return video_parse_resolution(m.resolution, w, h) == 0;
}

// The compare covers the terminator of these short names, so the whole name has to match: "redder"
// is not taken for "red". An unknown name gives -1.
int color_class(const char *name)
{
    for (int i = 0; i < OSD_COLOR_CLASSES; i++)
        if (strncmp(name, k_colors[i], 12) == 0)
            return i;
    return -1;
}

// Codes end at the first zero; the cap stops the scan if there is none.
uint32_t code_count(const uint32_t *codes)
{
    uint32_t n = 0;
    while (n < OSD_MAX_CODES && codes[n])
        n++;
    return n;
}

// Forgets the layout of the text drawn before. It is needed whenever drawing starts again from the
// first character.
void clear_chars(OsdDrawCtx *c)
{
    memset(c->wide, 0, sizeof c->wide);
    memset(c->placed, 0, sizeof c->placed);
    memset(c->advance, 0, sizeof c->advance);
    memset(c->x_start, 0, sizeof c->x_start);
    c->used_width = 0;
}

// Creates and attaches a block's region (nothing when it exists).
int zt_osd_init(uint32_t stream, uint32_t block, const CameraOsdParam *p, const OsdDrawCtx *c)
{
    RegionRecord &rec = g_rec[stream * CAMERA_OSD_BLOCKS + block];
    // An existing region keeps the size and position it was created with. To apply new ones,
    // camera_osd_stop has to run first.
    if (rec.created)
        return 0;
    const uint32_t handle = CAMERA_OSD_HANDLE_BASE + stream * CAMERA_OSD_BLOCKS + block;
    // The region is as wide as the drawn text. clear_chars sets used_width to 0, so
    // osd_draw_bitmap must have run before this point.
    mi_rgn_kit_attr_t ra{0, 3, c->used_width, c->font_size};
    int r = MI_RGN_Create(handle, &ra);
    log_exec("zt_osd_init", __LINE__, r);
    if (r)
        return -1;
    int32_t pw = 0, ph = 0;
    const int venc = mpp_stream_get_venc_chn(stream);
    mi_venc_kit_chn_attr_t va{};
    // If the encoder channel cannot be read or has another type, the frame size stays 0 by 0. The
    // clamps below then push the position negative and it ends at the top left corner.
    if (venc >= 0 && MI_VENC_GetChnAttr((uint32_t)venc, &va) == 0 && (va.type == 2 || va.type == 3)) {
        pw = (int32_t)va.width;
        ph = (int32_t)va.height;
    }
    const CameraOsdBlock &b = p->block[block];
    // Block positions are in ten-thousandths of the frame: x 5000 on a 1920 wide frame gives 960.
    // The product is taken in 64 bits so that it cannot overflow.
    int32_t x = (int32_t)((int64_t)pw * (int32_t)b.x / 10000), y = (int32_t)((int64_t)(int32_t)b.y * ph / 10000);
    // With this alignment x marks the right edge of the text, so a 300 wide region placed at 960
    // starts at 660.
    if (b.align == 2)
        x -= (int32_t)ra.width;
    // Pulls a region that would cross the right or bottom edge back inside. One larger than the
    // frame goes negative here and is set to 0 below.
    if (x + (int32_t)ra.width > pw)
        x = pw - (int32_t)ra.width;
    if (y + (int32_t)ra.height > ph)
        y = ph - (int32_t)ra.height;
    if (x < 0) {
        OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]Fatal error: rgn pos x is netgtive[%d] !!!!!!!!\n", x);
        x = 0;
    }
    if (y < 0) {
        OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]Fatal error: rgn pos y is netgtive[%d] !!!!!!!!\n", y);
        y = 0;
    }
    // Rounds both coordinates up to an even number: 961 becomes 962, and 960 stays.
    x = (x + 1) & ~1;
    y = (y + 1) & ~1;
    mi_rgn_kit_chn_param_t dp;
    memset(&dp, 0, sizeof dp);
    dp.show = 1;
    dp.x = (uint32_t)x;
    dp.y = (uint32_t)y;
    dp.u.osd.alpha = 255;
    mi_rgn_kit_port_t port = camera_region_port((int)stream);
    r = MI_RGN_AttachToChn(handle, &port, &dp);
    log_exec("zt_osd_init", __LINE__, r);
    if (r) {
        OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]MI_RGN_AttachToChn fail");
        // Without this the handle would stay in use with no record of it, and camera_osd_stop
        // would not release it.
        MI_RGN_Destroy(handle);
        return -1;
    }
    rec.handle = handle;
    rec.port = port;
    rec.created = 1;
    rec.jpeg = 0;
    // The second stream's region is shown on the JPEG port too. A failed attach there is not an
    // error: jpeg stays 0, and set_shown and camera_osd_stop then skip that port.
    if (stream == 1) {
        mi_rgn_kit_port_t jp = camera_region_port(9);
        if (MI_RGN_AttachToChn(handle, &jp, &dp) == 0) {
            rec.jpeg = 1;
            rec.jpeg_port = jp;
        }
    }
    return 0;
}

// Copies the context canvas into the block's region canvas.
int copy_canvas(uint32_t stream, uint32_t block, const OsdDrawCtx *c)
{
    const RegionRecord &rec = g_rec[stream * CAMERA_OSD_BLOCKS + block];
    mi_rgn_kit_canvas_t cv{};
    if (!rec.created || MI_RGN_GetCanvasInfo(rec.handle, &cv) != 0) {
        OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]RGN SetBitMap fail!\n");
        return -1;
    }
    // The region was sized for the text at its creation while the context canvas follows the
    // present text, so only the area common to both is copied.
    const uint32_t rows = cv.height < c->font_size ? cv.height : c->font_size;
    const uint32_t w = cv.width < c->canvas_width ? cv.width : c->canvas_width;
    // Two pixels share a byte. With 32 pixel characters and 19 codes the canvas is 608 pixels wide
    // and a source row takes 304 bytes.
    const uint32_t src_row = c->canvas_width / 2;
    for (uint32_t y = 0; y < rows; y++) {
        if ((size_t)(y + 1) * src_row > c->canvas_size)
            break;
        // The region's rows are stride bytes apart, which can differ from the source row length,
        // so the copy goes row by row.
        memcpy(cv.virt_addr + (size_t)y * cv.stride, c->canvas + (size_t)y * src_row, w / 2);
    }
    if (MI_RGN_UpdateCanvas(rec.handle) != 0) {
        OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]MI_RGN_UpdateCanvas fail!\n");
        return -1;
    }
    return 0;
}

// Codes of a wide-character time text (all single-byte characters).
void time_codes(const wchar_t *t, uint32_t *codes)
{
    uint32_t n = 0;
    for (; n < OSD_MAX_CODES && t[n]; n++)
        codes[n] = (uint32_t)t[n] & 0xFF;
    codes[n] = 0;
}

void free_ctx(StreamState &s)
{
    if (s.ctx) {
        free(s.ctx->canvas);
        free(s.ctx);
        s.ctx = nullptr;
    }
}

// Shows or hides the stream's blocks without destroying them. Blocks with no region are skipped,
// and the first failure on the main port ends the loop with -1.
int set_shown(uint32_t stream, const CameraOsdParam *p, uint8_t shown)
{
    const uint32_t n = p->count < CAMERA_OSD_BLOCKS ? p->count : CAMERA_OSD_BLOCKS;
    for (uint32_t b = 0; b < n; b++) {
        const uint32_t idx = stream * CAMERA_OSD_BLOCKS + b;
        if (idx >= CAMERA_OSD_STREAMS * CAMERA_OSD_BLOCKS) {
            OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]block_index(%d)", (int)idx);
            return -1;
        }
        RegionRecord &rec = g_rec[idx];
        if (!rec.created)
            continue;
        mi_rgn_kit_chn_param_t dp;
        if (MI_RGN_GetDisplayAttr(rec.handle, &rec.port, &dp) != 0) {
            OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]exe MI_RGN_GetDisplayAttr fail.");
            return -1;
        }
        // Only show changes in the attributes just read, so the position and alpha go back as they
        // were.
        dp.show = shown;
        if (MI_RGN_SetDisplayAttr(rec.handle, &rec.port, &dp) != 0) {
            OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]exe MI_RGN_SetDisplayAttr fail.");
            return -1;
        }
        if (rec.jpeg && MI_RGN_GetDisplayAttr(rec.handle, &rec.jpeg_port, &dp) == 0) {
            dp.show = shown;
            MI_RGN_SetDisplayAttr(rec.handle, &rec.jpeg_port, &dp);
        }
    }
    return 0;
}

// These wrappers give the public functions the common three-pointer signature of the table. The
// stream number travels inside the first pointer value itself; it is not an address to read from.
int op_start(void *a, void *b, void *) { return camera_osd_start((uint32_t)(uintptr_t)a, (const CameraOsdParam *)b); }
int op_stop(void *a, void *, void *) { return camera_osd_stop((uint32_t)(uintptr_t)a); }
int op_pause(void *a, void *b, void *) { return camera_osd_pause((uint32_t)(uintptr_t)a, (const CameraOsdParam *)b); }
int op_resume(void *a, void *b, void *)
{
    return camera_osd_resume((uint32_t)(uintptr_t)a, (const CameraOsdParam *)b);
}
int op_update(void *a, void *b, void *)
{
    return camera_osd_update_time((uint32_t)(uintptr_t)a, (const CameraOsdParam *)b);
}
int op_check(void *a, void *, void *) { return camrea_osd_str_check((const char *)a); }
int op_init(void *, void *, void *) { return camera_osd_init(); }
int op_deinit(void *, void *, void *) { return camera_osd_deinit(); }
// The entries are filled by position, so their order must match the order callers index them by.
const CameraOsdOps k_ops = {{op_start, op_stop, op_pause, op_resume, op_update, op_check, op_init, op_deinit}};

} // namespace

extern "C" int camera_osd_get_ops(const CameraOsdOps **out)
{
    if (out)
        *out = &k_ops;
    return 0;
}

// Picks one of six character sizes after dropping the low two bits. Most widths go down to the
// nearest size, for example 50 to 48 and 127 to 80, but 20 to 31 go up to 32.
extern "C" uint32_t camera_osd_size_class(uint32_t width)
{
    const uint32_t w = width & ~3u;
    return w <= 16 ? 16 : w < 48 ? 32 : w < 64 ? 48 : w < 80 ? 64 : w < 128 ? 80 : 128;
}

// Works out the character size for a stream of w by h. Without a configured size it follows the
// frame: 1920 by 1080 gives 64 by 64. A configured size refers to the main stream and is scaled:
// 64 by 64 on 1920 by 1080 becomes 42 by 42 on 1280 by 720.
extern "C" void camera_osd_font_size(uint32_t pw, uint32_t ph, uint32_t main_w, uint32_t main_h, uint32_t w,
                                     uint32_t h, uint32_t *fw, uint32_t *fh)
{
    uint32_t x, y;
    if (pw == 0 && ph == 0) {
        x = (uint32_t)((double)w / 30.0);
        y = (uint32_t)((double)h * 16.0 / 270.0);
    } else {
        x = main_w ? pw * w / main_w : 0;
        y = main_h ? ph * h / main_h : 0;
    }
    // If either side is 16 or less, both become 16. This also covers the zeros from an unknown
    // main frame size.
    if (x <= 16 || y <= 16)
        x = y = 16;
    *fw = x;
    *fh = y;
}

// The buffer must hold at least 32 wide characters, as element 31 is always set to zero. A
// four-digit year gives 19 characters, or 24 with the weekday.
extern "C" int osd_format_time_str(wchar_t *buf, int weekday, const struct tm *t)
{
    if (!buf || !t)
        return -1;
    if (weekday)
        swprintf(buf, 31, L"%04d-%02d-%02d %ls %02d:%02d:%02d", t->tm_year + 1900, t->tm_mon + 1, t->tm_mday,
                 k_week[(unsigned)t->tm_wday % 7], t->tm_hour, t->tm_min, t->tm_sec);
    else
        swprintf(buf, 31, L"%04d-%02d-%02d %02d:%02d:%02d", t->tm_year + 1900, t->tm_mon + 1, t->tm_mday,
                 t->tm_hour, t->tm_min, t->tm_sec);
    buf[31] = 0;
    return 0;
}

extern "C" int osd_get_time_str(wchar_t *buf, int weekday)
{
    if (!buf) {
        OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]parameter error.");
        return -1;
    }
    time_t now = orva_time(nullptr);
    struct tm t{};
    orva_localtime_r(&now, &t);
    return osd_format_time_str(buf, weekday, &t);
}

// Frees the contexts and clears the records but makes no region calls. A region still attached has
// to be released with camera_osd_stop first, because its handle is forgotten here.
extern "C" int camera_osd_init(void)
{
    Lock l;
    for (auto &s : g_stream)
        free_ctx(s), s = StreamState{};
    memset(g_rec, 0, sizeof g_rec);
    return 0;
}

extern "C" int camera_osd_deinit(void)
{
    return 0;
}

// The context still belongs to the stream; the pointer is no longer valid after camera_osd_stop or
// camera_osd_init.
extern "C" const OsdDrawCtx *camera_osd_ctx(uint32_t stream)
{
    return stream < CAMERA_OSD_STREAMS ? g_stream[stream].ctx : nullptr;
}

// Draws every block and puts it on the stream. Called again without a stop, it redraws the texts
// but keeps the context and regions from the first call, and with them the colour, character size
// and positions.
extern "C" int camera_osd_start(uint32_t stream, const CameraOsdParam *p)
{
    if (!p || stream > 1) {
        OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]parameters error.");
        return -1;
    }
    if (p->count > CAMERA_OSD_BLOCKS) {
        OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]stream%u, %u blocks, at most %d", stream, p->count, CAMERA_OSD_BLOCKS);
        return -1;
    }
    Lock l;
    OSD_LOG(LOG_LEVEL_INFO, "[CAMERA]stream:%d", (int)stream);
    uint32_t mw = 0, mh = 0, w = 0, h = 0;
    // The main frame size is needed for either stream, since a configured font size is relative to
    // it. A failed read leaves zeros, which are rejected below when a context has to be made.
    frame_size(0, &mw, &mh);
    if (stream == 0)
        w = mw, h = mh;
    else
        frame_size(1, &w, &h);
    StreamState &s = g_stream[stream];
    if (!s.ctx) {
        const int cls = color_class(p->color);
        if (mw == 0 || mh == 0 || cls < 0) {
            if (mw == 0 || mh == 0)
                OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]parameter error when init bitmap\n");
            else
                OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]unsupport osd color: %s\n", p->color);
            OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]osd_init_bitmap failed");
            return -1;
        }
        auto *c = static_cast<OsdDrawCtx *>(calloc(1, sizeof(OsdDrawCtx)));
        if (!c) {
            OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]malloc error\n");
            return -1;
        }
        uint32_t fw, fh;
        camera_osd_font_size(p->font_width, p->font_height, mw, mh, w, h, &fw, &fh);
        const uint32_t sc = camera_osd_size_class(fw);
        c->font_size = sc;
        c->color_class = (uint32_t)cls;
        // At two pixels per byte, a text of n codes needs n * sc * sc / 2 bytes, so this holds 64
        // characters. With sc 32 that is 32768 bytes, of which a 19 character time uses 9728.
        c->canvas_size = sc * sc * 32;
        c->canvas = static_cast<uint8_t *>(calloc(1, c->canvas_size));
        if (!c->canvas) {
            OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]osd malloc buf failed");
            free(c);
            return -1;
        }
        c->canvas_width = 32 * sc;
        // Stored only once both allocations have succeeded, so a context in g_stream always has a
        // canvas.
        s.ctx = c;
    }
    OsdDrawCtx *c = s.ctx;
    s.count = p->count;
    c->flag = p->flags & CAMERA_OSD_FLAG_KEEP;
    // An error returns at once and leaves the regions of earlier blocks in place; camera_osd_stop
    // releases them.
    for (uint32_t b = 0; b < p->count; b++) {
        uint32_t codes[OSD_MAX_CODES + 1];
        // Only block 0 can carry the time, and its own text is then ignored.
        if (b == 0 && (p->flags & CAMERA_OSD_FLAG_TIME)) {
            wchar_t t[33];
            if (osd_get_time_str(t, (p->flags & CAMERA_OSD_FLAG_WEEKDAY) != 0) != 0) {
                OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]stream%d, get time failed when trying to set time as OSD",
                        (int)stream);
                return -1;
            }
            time_codes(t, codes);
            wcsncpy(s.prev_time, t, 32);
        } else {
            // The caller's text is const and may lack a terminator, so a local copy is ended by
            // force.
            char text[sizeof p->block[b].text];
            memcpy(text, p->block[b].text, sizeof text);
            text[sizeof text - 1] = 0;
            if (osd_utf8_to_gb2312(text, codes) != 0) {
                OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]stream%d, osd_utf8_to_gb2312 failed", (int)stream);
                return -1;
            }
        }
        // The canvas width follows the number of codes and also sets the row length copy_canvas
        // reads with, so it must be set before drawing and left alone until the copy.
        c->canvas_width = c->font_size * code_count(codes);
        memset(c->canvas, 0, c->canvas_size);
        clear_chars(c);
        c->first = 0;
        if (osd_draw_bitmap(codes, c) != 0) {
            OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]draw stream%d osd%d bitmap failed", (int)stream, (int)b);
            return -1;
        }
        // Has to come after the drawing, which settles the width of the region, and before the
        // copy, which needs the region to exist.
        if (zt_osd_init(stream, b, p, c) != 0) {
            OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]osd custom init error");
            return -1;
        }
        if (copy_canvas(stream, b, c) != 0)
            return -1;
    }
    return 0;
}

// Redraws block 0 when the time text has changed. It needs the context made by camera_osd_start
// and fails without one, but a stream whose time flag is off returns success before that check.
extern "C" int camera_osd_update_time(uint32_t stream, const CameraOsdParam *p)
{
    if (!p || stream > 1) {
        OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]parameter error.");
        return -1;
    }
    if (!(p->flags & CAMERA_OSD_FLAG_TIME))
        return 0;
    wchar_t t[33];
    if (osd_get_time_str(t, (p->flags & CAMERA_OSD_FLAG_WEEKDAY) != 0) != 0)
        return -1;
    Lock l;
    StreamState &s = g_stream[stream];
    OsdDrawCtx *c = s.ctx;
    if (!c) {
        OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]parameter error when compare string");
        return -1;
    }
    // Counts the leading characters that did not change. From "2024-01-02 12:00:09" to "2024-01-02
    // 12:00:10" the first 17 match, so drawing starts at the tens of the seconds.
    uint32_t same = 0;
    while (same < 32 && t[same] && t[same] == s.prev_time[same])
        same++;
    // Both texts ended together, so nothing changed and the region is left as it is.
    if (!t[same] && !s.prev_time[same])
        return 0;
    // The layout of the matching characters is kept for a partial redraw. It is dropped only when
    // the very first character differs.
    if (same == 0)
        clear_chars(c);
    c->first = same;
    uint32_t codes[OSD_MAX_CODES + 1];
    time_codes(t, codes);
    c->canvas_width = c->font_size * code_count(codes);
    if (osd_draw_bitmap(codes, c) != 0) {
        OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]draw stream%d osd bitmap failed", (int)stream);
        return 0;
    }
    // Does nothing when camera_osd_start has already made the region; otherwise the region is
    // created here.
    if (zt_osd_init(stream, 0, p, c) != 0) {
        OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]osd time init error");
        return -1;
    }
    if (copy_canvas(stream, 0, c) != 0)
        return -1;
    // Recorded only after the copy succeeded. After a failure the old text stays, so the next call
    // sees the difference again and repeats the drawing.
    wcsncpy(s.prev_time, t, 32);
    return 0;
}

extern "C" int camera_osd_pause(uint32_t stream, const CameraOsdParam *p)
{
    if (!p || stream > 1) {
        OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]parameter error.");
        return -1;
    }
    Lock l;
    // Hiding keeps the context and the regions, so camera_osd_resume can show them again without
    // drawing.
    return set_shown(stream, p, 0);
}

extern "C" int camera_osd_resume(uint32_t stream, const CameraOsdParam *p)
{
    if (!p || stream > 1) {
        OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]parameter error.");
        return -1;
    }
    Lock l;
    return set_shown(stream, p, 1);
}

extern "C" int camera_osd_stop(uint32_t stream)
{
    if (stream > 1) {
        OSD_LOG(LOG_LEVEL_ERROR, "[CAMERA]unsupport stream type: %d.", (int)stream);
        return -1;
    }
    Lock l;
    StreamState &s = g_stream[stream];
    free_ctx(s);
    // Goes through all block slots, not just the current count, so regions from an earlier start
    // with more blocks are released too. Empty slots are skipped, which makes a repeated stop
    // harmless.
    for (uint32_t b = 0; b < CAMERA_OSD_BLOCKS; b++) {
        RegionRecord &rec = g_rec[stream * CAMERA_OSD_BLOCKS + b];
        if (!rec.created)
            continue;
        // The region is detached from both ports before it is destroyed. The record is cleared
        // last, as its handle and ports are needed until then.
        MI_RGN_DetachFromChn(rec.handle, &rec.port);
        if (rec.jpeg)
            MI_RGN_DetachFromChn(rec.handle, &rec.jpeg_port);
        MI_RGN_Destroy(rec.handle);
        memset(&rec, 0, sizeof rec);
    }
    s.count = 0;
    memset(s.prev_time, 0, sizeof s.prev_time);
    OSD_LOG(LOG_LEVEL_INFO, "[CAMERA]stream%d, release osd attr", (int)stream);
    return 0;
}
