/*
 * Small helpers for checksums, byte order, URL and hex text, address and host-name checks, IPv4
 * sockets and the page cache. They keep no state of their own; the SIGPIPE guard alone changes a
 * process-wide setting. Both address tests rest on one strict dotted-quad parser, and the two
 * bound-socket calls on one builder. The text converters write into the caller's buffer and return
 * the length without the terminator, or -1. Descriptors returned here are the caller's to close.
 */
#include "platform/utils.h"

#include <csignal>

#include <errno.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool is_unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// One label of a host name: letters, digits and inner hyphens, 1 to 63.
bool valid_label(const char *p, size_t n)
{
    if (n < 1 || n > 63 || p[0] == '-' || p[n - 1] == '-')
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)p[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// Strict dotted quad; on success the address in host order.
bool parse_dotted_quad(const char *text, uint32_t *out)
{
    if (!text)
        return false;
    uint32_t addr = 0;
    const char *p = text;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (*p != '.')
                return false;
            p++;
        }
        if (*p < '0' || *p > '9')
            return false;
        // A leading zero would read as octal elsewhere ("010"), so only "0" itself.
        if (*p == '0' && p[1] >= '0' && p[1] <= '9')
            return false;
        unsigned v = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (unsigned)(*p - '0');
            if (++digits > 3 || v > 255)
                return false;
            p++;
        }
        addr = (addr << 8) | v;
    }
    if (*p != '\0')
        return false;
    if (out)
        *out = addr;
    return true;
}

} // namespace

// Bitwise CRC with polynomial 0x1021, high bit first, starting at 0xFFFF and with no final
// inversion. A null or empty buffer gives the start value.
extern "C" uint16_t crc16(const void *buf, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(buf);
    uint16_t crc = 0xFFFF;
    if (!p)
        return crc;
    for (size_t i = 0; i < len; i++) {
        crc ^= (uint16_t)(p[i] << 8);
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return crc;
}

// The sum is taken over big-endian 16-bit words, so the result is the value
// to store big-endian (put_be16) in the header it protects.
extern "C" uint16_t checksum(const void *buf, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(buf);
    uint32_t sum = 0;
    if (p) {
        size_t i = 0;
        for (; i + 1 < len; i += 2)
            sum += (uint32_t)((p[i] << 8) | p[i + 1]);
        // An odd last byte counts as the high half of a word padded with zero.
        if (i < len)
            sum += (uint32_t)(p[i] << 8);
    }
    // Carries are added back until none is left, as one pass may not be enough: 0x1FFFF folds to
    // 0x10000 and then to 0x0001.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

extern "C" uint64_t htonll(uint64_t v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap64(v);
#else
    return v;
#endif
}

// Swapping bytes is its own inverse, so both directions share one function.
extern "C" uint64_t ntohll(uint64_t v)
{
    return htonll(v);
}

// Escapes whatever is_unreserved() rejects, so a space becomes "%20" and '/' is escaped too. "a b"
// gives 5 characters and needs a size of 6; when size is too small, out is left unterminated.
extern "C" int urlencode(const char *in, char *out, size_t size)
{
    static const char hex[] = "0123456789ABCDEF";
    if (!in || !out || size == 0)
        return -1;
    size_t o = 0;
    // Unsigned bytes keep the hex[] index within 0 to 15 for characters above 0x7F.
    for (const unsigned char *p = (const unsigned char *)in; *p; p++) {
        if (is_unreserved(*p)) {
            if (o + 1 >= size)
                return -1;
            out[o++] = (char)*p;
        } else {
            if (o + 3 >= size)
                return -1;
            out[o++] = '%';
            out[o++] = hex[*p >> 4];
            out[o++] = hex[*p & 0xF];
        }
    }
    out[o] = '\0';
    return (int)o;
}

// The output is never longer than the input, so `out` may be `in` itself.
// "%00" is refused: it would cut the text short without the caller knowing.
extern "C" int urldecode(const char *in, char *out, size_t size)
{
    if (!in || !out || size == 0)
        return -1;
    size_t o = 0;
    size_t i = 0;
    while (in[i]) {
        char c;
        if (in[i] == '%') {
            int hi = hex_digit_value((unsigned char)in[i + 1]);
            // The second digit is read only after a valid first one, so a text ending in '%' is
            // not read past its terminator.
            int lo = hi < 0 ? -1 : hex_digit_value((unsigned char)in[i + 2]);
            if (hi < 0 || lo < 0)
                return -1;
            c = (char)((hi << 4) | lo);
            if (c == '\0')
                return -1;
            i += 3;
        } else {
            c = in[i] == '+' ? ' ' : in[i];
            i++;
        }
        if (o + 1 >= size)
            return -1;
        out[o++] = c;
    }
    out[o] = '\0';
    return (int)o;
}

extern "C" int hex_digit_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

extern "C" int bytes_to_hex_str(const void *bytes, size_t n, char *out, size_t size, int upper)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // The bound on n is tested before 2 * n + 1 is computed, which could otherwise wrap to a small
    // number. With n of 0, bytes may be null and the result is an empty string.
    if (!out || (n > 0 && !bytes) || n > (SIZE_MAX - 1) / 2 || size < 2 * n + 1)
        return -1;
    const auto *p = static_cast<const uint8_t *>(bytes);
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 0xF];
    }
    out[2 * n] = '\0';
    return (int)(2 * n);
}

extern "C" int valid_ip_addr(const char *text)
{
    return parse_dotted_quad(text, nullptr) ? 1 : 0;
}

extern "C" int is_multi_ip(const char *text)
{
    uint32_t a;
    if (!parse_dotted_quad(text, &a))
        return 0;
    return (a >> 28) == 0xE ? 1 : 0;
}

extern "C" int valid_domain(const char *text)
{
    if (!text)
        return 0;
    size_t len = strlen(text);
    if (len == 0 || len > 253)
        return 0;
    const char *start = text;
    for (;;) {
        const char *dot = strchr(start, '.');
        size_t n = dot ? (size_t)(dot - start) : strlen(start);
        if (!valid_label(start, n))
            return 0;
        if (!dot)
            return 1;
        start = dot + 1;
    }
}

extern "C" int sock_non_block(int fd)
{
    // The present flags are read first, because F_SETFL replaces them as a set.
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0)
        return -1;
    return fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0 ? -1 : 0;
}

// FD_SET past FD_SETSIZE writes outside the set, so such a descriptor is left out.
extern "C" int sock_fd_add(int fd, int max_fd, fd_set *set)
{
    if (!set || fd < 0 || fd >= FD_SETSIZE)
        return max_fd;
    FD_SET(fd, set);
    return fd > max_fd ? fd : max_fd;
}

extern "C" int sock_create_udp(void)
{
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

extern "C" int sock_create_tcp(void)
{
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

namespace {

int create_bound(int type, uint16_t port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // Has to precede bind(); it lets a restarted server take its TCP port while old connections
    // linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

extern "C" int sock_create_udp_bound(uint16_t port)
{
    return create_bound(SOCK_DGRAM, port);
}

// The socket is bound but not listening; the caller still has to call listen().
extern "C" int sock_create_tcp_bound(uint16_t port)
{
    return create_bound(SOCK_STREAM, port);
}

extern "C" int sock_mcast_ttl(int fd, int ttl)
{
    unsigned char v = static_cast<unsigned char>(ttl);
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &v, sizeof v) == 0 ? 0 : -1;
}

// ifaddr goes into s_addr unchanged, so it must be in network byte order; INADDR_ANY leaves the
// choice of interface to the system.
extern "C" int sock_mcast_group(int fd, const char *group, uint32_t ifaddr)
{
    ip_mreq m = {};
    if (!group || inet_pton(AF_INET, group, &m.imr_multiaddr) != 1)
        return -1;
    m.imr_interface.s_addr = ifaddr;
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 ? 0 : -1;
}

extern "C" int sock_mcast_if(int fd, uint32_t ifaddr)
{
    in_addr a = {};
    a.s_addr = ifaddr;
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) == 0 ? 0 : -1;
}

extern "C" void sock_guard_sigpipe(void)
{
    struct sigaction old = {};
    // Only the default action is replaced, so a handler already installed stays. SA_SIGINFO is
    // checked because sa_handler may share storage with sa_sigaction. With the signal ignored,
    // writing to a closed connection fails with EPIPE instead of ending the process.
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO))
        signal(SIGPIPE, SIG_IGN);
}

// Fetches and clears the socket's pending error, 0 if there is none, as needed after a
// non-blocking connect(). -1 means the query itself failed.
int sock_get_so_error(int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        return -1;
    return err;
}

extern "C" int drop_file_cache_range(int fd, int64_t offset, int64_t len, int flag)
{
    if (fd < 0 || offset < 0 || len < 0)
        return -1;
    // Dirty pages are not dropped; with `flag` they are written out first.
    if (flag && fdatasync(fd) < 0 && errno != EINVAL)
        return -1;
    // posix_fadvise() returns its error number and does not set errno. The flush above covers the
    // whole file, not just the range.
    return posix_fadvise(fd, (off_t)offset, (off_t)len, POSIX_FADV_DONTNEED) == 0 ? 0 : -1;
}

extern "C" int drop_file_cache(int fd, int flag)
{
    // A length of 0 means up to the end of the file.
    return drop_file_cache_range(fd, 0, 0, flag);
}
