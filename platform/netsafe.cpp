// Host safety of the network calls (see netsafe.h).
#include "platform/netsafe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/msg.h"

namespace {

#define NETSAFE_LOG(level, ...) msg_debug(0, LOG_SUBMOD_NONE, (level), __func__, __LINE__, __VA_ARGS__)

// -1 undecided, 0 off, 1 on.
std::atomic<int> g_state{-1};

// Identity of a process's network namespace. The namespace link of pid 1 is
// often unreadable (it needs ptrace rights over pid 1); the inode of the
// process's own "/proc/<pid>/net/dev" entry then tells the namespaces apart,
// since every namespace has its own proc entries. These are the real /proc
// of the kernel on purpose: the question is about the host, not the camera
// root.
bool ns_id(const char *pid, dev_t *dev, ino_t *ino)
{
    char path[64];
    struct stat st {};
    snprintf(path, sizeof path, "/proc/%s/ns/net", pid);
    if (stat(path, &st) == 0) {
        *dev = st.st_dev;
        *ino = st.st_ino;
        return true;
    }
    return false;
}

bool net_dev_id(const char *pid, dev_t *dev, ino_t *ino)
{
    char path[64];
    struct stat st {};
    snprintf(path, sizeof path, "/proc/%s/net/dev", pid);
    if (stat(path, &st) != 0)
        return false;
    *dev = st.st_dev;
    *ino = st.st_ino;
    return true;
}

// 1 when this process is in a network namespace other than pid 1's; 0 when
// it is the same or that cannot be told.
int own_namespace()
{
    dev_t d1, d2;
    ino_t i1, i2;
    if (ns_id("self", &d1, &i1) && ns_id("1", &d2, &i2))
        return (d1 != d2 || i1 != i2) ? 1 : 0;
    if (net_dev_id("self", &d1, &i1) && net_dev_id("1", &d2, &i2))
        return (d1 != d2 || i1 != i2) ? 1 : 0;
    return 0;
}

int decide()
{
    int s = g_state.load();
    if (s >= 0)
        return s;
    const char *v = getenv("ORVA_NETNS");
    int on = 0;
    if (v && strcmp(v, "1") == 0) {
        if (own_namespace()) {
            on = 1;
            NETSAFE_LOG(1, "[NET]network namespace of its own: interface changes and packet sockets enabled");
        } else {
            NETSAFE_LOG(2, "[NET]ORVA_NETNS=1 ignored: this is the host's network namespace");
        }
    } else {
        NETSAFE_LOG(2, "[NET]no ORVA_NETNS opt-in: devices read as absent, interface changes do nothing");
    }
    int expected = -1;
    g_state.compare_exchange_strong(expected, on);
    return g_state.load();
}

bool is_lookup(unsigned long request)
{
    switch (request) {
    case SIOCGIFINDEX:
    case SIOCGIFFLAGS:
    case SIOCGIFHWADDR:
    case SIOCGIFADDR:
    case SIOCGIFNETMASK:
    case SIOCGIFMTU:
    case SIOCETHTOOL:   // reads and writes share the request: the device is absent
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" int orva_netns_enabled(void)
{
    return decide();
}

extern "C" void orva_netns_reset(void)
{
    g_state.store(-1);
}

extern "C" int orva_net_ioctl(int fd, unsigned long request, void *arg)
{
    if (decide())
        return ioctl(fd, request, arg);
    if (is_lookup(request)) {
        errno = ENODEV;
        return -1;
    }
    return 0;
}

extern "C" int orva_packet_socket(int type, int protocol)
{
    if (!decide()) {
        errno = EPERM;
        return -1;
    }
    return socket(PF_PACKET, type | SOCK_CLOEXEC, htons(static_cast<uint16_t>(protocol)));
}

extern "C" int orva_net_udp_socket(void)
{
    if (!decide()) {
        errno = EPERM;
        return -1;
    }
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
}
