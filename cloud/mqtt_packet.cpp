// MQTT packet serialisers and readers (see mqtt_packet.h).
#include "cloud/mqtt_packet.h"

#include <stdlib.h>
#include <string.h>

#include "cloud/cloud_log.h"

// Builds MQTT packets in heap buffers of exactly their size and takes received bytes apart through
// a bounded cursor. CONNECT, SUBSCRIBE and PUBLISH are made in two passes: a Budget sums the
// remaining length and checks the limits, then the mqtt_write functions fill the allocated buffer
// without any bounds check. Both passes must agree on each field and condition, since that sum is
// what keeps the writes inside the buffer. Acknowledgements and header-only packets have a fixed
// size and skip the sum. Readers share a failure flag that stays set, so a caller can make several
// reads and test once.
const mqtt_connect_options mqtt_connect_options_initializer = {
    .struct_id = {'M', 'Q', 'T', 'C'},
    .struct_version = 0,
    .MQTTVersion = 4,
    .clientID = {nullptr, {0, nullptr}},
    .keepAliveInterval = 60,
    .cleansession = 1,
    .willFlag = 0,
    .will = {.struct_id = {'M', 'Q', 'T', 'W'},
             .struct_version = 0,
             .topicName = {nullptr, {0, nullptr}},
             .message = {nullptr, {0, nullptr}},
             .retained = 0,
             .qos = 0},
    .username = {nullptr, {0, nullptr}},
    .password = {nullptr, {0, nullptr}},
};

namespace {

// Remaining-length budget of one packet; false once it is over the limit.
struct Budget {
    // 64 bits wide, so that adding several large lengths cannot wrap before the comparison with
    // the limit.
    uint64_t total = 0;
    // Never returns to true, so a serialiser can add all its fields and test once at the end.
    bool ok = true;
    void add(uint64_t n)
    {
        total += n;
        if (total > MQTT_REMAINING_MAX)
            ok = false;
    }
    void add_string(const mqtt_string *s)
    {
        size_t n = mqtt_string_len(s);
        // The length prefix has 16 bits; a longer string would have its length cut by the cast in
        // mqtt_write_string while all its bytes were still copied.
        if (n > MQTT_STRING_MAX)
            ok = false;
        // Prefix plus text: "abc" costs 5 bytes, and an absent string still costs 2 because a zero
        // length is written for it.
        add(2 + (uint64_t)n);
    }
};

// Leaves *out_len untouched when malloc fails, so the returned pointer is what tells success.
uint8_t *alloc_packet(uint32_t remaining, int *out_len)
{
    size_t n = mqtt_packet_len(remaining);
    auto *buf = static_cast<uint8_t *>(malloc(n));
    if (buf && out_len)
        *out_len = (int)n;
    return buf;
}

} // namespace

size_t mqtt_string_len(const mqtt_string *s)
{
    if (!s)
        return 0;
    // The length follows the form that is written, so size and bytes agree
    // even when a caller set both forms.
    if (s->lenstring.len > 0 && s->lenstring.data)
        return (size_t)s->lenstring.len;
    if (s->cstring)
        return strlen(s->cstring);
    return 0;
}

// Presence is not length: an empty cstring counts as present, so CONNECT sets its flag and writes
// a zero length for it.
int mqtt_string_present(const mqtt_string *s)
{
    return s && (s->cstring || (s->lenstring.len > 0 && s->lenstring.data));
}

void mqtt_write_char(uint8_t **cursor, uint8_t c)
{
    **cursor = c;
    (*cursor)++;
}

void mqtt_write_int(uint8_t **cursor, uint16_t v)
{
    // High byte first, as MQTT wants it: 0x1234 goes out as 0x12, 0x34.
    mqtt_write_char(cursor, (uint8_t)(v >> 8));
    mqtt_write_char(cursor, (uint8_t)(v & 0xff));
}

void mqtt_write_cstring(uint8_t **cursor, const char *text)
{
    // Null text is written as an empty string. The terminator is not copied, and the length must
    // already be known to fit 16 bits.
    size_t n = text ? strlen(text) : 0;
    mqtt_write_int(cursor, (uint16_t)n);
    if (n) {
        memcpy(*cursor, text, n);
        *cursor += n;
    }
}

void mqtt_write_string(uint8_t **cursor, const mqtt_string *s)
{
    if (s && s->lenstring.len > 0 && s->lenstring.data) {
        mqtt_write_int(cursor, (uint16_t)s->lenstring.len);
        memcpy(*cursor, s->lenstring.data, (size_t)s->lenstring.len);
        *cursor += s->lenstring.len;
    } else if (s && s->cstring) {
        mqtt_write_cstring(cursor, s->cstring);
    } else {
        mqtt_write_int(cursor, 0);
    }
}

int mqtt_packet_encode(uint8_t *buf, uint32_t remaining)
{
    int n = 0;
    // Seven bits per byte, lowest group first, with the top bit meaning that more follow: 200
    // gives 0xC8, 0x01. The test comes last so that 0 still writes one byte.
    do {
        uint8_t d = remaining % 128;
        remaining /= 128;
        if (remaining > 0)
            d |= 0x80;
        buf[n++] = d;
    } while (remaining > 0 && n < MQTT_REMAINING_BYTES_MAX);
    return n;
}

size_t mqtt_packet_len(uint32_t remaining)
{
    size_t n = 1 + (size_t)remaining;
    // The steps are powers of 128 and must match the number of bytes mqtt_packet_encode writes:
    // 127 makes a packet of 129 bytes, 128 one of 131.
    if (remaining < 128)
        n += 1;
    else if (remaining < 16384)
        n += 2;
    else if (remaining < 2097152)
        n += 3;
    else
        n += 4;
    return n;
}

uint8_t *mqtt_serialize_connect(const mqtt_connect_options *o, int *out_len)
{
    if (!o || !out_len || (o->MQTTVersion != 4 && o->MQTTVersion != 3))
        return nullptr;
    Budget b;
    // Name with its prefix, level, flags and keepalive: 2 + 4 + 1 + 1 + 2 = 10 for "MQTT", two
    // more for "MQIsdp".
    b.add(o->MQTTVersion == 4 ? 10 : 12);
    b.add_string(&o->clientID);
    if (o->willFlag) {
        b.add_string(&o->will.topicName);
        b.add_string(&o->will.message);
    }
    // Decided once and used for the size, the flags and the body, so the three cannot disagree.
    bool user = mqtt_string_present(&o->username);
    bool pass = mqtt_string_present(&o->password);
    if (user)
        b.add_string(&o->username);
    if (pass)
        b.add_string(&o->password);
    if (!b.ok)
        return nullptr;
    // The cast loses nothing, because ok guarantees a total of at most MQTT_REMAINING_MAX.
    uint32_t rem = (uint32_t)b.total;
    uint8_t *buf = alloc_packet(rem, out_len);
    if (!buf) {
        CLOUD_IOT_LOG(CLOUD_LOG_ERROR, "buf malloc error.\n");
        return nullptr;
    }
    uint8_t *p = buf;
    mqtt_write_char(&p, 0x10);
    p += mqtt_packet_encode(p, rem);
    if (o->MQTTVersion == 4) {
        mqtt_write_cstring(&p, "MQTT");
        mqtt_write_char(&p, 4);
    } else {
        mqtt_write_cstring(&p, "MQIsdp");
        mqtt_write_char(&p, 3);
    }
    uint8_t flags = 0;
    if (o->cleansession)
        flags |= 0x02;
    if (o->willFlag) {
        flags |= 0x04;
        // The will's QoS sits in bits 3 and 4: a retained will at QoS 1 with a clean session gives
        // 0x2E.
        flags |= (uint8_t)((o->will.qos & 3) << 3);
        if (o->will.retained)
            flags |= 0x20;
    }
    if (pass)
        flags |= 0x40;
    if (user)
        flags |= 0x80;
    mqtt_write_char(&p, flags);
    mqtt_write_int(&p, o->keepAliveInterval);
    // The broker tells these fields apart by the flags and their order alone, so the order must
    // stay: client id, will topic, will message, user name, password.
    mqtt_write_string(&p, &o->clientID);
    if (o->willFlag) {
        mqtt_write_string(&p, &o->will.topicName);
        mqtt_write_string(&p, &o->will.message);
    }
    if (user)
        mqtt_write_string(&p, &o->username);
    if (pass)
        mqtt_write_string(&p, &o->password);
    // The user name is an account id, not a secret; the password (the JWT)
    // is never logged.
    CLOUD_IOT_LOG(CLOUD_LOG_TRACE, "CONNECT keepalive:%u, will:%u, username:%.*s, cleansession:%u\n",
                  (unsigned)o->keepAliveInterval, (unsigned)o->willFlag,
                  user ? (int)mqtt_string_len(&o->username) : 0,
                  user ? (o->username.lenstring.len > 0 ? o->username.lenstring.data : o->username.cstring) : "",
                  (unsigned)o->cleansession);
    return buf;
}

uint8_t *mqtt_serialize_subscribe(uint8_t dup, uint16_t packet_id, int count, const mqtt_string topics[],
                                  const int32_t qoss[], int *out_len)
{
    if (!out_len || count < 0 || (count > 0 && (!topics || !qoss)))
        return nullptr;
    Budget b;
    b.add(2);
    for (int i = 0; i < count; i++) {
        b.add_string(&topics[i]);
        // One QoS byte follows each topic: a single topic "a/b" makes 2 + 5 + 1 = 8.
        b.add(1);
    }
    if (!b.ok)
        return nullptr;
    uint32_t rem = (uint32_t)b.total;
    uint8_t *buf = alloc_packet(rem, out_len);
    if (!buf)
        return nullptr;
    uint8_t *p = buf;
    // Type 8 in the high half; the 0x02 is a fixed bit the protocol demands for SUBSCRIBE.
    mqtt_write_char(&p, (uint8_t)(0x82 | (dup ? 0x08 : 0)));
    p += mqtt_packet_encode(p, rem);
    mqtt_write_int(&p, packet_id);
    for (int i = 0; i < count; i++) {
        mqtt_write_string(&p, &topics[i]);
        mqtt_write_char(&p, (uint8_t)(qoss[i] & 0xff));
    }
    return buf;
}

uint8_t *mqtt_serialize_publish(uint8_t dup, int qos, uint8_t retained, uint16_t packet_id, mqtt_string topic,
                                const void *payload, uint32_t payload_len, int *out_len)
{
    if (!out_len || (payload_len && !payload))
        return nullptr;
    Budget b;
    b.add_string(&topic);
    b.add(payload_len);
    // Only QoS 1 and 2 carry a packet id; the write below must use the same condition.
    if (qos > 0)
        b.add(2);
    if (!b.ok)
        return nullptr;
    uint32_t rem = (uint32_t)b.total;
    uint8_t *buf = alloc_packet(rem, out_len);
    if (!buf)
        return nullptr;
    uint8_t *p = buf;
    // DUP is bit 3, QoS bits 1 and 2, retain bit 0: a retained first send at QoS 1 starts with
    // 0x33.
    mqtt_write_char(&p, (uint8_t)(0x30 | (dup ? 0x08 : 0) | ((qos & 3) << 1) | (retained ? 1 : 0)));
    p += mqtt_packet_encode(p, rem);
    mqtt_write_string(&p, &topic);
    if (qos > 0)
        mqtt_write_int(&p, packet_id);
    // The payload has no length of its own; the receiver takes what is left of the remaining
    // length. An empty payload may be a null pointer, hence the test.
    if (payload_len)
        memcpy(p, payload, payload_len);
    return buf;
}

uint8_t *mqtt_serialize_ack(int packet_type, uint8_t dup, uint16_t packet_id, int *out_len)
{
    // The range test relies on the four acknowledgement types being consecutive, 4 to 7.
    if (!out_len || packet_type < MQTT_PUBACK || packet_type > MQTT_PUBCOMP)
        return nullptr;
    uint8_t *buf = alloc_packet(2, out_len);
    if (!buf)
        return nullptr;
    uint8_t *p = buf;
    uint8_t first = (uint8_t)((packet_type << 4) | (dup ? 0x08 : 0));
    // PUBREL has a fixed 0x02 in its low bits, so it starts with 0x62 where PUBACK starts with
    // 0x40.
    if (packet_type == MQTT_PUBREL)
        first |= 0x02;
    mqtt_write_char(&p, first);
    p += mqtt_packet_encode(p, 2);
    mqtt_write_int(&p, packet_id);
    return buf;
}

namespace {

// A packet that is its fixed header alone.
uint8_t *header_only(uint8_t header, int *out_len)
{
    if (!out_len)
        return nullptr;
    // A remaining length of 0 yields a two-byte buffer, filled exactly by the two writes below.
    uint8_t *buf = alloc_packet(0, out_len);
    if (!buf)
        return nullptr;
    buf[0] = header;
    buf[1] = 0x00;
    return buf;
}

} // namespace

uint8_t *mqtt_serialize_ping_req(int *out_len)
{
    return header_only(MQTT_PINGREQ << 4, out_len);
}

uint8_t *mqtt_serialize_disconnect(int *out_len)
{
    return header_only(MQTT_DISCONNECT << 4, out_len);
}

void mqtt_reader_init(mqtt_reader *r, const uint8_t *data, size_t len)
{
    r->pos = data;
    // Null data gives an empty span whatever len says, so the first read of a byte fails.
    r->end = data ? data + len : data;
    r->failed = 0;
}

// Reporting nothing left after a failure makes later byte reads fail too, rather than resume at a
// misplaced position.
size_t mqtt_reader_left(const mqtt_reader *r) { return r->failed ? 0 : (size_t)(r->end - r->pos); }

int mqtt_read_char(mqtt_reader *r)
{
    if (mqtt_reader_left(r) < 1) {
        r->failed = 1;
        // Cannot be mistaken for data, which is 0 to 255 here and 0 to 65535 in mqtt_read_int.
        return -1;
    }
    return *r->pos++;
}

int mqtt_read_int(mqtt_reader *r)
{
    // A single remaining byte is not consumed; the read takes both or neither.
    if (mqtt_reader_left(r) < 2) {
        r->failed = 1;
        return -1;
    }
    int v = (r->pos[0] << 8) | r->pos[1];
    r->pos += 2;
    return v;
}

const uint8_t *mqtt_read_bytes(mqtt_reader *r, size_t n)
{
    if (mqtt_reader_left(r) < n) {
        r->failed = 1;
        return nullptr;
    }
    // Points into the caller's buffer without copying, so it is valid only as long as that buffer.
    // For n = 0 the pointer may be null without a failure; the failed flag decides.
    const uint8_t *p = r->pos;
    r->pos += n;
    return p;
}
