// Frustration-Free Setup: the port's tables (configuration map, paging,
// log writer, directed-scan quoting, SSID lines), its cryptography against
// openssl, the DSS answer reader (complete only by Content-Length or
// chunks), and the cloud exchange's answer readers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/models.h"
#include "core/datastore/ds_config.h"
#include "core/flash/flash.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "ds_fixture.h"
#include "network/ffs/ffs.h"
#include "network/ffs/ffs_port.h"
#include "platform/devcmd.h"
#include "platform/orva_root.h"

namespace {

namespace fs = std::filesystem;

// Parent directories are created first, so a test can plant a file anywhere below the root.
// Opening the stream truncates, so a second call on the same path replaces the text, which
// ConfigurationMap uses to swap the model table. The temporary stream closes at the end of its
// statement, so the file is complete before the code under test opens it.
void write(const std::string &path, const std::string &text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// Returns the file's bytes unchanged, zero bytes included, so it serves for signatures and digests
// as well as text. A file that cannot be opened gives an empty string, which shows up as a failed
// comparison in the caller.
std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The result is the raw status from the shell, so callers compare it with 0, the one value that
// means the command ran and succeeded. The command is parsed by a shell and the tests insert root_
// without quotes, so the root path must hold no spaces or shell characters.
int sh(const std::string &cmd)
{
    return std::system(cmd.c_str());
}

// Fixture for the tests that need a device behind the library. It sets up a datastore with a known
// identity and a context filled by hand, so a test starts from the values set here. Tests of pure
// parsers use plain TEST instead and skip this work.
class Ffs : public DsTest {
protected:
    void SetUp() override
    {
        DsTest::SetUp();
        flash_size_cache_reset();
        orva_models_register();
        // A fatal assertion in SetUp makes the framework skip the test body, so no test runs on a
        // half-built datastore.
        ASSERT_EQ(ds_modeling(), 0);
        ds_load_default_config();
        DeviceBasicInfo bi{};
        // Read, change, write back: the fields not set here keep what the default configuration
        // gave them. The strings and the address below are the ones ConfigurationMap expects to
        // get back.
        ASSERT_GE(ds_read(DEVICE_INFO_BASIC_PATH, &bi, sizeof bi), 0);
        // The bytes mix digits and letters to pin down the serial number's format:
        // ConfigurationMap expects 102030A0B0C0, upper-case hex without separators.
        const uint8_t mac[6] = {0x10, 0x20, 0x30, 0xa0, 0xb0, 0xc0};
        memcpy(bi.mac, mac, 6);
        snprintf(bi.device_model, sizeof bi.device_model, "VC-200");
        snprintf(bi.hw_version, sizeof bi.hw_version, "1.0");
        snprintf(bi.sw_version, sizeof bi.sw_version, "2.3.4");
        ASSERT_GT(ds_write(DEVICE_INFO_BASIC_PATH, &bi, sizeof bi), 0);
        ctx_ = std::make_unique<FfsUserContext_t>();
        // Clearing has to come before the mutex and the two paths are set, as it would wipe them.
        // Tests rely on the zeros too: the scan counters start at 0 and the service key path
        // starts empty.
        memset(ctx_.get(), 0, sizeof *ctx_);
        pthread_mutex_init(&ctx_->wifi.scan_mutex, nullptr);
        ctx_->device_key_path = FFS_DEVICE_KEY_PATH;
        ctx_->device_cert_path = FFS_DEVICE_CERT_PATH;
        // The binding state and the owner's address are read through functions that take no
        // context, so a new ctx_ does not clear them. This call does, and keeps one test's state
        // out of the next.
        ffs_reset_for_test();
    }

    // Device key and certificate (P-256) and a service key pair under the root.
    void make_keys()
    {
        // These are the on-disk locations below the test root; the library itself is given paths
        // without the root, such as FFS_DPSS_DEFAULT_PATH.
        std::string dev = root_ + "/tmp/data/device_certificate", dss = root_ + "/etc/data/dss_certificates";
        fs::create_directories(dev);
        fs::create_directories(dss);
        ASSERT_EQ(sh("openssl ecparam -name prime256v1 -genkey -noout -out " + dev +
                     "/private_key.pem 2>/dev/null && openssl req -new -x509 -key " + dev +
                     "/private_key.pem -subj /CN=camera -days 30 -out " + dev + "/certificate.pem 2>/dev/null"),
                  0);
        // The service's private key stays directly in the root, where the tests use it to play the
        // service's side with openssl. The public half alone goes to the certificate directory the
        // library reads.
        ASSERT_EQ(sh("openssl ecparam -name prime256v1 -genkey -noout -out " + root_ +
                     "/dss_private.pem 2>/dev/null && openssl ec -in " + root_ + "/dss_private.pem -pubout -out " +
                     dss + "/dpss_public_key.pem 2>/dev/null"),
                  0);
        // SetUp leaves this path empty and the cryptography tests do not call
        // ffsSetMultiModelDpssInfo, so it is set by hand to the default file just written.
        snprintf(ctx_->dss_public_key_path, sizeof ctx_->dss_public_key_path, "%s", FFS_DPSS_DEFAULT_PATH);
    }

    // Reads one key through a 256 byte output stream and returns exactly the bytes written, by the
    // stream's write count and not by a terminator. A key that writes nothing gives an empty
    // string, which is what the table expects beside FFS_NOT_IMPLEMENTED.
    std::string value(const char *key, FFS_RESULT *res = nullptr)
    {
        uint8_t buf[256];
        FfsStream_t s = ffsCreateOutputStream(buf, sizeof buf);
        FFS_RESULT r = ffsGetConfigurationMapValue(ctx_.get(), key, &s);
        if (res)
            *res = r;
        return std::string((const char *)buf, s.write);
    }

    // Built anew by SetUp, so nothing a test stores in it reaches another test.
    std::unique_ptr<FfsUserContext_t> ctx_;
};

TEST_F(Ffs, ConfigurationMap)
{
    // The PIN file ends in a newline, yet the expected value has none, so the line end must be
    // stripped on reading.
    write(root_ + "/tmp/data/device_certificate/device_ffs_pin", "123456789\n");
    // The first line belongs to another model and must be passed over: the entry is chosen by the
    // device model VC-200 from SetUp. Mixed line ends check that a carriage return does not end up
    // in a value. Q7xZ9 is longer than allowed and comes back as Q7xZ.
    write(root_ + FFS_MODEL_INFO_PATH, "OTHER_pid=AAAA\nVC-200_pid=Q7xZ9\r\nVC-200_dpss=dpss_vc200.pem\r\n");
    ASSERT_EQ(ffsInitializeConfigurationMap(ctx_.get()), FFS_SUCCESS);
    ASSERT_EQ(ffsSetMultiModelDpssInfo(ctx_.get()), FFS_SUCCESS);
    struct Case {
        const char *key;
        const char *value;
        FFS_RESULT result;
    } cases[] = {
        {"DeviceInformation.ManufacturerName", "Ostrel", FFS_SUCCESS},
        {"DeviceInformation.ModelNumber", "VC-200", FFS_SUCCESS},
        {"DeviceInformation.SerialNumber", "102030A0B0C0", FFS_SUCCESS},
        {"DeviceInformation.SoftwareVersionIndex", "1.1.0", FFS_SUCCESS},
        {"DeviceInformation.Pin", "123456789", FFS_SUCCESS},
        {"DeviceInformation.HardwareVersion", "1.0", FFS_SUCCESS},
        {"DeviceInformation.FirmwareVersion", "2.3.4", FFS_SUCCESS},
        {"DeviceInformation.CpuId", FFS_CPU_ID, FFS_SUCCESS},
        {"DeviceInformation.BleDeviceName", "Vorn Camera", FFS_SUCCESS},
        {"DeviceInformation.ProductIndex", "Q7xZ", FFS_SUCCESS},   // at most 4 characters
        {"DSS.Host", "", FFS_NOT_IMPLEMENTED},
        {"DSS.Port", "", FFS_NOT_IMPLEMENTED},
        {"Something.Else", "", FFS_NOT_IMPLEMENTED},
    };
    // The value and the result are checked separately, so a refused key must also leave the output
    // empty.
    for (const Case &c : cases) {
        FFS_RESULT r;
        EXPECT_EQ(value(c.key, &r), c.value) << c.key;
        EXPECT_EQ(r, c.result) << c.key;
    }
    // The table gives a bare file name, dpss_vc200.pem; the certificate directory is put in front
    // of it, and the carriage return behind it must be gone.
    EXPECT_STREQ(ctx_->dss_public_key_path, "/etc/data/dss_certificates/dpss_vc200.pem");

    // Without a matching line: the defaults.
    write(root_ + FFS_MODEL_INFO_PATH, "OTHER_pid=AAAA\n");
    // The same context is initialised a second time, so this also proves that the product index
    // and key path found earlier are replaced and do not linger when the model has no line.
    ASSERT_EQ(ffsInitializeConfigurationMap(ctx_.get()), FFS_SUCCESS);
    ASSERT_EQ(ffsSetMultiModelDpssInfo(ctx_.get()), FFS_SUCCESS);
    EXPECT_EQ(value("DeviceInformation.ProductIndex"), FFS_DEFAULT_PRODUCT_INDEX);
    EXPECT_STREQ(ctx_->dss_public_key_path, FFS_DPSS_DEFAULT_PATH);
}

TEST_F(Ffs, StoredKeys)
{
    // Reading and writing have separate rules: ModelNumber can be read in ConfigurationMap but is
    // refused here with the same result as an unknown key.
    struct Case {
        const char *key;
        const char *value;
        FFS_RESULT result;
    } cases[] = {
        {"FFS.SessionToken", "tok-1", FFS_SUCCESS},
        {"SmartHome.AlexaEventGatewayEndpoint", "https://gw.example", FFS_SUCCESS},
        {"DeviceInformation.ModelNumber", "X", FFS_NOT_IMPLEMENTED},   // read-only
        {"Unknown.Key", "X", FFS_NOT_IMPLEMENTED},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ffsSetConfigurationMapValue(ctx_.get(), c.key, c.value), c.result) << c.key;
    // A token of 128 characters is refused with FFS_OVERRUN and not silently cut, since a
    // shortened token would be useless to whoever reads it later.
    std::string long_token(128, 't');
    EXPECT_EQ(ffsSetConfigurationMapValue(ctx_.get(), "FFS.SessionToken", long_token.c_str()), FFS_OVERRUN);
    // Starts at a value the call has to overwrite, so an output left untouched cannot pass. A
    // context in which no registration was made reports FFS_REG_COMPLETE.
    int32_t reg = -5;
    EXPECT_EQ(ffsGetRegistrationState(ctx_.get(), &reg), FFS_SUCCESS);
    EXPECT_EQ(reg, FFS_REG_COMPLETE);
}

TEST_F(Ffs, ScanAndCredentialPaging)
{
    // Three entries stand in the scan list, and each case moves scan_next through it: at 0 or 2
    // entries remain, at 3 the list is used up.
    ctx_->wifi.scan_count = 3;
    struct Case {
        int next;           // entries handed out so far
        uint32_t sequence;
        uint32_t found;
        int all_found;
        int more;
        FFS_RESULT result;
    } cases[] = {
        {0, 1, 0, 0, 1, FFS_SUCCESS},   // entries left
        {2, 4, 0, 0, 1, FFS_SUCCESS},
        {3, 2, 1, 0, 0, FFS_SUCCESS},   // none left, a credential found
        {3, 2, 0, 0, 0, FFS_ERROR},     // none left, nothing found
        {0, 5, 0, 0, 0, FFS_SUCCESS},   // page 5: no more
        {0, 1, 0, 1, 0, FFS_SUCCESS},   // the service has them all
    };
    // The order of the rules shows in the cases. With entry 2 of 3 next, page 4 still asks for
    // more, but page 5 stops even with all three left. An exhausted list is an error just when no
    // credential was found, and the service having everything ends paging on page 1.
    for (const Case &c : cases) {
        ctx_->wifi.scan_next = c.next;
        // Set to -1 so that the error case, too, must write a 0 and not leave the output alone.
        int more = -1;
        EXPECT_EQ(ffsGetWifiScanPaging(ctx_.get(), c.sequence, c.found, c.all_found, &more), c.result)
            << c.next << " " << c.sequence;
        EXPECT_EQ(more, c.more) << c.next << " " << c.sequence;
    }
    // Credential paging has no list to look at here: the answer follows the last argument, 0
    // asking for more on page 1 and 1 ending it on page 7.
    int more = -1;
    EXPECT_EQ(ffsGetCredentialPaging(ctx_.get(), 1, 0, &more), FFS_SUCCESS);
    EXPECT_EQ(more, 1);
    EXPECT_EQ(ffsGetCredentialPaging(ctx_.get(), 7, 1, &more), FFS_SUCCESS);
    EXPECT_EQ(more, 0);
}

TEST_F(Ffs, LogWriterOnlyWithMarkerAndNoSecret)
{
    // No marker file exists yet, so the writer must stay silent.
    testing::internal::CaptureStdout();
    ffsRaspbianLog(1, "fn", 12, "hello %d", 7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // An empty file is enough, as its presence is what counts. The same process was silent a
    // moment ago, so the marker must be looked up again and not remembered from the first call.
    write(root_ + FFS_LOG_MARKER, "");
    testing::internal::CaptureStdout();
    ffsRaspbianLog(1, "fn", 12, "hello %d", 7);
    // A null function name drops the whole "name:line:" part, leaving the level and the text.
    // Level 9 in the next call has no name, and its line is discarded.
    ffsRaspbianLog(3, nullptr, 0, "plain");
    ffsRaspbianLog(9, "fn", 1, "dropped");
    // Storing a token logs its key, never its value.
    ffsSetConfigurationMapValue(ctx_.get(), "FFS.SessionToken", "SeCrEtToKeN");
    ffsSetRegistrationToken(ctx_.get(), "ReGiStRaTiOn");
    // Eighteen bytes give one full row of 16 and a short row of two, which tests the padding
    // before the text column. Byte 16 is 0x41 + 16 = 0x51, the letter Q, and the last is set to
    // 0x01 to show that an unprintable byte appears as a dot.
    uint8_t bytes[18];
    for (int i = 0; i < 18; i++)
        bytes[i] = (uint8_t)(0x41 + i);
    bytes[17] = 0x01;
    FfsStream_t s = ffsCreateInputStream(bytes, sizeof bytes);
    ffsRaspbianLogBytes("title", &s);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" [INFO] fn:12: hello 7\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" [ERROR] plain\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
    EXPECT_EQ(out.find("SeCrEtToKeN"), std::string::npos) << out;
    EXPECT_EQ(out.find("ReGiStRaTiOn"), std::string::npos) << out;
    EXPECT_NE(out.find("title\n0000: 41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("0010: 51 01"), std::string::npos) << out;
    EXPECT_NE(out.find("  Q.\n"), std::string::npos) << out;
    // A line starts with an ISO 8601 time stamp.
    EXPECT_EQ(out.find_first_of("0123456789"), 0u) << out;
    // In a stamp of the form YYYY-MM-DDT the year fills positions 0 to 3 and the date ends at 9,
    // which puts the first dash at 4 and the T at 10.
    EXPECT_EQ(out[4], '-');
    EXPECT_EQ(out[10], 'T');
}

TEST_F(Ffs, DirectedScanQuotesTheSsid)
{
    struct Case {
        const char *ssid;
        const char *line;
    } cases[] = {
        {"HomeNet", "iwlist wlan0 scan essid 'HomeNet'"},
        {"Bob's net", "iwlist wlan0 scan essid 'Bob'\\''s net'"},
        {"a b;c$(x)", "iwlist wlan0 scan essid 'a b;c$(x)'"},
    };
    // Within single quotes the shell leaves spaces, semicolons and $(x) alone, so just the single
    // quote needs work. It becomes '\'' : close the quotes, add an escaped quote, open them again.
    // Without this an SSID picked by a stranger's access point could end the argument and run as a
    // command.
    for (const Case &c : cases) {
        char line[256];
        ASSERT_GT(ffs_directed_scan_command("wlan0", c.ssid, line, sizeof line), 0);
        EXPECT_STREQ(line, c.line);
    }
    // The line reaches the program with the SSID as one argument, and the
    // scan finds it in the answer's ESSID lines (programs run in the root).
    write(root_ + "/usr/bin/iwlist",
          "#!/bin/sh\nprintf '%s\\n' \"$@\" >tmp/iwlist.args\n"
          "printf '          Cell 01 - Address: 00:11:22:33:44:55\\n                    ESSID:\"Bob\\\\x27s net\"\\n'\n");
    // The stream creates the script without execute permission, so it could not be started as a
    // program.
    chmod((root_ + "/usr/bin/iwlist").c_str(), 0755);
    // The script writes to the relative path tmp/iwlist.args, and a shell redirection does not
    // create directories.
    fs::create_directories(root_ + "/tmp");
    snprintf(ctx_->wifi.interface, sizeof ctx_->wifi.interface, "wlan0");
    // After the string literal and printf have each removed a level of escaping, the script prints
    // ESSID:"Bob\x27s net". The scan must decode \x27 to a quote before comparing, or the name
    // would not match.
    EXPECT_EQ(ffsRaspbianPerformDirectedScan(ctx_.get(), "Bob's net"), 1);
    // The script prints one argument per line, so the name standing whole on the last line proves
    // that the space did not split it and that the quoting was removed.
    EXPECT_EQ(slurp(root_ + "/tmp/iwlist.args"), "wlan0\nscan\nessid\nBob's net\n");
    // The script gives the same answer whatever it is asked, so the 0 comes from comparing names
    // and not from an empty scan.
    EXPECT_EQ(ffsRaspbianPerformDirectedScan(ctx_.get(), "Other"), 0);
}

TEST_F(Ffs, SsidAndBssidLines)
{
    // An escape takes exactly two hex digits: in \x5cc the result is a backslash followed by the
    // letter c. The closing quote is the last one on the line, so inner quotes belong to the name.
    // An empty name is a success, while a missing opening or closing quote is refused.
    struct Case {
        const char *line;
        int result;
        const char *ssid;
    } cases[] = {
        {"ESSID:\"HomeNet\"", 0, "HomeNet"},
        {"ESSID:\"a\\x22b\\x5cc\"", 0, "a\"b\\c"},
        {"ESSID:\"with \"quote\"\"", 0, "with \"quote\""},
        {"ESSID:\"\"", 0, ""},
        {"ESSID:off/any", -1, ""},
        {"ESSID:\"unterminated", -1, ""},
    };
    for (const Case &c : cases) {
        // An SSID has at most 32 bytes, and one more is needed for the terminator.
        char out[33] = {};
        EXPECT_EQ(ffsRaspbianProcessSsid(c.line, out, sizeof out), c.result) << c.line;
        // The output is compared just for accepted lines; a refused line promises nothing about
        // the buffer.
        if (c.result == 0) {
            EXPECT_STREQ(out, c.ssid) << c.line;
        }
    }
    uint8_t b[6];
    // The address comes as six hex pairs joined by dashes; the first and last bytes are checked to
    // catch a shift. Three pairs are refused and not padded with zeros.
    EXPECT_EQ(ffsOstrelProcessBssid("0a-1b-2c-3d-4e-5f", b), 0);
    EXPECT_EQ(b[0], 0x0a);
    EXPECT_EQ(b[5], 0x5f);
    EXPECT_EQ(ffsOstrelProcessBssid("0a-1b-2c", b), -1);
}

TEST_F(Ffs, NetworkFilesHoldNoKey)
{
    FfsWifiConfiguration_t c{};
    snprintf(c.ssid, sizeof c.ssid, "HomeNet");
    snprintf(c.key, sizeof c.key, "password123");
    // A protected network with a key set is the case where the key could leak into the text; the
    // SSID check below makes sure that the text was really written.
    c.security = FFS_WIFI_SECURITY_WPA_PSK;
    char text[256];
    ASSERT_GT(ffs_network_conf_text(&c, text, sizeof text), 0);
    EXPECT_NE(strstr(text, "ssid=\"HomeNet\""), nullptr) << text;
    EXPECT_EQ(strstr(text, "password123"), nullptr) << text;
}

TEST_F(Ffs, SignatureVerifiesWithOpenssl)
{
    make_keys();
    const std::string payload = "session-token-123";
    uint8_t der[160];
    FfsStream_t in = ffsCreateInputStream((const uint8_t *)payload.data(), (uint32_t)payload.size());
    FfsStream_t sig = ffsCreateOutputStream(der, sizeof der);
    // A DER encoded ECDSA signature varies in length, so from here on sig.write is its size and
    // not the 160 bytes of the buffer.
    ASSERT_EQ(ffsSignPayload(ctx_.get(), &in, &sig), FFS_SUCCESS);
    write(root_ + "/payload", payload);
    std::ofstream(root_ + "/sig.der", std::ios::binary).write((const char *)der, sig.write);
    std::string dev = root_ + "/tmp/data/device_certificate";
    // Taking the public key from the certificate, not from the private key, also proves that the
    // signing key is the one the certificate vouches for.
    ASSERT_EQ(sh("openssl x509 -in " + dev + "/certificate.pem -pubkey -noout >" + root_ + "/dev_pub.pem"), 0);
    EXPECT_EQ(sh("openssl dgst -sha256 -verify " + root_ + "/dev_pub.pem -signature " + root_ + "/sig.der " + root_ +
                 "/payload >/dev/null"),
              0);

    // The service's signature: valid, tampered, and over other data.
    ASSERT_EQ(sh("openssl dgst -sha256 -sign " + root_ + "/dss_private.pem -out " + root_ + "/dss_sig.der " + root_ +
                 "/payload"),
              0);
    std::string dsig = slurp(root_ + "/dss_sig.der");
    struct Case {
        std::string data;
        std::string signature;
        int valid;
    } cases[] = {
        {payload, dsig, 1},
        {payload + "x", dsig, 0},
        {payload, std::string(dsig).replace(dsig.size() - 3, 1, "\x55"), 0},
        {payload, std::string((const char *)der, sig.write), 0},   // the device's own key is not the service's
    };
    // A signature that does not match is an answer and not a failure: the call returns FFS_SUCCESS
    // and reports 0 through valid. Callers must therefore look at both.
    for (const Case &c : cases) {
        FfsStream_t p = ffsCreateInputStream((const uint8_t *)c.data.data(), (uint32_t)c.data.size());
        FfsStream_t s = ffsCreateInputStream((const uint8_t *)c.signature.data(), (uint32_t)c.signature.size());
        int valid = -1;
        EXPECT_EQ(ffsVerifySignature(ctx_.get(), &p, &s, &valid), FFS_SUCCESS);
        EXPECT_EQ(valid, c.valid) << c.data;
    }
    // Without the service's key the check fails.
    fs::remove(root_ + FFS_DPSS_DEFAULT_PATH);
    FfsStream_t p = ffsCreateInputStream((const uint8_t *)payload.data(), (uint32_t)payload.size());
    FfsStream_t s = ffsCreateInputStream((const uint8_t *)dsig.data(), (uint32_t)dsig.size());
    int valid = -1;
    EXPECT_EQ(ffsVerifySignature(ctx_.get(), &p, &s, &valid), FFS_ERROR);
    EXPECT_EQ(valid, 0);
}

TEST_F(Ffs, EcdhKeyMatchesOpenssl)
{
    make_keys();
    uint8_t key[32];
    FfsStream_t out = ffsCreateOutputStream(key, sizeof key);
    // The result is the SHA-256 digest of the shared secret, not the secret itself, which is why
    // it is 32 bytes long.
    ASSERT_EQ(ffsComputeECDHKey(ctx_.get(), &out), FFS_SUCCESS);
    ASSERT_EQ(out.write, 32u);
    // The same secret from the other side, hashed.
    std::string dev = root_ + "/tmp/data/device_certificate";
    // Both sides of the exchange reach the same secret: the library uses the device's private key
    // with the service's public key, and openssl gets the opposite pair. Agreement thus checks the
    // result without repeating the library's own computation.
    ASSERT_EQ(sh("openssl ec -in " + dev + "/private_key.pem -pubout -out " + root_ + "/dev_pub.pem 2>/dev/null"), 0);
    ASSERT_EQ(sh("openssl pkeyutl -derive -inkey " + root_ + "/dss_private.pem -peerkey " + root_ +
                 "/dev_pub.pem | openssl dgst -sha256 -binary >" + root_ + "/k.bin"),
              0);
    // The key may contain zero bytes, so its length is given explicitly.
    EXPECT_EQ(slurp(root_ + "/k.bin"), std::string((const char *)key, 32));
}

// ---- DSS answers

struct Collected {
    // Stays at -1 unless a status is reported.
    int status = -1;
    int status_calls = 0;
    std::string headers;
    std::string body;
    // Counted so that a body delivered twice is noticed even though the second copy would look the
    // same.
    int body_calls = 0;
};

FFS_RESULT on_status(int status, void *arg)
{
    auto *c = (Collected *)arg;
    c->status = status;
    c->status_calls++;
    return FFS_SUCCESS;
}

// Headers are joined as name=value; in the order they arrive, so one string comparison checks
// names, values and order.
FFS_RESULT on_header(const char *name, const char *value, void *arg)
{
    ((Collected *)arg)->headers += std::string(name) + "=" + value + ";";
    return FFS_SUCCESS;
}

FFS_RESULT on_body(const uint8_t *body, uint32_t len, void *arg)
{
    auto *c = (Collected *)arg;
    // Assigns and does not append, because the reader is expected to hand over the body once and
    // whole. A body delivered in pieces would leave just its last piece here.
    c->body.assign((const char *)body, len);
    c->body_calls++;
    return FFS_SUCCESS;
}

TEST(FfsDss, AnswerCompleteOnlyWhenFramed)
{
    struct Case {
        std::vector<std::string> reads;
        int result;   // after the last read
        const char *body;
    } cases[] = {
        {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, 1, "hello"},
        {{"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello", " world"}, 1, "hello world"},
        {{"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello"}, 0, ""},   // wait for the rest
        {{"HTTP/1.1 200 OK\r\nContent-", "Length: 2\r\n\r", "\nok"}, 1, "ok"},
        {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"}, 1,
         "hello world"},
        {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"}, 0, ""},
        {{"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n"}, -1, ""},
        {{"HTTP/1.1 200 OK\r\nServer: x\r\n\r\nno framing"}, -1, ""},
        {{"garbage\r\n\r\n"}, -1, ""},
    };
    // The collector, request and progress are new for each case, as the progress record belongs to
    // a single answer.
    for (const Case &c : cases) {
        Collected got;
        FfsHttpRequest_t req{};
        req.callback_arg = &got;
        req.status_callback = on_status;
        req.header_callback = on_header;
        req.body_callback = on_body;
        FfsDssProgress pr{};
        std::string buf;
        int r = 0;
        // Each call gets everything received so far, not just the new part, and pr remembers what
        // was already reported. In the case split into three reads the head ends with the first
        // byte of the last one, so no body can be delivered before then.
        for (const std::string &part : c.reads) {
            buf += part;
            r = ffs_dss_answer_feed(&req, buf.data(), (uint32_t)buf.size(), &pr);
        }
        EXPECT_EQ(r, c.result) << c.reads[0];
        EXPECT_EQ(got.body, c.body) << c.reads[0];
        // An unfinished or refused answer must not reach the body callback at all, not even with
        // the part that did arrive.
        EXPECT_EQ(got.body_calls, c.result == 1 ? 1 : 0) << c.reads[0];
        EXPECT_LE(got.status_calls, 1) << c.reads[0];
    }
}

TEST(FfsDss, HeadersTrimmedAndRequestHead)
{
    Collected got;
    FfsHttpRequest_t req{};
    req.callback_arg = &got;
    req.status_callback = on_status;
    req.header_callback = on_header;
    req.body_callback = on_body;
    FfsDssProgress pr{};
    // A length of 0 makes the answer complete as soon as the head ends, unlike the cloud reader
    // below, which refuses it. The spaces around the signature must go, but the = at its end is
    // part of the value.
    std::string a = "HTTP/1.1 201 Created\r\nX-Ffs-Signature:   abc=  \r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(ffs_dss_answer_feed(&req, a.data(), (uint32_t)a.size(), &pr), 1);
    EXPECT_EQ(got.status, 201);
    EXPECT_EQ(got.headers, "X-Ffs-Signature=abc=;Content-Length=0;");

    FfsHttpHeader_t h[] = {{"Content-Type", "application/json"}, {"X-Ffs-Signature", "c2ln"}};
    req.headers = h;
    req.header_count = 2;
    // The head needs just the body's size, which becomes its last header line, after the caller's
    // own.
    req.body_len = 17;
    char head[1024];
    // The host is passed with its length, 12 for dss.ffs.test.
    ASSERT_GT(ffs_dss_request_head(&req, "/v1/session/start", "dss.ffs.test", 12, head, sizeof head), 0);
    EXPECT_STREQ(head, "POST /v1/session/start HTTP/1.1\r\nHost: dss.ffs.test\r\nContent-Type: application/json\r\n"
                       "X-Ffs-Signature: c2ln\r\nContent-Length: 17\r\n\r\n");
    // A header that would split the head is refused.
    FfsHttpHeader_t bad[] = {{"X", "a\r\nInjected: 1"}};
    // A line break inside a value would let the text after it count as a header of its own, so the
    // whole head is refused instead of being cleaned up.
    req.headers = bad;
    req.header_count = 1;
    EXPECT_EQ(ffs_dss_request_head(&req, "/", "h", 1, head, sizeof head), -1);

    // Just https is accepted. A missing port becomes 443 and a missing path becomes a single
    // slash, while an empty host or a port above 65535 is refused.
    struct Url {
        const char *url;
        int result;
        const char *host;
        int port;
        const char *path;
    } urls[] = {
        {"https://dss.ffs.test:8443/v1/session/start", 0, "dss.ffs.test", 8443, "/v1/session/start"},
        {"https://dss.ffs.test/x", 0, "dss.ffs.test", 443, "/x"},
        {"https://dss.ffs.test", 0, "dss.ffs.test", 443, "/"},
        {"http://dss.ffs.test/x", -1, "", 0, ""},
        {"https://:80/x", -1, "", 0, ""},
        {"https://h:99999/x", -1, "", 0, ""},
    };
    for (const Url &u : urls) {
        char host[64] = {}, path[64] = {};
        int port = 0;
        EXPECT_EQ(ffs_dss_url_parse(u.url, host, sizeof host, &port, path, sizeof path), u.result) << u.url;
        if (u.result == 0) {
            EXPECT_STREQ(host, u.host) << u.url;
            EXPECT_EQ(port, u.port) << u.url;
            EXPECT_STREQ(path, u.path) << u.url;
        }
    }
}

// ---- cloud exchange answers

TEST(FfsCloud, AnswerReader)
{
    // Chunk sizes are hexadecimal: c announces the 12 bytes of {"status":0}, while 9 and a
    // announce 9 and 10 bytes that join into a body of 19. A result of 0 asks for more data, and
    // -1 says that more data would not help.
    struct Case {
        std::string text;
        int result;
        const char *body;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"status\":0}", 1, "{\"status\":0}"},
        {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}", 1, "{}"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"sta", 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n", 0, ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nc\r\n{\"status\":0}\r\n0\r\n\r\n", 1,
         "{\"status\":0}"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nc\r\n{\"st", 0, ""},
        // Chunks are joined; the answer is whole only with its last chunk.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n{\"state\":\r\na\r\n\"LINKING\"}\r\n0\r\n\r\n", 1,
         "{\"state\":\"LINKING\"}"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n{\"state\":\r\n", 0, ""},
        {"HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\n{}", -1, ""},
        {"HTTP/1.1 404 Not Found\r\n", -1, ""},   // judged before the head is complete
        {"HTTP/1.1 200 OK\r\n\r\n{}", -1, ""},    // no Content-Length
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", -1, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n", -1, ""},
        {"nonsense\r\n\r\n", -1, ""},
    };
    for (const Case &c : cases) {
        // Room for 1024 characters and a terminator. The case announcing 2000 bytes cannot fit, so
        // it is refused from the head alone, before any body arrives.
        char body[1025] = {};
        uint32_t len = 0;
        // This reader keeps no progress record, so each call judges the text from its beginning.
        EXPECT_EQ(ffs_http_answer_parse(c.text.data(), (uint32_t)c.text.size(), body, sizeof body, &len), c.result)
            << c.text;
        if (c.result == 1) {
            EXPECT_STREQ(body, c.body) << c.text;
            EXPECT_EQ(len, strlen(c.body));
        }
    }
}

TEST(FfsCloud, StateAnswers)
{
    struct Case {
        const char *body;
        int outcome;
        int state;          // the machine's state after it (from 4)
        const char *email;
    } cases[] = {
        {R"({"state":"LINKING"})", 1, FFS_BIND_POLL_STATE, ""},
        {R"({"state":"LINKED","accountToken":"at","friendlyName":"Hall"})", -1, FFS_BIND_POLL_STATE, ""},
        {R"({"state":"LINKED","email":"o@example.com"})", -1, FFS_BIND_POLL_STATE, ""},
        {R"({"state":"LINKED","accountToken":"at","email":"o@example.com"})", 2, FFS_BIND_ACCOUNT, "o@example.com"},
        {R"({"state":"DONE"})", 3, FFS_BIND_DONE, ""},
        {R"({"status":0})", -1, FFS_BIND_POLL_STATE, ""},
        {R"(not json)", -1, FFS_BIND_POLL_STATE, ""},
        {R"({"state":7})", -1, FFS_BIND_POLL_STATE, ""},
    };
    // Every case starts from the reset state, since a LINKED answer would otherwise leave its
    // address and state behind for the next one.
    for (const Case &c : cases) {
        ffs_reset_for_test();
        EXPECT_EQ(ffs_state_answer(c.body), c.outcome) << c.body;
        // The state is compared just for the outcomes that move the machine, 2 to FFS_BIND_ACCOUNT
        // and 3 to FFS_BIND_DONE. For 1 and -1 the table's state is not checked.
        if (c.outcome != 1 && c.outcome != -1) {
            EXPECT_EQ(ffs_bind_state(), c.state) << c.body;
        }
        // A LINKED answer needs both the token and the address. One that carries an address but no
        // token is refused and must not store the address.
        EXPECT_STREQ(ffs_owner_email(), c.email) << c.body;
    }
    ffs_reset_for_test();
    EXPECT_EQ(ffs_sdae_answer(R"({"status":0})"), 0);
    EXPECT_EQ(ffs_bind_state(), FFS_BIND_POLL_STATE);
    // The successful answer above moved the machine on, so it is reset again. A non-zero status, a
    // missing status and a body that is not an object must all leave it idle.
    ffs_reset_for_test();
    EXPECT_EQ(ffs_sdae_answer(R"({"status":3})"), -1);
    EXPECT_EQ(ffs_sdae_answer(R"({"nothing":0})"), -1);
    EXPECT_EQ(ffs_sdae_answer("[]"), -1);
    EXPECT_EQ(ffs_bind_state(), FFS_BIND_IDLE);
}

} // namespace

namespace {

// The cloud client's notice: only kind 1 for "hqa.event.ffs" is taken, and
// bad lengths are refused.
TEST_F(Ffs, ServiceTokenNotice)
{
    // Builds a whole notice of 1044 bytes: the kind at 0, the service name at 4, the token at 272
    // and the address at 529. The strings are copied without terminators, which the zero fill
    // supplies. One byte is enough for the kind, as the values used are 1 and 5.
    auto notice = [](uint32_t kind, const char *service, const char *url) {
        std::vector<uint8_t> m(1044, 0);
        m[0] = (uint8_t)kind;
        memcpy(m.data() + 4, service, strlen(service));
        m[264 + 4] = 100;   // lifetime
        memcpy(m.data() + 272, "tok", 3);
        memcpy(m.data() + 529, url, strlen(url));
        return m;
    };
    // A notice meant for someone else is ignored with 0, while a wrong length is an error, here
    // one byte short. The name ending in ffsx shows that the service is compared in full and not
    // by its beginning.
    struct Case {
        std::vector<uint8_t> msg;
        int result;
        int taken;
    } cases[] = {
        {notice(1, "hqa.event.ffs", "https://cloud.ffs.test:8444/x"), 0, 1},
        {notice(1, "hqa.event.ffsx", "https://cloud.ffs.test:8444/x"), 0, 0},
        {notice(1, "hqa.vorncare-cloud", "https://cloud.ffs.test"), 0, 0},
        {notice(5, "hqa.event.ffs", "https://cloud.ffs.test"), 0, 0},
        {std::vector<uint8_t>(1043, 0), -1, 0},
    };
    for (const Case &c : cases) {
        // Logs pile up over the cases, so the difference is what tells whether this notice was
        // taken.
        int before = count_logs("[FFS]service token received");
        EXPECT_EQ(ffs_cloud_client_msg_notify_callback(0x5009, c.msg.data(), (uint32_t)c.msg.size()), c.result);
        EXPECT_EQ(count_logs("[FFS]service token received") - before, c.taken);
    }
    // One notice of the five was accepted, and its log line names the host and port without the
    // scheme or path.
    EXPECT_EQ(count_logs("service token received for cloud.ffs.test:8444"), 1);
    // Neither the token nor its text reaches a log.
    for (const std::string &l : logs)
        EXPECT_EQ(l.find("tok\""), std::string::npos) << l;
    // Three bytes are too few for either of the other two callbacks, which must refuse the message
    // by its length.
    uint8_t short_msg[3] = {1, 0, 0};
    EXPECT_EQ(ffs_onboarding_status_callback(0x816c, short_msg, sizeof short_msg), -1);
    EXPECT_EQ(ffs_webservice_notify_callback(0x5017, short_msg, sizeof short_msg), -1);
}

TEST(FfsSdk, Base64)
{
    // Inputs of one to four bytes cover each padding length. The last case gives its length
    // explicitly, as the zero byte would otherwise end the string, and its result holds both / and
    // +, the two signs that tell the standard alphabet from the URL one.
    struct Case {
        std::string in;
        const char *out;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                 {std::string("\xff\x00\xfe", 3), "/wD+"}};
    for (const Case &c : cases) {
        char out[16];
        EXPECT_EQ(ffsEncodeBase64((const uint8_t *)c.in.data(), (uint32_t)c.in.size(), out, sizeof out),
                  (int)strlen(c.out));
        EXPECT_STREQ(out, c.out);
    }
    // Three bytes encode to four characters, which fill the buffer and leave no room for the
    // terminator, so the call is refused.
    char tiny[4];
    EXPECT_EQ(ffsEncodeBase64((const uint8_t *)"foo", 3, tiny, sizeof tiny), -1);
    EXPECT_STREQ(ffsGetResultString(FFS_NOT_IMPLEMENTED), "NOT_IMPLEMENTED");
    // A code without a name still yields a printable string, so it can go straight into a log
    // line.
    EXPECT_STREQ(ffsGetResultString(42), "UNKNOWN");
}

} // namespace
