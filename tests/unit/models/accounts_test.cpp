// Accounts: user-name clashes, the multi-user switch, passwords that arrive
// RSA-encrypted (stored as their digest, never in clear), the current user,
// and the factory state that follows root's password.
#include "models_fixture.h"

#include <cstring>
#include <string>

#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include "core/sslapi/sslapi.h"

namespace {

// Drives the account tables through JSON requests and reads the stored records back to see what a
// request really left behind. The Accounts fixture switches multi-user mode on; tests built on
// plain ModelsTest run with the switch as the defaults have it. For encrypted passwords a test
// calls make_key first, which puts the private key in the store, and then encrypt, which uses the
// same pair as a client would. The factory tests change root's password directly in the store and
// watch the factory status follow, either through a change notice or at module start.
int rng(void *, unsigned char *out, size_t len)
{
    // mbedtls takes any nonzero return as a failure of the random source, so the result is passed
    // on unchanged.
    return ztssl_random(out, len);
}

class Accounts : public ModelsTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first because the lines below already read and write the data
        // store.
        ModelsTest::SetUp();
        FunctionModuleSpec spec;
        // The record is read before it is written back, so its other fields keep their values.
        ASSERT_NE(ds_read(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec), 0);
        // The switch is text: the character '1' turns it on, not the number 1.
        spec.multi_user[0] = '1';
        ASSERT_NE(ds_write(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec), 0);
    }
    void TearDown() override
    {
        // pk_ stays uninitialised until make_key runs, so freeing it without this flag would work
        // on garbage.
        if (have_key_)
            mbedtls_pk_free(&pk_);
        ModelsTest::TearDown();
    }

    // A key pair in the key record, as the local server makes it.
    void make_key()
    {
        mbedtls_pk_init(&pk_);
        // Set before the first assertion that can fail, so TearDown frees the context even when
        // key generation stops half way.
        have_key_ = true;
        ASSERT_EQ(gen_key(&pk_), 0);
        unsigned char der[2048];
        // The encoding below reads n bytes from the start of der, so this wrapper must leave its
        // output at the front; mbedtls's own DER writer puts it at the end of the buffer.
        int n = ztssl_pk_write_key_der(&pk_, der, sizeof der);
        ASSERT_GT(n, 0);
        RsaKeyRecord key{};
        // Despite its name the field gets the bare base64 of the DER bytes, without PEM header and
        // footer lines.
        ASSERT_GT(ztssl_base64_encode_buf(der, static_cast<size_t>(n), key.rsa_private_key_pem), 0);
        ASSERT_NE(ds_write(RSA_KEY_PATH, &key, sizeof key), 0);
    }
    // The base64 ciphertext a client sends for `plain`.
    std::string encrypt(const std::string &plain)
    {
        unsigned char out[512];
        size_t olen = 0;
        // EXPECT is used because ASSERT returns without a value and does not compile in a function
        // that returns a string.
        EXPECT_EQ(mbedtls_pk_encrypt(&pk_, reinterpret_cast<const unsigned char *>(plain.data()), plain.size(), out, &olen,
                                     sizeof out, rng, nullptr),
                  0);
        // Base64 turns each started group of three bytes into four characters, plus one for the
        // terminator: 256 bytes make 86 groups, so 344 + 1 = 345.
        std::string b64(4 * ((olen + 2) / 3) + 1, '\0');
        int n = ztssl_base64_encode_buf(out, olen, b64.data());
        // Cuts off the terminator, which would otherwise end up inside the JSON text built from
        // this string.
        b64.resize(static_cast<size_t>(n));
        return b64;
    }
    std::string add_admin(const std::string &name, const std::string &para)
    {
        // para is inserted as raw JSON, so the caller passes a complete object with its braces.
        return R"({"method":"add","user_management":{"table":"admin","name":")" + name + R"(","para":)" + para + "}}";
    }
    UserAccount account(const char *path)
    {
        UserAccount a{};
        EXPECT_NE(ds_read(path, &a, sizeof a), 0) << path;
        return a;
    }

    mbedtls_pk_context pk_;
    bool have_key_ = false;
};

// Runs without the Accounts fixture, so the multi-user switch is not set. The read that returns 0
// shows that the refused add created no section.
TEST_F(ModelsTest, SingleUserDeviceRefusesAccountWrites)
{
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"add","user_management":{"table":"admin","name":"admin_1","para":{"username":"bob","encrypt_type":"1","passwd":"x"}}})"),
              -40101);
    UserAccount probe;
    EXPECT_EQ(ds_read("/user_management/admin_1", &probe, sizeof probe), 0);
}

TEST_F(Accounts, UserNamesAreUnique)
{
    // The name clashes with root's account, whose user name is "admin".
    EXPECT_EQ(code(DS_RIGHTS_ROOT, add_admin("admin_1", R"({"username":"admin","encrypt_type":"1","passwd":"x"})")), -60509);
    UserAccount probe;
    EXPECT_EQ(ds_read("/user_management/admin_1", &probe, sizeof probe), 0) << "refused add left its section";
    ASSERT_EQ(code(DS_RIGHTS_ROOT, add_admin("admin_1", R"({"username":"bob","encrypt_type":"1","passwd":"P1"})")), 0);
    // With encrypt_type 1 the password is stored exactly as it was sent.
    EXPECT_STREQ(account("/user_management/admin_1").passwd, "P1");
    // The clash is found across tables: bob is in the admin table and the new account would go to
    // guest.
    EXPECT_EQ(code(DS_RIGHTS_ROOT,
                   R"({"method":"add","user_management":{"table":"guest","name":"guest_1","para":{"username":"bob","encrypt_type":"1"}}})"),
              -60509);
    // Changing another field of an account keeps its own name: no clash.
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","user_management":{"admin_1":{"comment":"desk","encrypt_type":"1"}}})"), 0);
    EXPECT_STREQ(account("/user_management/admin_1").comment, "desk");
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","user_management":{"admin_1":{"username":"admin","encrypt_type":"1"}}})"),
              -60509);
    EXPECT_STREQ(account("/user_management/admin_1").username, "bob");
}

TEST_F(Accounts, PasswordTransportNeedsItsType)
{
    // A password without encrypt_type and a type 2 without a password are told apart by their
    // codes, -50930 and -40101.
    EXPECT_EQ(code(DS_RIGHTS_ROOT, add_admin("admin_2", R"({"username":"carol","passwd":"x"})")), -50930);
    EXPECT_EQ(code(DS_RIGHTS_ROOT, add_admin("admin_2", R"({"username":"carol","encrypt_type":"2"})")), -40101);
    // No key yet, or a text that is no ciphertext: nothing is stored.
    EXPECT_EQ(code(DS_RIGHTS_ROOT, add_admin("admin_2", R"({"username":"carol","encrypt_type":"2","passwd":"bm90IGEga2V5"})")),
              -40101);
    UserAccount probe;
    EXPECT_EQ(ds_read("/user_management/admin_2", &probe, sizeof probe), 0);
}

TEST_F(Accounts, EncryptedPasswordIsStoredAsItsDigest)
{
    make_key();
    std::string ct = encrypt("secret");
    ASSERT_EQ(code(DS_RIGHTS_ROOT, add_admin("admin_2", R"({"username":"carol","encrypt_type":"2","passwd":")" + ct + R"("})")), 0);
    // A SHA-256 digest is 32 bytes, so 64 hex digits and the terminator.
    char want[65];
    ASSERT_EQ(user_management_passwd_digest("secret", 6, want), 0);
    UserAccount a = account("/user_management/admin_2");
    EXPECT_STREQ(a.passwd, want);
    // The request said 2, but the record says 1: the type described the transport, and what is
    // stored now is the digest.
    EXPECT_EQ(a.encrypt_type, 1u);
    // The plaintext is nowhere in the stored record.
    EXPECT_EQ(memmem(&a, sizeof a, "secret", 6), nullptr);
    // A plaintext of 33 characters does not fit an account.
    std::string long_ct = encrypt(std::string(33, 'p'));
    EXPECT_EQ(code(DS_RIGHTS_ROOT, add_admin("admin_3", R"({"username":"dave","encrypt_type":"3","passwd":")" + long_ct + R"("})")),
              -40101);
    // One character less than the refused text, which fixes the limit at 32.
    std::string ok_ct = encrypt(std::string(32, 'p'));
    EXPECT_EQ(code(DS_RIGHTS_ROOT, add_admin("admin_3", R"({"username":"dave","encrypt_type":"3","passwd":")" + ok_ct + R"("})")), 0);
}

TEST_F(ModelsTest, PasswordDigestIsUpperHexSha256)
{
    char out[65];
    ASSERT_EQ(user_management_passwd_digest("abc", 3, out), 0);
    EXPECT_STREQ(out, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    ASSERT_EQ(user_management_passwd_digest("", 0, out), 0);
    EXPECT_STREQ(out, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
}

TEST_F(Accounts, CurrentUserIsTheCallersAccount)
{
    ASSERT_EQ(code(DS_RIGHTS_ROOT, add_admin("admin_1", R"({"username":"bob","encrypt_type":"2","comment":"c1","ciphertext":"QUJD"})")),
              -40101);   // type 2 without a ciphertext to decrypt
    // The same account is accepted with type 1, so the refusal above came from the type and not
    // from another field.
    ASSERT_EQ(code(DS_RIGHTS_ROOT, add_admin("admin_1", R"({"username":"bob","encrypt_type":"1","comment":"c1","ciphertext":"QUJD"})")), 0);
    // The last argument is the caller's admin number, so 1 selects admin_1. The full comparison
    // also shows that no passwd field is answered.
    EXPECT_EQ(run(DS_RIGHTS_ADMIN, R"({"method":"get","user_management":{"name":"current_user_info"}})", 1),
              R"({"user_management":{"current_user_info":{"username":"bob","comment":"c1","ciphertext":"QUJD","encrypt_type":1}},"error_code":0})");
    // Root gets its own account even though the number is again 1.
    EXPECT_EQ(run(DS_RIGHTS_ROOT, R"({"method":"get","user_management":{"name":"current_user_info"}})", 1),
              R"({"user_management":{"current_user_info":{"username":"admin","comment":"","ciphertext":"","encrypt_type":1}},"error_code":0})");
    // An admin number without its section.
    EXPECT_EQ(code(DS_RIGHTS_ADMIN, R"({"method":"get","user_management":{"name":"current_user_info"}})", 5), -40101);
}

FactoryStatus status_now()
{
    FactoryStatus s{};
    EXPECT_NE(ds_read(FACTORY_STATUS_PATH, &s, sizeof s), 0);
    return s;
}

TEST_F(ModelsTest, FactoryStateFollowsRootPassword)
{
    UserAccount root;
    ASSERT_NE(ds_read(USER_ROOT_PATH, &root, sizeof root), 0);
    ASSERT_STREQ(root.passwd, FACTORY_DEFAULT_PASSWD);
    EXPECT_EQ(status_now().status, 1u);

    // The whole field is cleared first, so no tail of the longer old text stays behind the new
    // terminator in the record.
    std::memset(root.passwd, 0, sizeof root.passwd);
    std::strcpy(root.passwd, "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");
    // The flag asks for a change notice, and settle lets its handler run before the status is
    // read.
    ASSERT_NE(ds_advanced_write(USER_ROOT_PATH, &root, sizeof root, DS_FLAG_NOTIFY), 0);
    settle();
    EXPECT_EQ(status_now().status, 0u);

    // The legacy credential is replaced by the factory-default value.
    std::memset(root.passwd, 0, sizeof root.passwd);
    std::strcpy(root.passwd, LEGACY_FACTORY_PASSWD);
    ASSERT_NE(ds_advanced_write(USER_ROOT_PATH, &root, sizeof root, DS_FLAG_NOTIFY), 0);
    settle();
    // Read again because the replacement happens in the store; the local copy still holds the
    // legacy value.
    ASSERT_NE(ds_read(USER_ROOT_PATH, &root, sizeof root), 0);
    EXPECT_STREQ(root.passwd, FACTORY_DEFAULT_PASSWD);
    EXPECT_EQ(status_now().status, 1u);
    EXPECT_EQ(run(DS_RIGHTS_ROOT, R"({"method":"get","factory_status":{"name":"status"}})"),
              R"({"factory_status":{"status":{"status":"on"}},"error_code":0})");
}

// A root account that arrives without a change notice (the user
// configuration at start) is followed once modules start.
TEST_F(ModelsTest, FactoryStateIsWorkedOutAtStart)
{
    UserAccount root;
    ASSERT_NE(ds_read(USER_ROOT_PATH, &root, sizeof root), 0);
    std::memset(root.passwd, 0, sizeof root.passwd);
    std::strcpy(root.passwd, "configured");
    ASSERT_NE(ds_write(USER_ROOT_PATH, &root, sizeof root), 0);
    // The plain write raised no notice, so the status still shows the default password although it
    // is gone.
    EXPECT_EQ(status_now().status, 1u);
    ds_module_node *m = ds_find_module_node("factory_status");
    ASSERT_NE(m, nullptr);
    // Marks the module as not started, so that the next call runs its start again and works the
    // status out from the stored account.
    m->started = 0;
    ASSERT_EQ(ds_module_check_start(m), 1);
    EXPECT_EQ(status_now().status, 0u);
}

} // namespace
