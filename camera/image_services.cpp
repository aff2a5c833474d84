// Interim image-library stand-in (see image_services.h).
#include "camera/image_services.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "core/datastore/ds.h"

namespace {

// Serves lamp states from the data store through a handle of function pointers, and converts two
// small messages to and from bytes. The lock covers each status read, and callers work on their
// own copy.
pthread_mutex_t g_lib_lock = PTHREAD_MUTEX_INITIALIZER;

LightStatus read_status()
{
    // Starts zeroed, so a read that fills nothing reports both lamps as off.
    LightStatus ls{};
    pthread_mutex_lock(&g_lib_lock);
    ds_read(IMAGE_LIGHT_STATUS_PATH, &ls, sizeof ls);
    pthread_mutex_unlock(&g_lib_lock);
    return ls;
}

int ir_status() { return read_status().ir_status == 1 ? 1 : 0; }

int wl_status()
{
    uint32_t s = read_status().wl_status;
    // Values above 2 fall back to 0, off.
    return s <= 2 ? static_cast<int>(s) : 0;
}

} // namespace

extern "C" LibImageOps *libimage_create(void)
{
    // Zeroed memory leaves every operation not set below null.
    auto *h = static_cast<LibImageOps *>(calloc(1, sizeof(LibImageOps)));
    if (!h)
        return nullptr;
    h->ir_status = ir_status;
    h->wl_status = wl_status;
    return h;
}

extern "C" void libimage_destroy(LibImageOps *handle)
{
    free(handle);
}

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
    // Bytes 2 and 3 are sent as zero; the parser ignores them.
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
    // Lowest byte first on any host: 513 becomes 1, 2, 0, 0.
    for (int i = 0; i < 4; i++)
        out[i] = (uint8_t)(on >> (8 * i));
}
