// The fuzz body both NAL targets share: start-code scans, NAL lists,
// access-unit boundaries, key-frame tests, parameter sets, and the
// frame-queue splitting of an access unit. Each target names its codec.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "media/media/frame_queue.h"
#include "media/media/nal_parse.h"

struct NalFuzzCodec {
    int codec;     // NAL_CODEC_H264 or NAL_CODEC_H265
    int sps_type;  // NAL type of a sequence parameter set
    void (*first_nal)(const uint8_t *data, uint32_t n);  // the first-header probes
    int (*split_nal_units)(const uint8_t *buf, uint32_t length, int all, uint32_t *offsets,
                           uint32_t *lengths, int *types, int *count);
    void (*parse_sps)(const uint8_t *nal, uint32_t length);
};

namespace nal_fuzz {

inline void split_in_queue(const NalFuzzCodec &c, const uint8_t *data, uint32_t n,
                           uint32_t queue_size, int mode)
{
    FrameQueue q;
    if (framebuf_init(nullptr, queue_size, &q) < 0)
        return;
    if (framebuf_push(data, n, &q) == 0) {
        const uint8_t *nal;
        uint32_t len;
        frame_get_nal_type(&nal, &len, c.codec, &q);
        frame_is_keyframe(framebuf_last_index(&q), n, c.codec, &q);
        nal_split_access_unit(mode, n, c.codec, &q);
        while (framebuf_count(&q)) {
            frame_get_nal_type(&nal, &len, c.codec, &q);
            framebuf_pop(&q);
        }
    }
    framebuf_deinit(1, &q);
}

inline int run(const NalFuzzCodec &c, const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    uint32_t n = (uint32_t)size;

    c.first_nal(data, n);
    uint32_t offs[NAL_LIST_MAX], lens[NAL_LIST_MAX];
    int types[NAL_LIST_MAX], count = 0;
    for (int all = 0; all < 2; all++) {
        if (c.split_nal_units(data, n, all, offs, lens, types, &count) < 0)
            continue;
        for (int i = 0; i < count; i++) {
            if (types[i] != c.sps_type)
                continue;
            c.parse_sps(data + offs[i], lens[i]);
        }
    }
    for (uint32_t pos = 0; pos < n;) {
        int64_t au = nal_access_unit_length(data + pos, n - pos, c.codec);
        if (au <= 0)
            break;
        pos += (uint32_t)au;
    }

    // The input itself as one NAL unit, header first.
    c.parse_sps(data, n);

    for (int mode = 0; mode < 3; mode++) {
        split_in_queue(c, data, n, 0, mode);
        split_in_queue(c, data, n, n + 1, mode);
    }
    return 0;
}

}  // namespace nal_fuzz
