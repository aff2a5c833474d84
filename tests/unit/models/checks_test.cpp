// The checks and set hooks of the system and audio models through the JSON
// front end, with the codes they answer; a refused write leaves the stored
// value as it was.
#include "models_fixture.h"

#include <ostream>

#include <cstring>
#include <string>

namespace {

// Sends one set request per row with root rights, so that the answer depends on the value and not
// on the caller, and compares the code. Copies of the four sections the rows write to are taken
// beforehand, and after a refusal they must be unchanged. The tests after the table cover what a
// row cannot express: internal writes that skip JSON, side effects on other sections, defaults for
// omitted fields and the text the get hooks answer.
struct CheckCase {
    const char *name;
    const char *body;   // members after "method":"set"
    int code;
};

// Limits are tested from both sides where possible: an alias of 32 characters passes and one of 33
// fails, a latitude of -900000 passes and 900001 fails. For the time zone the refused lengths are
// 32, and 64 for the zone id.
const CheckCase k_cases[] = {
    // NTP server: an address must be a unicast IPv4 address, a name a domain.
    {"ntp_multicast", R"("system":{"ntp":{"server":"224.0.0.1"}})", -40301},
    {"ntp_bad_address", R"("system":{"ntp":{"server":"300.1.1.1"}})", -40301},
    {"ntp_short_address", R"("system":{"ntp":{"server":"10.1.1"}})", -40301},
    {"ntp_all_zero", R"("system":{"ntp":{"server":"0.0.0.0"}})", 0},
    {"ntp_unicast", R"("system":{"ntp":{"server":"192.168.1.20"}})", 0},
    {"ntp_domain", R"("system":{"ntp":{"server":"time.example.org"}})", 0},
    {"ntp_bad_domain", R"("system":{"ntp":{"server":"bad_host!"}})", -40316},
    {"ntp_empty", R"("system":{"ntp":{"server":""}})", -40316},
    // Alias, avatar, place.
    {"sys_empty_alias", R"("system":{"sys":{"dev_alias":""}})", -60333},
    {"sys_long_alias", R"("system":{"sys":{"dev_alias":"123456789012345678901234567890123"}})", -60333},
    {"sys_alias_32", R"("system":{"sys":{"dev_alias":"12345678901234567890123456789012"}})", 0},
    {"sys_long_avatar", R"("system":{"sys":{"avatar":"123456789012345678901234567890123"}})", -60333},
    {"sys_latitude_over", R"("system":{"sys":{"latitude":"900001"}})", -40209},
    {"sys_latitude_edge", R"("system":{"sys":{"latitude":"-900000"}})", 0},
    {"sys_longitude_under", R"("system":{"sys":{"longitude":"-1800001"}})", -40209},
    {"sys_longitude_text", R"("system":{"sys":{"longitude":"east"}})", -40209},
    // Time zone and time mode.
    {"basic_ok", R"("system":{"basic":{"timezone":"UTC+02:00","zone_id":"Europe/Kiev","timing_mode":"manual"}})", 0},
    {"basic_empty_zone", R"("system":{"basic":{"timezone":"","zone_id":"Europe/Kiev"}})", -60333},
    {"basic_missing_zone_id", R"("system":{"basic":{"timezone":"UTC"}})", -60333},
    {"basic_long_timezone", R"("system":{"basic":{"timezone":"12345678901234567890123456789012","zone_id":"Z"}})", -60333},
    {"basic_long_zone_id",
     R"("system":{"basic":{"timezone":"UTC","zone_id":"1234567890123456789012345678901234567890123456789012345678901234"}})",
     -60333},
    {"basic_unknown_mode", R"("system":{"basic":{"timezone":"UTC","zone_id":"Z","timing_mode":"auto"}})", -62301},
    // The microphone against its capability (one channel, 8 kHz, two G.711 laws).
    {"mic_ok", R"("audio_config":{"microphone":{"volume":"100","channels":"1","sampling_rate":"8"}})", 0},
    {"mic_volume", R"("audio_config":{"microphone":{"volume":"101"}})", -64206},
    {"mic_channels", R"("audio_config":{"microphone":{"channels":"2"}})", -64203},
    {"mic_rate", R"("audio_config":{"microphone":{"sampling_rate":"16"}})", -64202},
    {"mic_encode", R"("audio_config":{"microphone":{"encode_type":"AAC"}})", -64204},
    {"mic_encode_case", R"("audio_config":{"microphone":{"encode_type":"g711ULAW"}})", 0},
    {"mic_empty_encode", R"("audio_config":{"microphone":{"encode_type":""}})", -64204},
};

void PrintTo(const CheckCase &c, std::ostream *os)
{
    *os << c.name;
}

// TEST_P needs a fixture that carries a parameter; the tests further down need none and use
// ModelsTest directly.
class Checks : public ModelsTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(Checks, AnswersItsCode)
{
    const CheckCase &c = GetParam();
    // These are the sections the rows write to. A row for another section needs its path added
    // here, or a refused write to it goes unchecked.
    const char *paths[] = {"/system/ntp", "/system/sys", "/system/basic", "/audio_config/microphone"};
    std::vector<std::vector<uint8_t>> before;
    for (const char *p : paths)
        before.push_back(raw(p, 48));
    // The body is placed between the method member and the closing brace, so a row holds a full
    // member without braces around it.
    EXPECT_EQ(code(DS_RIGHTS_ROOT, std::string(R"({"method":"set",)") + c.body + "}"), c.code) << c.body;
    if (c.code != 0) {
        // The sections the row does not name are compared as well, which catches a refused write
        // that strays into a neighbour.
        for (size_t i = 0; i < std::size(paths); i++)
            EXPECT_EQ(raw(paths[i], 48), before[i]) << paths[i] << " changed by a refused write";
    }
}

INSTANTIATE_TEST_SUITE_P(Models, Checks, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<CheckCase> &i) { return std::string(i.param.name); });

// The check refuses internal writes that ask for it, too.
TEST_F(ModelsTest, CheckedInternalWriteOfBadTimeModeIsRefused)
{
    SystemBasic b;
    // Starting from the stored record leaves the time mode as the one thing that can cause the
    // refusal.
    ASSERT_NE(ds_read(SYSTEM_BASIC_PATH, &b, sizeof b), 0);
    SystemBasic bad = b;
    // Outside the known modes; the JSON front end could not produce it, since it maps mode names
    // and refuses unknown ones with -62301.
    bad.timing_mode = 2;
    // DS_FLAG_CHECK makes the store run the section's check on this write, and a return of 0 means
    // that nothing was written.
    EXPECT_EQ(ds_advanced_write(SYSTEM_BASIC_PATH, &bad, sizeof bad, DS_FLAG_CHECK), 0);
    SystemBasic now;
    ds_read(SYSTEM_BASIC_PATH, &now, sizeof now);
    EXPECT_EQ(now.timing_mode, b.timing_mode);

    SystemSys s;
    ASSERT_NE(ds_read(SYSTEM_SYS_PATH, &s, sizeof s), 0);
    // An alias of zeros is the empty alias that the sys_empty_alias row sends through JSON.
    std::memset(s.dev_alias, 0, sizeof s.dev_alias);
    EXPECT_EQ(ds_advanced_write(SYSTEM_SYS_PATH, &s, sizeof s, DS_FLAG_CHECK), 0);
}

// Nothing declares the cloud upload switch: manual time is always allowed.
TEST_F(ModelsTest, UploadSwitchIsUndeclared)
{
    uint32_t v = 7;
    // A read returns 0 for a path that nothing declares; v merely gives it somewhere to write.
    EXPECT_EQ(ds_read(CLOUD_STORAGE_UPLOAD_ENABLE_PATH, &v, sizeof v), 0);
    EXPECT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","system":{"basic":{"timezone":"UTC","zone_id":"Z","timing_mode":"manual"}}})"), 0);
}

TEST_F(ModelsTest, SysSetDiagnoseAnythingButOnIsOff)
{
    // Switched on first, so the 0 at the end must come from the "yes" request and cannot be a
    // leftover default.
    ASSERT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","system":{"sys":{"diagnose_mode":"on"}}})"), 0);
    SystemSys s;
    ds_read(SYSTEM_SYS_PATH, &s, sizeof s);
    EXPECT_EQ(s.diagnose_mode, 1u);
    ASSERT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","system":{"sys":{"diagnose_mode":"yes"}}})"), 0);
    ds_read(SYSTEM_SYS_PATH, &s, sizeof s);
    EXPECT_EQ(s.diagnose_mode, 0u);
}

TEST_F(ModelsTest, BasicSetWithoutModeIsNtpAndResetsDstSync)
{
    SystemDst dst;
    ds_read(SYSTEM_DST_PATH, &dst, sizeof dst);
    // Marked as synced by hand, so that the reset to 0 at the end is visible.
    dst.synced = 1;
    ASSERT_NE(ds_write(SYSTEM_DST_PATH, &dst, sizeof dst), 0);
    // Leaves the mode on manual, so the 1 read below shows that a request without timing_mode sets
    // NTP instead of keeping the old mode.
    ASSERT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","system":{"basic":{"timezone":"UTC","zone_id":"Z","timing_mode":"manual"}}})"), 0);
    ASSERT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","system":{"basic":{"timezone":"UTC-05:00","zone_id":"America/New_York"}}})"), 0);
    SystemBasic b;
    ds_read(SYSTEM_BASIC_PATH, &b, sizeof b);
    EXPECT_EQ(b.timing_mode, 1u);
    EXPECT_STREQ(b.timezone, "UTC-05:00");
    // The requests named only the basic section, so a change here is the work of its set hook.
    ds_read(SYSTEM_DST_PATH, &dst, sizeof dst);
    EXPECT_EQ(dst.synced, 0);
}

TEST_F(ModelsTest, SystemGetHooksAnswer)
{
    // 4000000000 is above the signed 32-bit limit of 2147483647, so the value would come back
    // negative if it were handled as signed.
    ASSERT_EQ(code(DS_RIGHTS_ROOT, R"({"method":"set","system":{"last_alarm_info":{"last_alarm_time":"4000000000","last_alarm_type":"motion"}}})"), 0);
    // Three sections are asked for in one list and answered in one object. The text is compared as
    // a whole, so the order of the fields counts, and so does their form: the alarm time is a
    // string, the coordinates are numbers.
    EXPECT_EQ(run(DS_RIGHTS_ROOT, R"({"method":"get","system":{"name":["basic","sys","last_alarm_info"]}})"),
              R"({"system":{"basic":{"timing_mode":"ntp","zone_id":"Europe/London","timezone":"UTC+00:00"},)"
              R"("sys":{"dev_alias":"C100","diagnose_mode":"off","avatar":"camera","longitude":0,"latitude":0},)"
              R"("last_alarm_info":{"last_alarm_type":"motion","last_alarm_time":"4000000000"}},"error_code":0})");
}

} // namespace
