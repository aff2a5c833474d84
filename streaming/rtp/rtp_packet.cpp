/*
 * Fills RtpPacket records and serialises them, and builds two RTCP packets. The setters store and
 * mask fields in the record and write no bytes; rtp_write_header later reads the whole record and
 * lays the header out in one pass, so every field must be set before it runs. The RTCP writers
 * bypass the record: each assembles its packet in a local array and appends it to the frame in one
 * put, after checking the room.
 */
#include "streaming/rtp/rtp_packet.h"

#include <string.h>

namespace {

bool put_all(ByteBuf *b, const uint8_t *bytes, uint32_t n)
{
    return bytebuf_put_bytes(bytes, n, b) == 0;
}

}  // namespace

extern "C" {

int rtp_set_extension(RtpPacket *p, uint32_t on)
{
    if (!p)
        return -1;
    p->extension = on ? 1 : 0;
    return 0;
}

int rtp_set_marker(RtpPacket *p, uint32_t on)
{
    if (!p)
        return -1;
    p->marker = on ? 1 : 0;
    return 0;
}

int rtp_set_payload_type(RtpPacket *p, uint8_t pt)
{
    if (!p)
        return -1;
    // The mask keeps bit 7 clear, because the marker shares that byte in the written header.
    p->payload_type = pt & 0x7F;
    return 1;
}

int rtp_set_seq(RtpPacket *p, uint32_t seq)
{
    if (!p)
        return -1;
    p->seq = seq & 0xFFFF;
    return 0;
}

int rtp_set_timestamp(RtpPacket *p, uint32_t ts)
{
    if (!p)
        return -1;
    p->timestamp = ts;
    return 0;
}

int rtp_set_ssrc(RtpPacket *p, uint32_t ssrc)
{
    if (!p)
        return -1;
    p->ssrc = ssrc;
    return 0;
}

int rtp_set_csrc_count(RtpPacket *p, uint32_t count)
{
    // A count above RTP_MAX_CSRC is refused and the previous count stays.
    if (!p || count > RTP_MAX_CSRC)
        return -1;
    p->csrc_count = count;
    return 0;
}

int rtp_set_csrc(RtpPacket *p, uint32_t index, uint32_t value)
{
    if (!p || index >= RTP_MAX_CSRC)
        return -1;
    // Storing a word does not raise csrc_count; rtp_write_header emits just the first csrc_count
    // words.
    p->csrc[index] = value;
    return 0;
}

int rtp_set_fu(RtpPacket *p, uint32_t on)
{
    if (!p)
        return -1;
    p->fu = on ? 1 : 0;
    return 0;
}

int rtp_set_fu_flags(RtpPacket *p, uint32_t start, uint32_t end)
{
    if (!p)
        return -1;
    // These flags stay in the record. The header bytes come from fu_header, so the caller must put
    // the start and end bits there as well.
    p->fu_start = start ? 1 : 0;
    p->fu_end = end ? 1 : 0;
    return 0;
}

int rtp_set_fu_indicator(RtpPacket *p, uint8_t v)
{
    if (!p)
        return -1;
    p->fu_indicator = v;
    return 0;
}

int rtp_set_payload_header(RtpPacket *p, uint16_t v)
{
    if (!p)
        return -1;
    p->payload_header = v;
    return 0;
}

int rtp_set_fu_header(RtpPacket *p, uint8_t v)
{
    if (!p)
        return -1;
    p->fu_header = v;
    return 0;
}

uint32_t rtp_get_length(const RtpPacket *p)
{
    return p ? p->header_len : 0;
}

int rtp_write_header(ByteBuf *buf, const uint8_t *payload, uint32_t payload_len, RtpPacket *p)
{
    if (!buf || !p || !buf->base)
        return -1;
    bytebuf_reset(buf);
    // Both counts are clamped to their arrays, and the clamped values are the ones written, so the
    // length fields agree with the words that follow. With 2 CSRCs and a one-word extension the
    // first byte is 0x92 and the header takes 12 + 8 + 4 + 4 = 28 bytes.
    uint32_t cc = p->csrc_count > RTP_MAX_CSRC ? RTP_MAX_CSRC : p->csrc_count;
    uint32_t ext_words = p->ext_len > RTP_MAX_EXT_WORDS ? RTP_MAX_EXT_WORDS : p->ext_len;
    uint8_t first = (uint8_t)(0x80 | (p->extension ? 0x10 : 0) | cc);
    uint8_t second = (uint8_t)((p->marker ? 0x80 : 0) | (p->payload_type & 0x7F));
    bool ok = bytebuf_put_u8(first, buf) == 0 && bytebuf_put_u8(second, buf) == 0 &&
              bytebuf_put_be16((uint16_t)p->seq, buf) == 0 && bytebuf_put_be32(p->timestamp, buf) == 0 &&
              bytebuf_put_be32(p->ssrc, buf) == 0;
    for (uint32_t i = 0; ok && i < cc; i++)
        ok = bytebuf_put_be32(p->csrc[i], buf) == 0;
    if (ok && p->extension) {
        ok = bytebuf_put_be16(p->ext_profile, buf) == 0 && bytebuf_put_be16((uint16_t)ext_words, buf) == 0;
        for (uint32_t i = 0; ok && i < ext_words; i++)
            ok = bytebuf_put_be32(p->ext_words[i], buf) == 0;
    }
    if (ok && p->fu) {
        // With both values set, or neither, just the FU header byte follows the fixed part.
        if (p->fu_indicator && !p->payload_header)
            ok = bytebuf_put_u8(p->fu_indicator, buf) == 0;
        else if (!p->fu_indicator && p->payload_header)
            ok = bytebuf_put_be16(p->payload_header, buf) == 0;
        if (ok)
            ok = bytebuf_put_u8(p->fu_header, buf) == 0;
    }
    // A partial header is discarded and the pointer nulled, so the record cannot keep pointing at
    // an older header.
    if (!ok) {
        bytebuf_reset(buf);
        p->header = nullptr;
        p->header_len = 0;
        return -1;
    }
    // The header is not copied out: it stays valid until `buf` is next reset or rewritten.
    p->header = buf->base;
    p->header_len = bytebuf_get_pos(buf);
    p->payload = payload;
    p->payload_len = payload_len;
    return (int)p->header_len;
}

int rtcp_write_sr(const RtcpSenderInfo *info, uint32_t count, const RtcpReportBlock *blocks, ByteBuf *frame)
{
    // The report count has five bits in the first byte, hence 31.
    if (!info || !frame || count > 31 || (count && !blocks))
        return -1;
    uint32_t bytes = 28 + 24 * count;
    if (bytebuf_free_space(frame) < bytes)
        return -1;
    uint8_t tmp[28 + 24 * 31];
    uint8_t *q = tmp;
    *q++ = (uint8_t)(0x80 | count);
    *q++ = RTCP_TYPE_SR;
    // RTCP lengths count 32-bit words less one: one block gives 52 bytes and 12, which is 52 / 4 -
    // 1.
    uint16_t len = (uint16_t)(count * 6 + 6);
    *q++ = (uint8_t)(len >> 8);
    *q++ = (uint8_t)len;
    auto be32 = [&q](uint32_t v) {
        *q++ = (uint8_t)(v >> 24);
        *q++ = (uint8_t)(v >> 16);
        *q++ = (uint8_t)(v >> 8);
        *q++ = (uint8_t)v;
    };
    be32(info->ssrc);
    be32(info->ntp_sec);
    be32(info->ntp_frac);
    be32(info->rtp_ts);
    be32(info->packets);
    be32(info->octets);
    for (uint32_t i = 0; i < count; i++) {
        const RtcpReportBlock &b = blocks[i];
        be32(b.ssrc);
        // The loss fraction takes the top byte, so the cumulative count is cut to its 24 bits.
        be32(((uint32_t)b.fraction_lost << 24) | (b.cumulative_lost & 0xFFFFFF));
        be32(b.highest_seq);
        be32(b.jitter);
        be32(b.lsr);
        be32(b.dlsr);
    }
    return put_all(frame, tmp, bytes) ? 0 : -1;
}

int rtcp_write_sdes(const RtcpSdesChunk *chunk, ByteBuf *frame)
{
    if (!chunk || !frame)
        return -1;
    uint32_t text_len = chunk->len > RTCP_SDES_TEXT_MAX ? RTCP_SDES_TEXT_MAX : chunk->len;
    // header, SSRC, type, length, text, the terminating 0, padding to 4
    uint32_t bytes = 4 + 4 + 2 + text_len + 1;
    // Three characters of text need 14 bytes, rounded up to 16, and the length field becomes 3.
    bytes = (bytes + 3) & ~3u;
    if (bytebuf_free_space(frame) < bytes)
        return -1;
    uint8_t tmp[4 + 4 + 2 + RTCP_SDES_TEXT_MAX + 4];
    // Zeroing supplies the terminating 0 and the padding after the text.
    memset(tmp, 0, sizeof tmp);
    uint16_t len = (uint16_t)(bytes / 4 - 1);
    tmp[0] = 0x81;
    tmp[1] = RTCP_TYPE_SDES;
    tmp[2] = (uint8_t)(len >> 8);
    tmp[3] = (uint8_t)len;
    tmp[4] = (uint8_t)(chunk->ssrc >> 24);
    tmp[5] = (uint8_t)(chunk->ssrc >> 16);
    tmp[6] = (uint8_t)(chunk->ssrc >> 8);
    tmp[7] = (uint8_t)chunk->ssrc;
    tmp[8] = chunk->type;
    tmp[9] = (uint8_t)text_len;
    memcpy(tmp + 10, chunk->text, text_len);
    return put_all(frame, tmp, bytes) ? 0 : -1;
}

}  // extern "C"
