// What reaches the network module and the DHCP client from outside, on the
// product's default configuration with the real modules (without the
// namespace opt-in, so no interface is touched). The first byte picks the
// input, the rest is its payload:
//   0 MSG_DHCPC_STATUS 0x5001        1 MSG_DHCPC_CTRL 0x5002
//   2 MSG_CLOUD_CONNECT_STATUS 0x500a 3 MSG_MAC_CHANGED 0x5502
//   4 MSG_NETWORK_DIAGNOSE 151       5 MSG_RESET_WIFI 0x816b
//   6 console "phy_status" (JSON)    7 an action's parameters (second byte
//                                      picks the action, then JSON)
//   8 pre-set hook of "static"       9 pre-set hook of "wan" (JSON)
//  10 a DHCP message into the client's state machine
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/models.h"
#include "core/datastore/ds_config.h"
#include "core/models/models.h"
#include "core/models/models_internal.h"
#include "fuzz/ds_request/ds_fuzz_root.h"
#include "network/dhcp_packet.h"
#include "network/dhcpc.h"
#include "network/nifc.h"

namespace {

bool g_ready = false;

void setup()
{
    ds_fuzz::make_root("/tmp/orva-fuzz-net-XXXXXX", ORVA_FUZZ_ROOTFS);
    ds_fuzz::start();
    orva_models_register();
    network_register();
    if (ds_modeling() != 0)
        std::abort();
    ds_load_default_config();
    ds_init_module();
    ds_fuzz::ready();
    g_ready = true;
}

json_object *json_of(const uint8_t *p, size_t n)
{
    return jso_from_string_len(reinterpret_cast<const char *>(p), n);
}

using Action = int (*)(ds_request *, json_object *);
const Action k_actions[] = {nifc_get_network_interfaces, nifc_set_network_interfaces, nifc_check_ip_conflict_async,
                            nifc_get_ip_conflict_status, nifc_check_ip_conflict,      get_dhcp_ip,
                            release_static_ip};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_ready)
        setup();
    if (size < 1)
        return 0;
    const uint8_t *p = data + 1;
    uint32_t n = static_cast<uint32_t>(size - 1);
    switch (data[0] % 11) {
    case 0: dhcpc_status_callback(0x5001, p, n); break;
    case 1: dhcpc_ctrl_callback(0x5002, p, n); break;
    case 2: nifc_cloud_sdk_callback(0x500a, p, n); break;
    case 3: nifc_mac_update_handle(0x5502, p, n); break;
    case 4: nifc_network_diagnose_callback(151, p, n); break;
    case 5: nifc_reset_wifi_callback(0x816b, p, n); break;
    case 6: {
        json_object *j = json_of(p, n);
        phy_status_update(j);
        json_object_put(j);
        break;
    }
    case 7: {
        if (n < 1)
            break;
        Action a = k_actions[p[0] % (sizeof k_actions / sizeof k_actions[0])];
        ds_request req{};
        req.rights = DS_RIGHTS_ROOT;
        req.answer = jso_new_obj();
        json_object *j = json_of(p + 1, n - 1);
        a(&req, j);
        json_object_put(j);
        json_object_put(req.answer);
        break;
    }
    case 8:
    case 9: {
        json_object *j = json_of(p, n);
        ds_request req{};
        req.rights = DS_RIGHTS_ROOT;
        if (data[0] % 11 == 8)
            pre_set_static(&req, 1, "static", j, 0);
        else
            check_wan_type_change(&req, 1, "wan", j, 0);
        json_object_put(j);
        break;
    }
    case 10: {
        uint8_t msg[DHCP_MSG_SIZE] = {};
        std::memcpy(msg, p, n < sizeof msg ? n : sizeof msg);
        dhcpc_handle_message(msg);
        break;
    }
    }
    // Deliver what the handlers sent to this process (change notices, the
    // module's own messages).
    for (int i = 0; i < 4 && inet_run_once(0) > 0; i++) {
    }
    return 0;
}
