// A ZDP datagram as the listener receives it (at most 4095 bytes, then a
// terminator): header checks and both checksums, the extension block, the
// JSON text. The first byte picks the device's state (the extension-ignore
// flag and the last octet of its address); the rest is the datagram. Inputs
// whose checksum field reads 0 get the right CRC or sum put in, so the
// later stages are reached.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "devmgmt/zdp_proto.h"
#include "devmgmt/zdpd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t sel = data[0];
    std::vector<uint8_t> pkt(data + 1, data + size);
    if (pkt.size() > ZDP_PKT_MAX - 1)
        pkt.resize(ZDP_PKT_MAX - 1);
    if (pkt.size() >= ZDP_HDR_LEN && !pkt[12] && !pkt[13] && !pkt[14] && !pkt[15]) {
        ZdpHeader h{};
        zdp_header_read(pkt.data(), pkt.size(), &h);
        size_t n = ZDP_HDR_LEN + h.length <= pkt.size() ? ZDP_HDR_LEN + h.length : pkt.size();
        uint32_t c = zdp_checksum(pkt.data(), n, h.version);
        for (int i = 0; i < 4; i++)
            pkt[12 + i] = static_cast<uint8_t>(c >> (24 - 8 * i));
    }
    size_t n = pkt.size();
    pkt.push_back(0);
    ZdpHeader h{};
    if (zdp_check_request(pkt.data(), n, &h) == ZDP_CHECK_OK) {
        const char *text = reinterpret_cast<const char *>(pkt.data() + ZDP_HDR_LEN);
        size_t tl = strnlen(text, n - ZDP_HDR_LEN);
        if (ZDP_HDR_LEN + tl + 1 < n) {
            ZdpDevice dev{};
            dev.ip = 0x0A4D0000u | sel;
            dev.ignore_ext = sel & 1;
            std::memcpy(dev.mac, "\x02\x4F\x52\x56\x41\x01", 6);
            uint32_t delay = 200;
            zdp_eval_extension(pkt.data() + ZDP_HDR_LEN + tl + 1, n - ZDP_HDR_LEN - tl - 1, &dev, &delay);
        }
        uint8_t out[ZDP_PKT_MAX];
        zdp_reply_header(&h, reinterpret_cast<const uint8_t *>(text), tl <= ZDP_TEXT_MAX ? tl : ZDP_TEXT_MAX, out,
                         sizeof out);
    }
    // The whole handler, on a buffer of exactly the datagram's bytes (no
    // terminator after them): without a store the reply is never built, so
    // nothing is sent on the closed socket.
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(0xC0A8BF05);
    std::vector<uint8_t> exact(pkt.begin(), pkt.begin() + static_cast<long>(n));
    zdpd_handle_datagram(-1, exact.data(), exact.size(), &peer, sizeof peer);
    uint32_t ip = 0;
    zdp_choose_ip(sel & 1, sel & 2 ? 0xC0A8BF05 : 0x0A4D0001, sel & 4, sel & 8, sel >> 4, 0x0A4D0002, &ip);
    return 0;
}
