// Requests through the SOAP core's whole road over an in-process data store:
// parse, both tables, the UsernameToken check against a third account
// (enciphered with the test key), the pass-through bridge and the writers.
// The first byte picks the form: even, the rest is a raw envelope; odd, the
// rest is a body that the harness wraps in an envelope with a valid token
// (a fresh nonce each time), so the rows behind the check are reached.
// The device service's rows, the media and media2 rows and the discovery
// "Probe" row are in the tables too (their sections mostly unreadable here,
// so their failure paths run), and the imaging and PTZ rows over a fixture
// PTZ capability (pan, tilt and zoom, presets, tours, patterns; no PTZ
// module answers their requests).
// A first byte of 0xfe instead hands the rest to the discoverable-mode
// message handler as its payload, 0xfd to the alarm message handler of the
// event table (every event supported), 0xfc to the console command
// "onvif_set_event_status" as its JSON text. The event and analytics rows
// are in the tables too.
// Every reply must be well-formed XML (libxml2), or the run aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <libxml/parser.h>
#include <mbedtls/sha1.h>

#include "core/models/models.h"
#include "core/sslapi/sslapi.h"
#include "fuzz/ds_request/ds_fuzz_root.h"
#include "onvif/onvif.h"
#include "onvif/onvif_analytics.h"
#include "onvif/onvif_events.h"
#include "onvif/onvif_media.h"
#include "onvif/onvif_ptz.h"
#include "onvif/soap.h"
#include "platform/orva_time.h"

namespace {

const char *const kUser = "fuzzuser";
const char *const kPass = "Viewer-Pass-2024!";   // the test key's ciphertext holds it

const ds_option_desc k_third_opts[] = {
    {"username", OPT_TYPE_STRING, 0, offsetof(ThirdAccount, username), 32, nullptr},
    {"ciphertext", OPT_TYPE_STRING, 0, offsetof(ThirdAccount, ciphertext), 240, nullptr},
    {"enabled", OPT_TYPE_SWITCH, 0, offsetof(ThirdAccount, enabled), 4, nullptr},
};
const ds_segment_desc k_third_seg[] = {
    {"third_account", 1, 0, DS_LIMIT_RW, 0x7, sizeof(ThirdAccount), k_third_opts, 3}};
const ds_section_desc k_third_secs[] = {{"third_account", 1, k_third_seg}};
const ds_table_desc k_um_tables[] = {{"third_account", DS_ATTR_CONFIG, 0, 0, 1, k_third_secs}};
const ds_module_desc k_um = {"user_management", nullptr, nullptr, nullptr, nullptr, nullptr, 1, k_um_tables, 0,
                             nullptr};

struct Info {
    char name[16];
};
const ds_option_desc k_info_opts[] = {{"name", OPT_TYPE_STRING, 0, offsetof(Info, name), 15, nullptr}};
const ds_segment_desc k_info_seg[] = {{"info", 1, 0, DS_LIMIT_RW, 0x7, sizeof(Info), k_info_opts, 1}};
const ds_section_desc k_info_secs[] = {{"info", 1, k_info_seg}};
const ds_table_desc k_info_tables[] = {{"info", DS_ATTR_CONFIG, 0, 0, 1, k_info_secs}};
const ds_module_desc k_fz = {"fz", nullptr, nullptr, nullptr, nullptr, nullptr, 1, k_info_tables, 0, nullptr};

// The PTZ capability as a board would hold it (the whole packed value is
// written; one option names the segment's layout to the store).
const ds_option_desc k_cap_opts[] = {
    {"home_mode", OPT_TYPE_STRING, 0, offsetof(ptz_capability_section, home_mode), 55, nullptr}};
const ds_segment_desc k_cap_seg[] = {
    {"capability", 1, 0, DS_LIMIT_RO, 0x7, sizeof(ptz_capability_section), k_cap_opts, 1}};
const ds_section_desc k_cap_secs[] = {{"capability", 1, k_cap_seg}};
const ds_table_desc k_ptz_tables[] = {{"capability", DS_ATTR_CONFIG, 0, 0, 1, k_cap_secs}};
const ds_module_desc k_ptz = {"ptz", nullptr, nullptr, nullptr, nullptr, nullptr, 1, k_ptz_tables, 0, nullptr};

ptz_capability_section fixture_capability()
{
    ptz_capability_section k{};
    std::strcpy(k.pan_range[0], "-1");
    std::strcpy(k.pan_range[1], "1");
    std::strcpy(k.tilt_range[0], "-1");
    std::strcpy(k.tilt_range[1], "1");
    std::strcpy(k.zoom_range[1], "1");
    std::strcpy(k.pan_speed_max, "1");
    std::strcpy(k.zoom_speed_max, "1");
    std::strcpy(k.home_mode, "configurable");
    k.preset_supported = 1;
    k.preset_number_max = 8;
    k.tour_supported = 1;
    k.tour_number_max = 4;
    k.pattern_supported = 1;
    k.pattern_number_max = 4;
    std::strcpy(k.eflip_modes[0], "off");
    std::strcpy(k.reverse_modes[2], "auto");
    return k;
}

int text_body(onvif_buf *b, void *data)
{
    return soap_element(b, "tds:FzResponse", static_cast<const char *>(data), nullptr);
}

int fz_echo(soap *s)
{
    if (soap_usernametoken_auth(s) != 0)
        return onvif_auth_fault(s);
    char text[128] = "";
    if (s->body_start && s->body_end) {
        const char *cur = s->body_start;
        size_t len = static_cast<size_t>(s->body_end - s->body_start);
        char tag[SOAP_TAG_SIZE];
        int e = soap_get_tag(s->body_start, len, &cur, tag, sizeof tag);
        if (e >= 0 && soap_parse_element_value(s->body_start, len, &cur, e, text, sizeof text) != 0) {
            soap_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", nullptr, nullptr);
            s->error = SOAP_ERROR_FAULT;
            return -1;
        }
    }
    return soap_generate_xml(text_body, s, text);
}

int fz_open(soap *s) { return soap_generate_xml(text_body, s, s->request_tag); }

int get_to_json(soap *s, json_object **req)
{
    if (soap_usernametoken_auth(s) != 0)
        return onvif_auth_fault(s);
    *req = jso_new_obj();
    json_object *m = jso_new_obj();
    jso_add_string(*req, "method", "get");
    jso_add_string(m, "name", "info");
    jso_add_obj(*req, "fz", m);
    return 0;
}

int get_to_xml(soap *s, json_object *answer)
{
    json_object *info = json_parse(answer, "fz", "info");
    const char *name = info ? jso_obj_get_string_origin(info, "name") : nullptr;
    if (!name)
        return -1;
    return soap_generate_xml(text_body, s, const_cast<char *>(name));
}

int do_to_json(soap *s, json_object **req)
{
    if (soap_usernametoken_auth(s) != 0)
        return onvif_auth_fault(s);
    *req = jso_new_obj();
    json_object *m = jso_new_obj();
    jso_add_string(*req, "method", "do");
    jso_add_obj(m, "no_such_action", jso_new_obj());
    jso_add_obj(*req, "fz", m);
    return 0;
}

int do_to_xml(soap *s, json_object *answer)
{
    if (onvif_answer_code_fault(s, answer) != 0)
        return -1;
    return soap_generate_xml(text_body, s, const_cast<char *>("done"));
}

std::string slurp(const char *path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

void setup()
{
    const std::string &root = ds_fuzz::make_root("/tmp/orva-fuzz-soap-XXXXXX");
    std::filesystem::create_directories(root + "/www/cert/onvif");
    std::filesystem::copy_file(SOAP_FUZZ_DATA "/onvif_test_key.pem", root + "/www/cert/onvif/private_key.pem");
    ds_fuzz::start();
    msg_set_debug_level(LOG_ONVIF, 9);
    ds_register_module("user_management", &k_um);
    ds_register_module("fz", &k_fz);
    ds_register_module("ptz", &k_ptz);
    onvif_data_model();
    if (ds_modeling() != 0)
        std::abort();
    ds_fuzz::ready();
    ThirdAccount acc{};
    std::snprintf(acc.username, sizeof acc.username, "%s", kUser);
    std::snprintf(acc.ciphertext, sizeof acc.ciphertext, "%s", slurp(SOAP_FUZZ_DATA "/viewer_ciphertext.b64").c_str());
    acc.enabled = 1;
    Info info{};
    std::snprintf(info.name, sizeof info.name, "a<b&c");
    ptz_capability_section cap = fixture_capability();
    if (ds_write("/user_management/third_account", &acc, sizeof acc) < 0 || ds_write("/fz/info", &info, sizeof info) < 0 ||
        ds_write(PTZ_CAPABILITY_PATH, &cap, sizeof cap) < 0 || !onvif_ptz_supported() || !onvif_ptz_has_zoom())
        std::abort();
    onvif_ns_table_append("tptz", PTZ_NS);
    onvif_ns_table_append("hikwsd", PTZEXT_WSDL_NS);
    onvif_ns_table_append("hikxsd", PTZEXT_SCHEMA_NS);
    onvif_build_ns_decls();
    soap_tag_handle_init();
    soap_tag_handle_add("tds:FzEcho", fz_echo);
    soap_tag_handle_add("tds:FzOpen", fz_open);
    soap_wsdd_handle_register();
    soap_tds_handle_register();
    // The media and media2 rows, media2 as with its switch on.
    onvif_ns_table_append("tr2", "http://www.onvif.org/ver20/media/wsdl");
    onvif_build_ns_decls();
    soap_tev_handle_register();
    soap_tan_handle_register();
    soap_timg_handle_register();
    soap_tptz_handle_register();
    soap_trt_handle_register();
    soap_tr2_handle_register();
    onvif_passthrough_handle_init();
    onvif_tds_passthrough_register();
    onvif_tan_passthrough_register();
    onvif_timg_passthrough_register();
    onvif_tptz_passthrough_register();
    onvif_trt_passthrough_register();
    onvif_tr2_passthrough_register();
    onvif_event_names_init();
    for (int t = 1; t <= ONVIF_TOPICS; t++)
        onvif_topic_table[t].enabled = 1;
    for (onvif_event_row &r : onvif_event_status)
        r.supported = r.topic != 0;
    onvif_passthrough_handle_add("tds:FzGet", get_to_json, get_to_xml);
    onvif_passthrough_handle_add("tds:FzDo", do_to_json, do_to_xml);
    g_soap_for_main = new_soap();
    init_auth();
}

// The wrapped token must pass: otherwise the rows behind the check would
// never be reached and the target would test far less than it says.
void self_check();

std::string wrap(const std::string &body)
{
    static unsigned long counter;
    char nonce[32];
    int nl = std::snprintf(nonce, sizeof nonce, "fuzz-nonce-%lu", ++counter);
    char created[32];
    time_t now = orva_time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string in = std::string(nonce, static_cast<size_t>(nl)) + created + kPass;
    unsigned char dg[20];
    mbedtls_sha1_ret(reinterpret_cast<const unsigned char *>(in.data()), in.size(), dg);
    char digest[64], nonce64[64];
    ztssl_base64_encode_buf(dg, sizeof dg, digest);
    ztssl_base64_encode_buf(reinterpret_cast<const unsigned char *>(nonce), static_cast<size_t>(nl), nonce64);
    return std::string("<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
                       "xmlns:d=\"http://www.onvif.org/ver10/device/wsdl\"><s:Header><wsse:Security><wsse:UsernameToken>"
                       "<wsse:Username>") +
           kUser + "</wsse:Username><wsse:Password>" + digest + "</wsse:Password><wsse:Nonce>" + nonce64 +
           "</wsse:Nonce><wsu:Created>" + created + "</wsu:Created></wsse:UsernameToken></wsse:Security>"
           "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

void self_check()
{
    std::string in = wrap("<d:FzEcho><d:T>x</d:T></d:FzEcho>");
    soap *s = g_soap_for_main;
    soap_init(s);
    if (soap_xml_parse(s, in.data(), in.size()) != 0 || soap_serve_request(s) != 0 ||
        !std::strstr(s->xml_buf.start, "<tds:FzResponse>x</tds:FzResponse>")) {
        std::fprintf(stderr, "the harness's token is refused: %s\n", s->xml_buf.start);
        std::abort();
    }
    // And the PTZ rows see the fixture's capability.
    in = wrap("<tptz:GetNodes xmlns:tptz=\"" PTZ_NS "\"/>");
    soap_init(s);
    if (soap_xml_parse(s, in.data(), in.size()) != 0 || soap_serve_request(s) != 0 ||
        !std::strstr(s->xml_buf.start, "<tptz:PTZNode token=\"PTZNODETOKEN\" FixedHomePosition=\"false\">")) {
        std::fprintf(stderr, "the PTZ rows do not see the capability: %s\n", s->xml_buf.start);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), self_check(), true);
    (void)ready;
    if (size == 0)
        return 0;
    if (data[0] == 0xfe) {
        onvif_status_cb(0x500b, data + 1, static_cast<uint32_t>(size - 1));
        return 0;
    }
    if (data[0] == 0xfd) {
        onvif_event_alarm_cb(0x7009, data + 1, static_cast<uint32_t>(size - 1));
        for (int i = 0; i < 8; i++)
            onvif_event_monitor_timer(nullptr);
        return 0;
    }
    if (data[0] == 0xfc) {
        json_object *j = json_tokener_parse(std::string(reinterpret_cast<const char *>(data + 1), size - 1).c_str());
        onvif_set_event_status_cb(j);
        json_object_put(j);
        return 0;
    }
    std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
    if (data[0] & 1)
        in = wrap(in);
    soap *s = g_soap_for_main;
    soap_init(s);
    if (soap_xml_parse(s, in.data(), in.size()) != 0 || !s->request_tag[0])
        return 0;
    if (soap_serve_request(s) != 0)
        return 0;
    size_t n = static_cast<size_t>(s->xml_buf.cur - s->xml_buf.start);
    if (n == 0)
        return 0;
    xmlDocPtr doc = xmlReadMemory(s->xml_buf.start, static_cast<int>(n), "reply.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc)
        std::abort();
    xmlFreeDoc(doc);
    inet_run_once(0);
    return 0;
}
