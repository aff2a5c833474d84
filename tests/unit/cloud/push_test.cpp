// The alarm push's text parser, schedule evaluator, last-alarm type rule,
// the pushable decision over the cached push sections and the event
// document, over the real store (product defaults in a root of their own).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloud/cloud_iot_push.h"
#include "cloud/cloud_models.h"
#include "core/datastore/ds.h"
#include "fuzz/cloud_documents/cloud_fuzz_root.h"

namespace {

// Fills just the weekday (0 is Sunday), hour and minute and leaves the rest zero. The value does
// not pass through mktime, so the weekday stays as given and the machine's own time zone has no
// influence on the results.
struct tm at(int wday, int hour, int min)
{
    struct tm t{};
    t.tm_wday = wday;
    t.tm_hour = hour;
    t.tm_min = min;
    return t;
}

TEST(PushParse, TableOfTexts)
{
    // The last three columns are compared when rc is 0 and are mere fillers otherwise. The allowed
    // sub type depends on the type: type 3 takes 1 and 2 but not 3, while type 2 goes up to 127.
    // Type, sub type and time must be present; pushable may be left out.
    struct Case {
        const char *text;
        int rc, type, sub, pushable;
    } cases[] = {
        {"{\"msgType\":1,\"msgSubType\":21,\"time\":1700000000,\"pushable\":1}", 0, 1, 21, 1},
        {"{\"msgType\":1,\"msgSubType\":2,\"time\":5,\"pushable\":0}", 0, 1, 2, 0},
        {"{\"msgType\":1,\"msgSubType\":2,\"time\":5}", 0, 1, 2, 1},  // no pushable: 1
        {"{\"msgSubType\":2,\"msgType\":3,\"time\":5}", 0, 3, 2, 1}, // the storage's key order
        {"{\"msgType\":3,\"msgSubType\":1,\"time\":5}", 0, 3, 1, 1},
        {"{\"msgType\":3,\"msgSubType\":3,\"time\":5}", -1, 0, 0, 0},
        {"{\"msgType\":2,\"msgSubType\":127,\"time\":5}", 0, 2, 127, 1},
        {"{\"msgType\":2,\"msgSubType\":128,\"time\":5}", -1, 0, 0, 0},
        {"{\"msgType\":1,\"msgSubType\":-1,\"time\":5}", -1, 0, 0, 0},
        {"{\"msgType\":4,\"msgSubType\":1,\"time\":5}", -1, 0, 0, 0},
        {"{\"msgType\":1,\"time\":5}", -1, 0, 0, 0},
        {"{\"msgType\":1,\"msgSubType\":2}", -1, 0, 0, 0},
        {"[1,2,3]", -1, 0, 0, 0},
        {"not json", -1, 0, 0, 0},
        {"{\"msgType\":\"x\",\"msgSubType\":2,\"time\":5}", -1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // A fresh request for each row, so that a value parsed earlier cannot make a later row
        // pass.
        push_request r{};
        ASSERT_EQ(parse_msg_buf(c.text, static_cast<uint32_t>(std::strlen(c.text)), &r), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(r.msg_type, c.type) << c.text;
            EXPECT_EQ(r.sub_type, c.sub) << c.text;
            EXPECT_EQ(r.pushable, c.pushable) << c.text;
        }
    }
}

TEST(PushParse, CutAt255Bytes)
{
    // A valid object padded past 255 bytes with blanks inside it: the cut
    // loses the closing brace, so the text no longer parses.
    std::string t = "{\"msgType\":1,\"msgSubType\":2,\"time\":5" + std::string(240, ' ') + "}";
    ASSERT_GT(t.size(), 255u);
    push_request r{};
    EXPECT_EQ(parse_msg_buf(t.c_str(), static_cast<uint32_t>(t.size()), &r), -1);
    // A valid text followed by bytes beyond 255 parses: they are cut off.
    std::string ok = "{\"msgType\":1,\"msgSubType\":2,\"time\":5}";
    // The object takes 37 bytes and blanks fill up to exactly 255, so the trailing word starts at
    // the first byte that is cut off. If it were parsed, the call would fail.
    ok += std::string(255 - ok.size(), ' ') + "garbage";
    EXPECT_EQ(parse_msg_buf(ok.c_str(), static_cast<uint32_t>(ok.size()), &r), 0);
}

TEST(PushParse, PictureBitsForm)
{
    // Here msgSubType is an array holding a bit mask, and a bit is translated to a sub type that
    // is not its position: 32 is bit 5 and gives 2, 512 is bit 9 and gives 21. A mask of 0, an
    // empty array and a plain number are refused, so text in the form parse_msg_buf reads does not
    // work here.
    struct Case {
        const char *text;
        int rc, sub;
    } cases[] = {
        {"{\"msgType\":1,\"msgSubType\":[32],\"time\":7,\"resources\":[\"00010000200003\"],\"cloudStorageStatus\":0}", 0, 2},
        {"{\"msgType\":1,\"msgSubType\":[512],\"time\":7}", 0, 21},
        {"{\"msgType\":1,\"msgSubType\":[1536],\"time\":7}", 0, 5}, // 0x400|0x200: the highest bit, 0x400
        {"{\"msgType\":1,\"msgSubType\":[0],\"time\":7}", -1, 0},
        {"{\"msgType\":1,\"msgSubType\":[],\"time\":7}", -1, 0},
        {"{\"msgType\":1,\"msgSubType\":2,\"time\":7}", -1, 0},
    };
    for (const Case &c : cases) {
        push_request r{};
        ASSERT_EQ(parse_msg_bits_buf(c.text, static_cast<uint32_t>(std::strlen(c.text)), &r), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(r.sub_type, c.sub) << c.text;
            EXPECT_EQ(r.time, 7) << c.text;
        }
    }
}

TEST(PushPlan, Windows)
{
    // A plan is start and end as hhmm plus a weekday mask whose bit n stands for tm_wday n; 62 is
    // bits 1 to 5, so day 0 is outside and day 1 inside. Both ends belong to the window to the
    // minute: 17:00 is in, 17:01 is out. A start later than the end runs over midnight, so
    // 2200-0600 holds 23:30 and 05:00 but not 12:00. Equal ends mean the whole day.
    struct Case {
        int enabled;
        const char *plan;
        struct tm now;
        int inside;
    } cases[] = {
        {0, "garbage", at(3, 12, 0), 1},
        {1, "2200-0600,127", at(3, 23, 30), 1},
        {1, "2200-0600,127", at(3, 5, 0), 1},
        {1, "2200-0600,127", at(3, 12, 0), 0},
        {1, "2200-0600,127", at(3, 22, 0), 1},
        {1, "2200-0600,127", at(3, 6, 0), 1},
        {1, "2200-0600,127", at(3, 6, 1), 0},
        {1, "0800-0800,127", at(3, 3, 17), 1},
        {1, "0800-1700,127", at(3, 8, 0), 1},
        {1, "0800-1700,127", at(3, 17, 0), 1},
        {1, "0800-1700,127", at(3, 17, 1), 0},
        {1, "0800-1700,127", at(3, 7, 59), 0},
        {1, "0000-2359,62", at(0, 12, 0), 0},  // Sunday not in Mon..Fri+Sat mask
        {1, "0000-2359,62", at(1, 12, 0), 1},
        {1, "0000-2359,1", at(6, 12, 0), 0},
        {1, "0800-1700", at(3, 12, 0), 0},     // fewer than 5 fields
        {1, "", at(3, 12, 0), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(push_plan_inside(c.enabled, c.plan, &c.now), c.inside)
            << c.plan << " wday " << c.now.tm_wday << " " << c.now.tm_hour << ":" << c.now.tm_min;
}

TEST(PushLastType, OwnTypeOfEachEvent)
{
    // A pair without a name of its own falls back to the two numbers joined by an underscore, as 1
    // and 6 give "1_6". So this function yields text where build_event_payload gives no document.
    struct Case {
        int type, sub;
        const char *text;
    } cases[] = {
        {1, 2, "motion"},
        {1, 3, "vornCameraCameraTampering"},
        {1, 21, "PersonDetected"},
        {3, 1, "vornCameraSDNeedInitialization"},
        {1, 6, "1_6"},
        {2, 9, "2_9"},
    };
    for (const Case &c : cases) {
        // The buffer is left unset on purpose of the check: the function has to write the text and
        // its terminator itself.
        char out[33];
        push_last_alarm_type(c.type, c.sub, out, sizeof out);
        EXPECT_STREQ(out, c.text);
    }
}

TEST(PushDocument, KeysAndNtpFlag)
{
    push_request r{1, 21, 1700000000, 1};
    // The returned text is on the heap and belongs to the caller, who releases it with std::free.
    // A null result means no document and leaves nothing to free.
    char *t = build_event_payload(&r, "DEV1", "zone-a", 1);
    ASSERT_NE(t, nullptr);
    // The whole text is compared, so the order of the keys is fixed along with their values. With
    // the last argument 1 there is no "ntp" key.
    EXPECT_STREQ(t, "{\"events\":[{\"name\":\"PersonDetected\",\"source\":\"local\",\"timestamp\":1700000000,"
                    "\"pushable\":1}],\"thingName\":\"DEV1\",\"region\":\"zone-a\"}");
    std::free(t);
    r = {1, 2, 9, 0};
    t = build_event_payload(&r, "DEV1", "", 0);
    ASSERT_NE(t, nullptr);
    // With the last argument 0 the event gains "ntp":false. An empty region is still written as a
    // key, and pushable 0 does not suppress the document. The event name here is "Motion", while
    // the last-alarm text for the same pair is "motion".
    EXPECT_STREQ(t, "{\"events\":[{\"name\":\"Motion\",\"source\":\"local\",\"timestamp\":9,\"pushable\":0,"
                    "\"ntp\":false}],\"thingName\":\"DEV1\",\"region\":\"\"}");
    std::free(t);
    r = {1, 6, 9, 1}; // valid, no name: no document
    EXPECT_EQ(build_event_payload(&r, "DEV1", "", 1), nullptr);
    r = {2, 0, 9, 1};
    EXPECT_EQ(build_event_payload(&r, "DEV1", "", 1), nullptr);
}

// Fixture over one store root for the suite. There is no reset between tests: set() writes both
// sections and reloads the cache, so it has to run before a decision is checked.
class PushDecide : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        cloud_models_register();
        cloud_fuzz::make_product_root("/tmp/orva-push-test-XXXXXX", ORVA_TEST_ROOTFS);
    }
    static void TearDownTestSuite() { ds_fuzz::cleanup(); }

    static void set(uint32_t push, uint32_t plan_on, const char *plan)
    {
        MsgPushInfo i{};
        // The section is read before it is written back, so that fields other than the switch keep
        // their stored defaults.
        ASSERT_EQ(ds_read(MSG_PUSH_INFO_PATH, &i, sizeof i), (int)sizeof i);
        i.notification_enabled = push;
        ASSERT_EQ(ds_write(MSG_PUSH_INFO_PATH, &i, sizeof i), (int)sizeof i);
        MsgPushPlan p{};
        ASSERT_EQ(ds_read(MSG_PUSH_PLAN_PATH, &p, sizeof p), (int)sizeof p);
        p.enabled = plan_on;
        std::memset(p.push_plan_1, 0, sizeof p.push_plan_1);
        // The copy is capped at the size of the field, so a plan of full length would fill it
        // without a terminator. The clearing above ends shorter plans and removes the tail of a
        // longer earlier one.
        std::memcpy(p.push_plan_1, plan, std::min(std::strlen(plan), sizeof p.push_plan_1));
        ASSERT_EQ(ds_write(MSG_PUSH_PLAN_PATH, &p, sizeof p), (int)sizeof p);
        // Without this reload push_decide would still answer from the sections cached before the
        // two writes.
        push_cache_load();
    }
};

TEST_F(PushDecide, SwitchScheduleAndRequest)
{
    const struct tm noon_wed = at(3, 12, 0);
    // A push needs the switch on, the request marked pushable and the time inside the plan, where
    // a plan that is off does not restrict. At Wednesday noon 1300-1700 is outside; mask 119 is
    // 127 - 8 and lacks Wednesday's bit, and mask 8 has that bit but cannot make up for a request
    // of 0.
    struct Case {
        uint32_t push, plan_on;
        const char *plan;
        int requested, want;
    } cases[] = {
        {1, 0, "0000-2359,127", 1, 1}, {1, 0, "0000-2359,127", 0, 0}, {0, 0, "0000-2359,127", 1, 0},
        {1, 1, "0800-1700,127", 1, 1}, {1, 1, "1300-1700,127", 1, 0}, {1, 1, "0000-2359,119", 1, 0}, // no Wed
        {1, 1, "0000-2359,8", 0, 0},
    };
    for (const Case &c : cases) {
        set(c.push, c.plan_on, c.plan);
        EXPECT_EQ(push_decide(c.requested, &noon_wed), c.want) << c.push << " " << c.plan_on << " " << c.plan;
    }
    // The decision uses the cache: a write without a reload changes nothing.
    set(1, 0, "0000-2359,127");
    // A zeroed section has notification_enabled 0, so this write turns the switch off in the store
    // while the cache still holds 1.
    MsgPushInfo off{};
    ASSERT_EQ(ds_write(MSG_PUSH_INFO_PATH, &off, sizeof off), (int)sizeof off);
    EXPECT_EQ(push_decide(1, &noon_wed), 1);
    push_cache_load();
    EXPECT_EQ(push_decide(1, &noon_wed), 0);
}

} // namespace
