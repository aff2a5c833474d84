// The device service's setters: pass-through rows that turn the SOAP request
// into a request of the data store's JSON API (run as root by the bridge)
// and answer from the store's "error_code" (docs/onvif.md).
//
// Two actions are refused outright: SetUser (the accounts change through the
// local API only; the ONVIF account cannot rewrite another one) and
// SetSystemFactoryDefault (nothing behind it resets the device).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "network/network_models.h"
#include "platform/time_calibration.h"
#include "onvif/onvif.h"
#include "onvif/onvif_body.h"
#include "onvif/soap.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

namespace {

// Time before which a requested clock is refused (1999-12-31 16:00:00 UTC).
constexpr int64_t k_min_time = 946655999;

using onvif_body::each_tag;

// soap_tag_compare reports a match as 1, not as 0 the way strcmp does, so the result is tested
// against 1 here and the handlers can use a plain bool.
bool is(const char *tag, const char *name) { return soap_tag_compare(tag, name) == 1; }

// Returns null when the object cannot be allocated, so callers test the result before adding
// sections to it.
json_object *set_request() { json_object *r = jso_new_obj(); if (r) jso_add_string(r, "method", "set"); return r; }

// Writes the fault and marks the soap state as failed. The constant -1 lets a handler end with
// "return refuse(...)", which looks the same to its caller as any other failed conversion.
int refuse(soap *s, const char *value, const char *sub1, const char *sub2)
{
    soap_fault(s, value, sub1, sub2, nullptr);
    s->error = SOAP_ERROR_FAULT;
    return -1;
}

// ---- SetSystemDateAndTime

int tds_set_sys_time_xml_to_json(soap *s, json_object **req)
{
    // This has to stay ahead of the rest: the function does not just build a request, it can also
    // set the system clock further down.
    ONVIF_AUTH_OR_FAIL(s);
    // Daylight saving is stored as on only if the request asks for it and its zone text has a
    // comma. In a POSIX zone string the switching rule follows a comma, as in
    // "CST6CDT,M3.2.0,M11.1.0"; "CST-8" has none, so it gives "0".
    bool ntp = false, dst = false, tz_comma = false;
    // The slots follow the order of k_fields, so the two must change together. For 2024-05-06
    // 07:08:09 the array ends as {7, 8, 9, 2024, 5, 6}. A field missing from the request stays 0.
    int v[6] = {};   // hour, minute, second, year, month, day
    static const char *const k_fields[] = {"Hour", "Minute", "Second", "Year", "Month", "Day"};
    if (each_tag(s, 128, [&](const char *tag, const char *text) {
            if (!text)
                return;
            if (is(tag, "DateTimeType"))
                ntp = std::strcmp(text, "NTP") == 0;
            else if (is(tag, "DaylightSavings"))
                dst = std::strcmp(text, "true") == 0;
            else if (is(tag, "TZ"))
                tz_comma = std::strchr(text, ',') != nullptr;
            else
                for (int i = 0; i < 6; i++)
                    if (is(tag, k_fields[i]))
                        v[i] = std::atoi(text);
        }) != 0)
        return -1;
    // "ntp" is the default and also the outcome when cloud upload is enabled: a manual time in the
    // request is then ignored and the clock is not touched.
    const char *mode = "ntp";
    if (!ntp) {
        // Starts at 0, so if the read leaves it unwritten, upload counts as disabled and the
        // manual time is applied.
        uint32_t upload = 0;
        ds_read(CLOUD_STORAGE_UPLOAD_ENABLE_PATH, &upload, sizeof upload);
        if (upload == 0) {
            mode = "manual";
            // The date comes first in this call although the time comes first in v, hence indexes
            // 3 to 5 before 0 to 2.
            int64_t when = onvif_mktime_utc(v[3], v[4], v[5], v[0], v[1], v[2]);
            // The bound itself is refused, so 946656000 is the earliest second that passes.
            // Returning here leaves both the clock and *req unchanged.
            if (when <= k_min_time)
                return -1;
            int r = orva_set_time(static_cast<time_t>(when));
            if (r == 0) {
                ONVIF_LOG(1, "[ONVIF]set time successfully.");
                // Sent only once the clock has really been set, so listeners are not told of a
                // change that failed.
                uint32_t msg[2] = {TIME_CAL_RESULT_SET, TIME_CAL_SRC_SET_DATE};
                msg_send(MSG_TIME_CALIBRATION, msg, sizeof msg);
            } else {
                ONVIF_LOG(2, "[ONVIF]set time error: %d", r);
            }
        }
    }
    *req = set_request();
    json_object *sys = jso_new_obj(), *basic = jso_new_obj(), *d = jso_new_obj();
    if (!*req || !sys || !basic || !d) {
        ONVIF_LOG(3, "[ONVIF]jso_new_obj error.");
        // Nothing has been attached to *req yet, so each piece has to be released separately.
        jso_free_obj(sys), jso_free_obj(basic), jso_free_obj(d);
        return -1;
    }
    jso_add_string(basic, "timing_mode", mode);
    // The store's basic set takes the zone with the mode: the stored one
    // goes back unchanged (the request's zone text is not kept).
    SystemBasic stored{};
    if (ds_read(SYSTEM_BASIC_PATH, &stored, sizeof stored) > 0) {
        // The record is read as raw bytes, so both strings are terminated by hand before they are
        // used as C strings.
        stored.timezone[sizeof stored.timezone - 1] = '\0';
        stored.zone_id[sizeof stored.zone_id - 1] = '\0';
        jso_add_string(basic, "timezone", stored.timezone);
        jso_add_string(basic, "zone_id", stored.zone_id);
    }
    // "/system/dst" `enabled` is an int32 in the store.
    jso_add_string(d, "enabled", dst && tz_comma ? "1" : "0");
    // From here the parts belong to the tree under *req and must not be freed separately.
    jso_add_obj(sys, "basic", basic);
    jso_add_obj(sys, "dst", d);
    jso_add_obj(*req, "system", sys);
    return 0;
}

// ---- refused and do-actions

int tds_set_sys_factory_default_xml_to_json(soap *s, json_object **)
{
    ONVIF_AUTH_OR_FAIL(s);
    // No store request is built: the output parameter is unnamed and *req keeps its value.
    return refuse(s, "SOAP-ENV:Receiver", "ter:ActionNotSupported", nullptr);
}

// Uses the method "do" where the setters use "set", because a reboot is an action and not a stored
// value. The request is fixed and nothing is read from the SOAP body.
int tds_sys_reboot_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    *req = jso_from_string("{\"method\":\"do\",\"system\":{\"reboot\":\"null\"}}");
    return *req ? 0 : -1;
}

int tds_set_user_xml_to_json(soap *s, json_object **)
{
    ONVIF_AUTH_OR_FAIL(s);
    return refuse(s, "SOAP-ENV:Sender", "ter:OperationProhibited", "ter:FixedUser");
}

// ---- addressing

json_object *wan_static_request(json_object **st)
{
    // The text already selects the static type, so whatever a caller adds, be it DNS, gateway or
    // address, also switches the WAN to static. *st points into the returned tree: fill it in, but
    // do not free it. It is null if parsing failed.
    json_object *r = jso_from_string(
        "{\"method\":\"set\",\"protocol\":{\"wan\":{\"wan_type\":\"static\",\"proto\":\"static\"},\"static\":{}}}");
    *st = r ? jso_get(jso_get(r, "protocol"), "static") : nullptr;
    return r;
}

json_object *wan_dhcp_request()
{
    return jso_from_string("{\"method\":\"set\",\"protocol\":{\"wan\":{\"wan_type\":\"dhcp\",\"proto\":\"dhcp\"}}}");
}

int tds_set_dns_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    bool dhcp = false;
    char pri[16] = "", snd[16] = "";
    if (each_tag(s, 256, [&](const char *tag, const char *text) {
            if (!text)
                return;
            if (is(tag, "FromDHCP") && std::strcmp(text, "true") == 0)
                dhcp = true;
            else if (is(tag, "IPv4Address")) {
                if (!pri[0])
                    std::snprintf(pri, sizeof pri, "%.15s", text);
                else if (!snd[0])
                    std::snprintf(snd, sizeof snd, "%.15s", text);
            }
        }) != 0)
        return -1;
    msg_push_log(3, __func__, __LINE__, "[ONVIF]Set dns(dhcp %s):%s, %s", dhcp ? "on" : "off", pri, snd);
    // DHCP wins over addresses given in the same request; they are logged but not sent.
    if (dhcp) {
        *req = wan_dhcp_request();
        return *req ? 0 : -1;
    }
    json_object *st = nullptr;
    if (!(*req = wan_static_request(&st)) || !st)
        return -1;
    // An address that was not given is left out of the request, not sent as an empty string.
    if (pri[0])
        jso_add_string(st, "pri_dns", pri);
    if (snd[0])
        jso_add_string(st, "snd_dns", snd);
    return 0;
}

int tds_set_gateway_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    char gw[16] = "";
    if (each_tag(s, 256, [&](const char *tag, const char *text) {
            if (text && is(tag, "IPv4Address"))
                std::snprintf(gw, sizeof gw, "%.15s", text);
        }) != 0)
        return -1;
    // The current link state is needed because the request below forces the static type, which
    // matters if the address has so far come from DHCP.
    WanStatus ws{};
    if (ds_read(WAN_STATUS_PATH, &ws, sizeof ws) <= 0) {
        ONVIF_LOG(2, "[ONVIF]ds read %s error", WAN_STATUS_PATH);
        return -1;
    }
    json_object *st = nullptr;
    if (!(*req = wan_static_request(&st)) || !st)
        return -1;
    jso_add_string(st, "gateway", gw);
    if (ws.proto == LINK_TYPE_DHCP) {
        char ip[16];
        std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", ws.ipaddr[0], ws.ipaddr[1], ws.ipaddr[2], ws.ipaddr[3]);
        jso_add_string(st, "ipaddr", ip);
    }
    return 0;
}

int tds_set_network_interfaces_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    bool dhcp = false;
    char addr[16] = "";
    if (each_tag(s, 256, [&](const char *tag, const char *text) {
            if (!text)
                return;
            if (is(tag, "DHCP"))
                dhcp = std::strcmp(text, "true") == 0;
            else if (is(tag, "Address"))
                std::snprintf(addr, sizeof addr, "%.15s", text);
        }) != 0)
        return -1;
    // With DHCP on, an address in the same request is ignored.
    if (dhcp) {
        *req = wan_dhcp_request();
        return *req ? 0 : -1;
    }
    json_object *st = nullptr;
    if (!(*req = wan_static_request(&st)) || !st)
        return -1;
    jso_add_string(st, "ipaddr", addr);
    return 0;
}

int tds_set_network_protocols_xml_to_json(soap *s, json_object **req)
{
    ONVIF_AUTH_OR_FAIL(s);
    // One row per protocol name the parser accepts. module, section and option give the path of
    // the port in the store; a null module means the name is recognised but nothing is written for
    // it, as with HTTPS.
    struct Proto {
        const char *name;
        const char *module;
        const char *section;
        const char *option;
        // Set when the name is seen, then cleared by an Enabled value other than "true" or by a
        // port out of range.
        bool flag;
        int port;
    } protos[] = {{"HTTP", "uhttpd", "main", "listen_http", false, 0},
                  {"HTTPS", nullptr, nullptr, nullptr, false, 0},
                  {"RTSP", "cet", "rtsp", "port", false, 0}};
    // The row that the following Enabled and Port tags apply to. It links separate callback calls,
    // so a Name has to come before the other tags of its entry.
    Proto *cur = nullptr;
    if (each_tag(s, 256, [&](const char *tag, const char *text) {
            if (is(tag, "NetworkProtocols")) {
                // A NetworkProtocols tag forgets the previous row, so values of one entry cannot
                // land in another. It is tested before the null text check because a container tag
                // may carry no text.
                cur = nullptr;
            } else if (!text) {
                return;
            } else if (is(tag, "Name")) {
                if (cur) {
                    ONVIF_LOG(2, "[ONVIF]%s comes,but former proto is not end.", text);
                    return;
                }
                for (Proto &p : protos)
                    if (std::strcmp(p.name, text) == 0)
                        p.flag = true, cur = &p;
                // An unknown name leaves cur null, so the Enabled and Port tags of that entry are
                // logged and skipped while other entries still count.
                if (!cur)
                    ONVIF_LOG(2, "[ONVIF]Unsupport protocols = %s.", text);
            } else if (is(tag, "Enabled")) {
                if (!cur)
                    ONVIF_LOG(2, "[ONVIF]Not get a proto name.");
                else if (strcasecmp(text, "true") != 0) {
                    cur->flag = false;
                    ONVIF_LOG(1, "[ONVIF]Protoclo %s is disabled.", cur->name);
                }
            } else if (is(tag, "Port")) {
                if (!cur) {
                    ONVIF_LOG(2, "[ONVIF]Not get a proto name.");
                    return;
                }
                cur->port = std::atoi(text);
                // atoi gives 0 for text that is not a number, so "abc" is rejected here along with
                // values such as 70000.
                if (cur->port < 1 || cur->port > 65535) {
                    cur->flag = false;
                    ONVIF_LOG(2, "[ONVIF]Get port of protoclo %s fail, port = %s.", cur->name, text);
                }
            }
        }) != 0)
        return -1;
    if (!(*req = set_request())) {
        ONVIF_LOG(3, "[ONVIF]jso_new_obj error.");
        return -1;
    }
    for (const Proto &p : protos) {
        // A port of 0 means the entry had no Port tag. If no row passes, the request stays a bare
        // "set".
        if (!p.flag || p.port <= 0 || !p.module)
            continue;
        json_object *part = jso_new_obj(), *sec = jso_new_obj();
        if (!part || !sec) {
            jso_free_obj(part), jso_free_obj(sec);
            continue;
        }
        // Values go to the store as text, numbers included.
        jso_add_string_from_int(sec, p.option, p.port);
        // HTTP with port 8080 yields "uhttpd":{"main":{"listen_http":"8080"}}. Each module is
        // added as a whole object, so two rows sharing a module would need merging first.
        jso_add_obj(part, p.section, sec);
        ONVIF_LOG(1, "[ONVIF]Set %s port = %d", p.name, p.port);
        jso_add_obj(*req, p.module, part);
    }
    return 0;
}

// ---- replies: the store's code first (docs/onvif.md), then the success reply

template <const char *Tag>
int empty_reply(onvif_buf *b, void *)
{
    // The || chain stops at the first failed write, so the end tag is not attempted after a failed
    // begin tag.
    return soap_element_begin_out(b, Tag, nullptr) != 0 || soap_element_end_out(b, Tag) != 0 ? -1 : 0;
}

// These are named arrays because a string literal cannot be a template argument; empty_reply needs
// an object with static storage.
constexpr char k_time_rsp[] = "tds:SetSystemDateAndTimeResponse";
constexpr char k_user_rsp[] = "tds:SetUserResponse";
constexpr char k_factory_rsp[] = "tds:SetSystemFactoryDefaultResponse";
constexpr char k_dns_rsp[] = "tds:SetDNSResponse";
constexpr char k_gw_rsp[] = "tds:SetNetworkDefaultGatewayResponse";
constexpr char k_proto_rsp[] = "tds:SetNetworkProtocolsResponse";

int soap_out_tds_sys_reboot_rsp(onvif_buf *b, void *)
{
    return soap_element_begin_out(b, "tds:SystemRebootResponse", nullptr) != 0 ||
                   soap_element(b, "tds:Message", "Rebooting in 30 seconds", nullptr) != 0 ||
                   soap_element_end_out(b, "tds:SystemRebootResponse") != 0
               ? -1
               : 0;
}

int soap_out_tds_set_network_interfaces_rsp(onvif_buf *b, void *)
{
    // The 0 is written as a boolean and tells the client that no reboot is needed for the new
    // address.
    return soap_element_begin_out(b, "tds:SetNetworkInterfacesResponse", nullptr) != 0 ||
                   soap_element_bool_type(b, "tds:RebootNeeded", 0, nullptr) != 0 ||
                   soap_element_end_out(b, "tds:SetNetworkInterfacesResponse") != 0
               ? -1
               : 0;
}

// The body writer is a template argument, so each instance is a plain function with the same
// signature and can be registered as a callback without extra context.
template <soap_body_writer W>
int reply(soap *s, json_object *answer)
{
    // A nonzero result ends the reply here, so no success body is written for a request the store
    // turned down.
    if (onvif_answer_code_fault(s, answer) != 0)
        return -1;
    return soap_generate_xml(W, s, nullptr);
}

} // namespace

// Each row pairs the function that builds the store request with the one that turns the store's
// answer into SOAP.
extern "C" int onvif_tds_passthrough_register(void)
{
    // Results are ORed, so a failed row does not stop the later ones. Zero means that all were
    // added; a nonzero value only says that something failed, not which row.
    int r = 0;
    r |= onvif_passthrough_handle_add("tds:SetSystemDateAndTime", tds_set_sys_time_xml_to_json, reply<empty_reply<k_time_rsp>>);
    r |= onvif_passthrough_handle_add("tds:SetSystemFactoryDefault", tds_set_sys_factory_default_xml_to_json,
                                      reply<empty_reply<k_factory_rsp>>);
    r |= onvif_passthrough_handle_add("tds:SystemReboot", tds_sys_reboot_xml_to_json, reply<soap_out_tds_sys_reboot_rsp>);
    r |= onvif_passthrough_handle_add("tds:SetUser", tds_set_user_xml_to_json, reply<empty_reply<k_user_rsp>>);
    r |= onvif_passthrough_handle_add("tds:SetDNS", tds_set_dns_xml_to_json, reply<empty_reply<k_dns_rsp>>);
    r |= onvif_passthrough_handle_add("tds:SetNetworkDefaultGateway", tds_set_gateway_xml_to_json, reply<empty_reply<k_gw_rsp>>);
    r |= onvif_passthrough_handle_add("tds:SetNetworkInterfaces", tds_set_network_interfaces_xml_to_json,
                                      reply<soap_out_tds_set_network_interfaces_rsp>);
    r |= onvif_passthrough_handle_add("tds:SetNetworkProtocols", tds_set_network_protocols_xml_to_json,
                                      reply<empty_reply<k_proto_rsp>>);
    return r;
}
