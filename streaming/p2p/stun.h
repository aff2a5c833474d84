// Classic STUN (RFC 3489) as the P2P module needs it: the binding request
// that asks a STUN server for the camera's public address, and the parser
// that reads the address out of the answer.
//
// Classic STUN has a 20-byte header (type, length, 16-byte transaction id,
// no magic cookie) followed by type-length-value attributes, every field
// big-endian. The message record below is what the parser fills and the
// encoder reads; addresses in it are in host byte order.
//
// Pure functions over caller buffers: no state, any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    STUN_HEADER_LEN = 20,
    STUN_BINDING_REQUEST_LEN = 28,
    STUN_MAX_STRING = 256,
    STUN_MAX_UNKNOWN_ATTRIBUTES = 4,
    STUN_DEFAULT_PORT = 3478,
};

// Message types.
enum {
    STUN_BINDING_REQUEST = 0x0001,
    STUN_BINDING_RESPONSE = 0x0101,
    STUN_BINDING_ERROR_RESPONSE = 0x0111,
};

// Attribute types.
enum {
    STUN_ATTR_MAPPED_ADDRESS = 0x0001,
    STUN_ATTR_RESPONSE_ADDRESS = 0x0002,
    STUN_ATTR_CHANGE_REQUEST = 0x0003,
    STUN_ATTR_SOURCE_ADDRESS = 0x0004,
    STUN_ATTR_CHANGED_ADDRESS = 0x0005,
    STUN_ATTR_USERNAME = 0x0006,
    STUN_ATTR_PASSWORD = 0x0007,
    STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
    STUN_ATTR_ERROR_CODE = 0x0009,
    STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A,
    STUN_ATTR_REFLECTED_FROM = 0x000B,
    STUN_ATTR_XOR_ONLY = 0x0021,
    STUN_ATTR_XOR_MAPPED_ADDRESS = 0x8020,
    STUN_ATTR_SERVER_NAME = 0x8022,
    STUN_ATTR_SECONDARY_ADDRESS = 0x8050,
};

enum { STUN_FAMILY_IPV4 = 1, STUN_FAMILY_IPV6 = 2 };

typedef struct StunMsgHdr {
    uint16_t msg_type;
    uint16_t msg_length;   // bytes after the header
    uint8_t id[16];        // transaction id
} StunMsgHdr;

typedef struct StunAddress4 {
    uint8_t pad;
    uint8_t family;
    uint16_t port;         // host order
    uint32_t addr;         // host order
} StunAddress4;

typedef struct StunAtrString {
    char value[STUN_MAX_STRING];   // NUL-terminated when parsed
    uint16_t size;                 // bytes on the wire (a multiple of 4)
} StunAtrString;

typedef struct StunAtrError {
    uint8_t error_class;
    uint8_t number;
    char reason[STUN_MAX_STRING];  // not terminated; `size` bytes
    uint16_t size;
} StunAtrError;

typedef struct StunAtrUnknown {
    uint16_t types[STUN_MAX_UNKNOWN_ATTRIBUTES];
    uint16_t count;
} StunAtrUnknown;

typedef struct StunMessage {
    StunMsgHdr hdr;
    int has_mapped_address;
    StunAddress4 mapped_address;
    int has_response_address;
    StunAddress4 response_address;
    int has_change_request;
    uint32_t change_request;
    int has_source_address;
    StunAddress4 source_address;
    int has_changed_address;
    StunAddress4 changed_address;
    int has_username;
    StunAtrString username;
    int has_password;
    StunAtrString password;
    int has_message_integrity;
    uint8_t message_integrity[20];
    int has_error_code;
    StunAtrError error_code;
    int has_unknown_attributes;
    StunAtrUnknown unknown_attributes;
    int has_reflected_from;
    StunAddress4 reflected_from;
    int has_xor_mapped_address;
    StunAddress4 xor_mapped_address;   // as carried; classic STUN defines no XOR
    int xor_only;
    int has_server_name;
    StunAtrString server_name;
    int has_secondary_address;
    StunAddress4 secondary_address;
} StunMessage;

// Fills `msg` as a Binding Request with a fresh random transaction id (its
// first octet then set to 1, which the answer must carry back) and one
// CHANGE-REQUEST of 0. 0, or -1 when no random bytes could be had.
int stunBuildReqSimple(StunMessage *msg);

// Writes the header and the attributes present, in the order of the type
// list above, then the length field. `password`, when given, adds a
// MESSAGE-INTEGRITY (HMAC-SHA1 keyed with it) at the end. Returns the length
// written, or 0 when the buffer is too small or a text attribute's length is
// not a multiple of 4. `verbose` prints what is written to standard error.
int stunEncodeMessage(const StunMessage *msg, uint8_t *buf, size_t size, const StunAtrString *password,
                      int verbose);

// Parses a message received from a peer: 1 when the whole message is well
// formed, else 0 (the record's content is then unspecified). `verbose`
// prints the reason to standard error.
int stun_parse_message(const uint8_t *data, size_t len, StunMessage *msg, int verbose);

// A 28-byte Binding Request into `buf`: its length, or -1 for a buffer below
// 28 bytes or when the request cannot be built.
int stun_make_binding_request(uint8_t *buf, size_t size);

// Reads the MAPPED-ADDRESS of a binding answer as "a.b.c.d:port" into
// `text`. 0, or -1 when the message is malformed, its transaction id does
// not start with 1, it carries no MAPPED-ADDRESS, or `text` is too small.
int stun_parse_mapped_address(const uint8_t *data, size_t len, char *text, size_t size);

#ifdef __cplusplus
}
#endif
