// The checks of `protocol`, `upnpc` and `cet`, the pre-set hooks and the
// errors of the interface actions, through the JSON front end on the
// product's default configuration. No interface is touched: without the
// namespace opt-in every device reads as absent.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "app/models.h"
#include "core/datastore/ds_config.h"
#include "core/datastore/ds_request.h"
#include "core/flash/flash.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "ds_fixture.h"
#include "network/network_models.h"
#include "network/nifc.h"
#include "platform/jso.h"
#include "platform/msg.h"

namespace {

// Drives the network data models with JSON requests and compares the error code of the answer and,
// in some tests, the stored settings. The fixture builds a data store from the source tree's root
// file system, registers the models, loads the default configuration and installs the actions,
// pre-set hooks and change handler. Tests then send "set" or "do" requests through one helper and
// read the store directly where the code alone is not enough. Within a test the requests build on
// each other, because an accepted set changes what the next one is checked against.
class NetModels : public DsTest {
protected:
    void SetUp() override
    {
        // The base class goes first, since the steps below work in root_, which it provides.
        DsTest::SetUp();
        namespace fs = std::filesystem;
        // Without overwrite_existing the copy would throw on a file that is already in the target
        // directory.
        fs::copy(ORVA_TEST_SOURCE_DIR "/rootfs", root_,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        flash_size_cache_reset();
        // Models have to be registered before ds_modeling, and the default configuration is loaded
        // before the modules are initialised.
        orva_models_register();
        models_register_module("protocol", &protocol_data_model);
        ASSERT_EQ(ds_modeling(), 0);
        ds_load_default_config();
        ds_init_module();
        // The states are set by hand in place of a start sequence, so that requests meet modules
        // that count as started.
        list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
            list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link)
                c->state = 2;
            m->started = 1;
        }
        nifc_proto_init();
        nifc_proto_register_actions();
        // The auto_ip tests below depend on these hooks, which change a set before it is stored.
        nifc_register_pre_set_hooks();
        msg_attach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    }
    void TearDown() override
    {
        // Undone before the base class tears down, so the handler does not outlast the store it
        // serves.
        msg_detach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
        flash_size_cache_reset();
        DsTest::TearDown();
    }
    int code(const std::string &text, uint16_t rights = DS_RIGHTS_ROOT)
    {
        std::string answer = ds_run_text(rights, text);
        JsoPtr obj(jso_from_string(answer.c_str()));
        // Starting at 1 keeps an answer without error_code from reading as success. The failure is
        // recorded, but the caller still gets a value and goes on.
        int64_t c = 1;
        if (!obj || jso_obj_get_int(obj.get(), "error_code", &c) != 0)
            ADD_FAILURE() << "no error_code in " << answer;
        return static_cast<int>(c);
    }
};

struct SetCase {
    const char *name;
    // Only the inner part of the request; the test adds the method and the outer braces.
    const char *body;
    int code;
};

// Rows come in pairs around a limit where there is one: MTU 575 and 576, 1500 and 1501, host names
// of 31 and 32 characters. The upnpc rows show that a new port is compared with the other
// service's stored port: 554 for uhttpd collides with rtsp, yet setting both to 9000 in one
// request passes. The vhttpd entry is not part of that comparison.
const SetCase k_sets[] = {
    {"dhcp_mtu_575", R"("protocol":{"dhcp":{"mtu":"575"}})", -50101},
    {"dhcp_mtu_576", R"("protocol":{"dhcp":{"mtu":"576"}})", 0},
    {"dhcp_mtu_1500", R"("protocol":{"dhcp":{"mtu":"1500"}})", 0},
    {"dhcp_mtu_1501", R"("protocol":{"dhcp":{"mtu":"1501"}})", -50101},
    {"hostname_31", R"("protocol":{"dhcp":{"hostname":"abcdefghijabcdefghijabcdefghija"}})", 0},
    {"hostname_32", R"("protocol":{"dhcp":{"hostname":"abcdefghijabcdefghijabcdefghijab"}})", -40201},
    {"wan_pppoe", R"("protocol":{"wan":{"wan_type":"pppoe"}})", -50121},
    {"proto_pppoe", R"("protocol":{"wan":{"proto":"pppoe"}})", -50120},
    {"wan_static", R"("protocol":{"wan":{"wan_type":"static","proto":"static"}})", 0},
    {"static_pri_multicast", R"("protocol":{"static":{"pri_dns":"224.0.0.1"}})", -50102},
    {"static_snd_multicast", R"("protocol":{"static":{"snd_dns":"239.0.0.1"}})", -50103},
    {"static_bad_address", R"("protocol":{"static":{"ipaddr":"192.168.0.255"}})", -40209},
    {"static_gateway_outside", R"("protocol":{"static":{"gateway":"10.88.0.1"}})", 0},
    {"upnpc_uhttpd_on_rtsp", R"("upnpc":{"uhttpd":{"ext_port":"554"}})", -62505},
    {"upnpc_rtsp_on_uhttpd", R"("upnpc":{"rtsp":{"ext_port":"80"}})", -62505},
    {"upnpc_both_new_same", R"("upnpc":{"uhttpd":{"ext_port":"9000"},"rtsp":{"ext_port":"9000"}})", 0},
    {"upnpc_vhttpd_free", R"("upnpc":{"vhttpd":{"ext_port":"554"}})", 0},
    {"cet_factory_off", R"("cet":{"media_encrypt":{"enabled":"off"}})", 0},
};

// NetModels already derives from the gtest Test class, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Sets : public NetModels, public ::testing::WithParamInterface<SetCase> {};

TEST_P(Sets, Code)
{
    EXPECT_EQ(code(std::string(R"({"method":"set",)") + GetParam().body + "}"), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Table, Sets, ::testing::ValuesIn(k_sets),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(NetModels, StaticTypeChecksTheStoredSettings)
{
    // The whole record is read, changed in one field and written back, so the MTU is the only
    // setting that differs from the defaults.
    ProtocolStatic st{};
    ASSERT_GT(ds_read(PROTOCOL_STATIC_PATH, &st, sizeof st), 0);
    st.mtu = 0;   // unusable settings stored without a check
    ds_write(PROTOCOL_STATIC_PATH, &st, sizeof st);
    // The request carries no static settings, so the refusal comes from the stored MTU of 0. The
    // same store accepts a change to dhcp, which does not need them.
    EXPECT_EQ(code(R"({"method":"set","protocol":{"wan":{"wan_type":"static","proto":"static"}}})"), -40209);
    EXPECT_EQ(code(R"({"method":"set","protocol":{"wan":{"wan_type":"dhcp","proto":"dhcp"}}})"), 0);
}

TEST_F(NetModels, MediaEncryptionIsHeldWhileTheLegacyCredentialIsSet)
{
    UserAccount root{};
    ASSERT_GT(ds_read(USER_ROOT_PATH, &root, sizeof root), 0);
    // The hold is set up from two stored values, this password and a factory status of 1.
    std::strcpy(root.passwd, LEGACY_FACTORY_PASSWD);
    ds_write(USER_ROOT_PATH, &root, sizeof root);
    FactoryStatus fs{1};
    ds_write(FACTORY_STATUS_PATH, &fs, sizeof fs);
    EXPECT_EQ(cet_check_cb(nullptr), 0);   // no candidate for the section
    EXPECT_EQ(code(R"({"method":"set","cet":{"media_encrypt":{"enabled":"off"}}})"), -66802);
    // Another section of the same module still goes through, so the hold covers media_encrypt and
    // not the module as a whole.
    EXPECT_EQ(code(R"({"method":"set","cet":{"rtsp":{"port":"8554"}}})"), 0);
    // Only the status changes here. The password stays as written, and the request refused before
    // is now accepted.
    fs.status = 0;
    ds_write(FACTORY_STATUS_PATH, &fs, sizeof fs);
    EXPECT_EQ(code(R"({"method":"set","cet":{"media_encrypt":{"enabled":"off"}}})"), 0);
}

std::string stored_auto_ip()
{
    // Zeroed first, so that a failed read yields "off" and not an undefined value.
    ProtocolStatic st{};
    ds_read(PROTOCOL_STATIC_PATH, &st, sizeof st);
    return st.auto_ip ? "on" : "off";
}

TEST_F(NetModels, PreSetStaticTurnsAutoIpOff)
{
    // The steps below form a chain in which each one starts from the value the last one stored;
    // reordering them changes the expected results.
    ASSERT_EQ(stored_auto_ip(), "off");
    // No operator_info: "on" passes only while the stored value is off.
    EXPECT_EQ(code(R"({"method":"set","protocol":{"static":{"auto_ip":"on"}}})"), 0);
    EXPECT_EQ(stored_auto_ip(), "on");
    // The same request as before, but the stored value is now on, so the hook stores off. The
    // answer is still 0, which is why the stored value has to be read back.
    EXPECT_EQ(code(R"({"method":"set","protocol":{"static":{"auto_ip":"on"}}})"), 0);
    EXPECT_EQ(stored_auto_ip(), "off");
    // operator_info 3 with "on" passes unchanged.
    EXPECT_EQ(code(R"({"method":"set","protocol":{"static":{"auto_ip":"on","operator_info":"3"}}})"), 0);
    EXPECT_EQ(stored_auto_ip(), "on");
    // A set without auto_ip and without operator_info adds "off".
    EXPECT_EQ(code(R"({"method":"set","protocol":{"static":{"mtu":"1400"}}})"), 0);
    EXPECT_EQ(stored_auto_ip(), "off");
    // operator_info 2 always off.
    EXPECT_EQ(code(R"({"method":"set","protocol":{"static":{"auto_ip":"on","operator_info":"2"}}})"), 0);
    EXPECT_EQ(stored_auto_ip(), "off");
}

TEST_F(NetModels, WanTypeChangeDisablesAutoIp)
{
    // operator_info 3 is used to get auto_ip on, as the hook leaves such a request unchanged.
    EXPECT_EQ(code(R"({"method":"set","protocol":{"static":{"auto_ip":"on","operator_info":"3"}}})"), 0);
    ASSERT_EQ(stored_auto_ip(), "on");
    // The same type, or another operator: nothing.
    EXPECT_EQ(code(R"({"method":"set","protocol":{"wan":{"wan_type":"dhcp"}}})"), 0);
    EXPECT_EQ(stored_auto_ip(), "on");
    // This is a real change from dhcp to static, and operator_info 3 alone keeps auto_ip on.
    EXPECT_EQ(code(R"({"method":"set","protocol":{"wan":{"wan_type":"static","proto":"static","operator_info":"3"}}})"),
              0);
    EXPECT_EQ(stored_auto_ip(), "on");
    // The stored type is static by now, so dhcp is a change again, and without operator_info it
    // switches auto_ip off.
    EXPECT_EQ(code(R"({"method":"set","protocol":{"wan":{"wan_type":"dhcp","proto":"dhcp"}}})"), 0);
    EXPECT_EQ(stored_auto_ip(), "off");
}

TEST_F(NetModels, ActionErrors)
{
    // A missing ipaddr gives -40205 in both modules, but a malformed one gives -40303 from network
    // and -40209 from protocol. The last row asks about a well-formed address for which no check
    // was started in this test.
    const struct {
        const char *body;
        int code;
    } k[] = {
        {R"("protocol":{"set_network_interfaces":{}})", -40209},
        {R"("protocol":{"set_network_interfaces":{"proto":"static"}})", -40209},
        {R"("protocol":{"set_network_interfaces":{"proto":"pppoe"}})", -40209},
        {R"("protocol":{"set_network_interfaces":"x"})", -40209},
        {R"("protocol":{"set_network_interfaces":{"proto":"static","ipaddr":"10.77.0.255","netmask":"255.255.255.0"}})",
         -40209},
        {R"("network":{"check_ip_conflict":{}})", -40205},
        {R"("network":{"check_ip_conflict":{"ipaddr":"x"}})", -40303},
        {R"("protocol":{"check_ip_conflict":{}})", -40205},
        {R"("protocol":{"check_ip_conflict":{"ipaddr":"x"}})", -40209},
        {R"("protocol":{"get_ip_conflict_status":{}})", -40205},
        {R"("protocol":{"get_ip_conflict_status":{"ipaddr":"10.77.0.9"}})", -40209},
    };
    for (auto &c : k)
        EXPECT_EQ(code(std::string(R"({"method":"do",)") + c.body + "}"), c.code) << c.body;
}

TEST_F(NetModels, StaticSettingsThroughTheAction)
{
    // One action has to update two sections: the addresses go to the static settings, and the link
    // type goes to both wan_type and proto of the wan section.
    EXPECT_EQ(code(R"({"method":"do","protocol":{"set_network_interfaces":{"proto":"static","ipaddr":"10.77.0.2",
        "netmask":"255.255.255.0","gateway":"10.77.0.1","pri_dns":"10.77.0.1"}}})"),
              0);
    ProtocolStatic st{};
    ProtocolWan wan{};
    ds_read(PROTOCOL_STATIC_PATH, &st, sizeof st);
    ds_read(PROTOCOL_WAN_PATH, &wan, sizeof wan);
    // Addresses are stored as bytes in text order, so index 3 holds the last octet: 2 for
    // 10.77.0.2.
    EXPECT_EQ(st.ipaddr[3], 2);
    EXPECT_EQ(st.pri_dns[3], 1);
    EXPECT_EQ(wan.wan_type, (uint32_t)LINK_TYPE_STATIC);
    EXPECT_EQ(wan.proto, (uint32_t)LINK_TYPE_STATIC);
}

TEST_F(NetModels, ActionsNeedAdminOrRoot)
{
    // The identical request is sent with two rights, so the caller's rights alone decide between
    // -40107 and 0.
    EXPECT_EQ(code(R"({"method":"do","protocol":{"set_network_interfaces":{"proto":"dhcp"}}})", DS_RIGHTS_GUEST),
              -40107);
    EXPECT_EQ(code(R"({"method":"do","protocol":{"set_network_interfaces":{"proto":"dhcp"}}})", DS_RIGHTS_ADMIN), 0);
}

} // namespace
