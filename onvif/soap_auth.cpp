// UsernameToken checks (password digest form) against the third account,
// whose password the data store keeps as Base64 RSA text under the device's
// ONVIF key; and the password scrambler of the device service.
//
// The deciphered password lives only in this process's cache. A token is
// accepted when its Created lies within ONVIF_CREATED_WINDOW seconds of the
// camera clock and the same Nonce and Created have not been accepted inside
// that window, except that a request which changes nothing may repeat a
// token its own client address used (see onvif_token_seen).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <mbedtls/platform_util.h>
#include <mbedtls/sha1.h>

#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "core/sslapi/sslapi.h"
#include "onvif/soap.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"

namespace {

constexpr const char *kOnvifKeyPath = "/www/cert/onvif/private_key.pem";

struct cred_cache {
    char ciphertext[241];
    char plain[33];
    bool valid;
} g_cache;

// Tokens accepted while their Created is inside the window: the SHA-1 of
// the nonce bytes and the Created text, the client address that sent it,
// and the camera time after which it may be forgotten. Clients that keep
// one Nonce for a session send a new Created with each request, and that
// pair is a new digest, not a replay.
struct seen_token {
    unsigned char digest[20];
    uint32_t peer;
    int64_t until;
    bool used;
};
seen_token g_seen[ONVIF_NONCE_SLOTS];

void wipe_cache()
{
    mbedtls_platform_zeroize(&g_cache, sizeof g_cache);
}

// Reads the account and brings the cache up to its stored password.
int load_account(ThirdAccount *acc)
{
    std::memset(acc, 0, sizeof *acc);
    if (ds_read(USER_THIRD_ACCOUNT_PATH, acc, sizeof *acc) <= 0) {
        ONVIF_LOG(3, "[ONVIF]Read user_management data ERROR");
        return -1;
    }
    acc->username[sizeof acc->username - 1] = '\0';
    acc->ciphertext[sizeof acc->ciphertext - 1] = '\0';
    if (g_cache.valid && std::strcmp(g_cache.ciphertext, acc->ciphertext) == 0)
        return 0;
    wipe_cache();
    if (!acc->ciphertext[0])
        return -1;
    std::string key = orva_path(kOnvifKeyPath);
    unsigned char *plain = ztssl_pk_decrypt_b64(key.c_str(), acc->ciphertext, std::strlen(acc->ciphertext));
    if (!plain) {
        ONVIF_LOG(3, "[ONVIF]user passwd decrypts error");
        return -1;
    }
    size_t n = strnlen(reinterpret_cast<char *>(plain), 1024);
    int r = 0;
    if (n == 0 || n > 32) {
        ONVIF_LOG(3, "[ONVIF]stored password of %zu characters not supported (at most 32).", n);
        r = -1;
    } else {
        std::memcpy(g_cache.plain, plain, n);
        g_cache.plain[n] = '\0';
        std::snprintf(g_cache.ciphertext, sizeof g_cache.ciphertext, "%s", acc->ciphertext);
        g_cache.valid = true;
    }
    mbedtls_platform_zeroize(plain, 1024);
    std::free(plain);
    return r;
}

bool digits(const char *p, int n, int *out)
{
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (!std::isdigit(static_cast<unsigned char>(p[i])))
            return false;
        v = v * 10 + (p[i] - '0');
    }
    *out = v;
    return true;
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool equal_ct(const char *a, size_t al, const char *b, size_t bl)
{
    if (al != bl)
        return false;
    unsigned char d = 0;
    for (size_t i = 0; i < al; i++)
        d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

// The token's entry: SHA-1 over the nonce bytes, a separator that neither
// holds, and the Created text.
void token_digest(const unsigned char *nonce, size_t n, const char *created, unsigned char out[20])
{
    mbedtls_sha1_context c;
    mbedtls_sha1_init(&c);
    mbedtls_sha1_starts_ret(&c);
    mbedtls_sha1_update_ret(&c, nonce, n);
    const unsigned char sep = 0;
    mbedtls_sha1_update_ret(&c, &sep, 1);
    mbedtls_sha1_update_ret(&c, reinterpret_cast<const unsigned char *>(created), std::strlen(created));
    mbedtls_sha1_finish_ret(&c, out);
    mbedtls_sha1_free(&c);
}

// A request that only reads: the Get actions (GetSystemDateAndTime among
// them), whatever their prefix.
bool reads_only(const char *tag)
{
    const char *colon = tag ? std::strrchr(tag, ':') : nullptr;
    const char *local = colon ? colon + 1 : tag;
    return local && std::strncmp(local, "Get", 3) == 0;
}

} // namespace

int onvif_token_seen(const unsigned char *nonce, size_t n, const char *created, const char *action, uint32_t peer,
                     int64_t now)
{
    if (!nonce || !created)
        return -1;
    unsigned char dg[20];
    token_digest(nonce, n, created, dg);
    seen_token *free_slot = nullptr, *oldest = nullptr;
    for (seen_token &e : g_seen) {
        if (e.used && e.until < now)
            e.used = false;
        if (e.used && std::memcmp(e.digest, dg, sizeof dg) == 0) {
            // Clients that send two requests within one tick of their
            // Created send the very same token twice; letting a read repeat
            // from its own address costs no replay protection that matters,
            // while anything that changes state must be fresh.
            return reads_only(action) && e.peer == peer ? 0 : -1;
        }
        if (!e.used && !free_slot)
            free_slot = &e;
        if (e.used && (!oldest || e.until < oldest->until))
            oldest = &e;
    }
    seen_token *slot = free_slot ? free_slot : oldest;
    std::memcpy(slot->digest, dg, sizeof dg);
    slot->peer = peer;
    slot->until = now + 2 * ONVIF_CREATED_WINDOW;
    slot->used = true;
    return 0;
}

namespace {
} // namespace

int64_t onvif_parse_datetime(const char *t)
{
    if (!t)
        return -1;
    int y, mo, d, h, mi, s;
    if (std::strlen(t) < 19 || !digits(t, 4, &y) || t[4] != '-' || !digits(t + 5, 2, &mo) || t[7] != '-' ||
        !digits(t + 8, 2, &d) || t[10] != 'T' || !digits(t + 11, 2, &h) || t[13] != ':' ||
        !digits(t + 14, 2, &mi) || t[16] != ':' || !digits(t + 17, 2, &s))
        return -1;
    static const int k_mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || d > k_mdays[mo - 1] || h > 23 || mi > 59 || s > 59)
        return -1;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo == 2 && d == 29 && !leap)
        return -1;
    const char *p = t + 19;
    if (*p == '.') {
        p++;
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return -1;
        while (std::isdigit(static_cast<unsigned char>(*p)))
            p++;
    }
    int64_t offset = 0;
    if (*p == 'Z') {
        p++;
    } else if (*p == '+' || *p == '-') {
        int oh, om;
        if (!digits(p + 1, 2, &oh) || p[3] != ':' || !digits(p + 4, 2, &om) || oh > 14 || om > 59)
            return -1;
        offset = (oh * 3600 + om * 60) * (*p == '+' ? 1 : -1);
        p += 6;
    }
    // A time without a zone is taken as UTC, as the clients that omit it mean.
    if (*p)
        return -1;
    return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
           mi * 60 + s - offset;
}

int onvif_account_credentials(char *user, size_t user_size, char *password, size_t password_size)
{
    if (!user || !password || user_size == 0 || password_size == 0)
        return -1;
    user[0] = password[0] = '\0';
    ThirdAccount acc;
    int r = load_account(&acc);
    bool ok = r == 0 && acc.enabled != 0 && acc.username[0] && std::strcmp(acc.username, "---") != 0 &&
              std::strlen(acc.username) < user_size && std::strlen(g_cache.plain) < password_size;
    if (ok) {
        std::snprintf(user, user_size, "%s", acc.username);
        std::snprintf(password, password_size, "%s", g_cache.plain);
    }
    mbedtls_platform_zeroize(&acc, sizeof acc);
    return ok ? 0 : -1;
}

int init_auth(void)
{
    ThirdAccount acc;
    int r = load_account(&acc);
    mbedtls_platform_zeroize(&acc, sizeof acc);
    return r;
}

void onvif_auth_reset(void)
{
    wipe_cache();
    std::memset(g_seen, 0, sizeof g_seen);
}

int soap_usernametoken_auth(soap *s)
{
    if (!s)
        return -1;
    ThirdAccount acc;
    int r = load_account(&acc);
    bool ok = r == 0 && std::strcmp(acc.username, "---") != 0 && acc.enabled != 0 && acc.username[0];
    char user[33];
    std::snprintf(user, sizeof user, "%s", acc.username);
    mbedtls_platform_zeroize(&acc, sizeof acc);
    if (!ok)
        return -1;
    const char *name = s->header[H_USERNAME], *pass = s->header[H_PASSWORD], *nonce = s->header[H_NONCE],
               *created = s->header[H_CREATED];
    if (!name[0] || !pass[0] || !nonce[0] || !created[0] || s->password_plain)
        return -1;
    if (std::strcmp(name, user) != 0)
        return -1;
    size_t created_len = std::strlen(created);
    if (created_len > 32)
        return -1;
    int64_t when = onvif_parse_datetime(created);
    int64_t now = static_cast<int64_t>(orva_time(nullptr));
    if (when < 0 || when > now + ONVIF_CREATED_WINDOW || when < now - ONVIF_CREATED_WINDOW) {
        ONVIF_LOG(2, "[ONVIF]token created outside the accepted window.");
        return -1;
    }
    unsigned char buf[64 + 32 + 32];
    size_t nl = 64;
    if (ztssl_base64_decode(reinterpret_cast<const unsigned char *>(nonce), std::strlen(nonce), buf, &nl) != 0 ||
        nl == 0 || nl > 64) {
        return -1;   // the decoder writes only what fits the 64 bytes
    }
    size_t pl = std::strlen(g_cache.plain);
    std::memcpy(buf + nl, created, created_len);
    std::memcpy(buf + nl + created_len, g_cache.plain, pl);
    unsigned char dg[20];
    mbedtls_sha1_ret(buf, nl + created_len + pl, dg);
    mbedtls_platform_zeroize(buf + nl, created_len + pl);
    char expect[64];
    size_t el = sizeof expect;
    if (ztssl_base64_encode(dg, sizeof dg, reinterpret_cast<unsigned char *>(expect), &el) != 0)
        return -1;
    if (!equal_ct(pass, std::strlen(pass), expect, el))
        return -1;
    if (onvif_token_seen(buf, nl, created, s->request_tag, s->peer_addr, now) != 0) {
        ONVIF_LOG(2, "[ONVIF]token seen before, refused.");
        return -1;
    }
    return 0;
}

namespace {
// Product data: the scrambler's dictionary and pad byte (docs/product-data.md).
const char k_dict[] =
    "BITsn1JO6TZiFtPHm0P84OU26V3lU2edFQjCFXBuNRv52q8xxkInBwHdRddfPVAWffkwfAe8BaUa00GCuUnHMHqcYWUqgx0TKaXIRbtmzTyRckavOq"
    "TvaAd1M3J8JmsiKZtpTnU6Q0S25076vB9bxLz1CN28659nM8MtjTqc91lhgRJPExScYEEMuMUMG1kxxVHIdL4WZJxArLMPNDzxU9vWAKvIQB9fKBHwNEfs0Yu9z5"
    "JljiajTceaajHmwxI";
constexpr unsigned char k_pad = 0x5a;
constexpr const char k_key[] = "Kq2mXw8TnV4cYh6";
static_assert(sizeof k_dict - 1 == 255, "dictionary of 255");
} // namespace

int security_encode(const char *plain, char *out, int out_size)
{
    if (!plain || !out || out_size <= 0) {
        ONVIF_LOG(2, "[ONVIF]plain_pwd == NULL || new_key == NULL || key_len <= 0.");
        return -1;
    }
    const int lp = static_cast<int>(std::strlen(plain)), lk = 15, ld = 255;
    const int n = lp > lk ? lp : lk;
    if (n >= out_size) {
        ONVIF_LOG(2, "[ONVIF]new key len is %d, over max key len(%d).", n, out_size);
        return -1;
    }
    std::memset(out, 0, static_cast<size_t>(out_size));
    for (int i = 0; i < n; i++) {
        unsigned char a = i < lp ? static_cast<unsigned char>(plain[i]) : k_pad;
        unsigned char b = (i < lp && i >= lk) ? k_pad : static_cast<unsigned char>(k_key[i < lk ? i : 0]);
        out[i] = k_dict[(a ^ b) % ld];
    }
    return 0;
}
