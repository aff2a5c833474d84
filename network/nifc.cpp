// The network module (see nifc.h): init, start, link evaluation, physical
// link changes, link types and the DHCP hand-off, the resolver file, LED
// states, diagnoses and the console command. Runs on the event loop.
#include "network/nifc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/datastore/ds_errors.h"
#include "core/models/models.h"
#include "network/wlan/wlan_models.h"
#include "network/network_models.h"
#include "platform/bytes.h"
#include "platform/dms_cmd.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/netutil.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"

namespace {

// Drives the WAN link as a state machine around the shared state g. nifc_init clears g and
// attaches the handlers, nifc_start puts the stored static address on the interface, and a timer
// then makes the first link evaluation. After that, nifc_reload reacts to changed settings and
// physical links, and calls the operations of the current link type: static acts directly, DHCP
// exchanges messages with its client. Both report through link_status_update, which writes
// wan_status and the resolver file. Physical state must be recorded in g before a link can be
// published as up.
const char *const k_link_type_names[] = {"DHCP", "STATIC IP", "PPPOE"};
// Indexed by the LINK_ status values, so the order must follow that enum.
const char *const k_link_status_names[] = {"LINK_DOWN", "LINK_UP", "LINK_LINKING_UP", "LINK_LINKING_DOWN"};
// Indexed by the WAN_RATE_ values. The bound in rate_name must grow with this list.
const char *const k_rate_names[] = {"AUTO", "10F", "10H", "100F", "100H", "1000F"};

const char *type_name(uint32_t t)
{
    return t < 3 ? k_link_type_names[t] : "UNKNOWN";
}
const char *status_name(uint32_t s)
{
    return s < 4 ? k_link_status_names[s] : "UNKNOWN";
}
const char *rate_name(uint32_t r)
{
    return r < 6 ? k_rate_names[r] : "UNKNOWN";
}

// Addresses are in network byte order. The MTU of the lease isn't kept, which is why
// release_static_ip_delay takes it from the DHCP settings.
struct Lease {
    uint32_t ipaddr, netmask, gateway, pri_dns, snd_dns;
};

struct NifcState {
    // The rate last handed to the interface. nifc_reload compares the setting with it to see
    // whether the rate changed.
    uint32_t wan_rate;
    // The type that is running, which can differ from the configured wan_type while link_up_delay
    // waits for the old link to go down.
    uint32_t link_type;
    int64_t link_up_time;
    // 1 while ethernet or Wi-Fi is physically up. While it is 0, link_status_update stores
    // LINK_DOWN whatever its caller asks for.
    int phy_flag;
    // Bit 0 stands for ethernet and bit 1 for Wi-Fi, so 3 means that both are up.
    uint32_t media;
    LinkTypeOps ops[LINK_TYPE_MAX];
    int bridge_mode;
    // A negative eth.ifindex means that the device has no usable ethernet port; eth_supported
    // tests this.
    nifc_if bridge, eth, lo;
    int cloud_connected;
    // Set when this module asked for a diagnosis. Results that arrive while it is 0 belong to
    // other requesters and are ignored.
    int diag_started;
    // Timer ids, with -1 for "not running". Each callback resets its own id first, since the tests
    // for a running timer go by the sign.
    int start_timer, link_down_timer, link_up_timer, link_up_delay_timer;
    // Tag of the current DHCP run. Each start draws a new one, and answers with another tag are
    // dropped.
    uint32_t call_bk_id;
    // While set, a new lease is held back for a short time instead of being applied at once.
    int delay_flag;
    // Tells get_dhcp_ip that the field lease holds an address it can report.
    int lease_pending;
    Lease lease;
    int delay_set_ip_timer;
    int lease_copied;
    uint32_t link_up_delay_type;
};

NifcState g;

void push_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void push_log(int level, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text is passed as an argument of "%s", so a percent sign in it isn't read as a
    // format again. Text beyond 511 characters is cut.
    msg_push_log(level, "nifc", 0, "%s", text);
}

// Expands to four arguments for "%d.%d.%d.%d". It takes the address of its argument, so it needs a
// variable and not an expression. Network order puts the first printed number in the first byte.
#define IP4(v) ((const uint8_t *)&(v))[0], ((const uint8_t *)&(v))[1], ((const uint8_t *)&(v))[2], ((const uint8_t *)&(v))[3]

// Can be called whether or not the timer runs, and leaves the id at -1 so that later tests see it
// as stopped.
void del_timer(int *id)
{
    if (*id > 0)
        inet_del_timer(*id);
    *id = -1;
}

// Looks for any feature name, "wifi" as well as "ethernet", in the two network slots. Comparing at
// most 8 characters lets "ethernet" match even in a slot that it fills without a terminator. An
// unreadable record counts as "not present".
bool has_ethernet_feature(const char *want)
{
    FunctionModuleSpec spec{};
    if (ds_read(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec) == 0)
        return false;
    for (int i = 0; i < 2; i++)
        if (strncmp(spec.network[i], want, 8) == 0)
            return true;
    return false;
}

bool eth_supported()
{
    return g.eth.ifindex >= 0;
}

// In bridge mode the ethernet device is a port of the bridge, so the IP address belongs on the
// bridge.
nifc_if *wan_if()
{
    return g.bridge_mode ? &g.bridge : &g.eth;
}

void send_u32(uint32_t id, uint32_t v)
{
    uint8_t b[4];
    put_le32(b, v);
    msg_send(id, b, 4);
}

// Sent with 0 by nifc_init and with 1 by nifc_stop; the other words are the same both times, so
// the removal names the same registration.
void send_id_register(uint32_t remove)
{
    uint8_t b[20];
    put_le32(b, 300);
    put_le32(b + 4, 5);
    put_le32(b + 8, 0);
    put_le32(b + 12, 0);
    put_le32(b + 16, remove);
    msg_send(MSG_ID_REGISTER, b, sizeof b);
}

// ---- LED states

void link_event_led(bool up)
{
    PhyStatus phy{};
    if (up) {
        ds_read(PHY_STATUS_PATH, &phy, sizeof phy);
        // Ethernet takes precedence: with both links up, state 1 is sent and not 5.
        if (phy.ether)
            send_u32(MSG_LED_STATE, 1);
        else if (phy.wlan)
            send_u32(MSG_LED_STATE, 5);
        else
            NIFC_LOG(2, "[NIFC]LINK UP but ether and wlan are down");
        return;
    }
    SystemOnboardingStatus ob{};
    FactoryStatus fs{};
    WlanAp ap{};
    // The choice below needs all three records. If one can't be read, no message is sent and the
    // LED keeps its state.
    if (ds_read("/system/onboarding_status", &ob, sizeof ob) == 0) {
        NIFC_LOG(2, "[NIFC]read onboarding status fail.");
        return;
    }
    if (ds_read(FACTORY_STATUS_PATH, &fs, sizeof fs) == 0) {
        NIFC_LOG(2, "[NIFC]read FACTORY_STATUS fail, return default status.");
        return;
    }
    if (ds_read("/wlan/ap0", &ap, sizeof ap) == 0) {
        NIFC_LOG(2, "[NIFC]Read %s fail.", "/wlan/ap0");
        return;
    }
    NIFC_LOG(1, "[NIFC]link down and ap=%d", (int)ap.on_boot);
    // With on_boot 1, factory status 0 and wifi_reset 0 the state is 4. If either of the last two
    // is nonzero it is 2. With on_boot 0 it is 4 regardless of the others.
    if (ap.on_boot == 0 || (fs.status == 0 && ob.wifi_reset == 0))
        send_u32(MSG_LED_STATE, 4);
    else
        send_u32(MSG_LED_STATE, 2);
}

// ---- resolver file

int write_dns(uint32_t pri, uint32_t snd)
{
    // The text goes to a temporary file beside the target and is renamed over it, so a reader sees
    // either the old file or the complete new one.
    std::string path = orva_path(RESOLV_CONF_PATH);
    char tmp[512];
    snprintf(tmp, sizeof tmp, "%s.tmp", path.c_str());
    unlink(tmp);
    FILE *f = fopen(tmp, "w");
    if (!f) {
        NIFC_LOG(3, "[NIFC]Failed to open %s for writing", tmp);
        return -1;
    }
    if (pri == 0)
        NIFC_LOG(1, "[NIFC]Zero ip");
    char text[256];
    // At most four lines of 27 characters can result, 108 in all, so the buffer of 256 doesn't cut
    // the list.
    size_t n = nifc_resolver_text(pri, snd, text, sizeof text);
    bool ok = fwrite(text, 1, n, f) == n;
    // fclose stands first in the expression so that the file is closed even after a short write.
    // Its result counts because buffered data may fail to reach the file only at that point.
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp, path.c_str()) != 0) {
        NIFC_LOG(3, "[NIFC]Failed to replace %s", path.c_str());
        unlink(tmp);
        return -1;
    }
    return 0;
}

// ---- link types

int link_up_of(uint32_t type)
{
    // A type without registered operations, such as PPPoE after nifc_init, ends in the warning and
    // -1.
    if (type < LINK_TYPE_MAX && g.ops[type].link_up)
        return g.ops[type].link_up();
    NIFC_LOG(2, "[NIFC]no link operation for %s", type_name(type));
    return -1;
}

int link_down_of(uint32_t type, uint32_t reason)
{
    if (type < LINK_TYPE_MAX && g.ops[type].link_down)
        return g.ops[type].link_down(reason);
    NIFC_LOG(2, "[NIFC]no link operation for %s", type_name(type));
    return -1;
}

// Needed ahead of its definition because link_up_delay and this callback call each other in turn.
void link_up_delay_cb(void *arg);

// Starts a link type once the previous link is down. While wan_status shows anything but LINK_DOWN
// it arms a timer and looks again. g.link_type changes at the last moment, so until then the
// operations of the old type still see themselves as current.
int link_up_delay(uint32_t type)
{
    g.link_up_delay_timer = -1;
    WanStatus ws{};
    if (ds_read(WAN_STATUS_PATH, &ws, sizeof ws) == 0)
        return DS_ERR_INTERNAL;
    if (ws.link_status == LINK_DOWN) {
        g.link_type = type;
        return link_up_of(type);
    }
    g.link_up_delay_type = type;
    g.link_up_delay_timer = inet_add_timer(link_up_delay_cb, nullptr, 1, 1);
    return 0;
}

void link_up_delay_cb(void *)
{
    g.link_up_delay_timer = -1;
    link_up_delay(g.link_up_delay_type);
}

// Static addressing.
int stc_ip_link_up()
{
    ProtocolStatic st{};
    if (ds_read(PROTOCOL_STATIC_PATH, &st, sizeof st) == 0) {
        NIFC_LOG(3, "[NIFC]Nifc read stc_ip config fail.\n");
        return DS_ERR_INTERNAL;
    }
    uint32_t ip = ip4_get(st.ipaddr), mask = ip4_get(st.netmask), gw = ip4_get(st.gateway);
    // Validated before the interface is touched, so a bad record leaves the present address in
    // place.
    int rc = check_valid_param(st.mtu, ip, mask, gw);
    if (rc != 0) {
        NIFC_LOG(3, "[NIFC]Parameter wrong!mtu:%u, ip:%u, netmask:%u, gateway: %u", st.mtu, ip, mask, gw);
        return rc;
    }
    nifc_set_wan_if(st.mtu, ip, mask, gw);
    NIFC_LOG(1, "[NIFC]Set ip *.*.*.* mask %d.%d.%d.%d gateway %d.%d.%d.%d", IP4(mask), IP4(gw));
    PhyStatus phy{};
    if (ds_read(PHY_STATUS_PATH, &phy, sizeof phy) && phy.diag_wlan) {
        NIFC_LOG(1, "[NIFC]static connect,clean tag");
        phy.diag_wlan = 0;
        ds_write(PHY_STATUS_PATH, &phy, sizeof phy);
    }
    // Published after the address is on the interface, so modules that react to LINK_UP find it
    // there.
    link_status_update(LINK_UP, 0, ip, mask, ip4_get(st.pri_dns), ip4_get(st.snd_dns), gw, LINK_TYPE_STATIC);
    return 0;
}

int stc_ip_link_down(uint32_t reason)
{
    // Does nothing when another type is running, so a late call can't take down a DHCP link.
    if (g.link_type != LINK_TYPE_STATIC)
        return 0;
    WanStatus ws{};
    if (ds_read(WAN_STATUS_PATH, &ws, sizeof ws) == 0)
        return DS_ERR_INTERNAL;
    // Code 4 is included because losing the physical link has already moved the status away from
    // LINK_UP, and the new reason must still be recorded. The zero addresses leave the stored ones
    // unchanged.
    if (ws.link_status == LINK_UP || ws.error_code == 4)
        link_status_update(LINK_DOWN, (uint8_t)reason, 0, 0, 0, 0, 0, LINK_TYPE_STATIC);
    return 0;
}

// DHCP addressing: the client of its own module does the work.
void send_ctrl(uint32_t ctrl, uint32_t code)
{
    DhcpcCtrlMsg m{};
    // The tag goes out with starts and stops alike, and dhcpc_status_callback compares the tag in
    // the answer with it. The address fields stay zero in this direction.
    m.call_bk_id = g.call_bk_id;
    m.ctrl = ctrl;
    m.code = code;
    uint8_t b[DHCPC_CTRL_MSG_LEN];
    dhcpc_msg_encode(&m, b);
    msg_send(MSG_DHCPC_CTRL, b, sizeof b);
}

int dhcpc_link_up()
{
    WanStatus ws{};
    if (ds_read(WAN_STATUS_PATH, &ws, sizeof ws) == 0) {
        NIFC_LOG(3, "[NIFC]Read link config fail.");
        return DS_ERR_INTERNAL;
    }
    // A new tag is drawn before the start message is sent, so answers still on their way from an
    // earlier run no longer match.
    g.call_bk_id = (uint32_t)random() ^ (uint32_t)orva_time(nullptr);
    NIFC_LOG(1, "[NIFC]Ctrl = %u, call_bk_id = %u.", 1u, g.call_bk_id);
    send_ctrl(1, 0);
    // The addresses now in wan_status are passed back in, so they stay visible while the client is
    // working.
    link_status_update(LINK_LINKING_UP, 0, ip4_get(ws.ipaddr), ip4_get(ws.netmask), ip4_get(ws.pri_dns),
                       ip4_get(ws.snd_dns), ip4_get(ws.gateway), LINK_TYPE_DHCP);
    return 0;
}

int dhcpc_link_down(uint32_t reason)
{
    // wan_status isn't changed here. The client's answer does that in dhcpc_status_callback, and
    // link_up_delay waits for it. Stopping the timer keeps a held lease from being applied after
    // the stop.
    send_ctrl(0, reason);
    del_timer(&g.delay_set_ip_timer);
    return 0;
}

// A lease onto the interface, into `wan_status` and copied to the static
// settings, so the next start comes up on it.
int apply_lease(const Lease &l, uint32_t mtu)
{
    ProtocolStatic st{};
    nifc_set_wan_if(mtu, l.ipaddr, l.netmask, l.gateway);
    // The link is announced before the copy into the static settings. If that record can't be
    // read, the result is -1 but the lease is already in use.
    link_status_update(LINK_UP, 0, l.ipaddr, l.netmask, l.pri_dns, l.snd_dns, l.gateway, LINK_TYPE_DHCP);
    if (ds_read(PROTOCOL_STATIC_PATH, &st, sizeof st) == 0) {
        NIFC_LOG(3, "[NIFC]ds read path [%s] error", PROTOCOL_STATIC_PATH);
        return -1;
    }
    // Just the five addresses are replaced. The MTU and the other static settings keep the user's
    // values.
    ip4_set(st.ipaddr, l.ipaddr);
    ip4_set(st.netmask, l.netmask);
    ip4_set(st.gateway, l.gateway);
    ip4_set(st.pri_dns, l.pri_dns);
    ip4_set(st.snd_dns, l.snd_dns);
    // The notice also reaches nifc_reload, which ignores changed static settings while DHCP is the
    // running type, so the copy doesn't restart the link.
    ds_advanced_write(PROTOCOL_STATIC_PATH, &st, sizeof st, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
    g.lease_copied = 1;
    return 0;
}

void release_static_ip_delay(void *)
{
    g.delay_set_ip_timer = -1;
    ProtocolDhcp d{};
    ds_read(PROTOCOL_DHCP_PATH, &d, sizeof d);
    // 1500 is used when the DHCP settings hold no MTU or can't be read, since the record is zeroed
    // before the read.
    apply_lease(g.lease, d.mtu ? d.mtu : 1500);
}

// ---- timers

void link_down_timeout(void *)
{
    msg_push_log(2, __func__, __LINE__, "[NIFC]link down timeout!");
    g.link_down_timer = -1;
    // The physical link stayed away for the whole grace time, so the link type is now taken down
    // with reason 4. phy_changed cancels this timer when the link returns earlier.
    link_down_of(g.link_type, 4);
}

void link_up_timeout(void *)
{
    // Fallback for a diagnosis that gave no answer: the link is started anyway, and diag_phy goes
    // from 1 back to 2 so that the next link-up can ask for a diagnosis again.
    msg_push_log(2, __func__, __LINE__, "[NIFC]link up timeout!");
    g.link_up_timer = -1;
    link_up_of(g.link_type);
    PhyStatus phy{};
    if (ds_read(PHY_STATUS_PATH, &phy, sizeof phy) && phy.diag_phy == 1) {
        phy.diag_phy = 2;
        ds_write(PHY_STATUS_PATH, &phy, sizeof phy);
    }
}

// First link evaluation, 2 s after start.
void inet_link_up(void *)
{
    g.start_timer = -1;
    ProtocolWan wan{};
    if (ds_read(PROTOCOL_WAN_PATH, &wan, sizeof wan) == 0)
        return;
    int link = 0;
    // Without ethernet, link stays 0 and the Wi-Fi bit in phy_status decides alone. A negative
    // answer means the port state is unknown, and the evaluation is given up.
    if (eth_supported()) {
        link = system_get_wan_phy_status(g.eth.name);
        if (link < 0)
            return;
    }
    NIFC_LOG(1, "[NIFC]Link phy status is %s, link type is %s.", link ? "on" : "off", type_name(g.link_type));
    WanStatus ws{};
    PhyStatus phy{};
    ds_read(WAN_STATUS_PATH, &ws, sizeof ws);
    ds_read(PHY_STATUS_PATH, &phy, sizeof phy);
    phy.ether = (uint16_t)link;
    // Set before the two writes below, because the notice for phy_status leads to phy_changed,
    // which then finds no difference and returns.
    g.phy_flag = (phy.ether || phy.wlan) ? 1 : 0;
    ws.phy_status = (uint8_t)g.phy_flag;
    if (!g.phy_flag)
        ws.error_code = 4;
    ds_advanced_write(WAN_STATUS_PATH, &ws, sizeof ws, DS_FLAG_NOTIFY);
    ds_advanced_write(PHY_STATUS_PATH, &phy, sizeof phy, DS_FLAG_NOTIFY);
    if (g.phy_flag) {
        link_event_led(true);
        del_timer(&g.link_down_timer);
        // nifc_start left wan_status at LINK_DOWN, so this normally starts the link type at once.
        link_up_delay(g.link_type);
    } else {
        SystemOnboardingStatus ob{};
        ds_read("/system/onboarding_status", &ob, sizeof ob);
        // On a device with Wi-Fi whose onboarding isn't finished, the missing link isn't shown on
        // the LED.
        if (!has_ethernet_feature("wifi") || ob.finished)
            link_event_led(false);
    }
    msg_push_log(4, __func__, __LINE__, "[NIFC]inet link up over");
}

// ---- reload

bool named(ds_change_notice *n, const char *path)
{
    return ds_path_in_changed_list(n->ids, n->count, path);
}

// Compares the physical state with g.phy_flag and handles the change. Losing the link starts a
// grace timer; regaining it either starts the link directly or first asks for a diagnosis,
// depending on diag_phy.
void phy_changed()
{
    del_timer(&g.start_timer);
    WanStatus ws{};
    PhyStatus phy{};
    ds_read(WAN_STATUS_PATH, &ws, sizeof ws);
    ds_read(PHY_STATUS_PATH, &phy, sizeof phy);
    int link = (phy.ether || phy.wlan) ? 1 : 0;
    g.media = (phy.ether ? 1u : 0u) | (phy.wlan ? 2u : 0u);
    NIFC_LOG(1, "[NIFC]wan_status link %u phy %u, ether %u wlan %u media %u", ws.link_status, ws.phy_status,
             phy.ether, phy.wlan, g.media);
    // Remembers that DHCP was started just below. g.phy_flag is still 0 at that moment, so
    // link_status_update stores code 4, and without this mark the test further down would start
    // DHCP a second time.
    bool called = false;
    if (link && !g.phy_flag && g.link_type == LINK_TYPE_DHCP) {
        dhcpc_link_up();
        called = true;
        // dhcpc_link_up has rewritten the record, and the older copy must not be written over it
        // below.
        ds_read(WAN_STATUS_PATH, &ws, sizeof ws);
    } else if (!link && g.phy_flag && g.link_type == LINK_TYPE_DHCP) {
        ws.link_status = LINK_LINKING_UP;
        ds_advanced_write(WAN_STATUS_PATH, &ws, sizeof ws, DS_FLAG_NOTIFY);
    }
    // A notice that leaves the overall state as it was ends here, for example Wi-Fi coming up
    // while ethernet is already connected.
    if (link == g.phy_flag)
        return;
    // Must come before any link start below, since link_status_update refuses LINK_UP while this
    // is 0.
    g.phy_flag = link;
    ws.phy_status = (uint8_t)link;
    ds_write(WAN_STATUS_PATH, &ws, sizeof ws);
    if (!link) {
        link_event_led(false);
        ws.error_code = 4;
        ds_write(WAN_STATUS_PATH, &ws, sizeof ws);
        // A short interruption doesn't take the link down: the timer has to run out first. One
        // that is already running isn't started again, so repeated notices don't lengthen the
        // wait.
        if ((ws.link_status == LINK_UP || ws.link_status == LINK_LINKING_UP) && g.link_down_timer < 0)
            g.link_down_timer = inet_add_timer(link_down_timeout, nullptr, 6, 1);
        return;
    }
    link_event_led(true);
    del_timer(&g.link_down_timer);
    // diag_phy moves from 0 to 2 on the first link-up, which starts the link without a diagnosis.
    // Later link-ups find 2, set 1 and ask for one. The result or the timeout sets it back to 2.
    if (phy.diag_phy == 0) {
        phy.diag_phy = 2;
        ds_write(PHY_STATUS_PATH, &phy, sizeof phy);
        if (!called && (ws.error_code == 4 || ws.error_code == 11)) {
            ProtocolWan wan{};
            if (ds_read(PROTOCOL_WAN_PATH, &wan, sizeof wan) && wan.wan_type == LINK_TYPE_DHCP)
                g.delay_flag = 1;
            link_up_of(g.link_type);
        }
    } else if (phy.diag_phy == 2) {
        phy.diag_phy = 1;
        ds_write(PHY_STATUS_PATH, &phy, sizeof phy);
        msg_send(MSG_NETWORK_DIAGNOSE_REQUEST, nullptr, 0);
        // If no result arrives, link_up_timeout starts the link instead.
        if (g.link_up_timer < 0)
            g.link_up_timer = inet_add_timer(link_up_timeout, nullptr, 20, 1);
        g.diag_started = 1;
    }
}

// Changes the running link type. From static to DHCP the old link reports LINK_DOWN within the
// call, so DHCP starts at once. From DHCP to static the client has to answer first, and
// link_up_delay keeps looking until it has.
void wan_type_switch(uint32_t new_type)
{
    ProtocolWan wan{};
    WanStatus ws{};
    if (ds_read(PROTOCOL_WAN_PATH, &wan, sizeof wan) == 0) {
        NIFC_LOG(3, "[NIFC]Read link data fail.");
        return;
    }
    if (ds_read(WAN_STATUS_PATH, &ws, sizeof ws) == 0) {
        NIFC_LOG(3, "[NIFC]Read link config fail.");
        return;
    }
    wan.proto = new_type;
    if (new_type == LINK_TYPE_DHCP)
        g.delay_flag = 1;
    switch (ws.link_status) {
    case LINK_DOWN:
        g.link_type = new_type;
        link_up_of(new_type);
        break;
    case LINK_UP:
    case LINK_LINKING_UP:
        // Uses g.link_type, which is still the old type here. The waiting start is then replaced,
        // so an earlier switch can't complete after this one.
        link_down_of(g.link_type, 1);
        del_timer(&g.link_up_delay_timer);
        link_up_delay(new_type);
        break;
    // The old link is already on its way down, so there is nothing to stop and just the waiting
    // remains.
    default:
        del_timer(&g.link_up_delay_timer);
        link_up_delay(new_type);
        break;
    }
    if (!ds_write(PROTOCOL_WAN_PATH, &wan, sizeof wan))
        NIFC_LOG(3, "[NIFC]write link data fail.");
}

int nifc_reload(ds_change_notice *n)
{
    // Physical changes come first, so that the settings handled below act on the current
    // g.phy_flag.
    if (named(n, PHY_STATUS_PATH))
        phy_changed();
    if (named(n, "/led/config") && g.phy_flag)
        link_event_led(true);
    if (named(n, PROTOCOL_WAN_PATH)) {
        ProtocolWan wan{};
        if (ds_read(PROTOCOL_WAN_PATH, &wan, sizeof wan)) {
            if (wan.wan_rate != g.wan_rate && eth_supported()) {
                // The new rate is remembered after it was set successfully. After a failure the
                // difference remains, and the next change of the WAN record tries again.
                if (system_set_wan_rate(&g.eth, wan.wan_rate) == 0) {
                    push_log(4, "[NIFC]Wan rate change from %s to %s.", rate_name(g.wan_rate), rate_name(wan.wan_rate));
                    g.wan_rate = wan.wan_rate;
                }
            }
            if (wan.wan_type != g.link_type) {
                push_log(4, "[NIFC]Wan type change from %s to %s", type_name(g.link_type), type_name(wan.wan_type));
                wan_type_switch(wan.wan_type);
            }
        }
    }
    ProtocolWan wan{};
    ds_read(PROTOCOL_WAN_PATH, &wan, sizeof wan);
    // A restart is needed when static is both the running and the configured type. This filters
    // out the copy that apply_lease writes while DHCP is running.
    if (named(n, PROTOCOL_STATIC_PATH) && g.link_type == LINK_TYPE_STATIC && wan.wan_type == LINK_TYPE_STATIC) {
        stc_ip_link_down(1);
        link_up_delay(LINK_TYPE_STATIC);
    }
    if (named(n, PROTOCOL_DHCP_PATH) && g.link_type == LINK_TYPE_DHCP && wan.wan_type == LINK_TYPE_DHCP) {
        // The restart may bring a different address, so the coming lease is held back and can be
        // asked for through get_dhcp_ip.
        g.delay_flag = 1;
        dhcpc_link_down(1);
        link_up_delay(LINK_TYPE_DHCP);
    }
    return 0;
}

// ---- init, start, stop

int init_interfaces()
{
    // Opened before any interface is configured and closed last in nifc_stop.
    if (system_if_sock_open() != 0)
        return -1;
    IfConfig c{};
    if (ds_read(IF_CONFIG_PATH, &c, sizeof c) == 0)
        return -1;
    // The names come from a stored record, so a terminator is forced before they are used as
    // strings.
    c.ifname[sizeof c.ifname - 1] = 0;
    c.ethname[sizeof c.ethname - 1] = 0;
    bool same = strcmp(c.ifname, c.ethname) == 0;
    // Without a bridge both names must be equal, with a bridge they must differ. For example,
    // support_bridge 1 with "eth0" in both fields is refused, as the bridge would take the name of
    // its own port.
    if (!c.ifname[0] || (c.support_bridge == 0 && !same) || (c.support_bridge != 0 && same)) {
        NIFC_LOG(3, "[NIFC]wan conf is not right.");
        return -1;
    }
    DeviceBasicInfo basic{};
    ds_read(DEVICE_INFO_BASIC_PATH, &basic, sizeof basic);
    g.bridge_mode = c.support_bridge != 0;
    system_if_init(&g.eth, IF_TYPE_DEVICE, c.ethname);
    g.eth.ifindex = -1;
    if (has_ethernet_feature("ethernet") && system_if_resolve(&g.eth) == 0) {
        struct stat st {};
        // When the restart marker exists, the interface may still be up from the previous run. It
        // is taken down before the MAC is set, and a failure to do so ends the init.
        if (stat(orva_path("/tmp/main_restart").c_str(), &st) == 0 && system_if_down(&g.eth) != 0) {
            NIFC_LOG(3, "[NIFC]ethname down failed.");
            return -1;
        }
        system_if_set_mac(&g.eth, basic.mac);
        system_if_up(&g.eth);
        msg_push_log(4, __func__, __LINE__, "[NIFC]Interface %s up", g.eth.name);
    } else {
        msg_push_log(4, __func__, __LINE__, "[NIFC]do not support ethernet");
        // system_if_resolve may have been tried and failed, so the "no ethernet" mark is set again
        // for eth_supported.
        g.eth.ifindex = -1;
    }
    system_if_init(&g.lo, IF_TYPE_DEVICE, "lo");
    if (system_if_up(&g.lo) != 0)
        return -1;
    msg_push_log(4, __func__, __LINE__, "[NIFC]Interface %s up", g.lo.name);
    if (g.bridge_mode) {
        NIFC_LOG(1, "[NIFC]Device use bridge mode.");
        system_if_init(&g.bridge, IF_TYPE_BRIDGE, c.ifname);
        if (system_br_add_bridge(&g.bridge) != 0)
            return -1;
        // The index can be looked up only after the bridge exists. Without ethernet the bridge is
        // still brought up, just without that port.
        system_if_resolve(&g.bridge);
        if (eth_supported() && system_br_add_if(&g.bridge, &g.eth) != 0)
            return -1;
        system_if_set_mac(&g.bridge, basic.mac);
        if (system_if_up(&g.bridge) != 0)
            return -1;
        msg_push_log(4, __func__, __LINE__, "[NIFC]Interface %s up", g.bridge.name);
    }
    return 0;
}

int nifc_init()
{
    memset(&g, 0, sizeof g);
    // Zero from the memset would not count as "not running": phy_changed arms its timers when the
    // id is negative.
    g.start_timer = g.link_down_timer = g.link_up_timer = g.link_up_delay_timer = -1;
    ds_register_get_json_ex("network", "wan", "wan", get_wan_status, DS_ALLOW_DEFAULT);
    nifc_proto_init();
    nifc_proto_register_actions();
    msg_attach_handler(MSG_RESET_WIFI, nifc_reset_wifi_callback);
    msg_attach_handler(MSG_MAC_CHANGED, nifc_mac_update_handle);
    msg_attach_handler(MSG_CLOUD_CONNECT_STATUS, nifc_cloud_sdk_callback);
    msg_attach_handler(MSG_NETWORK_DIAGNOSE, nifc_network_diagnose_callback);
    send_id_register(0);

    static const LinkTypeOps k_static = {stc_ip_link_up, stc_ip_link_down};
    static const LinkTypeOps k_dhcp = {dhcpc_link_up, dhcpc_link_down};
    link_type_add(LINK_TYPE_STATIC, &k_static);
    // A placeholder until dhcpc_link_up draws the first tag.
    g.call_bk_id = (uint32_t)-1;
    g.delay_set_ip_timer = -1;
    g.delay_flag = 0;
    link_type_add(LINK_TYPE_DHCP, &k_dhcp);
    ds_register_action_ex("network", "get_dhcp_ip", get_dhcp_ip, DS_ALLOW_DEFAULT);
    ds_register_action_ex("network", "release_static_ip", release_static_ip, DS_ALLOW_DEFAULT);
    msg_attach_handler(MSG_DHCPC_STATUS, dhcpc_status_callback);
    msg_attach_handler(MSG_DMS_CMD, nifc_cmd_handler);

    if (init_interfaces() != 0) {
        msg_push_log(2, __func__, __LINE__, "[NIFC]Interface init fail");
        return -1;
    }
    NIFC_LOG(1, "[NIFC]Init over");
    return 0;
}

int nifc_start()
{
    ProtocolWan wan{};
    if (ds_read(PROTOCOL_WAN_PATH, &wan, sizeof wan) == 0) {
        NIFC_LOG(3, "[NIFC]Read link config fail.");
        return -1;
    }
    g.wan_rate = wan.wan_rate;
    g.link_type = wan.wan_type;
    if (eth_supported()) {
        int i = 0;
        // Up to six attempts with 200 ms between them, so the event loop is held for about a
        // second at worst. A final failure is logged and the start goes on.
        for (; i < 6; i++) {
            if (system_set_wan_rate(&g.eth, wan.wan_rate) == 0)
                break;
            if (i < 5) {
                msg_push_log(2, __func__, __LINE__, "[NIFC]system_set_wan_rate failed, retry.");
                usleep(200 * 1000);
            }
        }
        if (i == 6)
            msg_push_log(2, __func__, __LINE__, "[NIFC]Wan rate set failed.");
    }
    ProtocolStatic st{};
    if (ds_read(PROTOCOL_STATIC_PATH, &st, sizeof st) == 0)
        return DS_ERR_INTERNAL;
    uint32_t ip = ip4_get(st.ipaddr), mask = ip4_get(st.netmask), gw = ip4_get(st.gateway);
    system_if_del_gateway_route(wan_if(), gw);
    // The stored static address is used for DHCP as well. apply_lease copied the last lease there,
    // so the device has an address before the client answers.
    int rc = nifc_set_wan_if(st.mtu, ip, mask, gw);
    if (rc != 0)
        return rc;
    // Fills wan_status and the resolver file with the stored values while the link is still marked
    // down. link_up_delay relies on that LINK_DOWN later.
    link_status_update(LINK_DOWN, 1, ip, mask, ip4_get(st.pri_dns), ip4_get(st.snd_dns), gw, LINK_TYPE_STATIC);
    nifc_register_pre_set_hooks();
    g.start_timer = inet_add_high_precision_timer(inet_link_up, nullptr, 2000, 1);
    msg_push_log(4, __func__, __LINE__, "[NIFC]Start over");
    return 0;
}

int nifc_stop()
{
    if (g.bridge_mode) {
        system_if_down(&g.bridge);
        if (eth_supported())
            system_br_del_if(&g.bridge, &g.eth);
        // The bridge is removed after it has been taken down and its port detached, the reverse of
        // the order in init_interfaces.
        system_br_del_bridge(&g.bridge);
    }
    if (eth_supported())
        system_if_down(&g.eth);
    system_if_down(&g.lo);
    system_if_sock_close();
    send_id_register(1);
    return 0;
}

// nifc_reload tests for these same paths, so a path added in one place must be added in the other.
const ds_watch k_nifc_watches[] = {
    {PROTOCOL_WAN_PATH, DS_WATCH_RELOAD},
    {PROTOCOL_DHCP_PATH, DS_WATCH_RELOAD},
    {PROTOCOL_STATIC_PATH, DS_WATCH_RELOAD},
    {PHY_STATUS_PATH, DS_WATCH_RELOAD},
    {"/led/config", DS_WATCH_RELOAD},
};

const dms_cmd_entry k_cmds[] = {{"wan_status.phy_status", phy_status_update}};
const dms_cmd_table k_cmd_tables[] = {{"wan_status", k_cmds, 1}};
const dms_cmd_object k_cmd_object = {"network", k_cmd_tables, 1};

} // namespace

extern "C" const ds_module_desc nifc_main = {
    .name = "network",
    .init = nifc_init,
    .check = nullptr,
    .reload = nifc_reload,
    .start = nifc_start,
    .stop = nifc_stop,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = sizeof k_nifc_watches / sizeof k_nifc_watches[0],
    .watches = k_nifc_watches,
};

// Writes the fixed layout by hand, with numbers in little-endian order, so the bytes don't depend
// on how the compiler arranges DhcpcCtrlMsg. The fields end at byte 45, and dhcpc_msg_decode must
// mirror each offset.
extern "C" void dhcpc_msg_encode(const DhcpcCtrlMsg *m, uint8_t out[DHCPC_CTRL_MSG_LEN])
{
    memset(out, 0, DHCPC_CTRL_MSG_LEN);
    put_le32(out, m->call_bk_id);
    put_le32(out + 4, m->ctrl);
    put_le32(out + 8, m->status);
    put_le32(out + 12, m->code);
    // Addresses travel as their four network-order bytes.
    memcpy(out + 16, &m->ipaddr, 4);
    memcpy(out + 20, &m->netmask, 4);
    memcpy(out + 24, &m->gateway, 4);
    put_le32(out + 28, m->mtu);
    memcpy(out + 32, &m->pri_dns, 4);
    memcpy(out + 36, &m->snd_dns, 4);
    memcpy(out + 40, m->reserved, 6);
}

extern "C" int dhcpc_msg_decode(const void *data, uint32_t len, DhcpcCtrlMsg *m)
{
    // The length must match exactly. On failure the caller's record is left untouched.
    if (!data || !m || len != DHCPC_CTRL_MSG_LEN)
        return -1;
    const auto *p = static_cast<const uint8_t *>(data);
    m->call_bk_id = get_le32(p);
    m->ctrl = get_le32(p + 4);
    m->status = get_le32(p + 8);
    m->code = get_le32(p + 12);
    memcpy(&m->ipaddr, p + 16, 4);
    memcpy(&m->netmask, p + 20, 4);
    memcpy(&m->gateway, p + 24, 4);
    m->mtu = get_le32(p + 28);
    memcpy(&m->pri_dns, p + 32, 4);
    memcpy(&m->snd_dns, p + 36, 4);
    memcpy(m->reserved, p + 40, 6);
    return 0;
}

// The operations are copied, so the caller's table need not outlive the call. An entry lacking
// either function is refused, so a registered type can be both started and stopped.
extern "C" void link_type_add(uint32_t type, const LinkTypeOps *ops)
{
    if (type < LINK_TYPE_MAX && ops && ops->link_up && ops->link_down) {
        g.ops[type] = *ops;
        return;
    }
    NIFC_LOG(3, "[NIFC] add link type %s fail", type_name(type));
}

extern "C" uint32_t nifc_get_link_type(void)
{
    return g.link_type;
}

extern "C" int64_t nifc_link_up_time(void)
{
    return g.link_up_time;
}

extern "C" int nifc_set_wan_if(uint32_t mtu, uint32_t ip, uint32_t mask, uint32_t gw)
{
    return system_if_config(wan_if(), mtu, ip, mask, gw);
}

extern "C" size_t nifc_resolver_text(uint32_t pri, uint32_t snd, char *out, size_t size)
{
    std::string s;
    char line[64];
    auto add = [&](uint32_t ip) {
        snprintf(line, sizeof line, "nameserver %d.%d.%d.%d\n", IP4(ip));
        s += line;
    };
    if (pri)
        add(pri);
    if (snd && snd != pri)
        add(snd);
    for (const char *fb : {"8.8.8.8", "8.8.4.4"}) {
        uint32_t f = inet_addr(fb);
        if (f != pri && f != snd)
            add(f);
    }
    // Text that doesn't fit is cut to size - 1 characters, leaving room for the terminator. With
    // size 0 nothing is written and the result is 0.
    size_t n = s.size() < size ? s.size() : (size ? size - 1 : 0);
    if (size) {
        memcpy(out, s.data(), n);
        out[n] = 0;
    }
    return n;
}

// Decides whether followers of wan_status are told of a change. A deliberate restart, marked by
// code 1, stays quiet in both halves if it ends on the same address: up to down with code 1 gives
// 0, then down to up with an unchanged ip gives 0.
extern "C" int nifc_link_notice(uint8_t old_status, uint8_t old_code, uint32_t old_ip, uint32_t old_gw,
                                uint8_t status, uint8_t code, uint32_t ip, uint32_t gw)
{
    int tell;
    if (old_status == LINK_DOWN) {
        if (status == LINK_DOWN)
            tell = 0;
        else if (status == LINK_UP)
            tell = old_code == 1 ? (ip != old_ip) : 1;
        else
            tell = 1;
    } else if (old_status == LINK_UP) {
        if (status == LINK_UP && ip == old_ip)
            tell = 0;
        else
            tell = !(status == LINK_DOWN && code == 1);
    } else {
        tell = 1;
    }
    // A new gateway is reported even if the address stayed the same and the rules above chose
    // silence.
    if (status == LINK_UP && gw != old_gw)
        tell = 1;
    return tell;
}

// The common end of all link changes: it merges the new values into wan_status, rewrites the
// resolver file, applies the physical state and decides about the notice. An ip of 0 means "keep
// the addresses", which the link-down callers use.
extern "C" void link_status_update(uint8_t status, uint8_t code, uint32_t ip, uint32_t mask, uint32_t pri,
                                   uint32_t snd, uint32_t gw, uint32_t proto)
{
    WanStatus ws{};
    if (ds_read(WAN_STATUS_PATH, &ws, sizeof ws) == 0) {
        NIFC_LOG(3, "[NIFC]Read link status config fail.");
        return;
    }
    if (snd == pri)
        snd = 0;
    push_log(4, "[NIFC]Link status: %s -> %s", status_name(ws.link_status), status_name(status));
    push_log(4, "[NIFC]IP: *********, mask: %d.%d.%d.%d, gateway: %d.%d.%d.%d, DNS: %d.%d.%d.%d, %d.%d.%d.%d",
             IP4(mask), IP4(gw), IP4(pri), IP4(snd));
    // Taken before the record is overwritten, because nifc_link_notice compares old with new.
    uint8_t old_status = ws.link_status, old_code = ws.error_code;
    uint32_t old_ip = ip4_get(ws.ipaddr), old_gw = ip4_get(ws.gateway);
    ws.link_status = status;
    ws.error_code = code;
    if (ip) {
        ip4_set(ws.ipaddr, ip);
        ip4_set(ws.netmask, mask);
        ip4_set(ws.gateway, gw);
        ip4_set(ws.pri_dns, pri);
        ip4_set(ws.snd_dns, snd);
        // If the resolver file can't be replaced, the function returns before storing, so
        // wan_status keeps its previous contents.
        if (write_dns(pri, snd) != 0) {
            NIFC_LOG(3, "[NIFC]Write_dns error.");
            return;
        }
    }
    ws.proto = proto;
    if (status == LINK_UP)
        g.link_up_time = (int64_t)orva_time(nullptr);
    // Without a physical link the requested status is overridden, for example LINK_UP becomes
    // LINK_DOWN with code 4. The notice is then judged by these stored values and not by the
    // requested ones.
    if (!g.phy_flag) {
        ws.link_status = LINK_DOWN;
        ws.error_code = 4;
    }
    NIFC_LOG(1, "[NIFC]Update status %u(%u) code %u(%u).", ws.link_status, old_status, ws.error_code, old_code);
    bool tell = nifc_link_notice(old_status, old_code, old_ip, old_gw, ws.link_status, ws.error_code,
                                 ip4_get(ws.ipaddr), ip4_get(ws.gateway));
    if (tell)
        ds_advanced_write(WAN_STATUS_PATH, &ws, sizeof ws, DS_FLAG_NOTIFY);
    else
        ds_write(WAN_STATUS_PATH, &ws, sizeof ws);
}

extern "C" int dhcpc_status_callback(uint32_t, const void *data, uint32_t len)
{
    DhcpcCtrlMsg m{};
    if (dhcpc_msg_decode(data, len, &m) != 0)
        return -1;
    // Handled ahead of the tag test, so this status is accepted from any run.
    if (m.status == 4) {
        g.lease_copied = 0;
        return 0;
    }
    // An answer to an earlier start must not change the link that is running now.
    if (m.call_bk_id != g.call_bk_id) {
        NIFC_LOG(2, "[NIFC]call_bk_id is not the same");
        return 0;
    }
    WanStatus ws{};
    if (ds_read(WAN_STATUS_PATH, &ws, sizeof ws) == 0)
        return -1;
    if (m.code == 12 && ws.link_status != LINK_UP) {
        NIFC_LOG(1, "[NIFC]if cloud on and not link up, change to link up");
        link_status_update(LINK_UP, 0, 0, 0, 0, 0, 0, LINK_TYPE_DHCP);
    }
    if (m.status == 0) {
        // This LINK_DOWN is what link_up_delay waits for after dhcpc_link_down. Other codes leave
        // wan_status as it is.
        if (m.code == 1 || m.code == 4)
            link_status_update(LINK_DOWN, (uint8_t)m.code, 0, 0, 0, 0, 0, LINK_TYPE_DHCP);
        g.lease_pending = 0;
        return 0;
    }
    if (m.status != 1)
        return 0;
    // The link is marked up with zero addresses, so the stored ones stay and no lease is applied.
    if (m.code == 13) {
        link_status_update(LINK_UP, 0, 0, 0, 0, 0, 0, LINK_TYPE_DHCP);
        return 0;
    }
    Lease l{m.ipaddr, m.netmask, m.gateway, m.pri_dns, m.snd_dns};
    if (g.delay_flag) {
        g.lease = l;
        g.lease_pending = 1;
        if (g.delay_set_ip_timer > 0) {
            NIFC_LOG(3, "[NIFC]Delay_set_ip_timer should be -1.");
            del_timer(&g.delay_set_ip_timer);
        }
        // The held lease can be read through get_dhcp_ip until the timer applies it, and
        // release_static_ip shortens the wait.
        g.delay_set_ip_timer = inet_add_timer(release_static_ip_delay, nullptr, 4, 1);
        return 0;
    }
    return apply_lease(l, m.mtu);
}

extern "C" int nifc_network_diagnose_callback(uint32_t, const void *data, uint32_t len)
{
    if (!g.diag_started) {
        NIFC_LOG(1, "[NIFC]other modules initiate network diagnose");
        return 0;
    }
    del_timer(&g.link_up_timer);
    WanStatus ws{};
    ProtocolWan wan{};
    PhyStatus phy{};
    ds_read(WAN_STATUS_PATH, &ws, sizeof ws);
    ds_read(PROTOCOL_WAN_PATH, &wan, sizeof wan);
    ds_read(PHY_STATUS_PATH, &phy, sizeof phy);
    // A result too short to hold its word counts as an unknown result.
    uint32_t result = (data && len >= 4) ? get_le32(static_cast<const uint8_t *>(data)) : 0xFFFFFFFFu;
    if (result == 0) {
        if (ws.error_code == 4 || ws.error_code == 11) {
            if (wan.wan_type == LINK_TYPE_DHCP)
                g.delay_flag = 1;
            // A link that is already up isn't started again.
            if (ws.link_status != LINK_UP)
                link_up_of(g.link_type);
        }
    } else if (result != 4) {
        // Result 1 gives 122, 3 gives 124 and anything else that gets here gives 126, including
        // the 0xFFFFFFFF of a short message. The link is started all the same; result 4 alone
        // neither reports nor starts anything.
        uint32_t code = result == 1 ? 122 : result == 3 ? 124 : 126;
        NIFC_LOG(2, "[NIFC]Record wrong code");
        NIFC_LOG(2, "[NIFC]diagnose_msg->res: %d", (int)result);
        uint8_t b[8];
        put_le32(b, code);
        put_le32(b + 4, 1);
        msg_send(MSG_EXCEPTION_EVENT, b, sizeof b);
        link_up_of(g.link_type);
    }
    // Read again because starting a static link may have changed the record in the meantime.
    ds_read(PHY_STATUS_PATH, &phy, sizeof phy);
    if (phy.diag_phy == 1) {
        phy.diag_phy = 2;
        ds_write(PHY_STATUS_PATH, &phy, sizeof phy);
    }
    g.diag_started = 0;
    return 0;
}

extern "C" int nifc_cloud_sdk_callback(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != 4)
        return -1;
    uint32_t status = get_le32(static_cast<const uint8_t *>(data));
    ProtocolWan wan{};
    WanStatus ws{};
    if (ds_read(PROTOCOL_WAN_PATH, &wan, sizeof wan) == 0) {
        NIFC_LOG(3, "[NIFC]Read link config fail.");
        return -1;
    }
    if (ds_read(WAN_STATUS_PATH, &ws, sizeof ws) == 0) {
        NIFC_LOG(3, "[NIFC]Read link status config fail.");
        return -1;
    }
    g.cloud_connected = status != 0;
    uint8_t dev[12] = {};
    if (ds_read("/cloud_config/device_status", dev, sizeof dev) == 0) {
        NIFC_LOG(3, "[NIFC]Read device status config fail.");
        return -1;
    }
    // Without a physical link the LED keeps the state it was given for the missing link.
    if (ws.phy_status == 0)
        return 0;
    // State 30 needs both a nonzero first word in the device status and a nonzero cloud status.
    // Otherwise the LED shows the plain link.
    if (get_le32(dev) == 0 || status == 0)
        link_event_led(true);
    else
        send_u32(MSG_LED_STATE, 30);
    return 0;
}

extern "C" int nifc_reset_wifi_callback(uint32_t, const void *, uint32_t)
{
    ProtocolWan wan{};
    if (ds_read(PROTOCOL_WAN_PATH, &wan, sizeof wan) == 0) {
        NIFC_LOG(3, "[NIFC]DS read %s failed.", PROTOCOL_WAN_PATH);
        return -1;
    }
    wan.wan_type = LINK_TYPE_DHCP;
    wan.proto = LINK_TYPE_DHCP;
    // The switch itself isn't made here. The notice leads nifc_reload to see the new type, and the
    // save keeps it across a restart.
    ds_advanced_write(PROTOCOL_WAN_PATH, &wan, sizeof wan, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
    return 0;
}

extern "C" int nifc_mac_update_handle(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != 6)
        return -1;
    ProtocolWan wan{};
    if (ds_read(PROTOCOL_WAN_PATH, &wan, sizeof wan) == 0)
        return -1;
    memcpy(wan.fac_macaddr, data, 6);
    // Saved without a notice, since a new factory MAC calls for no change of the link.
    ds_advanced_write(PROTOCOL_WAN_PATH, &wan, sizeof wan, DS_FLAG_SAVE);
    return 0;
}

extern "C" int nifc_cmd_handler(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_cmd_object);
}

extern "C" int phy_status_update(json_object *param)
{
    int64_t v;
    if (!param || jso_obj_get_int(param, "status", &v) != 0) {
        printf("missing integer \"status\"\n");
        return -1;
    }
    // Any nonzero value counts as 1, so that the comparison with the stored value below works.
    uint16_t want = v ? 1 : 0;
    PhyStatus phy{};
    ds_read(PHY_STATUS_PATH, &phy, sizeof phy);
    NIFC_LOG(1, "[NIFC]Link_status: %s <---> Path_status: %s\n", want ? "LINK_UP" : "LINK_DOWN",
             phy.ether ? "LINK_UP" : "LINK_DOWN");
    if (want != phy.ether) {
        phy.ether = want;
        // Written just on a real change; the notice then takes the same path through phy_changed
        // as a real cable event.
        ds_advanced_write(PHY_STATUS_PATH, &phy, sizeof phy, DS_FLAG_NOTIFY);
    }
    return 0;
}

extern "C" int get_dhcp_ip(ds_request *req, json_object *)
{
    if (!req || !req->answer)
        return DS_ERR_UNSUPPORTED;
    WanStatus ws{};
    if (ds_read(WAN_STATUS_PATH, &ws, sizeof ws) == 0)
        return DS_ERR_INTERNAL;
    if (g.link_type != LINK_TYPE_DHCP)
        return -62901;
    // Neither a lease has been received nor is the cloud connected, so the caller is told to ask
    // again.
    if (!g.lease_pending && !g.cloud_connected) {
        jso_add_string(req->answer, "result", "waiting");
        return 0;
    }
    // With the cloud connected the address in wan_status is in use and is reported. Otherwise the
    // lease that is still held back is reported, which may differ from the current address.
    uint32_t ip = g.cloud_connected ? ip4_get(ws.ipaddr) : g.lease.ipaddr;
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &ip, text, sizeof text))
        return -40301;
    jso_add_string(req->answer, "result", "success");
    jso_add_string(req->answer, "ipv4", text);
    return 0;
}

extern "C" int release_static_ip(ds_request *, json_object *)
{
    if (g.cloud_connected) {
        NIFC_LOG(1, "[NIFC]ip not changed do nothing.");
    } else if (g.delay_set_ip_timer > 0) {
        del_timer(&g.delay_set_ip_timer);
        // The lease is applied from the timer and not inside this request: the wait is restarted
        // with 1 in place of 4.
        g.delay_set_ip_timer = inet_add_timer(release_static_ip_delay, nullptr, 1, 1);
    } else {
        // The held lease was already applied or there was none. This is logged but still answered
        // with 0.
        NIFC_LOG(3, "[NIFC]Receive release_static_ip too late.");
    }
    return 0;
}
