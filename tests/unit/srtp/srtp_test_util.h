// Packets and keys shared by the SRTP tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string &text);
std::string to_hex(const uint8_t *p, size_t n);

// An RTP packet: version 2, payload type 96, `csrcs` CSRC words and, with
// ext_words > 0, a header extension of that many words; the payload is
// `payload_len` bytes counting up from `fill`.
Bytes rtp_packet(uint16_t seq, uint32_t ssrc, uint32_t ts, size_t payload_len, uint8_t fill = 0, int csrcs = 0,
                 int ext_words = 0);
// A sender report (no blocks) followed by an SDES CNAME chunk, as the
// device sends them.
Bytes rtcp_compound(uint32_t ssrc, uint32_t packets);

// Two 30-byte master keys (key then salt), and their texts.
extern const uint8_t k_key_a[30];
extern const uint8_t k_key_b[30];
std::string key_text(const uint8_t key[30]);
