// The five data models of the cloud services and the two callbacks they
// carry: the msg_push_event list (get hook and "do" action over the
// detectors' notify lists) and the push-schedule check.
//
// Runs on the event loop (the data store's front end and its checks).
#include "cloud/cloud_models.h"

#include <cstdio>
#include <cstring>

#include "cloud/cloud_log.h"
#include "core/datastore/ds_request.h"
#include "core/models/model_desc.h"
#include "core/models/models_internal.h"
#include "platform/bytes.h"
#include "platform/jso.h"
#include "platform/notify_list.h"

namespace {

// Shared by the segments below: read-write limit, root access, record type S and option array o.
// It is undefined after the last segment, so a new segment has to go above that point.
#define SEG(n, S, o) MD_SEG(n, DS_LIMIT_RW, DS_ACCESS_ROOT, S, o)
// Every option of cloud_config stays out of configuration export and import.
#define NX(S, f, type, off, size) MD_OPTX(S, f, type, off, size, nullptr, DS_OPT_NO_EXPORT)
// The length n leaves out the terminating byte, so a field takes n + 1 bytes of the record:
// username at 0 with n = 64 fills bytes 0 to 64, and password starts at 65.
#define NX_STR(S, f, off, n) NX(S, f, OPT_TYPE_STRING, off, n)
#define NX_U32(S, f, off) NX(S, f, OPT_TYPE_UINT32, off, 4)
#define NX_I32(S, f, off) NX(S, f, OPT_TYPE_INT32, off, 4)

// ---------------------------------------------------------------- cloud_status

const ds_option_desc k_router_request_opts[] = {
    MD_U32(CloudRouterRequest, owner, 0),
    MD_U32(CloudRouterRequest, action_status, 4),
    MD_I32(CloudRouterRequest, err_code, 8),
};
// The name is only stringized and pasted, never left as a token of its own, which is why the
// keyword register works here. Each request gets its own segment over the one shared option array.
#define RR(name) const ds_segment_desc k_rr_##name[] = {SEG(#name, CloudRouterRequest, k_router_request_opts)}
RR(check_fw_ver); RR(download_fw); RR(get_account_stat); RR(reset_account_pwd); RR(bind); RR(resend_email);
RR(unbind); RR(register); RR(login); RR(modify_account_pwd); RR(get_reg_verify_code);
RR(get_reset_pwd_verify_code); RR(check_reg_verify_code); RR(check_reset_pwd_verify_code); RR(notify_event);
#undef RR
// Pastes the same name as RR, so a request has to stand in both lists; one that RR lacks stops the
// build here.
#define RS(name) {#name, 1, k_rr_##name}
const ds_section_desc k_router_request_secs[] = {
    RS(check_fw_ver), RS(download_fw), RS(get_account_stat), RS(reset_account_pwd), RS(bind), RS(resend_email),
    RS(unbind), RS(register), RS(login), RS(modify_account_pwd), RS(get_reg_verify_code),
    RS(get_reset_pwd_verify_code), RS(check_reg_verify_code), RS(check_reset_pwd_verify_code), RS(notify_event),
};
#undef RS
const ds_option_desc k_client_info_opts[] = {
    MD_U32(CloudClientInfo, connect_status, 0),
    MD_U32(CloudClientInfo, reconnect_time, 4),
    MD_U32(CloudClientInfo, disconnect_reason, 8),
    MD_U32(CloudClientInfo, fw_download_progress, 12),
    MD_I32(CloudClientInfo, fw_download_status, 16),
    MD_I32(CloudClientInfo, fw_download_error_code, 20),
    MD_I32(CloudClientInfo, fw_verify_status, 24),
};
const ds_segment_desc k_client_info_seg[] = {SEG("client_info", CloudClientInfo, k_client_info_opts)};
const ds_section_desc k_cloud_client_secs[] = {{"client_info", 1, k_client_info_seg}};
const ds_table_desc k_cloud_status_tables[] = {
    {"router_request", DS_ATTR_DYNAMIC, 0, 0, md::count(k_router_request_secs), k_router_request_secs},
    {"cloud_client", DS_ATTR_DYNAMIC, 0, 0, 1, k_cloud_client_secs},
};

// ---------------------------------------------------------------- cloud_config

const ds_option_desc k_bind_opts[] = {
    NX_STR(CloudBind, username, 0, 64),     NX_STR(CloudBind, password, 65, 32),
    NX_STR(CloudBind, account_id, 98, 32),  NX_STR(CloudBind, bind_code, 131, 256),
    NX_U32(CloudBind, reset_flag, 388),     NX_I32(CloudBind, unbind_authority, 392),
};
// password ends before 65 + 33 = 98 and need_bind starts at 100: bytes 98 and 99 are the record's
// reserved pair, which no option covers. A field that changes size moves the offsets after it,
// here and in the header's size assert.
const ds_option_desc k_extra_bind_opts[] = {
    NX_STR(CloudExtraBind, username, 0, 64),
    NX_STR(CloudExtraBind, password, 65, 32),
    NX_I32(CloudExtraBind, need_bind, 100),
};
const ds_option_desc k_connect_option_opts[] = {
    NX_I32(CloudConnectOption, heartBeatInterval, 0),
    NX_I32(CloudConnectOption, connectInterval, 4),
};
const ds_option_desc k_login_opts[] = {NX_STR(CloudLogin, username, 0, 64), NX_STR(CloudLogin, password, 65, 32)};
// verify_code fills bytes 98 to 104 (six characters and the terminator), three reserved bytes
// follow, and account_type starts at 108.
const ds_option_desc k_register_opts[] = {
    NX_STR(CloudRegister, username, 0, 64),
    NX_STR(CloudRegister, password, 65, 32),
    NX_STR(CloudRegister, verify_code, 98, 6),
    NX_U32(CloudRegister, account_type, 108),
};
const ds_option_desc k_modify_pwd_opts[] = {
    NX_STR(CloudModifyPwd, username, 0, 64),
    NX_STR(CloudModifyPwd, old_pwd, 65, 32),
    NX_STR(CloudModifyPwd, new_pwd, 98, 32),
};
const ds_option_desc k_verify_req_opts[] = {
    NX_STR(CloudVerifyCodeRequest, username, 0, 64),
    NX_U32(CloudVerifyCodeRequest, account_type, 68),
};
const ds_option_desc k_verify_check_opts[] = {
    NX_STR(CloudVerifyCodeCheck, username, 0, 64),
    NX_STR(CloudVerifyCodeCheck, verify_code, 65, 6),
};
const ds_segment_desc k_bind_seg[] = {SEG("bind", CloudBind, k_bind_opts)};
const ds_segment_desc k_extra_bind_seg[] = {SEG("extra_bind", CloudExtraBind, k_extra_bind_opts)};
const ds_segment_desc k_connect_option_seg[] = {SEG("connect_option", CloudConnectOption, k_connect_option_opts)};
const ds_segment_desc k_login_seg[] = {SEG("login", CloudLogin, k_login_opts)};
const ds_segment_desc k_register_seg[] = {SEG("register", CloudRegister, k_register_opts)};
// A password reset carries the same fields as a registration, so it reuses that record and its
// options; a change to CloudRegister alters both sections.
const ds_segment_desc k_reset_pwd_seg[] = {SEG("reset_account_pwd", CloudRegister, k_register_opts)};
const ds_segment_desc k_modify_pwd_seg[] = {SEG("modify_account_pwd", CloudModifyPwd, k_modify_pwd_opts)};
const ds_segment_desc k_reg_code_seg[] = {SEG("get_reg_verify_code", CloudVerifyCodeRequest, k_verify_req_opts)};
const ds_segment_desc k_reset_code_seg[] = {
    SEG("get_reset_pwd_verify_code", CloudVerifyCodeRequest, k_verify_req_opts)};
const ds_segment_desc k_check_reg_seg[] = {SEG("check_reg_verify_code", CloudVerifyCodeCheck, k_verify_check_opts)};
const ds_segment_desc k_check_reset_seg[] = {
    SEG("check_reset_pwd_verify_code", CloudVerifyCodeCheck, k_verify_check_opts)};
// The paths in the header are model and section, as in /cloud_config/extra_bind, without the table
// name. Renaming a section here therefore breaks the path constant that points to it.
const ds_section_desc k_router_post_secs[] = {
    {"bind", 1, k_bind_seg},
    {"extra_bind", 1, k_extra_bind_seg},
    {"connect_option", 1, k_connect_option_seg},
    {"login", 1, k_login_seg},
    {"register", 1, k_register_seg},
    {"reset_account_pwd", 1, k_reset_pwd_seg},
    {"modify_account_pwd", 1, k_modify_pwd_seg},
    {"get_reg_verify_code", 1, k_reg_code_seg},
    {"get_reset_pwd_verify_code", 1, k_reset_code_seg},
    {"check_reg_verify_code", 1, k_check_reg_seg},
    {"check_reset_pwd_verify_code", 1, k_check_reset_seg},
};

// The texts set the later offsets: content ends before 16 + 1025 = 1041, msg_id before 1041 + 13 =
// 1054, and two reserved bytes bring not_show to 1056.
const ds_option_desc k_new_firmware_opts[] = {
    NX_U32(CloudNewFirmware, fw_new_notify, 0),
    NX_U32(CloudNewFirmware, fw_update_type, 4),
    NX_U32(CloudNewFirmware, display_type, 8),
    NX_U32(CloudNewFirmware, retained_message_bar, 12),
    NX_STR(CloudNewFirmware, content, 16, 1024),
    NX_STR(CloudNewFirmware, msg_id, 1041, 12),
    NX_U32(CloudNewFirmware, not_show, 1056),
    NX_U32(CloudNewFirmware, notify_time, 1060),
};
const ds_option_desc k_legality_opts[] = {
    NX_U32(CloudDeviceLegality, illegal, 0),
    NX_U32(CloudDeviceLegality, illegal_type, 4),
};
const ds_segment_desc k_new_firmware_seg[] = {SEG("new_firmware", CloudNewFirmware, k_new_firmware_opts)};
const ds_segment_desc k_legality_seg[] = {SEG("device_legality", CloudDeviceLegality, k_legality_opts)};
const ds_section_desc k_cloud_push_secs[] = {{"new_firmware", 1, k_new_firmware_seg},
                                             {"device_legality", 1, k_legality_seg}};

const ds_option_desc k_device_status_opts[] = {
    NX_U32(CloudDeviceStatus, bind_status, 0),
    NX_U32(CloudDeviceStatus, login_status, 4),
    NX_U32(CloudDeviceStatus, account_status, 8),
};
// download_url ends before 80 + 513 = 593, and three reserved bytes bring location to 596. The
// texts after it are packed without gaps: 600 + 1025 = 1625, then 1625 + 513 = 2138.
const ds_option_desc k_upgrade_info_opts[] = {
    NX_U32(CloudUpgradeInfo, type, 0),
    NX_STR(CloudUpgradeInfo, version, 4, 64),
    NX_STR(CloudUpgradeInfo, release_date, 69, 10),
    NX_STR(CloudUpgradeInfo, download_url, 80, 512),
    NX_U32(CloudUpgradeInfo, location, 596),
    NX_STR(CloudUpgradeInfo, release_log, 600, 1024),
    NX_STR(CloudUpgradeInfo, release_log_url, 1625, 512),
    NX_STR(CloudUpgradeInfo, last_version, 2138, 64),
};
// A uint32 option over the 8-byte field: the low word is what it carries.
const ds_option_desc k_bind_record_opts[] = {
    MD_OPTX(CloudBindRecord, lastBindTimestamp, OPT_TYPE_UINT32, 0, 8, nullptr, DS_OPT_NO_EXPORT),
};
const ds_segment_desc k_device_status_seg[] = {SEG("device_status", CloudDeviceStatus, k_device_status_opts)};
const ds_segment_desc k_upgrade_info_seg[] = {SEG("upgrade_info", CloudUpgradeInfo, k_upgrade_info_opts)};
const ds_segment_desc k_bind_record_seg[] = {SEG("bind_record", CloudBindRecord, k_bind_record_opts)};
const ds_section_desc k_cloud_reply_secs[] = {
    {"device_status", 1, k_device_status_seg},
    {"upgrade_info", 1, k_upgrade_info_seg},
    {"bind_record", 1, k_bind_record_seg},
};
const ds_option_desc k_bind_tip_opts[] = {
    MD_OPTX(CloudBindTip, showFlag, OPT_TYPE_UINT8, 0, 1, nullptr, DS_OPT_NO_EXPORT)};
const ds_segment_desc k_bind_tip_seg[] = {SEG("bind_tip", CloudBindTip, k_bind_tip_opts)};
const ds_section_desc k_cloud_device_secs[] = {{"bind_tip", 1, k_bind_tip_seg}};

const ds_table_desc k_cloud_config_tables[] = {
    {"router_post", DS_ATTR_CONFIG, 0, 0, md::count(k_router_post_secs), k_router_post_secs},
    {"cloud_push", DS_ATTR_CONFIG, 0, 0, md::count(k_cloud_push_secs), k_cloud_push_secs},
    {"cloud_reply", DS_ATTR_CONFIG, 0, 0, md::count(k_cloud_reply_secs), k_cloud_reply_secs},
    {"cloud_device", DS_ATTR_CONFIG, 0, 0, 1, k_cloud_device_secs},
};

// ---------------------------------------------------------------- cloud_iot

const ds_option_desc k_cloud_opts[] = {MD_STR(CloudIotCloud, server_type, 0, 16)};
// One layout serves every environment. Each domain takes 129 bytes and a reserved byte keeps the
// port on an even offset: 0 + 129 + 1 = 130, and 132 + 129 + 1 = 262.
const ds_option_desc k_env_opts[] = {
    MD_STR(CloudIotEnv, cloud_gateway_domain, 0, 128),
    MD_U16(CloudIotEnv, cloud_gateway_port, 130),
    MD_STR(CloudIotEnv, cloud_security_domain, 132, 128),
    MD_U16(CloudIotEnv, cloud_security_port, 262),
};
const ds_segment_desc k_cloud_seg[] = {SEG("cloud", CloudIotCloud, k_cloud_opts)};
#define ENV(name) const ds_segment_desc k_env_##name[] = {SEG(#name, CloudIotEnv, k_env_opts)}
ENV(dev); ENV(uat); ENV(uat2); ENV(uat3); ENV(uat4); ENV(uat5); ENV(uat6); ENV(staging); ENV(prd);
#undef ENV
#define ES(name) {#name, 1, k_env_##name}
// The environment names are not the server type names that cloud_msgs.cpp packs (prd here, prod
// there), so one can't be passed for the other without a mapping.
const ds_section_desc k_cloud_iot_secs[] = {
    {"cloud", 1, k_cloud_seg}, ES(dev), ES(uat), ES(uat2), ES(uat3), ES(uat4), ES(uat5), ES(uat6), ES(staging), ES(prd),
};
#undef ES
const ds_table_desc k_cloud_iot_tables[] = {
    {"cloud_iot", DS_ATTR_CONFIG, 0, 0, md::count(k_cloud_iot_secs), k_cloud_iot_secs}};

// ---------------------------------------------------------------- msg_push, msg_push_plan

const ds_option_desc k_push_info_opts[] = {
    MD_SW(MsgPushInfo, notification_enabled, 0),
    MD_SW(MsgPushInfo, rich_notification_enabled, 4),
};
const ds_segment_desc k_push_info_seg[] = {SEG("chn1_msg_push_info", MsgPushInfo, k_push_info_opts)};
const ds_section_desc k_push_info_secs[] = {{"chn1_msg_push_info", 1, k_push_info_seg}};
const ds_table_desc k_msg_push_tables[] = {{"on_off", DS_ATTR_CONFIG, 0, 0, 1, k_push_info_secs}};

// The longest plain schedule, such as 0000-2359,127, has 13 characters and so fits the 15 that the
// option allows.
const ds_option_desc k_push_plan_opts[] = {
    MD_SW(MsgPushPlan, enabled, 0),
    MD_STR(MsgPushPlan, push_plan_1, 4, 15),
};
const ds_segment_desc k_push_plan_seg[] = {SEG("chn1_msg_push_plan", MsgPushPlan, k_push_plan_opts)};
const ds_section_desc k_push_plan_secs[] = {{"chn1_msg_push_plan", 1, k_push_plan_seg}};
const ds_table_desc k_msg_push_plan_tables[] = {{"plan", DS_ATTR_CONFIG, 0, 0, 1, k_push_plan_secs}};
// Names the path whose changes concern the model's check callback; the entry for msg_push_plan in
// k_models has to carry both this watch and msg_push_plan_check.
const ds_watch k_push_plan_watch[] = {{MSG_PUSH_PLAN_PATH, DS_WATCH_CHECK}};
#undef SEG

// The switch is the 32-bit word at offset 8, so 12 bytes is the shortest head that contains it.
constexpr uint32_t k_notify_head = 12;   // the part of a notify list read and written here

// The module name of a notify path: its first component ("/%[^/]").
bool notify_module_name(const char *path, char *out, size_t size)
{
    // The path needs a leading slash and at least one character after it: /abc/def gives abc,
    // while abc/def fails. A longer component is cut to 63 characters. The scan can write 64 bytes
    // whatever size says, so out must have that room, as both callers' buffers do.
    return std::sscanf(path, "/%63[^/]", out) == 1 && std::strlen(out) < size;
}

int msg_push_init()
{
    // Results are OR-ed together so that the action is still registered when the get hook fails; a
    // nonzero result from either call makes the init fail.
    int failed = 0;
    // The hook on a table the model does not declare makes the virtual list.
    failed |= ds_register_get_json_ex("msg_push", "msg_push_event", nullptr, get_msg_push_event_read_json,
                                      DS_ALLOW_DEFAULT);
    failed |= ds_register_action_ex("msg_push", "msg_push_event", set_msg_push_event_read_json, DS_ALLOW_DEFAULT);
    return failed ? -1 : 0;
}

// Only msg_push needs an init, for its virtual list, and only msg_push_plan has a check. The
// literal table and watch counts have to follow their arrays when an entry is added.
const ds_module_desc k_models[] = {
    MD_TABLES_ONLY("cloud_status", k_cloud_status_tables),
    MD_TABLES_ONLY("cloud_config", k_cloud_config_tables),
    MD_TABLES_ONLY("cloud_iot", k_cloud_iot_tables),
    {.name = "msg_push", .init = msg_push_init, .check = nullptr, .reload = nullptr, .start = nullptr,
     .stop = nullptr, .table_count = 1, .tables = k_msg_push_tables, .watch_count = 0, .watches = nullptr},
    {.name = "msg_push_plan", .init = nullptr, .check = msg_push_plan_check, .reload = nullptr, .start = nullptr,
     .stop = nullptr, .table_count = 1, .tables = k_msg_push_plan_tables, .watch_count = 1,
     .watches = k_push_plan_watch},
};

} // namespace

extern "C" void cloud_models_register(void)
{
    // Iterates by reference so that &m points into the static array and stays valid for the life
    // of the program; the address of a loop copy would not.
    for (const ds_module_desc &m : k_models)
        models_register_module(m.name, &m);
}

extern "C" int msg_push_plan_text_valid(const char *text)
{
    // Unsigned reads, so that a negative number fails the bounds; "%c"
    // catches anything after the day mask.
    unsigned sh, sm, eh, em, mask;
    char extra;
    // Exactly five conversions means the text ended right after the mask. 0800-1730,62 gives 8, 0,
    // 17, 30 and 62 and passes; 0800-1730,62x converts a sixth item and is refused, as is a
    // trailing space or newline. Start and end are not compared, so an overnight 2200-0600,127 is
    // valid.
    if (!text || std::sscanf(text, "%2u%2u-%2u%2u,%u%c", &sh, &sm, &eh, &em, &mask, &extra) != 5)
        return 0;
    // "%u" takes a leading minus sign as a huge value: the bounds refuse it.
    return sh <= 23 && eh <= 23 && sm <= 59 && em <= 59 && mask <= 127;
}

// Judges the schedule text alone: a malformed one is refused even when the enabled switch is off,
// and so is an empty one.
extern "C" int msg_push_plan_check(ds_bin_area *candidate)
{
    MsgPushPlan plan{};
    // Reads the candidate data, not the stored values, since the check is about what would be
    // written. A candidate without a readable plan has nothing to judge and passes.
    if (!candidate || ds_read_from_blob(candidate, MSG_PUSH_PLAN_PATH, &plan, sizeof plan) <= 0)
        return 0;
    // The record's 16 bytes may arrive without a terminator, and the scan below would then run
    // past the field.
    plan.push_plan_1[sizeof plan.push_plan_1 - 1] = 0;
    return msg_push_plan_text_valid(plan.push_plan_1) ? 0 : CLOUD_ERR_PUSH_PLAN;
}

// Appends one object per notify list to answer, for example name abc with enabled on, so answer
// has to be a JSON array. req is only tested for presence.
extern "C" int get_msg_push_event_read_json(ds_request *req, json_object *answer)
{
    if (!req || !answer) {
        CLOUD_IOT_LOG(CLOUD_LOG_ERROR, "Invalid params.");
        return DS_ERR_UNSUPPORTED;
    }
    list_for_each_entry(n, &notify_list_path_root, notify_list_path_node, links) {
        uint8_t head[k_notify_head] = {};
        char name[64];
        // A list that can't be read, or whose path yields no module name, is left out and does not
        // fail the whole answer. The zeroed head makes a short read that misses the switch word
        // count as off.
        if (ds_read(n->path, head, sizeof head) <= 0 || !notify_module_name(n->path, name, sizeof name))
            continue;
        json_object *o = jso_new_obj();
        bool built = o && jso_add_string(o, "name", name) == 0 &&
                     jso_add_string(o, "enabled", get_le32(head + 8) == 1 ? "on" : "off") == 0;
        // A half-built object does not belong to the array yet, so it has to be released here.
        if (!built)
            jso_free_obj(o);
        // The array owns the object from here, also when adding fails.
        if (!built || jso_array_add(answer, o) != 0) {
            CLOUD_IOT_LOG(CLOUD_LOG_ERROR, "Create json object failed.");
            // Entries added before the failure stay in answer; the caller gets an error together
            // with a partial list.
            return DS_ERR_INTERNAL;
        }
    }
    return 0;
}

// Works entry by entry: a bad entry is logged and skipped while the others are still applied. The
// return value is 0 once param is an array, even if no entry matched, so it doesn't tell the
// caller what was changed.
extern "C" int set_msg_push_event_read_json(ds_request *req, json_object *param)
{
    (void)req;
    if (!param || !json_object_is_type(param, json_type_array)) {
        CLOUD_IOT_LOG(CLOUD_LOG_ERROR, "req obj error.");
        return DS_ERR_UNSUPPORTED;
    }
    const size_t count = jso_array_length(param);
    for (size_t i = 0; i < count; i++) {
        json_object *e = jso_array_get_idx(param, i);
        // A JSON null element arrives as a null pointer.
        if (!e) {
            CLOUD_IOT_LOG(CLOUD_LOG_ERROR, "err occur on sub_obj.\n");
            continue;
        }
        const char *name = jso_obj_get_string_origin(e, "name");
        const char *enabled = jso_obj_get_string_origin(e, "enabled");
        // The match is exact and case-sensitive: On, true or 1 are refused.
        if (!name || !enabled || (std::strcmp(enabled, "on") != 0 && std::strcmp(enabled, "off") != 0)) {
            // Calls the logger directly, not through CLOUD_IOT_LOG, because the line carries a
            // function name other than __func__.
            cloud_iot_log(CLOUD_LOG_ERROR, "CloudIot", __FILE_NAME__, "save_msg_push_event", __LINE__, "err input.\n");
            continue;
        }
        const uint32_t want = std::strcmp(enabled, "on") == 0 ? 1 : 0;
        // Finds the list by the same path component that the get hook reports as name, so a client
        // can send back what it read. A name that matches no list is passed over without a log
        // line.
        list_for_each_entry(n, &notify_list_path_root, notify_list_path_node, links) {
            char module[64];
            if (!notify_module_name(n->path, module, sizeof module) || std::strcmp(module, name) != 0)
                continue;
            uint8_t head[k_notify_head] = {};
            // Reads before writing so that the first 8 bytes go back unchanged, and skips the
            // write, with its notification, when the switch already has the wanted value. The raw
            // word is compared: a stored 2, reported as off, is still rewritten to 0 by a request
            // for off.
            if (ds_read(n->path, head, sizeof head) > 0 && get_le32(head + 8) != want) {
                put_le32(head + 8, want);
                ds_advanced_write(n->path, head, sizeof head, DS_FLAG_NOTIFY);
            }
            // Stops at the first list of that module, whether or not it was written; further lists
            // with the same first component keep their switch.
            break;
        }
    }
    // One save after the loop covers all entries; it also runs when nothing changed or the array
    // was empty.
    ds_save_usr_cfg();
    return 0;
}
