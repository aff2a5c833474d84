// Accounts, the two-step challenge login, the session token, the login
// contexts and session records of each client address, the lock after
// repeated login failures, and the account actions of the local server.
//
// Event-loop thread only, apart from http_auth_init (init thread, before any
// listener exists). The tables are plain arrays without locks.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <arpa/inet.h>

#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "core/sslapi/sslapi.h"
#include "core/webapi/http_internal.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/orva_time.h"
#include "platform/orva_root.h"
#include "platform/utils.h"

namespace {

// ---- packed layouts read here (host byte order, as the data store packs)

// Account record of "/user_management/root", "admin_N" and "guest_N".
constexpr uint32_t kAccountSize = 440;
// The lengths leave out the terminating NUL, so a text field starts at the previous offset plus
// length plus one: 0 + 32 + 1 = 33, 33 + 64 + 1 = 98, 98 + 60 + 1 = 159. Buffers for these texts
// therefore need length + 1 bytes. The encryption type is a 4-byte integer in the last four bytes,
// 436 + 4 = 440.
constexpr size_t kAccUser = 0, kAccUserLen = 32;
constexpr size_t kAccPasswd = 33, kAccPasswdLen = 64;
constexpr size_t kAccComment = 98, kAccCommentLen = 60;
constexpr size_t kAccCipher = 159, kAccCipherLen = 240;
constexpr size_t kAccEncType = 436;
// "/user_management/device_share".
constexpr uint32_t kShareSize = 33;
// "/encrypt_params/rsa_key": the two key texts, five terminated nonces and
// the index of the nonce to hand out next.
constexpr uint32_t kRsaSize = 1628;
constexpr size_t kRsaPub = 0, kRsaPubLen = 511;
constexpr size_t kRsaPriv = 512, kRsaPrivLen = 1023;
// The nonces lie 17 bytes apart, 16 characters and a NUL each. Five of them end at 1536 + 5 * 17 =
// 1621, and the index follows at the next 4-byte boundary, 1624.
constexpr size_t kRsaNonce = 1536, kNonceLen = 16, kNonceCount = 5;
constexpr size_t kRsaIndex = 1624;
// "/function/module_spec": one-character texts.
constexpr uint32_t kSpecSize = 4156;
constexpr size_t kSpecMultiUser = 38, kSpecAuthEncrypt = 84;
// "/zt_manage/info": the MAC at 0.
constexpr uint32_t kInfoSize = 1163;

// These assertions tie the offsets used on raw record bytes to the model structs. A field added or
// resized in a model then stops the build instead of making the code below read or overwrite the
// wrong bytes.
static_assert(sizeof(UserAccount) == kAccountSize && offsetof(UserAccount, username) == kAccUser &&
                  offsetof(UserAccount, passwd) == kAccPasswd && offsetof(UserAccount, comment) == kAccComment &&
                  offsetof(UserAccount, ciphertext) == kAccCipher && offsetof(UserAccount, encrypt_type) == kAccEncType,
              "account layout");
static_assert(sizeof(DeviceShare) == kShareSize, "share layout");
static_assert(sizeof(RsaKeyRecord) == kRsaSize && offsetof(RsaKeyRecord, rsa_private_key_pem) == kRsaPriv &&
                  offsetof(RsaKeyRecord, nonce) == kRsaNonce && offsetof(RsaKeyRecord, nonce_index) == kRsaIndex,
              "key record layout");
static_assert(sizeof(FunctionModuleSpec) == kSpecSize && offsetof(FunctionModuleSpec, multi_user) == kSpecMultiUser &&
                  offsetof(FunctionModuleSpec, auth_encrypt) == kSpecAuthEncrypt,
              "capability layout");
static_assert(sizeof(ZtManageInfo) == kInfoSize, "factory mirror layout");
static_assert(offsetof(DeviceBasicInfo, device_type) == 339 && sizeof(DeviceBasicInfo) == 697, "basic info layout");

// The 64-character set three times plus its first 29 characters: 3 * 64 + 29 = 221. The length is
// used as a modulus and as a random bound in http_gen_auth_key, so changing the text changes which
// characters a token can get and how often. Indexes 0 to 220 still fit one byte there.
const char kTokenAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabc";
static_assert(sizeof kTokenAlphabet - 1 == 221, "the token alphabet has 221 characters");
const char kNonceAlphabet[] = "0123456789ABCDEF";
const char kKdfKeyLabel[] = "ork";
const char kKdfIvLabel[] = "ori";
const char kGuestWord[] = "orvaguest";
static_assert(sizeof kGuestWord - 1 == 9, "the guest password word has 9 characters");

// Both arrays are indexed by the group number kept in accounts and login contexts, so their order
// must follow the HTTP_GROUP_ values. The names also form the section names of the store, such as
// "admin_3", and are sent to the client as "user_group".
const char *const kGroupNames[] = {"root", "admin", "guest"};
const uint16_t kGroupRights[] = {DS_RIGHTS_ROOT, DS_RIGHTS_ADMIN, DS_RIGHTS_GUEST};

// One login context and one session record per client address, found by linear search. A context
// in use whose token is empty belongs to a login that has not completed, and such a context, like
// the session record of its address, may be taken over when the table is full.
http_login_ctx g_login[HTTP_LOGIN_CONTEXTS];
http_session g_sess[HTTP_SESSIONS];
// Counters, not times: each use of a record stores the next value in its last_use, so the smallest
// value marks the least recently used one.
uint64_t g_sess_clock;
uint64_t g_login_clock;

// Failures of one client address. The countdown moves only while running is set, which happens
// when the address gets locked or when its entry was made in a full table. When it reaches zero
// the whole entry goes, and with it both the lock and the count.
struct FailEntry {
    uint32_t addr;
    int count;
    int locked;
    int countdown;
    int running;
};
// Only the first g_fail_count entries are live, oldest first. Entries are removed by shifting the
// rest down, so a pointer or index into the table does not survive a removal.
FailEntry g_fail[HTTP_FAIL_ENTRIES];
int g_fail_count;
int g_fail_total;
int g_fail_max;

uint32_t pv_u32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The field need not be terminated: at most max bytes are taken and the NUL is added here, so out
// must have room for max + 1 bytes.
void pv_text(const uint8_t *rec, size_t off, size_t max, char *out)
{
    size_t n = strnlen(reinterpret_cast<const char *>(rec + off), max);
    std::memcpy(out, rec + off, n);
    out[n] = '\0';
}

// Clearing max + 1 bytes first wipes the tail of a longer old text and leaves the terminator in
// place. A text longer than max is cut without an error, so callers that must refuse long input
// check the length themselves.
void put_text(uint8_t *rec, size_t off, size_t max, const char *text)
{
    std::memset(rec + off, 0, max + 1);
    size_t n = strnlen(text, max);
    std::memcpy(rec + off, text, n);
}

// On a short or failed read the output keeps its value, which is why callers set their default
// first.
int read_u32(const char *path, uint32_t *out)
{
    uint8_t b[4] = {};
    if (ds_read(path, b, 4) != 4)
        return -1;
    *out = pv_u32(b);
    return 0;
}

bool soft_ap_on()
{
    uint32_t v = 0;
    return read_u32("/wlan/ap0", &v) == 0 && v != 0;
}

bool onboarding_finished()
{
    uint32_t v = 0;
    return read_u32("/system/onboarding_status", &v) == 0 && v != 0;
}

bool ffs_bound()
{
    uint32_t v = 0;
    return read_u32("/ffs/ffs_bind", &v) == 0 && v == 1;
}

// A one-character capability text of "/function/module_spec".
bool spec_flag(size_t off)
{
    // The flag counts only if the read reached its byte, so a missing or shorter record means the
    // capability is off. The value must be exactly the text "1"; "10" does not count. The static
    // buffer is shared by all calls, one more reason to stay on one thread.
    static uint8_t spec[kSpecSize];
    if (ds_read("/function/module_spec", spec, kSpecSize) <= static_cast<int>(off))
        return false;
    return spec[off] == '1' && spec[off + 1] == '\0';
}

// The value 2 stands for the challenge login with its key record. add_encrypt_obj and
// do_get_encrypt_info test for it and offer nothing otherwise.
int encrypt_support() { return spec_flag(kSpecAuthEncrypt) ? 2 : 1; }

struct Account {
    int group = HTTP_GROUP_ROOT;
    int index = 0;
    char path[64] = {};
    char username[kAccUserLen + 1] = {};
    char passwd[kAccPasswdLen + 1] = {};
};

bool read_account(const char *path, int group, int index, Account *a, uint8_t *rec = nullptr)
{
    // A record is accepted once it reaches the end of the password field, 33 + 64 + 1 = 98 bytes.
    // Whatever a shorter record lacks stays zero and reads as empty text.
    uint8_t buf[kAccountSize] = {};
    if (ds_read(path, buf, kAccountSize) < static_cast<int>(kAccPasswd + kAccPasswdLen + 1))
        return false;
    a->group = group;
    a->index = index;
    std::snprintf(a->path, sizeof a->path, "%s", path);
    pv_text(buf, kAccUser, kAccUserLen, a->username);
    pv_text(buf, kAccPasswd, kAccPasswdLen, a->passwd);
    if (rec)
        std::memcpy(rec, buf, kAccountSize);
    return true;
}

bool read_root(Account *a) { return read_account("/user_management/root", HTTP_GROUP_ROOT, 1, a); }

// The account of a user name: root, then admin_1..16, then guest_1..16.
bool find_account(const char *username, Account *out)
{
    // An empty name is refused before the search, since it would match an account record whose
    // name field is blank.
    if (!username || !username[0])
        return false;
    // The root record is read straight into the result, so after a false return the result may
    // hold root's data. Callers may use it only when true was returned.
    if (read_root(out) && std::strcmp(out->username, username) == 0)
        return true;
    for (int g = HTTP_GROUP_ADMIN; g <= HTTP_GROUP_GUEST; g++) {
        // The search passes over gaps, because moving an account to another group leaves its old
        // number empty. A name found nowhere costs 1 + 16 + 16 = 33 reads.
        for (int i = 1; i <= 16; i++) {
            char path[64];
            std::snprintf(path, sizeof path, "/user_management/%s_%d", kGroupNames[g], i);
            Account a;
            if (read_account(path, g, i, &a) && std::strcmp(a.username, username) == 0) {
                *out = a;
                return true;
            }
        }
    }
    return false;
}

// The soft-AP guest password: h(MAC as 12 upper-case hex digits . word).
int guest_password(char out[65])
{
    // The six MAC bytes give 12 hex digits, and the word is copied in at index 12 with its own
    // terminator. The hash therefore covers 12 + 9 = 21 characters, without the NUL.
    static uint8_t info[kInfoSize];
    if (ds_read("/zt_manage/info", info, kInfoSize) < 6)
        return DS_ERR_INTERNAL;
    char text[12 + sizeof kGuestWord];
    bytes_to_hex_str(info, 6, text, 13, 1);
    std::memcpy(text + 12, kGuestWord, sizeof kGuestWord);
    return http_sha256_hex(text, std::strlen(text), out) == 0 ? 0 : DS_ERR_INTERNAL;
}

// The guest password counts only as the credential of the onboarding
// window, and only with guest rights.
bool guest_login_allowed(const char *username)
{
    return username && std::strcmp(username, "guest") == 0 && http_onboarding_window();
}

// The temporary password of "/tmp/temp_passwd", if one is valid now.
bool temp_password(std::string *out)
{
    std::string path = orva_path("/tmp/temp_passwd");
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return false;
    char line[512] = {};
    bool ok = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!ok)
        return false;
    // Each scan width is one below its buffer size, which leaves room for the terminator. All four
    // fields must be present; only the second and fourth are used, the password and the time of
    // issue.
    char id[128], pass[128], cipher[300];
    unsigned long issued = 0;
    if (std::sscanf(line, "%127s %127s %299s %lu", id, pass, cipher, &issued) != 4)
        return false;
    // The time of issue is compared with seconds since boot, a clock that setting the wall time
    // does not move and that keeps counting during suspend. A password issued at 1000 is accepted
    // up to and including 8200, two hours later.
    struct timespec ts {};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    unsigned long now = static_cast<unsigned long>(ts.tv_sec);
    if (now > issued + 7200)
        return false;
    *out = pass;
    return true;
}

// Password check: 0 with group and number, or an error code.
int password_check(const char *username, const char *password, int *group, int *index)
{
    // Group and index are written only on success; credential_check relies on that for its
    // defaults. A missing password gives the login-failed code, which is how the first step of the
    // challenge login, sent without a password, ends up being answered with a challenge.
    if (!username)
        return DS_ERR_UNSUPPORTED;
    if (!password)
        return DS_ERR_LOGIN_FAILED;
    // While the soft access point is on, the name "guest" is settled here and never reaches the
    // account search. A stored account with that name cannot be opened by password during that
    // time.
    if (soft_ap_on() && std::strcmp(username, "guest") == 0) {
        if (!http_onboarding_window())
            return DS_ERR_LOGIN_FAILED;
        char gp[65];
        int r = guest_password(gp);
        if (r != 0)
            return r;
        if (std::strcmp(gp, password) != 0)
            return DS_ERR_LOGIN_FAILED;
        *group = HTTP_GROUP_GUEST;
        *index = 0;
        return 0;
    }
    Account root;
    // Without the multi-user capability only root's own name gets past this point. Any other name
    // is answered with a separate code before an account is looked up.
    if (!spec_flag(kSpecMultiUser) && (!read_root(&root) || std::strcmp(root.username, username) != 0))
        return DS_ERR_NOT_ROOT_USER;
    Account a;
    if (!find_account(username, &a))
        return DS_ERR_NO_ACCOUNT;
    // Only the account's own stored text opens it, also in factory state:
    // there the stored text is the factory-default credential.
    if (std::strcmp(a.passwd, password) != 0)
        return DS_ERR_LOGIN_FAILED;
    *group = a.group;
    *index = a.index;
    return 0;
}

int credential_check(json_object *obj, int *group, int *index)
{
    *group = HTTP_GROUP_ROOT;
    *index = 0;
    if (!obj || !json_object_is_type(obj, json_type_object))
        return DS_ERR_INTERNAL;
    const char *username = jso_obj_get_string_origin(obj, "username");
    const char *password = jso_obj_get_string_origin(obj, "password");
    // Zero here only means that the decision is left to the digest comparison in
    // http_match_user_auth, which refuses the login outside factory mode when it has no digest to
    // compare. The mode test must stay the same in both places, or a request could pass with
    // neither password nor digest checked.
    if (!http_factory_mode() && jso_get(obj, "digest_passwd"))
        return 0;   // the digest is verified against the challenge
    int r = password_check(username, password, group, index);
    if (r == 0)
        return 0;
    // The temporary password is tried only after the normal check has failed. password_check has
    // then left the outputs alone, so group and index are still those of root set above. The
    // caller must treat this code as a success with a note, not as a refusal.
    std::string tp;
    if (password && temp_password(&tp) && tp == password)
        return DS_ERR_TEMP_PASSWORD;
    return r;
}

uint32_t addr_of(const http_context *ctx) { return http_peer_addr(ctx); }

void log_addr(const char *what, uint32_t a)
{
    HTTPD_PLOG(3, "[HTTPD]%u.%u.%u.%u %s", (a >> 24) & 0xff, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, what);
}

// ---- login contexts

void login_free(http_login_ctx *lc)
{
    // The timer has to go before the memset, which would lose its number. After the memset the
    // record is marked free by hand, because an all-zero record would count as in use for address
    // 0.0.0.0. On the first call at init the table is all zero, so no timer is deleted.
    if (lc->seq_timer > 0)
        inet_del_timer(lc->seq_timer);
    std::memset(lc, 0, sizeof *lc);
    lc->free = 1;
    lc->seq_timer = -1;
}

// ---- failure records

FailEntry *fail_find(uint32_t addr)
{
    for (int i = 0; i < g_fail_count; i++) {
        if (g_fail[i].addr == addr)
            return &g_fail[i];
    }
    return nullptr;
}

void fail_remove(uint32_t addr)
{
    for (int i = 0; i < g_fail_count; i++) {
        if (g_fail[i].addr == addr) {
            // Closes the gap and keeps the order by age: with five entries, removing index 1 moves
            // three down. For the last entry the size is zero and nothing moves.
            std::memmove(&g_fail[i], &g_fail[i + 1], sizeof(FailEntry) * static_cast<size_t>(g_fail_count - i - 1));
            g_fail_count--;
            return;
        }
    }
}

// Records one failure of the address: the attempts left.
int fail_record(uint32_t addr)
{
    FailEntry *e = fail_find(addr);
    if (!e) {
        // In a full table the oldest entry is dropped, even a locked one. The new entry starts its
        // countdown at once, so it expires without ever being locked; an entry made while there
        // was room stays until a lock, a successful login or a reset.
        if (g_fail_count >= HTTP_FAIL_ENTRIES) {
            std::memmove(&g_fail[0], &g_fail[1], sizeof(FailEntry) * (HTTP_FAIL_ENTRIES - 1));
            e = &g_fail[HTTP_FAIL_ENTRIES - 1];
            *e = FailEntry{addr, 1, 0, HTTP_LOCK_SECONDS, 1};
        } else {
            e = &g_fail[g_fail_count++];
            *e = FailEntry{addr, 1, 0, 0, 0};
        }
    } else {
        e->count++;
    }
    g_fail_total++;
    // The lock is set once, at the failure that reaches the limit, so failures during the lock do
    // not restart the countdown. With a limit of 10 the ninth failure returns 1, and the tenth
    // returns 0 and locks. Further ones return negative numbers.
    if (e->count >= g_fail_max && !e->locked) {
        e->locked = 1;
        e->countdown = HTTP_LOCK_SECONDS;
        e->running = 1;
    }
    return g_fail_max - e->count;
}

// "time" and "max_time"; with `count`, the answer records a failure first.
void add_fail_counters(json_object *data, uint32_t addr, bool count = true)
{
    // Without a limit nothing is recorded and the client is told 10 attempts left with a
    // "max_time" of zero or below. With a limit and `count` false the number is only looked up: a
    // limit of 10 and three earlier failures give 7.
    int left = 10;
    if (g_fail_max > 0 && count) {
        left = fail_record(addr);
    } else if (g_fail_max > 0) {
        FailEntry *e = fail_find(addr);
        left = g_fail_max - (e ? e->count : 0);
    }
    jso_add_int(data, "time", left);
    jso_add_int(data, "max_time", g_fail_max);
}

// ---- digests and the challenge

int sha256_hex_of(const std::string &s, char out[65]) { return http_sha256_hex(s.data(), s.size(), out); }

// Stores a fresh nonce at the record's index and hands it out; the index
// moves on. Every challenge gets its own nonce from the process generator.
bool next_nonce(char out[kNonceLen + 1])
{
    static uint8_t rec[kRsaSize];
    if (ds_read("/encrypt_params/rsa_key", rec, kRsaSize) != static_cast<int>(kRsaSize))
        return false;
    // The modulo keeps a damaged index inside the five slots. Index 4 writes at 1536 + 4 * 17 =
    // 1604 and the stored index goes back to 0. The random text is made before the record is
    // changed, so a failure there leaves the stored record as it was.
    uint32_t idx = pv_u32(rec + kRsaIndex) % kNonceCount;
    if (ztssl_random_text(out, kNonceLen, kNonceAlphabet) != 0)
        return false;
    std::memcpy(rec + kRsaNonce + idx * (kNonceLen + 1), out, kNonceLen + 1);
    uint32_t next = (idx + 1) % kNonceCount;
    std::memcpy(rec + kRsaIndex, &next, 4);
    ds_write("/encrypt_params/rsa_key", rec, kRsaSize);
    return true;
}

bool public_key_text(std::string *out)
{
    static uint8_t rec[kRsaSize];
    if (ds_read("/encrypt_params/rsa_key", rec, kRsaSize) != static_cast<int>(kRsaSize))
        return false;
    char pub[kRsaPubLen + 1];
    pv_text(rec, kRsaPub, kRsaPubLen, pub);
    *out = pub;
    return true;
}

// The digest a challenge for `username` is made with: root's stored text,
// or the guest password while onboarding over the soft access point. The
// digest proves that text, so the login gets the rights of its account.
void challenge_account(const char *username, http_session *s, int caller_group = -1)
{
    // Cleared first, so that each path that finds no digest to work with leaves a challenge no
    // login can pass. http_match_user_auth checks this flag before it compares anything.
    s->challenge_valid = 0;
    // A logged-in guest's challenge is its own: the session secret stays the
    // one it logged in with.
    if (caller_group == HTTP_GROUP_GUEST || (caller_group < 0 && guest_login_allowed(username) && soft_ap_on())) {
        if (guest_password(s->pwd_digest) == 0) {
            s->challenge_valid = 1;
            s->challenge_group = HTTP_GROUP_GUEST;
            s->challenge_index = 0;
        }
        return;
    }
    // All other callers, whatever user name they sent, get a challenge made with root's stored
    // text, and a matching digest later gives them root's group. Storing group and index next to
    // the digest keeps the rights bound to the text that was proven.
    Account root;
    if (read_root(&root)) {
        std::snprintf(s->pwd_digest, sizeof s->pwd_digest, "%s", root.passwd);
        s->challenge_valid = 1;
        s->challenge_group = HTTP_GROUP_ROOT;
        s->challenge_index = 0;
        return;
    }
    // No account can answer this challenge: its values come from a digest
    // nobody knows, so they tell nothing about any stored password.
    char junk[33];
    ztssl_random_text(junk, 32, kNonceAlphabet);
    std::snprintf(s->pwd_digest, sizeof s->pwd_digest, "%s", junk);
}

void add_encrypt_obj(http_session *s, json_object *ans, const char *username, int caller_group = -1)
{
    if (encrypt_support() != 2 || !ans)
        return;
    json_object *types = jso_new_array();
    // The list stays empty in factory mode, where the client gets the key and a nonce but no
    // challenge, because the function returns further down before it touches the session.
    if (types && !http_factory_mode())
        jso_array_add(types, json_object_new_string("3"));
    jso_add_obj(ans, "encrypt_type", types);
    std::string key;
    char nonce[kNonceLen + 1] = {};
    public_key_text(&key);
    if (!next_nonce(nonce))
        return;
    jso_add_string(ans, "key", key.c_str());
    jso_add_string(ans, "nonce", nonce);
    if (http_factory_mode() || !s)
        return;
    // The order matters: the nonce is stored and challenge_account fills pwd_digest before the
    // copies below are taken. The client's cnonce must already be in the session, put there by
    // http_match_user_auth in the first login step.
    std::memcpy(s->dnonce, nonce, sizeof s->dnonce);
    challenge_account(username, s, caller_group);
    char h[65];
    const std::string pd = s->pwd_digest, cn = s->cnonce, dn = s->dnonce;
    // The two confirm texts hash the same three values in different orders, so the one sent to the
    // client does not give away the one expected back. Each is 64 hex digits followed by both
    // nonces, and the order of the nonces differs too. With a cnonce of 16 characters each text is
    // 64 + 16 + 16 = 96 long.
    sha256_hex_of(cn + pd + dn, h);
    std::snprintf(s->device_confirm, sizeof s->device_confirm, "%s%s%s", h, dn.c_str(), cn.c_str());
    sha256_hex_of(pd + cn + dn, h);
    std::snprintf(s->app_confirm, sizeof s->app_confirm, "%s%s%s", h, cn.c_str(), dn.c_str());
    // The secret leaves out the device nonce and depends only on the stored digest and the cnonce.
    // It is replaced with every new challenge, not at the login that completes it.
    sha256_hex_of(pd + cn, s->secret);
    jso_add_string(ans, "device_confirm", s->device_confirm);
    s->challenge_until = get_sys_uptime() + HTTP_CHALLENGE_SECONDS;
}

int calculate_aes_key(http_session *s)
{
    // Repeats the hash that opens device_confirm, then hashes label + cnonce + nonce + that hash
    // twice, once per label, and keeps the first 16 bytes of each result as key and iv. The client
    // can work out the same values from the challenge and its password digest, so neither is ever
    // sent. have_key is set only when both are complete.
    char h[65];
    const std::string pd = s->pwd_digest, cn = s->cnonce, dn = s->dnonce;
    if (sha256_hex_of(cn + pd + dn, h) != 0)
        return -1;
    std::string sv = cn + dn + h;
    unsigned char d[32];
    std::string k = std::string(kKdfKeyLabel) + sv, iv = std::string(kKdfIvLabel) + sv;
    if (ztssl_Sha256(reinterpret_cast<const unsigned char *>(k.data()), k.size(), d) != 0)
        return -1;
    std::memcpy(s->key, d, 16);
    s->key[16] = 0;
    if (ztssl_Sha256(reinterpret_cast<const unsigned char *>(iv.data()), iv.size(), d) != 0)
        return -1;
    std::memcpy(s->iv, d, 16);
    s->iv[16] = 0;
    mbedtls_platform_zeroize(d, sizeof d);
    s->have_key = 1;
    return 0;
}

// The challenge is good for one digest: whether it matched or not.
void end_challenge(http_session *s)
{
    // The digest and both nonces stay in the session on purpose: calculate_aes_key runs after this
    // and still needs them.
    s->challenge_valid = 0;
    mbedtls_platform_zeroize(s->app_confirm, sizeof s->app_confirm);
    mbedtls_platform_zeroize(s->device_confirm, sizeof s->device_confirm);
}

int random_below(uint32_t bound)
{
    uint32_t v = 0;
    if (ztssl_random_below(bound, &v) != 0)
        return -1;
    return static_cast<int>(v);
}

int http_gen_auth_key(http_context *ctx, http_login_ctx *lc)
{
    // Works in three steps: 32 characters of tmp_key from two MD5 rounds over the client key and
    // fresh random values, a random text of 220 characters, and the token picked out of that text.
    // The token is written last, so any failure leaves the context's token as it was, and a new
    // context then still counts as not logged in.
    const size_t n = sizeof kTokenAlphabet - 1;
    unsigned char block[80];
    unsigned char md[16];
    for (int half = 0; half < 2; half++) {
        // Each 80-byte block is 16 bytes of client key and 64 random values. The key comes first
        // in round one and last in round two, and each round yields 16 of the 32 characters.
        unsigned char *key_part = half == 0 ? block : block + 64;
        unsigned char *rand_part = half == 0 ? block + 16 : block;
        std::memcpy(key_part, ctx->client_key, 16);
        for (int i = 0; i < 64; i++) {
            int r = random_below(static_cast<uint32_t>(n));
            if (r < 0)
                return -1;
            rand_part[i] = static_cast<unsigned char>(r);
        }
        if (mbedtls_md5_ret(block, sizeof block, md) != 0)
            return -1;
        for (int i = 0; i < 16; i++)
            lc->tmp_key[half * 16 + i] = kTokenAlphabet[md[i] % n];
    }
    lc->tmp_key[32] = '\0';
    for (int i = 0; i < 220; i++) {
        int r = random_below(static_cast<uint32_t>(n));
        if (r < 0)
            return -1;
        lc->random_text[i] = kTokenAlphabet[r];
    }
    lc->random_text[220] = '\0';
    size_t klen = strnlen(ctx->client_key, sizeof ctx->client_key);
    for (size_t i = 0; i < 32; i++) {
        // Each token character is picked by the XOR of a tmp_key character and a client key
        // character, with 0xBB once the client key has run out. For 'A' (0x41) that gives 0x41 ^
        // 0xBB = 0xFA = 250, and 250 % 220 = index 30. The modulo is 220, the length of
        // random_text, not the 221 of the alphabet.
        unsigned a = static_cast<unsigned char>(lc->tmp_key[i]);
        unsigned b = i < klen ? static_cast<unsigned char>(ctx->client_key[i]) : 0xBB;
        lc->token[i] = lc->random_text[(a ^ b) % 220];
    }
    lc->token[32] = '\0';
    mbedtls_platform_zeroize(block, sizeof block);
    return 0;
}

// ---- actions

http_context *caller_of(ds_request *req) { return req ? static_cast<http_context *>(req->caller) : nullptr; }

int http_do_login(ds_request *req, json_object *)
{
    http_context *ctx = caller_of(req);
    if (!ctx || !ctx->group || !ctx->group->authenticate || !req->answer)
        return DS_ERR_INTERNAL;
    uint32_t addr = addr_of(ctx);
    json_object *login = jso_get(req->request, "login");
    const char *username = jso_obj_get_string_origin(login, "username");
    int r = ctx->group->authenticate(ctx);
    // Looked up after the authenticate call, because that call may be the one that creates the
    // session record or takes over another one.
    http_session *s = http_session_find(addr);
    if (r != 0) {
        json_object *data = jso_new_obj();
        if (!data || jso_add_obj(req->answer, "data", data) != 0)
            return DS_ERR_INTERNAL;
        // Only a refused password counts: the first step of the two-step
        // login carries none, and a client whose challenge another one
        // replaced has not given a wrong one.
        const bool counted = ctx->login_counted != 0;
        // A bound device answers a failed login with its own code whatever the cause was, but the
        // counters and the challenge are still included.
        if (ffs_bound()) {
            jso_add_int(data, "code", DS_ERR_FFS_BOUND);
            add_fail_counters(data, addr, counted);
            add_encrypt_obj(s, data, username);
            return DS_ERR_FFS_BOUND;
        }
        jso_add_int(data, "code", ctx->auth_code);
        // Other codes get no challenge. That matters for DS_ERR_LOGIN_RESTART: making a new one
        // here would overwrite the challenge another client of the same address is still about to
        // answer.
        if (ctx->auth_code == DS_ERR_LOGIN_FAILED) {
            add_fail_counters(data, addr, counted);
            add_encrypt_obj(s, data, username);
        }
        // Outside factory mode a refused login is a normal step of the exchange, so the HTTP
        // status is 200 and the real reason stands in the "code" of the data object.
        if (!http_factory_mode()) {
            ctx->status = 200;
            return DS_ERR_LOGIN_CHALLENGE;
        }
        return DS_ERR_LOGIN_FAILED;
    }
    http_login_ctx *lc = http_login_find(addr);
    if (!lc)
        return DS_ERR_INTERNAL;
    jso_add_string(req->answer, "user_group", kGroupNames[lc->group]);
    jso_add_string(req->answer, "stok", lc->token);
    if (!http_factory_mode()) {
        // The client starts one above the highest number already used. A random 41 sets
        // highest_seq to 42 and sends 43; the possible start values are 2 to 1001. If no random
        // number can be had, 0 is used and the login still completes.
        int v = random_below(1000);
        lc->highest_seq = (v < 0 ? 0 : v) + 1;
        lc->strict = 0;
        jso_add_int(req->answer, "start_seq", lc->highest_seq + 1);
    }
    uint32_t one = 1;
    ds_write("/protocol/status", &one, 4);
    log_addr("login", addr);
    // A login with the temporary password has its token in the answer already; the code only tells
    // the client which password was used.
    return ctx->auth_code == DS_ERR_TEMP_PASSWORD ? DS_ERR_TEMP_PASSWORD : 0;
}

int http_do_logout(ds_request *req, json_object *)
{
    http_context *ctx = caller_of(req);
    if (!ctx)
        return DS_ERR_INTERNAL;
    uint32_t addr = addr_of(ctx);
    // Only the login context goes. The session record stays, but with no login left for its
    // address it may be taken over by another client.
    if (http_login_ctx *lc = http_login_find(addr))
        login_free(lc);
    log_addr("logout", addr);
    return 0;
}

int do_get_encrypt_info(ds_request *req, json_object *)
{
    if (encrypt_support() != 2 || !req->answer)
        return DS_ERR_INTERNAL;
    // In factory mode the answer stays empty and the call still succeeds, as there is no challenge
    // login in that state.
    if (!http_factory_mode()) {
        http_context *ctx = caller_of(req);
        http_session *s = ctx ? http_session_obtain(addr_of(ctx)) : nullptr;
        // The caller's own account: a guest's challenge is made with the
        // guest's digest, not root's.
        int group = ctx && ctx->login ? ctx->login->group : -1;
        add_encrypt_obj(s, req->answer, nullptr, group);
    }
    return 0;
}

int do_check_user_info(ds_request *, json_object *param)
{
    int group = 0, index = 0;
    const char *username = jso_obj_get_string_origin(param, "username");
    const char *password = jso_obj_get_string_origin(param, "password");
    // Only checks: no token is made and no login context is touched. All reasons for a refusal are
    // turned into one code, so the caller does not learn whether the name exists.
    int r = password_check(username, password, &group, &index);
    if (r != 0) {
        std::string tp;
        if (password && temp_password(&tp) && tp == password)
            r = 0;
    }
    return r == 0 ? 0 : DS_ERR_LOGIN_FAILED;
}

void md5_hex_lower(const std::string &s, char out[33])
{
    unsigned char md[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(s.data()), s.size(), md);
    bytes_to_hex_str(md, 16, out, 33, 0);
}

int share_password_of(const uint8_t *rec, char out[33])
{
    char passwd[kAccPasswdLen + 1], cipher[kAccCipherLen + 1];
    pv_text(rec, kAccPasswd, kAccPasswdLen, passwd);
    pv_text(rec, kAccCipher, kAccCipherLen, cipher);
    // The share password is the lower-case MD5 of password text, colon and ciphertext. It changes
    // with either of them, so change_user_info has to write it again along with the account.
    md5_hex_lower(std::string(passwd) + ":" + cipher, out);
    mbedtls_platform_zeroize(passwd, sizeof passwd);
    return 0;
}

int do_get_p2p_sharepwd(ds_request *req, json_object *)
{
    uint8_t share[kShareSize] = {};
    uint8_t root[kAccountSize] = {};
    if (ds_read("/user_management/device_share", share, kShareSize) <= 0 ||
        ds_read("/user_management/root", root, kAccountSize) <= 0)
        return DS_ERR_FORBIDDEN;
    char sp[33];
    pv_text(share, 0, 32, sp);
    // The share password is made on first use. The record is 32 hex digits and a terminator, which
    // comes from the memset. Later calls return the stored text.
    if (!sp[0]) {
        share_password_of(root, sp);
        std::memset(share, 0, sizeof share);
        std::memcpy(share, sp, 32);
        ds_advanced_write("/user_management/device_share", share, kShareSize, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
    }
    char user[kAccUserLen + 1];
    pv_text(root, kAccUser, kAccUserLen, user);
    if (!req->answer)
        return DS_ERR_INTERNAL;
    jso_add_string(req->answer, "username", user);
    jso_add_string(req->answer, "sharepwd", sp);
    return 0;
}

bool valid_old_password(const char *given, const char *stored)
{
    if (!given)
        return false;
    if (std::strcmp(given, stored) == 0)
        return true;
    // A valid temporary password stands in for the old one, so the password can still be changed
    // when the old one is lost.
    std::string tp;
    return temp_password(&tp) && tp == given;
}

int private_key_body(std::string *out)
{
    static uint8_t rec[kRsaSize];
    if (ds_read("/encrypt_params/rsa_key", rec, kRsaSize) != static_cast<int>(kRsaSize))
        return -1;
    // The caller gets a plain copy of the key text and has to wipe it, as change_user_info does;
    // only the local buffer is cleared here.
    char priv[kRsaPrivLen + 1];
    pv_text(rec, kRsaPriv, kRsaPrivLen, priv);
    *out = priv;
    mbedtls_platform_zeroize(priv, sizeof priv);
    return 0;
}

bool device_is_access_control()
{
    static uint8_t basic[697];
    // The type text is read up to its terminator, 339 + 100 + 1 = 440 bytes, so a shorter record
    // counts as not being such a device.
    if (ds_read("/device_info/basic_info", basic, sizeof basic) < 440)
        return false;
    char type[101];
    pv_text(basic, 339, 100, type);
    return std::strcmp(type, "VIDEO.ACCESSCONTROLDEVICE") == 0;
}

int first_free_slot(const char *group)
{
    // Numbers run from 1 to 16, the same range find_account searches; an account stored outside it
    // would never be found. Returns -1 when the group is full.
    for (int i = 1; i <= 16; i++) {
        char path[64];
        std::snprintf(path, sizeof path, "/user_management/%s_%d", group, i);
        uint8_t b[4];
        if (ds_read(path, b, sizeof b) <= 0)
            return i;
    }
    return -1;
}

// Moves an account to another group (root callers only).
int move_account(const char *from_section, const char *group, const uint8_t *rec)
{
    if (std::strcmp(group, "admin") != 0 && std::strcmp(group, "guest") != 0)
        return DS_ERR_ENCRYPT_TYPE;
    int slot = first_free_slot(group);
    if (slot < 0)
        return DS_ERR_GROUP_FULL;
    char name[32];
    std::snprintf(name, sizeof name, "%s_%d", group, slot);
    ds_table_node *t = ds_find_table("user_management", group);
    if (!t)
        return DS_ERR_INTERNAL;
    // The new section is added and written before the old one is deleted, so a failure at any step
    // leaves the account where it was. Until it is in the table the section is simply freed;
    // afterwards it must be taken out of the table first.
    ds_section_node *sec = ds_alloc_section(name);
    if (!sec)
        return DS_ERR_ILLEGAL_METHOD;
    if (ds_add_section(t, sec) != 0) {
        ds_free_section(sec);
        return DS_ERR_ILLEGAL_METHOD;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/user_management/%s", name);
    if (ds_advanced_write(path, rec, kAccountSize, DS_FLAG_NOTIFY) <= 0) {
        ds_del_section(sec);
        ds_free_section(sec);
        return DS_ERR_INTERNAL;
    }
    if (ds_section_node *old = ds_lookup_section("user_management", from_section)) {
        ds_del_section(old);
        ds_free_section(old);
    }
    // The write above carries no save flag. This one save stores the new account and the removal
    // of the old one together, so no saved state holds only half of the move.
    ds_save_usr_cfg();
    return 0;
}

int change_user_info(ds_request *req, json_object *param)
{
    // Every check comes before the account record is written: the edits are made in the local
    // copy, and a refusal on the way leaves the stored account unchanged. The group used here
    // comes from the caller's rights, not from the request.
    int group;
    if (req->rights == DS_RIGHTS_ROOT)
        group = HTTP_GROUP_ROOT;
    else if (req->rights == DS_RIGHTS_ADMIN)
        group = HTTP_GROUP_ADMIN;
    else if (req->rights == DS_RIGHTS_GUEST)
        return DS_ERR_FORBIDDEN;
    else
        return DS_ERR_ACCOUNT_RECORD;
    uint8_t fs[4];
    if (ds_read("/factory_status/status", fs, 4) == 4)
        ds_write("/factory_status/last_status", fs, 4);
    char section[64] = {};
    if (group == HTTP_GROUP_ROOT) {
        const char *sec = jso_obj_get_string_origin(param, "secname");
        // The name becomes part of a store path, so a slash is refused to keep the path inside
        // "/user_management". The length test keeps snprintf from cutting the name down to that of
        // another section.
        if (!sec || std::strlen(sec) >= sizeof section || std::strchr(sec, '/'))
            return DS_ERR_ACCOUNT_RECORD;
        std::snprintf(section, sizeof section, "%s", sec);
    } else {
        // An admin always edits its own record; a "secname" in its request is not looked at.
        std::snprintf(section, sizeof section, "admin_%u", req->user_index);
    }
    bool is_root = std::strcmp(section, "root") == 0;
    char path[96];
    std::snprintf(path, sizeof path, "/user_management/%s", section);
    uint8_t rec[kAccountSize] = {};
    // The record must reach the end of the ciphertext, 159 + 240 + 1 = 400 bytes. Its length is
    // kept because the record is written back with the same size.
    int rec_len = ds_read(path, rec, kAccountSize);
    if (rec_len < static_cast<int>(kAccCipher + kAccCipherLen + 1))
        return DS_ERR_ACCOUNT_RECORD;
    uint8_t share[kShareSize];
    if (ds_read("/user_management/device_share", share, kShareSize) <= 0)
        return DS_ERR_FORBIDDEN;
    const char *comment = jso_obj_get_string_origin(param, "comment");
    // A comment over 60 characters is skipped and the old one stays, without an error.
    if (comment && std::strlen(comment) <= kAccCommentLen)
        put_text(rec, kAccComment, kAccCommentLen, comment);
    const char *cipher = jso_obj_get_string_origin(param, "ciphertext");
    // The ciphertext is required in every call, also when only a name or comment changes, and must
    // have 120 to 240 characters.
    size_t clen = cipher ? std::strlen(cipher) : 0;
    if (!cipher || clen < 120 || clen > kAccCipherLen)
        return DS_ERR_ACCOUNT_RECORD;
    put_text(rec, kAccCipher, kAccCipherLen, cipher);
    if (device_is_access_control()) {
        std::string key = orva_path("/www/cert/onvif/private_key.pem");
        unsigned char *plain = ztssl_pk_decrypt_b64(key.c_str(), cipher, clen);
        if (!plain) {
            HTTPD_LOG(3, "[HTTPD]user passwd decrypts error");
            return DS_ERR_INTERNAL;
        }
        size_t n = std::strlen(reinterpret_cast<char *>(plain));
        bool digits = true;
        // The length is reported before the digit check. An empty password passes the loop with
        // digits still true and is refused by the length test.
        for (size_t i = 0; i < n; i++)
            digits = digits && plain[i] >= '0' && plain[i] <= '9';
        mbedtls_platform_zeroize(plain, 1024);
        std::free(plain);
        if (n != 6) {
            HTTPD_LOG(3, "[HTTPD]pass word length is not %d", 6);
            return DS_ERR_PASSWORD_LENGTH;
        }
        if (!digits)
            return DS_ERR_PASSWORD_DIGITS;
    }
    // A set verification lets root's own password be changed without the old one. Origin 1 always
    // has it, origin 2 has it if the request says so, and every other origin has to send the old
    // password.
    int verification = 0;
    if (req->origin == 1) {
        verification = 1;
    } else if (req->origin == 2) {
        int64_t v = 0;
        if (jso_obj_get_int(param, "verification", &v) == 0)
            verification = static_cast<int>(v);
    }
    int64_t enc = 0;
    bool has_enc = jso_obj_get_int(param, "encrypt_type", &enc) == 0;
    // A present but unreadable type is refused, while an absent one leaves the stored type alone.
    // The type is sent counting from 1 and stored counting from 0, so 3 is stored as 2.
    if (jso_get(param, "encrypt_type")) {
        int64_t hi = http_factory_mode() ? 2 : 3;
        if (!has_enc || enc < 1 || enc > hi)
            return DS_ERR_ENCRYPT_TYPE;
        uint32_t idx = static_cast<uint32_t>(enc - 1);
        std::memcpy(rec + kAccEncType, &idx, 4);
    }
    if (const char *np = jso_obj_get_string_origin(param, "passwd")) {
        char stored[kAccPasswdLen + 1];
        pv_text(rec, kAccPasswd, kAccPasswdLen, stored);
        // Admins must always give the old password. Root needs it for its own record unless
        // verified, but not when setting the password of another account.
        bool need_old = group == HTTP_GROUP_ADMIN || (is_root && !verification);
        bool old_ok = valid_old_password(jso_obj_get_string_origin(param, "old_passwd"), stored);
        mbedtls_platform_zeroize(stored, sizeof stored);
        if (need_old && !old_ok)
            return DS_ERR_OLD_PASSWORD;
        if (has_enc && enc == 2) {
            // A password sent RSA-encrypted is stored as its digest text,
            // never in clear; a failed decryption leaves it unchanged.
            std::string body;
            // If the key cannot be read or the text does not decrypt to at most 32 characters, the
            // old password stays and the rest of the change goes on, so the call can still
            // succeed.
            if (private_key_body(&body) == 0) {
                char *plain = rsa_decrypt(np, std::strlen(np), body.c_str(), body.size());
                char digest[65];
                // The stored form of a password (see user_management_passwd_digest).
                if (plain && std::strlen(plain) < 33 && http_sha256_hex(plain, std::strlen(plain), digest) == 0)
                    put_text(rec, kAccPasswd, kAccPasswdLen, digest);
                mbedtls_platform_zeroize(digest, sizeof digest);
                if (plain) {
                    mbedtls_platform_zeroize(plain, std::strlen(plain));
                    std::free(plain);
                }
                mbedtls_platform_zeroize(&body[0], body.size());
            }
        } else {
            // With any other type the text is stored as sent, cut to 64 characters. password_check
            // compares it literally, so it must already be in the form clients send at login.
            put_text(rec, kAccPasswd, kAccPasswdLen, np);
        }
    }
    if (const char *un = jso_obj_get_string_origin(param, "username")) {
        char cur[kAccUserLen + 1];
        pv_text(rec, kAccUser, kAccUserLen, cur);
        // Sending the current name is accepted from everyone and changes nothing. A real change is
        // for root only, and never for root's own record. As the names differ at this point, a
        // match found below is another account, not this one.
        if (std::strcmp(cur, un) != 0) {
            if (group != HTTP_GROUP_ROOT || is_root)
                return DS_ERR_ACCOUNT_RECORD;
            if (std::strlen(un) > kAccUserLen)
                return DS_ERR_INTERNAL;
            Account other;
            if (find_account(un, &other))
                return DS_ERR_USER_EXISTS;
            put_text(rec, kAccUser, kAccUserLen, un);
        }
    }
    const char *new_group = jso_obj_get_string_origin(param, "group");
    if (!new_group || group != HTTP_GROUP_ROOT) {
        // The share password is worked out from the edited copy, so it must follow all changes
        // above. Both records are written with the save flag and so survive a restart together.
        char sp[33];
        share_password_of(rec, sp);
        std::memset(share, 0, sizeof share);
        std::memcpy(share, sp, 32);
        ds_advanced_write("/user_management/device_share", share, kShareSize, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
        int w = ds_advanced_write(path, rec, static_cast<uint32_t>(rec_len), DS_FLAG_NOTIFY | DS_FLAG_SAVE);
        mbedtls_platform_zeroize(rec, sizeof rec);
        if (w <= 0)
            return DS_ERR_INTERNAL;
        if (ffs_bound()) {
            uint32_t zero = 0;
            ds_advanced_write("/ffs/ffs_bind", &zero, 4, DS_FLAG_SAVE);
        }
        return 0;
    }
    // Root's account cannot change group. For other accounts the edited copy goes into the new
    // slot, so one request can change fields and move the account.
    if (is_root)
        return DS_ERR_FORBIDDEN;
    int r = move_account(section, new_group, rec);
    mbedtls_platform_zeroize(rec, sizeof rec);
    return r;
}

// Only root reads root's record; it answers no password.
int get_root_hook(ds_request *, json_object *answer)
{
    uint8_t rec[kAccountSize] = {};
    if (!answer || ds_read("/user_management/root", rec, kAccountSize) <= 0)
        return -1;
    char user[kAccUserLen + 1], cipher[kAccCipherLen + 1], comment[kAccCommentLen + 1];
    pv_text(rec, kAccUser, kAccUserLen, user);
    pv_text(rec, kAccCipher, kAccCipherLen, cipher);
    pv_text(rec, kAccComment, kAccCommentLen, comment);
    mbedtls_platform_zeroize(rec, sizeof rec);
    jso_add_string(answer, "username", user);
    jso_add_string(answer, "ciphertext", cipher);
    jso_add_string(answer, "comment", comment);
    return 0;
}

int get_share_hook(ds_request *, json_object *answer)
{
    if (!answer)
        return -1;
    // Reading the record through the data store gives only this mask; the real text comes from
    // do_get_p2p_sharepwd.
    return jso_add_string(answer, "sharepwd", "******");
}

// The password-transport key pair and the nonces of the key record.
void make_key_record()
{
    if (!spec_flag(kSpecAuthEncrypt))
        return;
    struct stat st;
    if (stat(orva_path("/tmp/recovery_mode").c_str(), &st) == 0)
        return;
    static uint8_t rec[kRsaSize];
    // The record must already exist in full size, because only its fields are replaced here.
    // Nothing is written back until both keys and all nonces are ready, so a failure leaves the
    // stored record as it was.
    if (ds_read("/encrypt_params/rsa_key", rec, kRsaSize) != static_cast<int>(kRsaSize)) {
        HTTPD_LOG(2, "[HTTPD]read rsa key record failed.");
        return;
    }
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    static unsigned char der[2048];
    static char b64[1400];
    bool ok = gen_key(&pk) == 0;
    if (ok) {
        int n = ztssl_pk_write_key_der(&pk, der, sizeof der);
        // The length checks keep a key text from being cut by put_text, which would store a key
        // that cannot be parsed.
        ok = n > 0 && ztssl_base64_encode_buf(der, static_cast<size_t>(n), b64) > 0 &&
             std::strlen(b64) <= kRsaPrivLen;
        if (ok)
            put_text(rec, kRsaPriv, kRsaPrivLen, b64);
    }
    if (ok) {
        int n = ztssl_pk_write_pubkey_der(&pk, der, sizeof der);
        ok = n > 0 && ztssl_base64_encode_buf(der, static_cast<size_t>(n), b64) > 0 &&
             std::strlen(b64) <= kRsaPubLen;
        if (ok)
            put_text(rec, kRsaPub, kRsaPubLen, b64);
    }
    mbedtls_pk_free(&pk);
    mbedtls_platform_zeroize(der, sizeof der);
    mbedtls_platform_zeroize(b64, sizeof b64);
    if (!ok) {
        HTTPD_LOG(3, "[HTTPD]generate rsa key failed.");
        return;
    }
    // The slots get values here, but next_nonce replaces the one at the index before handing it
    // out, so these starting values are not given to clients by it.
    for (size_t i = 0; i < kNonceCount; i++) {
        char nonce[kNonceLen + 1];
        if (ztssl_random_text(nonce, kNonceLen, kNonceAlphabet) != 0)
            return;
        std::memcpy(rec + kRsaNonce + i * (kNonceLen + 1), nonce, kNonceLen + 1);
    }
    std::memset(rec + kRsaIndex, 0, 4);
    ds_write("/encrypt_params/rsa_key", rec, kRsaSize);
    mbedtls_platform_zeroize(rec, sizeof rec);
}

} // namespace

// ---- shared helpers

int http_sha256_hex(const void *data, size_t len, char out[65])
{
    unsigned char d[32];
    if (mbedtls_sha256_ret(static_cast<const unsigned char *>(data), len, d, 0) != 0)
        return -1;
    // The digits are upper case, and digests are compared with strcmp, so a client has to send
    // upper case as well. The output needs 64 characters and a terminator.
    bytes_to_hex_str(d, 32, out, 65, 1);
    return 0;
}

// The host-order address is the key of the login, session and failure tables, so clients that
// share one address also share those records.
uint32_t http_peer_addr(const http_context *ctx) { return ntohl(ctx->peer.sin_addr.s_addr); }

int http_factory_status(void)
{
    uint32_t v = 0;
    return read_u32("/factory_status/status", &v) == 0 && v == 1 ? 1 : 0;
}

// The window is open while the soft access point is on and onboarding has not finished. A record
// that cannot be read counts as zero, so a missing onboarding status leaves the window open.
int http_onboarding_window(void) { return soft_ap_on() && !onboarding_finished(); }

// ---- tables

http_login_ctx *http_login_find(uint32_t addr)
{
    for (http_login_ctx &lc : g_login) {
        if (!lc.free && lc.addr == addr)
            return &lc;
    }
    return nullptr;
}

http_login_ctx *http_login_obtain(uint32_t addr)
{
    if (http_login_ctx *lc = http_login_find(addr)) {
        lc->last_use = ++g_login_clock;
        return lc;
    }
    http_login_ctx *pick = nullptr;
    for (http_login_ctx &lc : g_login) {
        if (lc.free) {
            pick = &lc;
            break;
        }
    }
    // A full table would lock every new address out for as long as its
    // contexts live: one that never completed a login (a "seq" header or a
    // first login step alone) is taken over, the least recently used first.
    if (!pick) {
        for (http_login_ctx &lc : g_login) {
            if (!lc.token[0] && (!pick || lc.last_use < pick->last_use))
                pick = &lc;
        }
        if (pick)
            HTTPD_LOG(2, "[HTTPD]login context without login taken over.");
    }
    if (!pick)
        return nullptr;
    // Clears the old owner's data and its timer before the slot changes hands. A null result above
    // means that every context holds a completed login.
    login_free(pick);
    pick->free = 0;
    pick->addr = addr;
    // Until a login completes it lives as long as a challenge.
    pick->lifetime = HTTP_CHALLENGE_SECONDS;
    pick->highest_seq = 120;
    pick->last_use = ++g_login_clock;
    return pick;
}

http_session *http_session_find(uint32_t addr)
{
    for (http_session &s : g_sess) {
        if (!s.free && s.addr == addr)
            return &s;
    }
    return nullptr;
}

http_session *http_session_obtain(uint32_t addr)
{
    if (http_session *s = http_session_find(addr)) {
        s->last_use = ++g_sess_clock;
        return s;
    }
    http_session *pick = nullptr;
    for (http_session &s : g_sess) {
        if (s.free) {
            pick = &s;
            break;
        }
    }
    // A full table would refuse every new client for good, since records
    // are never freed on their own: the record least recently used by an
    // address that is not logged in (no login context, or one whose login
    // never completed) is taken over instead.
    if (!pick) {
        for (http_session &s : g_sess) {
            http_login_ctx *lc = http_login_find(s.addr);
            if ((!lc || !lc->token[0]) && (!pick || s.last_use < pick->last_use))
                pick = &s;
        }
    }
    if (!pick)
        return nullptr;
    // Wiping also sets the free mark to zero, which makes the record count as in use. The previous
    // owner's keys, digest and challenge are gone, so that client has to log in again.
    mbedtls_platform_zeroize(pick, sizeof *pick);
    pick->addr = addr;
    pick->last_use = ++g_sess_clock;
    return pick;
}

void http_drop_all_sessions(void)
{
    // Tokens and session keys go together: afterwards every client needs a new login. The failure
    // entries stay, so a locked address remains locked.
    for (http_login_ctx &lc : g_login)
        login_free(&lc);
    for (http_session &s : g_sess) {
        mbedtls_platform_zeroize(&s, sizeof s);
        s.free = 1;
    }
}

int http_client_locked(uint32_t addr)
{
    FailEntry *e = fail_find(addr);
    return e && e->locked;
}

void http_fail_set_max(int max)
{
    g_fail_max = max;
    if (max <= 0)
        return;
    // A lower limit applies at once: an address with five failures is locked when the limit goes
    // from 10 to 5. Raising the limit does not lift a lock; its countdown has to run out.
    for (int i = 0; i < g_fail_count; i++) {
        if (g_fail[i].count >= max && !g_fail[i].locked) {
            g_fail[i].locked = 1;
            g_fail[i].countdown = HTTP_LOCK_SECONDS;
            g_fail[i].running = 1;
        }
    }
}

int http_fail_max(void) { return g_fail_max; }

void http_fail_reset(void)
{
    // Setting the count to zero is enough, as entries past it are not read and a new one is
    // written in full.
    g_fail_count = 0;
    g_fail_total = 0;
}

void http_auth_tick(void)
{
    // Lifetimes and countdowns are set from constants in seconds and drop by one per call, so this
    // has to be called once a second.
    for (http_login_ctx &lc : g_login) {
        if (!lc.free && --lc.lifetime <= 0)
            login_free(&lc);
    }
    for (int i = 0; i < g_fail_count; i++) {
        FailEntry &e = g_fail[i];
        if (!e.running)
            continue;
        if (--e.countdown <= 0) {
            // The removal shifts the later entries down, so the reference and the loop index no
            // longer fit and the loop must stop. The entries behind it are counted down from the
            // next call on.
            fail_remove(e.addr);
            break;
        }
    }
}

// ---- login and authorisation

int http_match_user_auth(http_context *ctx)
{
    uint32_t addr = addr_of(ctx);
    json_object *login = jso_get(ctx->req.request, "login");
    int group = 0, index = 0;
    ctx->login_counted = 0;
    int cred = credential_check(login, &group, &index);
    // The session is fetched before a refusal is acted on, because the first login step is itself
    // a refusal and its cnonce has to be kept for the second.
    http_session *s = http_session_obtain(addr);
    if (!s) {
        ctx->auth_code = DS_ERR_NO_SESSION_SLOT;
        ctx->status = 401;
        return -1;
    }
    const char *digest = nullptr;
    json_object *et = jso_get(login, "encrypt_type");
    const char *ets = jso_get_string_origin(et);
    int64_t etn = 0;
    // True for a number or other non-string value, for a string that reads as 3 and for an empty
    // string; a missing field is false. Without it the digest is not taken over, and outside
    // factory mode the login then ends at the missing-digest case.
    bool et3 = et && (!ets || (jso_get_int(et, &etn) == 0 && etn == 3) || ets[0] == '\0');
    if (!http_factory_mode() && et3) {
        const char *cnonce = jso_obj_get_string_origin(login, "cnonce");
        digest = jso_obj_get_string_origin(login, "digest_passwd");
        // First login step: the cnonce is stored and any earlier challenge ends, since it was made
        // with the old cnonce. http_do_login makes the new challenge when it answers the refusal.
        if (cnonce && !digest) {
            std::snprintf(s->cnonce, sizeof s->cnonce, "%s", cnonce);
            end_challenge(s);
        }
    }
    if (cred != 0 && cred != DS_ERR_TEMP_PASSWORD) {
        ctx->auth_code = cred;
        ctx->status = 401;
        ctx->login_counted = cred == DS_ERR_LOGIN_FAILED && jso_obj_get_string_origin(login, "password") != nullptr;
        return -1;
    }
    ctx->auth_code = cred;
    http_login_ctx *lc = http_login_find(addr);
    // In factory mode a repeated login of the same account keeps its token, so requests already
    // using that token go on working.
    if (lc && http_factory_mode() && lc->group == group && lc->user_index == index && lc->token[0]) {
        ctx->status = 200;
        fail_remove(addr);
        return 0;
    }
    if (!lc)
        lc = http_login_obtain(addr);
    if (!lc) {
        ctx->status = 401;
        ctx->auth_code = DS_ERR_NO_SESSION_SLOT;
        return -1;
    }
    if (!http_factory_mode()) {
        // Outside factory mode a correct password alone does not log in. The client is sent to the
        // challenge, and login_counted stays 0 because it gave no wrong password.
        if (!digest) {
            ctx->req.error_code = DS_ERR_LOGIN_CHALLENGE;
            ctx->auth_code = DS_ERR_LOGIN_FAILED;
            return -1;
        }
        // A digest ends with the cnonce and nonce of the challenge it
        // answers. One for a challenge that a later one of the same address
        // replaced (parallel logins), or that is over, proves nothing about
        // the password: its client is told to start the login again, and the
        // current challenge stays for the client it belongs to.
        const std::string tail = std::string(s->cnonce) + s->dnonce;
        const size_t dl = std::strlen(digest);
        if (!s->challenge_valid || get_sys_uptime() > s->challenge_until || dl != 64 + tail.size() ||
            std::memcmp(digest + 64, tail.data(), tail.size()) != 0) {
            HTTPD_LOG(1, "[HTTPD]digest for a replaced or ended challenge: login to start again.");
            ctx->auth_code = DS_ERR_LOGIN_RESTART;
            return -1;
        }
        bool match = std::strcmp(digest, s->app_confirm) == 0;
        // Group and index come from the challenge and replace the root defaults of
        // credential_check, so the login gets the rights of the digest it was proven with. The
        // challenge ends before the result is looked at, so each digest sent uses one up.
        group = s->challenge_group;
        index = s->challenge_index;
        end_challenge(s);
        if (!match) {
            HTTPD_LOG(2, "[HTTPD]app_confirm != local app_confirm");
            ctx->auth_code = DS_ERR_LOGIN_FAILED;
            ctx->login_counted = 1;
            return -1;
        }
        if (calculate_aes_key(s) != 0) {
            ctx->auth_code = DS_ERR_LOGIN_FAILED;
            return -1;
        }
    }
    if (http_gen_auth_key(ctx, lc) != 0) {
        ctx->auth_code = DS_ERR_LOGIN_FAILED;
        return -1;
    }
    ctx->status = 200;
    lc->group = group;
    lc->user_index = index;
    // Replaces the short lifetime of an unfinished login. http_do_authorize sets the same value
    // again with each accepted request, so only an idle login runs out.
    lc->lifetime = HTTP_LOCK_SECONDS;
    // The failure entry goes only once the whole login has succeeded.
    fail_remove(addr);
    return 0;
}

int http_do_authorize(http_context *ctx)
{
    uint32_t addr = addr_of(ctx);
    if (!ctx->token) {
        ctx->auth_code = http_factory_status() == 1 ? DS_ERR_FACTORY_NO_TOKEN : DS_ERR_BAD_TOKEN;
        ctx->status = 401;
        return -1;
    }
    http_login_ctx *lc = http_login_find(addr);
    // The empty token of an unfinished login is ruled out first, and the length must be 32 before
    // that many bytes are compared. The token is looked up by address, so it works only from the
    // address that logged in.
    if (!lc || !lc->token[0] || std::strlen(ctx->token_text) != 32 || std::memcmp(lc->token, ctx->token_text, 32) != 0) {
        ctx->auth_code = DS_ERR_BAD_TOKEN;
        ctx->status = 200;
        return -1;
    }
    lc->lifetime = HTTP_LOCK_SECONDS;
    lc->last_use = ++g_login_clock;
    lc->authorised = 1;
    // A group number outside the table falls back to guest, the last entry of the rights table,
    // and keeps the index in range.
    int g = lc->group >= 0 && lc->group <= 2 ? lc->group : HTTP_GROUP_GUEST;
    ctx->req.rights = kGroupRights[g];
    ctx->req.user_index = static_cast<uint16_t>(lc->user_index);
    ctx->login = lc;
    return 0;
}

void http_make_auth_error_rsp(http_context *ctx)
{
    uint32_t addr = addr_of(ctx);
    JsoPtr ans(jso_new_obj());
    json_object *data = jso_new_obj();
    // Once added, the data object is released together with the answer. It is freed by hand only
    // when there is no answer object to own it.
    bool ok = ans && data && jso_add_obj(ans.get(), "data", data) == 0;
    if (!ans && data)
        json_object_put(data);
    if (ok) {
        int code = ctx->auth_code;
        jso_add_int(data, "code", code);
        // This answer also records a failure, so building it for such a code uses up an attempt.
        // In factory state nothing is counted.
        if ((code == DS_ERR_LOGIN_FAILED || code == DS_ERR_FACTORY_NO_TOKEN) && http_factory_status() == 0)
            add_fail_counters(data, addr);
        if (code == DS_ERR_CLIENT_LOCKED) {
            FailEntry *e = fail_find(addr);
            jso_add_int(data, "sec_left", e ? e->countdown : 0);
        }
        // A client with an outdated token gets a fresh challenge at once and can log in again
        // without asking for one. No user name is known here, so the challenge is made with root's
        // text.
        if (code == DS_ERR_BAD_TOKEN)
            add_encrypt_obj(http_session_obtain(addr), data, nullptr);
        // The outer code is the same for every cause; clients find the actual reason in the "code"
        // of the data object.
        ok = jso_add_int(ans.get(), "error_code", DS_ERR_LOGIN_FAILED) == 0;
    }
    std::free(ctx->content_buf);
    ctx->content_buf = nullptr;
    if (!ok) {
        http_set_error_rsp(ctx, DS_ERR_INTERNAL);
        return;
    }
    const char *text = jso_to_string_origin(ans.get());
    http_set_json_body(ctx, text, std::strlen(text));
}

int http_auth_init(void)
{
    // The static tables start as all zero, which would read as records in use, so each one has to
    // be marked free before the first lookup.
    for (http_login_ctx &lc : g_login)
        login_free(&lc);
    for (http_session &s : g_sess) {
        std::memset(&s, 0, sizeof s);
        s.free = 1;
    }
    // Login must be open to callers without rights, since it is the call that gives them. The
    // other actions name the groups they accept, and change_user_info sorts the caller's rights
    // out again itself.
    ds_register_action_ex(nullptr, "login", http_do_login, DS_ALLOW_ANYONE);
    ds_register_action_ex("system", "logout", http_do_logout, DS_ACCESS_GUEST | DS_ACCESS_ADMIN | DS_ACCESS_ROOT);
    ds_register_action_ex("user_management", "get_encrypt_info", do_get_encrypt_info,
                          DS_ACCESS_GUEST | DS_ACCESS_ADMIN | DS_ACCESS_ROOT);
    ds_register_action_ex("user_management", "change_admin_password", change_user_info, DS_ALLOW_DEFAULT);
    ds_register_action_ex("user_management", "check_user_info", do_check_user_info, DS_ALLOW_ROOT);
    ds_register_action_ex("user_management", "get_p2p_sharepwd", do_get_p2p_sharepwd, DS_ALLOW_ROOT);
    ds_register_get_json_ex("user_management", "root", "root", get_root_hook, DS_ALLOW_ROOT);
    ds_register_get_json_ex("user_management", "device_share", "device_share", get_share_hook, DS_ALLOW_ROOT);
    // A new key pair is made at every start, so a client must fetch the public key again after a
    // restart; text encrypted with the old key no longer decrypts.
    make_key_record();
    return 0;
}
