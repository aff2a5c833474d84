/*
 * Checks the MQTT packet writers byte for byte against hand-written hex, and the bounded reader
 * against a three-byte array. Each writer returns an allocated buffer and stores its length
 * through a pointer; `take` turns that pair into a byte vector and frees the buffer, so results
 * compare with what `hex` and `str` build. A refused packet is a null pointer. The tables sit on
 * the format's boundaries: lengths where one more byte is needed, optional fields that are absent
 * or empty, and the longest string a two-byte prefix can describe.
 */
#include "cloud/mqtt_packet.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <string.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// `len` is a reference because callers write take(serialize(&n), n) and the order in which
// arguments are evaluated is not fixed. A value could be copied before the writer sets n; the
// reference is read only in here. A null buffer gives an empty vector.
Bytes take(uint8_t *buf, const int &len)
{
    Bytes b;
    if (buf)
        b.assign(buf, buf + len);
    free(buf);
    return b;
}

Bytes hex(const char *h)
{
    Bytes b;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2) {
        // Blanks are skipped only in front of a pair, so the two digits of a byte must stand
        // together.
        while (h[i] == ' ')
            i++;
        b.push_back((uint8_t)strtoul(std::string(h + i, 2).c_str(), nullptr, 16));
    }
    return b;
}

// An MQTT string is a two-byte length, high byte first, then the characters without a terminator:
// "b" becomes 00 01 62.
Bytes str(const std::string &s)
{
    Bytes b;
    b.push_back((uint8_t)(s.size() >> 8));
    b.push_back((uint8_t)s.size());
    for (char ch : s)
        b.push_back((uint8_t)ch);
    return b;
}

TEST(MqttPacket, FixedPacketsTable)
{
    int n = 0;
    EXPECT_EQ(take(mqtt_serialize_ping_req(&n), n), hex("C000"));
    EXPECT_EQ(take(mqtt_serialize_disconnect(&n), n), hex("E000"));
    EXPECT_EQ(mqtt_serialize_disconnect(nullptr), nullptr);
    // The type is the high half of the first byte. PUBREL has 62 because MQTT fixes its low bits
    // at 2, and the dup flag adds 8, turning 40 into 48.
    struct {
        int type;
        uint8_t dup;
        const char *bytes;
    } rows[] = {{MQTT_PUBACK, 0, "40021234"}, {MQTT_PUBREC, 0, "50021234"}, {MQTT_PUBREL, 0, "62021234"},
                {MQTT_PUBCOMP, 0, "70021234"}, {MQTT_PUBACK, 1, "48021234"}};
    for (auto &r : rows)
        EXPECT_EQ(take(mqtt_serialize_ack(r.type, r.dup, 0x1234, &n), n), hex(r.bytes)) << r.type;
    // Types that are not acknowledgements are refused.
    EXPECT_EQ(mqtt_serialize_ack(MQTT_PUBLISH, 0, 1, &n), nullptr);
    EXPECT_EQ(mqtt_serialize_ack(MQTT_SUBSCRIBE, 0, 1, &n), nullptr);
}

TEST(MqttPacket, RemainingLengthTable)
{
    // Each byte carries seven bits, lowest first, and its top bit says that another follows: 128
    // is 80 01. Most rows are neighbours on either side of a size step.
    struct {
        uint32_t len;
        const char *bytes;
    } rows[] = {{0, "00"}, {127, "7F"}, {128, "8001"}, {16383, "FF7F"}, {16384, "808001"},
                {2097151, "FFFF7F"}, {2097152, "80808001"}, {268435455, "FFFFFF7F"}};
    for (auto &r : rows) {
        uint8_t buf[8] = {};
        int k = mqtt_packet_encode(buf, r.len);
        EXPECT_EQ(Bytes(buf, buf + k), hex(r.bytes)) << r.len;
        EXPECT_EQ(mqtt_packet_len(r.len), 1 + (size_t)k + r.len) << r.len;
    }
}

TEST(MqttPacket, PublishCarriesThePacketIdOnlyAboveQos0)
{
    mqtt_string topic = {};
    topic.cstring = "a/b";
    int n0 = 0, n1 = 0;
    // Identifier 7 is passed here too, but a QoS 0 packet has no place for it and leaves it out.
    Bytes q0 = take(mqtt_serialize_publish(0, 0, 0, 7, topic, "hi", 2, &n0), n0);
    Bytes q1 = take(mqtt_serialize_publish(0, 1, 0, 7, topic, "hi", 2, &n1), n1);
    EXPECT_EQ(q0, hex("3007 0003 612F62 6869"));
    EXPECT_EQ(q1, hex("3209 0003 612F62 0007 6869"));
    EXPECT_EQ(q1.size(), q0.size() + 2);
    int n = 0;
    // 3B is type 3 with dup 8, QoS 1 as 2 and retain 1. Without a payload the packet ends after
    // the identifier.
    EXPECT_EQ(take(mqtt_serialize_publish(1, 1, 1, 0xBEEF, topic, nullptr, 0, &n), n), hex("3B07 0003 612F62 BEEF"));
    // A payload that makes the packet 128 long needs two length bytes.
    std::string big(128 - 5, 'x');
    Bytes b = take(mqtt_serialize_publish(0, 0, 0, 0, topic, big.data(), (uint32_t)big.size(), &n), n);
    ASSERT_EQ(b.size(), 131u);
    EXPECT_EQ(b[1], 0x80);
    EXPECT_EQ(b[2], 0x01);
}

TEST(MqttPacket, SubscribeListsEveryTopicWithItsQos)
{
    mqtt_string t[2] = {};
    t[0].cstring = "$ztiot/things/ID/a";
    t[1].cstring = "b";
    int32_t qos[2] = {1, 0x101};    // only the low byte is written
    int n = 0;
    // The length adds up the identifier, then for each topic its prefix, its text and one QoS
    // byte: 2 + 21 + 4 = 27.
    Bytes want = {0x82, (uint8_t)(2 + 2 + 18 + 1 + 2 + 1 + 1), 0x00, 0x02};
    Bytes s0 = str("$ztiot/things/ID/a"), s1 = str("b");
    want.insert(want.end(), s0.begin(), s0.end());
    want.push_back(1);
    want.insert(want.end(), s1.begin(), s1.end());
    want.push_back(1);
    EXPECT_EQ(take(mqtt_serialize_subscribe(0, 2, 2, t, qos, &n), n), want);
    Bytes dup = take(mqtt_serialize_subscribe(1, 2, 2, t, qos, &n), n);
    EXPECT_EQ(dup[0], 0x8A);
}

mqtt_connect_options full_options()
{
    mqtt_connect_options o = mqtt_connect_options_initializer;
    o.clientID.cstring = "ID1";
    o.keepAliveInterval = 235;
    o.cleansession = 1;
    o.willFlag = 1;
    o.will.topicName.cstring = "w/t";
    o.will.message.cstring = "off";
    o.will.qos = 1;
    o.username.cstring = "user";
    o.password.cstring = "pw";
    return o;
}

TEST(MqttPacket, ConnectWithWillUserAndPassword)
{
    mqtt_connect_options o = full_options();
    int n = 0;
    Bytes got = take(mqtt_serialize_connect(&o, &n), n);
    Bytes want = hex("10");
    Bytes body = str("MQTT");
    body.push_back(4);
    // The flags are user name 80, password 40, will QoS 1 as 08, will 04 and clean session 02,
    // together CE. The next two bytes are the keepalive, 235 or 00EB.
    body.push_back(0xCE);
    body.push_back(0x00);
    body.push_back(0xEB);
    // MQTT fixes this order; the strings carry no tags, so a receiver tells them apart only by the
    // flags and their position.
    for (const char *s : {"ID1", "w/t", "off", "user", "pw"}) {
        Bytes e = str(s);
        body.insert(body.end(), e.begin(), e.end());
    }
    want.push_back((uint8_t)body.size());
    want.insert(want.end(), body.begin(), body.end());
    EXPECT_EQ(got, want);
}

TEST(MqttPacket, ConnectTable)
{
    // Each row edits a fresh copy of the template, whose keepalive is 60 or 003C. Flags 36 are
    // will retain 20, QoS 2 as 10, will 04 and clean session 02. An empty user name is sent as a
    // zero length with flag 80, whereas one that was never set is left out. Version 3 uses the
    // six-letter protocol name MQIsdp.
    struct Row {
        const char *name;
        void (*edit)(mqtt_connect_options &);
        const char *bytes;
    } rows[] = {
        {"template", [](mqtt_connect_options &) {}, "100C 00044D515454 04 02 003C 0000"},
        // Will fields are ignored without the will flag, also in the flags.
        {"will fields without the flag",
         [](mqtt_connect_options &o) {
             o.will.topicName.cstring = "w";
             o.will.message.cstring = "m";
             o.will.qos = 2;
             o.will.retained = 1;
         },
         "100C 00044D515454 04 02 003C 0000"},
        {"will retained qos 2",
         [](mqtt_connect_options &o) {
             o.willFlag = 1;
             o.will.topicName.cstring = "w";
             o.will.message.cstring = "m";
             o.will.qos = 2;
             o.will.retained = 1;
         },
         "1012 00044D515454 04 36 003C 0000 000177 00016D"},
        {"empty will strings",
         [](mqtt_connect_options &o) { o.willFlag = 1; },
         "1010 00044D515454 04 06 003C 0000 0000 0000"},
        {"empty user name is still present",
         [](mqtt_connect_options &o) {
             o.username.cstring = "";
             o.cleansession = 0;
         },
         "100E 00044D515454 04 80 003C 0000 0000"},
        {"counted client id",
         [](mqtt_connect_options &o) {
             o.clientID.lenstring.len = 2;
             o.clientID.lenstring.data = "ab";
         },
         "100E 00044D515454 04 02 003C 00026162"},
        {"version 3",
         [](mqtt_connect_options &o) { o.MQTTVersion = 3; },
         "100E 00064D51497364700 3 02 003C 0000"},
    };
    for (auto &r : rows) {
        mqtt_connect_options o = mqtt_connect_options_initializer;
        r.edit(o);
        int n = 0;
        std::string h = r.bytes;
        // All blanks go first, because the version 3 row has one inside a byte, which `hex` would
        // pair wrongly.
        h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
        EXPECT_EQ(take(mqtt_serialize_connect(&o, &n), n), hex(h.c_str())) << r.name;
    }
}

TEST(MqttPacket, RefusedConnects)
{
    int n = 0;
    mqtt_connect_options o = mqtt_connect_options_initializer;
    o.MQTTVersion = 5;
    EXPECT_EQ(mqtt_serialize_connect(&o, &n), nullptr);
    o = mqtt_connect_options_initializer;
    // The two-byte length prefix reaches 65535, so this is the shortest identifier that can't be
    // written.
    std::string long_id(65536, 'a');
    o.clientID.cstring = long_id.c_str();
    EXPECT_EQ(mqtt_serialize_connect(&o, &n), nullptr);
    long_id.resize(65535);
    o.clientID.cstring = long_id.c_str();
    Bytes ok = take(mqtt_serialize_connect(&o, &n), n);
    // One type byte, three length bytes, ten bytes from the protocol name to the keepalive, and
    // the prefixed identifier.
    EXPECT_EQ(ok.size(), 1 + 3 + 10 + 2 + 65535u);
    EXPECT_EQ(mqtt_serialize_connect(nullptr, &n), nullptr);
}

TEST(MqttPacket, ReadersStopAtTheEnd)
{
    const uint8_t data[] = {0x12, 0x34, 0x56};
    mqtt_reader r;
    mqtt_reader_init(&r, data, sizeof data);
    EXPECT_EQ(mqtt_read_int(&r), 0x1234);
    // One byte is left, too few for an integer. The failure also uses that byte up, so later reads
    // can't continue at a wrong place.
    EXPECT_EQ(mqtt_read_int(&r), -1);
    EXPECT_EQ(mqtt_reader_left(&r), 0u);     // a failed reader has nothing left
    mqtt_reader_init(&r, data, sizeof data);
    EXPECT_EQ(mqtt_read_char(&r), 0x12);
    EXPECT_EQ(mqtt_read_bytes(&r, 3), nullptr);
    mqtt_reader_init(&r, data, sizeof data);
    // The result points into the caller's array and is no copy, so it is valid only as long as the
    // packet is.
    EXPECT_EQ(mqtt_read_bytes(&r, 3), data);
    EXPECT_EQ(mqtt_read_char(&r), -1);
}

} // namespace
