// The chip-named region calls: each turns the kit's records into the
// region calls of mi_rgn.h and passes their result on. Every call is in the
// call log under its own name with the fields it was given.
#include <string.h>

#include "platform/mi/mi_internal.h"
#include "platform/mi/mi_rgn_api.h"

namespace {

#define ERR(reason) MI_ERR(MI_MOD_RGN, reason)

// 0, or ERR(MI_E_INVALID) for a module number other than the VPE and the scaler.
int target(const mi_rgn_kit_port_t &p, mi_chn_port_t *out)
{
    if (p.module != MI_RGN_PORT_VPE && p.module != MI_RGN_PORT_SCALER)
        return ERR(MI_E_INVALID);
    *out = {p.module == MI_RGN_PORT_VPE ? (uint32_t)MI_MOD_VPE : (uint32_t)MI_MOD_DIVP, p.dev, p.chn, p.port};
    return 0;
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

extern "C" int MI_RGN_AttachToChn(uint32_t handle, const mi_rgn_kit_port_t *port, const mi_rgn_kit_chn_param_t *param)
{
    mi_chn_port_t t{};
    int r = !port || !param ? ERR(MI_E_NULL) : target(*port, &t);
    if (!r) {
        mi_rgn_attr_t a{};
        r = mi_rgn_get_attr(handle, &a);
        mi_rgn_chn_param_t p{};
        p.show = param->show;
        p.layer = param->layer;
        if (!r && a.type == MI_RGN_TYPE_COVER) {
            p.cover_rect = {param->x, param->y, param->u.cover.width, param->u.cover.height};
            p.cover_color = param->u.cover.color;
        } else {
            p.x = param->x;
            p.y = param->y;
            p.fg_alpha = a.pixel_format == MI_RGN_FMT_ARGB1555 ? param->u.osd.alpha : 0;
        }
        if (!r)
            r = mi_rgn_attach_to_chn(handle, &t, &p);
    }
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
        mi_rgn_bitmap_t b{bitmap->pixel_format, bitmap->width, bitmap->height, bitmap->data};
        r = mi_rgn_set_bitmap(handle, &b);
    }
    return mi::trace(__func__, r, "handle=%u fmt=%u %ux%u", handle, bitmap ? bitmap->pixel_format : 0,
                     bitmap ? bitmap->width : 0, bitmap ? bitmap->height : 0);
}

extern "C" int MI_VENC_GetChnAttr(uint32_t chn, mi_venc_kit_chn_attr_t *attr)
{
    int r = MI_ERR(MI_MOD_VENC, MI_E_NULL);
    if (attr) {
        mi_venc_chn_attr_t a{};
        r = mi_venc_get_chn_attr(chn, &a);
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
