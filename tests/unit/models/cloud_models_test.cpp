// The cloud link's models: layouts, the export flag of cloud_config, the
// push-schedule check, the msg_push_event list over the notify lists and
// its rights, and the component list file.
#include "models_fixture.h"

#include <cstring>

#include "cloud/cloud_models.h"
#include "core/models/app_component.h"
#include "platform/bytes.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/notify_list.h"

namespace {

// Checks the cloud models at two levels, the JSON requests and the raw bytes or declarations
// beneath them. Push events act on notify lists whose paths sit in a global registry, so a test
// registers the paths it needs and TearDown empties the registry for the next one. watch attaches
// a handler that counts change notices for one path; settle has to run before the count is read.
// The component tests replace the list file and load it again.
class CloudModelsTest : public ModelsTest {
protected:
    void TearDown() override
    {
        // Takes the first entry until none is left. This ends because unregistering a path removes
        // its node from the list.
        while (!list_empty(&notify_list_path_root))
            unregister_notify_list_path(list_first_entry(&notify_list_path_root, notify_list_path_node, links)->path);
        // Also reached by tests that never called watch.
        msg_detach_handler(MSG_DS_CHANGE_NOTICE, count_notice);
        ModelsTest::TearDown();
    }
    // Handlers are plain function pointers without an object, so this is static and keeps its path
    // and count in static members.
    static int count_notice(uint32_t, const void *data, uint32_t len)
    {
        const auto *n = static_cast<const ds_change_notice *>(data);
        // The length is tested before the notice is looked into. A notice adds one to the count,
        // however many sections it lists.
        if (len >= 4 && ds_path_in_changed_list(n->ids, n->count, s_watched))
            s_notices++;
        return 0;
    }
    void watch(const char *path)
    {
        // Path and counter are set before the handler is attached, so the first notice already
        // meets the right state. The pointer is kept as it is, so the text must outlive the watch.
        s_watched = path;
        s_notices = 0;
        msg_attach_handler(MSG_DS_CHANGE_NOTICE, count_notice);
    }
    static inline const char *s_watched = "";
    static inline int s_notices = 0;
};

// One stored value: the request that sets it, the size of its section, and the bytes expected at
// the offset. Offset plus value must stay within size.
struct Layout {
    const char *request;
    const char *path;
    uint32_t size;
    uint32_t offset;
    std::vector<uint8_t> value;
};

TEST_F(CloudModelsTest, SectionsLandAtTheirOffsets)
{
    // Numbers are expected low byte first: port 8884 is 0x22b4 and is stored as b4 22, and -2 as
    // four bytes is fe ff ff ff. Values near the end of a record also fix its size, such as the
    // port at 262 that fills the last two of 264 bytes.
    const Layout cases[] = {
        {R"("cloud_config":{"extra_bind":{"need_bind":"2"}})", CLOUD_EXTRA_BIND_PATH, 104, 100, {2, 0, 0, 0}},
        {R"("cloud_config":{"bind":{"reset_flag":"1"}})", CLOUD_BIND_PATH, 396, 388, {1, 0, 0, 0}},
        {R"("cloud_config":{"upgrade_info":{"location":"3"}})", CLOUD_UPGRADE_INFO_PATH, 2204, 596, {3, 0, 0, 0}},
        {R"("cloud_config":{"upgrade_info":{"last_version":"9"}})", CLOUD_UPGRADE_INFO_PATH, 2204, 2138, {'9', 0}},
        {R"("cloud_config":{"new_firmware":{"notify_time":"5"}})", "/cloud_config/new_firmware", 1064, 1060,
         {5, 0, 0, 0}},
        {R"("cloud_config":{"register":{"account_type":"4"}})", "/cloud_config/register", 112, 108, {4, 0, 0, 0}},
        {R"("cloud_config":{"check_reg_verify_code":{"verify_code":"123456"}})",
         "/cloud_config/check_reg_verify_code", 72, 65, {'1', '2', '3', '4', '5', '6', 0}},
        {R"("cloud_config":{"bind_tip":{"showFlag":"1"}})", "/cloud_config/bind_tip", 1, 0, {1}},
        {R"("cloud_iot":{"uat2":{"cloud_gateway_port":"8884"}})", "/cloud_iot/uat2", 264, 130, {0xb4, 0x22}},
        {R"("cloud_iot":{"prd":{"cloud_security_port":"444"}})", "/cloud_iot/prd", 264, 262, {0xbc, 0x01}},
        {R"("cloud_status":{"client_info":{"fw_verify_status":"7"}})", CLOUD_CLIENT_INFO_PATH, 28, 24, {7, 0, 0, 0}},
        {R"("cloud_status":{"notify_event":{"err_code":"-2"}})", "/cloud_status/notify_event", 12, 8,
         {0xfe, 0xff, 0xff, 0xff}},
    };
    for (const Layout &c : cases) {
        ASSERT_EQ(code(DS_RIGHTS_ROOT, std::string(R"({"method":"set",)") + c.request + "}"), 0) << c.request;
        std::vector<uint8_t> v = raw(c.path, c.size);
        // Must stop the test on failure, since the iterators below would otherwise run past the
        // end of a shorter vector.
        ASSERT_EQ(v.size(), c.size) << c.path;
        EXPECT_EQ(std::vector<uint8_t>(v.begin() + c.offset, v.begin() + c.offset + c.value.size()), c.value)
            << c.request;
    }
}

TEST_F(CloudModelsTest, OnlyCloudConfigOptionsStayOutOfExport)
{
    for (const char *module : {"cloud_config", "cloud_iot", "cloud_status", "msg_push", "msg_push_plan"}) {
        ds_module_node *m = ds_lookup_module(module);
        ASSERT_NE(m, nullptr) << module;
        int options = 0;
        // Options sit four levels down, in segments of sections of tables, so the walk visits
        // every option the module declares.
        list_for_each_entry(t, &m->tables, ds_table_node, link)
            list_for_each_entry(s, &t->sections, ds_section_node, link)
                list_for_each_entry(g, &s->segments, ds_segment_node, link)
                    list_for_each_entry(o, &g->options, ds_option_node, link) {
                        options++;
                        // The masked flag is compared with 1 itself, so this also relies on
                        // DS_OPT_NO_EXPORT being the lowest bit.
                        EXPECT_EQ(o->flags & DS_OPT_NO_EXPORT, std::strcmp(module, "cloud_config") == 0 ? 1 : 0)
                            << module << " " << s->name << "." << o->name;
                    }
        // Without this a module that declares no options would pass, as the loops would compare
        // nothing.
        EXPECT_GT(options, 0) << module;
    }
}

TEST_F(CloudModelsTest, PushPlanCheckTable)
{
    // The order matters: 2359-0000,1 is the last accepted plan and is what the end of the test
    // expects to find stored. It also shows that a start later than the end is allowed. Hours stop
    // at 23, minutes at 59 and the last number at 127.
    const struct {
        const char *plan;
        int code;
    } cases[] = {
        {"0800-1800,127", 0}, {"0000-0000,0", 0},        {"2359-0000,1", 0},           {"0800-1800,127x", -60305},
        {"2400-1800,1", -60305}, {"0860-1800,1", -60305}, {"0800-1800,128", -60305}, {"0800-1800", -60305},
        {"-100-1800,1", -60305}, {"", -60305},
    };
    for (const auto &c : cases) {
        std::string req = std::string(R"({"method":"set","msg_push_plan":{"chn1_msg_push_plan":{"push_plan_1":")") +
                          c.plan + R"("}}})";
        EXPECT_EQ(code(DS_RIGHTS_ROOT, req), c.code) << c.plan;
    }
    // A refused plan leaves the stored one as it was.
    MsgPushPlan p{};
    ASSERT_EQ(ds_read(MSG_PUSH_PLAN_PATH, &p, sizeof p), (int)sizeof p);
    EXPECT_STREQ(p.push_plan_1, "2359-0000,1");
}

TEST_F(CloudModelsTest, PushEventListWithNothingRegisteredIsEmpty)
{
    // An empty registry answers an empty array and not an error.
    EXPECT_EQ(run(DS_RIGHTS_ADMIN, R"({"method":"get","msg_push":{"table":["msg_push_event"]}})"),
              R"({"msg_push":{"msg_push_event":[]},"error_code":0})");
}

TEST_F(CloudModelsTest, PushEventSetsTheThirdWordWithOneNotice)
{
    ASSERT_EQ(register_notify_list_path("/people_detection/notify_list"), 0);
    ASSERT_EQ(register_notify_list_path("/sound_detection/notify_list"), 0);
    uint8_t head[12] = {};
    std::memcpy(head, raw("/people_detection/notify_list", 12).data(), 12);
    // Clears the third word and keeps the two before it, so the switch is known to be off when the
    // request arrives.
    put_le32(head + 8, 0);
    // Writes 12 bytes of a longer section; the return value is the number of bytes written.
    ASSERT_EQ(ds_write("/people_detection/notify_list", head, 12), 12);
    std::vector<uint8_t> before = raw("/people_detection/notify_list", 32);
    // Starts after the preparing write, so the count covers the requests alone.
    watch("/people_detection/notify_list");

    // "ON" is taken like "on", and the name nobody, which has no registered list, is passed over
    // without an error.
    const std::string on = R"({"method":"do","msg_push":{"msg_push_event":[{"name":"people_detection","enabled":"on"},)"
                           R"({"name":"sound_detection","enabled":"ON"},{"name":"nobody","enabled":"on"}]}})";
    EXPECT_EQ(code(DS_RIGHTS_ADMIN, on), 0);
    settle();
    std::vector<uint8_t> after = raw("/people_detection/notify_list", 32);
    EXPECT_EQ(get_le32(after.data() + 8), 1u);
    // Only the third word changed.
    for (size_t i = 0; i < after.size(); i++) {
        if (i < 8 || i >= 12) {
            EXPECT_EQ(after[i], before[i]) << i;
        }
    }
    EXPECT_EQ(s_notices, 1);
    // The same again: nothing written, no notice.
    EXPECT_EQ(code(DS_RIGHTS_ADMIN, on), 0);
    settle();
    // Still 1 after the repeated request: had it written the same value again, the count would be
    // 2.
    EXPECT_EQ(s_notices, 1);

    std::string got = run(DS_RIGHTS_ADMIN, R"({"method":"get","msg_push":{"table":["msg_push_event"]}})");
    EXPECT_NE(got.find(R"({"name":"people_detection","enabled":"on"})"), std::string::npos) << got;
    EXPECT_NE(got.find(R"("name":"sound_detection")"), std::string::npos) << got;
}

TEST_F(CloudModelsTest, PushEventRights)
{
    // With a list registered, the refusals below come from the rights and not from an unknown
    // name.
    ASSERT_EQ(register_notify_list_path("/people_detection/notify_list"), 0);
    EXPECT_EQ(code(DS_RIGHTS_GUEST,
                   R"({"method":"do","msg_push":{"msg_push_event":[{"name":"people_detection","enabled":"off"}]}})"),
              -40107);
    EXPECT_EQ(code(DS_RIGHTS_GUEST, R"({"method":"get","msg_push":{"table":["msg_push_event"]}})"), -40107);
    // Admin has the rights, so what is refused here is the shape: an object where an array is
    // expected.
    EXPECT_EQ(code(DS_RIGHTS_ADMIN, R"({"method":"do","msg_push":{"msg_push_event":{"name":"x"}}})"), -40209);
}

TEST_F(CloudModelsTest, ComponentListFromTheShippedFile)
{
    JsoPtr arr(jso_new_array());
    // The caller chooses the field names of the entries; the request in the next test answers the
    // same kind of list with name and version.
    ASSERT_EQ(app_component_list_load(arr.get(), "id", "ver_code"), 0);
    std::string text = jso_to_string_origin(arr.get());
    EXPECT_NE(text.find(R"({"id":"msgPush","ver_code":1})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"id":"infLamp","ver_code":1})"), std::string::npos) << text;
    write_file(APP_COMPONENT_FILE, "{not json");
    JsoPtr arr2(jso_new_array());
    // The file was overwritten after a successful load, so the error shows that it is read anew on
    // each call.
    EXPECT_EQ(app_component_list_load(arr2.get(), "id", "ver_code"), -40101);
}

TEST_F(CloudModelsTest, ComponentListAnswerInFileOrder)
{
    // Versions come as text and as a number and are answered as numbers. The names are out of
    // alphabetical order, so a sorted answer would fail.
    write_file(APP_COMPONENT_FILE, R"({"app_component_list":{"ring":"2","sdCard":3,"firmware":"1"}})");
    const char *get = R"({"method":"get","app_component":{"name":"app_component_list"}})";
    std::string got = run(DS_RIGHTS_GUEST, get);
    EXPECT_NE(got.find(R"("app_component_list":[{"name":"ring","version":2},{"name":"sdCard","version":3},)"
                       R"({"name":"firmware","version":1}])"),
              std::string::npos)
        << got;
    EXPECT_EQ(code(DS_RIGHTS_GUEST, get), 0);
    // An empty list is an error of the answer, as is a file that is not JSON.
    for (const char *text : {R"({"app_component_list":{}})", "{not json", R"({"other":{}})"}) {
        write_file(APP_COMPONENT_FILE, text);
        EXPECT_EQ(code(DS_RIGHTS_ROOT, get), -40101) << text;
    }
}

} // namespace
