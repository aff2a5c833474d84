// The settings of the six detector alarm modules: the data models
// people_detection, motion_detection, parking_detection,
// intrusion_detection, linecrossing_detection and tamper_detection, their
// records (the packed stored values other modules read with ds_read) and
// their checks. Every segment is root only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Registers the six models (tables and checks). Run from the module list.
void alarm_models_register(void);

// Error codes of the checks and region actions.
enum {
    ALARM_ERR_MD_SENSITIVITY = -61303,
    ALARM_ERR_OD_SENSITIVITY = -61503,
    ALARM_ERR_MD_REGION_NUM = -61301,
    ALARM_ERR_RECT = -60302,
    ALARM_ERR_SENSITIVITY = -64902,
    ALARM_ERR_THRESHOLD = -64903,
    ALARM_ERR_PERCENTAGE = -64904,
    ALARM_ERR_REGION_NUM = -64905,
    ALARM_ERR_REGION = -64906,
    ALARM_ERR_DIRECTION = -64915,
};

#define PEOPLE_DETECTION_PATH "/people_detection/detection"
#define PEOPLE_NOTIFY_PATH "/people_detection/notify_list"
#define PEOPLE_SCHEDULE_PATH "/people_detection/arming_schedule"
#define PEOPLE_REGION_PATH "/people_detection/region_info"
#define MOTION_DET_PATH "/motion_detection/motion_det"
#define MOTION_NOTIFY_PATH "/motion_detection/motion_notif_list"
#define MOTION_REGION_PATH "/motion_detection/region_info"
#define MOTION_TABLE_STATUS_PATH "/motion_detection/region_table_status"
#define MOTION_SENSITIVITY_PATH "/motion_detection/md_sensitivity"
#define PARKING_DETECTION_PATH "/parking_detection/detection"
#define PARKING_NOTIFY_PATH "/parking_detection/notify_list"
#define PARKING_SCHEDULE_PATH "/parking_detection/arming_schedule"
#define PARKING_REGION_PATH "/parking_detection/region_info"
#define INTRUSION_DETECTION_PATH "/intrusion_detection/detection"
#define INTRUSION_NOTIFY_PATH "/intrusion_detection/notify_list"
#define INTRUSION_SCHEDULE_PATH "/intrusion_detection/arming_schedule"
#define INTRUSION_REGION_PATH "/intrusion_detection/region_info"
#define LINECROSSING_DETECTION_PATH "/linecrossing_detection/detection"
#define LINECROSSING_NOTIFY_PATH "/linecrossing_detection/notify_list"
#define LINECROSSING_SCHEDULE_PATH "/linecrossing_detection/arming_schedule"
#define LINECROSSING_REGION_PATH "/linecrossing_detection/region_info"
#define TAMPER_DET_PATH "/tamper_detection/tamper_det"
#define TAMPER_NOTIFY_PATH "/tamper_detection/tamper_notif_list"
#define TAMPER_SENSITIVITY_PATH "/tamper_detection/od_sensitivity"

typedef struct __attribute__((packed)) DetectorSwitch {
    uint32_t enabled;
} DetectorSwitch;

// The arming schedule of a detector: one text per weekday, Monday first
// (platform/alarm_utils.h gives the text's form).
enum { ARMING_DAY_STRIDE = 338 };
typedef struct __attribute__((packed)) ArmingSchedule {
    char monday[338];
    char tuesday[338];
    char wednesday[338];
    char thursday[338];
    char friday[338];
    char saturday[338];
    char sunday[338];
} ArmingSchedule;

typedef struct __attribute__((packed)) SoundAlarmInfo {
    uint16_t sound_alarm_type;
    uint8_t sound_alarm_times;
    uint8_t reserved;
} SoundAlarmInfo;

// notify_list of intrusion and line crossing (36 bytes).
typedef struct __attribute__((packed)) DetectorNotifyList36 {
    uint32_t sound_alarm_enabled;
    uint32_t light_alarm_enabled;
    uint32_t msg_push_enabled;
    uint32_t AO1_enabled;
    uint32_t reserved;
    uint32_t record_enabled;
    uint32_t capture_enabled;
    uint32_t ftp_enabled;
    uint32_t target_track_enabled;
} DetectorNotifyList36;

// notify_list of people and sound detection (32 bytes).
typedef struct __attribute__((packed)) DetectorNotifyList32 {
    uint32_t sound_alarm_enabled;
    uint32_t light_alarm_enabled;
    uint32_t msg_push_enabled;
    uint32_t AO1_enabled;
    uint32_t email_enabled;
    uint32_t record_enabled;
    uint32_t capture_enabled;
    uint32_t ftp_enabled;
} DetectorNotifyList32;

// notify_list of parking (32 bytes): the push switch is at byte 20.
typedef struct __attribute__((packed)) ParkingNotifyList {
    uint32_t reserved;
    uint32_t record_enabled;
    uint32_t capture_enabled;
    uint32_t ftp_enabled;
    uint32_t AO1_enabled;
    uint32_t msg_push_enabled;
    uint32_t sound_alarm_enabled;
    uint32_t light_alarm_enabled;
} ParkingNotifyList;

typedef struct __attribute__((packed)) IntrusionRegion {
    uint8_t id;
    uint8_t threshold;
    uint8_t sensitivity;
    uint8_t percentage;
    uint16_t pt1_x, pt1_y, pt2_x, pt2_y, pt3_x, pt3_y, pt4_x, pt4_y;
    uint8_t reserved0[4];
    double position_pan;
    double position_tilt;
    double position_zoom;
    uint32_t people_enabled;
    uint32_t vehicle_enabled;
    uint32_t ebike_enabled;
    uint32_t constant_alarm_enabled;
    uint32_t non_vehicle_enabled;
    uint8_t reserved1[12];
} IntrusionRegion;

typedef struct __attribute__((packed)) EbikeInfo {
    uint8_t confidence;
    uint8_t filter_level;
    uint8_t reserved0[2];
    uint32_t bike_enabled;
    uint8_t end_delay;
    uint8_t reserved1[3];
} EbikeInfo;

typedef struct __attribute__((packed)) LinecrossingRegion {
    uint8_t id;
    uint8_t sensitivity;
    uint16_t pt1_x, pt1_y, pt2_x, pt2_y;
    uint8_t reserved[6];
    double position_pan;
    double position_tilt;
    double position_zoom;
    uint32_t direction;   // "AtoB", "BtoA", "both"
    uint32_t people_enabled;
    uint32_t vehicle_enabled;
    uint32_t non_vehicle_enabled;
} LinecrossingRegion;

typedef struct __attribute__((packed)) ParkingRegion {
    uint16_t pt1_x, pt1_y, pt2_x, pt2_y, pt3_x, pt3_y, pt4_x, pt4_y;
    double position_pan;
    double position_tilt;
    double position_zoom;
    uint8_t id;
    uint8_t sensitivity;
    uint8_t threshold;
    uint8_t reserved[5];
} ParkingRegion;

typedef struct __attribute__((packed)) PeopleRegion {
    uint8_t id;
    uint8_t reserved0;
    uint16_t pt1_x, pt1_y, pt2_x, pt2_y, pt3_x, pt3_y, pt4_x, pt4_y;
    uint8_t reserved1[6];
    double position_pan;
    double position_tilt;
    double position_zoom;
} PeopleRegion;

typedef struct __attribute__((packed)) PeopleDetection {
    uint32_t enabled;
    uint8_t sensitivity;
    uint8_t reserved[7];
} PeopleDetection;

typedef struct __attribute__((packed)) PeopleCapability {
    uint8_t sensitivity_supported;
    uint8_t region_num;
    uint8_t add_regions_supported;
} PeopleCapability;

typedef struct __attribute__((packed)) MotionDet {
    uint32_t enabled;
    uint32_t sensitivity;   // "high", "medium", "low"
    uint8_t digital_sensitivity;
    uint8_t reserved[3];
    uint32_t people_enabled;
    uint32_t vehicle_enabled;
    uint32_t non_vehicle_enabled;
    uint8_t reserved1[4];
} MotionDet;

typedef struct __attribute__((packed)) MotionNotifList {
    uint32_t sound_alarm_enabled;
    uint32_t light_alarm_enabled;
    uint32_t msg_push_enabled;
    uint32_t AO1_enabled;
    uint32_t record_enabled;
    uint32_t capture_enabled;
    uint32_t ftp_enabled;
    uint32_t client_enabled;
    uint32_t app_enabled;
} MotionNotifList;

typedef struct __attribute__((packed)) MotionRegion {
    uint16_t x_coor;
    uint16_t y_coor;
    uint16_t width;
    uint16_t height;
} MotionRegion;

typedef struct __attribute__((packed)) RegionTableStatus {
    uint8_t user_set_null_table;
} RegionTableStatus;

// md_sensitivity and od_sensitivity (80 bytes, read only).
typedef struct __attribute__((packed)) MdSensitivity {
    uint32_t max_md_sensitivity;
    uint32_t min_md_sensitivity;
    uint32_t md_sensitivity_cutoff_lm;
    uint32_t md_sensitivity_cutoff_mh;
    uint32_t md_sensitivity_low;
    uint32_t md_sensitivity_medium;
    uint32_t md_sensitivity_high;
    uint8_t reserved[4];
    double area_sensitivity[6];
} MdSensitivity;

typedef struct __attribute__((packed)) OdSensitivity {
    uint32_t max_od_sensitivity;
    uint32_t min_od_sensitivity;
    uint32_t od_sensitivity_cutoff_lm;
    uint32_t od_sensitivity_cutoff_mh;
    uint32_t od_sensitivity_low;
    uint32_t od_sensitivity_medium;
    uint32_t od_sensitivity_high;
    uint8_t reserved[4];
    double area_sensitivity[6];
} OdSensitivity;

// The sensitivity hook of motion and tamper on a "set" or "add" of their
// detection section (the request's section object `value`): a given
// "sensitivity" name sets "digital_sensitivity" to that name's value; without
// a name, the name is derived from the digital value. 0, -40209 without a
// value, or `err` for a digital value outside [min, max] or an unknown name.
// `sens` holds {max, min, cutoff_lm, cutoff_mh, low, medium, high}.
struct json_object;
int alarm_sensitivity_pre_set(struct json_object *value, const uint32_t sens[7], int err);

typedef struct __attribute__((packed)) TamperDet {
    uint32_t enabled;
    uint32_t sensitivity;   // "high", "medium", "low"
    uint8_t digital_sensitivity;
    uint8_t reserved[3];
} TamperDet;

typedef struct __attribute__((packed)) TamperNotifList {
    uint32_t sound_alarm_enabled;
    uint32_t light_alarm_enabled;
    uint32_t msg_push_enabled;
    uint32_t AO1_enabled;
    uint32_t email_enabled;
    uint32_t client_enabled;
    uint32_t app_enabled;
} TamperNotifList;

// The options of an arming_schedule section (seven day texts), for other
// models that hold one.
struct ds_option_desc;
const struct ds_option_desc *alarm_schedule_options(uint32_t *count);

// The sensitivity names of motion and tamper, in enum order.
extern const char *const alarm_sensitivity_names[3];

#ifdef __cplusplus
}
static_assert(sizeof(ArmingSchedule) == 2366, "arming_schedule");
static_assert(sizeof(SoundAlarmInfo) == 4, "sound_alarm_info");
static_assert(sizeof(DetectorNotifyList36) == 36, "notify_list 36");
static_assert(sizeof(DetectorNotifyList32) == 32, "notify_list 32");
static_assert(sizeof(ParkingNotifyList) == 32, "parking notify_list");
static_assert(sizeof(IntrusionRegion) == 80, "intrusion region");
static_assert(sizeof(EbikeInfo) == 12, "ebike_info");
static_assert(sizeof(LinecrossingRegion) == 56, "linecrossing region");
static_assert(sizeof(ParkingRegion) == 48, "parking region");
static_assert(sizeof(PeopleRegion) == 48, "people region");
static_assert(sizeof(PeopleDetection) == 12, "people detection");
static_assert(sizeof(PeopleCapability) == 3, "people capability");
static_assert(sizeof(MotionDet) == 28, "motion_det");
static_assert(sizeof(MotionNotifList) == 36, "motion_notif_list");
static_assert(sizeof(MotionRegion) == 8, "motion region");
static_assert(sizeof(MdSensitivity) == 80, "md_sensitivity");
static_assert(sizeof(OdSensitivity) == 80, "od_sensitivity");
static_assert(sizeof(TamperDet) == 12, "tamper_det");
static_assert(sizeof(TamperNotifList) == 28, "tamper_notif_list");
#endif
