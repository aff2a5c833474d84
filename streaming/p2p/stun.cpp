// Classic STUN codec (see stun.h).
#include "streaming/p2p/stun.h"

#include <stdio.h>
#include <string.h>

#include "core/sslapi/sslapi.h"
#include "platform/bytes.h"
#include "streaming/p2p/p2p_log.h"

namespace {

// Bounded writer over the caller's buffer: a write that does not fit marks
// the writer failed and writes nothing.
struct Writer {
    uint8_t *buf;
    size_t size;
    // Next free offset, which is also the length written so far. It moves only after room has
    // agreed, so it never passes size and the subtraction size - pos cannot wrap.
    size_t pos;
    bool failed;

    // Must be asked before bytes are stored. Failure is sticky: with size 28 and pos 26 a request
    // for 4 finds 2 left and sets failed, and a later request for 1 is then refused too, though it
    // would fit. The output therefore never has a gap, and the encoder can test failed once at the
    // end instead of after each write.
    bool room(size_t n)
    {
        if (failed || n > size - pos) {
            failed = true;
            return false;
        }
        return true;
    }
    void u8(uint8_t v)
    {
        if (room(1))
            buf[pos++] = v;
    }
    void u16(uint16_t v)
    {
        // A field goes out whole or not at all; half a length field would shift everything a
        // reader finds after it.
        if (room(2)) {
            put_be16(buf + pos, v);
            pos += 2;
        }
    }
    void u32(uint32_t v)
    {
        if (room(4)) {
            put_be32(buf + pos, v);
            pos += 4;
        }
    }
    void bytes(const void *p, size_t n)
    {
        if (room(n)) {
            memcpy(buf + pos, p, n);
            pos += n;
        }
    }
};

// Writes 12 bytes: type, length 8, then a zero byte, the family, a 2-byte port and a 4-byte
// address. The pad and family in the record are ignored, so the result is IPv4 whatever they hold.
void encode_address(Writer &w, uint16_t type, const StunAddress4 &a)
{
    w.u16(type);
    w.u16(8);
    w.u8(0);
    w.u8(STUN_FAMILY_IPV4);
    w.u16(a.port);
    w.u32(a.addr);
}

// Text attributes carry whole 4-byte words; anything else is our own mistake
// and refused rather than written misaligned.
bool encodeAtrString(Writer &w, uint16_t type, const StunAtrString &s)
{
    // The upper bound also keeps the copy below inside value, which holds STUN_MAX_STRING bytes.
    // Size 12 passes; 10 or 260 marks the whole message failed.
    if (s.size % 4 != 0 || s.size > STUN_MAX_STRING) {
        w.failed = true;
        return false;
    }
    w.u16(type);
    w.u16(s.size);
    w.bytes(s.value, s.size);
    // False also when an earlier write had failed. stunEncodeMessage ignores this result, because
    // the flag in the writer carries the failure to its end.
    return !w.failed;
}

// The caller must have checked that len bytes are readable at p. On a wrong family, pad and family
// are already stored in out, so its content counts only when true is returned.
bool parse_address(const uint8_t *p, uint16_t len, StunAddress4 *out, int verbose)
{
    if (len != 8) {
        if (verbose)
            fprintf(stderr, "hdrLen wrong for Address\n");
        return false;
    }
    out->pad = p[0];
    out->family = p[1];
    if (out->family == STUN_FAMILY_IPV6) {
        if (verbose)
            fprintf(stderr, "ipv6 not supported\n");
        return false;
    }
    if (out->family != STUN_FAMILY_IPV4) {
        if (verbose)
            fprintf(stderr, "bad address family: %d\n", out->family);
        return false;
    }
    // Port and address are converted to host order here, so users of the record can take the
    // octets apart with plain shifts.
    out->port = get_be16(p + 2);
    out->addr = get_be32(p + 4);
    return true;
}

bool parse_string(const uint8_t *p, uint16_t len, StunAtrString *out, int verbose)
{
    // The length must stay below the array size to leave a byte for the terminator. With the
    // multiple-of-4 rule the longest text accepted is 252 bytes; an empty one passes and becomes
    // "".
    if (len >= STUN_MAX_STRING || len % 4 != 0) {
        if (verbose)
            fprintf(stderr, "bad string attribute length %u\n", len);
        return false;
    }
    memcpy(out->value, p, len);
    out->value[len] = '\0';
    out->size = len;
    return true;
}

} // namespace

extern "C" int stunBuildReqSimple(StunMessage *msg)
{
    if (!msg)
        return -1;
    // Clears all the has_ flags, so the encoder writes just the attributes switched on below.
    memset(msg, 0, sizeof *msg);
    msg->hdr.msg_type = STUN_BINDING_REQUEST;
    // The transaction id is all that ties an answer to our request: drawn
    // from the process's CSPRNG, not from a clock-seeded rand().
    if (ztssl_random(msg->hdr.id, sizeof msg->hdr.id) != 0)
        return -1;
    // Must follow the random fill, which would overwrite it. stun_parse_mapped_address looks for
    // this 1 in the answer; the other 15 octets stay random.
    msg->hdr.id[0] = 1;
    msg->has_change_request = 1;
    msg->change_request = 0;
    return 0;
}

// Attributes pass through one bounded writer, and the length field is filled in once the total is
// known. A return of 0 can leave part of a message in buf, so the buffer is meaningful only with a
// positive result.
extern "C" int stunEncodeMessage(const StunMessage *msg, uint8_t *buf, size_t size, const StunAtrString *password,
                                 int verbose)
{
    if (!msg || !buf)
        return 0;
    Writer w{buf, size, 0, false};
    w.u16(msg->hdr.msg_type);
    w.u16(0);   // length, filled last
    w.bytes(msg->hdr.id, sizeof msg->hdr.id);

    if (msg->has_mapped_address)
        encode_address(w, STUN_ATTR_MAPPED_ADDRESS, msg->mapped_address);
    if (msg->has_response_address)
        encode_address(w, STUN_ATTR_RESPONSE_ADDRESS, msg->response_address);
    if (msg->has_change_request) {
        w.u16(STUN_ATTR_CHANGE_REQUEST);
        w.u16(4);
        w.u32(msg->change_request);
    }
    if (msg->has_source_address)
        encode_address(w, STUN_ATTR_SOURCE_ADDRESS, msg->source_address);
    if (msg->has_changed_address)
        encode_address(w, STUN_ATTR_CHANGED_ADDRESS, msg->changed_address);
    if (msg->has_username)
        encodeAtrString(w, STUN_ATTR_USERNAME, msg->username);
    if (msg->has_password)
        encodeAtrString(w, STUN_ATTR_PASSWORD, msg->password);
    if (msg->has_error_code) {
        const StunAtrError &e = msg->error_code;
        // Same limits as for text attributes: whole words, and no more than the reason array
        // holds.
        if (e.size % 4 != 0 || e.size > STUN_MAX_STRING) {
            w.failed = true;
        } else {
            w.u16(STUN_ATTR_ERROR_CODE);
            // The length counts the four bytes before the reason: two zero bytes, class and
            // number. A 12-byte reason gives 16.
            w.u16(static_cast<uint16_t>(4 + e.size));
            w.u16(0);
            w.u8(e.error_class);
            w.u8(e.number);
            w.bytes(e.reason, e.size);
        }
    }
    if (msg->has_unknown_attributes) {
        const StunAtrUnknown &u = msg->unknown_attributes;
        uint16_t n = u.count;
        // The count comes from the caller's record, so it is cut to the array size before it
        // serves as an index limit.
        if (n > STUN_MAX_UNKNOWN_ATTRIBUTES)
            n = STUN_MAX_UNKNOWN_ATTRIBUTES;
        // An odd count repeats the last type to fill the word.
        uint16_t words = static_cast<uint16_t>((n + 1) / 2 * 2);
        // Three types A, B, C go out as A, B, C, C with length 8, and a parser then counts four. A
        // count of 0 gives words 0, so the loop does not run and n - 1 is never used as an index.
        w.u16(STUN_ATTR_UNKNOWN_ATTRIBUTES);
        w.u16(static_cast<uint16_t>(words * 2));
        for (uint16_t i = 0; i < words; i++)
            w.u16(u.types[i < n ? i : n - 1]);
    }
    if (msg->has_reflected_from)
        encode_address(w, STUN_ATTR_REFLECTED_FROM, msg->reflected_from);
    if (msg->has_xor_mapped_address)
        encode_address(w, STUN_ATTR_XOR_MAPPED_ADDRESS, msg->xor_mapped_address);
    if (msg->xor_only) {
        w.u16(STUN_ATTR_XOR_ONLY);
        w.u16(0);
    }
    if (msg->has_server_name)
        encodeAtrString(w, STUN_ATTR_SERVER_NAME, msg->server_name);
    if (msg->has_secondary_address)
        encode_address(w, STUN_ATTR_SECONDARY_ADDRESS, msg->secondary_address);

    // Has to come after all other attributes, since the HMAC covers everything written up to this
    // point.
    if (password && !w.failed) {
        // Keeps the HMAC from reading past the password's value array. The key may have any length
        // up to that, as it is not sent as an attribute here.
        if (password->size > STUN_MAX_STRING) {
            // The 24 bytes are a 4-byte attribute header and the 20-byte MAC. Asking for them
            // first makes the three writes below certain to fit. For a 28-byte request the length
            // hashed is 28 + 24 - 20 = 32.
            w.failed = true;
        } else if (w.room(24)) {
            // The integrity covers the message with its length already
            // counting the integrity attribute.
            put_be16(buf + 2, static_cast<uint16_t>(w.pos + 24 - STUN_HEADER_LEN));
            uint8_t mac[20];
            if (ztssl_hmac(reinterpret_cast<const unsigned char *>(password->value), password->size, buf, w.pos,
                           mac) != 0) {
                w.failed = true;
            } else {
                w.u16(STUN_ATTR_MESSAGE_INTEGRITY);
                w.u16(20);
                w.bytes(mac, sizeof mac);
            }
        }
    }
    // The failed test must come first: a writer that has not failed holds at least the 20-byte
    // header, so the subtraction cannot wrap. The second test keeps the body within the 16-bit
    // length field.
    if (w.failed || w.pos - STUN_HEADER_LEN > 0xffff)
        return 0;
    // With a password this stores the same value that was hashed, because pos has grown by exactly
    // 24 since; a different one would invalidate the MAC.
    put_be16(buf + 2, static_cast<uint16_t>(w.pos - STUN_HEADER_LEN));
    if (verbose)
        fprintf(stderr, "encoded STUN message type 0x%04x, %zu bytes\n", msg->hdr.msg_type, w.pos);
    return static_cast<int>(w.pos);
}

// Walks the attributes in one pass and gives up at the first bad one. The has_ flags are set
// before the value is checked, so they mean something only after a return of 1. When a type occurs
// twice, the later value replaces the earlier.
extern "C" int stun_parse_message(const uint8_t *data, size_t len, StunMessage *msg, int verbose)
{
    if (!data || !msg)
        return 0;
    memset(msg, 0, sizeof *msg);
    if (len < STUN_HEADER_LEN) {
        if (verbose)
            fprintf(stderr, "Bad message\n");
        return 0;
    }
    msg->hdr.msg_type = get_be16(data);
    msg->hdr.msg_length = get_be16(data + 2);
    memcpy(msg->hdr.id, data + 4, sizeof msg->hdr.id);
    // The datagram must be exactly header plus stated length: 32 bytes with a length of 12 pass,
    // 33 do not. After this, left never reaches beyond the caller's data.
    if (static_cast<size_t>(msg->hdr.msg_length) + STUN_HEADER_LEN != len) {
        if (verbose)
            fprintf(stderr, "Message header length doesn't match message size: %d - %d\n", msg->hdr.msg_length,
                    static_cast<int>(len));
        return 0;
    }

    const uint8_t *p = data + STUN_HEADER_LEN;
    size_t left = msg->hdr.msg_length;
    while (left > 0) {
        // Even the attribute's own header must fit.
        if (left < 4) {
            if (verbose)
                fprintf(stderr, "claims attribute is larger than size of message (attribute type=%d)\n", -1);
            return 0;
        }
        uint16_t type = get_be16(p);
        uint16_t alen = get_be16(p + 2);
        // Guards every read of the value below, and also keeps the subtraction at the end of the
        // loop from wrapping.
        if (static_cast<size_t>(alen) + 4 > left) {
            if (verbose)
                fprintf(stderr, "claims attribute is larger than size of message (attribute type=%d)\n", type);
            return 0;
        }
        const uint8_t *v = p + 4;
        bool ok = true;
        switch (type) {
        case STUN_ATTR_MAPPED_ADDRESS:
            msg->has_mapped_address = 1;
            ok = parse_address(v, alen, &msg->mapped_address, verbose);
            break;
        case STUN_ATTR_RESPONSE_ADDRESS:
            msg->has_response_address = 1;
            ok = parse_address(v, alen, &msg->response_address, verbose);
            break;
        case STUN_ATTR_CHANGE_REQUEST:
            msg->has_change_request = 1;
            ok = alen == 4;
            if (ok)
                msg->change_request = get_be32(v);
            break;
        case STUN_ATTR_SOURCE_ADDRESS:
            msg->has_source_address = 1;
            ok = parse_address(v, alen, &msg->source_address, verbose);
            break;
        case STUN_ATTR_CHANGED_ADDRESS:
            msg->has_changed_address = 1;
            ok = parse_address(v, alen, &msg->changed_address, verbose);
            break;
        case STUN_ATTR_USERNAME:
            msg->has_username = 1;
            ok = parse_string(v, alen, &msg->username, verbose);
            break;
        case STUN_ATTR_PASSWORD:
            msg->has_password = 1;
            ok = parse_string(v, alen, &msg->password, verbose);
            break;
        case STUN_ATTR_MESSAGE_INTEGRITY:
            msg->has_message_integrity = 1;
            ok = alen == 20;
            if (ok)
                memcpy(msg->message_integrity, v, 20);
            break;
        case STUN_ATTR_ERROR_CODE: {
            msg->has_error_code = 1;
            // Four bytes of class and number come before the reason.
            ok = alen >= 4 && alen < 262;
            if (ok) {
                StunAtrError &e = msg->error_code;
                // The class is the hundreds digit and the number the rest, so error 420 arrives as
                // 4 and 20.
                e.error_class = v[2] & 0x7;
                e.number = v[3];
                size_t n = alen - 4u;
                if (n > sizeof e.reason)
                    n = sizeof e.reason;   // the record holds 256 bytes
                memcpy(e.reason, v + 4, n);
                e.size = static_cast<uint16_t>(n);
            }
            break;
        }
        case STUN_ATTR_UNKNOWN_ATTRIBUTES: {
            msg->has_unknown_attributes = 1;
            // In effect 0, 4, 8, 12 or 16 bytes. With 12 bytes there are six types, of which the
            // first four are kept and count becomes 4.
            ok = alen <= 17 && alen % 4 == 0;
            if (ok) {
                // Up to 8 types fit the attribute; the record keeps the
                // first 4 and never writes past them.
                StunAtrUnknown &u = msg->unknown_attributes;
                uint16_t n = static_cast<uint16_t>(alen / 2);
                if (n > STUN_MAX_UNKNOWN_ATTRIBUTES)
                    n = STUN_MAX_UNKNOWN_ATTRIBUTES;
                for (uint16_t i = 0; i < n; i++)
                    u.types[i] = get_be16(v + 2 * i);
                u.count = n;
            }
            break;
        }
        case STUN_ATTR_REFLECTED_FROM:
            msg->has_reflected_from = 1;
            ok = parse_address(v, alen, &msg->reflected_from, verbose);
            break;
        case STUN_ATTR_XOR_MAPPED_ADDRESS:
            msg->has_xor_mapped_address = 1;
            ok = parse_address(v, alen, &msg->xor_mapped_address, verbose);
            break;
        case STUN_ATTR_XOR_ONLY:
            // Presence alone is the information, so no value is read; the step below still passes
            // over alen bytes.
            msg->xor_only = 1;
            break;
        case STUN_ATTR_SERVER_NAME:
            msg->has_server_name = 1;
            ok = parse_string(v, alen, &msg->server_name, verbose);
            break;
        case STUN_ATTR_SECONDARY_ADDRESS:
            msg->has_secondary_address = 1;
            ok = parse_address(v, alen, &msg->secondary_address, verbose);
            break;
        default:
            // Comprehension-required types we do not know reject the
            // message; optional ones (0x8000 and up) are skipped.
            if (type < 0x8000) {
                if (verbose)
                    fprintf(stderr, "Unknown attribute: %i\n", type);
                return 0;
            }
            break;
        }
        if (!ok) {
            if (verbose)
                fprintf(stderr, "problem parsing attribute 0x%04x\n", type);
            return 0;
        }
        // Steps by the exact length with no padding added. A mapped address moves p by 12, and the
        // loop ends when left reaches exactly 0.
        p += 4 + alen;
        left -= 4 + alen;
    }
    return 1;
}

extern "C" int stun_make_binding_request(uint8_t *buf, size_t size)
{
    // The request is the 20-byte header plus one CHANGE-REQUEST of 4 + 4 bytes, which makes 28.
    if (!buf || size < STUN_BINDING_REQUEST_LEN)
        return -1;
    StunMessage req;
    if (stunBuildReqSimple(&req) != 0)
        return -1;
    int n = stunEncodeMessage(&req, buf, size, nullptr, 0);
    // The encoder reports failure as 0, while callers of this function test for -1.
    return n > 0 ? n : -1;
}

extern "C" int stun_parse_mapped_address(const uint8_t *data, size_t len, char *text, size_t size)
{
    if (!data || !text || size == 0)
        return -1;
    StunMessage resp;
    if (!stun_parse_message(data, len, &resp, 0))
        return -1;
    if (resp.hdr.id[0] != 1) {
        P2P_LOG(2, "resp.msgHdr.id.octet[0] is %c\n", resp.hdr.id[0]);
        return -1;
    }
    // Only the plain attribute counts: an answer carrying just the XOR-mapped address ends here
    // with -1.
    if (!resp.has_mapped_address)
        return -1;
    uint32_t a = resp.mapped_address.addr;
    int n = snprintf(text, size, "%d.%d.%d.%d:%d", static_cast<int>(a >> 24), static_cast<int>((a >> 16) & 0xff),
                     static_cast<int>((a >> 8) & 0xff), static_cast<int>(a & 0xff),
                     static_cast<int>(resp.mapped_address.port));
    // snprintf returns the length it needed, so a result of size or more means the text was cut,
    // and text then holds the shortened form. The longest result has 21 characters, so 22 bytes
    // always suffice.
    if (n < 0 || static_cast<size_t>(n) >= size)
        return -1;
    return 0;
}
