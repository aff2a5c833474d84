// What other processes on the bus can hand the analytics framework: the
// camera-movement messages 0x7004 and 0x700a with any payload, and console
// commands of the object "ams" with any parameter text. The first byte picks
// the input: 0 a motor message, 1 a PTZ message, 2..6 the console commands
// "vdr", "vqi", "adr", "aqi", "data_driver" (the rest is the parameter).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "analytics/ams/ams.h"
#include "fuzz/md_msgs/bus_fuzz_root.h"
#include "platform/dms_cmd.h"
#include "platform/inet.h"
#include "platform/msg.h"

namespace {

bool setup()
{
    bus_fuzz::make_root("/tmp/orva-fuzz-ams-XXXXXX");
    ams_register();
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = setup();
    (void)ready;
    if (size < 1)
        return 0;
    uint8_t kind = data[0] % 7;
    data++;
    size--;
    if (kind == 0 || kind == 1) {
        int r = kind == 0 ? ams_vdr_motor_change_cb(MSG_MOTORD_STATUS_EVENT, data, (uint32_t)size)
                          : ams_vdr_ptz_change_cb(MSG_PTZ_STATUS_EVENT, data, (uint32_t)size);
        uint32_t want = kind == 0 ? MOTORD_STATUS_EVENT_LEN : PTZ_STATUS_EVENT_LEN;
        if (size != want && r != -1)
            abort();
        return 0;
    }
    static const char *const cmds[] = {"vdr", "vqi", "adr", "aqi", "data_driver"};
    std::string param(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    uint8_t buf[8192];
    int n = dms_cmd_build_request(1, "ams", cmds[kind - 2], param.c_str(), buf, sizeof buf);
    if (n > 0)
        ams_cmd_handler(MSG_DMS_CMD, buf, (uint32_t)n);
    // Console resets arm timers on the loop; let them run out of sight.
    inet_run_once(0);
    return 0;
}
