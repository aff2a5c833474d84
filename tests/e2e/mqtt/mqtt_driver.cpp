// Test driver of the MQTT client: creates one client from a JSON
// description, takes commands on standard input (one per line) and prints
// every event, every connect-error report and every reconnect notice
// (message 0x5028) on standard output, one line each.
//
//   mqtt_driver DESCRIPTION.json
//   {"host": "localhost", "port": 8883, "topics": ["$ztiot/things/ID/a"],
//    "client_id": "ID", "keepalive": 235, "clean_session": 1,
//    "username": "u", "password": "p", "version": 4, "log_level": 1,
//    "will": {"topic": "...", "message": "...", "qos": 1, "retained": 0}}
//
// Commands: "pub QOS RETAIN TOPIC PAYLOAD", "burst N QOS TOPIC",
// "pending", "status", "stop", "reconnect", "destroy", "destroy_on EVENT"
// (destroy the client inside the callback of that event), "quit".
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <json-c/json.h>

#include <sstream>
#include <string>
#include <vector>

#include "cloud/cloud_log.h"
#include "cloud/mqtt_client.h"
#include "platform/inet.h"
#include "platform/msg.h"

namespace {

// Null whenever there is no client to command. It is also still null while mqtt_client_create
// runs, so an event raised inside that call cannot trigger destroy_on.
mqtt_client_ctx *g_client = nullptr;
// Filled once by load and passed to both create and reconnect; its char pointers refer to the
// strings below.
mqtt_client_config g_cfg = {};
// g_cfg.topics points into these strings, so the vector must not change after load.
std::vector<std::string> g_topics;
// One string per text field, because str overwrites the one it is given and an earlier pointer
// into it would no longer hold.
std::string g_host, g_id, g_user, g_pass, g_will_topic, g_will_msg;
// Input read so far that has not yet ended in a newline.
std::string g_line;
// Event number that triggers the destruction in on_event; it is not reset after it fires.
int g_destroy_on = -1;

void on_event(mqtt_client_ctx *c, int event, void *data)
{
    // The payload is printed as a C string, so the length shown counts up to its first zero byte.
    if (event == MQTT_EVENT_PUBLISH && data) {
        auto *m = static_cast<mqtt_rx_message *>(data);
        printf("EVENT 1 %s %zu %s\n", m->topic, strlen(m->payload), m->payload);
    } else {
        printf("EVENT %d\n", event);
    }
    // Comes after the printing, since the message in data is read there. Clearing g_client keeps
    // main from destroying the same client again on the way out.
    if (event == g_destroy_on && c == g_client) {
        mqtt_client_destroy(c);
        g_client = nullptr;
        printf("DESTROYED\n");
    }
}

// Prints the id and the bytes in hex: id 0x5028 with bytes 01 0a gives "MSG 5028 010a", and an
// empty message gives just "MSG 5028".
int on_reconnect_msg(uint32_t id, const void *data, uint32_t len)
{
    printf("MSG %x", id);
    for (uint32_t i = 0; i < len; i++)
        printf("%s%02x", i ? "" : " ", static_cast<const uint8_t *>(data)[i]);
    printf("\n");
    return 0;
}

// Copies the text into `keep`, so the pointer outlives the JSON tree that load frees. An absent
// key and a JSON null both give nullptr.
const char *str(json_object *o, const char *k, std::string &keep)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(o, k, &v) || !v)
        return nullptr;
    keep = json_object_get_string(v);
    return keep.c_str();
}

// `def` stands in only for an absent or null key; a value of another type goes through json-c's
// own conversion to int.
int num(json_object *o, const char *k, int def)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(o, k, &v) || !v)
        return def;
    return json_object_get_int(v);
}

// Fails only when the file cannot be read or parsed; absent keys fall back to a default or a null
// pointer.
bool load(const char *path)
{
    json_object *o = json_object_from_file(path);
    if (!o)
        return false;
    g_cfg.event_cb = on_event;
    g_cfg.host = str(o, "host", g_host);
    g_cfg.port = num(o, "port", 8883);
    json_object *t = nullptr;
    if (json_object_object_get_ex(o, "topics", &t) && json_object_is_type(t, json_type_array)) {
        for (size_t i = 0; i < json_object_array_length(t); i++)
            g_topics.push_back(json_object_get_string(json_object_array_get_idx(t, i)));
    }
    g_cfg.topic_count = (int32_t)g_topics.size();
    // A separate pass after all the push_backs: a growing vector moves its strings, which would
    // leave pointers taken earlier dangling.
    for (size_t i = 0; i < g_topics.size() && i < MQTT_MAX_TOPICS; i++)
        g_cfg.topics[i] = g_topics[i].c_str();
    // Must come before the connect fields below, as it overwrites the whole structure.
    g_cfg.connect = mqtt_connect_options_initializer;
    g_cfg.connect.MQTTVersion = num(o, "version", 4);
    g_cfg.connect.clientID.cstring = str(o, "client_id", g_id);
    g_cfg.connect.keepAliveInterval = (uint16_t)num(o, "keepalive", 235);
    g_cfg.connect.cleansession = (uint8_t)num(o, "clean_session", 1);
    g_cfg.connect.username.cstring = str(o, "username", g_user);
    g_cfg.connect.password.cstring = str(o, "password", g_pass);
    json_object *w = nullptr;
    // Without a "will" object the flag and will fields keep the initializer's values.
    if (json_object_object_get_ex(o, "will", &w) && w) {
        g_cfg.connect.willFlag = 1;
        g_cfg.connect.will.topicName.cstring = str(w, "topic", g_will_topic);
        g_cfg.connect.will.message.cstring = str(w, "message", g_will_msg);
        g_cfg.connect.will.qos = (uint8_t)num(w, "qos", 0);
        g_cfg.connect.will.retained = (uint8_t)num(w, "retained", 0);
    }
    cloud_iot_logger()->threshold = (uint32_t)num(o, "log_level", 1);
    // The strings above point into globals that live as long as the process.
    json_object_put(o);
    return true;
}

// The size is passed explicitly, so the payload needs no terminator. m.id is read after the call
// and shows what mqtt_publish left there, or 0 if it was not touched.
void publish(int qos, int retain, const std::string &topic, const std::string &payload)
{
    mqtt_message m = {};
    m.qos = qos;
    m.retained = (uint8_t)retain;
    m.payload = const_cast<char *>(payload.data());
    m.payloadlen = (uint32_t)payload.size();
    int r = mqtt_publish(g_client, topic.c_str(), &m);
    printf("PUB %d %u\n", r, (unsigned)m.id);
}

void command(const std::string &line)
{
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "pub") {
        int qos = 0, retain = 0;
        std::string topic, payload;
        in >> qos >> retain >> topic;
        std::getline(in, payload);
        // Extraction of the topic stops before the separating space, so getline returns it too.
        // "pub 1 0 a/b hi there" gives " hi there", then "hi there"; further leading spaces belong
        // to the payload.
        if (!payload.empty() && payload[0] == ' ')
            payload.erase(0, 1);
        publish(qos, retain, topic, payload);
    } else if (cmd == "burst") {
        int n = 0, qos = 0, fails = 0;
        std::string topic;
        in >> n >> qos >> topic;
        // Payloads run from "m0" to "m" followed by n-1. Failures are only counted, so one refused
        // message does not end the burst.
        for (int i = 0; i < n; i++) {
            std::string p = "m" + std::to_string(i);
            mqtt_message m = {};
            m.qos = qos;
            m.payload = p.data();
            m.payloadlen = (uint32_t)p.size();
            if (mqtt_publish(g_client, topic.c_str(), &m) != 0)
                fails++;
        }
        printf("BURST %d %d\n", n, fails);
    } else if (cmd == "pending") {
        // Prints the count and then the packet ids on one line, such as "PENDING 2 5 6", or
        // "PENDING -1" without a client.
        printf("PENDING %d", g_client ? (int)g_client->pending_count : -1);
        if (g_client)
            list_for_each_entry(p, &g_client->pending, mqtt_pending_publish, link)
                printf(" %u", (unsigned)p->packet_id);
        printf("\n");
    } else if (cmd == "status") {
        if (g_client)
            printf("STATUS %d %d\n", (int)g_client->status, (int)g_client->ping_interval);
        else
            printf("STATUS none\n");
    } else if (cmd == "stop") {
        mqtt_client_stop(g_client, 1);
        printf("STOPPED\n");
    } else if (cmd == "reconnect") {
        // Any non-zero result is taken to mean the client is gone: the pointer is dropped without
        // a destroy call.
        int r = mqtt_client_reconnect(g_client, &g_cfg);
        if (r != 0)
            g_client = nullptr;
        printf("RECONNECT %d\n", r);
    } else if (cmd == "destroy") {
        mqtt_client_destroy(g_client);
        g_client = nullptr;
        printf("DESTROYED\n");
    } else if (cmd == "destroy_on") {
        in >> g_destroy_on;
        printf("OK\n");
    } else if (cmd == "quit") {
        // Only asks the loop to stop; main destroys the client once inet_start_loop returns.
        // Complete lines already buffered behind "quit" are still run by on_stdin.
        inet_stop_loop();
    }
}

// Does one read per call and keeps any unfinished line in g_line: "sta" followed by "tus\n" runs
// "status" on the second call.
void on_stdin(int fd, void *)
{
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    // End of input and a read error both end the driver; text without a closing newline is not
    // run.
    if (n <= 0) {
        inet_del_socket(fd);
        inet_stop_loop();
        return;
    }
    g_line.append(buf, (size_t)n);
    size_t pos;
    while ((pos = g_line.find('\n')) != std::string::npos) {
        std::string l = g_line.substr(0, pos);
        // The line is taken out of the buffer before it runs, so the search for the next one
        // starts at fresh text.
        g_line.erase(0, pos + 1);
        command(l);
    }
}

} // namespace

// The connect errors the client reports to its owner.
extern "C" void cloud_iot_set_connect_error(int code) { printf("CONNECT_ERROR %d\n", code); }

int main(int argc, char **argv)
{
    // Line buffering lets a test reading through a pipe see each line as soon as it is complete.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2 || !load(argv[1])) {
        fprintf(stderr, "usage: mqtt_driver DESCRIPTION.json\n");
        return 2;
    }
    inet_init(0);
    // Without a message box the driver still runs, but prints no MSG lines.
    if (msg_box_init(0) == 0) {
        inet_add_socket(msg_get_fd(), msg_recv_handler, nullptr, 0);
        msg_attach_handler(MSG_MQTT_RECONNECT, on_reconnect_msg);
    }
    ztssl_conn_module_init();
    inet_add_socket(0, on_stdin, nullptr, 0);
    g_client = mqtt_client_create(&g_cfg);
    printf("CREATE %s\n", g_client ? "ok" : "fail");
    // Entered even when creation failed, so "status" and "quit" still get an answer.
    inet_start_loop();
    if (g_client)
        mqtt_client_destroy(g_client);
    msg_box_close();
    return 0;
}
