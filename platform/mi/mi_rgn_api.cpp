// The chip-named region calls: each turns the kit's records into the
// region calls of mi_rgn.h and passes their result on. Every call is in the
// call log under its own name with the fields it was given.
#include <string.h>

#include "platform/mi/mi_internal.h"
#include "platform/mi/mi_rgn_api.h"

namespace {

// Each call follows one path: check the caller's pointers, translate the port with target(),
// convert the record, make the region call and return its code through mi::trace. Display
// parameters share one union between covers and bitmaps, so the calls that carry them first ask
// the region for its type. The first failure skips the remaining steps but still reaches the
// trace, which prints zeros for a null record. Nothing is stored here between calls.
#define ERR(reason) MI_ERR(MI_MOD_RGN, reason)

// 0, or ERR(MI_E_INVALID) for a module number other than the VPE and the scaler.
int target(const mi_rgn_kit_port_t &p, mi_chn_port_t *out)
{
    // On this error *out stays as the caller initialised it, so callers must test the result
    // before using the port.
    if (p.module != MI_RGN_PORT_VPE && p.module != MI_RGN_PORT_SCALER)
        return ERR(MI_E_INVALID);
    *out = {p.module == MI_RGN_PORT_VPE ? (uint32_t)MI_MOD_VPE : (uint32_t)MI_MOD_DIVP, p.dev, p.chn, p.port};
    return 0;
}

// The kit's display parameters of a region of type `type` in the regions' form.
mi_rgn_chn_param_t to_param(const mi_rgn_kit_chn_param_t &k, uint32_t type, uint32_t fmt)
{
    // Zeroed first, so the fields belonging to the other region type stay 0.
    mi_rgn_chn_param_t p{};
    p.show = k.show;
    p.layer = k.layer;
    // The type decides which side of the union is read. The alpha byte at offset 21 lies inside
    // cover.height (offsets 20 to 23), so reading the wrong side would turn part of a height into
    // an alpha.
    if (type == MI_RGN_TYPE_COVER) {
        p.cover_rect = {k.x, k.y, k.u.cover.width, k.u.cover.height};
        p.cover_color = k.u.cover.color;
    } else {
        p.x = k.x;
        p.y = k.y;
        // Only ARGB1555 takes the kit's alpha byte; for other formats it is ignored and 0 is
        // passed, which leaves the bitmap's own alpha as is.
        p.fg_alpha = fmt == MI_RGN_FMT_ARGB1555 ? k.u.osd.alpha : 0;
    }
    return p;
}

// The reverse of to_param, except that the alpha is reported for a bitmap of whatever format. show
// and fg_alpha are cut to their low byte because the kit's record has one byte for each.
void from_param(const mi_rgn_chn_param_t &p, uint32_t type, mi_rgn_kit_chn_param_t *k)
{
    // Clears the reserved bytes and the unused part of the union, so the caller gets no leftovers
    // from its own buffer.
    memset(k, 0, sizeof *k);
    k->show = (uint8_t)p.show;
    k->layer = p.layer;
    if (type == MI_RGN_TYPE_COVER) {
        k->x = p.cover_rect.x;
        k->y = p.cover_rect.y;
        k->u.cover.width = p.cover_rect.width;
        k->u.cover.height = p.cover_rect.height;
        k->u.cover.color = p.cover_color;
    } else {
        k->x = p.x;
        k->y = p.y;
        k->u.osd.alpha = (uint8_t)p.fg_alpha;
    }
}

} // namespace

extern "C" int MI_RGN_Create(uint32_t handle, const mi_rgn_kit_attr_t *attr)
{
    int r = ERR(MI_E_NULL);
    if (attr) {
        mi_rgn_attr_t a{attr->type, attr->pixel_format, attr->width, attr->height};
        r = mi_rgn_create(handle, &a);
    }
    return mi::trace(__func__, r, "handle=%u type=%u fmt=%u %ux%u", handle, attr ? attr->type : 0,
                     attr ? attr->pixel_format : 0, attr ? attr->width : 0, attr ? attr->height : 0);
}

extern "C" int MI_RGN_Destroy(uint32_t handle)
{
    return mi::trace(__func__, mi_rgn_destroy(handle), "handle=%u", handle);
}

// The region must already exist, since its type and format decide how param is read.
extern "C" int MI_RGN_AttachToChn(uint32_t handle, const mi_rgn_kit_port_t *port, const mi_rgn_kit_chn_param_t *param)
{
    mi_chn_port_t t{};
    int r = !port || !param ? ERR(MI_E_NULL) : target(*port, &t);
    if (!r) {
        mi_rgn_attr_t a{};
        r = mi_rgn_get_attr(handle, &a);
        // Runs even if the attribute query failed; the converted record is then simply not used.
        mi_rgn_chn_param_t p = to_param(*param, a.type, a.pixel_format);
        if (!r)
            r = mi_rgn_attach_to_chn(handle, &t, &p);
    }
    // The log prints the cover side of the union for both region types. For a bitmap, w, h and
    // color are therefore raw bytes: on a little-endian machine an alpha of 128 with zero bytes
    // around it shows as h=32768.
    return mi::trace(__func__, r, "handle=%u port=(%u,%u,%u,%u) show=%u x=%u y=%u layer=%u w=%u h=%u color=%08x",
                     handle, port ? port->module : 0, port ? port->dev : 0, port ? port->chn : 0,
                     port ? port->port : 0, param ? param->show : 0, param ? param->x : 0, param ? param->y : 0,
                     param ? param->layer : 0, param ? param->u.cover.width : 0, param ? param->u.cover.height : 0,
                     param ? param->u.cover.color : 0);
}

extern "C" int MI_RGN_DetachFromChn(uint32_t handle, const mi_rgn_kit_port_t *port)
{
    mi_chn_port_t t{};
    int r = !port ? ERR(MI_E_NULL) : target(*port, &t);
    if (!r)
        r = mi_rgn_detach_from_chn(handle, &t);
    return mi::trace(__func__, r, "handle=%u port=(%u,%u,%u,%u)", handle, port ? port->module : 0,
                     port ? port->dev : 0, port ? port->chn : 0, port ? port->port : 0);
}

extern "C" int MI_RGN_SetBitMap(uint32_t handle, const mi_rgn_kit_bitmap_t *bitmap)
{
    int r = ERR(MI_E_NULL);
    if (bitmap) {
        // Only the descriptor is built here; it carries the caller's pixel pointer, not a copy of
        // the pixels.
        mi_rgn_bitmap_t b{bitmap->pixel_format, bitmap->width, bitmap->height, bitmap->data};
        r = mi_rgn_set_bitmap(handle, &b);
    }
    return mi::trace(__func__, r, "handle=%u fmt=%u %ux%u", handle, bitmap ? bitmap->pixel_format : 0,
                     bitmap ? bitmap->width : 0, bitmap ? bitmap->height : 0);
}

// *param is written only after every step has succeeded; on an error the caller's record is
// unchanged.
extern "C" int MI_RGN_GetDisplayAttr(uint32_t handle, const mi_rgn_kit_port_t *port, mi_rgn_kit_chn_param_t *param)
{
    mi_chn_port_t t{};
    int r = !port || !param ? ERR(MI_E_NULL) : target(*port, &t);
    mi_rgn_attr_t a{};
    // The type is needed later by from_param to choose the side of the union to fill.
    if (!r)
        r = mi_rgn_get_attr(handle, &a);
    mi_rgn_chn_param_t p{};
    if (!r)
        r = mi_rgn_get_display_attr(handle, &t, &p);
    if (!r)
        from_param(p, a.type, param);
    // show is printed only on success, because after an error *param may still be uninitialised
    // memory of the caller.
    return mi::trace(__func__, r, "handle=%u port=(%u,%u,%u,%u) show=%u", handle, port ? port->module : 0,
                     port ? port->dev : 0, port ? port->chn : 0, port ? port->port : 0,
                     !r && param ? param->show : 0);
}

extern "C" int MI_RGN_SetDisplayAttr(uint32_t handle, const mi_rgn_kit_port_t *port,
                                     const mi_rgn_kit_chn_param_t *param)
{
    mi_chn_port_t t{};
    int r = !port || !param ? ERR(MI_E_NULL) : target(*port, &t);
    mi_rgn_attr_t a{};
    if (!r)
        r = mi_rgn_get_attr(handle, &a);
    if (!r) {
        mi_rgn_chn_param_t p = to_param(*param, a.type, a.pixel_format);
        r = mi_rgn_set_display_attr(handle, &t, &p);
    }
    return mi::trace(__func__, r, "handle=%u port=(%u,%u,%u,%u) show=%u x=%u y=%u", handle,
                     port ? port->module : 0, port ? port->dev : 0, port ? port->chn : 0, port ? port->port : 0,
                     param ? param->show : 0, param ? param->x : 0, param ? param->y : 0);
}

extern "C" int MI_RGN_GetCanvasInfo(uint32_t handle, mi_rgn_kit_canvas_t *canvas)
{
    int r = ERR(MI_E_NULL);
    if (canvas) {
        mi_rgn_canvas_t c{};
        r = mi_rgn_get_canvas_info(handle, &c);
        // Cleared whatever the result, so after a failure the caller sees a null address and zero
        // sizes instead of old values.
        memset(canvas, 0, sizeof *canvas);
        if (!r)
            *canvas = {c.data, c.stride, c.width, c.height};
    }
    return mi::trace(__func__, r, "handle=%u stride=%u %ux%u", handle, canvas ? canvas->stride : 0,
                     canvas ? canvas->width : 0, canvas ? canvas->height : 0);
}

extern "C" int MI_RGN_UpdateCanvas(uint32_t handle)
{
    return mi::trace(__func__, mi_rgn_update_canvas(handle), "handle=%u", handle);
}

extern "C" int MI_VENC_GetChnAttr(uint32_t chn, mi_venc_kit_chn_attr_t *attr)
{
    // ERR would stamp the region module into the code; this call reports errors as the encoder's.
    int r = MI_ERR(MI_MOD_VENC, MI_E_NULL);
    if (attr) {
        mi_venc_chn_attr_t a{};
        r = mi_venc_get_chn_attr(chn, &a);
        // A failed query leaves the whole record zero, and a successful one leaves the reserved
        // bytes zero.
        memset(attr, 0, sizeof *attr);
        if (!r) {
            attr->type = a.type;
            attr->max_width = a.max_width;
            attr->max_height = a.max_height;
            attr->buf_size = a.buf_size;
            attr->profile = a.profile;
            attr->by_frame = a.by_frame;
            attr->width = a.width;
            attr->height = a.height;
        }
    }
    return mi::trace(__func__, r, "chn=%u type=%u %ux%u", chn, attr ? attr->type : 0, attr ? attr->width : 0,
                     attr ? attr->height : 0);
}
