// Walks a buffer of TLV records as a discovery or factory-tool peer could
// send it: every getter runs on every record with a small output, and each
// record that reads back is written again and must give the same bytes.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "core/tlv/tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte picks the output capacity, so short outputs are tried.
    if (size < 1)
        return 0;
    size_t cap = data[0];
    data++;
    size--;
    std::vector<uint8_t> out(cap ? cap : 1);
    std::vector<uint8_t> again(tlv_size(0xFFFF));

    size_t off = 0;
    while (off < size) {
        const uint8_t *rec = data + off;
        size_t left = size - off;
        int type = tlv_get_type(rec, left);
        int len = tlv_get_len(rec, left);
        uint32_t v;
        tlv_get_u32(rec, left, &v);
        int got = tlv_get_value(rec, left, out.data(), cap);
        if (len >= 0 && (size_t)len <= cap && got != 0)
            __builtin_trap();   // a record that fits must be read
        if (got == 0 && ((size_t)len > cap || type < 0))
            __builtin_trap();
        int step = tlv_next(rec, left);
        if (step < 0)
            break;
        if (step == 0 || (size_t)step > left)
            __builtin_trap();
        if (got == 0) {
            int n = tlv_put(again.data(), (uint16_t)type, (uint16_t)len, out.data());
            if (n != (int)tlv_size((size_t)len) || memcmp(again.data(), rec, 4 + (size_t)len) != 0)
                __builtin_trap();
        }
        off += (size_t)step;
    }
    return 0;
}
