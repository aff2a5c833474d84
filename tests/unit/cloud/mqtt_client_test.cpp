// The client's receive state machine and session rules, fed bytes directly
// (no connection: whatever it sends fails, which these rules survive).
#include "cloud/mqtt_client.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <string>
#include <vector>

#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"
#include "temp_root.h"

// Holds the codes in the order they were reported. SetUp doesn't clear it, so a test that compares
// it has to do so first.
std::vector<int> g_connect_errors;

// The owner's hook, recorded (the cloud module supplies the real one).
extern "C" void cloud_iot_set_connect_error(int code) { g_connect_errors.push_back(code); }

namespace {

using Bytes = std::vector<uint8_t>;

// Topic and payload are filled for PUBLISH events only.
struct Seen {
    int event;
    std::string topic, payload;
};
std::vector<Seen> g_seen;
bool g_destroy_on_publish = false;

void record(mqtt_client_ctx *c, int event, void *data)
{
    Seen s{event, "", ""};
    if (event == MQTT_EVENT_PUBLISH) {
        auto *m = static_cast<mqtt_rx_message *>(data);
        s.topic = m->topic;
        s.payload = m->payload;
        // The texts are copied before this point, because the message can't be relied on once its
        // client is destroyed. What follows touches only the local copy.
        if (g_destroy_on_publish)
            mqtt_client_destroy(c);
    }
    g_seen.push_back(s);
}

// Blanks are removed before pairing, so the digits may be grouped in whatever way reads best. A
// single digit left at the end is dropped.
Bytes hex(const std::string &h)
{
    Bytes b;
    std::string t;
    for (char ch : h)
        if (ch != ' ')
            t += ch;
    for (size_t i = 0; i + 1 < t.size(); i += 2)
        b.push_back((uint8_t)std::stoul(t.substr(i, 2), nullptr, 16));
    return b;
}

const char *const k_topics[] = {"$ztiot/things/ID/a", "$ztiot/things/ID/b"};

class MqttClientTest : public ::testing::Test {
protected:
    // The timer table is reset before the client exists, since the client keeps its timers there.
    // The event record is cleared for each test, as it is global.
    void SetUp() override
    {
        inet_init(0);
        orva_time_reload();
        g_seen.clear();
        g_destroy_on_publish = false;
        mqtt_client_config cfg = {};
        cfg.event_cb = record;
        cfg.topics[0] = k_topics[0];
        cfg.topics[1] = k_topics[1];
        cfg.topic_count = 2;
        cfg.host = "localhost";
        cfg.port = 8883;
        cfg.connect = mqtt_connect_options_initializer;
        cfg.connect.clientID.cstring = "ID";
        c = mqtt_client_new_unconnected(&cfg);
        ASSERT_NE(c, nullptr);
        // The CONNECT packet is already built when the client is created, before there is a
        // connection to send it on.
        ASSERT_GT(c->connect_len, 0);
    }
    void TearDown() override
    {
        // A test whose callback destroyed the client sets `c` to null, which prevents a second
        // destroy here. The client goes before the timers are reset, while its timer numbers still
        // mean something.
        if (c)
            mqtt_client_destroy(c);
        inet_init(0);
        remove_root_ipc();
    }
    // The persistent log's areas under the temporary root.
    static void remove_root_ipc()
    {
        // With an empty root the cleanup ends before anything is removed, so it deletes only areas
        // whose keys were derived under a root.
        if (!orva_root()[0])
            return;
        for (key_t base : {LOG_MAIN_SEM_KEY, LOG_MAIN_SHM_KEY, LOG_ERR_SEM_KEY, LOG_ERR_SHM_KEY}) {
            key_t key = orva_ipc_key(base);
            // Size 0 and no flags look up an existing segment without creating one; a key that was
            // never used gives -1 and is skipped. The semaphore lookup below works the same way.
            int shmid = shmget(key, 0, 0);
            if (shmid >= 0)
                shmctl(shmid, IPC_RMID, nullptr);
            int semid = semget(key, 0, 0);
            if (semid >= 0)
                semctl(semid, 0, IPC_RMID);
        }
    }
    int feed(const Bytes &b) { return mqtt_client_feed(c, b.data(), (int)b.size()); }
    // CONNACK 0 and a SUBACK granting both topics.
    void connect_session()
    {
        mqtt_set_status(c, MQTT_STATUS_CONNECT_SENT);
        ASSERT_EQ(feed(hex("20020000")), 0);
        ASSERT_EQ(c->status, MQTT_STATUS_SUBSCRIBE_SENT);
        ASSERT_EQ(feed(hex("9004 0002 0101")), 0);
        ASSERT_EQ(c->status, MQTT_STATUS_CONNECTED);
    }
    std::vector<int> events() const
    {
        std::vector<int> e;
        for (auto &s : g_seen)
            e.push_back(s.event);
        return e;
    }
    // As a member it is built before SetUp and destroyed after TearDown, so the root is still
    // there when the IPC keys are derived for cleanup.
    TempRoot root_;
    mqtt_client_ctx *c = nullptr;
};

// One row: the status the client is in, the reads (each a hex string), the
// events that follow and the status after them.
struct FeedRow {
    const char *name;
    mqtt_status start;
    std::vector<std::string> reads;
    std::vector<int> events;
    mqtt_status end;
};

TEST_F(MqttClientTest, FeedTable)
{
    // Event 0 is a session coming up, 1 a PUBLISH, 2 a bad packet type, 3 a bad length, and 7 to 9
    // the CONNACK codes 3 to 5. Length 818001 is 1 + 0 * 128 + 1 * 16384 = 16385, one above the
    // limit, whereas 8500 is a longer spelling of 5 and is accepted. After a bad type the rest of
    // the read is dropped, so the good PUBLISH behind type 0 gives no event.
    const FeedRow rows[] = {
        {"CONNACK 0 subscribes", MQTT_STATUS_CONNECT_SENT, {"20020000"}, {}, MQTT_STATUS_SUBSCRIBE_SENT},
        {"CONNACK 3", MQTT_STATUS_CONNECT_SENT, {"20020003"}, {7}, MQTT_STATUS_CONNECT_SENT},
        {"CONNACK 4", MQTT_STATUS_CONNECT_SENT, {"20020004"}, {8}, MQTT_STATUS_CONNECT_SENT},
        {"CONNACK 5", MQTT_STATUS_CONNECT_SENT, {"20020105"}, {9}, MQTT_STATUS_CONNECT_SENT},
        {"short CONNACK", MQTT_STATUS_CONNECT_SENT, {"200100"}, {}, MQTT_STATUS_CONNECT_SENT},
        {"PUBLISH before CONNACK", MQTT_STATUS_CONNECT_SENT, {"3005 0001 61 6869"}, {}, MQTT_STATUS_CONNECT_SENT},
        {"SUBACK QoS 0 and 1", MQTT_STATUS_SUBSCRIBE_SENT, {"9004 0002 0001"}, {0}, MQTT_STATUS_CONNECTED},
        {"SUBACK 0x80", MQTT_STATUS_SUBSCRIBE_SENT, {"9004 0002 0180"}, {}, MQTT_STATUS_SUBSCRIBE_SENT},
        {"SUBACK QoS 2 is no grant", MQTT_STATUS_SUBSCRIBE_SENT, {"9004 0002 0102"}, {}, MQTT_STATUS_SUBSCRIBE_SENT},
        {"SUBACK too short", MQTT_STATUS_SUBSCRIBE_SENT, {"9003 0002 01"}, {}, MQTT_STATUS_SUBSCRIBE_SENT},
        {"PUBLISH before SUBACK is lost", MQTT_STATUS_SUBSCRIBE_SENT, {"3005 0001 61 6869"}, {},
         MQTT_STATUS_SUBSCRIBE_SENT},
        {"PUBLISH QoS 0", MQTT_STATUS_CONNECTED, {"3005 0001 61 6869"}, {1}, MQTT_STATUS_CONNECTED},
        {"PUBLISH header then body", MQTT_STATUS_CONNECTED, {"30", "05", "0001 61", "6869"}, {1},
         MQTT_STATUS_CONNECTED},
        {"two PUBLISHes in one read", MQTT_STATUS_CONNECTED, {"3005000161686930050001626869"}, {1, 1},
         MQTT_STATUS_CONNECTED},
        {"empty PUBLISH body", MQTT_STATUS_CONNECTED, {"3000"}, {}, MQTT_STATUS_CONNECTED},
        {"topic longer than the packet", MQTT_STATUS_CONNECTED, {"3004 0005 6162"}, {}, MQTT_STATUS_CONNECTED},
        {"QoS 1 without packet id", MQTT_STATUS_CONNECTED, {"3204 0001 61 00"}, {}, MQTT_STATUS_CONNECTED},
        {"PINGRESP", MQTT_STATUS_CONNECTED, {"D000"}, {}, MQTT_STATUS_CONNECTED},
        {"type 0", MQTT_STATUS_CONNECTED, {"0000 3005 0001 61 6869"}, {2}, MQTT_STATUS_CONNECTED},
        {"type 15", MQTT_STATUS_CONNECTED, {"F000"}, {2}, MQTT_STATUS_CONNECTED},
        {"length 16385", MQTT_STATUS_CONNECTED, {"30 818001"}, {3}, MQTT_STATUS_CONNECTED},
        {"fifth length byte", MQTT_STATUS_CONNECTED, {"30 FFFFFFFF7F"}, {3}, MQTT_STATUS_CONNECTED},
        {"fifth length byte over reads", MQTT_STATUS_CONNECTED, {"30 80", "80", "80", "80"}, {3},
         MQTT_STATUS_CONNECTED},
        {"non-minimal length", MQTT_STATUS_CONNECTED, {"30 8500 0001 61 6869"}, {1}, MQTT_STATUS_CONNECTED},
        {"idle ignores everything", MQTT_STATUS_IDLE, {"20020000 3005000161 6869"}, {}, MQTT_STATUS_IDLE},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // An empty read with a null pointer has to be survived in whatever status the previous row
        // left.
        mqtt_client_feed(c, nullptr, 0);
        // Each row sets its own status, so its result doesn't depend on how the row before it
        // ended.
        mqtt_set_status(c, r.start);
        g_seen.clear();
        for (const auto &read : r.reads)
            feed(hex(read));
        EXPECT_EQ(events(), r.events);
        EXPECT_EQ(c->status, r.end);
        // Leave no half packet for the next row.
        if (c->rx_state != 0) {
            free(c->rx_body);
            c->rx_body = nullptr;
            c->rx_state = 0;
        }
    }
}

TEST_F(MqttClientTest, PublishCopiesAreTerminatedTexts)
{
    connect_session();
    g_seen.clear();
    // The 9 bytes are the topic's length, the three-byte topic, identifier 0007 and "hi". The
    // identifier must not show up in the payload, and the packet itself has no terminators.
    feed(hex("3209 0003 612F62 0007 6869"));
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].topic, "a/b");
    EXPECT_EQ(g_seen[0].payload, "hi");
}

TEST_F(MqttClientTest, RefusedLengthsAllocateNothing)
{
    connect_session();
    // Four length bytes that each say "more": no body is ever allocated, and
    // the fourth ends the packet with event 3.
    for (uint8_t b : hex("30 FF FF FF")) {
        feed(Bytes{b});
        EXPECT_EQ(c->rx_body, nullptr);
    }
    // The loop fed the type byte and three length bytes, so this is the fourth length byte.
    feed(hex("FF"));
    EXPECT_EQ(c->rx_body, nullptr);
    EXPECT_EQ(c->rx_state, 0);
    // The leading 0 comes from connect_session.
    EXPECT_EQ(events(), (std::vector<int>{0, 3}));
    // 16384 is taken.
    g_seen.clear();
    feed(hex("30 808001"));
    EXPECT_NE(c->rx_body, nullptr);
    // The body is allocated as soon as the length is complete, with all of it still missing: 0 + 0
    // * 128 + 1 * 16384.
    EXPECT_EQ(c->rx_missing, 16384u);
}

TEST_F(MqttClientTest, LargestPacketAcrossReadsIsDeliveredOnce)
{
    connect_session();
    g_seen.clear();
    Bytes p = hex("30 808001 0001 61");
    // One type byte and three length bytes precede the 16384. Of those, the topic takes 2 + 1,
    // which leaves 16381 bytes of payload.
    p.resize(4 + 16384, 'x');
    for (size_t i = 0; i < p.size(); i += MQTT_RECV_CHUNK)
        mqtt_client_feed(c, p.data() + i, (int)std::min<size_t>(MQTT_RECV_CHUNK, p.size() - i));
    ASSERT_EQ(events(), (std::vector<int>{1}));
    EXPECT_EQ(g_seen[0].payload, std::string(16381, 'x'));
}

TEST_F(MqttClientTest, PubackMatchingNoPendingChangesNothing)
{
    connect_session();
    mqtt_message m = {};
    m.qos = 1;
    m.payload = (void *)"x";
    m.payloadlen = 1;
    EXPECT_EQ(mqtt_publish(c, "t", &m), -1);   // no connection: stays pending
    // The subscription used identifier 2, so this publish gets 3.
    EXPECT_EQ(m.id, 3);
    EXPECT_EQ(c->pending_count, 1);
    // Identifier 9 belongs to no pending publish, and the PUBACK after it is too short to hold an
    // identifier. Neither may release the waiting message; only the one for 3 does.
    feed(hex("40020009"));
    EXPECT_EQ(c->pending_count, 1);
    feed(hex("4001 00"));
    EXPECT_EQ(c->pending_count, 1);
    feed(hex("40020003"));
    EXPECT_EQ(c->pending_count, 0);
    EXPECT_TRUE(list_empty(&c->pending));
}

TEST_F(MqttClientTest, PacketIdAfter65535IsOne)
{
    connect_session();
    // The counter is raised before use: 65534 gives 65535, and the next value skips 0, which MQTT
    // doesn't allow as a packet identifier.
    c->next_packet_id = 65534;
    mqtt_message m = {};
    m.qos = 1;
    std::vector<unsigned> ids;
    for (int i = 0; i < 3; i++) {
        mqtt_publish(c, "t", &m);
        ids.push_back(m.id);
    }
    EXPECT_EQ(ids, (std::vector<unsigned>{65535, 1, 2}));
    m.qos = 0;
    // Cleared so that an identifier written by the QoS 0 publish would show.
    m.id = 0;
    mqtt_publish(c, "t", &m);
    EXPECT_EQ(m.id, 0);     // QoS 0 takes no identifier
    m.qos = 2;
    EXPECT_EQ(mqtt_publish(c, "t", &m), -1);
}

TEST_F(MqttClientTest, TwentyFirstPendingDropsTheOldest)
{
    connect_session();
    mqtt_message m = {};
    m.qos = 1;
    // The failed sends stay pending with identifiers 3 to 23. That is one more than the list
    // holds, so 3 is dropped and 4 becomes the oldest. The last check shows that the drop raises
    // no event.
    for (int i = 0; i < 21; i++)
        mqtt_publish(c, "t", &m);
    EXPECT_EQ(c->pending_count, MQTT_MAX_PENDING);
    EXPECT_EQ(list_first_entry(&c->pending, mqtt_pending_publish, link)->packet_id, 4);
    EXPECT_EQ(list_last_entry(&c->pending, mqtt_pending_publish, link)->packet_id, 23);
    EXPECT_EQ(events(), (std::vector<int>{0}));
}

TEST_F(MqttClientTest, QuickReconnectsShortenThePingInterval)
{
    const time_t t0 = 1700000000;
    // `quick` and `interval` are the values after connecting at `at`. Less than 3600 seconds since
    // the previous connection counts as quick: 3699 - 100 and 7298 - 3699 are both 3599, but 10900
    // - 7300 is exactly 3600 and resets the count. A negative gap isn't quick either. The interval
    // stays at 30 although the count starts again.
    struct {
        time_t at;
        int quick;
        int interval;
    } steps[] = {
        {t0, 0, 55},            // first connection
        {t0 + 100, 1, 55},
        {t0 + 3699, 2, 55},
        {t0 + 7298, 0, 30},     // third quick reconnection: short interval, count back to 0
        {t0 + 7300, 1, 30},
        {t0 + 10900, 0, 30},    // an hour or more later: not quick
        {t0 + 10000, 0, 30},    // the clock went back
    };
    for (auto &s : steps) {
        SCOPED_TRACE((long)(s.at - t0));
        // The clock is set before the session comes up, because the client compares that moment
        // with its previous connection. The same client is used throughout, so each step after the
        // first is a reconnection.
        ASSERT_EQ(orva_set_time(s.at), 0);
        connect_session();
        EXPECT_EQ(c->quick_reconnects, s.quick);
        EXPECT_EQ(c->ping_interval, s.interval);
    }
    // The short interval holds for two hours; the keepalive runs on it.
    ASSERT_GE(c->long_interval_timer, 0);
    // Timeouts are in milliseconds. The ten seconds below the full two hours allow for the test's
    // own running time.
    int64_t left = inet_get_timeout_remaining(c->long_interval_timer);
    EXPECT_GT(left, 7190 * 1000);
    EXPECT_LE(left, 7200 * 1000);
    EXPECT_LE(inet_get_timeout_remaining(c->keepalive_timer), 30 * 1000);
}

TEST_F(MqttClientTest, DestroyInsideTheCallbackStopsTheRead)
{
    connect_session();
    g_destroy_on_publish = true;
    g_seen.clear();
    // The second packet of the read is never looked at, and nothing of the
    // freed client is touched (the sanitizer builds check the latter).
    feed(hex("3005000161686930050001626869"));
    EXPECT_EQ(events(), (std::vector<int>{1}));
    // The callback has already destroyed the client, so TearDown must not do it again.
    c = nullptr;
}

TEST_F(MqttClientTest, StopKeepsTheObjectForAReconnect)
{
    connect_session();
    mqtt_message m = {};
    m.qos = 1;
    mqtt_publish(c, "t", &m);
    // Five bytes are announced and two arrive, so the stop meets a half-received packet as well as
    // a pending publish.
    feed(hex("30 05 0001"));
    mqtt_client_stop(c, 1);
    // The object is still valid after the stop, but the pending list, the timers and the built
    // CONNECT are gone.
    EXPECT_EQ(c->status, MQTT_STATUS_IDLE);
    EXPECT_EQ(c->pending_count, 0);
    EXPECT_EQ(c->rx_body, nullptr);
    EXPECT_EQ(c->keepalive_timer, -1);
    EXPECT_EQ(c->response_timer, -1);
    EXPECT_EQ(c->connect_buf, nullptr);
    EXPECT_FALSE(mqtt_client_is_connected(c));
}

// A TLS connection record without a session: every send fails.
tcp_connection dead_connection(void *user, int error_type)
{
    tcp_connection conn = {};
    conn.tls = 1;
    conn.socket = -1;
    conn.socket_watch = -1;
    conn.watched_fd = -1;
    conn.check_timer = -1;
    conn.error_type = error_type;
    conn.user = user;
    return conn;
}

TEST_F(MqttClientTest, ConnectErrorsReachTheOwnersHook)
{
    g_connect_errors.clear();
    // CONNECT that cannot be sent: code 4, and no response timer.
    tcp_connection conn = dead_connection(c, 0);
    // The record lives on this test's stack, so it is detached again at the end, before TearDown
    // destroys the client.
    c->conn = &conn;
    // The result is 0 although nothing could be sent: the failure is reported through the hook,
    // and the status stays idle.
    EXPECT_EQ(mqtt_connect(&conn), 0);
    EXPECT_EQ(g_connect_errors, (std::vector<int>{4}));
    EXPECT_EQ(c->status, MQTT_STATUS_IDLE);
    EXPECT_EQ(c->response_timer, -1);
    // The connection's failure: event 4, then the hook with its code.
    g_seen.clear();
    // The close passes this code on to the hook, where it arrives as 1301 behind the earlier 4,
    // since the list isn't cleared in between.
    conn.error_type = TCP_CONN_ERR_SSL_BROKEN;
    EXPECT_EQ(mqtt_connect_close(&conn), 0);
    EXPECT_EQ(events(), (std::vector<int>{4}));
    EXPECT_EQ(g_connect_errors, (std::vector<int>{4, 1301}));
    c->conn = nullptr;
}

} // namespace
