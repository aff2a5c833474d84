// The onboarding actions through the data store's "do" method: who may call
// them, which "connect" parameters are refused, what a good request queues
// (the password decrypted with the device key, encrypted by openssl as the
// phone application does) and the status it reports.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/models.h"
#include "core/datastore/ds_config.h"
#include "core/flash/flash.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "ds_fixture.h"
#include "network/onboarding.h"
#include "network/wlan/wlan_manager.h"

namespace {

// Sends onboarding requests through the data store and checks the answers, the queued request and
// the connection details taken from it. The fixture creates an RSA key in a copy of the root file
// system, registers the models and marks the modules as started. One helper encrypts a password
// with that key's public half, another wraps parameters into a "connect" request with admin
// rights. An accepted request first stays pending and is then moved by the event loop into the
// current operation, where its fields can be read.
class Onboarding : public DsTest {
protected:
    void SetUp() override
    {
        DsTest::SetUp();
        namespace fs = std::filesystem;
        fs::copy(ORVA_TEST_SOURCE_DIR "/rootfs", root_,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // The directory must exist before openssl writes the key into it.
        fs::create_directories(root_ + "/www/cert/onvif");
        key_ = root_ + "/www/cert/onvif/private_key.pem";
        // If the installed openssl does not know -traditional, the first command fails and the
        // second creates the key in the tool's default form.
        std::string cmd = "openssl genrsa -traditional -out " + key_ + " 1024 2>/dev/null || openssl genrsa -out " +
                          key_ + " 1024 2>/dev/null";
        // A fatal check, because without the key no password could be encrypted and later failures
        // would be misleading.
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        flash_size_cache_reset();
        // Registration comes before ds_modeling, and the defaults are loaded before the modules
        // are initialised.
        orva_models_register();
        models_register_module("onboarding", &onboarding_main);
        ASSERT_EQ(ds_modeling(), 0);
        ds_load_default_config();
        ds_init_module();
        // Controls and modules are put into the started state directly, in place of a start
        // sequence.
        list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
            list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link)
                c->state = 2;
            m->started = 1;
        }
    }

    // The password as the phone sends it: RSA PKCS#1 v1.5 with the device's
    // public key, in Base64.
    std::string encrypt(const std::string &plain)
    {
        std::string in = root_ + "/plain.txt", pub = root_ + "/pub.pem", out = root_ + "/enc.b64";
        // The temporary stream closes at the end of this statement, so the file is complete when
        // openssl reads it. No newline is added, since it would become part of the password.
        std::ofstream(in) << plain;
        // The public key is derived from the private one on each call. With -w0 the Base64 text
        // has no line breaks, so a single getline below reads all of it.
        std::string cmd = "openssl rsa -in " + key_ + " -pubout -out " + pub + " 2>/dev/null && openssl pkeyutl -encrypt -pubin -inkey " +
                          pub + " -in " + in + " | base64 -w0 >" + out;
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        std::ifstream f(out);
        std::string b64;
        std::getline(f, b64);
        return b64;
    }

    static std::string connect(const std::string &params)
    {
        // The closing braces end connect, onboarding and the request, so params holds only the
        // members of connect.
        return ds_run_text(DS_RIGHTS_ADMIN, R"({"method":"do","onboarding":{"connect":{)" + params + "}}}");
    }

    // Path of the device's private key, set in SetUp and used by encrypt.
    std::string key_;
};

TEST_F(Onboarding, ActionsNeedAdminOrRoot)
{
    // The guest's connect request has the needed members, so its refusal is about rights and not
    // about parameters. With nothing requested yet, the status is 0 for admin and root alike.
    struct Case {
        uint16_t rights;
        const char *request;
        const char *answer;
    } cases[] = {
        {DS_RIGHTS_GUEST, R"({"method":"do","onboarding":{"scan":{}}})", R"({"error_code":-40107})"},
        {DS_RIGHTS_GUEST, R"({"method":"do","onboarding":{"connect":{"ssid":"a","bssid":"b","auth":0}}})",
         R"({"error_code":-40107})"},
        // No station here: the scan has no list.
        {DS_RIGHTS_ADMIN, R"({"method":"do","onboarding":{"scan":{}}})", R"({"error_code":-40101})"},
        {DS_RIGHTS_ADMIN, R"({"method":"do","onboarding":{"get_connect_status":{}}})", R"({"status":0,"error_code":0})"},
        {DS_RIGHTS_ROOT, R"({"method":"do","onboarding":{"get_connect_status":{}}})", R"({"status":0,"error_code":0})"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ds_run_text(c.rights, c.request), c.answer) << c.request;
}

TEST_F(Onboarding, BadConnectParametersAreRefused)
{
    const std::string s33(33, 'a');
    // Encrypted up front for the last step, which shows that the refusals leave the module able to
    // take a request.
    const std::string good = encrypt("password123");
    // The first rows are a missing or non-string ssid, a missing bssid, one of 19 characters, a
    // missing auth and auth given as text. The \n in the raw string reaches the JSON parser as an
    // escape, so that name contains a control character. Plain passwords fail with 7 characters,
    // with a long run of letters that are not hex, and with 65 hex digits. The address rows lack a
    // netmask, have a zero gateway, or use an octet of 999.
    const char *cases[] = {
        R"("bssid":"b","auth":0)",
        R"("ssid":5,"bssid":"b","auth":0)",
        R"("ssid":"HomeNet","auth":0)",
        R"("ssid":"HomeNet","bssid":"0123456789012345678","auth":0)",
        R"("ssid":"HomeNet","bssid":"b")",
        R"("ssid":"HomeNet","bssid":"b","auth":"3")",
        R"("ssid":"Home\nNet","bssid":"b","auth":0)",
        // Encrypted unless told otherwise: plain text does not decrypt.
        R"("ssid":"HomeNet","bssid":"b","auth":3,"password":"password123")",
        R"("ssid":"HomeNet","bssid":"b","auth":3)",
        R"("ssid":"HomeNet","bssid":"b","auth":3,"pwd_encrypted":0,"password":"1234567")",
        R"("ssid":"HomeNet","bssid":"b","auth":3,"pwd_encrypted":0,"password":"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz")",
        R"("ssid":"HomeNet","bssid":"b","auth":3,"pwd_encrypted":0,"password":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0")",
        R"("ssid":"HomeNet","bssid":"b","auth":0,"ipaddr":"192.168.1.5","gateway":"192.168.1.1")",
        R"("ssid":"HomeNet","bssid":"b","auth":0,"ipaddr":"192.168.1.5","netmask":"255.255.255.0","gateway":"0.0.0.0")",
        R"("ssid":"HomeNet","bssid":"b","auth":0,"ipaddr":"999.1.1.1","netmask":"255.255.255.0","gateway":"192.168.1.1")",
    };
    // An SSID holds at most 32 bytes, so 33 is the first length that is too long.
    std::string c0 = "\"ssid\":\"" + s33 + "\",\"bssid\":\"b\",\"auth\":0";
    EXPECT_EQ(connect(c0), R"({"error_code":-40209})") << c0;
    for (const char *c : cases)
        EXPECT_EQ(connect(c), R"({"error_code":-40209})") << c;
    // A refused request must leave nothing queued, or the poll would start a connection from it.
    EXPECT_EQ(onboarding_request_pending(), 0);
    // A good request is still taken afterwards.
    std::string a = connect(R"("ssid":"HomeNet","bssid":"0A-1B-2C-3D-4E-02","auth":3,"password":")" + good + "\"");
    EXPECT_NE(a.find("\"connect_time\":60000"), std::string::npos) << a;
    EXPECT_NE(a.find("\"error_code\":0"), std::string::npos) << a;
    EXPECT_EQ(onboarding_request_pending(), 1);
}

TEST_F(Onboarding, GoodConnectQueuesTheNetwork)
{
    // Without "encryption" the value follows auth: 0 for auth 0 and 3 for auth 3. A given value is
    // kept, as in the rows with 1 and 2. A 64-digit hex password is accepted and keeps its letter
    // case, and an empty one passes when pwd_encrypted is 0. Without address members the expected
    // ip is 0.0.0.0.
    struct Case {
        std::string params;
        const char *password;
        int auth, encryption;
        const char *ip;
    } cases[] = {
        {R"("ssid":"Open","bssid":"b","auth":0)", "", 0, 0, "0.0.0.0"},
        {R"("ssid":"Open","bssid":"b","auth":0,"encryption":1)", "", 0, 1, "0.0.0.0"},
        {R"("ssid":"HomeNet","bssid":"b","auth":3,"password":")" + encrypt("password123") + "\"", "password123", 3, 3,
         "0.0.0.0"},
        {R"("ssid":"HomeNet","bssid":"b","auth":4,"pwd_encrypted":0,"password":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF","encryption":2)",
         "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF", 4, 2, "0.0.0.0"},
        {R"("ssid":"HomeNet","bssid":"b","auth":3,"pwd_encrypted":0,"password":"","ipaddr":"192.168.1.5","netmask":"255.255.255.0","gateway":"192.168.1.1")",
         "", 3, 3, "192.168.1.5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params);
        // Clears the state left by the previous row, which would otherwise show up in the pending
        // check and the status.
        onboarding_reset();
        std::string a = connect(c.params);
        ASSERT_NE(a.find("\"error_code\":0"), std::string::npos) << a;
        EXPECT_NE(a.find("\"support_ap\":\"false\""), std::string::npos) << a;
        // Fatal, because the steps after it wait for this request to be taken and then read its
        // details.
        ASSERT_EQ(onboarding_request_pending(), 1);
        // Pending: reported as connecting.
        EXPECT_EQ(ds_run_text(DS_RIGHTS_ADMIN, R"({"method":"do","onboarding":{"get_connect_status":{}}})"),
                  R"({"status":1,"error_code":0})");
        // The poll takes the request into the operation.
        run_until([] { return onboarding_request_pending() == 0; }, 3000);
        const OnboardingRouterInfo *i = onboarding_current_info();
        // Wrapped in std::string so that the text is compared and not the pointers.
        EXPECT_EQ(std::string(i->password), c.password);
        EXPECT_EQ(i->auth, c.auth);
        EXPECT_EQ(i->encryption, c.encryption);
        // inet_pton writes network order, so the stored address is expected in network order as
        // well.
        in_addr want{};
        inet_pton(AF_INET, c.ip, &want);
        EXPECT_EQ(i->ip, want.s_addr);
        EXPECT_EQ(i->commit, 1u);
    }
    // The plain password must not appear in any captured log line, whether it came from the
    // decrypted request or from a later step.
    for (const std::string &l : logs)
        EXPECT_EQ(l.find("password123"), std::string::npos) << l;
}

} // namespace
