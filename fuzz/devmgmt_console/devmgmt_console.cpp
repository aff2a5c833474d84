// Console commands of the objects "system" and "debug" with any parameter
// text: the first byte picks the object, the second the command, the rest
// is the parameter (JSON, or a string when it is not JSON).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/devmgmt_console/devmgmt_fuzz.h"
#include "platform/dms_cmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (devmgmt_fuzz::setup("/tmp/orva-fuzz-dmcon-XXXXXX"), true);
    (void)ready;
    if (size < 2)
        return 0;
    static const char *const k_system[] = {"reset", "set_factory", "set_inf_type", "set_lens_mask",
                                           "set_not_cal_status", "reset_wifi", "nosuch"};
    static const char *const k_debug[] = {"set_level", "set_submod_level", "help", "nosuch"};
    bool sys = (data[0] & 1) == 0;
    const char *cmd = sys ? k_system[data[1] % 7] : k_debug[data[1] % 4];
    std::string param(reinterpret_cast<const char *>(data + 2), size - 2);
    param = param.c_str();   // the request carries a terminated text
    std::vector<uint8_t> buf(DMS_CMD_HEADER_LEN + param.size() + 1);
    int len = dms_cmd_build_request(7, sys ? "system" : "debug", cmd, param.c_str(), buf.data(), buf.size());
    if (len < 0)
        return 0;
    if (sys)
        system_cmd_msg_handler(MSG_DMS_CMD, buf.data(), static_cast<uint32_t>(len));
    else
        nsd_cmd_msg_handler(MSG_DMS_CMD, buf.data(), static_cast<uint32_t>(len));
    // Levels back, so the next input logs as before.
    for (int m = 0; m < 17; m++)
        msg_set_debug_level(m, 9);
    inet_run_once(0);
    return 0;
}
