// RTSP authentication: Basic and Digest (RFC 2617, MD5 without qop) against
// the one RTSP account, and the AuthManager that locks a client address for
// 1800 s after 10 failed attempts (the HTTP streaming server uses the same
// type with the same numbers).
//
// Basic credentials are decoded and the user name and password compared
// exactly. Digest nonces come from the process's CTR-DRBG. Logs name client
// addresses, never credentials.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "media/media/bytebuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTSP_AUTH_FIELD_LEN 256      // user name, password, Basic text (with terminator)
#define RTSP_REALM_LEN 64
#define RTSP_NONCE_LEN 32
#define RTSP_AUTH_VALUE_MAX 255      // header value the request handling passes on
#define RTSP_AUTH_MAX_FAILURES 10
#define RTSP_AUTH_LOCK_SECONDS 1800
// Failing addresses an AuthManager remembers.
#define RTSP_AUTH_MAX_ENTRIES 64
#define RTSP_DEFAULT_MANUFACTURER "Ostrel"

// The account and the switches of one server.
typedef struct RtspAuth {
    char user[RTSP_AUTH_FIELD_LEN];
    char password[RTSP_AUTH_FIELD_LEN];
    char basic[RTSP_AUTH_FIELD_LEN];   // base64 of "user:password" (empty when it does not fit)
    int32_t count;                      // 0 or 1 accounts
    uint32_t auth_required;
    char realm[RTSP_REALM_LEN + 1];
} RtspAuth;

// Realm "%s IP-Camera" with the manufacturer of "/device_info/info"
// ("Ostrel" when it cannot be read or is empty), at most 64 characters.
int rtsp_auth_init_realm(RtspAuth *auth);
// Stores the account: a positive count becomes 1; auth_required becomes 1,
// or 0 when "/zt_manage/factory_mode" reads 1; a null user name or password
// keeps the stored account. 0 / -1 (null auth).
int ZTRtspSetAuthentication(RtspAuth *auth, const char *const *users, const char *const *passwords, int count);
// Checks an Authorization header value (the unread bytes of `value`) for
// `method`: 0 accepted, -1 refused.
int ZTRtspAuthenticate(const RtspAuth *auth, ByteBuf *value, const char *method, const char *nonce);
// The same over `len` bytes of text.
int rtsp_check_authorization(const RtspAuth *auth, const char *text, int len, const char *method, const char *nonce);
// MD5 of "user:realm:password" and of "HA1:nonce:MD5(method:uri)" as 32
// lower-case hex digits into `out` (33 bytes). 0 / -1.
int rtsp_digest_calc_ha1(const char *user, const char *realm, const char *password, char *out);
int rtsp_digest_calc_response(const char *ha1, const char *nonce, const char *method, const char *uri, char *out);
// A fresh Digest nonce: 32 lower-case hex digits and a terminator. 0, or the
// generator's error (out empty).
int rtsp_auth_new_nonce(char *out);
// 1 when every character is a letter, a digit or a punctuation character.
int rtsp_is_graph_text(const char *text);

// ------------------------------------------------------------ lockout

typedef struct AuthEntry {
    char ip[32];
    uint32_t locked;
    uint32_t failures;
    uint32_t remaining;        // seconds of lock left
    uint32_t stamp;            // clock seconds when the lock was set or last checked
    struct AuthEntry *next;
} AuthEntry;

// Seconds of the clock that times the locks: the monotonic clock unless a
// test sets its own.
typedef uint32_t (*AuthClockFn)(void);

typedef struct AuthManager {
    AuthEntry *head;           // newest first
    int32_t count;
    uint32_t max_failures;
    uint32_t lock_seconds;
    pthread_mutex_t lock;      // recursive; guards the list
    AuthClockFn clock;         // null: monotonic
} AuthManager;

int initAuthManager(AuthManager *m, uint32_t max_failures, uint32_t lock_seconds);
int DeinitAuthManager(AuthManager *m);
// 1 while `ip` is locked, else 0 (an expired lock is forgotten).
int auth_manager_is_client_locked(AuthManager *m, const char *ip);
// Counts a failure of `ip`; the tenth locks it. The list keeps at most
// RTSP_AUTH_MAX_ENTRIES addresses: a new one displaces the oldest address
// that is not locked, or the oldest of all when every one is. 0 / -1.
int ProcessInvalidClientAuth(AuthManager *m, const char *ip);
int auth_manager_clear_client(AuthManager *m, const char *ip);
int auth_manager_count(AuthManager *m);

// The "Authorization:" header step of a request: a locked client stays
// unauthenticated; a client that still needs to authenticate has `value`
// (`len` bytes, read up to the line's end) checked and its failure counted
// or its entry cleared. `*auth_needed` is 1 while the client must still
// authenticate. 0 when the value was checked and accepted, 1 when it was not
// looked at, -1 when it was refused or the client is locked.
int rtsp_auth_header_step(const RtspAuth *auth, AuthManager *m, const char *client_ip, const char *value,
                          int len, const char *method, const char *nonce, uint32_t *auth_needed);

#ifdef __cplusplus
}
#endif
