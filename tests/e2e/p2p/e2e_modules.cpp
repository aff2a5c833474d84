// Registration list of the P2P test camera: the real start-up, the shared
// models, the "p2p" module, the console command that runs JSON requests,
// and in place of the HTTP streaming server a small echo service that takes
// the UDT clients the p2p module makes of its punched sockets and answers
// every line it receives with "echo " and the line.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/models.h"
#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "core/orva_main.h"
#include "platform/inet.h"
#include "streaming/p2p/p2p.h"
#include "streaming/p2p/p2p_udt.h"
#include "tests/e2e/common/e2e_console.h"

namespace {

struct EchoClient {
    P2pUdtClient *c;
    std::string line;      // the line being received
    std::string pending;   // bytes still to send back
};

std::vector<EchoClient> g_clients;
int g_timer = -1;

// Every 20 ms on the event loop: read what arrived, send back what is due.
void echo_poll(void *)
{
    for (size_t i = 0; i < g_clients.size();) {
        EchoClient &e = g_clients[i];
        char buf[4096];
        int n = P2PUdtGetBuffer(e.c, buf, sizeof buf);
        bool broken = n < 0;
        for (int k = 0; k < n; k++) {
            e.line.push_back(buf[k]);
            if (buf[k] == '\n') {
                e.pending += "echo " + e.line;
                e.line.clear();
            }
        }
        if (!broken && !e.pending.empty()) {
            int s = p2p_send(e.c, e.pending.data(), static_cast<int>(e.pending.size()));
            if (s > 0)
                e.pending.erase(0, static_cast<size_t>(s));
            else if (s != -5 && s != 0)
                broken = true;
        }
        if (broken) {
            std::printf("[E2E]echo client %u gone (state %d)\n", e.c->id, p2p_udt_state(e.c));
            std::fflush(stdout);
            P2PFree(e.c);
            g_clients.erase(g_clients.begin() + static_cast<long>(i));
            continue;
        }
        i++;
    }
}

int echo_accept(void *, int udp_sock, const char *peer_ip, P2pUdtClient *c)
{
    std::printf("[E2E]echo client %u from %s:%u on socket %d\n", c->id, peer_ip, c->peer_port, udp_sock);
    std::fflush(stdout);
    g_clients.push_back(EchoClient{c, {}, {}});
    return 0;
}

// Starts after "p2p" (modules outside the fixed start order come last), so
// the clients of the p2p module's hand-over come here.
int echo_start()
{
    p2p_http_ops ops{echo_accept, nullptr, nullptr};
    p2p_udt_set_http_ops(&ops);
    g_timer = inet_add_high_precision_timer(echo_poll, nullptr, 20, -1);
    return 0;
}

int echo_stop()
{
    if (g_timer > 0)
        inet_del_timer(g_timer);
    for (EchoClient &e : g_clients)
        P2PFree(e.c);
    g_clients.clear();
    p2p_clients_cleanup();
    return 0;
}

const ds_module_desc k_echo = {.name = "e2e_udt_echo", .init = nullptr, .check = nullptr, .reload = nullptr,
                               .start = echo_start, .stop = echo_stop, .table_count = 0, .tables = nullptr,
                               .watch_count = 0, .watches = nullptr};

const dms_cmd_entry k_cmds[] = {{"request", e2e::cmd_request}};

__attribute__((constructor)) void orva_register_all()
{
    preinit_main();
    orva_models_register();
    p2p_register();
    ds_register_module("e2e_udt_echo", &k_echo);
    e2e::attach_console(k_cmds, 1);
}

} // namespace
