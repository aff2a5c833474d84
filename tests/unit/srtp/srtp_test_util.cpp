/*
 * Makes deterministic inputs for the SRTP tests: fixed keys, hex conversion in both directions,
 * and RTP and RTCP packets written byte by byte in network order. The builders keep no state
 * between calls, so equal arguments give equal bytes and a test can work out offsets in advance.
 */
#include "tests/unit/srtp/srtp_test_util.h"

#include <cstdio>

const uint8_t k_key_a[30] = {0xe1, 0xf9, 0x7a, 0x0d, 0x3e, 0x01, 0x8b, 0xe0, 0xd6, 0x4f, 0xa3, 0x2c, 0x06, 0xde, 0x41,
                             0x39, 0x0e, 0xc6, 0x75, 0xad, 0x49, 0x8a, 0xfe, 0xeb, 0xb6, 0x96, 0x0b, 0x3a, 0xab, 0xe6};
const uint8_t k_key_b[30] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe,
                             0x0f, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18};

Bytes hex(const std::string &text)
{
    Bytes out;
    // The bound i + 1 drops an odd last digit: "abc" gives the single byte 0xAB. A pair without a
    // hex digit makes std::stoi throw.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

std::string key_text(const uint8_t key[30])
{
    return to_hex(key, 30);
}

Bytes rtp_packet(uint16_t seq, uint32_t ssrc, uint32_t ts, size_t payload_len, uint8_t fill, int csrcs, int ext_words)
{
    Bytes p;
    // Version 2, the extension bit and the CSRC count share this byte: two CSRCs with an extension
    // give 0x92. The count has four bits, so csrcs must stay within 0 to 15 to agree with the
    // words written below.
    p.push_back(static_cast<uint8_t>(0x80 | (ext_words > 0 ? 0x10 : 0) | (csrcs & 0x0f)));
    p.push_back(96);
    p.push_back(static_cast<uint8_t>(seq >> 8));
    p.push_back(static_cast<uint8_t>(seq));
    for (int i = 3; i >= 0; i--)
        p.push_back(static_cast<uint8_t>(ts >> (8 * i)));
    for (int i = 3; i >= 0; i--)
        p.push_back(static_cast<uint8_t>(ssrc >> (8 * i)));
    for (int c = 0; c < csrcs; c++)
        for (int i = 0; i < 4; i++)
            p.push_back(static_cast<uint8_t>(0x40 + c));
    if (ext_words > 0) {
        p.insert(p.end(), {0xbe, 0xde, 0, static_cast<uint8_t>(ext_words)});
        for (int w = 0; w < ext_words * 4; w++)
            p.push_back(static_cast<uint8_t>(0x70 + w));
    }
    for (size_t i = 0; i < payload_len; i++)
        p.push_back(static_cast<uint8_t>(fill + i));
    return p;
}

Bytes rtcp_compound(uint32_t ssrc, uint32_t packets)
{
    // An RTCP length is the number of 32-bit words minus one: this report has 28 bytes, so 7 - 1 =
    // 6.
    Bytes p = {0x80, 200, 0, 6};
    auto be32 = [&p](uint32_t v) {
        for (int i = 3; i >= 0; i--)
            p.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    be32(ssrc);
    be32(0xe5f1a2b3);   // NTP seconds
    be32(0x12345678);   // NTP fraction
    be32(90000);        // RTP timestamp
    be32(packets);
    be32(packets * 1000);
    // SDES: one chunk, CNAME "QEL", end of items, padded to a word.
    p.insert(p.end(), {0x81, 202, 0, 3});
    be32(ssrc);
    p.insert(p.end(), {1, 3, 'Q', 'E', 'L', 0, 0, 0});
    return p;
}
