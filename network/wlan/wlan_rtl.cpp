// The Realtek rtl8192eu driver operations: the chip's power GPIO, its
// kernel module, the interfaces "wlan0" (station) and "wlan1" (access
// point), hostapd and wpa_supplicant through them, and the driver's files
// under "/proc/net/rtl8192eu/". On this PC the chip is the simulated device
// of the device-command layer: present only in a test's namespace whose
// root holds the driver's USB directory. Runs on the caller's thread.
#include "network/wlan/wlan_rtl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "network/wlan/wlan_models.h"
#include "network/wlan/wlan_scan.h"
#include "platform/devcmd.h"
#include "platform/netsafe.h"
#include "platform/orva_root.h"

// Drives one USB Wi-Fi chip through shell commands and the driver's proc files, and offers the
// result as tables of function pointers. wlan_drv_attach hands out the root table and clears the
// two contexts below, which hold the configuration copies, daemon state and status that the table
// slots read and write. A start goes from power reset to module load, then the interface, then
// hostapd or wpa_supplicant; a stop runs the other way. Both modes share one kernel module, so a
// stop takes a flag that says whether to remove it too. No lock is taken here: callers must keep
// starts, stops and configuration changes apart.
RtlApCtx g_rtl_ap;
RtlStaCtx g_rtl_sta;

namespace {

#define RTL_MODULE "8192eu"
#define RTL_USB_DRIVER_DIR "/sys/bus/usb/drivers/rtl8192eu"

// Holds 17 characters of MAC text plus the terminator; write_mac_file writes the 17 without the
// terminator.
char g_mac_text[18];
// Both are set by wifi_gpio_params_init and read by rtl_gpio_reset, so the parameters must be
// loaded before the first power reset.
uint32_t g_gpio, g_gpio_active_low;
uint8_t g_reserved[2][48];

// Asks the kernel's module list on each call instead of keeping a flag, so the answer also holds
// after a failed insmod or rmmod. It decides whether the power reset, the load and the unload do
// anything.
bool module_loaded()
{
    return orva_devcmd("lsmod | grep " RTL_MODULE) == DEVCMD_MATCH;
}

// Formats a command of at most 255 characters and runs it. The exit status is dropped, so use it
// only for steps whose failure the caller need not know about; the format attribute lets the
// compiler check the arguments.
void shell(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void shell(const char *fmt, ...)
{
    char cmd[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(cmd, sizeof cmd, fmt, ap);
    va_end(ap);
    wlan_run_system(cmd);
}

// Writes the stored MAC as lower-case text, 17 characters and no newline, to the radio directory.
// The length never varies, so a rewrite covers the old content fully without truncating the file.
int write_mac_file()
{
    ZtManageInfo info{};
    if (ds_read(ZT_MANAGE_INFO_PATH, &info, sizeof info) == 0) {
        WLAN_LOG(3, "ds read %s failed", ZT_MANAGE_INFO_PATH);
        return -1;
    }
    const uint8_t *m = info.mac;
    if (std::snprintf(g_mac_text, sizeof g_mac_text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]) != 17) {
        WLAN_LOG(3, "mac_addr read error");
        return -1;
    }
    std::string dir = orva_path("/tmp/radio");
    // The result is ignored because the directory usually exists already; if it could not be made,
    // the open below fails and reports it.
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/mac_address";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        WLAN_LOG(3, "open file path %s failed, %s", "/tmp/radio/mac_address", std::strerror(errno));
        return -1;
    }
    ssize_t w = write(fd, g_mac_text, 17);
    close(fd);
    if (w != 17) {
        WLAN_LOG(3, "write %d bytes not eq %d, %s", (int)w, 17, std::strerror(errno));
        return -1;
    }
    return 0;
}

// Serves both as the table's init slot and as a step of wlan_drv_attach. It wipes both contexts,
// including the configuration copies and the daemon state, so it must run before the configuration
// is loaded into them and not while a mode is up.
int wifi_gpio_params_init()
{
    std::memset(&g_rtl_ap, 0, sizeof g_rtl_ap);
    std::memset(&g_rtl_sta, 0, sizeof g_rtl_sta);
    std::memset(g_reserved, 0, sizeof g_reserved);
    // A failure here is only logged; the GPIO settings are still read and the caller still gets 0.
    write_mac_file();
    GpioCfg gpio{};
    if (ds_read(GPIO_CFG_PATH, &gpio, 76) == 0) {
        WLAN_LOG(3, "Read config failed");
        g_gpio = g_gpio_active_low = 0;
        return 0;
    }
    g_gpio = gpio.wifi_enable;
    g_gpio_active_low = gpio.wifi_enable_gpio_active_low;
    WLAN_LOG(1, "WIFI_ENABLE_GPIO = %d", (int)g_gpio);
    WLAN_LOG(1, "WIFI_ENABLE_GPIO_ACTIVE_LOW = %d", (int)g_gpio_active_low);
    return 0;
}

// Puts the power table of the stored region in place by renaming it: for region "US",
// US_PHY_REG_PG.txt becomes PHY_REG_PG.txt. The move uses up the prefixed file, so a second call
// finds nothing to do. A region that is not two characters long leaves the files alone.
void rtl_region_phy_file()
{
    ZtManageInfo info{};
    if (ds_read(ZT_MANAGE_INFO_PATH, &info, sizeof info) == 0 || strnlen(info.region, sizeof info.region) != 2)
        return;
    char file[64];
    std::snprintf(file, sizeof file, "%s%s_%s", "/tmp/radio/", info.region, "PHY_REG_PG.txt");
    if (wlan_path_exists(file))
        shell("mv %s %s%s", file, "/tmp/radio/", "PHY_REG_PG.txt");
}

// Loads the module and waits for "wlan0". With the module already in, it returns at once, so the
// network name, MAC and country below are applied only on a fresh load; a change to any of them in
// the store needs an unload first.
int wait_for_driver_to_be_ready()
{
    if (module_loaded())
        return 0;
    ZtManageInfo info{};
    ds_read(ZT_MANAGE_INFO_PATH, &info, sizeof info);
    WlanAp ap{};
    ds_read("/wlan/ap0", &ap, sizeof ap);
    char ssid[33];
    // The name ends in the last two MAC bytes as upper-case hex: 0x0a and 0x1f give "0A1F". The
    // store is written only when the name differs, which spares a write on every load.
    std::snprintf(ssid, sizeof ssid, "Vorn_Cam_%02X%02X", info.mac[4], info.mac[5]);
    if (std::strcmp(ssid, ap.ssid) != 0) {
        std::snprintf(ap.ssid, sizeof ap.ssid, "%s", ssid);
        ds_write("/wlan/ap0", &ap, sizeof ap);
    }
    // The access point's working copy was loaded from the store before the
    // module: it is what hostapd's configuration is written from next, and
    // what a later save puts back, so it takes the stored name too (else the
    // first start after a MAC is programmed goes on the air with the old one).
    std::snprintf(g_rtl_ap.config.ssid, sizeof g_rtl_ap.config.ssid, "%s", ssid);
    char mac[18];
    const uint8_t *m = info.mac;
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    char cmd[160];
    // The MAC and the country number travel as module parameters, so they are fixed for as long as
    // the module stays loaded.
    std::snprintf(cmd, sizeof cmd, "insmod %s%s/%s.ko rtw_initmac=%s rtw_country=%s", "/lib/modules/", "4.9.84",
                  RTL_MODULE, mac, rtl_country_number(info.region));
    // Both checks must pass: the command has to report success and the module has to show up in
    // the kernel's list.
    if (execute_shell_cmd_with_priority(cmd, nullptr, 0, "insmod", -20) != 0 || !module_loaded())
        return -1;
    // The module creates "wlan0" when the chip has come up; a chip that never
    // does must not hold the caller for ever.
    for (int i = 0; i < RTL_WLAN0_WAIT_SECONDS; i++) {
        if (orva_devcmd("ifconfig wlan0 > /dev/null 2>&1") == 0)
            return 0;
        WLAN_LOG(2, "driver is not ready, wait...");
        wlan_msleep(1000);
    }
    WLAN_LOG(3, "wlan0 did not appear within %d s", RTL_WLAN0_WAIT_SECONDS);
    return -1;
}

void wlan_driver_unload()
{
    if (module_loaded())
        shell("rmmod %s", RTL_MODULE);
}

// Action 0 loads, 1 unloads and 2 does both, with the unload first so that the load is a fresh
// one. The result is that of the load; an unload alone gives 0.
int process_driver(uint32_t action)
{
    int rc = 0;
    if (action == 1 || action == 2) {
        WLAN_LOG(1, "rmmod %s.ko", RTL_MODULE);
        wlan_driver_unload();
    }
    if (action == 0 || action == 2) {
        WLAN_LOG(1, "insmod %s.ko", RTL_MODULE);
        rc = wait_for_driver_to_be_ready();
    }
    return rc;
}

// Returns the number after "MTU:", so "MTU:1400" gives 1400. When the bridge or the field cannot
// be read it returns 0, which restore_mtu takes as nothing to restore.
int get_bridge_mtu()
{
    char out[512];
    if (wlan_popen_read("ifconfig br-wan | grep MTU", out, sizeof out) != 0)
        return 0;
    const char *p = std::strstr(out, "MTU:");
    return p ? std::atoi(p + 4) : 0;
}

void restore_mtu(int mtu)
{
    // Only 1 to 1500 is written back: 1400 is restored, while 0 (unknown) and 9000 leave the
    // bridge as it is.
    if (mtu >= 1 && mtu <= 1500)
        shell("ifconfig br-wan mtu %d", mtu);
}

// Takes "wlan1" down, up, or down and then up for action 2. The access point's address is the
// stored gateway of the DHCP server settings.
int process_softap(uint32_t action)
{
    WlanDhcpsDef d{};
    ds_read(WLAN_DHCPS_DEF_PATH, &d, sizeof d);
    int rc = 0;
    if (action == 1 || action == 2) {
        WLAN_LOG(1, "stop soft ap...");
        disable_interface("wlan1");
    }
    if (action == 0 || action == 2) {
        WLAN_LOG(1, "start soft ap...");
        char addr[16];
        // A gateway of four zero bytes counts as unset and is replaced by the built-in address,
        // since the interface needs a usable one.
        if (std::snprintf(addr, sizeof addr, "%u.%u.%u.%u", d.gateway[0], d.gateway[1], d.gateway[2], d.gateway[3]) <= 0 ||
            (d.gateway[0] | d.gateway[1] | d.gateway[2] | d.gateway[3]) == 0)
            std::snprintf(addr, sizeof addr, "192.168.191.1");
        rc = enable_interface("wlan1", addr);
    }
    return rc;
}

// Takes "wlan0" out of or into the wired bridge along with its down and up steps. It leaves the
// bridge before going down, and joins only after coming up successfully.
int process_sta(uint32_t action)
{
    // Read before the bridge's members change, because Linux may adjust a bridge's MTU when a port
    // is added or removed; restore_mtu puts this value back at the end, also when the interface
    // failed to come up.
    int mtu = get_bridge_mtu();
    WLAN_LOG(1, "br-wan mtu is: %d.", mtu);
    int rc = 0;
    if (action == 1 || action == 2) {
        WLAN_LOG(1, "stop sta/monitor...");
        shell("brctl delif br-wan wlan0");
        disable_interface("wlan0");
    }
    if (action == 0 || action == 2) {
        WLAN_LOG(1, "start sta/monitor...");
        rc = enable_interface("wlan0", nullptr);
        if (rc == 0)
            shell("brctl addif br-wan wlan0");
    }
    restore_mtu(mtu);
    return rc;
}

// Powers the chip, brings "wlan1" up and starts hostapd. A failed interface step is only logged;
// the result is that of hostapd alone.
int rtl_ap_start(uint32_t index)
{
    RtlApCtx *ap = &g_rtl_ap;
    std::snprintf(ap->ifname, sizeof ap->ifname, "wlan1");
    rtl_gpio_reset();
    WLAN_LOG(1, "start ap");
    if (do_ctrl_wlan_module(0, 1) != 0)
        WLAN_LOG(3, "start ap fail!");
    // Must come after the module step: a fresh load may replace the name in this configuration,
    // and hostapd reads the file written here.
    rtl_ap_hostapd_conf(&ap->config);
    int rc = wlan_hostapd_start(HOSTAPD_CONF, HOSTAPD_PID, &ap->hostapd);
    if (rc == 0)
        wlan_wpa_send_led_status(index, STA_DISCONNECTED);
    return rc;
}

// Stops hostapd before its interface goes down. The module is removed when unload is null or
// points to a nonzero value; pass a pointer to 0 to keep it for the station, which runs on the
// same module. Failures are logged and the result is 0.
int rtl_ap_stop(uint32_t, int *unload)
{
    RtlApCtx *ap = &g_rtl_ap;
    wlan_hostapd_stop(ap->hostapd.pid, &ap->hostapd);
    WLAN_LOG(1, "Stopping AP...");
    if (do_ctrl_wlan_module(1, 1) != 0)
        WLAN_LOG(3, "stop ap failed!");
    if (!unload || *unload != 0) {
        if (do_ctrl_wlan_module(1, 0) != 0)
            WLAN_LOG(3, "stop driver failed!");
    }
    return 0;
}

// Leaves the status field alone, because rtl_sta_start also calls it between rounds, while the
// status must stay WLAN_STARTING; the slot sta_stop adds the status changes. The unload flag works
// as in rtl_ap_stop.
int rtl_sta_stop(uint32_t, int *unload)
{
    RtlStaCtx *sta = &g_rtl_sta;
    if (wlan_wpa_stop(&sta->supplicant) != 0)
        WLAN_LOG(2, "stop wpa_supplicant failed");
    WLAN_LOG(1, "Stopping STA...");
    if (do_ctrl_wlan_module(1, 4) != 0)
        WLAN_LOG(3, "stop sta failed!");
    if (!unload || *unload != 0) {
        if (do_ctrl_wlan_module(1, 0) != 0)
            WLAN_LOG(3, "stop driver failed!");
    }
    return 0;
}

// A station whose supplicant will not start gives up after a few rounds
// and reports it, so that no caller (the event loop among them) is held.
int rtl_sta_start(uint32_t index, int *out)
{
    RtlStaCtx *sta = &g_rtl_sta;
    sta->status = WLAN_STARTING;
    for (int round = 0; round < RTL_STA_START_ROUNDS; round++) {
        WLAN_LOG(1, "**********enter************");
        std::snprintf(sta->ifname, sizeof sta->ifname, "wlan0");
        rtl_gpio_reset();
        WLAN_LOG(1, "start sta");
        if (do_ctrl_wlan_module(0, 4) != 0)
            WLAN_LOG(3, "start sta fail!");
        int rc = wlan_wpa_start(sta, "wlan0", SUPPLICANT_PID);
        if (rc == 0) {
            if (out)
                *out = 0;
            sta->status = WLAN_ON;
            return 0;
        }
        WLAN_LOG(2, "**********leave************ret = %d", rc);
        // The null flag removes the module as well. Without that, rtl_gpio_reset would find it
        // loaded and return at once, and the next round would start without a power cycle.
        rtl_sta_stop(index, nullptr);
    }
    WLAN_LOG(3, "station start given up after %d rounds", RTL_STA_START_ROUNDS);
    WLAN_PUSH("[WLAN]WLAN STA start failed.");
    if (out)
        *out = -1;
    sta->status = WLAN_OFF;
    return -1;
}

// ---- table slots

int ap_start(uint32_t index, int *out)
{
    g_rtl_ap.status = WLAN_STARTING;
    int rc = rtl_ap_start(index);
    g_rtl_ap.status = rc == 0 ? WLAN_ON : WLAN_OFF;
    if (out)
        *out = rc;
    return rc;
}
// The status ends at WLAN_OFF whatever the single steps did, so a later start is not held up by a
// half-failed stop.
int ap_stop(uint32_t index, int *unload)
{
    g_rtl_ap.status = WLAN_STOPPING;
    rtl_ap_stop(index, unload);
    g_rtl_ap.status = WLAN_OFF;
    return 0;
}
int ap_get_status(uint32_t, uint32_t *s)
{
    if (!s)
        return -1;
    *s = g_rtl_ap.status;
    return 0;
}
int ap_get_config(uint32_t, WlanApConfig *c)
{
    if (!c)
        return -1;
    *c = g_rtl_ap.config;
    return 0;
}
// Replaces the working copy only. A running access point keeps its settings until the next
// rtl_ap_start writes hostapd's file from this copy.
int ap_set_config(uint32_t, const WlanApConfig *c)
{
    if (!c)
        return -1;
    g_rtl_ap.config = *c;
    return 0;
}
int ap_get_ifname(uint32_t, size_t size, char *out)
{
    if (!out || size == 0)
        return -1;
    // The context's name is filled in by the first start; until then the fixed name is given, so
    // callers can ask at any time.
    std::snprintf(out, size, "%s", g_rtl_ap.ifname[0] ? g_rtl_ap.ifname : "wlan1");
    return 0;
}
int ap_set_mac(uint32_t, const char *mac)
{
    if (!mac)
        return -1;
    std::snprintf(g_rtl_ap.mac, sizeof g_rtl_ap.mac, "%s", mac);
    return 0;
}
int ap_is_hostap(uint32_t)
{
    return 0;
}

int sta_stop(uint32_t index, int *unload)
{
    g_rtl_sta.status = WLAN_STOPPING;
    rtl_sta_stop(index, unload);
    g_rtl_sta.status = WLAN_OFF;
    return 0;
}
int sta_get_status(uint32_t, uint32_t *s)
{
    if (!s)
        return -1;
    *s = g_rtl_sta.status;
    return 0;
}
int sta_get_connect_status(uint32_t, uint32_t *s)
{
    if (!s)
        return -1;
    *s = g_rtl_sta.connect_status;
    return 0;
}
// Tries both networks even if the first one fails, and returns the first nonzero result. With
// results 0 and -1 the caller gets -1. The connect state is cleared in either case.
int sta_disconnect(uint32_t, int *result)
{
    int first = 0;
    uint32_t ids[2] = {g_rtl_sta.config.network_a, g_rtl_sta.config.network_b};
    for (uint32_t id : ids) {
        int rc = wlan_wpa_switch_network(&g_rtl_sta.supplicant, 0, id);
        if (rc != 0 && first == 0)
            first = rc;
    }
    g_rtl_sta.connect_status = STA_DISCONNECTED;
    g_rtl_sta.connected = 0;
    if (result)
        *result = first;
    return first;
}
int sta_get_config(uint32_t, WlanStaConfig *c)
{
    if (!c)
        return -1;
    *c = g_rtl_sta.config;
    return 0;
}
int sta_set_config(uint32_t, const WlanStaConfig *c)
{
    if (!c)
        return -1;
    // The two network ids belong to the driver's copy: sta_disconnect passes them to the
    // supplicant. They are kept across the assignment, and the ids in the caller's structure are
    // ignored.
    uint32_t a = g_rtl_sta.config.network_a, b = g_rtl_sta.config.network_b;
    g_rtl_sta.config = *c;
    g_rtl_sta.config.network_a = a;
    g_rtl_sta.config.network_b = b;
    return 0;
}
int sta_get_ifname(uint32_t, size_t size, char *out)
{
    if (!out || size == 0)
        return -1;
    std::snprintf(out, size, "%s", g_rtl_sta.ifname[0] ? g_rtl_sta.ifname : "wlan0");
    return 0;
}
int sta_keep_sta_mode(uint32_t)
{
    return 0;
}
// Writes the pair "gpio value" to a proc file of the driver, for example "12 1". Only 0 and 1 are
// accepted as the value; anything else is refused before a command is built.
int gpio_echo(const char *what, const char *file, int gpio, int v)
{
    if (v >= 2 || v < 0) {
        WLAN_LOG(3, "Error to set gpio %s %d: out of range.", what, v);
        return -1;
    }
    char cmd[128];
    std::snprintf(cmd, sizeof cmd, "echo %d %d > %s", gpio, v, file);
    if (wlan_run_system(cmd) != 0) {
        WLAN_LOG(3, "Error to set gpio %s: %s", what, std::strerror(errno));
        return -1;
    }
    return 0;
}
int sta_set_gpio_direction(int gpio, int direction)
{
    return gpio_echo("direction", "/proc/net/rtl8192eu/wlan0/gpio_set_direction", gpio, direction);
}
int sta_set_gpio_value(int gpio, int value)
{
    return gpio_echo("value", "/proc/net/rtl8192eu/wlan0/gpio_set_output_value", gpio, value);
}
int scan_results(WlanApEntry *entries, uint32_t capacity, uint32_t *count)
{
    return entries ? wlan_iwlist_read_scan_results(entries, capacity, count) : -1;
}

const WlanApOps k_ap_ops = {
    .start = ap_start,
    .stop = ap_stop,
    .get_status = ap_get_status,
    .get_config = ap_get_config,
    .set_config = ap_set_config,
    .get_ifname = ap_get_ifname,
    .set_mac = ap_set_mac,
    .is_hostap = ap_is_hostap,
    .get_bssid = rtl_ap_get_bssid,
};
// The start slot is rtl_sta_start itself, since it keeps the status on its own; stop goes through
// the wrapper that does so.
const WlanStaOps k_sta_ops = {
    .start = rtl_sta_start,
    .stop = sta_stop,
    .get_status = sta_get_status,
    .connect = rtl_sta_connect,
    .disconnect = sta_disconnect,
    .get_connect_status = sta_get_connect_status,
    .get_config = sta_get_config,
    .set_config = sta_set_config,
    .get_ifname = sta_get_ifname,
    .get_ap_info = rtl_sta_get_ap_info,
    .keep_sta_mode = sta_keep_sta_mode,
    .set_gpio_direction = sta_set_gpio_direction,
    .set_gpio_value = sta_set_gpio_value,
    .get_channel_info = rtl_sta_get_channel_info,
};
const WlanDriverOps k_driver_ops = {.start = rtl_driver_start};
// Monitor, cascade and init_reconnect_ctx are null here, so callers must test a table or slot
// before using it.
const WlanOps k_rtl_ops = {
    .init = wifi_gpio_params_init,
    .ap = &k_ap_ops,
    .sta = &k_sta_ops,
    .monitor = nullptr,
    .driver = &k_driver_ops,
    .cascade = nullptr,
    .scan = wlan_iwlist_scan,
    .scan_results = scan_results,
    .unused = {nullptr, nullptr},
    .init_reconnect_ctx = nullptr,
};

} // namespace

// Returns text rather than a number because it is pasted into the insmod command. A null or other
// region gives "0".
extern "C" const char *rtl_country_number(const char *region)
{
    if (region && std::strcmp(region, "US") == 0)
        return "1";
    if (region && std::strcmp(region, "JP") == 0)
        return "2";
    return "0";
}

// The region file is put in place first, whether or not a chip is found. Attaching clears both
// contexts, so configuration set through the slots earlier is lost and has to be loaded again.
extern "C" int wlan_drv_attach(const WlanOps **out)
{
    if (!out)
        return -1;
    rtl_region_phy_file();
    struct stat st;
    bool chip = orva_netns_enabled() && stat(orva_path(RTL_USB_DRIVER_DIR).c_str(), &st) == 0;
    if (!chip) {
        WLAN_LOG(1, "no Wi-Fi chip on this device");
        *out = nullptr;
        return 0;
    }
    *out = &k_rtl_ops;
    wifi_gpio_params_init();
    return 0;
}

// Power-cycles the chip, blocking for about three seconds. With the module loaded it does nothing,
// since cutting the power would take the chip away from a running driver.
extern "C" int rtl_gpio_reset(void)
{
    if (module_loaded())
        return 0;
    // Releases the pin first, because exporting one that is already exported fails.
    shell("echo %d > /sys/class/gpio/unexport", (int)g_gpio);
    shell("echo %d > /sys/class/gpio/export", (int)g_gpio);
    WLAN_LOG(1, "***** wifi disable *****");
    // Writing "high" or "low" to the direction file makes the pin an output and sets its level in
    // one step. The level is the inactive one: an active-low pin goes high here, and is then set
    // to 0 below to switch the chip on.
    if (g_gpio_active_low)
        shell("echo high > /sys/class/gpio/gpio%d/direction", (int)g_gpio);
    else
        shell("echo low > /sys/class/gpio/gpio%d/direction", (int)g_gpio);
    wlan_msleep(1000);
    WLAN_LOG(1, "***** wifi enable *****");
    shell("echo %d > /sys/class/gpio/gpio%d/value", g_gpio_active_low ? 0 : 1, (int)g_gpio);
    wlan_msleep(2000);
    WLAN_LOG(1, "*****gpio finish*****");
    return 0;
}

// Entry point for bringing parts up and down: action 0 starts, 1 stops, 2 restarts; mode 0 is the
// module, 1 the access point, 4 and 5 the station side. So (0, 1) loads the module if needed and
// raises "wlan1", while (1, 4) lowers "wlan0" and leaves the module in. Failure is any nonzero
// value, 1 or negative, so test against 0.
extern "C" int do_ctrl_wlan_module(uint32_t action, int32_t mode)
{
    if (action > 2) {
        WLAN_LOG(3, "Invalid action %d", (int)action);
        return 1;
    }
    if (mode < 0 || mode > 5) {
        WLAN_LOG(3, "Invalid mode %d", (int)mode);
        return 1;
    }
    // An interface exists only with the module loaded, so a start loads it first. Mode 0 is left
    // out because process_driver does its own loading.
    if ((action == 0 || action == 2) && mode >= 1) {
        if (int rc = wait_for_driver_to_be_ready())
            return rc;
    }
    switch (mode) {
    case 0: return process_driver(action);
    case 1: return process_softap(action);
    case 4:
    case 5: return process_sta(action);
    default: return 1;   // the host and cascade access points are not this chip's
    }
}

// A failed load shows up in the log only; the result is 0 either way.
extern "C" int rtl_driver_start(void)
{
    rtl_gpio_reset();
    if (do_ctrl_wlan_module(0, 0) != 0)
        WLAN_LOG(3, "start driver fail!");
    return 0;
}

// Maps dBm to 0 to 4 bars: -50 and stronger give 4, below -99 gives 0, and between them the scale
// is linear and cut down to a whole number. For -75 it is 25 * 4 / 50 = 2; for -51 it is 3.92, so
// 3.
extern "C" int32_t rtl_rssi_level(int32_t rssi)
{
    if (rssi >= -50)
        return 4;
    if (rssi >= -99)
        return static_cast<int32_t>(static_cast<float>(rssi + 100) * 4.0f / 50.0f);
    return 0;
}

extern "C" int rtl_parse_rssi(const char *text, int32_t *rssi, int32_t *level)
{
    *level = -1;
    const char *p = text ? std::strstr(text, "rssi") : nullptr;
    // At least five characters are needed, "rssi" and one separator, so that p + 5 stays within
    // the string. "rssi:-60" then yields -60 and level 3.
    if (!p || std::strlen(p) < 5)
        return -1;
    *rssi = static_cast<int32_t>(std::strtol(p + 5, nullptr, 10));
    // A reading of zero or above counts as no signal: the call fails with level -1, though *rssi
    // already holds the number.
    if (*rssi >= 0)
        return -1;
    *level = rtl_rssi_level(*rssi);
    return 0;
}

extern "C" int rtl_parse_essid(const char *text, char *ssid, size_t size)
{
    const char *p = text ? std::strstr(text, "ESSID:\"") : nullptr;
    if (!p || size == 0)
        return -1;
    char buf[34] = "";
    // Reads up to 33 characters: a name of at most 32 plus its closing quote. The last quote found
    // ends the name, so quotes inside it survive; an empty name is refused.
    if (std::sscanf(p + 7, "%33[^\n]", buf) != 1)
        return -1;
    char *q = std::strrchr(buf, '"');
    if (!q || q == buf)
        return -1;
    *q = '\0';
    std::snprintf(ssid, size < 33 ? size : 33, "%.32s", buf);
    return 0;
}

// Without a match *channel is left untouched, so the caller's preset value stands. "cur_channel=6"
// gives 6.
extern "C" int rtl_parse_cur_channel(const char *text, int *channel)
{
    const char *p = text ? std::strstr(text, "cur_channel") : nullptr;
    return p && std::sscanf(p, "cur_channel=%d", channel) == 1 ? 0 : -1;
}

// Accepts ':' or '-' between the byte pairs and writes upper case with '-': "mac_addr =
// 0a:1b:2c:3d:4e:5f" becomes "0A-1B-2C-3D-4E-5F". Nothing is written to out unless all 17
// characters fit the pattern.
extern "C" int rtl_parse_bssid(const char *text, size_t size, char *out)
{
    const char *p = text ? std::strstr(text, "mac_addr =") : nullptr;
    if (!p || size < 17 || !out)
        return -1;
    p += 10;
    while (*p == ' ')
        p++;
    char m[18];
    for (int i = 0; i < 17; i++) {
        char c = p[i];
        if (i % 3 == 2) {
            if (c != ':' && c != '-')
                return -1;
            m[i] = '-';
        } else {
            if (hex_char_value(c) < 0)
                return -1;
            m[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    m[17] = '\0';
    std::snprintf(out, size, "%s", m);
    return 0;
}

// Needs both the signal and the network name to succeed. If only the name fails, the result is -1
// but rssi and level are already filled in, so check the result before using the structure.
extern "C" int rtl_sta_get_ap_info(WlanApInfo *info, int *result)
{
    if (!info)
        return -1;
    char out[512];
    int rc = -1;
    info->level = -1;
    if (wlan_popen_read("cat /proc/net/rtl8192eu/wlan0/rx_signal | grep rssi", out, 128) == 0) {
        int32_t rssi = 0, level = -1;
        rc = rtl_parse_rssi(out, &rssi, &level);
        info->rssi = rssi;
        info->level = level;
    }
    if (rc == 0) {
        WLAN_LOG(1, "get_essid");
        if (wlan_popen_read("iwconfig wlan0", out, sizeof out) == 0 &&
            rtl_parse_essid(out, info->ssid, sizeof info->ssid) == 0) {
            WLAN_LOG(1, "get_essid done: %s", info->ssid);
        } else {
            WLAN_LOG(2, "get_essid error!");
            rc = -1;
        }
    }
    if (result)
        *result = rc;
    return rc;
}

extern "C" int rtl_sta_get_channel_info(int *channel, int *ap_num)
{
    if (!channel || !ap_num) {
        std::printf("[warning] !channel || !ap_num, return ERROR.\n");
        return -1;
    }
    *channel = *ap_num = 0;
    std::string dir;
    if (DIR *d = opendir(orva_path("/sys/bus/usb/drivers/").c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (std::strncmp(e->d_name, "rtl", 3) == 0) {
                dir = e->d_name;
                break;
            }
        }
        closedir(d);
    }
    // With no driver directory both numbers stay 0 and the call still succeeds, so a channel of 0
    // means it is not known.
    if (dir.empty() || dir.find('/') != std::string::npos)
        return 0;
    char cmd[160], out[2048];
    std::snprintf(cmd, sizeof cmd, "cat /proc/net/%s/%s/ap_info", dir.c_str(), "wlan0");
    if (wlan_popen_read(cmd, out, sizeof out) == 0)
        rtl_parse_cur_channel(out, channel);
    // The surveyed access points, the header line excluded.
    std::snprintf(cmd, sizeof cmd, "/proc/net/%s/%s/survey_info", dir.c_str(), "wlan0");
    if (FILE *f = std::fopen(orva_path(cmd).c_str(), "re")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "index", 5) != 0)
                (*ap_num)++;
        }
        std::fclose(f);
    }
    return 0;
}

// The grep narrows the driver's text to the "wlan1" line, and rtl_parse_bssid turns that into the
// dashed upper-case form.
extern "C" int rtl_ap_get_bssid(uint32_t, size_t size, char *out)
{
    if (size < 17 || !out)
        return -1;
    char text[256];
    if (wlan_popen_read("cat /proc/net/rtl8192eu/wlan1/mac_addr | grep wlan1", text, sizeof text) != 0)
        return -1;
    return rtl_parse_bssid(text, size, out);
}
