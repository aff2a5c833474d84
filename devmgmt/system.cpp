// The module `system`: its actions, console commands, message handlers,
// the keep-configuration writer, the reset workers and the factory
// adjustment of the main stream (see system.h). Everything runs on the
// main event loop.
#include "devmgmt/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cloud/cloud_upgrade.h"
#include "cloud/cloud_service_models.h"
#include "core/datastore/ds.h"
#include "core/flash/flash.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "core/orva_main.h"
#include "core/usrcfg/usr_cfg.h"
#include "devmgmt/system_internal.h"
#include "media/speaker/speaker.h"
#include "media/speaker/speaker_models.h"
#include "media/video_models/video_models.h"
#include "platform/devcmd.h"
#include "platform/dms_cmd.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"

namespace {

// ---- environment

time_t env_wall_time()
{
    return orva_time(nullptr);
}
void env_monotonic(struct timespec *ts)
{
    clock_gettime(CLOCK_MONOTONIC, ts);
}
int env_add_timer(void (*cb)(void *), void *arg, uint64_t ms)
{
    return inet_add_high_precision_timer(cb, arg, ms, 1);
}
void env_sleep(unsigned s)
{
    sleep(s);
}
void env_restart_kernel(const char *reason)
{
    orva_reboot(reason);
}
int env_fw_list()
{
    return cloud_iot_request_fw_list(0, 0);
}
int env_download_fw()
{
    return cloud_iot_request_download_fw(0, 0);
}

// The module reaches time, timers, restart, shell commands and the firmware calls through this
// table, so system_set_env can replace single entries without touching the callers.
const system_env k_platform_env = {
    .wall_time = env_wall_time,
    .monotonic = env_monotonic,
    .usec = orva_get_us,
    .add_timer = env_add_timer,
    .del_timer = inet_del_timer,
    .sleep_s = env_sleep,
    .restart_kernel = env_restart_kernel,
    .devcmd = orva_devcmd,
    .fw_list = env_fw_list,
    .download_fw = env_download_fw,
    .fw_list_processed = cloud_iot_fw_list_processed,
};
// Starts as the platform table. Code reads it through sys_env() at each use, so a replacement
// takes effect at once.
system_env g_env = k_platform_env;
// Holds the last known factory mode and cloud bind status. system_start fills both; system_reload
// and system_net_event_cb keep them current.
system_cache g_cache;

// ---- module state

int g_reboot_timer = -1;
// Shared by soft reset, restore and configuration-only reset: arming one cancels another that is
// still pending, so at most one of them runs. It is -1 when none is pending.
int g_reset_timer = -1;
int g_reset_kind = 0;   // 1 user configuration, 2 full

const char *const k_no_context = "[SYSTEM]no request context";

// Asks the data store on each call, unlike the copy in sys_cache(). A failed read leaves the
// zeroed record and therefore means "off".
bool factory_mode_now()
{
    ZtManageFactoryMode fm{};
    ds_read(ZT_MANAGE_FACTORY_MODE_PATH, &fm, sizeof fm);
    return fm.enabled != 0;
}

// An integer member (number or decimal text); false when missing or not one.
bool get_int(json_object *param, const char *key, int64_t *out)
{
    return param && json_object_is_type(param, json_type_object) && jso_obj_get_int(param, key, out) == 0;
}

// Null stands for a missing parameter as well as for one that is not an object, so callers need a
// single test.
const char *get_string(json_object *param, const char *key)
{
    if (!param || !json_object_is_type(param, json_type_object))
        return nullptr;
    return jso_obj_get_string_origin(param, key);
}

void kernel_restart(const char *reason)
{
    msg_push_log(3, __func__, __LINE__, "[SYSTEM]%s", reason);
    sys_env().restart_kernel(reason);
}

// ---- resets

void clean_usr_def_audio_dir()
{
    std::string dir = orva_path(SYSTEM_USR_AUDIO_DIR);
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    std::printf("%s: rm usr_def_audio files\n", "clean_usr_def_audio_dir");
    while (struct dirent *e = readdir(d)) {
        // The match is by substring, so files that are neither audio nor the name index stay in
        // the directory.
        if (!std::strstr(e->d_name, ".g711") && !std::strstr(e->d_name, "id_audio_name"))
            continue;
        std::string p = dir + "/" + e->d_name;
        struct stat st;
        // lstat does not follow links, so a symbolic link with a matching name is left alone, as
        // is a directory.
        if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            unlink(p.c_str());
    }
    closedir(d);
}

// Without a saved keep-configuration there is no restart, so the device goes on running as it is.
// g_reset_timer is already -1 by then and a new request can be armed.
void user_config_reset()
{
    if (system_keep_config_save() != 0)
        return;
    kernel_restart("user configuration reset");
}

// The order matters: saving comes first because it can still call the reset off, while the hook
// and the removal of the audio files cannot be undone. The restart comes last.
void full_reset()
{
    if (system_keep_config_save() != 0)
        return;
    std::string hook = orva_path(SYSTEM_POST_RESET_HOOK);
    // The hook is optional: it runs only when the file exists and is executable.
    if (access(hook.c_str(), X_OK) == 0)
        sys_env().devcmd(SYSTEM_POST_RESET_HOOK);
    clean_usr_def_audio_dir();
    kernel_restart("full reset");
}

void reset_timer_cb(void *)
{
    // The timer has fired, so its id is forgotten before the work starts; otherwise a later
    // sys_timer_arm would delete an id that is no longer its own. The other timer callbacks do the
    // same.
    g_reset_timer = -1;
    if (g_reset_kind == 1)
        user_config_reset();
    else
        full_reset();
}

// Ends the configuration-only reset and the restore. It asks for a restart of the main process by
// message, where the soft resets restart the kernel.
void restart_main_process()
{
    ds_stop_module();
    SYSTEM_LOG(1, "[SYSTEM]Send msg-SYSTEM_RESTART_MSG_ID to restart main pthread");
    msg_send(MSG_SYSTEM_RESTART, nullptr, 0);
}

void reset_config_only_cb(void *)
{
    g_reset_timer = -1;
    if (system_keep_config_save() != 0)
        return;
    restart_main_process();
}

// Like reset_config_only_cb, but leaves a marker file before the restart. When the marker cannot
// be created the restart is dropped, although the keep-configuration has been saved by then.
void restore_cb(void *)
{
    g_reset_timer = -1;
    if (system_keep_config_save() != 0)
        return;
    if (sys_marker_create(SYSTEM_WIFI_NOT_RESET_MARKER) != 0) {
        SYSTEM_LOG(3, "[SYSTEM]create %s failed", SYSTEM_WIFI_NOT_RESET_MARKER);
        return;
    }
    restart_main_process();
}

void reboot_cb(void *)
{
    g_reboot_timer = -1;
    kernel_restart("reboot");
}

void send_reset_prompt()
{
    AudioLanguageInfo lang{};
    // A failed read leaves language at 0 and so selects the first of the two files.
    ds_read(AUDIO_LANGUAGE_PATH, &lang, sizeof lang);
    SpeakerPlayRequest r{};
    r.kind = SPEAKER_KIND_PROMPT;
    r.priority = SPEAKER_PRIORITY_MAX;
    const char *file = lang.language == 0 ? "/lib/audio/reset_success.g711" : "/lib/audio/prompt_tone_sucess.g711";
    std::snprintf(r.path, sizeof r.path, "%s", file);
    uint8_t out[SPEAKER_PLAY_REQUEST_SIZE];
    // A request that cannot be encoded only costs the prompt; the reset goes on without it.
    if (speaker_play_request_encode(&r, out) == 0)
        msg_send(MSG_AUDIO_PLAY, out, sizeof out);
}

// Both capability options allow the configuration-only reset.
bool user_config_reset_allowed()
{
    FunctionModuleSpec spec{};
    // ds_read returns 0 on failure, here as elsewhere in this module. If either record is missing,
    // the reset is refused.
    SystemCapability cap{};
    if (ds_read(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec) == 0 ||
        ds_read("/system_capability/capability", &cap, sizeof cap) == 0)
        return false;
    // The options are stored as text, so the character '1' is compared and not the number 1.
    return spec.system_capability[0] == '1' && cap.reset_config_support[0] == '1';
}

// The shape of param picks the kind of reset: an object with type "wifi" resets only the
// onboarding, the string "user_config" asks for the configuration-only reset, and anything else,
// null included, is a full reset. In the recovery system and during a firmware upgrade it does
// nothing and still returns 0.
int soft_reset(json_object *param)
{
    if (sys_marker_exists(SYSTEM_RECOVERY_MARKER)) {
        SYSTEM_LOG(2, "[SYSTEM]reset invalidate in minios");
        return 0;
    }
    if (sys_fw_upgrading()) {
        SYSTEM_LOG(2, "[SYSTEM]reset invalidate when fw is upgrading");
        return 0;
    }
    if (param && json_object_is_type(param, json_type_object)) {
        const char *type = jso_obj_get_string_origin(param, "type");
        if (type && std::strcmp(type, "wifi") == 0) {
            system_onboarding_reset();
            return 0;
        }
    }
    bool config_only = param && json_object_is_type(param, json_type_string) &&
                       std::strcmp(json_object_get_string(param), "user_config") == 0;
    // A refused configuration-only reset announces nothing: the prompt, the
    // notice and the LED say a reset is under way.
    if (config_only && !user_config_reset_allowed())
        return DS_ERR_FORBIDDEN;
    send_reset_prompt();
    msg_send(MSG_RESET_NOTICE, nullptr, 0);
    sys_send_led(SYSTEM_LED_RESET);
    // Must be set before the timer is armed, because reset_timer_cb reads it, also when it is
    // called directly below.
    g_reset_kind = config_only ? 1 : 2;
    // The reset starts 6 seconds after the prompt, and another request in that time starts the 6
    // seconds again. If no timer can be had, the reset runs at once, since it has already been
    // announced.
    if (sys_timer_arm(&g_reset_timer, reset_timer_cb, 6000) < 0)
        reset_timer_cb(nullptr);
    return 0;
}

// A factory test's two counts: -1 (and the log) when one is bad.
int two_counts(json_object *param, const char *a, const char *b, int64_t *va, int64_t *vb)
{
    // The upper limit keeps the later cast to int exact: 2147483647 passes, 2147483648 is refused.
    if (!get_int(param, a, va) || *va < 0 || *va > INT32_MAX) {
        SYSTEM_LOG(3, "[SYSTEM]%s -- param is wrong.", a);
        return -1;
    }
    if (!get_int(param, b, vb) || *vb < 0 || *vb > INT32_MAX) {
        SYSTEM_LOG(3, "[SYSTEM]%s -- param is wrong.", b);
        return -1;
    }
    return 0;
}

// Both numbers are range-checked before they enter the command line, and what is a literal from
// the callers. The longest line has 64 characters and fits the buffer. The trailing "&" puts the
// script in the background, so the event loop does not wait for the test to end.
int ir_cut_script(json_object *param, const char *what)
{
    int64_t interval, times;
    if (two_counts(param, "switch_interval", "switch_times", &interval, &times) != 0)
        return -1;
    char line[128];
    std::snprintf(line, sizeof line, "/sbin/debug_ir_cut_test.sh %s %d %d &", what, static_cast<int>(interval),
                  static_cast<int>(times));
    sys_env().devcmd(line);
    return 0;
}

// ---- console "system"

int cmd_reset(json_object *)
{
    return system_full_soft_reset();
}

// Only the exact text "on" switches the mode on; another string, "ON" for example, switches it
// off. Without "enable" the usage is printed and nothing changes.
int cmd_set_factory(json_object *param)
{
    const char *enable = get_string(param, "enable");
    if (!enable) {
        std::printf("usage: set_factory {\"enable\":\"on\"|\"off\"}\n");
        return DS_ERR_UNSUPPORTED;
    }
    ZtManageFactoryMode fm{};
    ds_read(ZT_MANAGE_FACTORY_MODE_PATH, &fm, sizeof fm);
    uint32_t want = std::strcmp(enable, "on") == 0 ? 1 : 0;
    // Compared as truth values, so a stored value other than 0 counts as on and an unchanged mode
    // causes no write and no notice.
    if ((fm.enabled != 0) == (want != 0))
        return 0;
    fm.enabled = want;
    // ds_advanced_write returns nonzero on success, hence the turned-round result. The path is one
    // of k_system_watches, so the follow-up work, such as the video adjustment, belongs in
    // system_reload and not here.
    return ds_advanced_write(ZT_MANAGE_FACTORY_MODE_PATH, &fm, sizeof fm, DS_FLAG_NOTIFY | DS_FLAG_SAVE) ? 0
                                                                                                          : -1;
}

// {"<module>":{"<section>":{"<key>": value}},"method":"set"} built with the
// JSON library, so a quote in the value stays a quote.
int set_one(const char *module, const char *section, const char *key, const char *value)
{
    JsoPtr req(jso_new_obj()), mod(jso_new_obj()), sec(jso_new_obj());
    // Built from the inside out: release() gives each child to its parent, so after that only req
    // is left to free. For set_inf_type the result is
    // {"image":{"common":{"inf_type":"<value>"}},"method":"set"}.
    if (!req || !mod || !sec || jso_add_string(sec.get(), key, value) != 0 ||
        jso_add_obj(mod.get(), section, sec.release()) != 0 || jso_add_obj(req.get(), module, mod.release()) != 0 ||
        jso_add_string(req.get(), "method", "set") != 0)
        return DS_ERR_INTERNAL;
    // The text belongs to req, which therefore has to live until the request has returned.
    return system_internal_request(json_object_to_json_string_ext(req.get(), JSON_C_TO_STRING_PLAIN));
}

// The value is passed on unchecked; the error code of the inner request becomes the result of the
// command.
int cmd_set_inf_type(json_object *param)
{
    const char *v = get_string(param, "inf_type");
    if (!v)
        return DS_ERR_UNSUPPORTED;
    return set_one("image", "common", "inf_type", v);
}

int cmd_set_lens_mask(json_object *param)
{
    const char *v = get_string(param, "enabled");
    if (!v)
        return DS_ERR_UNSUPPORTED;
    return set_one("lens_mask", "lens_mask_info", "enabled", v);
}

int cmd_set_not_cal_status(json_object *)
{
    sys_send_led(SYSTEM_LED_NOT_CAL);
    return 0;
}

// Unlike the console command "reset", this leaves the rest of the configuration alone and arms no
// timer.
int cmd_reset_wifi(json_object *)
{
    sys_send_led(SYSTEM_LED_RESET_WIFI);
    system_onboarding_reset();
    return 0;
}

// system_cmd_msg_handler hands this table, wrapped in k_system_object, to the parser. The count
// comes from sizeof, so a new command needs only a new row.
const dms_cmd_entry k_system_cmds[] = {
    {"reset", cmd_reset},
    {"set_factory", cmd_set_factory},
    {"set_inf_type", cmd_set_inf_type},
    {"set_lens_mask", cmd_set_lens_mask},
    {"set_not_cal_status", cmd_set_not_cal_status},
    {"reset_wifi", cmd_reset_wifi},
};
const dms_cmd_table k_system_tables[] = {
    {"system", k_system_cmds, static_cast<int>(sizeof k_system_cmds / sizeof k_system_cmds[0])}};
const dms_cmd_object k_system_object = {"system", k_system_tables, 1};

// ---- registration

struct action_row {
    const char *name;
    ds_action_handler handler;
    uint16_t allow;
};
// Root wherever the action changes or tests the device; the two read-only
// questions are for admin too.
const action_row k_actions[] = {
    {"reboot", system_reboot, DS_ALLOW_ROOT},
    {"reset", system_reset_nothing, DS_ALLOW_ROOT},
    {"restore", system_restore, DS_ALLOW_ROOT},
    {"soft_reset", system_soft_reset, DS_ALLOW_ROOT},
    {"config_recovery", system_config_recovery, DS_ALLOW_ROOT},
    {"check_diagnose_status", system_check_diagnose_status, DS_ALLOW_DEFAULT},
    {"speaker_test", system_speaker_test, DS_ALLOW_ROOT},
    {"resetConfigOnly", system_reset_config_only, DS_ALLOW_ROOT},
    {"reset_wifi_supported", system_reset_wifi_supported, DS_ALLOW_DEFAULT},
    {"ircut_test", system_ircut_test, DS_ALLOW_ROOT},
    {"lens_mask_test", system_lens_mask_test, DS_ALLOW_ROOT},
    {"irled_lock", system_irled_lock, DS_ALLOW_ROOT},
    {"white_lamp_start", system_white_lamp_start, DS_ALLOW_ROOT},
    {"white_lamp_stop", system_white_lamp_stop, DS_ALLOW_ROOT},
    {"gpio_status", system_gpio_status, DS_ALLOW_ROOT},
    {"set_console_debug", system_set_console_debug, DS_ALLOW_ROOT},
};

// watch_count in k_system is written by hand and has to change together with this array. A new
// path also needs its own branch in system_reload.
const ds_watch k_system_watches[] = {
    {"/timing_reboot/reboot", DS_WATCH_RELOAD},
    {ZT_MANAGE_FACTORY_MODE_PATH, DS_WATCH_RELOAD},
    {"/auto_upgrade/common", DS_WATCH_CHECK | DS_WATCH_RELOAD},
};

const ds_module_desc k_system = {
    .name = "system",
    .init = system_init,
    .check = nullptr,
    .reload = system_reload,
    .start = system_start,
    .stop = nullptr,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 3,
    .watches = k_system_watches,
};

// Used for message payloads and for the LED records, neither of which has to be aligned.
uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// "insmod /lib/modules/<release>/gpio.ko LED_n_GPIO=..": the LED driver
// with the four LEDs of the gpio model.
void load_led_driver()
{
    struct utsname u;
    // When uname fails the command is still built, with "unknown" as the directory.
    if (uname(&u) != 0)
        std::snprintf(u.release, sizeof u.release, "unknown");
    char line[512];
    int n = std::snprintf(line, sizeof line, "insmod /lib/modules/%s/gpio.ko ", u.release);
    for (int led = 1; led <= 4; led++) {
        char path[32];
        std::snprintf(path, sizeof path, "/gpio/gpio_led_%d", led);
        // Three 32-bit words: GPIO number, active-low flag and default-on flag. If the read fails,
        // the zeroes stay and the LED is passed on with 0 for all three.
        uint8_t rec[12] = {};
        if (ds_read(path, rec, sizeof rec) == 0)
            SYSTEM_LOG(3, "[SYSTEM]ds_read %s failed", path);
        // snprintf returns the length it would have needed, so n can exceed the buffer after a
        // cut. The test must come before the next write, where sizeof line - n would otherwise
        // wrap round to a huge size.
        if (n < 0 || static_cast<size_t>(n) >= sizeof line)
            break;
        n += std::snprintf(line + n, sizeof line - n, "LED_%d_GPIO=%u LED_%d_ACTIVE_LOW=%u LED_%d_DEFAULT_ON=%u ",
                           led, le32(rec), led, le32(rec + 4), led, le32(rec + 8));
    }
    SYSTEM_LOG(1, "[SYSTEM]%s", line);
    sys_env().devcmd(line);
}

} // namespace

// ---- shared helpers

const system_env &sys_env()
{
    return g_env;
}

system_cache &sys_cache()
{
    return g_cache;
}

// Only the existence of the path counts; its content is not read.
bool sys_marker_exists(const char *path)
{
    struct stat st;
    return stat(orva_path(path).c_str(), &st) == 0;
}

int sys_marker_create(const char *path)
{
    // Without O_EXCL or O_TRUNC an existing marker is left as it is and counts as success, so
    // creating it twice does no harm.
    int fd = open(orva_path(path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

void sys_send_led(uint32_t state)
{
    // The state goes out low byte first whatever the host order: 0x0102 becomes 02 01 00 00.
    uint8_t b[4] = {static_cast<uint8_t>(state), static_cast<uint8_t>(state >> 8), static_cast<uint8_t>(state >> 16),
                    static_cast<uint8_t>(state >> 24)};
    msg_send(MSG_LED_STATE, b, sizeof b);
}

// Ids of 0 or less mean "no timer", so this may be called when nothing is pending. The id is -1
// afterwards in either case.
void sys_timer_del(int *id)
{
    if (*id > 0)
        sys_env().del_timer(*id);
    *id = -1;
}

// A pending timer under the same id is deleted first, so the last call wins. Returns the positive
// timer id or -1, and *id holds the same value. The callback gets a null argument and must reset
// the id itself when it fires.
int sys_timer_arm(int *id, void (*cb)(void *), uint64_t ms)
{
    sys_timer_del(id);
    *id = sys_env().add_timer(cb, nullptr, ms);
    if (*id <= 0)
        *id = -1;
    return *id;
}

// Either sign is enough: a cloud download in progress or the upgrade flag. A record that cannot be
// read counts as "no upgrade".
bool sys_fw_upgrading()
{
    CloudClientInfo ci{};
    uint32_t up = 0;
    ds_read(CLOUD_CLIENT_INFO_PATH, &ci, sizeof ci);
    ds_read(UPGRADE_IS_UPGRADING_PATH, &up, sizeof up);
    return ci.fw_download_status == 1 || up != 0;
}

// The null parameter leads soft_reset to the full reset. The console command and the loss of the
// cloud binding both come this way.
int system_full_soft_reset()
{
    return soft_reset(nullptr);
}

// Starts from the platform table each time, so entries of an earlier call do not linger. Null
// members keep the platform function, and a null env restores the whole table.
extern "C" void system_set_env(const system_env *env)
{
    g_env = k_platform_env;
    if (!env)
        return;
#define TAKE(f)                                                                                                      \
    if (env->f)                                                                                                      \
        g_env.f = env->f;
    TAKE(wall_time)
    TAKE(monotonic)
    TAKE(usec)
    TAKE(add_timer)
    TAKE(del_timer)
    TAKE(sleep_s)
    TAKE(restart_kernel)
    TAKE(devcmd)
    TAKE(fw_list)
    TAKE(download_fw)
    TAKE(fw_list_processed)
#undef TAKE
}

extern "C" void system_register(void)
{
    ds_module_node *module_node = ds_register_module("system", &k_system);
    if (NULL == module_node) {
        std::printf("[SYSTEM]func=%s, line=%d ASSERT %s failed.\n", "system_main", __LINE__, "NULL != module_node");
        // abort() need not write out buffered output, so the message is flushed first.
        std::fflush(stdout);
        std::abort();
    }
}

// ---- module callbacks

extern "C" int system_init(void)
{
    load_led_driver();
    for (const action_row &a : k_actions)
        ds_register_action_ex("system", a.name, a.handler, a.allow);
    if (msg_attach_handler(MSG_TIME_CALIBRATION, ntp_time_update_cb) != 0 ||
        msg_attach_handler(MSG_SYSTEM_CLOUD_NOTIFY, system_net_event_cb) != 0)
        SYSTEM_LOG(3, "[SYSTEM]msg_attach_handler fail");
    // The header is copied from flash to the data store for other readers. If flash cannot be
    // read, the stored record stays untouched.
    ZtHeader hdr{};
    if (flash_read_zt_header(&hdr, sizeof hdr) == 0)
        ds_write("/zt_header/zt_header", &hdr, sizeof hdr);
    msg_attach_handler(MSG_DMS_CMD, system_cmd_msg_handler);
    return 0;
}

extern "C" int system_start(void)
{
    // A schedule is set only when its timer is not running yet, so a second start does not set it
    // up twice.
    system_schedule_state st;
    system_schedule_get_state(&st);
    if (st.timing_timer < 0)
        set_timing_reboot();
    if (st.upgrade_timer < 0)
        set_auto_upgrade();
    sys_cache().factory_mode = factory_mode_now() ? 1 : 0;
    system_buttons_setup();
    CloudDeviceStatus ds{};
    ds_read("/cloud_config/device_status", &ds, sizeof ds);
    // Remembered as the starting point for system_net_event_cb: on a device that is already
    // unbound, a first message with status 0 is then no change and causes no reset.
    sys_cache().cloud_status = ds.bind_status;
    msg_push_log(4, __func__, __LINE__, "[SYSTEM]Start over");
    return 0;
}

extern "C" int system_reload(ds_change_notice *notice)
{
    if (!notice) {
        SYSTEM_LOG(3, "[SYSTEM]Parameter wrong.");
        return DS_ERR_HTTP_READ;
    }
    if (ds_path_in_changed_list(notice->ids, notice->count, ZT_MANAGE_FACTORY_MODE_PATH)) {
        // The cache is refreshed before the video is adjusted, because system_lens_mask_test
        // relies on the cached value and not on the store.
        sys_cache().factory_mode = factory_mode_now() ? 1 : 0;
        return system_factory_video_adjust(static_cast<int>(sys_cache().factory_mode));
    }
    if (ds_path_in_changed_list(notice->ids, notice->count, "/timing_reboot/reboot"))
        return set_timing_reboot();
    if (ds_path_in_changed_list(notice->ids, notice->count, "/auto_upgrade/common"))
        return set_auto_upgrade();
    return 0;
}

// bitrate_type also tells whether the adjustment has been made. Entering factory mode with a type
// other than 0 selects the tallest resolution, type 0 and bitrate 4096; leaving it with type 0
// sets type 1 and the default bitrate. In the other cases nothing is written, so repeated calls
// are harmless.
extern "C" int system_factory_video_adjust(int factory_mode)
{
    VideoMain v{};
    if (ds_read(VIDEO_MAIN_PATH, &v, sizeof v) == 0)
        return DS_ERR_INTERNAL;
    if (factory_mode && v.bitrate_type != 0) {
        VideoCapability cap{};
        if (ds_read(VIDEO_CAP_MAIN_PATH, &cap, sizeof cap) == 0)
            return DS_ERR_INTERNAL;
        int best = -1;
        long best_h = -1;
        for (int i = 0; i < VIDEO_CAP_RESOLUTIONS; i++) {
            // One byte more than an entry, so that an entry using all 16 characters is still
            // terminated for strchr and strtol.
            char r[17] = {};
            std::memcpy(r, cap.resolutions[i], 16);
            const char *star = std::strchr(r, '*');
            if (!star)
                continue;
            // The number after the star is the height: "2560*1440" counts as 1440. Between equal
            // heights the earlier entry stays, because the comparison below is strict.
            long h = std::strtol(star + 1, nullptr, 10);
            if (h > best_h) {
                best_h = h;
                best = i;
            }
        }
        // If no entry has a star, the resolution stays as it is and only the bitrate settings
        // change.
        if (best >= 0) {
            // Cleared first, so that a shorter text leaves no tail of the old one behind.
            std::memset(v.resolution, 0, sizeof v.resolution);
            std::memcpy(v.resolution, cap.resolutions[best], strnlen(cap.resolutions[best], 16));
        }
        v.bitrate_type = 0;
        v.bitrate = 4096;
    } else if (!factory_mode && v.bitrate_type == 0) {
        v.bitrate_type = 1;
        v.bitrate = v.default_bitrate;
    } else {
        return 0;
    }
    return ds_advanced_write(VIDEO_MAIN_PATH, &v, sizeof v, DS_FLAG_SAVE) ? 0 : DS_ERR_INTERNAL;
}

// ---- internal requests, keep-configuration, onboarding reset

extern "C" int system_internal_request(const char *text)
{
    json_object *obj = text ? jso_from_string(text) : nullptr;
    if (!obj || !json_object_is_type(obj, json_type_object)) {
        // Frees a parsed value that is not an object; json-c accepts null here, which covers text
        // that did not parse.
        json_object_put(obj);
        return DS_ERR_ILLEGAL_METHOD;
    }
    ds_request req{};
    req.rights = DS_RIGHTS_ROOT;
    req.request = obj;
    // Handling is skipped when parsing fails; the code returned is then the one left in req.
    if (ds_parse(&req) == 0)
        ds_handle(&req);
    int code = req.error_code;
    json_object_put(req.request);
    json_object_put(req.answer);
    return code;
}

// Builds the three JSON texts that survive a reset: the OSD label and the host name, both set to
// the device model, and the cloud binding. A record that cannot be read is logged and gives empty
// strings; -1 means that a text did not fit its buffer.
extern "C" int system_keep_config_texts(char *osd, size_t osd_size, char *proto, size_t proto_size, char *bind,
                                        size_t bind_size)
{
    DeviceBasicInfo basic{};
    CloudBind b{};
    if (ds_read(DEVICE_INFO_BASIC_PATH, &basic, sizeof basic) == 0)
        SYSTEM_LOG(3, "[SYSTEM]ds_read %s failed", DEVICE_INFO_BASIC_PATH);
    if (ds_read("/cloud_config/bind", &b, sizeof b) == 0)
        SYSTEM_LOG(3, "[SYSTEM]ds_read %s failed", "/cloud_config/bind");
    // The field may be full without a NUL, so its length is limited by its size. The binding
    // fields below are treated the same way.
    std::string model(basic.device_model, strnlen(basic.device_model, sizeof basic.device_model));
    auto text = [](json_object *o, char *out, size_t size) {
        const char *t = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
        // snprintf returns the full length without the NUL, so a result equal to size already
        // means a cut text: a buffer of 512 takes at most 511 characters.
        return t && std::snprintf(out, size, "%s", t) < static_cast<int>(size);
    };
    JsoPtr o1(jso_new_obj()), l1(jso_new_obj());
    jso_add_string(l1.get(), "text", model.c_str());
    jso_add_obj(o1.get(), "label_info_1", l1.release());
    JsoPtr o2(jso_new_obj()), d2(jso_new_obj());
    jso_add_string(d2.get(), "hostname", model.c_str());
    jso_add_obj(o2.get(), "dhcp", d2.release());
    JsoPtr o3(jso_new_obj()), b3(jso_new_obj());
    std::string f[4] = {std::string(b.username, strnlen(b.username, sizeof b.username)),
                        std::string(b.password, strnlen(b.password, sizeof b.password)),
                        std::string(b.account_id, strnlen(b.account_id, sizeof b.account_id)),
                        std::string(b.bind_code, strnlen(b.bind_code, sizeof b.bind_code))};
    jso_add_string(b3.get(), "username", f[0].c_str());
    jso_add_string(b3.get(), "password", f[1].c_str());
    jso_add_string(b3.get(), "account_id", f[2].c_str());
    jso_add_string(b3.get(), "bind_code", f[3].c_str());
    jso_add_string_from_int(b3.get(), "unbind_authority", b.unbind_authority);
    // A fixed value, not read from the store: it is part of the saved binding after each kind of
    // reset that keeps the configuration.
    jso_add_string(b3.get(), "reset_flag", "1");
    jso_add_obj(o3.get(), "bind", b3.release());
    return text(o1.get(), osd, osd_size) && text(o2.get(), proto, proto_size) && text(o3.get(), bind, bind_size)
               ? 0
               : -1;
}

// The gate before the resets: user_config_reset, full_reset, reset_config_only_cb and restore_cb
// all stop when this fails, so the binding is not lost to a reset that could not save it.
extern "C" int system_keep_config_save(void)
{
    // Static to keep 3072 bytes off the stack. The function is therefore not reentrant and depends
    // on running on the one event loop.
    static char t1[512], t2[512], t3[2048];
    if (system_keep_config_texts(t1, sizeof t1, t2, sizeof t2, t3, sizeof t3) != 0) {
        SYSTEM_LOG(3, "[SYSTEM]keep configuration too long");
        return -1;
    }
    ds_usr_cfg_record recs[3] = {};
    // names and texts belong together by index, so a new record has to be added at the same place
    // in both, and the count of 3 changed throughout.
    const char *names[3][2] = {{"OSD", "label_info"}, {"protocol", "proto"}, {"cloud_config", "router_post"}};
    const char *texts[3] = {t1, t2, t3};
    for (int i = 0; i < 3; i++) {
        std::snprintf(recs[i].module, sizeof recs[i].module, "%s", names[i][0]);
        std::snprintf(recs[i].table, sizeof recs[i].table, "%s", names[i][1]);
        recs[i].text = texts[i];
        // The stored length includes the terminating NUL.
        recs[i].text_len = static_cast<uint32_t>(std::strlen(texts[i]) + 1);
    }
    if (ds_save_multi_usr_cfg(recs, 3) != 0) {
        SYSTEM_LOG(3, "[SYSTEM]save keep configuration failed");
        return -1;
    }
    return 0;
}

// The record is read first so that its other fields keep their values. The new state is written
// before the message goes out, so that a receiver that looks it up finds it.
extern "C" void system_onboarding_reset(void)
{
    SystemOnboardingStatus st{};
    ds_read("/system/onboarding_status", &st, sizeof st);
    st.finished = 0;
    st.wifi_reset = 1;
    ds_write("/system/onboarding_status", &st, sizeof st);
    msg_send(MSG_RESET_WIFI, nullptr, 0);
}

// ---- message handlers

extern "C" int system_net_event_cb(uint32_t, const void *data, uint32_t len)
{
    // The length must match exactly. Messages of another kind are not errors and return 0.
    if (!data || len != CLOUD_CLIENT_OUT_LEN)
        return -1;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (le32(p) != CLOUD_OUT_KIND_BIND_STATUS)
        return 0;
    uint32_t v = le32(p + 4);
    if (v == sys_cache().cloud_status)
        return 0;
    // Stored before the reset is started, so a repeated status 0 is no longer a change and does
    // not start the delay again. A change from 1 to 0 resets the device; from 0 to 1 only updates
    // the cache.
    sys_cache().cloud_status = v;
    if (v == 0)
        system_full_soft_reset();
    return 0;
}

extern "C" int system_cmd_msg_handler(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_system_object);
}

// ---- actions

extern "C" int system_reboot(ds_request *, json_object *)
{
    if (sys_fw_upgrading()) {
        SYSTEM_LOG(2, "[SYSTEM]system_reboot invalidate when fw is upgrading");
        return DS_ERR_INTERNAL;
    }
    // The notice goes out one second before the restart, which leaves its receivers that time to
    // react.
    msg_send(MSG_REBOOT_NOTICE, nullptr, 0);
    return sys_timer_arm(&g_reboot_timer, reboot_cb, 1000) > 0 ? 0 : DS_ERR_INTERNAL;
}

// Reports success and changes nothing; the resets that do work are the actions "soft_reset",
// "restore" and "resetConfigOnly".
extern "C" int system_reset_nothing(ds_request *, json_object *)
{
    return 0;
}

// Only arms the timer: the work is done 2 seconds later in restore_cb, so a failure there no
// longer reaches the caller. req is needed only as proof of a request context.
extern "C" int system_restore(ds_request *req, json_object *)
{
    if (!req) {
        SYSTEM_LOG(3, "%s", k_no_context);
        return SYSTEM_ERR_NO_CONTEXT;
    }
    return sys_timer_arm(&g_reset_timer, restore_cb, 2000) > 0 ? 0 : DS_ERR_INTERNAL;
}

extern "C" int system_soft_reset(ds_request *, json_object *param)
{
    return soft_reset(param);
}

// All names are checked before anything is recovered, so one bad name leaves the whole
// configuration untouched. The first pass refuses entries that are not strings, the second those
// not on the device's list.
extern "C" int system_config_recovery(ds_request *req, json_object *param)
{
    if (!param)
        return DS_ERR_INTERNAL;
    json_object *names = param && json_object_is_type(param, json_type_object) ? jso_get(param, "config_name")
                                                                               : nullptr;
    if (!names || !json_object_is_type(names, json_type_array))
        return DS_ERR_BAD_REQUEST;
    // If this read fails the list is empty, and each name is refused as forbidden.
    FunctionModuleSpec spec{};
    ds_read(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec);
    size_t n = jso_array_length(names);
    for (size_t i = 0; i < n; i++) {
        const char *name = jso_get_string_origin(jso_array_get_idx(names, i));
        if (!name)
            return DS_ERR_BAD_REQUEST;
    }
    for (size_t i = 0; i < n; i++) {
        const char *name = jso_get_string_origin(jso_array_get_idx(names, i));
        bool listed = false;
        for (auto &entry : spec.config_recovery) {
            // An entry may fill its field without a NUL, so the comparison stops at the field
            // size. The length test then refuses a longer name that merely begins with such an
            // entry, and the test of entry[0] keeps an empty name from matching an unused slot.
            if (entry[0] && std::strncmp(entry, name, sizeof entry) == 0 && std::strlen(name) <= sizeof entry)
                listed = true;
        }
        if (!listed)
            return DS_ERR_FORBIDDEN;
    }
    return ds_config_recover(names, req ? req->answer : nullptr);
}

extern "C" int system_check_diagnose_status(ds_request *req, json_object *)
{
    SystemSys sys{};
    uint32_t sd = 0;
    if (ds_read(SYSTEM_SYS_PATH, &sys, sizeof sys) == 0 || ds_read("/sd_available/sd_available", &sd, sizeof sd) == 0)
        return DS_ERR_SECTION_NOT_FOUND;
    if (!req || !req->answer)
        return DS_ERR_INTERNAL;
    // "stopped" needs both diagnose mode on and the SD value at 0; the other combinations give
    // "running".
    jso_add_string(req->answer, "status", sys.diagnose_mode && sd == 0 ? "stopped" : "running");
    return 0;
}

// The three numbers are checked one by one so that the log names the bad one. Nothing is started
// unless all are in range, with the volume limited to 0 to 100.
extern "C" int system_speaker_test(ds_request *, json_object *param)
{
    if (!factory_mode_now())
        return SYSTEM_ERR_NOT_FACTORY;
    int64_t interval, volume, times;
    if (!get_int(param, "play_interval", &interval) || interval < 0 || interval > INT32_MAX) {
        SYSTEM_LOG(3, "[SYSTEM]play_interval -- param is wrong.");
        return -1;
    }
    if (!get_int(param, "volume", &volume) || volume < 0 || volume > 100) {
        SYSTEM_LOG(3, "[SYSTEM]volume -- param is wrong.");
        return -1;
    }
    if (!get_int(param, "play_times", &times) || times < 0 || times > INT32_MAX) {
        SYSTEM_LOG(3, "[SYSTEM]play_times -- param is wrong.");
        return -1;
    }
    char line[128];
    // The longest line has 55 characters and fits the buffer. The script runs in the background,
    // so 0 means that the command was handed over, not that the test passed.
    std::snprintf(line, sizeof line, "/sbin/debug_speaker_test.sh %d %d %d &", static_cast<int>(interval),
                  static_cast<int>(volume), static_cast<int>(times));
    sys_env().devcmd(line);
    return 0;
}

// Works like system_restore, with a delay of 1 second and without the marker file. It shares
// g_reset_timer and so replaces a reset that is still waiting.
extern "C" int system_reset_config_only(ds_request *req, json_object *)
{
    if (!req) {
        SYSTEM_LOG(3, "%s", k_no_context);
        return SYSTEM_ERR_NO_CONTEXT;
    }
    return sys_timer_arm(&g_reset_timer, reset_config_only_cb, 1000) > 0 ? 0 : DS_ERR_INTERNAL;
}

extern "C" int system_reset_wifi_supported(ds_request *req, json_object *)
{
    if (!req || !req->answer)
        return DS_ERR_INTERNAL;
    // A fixed text answer; no capability record is consulted.
    jso_add_string(req->answer, "reset_wifi_supported", "1");
    return 0;
}

extern "C" int system_ircut_test(ds_request *, json_object *param)
{
    if (!factory_mode_now())
        return SYSTEM_ERR_NOT_FACTORY;
    return ir_cut_script(param, "set_inf_type");
}

extern "C" int system_lens_mask_test(ds_request *, json_object *param)
{
    // Uses the cached mode, which system_start and system_reload keep, where system_ircut_test
    // reads the data store.
    if (!sys_cache().factory_mode)
        return SYSTEM_ERR_NOT_FACTORY;
    return ir_cut_script(param, "set_lens_mask");
}

extern "C" int system_irled_lock(ds_request *, json_object *param)
{
    if (!factory_mode_now()) {
        SYSTEM_LOG(2, "[SYSTEM]Camera is not in factory_mode ...");
        return SYSTEM_ERR_NOT_FACTORY;
    }
    const char *e = get_string(param, "enabled");
    uint32_t v;
    if (e && std::strcmp(e, "on") == 0)
        v = 1;
    else if (e && std::strcmp(e, "off") == 0)
        v = 0;
    else {
        SYSTEM_LOG(3, "[SYSTEM]enabled -- param is wrong.");
        return SYSTEM_ERR_NOT_FACTORY;
    }
    // The value goes out as a 32-bit little-endian word: "on" sends 1, "off" sends 0.
    uint8_t b[4] = {static_cast<uint8_t>(v), 0, 0, 0};
    msg_send(MSG_IR_LED_LOCK, b, sizeof b);
    return 0;
}

extern "C" int system_white_lamp_start(ds_request *, json_object *)
{
    // The lamp is run by the light_control module, so the action is passed on as an internal
    // request and its error code returned.
    return system_internal_request(R"({"light_control":{"white_lamp_start":{}},"method":"do"})");
}

extern "C" int system_white_lamp_stop(ds_request *, json_object *)
{
    return system_internal_request(R"({"light_control":{"white_lamp_stop":{}},"method":"do"})");
}

// No pin is read here: the status is 1 when the marker file of the button exists and 0 otherwise.
// Only the ids 0, 25 and 26 have a marker, and another id is a parameter error.
extern "C" int system_gpio_status(ds_request *req, json_object *param)
{
    if (!factory_mode_now())
        return SYSTEM_ERR_NOT_FACTORY;
    int64_t id;
    if (!get_int(param, "id", &id) || id < 0)
        return SYSTEM_ERR_PARAM;
    const char *marker;
    if (id == 0)
        marker = SYSTEM_RESET_BUTTON_MARKER;
    else if (id == 25)
        marker = SYSTEM_RING_BUTTON_MARKER;
    else if (id == 26)
        marker = SYSTEM_PRIVACY_BUTTON_MARKER;
    else
        return SYSTEM_ERR_PARAM;
    if (!req || !req->answer)
        return DS_ERR_INTERNAL;
    jso_add_int(req->answer, "GPIOStatus", sys_marker_exists(marker) ? 1 : 0);
    return 0;
}

extern "C" int system_set_console_debug(ds_request *, json_object *param)
{
    const char *v = get_string(param, "console_debug");
    if (v && std::strcmp(v, "on") == 0) {
        // The marker path is joined to the command at compile time, so it must remain a string
        // literal macro. The result of the command is not looked at; 0 means only that the
        // parameter was valid.
        sys_env().devcmd("touch " SYSTEM_CONSOLE_DEBUG_MARKER);
        SYSTEM_LOG(1, "[SYSTEM]enabled console login.");
        return 0;
    }
    if (v && std::strcmp(v, "off") == 0) {
        sys_env().devcmd("rm " SYSTEM_CONSOLE_DEBUG_MARKER);
        SYSTEM_LOG(1, "[SYSTEM]forbid console login.");
        return 0;
    }
    SYSTEM_LOG(3, "[SYSTEM]set_console_debug_handle param error!");
    return SYSTEM_ERR_PARAM;
}
