// Layouts of the image messages the analytics read (see image_services.h).
#include "camera/image_services.h"

extern "C" int dn_switch_param_parse(const uint8_t *data, size_t len, DnSwitchParam *out)
{
    if (!data || !out || len != DN_SWITCH_PARAM_LEN)
        return -1;
    out->time_value = data[0];
    out->switching = data[1];
    return 0;
}

extern "C" int dn_switch_param_pack(const DnSwitchParam *p, uint8_t out[DN_SWITCH_PARAM_LEN])
{
    if (!p || !out)
        return -1;
    out[0] = p->time_value;
    out[1] = p->switching;
    out[2] = out[3] = 0;
    return 0;
}

extern "C" int lens_mask_reload_parse(const uint8_t *data, size_t len, uint32_t *on)
{
    if (!data || !on || len != COVER_LENS_MASK_RELOAD_LEN)
        return -1;
    *on = (uint32_t)data[0] | (uint32_t)data[1] << 8 | (uint32_t)data[2] << 16 | (uint32_t)data[3] << 24;
    return 0;
}

extern "C" void lens_mask_reload_pack(uint32_t on, uint8_t out[COVER_LENS_MASK_RELOAD_LEN])
{
    for (int i = 0; i < 4; i++)
        out[i] = (uint8_t)(on >> (8 * i));
}

extern "C" int image_ir_on(const LibImageHandle *h)
{
    return h && h->ops && h->ops->get_ir_status && h->ops->get_ir_status() == 1 ? 1 : 0;
}

extern "C" int image_wl_state(const LibImageHandle *h)
{
    if (!h || !h->ops || !h->ops->get_wl_status)
        return 0;
    int s = h->ops->get_wl_status();
    return s == 1 || s == 2 ? s : 0;   // 3: not switched yet
}
