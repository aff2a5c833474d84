// Host-safe access to the kernel's network: interface ioctls, routes, packet
// sockets and ARP.
//
// On the device these calls act on its own interfaces. On a PC they reach the
// kernel only when the process runs in a network namespace of its own that a
// test made and the test asked for it with ORVA_NETNS=1. The opt-in is
// honoured only when the process's network namespace is not that of pid 1,
// so setting it by hand on the host changes nothing. Without it:
// - lookups (SIOCGIFINDEX, SIOCGIFFLAGS, SIOCGIFHWADDR, SIOCETHTOOL reads)
//   fail with ENODEV: every device reads as absent;
// - changes (flags, addresses, routes, MAC, MTU, bridges, ethtool writes)
//   do nothing and answer 0;
// - packet sockets cannot be opened and nothing is sent.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the calls below reach the kernel. Decided once per process (the
// first call logs the decision).
int orva_netns_enabled(void);

// ioctl on an interface control socket, under the rule above. Returns what
// ioctl returns (or the stand-in answer).
int orva_net_ioctl(int fd, unsigned long request, void *arg);

// socket(PF_PACKET, type, htons(protocol)); -1 with errno EPERM without the
// opt-in.
int orva_packet_socket(int type, int protocol);

// An ordinary datagram socket that may send onto the network (the DHCP
// client's unicast renewals); -1 with errno EPERM without the opt-in.
int orva_net_udp_socket(void);

// Tests: forget the decision so the next call takes it again from the
// environment.
void orva_netns_reset(void);

#ifdef __cplusplus
}
#endif
