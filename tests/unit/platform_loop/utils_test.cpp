/*
 * Checks the general helpers: checksums, byte order, URL and hex text, address and domain checks,
 * sockets and dropping cached file pages. Most of the text helpers are driven by tables that pair
 * an input with the expected answer, and SCOPED_TRACE names the row that failed. Buffer sizes are
 * tried at the exact fit and one byte below it, where the helpers must answer -1. The tests share
 * no state; those that need a socket or a file open their own and close it at the end.
 */
#include "platform/utils.h"

#include "platform/bytes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

TEST(Utils, Crc16CcittFalse)
{
    EXPECT_EQ(crc16("123456789", 9), 0x29B1);
    // With no input the register keeps its starting value, 0xFFFF.
    EXPECT_EQ(crc16("", 0), 0xFFFF);
    const uint8_t zeros[4] = {};
    EXPECT_EQ(crc16(zeros, 4), 0x84C0);
    const uint8_t a = 'A';
    EXPECT_EQ(crc16(&a, 1), 0xB915);
}

TEST(Utils, InternetChecksum)
{
    // The example of RFC 1071: the sum is 0xddf2, so the checksum 0x220d.
    const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(checksum(rfc, sizeof rfc), 0x220d);
    // An IPv4 header with its checksum stored sums to zero.
    uint8_t ip[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                      0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    // The checksum field, bytes 10 and 11, is still zero here, as it must be while the sum is
    // taken.
    uint16_t c = checksum(ip, sizeof ip);
    EXPECT_EQ(c, 0xb861);
    put_be16(ip + 10, c);
    EXPECT_EQ(checksum(ip, sizeof ip), 0);
    // An odd length pads the last byte with zero.
    const uint8_t odd[] = {0x01, 0x02, 0x03};
    // The lone 0x03 counts as the high byte of a word: 0x0102 + 0x0300 = 0x0402, whose complement
    // is 0xfbfd.
    EXPECT_EQ(checksum(odd, 3), (uint16_t)~(0x0102 + 0x0300));
}

TEST(Utils, SixtyFourBitByteOrder)
{
    // In network order the highest byte comes first in memory, so byte i holds i + 1 whatever the
    // host's own order.
    uint64_t be = htonll(0x0102030405060708ull);
    uint8_t bytes[8];
    memcpy(bytes, &be, 8);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(bytes[i], i + 1);
    EXPECT_EQ(ntohll(be), 0x0102030405060708ull);
    EXPECT_EQ(get_be64(bytes), 0x0102030405060708ull);
}

TEST(Utils, UrlEncodeTable)
{
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {"abcXYZ019", "abcXYZ019"},
        {"-._~", "-._~"},
        {"a b", "a%20b"},
        {"a+b/c?d=e&f", "a%2Bb%2Fc%3Fd%3De%26f"},
        {"100%", "100%25"},
        {"caf\xc3\xa9", "caf%C3%A9"},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        char buf[64];
        // The answer is the length written without the terminator, as with strlen.
        EXPECT_EQ(urlencode(c.in, buf, sizeof buf), (int)strlen(c.out));
        EXPECT_STREQ(buf, c.out);
        char back[64];
        EXPECT_EQ(urldecode(buf, back, sizeof back), (int)strlen(c.in));
        EXPECT_STREQ(back, c.in);
        // The exact size fits; one byte less is refused.
        std::string exact(strlen(c.out) + 1, 'x');
        EXPECT_EQ(urlencode(c.in, exact.data(), exact.size()), (int)strlen(c.out));
        // An empty result has no smaller buffer but one of size 0, which is tried after the loop.
        // Otherwise the size passed has room for the text but not for its terminator.
        if (strlen(c.out) > 0) {
            EXPECT_EQ(urlencode(c.in, exact.data(), strlen(c.out)), -1);
        }
    }
    char buf[4];
    EXPECT_EQ(urlencode(nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(urlencode("a", nullptr, 4), -1);
    EXPECT_EQ(urlencode("a", buf, 0), -1);
}

TEST(Utils, UrlEncodeRoundTripsEveryByte)
{
    std::string all;
    // Starts at 1 because a zero byte would end the C string passed to urlencode.
    for (int c = 1; c < 256; c++)
        all += (char)c;
    // At worst a byte becomes three characters, %XX, so 255 bytes need 765 and one for the
    // terminator.
    std::string enc(3 * all.size() + 1, '\0');
    ASSERT_GT(urlencode(all.c_str(), enc.data(), enc.size()), 0);
    std::string dec(all.size() + 1, '\0');
    ASSERT_EQ(urldecode(enc.c_str(), dec.data(), dec.size()), (int)all.size());
    // dec is one longer than the text; going through c_str() leaves the terminator out of the
    // comparison.
    EXPECT_EQ(std::string(dec.c_str()), all);
}

TEST(Utils, UrlDecodeTable)
{
    struct Case {
        const char *in;
        const char *out;   // nullptr: refused
    };
    // A plus sign decodes to a space, and hex digits may be of either case. A cut or malformed
    // escape is refused, and so is %00, which would end the decoded string early.
    const Case cases[] = {
        {"a%20b", "a b"}, {"a+b", "a b"},   {"%41%6a%6A", "Ajj"}, {"%2B", "+"},   {"plain", "plain"},
        {"", ""},         {"%", nullptr},   {"%4", nullptr},      {"abc%", nullptr}, {"%G1", nullptr},
        {"%1G", nullptr}, {"%%", nullptr},  {"%00", nullptr},     {"a%2", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        char buf[32];
        int r = urldecode(c.in, buf, sizeof buf);
        if (c.out) {
            EXPECT_EQ(r, (int)strlen(c.out));
            EXPECT_STREQ(buf, c.out);
        } else {
            EXPECT_EQ(r, -1);
        }
    }
    char small[3];
    // Three characters need four bytes with the terminator; "ab" just fits in three.
    EXPECT_EQ(urldecode("abc", small, sizeof small), -1);
    EXPECT_EQ(urldecode("ab", small, sizeof small), 2);
    // In place.
    char text[] = "x%20y+z";
    // Decoding in place works because the output is never longer than the input: here 7 characters
    // shrink to 5.
    EXPECT_EQ(urldecode(text, text, sizeof text), 5);
    EXPECT_STREQ(text, "x y z");
}

TEST(Utils, BytesToHex)
{
    const uint8_t b[] = {0x0a, 0x1b, 0xff};
    // Two digits for each of the three bytes and a terminator: exactly 7.
    char out[7];
    EXPECT_EQ(bytes_to_hex_str(b, 3, out, sizeof out, 0), 6);
    EXPECT_STREQ(out, "0a1bff");
    EXPECT_EQ(bytes_to_hex_str(b, 3, out, sizeof out, 1), 6);
    EXPECT_STREQ(out, "0A1BFF");
    EXPECT_EQ(bytes_to_hex_str(b, 3, out, 6, 0), -1);
    // No bytes still need room for the terminator, so a size of 1 is the least that works.
    EXPECT_EQ(bytes_to_hex_str(b, 0, out, 1, 0), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(bytes_to_hex_str(nullptr, 3, out, sizeof out, 0), -1);
}

TEST(Utils, ValidIpAddrTable)
{
    struct Case {
        const char *text;
        int valid;
        int multicast;
    };
    // Multicast means a first number from 224 to 239, with 223 and 240 as the neighbours just
    // outside. The address must also be valid: "224.0.0" is neither. A zero may stand alone, but a
    // number with a leading zero, such as 01 or 00, is refused.
    const Case cases[] = {
        {"192.168.1.1", 1, 0},
        {"0.0.0.0", 1, 0},
        {"255.255.255.255", 1, 0},
        {"10.0.0.0", 1, 0},
        {"224.0.0.1", 1, 1},
        {"239.255.255.250", 1, 1},
        {"223.255.255.255", 1, 0},
        {"240.0.0.1", 1, 0},
        {"256.1.1.1", 0, 0},
        {"1.2.3.256", 0, 0},
        {"1.2.3", 0, 0},
        {"1.2.3.4.5", 0, 0},
        {"01.2.3.4", 0, 0},
        {"1.2.3.00", 0, 0},
        {"1234.1.1.1", 0, 0},
        {" 1.2.3.4", 0, 0},
        {"1.2.3.4 ", 0, 0},
        {"1.2.3.4x", 0, 0},
        {"+1.2.3.4", 0, 0},
        {"1.2.3.-4", 0, 0},
        {"1..2.3", 0, 0},
        {"1.2.3.", 0, 0},
        {".1.2.3", 0, 0},
        {"a.b.c.d", 0, 0},
        {"224.0.0", 0, 0},
        {"", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(valid_ip_addr(c.text), c.valid);
        EXPECT_EQ(is_multi_ip(c.text), c.multicast);
    }
    EXPECT_EQ(valid_ip_addr(nullptr), 0);
    EXPECT_EQ(is_multi_ip(nullptr), 0);
}

TEST(Utils, ValidDomainTable)
{
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    // 4 labels of 63 with 3 dots: 255 characters; trimmed to the limits.
    std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    // The last label grows to only 62 characters, still within its limit of 63, so the total
    // length alone makes this name invalid.
    std::string name254 = name253 + "c";
    ASSERT_EQ(name253.size(), 253u);
    struct Case {
        std::string text;
        int valid;
    };
    // The rows set the limits: labels of 1 to 63 letters, digits and hyphens, no hyphen at either
    // end of a label, no empty label, so no trailing dot, and 253 characters in all. An address in
    // dotted numbers passes as a name too.
    const Case cases[] = {
        {"example.com", 1},
        {"a", 1},
        {"localhost", 1},
        {"a-b.c-d.e", 1},
        {"xn--bcher-kva.example", 1},
        {"1.2.3.4", 1},
        {"MiXeD.Case.Org", 1},
        {label63 + ".com", 1},
        {name253, 1},
        {"", 0},
        {"-a.com", 0},
        {"a-.com", 0},
        {"a..b", 0},
        {".a", 0},
        {"a.", 0},
        {".", 0},
        {"a_b.com", 0},
        {"ex ample.com", 0},
        {"exa\xc3\xa9mple.com", 0},
        {"a.com/x", 0},
        {label64 + ".com", 0},
        {name254, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(valid_domain(c.text.c_str()), c.valid);
    }
    EXPECT_EQ(valid_domain(nullptr), 0);
}

TEST(Utils, SocketHelpers)
{
    int udp = sock_create_udp();
    ASSERT_GE(udp, 0);
    EXPECT_EQ(sock_non_block(udp), 0);
    EXPECT_TRUE(fcntl(udp, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(udp, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(sock_get_so_error(udp), 0);
    EXPECT_EQ(sock_non_block(-1), -1);
    EXPECT_EQ(sock_get_so_error(-1), -1);

    fd_set set;
    FD_ZERO(&set);
    // The answer is the larger of the descriptor and the highest so far, which a caller of select
    // needs for its first argument. Starting from -1 gives the descriptor itself.
    EXPECT_EQ(sock_fd_add(udp, -1, &set), udp);
    EXPECT_TRUE(FD_ISSET(udp, &set));
    EXPECT_EQ(sock_fd_add(3, udp + 10, &set), udp + 10);
    EXPECT_EQ(sock_fd_add(FD_SETSIZE, 5, &set), 5);   // would write past the set
    // A descriptor that cannot be added leaves the highest as it was.
    EXPECT_EQ(sock_fd_add(-1, 5, &set), 5);
    close(udp);

    // Port 0 lets the kernel choose a free port; getsockname then tells which one it took.
    int bound = sock_create_udp_bound(0);
    ASSERT_GE(bound, 0);
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(bound, reinterpret_cast<struct sockaddr *>(&sa), &len), 0);
    EXPECT_NE(sa.sin_port, 0);
    close(bound);
}

TEST(Utils, SoErrorReportsARefusedConnect)
{
    // A port that was just free on loopback, with nobody listening.
    int probe = sock_create_tcp_bound(0);
    ASSERT_GE(probe, 0);
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(probe, reinterpret_cast<struct sockaddr *>(&sa), &len), 0);
    // Keeps the port the kernel chose and sets the address to connect to. The probe stays open to
    // the end, so the port remains taken but unanswered.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int tcp = sock_create_tcp();
    ASSERT_GE(tcp, 0);
    ASSERT_EQ(sock_non_block(tcp), 0);
    int r = connect(tcp, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
    // A non-blocking connect may still be under way or may fail at once; both must end in
    // ECONNREFUSED. In the first case the socket turns writable when the attempt is over, and the
    // result waits in SO_ERROR.
    if (r < 0 && errno == EINPROGRESS) {
        struct pollfd p = {.fd = tcp, .events = POLLOUT, .revents = 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
        EXPECT_EQ(sock_get_so_error(tcp), ECONNREFUSED);
    } else {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    close(tcp);
    close(probe);
}

TEST(Utils, DropFileCache)
{
    char path[] = "/tmp/orva-cache-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The open descriptor keeps the file usable, and no name is left behind even if a check below
    // ends the test early.
    unlink(path);
    ASSERT_EQ(write(fd, "data", 4), 4);
    EXPECT_EQ(drop_file_cache(fd, 1), 0);
    EXPECT_EQ(drop_file_cache(fd, 0), 0);
    EXPECT_EQ(drop_file_cache_range(fd, 0, 4, 0), 0);
    // A negative start of the range is refused, even on a good descriptor.
    EXPECT_EQ(drop_file_cache_range(fd, -1, 4, 0), -1);
    close(fd);
    EXPECT_EQ(drop_file_cache(-1, 0), -1);
}

} // namespace
