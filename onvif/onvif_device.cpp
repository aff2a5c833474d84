// The device service ("tds") rows the server answers with code of its own:
// device information, clock, scopes, discovery mode, users, host name and
// the reports of the network settings.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <utility>

#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "network/network_models.h"
#include "onvif/onvif.h"
#include "onvif/onvif_ptz.h"
#include "onvif/onvif_body.h"
#include "onvif/soap.h"
#include "platform/msg.h"
#include "platform/orva_time.h"

namespace {

// Answers the device service requests of ONVIF clients. soap_tds_handle_register ties each request
// tag to a handler, which takes what it needs from the request, reads or changes state, and passes
// a body writer with a data pointer to soap_generate_xml. Requests without arguments share
// fixed_reply, which finds its row in k_fixed by the same tag. Writers chain their calls with ||,
// so the first failure skips the rest and yields -1. The state changed here is the configurable
// scope list and the discovery mode; replies otherwise come from datastore records, network
// getters and constants.
const char k_tds_ns[] = "http://www.onvif.org/ver10/device/wsdl";

// Writes the fault and marks the request as failed, then returns -1 so that a handler can end with
// "return fail_sender(...)". It is for requests whose content is wrong; reason may be null.
int fail_sender(soap *s, const char *sub1, const char *sub2, const char *reason)
{
    soap_fault(s, "SOAP-ENV:Sender", sub1, sub2, reason);
    s->error = SOAP_ERROR_FAULT;
    return -1;
}

// The counterpart for requests the device cannot carry out, such as too many scopes. It passes no
// reason text.
int fail_receiver(soap *s, const char *sub1, const char *sub2)
{
    soap_fault(s, "SOAP-ENV:Receiver", sub1, sub2, nullptr);
    s->error = SOAP_ERROR_FAULT;
    return -1;
}

using onvif_body::each_element;

// Opens and closes a tag with nothing inside, which serves both as a whole reply body and as an
// empty child element.
int empty_element(onvif_buf *b, const char *tag)
{
    return soap_element_begin_out(b, tag, nullptr) != 0 || soap_element_end_out(b, tag) != 0 ? -1 : 0;
}

int dotted(const uint8_t a[4], char *out, size_t size)
{
    return std::snprintf(out, size, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]) > 0 ? 0 : -1;
}

// ---- fixed device capabilities

struct Attr {
    const char *name;
    const char *value;
};

// Joins the pairs into one attribute string, with a space before each pair but the first, as in
// DHCPv6="false" NTP="1". A string that does not fit buf fails the call instead of being cut. The
// longest list here, the security one, takes 285 of the 384 bytes, so check the sum when adding
// pairs.
int caps_element(onvif_buf *b, const char *tag, const Attr *attrs, size_t n)
{
    char buf[384] = "";
    for (size_t i = 0; i < n; i++)
        if (onvif_str_append_chr(buf, sizeof buf, "%s%s=\"%s\"", i ? " " : "", attrs[i].name, attrs[i].value) != 0)
            return -1;
    return soap_element_begin_out(b, tag, buf) != 0 || soap_element_end_out(b, tag) != 0 ? -1 : 0;
}

} // namespace

// Writes the capabilities as attributes of three child elements. It is used inside
// GetServiceCapabilitiesResponse and, through k_services, inside GetServices, which is why the
// signature matches the caps member of ServiceRow. A null with_ns counts as zero.
extern "C" int soap_out_tds_capabilities(onvif_buf *b, const int *with_ns)
{
    static const Attr k_net[] = {{"DHCPv6", "false"},        {"NTP", "1"},
                                 {"HostnameFromDHCP", "false"}, {"Dot1XConfigurations", "0"},
                                 {"Dot11Configuration", "true"}, {"DynDNS", "false"},
                                 {"IPVersion6", "false"},    {"ZeroConfiguration", "false"},
                                 {"IPFilter", "false"}};
    static const Attr k_sec[] = {
        {"RELToken", "false"},          {"HttpDigest", "false"},     {"UsernameToken", "true"},
        {"KerberosToken", "false"},     {"SAMLToken", "false"},      {"X.509Token", "false"},
        {"RemoteUserHandling", "false"}, {"Dot1X", "false"},         {"DefaultAccessPolicy", "false"},
        {"AccessPolicyConfig", "false"}, {"OnboardKeyGeneration", "false"}, {"TLS1.2", "false"},
        {"TLS1.1", "false"},            {"TLS1.0", "false"}};
    static const Attr k_sys[] = {
        {"HttpSupportInformation", "false"}, {"HttpSystemLogging", "false"}, {"HttpSystemBackup", "false"},
        {"HttpFirmwareUpgrade", "false"},    {"FirmwareUpgrade", "false"},   {"SystemLogging", "false"},
        {"SystemBackup", "false"},           {"RemoteDiscovery", "false"},   {"DiscoveryBye", "true"},
        {"DiscoveryResolve", "false"}};
    char ns[160] = "";
    if (with_ns && *with_ns)
        onvif_attr_append(ns, sizeof ns, "xmlns:tds", k_tds_ns);
    // An empty ns is passed as a null pointer, the form used throughout for an element without
    // attributes.
    return soap_element_begin_out(b, "tds:Capabilities", ns[0] ? ns : nullptr) != 0 ||
                   caps_element(b, "tds:Network", k_net, sizeof k_net / sizeof *k_net) != 0 ||
                   caps_element(b, "tds:Security", k_sec, sizeof k_sec / sizeof *k_sec) != 0 ||
                   caps_element(b, "tds:System", k_sys, sizeof k_sys / sizeof *k_sys) != 0 ||
                   soap_element_end_out(b, "tds:Capabilities") != 0
               ? -1
               : 0;
}

// Writes the time before the date. struct tm counts years from 1900 and months from 0, so tm_year
// 100 with tm_mon 0 is written as year 2000, month 1.
extern "C" int soap_out_date_time_element(onvif_buf *b, const struct tm *t)
{
    return soap_element_begin_out(b, "tt:Time", nullptr) != 0 || soap_element_int_type(b, "tt:Hour", t->tm_hour, nullptr) != 0 ||
                   soap_element_int_type(b, "tt:Minute", t->tm_min, nullptr) != 0 ||
                   soap_element_int_type(b, "tt:Second", t->tm_sec, nullptr) != 0 ||
                   soap_element_end_out(b, "tt:Time") != 0 || soap_element_begin_out(b, "tt:Date", nullptr) != 0 ||
                   soap_element_int_type(b, "tt:Year", t->tm_year + 1900, nullptr) != 0 ||
                   soap_element_int_type(b, "tt:Month", t->tm_mon + 1, nullptr) != 0 ||
                   soap_element_int_type(b, "tt:Day", t->tm_mday, nullptr) != 0 || soap_element_end_out(b, "tt:Date") != 0
               ? -1
               : 0;
}

namespace {

// ---- rows

int soap_out_tds_get_serv_cap_rsp(onvif_buf *b, void *)
{
    // Zero leaves the xmlns:tds declaration off the inner element, unlike in GetServices.
    int no_ns = 0;
    return soap_element_begin_out(b, "tds:GetServiceCapabilitiesResponse", nullptr) != 0 ||
                   soap_out_tds_capabilities(b, &no_ns) != 0 ||
                   soap_element_end_out(b, "tds:GetServiceCapabilitiesResponse") != 0
               ? -1
               : 0;
}

// The strings of one GetDeviceInformation reply, copied out of the datastore records. The array
// sizes set how much is reported: hardware keeps 13 characters, manufacturer 14 and serial 15.
struct DevInfo {
    char model[64];
    char firmware[64];
    char hardware[14];
    char manufacturer[15];
    char serial[16];
};

int soap_out_tds_get_dev_info_rsp(onvif_buf *b, void *data)
{
    const DevInfo *d = static_cast<const DevInfo *>(data);
    char model[128];
    // The prefix is added only here, so the model in DevInfo stays as it was read. The buffer has
    // room for the prefix and the full 63 characters.
    std::snprintf(model, sizeof model, "Vorn %s", d->model);
    return soap_element_begin_out(b, "tds:GetDeviceInformationResponse", nullptr) != 0 ||
                   soap_element(b, "tds:Manufacturer", d->manufacturer, nullptr) != 0 ||
                   soap_element(b, "tds:Model", model, nullptr) != 0 ||
                   soap_element(b, "tds:FirmwareVersion", d->firmware, nullptr) != 0 ||
                   soap_element(b, "tds:SerialNumber", d->serial, nullptr) != 0 ||
                   soap_element(b, "tds:HardwareId", d->hardware, nullptr) != 0 ||
                   soap_element_end_out(b, "tds:GetDeviceInformationResponse") != 0
               ? -1
               : 0;
}

int soap_tds_get_dev_info_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    DeviceInfo info{};
    BrandSpecInfo brand{};
    // Both records are needed: if either read gives nothing, the handler fails before it builds
    // any part of the reply.
    if (ds_read(DEVICE_INFO_INFO_PATH, &info, sizeof info) <= 0 || ds_read("/brand_spec/info", &brand, sizeof brand) <= 0)
        return -1;
    DevInfo d{};
    // The precision limits how many characters are read from the source as well as how many are
    // written, so the copy does not depend on a terminator within that count. It is one less than
    // the target to leave room for its own terminator.
    std::snprintf(d.model, sizeof d.model, "%.*s", static_cast<int>(sizeof d.model - 1), info.device_model);
    std::snprintf(d.firmware, sizeof d.firmware, "%.*s", static_cast<int>(sizeof d.firmware - 1), info.sw_version);
    std::snprintf(d.hardware, sizeof d.hardware, "%.*s", static_cast<int>(sizeof d.hardware - 1), info.hw_version);
    std::snprintf(d.manufacturer, sizeof d.manufacturer, "%.*s", static_cast<int>(sizeof d.manufacturer - 1),
                  brand.manufacturer[0] ? brand.manufacturer : "Ostrel");
    char mac[16];
    if (onvif_get_mac_str(mac, sizeof mac, 0) != 0)
        return -1;
    // The serial number is the MAC text without its first four characters: 001122334455 would give
    // 22334455. The text must therefore have at least four characters.
    std::snprintf(d.serial, sizeof d.serial, "%s", mac + 4);
    return soap_generate_xml(soap_out_tds_get_dev_info_rsp, s, &d);
}

// Data for one clock reply: the stored settings, and a single moment broken down both as UTC and
// as local time.
struct SysTime {
    SystemBasic basic;
    struct tm utc, local;
};

int soap_out_tds_get_sys_time_rsp(onvif_buf *b, void *data)
{
    const SysTime *t = static_cast<const SysTime *>(data);
    char tz[33];
    // At most 32 characters of the timezone field are taken, which with the terminator fills tz
    // exactly.
    std::snprintf(tz, sizeof tz, "%.*s", 32, t->basic.timezone);
    return soap_element_begin_out(b, "tds:GetSystemDateAndTimeResponse", nullptr) != 0 ||
                   soap_element_begin_out(b, "tds:SystemDateAndTime", nullptr) != 0 ||
                   soap_element(b, "tt:DateTimeType", t->basic.timing_mode == 1 ? "NTP" : "Manual", nullptr) != 0 ||
                   soap_element_bool_type(b, "tt:DaylightSavings", 0, nullptr) != 0 ||
                   soap_element_begin_out(b, "tt:TimeZone", nullptr) != 0 || soap_element(b, "tt:TZ", tz, nullptr) != 0 ||
                   soap_element_end_out(b, "tt:TimeZone") != 0 ||
                   soap_element_begin_out(b, "tt:UTCDateTime", nullptr) != 0 ||
                   soap_out_date_time_element(b, &t->utc) != 0 || soap_element_end_out(b, "tt:UTCDateTime") != 0 ||
                   soap_element_begin_out(b, "tt:LocalDateTime", nullptr) != 0 ||
                   soap_out_date_time_element(b, &t->local) != 0 ||
                   soap_element_end_out(b, "tt:LocalDateTime") != 0 ||
                   soap_element_end_out(b, "tds:SystemDateAndTime") != 0 ||
                   soap_element_end_out(b, "tds:GetSystemDateAndTimeResponse") != 0
               ? -1
               : 0;
}

int soap_tds_get_sys_time_handle(soap *s)
{
    SysTime t{};
    // Without the settings record there is no time mode or zone to report, so the request is
    // marked as a fault before the clock is read.
    if (ds_read(SYSTEM_BASIC_PATH, &t.basic, sizeof t.basic) <= 0) {
        s->error = SOAP_ERROR_FAULT;
        return -1;
    }
    // The clock is read once and converted twice. Two separate reads could fall on either side of
    // a second and make the UTC and local times disagree.
    time_t now = orva_time(nullptr);
    gmtime_r(&now, &t.utc);
    orva_localtime_r(&now, &t.local);
    return soap_generate_xml(soap_out_tds_get_sys_time_rsp, s, &t);
}

// ---- scopes

struct ScopesReq {
    // The number of scopes seen in the request, which may be larger than the array e. Compare it
    // with ONVIF_CONFIG_SCOPES_MAX before using it as a loop limit.
    int32_t count;
    struct {
        uint32_t fixed;
        char text[ONVIF_SCOPE_SIZE];
    } e[ONVIF_CONFIG_SCOPES_MAX];
};

// Collects the scope texts of a request whichever of the two element names it uses, "Scopes" first
// and then "ScopeItem". It returns -1 if reading fails or if no scope was found, so callers that
// go on have at least one.
int scopes_req_parse(soap *s, ScopesReq *r)
{
    std::memset(r, 0, sizeof *r);
    auto take = [&](const char *text) {
        if (r->count < ONVIF_CONFIG_SCOPES_MAX)
            std::snprintf(r->e[r->count].text, ONVIF_SCOPE_SIZE, "%s", text);
        // Counts also those that were not stored. This is how callers can tell that a request
        // named too many, instead of acting on the first few.
        r->count++;
    };
    if (each_element(s, "Scopes", ONVIF_SCOPE_SIZE, take) != 0 || each_element(s, "ScopeItem", ONVIF_SCOPE_SIZE, take) != 0)
        return -1;
    return r->count > 0 ? 0 : -1;
}

// Compares whole texts, not prefixes, because strncmp also stops at a terminator and finds a
// difference if only one text ends there.
bool is_fixed_scope(const char *text)
{
    for (const char *sc : onvif_scope_table)
        if (std::strncmp(sc, text, ONVIF_SCOPE_SIZE) == 0)
            return true;
    return false;
}

// Walks the configurable list only; fixed scopes are looked up separately by is_fixed_scope.
bool in_config_list(const char *text)
{
    for (const onvif_list *n = onvif_config_scope_list; n; n = n->next)
        if (std::strncmp(static_cast<const char *>(n->data), text, ONVIF_SCOPE_SIZE) == 0)
            return true;
    return false;
}

// Gives the list its own heap copy, because the request's texts lie in a handler's local ScopesReq
// and are gone when it returns. If the push fails, the copy still belongs to this function and is
// freed here.
int push_scope_copy(const char *text)
{
    char *c = static_cast<char *>(std::calloc(1, ONVIF_SCOPE_SIZE));
    if (!c) {
        ONVIF_LOG(3, "[ONVIF]malloc scopes failed.");
        return -1;
    }
    std::snprintf(c, ONVIF_SCOPE_SIZE, "%s", text);
    if (onvif_list_push(&onvif_config_scope_list, c) != 0) {
        std::free(c);
        return -1;
    }
    return 0;
}

// The configurable scopes in list order (the last added first).
int write_config_scopes(onvif_buf *b, const onvif_list *n)
{
    for (; n; n = n->next)
        if (soap_element_begin_out(b, "tds:Scopes", nullptr) != 0 ||
            soap_element(b, "tt:ScopeDef", "Configurable", nullptr) != 0 ||
            soap_element(b, "tt:ScopeItem", static_cast<const char *>(n->data), nullptr) != 0 ||
            soap_element_end_out(b, "tds:Scopes") != 0)
            return -1;
    return 0;
}

// Lists the fixed table first and the configurable scopes after it. The ScopeDef value tells the
// client which ones it may change.
int soap_out_tds_get_scopes_rsp(onvif_buf *b, void *)
{
    if (soap_element_begin_out(b, "tds:GetScopesResponse", nullptr) != 0)
        return -1;
    for (const char *sc : onvif_scope_table)
        if (soap_element_begin_out(b, "tds:Scopes", nullptr) != 0 || soap_element(b, "tt:ScopeDef", "Fixed", nullptr) != 0 ||
            soap_element(b, "tt:ScopeItem", sc, nullptr) != 0 || soap_element_end_out(b, "tds:Scopes") != 0)
            return -1;
    return write_config_scopes(b, onvif_config_scope_list) != 0 || soap_element_end_out(b, "tds:GetScopesResponse") != 0 ? -1 : 0;
}

int get_tds_scopes(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    return soap_generate_xml(soap_out_tds_get_scopes_rsp, s, nullptr);
}

int soap_out_tds_set_scopes_rsp(onvif_buf *b, void *) { return empty_element(b, "tds:SetScopesResponse"); }
int soap_out_tds_add_scopes_rsp(onvif_buf *b, void *) { return empty_element(b, "tds:AddScopesResponse"); }

// The scopes a SetScopes or AddScopes writes: 0, or -1 (with the
// TooManyScopes fault when there are more than `room`, the ScopeOverwrite
// fault when one is a fixed scope).
int scopes_to_write(soap *s, ScopesReq *r, int room)
{
    if (scopes_req_parse(s, r) != 0)
        return -1;
    // This has to come before the loop. room is never above ONVIF_CONFIG_SCOPES_MAX, so a count
    // that passes is also within the array e.
    if (r->count > room)
        return fail_receiver(s, "ter:Action", "ter:TooManyScopes");
    for (int i = 0; i < r->count; i++)
        if (is_fixed_scope(r->e[i].text))
            return fail_sender(s, "ter:OperationProhibited", "ter:ScopeOverwrite", nullptr);
    return 0;
}

int soap_tds_set_scopes_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    ScopesReq r;
    if (scopes_to_write(s, &r, ONVIF_CONFIG_SCOPES_MAX) != 0)
        return -1;
    // The old list is dropped only after the whole request has been checked, so a request with too
    // many scopes or a fixed one leaves the current scopes in place.
    onvif_list_free(&onvif_config_scope_list, nullptr);
    for (int i = 0; i < r.count; i++)
        if (push_scope_copy(r.e[i].text) != 0)
            return -1;
    return soap_generate_xml(soap_out_tds_set_scopes_rsp, s, nullptr);
}

int soap_tds_add_scopes_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    ScopesReq r;
    // The room is what the list has left. A named scope that is already in the list still counts
    // against it: with a maximum of two and one scope held, a request naming two is refused even
    // if one of them is the held one.
    if (scopes_to_write(s, &r, ONVIF_CONFIG_SCOPES_MAX - onvif_list_count(onvif_config_scope_list)) != 0)
        return -1;
    for (int i = 0; i < r.count; i++)
        if (!in_config_list(r.e[i].text) && push_scope_copy(r.e[i].text) != 0)
            return -1;
    return soap_generate_xml(soap_out_tds_add_scopes_rsp, s, nullptr);
}

// Echoes the scopes from the request itself, since by now they are no longer in the list. The
// handler has already checked that count is within the array.
int soap_out_tds_rm_scopes_rsp(onvif_buf *b, void *data)
{
    const ScopesReq *r = static_cast<const ScopesReq *>(data);
    if (soap_element_begin_out(b, "tds:RemoveScopesResponse", nullptr) != 0)
        return -1;
    for (int i = 0; i < r->count; i++)
        if (soap_element(b, "tds:ScopeItem", r->e[i].text, nullptr) != 0)
            return -1;
    return soap_element_end_out(b, "tds:RemoveScopesResponse");
}

// Returns zero when the two scopes are the same text, the match onvif_list_remove is used for
// here.
int scope_cmp(const void *a, const void *b) { return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)); }

int soap_tds_rm_scopes_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    ScopesReq r;
    if (scopes_req_parse(s, &r) != 0)
        return -1;
    // The list holds two at most: naming more cannot be honoured either.
    if (r.count > ONVIF_CONFIG_SCOPES_MAX)
        return fail_receiver(s, "ter:Action", "ter:TooManyScopes");
    // Each scope is checked before any is removed, so a request with one bad item changes nothing.
    // A fixed scope is tested first to give FixedScope; it would otherwise be reported as NoScope
    // unless the list held it too.
    for (int i = 0; i < r.count; i++) {
        if (is_fixed_scope(r.e[i].text))
            return fail_sender(s, "ter:OperationProhibited", "ter:FixedScope", nullptr);
        if (!in_config_list(r.e[i].text))
            return fail_sender(s, "ter:InvalidArgVal", "ter:NoScope", nullptr);
    }
    for (int i = 0; i < r.count; i++) {
        onvif_list *n = onvif_list_remove(&onvif_config_scope_list, r.e[i].text, scope_cmp);
        // The removed node and its text belong to the caller and are freed here. The result is
        // null when the request names the same scope twice: both pass the check above, but the
        // second removal finds nothing.
        if (n) {
            std::free(n->data);
            std::free(n);
        }
    }
    return soap_generate_xml(soap_out_tds_rm_scopes_rsp, s, &r);
}

// ---- discovery mode

int soap_out_tds_get_discv_mode_rsp(onvif_buf *b, void *)
{
    return soap_element_begin_out(b, "tds:GetDiscoveryModeResponse", nullptr) != 0 ||
                   soap_element(b, "tds:DiscoveryMode", onvif_get_dis_mode() ? "NonDiscoverable" : "Discoverable",
                                nullptr) != 0 ||
                   soap_element_end_out(b, "tds:GetDiscoveryModeResponse") != 0
               ? -1
               : 0;
}

int soap_tds_get_discv_mode_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    return soap_generate_xml(soap_out_tds_get_discv_mode_rsp, s, nullptr);
}

int soap_out_tds_set_discv_mode_rsp(onvif_buf *b, void *) { return empty_element(b, "tds:SetDiscoveryModeResponse"); }

int soap_tds_set_discv_mode_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    // Starts as discoverable, so a request in which neither known value is seen sets that mode.
    int code = 0;
    if (each_element(s, "DiscoveryMode", 128, [&](const char *t) {
            // The counts are the lengths of the two words, so these are prefix tests. Neither word
            // begins with the other, so their order does not matter. If the element occurs more
            // than once, the last known value wins.
            if (std::strncmp(t, "Discoverable", 12) == 0)
                code = 0;
            else if (std::strncmp(t, "NonDiscoverable", 15) == 0)
                code = 1;
        }) != 0)
        return -1;
    // The mode is stored before the reply is built, so a failed store gives no success reply.
    if (onvif_set_dis_mode(code) != 0)
        return -1;
    return soap_generate_xml(soap_out_tds_set_discv_mode_rsp, s, nullptr);
}

// ---- users (names and levels only: no password is ever written)

int user_element(onvif_buf *b, const char *name, const char *level)
{
    return soap_element_begin_out(b, "tds:User", nullptr) != 0 || soap_element(b, "tt:Username", name, nullptr) != 0 ||
                   soap_element(b, "tt:UserLevel", level, nullptr) != 0 || soap_element_end_out(b, "tds:User") != 0
               ? -1
               : 0;
}

// Reads the numbered records table_1, table_2 and so on up to USER_TABLE_SIZE and writes each used
// one with the given level. A record that cannot be read or has no name is an unused slot and is
// skipped, so gaps in the table do not end the list.
int list_accounts(onvif_buf *b, const char *table, const char *level)
{
    for (int i = 1; i <= USER_TABLE_SIZE; i++) {
        char path[64];
        UserAccount a{};
        std::snprintf(path, sizeof path, "%s_%d", table, i);
        if (ds_read(path, &a, sizeof a) <= 0 || !a.username[0])
            continue;
        // Forces an end on the stored name before it is used as a string, in case the record fills
        // the whole field.
        a.username[sizeof a.username - 1] = '\0';
        if (user_element(b, a.username, level) != 0)
            return -1;
    }
    return 0;
}

int soap_out_tds_get_users_rsp(onvif_buf *b, void *)
{
    UserAccount root{};
    // The root account must be readable, otherwise there is no reply. The admin and guest tables
    // may be empty, since list_accounts skips missing records.
    if (ds_read(USER_ROOT_PATH, &root, sizeof root) <= 0) {
        ONVIF_LOG(2, "[ONVIF]ds_read %s or %s or %s fail.", USER_ROOT_PATH, USER_ADMIN_TABLE_PATH, USER_GUEST_TABLE_PATH);
        return -1;
    }
    root.username[sizeof root.username - 1] = '\0';
    return soap_element_begin_out(b, "tds:GetUsersResponse", nullptr) != 0 ||
                   user_element(b, root.username, "Administrator") != 0 ||
                   list_accounts(b, USER_ADMIN_TABLE_PATH, "Operator") != 0 ||
                   list_accounts(b, USER_GUEST_TABLE_PATH, "User") != 0 ||
                   soap_element_end_out(b, "tds:GetUsersResponse") != 0
               ? -1
               : 0;
}

// ---- host name, DNS, NTP, interfaces, protocols, gateway

int soap_out_tds_get_hostname_rsp(onvif_buf *b, void *)
{
    return soap_element_begin_out(b, "tds:GetHostnameResponse", nullptr) != 0 ||
                   soap_element_begin_out(b, "tds:HostnameInformation", nullptr) != 0 ||
                   soap_element_bool_type(b, "tt:FromDHCP", 0, nullptr) != 0 ||
                   soap_element(b, "tt:Name", ONVIF_HOSTNAME, nullptr) != 0 || empty_element(b, "tt:Extension") != 0 ||
                   soap_element_end_out(b, "tds:HostnameInformation") != 0 ||
                   soap_element_end_out(b, "tds:GetHostnameResponse") != 0
               ? -1
               : 0;
}

int soap_out_tds_set_hostname_rsp(onvif_buf *b, void *) { return empty_element(b, "tds:SetHostnameResponse"); }

int soap_tds_set_hostname_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    // Stays empty if the request has no Name element, and then goes through the same comparison as
    // any other name.
    char name[128] = "";
    if (each_element(s, "Name", sizeof name, [&](const char *t) { std::snprintf(name, sizeof name, "%s", t); }) != 0)
        return -1;
    // The host name is fixed: a request is accepted only if it names ONVIF_HOSTNAME exactly, and
    // then nothing needs storing. Any other name gets the InvalidHostname fault.
    if (std::strcmp(name, ONVIF_HOSTNAME) != 0)
        return fail_sender(s, "ter:InvalidArgVal", "ter:InvalidHostname", "Invalid name");
    return soap_generate_xml(soap_out_tds_set_hostname_rsp, s, nullptr);
}

int soap_out_tds_get_dns_rsp(onvif_buf *b, void *)
{
    WanStatus ws{};
    if (ds_read(WAN_STATUS_PATH, &ws, sizeof ws) <= 0)
        return -1;
    // The WAN protocol decides both the FromDHCP flag and the name of the element around the
    // servers, so the two cannot contradict each other.
    bool dhcp = ws.proto == LINK_TYPE_DHCP;
    // both holds two full addresses exactly: 15 characters, a space, 15 more and the terminator
    // make 32.
    char pri[16], snd[16], both[32];
    dotted(ws.pri_dns, pri, sizeof pri);
    dotted(ws.snd_dns, snd, sizeof snd);
    std::snprintf(both, sizeof both, "%s %s", pri, snd);
    const char *list = dhcp ? "tt:DNSFromDHCP" : "tt:DNSManual";
    return soap_element_begin_out(b, "tds:GetDNSResponse", nullptr) != 0 ||
                   soap_element_begin_out(b, "tds:DNSInformation", nullptr) != 0 ||
                   soap_element_bool_type(b, "tt:FromDHCP", dhcp, nullptr) != 0 ||
                   soap_element(b, "tt:SearchDomain", "domain.name", nullptr) != 0 ||
                   soap_element_begin_out(b, list, nullptr) != 0 || soap_element(b, "tt:Type", "IPv4", nullptr) != 0 ||
                   soap_element(b, "tt:IPv4Address", both, nullptr) != 0 || soap_element_end_out(b, list) != 0 ||
                   soap_element_end_out(b, "tds:DNSInformation") != 0 || soap_element_end_out(b, "tds:GetDNSResponse") != 0
               ? -1
               : 0;
}

int soap_out_tds_get_ntp_rsp(onvif_buf *b, void *)
{
    WanStatus ws{};
    SystemNtp ntp{};
    // Both records are required, the WAN status for the DHCP flag and the NTP record for the
    // server.
    if (ds_read(WAN_STATUS_PATH, &ws, sizeof ws) <= 0 || ds_read(SYSTEM_NTP_PATH, &ntp, sizeof ntp) <= 0) {
        ONVIF_LOG(2, "[ONVIF]ds_read %s or %s fail.", WAN_STATUS_PATH, SYSTEM_NTP_PATH);
        return -1;
    }
    ntp.server[sizeof ntp.server - 1] = '\0';
    bool dhcp = ws.proto == LINK_TYPE_DHCP;
    // As with DNS, one variable names the opening and the closing tag, which keeps the pair
    // matched whichever form is chosen.
    const char *list = dhcp ? "tt:NTPFromDHCP" : "tt:NTPManual";
    return soap_element_begin_out(b, "tds:GetNTPResponse", nullptr) != 0 ||
                   soap_element_begin_out(b, "tds:NTPInformation", nullptr) != 0 ||
                   soap_element_bool_type(b, "tt:FromDHCP", dhcp, nullptr) != 0 ||
                   soap_element_begin_out(b, list, nullptr) != 0 || soap_element(b, "tt:Type", "IPv4", nullptr) != 0 ||
                   soap_element(b, "tt:IPv4Address", ntp.server, nullptr) != 0 || soap_element_end_out(b, list) != 0 ||
                   soap_element_end_out(b, "tds:NTPInformation") != 0 || soap_element_end_out(b, "tds:GetNTPResponse") != 0
               ? -1
               : 0;
}

int soap_out_tds_set_ntp_rsp(onvif_buf *b, void *) { return empty_element(b, "tds:SetNTPResponse"); }

int soap_out_tds_get_network_if_rsp(onvif_buf *b, void *)
{
    char ip[32], mac[24];
    // Reads the addresses before anything is written to the buffer, so a failure here leaves no
    // half-written body.
    if (onvif_get_ip_str(ip, sizeof ip) != 0 || onvif_get_mac_str(mac, sizeof mac, 1) != 0)
        return -1;
    // The mask is brought into host order so that its first address byte is in the top bits, where
    // the loop below starts.
    uint32_t mask = ntohl(onvif_get_netmask());
    int prefix = 0;
    while (prefix < 32 && (mask & (0x80000000u >> prefix)))
        prefix++;
    char attrs[32] = "";
    // The token is the same fixed name that is written as tt:Name below.
    onvif_attr_append(attrs, sizeof attrs, "token", "eth0");
    return soap_element_begin_out(b, "tds:GetNetworkInterfacesResponse", nullptr) != 0 ||
                   soap_element_begin_out(b, "tds:NetworkInterfaces", attrs) != 0 ||
                   soap_element_bool_type(b, "tt:Enabled", 1, nullptr) != 0 ||
                   soap_element_begin_out(b, "tt:Info", nullptr) != 0 || soap_element(b, "tt:Name", "eth0", nullptr) != 0 ||
                   soap_element(b, "tt:HwAddress", mac, nullptr) != 0 ||
                   soap_element_int_type(b, "tt:MTU", static_cast<int>(onvif_get_mtu()), nullptr) != 0 ||
                   soap_element_end_out(b, "tt:Info") != 0 || soap_element_begin_out(b, "tt:IPv4", nullptr) != 0 ||
                   soap_element_bool_type(b, "tt:Enabled", 1, nullptr) != 0 ||
                   soap_element_begin_out(b, "tt:Config", nullptr) != 0 ||
                   soap_element_begin_out(b, "tt:Manual", nullptr) != 0 || soap_element(b, "tt:Address", ip, nullptr) != 0 ||
                   soap_element_int_type(b, "tt:PrefixLength", prefix, nullptr) != 0 ||
                   soap_element_end_out(b, "tt:Manual") != 0 || soap_element_bool_type(b, "tt:DHCP", 0, nullptr) != 0 ||
                   soap_element_end_out(b, "tt:Config") != 0 || soap_element_end_out(b, "tt:IPv4") != 0 ||
                   soap_element_end_out(b, "tds:NetworkInterfaces") != 0 ||
                   soap_element_end_out(b, "tds:GetNetworkInterfacesResponse") != 0
               ? -1
               : 0;
}

// The ports handed from the handler to the writer. http and rtsp hold read values only when ok is
// true.
struct Ports {
    bool ok;
    uint16_t http, rtsp;
};

int proto_element(onvif_buf *b, const char *name, int port)
{
    return soap_element_begin_out(b, "tds:NetworkProtocols", nullptr) != 0 || soap_element(b, "tt:Name", name, nullptr) != 0 ||
                   soap_element_bool_type(b, "tt:Enabled", 1, nullptr) != 0 ||
                   soap_element_int_type(b, "tt:Port", port, nullptr) != 0 ||
                   soap_element_end_out(b, "tds:NetworkProtocols") != 0
               ? -1
               : 0;
}

int soap_out_tds_get_network_proto_rsp(onvif_buf *b, void *data)
{
    const Ports *p = static_cast<const Ports *>(data);
    if (soap_element_begin_out(b, "tds:GetNetworkProtocolsResponse", nullptr) != 0)
        return -1;
    // With ok false the response element is written without any protocol entry, which is still a
    // complete reply and not a failure.
    if (p->ok && (proto_element(b, "HTTP", p->http) != 0 || proto_element(b, "RTSP", p->rtsp) != 0))
        return -1;
    return soap_element_end_out(b, "tds:GetNetworkProtocolsResponse");
}

int soap_tds_get_network_proto_handle(soap *s)
{
    ONVIF_AUTH_OR_FAIL(s);
    Ports p{};
    uint16_t web[8] = {};
    CetPort rtsp{};
    // The second record is read only if the first succeeded, and ok needs both. One missing record
    // therefore leaves out both protocols, not just its own.
    p.ok = ds_read("/uhttpd/main", web, sizeof web) > 0 && ds_read("/cet/rtsp", &rtsp, sizeof rtsp) > 0;
    if (p.ok) {
        // The HTTP port is the first 16-bit value of the record. The RTSP port is likewise taken
        // from the first two bytes of its record, by memcpy so that the type of CetPort does not
        // matter.
        p.http = web[0];
        std::memcpy(&p.rtsp, &rtsp, sizeof p.rtsp);
    } else {
        ONVIF_LOG(2, "[ONVIF]ds read %s or %s fail.\n", "/uhttpd/main", "/cet/rtsp");
    }
    return soap_generate_xml(soap_out_tds_get_network_proto_rsp, s, &p);
}

int soap_out_tds_get_network_def_gateway_rsp(onvif_buf *b, void *)
{
    ProtocolStatic st{};
    // The gateway comes from the static address settings, not from the WAN status record used for
    // DNS and NTP.
    if (ds_read(PROTOCOL_STATIC_PATH, &st, sizeof st) <= 0)
        return -1;
    char gw[16];
    dotted(st.gateway, gw, sizeof gw);
    return soap_element_begin_out(b, "tds:GetNetworkDefaultGatewayResponse", nullptr) != 0 ||
                   soap_element_begin_out(b, "tds:NetworkGateway", nullptr) != 0 ||
                   soap_element(b, "tt:IPv4Address", gw, nullptr) != 0 ||
                   soap_element_end_out(b, "tds:NetworkGateway") != 0 ||
                   soap_element_end_out(b, "tds:GetNetworkDefaultGatewayResponse") != 0
               ? -1
               : 0;
}

int soap_out_tds_get_wsdl_url_rsp(onvif_buf *b, void *)
{
    return soap_element_begin_out(b, "tds:GetWsdlUrlResponse", nullptr) != 0 ||
                   soap_element(b, "tds:WsdlUrl", "http://www.onvif.org/ver10/", nullptr) != 0 ||
                   soap_element_end_out(b, "tds:GetWsdlUrlResponse") != 0
               ? -1
               : 0;
}

int soap_out_tds_get_dot_cap_rsp(onvif_buf *b, void *)
{
    // The capabilities element is present but empty, so the reply has its expected frame and
    // states no details.
    return soap_element_begin_out(b, "tds:GetDot11CapabilitiesResponse", nullptr) != 0 ||
                   empty_element(b, "tds:Capabilities") != 0 ||
                   soap_element_end_out(b, "tds:GetDot11CapabilitiesResponse") != 0
               ? -1
               : 0;
}

int soap_out_tds_get_dot_stat_rsp(onvif_buf *b, void *)
{
    return soap_element_begin_out(b, "tds:GetDot11StatusResponse", nullptr) != 0 || empty_element(b, "tds:Status") != 0 ||
                   soap_element_end_out(b, "tds:GetDot11StatusResponse") != 0
               ? -1
               : 0;
}

// ---- services and capabilities

int service_addr(char *out, size_t size)
{
    char ip[32];
    if (onvif_get_ip_str(ip, sizeof ip) != 0)
        return -1;
    // One address serves all the services: the lists below repeat it for each, and the request's
    // tag, not the path, selects the handler.
    std::snprintf(out, size, "http://%s:%d/onvif/service", ip, ONVIF_PORT);
    return 0;
}

int soap_out_tds_capabilities_row(onvif_buf *b, const int *with_ns) { return soap_out_tds_capabilities(b, with_ns); }

// One service in the GetServices list: its namespace, the writer of its capabilities and a test of
// whether to list it. The test is a function so that it is asked at each request, not once when
// the table is built.
struct ServiceRow {
    const char *ns;
    int (*caps)(onvif_buf *, const int *);
    int (*listed)(void);
};

// The test for services that are listed unconditionally. It saves the loop a special case for rows
// without a condition.
int always(void) { return 1; }
int media2_on(void) { return g_onvif_media2; }

// The order of the rows is the order in the reply. Each row needs both functions, because the loop
// calls them without a null test.
const ServiceRow k_services[] = {
    {"http://www.onvif.org/ver10/device/wsdl", soap_out_tds_capabilities_row, always},
    {"http://www.onvif.org/ver10/media/wsdl", soap_out_trt_capabilities, always},
    {"http://www.onvif.org/ver10/events/wsdl", soap_out_tev_capabilities, always},
    {"http://www.onvif.org/ver20/analytics/wsdl", soap_out_tan_capabilities, always},
    {"http://www.onvif.org/ver20/imaging/wsdl", soap_out_timg_capabilities, always},
    {"http://www.onvif.org/ver20/ptz/wsdl", soap_out_tptz_capabilities, onvif_ptz_supported},
    {"http://www.onvif.org/ver20/media/wsdl", soap_out_tr2_capabilities, media2_on},
    {"http://www.onvif.org/ver10/deviceIO/wsdl", soap_out_tmd_capabilities, always},
};

int soap_out_tds_get_services_rsp(onvif_buf *b, void *data)
{
    // Points to a local variable of soap_tds_get_services_handle, so it may be used only while
    // that handler is running.
    const bool with_caps = *static_cast<const bool *>(data);
    char addr[128];
    if (service_addr(addr, sizeof addr) != 0 || soap_element_begin_out(b, "tds:GetServicesResponse", nullptr) != 0)
        return -1;
    // Asks each capability writer to declare its own namespace; for the device service this puts
    // xmlns:tds on its inner element.
    const int with_ns = 1;
    for (const ServiceRow &r : k_services) {
        // A service that is switched off or not supported is left out entirely, instead of being
        // listed with empty capabilities.
        if (!r.listed())
            continue;
        if (soap_element_begin_out(b, "tds:Service", nullptr) != 0 || soap_element(b, "tds:Namespace", r.ns, nullptr) != 0 ||
            soap_element(b, "tds:XAddr", addr, nullptr) != 0)
            return -1;
        // The wrapping element has the same name as the one the device service writes inside it,
        // so for that row two tds:Capabilities elements are nested.
        if (with_caps && (soap_element_begin_out(b, "tds:Capabilities", nullptr) != 0 || r.caps(b, &with_ns) != 0 ||
                          soap_element_end_out(b, "tds:Capabilities") != 0))
            return -1;
        if (soap_element_begin_out(b, "tds:Version", nullptr) != 0 || soap_element(b, "tt:Major", "2", nullptr) != 0 ||
            soap_element(b, "tt:Minor", "20", nullptr) != 0 || soap_element_end_out(b, "tds:Version") != 0 ||
            soap_element_end_out(b, "tds:Service") != 0)
            return -1;
    }
    return soap_element_end_out(b, "tds:GetServicesResponse");
}

int soap_tds_get_services_handle(soap *s)
{
    // The default when the request does not carry the element. Otherwise only text beginning with
    // "true" turns the capabilities on.
    bool with_caps = false;
    if (each_element(s, "IncludeCapability", 128, [&](const char *t) { with_caps = std::strncmp(t, "true", 4) == 0; }) != 0)
        return -1;
    return soap_generate_xml(soap_out_tds_get_services_rsp, s, &with_caps);
}

// The values follow the order of k_cats in soap_tds_get_capabilities_handle, starting at 1.
// Changing one list means changing the other.
enum { CAT_ALL = 1, CAT_ANALYTICS, CAT_DEVICE, CAT_EVENTS, CAT_IMAGING, CAT_MEDIA, CAT_PTZ };

// Writes a row of boolean elements in the order given and stops at the first failure. It keeps the
// long capability chains readable.
int bools(onvif_buf *b, std::initializer_list<std::pair<const char *, int>> items)
{
    for (const auto &[tag, v] : items)
        if (soap_element_bool_type(b, tag, v, nullptr) != 0)
            return -1;
    return 0;
}

// Opens a service block and writes its address, but leaves the block open. The caller adds what
// belongs inside and must write the end tag itself.
int xaddr_block_begin(onvif_buf *b, const char *tag, const char *addr)
{
    return soap_element_begin_out(b, tag, nullptr) != 0 || soap_element(b, "tt:XAddr", addr, nullptr) != 0 ? -1 : 0;
}

// Writes the whole device block from constants. Begin and end tags are paired by hand along the
// chain, and tt:Extension occurs twice, once in tt:Network and once in tt:System, so a new element
// has to go between the right pair. The values repeat those in soap_out_tds_capabilities, such as
// DiscoveryBye and Dot11Configuration being true, and the two should be changed together.
int device_caps(onvif_buf *b, const char *addr)
{
    return xaddr_block_begin(b, "tt:Device", addr) != 0 || soap_element_begin_out(b, "tt:Network", nullptr) != 0 ||
                   bools(b, {{"tt:IPFilter", 0}, {"tt:ZeroConfiguration", 0}, {"tt:IPVersion6", 0}, {"tt:DynDNS", 0}}) != 0 ||
                   soap_element_begin_out(b, "tt:Extension", nullptr) != 0 ||
                   bools(b, {{"tt:Dot11Configuration", 1}}) != 0 || soap_element_end_out(b, "tt:Extension") != 0 ||
                   soap_element_end_out(b, "tt:Network") != 0 || soap_element_begin_out(b, "tt:System", nullptr) != 0 ||
                   bools(b, {{"tt:DiscoveryResolve", 0}, {"tt:DiscoveryBye", 1}, {"tt:RemoteDiscovery", 0},
                             {"tt:SystemBackup", 0}, {"tt:SystemLogging", 0}, {"tt:FirmwareUpgrade", 0}}) != 0 ||
                   soap_element_begin_out(b, "tt:SupportedVersions", nullptr) != 0 ||
                   soap_element(b, "tt:Major", "20", nullptr) != 0 || soap_element(b, "tt:Minor", "6", nullptr) != 0 ||
                   soap_element_end_out(b, "tt:SupportedVersions") != 0 ||
                   soap_element_begin_out(b, "tt:Extension", nullptr) != 0 ||
                   bools(b, {{"tt:HttpFirmwareUpgrade", 0}, {"tt:HttpSystemBackup", 0}, {"tt:HttpSystemLogging", 0},
                             {"tt:HttpSupportInformation", 0}}) != 0 ||
                   soap_element_end_out(b, "tt:Extension") != 0 || soap_element_end_out(b, "tt:System") != 0 ||
                   empty_element(b, "tt:IO") != 0 || soap_element_begin_out(b, "tt:Security", nullptr) != 0 ||
                   bools(b, {{"tt:TLS1.1", 0}, {"tt:TLS1.2", 0}, {"tt:OnboardKeyGeneration", 0}, {"tt:AccessPolicyConfig", 0},
                             {"tt:X.509Token", 0}, {"tt:SAMLToken", 0}, {"tt:KerberosToken", 0}, {"tt:RELToken", 0}}) != 0 ||
                   soap_element_end_out(b, "tt:Security") != 0 || soap_element_end_out(b, "tt:Device") != 0
               ? -1
               : 0;
}

int soap_out_tds_get_capabilities_rsp(onvif_buf *b, void *data)
{
    const int cat = *static_cast<const int *>(data);
    // True for the requested category, and for every category when all were asked for. With cat
    // CAT_MEDIA only want(CAT_MEDIA) holds, so the reply has just the media block.
    auto want = [cat](int c) { return cat == CAT_ALL || cat == c; };
    char addr[128];
    if (service_addr(addr, sizeof addr) != 0 || soap_element_begin_out(b, "tds:GetCapabilitiesResponse", nullptr) != 0 ||
        soap_element_begin_out(b, "tds:Capabilities", nullptr) != 0)
        return -1;
    const onvif_tan_cap *an = onvif_get_tan_cap();
    const onvif_tev_cap *ev = onvif_get_tev_cap();
    const onvif_trt_cap *rt = onvif_get_trt_cap();
    // Each block is joined to its condition with &&, so one that was not asked for writes nothing
    // and does not count as a failure.
    if (want(CAT_ANALYTICS) &&
        (xaddr_block_begin(b, "tt:Analytics", addr) != 0 ||
         bools(b, {{"tt:RuleSupport", an->rule_support}, {"tt:AnalyticsModuleSupport", an->analytics_module}}) != 0 ||
         soap_element_end_out(b, "tt:Analytics") != 0))
        return -1;
    if (want(CAT_DEVICE) && device_caps(b, addr) != 0)
        return -1;
    if (want(CAT_EVENTS) &&
        (xaddr_block_begin(b, "tt:Events", addr) != 0 ||
         bools(b, {{"tt:WSSubscriptionPolicySupport", ev->ws_subscrip_policy_support},
                   {"tt:WSPullPointSupport", ev->ws_pull_point_support},
                   {"tt:WSPausableSubscriptionManagerInterfaceSupport", ev->ws_pause_subscrip_manager_if}}) != 0 ||
         soap_element_end_out(b, "tt:Events") != 0))
        return -1;
    if (want(CAT_IMAGING) && (xaddr_block_begin(b, "tt:Imaging", addr) != 0 || soap_element_end_out(b, "tt:Imaging") != 0))
        return -1;
    if (want(CAT_MEDIA) &&
        (xaddr_block_begin(b, "tt:Media", addr) != 0 || soap_element_begin_out(b, "tt:StreamingCapabilities", nullptr) != 0 ||
         bools(b, {{"tt:RTPMulticast", rt->rtp_multicast}, {"tt:RTP_TCP", rt->rtp_tcp}, {"tt:RTP_RTSP_TCP", rt->rtp_rtsp_tcp}}) != 0 ||
         soap_element_end_out(b, "tt:StreamingCapabilities") != 0 || soap_element_end_out(b, "tt:Media") != 0))
        return -1;
    // A request for PTZ on a device without it gets a reply with no PTZ block, not a fault.
    if (want(CAT_PTZ) && onvif_ptz_supported() &&
        (xaddr_block_begin(b, "tt:PTZ", addr) != 0 || soap_element_end_out(b, "tt:PTZ") != 0))
        return -1;
    // Tests cat directly because no category names the extension; it is written only when
    // everything was asked for.
    if (cat == CAT_ALL) {
        if (soap_element_begin_out(b, "tt:Extension", nullptr) != 0 || soap_element_begin_out(b, "tt:DeviceIO", nullptr) != 0 ||
            soap_element(b, "tt:XAddr", "", nullptr) != 0 || soap_element(b, "tt:VideoSources", "0", nullptr) != 0 ||
            soap_element(b, "tt:VideoOutputs", "0", nullptr) != 0 || soap_element(b, "tt:AudioSources", "1", nullptr) != 0 ||
            soap_element(b, "tt:AudioOutputs", "1", nullptr) != 0 || soap_element(b, "tt:RelayOutputs", "0", nullptr) != 0 ||
            soap_element_end_out(b, "tt:DeviceIO") != 0)
            return -1;
        // The camera-maker extension's block stands only with zoom or
        // patterns, which come with the PTZ service.
        if (soap_out_hik_capabilities(b) != 0 || soap_element_end_out(b, "tt:Extension") != 0)
            return -1;
    }
    return soap_element_end_out(b, "tds:Capabilities") != 0 || soap_element_end_out(b, "tds:GetCapabilitiesResponse") != 0 ? -1
                                                                                                                         : 0;
}

int soap_tds_get_capabilities_handle(soap *s)
{
    static const char *const k_cats[] = {"All", "Analytics", "Device", "Events", "Imaging", "Media", "PTZ"};
    // Kept when the request has no Category element or none that is known, so such a request gets
    // all the blocks.
    int cat = CAT_ALL;
    if (each_element(s, "Category", 128, [&](const char *t) {
            for (int i = 0; i < 7; i++) {
                // Compares only as many characters as the category name has. No name in k_cats is
                // the start of another, so at most one can match. "Events" matches at index 3 and
                // gives 4, which is CAT_EVENTS.
                if (std::strncmp(t, k_cats[i], std::strlen(k_cats[i])) == 0) {
                    // Each further Category element overwrites the last, so of several known ones
                    // the final one is answered.
                    cat = i + 1;
                    break;
                }
            }
        }) != 0)
        return -1;
    return soap_generate_xml(soap_out_tds_get_capabilities_rsp, s, &cat);
}

// Rows that read no argument: the writer, and whether the check comes first.
struct Fixed {
    const char *tag;
    // When this is null the row uses empty instead. Each row of k_fixed sets exactly one of the
    // two.
    soap_body_writer writer;
    const char *empty;   // or an empty reply element
    // False only for the service capabilities and the WSDL address, which are answered before any
    // check.
    bool auth;
};

// These tags must match the rows registered with fixed_reply in soap_tds_handle_register. A
// request of this kind needs an entry in both tables: that one routes it here, this one says what
// to answer.
const Fixed k_fixed[] = {
    {"tds:GetServiceCapabilities", soap_out_tds_get_serv_cap_rsp, nullptr, false},
    {"tds:GetUsers", soap_out_tds_get_users_rsp, nullptr, true},
    {"tds:CreateUsers", nullptr, "tds:CreateUsersResponse", true},
    {"tds:DeleteUsers", nullptr, "tds:DeleteUsersResponse", true},
    {"tds:GetWsdlUrl", soap_out_tds_get_wsdl_url_rsp, nullptr, false},
    {"tds:GetDNS", soap_out_tds_get_dns_rsp, nullptr, true},
    {"tds:GetNTP", soap_out_tds_get_ntp_rsp, nullptr, true},
    {"tds:SetNTP", soap_out_tds_set_ntp_rsp, nullptr, true},
    {"tds:GetNetworkInterfaces", soap_out_tds_get_network_if_rsp, nullptr, true},
    {"tds:GetNetworkDefaultGateway", soap_out_tds_get_network_def_gateway_rsp, nullptr, true},
    {"tds:GetCertificates", nullptr, "tds:GetCertificatesResponse", true},
    {"tds:GetCertificatesStatus", nullptr, "tds:GetCertificatesStatusResponse", true},
    {"tds:GetDot11Capabilities", soap_out_tds_get_dot_cap_rsp, nullptr, true},
    {"tds:GetDot11Status", soap_out_tds_get_dot_stat_rsp, nullptr, true},
    {"tds:ScanAvailableDot11Networks", nullptr, "tds:ScanAvailableDot11NetworksResponse", true},
};

// Lets a bare tag name act as the data of a body writer, so the empty replies need no function of
// their own.
int empty_writer(onvif_buf *b, void *data) { return empty_element(b, static_cast<const char *>(data)); }

// Serves all rows of k_fixed with one handler. The handler receives no row, only the request, so
// it finds its entry by comparing the request's tag once more.
int fixed_reply(soap *s)
{
    for (const Fixed &f : k_fixed) {
        if (!soap_tag_compare(s->request_tag, f.tag))
            continue;
        // The check comes before either kind of reply, so an empty reply is guarded in the same
        // way as one with content.
        if (f.auth)
            ONVIF_AUTH_OR_FAIL(s);
        if (f.writer)
            return soap_generate_xml(f.writer, s, nullptr);
        // The cast is needed only because the data pointer is not const; empty_writer reads the
        // text back as const.
        return soap_generate_xml(empty_writer, s, const_cast<char *>(f.empty));
    }
    // Reached only if a tag is registered for fixed_reply but has no row in k_fixed.
    return -1;
}

// Adapts the writer to the handler signature that soap_tag_row needs.
int get_hostname(soap *s) { return soap_generate_xml(soap_out_tds_get_hostname_rsp, s, nullptr); }

} // namespace

// Adds the device service's rows to the server's tag table and returns the result of that. Until
// it has run, these handlers are not reachable, since all but this function and the two shared
// writers are local to this unit.
extern "C" int soap_tds_handle_register(void)
{
    // Static, so the rows remain valid after the function returns. Handlers that read arguments
    // have their own functions, and the others go through fixed_reply.
    static const soap_tag_row k_rows[] = {
        {"tds:GetServices", soap_tds_get_services_handle},
        {"tds:GetServiceCapabilities", fixed_reply},
        {"tds:GetDeviceInformation", soap_tds_get_dev_info_handle},
        {"tds:GetSystemDateAndTime", soap_tds_get_sys_time_handle},
        {"tds:GetScopes", get_tds_scopes},
        {"tds:SetScopes", soap_tds_set_scopes_handle},
        {"tds:AddScopes", soap_tds_add_scopes_handle},
        {"tds:RemoveScopes", soap_tds_rm_scopes_handle},
        {"tds:GetDiscoveryMode", soap_tds_get_discv_mode_handle},
        {"tds:SetDiscoveryMode", soap_tds_set_discv_mode_handle},
        {"tds:GetUsers", fixed_reply},
        {"tds:CreateUsers", fixed_reply},
        {"tds:DeleteUsers", fixed_reply},
        {"tds:GetWsdlUrl", fixed_reply},
        {"tds:GetCapabilities", soap_tds_get_capabilities_handle},
        {"tds:GetHostname", get_hostname},
        {"tds:SetHostname", soap_tds_set_hostname_handle},
        {"tds:GetDNS", fixed_reply},
        {"tds:GetNTP", fixed_reply},
        {"tds:SetNTP", fixed_reply},
        {"tds:GetNetworkInterfaces", fixed_reply},
        {"tds:GetNetworkProtocols", soap_tds_get_network_proto_handle},
        {"tds:GetNetworkDefaultGateway", fixed_reply},
        {"tds:GetCertificates", fixed_reply},
        {"tds:GetCertificatesStatus", fixed_reply},
        {"tds:GetDot11Capabilities", fixed_reply},
        {"tds:GetDot11Status", fixed_reply},
        {"tds:ScanAvailableDot11Networks", fixed_reply},
    };
    return soap_tag_handle_add_rows(k_rows, sizeof k_rows / sizeof k_rows[0]);
}
