// The console object "ds" over message 36, as the console tool reaches it.
#include <cstring>
#include <string>

#include "core/datastore/ds_config.h"
#include "model.h"
#include "platform/bytes.h"
#include "platform/dms_cmd.h"
#include "platform/msg.h"

namespace {

// Drives the "ds" console object end to end: a command is packed into a message, the run loop
// delivers it, and a handler parks the reply in one global slot. The fixture's call() clears that
// slot, sends, waits and returns a copy, so one command has to finish before the next starts.
// Tests compare the result code and text, or read the store back through JSON requests and ds_read
// to see what the command changed.
constexpr uint16_t A = DS_RIGHTS_ADMIN;

struct Reply {
    bool got = false;
    int result = 0;
    std::string text;
};
Reply g_reply;

// A reply is two little-endian 32-bit words, request id and result, then text running to the end
// of the message. Replies shorter than 8 bytes or with an id other than the 77 that call() sends
// are ignored.
int on_reply(uint32_t, const void *data, uint32_t len)
{
    auto *p = static_cast<const uint8_t *>(data);
    if (len < 8 || get_le32(p) != 77)
        return 0;
    g_reply.got = true;
    // The cast restores the sign of error codes: 0xFFFFFFFF in the message has to read as -1.
    g_reply.result = static_cast<int32_t>(get_le32(p + 4));
    g_reply.text.assign(reinterpret_cast<const char *>(p + 8), len - 8);
    return 0;
}

class Console : public DsJson {
protected:
    void SetUp() override
    {
        DsJson::SetUp();
        ds_cmd_init();
        msg_attach_handler(MSG_DMS_CMD_REPLY, on_reply);
    }
    void TearDown() override
    {
        msg_detach_handler(MSG_DMS_CMD_REPLY, on_reply);
        DsJson::TearDown();
    }
    // If no reply comes, the expectation fails but the cleared slot is still returned, and its
    // result 0 looks like success to the caller's own checks.
    Reply call(const char *command, const char *param = "")
    {
        // A got left true by the previous call would end the wait at once and hand back the old
        // reply.
        g_reply = Reply{};
        std::vector<uint8_t> buf(MSG_MAX_PAYLOAD);
        int n = dms_cmd_build_request(77, "ds", command, param, buf.data(), buf.size());
        EXPECT_GT(n, 0);
        msg_send(MSG_DMS_CMD, buf.data(), static_cast<uint32_t>(n));
        EXPECT_TRUE(run_until([] { return g_reply.got; }));
        return g_reply;
    }
};

TEST_F(Console, HelpAndBadPathsPrintTheUsage)
{
    Reply r = call("help");
    EXPECT_EQ(r.result, 0);
    for (const char *part : {"Usage:\n", "Options:\n", "Example:\n", "ubus call ds config.print /OSD/font",
                             "config recover         recover module config"})
        EXPECT_NE(r.text.find(part), std::string::npos) << part;
    std::string usage = r.text;
    // No leading slash, three parts, two parts without the slash, and a slash with no name: each
    // gives the error code together with the full help text.
    for (const char *bad : {"OSD", "/a/b/c", "a/b", "/"}) {
        r = call("config.print", bad);
        EXPECT_EQ(r.result, DS_ERR_BAD_REQUEST) << bad;
        EXPECT_EQ(r.text, usage) << bad;
    }
    r = call("config.print");
    EXPECT_EQ(r.result, DS_ERR_BAD_REQUEST);
    // The parameter has to be a JSON array of module names, as in the recover tests below, so a
    // bare word is refused.
    r = call("config.recover", "tcam");
    EXPECT_EQ(r.result, DS_ERR_BAD_REQUEST);
    r = call("module.tree");
    EXPECT_EQ(r.result, DS_ERR_BAD_REQUEST);
}

TEST_F(Console, ConfigPrintIndentsTheStoredSection)
{
    ASSERT_EQ(code(A, R"({"method":"set","tcam":{"multi":{"x":"1"}}})"), 0);
    // Just "x" was set; "y" comes from the section's other segment and prints its zero.
    Reply r = call("config.print", "/tcam/multi");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.text, "\n{\n\t\"tcam\":\n\t{\n\t\t\"multi\":\n\t\t{\n\t\t\t\"x\":\"1\",\n\t\t\t\"y\":\"0\"\n\t\t}\n\t},"
                      "\n\t\"error_code\":0\n}\n");
    // The whole module: sections by name, list tables by table.
    ASSERT_EQ(code(A, R"({"method":"add","tcam":{"table":"plan","name":"plan_1","para":{"start":"4"}}})"), 0);
    r = call("config.print", "/tcam");
    // Dropping line breaks and tabs lets the parts be matched whatever the indentation.
    std::string flat;
    for (char c : r.text)
        if (c != '\n' && c != '\t')
            flat += c;
    for (const char *part : {"\"basic\":{\"level\":\"0\"", "\"plan\":[{\"plan_1\":{\"start\":\"4\"}}]",
                             "\"slot\":[{\"slot_1\":", "\"status\":{\"v\":\"0\"}", "\"error_code\":0"})
        EXPECT_NE(flat.find(part), std::string::npos) << part << " in " << flat;
}

TEST_F(Console, ModuleListNamesTheOwnersOfBlobEntries)
{
    // tcam is listed twice because it has tables in both areas; tidle has a configuration table
    // alone.
    Reply r = call("module.list");
    EXPECT_EQ(r.result, 0);
    // Configuration area first, then the run-time area.
    EXPECT_EQ(r.text, "module[0]:tcam\nmodule[1]:tidle\nmodule[2]:tcam\n");
}

TEST_F(Console, BlobMemberShowsAListTableSlots)
{
    ASSERT_EQ(code(A, R"({"method":"add","tcam":{"table":"plan","name":"plan_2","para":{}}})"), 0);
    Reply r = call("blob.member", "/tcam/plan");
    EXPECT_EQ(r.result, 0);
    // plan_2 is the one section in a table of four, so the fourth slot is listed under a
    // placeholder name.
    EXPECT_NE(r.text.find("[/tcam/plan_2 (1)/plan]"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("(reuse) [/tcam/plan-4/plan]"), std::string::npos) << r.text;
    EXPECT_EQ(call("blob.member", "/tcam/none").result, -1);
    r = call("blob.member");
    EXPECT_NE(r.text.find("System blob area"), std::string::npos);
    EXPECT_NE(r.text.find("[/tcam/multi/a]"), std::string::npos);
    r = call("module.tree", "tcam");
    EXPECT_NE(r.text.find("<table = tcam/plan attribute=listConfig tableSize=4 section=1[head=plan_2, tail=plan_2]>"),
              std::string::npos)
        << r.text;
}

TEST_F(Console, RecoverRestoresTheDefaults)
{
    write_file("/etc/default/tcam/basic.json", R"({"basic":{"level":"3","name":"door%20cam"},"multi":{"x":"1"}})");
    write_file("/etc/default/tcam/plan", R"([{"plan_1":{"start":"1"}}])");
    write_file("/tmp/base-files/etc/oem.config", R"({"tcam":{"multi":{"y":"7"}}})");
    ASSERT_EQ(ds_load_default_config(), 0);
    // Everything changed here has to be undone: level 9 back to 3, port 81 to 0, "x" 2 to 1, and
    // plan_4 gone from the list.
    ASSERT_EQ(code(A, R"({"method":"set","tcam":{"basic":{"level":"9","port":"81"},"multi":{"x":"2"}}})"), 0);
    ASSERT_EQ(code(A, R"({"method":"add","tcam":{"table":"plan","name":"plan_4","para":{}}})"), 0);
    // Drained so that the check below sees the notices of the recover alone.
    notices();
    Reply r = call("config.recover", R"(["tcam"])");
    EXPECT_EQ(r.result, 0);
    TcamBasic b{};
    ds_read("/tcam/basic", &b, sizeof b);
    EXPECT_EQ(b.level, 3);
    EXPECT_EQ(b.port, 0);   // not in the defaults: back to zero
    EXPECT_STREQ(b.name, "door cam");
    EXPECT_EQ(run(A, R"({"method":"get","tcam":{"name":"multi","table":"plan"}})"),
              R"({"tcam":{"multi":{"x":"1","y":"7"},"plan":[{"plan_1":{"start":"1"}}]},"error_code":0})");
    EXPECT_FALSE(notices().empty());
    std::remove(root_path("/tmp/base-files/etc/oem.config").c_str());
    EXPECT_EQ(call("config.recover", R"(["tcam"])").result, DS_ERR_INTERNAL);
}

TEST_F(Console, RecoverOfAModuleAtItsDefaultsWritesNothing)
{
    write_file("/etc/default/tcam/basic.json", R"({"basic":{"level":"3"},"multi":{"x":"1"}})");
    write_file("/tmp/base-files/etc/oem.config", "{}");
    ASSERT_EQ(ds_load_default_config(), 0);
    notices();
    Reply r = call("config.recover", R"(["tcam"])");
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(notices().empty());
    // One element that is not a string refuses the whole array.
    EXPECT_EQ(call("config.recover", R"(["tcam",5])").result, DS_ERR_BAD_REQUEST);
}

TEST_F(Console, LoadSetsAModuleFromAFolder)
{
    // The last part of the folder path names the module; the sections come from inside the file,
    // so its name x.json does not matter.
    write_file("/data/saved/tcam/x.json", R"({"admin_only":{"v":"12"},"basic":{"name":"a%20b"}})");
    write_file("/data/saved/tcam/plan", R"([{"plan_3":{"start":"3"}}])");
    notices();
    Reply r = call("config.load", "/data/saved/tcam");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(run(A, R"({"method":"get","tcam":{"name":["admin_only","plan_3"]}})"),
              R"({"tcam":{"admin_only":{"v":"12"},"plan_3":{"start":"3"}},"error_code":0})");
    EXPECT_FALSE(notices().empty());
    EXPECT_EQ(call("config.load", "/data/none/tcam").result, DS_ERR_BAD_REQUEST);
    EXPECT_EQ(call("config.load", "tcam").result, DS_ERR_BAD_REQUEST);
    // A refused write is the command's failure.
    g_hooks.check_result = -50500;
    // The value moves from 12 to 13 so that admin_only, a watched path, really changes and the
    // check callback gets to refuse it.
    write_file("/data/saved/tcam/x.json", R"({"admin_only":{"v":"13"}})");
    EXPECT_EQ(call("config.load", "/data/saved/tcam").result, -50500);
}

} // namespace
