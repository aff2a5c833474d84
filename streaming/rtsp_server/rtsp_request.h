// Parsing of what an RTSP client sends: interleaved data frames ('$',
// channel, 16-bit length, data) and requests (request line, headers, body).
//
// These are pure functions over byte spans with a bound on every read; they
// keep no state and do not lock, so the fuzz target drives them directly.
// The URL, track, timestamp and client id are taken from the request line
// only, the transport from the Transport header only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Method numbers, in the order of the method-name table.
enum {
    RTSP_METHOD_NONE = -1,
    RTSP_METHOD_DESCRIBE = 0,
    RTSP_METHOD_SETUP = 1,
    RTSP_METHOD_PLAY = 2,
    RTSP_METHOD_PAUSE = 3,
    RTSP_METHOD_GET_PARAMETER = 4,
    RTSP_METHOD_SET_PARAMETER = 5,
    RTSP_METHOD_TEARDOWN = 6,
    RTSP_METHOD_OPTIONS = 7,
    RTSP_METHOD_RESPONSE = 8,   // "RTSP/1.0 ..." from the client: ignored
    RTSP_METHOD_COUNT = 9,
};

// The method's name ("DESCRIBE" ...), "" for others.
const char *rtsp_method_name(int method);

#define RTSP_SESSION_TEXT_MAX 30
#define RTSP_AUTH_TEXT_MAX 255
#define RTSP_CLIENT_TEXT_MAX 64
// A CSeq is echoed as the client sent it: at most this many printable
// characters without blanks. A longer one, or one with other bytes, makes the
// request invalid.
#define RTSP_CSEQ_TEXT_MAX 32
#define RTSP_URL_KIND_AUDIO 4
// A Content-Length from this value on is not believed (taken as 0).
#define RTSP_CONTENT_LENGTH_LIMIT 8177

typedef struct RtspTransport {
    uint32_t present;
    uint32_t tcp;              // "RTP/AVP/TCP"
    uint32_t multicast;        // "multicast"
    uint32_t used_port;        // the ports came with "port" rather than "client_port"
    int64_t first;             // interleaved channel or port, -1 absent
    int64_t second;            // -1 absent
} RtspTransport;

typedef struct RtspRequest {
    int32_t method;
    // Request line.
    int32_t url_kind;          // DESCRIBE: 1 main, 2 minor, 4 "/stream", N, -1
    uint32_t multicast;        // DESCRIBE: "/multicastStream" N
    int32_t track;             // SETUP: the number after "track", -1
    int32_t timestamp;         // DESCRIBE: "timestamp=", -1
    int32_t client_id;         // DESCRIBE: "client_id=", -1
    // Headers.
    uint32_t has_cseq;
    char cseq[RTSP_CSEQ_TEXT_MAX + 1];
    uint32_t cseq_refused;     // a CSeq too long or with bytes that cannot be echoed
    int32_t npt;               // PLAY: "npt=" in the Range header, -1
    uint32_t has_scale;
    float scale;               // PLAY: "Scale:"
    uint32_t has_session;
    char session[RTSP_SESSION_TEXT_MAX + 1];   // up to ';' or a blank
    uint32_t has_auth;
    char auth[RTSP_AUTH_TEXT_MAX + 1];
    int32_t auth_len;
    int32_t content_length;
    RtspTransport transport;
    char client_model[RTSP_CLIENT_TEXT_MAX + 1];
    char client_uuid[RTSP_CLIENT_TEXT_MAX + 1];
    // Bytes the request takes in the input, header block and body.
    uint32_t length;
} RtspRequest;

enum {
    RTSP_PARSE_NEED_MORE = 0,
    RTSP_PARSE_INVALID = -1,
};

// Leading line ends between requests: how many bytes to pass over.
uint32_t rtsp_skip_blank_lines(const uint8_t *data, uint32_t len);

// One request at the start of `data`. The request's length (> 0) with `req`
// filled; RTSP_PARSE_NEED_MORE when the header block or the body is not
// complete yet; RTSP_PARSE_INVALID with req->length the bytes to drop (the
// whole request, or all of `data` when it holds a NUL byte before a complete
// header block).
int rtsp_parse_request(const uint8_t *data, uint32_t len, RtspRequest *req);

// One interleaved frame at the start of `data` (data[0] == '$'): its total
// length with the channel and the body's offset and length, or 0 while it is
// not complete.
uint32_t rtsp_parse_interleaved(const uint8_t *data, uint32_t len, uint8_t *channel, uint32_t *body_off,
                                uint32_t *body_len);

// The URL kind and multicast flag of a DESCRIBE URL (bytes of the request
// line after the method).
int32_t rtsp_url_kind(const uint8_t *url, uint32_t len, uint32_t *multicast);

#ifdef __cplusplus
}
#endif
