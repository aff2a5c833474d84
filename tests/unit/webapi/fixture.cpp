/*
 * Builds a small in-memory data model and drives login and data requests through the server's own
 * handlers, without a socket. Static descriptor tables define the records, and SetUp registers
 * them, fills in the account, spec and state, and prepares the first request. A test then calls
 * new_request to pick a client address and run to send JSON text; the answer stays in last_ until
 * the next run. The login helper plays the client's side of the two-step exchange on top of these,
 * and leaves the derived key, iv and secret in the fixture for tests to compare with the
 * session's.
 */
#include "fixture.h"

#include <cstring>

#include <arpa/inet.h>

#include "core/sslapi/sslapi.h"
#include "core/webapi/ds_vorn.h"
#include "platform/orva_root.h"
#include "platform/utils.h"

const char kRootPasswd[] = "5C081A0CFCE95070CF900CAB71F7DC2DA940A26F6DF0CB54C694093C309662BF";
const char kRootUser[] = "admin";

namespace {

// Each offset leaves one byte after the previous field's size for a terminator: 0 + 32 + 1 = 33,
// 33 + 64 + 1 = 98, 98 + 60 + 1 = 159. set_root and the password tests use offset 33 directly, so
// moving a field means changing them too.
const ds_option_desc k_account_opts[] = {
    {.name = "username", .type = OPT_TYPE_STRING, .flags = 1, .offset = 0, .size = 32, .extra = nullptr},
    {.name = "passwd", .type = OPT_TYPE_PASSWORD, .flags = 1, .offset = 33, .size = 64, .extra = nullptr},
    {.name = "comment", .type = OPT_TYPE_STRING, .flags = 1, .offset = 98, .size = 60, .extra = nullptr},
    {.name = "ciphertext", .type = OPT_TYPE_STRING, .flags = 1, .offset = 159, .size = 240, .extra = nullptr},
};
const ds_segment_desc k_root_seg[] = {{"root", 1, 0, DS_LIMIT_RW, 0x4, 440, k_account_opts, 4}};
const ds_segment_desc k_admin_tmpl[] = {{"admin", 1, 0, DS_LIMIT_RW, 0x84, 440, k_account_opts, 4}};
const ds_segment_desc k_guest_tmpl[] = {{"guest", 1, 0, DS_LIMIT_RW, 0x84, 440, k_account_opts, 4}};
const ds_option_desc k_share_opts[] = {
    {.name = "sharepwd", .type = OPT_TYPE_STRING, .flags = 0, .offset = 0, .size = 32, .extra = nullptr}};
const ds_segment_desc k_share_seg[] = {{"device_share", 1, 0, DS_LIMIT_RW, 0x4, 33, k_share_opts, 1}};
const ds_section_desc k_root_sec[] = {{"root", 1, k_root_seg}};
const ds_section_desc k_share_sec[] = {{"device_share", 1, k_share_seg}};
const ds_table_desc k_um_tables[] = {
    {"root", DS_ATTR_CONFIG, 0, 0, 1, k_root_sec},
    {"admin", DS_ATTR_LIST_CONFIG, 0, 16, 1, k_admin_tmpl},
    {"guest", DS_ATTR_LIST_CONFIG, 0, 16, 1, k_guest_tmpl},
    {"device_share", DS_ATTR_CONFIG, 0, 0, 1, k_share_sec},
};

// The offsets 38 and 84 are repeated in set_spec, which fills the record as raw bytes; keep the
// two in step.
const ds_option_desc k_spec_opts[] = {
    {.name = "multi_user", .type = OPT_TYPE_STRING, .flags = 0, .offset = 38, .size = 1, .extra = nullptr},
    {.name = "auth_encrypt", .type = OPT_TYPE_STRING, .flags = 0, .offset = 84, .size = 1, .extra = nullptr},
};
const ds_segment_desc k_spec_seg[] = {{"module_spec", 1, 0, DS_LIMIT_RO, 0x2, 4156, k_spec_opts, 2}};
const ds_section_desc k_spec_sec[] = {{"module_spec", 1, k_spec_seg}};
const ds_table_desc k_fn_tables[] = {{"module_spec", DS_ATTR_STATIC, 0, 0, 1, k_spec_sec}};

// The same layout rule as the account record: 511 + 1 = 512, and 512 + 1023 + 1 = 1536.
const ds_option_desc k_rsa_opts[] = {
    {.name = "rsa_public_key_pem", .type = OPT_TYPE_STRING, .flags = 0, .offset = 0, .size = 511, .extra = nullptr},
    {.name = "rsa_private_key_pem", .type = OPT_TYPE_STRING, .flags = 0, .offset = 512, .size = 1023,
     .extra = nullptr},
    {.name = "nonce", .type = OPT_TYPE_STRING, .flags = 0, .offset = 1536, .size = 84, .extra = nullptr},
};
const ds_segment_desc k_rsa_seg[] = {{"rsa_key", 1, 0, DS_LIMIT_RW, 0x4, 1628, k_rsa_opts, 3}};
const ds_section_desc k_rsa_sec[] = {{"rsa_key", 1, k_rsa_seg}};
const ds_table_desc k_ep_tables[] = {{"rsa_key", DS_ATTR_DYNAMIC, 0, 0, 1, k_rsa_sec}};

// One 4-byte value, for the flags and states the server reads.
const ds_option_desc k_word_opts[] = {
    {.name = "value", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0, .size = 4, .extra = nullptr}};
const ds_segment_desc k_status_seg[] = {{"status", 1, 0, DS_LIMIT_RW, 0x4, 4, k_word_opts, 1}};
// Both sections share one segment descriptor, so they have the same 4-byte layout.
const ds_section_desc k_fs_secs[] = {{"status", 1, k_status_seg}, {"last_status", 1, k_status_seg}};
const ds_table_desc k_fs_tables[] = {{"factory_status", DS_ATTR_DYNAMIC, 0, 0, 2, k_fs_secs}};

const ds_segment_desc k_fm_seg[] = {{"factory_mode", 1, 0, DS_LIMIT_RW, 0x4, 4, k_word_opts, 1}};
// Only the first word is described as an option; tests write all 1163 bytes as one raw record.
const ds_segment_desc k_info_seg[] = {{"info", 1, 0, DS_LIMIT_RO, 0x4, 1163, k_word_opts, 1}};
const ds_section_desc k_zt_secs[] = {{"factory_mode", 1, k_fm_seg}, {"info", 1, k_info_seg}};
const ds_table_desc k_zt_tables[] = {{"zt_manage", DS_ATTR_DYNAMIC, 0, 0, 2, k_zt_secs}};

const ds_segment_desc k_ob_seg[] = {{"onboarding_status", 1, 0, DS_LIMIT_RW, 0x4, 12, k_word_opts, 1}};
const ds_section_desc k_sys_secs[] = {{"onboarding_status", 1, k_ob_seg}};
// The table name differs from the module and section names here, and paths do not use it: this
// record is reached as "/system/onboarding_status".
const ds_table_desc k_sys_tables[] = {{"onboarding", DS_ATTR_CONFIG, 0, 0, 1, k_sys_secs}};

const ds_segment_desc k_ap_seg[] = {{"ap0", 1, 0, DS_LIMIT_RW, 0x4, 4, k_word_opts, 1}};
const ds_section_desc k_wlan_secs[] = {{"ap0", 1, k_ap_seg}};
const ds_table_desc k_wlan_tables[] = {{"wlan", DS_ATTR_DYNAMIC, 0, 0, 1, k_wlan_secs}};

const ds_segment_desc k_ps_seg[] = {{"status", 1, 0, DS_LIMIT_RW, 0x4, 4, k_word_opts, 1}};
const ds_section_desc k_proto_secs[] = {{"status", 1, k_ps_seg}};
const ds_table_desc k_proto_tables[] = {{"protocol", DS_ATTR_DYNAMIC, 0, 0, 1, k_proto_secs}};

// Makes a module that brings records but no behaviour: its callbacks are null and it watches
// nothing. The count n must match the length of t, since the array's size is lost in the pointer.
ds_module_desc tables_only(const char *name, uint32_t n, const ds_table_desc *t)
{
    return ds_module_desc{.name = name, .init = nullptr, .check = nullptr, .reload = nullptr, .start = nullptr,
                          .stop = nullptr, .table_count = n, .tables = t, .watch_count = 0, .watches = nullptr};
}

const ds_module_desc k_um = tables_only("user_management", 4, k_um_tables);
const ds_module_desc k_fn = tables_only("function", 1, k_fn_tables);
const ds_module_desc k_ep = tables_only("encrypt_params", 1, k_ep_tables);
const ds_module_desc k_fs = tables_only("factory_status", 1, k_fs_tables);
const ds_module_desc k_zt = tables_only("zt_manage", 1, k_zt_tables);
const ds_module_desc k_sys = tables_only("system", 1, k_sys_tables);
const ds_module_desc k_wlan = tables_only("wlan", 1, k_wlan_tables);
const ds_module_desc k_proto = tables_only("protocol", 1, k_proto_tables);

} // namespace

std::string sha_hex(const std::string &s)
{
    // The last argument, 0, selects SHA-256 rather than SHA-224.
    unsigned char d[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(s.data()), s.size(), d, 0);
    // 32 bytes give 64 hex digits, plus the terminator that the conversion to std::string relies
    // on.
    char hex[65];
    bytes_to_hex_str(d, 32, hex, sizeof hex, 1);
    return hex;
}

std::string sha_raw16(const std::string &s)
{
    unsigned char d[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(s.data()), s.size(), d, 0);
    // The explicit length keeps zero bytes in the hash from cutting the string short.
    return std::string(reinterpret_cast<char *>(d), 16);
}

// The order matters: the modules and the server's own registration come before ds_modeling, and
// the records are written by path after it. A failed ASSERT here makes gtest skip the test body,
// but TearDown still runs.
void WebFixture::SetUp()
{
    DsTest::SetUp();
    for (const ds_module_desc *d : {&k_um, &k_fn, &k_ep, &k_fs, &k_zt, &k_sys, &k_wlan, &k_proto})
        ASSERT_NE(ds_register_module(d->name, d), nullptr);
    uhttpd_register();
    ASSERT_EQ(ds_modeling(), 0);
    set_root(kRootUser, kRootPasswd);
    set_spec("1", "1");
    set_u32("/factory_status/status", 1);
    ASSERT_EQ(ds_init_module(), 0);
    // Marks the modules as started by hand; no start step is run here.
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) m->started = 1;
    // The conversion table of the product.
    ds_convert_reset();
    // The root points at the source tree just long enough to read the conversion table, then goes
    // back to the test's own directory so that later file access stays there.
    orva_set_root(ORVA_TEST_SOURCE_DIR "/rootfs");
    ASSERT_EQ(ds_convert_init(), 0);
    orva_set_root(root_.c_str());
    http_fail_set_max(5);
    group_.authenticate = http_match_user_auth;
    new_request();
}

void WebFixture::TearDown()
{
    http_drop_all_sessions();
    http_fail_reset();
    json_object_put(ctx_.req.request);
    json_object_put(ctx_.req.answer);
    last_.reset();
    ds_convert_reset();
    DsTest::TearDown();
}

// Starts a fresh context for a client at addr, given in host byte order. Sessions and failure
// counts are looked up by address outside ctx_, so a new request from the same address continues
// an earlier login. The old JSON objects are released first because the assignment below
// overwrites their pointers.
void WebFixture::new_request(uint32_t addr)
{
    json_object_put(ctx_.req.request);
    json_object_put(ctx_.req.answer);
    ctx_ = http_context{};
    http_reset_request(&ctx_);
    ctx_.sock = -1;
    ctx_.state = 0;
    ctx_.peer.sin_family = AF_INET;
    ctx_.peer.sin_addr.s_addr = htonl(addr);
    ctx_.group = &group_;
}

// Sends text through parsing and handling with the given rights, skipping http_do_authorize. The
// request part of ctx_ is rebuilt on each call, while the peer address and the rest of the context
// carry over.
std::string WebFixture::run(const std::string &text, uint16_t rights)
{
    ds_request &req = ctx_.req;
    json_object_put(req.request);
    json_object_put(req.answer);
    std::memset(&req, 0, sizeof req);
    req.caller = &ctx_;
    req.rights = rights;
    req.encrypt_answer = http_factory_mode() ? 0 : 1;
    // The session's key and iv are copied in before handling, as the request holds its own copies;
    // a session still without a key leaves them zero.
    if (http_session *s = http_session_find(http_peer_addr(&ctx_))) {
        if (s->have_key) {
            std::memcpy(req.session_key, s->key, 16);
            std::memcpy(req.session_iv, s->iv, 16);
        }
    }
    req.seq = ctx_.seq;
    req.request = jso_from_string(text.c_str());
    // This frees the previous answer, so strings taken from last() must be copied before the next
    // run.
    last_.reset();
    if (ds_parse(&req) != 0) {
        last_.reset(make_error_response(req.error_code));
    } else {
        ds_vorn_handle(&req);
        last_.reset(req.answer);
        // last_ now owns the answer; clearing the pointer keeps the next new_request or run from
        // releasing it a second time.
        req.answer = nullptr;
    }
    json_object_put(req.request);
    req.request = nullptr;
    return last_ ? jso_to_string_origin(last_.get()) : "(none)";
}

int WebFixture::last_code()
{
    // An answer without an error_code yields 1, so it cannot pass for success.
    int64_t c = 1;
    jso_obj_get_int(last_.get(), "error_code", &c);
    return static_cast<int>(c);
}

void WebFixture::set_u32(const char *path, uint32_t v)
{
    // Sized for the longest record set this way, the 12-byte onboarding_status; the value fills
    // the first four bytes and the rest are zero.
    uint8_t b[12] = {};
    std::memcpy(b, &v, 4);
    ASSERT_GT(ds_write(path, b, sizeof b), 0) << path;
}

// Only the first character of each argument is stored: set_spec("0", "1") puts '0' at byte 38 and
// '1' at byte 84. The rest of the record is cleared on every call, so nothing carries over from an
// earlier one.
void WebFixture::set_spec(const char *multi_user, const char *auth_encrypt)
{
    static uint8_t spec[4156];
    std::memset(spec, 0, sizeof spec);
    spec[38] = static_cast<uint8_t>(multi_user[0]);
    spec[84] = static_cast<uint8_t>(auth_encrypt[0]);
    ASSERT_EQ(ds_write("/function/module_spec", spec, sizeof spec), 4156);
}

void WebFixture::set_root(const char *user, const char *passwd)
{
    uint8_t rec[440] = {};
    std::memcpy(rec, user, std::strlen(user));
    std::memcpy(rec + 33, passwd, std::strlen(passwd));
    ASSERT_EQ(ds_write("/user_management/root", rec, sizeof rec), 440);
}

// Returns 0 on success, -1 if the challenge lacks a nonce or device_confirm, -2 if the device's
// proof does not match passwd, and otherwise the answer's error code. token, start_seq and the
// key_, iv_ and secret_ members are set only once the second step has succeeded.
int WebFixture::login(const std::string &user, const std::string &passwd, std::string *token, int *start_seq)
{
    new_request(http_peer_addr(&ctx_));
    run("{\"method\":\"login\",\"params\":{\"username\":\"" + user + "\",\"encrypt_type\":\"3\",\"cnonce\":\"" +
        cnonce_ + "\"}}");
    if (last_code() != DS_ERR_LOGIN_CHALLENGE)
        return last_code();
    json_object *data = jso_get(jso_get(last(), "result"), "data");
    const char *nonce = jso_obj_get_string_origin(data, "nonce");
    const char *dc = jso_obj_get_string_origin(data, "device_confirm");
    if (!nonce || !dc)
        return -1;
    // Copied because the second run frees the answer that nonce points into.
    std::string n = nonce;
    // The device proves itself with cnonce, password, nonce, while the client's digest below
    // hashes password, cnonce, nonce. The differing order keeps one proof from serving as the
    // other, and the plain tails are swapped as well.
    if (std::string(dc) != sha_hex(cnonce_ + passwd + n) + n + cnonce_)
        return -2;   // the device does not know the same password text
    std::string digest = sha_hex(passwd + cnonce_ + n) + cnonce_ + n;
    new_request(http_peer_addr(&ctx_));
    run("{\"method\":\"login\",\"params\":{\"username\":\"" + user + "\",\"encrypt_type\":\"3\",\"cnonce\":\"" +
        cnonce_ + "\",\"digest_passwd\":\"" + digest + "\"}}");
    if (last_code() != 0)
        return last_code();
    json_object *result = jso_get(last(), "result");
    if (token)
        *token = jso_obj_get_string_origin(result, "stok");
    int64_t ss = 0;
    jso_obj_get_int(result, "start_seq", &ss);
    if (start_seq)
        *start_seq = static_cast<int>(ss);
    // The key and iv hash the same text and differ only in their prefix, and both change with
    // every nonce. The secret depends on the password and cnonce alone, so it repeats across
    // logins that keep the same cnonce_.
    std::string s = cnonce_ + n + sha_hex(cnonce_ + passwd + n);
    key_ = sha_raw16("ork" + s);
    iv_ = sha_raw16("ori" + s);
    secret_ = sha_hex(passwd + cnonce_);
    return 0;
}
