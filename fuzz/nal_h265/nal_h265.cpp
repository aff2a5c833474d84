// H.265 byte streams as they come from peers and files: start-code scans,
// NAL lists, access-unit boundaries, key-frame tests, parameter sets, and
// the frame-queue splitting of an access unit.
#include <stddef.h>
#include <stdint.h>

#include "media/media/frame_queue.h"
#include "media/media/nal_parse.h"

namespace {

void split_in_queue(const uint8_t *data, uint32_t n, uint32_t queue_size, int mode)
{
    FrameQueue q;
    if (framebuf_init(nullptr, queue_size, &q) < 0)
        return;
    if (framebuf_push(data, n, &q) == 0) {
        const uint8_t *nal;
        uint32_t len;
        frame_get_nal_type(&nal, &len, NAL_CODEC_H265, &q);
        frame_is_keyframe(framebuf_last_index(&q), n, NAL_CODEC_H265, &q);
        nal_split_access_unit(mode, n, NAL_CODEC_H265, &q);
        while (framebuf_count(&q)) {
            frame_get_nal_type(&nal, &len, NAL_CODEC_H265, &q);
            framebuf_pop(&q);
        }
    }
    framebuf_deinit(1, &q);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    uint32_t n = (uint32_t)size;

    hevc_first_nal_header(data, n);
    hevc_first_nal_type(data, n);
    uint32_t offs[NAL_LIST_MAX], lens[NAL_LIST_MAX];
    int types[NAL_LIST_MAX], count = 0;
    for (int all = 0; all < 2; all++) {
        if (hevc_split_nal_units(data, n, all, offs, lens, types, &count) < 0)
            continue;
        for (int i = 0; i < count; i++) {
            if (types[i] != 33)
                continue;
            HevcSpsInfo sps{};
            hevc_parse_sps_nal(data + offs[i], lens[i], &sps);
        }
    }
    for (uint32_t pos = 0; pos < n;) {
        int64_t au = nal_access_unit_length(data + pos, n - pos, NAL_CODEC_H265);
        if (au <= 0)
            break;
        pos += (uint32_t)au;
    }

    // The input itself as one NAL unit, header first.
    HevcSpsInfo sps{};
    hevc_parse_sps_nal(data, n, &sps);

    for (int mode = 0; mode < 3; mode++) {
        split_in_queue(data, n, 0, mode);
        split_in_queue(data, n, n + 1, mode);
    }
    return 0;
}
