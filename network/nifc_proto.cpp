// The WAN settings the phone application reads and changes, the WAN status
// answer, the pre-set hooks of `protocol` and the IP-conflict checks. Runs
// on the event loop; the asynchronous probe runs on the idle worker and
// writes only the status word of the conflict block.
#include <arpa/inet.h>
#include <string.h>

#include <atomic>

#include "core/datastore/ds_errors.h"
#include "core/models/models.h"
#include "network/network_models.h"
#include "network/nifc.h"
#include "platform/idle_worker.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/netutil.h"
#include "platform/orva_time.h"

namespace {

// Turns JSON requests into edits of the stored WAN and static-address records, and the status
// record back into JSON; a ds_read result of 0 is handled as a failed read. An asynchronous
// address check lives in g_conflict: one action fills it, arms an expiry timer and queues the
// probe, the probe stores its verdict, and a second action collects it. While that block is taken,
// another asynchronous check or a switch to DHCP is turned down, whereas a static setting clears
// it. The pre-set hooks switch automatic addressing off when a write to `protocol` calls for it.
enum { CONFLICT_NONE = -2, CONFLICT_CHECKING = 1, CONFLICT_FREE = 0, CONFLICT_IN_USE = -1 };

// Holds one check at a time. The two words are atomic because the event loop and the idle worker
// both touch them; the timer id is used on the event loop alone.
struct ConflictBlock {
    std::atomic<uint32_t> ip{0};
    std::atomic<int32_t> status{CONFLICT_NONE};
    int timer = -1;
};
ConflictBlock g_conflict;

// Leaves the timer armed, because the worker calls this too. A leftover timer is removed when the
// next check starts, or it fires and clears the block again.
void conflict_reset()
{
    g_conflict.ip = 0;
    g_conflict.status = CONFLICT_NONE;
}

// Also true once the probe has finished: a stored verdict occupies the block until something
// resets it.
bool conflict_running()
{
    return g_conflict.ip != 0 || g_conflict.status != CONFLICT_NONE;
}

// Expects network byte order and a buffer of at least INET_ADDRSTRLEN bytes.
bool dotted(uint32_t ip, char *out)
{
    return inet_ntop(AF_INET, &ip, out, INET_ADDRSTRLEN) != nullptr;
}

// An address member: 1 parsed, 0 absent, -1 present but not an address.
int parse_ip(json_object *obj, const char *key, uint32_t *out)
{
    json_object *v = jso_get(obj, key);
    if (!v)
        return 0;
    const char *t = jso_get_string_origin(v);
    in_addr a{};
    // The output is written only on success, so a caller's earlier value survives an absent or
    // malformed member.
    if (!t || inet_pton(AF_INET, t, &a) != 1)
        return -1;
    *out = a.s_addr;
    return 1;
}

// Returns nonzero on failure, which lets callers OR several results together and test them once.
int add_ip(json_object *obj, const char *key, const uint8_t *ip)
{
    char t[INET_ADDRSTRLEN];
    if (!dotted(ip4_get(ip), t))
        return -1;
    return jso_add_string(obj, key, t);
}

// Supplies the sender hardware address for the ARP probe. On false the buffer is left unfilled and
// must not be used.
bool sender_mac(uint8_t mac[6])
{
    ZtManageInfo zt{};
    if (ds_read("/zt_manage/info", &zt, sizeof zt) == 0)
        return false;
    memcpy(mac, zt.mac, 6);
    return true;
}

void conflict_timeout(void *)
{
    // The id is forgotten first because the timer has already fired; a later check would otherwise
    // delete an id that no longer belongs to it.
    g_conflict.timer = -1;
    conflict_reset();
}

// Idle worker.
void check_ip_conflict_thread(void *, void *, void *)
{
    // 16 bytes cover the 9 that get_wan_dev_name asks for.
    char dev[16];
    uint8_t mac[6];
    uint32_t ip = g_conflict.ip;
    if (get_wan_dev_name(dev) != 0 || !sender_mac(mac)) {
        // With both words cleared, the next status poll finds a different address and gets
        // DS_ERR_UNSUPPORTED instead of waiting for a verdict.
        conflict_reset();
        return;
    }
    // A zero return counts as an answer from another host, so the address is taken; every other
    // return is stored as free.
    if (arpping(ip, 0, nullptr, mac, dev, 2000) == 0) {
        g_conflict.status = CONFLICT_IN_USE;
        NIFC_LOG(2, "[NIFC]ip is in use");
    } else {
        g_conflict.status = CONFLICT_FREE;
    }
}

} // namespace

// Drops the timer id without deleting the timer, so it belongs at start-up, before a check has
// armed one.
extern "C" void nifc_proto_init(void)
{
    conflict_reset();
    g_conflict.timer = -1;
}

// check_ip_conflict exists under two sections: `protocol` starts the background probe and is
// polled, `network` probes within the call and returns the verdict directly.
extern "C" void nifc_proto_register_actions(void)
{
    ds_register_action_ex("protocol", "get_network_interfaces", nifc_get_network_interfaces, DS_ALLOW_DEFAULT);
    ds_register_action_ex("protocol", "set_network_interfaces", nifc_set_network_interfaces, DS_ALLOW_DEFAULT);
    ds_register_action_ex("protocol", "check_ip_conflict", nifc_check_ip_conflict_async, DS_ALLOW_DEFAULT);
    ds_register_action_ex("protocol", "get_ip_conflict_status", nifc_get_ip_conflict_status, DS_ALLOW_DEFAULT);
    ds_register_action_ex("network", "check_ip_conflict", nifc_check_ip_conflict, DS_ALLOW_DEFAULT);
}

extern "C" void nifc_register_pre_set_hooks(void)
{
    ds_register_pre_set_json_ex("protocol", "proto", "static", pre_set_static, DS_ALLOW_DEFAULT);
    ds_register_pre_set_json_ex("protocol", "interface", "wan", check_wan_type_change, DS_ALLOW_DEFAULT);
}

// Edits the incoming JSON in place before it is stored. An operator_info of 2 forces auto_ip to
// "off"; another integer there leaves the request alone. Without one, auto_ip is forced off if the
// request omits it or the stored setting is on. So with auto_ip stored as 0 and no operator_info,
// a request carrying "on" keeps it.
extern "C" int pre_set_static(ds_request *, int, const char *, json_object *value, int)
{
    if (!value || !json_object_is_type(value, json_type_object))
        return 0;
    ProtocolStatic st{};
    if (ds_read(PROTOCOL_STATIC_PATH, &st, sizeof st) == 0) {
        NIFC_LOG(3, "[NIFC]DS read %s failed.", PROTOCOL_STATIC_PATH);
        return -1;
    }
    json_object *op = jso_get(value, "operator_info");
    int64_t op_v = 0;
    bool has_op = op && jso_get_int(op, &op_v) == 0;
    bool has_auto = jso_get(value, "auto_ip") != nullptr;
    if ((has_op && op_v == 2) || (!has_op && (!has_auto || st.auto_ip))) {
        if (has_auto)
            jso_obj_del(value, "auto_ip");
        jso_add_string(value, "auto_ip", "off");
    }
    return 0;
}

// Returns 0 on every path, so it never reports an error to the data store; its effect is the side
// write that clears auto_ip when the WAN type really changes.
extern "C" int check_wan_type_change(ds_request *, int, const char *, json_object *value, int)
{
    if (!value || !json_object_is_type(value, json_type_object))
        return 0;
    const char *want = jso_obj_get_string_origin(value, "wan_type");
    if (!want)
        return 0;
    ProtocolWan wan{};
    if (ds_read(PROTOCOL_WAN_PATH, &wan, sizeof wan) == 0) {
        // An unreadable record is handled like a changed type, so the code goes on to the auto_ip
        // step.
        NIFC_LOG(3, "[NIFC]DS read %s failed.", PROTOCOL_WAN_PATH);
    } else {
        static const char *const k_names[] = {"dhcp", "static", "pppoe"};
        // The bound guards the table index: stored types 0 to 2 have names, and a larger one
        // counts as a change.
        if (wan.wan_type < 3 && strcmp(k_names[wan.wan_type], want) == 0)
            return 0;
    }
    json_object *op = jso_get(value, "operator_info");
    int64_t op_v = 0;
    if (op && jso_get_int(op, &op_v) == 0 && op_v != 2)
        return 0;
    ProtocolStatic st{};
    if (ds_read(PROTOCOL_STATIC_PATH, &st, sizeof st) == 0) {
        NIFC_LOG(3, "[NIFC]DS read %s failed.", "disable_auto_ip");
        return 0;
    }
    if (st.auto_ip) {
        msg_push_log(4, __func__, __LINE__, "[NIFC]Disable auto ip.");
        st.auto_ip = 0;
        // Saved without DS_FLAG_NOTIFY, unlike the writes in nifc_set_network_interfaces.
        if (!ds_advanced_write(PROTOCOL_STATIC_PATH, &st, sizeof st, DS_FLAG_SAVE))
            NIFC_LOG(3, "[NIFC]DS write %s failed.", "disable_auto_ip");
    }
    return 0;
}

extern "C" int get_wan_status(ds_request *, json_object *answer)
{
    if (!answer)
        return -1;
    WanStatus ws{};
    if (ds_read(WAN_STATUS_PATH, &ws, sizeof ws) == 0) {
        NIFC_LOG(3, "[NIFC]Read link status config fail.");
        return DS_ERR_INTERNAL;
    }
    if (ws.proto > 1)
        return DS_ERR_UNSUPPORTED;
    // Failures are collected, not returned at once, so the answer may already hold some members
    // when -1 comes back.
    int bad = 0;
    bad |= add_ip(answer, "ipaddr", ws.ipaddr);
    bad |= add_ip(answer, "netmask", ws.netmask);
    bad |= add_ip(answer, "gateway", ws.gateway);
    bad |= add_ip(answer, "pri_dns", ws.pri_dns);
    bad |= add_ip(answer, "snd_dns", ws.snd_dns);
    bad |= jso_add_int(answer, "phy_status", ws.phy_status);
    bad |= jso_add_string(answer, "proto", ws.proto == LINK_TYPE_DHCP ? "dhcp" : "static");
    bad |= jso_add_int(answer, "error_code", ws.error_code);
    bad |= jso_add_int(answer, "link_status", ws.link_status);
    int64_t up = 0;
    if (ws.link_status == LINK_UP) {
        up = (int64_t)orva_time(nullptr) - nifc_link_up_time();
        // Wall-clock time can be set back after the link came up. Up at 1000 and now 1600 gives
        // 600; now 900 would give -100 and is reported as 0.
        if (up < 0)
            up = 0;
    }
    bad |= jso_add_int(answer, "up_time", up);
    bad |= jso_add_int(answer, "up_speed", ws.up_speed);
    bad |= jso_add_int(answer, "down_speed", ws.down_speed);
    bad |= jso_add_int(answer, "pppoe_link_status", ws.pppoe_link_status);
    bad |= add_ip(answer, "pppoe_ipv4", ws.pppoe_ipv4);
    DeviceBasicInfo basic{};
    if (ds_read(DEVICE_INFO_BASIC_PATH, &basic, sizeof basic)) {
        // Six pairs of hex digits, five dashes and the terminator make 18 bytes.
        char mac[18];
        snprintf(mac, sizeof mac, "%02x-%02x-%02x-%02x-%02x-%02x", basic.mac[0], basic.mac[1], basic.mac[2],
                 basic.mac[3], basic.mac[4], basic.mac[5]);
        bad |= jso_add_string(answer, "mac", mac);
    }
    // The local server's summary of this section ("wan_type") lives here
    // too, so one hook answers the section.
    ProtocolWan wan{};
    // A failed read or a type above 1, such as pppoe, leaves the member out without failing the
    // answer.
    if (ds_read(PROTOCOL_WAN_PATH, &wan, sizeof wan) && wan.wan_type <= 1)
        bad |= jso_add_string(answer, "wan_type", wan.wan_type == LINK_TYPE_DHCP ? "dhcp" : "static");
    return bad ? -1 : 0;
}

extern "C" int nifc_get_network_interfaces(ds_request *req, json_object *)
{
    if (!req || !req->answer)
        return DS_ERR_INTERNAL;
    WanStatus ws{};
    if (ds_read(WAN_STATUS_PATH, &ws, sizeof ws) == 0)
        return DS_ERR_INTERNAL;
    if (ws.proto > 1)
        return DS_ERR_UNSUPPORTED;
    json_object *p = jso_new_obj();
    if (!p)
        return DS_ERR_INTERNAL;
    // The bitwise OR runs every call even after a failure, unlike a logical OR. C++ doesn't fix
    // the order of its operands, so the order of the members isn't guaranteed.
    int bad = add_ip(p, "ipaddr", ws.ipaddr) | add_ip(p, "netmask", ws.netmask) | add_ip(p, "gateway", ws.gateway) |
              add_ip(p, "pri_dns", ws.pri_dns) | add_ip(p, "snd_dns", ws.snd_dns) |
              jso_add_string(p, "proto", ws.proto == LINK_TYPE_DHCP ? "dhcp" : "static");
    if (bad) {
        // Until it is attached to the answer, the object belongs to this function and has to be
        // freed here.
        jso_free_obj(p);
        return DS_ERR_INTERNAL;
    }
    jso_add_obj(req->answer, "protocol", p);
    return 0;
}

// Starts from the stored records, so members the caller leaves out keep their values. Nothing is
// written until the whole request has been accepted.
extern "C" int nifc_set_network_interfaces(ds_request *, json_object *param)
{
    if (!param || !json_object_is_type(param, json_type_object))
        return DS_ERR_UNSUPPORTED;
    ProtocolWan wan{};
    ProtocolStatic st{};
    if (ds_read(PROTOCOL_WAN_PATH, &wan, sizeof wan) == 0) {
        NIFC_LOG(3, "[NIFC]DS read %s failed.", PROTOCOL_WAN_PATH);
        return DS_ERR_INTERNAL;
    }
    if (ds_read(PROTOCOL_STATIC_PATH, &st, sizeof st) == 0) {
        NIFC_LOG(3, "[NIFC]DS read %s failed.", PROTOCOL_STATIC_PATH);
        return DS_ERR_INTERNAL;
    }
    const char *proto = jso_obj_get_string_origin(param, "proto");
    uint32_t type;
    if (proto && strcmp(proto, "static") == 0) {
        // Runs before validation, so even a static request that is then refused ends a pending
        // check.
        conflict_reset();
        uint32_t v = 0;
        if (parse_ip(param, "ipaddr", &v) != 1) {
            NIFC_LOG(2, "[NIFC]Given ipaddr NULL, reject!!");
            return DS_ERR_UNSUPPORTED;
        }
        ip4_set(st.ipaddr, v);
        NIFC_LOG(1, "[NIFC]Set ip *.*.*.*");
        static const struct {
            const char *key;
            size_t off;
        } k_fields[] = {{"netmask", offsetof(ProtocolStatic, netmask)},
                        {"gateway", offsetof(ProtocolStatic, gateway)},
                        {"pri_dns", offsetof(ProtocolStatic, pri_dns)},
                        {"snd_dns", offsetof(ProtocolStatic, snd_dns)}};
        // Optional members: an absent one keeps the stored value, a malformed one refuses the
        // whole request.
        for (const auto &f : k_fields) {
            int r = parse_ip(param, f.key, &v);
            if (r < 0)
                return DS_ERR_UNSUPPORTED;
            if (r == 1) {
                ip4_set(reinterpret_cast<uint8_t *>(&st) + f.off, v);
                const uint8_t *b = reinterpret_cast<const uint8_t *>(&v);
                NIFC_LOG(1, "[NIFC]Set %s %d.%d.%d.%d", f.key, b[0], b[1], b[2], b[3]);
            }
        }
        // Checks the merged record, not just what was sent, so a new address is also tested
        // against a stored mask or gateway.
        if (check_valid_param(st.mtu, ip4_get(st.ipaddr), ip4_get(st.netmask), ip4_get(st.gateway)) != 0) {
            NIFC_LOG(2, "[NIFC]Have invalid param!");
            return DS_ERR_UNSUPPORTED;
        }
        // The address goes in before the type below, so whoever reacts to the type change finds
        // the new address already stored.
        ds_advanced_write(PROTOCOL_STATIC_PATH, &st, sizeof st, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
        type = LINK_TYPE_STATIC;
    } else if (proto && strcmp(proto, "dhcp") == 0) {
        if (conflict_running()) {
            NIFC_LOG(2, "[NIFC]IP conflict check in progress.");
            return DS_ERR_SECTION_EXISTS;
        }
        type = LINK_TYPE_DHCP;
    } else {
        NIFC_LOG(2, "[NIFC]Invalid proto param.");
        return DS_ERR_UNSUPPORTED;
    }
    wan.wan_type = type;
    wan.proto = type;
    ds_advanced_write(PROTOCOL_WAN_PATH, &wan, sizeof wan, DS_FLAG_NOTIFY | DS_FLAG_SAVE);
    return 0;
}

// Returns as soon as the probe is queued. The caller then polls nifc_get_ip_conflict_status with
// the same address.
extern "C" int nifc_check_ip_conflict_async(ds_request *req, json_object *param)
{
    if (!req)
        return DS_ERR_UNSUPPORTED;
    if (conflict_running()) {
        NIFC_LOG(2, "[NIFC]IP conflict check in progress.");
        return DS_ERR_SECTION_EXISTS;
    }
    uint32_t ip = 0;
    int r = param ? parse_ip(param, "ipaddr", &ip) : 0;
    if (r == 0)
        return DS_ERR_SECTION_NOT_FOUND;
    if (r < 0 || ip == 0)
        return DS_ERR_UNSUPPORTED;
    // Must be set before the worker is queued, since the probe takes its address from here.
    g_conflict.ip = ip;
    g_conflict.status = CONFLICT_CHECKING;
    // A timer left from an earlier check, whose verdict was already collected, would otherwise
    // clear this new one too early.
    if (g_conflict.timer > 0)
        inet_del_timer(g_conflict.timer);
    g_conflict.timer = inet_add_timer(conflict_timeout, nullptr, 12, 1);
    if (iw_add_worker(check_ip_conflict_thread, nullptr, nullptr, nullptr) != 0) {
        NIFC_LOG(3, "[NIFC]add timer failed.");
        conflict_reset();
        return DS_ERR_INTERNAL;
    }
    return 0;
}

extern "C" int nifc_get_ip_conflict_status(ds_request *req, json_object *param)
{
    if (!req || !req->answer)
        return DS_ERR_INTERNAL;
    uint32_t ip = 0;
    int r = param ? parse_ip(param, "ipaddr", &ip) : 0;
    if (r == 0)
        return DS_ERR_SECTION_NOT_FOUND;
    // Asking about a different address also discards the check, so a poller must repeat exactly
    // the address it submitted.
    if (r < 0 || ip != g_conflict.ip) {
        NIFC_LOG(2, "[NIFC]ip is not same.");
        conflict_reset();
        return DS_ERR_UNSUPPORTED;
    }
    // Read once, so the value tested and the value reported agree even if the worker finishes in
    // between.
    int32_t status = g_conflict.status;
    if (status == CONFLICT_NONE) {
        NIFC_LOG(2, "[NIFC]ip confilct status is STATUS_NONE.");
        conflict_reset();
        return DS_ERR_UNSUPPORTED;
    }
    json_object *p = jso_new_obj();
    if (!p)
        return DS_ERR_INTERNAL;
    jso_add_int(p, "status", status);
    jso_add_obj(req->answer, "protocol", p);
    // A taken address is reported once and frees the block for another try. A free verdict stays
    // until the timer, a static setting or a mismatched query clears it.
    if (status == CONFLICT_IN_USE)
        conflict_reset();
    return 0;
}

// Probes within the call and leaves g_conflict alone, so it can run beside an asynchronous check.
extern "C" int nifc_check_ip_conflict(ds_request *req, json_object *param)
{
    if (!req)
        return DS_ERR_UNSUPPORTED;
    uint32_t ip = 0;
    int r = param ? parse_ip(param, "ipaddr", &ip) : 0;
    if (r == 0)
        return DS_ERR_SECTION_NOT_FOUND;
    if (r < 0)
        return -40303;
    char dev[16];
    uint8_t mac[6];
    if (get_wan_dev_name(dev) != 0 || !sender_mac(mac))
        return DS_ERR_INTERNAL;
    // Waits 300 where the worker uses 2000, because the caller is held up for the duration.
    if (arpping(ip, 0, nullptr, mac, dev, 300) == 0) {
        char t[INET_ADDRSTRLEN];
        dotted(ip, t);
        NIFC_LOG(2, "[NIFC][%s] is in use", t);
        return -40321;
    }
    return 0;
}
