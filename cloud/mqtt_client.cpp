// The MQTT client (see mqtt_client.h).
//
// Every entry point (the connection's callbacks, the timers) holds the
// client "busy" while it runs, so an owner that destroys the client from its
// event callback frees it only when the outermost entry returns; `epoch`
// changes whenever the session is torn down (stop, reconnect), and work in
// progress stops touching the session once it has changed.
#include "cloud/mqtt_client.h"

#include <mbedtls/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <string.h>

#include "cloud/cloud_log.h"
#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/orva_time.h"
#include "platform/utils.h"

#define MQTT_LOG(level, ...) CLOUD_IOT_LOG(level, __VA_ARGS__)
// Persistent log: session milestones as info records, failures as abnormal.
#define MQTT_PLOG_INFO(...) msg_push_log(4, __func__, __LINE__, __VA_ARGS__)
#define MQTT_PLOG_ERR(...) msg_push_log(2, __func__, __LINE__, __VA_ARGS__)

namespace {

// The TLS layer has no complete record yet; read_and_feed takes this as "nothing to read now", not
// as a failure.
constexpr int k_tls_want_read = MBEDTLS_ERR_SSL_WANT_READ;   // -0x6900

void free_client(mqtt_client_ctx *c) { free(c); }

// Holds the client busy for one entry point.
struct Entry {
    mqtt_client_ctx *c;
    // Entries nest: a data callback holds one, mqtt_client_feed a second, and deliver adds its own
    // count around the owner's callback.
    explicit Entry(mqtt_client_ctx *client) : c(client) { c->busy++; }
    ~Entry()
    {
        // The outermost entry does the free that drop_client put off, so nothing may touch the
        // client after this destructor has run.
        if (--c->busy == 0 && c->dying)
            free_client(c);
    }
    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;
};

// Reads the client itself, so it may be called only while an entry keeps the memory alive.
bool same_session(const mqtt_client_ctx *c, uint32_t epoch) { return !c->dying && c->epoch == epoch; }

// True when the session the caller works on is still there afterwards.
bool deliver(mqtt_client_ctx *c, int event, void *data)
{
    uint32_t epoch = c->epoch;
    if (c->event_cb) {
        // The count keeps an owner that destroys the client in its callback from freeing it under
        // us. Nothing is freed on the way down here; the Entry of the calling code does that,
        // which is why the epoch can still be read afterwards.
        c->busy++;
        c->event_cb(c, event, data);
        c->busy--;
    }
    return same_session(c, epoch);
}

// An id of -1 means no timer, so deleting twice does nothing the second time.
void del_timer(int32_t *id)
{
    if (*id >= 0) {
        inet_del_timer(*id);
        *id = -1;
    }
}

// Replaces a timer already running under the same id, so each id field stands for at most one
// timer. A timer callback must set its field to -1 first, or the delete here would act on an id
// that has already run out.
void start_timer(int32_t *id, inet_timer_cb cb, void *arg, uint32_t seconds)
{
    del_timer(id);
    *id = inet_add_timer(cb, arg, seconds, 1);
    if (*id < 0)
        MQTT_LOG(CLOUD_LOG_ERROR, "add timer failed.\n");
}

// Back to waiting for a header byte (state 0; 1 reads the length bytes, 2 the body). It frees the
// body, so code that wants to keep the body must clear rx_body first.
void clear_rx(mqtt_client_ctx *c)
{
    free(c->rx_body);
    c->rx_body = nullptr;
    c->rx_header = 0;
    c->rx_remaining = 0;
    c->rx_len_bytes = 0;
    c->rx_state = 0;
    c->rx_missing = 0;
    c->rx_received = 0;
}

void free_pending(mqtt_client_ctx *c, mqtt_pending_publish *p)
{
    // The timer carries this record as its argument, so it has to go before the memory does.
    del_timer(&p->timer);
    list_del(&p->link);
    free(p->packet);
    free(p);
    c->pending_count--;
}

void free_all_pending(mqtt_client_ctx *c)
{
    list_for_each_entry_safe(p, &c->pending, mqtt_pending_publish, link)
        free_pending(c, p);
    c->pending_count = 0;
}

// 0 when every byte went out.
int send_packet(mqtt_client_ctx *c, const uint8_t *buf, int len)
{
    if (!c->conn || !buf)
        return -1;
    // A partial send counts as a failure too; the rest of the packet is not sent later.
    return ztssl_conn_send(c->conn, buf, len) == len ? 0 : -1;
}

// Identifiers are shared by SUBSCRIBE and PUBLISH; 0 is never used.
uint16_t next_packet_id(mqtt_client_ctx *c)
{
    // Counts up before use and wraps from 65535 to 1. As the counter starts at 1, the first
    // identifier of a session is 2, taken by its SUBSCRIBE, and the next QoS 1 PUBLISH gets 3.
    c->next_packet_id = c->next_packet_id >= 65535 ? 1 : c->next_packet_id + 1;
    return (uint16_t)c->next_packet_id;
}

void mqtt_reconnect(void *arg);
void mqtt_keepalive(void *arg);
void mqtt_keepalive_interval_timer(void *arg);
void mqtt_publish_qos1_retry(void *arg);

// Runs when the connection comes up and again from the response timeout. It needs the CONNECT
// packet that take_config built, and a status other than connected.
void send_connect(mqtt_client_ctx *c)
{
    MQTT_LOG(CLOUD_LOG_TRACE, "mqtt connect success.\n");
    if (c->status == MQTT_STATUS_CONNECTED || !c->connect_buf) {
        MQTT_LOG(CLOUD_LOG_ERROR, "mqtt already connected or the connect_buf is null.\n");
        return;
    }
    if (send_packet(c, c->connect_buf, c->connect_len) != 0) {
        MQTT_LOG(CLOUD_LOG_ERROR, "mqtt_send_packet fail.");
        cloud_iot_set_connect_error(4);
        MQTT_PLOG_ERR("[CloudIot]MQTT send err: %d", -3);
        return;
    }
    MQTT_LOG(CLOUD_LOG_TRACE, "send CONNECT, len:%d\n", (int)c->connect_len);
    // The status selects the handler of the next packet, so from here on an incoming packet is
    // read as the CONNACK.
    mqtt_set_status(c, MQTT_STATUS_CONNECT_SENT);
    start_timer(&c->response_timer, mqtt_reconnect, c, MQTT_RESPONSE_TIMEOUT_S);
}

int mqtt_subscribe(mqtt_client_ctx *c)
{
    mqtt_string topics[MQTT_MAX_TOPICS] = {};
    int32_t qos[MQTT_MAX_TOPICS] = {};
    uint16_t id = next_packet_id(c);
    // take_config has limited topic_count to MQTT_MAX_TOPICS, so the two local arrays are large
    // enough.
    for (int i = 0; i < c->topic_count; i++) {
        topics[i].cstring = c->topics[i];
        qos[i] = 1;
        MQTT_LOG(CLOUD_LOG_TRACE, "Subscribe Topic[%d]: %s, QoS:%d\n", i, c->topics[i], 1);
    }
    int len = 0;
    uint8_t *buf = mqtt_serialize_subscribe(0, id, c->topic_count, topics, qos, &len);
    int ret = 0;
    if (!buf) {
        MQTT_LOG(CLOUD_LOG_ERROR, "mqtt_serialize_subscribe failed.\n");
        ret = -1;
    } else if (send_packet(c, buf, len) != 0) {
        MQTT_LOG(CLOUD_LOG_ERROR, "mqtt_send_packet failed.\n");
        ret = -1;
    } else {
        MQTT_LOG(CLOUD_LOG_TRACE, "send SUBSCRIBE, [PACKET ID]: %u\n", (unsigned)id);
    }
    free(buf);
    // Also after a failure: the response timeout is what retries.
    start_timer(&c->response_timer, mqtt_reconnect, c, MQTT_RESPONSE_TIMEOUT_S);
    return ret;
}

// Sends any of the four acknowledgements that carry just a packet identifier. A failed send is
// logged and not reported to the caller.
void mqtt_reply(mqtt_client_ctx *c, int type, uint16_t id)
{
    int len = 0;
    uint8_t *buf = mqtt_serialize_ack(type, 0, id, &len);
    if (!buf) {
        MQTT_LOG(CLOUD_LOG_ERROR, "mqtt_serialize_ack failed.\n");
        return;
    }
    if (send_packet(c, buf, len) != 0)
        MQTT_LOG(CLOUD_LOG_ERROR, "mqtt_send_packet failed.\n");
    free(buf);
}

// One timer serves two waits: the full ping interval while the link answers, and the shorter
// MQTT_PING_RETRY_S after a ping has been sent.
void restart_keepalive(mqtt_client_ctx *c, uint32_t seconds)
{
    start_timer(&c->keepalive_timer, mqtt_keepalive, c, seconds);
}

// A reconnection that completes within an hour of the one before counts as
// quick; after three of them in a row the ping interval shortens for two
// hours.
void dynamic_heartbeat(mqtt_client_ctx *c, int64_t now)
{
    // A first connection has no earlier time and a clock set back gives now below it; both count
    // as not quick. For connections at 1000, 2000, 3000 and 4000 s the counter goes 0, 1, 2, 3,
    // and the fourth one shortens the interval.
    if (c->last_connect_time > 0 && now >= c->last_connect_time &&
        now - c->last_connect_time < MQTT_QUICK_RECONNECT_S)
        c->quick_reconnects++;
    else
        c->quick_reconnects = 0;
    if (c->quick_reconnects > 2) {
        MQTT_LOG(CLOUD_LOG_TRACE, "adjust to short interval\n");
        c->quick_reconnects = 0;
        c->ping_interval = MQTT_PING_SHORT_INTERVAL_S;
        // Starting the timer again replaces a running one, so the hold time counts from the latest
        // run of quick reconnections.
        start_timer(&c->long_interval_timer, mqtt_keepalive_interval_timer, c, MQTT_SHORT_INTERVAL_HOLD_S);
    }
}

void handle_connack(mqtt_client_ctx *c, uint8_t header, const uint8_t *body, uint32_t len)
{
    if ((header >> 4) != MQTT_CONNACK) {
        MQTT_PLOG_ERR("[CloudIot]Not recv CONNACK");
        return;
    }
    // The return code is the second byte, after the acknowledge flags, so two bytes must be there.
    if (len < 2) {
        MQTT_LOG(CLOUD_LOG_ERROR, "remaining length[%d] too short\n", (int)len);
        return;
    }
    int code = body[1];
    if (code == 0) {
        MQTT_PLOG_INFO("[CloudIot]MQTT conn");
        // Stops the wait for CONNACK; mqtt_subscribe starts the same timer again for the SUBACK.
        del_timer(&c->response_timer);
        mqtt_subscribe(c);
        // Set even if the SUBSCRIBE could not be sent, since the response timeout covers that case
        // as well.
        mqtt_set_status(c, MQTT_STATUS_SUBSCRIBE_SENT);
        return;
    }
    MQTT_LOG(CLOUD_LOG_ERROR, "MQTT Connect failed, CONNACK return Code:[%d]", code);
    // Codes 3 and 4 have events of their own; any other non-zero code, such as 5, is reported as
    // refused.
    deliver(c, code == 3 ? MQTT_EVENT_SERVER_UNAVAILABLE : code == 4 ? MQTT_EVENT_BAD_AUTH : MQTT_EVENT_REFUSED,
            nullptr);
}

void handle_suback(mqtt_client_ctx *c, uint8_t header, const uint8_t *body, uint32_t len)
{
    if ((header >> 4) != MQTT_SUBACK) {
        MQTT_PLOG_ERR("[CloudIot]Not recv SUBACK");
        return;
    }
    // Two bytes of packet identifier come before one result per topic: with 3 topics at least 5
    // bytes are needed, and 4 are rejected here.
    if (len <= (uint32_t)c->topic_count + 1) {
        MQTT_LOG(CLOUD_LOG_ERROR, "SUBACK too short, remaining length[%d]\n", (int)len);
        return;
    }
    int ok = 0;
    for (int i = 0; i < c->topic_count; i++) {
        uint8_t granted = body[2 + i];
        // QoS 1 was asked for, so 0 and 1 are the grants accepted; the failure code 0x80 is logged
        // with its topic.
        if (granted == 0 || granted == 1)
            ok++;
        else
            MQTT_PLOG_ERR("[CloudIot]Topic_%d err: %02x", i, granted);
    }
    if (ok != c->topic_count) {
        MQTT_LOG(CLOUD_LOG_ERROR, "subscribe MQTT topics failed, subTopicOK: %d, total: %d\n", ok,
                 (int)c->topic_count);
        // The response timer is still running on this path, so its timeout starts the next
        // attempt.
        return;
    }
    MQTT_PLOG_INFO("[CloudIot]MQTT all topics succ");
    del_timer(&c->response_timer);
    int64_t now = (int64_t)orva_time(nullptr);
    // Must come before last_connect_time is overwritten, as it compares with the previous
    // connection, and before the keepalive starts, so that a shortened interval applies at once.
    dynamic_heartbeat(c, now);
    c->last_connect_time = now;
    c->unanswered_pings = 0;
    restart_keepalive(c, (uint32_t)c->ping_interval);
    // Set before the event, because mqtt_publish refuses any other status and the owner may
    // publish from its callback.
    mqtt_set_status(c, MQTT_STATUS_CONNECTED);
    deliver(c, MQTT_EVENT_CONNECTED, nullptr);
}

void handle_publish(mqtt_client_ctx *c, uint8_t header, const uint8_t *body, uint32_t len)
{
    // Bits 1 and 2 of the header byte hold the QoS: 0x32 shifted right by one is 0x19, and its low
    // two bits give 1.
    int qos = (header >> 1) & 3;
    mqtt_reader r;
    mqtt_reader_init(&r, body, len);
    // The length test comes first because the next line subtracts 2 from len, which would wrap
    // round for a shorter packet.
    int tlen = len >= 2 ? mqtt_read_int(&r) : -1;
    const uint8_t *topic = tlen >= 0 && (uint32_t)tlen <= len - 2 ? mqtt_read_bytes(&r, (size_t)tlen) : nullptr;
    int id = 0;
    // A packet identifier follows the topic only when the QoS is above 0; for QoS 0 those bytes
    // already belong to the payload.
    if (topic && qos > 0)
        id = mqtt_read_int(&r);
    if (!topic || id < 0) {
        MQTT_LOG(CLOUD_LOG_ERROR, "Deserialize PUBLISH failed.\n");
        return;
    }
    size_t plen = mqtt_reader_left(&r);
    const uint8_t *payload = mqtt_read_bytes(&r, plen);
    mqtt_rx_message m = {};
    // Topic and payload are copied so that both can end in a NUL, which the packet does not have
    // between them. An empty payload becomes an empty string.
    m.topic = static_cast<char *>(malloc((size_t)tlen + 1));
    m.payload = static_cast<char *>(malloc(plen + 1));
    if (!m.topic || !m.payload) {
        MQTT_LOG(CLOUD_LOG_ERROR, "malloc error.\n");
        free(m.topic);
        free(m.payload);
        return;
    }
    memcpy(m.topic, topic, (size_t)tlen);
    m.topic[tlen] = 0;
    if (plen)
        memcpy(m.payload, payload, plen);
    m.payload[plen] = 0;
    MQTT_LOG(CLOUD_LOG_TRACE, "Recv PUBLISH, topic:%s, QoS:%d, [PACKET ID]: %d, payload len:%u\n", m.topic, qos, id,
             (unsigned)plen);
    // The message belongs to this function and is freed below, so an owner that wants to keep the
    // topic or payload has to copy it in the callback.
    bool alive = deliver(c, MQTT_EVENT_PUBLISH, &m);
    // The acknowledgement goes out after the owner has handled the message, and not at all if the
    // owner tore the session down: the identifier means nothing on another connection.
    if (alive && qos == 1) {
        MQTT_LOG(CLOUD_LOG_TRACE, "send PUBACK\n");
        mqtt_reply(c, MQTT_PUBACK, (uint16_t)id);
    } else if (alive && qos == 2) {
        MQTT_LOG(CLOUD_LOG_TRACE, "send PUBREC\n");
        mqtt_reply(c, MQTT_PUBREC, (uint16_t)id);
    }
    free(m.topic);
    free(m.payload);
}

void handle_connected(mqtt_client_ctx *c, uint8_t header, const uint8_t *body, uint32_t len)
{
    switch (header >> 4) {
    case MQTT_PUBLISH:
        handle_publish(c, header, body, len);
        break;
    case MQTT_PUBACK: {
        if (len < 2) {
            MQTT_PLOG_ERR("[CloudIot]PUBACK err.");
            break;
        }
        // Identifiers are sent high byte first: 0x01 0x02 is 258.
        uint16_t id = get_be16(body);
        // The loop frees the record it stands on, hence the safe form. An identifier with no
        // record left, such as a repeated PUBACK, is ignored.
        list_for_each_entry_safe(p, &c->pending, mqtt_pending_publish, link) {
            if (p->packet_id == id) {
                free_pending(c, p);
                MQTT_LOG(CLOUD_LOG_TRACE, "Recv MQTT PUBACK, [PACKET ID]: %d\n", (int)id);
                break;
            }
        }
        break;
    }
    case MQTT_PUBREC:
        if (len < 2)
            MQTT_LOG(CLOUD_LOG_ERROR, "Deserialize PUBREC failed.\n");
        else
            mqtt_reply(c, MQTT_PUBREL, get_be16(body));
        break;
    // Last step of an incoming QoS 2 message: handle_publish answered it with PUBREC, the broker
    // releases it with PUBREL, and PUBCOMP ends the exchange.
    case MQTT_PUBREL:
        if (len < 2)
            MQTT_LOG(CLOUD_LOG_ERROR, "Deserialize PUBREL failed.\n");
        else
            mqtt_reply(c, MQTT_PUBCOMP, get_be16(body));
        break;
    case MQTT_PINGRESP:
        MQTT_LOG(CLOUD_LOG_TRACE, "Recv PINGRESP\n");
        c->unanswered_pings = 0;
        // Puts the timer back from the short retry wait to the full interval, counted from this
        // answer.
        restart_keepalive(c, (uint32_t)c->ping_interval);
        break;
    default:
        break;
    }
}

// One complete packet; `body` holds `len` bytes and a NUL and stays the
// caller's.
void mqtt_handle_content(mqtt_client_ctx *c, uint8_t header, const uint8_t *body, uint32_t len)
{
    // The status, not the packet type, picks the handler, and each handler then checks the type.
    // In the idle status a packet is dropped.
    switch (c->status) {
    case MQTT_STATUS_CONNECT_SENT:
        handle_connack(c, header, body, len);
        break;
    case MQTT_STATUS_SUBSCRIBE_SENT:
        handle_suback(c, header, body, len);
        break;
    case MQTT_STATUS_CONNECTED:
        handle_connected(c, header, body, len);
        break;
    default:
        break;
    }
}

// Response timeout: the CONNACK or SUBACK did not come within 10 s.
void mqtt_reconnect(void *arg)
{
    auto *c = static_cast<mqtt_client_ctx *>(arg);
    c->response_timer = -1;     // a one-shot timer is gone once it runs
    Entry e(c);
    MQTT_LOG(CLOUD_LOG_TRACE, "mqtt_reconnect enter ctx->reconnect_times: %d.\n", (int)c->reconnect_times);
    c->reconnect_times++;
    // Leaves the status of the failed step, so that a late packet is ignored until CONNECT has
    // been sent again.
    mqtt_set_status(c, MQTT_STATUS_IDLE);
    // The first and second timeouts send CONNECT again on the same connection; the third gives up.
    // The count starts again from 0 in mqtt_client_reconnect.
    if (c->reconnect_times < 3) {
        send_connect(c);
        return;
    }
    // Clears timers, unacknowledged messages and receive state but leaves the connection open; the
    // owner closes it when it reacts to the event.
    del_timer(&c->keepalive_timer);
    del_timer(&c->response_timer);
    del_timer(&c->long_interval_timer);
    free_all_pending(c);
    clear_rx(c);
    deliver(c, MQTT_EVENT_DISCONNECTED, nullptr);
}

void mqtt_keepalive(void *arg)
{
    auto *c = static_cast<mqtt_client_ctx *>(arg);
    c->keepalive_timer = -1;
    Entry e(c);
    // Pings go out at counts 0, 1, 2 and 3, so after four without an answer the fifth tick reports
    // the timeout. No timer is started then; the owner has to act.
    if (c->unanswered_pings > 3) {
        deliver(c, MQTT_EVENT_PING_TIMEOUT, nullptr);
        return;
    }
    if (c->unanswered_pings >= 1)
        MQTT_LOG(CLOUD_LOG_ERROR, "mqtt keepalive timeout, retry time:%d/%d\n", (int)c->unanswered_pings, 3);
    // Counted before the packet is built and sent, so a ping that could not go out also moves
    // towards the limit.
    c->unanswered_pings++;
    int len = 0;
    uint8_t *buf = mqtt_serialize_ping_req(&len);
    if (!buf) {
        MQTT_LOG(CLOUD_LOG_ERROR, "mqtt_serialize_ping_req failed.\n");
    } else if (send_packet(c, buf, len) != 0) {
        MQTT_LOG(CLOUD_LOG_ERROR, "mqtt_send_packet failed.\n");
    } else {
        MQTT_LOG(CLOUD_LOG_TRACE, "send PINGREQ\n");
    }
    free(buf);
    // The next tick looks for the answer.
    restart_keepalive(c, MQTT_PING_RETRY_S);
}

void mqtt_keepalive_interval_timer(void *arg)
{
    auto *c = static_cast<mqtt_client_ctx *>(arg);
    c->long_interval_timer = -1;
    MQTT_LOG(CLOUD_LOG_TRACE, "adjust long interval\n");
    // Takes effect when the keepalive timer is next started; the wait in progress keeps its
    // length.
    c->ping_interval = MQTT_PING_INTERVAL_S;
}

void mqtt_publish_qos1_retry(void *arg)
{
    auto *p = static_cast<mqtt_pending_publish *>(arg);
    // Cleared first, since both free_pending and start_timer below would otherwise delete a timer
    // that has already run.
    p->timer = -1;
    // Taken out of the record now because free_pending may release the record before the event is
    // delivered.
    mqtt_client_ctx *c = p->client;
    Entry e(c);
    // A message starts with two retries, so it is sent three times in all; when the third wait
    // ends as well, it is dropped and reported lost.
    if (p->retries_left <= 0) {
        free_pending(c, p);
        deliver(c, MQTT_EVENT_PUBLISH_LOST, nullptr);
        return;
    }
    MQTT_LOG(CLOUD_LOG_ERROR, "NOT recv MQTT PUBACK, [PACKET ID]: %d, retry times: %d/%d.\n", (int)p->packet_id,
             4 - (int)p->retries_left, 3);
    p->retries_left--;
    start_timer(&p->timer, mqtt_publish_qos1_retry, p, MQTT_RETRY_TIMEOUT_S);
    // Sets the DUP flag, bit 3 of the header byte, to mark a repeat: 0x32 becomes 0x3a. The packet
    // identifier stays the same, so a PUBACK for any of the copies settles the message.
    p->packet[0] |= 0x08;
    if (send_packet(c, p->packet, p->packet_len) != 0)
        MQTT_PLOG_ERR("[CloudIot]PUBLISH send err");
}

// Fills a cleared record from the configuration and builds CONNECT.
int take_config(mqtt_client_ctx *c, const mqtt_client_config *cfg)
{
    // This limit protects the topic array here and those in mqtt_subscribe. Count and pointers are
    // checked before anything in the client changes.
    if (cfg->topic_count < 0 || cfg->topic_count > MQTT_MAX_TOPICS) {
        MQTT_LOG(CLOUD_LOG_ERROR, "topic count %d out of range.\n", (int)cfg->topic_count);
        return -1;
    }
    for (int i = 0; i < cfg->topic_count; i++) {
        if (!cfg->topics[i]) {
            MQTT_LOG(CLOUD_LOG_ERROR, "topic %d is null.\n", i);
            return -1;
        }
    }
    c->event_cb = cfg->event_cb;
    memset(c->topics, 0, sizeof c->topics);
    for (int i = 0; i < cfg->topic_count; i++)
        c->topics[i] = cfg->topics[i];
    c->topic_count = cfg->topic_count;
    // Frees the packet of an earlier configuration when the client reconnects; in a new client the
    // pointer is null and this does nothing.
    free(c->connect_buf);
    c->connect_len = 0;
    int len = 0;
    c->connect_buf = mqtt_serialize_connect(&cfg->connect, &len);
    if (!c->connect_buf) {
        MQTT_LOG(CLOUD_LOG_ERROR, "mqtt_serialize_connect failed.\n");
        return -1;
    }
    c->connect_len = len;
    return 0;
}

mqtt_client_ctx *new_ctx(void)
{
    auto *c = static_cast<mqtt_client_ctx *>(calloc(1, sizeof(mqtt_client_ctx)));
    if (!c)
        return nullptr;
    // The cleared record would hold 0 here, which del_timer takes for a live timer, so each id has
    // to be set to -1.
    c->response_timer = -1;
    c->keepalive_timer = -1;
    c->long_interval_timer = -1;
    c->status = MQTT_STATUS_IDLE;
    c->next_packet_id = 1;
    c->ping_interval = MQTT_PING_INTERVAL_S;
    list_init(&c->pending);
    return c;
}

tcp_connection *open_connection(mqtt_client_ctx *c, const mqtt_client_config *cfg)
{
    // A missing host gives the same result as a connection that could not be created, and both
    // callers then drop the client.
    if (!cfg->host)
        return nullptr;
    tcp_connection *conn = tcp_connection_new(cfg->host, (uint32_t)cfg->port, 1, MQTT_CA_FILE, mqtt_connect,
                                              mqtt_data_handler, mqtt_connect_close, c);
    if (conn)
        tcp_connection_start(conn);
    return conn;
}

// Stops the client and frees it, at once or when the entry in progress
// returns.
void drop_client(mqtt_client_ctx *c, int free_dns)
{
    // Stopping comes first, so that no timer or connection can reach the client while it waits to
    // be freed.
    mqtt_client_stop(c, free_dns);
    if (c->busy)
        c->dying = 1;
    else
        free_client(c);
}

// The connection's user pointer is the client that open_connection passed in.
mqtt_client_ctx *client_of(tcp_connection *conn)
{
    return conn ? static_cast<mqtt_client_ctx *>(conn->user) : nullptr;
}

// Reads once and feeds the bytes on; while the TLS layer still holds
// decrypted bytes of a record it read, they are taken too (the socket
// would not be readable again for them).
int read_and_feed(mqtt_client_ctx *c)
{
    uint32_t epoch = c->epoch;
    // Kept in a local so that the connection can be compared after feeding, when the owner may
    // already have replaced it.
    tcp_connection *conn = c->conn;
    for (;;) {
        uint8_t buf[MQTT_RECV_CHUNK + 1] = {};
        int n = ztssl_conn_recv_once(conn, buf, MQTT_RECV_CHUNK);
        if (n == k_tls_want_read)
            return 0;
        if (n < 1) {
            MQTT_PLOG_ERR("[CloudIot]MQTT recv err:%d, socket:%d", n, sock_get_so_error(conn->socket));
            // The session is over (end of stream or a TLS error). Closing
            // the connection here keeps a socket at its end from being
            // reported readable, and event 4 delivered, on every pass of the
            // loop until the owner acts; the owner still stops or
            // reconnects the client as after any event 4.
            ztssl_conn_close(conn);
            deliver(c, MQTT_EVENT_DISCONNECTED, nullptr);
            return n;
        }
        int r = mqtt_client_feed(c, buf, n);
        // The session test must come before any further use of conn: if the owner stopped or
        // reconnected the client, the connection has been handed back and must not be touched.
        if (r != 0 || !same_session(c, epoch) || c->conn != conn)
            return r;
        if (!conn->session || mbedtls_ssl_get_bytes_avail(conn->session) == 0)
            return 0;
    }
}

} // namespace

void mqtt_set_status(mqtt_client_ctx *c, mqtt_status status)
{
    if (!c)
        return;
    c->status = status;
    MQTT_LOG(CLOUD_LOG_TRACE, "mqtt_status: %d\n", (int)status);
}

// Takes packets out of a byte stream. The receive state lives in the client, so a packet may be
// split at any byte between calls, and one call may hold several packets.
int mqtt_client_feed(mqtt_client_ctx *c, const uint8_t *d, int n)
{
    if (!c || (!d && n > 0) || n < 0)
        return -1;
    Entry e(c);
    uint32_t epoch = c->epoch;
    int i = 0;
    while (i < n) {
        // Tested before each step because a handled packet can end the session; the bytes left
        // over belong to the old one and must not be parsed as part of the new.
        if (!same_session(c, epoch))
            return -1;
        if (c->rx_state == 0) {
            uint8_t h = d[i++];
            int type = h >> 4;
            // MQTT 3.1.1 reserves types 0 and 15, so such a byte means the stream is not at a
            // packet boundary. The rest of the data is dropped.
            if (type == 0 || type == 15) {
                MQTT_LOG(CLOUD_LOG_ERROR, "unknown packet type: %d\n", type);
                clear_rx(c);
                deliver(c, MQTT_EVENT_BAD_TYPE, nullptr);
                return -1;
            }
            c->rx_header = h;
            c->rx_remaining = 0;
            c->rx_len_bytes = 0;
            c->rx_state = 1;
        } else if (c->rx_state == 1) {
            uint8_t b = d[i++];
            // Each byte adds seven bits, lowest first: 0x96 0x02 gives 22 + 2 * 128 = 278. The
            // high bit says that another byte follows.
            c->rx_remaining += (uint32_t)(b & 0x7f) << (7 * c->rx_len_bytes);
            if (b & 0x80) {
                // Four length bytes at most: a fifth is a protocol error.
                if (++c->rx_len_bytes >= MQTT_REMAINING_BYTES_MAX) {
                    MQTT_LOG(CLOUD_LOG_ERROR, "get mqtt content lens error, more than %d length bytes\n",
                             MQTT_REMAINING_BYTES_MAX);
                    clear_rx(c);
                    deliver(c, MQTT_EVENT_BAD_LENGTH, nullptr);
                    return -1;
                }
                if (i >= n)
                    MQTT_LOG(CLOUD_LOG_TRACE, "mqtt_parser_get_content_len error.");
                continue;
            }
            // Tested before the allocation below, so the length announced by the peer cannot ask
            // for more than MQTT_MAX_CONTENT bytes.
            if (c->rx_remaining > MQTT_MAX_CONTENT) {
                MQTT_LOG(CLOUD_LOG_ERROR, "get mqtt content lens error\n");
                clear_rx(c);
                deliver(c, MQTT_EVENT_BAD_LENGTH, nullptr);
                return -1;
            }
            if (c->rx_remaining == 0) {
                // Saved because clear_rx sets it to 0; the state is cleared first since the
                // handler may end the session.
                uint8_t h = c->rx_header;
                clear_rx(c);
                // Packets without a body, such as PINGRESP, still get a valid pointer, as the
                // handlers expect one.
                static const uint8_t empty[1] = {0};
                mqtt_handle_content(c, h, empty, 0);
                continue;
            }
            // The extra zero byte is the NUL that the handlers are promised after the body.
            c->rx_body = static_cast<uint8_t *>(calloc(1, (size_t)c->rx_remaining + 1));
            if (!c->rx_body) {
                MQTT_LOG(CLOUD_LOG_ERROR, "malloc error.\n");
                clear_rx(c);
                return -1;
            }
            c->rx_missing = c->rx_remaining;
            c->rx_received = 0;
            c->rx_state = 2;
        } else {
            uint32_t avail = (uint32_t)(n - i);
            // Too few bytes for the body: with 10 expected and 4 here, 4 are stored and 6 stay
            // missing for the next call.
            if (avail < c->rx_missing) {
                memcpy(c->rx_body + c->rx_received, d + i, avail);
                c->rx_received += avail;
                c->rx_missing -= avail;
                i = n;
                MQTT_LOG(CLOUD_LOG_TRACE, "content reception incomplete, continue reading...\n");
                break;
            }
            memcpy(c->rx_body + c->rx_received, d + i, c->rx_missing);
            i += (int)c->rx_missing;
            // The packet is taken out of the receive state first: the owner
            // may stop or reconnect the client while it is handled.
            uint8_t *body = c->rx_body;
            uint32_t len = c->rx_remaining;
            uint8_t h = c->rx_header;
            // Detached so that clear_rx does not free the body, which is still needed for handling
            // and is freed afterwards.
            c->rx_body = nullptr;
            clear_rx(c);
            mqtt_handle_content(c, h, body, len);
            free(body);
        }
    }
    // A zero does not prove that the session still exists: the last packet may have ended it. That
    // is why read_and_feed checks the session again.
    return 0;
}

int mqtt_connect(tcp_connection *conn)
{
    mqtt_client_ctx *c = client_of(conn);
    if (!c)
        return -1;
    Entry e(c);
    // Requests and their answers are small packets back to back (a PUBACK,
    // then the reply): without this each waits for the broker's delayed ACK.
    int one = 1;
    if (conn->socket >= 0)
        setsockopt(conn->socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    send_connect(c);
    return 0;
}

int mqtt_data_handler(tcp_connection *conn)
{
    mqtt_client_ctx *c = client_of(conn);
    // A callback from a connection that is not the client's current one is turned away, so its
    // bytes cannot mix with the current stream.
    if (!c || c->conn != conn)
        return -1;
    Entry e(c);
    return read_and_feed(c);
}

int mqtt_connect_close(tcp_connection *conn)
{
    mqtt_client_ctx *c = client_of(conn);
    if (!c)
        return -1;
    Entry e(c);
    // Read before the event, because the owner may release the connection in its callback.
    int code = conn->error_type;
    MQTT_PLOG_ERR("[CloudIot]MQTT conn err: %d.", code);
    deliver(c, MQTT_EVENT_DISCONNECTED, nullptr);
    cloud_iot_set_connect_error(code);
    return 0;
}

// Builds a client that has its CONNECT packet but no connection; sending fails until one is
// attached.
mqtt_client_ctx *mqtt_client_new_unconnected(const mqtt_client_config *config)
{
    if (!config) {
        MQTT_LOG(CLOUD_LOG_ERROR, "config is null.\n");
        return nullptr;
    }
    mqtt_client_ctx *c = new_ctx();
    if (!c) {
        MQTT_LOG(CLOUD_LOG_ERROR, "malloc failed.\n");
        return nullptr;
    }
    if (take_config(c, config) != 0) {
        free(c->connect_buf);
        free(c);
        return nullptr;
    }
    return c;
}

mqtt_client_ctx *mqtt_client_create(const mqtt_client_config *config)
{
    mqtt_client_ctx *c = mqtt_client_new_unconnected(config);
    if (!c)
        return nullptr;
    c->conn = open_connection(c, config);
    if (!c->conn) {
        MQTT_LOG(CLOUD_LOG_ERROR, "create dst connection failed\n");
        // Nothing holds the client busy yet, so this frees it at once.
        drop_client(c, 1);
        return nullptr;
    }
    MQTT_LOG(CLOUD_LOG_TRACE, "mqttc->host(%s: %d) .\n", config->host, (int)config->port);
    return c;
}

// Keeps the client and replaces its session. If it returns -1 although both arguments were given,
// the client has been dropped and the caller must not use it again; with a null config it is left
// untouched.
int mqtt_client_reconnect(mqtt_client_ctx *c, const mqtt_client_config *config)
{
    if (!c || !config) {
        MQTT_LOG(CLOUD_LOG_ERROR, "mqtt client ctx or config is null.\n");
        return -1;
    }
    // The old session's timers must not act on the new one; the
    // long-interval timer belongs to the ping interval, which outlives
    // sessions.
    del_timer(&c->response_timer);
    del_timer(&c->keepalive_timer);
    c->next_packet_id = 1;
    c->reconnect_times = 0;
    mqtt_set_status(c, MQTT_STATUS_IDLE);
    free_all_pending(c);
    clear_rx(c);
    // Tells a feed or read in progress, when the owner calls this from its callback, that its
    // session is gone.
    c->epoch++;
    if (c->conn) {
        ztssl_conn_release(c->conn);
        c->conn = nullptr;
    }
    if (take_config(c, config) != 0) {
        drop_client(c, 0);
        return -1;
    }
    uint8_t note[8];
    // The note is eight bytes: 2 and then 0, each as a little-endian 32-bit number.
    put_le32(note, 2);
    put_le32(note + 4, 0);
    msg_send(MSG_MQTT_RECONNECT, note, sizeof note);
    c->conn = open_connection(c, config);
    if (!c->conn) {
        MQTT_LOG(CLOUD_LOG_ERROR, "create dst connection failed\n");
        drop_client(c, 0);
        return -1;
    }
    MQTT_LOG(CLOUD_LOG_TRACE, "mqtt reconnect, mqttc->host(%s: %d) .\n", config->host, (int)config->port);
    return 0;
}

// Ends the session but leaves the client allocated, so mqtt_client_reconnect can start it again;
// the CONNECT packet is then rebuilt from the new configuration. A second call finds nothing left
// to release.
void mqtt_client_stop(mqtt_client_ctx *c, int free_dns)
{
    if (!c) {
        MQTT_LOG(CLOUD_LOG_ERROR, "mqtt client ctx is null.\n");
        return;
    }
    del_timer(&c->keepalive_timer);
    del_timer(&c->response_timer);
    del_timer(&c->long_interval_timer);
    mqtt_set_status(c, MQTT_STATUS_IDLE);
    free(c->connect_buf);
    c->connect_buf = nullptr;
    c->connect_len = 0;
    free_all_pending(c);
    clear_rx(c);
    c->epoch++;
    if (c->conn) {
        if (free_dns)
            ztssl_conn_free(c->conn);
        else
            ztssl_conn_release(c->conn);
        // From here send_packet fails cleanly, and a late data callback no longer matches the
        // client.
        c->conn = nullptr;
    }
    MQTT_LOG(CLOUD_LOG_TRACE, "mqtt client destroy and free, dns_clear(%d).\n", free_dns);
}

// Sends the packet and no more: timers, status and connection stay as they are, so the caller must
// stop or destroy the client next.
void mqtt_client_disconnect(mqtt_client_ctx *c)
{
    // Only an accepted session has a will to drop; before CONNACK the broker
    // would take DISCONNECT for a protocol error.
    if (!c || !c->conn || (c->status != MQTT_STATUS_SUBSCRIBE_SENT && c->status != MQTT_STATUS_CONNECTED))
        return;
    int len = 0;
    uint8_t *buf = mqtt_serialize_disconnect(&len);
    if (!buf)
        return;
    if (send_packet(c, buf, len) != 0)
        MQTT_LOG(CLOUD_LOG_ERROR, "mqtt DISCONNECT not sent.\n");
    else
        MQTT_LOG(CLOUD_LOG_TRACE, "send DISCONNECT\n");
    free(buf);
    // The broker must read the packet before our close: a close with
    // unread bytes in our receive buffer resets the connection, and the
    // reset can overtake it. Nothing more of this session is read anyway.
    if (c->conn->socket >= 0) {
        char sink[512];
        // Reads the raw socket past the TLS layer and throws the bytes away, so the TLS session
        // cannot be read after this. MSG_DONTWAIT ends the loop once the buffer is empty.
        while (recv(c->conn->socket, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
}

void mqtt_client_destroy(mqtt_client_ctx *c)
{
    if (!c)
        return;
    // A client already waiting to be freed is left alone, so the owner may call this twice within
    // one callback.
    if (c->dying)
        return;
    drop_client(c, 1);
}

int mqtt_client_is_connected(const mqtt_client_ctx *c) { return c && c->status == MQTT_STATUS_CONNECTED; }

int mqtt_publish(mqtt_client_ctx *c, const char *topic, mqtt_message *m)
{
    if (!c) {
        MQTT_LOG(CLOUD_LOG_ERROR, "mqtt client ctx is null.\n");
        return -1;
    }
    if (c->status != MQTT_STATUS_CONNECTED) {
        MQTT_LOG(CLOUD_LOG_ERROR, "mqtt is not running.\n");
        return -1;
    }
    if (!topic || !m) {
        MQTT_LOG(CLOUD_LOG_ERROR, "topic or message is null.\n");
        return -1;
    }
    if (m->qos == 2 || m->qos < 0 || m->qos > 2) {
        MQTT_LOG(CLOUD_LOG_ERROR, "not support QOS2 message.\n");
        return -1;
    }
    // The identifier is written back to the caller's message; for QoS 0 the field is left as it
    // was.
    if (m->qos == 1)
        m->id = next_packet_id(c);
    MQTT_LOG(CLOUD_LOG_TRACE, "publish [PACKET ID]: %u, topic:%s, QoS:%d, payload len:%u\n", (unsigned)m->id, topic,
             (int)m->qos, (unsigned)m->payloadlen);
    mqtt_string t = {};
    t.cstring = topic;
    int len = 0;
    uint8_t *buf = mqtt_serialize_publish(m->dup, m->qos, m->retained, m->id, t, m->payload, m->payloadlen, &len);
    if (!buf) {
        MQTT_LOG(CLOUD_LOG_ERROR, "mqtt_serialize_publish failed.\n");
        return -1;
    }
    if (m->qos == 1) {
        // With the list full, the oldest unacknowledged message makes room. It is dropped without
        // an MQTT_EVENT_PUBLISH_LOST.
        if (c->pending_count >= MQTT_MAX_PENDING && !list_empty(&c->pending))
            free_pending(c, list_first_entry(&c->pending, mqtt_pending_publish, link));
        auto *p = static_cast<mqtt_pending_publish *>(calloc(1, sizeof(mqtt_pending_publish)));
        uint8_t *copy = static_cast<uint8_t *>(malloc((size_t)len));
        if (!p || !copy) {
            MQTT_LOG(CLOUD_LOG_ERROR, "malloc failed.\n");
            free(p);
            free(copy);
            free(buf);
            return -1;
        }
        // The record keeps its own copy, since retries set the DUP flag in it and need it long
        // after buf is freed.
        memcpy(copy, buf, (size_t)len);
        p->timer = -1;
        p->client = c;
        p->packet_id = m->id;
        p->retries_left = 2;
        p->packet = copy;
        p->packet_len = len;
        list_add_tail(&p->link, &c->pending);
        c->pending_count++;
        // The record and its timer exist before the first send, so a QoS 1 message whose send
        // fails is still tried again, even though the caller gets -1.
        start_timer(&p->timer, mqtt_publish_qos1_retry, p, MQTT_RETRY_TIMEOUT_S);
    }
    int ret = 0;
    if (send_packet(c, buf, len) != 0) {
        MQTT_LOG(CLOUD_LOG_ERROR, "mqtt_send_packet failed.\n");
        ret = -1;
    }
    free(buf);
    return ret;
}
