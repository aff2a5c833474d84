// Additions of the cloud test camera to the product's registration list:
// the "e2e" console object with the JSON request command and a command that
// writes the WAN link record as the network subsystem would, with its
// change notice: {"link": 0|1, "ip": "a.b.c.d"}.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "core/datastore/ds.h"
#include "network/wlan/wlan_models.h"
#include "network/network_models.h"
#include "tests/e2e/common/e2e_console.h"

namespace {

int cmd_wan_status(json_object *param)
{
    int64_t link = 0;
    const char *ip = jso_obj_get_string_origin(param, "ip");
    in_addr a{};
    if (jso_obj_get_int(param, "link", &link) != 0 || !ip || inet_pton(AF_INET, ip, &a) != 1) {
        std::puts("usage: wan_status {\"link\": 0|1, \"ip\": \"a.b.c.d\"}");
        return -1;
    }
    WanStatus w{};
    if (ds_read("/network/wan_status", &w, sizeof w) != static_cast<int>(sizeof w))
        return -1;
    w.link_status = static_cast<uint8_t>(link);
    std::memcpy(w.ipaddr, &a, 4);
    int n = ds_advanced_write("/network/wan_status", &w, sizeof w, DS_FLAG_NOTIFY);
    std::printf("wan_status link %d ip %s: %s\n", (int)link, ip, n > 0 ? "written" : "not written");
    return n > 0 ? 0 : -1;
}

const dms_cmd_entry k_cmds[] = {{"request", e2e::cmd_request}, {"wan_status", cmd_wan_status}};

__attribute__((constructor)) void cloud_test_camera_console()
{
    e2e::attach_console(k_cmds, 2);
}

} // namespace
