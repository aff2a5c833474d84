// What an RTSP client sends on its connection: interleaved frames and
// requests, taken apart the way a session does on every pass (blank lines
// skipped, frames consumed, each request parsed to its end or refused), over
// a copy of exactly the input's length so that any read beyond it is caught.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "streaming/rtsp_server/rtsp_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    uint8_t *copy = static_cast<uint8_t *>(malloc(size ? size : 1));
    if (!copy)
        return 0;
    memcpy(copy, data, size);
    uint32_t pos = 0, len = (uint32_t)size;
    while (pos < len) {
        pos += rtsp_skip_blank_lines(copy + pos, len - pos);
        if (pos >= len)
            break;
        if (copy[pos] == '$') {
            uint8_t ch = 0;
            uint32_t off = 0, n = 0;
            uint32_t frame = rtsp_parse_interleaved(copy + pos, len - pos, &ch, &off, &n);
            if (frame == 0)
                break;
            if (off + n > len - pos)
                abort();
            pos += frame;
            continue;
        }
        RtspRequest req;
        int r = rtsp_parse_request(copy + pos, len - pos, &req);
        if (r == RTSP_PARSE_NEED_MORE)
            break;
        uint32_t used = r == RTSP_PARSE_INVALID ? req.length : (uint32_t)r;
        if (used == 0 || used > len - pos)
            abort();
        if (req.auth_len < 0 || req.auth_len > RTSP_AUTH_TEXT_MAX || strlen(req.session) > RTSP_SESSION_TEXT_MAX)
            abort();
        (void)rtsp_method_name(req.method);
        pos += used;
    }
    free(copy);
    return 0;
}
