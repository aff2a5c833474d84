// The small rules of the P2P sessions: STUN server text, fixed ports,
// private addresses, path of a datagram, share windows.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "streaming/p2p/p2p.h"

namespace {

struct sockaddr_in addr(const char *ip, uint16_t port)
{
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

TEST(P2pStunUrl, HostAndPort)
{
    struct {
        const char *url;
        int rc;
        const char *host;
        int port;
    } cases[] = {
        {"stun.example.com", 0, "stun.example.com", 3478},
        {"stun.example.com:19302", 0, "stun.example.com", 19302},
        {"198.51.100.1:1", 0, "198.51.100.1", 1},
        {"198.51.100.1:65535", 0, "198.51.100.1", 65535},
        {"198.51.100.1:65536", 0, "198.51.100.1", 3478},
        {"198.51.100.1:99999999999999999999", 0, "198.51.100.1", 3478},
        {"198.51.100.1:0", 0, "198.51.100.1", 3478},
        {"198.51.100.1:", 0, "198.51.100.1", 3478},
        {"198.51.100.1:34x", 0, "198.51.100.1", 3478},
        {"198.51.100.1:-1", 0, "198.51.100.1", 3478},
        {"", -1, "", 0},
        {":3478", -1, "", 0},
    };
    for (auto &c : cases) {
        char host[128] = "";
        uint16_t port = 0;
        EXPECT_EQ(p2p_parse_stun_url(c.url, host, sizeof host, &port), c.rc) << c.url;
        if (c.rc == 0) {
            EXPECT_STREQ(host, c.host) << c.url;
            EXPECT_EQ(port, c.port) << c.url;
        }
    }
    char host[128];
    uint16_t port;
    EXPECT_EQ(p2p_parse_stun_url(std::string(127, 'h').c_str(), host, sizeof host, &port), 0);
    EXPECT_EQ(p2p_parse_stun_url(std::string(128, 'h').c_str(), host, sizeof host, &port), -1);
}

TEST(P2pFixedPort, ThousandUpWrappingIntoTheDynamicRange)
{
    struct {
        int port, fixed;
    } cases[] = {{1, 1001}, {4000, 5000}, {64535, 65535}, {64536, 49152}, {65535, 50151}};
    for (auto &c : cases)
        EXPECT_EQ(p2p_fixed_port(static_cast<uint16_t>(c.port)), c.fixed) << c.port;
}

TEST(P2pPrivate, TheThreePrivateBlocks)
{
    struct {
        const char *ip;
        int priv;
    } cases[] = {{"10.0.0.1", 1},      {"10.255.255.255", 1}, {"11.0.0.1", 0},   {"172.16.0.1", 1},
                 {"172.31.255.255", 1}, {"172.32.0.1", 0},     {"172.15.0.1", 0}, {"192.168.0.1", 1},
                 {"192.169.0.1", 0},    {"127.0.0.1", 0},      {"100.64.0.1", 0}};
    for (auto &c : cases)
        EXPECT_EQ(p2p_is_private_addr(addr(c.ip, 0).sin_addr.s_addr), c.priv) << c.ip;
}

TEST(P2pPath, SocketAndSourcePickThePath)
{
    P2pSession s{};
    s.req.pub_port = 40000;
    s.req.pri_port = 5000;   // the peer's fixed port is 6000
    struct {
        int on_fixed;
        const char *ip;
        int port;
        int path;
    } cases[] = {
        {0, "192.168.1.5", 1234, P2P_PATH_LAN},
        {1, "192.168.1.5", 40000, P2P_PATH_FIXED_RANGE},   // private sources count as LAN on the punch socket only
        {0, "198.51.100.2", 40000, P2P_PATH_PUNCH_RANGE},
        {0, "198.51.100.2", 40005, P2P_PATH_PUNCH_RANGE},
        {0, "198.51.100.2", 40006, P2P_PATH_OTHER},
        {0, "198.51.100.2", 39999, P2P_PATH_OTHER},
        {1, "198.51.100.2", 40003, P2P_PATH_FIXED_RANGE},
        {0, "198.51.100.2", 6000, P2P_PATH_PUNCH_FIXED},
        {1, "198.51.100.2", 6000, P2P_PATH_FIXED_FIXED},
        {1, "198.51.100.2", 5000, P2P_PATH_OTHER},
    };
    for (auto &c : cases) {
        struct sockaddr_in a = addr(c.ip, static_cast<uint16_t>(c.port));
        EXPECT_EQ(p2p_classify_path(&s, c.on_fixed, &a), c.path) << c.ip << ":" << c.port << " fixed " << c.on_fixed;
    }
}

struct tm at(int wday, int hour, int min)
{
    struct tm t{};
    t.tm_wday = wday;   // 0 Sunday
    t.tm_hour = hour;
    t.tm_min = min;
    return t;
}

TEST(P2pShare, Windows)
{
    const int sun = 0, mon = 1, tue = 2, sat = 6;
    struct {
        const char *period;
        struct tm now;
        int rc;
    } cases[] = {
        {"00000000-127", at(tue, 3, 0), 0},        // the whole day, every day
        {"00000000-127", at(sun, 23, 59), 0},
        {"00000000-2", at(mon, 12, 0), -1},        // Tuesday only
        {"00000000-2", at(tue, 12, 0), 0},
        {"22000600-1", at(tue, 3, 0), 0},          // Monday night into Tuesday
        {"22000600-2", at(tue, 3, 0), -1},         // Tuesday night only
        {"22000600-2", at(tue, 22, 0), 0},
        {"22000600-64", at(mon, 5, 59), 0},        // Sunday night into Monday
        {"22000600-64", at(mon, 6, 0), -1},
        {"08301730-31", at(mon, 8, 29), -1},
        {"08301730-31", at(mon, 8, 30), 0},
        {"08301730-31", at(mon, 17, 29), 0},
        {"08301730-31", at(mon, 17, 30), -1},
        {"08301730-31", at(sat, 12, 0), -1},
        {"08000830-1", at(mon, 8, 15), 0},         // same hour, minutes decide
        {"11001200-1|10001100-1", at(mon, 10, 30), 0},
        {"0000000x-1|10001100-1", at(mon, 10, 30), 0},   // a malformed window is skipped
        {"25000100-127", at(mon, 0, 30), -1},
        {"00000100-1|00000100-1|00000100-1|00000100-1|10001100-1", at(mon, 10, 30), -1},   // 5th window not read
        {"10001100", at(mon, 10, 30), -1},
        {"", at(mon, 10, 30), -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(vs_check_period(c.period, &c.now), c.rc)
            << c.period << " day " << c.now.tm_wday << " " << c.now.tm_hour << ":" << c.now.tm_min;
}

} // namespace
