// The DHCP packet layer shared by the DHCP client and server: a 996-byte
// message buffer in wire layout, the option table, option search with
// overload, option building, and sending and receiving with hand-made IP
// and UDP headers over a packet socket or through an ordinary UDP socket.
// Nothing here keeps state between calls.
//
// The message functions work on a buffer of DHCP_MSG_SIZE bytes; the frame
// checks work on spans of any length. Multi-byte fields are read and
// written in network order, field by field.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    DHCP_MSG_SIZE = 996,
    DHCP_SNAME_OFF = 44,
    DHCP_SNAME_LEN = 64,
    DHCP_FILE_OFF = 108,
    DHCP_FILE_LEN = 128,
    DHCP_COOKIE_OFF = 236,
    DHCP_OPT_OFF = 240,
    DHCP_OPT_LEN = 756,
    // Options we build stay within the first 307 bytes of the option area.
    DHCP_BUILD_LIMIT = 305,
    DHCP_FRAME_SIZE = 1024,
    DHCP_IP_UDP_LEN = 28,
};
#define DHCP_MAGIC 0x63825363u

// Header fields.
enum {
    DHCP_F_OP = 0,
    DHCP_F_HTYPE = 1,
    DHCP_F_HLEN = 2,
    DHCP_F_HOPS = 3,
    DHCP_F_XID = 4,
    DHCP_F_SECS = 8,
    DHCP_F_FLAGS = 10,
    DHCP_F_CIADDR = 12,
    DHCP_F_YIADDR = 16,
    DHCP_F_SIADDR = 20,
    DHCP_F_GIADDR = 24,
    DHCP_F_CHADDR = 28,
};
#define DHCP_FLAG_BROADCAST 0x8000u

enum {
    DHCP_PADDING = 0x00,
    DHCP_SUBNET = 0x01,
    DHCP_ROUTER = 0x03,
    DHCP_DNS_SERVER = 0x06,
    DHCP_HOST_NAME = 0x0c,
    DHCP_REQUESTED_IP = 0x32,
    DHCP_LEASE_TIME = 0x33,
    DHCP_OPTION_OVERLOAD = 0x34,
    DHCP_MESSAGE_TYPE = 0x35,
    DHCP_SERVER_ID = 0x36,
    DHCP_PARAM_REQ = 0x37,
    DHCP_MAX_SIZE = 0x39,
    DHCP_VENDOR = 0x3c,
    DHCP_CLIENT_ID = 0x3d,
    DHCP_4G_ROUTER = 0xf1,
    DHCP_END = 0xff,
};

enum {
    DHCPDISCOVER = 1,
    DHCPOFFER = 2,
    DHCPREQUEST = 3,
    DHCPDECLINE = 4,
    DHCPACK = 5,
    DHCPNAK = 6,
    DHCPRELEASE = 7,
    DHCPINFORM = 8,
};

// Option types (low 4 bits of the flag byte) and flags.
enum {
    OPTION_NONE = 0,
    OPTION_IP = 1,
    OPTION_IP_PAIR = 2,
    OPTION_STRING = 3,
    OPTION_BOOLEAN = 4,
    OPTION_U8 = 5,
    OPTION_U16 = 6,
    OPTION_S16 = 7,
    OPTION_U32 = 8,
    OPTION_S32 = 9,
    OPTION_TYPE_MASK = 0x0f,
    OPTION_REQ = 0x10,
    OPTION_LIST = 0x20,
};

typedef struct dhcp_option {
    char name[10];
    uint8_t flags;
    uint8_t code;
} dhcp_option;

extern const dhcp_option dhcp_options[];
extern const int dhcp_option_count;
// Length of each option type's value (index by type).
extern const uint8_t dhcp_option_lengths[];

// Pointer to the data of the first option `code` (its length byte sits just
// before it), or NULL. Follows option overload into the file and sname
// fields.
const uint8_t *dhcp_get_option(const uint8_t *msg, int code);
// Index of the END byte of an option area of DHCP_OPT_LEN bytes (the area
// length when it has none).
int dhcp_end_option(const uint8_t *options);
// Appends {code, length, data...} before END and writes a new END. Bytes
// added, or 0 when END index + length would reach DHCP_BUILD_LIMIT.
int dhcp_add_option_string(uint8_t *options, const uint8_t *option);
// Appends a table option with the low-order bytes of `value` in the
// device's (little-endian) byte order: callers pass addresses and 32-bit
// quantities already in network order. 0 for a code the table lacks or of
// length 0.
int dhcp_add_simple_option(uint8_t *options, int code, uint32_t value);
// Zeroes the message and fills op, htype, hlen, cookie, END and option 53.
void dhcp_init_header(uint8_t *msg, int type);
// Header, cookie and options up to and including END.
int dhcp_message_length(const uint8_t *msg);
// Sets the BROADCAST flag of a BOOTREQUEST whose vendor class is one whose
// clients need broadcast replies ("MSFT 98").
void dhcp_vendor_broadcast(uint8_t *msg);

// The whole IPv4 + UDP frame of `msg` into `frame` (DHCP_FRAME_SIZE bytes).
// Addresses in network order, ports in host order. Returns its length.
int dhcp_build_frame(const uint8_t *msg, uint32_t src_ip, int src_port, uint32_t dst_ip, int dst_port,
                     uint8_t *frame);
// Checks one received IPv4 frame and copies its DHCP payload into `msg`
// (DHCP_MSG_SIZE bytes, zeroed first). `check_udp` 0 skips the UDP checksum
// (the kernel has not computed it yet). Returns the payload length, or -2
// with *why set to the reason text.
int dhcp_check_frame(const uint8_t *frame, size_t len, int check_udp, uint8_t *msg, const char **why);

// Interface index and MAC of a device. 0 or -1.
int dhcp_read_interface(const char *name, int *ifindex, uint8_t *mac);
// Sends over a packet socket with hand-made headers. Bytes sent or -1.
int dhcp_send_raw_packet(const uint8_t *msg, uint32_t src_ip, int src_port, uint32_t dst_ip, int dst_port,
                         const uint8_t *dst_mac, int ifindex);
// Sends over a UDP socket bound to src and connected to dst. Bytes or -1.
int dhcp_send_kernel_packet(const uint8_t *msg, uint32_t src_ip, int src_port, uint32_t dst_ip, int dst_port);
// Reads one datagram of a UDP socket: bytes, -1 on a read error, -2 on a bad
// cookie.
int dhcp_recv_kernel_packet(uint8_t *msg, int fd);
// Reads one frame of the packet socket: the DHCP payload length, negative
// on errors and rejected frames.
int dhcp_recv_raw_packet(uint8_t *msg, int fd);
// The client's packet socket on `ifindex`: UDP to port 68 only. fd or -1.
int dhcp_client_raw_socket(int ifindex);

#ifdef __cplusplus
}
#endif
