// orva-hotplug: the hot-plug service of a camera root (ORVA_ROOT). It
// watches the root's "/dev" with inotify and, when the card node
// "mmcblk0" appears or goes, sends the console command
//   sd_card plug_status {"status":1|0,"index":1}
// on message 36. orva-sdcard links the card node last and unlinks it last,
// so by then both block-device nodes are in place or gone.
//
//   orva-hotplug        runs until SIGTERM or SIGINT
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>

#include "platform/dms_cmd.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

void send_status(int status, uint32_t token)
{
    char param[48];
    snprintf(param, sizeof param, "{\"status\":%d,\"index\":1}", status);
    uint8_t buf[512];
    int n = dms_cmd_build_request(token, "sd_card", "plug_status", param, buf, sizeof buf);
    if (n < 0 || msg_send(MSG_DMS_CMD, buf, (uint32_t)n) != 0)
        fprintf(stderr, "orva-hotplug: send plug_status %d failed\n", status);
    else
        printf("plug_status %d\n", status);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 1) {
        fprintf(stderr, "usage: orva-hotplug\n");
        return 64;
    }
    (void)argv;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // It only sends: an endpoint of its own would never be read, and once
    // its queue filled every broadcast on the root would report it.
    std::string dev = orva_path("/dev");
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0 || inotify_add_watch(fd, dev.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
        fprintf(stderr, "orva-hotplug: cannot watch %s: %s\n", dev.c_str(), strerror(errno));
        return 1;
    }
    printf("watching %s\n", dev.c_str());
    fflush(stdout);
    uint32_t token = (uint32_t)getpid() << 8;
    alignas(struct inotify_event) char buf[4096];
    while (!g_stop) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0)
            continue;
        ssize_t n = read(fd, buf, sizeof buf);
        for (ssize_t off = 0; n > 0 && off < n;) {
            const auto *ev = reinterpret_cast<const struct inotify_event *>(buf + off);
            off += (ssize_t)(sizeof *ev + ev->len);
            if (ev->len == 0 || strcmp(ev->name, "mmcblk0") != 0)
                continue;
            send_status(ev->mask & (IN_CREATE | IN_MOVED_TO) ? 1 : 0, ++token);
        }
    }
    close(fd);
    msg_box_close();
    return 0;
}
