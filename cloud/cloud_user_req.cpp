// Cloud user requests (see cloud_user_req.h).
#include "cloud/cloud_user_req.h"

#include <cstdio>
#include <cstring>

#include "cloud/cloud_iot.h"
#include "cloud/cloud_iot_common.h"
#include "cloud/cloud_iot_proxy.h"
#include "cloud/cloud_log.h"
#include "cloud/cloud_models.h"
#include "cloud/cloud_upgrade.h"
#include "core/datastore/ds.h"
#include "platform/jso.h"
#include "platform/msg.h"

// Turns bind, unbind, firmware and server-type requests into datastore writes and calls on the
// cloud link. The "do" actions and the console commands share the same handlers, except that the
// download action calls firmwareUpgrade itself and so keeps its exact code. A bind request is put
// in the datastore and in the live context before the connection is looked at, so 0 means
// accepted, not yet bound. The actions exist only after cloud_user_req_register has run.
#define UR_LOG(level, ...) CLOUD_IOT_LOG(level, __VA_ARGS__)

namespace {

// Set by a failed list request in recovery mode; a later successful request does not set it back.
int g_recovery_fw_check_failed;

// A record that is absent or of another size counts as not illegal, so bind and unbind go on
// without it.
bool device_illegal()
{
    CloudDeviceLegality l{};
    return ds_read(CLOUD_DEVICE_LEGALITY_PATH, &l, sizeof l) == (int)sizeof l && l.illegal == 1;
}

bool mqtt_up()
{
    cloud_iot_ctx *c = cloud_iot_context();
    return c->mqtt && mqtt_client_is_connected(c->mqtt);
}

} // namespace

// Checks run from the device to the parameters to the account to the password, and the first
// failure decides the code. A user name of 64 characters passes the length test and 65 gives
// CLOUD_ERR_ACCOUNT; for the password the limit is 32.
extern "C" int bind_request_handle(json_object *param)
{
    if (device_illegal())
        return CLOUD_ERR_ILLEGAL_DEVICE;
    const char *user = param ? jso_obj_get_string_origin(param, "username") : nullptr;
    const char *pass = param ? jso_obj_get_string_origin(param, "password") : nullptr;
    if (!user || !pass)
        return CLOUD_ERR_BIND_PARAM;
    // The pair is checked before anything is stored: a refused pair must
    // not be carried out at the next connection.
    if (std::strlen(user) > 64 || cloud_account_name_check(user) < 0)
        return CLOUD_ERR_ACCOUNT;
    int prc = std::strlen(pass) > 32 ? CLOUD_ERR_PASSWORD : cloud_password_check(pass);
    if (prc != 0)
        return prc;
    cloud_iot_ctx *c = cloud_iot_context();
    // Zeroed first, so a failed read still leaves a defined record; a good read keeps the fields
    // that are not set below.
    CloudExtraBind eb{};
    ds_read(CLOUD_EXTRA_BIND_PATH, &eb, sizeof eb);
    std::memset(eb.username, 0, sizeof eb.username);
    std::memset(eb.password, 0, sizeof eb.password);
    cloud_copy_text(eb.username, sizeof eb.username, user);
    cloud_copy_text(eb.password, sizeof eb.password, pass);
    eb.need_bind = 1;
    ds_write(CLOUD_EXTRA_BIND_PATH, &eb, sizeof eb);
    // The local copy holds the password, so it is cleared once the record is written.
    std::memset(&eb, 0, sizeof eb);
    CloudBindInfo &b = c->config.bind;
    cloud_copy_text(b.extra_username, sizeof b.extra_username, user);
    cloud_copy_text(b.extra_password, sizeof b.extra_password, pass);
    b.need_bind = 1;
    // An old account with a pending reset has to be unbound first. The new pair stays stored with
    // need_bind at 1, and the result of the unbind does not change the 0 returned here.
    if (b.reset_flag == 1 && b.username[0]) {
        unbind_request_handle();
        return 0;
    }
    if (!mqtt_up()) {
        UR_LOG(CLOUD_LOG_TRACE, "mqtt connection not established, bind later.\n");
        return 0;
    }
    if (b.reset_flag == 1) {
        UR_LOG(CLOUD_LOG_WARN, "reset status is not clear, bind later.");
        return 0;
    }
    iot_cloud_bind_device();
    return 0;
}

// A pending reset is enough to go on: with bound 0 and reset_flag 1 the request is still sent, and
// only both at 0 give CLOUD_ERR_NOT_BOUND. The unbound status is broadcast only after the request
// went out.
extern "C" int unbind_request_handle(void)
{
    if (device_illegal())
        return CLOUD_ERR_ILLEGAL_DEVICE;
    cloud_iot_ctx *c = cloud_iot_context();
    const CloudBindInfo &b = c->config.bind;
    if (!b.bound && !b.reset_flag)
        return CLOUD_ERR_NOT_BOUND;
    if (iot_cloud_unbind_device() != 0) {
        UR_LOG(CLOUD_LOG_ERROR, "unbind device faild during sending request\n");
        return -1;
    }
    broadcast_bind_status(0);
    if (b.reset_flag == 1)
        msg_push_log(4, __func__, __LINE__, "[CloudIot]%s Logout force.", b.username);
    else
        msg_push_log(4, __func__, __LINE__, "[CloudIot]%s Logout manual.", b.username);
    return 0;
}

extern "C" int get_fw_list_request_handle(void)
{
    if (cloud_iot_get_fw_list(nullptr) != 0) {
        UR_LOG(CLOUD_LOG_ERROR, "get fw list failed");
        if (cloud_iot_context()->recovery_mode)
            g_recovery_fw_check_failed = 1;
        return -1;
    }
    return 0;
}

extern "C" int cloud_recovery_fw_check_failed(void) { return g_recovery_fw_check_failed; }

// Folds every failure code of firmwareUpgrade into -1; act_fw_download passes the code on instead.
extern "C" int download_fw_request_handle(ds_request *req)
{
    if (firmwareUpgrade(req) != 0) {
        UR_LOG(CLOUD_LOG_ERROR, "firmware upgrade failed");
        return -1;
    }
    return 0;
}

extern "C" int set_cloud_server_type_handle(json_object *param)
{
    const char *type = param ? jso_obj_get_string_origin(param, "server_type") : nullptr;
    if (!type || !type[0])
        return -1;
    UR_LOG(CLOUD_LOG_TRACE, "set_cloud_server_type_handle: server_type: %s\n", type);
    CloudIotCloud cl{};
    // The whole record is written back below, so a short read is refused: going on would replace
    // its other fields with zeros.
    if (ds_read(CLOUD_IOT_CLOUD_PATH, &cl, sizeof cl) != (int)sizeof cl) {
        UR_LOG(CLOUD_LOG_ERROR, "read svr_name fail!");
        return -1;
    }
    std::memset(cl.server_type, 0, sizeof cl.server_type);
    cloud_copy_text(cl.server_type, sizeof cl.server_type, type);
    // Stored before the reconnect is asked for, with flags for notifying and saving.
    ds_advanced_write(CLOUD_IOT_CLOUD_PATH, &cl, sizeof cl, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
    iot_cloud_reconnect();
    return 0;
}

namespace {

int act_bind(ds_request *, json_object *param) { return bind_request_handle(param); }
int act_unbind(ds_request *, json_object *) { return unbind_request_handle(); }
int act_check_fw(ds_request *, json_object *) { return get_fw_list_request_handle(); }
int act_fw_download(ds_request *req, json_object *)
{
    // The answer carries "wait_time" also when the download is refused.
    int rc = firmwareUpgrade(req);
    if (rc != 0)
        UR_LOG(CLOUD_LOG_ERROR, "firmware upgrade failed");
    return rc;
}

} // namespace

// All four registrations are tried even when one fails: if the second returns -1, failed keeps it
// through the later zeros and the result is -1.
extern "C" int cloud_user_req_register(void)
{
    int failed = 0;
    failed |= ds_register_action_ex("cloud_config", "bind", act_bind, DS_ALLOW_ROOT);
    failed |= ds_register_action_ex("cloud_config", "unbind", act_unbind, DS_ALLOW_ROOT);
    failed |= ds_register_action_ex("cloud_config", "check_fw_version", act_check_fw, DS_ALLOW_ROOT);
    failed |= ds_register_action_ex("cloud_config", "fw_download", act_fw_download, DS_ALLOW_ROOT);
    return failed ? -1 : 0;
}

extern "C" int cmd_user_bind(json_object *param)
{
    int rc = bind_request_handle(param);
    std::printf("user_bind: %d\n", rc);
    return rc;
}

extern "C" int cmd_set_svr_type(json_object *param)
{
    int rc = set_cloud_server_type_handle(param);
    std::printf("set_svr_type: %d\n", rc);
    return rc;
}

extern "C" int cmd_check_fw_version(json_object *)
{
    int rc = get_fw_list_request_handle();
    std::printf("check_fw_version: %d\n", rc);
    return rc;
}

extern "C" int cmd_fw_download(json_object *)
{
    // The console has no datastore request to answer, hence the null.
    int rc = download_fw_request_handle(nullptr);
    std::printf("fw_download: %d\n", rc);
    return rc;
}
