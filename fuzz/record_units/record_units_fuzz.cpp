// The recording glue's walk of a GOP block's units (24-byte headers,
// payloads padded to 4 bytes): every unit it hands out lies inside the
// block, and a cut header or a length past the block ends the walk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "storage/record/mp4_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 24))
        return 0;
    // A buffer of exactly the block's size, so a read past it is caught.
    uint8_t *blk = static_cast<uint8_t *>(malloc(size ? size : 1));
    if (!blk)
        return 0;
    if (size)
        memcpy(blk, data, size);
    Mp4StorageBlock b = {blk, (uint32_t)size};
    uint32_t off = 0, steps = 0;
    for (;;) {
        Mp4StorageUnit u;
        uint32_t before = off;
        int r = mp4_storage_next_unit(&b, &off, &u);
        if (r != 1) {
            // Refused or done: the offset stays.
            if (off != before || (r == 0 && before < size))
                __builtin_trap();
            break;
        }
        if (u.header != blk + before || u.payload != u.header + 24 ||
            (size_t)(u.payload - blk) + u.length > size || off <= before || off > size)
            __builtin_trap();
        // Touch the whole payload.
        volatile uint8_t sum = 0;
        for (uint32_t i = 0; i < u.length; i++)
            sum = (uint8_t)(sum + u.payload[i]);
        (void)sum;
        if (++steps > size / 24 + 1)
            __builtin_trap();
    }
    free(blk);
    return 0;
}
