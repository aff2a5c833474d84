// Console commands: matching the object, running the command with its output
// captured, the parameter as JSON, and the replies to the tool.
#include "tests/unit/platform_bus/bus_fixture.h"

#include "platform/bytes.h"
#include "platform/dms_cmd.h"
#include "platform/msg.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// One reply as on_reply unpacks it: bytes 0 to 3 are the token, bytes 4 to 7 the result, and the
// rest is text whose length comes from the message length, not from a terminator.
struct Reply {
    uint32_t token;
    int32_t result;
    std::string text;
};
// The command handlers and on_reply get no user pointer, so what they see is passed to the tests
// through these globals. SetUp resets only g_replies and g_runs; the two parameter strings keep
// their values until cmd_kind overwrites them.
std::vector<Reply> g_replies;
int g_runs;
std::string g_param_type;
std::string g_param_json;

int on_reply(uint32_t, const void *data, uint32_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    // The length is unsigned, so without this check len - 8 would wrap to a huge size for a short
    // message.
    if (len < 8)
        return 0;
    // The result is read as an unsigned word and cast back, so 0xfffffffb becomes -5.
    g_replies.push_back(Reply{get_le32(p), static_cast<int32_t>(get_le32(p + 4)),
                              std::string(reinterpret_cast<const char *>(p + 8), len - 8)});
    return 0;
}

int cmd_echo(json_object *param)
{
    g_runs++;
    // The plain flag leaves out optional whitespace, so the reply text can be compared exactly. A
    // null parameter is what a command gets for an empty parameter text.
    printf("echo:%s\n", param ? json_object_to_json_string_ext(param, JSON_C_TO_STRING_PLAIN) : "none");
    return 0;
}

int cmd_ret(json_object *param)
{
    g_runs++;
    printf("returning\n");
    return param ? json_object_get_int(param) : 0;
}

int cmd_kind(json_object *param)
{
    g_runs++;
    g_param_type = param ? json_type_to_name(json_object_get_type(param)) : "NULL";
    g_param_json = param ? json_object_to_json_string_ext(param, JSON_C_TO_STRING_PLAIN) : "";
    return 0;
}

int cmd_flood(json_object *)
{
    g_runs++;
    // 70 chunks of 1000 bytes make 70000 bytes of output, which has to exceed MSG_MAX_PAYLOAD - 8
    // for OutputIsCutToOneMessage to prove anything.
    std::string chunk(1000, 'f');
    for (int i = 0; i < 70; i++)
        fputs(chunk.c_str(), stdout);
    return 0;
}

const dms_cmd_entry kFirst[] = {
    {.command = "echo", .handler = cmd_echo},
    {.command = "ret", .handler = cmd_ret},
};
const dms_cmd_entry kSecond[] = {
    {.command = "kind", .handler = cmd_kind},
    {.command = "flood", .handler = cmd_flood},
};
const dms_cmd_table kTables[] = {
    {.name = "first", .entries = kFirst, .count = 2},
    {.name = "second", .entries = kSecond, .count = 2},
};
// The commands are split over two tables, so finding "kind" or "flood" requires the search to go
// on past the first one.
const dms_cmd_object kDemo = {.name = "demo", .tables = kTables, .count = 2};

// Builds a request in a buffer of the largest payload size and shrinks it to the length the
// builder returned. If the build fails, the expectation is recorded and an empty vector comes
// back, because casting a negative length to size_t would ask for an enormous buffer.
std::vector<uint8_t> request(uint32_t token, const char *object, const char *command, const char *param)
{
    std::vector<uint8_t> buf(MSG_MAX_PAYLOAD);
    int n = dms_cmd_build_request(token, object, command, param, buf.data(), buf.size());
    EXPECT_GT(n, 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

class DmsCmd : public BusTest {
protected:
    // The reply handler is attached only after the base fixture is set up, and TearDown detaches
    // it before the base is torn down. Clearing the globals first keeps replies of an earlier test
    // from satisfying wait_reply.
    void SetUp() override
    {
        g_replies.clear();
        g_runs = 0;
        BusTest::SetUp();
        msg_attach_handler(MSG_DMS_CMD_REPLY, on_reply);
    }
    void TearDown() override
    {
        msg_detach_handler(MSG_DMS_CMD_REPLY, on_reply);
        BusTest::TearDown();
    }
    int parse(const std::vector<uint8_t> &req)
    {
        return dms_cmd_msg_parse(MSG_DMS_CMD, req.data(), static_cast<uint32_t>(req.size()), &kDemo);
    }
    bool wait_reply() { return run_loop_until([] { return !g_replies.empty(); }); }
};

TEST_F(DmsCmd, OtherObjectIsNotOursAndGetsNoReply)
{
    // The value 1 means the message was not for this object. It is checked once with a foreign
    // object name and once with the right object under a different message id.
    EXPECT_EQ(parse(request(1, "ds", "echo", "")), 1);
    std::vector<uint8_t> ours = request(1, "demo", "echo", "");
    EXPECT_EQ(dms_cmd_msg_parse(37, ours.data(), static_cast<uint32_t>(ours.size()), &kDemo), 1);
    // Replies are picked up by running the loop, so without this wait the empty list would prove
    // nothing.
    run_loop_for(100);
    EXPECT_TRUE(g_replies.empty());
    EXPECT_EQ(g_runs, 0);
}

TEST_F(DmsCmd, PrintedOutputComesBackInTheReply)
{
    // The token has its top bit set, so a signed conversion or a swapped byte order on the way
    // back would show.
    EXPECT_EQ(parse(request(0xabcdef01, "demo", "echo", "{\"a\":[1,2]}")), 0);
    ASSERT_TRUE(wait_reply());
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_EQ(g_replies[0].token, 0xabcdef01u);
    EXPECT_EQ(g_replies[0].result, 0);
    EXPECT_EQ(g_replies[0].text, "echo:{\"a\":[1,2]}\n");
    // Standard output is ours again afterwards.
    testing::internal::CaptureStdout();
    printf("after\n");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "after\n");
}

TEST_F(DmsCmd, HandlerResultIsReplied)
{
    // The text "-5" is parsed to a JSON integer, cmd_ret returns it, and the same value must come
    // out of the parse call and in the reply's result field.
    EXPECT_EQ(parse(request(7, "demo", "ret", "-5")), -5);
    ASSERT_TRUE(wait_reply());
    EXPECT_EQ(g_replies[0].result, -5);
    EXPECT_EQ(g_replies[0].text, "returning\n");
}

TEST_F(DmsCmd, UnknownCommandListsTheObjectsCommands)
{
    EXPECT_EQ(parse(request(9, "demo", "nosuch", "")), -1);
    ASSERT_TRUE(wait_reply());
    EXPECT_EQ(g_replies[0].token, 9u);
    EXPECT_EQ(g_replies[0].result, -1);
    // The reply has to name the rejected command as well as the commands of both tables, not just
    // those of the first.
    for (const char *c : {"nosuch", "echo", "ret", "kind", "flood"})
        EXPECT_NE(g_replies[0].text.find(c), std::string::npos) << c << " in " << g_replies[0].text;
    EXPECT_EQ(g_runs, 0);
}

// The text is the raw parameter as sent, type is the json-c type name cmd_kind should see, and
// json is the plain serialisation of the parsed value.
struct ParamCase {
    const char *name;
    const char *text;
    const char *type;
    const char *json;
};

class DmsParam : public DmsCmd, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(DmsParam, ParameterReachesTheCommandAsJson)
{
    const ParamCase &c = GetParam();
    g_param_type.clear();
    // The globals are checked without running the loop, so the command must have finished by the
    // time the parse call returns.
    EXPECT_EQ(parse(request(3, "demo", "kind", c.text)), 0);
    EXPECT_EQ(g_param_type, c.type);
    EXPECT_EQ(g_param_json, c.json);
}

// A text counts as JSON only if all of it is one value, with surrounding blanks allowed. "12abc"
// starts with a valid 12 but the rest turns the whole text into a string. json-c escapes slashes
// when printing, hence "\/OSD\/font" for the path.
INSTANTIATE_TEST_SUITE_P(
    Cases, DmsParam,
    ::testing::Values(ParamCase{"empty_is_null", "", "NULL", ""},
                      ParamCase{"object", "{\"x\": 1}", "object", "{\"x\":1}"},
                      ParamCase{"number", "42", "int", "42"},
                      ParamCase{"quoted_string", "\"s\"", "string", "\"s\""},
                      ParamCase{"array_with_space", " [1, 2] ", "array", "[1,2]"},
                      ParamCase{"path_is_string", "/OSD/font", "string", "\"\\/OSD\\/font\""},
                      ParamCase{"words_are_string", "hello world", "string", "\"hello world\""},
                      ParamCase{"trailing_garbage_is_string", "12abc", "string", "\"12abc\""},
                      ParamCase{"two_values_are_string", "{} {}", "string", "\"{} {}\""},
                      ParamCase{"broken_json_is_string", "{\"a\":", "string", "\"{\\\"a\\\":\""}),
    [](const auto &case_info) { return std::string(case_info.param.name); });

TEST_F(DmsCmd, OutputIsCutToOneMessage)
{
    EXPECT_EQ(parse(request(4, "demo", "flood", "")), 0);
    ASSERT_TRUE(wait_reply());
    // The token and the result take 8 bytes of the payload; the text fills what remains.
    EXPECT_EQ(g_replies[0].text.size(), static_cast<size_t>(MSG_MAX_PAYLOAD - 8));
}

TEST_F(DmsCmd, MalformedRequestsAreRefusedWithoutRunning)
{
    std::vector<uint8_t> good = request(5, "demo", "echo", "1");
    std::vector<uint8_t> bad_magic = good;
    bad_magic[0] ^= 0xff;
    EXPECT_EQ(parse(bad_magic), -1);
    EXPECT_EQ(dms_cmd_msg_parse(MSG_DMS_CMD, good.data(), 20, &kDemo), -1);   // short
    std::vector<uint8_t> no_nul = good;
    // The object field starts at offset 8. Filling its whole length leaves no terminator inside
    // it.
    memset(no_nul.data() + 8, 'd', DMS_CMD_OBJECT_LEN);   // object field not terminated
    EXPECT_EQ(parse(no_nul), -1);
    // Ours, but the command field is cut off: refused with a reply.
    EXPECT_EQ(dms_cmd_msg_parse(MSG_DMS_CMD, good.data(), 8 + DMS_CMD_OBJECT_LEN + 10, &kDemo), -1);
    // Parameter without its terminator at the end of the message: still read.
    EXPECT_EQ(dms_cmd_msg_parse(MSG_DMS_CMD, good.data(), static_cast<uint32_t>(good.size() - 1), &kDemo), 0);
    EXPECT_EQ(g_runs, 1);
    // Only the last two of the five calls are answered: had one of the first three refusals sent a
    // reply, the echo output would not be at index 1.
    ASSERT_TRUE(run_loop_until([] { return g_replies.size() >= 2; }));
    EXPECT_EQ(g_replies[0].result, -1);
    EXPECT_EQ(g_replies[1].text, "echo:1\n");
}

TEST(DmsCmdBuild, RefusesFieldsThatDoNotFit)
{
    uint8_t buf[256];
    EXPECT_EQ(dms_cmd_build_request(1, std::string(32, 'o').c_str(), "c", "", buf, sizeof buf), -1);
    EXPECT_EQ(dms_cmd_build_request(1, "o", std::string(64, 'c').c_str(), "", buf, sizeof buf), -1);
    EXPECT_EQ(dms_cmd_build_request(1, "o", "c", std::string(200, 'p').c_str(), buf, sizeof buf), -1);
    // A null parameter is sent as an empty one, so the length is the header plus a single
    // terminator byte.
    EXPECT_EQ(dms_cmd_build_request(1, "o", "c", nullptr, buf, sizeof buf), DMS_CMD_HEADER_LEN + 1);
}

} // namespace
