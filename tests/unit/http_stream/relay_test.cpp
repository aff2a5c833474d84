// A relay-backed session: the device's TLS client connection to a relay
// node, handed over to the server. The "relay node" here is a TLS server on
// the other end of a socket pair, with the test certificate of rootfs/.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <mbedtls/net_sockets.h>

#include "core/sslapi/sslapi.h"
#include "hs_fixture.h"
#include "streaming/http/http_server.h"
#include "streaming/http/http_session.h"

namespace {

std::atomic<int> g_stopped{0};
HttpRelayConn *g_stopped_conn = nullptr;

void relay_stopped(HttpRelayConn *r)
{
    g_stopped_conn = r;
    g_stopped++;
    ztssl_client_free(r->tls);
    r->tls = nullptr;
}
const HttpRelayOps k_relay_ops = {.stopped = relay_stopped};

class HsRelay : public HsTest {};

// Reads from the node's TLS side until `needle` was seen or time is up.
std::string read_until(ztssl_client_ctx *node, const std::string &needle, std::string &acc, int ms = 4000)
{
    uint64_t end = now_ms() + (uint64_t)ms;
    while (acc.find(needle) == std::string::npos && now_ms() < end) {
        unsigned char buf[8192];
        int n = mbedtls_ssl_read(&node->ssl, buf, sizeof buf);
        if (n > 0)
            acc.append((const char *)buf, (size_t)n);
        else if (n != MBEDTLS_ERR_SSL_WANT_READ && n != MBEDTLS_ERR_SSL_TIMEOUT)
            break;
        else
            usleep(10000);
    }
    return acc;
}

TEST_F(HsRelay, HandedOverConnectionIsServedOverTlsInTheClear)
{
    g_stopped = 0;
    http_session_set_relay_ops(&k_relay_ops);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string cert = root_ + "/etc/uhttpd.crt", key = root_ + "/etc/uhttpd.key";
    ztssl_client_ctx *node = ztssl_server_init(cert.c_str(), key.c_str());
    ASSERT_NE(node, nullptr);
    ztssl_server_set_bio(node, sv[1]);
    std::thread handshake([node] { ztssl_server_handshake(node); });
    ztssl_client_ctx *dev = ztssl_client_init(nullptr, 0, 0);
    ASSERT_NE(dev, nullptr);
    mbedtls_ssl_context *ssl = ztssl_client_setup(dev, sv[0]);
    ASSERT_NE(ssl, nullptr);
    int ok = 0;
    for (int i = 0; i < 200 && !ok; i++)
        ok = ztssl_connectSSL(ssl);
    handshake.join();
    ASSERT_EQ(ok, 1);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);

    // The relay layer read the client's request and the start of its first
    // part; the rest comes over TLS.
    std::string part = "--relay-boundary\r\nContent-Type: application/json\r\nContent-Length: ";
    std::string body = R"({"type":"request","seq":9,"params":{"method":"get","preview":{"resolutions":["VGA"]}}})";
    part += std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n";
    static HttpRelayConn relay{};
    relay = HttpRelayConn{};
    relay.tls = dev;
    snprintf(relay.boundary, sizeof relay.boundary, "relay-boundary");
    std::string head = part.substr(0, 30);
    relay.pending = (const uint8_t *)head.data();
    relay.pending_len = (uint32_t)head.size();
    trans_lock();
    int r = ZTHttpOnAccept(http_server_instance(), sv[0], "10.1.2.3", &relay, nullptr, 0);
    trans_unlock();
    ASSERT_EQ(r, 0);
    std::string rest = part.substr(30);
    ASSERT_EQ(mbedtls_ssl_write(&node->ssl, (const unsigned char *)rest.data(), rest.size()), (int)rest.size());

    std::string acc;
    read_until(node, "channel_motor_status", acc);
    // No HTTP status line: the relay node answered the client itself.
    EXPECT_EQ(acc.find("HTTP/1.0"), std::string::npos) << acc;
    EXPECT_NE(acc.find(R"({"type":"response", "seq":9, "params":{"error_code":0, "session_id":")"), std::string::npos)
        << acc;
    EXPECT_NE(acc.find(R"("event_type":"channel_motor_status", "channels":[0], "status":["idle"])"), std::string::npos)
        << acc;
    EXPECT_EQ(http_server_instance()->count, 1);
    EXPECT_EQ(http_server_instance()->local_count, 0);
    EXPECT_EQ(g_stopped.load(), 0);

    // The node goes away: the session closes and the connection goes back
    // to the relay layer once.
    mbedtls_ssl_close_notify(&node->ssl);
    ztssl_server_free(node);
    ASSERT_TRUE(run_until([] { return g_stopped.load() == 1; }, 3000));
    EXPECT_EQ(g_stopped_conn, &relay);
    EXPECT_EQ(http_server_instance()->count, 0);
    http_session_set_relay_ops(nullptr);
}

} // namespace
