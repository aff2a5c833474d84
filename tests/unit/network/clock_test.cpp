// The clock's keepers on the product's default configuration: the SNTP
// reply reader, the date actions and "clock_status" through the JSON front
// end (with their rights), the time-calibration messages of both clients,
// and the time query's encoder, request and answer rules. No socket is
// opened: replies and answers are handed in directly.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/models.h"
#include "core/datastore/ds_config.h"
#include "core/datastore/ds_errors.h"
#include "core/datastore/ds_request.h"
#include "core/flash/flash.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "ds_fixture.h"
#include "network/sntpc.h"
#include "platform/time_calibration.h"
#include "network/ztntp.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

namespace {

// Drives the clock's keepers in-process and checks two results: the time the clock holds
// afterwards and the calibration messages posted on the bus. Tests on the Clock fixture share
// process-wide state (the clock, the zone offset, both clients' state and this vector), which
// SetUp puts at a known start and TearDown resets. A test acts through the JSON front end or a
// direct call, runs deliver() so that queued messages reach record_cal, and then reads what was
// collected here. The plain TEST cases need no fixture, because they only pass buffers to the
// parsers and encoders.
std::vector<TimeCalibration> g_cals;

int record_cal(uint32_t, const void *data, uint32_t len)
{
    TimeCalibration m{};
    // A message that does not decode is dropped, so the sizes checked in the tests count
    // well-formed messages.
    if (time_calibration_decode(data, len, &m) == 0)
        g_cals.push_back(m);
    return 0;
}

// Builds the 48-byte reply with just the fields the tests vary. The first byte packs leap
// indicator (2 bits), version (3) and mode (3): 0x1c is 00 011 100, so leap 0, version 3, mode 4
// (server). The transmit seconds go to bytes 40 to 43, high byte first.
std::vector<uint8_t> ntp_reply(uint8_t first, uint32_t tx)
{
    std::vector<uint8_t> b(48, 0);
    b[0] = first;
    b[40] = static_cast<uint8_t>(tx >> 24);
    b[41] = static_cast<uint8_t>(tx >> 16);
    b[42] = static_cast<uint8_t>(tx >> 8);
    b[43] = static_cast<uint8_t>(tx);
    return b;
}

// 2030-01-01 00:00:00 UTC. With the NTP offset of 2208988800 added it is 4102444800, which still
// fits the 32-bit seconds of a reply, so it belongs to NTP era 0.
constexpr uint32_t k_2030 = 1893456000;

class Clock : public DsTest {
protected:
    void SetUp() override
    {
        DsTest::SetUp();
        namespace fs = std::filesystem;
        fs::copy(ORVA_TEST_SOURCE_DIR "/rootfs", root_,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        flash_size_cache_reset();
        orva_time_reload();
        // A fixed start time and a zero zone offset give the tests literals to compare with. The
        // clock keeps running, hence the tolerance of a second or two in the checks.
        orva_set_time(1700000000);
        orva_set_tz_offset(0);
        orva_models_register();
        network_time_register();
        // The models have to be registered before this call, and the default configuration is
        // loaded after it. A failure here ends SetUp, and gtest then skips the test body.
        ASSERT_EQ(ds_modeling(), 0);
        ds_load_default_config();
        ds_init_module();
        // State and started flag are written by hand on every module and control; no start routine
        // is called from here.
        list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
            list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link)
                c->state = 2;
            m->started = 1;
        }
        g_cals.clear();
        msg_attach_handler(MSG_TIME_CALIBRATION, record_cal);
        // Messages queued by the steps above are delivered and then thrown away by the second
        // clear. Without this pair they would be counted in the tests that expect an exact number
        // of messages.
        deliver();
        g_cals.clear();
    }
    void TearDown() override
    {
        msg_detach_handler(MSG_TIME_CALIBRATION, record_cal);
        // SetUp itself attaches just record_cal. The callbacks of the two clients are detached as
        // well, so that neither answers a message sent in a later test.
        msg_detach_handler(MSG_TIME_CALIBRATION, sntpc_time_calibration_cb);
        msg_detach_handler(MSG_TIME_CALIBRATION, stop_zt_ntp);
        sntpc_reset();
        ztntp_reset();
        // Takes the time from time() again, so the fixed time of one test does not carry over into
        // whatever runs next in this process.
        orva_set_time(time(nullptr));
        orva_set_tz_offset(0);
        flash_size_cache_reset();
        DsTest::TearDown();
    }
    // Posted messages reach their handlers while the loop runs, so a test calls this between the
    // action and its look at g_cals.
    void deliver() { run_for(50); }
    int code_of(const std::string &answer)
    {
        JsoPtr obj(jso_from_string(answer.c_str()));
        // Starts at 1 so that an answer that is no JSON at all is not returned as 0, success. The
        // added failure marks the test even where the caller expects a nonzero code.
        int64_t c = 1;
        if (!obj || jso_obj_get_int(obj.get(), "error_code", &c) != 0)
            ADD_FAILURE() << "no error_code in " << answer;
        return static_cast<int>(c);
    }
    // The parameter is pasted into the request as raw JSON, which lets a caller send null, an
    // array or a wrong type: action("set_date", "{}") sends
    // {"method":"do","system":{"set_date":{}}}.
    int action(const char *name, const std::string &param, uint16_t rights = DS_RIGHTS_ROOT)
    {
        return code_of(ds_run_text(rights, std::string("{\"method\":\"do\",\"system\":{\"") + name + "\":" + param + "}}"));
    }
    int set_date(int64_t secs, const char *name = "set_date")
    {
        return action(name, "{\"seconds_from_1970\":" + std::to_string(secs) + "}");
    }
};

TEST(SntpReply, ReaderTable)
{
    struct Case {
        const char *what;
        // First bytes used in the table, in bits: 0x0c is 00 001 100 (version 1), 0x24 is 00 100
        // 100 (version 4), 0x04 is 00 000 100 (version 0), 0xdc is 11 011 100 (leap 3) and 0x5c is
        // 01 011 100 (leap 1). The mode is 4 in each of them.
        std::vector<uint8_t> data;
        int rc;
        // Compared only when rc is 0. In the era 1 row the reply carries 4417977600 - 4294967296 =
        // 123010304, less than the epoch offset; subtracting 2208988800 modulo 2^32 gives
        // 2208988800, which is 2040-01-01 in Unix time.
        uint32_t unix_secs;
    } cases[] = {
        {"version 3 server", ntp_reply(0x1c, k_2030 + SNTPC_NTP_EPOCH_DIFF), 0, k_2030},
        {"version 1", ntp_reply(0x0c, k_2030 + SNTPC_NTP_EPOCH_DIFF), 0, k_2030},
        {"version 4", ntp_reply(0x24, k_2030 + SNTPC_NTP_EPOCH_DIFF), -1, 0},
        {"version 0", ntp_reply(0x04, k_2030 + SNTPC_NTP_EPOCH_DIFF), -1, 0},
        {"leap indicator 3 (unsynchronised)", ntp_reply(0xdc, k_2030 + SNTPC_NTP_EPOCH_DIFF), -1, 0},
        {"leap indicator 1 is fine", ntp_reply(0x5c, k_2030 + SNTPC_NTP_EPOCH_DIFF), 0, k_2030},
        {"zero transmit seconds", ntp_reply(0x1c, 0), -1, 0},
        // 2040 lies in NTP era 1: the 32-bit seconds wrapped in 2036.
        {"era 1", ntp_reply(0x1c, static_cast<uint32_t>(2208988800ull + 2208988800ull - 4294967296ull)), 0,
         2208988800u},
    };
    for (const Case &c : cases) {
        uint32_t t = 0;
        EXPECT_EQ(sntp_reply_parse(c.data.data(), c.data.size(), &t), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(t, c.unix_secs) << c.what;
        }
    }
    std::vector<uint8_t> good = ntp_reply(0x1c, k_2030 + SNTPC_NTP_EPOCH_DIFF);
    uint32_t t = 0;
    // 44 bytes do hold the complete transmit seconds, and the reply is still refused: having the
    // needed field is not enough.
    EXPECT_EQ(sntp_reply_parse(good.data(), 44, &t), -1) << "short reply";
    EXPECT_EQ(sntp_reply_parse(nullptr, 48, &t), -1);
    uint8_t req[SNTPC_REQUEST_LEN];
    sntp_request_build(req);
    // 0x1b is 00 011 011: leap 0, version 3, mode 3 (client). The remaining bytes must be zero,
    // and req is not initialised here, so the builder has to write every one of them.
    EXPECT_EQ(req[0], 0x1b);
    for (int i = 1; i < SNTPC_REQUEST_LEN; i++)
        ASSERT_EQ(req[i], 0) << i;
}

TEST_F(Clock, FixedServersComeFromTheProductData)
{
    // Two entries are pinned to literals, so a change to the default product data has to be
    // matched here. From index 3 on, a non-empty name is enough.
    EXPECT_STREQ(sntpc_server_host(1), "128.138.140.44");
    EXPECT_STREQ(sntpc_server_host(2), "192.36.144.22");
    for (int i = 3; i < SNTPC_SERVER_COUNT; i++)
        EXPECT_STRNE(sntpc_server_host(i), "") << i;
}

TEST_F(Clock, SetDateCases)
{
    struct Case {
        const char *what;
        // Raw JSON for action(). 946655999 is 1999-12-31 15:59:59 UTC, 28801 seconds before 2000
        // begins in UTC. The row with the quoted number shows that decimal text is accepted as
        // well as a JSON number.
        std::string param;
        int code;
        bool sets;
    } cases[] = {
        {"no parameters", "null", SNTPC_ERR_PARAM, false},
        {"not an object", "[1]", SNTPC_ERR_PARAM, false},
        {"no seconds", "{}", SNTPC_ERR_MISSING_SECONDS, false},
        {"before 2000", "{\"seconds_from_1970\":946655999}", SNTPC_ERR_BAD_SECONDS, false},
        {"not a number", "{\"seconds_from_1970\":\"soon\"}", SNTPC_ERR_BAD_SECONDS, false},
        {"a decimal text", "{\"seconds_from_1970\":\"1800000000\"}", 0, true},
        // Beyond the clock's 32-bit seconds (and far beyond what nanoseconds
        // since 1970 can hold in 64 bits).
        {"too far", "{\"seconds_from_1970\":9999999999999}", SNTPC_ERR_BAD_SECONDS, false},
    };
    for (const Case &c : cases) {
        // Put back for every row; otherwise the row that sets 1800000000 would spoil the check of
        // the row after it.
        orva_set_time(1700000000);
        g_cals.clear();
        EXPECT_EQ(action("set_date", c.param), c.code) << c.what;
        int64_t now = orva_time(nullptr);
        EXPECT_NEAR(now, c.sets ? 1800000000 : 1700000000, 2) << c.what;
    }
}

TEST_F(Clock, SetDateWithinFiveSecondsLeavesTheClock)
{
    orva_set_time(1700000000);
    ASSERT_EQ(set_date(orva_time(nullptr) + 4), 0);
    // A step to the requested time would read at least 1700000004, so a value below 1700000003
    // proves that the clock was left alone although the action answered 0.
    EXPECT_LT(orva_time(nullptr), 1700000000 + 3);
    ASSERT_EQ(set_date(orva_time(nullptr) - 4), 0);
    ASSERT_EQ(set_date(orva_time(nullptr) + 8), 0);
    EXPECT_GE(orva_time(nullptr), 1700000000 + 8);
    deliver();
    // One message per call, in call order: +4 and -4 give result 2 (clock left as it was), +8
    // gives result 0 (clock set). Source 4 marks set_date. The size is asserted first because the
    // next lines index the vector.
    ASSERT_EQ(g_cals.size(), 3u);
    EXPECT_EQ(g_cals[0].result, 2u);
    EXPECT_EQ(g_cals[0].source, 4u);
    EXPECT_EQ(g_cals[1].result, 2u);
    EXPECT_EQ(g_cals[2].result, 0u);
    EXPECT_EQ(g_cals[2].source, 4u);
}

TEST_F(Clock, BootSetDateOnceAndNotAfterSntp)
{
    // Once: the second call changes nothing.
    ASSERT_EQ(set_date(1800000000, "boot_set_date"), 0);
    EXPECT_NEAR(orva_time(nullptr), 1800000000, 2);
    // The second call also answers 0, so the code does not tell a caller whether the time was
    // taken; the clock has to be read.
    ASSERT_EQ(set_date(1850000000, "boot_set_date"), 0);
    EXPECT_NEAR(orva_time(nullptr), 1800000000, 2);
    deliver();
    // The ignored second call posts no message. Source 7 sets boot_set_date apart from the 4 of
    // set_date.
    ASSERT_EQ(g_cals.size(), 1u);
    EXPECT_EQ(g_cals[0].source, 7u);
}

TEST_F(Clock, BootSetDateRefusedAfterSntpSuccessOrSetDate)
{
    sntpc_state_view st{};
    // The address is read from the client's own state because a reply from any other sender is
    // refused, as the next test shows.
    sntpc_get_state(&st);
    std::vector<uint8_t> r = ntp_reply(0x1c, k_2030 + SNTPC_NTP_EPOCH_DIFF);
    sntpc_handle_reply(r.data(), r.size(), st.last_addr_be);
    EXPECT_NEAR(orva_time(nullptr), k_2030, 2);
    sntpc_get_state(&st);
    EXPECT_EQ(st.state, SNTPC_SYNCED);
    // 24 * 3600, the wait after a good reply; a refused reply leaves a countdown of 3 instead.
    EXPECT_EQ(st.countdown, 86400);
    EXPECT_EQ(st.boot_set_date_allowed, 0);
    EXPECT_EQ(set_date(1800000000, "boot_set_date"), 0);
    EXPECT_NEAR(orva_time(nullptr), k_2030, 2);
    deliver();
    // The single message comes from the SNTP reply (source 1). The refused boot_set_date adds
    // none.
    ASSERT_EQ(g_cals.size(), 1u);
    EXPECT_EQ(g_cals[0].result, 0u);
    EXPECT_EQ(g_cals[0].source, 1u);
}

TEST_F(Clock, RefusedRepliesLeaveTheClockAndRetryAfterThree)
{
    sntpc_state_view st{};
    sntpc_get_state(&st);
    // Kept in a variable of its own, since st is overwritten in the loop below.
    uint32_t addr = st.last_addr_be;
    struct Case {
        const char *what;
        std::vector<uint8_t> data;
        // XOR with a nonzero mask can never give addr back, so the last row has a foreign sender
        // whatever address the client holds. Its data is a good reply, which leaves the sender as
        // the sole reason for refusal.
        uint32_t from;
    } cases[] = {
        {"version 4", ntp_reply(0x24, k_2030 + SNTPC_NTP_EPOCH_DIFF), addr},
        {"leap 3", ntp_reply(0xdc, k_2030 + SNTPC_NTP_EPOCH_DIFF), addr},
        {"zero", ntp_reply(0x1c, 0), addr},
        {"another address", ntp_reply(0x1c, k_2030 + SNTPC_NTP_EPOCH_DIFF), addr ^ 0x0100007fu},
    };
    for (const Case &c : cases) {
        sntpc_handle_reply(c.data.data(), c.data.size(), c.from);
        sntpc_get_state(&st);
        EXPECT_EQ(st.countdown, 3) << c.what;
        EXPECT_NEAR(orva_time(nullptr), 1700000000, 2) << c.what;
    }
    // A refused reply must stay silent on the bus too; the loop is run first so that a message,
    // had one been posted, would show up.
    deliver();
    EXPECT_TRUE(g_cals.empty());
}

TEST_F(Clock, CloudTimeDefersTheNextQuery)
{
    uint8_t b[8];
    // Result 0 from source 3: a successful setting that came from neither SNTP (1) nor the HTTPS
    // query (2).
    TimeCalibration m{0, 3};
    time_calibration_encode(&m, b);
    EXPECT_EQ(sntpc_time_calibration_cb(MSG_TIME_CALIBRATION, b, 8), 0);
    sntpc_state_view st{};
    sntpc_get_state(&st);
    // Twelve hours, half of the 86400 that follows an SNTP success. The callback is called
    // directly, so its return value can be checked, including -1 for a length other than 8.
    EXPECT_EQ(st.countdown, 43200);
    EXPECT_EQ(sntpc_time_calibration_cb(MSG_TIME_CALIBRATION, b, 7), -1);
}

TEST_F(Clock, ClockStatusInTheCameraZone)
{
    orva_set_time(1714521600 + 3723);   // 2024-05-01 01:02:03 UTC
    // 01:02:03 less five hours falls on the evening before, so the date in local_time must change
    // as well. seconds_from_1970 stays in UTC and is not shifted by the offset.
    orva_set_tz_offset(-5 * 3600);
    std::string a = ds_run_text(DS_RIGHTS_ROOT, "{\"method\":\"get\",\"system\":{\"name\":\"clock_status\"}}");
    JsoPtr obj(jso_from_string(a.c_str()));
    ASSERT_TRUE(obj) << a;
    json_object *cs = jso_get(jso_get(obj.get(), "system"), "clock_status");
    ASSERT_TRUE(cs) << a;
    EXPECT_STREQ(jso_obj_get_string_origin(cs, "local_time"), "2024-04-30 20:02:03") << a;
    int64_t secs = 0;
    ASSERT_EQ(jso_obj_get_int(cs, "seconds_from_1970", &secs), 0);
    EXPECT_NEAR(secs, 1714521600 + 3723, 1);
}

TEST_F(Clock, RightsAdminAndRootOnly)
{
    const std::string get = "{\"method\":\"get\",\"system\":{\"name\":\"clock_status\"}}";
    EXPECT_EQ(code_of(ds_run_text(DS_RIGHTS_GUEST, get)), DS_ERR_FORBIDDEN);
    // The hook lets admin and root in, and the section's segment (root only,
    // as every segment of the system model) must allow the caller as well.
    EXPECT_EQ(code_of(ds_run_text(DS_RIGHTS_ADMIN, get)), DS_ERR_FORBIDDEN);
    EXPECT_EQ(code_of(ds_run_text(DS_RIGHTS_ROOT, get)), 0);
    for (const char *name : {"set_date", "boot_set_date"}) {
        orva_set_time(1700000000);
        // Any nonzero code will do for the guest. The clock is checked too, because an error code
        // alone would not prove that the action did not run.
        EXPECT_NE(action(name, "{\"seconds_from_1970\":1800000000}", DS_RIGHTS_GUEST), 0) << name;
        EXPECT_NEAR(orva_time(nullptr), 1700000000, 2) << name << " ran for a guest";
    }
    // The admin, whose read of clock_status was refused above, may run the action: the two paths
    // have different rules.
    EXPECT_EQ(action("set_date", "{\"seconds_from_1970\":1800000000}", DS_RIGHTS_ADMIN), 0);
    EXPECT_NEAR(orva_time(nullptr), 1800000000, 2);
}

// ---- the HTTPS time query

TEST(ZtntpEncode, UrlEncodeTable)
{
    struct Case {
        // What the rows fix: a space becomes %20 and not a plus, hex digits are upper case, UTF-8
        // is escaped byte by byte, and of the punctuation tested - . _ * pass while ~ is escaped.
        const char *in, *out;
    } cases[] = {
        {"Front door \xc3\xa9", "Front%20door%20%C3%A9"},
        {"aZ09-._*", "aZ09-._*"},
        {"a/b?c=d&e", "a%2Fb%3Fc%3Dd%26e"},
        {"~%+", "%7E%25%2B"},
        {"", ""},
    };
    for (const Case &c : cases) {
        char out[128];
        EXPECT_EQ(url_encode(c.in, out, sizeof out), static_cast<int>(std::strlen(c.out))) << c.in;
        EXPECT_STREQ(out, c.out);
    }
    char small[4];
    // "ab" with its terminator would fit in four bytes. It is refused because room is judged as if
    // every byte grew to three characters, here 2 * 3 = 6.
    EXPECT_EQ(url_encode("ab", small, sizeof small), -1) << "room for the worst case";
    EXPECT_EQ(url_encode(nullptr, small, sizeof small), -1);
    EXPECT_EQ(url_encode("a", nullptr, 8), -1);
}

TEST(ZtntpAnswer, ReaderTable)
{
    struct Case {
        // The reader looks for the first {" and so skips an HTTP head. 1893456000123 is in
        // milliseconds and exceeds 32 bits, hence the int64_t for the result.
        const char *what, *text;
        int rc;
        int64_t ms;
    } cases[] = {
        {"after the HTTP head", "HTTP/1.1 200 OK\r\n\r\n{\"error_code\":0,\"result\":{\"ntpTime\":1893456000123}}", 0,
         1893456000123},
        {"no {\"", "HTTP/1.1 200 OK\r\n\r\nerror_code 0", ZTNTP_ANSWER_IGNORED, 0},
        {"not JSON", "{\"error_code\":0,", ZTNTP_ANSWER_IGNORED, 0},
        {"no error_code", "{\"result\":{\"ntpTime\":1}}", ZTNTP_ANSWER_NO_ERROR_CODE, 0},
        {"an error", "{\"error_code\":-40401}", ZTNTP_ANSWER_ERROR_CODE, 0},
        {"no result", "{\"error_code\":0}", ZTNTP_ANSWER_NO_RESULT, 0},
        {"no time", "{\"error_code\":0,\"result\":{}}", ZTNTP_ANSWER_NO_TIME, 0},
        {"zero", "{\"error_code\":0,\"result\":{\"ntpTime\":0}}", ZTNTP_ANSWER_BAD_TIME, 0},
        {"text time", "{\"error_code\":0,\"result\":{\"ntpTime\":\"x\"}}", ZTNTP_ANSWER_BAD_TIME, 0},
    };
    for (const Case &c : cases) {
        int64_t ms = 0;
        int code = 0;
        EXPECT_EQ(ztntp_answer_parse(c.text, std::strlen(c.text), &ms, &code), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(ms, c.ms) << c.what;
        }
    }
    int code = 0;
    const char *err = "{\"error_code\":-40401}";
    // The time pointer may be null for an error answer, and the server's own code comes back
    // through the last argument.
    ztntp_answer_parse(err, std::strlen(err), nullptr, &code);
    EXPECT_EQ(code, -40401);
}

TEST_F(Clock, RequestText)
{
    SystemSys sys{};
    ASSERT_GT(ds_read(SYSTEM_SYS_PATH, &sys, sizeof sys), 0);
    // The two-byte character and the spaces show that the alias is URL-encoded on its way into the
    // request.
    std::strcpy(sys.dev_alias, "Front door \xc3\xa9");
    ASSERT_TRUE(ds_write(SYSTEM_SYS_PATH, &sys, sizeof sys));
    ZtManageInfo z{};
    ASSERT_GT(ds_read(ZT_MANAGE_INFO_PATH, &z, sizeof z), 0);
    const uint8_t mac[6] = {0x02, 0x4f, 0x52, 0x56, 0x41, 0x0a};
    std::memcpy(z.mac, mac, 6);
    ASSERT_TRUE(ds_write(ZT_MANAGE_INFO_PATH, &z, sizeof z));
    char req[2048];
    int n = ztntp_build_request("time.example.invalid", req, sizeof req);
    ASSERT_GT(n, 0);
    std::string s(req, static_cast<size_t>(n));
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(s.rfind("GET /getNtpTime?deviceId=", 0), 0u) << s;
    EXPECT_NE(s.find("&mac=02-4F-52-56-41-0A&deviceName="), std::string::npos) << s;
    EXPECT_NE(s.find("&alias=Front%20door%20%C3%A9&model="), std::string::npos) << s;
    size_t fw = s.find("&fwId=");
    ASSERT_NE(fw, std::string::npos);
    // "&fwId=" is 6 characters long, so the firmware id between the two names must have exactly
    // 32.
    EXPECT_EQ(s.find("&fwVer=", fw), fw + 6 + 32) << s;
    const std::string tail =
        " HTTP/1.1\r\nHOST: time.example.invalid\r\nUser-Agent: device/IPC\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n";
    // Asserted first because the subtraction in the next line is unsigned and would wrap for a
    // shorter text.
    ASSERT_GE(s.size(), tail.size());
    EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
    EXPECT_EQ(ztntp_build_request("h", req, 64), -1) << "output too small";
}

TEST_F(Clock, AnswerSetsTheClockOnlyBeyondFiveMinutes)
{
    orva_set_time(1700000000);
    // The server's time is in milliseconds. A difference of exactly 300 seconds still leaves the
    // clock alone; the 400 seconds further down move it.
    std::string near = "{\"error_code\":0,\"result\":{\"ntpTime\":" + std::to_string((1700000000LL + 300) * 1000) + "}}";
    EXPECT_EQ(ztntp_handle_answer(near.c_str(), near.size()), 0) << "within 300 s still counts as success";
    EXPECT_NEAR(orva_time(nullptr), 1700000000, 2);
    ztntp_state_view st{};
    ztntp_get_state(&st);
    EXPECT_EQ(st.state, ZTNTP_WAITING);
    EXPECT_GE(st.target, 13665);
    std::string far = "{\"error_code\":0,\"result\":{\"ntpTime\":" + std::to_string((1700000000LL + 400) * 1000) + "}}";
    EXPECT_EQ(ztntp_handle_answer(far.c_str(), far.size()), 0);
    EXPECT_NEAR(orva_time(nullptr), 1700000400, 2);
    EXPECT_EQ(ztntp_handle_answer("junk", 4), -1);
    ztntp_get_state(&st);
    // After an unusable answer the next try comes much sooner than the 13665 or more that follow a
    // success. The test fixes just the range, not the value.
    EXPECT_GE(st.target, 2);
    EXPECT_LE(st.target, 128);
    deliver();
    size_t twos = 0;
    // Adds 1 for each message with result 0 and source 2. Just one is expected: the answer within
    // 300 seconds succeeds but reports no setting of the clock.
    for (const TimeCalibration &m : g_cals)
        twos += m.result == 0 && m.source == 2;
    EXPECT_EQ(twos, 1u);
}

TEST_F(Clock, TimeQueryStartsOnSntpFailureAndStops)
{
    uint8_t b[8];
    // Calls the callback directly instead of going through the bus. The length is a separate
    // argument, so the same 8-byte buffer can also be announced with a wrong size.
    auto send = [&b](uint32_t result, uint32_t source, uint32_t len = 8) {
        TimeCalibration m{result, source};
        time_calibration_encode(&m, b);
        return stop_zt_ntp(MSG_TIME_CALIBRATION, b, len);
    };
    ztntp_state_view st{};
    EXPECT_EQ(send(0, 3), 0);
    ztntp_get_state(&st);
    EXPECT_FALSE(st.timer_running) << "other sources are ignored";
    EXPECT_EQ(send(1, 1), 0);
    ztntp_get_state(&st);
    EXPECT_TRUE(st.timer_running);
    EXPECT_EQ(st.state, ZTNTP_START);
    EXPECT_EQ(send(1, 1, 9), -1);
    EXPECT_EQ(send(0, 2), 0);
    ztntp_get_state(&st);
    EXPECT_TRUE(st.timer_running) << "its own success does not stop it";
    // Result 2 is what set_date posts when it leaves the clock as it was, so even that is enough
    // to stop the query.
    EXPECT_EQ(send(2, 4), 0);
    ztntp_get_state(&st);
    EXPECT_FALSE(st.timer_running) << "set_date stops it";
    // Starts the query again; otherwise the stop checked next could still be the one caused by
    // set_date.
    EXPECT_EQ(send(1, 1), 0);
    EXPECT_EQ(send(0, 1), 0);
    ztntp_get_state(&st);
    EXPECT_FALSE(st.timer_running) << "an SNTP success stops it";
}

} // namespace
