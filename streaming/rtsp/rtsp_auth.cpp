/*
 * Checks RTSP Authorization values against one stored account and locks client addresses that fail
 * too often. A request enters at rtsp_auth_header_step, which asks the lock list first and then
 * hands the value through rtsp_check_authorization to ZTRtspAuthenticate, where the scheme word
 * selects check_digest or check_basic. The outcome either removes the address's entry or adds a
 * failure to it. The realm and the account have to be set beforehand, since the Digest check uses
 * both. The entries are a linked list in AuthManager, guarded by its mutex.
 */
#include "streaming/rtsp/rtsp_auth.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>

#include "core/datastore/ds.h"
#include "core/sslapi/sslapi.h"
#include "media/media/md5.h"
#include "streaming/rtsp/rtsp_common.h"

namespace {

constexpr const char *kFactoryModePath = "/zt_manage/factory_mode";
constexpr uint32_t kParamMax = 255;

// Borrowed text with an explicit length. Header bytes need not be terminated, so scans stop at n.
struct Span {
    const char *p;
    uint32_t n;
};

bool is_delim(char c, const char *set)
{
    // strchr also finds the set's own terminator, so a zero byte has to be excluded by hand.
    return strchr(set, c) != nullptr && c != '\0';
}

bool starts_nocase(const Span &s, uint32_t at, const char *word)
{
    size_t n = strlen(word);
    // Needs at <= s.n, because the unsigned difference would wrap otherwise. Testing the length
    // first keeps the comparison inside the span.
    return s.n - at >= n && strncasecmp(s.p + at, word, n) == 0;
}

int md5_hex(const std::string &text, char *out)
{
    Md5Context c;
    uint8_t d[MD5_DIGEST_SIZE];
    if (md5_init(&c) != 0 || md5_update(&c, text.data(), text.size()) != 0 || md5_final(d, &c) != 0)
        return -1;
    util_digest_to_hex(d, out);
    return 0;
}

// The parameters a Digest value may carry; any other refuses it (qop, nc,
// cnonce and opaque ask for a scheme this server does not run).
enum DigestParam { P_USER, P_REALM, P_NONCE, P_URI, P_RESPONSE, P_ALGORITHM, P_COUNT };
// Indexed by DigestParam, so the order must match the enum. The opening quote is part of the name:
// a match leaves the position on the value's first character, and a parameter without quotes is
// refused.
const char *const kDigestNames[P_COUNT] = {"username=\"", "realm=\"", "nonce=\"", "uri=\"", "response=\"",
                                           "algorithm=\""};

// Collects the quoted parameters in whatever order they come, then recomputes the response from
// the stored password and compares. Returns 0 on a match, otherwise -1.
int check_digest(const RtspAuth *auth, const Span &v, uint32_t pos, const char *method, const char *nonce)
{
    std::string param[P_COUNT];
    bool seen[P_COUNT] = {};
    for (;;) {
        while (pos < v.n && is_delim(v.p[pos], "= \t,"))
            pos++;
        if (pos >= v.n)
            break;
        int which = -1;
        for (int i = 0; i < P_COUNT && which < 0; i++)
            if (starts_nocase(v, pos, kDigestNames[i]))
                which = i;
        if (which < 0)
            return -1;
        pos += (uint32_t)strlen(kDigestNames[which]);
        const void *q = memchr(v.p + pos, '"', v.n - pos);
        if (!q)
            return -1;
        // For realm="cam" the name takes 7 characters, n is 3, and the position then moves by 4 to
        // pass the closing quote.
        uint32_t n = (uint32_t)(static_cast<const char *>(q) - (v.p + pos));
        if (n > kParamMax)
            return -1;
        // A repeated parameter replaces the earlier value.
        param[which].assign(v.p + pos, n);
        seen[which] = true;
        pos += n + 1;
    }
    // algorithm is the one parameter that may be missing.
    if (!seen[P_USER] || !seen[P_REALM] || !seen[P_NONCE] || !seen[P_URI] || !seen[P_RESPONSE])
        return -1;
    // A nonce this session never handed out cannot be answered.
    if (!nonce[0] || strcasecmp(param[P_NONCE].c_str(), nonce) != 0)
        return -1;
    if (strcasecmp(param[P_REALM].c_str(), auth->realm) != 0)
        return -1;
    if (param[P_USER] != auth->user)
        return -1;
    char ha1[MD5_HEX_SIZE], expected[MD5_HEX_SIZE];
    // Realm and nonce were compared without regard to case, but the client hashed its own
    // spelling, so the hashes take the received text and not the stored one.
    if (rtsp_digest_calc_ha1(auth->user, param[P_REALM].c_str(), auth->password, ha1) != 0 ||
        rtsp_digest_calc_response(ha1, param[P_NONCE].c_str(), method, param[P_URI].c_str(), expected) != 0)
        return -1;
    return param[P_RESPONSE] == expected ? 0 : -1;
}

// "Basic" then blanks, one base64 token, blanks up to the end: the decoded
// "user:password" must equal the account's exactly.
int check_basic(const RtspAuth *auth, const Span &v, uint32_t pos)
{
    uint32_t blanks = 0;
    while (pos < v.n && (v.p[pos] == ' ' || v.p[pos] == '\t')) {
        pos++;
        blanks++;
    }
    uint32_t start = pos;
    while (pos < v.n && v.p[pos] != ' ' && v.p[pos] != '\t')
        pos++;
    uint32_t tok = pos - start;
    while (pos < v.n && (v.p[pos] == ' ' || v.p[pos] == '\t'))
        pos++;
    // The longest account is 255 + 1 + 255 = 511 bytes, which base64 turns into 171 groups of 4,
    // so a token over 684 characters cannot match.
    if (blanks == 0 || tok == 0 || pos != v.n || tok > 4 * ((2 * RTSP_AUTH_FIELD_LEN + 2) / 3))
        return -1;
    unsigned char plain[2 * RTSP_AUTH_FIELD_LEN];
    // Goes in as the buffer's capacity and is used afterwards as the decoded length.
    size_t olen = sizeof plain;
    if (ztssl_base64_decode(reinterpret_cast<const unsigned char *>(v.p + start), tok, plain, &olen) != 0)
        return -1;
    // The first colon splits the pair, so a password may contain colons but a user name may not.
    // "ann:a:b" gives ulen 3 and plen 7 - 3 - 1 = 3.
    const void *colon = memchr(plain, ':', olen);
    if (!colon)
        return -1;
    size_t ulen = (size_t)(static_cast<const unsigned char *>(colon) - plain);
    size_t plen = olen - ulen - 1;
    // The lengths are compared before the bytes, which keeps memcmp within both texts and stops a
    // mere prefix from matching.
    bool ok = ulen == strlen(auth->user) && memcmp(plain, auth->user, ulen) == 0 &&
              plen == strlen(auth->password) && memcmp(plain + ulen + 1, auth->password, plen) == 0;
    mbedtls_platform_zeroize(plain, sizeof plain);
    return ok ? 0 : -1;
}

// A monotonic clock, so setting the device's time neither shortens nor extends a lock.
uint32_t monotonic_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)ts.tv_sec;
}

uint32_t now_s(const AuthManager *m)
{
    return m->clock ? m->clock() : monotonic_seconds();
}

// Call with the manager's lock held. On a hit *prev_out is the entry before it, or null for the
// head; on a miss it is not written.
AuthEntry *find(AuthManager *m, const char *ip, AuthEntry **prev_out)
{
    AuthEntry *prev = nullptr;
    for (AuthEntry *e = m->head; e; prev = e, e = e->next) {
        if (strcmp(e->ip, ip) == 0) {
            if (prev_out)
                *prev_out = prev;
            return e;
        }
    }
    return nullptr;
}

// prev must be the entry directly before e, or null when e is the head. Frees e, so the caller
// must not touch it afterwards.
void unlink_entry(AuthManager *m, AuthEntry *e, AuthEntry *prev)
{
    if (prev)
        prev->next = e->next;
    else
        m->head = e->next;
    free(e);
    m->count--;
}

// Makes room for one more address: the oldest unlocked entry goes, or the
// oldest of all when every address is locked.
void evict_one(AuthManager *m)
{
    AuthEntry *victim = nullptr, *victim_prev = nullptr, *last = nullptr, *last_prev = nullptr;
    AuthEntry *prev = nullptr;
    // New entries go in at the head, so the last unlocked one met is the oldest; the walk
    // therefore runs to the end instead of stopping at the first hit.
    for (AuthEntry *e = m->head; e; prev = e, e = e->next) {
        if (!e->locked) {
            victim = e;
            victim_prev = prev;
        }
        last = e;
        last_prev = prev;
    }
    if (!victim) {
        victim = last;
        victim_prev = last_prev;
    }
    if (victim)
        unlink_entry(m, victim, victim_prev);
}

// Holds the mutex for the enclosing scope, so early returns release it too. Copying is deleted
// because a copy would unlock a second time.
struct ManagerLock {
    explicit ManagerLock(AuthManager *m) : m_(m) { pthread_mutex_lock(&m_->lock); }
    ~ManagerLock() { pthread_mutex_unlock(&m_->lock); }
    ManagerLock(const ManagerLock &) = delete;
    ManagerLock &operator=(const ManagerLock &) = delete;
    AuthManager *m_;
};

}  // namespace

extern "C" {

int rtsp_auth_init_realm(RtspAuth *auth)
{
    if (!auth) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    char maker[RTSP_MANUFACTURER_MAX + 1];
    if (rtsp_read_manufacturer(maker, sizeof maker) != 0 || !maker[0]) {
        RTSP_LOG(2, "[RTSP]read MANUFACTURER failed, use default");
        snprintf(maker, sizeof maker, "%s", RTSP_DEFAULT_MANUFACTURER);
    }
    std::string realm = std::string(maker) + " IP-Camera";
    // " IP-Camera" adds 10 characters, so a 64-character manufacturer gives 74 and is cut to 64;
    // up to 54 characters the suffix survives whole.
    if (realm.size() > RTSP_REALM_LEN)
        realm.resize(RTSP_REALM_LEN);
    memcpy(auth->realm, realm.c_str(), realm.size() + 1);
    return 0;
}

int ZTRtspSetAuthentication(RtspAuth *auth, const char *const *users, const char *const *passwords, int count)
{
    if (!auth) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    if (count > 0)
        count = 1;
    if (count < 0)
        count = 0;
    // Authentication is on by default, even with a count of 0; ZTRtspAuthenticate then refuses
    // because there is no account.
    auth->auth_required = 1;
    if (count == 1) {
        if (!users || !passwords || !users[0] || !passwords[0]) {
            RTSP_LOG(3, "[RTSP]error : something wrong happened, skip this user");
        } else {
            uint32_t factory = 0;
            // Authentication is switched off just for a full-size read of exactly 1; a failed or
            // short read leaves it on.
            if (ds_read(kFactoryModePath, &factory, sizeof factory) == (int)sizeof factory && factory == 1)
                auth->auth_required = 0;
            snprintf(auth->user, sizeof auth->user, "%s", users[0]);
            snprintf(auth->password, sizeof auth->password, "%s", passwords[0]);
            // Built from the stored copies, which snprintf may have cut to 255 characters, so the
            // Basic text agrees with the account.
            std::string joined = std::string(auth->user) + ":" + auth->password;
            char b64[4 * ((2 * RTSP_AUTH_FIELD_LEN + 2) / 3) + 1];
            auth->basic[0] = '\0';
            // auth->basic holds 255 characters, and base64 grows in steps of 4, so a pair of up to
            // 189 bytes (252 characters) fits. A longer one leaves it empty; check_basic compares
            // the decoded text and does not need it.
            if (ztssl_base64_encode_buf(reinterpret_cast<const unsigned char *>(joined.data()), joined.size(), b64) >
                    0 &&
                strlen(b64) < sizeof auth->basic)
                memcpy(auth->basic, b64, strlen(b64) + 1);
            mbedtls_platform_zeroize(&joined[0], joined.size());
        }
    }
    auth->count = count;
    return 0;
}

int ZTRtspAuthenticate(const RtspAuth *auth, ByteBuf *value, const char *method, const char *nonce)
{
    if (!auth || !value || !value->base || !method || !nonce)
        return -1;
    if (!auth->auth_required)
        return 0;
    // A user name of "---" is treated like having no account. The test comes after auth_required,
    // so it does not matter while authentication is off.
    if (auth->count < 1 || strcmp(auth->user, "---") == 0)
        return -1;
    Span v{reinterpret_cast<const char *>(value->base + value->pos), bytebuf_remaining(value)};
    uint32_t pos = 0;
    while (pos < v.n && (v.p[pos] == ' ' || v.p[pos] == '\t'))
        pos++;
    if (starts_nocase(v, pos, "Digest"))
        return check_digest(auth, v, pos + 6, method, nonce);
    if (starts_nocase(v, pos, "Basic"))
        return check_basic(auth, v, pos + 5);
    return -1;
}

int rtsp_check_authorization(const RtspAuth *auth, const char *text, int len, const char *method, const char *nonce)
{
    if (!text || !nonce || len <= 0) {
        RTSP_LOG(2, "[warning] !pcAuthBuf || !pcNonce || iBufSize <= 0, return ZTRTSP_AUTHENTICATION_FAILURE.");
        return -1;
    }
    ByteBuf b;
    // The cast serves the ByteBuf's pointer type; the scheme checks read the text through a const
    // Span.
    if (bytebuf_init(reinterpret_cast<uint8_t *>(const_cast<char *>(text)), 0, (uint32_t)len, (uint32_t)len, &b) != 0)
        return -1;
    tokbuf_set_delims("= \t,", 4, &b);
    return ZTRtspAuthenticate(auth, &b, method, nonce);
}

int rtsp_digest_calc_ha1(const char *user, const char *realm, const char *password, char *out)
{
    if (!user || !realm || !password || !out)
        return -1;
    std::string t = std::string(user) + ":" + realm + ":" + password;
    int rc = md5_hex(t, out);
    // The joined text contains the password, so it is wiped before its memory is released.
    mbedtls_platform_zeroize(&t[0], t.size());
    return rc;
}

int rtsp_digest_calc_response(const char *ha1, const char *nonce, const char *method, const char *uri, char *out)
{
    if (!ha1 || !nonce || !method || !uri || !out)
        return -1;
    char ha2[MD5_HEX_SIZE];
    if (md5_hex(std::string(method) + ":" + uri, ha2) != 0)
        return -1;
    // The hashes are chained as hex text, not as raw digest bytes.
    return md5_hex(std::string(ha1) + ":" + nonce + ":" + ha2, out);
}

int rtsp_auth_new_nonce(char *out)
{
    if (!out)
        return -1;
    // out needs RTSP_NONCE_LEN + 1 = 33 bytes.
    int rc = ztssl_random_text(out, RTSP_NONCE_LEN, "0123456789abcdef");
    if (rc != 0)
        out[0] = '\0';
    return rc;
}

int rtsp_is_graph_text(const char *text)
{
    if (!text)
        return 0;
    // Accepts 0x21 to 0x7E, so blanks are refused and an empty text passes. Reading as unsigned
    // keeps bytes from 0x80 up above the range instead of negative.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
        if (*p <= 0x20 || *p >= 0x7F)
            return 0;
    return 1;
}

int initAuthManager(AuthManager *m, uint32_t max_failures, uint32_t lock_seconds)
{
    if (!m) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    m->head = nullptr;
    m->count = 0;
    m->max_failures = max_failures;
    m->lock_seconds = lock_seconds;
    // A clock of the caller's own has to be set after this call.
    m->clock = nullptr;
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&m->lock, &a);
    pthread_mutexattr_destroy(&a);
    return rc == 0 ? 0 : -1;
}

// No other thread may still be using the manager, because its mutex is destroyed at the end.
int DeinitAuthManager(AuthManager *m)
{
    if (!m) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    pthread_mutex_lock(&m->lock);
    while (m->head)
        unlink_entry(m, m->head, nullptr);
    pthread_mutex_unlock(&m->lock);
    pthread_mutex_destroy(&m->lock);
    return 0;
}

int auth_manager_is_client_locked(AuthManager *m, const char *ip)
{
    if (!m || !ip)
        return 0;
    ManagerLock l(m);
    AuthEntry *prev = nullptr;
    AuthEntry *e = find(m, ip, &prev);
    if (!e || !e->locked)
        return 0;
    uint32_t now = now_s(m);
    // Each check moves the elapsed time out of remaining. With 1800 s left at stamp 100, a check
    // at 400 leaves 1500 and stamps 400; at 1900 the elapsed 1500 is no longer less, so the lock
    // ends. Unsigned subtraction stays right when the seconds counter wraps.
    uint32_t elapsed = now - e->stamp;
    if (elapsed < e->remaining) {
        e->stamp = now;
        e->remaining -= elapsed;
        return 1;
    }
    // The failure count goes with the entry, so the client starts again from zero.
    unlink_entry(m, e, prev);
    return 0;
}

int ProcessInvalidClientAuth(AuthManager *m, const char *ip)
{
    if (!m || !ip) {
        RTSP_LOG(3, "[RTSP]param error");
        return -1;
    }
    ManagerLock l(m);
    AuthEntry *e = find(m, ip, nullptr);
    if (e) {
        e->failures++;
    } else {
        // Making room before adding keeps the list within its limit.
        if (m->count >= RTSP_AUTH_MAX_ENTRIES)
            evict_one(m);
        e = (AuthEntry *)calloc(1, sizeof *e);
        if (!e)
            return -1;
        // find compares the whole text, so an address must fit in 31 characters to be found again;
        // dotted IPv4 needs at most 15.
        snprintf(e->ip, sizeof e->ip, "%s", ip);
        e->failures = 1;
        e->next = m->head;
        m->head = e;
        m->count++;
    }
    // The locked test keeps further failures from restarting a running lock. With a limit of 10,
    // failures 1 to 9 just count and the tenth sets the lock.
    if (!e->locked && e->failures >= m->max_failures) {
        e->locked = 1;
        e->remaining = m->lock_seconds;
        e->stamp = now_s(m);
    }
    return 0;
}

// Forgets the address together with its failures and lock; an unknown address is no error.
int auth_manager_clear_client(AuthManager *m, const char *ip)
{
    if (!m || !ip)
        return 0;
    ManagerLock l(m);
    AuthEntry *prev = nullptr;
    AuthEntry *e = find(m, ip, &prev);
    if (e)
        unlink_entry(m, e, prev);
    return 0;
}

int auth_manager_count(AuthManager *m)
{
    if (!m)
        return 0;
    ManagerLock l(m);
    return m->count;
}

int rtsp_auth_header_step(const RtspAuth *auth, AuthManager *m, const char *client_ip, const char *value,
                          int len, const char *method, const char *nonce, uint32_t *auth_needed)
{
    if (!auth_needed || !client_ip)
        return -1;
    // Asked before anything else, so a locked address is set back to unauthenticated even if it
    // had passed earlier.
    if (auth_manager_is_client_locked(m, client_ip)) {
        RTSP_LOG(2, "[RTSP]IP %s is locked", client_ip);
        *auth_needed = 1;
        return -1;
    }
    if (*auth_needed != 1)
        return 1;
    RTSP_LOG(1, "[RTSP]IP %s is undenied", client_ip);
    int n = 0;
    // A null or empty value leaves n at 0, which the check refuses, so it counts as a failure.
    if (value && len > 0) {
        while (n < len && n < (int)RTSP_AUTH_VALUE_MAX && value[n] != '\r')
            n++;
    }
    if (rtsp_check_authorization(auth, value, n, method, nonce) == 0) {
        *auth_needed = 0;
        // Success drops the earlier failures, so a mistyped password now and then does not add up
        // to a lock.
        auth_manager_clear_client(m, client_ip);
        msg_push_log(4, __func__, __LINE__, "[RTSP]Authentication pass");
        return 0;
    }
    *auth_needed = 1;
    ProcessInvalidClientAuth(m, client_ip);
    msg_push_log(2, __func__, __LINE__, "[RTSP]Password is incorrect");
    return -1;
}

}  // extern "C"
