// SRTP sessions: the minor stream pushed as SRTP (AES_CM_128 with
// HMAC-SHA1-80, RFC 3711) straight to a peer's address and ports, on request
// of the JSON API ("srtp"."request_srtp"), with the peer's talk audio taken
// back when asked for.
//
// The device drives its own RTSP server for this: a loopback RTSP client
// (a managed connection to 127.0.0.1 on the port of "/cet/rtsp") sends
// DESCRIBE, two SETUPs and PLAY; the server recognises the loopback client,
// finds the SRTP session by the video port of its SETUP and sends the RTP
// streams to the peer with the session's SSRCs and keys. One SRTP session
// exists at a time.
//
// This file has three layers:
//
//  1. The transform (any thread; works only on records its caller owns):
//     session-key derivation, AES counter mode, HMAC-SHA1 tags, protect and
//     unprotect of RTP and RTCP packets, the replay window of a receiver.
//
//  2. The RTSP server's hooks (transmit thread only): the session keys of
//     every RTP stream of a loopback session live here, in one table indexed
//     by the RTSP slot and the medium, so the server only passes its
//     RtpSession and the stream index. See srtp_rtp_session_prepare and the
//     functions after it.
//
//  3. The session record and the actions (event loop): request_srtp_handle,
//     stop_srtp_handle, the loopback client, the lookups. The record is read
//     by the transmit thread during SETUP; one mutex (the SRTP session lock)
//     guards it, and the transmit thread reads it only through
//     srtp_session_get_by_port, which copies it under that lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mbedtls/aes.h>
#include <mbedtls/sha1.h>

struct json_object;
struct ds_request;
struct tcp_connection;
struct RtpSession;
struct ByteBuf;

#ifdef __cplusplus
extern "C" {
#endif

// Log ids: the streaming group and its SRTP submodule ("[SRTP]").
#define SRTP_LOG_MODULE 1
#define SRTP_LOG_SUBMODULE 15

// JSON API results of the actions.
#define SRTP_EC_NO_SESSION (-52202)      // stop_srtp: no such session
#define SRTP_EC_INIT_FAILED (-52201)     // the session could not be set up
#define SRTP_EC_BAD_PARAM (-52205)       // a parameter is missing or invalid
#define SRTP_EC_NO_FREE_SESSION (-52208) // another session runs, or the stream limit
#define SRTP_EC_TALK_LIMIT (-52411)      // set up, but without talk (talk limit)

// ---------------------------------------------------------------- transform

#define SRTP_MASTER_KEY_LEN 16
#define SRTP_MASTER_SALT_LEN 14
#define SRTP_SESSION_SALT_LEN 14
#define SRTP_AUTH_KEY_LEN 20
#define SRTP_TAG_LEN 10             // HMAC-SHA1-80
#define SRTP_MAX_KEY_LEN 32         // AES-256 at most
// A key text: hexadecimal of the 16-byte master key and the 14-byte salt.
#define SRTP_KEY_TEXT_LEN 60
// Longest key text srtp_hex_decode accepts.
#define SRTP_HEX_MAX 256
// The E flag of the SRTCP index word.
#define SRTCP_E_FLAG 0x80000000u
// Bytes srtp_rtcp_protect appends (index word and tag).
#define SRTCP_TRAILER_MAX (4 + SRTP_AUTH_KEY_LEN)

// Results of the unprotect functions besides the new length.
enum {
    SRTP_ERR_FORMAT = -1,   // too short, not RTP/RTCP, bad arguments
    SRTP_ERR_AUTH = -2,     // the tag does not match
    SRTP_ERR_REPLAY = -3,   // seen already, or older than the window
};

// HMAC-SHA1 state of one authentication key: the outer pad, and the SHA-1
// context after the inner pad.
typedef struct SrtpHmacState {
    uint8_t opad[64];
    mbedtls_sha1_context inner;
} SrtpHmacState;

// Session keys of one direction of one RTP stream (RFC 3711 section 4.3,
// key derivation rate 0, index 0). Labels 6 and 7 (header-extension key and
// salt, RFC 6904) are derived and not used.
typedef struct SrtpSessionKeys {
    uint8_t rtcp_key[SRTP_MAX_KEY_LEN];
    uint8_t rtcp_salt[16];              // 14 used
    uint8_t rtcp_auth_key[SRTP_AUTH_KEY_LEN];
    uint8_t rtp_key[SRTP_MAX_KEY_LEN];
    uint8_t rtp_salt[16];               // 14 used
    uint8_t rtp_auth_key[SRTP_AUTH_KEY_LEN];
    uint8_t hdr_key[SRTP_MAX_KEY_LEN];
    uint8_t hdr_salt[16];
    mbedtls_aes_context rtp_aes;
    mbedtls_aes_context rtcp_aes;
    uint32_t tag_len;
    SrtpHmacState rtp_hmac;
    SrtpHmacState rtcp_hmac;
    uint32_t key_len;                   // 0: no keys
} SrtpSessionKeys;

// What a receiver remembers of one protected flow: the rollover counter and
// highest sequence number (RTP), the highest index and the 64-packet replay
// bitmap (bit k: highest - k was accepted).
typedef struct SrtpReplayState {
    uint32_t started;
    uint32_t roc;
    uint16_t s_l;
    uint64_t highest;     // 48-bit RTP index, or 31-bit SRTCP index
    uint64_t window;
} SrtpReplayState;

// Two hexadecimal characters per byte, either case: out gets length / 2
// bytes. 0, or -1 for a null argument, an odd length, more than
// SRTP_HEX_MAX characters or a character that is no hexadecimal digit.
int srtp_hex_decode(const char *text, size_t length, uint8_t *out);

// Derives the session keys from a master key of key_len bytes (16, 24 or
// 32) and a 14-byte master salt; tag_len is 0 (no authentication) up to 20.
// Precomputes the AES key schedules and the HMAC states. 0, or -1 (out is
// then cleared).
int srtp_derive_session_keys(const uint8_t *master_key, const uint8_t *master_salt, uint32_t key_len,
                             uint32_t tag_len, SrtpSessionKeys *out);
// Wipes the keys and frees the contexts. The record may be derived again.
void srtp_clear_session_keys(SrtpSessionKeys *keys);

// AES in counter mode (RFC 3711 4.1.1) with a prepared key schedule: XORs
// the key stream from the 16-byte block `iv` (its last two bytes are the
// block counter, starting as given) into `data`.
void srtp_aes_cm_crypt(mbedtls_aes_context *aes, const uint8_t iv[16], uint8_t *data, size_t len);
// The 80-bit (or tag_len) tag: HMAC-SHA1 over data and then `extra` bytes.
void srtp_hmac_tag(const SrtpHmacState *state, const uint8_t *data, size_t len, const uint8_t *extra,
                   size_t extra_len, uint8_t digest[20]);

// Protects one RTP packet in place: the header (with CSRCs and extension)
// stays clear, the payload is encrypted with the RTP key and salt, the IV
// built from SSRC, roc and the header's sequence number; the tag (HMAC over
// the packet and the 32-bit roc) is appended. cap is the buffer size. The
// new length, or -1 (packet left unchanged).
int srtp_rtp_protect(SrtpSessionKeys *keys, uint32_t roc, uint8_t *pkt, uint32_t len, uint32_t cap);
// Unprotects one SRTP packet in place: replay check, the tag over the
// packet and the estimated roc, then decryption. The length without the
// tag, or SRTP_ERR_*. With state null neither the replay window nor the roc
// estimate is used (roc 0).
int srtp_rtp_unprotect(SrtpSessionKeys *keys, SrtpReplayState *state, uint8_t *pkt, uint32_t len);
// Protects one RTCP compound packet in place: everything after the first 8
// bytes encrypted with the RTCP key and salt (IV from the SSRC and index),
// the word index | E flag appended, then the tag over all of it. The new
// length, or -1.
int srtp_rtcp_protect(SrtpSessionKeys *keys, uint32_t index, uint8_t *pkt, uint32_t len, uint32_t cap);
// Unprotects one SRTCP packet in place: tag, replay check of its index,
// decryption when the E flag is set. The length of the RTCP compound (without
// index word and tag), or SRTP_ERR_*. *index_out (may be null) gets the
// index.
int srtp_rtcp_unprotect(SrtpSessionKeys *keys, SrtpReplayState *state, uint8_t *pkt, uint32_t len,
                        uint32_t *index_out);

// ---------------------------------------------------------------- session record

enum { SRTP_VOICE_NONE = 0, SRTP_VOICE_HALF_DUPLEX = 1, SRTP_VOICE_FULL_DUPLEX = 2 };

#define SRTP_TEXT_FIELD 128          // key texts, peer IP, session id (127 characters)

typedef struct SrtpSession {
    uint32_t in_use;
    int32_t peerRtpPortVideo;        // RTCP goes to the port + 1
    int32_t peerRtpPortAudio;
    uint32_t selfSsrcVideo;
    uint32_t selfSsrcAudio;
    int32_t enableSecureRtp;         // 1 SRTP, otherwise plain RTP
    char selfEncryptionKey[SRTP_TEXT_FIELD];   // protects what the device sends
    char peerEncryptionKey[SRTP_TEXT_FIELD];   // what the peer sends (talk, RTCP)
    char peerIp[SRTP_TEXT_FIELD];
    char sessionId[SRTP_TEXT_FIELD];
    uint32_t twoWayVoice;            // SRTP_VOICE_*; the RtpSession's talk mode
    struct tcp_connection *connection;   // the loopback client, null in copies
} SrtpSession;

// Loopback client states.
enum {
    SRTP_CLIENT_DESCRIBE_SENT = 0,
    SRTP_CLIENT_SETUP1_SENT = 1,
    SRTP_CLIENT_SETUP2_SENT = 2,
    SRTP_CLIENT_PLAY_SENT = 3,
};

#define SRTP_CLIENT_RX_MAX 2048

// The loopback client (the managed connection's user).
typedef struct SrtpLoopbackClient {
    uint32_t status;                 // SRTP_CLIENT_*
    char server_session[9];          // the RTSP server's session id
    char sessionId[SRTP_TEXT_FIELD]; // of the SRTP session
    uint32_t rx_len;                 // bytes of a partly received answer
    char rx[SRTP_CLIENT_RX_MAX];
} SrtpLoopbackClient;

// ---- event loop

// Actions "srtp"."request_srtp" and "srtp"."stop_srtp". The console commands
// "start_srtp" and "stop_srtp" of the "rtsp" object call them with an empty
// request (rights of an internal caller).
int request_srtp_handle(struct ds_request *req, struct json_object *params);
int stop_srtp_handle(struct ds_request *req, struct json_object *params);
// Registers both actions under module "srtp" with their rights (admin or
// root: they send the stream to any address) and unregisters them. The RTSP
// server's start and stop call these. 0 or -1.
int srtp_actions_register(void);
int srtp_actions_unregister(void);
// The data model "srtp" (no tables): the module name that carries the
// actions. From the process's registration list.
void srtp_model_register(void);

// The record when it is free, zeroed and marked in use; else null.
SrtpSession *srtp_new_session(void);
// Copies the request's fields, takes the talk slot for voice modes 1 and 2
// and starts the loopback client. 0 / -1.
int srtp_init_session_by_req(const SrtpSession *request, SrtpSession *session);
// Closes the loopback client, gives back the talk slot, zeroes the record.
void srtp_free_session(SrtpSession *session);
SrtpSession *srtp_look_for_sess_by_sid(const char *sid);
SrtpSession *srtp_look_for_sess_by_port(int port);

// ---- transmit thread

// Copies the session in use whose peerRtpPortVideo equals port (the
// connection pointer is left null). 0, or -1 when there is none.
int srtp_session_get_by_port(int port, SrtpSession *out);

// ---------------------------------------------------------------- RTSP server hooks

// Number of RTSP slots and media the key table covers.
#define SRTP_RTSP_SLOTS 24
#define SRTP_RTSP_MEDIA 2

// SETUP of the loopback client, before the media's RtpStream exists: the
// RtpSession takes the session's talk mode and, with SRTP on, the decoded
// master keys and salts of both directions (key length 16, tag length 10);
// it is marked as the loopback session (its packets carry the SRTP counter)
// and its sender reports are protected (protect_rtcp). 0, or -1 for null
// arguments or, with SRTP on, a key text that does not give a master key and
// salt: such a session must not start, since its media would go out under a
// key nobody chose.
int srtp_rtp_session_prepare(struct RtpSession *ctx, const SrtpSession *session);
// SETUP, after the stream `index` (0 video, 1 audio) was set up and its
// SSRC set: derives its outbound and inbound session keys from the master
// keys of ctx into the key table, and resets the receive state. Does
// nothing for a session without key_len. 0 / -1.
int srtp_rtp_stream_setup(struct RtpSession *ctx, int index);
// The session closes: its keys are wiped (table and master keys in ctx).
void srtp_rtp_session_release(struct RtpSession *ctx);

// Send path: protects the datagram of stream `index` (RTP header and
// payload, len bytes in a buffer of cap bytes) with the stream's outbound
// keys and its roc_out. The new length, or -1 (not to be sent).
int srtp_rtp_send_protect(struct RtpSession *ctx, int index, uint8_t *dgram, uint32_t len, uint32_t cap);
// Sender reports: the RtpRtcpProtectFn of the RTP layer (set it as
// ctx->protect_rtcp). Protects the RTCP bytes of `frame` from `start` to its
// position with the stream's srtcp_index, appending index word and tag. 0 /
// -1.
int srtp_rtcp_send_protect(struct RtpSession *ctx, int index, struct ByteBuf *frame, uint32_t start);
// SRTCP unprotect of the stream's RTCP input frame (the datagram is the
// bytes before the frame's position): verifies, decrypts and shortens the
// frame to the RTCP compound. 0, or -1 (drop the datagram unparsed).
int RTP4DecryptControl(struct RtpSession *ctx, int index);
// Talk path: unprotects one datagram received on stream `index` with the
// inbound keys. The length without the tag, or SRTP_ERR_* (drop it). The
// stream's roc_in follows the estimate.
int srtp_rtp_talk_unprotect(struct RtpSession *ctx, int index, uint8_t *dgram, uint32_t len);

// Tests: the key record of a slot and medium (null outside the table).
SrtpSessionKeys *srtp_stream_keys(int slot, int index, int inbound);

#ifdef __cplusplus
}
#endif
