// The OSD bitmap overlay library (osd_overlay.h).
#include "camera/osd_overlay.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"

#define OVL_LOG(level, ...) msg_debug(3, 33, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// Pen slots per channel. The drawing code here uses two of them, the glyph strip and the logo.
constexpr uint32_t kPens = 7;
constexpr uint32_t kPenStrip = 4;
constexpr uint32_t kPenLogo = 5;
// No frame of the camera is larger than this in either direction.
constexpr uint32_t kMaxSide = 4096;
// A little under a second, so that the time spent drawing is less likely to make the clock skip a
// displayed second.
constexpr uint32_t kRefreshUs = 980000;

// One loaded monochrome bitmap. For a strip, width is that of a single glyph while stride still
// spans the whole row: a strip 1056 pixels wide has width 16 and stride 132.
struct Pen {
    uint32_t stride = 0, width = 0, height = 0;
    uint8_t *data = nullptr;
    char name[17] = {};
};

// State of one video channel. The applied requests are the last ones carried out, and a new
// request is compared with them to decide between redrawing, moving and doing nothing. Locks are
// taken in the order req_mu, rgn_mu, then g_pen_mu or g_push_mu; those last two are not held
// together.
struct Channel {
    osd_request applied_logo{}, applied_time{}, applied_text{};
    // Heap copy of the latest time request, guarded by req_mu. Null means that the refresh skips
    // this channel.
    osd_request *pending = nullptr;
    pthread_mutex_t req_mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t rgn_mu = PTHREAD_MUTEX_INITIALIZER;
    // Set by a time request with enable 0, so that the periodic refresh does not push the hidden
    // region again.
    bool time_hidden = false;
    char time_str[OSD_TIME_CHARS + 1] = {};
    std::string label;   // the whole last drawn label
};

Pen g_pen[OSD_CHANNELS][kPens];
osd_region g_rgn[OSD_CHANNELS][CAMERA_REGION_LAYERS];
Channel g_ch[OSD_CHANNELS];
// Guards the swap of a pen's bitmap against a drawing loop that is still reading the old one.
pthread_mutex_t g_pen_mu = PTHREAD_MUTEX_INITIALIZER;
// Serialises the pushes to the region layer (the time thread and the event
// loop both push).
pthread_mutex_t g_push_mu = PTHREAD_MUTEX_INITIALIZER;
// While this is false, osd_apply_region pushes nothing, though requests are still laid out and
// drawn into their buffers.
std::atomic<bool> g_ready{false};
std::atomic<bool> g_running{false};
// Number of the current time thread. A thread that wakes after a stop and a quick restart sees a
// newer number and ends, so two threads do not go on side by side.
std::atomic<uint32_t> g_generation{0};
std::atomic<uint32_t> g_loads{0};

void pass(const char *op, int line)
{
    printf("(%s %d)exec function pass\n", op, line);
}

// Hands the error code back, so that a caller can log and return in one statement.
int fail(const char *op, int line, int r)
{
    printf("[%s %d]exec function failed, error:%x\n", op, line, (unsigned)r);
    return r;
}

// Rounds up to a multiple of four: 30 becomes 32, and 32 stays 32.
uint32_t round4(uint32_t v)
{
    return (v + 3) & ~3u;
}

// Keeps the last 16 characters, which is what Pen::name can hold beside its terminator. A path of
// 20 characters is known by those from index 4 on, so paths that end in the same 16 characters
// count as one file.
const char *cache_key(const char *path)
{
    const size_t n = strlen(path);
    return n > 16 ? path + n - 16 : path;
}

// Built byte by byte, so neither the alignment nor the byte order of the machine matters. The
// bytes 20 04 00 00 (hex) give 0x420, or 1056.
uint32_t rd_le32(const uint8_t *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

// Loads a bitmap into a pen. Strip: the pen's width is the glyph width.
int load_pen(const char *file, Pen &pen, bool strip)
{
    const char *key = cache_key(file);
    // A pen that already holds this file is kept without opening it again, so new contents under
    // the same name are not picked up while the pen stays loaded.
    if (strncmp(pen.name, key, 16) == 0 && pen.data)
        return 0;
    FILE *f = fopen(orva_path(file).c_str(), "rb");
    if (!f)
        return 1;
    uint8_t hdr[8];
    if (fread(hdr, 1, 8, f) != 8) {
        fclose(f);
        return 1;
    }
    const uint32_t h = rd_le32(hdr), w = rd_le32(hdr + 4);
    // The header gives the width of the whole strip; 1056 pixels over 66 glyphs make 16 per glyph.
    // A strip narrower than 66 pixels yields 0 and is refused below.
    const uint32_t cols = strip ? w / OSD_STRIP_GLYPHS : w;
    if (h == 0 || cols == 0 || h > kMaxSide || cols > kMaxSide) {
        fclose(f);
        return 1;
    }
    // Rows are padded to whole bytes and the stride comes from the full width, not from the glyph
    // width.
    const uint32_t stride = (w + 7) / 8;
    auto *data = static_cast<uint8_t *>(malloc((size_t)stride * h));
    if (!data) {
        fclose(f);
        return 1;
    }
    // The pixels go into a fresh buffer first, so a truncated file leaves the pen as it was.
    if (fread(data, 1, (size_t)stride * h, f) != (size_t)stride * h) {
        free(data);
        fclose(f);
        return 1;
    }
    fclose(f);
    // The file has been read by now, so the lock covers just the swap. A drawing loop holding it
    // sees the old bitmap or the new one, not a freed buffer.
    pthread_mutex_lock(&g_pen_mu);
    free(pen.data);
    pen.data = data;
    pen.height = h;
    pen.width = cols;
    pen.stride = stride;
    snprintf(pen.name, sizeof pen.name, "%s", key);
    pthread_mutex_unlock(&g_pen_mu);
    g_loads++;
    return 0;
}

// Time and text of a channel share this one slot, so loading another font for either changes the
// glyphs that both draw with.
int osd_load_time_font(const osd_request &r)
{
    if (!r.file[0])
        return 1;
    return load_pen(r.file, g_pen[r.channel][kPenStrip], true);
}

int osd_load_pen(osd_request &r)
{
    // Changes the first "bmp" of the name in place, as in "logo.bmp" to "logo.bin". The caller's
    // request is altered, and the new name is the one later kept as applied.
    char *b = strstr(r.file, "bmp");
    if (b)
        memcpy(b, "bin", 3);
    if (!r.file[0]) {
        printf("check file name fail!\n");
        return 1;
    }
    if (load_pen(r.file, g_pen[r.channel][kPenLogo], false) != 0) {
        printf("open file:%s fail!\n", r.file);
        return 1;
    }
    return 0;
}

// Sizes and places the region for a bitmap of w by h pixels, returning 0 or 1. Hiding just drops
// the enable flag and keeps buffer and geometry; blanking (2) is laid out like showing.
int osd_layout_region(const osd_request &r, osd_region &rg, uint32_t w, uint32_t h)
{
    if (r.enable == 0) {
        rg.enable = 0;
        return 0;
    }
    w = round4(w);
    h = round4(h);
    rg.width = w;
    rg.height = h;
    // Two bytes per pixel, taken from the rounded sides: 19 glyphs of 16 by 32 pixels give 304 *
    // 32 * 2 = 19456.
    const uint32_t size = w * h * 2;
    // An unchanged size keeps the buffer and the pixels in it, while a new one starts zeroed.
    // Callers compare pointer and size before and after to learn which happened.
    if (size != rg.size || !rg.buffer) {
        free(const_cast<void *>(rg.buffer));
        // An empty label has size 0 but still gets one byte, so a null buffer keeps meaning that
        // there is none.
        rg.buffer = calloc(1, size ? size : 1);
        if (!rg.buffer) {
            rg.size = 0;
            printf("malloc osd memroy err!\n");
            return 1;
        }
        rg.size = size;
    }
    rg.enable = 1;
    // The percentages share out the room the region leaves free: 320 pixels in a frame of 1920 at
    // 50 percent start at 800. Signed 64-bit arithmetic gives a negative start, not a wrapped one,
    // when the region is larger than the frame. A frame size of 0 leaves the old position.
    if (r.frame_width && r.frame_height) {
        rg.x = (int32_t)(((int64_t)r.frame_width - w) * r.x_percent / 100);
        rg.y = (int32_t)(((int64_t)r.frame_height - h) * r.y_percent / 100);
    }
    rg.pixel_format = r.pixel_format;
    return 0;
}

// The leftmost pixel is the top bit: x = 10 reads byte 1 of the row, shifted right by 5.
bool src_bit(const Pen &p, uint32_t x, uint32_t y)
{
    return (p.data[(size_t)y * p.stride + x / 8] >> (7 - x % 8)) & 1;
}

// Paints the W x H cell of the pen starting at source column sx into the
// region at (dx, dy), body and a one-pixel edge on four sides.
void outline_paint(const Pen &p, uint32_t sx, uint32_t W, uint32_t H, osd_region &rg, uint32_t dx, uint32_t dy,
                   uint16_t body, uint16_t edge)
{
    auto *buf = static_cast<uint16_t *>(const_cast<void *>(rg.buffer));
    // Positions outside the cell count as background. Otherwise the neighbouring glyph in the
    // strip would leave an edge along the side of this one.
    auto fg = [&](int32_t x, int32_t y) {
        if (x < 0 || y < 0 || (uint32_t)x >= W || (uint32_t)y >= H || sx + (uint32_t)x >= p.stride * 8 ||
            (uint32_t)y >= p.height)
            return false;
        return src_bit(p, sx + (uint32_t)x, (uint32_t)y);
    };
    // Clips to the region, so a cell that reaches past its right or lower side does not write
    // outside the buffer.
    auto put = [&](uint32_t x, uint32_t y, uint16_t v) {
        if (dx + x < rg.width && dy + y < rg.height)
            buf[(size_t)(dy + y) * rg.width + dx + x] = v;
    };
    // Writes the whole cell, background as 0, so whatever the cell showed before is replaced.
    // Edges to the left and right of the glyph are set here too.
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0; x < W; x++) {
            const int32_t X = (int32_t)x, Y = (int32_t)y;
            put(x, y, fg(X, Y) ? body : fg(X - 1, Y) || fg(X + 1, Y) ? edge : 0);
        }
    // Adds the edges above and below, on background pixels alone so that the body stays intact. A
    // pixel that touches the glyph just diagonally gets no edge.
    for (uint32_t x = 0; x < W; x++)
        for (uint32_t y = 0; y < H; y++) {
            const int32_t X = (int32_t)x, Y = (int32_t)y;
            if (!fg(X, Y) && (fg(X, Y - 1) || fg(X, Y + 1)))
                put(x, y, edge);
        }
}

// All bits set is opaque white in both ARGB1555 and ARGB4444.
uint16_t text_body(uint32_t fmt)
{
    return fmt <= 1 ? 0xffff : 0;
}

// Opaque black: only the alpha bits are set, one of them in ARGB1555 and four in ARGB4444.
uint16_t text_edge(uint32_t fmt)
{
    return fmt == 0 ? 0x8000 : fmt == 1 ? 0xf000 : 0;
}

// One character of the strip at (dx, 0), lower-case letters `descent` rows lower.
void osd_draw_char(uint32_t ch, uint32_t fmt, char c, osd_region &rg, uint32_t dx, uint32_t descent)
{
    // The caller holds g_pen_mu, since the pen's bitmap is read until the cell is painted.
    const Pen &p = g_pen[ch][kPenStrip];
    int idx = osd_strip_index(c);
    // An unknown character becomes the blank at index 12, so its cell is still overwritten and the
    // text keeps its spacing.
    if (idx < 0) {
        printf("unknown char \"%c\"\n", c);
        idx = 12;
    }
    const uint32_t dy = c >= 'a' && c <= 'z' ? descent : 0;
    // The index picks the source column: ':' is 11, so with glyphs 16 pixels wide its cell starts
    // at column 176.
    outline_paint(p, (uint32_t)idx * p.width, p.width, p.height, rg, dx, dy, text_body(fmt), text_edge(fmt));
}

void push(uint32_t ch, uint32_t layer, const osd_region &rg)
{
    pthread_mutex_lock(&g_push_mu);
    camera_region_update(ch, layer, &rg);
    pthread_mutex_unlock(&g_push_mu);
}

// Recreating pushes an enabled region twice, disabled and then enabled, and leaves the flag at 1.
// It takes precedence over a plain update, and with neither flag set nothing is pushed.
void osd_apply_region(uint32_t layer, const osd_request &r, osd_region &rg, bool recreate, bool update)
{
    if (!g_ready)
        return;
    if (recreate) {
        if (rg.enable) {
            rg.enable = 0;
            push(r.channel, layer, rg);
            rg.enable = 1;
            push(r.channel, layer, rg);
        } else {
            push(r.channel, layer, rg);
        }
    } else if (update) {
        push(r.channel, layer, rg);
    }
}

void clear(osd_region &rg)
{
    if (rg.buffer)
        memset(const_cast<void *>(rg.buffer), 0, rg.size);
}

// The generation number travels in the pointer argument itself, so there is nothing to free. After
// a stop the loop ends once the current sleep is over.
void *osd_time_thread(void *arg)
{
    const uint32_t gen = (uint32_t)(uintptr_t)arg;
    while (g_running && g_generation == gen) {
        osd_refresh_time();
        usleep(kRefreshUs);
    }
    return nullptr;
}

} // namespace

// Scales the height by 50/58 and takes a tenth of it, rounded half up: 32 gives 27, then 2 + 1 = 3
// rows; 58 gives 50, then 5.
extern "C" uint32_t osd_get_text_margin(uint32_t h)
{
    const int t = (int)((float)h * 50 / 58.0f);
    return (uint32_t)(t / 10 + (t % 10 >= 5 ? 1 : 0));
}

// Follows the glyph order of the strip: lower case fills 14 to 39 and upper case 40 to 65, the
// last of the 66 glyphs.
extern "C" int osd_strip_index(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return 14 + (c - 'a');
    if (c >= 'A' && c <= 'Z')
        return 40 + (c - 'A');
    switch (c) {
    case '-': return 10;
    case ':': return 11;
    case ' ': return 12;
    case '_': return 13;
    default: return -1;
    }
}

extern "C" void osd_time_text(const struct tm *t, char out[OSD_TIME_CHARS + 1])
{
    // Clamps negative values to 0 and cuts large ones to their digits, so the text comes out at
    // exactly OSD_TIME_CHARS characters whatever the fields hold.
    auto u = [](int v, unsigned m) { return (unsigned)(v < 0 ? 0 : v) % m; };
    char buf[64];
    snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", u(t->tm_year + 1900, 10000), u(t->tm_mon + 1, 100),
             u(t->tm_mday, 100), u(t->tm_hour, 100), u(t->tm_min, 100), u(t->tm_sec, 100));
    memcpy(out, buf, OSD_TIME_CHARS);
    out[OSD_TIME_CHARS] = 0;
}

extern "C" int osd_set_logo(const osd_request *req)
{
    if (!req)
        return 1;
    if (req->channel >= OSD_CHANNELS) {
        printf("chn out of range\n");
        return 1;
    }
    // Works on a copy because osd_load_pen rewrites the file name, and the caller's request is
    // const.
    osd_request r = *req;
    const uint32_t c = r.channel;
    osd_region &rg = g_rgn[c][OSD_LAYER_LOGO];
    Channel &chn = g_ch[c];
    const void *old_buf = rg.buffer;
    const uint32_t old_size = rg.size, old_enable = rg.enable;
    int e = osd_load_pen(r);
    if (e)
        return fail("osd_load_pen", __LINE__, e);
    pass("osd_load_pen", __LINE__);
    const Pen &p = g_pen[c][kPenLogo];
    e = osd_layout_region(r, rg, p.width, p.height);
    if (e)
        return fail("osd_layout_region", __LINE__, e);
    rg.alpha = 103;
    // A new buffer means new dimensions or a first use, so the region is recreated and not just
    // updated.
    const bool changed = rg.buffer != old_buf || rg.size != old_size;
    bool update = false, recreate = changed;
    if (r.enable == 1) {
        // Blanking wiped the pixels while keeping the buffer, so showing the logo after it needs a
        // redraw even at the same size.
        if (changed || chn.applied_logo.enable == 2) {
            // The region must match the rounded pen before painting, as its width is also the row
            // step in the buffer.
            if (!p.data || rg.width != round4(p.width) || rg.height < round4(p.height)) {
                printf("pen err: 0x%x, %d > %d, %d < %d\n", (unsigned)(uintptr_t)p.data, (int)rg.width,
                       (int)p.width, (int)rg.height, (int)p.height);
                return fail("osd_set_logo", __LINE__, 1);
            }
            // The logo body is white in both formats, opaque in ARGB1555 but with alpha 3 of 15 in
            // ARGB4444.
            uint16_t body, edge = text_edge(r.pixel_format);
            if (r.pixel_format == 0)
                body = 0xffff;
            else if (r.pixel_format == 1)
                body = 0x3fff;
            else {
                printf("pixel_format %d not support\n", (int)r.pixel_format);
                return fail("osd_set_logo", __LINE__, 1);
            }
            clear(rg);
            pthread_mutex_lock(&g_pen_mu);
            outline_paint(p, 0, p.width, p.height, rg, 0, 0, body, edge);
            pthread_mutex_unlock(&g_pen_mu);
            update = true;
        }
    } else if (r.enable == 2 && chn.applied_logo.enable == 1) {
        clear(rg);
        update = true;
    }
    // With the pixels untouched, a change of visibility still needs a push, and a move of a shown
    // logo recreates the region at its new place.
    if (!update) {
        if (rg.enable != old_enable)
            update = true;
        else if (r.enable == 1 && chn.applied_logo.enable == 1 &&
                 (r.x_percent != chn.applied_logo.x_percent || r.y_percent != chn.applied_logo.y_percent))
            update = recreate = true;
    }
    osd_apply_region(OSD_LAYER_LOGO, r, rg, recreate, update);
    // Reached on success only; the error returns above leave the last applied request in force for
    // the next comparison.
    chn.applied_logo = r;
    return 0;
}

extern "C" int osd_set_text(const osd_request *req, const char *text)
{
    if (!req)
        return 1;
    if (req->channel >= OSD_CHANNELS) {
        printf("chn out of range\n");
        return 1;
    }
    const osd_request r = *req;
    const uint32_t c = r.channel;
    // A null text counts as an empty label.
    const std::string t = text ? text : "";
    osd_region &rg = g_rgn[c][OSD_LAYER_TEXT];
    Channel &chn = g_ch[c];
    int e = osd_load_time_font(r);
    if (e)
        return fail("osd_load_time_font", __LINE__, e);
    pass("osd_load_time_font", __LINE__);
    const bool text_changed = t != chn.label;
    const Pen &p = g_pen[c][kPenStrip];
    const uint32_t descent = osd_get_text_margin(p.height);
    const void *old_buf = rg.buffer;
    const uint32_t old_size = rg.size, old_enable = rg.enable;
    // One cell per byte of the text, with extra rows below for the lowered letters. Ten characters
    // of 16 by 32 need 160 by 35, rounded to 160 by 36.
    e = osd_layout_region(r, rg, (uint32_t)t.size() * p.width, p.height + descent);
    if (e)
        return fail("osd_layout_region", __LINE__, e);
    // Text of the same length usually keeps its buffer, and a cell is painted over p.height rows
    // only. With a descent of 3, "G" drawn over "g" would leave the last three rows of the "g"
    // below it, hence the clearing.
    if (r.enable && text_changed && t.size() == chn.label.size() && rg.buffer) {
        OVL_LOG(LOG_LEVEL_INFO, "[OSD]text len %d not change, clear bitMap", (int)t.size());
        clear(rg);
    }
    rg.alpha = (uint8_t)camera_region_alpha();
    // Another font file counts as a change even at the same size, since the glyphs differ.
    const bool changed =
        rg.buffer != old_buf || rg.size != old_size || strcmp(r.file, chn.applied_text.file) != 0;
    bool update = false, recreate = changed;
    if (r.enable == 1) {
        if (changed || text_changed || chn.applied_text.enable == 2) {
            pthread_mutex_lock(&g_pen_mu);
            for (size_t i = 0; i < t.size(); i++)
                osd_draw_char(c, r.pixel_format, t[i], rg, (uint32_t)i * p.width, descent);
            pthread_mutex_unlock(&g_pen_mu);
            update = true;
        }
    } else if (r.enable == 2 && chn.applied_text.enable == 1) {
        clear(rg);
        update = true;
    }
    if (!update) {
        if (rg.enable != old_enable)
            update = true;
        else if (r.enable == 1 && chn.applied_text.enable == 1 &&
                 (r.x_percent != chn.applied_text.x_percent || r.y_percent != chn.applied_text.y_percent))
            update = recreate = true;
    }
    osd_apply_region(OSD_LAYER_TEXT, r, rg, recreate, update);
    if (text_changed && r.enable == 1)
        osd_apply_region(OSD_LAYER_TEXT, r, rg, false, true);
    chn.applied_text = r;
    // Follows shown text only, so a label altered while hidden or blanked still differs from this
    // one and is drawn when shown again.
    if (r.enable == 1)
        chn.label = t;
    return 0;
}

// Stores the request and lays out the region; the glyphs are drawn by osd_refresh_time, either on
// the time thread or called from here.
extern "C" int osd_set_time(const osd_request *req)
{
    if (!req)
        return 1;
    if (req->channel >= OSD_CHANNELS) {
        printf("chn out of range\n");
        return 1;
    }
    const osd_request r = *req;
    const uint32_t c = r.channel;
    Channel &chn = g_ch[c];
    osd_region &rg = g_rgn[c][OSD_LAYER_TIME];
    int e = osd_load_time_font(r);
    if (e)
        return fail("osd_load_time_font", __LINE__, e);
    pass("osd_load_time_font", __LINE__);
    const Pen &p = g_pen[c][kPenStrip];
    pthread_mutex_lock(&chn.req_mu);
    if (!chn.pending) {
        chn.pending = static_cast<osd_request *>(malloc(sizeof(osd_request)));
        if (!chn.pending) {
            pthread_mutex_unlock(&chn.req_mu);
            printf("malloc failed\n");
        } else {
            *chn.pending = r;
            chn.time_hidden = r.enable == 0;
            pthread_mutex_lock(&chn.rgn_mu);
            e = osd_layout_region(r, rg, OSD_TIME_CHARS * p.width, p.height);
            pthread_mutex_unlock(&chn.rgn_mu);
            pthread_mutex_unlock(&chn.req_mu);
            if (e)
                return fail("osd_layout_region", __LINE__, e);
        }
    } else {
        pthread_mutex_lock(&chn.rgn_mu);
        e = osd_layout_region(r, rg, OSD_TIME_CHARS * p.width, p.height);
        if (e) {
            pthread_mutex_unlock(&chn.rgn_mu);
            pthread_mutex_unlock(&chn.req_mu);
            return fail("osd_layout_region", __LINE__, e);
        }
        // Hiding is pushed at once, because the refresh passes over hidden channels. The applied
        // enable goes to 0 so that a later show is not taken for a move of a visible region.
        if (chn.pending->enable && !r.enable) {
            osd_apply_region(OSD_LAYER_TIME, r, rg, false, true);
            chn.time_hidden = true;
            chn.applied_time.enable = 0;
        }
        pthread_mutex_unlock(&chn.rgn_mu);
        *chn.pending = r;
        if (r.enable)
            chn.time_hidden = false;
        pthread_mutex_unlock(&chn.req_mu);
    }
    // The exchange lets a single caller start the thread, whose first step is a refresh. When it
    // already runs, refreshing here shows the change without waiting for the sleep to end.
    if (!g_running.exchange(true)) {
        const uint32_t gen = ++g_generation;
        pthread_t tid;
        pthread_attr_t a;
        pthread_attr_init(&a);
        // Detached because nothing joins the thread; it ends by itself through g_running or
        // g_generation.
        pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
        // Clearing the flag after a failed start lets the next time request try again.
        if (pthread_create(&tid, &a, osd_time_thread, (void *)(uintptr_t)gen) != 0)
            g_running = false;
        pthread_attr_destroy(&a);
    } else if (r.enable) {
        osd_refresh_time();
    }
    return 0;
}

extern "C" void osd_refresh_time(void)
{
    for (uint32_t c = 0; c < OSD_CHANNELS; c++) {
        Channel &chn = g_ch[c];
        pthread_mutex_lock(&chn.req_mu);
        if (!chn.pending) {
            // A channel never given a time request has nothing to refresh.
            pthread_mutex_unlock(&chn.req_mu);
            continue;
        }
        // The previous state is saved before it is overwritten, as the blank and move decisions
        // below depend on it.
        const uint32_t prev_enable = chn.applied_time.enable;
        const uint8_t prev_x = chn.applied_time.x_percent, prev_y = chn.applied_time.y_percent;
        chn.applied_time = *chn.pending;
        const osd_request r = chn.applied_time;
        // The region lock is taken before the request lock is dropped, so osd_set_time cannot
        // change the region between reading the request and drawing it.
        pthread_mutex_lock(&chn.rgn_mu);
        pthread_mutex_unlock(&chn.req_mu);
        osd_region &rg = g_rgn[c][OSD_LAYER_TIME];
        const Pen &p = g_pen[c][kPenStrip];
        // Nothing to draw without a loaded strip or a buffer, or while the time is hidden.
        if (p.width == 0 || p.height == 0 || chn.time_hidden || !rg.buffer) {
            pthread_mutex_unlock(&chn.rgn_mu);
            continue;
        }
        rg.alpha = 255;
        time_t now = orva_time(nullptr);
        struct tm tm{};
        orva_localtime_r(&now, &tm);
        osd_time_text(&tm, chn.time_str);
        if (r.enable == 1 && rg.height >= p.height) {
            pthread_mutex_lock(&g_pen_mu);
            // Index 10 is the blank between date and time and is left out. The other cells are
            // repainted in full, so the buffer needs no clearing between seconds.
            for (uint32_t i = 0; i < OSD_TIME_CHARS; i++)
                if (i != 10)
                    osd_draw_char(c, r.pixel_format, chn.time_str[i], rg, i * p.width, 0);
            pthread_mutex_unlock(&g_pen_mu);
        }
        bool recreate = false;
        // Blanking clears the pixels and pushes once; later rounds find prev_enable at 2 and leave
        // the region alone.
        if (r.enable == 2) {
            if (prev_enable == 2) {
                pthread_mutex_unlock(&chn.rgn_mu);
                continue;
            }
            if (prev_enable == 1)
                clear(rg);
        } else if (r.enable == 1 && prev_enable == 1 && (r.x_percent != prev_x || r.y_percent != prev_y)) {
            recreate = true;
        }
        osd_apply_region(OSD_LAYER_TIME, r, rg, recreate, true);
        pthread_mutex_unlock(&chn.rgn_mu);
    }
}

extern "C" int osd_lib_start(void)
{
    pthread_mutex_lock(&g_push_mu);
    // Passes the first record of the region table while pushes are still held back by g_ready,
    // which is set just after.
    camera_region_restore(&g_rgn[0][0]);
    pthread_mutex_unlock(&g_push_mu);
    g_ready = true;
    return 0;
}

// Dropping the pending requests first makes the refresh skip the channels, and the thread then
// ends on its own. Pens and region buffers stay allocated until osd_lib_reset.
extern "C" int osd_lib_stop(void)
{
    for (auto &chn : g_ch) {
        pthread_mutex_lock(&chn.req_mu);
        free(chn.pending);
        chn.pending = nullptr;
        pthread_mutex_unlock(&chn.req_mu);
    }
    g_running = false;
    pthread_mutex_lock(&g_push_mu);
    camera_region_destroy_all();
    pthread_mutex_unlock(&g_push_mu);
    return 0;
}

// Gives the live record, not a copy, so its contents change with later requests; null when an
// index is out of range.
extern "C" const osd_region *osd_region_of(uint32_t channel, uint32_t layer)
{
    return channel < OSD_CHANNELS && layer < CAMERA_REGION_LAYERS ? &g_rgn[channel][layer] : nullptr;
}

extern "C" const char *osd_pen_name(uint32_t channel, uint32_t slot)
{
    return channel < OSD_CHANNELS && slot < kPens ? g_pen[channel][slot].name : "";
}

extern "C" uint32_t osd_pen_loads(void)
{
    return g_loads;
}

extern "C" void osd_lib_reset(void)
{
    osd_lib_stop();
    g_ready = false;
    for (uint32_t c = 0; c < OSD_CHANNELS; c++) {
        Channel &chn = g_ch[c];
        // A refresh of the ending time thread may still be under way.
        pthread_mutex_lock(&chn.req_mu);
        // Same lock order as in the refresh. With all three held, no drawing loop can be using the
        // pens and buffers freed below.
        pthread_mutex_lock(&chn.rgn_mu);
        pthread_mutex_lock(&g_pen_mu);
        for (auto &p : g_pen[c]) {
            free(p.data);
            p = Pen{};
        }
        for (auto &rg : g_rgn[c]) {
            free(const_cast<void *>(rg.buffer));
            rg = osd_region{};
        }
        pthread_mutex_unlock(&g_pen_mu);
        pthread_mutex_unlock(&chn.rgn_mu);
        pthread_mutex_unlock(&chn.req_mu);
        chn.applied_logo = chn.applied_time = chn.applied_text = osd_request{};
        chn.time_hidden = false;
        chn.label.clear();
        memset(chn.time_str, 0, sizeof chn.time_str);
    }
}
