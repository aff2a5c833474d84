// What reaches onboarding and the Wi-Fi actions from outside, on the
// product's default configuration (without the namespace opt-in). The first
// byte picks the input, the rest is its payload:
//   0 the "connect" action's parameters (JSON)   1 console "connect" (JSON)
//   2 MSG_GPIO_IRQ_EVENT 40                     3 MSG_REONBOARDING 0x8166
//   4 MSG_CLOUD_CLIENT_OUT 0x5009               5 MSG_RESET_WIFI 0x816b
//   6 "get_connect_status" and "scan"           7 a Wi-Fi action's parameters
//                                                 (second byte picks it, then JSON)
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/datastore/ds_config.h"
#include "core/datastore/ds_request.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "fuzz/ds_request/ds_fuzz_root.h"
#include "network/onboarding.h"
#include "platform/dms_cmd.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"

namespace {

bool g_ready = false;

void setup()
{
    ds_fuzz::make_root("/tmp/orva-fuzz-onboard-XXXXXX", ORVA_FUZZ_ROOTFS);
    ds_fuzz::start();
    core_models_register();
    onboarding_register();
    if (ds_modeling() != 0)
        std::abort();
    ds_load_default_config();
    ds_init_module();
    ds_fuzz::ready();
    g_ready = true;
}

std::string text_of(const uint8_t *p, size_t n)
{
    return std::string(reinterpret_cast<const char *>(p), n);
}

void run_do(const std::string &module, const std::string &action, const std::string &param)
{
    std::string req = "{\"method\":\"do\",\"" + module + "\":{\"" + action + "\":" + (param.empty() ? "{}" : param) + "}}";
    ds_request r{};
    r.rights = DS_RIGHTS_ROOT;
    r.request = jso_from_string_len(req.data(), req.size());
    if (!r.request)
        return;
    if (ds_parse(&r) == 0)
        ds_handle(&r);
    json_object_put(r.request);
    json_object_put(r.answer);
}

const char *const k_wlan_actions[][2] = {
    {"network", "get_connection_type"}, {"wlan", "get_ap_pwd_status"},   {"wlan", "set_ap_status"},
    {"wlan", "get_wireless_info"},      {"wlan", "switch_cascade_mode"}, {"telemetry", "get_wifi_info"},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_ready)
        setup();
    if (size < 1)
        return 0;
    const uint8_t *p = data + 1;
    uint32_t n = static_cast<uint32_t>(size - 1);
    switch (data[0] % 8) {
    case 0: run_do("onboarding", "connect", text_of(p, n)); break;
    case 1: {
        uint8_t buf[4096];
        std::string param = text_of(p, n < 2048 ? n : 2048);
        int len = dms_cmd_build_request(1, "onboarding", "connect", param.c_str(), buf, sizeof buf);
        if (len > 0)
            onboarding_cmd_handler(MSG_DMS_CMD, buf, (uint32_t)len);
        break;
    }
    case 2: onboarding_gpio_msg_handle(40, p, n); break;
    case 3: reonboarding_start(MSG_REONBOARDING, p, n); break;
    case 4: {
        // The bind notice is 1044 bytes: pad or cut the payload to it.
        uint8_t b[1044] = {};
        std::memcpy(b, p, n < sizeof b ? n : sizeof b);
        cloud_client_bind_status_handle(0x5009, b, (n & 1) ? sizeof b : n);
        break;
    }
    case 5: stop_exit_softap(0x816b, p, n); break;
    case 6:
        run_do("onboarding", "get_connect_status", "");
        run_do("onboarding", "scan", "");
        break;
    case 7: {
        if (n < 1)
            break;
        const char *const *a = k_wlan_actions[p[0] % (sizeof k_wlan_actions / sizeof k_wlan_actions[0])];
        run_do(a[0], a[1], text_of(p + 1, n - 1));
        break;
    }
    }
    for (int i = 0; i < 4 && inet_run_once(0) > 0; i++) {
    }
    return 0;
}
