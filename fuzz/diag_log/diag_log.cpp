// The diagnose log's readers of outside bytes: the block scan over a file
// image (the input repeated into blocks), the shared ring's line parser and
// the resume walk over the input as a ring, and the "log written" payload.
// The first byte picks the part.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "devmgmt/diag_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t *p = data + 1;
    size_t n = size - 1;
    switch (data[0] % 4) {
    case 0: {
        // The input as the heads of consecutive blocks.
        std::vector<uint8_t> img(((n + 63) / 64) * DIAG_BLOCK, ' ');
        for (size_t i = 0; i < n; i += 64)
            std::memcpy(img.data() + (i / 64) * DIAG_BLOCK, p + i, n - i < 64 ? n - i : 64);
        DiagScan s{};
        diag_scan_image(img.data(), img.size(), &s);
        diag_scan_image(p, n, &s);
        break;
    }
    case 1: {
        int level;
        long secs;
        const char *text;
        size_t tl;
        if (diag_ring_line_parse(reinterpret_cast<const char *>(p), n, &level, &secs, &text, &tl) == 0) {
            char out[DIAG_BLOCK];
            struct tm tm {};
            diag_format_ring_line(out, sizeof out, level, &tm, text, tl);
        }
        char out[DIAG_KLINE_MAX + 64];
        struct tm tm {};
        diag_format_kernel_line(out, sizeof out, &tm, reinterpret_cast<const char *>(p), n);
        break;
    }
    case 2: {
        if (n < 12)
            break;
        DiagRingMsg m{};
        diag_ring_msg_parse(p, 12, &m);
        std::vector<uint8_t> ring(DIAG_RING_SIZE, 0);
        std::memcpy(ring.data(), p + 12, n - 12 < ring.size() ? n - 12 : ring.size());
        DiagLastLine last{};
        last.have = 1;
        last.level = 4;
        last.secs = 100;
        std::strcpy(last.text, "[x");
        diag_ring_resume(ring.data(), ring.size(), &m, &last);
        break;
    }
    default: {
        DiagRingMsg m{};
        diag_ring_msg_parse(p, n, &m);
        break;
    }
    }
    return 0;
}
