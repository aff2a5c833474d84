// The RTP packet record that the packetiser fills for every packet and the
// send path rewrites per session, the RTP header writer, and the writers of
// the RTCP packets the server sends (sender report, SDES).
//
// Everything is written big-endian, field by field, into ByteBufs; nothing
// here locks (the transmit thread owns every record).
#pragma once

#include <stdint.h>

#include "media/media/bytebuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTP_HEADER_LEN 12
#define RTP_MAX_CSRC 8
// Words of a header extension that still fit the inline header of an
// interleaved write.
#define RTP_MAX_EXT_WORDS 3
// Header lengths of a fragment: FU indicator and FU header (H.264), payload
// header and FU header (H.265).
#define RTP_H264_FU_HEADER_LEN 14
#define RTP_H265_FU_HEADER_LEN 15
// The largest packet the packetiser builds: 12 + 1424 = 14 + 1422 = 15 + 1421.
#define RTP_MAX_PACKET_LEN 1436
// Room of a packet's header buffer.
#define RTP_HEADER_BUF_LEN 1446

typedef struct RtpPacket {
    uint32_t extension;
    uint32_t marker;
    uint8_t payload_type;
    uint32_t ssrc;
    uint32_t csrc_count;
    uint32_t csrc[RTP_MAX_CSRC];
    uint16_t ext_profile;
    uint16_t ext_len;                       // in 32-bit words
    uint32_t ext_words[RTP_MAX_EXT_WORDS];
    // Fragmentation units: the packet carries FU bytes after the fixed
    // header; which ones follows from fu_indicator and payload_header.
    uint32_t fu;
    uint8_t fu_indicator;                   // H.264
    uint16_t payload_header;                // H.265
    uint8_t fu_header;
    uint32_t fu_start;
    uint32_t fu_end;
    uint32_t seq;                           // 16 bits used
    uint32_t timestamp;
    // Set once the packet went to a multicast group: one group send serves
    // every multicast session.
    uint32_t multicast_sent;
    uint8_t *header;                        // the written header
    uint32_t header_len;
    const uint8_t *payload;                 // into the stream buffer's unit
    uint32_t payload_len;
    ByteBuf header_buf;
    // A client that has not yet received anything may begin with this packet.
    uint32_t may_start;
} RtpPacket;

// Field setters; each returns 0 (rtp_set_payload_type 1), -1 for a null record.
int rtp_set_extension(RtpPacket *p, uint32_t on);
int rtp_set_marker(RtpPacket *p, uint32_t on);
int rtp_set_payload_type(RtpPacket *p, uint8_t pt);
int rtp_set_seq(RtpPacket *p, uint32_t seq);
int rtp_set_timestamp(RtpPacket *p, uint32_t ts);
int rtp_set_ssrc(RtpPacket *p, uint32_t ssrc);
int rtp_set_csrc_count(RtpPacket *p, uint32_t count);   // at most RTP_MAX_CSRC
int rtp_set_csrc(RtpPacket *p, uint32_t index, uint32_t value);
int rtp_set_fu(RtpPacket *p, uint32_t on);
int rtp_set_fu_flags(RtpPacket *p, uint32_t start, uint32_t end);
int rtp_set_fu_indicator(RtpPacket *p, uint8_t v);
int rtp_set_payload_header(RtpPacket *p, uint16_t v);
int rtp_set_fu_header(RtpPacket *p, uint8_t v);
// Length of the header last written, 0 before any.
uint32_t rtp_get_length(const RtpPacket *p);

// Writes the record's header into `buf` (reset first): version 2, the
// extension bit, the CSRC count, marker and payload type, sequence number,
// timestamp, SSRC, the CSRC words, the extension, then the fragment bytes:
// the FU indicator when it is non-zero and the payload header 0, or the two
// payload-header bytes when the FU indicator is 0 and the payload header
// non-zero, then the FU header. The record's header pointer and length and
// its payload are set. The header length, or -1 when it does not fit.
int rtp_write_header(ByteBuf *buf, const uint8_t *payload, uint32_t payload_len, RtpPacket *p);

// Sender information of a sender report and one report block.
typedef struct RtcpSenderInfo {
    uint32_t ssrc;
    uint32_t ntp_sec;
    uint32_t ntp_frac;
    uint32_t rtp_ts;
    uint32_t packets;
    uint32_t octets;
} RtcpSenderInfo;

typedef struct RtcpReportBlock {
    uint32_t ssrc;
    uint8_t fraction_lost;
    uint32_t cumulative_lost;   // 24 bits
    uint32_t highest_seq;
    uint32_t jitter;
    uint32_t lsr;
    uint32_t dlsr;
} RtcpReportBlock;

// SDES chunk of one item.
#define RTCP_SDES_TEXT_MAX 32
typedef struct RtcpSdesChunk {
    uint32_t ssrc;
    uint8_t type;               // 1 CNAME
    uint32_t len;
    char text[RTCP_SDES_TEXT_MAX];
} RtcpSdesChunk;

enum {
    RTCP_TYPE_NACK = 193,
    RTCP_TYPE_SR = 200,
    RTCP_TYPE_RR = 201,
    RTCP_TYPE_SDES = 202,
    RTCP_TYPE_BYE = 203,
    RTCP_TYPE_APP = 204,
    RTCP_TYPE_RTPFB = 205,
    RTCP_TYPE_PSFB = 206,
};

// Appends a sender report with `count` report blocks (at most 31) at the
// frame's position. 0, or -1 (nothing written) when it does not fit.
int rtcp_write_sr(const RtcpSenderInfo *info, uint32_t count, const RtcpReportBlock *blocks, ByteBuf *frame);
// Appends an SDES packet of the one chunk, padded to a multiple of 4. 0 / -1.
int rtcp_write_sdes(const RtcpSdesChunk *chunk, ByteBuf *frame);

#ifdef __cplusplus
}
#endif
