// The P2P module in a fresh store, inside a network namespace of the test
// process's own: loopback up with two extra addresses (a private 10.1.0.1
// and 192.168.7.1), so every datagram and ping stays inside and private
// source addresses can be had. The product's root file system and shared
// models, the "p2p" module registered and started, the WAN interface "lo".
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ds_fixture.h"
#include "streaming/p2p/p2p.h"

// A UDP socket of the test bound to ip:port (port 0: any); -1 on failure.
int test_udp_socket(const char *ip, uint16_t port);
uint16_t test_local_port(int fd);
struct sockaddr_in test_addr(const char *ip, uint16_t port);
// Waits up to `ms` (running the loop) for a datagram on `fd`.
struct Datagram {
    std::string data;
    struct sockaddr_in from;
    int ttl = -1;   // IP TTL when IP_RECVTTL is on
};

class P2pTest : public DsTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // One "do" request with the caller's rights: the answer text.
    std::string run(uint16_t rights, const std::string &text);
    int code(uint16_t rights, const std::string &text);
    // request_p2p towards a STUN server on 127.0.0.1:stun_port with the
    // peer's addresses; the answer.
    std::string request(uint16_t stun_port, const char *pub_ip, uint16_t pub_port, const char *pri_ip,
                        uint16_t pri_port, const std::string &extra = "");
    // Every datagram that reaches `fd` within `ms`, running the loop.
    std::vector<Datagram> drain(int fd, int ms);
    bool recv_one(int fd, Datagram *out, int ms);
    void write_file(const std::string &abs, const std::string &text) const;
    P2pSession *first_session();
    int sessions_in_use();
    // The module's own receiver of the hand-over instead of the test's.
    void use_module_handover();

public:
    // P2P_HTTP_MSG broadcasts seen since SetUp.
    static std::vector<P2P_HTTP_MSG> handovers;
};

// A STUN server of the test on the loopback: answers every binding request
// with a MAPPED-ADDRESS of `mapped` (or of the request's source when its
// port is 0) and the request's transaction id, built byte by byte here.
struct TestStun {
    int fd = -1;
    uint16_t port = 0;
    uint32_t mapped_ip = 0;   // host order; 0: the source's
    uint16_t mapped_port = 0; // 0: the source's
    int port_offset = 0;      // added to the source port when mapped_port is 0
    bool silent = false;
    int requests = 0;
    int last_source_port = 0;
    void start();
    void stop();
};
