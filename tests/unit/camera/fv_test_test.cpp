// The factory focus test: the module outside and in factory mode, its
// thread and console handler across stop and start, the focus values of a
// statistics block, and the station's console commands with the records
// they reach.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "camera/fv_test.h"
#include "camera_fixture.h"
#include "platform/dms_cmd.h"
#include "platform/jso.h"
#include "platform/msg.h"

namespace {

// Exercises the focus measurement by calling it directly, by sending console commands over the
// message bus, and by running command handlers on their own. A bus command goes out through
// console() and its answer comes back to on_reply, which fills the two globals here; direct()
// captures what a handler prints, and code_of() reduces that to one number. Effects are then read
// from the data store, the log lines and the recorded MI calls. A stopped thread ends only at its
// next pass, so tests wait before they count threads or compare results.
int g_replies = 0;
std::string g_reply_text;

// Skips the first 8 bytes of the message and keeps the rest as the reply text. A message of 8
// bytes or fewer still counts as a reply but leaves the text empty, so a count of 1 says nothing
// about the content.
int on_reply(uint32_t, const void *data, uint32_t len)
{
    g_replies++;
    g_reply_text = len > 8 ? std::string((const char *)data + 8, len - 8) : "";
    return 0;
}

// Threads of this process named `name`.
int threads_named(const char *name)
{
    // Counts by reading each task's comm file under /proc. Linux keeps at most 15 characters of a
    // thread name there, so a longer `name` would never match. A thread that ends during the walk
    // gives an empty line and is not counted. The -1 for an unreadable directory keeps that
    // failure apart from a true count of 0.
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        std::getline(f, comm);
        n += comm == name;
    }
    closedir(d);
    return n;
}

// Stores the low 40 bits, lowest byte first, as the statistics block holds them. For example
// 0x100000005 becomes 05 00 00 00 01; bits above the fortieth are dropped.
void put40(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 5; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

// Fixture that ties the module to the camera set-up and offers three ways in: console() over the
// bus, direct() and code_of() on a handler, and result() for the stored focus record.
class FvTest : public CameraTest {
protected:
    void register_extra_models() override { fv_test_register_models(); }
    // The base comes first, since the steps after it use the running system. The region table and
    // g_replies live as long as the process, so they are reset here to keep one test's windows and
    // replies out of the next.
    void SetUp() override
    {
        CameraTest::SetUp();
        fv_region_reset();
        g_replies = 0;
        msg_attach_handler(MSG_DMS_CMD_REPLY, on_reply);
    }
    // Stops the module even when a test has already done so or has failed halfway, so no thread or
    // console handler reaches the next test. The base goes last because the thread may still be
    // inside a pass until the sleep is over.
    void TearDown() override
    {
        fv_focus_test_stop();
        msg_detach_handler(MSG_DMS_CMD_REPLY, on_reply);
        // The thread ends at its next pass, before the media system goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        CameraTest::TearDown();
    }
    // The assertion inside a void helper ends only the helper, not the calling test. A failed
    // write is reported, but the test body runs on.
    void factory(uint32_t on) { ASSERT_NE(ds_write("/zt_manage/factory_mode", &on, sizeof on), 0); }
    // Sends one "CET" command over the bus; the number of replies within `ms`.
    int console(const char *command, const char *param, int ms = 400)
    {
        uint8_t msg[1024];
        int n = dms_cmd_build_request(41, "CET", command, param, msg, sizeof msg);
        EXPECT_GT(n, 0);
        // Taken before sending, so the difference covers the replies that arrive during the wait.
        // 0 means nobody answered, and 2 would reveal a handler attached twice.
        int before = g_replies;
        msg_send(MSG_DMS_CMD, msg, (uint32_t)n);
        // Runs for the full time even when the reply is already there; otherwise a second,
        // unwanted reply could be missed.
        run_for(ms);
        return g_replies - before;
    }
    // A handler run directly: its result and what it printed.
    int direct(int (*handler)(json_object *), const char *param_json, std::string *printed)
    {
        // A null text is passed on as a null object, which is how the tests reach a handler's "no
        // parameters" path. The object stays owned by this helper and is freed after the handler
        // has returned.
        json_object *p = param_json ? json_tokener_parse(param_json) : nullptr;
        testing::internal::CaptureStdout();
        int r = handler(p);
        *printed = testing::internal::GetCapturedStdout();
        if (p)
            jso_free_obj(p);
        return r;
    }
    // The "error_code" a handler printed; 99 when it printed none.
    int code_of(int (*handler)(json_object *), const char *param_json)
    {
        std::string out;
        int r = direct(handler, param_json, &out);
        // No output splits in two: 99 for a handler that returned -1, 98 for one that stayed
        // silent with some other result. Neither is an error code expected from a handler's
        // printed answer, so silence can't pass for an answer.
        if (out.empty())
            return r == -1 ? 99 : 98;
        // A handler that prints an answer must return 0 even if the answer carries error_code -1:
        // the refusal travels in the JSON, and the return value only tells whether there was an
        // answer.
        EXPECT_EQ(r, 0) << out;
        json_object *o = json_tokener_parse(out.c_str());
        // 97 remains when the printed text is not valid JSON, so broken output differs from
        // silence as well as from a real code.
        int64_t code = 97;
        if (o) {
            jso_get_int(jso_get(o, "error_code"), &code);
            jso_free_obj(o);
        }
        return (int)code;
    }
    FvResult result()
    {
        FvResult r{};
        EXPECT_EQ(ds_read(FV_RESULT_PATH, &r, sizeof r), (int)sizeof r);
        return r;
    }
};

// Starting is not an error outside factory mode: it returns 0, yet no thread, no AF client, no
// window and no console handler may result.
TEST_F(FvTest, OutsideFactoryModeNothingRunsAndNoConsoleAnswers)
{
    sensor_up();
    factory(0);
    EXPECT_EQ(fv_focus_test_start(), 0);
    run_for(200);
    EXPECT_EQ(threads_named("af_main"), 0);
    EXPECT_EQ(count("MI_ISP_AFRegInterface"), 0);
    EXPECT_EQ(count("MI_ISP_SetAFWindow"), 0);
    FvResult r = result();
    // Three fields from the first, middle and last window, joined by OR so that one comparison
    // shows all of them to be zero.
    EXPECT_EQ(r.atl | r.ct | r.abr, 0);
    EXPECT_EQ(console("set_ae_state", "{\"enable\":1}"), 0);
}

// Follows a start from the window programming through the first measured result to the records in
// the store and the console reply.
TEST_F(FvTest, InFactoryModeTheNineWindowsAreProgrammedAndMeasuredEvery40Ms)
{
    sensor_up();
    factory(1);
    ASSERT_EQ(fv_focus_test_start(), 0);
    std::vector<std::string> wins = calls("MI_ISP_SetAFWindow");
    ASSERT_EQ(wins.size(), 9u);
    // Windows 0, 4 and 8 are the first, the middle and the last of the table, so a shifted or
    // reordered table shows up in at least one of them.
    EXPECT_NE(wins[0].find("win=0 153,153,255,255"), std::string::npos) << wins[0];
    EXPECT_NE(wins[4].find("win=4 460,460,563,563"), std::string::npos) << wins[4];
    EXPECT_NE(wins[8].find("win=8 768,768,870,870"), std::string::npos) << wins[8];
    EXPECT_EQ(calls("MI_ISP_CUS3A_SetAFConfig").size(), 1u);
    EXPECT_NE(calls("MI_ISP_CUS3A_SetAFConfig")[0].find("words=0,1"), std::string::npos);
    EXPECT_EQ(count("CUS3A_Init"), 1);
    EXPECT_EQ(count("MI_SYS_Init"), 1);
    EXPECT_EQ(count_logs("[FV_TEST]af init done"), 1);
    // Drops the calls made during the start. The count of statistics reads further down begins
    // here, so it also takes in the passes made while waiting for the first non-zero ct; 400 ms at
    // 40 ms alone would give 10, and the upper bound of 13 leaves room for those.
    mi_debug_log_clear();
    ASSERT_TRUE(run_until([this] { return result().ct != 0; }, 2000));
    run_for(400);
    // About ten passes in 400 ms (fewer on a busy machine), each one
    // statistics read.
    int reads = count("MI_ISP_CUS3A_GetAFStats");
    EXPECT_GE(reads, 4);
    EXPECT_LE(reads, 13);
    EXPECT_EQ(threads_named("af_main"), 1);
    FvAeInfo ae{};
    ASSERT_EQ(ds_read(FV_AE_INFO_PATH, &ae, sizeof ae), (int)sizeof ae);
    EXPECT_EQ(ae.ApertureGain, 1024);
    EXPECT_GE(ae.SensorGain, 1024);
    EXPECT_GT(ae.ExpTime, 0);
    EXPECT_GT(ae.nAvgY, 0);
    EXPECT_EQ(ae.IsStable, 1);
    FvResultSep sep{};
    ASSERT_EQ(ds_read(FV_RESULT_SEP_PATH, &sep, sizeof sep), (int)sizeof sep);
    EXPECT_GT(sep.ct_v + sep.ct_h, 0);
    EXPECT_EQ(console("set_ae_state", "{\"enable\":1}"), 1);
    EXPECT_NE(g_reply_text.find("\"error_code\":0"), std::string::npos) << g_reply_text;
}

// The thread is stopped before a failure is injected. The injected error hits the next matching
// call from whatever thread, so a running af_main could use it up before the direct call made
// here.
TEST_F(FvTest, AFailedPassKeepsTheLastResultsAndTheNextOneMeasuresAgain)
{
    sensor_up();
    factory(1);
    ASSERT_EQ(fv_focus_test_start(), 0);
    ASSERT_TRUE(run_until([this] { return result().ct != 0; }, 2000));
    ASSERT_EQ(fv_focus_test_stop(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Read only after the sleep, because a pass still under way at the stop could write a newer
    // result and spoil the comparison.
    FvResult before = result();
    mi_debug_fail_next("MI_ISP_CUS3A_GetAFStats", MI_ERR(MI_MOD_ISP, MI_E_BUSY));
    testing::internal::CaptureStdout();
    EXPECT_EQ(af_get_statistic(), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("MI_ISP_CUS3A_GetAFStats FAILED with error(8"), std::string::npos) << out;
    FvResult kept = result();
    EXPECT_EQ(memcmp(&before, &kept, sizeof before), 0);
    mi_debug_fail_next("MI_ISP_QueryExposureInfo", MI_ERR(MI_MOD_ISP, MI_E_BUSY));
    EXPECT_EQ(get_ae_info(), -1);
    EXPECT_EQ(count_logs("[FV_TEST]MI_ISP_GetLightness FAILED with error(8"), 1);
    // The injected errors are used up by then, so the same call succeeds with no restart in
    // between.
    EXPECT_EQ(af_get_statistic(), 0);
}

// Repeated stop and start must not pile anything up. A leftover thread would raise the thread
// count to 2, and a leftover handler would answer a command twice.
TEST_F(FvTest, StopAndStartLeaveOneThreadAndOneConsoleHandler)
{
    sensor_up();
    factory(1);
    ASSERT_EQ(fv_focus_test_start(), 0);
    EXPECT_EQ(fv_focus_test_start(), 0);   // already running: nothing more
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(fv_focus_test_stop(), 0);
        // Besides proving that the handler is gone, this 400 ms wait covers several 40 ms passes,
        // so the stopped thread has time to end before the next start.
        EXPECT_EQ(console("set_ae_state", "{\"enable\":1}"), 0) << "round " << round;
        ASSERT_EQ(fv_focus_test_start(), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(threads_named("af_main"), 1);
    EXPECT_EQ(console("set_ae_state", "{\"enable\":1}"), 1);
    // Exactly one deinit for each of the three rounds: the second start above, made while the
    // module was running, must not have led to another.
    EXPECT_EQ(count_logs("[FV_TEST]++++af deinit"), 3);
    EXPECT_GE(count_logs("[FV_TEST]++++af exit!"), 3);
    // Stopped, the AF client is gone and the thread ends.
    ASSERT_EQ(fv_focus_test_stop(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(threads_named("af_main"), 0);
    // Only the last registration matters here. Earlier entries belong to the starts and stops of
    // the rounds; the final stop has to leave no client registered.
    std::vector<std::string> regs = calls("MI_ISP_AFRegInterface");
    ASSERT_FALSE(regs.empty());
    EXPECT_NE(regs.back().find("client=none"), std::string::npos) << regs.back();
}

// A focus value is the truncated root of v*v + h*h, cut to its low 32 bits and read as signed; a
// separated value is the low 32 bits of v or h alone. The squares of 40-bit inputs reach 80 bits,
// so the largest case also catches a sum held in 64 bits. There the root is 1554944255986, and
// taking off 362 * 4294967296 leaves 166094834. In the last case 2828427124 exceeds INT32_MAX and
// comes out negative.
TEST_F(FvTest, FocusValuesAreTheTruncatedRootAndTheSeparatedValuesTheLow32Bits)
{
    struct {
        uint64_t v, h;
        int32_t value;
        int32_t sep_v, sep_h;
    } cases[] = {
        {3, 4, 5, 3, 4},
        {0, 0, 0, 0, 0},
        {1, 1, 1, 1, 1},                                 // 1.414 truncated
        {(1ull << 32) + 5, 0, 5, 5, 0},                  // wider than 32 bits: the low ones stay
        {0, (1ull << 33), 0, 0, 0},
        {0xffffffffffull, 0xffffffffffull, 166094834, -1, -1},   // root 1554944255986
        {2000000000, 2000000000, (int32_t)2828427124u, 2000000000, 2000000000},
    };
    for (auto &c : cases) {
        mi_isp_af_stats_t b;
        memset(&b, 0, sizeof b);
        // Each window takes 5 bytes: v starts at offset 224 and h at 304, so window 8 sits at 264
        // and 344. All nine get the same pair, which lets the first and last fields stand for the
        // rest.
        for (int k = 0; k < 9; k++) {
            put40(b.bytes + 224 + 5 * k, c.v);
            put40(b.bytes + 304 + 5 * k, c.h);
        }
        FvResult r;
        FvResultSep s;
        fv_values_of_block(&b, &r, &s);
        EXPECT_EQ(r.atl, c.value) << c.v << " " << c.h;
        EXPECT_EQ(r.abr, c.value) << c.v << " " << c.h;
        EXPECT_EQ(s.ct_v, c.sep_v) << c.v;
        EXPECT_EQ(s.abr_h, c.sep_h) << c.h;
    }
    // Each window to its own field, row by row.
    mi_isp_af_stats_t b;
    memset(&b, 0, sizeof b);
    for (int k = 0; k < 9; k++)
        put40(b.bytes + 224 + 5 * k, (uint64_t)(k + 1) * 100);
    // With h left at zero the root of v*v is v itself, so every window shows its own number:
    // window 0 gives 100, window 8 gives 900.
    FvResult r;
    FvResultSep s;
    fv_values_of_block(&b, &r, &s);
    int32_t want[9] = {100, 200, 300, 400, 500, 600, 700, 800, 900};
    int32_t got[9] = {r.atl, r.atr, r.btl, r.btr, r.ct, r.bbl, r.bbr, r.abl, r.abr};
    EXPECT_EQ(memcmp(want, got, sizeof want), 0);
    // The separated fields compared here belong to windows 0, 1, 4, 7 and 8, hence 100, 200, 500,
    // 800 and 900.
    int32_t sv[5] = {s.atl_v, s.atr_v, s.ct_v, s.abl_v, s.abr_v};
    int32_t wv[5] = {100, 200, 500, 800, 900};
    EXPECT_EQ(memcmp(sv, wv, sizeof sv), 0);
}

// Coordinates arrive in parts of 10000 and are programmed in parts of 1024, truncated: 4500 gives
// 460 (460.8) and 5500 gives 563 (563.2). An end of 10000 would give 1024 and is refused. The
// start 4194305 is chosen because its product with 1024 wraps to 1024 in 32 bits and would pass
// for a small coordinate unless the range is checked first. Start and end must differ, and a tenth
// object exceeds the nine windows.
TEST_F(FvTest, SetFvRegionConvertsChecksEveryObjectAndProgramsOnlyTheGivenWindows)
{
    sensor_up();
    struct {
        const char *param;
        int code;
        int programmed;   // SetAFWindow calls
    } cases[] = {
        {R"({"region_info":[{"start_x":4500,"end_x":5500,"start_y":4500,"end_y":5500}]})", 0, 1},
        {R"({"region_info":[{"start_x":1000,"end_x":3000,"start_y":1000,"end_y":3000}]})", 0, 1},
        {R"({"region_info":[{"start_x":0,"end_x":10000,"start_y":0,"end_y":5000}]})", -1, 0},
        {R"({"region_info":[{"start_x":"100","end_x":"200","start_y":100,"end_y":200}]})", 0, 1},
        {R"({"region_info":[{"start_x":100,"end_x":200,"start_y":100}]})", -1, 0},
        {R"({"region_info":[{"start_x":-1,"end_x":200,"start_y":100,"end_y":200}]})", -1, 0},
        {R"({"region_info":[{"start_x":4194305,"end_x":200,"start_y":100,"end_y":200}]})", -1, 0},
        {R"({"region_info":[{"start_x":300,"end_x":200,"start_y":100,"end_y":200}]})", -1, 0},
        {R"({"region_info":[{"start_x":100,"end_x":200,"start_y":100,"end_y":100}]})", -1, 0},
        {R"({"region_info":[]})", 0, 0},
        {R"({"region_info":{}})", -1, 0},
        {R"({"region_info":[1]})", -1, 0},
        {R"({})", -1, 0},
        {R"({"region_info":[{"start_x":0,"end_x":100,"start_y":0,"end_y":100},{"start_x":0,"end_x":100,"start_y":0,"end_y":100},{"start_x":0,"end_x":100,"start_y":0,"end_y":100},{"start_x":0,"end_x":100,"start_y":0,"end_y":100},{"start_x":0,"end_x":100,"start_y":0,"end_y":100},{"start_x":0,"end_x":100,"start_y":0,"end_y":100},{"start_x":0,"end_x":100,"start_y":0,"end_y":100},{"start_x":0,"end_x":100,"start_y":0,"end_y":100},{"start_x":0,"end_x":100,"start_y":0,"end_y":100},{"start_x":0,"end_x":100,"start_y":0,"end_y":100}]})",
         -1, 0},
    };
    for (auto &c : cases) {
        // An accepted region stays in the table, so each case starts again from the defaults and
        // from an empty call log.
        fv_region_reset();
        mi_debug_log_clear();
        EXPECT_EQ(code_of(cmd_set_fv_region, c.param), c.code) << c.param;
        EXPECT_EQ(count("MI_ISP_SetAFWindow"), c.programmed) << c.param;
    }
    fv_region_reset();
    mi_debug_log_clear();
    EXPECT_EQ(code_of(cmd_set_fv_region,
                      R"({"region_info":[{"start_x":4500,"end_x":5500,"start_y":4500,"end_y":5500}]})"),
              0);
    mi_isp_af_win_t t[9];
    fv_region_get(t);
    EXPECT_EQ(t[0].x1, 460u);
    EXPECT_EQ(t[0].y1, 460u);
    EXPECT_EQ(t[0].x2, 563u);
    EXPECT_EQ(t[0].y2, 563u);
    EXPECT_EQ(t[1].x1, 768u) << "window 1 untouched";
    ASSERT_EQ(calls("MI_ISP_SetAFWindow").size(), 1u);
    EXPECT_NE(calls("MI_ISP_SetAFWindow")[0].find("win=0 460,460,563,563"), std::string::npos);
    EXPECT_EQ(count("MI_ISP_CUS3A_SetAFConfig"), 1);
    // The empty list sets the AF configuration only.
    mi_debug_log_clear();
    EXPECT_EQ(code_of(cmd_set_fv_region, R"({"region_info":[]})"), 0);
    EXPECT_EQ(count("MI_ISP_CUS3A_SetAFConfig"), 1);
    // No parameters: no answer.
    EXPECT_EQ(code_of(cmd_set_fv_region, nullptr), 99);
    // A failing window programming is the answer.
    mi_debug_fail_next("MI_ISP_SetAFWindow", MI_ERR(MI_MOD_ISP, MI_E_BUSY));
    EXPECT_EQ(code_of(cmd_set_fv_region,
                      R"({"region_info":[{"start_x":1000,"end_x":3000,"start_y":1000,"end_y":3000}]})"),
              -1);
}

// The list is all or nothing: the valid first object must not reach the table or the hardware
// calls when a later object is refused.
TEST_F(FvTest, ARefusedRegionListLeavesTheTableAsItWas)
{
    sensor_up();
    mi_isp_af_win_t before[9], after[9];
    fv_region_get(before);
    // The first object is fine, the second has its start after its end.
    EXPECT_EQ(code_of(cmd_set_fv_region, R"({"region_info":[
        {"start_x":1000,"end_x":3000,"start_y":1000,"end_y":3000},
        {"start_x":6000,"end_x":5000,"start_y":1000,"end_y":3000}]})"),
              -1);
    fv_region_get(after);
    EXPECT_EQ(memcmp(before, after, sizeof before), 0);
    EXPECT_EQ(count("MI_ISP_SetAFWindow"), 0);
}

// Lists hold at most 16 entries, and that limit is tested before the length is compared with
// num_of_points: 17 entries give "exceed", not "number error". A malformed list is answered with
// -1, while a missing key gives no answer at all, seen here as 99.
TEST_F(FvTest, SetAeTargetParsesTheCurveAndRefusesBadLists)
{
    sensor_up();
    EXPECT_EQ(code_of(cmd_set_ae_target, R"({"num_of_points":3,"bv":"-10,0,20","target":"60,120,180"})"), 0);
    mi_isp_ae_target_t t;
    ASSERT_EQ(MI_ISP_AE_GetTarget(0, &t), 0);
    EXPECT_EQ(t.point_count, 3);
    // The curve's x values are read back through a signed cast so that negative ones compare as
    // sent, here -10.
    EXPECT_EQ((int32_t)t.x[0], -10);
    EXPECT_EQ((int32_t)t.x[1], 0);
    EXPECT_EQ((int32_t)t.x[2], 20);
    EXPECT_EQ(t.y[0], 60u);
    EXPECT_EQ(t.y[2], 180u);
    EXPECT_NE(calls("MI_ISP_AE_SetTarget")[0].find("x=-10,0,20 y=60,120,180"), std::string::npos);
    struct {
        const char *param;
        int code;
        const char *log;
    } cases[] = {
        {R"({"num_of_points":2,"bv":"-5,10","target":"50,100"})", 0, nullptr},
        {R"({"num_of_points":2,"bv":"5-1,10","target":"50,100"})", -1, "[FV_TEST]bv parameter error!"},
        {R"({"num_of_points":2,"bv":"--5,10","target":"50,100"})", -1, "[FV_TEST]bv parameter error!"},
        {R"({"num_of_points":2,"bv":"5,1a","target":"50,100"})", -1, "[FV_TEST]bv parameter error!"},
        {R"({"num_of_points":3,"bv":"5,10","target":"50,100"})", -1, "[FV_TEST]bv number error!"},
        {R"({"num_of_points":1,"bv":"","target":"7"})", 0, nullptr},
        {R"({"num_of_points":17,"bv":"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17","target":"1"})", -1,
         "[FV_TEST]bv number exceed!"},
        {R"({"num_of_points":2,"bv":"5,10","target":"50,-100"})", -1, "[FV_TEST]target parameter error!"},
        {R"({"num_of_points":2,"bv":"5,10","target":"50"})", -1, "[FV_TEST]target number error!"},
        {R"({"num_of_points":2,"bv":"5,10","target":"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17"})", -1,
         "[FV_TEST]target number exceed!"},
        {R"({"bv":"5,10","target":"50,100"})", 99, "[FV_TEST]input parameter error!"},
        {R"({"num_of_points":2,"target":"50,100"})", 99, "[FV_TEST]jso get bv fail!"},
        {R"({"num_of_points":2,"bv":"5,10"})", 99, "[FV_TEST]jso get target fail!"},
    };
    for (auto &c : cases) {
        // Each case looks for exactly one line of its own, so lines from earlier cases must be
        // gone.
        logs.clear();
        EXPECT_EQ(code_of(cmd_set_ae_target, c.param), c.code) << c.param;
        if (c.log) {
            EXPECT_EQ(count_logs(c.log), 1) << c.param;
        }
    }
    mi_debug_fail_next("MI_ISP_AE_SetTarget", MI_ERR(MI_MOD_ISP, MI_E_BUSY));
    EXPECT_EQ(code_of(cmd_set_ae_target, R"({"num_of_points":1,"bv":"1","target":"2"})"), -1);
}

// The cases build on each other: a refused list must leave what the previous case wrote, and a
// short list changes only the entries it names. Numbers keep their low byte, so 260 becomes 4 and
// 300 becomes 44.
TEST_F(FvTest, SetIqCrosstalkWritesTheThresholdsOfTheAutomaticEntries)
{
    sensor_up();
    mi_isp_crosstalk_t c;
    ASSERT_EQ(MI_ISP_IQ_GetCrossTalk(0, &c), 0);
    // 77 marks entries that no command has written yet; it still shows in the third entry until
    // the full list of 16 arrives.
    for (int i = 0; i < 16; i++)
        c.auto_entry[i].threshold = 77;
    ASSERT_EQ(MI_ISP_IQ_SetCrossTalk(0, &c), 0);
    struct {
        const char *param;
        int code;
        uint8_t first, second, third;
    } cases[] = {
        {R"({"threshold":"260"})", 0, 4, 77, 77},
        {R"({"threshold":"300,5"})", 0, 44, 5, 77},
        {R"({"threshold":"1,2,x"})", -1, 44, 5, 77},
        {R"({"threshold":"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17"})", -1, 44, 5, 77},
        {R"({"threshold":"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16"})", 0, 1, 2, 3},
        {R"({"threshold":"99999999999999999999"})", 0, 0, 2, 3},
        {R"({})", 99, 0, 0, 0},
    };
    // 99999999999999999999 modulo 256, digit by digit.
    uint32_t m = 0;
    for (int i = 0; i < 20; i++)
        m = (m * 10 + 9) % 256;
    // Replaces the 0 in the table. 10 to the power 20 is a multiple of 256, so twenty nines leave
    // 255.
    cases[5].first = (uint8_t)m;
    for (auto &t : cases) {
        EXPECT_EQ(code_of(cmd_set_iq_crosstalk, t.param), t.code) << t.param;
        if (t.code == 99)
            continue;
        ASSERT_EQ(MI_ISP_IQ_GetCrossTalk(0, &c), 0);
        EXPECT_EQ(c.auto_entry[0].threshold, t.first) << t.param;
        EXPECT_EQ(c.auto_entry[1].threshold, t.second) << t.param;
        EXPECT_EQ(c.auto_entry[2].threshold, t.third) << t.param;
    }
    // A manual record is left alone and the answer is 0.
    c.op_type = MI_ISP_OP_MANUAL;
    ASSERT_EQ(MI_ISP_IQ_SetCrossTalk(0, &c), 0);
    // Forgets the write this test has just made itself, so the count of 0 speaks for the command
    // alone.
    mi_debug_log_clear();
    EXPECT_EQ(code_of(cmd_set_iq_crosstalk, R"({"threshold":"9"})"), 0);
    EXPECT_EQ(count("MI_ISP_IQ_SetCrossTalk"), 0);
}

// The state is the reverse of "enable": 1 asks for state 0 and 0 asks for state 1. A write happens
// only if the current state differs, which is why the first command makes none.
TEST_F(FvTest, SetAeStateWritesOnlyAChangeAndSetAeIothdTheThresholds)
{
    sensor_up();
    EXPECT_EQ(code_of(camera_image_ae_state_set, R"({"enable":1})"), 0);
    EXPECT_EQ(count("MI_ISP_AE_SetState"), 0);
    EXPECT_EQ(code_of(camera_image_ae_state_set, R"({"enable":0})"), 0);
    // 9 is neither of the two states, so a getter that left the variable alone would be noticed.
    uint32_t st = 9;
    ASSERT_EQ(MI_ISP_AE_GetState(0, &st), 0);
    EXPECT_EQ(st, 1u);
    EXPECT_EQ(code_of(camera_image_ae_state_set, R"({})"), 0);
    EXPECT_EQ(count("MI_ISP_AE_SetState"), 1) << "absent means paused: no change";
    EXPECT_EQ(code_of(camera_image_ae_state_set, R"({"enable":"1"})"), 0);
    ASSERT_EQ(MI_ISP_AE_GetState(0, &st), 0);
    EXPECT_EQ(st, 0u);
    mi_debug_fail_next("MI_ISP_AE_GetState", MI_ERR(MI_MOD_ISP, MI_E_BUSY));
    EXPECT_EQ(code_of(camera_image_ae_state_set, R"({"enable":0})"), -1);

    EXPECT_EQ(code_of(camera_image_ae_iothd_set, R"({"in":5,"out":9})"), 0);
    mi_isp_ae_converge_t c;
    ASSERT_EQ(MI_ISP_AE_GetConverge(0, &c), 0);
    EXPECT_EQ(c.in_thd, 5u);
    EXPECT_EQ(c.out_thd, 9u);
    EXPECT_EQ(c.speed_y[0], 64u) << "the speeds stay";
    // A missing "in" is written as 0 and does not keep the 5 stored just before.
    EXPECT_EQ(code_of(camera_image_ae_iothd_set, R"({"out":3})"), 0);
    ASSERT_EQ(MI_ISP_AE_GetConverge(0, &c), 0);
    EXPECT_EQ(c.in_thd, 0u);
    EXPECT_EQ(c.out_thd, 3u);
    EXPECT_EQ(code_of(camera_image_ae_iothd_set, nullptr), 99);
}

// A comma always opens another entry and a missing number counts as 0, so "7," has two entries and
// fifteen commas make the full 16. One more comma exceeds the limit. A minus sign is accepted only
// at the start of a bv number, and neither a plus sign nor a space is taken.
TEST(FvLists, ParsersOfTheStationsLists)
{
    struct {
        const char *text;
        int r;
        int count;
        int32_t first, last;
    } bv[] = {
        {"-10,0,20", FV_LIST_OK, 3, -10, 20}, {"", FV_LIST_OK, 1, 0, 0},   {"-", FV_LIST_OK, 1, 0, 0},
        {"7,", FV_LIST_OK, 2, 7, 0},          {",", FV_LIST_OK, 2, 0, 0},  {"1-2", FV_LIST_BAD, 0, 0, 0},
        {"1, 2", FV_LIST_BAD, 0, 0, 0},       {"+1", FV_LIST_BAD, 0, 0, 0}, {"-2147483648", FV_LIST_OK, 1, INT32_MIN, INT32_MIN},
        {",,,,,,,,,,,,,,,", FV_LIST_OK, 16, 0, 0}, {",,,,,,,,,,,,,,,,", FV_LIST_EXCEED, 0, 0, 0},
    };
    for (auto &c : bv) {
        int32_t out[16];
        int n = 0;
        EXPECT_EQ(fv_parse_bv(c.text, out, &n), c.r) << c.text;
        // Count and values are compared for accepted lists only; a refused list makes no promise
        // about them.
        if (c.r == FV_LIST_OK) {
            EXPECT_EQ(n, c.count) << c.text;
            EXPECT_EQ(out[0], c.first) << c.text;
            EXPECT_EQ(out[n - 1], c.last) << c.text;
        }
    }
    uint32_t t[16];
    int n = 0;
    EXPECT_EQ(fv_parse_target("60,120,180", t, &n), FV_LIST_OK);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(t[2], 180u);
    // Targets are unsigned, so the sign that a bv list accepts is refused here.
    EXPECT_EQ(fv_parse_target("-1", t, &n), FV_LIST_BAD);
    uint8_t th[16];
    EXPECT_EQ(fv_parse_threshold("300", th, &n), FV_LIST_OK);
    EXPECT_EQ(th[0], 44);
    EXPECT_EQ(fv_parse_threshold("256,255", th, &n), FV_LIST_OK);
    EXPECT_EQ(th[0], 0);
    EXPECT_EQ(th[1], 255);
}

} // namespace
