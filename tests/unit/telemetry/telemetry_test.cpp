// The telemetry module without a camera: the model, the record line and its
// dynamic items, the statistics lines and their upload bodies, the sampler
// over fixture files, the request signature, the reply reader and error
// table, the retry sequence, the service URL and the cloud link's consent
// handler. Over the product models with their defaults, in a throw-away root.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cloud/cloud_service_models.h"
#include "cloud/cloud_msgs.h"
#include "cloud/cloud_telemetry.h"
#include "cloud/telemetry/telemetry.h"
#include "core/datastore/ds.h"
#include "core/webapi/ds_vorn.h"
#include "fuzz/cloud_documents/cloud_fuzz_root.h"
#include "network/network_models.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"

namespace {

// Empty fields are kept, because positions matter in the record line: "a,,b" gives three fields,
// and an empty string gives one empty field.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        if (p == std::string::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

// An ASSERT inside a helper leaves just the helper, so the calling test goes on after a failed
// write with the failure recorded.
void set_basic(uint32_t on)
{
    TelemetryBasic tb{on};
    ASSERT_EQ(ds_write(TELEMETRY_BASIC_PATH, &tb, sizeof tb), static_cast<int>(sizeof tb));
}

uint32_t basic()
{
    TelemetryBasic tb{};
    ds_read(TELEMETRY_BASIC_PATH, &tb, sizeof tb);
    return tb.enabled;
}

// Builds a reply with a correct length header; with_length = false leaves that header out for the
// reader's missing-length case.
std::string reply(int status, const std::string &body, bool with_length = true)
{
    std::string s = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n";
    if (with_length)
        s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return s + "\r\n" + body;
}

// The collection state is one object for the whole process. This empties both line buffers, their
// counts and the flag that marks the statistics as due. The dynamic items are not touched, so
// tests on counters compare with a value read beforehand.
void clear_buffers()
{
    telemetry_collect_state *c = telemetry_collect_ctx();
    c->record_len = 0;
    c->records[0] = '\0';
    c->record_count = 0;
    c->stats_len = 0;
    c->stats[0] = '\0';
    c->stats_count = 0;
    c->stats_post = 0;
}

// The Wi-Fi manager's two link actions as the collection calls them through
// the local API, answering from "/network/phy_status" (no manager and no
// interfaces run in this test).
int link_type_stand_in(ds_request *req, json_object *)
{
    PhyStatus ps{};
    // A section that does not read back at its full size counts as a failure, so the caller never
    // gets a link type made from partial data.
    if (!req || !req->answer || ds_read(PHY_STATUS_PATH, &ps, sizeof ps) != static_cast<int>(sizeof ps))
        return -1;
    jso_add_string(req->answer, "link_type", ps.ether ? "ethernet" : "wifi");
    jso_add_int(req->answer, "rssiValue", 0);
    return 0;
}

// Answers with fixed zeros, enough for the collection to find the fields it asks for.
int wifi_info_stand_in(ds_request *req, json_object *)
{
    if (!req || !req->answer)
        return -1;
    jso_add_int(req->answer, "channel", 0);
    jso_add_int(req->answer, "ap_num", 0);
    return 0;
}

void register_link_stand_in()
{
    ds_register_action_ex("network", "get_connection_type", link_type_stand_in, DS_ALLOW_ROOT);
    ds_register_action_ex("telemetry", "get_wifi_info", wifi_info_stand_in, DS_ALLOW_ROOT);
}

// Runs every test over one product root made once per process, with the timer layer, the line
// buffers and the consent switch set anew for each test. Data written to the datastore stays, so a
// test that depends on a key, a strategy or a URL writes its own first.
class Telemetry : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // GoogleTest runs the suite set-up again when the tests are repeated in one process; the
        // flag prevents a second root and a second registration of the actions.
        static bool done = false;
        if (!done) {
            cloud_fuzz::make_product_root("/tmp/orva-teltest-XXXXXX", ORVA_PRODUCT_ROOTFS);
            register_link_stand_in();
            ds_convert_init();   // the local server loads it at its start
        }
        done = true;
    }
    void SetUp() override
    {
        ASSERT_EQ(inet_init(0), 0);
        clear_buffers();
        // With the switch off no collection timer and no request would start, so the tests begin
        // with it on and turn it off where they need to.
        set_basic(1);
    }
    void TearDown() override
    {
        // Uploads and collection stop first, while the timers they hold still belong to the
        // running timer layer; after that the layer is set up anew.
        telemetry_post_stop();
        telemetry_collect_stop();
        inet_init(0);
    }
};

TEST_F(Telemetry, KeySectionLayoutAndStaysOutOfExport)
{
    TelemetryKey k{};
    std::strcpy(k.accessKey, "AK");
    std::strcpy(k.accessSecret, "SECRET");
    // 258 is twice 129: two text fields of 129 bytes, each with room for its terminator, and no
    // padding between them.
    ASSERT_EQ(ds_write(TELEMETRY_KEY_PATH, &k, sizeof k), 258);
    unsigned char raw[258] = {};
    ASSERT_EQ(ds_read(TELEMETRY_KEY_PATH, raw, sizeof raw), 258);
    EXPECT_STREQ(reinterpret_cast<char *>(raw), "AK");
    // The second field begins right after the first, at offset 129. Reading into plain bytes
    // checks the stored layout and not just the struct.
    EXPECT_STREQ(reinterpret_cast<char *>(raw + 129), "SECRET");
    ds_module_node *m = ds_lookup_module("telemetry");
    ASSERT_NE(m, nullptr);
    int seen = 0;
    // Walks every option of the module, table by table down to the single option, so that an
    // option added later is covered as well.
    list_for_each_entry(t, &m->tables, ds_table_node, link)
        list_for_each_entry(s, &t->sections, ds_section_node, link)
            list_for_each_entry(g, &s->segments, ds_segment_node, link)
                list_for_each_entry(o, &g->options, ds_option_node, link) {
                    bool secret = std::strcmp(s->name, "key") == 0;
                    // The comparison works both ways: options of the key section must carry the
                    // flag, and all others must not.
                    EXPECT_EQ((o->flags & DS_OPT_NO_EXPORT) != 0, secret) << s->name << "." << o->name;
                    seen += secret;
                }
    // Without this count the walk would also pass if the key section were missing; it must have
    // met the access key and the secret.
    EXPECT_EQ(seen, 2);
}

TEST_F(Telemetry, RecordLineHoldsEveryItemAndDollarRule)
{
    // A text item with a comma: the record carries "$" instead.
    const char sd_typ[] = "loop,full";
    // Operation 6 stores text. The comma inside would split the field in two if it reached the
    // line unchanged.
    ASSERT_EQ(telemetry_set_dynamic_data(40, 6, sd_typ), 0);
    uint32_t one = 1;
    ASSERT_EQ(telemetry_set_dynamic_data(37, 0, &one), 0);
    char line[TELEMETRY_LINE_MAX];
    int n = telemetry_build_record_line(line, sizeof line, 1700000000123ull);
    ASSERT_GT(n, 0);
    std::string s(line, static_cast<size_t>(n));
    ASSERT_EQ(s.back(), '\n');
    // The newline is cut off before splitting, otherwise it would stick to the last dynamic item.
    std::vector<std::string> f = split(s.substr(0, s.size() - 1), ',');
    // me_on, 12 static items (each followed by ","), 46 dynamic items.
    ASSERT_EQ(f.size(), 1u + TELEMETRY_STATIC_ITEMS + TELEMETRY_DYNAMIC_ITEMS) << s;
    EXPECT_EQ(f[0], "1700000000123");
    // Field 0 is the time, static item i is field 1 + i and dynamic item i is field 13 + i. Item
    // 40 is therefore field 53.
    EXPECT_EQ(f[1 + TELEMETRY_STATIC_ITEMS + 40], "loop$full");
    EXPECT_EQ(f[1 + TELEMETRY_STATIC_ITEMS + 37], "1");
    // Switch items of readable sections are 0 or 1; this product has no
    // "/sound_detection/bcd", so "bc_on" is 2, and "/video/main" is not
    // modelled here, so the text item "res" is empty.
    for (int i : {4, 6, 8, 10, 11}) {
        const std::string &v = f[1 + static_cast<size_t>(i)];
        EXPECT_TRUE(v == "0" || v == "1") << telemetry_static_table()[i].key << "=" << v;
    }
    // Item 9 is the switch whose section this product lacks: 2 keeps "not available" apart from
    // off and on.
    EXPECT_EQ(f[1 + 9], "2");
    EXPECT_EQ(f[1 + 0], "");
    // Doubles with two decimals.
    EXPECT_NE(f[1 + TELEMETRY_STATIC_ITEMS + 45].find('.'), std::string::npos);
}

TEST_F(Telemetry, UnreadableItemsAndBadRanges)
{
    unsigned char v[8];
    EXPECT_EQ(telemetry_get_value("/no_such/section", 4, 0, v, 4, 0), -1);
    // The section is 4 bytes long and the read would cover offsets 2 to 5, two bytes past its end.
    EXPECT_EQ(telemetry_get_value("/cover/cover", 4, 2, v, 4, 0), -1) << "beyond the section";
    // A negative offset and a length of zero are refused as well, although the section itself can
    // be read.
    EXPECT_EQ(telemetry_get_value("/cover/cover", 4, -1, v, 1, 0), -1);
    EXPECT_EQ(telemetry_get_value("/cover/cover", 4, 0, v, 0, 0), -1);
    EXPECT_EQ(telemetry_get_value("/cover/cover", 4, 0, v, 4, 0), 0);
}

// Walks through the operations in pairs: 0 sets and 1 adds for 32-bit items, 2 and 3 do the same
// for 64-bit items, 4 and 5 for doubles, and 6 stores text. The caller passes a pointer whose type
// has to fit the operation.
TEST_F(Telemetry, DynamicItemOperations)
{
    telemetry_dynamic_item *d = telemetry_dynamic_table();
    uint32_t five = 5, two = 2;
    // Beyond 32 bits, so a sum computed in a narrower type would show.
    uint64_t big = 1ull << 40;
    double half = 0.5;
    ASSERT_EQ(telemetry_set_dynamic_data(20, 0, &five), 0);
    ASSERT_EQ(telemetry_set_dynamic_data(20, 1, &two), 0);
    // Set to 5, then 2 added.
    EXPECT_EQ(d[20].v.u32, 7u);
    ASSERT_EQ(telemetry_set_dynamic_data(5, 2, &big), 0);
    ASSERT_EQ(telemetry_set_dynamic_data(5, 3, &big), 0);
    EXPECT_EQ(d[5].v.u64, 2ull << 40);
    ASSERT_EQ(telemetry_set_dynamic_data(45, 4, &half), 0);
    ASSERT_EQ(telemetry_set_dynamic_data(45, 5, &half), 0);
    EXPECT_DOUBLE_EQ(d[45].v.d, 1.0);
    char text[24] = "0123456789abcdefXYZ";
    ASSERT_EQ(telemetry_set_dynamic_data(41, 6, text), 0);
    // The source has 19 characters; 16 are kept and "XYZ" is cut off.
    EXPECT_EQ(std::string(d[41].v.text), "0123456789abcdef");
    // Item numbers run from 0 to 45 and operations from 0 to 6. The first value past either end is
    // refused, and item 20 keeps its 7.
    EXPECT_EQ(telemetry_set_dynamic_data(46, 0, &five), -1);
    EXPECT_EQ(telemetry_set_dynamic_data(20, 7, &five), -1);
    EXPECT_EQ(d[20].v.u32, 7u);

    // The bus form: {id, op, 24 bytes}; a short payload is ignored.
    uint8_t msg[32] = {};
    // Operation 1 on item 37 with the value 1. The fields are copied into place as raw bytes, the
    // form in which the bus delivers them.
    uint32_t id = 37, op = 1, val = 1;
    std::memcpy(msg, &id, 4);
    std::memcpy(msg + 4, &op, 4);
    std::memcpy(msg + 8, &val, 4);
    // Item 37 keeps what earlier tests stored, so the check is for a rise by one and not for a
    // fixed number.
    uint32_t before = d[37].v.u32;
    EXPECT_EQ(telemetry_event_record_handle(MSG_TELEMETRY_EVENT, msg, 32), 0);
    EXPECT_EQ(d[37].v.u32, before + 1);
    // One byte short. The handler still returns 0, so the unchanged counter is the one sign that
    // the message was ignored.
    EXPECT_EQ(telemetry_event_record_handle(MSG_TELEMETRY_EVENT, msg, 31), 0);
    EXPECT_EQ(d[37].v.u32, before + 1);
}

TEST_F(Telemetry, ConnectionAccounting)
{
    telemetry_collect_state *c = telemetry_collect_ctx();
    telemetry_dynamic_item *d = telemetry_dynamic_table();
    // Other tests may have left a connection open; the accounting has to start from the
    // disconnected state with no time summed up.
    c->connected = 0;
    c->online_total = 0;
    d[9].v.u32 = 0;
    uint32_t cc = d[8].v.u32, rc = d[7].v.u32;
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    telemetry_set_cl_in_dynamic_data(0, 0);   // not connected: nothing
    EXPECT_EQ(c->online_total, 0u);
    // The connect time is placed 100 seconds in the past, so the disconnect below yields a known
    // online time without waiting.
    telemetry_set_cl_in_dynamic_data(1, now - 100);
    telemetry_set_cl_in_dynamic_data(1, now);   // a second connect counts nothing
    EXPECT_EQ(d[8].v.u32, cc + 1);
    EXPECT_EQ(c->connect_time, now - 100);
    // The disconnect adds the time since connect_time to the total. The upper bound of 102 allows
    // for the clock moving on while the test runs.
    telemetry_set_cl_in_dynamic_data(0, 0);
    EXPECT_EQ(c->connected, 0u);
    EXPECT_GE(c->online_total, 100u);
    EXPECT_LE(c->online_total, 102u);
    uint8_t rec[8] = {2, 0, 0, 0, 0, 0, 0, 0};
    // One reconnect message of 8 bytes raises item 7 by one.
    telemetry_mqtt_reconnect_handle(0x5028, rec, 8);
    EXPECT_EQ(d[7].v.u32, rc + 1);
}

TEST_F(Telemetry, CollectPeriodHasAFloor)
{
    // The argument is in minutes and the result in seconds: 60 minutes give 3600, and 0 is raised
    // to the 60 second floor, so a zero setting cannot make the timer spin.
    EXPECT_EQ(telemetry_collect_period(0), 60u);
    EXPECT_EQ(telemetry_collect_period(1), 60u);
    EXPECT_EQ(telemetry_collect_period(60), 3600u);
}

TEST_F(Telemetry, RecordUploadBodyTypes)
{
    char line[TELEMETRY_LINE_MAX];
    int n = telemetry_build_record_line(line, sizeof line, 1700000000123ull);
    ASSERT_GT(n, 0);
    // The line goes into the buffer by hand, because the body is built from buffered lines and not
    // from the live tables.
    telemetry_append_record(line, static_cast<uint32_t>(n));
    uint32_t sent, lines;
    uint64_t dropped;
    // Kind 2 uploads records and kind 3 statistics; 0 and 1 are the key and the strategy request.
    // The three outputs describe what the body took from the buffer and are handed to
    // telemetry_records_sent once the upload has succeeded.
    json_object *body = build_post_body(2, &sent, &lines, &dropped);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(sent, static_cast<uint32_t>(n));
    EXPECT_EQ(lines, 1u);
    json_object *el = nullptr, *o;
    ASSERT_TRUE(json_object_object_get_ex(body, "el", &el));
    // "el" holds one object per buffered line.
    ASSERT_EQ(json_object_array_length(el), 1u);
    o = json_object_array_get_idx(el, 0);
    json_object *v = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(o, "me_on", &v));
    // The time in milliseconds exceeds 32 bits, so it is read as a 64-bit number.
    EXPECT_EQ(json_object_get_int64(v), 1700000000123ll);
    for (int i = 0; i < TELEMETRY_STATIC_ITEMS; i++) {
        ASSERT_TRUE(json_object_object_get_ex(o, telemetry_static_table()[i].key, &v));
        // Static items travel as strings, even the switches that hold 0 or 1.
        EXPECT_TRUE(json_object_is_type(v, json_type_string)) << telemetry_static_table()[i].key;
    }
    for (int i = 0; i < TELEMETRY_DYNAMIC_ITEMS; i++) {
        const telemetry_dynamic_item &it = telemetry_dynamic_table()[i];
        ASSERT_TRUE(json_object_object_get_ex(o, it.key, &v)) << it.key;
        // The text of the line is turned back into the type the table gives the item: text stays a
        // string, a double stays a double, and the rest become integers.
        json_type want = it.type == TV_TEXT ? json_type_string : it.type == TV_DOUBLE ? json_type_double
                                                                                       : json_type_int;
        EXPECT_TRUE(json_object_is_type(v, want)) << it.key;
    }
    // 1 + 12 + 46 = 59 keys. An exact count also catches duplicate key names in the tables, which
    // would overwrite each other in the object.
    EXPECT_EQ(json_object_object_length(o), 1 + TELEMETRY_STATIC_ITEMS + TELEMETRY_DYNAMIC_ITEMS);
    for (const char *k : {"uvi", "sr", "deviceId", "srp"})
        EXPECT_TRUE(json_object_object_get_ex(body, k, nullptr)) << k;
    // "ex" belongs to the statistics body, where the next test expects it.
    EXPECT_FALSE(json_object_object_get_ex(body, "ex", nullptr));
    // el, o and v are borrowed from body, so this one release frees them all and none may be used
    // afterwards.
    json_object_put(body);
}

TEST_F(Telemetry, StatisticsLinesAndTheirUploadBody)
{
    uint8_t common[48] = {};
    // Writes a field at its byte offset by memcpy, which is fine at any alignment and keeps the
    // test tied to the message layout.
    auto put32 = [](uint8_t *p, size_t off, uint32_t v) { std::memcpy(p + off, &v, 4); };
    auto put64 = [](uint8_t *p, size_t off, uint64_t v) { std::memcpy(p + off, &v, 8); };
    put32(common, 0, 1);      // succ_flag
    put32(common, 4, 2);      // reqType
    put32(common, 12, 345);   // total_cost
    put32(common, 16, 200);   // http_status
    put64(common, 32, 1700000000456ull);
    // tid 0: an empty third field.
    ASSERT_EQ(telemetry_get_vorncare_common_info(0x6012, common, 48), 0);
    // Read in order: request type 2, the time, the empty tid, success 1, one empty field, cost 345
    // and status 200, then three empty fields. The fields left at zero in the message come out
    // empty here.
    EXPECT_STREQ(telemetry_collect_ctx()->stats, "2,1700000000456,,1,,345,200,,,\n");
    // One byte short of 48: the call returns 0 all the same, but no second line is added.
    EXPECT_EQ(telemetry_get_vorncare_common_info(0x6012, common, 47), 0);
    EXPECT_EQ(telemetry_collect_ctx()->stats_count, 1);

    uint8_t video[72] = {};
    put32(video, 0, 11);      // nodeIpCost
    put32(video, 16, 30);     // videoDuration
    put32(video, 20, 4096);   // videoSize
    put32(video, 28, 7);      // uploadCostTime
    put64(video, 32, 1700000001000ull);
    put64(video, 40, 1700000002000ull);
    put64(video, 48, 1700000003000ull);
    put64(video, 56, 1700000004000ull);
    put64(video, 64, 99);
    ASSERT_EQ(telemetry_get_vorncare_video_info(0x6013, video, 72), 0);
    std::string stats = telemetry_collect_ctx()->stats;
    // The line does not follow the byte order of the message: after the type 6 come the time at
    // offset 32 and the tid at 64, then the cost at 0. The three empty fields are the zeros at
    // offsets 4, 8 and 12. The upload cost at 28 stands between the times at 40 and 48, and the
    // duration and size follow the time at 56.
    EXPECT_NE(stats.find("6,1700000001000,99,11,,,,1700000002000,7,1700000003000,1700000004000,30,4096,0,\n"),
              std::string::npos)
        << stats;

    uint32_t sent, lines;
    uint64_t dropped;
    json_object *body = build_post_body(3, &sent, &lines, &dropped);
    ASSERT_NE(body, nullptr);
    // Both kinds of line share one buffer and leave in one body, in the order in which they were
    // collected.
    EXPECT_EQ(lines, 2u);
    json_object *el = nullptr, *v = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(body, "el", &el));
    json_object *c0 = json_object_array_get_idx(el, 0), *c1 = json_object_array_get_idx(el, 1);
    json_object *ep = nullptr, *vi = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(c0, "eid", &v));
    // The event id is the leading number of the line plus one: 2 becomes tc_3, and the video
    // line's 6 becomes tc_7.
    EXPECT_STREQ(json_object_get_string(v), "tc_3");
    ASSERT_TRUE(json_object_object_get_ex(c0, "ct", &v));
    // The second field of the line becomes the event time.
    EXPECT_EQ(json_object_get_int64(v), 1700000000456ll);
    ASSERT_TRUE(json_object_object_get_ex(c0, "ep", &ep));
    EXPECT_FALSE(json_object_object_get_ex(ep, "tid", nullptr)) << "empty fields are skipped";
    ASSERT_TRUE(json_object_object_get_ex(ep, "hsc", &v));
    EXPECT_EQ(json_object_get_int(v), 200);
    ASSERT_TRUE(json_object_object_get_ex(c1, "eid", &v));
    EXPECT_STREQ(json_object_get_string(v), "tc_7");
    ASSERT_TRUE(json_object_object_get_ex(c1, "ep", &ep));
    ASSERT_TRUE(json_object_object_get_ex(ep, "nip_ctc", &v));
    EXPECT_EQ(json_object_get_int(v), 11);
    // The details of the clip sit one level deeper, in "vi" inside "ep", while the node cost 11
    // stays directly in "ep".
    ASSERT_TRUE(json_object_object_get_ex(ep, "vi", &vi));
    ASSERT_TRUE(json_object_object_get_ex(vi, "ds", &v));
    EXPECT_EQ(json_object_get_int(v), 4096);
    ASSERT_TRUE(json_object_object_get_ex(vi, "vet", &v));
    // The last of the four times, put at offset 56.
    EXPECT_EQ(json_object_get_int64(v), 1700000004000ll);
    for (const char *k : {"vs", "ex"})
        EXPECT_TRUE(json_object_object_get_ex(body, k, nullptr)) << k;
    json_object_put(body);
}

TEST_F(Telemetry, FiftyStatisticsLinesArmTheUpload)
{
    // An all-zero message of the full size still produces a line, and the number of lines is all
    // that matters here.
    uint8_t common[48] = {};
    for (int i = 0; i < 49; i++)
        telemetry_get_vorncare_common_info(0x6012, common, 48);
    // 49 lines neither set the flag nor arm the timer (-1 means none); the fiftieth does both.
    EXPECT_EQ(telemetry_collect_ctx()->stats_post, 0);
    EXPECT_EQ(telemetry_stats_timer(), -1);
    telemetry_get_vorncare_common_info(0x6012, common, 48);
    EXPECT_EQ(telemetry_collect_ctx()->stats_post, 1);
    EXPECT_GE(telemetry_stats_timer(), 0);
}

TEST_F(Telemetry, BuffersRotateWholeLines)
{
    // Each line is 1001 bytes with its newline. 65 of them (65065 bytes) fit below 65536 and 66 do
    // not, so 70 appends force the buffer to drop some.
    std::string line(1000, 'x');
    line += '\n';
    for (int i = 0; i < 70; i++)
        telemetry_append_record(line.c_str(), static_cast<uint32_t>(line.size()));
    telemetry_collect_state *c = telemetry_collect_ctx();
    EXPECT_LT(c->record_len, 65536u);
    // A remainder would mean that a line was cut in the middle and that the upload would read its
    // tail as a record.
    EXPECT_EQ(c->record_len % line.size(), 0u);
    EXPECT_EQ(c->records[c->record_len - 1], '\n');
}

// Only the lines an upload carried leave the buffer: one collected while
// the answer was outstanding stays, and a record upload leaves the
// statistics alone.
TEST_F(Telemetry, SuccessfulUploadRemovesExactlyWhatItSent)
{
    telemetry_append_record("1,a\n", 4);
    telemetry_append_record("2,b\n", 4);
    telemetry_append_stats("0,1,\n", 5);
    uint32_t sent, lines;
    uint64_t dropped;
    // The body covers two lines of 4 bytes, so sent is 8 and lines is 2.
    json_object *body = build_post_body(2, &sent, &lines, &dropped);
    ASSERT_NE(body, nullptr);
    // The body may go before the answer arrives, as the three figures are enough to clear the
    // buffer later.
    json_object_put(body);
    telemetry_append_record("3,c\n", 4);   // while the answer is held back
    // Removes the first 8 bytes and takes 2 off the count, which leaves the third line at the
    // front. Emptying the whole buffer here would lose it.
    telemetry_records_sent(sent, lines, dropped);
    telemetry_collect_state *c = telemetry_collect_ctx();
    EXPECT_STREQ(c->records, "3,c\n");
    EXPECT_EQ(c->record_count, 1);
    EXPECT_STREQ(c->stats, "0,1,\n");
    EXPECT_EQ(c->stats_count, 1);
}

// The sampler's read-out: the fixture's MemFree and load figures; the
// load figures restart after every read-out.
TEST_F(Telemetry, SamplerOverFixtureFiles)
{
    namespace fs = std::filesystem;
    // The process id in the name keeps test processes that run side by side out of each other's
    // files.
    fs::path dir = fs::temp_directory_path() / ("telproc-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "meminfo") << "MemTotal:        1000000 kB\nMemFree:          123456 kB\nBuffers: 1 kB\n";
    std::ofstream(dir / "stat") << "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4\n";
    telemetry_sysinfo_set_proc_root(dir.c_str());
    // Load figures gathered by an earlier test would otherwise enter the peak and the average
    // checked below.
    telemetry_sysinfo_reset_values();
    uint64_t t0, i0;
    telemetry_sysinfo_read_cpu(&t0, &i0);
    // The sum of the "cpu" line, 100 + 0 + 100 + 800, with its fourth number as the idle part. The
    // "cpu0" line must not be added.
    EXPECT_EQ(t0, 1000u);
    EXPECT_EQ(i0, 800u);
    EXPECT_EQ(telemetry_sysinfo_read_memfree(), 123456);
    // Two windows after the first 90 s: 25 % and 75 % busy.
    telemetry_sysinfo_measure(1000, 800, 2000, 1550, 100);
    telemetry_sysinfo_measure(2000, 1550, 3000, 1800, 160);
    telemetry_sysinfo_take();
    telemetry_dynamic_item *d = telemetry_dynamic_table();
    // Item 0 is the peak, item 1 the average, (25 + 75) / 2 = 50, and item 2 the latest load.
    EXPECT_NEAR(d[0].v.d, 75.0, 0.01);
    EXPECT_NEAR(d[1].v.d, 50.0, 0.01);
    EXPECT_NEAR(d[2].v.d, 75.0, 0.01);
    EXPECT_EQ(d[3].v.u32, 123456u);
    uint64_t now_ms = static_cast<uint64_t>(time(nullptr)) * 1000;
    EXPECT_LE(d[5].v.u64, now_ms);
    // Item 5 is a start time in milliseconds and item 4 the seconds since then. Together they must
    // reach the present, with two seconds allowed for rounding and the clock.
    EXPECT_GE(d[5].v.u64 + static_cast<uint64_t>(d[4].v.u32) * 1000 + 2000, now_ms);
    // No measurement lies between the two read-outs, so the peak and the average are back at zero.
    telemetry_sysinfo_take();
    EXPECT_EQ(d[0].v.d, 0.0);
    EXPECT_EQ(d[1].v.d, 0.0);
    // Within the first 90 s only the current load moves.
    telemetry_sysinfo_measure(0, 0, 100, 50, 30);
    telemetry_sysinfo_take();
    EXPECT_EQ(d[0].v.d, 0.0);
    EXPECT_EQ(d[1].v.d, 0.0);
    EXPECT_NEAR(d[2].v.d, 50.0, 0.01);
    // No "MemFree:" line: 0; no file: unchanged.
    std::ofstream(dir / "meminfo", std::ios::trunc) << "MemTotal: 5 kB\n";
    // 0 and -1 differ on purpose: a file without the line gives a value, while a missing file
    // reports failure.
    EXPECT_EQ(telemetry_sysinfo_read_memfree(), 0);
    fs::remove(dir / "meminfo");
    EXPECT_EQ(telemetry_sysinfo_read_memfree(), -1);
    fs::remove(dir / "stat");
    telemetry_sysinfo_read_cpu(&t0, &i0);
    // t0 still held 1000 from the first read, so the zero shows that a failed read overwrites the
    // output.
    EXPECT_EQ(t0, 0u);
    // The root is module state. It must not outlast this test, whose directory is deleted next.
    telemetry_sysinfo_set_proc_root(nullptr);
    fs::remove_all(dir);
}

TEST_F(Telemetry, SignatureMatchesAnIndependentComputation)
{
    // Computed apart with Python's hashlib, hmac and base64.
    const char *body = R"({"deviceId":"D1","deviceType":"RIZIZ.AVOVADUV"})";
    char line[512];
    // The time is passed in and not read from the clock, which makes the signature reproducible.
    ASSERT_EQ(post_add_signature(body, "/api/v2/data/device/strategy/getDataCollectStrategy", 1700000000, "AK1",
                                 "sekrit", line, sizeof line),
              0);
    // The result is one complete header line without a line end, so whoever puts the request
    // together has to add it.
    EXPECT_STREQ(line, "X-Authorization:Id=1700000000,AccessKey=AK1,"
                       "Signature=e78c2576ce5465b47e6bf70534609f2954523f9f");
    // An empty body, path or secret is refused rather than signed.
    EXPECT_EQ(post_add_signature("", "/p", 1, "k", "s", line, sizeof line), -1);
    EXPECT_EQ(post_add_signature("{}", "", 1, "k", "s", line, sizeof line), -1);
    EXPECT_EQ(post_add_signature("{}", "/p", 1, "k", "", line, sizeof line), -1);
}

TEST_F(Telemetry, RetryDelaySequence)
{
    // First: 2 + rnd % 31; then doubling, capped at 256.
    EXPECT_EQ(telemetry_retry_delay(1, 0, 0), 2);
    // 30 is the largest remainder, giving 32; 31 wraps round to 0 and gives the minimum of 2
    // again.
    EXPECT_EQ(telemetry_retry_delay(1, 0, 30), 32);
    EXPECT_EQ(telemetry_retry_delay(1, 0, 31), 2);
    int d = telemetry_retry_delay(1, 0, 30);
    std::vector<int> seq{d};
    for (int f = 1; f < 10; f++)
        seq.push_back(d = telemetry_retry_delay(d, f, 0));
    // From 32 the delay doubles to 256 at the third failure and stays there. The loop passes 0 as
    // the random number, which no longer plays a part after the first delay.
    EXPECT_EQ(seq, (std::vector<int>{32, 64, 128, 256, 256, 256, 256, 256, 256, 256}));
}

// Ten retries are armed, the eleventh failure gives up and the record goes
// back to idle.
TEST_F(Telemetry, TenRetriesThenIdle)
{
    // Request 1 is the one for the strategy. It serves here because it has a retry record that can
    // be watched from outside.
    ASSERT_EQ(telemetry_handle_post_request(1), 0);
    int prev = 0;
    for (int i = 1; i <= 10; i++) {
        // Closing a request that has had no answer counts as one failure and arms the next retry.
        ASSERT_EQ(telemetry_request_close(1), 0);
        telemetry_request_view v = telemetry_request_state(1);
        EXPECT_EQ(v.failures, i);
        EXPECT_GE(v.retry_timer, 0) << i;
        if (i == 1) {
            EXPECT_GE(v.delay, 2);
            EXPECT_LE(v.delay, 32);
        } else {
            // The first delay is random, so later ones are checked against the one before.
            // Starting at 20 they would run 40, 80, 160, 256 and stay there.
            EXPECT_EQ(v.delay, prev * 2 > 256 ? 256 : prev * 2);
        }
        prev = v.delay;
    }
    // The timer id of the tenth retry, kept to show that the eleventh close arms no other.
    int armed = telemetry_request_state(1).retry_timer;
    ASSERT_EQ(telemetry_request_close(1), 0);
    telemetry_request_view v = telemetry_request_state(1);
    EXPECT_EQ(v.failures, 0);
    // A failure count of 0 and a delay of 1 are the idle values, so a later request starts its own
    // sequence from the beginning.
    EXPECT_EQ(v.delay, 1);
    EXPECT_EQ(v.retry_timer, armed) << "no new retry after the eleventh failure";
}

TEST_F(Telemetry, ReplyReader)
{
    // Exactly 16 bytes, the number used in the hand-written length headers below.
    const std::string ok = R"({"error_code":0})";
    struct Case {
        std::string text;
        int rc;
    };
    // Results: 0 complete, 1 more bytes to come, -1 no complete head, -3 status other than 200, -4
    // length missing or zero, -5 length too large, -6 more body than announced. The 1025 case also
    // lacks bytes but yields -5, so the limit is tested before completeness; otherwise the reader
    // would wait for a body it cannot take. A space after "HTTP" and a lower-case header name are
    // accepted.
    const Case cases[] = {
        {reply(200, ok), 0},
        {"HTTP /1.1 200 OK\r\nContent-Length: 16\r\n\r\n" + ok, 0},
        {"HTTP/1.1 200 OK\r\ncontent-length: 16\r\n\r\n" + ok, 0},
        {reply(404, ok), -3},
        {reply(200, ok, false), -4},
        {reply(200, ""), -4},
        {"HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n" + ok, 1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1025\r\n\r\n" + ok, -5},
        {"garbage without a head", -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 16\r\n", -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + ok, -6},
    };
    for (const Case &c : cases) {
        const char *body = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(telemetry_reply_check(c.text.data(), static_cast<uint32_t>(c.text.size()), &body, &len), c.rc)
            << c.text;
        // body and len are looked at for a complete reply alone, since the other results need not
        // set them.
        if (c.rc == 0) {
            EXPECT_EQ(std::string(body, len), ok);
        }
    }
}

TEST_F(Telemetry, ErrorTable)
{
    TelemetryKey k{};
    // The key has to be stored before telemetry_post_start, which without one would begin with a
    // key request instead of arming the uploads.
    std::strcpy(k.accessKey, "AK");
    std::strcpy(k.accessSecret, "S");
    ds_write(TELEMETRY_KEY_PATH, &k, sizeof k);
    telemetry_post_start();   // the key is stored: both upload timers armed
    EXPECT_GE(telemetry_upload_timer(), 0);
    EXPECT_FALSE(telemetry_request_state(0).exists);
    struct Case {
        int code;
        int completed;
    };
    // completed is the handler's return value: 1 means the request is finished, 0 that it counts
    // as failed and may be retried.
    const Case cases[] = {{-20000, 1}, {-29004, 1}, {-10301, 0}, {-10303, 0}, {-10306, 0},
                          {-20105, 0}, {-20107, 0}, {-20501, 0}, {-20511, 0}, {-1, 0}};
    for (const Case &c : cases) {
        // Both timers are put at 5000 seconds before each case. That is far from the 10800 seconds
        // of the post interval, so the remaining time tells which of the two applies.
        set_upload_data_timer(5000);
        set_upload_vorncare_data_timer(5000);
        std::string body = "{\"error_code\":" + std::to_string(c.code) + "}";
        EXPECT_EQ(telemetry_reply_handle(2, body.data(), static_cast<uint32_t>(body.size())), c.completed) << c.code;
        // "No strategy" re-arms both upload timers with the post interval
        // (180 minutes by default); the others leave them.
        int64_t want = c.completed ? 180ll * 60 * 1000 : 5000ll * 1000;
        for (int t : {telemetry_upload_timer(), telemetry_stats_timer()}) {
            int64_t left = inet_get_timeout_remaining(t);
            EXPECT_LE(left, want) << c.code;
            // Up to five seconds may pass between arming and reading without failing the test.
            EXPECT_GT(left, want - 5000) << c.code;
        }
    }
    // Broken JSON, an array, an error code given as a string and a missing error code all count as
    // a failed request.
    for (const char *bad : {"not json", "[1]", R"({"error_code":"0"})", R"({"result":{}})"})
        EXPECT_EQ(telemetry_reply_handle(2, bad, static_cast<uint32_t>(std::strlen(bad))), 0) << bad;
    // -10304: a key request starts, the failed request is not retried.
    std::string overdue = R"({"error_code":-10304})";
    EXPECT_EQ(telemetry_reply_handle(2, overdue.data(), static_cast<uint32_t>(overdue.size())), 1);
    // No key request existed at the start of the test, so this one comes from the reply.
    EXPECT_TRUE(telemetry_request_state(0).exists);
}

TEST_F(Telemetry, KeyAndStrategyReplies)
{
    // An empty key overwrites whatever an earlier test stored and stands for "no key yet".
    TelemetryKey none{};
    ds_write(TELEMETRY_KEY_PATH, &none, sizeof none);
    TelemetryStrategy st{};
    // A known strategy to start from, so that the replies below show whether they replaced it.
    std::strcpy(st.strategyID, "old");
    st.collect_interval = 60;
    st.post_interval = 180;
    ds_write(TELEMETRY_STRATEGY_PATH, &st, sizeof st);
    telemetry_post_start();
    EXPECT_TRUE(telemetry_request_state(0).exists) << "no key: the first request is for one";
    EXPECT_FALSE(telemetry_post_has_key());
    std::string key = R"({"error_code":0,"result":{"expiresIn":3600,"accessKey":"AK9","accessSecret":"S9"}})";
    // One accepted key reply does three things: it stores the key, starts the strategy request and
    // arms the renewal from expiresIn.
    EXPECT_EQ(telemetry_reply_handle(0, key.data(), static_cast<uint32_t>(key.size())), 1);
    TelemetryKey k{};
    ASSERT_EQ(ds_read(TELEMETRY_KEY_PATH, &k, sizeof k), 258);
    EXPECT_STREQ(k.accessKey, "AK9");
    EXPECT_STREQ(k.accessSecret, "S9");
    EXPECT_TRUE(telemetry_post_has_key());
    EXPECT_TRUE(telemetry_request_state(1).exists) << "a key leads to a strategy request";
    EXPECT_GE(telemetry_request_state(0).retry_timer, 0) << "the key renewal";
    // The same reply without expiresIn. With no lifetime a renewal could not be planned, so the
    // reply is refused even though both key parts are there.
    std::string partial = R"({"error_code":0,"result":{"accessKey":"AK9","accessSecret":"S9"}})";
    EXPECT_EQ(telemetry_reply_handle(0, partial.data(), static_cast<uint32_t>(partial.size())), 0);

    std::string strat = R"({"error_code":0,"result":{"strategyId":"s2",)"
                        R"("strategyContent":"collect_interval=5,post_interval=30\n","validTime":600}})";
    // The intervals come out of the text in strategyContent. The \n in the raw string is a JSON
    // escape, so the parsed text ends in a real newline.
    EXPECT_EQ(telemetry_reply_handle(1, strat.data(), static_cast<uint32_t>(strat.size())), 1);
    ASSERT_EQ(ds_read(TELEMETRY_STRATEGY_PATH, &st, sizeof st), 140);
    EXPECT_STREQ(st.strategyID, "s2");
    EXPECT_EQ(st.collect_interval, 5u);
    EXPECT_EQ(st.post_interval, 30u);
    // A new strategy leaves both upload timers armed.
    EXPECT_GE(telemetry_upload_timer(), 0);
    EXPECT_GE(telemetry_stats_timer(), 0);
    // An interval of 0, an empty id and missing content. Each is refused as a whole, and the
    // stored strategy must still be "s2" afterwards, since a partly stored one would mix old and
    // new values.
    for (const char *bad : {R"({"error_code":0,"result":{"strategyId":"s3","strategyContent":"collect_interval=0,post_interval=30\n","validTime":1}})",
                            R"({"error_code":0,"result":{"strategyId":"","strategyContent":"collect_interval=1,post_interval=1\n","validTime":1}})",
                            R"({"error_code":0,"result":{"strategyId":"s3","validTime":1}})"}) {
        EXPECT_EQ(telemetry_reply_handle(1, bad, static_cast<uint32_t>(std::strlen(bad))), 0) << bad;
        ASSERT_EQ(ds_read(TELEMETRY_STRATEGY_PATH, &st, sizeof st), 140);
        EXPECT_STREQ(st.strategyID, "s2");
    }
    std::string no_result = R"({"error_code":0})";
    // Success without any result counts as completed, unlike a result that is there but
    // incomplete.
    EXPECT_EQ(telemetry_reply_handle(1, no_result.data(), static_cast<uint32_t>(no_result.size())), 1);
}

TEST_F(Telemetry, ServiceUrlHost)
{
    struct Case {
        const char *url;
        const char *host;
    };
    // The scheme, the port and the path are stripped and just the host remains; an address without
    // a scheme works too. When nothing is left, as for ":", the call fails.
    const Case cases[] = {
        {"https://data.example.com/api/v2", "data.example.com"},
        {"https://data.example.com:8443/x", "data.example.com"},
        {"http://10.0.0.1", "10.0.0.1"},
        {"data.example.com", "data.example.com"},
        {"data.example.com:443", "data.example.com"},
        {"", nullptr},
        {":", nullptr},
    };
    for (const Case &c : cases) {
        char out[129];
        int rc = telemetry_service_url_host(c.url, out, sizeof out);
        if (c.host) {
            EXPECT_EQ(rc, 0) << c.url;
            EXPECT_STREQ(out, c.host) << c.url;
        } else {
            EXPECT_EQ(rc, -1) << c.url;
        }
    }
    // Takes the host out of the address and stores it in the cloud section.
    ASSERT_EQ(telemetry_parse_service_url("https://tele.example.net/api"), 0);
    TelemetryCloud tc{};
    ASSERT_EQ(ds_read(TELEMETRY_CLOUD_PATH, &tc, sizeof tc), 129);
    EXPECT_STREQ(tc.cloudUrl, "tele.example.net");
    EXPECT_EQ(telemetry_parse_service_url(""), -1);
    // The failed call must not have cleared the host stored just before.
    ASSERT_EQ(ds_read(TELEMETRY_CLOUD_PATH, &tc, sizeof tc), 129);
    EXPECT_STREQ(tc.cloudUrl, "tele.example.net");
}

TEST_F(Telemetry, TrackingNotice)
{
    TelemetryCloud before{};
    // A host to compare with: the ignored and refused notices below must leave it as it is.
    std::strcpy(before.cloudUrl, "keep.example.org");
    ds_write(TELEMETRY_CLOUD_PATH, &before, sizeof before);
    auto notice = [](uint32_t kind, const char *service, const char *url) {
        CloudNotifyMsg m{};
        m.kind = kind;
        std::strcpy(m.service_id, service);
        std::strcpy(m.service_url, url);
        // The buffer has the full message size, because the handler checks the length it is given.
        std::vector<uint8_t> b(CLOUD_CLIENT_OUT_LEN);
        cloud_notify_msg_pack(&m, b.data(), b.size());
        return b;
    };
    // Right kind but another service, then the right service with kind 5. Both return 0, as a
    // notice meant for others is no error, and neither may change the host.
    std::vector<uint8_t> other = notice(1, "hqa.vorncare-cloud", "https://other.example.org/");
    EXPECT_EQ(telemetry_tracking_msg_handle(0x5009, other.data(), static_cast<uint32_t>(other.size())), 0);
    std::vector<uint8_t> kind5 = notice(5, "basic.big-data.tracking", "https://other.example.org/");
    EXPECT_EQ(telemetry_tracking_msg_handle(0x5009, kind5.data(), static_cast<uint32_t>(kind5.size())), 0);
    std::vector<uint8_t> good = notice(1, "basic.big-data.tracking", "https://tele.example.org/a");
    // The content is right but the length given is too short, so the notice is refused before its
    // address is used.
    EXPECT_EQ(telemetry_tracking_msg_handle(0x5009, good.data(), 1043), -1);
    TelemetryCloud tc{};
    ds_read(TELEMETRY_CLOUD_PATH, &tc, sizeof tc);
    EXPECT_STREQ(tc.cloudUrl, "keep.example.org");
    EXPECT_EQ(telemetry_tracking_msg_handle(0x5009, good.data(), static_cast<uint32_t>(good.size())), 0);
    ds_read(TELEMETRY_CLOUD_PATH, &tc, sizeof tc);
    EXPECT_STREQ(tc.cloudUrl, "tele.example.org");
    // An accepted notice also starts the key request, as the new host has to hand out a key first.
    EXPECT_TRUE(telemetry_request_state(0).exists);
}

TEST_F(Telemetry, ConsentAnswers)
{
    // The obtained flag and the timer belong to the module, so a leftover from an earlier run
    // would spoil the first check.
    telemetry_ctx_reset();
    struct Case {
        const char *answer;
        int rc;
        uint32_t basic_after;
    };
    // SetUp turned the switch on. It has to be off here, or an answer that is wrongly accepted
    // would go unnoticed.
    set_basic(0);
    // isOpen must be a real boolean: the string "true" and the number 1 do not count. In the last
    // case the search goes on past the unusable entry to the second one. The accepted answer has
    // to come last, because the switch and the flag carry over from case to case.
    const Case cases[] = {
        {R"({"result":{"serviceStatusInfo":[{"serviceName":"other","isOpen":true}]}})", -1, 0},
        {R"({"result":{"serviceStatusInfo":[{"serviceName":"userExperienceImprove","isOpen":"true"}]}})", -1, 0},
        {R"({"result":{"serviceStatusInfo":[]}})", -1, 0},
        {R"({"result":{}})", -1, 0},
        {R"({"error_code":0})", -1, 0},
        {R"({"result":{"serviceStatusInfo":[{"serviceName":"userExperienceImprove","isOpen":1},)"
         R"({"serviceName":"userExperienceImprove","isOpen":true}]}})",
         0, 1},
    };
    for (const Case &c : cases) {
        json_object *a = jso_from_string(c.answer);
        ASSERT_NE(a, nullptr) << c.answer;
        EXPECT_EQ(telemetry_get_service_info_handle(a), c.rc) << c.answer;
        EXPECT_EQ(basic(), c.basic_after) << c.answer;
        EXPECT_EQ(telemetry_ctx_obtained(), c.rc == 0 ? 1 : 0) << c.answer;
        json_object_put(a);
    }
    EXPECT_GE(telemetry_ctx_timer(), 0);
    EXPECT_LE(inet_get_timeout_remaining(telemetry_ctx_timer()), 86400ll * 1000);
    // The next query is a day away; 400 seconds of slack cover a slow run.
    EXPECT_GT(inet_get_timeout_remaining(telemetry_ctx_timer()), 86000ll * 1000);
    // The same value again: no write, the flag and the timer still set.
    json_object *same =
        jso_from_string(R"({"result":{"serviceStatusInfo":[{"serviceName":"userExperienceImprove","isOpen":true}]}})");
    EXPECT_EQ(telemetry_get_service_info_handle(same), 0);
    EXPECT_EQ(basic(), 1u);
    json_object_put(same);
    json_object *off =
        jso_from_string(R"({"result":{"serviceStatusInfo":[{"serviceName":"userExperienceImprove","isOpen":false}]}})");
    // Withdrawn consent is a valid answer too: the call succeeds and the switch goes off.
    EXPECT_EQ(telemetry_get_service_info_handle(off), 0);
    EXPECT_EQ(basic(), 0u);
    json_object_put(off);
    EXPECT_EQ(telemetry_get_service_info_handle(nullptr), -1);
    // Also cancels the timer, so the daily query does not reach into the next test.
    telemetry_ctx_reset();
    EXPECT_EQ(telemetry_ctx_obtained(), 0);
    EXPECT_EQ(telemetry_ctx_timer(), -1);
}

TEST_F(Telemetry, LinkItemsFromTheLocalApi)
{
    PhyStatus ps{};
    ps.ether = 1;
    ASSERT_EQ(ds_write(PHY_STATUS_PATH, &ps, sizeof ps), static_cast<int>(sizeof ps));
    // Item 6 depends on two sections: whether the WAN link is up, and which interface carries it.
    WanStatus ws{};
    ws.link_status = 1;
    ASSERT_EQ(ds_write(WAN_STATUS_PATH, &ws, sizeof ws), static_cast<int>(sizeof ws));
    telemetry_collect_state *c = telemetry_collect_ctx();
    telemetry_collect_data(c);
    telemetry_dynamic_item *d = telemetry_dynamic_table();
    EXPECT_EQ(d[6].v.u32, 1u) << "ethernet";
    ps.ether = 0;
    ps.wlan = 1;
    ds_write(PHY_STATUS_PATH, &ps, sizeof ps);
    telemetry_collect_data(c);
    EXPECT_EQ(d[6].v.u32, 0u) << "wifi";
    // The Wi-Fi flag is still set, so the result 2 shows that a missing link outranks the
    // interface type.
    ws.link_status = 0;
    ds_write(WAN_STATUS_PATH, &ws, sizeof ws);
    telemetry_collect_data(c);
    EXPECT_EQ(d[6].v.u32, 2u) << "no link";
    // One line for each of the three collections.
    EXPECT_EQ(c->record_count, 3);
    EXPECT_GE(c->timer, 0) << "re-armed";
}

} // namespace

namespace {

// Counts this process's threads by name through Linux's /proc. A thread that ends between the
// listing and the read leaves an empty name and is not counted. The name has 15 characters, the
// most Linux keeps, so the comparison is with the full text.
int sysinfo_threads()
{
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(e.path() / "comm");
        std::string name;
        std::getline(f, name);
        n += name == "sysinfo_manager";
    }
    return n;
}

// Starting, stopping and starting again leaves one sampler thread; with
// the switch off no collection timer runs and no request starts.
TEST_F(Telemetry, LifeCycleAndSwitch)
{
    ASSERT_EQ(telemetry_init(), 0);
    ASSERT_EQ(telemetry_start(), 0);
    EXPECT_GE(telemetry_collect_ctx()->timer, 0);
    ASSERT_EQ(telemetry_stop(), 0);
    EXPECT_EQ(telemetry_collect_ctx()->timer, -1);
    // Initialising again after a stop must not add a second sampler thread beside the first.
    ASSERT_EQ(telemetry_init(), 0);
    ASSERT_EQ(telemetry_start(), 0);
    // The thread names itself once it runs.
    for (int i = 0; i < 100 && sysinfo_threads() == 0; i++)
        usleep(10000);
    // The wait above lasts at most about a second, 100 steps of 10 ms; after that the count has to
    // be exactly one.
    EXPECT_EQ(sysinfo_threads(), 1);
    // The switch goes off while the module is running, so the start calls below must also clear
    // the timers that telemetry_start may have armed.
    set_basic(0);
    telemetry_collect_start();
    telemetry_post_start();
    EXPECT_EQ(telemetry_collect_ctx()->timer, -1);
    EXPECT_EQ(telemetry_upload_timer(), -1);
    // A request made directly is refused as well and leaves no record behind, so the switch holds
    // for callers outside the timers.
    EXPECT_EQ(telemetry_handle_post_request(2), -1);
    EXPECT_FALSE(telemetry_request_state(2).exists);
    telemetry_stop();
}

} // namespace
