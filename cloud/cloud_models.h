// The cloud services' data models: cloud_status (run-time state, not
// saved), cloud_config (account, bind, notices and replies), cloud_iot (the
// selected environment and the endpoints of each), msg_push (push switches
// and the virtual msg_push_event list over the detectors' notify lists) and
// msg_push_plan (the push schedule, with its check). The packed records
// below are the sections' values as registered.
#pragma once

#include <stdint.h>

#include "core/datastore/ds.h"
#include "core/models/shared_sections.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLOUD_CLIENT_INFO_PATH "/cloud_status/client_info"
#define CLOUD_EXTRA_BIND_PATH "/cloud_config/extra_bind"
#define CLOUD_DEVICE_LEGALITY_PATH "/cloud_config/device_legality"
#define CLOUD_UPGRADE_INFO_PATH "/cloud_config/upgrade_info"
#define CLOUD_BIND_RECORD_PATH "/cloud_config/bind_record"
#define CLOUD_IOT_CLOUD_PATH "/cloud_iot/cloud"
#define MSG_PUSH_INFO_PATH "/msg_push/chn1_msg_push_info"
#define MSG_PUSH_PLAN_PATH "/msg_push_plan/chn1_msg_push_plan"

// Code of a push schedule the check refuses (shared with the LED checks).
#define CLOUD_ERR_PUSH_PLAN (-60305)

typedef struct __attribute__((packed)) CloudRouterRequest {
    uint32_t owner;
    uint32_t action_status;
    int32_t err_code;
} CloudRouterRequest;

typedef struct __attribute__((packed)) CloudClientInfo {
    uint32_t connect_status;
    uint32_t reconnect_time;
    uint32_t disconnect_reason;
    uint32_t fw_download_progress;
    int32_t fw_download_status;
    int32_t fw_download_error_code;
    int32_t fw_verify_status;
} CloudClientInfo;

typedef struct __attribute__((packed)) CloudExtraBind {
    char username[65];
    char password[33];
    uint8_t reserved[2];
    int32_t need_bind;
} CloudExtraBind;

typedef struct __attribute__((packed)) CloudConnectOption {
    int32_t heartBeatInterval;
    int32_t connectInterval;
} CloudConnectOption;

typedef struct __attribute__((packed)) CloudLogin {
    char username[65];
    char password[33];
} CloudLogin;

typedef struct __attribute__((packed)) CloudRegister {
    char username[65];
    char password[33];
    char verify_code[7];
    uint8_t reserved[3];
    uint32_t account_type;
} CloudRegister;

typedef struct __attribute__((packed)) CloudModifyPwd {
    char username[65];
    char old_pwd[33];
    char new_pwd[33];
} CloudModifyPwd;

typedef struct __attribute__((packed)) CloudVerifyCodeRequest {
    char username[65];
    uint8_t reserved[3];
    uint32_t account_type;
} CloudVerifyCodeRequest;

typedef struct __attribute__((packed)) CloudVerifyCodeCheck {
    char username[65];
    char verify_code[7];
} CloudVerifyCodeCheck;

typedef struct __attribute__((packed)) CloudNewFirmware {
    uint32_t fw_new_notify;
    uint32_t fw_update_type;
    uint32_t display_type;
    uint32_t retained_message_bar;
    char content[1025];
    char msg_id[13];
    uint8_t reserved[2];
    uint32_t not_show;
    uint32_t notify_time;
} CloudNewFirmware;

typedef struct __attribute__((packed)) CloudDeviceLegality {
    uint32_t illegal;
    uint32_t illegal_type;
} CloudDeviceLegality;

typedef struct __attribute__((packed)) CloudUpgradeInfo {
    uint32_t type;
    char version[65];
    char release_date[11];
    char download_url[513];
    uint8_t reserved0[3];
    uint32_t location;
    char release_log[1025];
    char release_log_url[513];
    char last_version[65];
    uint8_t reserved1[1];
} CloudUpgradeInfo;

typedef struct __attribute__((packed)) CloudBindRecord {
    uint8_t lastBindTimestamp[8];   // seconds since 1970, 64-bit little-endian
} CloudBindRecord;

typedef struct __attribute__((packed)) CloudBindTip {
    uint8_t showFlag;
} CloudBindTip;

typedef struct __attribute__((packed)) CloudIotCloud {
    char server_type[17];
} CloudIotCloud;

typedef struct __attribute__((packed)) CloudIotEnv {
    char cloud_gateway_domain[129];
    uint8_t reserved0[1];
    uint16_t cloud_gateway_port;
    char cloud_security_domain[129];
    uint8_t reserved1[1];
    uint16_t cloud_security_port;
} CloudIotEnv;

typedef struct __attribute__((packed)) MsgPushInfo {
    uint32_t notification_enabled;
    uint32_t rich_notification_enabled;
} MsgPushInfo;

typedef struct __attribute__((packed)) MsgPushPlan {
    uint32_t enabled;
    char push_plan_1[16];
} MsgPushPlan;

// Registers the five models (the process ends when one fails).
void cloud_models_register(void);

// The push-schedule check of msg_push_plan: 0 or CLOUD_ERR_PUSH_PLAN.
int msg_push_plan_check(ds_bin_area *candidate);
// 1 when the text is a well-formed schedule "HHMM-HHMM,mask".
int msg_push_plan_text_valid(const char *text);

// The msg_push_event list: the get hook and the "do" action.
int get_msg_push_event_read_json(struct ds_request *req, struct json_object *answer);
int set_msg_push_event_read_json(struct ds_request *req, struct json_object *param);

#ifdef __cplusplus
}
static_assert(sizeof(CloudRouterRequest) == 12, "router_request");
static_assert(sizeof(CloudClientInfo) == 28, "client_info");
static_assert(sizeof(CloudExtraBind) == 104, "extra_bind");
static_assert(sizeof(CloudConnectOption) == 8, "connect_option");
static_assert(sizeof(CloudLogin) == 98, "login");
static_assert(sizeof(CloudRegister) == 112, "register");
static_assert(sizeof(CloudModifyPwd) == 131, "modify_account_pwd");
static_assert(sizeof(CloudVerifyCodeRequest) == 72, "get_reg_verify_code");
static_assert(sizeof(CloudVerifyCodeCheck) == 72, "check_reg_verify_code");
static_assert(sizeof(CloudNewFirmware) == 1064, "new_firmware");
static_assert(sizeof(CloudDeviceLegality) == 8, "device_legality");
static_assert(sizeof(CloudUpgradeInfo) == 2204, "upgrade_info");
static_assert(sizeof(CloudBindRecord) == 8, "cloud_config bind_record");
static_assert(sizeof(CloudBindTip) == 1, "bind_tip");
static_assert(sizeof(CloudIotCloud) == 17, "cloud_iot cloud");
static_assert(sizeof(CloudIotEnv) == 264, "cloud_iot environment");
static_assert(sizeof(MsgPushInfo) == 8, "chn1_msg_push_info");
static_assert(sizeof(MsgPushPlan) == 20, "chn1_msg_push_plan");
#endif
