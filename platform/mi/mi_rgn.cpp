// Regions: OSD bitmaps and covers, drawn into the frames of their targets.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "platform/bytes.h"
#include "platform/mi/mi_internal.h"

namespace mi {
namespace {

#define ERR(reason) MI_ERR(MI_MOD_RGN, reason)

// Upper bound on the targets of one region. mi_rgn_attach_to_chn answers MI_E_FULL for the 17th,
// which also keeps the linear search in find_attach short.
constexpr size_t kMaxAttach = 16;

// Rows are packed to whole bytes with no further padding: 5 pixels take 3 bytes in I4 and 2 in I2.
// The 0 for an unlisted format doubles as the format check in mi_rgn_create, so a new format needs
// a case here and one in pixel().
uint32_t row_bytes(uint32_t fmt, uint32_t w)
{
    switch (fmt) {
    case MI_RGN_FMT_ARGB1555:
    case MI_RGN_FMT_ARGB4444:
    case MI_RGN_FMT_RGB565: return 2 * w;
    case MI_RGN_FMT_ARGB8888: return 4 * w;
    case MI_RGN_FMT_I8: return w;
    case MI_RGN_FMT_I4: return (w + 1) / 2;
    case MI_RGN_FMT_I2: return (w + 3) / 4;
    default: return 0;
    }
}

struct Argb {
    uint8_t a, r, g, b;
};

// Reads one canvas pixel as 8-bit ARGB. There is no bounds check: x and y must lie inside the
// region's width and height, as the loops in convert() keep them.
Argb pixel(const System &s, const Region &rg, uint32_t x, uint32_t y)
{
    const uint8_t *row = rg.canvas.data() + (size_t)y * rg.stride;
    auto pal = [&](uint32_t i) {
        const mi_rgn_palette_entry_t &e = s.palette.entry[i & 0xff];
        return Argb{e.alpha, e.red, e.green, e.blue};
    };
    switch (rg.attr.pixel_format) {
    case MI_RGN_FMT_ARGB1555: {
        uint16_t v = get_le16(row + 2 * x);
        // Repeats the top bits in the low ones so that the 5-bit range fills 8 bits: 31 gives 248
        // | 7 = 255, and 16 gives 128 | 4 = 132.
        auto c5 = [](uint32_t c) { return (uint8_t)((c << 3) | (c >> 2)); };
        return {(uint8_t)(v & 0x8000 ? 255 : 0), c5((v >> 10) & 31), c5((v >> 5) & 31), c5(v & 31)};
    }
    case MI_RGN_FMT_ARGB4444: {
        uint16_t v = get_le16(row + 2 * x);
        // Multiplying by 17 writes the nibble twice, so 15 becomes 255 and 8 becomes 136.
        auto c4 = [](uint32_t c) { return (uint8_t)(c * 17); };
        return {c4(v >> 12), c4((v >> 8) & 15), c4((v >> 4) & 15), c4(v & 15)};
    }
    case MI_RGN_FMT_RGB565: {
        uint16_t v = get_le16(row + 2 * x);
        // The format has no alpha bits, so each pixel is opaque, also in a canvas that is still
        // all zero.
        return {255, (uint8_t)(((v >> 11) & 31) << 3), (uint8_t)(((v >> 5) & 63) << 2), (uint8_t)((v & 31) << 3)};
    }
    case MI_RGN_FMT_ARGB8888: {
        uint32_t v = get_le32(row + 4 * x);
        return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    }
    case MI_RGN_FMT_I8: return pal(row[x]);
    // The even pixel sits in the low nibble, the odd one in the high nibble.
    case MI_RGN_FMT_I4: return pal((row[x / 2] >> (x & 1 ? 4 : 0)) & 15);
    // Here the order runs from the top bits down, unlike I4: pixel 0 is in bits 7-6, pixel 3 in
    // bits 1-0.
    case MI_RGN_FMT_I2: return pal((row[x / 4] >> (6 - 2 * (x & 3))) & 3);
    default: return {0, 0, 0, 0};
    }
}

// Integer RGB to limited-range YUV. White gives Y = 16 + (56228 >> 8) = 235 and black gives 16.
// The chroma coefficients add up to zero, so greys land on 128, and U and V stay within 16 to 240,
// which is why no clamp is needed.
void rgb_to_yuv(uint32_t r, uint32_t g, uint32_t b, uint8_t *y, uint8_t *u, uint8_t *v)
{
    *y = (uint8_t)(16 + ((66 * (int)r + 129 * (int)g + 25 * (int)b + 128) >> 8));
    *u = (uint8_t)(128 + ((-38 * (int)r - 74 * (int)g + 112 * (int)b + 128) >> 8));
    *v = (uint8_t)(128 + ((112 * (int)r - 94 * (int)g - 18 * (int)b + 128) >> 8));
}

// Converts the canvas for drawing (under g_mu).
void convert(const System &s, Region &rg)
{
    // Drawing reads only the planes built here: ly and la hold luma and alpha per pixel, cu, cv
    // and ca hold one chroma sample per 2x2 block. Palette colours are resolved at this point too,
    // so a change to the canvas shows only after another conversion.
    const uint32_t w = rg.attr.width, h = rg.attr.height;
    rg.ly.assign((size_t)w * h, 0);
    rg.la.assign((size_t)w * h, 0);
    const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    rg.cu.assign((size_t)cw * ch, 128);
    rg.cv.assign((size_t)cw * ch, 128);
    rg.ca.assign((size_t)cw * ch, 0);
    std::vector<uint32_t> su((size_t)cw * ch), sv((size_t)cw * ch), sa((size_t)cw * ch);
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            Argb p = pixel(s, rg, x, y);
            uint8_t Y, U, V;
            rgb_to_yuv(p.r, p.g, p.b, &Y, &U, &V);
            rg.ly[(size_t)y * w + x] = Y;
            rg.la[(size_t)y * w + x] = p.a;
            size_t c = (size_t)(y / 2) * cw + x / 2;
            // Chroma is weighted by alpha so that transparent pixels don't tint the edge of a
            // shape. One opaque pixel with U = 200 beside three transparent ones gives 51000 / 255
            // = 200, not a mix with the hidden colours.
            su[c] += (uint32_t)U * p.a;
            sv[c] += (uint32_t)V * p.a;
            sa[c] += p.a;
        }
    }
    for (size_t c = 0; c < su.size(); c++) {
        // A fully transparent block keeps the neutral 128 and alpha 0 set above; dividing by its
        // zero sum would crash.
        if (!sa[c])
            continue;
        rg.cu[c] = (uint8_t)(su[c] / sa[c]);
        rg.cv[c] = (uint8_t)(sv[c] / sa[c]);
        // The divisor is 4 even where an odd width or height leaves fewer pixels in the block, so
        // absent pixels count as transparent: two opaque pixels give 510 / 4 = 127.
        rg.ca[c] = (uint8_t)std::min<uint32_t>(255, sa[c] / 4);
    }
}

// Blends the converted planes into a frame with full-size luma and interleaved, half-size U/V
// rows. Needs the planes from convert(), and fg_alpha within 255 as check_param ensures; otherwise
// 255 - a would wrap around.
void draw_osd(const Region &rg, const mi_rgn_chn_param_t &p, Frame *f)
{
    const uint32_t w = rg.attr.width, h = rg.attr.height;
    // The position is rounded down to even (101 becomes 100) so that the region's 2x2 blocks fall
    // exactly on the frame's chroma samples.
    const uint32_t x0 = p.x & ~1u, y0 = p.y & ~1u;
    if (x0 >= f->w || y0 >= f->h)
        return;
    // Clips at the right and bottom edges. The subtraction can't wrap because a start outside the
    // frame has already returned.
    const uint32_t dw = std::min(w, f->w - x0), dh = std::min(h, f->h - y0);
    // An fg_alpha of 0 means no extra fading, not invisible; hiding is done with `show`. Other
    // values scale the pixel's own alpha: 128 with fg_alpha 128 gives 128 * 128 / 255 = 64.
    const uint32_t k = p.fg_alpha ? p.fg_alpha : 255;
    for (uint32_t y = 0; y < dh; y++) {
        uint8_t *d = f->y() + (size_t)(y0 + y) * f->w + x0;
        const uint8_t *sy = rg.ly.data() + (size_t)y * w;
        const uint8_t *sa = rg.la.data() + (size_t)y * w;
        for (uint32_t x = 0; x < dw; x++) {
            uint32_t a = sa[x] * k / 255;
            if (a)
                d[x] = (uint8_t)((sy[x] * a + d[x] * (255 - a)) / 255);
        }
    }
    // Row length of the chroma planes, taken from the full region width and not from the clipped
    // dw, since convert() laid them out that way.
    const uint32_t cw = (w + 1) / 2;
    // The extra limits here and in the inner loop matter for odd frame sizes: they stop before a
    // chroma row past h / 2 and before a U/V pair whose second byte would fall outside the row.
    for (uint32_t y = 0; y < (dh + 1) / 2 && (y0 / 2 + y) < f->h / 2; y++) {
        uint8_t *d = f->uv() + (size_t)(y0 / 2 + y) * f->w + x0;
        for (uint32_t x = 0; x < (dw + 1) / 2 && x0 + 2 * x + 1 < f->w; x++) {
            size_t c = (size_t)y * cw + x;
            uint32_t a = rg.ca[c] * k / 255;
            if (!a)
                continue;
            d[2 * x] = (uint8_t)((rg.cu[c] * a + d[2 * x] * (255 - a)) / 255);
            d[2 * x + 1] = (uint8_t)((rg.cv[c] * a + d[2 * x + 1] * (255 - a)) / 255);
        }
    }
}

// A cover's rectangle is in 1/8192 of the picture it lands on, so one cover
// hides the same part of the scene on every target whatever its size; what
// reaches past the picture is clipped.
void draw_cover(const mi_rgn_chn_param_t &p, Frame *f)
{
    // The colour is already YUV and is written unconverted: V in bits 23-16, Y in bits 15-8, U in
    // bits 7-0.
    const uint8_t Y = (uint8_t)(p.cover_color >> 8), U = (uint8_t)p.cover_color, V = (uint8_t)(p.cover_color >> 16);
    // Multiplies in 64 bits before dividing, then limits the result to the picture size, which
    // does the clipping for rectangles that reach past 8192.
    auto scale = [](uint64_t v, uint32_t size) { return (uint32_t)std::min<uint64_t>(size, v * size / MI_RGN_COVER_UNITS); };
    uint32_t x0 = scale(p.cover_rect.x, f->w) & ~1u, y0 = scale(p.cover_rect.y, f->h) & ~1u;
    // The end is scaled from x + width, not from the width alone, and rounded up to even while the
    // start is rounded down. On a 1920 wide picture x = 1003 and width = 1000 give 235 and 469, so
    // columns 234 to 469 are filled. Covers that adjoin in units therefore leave no gap.
    uint32_t x1 = scale((uint64_t)p.cover_rect.x + p.cover_rect.width, f->w);
    uint32_t y1 = scale((uint64_t)p.cover_rect.y + p.cover_rect.height, f->h);
    x1 = std::min((x1 + 1) & ~1u, f->w);
    y1 = std::min((y1 + 1) & ~1u, f->h);
    if (x0 >= x1 || y0 >= y1)
        return;
    for (uint32_t y = y0; y < y1; y++)
        memset(f->y() + (size_t)y * f->w + x0, Y, x1 - x0);
    for (uint32_t y = y0 / 2; y < y1 / 2; y++) {
        uint8_t *d = f->uv() + (size_t)y * f->w;
        for (uint32_t x = x0 / 2; x < x1 / 2; x++) {
            d[2 * x] = U;
            d[2 * x + 1] = V;
        }
    }
}

// Decides whether a region may be attached; expects a target that went through norm(). A VPE port
// needs its channel created, while DIVP is accepted on its numbers alone.
bool target_exists(const mi_chn_port_t &t)
{
    System &s = sys();
    switch (t.module) {
    case MI_MOD_VPE:
        return t.dev == 0 && t.chn < MI_VPE_MAX_CHNS && t.port < MI_VPE_MAX_PORTS && s.vpe[t.chn].created;
    case MI_MOD_DIVP:
        return t.dev == 0 && t.chn < MI_DIVP_MAX_CHNS && t.port == 0;   // also while not created
    case MI_MOD_VENC:
        return t.port == 0 && venc_chn_exists(t.dev, t.chn);
    default:
        return false;
    }
}

// Checks only the fields that the region's type uses when drawn. An OSD position beyond the
// picture passes and draw_osd skips it; a cover needs a non-empty rectangle, but x + width may
// exceed 8192 because draw_cover clips it.
int check_param(const Region &rg, const mi_rgn_chn_param_t &p)
{
    if (p.fg_alpha > 255)
        return ERR(MI_E_INVALID);
    if (rg.attr.type == MI_RGN_TYPE_OSD && (p.x > 8192 || p.y > 8192))
        return ERR(MI_E_INVALID);
    if (rg.attr.type == MI_RGN_TYPE_COVER &&
        (p.cover_rect.width == 0 || p.cover_rect.height == 0 || p.cover_rect.width > MI_RGN_COVER_UNITS ||
         p.cover_rect.height > MI_RGN_COVER_UNITS || p.cover_rect.x > MI_RGN_COVER_UNITS ||
         p.cover_rect.y > MI_RGN_COVER_UNITS))
        return ERR(MI_E_INVALID);
    return 0;
}

// The region, or an error: not initialised, bad or unknown handle.
int find(uint32_t handle, Region **out)
{
    System &s = sys();
    if (!s.rgn_inited)
        return ERR(MI_E_NOT_INIT);
    if (handle >= MI_RGN_MAX_HANDLES)
        return ERR(MI_E_INVALID);
    // The pointer handed out refers into the map, so it may be used only while g_mu is held and
    // the region is not erased.
    auto it = s.regions.find(handle);
    if (it == s.regions.end())
        return ERR(MI_E_UNEXIST);
    *out = &it->second;
    return 0;
}

// Matches against stored targets, which are normalised, so `t` must be as well. The result points
// into the attach vector and goes stale when an attachment is added or removed.
RgnAttach *find_attach(Region &rg, const mi_chn_port_t &t)
{
    for (auto &a : rg.attach)
        if (port_eq(a.target, t))
            return &a;
    return nullptr;
}

// VENC and DIVP targets are stored with port 0 whatever the caller passed. Attaching to port 0 and
// then to port 1 of one encoder channel thus names the same target, and the second call gets
// MI_E_EXIST.
mi_chn_port_t norm(const mi_chn_port_t &t)
{
    mi_chn_port_t n = t;
    if (n.module == MI_MOD_VENC || n.module == MI_MOD_DIVP)
        n.port = 0;
    return n;
}

// The attachment a display-attribute call names (under g_mu): ERR(MI_E_NULL)
// without target or parameters, then find()'s error, then ERR(MI_E_UNEXIST)
// when the region is not attached there. `t` is the normalised target.
int find_display(uint32_t handle, const mi_chn_port_t *target, const void *param, Region **rg, mi_chn_port_t *t,
                 RgnAttach **a)
{
    *t = target ? norm(*target) : mi_chn_port_t{};
    // find() runs only once both pointers are known to be set, so a null argument is reported
    // ahead of a bad handle. On failure `*a` is null.
    int r = !target || !param ? ERR(MI_E_NULL) : find(handle, rg);
    *a = r ? nullptr : find_attach(**rg, *t);
    if (!r && !*a)
        r = ERR(MI_E_UNEXIST);
    return r;
}

} // namespace

// Counts shown attachments only. Like rgn_draw and rgn_detach_target it takes no lock, so the
// caller must hold g_mu, and it compares the target as given, so VENC and DIVP targets must come
// with port 0.
bool rgn_has_target(const mi_chn_port_t &target)
{
    for (auto &kv : sys().regions)
        for (auto &a : kv.second.attach)
            if (a.param.show && port_eq(a.target, target))
                return true;
    return false;
}

// Gathers pointers to the shown attachments of this target, sorts them and paints in that order,
// later ones on top. The pointers stay good only because the caller keeps g_mu for the whole call.
void rgn_draw(const mi_chn_port_t &target, Frame *f)
{
    std::vector<std::pair<const Region *, const RgnAttach *>> v;
    for (auto &kv : sys().regions)
        for (auto &a : kv.second.attach)
            if (a.param.show && port_eq(a.target, target))
                v.push_back({&kv.second, &a});
    // Covers first, then the bitmaps above them, each kind by layer.
    std::stable_sort(v.begin(), v.end(), [](auto &a, auto &b) {
        // The type outranks the layer: a cover on layer 9 is still painted before a bitmap on
        // layer 0. For equal layers the stable sort keeps the order in which the regions are
        // iterated.
        const bool ca = a.first->attr.type == MI_RGN_TYPE_COVER, cb = b.first->attr.type == MI_RGN_TYPE_COVER;
        if (ca != cb)
            return ca;
        return a.second->param.layer < b.second->param.layer;
    });
    for (auto &e : v) {
        if (e.first->attr.type == MI_RGN_TYPE_COVER)
            draw_cover(e.second->param, f);
        else
            draw_osd(*e.first, e.second->param, f);
    }
}

// Drops hidden attachments as well as shown ones. The regions themselves stay, with their canvas
// and their other targets.
void rgn_detach_target(const mi_chn_port_t &target)
{
    for (auto &kv : sys().regions) {
        auto &v = kv.second.attach;
        v.erase(std::remove_if(v.begin(), v.end(), [&](const RgnAttach &a) { return port_eq(a.target, target); }),
                v.end());
    }
}

} // namespace mi

using namespace mi;

extern "C" int mi_rgn_init(const mi_rgn_palette_t *palette)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    System &s = sys();
    // The system must be initialised first, and a second call is refused until mi_rgn_deinit. A
    // refused call leaves the current palette alone, so regions already converted keep matching
    // it.
    int r = !palette ? ERR(MI_E_NULL) : !s.inited ? ERR(MI_E_NOT_INIT) : s.rgn_inited ? ERR(MI_E_EXIST) : 0;
    if (!r) {
        s.palette = *palette;
        s.rgn_inited = true;
    }
    return trace(__func__, r, "entry1=(%u,%u,%u,%u)", palette ? palette->entry[1].alpha : 0,
                 palette ? palette->entry[1].red : 0, palette ? palette->entry[1].green : 0,
                 palette ? palette->entry[1].blue : 0);
}

// Removes all regions with their attachments; canvas pointers obtained from mi_rgn_get_canvas_info
// are invalid afterwards.
extern "C" int mi_rgn_deinit(void)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    System &s = sys();
    int r = s.rgn_inited ? 0 : ERR(MI_E_NOT_INIT);
    s.regions.clear();
    s.rgn_inited = false;
    return trace(__func__, r, "%s", "");
}

extern "C" int mi_rgn_get_palette(mi_rgn_palette_t *palette)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    int r = !palette ? ERR(MI_E_NULL) : !sys().rgn_inited ? ERR(MI_E_NOT_INIT) : 0;
    if (!r)
        *palette = sys().palette;
    return trace(__func__, r, "%s", "");
}

extern "C" int mi_rgn_create(uint32_t handle, const mi_rgn_attr_t *attr)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    System &s = sys();
    int r = 0;
    // The null test must stay first because later branches read attr. Format and size are checked
    // for OSD regions only; asking row_bytes for one pixel finds unknown formats. Covers get
    // neither canvas nor planes.
    if (!attr)
        r = ERR(MI_E_NULL);
    else if (!s.rgn_inited)
        r = ERR(MI_E_NOT_INIT);
    else if (handle >= MI_RGN_MAX_HANDLES || attr->type > MI_RGN_TYPE_COVER)
        r = ERR(MI_E_INVALID);
    else if (s.regions.count(handle))
        r = ERR(MI_E_EXIST);
    else if (attr->type == MI_RGN_TYPE_OSD &&
             (row_bytes(attr->pixel_format, 1) == 0 || attr->width < 2 || attr->height < 2 ||
              attr->width > MI_RGN_MAX_WIDTH || attr->height > MI_RGN_MAX_HEIGHT))
        r = ERR(MI_E_INVALID);
    if (!r) {
        Region rg;
        rg.attr = *attr;
        if (attr->type == MI_RGN_TYPE_OSD) {
            rg.stride = row_bytes(attr->pixel_format, attr->width);
            // A zeroed canvas is transparent in the ARGB formats, but opaque black in RGB565 and
            // palette entry 0 in the indexed ones.
            rg.canvas.assign((size_t)rg.stride * attr->height, 0);
            // Converting at once gives the planes their full size, so the region can be attached
            // and drawn before a bitmap is set.
            convert(s, rg);
        }
        s.regions[handle] = std::move(rg);
    }
    return trace(__func__, r, "handle=%u type=%u fmt=%u %ux%u", handle, attr ? attr->type : 0,
                 attr ? attr->pixel_format : 0, attr ? attr->width : 0, attr ? attr->height : 0);
}

// The attachments are stored inside the region, so they vanish with it and no detach is needed
// first. Its canvas memory is freed too.
extern "C" int mi_rgn_destroy(uint32_t handle)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    Region *rg = nullptr;
    int r = find(handle, &rg);
    if (!r)
        sys().regions.erase(handle);
    return trace(__func__, r, "handle=%u", handle);
}

extern "C" int mi_rgn_get_attr(uint32_t handle, mi_rgn_attr_t *attr)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    Region *rg = nullptr;
    int r = !attr ? ERR(MI_E_NULL) : find(handle, &rg);
    if (!r)
        *attr = rg->attr;
    return trace(__func__, r, "handle=%u", handle);
}

extern "C" int mi_rgn_attach_to_chn(uint32_t handle, const mi_chn_port_t *target, const mi_rgn_chn_param_t *param)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    Region *rg = nullptr;
    int r = !target || !param ? ERR(MI_E_NULL) : find(handle, &rg);
    // Computed even for a null target, since the trace at the end prints it.
    mi_chn_port_t t = target ? norm(*target) : mi_chn_port_t{};
    if (!r && !target_exists(t))
        r = ERR(MI_E_UNEXIST);
    // Tested before the limit, so repeating an attachment on a full region reports MI_E_EXIST
    // rather than MI_E_FULL.
    if (!r && find_attach(*rg, t))
        r = ERR(MI_E_EXIST);
    if (!r && rg->attach.size() >= kMaxAttach)
        r = ERR(MI_E_FULL);
    if (!r)
        r = check_param(*rg, *param);
    if (!r)
        rg->attach.push_back({t, *param});
    return trace(__func__, r, "handle=%u target=%s show=%u at=(%u,%u) layer=%u", handle, port_str(t).c_str(),
                 param ? param->show : 0, param ? param->x : 0, param ? param->y : 0, param ? param->layer : 0);
}

// Doesn't ask whether the target still exists, only whether the region is attached there, so
// leftovers of a removed channel can be detached.
extern "C" int mi_rgn_detach_from_chn(uint32_t handle, const mi_chn_port_t *target)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    Region *rg = nullptr;
    int r = !target ? ERR(MI_E_NULL) : find(handle, &rg);
    mi_chn_port_t t = target ? norm(*target) : mi_chn_port_t{};
    if (!r) {
        auto &v = rg->attach;
        auto it = std::find_if(v.begin(), v.end(), [&](const RgnAttach &a) { return port_eq(a.target, t); });
        if (it == v.end())
            r = ERR(MI_E_UNEXIST);
        else
            v.erase(it);
    }
    return trace(__func__, r, "handle=%u target=%s", handle, port_str(t).c_str());
}

extern "C" int mi_rgn_set_display_attr(uint32_t handle, const mi_chn_port_t *target, const mi_rgn_chn_param_t *param)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    Region *rg = nullptr;
    mi_chn_port_t t;
    RgnAttach *a = nullptr;
    int r = find_display(handle, target, param, &rg, &t, &a);
    // Checked before anything is stored: a rejected call leaves the old parameters in force, an
    // accepted one replaces them as a whole.
    if (!r)
        r = check_param(*rg, *param);
    if (!r)
        a->param = *param;
    return trace(__func__, r, "handle=%u target=%s show=%u at=(%u,%u) layer=%u", handle, port_str(t).c_str(),
                 param ? param->show : 0, param ? param->x : 0, param ? param->y : 0, param ? param->layer : 0);
}

extern "C" int mi_rgn_get_display_attr(uint32_t handle, const mi_chn_port_t *target, mi_rgn_chn_param_t *param)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    Region *rg = nullptr;
    mi_chn_port_t t;
    RgnAttach *a = nullptr;
    int r = find_display(handle, target, param, &rg, &t, &a);
    if (!r)
        *param = a->param;
    return trace(__func__, r, "handle=%u target=%s", handle, port_str(t).c_str());
}

extern "C" int mi_rgn_set_bitmap(uint32_t handle, const mi_rgn_bitmap_t *bitmap)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    Region *rg = nullptr;
    int r = !bitmap || !bitmap->data ? ERR(MI_E_NULL) : find(handle, &rg);
    if (!r && rg->attr.type != MI_RGN_TYPE_OSD)
        r = ERR(MI_E_NOT_SUPPORT);
    // No format conversion or scaling takes place: the format must equal the region's, and the
    // bitmap may be smaller but not larger.
    if (!r && (bitmap->pixel_format != rg->attr.pixel_format || bitmap->width == 0 || bitmap->height == 0 ||
               bitmap->width > rg->attr.width || bitmap->height > rg->attr.height))
        r = ERR(MI_E_INVALID);
    if (!r) {
        const uint32_t rb = row_bytes(bitmap->pixel_format, bitmap->width);
        // Clears what an earlier, larger bitmap left behind; the new one goes to the top left
        // corner.
        std::fill(rg->canvas.begin(), rg->canvas.end(), 0);
        const auto *src = static_cast<const uint8_t *>(bitmap->data);
        // Source rows are packed for the bitmap's own width, canvas rows for the region's. With
        // I4, a bitmap 5 wide in a region 8 wide has 3-byte rows copied to offsets 0, 4, 8 and so
        // on.
        for (uint32_t y = 0; y < bitmap->height; y++)
            memcpy(rg->canvas.data() + (size_t)y * rg->stride, src + (size_t)y * rb, rb);
        convert(sys(), *rg);
    }
    return trace(__func__, r, "handle=%u fmt=%u %ux%u", handle, bitmap ? bitmap->pixel_format : 0,
                 bitmap ? bitmap->width : 0, bitmap ? bitmap->height : 0);
}

extern "C" int mi_rgn_get_canvas_info(uint32_t handle, mi_rgn_canvas_t *canvas)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    Region *rg = nullptr;
    int r = !canvas ? ERR(MI_E_NULL) : find(handle, &rg);
    if (!r && rg->attr.type != MI_RGN_TYPE_OSD)
        r = ERR(MI_E_NOT_SUPPORT);
    if (!r) {
        // Gives out the region's own memory, not a copy. Edits made through it appear only after
        // mi_rgn_update_canvas, and the pointer ends with mi_rgn_destroy or mi_rgn_deinit.
        // mi_rgn_set_bitmap keeps the pointer valid but overwrites the content.
        canvas->data = rg->canvas.data();
        canvas->stride = rg->stride;
        canvas->width = rg->attr.width;
        canvas->height = rg->attr.height;
        canvas->pixel_format = rg->attr.pixel_format;
    }
    return trace(__func__, r, "handle=%u", handle);
}

// Second half of direct canvas editing: rebuilds all planes from the canvas, so one call after a
// batch of edits is enough.
extern "C" int mi_rgn_update_canvas(uint32_t handle)
{
    MI_INJECT();
    std::lock_guard<std::mutex> l(g_mu);
    Region *rg = nullptr;
    int r = find(handle, &rg);
    if (!r && rg->attr.type != MI_RGN_TYPE_OSD)
        r = ERR(MI_E_NOT_SUPPORT);
    if (!r)
        convert(sys(), *rg);
    return trace(__func__, r, "handle=%u", handle);
}
