// The RTSP server's SRTP hooks: the session keys of the loopback session's
// RTP streams and their use on the send path, for sender reports, for
// received RTCP and for talk audio.
//
// The keys live in one table indexed by the RTSP slot (the RtpSession's
// session_index) and the medium. Only the transmit thread touches it (SETUP,
// sending, receiving, close), so it has no lock.
#include <cstring>

#include <mbedtls/platform_util.h>

#include "media/media/bytebuf.h"
#include "platform/bytes.h"
#include "platform/msg.h"
#include "streaming/rtp/rtp_session.h"
#include "streaming/srtp/srtp.h"

// Logs under submodule 19, unlike the key-text message in srtp_rtp_session_prepare, which uses
// SRTP_LOG_SUBMODULE.
#define RTSP_SRTP_LOG(level, ...) msg_debug(1, 19, (level), __func__, __LINE__, __VA_ARGS__)

namespace {

// RTP and RTCP need separate replay states, since one counts 48-bit packet indexes and the other
// the 31-bit index carried in each SRTCP packet.
struct StreamCrypto {
    SrtpSessionKeys out;        // what the device sends
    SrtpSessionKeys in;         // what the peer sends
    SrtpReplayState rtp_in;     // talk audio
    SrtpReplayState rtcp_in;    // receiver reports
};

// Static storage starts zeroed, so each entry begins with key_len 0. srtp_clear_session_keys needs
// that on the first wipe, and the hooks read it as no keys.
StreamCrypto g_table[SRTP_RTSP_SLOTS][SRTP_RTSP_MEDIA];

StreamCrypto *entry(const RtpSession *ctx, int index)
{
    if (!ctx || ctx->session_index < 0 || ctx->session_index >= SRTP_RTSP_SLOTS || index < 0 ||
        index >= SRTP_RTSP_MEDIA)
        return nullptr;
    return &g_table[ctx->session_index][index];
}

// The result can also be null for a valid index when the session has no stream there, so callers
// test it.
RtpStream *stream(const RtpSession *ctx, int index)
{
    if (!ctx || index < 0 || index >= SRTP_RTSP_MEDIA)
        return nullptr;
    return ctx->streams[index];
}

// Keys and replay states go together: a new session may start again at low indexes, which a
// leftover window would refuse as replays.
void wipe(StreamCrypto *e)
{
    srtp_clear_session_keys(&e->out);
    srtp_clear_session_keys(&e->in);
    std::memset(&e->rtp_in, 0, sizeof e->rtp_in);
    std::memset(&e->rtcp_in, 0, sizeof e->rtcp_in);
}

// A key text of 60 hexadecimal characters into a master key and salt.
bool decode_key(const char *text, uint8_t *key, uint8_t *salt)
{
    size_t n = strnlen(text, SRTP_TEXT_FIELD);
    uint8_t raw[SRTP_MASTER_KEY_LEN + SRTP_MASTER_SALT_LEN];
    // The exact length matters for memory as well: 60 characters decode to 30 bytes, just filling
    // raw. A field without a terminator yields 128 and is refused.
    if (n != SRTP_KEY_TEXT_LEN || srtp_hex_decode(text, n, raw) != 0)
        return false;
    std::memcpy(key, raw, SRTP_MASTER_KEY_LEN);
    std::memcpy(salt, raw + SRTP_MASTER_KEY_LEN, SRTP_MASTER_SALT_LEN);
    mbedtls_platform_zeroize(raw, sizeof raw);
    return true;
}

}  // namespace

extern "C" int srtp_rtp_session_prepare(RtpSession *ctx, const SrtpSession *session)
{
    if (!ctx || !session)
        return -1;
    ctx->talk_mode = session->twoWayVoice;
    ctx->loopback = 1;
    // Cleared first, so a plain RTP session leaves here with key_len 0. srtp_rtp_stream_setup then
    // derives nothing and srtp_rtp_send_protect returns -1.
    ctx->key_len = 0;
    ctx->tag_len = 0;
    if (session->enableSecureRtp != 1)
        return 0;
    if (!decode_key(session->selfEncryptionKey, ctx->out_master_key, ctx->out_master_salt) ||
        !decode_key(session->peerEncryptionKey, ctx->in_master_key, ctx->in_master_salt)) {
        // The outbound key may already be decoded when the peer's text fails, so all four buffers
        // are wiped.
        mbedtls_platform_zeroize(ctx->out_master_key, sizeof ctx->out_master_key);
        mbedtls_platform_zeroize(ctx->out_master_salt, sizeof ctx->out_master_salt);
        mbedtls_platform_zeroize(ctx->in_master_key, sizeof ctx->in_master_key);
        mbedtls_platform_zeroize(ctx->in_master_salt, sizeof ctx->in_master_salt);
        msg_debug(SRTP_LOG_MODULE, SRTP_LOG_SUBMODULE, 3, __func__, __LINE__,
                  "[SRTP]key text of the session does not decode, no SRTP keys");
        return -1;
    }
    // Set only once both texts have decoded, so that a non-zero key_len stands for a complete pair
    // of master keys.
    ctx->key_len = SRTP_MASTER_KEY_LEN;
    ctx->tag_len = SRTP_TAG_LEN;
    ctx->protect_rtcp = srtp_rtcp_send_protect;
    return 0;
}

extern "C" int srtp_rtp_stream_setup(RtpSession *ctx, int index)
{
    StreamCrypto *e = entry(ctx, index);
    if (!e)
        return -1;
    // Runs for plain sessions too, so that keys of an earlier session in this slot cannot linger.
    wipe(e);
    if (!ctx->key_len)
        return 0;
    // Video and audio derive from the same master keys and end up with equal session keys. The
    // SSRC in the IV is what keeps their key streams apart, so the two streams must not share one.
    if (srtp_derive_session_keys(ctx->out_master_key, ctx->out_master_salt, ctx->key_len, ctx->tag_len, &e->out) !=
            0 ||
        srtp_derive_session_keys(ctx->in_master_key, ctx->in_master_salt, ctx->key_len, ctx->tag_len, &e->in) != 0) {
        // The outbound keys may exist although the inbound ones failed; no half-keyed entry is
        // kept.
        wipe(e);
        return -1;
    }
    return 0;
}

extern "C" void srtp_rtp_session_release(RtpSession *ctx)
{
    if (!ctx)
        return;
    for (int i = 0; i < SRTP_RTSP_MEDIA; i++) {
        StreamCrypto *e = entry(ctx, i);
        // A session without a valid slot has no entry, but its master keys are still wiped below.
        if (e)
            wipe(e);
    }
    mbedtls_platform_zeroize(ctx->out_master_key, sizeof ctx->out_master_key);
    mbedtls_platform_zeroize(ctx->out_master_salt, sizeof ctx->out_master_salt);
    mbedtls_platform_zeroize(ctx->in_master_key, sizeof ctx->in_master_key);
    mbedtls_platform_zeroize(ctx->in_master_salt, sizeof ctx->in_master_salt);
}

extern "C" int srtp_rtp_send_protect(RtpSession *ctx, int index, uint8_t *dgram, uint32_t len, uint32_t cap)
{
    StreamCrypto *e = entry(ctx, index);
    RtpStream *s = stream(ctx, index);
    if (!e || !s || !e->out.key_len)
        return -1;
    // roc_out is read and not advanced here. It has to be counted up when the sequence number
    // wraps, or the packet index, and with it the key stream, repeats.
    return srtp_rtp_protect(&e->out, s->roc_out, dgram, len, cap);
}

extern "C" int srtp_rtcp_send_protect(RtpSession *ctx, int index, ByteBuf *frame, uint32_t start)
{
    StreamCrypto *e = entry(ctx, index);
    RtpStream *s = stream(ctx, index);
    if (!e || !s || !frame || !frame->base || !e->out.key_len)
        return -1;
    uint32_t end = bytebuf_get_pos(frame);
    if (start > end || end > frame->cap)
        return -1;
    // The capacity passed is what remains from start. A 28-byte report at start 0 with a 10-byte
    // tag grows to 28 + 4 + 10 = 42 bytes. srtcp_index is not advanced here, and reusing a value
    // would repeat the key stream.
    int n = srtp_rtcp_protect(&e->out, s->srtcp_index, frame->base + start, end - start, frame->cap - start);
    if (n < 0)
        return -1;
    return bytebuf_set_pos(start + static_cast<uint32_t>(n), frame) == 0 ? 0 : -1;
}

extern "C" int RTP4DecryptControl(RtpSession *ctx, int index)
{
    StreamCrypto *e = entry(ctx, index);
    RtpStream *s = stream(ctx, index);
    if (!e || !s || !s->rtcp_in.base || !e->in.key_len)
        return -1;
    uint8_t *p = s->rtcp_in.base;
    uint32_t total = bytebuf_get_pos(&s->rtcp_in);
    const uint32_t tag = e->in.tag_len;
    // Needed ahead of the log line, which reads the index word and the SSRC before
    // srtp_rtcp_unprotect makes its own length check.
    if (total < 8 + 4 + tag)
        return -1;
    RTSP_SRTP_LOG(0, "[RTSP]RTP4DecryptControl:total len = %d, rv_rtcp_seq_num = %u, ssrc = %u, jump len = %d!",
                  (int)total, get_be32(p + total - tag - 4) & ~SRTCP_E_FLAG, get_be32(p + 4), (int)(tag + 4));
    int n = srtp_rtcp_unprotect(&e->in, &e->rtcp_in, p, total, nullptr);
    if (n == SRTP_ERR_AUTH) {
        // Only what arrived is shown: the tag this device would have
        // computed for a forged report is nobody else's business.
        const uint8_t *a = p + total - tag;
        RTSP_SRTP_LOG(2, "[RTSP]rtp SHA verification error\n");
        // The line prints ten bytes, so a shorter tag is not shown.
        if (tag >= 10)
            RTSP_SRTP_LOG(2, "[RTSP]AUTH: %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x", a[0], a[1], a[2],
                          a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
        return -1;
    }
    // Format errors and replays are dropped without a further message.
    if (n < 0)
        return -1;
    // Moves the position back to the end of the RTCP compound, so that a parser does not run into
    // the index word and tag.
    return bytebuf_set_pos(static_cast<uint32_t>(n), &s->rtcp_in) == 0 ? 0 : -1;
}

extern "C" int srtp_rtp_talk_unprotect(RtpSession *ctx, int index, uint8_t *dgram, uint32_t len)
{
    StreamCrypto *e = entry(ctx, index);
    RtpStream *s = stream(ctx, index);
    if (!e || !s || !e->in.key_len)
        return SRTP_ERR_FORMAT;
    int n = srtp_rtp_unprotect(&e->in, &e->rtp_in, dgram, len);
    // Updated only for an accepted packet; after an error roc_in keeps its last value.
    if (n >= 0)
        s->roc_in = e->rtp_in.roc;
    return n;
}

extern "C" SrtpSessionKeys *srtp_stream_keys(int slot, int index, int inbound)
{
    if (slot < 0 || slot >= SRTP_RTSP_SLOTS || index < 0 || index >= SRTP_RTSP_MEDIA)
        return nullptr;
    // Points into the live table, so the caller must not free it, and its contents change with the
    // next setup or release of that slot.
    return inbound ? &g_table[slot][index].in : &g_table[slot][index].out;
}
