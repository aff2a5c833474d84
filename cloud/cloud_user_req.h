// What a user, the phone application, the console or device management may
// ask of the cloud link: bind the device to an account, unbind it, ask for
// the firmware list, download the announced firmware, switch the cloud
// environment. "do" actions of cloud_config (root only) and commands of the
// console object "cloudiot".
//
// Runs on the event loop.
#pragma once

#include <json-c/json.h>

#include "core/datastore/ds_request.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CLOUD_ERR_ILLEGAL_DEVICE = -90106,
    CLOUD_ERR_BIND_PARAM = -51208,
    CLOUD_ERR_NOT_BOUND = -51231,
};

// 0, -90106, -51208, -51220, or the password check's code.
int bind_request_handle(json_object *param);
// 0, -90106, -51231, -1.
int unbind_request_handle(void);
// 0 or -1.
int get_fw_list_request_handle(void);
// 0 or -1 (the request's answer gets "wait_time" when one is given).
int download_fw_request_handle(ds_request *req);
// 0 or -1.
int set_cloud_server_type_handle(json_object *param);
// 1 once a firmware list was asked for in the recovery system and failed
// (kept for the recovery tools; nothing in this process reads it).
int cloud_recovery_fw_check_failed(void);

// The "do" actions of cloud_config (root rights). 0 or -1.
int cloud_user_req_register(void);
// The console commands, for the "cloudiot" command table.
int cmd_user_bind(json_object *param);
int cmd_set_svr_type(json_object *param);
int cmd_check_fw_version(json_object *param);
int cmd_fw_download(json_object *param);

#ifdef __cplusplus
}
#endif
