// Payloads of the cloud messages, read and written field by field.
#include "cloud/cloud_msgs.h"

#include <cstring>

#include "platform/bytes.h"

namespace {

// The source field may be full and have no terminator, so the scan is bounded by the field and by
// cap - 1: with cap 65 and field 64, up to 64 characters are copied and the terminator lands at
// index 64. cap must be at least 1, or cap - 1 wraps.
void copy_text(char *dst, size_t cap, const uint8_t *src, size_t field)
{
    size_t n = strnlen(reinterpret_cast<const char *>(src), field < cap ? field : cap - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Looking one character past the field tells a text that just fits from one too long, without
// scanning the rest. A text of exactly field characters is stored with no terminator, which
// copy_text accepts. On false, dst is untouched.
bool put_text(uint8_t *dst, size_t field, const char *text)
{
    size_t n = strnlen(text, field + 1);
    if (n > field)
        return false;
    std::memset(dst, 0, field);
    std::memcpy(dst, text, n);
    return true;
}

// cloud_server_type_pack copies a name at its full length, so each entry must fit in
// CLOUD_SERVER_TYPE_LEN bytes.
const char *const k_server_types[] = {"alpha", "beta", "beta2", "beta3", "beta4", "beta5", "beta6", "prod",
                                      "staging"};

} // namespace

extern "C" int cloud_client_ctrl_pack(uint32_t kind, uint8_t *out, size_t size)
{
    if (!out || size < CLOUD_CLIENT_CTRL_LEN)
        return -1;
    std::memset(out, 0, CLOUD_CLIENT_CTRL_LEN);
    put_le32(out, kind);
    return 0;
}

// Only an exact name from the table is packed; for another name out keeps its old contents.
extern "C" int cloud_server_type_pack(const char *name, uint8_t *out, size_t size)
{
    if (!name || !out || size < CLOUD_SERVER_TYPE_LEN)
        return -1;
    for (const char *t : k_server_types) {
        if (std::strcmp(name, t) == 0) {
            std::memset(out, 0, CLOUD_SERVER_TYPE_LEN);
            std::memcpy(out, t, std::strlen(t));
            return 0;
        }
    }
    return -1;
}

// Unlike the pack side, it demands the exact length and does not look the name up, so a caller can
// receive a text outside k_server_types.
extern "C" int cloud_server_type_parse(const uint8_t *data, size_t len, char out[CLOUD_SERVER_TYPE_LEN + 1])
{
    if (!data || !out || len != CLOUD_SERVER_TYPE_LEN)
        return -1;
    copy_text(out, CLOUD_SERVER_TYPE_LEN + 1, data, CLOUD_SERVER_TYPE_LEN);
    return 0;
}

namespace {

// Both kinds carry the same token fields; parse and pack share this test so that they agree on the
// layout.
bool token_kind(uint32_t kind)
{
    return kind == CLOUD_OUT_KIND_SERVICE_TOKEN_ANY || kind == CLOUD_OUT_KIND_SERVICE_TOKEN;
}

} // namespace

extern "C" int cloud_notify_msg_parse(const uint8_t *data, size_t len, CloudNotifyMsg *out)
{
    if (!data || !out || len != CLOUD_CLIENT_OUT_LEN)
        return -1;
    // Fields that the kind does not carry stay zero or empty. A kind not handled below still
    // succeeds, with only kind filled in.
    std::memset(out, 0, sizeof *out);
    out->kind = get_le32(data);
    // Both kinds use the same offset, read as unsigned for the bind status and as signed for the
    // service level.
    if (out->kind == CLOUD_OUT_KIND_BIND_STATUS)
        out->status = get_le32(data + CLOUD_OUT_STATUS_OFF);
    else if (out->kind == CLOUD_OUT_KIND_SERVICE_LEVEL)
        out->service_level = static_cast<int32_t>(get_le32(data + CLOUD_OUT_STATUS_OFF));
    if (token_kind(out->kind)) {
        copy_text(out->service_id, sizeof out->service_id, data + CLOUD_OUT_SERVICE_ID_OFF, CLOUD_OUT_SERVICE_ID_LEN);
        out->time_obtained = get_le32(data + CLOUD_OUT_TIME_OFF);
        out->validity = get_le32(data + CLOUD_OUT_VALIDITY_OFF);
        copy_text(out->token, sizeof out->token, data + CLOUD_OUT_TOKEN_OFF, CLOUD_OUT_TOKEN_LEN);
        copy_text(out->service_url, sizeof out->service_url, data + CLOUD_OUT_SERVICE_URL_OFF, CLOUD_OUT_URL_LEN);
    }
    return 0;
}

extern "C" int cloud_notify_msg_pack(const CloudNotifyMsg *m, uint8_t *out, size_t size)
{
    if (!m || !out || size < CLOUD_CLIENT_OUT_LEN)
        return -1;
    std::memset(out, 0, CLOUD_CLIENT_OUT_LEN);
    put_le32(out, m->kind);
    if (m->kind == CLOUD_OUT_KIND_BIND_STATUS)
        put_le32(out + CLOUD_OUT_STATUS_OFF, m->status);
    else if (m->kind == CLOUD_OUT_KIND_SERVICE_LEVEL)
        put_le32(out + CLOUD_OUT_STATUS_OFF, static_cast<uint32_t>(m->service_level));
    if (token_kind(m->kind)) {
        put_le32(out + CLOUD_OUT_TIME_OFF, m->time_obtained);
        put_le32(out + CLOUD_OUT_VALIDITY_OFF, m->validity);
        if (!put_text(out + CLOUD_OUT_SERVICE_ID_OFF, CLOUD_OUT_SERVICE_ID_LEN, m->service_id) ||
            !put_text(out + CLOUD_OUT_TOKEN_OFF, CLOUD_OUT_TOKEN_LEN, m->token) ||
            !put_text(out + CLOUD_OUT_SERVICE_URL_OFF, CLOUD_OUT_URL_LEN, m->service_url)) {
            // An earlier text may already be in place when a later one proves too long; clearing
            // everything leaves no half-filled message behind.
            std::memset(out, 0, CLOUD_CLIENT_OUT_LEN);
            return -1;
        }
    }
    return 0;
}

extern "C" int telemetry_event_pack_count(uint32_t event_id, uint8_t *out, size_t size)
{
    if (!out || size < TELEMETRY_EVENT_LEN)
        return -1;
    std::memset(out, 0, TELEMETRY_EVENT_LEN);
    put_le32(out, event_id);
    put_le32(out + 4, TELEMETRY_SUBTYPE_COUNT);
    put_le32(out + 8, 1);
    return 0;
}

extern "C" int telemetry_event_pack_duration(uint32_t event_id, double seconds, uint8_t *out, size_t size)
{
    if (!out || size < TELEMETRY_EVENT_LEN)
        return -1;
    std::memset(out, 0, TELEMETRY_EVENT_LEN);
    put_le32(out, event_id);
    put_le32(out + 4, TELEMETRY_SUBTYPE_DURATION);
    uint64_t bits;
    static_assert(sizeof bits == sizeof seconds, "IEEE double");
    // Copies the bit pattern, since a cast would convert the value. Writing it as an integer fixes
    // the byte order on any host: 1.5 is 0x3FF8000000000000, so bytes 8 to 13 are 0, byte 14 is F8
    // and byte 15 is 3F.
    std::memcpy(&bits, &seconds, sizeof bits);
    put_le64(out + 8, bits);
    return 0;
}

extern "C" int telemetry_event_parse(const uint8_t *data, size_t len, TelemetryEvent *out)
{
    if (!data || !out || len != TELEMETRY_EVENT_LEN)
        return -1;
    out->type = get_le32(data);
    out->subtype = get_le32(data + 4);
    // Left as raw bytes because the meaning depends on subtype: a count is a 32-bit integer, a
    // duration the bits of a double.
    std::memcpy(out->detail, data + 8, sizeof out->detail);
    return 0;
}

// Only the first byte counts, and longer data is accepted. Callers have to test for a negative
// result first, as -1 is also nonzero.
extern "C" int vorn_care_status_parse(const uint8_t *data, size_t len)
{
    if (!data || len < 1)
        return -1;
    return data[0] != 0 ? 1 : 0;
}

extern "C" int iot_ring_pack(const IotRingMsg *m, uint8_t *out, size_t size)
{
    if (!m || !out || size < IOT_RING_LEN)
        return -1;
    put_le32(out, m->seconds);
    put_le16(out + 4, m->sound_type);
    // Zeroes the last two bytes explicitly, since out is not cleared beforehand: 30 seconds with
    // sound 2 gives 1E 00 00 00 02 00 00 00.
    put_le16(out + 6, 0);
    return 0;
}

extern "C" int iot_ring_parse(const uint8_t *data, size_t len, IotRingMsg *out)
{
    if (!data || !out || len != IOT_RING_LEN)
        return -1;
    out->seconds = get_le32(data);
    out->sound_type = get_le16(data + 4);
    return 0;
}
