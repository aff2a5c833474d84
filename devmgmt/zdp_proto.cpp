// The ZDP datagram: header checks, checksums, the extension filters and the
// reply header. Every read is bounded by the received length.
#include "devmgmt/zdp_proto.h"

#include <zlib.h>

#include <cstring>

#include "devmgmt/zdpd_log.h"
#include "platform/bytes.h"

// Checks incoming ZDP datagrams, decides from their extension whether and when to answer, and
// builds the reply. A request goes through zdp_check_request, which parses the header and verifies
// lengths and checksum; zdp_eval_extension then runs the list entries through the filters, and
// zdp_reply_header writes the answer with the same version and serial. The functions keep no state
// between calls. Both directions share zdp_checksum, where this constant stands in for the
// checksum field so that the field's own content does not affect the sum.
const uint32_t zdp_checksum_constant = 0x5A445032u;   // "ZDP2"

namespace {

// What a single list entry asks for: nothing, an immediate answer or no answer. zdp_eval_extension
// combines these over the whole list.
enum { kFilterNone = 0, kFilterNow = 1, kFilterSuppress = 2 };

int filter_mac(const uint8_t *v, size_t len, const ZdpDevice *dev)
{
    // An empty list or one with a partial address is ignored as a whole, so the loop reads full
    // 6-byte entries only.
    if (len == 0 || len % 6 != 0) {
        ZDPD_LOG(2, "[ZDPD]list_len: %d / recv_list is error", static_cast<int>(len));
        return kFilterNone;
    }
    for (size_t i = 0; i < len; i += 6)
        if (std::memcmp(v + i, dev->mac, 6) == 0)
            return kFilterNow;
    return kFilterNone;
}

int filter_ip_list(const uint8_t *v, size_t len, const ZdpDevice *dev)
{
    if (len == 0 || len % 4 != 0) {
        ZDPD_LOG(2, "[ZDPD]list_len: %d / recv_list is error", static_cast<int>(len));
        return kFilterNone;
    }
    for (size_t i = 0; i < len; i += 4)
        if (get_be32(v + i) == dev->ip)
            return kFilterSuppress;
    return kFilterNone;
}

// Type 3 (16-bit offsets) and type 4 (8-bit offsets) from a base address.
int filter_offsets(const uint8_t *v, size_t len, const ZdpDevice *dev, int width)
{
    // Four bytes hold the base; with 16-bit offsets the remainder must be even. A list of exactly
    // 4 bytes is valid and tests the base alone.
    if (len < 4 || (width == 2 && len % 2 != 0)) {
        ZDPD_LOG(2, "[ZDPD]list_len: %d is error", static_cast<int>(len));
        return kFilterNone;
    }
    uint32_t base = get_be32(v);
    if (base == dev->ip)
        return kFilterSuppress;
    for (size_t i = 4; i + static_cast<size_t>(width) <= len; i += static_cast<size_t>(width)) {
        uint32_t off = width == 2 ? get_be16(v + i) : v[i];
        if (base + off == dev->ip)
            return kFilterSuppress;
    }
    return kFilterNone;
}

int filter_bitmap(const uint8_t *v, size_t len, const ZdpDevice *dev)
{
    if (!v || len != 32) {
        ZDPD_LOG(2, "[ZDPD]recv_list is NULL or list_len(%d) is error", static_cast<int>(len));
        return kFilterNone;
    }
    // The last octet of the device's address picks one bit, highest bit first. Octet 10 reads byte
    // 1 with mask 0x80 >> 2, which is 0x20. The 32 bytes cover all 256 octets.
    unsigned octet = dev->ip & 0xff;
    return (v[octet / 8] & (0x80u >> (octet % 8))) ? kFilterSuppress : kFilterNone;
}

} // namespace

int zdp_header_read(const uint8_t *buf, size_t n, ZdpHeader *out)
{
    if (!buf || !out || n < ZDP_HDR_LEN)
        return -1;
    out->version = buf[0];
    out->reserved = buf[1];
    out->opcode = get_be16(buf + 2);
    out->length = get_be16(buf + 4);
    out->flags = buf[6];
    out->flag2 = buf[7];
    out->serial = get_be32(buf + 8);
    out->checksum = get_be32(buf + 12);
    return 0;
}

void zdp_header_write(const ZdpHeader *h, uint8_t out[ZDP_HDR_LEN])
{
    out[0] = h->version;
    out[1] = h->reserved;
    put_be16(out + 2, h->opcode);
    put_be16(out + 4, h->length);
    out[6] = h->flags;
    out[7] = h->flag2;
    put_be32(out + 8, h->serial);
    put_be32(out + 12, h->checksum);
}

// Works on a copy of the header, so the packet is not changed. Version 1 adds big-endian words
// modulo 2^32 and version 2 takes a CRC-32; another version or a short packet gives 0.
uint32_t zdp_checksum(const uint8_t *pkt, size_t n, uint8_t version)
{
    if (!pkt || n < ZDP_HDR_LEN)
        return 0;
    uint8_t head[ZDP_HDR_LEN];
    std::memcpy(head, pkt, ZDP_HDR_LEN);
    put_be32(head + 12, zdp_checksum_constant);
    if (version == 1) {
        uint32_t sum = 0;
        // Words below ZDP_HDR_LEN come from the patched copy, the others from the packet. A rest
        // shorter than 4 bytes is not added: with n = 18, four words are summed.
        for (size_t i = 0; i + 4 <= n; i += 4)
            sum += get_be32(i < ZDP_HDR_LEN ? head + i : pkt + i);
        return sum;
    }
    if (version == 2) {
        uLong crc = crc32(0L, Z_NULL, 0);
        crc = crc32(crc, head, ZDP_HDR_LEN);
        if (n > ZDP_HDR_LEN)
            crc = crc32(crc, pkt + ZDP_HDR_LEN, static_cast<uInt>(n - ZDP_HDR_LEN));
        return static_cast<uint32_t>(crc);
    }
    return 0;
}

int zdp_check_request(const uint8_t *pkt, size_t n, ZdpHeader *out)
{
    ZdpHeader h{};
    if (zdp_header_read(pkt, n, &h) != 0) {
        ZDPD_LOG(2, "[ZDPD]recvbuf length = %d, less than hdr's %d", static_cast<int>(n), ZDP_HDR_LEN);
        return ZDP_CHECK_SHORT;
    }
    // Filled before the remaining checks, so the caller has the header for each outcome except
    // ZDP_CHECK_SHORT.
    if (out)
        *out = h;
    if (ZDP_HDR_LEN + static_cast<size_t>(h.length) > ZDP_PKT_MAX) {
        ZDPD_LOG(2, "[ZDPD]zdp pkt is too big");
        return ZDP_CHECK_TOO_BIG;
    }
    // The sum covers what the header announces: a shorter datagram would
    // have it taken over bytes that were never received.
    if (ZDP_HDR_LEN + static_cast<size_t>(h.length) > n) {
        ZDPD_LOG(2, "[ZDPD]recv length: %d, but pkt length: %d", static_cast<int>(n),
                 ZDP_HDR_LEN + static_cast<int>(h.length));
        return ZDP_CHECK_TRUNCATED;
    }
    // Version 4 fails here because its low two bits are zero, while 3 or 5 gets past and ends in
    // ZDP_CHECK_SILENT without a log line.
    if ((h.version & 0x03) == 0) {
        ZDPD_LOG(2, "[ZDPD]%s version=%x", "ZDP", h.version);
        return ZDP_CHECK_VERSION;
    }
    if (h.reserved != 0) {
        ZDPD_LOG(2, "[ZDPD]%s error reserved=%x", "ZDP", h.reserved);
        return ZDP_CHECK_RESERVED;
    }
    if (h.version != 1 && h.version != 2)
        return ZDP_CHECK_SILENT;
    uint32_t want = zdp_checksum(pkt, ZDP_HDR_LEN + h.length, h.version);
    if (want != h.checksum) {
        ZDPD_LOG(2, "[ZDPD]%s error checksum=%x, should be %x", "ZDP", h.checksum, want);
        return ZDP_CHECK_CHECKSUM;
    }
    // Bit 0 marks a request. zdp_reply_header clears it, so a reply that comes back in is refused
    // here.
    if (!(h.flags & 0x01)) {
        ZDPD_LOG(2, "[ZDPD]%s flag %d error.", "ZDP", h.flags);
        return ZDP_CHECK_FLAG;
    }
    return ZDP_CHECK_OK;
}

uint32_t zdp_delay_of_byte(uint8_t b)
{
    // The byte counts steps of 100 ms: 5 gives 500 and 50 gives 5000, while 0 or 51 falls back to
    // the default.
    return (b >= 1 && b <= 50) ? b * 100u : static_cast<uint32_t>(ZDP_DEFAULT_DELAY_MS);
}

// A missing or malformed extension does not silence the device; it gets the delayed answer.
// max_delay_ms is written only after the header checks pass, so until then the caller's value
// stands.
int zdp_eval_extension(const uint8_t *ext, size_t n, const ZdpDevice *dev, uint32_t *max_delay_ms)
{
    if (!ext || !dev || n < ZDP_EXT_HDR_LEN) {
        ZDPD_LOG(2, "[ZDPD]data_len: %d is error.", static_cast<int>(n));
        return ZDP_ANSWER_DELAY;
    }
    if (dev->ignore_ext) {
        ZDPD_LOG(1, "[ZDPD]device ip is change.");
        return ZDP_ANSWER_DELAY;
    }
    size_t list_len = get_be16(ext + 10);
    if (ZDP_EXT_HDR_LEN + list_len > n) {
        ZDPD_LOG(2, "[ZDPD]recv length: %d, but truely length: %d", static_cast<int>(n),
                 static_cast<int>(ZDP_EXT_HDR_LEN + list_len));
        return ZDP_ANSWER_DELAY;
    }
    if (ext[3] != 1) {
        ZDPD_LOG(2, "[ZDPD]version(%d) is error.", ext[3]);
        return ZDP_ANSWER_DELAY;
    }
    if (ext[1] != 0x07 || ext[2] != 0xE7) {
        ZDPD_LOG(2, "[ZDPD]magic error(magic1:%02x magic2:%02x).", ext[1], ext[2]);
        return ZDP_ANSWER_DELAY;
    }
    if (max_delay_ms)
        *max_delay_ms = zdp_delay_of_byte(ext[6]);
    if (ext[7] & 0x80)
        ZDPD_LOG(1, "[ZDPD]zdp is unicast.");
    bool now = false, suppress = false;
    if (ext[7] & 0x40) {
        ZDPD_LOG(1, "[ZDPD]no delay answer.");
        now = true;
    }
    const uint8_t *p = ext + ZDP_EXT_HDR_LEN;
    size_t left = list_len;
    while (left > 0) {
        uint8_t type = p[0];
        size_t len = left >= 3 ? get_be16(p + 1) : 0;
        // An entry is one type byte, two length bytes and the value. A bad one ends the evaluation
        // with a delayed answer, even if an earlier entry matched. Types 6 to 24 are accepted and
        // skipped.
        if (type < 1 || type > 24 || left < 3 || len > left - 3) {
            ZDPD_LOG(2, "[ZDPD]type(%d) of len: %d is error", type, static_cast<int>(len));
            return ZDP_ANSWER_DELAY;
        }
        ZDPD_LOG(1, "[ZDPD]list_type: %d. list_len: %d", type, static_cast<int>(len));
        const uint8_t *v = p + 3;
        int r = kFilterNone;
        switch (type) {
        case 1: r = filter_mac(v, len, dev); break;
        case 2: r = filter_ip_list(v, len, dev); break;
        case 3: r = filter_offsets(v, len, dev, 2); break;
        case 4: r = filter_offsets(v, len, dev, 1); break;
        case 5: r = filter_bitmap(v, len, dev); break;
        default: break;
        }
        if (r == kFilterNow)
            now = true;
        else if (r == kFilterSuppress)
            suppress = true;
        p += 3 + len;
        left -= 3 + len;
    }
    // Suppression outranks an immediate answer: a device whose MAC is listed stays quiet if its
    // address also appears in an address list.
    if (suppress)
        return ZDP_ANSWER_NONE;
    return now ? ZDP_ANSWER_NOW : ZDP_ANSWER_DELAY;
}

int zdp_reply_header(const ZdpHeader *req, const uint8_t *text, size_t text_len, uint8_t *out, size_t out_size)
{
    if (!req || !out || text_len > ZDP_TEXT_MAX || out_size < ZDP_HDR_LEN + text_len)
        return -1;
    // The text may already sit behind the header in out, and then nothing is moved. memmove allows
    // a source that overlaps the target.
    if (text && text != out + ZDP_HDR_LEN)
        std::memmove(out + ZDP_HDR_LEN, text, text_len);
    ZdpHeader h{};
    h.version = req->version;
    h.opcode = req->opcode;
    h.length = static_cast<uint16_t>(text_len);
    // Clears bits 0, 1 and 4 of the request flags, then sets bits 1 and 5: 0x41 becomes 0x62.
    h.flags = static_cast<uint8_t>((req->flags & 0xEC) | 0x22);
    h.flag2 = 1;
    h.serial = req->serial;
    zdp_header_write(&h, out);
    // Computed after header and text are in place, as it covers both, then patched into its field.
    h.checksum = zdp_checksum(out, ZDP_HDR_LEN + text_len, h.version);
    put_be32(out + 12, h.checksum);
    return 0;
}

int zdp_choose_ip(int softap_running, uint32_t peer_ip, int ether_up, int wlan_up, int link_status,
                  uint32_t wan_ip, uint32_t *out)
{
    if (!out)
        return -1;
    bool link = ether_up || wlan_up;
    // The soft AP address is given only to a peer in that network's /24 and only with no uplink.
    // With a link up, the WAN address is used even for such a peer, provided link_status is 1.
    if (softap_running && (peer_ip & 0xffffff00u) == ZDP_SOFTAP_NET && !link) {
        *out = ZDP_SOFTAP_IP;
        return 0;
    }
    if (!link || link_status != 1) {
        ZDPD_LOG(2, "[ZDPD]******* connect[%d] but DHCP is LINK_UP[%d]", link ? 1 : 0, link_status);
        return -1;
    }
    *out = wan_ip;
    return 0;
}
