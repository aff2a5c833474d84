// What this device model can do and how its board is wired: the feature
// list, the analytics and linkage capabilities, the AI-enhancement versions,
// GPIO and PWM assignments and the upgrade wait time. All static: the values
// come from the default configuration and are never loaded from the user
// configuration.
#include "core/models/model_desc.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"

namespace {

using FS = FunctionModuleSpec;
// A one-character text with its terminator takes 2 bytes, which is why the offsets of neighbouring
// C1 rows lie 2 apart.
#define C1(f, off) MD_STR(FS, f, off, 1)
// Seven characters and a terminator take 8 bytes: app_version at 153 is followed by greeter at
// 161. Both shorthands are tied to FunctionModuleSpec and are undefined after its table.
#define V7(f, off) MD_STR(FS, f, off, 7)

// These descriptors are named after the number of entries and the longest text in each. An array
// field takes entries * (length + 1) bytes, and that product must equal the size given in its
// MD_ARR row: here 1 * 8 = 8.
const ds_array_extra k_arr_1_7 = MD_STR_ARRAY(1, 7);
const ds_array_extra k_arr_2_7 = MD_STR_ARRAY(2, 7);
// 2 * 16 = 32 bytes, as in network at 345, which ends where events starts, at 377.
const ds_array_extra k_arr_2_15 = MD_STR_ARRAY(2, 15);
const ds_array_extra k_arr_3_15 = MD_STR_ARRAY(3, 15);
const ds_array_extra k_arr_4_15 = MD_STR_ARRAY(4, 15);
const ds_array_extra k_arr_5_15 = MD_STR_ARRAY(5, 15);
// 8 * 16 = 128 bytes: config_recovery runs from 825 up to main_resolutions at 953.
const ds_array_extra k_arr_8_15 = MD_STR_ARRAY(8, 15);
// 9 * 64 = 576 bytes: image_list runs from 1017 up to 1593.
const ds_array_extra k_arr_9_63 = MD_STR_ARRAY(9, 63);
// 32 * 64 = 2048 bytes, the largest field of the record: new_version_capability_list runs from
// 1593 up to download at 3641.
const ds_array_extra k_arr_32_63 = MD_STR_ARRAY(32, 63);
// 5 * 64 = 320 bytes: ai_enhance_range runs from 3673 up to 3993, where the later group of
// one-character flags begins.
const ds_array_extra k_arr_5_63 = MD_STR_ARRAY(5, 63);
const ds_array_extra k_arr_2_63 = MD_STR_ARRAY(2, 63);

// Descriptor order is the order of the JSON answer.
const ds_option_desc k_module_spec_opts[] = {
    C1(led, 0), C1(change_password, 2), C1(local_storage, 4), C1(timing_reboot, 6), C1(ota_upgrade, 8),
    C1(msg_push, 10), C1(msg_alarm, 12), C1(linkage_capability, 14), C1(motor, 16), C1(ptz, 18),
    C1(backlight_coexistence, 20), C1(ir_exposure_control, 22), C1(ir_led_pwm_control, 24), C1(video_share, 26),
    C1(smart_ir_exposure_control, 28), C1(fish_eye, 30), C1(custom_area_compensation, 32),
    C1(custom_auto_mode_exposure_level, 34), C1(video_detection_digital_sensitivity, 36), C1(multi_user, 38),
    C1(daynight_subdivision, 40), C1(playback_scale, 42), C1(lens_mask, 44), C1(target_track, 46),
    C1(wireless_hotspot, 48), C1(wifi_connection_info, 50), C1(video_message, 52), C1(ftp_client, 54),
    C1(email_client, 56), C1(smart_detection, 58), C1(ai_enhance_capability, 60), C1(iris_first, 62),
    C1(wide_range_inf_sensitivity, 64), C1(wifi_cascade_connection, 66), C1(network_connection_type, 68),
    C1(image_capability, 70), C1(image_style_capability, 72), C1(smart_msg_push_capability, 74),
    C1(record_audio_switch, 76), C1(device_share_blacklist_support, 78), C1(force_iframe_support, 80),
    C1(media_encrypt, 82), C1(auth_encrypt, 84), C1(client_info, 86), C1(http_system_state_audio_support, 88),
    C1(smart_codec, 90), C1(osd_capability, 92), C1(picture_plan_capability, 94), C1(reonboarding, 96),
    C1(verification_change_password, 98), C1(dulo_msg_push, 100), C1(dulo_config, 104), C1(dulo, 102),
    C1(alarm_in_enable, 106), C1(alarm_out_enable, 108), C1(multicast, 110), C1(capture_enable, 112),
    C1(custom_white_balance, 114), C1(personalized_audio_alarm, 116), C1(corridor_mode, 118),
    C1(multi_sensor, 120), C1(auto_ip_configurable, 122), C1(weather_forecast, 124), C1(sound_target_track, 126),
    C1(target_track_capability, 128), C1(audio_lib, 130), C1(audio_alarm_clock, 132), C1(gb28181, 134),
    C1(remote_upgrade, 136), C1(lte, 138),
    MD_STR(FS, record_max_slot_cnt, 140, 3), MD_STR(FS, arming_schedule_max_num, 144, 3),
    MD_U32(FS, stream_max_sessions, 148), MD_U8(FS, alarm_out_num, 152),
    V7(app_version, 153), V7(greeter, 161), V7(storage_api_version, 169), V7(privacy_mask_api_version, 177),
    V7(passenger_flow, 185), V7(heatmap, 193), V7(ssl_cer_version, 201), V7(cloud_storage_version, 209),
    V7(vorn_care_version, 217), V7(ae_weighting_table_resolution, 225), V7(wb_weighting_table_resolution, 233),
    V7(doorbell, 241), V7(playback_version, 249), V7(license_plate_recognition, 257),
    V7(led_screen_display_capability, 265),
    C1(ai_firmware_upgrade, 3993), C1(music_player, 3995), C1(bt_player, 3997), C1(dlna, 3999),
    C1(storage_capability, 4001), C1(diagnose, 4003), C1(diagnose_capability, 4005),
    C1(doorbell_capability, 4007), C1(battery, 4009), C1(system_capability, 4011),
    MD_ARR(FS, video_codec, 273, 16, k_arr_2_7),
    MD_ARR(FS, streaming_support_versions, 289, 8, k_arr_1_7),
    MD_ARR(FS, relay_support_versions, 297, 8, k_arr_1_7),
    MD_ARR(FS, p2p_support_versions, 305, 8, k_arr_1_7),
    MD_ARR(FS, main_bitrate, 313, 16, k_arr_2_7),
    MD_ARR(FS, minor_bitrate, 329, 16, k_arr_2_7),
    MD_ARR(FS, network, 345, 32, k_arr_2_15),
    MD_ARR(FS, events, 377, 32, k_arr_2_15),
    MD_ARR(FS, event_notification, 409, 48, k_arr_3_15),
    MD_ARR(FS, playback, 457, 48, k_arr_3_15),
    MD_ARR(FS, preview, 505, 48, k_arr_3_15),
    MD_ARR(FS, audio, 553, 32, k_arr_2_15),
    MD_ARR(FS, record_type, 585, 32, k_arr_2_15),
    MD_ARR(FS, exstreams, 617, 64, k_arr_4_15),
    MD_ARR(FS, device_share, 681, 80, k_arr_5_15),
    MD_ARR(FS, msg_alarm_list, 761, 32, k_arr_2_15),
    MD_ARR(FS, msg_alarm_separate_list, 793, 32, k_arr_2_15),
    MD_ARR(FS, config_recovery, 825, 128, k_arr_8_15),
    MD_ARR(FS, main_resolutions, 953, 32, k_arr_2_15),
    MD_ARR(FS, minor_resolutions, 985, 32, k_arr_2_15),
    MD_ARR(FS, image_list, 1017, 576, k_arr_9_63),
    MD_ARR(FS, new_version_capability_list, 1593, 2048, k_arr_32_63),
    MD_ARR(FS, download, 3641, 32, k_arr_2_15),
    MD_ARR(FS, ai_enhance_range, 3673, 320, k_arr_5_63),
    C1(detection_capability, 4013), MD_STR(FS, ai_cloud_assistant, 4015, 7), C1(alarm_io_capability, 4023),
    MD_ARR(FS, dulo_thumbnail, 4025, 128, k_arr_2_63),
};
// Adding or dropping a row stops the build until this number is changed as well. It counts rows
// only, so a wrong offset or a changed order is not noticed here. The order is deliberately not
// that of the offsets: dulo_config at 104 stands before dulo at 102, and the flags from 3993 on
// stand before the arrays that start at 273. Sorting the rows would reorder the answer.
static_assert(sizeof k_module_spec_opts / sizeof k_module_spec_opts[0] == 127, "module_spec options");
#undef C1
#undef V7

// Admin accounts may read this segment, unlike the board wiring further down, which is limited to
// root.
const ds_segment_desc k_module_spec_seg[] = {
    MD_SEG("module_spec", DS_LIMIT_RO, DS_ACCESS_ADMIN, FunctionModuleSpec, k_module_spec_opts)};
const ds_section_desc k_module_spec_sec[] = {{"module_spec", 1, k_module_spec_seg}};
const ds_table_desc k_function_tables[] = {{"module_spec", DS_ATTR_STATIC, 0, 0, 1, k_module_spec_sec}};

// ---- smart_detection

using SD = SmartDetectionCapability;
// As with C1 above, each flag is one character plus terminator, so the offsets are even numbers
// from 0 to 48.
#define SD1(f, off) MD_STR(SD, f, off, 1)
// people_detection_capability at 40 stands before peoplevisit_detection at 38. Each offset belongs
// to its field and the row order to the answer, so neither should be adjusted to suit the other.
const ds_option_desc k_smart_detection_opts[] = {
    SD1(linecrossing_detection, 0), SD1(intrusion_detection, 2), SD1(regionentrance_detection, 4),
    SD1(regionexiting_detection, 6), SD1(loitering_detection, 8), SD1(gathering_detection, 10),
    SD1(fastmoving_detection, 12), SD1(parking_detection, 14), SD1(unattendedbaggage_detection, 16),
    SD1(abandonandtaken_detection, 18), SD1(objectremove_detection, 20), SD1(face_detection, 22),
    SD1(scenechange_detection, 24), SD1(defocus_detection, 26), SD1(audioexception_detection, 28),
    SD1(overline_detection, 30), SD1(vehicle_detection, 32), SD1(smart_data, 34), SD1(people_detection, 36),
    SD1(people_detection_capability, 40), SD1(peoplevisit_detection, 38), SD1(cry_detection, 42),
    SD1(pir_detection, 44), SD1(disassemble_detection, 46), SD1(fallingobject_detection, 48),
};
#undef SD1
const ds_segment_desc k_smart_detection_seg[] = {
    MD_SEG("capability", DS_LIMIT_RO, DS_ACCESS_ADMIN, SmartDetectionCapability, k_smart_detection_opts)};
const ds_section_desc k_smart_detection_sec[] = {{"capability", 1, k_smart_detection_seg}};
// Table, section and segment are all called "capability", as they are in several modules here.
// What tells these tables apart is the module name they are registered under.
const ds_table_desc k_smart_detection_tables[] = {{"capability", DS_ATTR_STATIC, 0, 0, 1, k_smart_detection_sec}};

// ---- linkage_capability

using LC = LinkageCapability;
// Every text has up to 63 characters and takes 64 bytes, so all offsets are multiples of 64 and
// the nine fields end at 576. capture_capability lies at 192 but is listed after the field at 384,
// again to set its place in the answer.
const ds_option_desc k_linkage_opts[] = {
    MD_STR(LC, sound_alarm_capability, 0, 63), MD_STR(LC, light_alarm_capability, 64, 63),
    MD_STR(LC, record_capability, 128, 63),    MD_STR(LC, msg_push_capability, 256, 63),
    MD_STR(LC, alarm_out_capability, 320, 63), MD_STR(LC, sd_card_pic_capability, 384, 63),
    MD_STR(LC, capture_capability, 192, 63),   MD_STR(LC, ftp_capability, 448, 63),
    MD_STR(LC, target_track_capability, 512, 63),
};
const ds_segment_desc k_linkage_seg[] = {
    MD_SEG("capability", DS_LIMIT_RO, DS_ACCESS_ADMIN, LinkageCapability, k_linkage_opts)};
const ds_section_desc k_linkage_sec[] = {{"capability", 1, k_linkage_seg}};
const ds_table_desc k_linkage_tables[] = {{"capability", DS_ATTR_STATIC, 0, 0, 1, k_linkage_sec}};

// ---- ai_enhance_capability

const ds_option_desc k_traditional_opts[] = {
    MD_STR(AiTraditionalEnhance, people_enhance_ver, 0, 16),
    MD_STR(AiTraditionalEnhance, vehicle_enhance_ver, 17, 16),
    MD_STR(AiTraditionalEnhance, ebike_enhance_ver, 34, 16),
    MD_STR(AiTraditionalEnhance, contant_alarm_ver, 51, 16),
    MD_STR(AiTraditionalEnhance, non_vehicle_enhance_ver, 68, 16),
};
// Four characters and a terminator make 5 bytes, so the fields sit at 0, 5, 10 and 15 without
// padding. The traditional versions above follow the same rule with 16 characters: 17 bytes each,
// at 0, 17, 34, 51 and 68.
const ds_option_desc k_face_opts[] = {
    MD_STR(AiFaceEnhance, face_gallery_ver, 0, 4),
    MD_STR(AiFaceEnhance, face_compare_ver, 5, 4),
    MD_STR(AiFaceEnhance, face_snapshot_ver, 10, 4),
    MD_STR(AiFaceEnhance, search_pic_for_pic_ver, 15, 4),
};
// The single version text is laid out like the face versions: up to 4 characters in 5 bytes.
const ds_option_desc k_gallery_opts[] = {MD_STR(AiPeopleGallery, people_gallery_ver, 0, 4)};
const ds_segment_desc k_traditional_seg[] = {
    MD_SEG("traditional_enhance", DS_LIMIT_RO, DS_ACCESS_ADMIN, AiTraditionalEnhance, k_traditional_opts)};
const ds_segment_desc k_face_seg[] = {MD_SEG("face_enhance", DS_LIMIT_RO, DS_ACCESS_ADMIN, AiFaceEnhance, k_face_opts)};
const ds_segment_desc k_gallery_seg[] = {
    MD_SEG("people_gallery", DS_LIMIT_RO, DS_ACCESS_ADMIN, AiPeopleGallery, k_gallery_opts)};
const ds_section_desc k_traditional_sec[] = {{"traditional_enhance", 1, k_traditional_seg}};
const ds_section_desc k_face_sec[] = {{"face_enhance", 1, k_face_seg}};
const ds_section_desc k_gallery_sec[] = {{"people_gallery", 1, k_gallery_seg}};
// Three separate tables, each with one section of its own, so each group of versions can be read
// without the others.
const ds_table_desc k_ai_tables[] = {
    {"traditional_enhance", DS_ATTR_STATIC, 0, 0, 1, k_traditional_sec},
    {"face_enhance", DS_ATTR_STATIC, 0, 0, 1, k_face_sec},
    {"people_gallery", DS_ATTR_STATIC, 0, 0, 1, k_gallery_sec},
};

// ---- system_capability

const ds_option_desc k_system_cap_opts[] = {MD_STR(SystemCapability, reset_config_support, 0, 1)};
// Root only, although the segment shares the name "capability" with segments that admin accounts
// may read.
const ds_segment_desc k_system_cap_seg[] = {
    MD_SEG("capability", DS_LIMIT_RO, DS_ACCESS_ROOT, SystemCapability, k_system_cap_opts)};
const ds_section_desc k_system_cap_sec[] = {{"capability", 1, k_system_cap_seg}};
// Here the table is named after the module while its section and segment are called "capability".
// In smart_detection and linkage_capability the table is called "capability" too, so a path cannot
// be copied from those by changing the module name alone.
const ds_table_desc k_system_cap_tables[] = {{"system_capability", DS_ATTR_STATIC, 0, 0, 1, k_system_cap_sec}};

// ---- detection_capability

const ds_option_desc k_detection_cap_opts[] = {MD_STR(DetectionCapability, detection_mutex_capability, 0, 1)};
const ds_option_desc k_mutex_cap_opts[] = {MD_STR(DetectionMutexCapability, reboot, 0, 1)};
// 46 elements of one byte each, 46 bytes in all. Both lists of an entry share this descriptor, so
// they always have the same capacity.
const ds_array_extra k_mutex_list_extra = MD_INT_ARRAY(46, OPT_TYPE_UINT8, 1);
// The id takes byte 0, the supported list bytes 1 to 46 and the unsupported list bytes 47 to 92,
// which makes 93 bytes without padding. A change to the list length moves the second list's offset
// and both sizes.
const ds_option_desc k_mutex_entry_opts[] = {
    MD_U8(DetectionMutexEntry, id, 0),
    MD_ARR(DetectionMutexEntry, supported_list, 1, 46, k_mutex_list_extra),
    MD_ARR(DetectionMutexEntry, unsupported_list, 47, 46, k_mutex_list_extra),
};
const ds_segment_desc k_detection_cap_seg[] = {
    MD_SEG("capability", DS_LIMIT_RO, DS_ACCESS_ROOT, DetectionCapability, k_detection_cap_opts)};
const ds_segment_desc k_mutex_cap_seg[] = {
    MD_SEG("detection_mutex_capability", DS_LIMIT_RO, DS_ACCESS_ROOT, DetectionMutexCapability, k_mutex_cap_opts)};
// A list table has no section array. This segment serves as the pattern for its entries and is
// handed to the table row directly.
const ds_segment_desc k_mutex_list_tmpl[] = {
    MD_SEG("detection_mutex_list", DS_LIMIT_RO, DS_ACCESS_ROOT, DetectionMutexEntry, k_mutex_entry_opts)};
const ds_section_desc k_detection_cap_sec[] = {{"capability", 1, k_detection_cap_seg}};
const ds_section_desc k_mutex_cap_sec[] = {{"detection_mutex_capability", 1, k_mutex_cap_seg}};
// The first two rows are single records that point to sections. The third is a list: it has the
// list attribute and the preallocation flag, and it points to the segment template instead.
const ds_table_desc k_detection_cap_tables[] = {
    {"capability", DS_ATTR_STATIC, 0, 0, 1, k_detection_cap_sec},
    {"detection_mutex_capability", DS_ATTR_STATIC, 0, 0, 1, k_mutex_cap_sec},
    {"detection_mutex_list", DS_ATTR_LIST_STATIC, DS_TABLE_PREALLOC, 4, 1, k_mutex_list_tmpl},
};

// ---- wait_time

const ds_option_desc k_wait_time_opts[] = {MD_U32(WaitTime, wait_time_upgrade, 0)};
// One u32 that only root may read. It is static like the rest, so a new value has to come from the
// default configuration.
const ds_segment_desc k_wait_time_seg[] = {MD_SEG("wait_time", DS_LIMIT_RO, DS_ACCESS_ROOT, WaitTime, k_wait_time_opts)};
const ds_section_desc k_wait_time_sec[] = {{"wait_time", 1, k_wait_time_seg}};
const ds_table_desc k_wait_time_tables[] = {{"wait_time", DS_ATTR_STATIC, 0, 0, 1, k_wait_time_sec}};

// ---- gpio and pwm

MD_NAMES(k_wifi_ctl_type, "0", "1");
// Every field takes 4 bytes, the enumerated wifi_ctl_type at 8 included, so the 21 rows cover 84
// bytes. reset_gpio at 44 is listed before white_led_gpio at 40: the offsets are right for their
// fields, and only the order of the answer differs from the layout.
const ds_option_desc k_gpio_cfg_opts[] = {
    MD_U32(GpioCfg, audio_speaker_enable_gpio, 0),
    MD_U32(GpioCfg, ext_speaker_enable_gpio, 4),
    MD_ENUM(GpioCfg, wifi_ctl_type, 8, k_wifi_ctl_type),
    MD_U32(GpioCfg, wifi_enable, 12),
    MD_U32(GpioCfg, wifi_enable_gpio_active_low, 16),
    MD_U32(GpioCfg, boot_led_gpio, 20),
    MD_U32(GpioCfg, led_gpio_active_low, 24),
    MD_U32(GpioCfg, red_led_gpio, 28),
    MD_U32(GpioCfg, green_led_gpio, 32),
    MD_U32(GpioCfg, blue_led_gpio, 36),
    MD_U32(GpioCfg, reset_gpio, 44),
    MD_U32(GpioCfg, white_led_gpio, 40),
    MD_U32(GpioCfg, reset_gpio_press, 48),
    MD_U32(GpioCfg, lens_mask_gpio, 52),
    MD_U32(GpioCfg, lens_mask_gpio_press, 56),
    MD_U32(GpioCfg, lineout_gpio, 60),
    MD_U32(GpioCfg, audio_input_sw_gpio, 64),
    MD_U32(GpioCfg, audio_input_sw_linein_gpio_value, 68),
    MD_U32(GpioCfg, check_linein_gpio, 72),
    MD_U32(GpioCfg, check_linein_success_gpio_value, 76),
    MD_U32(GpioCfg, disassemble_alarm_gpio, 80),
};
// The pin number is a single byte, but the switches start at 4 and 8, so bytes 1 to 3 are padding.
// The offsets have to follow the structure's alignment, not the sum of the field sizes.
const ds_option_desc k_gpio_led_opts[] = {
    MD_U8(GpioLed, gpio, 0),
    MD_SW(GpioLed, active_low, 4),
    MD_SW(GpioLed, default_on, 8),
};
const ds_segment_desc k_gpio_cfg_seg[] = {MD_SEG("gpio_cfg", DS_LIMIT_RO, DS_ACCESS_ROOT, GpioCfg, k_gpio_cfg_opts)};
// The entry pattern for the gpio_led list, used like the one for detection_mutex_list.
const ds_segment_desc k_gpio_led_tmpl[] = {MD_SEG("gpio_led", DS_LIMIT_RO, DS_ACCESS_ROOT, GpioLed, k_gpio_led_opts)};
const ds_section_desc k_gpio_cfg_sec[] = {{"gpio_cfg", 1, k_gpio_cfg_seg}};
// gpio_cfg is one fixed record with a named field per pin, while gpio_led is a list whose entries
// each carry their own pin, polarity and default state.
const ds_table_desc k_gpio_tables[] = {
    {"gpio_cfg", DS_ATTR_STATIC, 0, 0, 1, k_gpio_cfg_sec},
    {"gpio_led", DS_ATTR_LIST_STATIC, DS_TABLE_PREALLOC, 4, 1, k_gpio_led_tmpl},
};

// Three u32 values at 0, 4 and 8, 12 bytes in all. They are kept apart from the GPIO numbers for
// the same three colours in gpio_cfg, under a module of their own.
const ds_option_desc k_pwm_opts[] = {
    MD_U32(PwmCfg, red_led_port, 0),
    MD_U32(PwmCfg, green_led_port, 4),
    MD_U32(PwmCfg, blue_led_port, 8),
};
const ds_segment_desc k_pwm_seg[] = {MD_SEG("pwm_cfg", DS_LIMIT_RO, DS_ACCESS_ROOT, PwmCfg, k_pwm_opts)};
const ds_section_desc k_pwm_sec[] = {{"pwm_cfg", 1, k_pwm_seg}};
const ds_table_desc k_pwm_tables[] = {{"pwm_cfg", DS_ATTR_STATIC, 0, 0, 1, k_pwm_sec}};

// These modules consist of a name and tables. They need no check or watch because every segment is
// read-only. A module that gains a writable table would need a full descriptor, as audio_config
// has.
const ds_module_desc k_function = MD_TABLES_ONLY("function", k_function_tables);
const ds_module_desc k_smart_detection = MD_TABLES_ONLY("smart_detection", k_smart_detection_tables);
const ds_module_desc k_linkage = MD_TABLES_ONLY("linkage_capability", k_linkage_tables);
const ds_module_desc k_ai_enhance = MD_TABLES_ONLY("ai_enhance_capability", k_ai_tables);
const ds_module_desc k_system_capability = MD_TABLES_ONLY("system_capability", k_system_cap_tables);
// Covers both the single records and the mutex list, so one registration brings in all three
// tables.
const ds_module_desc k_detection_capability = MD_TABLES_ONLY("detection_capability", k_detection_cap_tables);
const ds_module_desc k_wait_time = MD_TABLES_ONLY("wait_time", k_wait_time_tables);
const ds_module_desc k_gpio = MD_TABLES_ONLY("gpio", k_gpio_tables);
const ds_module_desc k_pwm = MD_TABLES_ONLY("pwm", k_pwm_tables);

} // namespace

// Makes every module of the groups above known to the model registry. A descriptor without a call
// here stays unreachable, since all of them are local to this unit.
extern "C" void capability_models_register(void)
{
    // The name is written out here as well as in the descriptor, so a rename has to be made in
    // both places. The registry is given the descriptor's address, which stays valid because the
    // descriptors are namespace-scope constants.
    models_register_module("function", &k_function);
    models_register_module("smart_detection", &k_smart_detection);
    models_register_module("linkage_capability", &k_linkage);
    models_register_module("ai_enhance_capability", &k_ai_enhance);
    models_register_module("system_capability", &k_system_capability);
    models_register_module("detection_capability", &k_detection_capability);
    models_register_module("wait_time", &k_wait_time);
    models_register_module("gpio", &k_gpio);
    models_register_module("pwm", &k_pwm);
}
