// Managed outgoing connections against real peers on loopback: openssl
// s_server for TLS, sockets of the test itself for plain TCP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/conn/tcp_connection.h"
#include "platform/dns_query.h"
#include "platform/inet.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"
#include "tests/unit/conn/conn_fixture.h"

namespace {

// Stop condition for run_until. Either callback ends the wait, so a test that expected success
// sees the failure at once instead of sitting out its time-out, and then tells the two apart by
// the counts.
bool connected_or_failed(const Recorder &r) { return r.connected > 0 || r.failed > 0; }

// ---------------------------------------------------------------------------
// TLS against s_server: which certificates are accepted.

struct TlsCase {
    const char *name;
    const char *cert;   // server certificate and key (<cert>.crt, <cert>.key)
    const char *ca;     // CA path of the connection (inside the root)
    // When set, ztssl_conn_tolerate_cert_time is called before the start.
    bool tolerate;
    const char *host;
    bool ok;
    // Compared only in rows with ok false; the 0 in the others is not looked at.
    int error;          // error type of a refusal
};

// A refused certificate is reported as such at the handshake step that
// judged it, not as the broken connection that follows our alert.
const TlsCase kTlsCases[] = {
    {"VerifiedByCaFile", "server", "/www/cert/ca.crt", false, "localhost", true, 0},
    {"VerifiedByCaFolder", "server", "/www/cert/cadir", false, "localhost", true, 0},
    {"WrongCa", "server", "/www/cert/other-ca.crt", false, "localhost", false, TCP_CONN_ERR_SSL_CERT},
    {"NameMismatch", "server", "/www/cert/ca.crt", false, "127.0.0.1", false, TCP_CONN_ERR_SSL_CERT},
    {"SelfSignedUnchecked", "self", SSL_CERT_NO_CHECK_SERVER, false, "127.0.0.1", true, 0},
    {"SelfSignedChecked", "self", "/www/cert/ca.crt", false, "localhost", false, TCP_CONN_ERR_SSL_CERT},
    {"ExpiredRefused", "expired", "/www/cert/ca.crt", false, "localhost", false, TCP_CONN_ERR_SSL_CERT},
    {"ExpiredTolerated", "expired", "/www/cert/ca.crt", true, "localhost", true, 0},
};

// googletest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would be shown as raw bytes.
void PrintTo(const TlsCase &c, std::ostream *os) { *os << c.name; }

// ConnTest is already a ::testing::Test, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class ConnTls : public ConnTest, public ::testing::WithParamInterface<TlsCase> {
protected:
    void SetUp() override
    {
        // The base goes first, because the installs below copy into the root it sets up.
        ConnTest::SetUp();
        install("ca.crt", "/www/cert/ca.crt");
        install("cadir", "/www/cert/cadir");
        install("other-ca.crt", "/www/cert/other-ca.crt");
    }
};

// Runs once for every row of kTlsCases, each time with its own s_server and connection. Accepted
// rows must end with a live session, refused rows with exactly one on_failed and the TLS parts
// already released.
TEST_P(ConnTls, CertificatePolicy)
{
    const TlsCase &t = GetParam();
    SServer srv({"-cert", cert(std::string(t.cert) + ".crt"), "-key", cert(std::string(t.cert) + ".key")});
    ASSERT_GT(srv.port, 0) << srv.child.seen;

    Recorder rec;
    // With the default CLOSE the callback itself would close the connection. KEEP leaves it alone,
    // so the checks on tls_ctx, session and socket below show what the failure path released.
    rec.on_fail = Recorder::KEEP;
    tcp_connection *c = make(t.host, srv.port, 1, t.ca, &rec);
    ASSERT_NE(c, nullptr);
    // Done before the start, so that the setting is in place when the handshake judges the dates.
    if (t.tolerate) {
        ASSERT_EQ(ztssl_conn_tolerate_cert_time(c), 0);
    }
    ASSERT_EQ(tcp_connection_start(c), 0);
    // Well inside the 15 s handshake time-out: a refusal must not wait for it.
    ASSERT_TRUE(run_until([&] { return connected_or_failed(rec); }, 5000));
    if (t.ok) {
        EXPECT_EQ(rec.connected, 1);
        EXPECT_EQ(rec.failed, 0) << rec.error;
        EXPECT_EQ(c->state, TCP_CONN_SSL_CONNECTED);
        EXPECT_NE(c->session, nullptr);
    } else {
        run_for(300);   // nothing more may follow
        EXPECT_EQ(rec.connected, 0);
        EXPECT_EQ(rec.failed, 1);
        EXPECT_EQ(rec.error, t.error);
        // Recorded inside on_failed, so this shows that the state is set before the callback runs,
        // not after it.
        EXPECT_EQ(rec.state_at_fail, TCP_CONN_FAILED);
        // The TLS client went with its socket.
        EXPECT_EQ(c->tls_ctx, nullptr);
        EXPECT_EQ(c->session, nullptr);
        EXPECT_EQ(c->socket, -1);
    }
    // Needed on both paths: on_failed kept the connection, so the test still owns it.
    ztssl_conn_free(c);
}

// The row's name becomes the end of the test name, as in Conn/ConnTls.CertificatePolicy/WrongCa. A
// new row therefore needs a unique name of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Conn, ConnTls, ::testing::ValuesIn(kTlsCases),
                         [](const ::testing::TestParamInfo<TlsCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Certificate dates by the camera's clock, which time sync sets apart from
// the host's: here ten years ahead of it.

// 14-digit UTC time as openssl ca takes it.
std::string asn1_time(time_t t)
{
    struct tm tm;
    // UTC, because the text ends in Z. Local time would shift the validity by the host's time
    // zone.
    gmtime_r(&t, &tm);
    char buf[32];
    // Time 0 gives 19700101000000Z: 14 digits and the Z, 16 bytes with the terminator, well within
    // the buffer.
    strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
    return buf;
}

// Made by this test: a CA valid for a century, and leaves for "localhost"
// with the validity dates given.
struct DatedCerts {
    TempDir dir;
    // Uses dir, so it has to stay declared after it: members are initialised in the order of their
    // declaration.
    std::string log = dir / "certs.log";
    // Whether the CA was made. leaf() gives up at once when it was not, and the test then prints
    // the log.
    bool ok = true;

    DatedCerts()
    {
        // -x509 makes the CA sign itself. Its 36500 days cover a camera clock set 3650 days ahead,
        // so in these tests only the leaf's dates can be out of range.
        ok = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", dir / "ca.key", "-out", dir / "ca.crt", "-days", "36500", "-subj", "/CN=Orva Clock CA",
                  "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                 log) == 0;
        // `openssl ca` keeps a small database: an index of issued certificates, empty at first,
        // and a file with the next serial number in hex. It does not run without them.
        std::filesystem::create_directories(dir / "db");
        write_file(dir / "db/index.txt", "");
        write_file(dir / "db/serial", "2000\n");
        // Both leaves have the subject /CN=localhost, and unique_subject = no is what lets the
        // second be issued while the first is still in the index. Extensions of the request are
        // not copied, so the name that clients check comes from subjectAltName in [leaf].
        write_file(dir / "ca.cnf", "[ca]\ndefault_ca = c\n[c]\ndir = " + dir.path +
                                       "/db\ndatabase = $dir/index.txt\nserial = $dir/serial\nnew_certs_dir = $dir\n"
                                       "certificate = " + (dir / "ca.crt") + "\nprivate_key = " + (dir / "ca.key") +
                                       "\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                                       "copy_extensions = none\nx509_extensions = leaf\n[any]\ncommonName = supplied\n"
                                       "[leaf]\nbasicConstraints = CA:FALSE\nsubjectAltName = DNS:localhost\n");
    }
    // Makes <name>.key and a request <name>.csr, then has the CA sign it into <name>.crt. `openssl
    // ca` takes both dates outright, so a certificate may start in the future. The chain stops at
    // the first step that fails; its output is in the log.
    bool leaf(const std::string &name, time_t from, time_t to)
    {
        return ok &&
               run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", dir / (name + ".key"), "-out", dir / (name + ".csr"), "-subj", "/CN=localhost"},
                   log) == 0 &&
               run({"openssl", "ca", "-batch", "-config", dir / "ca.cnf", "-notext", "-startdate", asn1_time(from),
                    "-enddate", asn1_time(to), "-in", dir / (name + ".csr"), "-out", dir / (name + ".crt")},
                   log) == 0;
    }
};

// The camera's clock goes back to the host's however the test ends.
struct CameraClock {
    explicit CameraClock(time_t t)
    {
        orva_time_reload();
        orva_set_time(t);
    }
    // As a local of the test body this is destroyed before the fixture's TearDown, also when an
    // ASSERT returns early, so orva_path still refers to the root of this test.
    ~CameraClock()
    {
        // The file is removed before the reload, so that the reload no longer finds it.
        unlink(orva_path("/tmp/.orva_clock").c_str());
        orva_time_reload();
    }
};

// Two leaves of one CA are served in turn while the camera's clock runs ahead. One is valid only
// by that clock, the other only by the host's, so whichever clock is used for the judgement shows
// in the result.
TEST_F(ConnTest, CertificateDatesAreJudgedByTheCameraClock)
{
    const time_t day = 24 * 3600;
    const time_t host_now = time(nullptr);
    // Counted from the host's day 0, the camera is at day 3650. The leaf "camera-now" is valid
    // from day 3649 to 3651, "host-now" from day -1 to 365, so the second expired 3285 days ago in
    // camera time.
    const time_t camera_now = host_now + 3650 * day;
    DatedCerts certs;
    // Valid only around the camera's "now" (not yet valid by the host's clock).
    ASSERT_TRUE(certs.leaf("camera-now", camera_now - day, camera_now + day)) << read_file(certs.log);
    // Valid now by the host's clock, long expired by the camera's.
    ASSERT_TRUE(certs.leaf("host-now", host_now - day, host_now + 365 * day)) << read_file(certs.log);
    // The connection looks for its CA path inside the root, so the new CA is copied there.
    write_root("/www/cert/clock-ca.crt", read_file(certs.dir / "ca.crt"));

    CameraClock clock(camera_now);
    // Makes sure that the shift took hold. Without it the cases below would be judged by the wrong
    // time and fail for an unclear reason.
    ASSERT_GE(orva_time(nullptr), camera_now);

    // The last two rows use the same certificate and differ only in tolerate. That the third
    // connects shows that the dates alone caused the refusal in the second.
    struct Case {
        const char *name;
        const char *cert;
        bool tolerate;
        bool ok;
    } cases[] = {
        {"valid in camera time", "camera-now", false, true},
        {"expired in camera time", "host-now", false, false},
        {"expired in camera time, dates tolerated", "host-now", true, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        SServer srv({"-cert", certs.dir / (std::string(k.cert) + ".crt"), "-key",
                     certs.dir / (std::string(k.cert) + ".key")});
        ASSERT_GT(srv.port, 0) << srv.child.seen;
        Recorder rec;
        // The record is still read after a failure, so on_failed must leave it alone.
        rec.on_fail = Recorder::KEEP;
        tcp_connection *c = make("localhost", srv.port, 1, "/www/cert/clock-ca.crt", &rec);
        ASSERT_NE(c, nullptr);
        if (k.tolerate) {
            ASSERT_EQ(ztssl_conn_tolerate_cert_time(c), 0);
        }
        ASSERT_EQ(tcp_connection_start(c), 0);
        ASSERT_TRUE(run_until([&] { return connected_or_failed(rec); }, 5000));
        if (k.ok) {
            EXPECT_EQ(rec.connected, 1) << rec.error;
            EXPECT_EQ(c->state, TCP_CONN_SSL_CONNECTED);
        } else {
            EXPECT_EQ(rec.connected, 0);
            EXPECT_EQ(rec.failed, 1);
            EXPECT_EQ(rec.error, TCP_CONN_ERR_SSL_CERT);
            EXPECT_EQ(c->session, nullptr);
        }
        ztssl_conn_free(c);
    }
}

// Follows one TLS connection from idle to connected, sends a line each way and then checks that
// the log names each state change on the way.
TEST_F(ConnTest, TlsConnectionCarriesDataBothWays)
{
    install("ca.crt", "/www/cert/ca.crt");
    SServer srv({"-cert", cert("server.crt"), "-key", cert("server.key")});
    ASSERT_GT(srv.port, 0) << srv.child.seen;

    Recorder rec;
    tcp_connection *c = make("localhost", srv.port, 1, "/www/cert/ca.crt", &rec);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, TCP_CONN_IDLE);
    ASSERT_EQ(tcp_connection_start(c), 0);
    // The start only begins the lookup and returns. Connecting and the handshake happen while the
    // loop runs, which is why this state can be checked here.
    EXPECT_EQ(c->state, TCP_CONN_DNS_QUERY);
    ASSERT_TRUE(run_until([&] { return connected_or_failed(rec); }));
    ASSERT_EQ(rec.connected, 1) << rec.error;
    EXPECT_EQ(c->state, TCP_CONN_SSL_CONNECTED);
    EXPECT_STREQ(c->addr_text, "127.0.0.1");
    // addr is kept in network byte order, hence the htonl.
    EXPECT_EQ(c->addr, htonl(INADDR_LOOPBACK));
    // Once usable the connection is looked at once a second.
    int64_t left = inet_get_timeout_remaining(c->check_timer);
    // The timer was armed shortly before this check. The lower bound leaves half a second for the
    // time passed since.
    EXPECT_GT(left, 500);
    EXPECT_LE(left, 1000);

    const std::string ping = "ping from the camera\n";
    EXPECT_EQ(ztssl_conn_send(c, ping.data(), (int)ping.size()), (int)ping.size());
    // s_server prints what it receives, so the line appearing in its output shows that it arrived
    // decrypted.
    EXPECT_TRUE(srv.child.wait_for("ping from the camera")) << srv.child.seen;

    const std::string hello = "hello camera\n";
    // s_server sends what it reads on its standard input to the client.
    ASSERT_EQ(write(srv.child.in, hello.data(), hello.size()), (ssize_t)hello.size());
    EXPECT_TRUE(run_until([&] { return rec.data.find("hello camera") != std::string::npos; })) << rec.data;
    EXPECT_GT(rec.readable, 0);
    EXPECT_EQ(rec.failed, 0);

    // find_log compares the whole text, so the newline at the end has to be given here; the other
    // lines are logged without one.
    EXPECT_NE(find_log("tcp_connection_start", "domain:localhost idle --> dns query.\n"), nullptr);
    EXPECT_NE(find_log("dns_query_success_handle", "DNS localhost --> 127.0.0.1"), nullptr);
    EXPECT_NE(find_log("tcp_connect_timeout_handle", "ip:127.0.0.1 tcp connecting --> tcp connected."), nullptr);
    EXPECT_NE(find_log("tcp_connect_timeout_handle", "ip:127.0.0.1 tcp connected --> ssl connecting."), nullptr);
    const std::string done = "ip:127.0.0.1 ssl connecting --> ssl connected.";
    // The last handshake step may be taken by the check timer or by arriving data, and the handler
    // that took it writes the line. Either is right.
    EXPECT_TRUE(find_log("tcp_connect_timeout_handle", done) || find_log("tcp_recv_handle", done));
    ztssl_conn_free(c);
}

// A failed TLS connection releases its client and with it the socket. Its
// watch must go too, or the next socket that gets the same number could not
// be watched, and closing the failed connection later would unwatch it.
TEST_F(ConnTest, FailedTlsConnectionLeavesNoWatchOnItsOldDescriptor)
{
    install("other-ca.crt", "/www/cert/other-ca.crt");
    SServer srv({"-cert", cert("server.crt"), "-key", cert("server.key")});
    ASSERT_GT(srv.port, 0) << srv.child.seen;
    int lport = 0;
    // Opened before `a` has a socket. Opened later, the listener could take the very number that
    // `a` gives up and that `b` is meant to get.
    int lfd = listen_loopback(&lport);
    ASSERT_GE(lfd, 0);

    Recorder ra;
    ra.on_fail = Recorder::KEEP;
    tcp_connection *a = make("localhost", srv.port, 1, "/www/cert/other-ca.crt", &ra);
    ASSERT_EQ(tcp_connection_start(a), 0);
    // The number has to be noted while the socket exists; after the failure the field is -1.
    ASSERT_TRUE(run_until([&] { return a->socket >= 0; }));
    int a_fd = a->socket;
    ASSERT_TRUE(run_until([&] { return ra.failed > 0; }, 5000));
    EXPECT_EQ(ra.error, TCP_CONN_ERR_SSL_CERT);
    EXPECT_EQ(a->socket, -1);
    EXPECT_EQ(a->socket_watch, -1);

    Recorder rb;
    tcp_connection *b = make("127.0.0.1", lport, 0, nullptr, &rb);
    ASSERT_EQ(tcp_connection_start(b), 0);
    ASSERT_TRUE(run_until([&] { return connected_or_failed(rb); }));
    ASSERT_EQ(rb.connected, 1) << rb.error;
    // The kernel hands out the lowest free descriptor number, so `b` gets the one `a` gave up. If
    // this fails, the rest of the test no longer proves anything about a reused number.
    EXPECT_EQ(b->socket, a_fd);   // the number came round again
    // Freed while `b` is using the number. Had `a` kept its old watch, this would remove the watch
    // of `b`, and the data sent below would not be reported.
    ztssl_conn_free(a);

    int afd = accept_timeout(lfd);
    ASSERT_GE(afd, 0);
    ASSERT_EQ(send(afd, "still watched", 13, 0), 13);
    EXPECT_TRUE(run_until([&] { return rb.data == "still watched"; })) << rb.data;
    ztssl_conn_free(b);
    close(afd);
    close(lfd);
}

// ---------------------------------------------------------------------------
// Plain TCP.

TEST_F(ConnTest, PlainConnectionCarriesDataBothWays)
{
    int port = 0;
    int lfd = listen_loopback(&port);
    ASSERT_GE(lfd, 0);
    Recorder rec;
    tcp_connection *c = make("127.0.0.1", port, 0, nullptr, &rec);
    ASSERT_EQ(tcp_connection_start(c), 0);
    ASSERT_TRUE(run_until([&] { return connected_or_failed(rec); }));
    ASSERT_EQ(rec.connected, 1) << rec.error;
    // Without TLS this is the final state; no session is set up and no handshake follows.
    EXPECT_EQ(c->state, TCP_CONN_TCP_CONNECTED);
    EXPECT_EQ(c->tls_ctx, nullptr);
    int64_t left = inet_get_timeout_remaining(c->check_timer);
    EXPECT_GT(left, 500);
    EXPECT_LE(left, 1000);
    int afd = accept_timeout(lfd);
    ASSERT_GE(afd, 0);

    ASSERT_EQ(send(afd, "abc", 3, 0), 3);
    EXPECT_TRUE(run_until([&] { return rec.data == "abc"; })) << rec.data;

    EXPECT_EQ(ztssl_conn_send(c, "xyz", 3), 3);
    // Zeroed and longer than the data, so the three received bytes can be compared as a C string.
    char buf[16] = {};
    EXPECT_EQ(recv(afd, buf, sizeof buf, 0), 3);
    EXPECT_STREQ(buf, "xyz");

    // The retrying receive, outside the loop: data that is there, then
    // nothing for all its tries.
    ASSERT_EQ(send(afd, "def", 3, 0), 3);
    memset(buf, 0, sizeof buf);
    // The loop is not running here, so on_readable cannot take the bytes first.
    EXPECT_EQ(ztssl_conn_recv(c, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "def");
    long t0 = mono_ms();
    EXPECT_EQ(ztssl_conn_recv(c, buf, sizeof buf), -1);
    // The call has to spend time on its tries. An immediate -1 would mean that it gave up after
    // the first one.
    EXPECT_GE(mono_ms() - t0, 25);

    ztssl_conn_free(c);
    // The server sees our side go.
    EXPECT_EQ(recv(afd, buf, sizeof buf, 0), 0);
    close(afd);
    close(lfd);
}

// The peer accepts but does not read, so the socket buffers fill up. A send then returns what
// fitted instead of going on until all is sent, and callers have to deal with the rest themselves.
TEST_F(ConnTest, PlainSendGivesTheFirstPositiveCountEvenWhenShort)
{
    int port = 0;
    int lfd = listen_loopback(&port);
    ASSERT_GE(lfd, 0);
    Recorder rec;
    tcp_connection *c = make("127.0.0.1", port, 0, nullptr, &rec);
    ASSERT_EQ(tcp_connection_start(c), 0);
    ASSERT_TRUE(run_until([&] { return connected_or_failed(rec); }));
    ASSERT_EQ(rec.connected, 1) << rec.error;
    int afd = accept_timeout(lfd);   // and never read
    ASSERT_GE(afd, 0);

    // 8 MiB, more than the socket buffers are expected to take in one go.
    std::vector<char> big(8 << 20, 'x');
    int n = ztssl_conn_send(c, big.data(), (int)big.size());
    EXPECT_GT(n, 0);
    EXPECT_LT(n, (int)big.size());
    // Once the buffers are full every try meets a full socket.
    int last = n;
    // Several sends may still get part of the data in while the kernel moves bytes on to the
    // receiving side. The limit of 64 keeps the test from running on if the socket does not fill
    // up.
    for (int i = 0; i < 64 && last > 0; i++) {
        last = ztssl_conn_send(c, big.data(), (int)big.size());
        EXPECT_LT(last, (int)big.size());
    }
    EXPECT_EQ(last, -1);
    ztssl_conn_free(c);
    close(afd);
    close(lfd);
}

TEST_F(ConnTest, PeerCloseIsReportedAfterTwoTicksInCloseWait)
{
    int port = 0;
    int lfd = listen_loopback(&port);
    ASSERT_GE(lfd, 0);
    Recorder rec;
    // No reader: the closed-socket check alone must notice.
    tcp_connection *c = make("127.0.0.1", port, 0, nullptr, &rec, false);
    ASSERT_EQ(tcp_connection_start(c), 0);
    ASSERT_TRUE(run_until([&] { return connected_or_failed(rec); }));
    ASSERT_EQ(rec.connected, 1) << rec.error;
    int afd = accept_timeout(lfd);
    ASSERT_GE(afd, 0);
    // Longer than the one-second check interval, so at least one check has found the connection
    // healthy.
    run_for(1100);   // a tick with the peer still there
    EXPECT_EQ(rec.failed, 0);
    EXPECT_EQ(sock_get_tcp_state(c->socket), TCP_ESTABLISHED);

    // The peer's FIN puts our socket into CLOSE_WAIT, which is the state the check looks for.
    close(afd);
    long t0 = mono_ms();
    ASSERT_TRUE(run_until([&] { return rec.failed > 0; }, 5000));
    EXPECT_EQ(rec.error, TCP_CONN_ERR_CLOSED);
    EXPECT_EQ(rec.tcp_state_at_fail, TCP_CLOSE_WAIT);
    // fail_ms was taken inside the callback, so the time run_until needs to return is not counted.
    long took = rec.fail_ms - t0;
    // The first check after the close comes within a second and the second one a second later, so
    // the report is due after 1 to 2 s. With checks at about 1000, 2000 and 3000 ms and the close
    // at 1100, it comes after some 1900 ms. The limits add room for a slow host.
    EXPECT_GE(took, 900);
    EXPECT_LE(took, 2600);
    EXPECT_NE(find_log_part("connect with server: 127.0.0.1 --> 127.0.0.1:" + std::to_string(port) +
                            " failed, connect status: 3, error_type: 1207."),
              nullptr);
    ztssl_conn_free(c);
    close(lfd);
}

// A refused connect, TLS or not; on_failed frees the connection, which must
// leave neither its timer nor its socket watch behind.
TEST_F(ConnTest, RefusedPortFailsAndFreeingInOnFailedLeavesNothingBehind)
{
    // A refusal comes before any handshake, so both rounds expect the same error.
    for (int tls : {0, 1}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        int port = 0;
        int bfd = bound_port(&port);
        ASSERT_GE(bfd, 0);
        Recorder rec;
        // After on_failed the pointer `c` is dangling. Everything checked below therefore comes
        // from what the recorder noted before the connection was freed.
        rec.on_fail = Recorder::FREE;
        tcp_connection *c = make("127.0.0.1", port, tls, SSL_CERT_NO_CHECK_SERVER, &rec);
        ASSERT_EQ(tcp_connection_start(c), 0);
        ASSERT_TRUE(run_until([&] { return rec.failed > 0; }, 5000));
        EXPECT_EQ(rec.connected, 0);
        EXPECT_EQ(rec.error, TCP_CONN_ERR_CLOSED);
        EXPECT_EQ(rec.state_at_fail, TCP_CONN_FAILED);
        EXPECT_EQ(rec.tcp_state_at_fail, TCP_CLOSE);
        // Shows that there was a timer when on_failed ran; otherwise the -1 expected next would
        // prove nothing.
        ASSERT_GT(rec.timer_at_fail, 0);
        EXPECT_EQ(inet_get_timeout_remaining(rec.timer_at_fail), -1);
        // Removing the watch has to fail, because freeing the connection already removed it.
        EXPECT_EQ(inet_del_socket(rec.fd_at_fail), -1);
        // One more turn of the loop finds nothing to run. A timer or watch left behind could call
        // back into the freed connection here.
        EXPECT_EQ(inet_run_once(200), 0);
        EXPECT_EQ(rec.failed, 1);
        EXPECT_NE(find_log_part("connect with server: 127.0.0.1 --> 127.0.0.1:" + std::to_string(port) +
                                " failed, connect status: 2, error_type: 1207."),
                  nullptr);
        close(bfd);
    }
}

TEST_F(ConnTest, DetachFreeHandsTheSocketOver)
{
    int port = 0;
    int lfd = listen_loopback(&port);
    ASSERT_GE(lfd, 0);
    Recorder rec;
    tcp_connection *c = make("127.0.0.1", port, 0, nullptr, &rec);
    ASSERT_EQ(tcp_connection_start(c), 0);
    ASSERT_TRUE(run_until([&] { return connected_or_failed(rec); }));
    ASSERT_EQ(rec.connected, 1) << rec.error;
    int afd = accept_timeout(lfd);
    ASSERT_GE(afd, 0);

    // Noted beforehand, as the record is gone after the detach.
    int fd = c->socket;
    ASSERT_EQ(ztssl_conn_detach_free(c), 0);
    // Still open and no longer watched: the new owner watches it itself.
    static int events;
    // The callback is a plain function pointer, so its lambda cannot capture and counts in a
    // static. That keeps its value if the test is repeated in one process, hence the reset.
    events = 0;
    // Succeeds only if the detach removed the old watch, since a descriptor that is still watched
    // cannot be added again.
    ASSERT_GT(inet_add_socket(fd, [](int, void *) { events++; }, nullptr, 0), 0);
    ASSERT_EQ(send(afd, "x", 1, 0), 1);
    EXPECT_TRUE(run_until([&] { return events > 0; }));
    char ch = 0;
    EXPECT_EQ(recv(fd, &ch, 1, 0), 1);
    EXPECT_EQ(ch, 'x');
    // The byte went to the new watch alone; the old connection's reader was not called.
    EXPECT_EQ(rec.readable, 0);
    // Unwatched before it is closed, so that no watch is left on a number the next socket may get.
    inet_del_socket(fd);
    close(fd);
    close(afd);
    close(lfd);
}

// ---------------------------------------------------------------------------
// Names.

TEST_F(ConnTest, UnresolvedNameReportsTheResolversError)
{
    struct Case {
        const char *host;
        int error;
    };
    for (const Case &t : {Case{"nowhere.test", DNS_ERR_NOT_FOUND}, Case{"", DNS_ERR_BAD_NAME}}) {
        SCOPED_TRACE(t.host);
        Recorder rec;
        rec.on_fail = Recorder::KEEP;
        tcp_connection *c = make(t.host, 443, 0, nullptr, &rec);
        ASSERT_NE(c, nullptr);
        // The start reports success even for the empty name. The failure comes through on_failed,
        // so callers have one place to handle it.
        ASSERT_EQ(tcp_connection_start(c), 0);
        ASSERT_TRUE(run_until([&] { return connected_or_failed(rec); }));
        EXPECT_EQ(rec.connected, 0);
        EXPECT_EQ(rec.failed, 1);
        EXPECT_EQ(rec.error, t.error);
        EXPECT_EQ(c->state, TCP_CONN_FAILED);
        EXPECT_EQ(c->socket, -1);
        // The lookup failed before there was anything to connect to, so neither a socket nor a
        // check timer may exist.
        EXPECT_EQ(c->check_timer, -1);
        EXPECT_STREQ(c->addr_text, "");
        std::string line = "domain: " + std::string(t.host) + " DNS failed, error_type: " + std::to_string(t.error) + ".";
        EXPECT_NE(find_log("dns_query_fail_handle", line), nullptr);
        ztssl_conn_free(c);
    }
}

// Address 0 is a failure, and not an address to come back to: once the name
// resolves properly a restart connects.
TEST_F(ConnTest, NameResolvingToZeroFailsAndIsNotKeptForRestarts)
{
    int port = 0;
    int lfd = listen_loopback(&port);
    ASSERT_GE(lfd, 0);
    write_root("/etc/hosts", "0.0.0.0 zero.test\n");
    Recorder rec;
    rec.on_fail = Recorder::KEEP;
    tcp_connection *c = make("zero.test", port, 0, nullptr, &rec);
    ASSERT_EQ(tcp_connection_start(c), 0);
    ASSERT_TRUE(run_until([&] { return connected_or_failed(rec); }));
    EXPECT_EQ(rec.failed, 1);
    EXPECT_EQ(rec.error, TCP_CONN_ERR_ADDR_ZERO);
    EXPECT_EQ(rec.state_at_fail, TCP_CONN_FAILED);
    EXPECT_EQ(c->socket, -1);
    EXPECT_STREQ(c->addr_text, "");
    EXPECT_NE(find_log("dns_query_success_handle", "DNS zero.test --> 0.0.0.0"), nullptr);

    write_root("/etc/hosts", "127.0.0.1 zero.test\n");
    // Had the zero address been kept, this restart would skip the lookup and miss the corrected
    // hosts file.
    ASSERT_EQ(tcp_connection_start(c), 0);
    // failed is already 1 from the first round, so connected_or_failed would return at once. Only
    // a second failure ends this wait.
    ASSERT_TRUE(run_until([&] { return rec.connected > 0 || rec.failed > 1; }));
    EXPECT_EQ(rec.connected, 1);
    EXPECT_STREQ(c->addr_text, "127.0.0.1");
    ztssl_conn_free(c);
    close(lfd);
}

TEST_F(ConnTest, HostsFileNameConnectsAndARestartKeepsItsFirstAddress)
{
    int port = 0;
    int lfd = listen_loopback(&port);
    ASSERT_GE(lfd, 0);
    Recorder rec;
    tcp_connection *c = make("cam-cloud.test", port, 0, nullptr, &rec);
    ASSERT_EQ(tcp_connection_start(c), 0);
    ASSERT_TRUE(run_until([&] { return connected_or_failed(rec); }));
    ASSERT_EQ(rec.connected, 1) << rec.error;
    EXPECT_STREQ(c->addr_text, "127.0.0.1");
    EXPECT_NE(find_log("dns_query_success_handle", "DNS cam-cloud.test --> 127.0.0.1"), nullptr);
    int a1 = accept_timeout(lfd);
    ASSERT_GE(a1, 0);

    // The name is gone from the hosts file: only a restart that skips the
    // lookup can still connect.
    write_root("/etc/hosts", "127.0.0.1 localhost\n");
    // Starting a connection that is already up restarts it: the old socket is closed and the
    // address found the first time is used again.
    ASSERT_EQ(tcp_connection_start(c), 0);
    ASSERT_TRUE(run_until([&] { return rec.connected == 2 || rec.failed > 0; }));
    EXPECT_EQ(rec.connected, 2) << rec.error;
    EXPECT_EQ(rec.failed, 0);
    // Only the first start leaves the idle state through a name lookup. The restart still passes
    // through the success handler, which logs the name and address again, so the next count is 2.
    EXPECT_EQ(count_logs("idle --> dns query."), 1);
    EXPECT_EQ(count_logs("DNS cam-cloud.test --> 127.0.0.1"), 2);
    int a2 = accept_timeout(lfd);
    EXPECT_GE(a2, 0);
    // The restart closed the first socket.
    char ch;
    EXPECT_EQ(recv(a1, &ch, 1, 0), 0);
    ztssl_conn_free(c);
    close(a1);
    close(a2);
    close(lfd);
}

// A restart looks up the kept address; closing before the answer must cancel
// that query, or the closed connection would connect by itself.
TEST_F(ConnTest, CloseCancelsTheQueryOfARestart)
{
    int port = 0;
    int lfd = listen_loopback(&port);
    ASSERT_GE(lfd, 0);
    Recorder rec;
    tcp_connection *c = make("cam-cloud.test", port, 0, nullptr, &rec);
    ASSERT_EQ(tcp_connection_start(c), 0);
    ASSERT_TRUE(run_until([&] { return connected_or_failed(rec); }));
    ASSERT_EQ(rec.connected, 1) << rec.error;
    int a1 = accept_timeout(lfd);
    ASSERT_GE(a1, 0);

    ASSERT_EQ(tcp_connection_start(c), 0);
    // The loop does not run between the start and the close, so the answer is certain to be
    // outstanding when the close comes.
    ASSERT_EQ(ztssl_conn_close(c), 0);
    // Time for an answer that was not cancelled to arrive and open a connection, which the checks
    // below would notice.
    run_for(300);
    EXPECT_EQ(c->state, TCP_CONN_IDLE);
    EXPECT_EQ(c->socket, -1);
    EXPECT_EQ(rec.connected, 1);
    EXPECT_LT(accept_timeout(lfd, 50), 0);
    ztssl_conn_free(c);
    close(a1);
    close(lfd);
}

// Closing an established connection has no query of its own to stop; it
// must not cancel another connection's pending query for the same server.
TEST_F(ConnTest, ClosingOneConnectionLeavesAnothersQueryAlone)
{
    int port = 0;
    int lfd = listen_loopback(&port);
    ASSERT_GE(lfd, 0);
    Recorder ra, rb;
    tcp_connection *a = make("relay.test", port, 0, nullptr, &ra);
    tcp_connection *b = make("relay.test", port, 0, nullptr, &rb);
    ASSERT_EQ(tcp_connection_start(a), 0);
    ASSERT_TRUE(run_until([&] { return connected_or_failed(ra); }));
    ASSERT_EQ(ra.connected, 1) << ra.error;

    ASSERT_EQ(tcp_connection_start(b), 0);
    // The loop has not run since `b` was started, so its query is still pending. Both use the same
    // host name, so a cancel that went by the name alone would stop `b` as well.
    ASSERT_EQ(ztssl_conn_close(a), 0);
    EXPECT_TRUE(run_until([&] { return connected_or_failed(rb); }));
    EXPECT_EQ(rb.connected, 1) << rb.error;
    ztssl_conn_free(a);
    ztssl_conn_free(b);
    close(lfd);
}

// ---------------------------------------------------------------------------
// Records and the TCP state helper.

int cb_nop(tcp_connection *) { return 0; }

// Each refused row has a single fault, so it shows which check turned it down. The accepted rows
// sit right at the limits.
TEST_F(ConnTest, NewRefusesWhatCannotWork)
{
    // Host and CA path may have 127 characters, one fewer than is refused. The CA strings count
    // their slash: 1 + 126 = 127 passes, 1 + 127 = 128 does not.
    const std::string h127(127, 'h'), h128(128, 'h');
    const std::string ca127 = "/" + std::string(126, 'c'), ca128 = "/" + std::string(127, 'c');
    struct Case {
        const char *name;
        const char *host;
        uint32_t tls;
        const char *ca;
        tcp_connection_cb connected, failed;
        bool ok;
    };
    const Case cases[] = {
        {"NullHost", nullptr, 0, nullptr, cb_nop, cb_nop, false},
        {"NullOnConnected", "h", 0, nullptr, nullptr, cb_nop, false},
        {"NullOnFailed", "h", 0, nullptr, cb_nop, nullptr, false},
        {"TlsWithoutCa", "h", 1, nullptr, cb_nop, cb_nop, false},
        {"HostTooLong", h128.c_str(), 0, nullptr, cb_nop, cb_nop, false},
        {"CaTooLong", "h", 1, ca128.c_str(), cb_nop, cb_nop, false},
        {"LongestHost", h127.c_str(), 0, nullptr, cb_nop, cb_nop, true},
        {"LongestCa", "h", 1, ca127.c_str(), cb_nop, cb_nop, true},
        {"PlainIgnoresCa", "h", 0, "/www/cert/ca.crt", cb_nop, cb_nop, true},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        // The two null arguments are the same in all rows, the accepted ones included, so leaving
        // them out is allowed.
        tcp_connection *c = tcp_connection_new(t.host, 80, t.tls, t.ca, t.connected, nullptr, t.failed, nullptr);
        EXPECT_EQ(c != nullptr, t.ok);
        if (!c)
            continue;
        EXPECT_STREQ(c->host, t.host);
        // A plain connection does not keep the CA path it was given.
        EXPECT_STREQ(c->ca_path, t.tls ? t.ca : "");
        EXPECT_EQ(c->state, TCP_CONN_IDLE);
        EXPECT_EQ(c->socket, -1);
        EXPECT_EQ(c->socket_watch, -1);
        EXPECT_EQ(c->check_timer, -1);
        EXPECT_EQ(c->addr, 0u);
        // Also covers freeing a connection that was not started and has neither socket nor timer.
        ztssl_conn_free(c);
    }
}

TEST_F(ConnTest, SockGetTcpStateFollowsTheKernel)
{
    int port = 0;
    int lfd = listen_loopback(&port);
    ASSERT_GE(lfd, 0);
    int cfd = connect_loopback(port);
    ASSERT_GE(cfd, 0);
    int afd = accept_timeout(lfd);
    ASSERT_GE(afd, 0);
    // Neither bound nor connected; the kernel reports such a socket as closed.
    int fresh = socket(AF_INET, SOCK_STREAM, 0);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);

    EXPECT_EQ(sock_get_tcp_state(lfd), TCP_LISTEN);
    EXPECT_EQ(sock_get_tcp_state(cfd), TCP_ESTABLISHED);
    EXPECT_EQ(sock_get_tcp_state(fresh), TCP_CLOSE);
    // A valid descriptor that is not a TCP socket gives -1, the same as an invalid one.
    EXPECT_EQ(sock_get_tcp_state(pipefd[0]), -1);
    EXPECT_EQ(sock_get_tcp_state(-1), -1);
    close(afd);
    // `cfd` stays open on our side, so it remains in CLOSE_WAIT once the peer's FIN is in.
    EXPECT_TRUE(run_until([&] { return sock_get_tcp_state(cfd) == TCP_CLOSE_WAIT; }, 2000));

    close(pipefd[0]);
    close(pipefd[1]);
    close(fresh);
    close(cfd);
    close(lfd);
}

} // namespace
