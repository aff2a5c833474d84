// Address checks, ARP probing, the pseudo-header checksum and MAC text of the
// platform library. IPv4 addresses are u32 in network byte order (as they
// sit in the data store) unless a function says otherwise.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Whether an interface setting is usable: 0 valid, else the first rule it
// breaks (1 mtu, 2 address, 3 netmask, 4 gateway).
// - mtu from 576 to 1500;
// - netmask non-zero and contiguous;
// - address a unicast host address (not 0.x.x.x, 127.x.x.x, 224.0.0.0 and
//   above) that is neither the subnet's network nor its broadcast address
//   (masks of /31 and /32 have neither);
// - gateway 0 (none), or a unicast address other than the address itself.
//   A gateway outside the subnet is valid: it gets a host route.
int check_valid_param(uint32_t mtu, uint32_t ip, uint32_t netmask, uint32_t gateway);

// The classful default mask of an address: class A 255.0.0.0, B 255.255.0.0,
// C 255.255.255.0, anything else 255.255.255.255 (network byte order).
uint32_t ip_network_id(uint32_t ip);

// Asks over ARP on `ifname` who has `test_ip`, from `from_ip` (0 for a probe
// that announces nothing) and `from_mac`, waiting up to `timeout_ms`.
// Returns 0 when a host answered for the address (an answer from
// `ignore_mac`, when given, does not count), 1 when none did, -1 when no
// probe could be sent (no packet socket, unknown device).
int arpping(uint32_t test_ip, uint32_t from_ip, const uint8_t *ignore_mac, const uint8_t *from_mac,
            const char *ifname, int timeout_ms);

// The ones' complement sum of big-endian 16-bit words, folded to 16 bits and
// not complemented: what a sender whose checksum is finished by its network
// card (or a veth that never finishes it) leaves in a UDP header over the
// pseudo-header. Compare it with the stored field as read big-endian.
uint16_t checksum_err(const void *buf, size_t len);

// Six bytes from "aa:bb:cc:dd:ee:ff", "aa-bb-cc-dd-ee-ff" or twelve hex
// digits (either case). 0, or -1 on any other text.
int hex_to_mac(const char *text, uint8_t mac[6]);

#ifdef __cplusplus
}
#endif
