// The SRTP transform (RFC 3711): session-key derivation with the AES-CM
// PRF, AES counter mode, HMAC-SHA1 tags, protect and unprotect of RTP and
// RTCP packets, and the receiver's replay window.
//
// Everything here works on records its caller owns and may run on any
// thread. Packets are parsed over (pointer, length) with every read checked
// against the length: they come from the network.
#include "streaming/srtp/srtp.h"

#include <mbedtls/platform_util.h>

#include <cstring>

#include "platform/bytes.h"
#include "platform/utils.h"

namespace {

// Labels of the key derivation (RFC 3711 4.3.2, RFC 6904).
enum {
    // Each label gives a different PRF input under the same master key, so these values must match
    // the peer's: changing one yields keys that the other side does not have.
    LABEL_RTP_ENC = 0,
    LABEL_RTP_AUTH = 1,
    LABEL_RTP_SALT = 2,
    LABEL_RTCP_ENC = 3,
    LABEL_RTCP_AUTH = 4,
    LABEL_RTCP_SALT = 5,
    LABEL_HDR_ENC = 6,
    LABEL_HDR_SALT = 7,
};

// Equals the number of bits in SrtpReplayState.window. A larger value would let the shifts below
// reach 64 or more, which C++ leaves undefined.
constexpr uint32_t k_replay_window = 64;
constexpr uint32_t k_rtp_header = 12;
constexpr uint32_t k_rtcp_header = 8;   // header word and SSRC stay clear

// The PRF of the key derivation: AES-CM keyed with the master key, IV =
// (master salt XOR label at byte 7) || 0x0000, with key derivation rate 0 the
// packet index contributes nothing.
void derive(mbedtls_aes_context *master, const uint8_t *master_salt, uint8_t label, uint8_t *out, size_t n)
{
    uint8_t iv[16] = {};
    std::memcpy(iv, master_salt, SRTP_MASTER_SALT_LEN);
    iv[7] ^= label;
    // Counter mode XORs the key stream into the buffer, so starting from zeros leaves the bare key
    // stream as the derived key. A 20-byte authentication key takes one whole AES block and 4
    // bytes of the next.
    std::memset(out, 0, n);
    srtp_aes_cm_crypt(master, iv, out, n);
}

// Runs the key-dependent inner block through SHA-1 once, so that srtp_hmac_tag can clone the
// result for every packet. key_len must not exceed 64, because the key is copied into one SHA-1
// block and hashing a longer key first is not done here.
void hmac_prepare(const uint8_t *key, size_t key_len, SrtpHmacState *st)
{
    uint8_t pad[64] = {};
    std::memcpy(pad, key, key_len);
    uint8_t ipad[64];
    for (int i = 0; i < 64; i++) {
        ipad[i] = pad[i] ^ 0x36;
        st->opad[i] = pad[i] ^ 0x5c;
    }
    mbedtls_sha1_init(&st->inner);
    mbedtls_sha1_starts_ret(&st->inner);
    mbedtls_sha1_update_ret(&st->inner, ipad, sizeof ipad);
    mbedtls_platform_zeroize(pad, sizeof pad);
    mbedtls_platform_zeroize(ipad, sizeof ipad);
}

// Equal in time independent of where the bytes differ.
bool same_bytes(const uint8_t *a, const uint8_t *b, size_t n)
{
    uint8_t diff = 0;
    for (size_t i = 0; i < n; i++)
        diff |= a[i] ^ b[i];
    return diff == 0;
}

// Length of the RTP header with its CSRC list and extension; 0 when the
// packet is not RTP version 2 or the header does not fit in `len`.
uint32_t rtp_header_len(const uint8_t *pkt, uint32_t len)
{
    // The length is tested first, which makes the read of pkt[0] valid. A first byte of 0x80 gives
    // 0x80 >> 6 = 2 and passes.
    if (len < k_rtp_header || (pkt[0] >> 6) != 2)
        return 0;
    // The low four bits count the CSRC entries of 4 bytes each: 0x82 gives 12 + 8 = 20.
    uint32_t h = k_rtp_header + 4u * (pkt[0] & 0x0f);
    if (h > len)
        return 0;
    // The extension has a 4-byte head whose second half counts the 32-bit words that follow. With
    // h = 12 and a count of 1 the header ends at 20. The largest possible sum is 262216, so h
    // cannot overflow.
    if (pkt[0] & 0x10) {
        if (h + 4 > len)
            return 0;
        h += 4 + 4u * get_be16(pkt + h + 2);
        if (h > len)
            return 0;
    }
    // A header that fills the packet exactly is accepted, and the payload is then empty.
    return h;
}

// IV of a packet (RFC 3711 4.1.1): salt XOR SSRC at bytes 4-7 XOR the 48-bit
// index at bytes 8-13; the last two bytes count blocks.
void packet_iv(const uint8_t *salt, uint32_t ssrc, uint64_t index, uint8_t iv[16])
{
    std::memset(iv, 0, 16);
    std::memcpy(iv, salt, SRTP_SESSION_SALT_LEN);
    uint8_t b[4];
    put_be32(b, ssrc);
    for (int i = 0; i < 4; i++)
        iv[4 + i] ^= b[i];
    // The index goes in with its most significant byte first. For roc 1 and sequence number 2 the
    // index is 0x10002, which changes byte 11 by 0x01 and byte 13 by 0x02.
    for (int i = 0; i < 6; i++)
        iv[8 + i] ^= static_cast<uint8_t>(index >> (8 * (5 - i)));
}

// Replay check of `index` against the state: true when it may be accepted.
bool replay_ok(const SrtpReplayState *st, uint64_t index)
{
    // Anything above the highest index is new by definition, and before the first accepted packet
    // there is nothing to compare with.
    if (!st->started || index > st->highest)
        return true;
    uint64_t back = st->highest - index;
    // This test must precede the shift below, which is undefined from 64 on. With highest = 100,
    // index 37 is 63 back and still looked up, while index 36 is 64 back and refused.
    if (back >= k_replay_window)
        return false;
    return ((st->window >> back) & 1) == 0;
}

// Call it only for an index that replay_ok has passed and, when tags are in use, after the tag has
// matched. The last branch relies on the first condition to keep its shift below 64, and the
// second stops a forged packet from moving the window.
void replay_accept(SrtpReplayState *st, uint64_t index)
{
    if (!st->started) {
        st->started = 1;
        st->highest = index;
        st->window = 1;
    } else if (index > st->highest) {
        uint64_t shift = index - st->highest;
        // Going from highest 100 to 103 turns a window of binary 1 into 1001: bit 0 now stands for
        // 103 and bit 3 for 100. A jump of 64 or more pushes out all old bits, so the window
        // restarts at 1.
        st->window = shift >= k_replay_window ? 1 : (st->window << shift) | 1;
        st->highest = index;
    } else {
        st->window |= 1ull << (st->highest - index);
    }
}

}  // namespace

extern "C" int srtp_hex_decode(const char *text, size_t length, uint8_t *out)
{
    if (!text || !out || (length & 1) || length > SRTP_HEX_MAX)
        return -1;
    for (size_t i = 0; i < length; i += 2) {
        // The cast keeps characters above 127 from turning into negative numbers where char is
        // signed.
        int hi = hex_digit_value(static_cast<unsigned char>(text[i]));
        int lo = hex_digit_value(static_cast<unsigned char>(text[i + 1]));
        // Bytes decoded before the bad character stay in out, so a caller must not use the buffer
        // after -1.
        if (hi < 0 || lo < 0)
            return -1;
        out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return 0;
}

// Encryption and decryption are the same XOR, so the protect and unprotect functions share this
// routine, as does the key derivation. The caller's iv is copied because mbedtls advances the
// counter while it runs.
extern "C" void srtp_aes_cm_crypt(mbedtls_aes_context *aes, const uint8_t iv[16], uint8_t *data, size_t len)
{
    uint8_t counter[16];
    uint8_t block[16];
    // Offset 0 makes mbedtls generate a fresh key-stream block at once instead of using the
    // uninitialised contents of block.
    size_t off = 0;
    std::memcpy(counter, iv, 16);
    mbedtls_aes_crypt_ctr(aes, len, &off, counter, block, data, data);
    mbedtls_platform_zeroize(block, sizeof block);
}

extern "C" void srtp_hmac_tag(const SrtpHmacState *state, const uint8_t *data, size_t len, const uint8_t *extra,
                              size_t extra_len, uint8_t digest[20])
{
    mbedtls_sha1_context c;
    mbedtls_sha1_init(&c);
    // Work goes on in a clone, so the prepared state stays at the point just after the inner pad
    // and serves the next packet too.
    mbedtls_sha1_clone(&c, &state->inner);
    mbedtls_sha1_update_ret(&c, data, len);
    if (extra_len)
        mbedtls_sha1_update_ret(&c, extra, extra_len);
    uint8_t inner[20];
    mbedtls_sha1_finish_ret(&c, inner);
    // The same context is restarted for the outer hash, which covers the outer pad followed by the
    // 20-byte inner digest.
    mbedtls_sha1_starts_ret(&c);
    mbedtls_sha1_update_ret(&c, state->opad, sizeof state->opad);
    mbedtls_sha1_update_ret(&c, inner, sizeof inner);
    mbedtls_sha1_finish_ret(&c, digest);
    mbedtls_sha1_free(&c);
}

extern "C" void srtp_clear_session_keys(SrtpSessionKeys *keys)
{
    if (!keys)
        return;
    // A non-zero key_len is the mark that the four contexts were initialised. A record must
    // therefore be zeroed before its first use, since stray bytes here would free contexts that
    // never existed. The wipe below resets the mark, which makes a second call harmless.
    if (keys->key_len) {
        mbedtls_aes_free(&keys->rtp_aes);
        mbedtls_aes_free(&keys->rtcp_aes);
        mbedtls_sha1_free(&keys->rtp_hmac.inner);
        mbedtls_sha1_free(&keys->rtcp_hmac.inner);
    }
    mbedtls_platform_zeroize(keys, sizeof *keys);
}

extern "C" int srtp_derive_session_keys(const uint8_t *master_key, const uint8_t *master_salt, uint32_t key_len,
                                        uint32_t tag_len, SrtpSessionKeys *out)
{
    if (!out)
        return -1;
    // Releases what an earlier derivation left and zeroes the record, so out has to be zeroed or
    // previously derived when it comes in. It also means that a rejected argument leaves no old
    // keys behind.
    srtp_clear_session_keys(out);
    if (!master_key || !master_salt || (key_len != 16 && key_len != 24 && key_len != 32) ||
        tag_len > SRTP_AUTH_KEY_LEN)
        return -1;
    mbedtls_aes_context master;
    mbedtls_aes_init(&master);
    if (mbedtls_aes_setkey_enc(&master, master_key, key_len * 8) != 0) {
        mbedtls_aes_free(&master);
        return -1;
    }
    derive(&master, master_salt, LABEL_RTP_ENC, out->rtp_key, key_len);
    derive(&master, master_salt, LABEL_RTP_AUTH, out->rtp_auth_key, SRTP_AUTH_KEY_LEN);
    // 16 bytes come out of the PRF for a salt; the last two are not salt.
    derive(&master, master_salt, LABEL_RTP_SALT, out->rtp_salt, 16);
    // packet_iv takes just the first 14 bytes, so these two do not reach an IV.
    out->rtp_salt[14] = out->rtp_salt[15] = 0;
    derive(&master, master_salt, LABEL_RTCP_ENC, out->rtcp_key, key_len);
    derive(&master, master_salt, LABEL_RTCP_AUTH, out->rtcp_auth_key, SRTP_AUTH_KEY_LEN);
    derive(&master, master_salt, LABEL_RTCP_SALT, out->rtcp_salt, SRTP_SESSION_SALT_LEN);
    derive(&master, master_salt, LABEL_HDR_ENC, out->hdr_key, key_len);
    derive(&master, master_salt, LABEL_HDR_SALT, out->hdr_salt, SRTP_SESSION_SALT_LEN);
    mbedtls_aes_free(&master);

    mbedtls_aes_init(&out->rtp_aes);
    mbedtls_aes_init(&out->rtcp_aes);
    mbedtls_sha1_init(&out->rtp_hmac.inner);
    mbedtls_sha1_init(&out->rtcp_hmac.inner);
    // Set before the key schedules are built, because srtp_clear_session_keys frees the contexts
    // only when key_len is non-zero, and the failure path below depends on that.
    out->key_len = key_len;
    if (mbedtls_aes_setkey_enc(&out->rtp_aes, out->rtp_key, key_len * 8) != 0 ||
        mbedtls_aes_setkey_enc(&out->rtcp_aes, out->rtcp_key, key_len * 8) != 0) {
        srtp_clear_session_keys(out);
        return -1;
    }
    out->tag_len = tag_len;
    if (tag_len) {
        hmac_prepare(out->rtp_auth_key, SRTP_AUTH_KEY_LEN, &out->rtp_hmac);
        hmac_prepare(out->rtcp_auth_key, SRTP_AUTH_KEY_LEN, &out->rtcp_hmac);
    }
    return 0;
}

extern "C" int srtp_rtp_protect(SrtpSessionKeys *keys, uint32_t roc, uint8_t *pkt, uint32_t len, uint32_t cap)
{
    if (!keys || !keys->key_len || !pkt)
        return -1;
    uint32_t h = rtp_header_len(pkt, len);
    // len > cap is tested before the subtraction, which would otherwise wrap around to a huge
    // unsigned value. All checks come before the first write to the packet.
    if (h == 0 || len > cap || cap - len < keys->tag_len)
        return -1;
    uint64_t index = (static_cast<uint64_t>(roc) << 16) | get_be16(pkt + 2);
    uint8_t iv[16];
    packet_iv(keys->rtp_salt, get_be32(pkt + 8), index, iv);
    srtp_aes_cm_crypt(&keys->rtp_aes, iv, pkt + h, len - h);
    if (keys->tag_len) {
        uint8_t r[4];
        put_be32(r, roc);
        uint8_t digest[20];
        // The tag is computed over the encrypted payload, so encryption has to come first. The roc
        // enters the hash but is not sent; a receiver with a different estimate gets a different
        // tag.
        srtp_hmac_tag(&keys->rtp_hmac, pkt, len, r, sizeof r, digest);
        std::memcpy(pkt + len, digest, keys->tag_len);
    }
    return static_cast<int>(len + keys->tag_len);
}

extern "C" int srtp_rtp_unprotect(SrtpSessionKeys *keys, SrtpReplayState *state, uint8_t *pkt, uint32_t len)
{
    if (!keys || !keys->key_len || !pkt || len < keys->tag_len)
        return SRTP_ERR_FORMAT;
    // The tag is cut off before the header is parsed, so a header length that reaches into the tag
    // is rejected.
    const uint32_t body = len - keys->tag_len;
    uint32_t h = rtp_header_len(pkt, body);
    if (h == 0)
        return SRTP_ERR_FORMAT;
    const uint16_t seq = get_be16(pkt + 2);

    // The rollover counter the sender used (RFC 3711 3.3.1 and appendix A).
    uint32_t v = 0;
    if (state && state->started) {
        const uint32_t roc = state->roc;
        const uint16_t s_l = state->s_l;
        v = roc;
        // The nearest roc is chosen by distance. With s_l = 10, a sequence number of 65530 is a
        // late packet from before the wrap and belongs to roc - 1.
        if (s_l < 32768) {
            if (seq > s_l && seq - s_l > 32768) {
                if (roc == 0)
                    return SRTP_ERR_REPLAY;   // from before the first packet
                v = roc - 1;
            }
        } else if (s_l - 32768 > seq) {
            // With s_l = 65530, sequence number 3 satisfies 32762 > 3 and is taken as the first
            // stretch after a wrap.
            v = roc + 1;
        }
    }
    const uint64_t index = (static_cast<uint64_t>(v) << 16) | seq;
    // Done before the hash to spare that work for repeats. It only reads the state.
    if (state && !replay_ok(state, index))
        return SRTP_ERR_REPLAY;
    if (keys->tag_len) {
        uint8_t r[4];
        put_be32(r, v);
        uint8_t digest[20];
        srtp_hmac_tag(&keys->rtp_hmac, pkt, body, r, sizeof r, digest);
        // The comparison happens before decryption, so a mismatch leaves both packet and state as
        // they were.
        if (!same_bytes(digest, pkt + body, keys->tag_len))
            return SRTP_ERR_AUTH;
    }
    uint8_t iv[16];
    packet_iv(keys->rtp_salt, get_be32(pkt + 8), index, iv);
    srtp_aes_cm_crypt(&keys->rtp_aes, iv, pkt + h, body - h);
    if (state) {
        replay_accept(state, index);
        // Taken from the highest index, not from this packet, so a late arrival cannot pull the
        // estimate back. A highest of 0x10003 gives roc 1 and s_l 3.
        state->roc = static_cast<uint32_t>(state->highest >> 16);
        state->s_l = static_cast<uint16_t>(state->highest & 0xffff);
    }
    return static_cast<int>(body);
}

extern "C" int srtp_rtcp_protect(SrtpSessionKeys *keys, uint32_t index, uint8_t *pkt, uint32_t len, uint32_t cap)
{
    if (!keys || !keys->key_len || !pkt || len < k_rtcp_header || len > cap || cap - len < 4 + keys->tag_len)
        return -1;
    // The top bit of the index word is the E flag, which leaves 31 bits for the index.
    index &= ~SRTCP_E_FLAG;
    uint8_t iv[16];
    packet_iv(keys->rtcp_salt, get_be32(pkt + 4), index, iv);
    srtp_aes_cm_crypt(&keys->rtcp_aes, iv, pkt + k_rtcp_header, len - k_rtcp_header);
    // Written after encryption, so the receiver can read the index in clear, and before the hash,
    // so the tag covers it.
    put_be32(pkt + len, index | SRTCP_E_FLAG);
    len += 4;
    if (keys->tag_len) {
        uint8_t digest[20];
        srtp_hmac_tag(&keys->rtcp_hmac, pkt, len, nullptr, 0, digest);
        std::memcpy(pkt + len, digest, keys->tag_len);
    }
    return static_cast<int>(len + keys->tag_len);
}

extern "C" int srtp_rtcp_unprotect(SrtpSessionKeys *keys, SrtpReplayState *state, uint8_t *pkt, uint32_t len,
                                   uint32_t *index_out)
{
    // With a 10-byte tag the shortest accepted packet has 8 + 4 + 10 = 22 bytes. This bound keeps
    // the subtractions below from wrapping.
    if (!keys || !keys->key_len || !pkt || len < k_rtcp_header + 4 + keys->tag_len)
        return SRTP_ERR_FORMAT;
    const uint32_t signed_len = len - keys->tag_len;
    // For 50 bytes with a 10-byte tag, signed_len is 40, the index word sits at 36 and the RTCP
    // compound is the first 36 bytes.
    const uint32_t word = get_be32(pkt + signed_len - 4);
    const uint32_t index = word & ~SRTCP_E_FLAG;
    // Stored before the tag is checked, so it is also set when the result is SRTP_ERR_AUTH or
    // SRTP_ERR_REPLAY.
    if (index_out)
        *index_out = index;
    if (keys->tag_len) {
        uint8_t digest[20];
        srtp_hmac_tag(&keys->rtcp_hmac, pkt, signed_len, nullptr, 0, digest);
        if (!same_bytes(digest, pkt + signed_len, keys->tag_len))
            return SRTP_ERR_AUTH;
    }
    if (state && !replay_ok(state, index))
        return SRTP_ERR_REPLAY;
    const uint32_t rtcp_len = signed_len - 4;
    // A packet without the flag was sent unencrypted; it passes through the tag and replay checks
    // all the same.
    if (word & SRTCP_E_FLAG) {
        uint8_t iv[16];
        packet_iv(keys->rtcp_salt, get_be32(pkt + 4), index, iv);
        srtp_aes_cm_crypt(&keys->rtcp_aes, iv, pkt + k_rtcp_header, rtcp_len - k_rtcp_header);
    }
    if (state)
        replay_accept(state, index);
    return static_cast<int>(rtcp_len);
}
