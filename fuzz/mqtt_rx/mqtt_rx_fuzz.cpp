// What a broker sends, as the MQTT client's receive state machine and packet
// handling take it: arbitrary bytes cut into reads at arbitrary points, in
// every session status, with publishes pending and with an owner that tears
// the client down from inside its event callback.
//
// Input: byte 0 bits 0-1 the status to start in, bit 2 three QoS 1
// publishes pending first, bit 3 the owner destroys the client on its first
// event, bit 4 it stops it instead; byte 1 (low 4 bits) the number of cut
// bytes that follow, each one read's length minus one; the rest the bytes
// from the broker (what the cuts leave goes in reads of 2048).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/sem.h>
#include <sys/shm.h>

#include "cloud/cloud_log.h"
#include "cloud/mqtt_client.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

namespace {

int g_action = 0;   // 1 destroy, 2 stop on the first event
bool g_destroyed = false;
bool g_acted = false;

void on_event(mqtt_client_ctx *c, int event, void *data)
{
    if (event < 0 || event > 9)
        std::abort();
    if (event == MQTT_EVENT_PUBLISH) {
        auto *m = static_cast<mqtt_rx_message *>(data);
        if (!m || !m->topic || !m->payload)
            std::abort();
        // Both are terminated copies: reading them to the end must stay
        // inside their allocations.
        volatile size_t n = strlen(m->topic) + strlen(m->payload);
        (void)n;
    }
    if (!g_acted && g_action) {
        g_acted = true;
        if (g_action == 1) {
            mqtt_client_destroy(c);
            g_destroyed = true;
        } else {
            mqtt_client_stop(c, 1);
        }
    }
}

const char *const k_topics[] = {"$ztiot/things/ID/a", "$ztiot/things/ID/b", "$ztiot/things/ID/c"};

bool setup()
{
    static std::string root;
    char tmpl[] = "/tmp/orva-fuzz-mqtt-XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    root = tmpl;
    orva_set_root(root.c_str());
    std::atexit([] {
        // The persistent log's areas under this root, then the root.
        for (key_t base : {LOG_MAIN_SEM_KEY, LOG_MAIN_SHM_KEY, LOG_ERR_SEM_KEY, LOG_ERR_SHM_KEY}) {
            key_t key = orva_ipc_key(base);
            int shmid = shmget(key, 0, 0);
            if (shmid >= 0)
                shmctl(shmid, IPC_RMID, nullptr);
            int semid = semget(key, 0, 0);
            if (semid >= 0)
                semctl(semid, 0, IPC_RMID);
        }
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    });
    inet_init(0);
    cloud_iot_logger()->threshold = CLOUD_LOG_OFF;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = setup();
    if (!ready || size < 2)
        return 0;
    uint8_t flags = data[0];
    size_t cuts = data[1] & 15;
    if (size < 2 + cuts)
        return 0;
    const uint8_t *cut = data + 2;
    const uint8_t *stream = data + 2 + cuts;
    size_t left = size - 2 - cuts;

    mqtt_client_config cfg = {};
    cfg.event_cb = on_event;
    for (int i = 0; i < 3; i++)
        cfg.topics[i] = k_topics[i];
    cfg.topic_count = 3;
    cfg.host = "localhost";
    cfg.port = 8883;
    cfg.connect = mqtt_connect_options_initializer;
    cfg.connect.clientID.cstring = "ID";
    mqtt_client_ctx *c = mqtt_client_new_unconnected(&cfg);
    if (!c)
        return 0;
    g_action = (flags & 8) ? 1 : (flags & 16) ? 2 : 0;
    g_destroyed = false;
    g_acted = false;
    if (flags & 4) {
        mqtt_set_status(c, MQTT_STATUS_CONNECTED);
        for (int i = 0; i < 3; i++) {
            mqtt_message m = {};
            m.qos = 1;
            m.payload = (void *)"p";
            m.payloadlen = 1;
            mqtt_publish(c, "t", &m);
        }
    }
    mqtt_set_status(c, (mqtt_status)(flags & 3));

    size_t k = 0;
    while (left > 0 && !g_destroyed) {
        size_t n = k < cuts ? (size_t)cut[k++] + 1 : MQTT_RECV_CHUNK;
        if (n > left)
            n = left;
        mqtt_client_feed(c, stream, (int)n);
        stream += n;
        left -= n;
    }
    if (!g_destroyed) {
        if (c->pending_count < 0 || c->pending_count > MQTT_MAX_PENDING || c->rx_state < 0 || c->rx_state > 2 ||
            (c->rx_state == 2 && (!c->rx_body || c->rx_remaining > MQTT_MAX_CONTENT)))
            std::abort();
        mqtt_client_destroy(c);
    }
    return 0;
}
