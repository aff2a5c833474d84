// ADTS audio from peers (talk audio) split frame by frame in a frame queue.
#include <stddef.h>
#include <stdint.h>

#include <initializer_list>

#include "media/media/frame_queue.h"
#include "media/media/nal_parse.h"

// Each round pushes the whole input as one frame into a fresh queue, attaches its record, splits
// it, then pops records until none is left.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    // A 5-byte input is tried with queue sizes 0 and 6, the latter one byte more than the data.
    for (uint32_t queue_size : {0u, (uint32_t)size + 1}) {
        FrameQueue q;
        if (framebuf_init(nullptr, queue_size, &q) < 0)
            return 0;
        if (framebuf_push(data, (uint32_t)size, &q) == 0) {
            FrameRecord rec{.size = (uint32_t)size, .flags = 0, .time1 = 1000, .time2 = 1000, .value = 0};
            framebuf_set_last_info(&rec, &q);
            aac_adts_split((uint32_t)size, NAL_CODEC_AAC, &q);
            FrameRecord out;
            while (framebuf_get_head_info(&out, &q) == 0)
                framebuf_pop(&q);
        }
        framebuf_deinit(1, &q);
    }
    return 0;
}
