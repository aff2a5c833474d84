// What reaches onboarding and the Wi-Fi actions from outside, on the
// product's default configuration (without the namespace opt-in). The first
// byte picks the input, the rest is its payload:
//   0 the "connect" action's parameters (JSON)   1 console "connect" (JSON)
//   2 MSG_GPIO_IRQ_EVENT 40                     3 MSG_REONBOARDING 0x8166
//   4 MSG_CLOUD_CLIENT_OUT 0x5009               5 MSG_RESET_WIFI 0x816b
//   6 "get_connect_status" and "scan"           7 a Wi-Fi action's parameters
//                                                 (second byte picks it, then JSON;
//                                                 from 0x80 on: set "default_ap")
// The Wi-Fi module is registered too, so its actions are there to reach.
// Without the namespace opt-in the chip's driver is not attached: a small
// driver table of the harness stands in (configurations kept in memory, the
// access point off, fixed signal and channel), so the actions' parameters
// reach their checks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/models.h"
#include "core/datastore/ds_config.h"
#include "core/datastore/ds_request.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "fuzz/ds_request/ds_fuzz_root.h"
#include "network/onboarding.h"
#include "network/wlan/wlan_module.h"
#include "network/wlan/wlan_ops.h"
#include "platform/dms_cmd.h"
#include "platform/inet.h"
#include "platform/jso.h"
#include "platform/msg.h"

namespace {

bool g_ready = false;

WlanApConfig g_ap_cfg{};
WlanStaConfig g_sta_cfg{};

int ap_status(uint32_t, uint32_t *status)
{
    *status = 0;
    return 0;
}
int ap_get(uint32_t, WlanApConfig *c)
{
    *c = g_ap_cfg;
    return 0;
}
int ap_set(uint32_t, const WlanApConfig *c)
{
    g_ap_cfg = *c;
    return 0;
}
int sta_get(uint32_t, WlanStaConfig *c)
{
    *c = g_sta_cfg;
    return 0;
}
int sta_set(uint32_t, const WlanStaConfig *c)
{
    g_sta_cfg = *c;
    return 0;
}
int sta_ap_info(WlanApInfo *info, int *result)
{
    info->level = 4;
    info->rssi = -45;
    *result = 0;
    return 0;
}
int sta_channel(int *channel, int *ap_num)
{
    *channel = 6;
    *ap_num = 3;
    return 0;
}

const WlanApOps k_ap_ops = {.get_status = ap_status, .get_config = ap_get, .set_config = ap_set};
const WlanStaOps k_sta_ops = {
    .get_config = sta_get, .set_config = sta_set, .get_ap_info = sta_ap_info, .get_channel_info = sta_channel};
const WlanOps k_ops = {.ap = &k_ap_ops, .sta = &k_sta_ops};

void setup()
{
    ds_fuzz::make_root("/tmp/orva-fuzz-onboard-XXXXXX", ORVA_FUZZ_ROOTFS);
    ds_fuzz::start();
    orva_models_register();
    wlan_register();
    onboarding_register();
    if (ds_modeling() != 0)
        std::abort();
    ds_load_default_config();
    ds_init_module();
    g_wlan_ops = &k_ops;
    ds_fuzz::ready();
    g_ready = true;
}

std::string text_of(const uint8_t *p, size_t n)
{
    return std::string(reinterpret_cast<const char *>(p), n);
}

void run_method(const char *method, const std::string &module, const std::string &action, const std::string &param)
{
    std::string req = std::string("{\"method\":\"") + method + "\",\"" + module + "\":{\"" + action + "\":" + (param.empty() ? "{}" : param) + "}}";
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

void run_do(const std::string &module, const std::string &action, const std::string &param)
{
    run_method("do", module, action, param);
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
        std::string param = text_of(p + 1, n - 1);
        if (p[0] >= 0x80) {
            run_method("set", "wlan", "default_ap", param);
            break;
        }
        const char *const *a = k_wlan_actions[p[0] % (sizeof k_wlan_actions / sizeof k_wlan_actions[0])];
        // Switching the access point off hands the work to a thread of its
        // own, out of this harness's reach.
        if (std::strcmp(a[1], "set_ap_status") == 0 && param.find("off") != std::string::npos)
            break;
        run_do(a[0], a[1], param);
        break;
    }
    }
    for (int i = 0; i < 4 && inet_run_once(0) > 0; i++) {
    }
    return 0;
}
