// Interface objects and their ioctls (see nifc_if.h). Runs on the event loop.
#include "network/nifc_if.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "network/network_models.h"
#include "platform/netsafe.h"

namespace {

// Drives interface addresses, flags, routes, bridges and link speed through ioctls that all share
// this one datagram socket. system_if_sock_open must run before the other calls, since ctl fails
// with EBADF while the descriptor is -1. system_if_init names an object and clears its route
// records, and system_if_resolve adds the index that the bridge member calls need.
// system_if_config then combines the address, MTU and route helpers, and keeps in the object the
// gateways whose routes its next call has to remove. The device name and the rate limit of the
// port come from the datastore.
int g_sock = -1;

// Zeroing first matters because the request fields share a union, so stale bytes of an earlier
// request would otherwise be sent. Names are cut to 15 characters, which leaves room for the
// terminator in IFNAMSIZ.
void fill_name(ifreq &ifr, const char *name)
{
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, IFNAMSIZ, "%.15s", name);
}

// The address is stored unchanged, so callers pass it in network order.
void set_in(sockaddr *sa, uint32_t ip)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = ip;
    memcpy(sa, &sin, sizeof sin);
}

int ctl(unsigned long req, void *arg)
{
    if (g_sock < 0) {
        errno = EBADF;
        return -1;
    }
    return orva_net_ioctl(g_sock, req, arg);
}

// Builds one IPv4 route request for both adding and deleting. A null dev leaves the choice of
// device to the kernel. devname is a local buffer, which is enough because rt_dev is only needed
// until ctl returns.
int route(unsigned long req, const char *dev, uint32_t dst, uint32_t mask, uint32_t gw, short flags)
{
    rtentry rt{};
    set_in(&rt.rt_dst, dst);
    set_in(&rt.rt_genmask, mask);
    set_in(&rt.rt_gateway, gw);
    rt.rt_flags = (short)(flags | RTF_UP);
    char devname[IFNAMSIZ] = {};
    if (dev) {
        snprintf(devname, IFNAMSIZ, "%.15s", dev);
        rt.rt_dev = devname;
    }
    return ctl(req, &rt);
}

} // namespace

extern "C" int system_if_init(nifc_if *obj, uint32_t type, const char *name)
{
    if (!obj || !name)
        return -1;
    obj->type = type;
    snprintf(obj->name, sizeof obj->name, "%s", name);
    // Zero means that no route is recorded, so the first system_if_config has nothing to delete.
    obj->host_route = 0;
    obj->gateway_route = 0;
    return 0;
}

// Repeated calls keep the open socket and succeed. SOCK_CLOEXEC keeps the descriptor out of
// programs the process executes.
extern "C" int system_if_sock_open(void)
{
    if (g_sock >= 0)
        return 0;
    g_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g_sock < 0) {
        NIFC_LOG(3, "[NIFC]socket open failed: %s", strerror(errno));
        return -1;
    }
    return 0;
}

extern "C" int system_if_sock_close(void)
{
    if (g_sock >= 0)
        close(g_sock);
    g_sock = -1;
    return 0;
}

extern "C" int system_if_set_flags(const char *name, uint32_t set, uint32_t clear)
{
    if (!name)
        return -1;
    ifreq ifr;
    fill_name(ifr, name);
    if (ctl(SIOCGIFFLAGS, &ifr) < 0) {
        // An absent device keeps no flags: changing them is nothing to do.
        if (!orva_netns_enabled())
            return 0;
        NIFC_LOG(3, "[NIFC]Ioctl SIOCGIFFLAGS error on %s", name);
        return -1;
    }
    // The current flags are read first so that unrelated bits survive. A bit present in both masks
    // ends up cleared, because clear is applied last.
    ifr.ifr_flags = (short)((ifr.ifr_flags | set) & ~clear);
    if (ctl(SIOCSIFFLAGS, &ifr) < 0) {
        NIFC_LOG(3, "[NIFC]Ioctl SIOCSIFFLAGS error on %s", name);
        return -1;
    }
    return 0;
}

extern "C" int system_if_up(nifc_if *obj)
{
    return obj ? system_if_set_flags(obj->name, IFF_UP, 0) : -1;
}

extern "C" int system_if_down(nifc_if *obj)
{
    return obj ? system_if_set_flags(obj->name, 0, IFF_UP) : -1;
}

// Stores the kernel index that system_br_add_if and system_br_del_if use to identify the member. A
// failed lookup leaves -1 instead of an old index.
extern "C" int system_if_resolve(nifc_if *obj)
{
    if (!obj)
        return -1;
    ifreq ifr;
    fill_name(ifr, obj->name);
    if (ctl(SIOCGIFINDEX, &ifr) < 0) {
        NIFC_LOG(2, "[NIFC]Ioctl SIOCGIFINDEX error");
        obj->ifindex = -1;
        return -1;
    }
    obj->ifindex = ifr.ifr_ifindex;
    return 0;
}

extern "C" int system_if_set_mac(nifc_if *obj, const uint8_t *mac)
{
    if (!obj || !mac)
        return -1;
    ifreq ifr;
    fill_name(ifr, obj->name);
    // The kernel rejects an address whose family does not match the device type, so this must be
    // the Ethernet type.
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
    if (ctl(SIOCSIFHWADDR, &ifr) < 0) {
        NIFC_LOG(3, "[NIFC]Ioctl SIOCSIFHWADDR error");
        return -1;
    }
    return 0;
}

extern "C" int system_if_set_ip_mask(nifc_if *obj, uint32_t ip, uint32_t mask)
{
    if (!obj)
        return -1;
    ifreq ifr;
    fill_name(ifr, obj->name);
    set_in(&ifr.ifr_addr, ip);
    if (ctl(SIOCSIFADDR, &ifr) < 0) {
        NIFC_LOG(3, "[NIFC]Ioctl SIOCSIFADDR error");
        return -1;
    }
    // The mask goes second because setting an address makes the kernel pick a default mask by
    // address class, which would overwrite one set earlier. The request is refilled since address
    // and mask occupy the same union.
    fill_name(ifr, obj->name);
    set_in(&ifr.ifr_netmask, mask);
    if (ctl(SIOCSIFNETMASK, &ifr) < 0) {
        NIFC_LOG(3, "[NIFC]Ioctl SIOCSIFNETMASK error");
        return -1;
    }
    return 0;
}

extern "C" int system_if_set_mtu(nifc_if *obj, uint32_t mtu)
{
    if (!obj)
        return -1;
    ifreq ifr;
    fill_name(ifr, obj->name);
    ifr.ifr_mtu = (int)mtu;
    if (ctl(SIOCSIFMTU, &ifr) < 0) {
        NIFC_LOG(3, "[NIFC]Ioctl SIOCSIFMTU error, mtu = %u", mtu);
        return -1;
    }
    return 0;
}

extern "C" int system_if_add_gateway_route(nifc_if *obj, uint32_t gw)
{
    if (!obj)
        return -1;
    // Destination and mask of 0 make this the default route. No device is named, so the kernel
    // must already be able to reach gw through an existing route.
    if (route(SIOCADDRT, nullptr, 0, 0, gw, RTF_GATEWAY) < 0) {
        NIFC_LOG(3, "[NIFC]Ioctl SIOCADDRT (default route) error: %s", strerror(errno));
        return -1;
    }
    return 0;
}

extern "C" int system_if_add_host_route(nifc_if *obj, uint32_t gw)
{
    if (!obj)
        return -1;
    // A full mask without a gateway marks the single address gw as directly reachable on this
    // device.
    if (route(SIOCADDRT, obj->name, gw, 0xFFFFFFFFu, 0, RTF_HOST) < 0) {
        NIFC_LOG(3, "[NIFC]Ioctl SIOCADDRT (host route) error: %s", strerror(errno));
        return -1;
    }
    return 0;
}

extern "C" int system_if_del_gateway_route(nifc_if *obj, uint32_t gw)
{
    if (!obj)
        return -1;
    if (route(SIOCDELRT, nullptr, 0, 0, gw, RTF_GATEWAY) < 0) {
        NIFC_LOG(1, "[NIFC]Ioctl SIOCDELRT (default route) error: %s", strerror(errno));
        return -1;
    }
    return 0;
}

extern "C" int system_if_del_host_route(nifc_if *obj, uint32_t gw)
{
    if (!obj)
        return -1;
    if (route(SIOCDELRT, obj->name, gw, 0xFFFFFFFFu, 0, RTF_HOST) < 0) {
        NIFC_LOG(1, "[NIFC]Ioctl SIOCDELRT (host route) error: %s", strerror(errno));
        return -1;
    }
    return 0;
}

extern "C" int system_br_add_bridge(nifc_if *obj)
{
    if (!obj)
        return -1;
    char name[IFNAMSIZ] = {};
    // The bridge ioctls take a bare name of IFNAMSIZ bytes, not an ifreq, hence the full zeroed
    // buffer.
    snprintf(name, IFNAMSIZ, "%.15s", obj->name);
    // An existing bridge counts as success, so setup can be repeated.
    if (ctl(SIOCBRADDBR, name) < 0 && errno != EEXIST) {
        NIFC_LOG(3, "[NIFC]Ioctl SIOCBRADDBR error: %s", strerror(errno));
        return -1;
    }
    return 0;
}

extern "C" int system_br_del_bridge(nifc_if *obj)
{
    if (!obj)
        return -1;
    char name[IFNAMSIZ] = {};
    snprintf(name, IFNAMSIZ, "%.15s", obj->name);
    // The kernel refuses to delete a bridge that is still up, so system_if_down has to come first.
    if (ctl(SIOCBRDELBR, name) < 0) {
        NIFC_LOG(3, "[NIFC]Ioctl SIOCBRDELBR error: %s", strerror(errno));
        return -1;
    }
    return 0;
}

extern "C" int system_br_add_if(nifc_if *bridge, nifc_if *member)
{
    if (!bridge || !member)
        return -1;
    ifreq ifr;
    fill_name(ifr, bridge->name);
    ifr.ifr_ifindex = member->ifindex;
    // EBUSY means the member already belongs to a bridge and is accepted as success.
    if (ctl(SIOCBRADDIF, &ifr) < 0 && errno != EBUSY) {
        NIFC_LOG(3, "[NIFC]Ioctl SIOCBRADDIF error: %s", strerror(errno));
        return -1;
    }
    return 0;
}

extern "C" int system_br_del_if(nifc_if *bridge, nifc_if *member)
{
    if (!bridge || !member)
        return -1;
    ifreq ifr;
    fill_name(ifr, bridge->name);
    ifr.ifr_ifindex = member->ifindex;
    if (ctl(SIOCBRDELIF, &ifr) < 0) {
        NIFC_LOG(3, "[NIFC]Ioctl SIOCBRDELIF error: %s", strerror(errno));
        return -1;
    }
    return 0;
}

extern "C" int system_if_config(nifc_if *obj, uint32_t mtu, uint32_t ip, uint32_t mask, uint32_t gw)
{
    if (!obj)
        return -1;
    // Old routes go in reverse order of their creation, because the default route may depend on
    // the host route. Failed deletions are ignored and the records cleared, as the route may
    // already be gone.
    if (obj->gateway_route) {
        system_if_del_gateway_route(obj, obj->gateway_route);
        obj->gateway_route = 0;
    }
    if (obj->host_route) {
        system_if_del_host_route(obj, obj->host_route);
        obj->host_route = 0;
    }
    // A failed address skips the MTU, yet the routes are still attempted and rc carries the
    // failure to the end.
    int rc = (system_if_set_ip_mask(obj, ip, mask) == 0 && system_if_set_mtu(obj, mtu) == 0) ? 0 : -1;
    if (((ip ^ gw) & mask) != 0) {
        int r = system_if_add_host_route(obj, gw);
        if (r == 0)
            obj->host_route = gw;
        else
            rc = r;
    }
    if (system_if_add_gateway_route(obj, gw) != 0)
        return -1;
    obj->gateway_route = gw;
    return rc;
}

// With autoneg set, the speed and duplex arguments are ignored and replaced from the stored
// capability.
extern "C" int system_if_setup_speed_duplex(nifc_if *obj, int speed, int duplex, int autoneg)
{
    if (!obj)
        return -1;
    if (autoneg) {
        WanCapability cap{};
        if (ds_read(PROTOCOL_WAN_CAP_PATH, &cap, sizeof cap) == 0) {
            NIFC_LOG(3, "[NIFC]Read %s Error", PROTOCOL_WAN_CAP_PATH);
            return -1;
        }
        static const int k_speed[] = {1000, 10, 10, 100, 100, 1000, 1000};
        static const int k_full[] = {1, 0, 1, 0, 1, 0, 1};
        // Values outside the tables fall back to entry 0, 1000 full duplex. A wan_max_rate of 3
        // gives 100 half duplex, and 9 gives entry 0.
        uint32_t r = cap.wan_max_rate < 7 ? cap.wan_max_rate : 0;
        speed = k_speed[r];
        duplex = k_full[r];
        msg_push_log(4, __func__, __LINE__, "[NIFC]Auto neg: Speed = %d, full_duplex = %d", speed, duplex);
    }
    ifreq ifr;
    fill_name(ifr, obj->name);
    ethtool_cmd ecmd{};
    ecmd.cmd = ETHTOOL_GSET;
    ifr.ifr_data = reinterpret_cast<char *>(&ecmd);
    if (ctl(SIOCETHTOOL, &ifr) < 0) {
        int e = errno;
        NIFC_LOG(2, "[NIFC]ioctl, error info:%s\n", strerror(e));
        return -1;
    }
    // The structure filled by ETHTOOL_GSET is sent back with only these fields changed, so the
    // other link settings are kept. ifr still points to it.
    ecmd.cmd = ETHTOOL_SSET;
    ecmd.speed = (uint16_t)(speed & 0xFFFF);
    ecmd.speed_hi = (uint16_t)((unsigned)speed >> 16);
    ecmd.duplex = duplex ? DUPLEX_FULL : DUPLEX_HALF;
    ecmd.autoneg = autoneg ? AUTONEG_ENABLE : AUTONEG_DISABLE;
    msg_push_log(4, __func__, __LINE__, "[NIFC]ecmd: speed = %d, duplex = %d, autoneg = %d.", speed, duplex ? 1 : 0,
                 autoneg ? 1 : 0);
    if (ctl(SIOCETHTOOL, &ifr) < 0) {
        NIFC_LOG(2, "[NIFC]ioctl, error info:%s\n", strerror(errno));
        return -1;
    }
    return 0;
}

extern "C" int system_set_wan_rate(nifc_if *obj, uint32_t wan_rate)
{
    msg_push_log(4, __func__, __LINE__, "[NIFC]wan_rate %d.", (int)wan_rate);
    int rc;
    switch (wan_rate) {
    case WAN_RATE_AUTO: rc = system_if_setup_speed_duplex(obj, 0, 0, 1); break;
    case WAN_RATE_10F: rc = system_if_setup_speed_duplex(obj, 10, 1, 0); break;
    case WAN_RATE_10H: rc = system_if_setup_speed_duplex(obj, 10, 0, 0); break;
    case WAN_RATE_100F: rc = system_if_setup_speed_duplex(obj, 100, 1, 0); break;
    case WAN_RATE_100H: rc = system_if_setup_speed_duplex(obj, 100, 0, 0); break;
    case WAN_RATE_1000F: rc = system_if_setup_speed_duplex(obj, 1000, 1, 0); break;
    // An unknown rate is reported apart from a device failure, which becomes DS_ERR_INTERNAL
    // below.
    default: return DS_ERR_UNSUPPORTED;
    }
    return rc == 0 ? 0 : DS_ERR_INTERNAL;
}

// Returns 1 with link, 0 without, and -1 when the query itself failed, so callers should not treat
// the result as a plain boolean.
extern "C" int system_get_wan_phy_status(const char *name)
{
    if (!name)
        return -1;
    ifreq ifr;
    fill_name(ifr, name);
    ethtool_value ev{};
    ev.cmd = ETHTOOL_GLINK;
    ifr.ifr_data = reinterpret_cast<char *>(&ev);
    if (ctl(SIOCETHTOOL, &ifr) < 0)
        return -1;
    return ev.data ? 1 : 0;
}

// buf must hold as many bytes as the ifname field of IfConfig, terminator included. It is left
// untouched on failure.
extern "C" int get_wan_dev_name(char *buf)
{
    if (!buf)
        return -1;
    IfConfig c{};
    if (ds_read(IF_CONFIG_PATH, &c, sizeof c) == 0) {
        NIFC_LOG(3, "[NIFC]Read wan config error");
        return -1;
    }
    // The stored record may lack a terminator, and strlen below relies on one.
    c.ifname[sizeof c.ifname - 1] = 0;
    if (!c.ifname[0]) {
        NIFC_LOG(3, "[NIFC]Get ifname failed.");
        return -1;
    }
    memcpy(buf, c.ifname, strlen(c.ifname) + 1);
    return 0;
}
