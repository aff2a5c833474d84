// Packed layouts: a value set through the JSON front end lands at the byte
// offset the layout gives, in the width it gives (read back raw with ds_read,
// independently of the records in the headers).
#include "models_fixture.h"

#include <ostream>

#include <cstring>

#include "analytics/analytics_shared_models.h"
#include "camera/camera_shared_models.h"
#include "cloud/cloud_service_models.h"
#include "devmgmt/devmgmt_models.h"
#include "network/wlan/wlan_models.h"

namespace {

// One expected run of bytes, counted from the start of the section. The helpers below build these
// by hand, so the expectation does not depend on any struct in the headers.
struct Bytes {
    uint32_t offset;
    std::vector<uint8_t> value;
};

Bytes u8(uint32_t off, uint8_t v) { return {off, {v}}; }
// Low byte first. The zone_code "513" is 0x0201, so the bytes expected at offset 34 are 01 02.
Bytes u16(uint32_t off, uint16_t v) { return {off, {uint8_t(v), uint8_t(v >> 8)}}; }
// Also low byte first. Negative numbers are passed as their unsigned pattern: uint32_t(-7) is
// 0xFFFFFFF9 and becomes F9 FF FF FF.
Bytes u32(uint32_t off, uint32_t v) { return {off, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}}; }
// A text with its terminator.
Bytes text(uint32_t off, const char *s)
{
    // The + 1 takes in the terminating zero, so "DEV1" checks five bytes. Without it a longer text
    // that merely begins with "DEV1" would pass.
    Bytes b{off, std::vector<uint8_t>(s, s + std::strlen(s) + 1)};
    return b;
}
// For values that are neither a number nor a text: MAC and IP addresses, binary ids, and lists of
// small numbers together with the zero that follows them.
Bytes bytes(uint32_t off, std::vector<uint8_t> v) { return {off, std::move(v)}; }

// One row of the table: a request to send, the section it changes, and what the stored bytes must
// then be.
struct LayoutCase {
    // Becomes the last part of the test's name, so it must be unique in the table and may hold
    // only letters, digits and underscores, as GoogleTest demands.
    const char *name;
    const char *request;   // the "set" body after "method"
    // Has to be the section that the request changes. Nothing ties the two together, so a wrong
    // path would check a section the request never touched.
    const char *path;
    // The exact stored size of the section. A read that returns any other length fails the case
    // before a single field is compared.
    uint32_t size;
    // Only the ranges listed here are compared. Bytes outside them may hold anything, so a case
    // does not show that neighbouring fields stayed as they were.
    std::vector<Bytes> expect;
};

// The stored value often differs from the text sent. Options are stored as a number of their own:
// encrypt_type "3" is stored as 2, light_freq_mode "60" as 3, security "psk-sae" as 5 and
// timing_mode "manual" as 0. Lists are stored in slots of fixed width: config_recovery "a" and "b"
// sit at 825 and 841, 16 bytes apart, while the two sampling rates sit at 512 and 520, 8 bytes
// apart. Some numbers stay text, such as end_hour "3" at 532, while dst_savings "60" in the same
// section is a 32-bit word.
const LayoutCase k_cases[] = {
    {"zt_manage_info", R"("zt_manage":{"info":{"mac":"0A-0B-0C-0D-0E-0F","dev_id":"DEV1","region":"US","focal_length":"4.0","codec_type":"1"}})",
     "/zt_manage/info", 1163,
     {bytes(0, {10, 11, 12, 13, 14, 15}), text(15, "DEV1"), text(1104, "US"), text(1060, "4.0"), text(1069, "1")}},
    {"zt_manage_factory_mode", R"("zt_manage":{"factory_mode":{"enabled":"1"}})", "/zt_manage/factory_mode", 4,
     {u32(0, 1)}},
    {"device_info", R"("device_info":{"info":{"md_reg_num":"7","isp_sw_version":"v2","model_description":"m"}})",
     "/device_info/info", 444, {u32(336, 7), text(376, "v2"), text(266, "m")}},
    {"basic_info", R"("device_info":{"basic_info":{"barcode":"QR1","device_type":"T","mobile_access":"1"}})",
     "/device_info/basic_info", 697, {text(440, "QR1"), text(339, "T"), u8(1, 1)}},
    {"zt_header", R"("zt_header":{"zt_header":{"isVerified":"1","fw_id":"00112233445566778899AABBCCDDEEFF","zone_code":"513"}})",
     "/zt_header/zt_header", 232,
     {u32(224, 1), bytes(176, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}),
      u16(34, 513)}},
    {"brand_spec", R"("brand_spec":{"info":{"manufacturer":"Maker","app_type":"3"}})", "/brand_spec/info", 345,
     {text(200, "Maker"), u8(344, 3)}},
    {"third_account", R"("user_management":{"third_account":{"enabled":"on","comment":"c","encrypt_type":"3"}})",
     "/user_management/third_account", 376, {u32(372, 1), text(66, "c"), u32(368, 2)}},
    {"rsa_key_nonce", R"("encrypt_params":{"rsa_key":{"nonce":"ABCDEF0123456789"}})", "/encrypt_params/rsa_key", 1628,
     {text(1536, "ABCDEF0123456789")}},
    {"system_sys", R"("system":{"sys":{"dev_alias":"Cam","avatar":"dog","longitude":"-1234567","latitude":"455"}})",
     "/system/sys", 84, {text(0, "Cam"), text(40, "dog"), u32(76, uint32_t(-1234567)), u32(80, 455)}},
    {"system_basic", R"("system":{"basic":{"timezone":"UTC+01:00","zone_id":"Europe/Paris","timing_mode":"manual"}})",
     "/system/basic", 104, {u32(0, 0), text(4, "UTC+01:00"), text(37, "Europe/Paris")}},
    {"dst_manual", R"("system":{"dst_manual":{"end_hour":"3","dst_savings":"60"}})", "/system/dst_manual", 600,
     {text(532, "3"), u32(8, 60)}},
    {"last_alarm", R"("system":{"last_alarm_info":{"last_alarm_time":"1700000000","last_alarm_type":"motion"}})",
     "/system/last_alarm_info", 40, {u32(0, 1700000000u), text(4, "motion")}},
    {"module_spec", R"("function":{"module_spec":{"multi_user":"1","stream_max_sessions":"12","config_recovery":["a","b"],"alarm_io_capability":"1","dulo_thumbnail":["t"]}})",
     "/function/module_spec", 4156, {text(38, "1"), u32(148, 12), text(825, "a"), text(841, "b"), text(4023, "1"), text(4025, "t")}},
    {"smart_detection", R"("smart_detection":{"capability":{"peoplevisit_detection":"1","people_detection_capability":"2"}})",
     "/smart_detection/capability", 50, {text(38, "1"), text(40, "2")}},
    {"linkage", R"("linkage_capability":{"capability":{"capture_capability":"1","target_track_capability":"0"}})",
     "/linkage_capability/capability", 576, {text(192, "1"), text(512, "0")}},
    {"traditional_enhance", R"("ai_enhance_capability":{"traditional_enhance":{"non_vehicle_enhance_ver":"2.1"}})",
     "/ai_enhance_capability/traditional_enhance", 85, {text(68, "2.1")}},
    {"detection_mutex", R"("detection_capability":{"detection_mutex_list_2":{"id":"9","supported_list":["3","4"],"unsupported_list":["5"]}})",
     "/detection_capability/detection_mutex_list_2", 93, {u8(0, 9), bytes(1, {3, 4, 0}), bytes(47, {5, 0})}},
    {"gpio_cfg", R"("gpio":{"gpio_cfg":{"reset_gpio":"5","white_led_gpio":"6","wifi_ctl_type":"1"}})", "/gpio/gpio_cfg", 84,
     {u32(44, 5), u32(40, 6), u32(8, 1)}},
    {"gpio_led", R"("gpio":{"gpio_led_3":{"gpio":"33","default_on":"on"}})", "/gpio/gpio_led_3", 12, {u8(0, 33), u32(8, 1)}},
    {"microphone", R"("audio_config":{"microphone":{"volume":"77","bitrate":"128","encode_type":"G711ulaw","echo_cancelling":"off"}})",
     "/audio_config/microphone", 48, {u8(28, 77), u16(40, 128), text(5, "G711ulaw"), u32(44, 0)}},
    {"device_microphone", R"("audio_capability":{"device_microphone":{"sampling_rate":["8","16"],"input_device_support_auto":"1"}})",
     "/audio_capability/device_microphone", 602, {text(512, "8"), text(520, "16"), text(600, "1")}},
    // Sections of the other subsystems.
    // The 168 week-plan sections exist from the start.
    {"week_plan", R"("record_plan":{"week_plan_25":{"type":"2","start_minute":"480","end_minute":"1440"}})",
     "/record_plan/week_plan_25", 6, {u8(0, 2), u16(2, 480), u16(4, 1440)}},
    {"bind", R"("cloud_config":{"bind":{"bind_code":"xyz","account_id":"a1"}})", "/cloud_config/bind", 396,
     {text(131, "xyz"), text(98, "a1")}},
    {"telemetry_strategy", R"("telemetry":{"strategy":{"post_interval":"30","strategyID":"s"}})", "/telemetry/strategy", 140,
     {u32(136, 30), text(0, "s")}},
    {"if_config", R"("network":{"if_config":{"ifname":"br0","ethname":"eth1"}})", "/network/if_config", 24,
     {text(4, "br0"), text(13, "eth1")}},
    {"wan_status", R"("network":{"wan_status":{"link_status":"1","ipaddr":"10.1.2.3","mac":"00-11-22-33-44-55"}})",
     "/network/wan_status", 56, {u8(4, 1), bytes(8, {10, 1, 2, 3}), bytes(48, {0, 0x11, 0x22, 0x33, 0x44, 0x55})}},
    {"sta0", R"("wlan":{"sta0":{"ssid":"home","security":"psk-sae"}})", "/wlan/sta0", 128, {text(73, "home"), u32(124, 5)}},
    {"cet_rtsp", R"("cet":{"rtsp":{"port":"8554"}})", "/cet/rtsp", 2, {u16(0, 8554)}},
    {"label_info", R"("OSD":{"label_info_1":{"text":"Door","align_type":"2"}})", "/OSD/label_info_1", 112,
     {text(12, "Door"), u8(110, 2)}},
    {"image_common", R"("image":{"common":{"light_freq_mode":"60","inf_type":"schedule","contrast":"9"}})", "/image/common",
     180, {u32(176, 3), u32(100, 3), u8(4, 9)}},
    {"light_status", R"("image":{"light_status":{"wl_status":"blink","wl_user_bitmap":"4"}})", "/image/light_status", 12,
     {u32(8, 2), u8(3, 4)}},
    {"osd_capability", R"("osd_capability":{"capability":{"label_info_num":"3"}})", "/osd_capability/capability", 442,
     {u16(424, 3)}},
    {"vbr", R"("isp_config":{"sub_venc_params_vbr_h265_mid":{"s32ChangePos":"-7"}})",
     "/isp_config/sub_venc_params_vbr_h265_mid", 40, {u32(24, uint32_t(-7))}},
    {"aec_param", R"("audio_profile":{"aec_param":{"aec_sup_intensity":["1","2"]}})", "/audio_profile/aec_param", 60,
     {u32(32, 1), u32(36, 2)}},
    {"msg_alarm", R"("msg_alarm":{"chn1_msg_alarm_info":{"alarm_type":"300","alarm_mode":["sound","light"]}})",
     "/msg_alarm/chn1_msg_alarm_info", 40, {u16(22, 300), text(8, "sound"), text(15, "light")}},
    {"alarm_audio_cap", R"("alarm_audio_type_capability":{"capability":{"usr_def_start_file_id":"200"}})",
     "/alarm_audio_type_capability/capability", 68, {u16(62, 200)}},
    {"motion_det", R"("motion_detection":{"motion_det":{"sensitivity":"low","digital_sensitivity":"80"}})",
     "/motion_detection/motion_det", 28, {u32(4, 2), u8(8, 80)}},
    {"tamper_notif", R"("tamper_detection":{"tamper_notif_list":{"msg_push_enabled":"off","app_enabled":"off"}})",
     "/tamper_detection/tamper_notif_list", 28, {u32(8, 0), u32(24, 0)}},
    {"app_component", R"("app_component":{"app_component_list":{"whiteLamp":"1"}})", "/app_component/app_component_list",
     244, {u32(176, 1)}},
    // Every accepted change of the schedule clears its reboot stamp.
    {"timing_reboot",
     R"("timing_reboot":{"reboot":{"day":"5","time":"04:30:00","random_range":"99","last_reboot_time":"99"}})",
     "/timing_reboot/reboot", 32, {text(4, "5"), text(6, "04:30:00"), u32(24, 99), u32(28, 0)}},
    {"upgrade_status", R"("upgrade":{"status":{"status":"on","lastUpgradingSuccess":"1"}})", "/upgrade/status", 8,
     {u32(0, 1), u32(4, 1)}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LayoutCase. With it a failing case is printed by its name; without it GoogleTest would dump the
// raw bytes of the struct.
void PrintTo(const LayoutCase &c, std::ostream *os)
{
    *os << c.name;
}

// Joins the models fixture with the table row as parameter. GoogleTest builds a new fixture object
// for each row, so SetUp runs again and no case sees values set by another.
class Layout : public ModelsTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(Layout, FieldLandsAtItsOffset)
{
    const LayoutCase &c = GetParam();
    // A request that contains the word table in double quotes is sent as an "add", any other as a
    // "set". The quotes are part of the search, so a longer key that only contains the word does
    // not match.
    std::string method = std::strstr(c.request, "\"table\"") ? "add" : "set";
    // Completes the request around the table's fragment. The cet_rtsp row, for instance, becomes
    // {"method":"set","cet":{"rtsp":{"port":"8554"}}}.
    std::string req = std::string(R"({"method":")") + method + "\"," + c.request + "}";
    // A refused request ends the case here, since the bytes read afterwards would only be the old
    // ones and their mismatches would hide the real cause.
    ASSERT_EQ(code(DS_RIGHTS_ROOT, req), 0) << req;
    // raw gives an empty vector unless exactly c.size bytes were read, so the size check on the
    // next line catches a section that cannot be read as well as one of another length.
    std::vector<uint8_t> v = raw(c.path, c.size);
    ASSERT_EQ(v.size(), c.size) << c.path;
    for (const Bytes &b : c.expect) {
        // Guards the iterators below: a range past the end of the section would be undefined
        // behaviour, not a failed comparison. In the zt_manage_info row the text "US" at 1104
        // takes 3 bytes and ends at 1107, within the 1163.
        ASSERT_LE(b.offset + b.value.size(), v.size());
        std::vector<uint8_t> got(v.begin() + b.offset, v.begin() + b.offset + b.value.size());
        // An EXPECT, so that one run reports every wrong field of the section; the offset in the
        // message tells which one it was.
        EXPECT_EQ(got, b.value) << c.path << " at " << b.offset;
    }
}

// The lambda replaces GoogleTest's default numbering with the row's name, so a single case can be
// picked with a filter such as Models/Layout.FieldLandsAtItsOffset/gpio_led.
INSTANTIATE_TEST_SUITE_P(Models, Layout, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<LayoutCase> &i) { return std::string(i.param.name); });

// The stored size of every section is the one its readers ask for.
TEST_F(ModelsTest, SectionSizes)
{
    // Sizes in bytes, mostly of sections for which the table above has no row. They are written as
    // plain numbers and not as sizeof, so a change to a record in the headers cannot move the
    // expectation along with it.
    const std::pair<const char *, uint32_t> k_sizes[] = {
        {"/zt_manage/info", 1163}, {"/device_info/info", 444}, {"/device_info/basic_info", 697},
        {"/zt_header/zt_header", 232}, {"/brand_spec/info", 345}, {"/lens_info/info", 8},
        {"/factory_status/status", 4}, {"/factory_status/last_status", 4}, {"/user_management/root", 440},
        {"/user_management/third_account", 376}, {"/user_management/device_share", 33},
        {"/encrypt_params/rsa_key", 1628}, {"/system/device_status", 1}, {"/system/clock_status", 4},
        {"/system/sys", 84}, {"/system/basic", 104}, {"/system/ntp", 256}, {"/system/dst", 80},
        {"/system/dst_manual", 600}, {"/system/onboarding_status", 12}, {"/system/last_alarm_info", 40},
        {"/smart_data/status", 4}, {"/function/module_spec", 4156}, {"/smart_detection/capability", 50},
        {"/linkage_capability/capability", 576}, {"/ai_enhance_capability/face_enhance", 20},
        {"/ai_enhance_capability/people_gallery", 5}, {"/system_capability/capability", 2},
        {"/detection_capability/capability", 2}, {"/detection_capability/detection_mutex_capability", 2},
        {"/wait_time/wait_time", 4}, {"/pwm/pwm_cfg", 12}, {"/audio_capability/capability", 2},
        {"/audio_capability/quick_audio_play", 8}, {"/audio_config/microphone_algo", 16},
        {"/cloud_config/device_status", 12}, {"/cloud_config/bind_record", 8}, {"/cloud_iot/cloud", 17},
        {"/msg_push/chn1_msg_push_info", 8}, {"/msg_push_plan/chn1_msg_push_plan", 20},
        {"/vorn_care/vorn_care_info", 4}, {"/telemetry/basic", 4}, {"/telemetry/cloud", 129},
        {"/harddisk_manage/harddisk", 4}, {"/record_plan/chn1_channel", 4}, {"/wlan/ap0", 156},
        {"/wlan/basic", 12}, {"/ffs/ffs_bind", 4}, {"/protocol/wan", 24}, {"/protocol/static", 36},
        {"/protocol/status", 4}, {"/network/phy_status", 12}, {"/network/stream_offerd", 4}, {"/cet/vhttpd", 2},
        {"/cet/media_encrypt", 4}, {"/upnpc/upnpc_info", 8}, {"/upnpc/vhttpd", 2}, {"/auto_upgrade/common", 28},
        {"/onvif/dis_mode", 4}, {"/onvif/profile_1", 113}, {"/onvif/profile_2", 113}, {"/onvif/vsconf", 84},
        {"/onvif/asconf", 68}, {"/onvif/function", 4}, {"/detection_region/mode_status", 4}, {"/detection_region/map_flag", 2},
        {"/intrusion_detection/detection", 4}, {"/intrusion_detection/arming_schedule", 2366},
        {"/intrusion_detection/notify_list", 36}, {"/linecrossing_detection/notify_list", 36},
        {"/motion_detection/motion_notif_list", 36}, {"/msg_alarm_plan/chn1_msg_alarm_plan", 24},
        {"/people_detection/detection", 12}, {"/people_detection/notify_list", 32},
        {"/sound_detection/notify_list", 32}, {"/tamper_detection/tamper_det", 12},
        {"/isp_config/basic_venc_params", 4}, {"/isp_config/venc_params_cbr_h264", 36},
        {"/isp_config/sub_venc_params_cbr_h265", 36}, {"/isp_config/venc_params_vbr_h264_low", 40},
        {"/audio_profile/ai_param", 32}, {"/audio_profile/linein_ai_param", 32}, {"/audio_profile/anr_param", 16},
        {"/audio_profile/ao_param", 16}, {"/audio_profile/sys_ao_param", 16}, {"/audio_profile/ptz_mute_param", 16},
        {"/dn_params/basic_params", 368}, {"/lens_mask/lens_mask_info", 4}, {"/image/switch", 84},
        {"/cover/cover", 4}, {"/led/config", 4}, {"/target_track/target_track_info", 12}, {"/OSD/font", 16},
        {"/OSD/date", 8}, {"/OSD/week", 8}, {"/OSD/logo", 8}, {"/OSD/zoom", 8}, {"/OSD/azimuth", 8},
        {"/OSD/preset", 8},
    };
    for (const auto &[path, size] : k_sizes) {
        // The buffer has 64 bytes to spare, and the whole of it is offered to ds_read. The result
        // must still be the stored size: for /cet/vhttpd 66 bytes are asked for and 2 must come
        // back. Asking for just the expected size could not show that a section is larger.
        std::vector<uint8_t> big(size + 64);
        // Does not stop at the first mismatch, so one run lists every section whose size has
        // changed, each with its path.
        EXPECT_EQ(ds_read(path, big.data(), static_cast<uint32_t>(big.size())), static_cast<int>(size)) << path;
    }
}

} // namespace
