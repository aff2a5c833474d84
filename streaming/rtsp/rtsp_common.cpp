/*
 * Reads the manufacturer text from the device information section, cut to the field's 64
 * characters and to the caller's buffer.
 */
#include "streaming/rtsp/rtsp_common.h"

#include <string.h>

#include "core/datastore/ds.h"

extern "C" int rtsp_read_manufacturer(char *out, size_t size)
{
    if (!out || size == 0)
        return -1;
    out[0] = '\0';
    unsigned char info[RTSP_DEVICE_INFO_SIZE];
    // After a short read the rest stays zero, which ends the text.
    memset(info, 0, sizeof info);
    if (ds_read(RTSP_DEVICE_INFO_PATH, info, sizeof info) <= 0)
        return -1;
    const char *text = reinterpret_cast<const char *>(info + RTSP_MANUFACTURER_OFFSET);
    size_t n = strnlen(text, RTSP_MANUFACTURER_MAX);
    if (n > size - 1)
        n = size - 1;
    memcpy(out, text, n);
    out[n] = '\0';
    return 0;
}
