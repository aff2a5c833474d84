// Console object "avdm" on message 36, through the bus as a tool sends it.
#include <string>
#include <vector>

#include "media/avdm/avdm_internal.h"
#include "platform/bytes.h"
#include "platform/dms_cmd.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "tests/unit/avdm/avdm_fixture.h"

namespace {

// One decoded reply; the token is how run() tells it from replies to other commands.
struct Reply {
    uint32_t token;
    int32_t result;
    std::string text;
};
std::vector<Reply> g_replies;

// The payload is two little-endian words, token and result, then text taken by length, so it needs
// no terminator. Exactly 8 bytes give an empty text, and anything shorter is dropped.
int on_reply(uint32_t, const void *data, uint32_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    if (len >= 8)
        g_replies.push_back({get_le32(p), static_cast<int32_t>(get_le32(p + 4)),
                             std::string(reinterpret_cast<const char *>(p + 8), len - 8)});
    return 0;
}

class Console : public AvdmTest {
protected:
    void SetUp() override
    {
        AvdmTest::SetUp();
        // g_replies outlives a test while token_ starts again at 0 with each fixture object, so an
        // old reply to token 1 would be taken for the new one.
        g_replies.clear();
        ASSERT_EQ(msg_attach_handler(MSG_DMS_CMD_REPLY, on_reply), 0);
        ASSERT_EQ(avdm_debug_start(), 0);
    }
    void TearDown() override
    {
        avdm_debug_stop();
        msg_detach_handler(MSG_DMS_CMD_REPLY, on_reply);
        // A test may end with aging switched off; put it back to 1 so later tests in the process
        // do not inherit that.
        avdm_aging_switch().store(1);
        AvdmTest::TearDown();
    }
    // Sends one command and pumps the loop until on_reply() has stored a reply with the same
    // token. After 300 rounds the test is marked failed and an empty Reply comes back, whose
    // result 0 then means nothing.
    Reply run(const char *command, const char *param)
    {
        uint8_t buf[512];
        uint32_t token = ++token_;
        int n = dms_cmd_build_request(token, "avdm", command, param, buf, sizeof buf);
        EXPECT_GT(n, 0);
        EXPECT_EQ(msg_send(MSG_DMS_CMD, buf, static_cast<uint32_t>(n)), 0);
        for (int i = 0; i < 300; i++) {
            for (const Reply &r : g_replies)
                if (r.token == token)
                    return r;
            inet_run_once(10);
        }
        ADD_FAILURE() << "no reply to " << command;
        return {};
    }
    uint32_t token_ = 0;
};

TEST_F(Console, ShowStreamListsTheBlocks)
{
    open_video(AVDM_TYPE_MINOR);
    uint64_t pts = 3000000;
    for (int g = 0; g < 3; g++)
        ASSERT_EQ(push_gop(AVDM_TYPE_MINOR, 3, 2000, &pts), 0);
    Reply r = run("show_stream", R"({"stream_type":"1"})");
    EXPECT_EQ(r.result, 0);
    EXPECT_NE(r.text.find("\n******* avdm(1) stream info ********\n state: 2\n buf_size: 1152 KB\n"
                          " gop_maxsize: 192 KB\n ---- stream list ----\n"),
              std::string::npos)
        << r.text;
    // The third GOP starts after 2 * 4 frames of 40000, at 3000000 + 320000 = 3320000. Its 4 *
    // 2000 payload bytes are just under 8 KB, hence 7.
    EXPECT_NE(r.text.find("(2) units(4) used(0)"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("ref_cnt(0-0-0-0) is_lock(0) pts(3320000-[3]) size(7KB)\n"), std::string::npos)
        << r.text;
    // Three GOPs went in but the last is still being filled, so the total is 2.
    EXPECT_NE(r.text.find(" *** avdm(1) total gop nums(2) ***\n"), std::string::npos) << r.text;

    r = run("show_stream_seq", R"({"stream_type":1})");
    EXPECT_EQ(r.text, "#####     block print     #####\ntype 1, seq: 1->0\n");
    r = run("show_stream_seq", R"({"stream_type":"9"})");
    EXPECT_EQ(r.text, "");
    r = run("show_stream", "");
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.text, "params error!\n");
}

TEST_F(Console, LockStreamPinsEveryBlock)
{
    open_video(AVDM_TYPE_MINOR);
    uint64_t pts = 0;
    ASSERT_EQ(push_gop(AVDM_TYPE_MINOR, 3, 2000, &pts), 0);
    ASSERT_EQ(push_gop(AVDM_TYPE_MINOR, 3, 2000, &pts), 0);
    EXPECT_EQ(run("lock_stream", R"({"stream_type":"1"})").result, 0);
    Reply r = run("show_stream", R"({"stream_type":"1"})");
    EXPECT_NE(r.text.find("(1) units(4) used(0) "), std::string::npos) << r.text;
    size_t n = 0;
    // Moving on by one after a match keeps find() from returning the same place again.
    for (size_t at = 0; (at = r.text.find("ref_cnt(1-1-0-0) is_lock(1)", at)) != std::string::npos; at++)
        n++;
    EXPECT_EQ(n, 2u);
}

TEST_F(Console, SetAgingEnabledSwitchesAging)
{
    EXPECT_EQ(run("set_aging_enabled", R"({"aging_enabled":"0"})").result, 0);
    EXPECT_EQ(avdm_aging_switch().load(), 0);
    EXPECT_EQ(run("set_aging_enabled", R"({"aging_enabled":1})").result, 0);
    EXPECT_EQ(avdm_aging_switch().load(), 1);
    Reply r = run("set_aging_enabled", R"({"other":1})");
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.text, "params error!\n");
}

} // namespace
