// Module "onvif": its data model, registration, init/reload/start, the
// discoverable-mode message, the smart IP switch and the small utilities the
// service handlers share.
#include "onvif/onvif.h"
#include "onvif/onvif_ptz.h"
#include "onvif/onvif_media.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/datastore/ds.h"
#include "core/models/model_desc.h"
#include "core/models/models.h"
#include "devmgmt/upgrade.h"
#include "network/network_models.h"
#include "network/wlan/wlan_ops.h"
#include "onvif/onvif_analytics.h"
#include "onvif/onvif_events.h"
#include "onvif/onvif_snapshot.h"
#include "onvif/soap.h"
#include "core/conn/tcp_connection.h"
#include "platform/base64.h"
#include "platform/dms_cmd.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/netsafe.h"

extern "C" {
// The first two entries are defaults: soap_init_global overwrites them with the device model when
// the store holds one, and leaves the other three as they stand. A text and its terminating zero
// have to fit in ONVIF_SCOPE_SIZE.
char onvif_scope_table[ONVIF_SCOPE_FIXED][ONVIF_SCOPE_SIZE] = {
    "onvif://www.onvif.org/name/ZT-IPC",
    "onvif://www.onvif.org/hardware/MODEL",
    "onvif://www.onvif.org/Profile/Streaming",
    "onvif://www.onvif.org/location/Hong%20Kong",
    "onvif://www.onvif.org/type/NetworkVideoTransmitter",
};
onvif_list *onvif_config_scope_list = nullptr;
onvif_list *g_sub_list = nullptr;
// Set by soap_init_global from the stored function switch and read by onvif_init to decide whether
// the tr2 handlers are registered. Changing the stored switch has no effect here until
// soap_init_global runs again.
int g_onvif_media2 = 0;
}

namespace {

// ---- data model

const ds_option_desc k_profile_opts[] = {
    MD_STR(OnvifProfile, name, 0, 15),    MD_STR(OnvifProfile, token, 16, 15),
    MD_U8(OnvifProfile, fixed, 112),      MD_STR(OnvifProfile, vsconf, 32, 15),
    MD_STR(OnvifProfile, veconf, 48, 15), MD_STR(OnvifProfile, asconf, 64, 15),
    MD_STR(OnvifProfile, aeconf, 80, 15), MD_STR(OnvifProfile, rtsp_uri, 96, 15),
};
const ds_segment_desc k_profile_1_seg[] = {
    MD_SEG("profile_1", DS_LIMIT_RO, DS_ACCESS_ROOT, OnvifProfile, k_profile_opts)};
const ds_segment_desc k_profile_2_seg[] = {
    MD_SEG("profile_2", DS_LIMIT_RO, DS_ACCESS_ROOT, OnvifProfile, k_profile_opts)};
// The section names double as store paths: trt_get_profile_xml_to_json reads "/onvif/" plus the
// profile token, so these names and the tokens that profile_token_ok accepts have to agree.
const ds_section_desc k_profile_secs[] = {{"profile_1", 1, k_profile_1_seg}, {"profile_2", 1, k_profile_2_seg}};

// The number after a field is its byte offset, and a string's last number is its longest text
// without the terminator: name starts at 0 and holds 31 characters, so token starts at 32.
const ds_option_desc k_vsconf_opts[] = {
    MD_STR(OnvifVsConf, name, 0, 31), MD_STR(OnvifVsConf, token, 32, 15), MD_STR(OnvifVsConf, sToken, 48, 15),
    MD_I32(OnvifVsConf, uCount, 64),  MD_I32(OnvifVsConf, bX, 68),        MD_I32(OnvifVsConf, bY, 72),
    MD_I32(OnvifVsConf, bW, 76),      MD_I32(OnvifVsConf, bH, 80),
};
const ds_segment_desc k_vsconf_seg[] = {MD_SEG("vsconf", DS_LIMIT_RO, DS_ACCESS_ROOT, OnvifVsConf, k_vsconf_opts)};
const ds_section_desc k_vsconf_secs[] = {{"vsconf", 1, k_vsconf_seg}};

const ds_option_desc k_asconf_opts[] = {
    MD_STR(OnvifAsConf, name, 0, 31), MD_STR(OnvifAsConf, token, 32, 15), MD_STR(OnvifAsConf, sToken, 48, 15),
    MD_I32(OnvifAsConf, uCount, 64),
};
const ds_segment_desc k_asconf_seg[] = {MD_SEG("asconf", DS_LIMIT_RO, DS_ACCESS_ROOT, OnvifAsConf, k_asconf_opts)};
const ds_section_desc k_asconf_secs[] = {{"asconf", 1, k_asconf_seg}};

// The legacy configuration conversion writes dis_mode: its layout stays.
const ds_option_desc k_dis_mode_opts[] = {MD_I32(OnvifDisMode, mode, 0)};
const ds_segment_desc k_dis_mode_seg[] = {
    MD_SEG("dis_mode", DS_LIMIT_RW, DS_ACCESS_ROOT, OnvifDisMode, k_dis_mode_opts)};
const ds_section_desc k_dis_mode_secs[] = {{"dis_mode", 1, k_dis_mode_seg}};

const ds_option_desc k_function_opts[] = {MD_SW(OnvifFunction, onvif_support_media2, 0)};
const ds_segment_desc k_function_seg[] = {
    MD_SEG("function", DS_LIMIT_RW, DS_ACCESS_ROOT, OnvifFunction, k_function_opts)};
const ds_section_desc k_function_secs[] = {{"function", 1, k_function_seg}};

// The number before a section array is that array's length, two for profile and one for the
// others, and has to change with it.
const ds_table_desc k_onvif_tables[] = {
    {"profile", DS_ATTR_STATIC, 0, 0, 2, k_profile_secs},
    {"vsconf", DS_ATTR_CONFIG, 0, 0, 1, k_vsconf_secs},
    {"asconf", DS_ATTR_CONFIG, 0, 0, 1, k_asconf_secs},
    {"dis_mode", DS_ATTR_DYNAMIC, 0, 0, 1, k_dis_mode_secs},
    {"function", DS_ATTR_DYNAMIC, 0, 0, 1, k_function_secs},
};
const ds_module_desc k_onvif_model = MD_TABLES_ONLY("onvif", k_onvif_tables);

// ---- module

const ds_watch k_watches[] = {{UPGRADE_STATUS_PATH, DS_WATCH_RELOAD}, {WAN_STATUS_PATH, DS_WATCH_RELOAD}};

// Command, table and object are nested, and the 1 in the outer two is the length of the inner
// array. A new command needs the count raised as well.
const dms_cmd_entry k_cmd_entries[] = {{"onvif_set_event_status", onvif_set_event_status_cb}};
const dms_cmd_table k_cmd_tables[] = {{"onvif", k_cmd_entries, 1}};
const dms_cmd_object k_cmd_object = {"onvif", k_cmd_tables, 1};

// Cache of the WAN interface name, where an empty string means it has to be read. Nine bytes hold
// eight characters and the terminator.
char g_wan_ifname[9];
// -1 means no switch is pending. While it is 0 or more, smart_ip_timer_start does not add a second
// timer.
int g_smart_ip_timer = -1;

// One notice may carry both watched paths, so the two parts are tested independently. A failed
// read in the WAN part ends the reload with -40101, while a failed read of the upgrade status is
// passed over.
int onvif_reload_cb(ds_change_notice *n)
{
    if (!n)
        return 0;
    if (ds_path_in_changed_list(n->ids, n->count, UPGRADE_STATUS_PATH)) {
        UpgradeStatus st{};
        if (ds_read(UPGRADE_STATUS_PATH, &st, sizeof st) > 0) {
            uint32_t status = st.status;
            ONVIF_LOG(1, "[ONVIF]upgrade_status.status:%u", status);
            // Status 1 takes discovery and the server down. Nothing in this callback brings them
            // up again.
            if (status == 1) {
                onvif_discv_close();
                onvif_srv_stop();
            }
        }
    }
    if (ds_path_in_changed_list(n->ids, n->count, WAN_STATUS_PATH)) {
        WanStatus ws{};
        if (ds_read(WAN_STATUS_PATH, &ws, sizeof ws) <= 0) {
            ONVIF_LOG(2, "[ONVIF]Read link config fail.");
            return -40101;
        }
        OnvifDisMode dm{};
        if (ds_read(ONVIF_DIS_MODE_PATH, &dm, sizeof dm) <= 0) {
            ONVIF_LOG(2, "[ONVIF]Read onvif dis mode config fail.");
            return -40101;
        }
        // A WAN status change seen while the link is up makes the device discoverable again, even
        // if onvif_set_dis_mode had turned that off. A mode that is already 0 is not rewritten.
        if (ws.link_status == LINK_UP && dm.mode != 0) {
            dm.mode = 0;
            ds_write(ONVIF_DIS_MODE_PATH, &dm, sizeof dm);
            ONVIF_LOG(1, "[ONVIF]Open onvif dis mode.");
        }
    }
    return 0;
}

int onvif_init_cb() { return onvif_init(); }
int onvif_start_cb() { return onvif_start(); }

// The tables are registered under the same module name through k_onvif_model, so this descriptor
// has none and brings the callbacks. watch_count has to equal the length of k_watches.
const ds_module_desc k_onvif_module = {
    .name = "onvif",
    .init = onvif_init_cb,
    .check = nullptr,
    .reload = onvif_reload_cb,
    .start = onvif_start_cb,
    .stop = nullptr,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = 2,
    .watches = k_watches,
};

// Adapts the int-returning switch to the void callback that the timer takes; the result is
// dropped.
void smart_ip_fire(void *arg) { smart_ip_change_to_static(arg); }

} // namespace

namespace {
// A module that cannot be registered ends the process. The output is flushed first because abort
// need not write out buffered text, and the message could be lost.
void register_or_abort(const ds_module_desc *desc)
{
    ds_module_node *module_node = ds_register_module("onvif", desc);
    if (NULL == module_node) {
        std::printf("ASSERT %s failed.\n", "NULL != module_node");
        std::fflush(stdout);
        std::abort();
    }
}
} // namespace

extern "C" void onvif_data_model(void) { register_or_abort(&k_onvif_model); }

extern "C" void onvif_main(void) { register_or_abort(&k_onvif_module); }

// Brings subscriptions, scopes, namespaces and the media2 flag to a fresh state from the store.
// Old contents are cleared before new ones are added, so a repeated call does not pile up entries.
extern "C" int soap_init_global(void)
{
    onvif_sub_clear();
    onvif_list_free(&onvif_config_scope_list, nullptr);
    DeviceBasicInfo b{};
    if (ds_read(DEVICE_INFO_BASIC_PATH, &b, sizeof b) > 0 && b.device_model[0]) {
        // The stored field may fill its array completely, so it is terminated before it is printed
        // with %s.
        b.device_model[sizeof b.device_model - 1] = '\0';
        std::snprintf(onvif_scope_table[0], ONVIF_SCOPE_SIZE, "onvif://www.onvif.org/name/%s", b.device_model);
        std::snprintf(onvif_scope_table[1], ONVIF_SCOPE_SIZE, "onvif://www.onvif.org/hardware/%s", b.device_model);
    }
    // The table is emptied before the appends, and onvif_build_ns_decls runs after the last one so
    // that the declarations include the optional namespaces.
    onvif_ns_table_reset();
    if (onvif_ptz_supported())
        onvif_ns_table_append("tptz", PTZ_NS);
    if (onvif_ptz_has_zoom() || onvif_ptz_has_pattern()) {
        // The camera-maker PTZ extension's namespaces (docs/product-data.md).
        onvif_ns_table_append("hikwsd", PTZEXT_WSDL_NS);
        onvif_ns_table_append("hikxsd", PTZEXT_SCHEMA_NS);
    }
    OnvifFunction f{};
    // Cleared before the read, so that a failed read or a switch turned off leaves media2 disabled
    // even if an earlier call enabled it.
    g_onvif_media2 = 0;
    if (ds_read(ONVIF_FUNCTION_PATH, &f, sizeof f) > 0 && f.onvif_support_media2) {
        onvif_ns_table_append("tr2", "http://www.onvif.org/ver20/media/wsdl");
        g_onvif_media2 = 1;
        ONVIF_LOG(1, "[ONVIF]###### onvif support media2 ######");
    }
    onvif_build_ns_decls();
    return 0;
}

// The order matters: soap_init_global has to set g_onvif_media2 before it is tested below, and the
// two handle_init calls stand ahead of the registrations that add to the handler tables.
extern "C" int onvif_init(void)
{
    soap_init_global();
    onvif_event_names_init();
    onvif_init_supported_event_topic();
    onvif_event_monitor_start();
    soap_tag_handle_init();
    init_auth();
    soap_wsdd_handle_register();
    soap_tds_handle_register();
    soap_tev_handle_register();
    soap_tan_handle_register();
    soap_timg_handle_register();
    soap_tptz_handle_register();
    soap_handle_register_all();
    onvif_passthrough_handle_init();
    onvif_tds_passthrough_register();
    onvif_tan_passthrough_register();
    onvif_timg_passthrough_register();
    onvif_tptz_passthrough_register();
    onvif_trt_passthrough_register();
    if (g_onvif_media2) {
        onvif_tr2_passthrough_register();
        // The address media2's GetSnapshotUri hands out.
        onvif_snapshot_register();
    }
    ztssl_conn_module_init();
    // Messages are attached last, when the handlers and event names they may lead to are already
    // set up.
    msg_attach_handler(MSG_ALARM_ONVIF_EVENT, onvif_event_alarm_cb);
    msg_attach_handler(MSG_ONVIF_STATUS, onvif_status_cb);
    msg_attach_handler(MSG_DMS_CMD, onvif_dms_cmd_msg_cb);
    ONVIF_LOG(1, "[ONVIF]Onvif init over");
    return 0;
}

// Starts discovery, then the server, and undoes discovery if the server does not come up, so a
// failure does not leave half of the service announced.
extern "C" int onvif_start(void)
{
    if (onvif_discv_start() != 0) {
        ONVIF_LOG(3, "[ONVIF]onvif_discv_start failed.");
        return -1;
    }
    if (onvif_srv_start() != 0) {
        onvif_discv_stop();
        return -1;
    }
    // The hello goes out only in discoverable mode (0). A failed hello is logged and the start
    // still succeeds, since discovery and the server are already running.
    if (!onvif_get_dis_mode() && onvif_hello() != 0)
        ONVIF_LOG(2, "[ONVIF]onvif_hello failed.");
    return 0;
}

extern "C" int onvif_status_cb(uint32_t, const void *data, uint32_t len)
{
    if (!data || len != sizeof(uint32_t)) {
        ONVIF_LOG(2, "[ONVIF]Wrong onvif status msg");
        return -1;
    }
    uint32_t v;
    // The payload comes as an untyped pointer with no promised alignment, so the value is copied
    // rather than read through a cast.
    std::memcpy(&v, data, sizeof v);
    if (v > 1) {
        ONVIF_LOG(2, "[ONVIF]Wrong onvif set status(%u)", v);
        return -1;
    }
    // The message and the stored mode have opposite senses: status 1 (on) is stored as mode 0,
    // discoverable, and status 0 as mode 1.
    return onvif_set_dis_mode(v == 1 ? 0 : 1);
}

extern "C" int onvif_dms_cmd_msg_cb(uint32_t id, const void *data, uint32_t len)
{
    return dms_cmd_msg_parse(id, data, len, &k_cmd_object);
}

// ---- utilities

extern "C" int onvif_get_wan_dev_name(char *out, size_t size)
{
    // The store is read only while the cache is empty. onvif_get_ip_str empties it after a
    // failure, which is how a changed interface name gets picked up.
    if (!g_wan_ifname[0]) {
        IfConfig ic{};
        if (ds_read(IF_CONFIG_PATH, &ic, sizeof ic) <= 0) {
            ONVIF_LOG(2, "[ONVIF]Read wan config error");
            return -1;
        }
        ic.ifname[sizeof ic.ifname - 1] = '\0';
        if (!ic.ifname[0]) {
            ONVIF_LOG(2, "[ONVIF]Get ifname failed.");
            return -1;
        }
        std::snprintf(g_wan_ifname, sizeof g_wan_ifname, "%s", ic.ifname);
    }
    // A caller may pass no buffer just to fill the cache and learn whether a name exists.
    if (out && size)
        std::snprintf(out, size, "%s", g_wan_ifname);
    return 0;
}

extern "C" int onvif_get_ip_str(char *out, size_t size)
{
    // The shortest dotted address has 7 characters, so 8 bytes is the least that can work. For
    // longer addresses inet_ntop itself fails when the buffer is too small; 16 bytes hold any IPv4
    // text.
    if (!out || size < 8)
        return -1;
    char ifname[16];
    if (onvif_get_wan_dev_name(ifname, sizeof ifname) != 0)
        return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ONVIF_LOG(2, "[ONVIF]get local ipaddr failed, call socket.");
        // Forgets the cached name, so the next call reads the configuration again.
        g_wan_ifname[0] = '\0';
        return -1;
    }
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    int r = ioctl(fd, SIOCGIFADDR, &ifr);
    // Closed before the result is tested, so both outcomes release the socket.
    close(fd);
    if (r != 0) {
        ONVIF_LOG(2, "[ONVIF]get local ipaddr failed, call ioctl.");
        g_wan_ifname[0] = '\0';
        return -1;
    }
    const sockaddr_in *a = reinterpret_cast<const sockaddr_in *>(&ifr.ifr_addr);
    return inet_ntop(AF_INET, &a->sin_addr, out, static_cast<socklen_t>(size)) ? 0 : -1;
}

extern "C" int onvif_get_mac_str(char *out, size_t size, int with_separators)
{
    DeviceBasicInfo b{};
    if (!out || ds_read(DEVICE_INFO_BASIC_PATH, &b, sizeof b) <= 0)
        return -1;
    const uint8_t *m = b.mac;
    int n = std::snprintf(out, size, with_separators ? "%02x-%02x-%02x-%02x-%02x-%02x" : "%02x%02x%02x%02x%02x%02x",
                          m[0], m[1], m[2], m[3], m[4], m[5]);
    // snprintf returns the length it wanted to write, so a result of size or more means the text
    // was cut. With separators the text needs 18 bytes, without them 13.
    return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

// Reads the MTU from the record of the active address mode, DHCP or static. 0 stands for unknown
// and covers failed reads, PPPoE and other link types.
extern "C" uint32_t onvif_get_mtu(void)
{
    ProtocolWan w{};
    if (ds_read(PROTOCOL_WAN_PATH, &w, sizeof w) <= 0)
        return 0;
    if (w.wan_type == LINK_TYPE_DHCP) {
        ProtocolDhcp d{};
        return ds_read(PROTOCOL_DHCP_PATH, &d, sizeof d) > 0 ? d.mtu : 0;
    }
    if (w.wan_type == LINK_TYPE_STATIC) {
        ProtocolStatic s{};
        return ds_read(PROTOCOL_STATIC_PATH, &s, sizeof s) > 0 ? s.mtu : 0;
    }
    if (w.wan_type == LINK_TYPE_PPPOE)
        ONVIF_LOG(1, "[ONVIF]link.proto is PROTO_PPPOE.");
    return 0;
}

extern "C" uint32_t onvif_get_netmask(void)
{
    WanStatus ws{};
    if (ds_read(WAN_STATUS_PATH, &ws, sizeof ws) <= 0)
        return 0;
    uint32_t m;
    // The four stored bytes are copied as they are, with no byte-order conversion, unlike the
    // host-order value that onvif_ip_to_str expects.
    std::memcpy(&m, ws.netmask, sizeof m);
    return m;
}

extern "C" int onvif_get_ifname_by_index(int index, char *out, size_t size)
{
    char name[IF_NAMESIZE];
    if (!out || !if_indextoname(static_cast<unsigned>(index), name))
        return -1;
    std::snprintf(out, size, "%s", name);
    return 0;
}

extern "C" int onvif_ip_to_str(uint32_t host_order, char *out, size_t size)
{
    if (!out || size < 8)
        return -1;
    int n = std::snprintf(out, size, "%u.%u.%u.%u", host_order >> 24, (host_order >> 16) & 255,
                          (host_order >> 8) & 255, host_order & 255);
    return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

extern "C" int onvif_get_dis_mode(void)
{
    OnvifDisMode dm{};
    // A mode that cannot be read counts as 0, discoverable.
    if (ds_read(ONVIF_DIS_MODE_PATH, &dm, sizeof dm) <= 0)
        return 0;
    return dm.mode != 0 ? 1 : 0;
}

// Any non-zero flag is stored as 1. If the store already holds the wanted mode, nothing is written
// and the call succeeds, which avoids a needless change.
extern "C" int onvif_set_dis_mode(int flag)
{
    OnvifDisMode dm{};
    int32_t want = flag != 0 ? 1 : 0;
    if (ds_read(ONVIF_DIS_MODE_PATH, &dm, sizeof dm) > 0 && dm.mode == want)
        return 0;
    dm.mode = want;
    return ds_write(ONVIF_DIS_MODE_PATH, &dm, sizeof dm) > 0 ? 0 : -1;
}

// The caller frees *out. If encoding fails, *out is still an allocated empty string and the length
// is 0; -1 is kept for a missing out pointer or a failed allocation.
extern "C" int onvif_base64_encode_alloc(const void *data, size_t n, char **out)
{
    if (!out)
        return -1;
    size_t cap = base64_encoded_len(n) + 1;
    *out = static_cast<char *>(std::malloc(cap));
    if (!*out)
        return -1;
    int len = base64_encode(data, n, *out, cap);
    if (len < 0)
        **out = '\0';
    return len < 0 ? 0 : len;
}

// Returns 1 for text that decodes and 0 for text that is refused, in which case *out is not
// touched. The extra zero byte lets the result be used as a string, but is not counted in out_len.
extern "C" int onvif_base64_decode_alloc(const char *text, size_t n, unsigned char **out, size_t *out_len)
{
    std::vector<uint8_t> raw;
    if (!text || !out || !base64_decode(text, n, &raw, BASE64_STRICT))
        return 0;
    *out = static_cast<unsigned char *>(std::malloc(raw.size() + 1));
    if (!*out)
        return 1;
    if (!raw.empty())
        std::memcpy(*out, raw.data(), raw.size());
    (*out)[raw.size()] = 0;
    if (out_len)
        *out_len = raw.size();
    return 1;
}

// Pushes at the front, so the newest entry is met first. The list stores the data pointer without
// copying what it points to.
extern "C" int onvif_list_push(onvif_list **list, void *data)
{
    if (!list)
        return -1;
    onvif_list *n = static_cast<onvif_list *>(std::malloc(sizeof *n));
    if (!n)
        return -1;
    n->data = data;
    n->next = *list;
    *list = n;
    return 0;
}

extern "C" int onvif_list_count(const onvif_list *list)
{
    int n = 0;
    for (; list; list = list->next)
        n++;
    return n;
}

extern "C" onvif_list *onvif_list_remove(onvif_list **list, const void *data, onvif_list_cmp cmp)
{
    if (!list || !cmp)
        return nullptr;
    // pp points at the link that leads to the current node, so removing the head and removing a
    // later node are the same assignment. A cmp result of 0 means a match.
    for (onvif_list **pp = list; *pp; pp = &(*pp)->next) {
        if (cmp((*pp)->data, data) == 0) {
            onvif_list *n = *pp;
            *pp = n->next;
            n->next = nullptr;
            // The node is unlinked but not freed: the caller now owns both the node and its data.
            return n;
        }
    }
    return nullptr;
}

extern "C" void onvif_list_free(onvif_list **list, void (*free_fn)(void *))
{
    if (!list)
        return;
    while (*list) {
        // The head moves on before the node is released, and ends as null, so the list can be
        // reused. Without free_fn the data is released with free and so must come from malloc.
        onvif_list *n = *list;
        *list = n->next;
        if (n->data)
            (free_fn ? free_fn : std::free)(n->data);
        std::free(n);
    }
}

// Puts the pointer in the first null slot. On failure the table has not taken it and the caller
// still has to free it.
extern "C" int register_ptrs_to_free(void *ptr, void **table, int slots)
{
    for (int i = 0; table && i < slots; i++) {
        if (!table[i]) {
            table[i] = ptr;
            return 0;
        }
    }
    ONVIF_LOG(2, "[ONVIF]register ptrs to free failed ");
    return -1;
}

// The block is zeroed, and the table owns it once registered. If no slot is left it is freed here,
// so a null result leaves nothing to clean up.
extern "C" void *malloc_and_register(size_t size, void **table, int slots)
{
    void *p = std::calloc(1, size);
    if (!p) {
        ONVIF_LOG(2, "[ONVIF]malloc failed");
        return nullptr;
    }
    if (register_ptrs_to_free(p, table, slots) != 0) {
        std::free(p);
        return nullptr;
    }
    return p;
}

// Frees from the last slot back, so later allocations go before earlier ones. Slots are set to
// null, so the table can be used again.
extern "C" void onvif_free_registered(void **table, int slots)
{
    for (int i = slots - 1; table && i >= 0; i--) {
        std::free(table[i]);
        table[i] = nullptr;
    }
}

extern "C" int64_t onvif_mktime_utc(int year, int month, int day, int hour, int minute, int second)
{
    // The year starts in March: January and February are months 11 and 12
    // of the year before.
    month -= 2;
    if (month <= 0) {
        month += 12;
        year -= 1;
    }
    int64_t y = year;
    // With March as month 1 the leap day falls at the end of the year, and 367 * month / 12 in
    // integer division follows the uneven month lengths. 1 January 1970 becomes month 11 of 1969:
    // 477 leap days + 336 + 1 + 718685 - 719499 = 0.
    int64_t days = y / 4 - y / 100 + y / 400 + 367 * month / 12 + day + y * 365 - 719499;
    return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

// Splits an address into host, port and path. The scheme is skipped without being looked at, the
// port defaults to 80 and a missing path becomes "/".
extern "C" int onvif_parse_endpoint(const char *text, onvif_endpoint *out)
{
    if (!text || !out)
        return -1;
    std::memset(out, 0, sizeof *out);
    const char *p = std::strstr(text, "://");
    // A "://" counts as the end of a scheme only if no slash comes before it, so one inside a path
    // or query is left alone.
    if (p && !std::memchr(text, '/', static_cast<size_t>(p - text)))
        text = p + 3;
    size_t h = std::strcspn(text, ":/");
    if (h >= sizeof out->host)
        return -1;
    std::memcpy(out->host, text, h);
    text += h;
    out->port = 80;
    if (*text == ':') {
        char *end = nullptr;
        long port = std::strtol(text + 1, &end, 10);
        if (end == text + 1 || port <= 0 || port > 65535)
            return -1;
        out->port = static_cast<uint16_t>(port);
        text = end;
    }
    if (!*text)
        text = "/";
    if (std::strlen(text) >= sizeof out->path)
        return -1;
    std::snprintf(out->path, sizeof out->path, "%s", text);
    return 0;
}

// Having nothing to do is a success: a failed read, a link that is not on DHCP or a timer already
// pending all return 0.
extern "C" int smart_ip_timer_start(void)
{
    ProtocolWan w{};
    if (ds_read(PROTOCOL_WAN_PATH, &w, sizeof w) <= 0 || w.wan_type != LINK_TYPE_DHCP || g_smart_ip_timer >= 0)
        return 0;
    g_smart_ip_timer = inet_add_timer(smart_ip_fire, nullptr, 1, 1);
    return g_smart_ip_timer >= 0 ? 0 : -1;
}

extern "C" int smart_ip_change_to_static(void *)
{
    // Cleared before any early return, so that a later smart_ip_timer_start can arm the timer
    // again.
    g_smart_ip_timer = -1;
    ProtocolWan w{};
    WanStatus ws{};
    ProtocolStatic st{};
    // The static record is read although most of its addresses are replaced, so that the fields
    // not copied below keep their stored values.
    if (ds_read(PROTOCOL_WAN_PATH, &w, sizeof w) <= 0 || ds_read(WAN_STATUS_PATH, &ws, sizeof ws) <= 0 ||
        ds_read(PROTOCOL_STATIC_PATH, &st, sizeof st) <= 0)
        return -1;
    // The link may have changed since the timer was set. Without DHCP and a live link there is no
    // current lease to copy.
    if (w.wan_type != LINK_TYPE_DHCP || ws.link_status != LINK_UP)
        return 0;
    std::memcpy(st.ipaddr, ws.ipaddr, 4);
    std::memcpy(st.netmask, ws.netmask, 4);
    std::memcpy(st.gateway, ws.gateway, 4);
    std::memcpy(st.pri_dns, ws.pri_dns, 4);
    std::memcpy(st.snd_dns, ws.snd_dns, 4);
    st.auto_ip = 0;
    // The addresses are stored before the link type is switched. If this write fails, the device
    // stays on DHCP instead of turning static with old addresses.
    if (ds_advanced_write(PROTOCOL_STATIC_PATH, &st, sizeof st, 5) <= 0) {
        ONVIF_LOG(2, "[ONVIF]Write static ip failed.");
        return -1;
    }
    w.wan_type = LINK_TYPE_STATIC;
    return ds_advanced_write(PROTOCOL_WAN_PATH, &w, sizeof w, 7) > 0 ? 0 : -1;
}
