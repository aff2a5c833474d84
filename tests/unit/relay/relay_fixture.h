// Relay module tests: a fresh camera root and data store per test, the
// event loop driven by the test, and TLS stand-ins on loopback for the
// relay node, its load balancer and the cloud service (an mbedTLS server
// per connection on a thread of its own, with the test CA's "localhost"
// certificate). The hand-over to the HTTP streaming server is caught by
// the test.
//
// Each test program moves into a network namespace of its own when it can
// (root), so the cloud's fixed port 443 is free; tests that need it skip
// otherwise.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/sslapi/sslapi.h"
#include "streaming/relay/relay.h"
#include "tests/unit/sslapi/peer.h"

// One accepted TLS connection of a stand-in (its thread only).
struct PeerConn {
    ztssl_client_ctx *ctx = nullptr;
    int fd = -1;
    std::string buffered;   // read past the last header
    // The request header up to its empty line ("" on time-out or close).
    std::string read_header(int timeout_ms = 5000);
    // Whatever comes within the time-out ("" when nothing).
    std::string read_some(int timeout_ms);
    bool write(const std::string &data);
};

class TlsPeer {
public:
    // Handler of one connection; `index` counts the connections from 0.
    using Handler = std::function<void(PeerConn &conn, int index)>;
    TlsPeer(const std::string &cert, const std::string &key, Handler handler, int port = 0);
    ~TlsPeer();
    TlsPeer(const TlsPeer &) = delete;
    TlsPeer &operator=(const TlsPeer &) = delete;
    int port() const { return port_; }
    int accepted() const { return accepted_; }
    // Every request header read so far, in order.
    std::vector<std::string> requests();
    void record(const std::string &request);
    bool ok() const { return listen_fd_ >= 0; }

private:
    void run();
    std::string cert_, key_;
    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::vector<std::thread> conns_;
    std::mutex lock_;
    std::vector<std::string> requests_;
};

struct Handed {
    int sock = -1;
    std::string addr;
    std::string boundary;
    std::string pending;
    RelayConnParam *param = nullptr;
};

struct LogLine {
    int module;
    std::string text;
};

// What the hand-over gave (accept_result is what it answers) and the
// RELAY_MSG_STREAM payloads seen on the bus.
struct RelayShared {
    std::vector<Handed> handed;
    int accept_result = 0;
    std::vector<std::vector<uint8_t>> stream_msgs;
};
extern RelayShared g_relay;

// A certificate file made for this program run.
std::string relay_cert(const std::string &name);

class RelayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    static bool own_netns() { return netns_; }

    // A "do" request through the front end with `rights`: the answer text.
    static std::string api(int rights, const std::string &json);
    // "relay"."request_relay" with the members given over the defaults.
    static std::string request_relay(const std::string &members, int rights = 3);
    static std::string is_prepared(const std::string &sid, int rights = 3);
    // A member of the answer's "result" ("" when absent).
    static std::string result_field(const std::string &answer, const char *key);
    static int error_code(const std::string &answer);

    // Stores "/relay/server" and starts the module.
    void start_module(const std::string &host, int port);
    // The cloud's service-token notice (kind 5).
    static void send_cloud_notice(const char *service_url, const char *device_token, uint32_t kind = 5,
                                  const char *service_token = "svc-token");

    static bool run_until(const std::function<bool()> &done, int timeout_ms = 8000);
    static void run_for(int ms);
    static int count_logs(const std::string &part);
    static int in_use_sessions();

    std::string root_;
    std::string saved_root_;
    static bool netns_;
};

// "localhost" stand-ins with the test CA's certificate.
TlsPeer *new_peer(TlsPeer::Handler h, int port = 0);
