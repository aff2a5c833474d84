// The MQTT client: one MQTT 3.1.1 session with the cloud broker over a
// managed TLS connection. It sends CONNECT when the connection is up,
// subscribes to the owner's topics at QoS 1, publishes at QoS 0 and 1 with
// its own retransmission, answers the broker's publishes, keeps the session
// alive on a ping interval of its own and reports to its owner through one
// event callback. It never reconnects by itself: the owner decides.
//
// Threads: everything runs on the event loop (connection callbacks, timers,
// the owner's calls from its message handlers). No locks.
//
// The owner may stop, reconnect or destroy the client from inside its event
// callback: the client notices and touches nothing of the old session after
// the callback returns (a destroyed client is freed once the outermost call
// into it returns).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cloud/mqtt_packet.h"
#include "core/conn/tcp_connection.h"
#include "platform/list.h"
#include "platform/msg.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MQTT_MAX_TOPICS = 20,
    MQTT_MAX_PENDING = 20,
    MQTT_RECV_CHUNK = 2048,
    MQTT_MAX_CONTENT = 16384,
    MQTT_RESPONSE_TIMEOUT_S = 10,
    MQTT_RETRY_TIMEOUT_S = 10,
    MQTT_PING_INTERVAL_S = 55,
    MQTT_PING_SHORT_INTERVAL_S = 30,
    MQTT_PING_RETRY_S = 20,
    MQTT_QUICK_RECONNECT_S = 3600,
    MQTT_SHORT_INTERVAL_HOLD_S = 7200,
};

#define MQTT_CA_FILE "/www/cert/cloud.crt"
typedef enum mqtt_event {
    MQTT_EVENT_CONNECTED = 0,       // every topic granted: the session is usable
    MQTT_EVENT_PUBLISH = 1,         // data: mqtt_rx_message
    MQTT_EVENT_BAD_TYPE = 2,        // a packet of type 0 or 15
    MQTT_EVENT_BAD_LENGTH = 3,      // remaining length over 16384 or malformed
    MQTT_EVENT_DISCONNECTED = 4,
    MQTT_EVENT_PUBLISH_LOST = 5,    // a QoS 1 publish unacknowledged after its last resend
    MQTT_EVENT_PING_TIMEOUT = 6,
    MQTT_EVENT_SERVER_UNAVAILABLE = 7,  // CONNACK code 3
    MQTT_EVENT_BAD_AUTH = 8,            // CONNACK code 4
    MQTT_EVENT_REFUSED = 9,             // any other CONNACK refusal
} mqtt_event;

typedef enum mqtt_status {
    MQTT_STATUS_IDLE = 0,
    MQTT_STATUS_CONNECT_SENT = 1,
    MQTT_STATUS_SUBSCRIBE_SENT = 2,
    MQTT_STATUS_CONNECTED = 3,
} mqtt_status;

struct mqtt_client_ctx;
typedef void (*mqtt_event_cb)(struct mqtt_client_ctx *client, int event, void *data);

// Data of event 1: NUL-terminated heap copies that live only during the
// callback.
typedef struct mqtt_rx_message {
    char *topic;
    char *payload;
} mqtt_rx_message;

typedef struct mqtt_client_config {
    mqtt_event_cb event_cb;
    const char *topics[MQTT_MAX_TOPICS];    // the caller keeps them alive
    int32_t topic_count;
    const char *host;
    int32_t port;
    mqtt_connect_options connect;
} mqtt_client_config;

typedef struct mqtt_pending_publish {
    list_head link;
    int32_t timer;
    struct mqtt_client_ctx *client;
    uint16_t packet_id;
    int32_t retries_left;
    uint8_t *packet;
    int32_t packet_len;
} mqtt_pending_publish;

typedef struct mqtt_client_ctx {
    mqtt_event_cb event_cb;
    int32_t reconnect_times;
    int32_t response_timer;
    mqtt_status status;
    uint32_t next_packet_id;
    uint8_t *connect_buf;
    int32_t connect_len;
    const char *topics[MQTT_MAX_TOPICS];
    int32_t topic_count;
    int32_t keepalive_timer;
    int32_t ping_interval;
    int32_t unanswered_pings;
    int32_t long_interval_timer;
    int32_t quick_reconnects;
    int64_t last_connect_time;
    list_head pending;
    int32_t pending_count;
    tcp_connection *conn;

    // Receive state.
    uint8_t rx_header;
    uint32_t rx_remaining;
    int32_t rx_len_bytes;       // remaining-length continuation bytes seen
    int32_t rx_state;           // 0 header byte, 1 remaining length, 2 body
    uint8_t *rx_body;           // rx_remaining + 1 bytes, NUL at the end
    uint32_t rx_missing;
    uint32_t rx_received;

    // Re-entrancy: calls into the client in progress, a destroy asked for
    // during one, and a count that changes whenever the session is torn
    // down, so work in progress notices.
    int32_t busy;
    int32_t dying;
    uint32_t epoch;
} mqtt_client_ctx;

mqtt_client_ctx *mqtt_client_create(const mqtt_client_config *config);
int mqtt_client_reconnect(mqtt_client_ctx *client, const mqtt_client_config *config);
void mqtt_client_stop(mqtt_client_ctx *client, int free_dns);
// Ends the session on purpose (DISCONNECT, when the broker has accepted
// it), so the broker drops the will; the caller then stops or destroys the
// client. A session lost without it keeps the will, as it should.
void mqtt_client_disconnect(mqtt_client_ctx *client);
void mqtt_client_destroy(mqtt_client_ctx *client);
int mqtt_client_is_connected(const mqtt_client_ctx *client);
int mqtt_publish(mqtt_client_ctx *client, const char *topic, mqtt_message *message);

// Connection callbacks (the connection's user pointer is the client).
int mqtt_connect(tcp_connection *conn);
int mqtt_data_handler(tcp_connection *conn);
int mqtt_connect_close(tcp_connection *conn);

// Tests and fuzzing: a client as create makes it, without a connection
// (sends fail); bytes fed to the receive state machine as one read.
mqtt_client_ctx *mqtt_client_new_unconnected(const mqtt_client_config *config);
int mqtt_client_feed(mqtt_client_ctx *client, const uint8_t *data, int len);
void mqtt_set_status(mqtt_client_ctx *client, mqtt_status status);

// The owner's record of why connections fail (managed-connection codes, 4
// when CONNECT cannot be sent); the cloud module supplies it.
void cloud_iot_set_connect_error(int code);

#ifdef __cplusplus
}
#endif
