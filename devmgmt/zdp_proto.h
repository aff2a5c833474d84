// The ZDP discovery datagram: its 16-byte header, both checksums, the
// extension block with its answer filters, and the reply header. Pure
// functions over byte spans, shared by the listener and the fuzz target.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZDP_PORT = 20002,
    ZDP_HDR_LEN = 16,
    ZDP_PKT_MAX = 4096,         // header + payload, either direction
    ZDP_TEXT_MAX = 4080,        // reply text after the header
    ZDP_DEFAULT_DELAY_MS = 200,
    ZDP_EXT_HDR_LEN = 12,
};

// The fixed word that stands in the checksum field while the sum is taken
// (product data: docs/product-data.md, zdp_checksum_constant).
extern const uint32_t zdp_checksum_constant;

typedef struct ZdpHeader {
    uint8_t version;
    uint8_t reserved;
    uint16_t opcode;
    uint16_t length;    // payload bytes after the header
    uint8_t flags;
    uint8_t flag2;      // 0 in requests, 1 in replies
    uint32_t serial;
    uint32_t checksum;
} ZdpHeader;

// Reads the header fields (big-endian). -1 when fewer than 16 bytes.
int zdp_header_read(const uint8_t *buf, size_t n, ZdpHeader *out);
// Writes the header (checksum field as given).
void zdp_header_write(const ZdpHeader *h, uint8_t out[ZDP_HDR_LEN]);

// The checksum of `n` bytes starting with a header, the checksum field taken
// as the fixed constant: version 1 the sum of the whole big-endian words,
// version 2 the CRC-32 (zlib's). Other versions: 0.
uint32_t zdp_checksum(const uint8_t *pkt, size_t n, uint8_t version);

// Outcome of the header checks of a received request of `n` bytes.
enum ZdpCheck {
    ZDP_CHECK_OK = 0,
    ZDP_CHECK_SHORT,       // fewer than 16 bytes
    ZDP_CHECK_TOO_BIG,     // 16 + length above 4096
    ZDP_CHECK_TRUNCATED,   // fewer bytes received than the header announces
    ZDP_CHECK_VERSION,     // the low two bits of the version are 0
    ZDP_CHECK_RESERVED,
    ZDP_CHECK_CHECKSUM,
    ZDP_CHECK_SILENT,      // a version other than 1 and 2: dropped unlogged
    ZDP_CHECK_FLAG,        // request bit 0 not set
};
// Checks the header of a request (logging each failure as the listener
// does). `out` receives the header when it could be read.
int zdp_check_request(const uint8_t *pkt, size_t n, ZdpHeader *out);

// How a request is answered.
enum ZdpMode { ZDP_ANSWER_DELAY = 0, ZDP_ANSWER_NOW = 1, ZDP_ANSWER_NONE = 2 };

typedef struct ZdpDevice {
    uint32_t ip;          // host order
    uint8_t mac[6];
    int ignore_ext;       // 1 in the 60 s after an address change
} ZdpDevice;

// Evaluates the extension block (the bytes after the JSON text's zero).
// `*max_delay_ms` keeps its value unless a valid block sets it.
int zdp_eval_extension(const uint8_t *ext, size_t n, const ZdpDevice *dev, uint32_t *max_delay_ms);

// The answer delay of the block's delay byte: 100 ms units for 1..50, else
// the 200 ms default.
uint32_t zdp_delay_of_byte(uint8_t b);

// Fills `out` with the reply header for a reply text of `text_len` bytes
// that already stands at out + 16, checksum included. -1 when too long.
int zdp_reply_header(const ZdpHeader *req, const uint8_t *text, size_t text_len, uint8_t *out, size_t out_size);

// The "ip" value of a reply: 0 with *out set, or -1 when the device has no
// usable address. A running soft-AP interface answers a peer of its network
// with the soft-AP address while no link is up.
enum { ZDP_SOFTAP_IP = 0xC0A8BF01u, ZDP_SOFTAP_NET = 0xC0A8BF00u };   // 192.168.191.1, 192.168.191.0/24
int zdp_choose_ip(int softap_running, uint32_t peer_ip, int ether_up, int wlan_up, int link_status,
                  uint32_t wan_ip, uint32_t *out);

#ifdef __cplusplus
}
#endif
