// The shared data models of the core: device identity (factory mirror,
// device description, firmware header, brand texts, lens), accounts (root,
// admin and guest accounts, the third account of the RTSP and ONVIF clients,
// the share password, the password-transport key pair, the factory state),
// basic system settings, and the capability, hardware and audio models.
//
// core_shared_models_register() registers these models in one fixed order;
// the process's model list (app/models.cpp) runs it first, before the
// subsystems' models.
//
// The records below are the packed values of the sections, as ds_read and
// ds_advanced_write move them (host byte order). A table that the models do
// not name otherwise is named after its section, so hooks register on
// (module, section, section): for example ("user_management", "root", "root").
//
// Callbacks, hooks and checks run on the event loop.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/datastore/ds_request.h"

#ifdef __cplusplus
extern "C" {
#endif

// Returns nothing because there is no failure to report: a module that goes through
// models_register_module and is refused prints an ASSERT line, flushes it and aborts the process.
// Call it once the datastore can accept modules.
void core_shared_models_register(void);

// ---------------------------------------------------------------- error codes

enum models_error_code {
    // Every code is written out because the values do not form a sequence. An enumerator added
    // without a value takes the one before it plus one: after MODELS_ERR_INVALID_DOMAIN that would
    // be -40315, an arbitrary code that still compiles.
    MODELS_ERR_INVALID_IP = -40301,
    MODELS_ERR_INVALID_DOMAIN = -40316,
    MODELS_ERR_ENCRYPT_TYPE = -50930,
    MODELS_ERR_TIME_MODE = -60312,
    MODELS_ERR_TEXT_LENGTH = -60333,
    MODELS_ERR_USER_EXISTS = -60509,
    MODELS_ERR_MANUAL_TIME = -61911,
    MODELS_ERR_UNKNOWN_TIME_MODE = -62301,
    MODELS_ERR_MIC_SAMPLING_RATE = -64202,
    MODELS_ERR_MIC_CHANNELS = -64203,
    MODELS_ERR_MIC_ENCODE_TYPE = -64204,
    MODELS_ERR_MIC_VOLUME = -64206,
};

// ---------------------------------------------------------------- device identity

#define ZT_MANAGE_INFO_PATH "/zt_manage/info"
#define ZT_MANAGE_FACTORY_MODE_PATH "/zt_manage/factory_mode"

// "/zt_manage/info": the mirror of the factory-information record.
typedef struct __attribute__((packed)) ZtManageInfo {
    // Six raw bytes without a terminator, so compare with memcmp. The texts after it are one byte
    // longer than their option length: pin has an option length of 8 and 9 bytes here, which puts
    // dev_id at 6 + 9 = 15.
    uint8_t mac[6];
    char pin[9];
    char dev_id[41];
    char hw_id[33];
    char hw_id_des[129];
    char flash_sign[257];
    char dev_name[56];
    char hw_ver[15];
    char qr_code[257];
    char test_info[257];
    char focal_length[9];
    char codec_type[2];
    // Occupies offsets 1071 to 1103, which is why the option table jumps from codec_type at 1069
    // to region at 1104. Without this field region would move to 1071 and fail the offset
    // assertion of its option.
    char oem_id[33];       // no option: filled from the factory record only
    char region[3];
    // Fills 1107 to 1162, the end of the record. With no option to check its place or width, only
    // the size assertion of 1163 notices a change here.
    char lens_name[56];    // no option: empty on a single-lens device
} ZtManageInfo;

// The stain-test station: 1 when the MAC address of "/zt_manage/info" is the
// station's, else 0; a failed read logs `fail_text` (when not NULL) under the
// caller's log module at `level` and answers 0.
int stain_test_needed(const char *fail_text, int log_module, int log_submodule, int level);
const uint8_t *stain_test_station_mac(void);

typedef struct __attribute__((packed)) ZtManageFactoryMode {
    uint32_t enabled;
} ZtManageFactoryMode;

#define DEVICE_INFO_INFO_PATH "/device_info/info"
// The path names module and section only. The table behind it is "info", shared with the other
// section of this module, so a hook for basic_info cannot assume a table of the same name.
#define DEVICE_INFO_BASIC_PATH "/device_info/basic_info"

// Packing lowers the alignment of the record to 1, so it may start at any address. Read the
// numbers through the struct; a plain uint32_t pointer to a member may be misaligned.
typedef struct __attribute__((packed)) DeviceInfo {
    char device_model[65];
    char device_name[56];
    char manufacturer_name[65];
    char sw_version[65];
    char hw_version[15];
    char model_description[65];
    // The texts end at 331. Packing inserts no padding of its own, so this byte is what puts
    // cover_reg_num at 332, a multiple of four.
    uint8_t reserved0[1];
    uint32_t cover_reg_num;
    uint32_t md_reg_num;
    uint32_t roi_reg_num;
    uint32_t ppd_reg_num;
    uint32_t fss_reg_num;
    uint32_t fss_banned_reg_num;
    // Covers 356 to 363, a range without options, and holds product_id at 364 where the option
    // table expects it.
    uint8_t reserved1[8];
    uint32_t product_id;
    uint32_t vendor_id;
    uint32_t isp_version;
    char isp_sw_version[65];
    // isp_sw_version ends at 441; these three bytes round the record up to 444.
    uint8_t reserved2[3];
} DeviceInfo;

// Made of bytes and byte arrays alone, so nothing needs aligning: there are no reserved bytes and
// the size is the odd 697.
typedef struct __attribute__((packed)) DeviceBasicInfo {
    uint8_t features;
    uint8_t mobile_access;
    uint8_t mac[6];
    char device_alias[65];
    char device_name[56];
    char device_info[65];
    char sw_version[65];
    char hw_version[15];
    char device_model[65];
    char device_type[101];
    char barcode[257];
} DeviceBasicInfo;

// "/zt_header/zt_header": the firmware and flash header.
typedef struct __attribute__((packed)) ZtHeader {
    uint32_t tag_version;
    // 19 characters and a terminator, which together bring load_addr to offset 24.
    char magic_num[20];
    uint32_t load_addr;
    uint32_t entry_point;
    // The two 16-bit fields share the word at 32, so partition_num follows at 36. Widening one of
    // them shifts the rest of the header by two bytes.
    uint16_t vendor_id;
    uint16_t zone_code;
    uint32_t partition_num;
    // From here to jffs2_len run nine pairs of offset and length, eight bytes a pair: 40 + 9 * 8 =
    // 112, where factory_info_crc starts. A new pair would push all the checksum fields back.
    uint32_t fac_boot_offset;
    uint32_t fac_boot_len;
    uint32_t fac_info_offset;
    uint32_t fac_info_len;
    uint32_t radio_offset;
    uint32_t radio_len;
    uint32_t config_offset;
    uint32_t config_len;
    uint32_t uboot_offset;
    uint32_t uboot_len;
    uint32_t zthead_offset;
    uint32_t zthead_len;
    uint32_t kernel_offset;
    uint32_t kernel_len;
    uint32_t romfs_offset;
    uint32_t romfs_len;
    uint32_t jffs2_offset;
    uint32_t jffs2_len;
    // Raw bytes, described as a hex stream: md::extent adds no terminator, so the option length of
    // 16 equals the field width. Do not pass this or the other byte arrays of the header to string
    // functions, as a zero byte may occur anywhere.
    uint8_t factory_info_crc[16];
    uint8_t radio_crc[16];
    uint8_t uboot_crc[16];
    uint8_t firmware_crc[16];
    uint8_t fw_id[16];
    // Twelve bytes where its neighbours have 16, so fw_id_bl_num lands on 192 + 12 = 204.
    uint8_t fw_des[12];
    uint32_t fw_id_bl_num;
    uint8_t serviceCRC[16];
    uint32_t isVerified;
    uint32_t jffs2RealFsLen;
} ZtHeader;

typedef struct __attribute__((packed)) BrandSpecInfo {
    // The widths in this record include the terminator and the options are one shorter: 128 bytes
    // here for a text of at most 127 characters. Filling the array completely would leave no room
    // for the terminator.
    char factory_mode_str[128];
    char device_type[64];
    char data_file_prefix[8];
    char manufacturer[16];
    char copyright[64];
    char onvif_name[32];
    char pwr_mix_key[32];
    uint8_t app_type;
} BrandSpecInfo;

typedef struct __attribute__((packed)) LensInfo {
    // A number here, while ZtManageInfo.focal_length is a text of up to eight characters, so
    // moving a value between the two needs a conversion, not a copy.
    uint32_t focal_length;
    uint32_t max_focal_length;
} LensInfo;

// ---------------------------------------------------------------- accounts

#define FACTORY_STATUS_PATH "/factory_status/status"
#define FACTORY_LAST_STATUS_PATH "/factory_status/last_status"
#define USER_ROOT_PATH "/user_management/root"
#define USER_ADMIN_TABLE_PATH "/user_management/admin"
#define USER_GUEST_TABLE_PATH "/user_management/guest"
#define USER_THIRD_ACCOUNT_PATH "/user_management/third_account"
#define USER_DEVICE_SHARE_PATH "/user_management/device_share"
#define RSA_KEY_PATH "/encrypt_params/rsa_key"
#define USER_TABLE_SIZE 16

// The factory-default credential of the root account: while root's stored
// passwd equals it the device is in factory state. The legacy value of
// older firmware is replaced by it at the next change of the root account.
#define FACTORY_DEFAULT_PASSWD "5C081A0CFCE95070CF900CAB71F7DC2DA940A26F6DF0CB54C694093C309662BF"
// With 15 characters it cannot equal a stored SHA-256 digest, which has 64 hex digits, so
// comparing passwd with it cannot mistake one for the other.
#define LEGACY_FACTORY_PASSWD "Ab3dE5gH7jK9mN1"

typedef struct __attribute__((packed)) FactoryStatus {
    uint32_t status;
} FactoryStatus;

// One account of root, admin_N or guest_N (guests have no factory_passwd
// option; the field is there all the same).
typedef struct __attribute__((packed)) UserAccount {
    char username[33];
    // Exactly fits the output of user_management_passwd_digest: 64 hex digits and the terminator.
    char passwd[65];
    char comment[61];
    char ciphertext[241];
    char factory_passwd[33];
    // The five texts take 33 + 65 + 61 + 241 + 33 = 433 bytes; three more place encrypt_type at
    // 436.
    uint8_t reserved[3];
    // Holds the position in the list of names, not the digit itself: the text "1" is stored as 0
    // and "3" as 2. A zeroed record therefore means "1".
    uint32_t encrypt_type;   // index of "1", "2", "3"
} UserAccount;

typedef struct __attribute__((packed)) ThirdAccount {
    char username[33];
    // Half the width of UserAccount.passwd: it takes 32 characters, so the 64-digit digest of a
    // root, admin or guest account does not fit here.
    char passwd[33];
    char comment[61];
    char ciphertext[241];
    // No reserved bytes before it, because the texts add up to 368, already a multiple of four.
    uint32_t encrypt_type;
    uint32_t enabled;
} ThirdAccount;

typedef struct __attribute__((packed)) DeviceShare {
    char sharepwd[33];
} DeviceShare;

typedef struct __attribute__((packed)) RsaKeyRecord {
    char rsa_public_key_pem[512];
    char rsa_private_key_pem[1024];
    // 5 * 17 = 85 bytes, with nonce i starting at i * 17, so the third one (index 2) is at 34.
    // Used as one string, the array shows just the first nonce, since each terminator ends it.
    char nonce[85];            // five 16-character nonces, each terminated
    uint8_t reserved[3];
    // Must stay within 0 to 4. Index 4 starts at 68 and its terminator is the last byte of the
    // array, at 84; index 5 would start at 85, in the reserved bytes.
    uint32_t nonce_index;      // no option: the nonce handed out next (0..4)
} RsaKeyRecord;

// Reads root's passwd and sets "/factory_status/status" (replacing the
// legacy credential first). 0 or -1.
int factory_status_refresh(void);

// The stored form of a password the client sent in clear (after RSA
// transport decryption): SHA-256 of the text as 64 upper-case hex digits,
// the same digest text the login challenge and the stream Digest use. The
// plaintext is never stored. 0, or -1 for a null argument.
int user_management_passwd_digest(const char *plain, size_t len, char out[65]);

// Decrypts base64 ciphertext with the key record's private key. 0 with the
// plaintext in `out` (33 bytes, zeroed by the caller), or -1 (also for a
// plaintext of 33 characters or more).
int user_management_decrypt_passwd(const char *ciphertext, char out[33]);

// Hooks and callbacks (exported for the login code and the tests).
int user_management_check(ds_bin_area *candidate);
int user_management_get_current_user(ds_request *req, struct json_object *answer);
// Takes the same parameters as system_basic_set and system_sys_set, so code that calls set hooks
// through one pointer type can take any of the three.
int user_management_pre_set_passwd(ds_request *req, int method, const char *section, struct json_object *obj,
                                   int is_list);

// ---------------------------------------------------------------- system

#define SYSTEM_SYS_PATH "/system/sys"
#define SYSTEM_BASIC_PATH "/system/basic"
#define SYSTEM_NTP_PATH "/system/ntp"
#define SYSTEM_DST_PATH "/system/dst"
#define SYSTEM_LAST_ALARM_PATH "/system/last_alarm_info"
// Declared by no module: reads of it fail and count as 0.
#define CLOUD_STORAGE_UPLOAD_ENABLE_PATH "/cloud_storage/upload_enable"

typedef struct __attribute__((packed)) SystemDeviceStatus {
    uint8_t device_status;
} SystemDeviceStatus;

typedef struct __attribute__((packed)) SystemClockStatus {
    // Unsigned, so the count goes on past 2147483647, which a signed field would reach in January
    // 2038, up to 4294967295 in February 2106. Convert to a wider type before subtracting, or an
    // earlier time minus a later one wraps to a huge value.
    uint32_t seconds_from_1970;
} SystemClockStatus;

typedef struct __attribute__((packed)) SystemSys {
    char dev_alias[33];
    // dev_alias ends at 33, and three bytes put diagnose_mode at 36. The same step after avatar,
    // from 73 to 76, aligns longitude.
    uint8_t reserved0[3];
    uint32_t diagnose_mode;
    char avatar[33];
    uint8_t reserved1[3];
    // Fixed point with four decimals: 12.3456 degrees is stored as 123456, and -180 degrees as
    // -1800000, so the field needs its sign and more than 16 bits. Divide by 10000.0, as an
    // integer division would drop the fraction.
    int32_t longitude;   // degrees times 10000
    int32_t latitude;
} SystemSys;

typedef struct __attribute__((packed)) SystemBasic {
    uint32_t timing_mode;   // 0 manual, 1 ntp
    char timezone[33];
    char zone_id[65];
    // 4 + 33 + 65 = 102, and these two bytes round the record up to 104.
    uint8_t reserved[2];
} SystemBasic;

typedef struct __attribute__((packed)) SystemNtp {
    char server[256];
} SystemNtp;

typedef struct __attribute__((packed)) SystemDst {
    // Signed here but unsigned in SystemDstManual. The width is the same, yet a comparison that
    // mixes the two fields converts the signed one to unsigned.
    int32_t enabled;
    int32_t synced;
    int32_t has_rule;
    char dst_rule[65];
    uint8_t reserved[3];
} SystemDst;

typedef struct __attribute__((packed)) SystemDstManual {
    uint32_t enabled;
    int32_t synced;
    int32_t dst_savings;
    // The first of nine texts of 65 bytes. With the three numbers before them they end at 12 + 9 *
    // 65 = 597, and the reserved bytes complete 600. The month, week, day and hour are texts too,
    // so parse them before calculating.
    char dst_offset[65];
    char start_month[65];
    char start_week[65];
    char start_day[65];
    char start_hour[65];
    char end_month[65];
    char end_week[65];
    char end_day[65];
    char end_hour[65];
    uint8_t reserved[3];
} SystemDstManual;

typedef struct __attribute__((packed)) SystemOnboardingStatus {
    int32_t finished;
    int32_t eth_plugged;
    int32_t wifi_reset;
} SystemOnboardingStatus;

typedef struct __attribute__((packed)) SystemLastAlarmInfo {
    uint32_t last_alarm_time;
    char last_alarm_type[33];
    uint8_t reserved[3];
} SystemLastAlarmInfo;

typedef struct __attribute__((packed)) SmartDataStatus {
    uint32_t enabled;
} SmartDataStatus;

int system_check(ds_bin_area *candidate);
int system_basic_get(ds_request *req, struct json_object *answer);
int system_basic_set(ds_request *req, int method, const char *section, struct json_object *obj, int is_list);
int system_sys_get(ds_request *req, struct json_object *answer);
int system_sys_set(ds_request *req, int method, const char *section, struct json_object *obj, int is_list);
int system_last_alarm_get(ds_request *req, struct json_object *answer);

// ---------------------------------------------------------------- capabilities

#define FUNCTION_MODULE_SPEC_PATH "/function/module_spec"

// "/function/module_spec": one-character texts are "1" (yes) or "0".
typedef struct __attribute__((packed)) FunctionModuleSpec {
    // A text of one character and its terminator. Test the character, led[0] == '1': the array
    // itself is non-null in a condition, and the character '0' is non-zero, so both count as true
    // even for "0".
    char led[2];
    char change_password[2];
    char local_storage[2];
    char timing_reboot[2];
    char ota_upgrade[2];
    char msg_push[2];
    char msg_alarm[2];
    char linkage_capability[2];
    char motor[2];
    char ptz[2];
    char backlight_coexistence[2];
    char ir_exposure_control[2];
    char ir_led_pwm_control[2];
    char video_share[2];
    char smart_ir_exposure_control[2];
    char fish_eye[2];
    char custom_area_compensation[2];
    char custom_auto_mode_exposure_level[2];
    char video_detection_digital_sensitivity[2];
    char multi_user[2];
    char daynight_subdivision[2];
    char playback_scale[2];
    char lens_mask[2];
    char target_track[2];
    char wireless_hotspot[2];
    char wifi_connection_info[2];
    char video_message[2];
    char ftp_client[2];
    char email_client[2];
    char smart_detection[2];
    char ai_enhance_capability[2];
    char iris_first[2];
    char wide_range_inf_sensitivity[2];
    char wifi_cascade_connection[2];
    char network_connection_type[2];
    char image_capability[2];
    char image_style_capability[2];
    char smart_msg_push_capability[2];
    char record_audio_switch[2];
    char device_share_blacklist_support[2];
    char force_iframe_support[2];
    char media_encrypt[2];
    char auth_encrypt[2];
    char client_info[2];
    char http_system_state_audio_support[2];
    char smart_codec[2];
    char osd_capability[2];
    char picture_plan_capability[2];
    char reonboarding[2];
    char verification_change_password[2];
    char dulo_msg_push[2];
    char dulo[2];
    char dulo_config[2];
    char alarm_in_enable[2];
    char alarm_out_enable[2];
    char multicast[2];
    char capture_enable[2];
    char custom_white_balance[2];
    char personalized_audio_alarm[2];
    char corridor_mode[2];
    char multi_sensor[2];
    char auto_ip_configurable[2];
    char weather_forecast[2];
    char sound_target_track[2];
    char target_track_capability[2];
    char audio_lib[2];
    char audio_alarm_clock[2];
    char gb28181[2];
    char remote_upgrade[2];
    char lte[2];
    // A number kept as text: three characters and the terminator, so 999 is the largest decimal
    // value that fits.
    char record_max_slot_cnt[4];
    char arming_schedule_max_num[4];
    // Lies at 148, after 70 fields of two bytes and two of four, and so needs no reserved bytes.
    // An odd number of two-byte flags added above would misalign it.
    uint32_t stream_max_sessions;
    // A plain number, unlike the text flags around it: compare with 2, not with '2'. From the next
    // field on the record holds byte arrays alone, so the odd offset 153 does no harm.
    uint8_t alarm_out_num;
    char app_version[8];
    char greeter[8];
    char storage_api_version[8];
    char privacy_mask_api_version[8];
    char passenger_flow[8];
    char heatmap[8];
    char ssl_cer_version[8];
    char cloud_storage_version[8];
    char vorn_care_version[8];
    char ae_weighting_table_resolution[8];
    char wb_weighting_table_resolution[8];
    char doorbell[8];
    char playback_version[8];
    char license_plate_recognition[8];
    char led_screen_display_capability[8];
    // A list of texts in fixed slots: two slots of eight bytes, each for seven characters and a
    // terminator. Slot i starts i * 8 bytes into the field, whatever the length of the text before
    // it.
    char video_codec[2][8];
    // Still a list although it has one slot, so the text is element 0.
    char streaming_support_versions[1][8];
    char relay_support_versions[1][8];
    char p2p_support_versions[1][8];
    char main_bitrate[2][8];
    char minor_bitrate[2][8];
    char network[2][16];
    char events[2][16];
    char event_notification[3][16];
    char playback[3][16];
    char preview[3][16];
    char audio[2][16];
    char record_type[2][16];
    char exstreams[4][16];
    char device_share[5][16];
    char msg_alarm_list[2][16];
    char msg_alarm_separate_list[2][16];
    char config_recovery[8][16];
    char main_resolutions[2][16];
    char minor_resolutions[2][16];
    char image_list[9][64];
    // 32 slots of 64 bytes make 2048 of the record's 4156 bytes. Keep that in mind before placing
    // a FunctionModuleSpec on a small thread stack.
    char new_version_capability_list[32][64];
    char download[2][16];
    char ai_enhance_range[5][64];
    char ai_firmware_upgrade[2];
    char music_player[2];
    char bt_player[2];
    char dlna[2];
    char storage_capability[2];
    char diagnose[2];
    char diagnose_capability[2];
    char doorbell_capability[2];
    char battery[2];
    char system_capability[2];
    char detection_capability[2];
    char ai_cloud_assistant[8];
    char alarm_io_capability[2];
    char dulo_thumbnail[2][64];
    // The fields end at 4153; three bytes complete 4156, a multiple of four.
    uint8_t reserved[3];
} FunctionModuleSpec;

typedef struct __attribute__((packed)) SmartDetectionCapability {
    // 25 fields of two bytes give the asserted 50. Two swapped fields would leave the size
    // unchanged, so the size assertion cannot notice a wrong order.
    char linecrossing_detection[2];
    char intrusion_detection[2];
    char regionentrance_detection[2];
    char regionexiting_detection[2];
    char loitering_detection[2];
    char gathering_detection[2];
    char fastmoving_detection[2];
    char parking_detection[2];
    char unattendedbaggage_detection[2];
    char abandonandtaken_detection[2];
    char objectremove_detection[2];
    char face_detection[2];
    char scenechange_detection[2];
    char defocus_detection[2];
    char audioexception_detection[2];
    char overline_detection[2];
    char vehicle_detection[2];
    char smart_data[2];
    char people_detection[2];
    char peoplevisit_detection[2];
    char people_detection_capability[2];
    char cry_detection[2];
    char pir_detection[2];
    char disassemble_detection[2];
    char fallingobject_detection[2];
} SmartDetectionCapability;

typedef struct __attribute__((packed)) LinkageCapability {
    // One 64-byte text in each of nine fields, 576 bytes in all. These are single texts, not slot
    // lists like those of FunctionModuleSpec.
    char sound_alarm_capability[64];
    char light_alarm_capability[64];
    char record_capability[64];
    char capture_capability[64];
    char msg_push_capability[64];
    char alarm_out_capability[64];
    char sd_card_pic_capability[64];
    char ftp_capability[64];
    char target_track_capability[64];
} LinkageCapability;

typedef struct __attribute__((packed)) AiTraditionalEnhance {
    char people_enhance_ver[17];
    char vehicle_enhance_ver[17];
    char ebike_enhance_ver[17];
    char contant_alarm_ver[17];
    char non_vehicle_enhance_ver[17];
} AiTraditionalEnhance;

typedef struct __attribute__((packed)) AiFaceEnhance {
    char face_gallery_ver[5];
    char face_compare_ver[5];
    char face_snapshot_ver[5];
    char search_pic_for_pic_ver[5];
} AiFaceEnhance;

typedef struct __attribute__((packed)) AiPeopleGallery {
    char people_gallery_ver[5];
} AiPeopleGallery;

typedef struct __attribute__((packed)) SystemCapability {
    char reset_config_support[2];
} SystemCapability;

typedef struct __attribute__((packed)) DetectionCapability {
    char detection_mutex_capability[2];
} DetectionCapability;

typedef struct __attribute__((packed)) DetectionMutexCapability {
    char reboot[2];
} DetectionMutexCapability;

typedef struct __attribute__((packed)) DetectionMutexEntry {
    uint8_t id;
    // Numbers, not text, so no byte is set aside for a terminator. Both lists have room for 46
    // entries, and 1 + 46 + 46 gives the 93 bytes of the record; in an array of entries, entry n
    // starts at n * 93.
    uint8_t supported_list[46];
    uint8_t unsupported_list[46];
} DetectionMutexEntry;

typedef struct __attribute__((packed)) WaitTime {
    uint32_t wait_time_upgrade;
} WaitTime;

#define GPIO_CFG_PATH "/gpio/gpio_cfg"
#define GPIO_NONE 999

typedef struct __attribute__((packed)) GpioCfg {
    uint32_t audio_speaker_enable_gpio;
    uint32_t ext_speaker_enable_gpio;
    // Here the index and the digit happen to agree, "0" being 0 and "1" being 1, which is not so
    // for the encrypt_type of the accounts.
    uint32_t wifi_ctl_type;   // index of "0", "1"
    uint32_t wifi_enable;
    uint32_t wifi_enable_gpio_active_low;
    uint32_t boot_led_gpio;
    uint32_t led_gpio_active_low;
    uint32_t red_led_gpio;
    uint32_t green_led_gpio;
    uint32_t blue_led_gpio;
    uint32_t white_led_gpio;
    uint32_t reset_gpio;
    uint32_t reset_gpio_press;
    uint32_t lens_mask_gpio;
    uint32_t lens_mask_gpio_press;
    uint32_t lineout_gpio;
    uint32_t audio_input_sw_gpio;
    uint32_t audio_input_sw_linein_gpio_value;
    uint32_t check_linein_gpio;
    uint32_t check_linein_success_gpio_value;
    uint32_t disassemble_alarm_gpio;
} GpioCfg;

typedef struct __attribute__((packed)) GpioLed {
    // One byte, so GPIO_NONE does not fit: 999 would be cut to 231. That marker works just with
    // the 32-bit pin fields, such as those of GpioCfg.
    uint8_t gpio;
    uint8_t reserved[3];
    uint32_t active_low;
    uint32_t default_on;
} GpioLed;

typedef struct __attribute__((packed)) PwmCfg {
    uint32_t red_led_port;
    uint32_t green_led_port;
    uint32_t blue_led_port;
} PwmCfg;

// ---------------------------------------------------------------- audio

#define AUDIO_MIC_CAPABILITY_PATH "/audio_capability/device_microphone"
#define AUDIO_MICROPHONE_PATH "/audio_config/microphone"

typedef struct __attribute__((packed)) AudioDeviceMicrophone {
    // 16 slots for names of up to 15 characters. This list and the bitrates take 256 bytes each,
    // so sampling_rate starts at 512.
    char encode_type[16][16];
    char bitrate[16][16];
    char sampling_rate[8][8];
    // One text of up to seven characters, not a list: channels[1] is its second character, while
    // sampling_rate[1] is a whole text.
    char channels[8];
    char volume[2];
    char mute[2];
    char input_device_type[2];
    char noise_cancelling[2];
    char echo_cancelling[2];
    char half_duplex[2];
    char vad[2];
    char aec[2];
    char input_device_support_auto[2];
} AudioDeviceMicrophone;

typedef struct __attribute__((packed)) AudioCapability {
    char quick_audio_play[2];
} AudioCapability;

typedef struct __attribute__((packed)) AudioQuickPlay {
    char usrdefine_capability[8];
} AudioQuickPlay;

typedef struct __attribute__((packed)) AudioMicrophone {
    // Translate it with audio_config_sampling_rate_name and check for NULL before using the name.
    // A zeroed record selects "96", not an unset rate.
    uint32_t sampling_rate;   // index of the rate names, "96" first
    uint8_t channels;
    // One byte wider than a slot of AudioDeviceMicrophone.encode_type, so any name from that list
    // fits here. The other way round, a name of 16 characters would not.
    char encode_type[17];
    // encode_type runs from 5 to 21; two bytes move mute to 24.
    uint8_t reserved0[2];
    uint32_t mute;
    uint8_t volume;
    uint8_t reserved1[3];
    // Stored as the position in that list: 0 is "Auto", 1 "LineIn" and 2 "MicIn", so zeroed
    // storage means "Auto".
    uint32_t input_device_type;   // "Auto", "LineIn", "MicIn"
    uint32_t noise_cancelling;
    // At most 65535, while the capability record lists bitrates as texts. The two reserved bytes
    // after it bring echo_cancelling to 44.
    uint16_t bitrate;
    uint8_t reserved2[2];
    uint32_t echo_cancelling;
} AudioMicrophone;

typedef struct __attribute__((packed)) AudioMicrophoneAlgo {
    uint32_t ns;
    uint32_t hs;
    uint32_t aec;
    uint32_t sys_aec;
} AudioMicrophoneAlgo;

// The rate names of "sampling_rate", by stored index (NULL past the end).
const char *audio_config_sampling_rate_name(uint32_t index);
int audio_config_microphone_check(ds_bin_area *candidate);

#ifdef __cplusplus
}

// These assertions apply to C++ builds alone; a C file that includes the header compiles without
// them. They catch a changed total, while swapped fields of equal width are caught just where an
// option table checks the offsets. After a deliberate layout change, update the size here and the
// option offsets together.
static_assert(sizeof(ZtManageInfo) == 1163, "zt_manage info");
static_assert(sizeof(ZtManageFactoryMode) == 4, "zt_manage factory_mode");
static_assert(sizeof(DeviceInfo) == 444, "device_info info");
static_assert(sizeof(DeviceBasicInfo) == 697, "device_info basic_info");
static_assert(sizeof(ZtHeader) == 232, "zt_header");
static_assert(sizeof(BrandSpecInfo) == 345, "brand_spec info");
static_assert(sizeof(LensInfo) == 8, "lens_info info");
static_assert(sizeof(FactoryStatus) == 4, "factory_status");
static_assert(sizeof(UserAccount) == 440, "account");
static_assert(sizeof(ThirdAccount) == 376, "third account");
static_assert(sizeof(DeviceShare) == 33, "device_share");
static_assert(sizeof(RsaKeyRecord) == 1628, "rsa_key");
static_assert(sizeof(SystemDeviceStatus) == 1, "system device_status");
static_assert(sizeof(SystemClockStatus) == 4, "system clock_status");
static_assert(sizeof(SystemSys) == 84, "system sys");
static_assert(sizeof(SystemBasic) == 104, "system basic");
static_assert(sizeof(SystemNtp) == 256, "system ntp");
static_assert(sizeof(SystemDst) == 80, "system dst");
static_assert(sizeof(SystemDstManual) == 600, "system dst_manual");
static_assert(sizeof(SystemOnboardingStatus) == 12, "system onboarding_status");
static_assert(sizeof(SystemLastAlarmInfo) == 40, "system last_alarm_info");
static_assert(sizeof(SmartDataStatus) == 4, "smart_data status");
// After the byte at 152 the texts and lists run from 153 to 4153. Recount this total whenever a
// slot is added, since one more 64-byte slot already makes 4220 before any change to the reserved
// bytes.
static_assert(sizeof(FunctionModuleSpec) == 4156, "function module_spec");
static_assert(sizeof(SmartDetectionCapability) == 50, "smart_detection capability");
static_assert(sizeof(LinkageCapability) == 576, "linkage_capability");
static_assert(sizeof(AiTraditionalEnhance) == 85, "traditional_enhance");
static_assert(sizeof(AiFaceEnhance) == 20, "face_enhance");
static_assert(sizeof(AiPeopleGallery) == 5, "people_gallery");
static_assert(sizeof(SystemCapability) == 2, "system_capability");
static_assert(sizeof(DetectionCapability) == 2, "detection_capability capability");
static_assert(sizeof(DetectionMutexCapability) == 2, "detection_mutex_capability");
static_assert(sizeof(DetectionMutexEntry) == 93, "detection_mutex_list");
static_assert(sizeof(WaitTime) == 4, "wait_time");
static_assert(sizeof(GpioCfg) == 84, "gpio_cfg");
static_assert(sizeof(GpioLed) == 12, "gpio_led");
static_assert(sizeof(PwmCfg) == 12, "pwm_cfg");
static_assert(sizeof(AudioDeviceMicrophone) == 602, "device_microphone");
static_assert(sizeof(AudioCapability) == 2, "audio_capability capability");
static_assert(sizeof(AudioQuickPlay) == 8, "quick_audio_play");
// The three reserved runs of two, three and two bytes are part of these 48; without them the
// fields alone would take 41.
static_assert(sizeof(AudioMicrophone) == 48, "audio_config microphone");
static_assert(sizeof(AudioMicrophoneAlgo) == 16, "microphone_algo");
#endif
