// The framework: registries, channels and lists, broadcasts, reset requests
// and their delay, camera movement, the monitors, the console and the
// thread's life cycle.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "analytics/nodes/md.h"
#include "ams_fixture.h"
#include "analytics/nodes/od.h"
#include "camera/image_services.h"
#include "platform/dms_cmd.h"
#include "platform/inet.h"
#include "platform/msg.h"

namespace {

// Each entry reads "idx:type:op", so "0:1:2" is device 0, event type 1, operation 2. The list
// outlives a test, which is why probe_node empties it.
std::vector<std::string> g_calls;

int ctl(uint32_t idx, uint32_t type, uint32_t op)
{
    g_calls.push_back(std::to_string(idx) + ":" + std::to_string(type) + ":" + std::to_string(op));
    return 0;
}

// A node of its own in the VDR registry that records its control calls.
AmsNode *probe_node(uint8_t mask = 0xff)
{
    // Look up first and add only when missing: the registry refuses a name it already holds with
    // -1, as the second "gmm" shows below, and the expectation would then fail.
    AmsNode *n = ams_vdr_find("t_probe");
    if (!n) {
        EXPECT_EQ(ams_registry_add(ams_vdr_registry(), "t_probe"), 0);
        n = ams_vdr_find("t_probe");
    }
    // Bit n of the mask admits event type n to the node. The default 0xff takes types 0 to 7,
    // while 0x02 (1 << 1) takes type 1 alone.
    n->event_type_mask = mask;
    n->control_dev = ctl;
    g_calls.clear();
    return n;
}

// Each callback appends its own number (cb_a 1, cb_b 2, cb_s 3), so the vector shows both which
// callbacks ran and in which order.
std::vector<int> g_order;
int cb_a(uint32_t, void *, uint32_t, AmsCallbackEntry *) { g_order.push_back(1); return 0; }
int cb_b(uint32_t, void *, uint32_t, AmsCallbackEntry *) { g_order.push_back(2); return 0; }
int cb_s(void *, uint32_t) { g_order.push_back(3); return 0; }

std::string g_reply;
bool g_replied;
// The text starts after the first 8 bytes of a reply. The length is unsigned, so the check also
// keeps len - 8 from wrapping on a shorter message; such a message leaves g_replied false and the
// waiting test times out.
int on_reply(uint32_t, const void *data, uint32_t len)
{
    if (len >= 8) {
        g_reply.assign(static_cast<const char *>(data) + 8, len - 8);
        g_replied = true;
    }
    return 0;
}

} // namespace

// Adds no state of its own to AmsTest. The recorders above are globals shared by all the tests
// here, so a test must clear the ones it compares.
class FrameworkTest : public AmsTest {};

TEST_F(FrameworkTest, BuiltInVdrNamesAndExactLookup)
{
    int n = 0;
    // Counted before the additions further down, because the 63-character name would make it 21.
    list_for_each_entry(node, &ams_vdr_registry()->head, AmsNode, link) n++;
    EXPECT_EQ(n, 20);
    const struct {
        const char *name;
        bool found;
    } cases[] = {{"gmm", true}, {"vdr_ftr_acf", true}, {"vframe", true}, {"gm", false}, {"gmm ", false},
                 {"GMM", false}, {"", false}, {nullptr, false}};
    for (auto &c : cases)
        EXPECT_EQ(ams_vdr_find(c.name) != nullptr, c.found) << (c.name ? c.name : "(null)");
    EXPECT_EQ(ams_registry_add(ams_vdr_registry(), "gmm"), -1);
    // The longest accepted name has 63 characters; one more is refused, not cut short.
    EXPECT_EQ(ams_registry_add(ams_vdr_registry(), std::string(64, 'x').c_str()), -1);
    EXPECT_EQ(ams_registry_add(ams_vdr_registry(), std::string(63, 'x').c_str()), 0);
    // The frame source is a data driver, and the VQI, AQI registries stay empty.
    EXPECT_NE(ams_data_driver_find("vframe"), nullptr);
    EXPECT_EQ(ams_vqi_find("dn_switch"), nullptr);
    EXPECT_EQ(ams_adr_registry(), nullptr);
}

TEST_F(FrameworkTest, ChannelsCallNewestSubscriptionFirst)
{
    // The built-in order of the frame channel: motion, frame difference,
    // the person node (short form), then downscale.
    AmsFullCb full[8];
    AmsShortCb shorts[8];
    // The two arrays are filled in parallel, one index per subscription. A short-form subscriber
    // therefore shows as a null in full and a pointer in shorts, as at index 2.
    ASSERT_EQ(ams_event_list(1, full, shorts, 8), 4);
    EXPECT_EQ(full[0], md_trigger_dev);
    EXPECT_EQ(full[1], fg_trigger_dev);
    EXPECT_EQ(full[2], nullptr);
    EXPECT_NE(shorts[2], nullptr);
    EXPECT_EQ(full[3], sub_vframe_trigger_dev);
    // The tamper node takes the mixture's records (and the fast model's).
    for (uint32_t ch : {3u, 4u, 29u}) {
        const int n = ams_event_list(ch, full, nullptr, 8);
        // Only the first n entries belong to this channel; beyond them the array still holds what
        // earlier calls left there.
        EXPECT_EQ(std::count(full, full + n, od_trigger_dev), 1) << ch;
    }
    ASSERT_EQ(ams_event_list(9, full, nullptr, 8), 1);
    EXPECT_EQ(full[0], gmm_trigger_dev);
    ASSERT_EQ(ams_event_list(0, full, nullptr, 8), 1);
    EXPECT_EQ(full[0], vframe_new_data_cb);

    g_order.clear();
    EXPECT_EQ(ams_event_register(cb_a, nullptr, 40), 0);
    // Registered with both forms, this subscription must add 2 and not 3 to the order; a 3 in its
    // place would mean the short form had been called.
    EXPECT_EQ(ams_event_register(cb_b, cb_s, 40), 0);   // both set: the full form is called
    EXPECT_EQ(ams_event_register(nullptr, cb_s, 40), 0);
    EXPECT_EQ(ams_event_register(cb_a, nullptr, 40), 0);  // the same pair again: kept once
    EXPECT_EQ(ams_event_register(nullptr, nullptr, 40), -1);
    EXPECT_EQ(ams_event_register(cb_a, nullptr, 64), -1);
    EXPECT_EQ(ams_event_trigger(0, nullptr, 40), 0);
    // Registered as cb_a, cb_b, cb_s and fired in reverse: 3, 2, 1. Had the repeated cb_a been
    // added again or moved to the front, the list would begin with 1.
    EXPECT_EQ(g_order, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(ams_event_trigger(0, nullptr, 64), -1);
}

TEST_F(FrameworkTest, TriggerBeforeAnySubscriptionDoesNothing)
{
    ams_test_reset();
    EXPECT_EQ(ams_event_trigger(0, nullptr, 5), 0);
}

TEST_F(FrameworkTest, PostProcessingLists)
{
    g_order.clear();
    int x = 0;
    EXPECT_EQ(ams_post_proc_register(cb_a, nullptr, 5), 0);
    // These lists differ from the channels here: a repeated pair is an error, whereas
    // ams_event_register returns 0 for it.
    EXPECT_EQ(ams_post_proc_register(cb_a, nullptr, 5), -1);   // the same pair twice
    EXPECT_EQ(ams_post_proc_register(cb_b, nullptr, 31), 0);
    EXPECT_EQ(ams_post_proc_register(cb_b, nullptr, 40), 0);
    // Registration ends at list 42. List 31 is a special case: it accepts a subscriber, yet
    // triggering it is refused even with data.
    EXPECT_EQ(ams_post_proc_register(cb_b, nullptr, 43), -1);
    EXPECT_EQ(ams_post_proc_register(nullptr, nullptr, 3), -1);
    const struct {
        uint32_t list;
        void *data;
        int result;
        std::vector<int> calls;
    } cases[] = {
        {31, &x, -1, {}},    // never fired
        {5, nullptr, -1, {}},
        {5, &x, 0, {1}},
        {40, nullptr, 0, {2}},   // lists 32..42 take null data
        {43, &x, -1, {}},
    };
    for (auto &c : cases) {
        g_order.clear();
        // The log keeps growing over the cases, so each one compares the count before and after: a
        // refused trigger adds exactly one line, an accepted one none.
        int before = count_logs("post processing trigger failed: illegal input.");
        EXPECT_EQ(post_proc_trigger_dev(0, c.data, c.list), c.result) << c.list;
        EXPECT_EQ(g_order, c.calls) << c.list;
        EXPECT_EQ(count_logs("post processing trigger failed: illegal input.") - before, c.result ? 1 : 0);
    }
    ams_post_proc_clear_all();
    g_order.clear();
    // A valid list without subscribers is not an error: the trigger returns 0 and simply calls
    // nobody.
    EXPECT_EQ(post_proc_trigger_dev(0, &x, 5), 0);
    EXPECT_TRUE(g_order.empty());
}

TEST_F(FrameworkTest, BroadcastFollowsEventMask)
{
    probe_node(0x02);   // movement only
    EXPECT_EQ(ams_vdr_control_all(0, 0, 0), 0);
    EXPECT_EQ(ams_vdr_control_all(0, 1, 2), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"0:1:2"}));
    // Type 8 has no bit in the 8-bit mask and is refused with a log line. A type that is merely
    // masked out, such as type 0 above, still returns 0.
    EXPECT_EQ(ams_vdr_control_all(0, 8, 0), -1);
    EXPECT_EQ(count_logs("ams reset failed: illegal input."), 1);
    EXPECT_EQ(ams_control_all_node_dev(0, nullptr, 0, 0), -1);
}

TEST_F(FrameworkTest, ResetWithoutDelayStopsResetsAndStarts)
{
    probe_node();
    EXPECT_EQ(ams_vdr_reset_cb_dev(0), 0);
    // The last number is the operation: 0 stop, 1 start, 2 reset. The node is stopped before it is
    // reset and started only afterwards.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"0:0:0", "0:0:2", "0:0:1"}));
    EXPECT_EQ(ams_reset_timer_id(0), -1);
}

TEST_F(FrameworkTest, DelayedResetRestartsAfterTheLastRequest)
{
    AmsSysConfig c = get<AmsSysConfig>(AMS_SYS_CONFIG_PATH);
    c.reset_delay_time = 1;
    // The delay, in seconds, has to be stored before the first request, since that request already
    // has to arm the timer instead of restarting at once.
    put(AMS_SYS_CONFIG_PATH, c);
    probe_node();
    uint64_t t0 = now_ms();
    EXPECT_EQ(ams_vdr_reset_cb_dev(0), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"0:0:0"}));   // stopped at once
    int first = ams_reset_timer_id(0);
    // An id of 0 or more means a restart is pending; -1 means none is, as checked again at the
    // end.
    EXPECT_GE(first, 0);
    run_for(500);
    EXPECT_EQ(ams_vdr_reset_cb_dev(0), 0);
    EXPECT_EQ(ams_vdr_reset_cb_dev(0), 0);
    uint64_t last = now_ms();
    EXPECT_EQ(g_calls.size(), 1u);   // further requests only push the restart back
    // A reset-and-wake while one is armed leaves the nodes to the timer.
    EXPECT_EQ(ams_reset_and_wake_cb(MSG_AMS_RESET, nullptr, 0), 0);
    EXPECT_EQ(g_calls.size(), 1u);
    ASSERT_TRUE(run_until([] { return g_calls.size() >= 3; }, 3000));
    uint64_t t = now_ms();
    // The restart is due 1000 ms after the last request, and 100 ms of slack is allowed. Measured
    // from the first request it is 500 + 1000 = 1500 ms, hence 1400 below; a timer that was not
    // pushed back would fire at about 1000.
    EXPECT_GE(t - last, 900u);
    EXPECT_GE(t - t0, 1400u);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"0:0:0", "0:0:2", "0:0:1"}));
    EXPECT_EQ(ams_reset_timer_id(0), -1);
}

TEST_F(FrameworkTest, CameraMovementMessages)
{
    probe_node();
    // One byte longer than the accepted 36, so that the case with length 37 still describes real
    // memory.
    uint8_t ptz[37] = {};
    // Lengths must match exactly: 36 bytes for the PTZ message, 8 for the motor one. Status 1
    // stops the nodes, 0 resets and then starts them, and 2 is accepted without any call.
    const struct {
        uint32_t id;
        uint32_t len;
        uint32_t status;
        int result;
        std::vector<std::string> calls;
    } cases[] = {
        {MSG_PTZ_STATUS_EVENT, 35, 1, -1, {}},
        {MSG_PTZ_STATUS_EVENT, 37, 1, -1, {}},
        {MSG_PTZ_STATUS_EVENT, 36, 2, 0, {}},
        {MSG_PTZ_STATUS_EVENT, 36, 1, 0, {"0:1:0"}},
        {MSG_PTZ_STATUS_EVENT, 36, 0, 0, {"0:1:2", "0:1:1"}},
        {MSG_MOTORD_STATUS_EVENT, 36, 1, -1, {}},
        {MSG_MOTORD_STATUS_EVENT, 8, 1, 0, {"0:1:0"}},
    };
    for (auto &c : cases) {
        g_calls.clear();
        // The status is the first four bytes of either message; the remaining bytes stay zero.
        std::memcpy(ptz, &c.status, 4);
        int r = c.id == MSG_PTZ_STATUS_EVENT ? ams_vdr_ptz_change_cb(c.id, ptz, c.len)
                                              : ams_vdr_motor_change_cb(c.id, ptz, c.len);
        EXPECT_EQ(r, c.result) << c.len << " " << c.status;
        EXPECT_EQ(g_calls, c.calls) << c.len << " " << c.status;
    }
    EXPECT_EQ(ams_vdr_ptz_change_cb(MSG_PTZ_STATUS_EVENT, nullptr, 36), -1);
    // Wrong lengths log the same line as a null buffer: lengths 35 and 37, the motor message of
    // 36, and the null pointer make four.
    EXPECT_EQ(count_logs("msg buf is NULL"), 4);
}

TEST_F(FrameworkTest, LightMonitorStopsWhileTheLampBlinks)
{
    probe_node();
    // Sets both lamp states in one request, then lets the change notices run, so that the calls
    // can be checked as soon as it returns.
    auto light = [&](const char *ir, const char *wl) {
        std::string t = std::string(R"({"method":"set","image":{"light_status":{"ir_status":")") + ir +
                        R"(","wl_status":")" + wl + R"("}}})";
        EXPECT_EQ(set(t), 0);
        settle_notices();
    };
    light("off", "blink");
    EXPECT_EQ(g_calls, (std::vector<std::string>{"0:0:0"}));
    g_calls.clear();
    light("on", "blink");   // still blinking: nothing more
    EXPECT_TRUE(g_calls.empty());
    light("off", "off");    // back: started, and the states equal the remembered ones
    // A lone start shows that the infrared "on" seen during the blinking was not remembered.
    // Otherwise going back to "off" would count as a switch and ask for a full reset.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"0:0:1"}));
    g_calls.clear();
    light("on", "off");     // infrared switched: a reset request
    EXPECT_EQ(g_calls, (std::vector<std::string>{"0:0:0", "0:0:2", "0:0:1"}));
    g_calls.clear();
    light("on", "off");
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(ams_light_status_change_reset(nullptr), -1);
}

TEST_F(FrameworkTest, ImageMonitorResetsOnlyForTheWhiteLightLevel)
{
    probe_node();
    EXPECT_EQ(set(R"({"method":"set","image":{"switch":{"wtl_intensity_level":"5"}}})"), 0);
    settle_notices();
    // All three calls are already there once the notices have settled, so no restart timer is
    // involved in this set-up.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"0:0:0", "0:0:2", "0:0:1"}));
    g_calls.clear();
    EXPECT_EQ(set(R"({"method":"set","image":{"switch":{"flip_type":"center"}}})"), 0);
    settle_notices();
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(FrameworkTest, ConsoleAnswers)
{
    // The command picks the registry and func_name the node in it. A request without a value still
    // gets a reply, only with empty text, which is why the loop waits for g_replied and not for
    // text.
    const struct {
        const char *cmd;
        const char *param;
        const char *text;
    } cases[] = {
        {"vdr", R"({"func_name":"gmm","value":1})",
         "Start failed. Please check the config switch or it is in reset status.\n"},
        {"adr", R"({"func_name":"awf","value":1})", "awf not found in adr\n"},
        {"vqi", R"({"func_name":"dn_switch","value":0})", "dn_switch not found in vqi\n"},
        {"vdr", R"({"func_name":"pd_common","value":1})", "Start failed\n"},   // a name without slots
        {"vdr", R"({"func_name":"gmm","value":0})", "Stop failed\n"},        // console type refused
        {"data_driver", R"({"func_name":"vframe","value":0})", "Stop failed\n"},
        {"vdr", "", "Wrong usage. The format is a json, for example, "
                    "'{\"func_name\":string_value,\"value\":int_value}'\nstring_value is : \"vdr_md\" or "
                    "\"vdr_od\",etc, int_value is a number: 0 for stop, 1 for start, 2 for reset, 3 for get_status\n"},
        {"data_driver", R"({"value":1})", "Wrong usage. The format is a json, for example, "
                    "'{\"func_name\":string_value,\"value\":int_value}'\nstring_value is : \"vframe\" or "
                    "\"dla\",etc, int_value is a number: 0 for stop, 1 for start, 2 for reset, 3 for get_status\n"},
        {"vdr", R"({"func_name":"gmm"})", ""},
    };
    // As orva-cli asks: the printed text comes back in the reply.
    msg_attach_handler(MSG_DMS_CMD_REPLY, on_reply);
    for (auto &c : cases) {
        uint8_t buf[1024];
        int n = dms_cmd_build_request(7, "ams", c.cmd, c.param, buf, sizeof buf);
        ASSERT_GT(n, 0);
        // Must be cleared before the request goes out, or the previous answer would end the wait
        // and its text would be compared with this case.
        g_replied = false;
        ams_cmd_handler(MSG_DMS_CMD, buf, static_cast<uint32_t>(n));
        ASSERT_TRUE(run_until([] { return g_replied; }, 2000)) << c.cmd;
        EXPECT_EQ(g_reply, c.text) << c.cmd << " " << c.param;
    }
    msg_detach_handler(MSG_DMS_CMD_REPLY, on_reply);
    // The two "Stop failed" cases, gmm and vframe, log this line: type 2 marks a console request
    // and 0 is the stop operation.
    EXPECT_EQ(count_logs("illegal input, type: 2, 0"), 2);
}

TEST_F(FrameworkTest, ConsoleResetRestartsTheNodeFiveSecondsLater)
{
    AmsNode *n = probe_node();
    ams_cmd_exec(AMS_OP_RESET, n);
    // Only the stop happens inside the call. The reset and the start follow later from a timer, so
    // the test has to keep running for them, with 7 s as the upper limit.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"0:2:0"}));
    ASSERT_TRUE(run_until([] { return g_calls.size() >= 3; }, 7000));
    EXPECT_EQ(g_calls, (std::vector<std::string>{"0:2:0", "0:2:2", "0:2:1"}));
    EXPECT_EQ(count_logs("Reset success."), 1);
}

TEST_F(FrameworkTest, StopBeforeStart)
{
    EXPECT_EQ(ams_stop(), 0);
    EXPECT_EQ(count_logs("ams has not been started."), 1);
}

// Atomic because the callback runs on the framework's thread while the test polls from its own.
std::atomic<int> g_frames{0};
std::atomic<uint64_t> g_last_pts{0};
int count_frame(uint32_t, void *data, uint32_t, AmsCallbackEntry *)
{
    // Stored before the count is raised, so a test that sees one frame also sees that frame's pts.
    g_last_pts = static_cast<VframeDesc *>(data)->pts;
    g_frames++;
    return 0;
}

TEST_F(FrameworkTest, ThreadRunsTheDeviceAndEnds)
{
    g_frames = 0;
    // Subscribed before the thread starts, so that no published frame can be missed.
    ams_event_register(count_frame, nullptr, 1);
    ASSERT_EQ(ams_start(), 0);
    // ams_start returning 0 does not yet mean that the thread is running; state 2 does, and a
    // frame is handed over only after that.
    ASSERT_TRUE(run_until([] { return ams_thread_state() == 2; }));
    EXPECT_EQ(ams_device_state(0), 2);
    // A frame through the media callback wakes the thread, which publishes it.
    auto p = picture(100);
    AvdcVideoFrame f{};
    f.packs[0].data = p.data();
    f.packs[0].len = static_cast<uint32_t>(p.size());
    f.pack_count = 1;
    f.pts = 4242;
    EXPECT_EQ(vframe_recv_cb(nullptr, &f), 0);
    ASSERT_TRUE(run_until([] { return g_frames.load() == 1; }));
    EXPECT_EQ(g_last_pts.load(), 4242u);
    EXPECT_EQ(ams_stop(), 0);
    EXPECT_EQ(ams_thread_state(), 0);
    EXPECT_EQ(ams_device_state(0), 0);
    // Once stopped, the media callback refuses frames with -1, so a late one does no work on
    // released state.
    EXPECT_EQ(vframe_recv_cb(nullptr, &f), -1);   // released
}

TEST_F(FrameworkTest, ImageLibraryHandleGivesTheLampStates)
{
    // The nodes ask the image library's slots 13 and 15; before any lamp
    // was switched neither reads as on (1) or blinking (2).
    LibImageHandle *h = libimage_create();
    // These checks are ASSERTs because the lines after them dereference the pointers; an EXPECT
    // would carry on and crash.
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->ops, nullptr);
    ASSERT_NE(h->ops->get_ir_status, nullptr);
    ASSERT_NE(h->ops->get_wl_status, nullptr);
    EXPECT_NE(h->ops->get_ir_status(), 1);
    EXPECT_NE(h->ops->get_wl_status(), 1);
    EXPECT_NE(h->ops->get_wl_status(), 2);
    libimage_destroy(h);
}

TEST(ImageMessages, Layouts)
{
    uint8_t b[4];
    DnSwitchParam p{30, 1}, q{};
    ASSERT_EQ(dn_switch_param_pack(&p, b), 0);
    EXPECT_EQ(b[0], 30);
    EXPECT_EQ(b[1], 1);
    // The buffer starts uninitialised, so this zero has to be written by the pack function.
    EXPECT_EQ(b[2], 0);
    EXPECT_EQ(dn_switch_param_parse(b, 4, &q), 0);
    EXPECT_EQ(q.switching, 1);
    EXPECT_EQ(dn_switch_param_parse(b, 3, &q), -1);
    lens_mask_reload_pack(1, b);
    // Starts at a value the message does not carry, so reading 1 afterwards proves that the parser
    // wrote it.
    uint32_t on = 9;
    EXPECT_EQ(lens_mask_reload_parse(b, 4, &on), 0);
    EXPECT_EQ(on, 1u);
    EXPECT_EQ(lens_mask_reload_parse(b, 5, &on), -1);
    // The ids are compared with literal numbers so that renumbering a constant by accident fails
    // here.
    EXPECT_EQ(MSG_COVER_CHANGED, 0x7013);
    EXPECT_EQ(MSG_IMAGE_RELOAD_AMS, 0x800c);
    EXPECT_EQ(MSG_DN_SWITCH_PARAM, 0x812d);
    EXPECT_EQ(COVER_LENS_MASK_RELOAD, 0x7000);
}
