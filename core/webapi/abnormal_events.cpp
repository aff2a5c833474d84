// Module "abnormal_events": the login-failure settings that set how many
// failed logins lock a client address, and the notification switches.
#include <cstring>

#include "core/datastore/ds.h"
#include "core/webapi/http_internal.h"

namespace {

// Layout of the "login_err" record: "enabled" in bytes 0 to 3, "max_num_err" in byte 4, the rest
// unused up to 8. read_max and abnormal_check address byte 4 directly, so the option offsets
// cannot move without changing both.
constexpr uint32_t kLoginErrSize = 8;
const ds_option_desc k_login_err_opts[] = {
    {.name = "enabled", .type = OPT_TYPE_SWITCH, .flags = 0, .offset = 0, .size = 4, .extra = nullptr},
    {.name = "max_num_err", .type = OPT_TYPE_UINT8, .flags = 0, .offset = 4, .size = 1, .extra = nullptr},
};
const ds_option_desc k_notif_opts[] = {
    {.name = "email_enabled", .type = OPT_TYPE_SWITCH, .flags = 0, .offset = 0, .size = 4, .extra = nullptr},
    {.name = "msg_push_enabled", .type = OPT_TYPE_SWITCH, .flags = 0, .offset = 4, .size = 4, .extra = nullptr},
};
const ds_segment_desc k_login_err_seg[] = {
    {"login_err", 1, 0, DS_LIMIT_RW, DS_ACCESS_ROOT, kLoginErrSize, k_login_err_opts, 2}};
const ds_segment_desc k_notif_seg[] = {
    {"login_err_notif_list", 1, 0, DS_LIMIT_RW, DS_ACCESS_ROOT, 8, k_notif_opts, 2}};
const ds_section_desc k_on_off[] = {{"login_err", 1, k_login_err_seg}};
const ds_section_desc k_notif[] = {{"login_err_notif_list", 1, k_notif_seg}};
const ds_table_desc k_tables[] = {
    {"on_off", DS_ATTR_CONFIG, 0, 0, 1, k_on_off},
    {"login_err_notif_list", DS_ATTR_CONFIG, 0, 0, 1, k_notif},
};

// The maximum in force: "max_num_err" while tracking is on, else 0.
int read_max(const uint8_t *v)
{
    // Copied out because a byte pointer carries no alignment promise for a 32-bit read.
    uint32_t enabled;
    std::memcpy(&enabled, v, 4);
    return enabled ? v[4] : 0;
}

int abnormal_init()
{
    http_fail_reset();
    return 0;
}

int abnormal_check(ds_bin_area *candidate)
{
    uint8_t v[kLoginErrSize] = {};
    // A candidate that yields no record has nothing to judge and passes.
    if (ds_read_from_blob(candidate, "/abnormal_events/login_err", v, sizeof v) <= 0)
        return 0;
    // The range 3 to 10 holds whatever "enabled" says: a maximum of 2 is refused even while
    // tracking is off.
    if (v[4] < 3 || v[4] > 10)
        return DS_ERR_MAX_NUM_ERR;
    return 0;
}

int abnormal_load()
{
    uint8_t v[kLoginErrSize] = {};
    // Only a full 8-byte record is used; on any other result the maximum already in force stays.
    if (ds_read("/abnormal_events/login_err", v, sizeof v) != static_cast<int>(kLoginErrSize))
        return -1;
    http_fail_set_max(read_max(v));
    return 0;
}

int abnormal_reload(ds_change_notice *notice)
{
    if (notice && ds_path_in_changed_list(notice->ids, notice->count, "/abnormal_events/login_err"))
        abnormal_load();
    return 0;
}

int abnormal_start() { return abnormal_load() == 0 ? 0 : -1; }

// The one path both triggers abnormal_check on a candidate and abnormal_reload after a change. The
// notification table is not watched, so its changes run no code here.
const ds_watch k_watch[] = {{"/abnormal_events/login_err", DS_WATCH_CHECK | DS_WATCH_RELOAD}};
const ds_module_desc k_abnormal = {.name = "abnormal_events", .init = abnormal_init, .check = abnormal_check,
                                   .reload = abnormal_reload, .start = abnormal_start, .stop = nullptr,
                                   .table_count = 2, .tables = k_tables, .watch_count = 1, .watches = k_watch};

} // namespace

void abnormal_data_model(void)
{
    ds_register_module("abnormal_events", &k_abnormal);
}
