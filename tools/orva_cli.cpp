// orva-cli: runs one console command of a module over message 36.
//
//   orva-cli call OBJECT COMMAND [PARAM] [--timeout SEC]
//
// Prints what the command printed. Exit status 0 on success, 1 when the
// command reported an error ("error_code: N" on standard error), 2 when no
// module answered within the time-out (5 s unless given).
#include "platform/dms_cmd.h"
#include "platform/inet.h"
#include "platform/msg.h"

#include "platform/bytes.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Call {
    uint32_t token = 0;
    bool answered = false;
    int32_t result = 0;
    std::string text;
};

Call g_call;

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: orva-cli call OBJECT COMMAND [PARAM] [--timeout SEC]\n");
    exit(64);
}

int on_reply(uint32_t id, const void *data, uint32_t len)
{
    (void)id;
    const auto *p = static_cast<const uint8_t *>(data);
    if (g_call.answered || len < 8 || get_le32(p) != g_call.token)
        return 0;   // someone else's answer
    g_call.answered = true;
    g_call.result = static_cast<int32_t>(get_le32(p + 4));
    g_call.text.assign(reinterpret_cast<const char *>(p + 8), len - 8);
    inet_stop_loop();
    return 0;
}

void on_timeout(void *arg)
{
    (void)arg;
    inet_stop_loop();
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<const char *> pos;
    double timeout = 5.0;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--timeout")) {
            if (++i >= argc)
                usage();
            char *end = nullptr;
            timeout = strtod(argv[i], &end);
            if (!end || *end || timeout < 0 || timeout > 86400)
                usage();
        } else {
            pos.push_back(argv[i]);
        }
    }
    if (pos.size() < 3 || pos.size() > 4 || strcmp(pos[0], "call") != 0)
        usage();
    const char *object = pos[1];
    const char *command = pos[2];
    const char *param = pos.size() == 4 ? pos[3] : "";

    if (getrandom(&g_call.token, sizeof g_call.token, 0) != sizeof g_call.token)
        g_call.token = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(time(nullptr));

    std::vector<uint8_t> req(MSG_MAX_PAYLOAD);
    int n = dms_cmd_build_request(g_call.token, object, command, param, req.data(), req.size());
    if (n < 0) {
        fprintf(stderr, "orva-cli: object, command or parameter too long\n");
        return 64;
    }
    if (inet_init(0) != 0 || msg_box_init(0) != 0) {
        fprintf(stderr, "orva-cli: cannot join the bus: %s\n", strerror(errno));
        return 2;
    }
    msg_attach_handler(MSG_DMS_CMD_REPLY, on_reply);
    inet_add_socket(msg_get_fd(), msg_recv_handler, nullptr, 0);
    inet_add_high_precision_timer(on_timeout, nullptr, static_cast<uint64_t>(timeout * 1000.0 + 0.5), 1);
    // A peer that is slow to read still gets the request; the answer decides.
    msg_send(MSG_DMS_CMD, req.data(), static_cast<uint32_t>(n));
    inet_start_loop();
    msg_box_close();

    if (!g_call.answered) {
        fprintf(stderr, "orva-cli: no answer from %s\n", object);
        return 2;
    }
    fwrite(g_call.text.data(), 1, g_call.text.size(), stdout);
    fflush(stdout);
    if (g_call.result != 0) {
        fprintf(stderr, "error_code: %d\n", g_call.result);
        return 1;
    }
    return 0;
}
