// MQTT control packets the camera writes (3.1.1, and CONNECT also in the
// older 3.1 form) and the bounded readers with which the client takes apart
// what the broker sends. Our own code over byte buffers: every serialiser
// allocates a packet of exactly its size from the heap, which the caller
// sends and frees.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MQTT_CONNECT = 1,
    MQTT_CONNACK = 2,
    MQTT_PUBLISH = 3,
    MQTT_PUBACK = 4,
    MQTT_PUBREC = 5,
    MQTT_PUBREL = 6,
    MQTT_PUBCOMP = 7,
    MQTT_SUBSCRIBE = 8,
    MQTT_SUBACK = 9,
    MQTT_UNSUBSCRIBE = 10,
    MQTT_UNSUBACK = 11,
    MQTT_PINGREQ = 12,
    MQTT_PINGRESP = 13,
    MQTT_DISCONNECT = 14,
};

enum {
    MQTT_STRING_MAX = 65535,
    MQTT_REMAINING_MAX = 268435455,     // four length bytes
    MQTT_REMAINING_BYTES_MAX = 4,
};

// A string given as NUL-terminated text or as counted bytes; exactly one
// form is meant to be set.
typedef struct mqtt_lenstring {
    int32_t len;
    const char *data;
} mqtt_lenstring;

typedef struct mqtt_string {
    const char *cstring;
    mqtt_lenstring lenstring;
} mqtt_string;

typedef struct mqtt_will_options {
    char struct_id[4];          // "MQTW"
    int32_t struct_version;     // 0
    mqtt_string topicName;
    mqtt_string message;
    uint8_t retained;
    uint8_t qos;
} mqtt_will_options;

typedef struct mqtt_connect_options {
    char struct_id[4];          // "MQTC"
    int32_t struct_version;     // 0
    int32_t MQTTVersion;        // 4 (3.1.1) or 3 (3.1)
    mqtt_string clientID;
    uint16_t keepAliveInterval; // seconds
    uint8_t cleansession;
    uint8_t willFlag;
    mqtt_will_options will;
    mqtt_string username;
    mqtt_string password;
} mqtt_connect_options;

// Version 4, keepalive 60, clean session, no will, every string empty.
extern const mqtt_connect_options mqtt_connect_options_initializer;

typedef struct mqtt_message {
    int32_t qos;
    uint8_t retained;
    uint8_t dup;
    uint16_t id;
    void *payload;
    uint32_t payloadlen;
} mqtt_message;

// The length the string is written with (0 for an empty string; a negative
// count is empty).
size_t mqtt_string_len(const mqtt_string *s);
// True when text or counted bytes are given.
int mqtt_string_present(const mqtt_string *s);

// Serialisers: the packet, or none (bad arguments, a string over 65535
// bytes, a packet too long for four length bytes, short memory); `*out_len`
// is the packet's size.
uint8_t *mqtt_serialize_connect(const mqtt_connect_options *options, int *out_len);
uint8_t *mqtt_serialize_subscribe(uint8_t dup, uint16_t packet_id, int count, const mqtt_string topics[],
                                  const int32_t qoss[], int *out_len);
uint8_t *mqtt_serialize_publish(uint8_t dup, int qos, uint8_t retained, uint16_t packet_id, mqtt_string topic,
                                const void *payload, uint32_t payload_len, int *out_len);
// PUBACK, PUBREC, PUBREL (which also sets 0x02) or PUBCOMP.
uint8_t *mqtt_serialize_ack(int packet_type, uint8_t dup, uint16_t packet_id, int *out_len);
uint8_t *mqtt_serialize_ping_req(int *out_len);
// Ends a session on purpose: the broker then drops the will.
uint8_t *mqtt_serialize_disconnect(int *out_len);

// Writers advance a cursor through a buffer sized by the caller.
void mqtt_write_char(uint8_t **cursor, uint8_t c);
void mqtt_write_int(uint8_t **cursor, uint16_t v);
void mqtt_write_cstring(uint8_t **cursor, const char *text);
void mqtt_write_string(uint8_t **cursor, const mqtt_string *s);
// Writes the remaining-length bytes; their number.
int mqtt_packet_encode(uint8_t *buf, uint32_t remaining);
// 1 + length bytes + remaining.
size_t mqtt_packet_len(uint32_t remaining);

// Readers over a byte span. A read past the end takes nothing and marks
// the reader failed; the result is then -1.
typedef struct mqtt_reader {
    const uint8_t *pos;
    const uint8_t *end;
    int failed;
} mqtt_reader;

void mqtt_reader_init(mqtt_reader *r, const uint8_t *data, size_t len);
size_t mqtt_reader_left(const mqtt_reader *r);
int mqtt_read_char(mqtt_reader *r);
int mqtt_read_int(mqtt_reader *r);
// Takes `n` bytes: a pointer to them, or none when fewer are left.
const uint8_t *mqtt_read_bytes(mqtt_reader *r, size_t n);

#ifdef __cplusplus
}
#endif
