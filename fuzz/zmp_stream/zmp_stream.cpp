// The byte stream of a factory station's session: association, packet
// headers, checksums, application headers and TLV records, on through
// MacTool, the wireless tool and the script tool.
//
// Byte 0: bit 7 clear - the rest is the stream as read, in reads of
// (byte 0 & 0x7f) bytes (0: one read). Bit 7 set - the rest is a list of
// {u16 length, payload} records that the harness sends associated, each as
// a DATA packet with a right checksum and a right authenticator, so the
// applications' own parsing is reached.
#include <cstdint>
#include <vector>

#include "fuzz/zmp_stream/zmp_fuzz.h"
#include "platform/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (zmp_fuzz::setup("/tmp/orva-fuzz-zmp-XXXXXX"), true);
    (void)ready;
    if (size < 1)
        return 0;
    if (!(data[0] & 0x80)) {
        zmp_fuzz_feed(data + 1, size - 1, data[0] & 0x7f, zmp_fuzz::sink);
        return 0;
    }
    std::vector<uint8_t> stream = {1, 0, 1, 0, 1, 0, 2, 0};
    size_t off = 1;
    uint32_t seq = 1;
    while (off + 2 <= size) {
        size_t n = get_be16(data + off);
        off += 2;
        if (n > size - off)
            n = size - off;
        if (n > ZMP_BUF_SIZE - ZMP_HDR_LEN)
            n = ZMP_BUF_SIZE - ZMP_HDR_LEN;
        std::vector<uint8_t> payload(data + off, data + off + n);
        off += n;
        zmp_fuzz::sign(payload.data(), payload.size());
        uint8_t hdr[16] = {1, 0, ZMP_TYPE_DATA, 0};
        put_be16(hdr + 4, static_cast<uint16_t>(n));
        put_be32(hdr + 8, seq++);
        std::vector<uint8_t> pkt(hdr, hdr + 16);
        pkt.insert(pkt.end(), payload.begin(), payload.end());
        put_be32(pkt.data() + 12, zmp_checksum(pkt.data(), pkt.size()));
        stream.insert(stream.end(), pkt.begin(), pkt.end());
    }
    zmp_fuzz_feed(stream.data(), stream.size(), 0, zmp_fuzz::sink);
    inet_run_once(0);
    return 0;
}
