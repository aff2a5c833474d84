// The factory management server: a factory station connects over TLS to TCP
// port 20002, associates, keeps its session with HELLO packets and sends
// DATA packets whose payload goes to one of the registered factory
// applications (MacTool 2, wireless tool 4, script tool 0x10). Runs only in
// factory mode with "/zmpd/main" on. Everything runs on the event loop.
//
// Wire formats (big-endian):
//   association packet, 4 bytes: {1, 0, kind (1 request, 2 accept, 3 refuse), 0}
//   header, 16 bytes: version 1, 0, type (4 HELLO, 5 DATA, 6 BYE), 0,
//     u16 payload length, u16 0, u32 sequence word, u32 checksum
//   checksum: the field set to ZMP_CHECKSUM_CONSTANT, then the sum modulo
//     2^32 of the packet's whole 32-bit words over (16 + length) & ~3 bytes.
//
// Every application payload (request and reply) starts with the 24-byte
// application header: id, version 1, 16-byte authenticator, u16 operation,
// two bytes (request 0 0; reply 1, status), u16 data type (reply 0), then
// TLV records (core/tlv). The authenticator is MD5(key || bytes 18..end),
// the key being the MD5 of root's stored credential text; it is computed at
// every check and never stored or logged.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZMP_PORT = 20002,
    ZMP_BUF_SIZE = 16384,
    ZMP_HDR_LEN = 16,
    ZMP_ASSOC_LEN = 4,
    ZMP_MT_HDR_LEN = 24,
    ZMP_TYPE_HELLO = 4,
    ZMP_TYPE_DATA = 5,
    ZMP_TYPE_BYE = 6,
    ZMP_ASSOC_REQUEST = 1,
    ZMP_ASSOC_ACCEPT = 2,
    ZMP_ASSOC_REFUSE = 3,
    ZMP_APP_MACTOOL = 2,
    ZMP_APP_WIRELESS = 4,
    ZMP_APP_SCRIPT = 0x10,
    ZMP_APP_SLOTS = 20,
    // Reply statuses (byte 21 of a reply payload).
    ZMP_ST_OK = 0,
    ZMP_ST_FAILED = 1,
    ZMP_ST_AUTH = 2,
    ZMP_ST_WRITTEN = 3,
};

// The checksum constant shared with the factory station
// (`zmp_checksum_constant` of the product data).
#define ZMP_CHECKSUM_CONSTANT 0x5A4D5021u

#define ZMPD_MAIN_PATH "/zmpd/main"
#define ZMPD_CERT_PATH "/www/cert/zmpd/server-cert.pem"
#define ZMPD_KEY_PATH "/www/cert/zmpd/priv-key.pem"

typedef struct __attribute__((packed)) ZmpdMain {
    uint32_t enabled;   // switch
} ZmpdMain;

typedef struct ZmpSession ZmpSession;
typedef void (*ZmpLaterCallback)(ZmpSession *session);
// (payload, length, reply payload (16368 bytes free), later slot): > 0 the
// reply payload's length, 0 no reply now, < 0 failure (the session closes).
typedef int (*ZmpAppHandler)(uint8_t *payload, int len, uint8_t *reply, ZmpLaterCallback *later);

void zmpd_register(void);

int reg_app_list(uint16_t id, ZmpAppHandler handler);

// 1 when the authenticator at payload[2..18) is MD5(key || payload[18..len)).
int verify_auth_key(const uint8_t *payload, int len);
// Moves reply[2..2+n) to 18 and writes the authenticator at 2: 1, or 0
// (nothing changed) without a key, for n < 1 or a reply that would not fit.
int insert_senior_key(uint8_t *reply, int n);

// The request header MacTool and the wireless tool share (operation at 18,
// two zero bytes, data type at 22): checks it (data type at most max_type;
// "[ZMPD]<tool>: RecvData MT payload header check failed." otherwise) and
// starts the 8-byte reply. 0 with *op and *data_type to go on; 24, the
// refusal written with its authenticator, when auth is 0; -1 to fail.
int zmp_mt_begin(const uint8_t *payload, int len, uint8_t *reply, int auth, uint16_t max_type, const char *tool,
                 uint16_t *op, uint16_t *data_type);

// The checksum of a packet of `total` bytes (its checksum field is left as
// it was).
uint32_t zmp_checksum(const uint8_t *pkt, size_t total);

// Runs a fixed command line through the device-command layer with its output
// in out (zero-filled, one trailing newline removed). 0 when it exited 0,
// -1 otherwise.
int zmp_execute_shell_cmd(const char *cmd, char *out, size_t size);
// The same for a program with its arguments as a list (peer values).
int zmp_execute_argv(const char *const argv[], char *out, size_t size);

// A reply TLV of a text's characters (at most 16360, no terminator): the
// record's size, or -1.
int zmp_put_text(uint8_t *out, uint16_t type, const char *text, size_t len);

// A handle of a session that stays valid while that connection lives; the
// sequence word of the last DATA packet it received.
uint32_t zmp_session_handle(const ZmpSession *session);
// Sends `len` reply payload bytes as the DATA reply to the session's last
// request: 0, -1 when the session has gone or the send failed.
int zmp_session_send_data(uint32_t handle, const uint8_t *payload, int len);
// Frees the session (its socket closed).
void zmp_session_free(ZmpSession *session);

// Tests: the handler for a payload's application id (null when none).
ZmpAppHandler zmp_find_app(uint8_t id);
// Fuzzing: feeds `data` to a fresh session without TLS in reads of `chunk`
// bytes (0: one read), its replies going to `sink`. The session's state at
// the end (0 closed, 1..3), or -1 when it was to be freed.
int zmp_fuzz_feed(const uint8_t *data, size_t n, size_t chunk, int (*sink)(const uint8_t *data, int len));
// Tests: empties the application list as the module's init does.
void zmp_reset_apps(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
inline int zmp_put_text(uint8_t *out, uint16_t type, const std::string &text)
{
    return zmp_put_text(out, type, text.data(), text.size());
}
#endif
