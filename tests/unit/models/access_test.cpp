// Access flags and hook rights: who may read and write which section.
#include "models_fixture.h"

#include <ostream>

namespace {

// Sends JSON requests to the models under guest, admin and root rights and compares the error code
// of the answer, 0 for allowed and -40107 for refused. The rows hold the data, one parameterised
// test runs them, and the row's name becomes the test's suffix. A new rights case therefore needs
// a row rather than new code. The last test looks at the text of a refused answer instead of its
// code.
struct AccessCase {
    // The generator at the end turns this into a test name, so it must be unique and hold nothing
    // but letters, digits and underscores.
    const char *name;
    uint16_t rights;
    const char *request;
    int code;
};

// Neighbouring rows show where a limit lies: third_account is refused to guest and admin and opens
// for root, while module_spec is refused to guest and opens for admin.
const AccessCase k_cases[] = {
    // Root-only segments.
    {"guest_reads_third_account", DS_RIGHTS_GUEST, R"({"method":"get","user_management":{"name":"third_account"}})", -40107},
    {"admin_reads_third_account", DS_RIGHTS_ADMIN, R"({"method":"get","user_management":{"name":"third_account"}})", -40107},
    {"root_reads_third_account", DS_RIGHTS_ROOT, R"({"method":"get","user_management":{"name":"third_account"}})", 0},
    {"guest_reads_rsa_key", DS_RIGHTS_GUEST, R"({"method":"get","encrypt_params":{"name":"rsa_key"}})", -40107},
    {"admin_reads_rsa_key", DS_RIGHTS_ADMIN, R"({"method":"get","encrypt_params":{"name":"rsa_key"}})", -40107},
    {"guest_reads_zt_info", DS_RIGHTS_GUEST, R"({"method":"get","zt_manage":{"name":"info"}})", -40107},
    {"admin_reads_ntp", DS_RIGHTS_ADMIN, R"({"method":"get","system":{"name":"ntp"}})", -40107},
    {"guest_sets_microphone", DS_RIGHTS_GUEST, R"({"method":"set","audio_config":{"microphone":{"volume":"10"}}})", -40107},
    {"admin_sets_share", DS_RIGHTS_ADMIN, R"({"method":"set","user_management":{"device_share":{"sharepwd":"x"}}})", -40107},
    // The account tables' template is root-only: nobody else adds an account.
    {"admin_adds_admin", DS_RIGHTS_ADMIN,
     R"({"method":"add","user_management":{"table":"admin","name":"admin_1","para":{"username":"u","encrypt_type":"1"}}})",
     -40107},
    {"guest_reads_admin_table", DS_RIGHTS_GUEST, R"({"method":"get","user_management":{"table":"admin"}})", -40107},
    // Sections behind hooks: the hook's rights and the segment's both hold.
    {"guest_gets_basic", DS_RIGHTS_GUEST, R"({"method":"get","system":{"name":"basic"}})", -40107},
    {"admin_sets_sys", DS_RIGHTS_ADMIN, R"({"method":"set","system":{"sys":{"dev_alias":"x"}}})", -40107},
    {"guest_gets_current_user", DS_RIGHTS_GUEST, R"({"method":"get","user_management":{"name":"current_user_info"}})", -40107},
    // Capabilities the application reads with admin rights.
    {"guest_reads_module_spec", DS_RIGHTS_GUEST, R"({"method":"get","function":{"name":"module_spec"}})", -40107},
    {"admin_reads_module_spec", DS_RIGHTS_ADMIN, R"({"method":"get","function":{"name":"module_spec"}})", 0},
    {"admin_reads_mic_capability", DS_RIGHTS_ADMIN, R"({"method":"get","audio_capability":{"name":"device_microphone"}})", 0},
    {"admin_reads_brand", DS_RIGHTS_ADMIN, R"({"method":"get","brand_spec":{"name":"info"}})", 0},
    {"admin_reads_gpio", DS_RIGHTS_ADMIN, R"({"method":"get","gpio":{"name":"gpio_cfg"}})", -40107},
    // The onboarding actions' rights: tests/unit/network/onboarding_test.cpp.
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AccessCase; without it a failure prints the struct as raw bytes.
void PrintTo(const AccessCase &c, std::ostream *os)
{
    *os << c.name;
}

class Access : public ModelsTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(Access, RightsDecide)
{
    const AccessCase &c = GetParam();
    EXPECT_EQ(code(c.rights, c.request, 1), c.code) << c.request;
}

INSTANTIATE_TEST_SUITE_P(Models, Access, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<AccessCase> &i) { return std::string(i.param.name); });

TEST_F(ModelsTest, RefusedReadCarriesNoValues)
{
    // The whole answer is compared, because the code alone would not show whether fields of the
    // root section came along with it.
    EXPECT_EQ(run(DS_RIGHTS_GUEST, R"({"method":"get","user_management":{"name":"root"}})"), R"({"error_code":-40107})");
}

} // namespace
