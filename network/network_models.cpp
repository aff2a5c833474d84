// The data models `protocol`, `network`, `upnpc` and `cet` with their check
// callbacks. The modules that act on them (network, dhcpc) register
// separately under the same names.
#include <arpa/inet.h>

#include <cstring>

#include "core/datastore/ds_errors.h"
#include "core/models/model_desc.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "network/network_models.h"
#include "platform/netutil.h"
#include "platform/utils.h"

namespace {

// Describes the wired settings and link records to the datastore as nested constant tables, and
// judges changes to them while they are still candidates. Each model is built bottom up: options
// place fields in a packed record, a segment ties them to that record, sections and tables group
// them, and a module descriptor hands the result to network_models_register. The check callbacks
// read the changed sections from the candidate, turn to the stored records where a change depends
// on them, and answer 0 or the first error found. A read result of 0 is taken as "section absent"
// throughout.
#define SEG(n, lim, S, o) MD_SEG(n, lim, DS_ACCESS_ROOT, S, o)

// ---- protocol

MD_NAMES(k_wan_proto, "dhcp", "static", "pppoe");
// The position in this list is the stored number, so the order must follow the WAN_RATE_ values:
// "100F" is index 3, which is WAN_RATE_100F.
MD_NAMES(k_wan_rate, "auto", "10F", "10H", "100F", "100H", "1000F");
MD_NAMES(k_dns_mode, "manual", "dynamic");
// Half duplex comes before full duplex here, unlike in k_wan_rate. An index from one list
// therefore can't be compared with the other: "10F" is 2 here and 1 there.
MD_NAMES(k_wan_max_rate, "DEFAULT", "10H", "10F", "100H", "100F", "1000H", "1000F");

// The offsets are written by hand and must follow the packed ProtocolWan. The MAC takes bytes 8 to
// 13 and two reserved bytes follow, so proto starts at 16.
const ds_option_desc k_wan_opts[] = {
    MD_ENUM(ProtocolWan, wan_type, 0, k_wan_proto),
    MD_ENUM(ProtocolWan, wan_rate, 4, k_wan_rate),
    MD_OPTX(ProtocolWan, fac_macaddr, OPT_TYPE_MAC, 8, 6, nullptr, DS_OPT_NO_EXPORT),
    MD_ENUM(ProtocolWan, proto, 16, k_wan_proto),
    MD_I32(ProtocolWan, operator_info, 20),
};
// Nine fields of four bytes each, at 0, 4 and so on up to 32, fill the 36 bytes that the header
// asserts for ProtocolStatic.
const ds_option_desc k_static_opts[] = {
    MD_IP(ProtocolStatic, ipaddr, 0),
    MD_IP(ProtocolStatic, netmask, 4),
    MD_IP(ProtocolStatic, gateway, 8),
    MD_U32(ProtocolStatic, mtu, 12),
    MD_IP(ProtocolStatic, pri_dns, 16),
    MD_IP(ProtocolStatic, snd_dns, 20),
    MD_I32(ProtocolStatic, operator_info, 24),
    MD_SW(ProtocolStatic, auto_ip, 28),
    MD_OPTX(ProtocolStatic, fac_ipaddr, OPT_TYPE_IP, 32, 4, nullptr, DS_OPT_NO_EXPORT),
};
// The hostname has room for 64 characters and a terminator, 65 bytes, and three reserved bytes
// bring mtu to offset 68. protocol_check sets a tighter limit on the name than this table does.
const ds_option_desc k_dhcp_opts[] = {
    MD_STR(ProtocolDhcp, hostname, 0, 64),
    MD_U32(ProtocolDhcp, mtu, 68),
    MD_ENUM(ProtocolDhcp, dns_mode, 72, k_dns_mode),
    MD_U32(ProtocolDhcp, enable_broadcast, 76),
};
const ds_option_desc k_pstatus_opts[] = {MD_SW(ProtocolStatus, ip_change_forbidden, 0)};
const ds_option_desc k_wancap_opts[] = {MD_ENUM(WanCapability, wan_max_rate, 0, k_wan_max_rate)};

const ds_segment_desc k_wan_seg[] = {SEG("wan", DS_LIMIT_RW, ProtocolWan, k_wan_opts)};
const ds_segment_desc k_static_seg[] = {SEG("static", DS_LIMIT_RW, ProtocolStatic, k_static_opts)};
const ds_segment_desc k_dhcp_seg[] = {SEG("dhcp", DS_LIMIT_RW, ProtocolDhcp, k_dhcp_opts)};
const ds_segment_desc k_pstatus_seg[] = {SEG("status", DS_LIMIT_RW, ProtocolStatus, k_pstatus_opts)};
const ds_segment_desc k_wancap_seg[] = {SEG("wan_capability", DS_LIMIT_RO, WanCapability, k_wancap_opts)};
const ds_section_desc k_interface_secs[] = {{"wan", 1, k_wan_seg}};
const ds_section_desc k_proto_secs[] = {{"static", 1, k_static_seg}, {"dhcp", 1, k_dhcp_seg}};
const ds_section_desc k_pstatus_secs[] = {{"status", 1, k_pstatus_seg}};
const ds_section_desc k_wancap_secs[] = {{"wan_capability", 1, k_wancap_seg}};
// Paths name the model and the section but not the table: the section "wan" of table "interface"
// is read as "/protocol/wan". Moving a section to another table keeps its path, while renaming the
// section breaks the path macros in network_models.h.
const ds_table_desc k_protocol_tables[] = {
    {"interface", DS_ATTR_CONFIG, 0, 0, 1, k_interface_secs},
    {"proto", DS_ATTR_CONFIG, 0, 0, 2, k_proto_secs},
    {"status", DS_ATTR_DYNAMIC, 0, 0, 1, k_pstatus_secs},
    {"wan_capability", DS_ATTR_STATIC, 0, 0, 1, k_wancap_secs},
};

// The device MAC of the basic information is the factory MAC of the WAN.
int protocol_init()
{
    // Both records must be readable before anything is written. The WAN record is read whole, six
    // bytes are replaced and it is written back whole, so the other WAN settings keep their
    // values.
    DeviceBasicInfo basic{};
    ProtocolWan wan{};
    if (ds_read(DEVICE_INFO_BASIC_PATH, &basic, sizeof basic) == 0 ||
        ds_read(PROTOCOL_WAN_PATH, &wan, sizeof wan) == 0)
        return -1;
    std::memcpy(wan.fac_macaddr, basic.mac, 6);
    ds_write(PROTOCOL_WAN_PATH, &wan, sizeof wan);
    return 0;
}

// Each path listed here causes protocol_check to be asked about a change. A section that gets a
// new rule in that callback must be listed here too.
const ds_watch k_protocol_watches[] = {
    {PROTOCOL_WAN_PATH, DS_WATCH_CHECK},
    {PROTOCOL_DHCP_PATH, DS_WATCH_CHECK},
    {PROTOCOL_STATIC_PATH, DS_WATCH_CHECK},
    {PROTOCOL_PPPOE_PATH, DS_WATCH_CHECK},
};

// ---- network

const ds_option_desc k_wan_status_opts[] = {
    MD_ENUM(WanStatus, proto, 0, k_wan_proto),
    MD_U8(WanStatus, link_status, 4),
    MD_U8(WanStatus, error_code, 5),
    MD_IP(WanStatus, ipaddr, 8),
    MD_IP(WanStatus, netmask, 12),
    MD_IP(WanStatus, gateway, 16),
    MD_IP(WanStatus, pri_dns, 20),
    MD_IP(WanStatus, snd_dns, 24),
    MD_U32(WanStatus, up_time, 28),
    MD_U32(WanStatus, up_speed, 32),
    MD_U32(WanStatus, down_speed, 36),
    MD_U8(WanStatus, phy_status, 40),
    MD_U8(WanStatus, pppoe_link_status, 41),
    MD_IP(WanStatus, pppoe_ipv4, 44),
    MD_MAC(WanStatus, mac, 48),
};
const ds_option_desc k_phy_status_opts[] = {
    MD_U16(PhyStatus, ether, 0),
    MD_U16(PhyStatus, wlan, 2),
    MD_SW(PhyStatus, diag_wlan, 4),
    MD_U8(PhyStatus, diag_phy, 8),
};
// Each name field is 9 bytes, 8 characters and a terminator. So ifname covers bytes 4 to 12 and
// ethname starts at the odd offset 13, which works because IfConfig is packed.
const ds_option_desc k_if_config_opts[] = {
    MD_I32(IfConfig, support_bridge, 0),
    MD_STR(IfConfig, ifname, 4, 8),
    MD_STR(IfConfig, ethname, 13, 8),
};
const ds_option_desc k_stream_offerd_opts[] = {MD_U32(StreamOffered, stream_offerd, 0)};
const ds_segment_desc k_wan_status_seg[] = {SEG("wan_status", DS_LIMIT_RO, WanStatus, k_wan_status_opts)};
const ds_segment_desc k_phy_status_seg[] = {SEG("phy_status", DS_LIMIT_RW, PhyStatus, k_phy_status_opts)};
const ds_segment_desc k_if_config_seg[] = {SEG("if_config", DS_LIMIT_RO, IfConfig, k_if_config_opts)};
const ds_segment_desc k_stream_offerd_seg[] = {SEG("stream_offerd", DS_LIMIT_RW, StreamOffered, k_stream_offerd_opts)};
const ds_section_desc k_wan_status_secs[] = {{"wan_status", 1, k_wan_status_seg}};
const ds_section_desc k_phy_status_secs[] = {{"phy_status", 1, k_phy_status_seg}};
const ds_section_desc k_if_config_secs[] = {{"if_config", 1, k_if_config_seg}};
const ds_section_desc k_stream_offerd_secs[] = {{"stream_offerd", 1, k_stream_offerd_seg}};
const ds_table_desc k_network_tables[] = {
    {"wan_status", DS_ATTR_DYNAMIC, 0, 0, 1, k_wan_status_secs},
    {"phy_status", DS_ATTR_DYNAMIC, 0, 0, 1, k_phy_status_secs},
    {"if_config", DS_ATTR_STATIC, 0, 0, 1, k_if_config_secs},
    // The streaming servers' "first client seen" flag.
    {"stream_offerd", DS_ATTR_CONFIG, 0, 0, 1, k_stream_offerd_secs},
};

// ---- cet

const ds_option_desc k_port_opts[] = {MD_U16(CetPort, port, 0)};
// The switch is stored as a full 32-bit word, hence the size of 4, although it holds on or off.
const ds_option_desc k_media_encrypt_opts[] = {
    MD_OPTX(CetMediaEncrypt, enabled, OPT_TYPE_SWITCH, 0, 4, nullptr, DS_OPT_NO_EXPORT)};
const ds_segment_desc k_vhttpd_seg[] = {SEG("vhttpd", DS_LIMIT_RW, CetPort, k_port_opts)};
const ds_segment_desc k_rtsp_seg[] = {SEG("rtsp", DS_LIMIT_RW, CetPort, k_port_opts)};
const ds_segment_desc k_media_encrypt_seg[] = {SEG("media_encrypt", DS_LIMIT_RW, CetMediaEncrypt, k_media_encrypt_opts)};
const ds_section_desc k_server_secs[] = {{"vhttpd", 1, k_vhttpd_seg}, {"rtsp", 1, k_rtsp_seg}};
const ds_section_desc k_media_encrypt_secs[] = {{"media_encrypt", 1, k_media_encrypt_seg}};
const ds_table_desc k_cet_tables[] = {
    {"server", DS_ATTR_CONFIG, 0, 0, 2, k_server_secs},
    {"media_encrypt", DS_ATTR_CONFIG, 0, 0, 1, k_media_encrypt_secs},
};
// The path must stay the same as the one cet_check_cb looks up in the candidate, otherwise the
// callback finds no section and accepts the change.
const ds_watch k_cet_watches[] = {{"/cet/media_encrypt", DS_WATCH_CHECK}};

// ---- upnpc

MD_NAMES(k_upnpc_mode, "auto", "manual");
const ds_option_desc k_upnpc_info_opts[] = {
    MD_SW(UpnpcInfo, enabled, 0),
    MD_ENUM(UpnpcInfo, mode, 4, k_upnpc_mode),
};
// One option list serves the three entries below, since uhttpd, vhttpd and rtsp share the record
// UpnpcEntry. A field added here appears in all three.
const ds_option_desc k_ext_port_opts[] = {MD_U16(UpnpcEntry, ext_port, 0)};
const ds_segment_desc k_upnpc_info_seg[] = {SEG("upnpc_info", DS_LIMIT_RW, UpnpcInfo, k_upnpc_info_opts)};
const ds_segment_desc k_upnpc_uhttpd_seg[] = {SEG("uhttpd", DS_LIMIT_RW, UpnpcEntry, k_ext_port_opts)};
const ds_segment_desc k_upnpc_vhttpd_seg[] = {SEG("vhttpd", DS_LIMIT_RW, UpnpcEntry, k_ext_port_opts)};
const ds_segment_desc k_upnpc_rtsp_seg[] = {SEG("rtsp", DS_LIMIT_RW, UpnpcEntry, k_ext_port_opts)};
const ds_section_desc k_upnpc_info_secs[] = {{"upnpc_info", 1, k_upnpc_info_seg}};
const ds_section_desc k_entry_secs[] = {
    {"uhttpd", 1, k_upnpc_uhttpd_seg}, {"vhttpd", 1, k_upnpc_vhttpd_seg}, {"rtsp", 1, k_upnpc_rtsp_seg}};
const ds_table_desc k_upnpc_tables[] = {
    {"on_off", DS_ATTR_CONFIG, 0, 0, 1, k_upnpc_info_secs},
    {"entry", DS_ATTR_CONFIG, 0, 0, 3, k_entry_secs},
};
// These are the two entries that upnpc_port_check compares with each other.
const ds_watch k_upnpc_watches[] = {{"/upnpc/uhttpd", DS_WATCH_CHECK}, {"/upnpc/rtsp", DS_WATCH_CHECK}};
#undef SEG

// A DNS server must be a unicast address.
bool dns_ok(uint32_t ip)
{
    // Zero means that no server is set, which is accepted: the address is optional for both the
    // primary and the secondary server.
    if (ip == 0)
        return true;
    // The helpers below take dotted text, so the network-order word is converted first. The
    // broadcast address is compared as a number, which needs no byte swap because its four bytes
    // are equal.
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &ip, text, sizeof text))
        return false;
    return valid_ip_addr(text) && is_multi_ip(text) != 1 && ip != 0xFFFFFFFFu;
}

// Shared by both static branches of protocol_check, so a candidate record and a stored one meet
// the same rules. The address, mask, gateway and MTU are judged together before the DNS servers,
// and the first failure decides the code.
int validate_static(const ProtocolStatic &s)
{
    if (check_valid_param(s.mtu, ip4_get(s.ipaddr), ip4_get(s.netmask), ip4_get(s.gateway)) != 0)
        return DS_ERR_UNSUPPORTED;
    if (!dns_ok(ip4_get(s.pri_dns)))
        return PROTO_ERR_PRI_DNS;
    if (!dns_ok(ip4_get(s.snd_dns)))
        return PROTO_ERR_SND_DNS;
    return 0;
}

// Carries the tables without callbacks. The init and check callbacks of the same name are in
// protocol_data_model, which network_register hands over separately.
const ds_module_desc k_protocol_model = MD_TABLES_ONLY("protocol", k_protocol_tables);
const ds_module_desc k_cet_model = {
    .name = "cet",
    .init = nullptr,
    .check = cet_check_cb,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = md::count(k_cet_tables),
    .tables = k_cet_tables,
    .watch_count = md::count(k_cet_watches),
    .watches = k_cet_watches,
};
const ds_module_desc k_upnpc_model = {
    .name = "upnpc",
    .init = nullptr,
    .check = upnpc_port_check,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = md::count(k_upnpc_tables),
    .tables = k_upnpc_tables,
    .watch_count = md::count(k_upnpc_watches),
    .watches = k_upnpc_watches,
};
const ds_module_desc k_network_model = MD_TABLES_ONLY("network", k_network_tables);

} // namespace

// Checks just the sections that the candidate carries and stops at the first error. The one
// exception is a switch to static addressing, which also brings the stored static record into the
// check.
extern "C" int protocol_check(ds_bin_area *candidate)
{
    ProtocolWan wan{};
    bool has_wan = ds_read_from_blob(candidate, PROTOCOL_WAN_PATH, &wan, sizeof wan) > 0;
    if (has_wan) {
        // Values 0 (dhcp) and 1 (static) pass. The name table also knows "pppoe" as 2, but that is
        // refused here, so the link code isn't asked to run a type for which it has no operations.
        if (wan.wan_type > 1)
            return PROTO_ERR_WAN_TYPE;
        if (wan.proto > 1)
            return PROTO_ERR_PROTO;
        if (wan.wan_rate > WAN_RATE_1000F)
            return PROTO_ERR_WAN_RATE;
    }
    ProtocolStatic st{};
    if (ds_read_from_blob(candidate, PROTOCOL_STATIC_PATH, &st, sizeof st) > 0) {
        if (int rc = validate_static(st))
            return rc;
    } else if (has_wan && wan.wan_type == LINK_TYPE_STATIC) {
        // The change turns static addressing on without supplying the settings, so the stored ones
        // are about to take effect and must be valid now. If they can't be read, the change is
        // refused.
        if (ds_read(PROTOCOL_STATIC_PATH, &st, sizeof st) == 0)
            return DS_ERR_INTERNAL;
        if (int rc = validate_static(st))
            return rc;
    }
    ProtocolDhcp d{};
    if (ds_read_from_blob(candidate, PROTOCOL_DHCP_PATH, &d, sizeof d) > 0) {
        // At most 31 characters pass: a name of 32 gives PROTO_ERR_HOSTNAME although the field
        // could hold 64. strnlen stops at the end of the field even when the terminator is
        // missing.
        if (strnlen(d.hostname, sizeof d.hostname) >= 32)
            return PROTO_ERR_HOSTNAME;
        // Both ends are allowed: 576 and 1500 pass, 575 and 1501 give PROTO_ERR_MTU.
        if (d.mtu < 576 || d.mtu > 1500)
            return PROTO_ERR_MTU;
    }
    return 0;
}

// Each candidate port is compared with the stored port of the other entry.
extern "C" int upnpc_port_check(ds_bin_area *candidate)
{
    // With 554 stored for rtsp, a candidate uhttpd entry of 554 is refused and 555 passes. When
    // the other entry has no stored record there is nothing to collide with, and that comparison
    // is skipped.
    UpnpcEntry cand{}, stored{};
    if (ds_read_from_blob(candidate, "/upnpc/uhttpd", &cand, sizeof cand) > 0 &&
        ds_read("/upnpc/rtsp", &stored, sizeof stored) > 0 && stored.ext_port == cand.ext_port)
        return UPNPC_ERR_PORT_CONFLICT;
    if (ds_read_from_blob(candidate, "/upnpc/rtsp", &cand, sizeof cand) > 0 &&
        ds_read("/upnpc/uhttpd", &stored, sizeof stored) > 0 && stored.ext_port == cand.ext_port)
        return UPNPC_ERR_PORT_CONFLICT;
    return 0;
}

// Media encryption stays as it is while a factory-fresh device still has
// the older firmware's factory credential on its root account.
extern "C" int cet_check_cb(ds_bin_area *candidate)
{
    FactoryStatus fs{};
    // The restriction applies just while the factory status reads 1. Any other value, or an
    // unreadable record, lets the change through.
    if (ds_read(FACTORY_STATUS_PATH, &fs, sizeof fs) == 0 || fs.status != 1)
        return 0;
    CetMediaEncrypt me{};
    // The read serves to find out whether the change touches this section. The new value of the
    // switch isn't looked at, so turning it on and turning it off are treated alike.
    if (ds_read_from_blob(candidate, "/cet/media_encrypt", &me, sizeof me) == 0)
        return 0;
    UserAccount root{};
    if (ds_read(USER_ROOT_PATH, &root, sizeof root) == 0)
        return 0;
    // The length is bounded by the field and compared first, so a longer password that merely
    // begins with the same characters doesn't match, and memcmp stays inside both strings.
    size_t n = strnlen(root.passwd, sizeof root.passwd);
    if (n == std::strlen(LEGACY_FACTORY_PASSWD) && std::memcmp(root.passwd, LEGACY_FACTORY_PASSWD, n) == 0)
        return CET_ERR_FACTORY_PASSWD;
    return 0;
}

// The callbacks of `protocol`, registered with the modules of the process.
extern "C" const ds_module_desc protocol_data_model = {
    .name = "protocol",
    .init = protocol_init,
    .check = protocol_check,
    .reload = nullptr,
    .start = nullptr,
    .stop = nullptr,
    .table_count = 0,
    .tables = nullptr,
    .watch_count = md::count(k_protocol_watches),
    .watches = k_protocol_watches,
};

// Hands over descriptors with static lifetime, so the pointers stay valid for the whole run. "cet"
// and "upnpc" bring their check callbacks along, while "protocol" and "network" bring tables and
// get their callbacks from other descriptors.
extern "C" void network_models_register(void)
{
    models_register_module("protocol", &k_protocol_model);
    models_register_module("network", &k_network_model);
    models_register_module("cet", &k_cet_model);
    models_register_module("upnpc", &k_upnpc_model);
}
