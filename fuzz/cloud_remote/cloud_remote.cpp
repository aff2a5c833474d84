// Everything the cloud sends the camera as JSON: the first byte picks the
// consumer, the rest is the payload text. 0..11: the handler of that row of
// the topic table; 12..20: a proxied call's answer handler, given the
// "response" of the text (a pending request of their own, no network); 21:
// the daylight-saving parser; 22: the rule builder over "zone|start|end".
// The shared and cloud models with the product defaults, built once in a
// root of its own that is removed at exit; the device counts as bound.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "cloud/cloud_dst.h"
#include "cloud/cloud_iot.h"
#include "cloud/cloud_iot_ipc.h"
#include "cloud/cloud_iot_proxy.h"
#include "cloud/cloud_models.h"
#include "cloud/device_token.h"
#include "fuzz/cloud_documents/cloud_fuzz_root.h"
#include "platform/inet.h"
#include "platform/jso.h"

namespace {

bool g_ready;

void setup()
{
    cloud_models_register();
    cloud_fuzz::make_product_root("/tmp/orva-fuzz-remote-XXXXXX", ORVA_FUZZ_ROOTFS);
    cloud_token_store_reset();
    g_ready = true;
}

void settle()
{
    cloud_iot_ctx *c = cloud_iot_context();
    for (int32_t *t : {&c->connect_timer, &c->dst_timer, &c->service_token_timer, &c->dev_token_timer}) {
        if (*t >= 0)
            inet_del_timer(*t);
        *t = -1;
    }
    cloud_iot_pending_clear();
    std::memset(&c->config.bind, 0, sizeof c->config.bind);
    c->config.bind.bound = 1;
    std::strcpy(c->config.bind.username, "owner@example.invalid");
    std::strcpy(c->config.bind.account_id, "acc-1");
    std::strcpy(c->config.server.gateway_host, "mqtt.example.invalid");
    std::strcpy(c->config.device.deviceId, "FUZZDEVICE");
}

const cloud_proxy_process_cb k_answers[] = {
    validateDevice_process_cb, getServiceToken_process_cb, get_fw_list_process_cb,
    verifyBindCode_process_cb, bindDevice_process_cb,      unbind_process_cb,
    telemetry_get_service_info_process_cb, getDstRule_process_cb, reset_negotiate_process_cb,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_ready)
        setup();
    if (size < 1)
        return 0;
    settle();
    const unsigned pick = data[0] % 23;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    if (pick < 12) {
        const cloud_topic_row &row = cloud_topic_handlers[pick];
        row.handler(text.c_str(), row.reply_suffix);
    } else if (pick < 21) {
        json_object *o = jso_from_string(text.c_str());
        CloudPendingRequest req{};
        std::strcpy(req.client_token, "AAAAAAAAAAAAAAAA");
        req.timer = -1;
        k_answers[pick - 12](&req, jso_get(o, "response") ? jso_get(o, "response") : o);
        jso_free_obj(o);
    } else if (pick == 21) {
        json_object *o = jso_from_string(text.c_str());
        dst_parser(o);
        jso_free_obj(o);
    } else {
        const size_t a = text.find('|'), b = a == std::string::npos ? a : text.find('|', a + 1);
        if (b != std::string::npos) {
            char out[160];
            dst_rule_text(text.substr(0, a).c_str(), 60, text.substr(a + 1, b - a - 1).c_str(),
                          text.substr(b + 1).c_str(), out, sizeof out);
        }
    }
    settle();
    return 0;
}
