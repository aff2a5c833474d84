// TLS contexts of ztssl against openssl s_server / s_client on loopback,
// with certificates made for each run by make_certs.sh.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/sslapi/sslapi.h"
#include "platform/orva_root.h"
#include "tests/unit/sslapi/peer.h"

namespace {

// Reads the monotonic clock, so a change of the system time during a test cannot distort a
// measured interval. The result is in whole milliseconds: 5 s and 250000000 ns give 5250.
long mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Makes the certificates once for a whole suite, since the script is too slow a step to repeat for
// each test. GoogleTest runs the static set-up again for TlsClient and TlsServer, which derive
// from this class; suites run one after another, so the single dir_ serves them in turn.
class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        ASSERT_FALSE(dir_->path.empty());
        // The log is read back only if the script returns non-zero, because GoogleTest evaluates
        // the streamed message on failure alone.
        ASSERT_EQ(run({"/bin/sh", std::string(SSLAPI_TEST_DIR) + "/make_certs.sh", dir_->path}, *dir_ / "certs.log"),
                  0)
            << read_file(*dir_ / "certs.log");
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    // Dereferences dir_, so it may be used only between suite set-up and tear-down. It returns a
    // temporary: a c_str() taken from it lasts until the end of the full expression, long enough
    // for one call.
    static std::string f(const std::string &name) { return *dir_ / name; }

    // Reads from the session until `want` has arrived or the peer stops.
    static std::string read_until(ztssl_client_ctx *ctx, const std::string &want)
    {
        std::string got;
        char buf[512];
        // Searches everything collected so far, not just the latest piece, so a match split over
        // two reads is still found. If the peer stops early, the partial text is returned and the
        // caller's own check fails on it.
        while (got.find(want) == std::string::npos) {
            int n = ztssl_read(ctx, buf, sizeof buf);
            if (n <= 0)
                break;
            // The length is passed explicitly because ztssl_read gives a byte count and buf holds
            // no terminator.
            got.append(buf, (size_t)n);
        }
        return got;
    }

    static TempDir *dir_;
};

// Null by static initialisation until the first SetUpTestSuite.
TempDir *TlsTest::dir_;

// ---------------------------------------------------------------------------
// Client against s_server.

struct ClientCase {
    // Becomes the last part of the test's name, so it must be unique in the table and contain only
    // characters GoogleTest accepts there.
    const char *name;
    const char *cert;      // server certificate and key (<cert>.crt, <cert>.key)
    const char *ca;        // CA file or folder, "" for none
    // Passed on unchanged as the last two arguments of ztssl_client_init. One tolerate value
    // covers both dates that have passed and dates still to come.
    int verify, tolerate;
    // Only the name the certificate is checked against; the connection goes to loopback whatever
    // stands here.
    const char *host;
    bool ok;
    // Tested with a bitwise AND, so other flags may be set beside it. Rows with ok true leave it 0
    // and it is not read.
    uint32_t flag;         // verify flag of a refusal
};

// The last two rows show that tolerance is limited to dates: an expired certificate with tolerate
// 1 passes under the right CA and name, yet is refused as soon as either of these is wrong.
const ClientCase kClientCases[] = {
    {"Verified", "server", "ca.crt", 1, 0, "localhost", true, 0},
    {"CaFolder", "server", "cadir", 1, 0, "localhost", true, 0},
    {"WrongCa", "server", "other-ca.crt", 1, 0, "localhost", false, MBEDTLS_X509_BADCERT_NOT_TRUSTED},
    {"WrongName", "server", "ca.crt", 1, 0, "camera.example", false, MBEDTLS_X509_BADCERT_CN_MISMATCH},
    {"NoVerifyNoCa", "server", "", 0, 0, "camera.example", true, 0},
    {"ExpiredRefused", "expired", "ca.crt", 1, 0, "localhost", false, MBEDTLS_X509_BADCERT_EXPIRED},
    {"ExpiredTolerated", "expired", "ca.crt", 1, 1, "localhost", true, 0},
    {"FutureRefused", "future", "ca.crt", 1, 0, "localhost", false, MBEDTLS_X509_BADCERT_FUTURE},
    {"FutureTolerated", "future", "ca.crt", 1, 1, "localhost", true, 0},
    {"ToleratedButWrongName", "expired", "ca.crt", 1, 1, "camera.example", false, MBEDTLS_X509_BADCERT_CN_MISMATCH},
    {"ToleratedButWrongCa", "expired", "other-ca.crt", 1, 1, "localhost", false, MBEDTLS_X509_BADCERT_NOT_TRUSTED},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its reports
// instead of the raw bytes of the struct.
void PrintTo(const ClientCase &c, std::ostream *os) { *os << c.name; }

class TlsClient : public TlsTest, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(TlsClient, CertificatePolicy)
{
    const ClientCase &c = GetParam();
    // With -rev, s_server sends each received line back reversed, so a correct answer proves that
    // data passed in both directions.
    SServer srv({"-cert", f(std::string(c.cert) + ".crt"), "-key", f(std::string(c.cert) + ".key"), "-rev"});
    ASSERT_GT(srv.port, 0) << srv.child.seen;

    // An empty ca turns into a null pointer, meaning no CA at all. The temporary string from f()
    // lives until the call has returned.
    ztssl_client_ctx *ctx = ztssl_client_init(c.ca[0] ? f(c.ca).c_str() : nullptr, c.verify, c.tolerate);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ztssl_set_hostname(ctx, c.host), 0);
    int fd = connect_loopback(srv.port);
    ASSERT_GE(fd, 0);
    mbedtls_ssl_context *ssl = ztssl_client_setup(ctx, fd);
    // The session returned is the one embedded in the context, not a separate object. It must not
    // be freed by itself or used after ztssl_client_free.
    ASSERT_EQ(ssl, &ctx->ssl);
    EXPECT_EQ(ztssl_get_fd(ctx), fd);

    // The answer is 1 for a finished handshake and 0 for a failed one, unlike
    // ztssl_timed_handshake, which gives 0 for success and an error code otherwise.
    int done = ztssl_connectSSL(ssl);
    if (c.ok) {
        ASSERT_EQ(done, 1);
        // The newline has to be sent, since the server reverses line by line; the search below
        // leaves it out.
        ASSERT_EQ(ztssl_write_all(ssl, "hello\n", 6, 10), 6);
        std::string got = read_until(ctx, "olleh");
        EXPECT_NE(got.find("olleh"), std::string::npos) << got;
    } else {
        EXPECT_EQ(done, 0);
        // Has to be read before the context is freed, because the verify result is kept in the
        // session inside it.
        uint32_t flags = mbedtls_ssl_get_verify_result(ssl);
        EXPECT_TRUE(flags & c.flag) << std::hex << flags;
        // The tolerated time flags are never the reason of a refusal.
        if (c.tolerate) {
            EXPECT_FALSE(flags & (MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE)) << std::hex << flags;
        }
    }
    EXPECT_EQ(ztssl_client_free(ctx), 0);
    // The server's exit status counts only where the handshake was to succeed; after a refusal it
    // is left unchecked.
    if (c.ok) {
        EXPECT_EQ(srv.child.finish(), 0) << srv.child.seen;
    }
}

// The generator yields names such as Ztssl/TlsClient.CertificatePolicy/WrongCa, so a single row
// can be chosen with a filter.
INSTANTIATE_TEST_SUITE_P(Ztssl, TlsClient, ::testing::ValuesIn(kClientCases),
                         [](const ::testing::TestParamInfo<ClientCase> &i) { return std::string(i.param.name); });

// Takes the wrong-CA situation through ztssl_timed_handshake, where the caller receives the
// library's error code itself instead of the plain 0 of ztssl_connectSSL.
TEST_F(TlsTest, ZtsslVerifyErrorIsReportedByTheHandshake)
{
    SServer srv({"-cert", f("server.crt"), "-key", f("server.key")});
    ASSERT_GT(srv.port, 0);
    ztssl_client_ctx *ctx = ztssl_client_init(f("other-ca.crt").c_str(), 1, 0);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ztssl_set_hostname(ctx, "localhost"), 0);
    int fd = connect_loopback(srv.port);
    ASSERT_NE(ztssl_client_setup(ctx, fd), nullptr);
    uint64_t ms = 0;
    int ret = ztssl_timed_handshake(ctx, &ms);
    EXPECT_EQ(ret, MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
    // ztssl_get_err must hand this code back unaltered.
    EXPECT_EQ(ztssl_get_err(ctx, ret), ret);
    // The counter began at 0, so it holds the time of this handshake alone.
    EXPECT_LT(ms, 10000u);
    ztssl_client_free(ctx);
}

// Here the context opens its own socket. Port and host must be stored first, then
// ztssl_net_connect dials, and its descriptor is fetched and given to ztssl_client_setup before
// the handshake.
TEST_F(TlsTest, ZtsslNetConnectAndContextReadWrite)
{
    SServer srv({"-cert", f("server.crt"), "-key", f("server.key"), "-rev"});
    ASSERT_GT(srv.port, 0);
    // Verification is off, so the certificate need not match the address used as host name below.
    ztssl_client_ctx *ctx = ztssl_client_init(nullptr, 0, 0);
    ASSERT_NE(ctx, nullptr);
    snprintf(ctx->port, sizeof ctx->port, "%d", srv.port);
    ASSERT_EQ(ztssl_set_hostname(ctx, "127.0.0.1"), 0);
    ASSERT_EQ(ztssl_net_connect(ctx), 0);
    int fd = ztssl_get_fd(ctx);
    ASSERT_GE(fd, 0);
    ASSERT_NE(ztssl_client_setup(ctx, fd), nullptr);
    // Starts above zero to tell adding from overwriting: a handshake of 3 ms should leave 8, while
    // a counter that was overwritten would hold 3 and fail the check.
    uint64_t ms = 5;
    ASSERT_EQ(ztssl_timed_handshake(ctx, &ms), 0);
    EXPECT_GE(ms, 5u) << "the duration is added to the counter";
    ASSERT_EQ(ztssl_write(ctx, "abc\n", 4), 4);
    EXPECT_NE(read_until(ctx, "cba").find("cba"), std::string::npos);
    // The second round uses the calls that take the session instead of the context; both act on
    // the same connection.
    ASSERT_EQ(ztssl_write_data(&ctx->ssl, "xyz\n", 4), 4);
    char buf[64];
    std::string got;
    // Searches instead of comparing, as the line end of the first reply may still be waiting in
    // front. Unlike read_until, it fails the test at once when a read gives nothing.
    while (got.find("zyx") == std::string::npos) {
        int n = ztssl_read_retry(&ctx->ssl, buf, sizeof buf, 30);
        ASSERT_GT(n, 0);
        got.append(buf, (size_t)n);
    }
    EXPECT_EQ(ztssl_client_free(ctx), 0);
}

TEST_F(TlsTest, ZtsslNetConnectRefusedPort)
{
    int port = 0;
    // Listening and closing again yields a port number on which a connection attempt is refused.
    int lfd = listen_loopback(&port);
    ASSERT_GE(lfd, 0);
    close(lfd);   // nothing listens there any more
    ztssl_client_ctx *ctx = ztssl_client_init(nullptr, 0, 0);
    ASSERT_NE(ctx, nullptr);
    snprintf(ctx->port, sizeof ctx->port, "%d", port);
    ztssl_set_hostname(ctx, "127.0.0.1");
    EXPECT_EQ(ztssl_net_connect(ctx), -1);
    // A context whose connection attempt failed must still be freed, and that counts as success.
    EXPECT_EQ(ztssl_client_free(ctx), 0);
}

TEST_F(TlsTest, ZtsslClientInitRefusesBadCaPaths)
{
    EXPECT_EQ(ztssl_client_init(f("missing.crt").c_str(), 1, 0), nullptr);
    EXPECT_EQ(ztssl_client_init("/dev/null", 1, 0), nullptr) << "neither a file nor a folder";
    EXPECT_EQ(ztssl_client_init(f("broken-bundle.pem").c_str(), 1, 0), nullptr)
        << "a bundle with a certificate that does not parse";
    // The same call with a good file, to show that the refusals come from the paths. The single
    // tolerate argument must set both flags.
    ztssl_client_ctx *ok = ztssl_client_init(f("ca.crt").c_str(), 1, 1);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->expired_ok, 1u);
    EXPECT_EQ(ok->future_ok, 1u);
    EXPECT_EQ(ztssl_client_free(ok), 0);
}

TEST_F(TlsTest, ZtsslHostnameLimitAndNullArguments)
{
    ztssl_client_ctx *ctx = ztssl_client_init(nullptr, 0, 0);
    ASSERT_NE(ctx, nullptr);
    // 127 characters is the longest name accepted and 128 the shortest refused. The two names use
    // different letters, so the first character tells which one is stored.
    EXPECT_EQ(ztssl_set_hostname(ctx, std::string(127, 'a').c_str()), 0);
    EXPECT_EQ(strlen(ctx->host), 127u);
    EXPECT_EQ(ztssl_set_hostname(ctx, std::string(128, 'b').c_str()), -0x7100);
    EXPECT_EQ(ctx->host[0], 'a') << "a refused name leaves the old one";
    EXPECT_EQ(ztssl_client_free(ctx), 0);

    // Null contexts are answered with -1 instead of being dereferenced. The exceptions come last:
    // the two error functions return the code they were given, and the hooks return 0.
    EXPECT_EQ(ztssl_get_fd(nullptr), -1);
    EXPECT_EQ(ztssl_client_free(nullptr), -1);
    EXPECT_EQ(ztssl_server_free(nullptr), -1);
    EXPECT_EQ(ztssl_ssl_close(nullptr), -1);
    EXPECT_EQ(ztssl_connectSSL(nullptr), -1);
    EXPECT_EQ(ztssl_server_set_bio(nullptr, 3), -1);
    EXPECT_EQ(ztssl_server_handshake(nullptr), -1);
    EXPECT_EQ(ztssl_timed_handshake(nullptr, nullptr), -1);
    EXPECT_EQ(ztssl_read_retry(nullptr, nullptr, 1, 1), -1);
    EXPECT_EQ(ztssl_write_data(nullptr, "x", 1), -1);
    EXPECT_EQ(ztssl_write_all(nullptr, "x", 1, 1), -1);
    EXPECT_EQ(ztssl_get_err(nullptr, MBEDTLS_ERR_SSL_WANT_READ), MBEDTLS_ERR_SSL_WANT_READ);
    EXPECT_EQ(ztssl_error_passthrough(nullptr, -5), -5);
    EXPECT_EQ(ztssl_pre_connect_hook(), 0);
    EXPECT_EQ(ztssl_check_domain_hook(nullptr, "x"), 0);
}

// The Frustration-Free Setup CA makes the client present the device
// certificate; s_server insists on a client certificate from our CA.
TEST_F(TlsTest, ZtsslFfsCaPresentsDeviceCertificate)
{
    std::string root = f("root");
    // copy_file does not create parent folders, so they have to exist first.
    std::filesystem::create_directories(root + "/etc/data/dss_certificates");
    // The content is the ordinary ca.crt, which other tests load without any device files, so the
    // path decides that a device certificate is required.
    std::filesystem::copy_file(f("ca.crt"), root + ZTSSL_FFS_CA_PATH);
    orva_set_root(root.c_str());
    // Must follow orva_set_root, since the mapped path depends on the root in force.
    std::string ca = orva_path(ZTSSL_FFS_CA_PATH);

    // Without the device files the context is refused.
    EXPECT_EQ(ztssl_client_init(ca.c_str(), 1, 0), nullptr);

    // Once these files are in place, the call that was refused above has to succeed with the same
    // arguments.
    std::filesystem::create_directories(root + "/tmp/data/device_certificate");
    std::filesystem::copy_file(f("device.crt"), root + ZTSSL_FFS_DEVICE_CERT);
    std::filesystem::copy_file(f("device.key"), root + ZTSSL_FFS_DEVICE_KEY);

    // Capital -Verify demands a certificate from the client, and -verify_return_error turns a
    // failed check into a failed handshake. A client that presented nothing could not get through.
    SServer srv({"-cert", f("server.crt"), "-key", f("server.key"), "-Verify", "1", "-CAfile", f("ca.crt"),
                 "-verify_return_error", "-rev"});
    ASSERT_GT(srv.port, 0);
    ztssl_client_ctx *ctx = ztssl_client_init(ca.c_str(), 1, 0);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ztssl_set_hostname(ctx, "localhost"), 0);
    int fd = connect_loopback(srv.port);
    mbedtls_ssl_context *ssl = ztssl_client_setup(ctx, fd);
    ASSERT_NE(ssl, nullptr);
    ASSERT_EQ(ztssl_connectSSL(ssl), 1);
    ASSERT_EQ(ztssl_write_all(ssl, "dev\n", 4, 10), 4);
    EXPECT_NE(read_until(ctx, "ved").find("ved"), std::string::npos);
    ztssl_client_free(ctx);
    srv.child.finish();
    // The finished handshake shows that some certificate was accepted; this text in the server's
    // output shows whose it was.
    EXPECT_NE(srv.child.seen.find("Orva Device"), std::string::npos) << srv.child.seen;
    // The root applies to the whole process, so it is taken back before the next test.
    orva_set_root(nullptr);
}

// ---------------------------------------------------------------------------
// Server contexts against s_client.

class TlsServer : public TlsTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(TlsServer, AnswersSClient)
{
    std::string cert = GetParam();
    int port = 0;
    int lfd = listen_loopback(&port);
    ASSERT_GE(lfd, 0);
    // The client checks both chain and host name and gives up on an error, so its exit status of 0
    // further down also vouches for the certificate served. -quiet implies -ign_eof, which keeps
    // it waiting for the answer after its input has ended.
    Child cli({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile", f("ca.crt"),
               "-verify_return_error", "-verify_hostname", "localhost", "-servername", "localhost", "-quiet"});
    ASSERT_GT(cli.pid, 0);
    // The request is written before any handshake; it waits in the pipe until the client is ready
    // to send it.
    ASSERT_EQ(write(cli.in, "GET /hello\n", 11), 11);
    cli.close_stdin();

    int fd = accept_timeout(lfd);
    // One connection is all the test needs. Closing the listener does not affect the accepted
    // socket.
    close(lfd);
    ASSERT_GE(fd, 0);
    ztssl_client_ctx *ctx = ztssl_server_init(f(cert + ".crt").c_str(), f(cert + ".key").c_str());
    ASSERT_NE(ctx, nullptr);
    // From here the descriptor belongs to the context, and ztssl_server_free closes it.
    ASSERT_EQ(ztssl_server_set_bio(ctx, fd), 0);
    int ret;
    // Only want-read is a reason to try again; any other code, success included, ends the loop.
    do {
        ret = ztssl_server_handshake(ctx);
    } while (ret == MBEDTLS_ERR_SSL_WANT_READ);
    ASSERT_EQ(ret, 0) << cli.seen;
    std::string got = read_until(ctx, "\n");
    EXPECT_EQ(got, "GET /hello\n");
    const char answer[] = "HTTP/1.0 200 OK\r\n\r\nfrom the camera\n";
    // The terminating zero of the array is not part of the answer, hence the 1 taken off.
    ASSERT_EQ(ztssl_write(ctx, answer, sizeof answer - 1), (int)sizeof answer - 1);
    // Comes before finish(), because the client ends when the server closes the connection.
    EXPECT_EQ(ztssl_server_free(ctx), 0);
    EXPECT_EQ(cli.finish(), 0) << cli.seen;
    EXPECT_NE(cli.seen.find("from the camera"), std::string::npos) << cli.seen;
}

INSTANTIATE_TEST_SUITE_P(Ztssl, TlsServer, ::testing::Values("server", "rsa-server"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             // Test names may not contain a hyphen, so "rsa-server" cannot be used
                             // as it is.
                             return std::string(i.param) == "server" ? std::string("EcKey") : std::string("RsaKey");
                         });

TEST_F(TlsTest, ZtsslServerHandshakeOnIdleNonBlockingSocketWantsRead)
{
    int port = 0;
    int lfd = listen_loopback(&port);
    ASSERT_GE(lfd, 0);
    // The connection completes in the listen queue, so this returns although nothing has been
    // accepted yet.
    int cfd = connect_loopback(port);   // a client that never speaks
    ASSERT_GE(cfd, 0);
    int fd = accept_timeout(lfd);
    ASSERT_GE(fd, 0);
    // Adds the flag to those already set instead of replacing them.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    ztssl_client_ctx *ctx = ztssl_server_init(f("server.crt").c_str(), f("server.key").c_str());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ztssl_server_set_bio(ctx, fd), 0);
    long t0 = mono_ms();
    // With no data from the client, a single call has to come back with want-read at once. Waiting
    // inside the call would break the 100 ms limit below.
    EXPECT_EQ(ztssl_server_handshake(ctx), MBEDTLS_ERR_SSL_WANT_READ);
    EXPECT_LT(mono_ms() - t0, 100);
    EXPECT_EQ(ztssl_server_free(ctx), 0);
    // The accepted socket was closed with the context.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // fd is not closed here: it went with the context, and its number might belong to another file
    // by now.
    close(cfd);
    close(lfd);
}

TEST_F(TlsTest, ZtsslServerInitRefusesMissingOrWrongFiles)
{
    EXPECT_EQ(ztssl_server_init(nullptr, f("server.key").c_str()), nullptr);
    EXPECT_EQ(ztssl_server_init(f("server.crt").c_str(), nullptr), nullptr);
    EXPECT_EQ(ztssl_server_init(f("missing.crt").c_str(), f("server.key").c_str()), nullptr);
    EXPECT_EQ(ztssl_server_init(f("server.crt").c_str(), f("missing.key").c_str()), nullptr);
    // The file exists and can be read, so this refusal has to come from its content.
    EXPECT_EQ(ztssl_server_init(f("server.crt").c_str(), f("server.crt").c_str()), nullptr) << "not a key";
}

// ---------------------------------------------------------------------------
// Pre-shared-key server against s_client -psk.

struct PskRun {
    int handshake;
    std::string received;
    int client_exit;
    std::string client_out;
};

// Runs one complete exchange. The server's key is fixed and only the client's varies, so the
// argument alone decides whether the handshake succeeds.
PskRun run_psk(const std::string &client_key_hex)
{
    // An early return leaves handshake 0 and received empty. Both tests fail on that: one expects
    // "ping", the other a non-zero handshake.
    PskRun r{};
    int port = 0;
    int lfd = listen_loopback(&port);
    if (lfd < 0)
        return r;
    // The version is pinned because this cipher suite belongs to TLS 1.2. s_client takes the key
    // as hexadecimal digits, whereas the server record below holds it as text.
    Child cli({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_2", "-psk",
               client_key_hex, "-psk_identity", "orva-tool", "-cipher", "PSK-AES128-GCM-SHA256", "-quiet"});
    if (write(cli.in, "ping\n", 5) != 5)
        return r;
    cli.close_stdin();
    int fd = accept_timeout(lfd);
    close(lfd);
    if (fd < 0)
        return r;

    ztssl_psk_record psk = {};
    // Has to equal the -psk_identity given to the client.
    snprintf(psk.identity, sizeof psk.identity, "orva-tool");
    snprintf(psk.key, sizeof psk.key, "factory-secret-1");
    ztssl_cipher_record ciphers = {};
    ciphers.suites[0] = MBEDTLS_TLS_PSK_WITH_AES_128_GCM_SHA256;
    ciphers.curves[0] = MBEDTLS_ECP_DP_SECP256R1;
    ztssl_client_ctx *ctx = ztssl_psk_server_init(&psk, fd, &ciphers);
    if (!ctx) {
        // Without a context nothing else would close the accepted socket.
        close(fd);
        return r;
    }
    do {
        r.handshake = ztssl_server_handshake(ctx);
    } while (r.handshake == MBEDTLS_ERR_SSL_WANT_READ);
    // After a failed handshake nothing is read, so received stays empty, which the wrong-key test
    // relies on.
    if (r.handshake == 0) {
        char buf[64];
        while (r.received.find('\n') == std::string::npos) {
            int n = ztssl_read(ctx, buf, sizeof buf);
            if (n <= 0)
                break;
            r.received.append(buf, (size_t)n);
        }
        ztssl_write(ctx, "pong\n", 5);
    }
    ztssl_server_free(ctx);
    r.client_exit = cli.finish();
    r.client_out = cli.seen;
    return r;
}

TEST_F(TlsTest, ZtsslPskServerAnswersSClient)
{
    // The 16 characters become 32 hexadecimal digits, the same bytes the server holds.
    PskRun r = run_psk(hex((const unsigned char *)"factory-secret-1", 16));
    ASSERT_EQ(r.handshake, 0) << r.client_out;
    EXPECT_EQ(r.received, "ping\n");
    EXPECT_EQ(r.client_exit, 0) << r.client_out;
    EXPECT_NE(r.client_out.find("pong"), std::string::npos) << r.client_out;
}

TEST_F(TlsTest, ZtsslPskServerRefusesWrongKey)
{
    // Differs from the server's key in the last character only. Length and identity are unchanged,
    // so the key's value must be what causes the refusal.
    PskRun r = run_psk(hex((const unsigned char *)"factory-secret-2", 16));
    EXPECT_NE(r.handshake, 0);
    EXPECT_NE(r.handshake, MBEDTLS_ERR_SSL_WANT_READ);
    EXPECT_EQ(r.received, "");
    EXPECT_NE(r.client_exit, 0) << r.client_out;
}

} // namespace
