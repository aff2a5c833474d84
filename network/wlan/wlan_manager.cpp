// The Wi-Fi manager (see wlan_manager.h).
#include "network/wlan/wlan_manager.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/models/models.h"
#include "network/network_models.h"
#include "network/nifc.h"
#include "network/wlan/wlan_models.h"
#include "network/wlan/wlan_module.h"
#include "network/wlan/wlan_scan.h"
#include "platform/bytes.h"
#include "platform/devcmd.h"
#include "platform/inet.h"
#include "platform/msg.h"

// Runs the Wi-Fi modes (access point, station, monitor, cascade) through the driver's table of
// operations in g_wlan_ops, where a mode the driver lacks is a null entry. The exported wrappers
// check that table and hand over to helpers that ask for the mode's status before they start or
// stop it. Settings go from the datastore to the driver in wlan_manager_load_config, which must
// come before the boot starts, and back in wlan_manager_save_config; the set-config calls in
// between change the driver's copy alone. After the start a timer re-arms itself to watch the
// station's link and the cable, while a restart runs stop, attach and start again on its own
// thread.
const WlanOps *g_wlan_ops = nullptr;

extern "C" {
// Set to 1 in wlan_manager_start once the boot starts are done; the restart thread puts it back to
// 0 before it starts the manager again.
volatile uint32_t g_wlan_started = 0;
// Only read here: when it is set, the start switches to Ethernet straight after the boot starts,
// then back to Wi-Fi if no cable is present.
volatile uint32_t g_wlan_pending_eth = 0;
}

namespace {

#define WIFI_NOT_RESET "/tmp/wifi_not_reset"

// Handle of the pending supervision timer. Values of 0 or less count as none, so both places that
// arm it test for that first and never queue a second one over a pending one.
int g_timer = -1;
// Ticks in a row on which the cable was present beside a connected station; one tick without that
// sets it back to 0.
uint32_t g_eth_steady = 0;
// Ticks since the last diagnosis or since the link was last good; compared with g_diag_threshold.
uint32_t g_diag_count = 0;
// Wait before the next diagnosis, in ticks. It doubles after each one up to 960 and returns to 120
// when the link recovers.
uint32_t g_diag_threshold = 120;
// Set before the restart thread is created and cleared as its last step, so one restart runs at a
// time.
volatile uint32_t g_reboot_running = 0;

// The value is sent as four little-endian bytes whatever the byte order of the processor.
void send_u32(uint32_t id, uint32_t v)
{
    uint8_t b[4];
    put_le32(b, v);
    msg_send(id, b, 4);
}

// Builds the record's path by putting the index behind the base, so index 0 appends "0". Callers
// pass 32-byte buffers, and a longer path would be cut.
void mode_path(char *out, size_t size, const char *base, uint32_t index)
{
    std::snprintf(out, size, "%s%u", base, index);
}

// While the marker file exists, ap_stop and sta_stop return 0 without stopping anything and
// boot_ap does not start the access point. Monitor and cascade do not look at it.
bool not_reset_marker()
{
    return wlan_path_exists(WIFI_NOT_RESET) != 0;
}

// A mode that is still starting counts as running: a second start then does nothing, while a stop
// still goes through to the driver.
bool running(uint32_t s)
{
    return s == WLAN_ON || s == WLAN_STARTING;
}

// ---- per-mode start and stop

int ap_start(uint32_t index, const WlanApOps *t, uint32_t *out)
{
    // The state must be known before anything is touched, so a driver without get_status, or one
    // whose query fails, gives -1 and no start.
    uint32_t status = 5;
    if (!t || !t->get_status || t->get_status(index, &status) != 0)
        return -1;
    if (running(status)) {
        WLAN_LOG(1, "AP booting or already ON.");
        if (out)
            *out = status;
        return 0;
    }
    char mac[18] = "";
    // The device's MAC has to be set before the driver starts the access point. If it cannot be
    // read, the start goes on without it.
    if (wlan_get_mac_str(mac) == 0 && t->set_mac)
        t->set_mac(index, mac);
    // The LED state is 6 during the start and moves to 7 only if the status then reads WLAN_ON; a
    // start that does not get there leaves it at 6.
    wlan_set_led_state(6);
    int r = 0;
    int rc = t->start ? t->start(index, &r) : -1;
    // Preset again so that a second query which fails cannot leave the value from before the start
    // standing. The steps below follow this new status, not the return code of start.
    status = 5;
    t->get_status(index, &status);
    WLAN_LOG(1, "status: %u", status);
    if (out)
        *out = status;
    if (status == WLAN_ON) {
        wlan_set_led_state(7);
        send_u32(MSG_ONVIF_STATUS, 1);
        char text[128];
        // The DHCP server is requested only if wlan1 already shows an address. Without one no
        // message goes out, and the result of the start is unchanged.
        if (orva_devcmd_read("ifconfig wlan1 | grep addr:", text, sizeof text) == DEVCMD_MATCH && text[0]) {
            WlanDhcpsDef d{};
            ds_read(WLAN_DHCPS_DEF_PATH, &d, sizeof d);
            WLAN_LOG(1, "dev_name: %s", d.dev_name);
            msg_send(MSG_DHCPS_START, &d, sizeof d);
        }
    }
    return rc;
}

int ap_stop(uint32_t index, const WlanApOps *t, int unload)
{
    // Returns 0 although the access point stays up, so a result of 0 does not prove that it is
    // off.
    if (not_reset_marker()) {
        WLAN_LOG(1, "wifi not reset, do not stop ap.");
        return 0;
    }
    uint32_t status = 5;
    if (!t || !t->get_status || t->get_status(index, &status) != 0)
        return -1;
    WLAN_LOG(1, "Enter ap stop, unload: %d", unload);
    if (!running(status)) {
        WLAN_LOG(1, "AP stopping or already OFF.");
        return 0;
    }
    if (!t->stop)
        return -1;
    // The driver gets the unload flag by address. Its result is not passed on: once stop has been
    // called, this function returns 0.
    t->stop(index, &unload);
    msg_send(MSG_DHCPS_STOP, nullptr, 0);
    return 0;
}

int sta_start(uint32_t index, const WlanStaOps *t, uint32_t *out)
{
    uint32_t status = 5;
    if (!t || !t->get_status || t->get_status(index, &status) != 0)
        return -1;
    if (running(status)) {
        WLAN_LOG(1, "already boot or booting");
        if (out)
            *out = status;
        return 0;
    }
    // The return value is the driver's start result, while the state reached goes out separately
    // through the status.
    int r = 0;
    int rc = t->start ? t->start(index, &r) : -1;
    status = 5;
    t->get_status(index, &status);
    WLAN_LOG(1, "status: %u", status);
    if (out)
        *out = status;
    // The station connects by itself only when it is on and its configuration asks for it, so
    // connect_onboot must be set in the driver before this runs. The connect's result is not
    // collected; the caller still gets that of the start.
    WlanStaConfig cfg{};
    if (t->get_config && t->get_config(index, &cfg) == 0 && status == WLAN_ON && cfg.connect_onboot && t->connect) {
        WLAN_LOG(1, "wlan_sta_connect");
        t->connect(index, nullptr);
    }
    return rc;
}

int sta_stop(uint32_t index, const WlanStaOps *t, int unload)
{
    if (not_reset_marker()) {
        WLAN_LOG(1, "wifi not reset, do not stop sta.");
        return 0;
    }
    uint32_t status = 5;
    if (!t || !t->get_status || t->get_status(index, &status) != 0)
        return -1;
    WLAN_LOG(1, "Enter sta stop, unload: %d", unload);
    if (!running(status)) {
        WLAN_LOG(1, "already stopped or stopping");
        return 0;
    }
    // Unlike ap_stop, this passes the driver's stop result back to the caller.
    return t->stop ? t->stop(index, &unload) : -1;
}

int mode_start(uint32_t index, const WlanModeOps *t, uint32_t *out, bool cascade)
{
    // Monitor and cascade share this function and mode_stop; the flag only chooses the log text.
    if (cascade)
        WLAN_LOG(1, "Enter cascade start");
    uint32_t status = 5;
    if (!t || !t->get_status || t->get_status(index, &status) != 0)
        return -1;
    if (running(status)) {
        WLAN_LOG(1, "already boot or booting");
        if (out)
            *out = status;
        return 0;
    }
    int r = 0;
    int rc = t->start ? t->start(index, &r) : -1;
    t->get_status(index, &status);
    WLAN_LOG(1, "status: %u", status);
    if (out)
        *out = status;
    return rc;
}

int mode_stop(uint32_t index, const WlanModeOps *t, int unload, bool cascade)
{
    uint32_t status = 5;
    if (!t || !t->get_status || t->get_status(index, &status) != 0)
        return -1;
    if (cascade)
        WLAN_LOG(1, "Enter cascade stop");
    else
        WLAN_LOG(1, "Enter monitor stop, unload: %d", unload);
    if (!running(status)) {
        WLAN_LOG(1, "already stopped or stopping");
        return 0;
    }
    return t->stop ? t->stop(index, &unload) : -1;
}

// The table is looked up on each call instead of being kept, because a restart hands g_wlan_ops to
// wlan_drv_attach, which can replace it.
const WlanApOps *ap_ops()
{
    return g_wlan_ops ? g_wlan_ops->ap : nullptr;
}
const WlanStaOps *sta_ops()
{
    return g_wlan_ops ? g_wlan_ops->sta : nullptr;
}
const WlanModeOps *monitor_ops()
{
    return g_wlan_ops ? g_wlan_ops->monitor : nullptr;
}
const WlanModeOps *cascade_ops()
{
    return g_wlan_ops ? g_wlan_ops->cascade : nullptr;
}

// A macro, so that its return leaves the calling wrapper with -1. The do/while makes it a single
// statement that takes a semicolon.
#define NEED(table, text)                                                                                            \
    do {                                                                                                             \
        if (!(table)) {                                                                                              \
            WLAN_LOG(2, text);                                                                                       \
            return -1;                                                                                               \
        }                                                                                                            \
    } while (0)

// A missing mode gives status 0 as well as -1, so callers that ignore the result still see a
// defined value. When the driver's own query fails, its result is returned and the status is left
// as the driver left it.
int read_status(const void *table, int (*get)(uint32_t, uint32_t *), uint32_t index, uint32_t *status)
{
    if (!status)
        return -1;
    if (!table || !get) {
        *status = 0;
        return -1;
    }
    return get(index, status);
}

// ---- configuration copies

void ap_config_write(uint32_t index, const WlanApConfig *c)
{
    // Reads the stored record first and overlays the settings, so fields not assigned here keep
    // their stored values.
    char path[32];
    mode_path(path, sizeof path, WLAN_AP_PATH, index);
    WlanAp s{};
    ds_read(path, &s, sizeof s);
    s.on_boot = c->on_boot;
    std::snprintf(s.ssid, sizeof s.ssid, "%s", c->ssid);
    s.broadcast_ssid = c->broadcast_ssid;
    std::snprintf(s.region, sizeof s.region, "%s", c->region);
    s.band = c->band;
    s.channel = c->channel;
    s.hwmode = c->hwmode;
    s.channel_width = c->channel_width;
    s.security = c->security;
    s.encryption = c->encryption;
    std::snprintf(s.key, sizeof s.key, "%s", c->key);
    s.wps = c->wps;
    s.isolation = c->isolation;
    s.auto_disable_time = c->auto_disable_time;
    s.acl = c->acl;
    ds_write(path, &s, sizeof s);
}

void sta_config_write(uint32_t index, const WlanStaConfig *c)
{
    char path[32];
    mode_path(path, sizeof path, WLAN_STA_PATH, index);
    WlanSta s{};
    ds_read(path, &s, sizeof s);
    s.on_boot = c->on_boot;
    s.connect_onboot = c->connect_onboot;
    // The precision stops the copy after 64 characters, even if the source had no terminator by
    // then.
    std::snprintf(s.key, sizeof s.key, "%.64s", c->key);
    std::snprintf(s.ssid, sizeof s.ssid, "%s", c->ssid);
    std::snprintf(s.bssid, sizeof s.bssid, "%s", c->bssid);
    s.security = c->security;
    ds_write(path, &s, sizeof s);
}

uint32_t on_boot_read(const char *base, uint32_t index)
{
    // The record starts zeroed, so one that the datastore does not fill reads as "do not start at
    // boot".
    char path[32];
    mode_path(path, sizeof path, base, index);
    WlanOnBoot o{};
    ds_read(path, &o, sizeof o);
    return o.on_boot;
}

void on_boot_write(const char *base, uint32_t index, uint32_t v)
{
    char path[32];
    mode_path(path, sizeof path, base, index);
    WlanOnBoot o{v};
    ds_write(path, &o, sizeof o);
}

// ---- boot starts

void boot_ap()
{
    // The driver's copy decides, as wlan_manager_load_config has just filled it; the stored record
    // is the fallback when the driver cannot report one. Factory mode starts the access point even
    // with on_boot at 0, but the marker file prevents both.
    uint32_t on = 0;
    WlanApConfig c{};
    if (ap_ops() && ap_ops()->get_config && ap_ops()->get_config(0, &c) == 0)
        on = c.on_boot;
    else
        on = on_boot_read(WLAN_AP_PATH, 0);
    if ((on || wlan_get_factory_mode()) && !not_reset_marker())
        wlan_manager_ap_start(0);
}

void boot_sta()
{
    uint32_t on = 0;
    WlanStaConfig c{};
    if (sta_ops() && sta_ops()->get_config && sta_ops()->get_config(0, &c) == 0)
        on = c.on_boot;
    else
        on = on_boot_read(WLAN_STA_PATH, 0);
    // Factory mode forces the station on too. The marker file is not consulted here, unlike for
    // the access point.
    if (on || wlan_get_factory_mode())
        wlan_manager_sta_start(0);
}

void boot_mode(const WlanModeOps *t, const char *base, bool monitor)
{
    uint32_t on = 0;
    // get_config writes the flag itself; the datastore is read only when the table or the function
    // is missing or the call fails.
    if (!(t && t->get_config && t->get_config(0, &on) == 0))
        on = on_boot_read(base, 0);
    // Factory mode keeps the monitor off, whatever its flag says, but has no effect on cascade.
    if (!on || (monitor && wlan_get_factory_mode()))
        return;
    if (monitor)
        wlan_manager_monitor_start(0);
    else
        wlan_manager_cascade_start(0);
}

void arm_timer(uint64_t ms)
{
    // Called at the end of each tick, so the interval counts from when the tick's work is done and
    // a slow scan cannot make ticks pile up.
    g_timer = inet_add_high_precision_timer(wlan_timer_handle, nullptr, ms, 1);
}

// ---- the restart thread

void *reboot_thread(void *arg)
{
    // The delay travels in the pointer's own value, so there is no memory to free.
    int delay = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    wlan_set_thread_name("wlan_reboot");
    int secs = wlan_manager_reboot_delay(delay);
    if (secs > 0)
        wlan_msleep(static_cast<uint32_t>(secs) * 1000);
    WLAN_LOG(1, "wlan reboot start.");
    // The order matters: the stop must run while g_wlan_ops still holds the table that started the
    // modes, since the attach that follows may change it.
    wlan_manager_stop();
    wlan_drv_attach(&g_wlan_ops);
    g_wlan_started = 0;
    // Onboarding is reset before the start because wlan_manager_start may arm it again.
    onboarding_reset();
    wlan_manager_start(nullptr);
    if (onboarding_module_started())
        onboarding_module_start();
    // Cleared only here, so requests that arrive during the delay or the restart itself are
    // dropped.
    g_reboot_running = 0;
    WLAN_LOG(1, "wlan reboot done.");
    return nullptr;
}

int reload_msg(const void *data, uint32_t len, bool ap)
{
    // The payload must be exactly four bytes, read as little-endian. Bit 0 asks for the reload: 3
    // reloads, while 2 returns 0 and changes nothing.
    if (!data || len != 4)
        return -1;
    uint32_t v = get_le32(static_cast<const uint8_t *>(data));
    if (!(v & 1))
        return 0;
    if (ap) {
        // Copies the stored settings into the driver. No stop or start is called here.
        WlanApConfig c{};
        wlan_ap_config_read(0, &c);
        return wlan_manager_ap_set_config(0, &c);
    }
    WlanStaConfig c{};
    wlan_sta_config_read(0, &c);
    return wlan_manager_sta_set_config(0, &c);
}

} // namespace

// ---- wrappers

extern "C" int wlan_manager_ap_start(uint32_t index)
{
    NEED(ap_ops(), "Not support ap mode.");
    uint32_t out = 0;
    // The state reached is not handed out; callers who need it ask wlan_manager_ap_get_status.
    return ap_start(index, ap_ops(), &out);
}
extern "C" int wlan_manager_ap_stop(uint32_t index, int unload)
{
    NEED(ap_ops(), "Not support ap mode.");
    return ap_stop(index, ap_ops(), unload);
}
extern "C" int wlan_manager_ap_get_config(uint32_t index, WlanApConfig *config)
{
    NEED(ap_ops() && ap_ops()->get_config, "Not support ap mode.");
    return ap_ops()->get_config(index, config);
}
extern "C" int wlan_manager_ap_set_config(uint32_t index, const WlanApConfig *config)
{
    NEED(ap_ops() && ap_ops()->set_config, "Not support ap mode.");
    return ap_ops()->set_config(index, config);
}
extern "C" int wlan_manager_ap_get_bssid(uint32_t index, size_t size, char *out)
{
    NEED(ap_ops() && ap_ops()->get_bssid, "Not support ap mode.");
    return ap_ops()->get_bssid(index, size, out);
}
extern "C" int wlan_manager_sta_start(uint32_t index)
{
    NEED(sta_ops(), "Not support sta mode.");
    uint32_t out = 0;
    return sta_start(index, sta_ops(), &out);
}
extern "C" int wlan_manager_sta_stop(uint32_t index, int unload)
{
    NEED(sta_ops(), "Not support sta mode.");
    return sta_stop(index, sta_ops(), unload);
}
extern "C" int wlan_manager_sta_get_config(uint32_t index, WlanStaConfig *config)
{
    NEED(sta_ops() && sta_ops()->get_config, "Not support sta mode.");
    return sta_ops()->get_config(index, config);
}
extern "C" int wlan_manager_sta_set_config(uint32_t index, const WlanStaConfig *config)
{
    NEED(sta_ops() && sta_ops()->set_config, "Not support sta mode.");
    return sta_ops()->set_config(index, config);
}
extern "C" int wlan_manager_sta_disconnect(uint32_t index)
{
    NEED(sta_ops(), "Not support sta mode.");
    const WlanStaOps *t = sta_ops();
    uint32_t status = 5;
    if (!t->get_status || t->get_status(index, &status) != 0)
        return -1;
    // Stays -1 when the station is off or the driver has no disconnect, so neither case looks like
    // success.
    int out = -1;
    if (status != WLAN_ON) {
        WLAN_LOG(1, "sta is off");
        return out;
    }
    if (t->disconnect)
        t->disconnect(index, &out);
    return out;
}
extern "C" int wlan_manager_sta_connect(uint32_t index, const WlanStaConfig *config)
{
    NEED(sta_ops() && config, "Not support sta mode.");
    const WlanStaOps *t = sta_ops();
    WlanStaConfig cur{};
    if (!t->get_config || t->get_config(index, &cur) != 0) {
        WLAN_LOG(3, "sta get config failed.");
        return -1;
    }
    WlanStaConfig next = *config;
    // Both boot flags are taken from the driver's current configuration, so a connect request
    // changes the network but not what happens at the next boot. The cascade flag comes from the
    // datastore, whatever the caller passed.
    next.on_boot = cur.on_boot;
    next.connect_onboot = cur.connect_onboot;
    next.cascade = static_cast<uint32_t>(wlan_sta_cascade_flag_read(index));
    // The settings are stored in the driver before the state is checked, so they remain there even
    // if the station is off and no connect follows.
    if (!t->set_config || t->set_config(index, &next) != 0) {
        WLAN_LOG(3, "sta set config failed.");
        return -1;
    }
    // Sent once the settings are accepted and before the state checks, so it also goes out for
    // requests that end without a connect. The bytes after the first three words stay zero.
    uint8_t tele[32] = {};
    put_le32(tele, 14);
    put_le32(tele + 4, 1);
    put_le32(tele + 8, 1);
    msg_send(MSG_TELEMETRY_EVENT, tele, sizeof tele);
    uint32_t status = 5, connect = 5;
    int out = -1;
    if (!t->get_status || t->get_status(index, &status) != 0 || !t->get_connect_status ||
        t->get_connect_status(index, &connect) != 0)
        return -1;
    // A connect already in progress is not disturbed, but a connected station is told to connect
    // again. In the skipped cases the result stays -1.
    if (status == WLAN_ON && connect != STA_CONNECTING && t->connect)
        t->connect(index, &out);
    else
        WLAN_LOG(1, "sta is off or connecting");
    WLAN_LOG(1, "sta_connect ret = %d.", out);
    return out;
}
extern "C" int wlan_manager_monitor_start(uint32_t index)
{
    NEED(monitor_ops(), "Not support monitor mode.");
    uint32_t out = 0;
    return mode_start(index, monitor_ops(), &out, false);
}
extern "C" int wlan_manager_monitor_stop(uint32_t index, int unload)
{
    NEED(monitor_ops(), "Not support monitor mode.");
    return mode_stop(index, monitor_ops(), unload, false);
}
extern "C" int wlan_manager_monitor_get_config(uint32_t index, uint32_t *on_boot)
{
    NEED(monitor_ops() && monitor_ops()->get_config, "Not support monitor mode.");
    return monitor_ops()->get_config(index, on_boot);
}
extern "C" int wlan_manager_monitor_set_config(uint32_t index, const uint32_t *on_boot)
{
    NEED(monitor_ops() && monitor_ops()->set_config, "Not support monitor mode.");
    return monitor_ops()->set_config(index, on_boot);
}
extern "C" int wlan_manager_cascade_start(uint32_t index)
{
    NEED(cascade_ops(), "Not support cascade mode.");
    uint32_t out = 0;
    return mode_start(index, cascade_ops(), &out, true);
}
extern "C" int wlan_manager_cascade_stop(uint32_t index, int unload)
{
    NEED(cascade_ops(), "Not support cascade mode.");
    return mode_stop(index, cascade_ops(), unload, true);
}
extern "C" int wlan_manager_cascade_get_config(uint32_t index, uint32_t *on_boot)
{
    NEED(cascade_ops() && cascade_ops()->get_config, "Not support cascade mode.");
    return cascade_ops()->get_config(index, on_boot);
}
extern "C" int wlan_manager_cascade_set_config(uint32_t index, const uint32_t *on_boot)
{
    NEED(cascade_ops() && cascade_ops()->set_config, "Not support cascade mode.");
    return cascade_ops()->set_config(index, on_boot);
}
extern "C" int wlan_manager_init_reconnect_ctx(uint32_t index, int a, int b)
{
    NEED(g_wlan_ops && g_wlan_ops->init_reconnect_ctx, "Not support reonboarding.");
    return g_wlan_ops->init_reconnect_ctx(index, a, b);
}
extern "C" int wlan_manager_ap_get_status(uint32_t index, uint32_t *status)
{
    // The function pointer is evaluated before read_status can check the table, so the null test
    // is needed here as well.
    return read_status(ap_ops(), ap_ops() ? ap_ops()->get_status : nullptr, index, status);
}
extern "C" int wlan_manager_sta_get_status(uint32_t index, uint32_t *status)
{
    return read_status(sta_ops(), sta_ops() ? sta_ops()->get_status : nullptr, index, status);
}
extern "C" int wlan_manager_monitor_get_status(uint32_t index, uint32_t *status)
{
    return read_status(monitor_ops(), monitor_ops() ? monitor_ops()->get_status : nullptr, index, status);
}
extern "C" int wlan_manager_cascade_get_status(uint32_t index, uint32_t *status)
{
    return read_status(cascade_ops(), cascade_ops() ? cascade_ops()->get_status : nullptr, index, status);
}
extern "C" int wlan_manager_sta_get_connect_status(uint32_t index, uint32_t *status)
{
    return read_status(sta_ops(), sta_ops() ? sta_ops()->get_connect_status : nullptr, index, status);
}

// ---- flags, modes, configuration

extern "C" int wlan_manager_set_init_status(uint32_t index, int ap_on, int sta_on, int connect, int monitor_on)
{
    if (!g_wlan_ops) {
        WLAN_LOG(2, "g_wlan_ops == NULL.");
        return -1;
    }
    // For each flag a negative value means leave as it is, 0 means off and a positive value on.
    // For example (-1, 0, 0, 1) leaves the access point alone, clears both station flags and sets
    // the monitor's. Only the driver's copy changes; wlan_manager_save_config makes it last.
    WLAN_LOG(1, "ap_on: %d, sta_on: %d, connect: %d, monitor_on: %d.", ap_on, sta_on, connect, monitor_on);
    WlanApConfig ap{};
    if (ap_on >= 0 && wlan_manager_ap_get_config(index, &ap) == 0) {
        ap.on_boot = ap_on != 0;
        wlan_manager_ap_set_config(index, &ap);
    }
    WlanStaConfig sta{};
    // Both station flags sit in one configuration, so they are read once, changed and written back
    // together.
    if ((sta_on >= 0 || connect >= 0) && wlan_manager_sta_get_config(index, &sta) == 0) {
        if (sta_on >= 0)
            sta.on_boot = sta_on != 0;
        if (connect >= 0)
            sta.connect_onboot = connect != 0;
        wlan_manager_sta_set_config(index, &sta);
    }
    uint32_t mon = 0;
    // The table is tested first so that devices without a monitor do not log a warning from the
    // wrapper.
    if (monitor_on >= 0 && monitor_ops() && wlan_manager_monitor_get_config(index, &mon) == 0) {
        mon = monitor_on != 0;
        wlan_manager_monitor_set_config(index, &mon);
    }
    return 0;
}

extern "C" int wlan_manager_switch_mode(int mode)
{
    // The results of the single steps are not checked: a known mode returns 0 and an unknown one
    // -1. Nothing here saves the flags to the datastore.
    switch (mode) {
    // Access point alone. The monitor is neither stopped nor has its boot flag changed.
    case 0:
        wlan_manager_set_init_status(0, 1, 0, -1, -1);
        wlan_manager_sta_stop(0, 0);
        wlan_manager_ap_start(0);
        return 0;
    // Station alone. The flags must be set before the start, because sta_start reads
    // connect_onboot and with 1 connects at once.
    case 1:
        wlan_manager_set_init_status(0, 0, 1, 1, 0);
        wlan_manager_monitor_stop(0, 0);
        wlan_manager_ap_stop(0, 0);
        wlan_manager_sta_start(0);
        return 0;
    // Access point and station together. With connect at 0 the station comes up but waits for an
    // explicit connect.
    case 2:
        wlan_manager_set_init_status(0, 1, 1, 0, 0);
        wlan_manager_monitor_stop(0, 0);
        wlan_manager_ap_start(0);
        wlan_manager_sta_start(0);
        return 0;
    // The same change as mode 1 without touching boot flags or the monitor, so the next boot still
    // follows the earlier settings.
    case 3:
        wlan_manager_ap_stop(0, 0);
        wlan_manager_sta_start(0);
        return 0;
    // Monitor with the station off. The access point keeps both its flag and its present state.
    case 4:
        wlan_manager_set_init_status(0, -1, 0, 0, 1);
        wlan_manager_sta_stop(0, 0);
        wlan_manager_monitor_start(0);
        return 0;
    default:
        return -1;
    }
}

extern "C" void wlan_ap_config_read(uint32_t index, WlanApConfig *c)
{
    char path[32];
    mode_path(path, sizeof path, WLAN_AP_PATH, index);
    WlanAp s{};
    ds_read(path, &s, sizeof s);
    // Cleared first, so that any field not assigned below reads as 0.
    std::memset(c, 0, sizeof *c);
    c->on_boot = s.on_boot;
    std::snprintf(c->ssid, sizeof c->ssid, "%s", s.ssid);
    c->broadcast_ssid = s.broadcast_ssid;
    std::snprintf(c->region, sizeof c->region, "%s", s.region);
    c->band = s.band;
    c->channel = s.channel;
    c->hwmode = s.hwmode;
    c->channel_width = s.channel_width;
    c->security = s.security;
    c->encryption = s.encryption;
    std::snprintf(c->key, sizeof c->key, "%s", s.key);
    c->wps = s.wps;
    c->isolation = s.isolation;
    c->auto_disable_time = s.auto_disable_time;
    c->acl = s.acl;
}

extern "C" void wlan_sta_config_read(uint32_t index, WlanStaConfig *c)
{
    char path[32];
    mode_path(path, sizeof path, WLAN_STA_PATH, index);
    WlanSta s{};
    ds_read(path, &s, sizeof s);
    std::memset(c, 0, sizeof *c);
    c->on_boot = s.on_boot;
    c->connect_onboot = s.connect_onboot;
    std::snprintf(c->key, sizeof c->key, "%s", s.key);
    std::snprintf(c->ssid, sizeof c->ssid, "%s", s.ssid);
    std::snprintf(c->bssid, sizeof c->bssid, "%s", s.bssid);
    c->security = s.security;
    // The encryption is set to 0 here rather than taken from the record, and the cascade flag is
    // worked out from the cascade record on each read.
    c->encryption = 0;
    c->cascade = static_cast<uint32_t>(wlan_sta_cascade_flag_read(index));
}

extern "C" int wlan_sta_cascade_flag_read(uint32_t index)
{
    // Without cascade support the answer is 0 and the datastore is not read; otherwise any
    // non-zero flag becomes 1.
    return g_support_cascade ? (on_boot_read(WLAN_CASCADE_PATH, index) != 0) : 0;
}

extern "C" int wlan_manager_load_config(void)
{
    // Needs no initialiser because wlan_ap_config_read clears the whole structure before filling
    // it.
    WlanApConfig ap;
    wlan_ap_config_read(0, &ap);
    if (ap_ops() && ap_ops()->set_config)
        ap_ops()->set_config(0, &ap);
    WlanStaConfig sta;
    wlan_sta_config_read(0, &sta);
    if (sta_ops() && sta_ops()->set_config)
        sta_ops()->set_config(0, &sta);
    // These two modes have a boot flag as their whole configuration, so a plain number is passed
    // by address.
    uint32_t mon = on_boot_read(WLAN_MONITOR_PATH, 0), cas = on_boot_read(WLAN_CASCADE_PATH, 0);
    if (monitor_ops() && monitor_ops()->set_config)
        monitor_ops()->set_config(0, &mon);
    if (cascade_ops() && cascade_ops()->set_config)
        cascade_ops()->set_config(0, &cas);
    return 0;
}

extern "C" int wlan_manager_save_config(void)
{
    // A mode whose configuration the driver cannot report is skipped, which keeps its stored
    // record instead of overwriting it with zeros.
    WlanApConfig ap{};
    if (ap_ops() && ap_ops()->get_config && ap_ops()->get_config(0, &ap) == 0)
        ap_config_write(0, &ap);
    WlanStaConfig sta{};
    if (sta_ops() && sta_ops()->get_config && sta_ops()->get_config(0, &sta) == 0)
        sta_config_write(0, &sta);
    uint32_t v = 0;
    if (monitor_ops() && monitor_ops()->get_config && monitor_ops()->get_config(0, &v) == 0)
        on_boot_write(WLAN_MONITOR_PATH, 0, v);
    if (cascade_ops() && cascade_ops()->get_config && cascade_ops()->get_config(0, &v) == 0)
        on_boot_write(WLAN_CASCADE_PATH, 0, v);
    // Called once, after the records are written, so that one save covers them all.
    ds_save_usr_cfg();
    return 0;
}

// ---- start, supervision, stop

extern "C" void *wlan_manager_start(void *)
{
    msg_attach_handler(MSG_WLAN_RESET, wlan_manager_reset);
    msg_attach_handler(MSG_WLAN_AP_RELOAD, wlan_manager_cmd_33128_handle);
    msg_attach_handler(MSG_WLAN_STA_RELOAD, wlan_manager_cmd_33129_handle);
    msg_attach_handler(MSG_RESET_WIFI, wlan_manager_reset_wifi_config);
    wlan_mode_switch_init();
    // Must come before the boot starts: they read their on_boot flags from the driver's copy,
    // which this fills.
    wlan_manager_load_config();
    boot_ap();
    boot_sta();
    boot_mode(monitor_ops(), WLAN_MONITOR_PATH, true);
    boot_mode(cascade_ops(), WLAN_CASCADE_PATH, false);
    onboarding_clear_need_start();
    // Done before g_wlan_started is set. If the cable turns out to be absent, the branch below
    // switches to Wi-Fi again.
    if (g_wlan_pending_eth)
        wlan_switch_to_ethernet();
    g_wlan_started = 1;
    PhyStatus phy{};
    ds_read(PHY_STATUS_PATH, &phy, sizeof phy);
    if (phy.ether != 1) {
        SystemOnboardingStatus ob{};
        FactoryStatus fs{};
        ds_read("/system/onboarding_status", &ob, sizeof ob);
        ds_read(FACTORY_STATUS_PATH, &fs, sizeof fs);
        // LED state 9 is shown only without a cable, and only when both the factory status and the
        // Wi-Fi reset mark are 0.
        if (fs.status == 0 && ob.wifi_reset == 0)
            wlan_set_led_state(9);
        if (!g_wlan_pending_eth) {
            uint32_t ap = 0, mon = 0;
            wlan_manager_ap_get_status(0, &ap);
            wlan_manager_monitor_get_status(0, &mon);
            // The access point takes precedence: with both modes on, onboarding is armed with 0
            // and not with 4.
            if (ap == WLAN_ON)
                wlan_onboarding_arm(0);
            else if (mon == WLAN_ON)
                wlan_onboarding_arm(4);
        } else {
            wlan_switch_to_wifi();
        }
    } else if (!g_wlan_pending_eth) {
        // Reached with the cable present and no pending switch; with one pending, the switch above
        // has already been made.
        wlan_switch_to_ethernet();
    }
    // Each start clears the published diagnosis, so a code from before a restart does not remain.
    WlanDiagnose d{WLAN_DIAG_NONE};
    ds_write(WLAN_DIAGNOSE_PATH, &d, sizeof d);
    // After wlan_manager_stop the handle is -1 and a new timer is made; if the start runs again
    // without a stop, the pending one is kept.
    if (g_timer <= 0)
        g_timer = inet_add_timer(wlan_timer_handle, nullptr, 1, 1);
    ds_set_module_ready("wlan");
    return nullptr;
}

extern "C" void wlan_timer_handle(void *)
{
    // This timer has just fired, so its handle is dropped; otherwise the test at the end would
    // find it and not arm the next tick.
    g_timer = -1;
    WanStatus wan{};
    WlanDiagnose diag{};
    PhyStatus phy{};
    ds_read(WAN_STATUS_PATH, &wan, sizeof wan);
    ds_read(WLAN_DIAGNOSE_PATH, &diag, sizeof diag);
    ds_read(PHY_STATUS_PATH, &phy, sizeof phy);
    // Presets for a query that fails without writing. For a mode the driver lacks, read_status
    // replaces them with 0.
    uint32_t sta = 8, ap = 8, connect = 8;
    wlan_manager_sta_get_status(0, &sta);
    wlan_manager_ap_get_status(0, &ap);
    wlan_manager_sta_get_connect_status(0, &connect);
    WlanStaConfig sc{};
    wlan_manager_sta_get_config(0, &sc);
    // A connected station gives way to the cable after five steady ticks.
    if (phy.ether == 1 && sc.connect_onboot && sta == WLAN_ON && connect == STA_CONNECTED) {
        // The count goes 1, 2, 3, 4 and the stop comes on the fifth tick in a row, so a cable seen
        // only briefly does not drop the Wi-Fi link.
        if (++g_eth_steady > 4) {
            wlan_manager_sta_stop(0, 0);
            g_eth_steady = 0;
        }
    } else {
        g_eth_steady = 0;
    }
    // Nothing needs a diagnosis while no automatic connection is wanted or the WAN link is up, so
    // the count and the lengthened wait both start afresh.
    if (!sc.connect_onboot || wan.phy_status == 1) {
        g_diag_count = 0;
        g_diag_threshold = 120;
    } else if (g_diag_count++ > g_diag_threshold) {
        // The count is compared before it is raised: with a threshold of 120, the tick that finds
        // it at 121 gets here, which is the 122nd. At 500 ms between ticks that is about 61
        // seconds.
        uint32_t code = diag.error_code;
        // A missing network or a wrong password already on record is specific enough, so it is
        // kept and no scan is made.
        if (code != WLAN_DIAG_AP_NOT_FIND && code != WLAN_DIAG_PASSWORD_ERROR) {
            WlanSta s{};
            ds_read("/wlan/sta0", &s, sizeof s);
            const uint32_t cap = 64;
            // One block holds the header and room for 64 entries, freed below. If it cannot be
            // allocated, the scans are skipped and the list counts as empty.
            auto *list = static_cast<WlanApList *>(std::calloc(1, sizeof(WlanApList) + cap * sizeof(WlanApEntry)));
            int got = -1;
            // Up to three scans, ending at the first that returns at least one network, because a
            // single scan may come back empty.
            for (int i = 0; list && i < 3; i++) {
                got = wlan_manager_get_ap_list(list, cap);
                if (got == 0 && list->count > 0)
                    break;
            }
            bool found = false;
            uint32_t n = list && got == 0 ? list->count : 0;
            for (uint32_t i = 0; i < n; i++) {
                // The names must match exactly, upper and lower case included. The search uses the
                // stored SSID, not the driver's copy.
                if (std::strcmp(list->entries[i].ssid, s.ssid) == 0)
                    found = true;
            }
            std::free(list);
            if (found) {
                WLAN_LOG(1, "scan %u ap, find it\n", n);
            } else {
                WLAN_LOG(1, "scan %u ap, not find\n", n);
                code = WLAN_DIAG_AP_NOT_FIND;
            }
        }
        // Anything less specific, including a network that was found in the scan, is published as
        // a general connection error.
        if (code != WLAN_DIAG_AP_NOT_FIND && code != WLAN_DIAG_PASSWORD_ERROR)
            code = WLAN_DIAG_CONNECT_ERROR;
        diag.error_code = code;
        ds_write(WLAN_DIAGNOSE_PATH, &diag, sizeof diag);
        WLAN_LOG(3, "disgnose error_code: %u\n", code);
        g_diag_count = 0;
        // The wait runs 120, 240, 480, 960 and then stays, as twice 960 is over the cap. A network
        // that stays away is thus scanned for less and less often.
        g_diag_threshold = g_diag_threshold * 2 > 960 ? 960 : g_diag_threshold * 2;
    }
    if (g_timer <= 0)
        arm_timer(500);
}

extern "C" void wlan_manager_stop(void)
{
    // The timer goes first, so that no later tick judges or stops a station that is being shut
    // down here.
    if (g_timer > 0)
        inet_del_timer(g_timer);
    g_timer = -1;
    onboarding_stop();
    // The modes are stopped with unload set to 1, unlike in a mode switch. Cascade is not stopped
    // here, and the marker file can still hold back the access point and station.
    wlan_manager_ap_stop(0, 1);
    wlan_manager_sta_stop(0, 1);
    wlan_manager_monitor_stop(0, 1);
    g_wlan_scanning = 0;
}

extern "C" int wlan_manager_reset(uint32_t, const void *, uint32_t)
{
    WLAN_LOG(1, "wlan reset.");
    // The defaults depend on the device: with a monitor mode, station off and monitor on; without
    // one, access point and station on but no automatic connection.
    if (monitor_ops())
        wlan_manager_set_init_status(0, -1, 0, 0, 1);
    else
        wlan_manager_set_init_status(0, 1, 1, 0, 0);
    // Cascade's flag is cleared before the save below, so that it is stored as off along with the
    // rest.
    if (cascade_ops()) {
        uint32_t off = 0;
        wlan_manager_cascade_set_config(0, &off);
    }
    // Saved before the modes are stopped, so the new flags are already stored if the rest does not
    // complete.
    wlan_manager_save_config();
    wlan_manager_cascade_stop(0, 0);
    wlan_manager_ap_stop(0, 0);
    wlan_manager_sta_stop(0, 1);
    // The same test as above, so what is started now matches the flags just stored.
    if (!monitor_ops()) {
        wlan_manager_ap_start(0);
        wlan_manager_sta_start(0);
    } else {
        wlan_manager_monitor_start(0);
    }
    // The flag is raised only around the restart, so that onboarding can tell this restart from
    // others.
    onboarding_set_after_reset(1);
    onboarding_restart();
    onboarding_set_after_reset(0);
    return 0;
}

extern "C" int wlan_manager_reset_wifi_config(uint32_t, const void *, uint32_t)
{
    WLAN_LOG(1, "wlan reset wifi config");
    wlan_manager_set_init_status(0, 1, 1, 0, 0);
    WlanStaConfig sta{};
    // If the station's configuration cannot be read, clearing the network is skipped and the reset
    // goes on.
    if (wlan_manager_sta_get_config(0, &sta) == 0) {
        sta.ssid[0] = '\0';
        sta.connect_onboot = 0;
        wlan_manager_sta_set_config(0, &sta);
    }
    wlan_manager_save_config();
    // Reported once the cleared settings are saved, and before the station is stopped.
    msg_send(MSG_WIFI_RESET_DONE, nullptr, 0);
    wlan_manager_sta_stop(0, 0);
    PhyStatus phy{};
    // The cable decides what follows: with it the device moves to Ethernet and the station is
    // started again; without it the device moves to Wi-Fi.
    ds_read(PHY_STATUS_PATH, &phy, sizeof phy);
    if (phy.ether == 1) {
        wlan_switch_to_ethernet();
        wlan_manager_sta_start(0);
    } else {
        wlan_switch_to_wifi();
    }
    onboarding_restart();
    return 0;
}

extern "C" int wlan_manager_cmd_33128_handle(uint32_t, const void *data, uint32_t len)
{
    return reload_msg(data, len, true);
}

extern "C" int wlan_manager_cmd_33129_handle(uint32_t, const void *data, uint32_t len)
{
    return reload_msg(data, len, false);
}

extern "C" int wlan_manager_reboot_delay(int delay)
{
    // Brings the delay into 0 to 15 seconds: 20 becomes 15, 7 stays 7, and 0 or -3 becomes 0,
    // which restarts without waiting.
    if (delay > 15) {
        WLAN_LOG(2, "wlan recovery delay param(%d) error, use default max 15s", delay);
        return 15;
    }
    if (delay >= 1) {
        WLAN_LOG(1, "wlan recovery delay %d.", delay);
        return delay;
    }
    return 0;
}

extern "C" int wlan_manager_reboot(int delay)
{
    // A request during a running restart returns 0 like an accepted one, and its delay is ignored.
    if (g_reboot_running)
        return 0;
    WLAN_PUSH("[WLAN]WLAN driver reboot......");
    // Set before the thread exists: set afterwards, it could overwrite the thread's final 0 and
    // block later restarts for good.
    g_reboot_running = 1;
    pthread_t t;
    if (pthread_create(&t, nullptr, reboot_thread, reinterpret_cast<void *>(static_cast<intptr_t>(delay))) != 0) {
        WLAN_LOG(2, "wlan_recovery failed");
        // With no thread to clear the flag, it must be cleared here or later requests would be
        // dropped.
        g_reboot_running = 0;
        return DS_ERR_INTERNAL;
    }
    // Nobody joins the thread, so it is detached and its resources are released when it ends.
    pthread_detach(t);
    return 0;
}

// ---- default SSID

extern "C" int wlan_get_mac_str(char *out)
{
    if (!out) {
        WLAN_LOG(3, "mac_str == NULL.\n");
        return -1;
    }
    DeviceBasicInfo b{};
    // A return of 0 from ds_read is taken as nothing read, hence the failure.
    if (ds_read(DEVICE_INFO_BASIC_PATH, &b, sizeof b) == 0) {
        WLAN_LOG(3, "read DEVICE_BASIC_INFO fail.\n");
        return -1;
    }
    const uint8_t *m = b.mac;
    // Six pairs of digits and five colons make 17 characters, so the caller's buffer must hold 18
    // with the terminator.
    if (std::snprintf(out, 18, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]) != 17) {
        WLAN_LOG(3, "read mac str fail.\n");
        return -1;
    }
    return 0;
}

extern "C" int wlan_ap_default_ssid(char *out, size_t size)
{
    char mac[18] = "";
    if (wlan_get_mac_str(mac) != 0 || !mac[0]) {
        // Without a device MAC a random one stands in, so the name still gets four digits; they
        // can differ from one call to the next.
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        uint8_t m[6];
        for (uint8_t &b : m)
            b = static_cast<uint8_t>(std::rand());
        std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    }
    // Positions 12, 13, 15 and 16 are the last two bytes without the colon at 14:
    // "AA:BB:CC:DD:EE:0F" gives the ending "EE0F". The limit of 32 includes the terminator.
    std::snprintf(out, size < 32 ? size : 32, "Vorn_Cam_%c%c%c%c", mac[12], mac[13], mac[15], mac[16]);
    WLAN_LOG(2, "ssid: %s", out);
    return 0;
}

extern "C" int wlan_ap_generate_default_config(uint32_t index)
{
    char path[32];
    mode_path(path, sizeof path, WLAN_AP_PATH, index);
    WlanAp ap{};
    if (ds_read(path, &ap, sizeof ap) == 0)
        return -1;
    // A name already stored is kept, so the default is only filled in where the SSID is empty. A
    // record that cannot be read gives -1 above.
    if (ap.ssid[0]) {
        WLAN_LOG(1, "ssid is %s\n", ap.ssid);
        return 0;
    }
    wlan_ap_default_ssid(ap.ssid, sizeof ap.ssid);
    // ds_write reports success with a positive number, which is turned into 0 or -1 here.
    return ds_write(path, &ap, sizeof ap) > 0 ? 0 : -1;
}

extern "C" int wlan_ap_update_ssid(uint32_t index)
{
    char path[32];
    mode_path(path, sizeof path, WLAN_AP_PATH, index);
    WlanAp ap{};
    ds_read(path, &ap, sizeof ap);
    // Replaces whatever name is stored, unlike wlan_ap_generate_default_config, and writes with
    // the save flag. The driver's copy is not changed here.
    wlan_ap_default_ssid(ap.ssid, sizeof ap.ssid);
    ds_advanced_write(path, &ap, sizeof ap, DS_FLAG_SAVE);
    WLAN_LOG(1, "ssid is %s\n", ap.ssid);
    return 0;
}

extern "C" int wlan_get_factory_mode(void)
{
    // Zeroed first, so a record that is not filled reads as factory mode off.
    ZtManageFactoryMode f{};
    ds_read(ZT_MANAGE_FACTORY_MODE_PATH, &f, sizeof f);
    return f.enabled != 0;
}
