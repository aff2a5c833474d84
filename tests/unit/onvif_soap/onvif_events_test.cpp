// The event engine without a data store or a loop: termination-time texts,
// base events, filters, the alarm message, ageing, the console command, what
// a pass reports to each kind of subscription, and the Notify request head.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstring>
#include <string>

#include "onvif/onvif.h"
#include "onvif/onvif_events.h"
#include "platform/alarm_msg.h"

namespace {

// Brings the shared tables to a known start: names filled in, each topic switched on, and each row
// that has a topic marked supported. The tables are global and outlive a test, so a test that
// needs a row quiet or unsupported sets that itself after this call.
void support_all()
{
    onvif_event_names_init();
    for (int t = 1; t <= ONVIF_TOPICS; t++)
        onvif_topic_table[t].enabled = 1;
    for (onvif_event_row &r : onvif_event_status)
        r.supported = r.topic != 0;
}

// len changes what the callback is told, not what is packed. A test can claim 7 or 9 bytes while
// the 16-byte buffer keeps the memory behind the claim valid.
int send_alarm(uint32_t code, uint32_t state, size_t len = ALARM_ACTION_MSG_LEN)
{
    uint8_t buf[16] = {};
    AlarmActionMsg m{code, state};
    alarm_action_msg_pack(&m, buf, sizeof buf);
    return onvif_event_alarm_cb(0x7009, buf, static_cast<uint32_t>(len));
}

TEST(OnvifEvents, TerminationTimeTexts)
{
    // A fixed clock makes the relative texts exact: PT3h is now + 3 * 3600. The dated text gives
    // an absolute time that does not depend on now.
    const int64_t now = 1700000000;
    // A missing or empty text means 600 seconds. One number with one unit, S, M or H in either
    // case, is taken; days, signs, a missing unit or a doubled one are refused. The two
    // zero-padded rows fix the length limit: 21 characters pass and 22 do not, although both would
    // mean 60 seconds.
    struct Case {
        const char *text;
        int64_t want;   // -1 refused
    } cases[] = {
        {nullptr, now + 600},
        {"", now + 600},
        {"PT60S", now + 60},
        {"PT10s", now + 10},
        {"PT5M", now + 300},
        {"PT2m", now + 120},
        {"PT1H", now + 3600},
        {"PT3h", now + 10800},
        {"PT0S", now},
        {"PT12X", -1},
        {"PT12", -1},
        {"PT12SS", -1},
        {"P1D", -1},
        {"PT-5S", -1},
        {"soon", -1},
        {"2030-01-02T03:04:05Z", 1893553445},
        {"2030-01-02T03:04:05", -1},
        {"2030-13-02T03:04:05Z", -1},
        {"2030-01-02T03:04:05Z0", -1},   // 21 characters, trailing byte
        {"PT0000000000000000060S", -1},  // 22 characters
        {"PT000000000000000060S", now + 60},
    };
    for (const Case &c : cases)
        EXPECT_EQ(soap_event_get_term_time(&now, c.text), c.want) << (c.text ? c.text : "(null)");
}

TEST(OnvifEvents, BaseEvents)
{
    // Pairs of event code and base code. Variants such as 34 and 35 fold into 5, so a consumer
    // without the enhanced form sees them as the plain event. A code that is no variant, such as 2
    // or 26, maps to itself.
    const int table[][2] = {{32, 2}, {33, 2}, {59, 2}, {34, 5}, {35, 5}, {55, 5}, {61, 5}, {36, 4}, {37, 4},
                            {60, 4}, {40, 6}, {41, 6}, {62, 6}, {42, 7}, {43, 7}, {63, 7}, {2, 2},  {5, 5},
                            {26, 26}, {56, 56}, {64, 64}, {1, 1}};
    for (const auto &c : table)
        EXPECT_EQ(onvif_event_base(c[0]), c[1]) << c[0];
}

TEST(OnvifEvents, NamesAndFilters)
{
    onvif_event_names_init();
    EXPECT_STREQ(onvif_event_status[2].data_name, "IsMotion");
    EXPECT_STREQ(onvif_event_status[28].data_name, "IsUnattendedBaggage");
    EXPECT_STREQ(onvif_event_status[43].data_name, "IsRegionExitingVehicle");
    EXPECT_STREQ(onvif_event_status[58].data_name, "IsPIR");
    EXPECT_EQ(onvif_event_status[5].topic, 3);
    EXPECT_EQ(onvif_event_status[14].topic, 0) << "14 has no row";
    // The result is a topic number, 0 for no filter and -1 for a refusal. The trailing //. is
    // optional, but the path must be complete: the prefix RuleEngine/CellMotion does not match the
    // motion topic.
    const struct {
        const char *filter;
        int topic;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"tns1:RuleEngine/CellMotionDetector/Motion//.", 1},
        {"tns1:RuleEngine/CellMotionDetector/Motion", 1},
        {"tns1:RuleEngine/TamperDetector/Tamper//.", 2},
        {"tns1:RuleEngine/IntrusionDetector/Intrusion//.", 3},
        {"tns1:RuleEngine/LineCrossDetector/LineCross//.", 4},
        {"tns1:RuleEngine/PeopleDetector/People//.", 5},
        {"tns1:RuleEngine/ZTSmartEventDetector/ZTSmartEvent//.", 6},
        {"tns1:RuleEngine/CellMotion", -1},
        {"tns1:VideoSource/MotionAlarm", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(soap_event_check_topic(c.filter), c.topic) << (c.filter ? c.filter : "(null)");
}

TEST(OnvifEvents, AlarmMessageStates)
{
    support_all();
    // Has to follow support_all, which would mark the row supported again. It prepares the refusal
    // of code 3 further down.
    onvif_event_status[3].supported = 0;
    const struct {
        uint32_t code, state;
        size_t len;
        int rc;
        uint8_t status;
    } cases[] = {
        {2, 1, 8, 0, ONVIF_EVT_TRUE},
        {2, 0, 8, 0, ONVIF_EVT_FALSE},
        {2, 3, 8, 0, ONVIF_EVT_TRUE},      // sent again while it goes on
        {2, 4, 8, 0, ONVIF_EVT_RECORD},
        {2, 5, 8, 0, ONVIF_EVT_RECORD},    // target-type, again
        {2, 2, 8, -1, 0},                  // immediate: cleared
        {2, 9, 8, -1, 0},
        {2, 1, 7, -1, 0},                  // short payload: untouched
        {2, 1, 9, -1, 0},
    };
    for (const auto &c : cases) {
        // Both fields are set before each row, so no row inherits the result of the one before.
        // The 5 in outdated makes the reset to 0 by an accepted message visible.
        onvif_event_status[2].status = 0;
        onvif_event_status[2].outdated = 5;
        EXPECT_EQ(send_alarm(c.code, c.state, c.len), c.rc) << c.state << "/" << c.len;
        EXPECT_EQ(onvif_event_status[2].status, c.status) << c.state << "/" << c.len;
        // The reset belongs to accepted messages, so the age is not checked for refused ones.
        if (c.rc == 0) {
            EXPECT_EQ(onvif_event_status[2].outdated, 0);
        }
    }
    EXPECT_EQ(send_alarm(3, 1), -1) << "unsupported row";
    EXPECT_EQ(onvif_event_status[3].status, 0);
    EXPECT_EQ(send_alarm(0, 1), -1);
    EXPECT_EQ(send_alarm(87, 1), -1);
    // As a signed int this code is -1, so a check of the upper bound alone on a converted value
    // would let it index in front of the table.
    EXPECT_EQ(send_alarm(0xffffffffu, 1), -1);
    // The length is the valid one, so the null payload alone causes the refusal.
    EXPECT_EQ(onvif_event_alarm_cb(0x7009, nullptr, 8), -1);
}

TEST(OnvifEvents, AgeingAfterEightTicksAndRestartOnRepeat)
{
    support_all();
    // Six ticks, a repeat, then seven more make 13 in total. Without the restart the event would
    // have ended at the eighth, so the second check for true shows that state 3 set the count back
    // to 0.
    ASSERT_EQ(send_alarm(5, 1), 0);
    for (int i = 0; i < 6; i++)
        onvif_event_monitor_timer(nullptr);
    EXPECT_EQ(onvif_event_status[5].status, ONVIF_EVT_TRUE);
    ASSERT_EQ(send_alarm(5, 3), 0);   // the repeat restarts the count
    for (int i = 0; i < 7; i++)
        onvif_event_monitor_timer(nullptr);
    EXPECT_EQ(onvif_event_status[5].status, ONVIF_EVT_TRUE);
    // This is the eighth tick since the repeat: the event turns false without any message from the
    // alarm side, and its count returns to 0.
    onvif_event_monitor_timer(nullptr);
    EXPECT_EQ(onvif_event_status[5].status, ONVIF_EVT_FALSE);
    EXPECT_EQ(onvif_event_status[5].outdated, 0);
    ASSERT_EQ(send_alarm(2, 4), 0);   // record ages too
    for (int i = 0; i < 8; i++)
        onvif_event_monitor_timer(nullptr);
    EXPECT_EQ(onvif_event_status[2].status, ONVIF_EVT_FALSE);
}

TEST(OnvifEvents, ConsoleCommandArguments)
{
    support_all();
    onvif_event_status[3].supported = 0;
    // Numbers and numeric strings are both taken. The status is a uint8_t, so 255 fits while 256
    // would be stored as 0 and is refused. Refused rows expect 1, the value set before each call,
    // which shows that nothing was written.
    const struct {
        const char *json;
        int rc;
        uint8_t status;   // of event 2 afterwards (it starts at 1)
    } cases[] = {
        {R"({"evt_id":2,"evt_status":2})", 0, 2},
        {R"({"evt_id":"2","evt_status":"6"})", 0, 6},
        {R"({"evt_id":2,"evt_status":255})", 0, 255},
        {R"({"evt_id":2,"evt_status":256})", -1, 1},
        {R"({"evt_id":2,"evt_status":-1})", -1, 1},
        {R"({"evt_id":3,"evt_status":2})", -1, 1},
        {R"({"evt_id":0,"evt_status":2})", -1, 1},
        {R"({"evt_id":87,"evt_status":2})", -1, 1},
        {R"({"evt_id":2})", -1, 1},
        {R"({"evt_status":2})", -1, 1},
        {R"({"evt_id":"two","evt_status":2})", -1, 1},
        {R"([2,2])", -1, 1},
        {R"("text")", -1, 1},
    };
    for (const auto &c : cases) {
        onvif_event_status[2].status = 1;
        json_object *j = json_tokener_parse(c.json);
        EXPECT_EQ(onvif_set_event_status_cb(j), c.rc) << c.json;
        EXPECT_EQ(onvif_event_status[2].status, c.status) << c.json;
        // The object is released here after the callback has returned, so the callback must not
        // release it.
        json_object_put(j);
    }
    EXPECT_EQ(onvif_set_event_status_cb(nullptr), -1);
}

// Owns one subscription and frees it at the end of the scope, also when an ASSERT leaves the test
// early. Copying a Sub would free the item twice, so each test keeps it as a local. The end time
// 4000000000 does not fit in 32 signed bits and lies far enough ahead to keep expiry out of these
// tests.
struct Sub {
    onvif_sub_item *it;
    explicit Sub(int port, int topic, const char *consumer = "http://10.0.0.9/n")
        : it(onvif_sub_item_new(static_cast<uint16_t>(port), 4000000000LL, topic, consumer, "/p", 0))
    {
    }
    ~Sub() { onvif_sub_item_free(it); }
};

// Reads the first data item without looking at the count, so call it for a message that a collect
// has filled in.
std::string data_of(const WSNT_NOTIFY_MESSAGE &m)
{
    return std::string(m.data.items[0].name) + "=" + m.data.items[0].value;
}

TEST(OnvifEvents, PullPointReportsItsTopicAsTheBaseEvent)
{
    support_all();
    // Topic 3 is intrusion. The tests pass 0 as the second argument of the collect for a pull
    // point and 1 for a basic subscription.
    Sub pp(1024, 3);
    WSNT_NOTIFY_MESSAGE msgs[ONVIF_EVENT_ROWS];
    // Row 34 is a variant with base event 5, so the pull point sees it under the name and topic of
    // row 5.
    onvif_event_status[34].status = ONVIF_EVT_TRUE;   // intrusionPeople
    onvif_event_status[2].status = ONVIF_EVT_TRUE;    // motion: another topic
    int n = onvif_sub_collect(pp.it, 0, msgs, ONVIF_EVENT_ROWS, nullptr, nullptr);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(data_of(msgs[0]), "IsIntrusion=true");
    EXPECT_STREQ(msgs[0].topic, "tns1:RuleEngine/IntrusionDetector/Intrusion");
    EXPECT_STREQ(msgs[0].source.items[2].value, "MyIntrusionDetectorRule");
    EXPECT_STREQ(msgs[0].property_operation, "Changed");
    // Telling is a separate step after collecting. It records that this pull point has seen the
    // true, and without that record the later false would not be reported.
    onvif_pull_told(pp.it, &msgs[0]);
    // Its end is told once.
    onvif_event_status[34].status = ONVIF_EVT_FALSE;
    n = onvif_sub_collect(pp.it, 0, msgs, ONVIF_EVENT_ROWS, nullptr, nullptr);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(data_of(msgs[0]), "IsIntrusion=false");
    onvif_pull_told(pp.it, &msgs[0]);
    // The false has been told, so the row has nothing left to report although its status is still
    // ONVIF_EVT_FALSE.
    EXPECT_EQ(onvif_sub_collect(pp.it, 0, msgs, ONVIF_EVENT_ROWS, nullptr, nullptr), 0);
    // A false never reported as true is not reported.
    onvif_event_status[5].status = ONVIF_EVT_FALSE;
    EXPECT_EQ(onvif_sub_collect(pp.it, 0, msgs, ONVIF_EVENT_ROWS, nullptr, nullptr), 0);
}

// A pull point is told each change once, whenever its next request comes:
// collecting alone tells nothing, and what it was never told while it
// lasted stays unseen.
TEST(OnvifEvents, PullPointIsToldWhatItWasNotToldYet)
{
    support_all();
    Sub pp(1024, 1);
    // Each step sends its alarm first, then collects, then tells. What the pull point was last
    // told decides the result, not the status alone: if it was told true and the event ended and
    // began again in between, it gets the false first and the true with the following collect.
    struct Step {
        int state;          // 0x7009 {2, state} first, -1 none
        bool tell;          // the last collected message reaches the pull point
        const char *want;   // what a collect finds
    } steps[] = {
        {-1, false, ""},
        {1, false, "IsMotion=true"},
        {-1, true, "IsMotion=true"},   // collected, not told: still untold
        {-1, false, ""},               // told: nothing while it lasts
        {3, false, ""},                // the alarm module's repeat
        {0, true, "IsMotion=false"},   // its end, told to the next request
        {-1, false, ""},
        {1, false, "IsMotion=true"},   // a start never told ...
        {0, false, ""},                // ... and its end: unseen
        {1, true, "IsMotion=true"},
        {0, false, "IsMotion=false"},
        {1, true, "IsMotion=false"},   // an end and a new start it missed: the end first
        {-1, true, "IsMotion=true"},   // then the start
        {-1, false, ""},
        {0, true, "IsMotion=false"},
        {-1, false, ""},
    };
    WSNT_NOTIFY_MESSAGE msgs[ONVIF_EVENT_ROWS];
    ASSERT_EQ(send_alarm(2, 0), 0);   // whatever an earlier case left true
    int i = 0;
    for (const Step &st : steps) {
        // The step number goes into each failure message, since several steps have the same
        // values.
        SCOPED_TRACE(i++);
        if (st.state >= 0) {
            ASSERT_EQ(send_alarm(2, static_cast<uint32_t>(st.state)), 0);
        }
        int n = onvif_sub_collect(pp.it, 0, msgs, ONVIF_EVENT_ROWS, nullptr, nullptr);
        // An empty string stands for nothing collected, which keeps data_of away from an unfilled
        // message.
        EXPECT_EQ(n > 0 ? data_of(msgs[n - 1]) : std::string(), st.want);
        if (st.tell && n > 0)
            onvif_pull_told(pp.it, &msgs[n - 1]);
    }
    // The status table is shared, so motion is put back to false for the tests that follow.
    send_alarm(2, 0);
}

TEST(OnvifEvents, BasicSubscriptionMessagesAndLimit)
{
    support_all();
    Sub basic(2020, 0);
    WSNT_NOTIFY_MESSAGE msgs[ONVIF_NOTIFY_MSG_MAX];
    int falses[ONVIF_EVENT_ROWS], nf = 0;
    onvif_event_status[2].status = ONVIF_EVT_TRUE;
    onvif_event_status[33].status = ONVIF_EVT_RECORD;   // motionVehicle: reported as motion, no second message
    // Row 2 yields two messages, its own topic and VideoSource/MotionAlarm. Row 33 adds one more
    // IsMotion=true but no second MotionAlarm, and its record state is told to this plain consumer
    // as true.
    int n = onvif_sub_collect(basic.it, 1, msgs, ONVIF_NOTIFY_MSG_MAX, falses, &nf);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(data_of(msgs[0]), "IsMotion=true");
    EXPECT_STREQ(msgs[1].topic, "tns1:VideoSource/MotionAlarm");
    EXPECT_EQ(data_of(msgs[1]), "State=true");
    EXPECT_STREQ(msgs[1].source.items[0].value, "raw_vs1");
    EXPECT_EQ(data_of(msgs[2]), "IsMotion=true");
    // The false stays owed until delivered (the caller clears the flag).
    onvif_event_status[2].status = ONVIF_EVT_FALSE;
    onvif_event_status[33].status = 0;
    // The second pass finds the same two messages because collecting does not mark the false as
    // delivered. falses lists event codes, not messages, so it holds the single entry 2 for both.
    for (int pass = 0; pass < 2; pass++) {
        n = onvif_sub_collect(basic.it, 1, msgs, ONVIF_NOTIFY_MSG_MAX, falses, &nf);
        ASSERT_EQ(n, 2);
        EXPECT_EQ(data_of(msgs[0]), "IsMotion=false");
        EXPECT_EQ(data_of(msgs[1]), "State=false");
        ASSERT_EQ(nf, 1);
        EXPECT_EQ(falses[0], 2);
    }
    // Nine true events (ten messages with the MotionAlarm one): the seven
    // that fit go now, the rest once that Notify went out.
    basic.it->reported[2] = 0;
    onvif_event_status[2].status = ONVIF_EVT_TRUE;
    for (int code : {3, 4, 5, 6, 7, 8, 9, 10})
        onvif_event_status[code].status = ONVIF_EVT_TRUE;
    // Joins the data of the first count messages, each followed by a space, so that one comparison
    // covers both content and order.
    auto names = [&](int count) {
        std::string all;
        for (int i = 0; i < count; i++)
            all += data_of(msgs[i]) + " ";
        return all;
    };
    // Motion takes two of the seven places, so this pass covers the codes 2 to 7 and the next one
    // has to start at 8.
    n = onvif_sub_collect(basic.it, 1, msgs, ONVIF_NOTIFY_MSG_MAX, falses, &nf);
    EXPECT_EQ(names(n), "IsMotion=true State=true IsTamper=true IsLineCross=true IsIntrusion=true "
                        "IsRegionEntrance=true IsRegionExiting=true ");
    // Not sent (the connection was not ready): the same again.
    n = onvif_sub_collect(basic.it, 1, msgs, ONVIF_NOTIFY_MSG_MAX, falses, &nf);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(data_of(msgs[0]), "IsMotion=true");
    // A collect proposes next_cursor and leaves cursor alone; the caller takes it over once the
    // message went out. Starting at 8, the next pass gives 8, 9 and 10, then wraps to 2 with its
    // two messages, then 3 and 4, seven again.
    basic.it->cursor = basic.it->next_cursor;   // sent
    n = onvif_sub_collect(basic.it, 1, msgs, ONVIF_NOTIFY_MSG_MAX, falses, &nf);
    EXPECT_EQ(names(n), "IsLoitering=true IsGathering=true IsFastMoving=true IsMotion=true State=true "
                        "IsTamper=true IsLineCross=true ");
    // Quiets the rows again, since a status left true would show up in the collects of later
    // tests.
    for (int code : {2, 3, 4, 5, 6, 7, 8, 9, 10})
        onvif_event_status[code].status = 0;
}

TEST(OnvifEvents, EnhancedConsumerGetsRecordAndTheVariantItself)
{
    support_all();
    // The consumer's path selects the enhanced form; port and topic are the same as in the plain
    // basic subscription.
    Sub basic(2020, 0, "http://10.0.0.9/zt_enhance_onvif_notify_server");
    WSNT_NOTIFY_MESSAGE msgs[ONVIF_NOTIFY_MSG_MAX];
    onvif_event_status[34].status = ONVIF_EVT_RECORD;
    // The list of falses and its count may both be null when the caller does not want them.
    int n = onvif_sub_collect(basic.it, 1, msgs, ONVIF_NOTIFY_MSG_MAX, nullptr, nullptr);
    ASSERT_EQ(n, 1);
    // The same row 34 goes to a pull point as IsIntrusion. Here it keeps its own name, the record
    // state is passed on as such, and the topic is the smart event one.
    EXPECT_EQ(data_of(msgs[0]), "IsIntrusionPeople=record");
    EXPECT_STREQ(msgs[0].topic, "tns1:RuleEngine/ZTSmartEventDetector/ZTSmartEvent");
}

TEST(OnvifEvents, NotifyRequestHeadAndConsumerAddresses)
{
    onvif_endpoint ep{};
    ASSERT_EQ(onvif_parse_endpoint("http://10.1.2.3:8099/notify", &ep), 0);
    char head[2048];
    int n = onvif_notify_request_head(&ep, 321, head, sizeof head);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(head, static_cast<size_t>(n)),
              "POST /notify HTTP/1.1\r\nHost: 10.1.2.3:8099\r\nConnection: close\r\n"
              "Content-Type: application/soap+xml; charset=utf-8; "
              "action=\"http://docs.oasis-open.org/wsn/bw-2/NotificationConsumer/Notify\"\r\n"
              "Content-Length: 321\r\n"
              "SOAPAction: \"http://docs.oasis-open.org/wsn/bw-2/NotificationConsumer/Notify\"\r\n\r\n");
    // A path without a leading slash gets one in the request line, and a body length of 0 leaves
    // out Content-Length altogether.
    std::snprintf(ep.path, sizeof ep.path, "x");
    n = onvif_notify_request_head(&ep, 0, head, sizeof head);
    ASSERT_GT(n, 0);
    // This reads head as a C string, so the text must be null-terminated as well as counted by n.
    EXPECT_EQ(std::string(head).rfind("POST /x HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(std::string(head).find("Content-Length"), std::string::npos);
    // A bare host without a scheme is accepted. Blanks and control characters are refused because
    // the address ends up in the request head, where a line break would start another header line.
    // An empty host and the ports 0 and 99999 are refused too.
    const struct {
        const char *addr;
        int rc;
    } cases[] = {
        {"http://10.1.2.3:8099/notify", 0}, {"http://host/", 0},          {"10.1.2.3", 0},
        {"http://h/a b", -1},               {"http://h/a\tb", -1},        {"http://h/a\r\nX: y", -1},
        {"http://h\x7f/", -1},              {"http://:80/", -1},          {"", -1},
        {"http://h:0/", -1},                {"http://h:99999/", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(onvif_consumer_check(c.addr), c.rc) << c.addr;
}

TEST(OnvifEvents, NotifyBodyWriterEscapes)
{
    // Zeroing the message leaves the key list and the producer reference empty, which the last two
    // checks rely on.
    WSNT_NOTIFY_MESSAGE m{};
    std::snprintf(m.subscription_ref, sizeof m.subscription_ref, "http://a/event-1_2020");
    std::snprintf(m.topic, sizeof m.topic, "tns1:RuleEngine/CellMotionDetector/Motion");
    std::snprintf(m.dialect, sizeof m.dialect, ONVIF_TOPIC_DIALECT);
    std::snprintf(m.property_operation, sizeof m.property_operation, "Changed");
    m.created = 1893553445;
    m.data.count = 1;
    std::snprintf(m.data.items[0].name, ONVIF_ITEM_TEXT, "Is<x>");
    std::snprintf(m.data.items[0].value, ONVIF_ITEM_TEXT, "a\"b");
    onvif_buf b{};
    ASSERT_EQ(onvif_create_buf(&b, 256), 0);
    onvif_notify_body body{1, &m};
    ASSERT_EQ(soap_out_tev_notify(&b, &body), 0);
    // Copies the text from start up to the write position cur, and has to do so before the buffer
    // is freed.
    std::string out(b.start, static_cast<size_t>(b.cur - b.start));
    onvif_free_buf(&b);
    EXPECT_NE(out.find("UtcTime=\"2030-01-02T03:04:05Z\""), std::string::npos) << out;
    // Quotes and angle brackets are escaped in both attributes, and Value is written before Name.
    EXPECT_NE(out.find("Value=\"a&quot;b\" Name=\"Is&lt;x&gt;\""), std::string::npos) << out;
    EXPECT_EQ(out.find("tt:Key"), std::string::npos) << "an empty key list is left out";
    EXPECT_EQ(out.find("ProducerReference"), std::string::npos);
}

} // namespace

namespace {

TEST(OnvifEvents, EventPropertiesListOnlyTheEnabledTopics)
{
    onvif_event_names_init();
    for (int t = 1; t <= ONVIF_TOPICS; t++)
        onvif_topic_table[t].enabled = t <= 2;   // no smart detection
    // The text is cached, so one built earlier with other topics enabled has to be dropped before
    // this test reads it.
    onvif_event_properties_reset();
    // Kept as a copy, so the comparison after the topic change is against the old text and not
    // against the cache itself.
    std::string p = onvif_event_properties_text();
    EXPECT_NE(p.find("<tns1:CellMotionDetector><Motion wstop:topic=\"true\">"), std::string::npos) << p;
    EXPECT_NE(p.find("<tns1:TamperDetector><Tamper wstop:topic=\"true\">"), std::string::npos) << p;
    EXPECT_NE(p.find("Name=\"IsTamper\" Type=\"xsd:boolean\""), std::string::npos) << p;
    for (const char *absent : {"IntrusionDetector", "LineCrossDetector", "PeopleDetector", "ZTSmartEventDetector"})
        EXPECT_EQ(p.find(absent), std::string::npos) << absent;
    // Built once: a later change of the topics shows after a reset only.
    onvif_topic_table[3].enabled = 1;
    EXPECT_EQ(std::string(onvif_event_properties_text()), p);
    onvif_event_properties_reset();
    EXPECT_NE(std::string(onvif_event_properties_text()).find("<tns1:IntrusionDetector>"), std::string::npos);
    // Drops the text built with this test's choice of topics, so a later reader builds its own.
    onvif_event_properties_reset();
}

} // namespace
