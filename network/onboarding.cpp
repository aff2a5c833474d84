// Onboarding (see onboarding.h).
#include "network/onboarding.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/datastore/ds_errors.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "core/sslapi/sslapi.h"
#include "media/speaker/speaker.h"
#include "media/speaker/speaker_models.h"
#include "network/dhcp_packet.h"
#include "network/network_models.h"
#include "network/nifc.h"
#include "network/nifc_if.h"
#include "network/wlan/wlan_manager.h"
#include "network/wlan/wlan_models.h"
#include "network/wlan/wlan_ops.h"
#include "network/wlan/wlan_scan.h"
#include "platform/devcmd.h"
#include "platform/dms_cmd.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"

// Onboarding logs with the Wi-Fi code.
#define OB_LOG WLAN_LOG

namespace {

// Joins the device to a Wi-Fi network on request from the `onboarding` actions or the console, as
// a state machine driven by one timer. Requests wait in the single slot g_req; op_poll copies one
// into g_op, and conn_status_handle then steps through mode switch, connect, polling and clean-up.
// A failed attempt returns to op_poll, while a successful one stops the module through op_finish.
// onboarding_module_start runs the machine only if g_need_start was set beforehand, and
// onboarding_reset clears that flag, so arming has to follow a reset. Link changes, the reset
// button and messages from other modules start or stop the same shared state.
const uint32_t k_cloud_client_out_len = 1044;
const char k_led_config_path[] = "/led/config";
const char k_extra_bind_path[] = "/cloud_config/extra_bind";

// The slot owns info once queue_request has succeeded; drop_request frees it.
struct Request {
    bool used = false;
    uint32_t source = 0;
    uint32_t kind = 0;   // 1 connect, 2 cancel
    OnboardingRouterInfo *info = nullptr;
};

// State of the running attempt. It has its own copy of the router data, so the request slot can be
// freed or refilled meanwhile.
struct Op {
    uint32_t state = OB_IDLE;
    // Cleared by onboarding_stop; the next timer step sees 0 and shuts the machine down. Only
    // onboarding_reset brings it back to 1.
    int enable = 1;
    // Delay before the next conn_status_handle step, changed by the states as they go.
    uint32_t period_ms = 1000;
    // The pending step, -1 when none. Callers take a negative id to mean that the machine is
    // halted and needs op_start.
    int timer = -1;
    OnboardingRouterInfo info{};
    uint32_t source = 0;
    // Set when both the access point and the station are configured to start on boot; the mode
    // switch before connecting is then skipped.
    int concurrent = 0;
    int tries = 0;
    int wait = 0;
    // Last value from connect_result, kept so that a wrong password (-2) can still be told apart
    // after the state has become OB_FAILED.
    int last_result = 0;
};

Request g_req;
Op g_op;
// Gate for onboarding_module_start: while it is 0, that call only attaches the button handler.
int g_need_start = 0;
int g_active = 0;
int g_module_started = 0;
int g_reonboarding = 0;
int g_after_reset = 0;
// Separate from g_op.timer, so cancelling the state machine's step doesn't cancel the delayed
// exit.
int g_exit_timer = -1;
// Uptime at which the reset button went down, 0 when no press is being timed.
uint32_t g_press_time = 0;
int g_gpio_read = 0;
uint32_t g_reset_gpio = 0, g_reset_press = 0;

void op_poll(void *);
void conn_status_handle(void *);

void send_u32(uint32_t id, uint32_t v)
{
    msg_send(id, &v, sizeof v);
}

int ether_on()
{
    PhyStatus phy{};
    ds_read(PHY_STATUS_PATH, &phy, sizeof phy);
    return phy.ether == 1;
}

// Safe to call on an empty slot, since free accepts null.
void drop_request()
{
    free(g_req.info);
    g_req = Request{};
}

// One request slot: a new request replaces a pending one when its source
// is 0 or both are 1.
int queue_request(uint32_t source, uint32_t kind, OnboardingRouterInfo *info)
{
    // On refusal the caller still owns info and has to free it; on success the slot takes it over.
    // Source 1 arriving while source 0 is pending is refused, for example.
    if (g_req.used && !(source == 0 || (source == 1 && g_req.source == 1)))
        return -1;
    drop_request();
    g_req.used = true;
    g_req.source = source;
    g_req.kind = kind;
    g_req.info = info;
    return 0;
}

void cancel_timer()
{
    if (g_op.timer >= 0)
        inet_del_timer(g_op.timer);
    g_op.timer = -1;
}

// Cancelling first keeps at most one step pending, which is what lets the callbacks share g_op
// without overlapping chains.
void arm(inet_timer_cb cb, uint32_t ms)
{
    cancel_timer();
    g_op.timer = inet_add_high_precision_timer(cb, nullptr, ms, 1);
}

int on_boot_of_ap()
{
    WlanApConfig c{};
    return wlan_manager_ap_get_config(0, &c) == 0 && c.on_boot;
}

int sta_config(WlanStaConfig *c)
{
    return wlan_manager_sta_get_config(0, c);
}

int cascade_on_boot()
{
    uint32_t on = 0;
    return wlan_manager_cascade_get_config(0, &on) == 0 && on;
}

// Fixes the concurrent flag from the boot settings, then begins polling. The first poll comes 1000
// ms later, so a caller may start the machine before or after queueing its request.
void op_start()
{
    WlanStaConfig sc{};
    g_op.concurrent = on_boot_of_ap() && sta_config(&sc) == 0 && sc.on_boot;
    arm(op_poll, 1000);
}

// Ends the chain of steps without arming another; op_start is needed to run again. After a success
// onboarding_stop may overwrite the state with OB_STOPPED, which onboarding_connect_status reports
// as 0 just like OB_CONNECTED.
void op_finish(int success)
{
    if (success) {
        g_op.state = OB_CONNECTED;
        if (g_op.concurrent)
            wlan_manager_switch_mode(1);
        onboarding_stop();
    } else {
        wlan_manager_sta_disconnect(0);
    }
    cancel_timer();
    drop_request();
}

void exit_softap(void *)
{
    g_exit_timer = -1;
    op_finish(1);
}

// Idle step: waits for a request and re-arms itself every 1000 ms while there is none.
void op_poll(void *)
{
    g_op.timer = -1;
    if (!g_op.enable) {
        op_finish(0);
        return;
    }
    if (g_req.used && g_req.kind == 2) {
        op_finish(0);
        return;
    }
    if (g_req.used && g_req.kind == 1 && g_req.info) {
        g_op.period_ms = 1000;
        // The data is copied before drop_request, which frees the block it comes from.
        g_op.info = *g_req.info;
        g_op.source = g_req.source;
        drop_request();
        g_op.state = OB_START;
        play_wlan_state_audio(1);
        // Called directly, so the attempt starts without waiting for another tick.
        conn_status_handle(nullptr);
        return;
    }
    if (g_req.used)
        drop_request();
    arm(op_poll, 1000);
}

// Gives 0 for connected, 1 for still pending, -2 for a wrong password and -1 for other failures. A
// disconnected station counts as pending, so the wait limit in conn_status_handle decides when to
// give up on it.
int connect_result()
{
    uint32_t st = 0;
    wlan_manager_sta_get_connect_status(0, &st);
    OB_LOG(1, "[ONBOARDING]wlan_manager_sta_get_connect_status:%d", (int)st);
    switch (st) {
    case STA_DISCONNECTED:
    case STA_SCANNING:
    case STA_CONNECTING: return 1;
    case STA_CONNECTED: return 0;
    case STA_PASSWORD_ERROR: return -2;
    default: return -1;
    }
}

void after_failure_check()
{
    uint32_t last = 0, status = 0;
    uint8_t extra[104] = {};
    if (ds_read(FACTORY_LAST_STATUS_PATH, &last, sizeof last) == 0)
        OB_LOG(3, "[ONBOARDING]read last factory status fail!");
    if (ds_read(k_extra_bind_path, extra, sizeof extra) == 0)
        OB_LOG(3, "[ONBOARDING]read extra bind fail!");
    if (ds_read(FACTORY_STATUS_PATH, &status, sizeof status) == 0)
        OB_LOG(3, "[ONBOARDING]read factory status fail.");
    // Called after each poll of the connection, but acts only on the step that has just failed,
    // and only if the last factory status is 1.
    if (g_op.state != OB_FAILED || last != 1)
        return;
    OB_LOG(3, "[ONBOARDING]onboarding failed, back to origin state");
    wlan_set_led_state(3);
    if (status == 0) {
        status = 1;
        ds_write(FACTORY_STATUS_PATH, &status, sizeof status);
    }
    // The record is rewritten only when its first byte shows content, which spares a needless
    // write.
    if (extra[0]) {
        memset(extra, 0, sizeof extra);
        ds_write(k_extra_bind_path, extra, sizeof extra);
    }
}

void conn_status_handle(void *)
{
    // The timer that led here has fired, so its id is dropped before a new step is armed.
    g_op.timer = -1;
    if (!g_op.enable) {
        // op_poll sees the same cleared flag and ends through op_finish(0), which also disconnects
        // the station.
        op_poll(nullptr);
        return;
    }
    // A source 0 connect request that arrives during an attempt is discarded; the attempt carries
    // on with the data already in g_op.info.
    if (g_req.used && g_req.kind == 1 && g_req.source == 0 && g_op.state != OB_IDLE && g_op.state != OB_FAILED)
        drop_request();
    if (g_req.used && g_req.kind == 2) {
        OB_LOG(1, "[ONBOARDING]Need to exit wifi operation\n");
        op_finish(0);
        return;
    }
    switch (g_op.state) {
    case OB_IDLE:
    // A failed attempt hands over to op_poll and keeps the state, so status queries still report
    // the failure while the next request is awaited.
    case OB_FAILED:
        arm(op_poll, 1000);
        send_u32(MSG_ONVIF_STATUS, 1);
        wlan_set_led_state(7);
        return;
    case OB_START:
        // In concurrent mode the station is already set to run beside the access point, so no
        // switch is made.
        if (!g_op.concurrent)
            wlan_manager_switch_mode(1);
        g_op.state = OB_WAIT_STA;
        g_op.period_ms = 500;
        if (g_op.source == 0)
            send_u32(MSG_ONVIF_STATUS, 0);
        break;
    case OB_WAIT_STA: {
        uint32_t st = 0;
        wlan_manager_sta_get_status(0, &st);
        if (st == WLAN_ON) {
            g_op.state = OB_CONNECTING;
            g_op.period_ms = 1000;
            // Counted per pass, so returning through OB_START gives a fresh set of tries.
            g_op.tries = 0;
            conn_status_handle(nullptr);
            return;
        }
        break;
    }
    case OB_CONNECTING: {
        PhyStatus phy{};
        if (ds_read(PHY_STATUS_PATH, &phy, sizeof phy) && phy.diag_phy) {
            phy.diag_phy = 0;
            ds_write(PHY_STATUS_PATH, &phy, sizeof phy);
        }
        WlanStaConfig c{};
        // Starts from the stored station settings so that fields the request doesn't cover keep
        // their values.
        sta_config(&c);
        snprintf(c.ssid, sizeof c.ssid, "%s", g_op.info.ssid);
        snprintf(c.key, sizeof c.key, "%s", g_op.info.password);
        snprintf(c.bssid, sizeof c.bssid, "%s", g_op.info.bssid);
        c.security = g_op.info.auth;
        c.encryption = g_op.info.encryption;
        if (wlan_manager_sta_connect(0, &c) == 0) {
            wlan_set_led_state(2);
            g_op.state = OB_WAIT_CONNECT;
            g_op.wait = 0;
        } else {
            OB_LOG(2, "[ONBOARDING]Error to connect WiFi\n");
            // The first three refusals retry after 1000 ms; the fourth makes tries 4 and goes back
            // to OB_START to repeat the mode switch step.
            if (++g_op.tries > 3) {
                g_op.state = OB_START;
                conn_status_handle(nullptr);
                return;
            }
        }
        break;
    }
    case OB_WAIT_CONNECT: {
        int r = connect_result();
        g_op.last_result = r;
        if (r == 0) {
            OB_LOG(1, "[ONBOARDING]WiFi is connected\n");
            g_op.state = OB_CONNECTED;
        } else if (r == 1) {
            // Polled every 1000 ms, so the 31st pending answer ends the attempt about 31 seconds
            // after the connect call.
            if (++g_op.wait > 30) {
                wlan_manager_sta_disconnect(0);
                g_op.state = OB_FAILED;
            }
        } else {
            OB_LOG(2, "[ONBOARDING]WiFi connect fail\n");
            wlan_manager_sta_disconnect(0);
            g_op.state = OB_FAILED;
            // Undoes the mode switch made in OB_START, so it applies only outside concurrent mode
            // and when the driver operation returns 0. Each pointer is tested because the
            // operations table may lack the entry.
            if (!g_op.concurrent && g_wlan_ops && g_wlan_ops->sta && g_wlan_ops->sta->keep_sta_mode &&
                g_wlan_ops->sta->keep_sta_mode(0) == 0)
                wlan_manager_switch_mode(0);
            if (r == -2)
                play_wlan_state_audio(2);
        }
        after_failure_check();
        break;
    }
    case OB_CONNECTED: {
        OB_LOG(1, "[ONBOARDING]WiFi status is done\n");
        wlan_set_led_state(g_onboarding_cloud_bind_status == 1 ? 10 : 1);
        wlan_set_led_state(4);
        if (g_op.concurrent)
            wlan_manager_set_init_status(0, 0, 1, 1, -1);
        // After a renewed onboarding the cascade is restarted once the station is connected to its
        // new router.
        if (g_reonboarding && cascade_on_boot()) {
            wlan_manager_cascade_stop(0, 0);
            wlan_manager_cascade_start(0);
            OB_LOG(1, "[ONBOARDING]reonboarding mode Cascade restart\n");
        }
        // Requests from the action always ask for saving; the console can pass commit 0 to try a
        // network without saving it here.
        if (g_op.info.commit)
            wlan_manager_save_config();
        onboarding_mark_finished();
        play_wlan_state_audio(0);
        // With Ethernet plugged in the module ends at once. Otherwise exit_softap ends it later,
        // and until then a status query still finds OB_CONNECTED and returns 0.
        if (ether_on()) {
            op_finish(1);
        } else {
            if (g_exit_timer >= 0)
                inet_del_timer(g_exit_timer);
            g_exit_timer = inet_add_timer(exit_softap, nullptr, 20, 1);
        }
        // Returns without arming a step: from here only the exit timer or a new op_start moves
        // things on.
        return;
    }
    // Reached in states such as OB_STOPPED. No step is armed, so the machine halts.
    default:
        OB_LOG(1, "[ONBOARDING]Connect is canneled\n");
        return;
    }
    arm(conn_status_handle, g_op.period_ms);
}

// ---- the "connect" action

bool dotted(json_object *param, const char *key, uint32_t *out)
{
    const char *t = jso_obj_get_string_origin(param, key);
    in_addr a{};
    if (!t || inet_pton(AF_INET, t, &a) != 1 || a.s_addr == 0)
        return false;
    *out = a.s_addr;
    return true;
}

// True for an empty string; the caller only uses it on 64-character passwords.
bool all_hex(const char *s)
{
    for (; *s; s++)
        if (!isxdigit((unsigned char)*s))
            return false;
    return true;
}

bool has_control(const char *s)
{
    // The unsigned cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 names,
    // would otherwise look negative and be rejected.
    for (; *s; s++)
        if ((unsigned char)*s < 0x20 || *s == 0x7f)
            return true;
    return false;
}

// Gives null both for a missing member and for one of the wrong type, so callers need a single
// test.
json_object *get_typed(json_object *param, const char *key, json_type type)
{
    json_object *v = jso_get(param, key);
    return v && json_object_is_type(v, type) ? v : nullptr;
}

// Turns the action's JSON into a request. On failure info may be partly filled, and the caller
// frees it.
int make_info(json_object *param, OnboardingRouterInfo *info)
{
    json_object *ssid = get_typed(param, "ssid", json_type_string);
    if (!ssid || json_object_get_string_len(ssid) >= 33 || has_control(json_object_get_string(ssid))) {
        OB_LOG(2, "[ONBOARDING]Invalid ssid param\n");
        return -1;
    }
    json_object *bssid = get_typed(param, "bssid", json_type_string);
    if (!bssid || json_object_get_string_len(bssid) >= 19) {
        OB_LOG(2, "[ONBOARDING]Invalid bssid param\n");
        return -1;
    }
    json_object *auth = get_typed(param, "auth", json_type_int);
    // The range check makes the later cast to uint8_t lossless.
    if (!auth || json_object_get_int64(auth) < 0 || json_object_get_int64(auth) > 255) {
        OB_LOG(2, "[ONBOARDING]Invalid auth param\n");
        return -1;
    }
    int a = (int)json_object_get_int64(auth);
    char password[65] = {};
    // With auth 0 the password members are ignored, even if they are malformed.
    if (a >= 1) {
        json_object *enc = jso_get(param, "pwd_encrypted");
        // A request without pwd_encrypted is taken as encrypted; plain text has to be announced
        // with an explicit 0.
        int encrypted = 1;
        if (enc) {
            if (!json_object_is_type(enc, json_type_int)) {
                OB_LOG(2, "[ONBOARDING]Invalid pwd param\n");
                return -1;
            }
            encrypted = json_object_get_int(enc) != 0;
        }
        json_object *pw = get_typed(param, "password", json_type_string);
        if (encrypted) {
            unsigned char *plain =
                pw ? ztssl_pk_decrypt_b64(orva_path(ONBOARDING_KEY_PATH).c_str(), json_object_get_string(pw),
                                          (size_t)json_object_get_string_len(pw))
                   : nullptr;
            if (!plain) {
                OB_LOG(2, "[ONBOARDING]Invalid pwd param\n");
                return -1;
            }
            size_t n = strlen((const char *)plain);
            // 64 characters plus the terminator fill the 65-byte array, which starts zeroed, so
            // the copy below ends up terminated.
            if (n > 64) {
                memset(plain, 0, 1024);
                free(plain);
                OB_LOG(2, "[ONBOARDING]The length of password is too long\n");
                return -1;
            }
            memcpy(password, plain, n);
            // Clears the plain text before it is freed. The fixed size requires the decryption
            // routine to return a buffer of at least 1024 bytes.
            memset(plain, 0, 1024);
            free(plain);
        } else {
            OB_LOG(1, "[ONBOARDING]skip wifi pwd decrypt\n");
            if (!pw) {
                OB_LOG(2, "[ONBOARDING]Invalid pwd param\n");
                return -1;
            }
            if (json_object_get_string_len(pw) > 64) {
                OB_LOG(2, "[ONBOARDING]The length of password is too long\n");
                return -1;
            }
            snprintf(password, sizeof password, "%s", json_object_get_string(pw));
        }
        size_t n = strlen(password);
        // An empty password passes even when auth is set; otherwise 8 to 64 characters are needed.
        if (n != 0 && (n < 8 || n > 64)) {
            OB_LOG(2, "[ONBOARDING]The length of password is invalid\n");
            return -1;
        }
        // WPA passphrases end at 63 characters, so 64 can only be a raw key written in hex digits.
        if (n == 64 && !all_hex(password)) {
            OB_LOG(2, "[ONBOARDING]WPA_PSK Password has invalid character beyond 0 to F\n");
            return -1;
        }
        if (has_control(password)) {
            OB_LOG(2, "[ONBOARDING]The length of password is invalid\n");
            return -1;
        }
    }
    json_object *enc = jso_get(param, "encryption");
    if (enc && !json_object_is_type(enc, json_type_int))
        return -1;
    // Static addressing is all or nothing: with ipaddr present, netmask and gateway must be valid
    // too. Without ipaddr they are ignored.
    if (jso_get(param, "ipaddr")) {
        if (!dotted(param, "ipaddr", &info->ip)) {
            OB_LOG(2, "[ONBOARDING]Invalid ip param\n");
            return -1;
        }
        if (!dotted(param, "netmask", &info->netmask)) {
            OB_LOG(2, "[ONBOARDING]Invalid mask param\n");
            return -1;
        }
        if (!dotted(param, "gateway", &info->gateway)) {
            OB_LOG(2, "[ONBOARDING]Invalid gateway param\n");
            return -1;
        }
    }
    snprintf(info->ssid, sizeof info->ssid, "%s", json_object_get_string(ssid));
    info->ssid_len = (uint8_t)strlen(info->ssid);
    snprintf(info->bssid, sizeof info->bssid, "%s", json_object_get_string(bssid));
    info->auth = (uint8_t)a;
    if (a >= 1) {
        memcpy(info->password, password, sizeof password);
        // The default applies when the caller gives no encryption: 3 with authentication, 0
        // without.
        info->encryption = enc ? (uint8_t)json_object_get_int(enc) : 3;
    } else {
        info->encryption = enc ? (uint8_t)json_object_get_int(enc) : 0;
    }
    memset(password, 0, sizeof password);
    info->commit = 1;
    return 0;
}

// ---- console

int cmd_connect(json_object *param)
{
    if (!param || !json_object_is_type(param, json_type_object))
        return -1;
    const char *ssid = jso_obj_get_string_origin(param, "ssid");
    const char *pw = jso_obj_get_string_origin(param, "password");
    const char *mode = jso_obj_get_string_origin(param, "mode");
    json_object *cm = get_typed(param, "commit", json_type_int);
    int commit = cm ? json_object_get_int(cm) : 1;
    if (!ssid || !*ssid || strlen(ssid) > 32 || has_control(ssid))
        return -1;
    // Matched by prefix and in all upper or all lower case only. An unrecognised mode falls
    // through to the general WPA settings below.
    bool wep = mode && (strncmp(mode, "WEP", 3) == 0 || strncmp(mode, "wep", 3) == 0);
    bool wpa3 = mode && (strncmp(mode, "WPA3", 4) == 0 || strncmp(mode, "wpa3", 4) == 0);
    if (pw && *pw) {
        size_t n = strlen(pw);
        // WEP keys are 5 or 13 characters, or the same keys written as 10 or 26 hex digits.
        if (wep ? !(n == 5 || n == 10 || n == 13 || n == 26) : (n < 8 || n > 64))
            return -1;
        if (has_control(pw))
            return -1;
    }
    OB_LOG(1, "[ONBOARDING]Cmd connect ssid %s mode %s commit %d", ssid, mode ? mode : "", commit);
    OnboardingRouterInfo *info = (OnboardingRouterInfo *)calloc(1, sizeof *info);
    if (!info) {
        OB_LOG(3, "[ONBOARDING]Error to malloc router info\n");
        return -1;
    }
    snprintf(info->ssid, sizeof info->ssid, "%s", ssid);
    info->ssid_len = (uint8_t)strlen(info->ssid);
    // Without a password, auth and encryption stay 0 from calloc, which means an open network.
    if (pw && *pw) {
        snprintf(info->password, sizeof info->password, "%s", pw);
        if (wep) {
            info->auth = 1;
            info->encryption = 0;
            OB_LOG(1, "[ONBOARDING]Cmd connect to a WEP network\n");
        } else if (wpa3) {
            info->auth = 5;
            info->encryption = 2;
            OB_LOG(1, "[ONBOARDING]Cmd connect to a WPA3 network\n");
        } else {
            info->auth = 4;
            info->encryption = 3;
        }
    }
    info->commit = (uint32_t)commit;
    WlanStaConfig sc{};
    sta_config(&sc);
    // The machine isn't started when Ethernet is up and the station connects on boot by itself;
    // the request then just waits in the slot.
    if (g_op.timer < 0 && (!ether_on() || sc.connect_onboot == 0))
        op_start();
    if (queue_request(0, 1, info) != 0) {
        free(info);
        return -1;
    }
    return 0;
}

int cmd_get_status(json_object *)
{
    printf("onboarding_status:%d\n", g_active);
    return 0;
}

const dms_cmd_entry k_cmds[] = {{"connect", cmd_connect}, {"get_status", cmd_get_status}};
// The literal counts here and in k_cmd_object have to be kept in step with the arrays.
const dms_cmd_table k_cmd_tables[] = {{"onboarding", k_cmds, 2}};
const dms_cmd_object k_cmd_object = {"onboarding", k_cmd_tables, 1};


void play_prompt6(void *)
{
    play_wlan_state_audio(6);
}

// Runs on each onboarding_reset, not just at start-up, so the actions are registered again every
// time.
int register_actions()
{
    int failed = 0;
    failed |= ds_register_action_ex("onboarding", "scan", scan_wifi_handle, DS_ALLOW_DEFAULT);
    failed |= ds_register_action_ex("onboarding", "connect", softap_mode_params_parse, DS_ALLOW_DEFAULT);
    failed |= ds_register_action_ex("onboarding", "get_connect_status", onboarding_get_connect_status,
                                    DS_ALLOW_DEFAULT);
    if (failed)
        OB_LOG(3, "[ONBOARDING]register actions failed.");
    return failed ? -1 : 0;
}

// The button handler isn't attached here but in onboarding_module_start.
int onboarding_init()
{
    onboarding_reset();
    msg_attach_handler(MSG_DMS_CMD, onboarding_cmd_handler);
    msg_attach_handler(MSG_REONBOARDING, reonboarding_start);
    msg_attach_handler(CLOUD_CLIENT_OUT_MSG, cloud_client_bind_status_handle);
    msg_attach_handler(MSG_RESET_WIFI, stop_exit_softap);
    return 0;
}

int onboarding_reload(ds_change_notice *n)
{
    // Changes to other records are none of this module's concern and succeed without action.
    if (!n || !ds_path_in_changed_list(n->ids, n->count, k_led_config_path))
        return 0;
    char out[256] = {};
    if (orva_devcmd_read("ifconfig wlan1 | grep \"RUNNING\"", out, sizeof out) == DEVCMD_MATCH && out[0])
        wlan_set_led_state(7);
    return 0;
}

int onboarding_start()
{
    // From now on onboarding_restart and the link handler may start the module themselves; before
    // that they only prepare the flags.
    g_module_started = 1;
    onboarding_module_start();
    return 0;
}

const ds_watch k_watches[] = {{k_led_config_path, DS_WATCH_RELOAD}};

} // namespace

extern "C" const ds_module_desc onboarding_main = {
    .name = "onboarding",
    .init = onboarding_init,
    .check = nullptr,
    .reload = onboarding_reload,
    .start = onboarding_start,
    .stop = nullptr,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 1,
    .watches = k_watches,
};

extern "C" {
// Written by cloud_client_bind_status_handle as 0 or 1 and read when a connection completes, to
// choose the LED state.
uint32_t g_onboarding_cloud_bind_status = 0;
}

extern "C" int onboarding_cmd_handler(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_cmd_object);
}

extern "C" void onboarding_register(void)
{
    models_register_module("onboarding", &onboarding_main);
}

// ---- actions

extern "C" int scan_wifi_handle(ds_request *req, json_object *)
{
    if (!req)
        return DS_ERR_INTERNAL;
    send_u32(MSG_ONBOARDING_STATUS, 2);
    const uint32_t cap = 32;
    // The entries follow the header in the same block, so one free releases the whole list.
    WlanApList *list = (WlanApList *)calloc(1, sizeof(WlanApList) + cap * sizeof(WlanApEntry));
    if (!list)
        return DS_ERR_INTERNAL;
    list->capacity = cap;
    int rc = -1;
    for (int i = 0; i < 3; i++) {
        list->count = 0;
        rc = wlan_manager_get_ap_list(list, cap);
        // A successful but empty scan is retried as well. If the third try succeeds with no
        // networks, the caller gets an empty list instead of an error.
        if (rc == 0 && list->count > 0)
            break;
        OB_LOG(3, "[ONBOARDING]Scan retry %d times\n", i + 1);
    }
    if (rc != 0) {
        free(list);
        return DS_ERR_INTERNAL;
    }
    json_object *ob = jso_new_obj();
    json_object *arr = json_object_new_array();
    bool ok = ob && arr && jso_add_string(ob, "wpa3_supported", "false") == 0;
    for (uint32_t i = 0; ok && i < list->count && i < cap; i++) {
        const WlanApEntry &e = list->entries[i];
        // Entries without a name, as hidden networks give, are left out.
        if (!e.ssid[0])
            continue;
        json_object *o = jso_new_obj();
        char ssid[34], bssid[19], auth[12], enc[12], rssi[12];
        // The precision caps the copy at 33 characters, which with the terminator fits the 34-byte
        // buffer.
        snprintf(ssid, sizeof ssid, "%.33s", e.ssid);
        snprintf(bssid, sizeof bssid, "%.18s", e.bssid);
        snprintf(auth, sizeof auth, "%u", e.auth);
        snprintf(enc, sizeof enc, "%u", e.encryption);
        snprintf(rssi, sizeof rssi, "%d", e.level);
        ok = o && jso_add_string(o, "ssid", ssid) == 0 && jso_add_string(o, "bssid", bssid) == 0 &&
             jso_add_string(o, "auth", auth) == 0 && jso_add_string(o, "encryption", enc) == 0 &&
             jso_add_string(o, "rssi", rssi) == 0 && json_object_array_add(arr, o) == 0;
        // The array add is the last test, so on failure the entry hasn't been handed over and must
        // be released here.
        if (!ok && o)
            json_object_put(o);
    }
    free(list);
    if (ok) {
        ok = jso_add_obj(ob, "ap_list", arr) == 0;
        // The array now belongs to ob; clearing the pointer keeps the clean-up below from
        // releasing it twice.
        arr = nullptr;
    }
    if (ok && req->answer)
        ok = jso_add_obj(req->answer, "onboarding", ob) == 0;
    else if (ok)
        ok = false;
    if (!ok) {
        if (arr)
            json_object_put(arr);
        if (ob)
            json_object_put(ob);
        return DS_ERR_INTERNAL;
    }
    return 0;
}

extern "C" int softap_mode_params_parse(ds_request *req, json_object *param)
{
    if (!req || !param || !json_object_is_type(param, json_type_object))
        return DS_ERR_UNSUPPORTED;
    OnboardingRouterInfo *info = (OnboardingRouterInfo *)calloc(1, sizeof *info);
    if (!info) {
        OB_LOG(3, "[ONBOARDING]Error to malloc router info\n");
        return DS_ERR_INTERNAL;
    }
    if (make_info(param, info) != 0) {
        free(info);
        return DS_ERR_UNSUPPORTED;
    }
    // Once queued, info belongs to the slot, so the error return further down must not free it.
    if (queue_request(0, 1, info) != 0) {
        free(info);
        return DS_ERR_INTERNAL;
    }
    if (g_op.timer < 0)
        op_start();
    char mac[32] = {};
    uint8_t m[6] = {};
    int ifindex = 0;
    dhcp_read_interface("br-wan", &ifindex, m);
    snprintf(mac, sizeof mac, "%02x-%02x-%02x-%02x-%02x-%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    if (!req->answer || jso_add_int(req->answer, "connect_time", 60000) != 0 ||
        jso_add_string(req->answer, "mac", mac) != 0 ||
        jso_add_string(req->answer, "support_ap", g_op.concurrent ? "true" : "false") != 0)
        return DS_ERR_INTERNAL;
    // Clears the verdict of an earlier failed attempt. In OB_IDLE with a connect request queued,
    // the status reads 1, so a poller isn't given the old failure.
    if (onboarding_connect_status() < 0)
        g_op.state = OB_IDLE;
    return 0;
}

extern "C" int onboarding_get_connect_status(ds_request *req, json_object *)
{
    if (!req || !req->answer)
        return DS_ERR_INTERNAL;
    return jso_add_int(req->answer, "status", onboarding_connect_status()) == 0 ? 0 : DS_ERR_INTERNAL;
}

// Gives 1 while connecting, 0 when connected or idle, 2 when cancelled, -2 for a wrong password
// and -1 for other failures. A timeout leaves last_result at 1 and therefore reports -1.
extern "C" int onboarding_connect_status(void)
{
    switch (g_op.state) {
    case OB_START:
    case OB_WAIT_STA:
    case OB_CONNECTING:
    case OB_WAIT_CONNECT: return 1;
    case OB_CONNECTED: return 0;
    case OB_CANCELLED: return 2;
    case OB_FAILED: return g_op.last_result == -2 ? -2 : -1;
    default: return g_req.used && g_req.kind == 1 ? 1 : 0;
    }
}

// ---- prompts

extern "C" int play_wlan_state_audio(int kind)
{
    if (kind < 0 || kind > 6)
        return -1;
    uint32_t language = 0;
    ds_read(AUDIO_LANGUAGE_PATH, &language, sizeof language);
    const char *file = nullptr;
    uint8_t flag = 0;
    switch (kind) {
    case 0: file = language ? nullptr : "/lib/audio/wlan_state_connect_suc.g711"; break;
    case 1: file = language ? nullptr : "/lib/audio/wlan_state_connecting.g711"; break;
    case 2: file = language ? "/lib/audio/prompt_tone_failed.g711" : "/lib/audio/wlan_state_password_err.g711"; break;
    case 3: file = language ? nullptr : "/lib/audio/wlan_state_get_ip_fail.g711"; break;
    case 4: {
        bool hostap = g_wlan_ops && g_wlan_ops->ap && g_wlan_ops->ap->is_hostap && g_wlan_ops->ap->is_hostap(0);
        file = hostap ? "/lib/audio/wlan_state_mode_switch_suc_hostap.g711" : "/lib/audio/wlan_state_mode_switch_suc.g711";
        break;
    }
    case 5: break;
    case 6:
        file = "/lib/audio/pls_use_zt_app.g711";
        flag = 1;
        break;
    }
    // No file means nothing to say, which is a success. With a nonzero language only kinds 2, 4
    // and 6 have a prompt.
    if (!file)
        return 0;
    SpeakerPlayRequest *r = (SpeakerPlayRequest *)calloc(1, sizeof *r);
    uint8_t *b = (uint8_t *)malloc(SPEAKER_PLAY_REQUEST_SIZE);
    int rc = -1;
    if (r && b) {
        r->kind = SPEAKER_KIND_PROMPT;
        r->priority = SPEAKER_PRIORITY_MAX;
        r->flag = flag;
        snprintf(r->path, sizeof r->path, "%s", file);
        if (speaker_play_request_encode(r, b) == 0) {
            OB_LOG(1, "[ONBOARDING]play wlan audio: %d", kind);
            rc = msg_send(MSG_AUDIO_PLAY, b, SPEAKER_PLAY_REQUEST_SIZE);
        }
    }
    free(r);
    free(b);
    return rc;
}

// ---- module operations

extern "C" void onboarding_mark_finished(void)
{
    SystemOnboardingStatus st{};
    // Reads the record first so that its other members, such as eth_plugged, survive the write.
    ds_read(ONBOARDING_STATUS_PATH, &st, sizeof st);
    st.finished = 1;
    st.wifi_reset = 0;
    ds_advanced_write(ONBOARDING_STATUS_PATH, &st, sizeof st, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
}

extern "C" void onboarding_module_start(void)
{
    OB_LOG(1, "[ONBOARDING]onboarding_module_start.");
    // Attached before the need check, so the reset button works even when no onboarding is due.
    msg_attach_handler(MSG_GPIO_IRQ_EVENT, onboarding_gpio_msg_handle);
    if (!g_need_start) {
        OB_LOG(1, "[ONBOARDING]onboarding do not need start.");
        return;
    }
    if (ether_on()) {
        OB_LOG(1, "[ONBOARDING]eth has been plugged in, do not onboarding!");
        WlanStaConfig sc{};
        sta_config(&sc);
        // Ethernet normally makes onboarding unnecessary. If the station isn't set to connect on
        // boot, the machine still runs, but without the LED, the prompt and dnsd.
        if (sc.connect_onboot == 0) {
            OB_LOG(1, "[ONBOARDING]Vorn Camera! start onboarding when eth is up but sta do not conn onboot");
            op_start();
            g_active = 1;
        } else {
            g_reonboarding = 0;
            g_need_start = 0;
        }
        return;
    }
    // The cascade and the station are stopped before the mode switch, so the switch doesn't happen
    // under a running link.
    if (g_reonboarding && cascade_on_boot()) {
        wlan_manager_cascade_stop(0, 0);
        wlan_manager_sta_stop(0, 0);
        wlan_manager_switch_mode(1);
        OB_LOG(1, "[ONBOARDING]cascade reonboarding works in softap mode with sta managed\n");
    }
    send_u32(MSG_ONBOARDING_STATUS, 1);
    if (!g_reonboarding) {
        wlan_set_led_state(3);
        SystemOnboardingStatus st{};
        ds_read(ONBOARDING_STATUS_PATH, &st, sizeof st);
        // The spoken hint is for a first onboarding: it plays after a reset or if Ethernet has
        // never been recorded as plugged.
        if (g_after_reset || st.eth_plugged == 0)
            inet_add_timer(play_prompt6, nullptr, 3, 1);
    }
    op_start();
    // Runs in the background so that the call can return; onboarding_stop kills it.
    orva_devcmd("dnsd &");
    g_active = 1;
}

extern "C" void onboarding_stop(void)
{
    if (g_active) {
        OB_LOG(1, "[ONBOARDING]exit onboarding!");
        g_active = 0;
        g_op.state = OB_STOPPED;
        wlan_set_led_state(4);
        send_u32(MSG_ONBOARDING_STATUS, 2);
        // A step that is still pending sees this and finishes through op_finish(0). When op_finish
        // itself is the caller, it cancels the timer right afterwards instead.
        g_op.enable = 0;
        orva_devcmd("killall dnsd");
    }
    // Cleared even when the module wasn't active, so a start that was armed but not yet carried
    // out is withdrawn.
    g_need_start = 0;
}

extern "C" void onboarding_reset(void)
{
    // Must come before g_op is overwritten, or the timer id would be lost and the old step would
    // still fire.
    cancel_timer();
    uint32_t keep_concurrent = (uint32_t)g_op.concurrent;
    g_op = Op{};
    // Kept across the reset; op_start works it out again at the next start.
    g_op.concurrent = (int)keep_concurrent;
    drop_request();
    g_op.enable = 1;
    register_actions();
    g_need_start = 0;
}

extern "C" void onboarding_restart(void)
{
    onboarding_stop();
    onboarding_reset();
    // Set after onboarding_stop and onboarding_reset, which both clear it.
    g_need_start = 1;
    if (g_module_started)
        onboarding_module_start();
}

extern "C" void wlan_onboarding_arm(int mode)
{
    // In factory mode, modes 0 and 4 don't arm onboarding; other modes do regardless.
    if ((mode == 0 || mode == 4) && wlan_get_factory_mode())
        return;
    g_need_start = 1;
}

extern "C" void onboarding_clear_need_start(void)
{
    g_need_start = 0;
}

extern "C" void onboarding_set_after_reset(int on)
{
    g_after_reset = on;
}

extern "C" int onboarding_module_started(void)
{
    return g_module_started;
}

extern "C" int reonboarding_start(uint32_t, const void *, uint32_t)
{
    // A request during a running onboarding is ignored and still returns 0.
    if (g_active)
        return 0;
    OB_LOG(1, "[ONBOARDING]reonboarding.");
    g_reonboarding = 1;
    wlan_manager_init_reconnect_ctx(0, 0, 0);
    onboarding_restart();
    return 0;
}

extern "C" void onboarding_phy_link_status_change_handle(uint16_t ether)
{
    if (ether == 1) {
        OB_LOG(1, "[ONBOARDING]eth is plugged...");
        onboarding_stop();
        return;
    }
    if (ether != 0)
        return;
    OB_LOG(1, "[ONBOARDING]eth is unplugged...");
    // Resets before arming, since the reset clears g_need_start. If neither the access point nor
    // the monitor is on, nothing arms it and onboarding_module_start returns early.
    onboarding_reset();
    uint32_t st = 0;
    if (wlan_manager_ap_get_status(0, &st) == 0 && st == WLAN_ON)
        wlan_onboarding_arm(0);
    else if (wlan_manager_monitor_get_status(0, &st) == 0 && st == WLAN_ON)
        wlan_onboarding_arm(4);
    if (g_module_started)
        onboarding_module_start();
}

extern "C" int onboarding_gpio_msg_handle(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < 8)
        return -1;
    uint32_t level, gpio;
    // The payload is two 32-bit words, level then pin, copied out because the pointer may not be
    // aligned.
    memcpy(&level, data, 4);
    memcpy(&gpio, (const uint8_t *)data + 4, 4);
    // The pin settings are read once and kept; a failed read is tried again on the next event.
    if (!g_gpio_read) {
        GpioCfg cfg{};
        if (ds_read(GPIO_CFG_PATH, &cfg, sizeof cfg) != 0) {
            g_reset_gpio = cfg.reset_gpio;
            g_reset_press = cfg.reset_gpio_press;
            g_gpio_read = 1;
        }
    }
    if (!g_gpio_read || gpio != g_reset_gpio || ether_on() || wlan_get_factory_mode())
        return 0;
    uint32_t now = get_sys_uptime();
    if (level == g_reset_press) {
        g_press_time = now;
        return 0;
    }
    // Only a short press counts: down at 100 and up at 102 sends the message, up at 103 doesn't. A
    // release without a recorded press is ignored.
    if (g_press_time && now - g_press_time < 3)
        send_u32(MSG_ONBOARDING_STATUS, 2);
    g_press_time = 0;
    return 0;
}

extern "C" int cloud_client_bind_status_handle(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != k_cloud_client_out_len)
        return -1;
    uint32_t kind, value;
    memcpy(&kind, data, 4);
    memcpy(&value, (const uint8_t *)data + 4, 4);
    if (kind != 2)
        return 0;
    OB_LOG(1, "[ONBOARDING]get bind status = %d", (int)value);
    // Reduced to 0 or 1, since the connected step compares the value with 1.
    g_onboarding_cloud_bind_status = value != 0;
    return 0;
}

// Called off when Wi-Fi is reset, so that the delayed exit doesn't end an onboarding that is
// needed again.
extern "C" int stop_exit_softap(uint32_t, const void *, uint32_t)
{
    if (g_exit_timer >= 0) {
        inet_del_timer(g_exit_timer);
        g_exit_timer = -1;
        OB_LOG(3, "[ONBOARDING]reset wifi, stop exit softap!\n");
    }
    return 0;
}

extern "C" int onboarding_op_state(void)
{
    return (int)g_op.state;
}

extern "C" int onboarding_request_pending(void)
{
    return g_req.used ? 1 : 0;
}

// Points into g_op: the contents change with the next request or reset, include the plain
// password, and must not be freed.
extern "C" const OnboardingRouterInfo *onboarding_current_info(void)
{
    return &g_op.info;
}
