// Console object "avts" on message 36: stopping and starting one buffer.
#include "avts_fixture.h"

#include <string>

#include "media/avdm/avdm_reader.h"
#include "platform/bytes.h"
#include "platform/dms_cmd.h"
#include "platform/inet.h"
#include "platform/msg.h"

namespace {

// Reply decoded from the message: two little-endian 32-bit words, the token at byte 0 and the
// result at byte 4. The result is signed, so -1 arrives as 0xFFFFFFFF.
struct Reply {
    uint32_t token;
    int32_t result;
};
std::vector<Reply> g_replies;

int on_reply(uint32_t, const void *data, uint32_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    if (len >= 8)
        g_replies.push_back({get_le32(p), static_cast<int32_t>(get_le32(p + 4))});
    return 0;
}

class AvtsConsole : public AvtsTest {
protected:
    void SetUp() override
    {
        AvtsTest::SetUp();
        g_replies.clear();
        ASSERT_EQ(msg_attach_handler(MSG_DMS_CMD_REPLY, on_reply), 0);
    }
    void TearDown() override
    {
        msg_detach_handler(MSG_DMS_CMD_REPLY, on_reply);
        AvtsTest::TearDown();
    }
    // Sends the request under a fresh token and turns the event loop, up to 300 rounds, until
    // on_reply has stored a result with that token. Returns 1 on silence, which differs from the 0
    // and -1 the tests expect.
    int run(const char *command, const char *param)
    {
        uint8_t buf[512];
        uint32_t token = ++token_;
        int n = dms_cmd_build_request(token, "avts", command, param, buf, sizeof buf);
        EXPECT_GT(n, 0);
        EXPECT_EQ(msg_send(MSG_DMS_CMD, buf, static_cast<uint32_t>(n)), 0);
        for (int i = 0; i < 300; i++) {
            // Looked through before the loop turns, so a reply that came during msg_send is found
            // at once. Earlier replies stay in the list, hence the token match.
            for (const Reply &r : g_replies)
                if (r.token == token)
                    return r.result;
            inet_run_once(10);
        }
        ADD_FAILURE() << "no reply to " << command;
        return 1;
    }
    uint32_t token_ = 0;
};

// A buffer with no unit ready yet still counts as running: AVDM_EARG alone is taken to mean that
// it is stopped. The cursor is detached afterwards so that the probe holds no unit.
bool running(int index)
{
    AvdmUnitCursor cur{};
    AvdmUnitDesc d{};
    int r = avdm_attach_next_unit(index, &cur, &d);
    avdm_detach_unit(index, &cur);
    return r != AVDM_EARG;
}

TEST_F(AvtsConsole, StopAndStartTheMinorBuffer)
{
    ASSERT_TRUE(running(AVDM_TYPE_MINOR));
    EXPECT_EQ(run("stop_stream", R"({"stream_type":"1"})"), 0);
    EXPECT_FALSE(running(AVDM_TYPE_MINOR));
    EXPECT_TRUE(running(AVDM_TYPE_MAIN));
    EXPECT_EQ(run("start_stream", R"({"stream_type":"1"})"), 0);
    EXPECT_TRUE(running(AVDM_TYPE_MINOR));
    // A second start finds the slot taken and leaves nothing behind.
    EXPECT_EQ(run("start_stream", R"({"stream_type":"1"})"), -1);
}

TEST_F(AvtsConsole, BadStreamTypesAreRefused)
{
    const char *bad[] = {R"({"stream_type":"13"})", R"({"stream_type":"2"})", R"({"stream_type":"-1"})", R"({})"};
    for (const char *p : bad) {
        EXPECT_EQ(run("start_stream", p), -1) << p;
        EXPECT_EQ(run("stop_stream", p), -1) << p;
    }
    EXPECT_TRUE(running(AVDM_TYPE_MAIN));
    EXPECT_TRUE(running(AVDM_TYPE_MINOR));
}

} // namespace
