// The module `wlan` and the Ethernet/Wi-Fi switching (see wlan_module.h),
// and the LED events of the Wi-Fi code.
#include "network/wlan/wlan_module.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/datastore/ds.h"
#include "core/datastore/ds_errors.h"
#include "core/models/models.h"
#include "network/network_models.h"
#include "network/nifc.h"
#include "network/wlan/wlan_manager.h"
#include "network/wlan/wlan_models.h"
#include "network/wlan/wlan_ops.h"
#include "network/wlan/wlan_scan.h"
#include "platform/bytes.h"
#include "platform/devcmd.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

// docs/product-data.md `default_mac`.
extern "C" const uint8_t k_wlan_factory_default_mac[6] = {0x02, 0x4F, 0x52, 0x56, 0x41, 0x01};
extern "C" {
// Set from the product's function spec in wlan_mode_switch_init; until that has run, the cascade
// branches below are skipped.
uint32_t g_support_cascade = 0;
}

namespace {

uint32_t g_hotspot = 0;
uint32_t g_monitor_support = 0;
// Held for the whole Wi-Fi or Ethernet switch so that the two cannot interleave. It is not
// recursive: nothing called under it may call either switch function again.
pthread_mutex_t g_switch = PTHREAD_MUTEX_INITIALIZER;
// The link state last acted on. wlan_reload compares against it, so a notice about another field
// of the PHY status does not trigger a switch.
uint16_t g_last_ether = 0;
uint32_t g_last_diag_restart = 0;
// Tells "never restarted" from "restarted at uptime 0". Without it, a device up for less than
// 86400 would look as if it had just been restarted.
int g_diag_restarted = 0;

// Sends five little-endian words, of which only the last varies: 0 when the module starts, 1 when
// it stops.
void send_register(uint32_t remove)
{
    uint8_t b[20];
    put_le32(b, 111);
    put_le32(b + 4, 5);
    put_le32(b + 8, 0);
    put_le32(b + 12, 0);
    put_le32(b + 16, remove);
    msg_send(MSG_ID_REGISTER, b, sizeof b);
}

bool read_onboarding(SystemOnboardingStatus *ob)
{
    if (ds_read("/system/onboarding_status", ob, sizeof *ob) == 0) {
        WLAN_LOG(3, "read onboarding status fail.");
        return false;
    }
    return true;
}

bool read_factory(FactoryStatus *fs)
{
    if (ds_read(FACTORY_STATUS_PATH, fs, sizeof *fs) == 0) {
        WLAN_LOG(3, "read FACTORY_STATUS fail, return default status.");
        return false;
    }
    return true;
}

uint32_t cascade_on_boot()
{
    // Zeroed first, so a failed read counts as off; monitor_on_boot does the same.
    WlanOnBoot o{};
    ds_read("/wlan/cascade0", &o, sizeof o);
    return o.on_boot;
}

uint32_t monitor_on_boot()
{
    WlanOnBoot o{};
    ds_read("/wlan/monitor0", &o, sizeof o);
    return o.on_boot;
}

// wlan_reload has one branch for each of these paths. The count in k_wlan_main is written by hand
// and must follow this list.
const ds_watch k_watches[] = {
    {PHY_STATUS_PATH, DS_WATCH_RELOAD},
    {ZT_MANAGE_FACTORY_MODE_PATH, DS_WATCH_RELOAD},
    {FACTORY_STATUS_PATH, DS_WATCH_RELOAD},
};

const ds_module_desc k_wlan_main = {
    .name = "wlan",
    .init = wlan_init,
    .check = nullptr,
    .reload = wlan_reload,
    .start = wlan_start,
    .stop = wlan_stop,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 3,
    .watches = k_watches,
};

} // namespace

// Translates an event of the Wi-Fi code into an LED state and sends it. Events 4 to 6 are accepted
// but send nothing; an unknown event gives -1. Event 9 depends on the cable: state 1 with Ethernet
// up, otherwise 4.
extern "C" int wlan_set_led_state(int event)
{
    uint32_t state;
    switch (event) {
    case 1:
    case 8: state = 5; break;
    case 2: state = 4; break;
    case 3: state = 3; break;
    case 4:
    case 5:
    case 6: return 0;
    case 7: state = 8; break;
    case 9: {
        PhyStatus phy{};
        ds_read(PHY_STATUS_PATH, &phy, sizeof phy);
        state = phy.ether == 1 ? 1 : 4;
        break;
    }
    case 10: state = 30; break;
    default: return -1;
    }
    uint8_t b[4];
    put_le32(b, state);
    return msg_send(MSG_LED_STATE, b, 4);
}

// Has to run after wlan_drv_attach has filled g_wlan_ops, because monitor support is read from the
// driver's table and stays 0 without one. If the spec cannot be read, the zeroed record leaves
// hotspot and cascade off.
extern "C" void wlan_mode_switch_init(void)
{
    FunctionModuleSpec spec{};
    ds_read(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec);
    WLAN_LOG(1, "hotspot: %.1s, cascade: %.1s.", spec.wireless_hotspot, spec.wifi_cascade_connection);
    g_hotspot = spec.wireless_hotspot[0] == '1';
    g_support_cascade = spec.wifi_cascade_connection[0] == '1';
    g_monitor_support = g_wlan_ops && g_wlan_ops->monitor;
}

extern "C" void wlan_ap_side_up(void)
{
    if (g_support_cascade && cascade_on_boot())
        wlan_manager_cascade_start(0);
    WlanApConfig ap{};
    wlan_manager_ap_get_config(0, &ap);
    // Factory mode brings the access point up even when on_boot is 0. The LED event further down
    // looks at on_boot alone, so a start forced by factory mode does not send it.
    if (ap.on_boot || wlan_get_factory_mode()) {
        wlan_manager_ap_stop(0, 0);
        wlan_manager_ap_start(0);
    }
    if (ap.on_boot && g_hotspot)
        wlan_set_led_state(7);
}

extern "C" void wlan_sta_side_up(void)
{
    WlanStaConfig sta{};
    wlan_manager_sta_get_config(0, &sta);
    if (sta.on_boot || wlan_get_factory_mode())
        wlan_manager_sta_start(0);
    // Factory mode works the other way round here: it forces the station on but keeps the monitor
    // off.
    if (g_monitor_support && monitor_on_boot() && !wlan_get_factory_mode())
        wlan_manager_monitor_start(0);
}

extern "C" void wlan_ap_side_down(void)
{
    if (g_support_cascade && cascade_on_boot())
        wlan_manager_cascade_stop(0, 0);
    wlan_manager_ap_stop(0, 0);
}

extern "C" void wlan_sta_side_down(void)
{
    wlan_manager_sta_stop(0, 0);
    // Does not ask for on_boot as the start does, so a monitor whose setting was turned off in the
    // meantime is still stopped.
    if (g_monitor_support)
        wlan_manager_monitor_stop(0, 0);
}

extern "C" void wlan_restart_all(void)
{
    wlan_sta_side_down();
    wlan_ap_side_down();
    wlan_sta_side_up();
    wlan_ap_side_up();
}

extern "C" void wlan_switch_to_wifi(void)
{
    pthread_mutex_lock(&g_switch);
    WLAN_LOG(1, "switch to wifi.");
    wlan_ap_side_up();
    wlan_sta_side_up();
    pthread_mutex_unlock(&g_switch);
}

// Records the plugged cable, takes the station and, depending on the product, the access point
// down, then updates the LED and the PHY status. The two early returns come before the lock, so
// they need no unlock.
extern "C" void wlan_switch_to_ethernet(void)
{
    DeviceBasicInfo basic{};
    if (ds_read(DEVICE_INFO_BASIC_PATH, &basic, sizeof basic) == 0) {
        WLAN_LOG(3, "read DEVICE_BASIC_INFO fail.\n");
        return;
    }
    // A device still on the default MAC keeps its station and access point as they are; just the
    // monitor is stopped.
    if (std::memcmp(basic.mac, k_wlan_factory_default_mac, 6) == 0) {
        WLAN_LOG(2, "MAC is default, do not switch to ethernet.");
        if (g_monitor_support)
            wlan_manager_monitor_stop(0, 0);
        return;
    }
    pthread_mutex_lock(&g_switch);
    WLAN_LOG(1, "switch to ethernet.");
    SystemOnboardingStatus ob{};
    // Saved once: when the flag is already set, plugging the cable in again causes no further
    // write.
    if (ds_read("/system/onboarding_status", &ob, sizeof ob) > 0 && ob.eth_plugged == 0) {
        ob.eth_plugged = 1;
        ds_advanced_write("/system/onboarding_status", &ob, sizeof ob, DS_FLAG_SAVE);
    }
    WlanSta sta{};
    ds_read("/wlan/sta0", &sta, sizeof sta);
    WlanApConfig ap{};
    wlan_manager_ap_get_config(0, &ap);
    WLAN_LOG(1, "switch to ETH ap_onboot=%u, sta_conn_onboot=%u", ap.on_boot, sta.connect_onboot);
    // A station that does not connect on boot is handed to onboarding_reset; one that does is
    // simply taken down.
    if (sta.connect_onboot == 0)
        onboarding_reset();
    else
        wlan_sta_side_down();
    // Without the hotspot feature the whole access-point side goes, cascade included. With it,
    // factory mode restarts the access point, on_boot stops it, and with neither it is left alone.
    if (!g_hotspot) {
        wlan_ap_side_down();
    } else if (wlan_get_factory_mode()) {
        wlan_manager_ap_stop(0, 0);
        wlan_manager_ap_start(0);
    } else if (ap.on_boot) {
        wlan_manager_ap_stop(0, 0);
    }
    // Event 10 shows state 30 for a bound device; event 8 shows state 5 otherwise.
    wlan_set_led_state(g_onboarding_cloud_bind_status == 1 ? 10 : 8);
    PhyStatus phy{};
    ds_read(PHY_STATUS_PATH, &phy, sizeof phy);
    WLAN_LOG(1, "ether: %u wlan: %u", phy.ether, phy.wlan);
    if (phy.wlan == 1) {
        phy.wlan = 0;
        ds_advanced_write(PHY_STATUS_PATH, &phy, sizeof phy, DS_FLAG_NOTIFY);
    }
    pthread_mutex_unlock(&g_switch);
}

// A failed read of either status ends the call without a switch. A falling link leads back to
// Wi-Fi, subject to the station test below.
extern "C" void wlan_phy_link_status_change_handle(uint16_t ether)
{
    SystemOnboardingStatus ob{};
    FactoryStatus fs{};
    if (!read_onboarding(&ob) || !read_factory(&fs))
        return;
    // Before the manager is up nothing is switched: a rising link leaves a mark in
    // g_wlan_pending_eth, a falling one is dropped.
    if (!g_wlan_started) {
        if (ether == 1)
            g_wlan_pending_eth = 1;
        return;
    }
    if (ether == 1) {
        wlan_switch_to_ethernet();
        return;
    }
    // With both values 0, Wi-Fi returns only if the station is set to start and to connect on
    // boot. If either is nonzero, the station settings are not consulted.
    if (fs.status == 0 && ob.wifi_reset == 0) {
        WlanStaConfig sta{};
        wlan_manager_sta_get_config(0, &sta);
        if (!sta.on_boot || !sta.connect_onboot)
            return;
    }
    wlan_switch_to_wifi();
}

// The three records are read before any branch, so one failed read returns -40104 with nothing
// changed. One notice can list several paths, and the branches run in turn on the same copies.
extern "C" int wlan_reload(ds_change_notice *n)
{
    SystemOnboardingStatus ob{};
    FactoryStatus fs{};
    PhyStatus phy{};
    if (!read_onboarding(&ob) || !read_factory(&fs))
        return -40104;
    if (ds_read(PHY_STATUS_PATH, &phy, sizeof phy) == 0) {
        WLAN_LOG(3, "read PHY_STATUS_PATH fail, return default status.");
        return -40104;
    }
    if (!n)
        return 0;
    if (ds_path_in_changed_list(n->ids, n->count, FACTORY_STATUS_PATH)) {
        WLAN_LOG(1, "factory status change");
        // With the cable in, the access point is turned off twice: in the driver's configuration
        // and in the saved section. Each is written only if it still says on.
        if (fs.status == 0 && phy.ether == 1 && ob.wifi_reset == 0) {
            WlanApConfig ap{};
            if (wlan_manager_ap_get_config(0, &ap) == 0 && ap.on_boot == 1) {
                ap.on_boot = 0;
                wlan_manager_ap_set_config(0, &ap);
            }
            WlanAp s{};
            if (ds_read("/wlan/ap0", &s, sizeof s) > 0 && s.on_boot == 1) {
                s.on_boot = 0;
                ds_advanced_write("/wlan/ap0", &s, sizeof s, DS_FLAG_SAVE);
            }
        }
    }
    if (ds_path_in_changed_list(n->ids, n->count, PHY_STATUS_PATH)) {
        if (phy.ether != g_last_ether) {
            // Set before the handlers run, because the Ethernet switch writes the PHY status
            // itself; a notice from that write then finds the link unchanged.
            g_last_ether = phy.ether;
            // The order is mirrored: onboarding hears of a rising link before the Wi-Fi code and
            // of a falling link after it.
            if (phy.ether == 1) {
                onboarding_phy_link_status_change_handle(1);
                wlan_phy_link_status_change_handle(1);
            } else {
                wlan_phy_link_status_change_handle(0);
                onboarding_phy_link_status_change_handle(0);
            }
        }
        uint32_t ap = 0;
        wlan_manager_ap_get_status(0, &ap);
        if (phy.wlan != 1 && (ap == WLAN_ON || ap == WLAN_STARTING))
            wlan_set_led_state(fs.status == 0 && phy.ether == 0 && ob.wifi_reset == 0 ? 9 : 7);
    }
    if (ds_path_in_changed_list(n->ids, n->count, ZT_MANAGE_FACTORY_MODE_PATH) && wlan_get_factory_mode()) {
        // The SSID is updated before the section is copied to the driver; the other way round, the
        // driver would get the section as it was before.
        wlan_ap_update_ssid(0);
        WlanApConfig c{};
        wlan_ap_config_read(0, &c);
        wlan_manager_ap_set_config(0, &c);
    }
    return 0;
}

extern "C" int wlan_init(void)
{
    // The bus is open from the init phase on.
    msg_attach_handler(MSG_NETWORK_DIAGNOSE, wlan_network_diagnose_cb);
    msg_attach_handler(MSG_EXCEPTION_EVENT, wlan_dhcpc_timeout_cb);
    wlan_ap_generate_default_config(0);
    // wlan_start reads a g_wlan_ops that is still null as a device without the chip, so the attach
    // has to happen in this phase.
    wlan_drv_attach(&g_wlan_ops);
    g_wlan_scanning = 0;
    g_wlan_started = 0;
    g_wlan_pending_eth = 0;
    wlan_manager_register_actions();
    return 0;
}

extern "C" int wlan_start(void)
{
    WLAN_PUSH("[WLAN]WLAN start ......");
    send_register(0);
    PhyStatus phy{};
    ds_read(PHY_STATUS_PATH, &phy, sizeof phy);
    // Taking the present link as the starting point keeps the first notice from counting as a
    // change when the cable has not moved.
    g_last_ether = phy.ether;
    if (!g_wlan_ops) {
        // A device without the chip: nothing to start or supervise.
        WLAN_LOG(1, "no Wi-Fi driver attached");
        // No manager thread is created on this path, so the module reports itself ready here.
        ds_set_module_ready("wlan");
        return 0;
    }
    orva_devcmd("/usr/bin/is_cal.script &");
    pthread_t t;
    // The manager's start pass gets its own thread, so this phase does not wait for it. The handle
    // is not kept, hence the detach: nobody joins the thread.
    if (pthread_create(&t, nullptr, wlan_manager_start, nullptr) != 0) {
        WLAN_LOG(2, "wlan_manager_start failed");
        return DS_ERR_INTERNAL;
    }
    pthread_setname_np(t, "wlan_start");
    pthread_detach(t);
    return 0;
}

extern "C" int wlan_stop(void)
{
    send_register(1);
    wlan_manager_stop();
    return 0;
}

extern "C" int wlan_network_diagnose_cb(uint32_t, const void *data, uint32_t len)
{
    if (!data || len < 4)
        return -1;
    uint32_t res = get_le32(static_cast<const uint8_t *>(data));
    WLAN_LOG(1, "diagnose_msg->res: %u", res);
    PhyStatus phy{};
    ds_read(PHY_STATUS_PATH, &phy, sizeof phy);
    uint32_t now = get_sys_uptime();
    // Restarts Wi-Fi when the result is 1, Wi-Fi is in use and neither diagnose flag is 1, at most
    // once per 86400 of uptime: after a restart at 1000, the next needs an uptime above 87400.
    // Setting diag_wlan afterwards blocks further restarts until it is cleared.
    if (phy.wlan != 0 && res == 1 && phy.diag_wlan == 0 && phy.diag_phy != 1 &&
        (!g_diag_restarted || now - g_last_diag_restart > 86400)) {
        WLAN_LOG(1, "wlan network active reconnecting");
        wlan_restart_all();
        g_last_diag_restart = now;
        g_diag_restarted = 1;
        phy.diag_wlan = 1;
        ds_write(PHY_STATUS_PATH, &phy, sizeof phy);
        WLAN_LOG(1, "phy_status.diag_wlan: %u", phy.diag_wlan);
    }
    return 0;
}

extern "C" int wlan_dhcpc_timeout_cb(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != 8) {
        WLAN_LOG(3, "receive invalid msg.\n");
        return -1;
    }
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Two little-endian words; only the pair 300 and 1 restarts the driver, and other pairs are
    // accepted without effect.
    if (get_le32(p) == 300 && get_le32(p + 4) == 1)
        wlan_manager_reboot(0);
    return 0;
}

extern "C" void wlan_register(void)
{
    ds_module_node *module_node = ds_register_module_ex("wlan", &k_wlan_main, 0);
    if (NULL == module_node) {
        std::printf("[SYSTEM]func=%s, line=%d ASSERT %s failed.\n", __func__, __LINE__, "NULL != module_node");
        // abort does not flush stdio, so the message could be lost without this.
        std::fflush(stdout);
        std::abort();
    }
}
