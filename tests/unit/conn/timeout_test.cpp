// The 15-second time-outs of a connect and of a TLS handshake, waited out in
// full against peers that never answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/conn/tcp_connection.h"
#include "tests/unit/conn/conn_fixture.h"

namespace {

// A listener whose accept queue is full: the kernel drops every further SYN.
int full_listener(int *port, int *filler)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The port stays 0, so the kernel picks a free one; getsockname then reads back which.
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 0) != 0 ||
        getsockname(fd, (struct sockaddr *)&a, &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    // A backlog of 0 holds one connection; it is never accepted.
    *filler = connect_loopback(*port);
    if (*filler < 0) {
        close(fd);
        return -1;
    }
    // The caller owns both descriptors and must keep the filler open until the test is done: it
    // occupies the only place in the queue.
    return fd;
}

TEST_F(ConnTest, UnansweredSynFailsAfterTheConnectTimeOut)
{
    int port = 0, filler = -1;
    int lfd = full_listener(&port, &filler);
    ASSERT_GE(lfd, 0);
    Recorder rec;
    tcp_connection *c = make("127.0.0.1", port, 0, nullptr, &rec);
    ASSERT_EQ(tcp_connection_start(c), 0);
    ASSERT_TRUE(run_until([&] { return c->state == TCP_CONN_TCP_CONNECTING; }));
    long t0 = mono_ms();
    // Checks the set-up first. If the queue had room, the connect would be through by now and the
    // long wait below would measure nothing.
    run_for(300);
    ASSERT_EQ(sock_get_tcp_state(c->socket), TCP_SYN_SENT) << "the SYN was answered";

    // 20 s, because run_until's usual 10 s would give up before the 15 s time-out.
    ASSERT_TRUE(run_until([&] { return rec.failed > 0 || rec.connected > 0; }, 20000));
    EXPECT_EQ(rec.connected, 0);
    EXPECT_EQ(rec.error, TCP_CONN_ERR_TCP_TIMEOUT);
    EXPECT_EQ(rec.state_at_fail, TCP_CONN_FAILED);
    // The socket was still waiting for an answer when on_failed ran, so it was our own limit that
    // ended the attempt and not the kernel.
    EXPECT_EQ(rec.tcp_state_at_fail, TCP_SYN_SENT);
    long took = rec.fail_ms - t0;
    // The limits allow for t0 being taken slightly after the connect began and for a timer that
    // fires late.
    EXPECT_GE(took, 14500);
    EXPECT_LE(took, 16500);
    EXPECT_NE(find_log("tcp_connect_timeout_handle", "connect with server: 127.0.0.1 --> 127.0.0.1:" +
                                                         std::to_string(port) +
                                                         " failed, connect status: 2, error_type: 1206."),
              nullptr);
    ztssl_conn_free(c);
    close(filler);
    close(lfd);
}

// The kernel completes the TCP connection by itself, so only the handshake can hang.
TEST_F(ConnTest, SilentTlsPeerFailsAfterTheHandshakeTimeOut)
{
    int port = 0;
    // Takes the connection into its accept queue and never says a word.
    int lfd = listen_loopback(&port);
    ASSERT_GE(lfd, 0);
    Recorder rec;
    tcp_connection *c = make("localhost", port, 1, SSL_CERT_NO_CHECK_SERVER, &rec);
    ASSERT_EQ(tcp_connection_start(c), 0);
    // A failure also ends the wait, so that an early error is reported as such.
    ASSERT_TRUE(run_until([&] { return c->state == TCP_CONN_SSL_CONNECTING || rec.failed > 0; }));
    ASSERT_EQ(rec.failed, 0) << rec.error;
    long t0 = mono_ms();

    ASSERT_TRUE(run_until([&] { return rec.failed > 0 || rec.connected > 0; }, 20000));
    EXPECT_EQ(rec.connected, 0);
    // A different error from the unanswered connect, so callers can tell which step hung.
    EXPECT_EQ(rec.error, TCP_CONN_ERR_SSL_TIMEOUT);
    EXPECT_EQ(rec.state_at_fail, TCP_CONN_FAILED);
    long took = rec.fail_ms - t0;
    // Counted from the start of the handshake, which has the full 15 s to itself.
    EXPECT_GE(took, 14500);
    EXPECT_LE(took, 16500);
    ztssl_conn_free(c);
    close(lfd);
}

} // namespace
