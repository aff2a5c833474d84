// Registration list of the ONVIF test camera: the real start-up, the shared
// models, the local HTTP server, the RTSP server (which owns the third
// account's actions), the "e2e" console, and a test module that fills the
// SOAP tables with rows of its own and opens the 2020 listener:
//   tds:TestEcho      native, behind the UsernameToken check: echoes <Text>
//   tds:TestOpen      native, no check
//   tds:TestHold      native, no check: holds the HTTP context, answers nothing
//   tds:TestInfo      pass-through {"method":"get","device_info":{"name":"info"}}
//   tds:TestWhatever  pass-through to an action nobody registers; its writer
//                     answers success unless the store's code says otherwise
// and the device service's own pass-through rows (its setters and
// SystemReboot), with no "system" module behind them.
#include <cstdio>
#include <cstring>
#include <string>

#include "app/models.h"
#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "core/orva_main.h"
#include "core/webapi/uhttpd.h"
#include "onvif/onvif.h"
#include "onvif/soap.h"
#include "platform/jso.h"
#include "streaming/rtsp_server/rtsp_server.h"
#include "tests/e2e/common/e2e_console.h"

namespace {

struct Echo {
    std::string text;
};

int echo_body(onvif_buf *b, void *data)
{
    const Echo *e = static_cast<const Echo *>(data);
    if (soap_element_begin_out(b, "tds:TestEchoResponse", nullptr) != 0 ||
        soap_element(b, "tds:Text", e->text.c_str(), nullptr) != 0)
        return -1;
    return soap_element_end_out(b, "tds:TestEchoResponse");
}

int test_echo(soap *s)
{
    if (soap_usernametoken_auth(s) != 0)
        return onvif_auth_fault(s);
    Echo e;
    if (s->body_start && s->body_end) {
        const char *cur = s->body_start;
        size_t len = static_cast<size_t>(s->body_end - s->body_start);
        char tag[SOAP_TAG_SIZE], text[256];
        for (;;) {
            int end = soap_get_tag(s->body_start, len, &cur, tag, sizeof tag);
            if (end < 0 || !tag[0])
                break;
            if (soap_tag_compare(tag, "Text")) {
                if (soap_parse_element_value(s->body_start, len, &cur, end, text, sizeof text) != 0) {
                    soap_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", nullptr, nullptr);
                    s->error = SOAP_ERROR_FAULT;
                    return -1;
                }
                e.text = text;
                break;
            }
        }
    }
    return soap_generate_xml(echo_body, s, &e);
}

// Answers nothing now: the context is held and the tick ends it after 2 s.
int test_hold(soap *s)
{
    http_context_hold(s->http_context, 2);
    return 0;
}

int open_body(onvif_buf *b, void *) { return soap_element(b, "tds:TestOpenResponse", nullptr, nullptr); }
int test_open(soap *s) { return soap_generate_xml(open_body, s, nullptr); }

int info_to_json(soap *s, json_object **req)
{
    if (soap_usernametoken_auth(s) != 0)
        return onvif_auth_fault(s);
    *req = jso_new_obj();
    json_object *m = jso_new_obj();
    jso_add_string(*req, "method", "get");
    jso_add_string(m, "name", "info");
    jso_add_obj(*req, "device_info", m);
    return 0;
}

int info_body(onvif_buf *b, void *data)
{
    json_object *info = static_cast<json_object *>(data);
    const char *model = jso_obj_get_string_origin(info, "device_model");
    if (soap_element_begin_out(b, "tds:TestInfoResponse", nullptr) != 0 ||
        soap_element(b, "tds:Model", model ? model : "", nullptr) != 0)
        return -1;
    return soap_element_end_out(b, "tds:TestInfoResponse");
}

int info_to_xml(soap *s, json_object *answer)
{
    int64_t code = -1;
    if (jso_obj_get_int(answer, "error_code", &code) != 0 || code != 0)
        return -1;
    json_object *info = json_parse(answer, "device_info", "info");
    if (!info)
        return -1;
    return soap_generate_xml(info_body, s, info);
}

int whatever_to_json(soap *s, json_object **req)
{
    if (soap_usernametoken_auth(s) != 0)
        return onvif_auth_fault(s);
    *req = jso_new_obj();
    json_object *m = jso_new_obj();
    jso_add_string(*req, "method", "do");
    jso_add_obj(m, "e2e_no_such_action", jso_new_obj());
    jso_add_obj(*req, "device_info", m);
    return 0;
}

int whatever_body(onvif_buf *b, void *) { return soap_element(b, "tds:TestWhateverResponse", nullptr, nullptr); }

int whatever_to_xml(soap *s, json_object *answer)
{
    if (onvif_answer_code_fault(s, answer) != 0)
        return -1;
    return soap_generate_xml(whatever_body, s, nullptr);
}

int test_init()
{
    soap_tag_handle_init();
    soap_tag_handle_add("tds:TestEcho", test_echo);
    soap_tag_handle_add("tds:TestOpen", test_open);
    soap_tag_handle_add("tds:TestHold", test_hold);
    onvif_passthrough_handle_init();
    onvif_passthrough_handle_add("tds:TestInfo", info_to_json, info_to_xml);
    onvif_passthrough_handle_add("tds:TestWhatever", whatever_to_json, whatever_to_xml);
    onvif_tds_passthrough_register();
    onvif_build_ns_decls();
    init_auth();
    return 0;
}

int test_start()
{
    if (onvif_srv_start() != 0)
        return -1;
    std::printf("[E2E]onvif listener on %d\n", ONVIF_PORT);
    std::fflush(stdout);
    return 0;
}

int test_stop()
{
    onvif_srv_stop();
    return 0;
}

const ds_module_desc k_test = {.name = "e2e_onvif", .init = test_init, .check = nullptr, .reload = nullptr,
                               .start = test_start, .stop = test_stop, .table_count = 0, .tables = nullptr,
                               .watch_count = 0, .watches = nullptr};

const dms_cmd_entry k_cmds[] = {{"request", e2e::cmd_request}};

__attribute__((constructor)) void orva_register_all()
{
    preinit_main();
    orva_models_register();
    uhttpd_register();
    rtsp_server_register();
    ds_register_module("e2e_onvif", &k_test);
    e2e::attach_console(k_cmds, 1);
}

} // namespace
