// Accounts: the factory-state flag, the root, admin and guest accounts, the
// third account of the RTSP and ONVIF clients, the share password and the
// password-transport key pair.
//
// What is stored of a password: the credential text the protocols compute
// from (the login challenge, the stream Digest and the media key all use the
// stored "passwd" text). A password that arrives RSA-encrypted is stored as
// its SHA-256 digest text, never in clear. Passwords, ciphertexts and keys
// are never logged.
//
// The login and session side of these accounts (the "root" and
// "device_share" get hooks, the account actions, the key generation) belongs
// to the local server; it registers on the tables named here: ("root",
// "root"), ("device_share", "device_share") and the list tables "admin" and
// "guest".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mbedtls/sha256.h>

#include "core/models/model_desc.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "core/sslapi/sslapi.h"
#include "platform/jso.h"
#include "platform/utils.h"

namespace {

// The stored text of a fixed-size field.
bool field_equals(const char *field, size_t size, const char *text)
{
    size_t n = strnlen(field, size);
    return n == std::strlen(text) && std::memcmp(field, text, n) == 0;
}

bool same_field(const char *a, const char *b, size_t size)
{
    size_t na = strnlen(a, size), nb = strnlen(b, size);
    return na == nb && std::memcmp(a, b, na) == 0;
}

void wipe(void *p, size_t n)
{
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    while (n--)
        *v++ = 0;
}

// ---- factory_status

const ds_option_desc k_status_opts[] = {MD_SW(FactoryStatus, status, 0)};
const ds_segment_desc k_status_seg[] = {MD_SEG("status", DS_LIMIT_RW, DS_ACCESS_ROOT, FactoryStatus, k_status_opts)};
const ds_section_desc k_status_secs[] = {{"status", 1, k_status_seg}, {"last_status", 1, k_status_seg}};
const ds_table_desc k_status_tables[] = {{"factory_status", DS_ATTR_DYNAMIC, 0, 0, 2, k_status_secs}};

// Never refuses a write: the refresh only follows the root account.
int factory_status_check(ds_bin_area *)
{
    factory_status_refresh();
    return 0;
}

int factory_status_reload(ds_change_notice *)
{
    factory_status_refresh();
    return 0;
}

// The status is not saved and a root account loaded from the user
// configuration comes without a change notice: it is worked out again once
// the configuration is in place, so a configured device never restarts in
// factory state.
int factory_status_start(void)
{
    factory_status_refresh();
    return 0;
}

const ds_watch k_status_watch[] = {{USER_ROOT_PATH, DS_WATCH_RELOAD}};
const ds_module_desc k_factory_status = {
    .name = "factory_status",
    .init = nullptr,
    .check = factory_status_check,
    .reload = factory_status_reload,
    .start = factory_status_start,
    .stop = nullptr,
    .table_count = md::count(k_status_tables),
    .tables = k_status_tables,
    .watch_count = md::count(k_status_watch),
    .watches = k_status_watch,
};

// ---- user_management

MD_NAMES(k_encrypt_type, "1", "2", "3");

#define ACCOUNT_OPT(S, f, type, off, size) MD_OPTX(S, f, type, off, size, nullptr, DS_OPT_NO_EXPORT)

const ds_option_desc k_account_opts[] = {
    ACCOUNT_OPT(UserAccount, username, OPT_TYPE_STRING, 0, 32),
    ACCOUNT_OPT(UserAccount, passwd, OPT_TYPE_PASSWORD, 33, 64),
    ACCOUNT_OPT(UserAccount, comment, OPT_TYPE_STRING, 98, 60),
    ACCOUNT_OPT(UserAccount, ciphertext, OPT_TYPE_STRING, 159, 240),
    ACCOUNT_OPT(UserAccount, factory_passwd, OPT_TYPE_STRING, 400, 32),
    MD_OPTX(UserAccount, encrypt_type, OPT_TYPE_ENUM, 436, 4, &k_encrypt_type, DS_OPT_NO_EXPORT),
};
const ds_option_desc k_guest_opts[] = {
    ACCOUNT_OPT(UserAccount, username, OPT_TYPE_STRING, 0, 32),
    ACCOUNT_OPT(UserAccount, passwd, OPT_TYPE_PASSWORD, 33, 64),
    ACCOUNT_OPT(UserAccount, comment, OPT_TYPE_STRING, 98, 60),
    ACCOUNT_OPT(UserAccount, ciphertext, OPT_TYPE_STRING, 159, 240),
    MD_OPTX(UserAccount, encrypt_type, OPT_TYPE_ENUM, 436, 4, &k_encrypt_type, DS_OPT_NO_EXPORT),
};
const ds_option_desc k_third_opts[] = {
    ACCOUNT_OPT(ThirdAccount, username, OPT_TYPE_STRING, 0, 32),
    ACCOUNT_OPT(ThirdAccount, passwd, OPT_TYPE_PASSWORD, 33, 32),
    ACCOUNT_OPT(ThirdAccount, comment, OPT_TYPE_STRING, 66, 60),
    ACCOUNT_OPT(ThirdAccount, ciphertext, OPT_TYPE_STRING, 127, 240),
    MD_OPTX(ThirdAccount, encrypt_type, OPT_TYPE_ENUM, 368, 4, &k_encrypt_type, DS_OPT_NO_EXPORT),
    MD_SW(ThirdAccount, enabled, 372),
};
#undef ACCOUNT_OPT
const ds_option_desc k_share_opts[] = {MD_STR(DeviceShare, sharepwd, 0, 32)};

const ds_segment_desc k_root_seg[] = {MD_SEG("root", DS_LIMIT_RW, DS_ACCESS_ROOT, UserAccount, k_account_opts)};
const ds_segment_desc k_admin_tmpl[] = {
    MD_SEG("admin", DS_LIMIT_RW, DS_ACCESS_ROOT | DS_SEG_NO_EXPORT, UserAccount, k_account_opts)};
const ds_segment_desc k_guest_tmpl[] = {
    MD_SEG("guest", DS_LIMIT_RW, DS_ACCESS_ROOT | DS_SEG_NO_EXPORT, UserAccount, k_guest_opts)};
const ds_segment_desc k_third_seg[] = {MD_SEG("third", DS_LIMIT_RW, DS_ACCESS_ROOT, ThirdAccount, k_third_opts)};
const ds_segment_desc k_share_seg[] = {MD_SEG("device_share", DS_LIMIT_RW, DS_ACCESS_ROOT, DeviceShare, k_share_opts)};
const ds_section_desc k_root_sec[] = {{"root", 1, k_root_seg}};
const ds_section_desc k_third_sec[] = {{"third_account", 1, k_third_seg}};
const ds_section_desc k_share_sec[] = {{"device_share", 1, k_share_seg}};
const ds_table_desc k_user_tables[] = {
    {"root", DS_ATTR_CONFIG, 0, 0, 1, k_root_sec},
    {"admin", DS_ATTR_LIST_CONFIG, 0, USER_TABLE_SIZE, 1, k_admin_tmpl},
    {"guest", DS_ATTR_LIST_CONFIG, 0, USER_TABLE_SIZE, 1, k_guest_tmpl},
    {"third_account", DS_ATTR_CONFIG, 0, 0, 1, k_third_sec},
    {"device_share", DS_ATTR_CONFIG, 0, 0, 1, k_share_sec},
};

int user_management_init()
{
    int failed = 0;
    failed |= ds_register_get_json_ex("user_management", "current_user_info", "current_user_info",
                                      user_management_get_current_user, DS_ALLOW_DEFAULT);
    // Whoever may write an account may have its password decrypted: root.
    failed |= ds_register_pre_set_json_ex("user_management", "admin", nullptr, user_management_pre_set_passwd,
                                          DS_ALLOW_ROOT);
    failed |= ds_register_pre_set_json_ex("user_management", "guest", nullptr, user_management_pre_set_passwd,
                                          DS_ALLOW_ROOT);
    if (failed)
        MODELS_LOG(3, "[USER_MANAGEMENT]register hooks failed.");
    // The local server adds the login-side hooks and actions of these
    // accounts when it initialises (get of "root" and "device_share",
    // "change_admin_password", "check_user_info", "get_encrypt_info",
    // "get_p2p_sharepwd") and fills the key record.
    return failed ? -1 : 0;
}

const ds_watch k_user_watch[] = {{USER_ADMIN_TABLE_PATH, DS_WATCH_CHECK}, {USER_GUEST_TABLE_PATH, DS_WATCH_CHECK}};
const ds_module_desc k_user_management = {
    .name = "user_management",
    .init = user_management_init,
    .check = user_management_check,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = md::count(k_user_tables),
    .tables = k_user_tables,
    .watch_count = md::count(k_user_watch),
    .watches = k_user_watch,
};

// ---- encrypt_params

const ds_option_desc k_rsa_opts[] = {
    MD_STR(RsaKeyRecord, rsa_public_key_pem, 0, 511),
    MD_STR(RsaKeyRecord, rsa_private_key_pem, 512, 1023),
    MD_STR(RsaKeyRecord, nonce, 1536, 84),
};
const ds_segment_desc k_rsa_seg[] = {MD_SEG("rsa_key", DS_LIMIT_RW, DS_ACCESS_ROOT, RsaKeyRecord, k_rsa_opts)};
const ds_section_desc k_rsa_sec[] = {{"rsa_key", 1, k_rsa_seg}};
const ds_table_desc k_rsa_tables[] = {{"rsa_key", DS_ATTR_DYNAMIC, 0, 0, 1, k_rsa_sec}};
const ds_module_desc k_encrypt_params = MD_TABLES_ONLY("encrypt_params", k_rsa_tables);

// ---- account lookups

const char *const k_account_tables[] = {USER_ADMIN_TABLE_PATH, USER_GUEST_TABLE_PATH};

void account_path(char *buf, size_t size, const char *table, int n)
{
    std::snprintf(buf, size, "%s_%d", table, n);
}

// Whether `name` is the user name of a stored account other than `self`
// (the path of the section being written).
bool name_taken(const char *name, const char *self)
{
    UserAccount acc;
    if (std::strcmp(self, USER_ROOT_PATH) != 0 && ds_read(USER_ROOT_PATH, &acc, sizeof acc) != 0 &&
        same_field(acc.username, name, sizeof acc.username))
        return true;
    for (const char *table : k_account_tables) {
        for (int n = 1; n <= USER_TABLE_SIZE; n++) {
            char path[64];
            account_path(path, sizeof path, table, n);
            if (std::strcmp(path, self) == 0 || ds_read(path, &acc, sizeof acc) == 0)
                continue;
            if (same_field(acc.username, name, sizeof acc.username))
                return true;
        }
    }
    return false;
}

} // namespace

extern "C" int factory_status_refresh(void)
{
    UserAccount root;
    if (ds_read(USER_ROOT_PATH, &root, sizeof root) == 0) {
        MODELS_LOG(2, "[USER_MANAGEMENT]read root account failed.");
        return -1;
    }
    if (field_equals(root.passwd, sizeof root.passwd, LEGACY_FACTORY_PASSWD)) {
        std::memset(root.passwd, 0, sizeof root.passwd);
        std::memcpy(root.passwd, FACTORY_DEFAULT_PASSWD, sizeof root.passwd - 1);
        if (ds_advanced_write(USER_ROOT_PATH, &root, sizeof root, DS_FLAG_NOTIFY | DS_FLAG_SAVE) == 0)
            MODELS_LOG(2, "[USER_MANAGEMENT]write root account failed.");
    }
    FactoryStatus st = {field_equals(root.passwd, sizeof root.passwd, FACTORY_DEFAULT_PASSWD) ? 1u : 0u};
    wipe(&root, sizeof root);
    if (ds_advanced_write(FACTORY_STATUS_PATH, &st, sizeof st, DS_FLAG_NOTIFY) == 0) {
        MODELS_LOG(2, "[USER_MANAGEMENT]write factory status failed.");
        return -1;
    }
    return 0;
}

extern "C" int user_management_passwd_digest(const char *plain, size_t len, char out[65])
{
    if (!plain || !out)
        return -1;
    unsigned char d[32];
    if (mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(plain), len, d, 0) != 0)
        return -1;
    int r = bytes_to_hex_str(d, sizeof d, out, 65, 1);
    wipe(d, sizeof d);
    return r == 64 ? 0 : -1;
}

extern "C" int user_management_decrypt_passwd(const char *ciphertext, char out[33])
{
    if (!ciphertext || !out)
        return -1;
    RsaKeyRecord key;
    if (ds_read(RSA_KEY_PATH, &key, sizeof key) == 0) {
        MODELS_LOG(2, "[USER_MANAGEMENT]read rsa key failed.");
        return -1;
    }
    char *plain = rsa_decrypt(ciphertext, std::strlen(ciphertext), key.rsa_private_key_pem,
                              strnlen(key.rsa_private_key_pem, sizeof key.rsa_private_key_pem));
    wipe(&key, sizeof key);
    if (!plain) {
        MODELS_LOG(2, "[USER_MANAGEMENT]decrypt password failed.");
        return -1;
    }
    size_t n = std::strlen(plain);
    int r = -1;
    if (n < 33) {
        std::memcpy(out, plain, n);
        r = 0;
    } else {
        MODELS_LOG(2, "[USER_MANAGEMENT]decrypted password too long (%zu).", n);
    }
    wipe(plain, n);
    std::free(plain);
    return r;
}

extern "C" int user_management_check(ds_bin_area *cand)
{
    FunctionModuleSpec spec;
    if (ds_read(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec) != 0 && spec.multi_user[0] == '0') {
        MODELS_LOG(2, "[USER_MANAGEMENT]multi user is not supported.");
        return DS_ERR_INTERNAL;
    }
    for (const char *table : k_account_tables) {
        for (int n = 1; n <= USER_TABLE_SIZE; n++) {
            char path[64];
            account_path(path, sizeof path, table, n);
            UserAccount acc;
            if (ds_read_from_blob(cand, path, &acc, sizeof acc) == 0)
                continue;
            // The account's own stored copy is not another user of the name:
            // a change that keeps the name is no clash.
            if (name_taken(acc.username, path)) {
                MODELS_LOG(2, "[USER_MANAGEMENT]user name of %s already in use.", path);
                return MODELS_ERR_USER_EXISTS;
            }
        }
    }
    return 0;
}

extern "C" int user_management_get_current_user(ds_request *req, json_object *answer)
{
    if (!req || !answer)
        return DS_ERR_INTERNAL;
    // A root session is the root account; an admin session names its own
    // admin section by number.
    char path[64];
    if (req->rights & DS_ACCESS_ROOT)
        std::snprintf(path, sizeof path, "%s", USER_ROOT_PATH);
    else
        account_path(path, sizeof path, USER_ADMIN_TABLE_PATH, req->user_index);
    UserAccount acc;
    if (ds_read(path, &acc, sizeof acc) == 0)
        return DS_ERR_INTERNAL;
    acc.username[sizeof acc.username - 1] = '\0';
    acc.comment[sizeof acc.comment - 1] = '\0';
    acc.ciphertext[sizeof acc.ciphertext - 1] = '\0';
    int r = jso_add_string(answer, "username", acc.username) | jso_add_string(answer, "comment", acc.comment) |
            jso_add_string(answer, "ciphertext", acc.ciphertext) |
            jso_add_int(answer, "encrypt_type", static_cast<int64_t>(acc.encrypt_type) + 1);
    wipe(&acc, sizeof acc);
    return r == 0 ? 0 : DS_ERR_INTERNAL;
}

extern "C" int user_management_pre_set_passwd(ds_request *, int, const char *, json_object *obj, int)
{
    if (!obj || !jso_get(obj, "encrypt_type"))
        return MODELS_ERR_ENCRYPT_TYPE;
    int64_t type = 0;
    if (jso_obj_get_int(obj, "encrypt_type", &type) == 0 && type == 1)
        return 0;   // the client sent the credential text to store
    const char *ct = jso_obj_get_string_origin(obj, "passwd");
    if (!ct)
        return DS_ERR_INTERNAL;
    char plain[33] = {};
    if (user_management_decrypt_passwd(ct, plain) != 0)
        return DS_ERR_INTERNAL;
    char digest[65];
    int r = user_management_passwd_digest(plain, std::strlen(plain), digest);
    wipe(plain, sizeof plain);
    if (r != 0 || jso_add_string(obj, "passwd", digest) != 0) {
        wipe(digest, sizeof digest);
        return DS_ERR_INTERNAL;
    }
    wipe(digest, sizeof digest);
    return 0;
}

extern "C" void account_models_register(void)
{
    models_register_module("factory_status", &k_factory_status);
    models_register_module("user_management", &k_user_management);
    models_register_module("encrypt_params", &k_encrypt_params);
}
