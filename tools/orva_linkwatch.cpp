// orva-linkwatch: stands in for the device service that reports cable
// changes. It follows the carrier of one Ethernet device over netlink and,
// on each change, sends the network module's console command
// "wan_status.phy_status" {"status": 0 or 1} on message 36.
//
//     orva-linkwatch [ETHNAME]      (default "eth0"; ORVA_ROOT names the camera)
//
// It only runs under the ORVA_NETNS=1 opt-in in a network namespace of its
// own (the same rule as the camera's interface calls): on the host it says
// so and ends.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/dms_cmd.h"
#include "platform/msg.h"
#include "platform/netsafe.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int)
{
    g_stop = 1;
}

int carrier_of(const char *name)
{
    char path[128];
    snprintf(path, sizeof path, "/sys/class/net/%s/carrier", name);
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    int v = -1;
    if (fscanf(f, "%d", &v) != 1)
        v = 0;   // a device that is down has no carrier to read
    fclose(f);
    return v ? 1 : 0;
}

void report(int status)
{
    char param[32];
    snprintf(param, sizeof param, "{\"status\":%d}", status);
    std::vector<uint8_t> req(DMS_CMD_HEADER_LEN + sizeof param + 1);
    int n = dms_cmd_build_request((uint32_t)getpid(), "network", "wan_status.phy_status", param, req.data(),
                                  req.size());
    if (n > 0)
        msg_send(MSG_DMS_CMD, req.data(), (uint32_t)n);
    printf("carrier %d\n", status);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    const char *name = argc > 1 ? argv[1] : "eth0";
    if (!orva_netns_enabled()) {
        fprintf(stderr, "orva-linkwatch: no ORVA_NETNS opt-in in a namespace of its own; nothing to watch\n");
        return 2;
    }
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    if (msg_box_init(0) != 0) {
        fprintf(stderr, "orva-linkwatch: no message bus\n");
        return 1;
    }
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        perror("orva-linkwatch: netlink");
        return 1;
    }
    int last = carrier_of(name);
    printf("watching %s, carrier %d\n", name, last);
    fflush(stdout);
    while (!g_stop) {
        // The bus delivers every message to every endpoint: drain ours.
        pollfd p[2] = {{fd, POLLIN, 0}, {msg_get_fd(), POLLIN, 0}};
        if (poll(p, 2, 500) <= 0)
            continue;
        if (p[1].revents & POLLIN)
            msg_recv_handler(msg_get_fd(), nullptr);
        if (!(p[0].revents & POLLIN))
            continue;
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            continue;
        bool ours = false;
        for (nlmsghdr *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, (unsigned)n); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type != RTM_NEWLINK)
                continue;
            auto *ifi = static_cast<ifinfomsg *>(NLMSG_DATA(h));
            char ifname[IF_NAMESIZE] = {};
            if (if_indextoname((unsigned)ifi->ifi_index, ifname) && strcmp(ifname, name) == 0)
                ours = true;
        }
        if (!ours)
            continue;
        int now = carrier_of(name);
        if (now >= 0 && now != last) {
            last = now;
            report(now);
        }
    }
    msg_box_close();
    close(fd);
    return 0;
}
