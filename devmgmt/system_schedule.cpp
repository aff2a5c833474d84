// The reset and privacy buttons, the timed reboot with its data model
// `timing_reboot`, and the nightly automatic-upgrade window with its data
// model `auto_upgrade` (see system.h). Everything runs on the main event
// loop; two waits of the schedule run on it too, as on the device: the 3 s
// before a timed reboot, and up to 10 s while asking the cloud whether a
// firmware is offered when a timed reboot falls within an hour of the
// window.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud/cloud_upgrade.h"
#include "core/datastore/ds.h"
#include "core/models/model_desc.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "devmgmt/devmgmt_models.h"
#include "devmgmt/system.h"
#include "devmgmt/system_internal.h"
#include "platform/jso.h"
#include "platform/orva_time.h"

#define TIMING_REBOOT_PATH "/timing_reboot/reboot"
#define AUTO_UPGRADE_PATH "/auto_upgrade/common"
#define CONNECTION_COUNT_PATH "/connection_count/count"

namespace {

// ---- data models

#define SEG_RW(n, S, o) MD_SEG(n, DS_LIMIT_RW, DS_ACCESS_ROOT, S, o)
const ds_option_desc k_auto_upgrade_opts[] = {
    MD_SW(AutoUpgradeCommon, enabled, 0),
    MD_STR(AutoUpgradeCommon, time, 4, 17),
    MD_U32(AutoUpgradeCommon, random_range, 24),
};
const ds_segment_desc k_auto_upgrade_seg[] = {SEG_RW("common", AutoUpgradeCommon, k_auto_upgrade_opts)};
const ds_section_desc k_auto_upgrade_secs[] = {{"common", 1, k_auto_upgrade_seg}};
const ds_table_desc k_auto_upgrade_tables[] = {{"common", DS_ATTR_CONFIG, 0, 0, 1, k_auto_upgrade_secs}};

const ds_option_desc k_timing_reboot_opts[] = {
    MD_SW(TimingReboot, enabled, 0),
    MD_STR(TimingReboot, day, 4, 1),
    MD_STR(TimingReboot, time, 6, 17),
    MD_U32(TimingReboot, random_range, 24),
    MD_U32(TimingReboot, last_reboot_time, 28),
};
const ds_segment_desc k_timing_reboot_seg[] = {SEG_RW("reboot", TimingReboot, k_timing_reboot_opts)};
const ds_section_desc k_timing_reboot_secs[] = {{"reboot", 1, k_timing_reboot_seg}};
const ds_table_desc k_timing_reboot_tables[] = {{"reboot", DS_ATTR_CONFIG, 0, 0, 1, k_timing_reboot_secs}};
#undef SEG_RW

// Installs timing_reboot_pre_set as the hook that sees the JSON value of a request before
// timing_reboot_check sees the binary record; a refused registration fails the module's init with
// -1.
int timing_reboot_init()
{
    return ds_register_pre_set_json("timing_reboot", "reboot", "reboot", timing_reboot_pre_set) == 0 ? 0 : -1;
}

int auto_upgrade_init()
{
    return ds_register_pre_set_json("auto_upgrade", "common", "common", auto_upgrade_pre_set) == 0 ? 0 : -1;
}

const ds_watch k_timing_watch[] = {{TIMING_REBOOT_PATH, DS_WATCH_CHECK | DS_WATCH_RELOAD}};
const ds_watch k_upgrade_watch[] = {{AUTO_UPGRADE_PATH, DS_WATCH_CHECK | DS_WATCH_RELOAD}};

const ds_module_desc k_timing_reboot = {
    .name = "timing_reboot",
    .init = timing_reboot_init,
    .check = timing_reboot_check,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = 1,
    .tables = k_timing_reboot_tables,
    .watch_count = 1,
    .watches = k_timing_watch,
};

const ds_module_desc k_auto_upgrade = {
    .name = "auto_upgrade",
    .init = auto_upgrade_init,
    .check = auto_upgrade_check,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = 1,
    .tables = k_auto_upgrade_tables,
    .watch_count = 1,
    .watches = k_upgrade_watch,
};

// ---- state

system_schedule_state g_st;
// Monotonic times of the last press and release of the reset button; their difference decides on
// the Wi-Fi reset, so a clock calibration during the press cannot change it.
struct timespec g_press, g_release;
// Lives outside g_st, so init_state does not touch it; system_schedule_stop and
// system_schedule_reset_state have to handle it on their own.
int g_wifi_reset_timer = -1;

// Clears the schedule, then marks the timer ids as unused. The second step is needed because the
// zeroed struct would hold 0, while -1 is the value for "no timer" throughout this code.
void init_state()
{
    g_st = {};
    g_st.timing_timer = g_st.upgrade_timer = g_st.poll_timer = g_st.led_timer = g_st.hold_timer = -1;
}

// The constructor runs during static initialisation, so the ids are already -1 when the first
// timer helper looks at them.
struct state_init {
    state_init() { init_state(); }
} g_state_init;

// ---- text checks

// "hh:mm:ss": three fields within a day. Texts only; false otherwise.
bool parse_hms(const char *t, int *h, int *m, int *s)
{
    char tail;
    // The trailing %c catches extra text: "03:00:00" converts three fields and passes, "03:00:00x"
    // converts four and is refused. Single digits such as "3:0:0" pass too.
    if (!t || std::sscanf(t, "%d:%d:%d%c", h, m, s, &tail) != 3)
        return false;
    return *h >= 0 && *h <= 23 && *m >= 0 && *m <= 59 && *s >= 0 && *s <= 59;
}

// The "hh:mm" counterpart of parse_hms, with the same trailing-character test; "24:00" is refused
// because the hour stops at 23.
bool parse_hm(const char *t, int *h, int *m)
{
    char tail;
    if (!t || std::sscanf(t, "%d:%d%c", h, m, &tail) != 2)
        return false;
    return *h >= 0 && *h <= 23 && *m >= 0 && *m <= 59;
}

uint32_t now_u32()
{
    return static_cast<uint32_t>(sys_env().wall_time());
}

// Seconds of the camera's local day and its weekday (Monday 1 .. Sunday 7).
void local_day(time_t now, int *secs, int *weekday)
{
    struct tm tm = {};
    orva_localtime_r(&now, &tm);
    *secs = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    *weekday = tm.tm_wday == 0 ? 7 : tm.tm_wday;
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    SYSTEM_LOG(1, "[SYSTEM]current time is : %s", text);
}

// The random offset of one schedule for `range` minutes.
uint32_t random_offset(uint32_t range, uint32_t *offset, uint32_t *remembered)
{
    // The range is in minutes, at most one day. Anything outside 1 to 1440 means no random shift,
    // so the schedule runs at its exact time.
    if (range < 1 || range > 1440)
        return 0;
    // A new offset is drawn only when the range changes. Re-arming with the same range therefore
    // keeps the same moment instead of moving it on each call. A range of 30 gives an offset of 1
    // to 1800 seconds.
    if (range != *remembered) {
        *offset = generate_random_time(static_cast<uint32_t>(sys_env().usec()), 60 * range);
        *remembered = range;
    }
    return *offset;
}

// Arms a one-shot timer from a delay in seconds, which becomes milliseconds for the environment. A
// negative delay is refused before the running timer is touched, and the cast to unsigned relies
// on that.
int set_timer(int *id, void (*cb)(void *), int64_t delay)
{
    SYSTEM_LOG(1, "[SYSTEM]expire_seconds[%lld]", static_cast<long long>(delay));
    if (delay < 0)
        return -1;
    if (sys_timer_arm(id, cb, static_cast<uint64_t>(delay) * 1000) < 0) {
        SYSTEM_LOG(3, "[SYSTEM]add timer failed");
        return -1;
    }
    return 0;
}

int set_auto_upgrade_timer(int64_t delay)
{
    return set_timer(&g_st.upgrade_timer, ctrl_auto_upgrade, delay);
}

// Asks the cloud for the firmware list, but only while the client is connected. 0 means the
// request was made, not that it succeeded: the result of fw_list is only logged, and the answer
// arrives later.
int auto_upgrade_cloud_recover()
{
    SYSTEM_LOG(1, "[ORVA]auto cloud recovery\n");
    CloudClientInfo ci{};
    if (ds_read(CLOUD_CLIENT_INFO_PATH, &ci, sizeof ci) == 0) {
        SYSTEM_LOG(3, "[ORVA]DS read %s failed.", CLOUD_CLIENT_INFO_PATH);
        return -1;
    }
    if (ci.connect_status != 1)
        return -1;
    SYSTEM_LOG(1, "[ORVA]internet already connected\n");
    int ret = sys_env().fw_list();
    SYSTEM_LOG(1, "[ORVA]ret= %d", ret);
    return 0;
}

// 1 for on, 0 for off, -1 when the setting cannot be read. The callers compare with 1, so an
// unreadable setting counts as off.
int is_auto_upgrade_enabled()
{
    AutoUpgradeCommon c{};
    if (ds_read(AUTO_UPGRADE_PATH, &c, sizeof c) == 0) {
        SYSTEM_LOG(3, "[SYSTEM]Read data %s failed", AUTO_UPGRADE_PATH);
        return -1;
    }
    return c.enabled == 1 ? 1 : 0;
}

// Blocks the event loop for 5 s per pass, 10 s at most, while the cloud's answer is given time to
// reach the upgrade record. A failed request is not fatal, since the record is read anyway.
// Firmware counts when it has a URL and is either of at least the forced type or allowed by the
// automatic-upgrade switch.
bool check_have_new_firmware()
{
    for (int pass = 0; pass < 2; pass++) {
        auto_upgrade_cloud_recover();
        sys_env().sleep_s(5);
        CloudUpgradeInfo info{};
        if (ds_read(CLOUD_UPGRADE_INFO_PATH, &info, sizeof info) == 0) {
            SYSTEM_LOG(3, "[SYSTEM]DS read %s failed.", CLOUD_UPGRADE_INFO_PATH);
            continue;
        }
        if (info.download_url[0] && (info.type >= CLOUD_UPGRADE_FORCED || is_auto_upgrade_enabled() == 1))
            return true;
    }
    return false;
}

void download_upgrade()
{
    CloudUpgradeInfo info{};
    if (ds_read(CLOUD_UPGRADE_INFO_PATH, &info, sizeof info) == 0)
        SYSTEM_LOG(3, "[ORVA]DS read %s failed.", CLOUD_UPGRADE_INFO_PATH);
    TimingReboot r{};
    if (ds_read(TIMING_REBOOT_PATH, &r, sizeof r) == 0) {
        SYSTEM_LOG(3, "[SYSTEM]Read data %s failed", TIMING_REBOOT_PATH);
        return;
    }
    if (!info.download_url[0])
        return;
    // The record is a raw copy, so the text is terminated before it is logged as a string.
    info.download_url[sizeof info.download_url - 1] = '\0';
    SYSTEM_LOG(1, "[ORVA]download_url:%s, type:%u \n", info.download_url, info.type);
    // Firmware that is not forced needs the owner's switch. Without it, the check moves on to the
    // next nightly window.
    if (info.type != CLOUD_UPGRADE_FORCED && is_auto_upgrade_enabled() != 1) {
        SYSTEM_LOG(1, "[ORVA]new FW available, but it is not FORCE_UPGRADE\n");
        set_auto_upgrade();
        return;
    }
    // Recorded as a reboot before the download starts, so that ctrl_timing_reboot does not restart
    // the camera again within its random range. It has to come first because the failure path
    // below restarts the kernel.
    r.last_reboot_time = now_u32();
    ds_advanced_write(TIMING_REBOOT_PATH, &r, sizeof r, DS_FLAG_SAVE);
    if (sys_env().download_fw() == 0) {
        SYSTEM_LOG(1, "[ORVA]upgrading ...\n");
        return;
    }
    SYSTEM_LOG(3, "[ORVA]download fw fail ! reboot ...\n");
    sys_env().restart_kernel("firmware download failed");
}

void led_timer_cb(void *)
{
    // The one-shot timer has fired, so its id is forgotten at once; a later release would
    // otherwise delete an id that is no longer this timer's. The other timer callbacks begin the
    // same way.
    g_st.led_timer = -1;
    sys_send_led(SYSTEM_LED_RESET_WIFI);
}

// Runs only if the button is still down when the hold time ends, because a release deletes this
// timer first.
void hold_timer_cb(void *)
{
    g_st.hold_timer = -1;
    system_full_soft_reset();
}

void wifi_reset_cb(void *)
{
    g_wifi_reset_timer = -1;
    system_onboarding_reset();
}

// Reads a little-endian word byte by byte, so message data needs no alignment and the host's byte
// order does not matter.
uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void send_gpio_register(uint32_t gpio)
{
    // Two little-endian words: zero, then the GPIO number. The number sits at offset 4, the same
    // place where the interrupt handlers read it from their events.
    uint8_t b[8] = {0, 0, 0, 0, static_cast<uint8_t>(gpio), static_cast<uint8_t>(gpio >> 8),
                    static_cast<uint8_t>(gpio >> 16), static_cast<uint8_t>(gpio >> 24)};
    msg_send(MSG_GPIO_IRQ_REGISTER, b, sizeof b);
}

} // namespace

// ---- registration

extern "C" void timing_reboot_register(void)
{
    models_register_module("timing_reboot", &k_timing_reboot);
}

extern "C" void auto_upgrade_register(void)
{
    models_register_module("auto_upgrade", &k_auto_upgrade);
}

// ---- checks and pre-set hooks

extern "C" int timing_reboot_check(ds_bin_area *candidate)
{
    TimingReboot r{};
    // A zero from ds_read_from_blob means nothing was read; the candidate then passes, as there is
    // no value to judge.
    if (ds_read_from_blob(candidate, TIMING_REBOOT_PATH, &r, sizeof r) == 0)
        return 0;
    if (r.enabled > 1)
        return DS_ERR_UNSUPPORTED;
    // Exactly one digit: 0 stands for every day, 1 to 7 for Monday to Sunday, as set_timing_reboot
    // computes them. "12" fails on its second character.
    if (r.day[0] < '0' || r.day[0] > '7' || r.day[1] != '\0')
        return SYSTEM_ERR_BAD_DAY;
    int h, m, s;
    r.time[sizeof r.time - 1] = '\0';
    if (!parse_hms(r.time, &h, &m, &s))
        return SYSTEM_ERR_BAD_TIME;
    return 0;
}

extern "C" int auto_upgrade_check(ds_bin_area *candidate)
{
    AutoUpgradeCommon c{};
    if (ds_read_from_blob(candidate, AUTO_UPGRADE_PATH, &c, sizeof c) == 0)
        return 0;
    if (c.enabled > 1)
        return DS_ERR_UNSUPPORTED;
    int h, m;
    c.time[sizeof c.time - 1] = '\0';
    if (!parse_hm(c.time, &h, &m))
        return SYSTEM_ERR_BAD_TIME;
    // 1440 minutes is the largest range that random_offset accepts, so the limit here has to move
    // together with the one there.
    if (c.random_range >= 1441)
        return DS_ERR_UNSUPPORTED;
    return 0;
}

// Works on the JSON before it is stored: both day and time must be present, even if only one of
// them changes. A numeric day is rewritten as text, so 3 becomes "3".
extern "C" int timing_reboot_pre_set(ds_request *, int, const char *, json_object *value, int)
{
    if (!value || !json_object_is_type(value, json_type_object))
        return DS_ERR_UNSUPPORTED;
    json_object *day = jso_get(value, "day");
    json_object *t = jso_get(value, "time");
    if (!day || !t)
        return DS_ERR_UNSUPPORTED;
    if (json_object_is_type(day, json_type_int)) {
        int64_t d = json_object_get_int64(day);
        // One character: a longer number is no day.
        if (d < 0 || d > 9)
            return SYSTEM_ERR_BAD_DAY;
        // 8 and 9 still get through here; timing_reboot_check refuses them later with the same
        // error code.
        char text[2] = {static_cast<char>('0' + d), '\0'};
        jso_add_string(value, "day", text);
    }
    if (!json_object_is_type(t, json_type_string))
        return DS_ERR_UNSUPPORTED;
    int h, m, s;
    if (!parse_hms(json_object_get_string(t), &h, &m, &s))
        return SYSTEM_ERR_BAD_TIME;
    // A new schedule forgets the previous reboot. Otherwise set_timing_reboot could take a recent
    // one for this schedule's own and put the first run off by a whole day or week.
    jso_add_string(value, "last_reboot_time", "0");
    return 0;
}

extern "C" int auto_upgrade_pre_set(ds_request *, int, const char *, json_object *value, int)
{
    if (!value || !json_object_is_type(value, json_type_object))
        return DS_ERR_UNSUPPORTED;
    json_object *t = jso_get(value, "time");
    if (!t || !json_object_is_type(t, json_type_string))
        return DS_ERR_UNSUPPORTED;
    int h, m;
    if (!parse_hm(json_object_get_string(t), &h, &m))
        return SYSTEM_ERR_BAD_TIME;
    return 0;
}

// ---- schedules

extern "C" uint32_t generate_random_time(uint32_t salt, uint32_t range)
{
    ZtManageInfo info{};
    if (range == 0 || ds_read(ZT_MANAGE_INFO_PATH, &info, sizeof info) == 0)
        return 0;
    uint32_t a, b;
    // Two overlapping words, bytes 0 to 3 and 2 to 5, bring the whole MAC address into the seed,
    // which spreads cameras that draw with the same salt. srand reseeds the process-wide
    // generator, so other users of rand are affected as well.
    std::memcpy(&a, info.mac, 4);
    std::memcpy(&b, info.mac + 2, 4);
    srand(a ^ b ^ salt);
    return static_cast<uint32_t>(rand()) % range + 1;
}

// Computes the seconds until the next timed reboot from the stored settings and arms timing_timer.
// It can be called again at any time, as arming replaces the old timer. Returns -1 when the
// settings cannot be read or parsed, or when no timer could be added.
extern "C" int set_timing_reboot(void)
{
    TimingReboot r{};
    if (ds_read(TIMING_REBOOT_PATH, &r, sizeof r) == 0) {
        SYSTEM_LOG(3, "[SYSTEM]Read data %s failed", TIMING_REBOOT_PATH);
        return -1;
    }
    r.day[sizeof r.day - 1] = '\0';
    r.time[sizeof r.time - 1] = '\0';
    SYSTEM_LOG(1, "[SYSTEM]timing_reboot enable[%u], day[%s], time[%s], random_range[%u]", r.enabled, r.day, r.time,
               r.random_range);
    // Switching the schedule off must also drop a timer armed earlier, or the old reboot would
    // still take place.
    if (!r.enabled) {
        sys_timer_del(&g_st.timing_timer);
        return 0;
    }
    int dest_day = std::atoi(r.day);
    if (dest_day < 0 || dest_day > 7) {
        SYSTEM_LOG(3, "[SYSTEM]invalid dest_day [%d]", dest_day);
        return -1;
    }
    int h, m, s;
    char tail;
    if (std::sscanf(r.time, "%d:%d:%d%c", &h, &m, &s, &tail) != 3) {
        SYSTEM_LOG(3, "[SYSTEM]parse time error");
        return -1;
    }
    if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) {
        SYSTEM_LOG(3, "[SYSTEM]invalid dest_time %02d:%02d:%02d", h, m, s);
        return -1;
    }
    time_t now = sys_env().wall_time();
    int secs, weekday;
    local_day(now, &secs, &weekday);
    int64_t offset = random_offset(r.random_range, &g_st.reboot_offset, &g_st.reboot_range);
    int64_t target = h * 3600 + m * 60 + s, delay, period;
    if (dest_day == 0) {
        // Daily: at 12:00:00 (43200) with a target of 03:00:00 (10800) and no offset this gives
        // -32400. The correction below adds 86400, which makes 54000 s, or 15 hours.
        delay = offset + target - secs;
        period = 86400;
    } else {
        // Weekly: both moments are counted from Monday 00:00. On Monday at 12:00, for day 3 at
        // 03:00:00 with an offset of 600, it is 600 + 172800 + 10800 - 43200 = 141000 s, which is
        // Wednesday 03:10.
        delay = offset + 86400LL * (dest_day - 1) + target - (86400LL * (weekday - 1) + secs);
        period = 7 * 86400;
    }
    // Skips to the next period when the moment has passed or a reboot was recorded within the
    // random range. The second case matters after a restart, when a new offset is drawn. With a
    // range of 30, a reboot at 03:05 could otherwise be followed by another at 03:20; only 1800 s
    // after the first is that ruled out.
    if (delay < 0 || static_cast<uint32_t>(static_cast<uint32_t>(now) - r.last_reboot_time) < 60 * g_st.reboot_range)
        delay += period;
    return set_timer(&g_st.timing_timer, ctrl_timing_reboot, delay);
}

// Decides at the due moment whether to reboot. The settings are read again because they may have
// changed since the timer was armed, and each cancelled reboot arms the next one through
// set_timing_reboot.
extern "C" void ctrl_timing_reboot(void *)
{
    g_st.timing_timer = -1;
    TimingReboot r{};
    if (ds_read(TIMING_REBOOT_PATH, &r, sizeof r) == 0) {
        SYSTEM_LOG(3, "[SYSTEM]Read data %s failed", TIMING_REBOOT_PATH);
        return;
    }
    uint32_t now = now_u32();
    if (static_cast<uint32_t>(now - r.last_reboot_time) <= 60 * r.random_range) {
        SYSTEM_LOG(1, "[SYSTEM]reboot just now, cancel this reboot\n");
        set_timing_reboot();
        return;
    }
    // The order of the tests matters: the first keeps the unsigned subtraction from wrapping, and
    // the blocking firmware check runs only when the upgrade window is less than an hour away. A
    // pending upgrade then takes the place of this reboot.
    if (g_st.upgrade_window >= now && g_st.upgrade_window - now < 3600 && check_have_new_firmware()) {
        SYSTEM_LOG(1, "[SYSTEM]auto upgrade is in range, cancel reboot\n");
        set_timing_reboot();
        return;
    }
    // Saved before the restart, since the schedule set after boot compares the clock with this
    // value to avoid a second reboot in the same window.
    r.last_reboot_time = now;
    ds_advanced_write(TIMING_REBOOT_PATH, &r, sizeof r, DS_FLAG_SAVE);
    msg_push_log(3, __func__, __LINE__, "[SYSTEM]timing reboot");
    sys_env().sleep_s(3);
    sys_env().devcmd("reboot");
}

// Computes the next upgrade window and arms upgrade_timer. The enabled switch is logged but does
// not stop the timer: forced firmware has to be found even with automatic upgrade off, and
// download_upgrade applies the switch later.
extern "C" int set_auto_upgrade(void)
{
    SYSTEM_LOG(1, "[SYSTEM]set_auto_upgrade 1 ...");
    AutoUpgradeCommon c{};
    TimingReboot r{};
    if (ds_read(AUTO_UPGRADE_PATH, &c, sizeof c) == 0) {
        SYSTEM_LOG(3, "[SYSTEM]Read data %s failed", AUTO_UPGRADE_PATH);
        return -1;
    }
    if (ds_read(TIMING_REBOOT_PATH, &r, sizeof r) == 0) {
        SYSTEM_LOG(3, "[SYSTEM]Read data %s failed", TIMING_REBOOT_PATH);
        return -1;
    }
    c.time[sizeof c.time - 1] = '\0';
    SYSTEM_LOG(1, "[SYSTEM]time_auto_upgrade enable[%u], time[%s], random_range[%u]", c.enabled, c.time,
               c.random_range);
    int h, m;
    char tail;
    if (std::sscanf(c.time, "%d:%d%c", &h, &m, &tail) != 2) {
        SYSTEM_LOG(3, "[SYSTEM]parse time error");
        return -1;
    }
    if (h < 0 || h > 23 || m < 0 || m > 59) {
        SYSTEM_LOG(3, "[SYSTEM]invalid dest_time %02d:%02d", h, m);
        return -1;
    }
    int64_t offset = random_offset(c.random_range, &g_st.upgrade_offset, &g_st.upgrade_range);
    time_t now = sys_env().wall_time();
    int secs, weekday;
    local_day(now, &secs, &weekday);
    int64_t delay = offset + h * 3600 + m * 60 - secs;
    // Zero counts as past too, so a call made right when the window opens picks the next day
    // instead of firing again at once. For 02:30 with an offset of 900, at 23:00: 900 + 9000 -
    // 82800 = -72900, plus 86400 gives 13500 s, so 02:45.
    if (delay <= 0)
        delay += 86400;
    // ctrl_timing_reboot compares its own moment with this one. The 10-minute postponement in
    // ctrl_auto_upgrade arms the timer directly and leaves this value as it is.
    g_st.upgrade_window = static_cast<uint32_t>(now + delay);
    SYSTEM_LOG(1, "[SYSTEM]random seconds: %llds, upgrade_time: %u", static_cast<long long>(offset),
               g_st.upgrade_window);
    return set_auto_upgrade_timer(delay);
}

// Opens the window: looks for viewers first, then asks the cloud for the firmware list and hands
// over to download_check, which waits for the answer by timer and so leaves the loop free.
extern "C" void ctrl_auto_upgrade(void *)
{
    g_st.upgrade_timer = -1;
    g_st.poll_count = 0;
    // The counters start at zero, so a failed read counts as no viewers. They are added in 64 bits
    // so that the sum cannot wrap to zero.
    uint32_t count[4] = {};
    ds_read(CONNECTION_COUNT_PATH, count, sizeof count);
    uint64_t sum = static_cast<uint64_t>(count[0]) + count[1] + count[2] + count[3];
    // Viewers delay the upgrade once, by 600 s. If a stream is still open at the second look, the
    // upgrade waits for the next day's window, and the postponement count starts afresh.
    if (g_st.postpone_count <= 0 && sum > 0) {
        SYSTEM_LOG(1, "[SYSTEM]Camera stream is connected, check 10 minutes later");
        g_st.postpone_count++;
        set_auto_upgrade_timer(600);
        return;
    }
    g_st.postpone_count = 0;
    if (sum > 0) {
        SYSTEM_LOG(1, "[SYSTEM]Camera stream is connected all the time, do not upgrade");
        set_auto_upgrade();
        return;
    }
    int r = auto_upgrade_cloud_recover();
    SYSTEM_LOG(1, "[SYSTEM]cloud_get_new_fwinfo finish\n");
    if (r != 0) {
        SYSTEM_LOG(2, "[SYSTEM]net connection problem ...");
        set_auto_upgrade();
        return;
    }
    if (sys_timer_arm(&g_st.poll_timer, download_check, 1000) < 0)
        SYSTEM_LOG(3, "[SYSTEM]add timer failed");
}

// Polls for the cloud's answer, first after 1 s and then every 2 s. The first six calls without an
// answer raise poll_count from 0 to 6; the seventh, about 13 s after the request, gives up until
// the next window.
extern "C" void download_check(void *)
{
    g_st.poll_timer = -1;
    if (sys_env().fw_list_processed()) {
        download_upgrade();
    } else if (g_st.poll_count > 5) {
        set_auto_upgrade();
    } else {
        g_st.poll_count++;
        if (sys_timer_arm(&g_st.poll_timer, download_check, 2000) < 0)
            SYSTEM_LOG(3, "[SYSTEM]add timer failed");
    }
}

// Both schedules depend on the wall clock, so they are computed again whenever it is calibrated.
// The message is two little-endian words; only a zero in the first leads to any action, and the
// second names the clock's source.
extern "C" int ntp_time_update_cb(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != 8)
        return -1;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (le32(p) != 0)
        return 0;
    uint32_t source = le32(p + 4);
    static const char *const k_sources[] = {
        "SD card", "SNTP", "ZTNTP", "MQTT", "user from App/web/NVR", "FW build time", "RTC", "first login action",
    };
    if (source < sizeof k_sources / sizeof k_sources[0])
        msg_push_log(4, __func__, __LINE__, "[SYSTEM]System time is calibrated by %s.", k_sources[source]);
    else
        msg_push_log(4, __func__, __LINE__, "[SYSTEM]System time is calibrated by unknown source(%u).", source);
    // Time from the SD card or the firmware build may be far off, so a reboot planned on it could
    // come at any hour. The pending one is dropped until a better source reports.
    if (source == 0 || source == 5) {
        SYSTEM_LOG(1, "[SYSTEM]sd card or build time calibration, timing reboot don't start.");
        sys_timer_del(&g_st.timing_timer);
        return 0;
    }
    set_auto_upgrade();
    set_timing_reboot();
    return 0;
}

// ---- buttons

extern "C" int system_gpio_irq_cb(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < 8)
        return -1;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t level = le32(p), gpio = le32(p + 4);
    system_cache &c = sys_cache();
    if (c.reset_gpio == GPIO_NONE || gpio != c.reset_gpio)
        return 0;
    if (sys_marker_exists(SYSTEM_RECOVERY_MARKER)) {
        SYSTEM_LOG(2, "[SYSTEM]reset button invalidate in minios");
        return 0;
    }
    if (level == c.reset_press) {
        sys_env().monotonic(&g_press);
        sys_timer_del(&g_st.hold_timer);
        if (c.factory_mode) {
            g_st.factory_reset_armed = 1;
            sys_send_led(SYSTEM_LED_FACTORY_HOLD);
            sys_timer_arm(&g_st.hold_timer, hold_timer_cb, 5000);
        } else {
            sys_timer_arm(&g_st.hold_timer, hold_timer_cb, 10000);
        }
        // At 5 s the LED shows that letting go now resets the Wi-Fi, provided the camera is not in
        // factory mode.
        sys_timer_arm(&g_st.led_timer, led_timer_cb, 5000);
        return 0;
    }
    sys_env().monotonic(&g_release);
    // Both timers go before anything else, so neither the full reset nor the LED change can still
    // come after the button is up.
    sys_timer_del(&g_st.hold_timer);
    sys_timer_del(&g_st.led_timer);
    if (c.factory_mode && g_st.factory_reset_armed && sys_marker_create(SYSTEM_RESET_BUTTON_MARKER) != 0)
        SYSTEM_LOG(3, "[SYSTEM]Fail to create file %s", SYSTEM_RESET_BUTTON_MARKER);
    // Seconds and nanoseconds are subtracted separately, and a negative nanosecond part corrects
    // the sum: from 10.200 s to 16.100 s it is 6000 - 100 = 5900 ms, which lies in the Wi-Fi reset
    // range.
    int64_t held = 1000LL * (g_release.tv_sec - g_press.tv_sec) + (g_release.tv_nsec - g_press.tv_nsec) / 1000000;
    if (held >= 5001 && held <= 9999 && !c.factory_mode)
        sys_timer_arm(&g_wifi_reset_timer, wifi_reset_cb, 1000);
    return 0;
}

extern "C" int lens_mask_gpio_irq_cb(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < 8)
        return -1;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t level = le32(p), gpio = le32(p + 4);
    system_cache &c = sys_cache();
    // The level stored as pressed is ignored and the opposite one acts, so a press and its release
    // switch the lens mask once, on release. GPIO 0 means no such button here, while the reset
    // button may use it.
    if (c.privacy_gpio == GPIO_NONE || c.privacy_gpio == 0 || gpio != c.privacy_gpio || level == c.privacy_level)
        return 0;
    if (c.factory_mode) {
        if (sys_marker_create(SYSTEM_PRIVACY_BUTTON_MARKER) != 0)
            SYSTEM_LOG(3, "[SYSTEM]Fail to create file %s", SYSTEM_PRIVACY_BUTTON_MARKER);
        return 0;
    }
    // Stays 0 if the read fails, in which case the button turns the mask on, the more private of
    // the two states.
    uint32_t enabled = 0;
    ds_read("/lens_mask/lens_mask_info", &enabled, sizeof enabled);
    return system_internal_request(enabled ? R"({"method": "set","lens_mask":{"lens_mask_info":{"enabled":"off"}}})"
                                           : R"({"method": "set","lens_mask":{"lens_mask_info":{"enabled":"on"}}})");
}

extern "C" void system_buttons_setup(void)
{
    GpioCfg cfg{};
    if (ds_read(GPIO_CFG_PATH, &cfg, sizeof cfg) == 0) {
        SYSTEM_LOG(3, "[SYSTEM]ds_read %s failed", GPIO_CFG_PATH);
        return;
    }
    // The cached numbers are filled in before the GPIO is registered, because the handlers compare
    // each event with them.
    system_cache &c = sys_cache();
    if (cfg.reset_gpio != GPIO_NONE) {
        c.reset_gpio = cfg.reset_gpio;
        c.reset_press = cfg.reset_gpio_press;
        send_gpio_register(cfg.reset_gpio);
        msg_attach_handler(MSG_GPIO_IRQ_EVENT, system_gpio_irq_cb);
    }
    if (cfg.lens_mask_gpio != GPIO_NONE && cfg.lens_mask_gpio != 0) {
        c.privacy_gpio = cfg.lens_mask_gpio;
        c.privacy_level = cfg.lens_mask_gpio_press;
        send_gpio_register(cfg.lens_mask_gpio);
        msg_attach_handler(MSG_GPIO_IRQ_EVENT, lens_mask_gpio_irq_cb);
    }
}

// Cancels the six timers and detaches both button handlers, so no callback of this schedule runs
// afterwards. The offsets and the upgrade window remain in g_st.
extern "C" void system_schedule_stop(void)
{
    sys_timer_del(&g_st.timing_timer);
    sys_timer_del(&g_st.upgrade_timer);
    sys_timer_del(&g_st.poll_timer);
    sys_timer_del(&g_st.led_timer);
    sys_timer_del(&g_st.hold_timer);
    sys_timer_del(&g_wifi_reset_timer);
    msg_detach_handler(MSG_GPIO_IRQ_EVENT, system_gpio_irq_cb);
    msg_detach_handler(MSG_GPIO_IRQ_EVENT, lens_mask_gpio_irq_cb);
}

extern "C" void system_schedule_get_state(system_schedule_state *out)
{
    if (out)
        *out = g_st;
}

// Only forgets the timer ids and does not delete the timers; running ones have to be cancelled
// first with system_schedule_stop. The module's shared cache returns to its defaults as well,
// including factory mode and the button GPIOs.
extern "C" void system_schedule_reset_state(void)
{
    init_state();
    g_wifi_reset_timer = -1;
    g_press = g_release = {};
    sys_cache() = system_cache{};
}
