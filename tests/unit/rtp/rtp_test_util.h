// Helpers of the RTP tests: stream-buffer units built from NAL units, a
// clock the tests move by hand, loopback sockets, and running programs.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/avdm/avdm_reader.h"

// A unit as the stream buffers hand it out: the 24-byte unit header, then
// the payload; `desc` points into `bytes`.
struct TestUnit {
    std::vector<uint8_t> bytes;
    AvdmUnitDesc desc{};
};
TestUnit make_unit(const std::vector<uint8_t> &payload, uint64_t pts_us, uint8_t media, uint8_t frame_type);

// An H.264 NAL unit of `total` bytes including its 4-byte start code, with
// header byte `header` and a body free of start-code patterns.
std::vector<uint8_t> h264_nal(uint8_t header, uint32_t total);
// The same for H.265 with the two header bytes.
std::vector<uint8_t> h265_nal(uint8_t h0, uint8_t h1, uint32_t total);
std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>> &parts);

// The clock the session layer reads in the tests.
struct FakeClock {
    static uint64_t now;
    static uint64_t read() { return now; }
};

// A UDP socket bound to `ip` on a free port.
struct UdpSock {
    int fd = -1;
    uint16_t port = 0;
    explicit UdpSock(const char *ip = "127.0.0.1", uint16_t want_port = 0);
    ~UdpSock();
    UdpSock(const UdpSock &) = delete;
    UdpSock &operator=(const UdpSock &) = delete;
    // One datagram within `timeout_ms`; empty when none came.
    std::vector<uint8_t> recv(int timeout_ms = 1000, sockaddr_in *from = nullptr);
    // Every datagram that arrives within `timeout_ms` of the previous one.
    std::vector<std::vector<uint8_t>> recv_all(int timeout_ms = 100);
    bool send_to(const std::vector<uint8_t> &data, const char *ip, uint16_t port);
};

// Runs argv (no shell), collecting standard output and error; the exit status.
int run_program(const std::vector<std::string> &argv, std::string *out, std::string *err);
std::vector<uint8_t> read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &text);

// Enters a network namespace of its own with loopback up and a multicast
// route over it. False, with the reason, when that is not possible here.
bool enter_private_netns(std::string *why);
