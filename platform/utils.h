// Checksums, byte order, text and socket helpers of the platform.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>

#ifdef __cplusplus
extern "C" {
#endif

// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, no reflection).
uint16_t crc16(const void *buf, size_t len);
// Internet checksum (ones' complement of the ones' complement sum) over
// big-endian 16-bit words: store the result big-endian (put_be16).
uint16_t checksum(const void *buf, size_t len);

uint64_t htonll(uint64_t v);
uint64_t ntohll(uint64_t v);

// URL encoding (RFC 3986 unreserved characters kept, others %XX). Return the
// output length, or -1 when it does not fit `size` (with its terminator).
int urlencode(const char *in, char *out, size_t size);
// Decoding refuses a "%" not followed by two hex digits, and "%00"; `out`
// may be `in` (decoding in place).
int urldecode(const char *in, char *out, size_t size);   // "+" becomes " "

// Hex text of `n` bytes ("0a1b..."), lower case unless `upper`. Returns the
// text length or -1 when `size` < 2n + 1.
int bytes_to_hex_str(const void *bytes, size_t n, char *out, size_t size, int upper);
// Value of one hex digit (either case), or -1 when `c` is none.
int hex_digit_value(int c);

// Validators: 1 valid, 0 not.
int valid_ip_addr(const char *text);      // dotted IPv4: four parts 0-255, no leading zeros
int is_multi_ip(const char *text);        // dotted IPv4 in 224.0.0.0/4
int valid_domain(const char *text);       // host name of labels (letters, digits, '-')

// Socket helpers: 0 or -1 (the create functions return the descriptor).
int sock_non_block(int fd);
int sock_fd_add(int fd, int max_fd, fd_set *set);   // returns the new highest descriptor
int sock_create_udp(void);
int sock_create_tcp(void);
// The same, bound to `port` on every address (SO_REUSEADDR); -1 on failure.
int sock_create_udp_bound(uint16_t port);
int sock_create_tcp_bound(uint16_t port);
// Multicast options of a datagram socket: the TTL of what it sends, the
// membership of `group` (dotted text) on the interface of address `ifaddr`
// (network order, INADDR_ANY for any), and the interface it sends from.
int sock_mcast_ttl(int fd, int ttl);
int sock_mcast_group(int fd, const char *group, uint32_t ifaddr);
int sock_mcast_if(int fd, uint32_t ifaddr);
// The socket's pending error (SO_ERROR), or -1 when it cannot be read.
int sock_get_so_error(int fd);
// A write to a socket whose peer has gone must not end the process. The
// camera process catches SIGPIPE itself (and logs it); in a process that
// left it at the default (tools, tests) this ignores it. Servers call it
// before they open sockets.
void sock_guard_sigpipe(void);

// UTF-8 to GB2312 (EUC-CN, iconv): writes the whole characters of `in`
// (`in_len` bytes) that fit `out` with a terminating NUL, and returns the
// bytes written (without the NUL); 0 for an empty text, bad UTF-8 anywhere
// in `in`, a character GB2312 lacks, or no room for one character.
int charsetUTF8ToGB2312String(char *out, size_t out_size, const char *in, size_t in_len);

// Drops the page cache of a file (posix_fadvise); with `flag` non-zero the
// file's dirty data is written out first so it can be dropped too. 0 or -1.
int drop_file_cache(int fd, int flag);
// The same for `len` bytes from `offset` (len 0: to the end).
int drop_file_cache_range(int fd, int64_t offset, int64_t len, int flag);

#ifdef __cplusplus
}
#endif
