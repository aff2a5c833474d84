// The Wi-Fi manager's data-store actions and hooks: the connection type and
// signal for the phone application, the access point's password and
// switch-off, the cascade actions (answered as unsupported where the driver
// has no cascade mode), and telemetry's channel information. All run on the
// event loop; the ones that restart the access point hand the work to short
// detached threads.
#include <iconv.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/datastore/ds_errors.h"
#include "core/models/models.h"
#include "network/onboarding.h"
#include "network/wlan/wlan_manager.h"
#include "network/wlan/wlan_models.h"
#include "network/wlan/wlan_ops.h"
#include "platform/devcmd.h"
#include "platform/jso.h"

#define WLAN_ACT_LOG WLAN_LOG

namespace {

// Whether the cable is in and the link up; *ran says whether the test could
// be made at all: no "RUNNING" (or no "eth0", as on a Wi-Fi-only camera) is
// an answer, not a failure.
bool ethernet_running(bool *ran)
{
    char out[32] = {};
    int rc = orva_devcmd_read("ifconfig eth0 | grep RUNNING", out, sizeof out);
    if (ran)
        *ran = !orva_devcmd_not_run(rc);
    // The output buffer starts zeroed, so the cable counts as up only when grep reports a match
    // and a line was really read.
    return rc == DEVCMD_MATCH && out[0];
}

// The lead byte sets how many follow-up bytes (0x80 to 0xBF) must come, so E4 B8 AD passes with n
// = 2. A stray follow-up byte and lead bytes from 0xF0 up count as invalid. A string that ends
// inside a sequence fails as well, because its terminating zero is below 0x80, and this keeps the
// scan within the string.
bool valid_utf8(const unsigned char *s)
{
    while (*s) {
        int n = *s < 0x80 ? 0 : (*s >= 0xC0 && *s <= 0xDF) ? 1 : (*s >= 0xE0 && *s <= 0xEF) ? 2 : -1;
        if (n < 0)
            return false;
        s++;
        for (int i = 0; i < n; i++, s++)
            if (*s < 0x80 || *s > 0xBF)
                return false;
    }
    return true;
}

// Checks only the shape of the byte pairs, which is wider than the GB2312 table, so iconv still
// has the last word in ssid_text. A lone lead byte at the end fails because the terminator is
// below 0x81. Plain ASCII passes here and in valid_utf8 alike.
bool valid_gb2312(const unsigned char *s)
{
    for (; *s; s++) {
        if (*s < 0x80)
            continue;
        if (*s == 0xFF || s[1] < 0x81 || s[1] > 0xFE)
            return false;
        s++;
    }
    return true;
}

// Gives a stored network name as UTF-8 for the JSON answers. Only text that has the GB2312 shape
// and is not valid UTF-8 is converted; ASCII is both, so it is copied as it stands. If the
// conversion cannot be opened or fails midway, the result is an empty string, not half a name.
void ssid_text(const char *stored, char out[34])
{
    char s[33];
    snprintf(s, sizeof s, "%.32s", stored);
    const unsigned char *u = (const unsigned char *)s;
    if (valid_gb2312(u) && !valid_utf8(u)) {
        memset(out, 0, 34);
        iconv_t cd = iconv_open("UTF-8", "GB2312");
        if (cd == (iconv_t)-1)
            return;
        char *in = s, *o = out;
        // One of the 34 bytes is held back for the terminator. Chinese characters take two bytes
        // in GB2312 and three in UTF-8, so eleven of them go from 22 bytes to exactly 33.
        size_t il = strlen(s), ol = 33;
        if (iconv(cd, &in, &il, &o, &ol) == (size_t)-1)
            memset(out, 0, 34);
        out[33] = 0;
        iconv_close(cd);
        return;
    }
    snprintf(out, 34, "%s", s);
}

// The cable wins: with the link up, the answer is "ethernet" and no Wi-Fi data is added. A cable
// test that could not run counts as no cable here, unlike in set_ap_status.
int get_conn_type(ds_request *req, json_object *)
{
    if (!req || !req->answer) {
        WLAN_ACT_LOG(2, "Invalid params.");
        return DS_ERR_UNSUPPORTED;
    }
    if (ethernet_running(nullptr)) {
        WLAN_ACT_LOG(1, "ethernet type.");
        return jso_add_string(req->answer, "link_type", "ethernet") == 0 ? 0 : DS_ERR_INTERNAL;
    }
    WLAN_ACT_LOG(1, "wifi type.");
    if (!g_wlan_ops || !g_wlan_ops->sta)
        return -50112;
    jso_add_string(req->answer, "link_type", "wifi");
    WlanStaConfig c{};
    wlan_manager_sta_get_config(0, &c);
    char ssid[34];
    ssid_text(c.ssid, ssid);
    jso_add_string(req->answer, "ssid", ssid);
    WlanApInfo info{};
    int r = 0;
    if (g_wlan_ops->sta->get_ap_info)
        g_wlan_ops->sta->get_ap_info(&info, &r);
    // The two signal fields are easy to mix up: "rssiValue" carries the number info.rssi, while
    // "rssi" carries the level as text. Both are 0 when the driver offers no get_ap_info.
    char level[12];
    snprintf(level, sizeof level, "%d", info.level);
    jso_add_int(req->answer, "rssiValue", info.rssi);
    jso_add_string(req->answer, "rssi", level);
    WLAN_ACT_LOG(1, "Finish get connection type.");
    return 0;
}

// Gives -1 when the default entry cannot be read and 0 otherwise: "ap0" parses to 0, and "ap1" or
// an unreadable name is brought back to 0. ds_read reports failure as 0, not as a negative number.
int ap_index()
{
    WlanDefaultAp d{};
    if (ds_read(WLAN_DEFAULT_AP_PATH, &d, sizeof d) == 0)
        return -1;
    int i = 0;
    d.ap[sizeof d.ap - 1] = 0;
    if (sscanf(d.ap, "ap%d", &i) != 1 || i != 0)
        i = 0;
    return i;
}

int get_default_ap(ds_request *req, json_object *answer)
{
    if (!req || !answer) {
        WLAN_ACT_LOG(2, "Invalid params.");
        return DS_ERR_UNSUPPORTED;
    }
    WlanDefaultAp d{};
    if (ds_read(WLAN_DEFAULT_AP_PATH, &d, sizeof d) == 0) {
        WLAN_ACT_LOG(3, "read WLAN_DEFAULTAP failed.");
        return DS_ERR_INTERNAL;
    }
    d.ap[sizeof d.ap - 1] = 0;
    WlanAp ap{};
    // The result is not checked: if the read leaves the zeroed struct alone, the answer has an
    // empty name and the status "off".
    ds_read("/wlan/ap0", &ap, sizeof ap);
    char ssid[34];
    snprintf(ssid, sizeof ssid, "%.33s", ap.ssid);
    // The store puts this object under the section's name itself.
    if (jso_add_string(answer, "ap", d.ap) != 0 || jso_add_string(answer, "ssid", ssid) != 0 ||
        jso_add_string(answer, "status", ap.on_boot ? "on" : "off") != 0)
        return DS_ERR_INTERNAL;
    return 0;
}

// The action that starts this thread returns during the 300 ms, which gives its answer time to
// leave before the access point goes down.
void *ap_restart_thread(void *)
{
    usleep(300 * 1000);
    wlan_manager_ap_stop(0, 0);
    wlan_manager_ap_start(0);
    return nullptr;
}

// Nobody joins these threads, so they are created detached and free their own resources at exit.
// Returns pthread_create's code, 0 on success.
int detach(void *(*fn)(void *), void *arg)
{
    pthread_t t;
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&t, &a, fn, arg);
    pthread_attr_destroy(&a);
    return rc;
}

// The struct starts zeroed, so a status that was never stored reads as not finished.
int onboarding_finished()
{
    SystemOnboardingStatus st{};
    ds_read(ONBOARDING_STATUS_PATH, &st, sizeof st);
    return st.finished != 0;
}

// Sets or removes the access point's password. The key is checked before anything is stored, so a
// refused one changes nothing. With "key" present the network becomes security 4 and encryption 3,
// which set_security in the hostapd code writes as wpa=3 with "TKIP CCMP"; without it the network
// is open.
int set_ap_pwd(ds_request *, int, const char *, json_object *value, int)
{
    if (!value || !json_object_is_type(value, json_type_object))
        return DS_ERR_UNSUPPORTED;
    int index = ap_index();
    if (index < 0) {
        WLAN_ACT_LOG(3, "read WLAN_DEFAULTAP failed.");
        return DS_ERR_INTERNAL;
    }
    WlanApConfig c{};
    if (wlan_manager_ap_get_config((uint32_t)index, &c) != 0)
        return DS_ERR_INTERNAL;
    memset(c.key, 0, sizeof c.key);
    json_object *k = jso_get(value, "key");
    if (k) {
        const char *key = json_object_get_string(k);
        // The type test comes first, so strlen runs only on a real JSON string. The length handed
        // to the validity check includes the terminator: an 8-character key is passed as 9.
        if (!json_object_is_type(k, json_type_string) || strlen(key) > 64 ||
            wlan_ap_key_valid(4, key, (uint32_t)strlen(key) + 1) != 0)
            return DS_ERR_UNSUPPORTED;
        c.security = 4;
        c.encryption = 3;
        snprintf(c.key, sizeof c.key, "%s", key);
    } else {
        c.security = 0;
        c.encryption = 2;
    }
    wlan_manager_ap_set_config((uint32_t)index, &c);
    uint32_t status = 0;
    wlan_manager_ap_get_status((uint32_t)index, &status);
    if (status == WLAN_ON)
        wlan_manager_set_init_status((uint32_t)index, 1, -1, -1, -1);
    else if (onboarding_finished())
        wlan_manager_set_init_status(0, -1, 1, 1, -1);
    else
        wlan_manager_set_init_status(0, -1, -1, -1, 1);
    wlan_manager_save_config();
    if (c.security != 0)
        onboarding_stop();
    // Only a running access point needs the restart; a stopped one has its new settings stored and
    // nothing more.
    if (status == WLAN_ON && detach(ap_restart_thread, nullptr) != 0)
        return DS_ERR_INTERNAL;
    return 0;
}

int get_ap_pwd_status(ds_request *req, json_object *)
{
    if (!req || !req->answer) {
        WLAN_ACT_LOG(2, "Invalid params.");
        return DS_ERR_UNSUPPORTED;
    }
    WlanApConfig c{};
    wlan_manager_ap_get_config(0, &c);
    return jso_add_int(req->answer, "pwd_status", (c.security != 0 || c.key[0]) ? 1 : 0) == 0 ? 0 : DS_ERR_INTERNAL;
}

// The argument is a flag, not a pointer to memory: non-null means the cable was up when the action
// ran. Without a cable, a station that does not connect at boot leads back into onboarding, so the
// camera stays reachable for setup. Every branch ends in the same save.
void *ap_off_thread(void *arg)
{
    bool eth = arg != nullptr;
    WlanStaConfig sc{};
    wlan_manager_sta_get_config(0, &sc);
    usleep(300 * 1000);
    if (eth) {
        wlan_manager_set_init_status(0, 0, 1, -1, -1);
        wlan_manager_ap_stop(0, 0);
        wlan_set_led_state(8);
    } else {
        wlan_set_led_state(9);
        if (sc.connect_onboot != 1) {
            wlan_manager_set_init_status(0, 0, 0, 0, 1);
            wlan_manager_ap_stop(0, 0);
            wlan_manager_switch_mode(4);
            // The flag is raised only around the restart call and lowered right after it, so later
            // restarts do not see it.
            onboarding_set_after_reset(1);
            onboarding_restart();
            onboarding_set_after_reset(0);
        } else {
            wlan_manager_switch_mode(1);
        }
    }
    wlan_manager_save_config();
    return nullptr;
}

int set_ap_status(ds_request *req, json_object *param)
{
    const char *status = param ? jso_obj_get_string_origin(param, "status") : nullptr;
    if (!req || !status)
        return DS_ERR_UNSUPPORTED;
    bool ran = false;
    bool eth = ethernet_running(&ran);
    // The thread takes a different path with and without a cable, so an unknown cable state ends
    // the action before anything is switched.
    if (!ran)
        return DS_ERR_INTERNAL;
    // Only "off" does any work; any other status string is answered with success and changes
    // nothing.
    if (strcmp(status, "off") == 0 && detach(ap_off_thread, eth ? (void *)1 : nullptr) != 0)
        return DS_ERR_INTERNAL;
    return 0;
}

// The cascade actions: this system's driver has no cascade mode.
int cascade_unsupported(ds_request *, json_object *)
{
    return DS_ERR_NOT_SUPPORTED;
}

int get_wifi_info(ds_request *req, json_object *)
{
    if (!g_wlan_ops || !g_wlan_ops->sta || !g_wlan_ops->sta->get_channel_info || !req || !req->answer)
        return -1;
    int channel = 0, ap_num = 0;
    g_wlan_ops->sta->get_channel_info(&channel, &ap_num);
    if (jso_add_int(req->answer, "channel", channel) != 0 || jso_add_int(req->answer, "ap_num", ap_num) != 0)
        return DS_ERR_INTERNAL;
    return 0;
}

} // namespace

extern "C" int wlan_manager_register_actions(void)
{
    // The results are gathered with |=, so one failed registration does not keep the later ones
    // from being tried; the caller gets -1 if any of them failed.
    int failed = 0;
    failed |= ds_register_action_ex("network", "get_connection_type", get_conn_type, DS_ALLOW_DEFAULT);
    failed |= ds_register_get_json_ex("wlan", "wlan", "default_ap", get_default_ap, DS_ALLOW_DEFAULT);
    failed |= ds_register_set_json_ex("wlan", "wlan", "default_ap", set_ap_pwd, DS_ALLOW_DEFAULT);
    failed |= ds_register_action_ex("wlan", "get_ap_pwd_status", get_ap_pwd_status, DS_ALLOW_DEFAULT);
    failed |= ds_register_action_ex("wlan", "set_ap_status", set_ap_status, DS_ALLOW_DEFAULT);
    const char *cascade[] = {"get_cascade_status", "get_wireless_info", "switch_cascade_mode", "cascade_parent_bssid",
                             "change_sta_connect_config", "repeat_detection"};
    for (const char *name : cascade)
        failed |= ds_register_action_ex("wlan", name, cascade_unsupported, DS_ALLOW_DEFAULT);
    failed |= ds_register_action_ex("telemetry", "get_wifi_info", get_wifi_info, DS_ALLOW_DEFAULT);
    return failed ? -1 : 0;
}
